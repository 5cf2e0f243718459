// Private copies of numeric columns: a sample copies the columns it may share
// with its caller's memory, and the copy is the one pass over a column that
// tells whether a float column holds a NaN, or the value range of a design or
// weight column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvan::copy {

// The values of a column: 32- and 64-bit floats (searched for NaN on the
// way), 32- and 64-bit signed integers, or any other values of `width` bytes.
enum class Kind : std::uint8_t { plain, f32, f64, i32, i64 };

// One column to copy: n values of `width` bytes from `src` into `dst` (which
// may not overlap it); `range`: find its smallest and largest value on the
// way (f32, f64, i32 and i64 columns).
struct Column {
    const void* src;
    void* dst;
    std::size_t n;
    std::size_t width;
    Kind kind;
    bool range = false;
};

// What the copy of a column found: a NaN (float columns), and the value range
// when asked (`ranged`: the column holds a value; integers in lo and hi,
// floats in flo and fhi, NaN left out).
struct Found {
    bool nan = false, ranged = false;
    std::int64_t lo = 0, hi = 0;
    double flo = 0.0, fhi = 0.0;
};

// Copies every column, all of them in fixed blocks shared by the threads (each
// block of the destination written, and so first touched, by the thread that
// copies it). Returns what was found in each column. The copies and findings
// do not depend on the number of threads.
std::vector<Found> copy_columns(const std::vector<Column>& columns);

}  // namespace orvan::copy
