/*
 * Checks the sums of row-major values by group code, with and without weights, and the sum of a
 * single column. The grouped sums are compared with totals worked by hand. The column sum must
 * match a plain recursive version of NumPy's pairwise summation to the last bit, whatever the
 * thread setting, so the order of additions is part of what is tested.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "check.hpp"
#include "orvan/group.hpp"

using orvan::group::weighted_group_sum;

TEST_CASE("group: weighted sums of one column, with and without weights") {
    const std::vector<double> y{1, 2, 3, 4, 5};
    const std::vector<std::int32_t> codes{2, 0, 2, 0, 1};
    const std::vector<double> w{1, 0.5, 2, 1, 3};
    std::vector<double> out(3, -7.0);  // overwritten, not added to
    weighted_group_sum(y.data(), 5, 1, codes.data(), 3, w.data(), out.data());
    // Group 0 takes rows 1 and 3, group 1 row 4 and group 2 rows 0 and 2, giving 5, 15 and 7.
    CHECK_ALL_NEAR(out, (std::vector<double>{0.5 * 2 + 4, 3.0 * 5, 1 + 2.0 * 3}), 0.0);
    weighted_group_sum(y.data(), 5, 1, codes.data(), 3, nullptr, out.data());
    CHECK_ALL_NEAR(out, (std::vector<double>{6, 5, 4}), 0.0);
}

TEST_CASE("group: row-major columns, empty groups and untouched inputs") {
    // Three rows, two columns; group 1 has no rows.
    const std::vector<double> v{1, 10, 2, 20, 3, 30};
    const std::vector<std::int32_t> codes{0, 2, 0};
    const std::vector<double> w{2, 1, 0.5};
    const auto v0 = v;
    const auto codes0 = codes;
    std::vector<double> out(6, 99.0);
    weighted_group_sum(v.data(), 3, 2, codes.data(), 3, w.data(), out.data());
    // One row per group, one entry per column: group 0 is 2 * (1, 10) + 0.5 * (3, 30) = (3.5, 35),
    // and the empty group 1 is written as zeros over the 99s.
    CHECK_ALL_NEAR(out, (std::vector<double>{2 + 1.5, 20 + 15, 0, 0, 2, 20}), 0.0);
    CHECK(v == v0);
    CHECK(codes == codes0);
    // No rows: every group sums to zero.
    weighted_group_sum(v.data(), 0, 2, codes.data(), 3, nullptr, out.data());
    CHECK_ALL_NEAR(out, std::vector<double>(6, 0.0), 0.0);
}

namespace {

// NumPy's pairwise summation written out plainly: the reference of column_sum.
double numpy_pairwise(const double* a, std::size_t n) {
    if (n < 8) {
        // Starting from -0.0 keeps the sign of a run of negative zeros, since 0.0 + -0.0 would be
        // 0.0.
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i + 8 <= n; i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t h = n / 2;
    // The left half is cut to a multiple of 8, so n = 150 splits into 72 and 78. Another split
    // would round differently and change the last bits.
    h -= h % 8;
    return numpy_pairwise(a, h) + numpy_pairwise(a + h, n - h);
}

}  // namespace

TEST_CASE("group: a column's sum follows NumPy's pairwise tree on any number of threads") {
    // values of both signs over 20 orders of magnitude, 1e9 + small spread,
    // lengths around the block size and the threads' runs (3 million values: several threads)
    for (const std::size_t n :
         {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{9}, std::size_t{128}, std::size_t{129},
          std::size_t{8193}, std::size_t{70001}, std::size_t{3000017}}) {
        std::vector<double> v(n);
        std::uint64_t s = 88172645463325252ull;
        for (std::size_t i = 0; i < n; ++i) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            // The top 53 bits divided by 2^53 give a value in [0, 1) that a double holds exactly.
            const double u = static_cast<double>(s >> 11) / 9007199254740992.0;
            v[i] = i % 3 == 0 ? 1e9 + u : (u - 0.5) * std::pow(10.0, static_cast<double>(s % 20) - 8.0);
        }
        // Adding 0.0 turns a -0.0 result into 0.0, which matters for the empty column, where the
        // reference returns its -0.0 start.
        const double want = 0.0 + numpy_pairwise(v.data(), n);
        for (const char* threads : {"1", "3", "8"}) {
            setenv("ORVAN_NUM_THREADS", threads, 1);
            const double got = orvan::group::column_sum(v.data(), n);
            unsetenv("ORVAN_NUM_THREADS");
            CHECK(std::memcmp(&got, &want, sizeof got) == 0);
        }
    }
    // a NaN or an infinity carries through; -0.0 alone sums to 0.0, as in NumPy
    std::vector<double> bad(100000, 1.0);
    bad[77777] = std::numeric_limits<double>::infinity();
    CHECK(std::isinf(orvan::group::column_sum(bad.data(), bad.size())));
    // The infinity is still in place, so this also shows that a NaN wins over it.
    bad[99] = std::numeric_limits<double>::quiet_NaN();
    CHECK(std::isnan(orvan::group::column_sum(bad.data(), bad.size())));
    const double negzero = -0.0;
    CHECK(!std::signbit(orvan::group::column_sum(&negzero, 1)));
}
