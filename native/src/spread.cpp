#include "orvan/spread.hpp"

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
        std::uint64_t v;
        std::memcpy(&v, k + i, sizeof v);
        c += static_cast<std::size_t>((v * 0x0101010101010101ULL) >> 56);
    }
    for (; i < i1; ++i) c += k[i] ? 1 : 0;
    return c;
}

}  // namespace

KeptRows::KeptRows(const std::uint8_t* kept_rows, std::size_t n_rows) : kept(kept_rows), n(n_rows) {
    const std::size_t nb = n_rows ? (n_rows + kSpreadRows - 1) / kSpreadRows : 0;
    block_rows = kSpreadRows;
    offsets.assign(nb, 0);
    std::vector<std::size_t> per(nb, 0);
    parallel::for_each_block(nb, parallel::threads_for(n_rows), [&](std::size_t b) {
        const std::size_t i0 = b * kSpreadRows, i1 = i0 + kSpreadRows < n_rows ? i0 + kSpreadRows : n_rows;
        per[b] = count_kept(kept_rows, i0, i1);
    });
    for (std::size_t b = 0; b < nb; ++b) {
        offsets[b] = count;
        count += per[b];
    }
}

void spread_rows(const KeptRows& rows, const Spread& s) {
    const std::size_t n = rows.n, size = rows.block_rows;
    parallel::for_each_block(rows.blocks(), parallel::threads_for(n), [&](std::size_t b) {
        const std::size_t i0 = b * size, i1 = i0 + size < n ? i0 + size : n;
        const std::uint8_t* __restrict k = rows.kept;
        std::size_t j = rows.offsets[b];
        if (s.floats_per_row)
            for (int a = 0; a < 3; ++a)
                if (s.floats[a]) {
                    const double* __restrict src = s.floats[a];
                    double* __restrict dst = s.floats_out[a];
                    for (std::size_t i = i0; i < i1; ++i) dst[i] = k[i] ? src[i] : 0.0;
                }
        const bool compact = !s.floats_per_row;
        for (std::size_t i = i0; i < i1; ++i) {
            if (k[i]) {
                for (int a = 0; a < 3; ++a)
                    if (compact && s.floats[a]) s.floats_out[a][i] = s.floats[a][j];
                if (s.cat) s.cat_out[i] = s.cat[j];
                s.domain_out[i] = s.domain ? static_cast<code_t>(s.domain[j] - s.domain_shift) : code_t{0};
                ++j;
            } else {
                for (int a = 0; a < 3; ++a)
                    if (compact && s.floats[a]) s.floats_out[a][i] = 0.0;
                if (s.cat) s.cat_out[i] = s.cat_fill;
                s.domain_out[i] = s.outside;
            }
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
                const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(codes[i]));
                const bool in = c < lim;
                over |= static_cast<std::uint64_t>(kept[i] != 0 && !in);
                t[in ? c : 0] += (kept[i] != 0 && in) ? 1.0 : 0.0;
            }
            if (over) bad.store(true, std::memory_order_relaxed);
        });
    for (std::size_t c = 0; c < k; ++c) counts[c] = static_cast<std::int64_t>(table[c]);
    return !bad.load();
}

}  // namespace orvan::spread
