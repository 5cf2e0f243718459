// Row work of the survey-weighted GLM: IRLS cross-products and PSU score totals.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvan::glm {

// Weighted cross-products of the row-major n x p matrix X in one pass over rows:
//   xtwx[j * p + k] = sum_i w[i] * X[i, j] * X[i, k]   (full symmetric p x p)
//   xtwz[j]         = sum_i w[i] * X[i, j] * z[i]      (skipped when z is null)
// `xtwx` must hold p * p doubles and `xtwz` p doubles (when z is given); both
// are overwritten.
void weighted_crossprod(const double* X, std::size_t n, std::size_t p, const double* w,
                        const double* z, double* xtwx, double* xtwz) noexcept;

// Score totals per group in one pass over rows:
//   out[g * p + j] = sum over rows i with group[i] == g of r[i] * X[i, j].
// Rows whose group code is negative belong to no group and are skipped. Codes
// must lie in [-1, n_groups). `out` must hold n_groups * p doubles; it is
// overwritten.
void score_totals(const double* X, std::size_t n, std::size_t p, const double* r,
                  const std::int64_t* group, std::size_t n_groups, double* out) noexcept;

}  // namespace orvan::glm
