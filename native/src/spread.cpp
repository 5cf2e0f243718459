#include "orvan/spread.hpp"

#include <cstdint>

#include "orvan/parallel.hpp"

namespace orvan::spread {

namespace {

// Rows per block: long enough that a thread pays, few enough blocks to count.
constexpr std::size_t kSpreadRows = std::size_t{1} << 18;

template <class T, class F>
void place(const KeptRows& rows, F&& value_of, T fill, T* out) {
    const std::size_t n = rows.n, size = rows.block_rows;
    parallel::for_each_block(rows.blocks(), parallel::threads_for(n), [&](std::size_t b) {
        const std::size_t i0 = b * size, i1 = i0 + size < n ? i0 + size : n;
        const std::uint8_t* __restrict k = rows.kept;
        T* __restrict o = out;
        std::size_t j = rows.offsets[b];
        for (std::size_t i = i0; i < i1; ++i) {
            o[i] = k[i] ? value_of(j) : fill;
            j += k[i] ? 1 : 0;
        }
    });
}

}  // namespace

KeptRows::KeptRows(const std::uint8_t* kept_rows, std::size_t n_rows) : kept(kept_rows), n(n_rows) {
    const std::size_t nb = n_rows ? (n_rows + kSpreadRows - 1) / kSpreadRows : 0;
    block_rows = kSpreadRows;
    offsets.assign(nb, 0);
    std::vector<std::size_t> per(nb, 0);
    parallel::for_each_block(nb, parallel::threads_for(n_rows), [&](std::size_t b) {
        const std::size_t i0 = b * kSpreadRows, i1 = i0 + kSpreadRows < n_rows ? i0 + kSpreadRows : n_rows;
        std::size_t c = 0;
        for (std::size_t i = i0; i < i1; ++i) c += kept_rows[i] ? 1 : 0;
        per[b] = c;
    });
    for (std::size_t b = 0; b < nb; ++b) {
        offsets[b] = count;
        count += per[b];
    }
}

void spread_floats(const KeptRows& rows, const double* src, double* out) {
    place<double>(rows, [src](std::size_t j) { return src[j]; }, 0.0, out);
}

void spread_codes(const KeptRows& rows, const code_t* src, std::int64_t shift, code_t fill, code_t* out) {
    if (!src) {
        place<code_t>(rows, [](std::size_t) { return code_t{0}; }, fill, out);
        return;
    }
    place<code_t>(
        rows, [src, shift](std::size_t j) { return static_cast<code_t>(src[j] - shift); }, fill, out);
}

}  // namespace orvan::spread
