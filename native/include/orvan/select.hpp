// Deterministic loops of sample selection: grouping rows by stratum, laying
// systematic points over cumulated sizes, inclusion probabilities, certainty
// units and Brewer's draw weights. Random numbers are drawn by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvan/codes.hpp"

namespace orvan::select {

// Threshold above which a target inclusion probability counts as certain.
inline constexpr double kCertainty = 0.999999999999;

// Stable counting sort of rows by dense group code.
// order (n) receives the row positions grouped by code, ascending within a
// group; offsets (n_groups + 1) the start of every group in `order`.
// Codes must lie in [0, n_groups) (first_invalid, codes.hpp).
void group_order(const code_t* codes, std::size_t n, std::size_t n_groups, std::int64_t* order,
                 std::int64_t* offsets) noexcept;

// Systematic PPS: points start + k * interval (k = 0 .. n_points-1) over the
// edges 0, m1, m1+m2, ...; hits (n) receives the number of points on every
// unit. A point at or past the last edge (rounding) goes to the last unit of
// positive size. Units of size 0 are never hit. Sizes must be >= 0 and finite.
void systematic_hits(const double* mos, std::size_t n, std::int64_t n_points, double start, double interval,
                     std::int64_t* hits) noexcept;

enum class PiKind : int {
    WithReplacement = 0,  // 1 - (1 - m/total)^n
    Share = 1,            // min(1, n * (m/total))
    Systematic = 2,       // min(1, (n * m) / total)
    Murphy = 3,           // p (1 + S - p/(1-p)), S = sum p/(1-p), clipped to [0, 1]
};

// First-order inclusion probabilities of every unit. Returns false (Murphy
// only) when some base probability reaches 1, leaving `out` unspecified.
bool inclusion_probs(const double* mos, std::size_t n, double total, std::int64_t n_sample, PiKind kind,
                     double* out) noexcept;

// Certainty units of a without-replacement PPS draw of n_sample units.
// Round one marks every unit with n * (m/total) >= kCertainty; further rounds
// repeat the test on the units left, with the sample size and total left,
// until no unit is added. cert (n) receives 1 for certainty units; pi (n) the
// inclusion probability: 1 for certainty units, n_left * m / total_left for
// the others (0 when nothing is left to draw). Returns n_left, the number of
// units still to draw (negative when the first round found more certainty
// units than n_sample).
std::int64_t certainty_units(const double* mos, std::size_t n, double total, std::int64_t n_sample,
                             std::uint8_t* cert, double* pi) noexcept;

// Weights of draw `step` (1-based) of Brewer's exact method among the units
// with avail != 0: w_k ∝ pi_k (m - a - pi_k) / (m - a - pi_k (m - step + 1)),
// with m the number of units to draw and a the sum of pi over the units
// already drawn. idx and w (capacity n) receive the available positions
// (ascending) and their normalised weights; *count their number. Returns the
// position to take without a random draw (the available unit with the largest
// pi, first among equals) when some denominator is <= 0 or the weights do not
// sum to a positive finite number, else -1.
std::int64_t brewer_weights(const double* pi, const std::uint8_t* avail, std::size_t n, std::int64_t m,
                            double a, std::int64_t step, std::int64_t* idx, double* w,
                            std::size_t* count) noexcept;

}  // namespace orvan::select
