// The between-unit covariance of shares, counts and shares over x on a
// design with PSUs, from the units' sparse totals.
//
// Within a group of m units, unit u's score totals in the columns of a block
// g are T_u = S_u - p B_u: S_u its weights per column (not 0 only in the
// categories its rows meet), B_u the total of its bases in the block and p
// the block's shifts (all times the columns' scale, a power of two each).
// The group adds f m / (m - 1) sum_u (T_u - Tbar)(T_u - Tbar)'. With D_u the
// deviations of S_u from the group's means and E_u those of the B_u, this is
//   sum_u D_u D_u' - p Q - Q' p' + p p' sum_u E_u E_u',  Q[g, j] = sum_u E_ug D_uj,
// three sums over "entries": the columns (ids 0 .. C-1) and the blocks (ids
// C + g) that the group's units meet. A unit meets few entries. Its
// deviation in an entry it meets is formed exactly (its total less the
// mean); in one it misses it is minus the mean, so the sum over the units
// that miss an entry of a pair follows from the counts and the deviations'
// sums of those that meet it, and the products are taken over the pairs a
// unit meets jointly only. For entries a, b of means ma, mb, met by Na, Nb
// units whose deviations sum to Ea, Eb, and X, Xa, Xb, Nx the products, the
// deviations of a, those of b and the units over the units meeting both,
//   X - mb (Ea - Xa) - ma (Eb - Xb) + (m - Na - Nb + Nx) ma mb - ea eb / m,
// ea = Ea - (m - Na) ma the rounding left in the deviations' sum (0 but for
// rounding): the cost of a group is the entries it meets squared, not every
// column squared per unit. The two middle terms are added in the order of
// the entries' ids, so (a, b) and (b, a) give the same bits.
//
// The products of columns go to the covariance group by group; those with
// the blocks are summed over the groups (each scaled by its factor) and
// turned into the shifts' terms once at the end. The diagonal is formed
// apart as the sum over the units of the squares of the whole deviations
// (those of the columns less the shift times those of the block), a sum of
// terms of one sign, so that a share near 0 or 1 keeps its digits where the
// three sums above would nearly cancel.
//
// Threads: the groups' entries are formed group by group (each group on its
// own); then the rows of the products are shared out in stretches, each
// entry of the covariance adding the groups in their order: the same bits
// on any number of threads.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "orvan/parallel.hpp"
#include "taylor_internal.hpp"

namespace orvan::taylor::detail {

namespace {

// The entries one group's units meet: per entry (local number a) its id,
// mean over the group's units, number of units meeting it and sum of their
// deviations; per unit its entries (local number, deviation).
struct GroupEntries {
    double m = 0.0;
    std::vector<std::int64_t> id;
    std::vector<double> mean, held, dev_sum;
    std::vector<double> rest;  // the rounding left in the deviations' sum
    std::vector<std::int64_t> ustart;
    std::vector<std::int64_t> local;
    std::vector<double> dev;
    std::size_t size() const { return id.size(); }
};

// A thread's scratch over every entry id.
struct EntryScratch {
    std::vector<double> acc;
    std::vector<unsigned char> met;
    std::vector<std::int64_t> loc, touched;
    explicit EntryScratch(std::size_t ids) : acc(ids, 0.0), met(ids, 0), loc(ids, -1) {}
    void add(std::size_t e, double v) {
        if (!met[e]) {
            met[e] = 1;
            touched.push_back(static_cast<std::int64_t>(e));
        }
        acc[e] += v;
    }
};

// The entries of the group of units u0 .. u1 - 1. `blocks`: the blocks'
// bases are entries too.
void group_entries(const ShareRows& rows, std::size_t u0, std::size_t u1, std::size_t C, std::size_t K,
                   bool blocks, const double* scale, EntryScratch& sc, GroupEntries& ge) {
    ge.m = static_cast<double>(u1 - u0);
    ge.ustart.assign(1, 0);
    for (std::size_t u = u0; u < u1; ++u) {
        sc.touched.clear();
        for (auto r = static_cast<std::size_t>(rows.start[u]);
             r < static_cast<std::size_t>(rows.start[u + 1]); ++r) {
            const auto j = static_cast<std::size_t>(rows.column[r]);
            sc.add(j, rows.weight[r]);
            if (blocks) sc.add(C + j / K, rows.base[r]);
        }
        for (const auto te : sc.touched) {
            const auto e = static_cast<std::size_t>(te);
            const double v = e < C && scale ? sc.acc[e] * scale[e] : sc.acc[e];
            sc.acc[e] = 0.0;
            sc.met[e] = 0;
            if (sc.loc[e] < 0) {
                sc.loc[e] = static_cast<std::int64_t>(ge.id.size());
                ge.id.push_back(te);
                ge.mean.push_back(0.0);
                ge.held.push_back(0.0);
            }
            const auto a = static_cast<std::size_t>(sc.loc[e]);
            ge.mean[a] += v;
            ge.held[a] += 1.0;
            ge.local.push_back(static_cast<std::int64_t>(a));
            ge.dev.push_back(v);
        }
        ge.ustart.push_back(static_cast<std::int64_t>(ge.local.size()));
    }
    // the entries in the order of their ids (the columns first, then the blocks)
    const std::size_t n = ge.size();
    std::vector<std::int64_t> order(n), rank(n);
    std::iota(order.begin(), order.end(), std::int64_t{0});
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        return ge.id[static_cast<std::size_t>(a)] < ge.id[static_cast<std::size_t>(b)];
    });
    GroupEntries sorted;
    for (std::size_t k = 0; k < n; ++k) {
        const auto a = static_cast<std::size_t>(order[k]);
        rank[a] = static_cast<std::int64_t>(k);
        sorted.id.push_back(ge.id[a]);
        sorted.mean.push_back(ge.mean[a] / ge.m);
        sorted.held.push_back(ge.held[a]);
    }
    ge.id.swap(sorted.id);
    ge.mean.swap(sorted.mean);
    ge.held.swap(sorted.held);
    for (auto& a : ge.local) a = rank[static_cast<std::size_t>(a)];
    ge.dev_sum.assign(n, 0.0);
    for (std::size_t k = 0; k < ge.local.size(); ++k) {
        const auto a = static_cast<std::size_t>(ge.local[k]);
        ge.dev[k] -= ge.mean[a];
        ge.dev_sum[a] += ge.dev[k];
    }
    for (const auto e : ge.id) sc.loc[static_cast<std::size_t>(e)] = -1;
    ge.rest.resize(n);
    for (std::size_t a = 0; a < n; ++a) ge.rest[a] = ge.dev_sum[a] - (ge.m - ge.held[a]) * ge.mean[a];
}

// Where the products of a stretch of entry rows go: the covariance (C x C),
// the blocks' products with the columns (G x C) and with the blocks (G x G),
// and the diagonal (C).
struct ShareSums {
    std::size_t G, K, C;
    const double* p;  // the shifts times the scale (null: counts)
    std::vector<double>& cov;
    std::vector<double> bc, bb, diag;
};

// The products of the group's units over the pairs of entries met jointly,
// for the entries `R` (rows) against every entry: X, Xa, Xb, Nx (see above),
// |R| x n each, 0 but at the pairs met (listed per row in `met`, and set to
// 0 again by `clear`).
struct PairSums {
    std::size_t n = 0;
    std::vector<double> X, Xa, Xb, Nx;
    std::vector<std::vector<std::size_t>> met;
    void form(const GroupEntries& ge, const std::vector<std::int64_t>& rpos, std::size_t nr) {
        n = ge.size();
        if (X.size() < nr * n) {
            X.resize(nr * n, 0.0);
            Xa.resize(nr * n, 0.0);
            Xb.resize(nr * n, 0.0);
            Nx.resize(nr * n, 0.0);
        }
        if (met.size() < nr) met.resize(nr);
        for (std::size_t u = 0; u + 1 < ge.ustart.size(); ++u) {
            const auto k0 = static_cast<std::size_t>(ge.ustart[u]),
                       k1 = static_cast<std::size_t>(ge.ustart[u + 1]);
            for (std::size_t k = k0; k < k1; ++k) {
                const std::int64_t ra = rpos[static_cast<std::size_t>(ge.local[k])];
                if (ra < 0) continue;
                const double da = ge.dev[k];
                const std::size_t o = static_cast<std::size_t>(ra) * n;
                for (std::size_t k2 = k0; k2 < k1; ++k2) {
                    const auto b = static_cast<std::size_t>(ge.local[k2]);
                    const double db = ge.dev[k2];
                    if (Nx[o + b] == 0.0) met[static_cast<std::size_t>(ra)].push_back(b);
                    X[o + b] += da * db;
                    Xa[o + b] += da;
                    Xb[o + b] += db;
                    Nx[o + b] += 1.0;
                }
            }
        }
    }
    void clear(std::size_t nr) {
        for (std::size_t ra = 0; ra < nr; ++ra) {
            for (const std::size_t b : met[ra]) {
                const std::size_t o = ra * n + b;
                X[o] = Xa[o] = Xb[o] = Nx[o] = 0.0;
            }
            met[ra].clear();
        }
    }
};

// Entry pair (a, b) of a group, given the sums over the units meeting both
// (x, xa, xb, nx; all 0 for a pair no unit meets): the sum of the products
// of the units' deviations (see above).
inline double pair_product(const GroupEntries& ge, std::size_t a, std::size_t b, double x, double xa,
                           double xb, double nx) {
    const double m = ge.m, ma = ge.mean[a], mb = ge.mean[b], ea = ge.rest[a], eb = ge.rest[b];
    if (a == b) return x + (m - ge.held[a]) * (ma * ma) - ea * ea * (1.0 / m);
    // entries are numbered in the order of their ids
    const double t1 = mb * (ge.dev_sum[a] - xa), t2 = ma * (ge.dev_sum[b] - xb);
    const double first = a < b ? t1 : t2, second = a < b ? t2 : t1;
    return x - first - second + (m - ge.held[a] - ge.held[b] + nx) * (ma * mb) - ea * eb * (1.0 / m);
}

// pair_product(ge, a, b, 0, 0, 0, 0) for b = 0 .. bend - 1 (b = a aside),
// in two runs free of branches (b before a, b after a).
void base_products(const GroupEntries& ge, std::size_t a, std::size_t bend, double* __restrict out) {
    const double m = ge.m, ma = ge.mean[a], Ea = ge.dev_sum[a], mNa = m - ge.held[a], ea = ge.rest[a];
    const double inv_m = 1.0 / m;
    const double* __restrict mb = ge.mean.data();
    const double* __restrict Eb = ge.dev_sum.data();
    const double* __restrict Nb = ge.held.data();
    const double* __restrict eb = ge.rest.data();
    const std::size_t mid = std::min(a, bend);
    for (std::size_t b = 0; b < mid; ++b)
        out[b] = 0.0 - ma * Eb[b] - mb[b] * Ea + (mNa - Nb[b] + 0.0) * (ma * mb[b]) - ea * eb[b] * inv_m;
    for (std::size_t b = a + 1; b < bend; ++b)
        out[b] = 0.0 - mb[b] * Ea - ma * Eb[b] + (mNa - Nb[b] + 0.0) * (ma * mb[b]) - ea * eb[b] * inv_m;
}

// The diagonal of the columns of stretch [r0, r1) (within 0 .. C) that the
// group reaches: per column the sum over the units of the squares of its
// whole deviations, less the square of their sum over m. `val` (size n) is
// scratch holding minus each entry's mean.
void group_diagonal(const GroupEntries& ge, double sc, std::size_t r0, std::size_t r1, ShareSums& out,
                    std::vector<std::int64_t>& cloc, std::vector<std::int64_t>& gloc,
                    std::vector<double>& val) {
    const std::size_t n = ge.size(), K = out.K, C = out.C;
    for (std::size_t a = 0; a < n; ++a) {
        const auto e = static_cast<std::size_t>(ge.id[a]);
        if (e < C && e >= r0 && e < r1) cloc[e - r0] = static_cast<std::int64_t>(a);
        if (e >= C) gloc[e - C] = static_cast<std::int64_t>(a);
    }
    // the columns reached: met by a unit, or (with shifts) of a block met
    std::vector<std::size_t> cols;
    for (std::size_t j = r0; j < r1; ++j)
        if (cloc[j - r0] >= 0 || (out.p && gloc[j / K] >= 0)) cols.push_back(j);
    val.resize(n);
    for (std::size_t a = 0; a < n; ++a) val[a] = -ge.mean[a];
    std::vector<double> s1(cols.size(), 0.0), s2(cols.size(), 0.0);
    for (std::size_t u = 0; u + 1 < ge.ustart.size(); ++u) {
        const auto k0 = static_cast<std::size_t>(ge.ustart[u]),
                   k1 = static_cast<std::size_t>(ge.ustart[u + 1]);
        for (std::size_t k = k0; k < k1; ++k) val[static_cast<std::size_t>(ge.local[k])] = ge.dev[k];
        for (std::size_t c = 0; c < cols.size(); ++c) {
            const std::size_t j = cols[c];
            const std::int64_t jl = cloc[j - r0];
            double d = jl >= 0 ? val[static_cast<std::size_t>(jl)] : 0.0;
            if (out.p) {
                const std::int64_t gl = gloc[j / K];
                if (gl >= 0) d -= out.p[j] * val[static_cast<std::size_t>(gl)];
            }
            s1[c] += d;
            s2[c] += d * d;
        }
        for (std::size_t k = k0; k < k1; ++k) {
            const auto a = static_cast<std::size_t>(ge.local[k]);
            val[a] = -ge.mean[a];
        }
    }
    for (std::size_t c = 0; c < cols.size(); ++c) out.diag[cols[c]] += sc * (s2[c] - s1[c] * s1[c] / ge.m);
    for (std::size_t a = 0; a < n; ++a) {
        const auto e = static_cast<std::size_t>(ge.id[a]);
        if (e < C && e >= r0 && e < r1) cloc[e - r0] = -1;
        if (e >= C) gloc[e - C] = -1;
    }
}

// One group's products for the entry rows of stretch [r0, r1). A column's
// products with the blocks are the blocks' rows, its diagonal is formed
// apart (the columns' entries come first, the blocks' after them).
void group_stretch(const GroupEntries& ge, double sc, std::size_t r0, std::size_t r1, ShareSums& out,
                   PairSums& ps, std::vector<std::int64_t>& rpos, std::vector<std::size_t>& R,
                   std::vector<double>& row) {
    const std::size_t n = ge.size(), C = out.C, G = out.G;
    R.clear();
    rpos.assign(n, -1);
    std::size_t ncol = 0;
    for (std::size_t a = 0; a < n; ++a) {
        const auto e = static_cast<std::size_t>(ge.id[a]);
        if (e < C) ncol = a + 1;
        if (e < r0 || e >= r1) continue;
        rpos[a] = static_cast<std::int64_t>(R.size());
        R.push_back(a);
    }
    if (R.empty()) return;
    ps.form(ge, rpos, R.size());
    row.resize(n);
    for (std::size_t ra = 0; ra < R.size(); ++ra) {
        const std::size_t a = R[ra];
        const auto ea = static_cast<std::size_t>(ge.id[a]);
        const std::size_t bend = ea < C ? ncol : n;
        base_products(ge, a, bend, row.data());
        for (const std::size_t b : ps.met[ra]) {
            const std::size_t o = ra * n + b;
            if (b < bend) row[b] = pair_product(ge, a, b, ps.X[o], ps.Xa[o], ps.Xb[o], ps.Nx[o]);
        }
        double* __restrict dst = ea < C ? out.cov.data() + ea * C : out.bc.data() + (ea - C) * C;
        for (std::size_t b = 0; b < std::min(bend, ncol); ++b) {
            if (b == a) continue;
            dst[ge.id[b]] += sc * row[b];
        }
        for (std::size_t b = ncol; b < bend; ++b)
            out.bb[(ea - C) * G + (static_cast<std::size_t>(ge.id[b]) - C)] += sc * row[b];
    }
    ps.clear(R.size());
}

// The shifts' terms and the diagonal, added to the covariance: entry (j, l)
// gains p_j p_l bb[g, g'] - p_j bc[g, l] - p_l bc[g', j] (the two last in
// the order of the columns), the diagonal its own sums.
void add_shift_terms(ShareSums& s) {
    const std::size_t C = s.C, K = s.K, G = s.G;
    const std::size_t threads = C * C >= (std::size_t{1} << 20) ? parallel::max_threads() : 1;
    const std::size_t chunks = std::min(C, threads * 4), per = chunks ? (C + chunks - 1) / chunks : 0;
    parallel::for_each_block(chunks, threads, [&](std::size_t ch) {
        for (std::size_t j = ch * per; j < std::min(C, (ch + 1) * per); ++j) {
            double* __restrict row = s.cov.data() + j * C;
            if (s.p) {
                const std::size_t g = j / K;
                const double pj = s.p[j];
                for (std::size_t l = 0; l < C; ++l) {
                    if (l == j) continue;
                    const std::size_t g2 = l / K;
                    const double t1 = pj * s.bc[g * C + l], t2 = s.p[l] * s.bc[g2 * C + j];
                    const double x = j < l ? t1 : t2, y = j < l ? t2 : t1;
                    row[l] += (pj * s.p[l]) * s.bb[g * G + g2] - x - y;
                }
            }
            row[j] += s.diag[j];
        }
    });
}

}  // namespace

void share_units_cov(const ShareRows& rows, const Nesting& units, const std::vector<unsigned char>& mode,
                     const std::vector<double>& factor, std::size_t G, std::size_t K, const double* shift,
                     const double* scale, std::vector<double>& cov) {
    const std::size_t C = G * K, no = mode.size();
    const bool blocks = shift != nullptr;
    const std::size_t ids = C + (blocks ? G : 0);
    std::vector<std::size_t> live;
    for (std::size_t h = 0; h < no; ++h)
        if (mode[h] == 1) live.push_back(h);
    if (live.empty()) return;
    // the groups' entries, each group on its own
    std::vector<GroupEntries> groups(live.size());
    const std::size_t n_rows = rows.column.size();
    const std::size_t threads = n_rows >= (std::size_t{1} << 16) ? parallel::max_threads() : 1;
    const std::size_t per_group = std::max<std::size_t>(1, live.size() / (threads * 8));
    const std::size_t chunks = (live.size() + per_group - 1) / per_group;
    parallel::for_each_block(chunks, threads, [&](std::size_t ch) {
        EntryScratch sc(ids);
        for (std::size_t k = ch * per_group; k < std::min(live.size(), (ch + 1) * per_group); ++k) {
            const std::size_t h = live[k];
            group_entries(rows, static_cast<std::size_t>(units.unit_start[h]),
                          static_cast<std::size_t>(units.unit_start[h + 1]), C, K, blocks, scale, sc,
                          groups[k]);
        }
    });
    ShareSums out{G, K, C, nullptr, cov, {}, {}, std::vector<double>(C, 0.0)};
    std::vector<double> p;
    if (blocks) {
        p.assign(shift, shift + C);
        for (std::size_t j = 0; scale && j < C; ++j) p[j] *= scale[j];
        out.p = p.data();
        out.bc.assign(G * C, 0.0);
        out.bb.assign(G * G, 0.0);
    }
    // the rows of the products in stretches: as many as the threads ask, and
    // enough that a stretch's pair sums stay within about 4 MiB each
    std::size_t widest = 1;
    double work = 0.0;
    for (const auto& ge : groups) {
        widest = std::max(widest, ge.size());
        work += static_cast<double>(ge.size()) * static_cast<double>(ge.size());
    }
    const std::size_t workers = work >= 1e6 ? parallel::max_threads() : 1;
    const std::size_t cap = std::max<std::size_t>(1, (std::size_t{1} << 19) / widest);
    const std::size_t stretches = std::max(std::min(ids, workers * 4), (ids + cap - 1) / cap);
    const std::size_t span = (ids + stretches - 1) / stretches;
    parallel::for_each_block(stretches, workers, [&](std::size_t s) {
        const std::size_t r0 = s * span, r1 = std::min(ids, r0 + span);
        PairSums ps;
        std::vector<std::int64_t> rpos, cloc(r1 > r0 ? r1 - r0 : 0, -1), gloc(blocks ? G : 0, -1);
        std::vector<std::size_t> R;
        std::vector<double> val, row;
        for (std::size_t k = 0; k < groups.size(); ++k) {
            const GroupEntries& ge = groups[k];
            if (ge.size() == 0) continue;
            const double sc = factor[live[k]] * ge.m / (ge.m - 1.0);
            group_stretch(ge, sc, r0, r1, out, ps, rpos, R, row);
            if (r0 < C) group_diagonal(ge, sc, r0, std::min(r1, C), out, cloc, gloc, val);
        }
    });
    add_shift_terms(out);
}

}  // namespace orvan::taylor::detail
