// The rows a median's reads pick by value: the weights of the rows below a
// value, the rows of a window of values, and the median's two score columns
// over every row of a design. Rows keep their order, so that sums taken over
// them afterwards are the sums of the same rows in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "orvan/spread.hpp"

namespace orvan::quantile {

// The weights of the rows whose value is below q, in row order.
std::vector<double> weights_below(const double* y, const double* w, std::size_t n, double q);

// The rows of non-zero weight whose value lies in [lo, hi] (or is not a
// number), their values and weights in row order, and the weights of the
// rows of non-zero weight below lo; `over` counts those above hi. Rows of
// weight 0 are no points of the distribution and are left out.
struct Window {
    std::vector<double> y, w, w_under;
    std::size_t over = 0;
};
Window window_rows(const double* y, const double* w, std::size_t n, double lo, double hi);

// The linearly interpolated quantile at share p read off the rows of a
// window (y, w: m rows of finite values in row order), the weight `under`
// below it (`any_under`: some row lies below it), `over` rows above it and
// the weights' `total`: the rows sorted by value then weight (then row),
// their running weights (a tie of unequal weights sharing its total evenly
// among its rows), the running share of each (under + running weight) /
// total, read by interpolation between the two rows around p. False where
// the window cannot tell (no row, or p beyond its first (last) share with
// rows below (above) it), else the read in `out`.
bool window_read(const double* y, const double* w, std::size_t m, double under, bool any_under,
                 std::size_t over, double total, double p, double& out);

// Per row, 0.5 where y > above and -0.5 elsewhere (into a), and 1 - share
// where y < below and -share elsewhere (into b); a value that is not a number
// is neither above nor below.
void share_scores(const double* y, std::size_t n, double above, double below, double share, double* a,
                  double* b);

// The same over the rows of a design of which only the rows kept (`rows`)
// hold a value in y (in row order): the rows left out score as a value that
// is not a number.
void kept_share_scores(const spread::KeptRows& rows, const double* y, double above, double below,
                       double share, double* a, double* b);

// Reads of the rows kept (rows i < n where kept[i] is not 0) through the
// mask, as the reads above of those rows gathered in row order, with their
// sums as NumPy's `sum` adds an array (its pairwise order): the same bits.
// A row left out is never read.
//
// Whether every row kept holds a finite value and a finite weight.
bool kept_finite(const double* y, const double* w, const std::uint8_t* kept, std::size_t n);

// A count not known to the caller (counted by a pass of its own).
constexpr std::size_t kUncounted = ~std::size_t{0};

// The buckets the rows kept were placed in (KeptQuantiles, orvan/median.hpp),
// where every row kept is finite and of non-zero weight: `code`, one per row
// (kLeftOut for a row left out; null: no buckets), and `of`, the bucket of a
// value. The buckets follow the values' order, so a pass that asks which rows
// lie below a value reads the two bytes of a row's bucket, and its value only
// where it shares the value's bucket.
constexpr std::size_t kLeftOut = 0xffff;
struct RowBuckets {
    const std::uint16_t* code = nullptr;
    std::function<std::size_t(double)> of;
};

// One of the two columns of share_scores for the rows kept, read off their
// buckets (rb, where they are; else off y): with `upper`, the first (0.5
// where y > at, else -0.5), else the second (1 - share where y < at, else
// -share). The same score at every row kept, anything at the rows left out
// (never read).
void share_score(const RowBuckets& rb, const double* y, std::size_t n, bool upper, double at, double share,
                 double* out);

// The sum of the weights of the rows kept (`rows_kept` of them), and of those
// whose value is below q (`below_rows` of them, or kUncounted), in one pass.
struct KeptSums {
    double total = 0.0, below = 0.0;
};
KeptSums kept_sums(const double* y, const double* w, const std::uint8_t* kept, std::size_t n,
                   std::size_t rows_kept, double q, std::size_t below_rows, const RowBuckets& rb = {});

// window_rows of the rows kept for each window [lo[j], hi[j]] (j < k), in one
// pass, the weights below lo[j] summed (`under`, of `under_rows` rows:
// under_rows[j] where the caller knows it, else kUncounted).
struct KeptWindow {
    std::vector<double> y, w;
    double under = 0.0;
    std::size_t under_rows = 0, over = 0;
};
std::vector<KeptWindow> kept_windows(const double* y, const double* w, const std::uint8_t* kept,
                                     std::size_t n, const double* lo, const double* hi, std::size_t k,
                                     const std::size_t* under_rows, const RowBuckets& rb = {});

}  // namespace orvan::quantile
