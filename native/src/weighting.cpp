#include "orvan/weighting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvan::weighting {

namespace {

constexpr double kRelEps = 1e-08;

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

namespace {

// Factor of each group: target / sum, or (sum exactly 0) 1 when the target is 0, else 0.
void group_factors(const double* sums, const double* tgt, std::size_t g, double* factors) noexcept {
    for (std::size_t j = 0; j < g; ++j) {
        factors[j] = sums[j] == 0.0 ? (tgt[j] == 0.0 ? 1.0 : 0.0) : tgt[j] / sums[j];
    }
}

// The sweeps over margins whose codes are stored as `Code` (one row of n codes per
// margin). A sweep makes one pass per margin: pass m multiplies every weight by the
// factor of margin m - 1 and sums margin m; the last pass multiplies by the factor of
// the last margin and measures the largest relative change against the weights saved
// in the first pass. The weights are multiplied in the same order as margin by margin.
template <typename Code>
RakeStatus rake_impl(const double* w0, std::size_t n, const Code* codes, std::size_t n_margins,
                     const std::int64_t* n_groups, const double* targets, double tol, std::size_t max_iter,
                     const double* ll_bound, const double* up_bound, double* out,
                     std::vector<double>& max_rel) {
    RakeStatus status;
    std::copy(w0, w0 + n, out);
    std::vector<std::size_t> offset(n_margins + 1, 0);
    for (std::size_t m = 0; m < n_margins; ++m) offset[m + 1] = offset[m] + static_cast<std::size_t>(n_groups[m]);
    std::vector<double> sums(offset[n_margins]);
    std::vector<double> factors(offset[n_margins]);
    std::vector<double> prev(n);
    const double nan = std::numeric_limits<double>::quiet_NaN();

    while (!status.converged && status.iterations < max_iter) {
        ++status.iterations;
        double best = -std::numeric_limits<double>::infinity();
        bool has_nan = false;
        if (n_margins == 0) {
            for (std::size_t i = 0; i < n; ++i) {
                const double d = 0.0 / (std::fabs(out[i]) + kRelEps);
                if (std::isnan(d)) has_nan = true;
                else if (d > best) best = d;
            }
        } else {
            // Pass 0: save the weights and sum margin 0.
            {
                const Code* c = codes;
                double* s = sums.data();
                std::fill(s, s + n_groups[0], 0.0);
                for (std::size_t i = 0; i < n; ++i) {
                    prev[i] = out[i];
                    s[c[i]] += out[i];
                }
                group_factors(s, targets, static_cast<std::size_t>(n_groups[0]), factors.data());
            }
            // Passes 1 .. M-1: apply margin m - 1, sum margin m.
            for (std::size_t m = 1; m < n_margins; ++m) {
                const Code* cp = codes + (m - 1) * n;
                const Code* c = codes + m * n;
                const double* fp = factors.data() + offset[m - 1];
                double* s = sums.data() + offset[m];
                std::fill(s, s + n_groups[m], 0.0);
                for (std::size_t i = 0; i < n; ++i) {
                    out[i] *= fp[cp[i]];
                    s[c[i]] += out[i];
                }
                group_factors(s, targets + offset[m], static_cast<std::size_t>(n_groups[m]),
                              factors.data() + offset[m]);
            }
            // Last pass: apply the last margin and measure the change of the sweep.
            const Code* cl = codes + (n_margins - 1) * n;
            const double* fl = factors.data() + offset[n_margins - 1];
            for (std::size_t i = 0; i < n; ++i) {
                out[i] *= fl[cl[i]];
                const double d = std::fabs(out[i] - prev[i]) / (std::fabs(prev[i]) + kRelEps);
                if (std::isnan(d)) has_nan = true;
                else if (d > best) best = d;
            }
        }
        const double rel = has_nan ? nan : best;
        max_rel.push_back(rel);
        status.converged = rel < tol;
    }
    // The bounds hold for the weights returned: an intermediate sweep may pass
    // outside them and come back.
    if ((ll_bound != nullptr || up_bound != nullptr) && !within_bounds(out, w0, n, ll_bound, up_bound)) {
        status.bounds_ok = false;
    }
    return status;
}

}  // namespace

RakeStatus rake(const double* w0, std::size_t n, const std::int64_t* codes, std::size_t n_margins,
                const std::int64_t* n_groups, const double* targets, double tol, std::size_t max_iter,
                const double* ll_bound, const double* up_bound, double* out,
                std::vector<double>& max_rel) {
    return rake_impl(w0, n, codes, n_margins, n_groups, targets, tol, max_iter, ll_bound, up_bound, out, max_rel);
}

RakeStatus rake(const double* w0, std::size_t n, const std::int32_t* codes, std::size_t n_margins,
                const std::int64_t* n_groups, const double* targets, double tol, std::size_t max_iter,
                const double* ll_bound, const double* up_bound, double* out,
                std::vector<double>& max_rel) {
    return rake_impl(w0, n, codes, n_margins, n_groups, targets, tol, max_iter, ll_bound, up_bound, out, max_rel);
}

RakeStatus rake(const double* w0, std::size_t n, const std::uint16_t* codes, std::size_t n_margins,
                const std::int64_t* n_groups, const double* targets, double tol, std::size_t max_iter,
                const double* ll_bound, const double* up_bound, double* out,
                std::vector<double>& max_rel) {
    return rake_impl(w0, n, codes, n_margins, n_groups, targets, tol, max_iter, ll_bound, up_bound, out, max_rel);
}

RakeStatus rake(const double* w0, std::size_t n, const std::uint8_t* codes, std::size_t n_margins,
                const std::int64_t* n_groups, const double* targets, double tol, std::size_t max_iter,
                const double* ll_bound, const double* up_bound, double* out,
                std::vector<double>& max_rel) {
    return rake_impl(w0, n, codes, n_margins, n_groups, targets, tol, max_iter, ll_bound, up_bound, out, max_rel);
}

void scale_by_group(const double* x, std::size_t n, const std::int64_t* codes, const double* factors,
                    double* out) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * factors[codes[i]];
}

void normalize_columns(const double* const* cols, std::size_t n_cols, std::size_t n, const std::int64_t* codes,
                       std::size_t n_groups, const double* targets, bool targets_are_shares,
                       double* const* outs, double* factors) noexcept {
    std::vector<double> sums(n_groups);
    std::vector<double> tgt(n_groups);
    for (std::size_t c = 0; c < n_cols; ++c) {
        const double* x = cols[c];
        std::fill(sums.begin(), sums.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) sums[codes[i]] += x[i];
        const double* t = targets + (targets_are_shares ? 0 : c * n_groups);
        if (targets_are_shares) {
            double total = 0.0;
            for (std::size_t j = 0; j < n_groups; ++j) total += sums[j];
            for (std::size_t j = 0; j < n_groups; ++j) tgt[j] = total * t[j];
            t = tgt.data();
        }
        double* f = factors + c * n_groups;
        group_factors(sums.data(), t, n_groups, f);
        double* out = outs[c];
        for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * f[codes[i]];
    }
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
