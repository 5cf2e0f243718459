// Fresh buffers left uninitialised (the threads that fill them touch them
// first). Long ones are asked for in huge pages where the system gives them on
// request: a fresh column otherwise costs more in page faults than the pass
// that fills it.
#pragma once

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstddef>
#include <cstdlib>
#include <new>

namespace orvan {

// `bytes` (at least 1) of storage to release with std::free; throws
// std::bad_alloc when none is left.
inline void* fresh_bytes(std::size_t bytes) {
    constexpr std::size_t huge = std::size_t{1} << 21;
    if (bytes == 0) bytes = 1;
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
    return q;
}

}  // namespace orvan
