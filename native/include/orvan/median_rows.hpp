// The rows a median's reads pick by value: the weights of the rows below a
// value, the rows of a window of values, and the median's two score columns
// over every row of a design. Rows keep their order, so that sums taken over
// them afterwards are the sums of the same rows in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace orvan::quantile
