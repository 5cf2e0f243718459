#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "check.hpp"
#include "orvan/ttest.hpp"

using orvan::ttest::domain_degrees_of_freedom;

TEST_CASE("ttest: degrees of freedom per domain, PSUs counted within strata") {
    // Domain 0: PSUs (0,1), (0,2), (1,1) in two strata -> 3 - 2 = 1.
    // Domain 1: PSUs (0,1), (0,3), (0,4) in one stratum -> 3 - 1 = 2.
    // Domain 2: no rows -> 0. PSU label 1 in strata 0 and 1 is two PSUs.
    const std::vector<std::int32_t> stratum{0, 0, 0, 1, 0, 0, 0, 0};
    const std::vector<std::int32_t> psu{1, 1, 2, 1, 1, 3, 4, 4};
    const std::vector<std::int32_t> dom{0, 0, 0, 0, 1, 1, 1, 1};
    std::vector<double> out(3, -1.0);
    domain_degrees_of_freedom(stratum.data(), psu.data(), dom.data(), 8, 3, out.data());
    CHECK_ALL_NEAR(out, (std::vector<double>{1, 2, 0}), 0.0);
}

TEST_CASE("ttest: one stratum, one domain, at least one degree of freedom") {
    const std::vector<std::int32_t> psu{5, 5, 6, 7};
    std::vector<double> out(1);
    domain_degrees_of_freedom(nullptr, psu.data(), nullptr, 4, 1, out.data());
    CHECK_NEAR(out[0], 2.0, 0.0);
    // A single PSU gives 1 - 1 = 0, raised to 1.
    domain_degrees_of_freedom(nullptr, psu.data(), nullptr, 2, 1, out.data());
    CHECK_NEAR(out[0], 1.0, 0.0);
}

TEST_CASE("ttest: labels anywhere in the int32 range, negative ones included") {
    // PSU labels at both ends of the range and a stratum labelled -1: the
    // same counts as small labels (domain 0: 3 PSUs in 2 strata -> 1).
    constexpr std::int32_t lo = INT32_MIN, hi = INT32_MAX;
    const std::vector<std::int32_t> stratum{-1, -1, -1, hi};
    const std::vector<std::int32_t> psu{lo, hi, hi, lo};
    std::vector<double> out(1);
    domain_degrees_of_freedom(stratum.data(), psu.data(), nullptr, 4, 1, out.data());
    CHECK_NEAR(out[0], 1.0, 0.0);
}

namespace {

// units_of_weight read row by row: the first unit of weight of each domain, and whether another followed.
std::vector<std::int64_t> units_of_weight_plain(const std::vector<std::int32_t>* unit,
                                                const std::vector<double>& w,
                                                const std::vector<std::int32_t>& dom, std::size_t G) {
    std::vector<std::int64_t> first(G, -1), out(G, 0);
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i] == 0.0) continue;
        const std::int64_t u = unit ? (*unit)[i] : static_cast<std::int64_t>(i);
        const auto g = static_cast<std::size_t>(dom[i]);
        if (first[g] < 0) {
            first[g] = u;
            out[g] = 1;
        } else if (first[g] != u) {
            out[g] = 2;
        }
    }
    return out;
}

}  // namespace

TEST_CASE("ttest: units of weight per domain, the same on 1 and 8 threads as row by row") {
    // 300,000 rows in 40 units; domain 0 holds weight in one unit only (its
    // rows spread over every block), domain 1 in none, domain 2 in one unit
    // whose rows lie in the last block alone, domain 3 in many
    const std::size_t n = 300000;
    std::vector<std::int32_t> unit(n), dom(n);
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        unit[i] = static_cast<std::int32_t>((i * 7) % 40);
        dom[i] = static_cast<std::int32_t>(i % 4);
        w[i] = 1.0 + static_cast<double>(i % 3);
        if (dom[i] == 0 && unit[i] != 4) w[i] = 0.0;
        if (dom[i] == 1) w[i] = 0.0;
        if (dom[i] == 2 && !(i > n - 100 && unit[i] == unit[n - 2])) w[i] = 0.0;
    }
    const auto expect = units_of_weight_plain(&unit, w, dom, 4);
    CHECK(expect == (std::vector<std::int64_t>{1, 0, 1, 2}));
    const auto rows_expect = units_of_weight_plain(nullptr, w, dom, 4);
    for (const char* threads : {"1", "8"}) {
        setenv("ORVAN_NUM_THREADS", threads, 1);
        std::vector<std::int64_t> out(4, -1), rows(4, -1);
        orvan::ttest::units_of_weight(unit.data(), w.data(), dom.data(), n, 4, out.data());
        orvan::ttest::units_of_weight(nullptr, w.data(), dom.data(), n, 4, rows.data());
        unsetenv("ORVAN_NUM_THREADS");
        CHECK(out == expect);
        CHECK(rows == rows_expect);
    }
}

TEST_CASE("ttest: weight facts count the rows of weight 0 and of negative weight") {
    std::vector<double> w(200001, 2.0);
    w[0] = 0.0;
    w[100000] = -0.0;
    w[200000] = -1.5;
    w[7] = std::numeric_limits<double>::quiet_NaN();
    for (const char* threads : {"1", "8"}) {
        setenv("ORVAN_NUM_THREADS", threads, 1);
        const auto f = orvan::ttest::weight_facts(w.data(), w.size());
        unsetenv("ORVAN_NUM_THREADS");
        CHECK_EQ(f.zero, std::int64_t{2});
        CHECK_EQ(f.negative, std::int64_t{1});
    }
    const auto none = orvan::ttest::weight_facts(nullptr, 0);
    CHECK_EQ(none.zero + none.negative, std::int64_t{0});
}
