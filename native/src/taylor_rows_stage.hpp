// The rows-as-units stage for any scores (see taylor_rows.hpp): its sweeps
// over the rows, made for each score provider in taylor_rows_stage.cpp and
// taylor_rows_stage_scaled.cpp (two files, compiled side by side).
#pragma once

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "orvan/parallel.hpp"
#include "taylor_internal.hpp"
#include "taylor_rows.hpp"

namespace orvan::taylor::detail {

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
        with_k([&](auto kc) {
            parallel::fold_blocks(b2, parallel::threads_for(n), size2, second, [&](std::size_t b, double* t) {
                sweep<decltype(kc)::value>(b2.begin(b), b2.end(b), mean.data(), t);
            });
        });
    }
};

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
