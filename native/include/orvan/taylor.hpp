// Taylor linearisation kernels: design degrees of freedom, the stratified
// covariance of score totals and the fused by-domain estimator.
//
// Conventions: every array is a plain pointer plus the row count n; codes are
// dense integers 0..K-1 checked by the caller (the bindings) before any call.
// Nothing here keeps state, starts threads or writes into its inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "orvan/codes.hpp"

namespace orvan::taylor {

// The units met by the rows of one stage, numbered group by group: unit k
// (0..M-1) is design unit `unit_inner[k]` of group `unit_outer[k]`, and the
// units of group h are k in [unit_start[h], unit_start[h + 1]).
struct Nesting {
    std::vector<std::int64_t> unit_outer;  // per unit: its group
    std::vector<std::int64_t> unit_inner;  // per unit: its design unit id
    std::vector<std::int64_t> unit_start;  // per group: first unit (size groups + 1)
};

// ---------------------------------------------------------------- design

// The design of one variance computation, in one form: the design index.
// Every row names its unit (`unit`, 0..n_units-1: a (stratum, PSU) pair),
// units are numbered stratum by stratum and `unit_stratum` gives the stratum
// of each (0..n_strata-1, ascending). `fpc` holds one factor per stratum (or
// is null: 1 everywhere). Without PSUs (`rows_as_psus`) the units are the
// strata themselves and every row acts as a PSU within its stratum; `unit`
// may then be null, every row lying in unit 0 (no strata either). A second
// stage adds one SSU code per row (`ssu`, 0..n_ssu-1, nested in the units)
// and one factor per unit (`fpc2`, null: 1).
struct DesignSpec {
    const code_t* unit = nullptr;
    std::size_t n_units = 0;
    const code_t* unit_stratum = nullptr;
    std::size_t n_strata = 1;
    bool rows_as_psus = false;
    const double* fpc = nullptr;
    const code_t* ssu = nullptr;
    std::size_t n_ssu = 0;
    const double* fpc2 = nullptr;
};

// Number of strata the design's units run over (at least 1).
inline std::size_t n_outer(const DesignSpec& d) { return d.n_strata > 0 ? d.n_strata : 1; }

// Whether the rows are grouped in PSUs (else each row acts as a PSU).
inline bool has_psu(const DesignSpec& d) { return !d.rows_as_psus; }

struct DesignSummary {
    std::int64_t df = 0;        // PSUs (counted within strata) less strata; rows when no PSU
    std::int64_t n_strata = 0;  // strata holding at least one row
    std::int64_t n_psus = 0;    // distinct (stratum, PSU) pairs, or rows when no PSU
};

DesignSummary design_summary(const DesignSpec& d, std::size_t n);

// Covariance (k x k, row-major, overwritten) of the column totals of a dense
// row-major n x k score matrix under the design: PSUs nested in strata, a
// stratum with one PSU lets its rows act as PSUs, each stratum scaled by its
// fpc, plus the second stage (SSUs within (stratum, PSU)) scaled by
// (1 - fpc_h) * fpc2_psu when SSUs are given.
// Rows z (row-major, n_rows x C) whose cross-product z' z is a part of a
// covariance: the centred, scaled totals of the units of one stage.
struct ScoreRows {
    std::vector<double> values;
    std::size_t n_rows = 0;
};

// Thrown by `domain_estimates` when asked to check codes and one is out of
// range; the caller locates it and words the message.
struct BadCode : std::exception {
    const char* what() const noexcept override { return "code out of range"; }
};

// The covariance of the column totals of a score matrix (see above). On a
// design without PSUs, two sweeps over fixed blocks of rows on every core:
// the means of each stratum's rows, then the sums of the products of the
// rows' deviations from them.
DesignSummary score_cov(const double* scores, std::size_t n, std::size_t k, const DesignSpec& d, double* cov);

// Covariance (2 x 2, row-major, overwritten) of the design totals of the
// median's two score columns: w_i (1{y_i > above} - 0.5) and
// w_i (1{y_i < below} - share_below), the weights taken times `scale` (a
// power of two, so that the sums neither underflow nor overflow).
DesignSummary median_score_cov(const double* y, const double* w, std::size_t n, double above, double below,
                               double share_below, const DesignSpec& d, double* cov, double scale = 1.0);

// The median's scores on the one-pass road: totals per design unit in
// kMedianSlots slots: the weights above the median, the weights below the
// interpolated median, all the weights, and the rows.
constexpr std::size_t kMedianSlots = 4;

// Whether that road applies: PSUs without a second stage, first-stage
// factors that are not negative and a table of affordable size.
bool median_cells_apply(const DesignSpec& d, std::size_t n);

// Units of that road's table (kMedianSlots entries each).
inline std::size_t median_cells_count(const DesignSpec& d) { return d.n_units; }

// The unit of row i on that road (its code known to be in range).
inline std::size_t median_cell(const DesignSpec& d, std::size_t i) {
    return static_cast<std::size_t>(d.unit[i]);
}

// The covariance (2 x 2, as median_score_cov) from that road's table; false,
// writing nothing, when a stratum with a non-zero factor holds a single unit.
// The table's weights are taken times `scale`, as median_score_cov's.
bool median_cells_finish(const double* cells, double share_below, const DesignSpec& d, double* cov,
                         DesignSummary& summary, double scale = 1.0);

// Whether every unit id and SSU code of the design lies in range.
bool design_codes_ok(const DesignSpec& d, std::size_t n);

// ---------------------------------------------------------------- estimators

enum class Kind : int {
    Mean = 0,        // weighted mean of y
    Total = 1,       // weighted total of y
    Ratio = 2,       // ratio of the totals of y and x
    Share = 3,       // weighted share of each category (proportion, mean as factor)
    Count = 4,       // weighted count of each category (total as factor)
    RatioShare = 5,  // weighted count of each category over the total of x
};

inline bool is_categorical(Kind k) { return k == Kind::Share || k == Kind::Count || k == Kind::RatioShare; }
inline bool needs_x(Kind k) { return k == Kind::Ratio || k == Kind::RatioShare; }

struct DomainInput {
    Kind kind = Kind::Mean;
    const double* y = nullptr;  // scalar kinds
    const double* w = nullptr;
    const double* x = nullptr;          // ratio kinds
    const std::int32_t* cat = nullptr;  // categorical kinds: category code per row
    std::size_t n_cat = 1;
    // When set, `cat` holds raw keys 0..n_cat_raw-1 and the category of a row
    // is cat_map[cat[i]] (a small table built from the distinct values only,
    // so the caller never rewrites a code per row). Entries lie in 0..n_cat-1.
    const code_t* cat_map = nullptr;
    std::size_t n_cat_raw = 0;
    const std::int32_t* domain = nullptr;  // null: the whole sample is one domain
    std::size_t n_domains = 1;
    // The rows that count (one byte a row, non-zero: kept; null: every row).
    // A row left out lies outside every domain: it adds nothing to any
    // domain's sums, scores or counts, but stays in the design (its unit and
    // stratum keep it, a unit of its stratum on a design without PSUs). Its
    // weight, values, category and domain are never read. The result holds
    // the domains of the rows kept; its estimates, variances and summaries
    // are those of a call whose rows left out weigh 0 in a domain of their
    // own, less that domain.
    const std::uint8_t* kept = nullptr;
    // The domain of row i is domain[i] - domain_lo (labels lo..lo+G-1 read as
    // codes 0..G-1, with no column of codes written).
    std::int32_t domain_lo = 0;
    bool whole_sample = false;  // a domain is estimable when W != 0 (else W > 0)
    bool want_cov = true;
    bool want_srs = false;
    // Return the between-PSU part of the covariance as score rows (`z`): the
    // covariance is then `cov + z' z`, formed by the caller with one matrix
    // product. Without it `cov` is complete.
    bool want_z = false;
    // Check every domain, category and unit code against its count
    // while reading the rows (throws BadCode); otherwise the caller has.
    bool check_codes = false;
    // When set (n_domains entries, each in 0..n_tested-1), the domains are
    // gathered into tested groups (the domains of a t-test, each of its
    // groups a domain here): the result then gives, where the road reads
    // them, the units that each group's rows lie in and its degrees of
    // freedom (`tested_units`, `tested_df`).
    const code_t* tested = nullptr;
    std::size_t n_tested = 0;
    // The weights are given times 2^-w_exp (the kernel's own scaling, see
    // domain_estimates): the sampling fraction of the comparator reads their
    // total times 2^w_exp.
    int w_exp = 0;
};

struct DomainResult {
    std::size_t G = 0, K = 0;
    std::vector<double> est;          // G x K
    std::vector<double> cov;          // GK x GK (empty unless want_cov)
    std::vector<double> wsum;         // G: weight totals
    std::vector<double> xsum;         // G: weighted totals of x (ratio kinds)
    std::vector<std::int64_t> count;  // G: rows
    std::vector<double> srs;          // G x K: SRS without-replacement comparator (want_srs)
    // Where a comparator lies far outside the doubles' range (empty: none),
    // every comparator scaled: srs = ldexp(srs_scaled, 2 srs_exps), G x K each.
    std::vector<double> srs_scaled;
    std::vector<int> srs_exps;
    ScoreRows z;  // want_z: covariance = cov + z' z (z may have no rows)
    // Column scales (empty: none): where the scores of a column are too large
    // or too small for their squares to stay normal numbers, cov and z hold
    // that column scaled by 2^-exps[c] (an exact scaling). The covariance of
    // columns a and b is then ldexp(cov[a, b] + (z' z)[a, b], exps[a] + exps[b])
    // and the standard error of column c ldexp(sqrt(cov[c, c] + (z' z)[c, c]),
    // exps[c]), a normal number even where the variance itself is not.
    std::vector<int> exps;
    // Where the sums of the estimates were formed from weights, values or x
    // scaled by powers of two (empty: none were), each estimate as formed,
    // G x K: est = ldexp(est_scaled, est_exps), an estimate beyond the
    // doubles' range infinite or 0 in `est` (a total of weights beyond their
    // range below is kept as the smallest number of its sign in `wsum` and
    // `xsum`). `exps` and `srs_exps` then include the same powers.
    std::vector<double> est_scaled;
    std::vector<int> est_exps;
    DesignSummary design;
    std::size_t passes = 0;  // sweeps made over the rows' values (for tests and benchmarks)
    // Per tested group (see DomainInput::tested; empty when not asked for or
    // where the road does not read them): the units its rows lie in (its
    // rows on a design without PSUs), and those less the strata they lie
    // in, at least 1 (0 for a group without rows).
    std::vector<std::int64_t> tested_units;
    std::vector<double> tested_df;
    // Per domain, the units holding a row of non-zero weight of it (rows on a
    // design without PSUs), counted up to 2 (0, 1, or 2 for two or more),
    // read off the pass's (unit, domain) cells where the road keeps them
    // (means, totals and ratios on the one-pass and rows roads); empty
    // elsewhere. A unit whose weights cancel to a total of 0 in a domain
    // counts as none there: with weights of both signs, count the rows
    // (ttest::units_of_weight).
    std::vector<std::int64_t> domain_units;
    // Over the rows kept (DomainInput::kept), per stratum (n_outer entries)
    // the units holding a kept row of the request (its rows kept on a design
    // without PSUs), read off the pass's (unit, domain) cells where the road
    // keeps them (the one-pass and rows roads); empty elsewhere. A unit is
    // read as holding a row where its cells hold a weight other than 0 (the
    // one-pass roads) or a row (the rows roads): where every row kept weighs
    // more than 0 both are the units holding a row kept; with weights of 0
    // or of both signs, count the rows' keys (columns::kept_keys_held).
    std::vector<std::int64_t> units_held;
};

// One call, all domains and categories: two streaming passes over the rows for
// the estimates and the PSU totals of the linearised scores (never a dense
// rows x domains x categories matrix), then the stratified covariance.
// With PSUs and score rows wanted, one pass over fixed blocks of rows: one
// cell per (PSU, domain) and row, whose totals give both the estimates and
// the PSU totals of the scores. Shares and counts keep the weights per (PSU,
// domain, category) (for a share p_gc the PSU total is S_ugc - p_gc * S_ug,
// before division by the domain's weight total), with no loop over categories
// per row; means, totals and ratios the weighted values less a provisional
// centre and the weights (or weighted x), so that the digits of values far
// from zero are kept. A domain whose estimate turns out far from its centre
// beside the spread of its PSU score totals has the pass repeated with the
// estimate as its centre, so the numbers do not depend on the row order.
// On a design without PSUs every row is a unit of its own: one pass over
// fixed blocks of rows keeps per (stratum, domain) the sums of the rows'
// scores and of their products about provisional centres (means, totals,
// ratios: six sums a row; shares and counts: three per row's category),
// the offsets taken off exactly, the pass repeated where a centre proves
// poor; the covariance follows from the cells (see "rows as units" in
// native/src/taylor_rows.hpp). Any number of threads gives the same bits.
// Any number of threads gives the same bits. Where a sum of the estimates
// leaves the doubles' safe range (see orvan/scale.hpp), the run is made
// again over the weights, values and x scaled by powers of two (one more
// sweep finds their largest magnitudes), and the results say so (est_exps).
DomainResult domain_estimates(const DomainInput& in, std::size_t n, const DesignSpec& d);

}  // namespace orvan::taylor
