// The one integer type of codes that cross into the core: design unit ids,
// strata, second-stage units, label codes, and the tables built from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace orvan {

using code_t = std::int32_t;

// Index of the first of n codes outside 0..k-1, or n. Codes of any integer
// type; the rows are read in blocks whose smallest and largest code are found
// first (a loop the compiler vectorises), so a valid column costs one plain pass.
template <typename C>
std::size_t first_invalid(const C* codes, std::size_t n, std::int64_t k) noexcept {
    static_assert(std::is_integral<C>::value, "codes are integers");
    constexpr std::size_t kBlock = 4096;
    for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
        const std::size_t i1 = n - i0 < kBlock ? n : i0 + kBlock;
        C lo = codes[i0], hi = codes[i0];
        for (std::size_t i = i0 + 1; i < i1; ++i) {
            lo = codes[i] < lo ? codes[i] : lo;
            hi = codes[i] > hi ? codes[i] : hi;
        }
        // (an unsigned code past the int64 range reads as negative: invalid)
        const auto l = static_cast<std::int64_t>(lo), h = static_cast<std::int64_t>(hi);
        if (l >= 0 && h >= 0 && h < k) continue;
        for (std::size_t i = i0; i < i1; ++i) {
            const auto v = static_cast<std::int64_t>(codes[i]);
            if (v < 0 || v >= k) return i;
        }
    }
    return n;
}

}  // namespace orvan
