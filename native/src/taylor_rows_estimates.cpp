// Means, totals, ratios, shares and counts on a design without PSUs: the
// rows road, estimates and covariance in one pass (see taylor_rows.hpp).
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "orvan/parallel.hpp"
#include "orvan/scale.hpp"
#include "taylor_internal.hpp"
#include "taylor_rows.hpp"

namespace orvan::taylor::detail {

namespace {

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
// Throughout, a is a row's u less its cell's centre and b its q less the
// cell's centre; for shares and counts q is the weight w, and they keep b
// only.
//
// Shares and counts (rows_cat_road): the score of a row of domain g and
// category c is w_i t_c, with the K-vector t_c = e_c - p_g (counts: e_c).
// Per (stratum, domain, category) the pass keeps the rows n, and of
// b = w - cw (cw a provisional centre of the weights there)
// sum b and sum b^2: a row costs three sums whatever the number of
// categories. With P_c = n cw + sum b, wbar_c = P_c / n and
// V_c = sum b^2 - (sum b)^2 / n, a cell's
//   S = sum_c P_c t_c,  M2 = sum_c [V_c t_c t_c' + n_c r_c r_c'],
//   r_c = wbar_c t_c - S / N,
// its rows' scatter within categories and between them: terms of one sign.
//
// The provisional centres come from the rows spread evenly over the sample
// that give the domains' centres (provisional_centres): per cell the mean of
// its sampled rows, else that of its stratum, else of all the sampled rows.
//
// A centre is judged by what it costs the variance it enters. A cell's sums
// of squares, formed about a centre that lies off the cell's mean, carry a
// rounding of a few units in the last place of (sum a)^2 / N + M2 instead of
// M2 alone; the cell enters the covariance times its stratum's factor
// s_h = f_h m / (m - 1), as its M2 does, and the M2 of the cells are a part
// of each column's variance (the other parts are sums of squares too). So a
// domain's (or a domain and category's) centres are poor when
//   sum_j s_j (sum a_j)^2 / N_j  >  kPoorCentre sum_j s_j M2_j
// over its cells of two rows or more (a single row's M2 is 0 whatever its
// centre): within that bound the extra rounding stays within kPoorCentre
// units in the last place of the variance itself, whatever the other strata
// hold. A stratum that adds nothing to the covariance (factor 0, as a
// census stratum; fewer than two rows) has s_h = 0: it can neither pass a
// poor centre of another stratum, which judging over the domain's rows as a
// whole would let it do, nor be judged itself. Likewise for the domain's
// centre c_g when o_g^2 sum_j s_j sum q^2 exceeds kPoorCentre^2 sum_j s_j
// M2(v). The pass is then repeated (at most twice) from the cells' means and
// the domains' estimates. A cell (or cell and category) whose rows all weigh
// 0 has scores all 0: the pass counts its rows of weight 0 (means, totals
// and ratios: per cell only in a stretch of rows that holds one, so that
// rows of non-zero weight cost nothing more), and where they are all its rows its
// sums are taken as 0 exactly, whatever its centre, so that it adds exactly
// nothing. The judgement depends on the data alone,
// never on the threads.

// Two doubles added as one (one instruction where the target has it).
typedef double Pair __attribute__((vector_size(16), may_alias));

// Slots of a (stratum, domain) cell of the rows road of means, totals and
// ratios, in pairs: (sum a, sum b), (sum a^2, sum a b), (sum b^2, rows),
// (sum w, rows of weight 0). Sum w is read for ratios only (it is else
// rows cq + sum b).
enum RowSlot : std::size_t { kSumA, kSumB, kSumAA, kSumAB, kSumBB, kRows, kSumW, kWeightless, kRowSlots = 8 };

// Lanes per cell: with few cells, rows i and i + 1 add to different copies
// of their cell, so that the sums of one cell do not wait on each other.
inline std::size_t row_lanes(std::size_t cells) { return cells < 64 ? 4 : 1; }

// The unit of row i (a stratum; 0 where the design leaves the ids out).
template <bool UNIT>
inline std::uint64_t unit_id(const code_t* un, std::size_t i) {
    if constexpr (UNIT) return static_cast<std::uint64_t>(static_cast<std::int64_t>(un[i]));
    else return 0;
}

// Row i's sums into its cell's lane `t` (slots in pairs): its u and q (`uq`)
// less the cell's centres (`cen`), their squares and products, its row and,
// for ratios, its weight.
template <Kind KD>
inline void add_row_sums(Pair* t, Pair uq, Pair cen, double wi) {
    const Pair ab = uq - cen;
    t[0] += ab;
    t[1] += ab * ab[0];
    t[2] += Pair{ab[1] * ab[1], 1.0};
    if constexpr (KD == Kind::Ratio) t[3] += Pair{wi, 0.0};
}

// A row's u and q (see above) from its weight, values and domain centre c.
template <Kind KD>
inline Pair row_uq(double wi, double yi, double xi, double c) {
    if constexpr (KD == Kind::Mean) return Pair{wi * (yi - c), wi};
    else if constexpr (KD == Kind::Ratio) return Pair{wi * (yi - c * xi), wi * xi};
    else return Pair{wi * yi, wi};
}

// The rows kept of a stretch whose codes are all in range, listed from i0
// (`list`, nk of them): each added as on a sample of them alone, in row
// order, to the lane of its own row number, so that every cell's lane sums
// the same rows in the same order. Gives the product of their weights (see
// rows_scalar_block). A function of its own, every pointer a local of it: no
// store into the table makes the loop read them again.
template <Kind KD, bool DOM, bool UNIT, bool SCALED>
double rows_scalar_listed(const DomainInput& in, std::size_t i0, const std::uint16_t* __restrict list,
                          std::size_t nk, const code_t* __restrict un, std::size_t G, std::size_t L,
                          const double* __restrict cg, const double* __restrict cen,
                          const double* __restrict scale, double* table) {
    const double* __restrict w = in.w;
    const double* __restrict y = in.y;
    const double* __restrict x = in.x;
    const std::int32_t* __restrict dm = in.domain;
    const std::int64_t dlo = in.domain_lo;
    const Pair* __restrict cp = reinterpret_cast<const Pair*>(cen);
    Pair* __restrict tp = reinterpret_cast<Pair*>(table);
    const std::size_t mask = L - 1;
    const double c0 = cg[0];
    double product = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < nk; ++j) {
        const std::size_t i = i0 + list[j];
        const std::size_t g = DOM ? static_cast<std::size_t>(domain_code(dm, i, dlo)) : 0;
        const std::size_t id = static_cast<std::size_t>(unit_id<UNIT>(un, i)) * G + g;
        const double wi = w[i];
        Pair uq = row_uq<KD>(wi, y[i], KD == Kind::Ratio ? x[i] : 0.0, DOM ? cg[g] : c0);
        if constexpr (SCALED) uq *= reinterpret_cast<const Pair*>(scale)[g];
        add_row_sums<KD>(tp + (id * L + (i & mask)) * (kRowSlots / 2), uq, cp[id], wi);
        product *= wi;
    }
    return product;
}

// The rows left out of a stretch from i0 (`out_rows`, n_out of them, as
// offsets), counted in the rows of their unit's cell past the request's
// `cells` (a table of L lanes a cell): whole numbers, in any order the same.
template <bool UNIT>
void count_left_out(const code_t* un, std::size_t i0, const std::uint16_t* out_rows, std::size_t n_out,
                    std::size_t cells, std::size_t L, double* table) {
    if constexpr (UNIT) {
        for (std::size_t j = 0; j < n_out; ++j) {
            const std::size_t i = i0 + out_rows[j];
            const auto u = static_cast<std::size_t>(unit_id<UNIT>(un, i));
            table[((cells + u) * L + (i & (L - 1))) * kRowSlots + kRows] += 1.0;
        }
    } else {
        table[cells * L * kRowSlots + kRows] += static_cast<double>(n_out);
    }
}

// A stretch of rows i0..i1-1 over the rows kept, its codes all in range and
// many of its rows left out: its rows kept listed and added
// (rows_scalar_listed), its rows left out counted (count_left_out). Gives
// whether a row kept may weigh 0 (see rows_scalar_block). Kept out of line,
// so that the loop of the other stretches keeps its registers.
template <Kind KD, bool DOM, bool UNIT, bool SCALED>
__attribute__((noinline)) bool rows_scalar_sparse(const DomainInput& in, std::size_t i0, std::size_t i1,
                                                  const code_t* un, std::size_t G, std::size_t L,
                                                  std::size_t cells, const double* cg, const double* cen,
                                                  const double* scale, double* table) {
    std::uint16_t in_rows[kStretch], out_rows[kStretch];
    std::size_t no = 0;
    const std::size_t nk = list_kept(in.kept, i0, i1, in_rows, out_rows, no);
    const double product =
        rows_scalar_listed<KD, DOM, UNIT, SCALED>(in, i0, in_rows, nk, un, G, L, cg, cen, scale, table);
    count_left_out<UNIT>(un, i0, out_rows, no, cells, L, table);
    return !(std::fabs(product) > 0.0);
}

// Rows [r0, r1) of the rows road of means, totals and ratios into a block's
// table (cells x lanes x kRowSlots). By stretches: the codes checked in one
// sweep, then the rows added; a stretch with a code out of range is added
// with every code checked, a bad row going to cell 0, and reported.
// With KEPT, a row left out (in.kept) goes, as a row weighing 0 and
// holding 0, to a cell of its unit's own past the request's cells (id
// units x G + unit), which counts the unit's rows left out; its domain is
// never read.
template <Kind KD, bool DOM, bool UNIT, bool SCALED, bool KEPT>
bool rows_scalar_block(const DomainInput& in, std::size_t r0, std::size_t r1, const DesignSpec& d,
                       std::size_t G, std::size_t L, const double* cg, const double* cen, const double* scale,
                       double* table) {
    const std::uint8_t* __restrict kp = in.kept;
    const std::size_t cells = d.n_units * G;
    const double* __restrict w = in.w;
    const double* __restrict y = in.y;
    const double* __restrict x = in.x;
    const code_t* __restrict un = d.unit;
    const Pair* __restrict cp = reinterpret_cast<const Pair*>(cen);
    Pair* __restrict tp = reinterpret_cast<Pair*>(table);
    const auto lim_u = static_cast<std::uint64_t>(d.n_units);
    const auto lim_d = static_cast<std::uint64_t>(G);
    const double c0 = cg[0];
    // the cell of row i (with `safe`, a bad code's row goes to cell 0)
    const auto cell = [&](std::size_t i, auto safe) {
        std::uint64_t u = unit_id<UNIT>(un, i);
        std::uint64_t g = DOM ? domain_code(in.domain, i, in.domain_lo) : 0;
        const std::uint64_t k = KEPT ? static_cast<std::uint64_t>(kp[i] != 0) : 1;
        if constexpr (decltype(safe)::value) {
            const std::uint64_t keep = 0 - (static_cast<std::uint64_t>(u < lim_u) &
                                            (static_cast<std::uint64_t>(g < lim_d) | (k ^ 1)));
            u &= keep;
            g &= keep;
        }
        if constexpr (KEPT) {
            g &= 0 - k;
            return std::pair<std::size_t, std::size_t>{static_cast<std::size_t>(k ? u * G + g : cells + u),
                                                       static_cast<std::size_t>(g)};
        }
        return std::pair<std::size_t, std::size_t>{static_cast<std::size_t>(u * G + g),
                                                   static_cast<std::size_t>(g)};
    };
    const auto kept = [&](std::size_t i) { return !KEPT || kp[i] != 0; };
    // Adds the rows; gives whether one may weigh 0 or -0: infinity times
    // each weight stays infinite, and turns NaN from a weight 0 (or NaN) on,
    // one multiplication a row in a register (the cells of the rows of weight
    // 0 are told by `add_zeros`, in the rare stretch that holds one).
    const auto add = [&](std::size_t i0, std::size_t i1, auto safe) {
        double product = std::numeric_limits<double>::infinity();
        for (std::size_t i = i0; i < i1; ++i) {
            const auto [id, g] = cell(i, safe);
            const bool k = kept(i);
            const double wi = k ? w[i] : 0.0, yi = k ? y[i] : 0.0, c = DOM ? cg[g] : c0;
            const double xi = KD == Kind::Ratio && k ? x[i] : 0.0;
            Pair uq = row_uq<KD>(wi, yi, xi, c);
            if constexpr (SCALED) uq *= reinterpret_cast<const Pair*>(scale)[g];
            add_row_sums<KD>(tp + (id * L + (i & (L - 1))) * (kRowSlots / 2), uq, cp[id], wi);
            product *= k ? wi : 1.0;
        }
        return !(std::fabs(product) > 0.0);
    };
    // A stretch whose codes are all in range, over the rows kept: the rows
    // kept are listed first (no branch per row), then added in row order as
    // on a sample of them alone, each to the lane of its own row number, so
    // every cell's lane sums the same rows in the same order; the rows left
    // out are only counted, in their unit's cell past the request's cells.
    const auto add_listed = [&](std::size_t i0, std::size_t i1) {
        if (dense_rows(kp, i0, i1)) return add(i0, i1, std::false_type{});
        return rows_scalar_sparse<KD, DOM, UNIT, SCALED>(in, i0, i1, un, G, L, cells, cg, cen, scale, table);
    };
    const auto add_zeros = [&](std::size_t i0, std::size_t i1, auto safe) {
        for (std::size_t i = i0; i < i1; ++i)
            if (kept(i) && w[i] == 0.0)
                table[(cell(i, safe).first * L + (i & (L - 1))) * kRowSlots + kWeightless] += 1.0;
    };
    bool bad = false;
    for (std::size_t i0 = r0; i0 < r1; i0 += kStretch) {
        const std::size_t i1 = std::min(r1, i0 + kStretch);
        if (KEPT ? kept_stretch_ok(in, d, i0, i1, G) : stretch_ok(in, d, i0, i1, G)) {
            if (KEPT ? add_listed(i0, i1) : add(i0, i1, std::false_type{}))
                add_zeros(i0, i1, std::false_type{});
        } else {
            bad = true;
            if (in.check_codes) return true;
            if (add(i0, i1, std::true_type{})) add_zeros(i0, i1, std::true_type{});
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
// Over the rows kept (in.kept), `cen` holds (cells + units) x 2 centres and
// `out_rows` receives per unit its rows left out: the table, its lanes and
// its blocks are those the rows spread would fill, one more domain a unit.
void rows_scalar_pass(const DomainInput& in, std::size_t n, const DesignSpec& d, std::size_t G,
                      const double* cg, const double* cen, const double* scale, std::vector<double>& table,
                      std::vector<double>& out_rows) {
    const std::size_t cells = d.n_units * G, all = d.n_units * road_domains(in, G);
    const std::size_t L = row_lanes(all), size = all * L * kRowSlots;
    const parallel::Blocks blocks = table_blocks(n, size);
    if (d.n_units == 0 || G == 0) throw BadCode{};
    const auto run = [&](auto kind, auto dom, auto unit) {
        constexpr Kind KD = decltype(kind)::value;
        constexpr bool DOM = decltype(dom)::value, UNIT = decltype(unit)::value;
        const auto block = [&](auto kept, std::size_t r0, std::size_t r1, double* t) {
            constexpr bool KEPT = decltype(kept)::value;
            return scale
                       ? rows_scalar_block<KD, DOM, UNIT, true, KEPT>(in, r0, r1, d, G, L, cg, cen, scale, t)
                       : rows_scalar_block<KD, DOM, UNIT, false, KEPT>(in, r0, r1, d, G, L, cg, cen, nullptr,
                                                                       t);
        };
        parallel::fold_blocks(blocks, parallel::threads_for(n), size, table, [&](std::size_t b, double* t) {
            const std::size_t r0 = blocks.begin(b), r1 = blocks.end(b);
            const bool bad =
                in.kept ? block(std::true_type{}, r0, r1, t) : block(std::false_type{}, r0, r1, t);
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
    fold_lanes(table, all, L, kRowSlots);
    out_rows.assign(d.n_units, 0.0);
    if (!in.kept) return;
    for (std::size_t u = 0; u < d.n_units; ++u) out_rows[u] = table[(cells + u) * kRowSlots + kRows];
    table.resize(cells * kRowSlots);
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
        if (!is_kept(in, i)) {
            // a row left out: as a row weighing 0 of a domain of its own, its
            // values (zeros) add nothing but it counts in its unit's mean
            if (u < d.n_units) {
                unit[u * (V + 1) + V] += 1.0;
                all[V] += 1.0;
            }
            return;
        }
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
    else take_runs(in, n, in.domain || in.kept ? kDomainRuns : kWholeRuns, sample);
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
    std::vector<double> sf;              // per unit, the factor its cells are judged with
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
    void m2_rows(std::size_t id, std::size_t, std::size_t, double* out) const { out[0] = M2[id]; }
};

// Whether a cell's rows all weigh 0 (its scores are then all 0).
inline bool weightless(const double* t) { return t[kWeightless] == t[kRows]; }

// A cell's total of q: rows cq + sum b (0 when its rows all weigh 0).
inline double cell_q(const double* t, double cq) { return weightless(t) ? 0.0 : t[kRows] * cq + t[kSumB]; }

// A cell's total of u: rows cu + sum a (0 when its rows all weigh 0).
inline double cell_u(const double* t, double cu) { return weightless(t) ? 0.0 : t[kRows] * cu + t[kSumA]; }

// Per unit of a design without PSUs (a stratum; `rows` per (unit, block)
// cell, G blocks, and `left_out` its rows outside every block): the factor f_h m / (m - 1) with which its
// cells' sums of squares enter the covariance, 0 for one that adds nothing (factor 0, or fewer than two
// rows): the weight of its cells when a centre is judged.
std::vector<double> stratum_factors(const DesignSpec& d, const std::vector<double>& rows, std::size_t G,
                                    const std::vector<double>& factor, const std::vector<double>& left_out) {
    const std::size_t no = n_outer(d);
    std::vector<double> m(no, 0.0), out(d.n_units, 0.0);
    for (std::size_t u = 0; u < d.n_units; ++u) {
        for (std::size_t g = 0; g < G; ++g) m[static_cast<std::size_t>(d.unit_stratum[u])] += rows[u * G + g];
        m[static_cast<std::size_t>(d.unit_stratum[u])] += left_out[u];
    }
    for (std::size_t u = 0; u < d.n_units; ++u) {
        const auto h = static_cast<std::size_t>(d.unit_stratum[u]);
        if (factor[h] != 0.0 && m[h] >= 2.0) out[u] = factor[h] * m[h] / (m[h] - 1.0);
    }
    return out;
}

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
        usum[g] += cell_u(t, rs.cen[id * 2]);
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
        if (!(N > 0.0) || (!c.valid[g] && !total) || weightless(t)) continue;
        const double sa = t[kSumA], sb = t[kSumB], abar = sa / N, bbar = sb / N, o = rs.off[g];
        const double ma = t[kSumAA] - sa * abar, cab = t[kSumAB] - sa * bbar, mb = t[kSumBB] - sb * bbar;
        const double cu = rs.cen[id * 2], cq = rs.cen[id * 2 + 1];
        rs.S[id] = (N * cu + sa) - o * cell_q(t, cq);
        rs.M2[id] = total ? ma : ma - 2.0 * o * cab + o * o * mb;
        const double f = rs.sf[id / G];
        if (f == 0.0) continue;
        if (N > 1.0) offs[g] += f * (sa * abar);  // a single row's M2 is 0 whatever its centre
        m2a[g] += f * ma;
        m2v[g] += f * rs.M2[id];
        qsq[g] += f * (N * cq * cq + 2.0 * cq * sb + t[kSumBB]);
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

}  // namespace

// Whether the rows road applies to a request: a design without PSUs, a
// covariance wanted, an estimator it reads, and tables of affordable size.
bool rows_road_applies(const Request& q, const DesignSpec& d) {
    if (!d.rows_as_psus || !q.in.want_cov || q.n == 0 || d.n_units == 0) return false;
    switch (q.in.kind) {
        case Kind::Mean:
        case Kind::Total:
        case Kind::Ratio:
            return dense_ok(d.n_units * road_domains(q.in, q.G), kRowSlots, q.n);
        case Kind::Share:
        case Kind::Count:
            // any size: every other road holds K x K figures per stratum
            return !q.in.cat_map || q.in.n_cat_raw > 0;
        default:
            return false;
    }
}

namespace {

// Per stratum, its rows kept, from the rows of each (unit, domain) cell
// (`N`, units x G): DomainResult::units_held on a design without PSUs.
std::vector<std::int64_t> rows_held(const DesignSpec& d, const std::vector<double>& N, std::size_t G) {
    std::vector<std::int64_t> per_unit(d.n_units, 0);
    for (std::size_t id = 0; id < d.n_units * G; ++id) per_unit[id / G] += static_cast<std::int64_t>(N[id]);
    return held_per_stratum(d, per_unit);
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
    // over the rows kept, the centres of the cells of each unit's rows left out
    if (q.in.kept) rs.cen.resize(rs.cen.size() + 2 * d.n_units, 0.0);
    std::vector<double> usum, out;
    for (int round = 0;; ++round) {
        rows_scalar_pass(q.in, q.n, d, q.G, rs.cg.data(), rs.cen.data(), rs.factors(), rs.table, out);
        ++r.passes;
        if (round == 0) {
            std::vector<double> rows(d.n_units * q.G);
            for (std::size_t id = 0; id < rows.size(); ++id) rows[id] = rs.table[id * kRowSlots + kRows];
            rs.sf = stratum_factors(d, rows, q.G, factor, out);
        }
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
    rows_cov(rs, row_strata(d, rs.N, q.G, factor, &out), factor, q.G, 1, r.cov);
    r.design = rows_summary(d, rs.N, q.G, &out);
    if (q.in.kept) r.units_held = rows_held(d, rs.N, q.G);
    // per domain its rows of non-zero weight (its units), up to 2, off the cells
    r.domain_units.assign(q.G, 0);
    for (std::size_t id = 0; id < d.n_units * q.G; ++id) {
        const double* t = rs.table.data() + id * kRowSlots;
        std::int64_t& du = r.domain_units[id % q.G];
        du = std::min<std::int64_t>(2, du + static_cast<std::int64_t>(t[kRows] - t[kWeightless]));
    }
    if (q.in.tested) tested_design(q.in, d, weighted_cell_rows(q.in, d, q.n, q.G), q.G, r);
    // the scores of a domain without rows, or not estimated, are all 0
    zero.assign(q.G, 0);
    for (std::size_t g = 0; g < q.G; ++g) zero[g] = r.count[g] == 0 || (!total && !c.valid[g]);
}

// Slots of a (cell, category) of the rows road of shares and counts:
// sum b, sum b^2, rows, 0.
enum CatSlot : std::size_t { kCatSumB, kCatSumBB, kCatRows, kCatWeighed, kCatSlots = 4 };

// A (cell, category)'s figures from its slots `t` and the centre of its
// weights `cw`: its weight total P = n cw + sum b, its weights' M2
// V = sum b^2 - (sum b)^2 / n and their mean P / n, all 0 when its rows all
// weigh 0 (or there are none).
inline bool cat_weightless(const double* t) { return t[kCatWeighed] == 0.0; }
inline double cat_total(const double* t, double cw) {
    return cat_weightless(t) ? 0.0 : t[kCatRows] * cw + t[kCatSumB];
}
inline double cat_m2(const double* t) {
    return cat_weightless(t) ? 0.0 : t[kCatSumBB] - t[kCatSumB] * t[kCatSumB] / t[kCatRows];
}
inline double cat_mean(const double* t, double cw) {
    return cat_weightless(t) ? 0.0 : cw + t[kCatSumB] / t[kCatRows];
}

// Rows [r0, r1) of the rows road of shares and counts into a block's table
// (cells x categories x lanes x kCatSlots). By stretches: the codes checked
// in one sweep, then added; a stretch with a bad code is added with every
// code checked, a bad row going to cell 0, category 0, and reported.
// With KEPT, a row left out (in.kept) goes, as a row weighing 0, to slot 0
// of a cell of its unit's own past the request's (slot (units x G + unit) x
// K), which counts the unit's rows left out; its domain and category are
// never read.
template <bool DOM, bool MAP, bool UNIT, bool SCALED, bool KEPT>
bool rows_cat_block(const DomainInput& in, std::size_t r0, std::size_t r1, const DesignSpec& d, std::size_t G,
                    std::size_t K, std::size_t L, const double* cen, const double* sw, double* table) {
    const std::uint8_t* __restrict kp = in.kept;
    const std::size_t cells = d.n_units * G;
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
            const std::uint64_t kept = KEPT ? static_cast<std::uint64_t>(kp[i] != 0) : 1;
            if constexpr (decltype(safe)::value) {
                const std::uint64_t codes =
                    static_cast<std::uint64_t>(g < lim_d) & static_cast<std::uint64_t>(k < lim_c);
                const std::uint64_t ok = static_cast<std::uint64_t>(u < lim_u) & (codes | (kept ^ 1));
                const std::uint64_t keep = 0 - ok;
                u &= keep;
                g &= keep;
                k &= keep;
            }
            if constexpr (KEPT) {
                g &= 0 - kept;
                k &= 0 - kept;
            }
            std::size_t slot = (u * G + g) * K + (MAP ? static_cast<std::size_t>(mp[k]) : k);
            if constexpr (KEPT) slot = kept ? slot : (cells + u) * K;
            const double wk = KEPT && !kept ? 0.0 : w[i];
            const double wv = SCALED ? wk * sw[g] : wk, b = wv - cen[slot];
            Pair* t = tp + (slot * L + (i & (L - 1))) * (kCatSlots / 2);
            t[0] += Pair{b, b} * Pair{1.0, b};
            t[1] += Pair{1.0, wv != 0.0 ? 1.0 : 0.0};
        }
    };
    for (std::size_t i0 = r0; i0 < r1; i0 += kStretch) {
        const std::size_t i1 = std::min(r1, i0 + kStretch);
        const bool fine = KEPT ? kept_stretch_ok(in, d, i0, i1, G) && kept_codes_ok(ct, kp, i0, i1, lim_c, 0)
                               : stretch_ok(in, d, i0, i1, G) && codes_ok(ct, i0, i1, lim_c);
        if (fine) {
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
// Over the rows kept (in.kept), `cen` holds (cells + units) x K centres and
// `out_rows` receives per unit its rows left out: the table, its lanes and
// its blocks are those the rows spread would fill, one more domain a unit.
void rows_cat_pass(const DomainInput& in, std::size_t n, const DesignSpec& d, std::size_t G, std::size_t K,
                   const double* cen, const double* sw, std::vector<double>& table,
                   std::vector<double>& out_rows) {
    const std::size_t slots = d.n_units * G * K, all = d.n_units * road_domains(in, G) * K;
    const std::size_t L = row_lanes(all), size = all * L * kCatSlots;
    const parallel::Blocks blocks = table_blocks(n, size);
    const auto run = [&](auto dom, auto map, auto unit) {
        constexpr bool DOM = decltype(dom)::value, MAP = decltype(map)::value, UNIT = decltype(unit)::value;
        const auto block = [&](auto kept, std::size_t r0, std::size_t r1, double* t) {
            constexpr bool KEPT = decltype(kept)::value;
            return sw ? rows_cat_block<DOM, MAP, UNIT, true, KEPT>(in, r0, r1, d, G, K, L, cen, sw, t)
                      : rows_cat_block<DOM, MAP, UNIT, false, KEPT>(in, r0, r1, d, G, K, L, cen, nullptr, t);
        };
        parallel::fold_blocks(blocks, parallel::threads_for(n), size, table, [&](std::size_t b, double* t) {
            const std::size_t r0 = blocks.begin(b), r1 = blocks.end(b);
            const bool bad =
                in.kept ? block(std::true_type{}, r0, r1, t) : block(std::false_type{}, r0, r1, t);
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
    fold_lanes(table, all, L, kCatSlots);
    out_rows.assign(d.n_units, 0.0);
    if (!in.kept) return;
    for (std::size_t u = 0; u < d.n_units; ++u) out_rows[u] = table[(slots + u * K) * kCatSlots + kCatRows];
    table.resize(slots * kCatSlots);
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
    // Rows k0 .. k1 - 1 of a cell's M2 = sum_c [V_c t_c t_c' + n_c r_c r_c']
    // over the categories c met in the cell, at a cost of K (met + K) for
    // the K rows rather than K^2 per category. The diagonal is the sum itself,
    // terms of one sign taken category by category. Off it, with p the
    // domain's shares (0 for counts), P_c the category's weights, W their
    // sum, T = sum_c V_c, wbar_c = P_c / n_c, d_c = wbar_c - W / N,
    // u_c = P_c d_c, D = sum_c n_c d_c^2 and E = sum_c n_c d_c (0 but for
    // rounding), the sum is
    //   T p_k p_l - V_k p_l - V_l p_k
    //   - P_k P_l / N - u_k p_l - u_l p_k + D p_k p_l + E (P_k p_l + P_l p_k) / N,
    // r_c being wbar_c e_c - P / N - d_c p (the cell's mean score
    // S / N = P / N - (W / N) p); each entry is formed from the pair in
    // ascending order, so M2 stays symmetric to the bit.
    void m2_rows(std::size_t id, std::size_t k0, std::size_t k1, double* out) const {
        const double* t = table.data() + id * K * kCatSlots;
        const double* cw = cen.data() + id * K;
        const double* pg = p ? p + (id % G) * K : nullptr;
        const double* s = totals(id);
        const double N = rows(id);
        std::vector<std::size_t> met;
        std::vector<double> V(K, 0.0), P(K, 0.0), wbar(K, 0.0), u(K, 0.0);
        double T = 0.0, W = 0.0, D = 0.0, E = 0.0;
        for (std::size_t c = 0; c < K; ++c) {
            const double* tc = t + c * kCatSlots;
            if (!(tc[kCatRows] > 0.0)) continue;
            met.push_back(c);
            V[c] = cat_m2(tc);
            P[c] = cat_total(tc, cw[c]);
            wbar[c] = cat_mean(tc, cw[c]);
            T += V[c];
            W += P[c];
        }
        const double omega = W / N;
        for (std::size_t c : met) {
            const double nc = t[c * kCatSlots + kCatRows], dc = wbar[c] - omega;
            u[c] = P[c] * dc;
            D += nc * dc * dc;
            E += nc * dc;
        }
        // f(k, l), k < l: p_l x_k - y_l p_k - (P_k / N) P_l + (E / N) P_l p_k,
        // with x_k = (T + D) p_k - V_k - u_k + E P_k / N and y_l = V_l + u_l
        std::vector<double> pv(K, 0.0), x(K), y(K), PN(K);
        if (pg) std::copy(pg, pg + K, pv.begin());
        const double EN = E / N;
        for (std::size_t c = 0; c < K; ++c) {
            x[c] = (T + D) * pv[c] - V[c] - u[c] + E * P[c] / N;
            y[c] = V[c] + u[c];
            PN[c] = P[c] / N;
        }
        const double* __restrict pn = PN.data();
        const double* __restrict ps = pv.data();
        const double* __restrict xs = x.data();
        const double* __restrict ys = y.data();
        const double* __restrict Ps = P.data();
        for (std::size_t k = k0; k < k1; ++k) {
            double* __restrict row = out + (k - k0) * K;
            const double pk = ps[k], xk = xs[k], yk = ys[k], Pk = Ps[k], PNk = pn[k];
            for (std::size_t l = 0; l < k; ++l)  // f(l, k)
                row[l] = pk * xs[l] - yk * ps[l] - pn[l] * Pk + EN * Pk * ps[l];
            for (std::size_t l = k + 1; l < K; ++l)  // f(k, l)
                row[l] = ps[l] * xk - ys[l] * pk - PNk * Ps[l] + EN * Ps[l] * pk;
        }
        // the diagonal, four rows at a time (each its own sum, in category order)
        const std::size_t nm = met.size();
        std::vector<double> mn(nm), mv(nm), mw(nm);
        for (std::size_t j = 0; j < nm; ++j) {
            mn[j] = t[met[j] * kCatSlots + kCatRows];
            mv[j] = V[met[j]];
            mw[j] = wbar[met[j]];
        }
        for (std::size_t k = k0; k < k1; k += 4) {
            const std::size_t nb = std::min<std::size_t>(4, k1 - k);
            double dk[4] = {0.0, 0.0, 0.0, 0.0}, pk[4] = {0.0, 0.0, 0.0, 0.0}, sk[4] = {0.0, 0.0, 0.0, 0.0};
            for (std::size_t b = 0; b < nb; ++b) {
                pk[b] = ps[k + b];
                sk[b] = s[k + b] / N;
            }
            for (std::size_t j = 0; j < nm; ++j) {
                const std::size_t c = met[j];
                const double nc = mn[j], Vc = mv[j], wc = mw[j];
                for (std::size_t b = 0; b < 4; ++b) {
                    const double ak = (k + b == c ? 1.0 : 0.0) - pk[b], rk = wc * ak - sk[b];
                    dk[b] += Vc * ak * ak + nc * rk * rk;
                }
            }
            for (std::size_t b = 0; b < nb; ++b) out[(k + b - k0) * K + k + b] = dk[b];
        }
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
            q.ysum[g * K + c] += cat_total(t, rc.cen[id * K + c]);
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

// Whether the weights' centres of some domain and category proved poor
// (each cell weighed by its stratum's factor `sf`, see above); if so every
// met (cell, category) takes its mean weight as its centre.
bool rows_cat_recentre(const Request& q, RowCat& rc, std::size_t units, const std::vector<double>& sf) {
    const std::size_t G = q.G, K = q.K, cells = units * G;
    std::vector<double> offs(G * K, 0.0), m2(G * K, 0.0);
    for (std::size_t id = 0; id < cells; ++id) {
        const double f = sf[id / G];
        if (f == 0.0) continue;
        for (std::size_t c = 0; c < K; ++c) {
            const double* t = rc.table.data() + (id * K + c) * kCatSlots;
            // a single row's V is 0 whatever its centre; weightless rows add nothing
            if (!(t[kCatRows] > 1.0) || cat_weightless(t)) continue;
            const double o = t[kCatSumB] * (t[kCatSumB] / t[kCatRows]);
            offs[(id % G) * K + c] += f * o;
            m2[(id % G) * K + c] += f * (t[kCatSumBB] - o);
        }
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
            if (!cat_weightless(rc.table.data() + (id * K + c) * kCatSlots)) zero[(id % q.G) * K + c] = 0;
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
    // over the rows kept, the centres of the cells of each unit's rows left out
    if (q.in.kept) rc.cen.resize(rc.cen.size() + d.n_units * q.K, 0.0);
    const std::size_t cells = d.n_units * q.G, K = q.K;
    std::vector<double> sf, out;
    for (int round = 0;; ++round) {
        rows_cat_pass(q.in, q.n, d, q.G, q.K, rc.cen.data(), sw.empty() ? nullptr : sw.data(), rc.table, out);
        ++r.passes;
        if (round == 0) {
            std::vector<double> rows(cells, 0.0);
            for (std::size_t s = 0; s < cells * K; ++s) rows[s / K] += rc.table[s * kCatSlots + kCatRows];
            sf = stratum_factors(d, rows, q.G, factor, out);
        }
        if (round == 2 || !rows_cat_recentre(q, rc, d.n_units, sf)) break;
    }
    rows_cat_totals(q, rc, d.n_units, sc.k, r);
    c = domain_centres(q, r);
    rc.p = q.in.kind == Kind::Share ? c.centre.data() : nullptr;
    rc.N.assign(cells, 0.0);
    rc.S.assign(cells * K, 0.0);
    for (std::size_t id = 0; id < cells; ++id) {
        const double* t = rc.table.data() + id * K * kCatSlots;
        const double* pg = rc.p ? rc.p + (id % q.G) * K : nullptr;
        double N = 0.0, W = 0.0;
        for (std::size_t k = 0; k < K; ++k) {
            const double* tk = t + k * kCatSlots;
            const double P = cat_total(tk, rc.cen[id * K + k]);
            N += tk[kCatRows];
            W += P;
            rc.S[id * K + k] = P;
        }
        rc.N[id] = N;
        if (pg)
            for (std::size_t k = 0; k < K; ++k) rc.S[id * K + k] -= W * pg[k];
    }
    r.cov.assign(q.C * q.C, 0.0);
    rows_cov(rc, row_strata(d, rc.N, q.G, factor, &out), factor, q.G, K, r.cov);
    r.design = rows_summary(d, rc.N, q.G, &out);
    if (q.in.kept) r.units_held = rows_held(d, rc.N, q.G);
    if (q.in.tested) tested_design(q.in, d, weighted_cell_rows(q.in, d, q.n, q.G), q.G, r);
    rows_cat_zero(q, rc, cells, zero);
}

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

}  // namespace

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
    if (q.in.kept) throw SpreadNeeded{};  // the sweep of the scores reads every row as it stands
    q.map_categories();
    const RowScales sc = rows_scales(q, score_tops_of(q, c), dcol);
    ++r.passes;
    if (sc.k.empty()) return;
    run(sc);
    r.exps.assign(q.C, 0);
    for (std::size_t b = 0; b < q.C; ++b) r.exps[b] = sc.k[b / q.K] - sc.j[b / q.K];
    if (std::all_of(r.exps.begin(), r.exps.end(), [](int e) { return e == 0; })) r.exps.clear();
}

}  // namespace orvan::taylor::detail
