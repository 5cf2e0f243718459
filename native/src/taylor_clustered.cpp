// The covariance of score totals on a design with PSUs: one stage at a time
// (the between-unit covariance within each stratum, a stratum of one PSU
// letting its rows act as units), the second stage, the nesting of the units
// met; and the entries that take any scores.
#include "orvan/taylor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "orvan/hash_map.hpp"
#include "orvan/index.hpp"
#include "orvan/labels.hpp"
#include "orvan/parallel.hpp"
#include "orvan/scale.hpp"
#include "taylor_internal.hpp"

namespace orvan::taylor {

namespace detail {

namespace {

// Map from 64-bit keys to ids.
using IdMap = FlatMap<std::uint64_t, std::int64_t>;

// Compact ids for pairs (a, g), a < A, g < G, numbered in order of first use.
class PairIndex {
   public:
    PairIndex(std::size_t A, std::size_t G, std::size_t n_hint) : G_(G), dense_(dense_ok(A, G, n_hint)) {
        if (dense_) table_.assign(A * G, -1);
        else map_ = IdMap(std::min(n_hint, std::size_t{1} << 20));
    }
    // Returns the id; `added` is true when the pair is new.
    std::int64_t get_or_add(std::size_t a, std::size_t g, bool& added) {
        const auto next = static_cast<std::int64_t>(a_of.size());
        std::int64_t id;
        if (dense_) {
            std::int64_t& slot = table_[a * G_ + g];
            added = slot < 0;
            if (added) slot = next;
            id = slot;
        } else {
            id = map_.get_or_add(static_cast<std::uint64_t>(a) * G_ + g, next, added);
        }
        if (added) {
            a_of.push_back(static_cast<std::int64_t>(a));
            g_of.push_back(static_cast<std::int64_t>(g));
        }
        return id;
    }
    std::int64_t find(std::size_t a, std::size_t g) const {
        if (dense_) return table_[a * G_ + g];
        const std::int64_t* id = map_.find(static_cast<std::uint64_t>(a) * G_ + g);
        return id ? *id : -1;
    }
    std::size_t size() const { return a_of.size(); }

    std::vector<std::int64_t> a_of, g_of;

   private:
    std::size_t G_;
    bool dense_;
    std::vector<std::int64_t> table_;
    IdMap map_;
};

}  // namespace

// Stable grouping of ids 0..m-1 by key (counting sort): start has size n_keys + 1.
void group_by_key(const std::vector<std::int64_t>& key, std::size_t n_keys, std::vector<std::int64_t>& start,
                  std::vector<std::int64_t>& order) {
    start.assign(n_keys + 1, 0);
    for (auto k : key) ++start[static_cast<std::size_t>(k) + 1];
    for (std::size_t i = 0; i < n_keys; ++i) start[i + 1] += start[i];
    order.assign(key.size(), 0);
    std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < key.size(); ++i) order[fill[key[i]]++] = static_cast<std::int64_t>(i);
}

namespace {

// ------------------------------------------------------------ one stage

// Where a row sits in one stage of the design: its design unit (`ids`), the
// group ("stratum") of each design unit, and the number of each design unit
// among the units met (see Nesting; null when the stage reads groups only).
struct UnitRows {
    const code_t* ids = nullptr;
    const code_t* strata = nullptr;
    const std::int64_t* number = nullptr;
    std::size_t group(std::size_t i) const {
        return static_cast<std::size_t>(strata[static_cast<std::size_t>(ids[i])]);
    }
    std::size_t unit(std::size_t i) const {
        return static_cast<std::size_t>(number[static_cast<std::size_t>(ids[i])]);
    }
};

// What one stage does with the rows of each group: 0 skip (factor 0), 1
// between units, 2 between rows (no units, or a single unit when
// `singleton_rows` is set).
std::vector<unsigned char> stage_modes(std::size_t no, const Nesting* units,
                                       const std::vector<double>& factor, bool singleton_rows) {
    std::vector<unsigned char> mode(no, 2);
    for (std::size_t h = 0; h < no; ++h) {
        if (factor[h] == 0.0) {
            mode[h] = 0;
        } else if (units) {
            const auto m = units->unit_start[h + 1] - units->unit_start[h];
            mode[h] = m >= 2 ? 1 : (m == 1 && singleton_rows ? 2 : 0);
        }
    }
    return mode;
}

// The totals one stage gathers from the rows: per (unit, block) in a dense
// M x G x K table when affordable, else in compact cells found through an
// index; per (group, block) for the groups whose rows act as units.
struct StageTables {
    StageTables(std::size_t M, std::size_t no, std::size_t G, std::size_t K, std::size_t n, bool dense_cells,
                bool any_rows)
        : dense(dense_cells), cells(M > 0 && !dense_cells ? M : 0, G, n), rcells(any_rows ? no : 0, G, n) {
        if (dense) {
            dtot.assign(M * G * K, 0.0);
            touched.assign(M * G, 0);
        }
    }
    bool dense;
    std::vector<double> dtot;
    std::vector<unsigned char> touched;
    PairIndex cells;
    std::vector<double> tot;
    PairIndex rcells;
    std::vector<double> rsum;
    std::vector<std::int64_t> rcnt;
};

// Adds K values to a cell's totals.
inline void add_values(double* __restrict t, const double* __restrict v, std::size_t K) {
    if (K == 1) t[0] += v[0];
    else
        for (std::size_t c = 0; c < K; ++c) t[c] += v[c];
}

// The hot road: every row goes to a dense (unit, block) cell. Local copies
// and restrict-qualified pointers keep the loop free of reloads; a table
// beyond the core's cache has the cells of a block of rows found first and
// fetched ahead of their updates.
template <class P>
void add_rows_dense(const P& prov, std::size_t n, const UnitRows& rows,
                    const std::vector<unsigned char>& mode, std::size_t M, StageTables& tb, bool track) {
    const std::size_t K = prov.K(), G = prov.G();
    const P pv = prov;
    const UnitRows rw = rows;
    const unsigned char* __restrict mds = mode.data();
    double* __restrict dt = tb.dtot.data();
    unsigned char* __restrict tch = tb.touched.data();
    std::vector<double> v(K);
    double buf[8];
    double* __restrict vb = K <= 8 ? buf : v.data();
    if (M * G * K * sizeof(double) <= (std::size_t{1} << 20)) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!mds[rw.group(i)]) continue;
            const std::size_t cidx = rw.unit(i) * G + pv.block(i);
            pv.values(i, vb);
            if (track) tch[cidx] = 1;
            add_values(dt + cidx * K, vb, K);
        }
        return;
    }
    constexpr std::size_t B = 256, D = 24;
    std::int64_t cell[B];
    for (std::size_t i0 = 0; i0 < n; i0 += B) {
        const std::size_t nb = std::min(B, n - i0);
        for (std::size_t j = 0; j < nb; ++j) {
            const std::size_t i = i0 + j;
            cell[j] = mds[rw.group(i)] ? static_cast<std::int64_t>(rw.unit(i) * G + pv.block(i)) : -1;
        }
        for (std::size_t j = 0; j < nb && j < D; ++j)
            if (cell[j] >= 0) __builtin_prefetch(dt + static_cast<std::size_t>(cell[j]) * K, 1);
        for (std::size_t j = 0; j < nb; ++j) {
            if (j + D < nb && cell[j + D] >= 0)
                __builtin_prefetch(dt + static_cast<std::size_t>(cell[j + D]) * K, 1);
            if (cell[j] < 0) continue;
            const auto cidx = static_cast<std::size_t>(cell[j]);
            pv.values(i0 + j, vb);
            if (track) tch[cidx] = 1;
            add_values(dt + cidx * K, vb, K);
        }
    }
}

// Every other road: rows of groups with units to their (unit, block) cell,
// rows of groups whose rows act as units to their (group, block) cell.
template <class P>
void add_rows_general(const P& prov, std::size_t n, const UnitRows& rows,
                      const std::vector<unsigned char>& mode, StageTables& tb) {
    const std::size_t K = prov.K(), G = prov.G();
    std::vector<double> v(K);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t h = rows.group(i);
        const unsigned char md = mode[h];
        if (!md) continue;
        const std::size_t g = prov.block(i);
        prov.values(i, v.data());
        bool added = false;
        if (md == 2) {
            const auto id = static_cast<std::size_t>(tb.rcells.get_or_add(h, g, added));
            if (added) {
                tb.rsum.resize(tb.rsum.size() + K, 0.0);
                tb.rcnt.push_back(0);
            }
            add_values(tb.rsum.data() + id * K, v.data(), K);
            ++tb.rcnt[id];
            continue;
        }
        const std::size_t u = rows.unit(i);
        double* t;
        if (tb.dense) {
            const std::size_t cidx = u * G + g;
            tb.touched[cidx] = 1;
            t = tb.dtot.data() + cidx * K;
        } else {
            const auto id = static_cast<std::size_t>(tb.cells.get_or_add(u, g, added));
            if (added) tb.tot.resize(tb.tot.size() + K, 0.0);
            t = tb.tot.data() + id * K;
        }
        add_values(t, v.data(), K);
    }
}

// Centred, scaled unit totals of the dense table as rows of z: per group
// with units, each unit's totals less the group's mean, times
// sqrt(factor[h] * m / (m - 1)).
void dense_score_rows(const std::vector<double>& dtot, const Nesting& units,
                      const std::vector<unsigned char>& mode, const std::vector<double>& factor,
                      std::size_t C, ScoreRows& z) {
    const std::size_t no = mode.size();
    std::size_t rows = 0;
    for (std::size_t h = 0; h < no; ++h)
        if (mode[h] == 1) rows += static_cast<std::size_t>(units.unit_start[h + 1] - units.unit_start[h]);
    const std::size_t r0 = z.n_rows;
    z.values.resize((r0 + rows) * C);
    double* out = z.values.data() + r0 * C;
    std::vector<double> cbar(C);
    for (std::size_t h = 0; h < no; ++h) {
        if (mode[h] != 1) continue;
        const auto u0 = static_cast<std::size_t>(units.unit_start[h]);
        const auto u1 = static_cast<std::size_t>(units.unit_start[h + 1]);
        const double m = static_cast<double>(u1 - u0);
        std::fill(cbar.begin(), cbar.end(), 0.0);
        for (std::size_t u = u0; u < u1; ++u) add_values(cbar.data(), dtot.data() + u * C, C);
        for (auto& c : cbar) c /= m;
        const double s = std::sqrt(factor[h] * m / (m - 1.0));
        for (std::size_t u = u0; u < u1; ++u) {
            const double* t = dtot.data() + u * C;
            for (std::size_t c = 0; c < C; ++c) out[c] = (t[c] - cbar[c]) * s;
            out += C;
        }
    }
    z.n_rows = r0 + rows;
}

// The cells of the unit totals that rows reached: (unit, block) of each and
// K totals each, in `tot`.
struct UnitCells {
    std::vector<std::int64_t> a, g;
    std::vector<double> tot;
};

UnitCells collect_cells(StageTables& tb, std::size_t M, std::size_t G, std::size_t K) {
    UnitCells out;
    if (!tb.dense) {
        out.a.swap(tb.cells.a_of);
        out.g.swap(tb.cells.g_of);
        out.tot.swap(tb.tot);
        return out;
    }
    for (std::size_t cidx = 0; cidx < M * G; ++cidx) {
        if (!tb.touched[cidx]) continue;
        out.a.push_back(static_cast<std::int64_t>(cidx / G));
        out.g.push_back(static_cast<std::int64_t>(cidx % G));
        out.tot.insert(out.tot.end(), tb.dtot.begin() + static_cast<std::ptrdiff_t>(cidx * K),
                       tb.dtot.begin() + static_cast<std::ptrdiff_t>((cidx + 1) * K));
    }
    std::vector<double>().swap(tb.dtot);
    return out;
}

// Cross-products of the deviations of one group's unit totals from the
// group's means, over the a blocks met in the group (local block lg of
// cell cid at loc[g]): X (L x L, L = a K), the sums E of the deviations, Ex
// per block met jointly, and the units meeting each block (N) and each pair
// of blocks (Nx).
struct GroupProducts {
    std::vector<double> cbar, X, E, Ex, N, Nx;
};

void group_products(const UnitCells& cells, const std::vector<std::int64_t>& cstart,
                    const std::vector<std::int64_t>& corder, const std::vector<std::int64_t>& loc,
                    std::size_t u0, std::size_t u1, std::size_t a, std::size_t K, GroupProducts& gp) {
    const std::size_t L = a * K;
    gp.X.assign(L * L, 0.0);
    gp.E.assign(L, 0.0);
    gp.Ex.assign(L * a, 0.0);
    gp.N.assign(a, 0.0);
    gp.Nx.assign(a * a, 0.0);
    std::vector<std::size_t> ul;
    std::vector<double> dev;
    for (std::size_t u = u0; u < u1; ++u) {
        const auto s0 = static_cast<std::size_t>(cstart[u]);
        const std::size_t nu = static_cast<std::size_t>(cstart[u + 1]) - s0;
        ul.resize(nu);
        dev.resize(nu * K);
        for (std::size_t j = 0; j < nu; ++j) {
            const auto cid = static_cast<std::size_t>(corder[s0 + j]);
            const auto lg = static_cast<std::size_t>(loc[static_cast<std::size_t>(cells.g[cid])]);
            ul[j] = lg;
            for (std::size_t c = 0; c < K; ++c) {
                const double d = cells.tot[cid * K + c] - gp.cbar[lg * K + c];
                dev[j * K + c] = d;
                gp.E[lg * K + c] += d;
            }
            gp.N[lg] += 1.0;
        }
        for (std::size_t j = 0; j < nu; ++j) {
            for (std::size_t j2 = 0; j2 < nu; ++j2) {
                for (std::size_t k = 0; k < K; ++k) {
                    const double dk = dev[j * K + k];
                    double* row = gp.X.data() + (ul[j] * K + k) * L + ul[j2] * K;
                    for (std::size_t l = 0; l < K; ++l) row[l] += dk * dev[j2 * K + l];
                }
                if (j == j2) continue;
                gp.Nx[ul[j] * a + ul[j2]] += 1.0;
                for (std::size_t k = 0; k < K; ++k) gp.Ex[(ul[j] * K + k) * a + ul[j2]] += dev[j * K + k];
            }
        }
    }
}

// Adds one group's between-unit covariance (m units, blocks `act`) to cov:
// the products of the deviations, completed for the units that hold no
// cell of a block (their deviation is minus the mean), scaled.
void add_group_cov(const GroupProducts& gp, const std::vector<std::size_t>& act, double m, double scale,
                   std::size_t K, std::size_t C, std::vector<double>& cov) {
    const std::size_t a = act.size(), L = a * K;
    for (std::size_t p = 0; p < a; ++p) {
        for (std::size_t k = 0; k < K; ++k) {
            const std::size_t r = p * K + k;
            const double ca = gp.cbar[r];
            const double et_r = gp.E[r] - (m - gp.N[p]) * ca;
            double* out = cov.data() + (act[p] * K + k) * C;
            for (std::size_t q = 0; q < a; ++q) {
                for (std::size_t l = 0; l < K; ++l) {
                    const std::size_t s = q * K + l;
                    const double cb = gp.cbar[s];
                    double A = gp.X[r * L + s];
                    if (p == q) A += (m - gp.N[p]) * ca * cb;
                    else
                        A += -cb * (gp.E[r] - gp.Ex[r * a + q]) - ca * (gp.E[s] - gp.Ex[s * a + p]) +
                             (m - gp.N[p] - gp.N[q] + gp.Nx[p * a + q]) * ca * cb;
                    const double et_s = gp.E[s] - (m - gp.N[q]) * cb;
                    out[act[q] * K + l] += scale * (A - et_r * et_s / m);
                }
            }
        }
    }
}

// Between units (unit totals), one group at a time: per group the blocks
// met, their mean totals, and the products of the deviations.
void between_units(const UnitCells& cells, const Nesting& units, const std::vector<unsigned char>& mode,
                   const std::vector<double>& factor, std::size_t M, std::size_t G, std::size_t K,
                   std::vector<double>& cov) {
    if (cells.a.empty()) return;
    const std::size_t C = G * K;
    std::vector<std::int64_t> cstart, corder;
    group_by_key(cells.a, M, cstart, corder);
    std::vector<std::int64_t> loc(G, -1);
    std::vector<std::size_t> act;
    GroupProducts gp;
    for (std::size_t h = 0; h < mode.size(); ++h) {
        if (mode[h] != 1) continue;
        const auto u0 = static_cast<std::size_t>(units.unit_start[h]);
        const auto u1 = static_cast<std::size_t>(units.unit_start[h + 1]);
        const double m = static_cast<double>(u1 - u0);
        const auto c0 = static_cast<std::size_t>(cstart[u0]);
        const auto c1 = static_cast<std::size_t>(cstart[u1]);
        act.clear();
        for (std::size_t j = c0; j < c1; ++j) {
            const auto g = static_cast<std::size_t>(cells.g[static_cast<std::size_t>(corder[j])]);
            if (loc[g] >= 0) continue;
            loc[g] = static_cast<std::int64_t>(act.size());
            act.push_back(g);
        }
        gp.cbar.assign(act.size() * K, 0.0);
        for (std::size_t j = c0; j < c1; ++j) {
            const auto cid = static_cast<std::size_t>(corder[j]);
            const auto lg = static_cast<std::size_t>(loc[static_cast<std::size_t>(cells.g[cid])]);
            add_values(gp.cbar.data() + lg * K, cells.tot.data() + cid * K, K);
        }
        for (auto& c : gp.cbar) c /= m;
        group_products(cells, cstart, corder, loc, u0, u1, act.size(), K, gp);
        add_group_cov(gp, act, m, factor[h] * m / (m - 1.0), K, C, cov);
        for (auto g : act) loc[g] = -1;
    }
}

// Between rows (no units, or a group with a single unit): the rows of each
// group act as its units. Centred on the (group, block) means of a first
// pass, the remaining offset removed exactly.
template <class P>
void between_rows(const P& prov, std::size_t n, const UnitRows& rows, const std::vector<unsigned char>& mode,
                  const std::vector<double>& factor, StageTables& tb, std::vector<double>& cov) {
    const std::size_t nc = tb.rcells.size();
    if (!nc) return;
    const std::size_t K = prov.K(), C = prov.G() * K, no = mode.size();
    std::vector<double> nh(no, 0.0);
    for (std::size_t id = 0; id < nc; ++id) nh[tb.rcells.a_of[id]] += static_cast<double>(tb.rcnt[id]);
    std::vector<double> cbar(nc * K);
    for (std::size_t id = 0; id < nc; ++id)
        for (std::size_t c = 0; c < K; ++c) cbar[id * K + c] = tb.rsum[id * K + c] / nh[tb.rcells.a_of[id]];
    std::vector<double> E(nc * K, 0.0), X(nc * K * K, 0.0), v(K);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t h = rows.group(i);
        if (mode[h] != 2 || nh[h] < 2.0) continue;
        prov.values(i, v.data());
        const auto id = static_cast<std::size_t>(tb.rcells.find(h, prov.block(i)));
        double* e = E.data() + id * K;
        double* x = X.data() + id * K * K;
        for (std::size_t k = 0; k < K; ++k) v[k] -= cbar[id * K + k];
        for (std::size_t k = 0; k < K; ++k) {
            e[k] += v[k];
            for (std::size_t l = 0; l < K; ++l) x[k * K + l] += v[k] * v[l];
        }
    }
    std::vector<std::int64_t> hstart, horder;
    group_by_key(tb.rcells.a_of, no, hstart, horder);
    for (std::size_t h = 0; h < no; ++h) {
        if (mode[h] != 2 || nh[h] < 2.0) continue;
        const double m = nh[h];
        const double scale = factor[h] * m / (m - 1.0);
        const auto j0 = static_cast<std::size_t>(hstart[h]);
        const auto j1 = static_cast<std::size_t>(hstart[h + 1]);
        for (std::size_t j = j0; j < j1; ++j) {
            const auto id = static_cast<std::size_t>(horder[j]);
            const auto gj = static_cast<std::size_t>(tb.rcells.g_of[id]);
            const double Nj = static_cast<double>(tb.rcnt[id]);
            for (std::size_t k = 0; k < K; ++k) {
                const double ca = cbar[id * K + k];
                const double ea = E[id * K + k];
                const double et_r = ea - (m - Nj) * ca;
                double* out = cov.data() + (gj * K + k) * C;
                for (std::size_t j2 = j0; j2 < j1; ++j2) {
                    const auto id2 = static_cast<std::size_t>(horder[j2]);
                    const auto gj2 = static_cast<std::size_t>(tb.rcells.g_of[id2]);
                    const double Nj2 = static_cast<double>(tb.rcnt[id2]);
                    for (std::size_t l = 0; l < K; ++l) {
                        const double cb = cbar[id2 * K + l];
                        const double eb = E[id2 * K + l];
                        const double A = id == id2 ? X[id * K * K + k * K + l] + (m - Nj) * ca * cb
                                                   : -cb * ea - ca * eb + (m - Nj - Nj2) * ca * cb;
                        const double et_s = eb - (m - Nj2) * cb;
                        out[gj2 * K + l] += scale * (A - et_r * et_s / m);
                    }
                }
            }
        }
    }
}

// Whether a score provider gives shares, counts or shares over x, whose
// between-unit products are formed from the units' sparse totals (see
// share_units_cov); its shifts and its columns' scale.
template <class P>
struct ShareRoad {
    static constexpr bool on = false;
};

template <Kind KD>
struct ShareRoad<EstimatorScores<KD>> {
    static constexpr bool on = EstimatorScores<KD>::kShares;
    static const EstimatorScores<KD>& scores(const EstimatorScores<KD>& p) { return p; }
    static const double* scale(const EstimatorScores<KD>&) { return nullptr; }
};

template <Kind KD>
struct ShareRoad<ScaledScores<EstimatorScores<KD>>> {
    static constexpr bool on = EstimatorScores<KD>::kShares;
    static const EstimatorScores<KD>& scores(const ScaledScores<EstimatorScores<KD>>& p) { return p.p; }
    static const double* scale(const ScaledScores<EstimatorScores<KD>>& p) { return p.scale; }
};

// The rows of the groups of mode 1, unit by unit (a counting sort on the
// units), as shares read them.
template <class S>
ShareRows share_rows(const S& scores, std::size_t n, const UnitRows& rows,
                     const std::vector<unsigned char>& mode, std::size_t M) {
    ShareRows sr;
    sr.start.assign(M + 1, 0);
    std::size_t col;
    double w, b;
    for (std::size_t i = 0; i < n; ++i)
        if (mode[rows.group(i)] == 1 && scores.share_row(i, col, w, b)) ++sr.start[rows.unit(i) + 1];
    for (std::size_t u = 0; u < M; ++u) sr.start[u + 1] += sr.start[u];
    const auto total = static_cast<std::size_t>(sr.start[M]);
    sr.column.resize(total);
    sr.weight.resize(total);
    sr.base.resize(total);
    std::vector<std::int64_t> fill(sr.start.begin(), sr.start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        if (mode[rows.group(i)] != 1 || !scores.share_row(i, col, w, b)) continue;
        const auto at = static_cast<std::size_t>(fill[rows.unit(i)]++);
        sr.column[at] = static_cast<std::int64_t>(col);
        sr.weight[at] = w;
        sr.base[at] = b;
    }
    return sr;
}

// Shares, counts and shares over x: the groups with units from the units'
// sparse totals, the groups whose rows act as units as for any scores.
// Returns the sweeps made over the rows.
template <class P>
std::size_t share_stage(const P& prov, std::size_t n, const UnitRows& rows, const Nesting& units,
                        const std::vector<unsigned char>& mode, const std::vector<double>& factor,
                        std::vector<double>& cov) {
    const std::size_t K = prov.K(), G = prov.G();
    const bool any_rows = std::find(mode.begin(), mode.end(), 2) != mode.end();
    StageTables tb(0, mode.size(), G, K, n, false, any_rows);
    if (any_rows) {
        std::vector<unsigned char> rows_only(mode);
        for (auto& md : rows_only) md = md == 2 ? 2 : 0;
        add_rows_general(prov, n, rows, rows_only, tb);
    }
    const auto& scores = ShareRoad<P>::scores(prov);
    share_units_cov(share_rows(scores, n, rows, mode, units.unit_outer.size()), units, mode, factor, G, K,
                    scores.share_shift(), ShareRoad<P>::scale(prov), cov);
    between_rows(prov, n, rows, mode, factor, tb, cov);
    return tb.rcells.size() > 0 ? 2 : 1;
}

// Adds to `cov` (C x C, C = G*K) the covariance of one stage: the
// between-unit covariance of the score totals within each group
// ("stratum"), scaled by factor[h] * m/(m-1). Units are given by `units`
// (nested in the groups); with no units, or for a group with a single unit
// when `singleton_rows` is set, the rows act as units. A group with one unit
// and `singleton_rows` unset adds nothing.
//
// Precision: the unit totals are centred on their group mean before any
// product (two passes); row-level groups are centred on their mean from a
// first pass and the remaining offset is removed exactly.
//
// With `z` given and the unit totals held in a dense table, the between-unit
// part is not formed here: each unit of a group with two or more units adds
// one row to `z`, its totals less the group's mean, scaled by
// sqrt(factor[h] * m/(m-1)), so that the part equals z' z (one matrix product
// for the caller instead of a loop costing units x cells^2).
//
// Returns the sweeps made over the rows (1, or 2 when rows act as units).
template <class P>
std::size_t stratified_pass(const P& prov, std::size_t n, const UnitRows& rows, std::size_t no,
                            const Nesting* units, const std::vector<double>& factor, bool singleton_rows,
                            std::vector<double>& cov, ScoreRows* z = nullptr) {
    const std::size_t K = prov.K(), G = prov.G();
    const std::vector<unsigned char> mode = stage_modes(no, units, factor, singleton_rows);
    const std::size_t M = units ? units->unit_outer.size() : 0;
    const bool any_rows = std::find(mode.begin(), mode.end(), 2) != mode.end();
    // With score rows wanted the table becomes z (units x C) anyway: it is
    // allowed up to about twice the C x C covariance the caller holds already,
    // which keeps the between-unit part at units x C work instead of units x C^2.
    const bool dense_cells =
        units && (dense_ok(M, G * K, n) || (z && all_nonneg(factor) && M <= 2 * G * K + 1024));
    if constexpr (ShareRoad<P>::on)
        if (units && !(dense_cells && z)) return share_stage(prov, n, rows, *units, mode, factor, cov);
    StageTables tb(units ? M : 0, no, G, K, n, dense_cells, any_rows);
    if (dense_cells && !any_rows) add_rows_dense(prov, n, rows, mode, M, tb, !z);
    else add_rows_general(prov, n, rows, mode, tb);
    if (dense_cells && z) {
        dense_score_rows(tb.dtot, *units, mode, factor, G * K, *z);
        std::vector<double>().swap(tb.dtot);
    } else if (units) {
        between_units(collect_cells(tb, M, G, K), *units, mode, factor, M, G, K, cov);
    }
    const std::size_t sweeps = tb.rcells.size() > 0 ? 2 : 1;
    between_rows(prov, n, rows, mode, factor, tb, cov);
    return sweeps;
}

}  // namespace

// The design without PSUs: rows per stratum (the unit ids are the strata),
// each row a PSU. Throws BadCode on an id out of range.
DesignSummary summary_from_rows(const DesignSpec& d, std::size_t n) {
    DesignSummary s;
    const std::size_t no = n_outer(d);
    std::vector<std::int64_t> cnt(no, 0);
    const auto lim = static_cast<std::uint64_t>(d.n_units);
    if (!d.unit) {
        if (lim == 0) throw BadCode{};
        cnt[static_cast<std::size_t>(d.unit_stratum[0])] = static_cast<std::int64_t>(n);
    }
    for (std::size_t i = 0; d.unit && i < n; ++i) {
        const auto u = static_cast<std::uint64_t>(static_cast<std::int64_t>(d.unit[i]));
        if (u >= lim) throw BadCode{};
        ++cnt[static_cast<std::size_t>(d.unit_stratum[u])];
    }
    for (auto c : cnt) {
        if (c > 0) {
            ++s.n_strata;
            s.df += c - 1;
        }
    }
    s.n_psus = static_cast<std::int64_t>(n);
    return s;
}

DesignSummary summary_from_nesting(const Nesting& nst) {
    DesignSummary s;
    for (std::size_t h = 0; h + 1 < nst.unit_start.size(); ++h) {
        const auto m = nst.unit_start[h + 1] - nst.unit_start[h];
        if (m > 0) {
            ++s.n_strata;
            s.df += m - 1;
        }
    }
    s.n_psus = static_cast<std::int64_t>(nst.unit_outer.size());
    return s;
}

// The units met (flagged in `seen`, one per design unit), numbered group by
// group: unit k is design unit unit_inner[k].
Nesting nest_units(const std::vector<unsigned char>& seen, const code_t* unit_group, std::size_t no) {
    Nesting out;
    out.unit_start.assign(no + 1, 0);
    for (std::size_t u = 0; u < seen.size(); ++u)
        if (seen[u]) ++out.unit_start[static_cast<std::size_t>(unit_group[u]) + 1];
    for (std::size_t h = 0; h < no; ++h) out.unit_start[h + 1] += out.unit_start[h];
    const auto m = static_cast<std::size_t>(out.unit_start[no]);
    out.unit_outer.resize(m);
    out.unit_inner.resize(m);
    std::vector<std::int64_t> fill(out.unit_start.begin(), out.unit_start.end() - 1);
    for (std::size_t u = 0; u < seen.size(); ++u) {
        if (!seen[u]) continue;
        const auto h = static_cast<std::size_t>(unit_group[u]);
        const auto at = static_cast<std::size_t>(fill[h]++);
        out.unit_outer[at] = static_cast<std::int64_t>(h);
        out.unit_inner[at] = static_cast<std::int64_t>(u);
    }
    return out;
}

namespace {

// The units met by the rows and the number of each design unit among them
// (-1 for a unit no row holds). Throws BadCode on an id out of range.
struct IndexNesting {
    Nesting nst;
    std::vector<std::int64_t> number;
};

IndexNesting nest_index(const code_t* ids, std::size_t n_ids, const code_t* id_group, std::size_t no,
                        std::size_t n, const Nesting* prepared) {
    IndexNesting out;
    if (prepared) {
        out.nst = *prepared;
    } else {
        std::vector<unsigned char> seen(n_ids, 0);
        const auto lim = static_cast<std::uint64_t>(n_ids);
        for (std::size_t i = 0; i < n; ++i) {
            const auto u = static_cast<std::uint64_t>(static_cast<std::int64_t>(ids[i]));
            if (u >= lim) throw BadCode{};
            seen[u] = 1;
        }
        out.nst = nest_units(seen, id_group, no);
    }
    out.number.assign(n_ids, -1);
    for (std::size_t k = 0; k < out.nst.unit_inner.size(); ++k)
        out.number[static_cast<std::size_t>(out.nst.unit_inner[k])] = static_cast<std::int64_t>(k);
    return out;
}

// The second stage: SSUs within the units met (`ix`), each stratum's unit
// scaled by (1 - f_h) * fpc2 of the unit. Returns the sweeps over the rows.
template <class P>
std::size_t second_stage(const P& prov, std::size_t n, const DesignSpec& d, const IndexNesting& ix,
                         const std::vector<double>& f1, std::vector<double>& cov, ScoreRows* z) {
    const std::size_t M = ix.nst.unit_outer.size();
    std::vector<double> f2(M);
    bool any = false;
    for (std::size_t u = 0; u < M; ++u) {
        const auto id = static_cast<std::size_t>(ix.nst.unit_inner[u]);
        f2[u] = (1.0 - f1[static_cast<std::size_t>(ix.nst.unit_outer[u])]) * (d.fpc2 ? d.fpc2[id] : 1.0);
        any = any || f2[u] != 0.0;
    }
    if (!any) return 0;
    // The second stage's units: the (unit, SSU) pairs, numbered unit by unit.
    std::vector<code_t> unit_no(n), ids(n), pair_unit, pair_ssu;
    for (std::size_t i = 0; i < n; ++i)
        unit_no[i] = static_cast<code_t>(ix.number[static_cast<std::size_t>(d.unit[i])]);
    const auto k = static_cast<std::size_t>(labels::combine(unit_no.data(), static_cast<code_t>(M), d.ssu,
                                                            static_cast<code_t>(d.n_ssu), n, ids.data(),
                                                            pair_unit, pair_ssu));
    const IndexNesting ix2 = nest_index(ids.data(), k, pair_unit.data(), M, n, nullptr);
    return stratified_pass(prov, n, UnitRows{ids.data(), pair_unit.data(), ix2.number.data()}, M, &ix2.nst,
                           f2, false, cov, z && all_nonneg(f2) ? z : nullptr);
}

// `prepared`, when given, is the nesting of the units met; `sweeps`, when
// given, counts the sweeps made over the rows.
template <class P>
DesignSummary design_cov(const P& prov, std::size_t n, const DesignSpec& d, std::vector<double>& cov,
                         const Nesting* prepared = nullptr, ScoreRows* z = nullptr,
                         std::size_t* sweeps = nullptr) {
    std::size_t swept = 0;
    const std::size_t C = prov.G() * prov.K();
    cov.assign(C * C, 0.0);
    if (n == 0) return DesignSummary{};
    const std::size_t no = n_outer(d);
    std::vector<double> f1(no, 1.0);
    if (d.fpc) std::copy(d.fpc, d.fpc + no, f1.begin());
    if (d.rows_as_psus && rows_stage_fits(d.n_units, prov.G(), prov.K(), n)) {
        const DesignSummary s = rows_stage_cov(prov, n, d, f1, cov, swept);
        if (sweeps) *sweeps += swept;
        return s;
    }
    if (d.rows_as_psus) {
        const DesignSummary s = summary_from_rows(d, n);
        std::vector<code_t> zeros(d.unit ? 0 : n, 0);  // every row in unit 0
        swept = stratified_pass(prov, n, UnitRows{d.unit ? d.unit : zeros.data(), d.unit_stratum, nullptr},
                                no, nullptr, f1, true, cov);
        if (sweeps) *sweeps += swept;
        return s;
    }
    const IndexNesting ix = nest_index(d.unit, d.n_units, d.unit_stratum, no, n, prepared);
    swept = stratified_pass(prov, n, UnitRows{d.unit, d.unit_stratum, ix.number.data()}, no, &ix.nst, f1,
                            true, cov, z && all_nonneg(f1) ? z : nullptr);
    if (d.ssu) swept += second_stage(prov, n, d, ix, f1, cov, z);
    if (sweeps) *sweeps += swept;
    return summary_from_nesting(ix.nst);
}

}  // namespace

// With `tops` given, only the largest magnitude of each column's scores is
// found (one sweep, counted in `sweeps`); else the covariance, of the scores
// scaled by `scale` (one power of two per column) when given.
template <Kind KD>
DesignSummary estimator_cov(const DomainInput& in, std::size_t G, std::size_t K, const double* centre,
                            const double* lo, const unsigned char* valid, std::size_t n, const DesignSpec& d,
                            std::vector<double>& cov, const Nesting* prepared, ScoreRows* z,
                            std::size_t* sweeps, const double* scale, std::vector<double>* tops) {
    const EstimatorScores<KD> prov{in.y, in.w, in.x,   in.cat, in.domain, in.domain_lo,
                                   G,    K,    centre, valid,  lo};
    if (tops) {
        *tops = score_tops(prov, n);
        if (sweeps) ++*sweeps;
        return DesignSummary{};
    }
    if (scale)
        return design_cov(ScaledScores<EstimatorScores<KD>>{prov, scale}, n, d, cov, prepared, z, sweeps);
    return design_cov(prov, n, d, cov, prepared, z, sweeps);
}

#define ORVAN_ESTIMATOR_COV(KD)                                                                           \
    template DesignSummary estimator_cov<KD>(const DomainInput&, std::size_t, std::size_t, const double*, \
                                             const double*, const unsigned char*, std::size_t,            \
                                             const DesignSpec&, std::vector<double>&, const Nesting*,     \
                                             ScoreRows*, std::size_t*, const double*, std::vector<double>*);
ORVAN_ESTIMATOR_COV(Kind::Mean)
ORVAN_ESTIMATOR_COV(Kind::Total)
ORVAN_ESTIMATOR_COV(Kind::Ratio)
ORVAN_ESTIMATOR_COV(Kind::Share)
ORVAN_ESTIMATOR_COV(Kind::Count)
ORVAN_ESTIMATOR_COV(Kind::RatioShare)
#undef ORVAN_ESTIMATOR_COV

}  // namespace detail

using namespace detail;

// ------------------------------------------------------------ design

DesignSummary design_summary(const DesignSpec& d, std::size_t n) {
    if (n == 0) return DesignSummary{};
    if (d.rows_as_psus) return summary_from_rows(d, n);
    return summary_from_nesting(nest_index(d.unit, d.n_units, d.unit_stratum, n_outer(d), n, nullptr).nst);
}

DesignSummary score_cov(const double* scores, std::size_t n, std::size_t k, const DesignSpec& d,
                        double* cov) {
    std::vector<double> out;
    const DesignSummary s = design_cov(DenseScores{scores, k}, n, d, out);
    std::copy(out.begin(), out.end(), cov);
    return s;
}

DesignSummary median_score_cov(const double* y, const double* w, std::size_t n, double above, double below,
                               double share_below, const DesignSpec& d, double* cov, double scale) {
    DesignSummary fast;
    if (median_cells_cov(y, w, n, above, below, share_below, d, cov, fast, scale)) return fast;
    std::vector<double> out;
    const DesignSummary s = design_cov(MedianScores{y, w, above, below, share_below, scale}, n, d, out);
    std::copy(out.begin(), out.end(), cov);
    return s;
}

}  // namespace orvan::taylor
