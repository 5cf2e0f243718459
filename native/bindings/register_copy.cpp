/*
 * Copies a list of one-dimensional numeric arrays into new NumPy arrays, noting NaNs and, on
 * request, ranges along the way. Each column is checked and given a destination of its own dtype,
 * then becomes one job; all jobs run in a single kernel call without the GIL. Results come back in
 * job order, so the three lists returned line up with the columns given. A refused column raises
 * before anything is copied.
 */
#include "common.hpp"
#include "fresh_array.hpp"
#include "registry.hpp"

#include "orvan/copy.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

namespace orvan::bind {

namespace {

using AnyIn = nb::ndarray<nb::ro, nb::device::cpu, nb::ndim<1>>;

// A fresh array of n values of type T (its data in `dst`).
template <typename T>
nb::object fresh_of(std::size_t n, void*& dst) {
    // `dst` is taken before `release()`, which clears `a.p`. It stays valid only while the
    // returned array lives, so the caller must hold that object until the copy is done.
    FreshArray<T> a(n);
    dst = a.p;
    return nb::cast(a.release());
}

// A fresh array of the numeric dtype `dt` (its data in `dst`, its value width
// in `width`); an empty object for any other dtype.
nb::object fresh_like(nb::dlpack::dtype dt, std::size_t n, void*& dst) {
    using code = nb::dlpack::dtype_code;
    const auto c = static_cast<code>(dt.code);
    // Only scalar elements are handled; a dtype with several lanes per element gets the empty
    // object.
    if (dt.lanes != 1) return {};
    if (c == code::Int) {
        if (dt.bits == 8) return fresh_of<std::int8_t>(n, dst);
        if (dt.bits == 16) return fresh_of<std::int16_t>(n, dst);
        if (dt.bits == 32) return fresh_of<std::int32_t>(n, dst);
        if (dt.bits == 64) return fresh_of<std::int64_t>(n, dst);
    } else if (c == code::UInt) {
        if (dt.bits == 8) return fresh_of<std::uint8_t>(n, dst);
        if (dt.bits == 16) return fresh_of<std::uint16_t>(n, dst);
        if (dt.bits == 32) return fresh_of<std::uint32_t>(n, dst);
        if (dt.bits == 64) return fresh_of<std::uint64_t>(n, dst);
    } else if (c == code::Float) {
        // Half floats match neither width and fall through to the empty object, as bool and
        // complex do by their codes.
        if (dt.bits == 32) return fresh_of<float>(n, dst);
        if (dt.bits == 64) return fresh_of<double>(n, dst);
    }
    return {};
}

// The kind of values of a column of dtype `dt`; refused when its range is
// asked for and the copy does not find one.
copy::Kind kind_of(nb::dlpack::dtype dt, bool range, const std::string& name) {
    const auto c = static_cast<nb::dlpack::dtype_code>(dt.code);
    copy::Kind kind = copy::Kind::plain;
    // Any float that is not 32 bits is taken as f64, which holds because `fresh_like` has already
    // refused the other widths.
    if (c == nb::dlpack::dtype_code::Float) kind = dt.bits == 32 ? copy::Kind::f32 : copy::Kind::f64;
    if (c == nb::dlpack::dtype_code::Int && dt.bits == 32) kind = copy::Kind::i32;
    if (c == nb::dlpack::dtype_code::Int && dt.bits == 64) kind = copy::Kind::i64;
    // Narrow and unsigned integers stay plain: a uint64 column is copied, but asking for its range
    // is an error.
    if (range && kind == copy::Kind::plain)
        fail(name + ": a range is found for float32, float64, int32 and int64 columns only.");
    return kind;
}

// `ranges` is either absent, so that no range is sought, or holds one flag per column.
std::tuple<nb::list, nb::list, nb::list> copy_columns(const std::vector<AnyIn>& columns,
                                                      std::optional<std::vector<bool>> ranges) {
    if (ranges && ranges->size() != columns.size())
        fail("ranges has " + std::to_string(ranges->size()) + " entries for " +
             std::to_string(columns.size()) + " columns.");
    std::vector<copy::Column> jobs;
    jobs.reserve(columns.size());
    nb::list out;
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const AnyIn& a = columns[j];
        const std::size_t n = a.shape(0);
        const std::string name = "columns[" + std::to_string(j) + "]";
        // Strides count elements, not bytes; with 0 or 1 rows the stride is never used, so any
        // value passes.
        if (n > 1 && a.stride(0) != 1) fail(name + " is not contiguous.");
        void* dst = nullptr;
        nb::object fresh = fresh_like(a.dtype(), n, dst);
        if (!fresh.is_valid()) fail(name + " has a dtype other than an integer or float type.");
        const bool range = ranges && (*ranges)[j];
        // Must follow the dtype check above, on which `kind_of` relies for floats.
        const copy::Kind kind = kind_of(a.dtype(), range, name);
        // The width is in bytes: 64 bits give 8.
        jobs.push_back({a.data(), dst, n, static_cast<std::size_t>(a.dtype().bits / 8), kind, range});
        // The list keeps the new array alive, and with it the `dst` pointer stored in the job.
        out.append(fresh);
    }
    std::vector<copy::Found> found;
    {
        nb::gil_scoped_release release;
        found = copy::copy_columns(jobs);
    }
    nb::list nan, range;
    for (std::size_t j = 0; j < found.size(); ++j) {
        nan.append(nb::bool_(found[j].nan));
        const copy::Found& f = found[j];
        // The kind decides which pair of the result is read: `flo` and `fhi` for floats, `lo` and
        // `hi` for integers.
        const bool floats = jobs[j].kind == copy::Kind::f32 || jobs[j].kind == copy::Kind::f64;
        // None also covers a range that was asked for but not found, as in a column holding only
        // NaN.
        if (!f.ranged) range.append(nb::none());
        else if (floats) range.append(nb::make_tuple(f.flo, f.fhi));
        else range.append(nb::make_tuple(f.lo, f.hi));
    }
    return {out, nan, range};
}

}  // namespace

void register_copy(nb::module_& m) {
    // `ranges` may be left out, which gives None for every column in the third list.
    m.def("copy_columns", &copy_columns, nb::arg("columns"), nb::arg("ranges") = nb::none(),
          "Private copies of one-dimensional integer and float arrays in threaded passes: (the "
          "copies, in the columns' order and dtypes; per column, whether it is a float column "
          "holding a NaN; per column, its (smallest, largest) value where `ranges` asks for it "
          "(float32, float64, int32 and int64 columns holding a value other than NaN), else None).");
}

}  // namespace orvan::bind
