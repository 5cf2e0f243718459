#include "orvan/taylor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "orvan/hash_map.hpp"
#include "orvan/parallel.hpp"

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

// ------------------------------------------------------------ score providers

// Rows of a dense row-major n x k score matrix, all in block 0.
struct DenseScores {
    const double* s;
    std::size_t k;
    std::size_t K() const { return k; }
    std::size_t G() const { return 1; }
    std::size_t block(std::size_t) const { return 0; }
    void values(std::size_t i, double* out) const { std::memcpy(out, s + i * k, k * sizeof(double)); }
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
    std::size_t G_, K_;
    const double* centre;  // Mean: ybar_g; Ratio: R_g; Share: p_gc; RatioShare: R_gc
    const unsigned char* valid;

    std::size_t K() const { return K_; }
    std::size_t G() const { return G_; }
    std::size_t block(std::size_t i) const { return dom ? static_cast<std::size_t>(dom[i]) : 0; }
    void values(std::size_t i, double* out) const {
        const std::size_t g = block(i);
        const double wi = w[i];
        if constexpr (KD == Kind::Mean) {
            out[0] = valid[g] ? wi * (y[i] - centre[g]) : 0.0;
        } else if constexpr (KD == Kind::Total) {
            out[0] = wi * y[i];
        } else if constexpr (KD == Kind::Ratio) {
            out[0] = valid[g] ? wi * (y[i] - centre[g] * x[i]) : 0.0;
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

template <Kind KD>
DesignSummary estimator_cov(const DomainInput& in, std::size_t G, std::size_t K, const double* centre,
                            const unsigned char* valid, std::size_t n, const DesignSpec& d,
                            std::vector<double>& cov, const Nesting* prepared, ScoreRows* z);

// ------------------------------------------------------------ one stage

// Adds to `cov` (C x C, C = G*K) the between-unit covariance of the score
// totals within each outer group ("stratum"), scaled by factor[h] * m/(m-1).
// Units are given by `units` (nested in the outer groups); with no units, or
// for a group with a single unit when `singleton_rows` is set, the rows act as
// units. A group with one unit and `singleton_rows` unset adds nothing.
//
// Precision: the unit totals are centred on their group mean before any
// product (two passes); row-level groups are centred on their mean from a first
// pass and the remaining offset is removed exactly.
//
// With `z` given and the unit totals held in a dense table, the between-unit
// part is not formed here: each unit of a group with two or more units adds
// one row to `z`, its totals less the group's mean, scaled by
// sqrt(factor[h] * m/(m-1)), so that the part equals z' z (one matrix product
// for the caller instead of a loop costing units x cells^2).
// Where a row sits in the design, read from per-row codes: its outer group
// (`outer`, null for one group) and, through the nesting of `inner` in it, its
// unit number.
struct CodedRows {
    const std::int64_t* outer = nullptr;
    const std::int64_t* inner = nullptr;
    const Nesting* units = nullptr;
    // Whether `unit` reads the nesting's dense table (the hot path's form).
    bool direct() const { return units && units->dense; }
    std::size_t group(std::size_t i) const { return outer ? static_cast<std::size_t>(outer[i]) : 0; }
    std::size_t unit(std::size_t i, std::size_t h) const {
        if (units->dense)
            return static_cast<std::size_t>(
                units->table[h * units->n_inner + static_cast<std::size_t>(inner[i])]);
        return static_cast<std::size_t>(units->codes[i]);
    }
};

// The same read from the design index: one int32 unit id per row, the
// stratum of each unit, and the unit number of each unit id.
struct IndexRows {
    const std::int32_t* ids = nullptr;     // unit id per row
    const std::int32_t* strata = nullptr;  // stratum per unit id
    const std::int64_t* number = nullptr;  // unit number per unit id
    bool direct() const { return true; }
    std::size_t group(std::size_t i) const {
        return static_cast<std::size_t>(strata[static_cast<std::size_t>(ids[i])]);
    }
    std::size_t unit(std::size_t i, std::size_t) const {
        return static_cast<std::size_t>(number[static_cast<std::size_t>(ids[i])]);
    }
};

template <class P, class R>
void stratified_pass(const P& prov, std::size_t n, const R& rows, std::size_t no, const Nesting* units,
                     const std::vector<double>& factor, bool singleton_rows, std::vector<double>& cov,
                     ScoreRows* z = nullptr) {
    const std::size_t K = prov.K(), G = prov.G(), C = G * K;
    std::vector<unsigned char> mode(no, 2);  // 0 skip, 1 between units, 2 between rows
    for (std::size_t h = 0; h < no; ++h) {
        if (factor[h] == 0.0) {
            mode[h] = 0;
        } else if (units) {
            const auto m = units->unit_start[h + 1] - units->unit_start[h];
            mode[h] = m >= 2 ? 1 : (m == 1 && singleton_rows ? 2 : 0);
        }
    }
    const std::size_t M = units ? units->unit_outer.size() : 0;
    const bool any_rows = std::find(mode.begin(), mode.end(), 2) != mode.end();
    // Unit totals per (unit, block): a dense M x G x K table when affordable,
    // else compact cells found through an index.
    // With score rows wanted the table becomes z (units x C) anyway: it is
    // allowed up to about twice the C x C covariance the caller holds already,
    // which keeps the between-unit part at units x C work instead of units x C^2.
    const bool dense_cells =
        units && (dense_ok(M, G * K, n) || (z && all_nonneg(factor) && M <= 2 * G * K + 1024));
    std::vector<double> dtot;
    std::vector<unsigned char> touched;
    if (dense_cells) {
        dtot.assign(M * G * K, 0.0);
        touched.assign(M * G, 0);
    }
    PairIndex cells(units && !dense_cells ? M : 0, G, n);
    std::vector<double> tot;
    PairIndex rcells(any_rows ? no : 0, G, n);
    std::vector<double> rsum;
    std::vector<std::int64_t> rcnt;
    std::vector<double> v(K);

    if (dense_cells && rows.direct() && !any_rows) {
        // Hot path: every row goes to a dense (unit, block) cell. Local copies
        // and restrict-qualified pointers keep the loop free of reloads.
        const P pv = prov;
        const R rw = rows;
        const unsigned char* __restrict mds = mode.data();
        double* __restrict dt = dtot.data();
        unsigned char* __restrict tch = touched.data();
        const bool track = !z;  // score rows need no record of the cells used
        double buf[8];
        double* __restrict vb = K <= 8 ? buf : v.data();
        if (M * G * K * sizeof(double) <= (std::size_t{1} << 20)) {
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t h = rw.group(i);
                if (!mds[h]) continue;
                const std::size_t u = rw.unit(i, h);
                const std::size_t g = pv.block(i);
                pv.values(i, vb);
                const std::size_t cidx = u * G + g;
                if (track) tch[cidx] = 1;
                double* __restrict t = dt + cidx * K;
                if (K == 1) t[0] += vb[0];
                else
                    for (std::size_t c = 0; c < K; ++c) t[c] += vb[c];
            }
        } else {
            // A table beyond the core's cache: the cells of a block of rows are
            // found first and fetched ahead of their updates.
            constexpr std::size_t B = 256, D = 24;
            std::int64_t cell[B];
            for (std::size_t i0 = 0; i0 < n; i0 += B) {
                const std::size_t nb = std::min(B, n - i0);
                for (std::size_t j = 0; j < nb; ++j) {
                    const std::size_t i = i0 + j;
                    const std::size_t h = rw.group(i);
                    cell[j] = mds[h] ? static_cast<std::int64_t>(rw.unit(i, h) * G + pv.block(i)) : -1;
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
                    double* __restrict t = dt + cidx * K;
                    if (K == 1) t[0] += vb[0];
                    else
                        for (std::size_t c = 0; c < K; ++c) t[c] += vb[c];
                }
            }
        }
    } else
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t h = rows.group(i);
            const unsigned char md = mode[h];
            if (!md) continue;
            const std::size_t g = prov.block(i);
            prov.values(i, v.data());
            bool added = false;
            if (md == 1) {
                const std::size_t u = rows.unit(i, h);
                double* t;
                if (dense_cells) {
                    const std::size_t cidx = u * G + g;
                    touched[cidx] = 1;
                    t = dtot.data() + cidx * K;
                } else {
                    const auto id = static_cast<std::size_t>(cells.get_or_add(u, g, added));
                    if (added) tot.resize(tot.size() + K, 0.0);
                    t = tot.data() + id * K;
                }
                if (K == 1) t[0] += v[0];
                else
                    for (std::size_t c = 0; c < K; ++c) t[c] += v[c];
            } else {
                const auto id = static_cast<std::size_t>(rcells.get_or_add(h, g, added));
                if (added) {
                    rsum.resize(rsum.size() + K, 0.0);
                    rcnt.push_back(0);
                }
                double* t = rsum.data() + id * K;
                for (std::size_t c = 0; c < K; ++c) t[c] += v[c];
                ++rcnt[id];
            }
        }
    if (dense_cells && z) {
        // Centred, scaled unit totals as rows of z.
        std::size_t rows = 0;
        for (std::size_t h = 0; h < no; ++h)
            if (mode[h] == 1)
                rows += static_cast<std::size_t>(units->unit_start[h + 1] - units->unit_start[h]);
        const std::size_t r0 = z->n_rows;
        z->values.resize((r0 + rows) * C);
        double* out = z->values.data() + r0 * C;
        std::vector<double> cbar(C);
        for (std::size_t h = 0; h < no; ++h) {
            if (mode[h] != 1) continue;
            const auto u0 = static_cast<std::size_t>(units->unit_start[h]);
            const auto u1 = static_cast<std::size_t>(units->unit_start[h + 1]);
            const double m = static_cast<double>(u1 - u0);
            std::fill(cbar.begin(), cbar.end(), 0.0);
            for (std::size_t u = u0; u < u1; ++u) {
                const double* t = dtot.data() + u * C;
                for (std::size_t c = 0; c < C; ++c) cbar[c] += t[c];
            }
            for (auto& c : cbar) c /= m;
            const double s = std::sqrt(factor[h] * m / (m - 1.0));
            for (std::size_t u = u0; u < u1; ++u) {
                const double* t = dtot.data() + u * C;
                for (std::size_t c = 0; c < C; ++c) out[c] = (t[c] - cbar[c]) * s;
                out += C;
            }
        }
        z->n_rows = r0 + rows;
        std::vector<double>().swap(dtot);
    }
    std::vector<std::int64_t> cell_a, cell_g;
    if (dense_cells && z) {
        // done above
    } else if (dense_cells) {
        for (std::size_t cidx = 0; cidx < M * G; ++cidx) {
            if (!touched[cidx]) continue;
            cell_a.push_back(static_cast<std::int64_t>(cidx / G));
            cell_g.push_back(static_cast<std::int64_t>(cidx % G));
            tot.insert(tot.end(), dtot.begin() + static_cast<std::ptrdiff_t>(cidx * K),
                       dtot.begin() + static_cast<std::ptrdiff_t>((cidx + 1) * K));
        }
        std::vector<double>().swap(dtot);
    } else {
        cell_a.swap(cells.a_of);
        cell_g.swap(cells.g_of);
    }

    // ---- between units (PSU totals), one outer group at a time
    if (!cell_a.empty()) {
        std::vector<std::int64_t> cstart, corder;
        group_by_key(cell_a, M, cstart, corder);
        std::vector<std::int64_t> loc(G, -1);
        std::vector<std::size_t> act;
        std::vector<double> cbar, X, E, Ex, dev;
        std::vector<double> N, Nx;
        std::vector<std::size_t> ul;
        for (std::size_t h = 0; h < no; ++h) {
            if (mode[h] != 1) continue;
            const auto u0 = static_cast<std::size_t>(units->unit_start[h]);
            const auto u1 = static_cast<std::size_t>(units->unit_start[h + 1]);
            const double m = static_cast<double>(u1 - u0);
            const auto c0 = static_cast<std::size_t>(cstart[u0]);
            const auto c1 = static_cast<std::size_t>(cstart[u1]);
            act.clear();
            for (std::size_t j = c0; j < c1; ++j) {
                const auto g = static_cast<std::size_t>(cell_g[corder[j]]);
                if (loc[g] < 0) {
                    loc[g] = static_cast<std::int64_t>(act.size());
                    act.push_back(g);
                }
            }
            const std::size_t a = act.size(), L = a * K;
            cbar.assign(L, 0.0);
            for (std::size_t j = c0; j < c1; ++j) {
                const auto cid = static_cast<std::size_t>(corder[j]);
                const auto lg = static_cast<std::size_t>(loc[cell_g[cid]]);
                for (std::size_t c = 0; c < K; ++c) cbar[lg * K + c] += tot[cid * K + c];
            }
            for (auto& c : cbar) c /= m;
            X.assign(L * L, 0.0);
            E.assign(L, 0.0);
            Ex.assign(L * a, 0.0);
            N.assign(a, 0.0);
            Nx.assign(a * a, 0.0);
            for (std::size_t u = u0; u < u1; ++u) {
                const auto s0 = static_cast<std::size_t>(cstart[u]);
                const auto s1 = static_cast<std::size_t>(cstart[u + 1]);
                const std::size_t nu = s1 - s0;
                ul.resize(nu);
                dev.resize(nu * K);
                for (std::size_t j = 0; j < nu; ++j) {
                    const auto cid = static_cast<std::size_t>(corder[s0 + j]);
                    const auto lg = static_cast<std::size_t>(loc[cell_g[cid]]);
                    ul[j] = lg;
                    for (std::size_t c = 0; c < K; ++c) {
                        const double d = tot[cid * K + c] - cbar[lg * K + c];
                        dev[j * K + c] = d;
                        E[lg * K + c] += d;
                    }
                    N[lg] += 1.0;
                }
                for (std::size_t j = 0; j < nu; ++j) {
                    for (std::size_t j2 = 0; j2 < nu; ++j2) {
                        for (std::size_t k = 0; k < K; ++k) {
                            const double dk = dev[j * K + k];
                            double* row = X.data() + (ul[j] * K + k) * L + ul[j2] * K;
                            for (std::size_t l = 0; l < K; ++l) row[l] += dk * dev[j2 * K + l];
                        }
                        if (j != j2) {
                            Nx[ul[j] * a + ul[j2]] += 1.0;
                            for (std::size_t k = 0; k < K; ++k)
                                Ex[(ul[j] * K + k) * a + ul[j2]] += dev[j * K + k];
                        }
                    }
                }
            }
            const double scale = factor[h] * m / (m - 1.0);
            for (std::size_t p = 0; p < a; ++p) {
                for (std::size_t k = 0; k < K; ++k) {
                    const std::size_t r = p * K + k;
                    const double ca = cbar[r];
                    const double et_r = E[r] - (m - N[p]) * ca;
                    double* out = cov.data() + (act[p] * K + k) * C;
                    for (std::size_t q = 0; q < a; ++q) {
                        for (std::size_t l = 0; l < K; ++l) {
                            const std::size_t s = q * K + l;
                            const double cb = cbar[s];
                            double A = X[r * L + s];
                            if (p == q) {
                                A += (m - N[p]) * ca * cb;
                            } else {
                                A += -cb * (E[r] - Ex[r * a + q]) - ca * (E[s] - Ex[s * a + p]) +
                                     (m - N[p] - N[q] + Nx[p * a + q]) * ca * cb;
                            }
                            const double et_s = E[s] - (m - N[q]) * cb;
                            out[act[q] * K + l] += scale * (A - et_r * et_s / m);
                        }
                    }
                }
            }
            for (auto g : act) loc[g] = -1;
        }
    }

    // ---- between rows (no PSU, or a stratum with a single PSU)
    if (rcells.size()) {
        const std::size_t nc = rcells.size();
        std::vector<double> nh(no, 0.0);
        for (std::size_t id = 0; id < nc; ++id) nh[rcells.a_of[id]] += static_cast<double>(rcnt[id]);
        std::vector<double> cbar(nc * K);
        for (std::size_t id = 0; id < nc; ++id) {
            const double m = nh[rcells.a_of[id]];
            for (std::size_t c = 0; c < K; ++c) cbar[id * K + c] = rsum[id * K + c] / m;
        }
        std::vector<double> E(nc * K, 0.0), X(nc * K * K, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t h = rows.group(i);
            if (mode[h] != 2 || nh[h] < 2.0) continue;
            const std::size_t g = prov.block(i);
            prov.values(i, v.data());
            const auto id = static_cast<std::size_t>(rcells.find(h, g));
            double* e = E.data() + id * K;
            double* x = X.data() + id * K * K;
            for (std::size_t k = 0; k < K; ++k) v[k] -= cbar[id * K + k];
            for (std::size_t k = 0; k < K; ++k) {
                e[k] += v[k];
                for (std::size_t l = 0; l < K; ++l) x[k * K + l] += v[k] * v[l];
            }
        }
        std::vector<std::int64_t> hstart, horder;
        group_by_key(rcells.a_of, no, hstart, horder);
        for (std::size_t h = 0; h < no; ++h) {
            if (mode[h] != 2 || nh[h] < 2.0) continue;
            const double m = nh[h];
            const double scale = factor[h] * m / (m - 1.0);
            const auto j0 = static_cast<std::size_t>(hstart[h]);
            const auto j1 = static_cast<std::size_t>(hstart[h + 1]);
            for (std::size_t j = j0; j < j1; ++j) {
                const auto id = static_cast<std::size_t>(horder[j]);
                const auto gj = static_cast<std::size_t>(rcells.g_of[id]);
                const double Nj = static_cast<double>(rcnt[id]);
                for (std::size_t k = 0; k < K; ++k) {
                    const double ca = cbar[id * K + k];
                    const double ea = E[id * K + k];
                    const double et_r = ea - (m - Nj) * ca;
                    double* out = cov.data() + (gj * K + k) * C;
                    for (std::size_t j2 = j0; j2 < j1; ++j2) {
                        const auto id2 = static_cast<std::size_t>(horder[j2]);
                        const auto gj2 = static_cast<std::size_t>(rcells.g_of[id2]);
                        const double Nj2 = static_cast<double>(rcnt[id2]);
                        for (std::size_t l = 0; l < K; ++l) {
                            const double cb = cbar[id2 * K + l];
                            const double eb = E[id2 * K + l];
                            double A;
                            if (id == id2) {
                                A = X[id * K * K + k * K + l] + (m - Nj) * ca * cb;
                            } else {
                                A = -cb * ea - ca * eb + (m - Nj - Nj2) * ca * cb;
                            }
                            const double et_s = eb - (m - Nj2) * cb;
                            out[gj2 * K + l] += scale * (A - et_r * et_s / m);
                        }
                    }
                }
            }
        }
    }
}

DesignSummary summary_from_rows(const std::int64_t* stratum, std::size_t no, std::size_t n) {
    DesignSummary s;
    std::vector<std::int64_t> cnt(no, 0);
    if (stratum) {
        for (std::size_t i = 0; i < n; ++i) ++cnt[stratum[i]];
    } else {
        cnt[0] = static_cast<std::int64_t>(n);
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

// The units of the design index met by the rows, numbered stratum by stratum
// (a sparse nesting whose inner code is the unit id), with the number of each
// unit id (-1 for an id no row holds).
struct IndexNesting {
    Nesting nst;
    std::vector<std::int64_t> number;
};

Nesting nest_units(const std::vector<unsigned char>& seen, const std::int32_t* unit_stratum, std::size_t no);

IndexNesting nest_index(const DesignSpec& d, std::size_t n, const Nesting* prepared) {
    IndexNesting out;
    if (prepared) {
        out.nst = *prepared;
    } else {
        std::vector<unsigned char> seen(d.n_units, 0);
        const std::int32_t* un = d.unit;
        for (std::size_t i = 0; i < n; ++i) seen[static_cast<std::size_t>(un[i])] = 1;
        out.nst = nest_units(seen, d.unit_stratum, n_outer(d));
    }
    out.number.assign(d.n_units, -1);
    for (std::size_t k = 0; k < out.nst.unit_inner.size(); ++k)
        out.number[static_cast<std::size_t>(out.nst.unit_inner[k])] = static_cast<std::int64_t>(k);
    return out;
}

// The stratified covariance with the second stage: `nst` the PSUs (units)
// met, `rows` where each row sits; the SSUs nest in the units.
template <class P, class R>
void design_stages(const P& prov, std::size_t n, const DesignSpec& d, std::size_t no, const R& rows,
                   const Nesting& nst, const std::vector<double>& f1, std::vector<double>& cov,
                   ScoreRows* z) {
    stratified_pass(prov, n, rows, no, &nst, f1, true, cov, z && all_nonneg(f1) ? z : nullptr);
    if (d.ssu) {
        const std::size_t M = nst.unit_outer.size();
        std::vector<double> f2(M);
        bool any = false;
        for (std::size_t u = 0; u < M; ++u) {
            const double g = d.fpc2 ? d.fpc2[nst.unit_inner[u]] : 1.0;
            f2[u] = (1.0 - f1[nst.unit_outer[u]]) * g;
            any = any || f2[u] != 0.0;
        }
        if (any) {
            std::vector<std::int64_t> ucodes(n);
            for (std::size_t i = 0; i < n; ++i)
                ucodes[i] = static_cast<std::int64_t>(rows.unit(i, rows.group(i)));
            const Nesting n2 = nest(ucodes.data(), M, d.ssu, d.n_ssu, n);
            stratified_pass(prov, n, CodedRows{ucodes.data(), d.ssu, &n2}, M, &n2, f2, false, cov,
                            z && all_nonneg(f2) ? z : nullptr);
        }
    }
}

// `prepared`, when given, is the nesting of the units met: of the design
// index's unit ids when the design has them, else of the (stratum, PSU) codes.
template <class P>
DesignSummary design_cov(const P& prov, std::size_t n, const DesignSpec& d, std::vector<double>& cov,
                         const Nesting* prepared = nullptr, ScoreRows* z = nullptr) {
    const std::size_t C = prov.G() * prov.K();
    cov.assign(C * C, 0.0);
    if (n == 0) return DesignSummary{};
    const std::size_t no = n_outer(d);
    std::vector<double> f1(no, 1.0);
    if (d.fpc) std::copy(d.fpc, d.fpc + no, f1.begin());
    if (d.unit && !d.ssu) {
        // the design index: one int32 read per row for its stratum and PSU
        const IndexNesting ix = nest_index(d, n, prepared);
        design_stages(prov, n, d, no, IndexRows{d.unit, d.unit_stratum, ix.number.data()}, ix.nst, f1, cov,
                      z);
        return summary_from_nesting(ix.nst);
    }
    if (!d.psu) {
        stratified_pass(prov, n, CodedRows{d.stratum, nullptr, nullptr}, no, nullptr, f1, true, cov);
        return summary_from_rows(d.stratum, no, n);
    }
    Nesting built;
    if (!prepared) built = nest(d.stratum, no, d.psu, d.n_psu, n);
    const Nesting& nst = prepared ? *prepared : built;
    design_stages(prov, n, d, no, CodedRows{d.stratum, d.psu, &nst}, nst, f1, cov, z);
    return summary_from_nesting(nst);
}

template <Kind KD>
DesignSummary estimator_cov(const DomainInput& in, std::size_t G, std::size_t K, const double* centre,
                            const unsigned char* valid, std::size_t n, const DesignSpec& d,
                            std::vector<double>& cov, const Nesting* prepared, ScoreRows* z) {
    const EstimatorScores<KD> prov{in.y, in.w, in.x, in.cat, in.domain, G, K, centre, valid};
    return design_cov(prov, n, d, cov, prepared, z);
}

}  // namespace

namespace {

Nesting nest_dense_alloc(std::size_t no, std::size_t n_inner) {
    Nesting out;
    out.dense = true;
    out.n_inner = n_inner;
    out.table.assign(no * n_inner, -1);
    return out;
}

// Numbers the marked pairs (table entries set to 0) in (outer, inner) order.
void nest_dense_finish(Nesting& out, std::size_t no) {
    out.unit_start.assign(no + 1, 0);
    std::int64_t id = 0;
    for (std::size_t o = 0; o < no; ++o) {
        out.unit_start[o] = id;
        std::int64_t* row = out.table.data() + o * out.n_inner;
        for (std::size_t p = 0; p < out.n_inner; ++p) {
            if (row[p] == 0) {
                row[p] = id++;
                out.unit_outer.push_back(static_cast<std::int64_t>(o));
                out.unit_inner.push_back(static_cast<std::int64_t>(p));
            }
        }
    }
    out.unit_start[no] = id;
}

}  // namespace

Nesting nest(const std::int64_t* outer, std::size_t n_outer, const std::int64_t* inner, std::size_t n_inner,
             std::size_t n) {
    const std::size_t no = outer ? n_outer : 1;
    if (dense_ok(no, n_inner, n)) {
        Nesting out = nest_dense_alloc(no, n_inner);
        std::int64_t* tab = out.table.data();
        if (outer) {
            for (std::size_t i = 0; i < n; ++i)
                tab[static_cast<std::size_t>(outer[i]) * n_inner + static_cast<std::size_t>(inner[i])] = 0;
        } else {
            for (std::size_t i = 0; i < n; ++i) tab[static_cast<std::size_t>(inner[i])] = 0;
        }
        nest_dense_finish(out, no);
        return out;
    }
    Nesting out;
    out.n_inner = n_inner;
    out.unit_start.assign(no + 1, 0);
    // Sparse pairs: sort the distinct keys.
    out.dense = false;
    out.codes.resize(n);
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t o = outer ? static_cast<std::uint64_t>(outer[i]) : 0;
        keys[i] = o * n_inner + static_cast<std::uint64_t>(inner[i]);
    }
    std::vector<std::uint64_t> uniq(keys);
    std::sort(uniq.begin(), uniq.end());
    uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());
    for (std::size_t i = 0; i < n; ++i)
        out.codes[i] = std::lower_bound(uniq.begin(), uniq.end(), keys[i]) - uniq.begin();
    out.unit_outer.resize(uniq.size());
    out.unit_inner.resize(uniq.size());
    for (std::size_t u = 0; u < uniq.size(); ++u) {
        out.unit_outer[u] = static_cast<std::int64_t>(uniq[u] / n_inner);
        out.unit_inner[u] = static_cast<std::int64_t>(uniq[u] % n_inner);
        ++out.unit_start[static_cast<std::size_t>(out.unit_outer[u]) + 1];
    }
    for (std::size_t o = 0; o < no; ++o) out.unit_start[o + 1] += out.unit_start[o];
    return out;
}

// ------------------------------------------------------------ design

DesignSummary design_summary(const DesignSpec& d, std::size_t n) {
    if (n == 0) return DesignSummary{};
    if (d.unit) return summary_from_nesting(nest_index(d, n, nullptr).nst);
    const std::size_t no = n_outer(d);
    if (!d.psu) return summary_from_rows(d.stratum, no, n);
    return summary_from_nesting(nest(d.stratum, no, d.psu, d.n_psu, n));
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

// Whether the design codes of rows i0..i1 that a one-pass road reads (unit
// ids, or stratum and PSU codes) and the domain codes lie in range.
inline bool stretch_ok(const DomainInput& in, const DesignSpec& d, std::size_t i0, std::size_t i1,
                       std::size_t no, std::size_t G, std::size_t pairs) {
    if (in.domain && !codes_ok(in.domain, i0, i1, G)) return false;
    if (d.unit) return codes_ok(d.unit, i0, i1, pairs);
    return (!d.stratum || codes_ok(d.stratum, i0, i1, no)) && codes_ok(d.psu, i0, i1, d.n_psu);
}

// Rows per stretch of the one-pass roads: the codes of a stretch are checked
// in one sweep, then its rows are added (their codes then in the core's cache).
constexpr std::size_t kStretch = 1024;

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
    if (d.unit) {
        prefetch_rows(d.unit, i1, end);
    } else {
        prefetch_rows(d.stratum, i1, end);
        prefetch_rows(d.psu, i1, end);
    }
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
    if (d.unit) return dense_ok(d.n_units, G * slots, n);
    return dense_ok(no, d.n_psu, n) && dense_ok(no * d.n_psu, G * slots, n);
}

// The units met (flagged in `seen`, one per unit id), numbered stratum by
// stratum as a sparse nesting whose inner code is the unit id itself: the
// table of a unit's totals is then found at outer * 0 + inner.
Nesting nest_units(const std::vector<unsigned char>& seen, const std::int32_t* unit_stratum, std::size_t no) {
    Nesting out;
    out.dense = false;
    out.unit_start.assign(no + 1, 0);
    for (std::size_t u = 0; u < seen.size(); ++u)
        if (seen[u]) ++out.unit_start[static_cast<std::size_t>(unit_stratum[u]) + 1];
    for (std::size_t h = 0; h < no; ++h) out.unit_start[h + 1] += out.unit_start[h];
    const auto m = static_cast<std::size_t>(out.unit_start[no]);
    out.unit_outer.resize(m);
    out.unit_inner.resize(m);
    std::vector<std::int64_t> fill(out.unit_start.begin(), out.unit_start.end() - 1);
    for (std::size_t u = 0; u < seen.size(); ++u) {
        if (!seen[u]) continue;
        const auto h = static_cast<std::size_t>(unit_stratum[u]);
        const auto at = static_cast<std::size_t>(fill[h]++);
        out.unit_outer[at] = static_cast<std::int64_t>(h);
        out.unit_inner[at] = static_cast<std::int64_t>(u);
    }
    return out;
}

// Provisional centres: per domain, the mean of y (for ratios, of y / x)
// weighted by |w| (by |w x|) over the first rows and rows spread evenly over
// the whole sample, else that of all those rows, else 0. Being weighted by
// magnitudes, a centre lies within the range of the values it is taken from,
// however the weights cancel. The one pass accumulates values less their
// centre, so that the PSU totals of the scores keep their digits when the
// mean is far larger than the spread; a centre that proves poor is replaced
// by the estimate and the pass repeated (see domain_estimates).
std::vector<double> provisional_centres(const DomainInput& in, std::size_t n, std::size_t G) {
    std::vector<double> c(G, 0.0);
    if (in.kind == Kind::Total) return c;
    constexpr std::size_t kFirst = 4096, kSpread = 4096;
    std::vector<double> num(G, 0.0), den(G, 0.0);
    double tn = 0.0, td = 0.0;
    const bool rx = in.kind == Kind::Ratio;
    const auto take = [&](std::size_t i) {
        const auto g = in.domain ? static_cast<std::uint64_t>(in.domain[i]) : 0;
        const double aw = std::fabs(in.w[i]);
        double a, b;
        if (rx) {
            const double xi = in.x[i];
            a = xi > 0.0 ? aw * in.y[i] : xi < 0.0 ? -aw * in.y[i] : 0.0;
            b = aw * std::fabs(xi);
        } else {
            a = aw * in.y[i];
            b = aw;
        }
        if (!std::isfinite(a) || !std::isfinite(b)) return;
        tn += a;
        td += b;
        if (g < G) {
            num[g] += a;
            den[g] += b;
        }
    };
    const std::size_t m = std::min(n, kFirst);
    for (std::size_t i = 0; i < m; ++i) take(i);
    if (n > m) {
        const std::size_t step = std::max<std::size_t>(1, (n - m) / kSpread);
        for (std::size_t i = m; i < n; i += step) take(i);
    }
    const double all = td != 0.0 && std::isfinite(tn / td) ? tn / td : 0.0;
    for (std::size_t g = 0; g < G; ++g) {
        const double v = den[g] != 0.0 ? num[g] / den[g] : all;
        c[g] = std::isfinite(v) ? v : all;
    }
    return c;
}

// Lanes of the per-domain row counts (rows i and i + 1 add to different ones).
constexpr std::size_t kLanes = 4;

// Per domain and lane of the one pass of means, totals and ratios: the rows,
// the magnitudes of the weights (ratios: of the weighted x) and those of the
// weighted values less their centre, from which the pass judges its centre.
constexpr std::size_t kLaneSlots = 3;

// Size of a block's table of the one pass of means, totals and ratios: the
// cells, then kLanes lanes of kLaneSlots per domain.
template <Kind KD>
std::size_t scalar_table_size(std::size_t pairs, std::size_t G) {
    return pairs * G * scalar_slots<KD>() + G * kLanes * kLaneSlots;
}

// The units met by the rows, flagged in `seen`: those whose weights add to a
// number other than 0 (`unit_w`, one total per unit), and when some add to
// 0, those that any row names (one more sweep over the unit codes).
void units_met(const std::vector<double>& unit_w, const DesignSpec& d, std::size_t n,
               std::vector<unsigned char>& seen) {
    bool all = true;
    for (std::size_t k = 0; k < seen.size(); ++k) {
        seen[k] = unit_w[k] != 0.0;
        all = all && seen[k];
    }
    if (all) return;
    const std::size_t pairs = seen.size(), np = d.n_psu;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t u = d.unit ? static_cast<std::size_t>(d.unit[i])
                                     : (d.stratum ? static_cast<std::size_t>(d.stratum[i]) : 0) * np +
                                           static_cast<std::size_t>(d.psu[i]);
        if (u < pairs) seen[u] = 1;
    }
}

// Rows [r0, r1) of the one pass of means, totals and ratios, added into a
// block's table: one sweep, one cell per row, no branch per row. A row with a
// code out of range goes to cell 0 and is reported (true), so nothing is
// written outside the table.
template <Kind KD, bool UNIT, bool DOM>
bool scalar_cells_block(const DomainInput& in, std::size_t r0, std::size_t r1, const DesignSpec& d,
                        std::size_t no, std::size_t G, std::size_t pairs, const double* centre,
                        double* table) {
    constexpr std::size_t Z = scalar_slots<KD>();
    const std::size_t np = d.n_psu;
    const double* __restrict w = in.w;
    const double* __restrict y = in.y;
    const double* __restrict x = in.x;
    const double* __restrict cg = centre;
    const std::int32_t* __restrict dm = in.domain;
    const std::int64_t* __restrict st = d.stratum;
    const std::int64_t* __restrict ps = d.psu;
    const std::int32_t* __restrict un = d.unit;
    double* __restrict sp = table;
    double* __restrict rl = table + pairs * G * Z;
    const auto lim_d = static_cast<std::uint64_t>(G);
    const auto lim_s = static_cast<std::uint64_t>(no);
    const auto lim_p = static_cast<std::uint64_t>(np);
    const auto lim_u = static_cast<std::uint64_t>(pairs);
    const double c0 = cg[0];
    std::uint64_t bad = 0;
    // Without domains the magnitudes add in lanes kept here.
    double mag_a[kLanes] = {0.0, 0.0, 0.0, 0.0}, mag_d[kLanes] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = r0; i < r1; ++i) {
        std::uint64_t u, g = 0, ok;
        if constexpr (UNIT) {
            u = static_cast<std::uint64_t>(static_cast<std::int64_t>(un[i]));
            ok = static_cast<std::uint64_t>(u < lim_u);
        } else {
            const auto h = static_cast<std::uint64_t>(st ? st[i] : 0);
            const auto p = static_cast<std::uint64_t>(ps[i]);
            u = h * np + p;
            ok = static_cast<std::uint64_t>(h < lim_s) & static_cast<std::uint64_t>(p < lim_p);
        }
        if constexpr (DOM) {
            g = static_cast<std::uint64_t>(dm[i]);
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
        double v = 0.0, a = 0.0;
        if constexpr (KD == Kind::Mean) {
            v = wi * (yi - c);
            a = wi;
            t[0] += v;
            t[1] += wi;
        } else if constexpr (KD == Kind::Ratio) {
            const double xi = x[i];
            v = wi * (yi - c * xi);
            a = wi * xi;
            t[0] += v;
            t[1] += a;
            t[2] += wi;
        } else {
            t[0] += wi * yi;
            t[1] += wi;
        }
        const std::size_t lane = i & (kLanes - 1);
        if constexpr (DOM) {
            double* l = rl + (g * kLanes + lane) * kLaneSlots;
            l[0] += 1.0;
            if constexpr (KD != Kind::Total) {
                l[1] += std::fabs(a);
                l[2] += std::fabs(v);
            }
        } else if constexpr (KD != Kind::Total) {
            mag_a[lane] += std::fabs(a);
            mag_d[lane] += std::fabs(v);
        }
    }
    if constexpr (!DOM) {
        rl[0] += static_cast<double>(r1 - r0);
        for (std::size_t l = 0; l < kLanes; ++l) {
            rl[l * kLaneSlots + 1] += mag_a[l];
            rl[l * kLaneSlots + 2] += mag_d[l];
        }
    }
    return bad != 0;
}

// The one pass of means, totals and ratios over fixed blocks of rows, one
// table of (unit, domain) cells per block added in block order (the same
// result to the bit on any number of threads); then per domain the rows and
// the totals of the weights, of x and of the values less their centre, the
// magnitudes of the weights (or weighted x, `amag`) and of the weighted
// values less their centre (`dmag`), and the units met (flagged in `seen`),
// all read off the table. `S` keeps the cells (scalar_slots<KD>() per cell).
template <Kind KD>
void scalar_cells_pass(const DomainInput& in, std::size_t n, const DesignSpec& d, std::size_t no,
                       std::size_t G, const double* centre, std::vector<double>& S,
                       std::vector<unsigned char>& seen, std::vector<std::int64_t>& count,
                       std::vector<double>& wsum, std::vector<double>& xsum, std::vector<double>& asum,
                       std::vector<double>& amag, std::vector<double>& dmag) {
    constexpr std::size_t Z = scalar_slots<KD>();
    const std::size_t pairs = d.unit ? d.n_units : no * d.n_psu;
    const std::size_t size = scalar_table_size<KD>(pairs, G);
    // Blocks fixed by the row count and the table size.
    const std::size_t budget = (std::size_t{64} << 20) / std::max<std::size_t>(1, size * sizeof(double));
    const parallel::Blocks blocks(n, parallel::kBlockRows,
                                  std::max<std::size_t>(1, std::min<std::size_t>(16, budget)));
    const bool by_unit = d.unit != nullptr, dom = in.domain != nullptr;
    const bool check = in.check_codes;
    if (pairs == 0 || G == 0) throw BadCode{};  // no domain or no unit: every row's code is out of range
    parallel::fold_blocks(blocks, parallel::threads_for(n), size, S, [&](std::size_t b, double* t) {
        const std::size_t r0 = blocks.begin(b), r1 = blocks.end(b);
        bool bad;
        if (by_unit)
            bad = dom ? scalar_cells_block<KD, true, true>(in, r0, r1, d, no, G, pairs, centre, t)
                      : scalar_cells_block<KD, true, false>(in, r0, r1, d, no, G, pairs, centre, t);
        else
            bad = dom ? scalar_cells_block<KD, false, true>(in, r0, r1, d, no, G, pairs, centre, t)
                      : scalar_cells_block<KD, false, false>(in, r0, r1, d, no, G, pairs, centre, t);
        if (bad && check) throw BadCode{};
    });
    asum.assign(G, 0.0);
    count.assign(G, 0);
    wsum.assign(G, 0.0);
    xsum.assign(G, 0.0);
    amag.assign(G, 0.0);
    dmag.assign(G, 0.0);
    std::vector<double> unit_w(pairs, 0.0);
    for (std::size_t k = 0; k < pairs; ++k) {
        for (std::size_t g = 0; g < G; ++g) {
            const double* t = S.data() + (k * G + g) * Z;
            const double wt = KD == Kind::Ratio ? t[2] : t[1];
            asum[g] += t[0];
            if (KD == Kind::Ratio) xsum[g] += t[1];
            wsum[g] += wt;
            unit_w[k] += std::fabs(wt);
        }
    }
    const double* rl = S.data() + pairs * G * Z;
    for (std::size_t g = 0; g < G; ++g) {
        double rows = 0.0;
        for (std::size_t l = 0; l < kLanes; ++l) {
            const double* lane = rl + (g * kLanes + l) * kLaneSlots;
            rows += lane[0];
            amag[g] += lane[1];
            dmag[g] += lane[2];
        }
        count[g] = static_cast<std::int64_t>(rows);
    }
    S.resize(pairs * G * Z);
    units_met(unit_w, d, n, seen);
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
    if (d.unit) return dense_ok(d.n_units, G * (K + 1), n) || d.n_units <= score_rows_cap;
    if (!dense_ok(no, d.n_psu, n)) return false;
    return dense_ok(no * d.n_psu, G * (K + 1), n) || no * d.n_psu <= score_rows_cap;
}

// Rows [r0, r1) of the one pass of shares and counts, added into a block's
// table: cell (unit, g) holds K + 1 slots, the weights of the rows of
// category c (slot c) and the rows (slot K). By stretches: the codes checked
// in one sweep, then one cell per row, no branch per row. A stretch with a
// code out of range is reported (true); unless the codes are to be checked
// (the block is then left), its rows are added with every code checked, a bad
// row going to cell 0, slot 0. A table beyond the core's cache (FAR) has its
// cells found for a stretch first and fetched ahead of their updates.
template <bool UNIT, bool DOM, bool MAP, bool FAR>
bool cat_cells_block(const DomainInput& in, std::size_t r0, std::size_t r1, const DesignSpec& d,
                     std::size_t no, std::size_t G, std::size_t K, std::size_t pairs, double* S) {
    const std::size_t np = d.n_psu, Z = K + 1;
    const double* __restrict w = in.w;
    const std::int32_t* __restrict dm = in.domain;
    const std::int32_t* __restrict ct = in.cat;
    const std::int64_t* __restrict mp = in.cat_map;
    const std::int64_t* __restrict st = d.stratum;
    const std::int64_t* __restrict ps = d.psu;
    const std::int32_t* __restrict un = d.unit;
    double* __restrict sp = S;
    const auto lim_d = static_cast<std::uint64_t>(G);
    const auto lim_c = static_cast<std::uint64_t>(MAP ? in.n_cat_raw : K);
    const auto lim_s = static_cast<std::uint64_t>(no);
    const auto lim_p = static_cast<std::uint64_t>(np);
    const auto lim_u = static_cast<std::uint64_t>(pairs);
    // The cell of row i and its slot; with `safe`, every code checked and a
    // bad row sent to cell 0, slot 0.
    const auto cell_of = [&](std::size_t i, std::size_t& slot, auto safe) {
        std::uint64_t u, g = 0, ok = 1;
        if constexpr (UNIT) {
            u = static_cast<std::uint64_t>(static_cast<std::int64_t>(un[i]));
            if constexpr (decltype(safe)::value) ok = static_cast<std::uint64_t>(u < lim_u);
        } else {
            const auto h = static_cast<std::uint64_t>(st ? st[i] : 0);
            const auto p = static_cast<std::uint64_t>(ps[i]);
            u = h * np + p;
            if constexpr (decltype(safe)::value)
                ok = static_cast<std::uint64_t>(h < lim_s) & static_cast<std::uint64_t>(p < lim_p);
        }
        if constexpr (DOM) {
            g = static_cast<std::uint64_t>(dm[i]);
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
        if (stretch_ok(in, d, i0, i1, no, G, pairs) && codes_ok(ct, i0, i1, lim_c)) {
            add(i0, i1, std::false_type{});
        } else {
            bad = true;
            if (in.check_codes) return true;
            add(i0, i1, std::true_type{});
        }
    }
    return bad;
}

template <bool UNIT, bool DOM>
bool cat_cells_dispatch(bool map, bool far, const DomainInput& in, std::size_t r0, std::size_t r1,
                        const DesignSpec& d, std::size_t no, std::size_t G, std::size_t K, std::size_t pairs,
                        double* S) {
    if (map)
        return far ? cat_cells_block<UNIT, DOM, true, true>(in, r0, r1, d, no, G, K, pairs, S)
                   : cat_cells_block<UNIT, DOM, true, false>(in, r0, r1, d, no, G, K, pairs, S);
    return far ? cat_cells_block<UNIT, DOM, false, true>(in, r0, r1, d, no, G, K, pairs, S)
               : cat_cells_block<UNIT, DOM, false, false>(in, r0, r1, d, no, G, K, pairs, S);
}

// The one pass of shares and counts over fixed blocks of rows, one table per
// block added in block order (the same result to the bit on any number of
// threads). Per domain the rows and the weights (in all and per category),
// and the units met (flagged in `seen`), are then read off the cells, and
// the table is narrowed in place to S[(unit * G + g) * K + c], the weights
// per (unit, domain, category).
void cat_cells_pass(const DomainInput& in, std::size_t n, const DesignSpec& d, std::size_t no, std::size_t G,
                    std::size_t K, std::vector<double>& S, std::vector<unsigned char>& seen,
                    std::vector<std::int64_t>& count, std::vector<double>& wsum, std::vector<double>& ysum) {
    const std::size_t pairs = seen.size(), Z = K + 1;
    const std::size_t cells = pairs * G * Z;
    const std::size_t budget = (std::size_t{64} << 20) / std::max<std::size_t>(1, cells * sizeof(double));
    const parallel::Blocks blocks(n, parallel::kBlockRows,
                                  std::max<std::size_t>(1, std::min<std::size_t>(16, budget)));
    const bool by_unit = d.unit != nullptr, dom = in.domain != nullptr, map = in.cat_map != nullptr;
    const bool far = cells * sizeof(double) > (std::size_t{1} << 20);
    // No domain, unit or raw key: every row's code is out of range.
    if (cells == 0 || (map && in.n_cat_raw == 0)) throw BadCode{};
    parallel::fold_blocks(blocks, parallel::threads_for(n), cells, S, [&](std::size_t b, double* t) {
        const std::size_t r0 = blocks.begin(b), r1 = blocks.end(b);
        bool bad;
        if (by_unit)
            bad = dom ? cat_cells_dispatch<true, true>(map, far, in, r0, r1, d, no, G, K, pairs, t)
                      : cat_cells_dispatch<true, false>(map, far, in, r0, r1, d, no, G, K, pairs, t);
        else
            bad = dom ? cat_cells_dispatch<false, true>(map, far, in, r0, r1, d, no, G, K, pairs, t)
                      : cat_cells_dispatch<false, false>(map, far, in, r0, r1, d, no, G, K, pairs, t);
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
// totals of y (or of each category) and x per domain, with the (stratum, PSU)
// pairs met marked in `tab` (0) when given. Each block of rows is read in one
// sequential loop over every stream (the hardware fetches them ahead together)
// that checks the codes and stages what the accumulation needs; the block is
// accumulated only once all its codes are known good. Four interleaved sets of
// accumulators break the add chains through memory when few domains repeat
// row after row.
template <bool CAT, bool RX>
void totals_pass(const DomainInput& in, std::size_t n, const DesignSpec& d, std::size_t no, std::size_t G,
                 std::size_t K, std::int64_t* tab, std::vector<std::int64_t>& count,
                 std::vector<double>& wsum, std::vector<double>& xsum, std::vector<double>& ysum) {
    constexpr std::size_t L = 4;
    const std::size_t np = d.n_psu;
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
    const std::int32_t* __restrict ct = in.cat;
    const std::int64_t* __restrict st = d.stratum;
    const std::int64_t* __restrict ps = d.psu;
    std::int64_t* __restrict tb = tab;
    const bool check = in.check_codes;
    const auto lim_d = static_cast<std::uint64_t>(G);
    const auto lim_c = static_cast<std::uint64_t>(K);
    const auto lim_s = static_cast<std::uint64_t>(no);
    const auto lim_p = static_cast<std::uint64_t>(np);
    constexpr std::size_t B = 512;
    std::size_t gl[B], pair[B], cv[B];
    double wv[B], yv[B], xv[B];
    for (std::size_t i0 = 0; i0 < n; i0 += B) {
        const std::size_t nb = std::min(B, n - i0);
        std::uint64_t bad = 0;
        for (std::size_t j = 0; j < nb; ++j) {
            const std::size_t i = i0 + j;
            const auto g = static_cast<std::uint64_t>(dm ? dm[i] : 0);
            const auto h = static_cast<std::uint64_t>(st ? st[i] : 0);
            const auto p = static_cast<std::uint64_t>(ps ? ps[i] : 0);
            bad |= static_cast<std::uint64_t>(g >= lim_d) | static_cast<std::uint64_t>(h >= lim_s) |
                   static_cast<std::uint64_t>(p >= lim_p && ps);
            const double wi = w[i];
            gl[j] = g * L + (i & (L - 1));
            pair[j] = h * np + p;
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
        if (tb)
            for (std::size_t j = 0; j < nb; ++j) tb[pair[j]] = 0;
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
// Returns false, writing nothing, when a stratum with a non-zero factor holds
// a single unit (its rows then act as units, which needs the rows again).
bool cat_score_rows(Kind kind, std::vector<double>& S, const Nesting& nst, std::size_t np, std::size_t no,
                    std::size_t G, std::size_t K, const double* fpc, const double* centre, ScoreRows& z,
                    const double* dcol = nullptr) {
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
            const std::size_t pr = static_cast<std::size_t>(nst.unit_outer[u]) * np +
                                   static_cast<std::size_t>(nst.unit_inner[u]);
            const double* t = base + pr * C;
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

DomainResult domain_estimates(const DomainInput& in_given, std::size_t n, const DesignSpec& d) {
    DomainResult r;
    DomainInput in = in_given;
    const std::size_t G = in.domain ? in.n_domains : 1;
    const bool cat = is_categorical(in.kind);
    const std::size_t K = cat ? in.n_cat : 1;
    const bool rx = needs_x(in.kind);
    r.G = G;
    r.K = K;
    r.wsum.assign(G, 0.0);
    r.xsum.assign(G, 0.0);
    r.count.assign(G, 0);
    std::vector<double> ysum(G * K, 0.0);
    const std::size_t no = n_outer(d);
    const std::size_t np = d.n_psu;

    // Raw category keys are turned into category codes once when a road needs
    // the codes per row.
    std::vector<std::int32_t> mapped;
    const auto map_categories = [&]() {
        if (!cat || !in.cat_map) return;
        mapped.resize(n);
        const std::int32_t* ct = in.cat;
        const std::int64_t* mp = in.cat_map;
        const auto lim = static_cast<std::uint64_t>(in.n_cat_raw);
        if (in.check_codes)
            for (std::size_t i = 0; i < n; ++i)
                if (static_cast<std::uint64_t>(ct[i]) >= lim) throw BadCode{};
        for (std::size_t i = 0; i < n; ++i) mapped[i] = static_cast<std::int32_t>(mp[ct[i]]);
        in.cat = mapped.data();
        in.cat_map = nullptr;
    };

    // Shares and counts: one pass gives the weight totals per (PSU, domain,
    // category), from which the estimates and the PSU score totals follow.
    const bool one_pass = cat && cat_one_pass(in, n, d, no, G, K);
    const bool scalar_one = !cat && scalar_one_pass(in, n, d, no, G);
    // The one-pass roads give their covariance as score rows: the C x C rest
    // is zero. A large one is filled beside the pass over the rows.
    const std::size_t C = G * K;
    ZeroFill cov_zeros;
    if ((one_pass || scalar_one) && C * C >= (std::size_t{1} << 20) && parallel::max_threads() > 1)
        cov_zeros.start(r.cov, C * C);
    // The one-pass roads read the design index when there is one: their
    // tables are then per unit and the inner code of a unit is its id.
    const bool by_unit = d.unit != nullptr;
    const std::size_t pairs = by_unit ? d.n_units : no * np;
    const std::size_t np_cells = by_unit ? 0 : np;
    const auto nest_seen = [&](const std::vector<unsigned char>& seen) {
        if (by_unit) return nest_units(seen, d.unit_stratum, no);
        Nesting out = nest_dense_alloc(no, np);
        for (std::size_t k = 0; k < pairs; ++k)
            if (seen[k]) out.table[k] = 0;
        nest_dense_finish(out, no);
        return out;
    };
    std::vector<double> cells;
    Nesting pre;
    bool mark = false;
    if (one_pass) {
        mark = !by_unit;
        std::vector<unsigned char> seen(pairs, 0);
        cat_cells_pass(in, n, d, no, G, K, cells, seen, r.count, r.wsum, ysum);
        pre = nest_seen(seen);
    } else {
        map_categories();
        // (with the design index the design passes nest its unit ids themselves)
        mark = !by_unit && in.want_cov && d.psu && dense_ok(no, d.n_psu, n);
        if (mark) pre = nest_dense_alloc(no, d.n_psu);
    }
    // Means, totals and ratios: one pass gives the domain totals and, per
    // (PSU, domain), the totals from which the PSU totals of the scores follow.
    std::vector<double> shift, asum;
    if (scalar_one) {
        shift = provisional_centres(in, n, G);
        std::vector<unsigned char> seen(pairs, 0);
        std::vector<double> amag, dmag;
        const auto pass = [&]() {
            std::fill(seen.begin(), seen.end(), 0);
            if (in.kind == Kind::Mean)
                scalar_cells_pass<Kind::Mean>(in, n, d, no, G, shift.data(), cells, seen, r.count, r.wsum,
                                              r.xsum, asum, amag, dmag);
            else if (in.kind == Kind::Ratio)
                scalar_cells_pass<Kind::Ratio>(in, n, d, no, G, shift.data(), cells, seen, r.count, r.wsum,
                                               r.xsum, asum, amag, dmag);
            else
                scalar_cells_pass<Kind::Total>(in, n, d, no, G, shift.data(), cells, seen, r.count, r.wsum,
                                               r.xsum, asum, amag, dmag);
        };
        pass();
        // A centre c is poor when the estimate lies far from it beside the
        // spread of the values: the scores w (y - est) are then read as
        // sum w (y - c) - (est - c) sum w, whose rounding grows with
        // |est - c| sum |w|. While that exceeds a quarter of sum |w (y - c)|
        // (so that sum |w (y - est)| is at least 3 |est - c| sum |w| and the
        // rounding stays within a small multiple of that of the two-pass
        // form), the domain's centre becomes its estimate and the pass is
        // repeated; each domain keeps its own centre, and the passes depend
        // on the data alone, never on the threads.
        for (int again = 0; again < 2 && in.kind != Kind::Total; ++again) {
            bool redo = false;
            for (std::size_t g = 0; g < G; ++g) {
                const double dv = in.kind == Kind::Mean ? r.wsum[g] : r.xsum[g];
                if (dv == 0.0) continue;
                const double off = asum[g] / dv;
                if (!std::isfinite(off) || !(std::fabs(off) * amag[g] > 0.25 * dmag[g])) continue;
                const double next = shift[g] + off;
                if (!std::isfinite(next) || next == shift[g]) continue;
                shift[g] = next;
                redo = true;
            }
            if (!redo) break;
            pass();
        }
        // The totals of y: the centre's share added back (totals: as summed).
        for (std::size_t g = 0; g < G; ++g)
            ysum[g] = in.kind == Kind::Total  ? asum[g]
                      : in.kind == Kind::Mean ? shift[g] * r.wsum[g] + asum[g]
                                              : shift[g] * r.xsum[g] + asum[g];
        pre = nest_seen(seen);
        mark = !by_unit;
    }

    // Pass 1: domain totals; the PSUs present in each stratum are marked on the way.
    std::int64_t* tab = mark ? pre.table.data() : nullptr;
    if (!one_pass && !scalar_one) {
        if (cat && rx) totals_pass<true, true>(in, n, d, no, G, K, tab, r.count, r.wsum, r.xsum, ysum);
        else if (cat) totals_pass<true, false>(in, n, d, no, G, K, tab, r.count, r.wsum, r.xsum, ysum);
        else if (rx) totals_pass<false, true>(in, n, d, no, G, K, tab, r.count, r.wsum, r.xsum, ysum);
        else totals_pass<false, false>(in, n, d, no, G, K, tab, r.count, r.wsum, r.xsum, ysum);
    }
    if (mark && !one_pass && !scalar_one) nest_dense_finish(pre, no);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    r.est.assign(G * K, nan);
    std::vector<double> centre(G * K, 0.0), div(G, 1.0);
    std::vector<unsigned char> valid(G, 0);
    for (std::size_t g = 0; g < G; ++g) {
        const double W = r.wsum[g];
        const bool present = in.whole_sample || W > 0.0;       // ratios
        const bool ok = in.whole_sample ? W != 0.0 : W > 0.0;  // means and shares
        // totals: a domain whose rows all weigh 0 totals 0 (rows without weight add nothing)
        const bool summed = present || (W == 0.0 && r.count[g] > 0);
        const double X = r.xsum[g];
        switch (in.kind) {
            case Kind::Mean:
                valid[g] = ok;
                div[g] = ok ? W : 1.0;
                if (ok) centre[g] = r.est[g] = ysum[g] / W;
                break;
            case Kind::Total:
                if (summed) r.est[g] = ysum[g];
                break;
            case Kind::Ratio:
                valid[g] = present && X != 0.0;
                div[g] = valid[g] ? X : 1.0;
                if (present) r.est[g] = ysum[g] / X;
                if (valid[g]) centre[g] = ysum[g] / X;
                break;
            case Kind::Share: {
                const double ws = W == 0.0 ? 1.0 : W;
                valid[g] = 1;
                div[g] = ws;
                for (std::size_t c = 0; c < K; ++c) {
                    centre[g * K + c] = ysum[g * K + c] / ws;
                    if (ok) r.est[g * K + c] = ysum[g * K + c] / W;
                }
                break;
            }
            case Kind::Count:
                if (summed)
                    for (std::size_t c = 0; c < K; ++c) r.est[g * K + c] = ysum[g * K + c];
                break;
            case Kind::RatioShare:
                valid[g] = present && X != 0.0;
                div[g] = valid[g] ? X : 1.0;
                for (std::size_t c = 0; c < K; ++c) {
                    if (present) r.est[g * K + c] = ysum[g * K + c] / X;
                    if (valid[g]) centre[g * K + c] = ysum[g * K + c] / X;
                }
                break;
        }
    }

    // The one pass keeps the digits of the estimates too: the centre plus the
    // mean (or ratio) of the shifted values.
    if (scalar_one && in.kind != Kind::Total) {
        for (std::size_t g = 0; g < G; ++g) {
            if (!valid[g]) continue;
            const double dv = in.kind == Kind::Mean ? r.wsum[g] : r.xsum[g];
            centre[g] = r.est[g] = shift[g] + asum[g] / dv;
        }
    }

    // Pass 2 (and the design passes): the stratified covariance of the scores,
    // then the division of each entry by the divisors of its two domains.
    std::vector<double> dcol(C);
    for (std::size_t b = 0; b < C; ++b) dcol[b] = div[b / K];
    // The one-pass roads give the whole covariance as score rows, already
    // divided: the rest (`cov`) is zero and only needs the marks that a
    // division of zero by a zero or NaN divisor leaves (never a C x C sweep).
    bool cov_done = false;
    if (scalar_one) {
        // PSU totals of the scores (before division by the domain's divisor):
        // the shifted totals less the remaining offset of the centre, which
        // the shifted totals themselves give (no large sum is subtracted).
        std::vector<double> off(G, 0.0);
        if (in.kind != Kind::Total) {
            for (std::size_t g = 0; g < G; ++g) {
                const double dv = in.kind == Kind::Mean ? r.wsum[g] : r.xsum[g];
                off[g] = valid[g] ? asum[g] / dv : 0.0;
            }
        }
        std::vector<double> S(pairs * G);
        const std::size_t z_slots =
            in.kind == Kind::Ratio ? scalar_slots<Kind::Ratio>() : scalar_slots<Kind::Mean>();
        for (std::size_t k = 0; k < pairs; ++k) {
            for (std::size_t g = 0; g < G; ++g) {
                const double* t = cells.data() + (k * G + g) * z_slots;
                if (in.kind == Kind::Total) S[k * G + g] = t[0];
                else S[k * G + g] = valid[g] ? t[0] - off[g] * t[1] : 0.0;
            }
        }
        std::vector<double>().swap(cells);
        cov_done = cat_score_rows(Kind::Count, S, pre, np_cells, no, G, 1, d.fpc, nullptr, r.z, dcol.data());
        if (cov_done) r.design = summary_from_nesting(pre);
    }
    if (one_pass) {
        cov_done =
            cat_score_rows(in.kind, cells, pre, np_cells, no, G, K, d.fpc, centre.data(), r.z, dcol.data());
        if (cov_done) {
            r.design = summary_from_nesting(pre);
        } else {
            std::vector<double>().swap(cells);
            map_categories();
        }
    }
    cov_zeros.wait();
    if (cov_done) {
        if (r.cov.size() != C * C) r.cov.assign(C * C, 0.0);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t a = 0; a < C; ++a) {
            if (dcol[a] != 0.0 && !std::isnan(dcol[a])) continue;
            for (std::size_t b = 0; b < C; ++b) r.cov[a * C + b] = r.cov[b * C + a] = nan;
        }
    } else if (in.want_cov) {
        // the units met, when a pass has nested them already: the (stratum,
        // PSU) pairs marked by pass 1, or the unit ids met by a one-pass road
        const bool met = by_unit && (one_pass || scalar_one) && !d.ssu;
        const Nesting* prep = mark || met ? &pre : nullptr;
        ScoreRows* zp = in.want_z ? &r.z : nullptr;
        switch (in.kind) {
            case Kind::Mean:
                r.design =
                    estimator_cov<Kind::Mean>(in, G, K, centre.data(), valid.data(), n, d, r.cov, prep, zp);
                break;
            case Kind::Total:
                r.design =
                    estimator_cov<Kind::Total>(in, G, K, centre.data(), valid.data(), n, d, r.cov, prep, zp);
                break;
            case Kind::Ratio:
                r.design =
                    estimator_cov<Kind::Ratio>(in, G, K, centre.data(), valid.data(), n, d, r.cov, prep, zp);
                break;
            case Kind::Share:
                r.design =
                    estimator_cov<Kind::Share>(in, G, K, centre.data(), valid.data(), n, d, r.cov, prep, zp);
                break;
            case Kind::Count:
                r.design =
                    estimator_cov<Kind::Count>(in, G, K, centre.data(), valid.data(), n, d, r.cov, prep, zp);
                break;
            case Kind::RatioShare:
                r.design = estimator_cov<Kind::RatioShare>(in, G, K, centre.data(), valid.data(), n, d, r.cov,
                                                           prep, zp);
                break;
        }
        const double* __restrict dc = dcol.data();
        for (std::size_t a = 0; a < C; ++a) {
            const double da = dc[a];
            double* __restrict row = r.cov.data() + a * C;
            for (std::size_t b = 0; b < C; ++b) row[b] = row[b] / da / dc[b];
        }
        for (std::size_t j = 0; j < r.z.n_rows; ++j) {
            double* __restrict row = r.z.values.data() + j * C;
            for (std::size_t b = 0; b < C; ++b) row[b] /= dc[b];
        }
    } else {
        r.design = design_summary(d, n);
    }

    // SRS without-replacement comparator, weights normalised within each domain.
    if (in.want_srs) {
        std::vector<double> mu(G * K, 0.0), ratio(G * K, 0.0), acc(G * K, 0.0);
        for (std::size_t g = 0; g < G; ++g) {
            const double W = r.wsum[g];
            if (!(W > 0.0)) continue;
            for (std::size_t c = 0; c < K; ++c) {
                const double s = ysum[g * K + c];
                if (rx) {
                    const double R = s / r.xsum[g];
                    ratio[g * K + c] = R;
                    mu[g * K + c] = (s - R * r.xsum[g]) / W;
                } else {
                    mu[g * K + c] = s / W;
                }
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t g = in.domain ? static_cast<std::size_t>(in.domain[i]) : 0;
            if (!(r.wsum[g] > 0.0)) continue;
            const double wi = in.w[i];
            for (std::size_t c = 0; c < K; ++c) {
                double a =
                    cat ? (static_cast<std::size_t>(in.cat_map ? in.cat_map[in.cat[i]] : in.cat[i]) == c
                               ? 1.0
                               : 0.0)
                        : in.y[i];
                if (rx) a -= ratio[g * K + c] * in.x[i];
                const double dv = a - mu[g * K + c];
                acc[g * K + c] += wi * dv * dv;
            }
        }
        r.srs.assign(G * K, nan);
        for (std::size_t g = 0; g < G; ++g) {
            const double W = r.wsum[g];
            const double ng = static_cast<double>(r.count[g]);
            if (r.count[g] < 2 || !(W > 0.0)) continue;
            const double xbar = r.xsum[g] / W;
            if (rx && xbar == 0.0) continue;
            for (std::size_t c = 0; c < K; ++c) {
                const double s2 = ng / (ng - 1.0) * (acc[g * K + c] / W);
                double vs;
                if (in.kind == Kind::Total || in.kind == Kind::Count) vs = (W * W / ng) * s2;
                else if (rx) vs = s2 / (ng * xbar * xbar);
                else vs = s2 / ng;
                r.srs[g * K + c] = vs * (1.0 - ng / W);
            }
        }
    }
    return r;
}

namespace {

// The median's scores: above or not above the median, below or not below the
// interpolated median, each centred and weighted.
struct MedianScores {
    const double* y;
    const double* w;
    double above, below, share;
    std::size_t K() const { return 2; }
    std::size_t G() const { return 1; }
    std::size_t block(std::size_t) const { return 0; }
    void values(std::size_t i, double* out) const {
        const double yi = y[i], wi = w[i];
        out[0] = wi * (yi > above ? 0.5 : -0.5);
        out[1] = wi * ((yi < below ? 1.0 : 0.0) - share);
    }
};

}  // namespace

namespace {

// The median's scores on the one-pass road: per (stratum, PSU) the weights
// above the median, below the interpolated median and in all, and the rows,
// over fixed blocks of rows added in block order; false (nothing written)
// when a stratum with a non-zero factor holds a single PSU or the road does
// not apply.
bool median_cells_cov(const double* y, const double* w, std::size_t n, double above, double below,
                      double share, const DesignSpec& d, double* cov, DesignSummary& summary) {
    if (!median_cells_apply(d, n)) return false;
    const std::size_t no = n_outer(d);
    const std::size_t np = d.n_psu;
    const std::size_t pairs = d.unit ? d.n_units : no * np, cells = pairs * kMedianSlots;
    const std::size_t budget = (std::size_t{64} << 20) / std::max<std::size_t>(1, cells * sizeof(double));
    const parallel::Blocks blocks(n, parallel::kBlockRows,
                                  std::max<std::size_t>(1, std::min<std::size_t>(16, budget)));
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
    return median_cells_finish(table.data(), share, d, cov, summary);
}

}  // namespace

bool median_cells_apply(const DesignSpec& d, std::size_t n) {
    const std::size_t no = n_outer(d);
    if (!has_psu(d) || d.ssu || n == 0) return false;
    if (d.fpc)
        for (std::size_t h = 0; h < no; ++h)
            if (!(d.fpc[h] >= 0.0)) return false;
    if (d.unit) return d.n_units > 0 && dense_ok(d.n_units, kMedianSlots, n);
    return no > 0 && d.n_psu > 0 && dense_ok(no, d.n_psu, n) && dense_ok(no * d.n_psu, kMedianSlots, n);
}

bool median_cells_finish(const double* cells, double share, const DesignSpec& d, double* cov,
                         DesignSummary& summary) {
    const std::size_t no = n_outer(d);
    const std::size_t np = d.n_psu;
    const std::size_t pairs = d.unit ? d.n_units : no * np;
    std::vector<unsigned char> seen(pairs);
    for (std::size_t k = 0; k < pairs; ++k) seen[k] = cells[k * kMedianSlots + 3] > 0.0;
    Nesting pre;
    if (d.unit) {
        pre = nest_units(seen, d.unit_stratum, no);
    } else {
        pre = nest_dense_alloc(no, np);
        for (std::size_t k = 0; k < pairs; ++k)
            if (seen[k]) pre.table[k] = 0;
        nest_dense_finish(pre, no);
    }
    std::vector<double> S(pairs * 2);
    for (std::size_t k = 0; k < pairs; ++k) {
        const double* c = cells + k * kMedianSlots;
        S[k * 2] = c[0] - 0.5 * c[2];
        S[k * 2 + 1] = c[1] - share * c[2];
    }
    ScoreRows z;
    if (!cat_score_rows(Kind::Count, S, pre, d.unit ? 0 : np, no, 1, 2, d.fpc, nullptr, z)) return false;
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
    const auto check = [n](const std::int64_t* c, std::size_t k) {
        if (!c) return true;
        const auto lim = static_cast<std::uint64_t>(k);
        std::uint64_t bad = 0;
        for (std::size_t i = 0; i < n; ++i)
            bad |= static_cast<std::uint64_t>(static_cast<std::uint64_t>(c[i]) >= lim);
        return bad == 0;
    };
    if (!check(d.stratum, d.n_strata) || !check(d.psu, d.n_psu) || !check(d.ssu, d.n_ssu)) return false;
    if (d.unit) {
        const auto lim = static_cast<std::uint64_t>(d.n_units);
        std::uint64_t bad = 0;
        for (std::size_t i = 0; i < n; ++i)
            bad |= static_cast<std::uint64_t>(
                static_cast<std::uint64_t>(static_cast<std::int64_t>(d.unit[i])) >= lim);
        if (bad) return false;
    }
    return true;
}

DesignSummary median_score_cov(const double* y, const double* w, std::size_t n, double above, double below,
                               double share_below, const DesignSpec& d, double* cov) {
    DesignSummary fast;
    if (median_cells_cov(y, w, n, above, below, share_below, d, cov, fast)) return fast;
    std::vector<double> out;
    const DesignSummary s = design_cov(MedianScores{y, w, above, below, share_below}, n, d, out);
    std::copy(out.begin(), out.end(), cov);
    return s;
}

}  // namespace orvan::taylor
