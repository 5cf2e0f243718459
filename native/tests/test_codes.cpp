#include <cstdint>
#include <vector>

#include "check.hpp"
#include "orvan/codes.hpp"

using orvan::first_invalid;

TEST_CASE("codes: first invalid code of any integer type") {
    const std::vector<std::int64_t> ok{0, 1, 2, 1};
    CHECK_EQ(first_invalid(ok.data(), 4, 3), 4u);
    const std::vector<std::int64_t> high{0, 1, 3, -1};
    CHECK_EQ(first_invalid(high.data(), 4, 3), 2u);
    const std::vector<std::int32_t> neg{0, -1, 3};
    CHECK_EQ(first_invalid(neg.data(), 3, 3), 1u);
    CHECK_EQ(first_invalid(neg.data(), 1, 3), 1u);  // only the rows asked for are read
    const std::vector<std::uint8_t> narrow{0, 200, 255};
    CHECK_EQ(first_invalid(narrow.data(), 3, 255), 2u);
    const std::vector<std::uint64_t> huge{1, std::uint64_t{1} << 63};  // beyond any int64 count
    CHECK_EQ(first_invalid(huge.data(), 2, 5), 1u);
    // No groups: every code is invalid; no rows: nothing is.
    CHECK_EQ(first_invalid(ok.data(), 4, 0), 0u);
    CHECK_EQ(first_invalid(ok.data(), 0, 0), 0u);
}

TEST_CASE("codes: first invalid code found in a later block, and the first of several") {
    // rows in several blocks of the range scan: the bad rows sit past the first
    // block, one right at a block edge
    std::vector<std::int32_t> c(20000);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::int32_t>(i % 7);
    CHECK_EQ(first_invalid(c.data(), c.size(), 7), c.size());
    c[12288] = 7;
    c[15000] = -2;
    CHECK_EQ(first_invalid(c.data(), c.size(), 7), 12288u);
    c[4096] = -1;
    CHECK_EQ(first_invalid(c.data(), c.size(), 7), 4096u);
    CHECK_EQ(first_invalid(c.data(), c.size(), 8), 4096u);
    c[4096] = 0;
    CHECK_EQ(first_invalid(c.data(), c.size(), 8), 15000u);
}
