/*
 * Moves values between arrays with one entry per row and packed arrays that hold the kept rows
 * only. KeptRows counts the kept rows of fixed blocks in parallel and turns the counts into
 * starting offsets, so that each block can later be read or written on its own thread. spread_rows
 * expands packed columns to full length, and gather_kept packs them in the same row order.
 * kept_values and kept_code_counts work straight from the flags and need no offsets.
 */
#include "orvan/spread.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "orvan/parallel.hpp"

namespace orvan::spread {

namespace {

// Rows per block: long enough that a thread pays, few enough blocks to count.
constexpr std::size_t kSpreadRows = std::size_t{1} << 18;

// Rows kept among k[i0..i1) (bytes 0 or 1), eight bytes at a time.
std::size_t count_kept(const std::uint8_t* k, std::size_t i0, std::size_t i1) {
    std::size_t c = 0, i = i0;
    for (; i + 8 <= i1; i += 8) {
        // The copy through memcpy lets k + i have any alignment.
        std::uint64_t v;
        std::memcpy(&v, k + i, sizeof v);
        // The multiplication sums the eight bytes into the top one: flags 1,0,1,1,0,0,0,1 give 4.
        // The sum is at most 8, so nothing carries, but only while every flag is 0 or 1.
        c += static_cast<std::size_t>((v * 0x0101010101010101ULL) >> 56);
    }
    for (; i < i1; ++i) c += k[i] ? 1 : 0;
    return c;
}

}  // namespace

KeptRows::KeptRows(const std::uint8_t* kept_rows, std::size_t n_rows) : kept(kept_rows), n(n_rows) {
    // Rounds up, so 600,000 rows make 3 blocks, the last one short; no rows make none.
    const std::size_t nb = n_rows ? (n_rows + kSpreadRows - 1) / kSpreadRows : 0;
    block_rows = kSpreadRows;
    offsets.assign(nb, 0);
    std::vector<std::size_t> per(nb, 0);
    parallel::for_each_block(nb, parallel::threads_for(n_rows), [&](std::size_t b) {
        const std::size_t i0 = b * kSpreadRows, i1 = i0 + kSpreadRows < n_rows ? i0 + kSpreadRows : n_rows;
        per[b] = count_kept(kept_rows, i0, i1);
    });
    // Serial running sum: block counts 3, 0, 5 give offsets 0, 3, 3 and a count of 8.
    for (std::size_t b = 0; b < nb; ++b) {
        offsets[b] = count;
        count += per[b];
    }
}

namespace {

// out[i0..i1) from the values of the rows kept (`src`, from its entry `j`):
// a row kept takes the next one (through `f`), a row left out `fill`. No
// branch per row (rows kept and left out may alternate at random): each row
// reads an entry in range, `last` the last one, and keeps it or the fill.
template <typename T, typename S, typename F>
void place(const std::uint8_t* __restrict k, std::size_t i0, std::size_t i1, std::size_t j, std::size_t last,
           const S* __restrict src, T* __restrict out, T fill, F f) {
    for (std::size_t i = i0; i < i1; ++i) {
        const std::size_t kk = k[i] != 0 ? 1 : 0;
        // Once the last kept row is passed, j equals the number of kept rows; the clamp keeps the
        // read in range and the value is then discarded. With src 5, 7 and flags 1,0,1 the output
        // is 5, fill, 7.
        const T v = f(src[j < last ? j : last]);
        out[i] = kk ? v : fill;
        j += kk;
    }
}

}  // namespace

void spread_rows(const KeptRows& rows, const Spread& s) {
    const std::size_t n = rows.n, size = rows.block_rows;
    // With no row kept this 0 is no valid index, so place is called only when rows.count is not 0.
    const std::size_t last = rows.count ? rows.count - 1 : 0;
    const auto same_f = [](double v) { return v; };
    const auto same_c = [](code_t v) { return v; };
    const std::int64_t shift = s.domain_shift;
    // Subtracts in 64 bits before narrowing: label 12 with shift 10 becomes 2. The outside code is
    // written unshifted.
    const auto shifted = [shift](code_t v) { return static_cast<code_t>(v - shift); };
    parallel::for_each_block(rows.blocks(), parallel::threads_for(n), [&](std::size_t b) {
        const std::size_t i0 = b * size, i1 = i0 + size < n ? i0 + size : n;
        const std::uint8_t* __restrict k = rows.kept;
        const std::size_t j = rows.offsets[b];
        for (int a = 0; a < 3; ++a) {
            if (!s.floats[a]) continue;
            double* __restrict dst = s.floats_out[a];
            // Here the source has an entry for every row, so it is indexed by i and not by packed
            // position.
            if (s.floats_per_row) {
                const double* __restrict src = s.floats[a];
                for (std::size_t i = i0; i < i1; ++i) dst[i] = k[i] ? src[i] : 0.0;
            } else if (rows.count) {
                place(k, i0, i1, j, last, s.floats[a], dst, 0.0, same_f);
            } else {
                std::fill(dst + i0, dst + i1, 0.0);
            }
        }
        if (s.cat && rows.count) place(k, i0, i1, j, last, s.cat, s.cat_out, s.cat_fill, same_c);
        else if (s.cat_out) std::fill(s.cat_out + i0, s.cat_out + i1, s.cat_fill);
        code_t* __restrict dom = s.domain_out;
        if (s.domain && rows.count) {
            place(k, i0, i1, j, last, s.domain, dom, s.outside, shifted);
        } else if (s.domain) {
            std::fill(dom + i0, dom + i1, s.outside);
        } else {
            // Without domain labels every kept row belongs to domain 0.
            const code_t out = s.outside;
            for (std::size_t i = i0; i < i1; ++i) dom[i] = k[i] ? code_t{0} : out;
        }
    });
}

namespace {

template <typename T>
void gather_rows(const KeptRows& rows, const T* a, T* out) {
    const std::size_t n = rows.n, size = rows.block_rows;
    parallel::for_each_block(rows.blocks(), parallel::threads_for(n), [&](std::size_t b) {
        const std::size_t i0 = b * size, i1 = i0 + size < n ? i0 + size : n;
        const std::uint8_t* __restrict k = rows.kept;
        // Blocks write adjoining ranges that never overlap, so threads need no locking; out must
        // have room for rows.count entries.
        T* __restrict dst = out + rows.offsets[b];
        std::size_t j = 0;
        for (std::size_t i = i0; i < i1; ++i)
            if (k[i]) dst[j++] = a[i];
    });
}

}  // namespace

void gather_kept(const KeptRows& rows, const double* a, double* out) { gather_rows(rows, a, out); }

void gather_kept(const KeptRows& rows, const code_t* a, code_t* out) { gather_rows(rows, a, out); }

void kept_values(const std::uint8_t* kept, const double* a, double* out, std::size_t n) {
    const std::size_t nb = n ? (n + kSpreadRows - 1) / kSpreadRows : 0;
    parallel::for_each_block(nb, parallel::threads_for(n), [&](std::size_t b) {
        const std::size_t i0 = b * kSpreadRows, i1 = i0 + kSpreadRows < n ? i0 + kSpreadRows : n;
        const std::uint8_t* __restrict k = kept;
        const double* __restrict src = a;
        double* __restrict dst = out;
        for (std::size_t i = i0; i < i1; ++i) dst[i] = k[i] ? src[i] : 0.0;
    });
}

bool kept_code_counts(const std::uint8_t* kept, const code_t* codes, std::size_t n, std::size_t k,
                      std::vector<std::int64_t>& counts) {
    counts.assign(k, 0);
    // With no valid code, the result is true only if no row is kept.
    if (k == 0) return count_kept(kept, 0, n) == 0;
    if (!codes) {
        counts[0] = static_cast<std::int64_t>(count_kept(kept, 0, n));
        return true;
    }
    // one table of k counts per block (doubles hold them exactly): blocks
    // and threads only where the tables stay small beside the rows
    const bool split = k <= n / 64;
    const parallel::Blocks blocks(n, kSpreadRows, split ? 64 : 1);
    std::vector<double> table;
    std::atomic<bool> bad{false};
    parallel::fold_blocks(
        blocks, split ? parallel::threads_for(n) : 1, k, table, [&](std::size_t b, double* t) {
            const auto lim = static_cast<std::uint64_t>(k);
            std::uint64_t over = 0;
            for (std::size_t i = blocks.begin(b), end = blocks.end(b); i < end; ++i) {
                // A negative code wraps to a huge unsigned value, so the single comparison with
                // lim rejects both ends.
                const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(codes[i]));
                const bool in = c < lim;
                over |= static_cast<std::uint64_t>(kept[i] != 0 && !in);
                // A kept row with a bad code adds 0.0 to slot 0, which avoids a branch and a write
                // outside the table. A bad code on a row left out is ignored.
                t[in ? c : 0] += (kept[i] != 0 && in) ? 1.0 : 0.0;
            }
            // Relaxed order is enough because the flag only ever turns true and guards no other
            // data.
            if (over) bad.store(true, std::memory_order_relaxed);
        });
    // The counts are filled even when false is returned; they then cover just the kept rows with
    // valid codes.
    for (std::size_t c = 0; c < k; ++c) counts[c] = static_cast<std::int64_t>(table[c]);
    return !bad.load();
}

}  // namespace orvan::spread
