// Columns read where they lie: the rows of several columns that hold a value,
// as one byte mask, and a float column's values gathered from its parts, in
// fixed blocks of rows on all cores (the same bytes whatever the number of
// threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvan/codes.hpp"

namespace orvan::columns {

// One part of a column: rows [start, start + length) of the column, read from
// row `offset` of its buffers. `validity` (one bit a row, least significant
// first; null: every row holds a value) and `values` (null: not read).
struct Part {
    std::size_t start = 0;
    std::size_t length = 0;
    std::size_t offset = 0;
    const std::uint8_t* validity = nullptr;
    const void* values = nullptr;
};

// How a column's values are read for NaN (a NaN is missing as a null is).
enum class NanCheck { none, f64, f32 };

struct Column {
    std::vector<Part> parts;
    bool all_missing = false;  // a column of no values at all (every row null)
    NanCheck nan = NanCheck::none;
};

// kept[i] = 1 where every column of `cols` holds a value at row i (not NaN
// where the column's `nan` asks), else 0; `kept` holds n bytes.
void kept_rows(const std::vector<Column>& cols, std::size_t n, std::uint8_t* kept);

// The float64 values of `col`'s parts (n rows in all) copied into `out`, the
// rows of its nulls as the buffers hold them.
void gather_parts(const Column& col, std::size_t n, double* out);

// Which keys lo..lo+k-1 a row kept (`kept`: one byte a row) holds (`keys`:
// one per row): held[c] = 1 where some row kept holds key lo + c, over fixed
// blocks of rows, each read until it holds every key. A key outside the range
// is no key of it.
void kept_keys_held(const std::uint8_t* kept, const code_t* keys, std::int64_t lo, std::size_t n,
                    std::size_t k, std::vector<std::uint8_t>& held);

// out[i] = 1 where row i is kept (`kept`: one byte a row; null: every row)
// and carries weight (w != 0), else 0, over fixed blocks of rows on every
// core; `w` holds one weight per row (n_w = n), or else one per row kept, in
// row order (`kept` then not null). `out` holds n bytes. False, writing
// nothing, where the rows kept are not n_w.
bool kept_weighed(const std::uint8_t* kept, const double* w, std::size_t n, std::size_t n_w,
                  std::uint8_t* out);

}  // namespace orvan::columns
