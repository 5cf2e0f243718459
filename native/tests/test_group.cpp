#include <cstdint>
#include <vector>

#include "check.hpp"
#include "orvan/group.hpp"

using orvan::group::weighted_group_sum;

TEST_CASE("group: weighted sums of one column, with and without weights") {
    const std::vector<double> y{1, 2, 3, 4, 5};
    const std::vector<std::int64_t> codes{2, 0, 2, 0, 1};
    const std::vector<double> w{1, 0.5, 2, 1, 3};
    std::vector<double> out(3, -7.0);  // overwritten, not added to
    weighted_group_sum(y.data(), 5, 1, codes.data(), 3, w.data(), out.data());
    CHECK_ALL_NEAR(out, (std::vector<double>{0.5 * 2 + 4, 3.0 * 5, 1 + 2.0 * 3}), 0.0);
    weighted_group_sum(y.data(), 5, 1, codes.data(), 3, nullptr, out.data());
    CHECK_ALL_NEAR(out, (std::vector<double>{6, 5, 4}), 0.0);
}

TEST_CASE("group: row-major columns, empty groups and untouched inputs") {
    // Three rows, two columns; group 1 has no rows.
    const std::vector<double> v{1, 10, 2, 20, 3, 30};
    const std::vector<std::int64_t> codes{0, 2, 0};
    const std::vector<double> w{2, 1, 0.5};
    const auto v0 = v;
    const auto codes0 = codes;
    std::vector<double> out(6, 99.0);
    weighted_group_sum(v.data(), 3, 2, codes.data(), 3, w.data(), out.data());
    CHECK_ALL_NEAR(out, (std::vector<double>{2 + 1.5, 20 + 15, 0, 0, 2, 20}), 0.0);
    CHECK(v == v0);
    CHECK(codes == codes0);
    // No rows: every group sums to zero.
    weighted_group_sum(v.data(), 0, 2, codes.data(), 3, nullptr, out.data());
    CHECK_ALL_NEAR(out, std::vector<double>(6, 0.0), 0.0);
}
