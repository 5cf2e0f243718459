// Grouped sums over rows: the building block of every design-based estimator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvan::group {

// out[g * k + j] = sum over rows i with codes[i] == g of weights[i] * values[i * k + j].
// `values` is row-major n x k; `weights` may be null (all ones). `out` must hold
// n_groups * k doubles; it is overwritten. Codes must be valid (first_invalid, codes.hpp).
void weighted_group_sum(const double* values, std::size_t n, std::size_t k, const std::int64_t* codes,
                        std::size_t n_groups, const double* weights, double* out) noexcept;

}  // namespace orvan::group
