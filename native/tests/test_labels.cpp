#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "orvan/labels.hpp"

namespace ol = orvan::labels;

TEST_CASE("labels: factorising float labels, zeros and NaN") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> v{2.0, -0.0, nan, 0.0, 1.5, nan, 2.0};
    const auto f = ol::factorize_f64(v.data(), v.size());
    CHECK(f.codes == (std::vector<std::int32_t>{2, 0, 3, 0, 1, 3, 2}));
    CHECK_EQ(f.uniques.size(), 4u);
    CHECK_NEAR(f.uniques[0], 0.0, 0.0);
    CHECK_NEAR(f.uniques[1], 1.5, 0.0);
    CHECK_NEAR(f.uniques[2], 2.0, 0.0);
    CHECK(std::isnan(f.uniques[3]));
    CHECK(f.first == (std::vector<std::int64_t>{1, 4, 0, 2}));
}

TEST_CASE("labels: whole float labels through the table code as the hashed road does") {
    // whole numbers of a small range take the table; a 1.5 among them the hash
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> whole{2.0, -0.0, -3.0, 0.0, 2.0, nan};
    std::vector<double> mixed = whole;
    mixed.push_back(1.5);
    const auto t = ol::factorize_f64(whole.data(), whole.size());
    const auto h = ol::factorize_f64(mixed.data(), mixed.size());
    CHECK(t.codes == (std::vector<std::int32_t>{2, 1, 0, 1, 2, 3}));
    CHECK(h.codes == (std::vector<std::int32_t>{3, 1, 0, 1, 3, 4, 2}));
    CHECK_EQ(t.uniques.size(), 4u);
    CHECK_NEAR(t.uniques[0], -3.0, 0.0);
    CHECK(t.uniques[1] == 0.0 && !std::signbit(t.uniques[1]) && !std::signbit(h.uniques[1]));
    CHECK_NEAR(t.uniques[2], 2.0, 0.0);
    CHECK(std::isnan(t.uniques[3]));
    CHECK(t.first == (std::vector<std::int64_t>{2, 1, 0, 5}));
    // beyond 2^53 a float is no longer read as a whole number: the hash serves
    const std::vector<double> huge{1e300, -1e300, 1e300};
    const auto g = ol::factorize_f64(huge.data(), huge.size());
    CHECK(g.codes == (std::vector<std::int32_t>{1, 0, 1}));
}

TEST_CASE("labels: factorising integer labels") {
    const std::vector<std::int64_t> v{5, -3, 5, 7, -3};
    const auto f = ol::factorize_i64(v.data(), v.size());
    CHECK(f.codes == (std::vector<std::int32_t>{1, 0, 1, 2, 0}));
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

TEST_CASE("labels: integer levels of a long column are the same on 1 and 8 threads") {
    std::vector<std::int64_t> v(300000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>((i * 7919) % 997) * 3;
    const auto run = [&](const char* threads, std::size_t cap) {
        setenv("ORVAN_NUM_THREADS", threads, 1);
        auto lv = ol::int_levels(v.data(), v.size(), cap);
        unsetenv("ORVAN_NUM_THREADS");
        return lv;
    };
    for (const std::size_t cap : {std::size_t{5000}, std::size_t{2000}}) {  // all inside; one value beyond
        const auto one = run("1", cap), eight = run("8", cap);
        CHECK_EQ(one.lo, eight.lo);
        CHECK_EQ(one.hi, eight.hi);
        CHECK(one.present == eight.present);
        CHECK_EQ(eight.hi, std::int64_t{996 * 3});
        CHECK_EQ(eight.present.size(), cap == 5000 ? std::size_t{996 * 3 + 1} : std::size_t{0});
    }
    v[200] = std::int64_t{5} << 20;  // beyond a part's table, inside the column's: one table for all
    for (const char* threads : {"1", "8"}) {
        const auto wide = run(threads, std::size_t{1} << 23);
        CHECK_EQ(wide.hi, std::int64_t{5} << 20);
        CHECK_EQ(wide.present.size(), (std::size_t{5} << 20) + 1);
        CHECK(wide.present[std::size_t{5} << 20] == 1 && wide.present[3] == 1 && wide.present[4] == 0);
    }
    v[123456] = -4;  // a negative value: range only
    const auto one = run("1", 5000), eight = run("8", 5000);
    CHECK_EQ(eight.lo, std::int64_t{-4});
    CHECK_EQ(one.lo, eight.lo);
    CHECK_EQ(one.hi, eight.hi);
    CHECK(eight.present.empty() && one.present.empty());
}

namespace {

// A 16-byte view of a text of at most 12 bytes, its unused bytes set to `pad`.
std::vector<char> inline_view(const std::string& s, char pad) {
    std::vector<char> v(16, pad);
    const auto len = static_cast<std::int32_t>(s.size());
    std::memcpy(v.data(), &len, 4);
    std::memcpy(v.data() + 4, s.data(), s.size());
    return v;
}

}  // namespace

TEST_CASE("labels: texts coded in order of first appearance across layouts and chunks") {
    // chunk 1: offsets "b", "a", null, "b"; chunk 2: views "a", "c" (stray
    // bytes past the text), "b", then a text of 14 bytes in a data buffer
    const std::string data = "bab";
    const std::vector<std::int32_t> offsets{0, 1, 2, 2, 3};
    const std::uint8_t valid1 = 0b1011;
    ol::TextChunk c1;
    c1.layout = ol::TextChunk::Layout::Offsets32;
    c1.length = 4;
    c1.validity = &valid1;
    c1.index = offsets.data();
    c1.data = data.data();
    const std::string longer = "fourteen bytes";
    std::vector<char> views;
    for (const auto& v : {inline_view("a", 0), inline_view("c", 'x'), inline_view("b", 0)})
        views.insert(views.end(), v.begin(), v.end());
    std::vector<char> lv(16, 0);
    const auto len = static_cast<std::int32_t>(longer.size());
    std::memcpy(lv.data(), &len, 4);
    std::memcpy(lv.data() + 4, longer.data(), 4);
    views.insert(views.end(), lv.begin(), lv.end());  // buffer 0, offset 0
    ol::TextChunk c2;
    c2.layout = ol::TextChunk::Layout::View;
    c2.length = 3;
    c2.offset = 1;  // the chunk starts at its second view
    c2.index = views.data();
    c2.buffers = {longer.data()};
    std::vector<std::int32_t> codes(7, -7);
    const auto t = ol::factorize_text({c1, c2}, codes.data());
    CHECK(codes == (std::vector<std::int32_t>{0, 1, 4, 0, 2, 0, 3}));
    CHECK(t.first == (std::vector<std::int64_t>{0, 1, 4, 6}));
    CHECK_EQ(t.n_null, 1u);
    // in byte order: "a", "b", "c", "fourteen bytes", each with its first row
    std::vector<std::int32_t> sorted(7, -7);
    const auto parts = ol::code_text_parts({c1, c2}, sorted.data(), true);
    CHECK(parts.first == (std::vector<std::int64_t>{1, 0, 4, 6}));
    const std::vector<std::int32_t> identity{0, 1, 2, 3, 4};
    ol::finish_text_codes(parts, identity.data(), sorted.data());
    CHECK(sorted == (std::vector<std::int32_t>{1, 0, 4, 1, 2, 1, 3}));
    // the stray bytes of "c" do not make it another text than a clean "c"
    std::vector<char> clean;
    for (const auto& v : {inline_view("c", 0), inline_view("c", 'y')})
        clean.insert(clean.end(), v.begin(), v.end());
    ol::TextChunk c3;
    c3.length = 2;
    c3.index = clean.data();
    std::vector<std::int32_t> two(2, -7);
    CHECK_EQ(ol::factorize_text({c3}, two.data()).first.size(), 1u);
    CHECK(two == (std::vector<std::int32_t>{0, 0}));
}

TEST_CASE("labels: recoding through a table refuses a value it does not cover") {
    const std::vector<std::int64_t> v{3, 5, 4, 9};
    const std::vector<std::int32_t> lut{2, 0, 1};
    std::vector<std::int32_t> out(4, -7);
    CHECK_EQ(ol::recode(v.data(), 3, 3, lut.data(), lut.size(), out.data()), 3u);
    CHECK(std::vector<std::int32_t>(out.begin(), out.begin() + 3) == (std::vector<std::int32_t>{2, 1, 0}));
    CHECK_EQ(ol::recode(v.data(), 4, 3, lut.data(), lut.size(), out.data()), 3u);
    CHECK_EQ(ol::recode(v.data(), 4, 3, lut.data(), 0, out.data()), 0u);
}

TEST_CASE("labels: one coder family: factor_ints, cross_codes and factorize agree") {
    // Integers in a small range: the keys and codes of factor_ints are those of
    // factorize, with the rows and first row of each code.
    const std::vector<std::int64_t> v{12, -3, 12, 40, -3, 7};
    std::vector<std::int64_t> keys, counts, first;
    std::vector<std::int32_t> codes(v.size()), same(v.size());
    CHECK(ol::factor_ints(v.data(), v.size(), keys, codes.data(), counts, first));
    std::vector<std::int64_t> distinct;
    CHECK_EQ(ol::factorize<std::int64_t>(v.data(), nullptr, v.size(), same.data(), &distinct), 4);
    CHECK(codes == same);
    CHECK(keys == distinct);
    CHECK(keys == (std::vector<std::int64_t>{-3, 7, 12, 40}));
    CHECK(counts == (std::vector<std::int64_t>{2, 1, 2, 1}));
    CHECK(first == (std::vector<std::int64_t>{1, 5, 0, 3}));
    // Values beyond 256 of the first: the range is found first, the codes the same.
    const std::vector<std::int64_t> spread{0, 1000, 5, 1000};
    CHECK(ol::factor_ints(spread.data(), spread.size(), keys, codes.data(), counts, first));
    CHECK(keys == (std::vector<std::int64_t>{0, 5, 1000}));
    CHECK(std::vector<std::int32_t>(codes.begin(), codes.begin() + 4) ==
          (std::vector<std::int32_t>{0, 2, 1, 2}));
    CHECK(counts == (std::vector<std::int64_t>{1, 1, 2}));
    CHECK(first == (std::vector<std::int64_t>{0, 2, 1}));
    // A range far wider than the rows is left to the caller.
    const std::vector<std::int64_t> wide{0, std::int64_t{1} << 40};
    CHECK(!ol::factor_ints(wide.data(), 2, keys, codes.data(), counts, first));
    CHECK(ol::factor_ints(wide.data(), 0, keys, codes.data(), counts, first));
    CHECK(keys.empty());

    // Two code columns crossed: the cells present in mixed-radix order, as
    // combine numbers the pairs; a code out of range names its first row.
    const std::vector<std::int32_t> a{1, 0, 1, 0, 1}, b{2, 0, 2, 1, 0};
    const std::int32_t* parts[] = {a.data(), b.data()};
    const std::int64_t sizes[] = {2, 3};
    std::vector<std::int64_t> cells;
    std::vector<std::int32_t> cc(a.size());
    CHECK_EQ(ol::cross_codes(parts, sizes, 2, a.size(), cc.data(), cells, counts),
             static_cast<std::size_t>(-1));
    CHECK(cells == (std::vector<std::int64_t>{0, 1, 3, 5}));
    CHECK(counts == (std::vector<std::int64_t>{1, 1, 1, 2}));
    std::vector<std::int32_t> pairs(a.size()), pa, pb;
    CHECK_EQ(ol::combine(a.data(), 2, b.data(), 3, a.size(), pairs.data(), pa, pb), 4);
    CHECK(cc == pairs);
    const std::vector<std::int32_t> late_bad{0, 1, 0, 0, 3}, early_bad{0, -1, 0, 0, 0};
    const std::int32_t* bad_parts[] = {early_bad.data(), late_bad.data()};
    const std::int64_t bad_sizes[] = {2, 3};
    CHECK_EQ(ol::cross_codes(bad_parts, bad_sizes, 2, 5, cc.data(), cells, counts), 1u);
    const std::int32_t* late_parts[] = {a.data(), late_bad.data()};
    CHECK_EQ(ol::cross_codes(late_parts, bad_sizes, 2, 5, cc.data(), cells, counts), 4u);
}

TEST_CASE("labels: integer and float codes of a long shuffled column are the same on 1 and 8 threads") {
    // a lookup-table range and a hashed one, nulls among them
    const std::size_t n = 300000;
    for (const std::int64_t scale : {std::int64_t{3}, std::int64_t{1} << 41}) {
        std::vector<std::int64_t> v(n);
        std::vector<std::uint8_t> null(n);
        for (std::size_t i = 0; i < n; ++i) {
            v[i] = (static_cast<std::int64_t>((i * 7919) % 1009) - 500) * scale;
            null[i] = (i * 13) % 101 == 0;
        }
        std::vector<double> d(v.begin(), v.end());
        const auto run = [&](const char* threads) {
            setenv("ORVAN_NUM_THREADS", threads, 1);
            std::vector<std::int32_t> ci(n), cd(n);
            std::vector<std::int64_t> di;
            std::vector<double> dd;
            const auto ki = ol::factorize<std::int64_t>(v.data(), null.data(), n, ci.data(), &di);
            const auto kd = ol::factorize_double(d.data(), null.data(), n, cd.data(), &dd);
            // the same values less a half: not whole, so hashed, in the same order
            std::vector<double> half(d);
            for (auto& x : half) x -= 0.5;
            std::vector<std::int32_t> ch(n);
            std::vector<double> dh;
            const auto kh = ol::factorize_double(half.data(), null.data(), n, ch.data(), &dh);
            unsetenv("ORVAN_NUM_THREADS");
            CHECK_EQ(ki, 1010);
            CHECK_EQ(kd, 1010);
            CHECK_EQ(kh, 1010);
            CHECK(ci == cd);
            CHECK(ci == ch);
            bool values_kept = true;
            for (std::size_t i = 0; i < n; ++i)
                if (!null[i]) values_kept = values_kept && di[static_cast<std::size_t>(ci[i])] == v[i];
            CHECK(values_kept);
            return ci;
        };
        const auto one = run("1"), eight = run("8");
        CHECK(one == eight);
        bool ascending = true;
        for (std::size_t i = 0; i < n; ++i)
            if (!null[i] && one[i] != static_cast<std::int32_t>(v[i] / scale + 500)) ascending = false;
        CHECK(ascending);
    }
}

TEST_CASE("labels: a long text column has the same codes on 1 and 8 threads, few texts or many") {
    // views of short texts (stray bytes past some), long texts in a data
    // buffer, nulls, two chunks; a text first met late in the column; the
    // same rows with more distinct texts (one part per thread) and with many (one part)
    const std::size_t n = 400000;
    const std::string longer = "a text longer than twelve bytes";
    for (const std::size_t distinct : {std::size_t{7}, std::size_t{2000}, std::size_t{50000}}) {
        std::vector<std::string> texts(distinct);
        for (std::size_t j = 0; j < distinct; ++j) texts[j] = "t" + std::to_string((j * 7919) % distinct);
        std::vector<char> views(16 * n, 0);
        std::vector<std::uint8_t> valid((n + 7) / 8, 0xff);
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<char> v;
            if (i % 97 == 5) {
                v.assign(16, 0);
                const auto len = static_cast<std::int32_t>(longer.size());
                std::memcpy(v.data(), &len, 4);
                std::memcpy(v.data() + 4, longer.data(), 4);
            } else {
                const std::string& s =
                    i == n - 3 ? std::string("late") : texts[(i * 31 + i / 1000) % distinct];
                v = inline_view(s, i % 3 ? 0 : 'z');
            }
            std::memcpy(views.data() + 16 * i, v.data(), 16);
            if (i % 113 == 7) valid[i / 8] &= static_cast<std::uint8_t>(~(1u << (i % 8)));
        }
        ol::TextChunk a, b;
        a.length = n / 3;
        a.validity = valid.data();
        a.index = views.data();
        a.buffers = {longer.data()};
        b = a;
        b.length = n - n / 3;
        b.offset = n / 3;
        const auto run = [&](const char* threads, std::vector<std::int32_t>& codes) {
            setenv("ORVAN_NUM_THREADS", threads, 1);
            auto t = ol::factorize_text({a, b}, codes.data());
            unsetenv("ORVAN_NUM_THREADS");
            return t;
        };
        std::vector<std::int32_t> one(n), eight(n);
        const auto t1 = run("1", one), t8 = run("8", eight);
        CHECK(one == eight);
        CHECK(t1.first == t8.first);
        CHECK_EQ(t1.n_null, t8.n_null);
        CHECK_EQ(t8.first.back(), static_cast<std::int64_t>(n - 3));  // "late": the last text numbered
        CHECK_EQ(one[n - 3], static_cast<std::int32_t>(t8.first.size() - 1));
        CHECK_EQ(one[7], static_cast<std::int32_t>(t8.first.size()));  // a null: the code after the texts
    }
}
