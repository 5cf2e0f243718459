// The rows-as-units stage of the Taylor kernel: what the stage for any
// scores (taylor_rows_stage.cpp) and the rows road of the estimators
// (taylor_rows_estimates.cpp) share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "taylor_internal.hpp"

namespace orvan::taylor::detail {

// ------------------------------------------------------------ rows as units
//
// A design without PSUs makes every row a unit of its own (and so does a
// stratum of one PSU whose rows act as units, on the clustered road).
// Within a stratum h of m rows the between-unit sum of products is
//   A_h = sum_i (v_i - vbar_h)(v_i - vbar_h)'
// over the rows' score vectors v_i. A row scores in the block of its own
// domain only, so the rows are taken in cells, each within one block (a
// cell's rows share a stratum and a block): N rows, their score totals S and
// M2, the sum of the products of the rows' scores less the cell's own mean.
// The sum then splits exactly into, for cells j and j' of blocks g and g',
//   block (g, g), from j alone:   M2_j + S_j S_j' (m - N_j) / (N_j m)
//   block (g, g'), j' not j:      -S_j S_j'' / m
// and the stratum adds f_h m / (m - 1) A_h. Every piece is formed from
// deviations about a cell's mean, never as a difference of raw sums of
// squares, so a mean far from zero beside the spread loses no digits; the
// diagonal pieces are sums of terms of one sign. The cells' figures are
// read in one or two passes over fixed blocks of rows, one table per block
// added in block order (the same bits on any number of threads), at a cost
// per row of the row's own scores:
//  - any scores (dense rows, the median's, the GLM's): a first pass for N
//    and S per cell, a second for the sums of the products of the rows'
//    deviations from their cell's mean (rows_stage);
//  - means, totals and ratios, and shares and counts: one pass from
//    provisional centres, their offsets taken off exactly, repeated when a
//    centre proves poor (rows_scalar_road, rows_cat_road in
//    taylor_rows_estimates.cpp).

// The rows of every unit of a design without PSUs, from the rows of its
// (unit, block) cells (`rows`, units x G) and, with `out` (one per unit),
// its rows left out, outside every block: the design's summary.
DesignSummary rows_summary(const DesignSpec& d, const std::vector<double>& rows, std::size_t G,
                           const std::vector<double>* out = nullptr);

// The cells of the strata that enter the covariance (factor not 0, two or
// more rows), stratum by stratum: cell ids unit * G + block.
struct RowStrata {
    std::vector<double> m;               // rows per stratum
    std::vector<std::size_t> start, id;  // the cells of stratum h: id[start[h] .. start[h + 1])
};

RowStrata row_strata(const DesignSpec& d, const std::vector<double>& rows, std::size_t G,
                     const std::vector<double>& factor, const std::vector<double>* out = nullptr);

// The score totals of every stratum that enters the covariance as a dense
// row of C entries (0 for a block it does not meet), when each of its cells
// is of a block of its own and the rows take no more room than the
// covariance; else empty (the cross terms are then taken cell by cell).
template <class Cells>
std::vector<double> stratum_totals(const Cells& cells, const RowStrata& st, std::size_t G, std::size_t K) {
    const std::size_t C = G * K, no = st.m.size();
    if (!dense_ok(no, C, C * C)) return {};
    std::vector<double> sd(no * C, 0.0);
    std::vector<std::size_t> seen(G, no);
    for (std::size_t h = 0; h < no; ++h)
        for (std::size_t j = st.start[h]; j < st.start[h + 1]; ++j) {
            const std::size_t id = st.id[j], g = id % G;
            if (seen[g] == h) return {};  // two cells of one block
            seen[g] = h;
            std::copy(cells.totals(id), cells.totals(id) + K,
                      sd.begin() + static_cast<std::ptrdiff_t>(h * C + g * K));
        }
    return sd;
}

// Adds to `cov` (C x C, C = G K) the between-row covariance of every
// stratum from its cells (see above). `cells` gives, per cell id, rows(id),
// totals(id) (K score totals) and m2_rows(id, k0, k1, out): rows k0 .. k1 - 1
// of its K x K M2 (symmetric), (k1 - k0) x K. A stratum's cross terms
// between cells are one product per entry, -c (S_j S_j') with
// c = f m / (m - 1) / m, the same bits for (j, j') and (j', j); read from the
// strata's dense rows of totals they run along whole rows of `cov`. The rows
// of `cov` are shared out in stretches between threads when the work pays
// (a table, one block, as well as many domains): each entry still adds the
// strata in their order, the same bits on any number of threads, and a
// thread holds at most one K x K matrix of a cell's M2 at a time.
template <class Cells>
void rows_cov(const Cells& cells, const RowStrata& st, const std::vector<double>& factor, std::size_t G,
              std::size_t K, std::vector<double>& cov) {
    const std::size_t C = G * K, no = st.m.size();
    double work = 0.0;
    for (std::size_t h = 0; h < no; ++h)
        work += static_cast<double>(st.start[h + 1] - st.start[h]) * static_cast<double>(K * C);
    const std::vector<double> sd = G > 1 ? stratum_totals(cells, st, G, K) : std::vector<double>{};
    const std::size_t threads = work >= 4e6 ? parallel::max_threads() : 1;
    const std::size_t chunks = std::min(C, threads * 4);
    const std::size_t per = (C + chunks - 1) / chunks;
    parallel::for_each_block(chunks, threads, [&](std::size_t ch) {
        const std::size_t r0 = ch * per, r1 = std::min(C, r0 + per);
        std::vector<double> m2;
        for (std::size_t h = 0; h < no; ++h) {
            const double m = st.m[h], sc = factor[h] * m / (m - 1.0), nc = -(sc / m);
            for (std::size_t j = st.start[h]; j < st.start[h + 1]; ++j) {
                const std::size_t id = st.id[j], g = id % G;
                const std::size_t k0 = std::max(r0, g * K) - g * K, k1 = std::min(r1, (g + 1) * K);
                if (k1 <= g * K + k0) continue;
                const std::size_t kn = k1 - g * K;
                const double N = cells.rows(id), coef = (m - N) / (N * m);
                const double* s = cells.totals(id);
                m2.resize((kn - k0) * K);
                cells.m2_rows(id, k0, kn, m2.data());
                for (std::size_t k = k0; k < kn; ++k) {
                    double* __restrict out = cov.data() + (g * K + k) * C;
                    const double* __restrict mk = m2.data() + (k - k0) * K;
                    for (std::size_t l = 0; l < K; ++l) out[g * K + l] += sc * (mk[l] + s[k] * s[l] * coef);
                    const double sa = s[k];
                    if (!sd.empty()) {
                        const double* __restrict row = sd.data() + h * C;
                        for (std::size_t b = 0; b < g * K; ++b) out[b] += nc * (sa * row[b]);
                        for (std::size_t b = (g + 1) * K; b < C; ++b) out[b] += nc * (sa * row[b]);
                        continue;
                    }
                    for (std::size_t j2 = st.start[h]; j2 < st.start[h + 1]; ++j2) {
                        if (j2 == j) continue;
                        const std::size_t id2 = st.id[j2];
                        const double* s2 = cells.totals(id2);
                        double* o2 = out + (id2 % G) * K;
                        for (std::size_t l = 0; l < K; ++l) o2[l] += nc * (sa * s2[l]);
                    }
                }
            }
        }
    });
}

}  // namespace orvan::taylor::detail
