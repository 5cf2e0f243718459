// The rows-as-units stage for any scores (see taylor_rows.hpp): its sweeps
// over the rows, made for each score provider in taylor_rows_stage.cpp and
// taylor_rows_stage_scaled.cpp (two files, compiled side by side).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "orvan/blocked.hpp"
#include "orvan/parallel.hpp"
#include "taylor_internal.hpp"
#include "taylor_rows.hpp"

// The blocked products pass four-lane vectors between inlined functions: no
// call crosses a boundary of the ABI.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#define ORVAN_STAGE_INLINE inline __attribute__((always_inline))

namespace orvan::taylor::detail {

// The fewest scores per row for which the second sweep takes the rows cell
// by cell in blocked products (RowRuns below).
constexpr std::size_t kBlockedScores = 8;

// The unit of row i of a design without PSUs (a stratum), checked.
inline std::size_t row_unit(const DesignSpec& d, std::size_t i) {
    if (!d.unit) return 0;
    const auto u = static_cast<std::uint64_t>(static_cast<std::int64_t>(d.unit[i]));
    if (u >= d.n_units) throw BadCode{};
    return static_cast<std::size_t>(u);
}

// The number of scores of every row of P where P itself fixes it (0: known
// at run time only): the sweeps are then made for that number alone.
template <class P>
struct FixedScores : std::integral_constant<std::size_t, 0> {};
template <>
struct FixedScores<MedianScores> : std::integral_constant<std::size_t, 2> {};
template <Kind KD>
struct FixedScores<EstimatorScores<KD>>
    : std::integral_constant<std::size_t,
                             KD == Kind::Mean || KD == Kind::Total || KD == Kind::Ratio ? 1 : 0> {};
template <class P>
struct FixedScores<ScaledScores<P>> : FixedScores<P> {};

// The rows-as-units stage for any scores: a first pass for the rows and the
// score totals of every (unit, block) cell, then a second for the sums of
// the deviations of the rows' scores from their cell's mean and of their
// products (K + K (K + 1) / 2 sums), whose offset is then taken off exactly.
template <class P>
struct RowsStage {
    const P& prov;
    std::size_t n, G, K;
    const DesignSpec& d;
    std::vector<double> first, second;  // (K + 1) and K + K (K + 1) / 2 per cell

    std::size_t tri() const { return K * (K + 1) / 2; }
    double rows(std::size_t id) const { return first[id * (K + 1)]; }
    const double* totals(std::size_t id) const { return first.data() + id * (K + 1) + 1; }
    // rows k0 .. k1 - 1 of the cell's M2, from its upper triangle
    void m2_rows(std::size_t id, std::size_t k0, std::size_t k1, double* out) const {
        const double* t = second.data() + id * (K + tri());
        const double* p = t + K;
        const double N = rows(id);
        for (std::size_t k = k0; k < k1; ++k)
            for (std::size_t l = 0; l < K; ++l) {
                const std::size_t a = std::min(k, l), b = std::max(k, l);
                out[(k - k0) * K + l] = p[a * K - a * (a - 1) / 2 + (b - a)] - t[a] * t[b] / N;
            }
    }

    // Rows [i0, i1) of the first sweep into a block's table; KC is K when it
    // is small enough to be fixed when compiled (0: read at run time).
    // Row i of the first sweep into a block's table (k scores in v).
    template <std::size_t KC>
    void first_row(std::size_t i, std::size_t k, const double* v, double* __restrict t) const {
        if constexpr (KC > 0) k = KC;
        double* __restrict c = t + (row_unit(d, i) * G + prov.block(i)) * (k + 1);
        c[0] += 1.0;
        for (std::size_t a = 0; a < k; ++a) c[1 + a] += v[a];
    }

    // Row i of the second sweep (k scores in v): their deviations from the
    // cell's mean and the products of these, formed in `dv`.
    template <std::size_t KC>
    void second_row(std::size_t i, std::size_t k, const double* v, const double* __restrict mean, double* dv,
                    double* __restrict t) const {
        if constexpr (KC > 0) k = KC;
        const std::size_t id = (d.unit ? static_cast<std::size_t>(d.unit[i]) : 0) * G + prov.block(i);
        const double* __restrict mu = mean + id * k;
        double* __restrict c = t + id * (k + k * (k + 1) / 2);
        for (std::size_t a = 0; a < k; ++a) {
            dv[a] = v[a] - mu[a];
            c[a] += dv[a];
        }
        double* __restrict p = c + k;
        for (std::size_t a = 0; a < k; ++a)
            for (std::size_t b = a; b < k; ++b) *p++ += dv[a] * dv[b];
    }

    // Rows [i0, i1) of a sweep (the second when the cells' means are
    // given); KC is K when it is small enough to be fixed when compiled (0:
    // read at run time). A dense matrix's rows are read in place.
    template <std::size_t KC>
    void sweep(std::size_t i0, std::size_t i1, const double* mean, double* t) const {
        std::vector<double> buf(K);
        for (std::size_t i = i0; i < i1; ++i) {
            const double* v;
            if constexpr (std::is_same_v<P, DenseScores>) {
                v = prov.s + i * K;
            } else {
                prov.values(i, buf.data());
                v = buf.data();
            }
            if (!mean) {
                first_row<KC>(i, K, v, t);
                continue;
            }
            if constexpr (KC > 0) {
                double dv[KC];
                second_row<KC>(i, K, v, mean, dv, t);
            } else {
                second_row<KC>(i, K, v, mean, buf.data(), t);
            }
        }
    }

    template <class F>
    void with_k(const F& f) const {
        if constexpr (FixedScores<P>::value > 0) {
            f(std::integral_constant<std::size_t, FixedScores<P>::value>{});
        } else {
            switch (K) {
                case 1:
                    return f(std::integral_constant<std::size_t, 1>{});
                case 2:
                    return f(std::integral_constant<std::size_t, 2>{});
                case 3:
                    return f(std::integral_constant<std::size_t, 3>{});
                case 4:
                    return f(std::integral_constant<std::size_t, 4>{});
                case 5:
                    return f(std::integral_constant<std::size_t, 5>{});
                case 6:
                    return f(std::integral_constant<std::size_t, 6>{});
                default:
                    return f(std::integral_constant<std::size_t, 0>{});
            }
        }
    }

    // The cell of row i (its codes checked by the first sweep).
    std::size_t cell_of(std::size_t i) const {
        return (d.unit ? static_cast<std::size_t>(d.unit[i]) : 0) * G + prov.block(i);
    }

    // The second sweep cell by cell, for many scores per row: see
    // RowRuns below.
    void second_by_cells(const double* mean);

    void sums() {
        const std::size_t size1 = d.n_units * G * (K + 1), size2 = d.n_units * G * (K + tri());
        const parallel::Blocks b1 = table_blocks(n, size1), b2 = table_blocks(n, size2);
        with_k([&](auto kc) {
            parallel::fold_blocks(b1, parallel::threads_for(n), size1, first, [&](std::size_t b, double* t) {
                sweep<decltype(kc)::value>(b1.begin(b), b1.end(b), nullptr, t);
            });
        });
        std::vector<double> mean(d.n_units * G * K, 0.0);
        for (std::size_t id = 0; id < d.n_units * G; ++id)
            if (rows(id) > 0.0)
                for (std::size_t k = 0; k < K; ++k) mean[id * K + k] = totals(id)[k] / rows(id);
        if constexpr (FixedScores<P>::value == 0) {
            if (K >= kBlockedScores && n <= std::numeric_limits<std::uint32_t>::max()) {
                second_by_cells(mean.data());
                return;
            }
        }
        with_k([&](auto kc) {
            parallel::fold_blocks(b2, parallel::threads_for(n), size2, second, [&](std::size_t b, double* t) {
                sweep<decltype(kc)::value>(b2.begin(b), b2.end(b), mean.data(), t);
            });
        });
    }
};

// The second sweep for many scores per row (K of kBlockedScores or more),
// where a row's K (K + 1) / 2 products, one at a time, cost more than all
// else: the rows are sorted by cell (row order kept within a cell) and each
// cell's rows are cut into runs of a fixed number of rows (fixed by n and
// K alone). A run's rows are taken in panels of up to kStagePanel: their
// deviations from the cell's mean are gathered (their sums added row by
// row, in row order), and the sums of their products come from one blocked
// product of the panel with itself (blocked.hpp), added to the run's table.
// The first run of a cell sums straight into the cell's place, every other
// run into a table of its own, added to the cell's after all runs, in the
// order of the rows: the same bits on any number of threads. The runs'
// tables take at most about 64 MiB.
constexpr std::size_t kStagePanel = 128;

template <class P>
struct RowRuns {
    const RowsStage<P>& st;
    const double* mean;
    std::vector<std::uint32_t> order;  // the rows, cell by cell
    struct Run {
        std::size_t cell, lo, hi,
            table;  // rows order[lo, hi); table 0: the cell's own, else extra[table - 1]
    };
    std::vector<Run> runs;
    std::size_t extra = 0;

    RowRuns(const RowsStage<P>& s, const double* m) : st(s), mean(m) {
        const std::size_t cells = st.d.n_units * st.G, width = st.K + st.tri();
        std::vector<std::size_t> next(cells + 1, 0);
        for (std::size_t c = 0; c < cells; ++c) next[c + 1] = next[c] + static_cast<std::size_t>(st.rows(c));
        const std::size_t budget = (std::size_t{64} << 20) / (width * sizeof(double));
        const std::size_t length =
            std::max(parallel::kBlockRows, st.n / std::max<std::size_t>(1, budget) + 1);
        for (std::size_t c = 0; c < cells; ++c)
            for (std::size_t lo = next[c]; lo < next[c + 1]; lo += length)
                runs.push_back({c, lo, std::min(next[c + 1], lo + length), lo == next[c] ? 0 : ++extra});
        order.resize(st.n);
        for (std::size_t i = 0; i < st.n; ++i) order[next[st.cell_of(i)]++] = static_cast<std::uint32_t>(i);
    }

    // The run's rows into its table t (K offset sums, then the upper
    // triangle of the products row by row); D and S hold a panel's
    // deviations and their products.
    ORVAN_STAGE_INLINE void sum_run(const Run& r, double* __restrict t, double* D, double* S) const {
        const std::size_t K = st.K;
        const double* __restrict mu = mean + r.cell * K;
        for (std::size_t p0 = r.lo; p0 < r.hi; p0 += kStagePanel) {
            const std::size_t m = std::min(kStagePanel, r.hi - p0);
            for (std::size_t j = 0; j < m; ++j) {
                double* __restrict dv = D + j * K;
                const std::size_t i = order[p0 + j];
                if constexpr (std::is_same_v<P, DenseScores>) {
                    std::copy(st.prov.s + i * K, st.prov.s + (i + 1) * K, dv);
                } else {
                    st.prov.values(i, dv);
                }
                for (std::size_t a = 0; a < K; ++a) {
                    dv[a] -= mu[a];
                    t[a] += dv[a];
                }
            }
            std::fill(S, S + K * K, 0.0);
            blocked::add_products<false>(K, K, m, D, K, D, K, S, K, true);
            double* __restrict q = t + K;
            for (std::size_t a = 0; a < K; ++a)
                for (std::size_t b = a; b < K; ++b) *q++ += S[a * K + b];
        }
    }
};

template <class P>
void sum_run_portable(const RowRuns<P>& rr, std::size_t r, double* t, double* D, double* S) {
    rr.sum_run(rr.runs[r], t, D, S);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same code for AVX2 registers (no fused products: the same bits).
template <class P>
__attribute__((target("avx2"))) void sum_run_avx2(const RowRuns<P>& rr, std::size_t r, double* t, double* D,
                                                  double* S) {
    rr.sum_run(rr.runs[r], t, D, S);
}
#endif

template <class P>
void RowsStage<P>::second_by_cells(const double* mean) {
    const RowRuns<P> rr(*this, mean);
    const std::size_t width = K + tri();
    second.assign(d.n_units * G * width, 0.0);
    std::vector<double> extra(rr.extra * width, 0.0);
    auto run = &sum_run_portable<P>;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (blocked::wide_registers()) run = &sum_run_avx2<P>;
#endif
    parallel::for_each_block(rr.runs.size(), parallel::threads_for(n), [&](std::size_t r) {
        const auto& x = rr.runs[r];
        std::vector<double> D(kStagePanel * K), S(K * K);
        double* t = x.table ? extra.data() + (x.table - 1) * width : second.data() + x.cell * width;
        run(rr, r, t, D.data(), S.data());
    });
    for (const auto& x : rr.runs) {
        if (!x.table) continue;
        double* __restrict o = second.data() + x.cell * width;
        const double* __restrict e = extra.data() + (x.table - 1) * width;
        for (std::size_t j = 0; j < width; ++j) o[j] += e[j];
    }
}

// The covariance of a design without PSUs through the rows-as-units stage
// (two sweeps, counted in `sweeps`), and the design's summary.
template <class P>
DesignSummary rows_stage_cov(const P& prov, std::size_t n, const DesignSpec& d,
                             const std::vector<double>& factor, std::vector<double>& cov,
                             std::size_t& sweeps) {
    RowsStage<P> st{prov, n, prov.G(), prov.K(), d, {}, {}};
    st.sums();
    sweeps += 2;
    std::vector<double> rows(d.n_units * st.G);
    for (std::size_t id = 0; id < rows.size(); ++id) rows[id] = st.rows(id);
    rows_cov(st, row_strata(d, rows, st.G, factor), factor, st.G, st.K, cov);
    return rows_summary(d, rows, st.G);
}

#define ORVAN_ROWS_STAGE(P)                                                                    \
    template DesignSummary rows_stage_cov<P>(const P&, std::size_t, const DesignSpec&,         \
                                             const std::vector<double>&, std::vector<double>&, \
                                             std::size_t&);

}  // namespace orvan::taylor::detail
