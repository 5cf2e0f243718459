// The scale convention of the core's sums.
//
// A column of numbers (scores, deviations, weights, values) whose largest
// magnitude lies within 2^-kSafeExp .. 2^kSafeExp keeps its products and sums
// of squares normal numbers: it is used as it is, its bits unchanged. Beyond,
// it is scaled by a power of two first (an exact scaling), and what is formed
// from it carries that power. The Python side reads the same threshold (the
// module's SAFE_EXPONENT).
#pragma once

namespace orvan {

constexpr int kSafeExp = 200;

}  // namespace orvan
