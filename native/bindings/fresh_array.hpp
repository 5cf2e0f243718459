// Fresh arrays of codes and keys handed to NumPy, left uninitialised (the
// threads that fill them touch them first). Long arrays are asked for in huge
// pages where the system gives them on request: a fresh column otherwise
// costs more in page faults than the pass that fills it.
#pragma once

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstdlib>
#include <new>

#include "common.hpp"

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

    T* p;

   private:
    std::size_t n_;

    static T* allocate(std::size_t n) {
        constexpr std::size_t huge = std::size_t{1} << 21;
        const std::size_t bytes = (n > 0 ? n : 1) * sizeof(T);
        void* q = nullptr;
        if (bytes >= huge) {
            const std::size_t rounded = (bytes + huge - 1) / huge * huge;
            q = std::aligned_alloc(huge, rounded);
#ifdef MADV_HUGEPAGE
            if (q) madvise(q, rounded, MADV_HUGEPAGE);
#endif
        }
        if (!q) q = std::malloc(bytes);
        if (!q) throw std::bad_alloc();
        return static_cast<T*>(q);
    }
};

}  // namespace orvan::bind
