#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "check.hpp"
#include "orvan/labels.hpp"

namespace ol = orvan::labels;

TEST_CASE("labels: factorising float labels, zeros and NaN") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> v{2.0, -0.0, nan, 0.0, 1.5, nan, 2.0};
    const auto f = ol::factorize_f64(v.data(), v.size());
    CHECK(f.codes == (std::vector<std::int64_t>{2, 0, 3, 0, 1, 3, 2}));
    CHECK_EQ(f.uniques.size(), 4u);
    CHECK_NEAR(f.uniques[0], 0.0, 0.0);
    CHECK_NEAR(f.uniques[1], 1.5, 0.0);
    CHECK_NEAR(f.uniques[2], 2.0, 0.0);
    CHECK(std::isnan(f.uniques[3]));
    CHECK(f.first == (std::vector<std::int64_t>{1, 4, 0, 2}));
}

TEST_CASE("labels: factorising integer labels") {
    const std::vector<std::int64_t> v{5, -3, 5, 7, -3};
    const auto f = ol::factorize_i64(v.data(), v.size());
    CHECK(f.codes == (std::vector<std::int64_t>{1, 0, 1, 2, 0}));
    CHECK(f.uniques == (std::vector<std::int64_t>{-3, 5, 7}));
    CHECK(f.first == (std::vector<std::int64_t>{1, 0, 3}));
    const auto lv = ol::int_levels(v.data(), v.size(), 100);
    CHECK_EQ(lv.lo, std::int64_t{-3});
    CHECK_EQ(lv.hi, std::int64_t{7});
    CHECK(lv.present.empty());  // a negative value: no presence table
    const std::vector<std::int64_t> small{3, 0, 3};
    const auto ls = ol::int_levels(small.data(), small.size(), 100);
    CHECK(ls.present == (std::vector<std::uint8_t>{1, 0, 0, 1}));
}

TEST_CASE("labels: integer levels of a long column are the same on 1 and 8 threads") {
    std::vector<std::int64_t> v(300000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>((i * 7919) % 997) * 3;
    const auto run = [&](const char* threads, std::size_t cap) {
        setenv("ORVAN_NUM_THREADS", threads, 1);
        auto lv = ol::int_levels(v.data(), v.size(), cap);
        unsetenv("ORVAN_NUM_THREADS");
        return lv;
    };
    for (const std::size_t cap : {std::size_t{5000}, std::size_t{2000}}) {  // all inside; one value beyond
        const auto one = run("1", cap), eight = run("8", cap);
        CHECK_EQ(one.lo, eight.lo);
        CHECK_EQ(one.hi, eight.hi);
        CHECK(one.present == eight.present);
        CHECK_EQ(eight.hi, std::int64_t{996 * 3});
        CHECK_EQ(eight.present.size(), cap == 5000 ? std::size_t{996 * 3 + 1} : std::size_t{0});
    }
    v[200] = std::int64_t{5} << 20;  // beyond a part's table, inside the column's: one table for all
    for (const char* threads : {"1", "8"}) {
        const auto wide = run(threads, std::size_t{1} << 23);
        CHECK_EQ(wide.hi, std::int64_t{5} << 20);
        CHECK_EQ(wide.present.size(), (std::size_t{5} << 20) + 1);
        CHECK(wide.present[std::size_t{5} << 20] == 1 && wide.present[3] == 1 && wide.present[4] == 0);
    }
    v[123456] = -4;  // a negative value: range only
    const auto one = run("1", 5000), eight = run("8", 5000);
    CHECK_EQ(eight.lo, std::int64_t{-4});
    CHECK_EQ(one.lo, eight.lo);
    CHECK_EQ(one.hi, eight.hi);
    CHECK(eight.present.empty() && one.present.empty());
}
