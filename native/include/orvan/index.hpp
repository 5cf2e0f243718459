// The sample's design index: ids of strata, PSUs and their pairs, built from
// design columns or from their label codes (labels.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvan/codes.hpp"

namespace orvan::index {

// Ids of an integer stratum column and an integer PSU column without nulls in
// one go: stratum ids in ascending order of value, PSU ids in ascending order
// of the (stratum, PSU) pairs (one id per pair), the stratum of each PSU id,
// and rows and first row per id. Returns false (nothing written) when the
// value ranges are too wide for a lookup table; the caller codes the columns
// one by one then. `bounds`, when given, holds the smallest and largest
// stratum and the smallest and largest PSU, as a copy of the columns found
// them: the pass that finds them is then saved (bounds that leave a row
// outside are not used).
template <typename T>
bool pair_ids(const T* stratum, const T* psu, std::size_t n, std::int32_t* st_out, std::int32_t* psu_out,
              std::vector<std::int32_t>& parent, std::vector<std::int64_t>& st_counts,
              std::vector<std::int64_t>& st_first, std::vector<std::int64_t>& psu_counts,
              std::vector<std::int64_t>& psu_first, const T* bounds = nullptr);

}  // namespace orvan::index

namespace orvan::index {

// Keys a[i] * nb + b[i] of two code columns (a in [0, span / nb), b in
// [0, nb); span below 2^31) as int32, and the rows of each key 0..span-1, in
// threaded passes that check every code on the way: false (keys and counts
// then of no use) when one lies out of range.
bool pair_keys(const std::int32_t* a, const std::int32_t* b, std::int32_t nb, std::size_t n,
               std::int32_t* keys, std::int64_t* counts, std::size_t span);

}  // namespace orvan::index

namespace orvan::index {

// The cells of two integer columns without nulls, for a table: each row's key
// (a[i] - a_lo) * span_b + (b[i] - b_lo) as a code (max_keys within its range), where [a_lo, a_hi] and
// [b_lo, b_hi] are the columns' value ranges and span_b = b_hi - b_lo + 1, and
// a flag (1 or 0) for each key 0..span_a * span_b - 1 telling whether a row
// has it. Keys ascend with the pairs (a, b) in lexicographic order. One
// threaded pass over the rows lays the keys out under the ranges of rows
// spread over the columns and finds the columns' ranges; a second lays them
// out again when the two differ (the result is the same). Returns false
// (the keys then of no use, no flags) when there would be more than `max_keys` keys; with n = 0
// it returns true with no keys.
template <typename T>
bool pair_cells(const T* a, const T* b, std::size_t n, std::size_t max_keys, code_t* keys, T& a_lo, T& b_lo,
                std::size_t& span_b, std::vector<std::uint8_t>& present);

}  // namespace orvan::index

namespace orvan::index {

// The design units of two code columns (a in [0, na): strata, b in [0, nb):
// PSUs; int32 or int64): one id per pair (a[i], b[i]) met, in lexicographic order of the
// pairs, into `out`; `unit_a` / `unit_b` receive the a and b of each unit.
// `a` may be null (every row in a = 0). Threaded passes that check every
// code on the way: false (ids not written) when one lies out of range.
template <typename T>
bool design_units(const T* a, code_t na, const T* b, code_t nb, std::size_t n, code_t* out,
                  std::vector<code_t>& unit_a, std::vector<code_t>& unit_b);

// The units of the pairs (a[i], b[i]) on the full grid: a[i] * nb + b[i]
// (a in [0, na), b in [0, nb); `a` may be null: 0), in one threaded pass
// that checks every code; false when one lies out of range (the ids then
// hold nothing of use). The caller keeps na * nb within the int32 range.
template <typename T>
bool pair_units(const T* a, code_t na, const T* b, code_t nb, std::size_t n, code_t* out);

}  // namespace orvan::index
