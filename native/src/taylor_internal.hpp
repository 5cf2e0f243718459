// Internal declarations of the Taylor kernel, shared by its files:
//  - taylor_clustered.cpp: the covariance of score totals with PSUs (one stage
//    at a time, the second stage), the nesting of units, and the entries that
//    take any scores (score_cov, median_score_cov);
//  - taylor_rows_stage.cpp: the rows-as-units stage for any scores (designs
//    without PSUs), with taylor_rows.hpp;
//  - taylor_rows_estimates.cpp: means, totals, ratios, shares and counts on a
//    design without PSUs in one pass (the rows road);
//  - taylor_one_pass.cpp: the one pass of (PSU, domain) cells of the
//    estimators with PSUs, their provisional centres, and the median's road;
//  - taylor_domain.cpp: the domain driver (domain_estimates) and its two-pass
//    road;
//  - taylor_scaled.cpp: the checks of the sums and variances against the
//    doubles' safe range, the SRS comparator, and the re-forming of a run
//    over inputs scaled by powers of two.
// Nothing here is part of the kernel's interface (orvan/taylor.hpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "orvan/parallel.hpp"
#include "orvan/scale.hpp"
#include "orvan/taylor.hpp"

namespace orvan::taylor::detail {

constexpr std::size_t kDenseFloor = std::size_t{1} << 22;

// Whether a dense table of a * b entries is affordable next to n rows.
inline bool dense_ok(std::size_t a, std::size_t b, std::size_t n) {
    const std::size_t cap = std::max(kDenseFloor, 2 * n);
    return a == 0 || b == 0 || a <= cap / b;
}

// Stable grouping of ids 0..m-1 by key (counting sort): start has size n_keys + 1.
void group_by_key(const std::vector<std::int64_t>& key, std::size_t n_keys, std::vector<std::int64_t>& start,
                  std::vector<std::int64_t>& order);

inline bool all_nonneg(const std::vector<double>& f) {
    for (double v : f)
        if (!(v >= 0.0)) return false;
    return true;
}

// Whether row i counts (see DomainInput::kept).
inline bool is_kept(const DomainInput& in, std::size_t i) { return !in.kept || in.kept[i] != 0; }

// v where `mask` is all ones, +0 where it is 0: a select by bits, which the
// compiler keeps free of branches (a row left out reads 0 whatever it holds).
inline double kept_or_zero(double v, std::uint64_t mask) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    b &= mask;
    std::memcpy(&v, &b, sizeof b);
    return v;
}

// The domains by which a road is chosen and its blocks of rows cut: over
// the rows kept, one more than the request's, as its rows spread (the rows
// left out in a domain of their own) would have them, so that the rows kept
// give the same bits either way.
inline std::size_t road_domains(const DomainInput& in, std::size_t G) { return in.kept ? G + 1 : G; }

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

    // Shares, counts and shares over x: a row scores its weight in the
    // column of its category less shift * base in every column of its block
    // (base the weight, or the weighted x; the shift the centres, none for
    // counts). False for a row whose block scores nothing.
    static constexpr bool kShares = KD == Kind::Share || KD == Kind::Count || KD == Kind::RatioShare;
    bool share_row(std::size_t i, std::size_t& column, double& weight, double& base) const {
        const std::size_t g = block(i);
        if (KD == Kind::RatioShare && !valid[g]) return false;
        column = g * K_ + static_cast<std::size_t>(cat[i]);
        weight = w[i];
        base = KD == Kind::RatioShare ? w[i] * x[i] : w[i];
        return true;
    }
    const double* share_shift() const { return KD == Kind::Count ? nullptr : centre; }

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

// The rows of shares, counts and shares over x in the units of one stage,
// unit by unit (units numbered as in a Nesting): per row its column (block
// * K + category), its weight and its base (see EstimatorScores::share_row).
struct ShareRows {
    std::vector<std::int64_t> start;  // per unit its first row (size units + 1)
    std::vector<std::int64_t> column;
    std::vector<double> weight, base;
};

// Adds to `cov` (C x C) the between-unit covariance of shares, counts or
// shares over x within each group of mode 1 (see taylor_clustered.cpp),
// scaled by factor[h] m / (m - 1): the unit totals of the scores are
// scale * (S - shift * B), S a unit's weights per column it meets and B its
// bases per block, so the products are formed per group from the units'
// sparse totals, at a cost of the columns met in the group squared rather
// than of every column squared per unit. `shift` null: counts; `scale` null:
// no scaling (else one power of two per column).
void share_units_cov(const ShareRows& rows, const Nesting& units, const std::vector<unsigned char>& mode,
                     const std::vector<double>& factor, std::size_t G, std::size_t K, const double* shift,
                     const double* scale, std::vector<double>& cov);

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

// The design's covariance of the scores of estimator KD (see
// taylor_clustered.cpp).
template <Kind KD>
DesignSummary estimator_cov(const DomainInput& in, std::size_t G, std::size_t K, const double* centre,
                            const double* lo, const unsigned char* valid, std::size_t n, const DesignSpec& d,
                            std::vector<double>& cov, const Nesting* prepared, ScoreRows* z,
                            std::size_t* sweeps, const double* scale, std::vector<double>* tops);

// ------------------------------------------------------------ nesting

// The design without PSUs: rows per stratum (the unit ids are the strata),
// each row a PSU. Throws BadCode on an id out of range.
DesignSummary summary_from_rows(const DesignSpec& d, std::size_t n);

DesignSummary summary_from_nesting(const Nesting& nst);

// The units met (flagged in `seen`, one per design unit), numbered group by
// group: unit k is design unit unit_inner[k].
Nesting nest_units(const std::vector<unsigned char>& seen, const code_t* unit_group, std::size_t no);

// ------------------------------------------------------------ rows as units (taylor_rows_stage.cpp)

// Fixed blocks of a pass that keeps one table of `table` doubles per block:
// about kBlockRows rows each, fewer when the tables would pass 64 MiB.
parallel::Blocks table_blocks(std::size_t n, std::size_t table);

// Whether the rows-as-units stage's tables are of affordable size.
bool rows_stage_fits(std::size_t units, std::size_t G, std::size_t K, std::size_t n);

// The covariance of a design without PSUs through the rows-as-units stage
// (two sweeps, counted in `sweeps`), and the design's summary. Made for the
// score providers above (DenseScores, MedianScores, EstimatorScores and
// ScaledScores of these).
template <class P>
DesignSummary rows_stage_cov(const P& prov, std::size_t n, const DesignSpec& d,
                             const std::vector<double>& factor, std::vector<double>& cov,
                             std::size_t& sweeps);

// ------------------------------------------------------------ reading the rows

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
inline bool codes_ok(const std::int32_t* c, std::size_t i0, std::size_t i1, std::uint64_t lim,
                     std::int32_t lo) {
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

// codes_ok of the rows kept alone (kept[i] != 0): whether every c[i] - lo
// of such a row lies in 0..lim-1, the codes of the rows left out never read
// into the answer (one branch-free sweep too).
inline bool kept_codes_ok(const std::int32_t* c, const std::uint8_t* kept, std::size_t i0, std::size_t i1,
                          std::uint64_t lim, std::int32_t lo) {
    if (lim == 0) {
        for (std::size_t i = i0; i < i1; ++i)
            if (kept[i]) return false;
        return true;
    }
    constexpr std::uint32_t top_bit = std::uint32_t{1} << 31;
    const auto top = static_cast<std::uint32_t>(std::min<std::uint64_t>(lim - 1, top_bit - 1));
    const auto base = static_cast<std::uint32_t>(lo);
    std::uint32_t acc = 0;
    for (std::size_t i = i0; i < i1; ++i) {
        const std::uint32_t v = static_cast<std::uint32_t>(c[i]) - base;
        const std::uint32_t m = 0u - static_cast<std::uint32_t>(kept[i] != 0);
        acc |= (v | static_cast<std::uint32_t>(top - v)) & m;
    }
    return (acc & top_bit) == 0;
}

// Whether the unit ids and the domain codes of rows i0..i1 lie in range.
inline bool stretch_ok(const DomainInput& in, const DesignSpec& d, std::size_t i0, std::size_t i1,
                       std::size_t G) {
    if (in.domain && !codes_ok(in.domain, i0, i1, G, in.domain_lo)) return false;
    return d.unit ? codes_ok(d.unit, i0, i1, d.n_units) : d.n_units > 0;
}

// stretch_ok of a request over the rows kept: the domain codes of those rows
// alone, the unit ids of every row (the design's).
inline bool kept_stretch_ok(const DomainInput& in, const DesignSpec& d, std::size_t i0, std::size_t i1,
                            std::size_t G) {
    if (in.domain && !kept_codes_ok(in.domain, in.kept, i0, i1, G, in.domain_lo)) return false;
    return d.unit ? codes_ok(d.unit, i0, i1, d.n_units) : d.n_units > 0;
}

// Rows per stretch of the one-pass roads: the codes of a stretch are checked
// in one sweep, then its rows are added (their codes then in the core's cache).
constexpr std::size_t kStretch = 1024;

// Whether a stretch of `rows` rows of which `kept` are kept is taken row by
// row (each row left out adding exact zeros, which leave every sum's bits,
// at the price of a row kept), rather than as the list of its rows kept:
// where few rows are left out, listing them costs more than it saves.
inline bool dense_stretch(std::size_t kept, std::size_t rows) { return kept * 4 >= rows * 3; }

// Whether rows i0..i1-1 are to be taken row by row (dense_stretch), from a
// count of their rows kept made in vector code, before any list is made.
inline bool dense_rows(const std::uint8_t* __restrict kept, std::size_t i0, std::size_t i1) {
    std::size_t n = 0;
    for (std::size_t i = i0; i < i1; ++i) n += kept[i] != 0;
    return dense_stretch(n, i1 - i0);
}

// The rows kept among rows i0..i1-1 (at most kStretch of them), as offsets
// from i0 in row order, listed into `in_rows`; their number is returned. With
// `out_rows`, the rows left out are listed there likewise (their number in
// `n_out`). No branch per row: whether a row is kept is not to be foreseen.
inline std::size_t list_kept(const std::uint8_t* __restrict kept, std::size_t i0, std::size_t i1,
                             std::uint16_t* __restrict in_rows, std::uint16_t* __restrict out_rows,
                             std::size_t& n_out) {
    std::size_t nk = 0, no = 0;
    for (std::size_t i = i0; i < i1; ++i) {
        const auto j = static_cast<std::uint16_t>(i - i0);
        const std::size_t k = kept[i] != 0;
        in_rows[nk] = j;
        out_rows[no] = j;
        nk += k;
        no += k ^ 1;
    }
    n_out = no;
    return nk;
}

inline std::size_t list_kept(const std::uint8_t* __restrict kept, std::size_t i0, std::size_t i1,
                             std::uint16_t* __restrict in_rows) {
    std::size_t nk = 0;
    for (std::size_t i = i0; i < i1; ++i) {
        in_rows[nk] = static_cast<std::uint16_t>(i - i0);
        nk += kept[i] != 0;
    }
    return nk;
}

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

// Provisional centres of means and ratios per domain (see taylor_one_pass.cpp);
// `passes` counts a sweep over all the rows.
std::vector<double> provisional_centres(const DomainInput& in, std::size_t n, std::size_t G,
                                        std::size_t pairs, std::size_t& passes);

// How far beside the spread of the unit totals a centre may lie (see
// recentre): the extra rounding it brings stays within this many units in the
// last place of the deviations that make the variance.
constexpr double kPoorCentre = 64.0;

// ------------------------------------------------------------ the one pass with PSUs (taylor_one_pass.cpp)

// Whether means, totals and ratios can take the one-pass road.
bool scalar_one_pass(const DomainInput& in, std::size_t n, const DesignSpec& d, std::size_t no,
                     std::size_t G);

// Per stratum (n_outer entries), the sum of `per_unit` (one entry per unit
// of the design: 1 for a unit holding a row kept, or its rows kept) over the
// stratum's units: DomainResult::units_held.
std::vector<std::int64_t> held_per_stratum(const DesignSpec& d, const std::vector<std::int64_t>& per_unit);

// Whether shares or counts can take the one-pass road.
bool cat_one_pass(const DomainInput& in, std::size_t n, const DesignSpec& d, std::size_t no, std::size_t G,
                  std::size_t K);

// Slots of a (unit, domain) cell of the one pass of means, totals and
// ratios: the weighted values less their centre (totals: the weighted
// values), the weights (ratios: the weighted x) and, for ratios, the weights.
template <Kind KD>
constexpr std::size_t scalar_slots() {
    return KD == Kind::Ratio ? 3 : 2;
}

// The one pass of means, totals and ratios (made for Mean, Total and Ratio);
// `units` receives per domain the units whose cell holds weight, up to 2.
template <Kind KD>
void scalar_cells_pass(const DomainInput& in, std::size_t n, const DesignSpec& d, std::size_t G,
                       const double* centre, std::vector<double>& S, std::vector<unsigned char>& seen,
                       std::vector<std::int64_t>& count, std::vector<double>& wsum, std::vector<double>& xsum,
                       std::vector<double>& asum, std::vector<double>& cell_rows,
                       std::vector<std::int64_t>& units);

// The one pass of shares and counts.
void cat_cells_pass(const DomainInput& in, std::size_t n, const DesignSpec& d, std::size_t G, std::size_t K,
                    std::vector<double>& S, std::vector<unsigned char>& seen,
                    std::vector<std::int64_t>& count, std::vector<double>& wsum, std::vector<double>& ysum);

// Pass 1 of the two-pass road (made for every CAT and RX).
template <bool CAT, bool RX>
void totals_pass(const DomainInput& in, std::size_t n, std::size_t G, std::size_t K,
                 std::vector<std::int64_t>& count, std::vector<double>& wsum, std::vector<double>& xsum,
                 std::vector<double>& ysum);

// Score rows of the one-pass road (see taylor_one_pass.cpp).
bool cat_score_rows(Kind kind, std::vector<double>& S, const Nesting& nst, std::size_t no, std::size_t G,
                    std::size_t K, const double* fpc, const double* centre, ScoreRows& z,
                    const double* dcol = nullptr, double* absdev = nullptr);

// The median's covariance on the one-pass road; false when it does not apply.
bool median_cells_cov(const double* y, const double* w, std::size_t n, double above, double below,
                      double share, const DesignSpec& d, double* cov, DesignSummary& summary, double scale);

// ------------------------------------------------------------ one request (taylor_domain.cpp)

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

// Estimates and centres per domain, from the totals of the request.
Centres domain_centres(const Request& q, DomainResult& r);

// Per tested group: its units and degrees of freedom (see taylor_domain.cpp).
std::vector<double> weighted_cell_rows(const DomainInput& in, const DesignSpec& d, std::size_t n,
                                       std::size_t G);
void tested_design(const DomainInput& in, const DesignSpec& d, const std::vector<double>& cell_rows,
                   std::size_t G, DomainResult& r);

// The divisor of each of the C columns of the scores: that of its domain.
std::vector<double> column_divisors(const Request& q, const Centres& c);

// ------------------------------------------------------------ the rows road (taylor_rows_estimates.cpp)

// Whether the rows road applies to a request.
bool rows_road_applies(const Request& q, const DesignSpec& d);

// Means, totals, ratios, shares and counts on a design without PSUs.
void rows_estimates(Request& q, const DesignSpec& d, DomainResult& r);

// ------------------------------------------------------------ safe range and scaling (taylor_scaled.cpp)

// Scales the columns of score rows whose magnitudes leave the safe range.
void scale_score_rows(ScoreRows& z, std::size_t C, std::vector<int>& exps);

// Divides each covariance entry (a, b), and each entry b of the score rows,
// by the divisors of columns a and b.
void divide_by_divisors(DomainResult& r, const double* dc, std::size_t C);

// Whether every column's variance lies well within the normal numbers.
bool variances_safe(const DomainResult& r, std::size_t C, const unsigned char* exact = nullptr);

// The covariance left to the caller as score rows: the marks of divisors 0 or NaN.
void mark_nan_divisors(std::vector<double>& cov, const std::vector<double>& dcol);

// The SRS without-replacement comparator.
void srs_comparator(const Request& q, DomainResult& r);

// Whether every sum an estimate is read from is safe.
bool sums_safe(const Request& q, const DomainResult& r);

// The largest magnitudes of the weights, the values and x over every row
// (NaN passed over): one sweep over fixed blocks of rows.
struct InputTops {
    double w = 0.0, y = 0.0, x = 0.0;
};

InputTops input_tops(const DomainInput& in, std::size_t n);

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

// ------------------------------------------------------------ rows kept (taylor_kept.cpp)

// A request over the rows kept (in.kept) made on its rows spread over every
// row, the rows left out in a domain of their own that the result then drops.
DomainResult kept_by_spread(const DomainInput& in, std::size_t n, const DesignSpec& d);

// Whether the road a request over the rows kept takes reads the mask itself
// (the one pass with PSUs, the rows road); a road found not to after all
// throws SpreadNeeded, and the request is made on its rows spread.
bool kept_road(const DomainInput& in, std::size_t n, const DesignSpec& d);
struct SpreadNeeded {};

// The result of a run over inputs scaled by 2^-ew, 2^-ey and 2^-ex, read as
// that of the inputs themselves (see taylor_scaled.cpp).
void scale_back(DomainResult& r, Kind kind, int ew, int ey, int ex);

}  // namespace orvan::taylor::detail
