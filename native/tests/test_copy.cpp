/*
 * Checks that copy_columns reproduces each source array bit for bit while reporting, per column,
 * whether a NaN was seen and, where asked, the range of values. The helper sizes a destination and
 * wraps source and destination in a column descriptor of raw pointers, so the vectors have to
 * outlive the call. One list mixing integer, float and empty columns is copied under two thread
 * settings, and the findings are then matched to the columns by position.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "check.hpp"
#include "orvan/copy.hpp"

namespace oc = orvan::copy;

namespace {

template <typename T>
oc::Column column(const std::vector<T>& src, std::vector<T>& dst, oc::Kind kind = oc::Kind::plain,
                  bool range = false) {
    // Sized before data() is taken: the descriptor keeps the raw pointer, so resizing dst later
    // would leave it dangling.
    dst.assign(src.size(), T{});
    return oc::Column{src.data(), dst.data(), src.size(), sizeof(T), kind, range};
}

}  // namespace

TEST_CASE("copy: every column copied byte for byte, NaN flagged in float columns only, on 1 and 8 threads") {
    // long enough for several blocks per column; a NaN in the last row of one
    // float column and in the middle of the other
    const std::size_t n = 700001;
    std::vector<std::int8_t> i8(n);
    std::vector<std::uint16_t> u16(n);
    std::vector<std::int64_t> i64(n);
    std::vector<double> f64(n), f64_nan(n);
    std::vector<float> f32_nan(n);
    for (std::size_t i = 0; i < n; ++i) {
        i8[i] = static_cast<std::int8_t>(i * 37);
        u16[i] = static_cast<std::uint16_t>(i * 7919);
        i64[i] = static_cast<std::int64_t>(i) * -1000003 + (std::int64_t{1} << 40);
        f64[i] = -0.0 + 1e9 + static_cast<double>(i) / 3.0;
        f64_nan[i] = static_cast<double>(i);
        f32_nan[i] = static_cast<float>(i) * 0.5f;
    }
    f64[5] = -0.0;
    f64[6] = std::numeric_limits<double>::infinity();
    f64_nan[n - 1] = std::numeric_limits<double>::quiet_NaN();
    f32_nan[n / 2] = std::numeric_limits<float>::quiet_NaN();
    // an int64 column holding a NaN's bits is copied and ranged, not searched
    std::int64_t nan_bits = 0;
    const double q = std::numeric_limits<double>::quiet_NaN();
    std::memcpy(&nan_bits, &q, sizeof q);
    // Read as an integer, these bits are about 9.2e18, while the other rows lie between about
    // 4.0e11 and 1.1e12, so this row has to be the maximum.
    i64[3] = nan_bits;
    const std::vector<double> empty;
    for (const char* threads : {"1", "8"}) {
        setenv("ORVAN_NUM_THREADS", threads, 1);
        std::vector<std::int8_t> d8;
        std::vector<std::uint16_t> d16;
        std::vector<std::int64_t> d64;
        std::vector<double> df, dfn, de;
        std::vector<float> dfs;
        const std::vector<oc::Column> cols{column(i8, d8),
                                           column(u16, d16),
                                           column(i64, d64, oc::Kind::i64, true),
                                           column(f64, df, oc::Kind::f64),
                                           column(f64_nan, dfn, oc::Kind::f64, true),
                                           column(f32_nan, dfs, oc::Kind::f32),
                                           column(empty, de, oc::Kind::f64)};
        const auto found = oc::copy_columns(cols);
        // Cleared at once so that the setting does not reach test cases run later in the same
        // process.
        unsetenv("ORVAN_NUM_THREADS");
        CHECK_EQ(found.size(), cols.size());
        for (std::size_t j = 0; j < found.size(); ++j) CHECK_EQ(found[j].nan, j == 4 || j == 5);
        // the range of the int64 column only (the empty column has none)
        CHECK_EQ(found[2].lo, *std::min_element(i64.begin(), i64.end()));
        CHECK_EQ(found[2].hi, nan_bits);  // above every other value
        // the float range leaves the NaN out
        CHECK(found[4].ranged);
        CHECK_EQ(found[4].flo, 0.0);
        // The last row, n - 1, holds the NaN, so the largest number left is n - 2 = 699999.
        CHECK_EQ(found[4].fhi, static_cast<double>(n - 2));
        CHECK(found[2].ranged && !found[0].ranged && !found[3].ranged && !found[6].ranged);
        CHECK(d8 == i8);
        CHECK(d16 == u16);
        CHECK(d64 == i64);
        // Bytes are compared because == would take -0.0 for 0.0 and would never match a NaN with
        // itself.
        CHECK_EQ(std::memcmp(df.data(), f64.data(), n * sizeof(double)), 0);
        CHECK(std::signbit(df[5]));
        CHECK_EQ(std::memcmp(dfn.data(), f64_nan.data(), n * sizeof(double)), 0);
        CHECK_EQ(std::memcmp(dfs.data(), f32_nan.data(), n * sizeof(float)), 0);
    }
    CHECK(oc::copy_columns({}).empty());
}
