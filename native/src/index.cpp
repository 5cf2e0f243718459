#include "orvan/index.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "code_tables.hpp"
#include "orvan/labels.hpp"
#include "orvan/parallel.hpp"

namespace orvan::index {

namespace {

// Smallest and largest value of two columns, block by block on several threads
// (min and max: the same whatever the threads).
template <typename T>
struct PairRange {
    T alo, ahi, blo, bhi;
};

// The ranges of several blocks merged (in block order; min and max do not
// depend on it).
template <typename T>
PairRange<T> merged(const std::vector<PairRange<T>>& part) {
    PairRange<T> r = part[0];
    for (std::size_t blk = 1; blk < part.size(); ++blk) {
        r.alo = std::min(r.alo, part[blk].alo);
        r.ahi = std::max(r.ahi, part[blk].ahi);
        r.blo = std::min(r.blo, part[blk].blo);
        r.bhi = std::max(r.bhi, part[blk].bhi);
    }
    return r;
}

template <typename T>
PairRange<T> pair_range(const T* a, const T* b, const parallel::Blocks& blocks, std::size_t threads) {
    const std::size_t nb = blocks.count;
    std::vector<PairRange<T>> part(nb);
    parallel::for_each_block(nb, threads, [&](std::size_t blk) {
        const std::size_t i0 = blocks.begin(blk), i1 = blocks.end(blk);
        T alo = a[i0], ahi = a[i0], blo = b[i0], bhi = b[i0];
        for (std::size_t i = i0 + 1; i < i1; ++i) {
            const T x = a[i], y = b[i];
            alo = x < alo ? x : alo;
            ahi = x > ahi ? x : ahi;
            blo = y < blo ? y : blo;
            bhi = y > bhi ? y : bhi;
        }
        part[blk] = PairRange<T>{alo, ahi, blo, bhi};
    });
    return merged(part);
}

using detail::Flags;
using detail::kMinTable;
using detail::make_flags;
using detail::mark;
using detail::table_cap;

// The cells of two integer columns on the grid of their value ranges:
// (a - lowest a) * span_b + (b - lowest b), a - lowest a below span_a.
template <typename T>
struct Grid {
    const T* a;
    const T* b;
    std::uint64_t a_lo, b_lo;
    std::size_t span_a, span_b;
};

// f(i, cell of row i) for the rows [i0, i1), the grid held in locals (the
// stores of f then never make the compiler read it again). With `Check`, a
// row off the grid is skipped and makes the call return false.
template <bool Check, typename T, typename F>
bool for_cells(const Grid<T>& grid, std::size_t i0, std::size_t i1, F&& f) {
    const T* __restrict a = grid.a;
    const T* __restrict b = grid.b;
    const std::uint64_t a_lo = grid.a_lo, b_lo = grid.b_lo;
    const std::size_t span_a = grid.span_a, span_b = grid.span_b;
    std::size_t off = 0;
    for (std::size_t i = i0; i < i1; ++i) {
        const auto r = static_cast<std::size_t>(static_cast<std::uint64_t>(a[i]) - a_lo);
        const auto c = static_cast<std::size_t>(static_cast<std::uint64_t>(b[i]) - b_lo);
        if constexpr (Check) {
            if (r >= span_a || c >= span_b) {  // never, with the bounds of a copy: a branch well predicted
                off = 1;
                continue;
            }
        }
        f(i, r * span_b + c);
    }
    return off == 0;
}

// Cells met by the rows of pair_ids. With per-block tables (`tables`), the
// rows and the first row of each cell in each block (span entries per block,
// side by side); else flags of the cells met, shared by the threads.
struct CellsMet {
    bool tables = false, inside = true;  // inside: every row on the grid
    std::vector<std::int64_t> counts, first;
    Flags seen;
    bool met(std::size_t blocks, std::size_t span, std::size_t cell) const {
        if (!tables) return seen[cell].load(std::memory_order_relaxed) != 0;
        for (std::size_t b = 0; b < blocks; ++b)
            if (counts[b * span + cell]) return true;
        return false;
    }
};

template <typename T>
CellsMet cells_met(const Grid<T>& grid, std::size_t span, const parallel::Blocks& blocks,
                   std::size_t threads) {
    const std::size_t nb = blocks.count;
    CellsMet out;
    std::atomic<bool> off{false};
    out.tables = span * nb <= blocks.n / 4;
    if (!out.tables) {
        out.seen = make_flags(span);
        std::atomic<std::uint8_t>* seen = out.seen.get();
        parallel::for_each_block(nb, threads, [&](std::size_t b) {
            if (!for_cells<true>(grid, blocks.begin(b), blocks.end(b),
                                 [seen](std::size_t, std::size_t c) { mark(seen[c]); }))
                off.store(true, std::memory_order_relaxed);
        });
        out.inside = !off.load();
        return out;
    }
    out.counts.assign(span * nb, 0);
    out.first.assign(span * nb, -1);
    parallel::for_each_block(nb, threads, [&](std::size_t b) {
        std::int64_t* __restrict cnt = out.counts.data() + b * span;
        std::int64_t* __restrict fst = out.first.data() + b * span;
        if (!for_cells<true>(grid, blocks.begin(b), blocks.end(b), [cnt, fst](std::size_t i, std::size_t c) {
                if (cnt[c]++ == 0) fst[c] = static_cast<std::int64_t>(i);
            }))
            off.store(true, std::memory_order_relaxed);
    });
    out.inside = !off.load();
    return out;
}

}  // namespace

template <typename T>
bool pair_ids(const T* stratum, const T* psu, std::size_t n, std::int32_t* st_out, std::int32_t* psu_out,
              std::vector<std::int32_t>& parent, std::vector<std::int64_t>& st_counts,
              std::vector<std::int64_t>& st_first, std::vector<std::int64_t>& psu_counts,
              std::vector<std::int64_t>& psu_first, const T* bounds) {
    parent.clear();
    st_counts.clear();
    st_first.clear();
    psu_counts.clear();
    psu_first.clear();
    if (n == 0) return true;
    // Every pass runs over fixed blocks on several threads; the results are
    // integers (ids, counts, first rows) and do not depend on the threads.
    const std::size_t threads = parallel::threads_for(n);
    const parallel::Blocks blocks(n, parallel::kBlockRows, 8 * parallel::max_threads());
    const std::size_t nb = blocks.count;

    // 1. Value ranges: the bounds given (when every row lies within them and
    // their grid is not too wide), else found in a pass.
    const auto again = [&]() {
        return bounds && pair_ids<T>(stratum, psu, n, st_out, psu_out, parent, st_counts, st_first,
                                     psu_counts, psu_first, nullptr);
    };
    const PairRange<T> range = bounds ? PairRange<T>{bounds[0], bounds[1], bounds[2], bounds[3]}
                                      : pair_range(stratum, psu, blocks, threads);
    const std::uint64_t ss = static_cast<std::uint64_t>(range.ahi) - static_cast<std::uint64_t>(range.alo);
    const std::uint64_t ps = static_cast<std::uint64_t>(range.bhi) - static_cast<std::uint64_t>(range.blo);
    const std::uint64_t cap = table_cap(n);
    if (range.alo > range.ahi || range.blo > range.bhi || ss >= cap || ps >= cap || ss + 1 > cap / (ps + 1))
        return again();
    const std::size_t span_s = static_cast<std::size_t>(ss) + 1, span_p = static_cast<std::size_t>(ps) + 1;
    const std::size_t span = span_s * span_p;
    const Grid<T> grid{
        stratum, psu,   static_cast<std::uint64_t>(range.alo), static_cast<std::uint64_t>(range.blo),
        span_s,  span_p};

    // 2. The (stratum, PSU) cells present, with their rows and first rows
    // when per-block tables are small beside the rows.
    CellsMet met = cells_met(grid, span, blocks, threads);
    if (!met.inside) return again();

    // 3. Ids in order of (stratum, PSU): one per cell present.
    std::vector<std::int32_t> lut(span, 0);
    std::int32_t k_psu = 0, k_st = 0;
    for (std::size_t r = 0; r < span_s; ++r) {
        bool any = false;
        for (std::size_t c = r * span_p, c1 = c + span_p; c < c1; ++c) {
            if (!met.met(nb, span, c)) continue;
            lut[c] = k_psu++;
            parent.push_back(k_st);
            any = true;
        }
        if (any) ++k_st;
    }
    met.seen.reset();
    const auto k = static_cast<std::size_t>(k_psu);
    psu_counts.assign(k, 0);
    psu_first.assign(k, -1);
    if (met.tables) {  // the blocks' tables added in block order
        for (std::size_t b = 0; b < nb; ++b) {
            const std::int64_t* cnt = met.counts.data() + b * span;
            const std::int64_t* fst = met.first.data() + b * span;
            for (std::size_t c = 0; c < span; ++c) {
                if (!cnt[c]) continue;
                const auto id = static_cast<std::size_t>(lut[c]);
                if (!psu_counts[id]) psu_first[id] = fst[c];
                psu_counts[id] += cnt[c];
            }
        }
    }

    // 4. Ids per row (then rows and first row per PSU id, without tables).
    const std::int32_t* tab = lut.data();
    const std::int32_t* par = parent.data();
    parallel::for_each_block(nb, threads, [&](std::size_t b) {
        const std::int32_t* __restrict t = tab;
        const std::int32_t* __restrict up = par;
        std::int32_t* __restrict po = psu_out;
        std::int32_t* __restrict so = st_out;
        for_cells<false>(grid, blocks.begin(b), blocks.end(b), [t, up, po, so](std::size_t i, std::size_t c) {
            const std::int32_t id = t[c];
            po[i] = id;
            so[i] = up[id];
        });
    });
    if (!met.tables) labels::counts_and_first(psu_out, n, k_psu, psu_counts.data(), psu_first.data());
    st_counts.assign(static_cast<std::size_t>(k_st), 0);
    st_first.assign(static_cast<std::size_t>(k_st), -1);
    for (std::size_t j = 0; j < k; ++j) {
        const auto h = static_cast<std::size_t>(parent[j]);
        st_counts[h] += psu_counts[j];
        if (st_first[h] < 0 || psu_first[j] < st_first[h]) st_first[h] = psu_first[j];
    }
    return true;
}

template bool pair_ids<std::int32_t>(const std::int32_t*, const std::int32_t*, std::size_t, std::int32_t*,
                                     std::int32_t*, std::vector<std::int32_t>&, std::vector<std::int64_t>&,
                                     std::vector<std::int64_t>&, std::vector<std::int64_t>&,
                                     std::vector<std::int64_t>&, const std::int32_t*);
template bool pair_ids<std::int64_t>(const std::int64_t*, const std::int64_t*, std::size_t, std::int32_t*,
                                     std::int32_t*, std::vector<std::int32_t>&, std::vector<std::int64_t>&,
                                     std::vector<std::int64_t>&, std::vector<std::int64_t>&,
                                     std::vector<std::int64_t>&, const std::int64_t*);

}  // namespace orvan::index

namespace orvan::index {

bool pair_keys(const std::int32_t* a, const std::int32_t* b, std::int32_t nb, std::size_t n,
               std::int32_t* keys, std::int64_t* counts, std::size_t span) {
    std::fill(counts, counts + span, 0);
    if (n == 0) return true;
    if (span == 0) return false;  // no key exists: every row's code is out of range
    const std::size_t threads = parallel::threads_for(n);
    const parallel::Blocks blocks(n, parallel::kBlockRows, 8 * parallel::max_threads());
    const std::size_t n_blocks = blocks.count;
    // per-block counts when the tables are small beside the rows (counts are
    // integers: the same whatever the threads), else one pass after
    const bool block_tables = span * n_blocks <= n / 4;
    std::vector<std::int64_t> bcnt(block_tables ? span * n_blocks : 0, 0);
    const auto width = static_cast<std::uint64_t>(nb);
    const std::uint64_t na = width ? span / width : 0;
    std::atomic<bool> bad{false};
    parallel::for_each_block(n_blocks, threads, [&](std::size_t blk) {
        const std::size_t i0 = blocks.begin(blk), i1 = blocks.end(blk);
        const std::int32_t* __restrict pa = a;
        const std::int32_t* __restrict pb = b;
        std::int32_t* __restrict out = keys;
        // a code out of range (negative ones read as huge) flags the call and
        // its row counts as key 0
        std::uint64_t off = 0;
        std::vector<std::int64_t> local(block_tables ? span : 0, 0);
        std::int64_t* __restrict cnt = local.data();
        for (std::size_t i = i0; i < i1; ++i) {
            const auto x = static_cast<std::uint64_t>(static_cast<std::int64_t>(pa[i]));
            const auto y = static_cast<std::uint64_t>(static_cast<std::int64_t>(pb[i]));
            const std::uint64_t o =
                static_cast<std::uint64_t>(x >= na) | static_cast<std::uint64_t>(y >= width);
            off |= o;
            const std::uint64_t key = (x * width + y) & (o - 1);
            out[i] = static_cast<std::int32_t>(key);
            if (block_tables) ++cnt[key];
        }
        if (off) bad.store(true, std::memory_order_relaxed);
        // the block's counts were kept in a table of its own (the blocks'
        // tables side by side would share cache lines among threads)
        if (block_tables)
            std::copy(local.begin(), local.end(), bcnt.begin() + static_cast<std::ptrdiff_t>(blk * span));
    });
    if (bad.load()) return false;
    if (block_tables) {
        for (std::size_t blk = 0; blk < n_blocks; ++blk) {
            const std::int64_t* cnt = bcnt.data() + blk * span;
            for (std::size_t j = 0; j < span; ++j) counts[j] += cnt[j];
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) ++counts[keys[i]];
    }
    return true;
}

}  // namespace orvan::index

namespace orvan::index {

namespace {

// The layout of the keys of a table: a row's key is (a - a_lo) * width + (b - b_lo)
// for a in [a_lo, a_lo + span_a), b in [b_lo, b_lo + width).
struct CellLayout {
    std::uint64_t a_lo = 0, b_lo = 0, span_a = 1, width = 1;
    std::size_t keys() const { return static_cast<std::size_t>(span_a * width); }
};

// The layout of two value ranges; false when it would hold more than max_keys keys.
template <typename T>
bool cell_layout(const PairRange<T>& r, std::size_t max_keys, CellLayout& out) {
    // spans in unsigned 64-bit arithmetic: no overflow for any T
    const std::uint64_t sa = static_cast<std::uint64_t>(r.ahi) - static_cast<std::uint64_t>(r.alo);
    const std::uint64_t sb = static_cast<std::uint64_t>(r.bhi) - static_cast<std::uint64_t>(r.blo);
    const std::uint64_t cap = static_cast<std::uint64_t>(max_keys);
    if (sa >= cap || sb >= cap || sa + 1 > cap / (sb + 1)) return false;
    out = CellLayout{static_cast<std::uint64_t>(r.alo), static_cast<std::uint64_t>(r.blo), sa + 1, sb + 1};
    return true;
}

// The value ranges of 32 runs of 128 rows spread evenly over the columns: a
// first guess of the ranges that reads a few cache lines per run.
template <typename T>
PairRange<T> sampled_range(const T* a, const T* b, std::size_t n) {
    constexpr std::size_t kRuns = 32, kRun = 128;
    PairRange<T> r{a[0], a[0], b[0], b[0]};
    const std::size_t step = n / kRuns;
    for (std::size_t k = 0; k < kRuns; ++k) {
        const std::size_t i1 = std::min(n, k * step + kRun);
        for (std::size_t i = k * step; i < i1; ++i) {
            r.alo = std::min(r.alo, a[i]);
            r.ahi = std::max(r.ahi, a[i]);
            r.blo = std::min(r.blo, b[i]);
            r.bhi = std::max(r.bhi, b[i]);
        }
    }
    return r;
}

template <typename T>
bool same_range(const PairRange<T>& x, const PairRange<T>& y) {
    return x.alo == y.alo && x.ahi == y.ahi && x.blo == y.blo && x.bhi == y.bhi;
}

// One pass over the rows of a block: the value ranges of the block, and the
// key of every row under `lay` written to keys[i] and flagged by set(key). A
// row outside the layout gets key 0 (the caller then lays the keys out
// again: the block's ranges show it).
template <typename T, class Set>
PairRange<T> block_keys(const T* __restrict a, const T* __restrict b, std::size_t i0, std::size_t i1,
                        const CellLayout& lay, code_t* __restrict keys, Set&& set) {
    PairRange<T> r{a[i0], a[i0], b[i0], b[i0]};
    const std::uint64_t ua = lay.a_lo, ub = lay.b_lo, w = lay.width, sa = lay.span_a;
    for (std::size_t i = i0; i < i1; ++i) {
        const T x = a[i], y = b[i];
        r.alo = x < r.alo ? x : r.alo;
        r.ahi = x > r.ahi ? x : r.ahi;
        r.blo = y < r.blo ? y : r.blo;
        r.bhi = y > r.bhi ? y : r.bhi;
        const std::uint64_t dx = static_cast<std::uint64_t>(x) - ua, dy = static_cast<std::uint64_t>(y) - ub;
        const std::uint64_t off = static_cast<std::uint64_t>(dx >= sa) | static_cast<std::uint64_t>(dy >= w);
        const std::uint64_t key = (dx * w + dy) & (off - 1);
        keys[i] = static_cast<code_t>(key);
        set(key);
    }
    return r;
}

// The keys of every row under `lay` and the flags of the keys met (one small
// table of flags per block when the tables are small beside the rows, no
// line shared among threads; else flags shared by the threads, set once and
// read after); returns the value ranges of the columns.
template <typename T>
PairRange<T> key_pass(const T* a, const T* b, const parallel::Blocks& blocks, std::size_t threads,
                      const CellLayout& lay, code_t* keys, std::vector<std::uint8_t>& present) {
    const std::size_t nb = blocks.count, span = lay.keys();
    const bool block_tables = span * nb <= std::max<std::size_t>(blocks.n / 4, kMinTable);
    std::vector<std::uint8_t> local(block_tables ? span * nb : 0, 0);
    Flags seen = make_flags(block_tables ? 0 : span);
    std::vector<PairRange<T>> part(nb);
    parallel::for_each_block(nb, threads, [&](std::size_t blk) {
        const std::size_t i0 = blocks.begin(blk), i1 = blocks.end(blk);
        if (!block_tables) {
            part[blk] = block_keys(a, b, i0, i1, lay, keys, [&](std::uint64_t key) { mark(seen[key]); });
            return;
        }
        std::vector<std::uint8_t> tab(span, 0);
        std::uint8_t* __restrict t = tab.data();
        part[blk] = block_keys(a, b, i0, i1, lay, keys, [t](std::uint64_t key) { t[key] = 1; });
        std::copy(tab.begin(), tab.end(), local.begin() + static_cast<std::ptrdiff_t>(blk * span));
    });
    present.assign(span, 0);
    for (std::size_t blk = 0; blk < nb && block_tables; ++blk) {
        const std::uint8_t* t = local.data() + blk * span;
        for (std::size_t j = 0; j < span; ++j) present[j] |= t[j];
    }
    for (std::size_t j = 0; j < span && !block_tables; ++j)
        present[j] = seen[j].load(std::memory_order_relaxed);
    return merged(part);
}

}  // namespace

template <typename T>
bool pair_cells(const T* a, const T* b, std::size_t n, std::size_t max_keys, code_t* keys, T& a_lo, T& b_lo,
                std::size_t& span_b, std::vector<std::uint8_t>& present) {
    present.clear();
    a_lo = T{};
    b_lo = T{};
    span_b = 1;
    if (n == 0) return true;
    const std::size_t threads = parallel::threads_for(n);
    const parallel::Blocks blocks(n, parallel::kBlockRows, 8 * parallel::max_threads());

    // 1. The keys under the value ranges of rows spread over the columns, in
    // the pass that finds the columns' ranges. The sampled ranges lie within
    // the columns': when the two are the same, the keys are laid out as the
    // columns' ranges lay them out (one pass over the rows).
    const PairRange<T> guess = sampled_range(a, b, n);
    CellLayout lay;
    if (!cell_layout(guess, max_keys, lay)) return false;  // the columns' ranges are wider still
    const PairRange<T> range = key_pass(a, b, blocks, threads, lay, keys, present);

    // 2. Else the keys again under the columns' ranges.
    if (!same_range(range, guess)) {
        if (!cell_layout(range, max_keys, lay)) {
            present.clear();
            return false;
        }
        key_pass(a, b, blocks, threads, lay, keys, present);
    }
    a_lo = range.alo;
    b_lo = range.blo;
    span_b = static_cast<std::size_t>(lay.width);
    return true;
}

template bool pair_cells<std::int32_t>(const std::int32_t*, const std::int32_t*, std::size_t, std::size_t,
                                       code_t*, std::int32_t&, std::int32_t&, std::size_t&,
                                       std::vector<std::uint8_t>&);
template bool pair_cells<std::int64_t>(const std::int64_t*, const std::int64_t*, std::size_t, std::size_t,
                                       code_t*, std::int64_t&, std::int64_t&, std::size_t&,
                                       std::vector<std::uint8_t>&);

}  // namespace orvan::index

namespace orvan::index {

template <typename T>
bool design_units(const T* a, code_t na, const T* b, code_t nb, std::size_t n, code_t* out,
                  std::vector<code_t>& unit_a, std::vector<code_t>& unit_b) {
    unit_a.clear();
    unit_b.clear();
    const auto ua = static_cast<std::uint64_t>(std::max<code_t>(na, 0));
    const auto ub = static_cast<std::uint64_t>(std::max<code_t>(nb, 0));
    const std::uint64_t span = ua * ub;
    if (n == 0) return true;
    if (span == 0) return false;
    const std::size_t threads = parallel::threads_for(n);
    const parallel::Blocks blocks(n, parallel::kBlockRows, 8 * parallel::max_threads());
    if (span > table_cap(n)) {
        // Wide tables: the codes checked here, the pairs through a hash.
        std::atomic<bool> bad{false};
        parallel::for_each_block(blocks.count, threads, [&](std::size_t blk) {
            std::uint64_t acc = 0;
            for (std::size_t i = blocks.begin(blk), i1 = blocks.end(blk); i < i1; ++i)
                acc |= static_cast<std::uint64_t>(
                           static_cast<std::uint64_t>(static_cast<std::int64_t>(a ? a[i] : 0)) >= ua) |
                       static_cast<std::uint64_t>(
                           static_cast<std::uint64_t>(static_cast<std::int64_t>(b[i])) >= ub);
            if (acc) bad.store(true, std::memory_order_relaxed);
        });
        if (bad.load()) return false;
        std::vector<code_t> a32(n, 0), b32(b, b + n);
        if (a) std::copy(a, a + n, a32.begin());
        labels::combine(a32.data(), na, b32.data(), nb, n, out, unit_a, unit_b);
        return true;
    }
    // 1. The pairs present, every code checked on the way: one small table
    // of flags per block (no branch per row; a bad row marks pair 0 and
    // fails the call), or flags shared by the threads for a large table.
    const auto span_z = static_cast<std::size_t>(span);
    const bool block_tables = span_z * blocks.count <= std::max<std::size_t>(n / 4, kMinTable);
    std::vector<std::uint8_t> local(block_tables ? span_z * blocks.count : 0, 0);
    Flags seen = make_flags(block_tables ? 0 : span_z);
    std::atomic<bool> bad{false};
    parallel::for_each_block(blocks.count, threads, [&](std::size_t blk) {
        std::uint64_t acc = 0;
        std::uint8_t* tab = block_tables ? local.data() + blk * span_z : nullptr;
        for (std::size_t i = blocks.begin(blk), i1 = blocks.end(blk); i < i1; ++i) {
            const auto x = static_cast<std::uint64_t>(static_cast<std::int64_t>(a ? a[i] : 0));
            const auto y = static_cast<std::uint64_t>(static_cast<std::int64_t>(b[i]));
            const std::uint64_t off =
                static_cast<std::uint64_t>(x >= ua) | static_cast<std::uint64_t>(y >= ub);
            acc |= off;
            const std::uint64_t cell = (x * ub + y) & (off - 1);
            if (tab) tab[cell] = 1;
            else if (!off) mark(seen[cell]);
        }
        if (acc) bad.store(true, std::memory_order_relaxed);
    });
    if (bad.load()) return false;
    // 2. Ids in order of the pairs, then one per row.
    std::vector<code_t> lut(static_cast<std::size_t>(span), 0);
    code_t k = 0;
    for (std::size_t j = 0; j < lut.size(); ++j) {
        bool met = false;
        if (block_tables)
            for (std::size_t blk = 0; blk < blocks.count && !met; ++blk) met = local[blk * span_z + j] != 0;
        else met = seen[j].load(std::memory_order_relaxed) != 0;
        if (!met) continue;
        lut[j] = k++;
        unit_a.push_back(static_cast<code_t>(j / ub));
        unit_b.push_back(static_cast<code_t>(j % ub));
    }
    const code_t* lt = lut.data();
    parallel::for_each_block(blocks.count, threads, [&](std::size_t blk) {
        for (std::size_t i = blocks.begin(blk), i1 = blocks.end(blk); i < i1; ++i)
            out[i] = lt[static_cast<std::size_t>(a ? a[i] : 0) * ub + static_cast<std::size_t>(b[i])];
    });
    return true;
}

template bool design_units<std::int32_t>(const std::int32_t*, code_t, const std::int32_t*, code_t,
                                         std::size_t, code_t*, std::vector<code_t>&, std::vector<code_t>&);
template bool design_units<std::int64_t>(const std::int64_t*, code_t, const std::int64_t*, code_t,
                                         std::size_t, code_t*, std::vector<code_t>&, std::vector<code_t>&);

template <typename T>
bool pair_units(const T* a, code_t na, const T* b, code_t nb, std::size_t n, code_t* out) {
    const auto ub = static_cast<std::uint64_t>(std::max<code_t>(nb, 0));
    const auto ua = static_cast<std::uint64_t>(std::max<code_t>(na, 0));
    const parallel::Blocks blocks(n, parallel::kBlockRows, 8 * parallel::max_threads());
    std::atomic<bool> bad{false};
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t blk) {
        std::uint64_t acc = 0;
        for (std::size_t i = blocks.begin(blk), i1 = blocks.end(blk); i < i1; ++i) {
            const auto x = static_cast<std::uint64_t>(static_cast<std::int64_t>(a ? a[i] : 0));
            const auto y = static_cast<std::uint64_t>(static_cast<std::int64_t>(b[i]));
            acc |= static_cast<std::uint64_t>(x >= ua) | static_cast<std::uint64_t>(y >= ub);
            out[i] = static_cast<code_t>(x * ub + y);
        }
        if (acc) bad.store(true, std::memory_order_relaxed);
    });
    return !bad.load();
}

template bool pair_units<std::int32_t>(const std::int32_t*, code_t, const std::int32_t*, code_t, std::size_t,
                                       code_t*);
template bool pair_units<std::int64_t>(const std::int64_t*, code_t, const std::int64_t*, code_t, std::size_t,
                                       code_t*);

}  // namespace orvan::index
