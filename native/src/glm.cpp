#include "orvan/glm.hpp"

#include <algorithm>

namespace orvan::glm {

void weighted_crossprod(const double* X, std::size_t n, std::size_t p, const double* w,
                        const double* z, double* xtwx, double* xtwz) noexcept {
    std::fill(xtwx, xtwx + p * p, 0.0);
    if (z != nullptr) std::fill(xtwz, xtwz + p, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double wi = w[i];
        if (wi == 0.0) continue;
        const double* row = X + i * p;
        for (std::size_t j = 0; j < p; ++j) {
            const double a = wi * row[j];
            double* out = xtwx + j * p;
            // Upper triangle only; mirrored below.
            for (std::size_t k = j; k < p; ++k) out[k] += a * row[k];
            if (z != nullptr) xtwz[j] += a * z[i];
        }
    }
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t k = 0; k < j; ++k) xtwx[j * p + k] = xtwx[k * p + j];
    }
}

void score_totals(const double* X, std::size_t n, std::size_t p, const double* r,
                  const std::int64_t* group, std::size_t n_groups, double* out) noexcept {
    std::fill(out, out + n_groups * p, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t g = group[i];
        if (g < 0) continue;
        const double ri = r[i];
        const double* row = X + i * p;
        double* t = out + static_cast<std::size_t>(g) * p;
        for (std::size_t j = 0; j < p; ++j) t[j] += ri * row[j];
    }
}

}  // namespace orvan::glm
