#include "orvan/replicate.hpp"

#include <algorithm>

namespace orvan::replicate {

void weighted_totals(const std::vector<const double*>& columns, std::size_t n,
                     const double* y, const double* x,
                     const std::int64_t* domain, std::size_t n_domains,
                     const std::int64_t* category, std::size_t n_categories,
                     double* num, double* den) noexcept {
    const std::size_t W = columns.size();
    const std::size_t K = n_domains;
    const std::size_t C = n_categories;
    std::fill(num, num + K * C * W, 0.0);
    std::fill(den, den + K * W, 0.0);
    // Per-column accumulators keep the inner loop free of strided writes.
    std::vector<double> acc_num(K * C), acc_den(K);
    for (std::size_t r = 0; r < W; ++r) {
        const double* w = columns[r];
        std::fill(acc_num.begin(), acc_num.end(), 0.0);
        std::fill(acc_den.begin(), acc_den.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const double wi = w[i];
            const std::size_t k = domain ? static_cast<std::size_t>(domain[i]) : 0;
            const std::size_t c = category ? static_cast<std::size_t>(category[i]) : 0;
            acc_num[k * C + c] += y ? wi * y[i] : wi;
            acc_den[k] += x ? wi * x[i] : wi;
        }
        for (std::size_t kc = 0; kc < K * C; ++kc) num[kc * W + r] = acc_num[kc];
        for (std::size_t k = 0; k < K; ++k) den[k * W + r] = acc_den[k];
    }
}

}  // namespace orvan::replicate
