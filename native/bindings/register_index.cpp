/*
 * Turns integer and float columns, and pairs of columns, into dense int32 codes or keys for
 * Python. Arguments are checked with the GIL held, and kernels run without it. A result with one
 * entry per row is allocated uninitialised, given to a NumPy array at once and filled through a
 * raw pointer; side tables come back as vectors moved into NumPy. combine_codes, pair_keys and
 * code_counts take codes with their counts, while pair_ids and pair_cells take raw integers and
 * return None when the ranges are too wide.
 */
#include "common.hpp"
#include "fresh_array.hpp"
#include "registry.hpp"

#include "orvan/codes.hpp"
#include "orvan/index.hpp"
#include "orvan/labels.hpp"

#include <nanobind/stl/array.h>
#include <nanobind/stl/tuple.h>

#include <type_traits>

namespace orvan::bind {

namespace {

using CMask = CBytes;
using CI32 = CCodes32;
using OutI32 = nb::ndarray<nb::numpy, std::int32_t, nb::ndim<1>>;
using OutI64 = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>>;

template <typename T>
using CIn = In<T, 1>;

// The length is read before the move, after which v can no longer be asked for it.
OutI32 i32_out(std::vector<std::int32_t>&& v) {
    const std::size_t n = v.size();
    return OutI32(to_numpy<std::int32_t>(std::move(v), {n}));
}

OutI64 i64_out(std::vector<std::int64_t>&& v) {
    const std::size_t n = v.size();
    return OutI64(to_numpy<std::int64_t>(std::move(v), {n}));
}

// An uninitialised int32 array of n entries handed to NumPy (no zero fill:
// the kernel writes every entry).
struct OwnedI32 {
    // Points into the buffer that `array` owns, so it is valid only while that array or a copy of
    // the handle lives.
    std::int32_t* data;
    OutI32 array;
};

// The pointer is taken before release() and used after it, which relies on release() handing over
// the same buffer. Call this with the GIL held, since it makes an array for Python.
OwnedI32 owned_i32(std::size_t n) {
    FreshArray<std::int32_t> a(n);
    std::int32_t* p = a.p;
    return {p, a.release()};
}

// Dense codes of `values` into `out` (and with `distinct` the value of each
// code): float64 values by factorize_double (-0.0 and 0.0 one code), the
// others by factorize.
template <typename T>
std::int32_t code_values(const T* values, const std::uint8_t* is_null, std::size_t n, std::int32_t* out,
                         std::vector<T>* distinct) {
    // if constexpr drops the branch not taken, so factorize is not instantiated for double here.
    if constexpr (std::is_same_v<T, double>)
        return labels::factorize_double(values, is_null, n, out, distinct);
    else return labels::factorize<T>(values, is_null, n, out, distinct);
}

// The codes of a column, its number of codes, and with `distinct` the value of each code.
template <typename T>
std::int32_t factorize_into(const CIn<T>& values, const std::optional<CMask>& is_null, OwnedI32& out,
                            std::vector<T>* distinct) {
    // The callers have already checked the length of is_null against n, and nothing is checked
    // again here. The codes go through out.data, so no Python object is touched while the GIL is
    // released.
    const std::size_t n = values.shape(0);
    nb::gil_scoped_release release;
    return code_values<T>(values.data(), is_null ? is_null->data() : nullptr, n, out.data, distinct);
}

// Passes a null `distinct`, so the kernel is not asked for the values; factorize_levels_t is the
// variant that returns them.
template <typename T>
std::tuple<OutI32, std::int32_t> factorize_t(CIn<T> values, std::optional<CMask> is_null) {
    const std::size_t n = need("values", values).shape(0);
    if (is_null) check_len("is_null", *is_null, n);
    auto out = owned_i32(n);
    const std::int32_t k = factorize_into<T>(values, is_null, out, nullptr);
    return {out.array, k};
}

// k counts the nulls' code but the values leave it out, so k can be one more than their number.
// The column 5, 3, null, 3 gives the codes 1, 0, 2, 0, k = 3 and the values 3, 5.
template <typename T>
std::tuple<OutI32, std::int32_t, nb::ndarray<nb::numpy, T, nb::ndim<1>>> factorize_levels_t(
    CIn<T> values, std::optional<CMask> is_null) {
    const std::size_t n = need("values", values).shape(0);
    if (is_null) check_len("is_null", *is_null, n);
    auto out = owned_i32(n);
    std::vector<T> distinct;
    const std::int32_t k = factorize_into<T>(values, is_null, out, &distinct);
    const std::size_t m = distinct.size();
    return {out.array, k, nb::ndarray<nb::numpy, T, nb::ndim<1>>(to_numpy<T>(std::move(distinct), {m}))};
}

void check_i32(const char* name, const CI32& codes, std::int32_t k) {
    const std::size_t n = need(name, codes).shape(0);
    // first_invalid returns n when every code is in range, otherwise the row to name in the
    // message.
    const std::size_t bad = orvan::first_invalid(codes.data(), n, k);
    if (bad != n) {
        // k is widened before 1 is taken off, so that the lowest int32 cannot overflow; k = 0
        // reads as 0..-1.
        fail(std::string(name) + " code " + std::to_string(codes.data()[bad]) + " at row " +
             std::to_string(bad) + " is outside 0.." + std::to_string(static_cast<long long>(k) - 1) + ".");
    }
}

// For a = 1, 0, 1 and b = 0, 2, 0 the pairs in order are (0, 2) and (1, 0), so the codes are 1, 0,
// 1 with k = 2, and the two lists of parts are 0, 1 and 2, 0.
std::tuple<OutI32, std::int32_t, OutI32, OutI32> combine_codes(CI32 a, std::int32_t na, CI32 b,
                                                               std::int32_t nb) {
    const std::size_t n = need("a", a).shape(0);
    check_count("na", na, n);
    check_count("nb", nb, n);
    check_len("b", b, n);
    check_i32("a", a, na);
    check_i32("b", b, nb);
    auto out = owned_i32(n);
    std::vector<std::int32_t> pa, pb;
    std::int32_t k = 0;
    {
        // The parameter nb hides the namespace in plain use, but a name before :: is looked up
        // among namespaces and types only, so nb:: still works here.
        nb::gil_scoped_release release;
        k = labels::combine(a.data(), na, b.data(), nb, n, out.data, pa, pb);
    }
    return {out.array, k, i32_out(std::move(pa)), i32_out(std::move(pb))};
}

// k is checked before it sizes the tables, and the codes before the kernel counts into those k
// entries.
std::tuple<OutI64, OutI64> code_counts(CI32 codes, std::int32_t k) {
    check_count("k", k, need("codes", codes).shape(0));
    check_i32("codes", codes, k);
    std::vector<std::int64_t> counts(static_cast<std::size_t>(k)), first(static_cast<std::size_t>(k));
    {
        nb::gil_scoped_release release;
        labels::counts_and_first(codes.data(), codes.shape(0), k, counts.data(), first.data());
    }
    return {i64_out(std::move(counts)), i64_out(std::move(first))};
}

// Both columns share the type T, so an int32 stratum with an int64 PSU matches neither registered
// overload.
template <typename T>
nb::object pair_ids_t(CIn<T> stratum, CIn<T> psu, std::optional<std::array<std::int64_t, 4>> bounds) {
    const std::size_t n = need("stratum", stratum).shape(0);
    check_len("psu", psu, n);
    std::array<T, 4> given{};
    if (bounds) {
        const auto& b = *bounds;
        for (std::size_t j = 0; j < 4; ++j) {
            // The bounds arrive as int64 and are narrowed below. For int32 columns a bound of
            // 3000000000 would turn into another number in the cast, so it is refused first.
            if (b[j] < std::numeric_limits<T>::min() || b[j] > std::numeric_limits<T>::max())
                fail("bounds hold " + std::to_string(b[j]) + ", outside the columns' type.");
            given[j] = static_cast<T>(b[j]);
        }
        // The order is (lowest, highest) for each column: (1, 40, 100, 950) passes and (40, 1,
        // 100, 950) fails.
        if (b[0] > b[1] || b[2] > b[3])
            fail("bounds must be (lowest stratum, highest, lowest PSU, highest).");
    }
    auto st = owned_i32(n), ps = owned_i32(n);
    std::vector<std::int32_t> parent;
    std::vector<std::int64_t> sc, sf, pc, pf;
    bool ok = false;
    {
        nb::gil_scoped_release release;
        ok = index::pair_ids<T>(stratum.data(), psu.data(), n, st.data, ps.data, parent, sc, sf, pc, pf,
                                bounds ? given.data() : nullptr);
    }
    // None is a normal answer and not an error: the caller is expected to code the columns another
    // way. The arrays allocated above are dropped.
    if (!ok) return nb::none();
    return nb::make_tuple(st.array, ps.array, i32_out(std::move(parent)), i64_out(std::move(sc)),
                          i64_out(std::move(sf)), i64_out(std::move(pc)), i64_out(std::move(pf)));
}

// The keys are written as int32 and the counts as int64, which is why na * nb is held to the int32
// range. With na = 3 and nb = 4 there are 12 keys, and the row (2, 3) gets 2 * 4 + 3 = 11.
std::tuple<OutI32, OutI64> pair_keys(CI32 a, std::int32_t na, CI32 b, std::int32_t nb) {
    const std::size_t n = need("a", a).shape(0);
    check_count("na", na, n);
    check_count("nb", nb, n);
    check_len("b", b, n);
    need("b", b);
    // with rows, each row's codes lie in 0..na-1 and 0..nb-1: neither count can be 0
    if (n > 0 && na == 0) fail("na is 0 while a holds " + std::to_string(n) + " rows; it must be 1 or more.");
    if (n > 0 && nb == 0) fail("nb is 0 while b holds " + std::to_string(n) + " rows; it must be 1 or more.");
    check_table("na", {static_cast<std::uint64_t>(na), static_cast<std::uint64_t>(nb)}, sizeof(std::int64_t));
    // Both counts are widened before the product, which could overflow int32.
    const std::size_t span = static_cast<std::size_t>(na) * static_cast<std::size_t>(nb);
    if (span > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        fail("na * nb is " + std::to_string(span) + ", more keys than int32 holds.");
    FreshArray<std::int32_t> fresh(n);
    std::int32_t* keys = fresh.p;
    // NumPy owns the buffer from here on, while the kernel still writes through `keys`; keys_out
    // has to stay alive until it is done.
    OutI32 keys_out = fresh.release();
    std::vector<std::int64_t> counts(span);
    bool ok = true;
    {
        nb::gil_scoped_release release;
        ok = index::pair_keys(a.data(), b.data(), nb, n, keys, counts.data(), span);
    }
    // One of the two calls fails with the column and row, so this slower search runs only when the
    // input is bad.
    if (!ok) {  // the codes are checked in the pass: name the first one out of range
        check_i32("a", a, na);
        check_i32("b", b, nb);
    }
    return {keys_out, i64_out(std::move(counts))};
}

template <typename T>
nb::object pair_cells_t(CIn<T> a, CIn<T> b, std::int64_t max_keys) {
    // The lower limit is tested before the casts to unsigned, where a negative max_keys would
    // become a huge one.
    if (max_keys < 1) fail("max_keys must be 1 or more.");
    check_table("max_keys", {static_cast<std::uint64_t>(max_keys)}, 1);
    if (max_keys > std::numeric_limits<code_t>::max()) fail("max_keys is more keys than int32 holds.");
    const std::size_t n = need("a", a).shape(0);
    check_len("b", b, n);
    FreshArray<code_t> fresh(n);
    code_t* keys = fresh.p;
    OutI32 keys_out = fresh.release();
    std::vector<std::uint8_t> present;
    T a_lo{}, b_lo{};
    std::size_t span_b = 1;
    bool ok = false;
    {
        nb::gil_scoped_release release;
        // The kernel finds the ranges itself. With a in 10..12 and b in 5..7 the width is 3, and
        // the row (12, 7) gets the key 2 * 3 + 2 = 8, the last of 9.
        ok = index::pair_cells<T>(a.data(), b.data(), n, static_cast<std::size_t>(max_keys), keys, a_lo, b_lo,
                                  span_b, present);
    }
    if (!ok) return nb::none();
    // The number of keys is the length of the flags, so it is read before the vector is moved out.
    const std::size_t span = present.size();
    nb::ndarray<nb::numpy, std::uint8_t, nb::ndim<1>> flags(
        to_numpy<std::uint8_t>(std::move(present), {span}));
    return nb::make_tuple(keys_out, flags, a_lo, b_lo, static_cast<std::int64_t>(span_b));
}

template <typename T>
void def_factorize(nb::module_& m) {
    // Integer overloads take their own type only: any other goes to the
    // float64 one, which reads integers exactly or refuses them.
    m.def("factorize", &factorize_t<T>, nb::arg("values").noconvert(), nb::arg("is_null") = nb::none());
    m.def("factorize_levels", &factorize_levels_t<T>, nb::arg("values").noconvert(),
          nb::arg("is_null") = nb::none(),
          "As factorize, with the value of each code (nulls' code left out): (codes, k, values).");
}

}  // namespace

void register_index(nb::module_& m) {
    def_factorize<std::int32_t>(m);
    def_factorize<std::int64_t>(m);
    def_factorize<std::int16_t>(m);
    def_factorize<std::int8_t>(m);
    def_factorize<std::uint32_t>(m);
    def_factorize<std::uint64_t>(m);
    def_factorize<std::uint16_t>(m);
    def_factorize<std::uint8_t>(m);
    // This overload has no noconvert on `values`, so it can take arrays that need a conversion to
    // float64, which the integer overloads refuse.
    m.def("factorize", &factorize_t<double>, nb::arg("values"), nb::arg("is_null") = nb::none(),
          "Dense int32 codes of a column in ascending order of value (nulls flagged in `is_null` "
          "last; -0.0 and 0.0 one code); returns (codes, number of codes).");
    m.def("factorize_levels", &factorize_levels_t<double>, nb::arg("values"), nb::arg("is_null") = nb::none(),
          "As factorize, with the value of each code (nulls' code left out): (codes, k, values).");
    // Only int32 and int64 are registered, both with noconvert, so narrower integer columns have
    // to be widened by the caller first.
    m.def("pair_ids", &pair_ids_t<std::int32_t>, nb::arg("stratum").noconvert(), nb::arg("psu").noconvert(),
          nb::kw_only(), nb::arg("bounds") = nb::none());
    m.def("pair_ids", &pair_ids_t<std::int64_t>, nb::arg("stratum").noconvert(), nb::arg("psu").noconvert(),
          nb::kw_only(), nb::arg("bounds") = nb::none(),
          "Stratum ids and (stratum, PSU) pair ids of two integer columns without nulls in one pass: "
          "(stratum ids, PSU ids, stratum of each PSU id, stratum rows, stratum first rows, PSU rows, "
          "PSU first rows), or None when the value ranges are too wide for a lookup table. `bounds`: "
          "(lowest stratum, highest, lowest PSU, highest) when known (a copy of the columns found "
          "them), which saves a pass; bounds that leave a row outside are not used.");
    m.def("combine_codes", &combine_codes, nb::arg("a"), nb::arg("na"), nb::arg("b"), nb::arg("nb"),
          "Dense int32 codes of the pairs (a, b) in lexicographic order; returns (codes, k, a of each "
          "code, b of each code).");
    m.def("pair_keys", &pair_keys, nb::arg("a"), nb::arg("na"), nb::arg("b"), nb::arg("nb"),
          "Keys a * nb + b of two int32 code columns as int64, and the rows of each key 0..na*nb-1: "
          "(keys, counts).");
    m.def("pair_cells", &pair_cells_t<std::int32_t>, nb::arg("a").noconvert(), nb::arg("b").noconvert(),
          nb::arg("max_keys"));
    m.def("pair_cells", &pair_cells_t<std::int64_t>, nb::arg("a").noconvert(), nb::arg("b").noconvert(),
          nb::arg("max_keys"),
          "Cells of two integer columns without nulls in one threaded pass (two when rows spread over the "
          "columns miss a lowest or highest value): (key per row as int32, "
          "flag of each key 0..span-1 (1 when a row has it), lowest a, lowest b, width of b's range); "
          "a row's key is (a - lowest a) * width + (b - lowest b). None when there would be more than "
          "max_keys keys.");
    m.def("code_counts", &code_counts, nb::arg("codes"), nb::arg("k"),
          "Rows and first row of each code 0..k-1.");
}

}  // namespace orvan::bind
