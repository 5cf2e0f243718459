#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "designs.hpp"
#include "orvan/median.hpp"
#include "orvan/median_rows.hpp"
#include "orvan/parallel.hpp"

using orvan::quantile::Rule;
using orvan::quantile::weighted_quantile;

TEST_CASE("median: quantile rules on a small weighted distribution") {
    // Values 1, 2, 3, 4 with weights 1, 2, 3, 4: shares 0.1, 0.3, 0.6, 1.0.
    const std::vector<double> y{4, 2, 1, 3}, w{4, 2, 1, 3};
    CHECK_EQ(weighted_quantile(y.data(), w.data(), 4, 0.5, Rule::Lower), 2.0);
    CHECK_EQ(weighted_quantile(y.data(), w.data(), 4, 0.5, Rule::Higher), 3.0);
    CHECK_EQ(weighted_quantile(y.data(), w.data(), 4, 0.5, Rule::Middle), 2.5);
    CHECK_EQ(weighted_quantile(y.data(), w.data(), 4, 0.5, Rule::Nearest), 3.0);
    CHECK_NEAR(weighted_quantile(y.data(), w.data(), 4, 0.5, Rule::Linear), 2.6666666666666665, 1e-15);
    const std::vector<double> zero{0, 0, 0, 0};
    CHECK(std::isnan(weighted_quantile(y.data(), zero.data(), 4, 0.5, Rule::Lower)));
    CHECK(std::isnan(weighted_quantile(y.data(), w.data(), 0, 0.5, Rule::Lower)));
}

TEST_CASE("median: the bucketed road reads the same quantile as a full sort") {
    // 100 000 rows (above the size that sorts every row): values i mod 1000
    // in a scrambled order; row i = v' + 1000 j weighs 1 + (j mod 3), so that
    // every value carries the same weight, 199.
    const std::size_t n = 100000;
    std::vector<double> y(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = static_cast<double>((i * 7919) % 1000);
        w[i] = 1.0 + static_cast<double>((i / 1000) % 3);
    }
    // The share at the end of value v is (v + 1) / 1000: p = 0.25 hits the
    // end of 249 exactly.
    CHECK_EQ(weighted_quantile(y.data(), w.data(), n, 0.25, Rule::Lower), 249.0);
    CHECK_EQ(weighted_quantile(y.data(), w.data(), n, 0.25, Rule::Higher), 250.0);
    CHECK_EQ(weighted_quantile(y.data(), w.data(), n, 0.25, Rule::Linear), 249.5);
    // The 100 rows of 250 weigh 1, 2 or 3: they share the value's weight
    // evenly, each 1e-5 of the total, whatever the order in which they come.
    // 0.250005 lies between the end of 249 and the first row of 250; 0.250335
    // between two rows of 250, where every rule reads 250.
    CHECK_EQ(weighted_quantile(y.data(), w.data(), n, 0.250005, Rule::Lower), 249.0);
    CHECK_EQ(weighted_quantile(y.data(), w.data(), n, 0.250005, Rule::Higher), 250.0);
    for (const Rule r : {Rule::Lower, Rule::Higher, Rule::Middle, Rule::Nearest})
        CHECK_EQ(weighted_quantile(y.data(), w.data(), n, 0.250335, r), 250.0);
    CHECK_NEAR(weighted_quantile(y.data(), w.data(), n, 0.250335, Rule::Linear), 250.0, 1e-12);
    CHECK_EQ(weighted_quantile(y.data(), w.data(), n, 1.0, Rule::Higher), 999.0);
    CHECK_EQ(weighted_quantile(y.data(), w.data(), n, 0.0, Rule::Lower), 0.0);
}

TEST_CASE("parallel: fixed blocks cover the rows once, in order") {
    const orvan::parallel::Blocks b(100001, 1000, 16);
    CHECK_EQ(b.count, std::size_t{16});
    CHECK_EQ(b.begin(0), std::size_t{0});
    CHECK_EQ(b.end(b.count - 1), std::size_t{100001});
    for (std::size_t k = 1; k < b.count; ++k) CHECK_EQ(b.begin(k), b.end(k - 1));
    std::vector<int> hits(b.count, 0);
    orvan::parallel::for_each_block(b.count, 4, [&](std::size_t k) { ++hits[k]; });
    for (int h : hits) CHECK_EQ(h, 1);
    const orvan::parallel::Blocks small(10, 1000, 16);
    CHECK_EQ(small.count, std::size_t{1});
    CHECK_EQ(small.end(0), std::size_t{10});
}

TEST_CASE("parallel: block tables add up in block order on any number of threads") {
    // Values of very different sizes, so that another order of the sums would
    // give other bits; tables large enough for the entries to be split between
    // the adding threads.
    const std::size_t rows = 64 * 1000, size = std::size_t{1} << 16;
    const orvan::parallel::Blocks b(rows, 1000, 64);
    const auto fill = [&](std::size_t k, double* t) {
        for (std::size_t i = b.begin(k); i < b.end(k); ++i)
            t[(i * 2654435761u) % size] +=
                std::ldexp(1.0 + static_cast<double>(i % 7) / 3.0, static_cast<int>(i % 60));
    };
    std::vector<double> want(size, 0.0), tk(size);
    for (std::size_t k = 0; k < b.count; ++k) {
        std::fill(tk.begin(), tk.end(), 0.0);
        fill(k, tk.data());
        for (std::size_t i = 0; i < size; ++i) want[i] += tk[i];
    }
    for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
        std::vector<double> got;
        orvan::parallel::fold_blocks(b, threads, size, got, fill);
        CHECK(got == want);
    }
    // An exception thrown by a block reaches the caller.
    std::vector<double> out;
    CHECK_THROWS_AS(orvan::parallel::fold_blocks(b, 4, size, out,
                                                 [](std::size_t k, double*) {
                                                     if (k == 5) throw std::runtime_error("block 5");
                                                 }),
                    std::runtime_error);
}

TEST_CASE("median: the scores gathered with the rows give the variance of the scores per row") {
    // 5 strata x 4 PSUs, every pair met: unit h * 4 + p.
    const std::size_t n = 120000;
    std::vector<double> y(n), w(n);
    std::vector<std::int32_t> unit(n), unit_stratum(20);
    for (std::size_t i = 0; i < n; ++i) {
        const auto h = static_cast<std::int32_t>((i * 31) % 5);
        unit[i] = h * 4 + static_cast<std::int32_t>((i * 17 / 5) % 4);
        y[i] = std::sin(static_cast<double>(i)) * 10.0 + static_cast<double>(h);
        w[i] = 1.0 + static_cast<double>(i % 5) / 4.0;
    }
    for (std::int32_t u = 0; u < 20; ++u) unit_stratum[static_cast<std::size_t>(u)] = u / 4;
    const auto d = orvan::test::unit_design(unit.data(), 20, unit_stratum.data(), 5);
    orvan::quantile::MedianRequest req;
    req.rule = Rule::Linear;
    req.zcrit = 2.0;
    req.tcrit = 2.0;
    const auto a = orvan::quantile::median_taylor(y.data(), w.data(), n, d, req);
    CHECK(a.var > 0.0);
    CHECK_EQ(a.design.df, std::int64_t{15});
    // The share above the median, from the scores of every row.
    double cov[4];
    double share_below = 0.0;
    const double qhat = a.est;  // linear rule: the interpolated median itself
    for (std::size_t i = 0; i < n; ++i) share_below += y[i] < qhat ? w[i] : 0.0;
    share_below /= a.total;
    orvan::taylor::median_score_cov(y.data(), w.data(), n, a.est, qhat, share_below, d, cov);
    CHECK_NEAR(cov[0] / (a.total * a.total), a.var_share, 1e-12 * a.var_share);
    // A unit id out of range is refused, with nothing returned.
    unit[n - 3] = 20;
    CHECK_THROWS_AS(orvan::quantile::median_taylor(y.data(), w.data(), n, d, req), orvan::taylor::BadCode);
}

TEST_CASE("median: a value or weight that is not a number is refused before any unit id") {
    // Both roads (every row sorted; buckets), a unit id out of range as well.
    for (const std::size_t n : {std::size_t{1000}, std::size_t{100000}}) {
        std::vector<double> y(n), w(n, 1.5);
        std::vector<std::int32_t> unit(n), unit_stratum{0, 0, 1, 1};
        for (std::size_t i = 0; i < n; ++i) {
            y[i] = std::cos(static_cast<double>(i));
            unit[i] = static_cast<std::int32_t>(i % 4);
        }
        const auto d = orvan::test::unit_design(unit.data(), 4, unit_stratum.data(), 2);
        orvan::quantile::MedianRequest req;
        req.zcrit = req.tcrit = 2.0;
        unit[7] = 4;
        CHECK_THROWS_AS(orvan::quantile::median_taylor(y.data(), w.data(), n, d, req),
                        orvan::taylor::BadCode);
        y[n - 2] = std::nan("");
        CHECK_THROWS_AS(orvan::quantile::median_taylor(y.data(), w.data(), n, d, req),
                        orvan::quantile::NotANumber);
        y[n - 2] = 0.5;
        w[n / 2] = std::nan("");
        CHECK_THROWS_AS(orvan::quantile::median_taylor(y.data(), w.data(), n, d, req),
                        orvan::quantile::NotANumber);
        unit[7] = 3;
        w[n / 2] = 1.5;
        const auto r = orvan::quantile::median_taylor(y.data(), w.data(), n, d, req);
        CHECK(r.positive_total);
        CHECK_EQ(r.design.df, std::int64_t{2});
    }
}

TEST_CASE("median: rows of weight 0 are no points of the distribution") {
    // On both roads (every row sorted; buckets): rows of weight 0 scattered
    // among the rows of 4 units, their values anywhere (the smallest, the
    // largest, near the median). Every quantile, the median, its variance
    // and its limits are those of the rows without them; their units stay.
    for (const std::size_t n : {std::size_t{1000}, std::size_t{100000}}) {
        std::vector<double> y, w, yk, wk;
        std::vector<std::int32_t> unit, unit_k;
        const std::vector<std::int32_t> unit_stratum{0, 0, 1, 1};
        for (std::size_t i = 0; i < n; ++i) {
            const double v = std::sin(static_cast<double>(i)) * 100.0;
            const double wi = 1.0 + static_cast<double>(i % 7) / 3.0;
            const auto u = static_cast<std::int32_t>(i % 4);
            y.push_back(v);
            w.push_back(wi);
            unit.push_back(u);
            yk.push_back(v);
            wk.push_back(wi);
            unit_k.push_back(u);
            if (i % 5 == 0) {  // a row of weight 0 beside it
                y.push_back(i % 3 == 0 ? -1e6 : (i % 3 == 1 ? 1e6 : v / 3.0));
                w.push_back(i % 2 ? 0.0 : -0.0);
                unit.push_back(u);
            }
        }
        const std::size_t m = y.size();
        const std::vector<double> ps{0.0, 0.1, 0.5, 0.77, 1.0};
        const std::vector<Rule> rules{Rule::Lower, Rule::Higher, Rule::Middle, Rule::Nearest, Rule::Linear};
        for (const double p : ps)
            for (const Rule r : rules)
                CHECK_EQ(weighted_quantile(y.data(), w.data(), m, p, r),
                         weighted_quantile(yk.data(), wk.data(), n, p, r));
        std::vector<double> pk, got(ps.size() * rules.size()), want(got.size());
        std::vector<Rule> rk;
        for (const double p : ps)
            for (const Rule r : rules) {
                pk.push_back(p);
                rk.push_back(r);
            }
        orvan::quantile::weighted_quantiles(y.data(), w.data(), m, pk.data(), rk.data(), pk.size(),
                                            got.data());
        orvan::quantile::weighted_quantiles(yk.data(), wk.data(), n, pk.data(), rk.data(), pk.size(),
                                            want.data());
        CHECK(got == want);
        const auto d = orvan::test::unit_design(unit.data(), 4, unit_stratum.data(), 2);
        const auto dk = orvan::test::unit_design(unit_k.data(), 4, unit_stratum.data(), 2);
        for (const Rule r : rules) {
            orvan::quantile::MedianRequest req;
            req.rule = r;
            req.zcrit = 2.0;
            req.tcrit = 2.5;
            const auto a = orvan::quantile::median_taylor(y.data(), w.data(), m, d, req);
            const auto b = orvan::quantile::median_taylor(yk.data(), wk.data(), n, dk, req);
            CHECK(a.positive_total);
            CHECK_EQ(a.est, b.est);
            CHECK_EQ(a.total, b.total);
            CHECK_NEAR(a.var_share, b.var_share, 1e-12 * b.var_share);
            CHECK_NEAR(a.se, b.se, 1e-9 * b.se);
            CHECK_NEAR(a.lci, b.lci, 1e-9 * std::fabs(b.lci));
            CHECK_NEAR(a.uci, b.uci, 1e-9 * std::fabs(b.uci));
            CHECK_EQ(a.design.df, b.design.df);
        }
        // A unit id out of range is refused on this road too.
        unit[3] = 4;
        orvan::quantile::MedianRequest req;
        req.zcrit = req.tcrit = 2.0;
        CHECK_THROWS_AS(orvan::quantile::median_taylor(y.data(), w.data(), m, d, req),
                        orvan::taylor::BadCode);
    }
    // Every weight 0: no distribution.
    const std::vector<double> y{1, 2, 3}, zero{0, -0.0, 0};
    CHECK(std::isnan(weighted_quantile(y.data(), zero.data(), 3, 0.5, Rule::Higher)));
    // The window of values about a limit holds no row of weight 0, below,
    // inside or above it.
    const std::vector<double> yw{1, 2, 3, 4, 5, 6}, ww{0, 1, 0, 2, 3, 0};
    const auto win = orvan::quantile::window_rows(yw.data(), ww.data(), 6, 2.5, 4.5);
    CHECK(win.y == std::vector<double>{4});
    CHECK(win.w == std::vector<double>{2});
    CHECK(win.w_under == std::vector<double>{1});
    CHECK_EQ(win.over, std::size_t{1});
}
