// Row work of the survey-weighted GLM: IRLS passes, the final pass at the
// solution (information matrix, PSU score totals, deviances, Pearson moments),
// and the plain cross-products and score totals.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvan::glm {

// Weighted cross-products of the row-major n x p matrix X in one pass over rows:
//   xtwx[j * p + k] = sum_i w[i] * X[i, j] * X[i, k]   (full symmetric p x p)
//   xtwz[j]         = sum_i w[i] * X[i, j] * z[i]      (skipped when z is null)
// `xtwx` must hold p * p doubles and `xtwz` p doubles (when z is given); both
// are overwritten.
void weighted_crossprod(const double* X, std::size_t n, std::size_t p, const double* w, const double* z,
                        double* xtwx, double* xtwz) noexcept;

// Score totals per group in one pass over rows:
//   out[g * p + j] = sum over rows i with group[i] == g of r[i] * X[i, j].
// Rows whose group code is negative belong to no group and are skipped. Codes
// must lie in [-1, n_groups). `out` must hold n_groups * p doubles; it is
// overwritten.
void score_totals(const double* X, std::size_t n, std::size_t p, const double* r, const std::int32_t* group,
                  std::size_t n_groups, double* out) noexcept;

// How the passes read the model columns and the weights. Column j enters as
// (x_j - centre[j]) * scale[j] (a null `centre` reads 0, a null `scale` 1), the
// weight of row i as w[i] * weight_factor. A row whose weight is 0 is skipped
// whole: none of its values enters a sum, so a NaN held there adds nothing.
// The rows are cut into fixed blocks whose bounds depend on n alone, and the
// block sums are added in block order: the results are the same to the last
// bit on any number of `threads` (at most that many are used).
struct Reading {
    const double* centre = nullptr;
    const double* scale = nullptr;
    double weight_factor = 1.0;
    // repeated[j] != 0: column j holds one value, read on every row (a column
    // of ones under an intercept, with no row-long array behind it). Null: no
    // column is repeated.
    const unsigned char* repeated = nullptr;
    std::size_t threads = 1;
    // Run the code written for any machine even where wider registers are at
    // hand (the results are the same to the bit either way).
    bool portable = false;
};

enum class Family : int { Gaussian = 0, Binomial = 1, Poisson = 2, Gamma = 3, InverseGaussian = 4 };
enum class Link : int { Identity = 0, Logit = 1, Log = 2, Inverse = 3, InverseSquared = 4 };

// One IRLS pass at the coefficients `beta` over the model columns cols[0..p),
// each of length n (a column-major design read in place). Per row:
// eta = x'beta, the mean mu (binomial means clipped to [1e-10, 1 - 1e-10],
// Poisson means floored at 1e-10), the deviance contribution with weight w,
// the working weight a and the working residual r = z - eta = (y - mu) g'(mu).
// A row whose link derivative or variance is zero or not finite gets working
// weight 0 (no floor replaces them). Accumulated: xtwx (p x p, full
// symmetric) = sum a x x' and xtwr (p) = sum a r x, the score, whose solve
// gives the step from beta (z itself is eta + r); both are overwritten. With
// `accumulate` false only the deviance and the counts are computed.
struct PassStats {
    double deviance = 0.0;
    double working_weight_sum = 0.0;
    std::size_t n_nonfinite = 0;  // rows whose eta, mean or deviance is not finite
    // Filled when asked for by PassExtras:
    double null_deviance = 0.0;  // deviance at the constant mean null_mu
    double weight_sum = 0.0;     // sum of the weights
    double pearson_sum = 0.0;    // sum w r and sum w r^2 of the Pearson residuals
    double pearson_sq = 0.0;     //   r = (y - mu) / sqrt(V(mu))
};
// What a pass may add, so that the pass at the solution serves the covariance
// too: unit totals (G x p, per group code, of the scores a r x, which are
// w (y - mu) / (V(mu) g'(mu)); rows coded -1 skipped; at most
// kMaxPassTotals doubles), the null deviance, and the Pearson moments.
struct PassExtras {
    const std::int32_t* group = nullptr;
    std::size_t n_groups = 0;
    bool null_deviance = false;
    double null_mu = 0.0;
    bool pearson = false;
    // With false the pass leaves xtwx at zero and forms the score alone (as
    // where the working weights are those of an earlier pass).
    bool information = true;
};
constexpr std::size_t kMaxPassTotals = std::size_t{1} << 16;
PassStats irls_pass(const double* const* cols, std::size_t n, std::size_t p, const double* y, const double* w,
                    const double* beta, Family family, Link link, bool accumulate, double* xtwx, double* xtwr,
                    const Reading& reading = Reading{}, const PassExtras& extras = PassExtras{},
                    double* totals = nullptr);

// The pass at the solution, with the sampling weights w as given:
//   bread (p x p)  = sum w / (V(mu) g'(mu)^2) x x'
//   totals (G x p) = per group code, sum of w (y - mu) s x, with s = 1 for the
//                    canonical links and 1 / (V(mu) g'(mu)) otherwise (rows coded
//                    -1 are skipped; `group` may be null, then nothing is totalled;
//                    each total is summed in row order, on any number of threads)
//   deviance at mu and at the constant mean `null_mu`,
//   sum w, sum w r and sum w r^2 of the Pearson residuals r = (y - mu) / sqrt(V(mu)).
// Binomial means are clipped as in the iteration; rows whose factors are zero
// or not finite add nothing to the bread and the totals.
struct FinalStats {
    double deviance = 0.0;
    double null_deviance = 0.0;
    double weight_sum = 0.0;
    double pearson_sum = 0.0;
    double pearson_sq = 0.0;
    std::size_t n_nonfinite = 0;
    bool row_scores = false;  // the rows' score factors written in place of the totals
};
// The parts of the final pass the caller needs; the others are skipped (and
// left at zero in the result).
struct FinalWants {
    bool bread = true;
    bool deviance = true;
    bool null_deviance = true;
    bool pearson = true;
};
FinalStats final_pass(const double* const* cols, std::size_t n, std::size_t p, const double* y,
                      const double* w, const double* beta, Family family, Link link, double null_mu,
                      const std::int32_t* group, std::size_t n_groups, const FinalWants& want, double* bread,
                      double* totals, const Reading& reading = Reading{}, double* row_scores = nullptr);

// With `row_scores` (n doubles) and every row its own group (group[i] == i),
// the pass writes each row's score factor there (0 on rows outside the fit)
// in place of the totals, which it leaves alone (FinalStats::row_scores): row i's total is then
// 0 + row_scores[i] * x_i (x as the passes read it), formed where it is used
// (influence_of_rows below).

// Sums over the fitted rows: those whose weight is finite and above 0. The
// rows are cut into fixed blocks whose bounds depend on n alone, summed in
// block order: the same bits on any number of `threads`. The sums are of
// the weights times `scale` (a power of two keeps them exact), so that
// weights whose plain sums overflow are summed on a scale that holds them.
struct WeightSums {
    std::size_t rows = 0;     // fitted rows
    double weight = 0.0;      // sum of their weights
    double weighted_y = 0.0;  // sum of w y (0 without y)
    std::size_t binary = 0;   // fitted rows whose y is 0 or 1 (0 without y)
};
WeightSums weight_sums(const double* w, const double* y, std::size_t n, std::size_t threads,
                       double scale = 1.0);

// Score totals (rows of the row-major n x p `totals`) through the inverse of
// the information R'R, mapped by T (q x p, row-major) to the coefficients as
// given: out[i, :] = T (R'R)^-1 totals[i, :], without forming an inverse. R is
// upper triangular (p x p, row-major) with its columns scaled to unit norm by
// d (R as factored = R_scaled diag(d)): each row is divided by d, solved
// through R_scaled' (forward) and R_scaled (back), divided by d again, then
// mapped by T. Every row is mapped by itself, so the result is the same to the
// last bit on any number of `threads` and for any cut of the rows. The solves
// run on panels of rows in steps of columns, each step one blocked product
// with the columns already solved (blocked.hpp) and a substitution within
// it: the operations of triangular solves, in an order fixed by p alone.
// `portable` runs the code written for any machine where wider registers are
// at hand (the same bits). `out` must hold n * q doubles.
void influence_rows(const double* totals, std::size_t n, std::size_t p, const double* R_scaled,
                    const double* d, const double* T, std::size_t q, double* out, std::size_t threads,
                    bool portable = false);

// influence_rows for a design of one row per group, each row's total formed
// as the final pass forms it from the model columns and the row's score
// factor (final_pass with `row_scores`), panel by panel: the bits of
// influence_rows on those totals, without the n x p totals.
void influence_of_rows(const double* const* cols, const double* score, std::size_t n, std::size_t p,
                       const Reading& reading, const double* R_scaled, const double* d, const double* T,
                       std::size_t q, double* out);

}  // namespace orvan::glm
