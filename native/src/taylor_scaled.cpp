// The doubles' safe range: the checks of the sums and variances of a run
// against it, the SRS comparator (formed again scaled where it leaves it), and
// the reading of a run over inputs scaled by powers of two.
#include <algorithm>
#include <cmath>
#include <limits>

#include "orvan/scale.hpp"
#include "orvan/taylor.hpp"
#include "taylor_internal.hpp"

namespace orvan::taylor::detail {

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
bool variances_safe(const DomainResult& r, std::size_t C, const unsigned char* exact) {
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

namespace {

// The SRS comparator's sums: per domain and category, with `top` null, the
// weighted squared deviations from the mean (ratios: of the residuals); with
// `top`, their largest magnitudes instead. With `kw` and `ky`, the weights are
// taken times 2^-kw[g] and the deviations times 2^-ky[g K + c] (exact).
void srs_sums(const Request& q, const DomainResult& r, const std::vector<double>& mu,
              const std::vector<double>& ratio, const int* kw, const int* ky, double* acc, double* top,
              double* carried = nullptr) {
    const std::size_t K = q.K;
    const DomainInput& in = q.in;
    for (std::size_t i = 0; i < q.n; ++i) {
        if (!is_kept(in, i)) continue;
        const std::size_t g = in.domain ? domain_code(in.domain, i, in.domain_lo) : 0;
        if (!(r.wsum[g] > 0.0)) continue;
        if (carried && in.w[i] != 0.0) carried[g] += 1.0;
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
bool srs_finish(const Request& q, const DomainResult& r, const std::vector<double>& acc,
                const std::vector<double>& carried, const int* kw, const int* ky, std::vector<double>& out,
                std::vector<int>* exps) {
    const std::size_t G = q.G, K = q.K;
    const bool total = q.in.kind == Kind::Total || q.in.kind == Kind::Count;
    bool safe = true;
    out.assign(G * K, std::numeric_limits<double>::quiet_NaN());
    if (exps) exps->assign(G * K, 0);
    for (std::size_t g = 0; g < G; ++g) {
        const double W = r.wsum[g];
        const double ng = carried[g];
        if (ng < 2.0 || !(W > 0.0)) continue;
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

}  // namespace

// SRS without-replacement comparator, weights normalised within each domain:
// per domain and category the weighted mean of the values (ratios: of the
// residuals), then their weighted squared deviations. Where a comparator or
// its sum leaves the safe range, the sums are formed again scaled: weights
// by 2^-k, k the exponent of the domain's weight total, deviations by that of
// their largest; srs_scaled then holds every comparator scaled by
// 2^-(2 srs_exps), and srs the comparator itself (0 or infinite where it lies
// beyond the doubles' range). The sample size of a domain is its rows of
// non-zero weight: a row of weight 0 is no sampled unit of the population.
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
    // the sample size of each domain's comparator: its rows of non-zero weight
    std::vector<double> carried(G, 0.0);
    srs_sums(q, r, mu, ratio, nullptr, nullptr, acc.data(), nullptr, carried.data());
    ++r.passes;
    if (srs_finish(q, r, acc, carried, nullptr, nullptr, r.srs, nullptr)) return;
    std::vector<double> top(G * K, 0.0);
    srs_sums(q, r, mu, ratio, nullptr, nullptr, nullptr, top.data());
    std::vector<int> kw(G, 0), ky(G * K, 0);
    for (std::size_t g = 0; g < G; ++g) kw[g] = r.wsum[g] > 0.0 ? scale_exp(r.wsum[g]) : 0;
    for (std::size_t j = 0; j < G * K; ++j) ky[j] = scale_exp(top[j]);
    acc.assign(G * K, 0.0);
    srs_sums(q, r, mu, ratio, kw.data(), ky.data(), acc.data(), nullptr);
    r.passes += 2;
    srs_finish(q, r, acc, carried, kw.data(), ky.data(), r.srs_scaled, &r.srs_exps);
    for (std::size_t j = 0; j < G * K; ++j) r.srs[j] = std::ldexp(r.srs_scaled[j], 2 * r.srs_exps[j]);
}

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

InputTops input_tops(const DomainInput& in, std::size_t n) {
    const parallel::Blocks blocks(n, parallel::kBlockRows, 64);
    std::vector<InputTops> part(blocks.count);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t b) {
        InputTops t;
        for (std::size_t i = blocks.begin(b), e = blocks.end(b); i < e; ++i) {
            if (!is_kept(in, i)) continue;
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

namespace {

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

}  // namespace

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

}  // namespace orvan::taylor::detail
