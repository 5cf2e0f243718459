// Fresh arrays of codes and keys handed to NumPy, left uninitialised, long ones
// in huge pages (orvan/fresh.hpp).
#pragma once

#include <cstdlib>

#include "common.hpp"
#include "orvan/fresh.hpp"

namespace orvan::bind {

template <typename T>
class FreshArray {
   public:
    using Out = nb::ndarray<nb::numpy, T, nb::ndim<1>>;

    explicit FreshArray(std::size_t n) : p(allocate(n)), n_(n) {}
    FreshArray(const FreshArray&) = delete;
    FreshArray& operator=(const FreshArray&) = delete;
    ~FreshArray() { std::free(p); }

    // The array, now owned by NumPy (this object holds nothing after).
    Out release() {
        T* q = p;
        p = nullptr;
        nb::capsule deleter(q, [](void* r) noexcept { std::free(r); });
        return Out(q, {n_}, deleter);
    }

    // The same as a rows x cols matrix (row-major) of the n = rows x cols entries.
    nb::ndarray<nb::numpy, T, nb::ndim<2>> release(std::size_t rows, std::size_t cols) {
        T* q = p;
        p = nullptr;
        nb::capsule deleter(q, [](void* r) noexcept { std::free(r); });
        return nb::ndarray<nb::numpy, T, nb::ndim<2>>(q, {rows, cols}, deleter);
    }

    T* p;

   private:
    std::size_t n_;

    static T* allocate(std::size_t n) { return static_cast<T*>(fresh_bytes((n > 0 ? n : 1) * sizeof(T))); }
};

}  // namespace orvan::bind
