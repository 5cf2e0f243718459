/*
 * Selection arithmetic for drawing units with unequal chances, written into arrays the caller
 * supplies and keeping no state between calls. Rows can be grouped by code, and systematic points
 * turned into hit counts per unit. Sizes become inclusion probabilities either by a closed formula
 * or by first setting aside the units large enough to be certain. Sequential drawing is served one
 * step at a time: the caller gets weights over the units still available, or one unit to take
 * outright.
 */
#include "orvan/select.hpp"

#include <cmath>
#include <vector>

namespace orvan::select {

// Counting sort: group g ends up in order[offsets[g]] up to, not including, order[offsets[g + 1]],
// rows ascending. Codes must lie in [0, n_groups), and offsets needs n_groups + 1 slots. Codes {1,
// 0, 1} give offsets {0, 1, 3} and order {1, 0, 2}.
void group_order(const code_t* codes, std::size_t n, std::size_t n_groups, std::int64_t* order,
                 std::int64_t* offsets) noexcept {
    for (std::size_t g = 0; g <= n_groups; ++g) offsets[g] = 0;
    for (std::size_t i = 0; i < n; ++i) ++offsets[codes[i] + 1];
    for (std::size_t g = 0; g < n_groups; ++g) offsets[g + 1] += offsets[g];
    // Write positions are a copy, so offsets keeps the group starts.
    std::vector<std::int64_t> next(offsets, offsets + n_groups);
    for (std::size_t i = 0; i < n; ++i) {
        order[next[codes[i]]++] = static_cast<std::int64_t>(i);
    }
}

// Unit j owns the stretch of running total from its left edge up to, not including, its right
// edge. Sizes {2, 0, 3} with start 1 and interval 2.5 put points at 1 and 3.5, so hits are {1, 0,
// 1}.
void systematic_hits(const double* mos, std::size_t n, std::int64_t n_points, double start, double interval,
                     std::int64_t* hits) noexcept {
    for (std::size_t i = 0; i < n; ++i) hits[i] = 0;
    if (n == 0 || n_points <= 0) return;
    std::size_t last_positive = n;
    for (std::size_t i = n; i-- > 0;) {
        if (mos[i] > 0.0) {
            last_positive = i;
            break;
        }
    }
    if (last_positive == n) return;
    std::size_t j = 0;
    double upper = mos[0];  // right edge of unit j (running sum, frame order)
    for (std::int64_t k = 0; k < n_points; ++k) {
        const double x = static_cast<double>(k) * interval + start;
        // j never moves back, which relies on points that do not descend; one pass then serves
        // them all.
        while (j < n && !(x < upper)) {
            ++j;
            if (j < n) upper += mos[j];
        }
        if (j < n) {
            ++hits[j];
        } else {
            // A point at or past the final running sum, as rounding can cause, goes to the last
            // unit with a positive size.
            ++hits[last_positive];
        }
    }
}

bool inclusion_probs(const double* mos, std::size_t n, double total, std::int64_t n_sample, PiKind kind,
                     double* out) noexcept {
    const double nd = static_cast<double>(n_sample);
    switch (kind) {
        case PiKind::WithReplacement:
            for (std::size_t i = 0; i < n; ++i) {
                const double p = mos[i] / total;
                out[i] = 1.0 - std::pow(1.0 - p, nd);
            }
            return true;
        case PiKind::Share:
            for (std::size_t i = 0; i < n; ++i) {
                const double v = nd * (mos[i] / total);
                out[i] = v < 1.0 ? v : 1.0;
            }
            return true;
        case PiKind::Systematic:
            for (std::size_t i = 0; i < n; ++i) {
                const double v = (nd * mos[i]) / total;
                out[i] = v < 1.0 ? v : 1.0;
            }
            return true;
        case PiKind::Murphy: {
            double s = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double p = mos[i] / total;
                const double d = 1.0 - p;
                // A unit holding the whole total would divide by zero; out is still untouched
                // here.
                if (!(d > 0.0)) return false;
                s += p / d;
            }
            for (std::size_t i = 0; i < n; ++i) {
                const double p = mos[i] / total;
                // Chance of being drawn first or second without replacement. Shares {0.5, 0.25,
                // 0.25} give s = 5/3 and results 0.833, 0.583, 0.583, which sum to 2; n_sample
                // plays no part.
                double v = p * (1.0 + s - p / (1.0 - p));
                if (v < 0.0) v = 0.0;
                if (v > 1.0) v = 1.0;
                out[i] = v;
            }
            return true;
        }
    }
    return false;
}

// Taking a unit as certain raises the others' share of what is left, so the test repeats. With
// kCertainty taken as 1, sizes {10, 4, 1, 1} and n_sample 3 mark the first unit, then the second
// (2 * 4/6), leaving pi {1, 1, 0.5, 0.5} and a return of 1.
std::int64_t certainty_units(const double* mos, std::size_t n, double total, std::int64_t n_sample,
                             std::uint8_t* cert, double* pi) noexcept {
    const double nd = static_cast<double>(n_sample);
    std::int64_t found = 0;
    for (std::size_t i = 0; i < n; ++i) {
        cert[i] = (nd * (mos[i] / total) >= kCertainty) ? 1 : 0;
        found += cert[i];
    }
    std::int64_t n_left = n_sample - found;
    double total_left = total;
    if (found > 0) {
        // Further rounds over the units left, until none is added.
        while (n_left > 0) {
            total_left = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                if (!cert[i]) total_left += mos[i];
            }
            if (!(total_left > 0.0)) break;
            const double nl = static_cast<double>(n_left);
            std::int64_t added = 0;
            // The cap stops a round from marking more units than remain to be drawn; earlier units
            // go first.
            for (std::size_t i = 0; i < n && added < n_left; ++i) {
                if (!cert[i] && nl * (mos[i] / total_left) >= kCertainty) {
                    cert[i] = 1;
                    ++added;
                }
            }
            if (added == 0) break;
            n_left -= added;
        }
    }
    const double nl = static_cast<double>(n_left > 0 ? n_left : 0);
    const bool can_draw = n_left > 0 && total_left > 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (cert[i]) {
            pi[i] = 1.0;
        } else if (can_draw) {
            const double v = nl * (mos[i] / total_left);
            pi[i] = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
        } else {
            pi[i] = 0.0;
        }
    }
    return n_left;
}

// One step of Brewer's method, step counting from 1. A return of -1 means draw from the first
// *count entries of w, which sum to 1, or that nothing is available if *count is 0; any other
// return is the unit to take, with w not normalised.
std::int64_t brewer_weights(const double* pi, const std::uint8_t* avail, std::size_t n, std::int64_t m,
                            double a, std::int64_t step, std::int64_t* idx, double* w,
                            std::size_t* count) noexcept {
    const double md = static_cast<double>(m);
    const double left = md - a;
    const double due = static_cast<double>(m - step + 1);
    std::size_t k = 0;
    bool degenerate = false;
    std::int64_t best = -1;
    double best_pi = -1.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!avail[i]) continue;
        const double p = pi[i];
        if (p > best_pi) {
            best_pi = p;
            best = static_cast<std::int64_t>(i);
        }
        // For m = 2, a = 0, step 1 and pi {0.8, 0.6, 0.6}, the raw weights are 2.4, 1.05, 1.05. At
        // the last step due is 1 and the weight reduces to p.
        const double denom = left - p * due;
        double v = 0.0;
        if (!(denom > 0.0)) {
            degenerate = true;
        } else {
            v = p * (left - p) / denom;
            if (v < 0.0) v = 0.0;
        }
        idx[k] = static_cast<std::int64_t>(i);
        w[k] = v;
        sum += v;
        ++k;
    }
    *count = k;
    if (k == 0) return -1;
    if (degenerate || !(sum > 0.0) || !std::isfinite(sum)) return best;
    for (std::size_t j = 0; j < k; ++j) w[j] /= sum;
    return -1;
}

}  // namespace orvan::select
