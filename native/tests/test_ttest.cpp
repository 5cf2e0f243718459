#include <cstdint>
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
