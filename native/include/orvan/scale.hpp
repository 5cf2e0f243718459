// The scale convention of the core's sums.
//
// A column of numbers (scores, deviations, weights, values) whose largest
// magnitude lies within 2^-kSafeExp .. 2^kSafeExp keeps its products and sums
// of squares normal numbers: it is used as it is, its bits unchanged. Beyond,
// it is scaled by a power of two first (an exact scaling), and what is formed
// from it carries that power. The Python side reads the same threshold (the
// module's SAFE_EXPONENT).
//
// A sum formed from such numbers (a total of weights or weighted values, a
// variance) is judged safe when its magnitude lies within 2^-4kSafeExp ..
// 2^4kSafeExp: beyond, some of its terms may have overflowed, or underflowed
// to 0 or to numbers of few digits, and it is formed again from scaled copies.
#pragma once

#include <algorithm>
#include <cmath>

namespace orvan {

constexpr int kSafeExp = 200;

namespace detail {
constexpr double pow2(int e) {
    double v = 1.0;
    for (; e > 0; --e) v *= 2.0;
    for (; e < 0; ++e) v *= 0.5;
    return v;
}
}  // namespace detail

// The bounds of a safe sum's magnitude.
constexpr double kSafeSumLow = detail::pow2(-4 * kSafeExp);
constexpr double kSafeSumHigh = detail::pow2(4 * kSafeExp);

// Whether a sum lies well within the doubles' range (NaN does not); a sum of
// 0 passes where `zero_ok` (nothing was summed that could have been lost).
inline bool sum_safe(double v, bool zero_ok = false) {
    const double a = std::fabs(v);
    return (zero_ok && v == 0.0) || (a >= kSafeSumLow && a <= kSafeSumHigh);
}

// The exponent k by which a column of largest magnitude `top` is scaled (by
// 2^-k): 0 within the safe range (and for 0, NaN or infinity), else that of
// top, kept where 2^-k is a normal number.
inline int column_exp(double top) {
    if (!(top > 0.0) || !std::isfinite(top)) return 0;
    const int e = std::ilogb(top);
    if (e >= -kSafeExp && e <= kSafeExp) return 0;
    return std::clamp(e, -1022, 1022);
}

}  // namespace orvan
