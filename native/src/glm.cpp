#include "orvan/glm.hpp"

#include "orvan/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvan::glm {

void weighted_crossprod(const double* X, std::size_t n, std::size_t p, const double* w, const double* z,
                        double* xtwx, double* xtwz) noexcept {
    std::fill(xtwx, xtwx + p * p, 0.0);
    if (z != nullptr) std::fill(xtwz, xtwz + p, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double wi = w[i];
        if (wi == 0.0) continue;
        const double* row = X + i * p;
        for (std::size_t j = 0; j < p; ++j) {
            const double a = wi * row[j];
            double* out = xtwx + j * p;
            // Upper triangle only; mirrored below.
            for (std::size_t k = j; k < p; ++k) out[k] += a * row[k];
            if (z != nullptr) xtwz[j] += a * z[i];
        }
    }
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t k = 0; k < j; ++k) xtwx[j * p + k] = xtwx[k * p + j];
    }
}

void score_totals(const double* X, std::size_t n, std::size_t p, const double* r, const std::int64_t* group,
                  std::size_t n_groups, double* out) noexcept {
    std::fill(out, out + n_groups * p, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t g = group[i];
        if (g < 0) continue;
        const double ri = r[i];
        const double* row = X + i * p;
        double* t = out + static_cast<std::size_t>(g) * p;
        for (std::size_t j = 0; j < p; ++j) t[j] += ri * row[j];
    }
}

}  // namespace orvan::glm

namespace orvan::glm {

namespace {

constexpr double kClipLo = 1e-10;
constexpr double kClipHi = 0.9999999999;
constexpr std::size_t kBlock = 512;

inline bool is_canonical(Family f, Link l) {
    return (f == Family::Binomial && l == Link::Logit) || (f == Family::Poisson && l == Link::Log) ||
           (f == Family::Gaussian && l == Link::Identity);
}

inline double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

inline double inverse_link(double eta, Link l) {
    switch (l) {
        case Link::Identity:
            return eta;
        case Link::Logit:
            return 1.0 / (1.0 + std::exp(-clamp(eta, -30.0, 30.0)));
        case Link::Log:
            return std::exp(clamp(eta, -30.0, 30.0));
        case Link::Inverse:
            return 1.0 / eta;
        case Link::InverseSquared:
            return 1.0 / std::sqrt(eta);
    }
    return eta;
}

// The mean as the iteration uses it: binomial means clipped, Poisson means floored.
inline double guard_mean(double mu, Family f) {
    if (f == Family::Binomial) return clamp(mu, kClipLo, kClipHi);
    if (f == Family::Poisson) return std::max(mu, kClipLo);
    return mu;
}

inline double link_deriv(double mu, Link l) {
    switch (l) {
        case Link::Identity:
            return 1.0;
        case Link::Logit:
            return 1.0 / (mu * (1.0 - mu));
        case Link::Log:
            return 1.0 / mu;
        case Link::Inverse:
            return -1.0 / (mu * mu);
        case Link::InverseSquared:
            return -2.0 / (mu * mu * mu);
    }
    return 1.0;
}

inline double variance(double mu, Family f) {
    switch (f) {
        case Family::Gaussian:
            return 1.0;
        case Family::Binomial:
            return mu * (1.0 - mu);
        case Family::Poisson:
            return mu;
        case Family::Gamma:
            return mu * mu;
        case Family::InverseGaussian:
            return mu * mu * mu;
    }
    return 1.0;
}

// Unit deviance (weight 1); means are clipped or floored at 1e-10 as needed.
inline double unit_deviance(double y, double mu, Family f) {
    switch (f) {
        case Family::Gaussian: {
            const double r = y - mu;
            return r * r;
        }
        case Family::Binomial: {
            const double m = clamp(mu, kClipLo, kClipHi);
            double d = 0.0;
            if (y > 0.0) d += y * std::log(y / m);
            if (y < 1.0) d += (1.0 - y) * std::log((1.0 - y) / (1.0 - m));
            return 2.0 * d;
        }
        case Family::Poisson: {
            const double m = std::max(mu, kClipLo);
            const double d = (y > 0.0 ? y * std::log(y / m) : 0.0) - (y - m);
            return 2.0 * d;
        }
        case Family::Gamma: {
            const double m = std::max(mu, kClipLo);
            return 2.0 * (-std::log(y / m) + (y - m) / m);
        }
        case Family::InverseGaussian: {
            const double m = std::max(mu, kClipLo);
            const double r = y - m;
            return r * r / (y * m * m);
        }
    }
    return 0.0;
}

inline bool usable(double v) { return std::isfinite(v) && v != 0.0; }

// eta = x'beta over rows [i0, i0 + nb) of the columns.
inline void block_eta(const double* const* cols, std::size_t p, std::size_t i0, std::size_t nb,
                      const double* beta, double* __restrict eta) {
    for (std::size_t i = 0; i < nb; ++i) eta[i] = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        const double* __restrict c = cols[j] + i0;
        const double b = beta[j];
        for (std::size_t i = 0; i < nb; ++i) eta[i] += c[i] * b;
    }
}

// Two-lane vectors (the SSE2 width every x86-64 core has; plain pairs elsewhere).
typedef double v2d __attribute__((vector_size(16)));

inline v2d load2(const double* p) {
    v2d v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}

// sum_i a[i] * b[i] over n values, in four interleaved lanes.
inline double dot(const double* __restrict a, const double* __restrict b, std::size_t n) {
    v2d s0 = {0.0, 0.0}, s1 = {0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += load2(a + i) * load2(b + i);
        s1 += load2(a + i + 2) * load2(b + i + 2);
    }
    v2d s = s0 + s1;
    double r = s[0] + s[1];
    for (; i < n; ++i) r += a[i] * b[i];
    return r;
}

// sum_i a[i] * b[i] and sum_i a[i] * c[i] over n values (two dot products
// sharing the loads of a), two lanes each.
inline void dot2(const double* __restrict a, const double* __restrict b, const double* __restrict c,
                 std::size_t n, double& rb, double& rc) {
    v2d sb = {0.0, 0.0}, sc = {0.0, 0.0};
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const v2d va = load2(a + i);
        sb += va * load2(b + i);
        sc += va * load2(c + i);
    }
    double xb = sb[0] + sb[1], xc = sc[0] + sc[1];
    for (; i < n; ++i) {
        xb += a[i] * b[i];
        xc += a[i] * c[i];
    }
    rb += xb;
    rc += xc;
}

// The four dot products of (a0, a1) with (b0, b1), added to o0[0..1] and o1[0..1].
inline void dot22(const double* __restrict a0, const double* __restrict a1, const double* __restrict b0,
                  const double* __restrict b1, std::size_t n, double* o0, double* o1) {
    v2d s00 = {0.0, 0.0}, s01 = {0.0, 0.0}, s10 = {0.0, 0.0}, s11 = {0.0, 0.0};
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const v2d x0 = load2(a0 + i), x1 = load2(a1 + i), y0 = load2(b0 + i), y1 = load2(b1 + i);
        s00 += x0 * y0;
        s01 += x0 * y1;
        s10 += x1 * y0;
        s11 += x1 * y1;
    }
    double r00 = s00[0] + s00[1], r01 = s01[0] + s01[1], r10 = s10[0] + s10[1], r11 = s11[0] + s11[1];
    for (; i < n; ++i) {
        r00 += a0[i] * b0[i];
        r01 += a0[i] * b1[i];
        r10 += a1[i] * b0[i];
        r11 += a1[i] * b1[i];
    }
    o0[0] += r00;
    o0[1] += r01;
    o1[0] += r10;
    o1[1] += r11;
}

// Upper triangle of sum a x x' and sum a x z (z: any per-row value) over rows [i0, i0 + nb): the
// weighted columns t_j = a * x_j go to `t` (p * nb values), then the dot
// products, two target columns at a time.
inline void accumulate_block(const double* const* cols, std::size_t p, std::size_t i0, std::size_t nb,
                             const double* __restrict a, const double* z, double* __restrict t, double* xtwx,
                             double* xtwz) {
    for (std::size_t j = 0; j < p; ++j) {
        const double* __restrict c = cols[j] + i0;
        double* __restrict tj = t + j * nb;
        for (std::size_t i = 0; i < nb; ++i) tj[i] = a[i] * c[i];
    }
    // Two rows of the triangle at a time: each pair of loads serves four products.
    std::size_t j = 0;
    for (; j + 2 <= p; j += 2) {
        const double* t0 = t + j * nb;
        const double* t1 = t0 + nb;
        double* o0 = xtwx + j * p;
        double* o1 = o0 + p;
        // The 2 x 2 diagonal block: (j, j), (j, j + 1), (j + 1, j + 1).
        dot2(t0, cols[j] + i0, cols[j + 1] + i0, nb, o0[j], o0[j + 1]);
        o1[j + 1] += dot(t1, cols[j + 1] + i0, nb);
        std::size_t k = j + 2;
        for (; k + 2 <= p; k += 2) dot22(t0, t1, cols[k] + i0, cols[k + 1] + i0, nb, o0 + k, o1 + k);
        if (k < p) dot2(cols[k] + i0, t0, t1, nb, o0[k], o1[k]);
        if (xtwz) dot2(z, t0, t1, nb, xtwz[j], xtwz[j + 1]);
    }
    if (j < p) {
        const double* tj = t + j * nb;
        xtwx[j * p + j] += dot(tj, cols[j] + i0, nb);
        if (xtwz) xtwz[j] += dot(tj, z, nb);
    }
}

inline void mirror(double* m, std::size_t p) {
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t k = 0; k < j; ++k) m[j * p + k] = m[k * p + j];
}

// Totals per group of score[i] * x_ij (x as the passes read it), row-major
// G x p. Each total is summed in row order: on several threads each thread
// takes whole columns (its own column-major table, copied out at the end), so
// the bits do not depend on the thread count.
inline void unit_totals(const double* const* cols, std::size_t n, std::size_t p, const double* score,
                        const std::int32_t* group, std::size_t G, const Reading& rd, double* totals) {
    std::fill(totals, totals + G * p, 0.0);
    const auto column = [&](std::size_t j, double* out, std::size_t stride) {
        const double* __restrict c = cols[j];
        const double m = rd.centre ? rd.centre[j] : 0.0;
        const double sc = rd.scale ? rd.scale[j] : 1.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double si = score[i];
            const std::int32_t g = group[i];
            if (si == 0.0 || g < 0) continue;
            out[static_cast<std::size_t>(g) * stride] += si * ((c[i] - m) * sc);
        }
    };
    std::size_t threads = std::min(rd.threads, p);
    // A table per column costs G doubles: with about as many groups as rows
    // (rows as PSUs) the columns are summed on this thread, straight into place.
    if (G > n / 8 + 1024) threads = 1;
    if (threads <= 1) {
        for (std::size_t j = 0; j < p; ++j) column(j, totals + j, p);
        return;
    }
    std::vector<double> cm(G * p, 0.0);
    parallel::for_each_block(p, threads, [&](std::size_t j) { column(j, cm.data() + j * G, 1); });
    for (std::size_t g = 0; g < G; ++g)
        for (std::size_t j = 0; j < p; ++j) totals[g * p + j] = cm[j * G + g];
}

// One block of rows [i0, i0 + nb) as the passes read it: the weights times
// the factor in `wb`, and the model columns centred and scaled in `xc` (column
// j at xc + j * nb), zero on the rows of weight 0.
inline void read_block(const double* const* cols, std::size_t p, const double* w, std::size_t i0,
                       std::size_t nb, const Reading& rd, double* __restrict wb, double* __restrict xc) {
    bool all_live = true;
    for (std::size_t i = 0; i < nb; ++i) {
        wb[i] = w[i0 + i] * rd.weight_factor;
        all_live &= wb[i] != 0.0;
    }
    for (std::size_t j = 0; j < p; ++j) {
        const double* __restrict c = cols[j] + i0;
        const double m = rd.centre ? rd.centre[j] : 0.0;
        const double sc = rd.scale ? rd.scale[j] : 1.0;
        double* __restrict out = xc + j * nb;
        if (all_live) {
            for (std::size_t i = 0; i < nb; ++i) out[i] = (c[i] - m) * sc;
        } else {
            for (std::size_t i = 0; i < nb; ++i) out[i] = wb[i] != 0.0 ? (c[i] - m) * sc : 0.0;
        }
    }
}

// Per-block buffers of a pass.
struct Scratch {
    std::vector<double> xc, t;
    std::vector<const double*> ptr;
    explicit Scratch(std::size_t p) : xc(kBlock * (p ? p : 1)), t(kBlock * (p ? p : 1)), ptr(p) {}
    void point(std::size_t p, std::size_t nb) {
        for (std::size_t j = 0; j < p; ++j) ptr[j] = xc.data() + j * nb;
    }
};

// The row work of an IRLS pass over one block, the family and link fixed at
// compile time: working weights a and residuals z (0 on rows of weight 0),
// and stats += (deviance, working weight sum, non-finite count).
template <Family F, Link L>
void irls_rows(const double* y, const double* wb, const double* eta, std::size_t nb, double* a, double* z,
               double* stats, const PassExtras& ex) {
    constexpr bool canonical = (F == Family::Binomial && L == Link::Logit) ||
                               (F == Family::Poisson && L == Link::Log) ||
                               (F == Family::Gaussian && L == Link::Identity);
    double dev = 0.0, wsum = 0.0, bad = 0.0;
    for (std::size_t i = 0; i < nb; ++i) {
        const double wi = wb[i];
        a[i] = 0.0;
        z[i] = 0.0;
        if (wi == 0.0) continue;
        const double yi = y[i];
        const double e = eta[i];
        const double mu_raw = inverse_link(e, L);
        const double dv = wi * unit_deviance(yi, mu_raw, F);
        if (!std::isfinite(e) || !std::isfinite(mu_raw) || !std::isfinite(dv)) bad += 1.0;
        dev += dv;
        const double mu = guard_mean(mu_raw, F);
        double ai = 0.0, zi = 0.0;
        if (canonical) {
            const double v = variance(mu, F);
            if (usable(v)) {
                ai = wi * v;
                zi = (yi - mu) / v;
            }
        } else {
            const double d = link_deriv(mu, L);
            const double v = variance(mu, F);
            if (usable(d) && usable(v) && v > 0.0) {
                ai = wi / (v * d * d);
                zi = (yi - mu) * d;
            }
        }
        if (!std::isfinite(ai) || !std::isfinite(zi) || ai < 0.0) ai = 0.0, zi = 0.0;
        a[i] = ai;
        z[i] = zi;
        wsum += ai;
        if (ex.null_deviance) stats[3] += wi * unit_deviance(yi, ex.null_mu, F);
        if (ex.pearson) {
            stats[4] += wi;
            const double v = variance(mu, F);
            if (v > 0.0 && std::isfinite(v)) {
                const double rp = (yi - mu) / std::sqrt(v);
                stats[5] += wi * rp;
                stats[6] += wi * rp * rp;
            }
        }
    }
    stats[0] += dev;
    stats[1] += wsum;
    stats[2] += bad;
}

// The row work of the final pass over one block: bread weights a, score
// factors sc (0 on rows of weight 0), and st += (deviance, null deviance,
// weight sum, Pearson sum and square, non-finite count).
template <Family F, Link L>
void final_rows(const double* y, const double* wb, const double* eta, std::size_t nb, double null_mu,
                const FinalWants& want, double* a, double* sc, double* st) {
    constexpr bool canonical = (F == Family::Binomial && L == Link::Logit) ||
                               (F == Family::Poisson && L == Link::Log) ||
                               (F == Family::Gaussian && L == Link::Identity);
    for (std::size_t i = 0; i < nb; ++i) {
        const double wi = wb[i];
        a[i] = 0.0;
        sc[i] = 0.0;
        if (wi == 0.0) continue;
        const double yi = y[i];
        double mu = inverse_link(eta[i], L);
        if (!std::isfinite(eta[i]) || !std::isfinite(mu)) st[5] += 1.0;
        if (want.deviance) {
            const double dv = wi * unit_deviance(yi, mu, F);
            if (!std::isfinite(dv)) st[5] += 1.0;
            st[0] += dv;
        }
        if (want.null_deviance) st[1] += wi * unit_deviance(yi, null_mu, F);
        if (F == Family::Binomial) mu = clamp(mu, kClipLo, kClipHi);
        const double v = variance(mu, F);
        const double d = link_deriv(mu, L);
        const double resid = yi - mu;
        st[2] += wi;
        if (want.pearson && v > 0.0 && std::isfinite(v)) {
            const double rp = resid / std::sqrt(v);
            st[3] += wi * rp;
            st[4] += wi * rp * rp;
        }
        double ai = 0.0, si = 0.0;
        if (usable(d) && usable(v)) {
            ai = wi / (v * d * d);
            si = canonical ? wi * resid : wi * resid / (v * d);
            if (!std::isfinite(ai) || !std::isfinite(si)) ai = 0.0, si = 0.0;
        }
        a[i] = ai;
        sc[i] = si;
    }
}

using IrlsRows = void (*)(const double*, const double*, const double*, std::size_t, double*, double*, double*,
                          const PassExtras&);
using FinalRows = void (*)(const double*, const double*, const double*, std::size_t, double,
                           const FinalWants&, double*, double*, double*);

template <Family F>
IrlsRows irls_rows_for(Link l) {
    switch (l) {
        case Link::Identity:
            return &irls_rows<F, Link::Identity>;
        case Link::Logit:
            return &irls_rows<F, Link::Logit>;
        case Link::Log:
            return &irls_rows<F, Link::Log>;
        case Link::Inverse:
            return &irls_rows<F, Link::Inverse>;
        case Link::InverseSquared:
            return &irls_rows<F, Link::InverseSquared>;
    }
    return &irls_rows<F, Link::Identity>;
}

template <Family F>
FinalRows final_rows_for(Link l) {
    switch (l) {
        case Link::Identity:
            return &final_rows<F, Link::Identity>;
        case Link::Logit:
            return &final_rows<F, Link::Logit>;
        case Link::Log:
            return &final_rows<F, Link::Log>;
        case Link::Inverse:
            return &final_rows<F, Link::Inverse>;
        case Link::InverseSquared:
            return &final_rows<F, Link::InverseSquared>;
    }
    return &final_rows<F, Link::Identity>;
}

template <class R, template <Family> class Pick>
R pick_rows(Family f, Link l) {
    switch (f) {
        case Family::Gaussian:
            return Pick<Family::Gaussian>::get(l);
        case Family::Binomial:
            return Pick<Family::Binomial>::get(l);
        case Family::Poisson:
            return Pick<Family::Poisson>::get(l);
        case Family::Gamma:
            return Pick<Family::Gamma>::get(l);
        case Family::InverseGaussian:
            return Pick<Family::InverseGaussian>::get(l);
    }
    return Pick<Family::Gaussian>::get(l);
}

template <Family F>
struct PickIrls {
    static IrlsRows get(Link l) { return irls_rows_for<F>(l); }
};
template <Family F>
struct PickFinal {
    static FinalRows get(Link l) { return final_rows_for<F>(l); }
};

// Unit tables kept per block (G x p doubles each) up to this many doubles;
// beyond it the score factors are kept per row and totalled column by column.
constexpr std::size_t kMaxUnitTable = std::size_t{1} << 16;

}  // namespace

PassStats irls_pass(const double* const* cols, std::size_t n, std::size_t p, const double* y, const double* w,
                    const double* beta, Family family, Link link, bool accumulate, double* xtwx, double* xtwr,
                    const Reading& rd, const PassExtras& ex, double* totals) {
    // Block table: X'WX (p * p, upper triangle), the score (p), then deviance,
    // working weight sum, non-finite count, null deviance, weight sum,
    // Pearson sum and square, then the unit totals when asked for.
    const std::size_t head = accumulate ? p * p + p : 0;
    const bool with_totals = ex.group != nullptr && totals != nullptr;
    const std::size_t n_tot = with_totals ? ex.n_groups * p : 0;
    const std::size_t size = head + 7 + n_tot;
    const parallel::Blocks blocks(n, parallel::kBlockRows, std::size_t{1} << 12);
    const IrlsRows rows = pick_rows<IrlsRows, PickIrls>(family, link);
    std::vector<double> out;
    parallel::fold_blocks(blocks, rd.threads, size, out, [&](std::size_t b, double* table) {
        Scratch sc(p);
        double wb[kBlock], eta[kBlock], a[kBlock], z[kBlock];
        double* stats = table + head;
        double* unit = stats + 7;
        for (std::size_t i0 = blocks.begin(b); i0 < blocks.end(b); i0 += kBlock) {
            const std::size_t nb = std::min(kBlock, blocks.end(b) - i0);
            read_block(cols, p, w, i0, nb, rd, wb, sc.xc.data());
            sc.point(p, nb);
            block_eta(sc.ptr.data(), p, 0, nb, beta, eta);
            rows(y + i0, wb, eta, nb, a, z, stats, ex);
            if (with_totals) {
                for (std::size_t i = 0; i < nb; ++i) {
                    const double s = a[i] * z[i];
                    const std::int32_t g = ex.group[i0 + i];
                    if (s == 0.0 || g < 0) continue;
                    double* tg = unit + static_cast<std::size_t>(g) * p;
                    for (std::size_t j = 0; j < p; ++j) tg[j] += s * sc.ptr[j][i];
                }
            }
            if (accumulate)
                accumulate_block(sc.ptr.data(), p, 0, nb, a, z, sc.t.data(), table, table + p * p);
        }
    });
    const double* st = out.data() + head;
    PassStats s;
    s.deviance = st[0];
    s.working_weight_sum = st[1];
    s.n_nonfinite = static_cast<std::size_t>(st[2]);
    s.null_deviance = st[3];
    s.weight_sum = st[4];
    s.pearson_sum = st[5];
    s.pearson_sq = st[6];
    if (with_totals) std::copy(st + 7, st + 7 + n_tot, totals);
    if (accumulate) {
        std::copy(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(p * p), xtwx);
        std::copy(out.begin() + static_cast<std::ptrdiff_t>(p * p),
                  out.begin() + static_cast<std::ptrdiff_t>(p * p + p), xtwr);
        mirror(xtwx, p);
    }
    return s;
}

FinalStats final_pass(const double* const* cols, std::size_t n, std::size_t p, const double* y,
                      const double* w, const double* beta, Family family, Link link, double null_mu,
                      const std::int32_t* group, std::size_t n_groups, const FinalWants& want, double* bread,
                      double* totals, const Reading& rd) {
    // Block table: the bread (p * p, upper triangle) when wanted, then
    // deviance, null deviance, weight sum, Pearson sum and square, non-finite
    // count, then the unit totals (G x p) when they are few enough to keep
    // one table per block.
    const std::size_t nb_bread = want.bread ? p * p : 0;
    const bool in_table = group != nullptr && n_groups * p <= kMaxUnitTable;
    const std::size_t size = nb_bread + 6 + (in_table ? n_groups * p : 0);
    const parallel::Blocks blocks(n, parallel::kBlockRows, std::size_t{1} << 12);
    const FinalRows rows = pick_rows<FinalRows, PickFinal>(family, link);
    // Score factor of each row (0 on rows outside the fit), for totals kept apart.
    std::vector<double> score(group && !in_table ? n : 0);
    std::vector<double> out;
    parallel::fold_blocks(blocks, rd.threads, size, out, [&](std::size_t b, double* table) {
        Scratch sc(p);
        double wb[kBlock], eta[kBlock], a[kBlock], si[kBlock];
        double* st = table + nb_bread;
        double* unit = st + 6;
        for (std::size_t i0 = blocks.begin(b); i0 < blocks.end(b); i0 += kBlock) {
            const std::size_t nb = std::min(kBlock, blocks.end(b) - i0);
            read_block(cols, p, w, i0, nb, rd, wb, sc.xc.data());
            sc.point(p, nb);
            block_eta(sc.ptr.data(), p, 0, nb, beta, eta);
            rows(y + i0, wb, eta, nb, null_mu, want, a, si, st);
            if (in_table) {
                for (std::size_t i = 0; i < nb; ++i) {
                    const double s = si[i];
                    const std::int32_t g = group[i0 + i];
                    if (s == 0.0 || g < 0) continue;
                    double* tg = unit + static_cast<std::size_t>(g) * p;
                    for (std::size_t j = 0; j < p; ++j) tg[j] += s * sc.ptr[j][i];
                }
            } else if (group) {
                std::copy(si, si + nb, score.data() + i0);
            }
            if (want.bread)
                accumulate_block(sc.ptr.data(), p, 0, nb, a, nullptr, sc.t.data(), table, nullptr);
        }
    });
    FinalStats s;
    if (want.bread) {
        std::copy(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(p * p), bread);
        mirror(bread, p);
    }
    const double* st = out.data() + nb_bread;
    s.deviance = st[0];
    s.null_deviance = st[1];
    s.weight_sum = st[2];
    s.pearson_sum = st[3];
    s.pearson_sq = st[4];
    s.n_nonfinite = static_cast<std::size_t>(st[5]);
    if (in_table) {
        std::copy(st + 6, st + 6 + n_groups * p, totals);
    } else if (group) {
        unit_totals(cols, n, p, score.data(), group, n_groups, rd, totals);
    }
    return s;
}

}  // namespace orvan::glm
