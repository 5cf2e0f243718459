// Weighted median of the whole sample with its Taylor (Woodruff) variance and
// its confidence limits, and weighted quantiles of raw values.
//
// Every quantile is read off one distribution of the rows, sorted by value:
// the running weight up to each row, divided by the total. Tied rows of equal
// weights keep their own running sums (the reading of the sorted rows, which
// no order of those rows changes); tied rows of different weights share their
// tie's total evenly, each at the same step. So the median, its variance and
// its limits are the same for any order of the rows. Rows of weight 0 are no
// points of the distribution: every reading is that of the rows without
// them (in the median's variance their units stay in the design, with
// scores of 0).
//
// The sorted distribution is never formed in full: a histogram of the values
// over the leading bits of an order-preserving key finds the bucket that holds
// a requested cumulative share, only that bucket is sorted, and its
// neighbours contribute their nearest value. The pass that builds the histogram notes each row's
// bucket (2 bytes a row), so that the pass of the scores reads no values.
// Small samples, and weights that are negative or not numbers, take one
// stable sort of every row instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "orvan/median_rows.hpp"
#include "orvan/taylor.hpp"

namespace orvan::quantile {

// The rules of reading a quantile between two sorted positions.
enum class Rule : int { Lower = 0, Higher = 1, Middle = 2, Nearest = 3, Linear = 4 };

// Quantile at share p of the weighted distribution of y (running weights
// over the sorted rows, ties as above, divided by their total). NaN when n is
// 0 or the weights sum to 0.
double weighted_quantile(const double* y, const double* w, std::size_t n, double p, Rule rule);

// The quantiles at the shares ps[j] under rules[j] (j < k) into out: each
// the very number weighted_quantile gives, from one pass over the rows that
// places them in buckets (the reads of each share apart).
void weighted_quantiles(const double* y, const double* w, std::size_t n, const double* ps, const Rule* rules,
                        std::size_t k, double* out);

// The quantiles of the rows kept of y and w (rows i < rows where kept[i] is
// not 0): each the very number weighted_quantiles gives of those rows
// gathered in row order, read through the mask (a row left out is never
// read; the rows kept are gathered only where every one must be sorted or
// some weighs 0). The rows are placed in buckets once, for every call of
// `quantiles`. y, w and kept must outlive the object.
class KeptQuantiles {
   public:
    KeptQuantiles(const double* y, const double* w, const std::uint8_t* kept, std::size_t rows);
    ~KeptQuantiles();
    KeptQuantiles(const KeptQuantiles&) = delete;
    KeptQuantiles& operator=(const KeptQuantiles&) = delete;
    std::size_t count() const;  // the rows kept
    // The rows kept whose value is below q, where the rows placed in buckets
    // and the buckets read so far tell it without a pass; else kUncounted
    // (orvan/median_rows.hpp). Only where no row kept weighs 0.
    std::size_t rows_below(double q) const;
    void quantiles(const double* ps, const Rule* rules, std::size_t k, double* out);
    // Whether every row kept holds a finite value and a finite weight (the
    // rows placed in buckets first, where they are not yet: their pass tells).
    bool finite();
    // The buckets of the rows, once placed, where every row kept is finite and
    // of non-zero weight (else none: orvan/median_rows.hpp).
    RowBuckets row_buckets() const;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct MedianRequest {
    Rule rule = Rule::Higher;
    double zcrit = 0.0;  // Student t at 0.975 with the design's degrees of freedom (at least 1)
    double tcrit = 0.0;  // Student t at 1 - alpha/2 with the same degrees of freedom
};

struct MedianResult {
    bool positive_total = false;  // the weights sum to a positive number (else nothing else is set)
    double total = 0.0;           // the weights' total
    double est = 0.0;             // the median under the rule
    double var = 0.0;             // its variance (Woodruff: from the interval of the share above it)
    double se = 0.0;              // its standard error, the root of var read before squaring
    double var_share = 0.0;       // variance of the share above the median, before the clean-up to >= 0
    double se_below = 0.0;        // standard error of the share strictly below the interpolated median
    double lci = 0.0, uci = 0.0;  // limits: the interval of that share, read back by interpolation
    taylor::DesignSummary design;
};

// Thrown by median_taylor when a value or a weight is not a number (found
// before any unit id is checked); the caller locates it and words the message.
struct NotANumber : std::exception {
    const char* what() const noexcept override { return "value is not a number"; }
};

MedianResult median_taylor(const double* y, const double* w, std::size_t n, const taylor::DesignSpec& d,
                           const MedianRequest& req);

}  // namespace orvan::quantile
