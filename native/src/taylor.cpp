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

namespace orvan::taylor {

namespace {

constexpr std::size_t kDenseFloor = std::size_t{1} << 22;

// Zeros of a vector made on a helper thread while the caller goes on (first
// touches of fresh memory cost the system a page fault per 4 KB, which for a
// large table takes as long as reading the rows). `wait` joins and leaves the
// vector as n zeros, made here if the helper could not; the destructor joins.
class ZeroFill {
   public:
    ZeroFill() = default;
    ZeroFill(const ZeroFill&) = delete;
    ZeroFill& operator=(const ZeroFill&) = delete;
    ~ZeroFill() { join(); }
    void start(std::vector<double>& v, std::size_t n) {
        v_ = &v;
        n_ = n;
        try {
            th_ = std::thread([this] {
                try {
                    v_->assign(n_, 0.0);
                } catch (...) {  // left as it was: `wait` fills it
                }
            });
        } catch (...) {
        }
    }
    void wait() {
        join();
        if (v_ && v_->size() != n_) v_->assign(n_, 0.0);
        v_ = nullptr;
    }

   private:
    void join() {
        if (th_.joinable()) th_.join();
    }
    std::vector<double>* v_ = nullptr;
    std::size_t n_ = 0;
    std::thread th_;
};

// Whether a dense table of a * b entries is affordable next to n rows.
inline bool dense_ok(std::size_t a, std::size_t b, std::size_t n) {
    const std::size_t cap = std::max(kDenseFloor, 2 * n);
    return a == 0 || b == 0 || a <= cap / b;
}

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

inline bool all_nonneg(const std::vector<double>& f) {
    for (double v : f)
        if (!(v >= 0.0)) return false;
    return true;
}

// Scores are scaled as orvan/scale.hpp says (kSafeExp, column_exp) before any
// square is formed.

// Scales the columns of score rows (C entries each) whose magnitudes leave
// the safe range by 2^-exps[c] (see column_exp); `exps` is left empty when no
// column needs it. NaN entries are passed over in the search for the largest.
void scale_score_rows(ScoreRows& z, std::size_t C, std::vector<int>& exps) {
    std::vector<double> top(C, 0.0);
    double* v = z.values.data();
    for (std::size_t j = 0; j < z.n_rows; ++j)
        for (std::size_t c = 0; c < C; ++c) top[c] = std::max(top[c], std::fabs(v[j * C + c]));
    std::vector<int> e(C, 0);
    bool any = false;
    for (std::size_t c = 0; c < C; ++c) {
        e[c] = column_exp(top[c]);
        any = any || e[c] != 0;
    }
    if (!any) return;
    for (std::size_t j = 0; j < z.n_rows; ++j)
        for (std::size_t c = 0; c < C; ++c)
            if (e[c]) v[j * C + c] = std::ldexp(v[j * C + c], -e[c]);
    exps = std::move(e);
}

// The domain code of row i of domain labels read less `lo`: a label below lo
// gives a huge code, out of range as a negative code is.
inline std::uint64_t domain_code(const std::int32_t* dm, std::size_t i, std::int64_t lo) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(dm[i]) - lo);
}

// ------------------------------------------------------------ score providers

// Rows of a dense row-major n x k score matrix, all in block 0.
struct DenseScores {
    const double* s;
    std::size_t k;
    std::size_t K() const { return k; }
    std::size_t G() const { return 1; }
    std::size_t block(std::size_t) const { return 0; }
    void values(std::size_t i, double* out) const {
        for (std::size_t c = 0; c < k; ++c) out[c] = s[i * k + c];
    }
};

// Linearised scores of one estimator, per domain: each row has non-zero scores
// only in the block of its own domain, so the block and K values describe it.
// The scores are given before their division by the domain's divisor (weight
// total or weighted total of x): the covariance is bilinear in the scores, so
// the division is applied once per covariance entry at the end rather than
// once per row.
template <Kind KD>
struct EstimatorScores {
    const double* y;
    const double* w;
    const double* x;
    const std::int32_t* cat;
    const std::int32_t* dom;
    std::int64_t dom_lo;
    std::size_t G_, K_;
    const double* centre;  // Mean: ybar_g; Ratio: R_g; Share: p_gc; RatioShare: R_gc
    const unsigned char* valid;
    // Means and ratios: per domain the rest of the centre that a double
    // leaves out (null: none), taken off the scores as w lo (ratios: w lo x).
    const double* lo = nullptr;

    std::size_t K() const { return K_; }
    std::size_t G() const { return G_; }
    std::size_t block(std::size_t i) const { return dom ? domain_code(dom, i, dom_lo) : 0; }
    void values(std::size_t i, double* out) const {
        const std::size_t g = block(i);
        const double wi = w[i];
        if constexpr (KD == Kind::Mean) {
            out[0] = valid[g] ? wi * (y[i] - centre[g]) - (lo ? wi * lo[g] : 0.0) : 0.0;
        } else if constexpr (KD == Kind::Total) {
            out[0] = wi * y[i];
        } else if constexpr (KD == Kind::Ratio) {
            out[0] = valid[g] ? wi * (y[i] - centre[g] * x[i]) - (lo ? wi * lo[g] * x[i] : 0.0) : 0.0;
        } else if constexpr (KD == Kind::Share) {
            const double* p = centre + g * K_;
            const auto ci = static_cast<std::size_t>(cat[i]);
            for (std::size_t c = 0; c < K_; ++c) out[c] = ((c == ci ? 1.0 : 0.0) - p[c]) * wi;
        } else if constexpr (KD == Kind::Count) {
            std::fill(out, out + K_, 0.0);
            out[cat[i]] = wi;
        } else {
            if (!valid[g]) {
                std::fill(out, out + K_, 0.0);
                return;
            }
            const double* r = centre + g * K_;
            const auto ci = static_cast<std::size_t>(cat[i]);
            const double xi = x[i];
            for (std::size_t c = 0; c < K_; ++c) out[c] = wi * ((c == ci ? 1.0 : 0.0) - r[c] * xi);
        }
    }
};

// The scores of P, each column c (block * K + c) multiplied by scale[c], a
// power of two (an exact scaling).
template <class P>
struct ScaledScores {
    P p;
    const double* scale;
    std::size_t K() const { return p.K(); }
    std::size_t G() const { return p.G(); }
    std::size_t block(std::size_t i) const { return p.block(i); }
    void values(std::size_t i, double* out) const {
        p.values(i, out);
        const std::size_t k = p.K();
        const double* s = scale + p.block(i) * k;
        for (std::size_t c = 0; c < k; ++c) out[c] *= s[c];
    }
};

// The largest magnitude of the scores of each column over all the rows (NaN
// passed over): one sweep.
template <class P>
std::vector<double> score_tops(const P& prov, std::size_t n) {
    const std::size_t K = prov.K();
    std::vector<double> top(prov.G() * K, 0.0), v(K);
    for (std::size_t i = 0; i < n; ++i) {
        prov.values(i, v.data());
        double* t = top.data() + prov.block(i) * K;
        for (std::size_t c = 0; c < K; ++c) t[c] = std::max(t[c], std::fabs(v[c]));
    }
    return top;
}

template <Kind KD>
DesignSummary estimator_cov(const DomainInput& in, std::size_t G, std::size_t K, const double* centre,
                            const double* lo, const unsigned char* valid, std::size_t n, const DesignSpec& d,
                            std::vector<double>& cov, const Nesting* prepared, ScoreRows* z,
                            std::size_t* sweeps, const double* scale, std::vector<double>* tops);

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

// ------------------------------------------------------------ rows as units
//
// A design without PSUs makes every row a unit of its own (and so does a
// stratum of one PSU whose rows act as units, on the clustered road above).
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
//    centre proves poor (rows_scalar_road, rows_cat_road below).

// Fixed blocks of a pass that keeps one table of `table` doubles per block:
// about kBlockRows rows each, fewer when the tables would pass 64 MiB.
parallel::Blocks table_blocks(std::size_t n, std::size_t table) {
    const std::size_t budget = (std::size_t{64} << 20) / std::max<std::size_t>(1, table * sizeof(double));
    return parallel::Blocks(n, parallel::kBlockRows,
                            std::max<std::size_t>(1, std::min<std::size_t>(16, budget)));
}

// The unit of row i of a design without PSUs (a stratum), checked.
inline std::size_t row_unit(const DesignSpec& d, std::size_t i) {
    if (!d.unit) return 0;
    const auto u = static_cast<std::uint64_t>(static_cast<std::int64_t>(d.unit[i]));
    if (u >= d.n_units) throw BadCode{};
    return static_cast<std::size_t>(u);
}

// The rows of every unit of a design without PSUs, from the rows of its
// (unit, block) cells (`rows`, units x G): the design's summary.
DesignSummary rows_summary(const DesignSpec& d, const std::vector<double>& rows, std::size_t G) {
    const std::size_t no = n_outer(d);
    std::vector<double> m(no, 0.0);
    for (std::size_t u = 0; u < d.n_units; ++u)
        for (std::size_t g = 0; g < G; ++g) m[static_cast<std::size_t>(d.unit_stratum[u])] += rows[u * G + g];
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

// The cells of the strata that enter the covariance (factor not 0, two or
// more rows), stratum by stratum: cell ids unit * G + block.
struct RowStrata {
    std::vector<double> m;               // rows per stratum
    std::vector<std::size_t> start, id;  // the cells of stratum h: id[start[h] .. start[h + 1])
};

RowStrata row_strata(const DesignSpec& d, const std::vector<double>& rows, std::size_t G,
                     const std::vector<double>& factor) {
    const std::size_t no = n_outer(d);
    RowStrata s;
    s.m.assign(no, 0.0);
    std::vector<std::int64_t> unit_of(d.n_units), ustart, uorder;
    for (std::size_t u = 0; u < d.n_units; ++u) {
        unit_of[u] = d.unit_stratum[u];
        for (std::size_t g = 0; g < G; ++g)
            s.m[static_cast<std::size_t>(d.unit_stratum[u])] += rows[u * G + g];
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
// totals(id) (K score totals) and m2(id, out) (K x K, symmetric). A
// stratum's cross terms between cells are one product per entry, -c (s_a
// s_b) with c = f m / (m - 1) / m, the same bits for (a, b) and (b, a);
// read from the strata's dense rows of totals they run along whole rows of
// `cov`. The rows of `cov` are shared out by block between threads when the
// work pays: each entry still adds the strata in their order, the same bits
// on any number of threads.
template <class Cells>
void rows_cov(const Cells& cells, const RowStrata& st, const std::vector<double>& factor, std::size_t G,
              std::size_t K, std::vector<double>& cov) {
    const std::size_t C = G * K, no = st.m.size();
    double work = 0.0;
    for (std::size_t h = 0; h < no; ++h)
        work += static_cast<double>(st.start[h + 1] - st.start[h]) * static_cast<double>(K * C);
    const std::vector<double> sd = stratum_totals(cells, st, G, K);
    const std::size_t threads = work >= 4e6 ? parallel::max_threads() : 1;
    const std::size_t chunks = std::min(G, threads * 4);
    const std::size_t per = (G + chunks - 1) / chunks;
    parallel::for_each_block(chunks, threads, [&](std::size_t ch) {
        const std::size_t g0 = ch * per, g1 = std::min(G, g0 + per);
        std::vector<double> m2(K * K);
        for (std::size_t h = 0; h < no; ++h) {
            const double m = st.m[h], sc = factor[h] * m / (m - 1.0), nc = -(sc / m);
            for (std::size_t j = st.start[h]; j < st.start[h + 1]; ++j) {
                const std::size_t id = st.id[j], g = id % G;
                if (g < g0 || g >= g1) continue;
                const double N = cells.rows(id), coef = (m - N) / (N * m);
                const double* s = cells.totals(id);
                cells.m2(id, m2.data());
                for (std::size_t k = 0; k < K; ++k) {
                    double* __restrict out = cov.data() + (g * K + k) * C;
                    for (std::size_t l = 0; l < K; ++l)
                        out[g * K + l] += sc * (m2[k * K + l] + s[k] * s[l] * coef);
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
    void m2(std::size_t id, double* out) const {
        const double* t = second.data() + id * (K + tri());
        const double* p = t + K;
        const double N = rows(id);
        for (std::size_t k = 0; k < K; ++k)
            for (std::size_t l = k; l < K; ++l, ++p) out[k * K + l] = out[l * K + k] = *p - t[k] * t[l] / N;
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

// Whether the rows-as-units stage's tables are of affordable size.
bool rows_stage_fits(std::size_t units, std::size_t G, std::size_t K, std::size_t n) {
    return dense_ok(units * G, K + 1 + K * (K + 1) / 2, n);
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

}  // namespace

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

// ------------------------------------------------------------ estimators

namespace {

// Whether every code c[i0..i1) lies in 0..lim-1: one branch-free sweep that
// the compiler turns into vector code (a code out of range sets the top bit
// of `acc`, through itself when negative, through top - v when too large).
template <class T>
bool codes_ok(const T* c, std::size_t i0, std::size_t i1, std::uint64_t lim) {
    using U = std::make_unsigned_t<T>;
    if (lim == 0) return i0 == i1;
    constexpr U top_bit = U{1} << (sizeof(U) * 8 - 1);
    const auto top = static_cast<U>(std::min<std::uint64_t>(lim - 1, top_bit - 1));
    U acc = 0;
    for (std::size_t i = i0; i < i1; ++i) {
        const auto v = static_cast<U>(c[i]);
        acc |= v | static_cast<U>(top - v);
    }
    return (acc & top_bit) == 0;
}

// Whether every c[i] - lo, i in i0..i1-1, lies in 0..lim-1 (lim at most
// 2^31): the same sweep in 32-bit arithmetic, which wraps a label below lo
// past the limit.
bool codes_ok(const std::int32_t* c, std::size_t i0, std::size_t i1, std::uint64_t lim, std::int32_t lo) {
    if (lo == 0) return codes_ok(c, i0, i1, lim);
    if (lim == 0) return i0 == i1;
    constexpr std::uint32_t top_bit = std::uint32_t{1} << 31;
    const auto top = static_cast<std::uint32_t>(std::min<std::uint64_t>(lim - 1, top_bit - 1));
    const auto base = static_cast<std::uint32_t>(lo);
    std::uint32_t acc = 0;
    for (std::size_t i = i0; i < i1; ++i) {
        const std::uint32_t v = static_cast<std::uint32_t>(c[i]) - base;
        acc |= v | static_cast<std::uint32_t>(top - v);
    }
    return (acc & top_bit) == 0;
}

// Whether the unit ids and the domain codes of rows i0..i1 lie in range.
inline bool stretch_ok(const DomainInput& in, const DesignSpec& d, std::size_t i0, std::size_t i1,
                       std::size_t G) {
    if (in.domain && !codes_ok(in.domain, i0, i1, G, in.domain_lo)) return false;
    return d.unit ? codes_ok(d.unit, i0, i1, d.n_units) : d.n_units > 0;
}

// Rows per stretch of the one-pass roads: the codes of a stretch are checked
// in one sweep, then its rows are added (their codes then in the core's cache).
constexpr std::size_t kStretch = 1024;

// Bytes of a table of cells beyond which it lies outside the core's own
// cache (512 KiB, a core's second-level cache on many processors): the
// one-pass roads then ask for a row's cell some rows before they add the row
// into it, so that the fetches of many rows' cells overlap. The (unit,
// domain) table of a ratio over 4,000 units and 10 domains (960 KB) lies in
// the shared cache, each cell's fetch a wait of its own without this.
constexpr std::size_t kCachedTable = std::size_t{1} << 19;

// Rows ahead of the row being added whose cell the pass of means asks for.
constexpr std::size_t kAhead = 16;

// Asks for rows i1 .. i1 + kStretch - 1 of a column (when all lie before
// `end`) while the stretch before them is read: the sweeps that check the
// codes read each column in turn, which the hardware alone fetches late.
template <class T>
inline void prefetch_rows(const T* c, std::size_t i1, std::size_t end) {
    if (!c || i1 + kStretch > end) return;
    constexpr std::size_t step = 64 / sizeof(T);
    for (std::size_t i = i1; i < i1 + kStretch; i += step) __builtin_prefetch(c + i);
}

// The same for the weights and the codes that a one-pass road reads.
inline void prefetch_stretch(const DomainInput& in, const DesignSpec& d, std::size_t i1, std::size_t end) {
    prefetch_rows(in.w, i1, end);
    prefetch_rows(in.domain, i1, end);
    prefetch_rows(d.unit, i1, end);
}

// Slots of a (unit, domain) cell of the one pass of means, totals and
// ratios: the weighted values less their centre (totals: the weighted
// values), the weights (ratios: the weighted x) and, for ratios, the weights.
template <Kind KD>
constexpr std::size_t scalar_slots() {
    return KD == Kind::Ratio ? 3 : 2;
}

// Whether means, totals and ratios can take the one-pass road: the same
// conditions as for shares, with scalar_slots accumulators per (unit, domain).
bool scalar_one_pass(const DomainInput& in, std::size_t n, const DesignSpec& d, std::size_t no,
                     std::size_t G) {
    if (!(in.kind == Kind::Mean || in.kind == Kind::Total || in.kind == Kind::Ratio)) return false;
    if (!in.want_cov || !in.want_z || !has_psu(d) || d.ssu || n == 0) return false;
    if (d.fpc)
        for (std::size_t h = 0; h < no; ++h)
            if (!(d.fpc[h] >= 0.0)) return false;
    const std::size_t slots =
        in.kind == Kind::Ratio ? scalar_slots<Kind::Ratio>() : scalar_slots<Kind::Mean>();
    return dense_ok(d.n_units, G * slots, n);
}

// Per domain, the sums from which a provisional centre is taken (kCentreSums
// of them): the estimator's own sums, sum w y and its divisor sum w (ratios:
// sum w x), and the magnitude form, sum |w| y and sum |w| (ratios: sum |w|
// sign(x) y and sum |w x|).
constexpr std::size_t kCentreSums = 4;

// Row i's terms of those sums, `t`; false when they are not all finite (the
// row is then left out).
inline bool centre_terms(const DomainInput& in, std::size_t i, bool rx, double* t) {
    const double wi = in.w[i], yi = in.y[i], aw = std::fabs(wi);
    if (rx) {
        const double xi = in.x[i];
        t[0] = wi * yi;
        t[1] = wi * xi;
        t[2] = xi > 0.0 ? aw * yi : xi < 0.0 ? -aw * yi : 0.0;
        t[3] = aw * std::fabs(xi);
    } else {
        t[0] = wi * yi;
        t[1] = wi;
        t[2] = aw * yi;
        t[3] = aw;
    }
    return std::isfinite(t[0]) && std::isfinite(t[1]) && std::isfinite(t[2]) && std::isfinite(t[3]);
}

inline void add_terms(double* s, const double* t) {
    for (std::size_t k = 0; k < kCentreSums; ++k) s[k] += t[k];
}

// The centre of one set of sums, or `fallback`: the estimator's own ratio
// sum w y / sum w (ratios: sum w y / sum w x, zeros of x included) where its
// divisor does not cancel (at least half the sum of its magnitudes), else
// the mean weighted by magnitudes, which lies within the range of the values
// it is taken from however the weights cancel.
inline double centre_of(const double* s, double fallback) {
    if (s[1] != 0.0 && std::fabs(s[1]) >= 0.5 * s[3]) {
        const double v = s[0] / s[1];
        if (std::isfinite(v)) return v;
    }
    if (s[3] != 0.0) {
        const double v = s[2] / s[3];
        if (std::isfinite(v)) return v;
    }
    return fallback;
}

// Centres from per-domain sums (G x kCentreSums) and those of all the rows
// taken (`all`): per domain its own centre, else that of all the rows, else 0.
std::vector<double> finish_centres(const double* sums, const double* all, std::size_t G) {
    const double whole = centre_of(all, 0.0);
    std::vector<double> c(G);
    for (std::size_t g = 0; g < G; ++g) c[g] = centre_of(sums + g * kCentreSums, whole);
    return c;
}

// Cells (units x domains) from which the one pass of means and ratios takes
// its centres over all the rows.
constexpr std::size_t kFullCentres = std::size_t{1} << 18;

// The centres of provisional_centres over all the rows: per domain the sums
// of the centre terms over fixed blocks of rows, added in block order (the
// same on any number of threads). A row whose domain code is out of range
// counts only towards the centre of all the rows.
std::vector<double> full_centres(const DomainInput& in, std::size_t n, std::size_t G) {
    const bool rx = in.kind == Kind::Ratio;
    const auto lim = static_cast<std::uint64_t>(G);
    const parallel::Blocks blocks(n, parallel::kBlockRows, 64);
    std::vector<double> t;
    parallel::fold_blocks(blocks, parallel::threads_for(n), (G + 1) * kCentreSums, t,
                          [&](std::size_t b, double* s) {
                              double* all = s + G * kCentreSums;
                              double t4[kCentreSums];
                              for (std::size_t i = blocks.begin(b), e = blocks.end(b); i < e; ++i) {
                                  if (!centre_terms(in, i, rx, t4)) continue;
                                  add_terms(all, t4);
                                  const auto g = domain_code(in.domain, i, in.domain_lo);
                                  if (g < lim) add_terms(s + g * kCentreSums, t4);
                              }
                          });
    return finish_centres(t.data(), t.data() + G * kCentreSums, G);
}

// Rows from which provisional_centres takes its centres: all of them up to
// kSampled, else kSampled rows in runs of consecutive rows, the runs spread
// evenly over the whole sample. A run reads a few cache lines of each column
// where single rows each cost a miss of their own and a page walk (some
// 0.4 ms for 4096 rows of three columns in 4 KiB pages, against a pass of a
// few milliseconds on all cores). Without domains kWholeRuns runs of 64 rows
// do; with domains kDomainRuns shorter runs reach domains that come in
// stretches of rows (a file sorted by domain).
constexpr std::size_t kSampled = 4096;
constexpr std::size_t kWholeRuns = 64;
constexpr std::size_t kDomainRuns = 256;
// Runs fetched ahead of the one read, so that the misses of several overlap.
constexpr std::size_t kAheadRuns = 8;

// The cache lines of the `len` rows from row i0, fetched ahead.
inline void prefetch_run(const DomainInput& in, std::size_t i0, std::size_t len) {
    for (std::size_t i = i0; i < i0 + len; i += 8) {
        __builtin_prefetch(in.w + i);
        __builtin_prefetch(in.y + i);
        if (in.x) __builtin_prefetch(in.x + i);
        if (in.domain) __builtin_prefetch(in.domain + i);
    }
}

// take(i) of every row of `runs` runs of kSampled / runs rows, run k from
// row floor(k n / runs) on (as k q + floor(k r / runs) with n = q runs + r:
// no product beyond runs^2). n > kSampled, so q >= kSampled / runs and every
// run lies within the rows.
template <class F>
void take_runs(const DomainInput& in, std::size_t n, std::size_t runs, const F& take) {
    const std::size_t len = kSampled / runs, q = n / runs, r = n % runs;
    const auto start = [&](std::size_t k) { return k * q + k * r / runs; };
    for (std::size_t k = 0; k < kAheadRuns; ++k) prefetch_run(in, start(k), len);
    for (std::size_t k = 0; k < runs; ++k) {
        if (k + kAheadRuns < runs) prefetch_run(in, start(k + kAheadRuns), len);
        const std::size_t i0 = start(k);
        for (std::size_t i = i0; i < i0 + len; ++i) take(i);
    }
}

// Provisional centres: per domain, the estimate itself (see centre_of) over
// kSampled rows in runs spread evenly over the whole sample (all the rows of
// a smaller one), else that of all those rows, else 0. An even spread is a
// systematic sample of whatever order the rows come in (by stratum, by
// domain, by the values themselves): on survey data such a centre lies
// within a small part of the values' spread from the final estimate. The one
// pass accumulates values less their centre, so that the PSU totals of the
// scores keep their digits when the mean is far larger than the spread; a
// centre that proves poor is replaced by the estimate and the pass repeated
// (see scalar_road). When the pass fills a table of `pairs` units x G
// domains beyond the core's cache (kFullCentres), the sampled rows of a
// domain are few and a repeat costs far more than a sweep over y, w and the
// domain codes: the centres are then taken over all the rows.
std::vector<double> provisional_centres(const DomainInput& in, std::size_t n, std::size_t G,
                                        std::size_t pairs, std::size_t& passes) {
    if (in.kind == Kind::Total) return std::vector<double>(G, 0.0);
    if (in.domain && pairs * G >= kFullCentres) {
        ++passes;
        return full_centres(in, n, G);
    }
    std::vector<double> sums((G + 1) * kCentreSums, 0.0);
    double* all = sums.data() + G * kCentreSums;
    const bool rx = in.kind == Kind::Ratio;
    const auto take = [&](std::size_t i) {
        double t4[kCentreSums];
        if (!centre_terms(in, i, rx, t4)) return;
        add_terms(all, t4);
        const auto g = in.domain ? domain_code(in.domain, i, in.domain_lo) : 0;
        if (g < G) add_terms(sums.data() + g * kCentreSums, t4);
    };
    if (n <= kSampled)
        for (std::size_t i = 0; i < n; ++i) take(i);
    else take_runs(in, n, in.domain ? kDomainRuns : kWholeRuns, take);
    return finish_centres(sums.data(), all, G);
}

// Lanes of the per-domain row counts (rows i and i + 1 add to different ones).
constexpr std::size_t kLanes = 4;

// Size of a block's table of the one pass of means, totals and ratios: the
// cells, then kLanes row counts per domain, then with `rows` the rows of
// each (unit, domain) cell.
template <Kind KD>
std::size_t scalar_table_size(std::size_t pairs, std::size_t G, bool rows = false) {
    return pairs * G * scalar_slots<KD>() + G * kLanes + (rows ? pairs * G : 0);
}

// The units met by the rows, flagged in `seen`: those with a (unit, domain)
// weight total other than 0 (flagged in `weighed`), and when some have none,
// those that any row names (one more sweep over the unit codes).
void units_met(const std::vector<unsigned char>& weighed, const DesignSpec& d, std::size_t n,
               std::vector<unsigned char>& seen) {
    bool all = true;
    for (std::size_t k = 0; k < seen.size(); ++k) {
        seen[k] = weighed[k];
        all = all && seen[k];
    }
    if (all) return;
    const std::size_t pairs = seen.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto u = static_cast<std::size_t>(d.unit[i]);
        if (u < pairs) seen[u] = 1;
    }
}

// Rows [r0, r1) of the one pass of means, totals and ratios, added into a
// block's table: one sweep, one cell per row, no branch per row. A row with a
// code out of range goes to cell 0 and is reported (true), so nothing is
// written outside the table. `codes` holds the domain codes of rows r0..r1-1.
// Kept a function of its own, starting a cache line: the placement of its
// loop, and so its speed, then does not move with the code around it.
template <Kind KD, bool DOM, bool ROWS = false>
__attribute__((noinline, aligned(64))) bool scalar_cells_block(const DomainInput& in,
                                                               const std::int32_t* codes, std::size_t r0,
                                                               std::size_t r1, const DesignSpec& d,
                                                               std::size_t G, std::size_t pairs,
                                                               const double* centre, double* table) {
    constexpr std::size_t Z = scalar_slots<KD>();
    const double* __restrict w = in.w;
    const double* __restrict y = in.y;
    const double* __restrict x = in.x;
    const double* __restrict cg = centre;
    const std::int32_t* __restrict dm = codes;
    const code_t* __restrict un = d.unit;
    double* __restrict sp = table;
    double* __restrict rl = table + pairs * G * Z;
    double* __restrict rc = rl + G * kLanes;  // ROWS: rows per (unit, domain)
    const auto lim_d = static_cast<std::uint64_t>(G);
    const auto lim_u = static_cast<std::uint64_t>(pairs);
    const double c0 = cg[0];
    std::uint64_t bad = 0;
    const bool ahead = DOM && pairs * G * Z * sizeof(double) > kCachedTable;
    const auto add = [&](std::size_t i) __attribute__((always_inline)) {
        if constexpr (DOM) {
            if (ahead && i + kAhead < r1) {
                const auto ua = static_cast<std::uint64_t>(static_cast<std::int64_t>(un[i + kAhead]));
                const auto ga = static_cast<std::uint64_t>(dm[i + kAhead - r0]);
                if (ua < lim_u && ga < lim_d) __builtin_prefetch(sp + (ua * G + ga) * Z, 1);
            }
        }
        std::uint64_t g = 0;
        std::uint64_t u = static_cast<std::uint64_t>(static_cast<std::int64_t>(un[i]));
        std::uint64_t ok = static_cast<std::uint64_t>(u < lim_u);
        if constexpr (DOM) {
            g = static_cast<std::uint64_t>(dm[i - r0]);
            ok &= static_cast<std::uint64_t>(g < lim_d);
        }
        bad |= ok ^ 1;
        // A bad row lands in cell 0 of domain 0 (its block is then refused).
        const std::uint64_t keep = 0 - ok;
        g &= keep;
        u &= keep;
        const double wi = w[i], yi = y[i];
        const double c = DOM ? cg[g] : c0;
        double* t = sp + (u * G + g) * Z;
        if constexpr (KD == Kind::Mean) {
            t[0] += wi * (yi - c);
            t[1] += wi;
        } else if constexpr (KD == Kind::Ratio) {
            const double xi = x[i];
            t[0] += wi * (yi - c * xi);
            t[1] += wi * xi;
            t[2] += wi;
        } else {
            t[0] += wi * yi;
            t[1] += wi;
        }
        if constexpr (DOM) rl[g * kLanes + (i & (kLanes - 1))] += 1.0;
        if constexpr (ROWS) rc[u * G + g] += 1.0;
    };
    if constexpr (DOM) {
        for (std::size_t i = r0; i < r1; ++i) add(i);
    } else {
        // two rows a turn: the whole sample's loop is short, its speed then
        // less bound to where its branch falls
#pragma GCC unroll 2
        for (std::size_t i = r0; i < r1; ++i) add(i);
        rl[0] += static_cast<double>(r1 - r0);
    }
    return bad != 0;
}

// scalar_cells_block of rows r0..r1-1 of labels read less domain_lo: their
// codes are made a stretch at a time in a buffer the core's cache holds (in
// 32-bit arithmetic, which keeps a label out of range out of range), so that
// the pass reads codes as it does a column of them.
template <Kind KD, bool ROWS>
bool scalar_cells_labels(const DomainInput& in, std::size_t r0, std::size_t r1, const DesignSpec& d,
                         std::size_t G, std::size_t pairs, const double* centre, double* table) {
    std::int32_t buf[kStretch];
    const auto lo = static_cast<std::uint32_t>(in.domain_lo);
    bool bad = false;
    for (std::size_t s0 = r0; s0 < r1; s0 += kStretch) {
        const std::size_t s1 = std::min(r1, s0 + kStretch);
        const std::int32_t* __restrict labels = in.domain + s0;
        for (std::size_t j = 0; j < s1 - s0; ++j)
            buf[j] = static_cast<std::int32_t>(static_cast<std::uint32_t>(labels[j]) - lo);
        bad |= scalar_cells_block<KD, true, ROWS>(in, buf, s0, s1, d, G, pairs, centre, table);
    }
    return bad;
}

// scalar_cells_block counting the rows of every (unit, domain) cell too.
template <Kind KD>
bool scalar_cells_rows(const DomainInput& in, std::size_t r0, std::size_t r1, const DesignSpec& d,
                       std::size_t G, std::size_t pairs, const double* centre, double* table) {
    if (!in.domain)
        return scalar_cells_block<KD, false, true>(in, nullptr, r0, r1, d, G, pairs, centre, table);
    if (in.domain_lo == 0)
        return scalar_cells_block<KD, true, true>(in, in.domain + r0, r0, r1, d, G, pairs, centre, table);
    return scalar_cells_labels<KD, true>(in, r0, r1, d, G, pairs, centre, table);
}

// The one pass of means, totals and ratios over fixed blocks of rows, one
// table of (unit, domain) cells per block added in block order (the same
// result to the bit on any number of threads); then per domain the rows and
// the totals of the weights, of x and of the values less their centre, and
// the units met (flagged in `seen`), all read off the table. `S` keeps the
// cells (scalar_slots<KD>() per cell); with tested groups asked for,
// `cell_rows` receives the rows of each (unit, domain) cell.
template <Kind KD>
void scalar_cells_pass(const DomainInput& in, std::size_t n, const DesignSpec& d, std::size_t G,
                       const double* centre, std::vector<double>& S, std::vector<unsigned char>& seen,
                       std::vector<std::int64_t>& count, std::vector<double>& wsum, std::vector<double>& xsum,
                       std::vector<double>& asum, std::vector<double>& cell_rows) {
    constexpr std::size_t Z = scalar_slots<KD>();
    const std::size_t pairs = d.n_units;
    const bool rows = in.tested != nullptr;
    const std::size_t size = scalar_table_size<KD>(pairs, G, rows);
    // Blocks fixed by the row count and the table size.
    const parallel::Blocks blocks = table_blocks(n, size);
    const bool dom = in.domain != nullptr;
    const bool check = in.check_codes;
    if (pairs == 0 || G == 0) throw BadCode{};  // no domain or no unit: every row's code is out of range
    parallel::fold_blocks(blocks, parallel::threads_for(n), size, S, [&](std::size_t b, double* t) {
        const std::size_t r0 = blocks.begin(b), r1 = blocks.end(b);
        bool bad;
        if (rows) bad = scalar_cells_rows<KD>(in, r0, r1, d, G, pairs, centre, t);
        else if (!dom) bad = scalar_cells_block<KD, false>(in, nullptr, r0, r1, d, G, pairs, centre, t);
        else if (in.domain_lo == 0)
            bad = scalar_cells_block<KD, true>(in, in.domain + r0, r0, r1, d, G, pairs, centre, t);
        else bad = scalar_cells_labels<KD, false>(in, r0, r1, d, G, pairs, centre, t);
        if (bad && check) throw BadCode{};
    });
    asum.assign(G, 0.0);
    count.assign(G, 0);
    wsum.assign(G, 0.0);
    xsum.assign(G, 0.0);
    std::vector<unsigned char> weighed(pairs, 0);
    double* __restrict as = asum.data();
    double* __restrict xs = xsum.data();
    double* __restrict ws = wsum.data();
    for (std::size_t k = 0; k < pairs; ++k) {
        const double* __restrict row = S.data() + k * G * Z;
        unsigned char any = 0;
        for (std::size_t g = 0; g < G; ++g) {
            const double* t = row + g * Z;
            const double wt = KD == Kind::Ratio ? t[2] : t[1];
            as[g] += t[0];
            if (KD == Kind::Ratio) xs[g] += t[1];
            ws[g] += wt;
            any |= static_cast<unsigned char>(wt != 0.0);
        }
        weighed[k] = any;
    }
    const double* rl = S.data() + pairs * G * Z;
    for (std::size_t g = 0; g < G; ++g) {
        double rows = 0.0;
        for (std::size_t l = 0; l < kLanes; ++l) rows += rl[g * kLanes + l];
        count[g] = static_cast<std::int64_t>(rows);
    }
    if (rows) cell_rows.assign(rl + G * kLanes, rl + G * kLanes + pairs * G);
    S.resize(pairs * G * Z);
    units_met(weighed, d, n, seen);
}

// Whether shares or counts can take the one-pass road: PSUs without a second
// stage, score rows wanted, first-stage factors that are not negative and a
// dense table of (stratum, PSU) pairs x domains x categories of affordable
// size: next to the rows, or, like the two-pass road's table of unit totals
// that becomes the score rows, up to about twice the C x C covariance that
// the caller holds anyway (the table then turns into the score rows in place).
bool cat_one_pass(const DomainInput& in, std::size_t n, const DesignSpec& d, std::size_t no, std::size_t G,
                  std::size_t K) {
    if (!(in.kind == Kind::Share || in.kind == Kind::Count)) return false;
    if (!in.want_cov || !in.want_z || !has_psu(d) || d.ssu || n == 0) return false;
    if (d.fpc)
        for (std::size_t h = 0; h < no; ++h)
            if (!(d.fpc[h] >= 0.0)) return false;
    const std::size_t score_rows_cap = 2 * G * K + 1024;
    return dense_ok(d.n_units, G * (K + 1), n) || d.n_units <= score_rows_cap;
}

// Rows [r0, r1) of the one pass of shares and counts, added into a block's
// table: cell (unit, g) holds K + 1 slots, the weights of the rows of
// category c (slot c) and the rows (slot K). By stretches: the codes checked
// in one sweep, then one cell per row, no branch per row. A stretch with a
// code out of range is reported (true); unless the codes are to be checked
// (the block is then left), its rows are added with every code checked, a bad
// row going to cell 0, slot 0. A table beyond the core's cache (FAR) has its
// cells found for a stretch first and fetched ahead of their updates.
template <bool DOM, bool MAP, bool FAR>
bool cat_cells_block(const DomainInput& in, std::size_t r0, std::size_t r1, const DesignSpec& d,
                     std::size_t G, std::size_t K, std::size_t pairs, double* S) {
    const std::size_t Z = K + 1;
    const double* __restrict w = in.w;
    const std::int32_t* __restrict dm = in.domain;
    const std::int64_t dlo = in.domain_lo;
    const std::int32_t* __restrict ct = in.cat;
    const code_t* __restrict mp = in.cat_map;
    const code_t* __restrict un = d.unit;
    double* __restrict sp = S;
    const auto lim_d = static_cast<std::uint64_t>(G);
    const auto lim_c = static_cast<std::uint64_t>(MAP ? in.n_cat_raw : K);
    const auto lim_u = static_cast<std::uint64_t>(pairs);
    // The cell of row i and its slot; with `safe`, every code checked and a
    // bad row sent to cell 0, slot 0.
    const auto cell_of = [&](std::size_t i, std::size_t& slot, auto safe) {
        std::uint64_t g = 0, ok = 1;
        const auto u = static_cast<std::uint64_t>(static_cast<std::int64_t>(un[i]));
        if constexpr (decltype(safe)::value) ok = static_cast<std::uint64_t>(u < lim_u);
        if constexpr (DOM) {
            g = domain_code(dm, i, dlo);
            if constexpr (decltype(safe)::value) ok &= static_cast<std::uint64_t>(g < lim_d);
        }
        auto k = static_cast<std::uint64_t>(ct[i]);
        std::uint64_t keep = ~std::uint64_t{0};
        if constexpr (decltype(safe)::value) {
            ok &= static_cast<std::uint64_t>(k < lim_c);
            keep = 0 - ok;
            k &= keep;
        }
        slot = MAP ? static_cast<std::size_t>(mp[k]) : static_cast<std::size_t>(k);
        return static_cast<std::size_t>(((u * G + g) * Z) & keep);
    };
    const auto add = [&](std::size_t i0, std::size_t i1, auto safe) {
        if constexpr (!FAR) {
            for (std::size_t i = i0; i < i1; ++i) {
                std::size_t c;
                double* t = sp + cell_of(i, c, safe);
                t[c] += w[i];
                t[K] += 1.0;
            }
        } else {
            constexpr std::size_t D = 24;
            std::size_t cell[kStretch], slot[kStretch];
            const std::size_t nb = i1 - i0;
            for (std::size_t j = 0; j < nb; ++j) cell[j] = cell_of(i0 + j, slot[j], safe);
            for (std::size_t j = 0; j < nb && j < D; ++j) __builtin_prefetch(sp + cell[j], 1);
            for (std::size_t j = 0; j < nb; ++j) {
                if (j + D < nb) __builtin_prefetch(sp + cell[j + D], 1);
                double* t = sp + cell[j];
                t[slot[j]] += w[i0 + j];
                t[K] += 1.0;
            }
        }
    };
    bool bad = false;
    for (std::size_t i0 = r0; i0 < r1; i0 += kStretch) {
        const std::size_t i1 = std::min(r1, i0 + kStretch);
        prefetch_stretch(in, d, i1, r1);
        prefetch_rows(ct, i1, r1);
        if (stretch_ok(in, d, i0, i1, G) && codes_ok(ct, i0, i1, lim_c)) {
            add(i0, i1, std::false_type{});
        } else {
            bad = true;
            if (in.check_codes) return true;
            add(i0, i1, std::true_type{});
        }
    }
    return bad;
}

template <bool DOM>
bool cat_cells_dispatch(bool map, bool far, const DomainInput& in, std::size_t r0, std::size_t r1,
                        const DesignSpec& d, std::size_t G, std::size_t K, std::size_t pairs, double* S) {
    if (map)
        return far ? cat_cells_block<DOM, true, true>(in, r0, r1, d, G, K, pairs, S)
                   : cat_cells_block<DOM, true, false>(in, r0, r1, d, G, K, pairs, S);
    return far ? cat_cells_block<DOM, false, true>(in, r0, r1, d, G, K, pairs, S)
               : cat_cells_block<DOM, false, false>(in, r0, r1, d, G, K, pairs, S);
}

// The one pass of shares and counts over fixed blocks of rows, one table per
// block added in block order (the same result to the bit on any number of
// threads). Per domain the rows and the weights (in all and per category),
// and the units met (flagged in `seen`), are then read off the cells, and
// the table is narrowed in place to S[(unit * G + g) * K + c], the weights
// per (unit, domain, category).
void cat_cells_pass(const DomainInput& in, std::size_t n, const DesignSpec& d, std::size_t G, std::size_t K,
                    std::vector<double>& S, std::vector<unsigned char>& seen,
                    std::vector<std::int64_t>& count, std::vector<double>& wsum, std::vector<double>& ysum) {
    const std::size_t pairs = seen.size(), Z = K + 1;
    const std::size_t cells = pairs * G * Z;
    const parallel::Blocks blocks = table_blocks(n, cells);
    const bool dom = in.domain != nullptr, map = in.cat_map != nullptr;
    const bool far = cells * sizeof(double) > kCachedTable;
    // No domain, unit or raw key: every row's code is out of range.
    if (cells == 0 || (map && in.n_cat_raw == 0)) throw BadCode{};
    parallel::fold_blocks(blocks, parallel::threads_for(n), cells, S, [&](std::size_t b, double* t) {
        const std::size_t r0 = blocks.begin(b), r1 = blocks.end(b);
        const bool bad = dom ? cat_cells_dispatch<true>(map, far, in, r0, r1, d, G, K, pairs, t)
                             : cat_cells_dispatch<false>(map, far, in, r0, r1, d, G, K, pairs, t);
        if (bad && in.check_codes) throw BadCode{};
    });
    std::vector<double> rows(G, 0.0);
    double* const base = S.data();
    for (std::size_t k = 0; k < pairs; ++k) {
        double met = 0.0;
        for (std::size_t g = 0; g < G; ++g) {
            const std::size_t cell = k * G + g;
            const double* t = base + cell * Z;
            double* out = base + cell * K;  // never after t: narrowed in place
            for (std::size_t c = 0; c < K; ++c) {
                const double v = t[c];
                ysum[g * K + c] += v;
                out[c] = v;
            }
            rows[g] += t[K];
            met += t[K];
        }
        seen[k] = met > 0.0;
    }
    S.resize(pairs * G * K);
    for (std::size_t g = 0; g < G; ++g) {
        double W = 0.0;
        for (std::size_t c = 0; c < K; ++c) W += ysum[g * K + c];
        wsum[g] = W;
        count[g] = static_cast<std::int64_t>(rows[g]);
    }
}

// Pass 1 of the two-pass road: the weight totals, row counts and weighted
// totals of y (or of each category) and x per domain (the design is read by
// the design passes that follow). Each block of rows is read in one
// sequential loop over every stream (the hardware fetches them ahead together)
// that checks the codes and stages what the accumulation needs; the block is
// accumulated only once all its codes are known good. Four interleaved sets of
// accumulators break the add chains through memory when few domains repeat
// row after row.
template <bool CAT, bool RX>
void totals_pass(const DomainInput& in, std::size_t n, std::size_t G, std::size_t K,
                 std::vector<std::int64_t>& count, std::vector<double>& wsum, std::vector<double>& xsum,
                 std::vector<double>& ysum) {
    constexpr std::size_t L = 4;
    std::vector<double> ws(L * G, 0.0), xs(L * G, 0.0), ys(L * G * K, 0.0);
    std::vector<std::int64_t> cn(L * G, 0);
    double* __restrict pw = ws.data();
    double* __restrict px = xs.data();
    double* __restrict py = ys.data();
    std::int64_t* __restrict pc = cn.data();
    const double* __restrict w = in.w;
    const double* __restrict y = in.y;
    const double* __restrict x = in.x;
    const std::int32_t* __restrict dm = in.domain;
    const std::int64_t dlo = in.domain_lo;
    const std::int32_t* __restrict ct = in.cat;
    const bool check = in.check_codes;
    const auto lim_d = static_cast<std::uint64_t>(G);
    const auto lim_c = static_cast<std::uint64_t>(K);
    constexpr std::size_t B = 512;
    std::size_t gl[B], cv[B];
    double wv[B], yv[B], xv[B];
    for (std::size_t i0 = 0; i0 < n; i0 += B) {
        const std::size_t nb = std::min(B, n - i0);
        std::uint64_t bad = 0;
        for (std::size_t j = 0; j < nb; ++j) {
            const std::size_t i = i0 + j;
            const auto g = dm ? domain_code(dm, i, dlo) : 0;
            bad |= static_cast<std::uint64_t>(g >= lim_d);
            const double wi = w[i];
            gl[j] = g * L + (i & (L - 1));
            wv[j] = wi;
            if constexpr (CAT) {
                const auto c = static_cast<std::uint64_t>(ct[i]);
                bad |= static_cast<std::uint64_t>(c >= lim_c);
                cv[j] = static_cast<std::size_t>(c);
            } else {
                yv[j] = wi * y[i];
            }
            if constexpr (RX) xv[j] = wi * x[i];
        }
        if (bad && check) throw BadCode{};
        for (std::size_t j = 0; j < nb; ++j) {
            const std::size_t g = gl[j];
            pw[g] += wv[j];
            ++pc[g];
            if constexpr (CAT) py[g * K + cv[j]] += wv[j];
            else py[g] += yv[j];
            if constexpr (RX) px[g] += xv[j];
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t l = 0; l < L; ++l) {
            const std::size_t gi = g * L + l;
            wsum[g] += pw[gi];
            xsum[g] += px[gi];
            count[g] += pc[gi];
            for (std::size_t c = 0; c < K; ++c) ysum[g * K + c] += py[gi * K + c];
        }
    }
}

// Score rows of the one-pass road: per unit of a stratum with two or more
// units, its score totals (before division by the domains' divisors) less the
// stratum's mean, scaled by sqrt(f_h * m / (m - 1)), and then divided by the
// divisor of its column when `dcol` (C entries) is given: the same operations
// in the same order as a later division, in the one sweep that scales.
// With `absdev` (C entries) given, adds to it per column the magnitudes of
// the totals less the stratum's mean, before they are scaled.
// Returns false, writing nothing, when a stratum with a non-zero factor holds
// a single unit (its rows then act as units, which needs the rows again).
bool cat_score_rows(Kind kind, std::vector<double>& S, const Nesting& nst, std::size_t no, std::size_t G,
                    std::size_t K, const double* fpc, const double* centre, ScoreRows& z,
                    const double* dcol = nullptr, double* absdev = nullptr) {
    const std::size_t C = G * K;
    std::size_t rows = 0;
    for (std::size_t h = 0; h < no; ++h) {
        const double f = fpc ? fpc[h] : 1.0;
        const auto m = static_cast<std::size_t>(nst.unit_start[h + 1] - nst.unit_start[h]);
        if (f == 0.0) continue;
        if (m == 1) return false;
        if (m >= 2) rows += m;
    }
    // The rows are formed in place: units are numbered in (stratum, PSU)
    // order, so the row of a unit never lies after its cells in S.
    double* const base = S.data();
    double* out = base;
    std::vector<double> cbar(C);
    for (std::size_t h = 0; h < no; ++h) {
        const double f = fpc ? fpc[h] : 1.0;
        const auto u0 = static_cast<std::size_t>(nst.unit_start[h]);
        const auto u1 = static_cast<std::size_t>(nst.unit_start[h + 1]);
        if (f == 0.0 || u1 - u0 < 2) continue;
        double* zh = out;
        for (std::size_t u = u0; u < u1; ++u) {
            const double* t = base + static_cast<std::size_t>(nst.unit_inner[u]) * C;
            if (kind == Kind::Share) {
                for (std::size_t g = 0; g < G; ++g) {
                    const double* tg = t + g * K;
                    double sg = 0.0;
                    for (std::size_t c = 0; c < K; ++c) sg += tg[c];
                    const double* p = centre + g * K;
                    for (std::size_t c = 0; c < K; ++c) out[g * K + c] = tg[c] - p[c] * sg;
                }
            } else if (t != out) {
                std::memmove(out, t, C * sizeof(double));
            }
            out += C;
        }
        const double m = static_cast<double>(u1 - u0);
        std::fill(cbar.begin(), cbar.end(), 0.0);
        for (const double* row = zh; row < out; row += C)
            for (std::size_t c = 0; c < C; ++c) cbar[c] += row[c];
        for (auto& c : cbar) c /= m;
        const double sc = std::sqrt(f * m / (m - 1.0));
        if (absdev) {
            double* __restrict ad = absdev;
            for (const double* row = zh; row < out; row += C)
                for (std::size_t c = 0; c < C; ++c) ad[c] += std::fabs(row[c] - cbar[c]);
        }
        if (dcol) {
            const double* __restrict dc = dcol;
            for (double* row = zh; row < out; row += C)
                for (std::size_t c = 0; c < C; ++c) row[c] = (row[c] - cbar[c]) * sc / dc[c];
        } else {
            for (double* row = zh; row < out; row += C)
                for (std::size_t c = 0; c < C; ++c) row[c] = (row[c] - cbar[c]) * sc;
        }
    }
    S.resize(rows * C);
    z.values = std::move(S);
    z.n_rows = rows;
    return true;
}

}  // namespace

namespace {

// What the drivers of one request share: its input (raw category keys
// mapped to categories once a road needs the categories per row), its
// sizes, and the weighted totals of y (or of each category) per domain.
struct Request {
    DomainInput in;
    std::size_t n = 0, G = 1, K = 1, C = 1, no = 1;
    bool cat = false, rx = false;
    std::vector<double> ysum;
    std::vector<std::int32_t> mapped;

    Request(const DomainInput& given, std::size_t rows, const DesignSpec& d) : in(given), n(rows) {
        G = in.domain ? in.n_domains : 1;
        cat = is_categorical(in.kind);
        K = cat ? in.n_cat : 1;
        C = G * K;
        rx = needs_x(in.kind);
        no = n_outer(d);
        ysum.assign(G * K, 0.0);
    }

    void map_categories() {
        if (!cat || !in.cat_map) return;
        mapped.resize(n);
        const std::int32_t* ct = in.cat;
        const code_t* mp = in.cat_map;
        const auto lim = static_cast<std::uint64_t>(in.n_cat_raw);
        if (in.check_codes)
            for (std::size_t i = 0; i < n; ++i)
                if (static_cast<std::uint64_t>(ct[i]) >= lim) throw BadCode{};
        for (std::size_t i = 0; i < n; ++i) mapped[i] = static_cast<std::int32_t>(mp[ct[i]]);
        in.cat = mapped.data();
        in.cat_map = nullptr;
    }
};

// Per domain: the centre of its scores, the divisor of its scores and
// whether its scores count (see EstimatorScores); for means and ratios on the
// two-pass road, the rest of the centre (`lo`, empty when not formed).
struct Centres {
    std::vector<double> centre, div, lo;
    std::vector<unsigned char> valid;
};

// The state of the one pass of means, totals and ratios: per domain the
// centre the values were taken from (`shift`) and the totals of the values
// less it (`asum`); the (unit, domain) cells; and per domain what judges the
// centre once the score rows are formed (see recentre): the magnitudes of
// the units' divisor totals (`wmag`) and of the units' score totals less
// their stratum's mean (`dev`), over the strata that enter the covariance.
struct ScalarPass {
    std::vector<double> shift, asum, cells, wmag, dev;
    std::vector<double> cell_rows;  // rows per (unit, domain), for tested groups
};

void scalar_pass_once(const Request& q, const DesignSpec& d, ScalarPass& sp, std::vector<unsigned char>& seen,
                      DomainResult& r) {
    std::fill(seen.begin(), seen.end(), 0);
    const auto run = [&](auto kind) {
        scalar_cells_pass<decltype(kind)::value>(q.in, q.n, d, q.G, sp.shift.data(), sp.cells, seen, r.count,
                                                 r.wsum, r.xsum, sp.asum, sp.cell_rows);
    };
    if (q.in.kind == Kind::Mean) run(std::integral_constant<Kind, Kind::Mean>{});
    else if (q.in.kind == Kind::Ratio) run(std::integral_constant<Kind, Kind::Ratio>{});
    else run(std::integral_constant<Kind, Kind::Total>{});
    ++r.passes;
}

// How far beside the spread of the unit totals a centre may lie (see
// recentre): the extra rounding it brings stays within this many units in the
// last place of the deviations that make the variance.
constexpr double kPoorCentre = 64.0;

// A centre c is poor when the estimate e lies far from it beside the spread
// of the unit totals of the scores. The total of unit u is read as
// A_u - (e - c) W_u, A_u the sum of w (y - c) (ratios: w (y - c x)) and W_u
// that of w (ratios: w x), so its rounding beyond that of the two-pass form
// grows with |e - c| |W_u| (the terms and the partial sums of A_u carry the
// offset too). The pass forms what judges it anyway, over the strata that
// enter the covariance: sum_u |W_u| as it reads the cells, and D, the sum of
// the magnitudes of the unit totals less their stratum's mean (the
// deviations whose squares make the variance), as it forms the score rows.
// While |e - c| sum_u |W_u| exceeds kPoorCentre D, the domain's centre
// becomes its estimate and the pass is repeated. Rounding cannot hide a poor
// centre: it moves D by about eps |e - c| sum_u |W_u| at most, far below
// what would pass the test. A centre within a fraction of the values' spread
// of the estimate, as the sampled centres are on survey data, passes it
// with a wide margin whenever the units hold fewer than about a million rows
// each. True when a centre moved; each domain keeps its own centre, and the
// passes depend on the data alone, never on the threads.
bool recentre(const Request& q, const DomainResult& r, ScalarPass& sp, const Centres& c) {
    bool redo = false;
    for (std::size_t g = 0; g < q.G; ++g) {
        if (!c.valid[g]) continue;
        const double dv = q.in.kind == Kind::Mean ? r.wsum[g] : r.xsum[g];
        const double off = sp.asum[g] / dv;
        if (!std::isfinite(off) || !(std::fabs(off) * sp.wmag[g] > kPoorCentre * sp.dev[g])) continue;
        const double next = sp.shift[g] + off;
        if (!std::isfinite(next) || next == sp.shift[g]) continue;
        sp.shift[g] = next;
        redo = true;
    }
    return redo;
}

// Means, totals and ratios on the one-pass road: the domain totals and, per
// (unit, domain), the totals from which the unit totals of the scores
// follow; the units met. The centres are those of sp.shift.
Nesting scalar_driver(Request& q, const DesignSpec& d, DomainResult& r, ScalarPass& sp) {
    std::vector<unsigned char> seen(d.n_units, 0);
    scalar_pass_once(q, d, sp, seen, r);
    // The totals of y: the centre's share added back (totals: as summed).
    for (std::size_t g = 0; g < q.G; ++g)
        q.ysum[g] = q.in.kind == Kind::Total  ? sp.asum[g]
                    : q.in.kind == Kind::Mean ? sp.shift[g] * r.wsum[g] + sp.asum[g]
                                              : sp.shift[g] * r.xsum[g] + sp.asum[g];
    return nest_units(seen, d.unit_stratum, q.no);
}

// Shares and counts on the one-pass road: the weights per (unit, domain,
// category), from which the estimates and the unit score totals follow.
Nesting cat_driver(Request& q, const DesignSpec& d, DomainResult& r, std::vector<double>& cells) {
    std::vector<unsigned char> seen(d.n_units, 0);
    cat_cells_pass(q.in, q.n, d, q.G, q.K, cells, seen, r.count, r.wsum, q.ysum);
    ++r.passes;
    return nest_units(seen, d.unit_stratum, q.no);
}

// Pass 1 of the two-pass road.
void totals_driver(Request& q, DomainResult& r) {
    if (q.cat && q.rx) totals_pass<true, true>(q.in, q.n, q.G, q.K, r.count, r.wsum, r.xsum, q.ysum);
    else if (q.cat) totals_pass<true, false>(q.in, q.n, q.G, q.K, r.count, r.wsum, r.xsum, q.ysum);
    else if (q.rx) totals_pass<false, true>(q.in, q.n, q.G, q.K, r.count, r.wsum, r.xsum, q.ysum);
    else totals_pass<false, false>(q.in, q.n, q.G, q.K, r.count, r.wsum, r.xsum, q.ysum);
    ++r.passes;
}

// Estimates and centres of means, totals and ratios. A domain is present
// when it may be estimated (W > 0, or W != 0 for the whole sample); a total
// of a domain whose rows all weigh 0 is 0.
void scalar_estimates(const Request& q, DomainResult& r, Centres& c) {
    for (std::size_t g = 0; g < q.G; ++g) {
        const double W = r.wsum[g], X = r.xsum[g], S = q.ysum[g];
        const bool present = q.in.whole_sample || W > 0.0;
        const bool ok = q.in.whole_sample ? W != 0.0 : W > 0.0;
        if (q.in.kind == Kind::Mean) {
            c.valid[g] = ok;
            c.div[g] = ok ? W : 1.0;
            if (ok) c.centre[g] = r.est[g] = S / W;
        } else if (q.in.kind == Kind::Total) {
            if (present || (W == 0.0 && r.count[g] > 0)) r.est[g] = S;
        } else {
            c.valid[g] = present && X != 0.0;
            c.div[g] = c.valid[g] ? X : 1.0;
            if (present) r.est[g] = S / X;
            if (c.valid[g]) c.centre[g] = S / X;
        }
    }
}

// Estimates and centres of shares, counts and shares over x.
void cat_estimates(const Request& q, DomainResult& r, Centres& c) {
    const std::size_t K = q.K;
    for (std::size_t g = 0; g < q.G; ++g) {
        const double W = r.wsum[g], X = r.xsum[g];
        const bool present = q.in.whole_sample || W > 0.0;
        const bool ok = q.in.whole_sample ? W != 0.0 : W > 0.0;
        const double* S = q.ysum.data() + g * K;
        double* est = r.est.data() + g * K;
        double* cg = c.centre.data() + g * K;
        if (q.in.kind == Kind::Share) {
            const double ws = W == 0.0 ? 1.0 : W;
            c.valid[g] = 1;
            c.div[g] = ws;
            for (std::size_t k = 0; k < K; ++k) {
                cg[k] = S[k] / ws;
                if (ok) est[k] = S[k] / W;
            }
        } else if (q.in.kind == Kind::Count) {
            if (present || (W == 0.0 && r.count[g] > 0)) std::copy(S, S + K, est);
        } else {
            c.valid[g] = present && X != 0.0;
            c.div[g] = c.valid[g] ? X : 1.0;
            for (std::size_t k = 0; k < K; ++k) {
                if (present) est[k] = S[k] / X;
                if (c.valid[g]) cg[k] = S[k] / X;
            }
        }
    }
}

Centres domain_centres(const Request& q, DomainResult& r) {
    Centres c;
    r.est.assign(q.G * q.K, std::numeric_limits<double>::quiet_NaN());
    c.centre.assign(q.G * q.K, 0.0);
    c.div.assign(q.G, 1.0);
    c.valid.assign(q.G, 0);
    if (q.cat) cat_estimates(q, r, c);
    else scalar_estimates(q, r, c);
    return c;
}

// Per tested group (DomainInput::tested): the units its rows lie in and its
// degrees of freedom (units less strata, at least 1; 0 without rows), from
// the rows of each (unit, domain) cell, units numbered stratum by stratum.
// On a design without PSUs the units are the strata and a group's rows are
// its units.
void tested_design(const DomainInput& in, const DesignSpec& d, const std::vector<double>& cell_rows,
                   std::size_t G, DomainResult& r) {
    const std::size_t T = in.n_tested;
    std::vector<double> rows(T, 0.0), here(T);
    std::vector<std::int64_t> units(T, 0), strata(T, 0), last(T, -1);
    for (std::size_t u = 0; u < d.n_units; ++u) {
        std::fill(here.begin(), here.end(), 0.0);
        for (std::size_t g = 0; g < G; ++g)
            here[static_cast<std::size_t>(in.tested[g])] += cell_rows[u * G + g];
        const std::int64_t h = d.unit_stratum[u];
        for (std::size_t k = 0; k < T; ++k) {
            if (!(here[k] > 0.0)) continue;
            rows[k] += here[k];
            ++units[k];
            if (last[k] != h) ++strata[k];
            last[k] = h;
        }
    }
    r.tested_units.assign(T, 0);
    r.tested_df.assign(T, 0.0);
    for (std::size_t k = 0; k < T; ++k) {
        r.tested_units[k] = d.rows_as_psus ? static_cast<std::int64_t>(rows[k]) : units[k];
        if (rows[k] > 0.0) r.tested_df[k] = std::max(1.0, static_cast<double>(r.tested_units[k] - strata[k]));
    }
}

// ------------------------------------------------------------ rows as units: the estimators
//
// Means, totals and ratios (rows_scalar_road): the score of row i of domain
// g is v_i = u_i - o_g q_i, with u_i = w_i (y_i - c_g) (ratios:
// w_i (y_i - c_g x_i); totals: w_i y_i), q_i = w_i (ratios: w_i x_i), c_g a
// provisional centre of the domain and o_g the rest of its estimate
// (sum u / sum q), known once the pass is done. Per (stratum, domain) cell
// the pass keeps the rows, the sums of w and q, and of a = u - cu and
// b = q - cq (cu, cq provisional centres of the cell): sum a, sum b, sum a^2,
// sum a b and sum b^2. Their offsets are taken off exactly (M2 of a is
// sum a^2 - (sum a)^2 / N, and so on), and M2 of v is
// M2(a) - 2 o C(a, b) + o^2 M2(b): the scores of the two-pass form, centred
// on the cell's mean, in one pass.
//
// Shares and counts (rows_cat_road): the score of a row of domain g and
// category c is w_i a_c, with a_c = e_c - p_g (counts: e_c). Per (stratum,
// domain, category) the pass keeps the rows n, and of b = w - cw (cw a
// provisional centre of the weights there) sum b and sum b^2: a row costs
// three sums whatever the number of categories. With P_c = n cw + sum b,
// wbar_c = P_c / n and V_c = sum b^2 - (sum b)^2 / n, a cell's
//   S = sum_c P_c a_c,  M2 = sum_c [V_c a_c a_c' + n_c r_c r_c'],
//   r_c = wbar_c a_c - S / N,
// its rows' scatter within categories and between them: terms of one sign.
//
// The provisional centres come from the rows spread evenly over the sample
// that give the domains' centres (provisional_centres): per cell the mean of
// its sampled rows, else that of its stratum, else of all the sampled rows.
// A centre is poor when, over a domain (or domain and category), the sum of
// (sum a)^2 / N over its cells of two rows or more (a single row's M2 is 0
// whatever its centre) exceeds kPoorCentre times the sum of their M2 (the offsets then cost more than that
// many units in the last place of the sums of squares), and likewise for the domain's centre c_g when o_g^2
// sum q^2 exceeds kPoorCentre^2 sum M2(v). The pass is then repeated (at most twice) from the cells' means
// and the domains' estimates. The judgement depends on the data alone, never on the threads.

// Two doubles added as one (one instruction where the target has it).
typedef double Pair __attribute__((vector_size(16), may_alias));

// Slots of a (stratum, domain) cell of the rows road of means, totals and
// ratios, in pairs: (sum a, sum b), (sum a^2, sum a b), (sum b^2, rows),
// (sum w, 0). The last pair only for ratios (sum w is else rows cq + sum b).
enum RowSlot : std::size_t { kSumA, kSumB, kSumAA, kSumAB, kSumBB, kRows, kSumW, kRowSlots = 8 };

// Lanes per cell: with few cells, rows i and i + 1 add to different copies
// of their cell, so that the sums of one cell do not wait on each other.
inline std::size_t row_lanes(std::size_t cells) { return cells < 64 ? 4 : 1; }

// The unit of row i (a stratum; 0 where the design leaves the ids out).
template <bool UNIT>
inline std::uint64_t unit_id(const code_t* un, std::size_t i) {
    if constexpr (UNIT) return static_cast<std::uint64_t>(static_cast<std::int64_t>(un[i]));
    else return 0;
}

// Rows [r0, r1) of the rows road of means, totals and ratios into a block's
// table (cells x lanes x kRowSlots). By stretches: the codes checked in one
// sweep, then the rows added; a stretch with a code out of range is added
// with every code checked, a bad row going to cell 0, and reported.
template <Kind KD, bool DOM, bool UNIT, bool SCALED>
bool rows_scalar_block(const DomainInput& in, std::size_t r0, std::size_t r1, const DesignSpec& d,
                       std::size_t G, std::size_t L, const double* cg, const double* cen, const double* scale,
                       double* table) {
    const double* __restrict w = in.w;
    const double* __restrict y = in.y;
    const double* __restrict x = in.x;
    const code_t* __restrict un = d.unit;
    const Pair* __restrict cp = reinterpret_cast<const Pair*>(cen);
    Pair* __restrict tp = reinterpret_cast<Pair*>(table);
    const auto lim_u = static_cast<std::uint64_t>(d.n_units);
    const auto lim_d = static_cast<std::uint64_t>(G);
    const double c0 = cg[0];
    const auto add = [&](std::size_t i0, std::size_t i1, auto safe) {
        for (std::size_t i = i0; i < i1; ++i) {
            std::uint64_t u = unit_id<UNIT>(un, i);
            std::uint64_t g = DOM ? domain_code(in.domain, i, in.domain_lo) : 0;
            if constexpr (decltype(safe)::value) {
                const std::uint64_t keep =
                    0 - (static_cast<std::uint64_t>(u < lim_u) & static_cast<std::uint64_t>(g < lim_d));
                u &= keep;
                g &= keep;
            }
            const std::size_t id = static_cast<std::size_t>(u * G + g);
            const double wi = w[i], yi = y[i], c = DOM ? cg[g] : c0;
            Pair uq;
            if constexpr (KD == Kind::Mean) {
                uq = Pair{wi * (yi - c), wi};
            } else if constexpr (KD == Kind::Ratio) {
                const double xi = x[i];
                uq = Pair{wi * (yi - c * xi), wi * xi};
            } else {
                uq = Pair{wi * yi, wi};
            }
            if constexpr (SCALED) uq *= reinterpret_cast<const Pair*>(scale)[g];
            const Pair ab = uq - cp[id];
            Pair* t = tp + (id * L + (i & (L - 1))) * (kRowSlots / 2);
            t[0] += ab;
            t[1] += ab * ab[0];
            t[2] += Pair{ab[1] * ab[1], 1.0};
            if constexpr (KD == Kind::Ratio) t[3] += Pair{wi, 0.0};
        }
    };
    bool bad = false;
    for (std::size_t i0 = r0; i0 < r1; i0 += kStretch) {
        const std::size_t i1 = std::min(r1, i0 + kStretch);
        if (stretch_ok(in, d, i0, i1, G)) {
            add(i0, i1, std::false_type{});
        } else {
            bad = true;
            if (in.check_codes) return true;
            add(i0, i1, std::true_type{});
        }
    }
    return bad;
}

// Adds the lanes of each cell of a pass's table in lane order, in place:
// the table becomes cells x `slots`.
void fold_lanes(std::vector<double>& table, std::size_t cells, std::size_t L, std::size_t slots) {
    if (L == 1) return;
    for (std::size_t id = 0; id < cells; ++id) {
        double* out = table.data() + id * slots;
        const double* in = table.data() + id * L * slots;
        for (std::size_t k = 0; k < slots; ++k) {
            double s = in[k];
            for (std::size_t l = 1; l < L; ++l) s += in[l * slots + k];
            out[k] = s;
        }
    }
    table.resize(cells * slots);
}

// The rows road's pass of means, totals and ratios into `table` (cells x
// kRowSlots) from the centres cg (per domain) and cen (cu, cq per cell); u
// and q taken times the powers of two of `scale` (per domain, null: none).
void rows_scalar_pass(const DomainInput& in, std::size_t n, const DesignSpec& d, std::size_t G,
                      const double* cg, const double* cen, const double* scale, std::vector<double>& table) {
    const std::size_t cells = d.n_units * G, L = row_lanes(cells), size = cells * L * kRowSlots;
    const parallel::Blocks blocks = table_blocks(n, size);
    if (d.n_units == 0 || G == 0) throw BadCode{};
    const auto run = [&](auto kind, auto dom, auto unit) {
        constexpr Kind KD = decltype(kind)::value;
        constexpr bool DOM = decltype(dom)::value, UNIT = decltype(unit)::value;
        parallel::fold_blocks(blocks, parallel::threads_for(n), size, table, [&](std::size_t b, double* t) {
            const std::size_t r0 = blocks.begin(b), r1 = blocks.end(b);
            const bool bad =
                scale ? rows_scalar_block<KD, DOM, UNIT, true>(in, r0, r1, d, G, L, cg, cen, scale, t)
                      : rows_scalar_block<KD, DOM, UNIT, false>(in, r0, r1, d, G, L, cg, cen, nullptr, t);
            if (bad && in.check_codes) throw BadCode{};
        });
    };
    const auto with_kind = [&](auto dom, auto unit) {
        if (in.kind == Kind::Mean) run(std::integral_constant<Kind, Kind::Mean>{}, dom, unit);
        else if (in.kind == Kind::Ratio) run(std::integral_constant<Kind, Kind::Ratio>{}, dom, unit);
        else run(std::integral_constant<Kind, Kind::Total>{}, dom, unit);
    };
    const auto with_dom = [&](auto unit) {
        if (in.domain) with_kind(std::true_type{}, unit);
        else with_kind(std::false_type{}, unit);
    };
    if (d.unit) with_dom(std::true_type{});
    else with_dom(std::false_type{});
    fold_lanes(table, cells, L, kRowSlots);
}

// Provisional centres of the rows roads' cells from the sampled rows: per
// cell the mean of `take(i, out)`'s `V` values of its sampled rows, else the
// mean over its unit's (stratum's) sampled rows, else over all of them, else
// 0. `take` returns false for a row left out.
template <std::size_t V, class F>
std::vector<double> sampled_cell_means(const DomainInput& in, std::size_t n, const DesignSpec& d,
                                       std::size_t G, const F& take) {
    const std::size_t cells = d.n_units * G;
    std::vector<double> cell(cells * (V + 1), 0.0), unit(d.n_units * (V + 1), 0.0), all(V + 1, 0.0);
    const auto add = [&](double* s, const double* v) {
        for (std::size_t k = 0; k < V; ++k) s[k] += v[k];
        s[V] += 1.0;
    };
    const auto sample = [&](std::size_t i) {
        const std::uint64_t u = d.unit ? static_cast<std::uint64_t>(static_cast<std::int64_t>(d.unit[i])) : 0;
        const std::uint64_t g = in.domain ? domain_code(in.domain, i, in.domain_lo) : 0;
        double v[V];
        if (u >= d.n_units || g >= G || !take(i, static_cast<std::size_t>(g), v)) return;
        for (std::size_t k = 0; k < V; ++k)
            if (!std::isfinite(v[k])) return;
        add(cell.data() + (u * G + g) * (V + 1), v);
        add(unit.data() + u * (V + 1), v);
        add(all.data(), v);
    };
    if (n <= kSampled)
        for (std::size_t i = 0; i < n; ++i) sample(i);
    else take_runs(in, n, in.domain ? kDomainRuns : kWholeRuns, sample);
    std::vector<double> out(cells * V, 0.0);
    for (std::size_t id = 0; id < cells; ++id) {
        const double* s = cell.data() + id * (V + 1);
        if (!(s[V] > 0.0)) s = unit.data() + (id / G) * (V + 1);
        if (!(s[V] > 0.0)) s = all.data();
        if (!(s[V] > 0.0)) continue;
        for (std::size_t k = 0; k < V; ++k) out[id * V + k] = s[k] / s[V];
    }
    return out;
}

// A centre is poor when the squared offsets of a group of cells
// (`offsets`: sum of (sum a)^2 / N) exceed kPoorCentre times their M2.
inline bool poor_offsets(double offsets, double m2) { return offsets > kPoorCentre * m2; }

// Powers of two per domain (empty: none): the scores' figures of domain g
// are taken times 2^-k[g], its divisor's times 2^-j[g].
struct RowScales {
    std::vector<int> k, j;
};

// The figures of the rows road of means, totals and ratios after its pass:
// per cell its rows, score totals S and M2 of its scores; per domain the
// rest of its centre (off) and whether a centre proved poor.
struct RowScalar {
    std::vector<double> cg, cen, table;  // centres and the pass's cells
    std::vector<double> N, S, M2, off;   // off: the rests, in the units of u over those of q
    // Scaling (empty: none): u and q of domain g taken times 2^-ku[g] and
    // 2^-kq[g] (`scale` holds the pairs of factors), for scores or divisors
    // beyond the safe range; every figure then in those units.
    std::vector<int> ku, kq;
    std::vector<double> scale;
    std::size_t G = 1;
    const double* factors() const { return scale.empty() ? nullptr : scale.data(); }
    int eu(std::size_t g) const { return ku.empty() ? 0 : ku[g]; }
    int eq(std::size_t g) const { return kq.empty() ? 0 : kq[g]; }
    double rows(std::size_t id) const { return N[id]; }
    const double* totals(std::size_t id) const { return S.data() + id; }
    void m2(std::size_t id, double* out) const { out[0] = M2[id]; }
};

// A cell's total of q: rows cq + sum b.
inline double cell_q(const double* t, double cq) { return t[kRows] * cq + t[kSumB]; }

// Per domain: weights, divisor totals (ratios: of w x), rows, and the sums of
// u, read off the cells.
void rows_scalar_totals(const Request& q, const RowScalar& rs, std::size_t units, DomainResult& r,
                        std::vector<double>& usum) {
    const std::size_t G = q.G;
    usum.assign(G, 0.0);
    std::fill(r.wsum.begin(), r.wsum.end(), 0.0);
    std::fill(r.xsum.begin(), r.xsum.end(), 0.0);
    std::vector<double> rows(G, 0.0);
    for (std::size_t id = 0; id < units * G; ++id) {
        const double* t = rs.table.data() + id * kRowSlots;
        const std::size_t g = id % G;
        const double Q = cell_q(t, rs.cen[id * 2 + 1]);
        rows[g] += t[kRows];
        r.wsum[g] += q.rx ? t[kSumW] : Q;
        if (q.rx) r.xsum[g] += Q;
        usum[g] += t[kRows] * rs.cen[id * 2] + t[kSumA];
    }
    for (std::size_t g = 0; g < G; ++g) {
        r.count[g] = static_cast<std::int64_t>(rows[g]);
        (q.rx ? r.xsum[g] : r.wsum[g]) = std::ldexp(q.rx ? r.xsum[g] : r.wsum[g], rs.eq(g));
    }
}

// Whether a domain's centre c_g proved poor (see above), from its rest `o`
// (in the units of u over those of q) and `rest` (in those of y): `shift`
// receives how far it moves.
bool poor_domain_centre(double cg, double o, double rest, double qsq, double m2v, double& shift) {
    shift = 0.0;
    if (o == 0.0 || !std::isfinite(o) || o * o * qsq <= kPoorCentre * kPoorCentre * m2v) return false;
    const double next = cg + rest;
    if (!std::isfinite(next) || next == cg) return false;
    shift = next - cg;
    return true;
}

// The cells' figures (N, S, M2) from the pass and the domains' rests; with
// `judge`, true when a centre proved poor (the next pass's centres then
// set: the cells' means, and the domains' estimates).
bool rows_scalar_cells(const Request& q, const Centres& c, RowScalar& rs, std::size_t units, bool judge) {
    const auto rest = [&](std::size_t g) { return std::ldexp(rs.off[g], rs.eu(g) - rs.eq(g)); };
    const std::size_t G = q.G, cells = units * G;
    const bool total = q.in.kind == Kind::Total;
    rs.N.assign(cells, 0.0);
    rs.S.assign(cells, 0.0);
    rs.M2.assign(cells, 0.0);
    std::vector<double> offs(G, 0.0), m2a(G, 0.0), m2v(G, 0.0), qsq(G, 0.0);
    for (std::size_t id = 0; id < cells; ++id) {
        const double* t = rs.table.data() + id * kRowSlots;
        const std::size_t g = id % G;
        const double N = t[kRows];
        rs.N[id] = N;
        if (!(N > 0.0) || (!c.valid[g] && !total)) continue;
        const double sa = t[kSumA], sb = t[kSumB], abar = sa / N, bbar = sb / N, o = rs.off[g];
        const double ma = t[kSumAA] - sa * abar, cab = t[kSumAB] - sa * bbar, mb = t[kSumBB] - sb * bbar;
        const double cu = rs.cen[id * 2], cq = rs.cen[id * 2 + 1];
        rs.S[id] = (N * cu + sa) - o * cell_q(t, cq);
        rs.M2[id] = total ? ma : ma - 2.0 * o * cab + o * o * mb;
        if (N > 1.0) offs[g] += sa * abar;  // a single row's M2 is 0 whatever its centre
        m2a[g] += ma;
        m2v[g] += rs.M2[id];
        qsq[g] += N * cq * cq + 2.0 * cq * sb + t[kSumBB];
    }
    if (!judge) return false;
    bool redo = false;
    std::vector<double> shift(G, 0.0);
    for (std::size_t g = 0; g < G; ++g) {
        if (!c.valid[g] && !total) continue;
        const bool poor_c =
            !total && poor_domain_centre(rs.cg[g], rs.off[g], rest(g), qsq[g], m2v[g], shift[g]);
        redo = redo || poor_c || poor_offsets(offs[g], m2a[g]);
    }
    if (!redo) return false;
    // the cells' means as their centres; a domain whose centre moves by s
    // moves the means of its u by -s times those of q
    for (std::size_t id = 0; id < cells; ++id) {
        const double* t = rs.table.data() + id * kRowSlots;
        if (!(t[kRows] > 0.0)) continue;
        const std::size_t g = id % G;
        const double qbar = rs.cen[id * 2 + 1] + t[kSumB] / t[kRows];
        rs.cen[id * 2] =
            rs.cen[id * 2] + t[kSumA] / t[kRows] - shift[g] * std::ldexp(qbar, rs.eq(g) - rs.eu(g));
        rs.cen[id * 2 + 1] = qbar;
    }
    for (std::size_t g = 0; g < G; ++g) rs.cg[g] += shift[g];
    return true;
}

// Whether the rows road applies to a request: a design without PSUs, a
// covariance wanted, an estimator it reads, and tables of affordable size.
bool rows_road_applies(const Request& q, const DesignSpec& d) {
    if (!d.rows_as_psus || !q.in.want_cov || q.n == 0 || d.n_units == 0) return false;
    switch (q.in.kind) {
        case Kind::Mean:
        case Kind::Total:
        case Kind::Ratio:
            return dense_ok(d.n_units * q.G, kRowSlots, q.n);
        case Kind::Share:
        case Kind::Count:
            return dense_ok(d.n_units * q.G, 3 * q.K, q.n) && (!q.in.cat_map || q.in.n_cat_raw > 0);
        default:
            return false;
    }
}

// Means, totals and ratios on the rows road: the pass from the provisional
// centres, repeated (at most twice) while a centre proves poor; then the
// estimates, the centres and the covariance (before division by the
// domains' divisors).
void rows_scalar_road(Request& q, const DesignSpec& d, DomainResult& r, Centres& c,
                      const std::vector<double>& factor, const RowScales& sc,
                      std::vector<unsigned char>& zero) {
    RowScalar rs;
    rs.G = q.G;
    rs.ku = sc.k;
    rs.kq = sc.j;
    if (!sc.k.empty())
        for (std::size_t g = 0; g < q.G; ++g) {
            rs.scale.push_back(std::ldexp(1.0, -rs.eu(g)));
            rs.scale.push_back(std::ldexp(1.0, -rs.eq(g)));
        }
    const bool total = q.in.kind == Kind::Total;
    rs.cg = provisional_centres(q.in, q.n, q.G, d.n_units, r.passes);
    const auto sampled = [&](std::size_t i, std::size_t g, double* v) {
        const double wi = q.in.w[i], yi = q.in.y[i];
        if (q.in.kind == Kind::Ratio) {
            v[0] = wi * (yi - rs.cg[g] * q.in.x[i]);
            v[1] = wi * q.in.x[i];
        } else {
            v[0] = total ? wi * yi : wi * (yi - rs.cg[g]);
            v[1] = wi;
        }
        v[0] = std::ldexp(v[0], -rs.eu(g));
        v[1] = std::ldexp(v[1], -rs.eq(g));
        return true;
    };
    rs.cen = sampled_cell_means<2>(q.in, q.n, d, q.G, sampled);
    std::vector<double> usum;
    for (int round = 0;; ++round) {
        rows_scalar_pass(q.in, q.n, d, q.G, rs.cg.data(), rs.cen.data(), rs.factors(), rs.table);
        ++r.passes;
        rows_scalar_totals(q, rs, d.n_units, r, usum);
        for (std::size_t g = 0; g < q.G; ++g) {
            const double u = std::ldexp(usum[g], rs.eu(g));
            q.ysum[g] = total ? u : rs.cg[g] * (q.in.kind == Kind::Mean ? r.wsum[g] : r.xsum[g]) + u;
        }
        c = domain_centres(q, r);
        rs.off.assign(q.G, 0.0);
        if (!total)
            for (std::size_t g = 0; g < q.G; ++g)
                if (c.valid[g]) {
                    rs.off[g] = usum[g] / std::ldexp(c.div[g], -rs.eq(g));
                    c.centre[g] = r.est[g] = rs.cg[g] + std::ldexp(rs.off[g], rs.eu(g) - rs.eq(g));
                }
        if (!rows_scalar_cells(q, c, rs, d.n_units, round < 2)) break;
    }
    r.cov.assign(q.C * q.C, 0.0);
    rows_cov(rs, row_strata(d, rs.N, q.G, factor), factor, q.G, 1, r.cov);
    r.design = rows_summary(d, rs.N, q.G);
    if (q.in.tested) tested_design(q.in, d, rs.N, q.G, r);
    // the scores of a domain without rows, or not estimated, are all 0
    zero.assign(q.G, 0);
    for (std::size_t g = 0; g < q.G; ++g) zero[g] = r.count[g] == 0 || (!total && !c.valid[g]);
}

// Slots of a (cell, category) of the rows road of shares and counts:
// sum b, sum b^2, rows, 0.
enum CatSlot : std::size_t { kCatSumB, kCatSumBB, kCatRows, kCatSlots = 4 };

// Rows [r0, r1) of the rows road of shares and counts into a block's table
// (cells x categories x lanes x kCatSlots). By stretches: the codes checked
// in one sweep, then added; a stretch with a bad code is added with every
// code checked, a bad row going to cell 0, category 0, and reported.
template <bool DOM, bool MAP, bool UNIT, bool SCALED>
bool rows_cat_block(const DomainInput& in, std::size_t r0, std::size_t r1, const DesignSpec& d, std::size_t G,
                    std::size_t K, std::size_t L, const double* cen, const double* sw, double* table) {
    const double* __restrict w = in.w;
    const std::int32_t* __restrict ct = in.cat;
    const code_t* __restrict mp = in.cat_map;
    const code_t* __restrict un = d.unit;
    Pair* __restrict tp = reinterpret_cast<Pair*>(table);
    const auto lim_u = static_cast<std::uint64_t>(d.n_units);
    const auto lim_d = static_cast<std::uint64_t>(G);
    const auto lim_c = static_cast<std::uint64_t>(MAP ? in.n_cat_raw : K);
    bool bad = false;
    const auto add = [&](std::size_t i0, std::size_t i1, auto safe) {
        for (std::size_t i = i0; i < i1; ++i) {
            std::uint64_t u = unit_id<UNIT>(un, i);
            std::uint64_t g = DOM ? domain_code(in.domain, i, in.domain_lo) : 0;
            std::uint64_t k = static_cast<std::uint64_t>(ct[i]);
            if constexpr (decltype(safe)::value) {
                const std::uint64_t ok = static_cast<std::uint64_t>(u < lim_u) &
                                         static_cast<std::uint64_t>(g < lim_d) &
                                         static_cast<std::uint64_t>(k < lim_c);
                const std::uint64_t keep = 0 - ok;
                u &= keep;
                g &= keep;
                k &= keep;
            }
            const std::size_t slot = (u * G + g) * K + (MAP ? static_cast<std::size_t>(mp[k]) : k);
            const double b = (SCALED ? w[i] * sw[g] : w[i]) - cen[slot];
            Pair* t = tp + (slot * L + (i & (L - 1))) * (kCatSlots / 2);
            t[0] += Pair{b, b} * Pair{1.0, b};
            t[1] += Pair{1.0, 0.0};
        }
    };
    for (std::size_t i0 = r0; i0 < r1; i0 += kStretch) {
        const std::size_t i1 = std::min(r1, i0 + kStretch);
        if (stretch_ok(in, d, i0, i1, G) && codes_ok(ct, i0, i1, lim_c)) {
            add(i0, i1, std::false_type{});
        } else {
            bad = true;
            if (in.check_codes) return true;
            add(i0, i1, std::true_type{});
        }
    }
    return bad;
}

// The rows road's pass of shares and counts into `table` (cells x K x
// kCatSlots) from the weights' centres `cen` (cells x K); the weights taken
// times the powers of two of `sw` (per domain, null: none).
void rows_cat_pass(const DomainInput& in, std::size_t n, const DesignSpec& d, std::size_t G, std::size_t K,
                   const double* cen, const double* sw, std::vector<double>& table) {
    const std::size_t slots = d.n_units * G * K, L = row_lanes(slots), size = slots * L * kCatSlots;
    const parallel::Blocks blocks = table_blocks(n, size);
    const auto run = [&](auto dom, auto map, auto unit) {
        constexpr bool DOM = decltype(dom)::value, MAP = decltype(map)::value, UNIT = decltype(unit)::value;
        parallel::fold_blocks(blocks, parallel::threads_for(n), size, table, [&](std::size_t b, double* t) {
            const std::size_t r0 = blocks.begin(b), r1 = blocks.end(b);
            const bool bad =
                sw ? rows_cat_block<DOM, MAP, UNIT, true>(in, r0, r1, d, G, K, L, cen, sw, t)
                   : rows_cat_block<DOM, MAP, UNIT, false>(in, r0, r1, d, G, K, L, cen, nullptr, t);
            if (bad && in.check_codes) throw BadCode{};
        });
    };
    const auto with_dom = [&](auto map, auto unit) {
        if (in.domain) run(std::true_type{}, map, unit);
        else run(std::false_type{}, map, unit);
    };
    const auto with_map = [&](auto unit) {
        if (in.cat_map) with_dom(std::true_type{}, unit);
        else with_dom(std::false_type{}, unit);
    };
    if (d.unit) with_map(std::true_type{});
    else with_map(std::false_type{});
    fold_lanes(table, slots, L, kCatSlots);
}

// The figures of the rows road of shares and counts: the pass's table, the
// weights' centres, and per cell its rows and score totals; `p` the
// domains' shares (null for counts).
struct RowCat {
    std::vector<double> cen, table, N, S;
    const double* p = nullptr;
    std::size_t G = 1, K = 1;
    double rows(std::size_t id) const { return N[id]; }
    const double* totals(std::size_t id) const { return S.data() + id * K; }
    // sum_c [V_c a_c a_c' + n_c r_c r_c'] over the categories met in the cell
    void m2(std::size_t id, double* out) const {
        std::fill(out, out + K * K, 0.0);
        const double* t = table.data() + id * K * kCatSlots;
        const double* cw = cen.data() + id * K;
        const double* pg = p ? p + (id % G) * K : nullptr;
        const double* s = totals(id);
        const double N = rows(id);
        std::vector<double> a(K), rc(K);
        for (std::size_t c = 0; c < K; ++c) {
            const double* tc = t + c * kCatSlots;
            const double nc = tc[kCatRows];
            if (!(nc > 0.0)) continue;
            const double sb = tc[kCatSumB], V = tc[kCatSumBB] - sb * sb / nc, wbar = cw[c] + sb / nc;
            for (std::size_t k = 0; k < K; ++k) {
                a[k] = (k == c ? 1.0 : 0.0) - (pg ? pg[k] : 0.0);
                rc[k] = wbar * a[k] - s[k] / N;
            }
            for (std::size_t k = 0; k < K; ++k)
                for (std::size_t l = k; l < K; ++l) out[k * K + l] += V * a[k] * a[l] + nc * rc[k] * rc[l];
        }
        for (std::size_t k = 0; k < K; ++k)
            for (std::size_t l = 0; l < k; ++l) out[k * K + l] = out[l * K + k];
    }
};

// Per domain and category the weights, and per domain the weights and rows,
// read off the cells (taken back from the cells' scaling, `k`, when given).
void rows_cat_totals(Request& q, const RowCat& rc, std::size_t units, const std::vector<int>& k,
                     DomainResult& r) {
    const std::size_t G = q.G, K = q.K;
    std::fill(q.ysum.begin(), q.ysum.end(), 0.0);
    std::vector<double> rows(G, 0.0);
    for (std::size_t id = 0; id < units * G; ++id) {
        const std::size_t g = id % G;
        for (std::size_t c = 0; c < K; ++c) {
            const double* t = rc.table.data() + (id * K + c) * kCatSlots;
            rows[g] += t[kCatRows];
            q.ysum[g * K + c] += t[kCatRows] * rc.cen[id * K + c] + t[kCatSumB];
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        double W = 0.0;
        for (std::size_t c = 0; c < K; ++c) {
            if (!k.empty()) q.ysum[g * K + c] = std::ldexp(q.ysum[g * K + c], k[g]);
            W += q.ysum[g * K + c];
        }
        r.wsum[g] = W;
        r.count[g] = static_cast<std::int64_t>(rows[g]);
    }
}

// Whether the weights' centres of some domain and category proved poor; if
// so every met (cell, category) takes its mean weight as its centre.
bool rows_cat_recentre(const Request& q, RowCat& rc, std::size_t units) {
    const std::size_t G = q.G, K = q.K, cells = units * G;
    std::vector<double> offs(G * K, 0.0), m2(G * K, 0.0);
    for (std::size_t id = 0; id < cells; ++id)
        for (std::size_t c = 0; c < K; ++c) {
            const double* t = rc.table.data() + (id * K + c) * kCatSlots;
            if (!(t[kCatRows] > 1.0)) continue;  // a single row's V is 0 whatever its centre
            const double o = t[kCatSumB] * (t[kCatSumB] / t[kCatRows]);
            offs[(id % G) * K + c] += o;
            m2[(id % G) * K + c] += t[kCatSumBB] - o;
        }
    bool poor = false;
    for (std::size_t j = 0; j < G * K; ++j) poor = poor || poor_offsets(offs[j], m2[j]);
    if (!poor) return false;
    for (std::size_t s = 0; s < cells * K; ++s) {
        const double* t = rc.table.data() + s * kCatSlots;
        if (t[kCatRows] > 0.0) rc.cen[s] += t[kCatSumB] / t[kCatRows];
    }
    return true;
}

// The columns of shares and counts whose scores are all 0: a category
// whose rows in its domain all weigh 0 (none at all included), its share
// there 0.
void rows_cat_zero(const Request& q, const RowCat& rc, std::size_t cells, std::vector<unsigned char>& zero) {
    const std::size_t K = q.K;
    zero.assign(q.C, 1);
    for (std::size_t j = 0; j < q.C && rc.p; ++j) zero[j] = rc.p[j] == 0.0;
    for (std::size_t id = 0; id < cells; ++id)
        for (std::size_t c = 0; c < K; ++c) {
            const double* t = rc.table.data() + (id * K + c) * kCatSlots;
            const double n = t[kCatRows], sb = t[kCatSumB];
            const bool weightless =
                n == 0.0 || (n * rc.cen[id * K + c] + sb == 0.0 && t[kCatSumBB] - sb * sb / n == 0.0);
            if (!weightless) zero[(id % q.G) * K + c] = 0;
        }
}

// Shares and counts on the rows road: the pass from the provisional
// centres, repeated (at most twice) while a centre proves poor; then the
// estimates, the centres and the covariance (before division by the
// domains' divisors).
void rows_cat_road(Request& q, const DesignSpec& d, DomainResult& r, Centres& c,
                   const std::vector<double>& factor, const RowScales& sc, std::vector<unsigned char>& zero) {
    RowCat rc;
    rc.G = q.G;
    rc.K = q.K;
    std::vector<double> sw;
    for (int k : sc.k) sw.push_back(std::ldexp(1.0, -k));
    const std::vector<double> cw =
        sampled_cell_means<1>(q.in, q.n, d, q.G, [&](std::size_t i, std::size_t g, double* v) {
            v[0] = sw.empty() ? q.in.w[i] : q.in.w[i] * sw[g];
            return true;
        });
    rc.cen.resize(cw.size() * q.K);
    for (std::size_t id = 0; id < cw.size(); ++id) std::fill_n(rc.cen.begin() + id * q.K, q.K, cw[id]);
    for (int round = 0;; ++round) {
        rows_cat_pass(q.in, q.n, d, q.G, q.K, rc.cen.data(), sw.empty() ? nullptr : sw.data(), rc.table);
        ++r.passes;
        if (round == 2 || !rows_cat_recentre(q, rc, d.n_units)) break;
    }
    rows_cat_totals(q, rc, d.n_units, sc.k, r);
    c = domain_centres(q, r);
    rc.p = q.in.kind == Kind::Share ? c.centre.data() : nullptr;
    const std::size_t cells = d.n_units * q.G, K = q.K;
    rc.N.assign(cells, 0.0);
    rc.S.assign(cells * K, 0.0);
    for (std::size_t id = 0; id < cells; ++id) {
        const double* t = rc.table.data() + id * K * kCatSlots;
        const double* pg = rc.p ? rc.p + (id % q.G) * K : nullptr;
        double N = 0.0, W = 0.0;
        for (std::size_t k = 0; k < K; ++k) {
            const double* tk = t + k * kCatSlots;
            const double P = tk[kCatRows] * rc.cen[id * K + k] + tk[kCatSumB];
            N += tk[kCatRows];
            W += P;
            rc.S[id * K + k] = P;
        }
        rc.N[id] = N;
        if (pg)
            for (std::size_t k = 0; k < K; ++k) rc.S[id * K + k] -= W * pg[k];
    }
    r.cov.assign(q.C * q.C, 0.0);
    rows_cov(rc, row_strata(d, rc.N, q.G, factor), factor, q.G, K, r.cov);
    r.design = rows_summary(d, rc.N, q.G);
    if (q.in.tested) tested_design(q.in, d, rc.N, q.G, r);
    rows_cat_zero(q, rc, cells, zero);
}

// Per design unit, whether it enters the covariance of the score rows: it
// lies in a stratum of two or more units met whose factor is not 0.
std::vector<unsigned char> units_in_cov(const Nesting& pre, std::size_t no, const double* fpc,
                                        std::size_t pairs) {
    std::vector<unsigned char> in(pairs, 0);
    for (std::size_t h = 0; h < no; ++h) {
        const auto u0 = static_cast<std::size_t>(pre.unit_start[h]);
        const auto u1 = static_cast<std::size_t>(pre.unit_start[h + 1]);
        if (u1 - u0 < 2 || (fpc && fpc[h] == 0.0)) continue;
        for (std::size_t u = u0; u < u1; ++u) in[static_cast<std::size_t>(pre.unit_inner[u])] = 1;
    }
    return in;
}

// The score rows of the one pass of means, totals and ratios: per unit and
// domain the totals of the scores (before division by the domain's divisor),
// the shifted totals less the remaining offset of the centre, which the
// shifted totals themselves give (no large sum is subtracted). With `judge`,
// sp.wmag and sp.dev are formed on the way (see recentre). False when they
// cannot give the covariance (see cat_score_rows).
bool scalar_score_rows(const Request& q, const DesignSpec& d, DomainResult& r, ScalarPass& sp,
                       const Centres& c, const Nesting& pre, const std::vector<double>& dcol, bool judge) {
    const std::size_t G = q.G, pairs = d.n_units;
    std::vector<double> off(G, 0.0);
    if (q.in.kind != Kind::Total)
        for (std::size_t g = 0; g < G; ++g) {
            const double dv = q.in.kind == Kind::Mean ? r.wsum[g] : r.xsum[g];
            off[g] = c.valid[g] ? sp.asum[g] / dv : 0.0;
        }
    // Narrowed in place: cell k * G + g is never read after its score is written.
    std::vector<double> S;
    S.swap(sp.cells);
    const std::size_t slots =
        q.in.kind == Kind::Ratio ? scalar_slots<Kind::Ratio>() : scalar_slots<Kind::Mean>();
    double* const base = S.data();
    const bool total = q.in.kind == Kind::Total;
    if (judge) {
        sp.wmag.assign(G, 0.0);
        sp.dev.assign(G, 0.0);
        const std::vector<unsigned char> in_cov = units_in_cov(pre, q.no, d.fpc, pairs);
        double* __restrict wm = sp.wmag.data();
        for (std::size_t k = 0; k < pairs; ++k)
            if (in_cov[k])
                for (std::size_t g = 0; g < G; ++g) wm[g] += std::fabs(base[(k * G + g) * slots + 1]);
    }
    for (std::size_t k = 0; k < pairs; ++k)
        for (std::size_t g = 0; g < G; ++g) {
            const double* t = base + (k * G + g) * slots;
            base[k * G + g] = total ? t[0] : c.valid[g] ? t[0] - off[g] * t[1] : 0.0;
        }
    S.resize(pairs * G);
    return cat_score_rows(Kind::Count, S, pre, q.no, G, 1, d.fpc, nullptr, r.z, dcol.data(),
                          judge ? sp.dev.data() : nullptr);
}

// The rest of the centres of means and ratios on the two-pass road: per
// domain the weighted values less their centre (ratios: less the centre
// times x) over the divisor, one more sweep over fixed blocks of rows added
// in block order (the same to the bit on any number of threads). The scores
// then read w (y - c) - w lo, the centre kept to more digits than a double
// holds, as on the one-pass road; the estimate becomes c + lo.
void centre_rest(const Request& q, DomainResult& r, Centres& c) {
    const std::size_t G = q.G;
    const DomainInput& in = q.in;
    const bool rx = in.kind == Kind::Ratio;
    std::vector<double> acc;
    const auto lim = static_cast<std::uint64_t>(G);
    const parallel::Blocks blocks(q.n, parallel::kBlockRows, 16);
    parallel::fold_blocks(blocks, parallel::threads_for(q.n), G, acc, [&](std::size_t b, double* t) {
        for (std::size_t i = blocks.begin(b), e = blocks.end(b); i < e; ++i) {
            const auto g = in.domain ? domain_code(in.domain, i, in.domain_lo) : 0;
            if (g >= lim || !c.valid[g]) continue;
            const double wi = in.w[i];
            t[g] += rx ? wi * (in.y[i] - c.centre[g] * in.x[i]) : wi * (in.y[i] - c.centre[g]);
        }
    });
    ++r.passes;
    c.lo.assign(G, 0.0);
    for (std::size_t g = 0; g < G; ++g) {
        if (!c.valid[g]) continue;
        const double lo = acc[g] / c.div[g];
        if (!std::isfinite(lo) || !std::isfinite(c.centre[g] + lo)) continue;
        c.lo[g] = lo;
        r.est[g] = c.centre[g] + lo;
    }
}

// Divides each covariance entry (a, b), and each entry b of the score rows,
// by the divisors of columns a and b.
void divide_by_divisors(DomainResult& r, const double* dc, std::size_t C) {
    for (std::size_t a = 0; a < C; ++a) {
        const double da = dc[a];
        double* __restrict row = r.cov.data() + a * C;
        for (std::size_t b = 0; b < C; ++b) row[b] = row[b] / da / dc[b];
    }
    for (std::size_t j = 0; j < r.z.n_rows; ++j) {
        double* __restrict row = r.z.values.data() + j * C;
        for (std::size_t b = 0; b < C; ++b) row[b] /= dc[b];
    }
}

// Whether every column's variance (cov[c, c] plus the squares of its score
// rows) lies well within the normal numbers: else (0, NaN, infinite or
// extreme) its scores may have lost their squares to underflow or overflow.
// Columns flagged in `exact` (null: none) hold scores known to be 0 and pass.
bool variances_safe(const DomainResult& r, std::size_t C, const unsigned char* exact = nullptr) {
    for (std::size_t c = 0; c < C; ++c) {
        if (exact && exact[c]) continue;
        double v = r.cov[c * C + c];
        for (std::size_t j = 0; j < r.z.n_rows; ++j) {
            const double e = r.z.values[j * C + c];
            v += e * e;
        }
        if (!(v >= 0.0 && sum_safe(v))) return false;
    }
    return true;
}

// The covariance of the two-pass road: the stratified covariance of the
// scores, then the division of each entry (and of each score row) by the
// divisors of its domains. Where a column's variance leaves the safe range,
// the largest magnitude of each column's scores is found (one more sweep);
// columns whose scores or divisor lie beyond the safe range are then scaled
// by powers of two (scores by 2^-k, divisor by 2^-j, exps = k - j) and the
// covariance formed again, the other columns to the same bits as before.
void two_pass_cov(const Request& q, const DesignSpec& d, DomainResult& r, const Centres& c,
                  const Nesting* prep, const std::vector<double>& dcol) {
    ScoreRows* zp = q.in.want_z ? &r.z : nullptr;
    const auto run = [&](const double* scale, std::vector<double>* tops) {
        const auto one = [&](auto kind) {
            r.design = estimator_cov<decltype(kind)::value>(
                q.in, q.G, q.K, c.centre.data(), c.lo.empty() ? nullptr : c.lo.data(), c.valid.data(), q.n, d,
                r.cov, prep, zp, &r.passes, scale, tops);
        };
        switch (q.in.kind) {
            case Kind::Mean:
                one(std::integral_constant<Kind, Kind::Mean>{});
                break;
            case Kind::Total:
                one(std::integral_constant<Kind, Kind::Total>{});
                break;
            case Kind::Ratio:
                one(std::integral_constant<Kind, Kind::Ratio>{});
                break;
            case Kind::Share:
                one(std::integral_constant<Kind, Kind::Share>{});
                break;
            case Kind::Count:
                one(std::integral_constant<Kind, Kind::Count>{});
                break;
            case Kind::RatioShare:
                one(std::integral_constant<Kind, Kind::RatioShare>{});
                break;
        }
    };
    const std::size_t C = q.C;
    const auto divide = [&](const double* dc) { divide_by_divisors(r, dc, C); };
    run(nullptr, nullptr);
    divide(dcol.data());
    if (variances_safe(r, C)) return;
    const DesignSummary design = r.design;
    std::vector<double> top;
    run(nullptr, &top);
    r.design = design;
    std::vector<int> e(C, 0);
    std::vector<double> scale(C, 1.0), dscaled(dcol);
    bool any = false;
    for (std::size_t b = 0; b < C; ++b) {
        const int k = column_exp(top[b]);
        const int j = std::isfinite(dcol[b]) ? column_exp(std::fabs(dcol[b])) : 0;
        if (!k && !j) continue;
        scale[b] = std::ldexp(1.0, -k);
        dscaled[b] = std::ldexp(dcol[b], -j);
        e[b] = k - j;
        any = true;
    }
    if (!any) return;
    r.z = ScoreRows{};
    run(scale.data(), nullptr);
    divide(dscaled.data());
    r.exps = std::move(e);
}

// The covariance left to the caller as score rows: the rest is zero, but for
// the marks that a division of zero by a zero or NaN divisor leaves.
void mark_nan_divisors(std::vector<double>& cov, const std::vector<double>& dcol) {
    const std::size_t C = dcol.size();
    if (cov.size() != C * C) cov.assign(C * C, 0.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t a = 0; a < C; ++a) {
        if (dcol[a] != 0.0 && !std::isnan(dcol[a])) continue;
        for (std::size_t b = 0; b < C; ++b) cov[a * C + b] = cov[b * C + a] = nan;
    }
}

// The SRS comparator's sums: per domain and category, with `top` null, the
// weighted squared deviations from the mean (ratios: of the residuals); with
// `top`, their largest magnitudes instead. With `kw` and `ky`, the weights are
// taken times 2^-kw[g] and the deviations times 2^-ky[g K + c] (exact).
void srs_sums(const Request& q, const DomainResult& r, const std::vector<double>& mu,
              const std::vector<double>& ratio, const int* kw, const int* ky, double* acc, double* top) {
    const std::size_t K = q.K;
    const DomainInput& in = q.in;
    for (std::size_t i = 0; i < q.n; ++i) {
        const std::size_t g = in.domain ? domain_code(in.domain, i, in.domain_lo) : 0;
        if (!(r.wsum[g] > 0.0)) continue;
        const std::size_t ci =
            q.cat ? static_cast<std::size_t>(in.cat_map ? in.cat_map[in.cat[i]] : in.cat[i]) : 0;
        const double wi = kw ? std::ldexp(in.w[i], -kw[g]) : in.w[i];
        for (std::size_t c = 0; c < K; ++c) {
            double a = q.cat ? (ci == c ? 1.0 : 0.0) : in.y[i];
            if (q.rx) a -= ratio[g * K + c] * in.x[i];
            double dv = a - mu[g * K + c];
            if (top) {
                top[g * K + c] = std::max(top[g * K + c], std::fabs(dv));
                continue;
            }
            if (ky) dv = std::ldexp(dv, -ky[g * K + c]);
            acc[g * K + c] += wi * dv * dv;
        }
    }
}

// Whether a comparator before its sampling fraction, `v`, and its sum `a`
// lie well within the doubles' range. A sum of 0 passes for shares of
// categories (values 0 or 1) over weights within it: no deviation was lost.
bool srs_safe(double v, double a, bool cat, double W) {
    if (a == 0.0) return cat && sum_safe(W);
    return sum_safe(v) && sum_safe(a);
}

// The comparators from their sums `acc`: with `kw` and `ky` (the exponents
// of the weights and deviations the sums were scaled by), scaled as well,
// their exponents in `exps`: the comparator is ldexp(out, 2 exps). True when
// every comparator and sum lies well within the doubles' range.
bool srs_finish(const Request& q, const DomainResult& r, const std::vector<double>& acc, const int* kw,
                const int* ky, std::vector<double>& out, std::vector<int>* exps) {
    const std::size_t G = q.G, K = q.K;
    const bool total = q.in.kind == Kind::Total || q.in.kind == Kind::Count;
    bool safe = true;
    out.assign(G * K, std::numeric_limits<double>::quiet_NaN());
    if (exps) exps->assign(G * K, 0);
    for (std::size_t g = 0; g < G; ++g) {
        const double W = r.wsum[g];
        const double ng = static_cast<double>(r.count[g]);
        if (r.count[g] < 2 || !(W > 0.0)) continue;
        double xbar = r.xsum[g] / W;
        if (q.rx && xbar == 0.0) continue;
        const int ew = kw ? kw[g] : 0;
        const int ex = kw && q.rx && std::isfinite(xbar) ? std::clamp(std::ilogb(xbar), -1022, 1022) : 0;
        const double Ws = std::ldexp(W, -ew);
        xbar = std::ldexp(xbar, -ex);
        for (std::size_t c = 0; c < K; ++c) {
            const double s2 = ng / (ng - 1.0) * (acc[g * K + c] / Ws);
            const double vs = total ? (Ws * Ws / ng) * s2 : q.rx ? s2 / (ng * xbar * xbar) : s2 / ng;
            out[g * K + c] = vs * (1.0 - ng / std::ldexp(W, q.in.w_exp));
            safe = safe && srs_safe(vs, acc[g * K + c], q.cat, W);
            if (exps) (*exps)[g * K + c] = (ky ? ky[g * K + c] : 0) + (total ? ew : 0) - ex;
        }
    }
    return safe;
}

// The binary exponent of v, clamped where 2^-k stays a normal number; 0 for
// 0, NaN and infinity.
int scale_exp(double v) { return v != 0.0 && std::isfinite(v) ? std::clamp(std::ilogb(v), -1022, 1022) : 0; }

// SRS without-replacement comparator, weights normalised within each domain:
// per domain and category the weighted mean of the values (ratios: of the
// residuals), then their weighted squared deviations. Where a comparator or
// its sum leaves the safe range, the sums are formed again scaled: weights
// by 2^-k, k the exponent of the domain's weight total, deviations by that of
// their largest; srs_scaled then holds every comparator scaled by
// 2^-(2 srs_exps), and srs the comparator itself (0 or infinite where it lies
// beyond the doubles' range).
void srs_comparator(const Request& q, DomainResult& r) {
    const std::size_t G = q.G, K = q.K;
    std::vector<double> mu(G * K, 0.0), ratio(G * K, 0.0), acc(G * K, 0.0);
    for (std::size_t g = 0; g < G; ++g) {
        const double W = r.wsum[g];
        if (!(W > 0.0)) continue;
        for (std::size_t c = 0; c < K; ++c) {
            const double s = q.ysum[g * K + c];
            const double R = q.rx ? s / r.xsum[g] : 0.0;
            ratio[g * K + c] = R;
            mu[g * K + c] = q.rx ? (s - R * r.xsum[g]) / W : s / W;
        }
    }
    srs_sums(q, r, mu, ratio, nullptr, nullptr, acc.data(), nullptr);
    ++r.passes;
    if (srs_finish(q, r, acc, nullptr, nullptr, r.srs, nullptr)) return;
    std::vector<double> top(G * K, 0.0);
    srs_sums(q, r, mu, ratio, nullptr, nullptr, nullptr, top.data());
    std::vector<int> kw(G, 0), ky(G * K, 0);
    for (std::size_t g = 0; g < G; ++g) kw[g] = r.wsum[g] > 0.0 ? scale_exp(r.wsum[g]) : 0;
    for (std::size_t j = 0; j < G * K; ++j) ky[j] = scale_exp(top[j]);
    acc.assign(G * K, 0.0);
    srs_sums(q, r, mu, ratio, kw.data(), ky.data(), acc.data(), nullptr);
    r.passes += 2;
    srs_finish(q, r, acc, kw.data(), ky.data(), r.srs_scaled, &r.srs_exps);
    for (std::size_t j = 0; j < G * K; ++j) r.srs[j] = std::ldexp(r.srs_scaled[j], 2 * r.srs_exps[j]);
}

}  // namespace

// The divisor of each of the C columns of the scores: that of its domain.
std::vector<double> column_divisors(const Request& q, const Centres& c) {
    std::vector<double> dcol(q.C);
    for (std::size_t b = 0; b < q.C; ++b) dcol[b] = c.div[b / q.K];
    return dcol;
}

namespace {

// The largest magnitude of each column's scores (one sweep over the rows).
std::vector<double> score_tops_of(const Request& q, const Centres& c) {
    const auto tops = [&](auto kind) {
        constexpr Kind KD = decltype(kind)::value;
        return score_tops(EstimatorScores<KD>{q.in.y, q.in.w, q.in.x, q.in.cat, q.in.domain, q.in.domain_lo,
                                              q.G, q.K, c.centre.data(), c.valid.data()},
                          q.n);
    };
    switch (q.in.kind) {
        case Kind::Mean:
            return tops(std::integral_constant<Kind, Kind::Mean>{});
        case Kind::Ratio:
            return tops(std::integral_constant<Kind, Kind::Ratio>{});
        case Kind::Total:
            return tops(std::integral_constant<Kind, Kind::Total>{});
        case Kind::Share:
            return tops(std::integral_constant<Kind, Kind::Share>{});
        default:
            return tops(std::integral_constant<Kind, Kind::Count>{});
    }
}

// The powers of two of the rows road per domain, from the largest scores of
// its columns and its divisor (see column_exp): empty when none is needed.
// A share's scores and divisor both follow the weights, taken times one
// power of two.
RowScales rows_scales(const Request& q, const std::vector<double>& top, const std::vector<double>& dcol) {
    RowScales sc;
    sc.k.assign(q.G, 0);
    sc.j.assign(q.G, 0);
    bool any = false;
    for (std::size_t g = 0; g < q.G; ++g) {
        double t = 0.0;
        for (std::size_t c = 0; c < q.K; ++c) t = std::max(t, top[g * q.K + c]);
        sc.k[g] = column_exp(t);
        if (q.in.kind == Kind::Share) sc.j[g] = sc.k[g];
        else if (q.in.kind != Kind::Total && q.in.kind != Kind::Count && std::isfinite(dcol[g * q.K]))
            sc.j[g] = column_exp(std::fabs(dcol[g * q.K]));
        any = any || sc.k[g] != 0 || sc.j[g] != 0;
    }
    if (!any) return RowScales{};
    return sc;
}

// Means, totals, ratios, shares and counts on a design without PSUs (the
// rows road): estimates and covariance in one pass. Where a variance leaves
// the safe range, the largest scores are found (one more sweep) and, where
// a column's scores or divisor lie beyond it, the pass is made again with
// its domain's figures scaled by powers of two (exact), the covariance then
// holding column c times 2^-exps[c] as the two-pass road's does.
void rows_estimates(Request& q, const DesignSpec& d, DomainResult& r) {
    std::vector<double> f1(q.no, 1.0);
    if (d.fpc) std::copy(d.fpc, d.fpc + q.no, f1.begin());
    std::vector<double> dcol;
    std::vector<unsigned char> zero;  // columns whose scores are all 0
    const auto run = [&](const RowScales& sc) {
        Centres c;
        if (q.cat) rows_cat_road(q, d, r, c, f1, sc, zero);
        else rows_scalar_road(q, d, r, c, f1, sc, zero);
        dcol = column_divisors(q, c);
        std::vector<double> dscaled(dcol);
        for (std::size_t b = 0; b < q.C && !sc.j.empty(); ++b)
            dscaled[b] = std::ldexp(dcol[b], -sc.j[b / q.K]);
        divide_by_divisors(r, dscaled.data(), q.C);
        return c;
    };
    const Centres c = run(RowScales{});
    if (variances_safe(r, q.C, zero.data())) return;
    q.map_categories();
    const RowScales sc = rows_scales(q, score_tops_of(q, c), dcol);
    ++r.passes;
    if (sc.k.empty()) return;
    run(sc);
    r.exps.assign(q.C, 0);
    for (std::size_t b = 0; b < q.C; ++b) r.exps[b] = sc.k[b / q.K] - sc.j[b / q.K];
    if (std::all_of(r.exps.begin(), r.exps.end(), [](int e) { return e == 0; })) r.exps.clear();
}

}  // namespace

// Means, totals and ratios on the one-pass road: the pass from the
// provisional centres, repeated (at most twice) while a domain's centre
// proves poor (see recentre); the estimates, the centres, the divisors and
// the score rows. False when the score rows cannot give the covariance.
bool scalar_road(Request& q, const DesignSpec& d, DomainResult& r, ScalarPass& sp, Nesting& pre, Centres& c,
                 std::vector<double>& dcol) {
    sp.shift = provisional_centres(q.in, q.n, q.G, d.n_units, r.passes);
    const bool total = q.in.kind == Kind::Total;
    for (int round = 0;; ++round) {
        pre = scalar_driver(q, d, r, sp);
        c = domain_centres(q, r);
        // The one pass keeps the digits of the estimates too: the centre plus
        // the mean (or ratio) of the shifted values.
        if (!total)
            for (std::size_t g = 0; g < q.G; ++g)
                if (c.valid[g])
                    c.centre[g] = r.est[g] =
                        sp.shift[g] + sp.asum[g] / (q.in.kind == Kind::Mean ? r.wsum[g] : r.xsum[g]);
        dcol = column_divisors(q, c);
        const bool judge = !total && round < 2;
        if (!scalar_score_rows(q, d, r, sp, c, pre, dcol, judge)) return false;
        if (!judge || !recentre(q, r, sp, c)) return true;
    }
}

namespace {

// Whether every sum an estimate is read from is safe (sum_safe): a sum of 0
// passes for the weights of a domain or a category; one of the values (or of
// x) over weights of another total may hide products lost to underflow and
// does not.
bool sums_safe(const Request& q, const DomainResult& r) {
    for (std::size_t g = 0; g < q.G; ++g) {
        if (r.count[g] == 0) continue;
        const double W = r.wsum[g];
        if (!sum_safe(W, true)) return false;
        if (q.rx && !sum_safe(r.xsum[g], W == 0.0)) return false;
        for (std::size_t c = 0; c < q.K; ++c)
            if (!sum_safe(q.ysum[g * q.K + c], q.cat || W == 0.0)) return false;
    }
    return true;
}

// One run of the estimates over the inputs as given; `sums_ok` tells
// whether their sums lie within the doubles' range (see sums_safe).
DomainResult estimates_as_given(const DomainInput& in_given, std::size_t n, const DesignSpec& d,
                                bool& sums_ok) {
    DomainResult r;
    Request q(in_given, n, d);
    r.G = q.G;
    r.K = q.K;
    r.wsum.assign(q.G, 0.0);
    r.xsum.assign(q.G, 0.0);
    r.count.assign(q.G, 0);
    const bool one_pass = q.cat && cat_one_pass(q.in, n, d, q.no, q.G, q.K);
    const bool scalar_one = !q.cat && scalar_one_pass(q.in, n, d, q.no, q.G);
    // The one-pass roads give their covariance as score rows: the C x C rest
    // is zero. A large one is filled beside the pass over the rows.
    ZeroFill cov_zeros;
    if ((one_pass || scalar_one) && q.C * q.C >= (std::size_t{1} << 20) && parallel::max_threads() > 1)
        cov_zeros.start(r.cov, q.C * q.C);
    if (rows_road_applies(q, d)) {
        rows_estimates(q, d, r);
        if (q.in.want_srs) srs_comparator(q, r);
        sums_ok = sums_safe(q, r);
        return r;
    }
    ScalarPass sp;
    Nesting pre;
    Centres c;
    std::vector<double> dcol;
    bool cov_done = false;
    if (scalar_one) {
        cov_done = scalar_road(q, d, r, sp, pre, c, dcol);
    } else {
        if (one_pass) {
            pre = cat_driver(q, d, r, sp.cells);
        } else {
            q.map_categories();
            totals_driver(q, r);
        }
        c = domain_centres(q, r);
        dcol = column_divisors(q, c);
    }
    if (one_pass) {
        cov_done = cat_score_rows(q.in.kind, sp.cells, pre, q.no, q.G, q.K, d.fpc, c.centre.data(), r.z,
                                  dcol.data());
        if (!cov_done) {
            std::vector<double>().swap(sp.cells);
            q.map_categories();
        }
    }
    cov_zeros.wait();
    if (!cov_done && (q.in.kind == Kind::Mean || q.in.kind == Kind::Ratio)) centre_rest(q, r, c);
    if (cov_done) {
        r.design = summary_from_nesting(pre);
        if (q.in.tested && !sp.cell_rows.empty()) tested_design(q.in, d, sp.cell_rows, q.G, r);
        mark_nan_divisors(r.cov, dcol);
        scale_score_rows(r.z, q.C, r.exps);
    } else if (q.in.want_cov) {
        // the units met, when a one-pass road has nested them already
        const bool met = (one_pass || scalar_one) && !d.ssu;
        two_pass_cov(q, d, r, c, met ? &pre : nullptr, dcol);
    } else {
        r.design = design_summary(d, n);
    }
    if (q.in.want_srs) srs_comparator(q, r);
    sums_ok = sums_safe(q, r);
    return r;
}

// The largest magnitudes of the weights, the values and x over every row
// (NaN passed over): one sweep over fixed blocks of rows.
struct InputTops {
    double w = 0.0, y = 0.0, x = 0.0;
};

InputTops input_tops(const DomainInput& in, std::size_t n) {
    const parallel::Blocks blocks(n, parallel::kBlockRows, 64);
    std::vector<InputTops> part(blocks.count);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t b) {
        InputTops t;
        for (std::size_t i = blocks.begin(b), e = blocks.end(b); i < e; ++i) {
            t.w = std::max(t.w, std::fabs(in.w[i]));
            if (in.y) t.y = std::max(t.y, std::fabs(in.y[i]));
            if (in.x) t.x = std::max(t.x, std::fabs(in.x[i]));
        }
        part[b] = t;
    });
    InputTops all;
    for (const InputTops& t : part) {
        all.w = std::max(all.w, t.w);
        all.y = std::max(all.y, t.y);
        all.x = std::max(all.x, t.x);
    }
    return all;
}

// Copies of the weights, values and x times 2^-ew, 2^-ey and 2^-ex (exact
// scalings where the results stay normal numbers), and the input reading them.
struct ScaledInput {
    DomainInput in;
    std::vector<double> w, y, x;
    ScaledInput(const DomainInput& given, std::size_t n, int ew, int ey, int ex) : in(given) {
        const auto copy = [n](const double* v, int e, std::vector<double>& out) {
            if (!v || !e) return v;
            const double s = std::ldexp(1.0, -e);
            out.resize(n);
            for (std::size_t i = 0; i < n; ++i) out[i] = v[i] * s;
            return static_cast<const double*>(out.data());
        };
        in.w = copy(given.w, ew, w);
        in.y = copy(given.y, ey, y);
        in.x = copy(given.x, ex, x);
        in.w_exp = given.w_exp + ew;
    }
};

// The power of two by which an estimate of `kind` (and its standard error)
// follows weights, values and x scaled by 2^ew, 2^ey and 2^ex.
int estimate_exp(Kind kind, int ew, int ey, int ex) {
    switch (kind) {
        case Kind::Mean:
            return ey;
        case Kind::Total:
            return ew + ey;
        case Kind::Ratio:
            return ey - ex;
        case Kind::Share:
            return 0;
        case Kind::Count:
            return ew;
        case Kind::RatioShare:
            return -ex;
    }
    return 0;
}

// ldexp(v, e), a number beyond the doubles' range below given as the
// smallest one of its sign (a total that is not 0 stays so).
double ldexp_nonzero(double v, int e) {
    const double out = std::ldexp(v, e);
    if (out == 0.0 && v != 0.0 && !std::isnan(v))
        return std::copysign(std::numeric_limits<double>::denorm_min(), v);
    return out;
}

// The result of a run over inputs scaled by 2^-ew, 2^-ey and 2^-ex, read as
// that of the inputs themselves: each estimate (f = estimate_exp) kept
// scaled beside its value ldexp(est, f), which may lie beyond the doubles'
// range; the covariance, the score rows and the comparators keep their
// scaled sums, their exponents raised by f; the totals of the weights and of
// x times their scales.
void scale_back(DomainResult& r, Kind kind, int ew, int ey, int ex) {
    const int f = estimate_exp(kind, ew, ey, ex);
    const std::size_t C = r.est.size();
    r.est_scaled = r.est;
    r.est_exps.assign(C, f);
    for (double& v : r.est) v = std::ldexp(v, f);
    if (f != 0 && !r.cov.empty()) {
        if (r.exps.empty()) r.exps.assign(C, 0);
        for (int& e : r.exps) e += f;
    }
    if (f != 0 && !r.srs.empty()) {
        if (r.srs_exps.empty()) {
            r.srs_scaled = r.srs;
            r.srs_exps.assign(r.srs.size(), 0);
        }
        for (std::size_t j = 0; j < r.srs.size(); ++j) {
            r.srs_exps[j] += f;
            r.srs[j] = std::ldexp(r.srs_scaled[j], 2 * r.srs_exps[j]);
        }
    }
    for (double& v : r.wsum) v = ldexp_nonzero(v, ew);
    for (double& v : r.xsum) v = ldexp_nonzero(v, ew + ex);
}

}  // namespace

DomainResult domain_estimates(const DomainInput& in, std::size_t n, const DesignSpec& d) {
    bool ok = true;
    DomainResult r = estimates_as_given(in, n, d, ok);
    if (ok) return r;
    // Sums beyond the safe range: the estimates are formed again from the
    // weights, values and x scaled by powers of two where their largest
    // magnitudes lie beyond kSafeExp (exact, so the numbers of a run whose
    // sums did not in fact leave the range are the same bits).
    const InputTops t = input_tops(in, n);
    const int ew = column_exp(t.w), ey = in.y ? column_exp(t.y) : 0, ex = in.x ? column_exp(t.x) : 0;
    if (!ew && !ey && !ex) {
        ++r.passes;
        return r;
    }
    const ScaledInput s(in, n, ew, ey, ex);
    DomainResult out = estimates_as_given(s.in, n, d, ok);
    out.passes += r.passes + 1;
    scale_back(out, in.kind, ew, ey, ex);
    return out;
}

namespace {

// The median's scores: above or not above the median, below or not below the
// interpolated median, each centred and weighted.
struct MedianScores {
    const double* y;
    const double* w;
    double above, below, share, scale;
    std::size_t K() const { return 2; }
    std::size_t G() const { return 1; }
    std::size_t block(std::size_t) const { return 0; }
    void values(std::size_t i, double* out) const {
        const double yi = y[i], wi = w[i] * scale;
        out[0] = wi * (yi > above ? 0.5 : -0.5);
        out[1] = wi * ((yi < below ? 1.0 : 0.0) - share);
    }
};

}  // namespace

namespace {

// The median's scores on the one-pass road: per unit the weights
// above the median, below the interpolated median and in all, and the rows,
// over fixed blocks of rows added in block order; false (nothing written)
// when a stratum with a non-zero factor holds a single PSU or the road does
// not apply.
bool median_cells_cov(const double* y, const double* w, std::size_t n, double above, double below,
                      double share, const DesignSpec& d, double* cov, DesignSummary& summary, double scale) {
    if (!median_cells_apply(d, n)) return false;
    const std::size_t cells = d.n_units * kMedianSlots;
    const parallel::Blocks blocks = table_blocks(n, cells);
    std::vector<double> table;
    parallel::fold_blocks(blocks, parallel::threads_for(n), cells, table, [&](std::size_t b, double* t) {
        const std::size_t e = blocks.end(b);
        for (std::size_t i = blocks.begin(b); i < e; ++i) {
            const double yi = y[i], wi = w[i];
            double* c = t + median_cell(d, i) * kMedianSlots;
            c[0] += yi > above ? wi : 0.0;
            c[1] += yi < below ? wi : 0.0;
            c[2] += wi;
            c[3] += 1.0;
        }
    });
    return median_cells_finish(table.data(), share, d, cov, summary, scale);
}

}  // namespace

bool median_cells_apply(const DesignSpec& d, std::size_t n) {
    const std::size_t no = n_outer(d);
    if (!has_psu(d) || d.ssu || n == 0) return false;
    if (d.fpc)
        for (std::size_t h = 0; h < no; ++h)
            if (!(d.fpc[h] >= 0.0)) return false;
    return d.n_units > 0 && dense_ok(d.n_units, kMedianSlots, n);
}

bool median_cells_finish(const double* cells, double share, const DesignSpec& d, double* cov,
                         DesignSummary& summary, double scale) {
    const std::size_t no = n_outer(d);
    const std::size_t pairs = d.n_units;
    std::vector<unsigned char> seen(pairs);
    for (std::size_t k = 0; k < pairs; ++k) seen[k] = cells[k * kMedianSlots + 3] > 0.0;
    const Nesting pre = nest_units(seen, d.unit_stratum, no);
    std::vector<double> S(pairs * 2);
    for (std::size_t k = 0; k < pairs; ++k) {
        const double* c = cells + k * kMedianSlots;
        S[k * 2] = (c[0] - 0.5 * c[2]) * scale;
        S[k * 2 + 1] = (c[1] - share * c[2]) * scale;
    }
    ScoreRows z;
    if (!cat_score_rows(Kind::Count, S, pre, no, 1, 2, d.fpc, nullptr, z)) return false;
    double a = 0.0, ab = 0.0, bb = 0.0;
    for (std::size_t r = 0; r < z.n_rows; ++r) {
        const double u = z.values[r * 2], v = z.values[r * 2 + 1];
        a += u * u;
        ab += u * v;
        bb += v * v;
    }
    cov[0] = a;
    cov[1] = cov[2] = ab;
    cov[3] = bb;
    summary = summary_from_nesting(pre);
    return true;
}

bool design_codes_ok(const DesignSpec& d, std::size_t n) {
    const auto ok = [n](const code_t* c, std::size_t k) {
        if (!c) return true;
        const auto lim = static_cast<std::uint64_t>(k);
        std::uint64_t bad = 0;
        for (std::size_t i = 0; i < n; ++i)
            bad |= static_cast<std::uint64_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(c[i])) >=
                                              lim);
        return bad == 0;
    };
    return ok(d.unit, d.n_units) && ok(d.ssu, d.n_ssu);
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
