#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "check.hpp"
#include "orvan/codes.hpp"
#include "orvan/index.hpp"
#include "orvan/labels.hpp"

namespace ix = orvan::index;
namespace ol = orvan::labels;

namespace {

using I32 = std::vector<std::int32_t>;
using I64 = std::vector<std::int64_t>;

// Whether `codes` number the pairs (a[i], b[i]) densely in lexicographic
// order, with `pa`/`pb` the pair of each code.
bool pairs_in_order(const I32& a, const I32& b, const I32& codes, const I32& pa, const I32& pb) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto c = static_cast<std::size_t>(codes[i]);
        if (c >= pa.size() || pa[c] != a[i] || pb[c] != b[i]) return false;
    }
    for (std::size_t c = 1; c < pa.size(); ++c)
        if (pa[c - 1] > pa[c] || (pa[c - 1] == pa[c] && pb[c - 1] >= pb[c])) return false;
    return true;
}

}  // namespace

TEST_CASE("index: integer codes ascend with the values, nulls take the last code") {
    // Small range (lookup table) and a range far past the rows (hash).
    for (const std::int64_t scale : {std::int64_t{1}, std::int64_t{1} << 40}) {
        const I64 v{5 * scale, -3 * scale, 5 * scale, 0, 7 * scale, -3 * scale};
        const std::vector<std::uint8_t> null{0, 0, 0, 1, 0, 0};
        I32 out(v.size(), -9);
        std::vector<std::int64_t> distinct;
        const auto k = ol::factorize<std::int64_t>(v.data(), null.data(), v.size(), out.data(), &distinct);
        CHECK_EQ(k, 4);
        CHECK(out == (I32{1, 0, 1, 3, 2, 0}));
        CHECK(distinct == (I64{-3 * scale, 5 * scale, 7 * scale}));
        // Without nulls the row flagged above is a value of its own.
        const auto k2 = ol::factorize<std::int64_t>(v.data(), nullptr, v.size(), out.data());
        CHECK_EQ(k2, 4);
        CHECK(out == (I32{2, 0, 2, 1, 3, 0}));
    }
    // Unsigned values past the signed range keep their order.
    const std::vector<std::uint64_t> u{std::numeric_limits<std::uint64_t>::max(), 1, 0};
    I32 out(3);
    CHECK_EQ(ol::factorize<std::uint64_t>(u.data(), nullptr, 3, out.data()), 3);
    CHECK(out == (I32{2, 1, 0}));
    // No rows, no codes.
    CHECK_EQ(ol::factorize<std::int32_t>(nullptr, nullptr, 0, out.data()), 0);
}

TEST_CASE("index: float codes fold -0.0 onto 0.0 and order by value") {
    const std::vector<double> v{0.5, -0.0, 0.0, -2.5, 1e300, 0.5, 0.0};
    const std::vector<std::uint8_t> null{0, 0, 0, 0, 0, 0, 1};
    I32 out(v.size());
    CHECK_EQ(ol::factorize_double(v.data(), null.data(), v.size(), out.data()), 5);
    CHECK(out == (I32{2, 1, 1, 0, 3, 2, 4}));
}

TEST_CASE("index: pairs of codes numbered in lexicographic order, dense and hashed") {
    // Stratum a, PSU b: PSU 1 in strata 0 and 2 makes two units; stratum 1
    // holds no row. A narrow table (dense road) and a wide one (hash road).
    const I32 a{2, 0, 2, 0, 0, 2};
    for (const std::int32_t nb : {std::int32_t{3}, std::int32_t{1} << 30}) {
        const I32 b{1, nb - 1, 0, 1, nb - 1, 1};
        I32 out(a.size(), -1), pa{99}, pb{99};
        const auto k = ol::combine(a.data(), 3, b.data(), nb, a.size(), out.data(), pa, pb);
        CHECK_EQ(k, 4);
        CHECK(out == (I32{3, 1, 2, 0, 1, 3}));
        CHECK(pa == (I32{0, 0, 2, 2}));
        CHECK(pairs_in_order(a, b, out, pa, pb));
    }
    I32 out, pa{7}, pb{7};
    CHECK_EQ(ol::combine(nullptr, 2, nullptr, 2, 0, out.data(), pa, pb), 0);
    CHECK(pa.empty());
}

TEST_CASE("index: stratum and PSU ids in one go match their coding one by one") {
    const I64 st{30, 10, 30, 10, 20, 30, 10};
    const I64 ps{7, 7, 5, 8, 7, 7, 7};
    I32 sid(st.size()), pid(st.size()), parent;
    I64 sc, sf, pc, pf;
    CHECK(ix::pair_ids<std::int64_t>(st.data(), ps.data(), st.size(), sid.data(), pid.data(), parent, sc, sf,
                                     pc, pf));
    CHECK(sid == (I32{2, 0, 2, 0, 1, 2, 0}));
    // PSUs in (stratum, PSU) order: (10,7) (10,8) (20,7) (30,5) (30,7).
    CHECK(pid == (I32{4, 0, 3, 1, 2, 4, 0}));
    CHECK(parent == (I32{0, 0, 1, 2, 2}));
    CHECK(sc == (I64{3, 1, 3}));
    CHECK(sf == (I64{1, 4, 0}));
    CHECK(pc == (I64{2, 1, 1, 1, 2}));
    CHECK(pf == (I64{1, 3, 4, 2, 0}));
    // Values too far apart for a table: refused, nothing written.
    const I64 wide{0, std::int64_t{1} << 50};
    const I64 two{0, 0};
    I32 s2{-5, -5}, p2{-5, -5};
    CHECK(!ix::pair_ids<std::int64_t>(wide.data(), two.data(), 2, s2.data(), p2.data(), parent, sc, sf, pc,
                                      pf));
    CHECK(s2 == (I32{-5, -5}));
}

TEST_CASE(
    "index: pair ids of long columns match the coding one by one, with few cells and many, on 1 and 8 "
    "threads") {
    // few cells (per-block tables of rows) and many (flags of the cells met,
    // rows counted after); negative values, rows in no order
    for (const std::int32_t psus : {7, 90001}) {
        const std::size_t n = 300000;
        std::vector<std::int32_t> st(n), ps(n);
        for (std::size_t i = 0; i < n; ++i) {
            st[i] = static_cast<std::int32_t>((i * 7919) % 13) - 20;
            ps[i] = -static_cast<std::int32_t>((i * 104729) % static_cast<std::size_t>(psus));
        }
        I32 s_own(n), s_codes(n), p_own(n), p_codes(n), pa, pb;
        const auto ks = ol::factorize<std::int32_t>(st.data(), nullptr, n, s_own.data());
        const auto kp = ol::factorize<std::int32_t>(ps.data(), nullptr, n, p_own.data());
        const auto k = ol::combine(s_own.data(), ks, p_own.data(), kp, n, p_codes.data(), pa, pb);
        I64 want_c(static_cast<std::size_t>(k)), want_f(static_cast<std::size_t>(k));
        ol::counts_and_first(p_codes.data(), n, k, want_c.data(), want_f.data());
        for (const char* threads : {"1", "8"}) {
            setenv("ORVAN_NUM_THREADS", threads, 1);
            // no bounds, the exact ones, wider ones, and ones that leave rows outside
            const std::int32_t lo_p = -(psus - 1);
            const std::vector<std::vector<std::int32_t>> bounds{
                {}, {-20, -8, lo_p, 0}, {-21, -8, lo_p - 5, 3}, {-19, -8, lo_p, 0}, {-20, -8, lo_p, -1}};
            for (const auto& b : bounds) {
                I32 sid(n, -1), pid(n, -1), parent;
                I64 sc, sf, pc, pf;
                CHECK(ix::pair_ids<std::int32_t>(st.data(), ps.data(), n, sid.data(), pid.data(), parent, sc,
                                                 sf, pc, pf, b.empty() ? nullptr : b.data()));
                CHECK(sid == s_own);
                CHECK(pid == p_codes);
                CHECK(parent == pa);
                CHECK(pc == want_c);
                CHECK(pf == want_f);
                CHECK_EQ(sc.size(), static_cast<std::size_t>(ks));
            }
            unsetenv("ORVAN_NUM_THREADS");
        }
    }
}

TEST_CASE("index: row counts, first rows, the first invalid code and pair keys") {
    const I32 c{2, 0, 2, 3, 0};
    I64 counts(4), first(4);
    ol::counts_and_first(c.data(), c.size(), 4, counts.data(), first.data());
    CHECK(counts == (I64{2, 0, 2, 1}));
    CHECK(first == (I64{1, -1, 0, 3}));
    CHECK_EQ(orvan::first_invalid(c.data(), c.size(), 4), c.size());
    CHECK_EQ(orvan::first_invalid(c.data(), c.size(), 3), std::size_t{3});
    const I32 neg{0, -1};
    CHECK_EQ(orvan::first_invalid(neg.data(), 2, 5), std::size_t{1});

    const I32 b{1, 0, 1, 2, 1};
    I32 keys(c.size());
    I64 kc(12);
    CHECK(ix::pair_keys(c.data(), b.data(), 3, c.size(), keys.data(), kc.data(), 12));
    CHECK(keys == (I32{7, 0, 7, 11, 1}));
    CHECK_EQ(kc[7], std::int64_t{2});
    CHECK_EQ(kc[11], std::int64_t{1});
    CHECK_EQ(kc[5], std::int64_t{0});
    // a code out of range in either column, negative or too high, fails the call
    for (const I32& bad_b : {I32{1, 0, 3, 2, 1}, I32{1, 0, 1, -1, 1}}) {
        CHECK(!ix::pair_keys(c.data(), bad_b.data(), 3, c.size(), keys.data(), kc.data(), 12));
    }
    const I32 bad_a{2, 0, 4, 3, 0};
    CHECK(!ix::pair_keys(bad_a.data(), b.data(), 3, c.size(), keys.data(), kc.data(), 12));
    // no key at all (a count of 0): rows fail the call and nothing is counted
    CHECK(!ix::pair_keys(c.data(), b.data(), 0, c.size(), keys.data(), kc.data(), 0));
    CHECK(ix::pair_keys(c.data(), b.data(), 0, 0, keys.data(), kc.data(), 0));
    // long columns (block tables on several threads): the counts add up, a late bad code is found
    I32 la(240000), lb(240000), lk(240000);
    for (std::size_t i = 0; i < la.size(); ++i) {
        la[i] = static_cast<std::int32_t>(i % 4);
        lb[i] = static_cast<std::int32_t>((i / 4) % 3);
    }
    I64 lc(12);
    CHECK(ix::pair_keys(la.data(), lb.data(), 3, la.size(), lk.data(), lc.data(), 12));
    CHECK(lc == I64(12, 20000));
    lb[239999] = 3;
    CHECK(!ix::pair_keys(la.data(), lb.data(), 3, la.size(), lk.data(), lc.data(), 12));
}

TEST_CASE("index: cells of two integer columns, and the refusal past the key cap") {
    const I64 a{-2, 5, -2, 0};
    const I64 b{10, 11, 12, 10};
    I32 keys(4);
    std::int64_t alo = 0, blo = 0;
    std::size_t span_b = 0;
    std::vector<std::uint8_t> present;
    CHECK(ix::pair_cells<std::int64_t>(a.data(), b.data(), 4, 1000, keys.data(), alo, blo, span_b, present));
    CHECK_EQ(alo, std::int64_t{-2});
    CHECK_EQ(blo, std::int64_t{10});
    CHECK_EQ(span_b, std::size_t{3});
    CHECK(keys == (I32{0, 22, 2, 6}));
    CHECK_EQ(present.size(), std::size_t{24});
    CHECK(present[0] && present[2] && present[6] && present[22] && !present[1]);
    CHECK(!ix::pair_cells<std::int64_t>(a.data(), b.data(), 4, 23, keys.data(), alo, blo, span_b, present));
}

// The cells of two columns as two passes give them: the ranges first, then
// each row's key and the flags of the keys met.
struct Cells {
    I32 keys;
    std::vector<std::uint8_t> present;
    std::int64_t alo = 0, blo = 0;
    std::size_t width = 0;
};

Cells two_pass_cells(const I64& a, const I64& b) {
    Cells c;
    const auto [alo, ahi] = std::minmax_element(a.begin(), a.end());
    const auto [blo, bhi] = std::minmax_element(b.begin(), b.end());
    c.alo = *alo;
    c.blo = *blo;
    c.width = static_cast<std::size_t>(*bhi - *blo + 1);
    c.present.assign(static_cast<std::size_t>(*ahi - *alo + 1) * c.width, 0);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto key =
            static_cast<std::size_t>(a[i] - c.alo) * c.width + static_cast<std::size_t>(b[i] - c.blo);
        c.keys.push_back(static_cast<std::int32_t>(key));
        c.present[key] = 1;
    }
    return c;
}

TEST_CASE("index: cells of long columns whose lowest or highest value the spread rows miss") {
    // 300 000 rows in blocks on several threads; the first guess of the ranges
    // reads runs of 128 rows at every 1/32 of the rows: a value met only
    // between them widens the ranges, and the keys are laid out again.
    const std::size_t n = 300000, step = n / 32;
    I64 a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = static_cast<std::int64_t>((i * 7) % 5) + 3;
        b[i] = static_cast<std::int64_t>((i / 5) % 3) - 1;
    }
    I64 low_a = a, high_b = b, sorted_a = a, wide_b = b, both = a;
    low_a[5 * step + 1000] = -4;  // one row below every other a
    high_b[n - 1] = 9;            // the last row, past the last run
    std::sort(sorted_a.begin(), sorted_a.end());
    sorted_a[17 * step + 200] = 2;       // a lowest value in a sorted column, between runs
    for (std::size_t i = 0; i < n; ++i)  // b over a wide range: flags shared by the threads
        wide_b[i] = static_cast<std::int64_t>((i * 7919) % 100) * 1000;
    wide_b[3 * step + 500] = 99999 + 1000;
    both[12345] = 1 << 30;  // a range past the cap: refused
    struct Case {
        const char* what;
        const I64& a;
        const I64& b;
    };
    const Case cases[] = {{"plain", a, b},
                          {"low a", low_a, b},
                          {"high b", a, high_b},
                          {"sorted", sorted_a, b},
                          {"wide b", a, wide_b}};
    for (const char* threads : {"1", "3", "8"}) {
        setenv("ORVAN_NUM_THREADS", threads, 1);
        for (const Case& c : cases) {
            const Cells want = two_pass_cells(c.a, c.b);
            I32 keys(n, -7);
            std::int64_t alo = 0, blo = 0;
            std::size_t span_b = 0;
            std::vector<std::uint8_t> present;
            CHECK(ix::pair_cells<std::int64_t>(c.a.data(), c.b.data(), n, 2 * n, keys.data(), alo, blo,
                                               span_b, present));
            CHECK(keys == want.keys);
            CHECK(present == want.present);
            CHECK_EQ(alo, want.alo);
            CHECK_EQ(blo, want.blo);
            CHECK_EQ(span_b, want.width);
        }
        I32 keys(n);
        std::int64_t alo = 0, blo = 0;
        std::size_t span_b = 0;
        std::vector<std::uint8_t> present{1};
        CHECK(!ix::pair_cells<std::int64_t>(both.data(), b.data(), n, 2 * n, keys.data(), alo, blo, span_b,
                                            present));
        CHECK(present.empty());
        // the ranges of the spread rows alone past the cap: refused as well
        CHECK(!ix::pair_cells<std::int64_t>(a.data(), wide_b.data(), n, 1000, keys.data(), alo, blo, span_b,
                                            present));
        unsetenv("ORVAN_NUM_THREADS");
    }
}

TEST_CASE("index: design units of stratum and PSU codes, int32 or int64, checked on the way") {
    // PSU 1 in strata 0 and 2 makes two units; stratum 1 holds no row.
    const I32 st{2, 0, 2, 0, 0, 2};
    const I32 ps{1, 4, 0, 1, 4, 1};
    const I64 st64(st.begin(), st.end()), ps64(ps.begin(), ps.end());
    I32 out(st.size(), -1), ua, ub;
    CHECK(ix::design_units(st.data(), 3, ps.data(), 5, st.size(), out.data(), ua, ub));
    CHECK(out == (I32{3, 1, 2, 0, 1, 3}));
    CHECK(ua == (I32{0, 0, 2, 2}));
    CHECK(ub == (I32{1, 4, 0, 1}));
    I32 out64(st.size(), -1);
    CHECK(ix::design_units(st64.data(), 3, ps64.data(), 5, st.size(), out64.data(), ua, ub));
    CHECK(out64 == out);
    // Past the table: the same units through a hash.
    CHECK(ix::design_units(st64.data(), 3, ps64.data(), std::int32_t{1} << 30, st.size(), out64.data(), ua,
                           ub));
    CHECK(out64 == out);
    // No strata: units are the PSUs met.
    CHECK(ix::design_units<std::int32_t>(nullptr, 1, ps.data(), 5, ps.size(), out.data(), ua, ub));
    CHECK(out == (I32{1, 2, 0, 1, 2, 1}));
    CHECK(ua == (I32{0, 0, 0}));
    // On the full grid: stratum * 5 + PSU, one pass.
    CHECK(ix::pair_units(st64.data(), 3, ps64.data(), 5, st.size(), out64.data()));
    CHECK(out64 == (I32{11, 4, 10, 1, 4, 11}));
    CHECK(!ix::pair_units(st64.data(), 2, ps64.data(), 5, st.size(), out64.data()));  // stratum 2 of 0..1
    // A code out of range (too large, negative) fails the call, on both roads.
    for (const std::int64_t badv : {std::int64_t{5}, std::int64_t{-1}}) {
        I64 bad = ps64;
        bad[4] = badv;
        CHECK(!ix::design_units(st64.data(), 3, bad.data(), 5, st.size(), out64.data(), ua, ub));
    }
    I64 neg = ps64;
    neg[0] = -1;
    CHECK(!ix::design_units(st64.data(), 3, neg.data(), std::int32_t{1} << 30, st.size(), out64.data(), ua,
                            ub));
}
