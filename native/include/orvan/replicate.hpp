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
// K*W; both are overwritten. Where a total leaves the doubles' safe range
// (orvan/scale.hpp: beyond it, or 0 where products of weights and values may
// have underflowed), every total is formed again from the weights, values
// and x scaled by the powers of two their largest magnitudes call for
// (column_exp: every weight column by one power): num then stands for
// ldexp(num, num_exp) and den for ldexp(den, den_exp); else both powers are 0.
struct TotalsScale {
    int num_exp = 0;
    int den_exp = 0;
};

TotalsScale weighted_totals(const std::vector<const double*>& columns, std::size_t n, const double* y,
                            const double* x, const code_t* domain, std::size_t n_domains,
                            const code_t* category, std::size_t n_categories, double* num,
                            double* den) noexcept;

}  // namespace orvan::replicate
