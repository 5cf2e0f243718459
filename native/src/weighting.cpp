#include "orvan/weighting.hpp"

#include "orvan/fresh.hpp"
#include "orvan/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvan::weighting {

namespace {

// The relative change of a weight from `prev` to `v`: |v - prev| / |prev|, free of
// any scale (weights and controls times c give the same changes), 0 for a weight
// that stays 0 and infinite for one that leaves 0; NaN when either is NaN.
inline double relative_change(double v, double prev) noexcept {
    const double diff = std::fabs(v - prev);
    return diff == 0.0 ? 0.0 : diff / std::fabs(prev);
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

namespace {

// Factor of each group: target / sum, or (sum exactly 0) 1 when the target is 0, else 0.
void group_factors(const double* sums, const double* tgt, std::size_t g, double* factors) noexcept {
    for (std::size_t j = 0; j < g; ++j) {
        factors[j] = sums[j] == 0.0 ? (tgt[j] == 0.0 ? 1.0 : 0.0) : tgt[j] / sums[j];
    }
}

// The weight of a row after the first M margins of the current sweep: its
// weight at the start of the sweep times the factor of each margin in turn. M
// fixed at compile time (the usual few margins) or given at run time.
template <std::size_t M, typename Code>
struct FixedPartial {
    const double* out;
    const Code* const* code_of;
    const double* const* factor_of;
    double operator()(std::size_t i) const {
        double v = out[i];
        for (std::size_t k = 0; k < M; ++k) v *= factor_of[k][code_of[k][i]];
        return v;
    }
};

template <typename Code>
struct AnyPartial {
    const double* out;
    const Code* const* code_of;
    const double* const* factor_of;
    std::size_t m;
    double operator()(std::size_t i) const {
        double v = out[i];
        for (std::size_t k = 0; k < m; ++k) v *= factor_of[k][code_of[k][i]];
        return v;
    }
};

// Calls f with the partial-weight functor for the first m margins.
template <typename Code, typename F>
void with_partial(std::size_t m, const double* out, const Code* const* code_of,
                  const double* const* factor_of, F&& f) {
    switch (m) {
        case 1:
            f(FixedPartial<1, Code>{out, code_of, factor_of});
            break;
        case 2:
            f(FixedPartial<2, Code>{out, code_of, factor_of});
            break;
        case 3:
            f(FixedPartial<3, Code>{out, code_of, factor_of});
            break;
        case 4:
            f(FixedPartial<4, Code>{out, code_of, factor_of});
            break;
        default:
            f(AnyPartial<Code>{out, code_of, factor_of, m});
            break;
    }
}

// Rows per block of a raking pass, and the most blocks of one pass: the blocks
// depend on the row count alone, so the sums do not depend on the threads.
constexpr std::size_t kRakeMaxBlocks = 64;

// Adds f(i) for rows [i0, i1) into t[c[i]] (g groups): four interleaved tables
// break the chain of additions into one group, then are added in a fixed order.
template <typename Code, typename F>
void group_rows(const Code* c, std::size_t g, std::size_t i0, std::size_t i1, const F& f, double* t,
                std::vector<double>& sub) {
    sub.assign(4 * g, 0.0);
    double* s0 = sub.data();
    double* s1 = s0 + g;
    double* s2 = s1 + g;
    double* s3 = s2 + g;
    std::size_t i = i0;
    for (; i + 4 <= i1; i += 4) {
        s0[c[i]] += f(i);
        s1[c[i + 1]] += f(i + 1);
        s2[c[i + 2]] += f(i + 2);
        s3[c[i + 3]] += f(i + 3);
    }
    for (; i < i1; ++i) s0[c[i]] += f(i);
    for (std::size_t j = 0; j < g; ++j) t[j] += ((s0[j] + s1[j]) + s2[j]) + s3[j];
}

// Most cells (combinations of the margins' levels) for raking on the cells: a
// cell number fits the 16 bits of a Cell.
constexpr std::size_t kRakeMaxCells = std::size_t{1} << 14;
using Cell = std::uint16_t;

// The cells of the margins, combined in mixed radix (the last margin fastest):
// the stride of each margin and their number, or false when they are more
// than kRakeMaxCells (or a margin has no group, or there is no margin).
bool rake_cell_layout(std::size_t n_margins, const std::int64_t* n_groups, std::vector<std::size_t>& stride,
                      std::size_t& span) {
    span = 1;
    stride.assign(n_margins, 0);
    for (std::size_t m = n_margins; m-- > 0;) {
        stride[m] = span;
        const auto g = static_cast<std::size_t>(n_groups[m]);
        if (g == 0 || span > kRakeMaxCells / g) return false;
        span *= g;
    }
    return n_margins > 0;
}

// f(i, cell of row i) for the rows [i0, i1), the cell being sum_m codes[m][i] *
// stride[m]; the margin count fixed at compile time for the usual few margins
// (the code pointers and strides then stay in registers).
template <typename F>
void for_row_cells(const code_t* const* codes, std::size_t n_margins, const std::size_t* stride,
                   std::size_t i0, std::size_t i1, const F& f) {
    const auto fixed = [&](auto mm) {
        constexpr std::size_t M = decltype(mm)::value;
        const code_t* cm[M];
        std::size_t st[M];
        for (std::size_t m = 0; m < M; ++m) {
            cm[m] = codes[m];
            st[m] = stride[m];
        }
        for (std::size_t i = i0; i < i1; ++i) {
            std::size_t c = 0;
            for (std::size_t m = 0; m < M; ++m) c += static_cast<std::size_t>(cm[m][i]) * st[m];
            f(i, c);
        }
    };
    switch (n_margins) {
        case 1:
            fixed(std::integral_constant<std::size_t, 1>{});
            return;
        case 2:
            fixed(std::integral_constant<std::size_t, 2>{});
            return;
        case 3:
            fixed(std::integral_constant<std::size_t, 3>{});
            return;
        case 4:
            fixed(std::integral_constant<std::size_t, 4>{});
            return;
        default:
            for (std::size_t i = i0; i < i1; ++i) {
                std::size_t c = 0;
                for (std::size_t m = 0; m < n_margins; ++m)
                    c += static_cast<std::size_t>(codes[m][i]) * stride[m];
                f(i, c);
            }
    }
}

// The cells of a raking run (rake_cell_layout) and each row's cell, found once
// and shared by every weight column raked over the same margins. With one
// column, the cells are written by that column's first pass (`filled` false
// until then): the codes are read once either way.
struct RakeCells {
    const code_t* const* codes = nullptr;
    std::size_t n_margins = 0;
    std::size_t span = 0;
    std::vector<std::size_t> stride;
    std::unique_ptr<Cell, void (*)(void*)> of_row{nullptr, std::free};  // n cells, not zeroed
    bool filled = false;
};

// Room for n cells, not zeroed (orvan/fresh.hpp).
Cell* fresh_cells(std::size_t n) { return static_cast<Cell*>(fresh_bytes(n * sizeof(Cell))); }

// The layout of the margins' cells, or false (nothing built) when they are too
// many; with `fill`, every row's cell (rows in fixed blocks shared among `threads`).
bool build_cells(const code_t* const* codes, std::size_t n_margins, const std::int64_t* n_groups,
                 std::size_t n, bool fill, std::size_t threads, RakeCells& cells) {
    if (!rake_cell_layout(n_margins, n_groups, cells.stride, cells.span)) return false;
    cells.codes = codes;
    cells.n_margins = n_margins;
    cells.of_row.reset(fresh_cells(n));
    if (!fill) return true;
    const parallel::Blocks blocks(n, parallel::kBlockRows, n / parallel::kBlockRows + 1);
    parallel::for_each_block(blocks.count, threads, [&](std::size_t b) {
        Cell* __restrict out = cells.of_row.get();
        for_row_cells(codes, n_margins, cells.stride.data(), blocks.begin(b), blocks.end(b),
                      [&](std::size_t i, std::size_t c) { out[i] = static_cast<Cell>(c); });
    });
    cells.filled = true;
    return true;
}

// The first pass of raking on the cells over rows [i0, i1): each cell's total of
// w0 into `sum` and its largest |w0| into `big`. Cells not yet filled are first
// found from the codes for these rows (two tight loops over a block that stays
// in cache run faster than one that does both).
void cell_totals(const double* w0, RakeCells& cells, std::size_t i0, std::size_t i1, double* __restrict sum,
                 double* __restrict big) {
    Cell* __restrict cl = cells.of_row.get();
    if (!cells.filled) {
        for_row_cells(cells.codes, cells.n_margins, cells.stride.data(), i0, i1,
                      [&](std::size_t i, std::size_t c) { cl[i] = static_cast<Cell>(c); });
    }
    for (std::size_t i = i0; i < i1; ++i) {
        const double v = w0[i];
        const std::size_t c = cl[i];
        sum[c] += v;
        big[c] = std::max(big[c], std::fabs(v));
    }
}

// Raking on the cells: within a sweep every row of one cell is multiplied by the
// same factors, so the weight of row i is w0_i * G(cell_i), and a sweep needs only
// the total weight S_c of each cell: the sweeps run on the (few) cells, and the
// rows are read twice, once for the cell totals and once to write w0_i * G(cell_i).
// The relative change of a sweep is the same for every row of a cell whose w0 is
// not 0 (|w0 G' - w0 G| / |w0 G| = |G' - G| / |G|) and 0 for a row whose w0 is
// 0; a NaN weight in a cell makes it NaN.
void rake_cells(const double* w0, std::size_t n, RakeCells& cells, std::size_t n_margins,
                const std::int64_t* n_groups, const double* targets, double tol, std::size_t max_iter,
                double* out, std::vector<double>& max_rel, std::size_t threads, RakeStatus& status) {
    const std::size_t span = cells.span;
    const std::vector<std::size_t>& stride = cells.stride;
    // Per block: the cell totals (summed in block order; a NaN weight makes its
    // cell's NaN) and the largest |w0| (the largest of the blocks'; any order gives
    // it; 0 for a cell without rows or whose weights are all 0, whose change is then 0).
    const parallel::Blocks blocks(n, parallel::kBlockRows, kRakeMaxBlocks);
    std::vector<std::vector<double>> tabs(blocks.count);
    parallel::for_each_block(blocks.count, threads, [&](std::size_t b) {
        std::vector<double>& t = tabs[b];
        t.assign(2 * span, 0.0);
        cell_totals(w0, cells, blocks.begin(b), blocks.end(b), t.data(), t.data() + span);
    });
    if (!cells.filled) cells.filled = true;
    std::vector<double> cell(2 * span, 0.0);
    for (const auto& t : tabs) {
        for (std::size_t j = 0; j < span; ++j) cell[j] += t[j];
        for (std::size_t j = span; j < 2 * span; ++j) cell[j] = std::max(cell[j], t[j]);
    }
    tabs.clear();
    const double* sum = cell.data();
    const double* big = sum + span;

    std::vector<std::size_t> offset(n_margins + 1, 0);
    for (std::size_t m = 0; m < n_margins; ++m)
        offset[m + 1] = offset[m] + static_cast<std::size_t>(n_groups[m]);
    std::vector<double> gain(span, 1.0), before(span), sums(offset[n_margins]), factors(offset[n_margins]);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    while (!status.converged && status.iterations < max_iter) {
        ++status.iterations;
        before = gain;
        for (std::size_t m = 0; m < n_margins; ++m) {
            const auto g = static_cast<std::size_t>(n_groups[m]);
            double* s = sums.data() + offset[m];
            std::fill(s, s + g, 0.0);
            for (std::size_t c = 0; c < span; ++c) s[(c / stride[m]) % g] += sum[c] * gain[c];
            double* f = factors.data() + offset[m];
            group_factors(s, targets + offset[m], g, f);
            for (std::size_t c = 0; c < span; ++c) gain[c] *= f[(c / stride[m]) % g];
        }
        double best = -std::numeric_limits<double>::infinity();
        bool has_nan = false;
        for (std::size_t c = 0; c < span; ++c) {
            const double d = big[c] > 0.0 ? relative_change(gain[c], before[c]) : 0.0;
            if (std::isnan(sum[c]) || std::isnan(d)) has_nan = true;
            else if (d > best) best = d;
        }
        const double rel = has_nan ? nan : best;
        max_rel.push_back(rel);
        status.converged = rel < tol;
    }
    parallel::for_each_block(blocks.count, threads, [&](std::size_t b) {
        const double* __restrict g = gain.data();
        const Cell* __restrict cl = cells.of_row.get();
        double* __restrict o = out;
        for (std::size_t i = blocks.begin(b), i1 = blocks.end(b); i < i1; ++i) o[i] = w0[i] * g[cl[i]];
    });
    // The totals the final weights reach, from the cells: a level whose units all
    // weigh 0 keeps 0 whatever its factor.
    status.margin_sums.assign(offset[n_margins], 0.0);
    for (std::size_t m = 0; m < n_margins; ++m) {
        const auto g = static_cast<std::size_t>(n_groups[m]);
        double* s = status.margin_sums.data() + offset[m];
        for (std::size_t c = 0; c < span; ++c) s[(c / stride[m]) % g] += sum[c] * gain[c];
    }
}

// The largest relative change of a sweep that applies no margin: 0 for each
// weight, NaN where a weight is NaN.
inline double unmargined_change(const double* out, std::size_t n) {
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(out[i])) return std::numeric_limits<double>::quiet_NaN();
        best = 0.0;
    }
    return best;
}

// The last pass of a sweep: the weights after every margin (`partial`), stored in
// `out`, their largest relative change against `out` (NaN when one is NaN) and,
// when `more` sweeps may follow, the sums of margin 0 (codes `codes`, `g0`
// groups) for the next sweep in `sums0`. Block results are combined in block order.
template <typename Code, typename Partial>
double rake_last_pass(const Partial& partial, double* out, const Code* codes, std::size_t g0, bool more,
                      const parallel::Blocks& blocks, std::size_t threads, std::vector<double>& sums0,
                      std::vector<double>& best_of, std::vector<std::uint8_t>& nan_of) {
    parallel::fold_blocks(blocks, threads, g0, sums0, [&](std::size_t b, double* t) {
        // The change is divided out only where it may exceed the largest so
        // far: |v - prev| below best * |prev|, less a margin for the rounding of
        // that product, cannot. (Where the product rounds as a subnormal number,
        // the change itself is subnormal and known to a few digits only, as is
        // any relative change at that scale.) NaN fails the test and is divided out.
        constexpr double kShrink = 1.0 - 1e-12;
        double b_best = -std::numeric_limits<double>::infinity();
        double bound = -std::numeric_limits<double>::infinity();
        bool b_nan = false;
        const auto step = [&](std::size_t i) {
            const double prev = out[i];
            const double v = partial(i);
            if (!(std::fabs(v - prev) < bound * std::fabs(prev))) {
                const double d = relative_change(v, prev);
                if (std::isnan(d)) {
                    b_nan = true;
                } else if (d > b_best) {
                    b_best = d;
                    bound = b_best * kShrink;
                }
            }
            out[i] = v;
            return v;
        };
        const std::size_t i0 = blocks.begin(b), i1 = blocks.end(b);
        if (more) {
            std::vector<double> sub;
            group_rows(codes, g0, i0, i1, step, t, sub);
        } else {
            for (std::size_t i = i0; i < i1; ++i) step(i);
        }
        best_of[b] = b_best;
        nan_of[b] = b_nan ? 1 : 0;
    });
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t b = 0; b < blocks.count; ++b) {
        if (nan_of[b]) return std::numeric_limits<double>::quiet_NaN();
        if (best_of[b] > best) best = best_of[b];
    }
    return best;
}

// The totals the final weights reach, in one pass (a group without weight keeps
// factor 0 and a sweep changes nothing, so convergence alone says nothing of
// them).
void rake_finish(const code_t* const* codes, std::size_t n_margins, const std::vector<std::size_t>& offset,
                 const double* out, const parallel::Blocks& blocks, std::size_t threads, RakeStatus& status) {
    parallel::fold_blocks(blocks, threads, offset[n_margins], status.margin_sums,
                          [&](std::size_t b, double* t) {
                              for (std::size_t m = 0; m < n_margins; ++m) {
                                  const code_t* c = codes[m];
                                  double* s = t + offset[m];
                                  for (std::size_t i = blocks.begin(b); i < blocks.end(b); ++i)
                                      s[c[i]] += out[i];
                              }
                          });
}

// The sweeps over the rows (margins whose cells are too many to rake on them).
// `out` holds the weights at the start of a sweep and is written once per
// sweep: pass m (m >= 1) forms each weight of the sweep so far, out * f_0 * ... *
// f_{m-1} (multiplied in that order, as margin by margin), and sums it by margin
// m; the last pass forms the weight after every margin, measures its relative
// change against `out`, stores it and sums margin 0 for the next sweep. Each
// weight is the same double as when every margin is applied in place, but a sweep
// reads the weights once per margin and writes them once, with no copy of them.
// Every pass cuts the rows into fixed blocks shared among `threads` threads, the
// block sums added in block order: the results do not depend on the threads.
void rake_rows(const double* w0, std::size_t n, const code_t* const* codes, std::size_t n_margins,
               const std::int64_t* n_groups, const double* targets, double tol, std::size_t max_iter,
               double* out, std::vector<double>& max_rel, std::size_t threads, RakeStatus& status) {
    std::vector<std::size_t> offset(n_margins + 1, 0);
    for (std::size_t m = 0; m < n_margins; ++m)
        offset[m + 1] = offset[m] + static_cast<std::size_t>(n_groups[m]);
    std::vector<double> factors(offset[n_margins]);
    const parallel::Blocks blocks(n, parallel::kBlockRows, kRakeMaxBlocks);

    std::vector<const double*> factor_of(n_margins);
    for (std::size_t m = 0; m < n_margins; ++m) factor_of[m] = factors.data() + offset[m];
    const auto g_of = [&](std::size_t m) { return static_cast<std::size_t>(n_groups[m]); };
    const bool sweeps = n_margins > 0 && max_iter > 0;

    std::vector<double> sums0;  // margin 0's sums for the coming sweep
    if (sweeps) {
        // Copy the weights and sum margin 0 for the first sweep.
        parallel::fold_blocks(blocks, threads, g_of(0), sums0, [&](std::size_t b, double* t) {
            std::vector<double> sub;
            const std::size_t i0 = blocks.begin(b), i1 = blocks.end(b);
            std::copy(w0 + i0, w0 + i1, out + i0);
            group_rows(codes[0], g_of(0), i0, i1, [&](std::size_t i) { return w0[i]; }, t, sub);
        });
    } else {
        std::copy(w0, w0 + n, out);
    }

    std::vector<double> best_of(blocks.count), sums;
    std::vector<std::uint8_t> nan_of(blocks.count);
    while (!status.converged && status.iterations < max_iter) {
        ++status.iterations;
        double rel = 0.0;
        if (n_margins == 0) {
            rel = unmargined_change(out, n);
        } else {
            group_factors(sums0.data(), targets, g_of(0), factors.data());
            // Passes 1 .. M-1: sum margin m of the weights after margins 0 .. m-1.
            for (std::size_t m = 1; m < n_margins; ++m) {
                const code_t* c = codes[m];
                with_partial<code_t>(m, out, codes, factor_of.data(), [&](const auto& partial) {
                    parallel::fold_blocks(blocks, threads, g_of(m), sums, [&](std::size_t b, double* t) {
                        std::vector<double> sub;
                        group_rows(c, g_of(m), blocks.begin(b), blocks.end(b), partial, t, sub);
                    });
                });
                group_factors(sums.data(), targets + offset[m], g_of(m), factors.data() + offset[m]);
            }
            // Last pass: the weights after every margin, their change, and (unless
            // this is the last sweep allowed) the sums of margin 0 for the next sweep.
            const bool more = status.iterations < max_iter;
            with_partial<code_t>(n_margins, out, codes, factor_of.data(), [&](const auto& partial) {
                rel = rake_last_pass<code_t>(partial, out, codes[0], g_of(0), more, blocks, threads, sums0,
                                             best_of, nan_of);
            });
        }
        max_rel.push_back(rel);
        status.converged = rel < tol;
    }
    rake_finish(codes, n_margins, offset, out, blocks, threads, status);
}

// One raking run: on the cells when `cells` holds them (null: on the rows), then
// the test of the bounds on the weights returned (an intermediate sweep may pass
// outside them and come back).
RakeStatus rake_one(const double* w0, std::size_t n, const code_t* const* codes, std::size_t n_margins,
                    const std::int64_t* n_groups, const double* targets, double tol, std::size_t max_iter,
                    const double* ll_bound, const double* up_bound, double* out, std::vector<double>& max_rel,
                    std::size_t threads, RakeCells* cells) {
    RakeStatus status;
    if (cells != nullptr) {
        rake_cells(w0, n, *cells, n_margins, n_groups, targets, tol, max_iter, out, max_rel, threads, status);
    } else {
        rake_rows(w0, n, codes, n_margins, n_groups, targets, tol, max_iter, out, max_rel, threads, status);
    }
    if ((ll_bound != nullptr || up_bound != nullptr) && !within_bounds(out, w0, n, ll_bound, up_bound)) {
        status.bounds_ok = false;
    }
    return status;
}

// Threads for a pass of `n_cols` independent columns of n rows each: one column per
// thread at a time, as many threads as the rows of all columns pay for.
std::size_t column_threads(std::size_t n_cols, std::size_t n) {
    const std::size_t t = parallel::threads_for(n_cols * n);
    return t < n_cols ? t : n_cols;
}

}  // namespace

RakeStatus rake(const double* w0, std::size_t n, const code_t* const* codes, std::size_t n_margins,
                const std::int64_t* n_groups, const double* targets, double tol, std::size_t max_iter,
                const double* ll_bound, const double* up_bound, double* out, std::vector<double>& max_rel) {
    RakeStatus status;
    rake_columns(&w0, 1, n, codes, n_margins, n_groups, targets, tol, max_iter, ll_bound, up_bound, &out,
                 &status, &max_rel);
    return status;
}

void rake_columns(const double* const* w0s, std::size_t n_cols, std::size_t n, const code_t* const* codes,
                  std::size_t n_margins, const std::int64_t* n_groups, const double* targets, double tol,
                  std::size_t max_iter, const double* ll_bound, const double* up_bound, double* const* outs,
                  RakeStatus* statuses, std::vector<double>* max_rels) {
    if (n_cols == 0) return;
    // One column: its rows are shared among the threads; several: the columns are,
    // each raked whole by one. The blocks are the same either way, so are the bits.
    const std::size_t col_threads = column_threads(n_cols, n);
    const std::size_t row_threads = col_threads <= 1 ? parallel::threads_for(n) : 1;
    // The cell of every row, found once for all the columns (when sweeps run and
    // the cells are few enough): up front when columns run side by side, else by
    // the first column's first pass.
    RakeCells cells;
    const bool on_cells = max_iter > 0 && build_cells(codes, n_margins, n_groups, n, col_threads > 1,
                                                      parallel::threads_for(n), cells);
    parallel::for_each_block(n_cols, col_threads, [&](std::size_t c) {
        statuses[c] = rake_one(w0s[c], n, codes, n_margins, n_groups, targets, tol, max_iter, ll_bound,
                               up_bound, outs[c], max_rels[c], row_threads, on_cells ? &cells : nullptr);
    });
}

std::size_t count_subnormal(const double* w, std::size_t n) {
    const parallel::Blocks blocks(n, parallel::kBlockRows, 8 * parallel::max_threads());
    std::vector<std::size_t> counts(blocks.count, 0);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t b) {
        constexpr double kSmallestNormal = std::numeric_limits<double>::min();
        std::size_t c = 0;
        for (std::size_t i = blocks.begin(b), end = blocks.end(b); i < end; ++i) {
            const double a = std::fabs(w[i]);
            c += static_cast<std::size_t>((a > 0.0) & (a < kSmallestNormal));
        }
        counts[b] = c;
    });
    std::size_t total = 0;
    for (const std::size_t c : counts) total += c;
    return total;
}

void scale_by_group(const double* x, std::size_t n, const code_t* codes, const double* factors,
                    double* out) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * factors[codes[i]];
}

void normalize_columns(const double* const* cols, std::size_t n_cols, std::size_t n, const code_t* codes,
                       std::size_t n_groups, const double* targets, bool targets_are_shares,
                       double* const* outs, double* factors) {
    // Every column is done whole by one thread, in the same order as on one
    // thread: the results do not depend on the number of threads.
    parallel::for_each_block(n_cols, column_threads(n_cols, n), [&](std::size_t c) {
        std::vector<double> sums(n_groups, 0.0);
        std::vector<double> tgt(n_groups);
        const double* x = cols[c];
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
    });
}

void scale_columns(const double* const* cols, std::size_t n_cols, std::size_t n, const double* factors,
                   double* const* outs) {
    parallel::for_each_block(n_cols, column_threads(n_cols, n), [&](std::size_t c) {
        const double* x = cols[c];
        const double f = factors[c];
        double* out = outs[c];
        for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * f;
    });
}

void crossprod(const double* x, std::size_t n, std::size_t k, const double* w, const double* s,
               const code_t* codes, std::size_t n_groups, double* xw, double* a) noexcept {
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

void calib_factors(const double* x, std::size_t n, std::size_t k, const double* s, const code_t* codes,
                   std::size_t /*n_groups*/, const double* lambda, const std::uint8_t* active,
                   double* g) noexcept {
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

namespace {

// An n x k matrix read from its k columns: entry (i, j) at cols[j][i].
struct ColumnRows {
    const double* const* cols = nullptr;
    std::size_t n = 0, k = 0;
    double at(std::size_t i, std::size_t j) const noexcept { return cols[j][i]; }
};

// The sums of calib_system() over rows [i0, i1) into t (X'w of every group, then
// the lower triangles of X' diag(w/s) X), the rows read through x.at(i, j). K > 0
// fixes the column count at compile time (the usual few auxiliaries): one group's
// sums then stay in registers.
template <std::size_t K, typename Rows>
void system_rows(const Rows& x, const double* w, const double* s, const code_t* codes, std::size_t n_groups,
                 std::size_t i0, std::size_t i1, double* t) {
    const std::size_t k = K > 0 ? K : x.k;
    double* t_a0 = t + n_groups * k;
    if constexpr (K > 0) {
        if (codes == nullptr) {
            double xw[K] = {};
            double a[K * (K + 1) / 2] = {};
            for (std::size_t i = i0; i < i1; ++i) {
                double r[K];
                for (std::size_t j = 0; j < K; ++j) r[j] = x.at(i, j);
                const double wi = w[i];
                const double vi = s != nullptr ? wi / s[i] : wi;
                std::size_t at = 0;
                for (std::size_t j = 0; j < K; ++j) {
                    xw[j] += wi * r[j];
                    const double vj = vi * r[j];
                    for (std::size_t l = 0; l <= j; ++l) a[at++] += vj * r[l];
                }
            }
            std::size_t at = 0;
            for (std::size_t j = 0; j < K; ++j) {
                t[j] += xw[j];
                for (std::size_t l = 0; l <= j; ++l) t_a0[j * K + l] += a[at++];
            }
            return;
        }
    }
    std::vector<double> row(k);
    for (std::size_t i = i0; i < i1; ++i) {
        const std::size_t g = codes != nullptr ? static_cast<std::size_t>(codes[i]) : 0;
        for (std::size_t j = 0; j < k; ++j) row[j] = x.at(i, j);
        const double wi = w[i];
        const double vi = s != nullptr ? wi / s[i] : wi;
        double* t_xw = t + g * k;
        double* t_a = t_a0 + g * k * k;
        for (std::size_t j = 0; j < k; ++j) {
            t_xw[j] += wi * row[j];
            const double vj = vi * row[j];
            double* arow = t_a + j * k;
            for (std::size_t l = 0; l <= j; ++l) arow[l] += vj * row[l];
        }
    }
}

// The weights of calib_weights() over rows [i0, i1), their totals into t.
template <std::size_t K, typename Rows>
void weight_rows(const Rows& x, const double* w, const double* s, const code_t* codes, const double* lambda,
                 const std::uint8_t* active, bool factors_only, std::size_t i0, std::size_t i1, double* out,
                 double* t) {
    const std::size_t k = K > 0 ? K : x.k;
    if constexpr (K > 0) {
        if (codes == nullptr && active[0]) {
            double lam[K], sums[K] = {};
            for (std::size_t j = 0; j < K; ++j) lam[j] = lambda[j];
            for (std::size_t i = i0; i < i1; ++i) {
                double r[K];
                double dot = 0.0;
                for (std::size_t j = 0; j < K; ++j) {
                    r[j] = x.at(i, j);
                    dot += r[j] * lam[j];
                }
                const double f = 1.0 + (s != nullptr ? dot / s[i] : dot);
                const double wg = w[i] * f;
                out[i] = factors_only ? f : wg;
                for (std::size_t j = 0; j < K; ++j) sums[j] += wg * r[j];
            }
            for (std::size_t j = 0; j < K; ++j) t[j] += sums[j];
            return;
        }
    }
    for (std::size_t i = i0; i < i1; ++i) {
        const std::size_t g = codes != nullptr ? static_cast<std::size_t>(codes[i]) : 0;
        double f = 1.0;
        if (active[g]) {
            const double* lam = lambda + g * k;
            double dot = 0.0;
            for (std::size_t j = 0; j < k; ++j) dot += x.at(i, j) * lam[j];
            f = 1.0 + (s != nullptr ? dot / s[i] : dot);
        }
        const double wg = w[i] * f;
        out[i] = factors_only ? f : wg;
        double* t_g = t + g * k;
        for (std::size_t j = 0; j < k; ++j) t_g[j] += wg * x.at(i, j);
    }
}

// A term as the row loops of a calibration pass read it: the column of each code
// with -1 made the spare column k (whose sums are dropped), or, for a term without
// codes, its one column; `fixed` when that column's sums may stay in registers
// (no codes and one group).
struct TermReader {
    CalibTerm term;  // its `cols` remapped: -1 made k
    std::size_t column = 0;
    bool fixed = false;
    // A term whose entries are all 1 (no values) read with every scale 1: the
    // products on its columns' diagonal are w_i * 1 * 1, the very sums of X'w, which
    // are then copied there (term_diagonals) rather than summed twice.
    bool unit = false;
};

// The readers of `terms` over k columns (spare column k) and the remapped columns
// they point into (kept alive by `store`).
std::vector<TermReader> term_readers(const CalibTerm* terms, std::size_t n_terms, std::size_t k, bool grouped,
                                     bool scaled, std::vector<std::vector<std::int32_t>>& store) {
    std::vector<TermReader> out(n_terms);
    store.assign(n_terms, {});
    bool wide = false, narrow = false;
    for (std::size_t t = 0; t < n_terms; ++t) {
        const CalibTerm& term = terms[t];
        wide = wide || term.codes64 != nullptr;
        narrow = narrow || term.codes != nullptr;
        if (wide && narrow)
            throw std::invalid_argument("the coded terms of a calibration take codes of one width.");
        std::vector<std::int32_t>& cols = store[t];
        cols.assign(term.cols, term.cols + term.n_cols);
        for (std::int32_t& c : cols) {
            if (c < 0) c = static_cast<std::int32_t>(k);
        }
        TermReader& r = out[t];
        r.term = term;
        r.term.cols = cols.data();
        r.column = static_cast<std::size_t>(cols[0]);
        r.fixed = term.codes == nullptr && term.codes64 == nullptr && !grouped && r.column < k;
        r.unit = term.values == nullptr && !scaled;
    }
    return out;
}

// The terms of a row loop held in local arrays (T > 0: of compile-time size, so
// that they stay in registers across the rows; T = 0: `nt` of them).
template <std::size_t T>
struct LocalTerms {
    static constexpr std::size_t kMax = T > 0 ? T : 1;
    std::size_t m;
    std::vector<TermReader> heap;
    TermReader fixed_size[kMax];
    const TermReader* r;
    LocalTerms(const TermReader* terms, std::size_t nt) : m(T > 0 ? T : nt) {
        if constexpr (T > 0) {
            for (std::size_t p = 0; p < T; ++p) fixed_size[p] = terms[p];
            r = fixed_size;
        } else {
            heap.assign(terms, terms + nt);
            r = heap.data();
        }
    }
};

// The column of a term's code (the spare column k for one out of range, which sets `bad`).
inline std::size_t term_column(const CalibTerm& r, std::int64_t raw, std::size_t k, bool& bad) noexcept {
    const auto code = static_cast<std::size_t>(raw - r.lo);
    if (code < r.n_cols) return static_cast<std::size_t>(r.cols[code]);
    bad = true;
    return k;
}

// The codes of a term as a pass reads them: all 32-bit or all 64-bit in one pass.
template <typename Code>
const Code* codes_of(const CalibTerm& r) noexcept {
    if constexpr (std::is_same_v<Code, std::int64_t>) {
        return r.codes64;
    } else {
        return r.codes;
    }
}

// The columns and values of row i, one per term (the spare column k for a term
// that gives the row none); a code out of range sets `bad`.
template <typename Code>
inline void term_row(const TermReader* terms, std::size_t m, std::size_t k, std::size_t i, std::size_t* col,
                     double* val, bool& bad) noexcept {
    for (std::size_t p = 0; p < m; ++p) {
        const CalibTerm& r = terms[p].term;
        const Code* codes = codes_of<Code>(r);
        col[p] =
            codes != nullptr ? term_column(r, static_cast<std::int64_t>(codes[i]), k, bad) : terms[p].column;
        val[p] = r.values != nullptr ? r.values[i] : 1.0;
    }
}

// Calls f(Code{}) with the width of the terms' codes (64 bits when one term has
// codes of 64 bits: the binding takes no mix).
template <typename F>
void with_code_width(const std::vector<TermReader>& readers, F&& f) {
    for (const TermReader& r : readers) {
        if (r.term.codes64 != nullptr) {
            f(std::int64_t{});
            return;
        }
    }
    f(code_t{});
}

// system_rows() of a matrix given by its terms over rows [i0, i1), into a table
// with a spare column (X'w: G x (k+1), then X' diag(w/s) X: G x (k+1) x (k+1)). A
// row adds the products of its entries as the dense rows add them (v x_j, then
// times x_l, l <= j: the terms' columns follow one another); a cell of two fixed
// columns is summed in a register, every other cell in the table. T > 0 fixes
// the number of terms.
template <std::size_t T, typename Code>
void term_system_rows(const TermReader* terms, std::size_t nt, std::size_t k, const double* w,
                      const double* s, const code_t* codes, std::size_t n_groups, std::size_t i0,
                      std::size_t i1, double* __restrict t, bool& bad) {
    const LocalTerms<T> lt(terms, nt);
    const TermReader* tr = lt.r;
    const std::size_t m = lt.m, k1 = k + 1;
    constexpr std::size_t kMax = LocalTerms<T>::kMax;
    std::vector<std::size_t> col_v(T > 0 ? 0 : m);
    std::vector<double> val_v(T > 0 ? 0 : m), acc_v(T > 0 ? 0 : m * (m + 1));
    std::size_t col_a[kMax];
    double val_a[kMax], acc_a[kMax * (kMax + 1)] = {};
    // (none of the row's entries, the sums and the table share storage: said so,
    // the sums stay in registers instead of going through memory on every row)
    std::size_t* __restrict col = T > 0 ? col_a : col_v.data();
    double* __restrict val = T > 0 ? val_a : val_v.data();
    // fixed cells: m sums of x, then m x m of products
    double* __restrict acc = T > 0 ? acc_a : acc_v.data();
    double* t_a0 = t + n_groups * k1;
    bool any_bad = false;
    for (std::size_t i = i0; i < i1; ++i) {
        term_row<Code>(tr, m, k, i, col, val, any_bad);
        const std::size_t g = codes != nullptr ? static_cast<std::size_t>(codes[i]) : 0;
        const double wi = w[i];
        const double vi = s != nullptr ? wi / s[i] : wi;
        double* t_xw = t + g * k1;
        double* t_a = t_a0 + g * k1 * k1;
        for (std::size_t p = 0; p < m; ++p) {
            const bool fp = tr[p].fixed;
            if (fp) acc[p] += wi * val[p];
            else t_xw[col[p]] += wi * val[p];
            const double vj = vi * val[p];
            double* arow = t_a + col[p] * k1;
            for (std::size_t q = 0; q < p; ++q) {
                if (fp && tr[q].fixed) acc[m + p * m + q] += vj * val[q];
                else arow[col[q]] += vj * val[q];
            }
            if (tr[p].unit) continue;
            if (fp) acc[m + p * m + p] += vj * val[p];
            else arow[col[p]] += vj * val[p];
        }
    }
    bad = bad || any_bad;
    // The fixed cells, each summed over the block's rows in order: the table's
    // entry (0 at the start of the block) becomes that sum.
    for (std::size_t p = 0; p < m; ++p) {
        if (!tr[p].fixed) continue;
        t[tr[p].column] += acc[p];
        for (std::size_t q = 0; q <= p; ++q) {
            if (tr[q].fixed) t_a0[tr[p].column * k1 + tr[q].column] += acc[m + p * m + q];
        }
    }
}

// weight_rows() of a matrix given by its terms, into a table with a spare column
// (G x (k+1)); `lambda` is G x (k+1), its spare column 0.
template <std::size_t T, typename Code>
void term_weight_rows(const TermReader* terms, std::size_t nt, std::size_t k, const double* w,
                      const double* s, const code_t* codes, const double* lambda, const std::uint8_t* active,
                      bool factors_only, std::size_t i0, std::size_t i1, double* __restrict out,
                      double* __restrict t, bool& bad) {
    const LocalTerms<T> lt(terms, nt);
    const TermReader* tr = lt.r;
    const std::size_t m = lt.m, k1 = k + 1;
    constexpr std::size_t kMax = LocalTerms<T>::kMax;
    std::vector<std::size_t> col_v(T > 0 ? 0 : m);
    std::vector<double> val_v(T > 0 ? 0 : m), acc_v(T > 0 ? 0 : m);
    std::size_t col_a[kMax];
    double val_a[kMax], acc_a[kMax] = {};
    // (no storage shared, as in term_system_rows)
    std::size_t* __restrict col = T > 0 ? col_a : col_v.data();
    double* __restrict val = T > 0 ? val_a : val_v.data();
    double* __restrict acc = T > 0 ? acc_a : acc_v.data();  // the totals of the fixed columns
    bool any_bad = false;
    for (std::size_t i = i0; i < i1; ++i) {
        term_row<Code>(tr, m, k, i, col, val, any_bad);
        const std::size_t g = codes != nullptr ? static_cast<std::size_t>(codes[i]) : 0;
        double f = 1.0;
        if (active[g]) {
            const double* lam = lambda + g * k1;
            double dot = 0.0;
            for (std::size_t p = 0; p < m; ++p) {
                if (col[p] < k) dot += val[p] * lam[col[p]];
            }
            f = 1.0 + (s != nullptr ? dot / s[i] : dot);
        }
        const double wg = w[i] * f;
        out[i] = factors_only ? f : wg;
        double* t_g = t + g * k1;
        for (std::size_t p = 0; p < m; ++p) {
            if (tr[p].fixed) acc[p] += wg * val[p];
            else t_g[col[p]] += wg * val[p];
        }
    }
    bad = bad || any_bad;
    for (std::size_t p = 0; p < m; ++p) {
        if (tr[p].fixed) t[tr[p].column] += acc[p];
    }
}

// Calls f(std::integral_constant<std::size_t, N>) with N = n when 1 <= n <= Max, else
// with N = 0 (a count known at run time only).
template <std::size_t Max, typename F>
void with_count(std::size_t n, F&& f) {
    if constexpr (Max == 0) {
        f(std::integral_constant<std::size_t, 0>{});
    } else if (n == Max) {
        f(std::integral_constant<std::size_t, Max>{});
    } else {
        with_count<Max - 1>(n, std::forward<F>(f));
    }
}

// Calls f with K = k for 1..6 auxiliary columns, else 0.
template <typename F>
void with_columns(std::size_t k, F&& f) {
    with_count<6>(k, std::forward<F>(f));
}

// At most this many blocks in a calibration pass, and at most this many doubles in
// all their tables together (many domains make big tables: fewer blocks then).
constexpr std::size_t kCalibMaxBlocks = 64;
constexpr std::size_t kCalibTableBudget = std::size_t{1} << 22;

// The blocks of a calibration pass over n rows whose block tables hold `span` doubles.
parallel::Blocks calib_blocks(std::size_t n, std::size_t span) {
    const std::size_t by_budget = span > 0 ? kCalibTableBudget / span : kCalibMaxBlocks;
    const std::size_t most = std::max<std::size_t>(1, std::min(kCalibMaxBlocks, by_budget));
    return parallel::Blocks(n, parallel::kBlockRows, most);
}

// X'w and X' diag(w/s) X per group from the sums of a calibration pass (X'w of
// every group, then the lower triangles, each laid out over `width` >= k columns:
// the spare ones dropped), the upper triangles mirrored.
void system_out(const std::vector<double>& total, std::size_t n_groups, std::size_t k, std::size_t width,
                double* xw, double* a) {
    for (std::size_t g = 0; g < n_groups; ++g) {
        std::copy(total.begin() + static_cast<std::ptrdiff_t>(g * width),
                  total.begin() + static_cast<std::ptrdiff_t>(g * width + k), xw + g * k);
    }
    const double* ta = total.data() + n_groups * width;
    for (std::size_t g = 0; g < n_groups; ++g) {
        for (std::size_t j = 0; j < k; ++j) {
            for (std::size_t l = 0; l < k; ++l) {
                const std::size_t lo =
                    j >= l ? j * width + l : l * width + j;  // the lower triangle holds the sums
                a[g * k * k + j * k + l] = ta[g * width * width + lo];
            }
        }
    }
}

// calib_system() of any row reader (Rows::at, Rows::n, Rows::k).
template <typename Rows>
void system_of(const Rows& x, const double* w, const double* s, const code_t* codes, std::size_t n_groups,
               double* xw, double* a) {
    const std::size_t n = x.n, k = x.k;
    const std::size_t span = n_groups * k * (k + 1);  // X'w, then X' diag(w/s) X, per group
    const parallel::Blocks blocks = calib_blocks(n, span);
    std::vector<double> total;
    with_columns(k, [&](auto kk) {
        constexpr std::size_t K = decltype(kk)::value;
        parallel::fold_blocks(blocks, parallel::threads_for(n), span, total, [&](std::size_t b, double* t) {
            system_rows<K>(x, w, s, codes, n_groups, blocks.begin(b), blocks.end(b), t);
        });
    });
    system_out(total, n_groups, k, k, xw, a);
}

// calib_weights() of any row reader.
template <typename Rows>
void weights_of(const Rows& x, const double* w, const double* s, const code_t* codes, std::size_t n_groups,
                const double* lambda, const std::uint8_t* active, bool factors_only, double* out,
                double* reached) {
    const std::size_t n = x.n, k = x.k;
    const parallel::Blocks blocks = calib_blocks(n, n_groups * k);
    std::vector<double> total;
    with_columns(k, [&](auto kk) {
        constexpr std::size_t K = decltype(kk)::value;
        parallel::fold_blocks(blocks, parallel::threads_for(n), n_groups * k, total,
                              [&](std::size_t b, double* t) {
                                  weight_rows<K>(x, w, s, codes, lambda, active, factors_only,
                                                 blocks.begin(b), blocks.end(b), out, t);
                              });
    });
    std::copy(total.begin(), total.end(), reached);
}

// The columns of terms that are each one numeric column, term t column t (no code,
// a value per row): the matrix is then read from its columns, as a dense one.
bool plain_columns(const CalibTerm* terms, std::size_t n_terms, std::size_t k,
                   std::vector<const double*>& cols) {
    if (n_terms != k) return false;
    cols.assign(k, nullptr);
    for (std::size_t t = 0; t < n_terms; ++t) {
        const CalibTerm& term = terms[t];
        if (term.codes != nullptr || term.codes64 != nullptr || term.values == nullptr || term.n_cols == 0 ||
            term.cols[0] != static_cast<std::int32_t>(t))
            return false;
        cols[t] = term.values;
    }
    return true;
}

// The diagonal of X' diag(w/s) X on the columns of unit terms (TermReader::unit):
// the sums of X'w, in a table of `n_groups` groups over k + 1 columns.
void term_diagonals(const std::vector<TermReader>& readers, std::size_t k, std::size_t n_groups,
                    std::vector<double>& total) {
    const std::size_t k1 = k + 1;
    double* t_a = total.data() + n_groups * k1;
    for (const TermReader& r : readers) {
        if (!r.unit) continue;
        for (std::size_t c = 0; c < r.term.n_cols; ++c) {
            const auto j = static_cast<std::size_t>(r.term.cols[c]);
            if (j >= k) continue;
            for (std::size_t g = 0; g < n_groups; ++g) t_a[g * k1 * k1 + j * k1 + j] = total[g * k1 + j];
        }
    }
}

// A calibration pass over the rows of terms: the rows in fixed blocks (of a pass
// whose block tables hold `span` doubles) shared among threads, each block's sums
// by rows(T, Code, i0, i1, table, bad) with the term count (1..4, else 0) and the
// codes' width fixed at compile time, added in block order into `total`; a code
// out of range is refused once every block is done.
template <typename Rows>
void fold_term_blocks(const std::vector<TermReader>& readers, std::size_t n, std::size_t span,
                      std::vector<double>& total, Rows&& rows) {
    const parallel::Blocks blocks = calib_blocks(n, span);
    std::vector<std::uint8_t> bad(blocks.count, 0);
    with_count<4>(readers.size(), [&](auto tt) {
        with_code_width(readers, [&](auto code) {
            parallel::fold_blocks(blocks, parallel::threads_for(n), span, total,
                                  [&](std::size_t b, double* t) {
                                      bool b_bad = false;
                                      rows(tt, code, blocks.begin(b), blocks.end(b), t, b_bad);
                                      bad[b] = b_bad ? 1 : 0;
                                  });
        });
    });
    for (const std::uint8_t b : bad) {
        if (b) throw std::invalid_argument("a calibration term holds a code outside its columns.");
    }
}

}  // namespace

void calib_system(const StridedMatrix& x, const double* w, const double* s, const code_t* codes,
                  std::size_t n_groups, double* xw, double* a) {
    system_of(x, w, s, codes, n_groups, xw, a);
}

void calib_weights(const StridedMatrix& x, const double* w, const double* s, const code_t* codes,
                   std::size_t n_groups, const double* lambda, const std::uint8_t* active, bool factors_only,
                   double* out, double* reached) {
    weights_of(x, w, s, codes, n_groups, lambda, active, factors_only, out, reached);
}

void calib_terms_system(const CalibTerm* terms, std::size_t n_terms, std::size_t n, std::size_t k,
                        const double* w, const double* s, const code_t* codes, std::size_t n_groups,
                        double* xw, double* a) {
    std::vector<const double*> cols;
    if (plain_columns(terms, n_terms, k, cols)) {
        system_of(ColumnRows{cols.data(), n, k}, w, s, codes, n_groups, xw, a);
        return;
    }
    std::vector<std::vector<std::int32_t>> store;
    const std::vector<TermReader> readers =
        term_readers(terms, n_terms, k, codes != nullptr, s != nullptr, store);
    const std::size_t k1 = k + 1;
    std::vector<double> total;
    fold_term_blocks(readers, n, n_groups * k1 * (k1 + 1), total,
                     [&](auto tt, auto code, std::size_t i0, std::size_t i1, double* t, bool& bad) {
                         term_system_rows<decltype(tt)::value, decltype(code)>(
                             readers.data(), n_terms, k, w, s, codes, n_groups, i0, i1, t, bad);
                     });
    term_diagonals(readers, k, n_groups, total);
    system_out(total, n_groups, k, k1, xw, a);
}

void calib_terms_weights(const CalibTerm* terms, std::size_t n_terms, std::size_t n, std::size_t k,
                         const double* w, const double* s, const code_t* codes, std::size_t n_groups,
                         const double* lambda, const std::uint8_t* active, bool factors_only, double* out,
                         double* reached) {
    std::vector<const double*> cols;
    if (plain_columns(terms, n_terms, k, cols)) {
        weights_of(ColumnRows{cols.data(), n, k}, w, s, codes, n_groups, lambda, active, factors_only, out,
                   reached);
        return;
    }
    std::vector<std::vector<std::int32_t>> store;
    const std::vector<TermReader> readers =
        term_readers(terms, n_terms, k, codes != nullptr, s != nullptr, store);
    const std::size_t k1 = k + 1;
    std::vector<double> lam(n_groups * k1, 0.0);  // the spare column's multiplier is 0
    for (std::size_t g = 0; g < n_groups; ++g)
        std::copy(lambda + g * k, lambda + (g + 1) * k, lam.data() + g * k1);
    std::vector<double> total;
    fold_term_blocks(readers, n, n_groups * k1, total,
                     [&](auto tt, auto code, std::size_t i0, std::size_t i1, double* t, bool& bad) {
                         term_weight_rows<decltype(tt)::value, decltype(code)>(
                             readers.data(), n_terms, k, w, s, codes, lam.data(), active, factors_only, i0,
                             i1, out, t, bad);
                     });
    for (std::size_t g = 0; g < n_groups; ++g) {
        std::copy(total.begin() + static_cast<std::ptrdiff_t>(g * k1),
                  total.begin() + static_cast<std::ptrdiff_t>(g * k1 + k), reached + g * k);
    }
}

std::size_t matrix_rank(const double* a, std::size_t rows, std::size_t cols) {
    const std::size_t steps = std::min(rows, cols);
    if (steps == 0) return 0;
    // Columns stored one after the other (column j at work[j * rows]).
    std::vector<double> work(rows * cols);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) work[j * rows + i] = a[i * cols + j];
    }
    // Squared norms of the columns below the rows done, updated after each step and
    // recomputed when most of a norm has gone (the update then loses its digits).
    const auto below = [&](std::size_t j, std::size_t k) {
        const double* c = work.data() + j * rows;
        double ss = 0.0;
        for (std::size_t i = k; i < rows; ++i) ss += c[i] * c[i];
        return ss;
    };
    std::vector<double> norm2(cols), fresh(cols);
    for (std::size_t j = 0; j < cols; ++j) norm2[j] = fresh[j] = below(j, 0);
    const double eps = std::numeric_limits<double>::epsilon();
    double tol = -1.0;
    std::size_t rank = 0;
    for (std::size_t k = 0; k < steps; ++k) {
        // The remaining column of largest norm comes next.
        std::size_t best = k;
        for (std::size_t j = k + 1; j < cols; ++j) {
            if (norm2[j] > norm2[best]) best = j;
        }
        if (best != k) {
            std::swap_ranges(work.begin() + static_cast<std::ptrdiff_t>(k * rows),
                             work.begin() + static_cast<std::ptrdiff_t>((k + 1) * rows),
                             work.begin() + static_cast<std::ptrdiff_t>(best * rows));
            std::swap(norm2[k], norm2[best]);
            std::swap(fresh[k], fresh[best]);
        }
        const double norm = std::sqrt(below(k, k));
        if (tol < 0.0) tol = norm * static_cast<double>(std::max(rows, cols)) * eps;
        if (!(norm > tol)) break;  // what remains is below the tolerance (or NaN)
        ++rank;
        // Householder reflection v = x - alpha e_k on rows k.., applied to the rest.
        double* v = work.data() + k * rows;
        const double alpha = v[k] >= 0.0 ? -norm : norm;
        v[k] -= alpha;
        double vv = 0.0;
        for (std::size_t i = k; i < rows; ++i) vv += v[i] * v[i];
        if (vv == 0.0) continue;
        for (std::size_t j = k + 1; j < cols; ++j) {
            double* c = work.data() + j * rows;
            double dot = 0.0;
            for (std::size_t i = k; i < rows; ++i) dot += v[i] * c[i];
            const double f = 2.0 * dot / vv;
            for (std::size_t i = k; i < rows; ++i) c[i] -= f * v[i];
            norm2[j] -= c[k] * c[k];
            if (norm2[j] <= 1e-6 * fresh[j]) norm2[j] = fresh[j] = below(j, k + 1);
        }
    }
    return rank;
}

void expand_rows(const double* coef, std::size_t /*n_psu*/, std::size_t n_reps, const code_t* idx,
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

void count_draws(const code_t* draws, std::size_t n_reps, std::size_t m, std::size_t n,
                 double* out) noexcept {
    std::fill(out, out + n * n_reps, 0.0);
    for (std::size_t r = 0; r < n_reps; ++r) {
        const code_t* row = draws + r * m;
        for (std::size_t j = 0; j < m; ++j) out[static_cast<std::size_t>(row[j]) * n_reps + r] += 1.0;
    }
}

}  // namespace orvan::weighting
