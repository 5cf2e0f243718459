#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "check.hpp"
#include "designs.hpp"
#include "orvan/taylor.hpp"
#include "orvan/ttest.hpp"

namespace ot = orvan::taylor;

namespace {

// Six rows in two strata of two PSUs each; two domains. The expected figures
// are worked out by hand from the textbook estimator: scores z_i, PSU totals
// t_hj, and V = sum_h n_h / (n_h - 1) sum_j (t_hj - mean_h t)^2.
// The design index: units (PSUs) 0..3, numbered stratum by stratum.
//   row  stratum  unit  y  w  x  domain
//    0      0      0    1  1  2    0
//    1      0      0    3  1  1    1
//    2      0      1    3  2  1    0
//    3      1      2    4  1  2    0
//    4      1      3    6  1  3    1
//    5      1      3    5  2  1    0
const std::vector<std::int32_t> kStratum{0, 0, 0, 1, 1, 1};
const std::vector<std::int32_t> kUnit{0, 0, 1, 2, 3, 3};
const std::vector<std::int32_t> kUnitStratum{0, 0, 1, 1};
const std::vector<std::int32_t> kStrata{0, 1};
const std::vector<double> kY{1, 3, 3, 4, 6, 5};
const std::vector<double> kW{1, 1, 2, 1, 1, 2};
const std::vector<double> kX{2, 1, 1, 2, 3, 1};
const std::vector<std::int32_t> kDomain{0, 1, 0, 0, 1, 0};
constexpr std::size_t kN = 6;
constexpr double kTol = 1e-13;

ot::DesignSpec design() { return orvan::test::unit_design(kUnit.data(), 4, kUnitStratum.data(), 2); }

// The same strata without PSUs: the units are the strata, the rows the PSUs.
ot::DesignSpec rows_design() { return orvan::test::unit_design(kStratum.data(), 2, kStrata.data(), 2, true); }

ot::DomainInput input(ot::Kind kind) {
    ot::DomainInput in;
    in.kind = kind;
    in.y = kY.data();
    in.w = kW.data();
    in.x = ot::needs_x(kind) ? kX.data() : nullptr;
    return in;
}

// The complete covariance: cov plus z' z when the kernel returned score rows.
std::vector<double> full_cov(const ot::DomainResult& r) {
    std::vector<double> c = r.cov;
    const std::size_t C = r.G * r.K;
    for (std::size_t j = 0; j < r.z.n_rows; ++j) {
        const double* row = r.z.values.data() + j * C;
        for (std::size_t a = 0; a < C; ++a)
            for (std::size_t b = 0; b < C; ++b) c[a * C + b] += row[a] * row[b];
    }
    return c;
}

}  // namespace

TEST_CASE("taylor: the design summary counts the units met") {
    const auto s = ot::design_summary(design(), kN);
    CHECK_EQ(s.df, std::int64_t{2});
    CHECK_EQ(s.n_strata, std::int64_t{2});
    CHECK_EQ(s.n_psus, std::int64_t{4});
    // Units no row names are not counted (rows 0..2: stratum 0 only).
    const auto part = ot::design_summary(design(), 3);
    CHECK_EQ(part.df, std::int64_t{1});
    CHECK_EQ(part.n_strata, std::int64_t{1});
    CHECK_EQ(part.n_psus, std::int64_t{2});
    // Without PSUs the rows are the PSUs.
    const auto r = ot::design_summary(rows_design(), kN);
    CHECK_EQ(r.df, std::int64_t{4});
    CHECK_EQ(r.n_psus, std::int64_t{6});
    // A unit id out of range is refused on every road that reads the ids.
    const std::vector<std::int32_t> bad{0, 0, 1, 4, 3, 3};
    auto d = design();
    d.unit = bad.data();
    CHECK_THROWS_AS(ot::design_summary(d, kN), ot::BadCode);
    auto rd = rows_design();
    rd.unit = bad.data();
    CHECK_THROWS_AS(ot::design_summary(rd, kN), ot::BadCode);
    auto in = input(ot::Kind::Mean);
    in.check_codes = true;
    for (bool want_z : {false, true}) {  // two passes / one pass
        in.want_z = want_z;
        CHECK_THROWS_AS(ot::domain_estimates(in, kN, d), ot::BadCode);
    }
}

TEST_CASE("taylor: stratified covariance of score totals") {
    // Scores of the whole-sample mean, times W = 8, in two columns (z and 2 z).
    const std::vector<double> z8{-2.75, -0.75, -1.5, 0.25, 2.25, 2.5};
    std::vector<double> scores;
    for (double v : z8) {
        scores.push_back(v / 8);
        scores.push_back(2 * v / 8);
    }
    std::vector<double> cov(4, -1.0);
    const auto s = ot::score_cov(scores.data(), kN, 2, design(), cov.data());
    const double v = 97.0 / 256;
    CHECK_ALL_NEAR(cov, (std::vector<double>{v, 2 * v, 2 * v, 4 * v}), kTol);
    CHECK_EQ(s.df, std::int64_t{2});
}

TEST_CASE("taylor: whole-sample mean, with fpc, score rows and the SRS comparator") {
    auto in = input(ot::Kind::Mean);
    in.want_srs = true;
    auto r = ot::domain_estimates(in, kN, design());
    CHECK_EQ(r.G, 1u);
    CHECK_EQ(r.K, 1u);
    CHECK_NEAR(r.est[0], 3.75, kTol);
    CHECK_ALL_NEAR(full_cov(r), std::vector<double>{97.0 / 256}, kTol);
    CHECK_NEAR(r.wsum[0], 8.0, 0.0);
    CHECK_EQ(r.count[0], std::int64_t{6});
    CHECK_ALL_NEAR(r.srs, std::vector<double>{7.0 / 64}, kTol);
    CHECK_EQ(r.design.df, std::int64_t{2});

    // The between-PSU part as score rows gives the same covariance.
    in.want_z = true;
    r = ot::domain_estimates(in, kN, design());
    CHECK_ALL_NEAR(full_cov(r), std::vector<double>{97.0 / 256}, kTol);

    // A finite population factor of 1/2 on stratum 0 halves its share (4/64 of 97/256).
    const std::vector<double> fpc{0.5, 1.0};
    auto d = design();
    d.fpc = fpc.data();
    in.want_z = false;
    r = ot::domain_estimates(in, kN, d);
    CHECK_ALL_NEAR(full_cov(r), std::vector<double>{89.0 / 256}, kTol);

    // Without PSUs every row is a PSU within its stratum.
    r = ot::domain_estimates(in, kN, rows_design());
    CHECK_ALL_NEAR(full_cov(r), std::vector<double>{61.0 / 512}, kTol);
}

TEST_CASE("taylor: means by domain with their covariance, an empty domain gives NaN") {
    auto in = input(ot::Kind::Mean);
    in.domain = kDomain.data();
    in.n_domains = 3;
    for (bool want_z : {false, true}) {
        in.want_z = want_z;
        const auto r = ot::domain_estimates(in, kN, design());
        CHECK_EQ(r.G, 3u);
        CHECK_ALL_NEAR(r.est, (std::vector<double>{3.5, 4.5, std::nan("")}), kTol);
        CHECK_ALL_NEAR(r.wsum, (std::vector<double>{6, 2, 0}), 0.0);
        CHECK(r.count == (std::vector<std::int64_t>{4, 2, 0}));
        const auto c = full_cov(r);
        CHECK_ALL_NEAR(c, (std::vector<double>{17.0 / 72, 0.5, 0, 0.5, 9.0 / 8, 0, 0, 0, 0}), kTol);
    }
}

TEST_CASE("taylor: total and ratio") {
    auto r = ot::domain_estimates(input(ot::Kind::Total), kN, design());
    CHECK_NEAR(r.est[0], 30.0, kTol);
    CHECK_ALL_NEAR(full_cov(r), std::vector<double>{148.0}, kTol);
    r = ot::domain_estimates(input(ot::Kind::Ratio), kN, design());
    CHECK_NEAR(r.est[0], 2.5, kTol);
    CHECK_NEAR(r.xsum[0], 12.0, 0.0);
    CHECK_ALL_NEAR(full_cov(r), std::vector<double>{9.0 / 32}, kTol);
}

TEST_CASE("taylor: shares by every road agree") {
    // Category 1 holds the rows with y >= 4: share 1/2, variance 1/64.
    const std::vector<std::int32_t> cat{0, 0, 0, 1, 1, 1};
    const double v = 1.0 / 64;
    const std::vector<double> want_cov{v, -v, -v, v};
    auto in = input(ot::Kind::Share);
    in.y = nullptr;
    in.cat = cat.data();
    in.n_cat = 2;
    for (bool want_z : {true, false}) {  // one pass over cells / scores per row
        in.want_z = want_z;
        const auto r = ot::domain_estimates(in, kN, design());
        CHECK_EQ(r.K, 2u);
        CHECK_ALL_NEAR(r.est, (std::vector<double>{0.5, 0.5}), kTol);
        CHECK_ALL_NEAR(full_cov(r), want_cov, kTol);
    }
    // Raw keys 3 and 0 mapped to categories 0 and 1 through a small table.
    const std::vector<std::int32_t> raw{3, 3, 3, 0, 0, 0};
    const std::vector<std::int32_t> map{1, 0, 0, 0};
    in.cat = raw.data();
    in.cat_map = map.data();
    in.n_cat_raw = 4;
    for (bool want_z : {true, false}) {
        in.want_z = want_z;
        const auto r = ot::domain_estimates(in, kN, design());
        CHECK_ALL_NEAR(r.est, (std::vector<double>{0.5, 0.5}), kTol);
        CHECK_ALL_NEAR(full_cov(r), want_cov, kTol);
    }
    // Counts: the weight totals per category.
    in.kind = ot::Kind::Count;
    const auto r = ot::domain_estimates(in, kN, design());
    CHECK_ALL_NEAR(r.est, (std::vector<double>{4, 4}), kTol);
}

TEST_CASE("taylor: a design of weights alone needs no unit ids") {
    // Every row in unit 0: ids of 0 written out, or none at all.
    const std::vector<std::int32_t> zeros(kN, 0), one{0};
    ot::DesignSpec written;
    written.unit = zeros.data();
    written.n_units = 1;
    written.unit_stratum = one.data();
    written.rows_as_psus = true;
    ot::DesignSpec none = written;
    none.unit = nullptr;
    const std::vector<std::int32_t> cat{0, 1, 0, 1, 1, 0};
    for (auto kind : {ot::Kind::Mean, ot::Kind::Total, ot::Kind::Ratio, ot::Kind::Share, ot::Kind::Count}) {
        auto in = input(kind);
        in.cat = cat.data();
        in.n_cat = 2;
        in.domain = kDomain.data();
        in.n_domains = 3;
        const std::vector<std::int32_t> tested{0, 0, 1};
        in.tested = tested.data();
        in.n_tested = 2;
        const auto a = ot::domain_estimates(in, kN, written);
        const auto b = ot::domain_estimates(in, kN, none);
        CHECK(a.cov == b.cov);
        CHECK_EQ(b.design.df, std::int64_t{5});
        // the domains 0 and 1 hold the six rows; domain 2 none
        CHECK(b.tested_units == (std::vector<std::int64_t>{6, 0}));
        CHECK(b.tested_df == (std::vector<double>{5.0, 0.0}));
    }
    std::vector<double> ca(1), cb(1);
    ot::score_cov(kY.data(), kN, 1, written, ca.data());
    ot::score_cov(kY.data(), kN, 1, none, cb.data());
    CHECK(ca == cb);
    CHECK_EQ(ot::design_summary(none, kN).df, std::int64_t{5});
}

TEST_CASE("taylor: codes out of range are caught when asked for") {
    auto in = input(ot::Kind::Mean);
    in.check_codes = true;
    const std::vector<std::int32_t> bad_domain{0, 1, 0, 2, 1, 0};
    in.domain = bad_domain.data();
    in.n_domains = 2;
    CHECK_THROWS_AS(ot::domain_estimates(in, kN, design()), ot::BadCode);
    in.domain = kDomain.data();
    const std::vector<std::int32_t> bad_unit{0, 0, -1, 2, 3, 3};
    auto d = design();
    d.unit = bad_unit.data();
    for (bool want_z : {false, true}) {
        in.want_z = want_z;
        CHECK_THROWS_AS(ot::domain_estimates(in, kN, d), ot::BadCode);
    }
    in.want_z = false;
    // A raw category key past its table.
    auto sh = input(ot::Kind::Share);
    sh.check_codes = true;
    const std::vector<std::int32_t> raw{3, 3, 3, 0, 0, 4};
    const std::vector<std::int32_t> map{1, 0, 0, 0};
    sh.cat = raw.data();
    sh.n_cat = 2;
    sh.cat_map = map.data();
    sh.n_cat_raw = 4;
    for (bool want_z : {true, false}) {
        sh.want_z = want_z;
        CHECK_THROWS_AS(ot::domain_estimates(sh, kN, design()), ot::BadCode);
    }
    // Valid codes pass the check.
    in.check_codes = true;
    const auto r = ot::domain_estimates(in, kN, design());
    CHECK_NEAR(r.est[0], 3.5, kTol);
}

TEST_CASE("taylor: shares by many domains past the dense table come back as score rows") {
    // 1100 strata of two PSUs, two rows per PSU; 400 domains x 5 categories:
    // the (PSU, domain, category) table is past the size kept next to the rows,
    // yet within twice the covariance, so the one pass gives score rows. Its
    // variances and covariances match those of the pass over scores per row.
    constexpr std::size_t H = 1100, n = H * 4, G = 400, K = 5, C = G * K;
    std::vector<std::int32_t> dom(n), cat(n);
    std::vector<std::int32_t> unit(n), unit_st(2 * H);
    std::vector<double> w(n);
    std::uint64_t s = 12345;
    const auto next = [&s]() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return s >> 33;
    };
    for (std::size_t i = 0; i < n; ++i) {
        unit[i] = static_cast<std::int32_t>(i / 2);
        dom[i] = static_cast<std::int32_t>(next() % G);
        cat[i] = static_cast<std::int32_t>(next() % K);
        w[i] = 1.0 + static_cast<double>(next() % 1000) / 250.0;
    }
    for (std::size_t u = 0; u < 2 * H; ++u) unit_st[u] = static_cast<std::int32_t>(u / 2);
    const ot::DesignSpec d = orvan::test::unit_design(unit.data(), 2 * H, unit_st.data(), H);
    ot::DomainInput in;
    in.kind = ot::Kind::Share;
    in.w = w.data();
    in.cat = cat.data();
    in.n_cat = K;
    in.domain = dom.data();
    in.n_domains = G;
    const auto two_pass = ot::domain_estimates(in, n, d);  // complete covariance in `cov`
    CHECK_EQ(two_pass.z.n_rows, std::size_t{0});
    // Entry (a, b) of the covariance from score rows: cov + z' z.
    const auto entry = [C](const ot::DomainResult& r, std::size_t a, std::size_t b) {
        double v = r.cov[a * C + b];
        for (std::size_t j = 0; j < r.z.n_rows; ++j) v += r.z.values[j * C + a] * r.z.values[j * C + b];
        return v;
    };
    in.want_z = true;
    {
        const auto r = ot::domain_estimates(in, n, d);
        CHECK_EQ(r.z.n_rows, 2 * H);
        CHECK_ALL_NEAR(r.est, two_pass.est, 1e-14);
        CHECK_EQ(r.design.df, two_pass.design.df);
        std::vector<double> got(C), want(C);
        for (std::size_t a = 0; a < C; ++a) {
            got[a] = entry(r, a, a);
            want[a] = two_pass.cov[a * C + a];
        }
        CHECK_ALL_NEAR(got, want, 1e-12);
        // Two categories of one domain, and two domains.
        for (auto [a, b] : {std::pair<std::size_t, std::size_t>{5, 7}, {3, 1999}, {1000, 12}})
            CHECK_NEAR(entry(r, a, b), two_pass.cov[a * C + b], 1e-12);
    }
}

TEST_CASE("taylor: a domain whose divisor is NaN marks its covariance entries on every road") {
    // A NaN weight in domain 1: its shares and their covariance entries are NaN.
    std::vector<double> w = kW;
    w[4] = std::nan("");
    const std::vector<std::int32_t> cat{0, 1, 0, 1, 1, 0};
    auto in = input(ot::Kind::Share);
    in.y = nullptr;
    in.w = w.data();
    in.cat = cat.data();
    in.n_cat = 2;
    in.domain = kDomain.data();
    in.n_domains = 2;
    const auto want = ot::domain_estimates(in, kN, design());
    in.want_z = true;
    const auto r = ot::domain_estimates(in, kN, design());
    CHECK(r.z.n_rows > 0);
    const auto c = full_cov(r);
    CHECK_ALL_NEAR(c, want.cov, kTol);
    CHECK(std::isnan(c[2 * 4 + 2]));
    CHECK(!std::isnan(c[0]));
}

TEST_CASE("taylor: the one pass takes a centre again only when it proves poor") {
    // 20000 rows in 10 strata of 8 PSUs (units in row order), two domains.
    // Domain 1 holds rows of the second half that the centres' evenly spread
    // sample (16 rows from row k n / 256 on) misses, so its centre is that of all the sampled
    // rows. With values 1e12 plus a spread of 1 that centre lies some 1e11
    // spreads from its estimate and the pass runs again; with values like the
    // rest it is good enough and one pass does.
    constexpr std::size_t n = 20000, units = 80, runs = 256, run_rows = 16;
    std::vector<std::int32_t> unit(n), unit_stratum(units), dom(n, 0);
    std::vector<unsigned char> hit(n, 0);
    for (std::size_t k = 0; k < runs; ++k)
        for (std::size_t j = 0; j < run_rows; ++j) hit[k * n / runs + j] = 1;
    std::vector<double> y(n), w(n);
    std::uint64_t s = 12345;
    const auto uniform = [&s] {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(s >> 11) / 9007199254740992.0;
    };
    for (std::size_t i = 0; i < n; ++i) {
        unit[i] = static_cast<std::int32_t>(i * units / n);
        dom[i] = i >= n / 2 && !hit[i] && i % 5 != 0 ? 1 : 0;
        w[i] = 1.0 + 2.0 * uniform();
    }
    for (std::size_t u = 0; u < units; ++u) unit_stratum[u] = static_cast<std::int32_t>(u / 8);
    const ot::DesignSpec d = orvan::test::unit_design(unit.data(), units, unit_stratum.data(), 10);
    for (double far : {10.0, 1e12}) {
        for (std::size_t i = 0; i < n; ++i) y[i] = (dom[i] ? far : 10.0) + uniform();
        ot::DomainInput in;
        in.kind = ot::Kind::Mean;
        in.y = y.data();
        in.w = w.data();
        in.domain = dom.data();
        in.n_domains = 2;
        const auto two_pass = ot::domain_estimates(in, n, d);  // exact whatever the centres
        in.want_z = true;
        const auto r = ot::domain_estimates(in, n, d);
        const std::size_t passes = far == 10.0 ? 1 : 2;
        CHECK_EQ(r.passes, passes);
        CHECK(r.z.n_rows > 0);
        const auto c = full_cov(r);
        for (std::size_t g = 0; g < 2; ++g) {
            CHECK_NEAR(r.est[g] / two_pass.est[g], 1.0, 1e-15);
            CHECK_NEAR(c[g * 2 + g] / two_pass.cov[g * 2 + g], 1.0, 1e-12);
        }
    }
}

TEST_CASE("taylor: each domain's units of weight, read off the cells, as the rows count them") {
    // 200,000 rows, 30 strata x 20 PSUs, 6 domains: domain 0 holds weight in
    // one PSU only (its other rows weigh 0), domain 1 none, domain 2 in one
    // row only, domains 3 to 5 in many PSUs; with and without PSUs, on 1 and
    // 8 threads, against ttest::units_of_weight over the rows.
    const std::size_t n = 200000, G = 6;
    std::vector<std::int32_t> unit(n), stratum(n), dom(n), unit_stratum(600), strata(30);
    std::vector<double> y(n), w(n);
    for (std::size_t u = 0; u < 600; ++u) unit_stratum[u] = static_cast<std::int32_t>(u / 20);
    for (std::size_t h = 0; h < 30; ++h) strata[h] = static_cast<std::int32_t>(h);
    for (std::size_t i = 0; i < n; ++i) {
        unit[i] = static_cast<std::int32_t>((i * 13) % 600);
        stratum[i] = unit_stratum[static_cast<std::size_t>(unit[i])];
        dom[i] = static_cast<std::int32_t>((i / 7) % G);
        y[i] = static_cast<double>(i % 17);
        w[i] = 0.5 + static_cast<double>(i % 5);
        if ((dom[i] == 0 && unit[i] != unit[0]) || dom[i] == 1 || (dom[i] == 2 && i != 16)) w[i] = 0.0;
    }
    const ot::DesignSpec clustered = orvan::test::unit_design(unit.data(), 600, unit_stratum.data(), 30);
    const ot::DesignSpec rows = orvan::test::unit_design(stratum.data(), 30, strata.data(), 30, true);
    for (const auto* d : {&clustered, &rows}) {
        std::vector<std::int64_t> expect(G);
        orvan::ttest::units_of_weight(d->rows_as_psus ? nullptr : unit.data(), w.data(), dom.data(), n, G,
                                      expect.data());
        CHECK(expect == (std::vector<std::int64_t>{d->rows_as_psus ? 2 : 1, 0, 1, 2, 2, 2}));
        for (auto kind : {ot::Kind::Mean, ot::Kind::Total, ot::Kind::Ratio}) {
            for (const char* threads : {"1", "8"}) {
                setenv("ORVAN_NUM_THREADS", threads, 1);
                ot::DomainInput in;
                in.kind = kind;
                in.y = y.data();
                in.w = w.data();
                in.x = ot::needs_x(kind) ? y.data() : nullptr;
                in.domain = dom.data();
                in.n_domains = G;
                in.want_z = true;
                const auto r = ot::domain_estimates(in, n, *d);
                unsetenv("ORVAN_NUM_THREADS");
                CHECK(r.domain_units == expect);
            }
        }
    }
}

namespace {

// Whether a and b hold the same numbers (NaN where the other is NaN), b
// read as a rows x stride matrix of which a is the leading rows x cols part.
bool same_numbers(const std::vector<double>& a, const std::vector<double>& b, std::size_t rows,
                  std::size_t cols, std::size_t stride) {
    if (a.size() != rows * cols || b.size() < rows * stride) return false;
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            const double u = a[i * cols + j], v = b[i * stride + j];
            if (!((std::isnan(u) && std::isnan(v)) || u == v)) return false;
        }
    return true;
}

// The leading k entries of v (all of them where it holds fewer).
template <class T>
std::vector<T> leading(const std::vector<T>& v, std::size_t k) {
    return std::vector<T>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(k, v.size())));
}

// The rows of a request spread by hand: the rows left out weighing 0 and
// holding 0 in a domain of their own, the last.
struct SpreadByHand {
    std::vector<double> w, y, x;
    std::vector<std::int32_t> cat, dom;
    ot::DomainInput in;
    SpreadByHand(const ot::DomainInput& given, std::size_t n, const std::vector<std::uint8_t>& kept,
                 const std::int32_t* tested)
        : w(n), y(n), x(n), cat(n), dom(n), in(given) {
        const std::size_t G = given.domain ? given.n_domains : 1;
        for (std::size_t i = 0; i < n; ++i) {
            const bool k = kept[i] != 0;
            w[i] = k ? given.w[i] : 0.0;
            y[i] = k && given.y ? given.y[i] : 0.0;
            x[i] = k && given.x ? given.x[i] : 0.0;
            cat[i] = k && given.cat ? given.cat[i] : 0;
            dom[i] = !k ? static_cast<std::int32_t>(G) : given.domain ? given.domain[i] : 0;
        }
        in.w = w.data();
        in.y = given.y ? y.data() : nullptr;
        in.x = given.x ? x.data() : nullptr;
        in.cat = given.cat ? cat.data() : nullptr;
        in.domain = dom.data();
        in.n_domains = G + 1;
        if (given.tested) {
            in.tested = tested;
            in.n_tested = given.n_tested + 1;
        }
    }
};

// A request over the rows kept, and the same request on its rows spread by
// hand: every part of the result of the domains kept, the same bits.
void check_kept_against_spread(ot::DomainInput in, std::size_t n, const ot::DesignSpec& d,
                               const std::vector<std::uint8_t>& kept, const char* threads) {
    const std::size_t G = in.domain ? in.n_domains : 1, K = ot::is_categorical(in.kind) ? in.n_cat : 1;
    // the domains in two tested groups (the rows left out in a third)
    const std::vector<std::int32_t> tested{0, 1, 1}, tested_ref{0, 1, 1, 2};
    if (in.domain && G == 3) {
        in.tested = tested.data();
        in.n_tested = 2;
    }
    const SpreadByHand ref(in, n, kept, tested_ref.data());
    in.kept = kept.data();
    setenv("ORVAN_NUM_THREADS", threads, 1);
    const auto r = ot::domain_estimates(in, n, d);
    const auto s = ot::domain_estimates(ref.in, n, d);
    unsetenv("ORVAN_NUM_THREADS");
    const std::size_t C = G * K, C1 = (G + 1) * K;
    CHECK_EQ(r.G, G);
    CHECK(same_numbers(r.est, s.est, 1, C, C1));
    std::vector<double> sc = s.cov;
    for (std::size_t j = 0; j < s.z.n_rows; ++j)
        for (std::size_t a = 0; a < C; ++a)
            for (std::size_t b = 0; b < C; ++b)
                sc[a * C1 + b] += s.z.values[j * C1 + a] * s.z.values[j * C1 + b];
    CHECK(same_numbers(full_cov(r), sc, C, C, C1));
    CHECK(same_numbers(r.srs, s.srs, 1, C, C1));
    CHECK(leading(s.wsum, G) == r.wsum);
    CHECK(leading(s.count, G) == r.count);
    CHECK_EQ(r.design.df, s.design.df);
    CHECK_EQ(r.design.n_psus, s.design.n_psus);
    CHECK(leading(s.tested_df, in.n_tested) == r.tested_df);
    CHECK(leading(s.tested_units, in.n_tested) == r.tested_units);
    CHECK(leading(s.domain_units, G) == r.domain_units);
}

}  // namespace

TEST_CASE("taylor: rows left out lie outside every domain, their columns never read") {
    // 120,000 rows, 12 strata x 10 PSUs, 3 domains, 4 categories; a tenth of
    // the rows left out at random, all of PSU 7 and all of stratum 5; the rows
    // left out hold NaN and codes out of range. Clustered, without PSUs and
    // with a second stage, every kind, whole sample and by domain, 1 and 8
    // threads.
    const std::size_t n = 120000, G = 3;
    std::vector<std::int32_t> unit(n), stratum(n), dom(n), cat(n), ssu(n), unit_stratum(120), strata(12);
    std::vector<double> y(n), w(n), x(n);
    std::vector<std::uint8_t> kept(n);
    for (std::size_t u = 0; u < 120; ++u) unit_stratum[u] = static_cast<std::int32_t>(u / 10);
    for (std::size_t h = 0; h < 12; ++h) strata[h] = static_cast<std::int32_t>(h);
    std::uint64_t s = 88172645463325252ULL;
    const auto next = [&s]() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    for (std::size_t i = 0; i < n; ++i) {
        unit[i] = static_cast<std::int32_t>(next() % 120);
        stratum[i] = unit_stratum[static_cast<std::size_t>(unit[i])];
        ssu[i] = static_cast<std::int32_t>(next() % 3);
        y[i] = 1000.0 + static_cast<double>(next() % 1000) / 7.0;
        x[i] = 1.0 + static_cast<double>(next() % 100) / 50.0;
        w[i] = 0.5 + static_cast<double>(next() % 300) / 3.0;
        dom[i] = static_cast<std::int32_t>(next() % G);
        cat[i] = static_cast<std::int32_t>(next() % 4);
        kept[i] = next() % 10 != 0 && unit[i] != 7 && stratum[i] != 5;
        if (!kept[i]) {
            y[i] = x[i] = w[i] = std::numeric_limits<double>::quiet_NaN();
            dom[i] = -3;
            cat[i] = 99;
        }
    }
    std::vector<std::int32_t> ssu_code(n);
    for (std::size_t i = 0; i < n; ++i) ssu_code[i] = unit[i] * 3 + ssu[i];
    const ot::DesignSpec clustered = orvan::test::unit_design(unit.data(), 120, unit_stratum.data(), 12);
    const ot::DesignSpec rows = orvan::test::unit_design(stratum.data(), 12, strata.data(), 12, true);
    const ot::DesignSpec staged = [&] {
        ot::DesignSpec s2 = clustered;
        s2.ssu = ssu_code.data();
        s2.n_ssu = 360;
        return s2;
    }();
    for (const ot::DesignSpec* d : {&clustered, &rows, &staged})
        for (auto kind : {ot::Kind::Mean, ot::Kind::Total, ot::Kind::Ratio, ot::Kind::Share, ot::Kind::Count,
                          ot::Kind::RatioShare})
            for (bool by : {false, true})
                for (const char* threads : {"1", "8"}) {
                    ot::DomainInput in;
                    in.kind = kind;
                    in.w = w.data();
                    in.y = ot::is_categorical(kind) ? nullptr : y.data();
                    in.x = ot::needs_x(kind) ? x.data() : nullptr;
                    in.cat = ot::is_categorical(kind) ? cat.data() : nullptr;
                    in.n_cat = 4;
                    in.domain = by ? dom.data() : nullptr;
                    in.n_domains = by ? G : 1;
                    in.whole_sample = !by;
                    in.want_z = true;
                    in.want_srs = true;
                    in.check_codes = true;
                    check_kept_against_spread(in, n, *d, kept, threads);
                }
}
