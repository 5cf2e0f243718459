// Private copies of numeric columns: a sample copies the columns it may share
// with its caller's memory, and the copy is the one pass over a column that
// tells whether a float column holds a NaN, or the value range of an integer
// design column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvan::copy {

// What a column holds: plain values of `width` bytes, floats searched for NaN
// on the way, or signed integers whose smallest and largest value are found
// on the way.
enum class Kind : std::uint8_t { plain, f32, f64, i32, i64 };

// One column to copy: n values of `width` bytes from `src` into `dst` (which
// may not overlap it).
struct Column {
    const void* src;
    void* dst;
    std::size_t n;
    std::size_t width;
    Kind kind;
};

// What the copy of a column found: a NaN (float columns), the value range
// (i32 and i64 columns holding a value; lo > hi otherwise).
struct Found {
    bool nan = false;
    std::int64_t lo = 1, hi = 0;
};

// Copies every column, all of them in fixed blocks shared by the threads (each
// block of the destination written, and so first touched, by the thread that
// copies it). Returns what was found in each column. The copies and findings
// do not depend on the number of threads.
std::vector<Found> copy_columns(const std::vector<Column>& columns);

}  // namespace orvan::copy
