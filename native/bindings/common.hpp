// Shared helpers for the nanobind layer: array aliases, owned results, checks.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvan/codes.hpp"

namespace orvan::bind {

namespace nb = nanobind;

[[noreturn]] inline void fail(const std::string& msg) { throw std::invalid_argument(msg); }

// An array handed in by the caller: a read-only, C-contiguous view of its
// data when its dtype and layout are those the kernel reads, else a copy made
// here. There is no silent conversion: integers are read as integers only
// when every value fits the type (never from floats), as doubles only when
// every value is exact (|v| <= 2**53); a value that does not fit, a float
// where integers are needed or a wrong number of dimensions leaves the array
// refused, and the first named check (`check_len`, `need`) raises a
// ValueError that names the argument. `data()` on a refused array raises too,
// so nothing is ever read from it. An `Exact` array is read only from an
// array of type T (codes: no wider array is narrowed here).
template <class T, int NDIM, bool Exact = false>  // NDIM 0: one or two dimensions
class In {
   public:
    In() = default;
    const T* data() const {
        if (error_) fail("an array argument " + *error_ + ".");
        return ptr_;
    }
    std::size_t ndim() const { return ndim_; }
    std::size_t shape(std::size_t i) const { return i < ndim_ ? shape_[i] : 1; }
    std::size_t size() const { return ndim_ == 0 ? 0 : ndim_ == 1 ? shape_[0] : shape_[0] * shape_[1]; }
    // Why the array was refused (null when it was not).
    const std::string* error() const { return error_.get(); }

    // Reads `src` (true), or leaves it to another overload (false) when it is
    // no array or, without `convert`, not of the right type.
    bool load(nb::handle src, bool convert, nb::detail::cleanup_list* cleanup) {
        nb::detail::make_caster<nb::ndarray<nb::ro, nb::device::cpu>> any;
        if (!any.from_python(src, 0, cleanup)) return false;
        src_ = any.value;
        const nb::ndarray<nb::ro, nb::device::cpu>& a = src_;
        ndim_ = a.ndim();
        const bool dims_ok = NDIM == 0 ? (ndim_ == 1 || ndim_ == 2) : ndim_ == static_cast<std::size_t>(NDIM);
        if (!dims_ok) {
            if (!convert) return false;
            refuse("has " + std::to_string(ndim_) + " dimensions, expected " +
                   (NDIM == 0 ? std::string("1 or 2") : std::to_string(NDIM)));
            ndim_ = 0;
            return true;
        }
        for (std::size_t i = 0; i < ndim_; ++i) shape_[i] = a.shape(i);
        const std::size_t count = size();
        const bool contig = ndim_ == 1
                                ? (count <= 1 || a.stride(0) == 1)
                                : (shape_[1] <= 1 || a.stride(1) == 1) &&
                                      (shape_[0] <= 1 || a.stride(0) == static_cast<std::int64_t>(shape_[1]));
        const nb::dlpack::dtype dt = a.dtype();
        const bool same =
            dt == nb::dtype<T>() || (std::is_same_v<T, std::uint8_t> && dt == nb::dtype<bool>());
        if (same && contig) {
            ptr_ = static_cast<const T*>(a.data());
            return true;
        }
        if (Exact && !same) {
            if (!convert) return false;
            refuse("has dtype " + dtype_label(dt) + " where " + type_name() + " is needed");
            return true;
        }
        // Another layout of the same type is copied as it stands; another
        // type only when conversions are allowed (an overload may take it).
        if (!same && !convert) return false;
        // never empty: an empty array given still reads as given (non-null data)
        auto own = std::make_shared<std::vector<T>>(count > 0 ? count : 1);
        const std::string why = copy_into(a, dt, own->data());
        if (!why.empty()) {
            refuse(why);
            return true;
        }
        own_ = own;
        ptr_ = own_->data();
        return true;
    }

   private:
    void refuse(const std::string& why) { error_ = std::make_shared<const std::string>(why); }

    static std::string type_name() {
        if constexpr (std::is_same_v<T, double>) return "float64";
        else if constexpr (std::is_same_v<T, bool>) return "bool";
        else return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
    }

    // Element k (row-major) of `a` read as S.
    template <class S>
    static S at(const nb::ndarray<nb::ro, nb::device::cpu>& a, std::size_t nd, std::size_t cols,
                std::size_t k) {
        const auto* base = static_cast<const S*>(a.data());
        if (nd == 1) return base[static_cast<std::int64_t>(k) * a.stride(0)];
        const auto r = static_cast<std::int64_t>(k / cols), c = static_cast<std::int64_t>(k % cols);
        return base[r * a.stride(0) + c * a.stride(1)];
    }

    // Copies every element of `a` (of dtype `dt`) into `out` as T; the reason
    // for refusing it when some element cannot be read exactly as T.
    template <class S>
    std::string copy_as(const nb::ndarray<nb::ro, nb::device::cpu>& a, T* out) const {
        const std::size_t count = size(), cols = ndim_ == 2 ? shape_[1] : 1;
        if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && std::is_integral_v<S> &&
                      std::is_signed_v<S>) {
            // Signed integers of one contiguous column (codes narrowed to the
            // core's code type): one tight loop; a value out of range leaves
            // the general loop below to name it.
            if (ndim_ == 1 && (count <= 1 || a.stride(0) == 1)) {
                const auto* src = static_cast<const S*>(a.data());
                constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
                constexpr auto hi = static_cast<std::int64_t>(std::numeric_limits<T>::max());
                std::uint64_t off = 0;
                for (std::size_t k = 0; k < count; ++k) {
                    const auto v = static_cast<std::int64_t>(src[k]);
                    off |= static_cast<std::uint64_t>(v < lo) | static_cast<std::uint64_t>(v > hi);
                    out[k] = static_cast<T>(v);
                }
                if (!off) return {};
            }
        }
        for (std::size_t k = 0; k < count; ++k) {
            const S v = at<S>(a, ndim_, cols, k);
            if constexpr (std::is_same_v<T, double>) {
                if constexpr (std::is_integral_v<S> && sizeof(S) >= 8) {
                    constexpr S lim = S{1} << 53;
                    if (v > lim || (std::is_signed_v<S> && v < -lim))
                        return "holds " + std::to_string(v) + " at index " + std::to_string(k) +
                               ", beyond the integers a float64 holds exactly";
                }
                out[k] = static_cast<double>(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                if (!(v == S(0) || v == S(1)))
                    return "holds " + std::to_string(v) + " at index " + std::to_string(k) +
                           " where 0 or 1 is needed";
                out[k] = v == S(1);
            } else {
                static_assert(std::is_integral_v<S>);
                const bool fits =
                    std::is_signed_v<S>
                        ? (static_cast<std::int64_t>(v) >=
                               static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                           (v < 0 || static_cast<std::uint64_t>(v) <=
                                         static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
                        : static_cast<std::uint64_t>(v) <=
                              static_cast<std::uint64_t>(std::numeric_limits<T>::max());
                if (!fits)
                    return "holds " + std::to_string(v) + " at index " + std::to_string(k) +
                           ", outside the range of " + type_name();
                out[k] = static_cast<T>(v);
            }
        }
        return {};
    }

    // copy_as of integers of `bits` bits, read as the one of S8 .. S64 of
    // that size; `is` when there is none.
    template <class S8, class S16, class S32, class S64>
    std::string copy_sized(const nb::ndarray<nb::ro, nb::device::cpu>& a, unsigned bits, T* out,
                           const std::string& is) const {
        switch (bits) {
            case 8:
                return copy_as<S8>(a, out);
            case 16:
                return copy_as<S16>(a, out);
            case 32:
                return copy_as<S32>(a, out);
            case 64:
                return copy_as<S64>(a, out);
            default:
                return is;
        }
    }

    std::string copy_into(const nb::ndarray<nb::ro, nb::device::cpu>& a, nb::dlpack::dtype dt, T* out) const {
        using code = nb::dlpack::dtype_code;
        const auto c = static_cast<code>(dt.code);
        const std::string is = "has dtype " + dtype_label(dt) + " where " + type_name() + " is needed";
        if (dt.lanes != 1) return is;
        if (c == code::Bool && dt.bits == 8) return copy_as<std::uint8_t>(a, out);
        if (c == code::Int)
            return copy_sized<std::int8_t, std::int16_t, std::int32_t, std::int64_t>(a, dt.bits, out, is);
        if (c == code::UInt)
            return copy_sized<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>(a, dt.bits, out, is);
        if constexpr (std::is_same_v<T, double>) {
            if (c == code::Float && dt.bits == 64) return copy_as<double>(a, out);
            if (c == code::Float && dt.bits == 32) return copy_as<float>(a, out);
        }
        return is;
    }

    static std::string dtype_label(nb::dlpack::dtype dt) {
        using code = nb::dlpack::dtype_code;
        switch (static_cast<code>(dt.code)) {
            case code::Int:
                return "int" + std::to_string(dt.bits);
            case code::UInt:
                return "uint" + std::to_string(dt.bits);
            case code::Float:
                return "float" + std::to_string(dt.bits);
            case code::Bool:
                return "bool";
            case code::Complex:
                return "complex" + std::to_string(dt.bits);
            default:
                return "of code " + std::to_string(dt.code) + " (" + std::to_string(dt.bits) + " bits)";
        }
    }

    nb::ndarray<nb::ro, nb::device::cpu> src_;
    std::shared_ptr<std::vector<T>> own_;
    std::shared_ptr<const std::string> error_;
    const T* ptr_ = nullptr;
    std::size_t ndim_ = 0;
    std::size_t shape_[2] = {0, 0};
};

using CVec = In<double, 1>;
using CMat = In<double, 2>;
using CAny = In<double, 0>;
using CCodes = In<std::int64_t, 1>;
using CCodes32 = In<std::int32_t, 1>;
// Codes as the kernels read them: int32 arrays only.
using CodeArray = In<code_t, 1, true>;
// A row-major table of int32 codes (one row per margin, grouping...).
using CodeMat = In<code_t, 2, true>;
using CBool = In<bool, 1>;
using CBytes = In<std::uint8_t, 1>;

// The array `name`, refused with a ValueError naming it when it could not be read.
template <class T, int NDIM, bool E>
const In<T, NDIM, E>& need(const char* name, const In<T, NDIM, E>& a) {
    if (const std::string* why = a.error()) fail(std::string(name) + " " + *why + ".");
    return a;
}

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

inline void check_len(const char* name, std::size_t got, std::size_t want) {
    if (got != want) {
        fail(std::string(name) + " has length " + std::to_string(got) + ", expected " + std::to_string(want) +
             ".");
    }
}

// The array `name` read (see `need`) and of length `want`.
template <class T, int NDIM, bool E>
void check_len(const char* name, const In<T, NDIM, E>& a, std::size_t want) {
    need(name, a);
    check_len(name, a.shape(0), want);
}

// Bytes of memory this machine has (0 when unknown).
inline std::uint64_t machine_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
#endif
    return 0;
}

// A count of groups (levels, strata, PSUs, units, domains...) named `name`:
// 0 or more, and no more than the rows allow: up to n, or 2**24 groups
// without rows, so that a table per group is always of a size the rows
// justify.
inline void check_count(const char* name, std::int64_t value, std::size_t n) {
    if (value < 0) fail(std::string(name) + " must be 0 or more, got " + std::to_string(value) + ".");
    const std::uint64_t cap = std::max<std::uint64_t>(n, std::uint64_t{1} << 24);
    if (static_cast<std::uint64_t>(value) > cap)
        fail(std::string(name) + " is " + std::to_string(value) + ", more than the " + std::to_string(n) +
             " rows allow (at most " + std::to_string(cap) + ").");
}

// A table of `entries` entries of `bytes` each that the request named
// `name` asks for: refused when its size overflows or exceeds the memory of
// the machine.
inline void check_table(const char* name, std::initializer_list<std::uint64_t> dims, std::uint64_t bytes) {
    std::uint64_t total = bytes;
    bool over = false;
    for (const std::uint64_t d : dims) {
        if (d != 0 && total > std::numeric_limits<std::uint64_t>::max() / d) over = true;
        else total *= d;
    }
    const std::uint64_t mem = machine_bytes();
    if (over || (mem > 0 && total > mem))
        fail(std::string(name) + " asks for a table larger than the memory of this machine.");
}

// The codes `name` (see `need`), each in 0..n_groups-1: one scan without the
// GIL, then the first code outside named.
inline void check_codes(const char* name, const CodeArray& codes, std::size_t n_groups) {
    const code_t* c = need(name, codes).data();
    const std::size_t n = codes.shape(0);
    std::size_t bad;
    {
        nb::gil_scoped_release release;
        bad = first_invalid(c, n, static_cast<std::int64_t>(n_groups));
    }
    if (bad != n)
        fail(std::string(name) + " holds " + std::to_string(c[bad]) + " at row " + std::to_string(bad) +
             ", outside 0.." + (n_groups ? std::to_string(n_groups - 1) : std::string("(none)")) + ".");
}

// Correction factors `name`: each finite and not negative.
template <class A>
void check_factors(const char* name, const A& a) {
    const double* f = need(name, a).data();
    for (std::size_t i = 0; i < a.shape(0); ++i)
        if (!(f[i] >= 0.0) || !std::isfinite(f[i]))
            fail(std::string(name) + " holds " + std::to_string(f[i]) + " at " + std::to_string(i) +
                 "; a correction factor is finite and not negative.");
}

// The array `name` (of doubles) without NaN.
template <class A>
void check_no_nan(const char* name, const A& a) {
    const double* v = need(name, a).data();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::isnan(v[i])) fail(std::string(name) + " holds NaN at row " + std::to_string(i) + ".");
}

}  // namespace orvan::bind

namespace nanobind::detail {

template <class T, int NDIM, bool E>
struct type_caster<orvan::bind::In<T, NDIM, E>> {
    using Array = orvan::bind::In<T, NDIM, E>;
    NB_TYPE_CASTER(Array, const_name("numpy.ndarray"))

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) {
        return value.load(src, (flags & static_cast<uint32_t>(cast_flags::convert)) != 0, cleanup);
    }

    static handle from_cpp(const Array&, rv_policy, cleanup_list*) noexcept { return handle(); }
};

}  // namespace nanobind::detail
