#include "orvan/weighting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvan::weighting {

namespace {

constexpr double kRelEps = 1e-08;

// Largest |cur - prev| / (|prev| + 1e-8); NaN when any term is NaN (as NumPy's max).
double max_relative_change(const double* cur, const double* prev, std::size_t n) noexcept {
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const double d = std::fabs(cur[i] - prev[i]) / (std::fabs(prev[i]) + kRelEps);
        if (std::isnan(d)) return std::numeric_limits<double>::quiet_NaN();
        if (d > best) best = d;
    }
    return best;
}

// True when every ratio w / w0 over units with w0 != 0 lies within the given bounds.
// A NaN ratio makes the extremes NaN, which compare false (the test passes), as in NumPy.
bool within_bounds(const double* w, const double* w0, std::size_t n, const double* lo,
                   const double* hi) noexcept {
    bool any = false;
    double mn = std::numeric_limits<double>::infinity();
    double mx = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        if (w0[i] == 0.0) continue;
        const double r = w[i] / w0[i];
        if (std::isnan(r)) return true;
        any = true;
        mn = std::min(mn, r);
        mx = std::max(mx, r);
    }
    if (!any) return true;
    if (lo != nullptr && mn < *lo) return false;
    if (hi != nullptr && mx > *hi) return false;
    return true;
}

}  // namespace

RakeStatus rake(const double* w0, std::size_t n, const std::int64_t* codes, std::size_t n_margins,
                const std::int64_t* n_groups, const double* targets, double tol, std::size_t max_iter,
                const double* ll_bound, const double* up_bound, double* out,
                std::vector<double>& max_rel) {
    RakeStatus status;
    std::copy(w0, w0 + n, out);
    std::size_t max_groups = 0;
    for (std::size_t m = 0; m < n_margins; ++m) {
        max_groups = std::max(max_groups, static_cast<std::size_t>(n_groups[m]));
    }
    std::vector<double> sums(max_groups);
    std::vector<double> factors(max_groups);
    std::vector<double> prev(n);
    const bool check_bounds = ll_bound != nullptr || up_bound != nullptr;

    while (!status.converged && status.iterations < max_iter) {
        ++status.iterations;
        std::copy(out, out + n, prev.begin());
        const double* tgt = targets;
        for (std::size_t m = 0; m < n_margins; ++m) {
            const auto g = static_cast<std::size_t>(n_groups[m]);
            const std::int64_t* c = codes + m * n;
            std::fill(sums.begin(), sums.begin() + g, 0.0);
            for (std::size_t i = 0; i < n; ++i) sums[c[i]] += out[i];
            for (std::size_t j = 0; j < g; ++j) {
                if (sums[j] == 0.0) {
                    factors[j] = tgt[j] == 0.0 ? 1.0 : 0.0;
                } else {
                    factors[j] = tgt[j] / sums[j];
                }
            }
            for (std::size_t i = 0; i < n; ++i) out[i] *= factors[c[i]];
            tgt += g;
        }
        const double rel = max_relative_change(out, prev.data(), n);
        max_rel.push_back(rel);
        status.converged = rel < tol;
    }
    // The bounds hold for the weights returned: an intermediate sweep may pass
    // outside them and come back.
    if (check_bounds && !within_bounds(out, w0, n, ll_bound, up_bound)) status.bounds_ok = false;
    return status;
}

void crossprod(const double* x, std::size_t n, std::size_t k, const double* w, const double* s,
               const std::int64_t* codes, std::size_t n_groups, double* xw, double* a) noexcept {
    std::fill(xw, xw + n_groups * k, 0.0);
    std::fill(a, a + n_groups * k * k, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto g = static_cast<std::size_t>(codes[i]);
        const double* row = x + i * k;
        const double wi = w[i];
        const double vi = s != nullptr ? wi / s[i] : wi;
        double* dst_xw = xw + g * k;
        double* dst_a = a + g * k * k;
        for (std::size_t j = 0; j < k; ++j) {
            dst_xw[j] += wi * row[j];
            const double vj = vi * row[j];
            double* arow = dst_a + j * k;
            for (std::size_t l = 0; l <= j; ++l) arow[l] += vj * row[l];
        }
    }
    // Mirror the lower triangle into the upper one.
    for (std::size_t g = 0; g < n_groups; ++g) {
        double* dst_a = a + g * k * k;
        for (std::size_t j = 0; j < k; ++j) {
            for (std::size_t l = j + 1; l < k; ++l) dst_a[j * k + l] = dst_a[l * k + j];
        }
    }
}

void calib_factors(const double* x, std::size_t n, std::size_t k, const double* s,
                   const std::int64_t* codes, std::size_t /*n_groups*/, const double* lambda,
                   const std::uint8_t* active, double* g) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const auto grp = static_cast<std::size_t>(codes[i]);
        if (!active[grp]) {
            g[i] = 1.0;
            continue;
        }
        const double* row = x + i * k;
        const double* lam = lambda + grp * k;
        double dot = 0.0;
        for (std::size_t j = 0; j < k; ++j) dot += row[j] * lam[j];
        g[i] = 1.0 + (s != nullptr ? dot / s[i] : dot);
    }
}

void expand_rows(const double* coef, std::size_t /*n_psu*/, std::size_t n_reps, const std::int64_t* idx,
                 std::size_t n, const double* w, double* out) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < n; ++i) {
        if (idx[i] < 0) {
            for (std::size_t r = 0; r < n_reps; ++r) out[r * n + i] = nan;
            continue;
        }
        const double* src = coef + static_cast<std::size_t>(idx[i]) * n_reps;
        const double wi = w != nullptr ? w[i] : 1.0;
        for (std::size_t r = 0; r < n_reps; ++r) out[r * n + i] = wi * src[r];
    }
}

void count_draws(const std::int64_t* draws, std::size_t n_reps, std::size_t m, std::size_t n,
                 double* out) noexcept {
    std::fill(out, out + n * n_reps, 0.0);
    for (std::size_t r = 0; r < n_reps; ++r) {
        const std::int64_t* row = draws + r * m;
        for (std::size_t j = 0; j < m; ++j) out[static_cast<std::size_t>(row[j]) * n_reps + r] += 1.0;
    }
}

}  // namespace orvan::weighting
