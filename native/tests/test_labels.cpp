#include <cmath>
#include <cstdint>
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
