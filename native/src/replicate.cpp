#include "orvan/replicate.hpp"

#include <algorithm>
#include <cmath>

#include "orvan/parallel.hpp"
#include "orvan/scale.hpp"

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
        const double* w = columns[r];
        if (K * C == 1) {  // one total of each kind: the same sums, held in registers
            double sn = 0.0, sd = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double wi = SCALED ? w[i] * sw : w[i];
                sn += y ? wi * (SCALED ? y[i] * sy : y[i]) : wi;
                sd += x ? wi * (SCALED ? x[i] * sx : x[i]) : wi;
            }
            num[r] = sn;
            den[r] = sd;
            return;
        }
        std::vector<double> acc_num(K * C, 0.0), acc_den(K, 0.0);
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

// Whether every total is safe (sum_safe): a total of 0 passes where every
// numerator of its domain and column is 0 too (no weight there), and a
// numerator of 0 where its denominator is 0 or, without values (`values`
// false), always (nothing but weights summed).
bool totals_safe(const double* num, const double* den, std::size_t K, std::size_t C, std::size_t W,
                 bool values) {
    for (std::size_t k = 0; k < K; ++k)
        for (std::size_t r = 0; r < W; ++r) {
            const double d = den[k * W + r];
            bool nums_zero = true;
            for (std::size_t c = 0; c < C; ++c) {
                const double v = num[(k * C + c) * W + r];
                nums_zero = nums_zero && v == 0.0;
                if (!sum_safe(v, !values || d == 0.0)) return false;
            }
            if (!sum_safe(d, nums_zero)) return false;
        }
    return true;
}

// The largest magnitude of the numbers of `columns` (NaN passed over), one
// column per task.
double top_of(const std::vector<const double*>& columns, std::size_t n) {
    std::vector<double> top(columns.size(), 0.0);
    parallel::for_each_block(columns.size(), parallel::threads_for(n * columns.size()), [&](std::size_t r) {
        double t = 0.0;
        for (std::size_t i = 0; i < n; ++i) t = std::max(t, std::fabs(columns[r][i]));
        top[r] = t;
    });
    return top.empty() ? 0.0 : *std::max_element(top.begin(), top.end());
}

}  // namespace

TotalsScale weighted_totals(const std::vector<const double*>& columns, std::size_t n, const double* y,
                            const double* x, const code_t* domain, std::size_t n_domains,
                            const code_t* category, std::size_t n_categories, double* num,
                            double* den) noexcept {
    const std::size_t W = columns.size();
    const std::size_t K = n_domains;
    const std::size_t C = n_categories;
    std::fill(num, num + K * C * W, 0.0);
    std::fill(den, den + K * W, 0.0);
    totals_of<false>(columns, n, y, x, domain, K, category, C, 1.0, 1.0, 1.0, num, den);
    if (totals_safe(num, den, K, C, W, y != nullptr)) return {};
    // Totals beyond the safe range: formed again from the weights, values and
    // x scaled by the powers of two their largest magnitudes call for (exact,
    // so totals that did not in fact leave the range keep their bits).
    const int ew = column_exp(top_of(columns, n));
    const int ey = y ? column_exp(top_of({y}, n)) : 0;
    const int ex = x ? column_exp(top_of({x}, n)) : 0;
    if (!ew && !ey && !ex) return {};
    totals_of<true>(columns, n, y, x, domain, K, category, C, std::ldexp(1.0, -ew), std::ldexp(1.0, -ey),
                    std::ldexp(1.0, -ex), num, den);
    return {ew + ey, ew + ex};
}

}  // namespace orvan::replicate
