// Design degrees of freedom per domain for the design-based t-tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvan/codes.hpp"

namespace orvan::ttest {

// Design degrees of freedom of every domain in one pass over the rows.
//
// For domain d: (number of distinct (stratum, PSU) pairs among its rows) minus
// (number of distinct strata among its rows), raised to at least 1; a domain
// without rows gets 0. Stratum and PSU codes are labels (any int32 values);
// a PSU code repeated in two strata is two PSUs.
//
// `psu` may be null: every row is then a PSU of its own, and a domain's pairs
// are its rows (no row is looked up, so the pass holds only its strata).
// `stratum` may be null (one stratum); `domain` may be null (every row in
// domain 0, so n_domains must be at least 1). `out` must hold n_domains
// doubles; it is overwritten. Domain codes must be valid (first_invalid, codes.hpp).
//
// `units`, when not null (n_domains entries), receives each domain's count
// of distinct (stratum, PSU) pairs (its rows where `psu` is null): the PSUs
// its rows lie in.
//
// `kept`, when not null (one byte per row), leaves out the rows where it is
// 0: none of their codes is read.
//
// Where the rows name PSUs or strata but not both, and the (domain, code)
// pairs fit a small table, counted in threaded passes over fixed blocks
// (counts only: the same on any number of threads); else in one pass.
void domain_degrees_of_freedom(const code_t* stratum, const code_t* psu, const code_t* domain, std::size_t n,
                               std::size_t n_domains, double* out, std::int64_t* units = nullptr,
                               const std::uint8_t* kept = nullptr);

// Per domain, how many units its rows of non-zero weight lie in, capped at
// 2: 0 (no such row), 1 (all in one unit) or 2 (two or more). `unit` may be
// null (every row a unit of its own); `domain` may be null (every row in
// domain 0). Domain codes must be valid; `out` must hold n_domains entries.
// Threaded over fixed blocks joined in block order (the same answer on any
// number of threads). `kept`, when not null (one byte per row), leaves out
// the rows where it is 0: neither their weight nor their unit nor their
// domain code is read.
void units_of_weight(const code_t* unit, const double* w, const code_t* domain, std::size_t n,
                     std::size_t n_domains, std::int64_t* out, const std::uint8_t* kept = nullptr);

// The rows kept (`kept`: one byte per row, non-zero for a row kept) and what
// their weights carry: how many rows are kept, how many of them weigh other
// than 0, and their weights' sum (added up block by block in row order over
// fixed blocks, the same on any number of threads). The weight of a row left
// out is never read (it may be NaN). `carries`, when not null (n bytes),
// receives 1 for a row kept of non-zero weight, else 0. With `codes` (one
// per row) and `code_counts` (k entries), the rows kept of non-zero weight
// that hold each code 0..k-1 are counted in the same pass; with `cells`
// (one code per row) and `cell_kept` (n_cells entries), the rows kept that
// hold each code 0..n_cells-1. `bad` says that a row counted holds a code
// outside its range.
struct KeptWeights {
    std::int64_t kept = 0;
    std::int64_t weighted = 0;
    double sum = 0.0;
    bool bad = false;
};

KeptWeights kept_weights(const std::uint8_t* kept, const double* w, std::size_t n, std::uint8_t* carries,
                         const code_t* codes = nullptr, std::size_t k = 0,
                         std::int64_t* code_counts = nullptr, const code_t* cells = nullptr,
                         std::size_t n_cells = 0, std::int64_t* cell_kept = nullptr);

// What the rows kept of n rows hold: how many are kept; with w, the sum of
// their weights as kept_weights sums them (the same blocks, the same four
// running sums in each, joined in the same order: the same bits); with
// `cells` (one code per row, n_cells below 64), which codes 0..n_cells-1 a
// row kept holds (`cells_held`, n_cells flags; a code out of range is not held).
// `may_hold`: the bits of the codes a row kept may hold, as the caller knows
// them; the pass over the codes stops once the rows kept hold them all.
struct KeptHeld {
    std::int64_t kept = 0;
    double sum = 0.0;
};

KeptHeld kept_held(const std::uint8_t* kept, const double* w, std::size_t n, const code_t* cells,
                   std::size_t n_cells, std::uint8_t* cells_held, std::uint64_t may_hold);

// The rows kept (kept[i] != 0) and whether the value v[i] of every one of
// them is finite, in one threaded pass that writes nothing.
struct KeptCountFinite {
    std::int64_t kept = 0;
    bool finite = true;
};

KeptCountFinite kept_count_finite(const std::uint8_t* kept, const double* v, std::size_t n);

// kept[i] and v[i] finite, into out[0..n), in one threaded pass.
void finite_kept_rows(const std::uint8_t* kept, const double* v, std::size_t n, std::uint8_t* out);

// a[i] - b[i] of the rows kept, 0 elsewhere (a and b of a row left out not
// read), into out[0..n), in one threaded pass; whether a row kept's
// difference is infinite.
bool kept_difference(const std::uint8_t* kept, const double* a, const double* b, std::size_t n, double* out);

// What the rules of weight 0 read of a sample's weights: its rows of weight 0
// and of negative weight (a NaN weight is neither).
struct WeightFacts {
    std::int64_t zero = 0;
    std::int64_t negative = 0;
};

// The facts of weights w[0..n) in one threaded pass.
WeightFacts weight_facts(const double* w, std::size_t n);

}  // namespace orvan::ttest
