// Tables shared by the coders of labels.cpp and index.cpp: the widest value
// range coded through a lookup table, and flags of the table entries met,
// shared by the threads of a pass.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvan::detail {

constexpr std::size_t kMinTable = std::size_t{1} << 20;

inline std::size_t table_cap(std::size_t n) { return std::max(kMinTable, 4 * n); }

// Flags of the cells met, shared by the threads of a pass: set once, read after.
using Flags = std::unique_ptr<std::atomic<std::uint8_t>[]>;

inline Flags make_flags(std::size_t span) {
    Flags seen(new std::atomic<std::uint8_t>[span]);
    for (std::size_t j = 0; j < span; ++j) seen[j].store(0, std::memory_order_relaxed);
    return seen;
}

inline void mark(std::atomic<std::uint8_t>& m) {
    if (!m.load(std::memory_order_relaxed)) m.store(1, std::memory_order_relaxed);
}

}  // namespace orvan::detail
