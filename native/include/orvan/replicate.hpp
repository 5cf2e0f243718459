// Replicate-weight totals: every replicate re-estimates from its own weight column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvan/codes.hpp"

namespace orvan::replicate {

// Weighted totals per (domain, category, weight column) for numerators and per
// (domain, weight column) for denominators, one streaming pass per column:
//   num[(k * C + c) * W + r] = sum_{i: dom_i = k, cat_i = c} w_r[i] * y[i]
//   den[k * W + r]           = sum_{i: dom_i = k} w_r[i] * x[i]
// `columns` holds W weight columns of length n (by convention the full-sample
// weight first, then the replicates). `y`/`x` may be null (all ones); `domain`
// may be null (one domain); `category` may be null (one category). Codes must
// be valid (first_invalid, codes.hpp). `num` must hold K*C*W doubles, `den`
// K*W; both are overwritten. With `w_exp`, `y_exp` or `x_exp` not 0 every
// weight is read times 2^-w_exp, y times 2^-y_exp and x times 2^-x_exp (exact
// scalings that keep the sums of weights and values far beyond the doubles'
// range within it): num then holds the sums times 2^-(w_exp + y_exp), den
// times 2^-(w_exp + x_exp) (ones count as x_exp = 0).
void weighted_totals(const std::vector<const double*>& columns, std::size_t n, const double* y,
                     const double* x, const code_t* domain, std::size_t n_domains, const code_t* category,
                     std::size_t n_categories, double* num, double* den, int w_exp = 0, int y_exp = 0,
                     int x_exp = 0) noexcept;

}  // namespace orvan::replicate
