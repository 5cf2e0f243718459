/*
 * Checks the weighted least-squares kernels of the GLM fit: cross-products, score totals per
 * group, the IRLS and final passes, and the influence rows solved from those totals. Small cases
 * are worked by hand, and larger ones are compared with plain loops or long double sums. Other
 * cases run the same data down two roads (wide or portable code, one or four threads, uniform or
 * mixed tiles) and demand equal bits. A shared helper flattens nearly all the results of both
 * passes into one vector, so a single memcmp covers them.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "check.hpp"
#include "orvan/glm.hpp"
#include "orvan/parallel.hpp"

using orvan::glm::score_totals;
using orvan::glm::weighted_crossprod;

// Each entry is the sum over rows of w times two columns: the off-diagonal is 2*1*2 + 0 + 1*1*(-1)
// = 3 and the last is 2*4 + 0 + 1*1 = 9. z is passed unweighted and multiplied by w inside, so the
// 5 in the row of weight 0 adds nothing.
TEST_CASE("glm: weighted cross-products, full symmetric matrix") {
    // X (3 x 2) = [[1, 2], [1, 0], [1, -1]], w = (2, 0, 1), z = (1, 5, 3).
    const std::vector<double> X{1, 2, 1, 0, 1, -1};
    const std::vector<double> w{2, 0, 1};
    const std::vector<double> z{1, 5, 3};
    // Filled with 9 so that a kernel adding to its outputs instead of overwriting them would fail.
    std::vector<double> xtwx(4, 9.0), xtwz(2, 9.0);
    weighted_crossprod(X.data(), 3, 2, w.data(), z.data(), xtwx.data(), xtwz.data());
    CHECK_ALL_NEAR(xtwx, (std::vector<double>{3, 3, 3, 9}), 0.0);
    CHECK_ALL_NEAR(xtwz, (std::vector<double>{2 + 3, 4 - 3}), 0.0);
    // Without z the vector is left alone.
    xtwz.assign(2, 9.0);
    weighted_crossprod(X.data(), 3, 2, w.data(), nullptr, xtwx.data(), xtwz.data());
    CHECK_ALL_NEAR(xtwx, (std::vector<double>{3, 3, 3, 9}), 0.0);
    CHECK_ALL_NEAR(xtwz, (std::vector<double>{9, 9}), 0.0);
}

// The output is one row per group, one entry per column. Group 0 has only the last row, 3 * (1, 4)
// = (3, 12); group 1 has 0.5 * (1, 2) - 1 * (1, -1) = (-0.5, 2). The row coded -1 enters neither.
TEST_CASE("glm: score totals per group, negative codes skipped") {
    const std::vector<double> X{1, 2, 1, 0, 1, -1, 1, 4};
    const std::vector<double> r{0.5, 2, -1, 3};
    const std::vector<std::int32_t> g{1, -1, 1, 0};
    std::vector<double> out(4, 7.0);
    score_totals(X.data(), 4, 2, r.data(), g.data(), 2, out.data());
    CHECK_ALL_NEAR(out, (std::vector<double>{3, 12, -0.5, 2}), 0.0);
}

namespace {

// X = [[1, 2], [1, 0], [1, -1]] by columns, y = (3, 1, 0), w = (2, 1, 1), beta = (0.5, 1):
// mu = (2.5, 0.5, -0.5) and every residual is 0.5.
const std::vector<double> kC0{1, 1, 1}, kC1{2, 0, -1};
// Holds pointers into the two vectors above, so they must be defined before it: globals of one
// source file are initialised in the order they are written.
const double* const kCols[] = {kC0.data(), kC1.data()};
const std::vector<double> kY{3, 1, 0}, kW{2, 1, 1}, kBeta{0.5, 1};

}  // namespace

// With the identity link the working weights are w itself, which sum to 4. xtwr is built from
// residuals, not from a working response: 0.5 * (2 + 1 + 1) = 2 for the constant and 0.5 * (2*2 +
// 0 - 1) = 1.5 for the second column. The deviance is the sum of w times the squared residual, 4 *
// 0.25 = 1.
TEST_CASE("glm: one IRLS pass, Gaussian identity") {
    std::vector<double> xtwx(4, 9.0), xtwr(2, 9.0);
    const auto s =
        orvan::glm::irls_pass(kCols, 3, 2, kY.data(), kW.data(), kBeta.data(), orvan::glm::Family::Gaussian,
                              orvan::glm::Link::Identity, true, xtwx.data(), xtwr.data());
    CHECK_ALL_NEAR(xtwx, (std::vector<double>{4, 3, 3, 9}), 1e-15);
    CHECK_ALL_NEAR(xtwr, (std::vector<double>{2, 1.5}), 1e-15);
    CHECK_NEAR(s.deviance, 1.0, 1e-15);
    CHECK_NEAR(s.working_weight_sum, 4.0, 1e-15);
    CHECK_EQ(s.n_nonfinite, 0u);
}

TEST_CASE("glm: one IRLS pass, binomial logit at zero") {
    // mu = 1/2 everywhere: working weights w/4, score sum w (y - 1/2) x, deviance 2 log 2 per unit weight.
    const std::vector<double> y{1, 0, 1}, w{1, 2, 1}, beta{0, 0};
    std::vector<double> xtwx(4), xtwr(2);
    const auto s =
        orvan::glm::irls_pass(kCols, 3, 2, y.data(), w.data(), beta.data(), orvan::glm::Family::Binomial,
                              orvan::glm::Link::Logit, true, xtwx.data(), xtwr.data());
    // The working weights are (0.25, 0.5, 0.25): they sum to 1, times x give 0.5 + 0 - 0.25 =
    // 0.25, and times x squared give 1 + 0 + 0.25 = 1.25.
    CHECK_ALL_NEAR(xtwx, (std::vector<double>{1, 0.25, 0.25, 1.25}), 1e-15);
    // The score uses w and not w/4: 0.5 - 1 + 0.5 = 0 for the constant, and 0.5*2 + 0 - 0.5*1 =
    // 0.5 for the second column.
    CHECK_ALL_NEAR(xtwr, (std::vector<double>{0, 0.5}), 1e-15);
    CHECK_NEAR(s.deviance, 8 * std::log(2.0), 1e-14);
}

TEST_CASE("glm: IRLS cross-products over several blocks match plain sums") {
    // 1100 rows (three blocks of rows) and five columns (pairs and an odd one).
    const std::size_t n = 1100, p = 5;
    std::vector<std::vector<double>> cols(p, std::vector<double>(n));
    std::vector<double> y(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) cols[j][i] = j == 0 ? 1.0 : std::sin(double(i * (j + 3)) * 0.37);
        y[i] = std::cos(double(i) * 0.11);
        w[i] = 1.0 + double(i % 7) * 0.25;
    }
    const double* ptrs[p];
    for (std::size_t j = 0; j < p; ++j) ptrs[j] = cols[j].data();
    // The coefficient of 0 takes its column out of eta but not out of the cross-products, which
    // still need it.
    const std::vector<double> beta{0.1, -0.2, 0.3, 0.0, 0.5};
    std::vector<double> xtwx(p * p), xtwr(p), want_xx(p * p, 0.0), want_xr(p, 0.0);
    orvan::glm::irls_pass(ptrs, n, p, y.data(), w.data(), beta.data(), orvan::glm::Family::Gaussian,
                          orvan::glm::Link::Identity, true, xtwx.data(), xtwr.data());
    for (std::size_t i = 0; i < n; ++i) {
        double eta = 0.0;
        for (std::size_t j = 0; j < p; ++j) eta += cols[j][i] * beta[j];
        for (std::size_t j = 0; j < p; ++j) {
            want_xr[j] += w[i] * (y[i] - eta) * cols[j][i];
            // All p * p entries are summed directly, without using symmetry, so a triangle that
            // the pass failed to mirror would show up.
            for (std::size_t k = 0; k < p; ++k) want_xx[j * p + k] += w[i] * cols[j][i] * cols[k][i];
        }
    }
    CHECK_ALL_NEAR(xtwx, want_xx, 1e-12);
    CHECK_ALL_NEAR(xtwr, want_xr, 1e-12);
}

// The weighted residuals are (1, 0.5, 0.5). Unit 0 takes rows 0 and 2, 1 * (1, 2) + 0.5 * (1, -1)
// = (1.5, 1.5), and unit 1 takes row 1, 0.5 * (1, 0) = (0.5, 0). The Pearson sum is the plain
// total of those residuals, 2, and its companion the sum of w times the squared residual, 1.
TEST_CASE("glm: the final pass, Gaussian identity") {
    const std::vector<std::int32_t> group{0, 1, 0};
    std::vector<double> bread(4), totals(4, 9.0);
    const orvan::glm::FinalWants want;
    const auto s = orvan::glm::final_pass(kCols, 3, 2, kY.data(), kW.data(), kBeta.data(),
                                          orvan::glm::Family::Gaussian, orvan::glm::Link::Identity, 1.0,
                                          group.data(), 2, want, bread.data(), totals.data());
    CHECK_ALL_NEAR(bread, (std::vector<double>{4, 3, 3, 9}), 1e-15);
    CHECK_ALL_NEAR(totals, (std::vector<double>{1.5, 1.5, 0.5, 0}), 1e-15);
    CHECK_NEAR(s.deviance, 1.0, 1e-15);
    // The sum is 2 * (3 - 1)^2 + 0 + 1 * (0 - 1)^2 = 9.
    CHECK_NEAR(s.null_deviance, 9.0, 1e-15);  // at the constant mean 1
    CHECK_NEAR(s.weight_sum, 4.0, 1e-15);
    CHECK_NEAR(s.pearson_sum, 2.0, 1e-15);
    CHECK_NEAR(s.pearson_sq, 1.0, 1e-15);
}

namespace {

// Everything a pass returns, as bits.
std::vector<double> pass_outputs(const std::vector<std::vector<double>>& cols, const std::vector<double>& y,
                                 const std::vector<double>& w, const std::vector<double>& beta,
                                 orvan::glm::Family f, orvan::glm::Link l, bool portable) {
    const std::size_t n = y.size(), p = cols.size(), G = 5;
    std::vector<const double*> ptrs;
    for (const auto& c : cols) ptrs.push_back(c.data());
    std::vector<std::int32_t> group(n);
    // Codes cycle through -1, 0, 1, 2, 3, 4 (7i and i leave the same remainder by 6), so every
    // sixth row belongs to no unit and all five units get rows.
    for (std::size_t i = 0; i < n; ++i) group[i] = static_cast<std::int32_t>(i * 7 % (G + 1)) - 1;
    // One entry per column, so callers may pass at most three columns. The centre 1e9 suits the
    // second column of the callers' data, which lies within 3 of it.
    const std::vector<double> centre{0.0, 1e9, -3.0}, scale{1.0, 0.5, 0.25};
    orvan::glm::Reading rd;
    rd.centre = centre.data();
    rd.scale = scale.data();
    rd.weight_factor = 0.75;
    rd.portable = portable;
    orvan::glm::PassExtras ex;
    ex.group = group.data();
    ex.n_groups = G;
    ex.null_deviance = true;
    ex.null_mu = 0.4;
    ex.pearson = true;
    std::vector<double> xtwx(p * p), xtwr(p), totals(G * p);
    const auto s = orvan::glm::irls_pass(ptrs.data(), n, p, y.data(), w.data(), beta.data(), f, l, true,
                                         xtwx.data(), xtwr.data(), rd, ex, totals.data());
    // The order matters to callers: they read entry 0 as the deviance and entry 2 as the count of
    // non-finite values.
    std::vector<double> out{s.deviance,   s.working_weight_sum, double(s.n_nonfinite), s.null_deviance,
                            s.weight_sum, s.pearson_sum,        s.pearson_sq};
    out.insert(out.end(), xtwx.begin(), xtwx.end());
    out.insert(out.end(), xtwr.begin(), xtwr.end());
    out.insert(out.end(), totals.begin(), totals.end());
    std::vector<double> bread(p * p), ftot(G * p);
    orvan::glm::FinalWants want;
    const auto fs = orvan::glm::final_pass(ptrs.data(), n, p, y.data(), w.data(), beta.data(), f, l, 0.4,
                                           group.data(), G, want, bread.data(), ftot.data(), rd);
    out.push_back(fs.deviance);
    out.insert(out.end(), bread.begin(), bread.end());
    out.insert(out.end(), ftot.begin(), ftot.end());
    return out;
}

}  // namespace

TEST_CASE("glm: the code for wide registers gives the bits of the portable code") {
    // 1003 rows: tiles of rows and a last one short of a whole vector; rows of
    // weight 0 holding NaN; covariates near 1e9; binary and fractional
    // responses; means driven to the clipping bounds.
    const std::size_t n = 1003;
    std::vector<std::vector<double>> cols(3, std::vector<double>(n));
    std::vector<double> yb(n), yf(n), yc(n), yp(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double u = std::sin(double(i) * 0.7);
        cols[0][i] = 1.0;
        cols[1][i] = 1e9 + 3.0 * std::cos(double(i) * 1.3);
        // Every 97th row swings by up to 400, which drives eta far out and the logistic means to
        // their bounds; the other rows stay within 1 of -3.
        cols[2][i] = -3.0 + (i % 97 == 0 ? 400.0 * u : u);
        yb[i] = u > 0.1 ? 1.0 : 0.0;
        // Stays between 0.05 and 0.95, so both logarithms of the binomial deviance are needed on
        // every row.
        yf[i] = 0.5 + 0.45 * u;
        yc[i] = 2.0 * u + 1e-3 * double(i);
        yp[i] = double(i % 5);
        w[i] = i % 11 == 3 ? 0.0 : 1.0 + 0.5 * std::cos(double(i));
        // The third column is shared by all the cases, so each of them meets NaN in rows of weight
        // 0, including the two whose responses stay finite.
        if (w[i] == 0.0) cols[2][i] = yb[i] = yc[i] = std::nan("");
    }
    using orvan::glm::Family;
    using orvan::glm::Link;
    const std::vector<double> beta{0.2, 0.8, 0.6};
    const struct {
        const std::vector<double>* y;
        Family f;
        Link l;
    } cases[] = {{&yb, Family::Binomial, Link::Logit},
                 {&yf, Family::Binomial, Link::Logit},
                 {&yc, Family::Gaussian, Link::Identity},
                 {&yp, Family::Poisson, Link::Log}};
    for (const auto& c : cases) {
        const auto wide = pass_outputs(cols, *c.y, w, beta, c.f, c.l, false);
        const auto portable = pass_outputs(cols, *c.y, w, beta, c.f, c.l, true);
        CHECK_EQ(wide.size(), portable.size());
        // Comparing bytes also tells -0.0 from 0.0, which == would miss.
        CHECK(std::memcmp(wide.data(), portable.data(), wide.size() * sizeof(double)) == 0);
        // Two passes spoiled in the same way could still agree bit for bit, so the deviance must
        // also be finite and the count of non-finite values 0.
        CHECK(std::isfinite(wide[0]) && wide[2] == 0.0);
    }
}

TEST_CASE("glm: rows of weight 0 at any places leave both passes as if they held 0") {
    // Half the rows of weight 0, scattered (and runs of them: whole vectors
    // and tiles, a tile with one live row): whatever those rows hold (NaN,
    // infinities, huge values) every output of the passes keeps the bits it
    // has where they hold 0, in the wide code and the portable code alike.
    const std::size_t n = 1003;
    std::vector<std::vector<double>> cols(3, std::vector<double>(n));
    std::vector<double> yb(n), yc(n), yp(n), w(n);
    std::uint64_t h = 88172645463325252ULL;
    for (std::size_t i = 0; i < n; ++i) {
        // A xorshift generator from a fixed seed: the scattered rows look irregular but are the
        // same on every run. It steps once per row, used or not.
        h ^= h << 13, h ^= h >> 7, h ^= h << 17;
        const double u = std::sin(double(i) * 0.7);
        cols[0][i] = 1.0;
        cols[1][i] = 1e9 + 3.0 * std::cos(double(i) * 1.3);
        cols[2][i] = -3.0 + u;
        yb[i] = u > 0.1 ? 1.0 : 0.0;
        yc[i] = 2.0 * u + 1e-3 * double(i);
        yp[i] = double(i % 5);
        // Three patterns: below row 256 the low bit of h scatters the zeros; rows 256 to 383 are
        // all out but for row 300, which leaves a single live row among dead ones; rows 600 to 639
        // are one solid run.
        const bool out = (i >= 256 && i < 384 && i != 300) || (i >= 600 && i < 640) || (i < 256 && (h & 1));
        w[i] = out ? 0.0 : 1.0 + 0.5 * std::cos(double(i));
    }
    using orvan::glm::Family;
    using orvan::glm::Link;
    const std::vector<double> beta{0.2, 0.8, 0.6};
    const double junk[] = {std::nan(""), INFINITY, -INFINITY, 1e300};
    // The last case pairs the Gaussian family with the log link, the only one here that is not
    // canonical. The mean then stays in both the score and the working weights instead of
    // cancelling, so junk has more places to get in.
    const struct {
        const std::vector<double>* y;
        Family f;
        Link l;
    } cases[] = {{&yb, Family::Binomial, Link::Logit},
                 {&yc, Family::Gaussian, Link::Identity},
                 {&yp, Family::Poisson, Link::Log},
                 {&yc, Family::Gaussian, Link::Log}};
    for (const auto& c : cases) {
        std::vector<double> first;
        for (const bool portable : {false, true}) {
            // Copied afresh so that the zeros written here do not carry over to the junk runs,
            // which start from the same original columns. The constant column keeps its 1 in both.
            auto zc = cols;
            auto zy = *c.y;
            for (std::size_t i = 0; i < n; ++i)
                if (w[i] == 0.0) zc[1][i] = zc[2][i] = zy[i] = 0.0;
            const auto want = pass_outputs(zc, zy, w, beta, c.f, c.l, portable);
            for (const double v : junk) {
                auto jc = cols;
                auto jy = *c.y;
                for (std::size_t i = 0; i < n; ++i)
                    if (w[i] == 0.0) jc[1][i] = jc[2][i] = jy[i] = v;
                const auto got = pass_outputs(jc, jy, w, beta, c.f, c.l, portable);
                CHECK_EQ(got.size(), want.size());
                CHECK(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)) == 0);
            }
            CHECK(std::isfinite(want[0]) && want[2] == 0.0);
            // Keeps the results of the wide run, so that the portable run on its turn is compared
            // with them as well as with its own junk runs.
            if (first.empty()) first = want;
            CHECK(std::memcmp(first.data(), want.data(), want.size() * sizeof(double)) == 0);
        }
    }
}

TEST_CASE("glm: the logistic pass against sums in long double") {
    // Binary and fractional responses (one or two logs a row), means at and
    // near the clipping bounds.
    const std::size_t n = 999;
    std::vector<double> x(n), y(n), w(n), one(n, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        // eta runs from about -27.2 to 27.8. The means reach the bounds 1e-10 and 1 - 1e-10 once
        // eta passes about 23 either way, since log(1e10) is 23.03, so rows fall on both sides of
        // that point.
        x[i] = 25.0 * std::sin(double(i) * 0.31);
        y[i] = i % 3 == 0 ? 0.0 : (i % 3 == 1 ? 1.0 : 0.5 + 0.4 * std::cos(double(i)));
        w[i] = 0.5 + double(i % 4);
    }
    const double* ptrs[2] = {one.data(), x.data()};
    const std::vector<double> beta{0.3, 1.1};
    std::vector<double> xtwx(4), xtwr(2);
    const auto s =
        orvan::glm::irls_pass(ptrs, n, 2, y.data(), w.data(), beta.data(), orvan::glm::Family::Binomial,
                              orvan::glm::Link::Logit, true, xtwx.data(), xtwr.data());
    long double dev = 0, a01 = 0, r1 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The means in double (as the pass forms them: near 1, 1 - mu keeps
        // only the digits of mu's rounding), the rest in long double.
        const double eta = std::min(30.0, std::max(-30.0, 0.3 + 1.1 * x[i]));
        const long double mu = std::min(0.9999999999, std::max(1e-10, 1.0 / (1.0 + std::exp(-eta))));
        long double d = 0;
        // Each term is left out when its factor is 0: at y = 0 the product would be 0 times minus
        // infinity, a NaN, though its limit is 0. The same holds for 1 - y below.
        if (y[i] > 0) d += y[i] * std::log(y[i] / mu);
        if (y[i] < 1) d += (1 - y[i]) * std::log((1 - y[i]) / (1 - mu));
        dev += w[i] * 2 * d;
        a01 += w[i] * mu * (1 - mu) * x[i];
        r1 += w[i] * (y[i] - mu) * x[i];
    }
    // Ratios make these relative tolerances, since the sums run over 999 rows and are not near 1
    // in size.
    CHECK_NEAR(s.deviance / double(dev), 1.0, 1e-13);
    CHECK_NEAR(xtwx[1] / double(a01), 1.0, 1e-12);
    CHECK_NEAR(xtwr[1] / double(r1), 1.0, 1e-12);
}

TEST_CASE("glm: unit totals of a pass over several blocks, on one thread and on four") {
    // Three blocks and a short tile; five columns (a table row of eight);
    // rows without a unit, rows of weight 0 holding NaN.
    const std::size_t n = 3 * 32768 + 77, p = 5, G = 7;
    // The columns lie within 1 in size and the coefficients add up to at most 1.1, so the means
    // stay well away from any clipping bound and the reference below can leave clipping out.
    std::vector<std::vector<double>> cols(p, std::vector<double>(n));
    std::vector<double> y(n), w(n);
    std::vector<std::int32_t> group(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) cols[j][i] = j == 0 ? 1.0 : std::sin(double(i * (j + 2)) * 0.13);
        y[i] = std::cos(double(i) * 0.07) > 0.2 ? 1.0 : 0.0;
        w[i] = i % 13 == 5 ? 0.0 : 1.0 + double(i % 5) * 0.5;
        if (w[i] == 0.0) cols[2][i] = y[i] = std::nan("");
        // 7919 leaves 7 when divided by 8, so the codes run -1, 6, 5, 4 and so on down to 0 and
        // repeat: neighbouring rows fall in different units and one row in eight has none.
        group[i] = static_cast<std::int32_t>((i * 7919) % (G + 1)) - 1;
    }
    std::vector<const double*> ptrs;
    for (const auto& c : cols) ptrs.push_back(c.data());
    const std::vector<double> beta{0.1, -0.4, 0.3, 0.2, -0.1};
    std::vector<long double> want(G * p, 0.0L);
    for (std::size_t i = 0; i < n; ++i) {
        // Rows of weight 0 have to be skipped, not multiplied out: they hold NaN, and 0 times NaN
        // is NaN.
        if (w[i] == 0.0 || group[i] < 0) continue;
        double eta = 0.0;
        for (std::size_t j = 0; j < p; ++j) eta += cols[j][i] * beta[j];
        const long double mu = 1.0L / (1.0L + std::exp(-static_cast<long double>(eta)));
        for (std::size_t j = 0; j < p; ++j)
            want[static_cast<std::size_t>(group[i]) * p + j] += w[i] * (y[i] - mu) * cols[j][i];
    }
    std::vector<std::vector<double>> got;
    for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
        orvan::glm::Reading rd;
        rd.threads = threads;
        orvan::glm::PassExtras ex;
        ex.group = group.data();
        ex.n_groups = G;
        std::vector<double> xtwx(p * p), xtwr(p), totals(G * p, 9.0);
        orvan::glm::irls_pass(ptrs.data(), n, p, y.data(), w.data(), beta.data(),
                              orvan::glm::Family::Binomial, orvan::glm::Link::Logit, true, xtwx.data(),
                              xtwr.data(), rd, ex, totals.data());
        for (std::size_t k = 0; k < G * p; ++k) CHECK_NEAR(totals[k], double(want[k]), 1e-9);
        got.push_back(totals);
        got.back().insert(got.back().end(), xtwx.begin(), xtwx.end());
        got.back().insert(got.back().end(), xtwr.begin(), xtwr.end());
    }
    // Floating-point sums depend on the order of adding, so equal bits require that the way blocks
    // are combined does not depend on the number of threads.
    CHECK(std::memcmp(got[0].data(), got[1].data(), got[0].size() * sizeof(double)) == 0);
}

TEST_CASE("glm: a logistic tile with one eta on every row gives the bits of the row-by-row road") {
    // At the start values only the intercept's coefficient is not 0. The same
    // rows with one more row of weight 0 (eta 0 there) go row by row.
    const std::size_t n = 103;
    std::vector<double> one(n + 1, 1.0), x(n + 1), y(n + 1), w(n + 1);
    for (std::size_t i = 0; i <= n; ++i) {
        x[i] = 3.0 * std::sin(double(i) * 0.9);
        y[i] = std::cos(double(i) * 1.7) > 0.3 ? 1.0 : 0.0;
        w[i] = 0.5 + double(i % 6);
    }
    // This row is read only when k is 1. Its weight of 0 must keep it out of every sum, so both
    // runs have the same exact answer and differ only in the road taken.
    w[n] = 0.0;
    x[n] = std::nan("");
    const double* ptrs[2] = {one.data(), x.data()};
    // 0.4 gives an ordinary mean, while -31 and 29.5 put the mean beyond 1e-10 and 1 - 1e-10, so
    // the clipped values are compared too.
    for (const double b0 : {0.4, -31.0, 29.5}) {
        const std::vector<double> beta{b0, 0.0};
        for (const bool portable : {false, true}) {
            orvan::glm::Reading rd;
            rd.portable = portable;
            std::vector<double> out[2];
            for (std::size_t k = 0; k < 2; ++k) {
                std::vector<double> xtwx(4), xtwr(2);
                const auto s = orvan::glm::irls_pass(ptrs, n + k, 2, y.data(), w.data(), beta.data(),
                                                     orvan::glm::Family::Binomial, orvan::glm::Link::Logit,
                                                     true, xtwx.data(), xtwr.data(), rd);
                out[k] = {s.deviance, s.working_weight_sum, double(s.n_nonfinite)};
                out[k].insert(out[k].end(), xtwx.begin(), xtwx.end());
                out[k].insert(out[k].end(), xtwr.begin(), xtwr.end());
            }
            CHECK(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(double)) == 0);
            CHECK(std::isfinite(out[0][0]) && out[0][2] == 0.0);
        }
    }
}

// Each output row is T times the solution v of R'R v = totals. For row 0 the totals are (-3, 0),
// so v = (-1.5, 1.5) and the output is (-1.5 + 4.5, 1.5, -3) = (3, 1.5, -3).
TEST_CASE("glm: influence rows, solved row by row and mapped, on one thread and on four") {
    // R = [[2, 1], [0, 1]] has R'R = [[4, 2], [2, 2]], whose inverse is
    // [[0.5, -0.5], [-0.5, 1]]; with its columns scaled by d = (2, sqrt 2).
    const double r2 = std::sqrt(2.0);
    // The kernel takes R as a factor with scaled columns and the scales apart: column 2 is (1/r2,
    // 1/r2), and times r2 it gives back (1, 1).
    const std::vector<double> Rs{1.0, 1.0 / r2, 0.0, 1.0 / r2};
    const std::vector<double> d{2.0, r2};
    const std::vector<double> T{1.0, 3.0, 0.0, 1.0, 2.0, 0.0};  // 3 x 2
    const std::size_t n = 3 * orvan::parallel::kBlockRows + 17;
    std::vector<double> totals(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        totals[2 * i] = double(i % 7) - 3.0;
        totals[2 * i + 1] = double(i % 5) * 0.25;
    }
    std::vector<double> one(3 * n), four(3 * n);
    orvan::glm::influence_rows(totals.data(), n, 2, Rs.data(), d.data(), T.data(), 3, one.data(), 1);
    orvan::glm::influence_rows(totals.data(), n, 2, Rs.data(), d.data(), T.data(), 3, four.data(), 4);
    // Once the two agree bit for bit, checking the values of one of them below is enough.
    CHECK(std::memcmp(one.data(), four.data(), one.size() * sizeof(double)) == 0);
    // The step shares no factor with 7 or 5, so successive samples fall on different combinations
    // of the two totals.
    for (std::size_t i = 0; i < n; i += 4099) {
        const double a = totals[2 * i], b = totals[2 * i + 1];
        const double v0 = 0.5 * a - 0.5 * b, v1 = -0.5 * a + b;
        CHECK_NEAR(one[3 * i], v0 + 3.0 * v1, 1e-13);
        CHECK_NEAR(one[3 * i + 1], v1, 1e-13);
        CHECK_NEAR(one[3 * i + 2], 2.0 * v0, 1e-13);
    }
}

TEST_CASE("glm: influence rows of many columns, wide code and portable code to the bit") {
    // 70 columns: the solves run in steps of columns, each a blocked product
    // (tiles whole and cut short) before the substitution within the step;
    // 131 rows, the last panel short. The code for wide registers gives the
    // bits of the portable code, and R'R times the result gives back the
    // totals.
    const std::size_t p = 70, n = 131;
    std::vector<double> R(p * p, 0.0), d(p), T(p * p, 0.0), totals(n * p);
    // Only the upper triangle is filled. The diagonal lies between 3 and 5 and the other entries
    // within 1, so no pivot comes near 0.
    for (std::size_t a = 0; a < p; ++a) {
        for (std::size_t b = a; b < p; ++b)
            R[a * p + b] = a == b ? 4.0 + std::cos(double(a)) : std::sin(double(a * p + b));
        // T is the identity, so the output is the solution itself and can be multiplied back
        // below.
        T[a * p + a] = 1.0;
    }
    for (std::size_t b = 0; b < p; ++b) {
        double s = 0.0;
        for (std::size_t a = 0; a <= b; ++a) s += R[a * p + b] * R[a * p + b];
        // d holds the length of each column, so the stored factor has columns of length 1. The
        // length must be complete before the column is divided by it.
        d[b] = std::sqrt(s);
        for (std::size_t a = 0; a <= b; ++a) R[a * p + b] /= d[b];
    }
    for (std::size_t i = 0; i < n * p; ++i) totals[i] = std::sin(double(i) * 0.37) * (1.0 + double(i % 13));
    std::vector<double> wide(n * p), portable(n * p);
    orvan::glm::influence_rows(totals.data(), n, p, R.data(), d.data(), T.data(), p, wide.data(), 1, false);
    orvan::glm::influence_rows(totals.data(), n, p, R.data(), d.data(), T.data(), p, portable.data(), 1,
                               true);
    CHECK(std::memcmp(wide.data(), portable.data(), wide.size() * sizeof(double)) == 0);
    // Steps of 13 end exactly on row 130, the last one, so the short panel is checked as well.
    for (std::size_t i = 0; i < n; i += 13) {
        // (R'R) v with R = Rs diag(d), against the row's totals
        std::vector<double> u(p, 0.0);
        // First u = R v, then R'u in the next loop: this undoes the two triangular solves in
        // reverse order, and each sum runs only over the filled triangle.
        for (std::size_t a = 0; a < p; ++a)
            for (std::size_t b = a; b < p; ++b) u[a] += R[a * p + b] * d[b] * wide[i * p + b];
        for (std::size_t b = 0; b < p; ++b) {
            double s = 0.0;
            for (std::size_t a = 0; a <= b; ++a) s += R[a * p + b] * d[b] * u[a];
            // The tolerance grows with the total, and the added 1 keeps it from vanishing where
            // the total is near 0.
            CHECK_NEAR(s, totals[i * p + b], 1e-9 * (1.0 + std::fabs(totals[i * p + b])));
        }
    }
}
