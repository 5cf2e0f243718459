// The rows-as-units stage for any scores: a design without PSUs (see
// taylor_rows.hpp).
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "orvan/parallel.hpp"
#include "taylor_internal.hpp"
#include "taylor_rows.hpp"
#include "taylor_rows_stage.hpp"

namespace orvan::taylor::detail {

// Fixed blocks of a pass that keeps one table of `table` doubles per block:
// about kBlockRows rows each, fewer when the tables would pass 64 MiB.
parallel::Blocks table_blocks(std::size_t n, std::size_t table) {
    const std::size_t budget = (std::size_t{64} << 20) / std::max<std::size_t>(1, table * sizeof(double));
    return parallel::Blocks(n, parallel::kBlockRows,
                            std::max<std::size_t>(1, std::min<std::size_t>(16, budget)));
}

// The rows of every unit of a design without PSUs, from the rows of its
// (unit, block) cells (`rows`, units x G): the design's summary.
DesignSummary rows_summary(const DesignSpec& d, const std::vector<double>& rows, std::size_t G,
                           const std::vector<double>* out) {
    const std::size_t no = n_outer(d);
    std::vector<double> m(no, 0.0);
    for (std::size_t u = 0; u < d.n_units; ++u) {
        for (std::size_t g = 0; g < G; ++g) m[static_cast<std::size_t>(d.unit_stratum[u])] += rows[u * G + g];
        if (out) m[static_cast<std::size_t>(d.unit_stratum[u])] += (*out)[u];
    }
    DesignSummary s;
    for (double c : m) {
        if (c > 0.0) {
            ++s.n_strata;
            s.df += static_cast<std::int64_t>(c) - 1;
        }
        s.n_psus += static_cast<std::int64_t>(c);
    }
    return s;
}

RowStrata row_strata(const DesignSpec& d, const std::vector<double>& rows, std::size_t G,
                     const std::vector<double>& factor, const std::vector<double>* out) {
    const std::size_t no = n_outer(d);
    RowStrata s;
    s.m.assign(no, 0.0);
    std::vector<std::int64_t> unit_of(d.n_units), ustart, uorder;
    for (std::size_t u = 0; u < d.n_units; ++u) {
        unit_of[u] = d.unit_stratum[u];
        for (std::size_t g = 0; g < G; ++g)
            s.m[static_cast<std::size_t>(d.unit_stratum[u])] += rows[u * G + g];
        if (out) s.m[static_cast<std::size_t>(d.unit_stratum[u])] += (*out)[u];
    }
    group_by_key(unit_of, no, ustart, uorder);
    s.start.assign(no + 1, 0);
    for (std::size_t h = 0; h < no; ++h) {
        s.start[h] = s.id.size();
        if (factor[h] == 0.0 || s.m[h] < 2.0) continue;
        for (auto j = ustart[h]; j < ustart[h + 1]; ++j) {
            const auto u = static_cast<std::size_t>(uorder[static_cast<std::size_t>(j)]);
            for (std::size_t g = 0; g < G; ++g)
                if (rows[u * G + g] > 0.0) s.id.push_back(u * G + g);
        }
    }
    s.start[no] = s.id.size();
    return s;
}

// Whether the rows-as-units stage's tables are of affordable size.
bool rows_stage_fits(std::size_t units, std::size_t G, std::size_t K, std::size_t n) {
    return dense_ok(units * G, K + 1 + K * (K + 1) / 2, n);
}

// The stage made for the score providers but the scaled ones
// (taylor_rows_stage_scaled.cpp).
ORVAN_ROWS_STAGE(DenseScores)
ORVAN_ROWS_STAGE(MedianScores)
ORVAN_ROWS_STAGE(EstimatorScores<Kind::Mean>)
ORVAN_ROWS_STAGE(EstimatorScores<Kind::Total>)
ORVAN_ROWS_STAGE(EstimatorScores<Kind::Ratio>)
ORVAN_ROWS_STAGE(EstimatorScores<Kind::Share>)
ORVAN_ROWS_STAGE(EstimatorScores<Kind::Count>)
ORVAN_ROWS_STAGE(EstimatorScores<Kind::RatioShare>)

}  // namespace orvan::taylor::detail
