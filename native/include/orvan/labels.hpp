// Label coding: dense integer codes of numeric labels, in ascending order of
// the distinct values, and a one-pass survey of integer labels. The codes feed
// the grouped sums (group.hpp) and the Taylor kernels (taylor.hpp).
//
// Conventions: every array is a plain pointer plus the row count n. Nothing
// here keeps state, starts threads or writes into its inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvan::labels {

// Dense codes of numeric labels in ascending order of the distinct values.
// Float labels: -0.0 and 0.0 are one label, every NaN is one label, sorted last.
// `first[j]` is the first row holding label j.
struct FactorizedF64 {
    std::vector<std::int64_t> codes;
    std::vector<double> uniques;
    std::vector<std::int64_t> first;
};
struct FactorizedI64 {
    std::vector<std::int64_t> codes;
    std::vector<std::int64_t> uniques;
    std::vector<std::int64_t> first;
};
FactorizedF64 factorize_f64(const double* values, std::size_t n);
FactorizedI64 factorize_i64(const std::int64_t* values, std::size_t n);

// One pass over integer labels: their smallest and largest value and, when
// every value lies in 0..cap-1, which values occur (`present`, size hi + 1;
// empty otherwise or when n is 0).
struct IntLevels {
    std::int64_t lo = 0, hi = -1;
    std::vector<std::uint8_t> present;
};
IntLevels int_levels(const std::int64_t* values, std::size_t n, std::size_t cap);

}  // namespace orvan::labels

namespace orvan::labels {

// One contiguous part of a text column as the Arrow columnar format lays it
// out: 16-byte views (length, then the text inline up to 12 bytes, else a
// prefix, a buffer number and an offset into that buffer), or 32- or 64-bit
// offsets into one data buffer. `validity` holds one bit per row (null: no
// nulls); `offset` is the part's first row in its buffers.
struct TextChunk {
    enum class Layout { View, Offsets32, Offsets64 };
    Layout layout = Layout::View;
    std::size_t length = 0, offset = 0;
    const std::uint8_t* validity = nullptr;
    const void* index = nullptr;       // the views, or the offsets
    const char* data = nullptr;        // offsets layouts: the data buffer
    std::vector<const char*> buffers;  // view layout: the data buffers
};

// Codes of the texts of a column (its chunks in order, rows adding up to n),
// in order of first appearance, written to codes[0..n-1]: codes[i] is the number of distinct texts met before
// row i's text first appears, and a null row gets the number of distinct texts. `first[j]` is the first row
// of text j. The codes do not depend on the number of threads. Throws std::length_error past 2^31 - 1 rows.
struct TextCodes {
    std::vector<std::int64_t> first;
    std::size_t n_null = 0;
};
TextCodes factorize_text(const std::vector<TextChunk>& chunks, std::int32_t* codes);

// factorize_text in two steps, for a caller that numbers the texts in an
// order of its own once it knows them. The first step writes a provisional
// code per row and numbers the distinct texts as factorize_text does
// (`first`, `n_null`); the second turns the provisional codes in place into
// rank[text number] (rank[first.size()] for a null row), in one pass.
struct TextParts {
    std::size_t n = 0;
    std::vector<std::size_t> bounds;                 // the parts' rows: bounds[t]..bounds[t + 1]-1
    std::vector<std::vector<std::int32_t>> to_text;  // per part: its own code -> text number
    std::vector<std::int64_t> first;
    std::size_t n_null = 0;
};
TextParts code_text_parts(const std::vector<TextChunk>& chunks, std::int32_t* codes);
void finish_text_codes(const TextParts& parts, const std::int32_t* rank, std::int32_t* codes);

// out[i] = lut[values[i] - lo] for every row, on several threads for long
// columns. Returns n, or the first row whose value falls outside lo..lo+k-1
// (out is then incomplete).
std::size_t recode(const std::int32_t* values, std::size_t n, std::int64_t lo, const std::int32_t* lut,
                   std::size_t k, std::int32_t* out);
std::size_t recode(const std::int64_t* values, std::size_t n, std::int64_t lo, const std::int32_t* lut,
                   std::size_t k, std::int32_t* out);

// int_levels of 32-bit integer labels.
IntLevels int_levels(const std::int32_t* values, std::size_t n, std::size_t cap);

}  // namespace orvan::labels
