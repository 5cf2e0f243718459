// Arrays of the rows kept spread over every row of a design: the rows kept
// take their values in order, the rows left out a fill value. One pass counts
// the rows kept per fixed block, a second places each block's rows; the
// blocks depend on the row count alone, so the arrays are the same whatever
// the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvan/codes.hpp"

namespace orvan::spread {

// Where each block of rows starts among the rows kept.
struct KeptRows {
    const std::uint8_t* kept = nullptr;  // one byte a row: 0 left out, else kept
    std::size_t n = 0;
    std::size_t count = 0;             // rows kept
    std::size_t block_rows = 1;        // rows per block
    std::vector<std::size_t> offsets;  // per block, the rows kept before it

    KeptRows(const std::uint8_t* kept_rows, std::size_t n_rows);
    std::size_t blocks() const { return offsets.size(); }
};

// out[i] = the next value of src where row i is kept, else 0.
void spread_floats(const KeptRows& rows, const double* src, double* out);

// out[i] = the next value of src less `shift` where row i is kept (0 where
// src is null), else `fill`.
void spread_codes(const KeptRows& rows, const code_t* src, std::int64_t shift, code_t fill, code_t* out);

}  // namespace orvan::spread
