// Row loops of the weighting engine: raking sweeps, calibration cross-products
// and factors, replicate coefficients spread over rows, bootstrap draw counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvan/codes.hpp"

namespace orvan::weighting {

// Outcome of a raking run.
struct RakeStatus {
    std::size_t iterations = 0;  // sweeps run (the first sweep is 1)
    bool converged = false;      // the last sweep's largest relative change was below tol
    bool bounds_ok = true;       // false: the final weights break a ratio bound
    // Weighted total of every group of every margin under the final weights (margin
    // 0's groups, then margin 1's, ...), for the caller to hold against the targets.
    std::vector<double> margin_sums;
};

// Iterative proportional fitting of w0 (n weights) to the targets of n_margins
// margins. `codes[m]` holds the n codes of margin m, each in 0..n_groups[m]-1;
// `targets` holds the targets of margin 0, then margin 1, ...
// A sweep rakes every margin in turn: factor target/sum per group (a group whose
// sum is exactly 0 gets 1 when its target is 0, else 0). After each sweep the
// largest relative change |w - w_prev| / |w_prev| is appended to `max_rel` (a
// weight that stays 0 changes by 0; NaN when any change is NaN); the run converges
// when it is below tol. No absolute constant enters: weights and targets times c
// give the weights times c, whatever c.
// When `ll_bound` or `up_bound` is given (non-null), the ratios w / w0 over the
// units with w0 != 0 are tested on the final weights; a ratio outside the bounds
// gives bounds_ok false. `out` (n doubles) receives the weights.
//
// When the margins have few joint cells (combinations of their levels, at most
// 2^14) the sweeps run on the cells: every weight is w0_i times the product of
// its cell's factors, so a sweep needs only each cell's total of w0, and the
// relative change of a sweep is the same for every row of a cell (w0_i != 0).
// The rows are then read twice whatever the sweeps; else every sweep reads them
// once per margin. Rows are cut into fixed blocks shared among threads, the
// block sums added in block order: the results do not depend on the threads.
RakeStatus rake(const double* w0, std::size_t n, const code_t* const* codes, std::size_t n_margins,
                const std::int64_t* n_groups, const double* targets, double tol, std::size_t max_iter,
                const double* ll_bound, const double* up_bound, double* out, std::vector<double>& max_rel);

// Normalisation of n_cols weight columns (each n long) over one grouping: per column,
// the group sums, the factors target / sum (a sum of exactly 0 gives 1 when its target
// is 0, else 0) into `factors` (row-major n_cols x n_groups), and outs[c][i] =
// cols[c][i] * factor of its group. `targets` is n_cols x n_groups; with
// `targets_are_shares` it is one row of shares of each column's own total instead.
// The columns are shared among threads (parallel.hpp), each done whole by one: the
// results are the same for any number of threads.
void normalize_columns(const double* const* cols, std::size_t n_cols, std::size_t n, const code_t* codes,
                       std::size_t n_groups, const double* targets, bool targets_are_shares,
                       double* const* outs, double* factors);

// outs[c][i] = cols[c][i] * factors[c] for n_cols columns of n rows, the columns
// shared among threads.
void scale_columns(const double* const* cols, std::size_t n_cols, std::size_t n, const double* factors,
                   double* const* outs);

// rake() of n_cols weight columns (w0s[c], each n long) over the same margins and
// targets, into outs[c], statuses[c] and max_rels[c]. The cell of every row is
// found once for all the columns; the columns are shared among threads, each
// raked whole by one: the results are those of rake() column by column, for any
// number of threads.
void rake_columns(const double* const* w0s, std::size_t n_cols, std::size_t n, const code_t* const* codes,
                  std::size_t n_margins, const std::int64_t* n_groups, const double* targets, double tol,
                  std::size_t max_iter, const double* ll_bound, const double* up_bound, double* const* outs,
                  RakeStatus* statuses, std::vector<double>* max_rels);

// The values of `w` that are not 0 and below the smallest normal double in size
// (subnormal numbers, which have lost most of their digits); NaN is not one.
std::size_t count_subnormal(const double* w, std::size_t n);

// out[i] = x[i] * factors[codes[i]] (codes valid for `factors`).
void scale_by_group(const double* x, std::size_t n, const code_t* codes, const double* factors,
                    double* out) noexcept;

// Per group g: xw[g*k + j] = sum_i w_i x_ij and a[g*k*k + j*k + l] = sum_i (w_i / s_i) x_ij x_il,
// over the rows i with codes[i] == g. `x` is row-major n x k; `s` may be null (all 1).
void crossprod(const double* x, std::size_t n, std::size_t k, const double* w, const double* s,
               const code_t* codes, std::size_t n_groups, double* xw, double* a) noexcept;

// Calibration factors g_i = 1 + (x_i . lambda_{codes[i]}) / s_i for rows whose group is
// active, 1 otherwise. `lambda` is row-major n_groups x k; `s` may be null (all 1).
void calib_factors(const double* x, std::size_t n, std::size_t k, const double* s, const code_t* codes,
                   std::size_t n_groups, const double* lambda, const std::uint8_t* active,
                   double* g) noexcept;

// An n x k matrix read in place: entry (i, j) at x[i * row_stride + j * col_stride]
// (row-major: k and 1; column-major, as a frame's columns: 1 and n).
struct StridedMatrix {
    const double* x = nullptr;
    std::size_t n = 0, k = 0, row_stride = 0, col_stride = 0;
    double at(std::size_t i, std::size_t j) const noexcept { return x[i * row_stride + j * col_stride]; }
};

// crossprod() of a strided matrix, `codes` may be null (one group). The rows are cut
// into fixed blocks shared among threads (parallel.hpp) and the block sums added in
// block order: the results are the same for any number of threads.
void calib_system(const StridedMatrix& x, const double* w, const double* s, const code_t* codes,
                  std::size_t n_groups, double* xw, double* a);

// Calibrated weights in one pass: g_i = 1 + (x_i . lambda_{codes[i]}) / s_i for rows
// whose group is active (1 otherwise); out[i] = g_i when `factors_only`, else w_i g_i;
// reached[g*k + j] = sum_i w_i g_i x_ij over the rows of group g (the totals the
// weights reach). `codes` and `s` may be null; threads as calib_system().
void calib_weights(const StridedMatrix& x, const double* w, const double* s, const code_t* codes,
                   std::size_t n_groups, const double* lambda, const std::uint8_t* active, bool factors_only,
                   double* out, double* reached);

// One term of an auxiliary matrix described by its terms: a term gives each row at
// most one nonzero column (a level of a categorical variable, a numeric column, the
// cell of an interaction). Row i's column is cols[codes[i] - lo] (the codes 32-bit,
// or 64-bit in `codes64`, as a column of integer labels holds them, one width for
// all the terms of a call; cols[0] when neither is given), none when that entry is
// -1; its value is values[i] (1 when `values` is null). A code outside
// lo..lo+n_cols-1 is refused.
struct CalibTerm {
    const code_t* codes = nullptr;
    const std::int64_t* codes64 = nullptr;
    std::int64_t lo = 0;
    const std::int32_t* cols = nullptr;
    std::size_t n_cols = 0;
    const double* values = nullptr;
};

// An n x k auxiliary matrix given by `n_terms` terms whose columns follow one
// another (every column of term t before every column of term t + 1, all in
// 0..k-1): calib_system() and calib_weights() of the matrix the terms describe,
// read row by row from the terms (no n x k matrix is formed). The sums are those
// of the dense matrix, bit for bit: each row adds the same products in the same
// order, its zero entries left out. Throws std::invalid_argument for a code out
// of range.
void calib_terms_system(const CalibTerm* terms, std::size_t n_terms, std::size_t n, std::size_t k,
                        const double* w, const double* s, const code_t* codes, std::size_t n_groups,
                        double* xw, double* a);
void calib_terms_weights(const CalibTerm* terms, std::size_t n_terms, std::size_t n, std::size_t k,
                         const double* w, const double* s, const code_t* codes, std::size_t n_groups,
                         const double* lambda, const std::uint8_t* active, bool factors_only, double* out,
                         double* reached);

// Replicate weights over rows, replicate-major: out[r*n + i] = w_i * coef[idx_i*R + r],
// with w_i = 1 when `w` is null; a row whose idx is negative gets NaN in every replicate.
void expand_rows(const double* coef, std::size_t n_psu, std::size_t n_reps, const code_t* idx, std::size_t n,
                 const double* w, double* out) noexcept;

// Numerical rank of a row-major rows x cols matrix: Householder QR with column
// pivoting (the column of largest remaining norm first), counting the diagonal
// entries of R above |R_00| * max(rows, cols) * machine epsilon (NumPy's
// matrix_rank rule, with R's diagonal in place of the singular values). One
// thread, no BLAS: a few milliseconds for the PSU x replicate coefficients.
std::size_t matrix_rank(const double* a, std::size_t rows, std::size_t cols);

// Draw counts: `draws` is row-major n_reps x m of indices in 0..n-1; out (row-major
// n x n_reps) receives how often index i was drawn in replicate r.
void count_draws(const code_t* draws, std::size_t n_reps, std::size_t m, std::size_t n, double* out) noexcept;

}  // namespace orvan::weighting
