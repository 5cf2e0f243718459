#include <cstdint>
#include <vector>

#include "check.hpp"
#include "orvan/select.hpp"

namespace os = orvan::select;

TEST_CASE("select: stable grouping of rows by code") {
    const std::vector<std::int32_t> codes{2, 0, 2, 1, 0, 2};
    std::vector<std::int64_t> order(6), offsets(5);
    os::group_order(codes.data(), 6, 4, order.data(), offsets.data());
    CHECK(order == (std::vector<std::int64_t>{1, 4, 3, 0, 2, 5}));
    CHECK(offsets == (std::vector<std::int64_t>{0, 2, 3, 6, 6}));
}

TEST_CASE("select: systematic points over cumulated sizes") {
    // Edges 0 | 1 | 1 | 3 | 4: unit 1 has size 0 and is never hit.
    const std::vector<double> mos{1, 0, 2, 1};
    std::vector<std::int64_t> hits(4, -1);
    os::systematic_hits(mos.data(), 4, 2, 0.5, 2.0, hits.data());
    CHECK(hits == (std::vector<std::int64_t>{1, 0, 1, 0}));
    // A point on the last edge goes to the last unit of positive size.
    const std::vector<double> trailing{1, 2, 1, 0};
    os::systematic_hits(trailing.data(), 4, 2, 1.5, 2.5, hits.data());
    CHECK(hits == (std::vector<std::int64_t>{0, 1, 1, 0}));
    // Two points in one unit; no points at all.
    os::systematic_hits(mos.data(), 4, 2, 1.2, 0.5, hits.data());
    CHECK(hits == (std::vector<std::int64_t>{0, 0, 2, 0}));
    os::systematic_hits(mos.data(), 4, 0, 0.5, 2.0, hits.data());
    CHECK(hits == (std::vector<std::int64_t>{0, 0, 0, 0}));
}

TEST_CASE("select: inclusion probabilities of every kind") {
    const std::vector<double> mos{1, 1, 2};
    std::vector<double> out(3);
    CHECK(os::inclusion_probs(mos.data(), 3, 4.0, 2, os::PiKind::WithReplacement, out.data()));
    CHECK_ALL_NEAR(out, (std::vector<double>{1 - 0.75 * 0.75, 1 - 0.75 * 0.75, 0.75}), 1e-15);
    CHECK(os::inclusion_probs(mos.data(), 3, 4.0, 3, os::PiKind::Share, out.data()));
    CHECK_ALL_NEAR(out, (std::vector<double>{0.75, 0.75, 1}), 1e-15);
    CHECK(os::inclusion_probs(mos.data(), 3, 4.0, 1, os::PiKind::Systematic, out.data()));
    CHECK_ALL_NEAR(out, (std::vector<double>{0.25, 0.25, 0.5}), 1e-15);
    // Murphy, n = 2: S = 1/3 + 1/3 + 1; the probabilities sum to 2.
    CHECK(os::inclusion_probs(mos.data(), 3, 4.0, 2, os::PiKind::Murphy, out.data()));
    CHECK_ALL_NEAR(out, (std::vector<double>{7.0 / 12, 7.0 / 12, 5.0 / 6}), 1e-15);
    // A base probability of 1 has no Murphy probability.
    const std::vector<double> one{0, 4};
    CHECK(!os::inclusion_probs(one.data(), 2, 4.0, 2, os::PiKind::Murphy, out.data()));
}

TEST_CASE("select: certainty units over several rounds") {
    // Round 1: 3 * 10/20 >= 1 takes unit 0; round 2: 2 * 5/10 >= 1 takes unit 1;
    // one unit is left to draw among the five of size 1 (pi = 1/5).
    const std::vector<double> mos{10, 5, 1, 1, 1, 1, 1};
    std::vector<std::uint8_t> cert(7);
    std::vector<double> pi(7);
    CHECK_EQ(os::certainty_units(mos.data(), 7, 20.0, 3, cert.data(), pi.data()), std::int64_t{1});
    CHECK(cert == (std::vector<std::uint8_t>{1, 1, 0, 0, 0, 0, 0}));
    CHECK_ALL_NEAR(pi, (std::vector<double>{1, 1, 0.2, 0.2, 0.2, 0.2, 0.2}), 1e-15);
    // More certainty units than the sample size: a negative number left, nothing to draw.
    const std::vector<double> big{5, 5, 1};
    CHECK_EQ(os::certainty_units(big.data(), 3, 5.0, 1, cert.data(), pi.data()), std::int64_t{-1});
    CHECK_ALL_NEAR((std::vector<double>(pi.begin(), pi.begin() + 3)), (std::vector<double>{1, 1, 0}), 0.0);
}

TEST_CASE("select: Brewer draw weights and the forced pick") {
    const std::vector<double> pi{0.5, 0.5, 0.5, 0.5};
    const std::vector<std::uint8_t> avail{1, 0, 1, 1};
    std::vector<std::int64_t> idx(4);
    std::vector<double> w(4);
    std::size_t count = 0;
    CHECK_EQ(os::brewer_weights(pi.data(), avail.data(), 4, 2, 0.0, 1, idx.data(), w.data(), &count),
             std::int64_t{-1});
    CHECK_EQ(count, 3u);
    CHECK((std::vector<std::int64_t>(idx.begin(), idx.begin() + 3)) == (std::vector<std::int64_t>{0, 2, 3}));
    CHECK_ALL_NEAR((std::vector<double>(w.begin(), w.begin() + 3)), (std::vector<double>(3, 1.0 / 3)), 1e-15);
    // pi = 1 with two draws due: the denominator 2 - 1 * 2 is 0, so unit 0 is taken.
    const std::vector<double> sure{1.0, 0.5, 0.5};
    const std::vector<std::uint8_t> all{1, 1, 1};
    CHECK_EQ(os::brewer_weights(sure.data(), all.data(), 3, 2, 0.0, 1, idx.data(), w.data(), &count),
             std::int64_t{0});
    CHECK_EQ(count, 3u);
}
