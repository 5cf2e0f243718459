// Label coding, the one family of coders of the core: dense int32 codes
// (code_t, codes.hpp) of integer, float and text labels and of crossed code
// columns, in ascending order of the labels (text: in order of first
// appearance, for the caller to rank), with the distinct labels, rows and
// first rows of each code. The codes feed the design index (index.hpp), the
// grouped sums (group.hpp), the Taylor kernels (taylor.hpp) and the weighting
// engine (weighting.hpp).
//
// Conventions: every array is a plain pointer plus the row count n. Nothing
// here keeps state or writes into its inputs; long columns are coded on
// several threads over fixed blocks, and no code depends on their number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvan/codes.hpp"

namespace orvan::labels {

// Dense codes 0..k-1 of integer values, in ascending order of value; rows
// flagged in `is_null` (may be null: no nulls) get the last code k-1. A lookup
// table over [min, max] when the range is modest (threaded passes), else a
// hash of the distinct values. `out` holds n codes; `distinct`, when given,
// receives the value of each code (nulls' code left out). Returns k.
template <typename T>
code_t factorize(const T* values, const std::uint8_t* is_null, std::size_t n, code_t* out,
                 std::vector<T>* distinct = nullptr);

// Dense codes of float64 values in ascending order; -0.0 and 0.0 share a code,
// NaN values must have been flagged as nulls (last code). `distinct`, when
// given, receives the value of each code (nulls' code left out). Returns k.
code_t factorize_double(const double* values, const std::uint8_t* is_null, std::size_t n, code_t* out,
                        std::vector<double>* distinct = nullptr);

// Dense codes of the pairs (a[i], b[i]), a in [0, na), b in [0, nb), in
// lexicographic order of the pairs. `pair_a` / `pair_b` receive, for each new
// code, its a and b. Codes must be in range (first_invalid). Returns k.
code_t combine(const code_t* a, code_t na, const code_t* b, code_t nb, std::size_t n, code_t* out,
               std::vector<code_t>& pair_a, std::vector<code_t>& pair_b);

// Row count and first row of each code; codes in [0, k).
void counts_and_first(const code_t* codes, std::size_t n, code_t k, std::int64_t* counts,
                      std::int64_t* first);

// factorize() of a whole column with the distinct labels and the first row of
// each. Float labels: -0.0 and 0.0 are one label, every NaN is one label,
// sorted last.
struct FactorizedF64 {
    std::vector<code_t> codes;
    std::vector<double> uniques;
    std::vector<std::int64_t> first;
};
struct FactorizedI64 {
    std::vector<code_t> codes;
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
// With `byte_order` the texts met in the column's first rows are numbered in
// byte order rather than in order of first appearance (later texts after
// them, in order of first appearance): `first` then follows those numbers.
TextParts code_text_parts(const std::vector<TextChunk>& chunks, std::int32_t* codes, bool byte_order = false);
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

// int_levels of 64-bit integer labels that also writes each value into
// out[0..n-1] as a code: the codes are the labels themselves when `present`
// is given (every value in 0..cap-1), else of no use. One pass where
// int_levels and a recoding would take two.
IntLevels narrow_levels(const std::int64_t* values, std::size_t n, std::size_t cap, code_t* out);

}  // namespace orvan::labels

namespace orvan::labels {

// The distinct values of n integers when their range is small (below 4 n + 1024):
// `keys` ascending, with the row count and first row of each, and codes[i] the
// position of values[i] among them. Returns false (codes unspecified) when the
// range is wider. Values within 256 of the first are coded in one pass (rows
// shared among threads); a wider range takes one more pass to find it.
bool factor_ints(const std::int64_t* values, std::size_t n, std::vector<std::int64_t>& keys, code_t* codes,
                 std::vector<std::int64_t>& counts, std::vector<std::int64_t>& first_rows);

// The groups of several code columns crossed: parts[p] holds n codes in
// 0..sizes[p]-1. The combinations present, in ascending mixed-radix order (the
// first part most significant), go into `cells` (as c_0 * sizes[1] * ... + c_last)
// with their row counts in `counts`; codes[i] receives the position of row i's
// combination among them. The caller keeps the product of the sizes small (a
// table of that length is counted). Returns the first row with a code out of
// range (then nothing else is meaningful), or SIZE_MAX.
std::size_t cross_codes(const code_t* const* parts, const std::int64_t* sizes, std::size_t n_parts,
                        std::size_t n, code_t* codes, std::vector<std::int64_t>& cells,
                        std::vector<std::int64_t>& counts);

// codes[i] = the position of values[i] among the k keys (ascending, distinct), for
// n values, in row blocks on several threads. Returns the first row whose value is
// not a key (codes are then partly written), or SIZE_MAX when every value is one.
std::size_t codes_of_keys(const std::int64_t* values, std::size_t n, const std::int64_t* keys, std::size_t k,
                          code_t* codes);

// Smallest and largest of n > 0 integers (rows shared among threads).
void int_range(const std::int64_t* values, std::size_t n, std::int64_t& lo, std::int64_t& hi);

// Codes of n integers in [lo, lo + width): codes[i] the rank of values[i] among the
// distinct values, `keys` those values ascending and `counts` the rows of each.
// Returns false (codes and levels unspecified) when a value lies outside the
// window, or the window is wider than the code type counts. Rows shared among threads.
bool int_codes(const std::int64_t* values, std::size_t n, std::int64_t lo, std::size_t width, code_t* codes,
               std::vector<std::int64_t>& keys, std::vector<std::int64_t>& counts);

}  // namespace orvan::labels
