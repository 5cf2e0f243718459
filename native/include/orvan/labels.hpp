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

// out[i] = values[i] as 64-bit integers, on several threads for long columns
// (each thread writes, and so first touches, its own part of `out`).
void widen(const std::int32_t* values, std::size_t n, std::int64_t* out);

}  // namespace orvan::labels
