#include "orvan/ttest.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "orvan/hash_map.hpp"
#include "orvan/parallel.hpp"

namespace orvan::ttest {

namespace {

struct Key {
    code_t d;
    code_t s;
    code_t p;
    bool operator==(const Key& o) const noexcept { return d == o.d && s == o.s && p == o.p; }
};

struct KeyHash {
    std::uint64_t operator()(const Key& k) const noexcept {
        std::uint64_t h = mix64(static_cast<std::uint64_t>(k.d));
        h = mix64(h ^ static_cast<std::uint64_t>(k.s));
        return mix64(h ^ static_cast<std::uint64_t>(k.p));
    }
};

using KeySet = FlatMap<Key, unsigned char, KeyHash>;

}  // namespace

namespace {

// Rows per block of the counting passes: long enough that a thread pays.
constexpr std::size_t kCountRows = std::size_t{1} << 16;

// One block's findings in the first pass of `distinct_codes`: the rows kept
// per domain (at `rows`), and the least and greatest code of those rows.
struct CodeRange {
    std::int64_t lo = std::numeric_limits<std::int64_t>::max();
    std::int64_t hi = std::numeric_limits<std::int64_t>::min();
};

CodeRange count_rows_block(const code_t* code, const code_t* domain, const std::uint8_t* kept, std::size_t i0,
                           std::size_t i1, std::size_t n_domains, std::int64_t* rows) {
    // without a branch on the mask (a row left out counts 0 in domain 0,
    // its code unread), in four tables (rows i mod 4) so that rows of one
    // domain in a row do not wait on one another's count
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
    CodeRange r;
    for (std::size_t i = i0; i < i1; ++i) {
        const bool keep = !kept || kept[i] != 0;
        const std::size_t d = keep && domain ? static_cast<std::size_t>(domain[i]) : 0;
        rows[(i & 3) * n_domains + d] += keep ? 1 : 0;
        if (code) {
            const auto c = static_cast<std::int64_t>(code[i]);
            r.lo = std::min(r.lo, keep ? c : top);
            r.hi = std::max(r.hi, keep ? c : bottom);
        }
    }
    return r;
}

// Marks in `seen` (k entries per domain, then one spare entry) every
// (domain, code - lo) met in rows [i0, i1); an entry already marked is
// only read. A row left out marks the spare entry, its codes unread.
void mark_codes_block(const code_t* code, const code_t* domain, const std::uint8_t* kept, std::size_t i0,
                      std::size_t i1, std::int64_t lo, std::size_t k, std::size_t spare,
                      std::atomic<unsigned char>* seen) {
    for (std::size_t i = i0; i < i1; ++i) {
        const bool keep = !kept || kept[i] != 0;
        const std::size_t d = domain ? static_cast<std::size_t>(domain[i]) : 0;
        const std::size_t at = keep ? d * k + static_cast<std::size_t>(code[i] - lo) : spare;
        if (seen[at].load(std::memory_order_relaxed) == 0) seen[at].store(1, std::memory_order_relaxed);
    }
}

// Per domain, its rows kept (`rows`) and, with `code`, the distinct codes
// they hold (`distinct`), in threaded passes over fixed blocks: counts
// only, so the same on any number of threads. False (nothing written)
// where a table per block of the domains' rows, or the table of
// (domain, code) marks, would not stay small beside the rows.
bool distinct_codes(const code_t* code, const code_t* domain, const std::uint8_t* kept, std::size_t n,
                    std::size_t n_domains, std::int64_t* rows, std::int64_t* distinct) {
    const std::size_t D = n_domains;
    if (D > n / 1024) return false;
    const parallel::Blocks blocks(n, kCountRows, 256);
    const std::size_t nb = blocks.count;
    const std::size_t threads = parallel::threads_for(n);
    std::vector<std::int64_t> per(nb * 4 * D, 0);
    std::vector<CodeRange> ranges(nb);
    parallel::for_each_block(nb, threads, [&](std::size_t b) {
        ranges[b] =
            count_rows_block(code, domain, kept, blocks.begin(b), blocks.end(b), D, per.data() + b * 4 * D);
    });
    CodeRange all;
    for (const CodeRange& r : ranges) {
        all.lo = std::min(all.lo, r.lo);
        all.hi = std::max(all.hi, r.hi);
    }
    std::size_t k = 0;
    if (code && all.lo <= all.hi) {
        const auto span = static_cast<std::uint64_t>(all.hi - all.lo) + 1;
        const std::uint64_t room = 2 * static_cast<std::uint64_t>(n) + (std::uint64_t{1} << 20);
        if (span > room / D) return false;
        k = static_cast<std::size_t>(span);
    }
    for (std::size_t d = 0; d < D; ++d) {
        std::int64_t total = 0;
        for (std::size_t t = 0; t < 4 * nb; ++t) total += per[t * D + d];
        rows[d] = total;
        if (distinct) distinct[d] = 0;
    }
    if (k == 0) return true;
    const std::size_t spare = D * k;
    std::unique_ptr<std::atomic<unsigned char>[]> seen(new std::atomic<unsigned char>[spare + 1]);
    for (std::size_t j = 0; j <= spare; ++j) seen[j].store(0, std::memory_order_relaxed);
    parallel::for_each_block(nb, threads, [&](std::size_t b) {
        mark_codes_block(code, domain, kept, blocks.begin(b), blocks.end(b), all.lo, k, spare, seen.get());
    });
    for (std::size_t d = 0; d < D; ++d) {
        std::int64_t found = 0;
        for (std::size_t j = 0; j < k; ++j) found += seen[d * k + j].load(std::memory_order_relaxed);
        distinct[d] = found;
    }
    return true;
}

// domain_degrees_of_freedom where the rows name one kind of code at most
// (PSUs, or strata, or neither): false where `distinct_codes` declines.
bool degrees_of_one_code(const code_t* stratum, const code_t* psu, const code_t* domain, std::size_t n,
                         std::size_t n_domains, double* out, std::int64_t* units, const std::uint8_t* kept) {
    std::vector<std::int64_t> rows(n_domains, 0);
    std::vector<std::int64_t> distinct(n_domains, 0);
    const code_t* code = psu ? psu : stratum;
    if (!distinct_codes(code, domain, kept, n, n_domains, rows.data(), distinct.data())) return false;
    for (std::size_t d = 0; d < n_domains; ++d) {
        // PSUs: the distinct PSUs in one stratum; no PSUs: every row a PSU of
        // its own, in the distinct strata (one where none is named)
        const std::int64_t n_units = psu ? distinct[d] : rows[d];
        const std::int64_t n_strata = psu || !stratum ? (rows[d] > 0 ? 1 : 0) : distinct[d];
        out[d] = rows[d] == 0 ? 0.0 : std::max(1.0, static_cast<double>(n_units - n_strata));
        if (units) units[d] = n_units;
    }
    return true;
}

}  // namespace

void domain_degrees_of_freedom(const code_t* stratum, const code_t* psu, const code_t* domain, std::size_t n,
                               std::size_t n_domains, double* out, std::int64_t* units,
                               const std::uint8_t* kept) {
    if (!(psu && stratum) && degrees_of_one_code(stratum, psu, domain, n, n_domains, out, units, kept))
        return;
    std::vector<std::int64_t> rows(n_domains, 0);
    std::vector<std::int64_t> pairs(n_domains, 0);
    std::vector<std::int64_t> strata(n_domains, 0);

    if (psu == nullptr) {
        // Every row a PSU of its own: the (domain, stratum) pairs alone are looked up.
        KeySet seen(std::min<std::size_t>(n, std::size_t{1} << 12));
        bool have = false;
        Key last{0, 0, 0};
        for (std::size_t i = 0; i < n; ++i) {
            if (kept && !kept[i]) continue;
            const Key k{domain ? domain[i] : 0, stratum ? stratum[i] : 0, 0};
            const auto du = static_cast<std::size_t>(k.d);
            ++rows[du];
            if (have && k == last) continue;
            last = k;
            have = true;
            if (seen.insert(k)) ++strata[du];
        }
        for (std::size_t d = 0; d < n_domains; ++d) {
            out[d] = rows[d] == 0 ? 0.0 : std::max(1.0, static_cast<double>(rows[d] - strata[d]));
            if (units) units[d] = rows[d];
        }
        return;
    }

    // (domain, stratum, PSU) triples seen, and (domain, stratum) pairs seen
    // (stored as triples with a fixed PSU slot).
    KeySet seen_psu(std::min<std::size_t>(n, std::size_t{1} << 16));
    KeySet seen_stratum(std::min<std::size_t>(n, std::size_t{1} << 12));

    // Rows of one PSU usually sit together: skip the lookup for a repeat of
    // the previous row's triple.
    bool have_prev = false;
    Key prev{0, 0, 0};

    for (std::size_t i = 0; i < n; ++i) {
        if (kept && !kept[i]) continue;
        const Key k{domain ? domain[i] : 0, stratum ? stratum[i] : 0, psu[i]};
        const auto du = static_cast<std::size_t>(k.d);
        ++rows[du];
        if (have_prev && k == prev) continue;
        prev = k;
        have_prev = true;
        if (seen_psu.insert(k)) {
            ++pairs[du];
            if (seen_stratum.insert(Key{k.d, k.s, 0})) ++strata[du];
        }
    }

    for (std::size_t d = 0; d < n_domains; ++d) {
        out[d] = rows[d] == 0 ? 0.0 : std::max(1.0, static_cast<double>(pairs[d] - strata[d]));
        if (units) units[d] = pairs[d];
    }
}

namespace {

// Rows per block of the weight passes: long enough that a thread pays.
constexpr std::size_t kWeightRows = std::size_t{1} << 16;

// units_of_weight over rows [i0, i1): per domain the first unit met (-1:
// none) and whether another one followed.
void units_of_weight_block(const code_t* unit, const double* w, const code_t* domain,
                           const std::uint8_t* kept, std::size_t i0, std::size_t i1, std::int64_t* first,
                           unsigned char* more) {
    for (std::size_t i = i0; i < i1; ++i) {
        if ((kept && !kept[i]) || w[i] == 0.0) continue;
        const auto g = static_cast<std::size_t>(domain ? domain[i] : 0);
        const std::int64_t u = unit ? static_cast<std::int64_t>(unit[i]) : static_cast<std::int64_t>(i);
        if (first[g] < 0) first[g] = u;
        else if (first[g] != u) more[g] = 1;
    }
}

}  // namespace

void units_of_weight(const code_t* unit, const double* w, const code_t* domain, std::size_t n,
                     std::size_t n_domains, std::int64_t* out, const std::uint8_t* kept) {
    // fixed blocks (a table of 2 numbers per domain each, where the tables
    // stay small beside the rows), their findings joined in block order: the
    // same answer on any number of threads
    const std::size_t G = n_domains;
    const bool split = G <= n / 256;
    const parallel::Blocks blocks(n, kWeightRows, split ? 64 : 1);
    const std::size_t nb = blocks.count;
    std::vector<std::int64_t> first(nb * G, -1);
    std::vector<unsigned char> more(nb * G, 0);
    parallel::for_each_block(nb, split ? parallel::threads_for(n) : 1, [&](std::size_t b) {
        units_of_weight_block(unit, w, domain, kept, blocks.begin(b), blocks.end(b), first.data() + b * G,
                              more.data() + b * G);
    });
    for (std::size_t g = 0; g < G; ++g) {
        std::int64_t f = -1;
        unsigned char m = 0;
        for (std::size_t b = 0; b < nb; ++b) {
            const std::int64_t fb = first[b * G + g];
            if (fb < 0) continue;
            m |= more[b * G + g];
            if (f < 0) f = fb;
            else if (fb != f) m = 1;
        }
        out[g] = f < 0 ? 0 : (m ? 2 : 1);
    }
}

WeightFacts weight_facts(const double* w, std::size_t n) {
    const parallel::Blocks blocks(n, kWeightRows, 256);
    std::vector<std::int64_t> per(blocks.count * 2, 0);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t b) {
        std::int64_t zero = 0, negative = 0;
        const double* __restrict v = w;
        for (std::size_t i = blocks.begin(b), end = blocks.end(b); i < end; ++i) {
            zero += v[i] == 0.0 ? 1 : 0;
            negative += v[i] < 0.0 ? 1 : 0;
        }
        per[2 * b] = zero;
        per[2 * b + 1] = negative;
    });
    WeightFacts f;
    for (std::size_t b = 0; b < blocks.count; ++b) {
        f.zero += per[2 * b];
        f.negative += per[2 * b + 1];
    }
    return f;
}

namespace {

// The tables of kept_weights' counts per code: per block, `k` counts of
// the rows kept of non-zero weight per design code (`table`), and `n_cells`
// counts of the rows kept per cell (`kept_cells`).
struct CodeTables {
    const code_t* codes = nullptr;
    std::size_t k = 0;
    std::int64_t* table = nullptr;
    const code_t* cells = nullptr;
    std::size_t n_cells = 0;
    std::int64_t* kept_cells = nullptr;
};

struct BlockWeights {
    std::int64_t kept = 0;
    std::int64_t weighted = 0;
    double sum = 0.0;
    bool bad = false;
};

// Adds `flag` to the count of code c (of k) in `table`; a flagged row of a
// code out of range is noted in `over`.
inline void count_code(std::int64_t* __restrict table, code_t code, std::size_t k, std::uint8_t flag,
                       std::uint64_t& over) {
    const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(code));
    const bool in = c < static_cast<std::uint64_t>(k);
    over |= static_cast<std::uint64_t>(flag != 0 && !in);
    table[in ? c : 0] += (flag != 0 && in) ? 1 : 0;
}

// kept_weights over the rows [i0, i1) of one block (the tables at this
// block's place): its counts and its sum (four running sums, rows i mod 4,
// added up in their order, keep the pass off the latency of one chain of
// additions). One loop per kind of count asked, so that none pays for the
// others.
template <bool Codes, bool Cells>
BlockWeights kept_weights_block(const std::uint8_t* __restrict kept, const double* __restrict w,
                                std::uint8_t* __restrict carries, const CodeTables& t, std::size_t i0,
                                std::size_t i1) {
    BlockWeights r;
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    std::uint64_t over = 0;
    for (std::size_t i = i0; i < i1; ++i) {
        const std::uint8_t keep = kept[i] != 0 ? 1 : 0;
        const double x = keep ? w[i] : 0.0;
        const std::uint8_t carried = x != 0.0 ? 1 : 0;
        r.kept += keep;
        r.weighted += carried;
        part[i & 3] += x;
        if (carries) carries[i] = carried;
        if constexpr (Codes) count_code(t.table, t.codes[i], t.k, carried, over);
        if constexpr (Cells) count_code(t.kept_cells, t.cells[i], t.n_cells, keep, over);
    }
    r.sum = (part[0] + part[1]) + (part[2] + part[3]);
    r.bad = over != 0;
    return r;
}

// The sum over `nt` tables of `k` counts each into `out`.
void join_tables(const std::vector<std::int64_t>& tables, std::size_t nt, std::size_t k, std::int64_t* out) {
    for (std::size_t c = 0; c < k; ++c) {
        std::int64_t total = 0;
        for (std::size_t t = 0; t < nt; ++t) total += tables[t * k + c];
        out[c] = total;
    }
}

}  // namespace

KeptWeights kept_weights(const std::uint8_t* kept, const double* w, std::size_t n, std::uint8_t* carries,
                         const code_t* codes, std::size_t k, std::int64_t* code_counts, const code_t* cells,
                         std::size_t n_cells, std::int64_t* cell_kept) {
    // fixed blocks, their counts and sums joined in block order: the same
    // answer on any number of threads; with codes, one table of counts per
    // block where the tables stay small beside the rows (else one table,
    // on one thread)
    const parallel::Blocks blocks(n, kWeightRows, 256);
    const bool by_code = codes != nullptr && code_counts != nullptr;
    const bool by_cell = cells != nullptr && cell_kept != nullptr;
    const std::size_t widest = std::max(by_code ? k : 0, by_cell ? n_cells : 0);
    const bool split = widest <= n / 256;
    const std::size_t nt = split ? blocks.count : 1;
    std::vector<std::int64_t> code_tables(by_code ? nt * k : 0, 0);
    std::vector<std::int64_t> kept_tables(by_cell ? nt * n_cells : 0, 0);
    std::vector<BlockWeights> per(blocks.count);
    parallel::for_each_block(blocks.count, split ? parallel::threads_for(n) : 1, [&](std::size_t b) {
        const std::size_t at = split ? b : 0;
        CodeTables t;
        if (by_code) {
            t.codes = codes;
            t.k = k;
            t.table = code_tables.data() + at * k;
        }
        if (by_cell) {
            t.cells = cells;
            t.n_cells = n_cells;
            t.kept_cells = kept_tables.data() + at * n_cells;
        }
        const std::size_t i0 = blocks.begin(b), i1 = blocks.end(b);
        if (by_code && by_cell) per[b] = kept_weights_block<true, true>(kept, w, carries, t, i0, i1);
        else if (by_code) per[b] = kept_weights_block<true, false>(kept, w, carries, t, i0, i1);
        else if (by_cell) per[b] = kept_weights_block<false, true>(kept, w, carries, t, i0, i1);
        else per[b] = kept_weights_block<false, false>(kept, w, carries, t, i0, i1);
    });
    KeptWeights out;
    for (const BlockWeights& r : per) {
        out.kept += r.kept;
        out.weighted += r.weighted;
        out.sum += r.sum;
        out.bad = out.bad || r.bad;
    }
    if (by_code) join_tables(code_tables, nt, k, code_counts);
    if (by_cell) join_tables(kept_tables, nt, n_cells, cell_kept);
    return out;
}

namespace {

// The weight w of a row kept, else +0.0, without a branch (the bits of w
// kept or cleared).
inline double kept_or_zero(std::uint8_t keep, double w) {
    std::uint64_t bits;
    std::memcpy(&bits, &w, sizeof bits);
    bits &= std::uint64_t{0} - static_cast<std::uint64_t>(keep != 0);
    double out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

// kept_weights' sum over the rows [i0, i1) of one block: row i added to the
// running sum i mod 4, four rows a step once the rows reach a multiple of 4.
double kept_sum_block(const std::uint8_t* __restrict kept, const double* __restrict w, std::size_t i0,
                      std::size_t i1) {
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = i0;
    for (; i < i1 && (i & 3) != 0; ++i) part[i & 3] += kept_or_zero(kept[i], w[i]);
    double p0 = part[0], p1 = part[1], p2 = part[2], p3 = part[3];
    for (; i + 4 <= i1; i += 4) {
        p0 += kept_or_zero(kept[i], w[i]);
        p1 += kept_or_zero(kept[i + 1], w[i + 1]);
        p2 += kept_or_zero(kept[i + 2], w[i + 2]);
        p3 += kept_or_zero(kept[i + 3], w[i + 3]);
    }
    part[0] = p0;
    part[1] = p1;
    part[2] = p2;
    part[3] = p3;
    for (; i < i1; ++i) part[i & 3] += kept_or_zero(kept[i], w[i]);
    return (part[0] + part[1]) + (part[2] + part[3]);
}

}  // namespace

namespace {

// The codes below 64 (k of them) that the rows kept of [i0, i1) hold, as
// bits (a code out of range sets none): four words, rows i mod 4, so that no
// chain of dependent steps holds the pass back. The pass stops once the
// codes of `every` are all held (a look every kHeldStride rows).
std::uint64_t held_bits(const std::uint8_t* __restrict kept, const code_t* __restrict codes, std::size_t k,
                        std::uint64_t every, std::size_t i0, std::size_t i1) {
    constexpr std::size_t kHeldStride = 512;
    const auto lim = static_cast<std::uint64_t>(k);
    const auto bit = [&](std::size_t i) {
        const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(codes[i]));
        const std::uint64_t in = static_cast<std::uint64_t>((kept[i] != 0) & (c < lim));
        return in << (c & 63);
    };
    std::uint64_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    std::size_t i = i0;
    while (i + 4 <= i1) {
        const std::size_t stop = i1 - i >= kHeldStride ? i + kHeldStride : i1 - ((i1 - i) & 3);
        for (; i < stop; i += 4) {
            b0 |= bit(i);
            b1 |= bit(i + 1);
            b2 |= bit(i + 2);
            b3 |= bit(i + 3);
        }
        const std::uint64_t bits = (b0 | b1) | (b2 | b3);
        if ((bits & every) == every) return bits;
    }
    for (; i < i1; ++i) b0 |= bit(i);
    return (b0 | b1) | (b2 | b3);
}

}  // namespace

KeptHeld kept_held(const std::uint8_t* kept, const double* w, std::size_t n, const code_t* cells,
                   std::size_t n_cells, std::uint8_t* cells_held, std::uint64_t may_hold) {
    // kept_weights' blocks (its sum's bits), threaded
    const parallel::Blocks blocks(n, kWeightRows, 256);
    const bool by_cell = cells != nullptr && cells_held != nullptr && n_cells > 0;
    const std::uint64_t every = by_cell ? may_hold & ((std::uint64_t{1} << n_cells) - 1) : 0;
    std::vector<double> sums(blocks.count, 0.0);
    std::vector<std::int64_t> counts(blocks.count, 0);
    std::vector<std::uint64_t> bits(blocks.count, 0);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t b) {
        const std::size_t i0 = blocks.begin(b), i1 = blocks.end(b);
        std::int64_t count = 0;
        for (std::size_t i = i0; i < i1; ++i) count += kept[i] != 0 ? 1 : 0;
        counts[b] = count;
        if (w) sums[b] = kept_sum_block(kept, w, i0, i1);
        if (by_cell) bits[b] = held_bits(kept, cells, n_cells, every, i0, i1);
    });
    KeptHeld out;
    std::uint64_t any = 0;
    for (std::size_t b = 0; b < blocks.count; ++b) {
        out.kept += counts[b];
        out.sum += sums[b];
        any |= bits[b];
    }
    if (by_cell)
        for (std::size_t c = 0; c < n_cells; ++c) cells_held[c] = static_cast<std::uint8_t>((any >> c) & 1);
    return out;
}

KeptCountFinite kept_count_finite(const std::uint8_t* kept, const double* v, std::size_t n) {
    const parallel::Blocks blocks(n, kWeightRows, 256);
    std::vector<std::int64_t> counts(blocks.count, 0);
    std::vector<std::uint8_t> bad(blocks.count, 0);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t b) {
        const std::uint8_t* __restrict k = kept;
        const double* __restrict x = v;
        std::int64_t count = 0;
        std::uint8_t any = 0;
        // no branch: the rows kept are unpredictable, and the value of a row
        // left out, read, weighs in neither the count nor the flag
        for (std::size_t i = blocks.begin(b), end = blocks.end(b); i < end; ++i) {
            const auto in = static_cast<std::uint8_t>(k[i] != 0);
            count += in;
            any |= static_cast<std::uint8_t>(in & !(std::abs(x[i]) <= std::numeric_limits<double>::max()));
        }
        counts[b] = count;
        bad[b] = any;
    });
    KeptCountFinite out;
    for (std::size_t b = 0; b < blocks.count; ++b) {
        out.kept += counts[b];
        if (bad[b]) out.finite = false;
    }
    return out;
}

void finite_kept_rows(const std::uint8_t* kept, const double* v, std::size_t n, std::uint8_t* out) {
    const parallel::Blocks blocks(n, kWeightRows, 256);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t b) {
        const std::uint8_t* __restrict k = kept;
        const double* __restrict x = v;
        std::uint8_t* __restrict o = out;
        for (std::size_t i = blocks.begin(b), end = blocks.end(b); i < end; ++i)
            o[i] = static_cast<std::uint8_t>((k[i] != 0) &
                                             (std::abs(x[i]) <= std::numeric_limits<double>::max()));
    });
}

bool kept_difference(const std::uint8_t* kept, const double* a, const double* b, std::size_t n, double* out) {
    const parallel::Blocks blocks(n, kWeightRows, 256);
    std::vector<std::uint8_t> inf(blocks.count, 0);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t blk) {
        const std::uint8_t* __restrict k = kept;
        double* __restrict o = out;
        std::uint8_t any = 0;
        for (std::size_t i = blocks.begin(blk), end = blocks.end(blk); i < end; ++i) {
            const double d = kept_or_zero(k[i], a[i] - b[i]);  // no branch: the rows kept are unpredictable
            o[i] = d;
            any |= static_cast<std::uint8_t>(std::abs(d) > std::numeric_limits<double>::max());
        }
        inf[blk] = any;
    });
    for (const std::uint8_t f : inf)
        if (f) return true;
    return false;
}

}  // namespace orvan::ttest
