#include "common.hpp"
#include "fresh_array.hpp"
#include "registry.hpp"

#include "orvan/copy.hpp"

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

std::tuple<nb::list, nb::list> copy_columns(const std::vector<AnyIn>& columns) {
    std::vector<copy::Column> jobs;
    jobs.reserve(columns.size());
    nb::list out, nan;
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const AnyIn& a = columns[j];
        const std::size_t n = a.shape(0);
        const std::string name = "columns[" + std::to_string(j) + "]";
        if (n > 1 && a.stride(0) != 1) fail(name + " is not contiguous.");
        void* dst = nullptr;
        nb::object fresh = fresh_like(a.dtype(), n, dst);
        if (!fresh.is_valid()) fail(name + " has a dtype other than an integer or float type.");
        const nb::dlpack::dtype dt = a.dtype();
        const bool is_float = dt.code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::Float);
        const copy::Kind kind = !is_float       ? copy::Kind::plain
                                : dt.bits == 32 ? copy::Kind::f32
                                                : copy::Kind::f64;
        jobs.push_back({a.data(), dst, n, static_cast<std::size_t>(dt.bits / 8), kind});
        out.append(fresh);
    }
    std::vector<std::uint8_t> flags;
    {
        nb::gil_scoped_release release;
        flags = copy::copy_columns(jobs);
    }
    for (const std::uint8_t f : flags) nan.append(nb::bool_(f != 0));
    return {out, nan};
}

}  // namespace

void register_copy(nb::module_& m) {
    m.def("copy_columns", &copy_columns, nb::arg("columns"),
          "Private copies of one-dimensional integer and float arrays in threaded passes: (the "
          "copies, in the columns' order and dtypes; per column, whether it is a float column "
          "holding a NaN).");
}

}  // namespace orvan::bind
