// Shared helpers for the nanobind layer: array aliases, owned results, checks.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvan::bind {

namespace nb = nanobind;

// Read-only, C-contiguous CPU views. nanobind copies non-contiguous or
// differently typed input into a fresh contiguous array before the call.
using CVec = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CMat = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using CAny = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
using CCodes = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CBool = nb::ndarray<const bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

using OutVec = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using OutMat = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using OutCodes = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>>;

// Hand a vector to NumPy without copying: the capsule owns the storage.
template <typename T>
nb::ndarray<nb::numpy, T> to_numpy(std::vector<T>&& data, std::initializer_list<std::size_t> shape) {
    auto* owner = new std::vector<T>(std::move(data));
    nb::capsule deleter(owner, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T>(owner->data(), shape, deleter);
}

inline OutVec vec_out(std::vector<double>&& v) {
    const std::size_t n = v.size();
    return OutVec(to_numpy<double>(std::move(v), {n}));
}

inline OutMat mat_out(std::vector<double>&& v, std::size_t rows, std::size_t cols) {
    return OutMat(to_numpy<double>(std::move(v), {rows, cols}));
}

inline OutCodes codes_out(std::vector<std::int64_t>&& v) {
    const std::size_t n = v.size();
    return OutCodes(to_numpy<std::int64_t>(std::move(v), {n}));
}

[[noreturn]] inline void fail(const std::string& msg) { throw std::invalid_argument(msg); }

inline void check_len(const char* name, std::size_t got, std::size_t want) {
    if (got != want) {
        fail(std::string(name) + " has length " + std::to_string(got) + ", expected " + std::to_string(want) +
             ".");
    }
}

}  // namespace orvan::bind
