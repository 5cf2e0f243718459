// Private copies of numeric columns: a sample copies the columns it may share
// with its caller's memory, and the copy is the one pass over a float column
// that tells whether it holds a NaN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvan::copy {

// What a column holds: plain values of `width` bytes, or floats that are
// searched for NaN on the way.
enum class Kind : std::uint8_t { plain, f32, f64 };

// One column to copy: n values of `width` bytes from `src` into `dst` (which
// may not overlap it).
struct Column {
    const void* src;
    void* dst;
    std::size_t n;
    std::size_t width;
    Kind kind;
};

// Copies every column, all of them in fixed blocks shared by the threads (each
// block of the destination written, and so first touched, by the thread that
// copies it). Returns, per column, 1 when it is a float column holding a NaN,
// else 0. The copies and flags do not depend on the number of threads.
std::vector<std::uint8_t> copy_columns(const std::vector<Column>& columns);

}  // namespace orvan::copy
