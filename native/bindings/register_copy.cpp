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
    FreshArray<T> a(n);
    dst = a.p;
    return nb::cast(a.release());
}

// A fresh array of the numeric dtype `dt` (its data in `dst`, its value width
// in `width`); an empty object for any other dtype.
nb::object fresh_like(nb::dlpack::dtype dt, std::size_t n, void*& dst) {
    using code = nb::dlpack::dtype_code;
    const auto c = static_cast<code>(dt.code);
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
        if (dt.bits == 32) return fresh_of<float>(n, dst);
        if (dt.bits == 64) return fresh_of<double>(n, dst);
    }
    return {};
}

// The kind of copy of a column of dtype `dt`: a float column is searched for
// NaN, a signed integer column whose range is asked for is read for it.
copy::Kind kind_of(nb::dlpack::dtype dt, bool range, const std::string& name) {
    const auto c = static_cast<nb::dlpack::dtype_code>(dt.code);
    if (range) {
        if (c == nb::dlpack::dtype_code::Int && dt.bits == 32) return copy::Kind::i32;
        if (c == nb::dlpack::dtype_code::Int && dt.bits == 64) return copy::Kind::i64;
        fail(name + ": a range is found for int32 and int64 columns only.");
    }
    if (c != nb::dlpack::dtype_code::Float) return copy::Kind::plain;
    return dt.bits == 32 ? copy::Kind::f32 : copy::Kind::f64;
}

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
        if (n > 1 && a.stride(0) != 1) fail(name + " is not contiguous.");
        void* dst = nullptr;
        nb::object fresh = fresh_like(a.dtype(), n, dst);
        if (!fresh.is_valid()) fail(name + " has a dtype other than an integer or float type.");
        const copy::Kind kind = kind_of(a.dtype(), ranges && (*ranges)[j], name);
        jobs.push_back({a.data(), dst, n, static_cast<std::size_t>(a.dtype().bits / 8), kind});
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
        const bool has = (jobs[j].kind == copy::Kind::i32 || jobs[j].kind == copy::Kind::i64) &&
                         found[j].lo <= found[j].hi;
        range.append(has ? nb::object(nb::make_tuple(found[j].lo, found[j].hi)) : nb::none());
    }
    return {out, nan, range};
}

}  // namespace

void register_copy(nb::module_& m) {
    m.def("copy_columns", &copy_columns, nb::arg("columns"), nb::arg("ranges") = nb::none(),
          "Private copies of one-dimensional integer and float arrays in threaded passes: (the "
          "copies, in the columns' order and dtypes; per column, whether it is a float column "
          "holding a NaN; per column, its (smallest, largest) value where `ranges` asks for it "
          "(int32 and int64 columns holding a value), else None).");
}

}  // namespace orvan::bind
