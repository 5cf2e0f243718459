#include <cstdint>
#include <vector>

#include "check.hpp"
#include "orvan/replicate.hpp"

using orvan::replicate::weighted_totals;

namespace {

// Four rows, two weight columns (full sample, one replicate).
const std::vector<double> w0{1, 2, 3, 4};
const std::vector<double> w1{2, 0, 3, 1};
const std::vector<double> y{10, 20, 30, 40};
const std::vector<double> x{1, 1, 2, 2};
const std::vector<std::int32_t> dom{0, 1, 1, 0};
const std::vector<std::int32_t> cat{1, 0, 1, 1};

}  // namespace

TEST_CASE("replicate: totals by domain and category, one pass per weight column") {
    const std::vector<const double*> cols{w0.data(), w1.data()};
    std::vector<double> num(2 * 2 * 2, -1.0), den(2 * 2, -1.0);
    weighted_totals(cols, 4, y.data(), x.data(), dom.data(), 2, cat.data(), 2, num.data(), den.data());
    // num[(k * C + c) * W + r]
    // Domain 0: category 0 has no rows, category 1 rows 0 and 3;
    // domain 1: category 0 row 1, category 1 row 2.
    const std::vector<double> want_num{0,      0,      1 * 10 + 4 * 40, 2 * 10 + 1 * 40,
                                       2 * 20, 0 * 20, 3 * 30,          3 * 30};
    CHECK_ALL_NEAR(num, want_num, 0.0);
    // den[k * W + r]: weighted totals of x per domain.
    CHECK_ALL_NEAR(den, (std::vector<double>{1 + 4 * 2, 2 + 1 * 2, 2 + 3 * 2, 0 + 3 * 2}), 0.0);
}

TEST_CASE("replicate: absent y, x, domain and category count weights") {
    const std::vector<const double*> cols{w0.data(), w1.data()};
    std::vector<double> num(2), den(2);
    weighted_totals(cols, 4, nullptr, nullptr, nullptr, 1, nullptr, 1, num.data(), den.data());
    CHECK_ALL_NEAR(num, (std::vector<double>{10, 6}), 0.0);
    CHECK_ALL_NEAR(den, (std::vector<double>{10, 6}), 0.0);
    // Only the numerator variable given: the denominator still sums weights.
    weighted_totals(cols, 4, y.data(), nullptr, nullptr, 1, nullptr, 1, num.data(), den.data());
    CHECK_ALL_NEAR(num, (std::vector<double>{300, 150}), 0.0);
    CHECK_ALL_NEAR(den, (std::vector<double>{10, 6}), 0.0);
}
