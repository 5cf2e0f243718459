// Grouped sums over rows: the building block of every design-based estimator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvan/codes.hpp"

namespace orvan::group {

// out[g * k + j] = sum over rows i with codes[i] == g of weights[i] * values[i * k + j].
// `values` is row-major n x k; `weights` may be null (all ones). `out` must hold
// n_groups * k doubles; it is overwritten. Codes must be valid (first_invalid, codes.hpp).
void weighted_group_sum(const double* values, std::size_t n, std::size_t k, const code_t* codes,
                        std::size_t n_groups, const double* weights, double* out) noexcept;

}  // namespace orvan::group

namespace orvan::group {

// The sum of values[0..n-1] by pairwise summation, the tree NumPy's float64
// sum follows (halves cut at multiples of 8, blocks of at most 128 values
// added with 8 running sums), so that the result has the same bits as
// numpy.sum of the same contiguous array. The top of the tree is cut into
// subtrees summed on several threads and joined in the tree's own order: the
// result does not depend on the number of threads.
double column_sum(const double* values, std::size_t n);

}  // namespace orvan::group
