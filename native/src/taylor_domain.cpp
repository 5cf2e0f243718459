// The domain driver: one call for every domain and category of a request,
// by the road that fits its design (the one pass with PSUs, the rows road
// without PSUs, or two passes), and its re-forming over scaled inputs where a
// sum leaves the doubles' safe range.
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <type_traits>

#include "orvan/parallel.hpp"
#include "orvan/scale.hpp"
#include "orvan/taylor.hpp"
#include "taylor_internal.hpp"

namespace orvan::taylor {

namespace detail {

std::vector<std::int64_t> held_per_stratum(const DesignSpec& d, const std::vector<std::int64_t>& per_unit) {
    std::vector<std::int64_t> out(n_outer(d), 0);
    for (std::size_t u = 0; u < per_unit.size(); ++u)
        out[static_cast<std::size_t>(d.unit_stratum[u])] += per_unit[u];
    return out;
}

namespace {

// Per stratum, the units whose (unit, domain) cells of `cells` (Z slots
// each, G per unit) hold a value other than 0 in one of the slots from
// `first` on, `width` of them (over the rows kept: DomainResult::units_held).
std::vector<std::int64_t> units_of_cells(const DesignSpec& d, const std::vector<double>& cells, std::size_t G,
                                         std::size_t Z, std::size_t first, std::size_t width) {
    std::vector<std::int64_t> per_unit(d.n_units, 0);
    for (std::size_t u = 0; u < d.n_units; ++u) {
        const double* row = cells.data() + u * G * Z;
        bool any = false;
        for (std::size_t g = 0; g < G; ++g)
            for (std::size_t c = first; c < first + width; ++c) any |= row[g * Z + c] != 0.0;
        per_unit[u] = any ? 1 : 0;
    }
    return held_per_stratum(d, per_unit);
}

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
                                                 r.wsum, r.xsum, sp.asum, sp.cell_rows, r.domain_units);
    };
    if (q.in.kind == Kind::Mean) run(std::integral_constant<Kind, Kind::Mean>{});
    else if (q.in.kind == Kind::Ratio) run(std::integral_constant<Kind, Kind::Ratio>{});
    else run(std::integral_constant<Kind, Kind::Total>{});
    ++r.passes;
}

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
    if (q.in.kept) {
        // the units whose cells hold weight (the last slot of each: ratios, the weights)
        const std::size_t Z =
            q.in.kind == Kind::Ratio ? scalar_slots<Kind::Ratio>() : scalar_slots<Kind::Mean>();
        r.units_held = units_of_cells(d, sp.cells, q.G, Z, Z - 1, 1);
    }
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
    if (q.in.kept) r.units_held = units_of_cells(d, cells, q.G, q.K, 0, q.K);  // the weights per category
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

}  // namespace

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

// The rows of non-zero weight of each (unit, domain) cell, for the tested
// groups of a road whose cells count every row.
std::vector<double> weighted_cell_rows(const DomainInput& in, const DesignSpec& d, std::size_t n,
                                       std::size_t G) {
    std::vector<double> out(d.n_units * G, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_kept(in, i) || in.w[i] == 0.0) continue;
        const std::uint64_t u = d.unit ? static_cast<std::uint64_t>(static_cast<std::int64_t>(d.unit[i])) : 0;
        const std::uint64_t g = in.domain ? domain_code(in.domain, i, in.domain_lo) : 0;
        if (u < d.n_units && g < G) out[u * G + g] += 1.0;
    }
    return out;
}

// Per tested group (DomainInput::tested): the units its rows of non-zero
// weight lie in and its degrees of freedom (units less strata, at least 1; 0
// without such rows), from the rows of weight of each (unit, domain) cell,
// units numbered stratum by stratum.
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

namespace {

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

}  // namespace

// The divisor of each of the C columns of the scores: that of its domain.
std::vector<double> column_divisors(const Request& q, const Centres& c) {
    std::vector<double> dcol(q.C);
    for (std::size_t b = 0; b < q.C; ++b) dcol[b] = c.div[b / q.K];
    return dcol;
}

namespace {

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
    const std::size_t Gr = road_domains(q.in, q.G);
    const bool one_pass = q.cat && cat_one_pass(q.in, n, d, q.no, Gr, q.K);
    const bool scalar_one = !q.cat && scalar_one_pass(q.in, n, d, q.no, Gr);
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
            if (q.in.kept) throw SpreadNeeded{};  // the roads after here read every row as it stands
            std::vector<double>().swap(sp.cells);
            q.map_categories();
        }
    }
    cov_zeros.wait();
    // the roads after here read every row as it stands
    if (!cov_done && q.in.kept) throw SpreadNeeded{};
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

}  // namespace

}  // namespace detail

using namespace detail;

DomainResult domain_estimates(const DomainInput& in, std::size_t n, const DesignSpec& d) {
    if (in.kept && !kept_road(in, n, d)) return kept_by_spread(in, n, d);
    bool ok = true;
    DomainResult r;
    try {
        r = estimates_as_given(in, n, d, ok);
    } catch (const SpreadNeeded&) {
        return kept_by_spread(in, n, d);
    }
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
    DomainResult out;
    try {
        out = estimates_as_given(s.in, n, d, ok);
    } catch (const SpreadNeeded&) {
        return kept_by_spread(in, n, d);
    }
    out.passes += r.passes + 1;
    // weights scaled down may reach 0: the units of weight are those of the run as given
    out.domain_units = std::move(r.domain_units);
    out.units_held = std::move(r.units_held);
    scale_back(out, in.kind, ew, ey, ex);
    return out;
}

}  // namespace orvan::taylor
