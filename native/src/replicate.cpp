#include "orvan/replicate.hpp"

#include <algorithm>

#include "orvan/parallel.hpp"

namespace orvan::replicate {

void weighted_totals(const std::vector<const double*>& columns, std::size_t n, const double* y,
                     const double* x, const code_t* domain, std::size_t n_domains, const code_t* category,
                     std::size_t n_categories, double* num, double* den) noexcept {
    const std::size_t W = columns.size();
    const std::size_t K = n_domains;
    const std::size_t C = n_categories;
    std::fill(num, num + K * C * W, 0.0);
    std::fill(den, den + K * W, 0.0);
    // One column per task (its sums are formed in row order by one thread, so
    // the result does not depend on the number of threads); per-column
    // accumulators keep the inner loop free of strided writes.
    parallel::for_each_block(W, parallel::threads_for(n * W), [&](std::size_t r) {
        std::vector<double> acc_num(K * C, 0.0), acc_den(K, 0.0);
        const double* w = columns[r];
        for (std::size_t i = 0; i < n; ++i) {
            const double wi = w[i];
            const std::size_t k = domain ? static_cast<std::size_t>(domain[i]) : 0;
            const std::size_t c = category ? static_cast<std::size_t>(category[i]) : 0;
            acc_num[k * C + c] += y ? wi * y[i] : wi;
            acc_den[k] += x ? wi * x[i] : wi;
        }
        for (std::size_t kc = 0; kc < K * C; ++kc) num[kc * W + r] = acc_num[kc];
        for (std::size_t k = 0; k < K; ++k) den[k * W + r] = acc_den[k];
    });
}

}  // namespace orvan::replicate
