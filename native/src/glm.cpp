#include "orvan/glm.hpp"

#include "orvan/blocked.hpp"
#include "orvan/fresh.hpp"
#include "orvan/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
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

void score_totals(const double* X, std::size_t n, std::size_t p, const double* r, const std::int32_t* group,
                  std::size_t n_groups, double* out) noexcept {
    std::fill(out, out + n_groups * p, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t g = group[i];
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

constexpr bool is_canonical(Family f, Link l) {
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

// Four-lane vectors: one AVX register, two SSE2 registers or four plain
// doubles, as the machine has them. Lane l of a sum takes the rows i of a tile
// with i % 4 == l and the lanes are added as (l0 + l1) + (l2 + l3): the bits
// do not depend on the width of the machine's registers. The wide versions
// below are built for AVX2 without FMA: no product is fused with a sum there,
// and they round as the portable code does.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
typedef double v4d __attribute__((vector_size(32)));
#define ORVAN_INLINE inline __attribute__((always_inline))
typedef std::uint64_t v4u __attribute__((vector_size(32)));

ORVAN_INLINE v4d load4(const double* p) {
    v4d v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
ORVAN_INLINE void store4(double* p, v4d v) { __builtin_memcpy(p, &v, sizeof v); }
ORVAN_INLINE v4d splat(double x) { return v4d{x, x, x, x}; }
ORVAN_INLINE v4u splat_u(std::uint64_t x) { return v4u{x, x, x, x}; }
ORVAN_INLINE double hsum(v4d v) { return (v[0] + v[1]) + (v[2] + v[3]); }
ORVAN_INLINE v4u bits(v4d v) {
    v4u u;
    __builtin_memcpy(&u, &v, sizeof u);
    return u;
}
ORVAN_INLINE v4d from_bits(v4u u) {
    v4d v;
    __builtin_memcpy(&v, &u, sizeof v);
    return v;
}
// Lanes of a where the mask m (all ones or all zeros per lane) is set, else of b.
ORVAN_INLINE v4d select(v4u m, v4d a, v4d b) { return from_bits((m & bits(a)) | (~m & bits(b))); }
ORVAN_INLINE v4u finite(v4d v) {
    const v4d d = v - v;  // 0 for finite lanes, NaN otherwise
    return (v4u)(d == splat(0.0));
}
// v < lo ? lo : (v > hi ? hi : v), NaN kept.
ORVAN_INLINE v4d clamp4(v4d v, double lo, double hi) {
    return select((v4u)(v < splat(lo)), splat(lo), select((v4u)(v > splat(hi)), splat(hi), v));
}

// e^x for |x| <= 700 (a NaN stays NaN): the reduction x = k ln2 + r and the
// rational approximation of e^r of the classic BSD libm, error below 1 ulp.
ORVAN_INLINE v4d exp4(v4d x) {
    const v4d shifter = splat(6755399441055744.0);  // 1.5 * 2^52: adding it rounds to an integer
    const v4d kd_raw = x * splat(1.44269504088896338700e+00) + shifter;
    const v4u ki = bits(kd_raw) - bits(shifter);
    const v4d kd = kd_raw - shifter;
    const v4d hi = x - kd * splat(6.93147180369123816490e-01);
    const v4d lo = kd * splat(1.90821492927058770002e-10);
    const v4d r = hi - lo;
    const v4d t = r * r;
    const v4d c =
        r - t * (splat(1.66666666666666019037e-01) +
                 t * (splat(-2.77777777770155933842e-03) +
                      t * (splat(6.61375632143793436117e-05) + t * (splat(-1.65339022054652515390e-06) +
                                                                    t * splat(4.13813679705723846039e-08)))));
    const v4d y = splat(1.0) - ((lo - (r * c) / (splat(2.0) - c)) - hi);
    const v4u scale = (ki + v4u{1023, 1023, 1023, 1023}) << 52;
    return y * from_bits(scale);
}

// log(x): the reduction x = 2^k (1 + f), 1 + f in [sqrt(2)/2, sqrt(2)), and
// the polynomial of the classic BSD libm, error below 1 ulp, for positive
// normal finite x; lanes outside that range take std::log.
ORVAN_INLINE v4d log4(v4d x) {
    const v4u u0 = bits(x);
    const v4u u = u0 + (v4u{0x3ff00000 - 0x3fe6a09e, 0x3ff00000 - 0x3fe6a09e, 0x3ff00000 - 0x3fe6a09e,
                            0x3ff00000 - 0x3fe6a09e}
                        << 32);
    const v4u ke = u >> 52;
    const v4d k = from_bits(ke | bits(splat(4503599627370496.0))) - splat(4503599627370496.0 + 1023.0);
    const v4u m = (u & v4u{0x000fffffffffffffULL, 0x000fffffffffffffULL, 0x000fffffffffffffULL,
                           0x000fffffffffffffULL}) +
                  (v4u{0x3fe6a09e, 0x3fe6a09e, 0x3fe6a09e, 0x3fe6a09e} << 32);
    const v4d f = from_bits(m) - splat(1.0);
    const v4d hfsq = splat(0.5) * f * f;
    const v4d s = f / (splat(2.0) + f);
    const v4d z = s * s;
    const v4d w = z * z;
    const v4d t1 = w * (splat(3.999999999940941908e-01) +
                        w * (splat(2.222219843214978396e-01) + w * splat(1.531383769920937332e-01)));
    const v4d t2 = z * (splat(6.666666666666735130e-01) +
                        w * (splat(2.857142874366239149e-01) +
                             w * (splat(1.818357216161805012e-01) + w * splat(1.479819860511658591e-01))));
    const v4d R = t2 + t1;
    v4d out = s * (hfsq + R) + k * splat(1.90821492927058770002e-10) - hfsq + f +
              k * splat(6.93147180369123816490e-01);
    // Positive normal finite lanes: 0x0010... <= bits < 0x7ff0...
    const v4u normal = (v4u)(u0 - splat_u(0x0010000000000000ULL) < splat_u(0x7fe0000000000000ULL));
    if ((normal[0] & normal[1] & normal[2] & normal[3]) == 0)
        for (int l = 0; l < 4; ++l)
            if (!normal[l]) out[l] = std::log(x[l]);
    return out;
}

// Rows of a tile rounded up to whole vectors; the tile buffers hold zeros on
// the rows past the last.
inline std::size_t padded(std::size_t nb) { return (nb + 3) & ~std::size_t{3}; }

// One tile of rows [i0, i0 + nb) as the passes read it: the weights times the
// factor in `wb`, the model columns centred and scaled in `xc` (column j at
// xc + j * padded(nb)), zero on the rows of weight 0, and eta = x'beta. The
// rows kAhead further on (up to fetch_end) are asked for meanwhile.
// Rows ahead of the tile being read whose cache lines a pass asks for (two
// tiles: they arrive while this tile's row work and products run, instead of
// the pass waiting for them; with 11 columns a logistic pass ran some 7 %
// faster, a Gaussian score pass 10 %).
constexpr std::size_t kAhead = 256;

// Asks for the cache lines of c[i0, i1) into the outer caches.
ORVAN_INLINE void fetch_lines(const double* c, std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; i += 64 / sizeof(double)) __builtin_prefetch(c + i, 0, 1);
}

ORVAN_INLINE void read_tile(const double* const* cols, std::size_t p, const double* w, std::size_t i0,
                            std::size_t nb, const Reading& rd, const double* beta, double* __restrict wb,
                            double* __restrict xc, double* __restrict eta, std::size_t fetch_end = 0) {
    const std::size_t n4 = padded(nb);
    const std::size_t f0 = i0 + kAhead, f1 = std::min(fetch_end, f0 + nb);
    fetch_lines(w, f0, f1);
    bool all_live = true;
    for (std::size_t i = 0; i < nb; ++i) {
        wb[i] = w[i0 + i] * rd.weight_factor;
        all_live &= wb[i] != 0.0;
    }
    for (std::size_t i = nb; i < n4; ++i) wb[i] = 0.0;
    for (std::size_t i = 0; i < n4; ++i) eta[i] = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        const double m = rd.centre ? rd.centre[j] : 0.0;
        const double sc = rd.scale ? rd.scale[j] : 1.0;
        const double b = beta[j];
        double* __restrict out = xc + j * n4;
        if (rd.repeated && rd.repeated[j]) {
            const double v = (cols[j][0] - m) * sc;
            for (std::size_t i = 0; i < nb; ++i) {
                const double vi = all_live || wb[i] != 0.0 ? v : 0.0;
                out[i] = vi;
                eta[i] += vi * b;
            }
            for (std::size_t i = nb; i < n4; ++i) out[i] = 0.0;
            continue;
        }
        const double* __restrict c = cols[j] + i0;
        fetch_lines(cols[j], f0, f1);
        if (all_live) {
            for (std::size_t i = 0; i < nb; ++i) {
                const double v = (c[i] - m) * sc;
                out[i] = v;
                eta[i] += v * b;
            }
        } else {
            // The value of every row is formed, four rows at a time, and that
            // of a row of weight 0 replaced by 0: a select, not a branch that
            // rows left out at random would mispredict (whatever such a row
            // holds, NaN included, is never read into a sum).
            std::size_t i = 0;
            for (; i + 4 <= nb; i += 4) {
                const v4u live = ~(v4u)(load4(wb + i) == splat(0.0));
                const v4d v = select(live, (load4(c + i) - splat(m)) * splat(sc), splat(0.0));
                store4(out + i, v);
                store4(eta + i, load4(eta + i) + v * splat(b));
            }
            for (; i < nb; ++i) {
                const double v = wb[i] != 0.0 ? (c[i] - m) * sc : 0.0;
                out[i] = v;
                eta[i] += v * b;
            }
        }
        for (std::size_t i = nb; i < n4; ++i) out[i] = 0.0;
    }
}

// o[a][b] = sum over the n rows (a multiple of 4) of t[a][i] * x[b][i].
template <int J, int K>
ORVAN_INLINE void cross_tile(const double* const* t, const double* const* x, std::size_t n, double (*o)[4]) {
    v4d s[J][K];
    for (int a = 0; a < J; ++a)
        for (int b = 0; b < K; ++b) s[a][b] = splat(0.0);
    for (std::size_t i = 0; i < n; i += 4) {
        v4d xv[K];
        for (int b = 0; b < K; ++b) xv[b] = load4(x[b] + i);
        for (int a = 0; a < J; ++a) {
            const v4d tv = load4(t[a] + i);
            for (int b = 0; b < K; ++b) s[a][b] += tv * xv[b];
        }
    }
    for (int a = 0; a < J; ++a)
        for (int b = 0; b < K; ++b) o[a][b] = hsum(s[a][b]);
}

template <int J>
ORVAN_INLINE void cross_tile_j(int K, const double* const* t, const double* const* x, std::size_t n,
                               double (*o)[4]) {
    switch (K) {
        case 1:
            return cross_tile<J, 1>(t, x, n, o);
        case 2:
            return cross_tile<J, 2>(t, x, n, o);
        case 3:
            return cross_tile<J, 3>(t, x, n, o);
        default:
            return cross_tile<J, 4>(t, x, n, o);
    }
}

// Upper triangle of sum a x x' into xtwx (p x p; skipped when null) and sum
// s x into xtwz (skipped when null) over one tile of n = padded(nb) rows: the
// weighted columns t_j = a * x_j go to `t`, then the products two t columns by
// four x columns at a time, and the score factors s by four x columns.
ORVAN_INLINE void accumulate_tile_body(const double* xc, std::size_t p, std::size_t n,
                                       const double* __restrict a, const double* s, double* __restrict t,
                                       const double** xs, double* xtwx, double* xtwz) {
    for (std::size_t j = 0; j < p; ++j) xs[j] = xc + j * n;
    if (xtwx) {
        for (std::size_t j = 0; j < p; ++j) {
            const double* __restrict c = xc + j * n;
            double* __restrict tj = t + j * n;
            for (std::size_t i = 0; i < n; ++i) tj[i] = a[i] * c[i];
        }
        for (std::size_t j = 0; j < p; j += 2) {
            const int J = p - j >= 2 ? 2 : 1;
            const double* tj[2] = {t + j * n, t + (j + J - 1) * n};
            for (std::size_t k = j; k < p; k += 4) {
                const int K = p - k >= 4 ? 4 : static_cast<int>(p - k);
                double o[2][4];
                if (J == 2) cross_tile_j<2>(K, tj, xs + k, n, o);
                else cross_tile_j<1>(K, tj, xs + k, n, o);
                for (int r = 0; r < J; ++r)
                    for (int c = 0; c < K; ++c) {
                        const std::size_t row = j + r, col = k + c;
                        if (col >= row) xtwx[row * p + col] += o[r][c];
                    }
            }
        }
    }
    if (xtwz) {
        const double* sv[1] = {s};
        for (std::size_t k = 0; k < p; k += 4) {
            const int K = p - k >= 4 ? 4 : static_cast<int>(p - k);
            double o[2][4];
            cross_tile_j<1>(K, sv, xs + k, n, o);
            for (int c = 0; c < K; ++c) xtwz[k + c] += o[0][c];
        }
    }
}

// The rows l of the 4 x 4 block c (c[k][l]: column k, row l), in c.
ORVAN_INLINE void transpose4(v4d* c) {
#if defined(__clang__)
    const v4d t0 = __builtin_shufflevector(c[0], c[1], 0, 4, 2, 6);
    const v4d t1 = __builtin_shufflevector(c[0], c[1], 1, 5, 3, 7);
    const v4d t2 = __builtin_shufflevector(c[2], c[3], 0, 4, 2, 6);
    const v4d t3 = __builtin_shufflevector(c[2], c[3], 1, 5, 3, 7);
    c[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    c[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    c[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    c[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
#else
    typedef std::int64_t v4i __attribute__((vector_size(32)));
    const v4d t0 = __builtin_shuffle(c[0], c[1], v4i{0, 4, 2, 6});
    const v4d t1 = __builtin_shuffle(c[0], c[1], v4i{1, 5, 3, 7});
    const v4d t2 = __builtin_shuffle(c[2], c[3], v4i{0, 4, 2, 6});
    const v4d t3 = __builtin_shuffle(c[2], c[3], v4i{1, 5, 3, 7});
    c[0] = __builtin_shuffle(t0, t2, v4i{0, 1, 4, 5});
    c[1] = __builtin_shuffle(t1, t3, v4i{0, 1, 4, 5});
    c[2] = __builtin_shuffle(t0, t2, v4i{2, 3, 6, 7});
    c[3] = __builtin_shuffle(t1, t3, v4i{2, 3, 6, 7});
#endif
}

// The scores s[i] x_i of the nb rows of a tile (columns at xc + j * n) added
// to the rows of their groups in `unit` (row-major, rows of p4 = padded(p)
// doubles); rows whose score is 0 or whose group is negative are skipped.
// Each total takes its rows in order, one product and one sum each: the code
// for wide registers turns four rows of four columns at a time (whose
// shuffles plain code pays dearly for), the portable code goes row by row.
template <bool Wide>
ORVAN_INLINE void unit_tile(const double* xc, std::size_t p, std::size_t n, std::size_t nb, const double* s,
                            const std::int32_t* group, double* unit) {
    const std::size_t p4 = padded(p);
    if (!Wide) {
        for (std::size_t i = 0; i < nb; ++i) {
            const double si = s[i];
            const std::int32_t g = group[i];
            if (si == 0.0 || g < 0) continue;
            double* tg = unit + static_cast<std::size_t>(g) * p4;
            for (std::size_t j = 0; j < p; ++j) tg[j] += si * xc[j * n + i];
        }
        return;
    }
    for (std::size_t i = 0; i < nb; i += 4) {
        const std::size_t m = nb - i < 4 ? nb - i : 4;
        // A row whose score is 0 (a row left out, say) adds +0 to its unit's
        // row (to unit 0 where it has none), which leaves every total as it
        // is (a sum that starts at +0 is never -0): a mask, not a branch
        // that rows left out at random would mispredict.
        std::uint64_t keep[4] = {0, 0, 0, 0};
        std::size_t at[4] = {0, 0, 0, 0};
        bool any = false;
        for (std::size_t l = 0; l < m; ++l) {
            const std::int32_t g = group[i + l];
            const bool ok = s[i + l] != 0.0 && g >= 0;
            keep[l] = ok ? ~std::uint64_t{0} : 0;
            at[l] = g >= 0 ? static_cast<std::size_t>(g) * p4 : 0;
            any |= ok;
        }
        if (!any) continue;
        for (std::size_t j = 0; j < p; j += 4) {
            v4d c[4];
            for (std::size_t k = 0; k < 4; ++k) c[k] = j + k < p ? load4(xc + (j + k) * n + i) : splat(0.0);
            transpose4(c);
            for (std::size_t l = 0; l < m; ++l) {
                double* tg = unit + at[l] + j;
                store4(tg, load4(tg) + from_bits(bits(splat(s[i + l]) * c[l]) & splat_u(keep[l])));
            }
        }
    }
}

// Whether the passes run the code built for AVX2 registers: where the machine
// has them, unless the portable code is asked for.
bool use_wide(const Reading& rd) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && !rd.portable;
#else
    (void)rd;
    return false;
#endif
}

// Rows per tile of a pass (a multiple of 4): few enough that a tile's columns
// stay in the first-level cache from their reading to the products (with 11
// columns, tiles of 128 rows ran a pass 10 % faster than 256 and 30 % faster
// than 2048).
constexpr std::size_t kTile = 128;
static_assert(kTile <= 256, "a tile's rows are counted in bytes (live_rows)");

// Per-tile buffers of a pass.
struct Scratch {
    std::vector<double> xc, t;
    std::vector<const double*> xs;
    explicit Scratch(std::size_t p) : xc(kTile * (p ? p : 1)), t(kTile * (p ? p : 1)), xs(p + 1) {}
};

inline void mirror(double* m, std::size_t p) {
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t k = 0; k < j; ++k) m[j * p + k] = m[k * p + j];
}

// Whether row i is group i for every row (the units of a design without
// PSUs): checked by blocks of rows on every thread.
inline bool rows_as_groups(const std::int32_t* group, std::size_t n, std::size_t G) {
    if (G != n || n == 0) return false;
    const parallel::Blocks blocks(n, parallel::kBlockRows, n / parallel::kBlockRows + 1);
    std::vector<unsigned char> off(blocks.count, 0);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t b) {
        unsigned char bad = 0;
        for (std::size_t i = blocks.begin(b), e = blocks.end(b); i < e; ++i)
            bad |= static_cast<unsigned char>(static_cast<std::size_t>(static_cast<std::int64_t>(group[i])) !=
                                              i);
        off[b] = bad;
    });
    return std::none_of(off.begin(), off.end(), [](unsigned char v) { return v != 0; });
}

// Totals per group of score[i] * x_ij (x as the passes read it), row-major
// G x p. Each total is summed in row order: on several threads each thread
// takes whole columns (its own column-major table, copied out at the end), so
// the bits do not depend on the thread count.
inline void unit_totals(const double* const* cols, std::size_t n, std::size_t p, const double* score,
                        const std::int32_t* group, std::size_t G, const Reading& rd, double* totals) {
    const auto column = [&](std::size_t j, double* out, std::size_t stride) {
        const double* __restrict c = cols[j];
        // A repeated column is read at its one value on every row.
        const std::size_t step = rd.repeated && rd.repeated[j] ? 0 : 1;
        const double m = rd.centre ? rd.centre[j] : 0.0;
        const double sc = rd.scale ? rd.scale[j] : 1.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double si = score[i];
            const std::int32_t g = group[i];
            if (si == 0.0 || g < 0) continue;
            out[static_cast<std::size_t>(g) * stride] += si * ((c[i * step] - m) * sc);
        }
    };
    if (rows_as_groups(group, n, G)) {
        // Each row its own group: every total is its row's one product (added
        // to 0, as a sum of one term is; 0 where the row is outside the fit),
        // formed on every thread by blocks of rows, the bits those of any
        // thread count.
        const parallel::Blocks blocks(n, parallel::kBlockRows, n / parallel::kBlockRows + 1);
        parallel::for_each_block(blocks.count, rd.threads, [&](std::size_t b) {
            for (std::size_t j = 0; j < p; ++j) {
                const double* __restrict c = cols[j];
                const std::size_t step = rd.repeated && rd.repeated[j] ? 0 : 1;
                const double m = rd.centre ? rd.centre[j] : 0.0;
                const double sc = rd.scale ? rd.scale[j] : 1.0;
                for (std::size_t i = blocks.begin(b), e = blocks.end(b); i < e; ++i) {
                    const double si = score[i];
                    totals[i * p + j] = si == 0.0 ? 0.0 : 0.0 + si * ((c[i * step] - m) * sc);
                }
            }
        });
        return;
    }
    std::fill(totals, totals + G * p, 0.0);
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

// The rows of a tile (nb <= kTile) whose weight is not 0, in order, into
// `at`; their count. Found without a branch, so that the row work below runs
// on those rows alone, in their order (the same sums as a loop that skips
// the others), however the rows left out fall.
ORVAN_INLINE std::size_t live_rows(const double* wb, std::size_t nb, std::uint8_t* at) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < nb; ++i) {
        at[k] = static_cast<std::uint8_t>(i);
        k += wb[i] != 0.0 ? 1 : 0;
    }
    return k;
}

// The row work of an IRLS pass over one tile, the family and link fixed at
// compile time: working weights a and score factors s = a (z - eta) (0 on rows
// of weight 0), and stats += (deviance, working weight sum, non-finite count).
template <Family F, Link L>
void irls_rows(const double* y, const double* wb, const double* eta, std::size_t nb, double* a, double* z,
               double* stats, const PassExtras& ex) {
    constexpr bool canonical = is_canonical(F, L);
    double dev = 0.0, wsum = 0.0, bad = 0.0;
    std::fill(a, a + nb, 0.0);
    std::fill(z, z + nb, 0.0);
    std::uint8_t at[kTile];
    const std::size_t live = live_rows(wb, nb, at);
    for (std::size_t k = 0; k < live; ++k) {
        const std::size_t i = at[k];
        const double wi = wb[i];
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
        z[i] = ai * zi;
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
    constexpr bool canonical = is_canonical(F, L);
    std::fill(a, a + nb, 0.0);
    std::fill(sc, sc + nb, 0.0);
    std::uint8_t at[kTile];
    const std::size_t live = live_rows(wb, nb, at);
    for (std::size_t k = 0; k < live; ++k) {
        const std::size_t i = at[k];
        const double wi = wb[i];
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

// The row work of an IRLS pass for the binomial family and the logit link
// (that of irls_rows above) on four rows at a time, the means by exp4 and the
// deviance by log4; the score factor is w (y - mu).
ORVAN_INLINE void logit_rows_body(const double* y, const double* wb, const double* eta, std::size_t nb,
                                  double* a, double* z, double* stats, const PassExtras& ex) {
    v4d dev = splat(0.0), wsum = splat(0.0), bad = splat(0.0);
    double mus[kTile];
    // A tile whose eta holds the same bits on every row (as at the start
    // values, where only the intercept's coefficient is not 0) takes its mean
    // and the two logarithms of the binary responses once: the values the
    // rows would get one by one.
    bool flat = nb > 0;
    for (std::size_t i = 1; i < nb && flat; ++i) flat = __builtin_memcmp(eta + i, eta, sizeof(double)) == 0;
    v4d mu_flat = splat(0.0), log_m = splat(0.0), log_1m = splat(0.0);
    if (flat) {
        mu_flat = splat(1.0) / (splat(1.0) + exp4(-clamp4(splat(eta[0]), -30.0, 30.0)));
        const v4d m = clamp4(mu_flat, kClipLo, kClipHi);
        log_m = log4(m);
        log_1m = log4(splat(1.0) - m);
    }
    for (std::size_t i = 0; i < nb; i += 4) {
        v4d y4, w4, e4;
        if (i + 4 <= nb) {
            y4 = load4(y + i);
            w4 = load4(wb + i);
            e4 = load4(eta + i);
        } else {
            y4 = w4 = e4 = splat(0.0);
            for (std::size_t l = 0; i + l < nb; ++l) y4[l] = y[i + l], w4[l] = wb[i + l], e4[l] = eta[i + l];
        }
        const v4u live = ~(v4u)(w4 == splat(0.0));
        const v4d mu_raw = flat ? mu_flat : splat(1.0) / (splat(1.0) + exp4(-clamp4(e4, -30.0, 30.0)));
        const v4d m = clamp4(mu_raw, kClipLo, kClipHi);
        const v4u pos = (v4u)(y4 > splat(0.0)), below = (v4u)(y4 < splat(1.0));
        const v4u binary = (v4u)(y4 == splat(0.0)) | (v4u)(y4 == splat(1.0));
        v4d d;
        if ((binary[0] & binary[1] & binary[2] & binary[3]) != 0) {
            // One log per row: -log(m) where y is 1, -log(1 - m) where it is 0.
            d = flat ? -select(pos, log_m, log_1m) : -log4(select(pos, m, splat(1.0) - m));
        } else {
            const v4d l1 = log4(select(pos, y4 / m, splat(1.0)));
            const v4d l0 = log4(select(below, (splat(1.0) - y4) / (splat(1.0) - m), splat(1.0)));
            d = (splat(0.0) + select(pos, y4 * l1, splat(0.0))) +
                select(below, (splat(1.0) - y4) * l0, splat(0.0));
        }
        const v4d dv = w4 * (splat(2.0) * d);
        const v4u off = ~finite(e4) | ~finite(mu_raw) | ~finite(dv);
        bad += select(live & off, splat(1.0), splat(0.0));
        dev += select(live, dv, splat(0.0));
        const v4d v = m * (splat(1.0) - m);
        const v4d ai = w4 * v, si = w4 * (y4 - m);
        const v4u ok =
            live & finite(v) & ~(v4u)(v == splat(0.0)) & finite(ai) & finite(si) & ~(v4u)(ai < splat(0.0));
        const v4d a4 = select(ok, ai, splat(0.0));
        store4(a + i, a4);
        store4(z + i, select(ok, si, splat(0.0)));
        store4(mus + i, m);
        wsum += a4;
    }
    stats[0] += hsum(dev);
    stats[1] += hsum(wsum);
    stats[2] += hsum(bad);
    if (ex.null_deviance || ex.pearson) {
        std::uint8_t at[kTile];
        const std::size_t live = live_rows(wb, nb, at);
        for (std::size_t k = 0; k < live; ++k) {
            const std::size_t i = at[k];
            const double wi = wb[i];
            if (ex.null_deviance) stats[3] += wi * unit_deviance(y[i], ex.null_mu, Family::Binomial);
            if (ex.pearson) {
                stats[4] += wi;
                const double v = variance(mus[i], Family::Binomial);
                if (v > 0.0 && std::isfinite(v)) {
                    const double rp = (y[i] - mus[i]) / std::sqrt(v);
                    stats[5] += wi * rp;
                    stats[6] += wi * rp * rp;
                }
            }
        }
    }
}

using FinalRows = void (*)(const double*, const double*, const double*, std::size_t, double,
                           const FinalWants&, double*, double*, double*);

// The row work of an IRLS pass for the Gaussian family and the identity link
// (that of irls_rows above) on four rows at a time.
ORVAN_INLINE void identity_rows_body(const double* y, const double* wb, const double* eta, std::size_t nb,
                                     double* a, double* z, double* stats, const PassExtras& ex) {
    v4d dev = splat(0.0), wsum = splat(0.0), bad = splat(0.0), nd = splat(0.0), sw = splat(0.0),
        sr = splat(0.0), srr = splat(0.0);
    const v4d null_mu = splat(ex.null_mu);
    for (std::size_t i = 0; i < nb; i += 4) {
        v4d y4, w4, e4;
        if (i + 4 <= nb) {
            y4 = load4(y + i);
            w4 = load4(wb + i);
            e4 = load4(eta + i);
        } else {
            y4 = w4 = e4 = splat(0.0);
            for (std::size_t l = 0; i + l < nb; ++l) y4[l] = y[i + l], w4[l] = wb[i + l], e4[l] = eta[i + l];
        }
        const v4u live = ~(v4u)(w4 == splat(0.0));
        const v4d r = y4 - e4;
        const v4d dv = w4 * (r * r);
        bad += select(live & (~finite(e4) | ~finite(dv)), splat(1.0), splat(0.0));
        dev += select(live, dv, splat(0.0));
        const v4u ok = live & finite(w4) & finite(r) & ~(v4u)(w4 < splat(0.0));
        const v4d a4 = select(ok, w4, splat(0.0));
        store4(a + i, a4);
        store4(z + i, select(ok, w4 * r, splat(0.0)));
        wsum += a4;
        if (ex.null_deviance) {
            const v4d rn = y4 - null_mu;
            nd += select(live, w4 * (rn * rn), splat(0.0));
        }
        if (ex.pearson) {
            sw += select(live, w4, splat(0.0));
            sr += select(live, w4 * r, splat(0.0));
            srr += select(live, w4 * r * r, splat(0.0));
        }
    }
    stats[0] += hsum(dev);
    stats[1] += hsum(wsum);
    stats[2] += hsum(bad);
    stats[3] += hsum(nd);
    stats[4] += hsum(sw);
    stats[5] += hsum(sr);
    stats[6] += hsum(srr);
}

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

// Unit tables kept per block (G x padded(p) doubles each) up to this many
// doubles; beyond it the score factors are kept per row and totalled column
// by column.
constexpr std::size_t kMaxUnitTable = std::size_t{1} << 16;

// The row work an IRLS pass runs: the code for the binomial logit and the
// Gaussian identity fits on four rows at a time, or that of irls_rows.
enum class RowKind { Generic, Logit, Identity };

// One block of rows of a pass: what it reads and where its sums go.
struct BlockJob {
    const double* const* cols;
    std::size_t p;
    const double* y;
    const double* w;
    const double* beta;
    const Reading* rd;
    const std::int32_t* group;  // unit of each row, or null for no unit table
    bool accumulate;            // form the score
    bool information;           // and the information matrix
};

// Block [begin, end) of an IRLS pass, tile by tile: read the columns and eta,
// the row work, the unit totals and the cross-products. `table` holds the
// information matrix (p x p) and the score (p) when accumulating, then `stats`
// and `unit` as irls_pass lays them out.
template <bool Wide>
ORVAN_INLINE void irls_block_body(const BlockJob& job, RowKind kind, IrlsRows rows, const PassExtras& ex,
                                  std::size_t begin, std::size_t end, double* table, double* stats,
                                  double* unit) {
    const std::size_t p = job.p;
    Scratch sc(p);
    double wb[kTile], eta[kTile], a[kTile], s[kTile];
    for (std::size_t i0 = begin; i0 < end; i0 += kTile) {
        const std::size_t nb = std::min(kTile, end - i0);
        const std::size_t n4 = padded(nb);
        const double* xc = sc.xc.data();
        fetch_lines(job.y, i0 + kAhead, std::min(end, i0 + kAhead + nb));
        read_tile(job.cols, p, job.w, i0, nb, *job.rd, job.beta, wb, sc.xc.data(), eta, end);
        if (kind == RowKind::Logit) logit_rows_body(job.y + i0, wb, eta, nb, a, s, stats, ex);
        else if (kind == RowKind::Identity) identity_rows_body(job.y + i0, wb, eta, nb, a, s, stats, ex);
        else rows(job.y + i0, wb, eta, nb, a, s, stats, ex);
        for (std::size_t i = nb; i < n4; ++i) a[i] = s[i] = 0.0;
        if (job.group) unit_tile<Wide>(xc, p, n4, nb, s, job.group + i0, unit);
        if (job.accumulate)
            accumulate_tile_body(xc, p, n4, a, s, sc.t.data(), sc.xs.data(),
                                 job.information ? table : nullptr, table + p * p);
    }
}

using IrlsBlock = void (*)(const BlockJob&, RowKind, IrlsRows, const PassExtras&, std::size_t, std::size_t,
                           double*, double*, double*);

void irls_block_portable(const BlockJob& job, RowKind kind, IrlsRows rows, const PassExtras& ex,
                         std::size_t begin, std::size_t end, double* table, double* stats, double* unit) {
    irls_block_body<false>(job, kind, rows, ex, begin, end, table, stats, unit);
}

// The same code for AVX2 registers (no fused products: the same bits).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void irls_block_avx2(const BlockJob& job, RowKind kind, IrlsRows rows,
                                                     const PassExtras& ex, std::size_t begin, std::size_t end,
                                                     double* table, double* stats, double* unit) {
    irls_block_body<true>(job, kind, rows, ex, begin, end, table, stats, unit);
}
#endif

IrlsBlock irls_block_for(const Reading& rd) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (use_wide(rd)) return &irls_block_avx2;
#endif
    (void)rd;
    return &irls_block_portable;
}

// Block [begin, end) of the final pass: `table` holds the bread (p x p) when
// `bread` is set, then `st` and `unit` as final_pass lays them out; with
// `score` (and no unit table) the score factors of the rows are kept there.
template <bool Wide>
ORVAN_INLINE void final_block_body(const BlockJob& job, FinalRows rows, double null_mu,
                                   const FinalWants& want, std::size_t begin, std::size_t end, double* table,
                                   double* st, double* unit, double* score) {
    const std::size_t p = job.p;
    Scratch sc(p);
    double wb[kTile], eta[kTile], a[kTile], si[kTile];
    for (std::size_t i0 = begin; i0 < end; i0 += kTile) {
        const std::size_t nb = std::min(kTile, end - i0);
        const std::size_t n4 = padded(nb);
        const double* xc = sc.xc.data();
        fetch_lines(job.y, i0 + kAhead, std::min(end, i0 + kAhead + nb));
        read_tile(job.cols, p, job.w, i0, nb, *job.rd, job.beta, wb, sc.xc.data(), eta, end);
        rows(job.y + i0, wb, eta, nb, null_mu, want, a, si, st);
        for (std::size_t i = nb; i < n4; ++i) a[i] = si[i] = 0.0;
        if (unit) unit_tile<Wide>(xc, p, n4, nb, si, job.group + i0, unit);
        else if (score) std::copy(si, si + nb, score + i0);
        if (want.bread)
            accumulate_tile_body(xc, p, n4, a, nullptr, sc.t.data(), sc.xs.data(), table, nullptr);
    }
}

using FinalBlock = void (*)(const BlockJob&, FinalRows, double, const FinalWants&, std::size_t, std::size_t,
                            double*, double*, double*, double*);

void final_block_portable(const BlockJob& job, FinalRows rows, double null_mu, const FinalWants& want,
                          std::size_t begin, std::size_t end, double* table, double* st, double* unit,
                          double* score) {
    final_block_body<false>(job, rows, null_mu, want, begin, end, table, st, unit, score);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void final_block_avx2(const BlockJob& job, FinalRows rows, double null_mu,
                                                      const FinalWants& want, std::size_t begin,
                                                      std::size_t end, double* table, double* st,
                                                      double* unit, double* score) {
    final_block_body<true>(job, rows, null_mu, want, begin, end, table, st, unit, score);
}
#endif

FinalBlock final_block_for(const Reading& rd) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (use_wide(rd)) return &final_block_avx2;
#endif
    (void)rd;
    return &final_block_portable;
}

// Unit tables are kept by at most this many blocks of a pass: each block's
// table is allocated, filled and added to the others, and a few hundred of
// them (one per block of kBlockRows rows) cost more than the totals.
constexpr std::size_t kMaxTableBlocks = 64;

// The fixed blocks of a pass over n rows (bounds that depend on n and on
// whether unit tables are kept, never on the threads).
inline parallel::Blocks pass_blocks(std::size_t n, bool unit_tables) {
    return parallel::Blocks(n, parallel::kBlockRows, unit_tables ? kMaxTableBlocks : std::size_t{1} << 12);
}

// Unit totals from a table of rows of padded(p) doubles to G x p.
inline void unpad_totals(const double* unit, std::size_t G, std::size_t p, double* totals) {
    const std::size_t p4 = padded(p);
    for (std::size_t g = 0; g < G; ++g)
        for (std::size_t j = 0; j < p; ++j) totals[g * p + j] = unit[g * p4 + j];
}

}  // namespace

PassStats irls_pass(const double* const* cols, std::size_t n, std::size_t p, const double* y, const double* w,
                    const double* beta, Family family, Link link, bool accumulate, double* xtwx, double* xtwr,
                    const Reading& rd, const PassExtras& ex, double* totals) {
    // Block table: X'WX (p * p, upper triangle), the score (p), then deviance,
    // working weight sum, non-finite count, null deviance, weight sum,
    // Pearson sum and square, then the unit totals (G rows of padded(p)) when
    // asked for.
    const std::size_t head = accumulate ? p * p + p : 0;
    const bool with_totals = ex.group != nullptr && totals != nullptr;
    const std::size_t n_tot = with_totals ? ex.n_groups * padded(p) : 0;
    const std::size_t size = head + 7 + n_tot;
    const parallel::Blocks blocks = pass_blocks(n, with_totals);
    const IrlsRows rows = pick_rows<IrlsRows, PickIrls>(family, link);
    RowKind kind = RowKind::Generic;
    if (family == Family::Binomial && link == Link::Logit) kind = RowKind::Logit;
    else if (family == Family::Gaussian && link == Link::Identity) kind = RowKind::Identity;
    const IrlsBlock block = irls_block_for(rd);
    const BlockJob job{cols,          p, y, w, beta, &rd, with_totals ? ex.group : nullptr, accumulate,
                       ex.information};
    std::vector<double> out;
    parallel::fold_blocks(blocks, rd.threads, size, out, [&](std::size_t b, double* table) {
        double* stats = table + head;
        block(job, kind, rows, ex, blocks.begin(b), blocks.end(b), table, stats, stats + 7);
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
    if (with_totals) unpad_totals(st + 7, ex.n_groups, p, totals);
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
                      double* totals, const Reading& rd, double* row_scores_out) {
    // Each row's score factor in place of the totals where every row is its
    // own group.
    double* const row_scores =
        row_scores_out && group && rows_as_groups(group, n, n_groups) ? row_scores_out : nullptr;
    // Block table: the bread (p * p, upper triangle) when wanted, then
    // deviance, null deviance, weight sum, Pearson sum and square, non-finite
    // count, then the unit totals (G rows of padded(p)) when they are few
    // enough to keep one table per block.
    const std::size_t nb_bread = want.bread ? p * p : 0;
    const bool in_table = group != nullptr && !row_scores && n_groups * padded(p) <= kMaxUnitTable;
    const std::size_t size = nb_bread + 6 + (in_table ? n_groups * padded(p) : 0);
    const parallel::Blocks blocks = pass_blocks(n, in_table);
    const FinalRows rows = pick_rows<FinalRows, PickFinal>(family, link);
    const FinalBlock block = final_block_for(rd);
    const BlockJob job{cols, p, y, w, beta, &rd, group, false, false};
    // Score factor of each row (0 on rows outside the fit), for totals kept
    // apart: every row's written by its block (orvan/fresh.hpp, not zeroed).
    const bool keep_score = group && !in_table;
    const std::unique_ptr<double, decltype(&std::free)> own(
        keep_score && !row_scores ? static_cast<double*>(fresh_bytes(n * sizeof(double))) : nullptr,
        &std::free);
    double* const score = row_scores ? row_scores : own.get();
    std::vector<double> out;
    parallel::fold_blocks(blocks, rd.threads, size, out, [&](std::size_t b, double* table) {
        double* st = table + nb_bread;
        block(job, rows, null_mu, want, blocks.begin(b), blocks.end(b), table, st,
              in_table ? st + 6 : nullptr, score);
    });
    FinalStats s;
    s.row_scores = row_scores != nullptr;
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
        unpad_totals(st + 6, n_groups, p, totals);
    } else if (group && !row_scores) {
        unit_totals(cols, n, p, score, group, n_groups, rd, totals);
    }
    return s;
}

namespace {

// One block of weight_sums: table += (rows, sum w, sum w y, binary rows), four
// lanes each (lane l takes the rows i0 + 4k + l), added as (l0 + l1) + (l2 + l3).
ORVAN_INLINE void weight_sums_body(const double* w, const double* y, std::size_t i0, std::size_t i1,
                                   double scale, double* table) {
    v4d cnt = splat(0.0), sw = splat(0.0), swy = splat(0.0), bin = splat(0.0);
    const v4d sc = splat(scale);
    const auto add = [&](v4d w4, v4d y4) {
        const v4u ok = (v4u)(w4 > splat(0.0)) & finite(w4);
        const v4d ws = w4 * sc;
        cnt += select(ok, splat(1.0), splat(0.0));
        sw += select(ok, ws, splat(0.0));
        swy += select(ok, ws * y4, splat(0.0));
        bin += select(ok & ((v4u)(y4 == splat(0.0)) | (v4u)(y4 == splat(1.0))), splat(1.0), splat(0.0));
    };
    std::size_t i = i0;
    if (y) {
        for (; i + 4 <= i1; i += 4) add(load4(w + i), load4(y + i));
    } else {
        for (; i + 4 <= i1; i += 4) add(load4(w + i), splat(0.0));
    }
    if (i < i1) {
        double wt[4] = {0, 0, 0, 0}, yt[4] = {0, 0, 0, 0};
        for (std::size_t l = 0; i + l < i1; ++l) wt[l] = w[i + l], yt[l] = y ? y[i + l] : 0.0;
        add(load4(wt), load4(yt));
    }
    table[0] += hsum(cnt);
    table[1] += hsum(sw);
    table[2] += y ? hsum(swy) : 0.0;
    table[3] += y ? hsum(bin) : 0.0;
}

void weight_sums_portable(const double* w, const double* y, std::size_t i0, std::size_t i1, double scale,
                          double* table) {
    weight_sums_body(w, y, i0, i1, scale, table);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void weight_sums_avx2(const double* w, const double* y, std::size_t i0,
                                                      std::size_t i1, double scale, double* table) {
    weight_sums_body(w, y, i0, i1, scale, table);
}
#endif

}  // namespace

WeightSums weight_sums(const double* w, const double* y, std::size_t n, std::size_t threads, double scale) {
    const parallel::Blocks blocks(n, parallel::kBlockRows, std::size_t{1} << 12);
    auto block = &weight_sums_portable;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (use_wide(Reading{})) block = &weight_sums_avx2;
#endif
    std::vector<double> out;
    parallel::fold_blocks(blocks, threads, 4, out, [&](std::size_t b, double* table) {
        block(w, y, blocks.begin(b), blocks.end(b), scale, table);
    });
    WeightSums s;
    s.rows = static_cast<std::size_t>(out[0]);
    s.weight = out[1];
    s.weighted_y = out[2];
    s.binary = static_cast<std::size_t>(out[3]);
    return s;
}

}  // namespace orvan::glm

namespace orvan::glm {

namespace {

// Rows of score totals per panel (a multiple of blocked::kTileN) and
// columns of R per step of the solves.
constexpr std::size_t kInfluencePanel = 64;
constexpr std::size_t kSolveStep = 32;

// Rows of a panel held in registers at a time by the solves' columns.
constexpr std::size_t kSolveRows = 32;
static_assert(kInfluencePanel % kSolveRows == 0 && kSolveRows % 4 == 0, "whole registers of a panel's rows");

// One column j of a solve on kSolveRows rows of a panel (P: the panel from
// those rows, column k at P + k * kInfluencePanel): column j less c[k * step]
// times column k for k = k0 .. k1 - 1 in turn, then over `diag`, held in
// registers throughout. Each row sees the operations, in their order, of
// one column of rows at a time (no product fused with its difference).
ORVAN_INLINE void solve_column(double* P, std::size_t j, std::size_t k0, std::size_t k1, const double* c,
                               std::size_t step, double diag) {
    constexpr std::size_t L = kInfluencePanel, V = kSolveRows / 4;
    double* pj = P + j * L;
    blocked::lanes4 acc[V];
    for (std::size_t v = 0; v < V; ++v) acc[v] = blocked::read4(pj + 4 * v);
    for (std::size_t k = k0; k < k1; ++k) {
        const blocked::lanes4 ck = blocked::repeat4(c[k * step]);
        const double* pk = P + k * L;
        for (std::size_t v = 0; v < V; ++v) acc[v] = acc[v] - ck * blocked::read4(pk + 4 * v);
    }
    const blocked::lanes4 dv = blocked::repeat4(diag);
    for (std::size_t v = 0; v < V; ++v) blocked::write4(pj + 4 * v, acc[v] / dv);
}

// The solves of one panel of rows, held column by column in P (column j at
// P + j * kInfluencePanel, rows past the panel's own zero). Forward, through
// R': the columns in steps [j0, j1), each step first less the products of
// the columns before it (one blocked product), then column by column less
// R[k, j] u_k for k = j0 .. j - 1 and over R[j, j]. Back, through R: the
// steps from the last, each first less the products of the columns after it
// (R' read from Rt), then column by column less R[j, k] v_k for k = j + 1 ..
// j1 - 1 and over R[j, j]. Every row of P sees the same operations in the
// same order whatever the other rows of its panel.
ORVAN_INLINE void solve_panel(double* P, std::size_t p, const double* R, const double* Rt) {
    constexpr std::size_t L = kInfluencePanel;
    for (std::size_t j0 = 0; j0 < p; j0 += kSolveStep) {
        const std::size_t j1 = std::min(p, j0 + kSolveStep);
        if (j0) blocked::add_products<true>(j1 - j0, L, j0, R + j0, p, P, L, P + j0 * L, L);
        for (std::size_t r0 = 0; r0 < L; r0 += kSolveRows)
            for (std::size_t j = j0; j < j1; ++j) solve_column(P + r0, j, j0, j, R + j, p, R[j * p + j]);
    }
    const std::size_t steps = (p + kSolveStep - 1) / kSolveStep;
    for (std::size_t s = steps; s-- > 0;) {
        const std::size_t j0 = s * kSolveStep, j1 = std::min(p, j0 + kSolveStep);
        if (j1 < p)
            blocked::add_products<true>(j1 - j0, L, p - j1, Rt + j1 * p + j0, p, P + j1 * L, L, P + j0 * L,
                                        L);
        for (std::size_t r0 = 0; r0 < L; r0 += kSolveRows)
            for (std::size_t j = j1; j-- > j0;)
                solve_column(P + r0, j, j + 1, j1, R + j * p, 1, R[j * p + j]);
    }
}

// The rows of T, its nonzero entries row by row (T is mostly a diagonal).
struct SparseRows {
    std::vector<std::size_t> start, col;
    std::vector<double> val;
    SparseRows(const double* T, std::size_t q, std::size_t p) : start(q + 1, 0) {
        for (std::size_t r = 0; r < q; ++r) {
            for (std::size_t k = 0; k < p; ++k) {
                if (T[r * p + k] != 0.0) {
                    col.push_back(k);
                    val.push_back(T[r * p + k]);
                }
            }
            start[r + 1] = col.size();
        }
    }
};

// The rows' totals: `totals` (row-major n x p), or else formed from the
// model columns and the rows' score factors as the final pass forms them
// for a design of one row per group (unit_totals).
struct InfluenceJob {
    const double* totals;
    const double* const* cols;
    const double* score;
    const Reading* rd;
    std::size_t p;
    const double* R;
    const double* Rt;
    const double* d;
    const SparseRows* T;
    std::size_t q;
    double* out;
};

// Rows [i0, i1) of the job, panel by panel: over d, the solves, over d
// again, then T's nonzero entries in column order (through Q, q panel
// columns).
ORVAN_INLINE void influence_body(const InfluenceJob& job, std::size_t i0, std::size_t i1, double* P,
                                 double* Q) {
    constexpr std::size_t L = kInfluencePanel;
    const std::size_t p = job.p;
    const SparseRows& T = *job.T;
    for (std::size_t b0 = i0; b0 < i1; b0 += L) {
        const std::size_t m = std::min(L, i1 - b0);
        for (std::size_t j = 0; j < p; ++j) {
            double* __restrict pj = P + j * L;
            const double dj = job.d[j];
            if (job.totals) {
                for (std::size_t r = 0; r < m; ++r) pj[r] = job.totals[(b0 + r) * p + j] / dj;
            } else {
                const Reading& rd = *job.rd;
                const double* __restrict c = job.cols[j];
                const std::size_t step = rd.repeated && rd.repeated[j] ? 0 : 1;
                const double mj = rd.centre ? rd.centre[j] : 0.0;
                const double sc = rd.scale ? rd.scale[j] : 1.0;
                const double* __restrict sr = job.score + b0;
                const double* __restrict cr = c + b0 * step;
                // (the product taken on every row, kept where the score is not 0)
                const auto put = [&](std::size_t r, double x) {
                    const double v = 0.0 + sr[r] * ((x - mj) * sc);
                    pj[r] = (sr[r] == 0.0 ? 0.0 : v) / dj;
                };
                if (step) {
                    for (std::size_t r = 0; r < m; ++r) put(r, cr[r]);
                } else {
                    for (std::size_t r = 0; r < m; ++r) put(r, c[0]);
                }
            }
            for (std::size_t r = m; r < L; ++r) pj[r] = 0.0;
        }
        solve_panel(P, p, job.R, job.Rt);
        for (std::size_t j = 0; j < p; ++j) {
            double* __restrict pj = P + j * L;
            const double dj = job.d[j];
            for (std::size_t r = 0; r < m; ++r) pj[r] /= dj;
        }
        // T's rows along the panel's rows (Q holds them column by column),
        // each entry's products summed in T's order of columns from 0
        for (std::size_t row = 0; row < job.q; ++row) {
            double* __restrict qr = Q + row * L;
            for (std::size_t r = 0; r < L; ++r) qr[r] = 0.0;
            for (std::size_t e = T.start[row]; e < T.start[row + 1]; ++e) {
                const double v = T.val[e];
                const double* __restrict pc = P + T.col[e] * L;
                for (std::size_t r = 0; r < L; ++r) qr[r] += v * pc[r];
            }
        }
        for (std::size_t r = 0; r < m; ++r) {
            double* __restrict o = job.out + (b0 + r) * job.q;
            for (std::size_t row = 0; row < job.q; ++row) o[row] = Q[row * L + r];
        }
    }
}

void influence_portable(const InfluenceJob& job, std::size_t i0, std::size_t i1, double* P, double* Q) {
    influence_body(job, i0, i1, P, Q);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same code for AVX2 registers (no fused products: the same bits).
__attribute__((target("avx2"))) void influence_avx2(const InfluenceJob& job, std::size_t i0, std::size_t i1,
                                                    double* P, double* Q) {
    influence_body(job, i0, i1, P, Q);
}
#endif

}  // namespace

namespace {

void run_influence(InfluenceJob job, std::size_t n, const double* T, std::size_t threads, bool portable) {
    const std::size_t p = job.p, q = job.q;
    const SparseRows sparse(T, q, p);
    std::vector<double> Rt(p * p);
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = 0; b < p; ++b) Rt[b * p + a] = job.R[a * p + b];
    job.Rt = Rt.data();
    job.T = &sparse;
    auto body = &influence_portable;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    Reading wide;
    wide.portable = portable;
    if (use_wide(wide)) body = &influence_avx2;
#else
    (void)portable;
#endif
    // Panels within fixed blocks of rows: each row's result depends on
    // nothing but the row, so neither the panels nor the threads change a bit.
    const parallel::Blocks blocks(n, parallel::kBlockRows, n / parallel::kBlockRows + 1);
    parallel::for_each_block(blocks.count, threads, [&](std::size_t b) {
        std::vector<double> panel(p * kInfluencePanel), mapped(q * kInfluencePanel);
        body(job, blocks.begin(b), blocks.end(b), panel.data(), mapped.data());
    });
}

}  // namespace

void influence_rows(const double* totals, std::size_t n, std::size_t p, const double* R_scaled,
                    const double* d, const double* T, std::size_t q, double* out, std::size_t threads,
                    bool portable) {
    run_influence({totals, nullptr, nullptr, nullptr, p, R_scaled, nullptr, d, nullptr, q, out}, n, T,
                  threads, portable);
}

void influence_of_rows(const double* const* cols, const double* score, std::size_t n, std::size_t p,
                       const Reading& reading, const double* R_scaled, const double* d, const double* T,
                       std::size_t q, double* out) {
    run_influence({nullptr, cols, score, &reading, p, R_scaled, nullptr, d, nullptr, q, out}, n, T,
                  reading.threads, reading.portable);
}

}  // namespace orvan::glm
