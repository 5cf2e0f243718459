#include "orvan/group.hpp"

#include <algorithm>

namespace orvan::group {

void weighted_group_sum(const double* values, std::size_t n, std::size_t k, const std::int64_t* codes,
                        std::size_t n_groups, const double* weights, double* out) noexcept {
    std::fill(out, out + n_groups * k, 0.0);
    if (k == 1) {
        if (weights) {
            for (std::size_t i = 0; i < n; ++i) out[codes[i]] += weights[i] * values[i];
        } else {
            for (std::size_t i = 0; i < n; ++i) out[codes[i]] += values[i];
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        double* dst = out + static_cast<std::size_t>(codes[i]) * k;
        const double* row = values + i * k;
        const double w = weights ? weights[i] : 1.0;
        for (std::size_t j = 0; j < k; ++j) dst[j] += w * row[j];
    }
}

}  // namespace orvan::group
