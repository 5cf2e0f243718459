// The one pass of the estimators on a design with PSUs: per (PSU, domain)
// cell the totals from which both the estimates and the PSU totals of the
// scores follow, from provisional centres; the totals pass of the two-pass
// road; the score rows of the one-pass road; and the median's road.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "orvan/parallel.hpp"
#include "orvan/scale.hpp"
#include "orvan/taylor.hpp"
#include "taylor_internal.hpp"

namespace orvan::taylor {

namespace detail {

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

namespace {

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
                                  if (!is_kept(in, i) || !centre_terms(in, i, rx, t4)) continue;
                                  add_terms(all, t4);
                                  const auto g = in.domain ? domain_code(in.domain, i, in.domain_lo) : 0;
                                  if (g < lim) add_terms(s + g * kCentreSums, t4);
                              }
                          });
    return finish_centres(t.data(), t.data() + G * kCentreSums, G);
}

}  // namespace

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
    // Over the rows kept, the rows as the rows spread would read them: in
    // domains, one more than the request's (the rows left out add nothing).
    const bool domains = in.domain || in.kept;
    if (domains && pairs * (in.kept ? G + 1 : G) >= kFullCentres) {
        ++passes;
        return full_centres(in, n, G);
    }
    std::vector<double> sums((G + 1) * kCentreSums, 0.0);
    double* all = sums.data() + G * kCentreSums;
    const bool rx = in.kind == Kind::Ratio;
    const auto take = [&](std::size_t i) {
        double t4[kCentreSums];
        if (!is_kept(in, i) || !centre_terms(in, i, rx, t4)) return;
        add_terms(all, t4);
        const auto g = in.domain ? domain_code(in.domain, i, in.domain_lo) : 0;
        if (g < G) add_terms(sums.data() + g * kCentreSums, t4);
    };
    if (n <= kSampled)
        for (std::size_t i = 0; i < n; ++i) take(i);
    else take_runs(in, n, domains ? kDomainRuns : kWholeRuns, take);
    return finish_centres(sums.data(), all, G);
}

namespace {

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

// The rows kept of rows s0..s1-1 of scalar_cells_block (codes from r0),
// where many rows are left out: listed (no branch per row), then added in
// row order as on a sample of them alone, as scalar_cells_block adds a row
// kept; the unit ids of every row checked (they are the design's), a bad
// code flagged in `bad`. Gives the number of rows kept. Kept out of line,
// so that the loop of the other stretches keeps its registers.
template <Kind KD, bool DOM, bool ROWS>
__attribute__((noinline)) std::size_t scalar_cells_sparse(const DomainInput& in, const std::int32_t* codes,
                                                          std::size_t r0, std::size_t s0, std::size_t s1,
                                                          const DesignSpec& d, std::size_t G,
                                                          std::size_t pairs, const double* centre,
                                                          double* table, std::uint64_t& bad) {
    constexpr std::size_t Z = scalar_slots<KD>();
    const double* __restrict w = in.w;
    const double* __restrict y = in.y;
    const double* __restrict x = in.x;
    const double* __restrict cg = centre;
    const std::int32_t* __restrict dm = codes;
    const code_t* __restrict un = d.unit;
    double* __restrict sp = table;
    double* __restrict rl = table + pairs * G * Z;
    double* __restrict rc = rl + G * kLanes;
    const auto lim_d = static_cast<std::uint64_t>(G);
    const auto lim_u = static_cast<std::uint64_t>(pairs);
    const double c0 = cg[0];
    std::uint16_t list[kStretch];
    const std::size_t nk = list_kept(in.kept, s0, s1, list);
    std::uint64_t b = codes_ok(un, s0, s1, pairs) ? 0 : 1;
    for (std::size_t j = 0; j < nk; ++j) {
        const std::size_t i = s0 + list[j];
        std::uint64_t g = 0;
        std::uint64_t u = static_cast<std::uint64_t>(static_cast<std::int64_t>(un[i]));
        std::uint64_t ok = static_cast<std::uint64_t>(u < lim_u);
        if constexpr (DOM) {
            g = static_cast<std::uint64_t>(dm[i - r0]);
            ok &= static_cast<std::uint64_t>(g < lim_d);
        }
        b |= ok ^ 1;
        // a bad row lands in cell 0 of domain 0 (its block is then refused)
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
        if constexpr (ROWS) rc[u * G + g] += wi != 0.0 ? 1.0 : 0.0;
    }
    bad |= b;
    return nk;
}

// Rows [r0, r1) of the one pass of means, totals and ratios, added into a
// block's table: one sweep, one cell per row, no branch per row. A row with a
// code out of range goes to cell 0 and is reported (true), so nothing is
// written outside the table. `codes` holds the domain codes of rows r0..r1-1.
// Kept a function of its own, starting a cache line: the placement of its
// loop, and so its speed, then does not move with the code around it.
// With KEPT, a row left out (in.kept) adds exact zeros to a cell of its own
// unit (domain 0) and counts no row: no branch per row either.
template <Kind KD, bool DOM, bool ROWS = false, bool KEPT = false>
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
    const std::uint8_t* __restrict kp = in.kept;
    double* __restrict sp = table;
    double* __restrict rl = table + pairs * G * Z;
    double* __restrict rc = rl + G * kLanes;  // ROWS: rows per (unit, domain)
    const auto lim_d = static_cast<std::uint64_t>(G);
    const auto lim_u = static_cast<std::uint64_t>(pairs);
    const double c0 = cg[0];
    std::uint64_t bad = 0;
    std::size_t kept_rows = 0;
    const bool ahead = DOM && pairs * G * Z * sizeof(double) > kCachedTable;
    // row i (`listed`: a row known to be kept)
    const auto add = [&](std::size_t i, auto listed) __attribute__((always_inline)) {
        const bool k = decltype(listed)::value || !KEPT || kp[i] != 0;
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
            // the domain of a row left out is never read
            ok &= static_cast<std::uint64_t>(g < lim_d) | static_cast<std::uint64_t>(!k);
        }
        bad |= ok ^ 1;
        // A bad row lands in cell 0 of domain 0 (its block is then refused).
        const std::uint64_t keep = 0 - ok;
        g &= keep & (0 - static_cast<std::uint64_t>(k));
        u &= keep;
        // a row left out: zeros in place of whatever its columns hold
        const std::uint64_t zero = 0 - static_cast<std::uint64_t>(k);
        const double wi = kept_or_zero(w[i], zero), yi = kept_or_zero(y[i], zero);
        const double c = DOM ? cg[g] : c0;
        double* t = sp + (u * G + g) * Z;
        if constexpr (KD == Kind::Mean) {
            t[0] += wi * (yi - c);
            t[1] += wi;
        } else if constexpr (KD == Kind::Ratio) {
            const double xi = kept_or_zero(x[i], zero);
            t[0] += wi * (yi - c * xi);
            t[1] += wi * xi;
            t[2] += wi;
        } else {
            t[0] += wi * yi;
            t[1] += wi;
        }
        if constexpr (DOM) rl[g * kLanes + (i & (kLanes - 1))] += k ? 1.0 : 0.0;
        // the rows of weight: a row of weight 0 puts no unit in a tested group
        if constexpr (ROWS) rc[u * G + g] += wi != 0.0 ? 1.0 : 0.0;
        if constexpr (KEPT && !DOM && !decltype(listed)::value) kept_rows += k;
    };
    if (KEPT && !dense_rows(kp, r0, r1)) {
        // By stretches: the rows kept are listed first (no branch per row;
        // the unit ids of every row checked, as they are the design's), then
        // added in row order as on a sample of them alone. A row left out
        // would add only +0 or -0 to sums that start at +0 (never -0 then),
        // and so leave their bits: it is skipped.
        for (std::size_t s0 = r0; s0 < r1; s0 += kStretch) {
            const std::size_t s1 = std::min(r1, s0 + kStretch);
            if (dense_rows(kp, s0, s1)) {
                for (std::size_t i = s0; i < s1; ++i) add(i, std::false_type{});
                continue;
            }
            kept_rows +=
                scalar_cells_sparse<KD, DOM, ROWS>(in, codes, r0, s0, s1, d, G, pairs, centre, table, bad);
        }
        if constexpr (!DOM) rl[0] += static_cast<double>(kept_rows);
        return bad != 0;
    }
    if constexpr (DOM) {
        for (std::size_t i = r0; i < r1; ++i) add(i, std::false_type{});
    } else {
        // two rows a turn: the whole sample's loop is short, its speed then
        // less bound to where its branch falls
#pragma GCC unroll 2
        for (std::size_t i = r0; i < r1; ++i) add(i, std::false_type{});
        rl[0] += static_cast<double>(KEPT ? kept_rows : r1 - r0);
    }
    return bad != 0;
}

// scalar_cells_block of rows r0..r1-1 of labels read less domain_lo: their
// codes are made a stretch at a time in a buffer the core's cache holds (in
// 32-bit arithmetic, which keeps a label out of range out of range), so that
// the pass reads codes as it does a column of them.
template <Kind KD, bool ROWS, bool KEPT>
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
        bad |= scalar_cells_block<KD, true, ROWS, KEPT>(in, buf, s0, s1, d, G, pairs, centre, table);
    }
    return bad;
}

// scalar_cells_block of rows r0..r1-1 as the request reads them: domain
// codes, labels or none; with the rows of every (unit, domain) cell too
// (ROWS); the rows kept alone (KEPT).
template <Kind KD, bool ROWS, bool KEPT>
bool scalar_cells_rows(const DomainInput& in, std::size_t r0, std::size_t r1, const DesignSpec& d,
                       std::size_t G, std::size_t pairs, const double* centre, double* table) {
    if (!in.domain)
        return scalar_cells_block<KD, false, ROWS, KEPT>(in, nullptr, r0, r1, d, G, pairs, centre, table);
    if (in.domain_lo == 0)
        return scalar_cells_block<KD, true, ROWS, KEPT>(in, in.domain + r0, r0, r1, d, G, pairs, centre,
                                                        table);
    return scalar_cells_labels<KD, ROWS, KEPT>(in, r0, r1, d, G, pairs, centre, table);
}

}  // namespace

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
                       std::vector<double>& asum, std::vector<double>& cell_rows,
                       std::vector<std::int64_t>& units) {
    constexpr std::size_t Z = scalar_slots<KD>();
    const std::size_t pairs = d.n_units;
    const bool rows = in.tested != nullptr;
    const std::size_t size = scalar_table_size<KD>(pairs, G, rows);
    // Blocks fixed by the row count and the table size (over the rows kept,
    // that of a table with one more domain, as the rows spread would fill).
    const parallel::Blocks blocks =
        table_blocks(n, in.kept ? scalar_table_size<KD>(pairs, G + 1, rows) : size);
    const bool check = in.check_codes;
    if (pairs == 0 || G == 0) throw BadCode{};  // no domain or no unit: every row's code is out of range
    parallel::fold_blocks(blocks, parallel::threads_for(n), size, S, [&](std::size_t b, double* t) {
        const std::size_t r0 = blocks.begin(b), r1 = blocks.end(b);
        bool bad;
        if (in.kept)
            bad = rows ? scalar_cells_rows<KD, true, true>(in, r0, r1, d, G, pairs, centre, t)
                       : scalar_cells_rows<KD, false, true>(in, r0, r1, d, G, pairs, centre, t);
        else
            bad = rows ? scalar_cells_rows<KD, true, false>(in, r0, r1, d, G, pairs, centre, t)
                       : scalar_cells_rows<KD, false, false>(in, r0, r1, d, G, pairs, centre, t);
        if (bad && check) throw BadCode{};
    });
    asum.assign(G, 0.0);
    count.assign(G, 0);
    wsum.assign(G, 0.0);
    xsum.assign(G, 0.0);
    units.assign(G, 0);
    std::vector<unsigned char> weighed(pairs, 0);
    double* __restrict as = asum.data();
    double* __restrict xs = xsum.data();
    double* __restrict ws = wsum.data();
    std::int64_t* __restrict du = units.data();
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
            du[g] += wt != 0.0 && du[g] < 2 ? 1 : 0;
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

template void scalar_cells_pass<Kind::Mean>(const DomainInput&, std::size_t, const DesignSpec&, std::size_t,
                                            const double*, std::vector<double>&, std::vector<unsigned char>&,
                                            std::vector<std::int64_t>&, std::vector<double>&,
                                            std::vector<double>&, std::vector<double>&, std::vector<double>&,
                                            std::vector<std::int64_t>&);
template void scalar_cells_pass<Kind::Total>(const DomainInput&, std::size_t, const DesignSpec&, std::size_t,
                                             const double*, std::vector<double>&, std::vector<unsigned char>&,
                                             std::vector<std::int64_t>&, std::vector<double>&,
                                             std::vector<double>&, std::vector<double>&, std::vector<double>&,
                                             std::vector<std::int64_t>&);
template void scalar_cells_pass<Kind::Ratio>(const DomainInput&, std::size_t, const DesignSpec&, std::size_t,
                                             const double*, std::vector<double>&, std::vector<unsigned char>&,
                                             std::vector<std::int64_t>&, std::vector<double>&,
                                             std::vector<double>&, std::vector<double>&, std::vector<double>&,
                                             std::vector<std::int64_t>&);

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

namespace {

// Rows [i0, i1) of the one pass of shares and counts over the rows kept, a
// stretch whose codes are all in range (see cat_cells_block): the rows kept
// are listed first (no branch per row), then added in row order as on a
// sample of them alone. A row left out would add +0 to sums that start at +0
// (never -0 then) and so leave their bits: it is skipped. False, adding
// nothing, where the stretch is to be taken row by row (dense_stretch).
template <bool DOM, bool MAP, bool FAR>
bool cat_cells_listed(const DomainInput& in, std::size_t i0, std::size_t i1, const DesignSpec& d,
                      std::size_t G, std::size_t K, double* S) {
    const std::size_t Z = K + 1;
    const double* __restrict w = in.w;
    const std::int32_t* __restrict dm = in.domain;
    const std::int32_t* __restrict ct = in.cat;
    const code_t* __restrict mp = in.cat_map;
    const code_t* __restrict un = d.unit;
    double* __restrict sp = S;
    std::uint16_t list[kStretch];
    if (dense_rows(in.kept, i0, i1)) return false;
    const std::size_t nk = list_kept(in.kept, i0, i1, list);
    const auto cell_at = [&](std::size_t i, std::size_t& slot) {
        const auto u = static_cast<std::uint64_t>(static_cast<std::int64_t>(un[i]));
        const std::uint64_t g = DOM ? domain_code(dm, i, in.domain_lo) : 0;
        const auto k = static_cast<std::uint64_t>(ct[i]);
        slot = MAP ? static_cast<std::size_t>(mp[k]) : static_cast<std::size_t>(k);
        return static_cast<std::size_t>((u * G + g) * Z);
    };
    if constexpr (!FAR) {
        for (std::size_t j = 0; j < nk; ++j) {
            const std::size_t i = i0 + list[j];
            std::size_t c;
            double* t = sp + cell_at(i, c);
            t[c] += w[i];
            t[K] += 1.0;
        }
    } else {
        constexpr std::size_t D = 24;
        std::size_t cell[kStretch], slot[kStretch];
        for (std::size_t j = 0; j < nk; ++j) cell[j] = cell_at(i0 + list[j], slot[j]);
        for (std::size_t j = 0; j < nk && j < D; ++j) __builtin_prefetch(sp + cell[j], 1);
        for (std::size_t j = 0; j < nk; ++j) {
            if (j + D < nk) __builtin_prefetch(sp + cell[j + D], 1);
            double* t = sp + cell[j];
            t[slot[j]] += w[i0 + list[j]];
            t[K] += 1.0;
        }
    }
    return true;
}

// Rows [r0, r1) of the one pass of shares and counts, added into a block's
// table: cell (unit, g) holds K + 1 slots, the weights of the rows of
// category c (slot c) and the rows (slot K). By stretches: the codes checked
// in one sweep, then one cell per row, no branch per row. A stretch with a
// code out of range is reported (true); unless the codes are to be checked
// (the block is then left), its rows are added with every code checked, a bad
// row going to cell 0, slot 0. A table beyond the core's cache (FAR) has its
// cells found for a stretch first and fetched ahead of their updates.
// With KEPT, a row left out (in.kept) adds exact zeros to slot 0 of a cell
// of its own unit (domain 0), its domain and category never read.
template <bool DOM, bool MAP, bool FAR, bool KEPT>
bool cat_cells_block(const DomainInput& in, std::size_t r0, std::size_t r1, const DesignSpec& d,
                     std::size_t G, std::size_t K, std::size_t pairs, double* S) {
    const std::size_t Z = K + 1;
    const double* __restrict w = in.w;
    const std::uint8_t* __restrict kp = in.kept;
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
        const std::uint64_t kept = KEPT ? static_cast<std::uint64_t>(kp[i] != 0) : 1;
        const auto u = static_cast<std::uint64_t>(static_cast<std::int64_t>(un[i]));
        if constexpr (decltype(safe)::value) ok = static_cast<std::uint64_t>(u < lim_u);
        if constexpr (DOM) {
            g = domain_code(dm, i, dlo);
            if constexpr (decltype(safe)::value) ok &= static_cast<std::uint64_t>(g < lim_d) | (kept ^ 1);
        }
        auto k = static_cast<std::uint64_t>(ct[i]);
        std::uint64_t keep = ~std::uint64_t{0};
        if constexpr (decltype(safe)::value) {
            ok &= static_cast<std::uint64_t>(k < lim_c) | (kept ^ 1);
            keep = 0 - ok;
            k &= keep;
        }
        if constexpr (KEPT) {
            k &= 0 - kept;
            g &= 0 - kept;
        }
        slot = MAP ? static_cast<std::size_t>(mp[k]) : static_cast<std::size_t>(k);
        return static_cast<std::size_t>(((u * G + g) * Z) & keep);
    };
    // the weight and the row a row adds (a row left out: none)
    const auto weight = [&](std::size_t i) {
        return KEPT ? kept_or_zero(w[i], 0 - static_cast<std::uint64_t>(kp[i] != 0)) : w[i];
    };
    const auto row = [&](std::size_t i) { return KEPT ? static_cast<double>(kp[i] != 0) : 1.0; };
    const auto add = [&](std::size_t i0, std::size_t i1, auto safe) {
        if constexpr (!FAR) {
            for (std::size_t i = i0; i < i1; ++i) {
                std::size_t c;
                double* t = sp + cell_of(i, c, safe);
                t[c] += weight(i);
                t[K] += row(i);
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
                t[slot[j]] += weight(i0 + j);
                t[K] += row(i0 + j);
            }
        }
    };
    // the codes of a stretch (of its rows kept alone)
    const auto codes_fine = [&](std::size_t i0, std::size_t i1) {
        if constexpr (KEPT)
            return kept_stretch_ok(in, d, i0, i1, G) && kept_codes_ok(ct, kp, i0, i1, lim_c, 0);
        else return stretch_ok(in, d, i0, i1, G) && codes_ok(ct, i0, i1, lim_c);
    };
    bool bad = false;
    for (std::size_t i0 = r0; i0 < r1; i0 += kStretch) {
        const std::size_t i1 = std::min(r1, i0 + kStretch);
        prefetch_stretch(in, d, i1, r1);
        prefetch_rows(ct, i1, r1);
        if (codes_fine(i0, i1)) {
            if (!KEPT || !cat_cells_listed<DOM, MAP, FAR>(in, i0, i1, d, G, K, S))
                add(i0, i1, std::false_type{});
        } else {
            bad = true;
            if (in.check_codes) return true;
            add(i0, i1, std::true_type{});
        }
    }
    return bad;
}

template <bool DOM, bool KEPT>
bool cat_cells_dispatch(bool map, bool far, const DomainInput& in, std::size_t r0, std::size_t r1,
                        const DesignSpec& d, std::size_t G, std::size_t K, std::size_t pairs, double* S) {
    if (map)
        return far ? cat_cells_block<DOM, true, true, KEPT>(in, r0, r1, d, G, K, pairs, S)
                   : cat_cells_block<DOM, true, false, KEPT>(in, r0, r1, d, G, K, pairs, S);
    return far ? cat_cells_block<DOM, false, true, KEPT>(in, r0, r1, d, G, K, pairs, S)
               : cat_cells_block<DOM, false, false, KEPT>(in, r0, r1, d, G, K, pairs, S);
}

}  // namespace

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
    // over the rows kept, the blocks of the table the rows spread would fill
    const parallel::Blocks blocks = table_blocks(n, pairs * road_domains(in, G) * Z);
    const bool dom = in.domain != nullptr, map = in.cat_map != nullptr;
    const bool far = cells * sizeof(double) > kCachedTable;
    // No domain, unit or raw key: every row's code is out of range.
    if (cells == 0 || (map && in.n_cat_raw == 0)) throw BadCode{};
    parallel::fold_blocks(blocks, parallel::threads_for(n), cells, S, [&](std::size_t b, double* t) {
        const std::size_t r0 = blocks.begin(b), r1 = blocks.end(b);
        bool bad;
        if (in.kept)
            bad = dom ? cat_cells_dispatch<true, true>(map, far, in, r0, r1, d, G, K, pairs, t)
                      : cat_cells_dispatch<false, true>(map, far, in, r0, r1, d, G, K, pairs, t);
        else
            bad = dom ? cat_cells_dispatch<true, false>(map, far, in, r0, r1, d, G, K, pairs, t)
                      : cat_cells_dispatch<false, false>(map, far, in, r0, r1, d, G, K, pairs, t);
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
    if (in.kept && std::find(seen.begin(), seen.end(), 0) != seen.end())
        // a unit whose rows are all left out stays in the design
        for (std::size_t i = 0; i < n; ++i) {
            const auto u = static_cast<std::size_t>(d.unit[i]);
            if (u < pairs) seen[u] = 1;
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

#define ORVAN_TOTALS_PASS(CAT, RX)                                                                \
    template void totals_pass<CAT, RX>(const DomainInput&, std::size_t, std::size_t, std::size_t, \
                                       std::vector<std::int64_t>&, std::vector<double>&,          \
                                       std::vector<double>&, std::vector<double>&);
ORVAN_TOTALS_PASS(false, false)
ORVAN_TOTALS_PASS(false, true)
ORVAN_TOTALS_PASS(true, false)
ORVAN_TOTALS_PASS(true, true)
#undef ORVAN_TOTALS_PASS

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
                    std::size_t K, const double* fpc, const double* centre, ScoreRows& z, const double* dcol,
                    double* absdev) {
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

}  // namespace detail

using namespace detail;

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

}  // namespace orvan::taylor
