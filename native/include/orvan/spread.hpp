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
    const std::uint8_t* kept = nullptr;  // one byte a row: 0 left out, 1 kept
    std::size_t n = 0;
    std::size_t count = 0;             // rows kept
    std::size_t block_rows = 1;        // rows per block
    std::vector<std::size_t> offsets;  // per block, the rows kept before it

    KeptRows(const std::uint8_t* kept_rows, std::size_t n_rows);
    std::size_t blocks() const { return offsets.size(); }
};

// The arrays of one request: each source holds one value per row kept (null:
// none), each output one per row. A row left out weighs 0, holds 0 in the
// values and `cat_fill` in the categories; its domain code is `outside`, that
// of a row kept its domain less `domain_shift` (0 without domains). With
// `floats_per_row` the float sources (weights, values) hold one value per row
// instead, read at the row itself: the rows kept keep theirs and the rows
// left out read 0 whatever they hold, so that a column with holes is read
// where it lies, in the same pass that places the codes.
struct Spread {
    const double* floats[3] = {nullptr, nullptr, nullptr};
    bool floats_per_row = false;
    double* floats_out[3] = {nullptr, nullptr, nullptr};
    const code_t* cat = nullptr;
    code_t* cat_out = nullptr;
    code_t cat_fill = 0;
    const code_t* domain = nullptr;
    std::int64_t domain_shift = 0;
    code_t outside = 1;
    code_t* domain_out = nullptr;
};

// Every array of `s` in one pass over the rows.
void spread_rows(const KeptRows& rows, const Spread& s);

// The values (or codes) of the rows kept (`a`: one per row) in row order: `out` holds
// `rows.count` values.
void gather_kept(const KeptRows& rows, const double* a, double* out);
void gather_kept(const KeptRows& rows, const code_t* a, code_t* out);

// `out[i]` = `a[i]` at the rows kept, 0 at the rows left out (`kept`, `a` and
// `out`: n each), over fixed blocks of rows on all cores.
void kept_values(const std::uint8_t* kept, const double* a, double* out, std::size_t n);

// How many rows kept hold each code 0..k-1 (`codes`: one per row; null: every
// row holds code 0), in one pass over fixed blocks of rows. False, the
// counts unspecified, where a row kept holds a code outside 0..k-1.
bool kept_code_counts(const std::uint8_t* kept, const code_t* codes, std::size_t n, std::size_t k,
                      std::vector<std::int64_t>& counts);

}  // namespace orvan::spread
