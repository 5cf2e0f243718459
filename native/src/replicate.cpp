#include "orvan/replicate.hpp"

#include <algorithm>
#include <cmath>

#include "orvan/parallel.hpp"

namespace orvan::replicate {

namespace {

// The sums of weighted_totals, each weight taken times sw, each y times sy
// and each x times sx when SCALED (powers of two), else as given.
template <bool SCALED>
void totals_of(const std::vector<const double*>& columns, std::size_t n, const double* y, const double* x,
               const code_t* domain, std::size_t K, const code_t* category, std::size_t C, double sw,
               double sy, double sx, double* num, double* den) {
    const std::size_t W = columns.size();
    // One column per task (its sums are formed in row order by one thread, so
    // the result does not depend on the number of threads); per-column
    // accumulators keep the inner loop free of strided writes.
    parallel::for_each_block(W, parallel::threads_for(n * W), [&](std::size_t r) {
        std::vector<double> acc_num(K * C, 0.0), acc_den(K, 0.0);
        const double* w = columns[r];
        for (std::size_t i = 0; i < n; ++i) {
            const double wi = SCALED ? w[i] * sw : w[i];
            const std::size_t k = domain ? static_cast<std::size_t>(domain[i]) : 0;
            const std::size_t c = category ? static_cast<std::size_t>(category[i]) : 0;
            acc_num[k * C + c] += y ? wi * (SCALED ? y[i] * sy : y[i]) : wi;
            acc_den[k] += x ? wi * (SCALED ? x[i] * sx : x[i]) : wi;
        }
        for (std::size_t kc = 0; kc < K * C; ++kc) num[kc * W + r] = acc_num[kc];
        for (std::size_t k = 0; k < K; ++k) den[k * W + r] = acc_den[k];
    });
}

}  // namespace

void weighted_totals(const std::vector<const double*>& columns, std::size_t n, const double* y,
                     const double* x, const code_t* domain, std::size_t n_domains, const code_t* category,
                     std::size_t n_categories, double* num, double* den, int w_exp, int y_exp,
                     int x_exp) noexcept {
    const std::size_t W = columns.size();
    const std::size_t K = n_domains;
    const std::size_t C = n_categories;
    std::fill(num, num + K * C * W, 0.0);
    std::fill(den, den + K * W, 0.0);
    if (!w_exp && !y_exp && !x_exp) {
        totals_of<false>(columns, n, y, x, domain, K, category, C, 1.0, 1.0, 1.0, num, den);
        return;
    }
    totals_of<true>(columns, n, y, x, domain, K, category, C, std::ldexp(1.0, -w_exp),
                    std::ldexp(1.0, -y_exp), std::ldexp(1.0, -x_exp), num, den);
}

}  // namespace orvan::replicate
