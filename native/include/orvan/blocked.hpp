// Products of small dense matrices taken tile by tile in registers.
//
// add_products<Minus>(m, nc, kk, A, lda, B, ldb, C, ldc) forms, for every
// i < m and j < nc,
//     s(i, j) = A[0 * lda + i] B[0 * ldb + j] + A[1 * lda + i] B[1 * ldb + j] + ...
// over k = 0 .. kk - 1, one product and one sum at a time in the order of k,
// starting from 0, and then sets C[i * ldc + j] to C + s (C - s with Minus).
// Every entry sees exactly these operations whatever its place in a tile,
// and no product is fused with a sum: the code built for wide registers
// (the caller's AVX2 function inlines these) gives the bits of the portable
// code, and the result never depends on how a caller cuts its rows.
//
// Tiles of 5 x 8 entries keep their sums in ten four-lane registers:
// each step over k reads five numbers of A (one each, repeated over the
// lanes) and eight of B, then makes 40 products, against the 2 reads per
// product of a loop that runs down one row at a time. With each product
// held apart from its sum, the tile and the step's operands take 14 of the
// 16 registers (a tile of 6 x 8 would leave one sum on the stack).
#pragma once

#include <cstddef>
#include <cstring>

namespace orvan::blocked {

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

typedef double lanes4 __attribute__((vector_size(32)));

#define ORVAN_BLOCKED_INLINE inline __attribute__((always_inline))

ORVAN_BLOCKED_INLINE lanes4 read4(const double* p) {
    lanes4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
ORVAN_BLOCKED_INLINE void write4(double* p, lanes4 v) { std::memcpy(p, &v, sizeof v); }
ORVAN_BLOCKED_INLINE lanes4 repeat4(double x) { return lanes4{x, x, x, x}; }

// Rows (of A's side) and columns (of B's side) of a full tile.
constexpr std::size_t kTileM = 5;
constexpr std::size_t kTileN = 8;

// One tile of MR rows and V * 4 columns.
template <bool Minus, std::size_t MR, std::size_t V>
ORVAN_BLOCKED_INLINE void tile(std::size_t kk, const double* A, std::size_t lda, const double* B,
                               std::size_t ldb, double* C, std::size_t ldc) {
    lanes4 acc[MR][V];
    for (std::size_t i = 0; i < MR; ++i)
        for (std::size_t v = 0; v < V; ++v) acc[i][v] = repeat4(0.0);
    for (std::size_t k = 0; k < kk; ++k) {
        const double* a = A + k * lda;
        const double* b = B + k * ldb;
        lanes4 bv[V];
        for (std::size_t v = 0; v < V; ++v) bv[v] = read4(b + 4 * v);
        for (std::size_t i = 0; i < MR; ++i) {
            const lanes4 ai = repeat4(a[i]);
            for (std::size_t v = 0; v < V; ++v) acc[i][v] = acc[i][v] + ai * bv[v];
        }
    }
    for (std::size_t i = 0; i < MR; ++i)
        for (std::size_t v = 0; v < V; ++v) {
            double* c = C + i * ldc + 4 * v;
            write4(c, Minus ? read4(c) - acc[i][v] : read4(c) + acc[i][v]);
        }
}

// The same for fewer than four columns, one entry at a time.
template <bool Minus>
ORVAN_BLOCKED_INLINE void tile_narrow(std::size_t mr, std::size_t nr, std::size_t kk, const double* A,
                                      std::size_t lda, const double* B, std::size_t ldb, double* C,
                                      std::size_t ldc) {
    for (std::size_t i = 0; i < mr; ++i)
        for (std::size_t j = 0; j < nr; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < kk; ++k) s = s + A[k * lda + i] * B[k * ldb + j];
            C[i * ldc + j] = Minus ? C[i * ldc + j] - s : C[i * ldc + j] + s;
        }
}

template <bool Minus, std::size_t V>
ORVAN_BLOCKED_INLINE void tile_rows(std::size_t mr, std::size_t kk, const double* A, std::size_t lda,
                                    const double* B, std::size_t ldb, double* C, std::size_t ldc) {
    switch (mr) {
        case 5:
            return tile<Minus, 5, V>(kk, A, lda, B, ldb, C, ldc);
        case 4:
            return tile<Minus, 4, V>(kk, A, lda, B, ldb, C, ldc);
        case 3:
            return tile<Minus, 3, V>(kk, A, lda, B, ldb, C, ldc);
        case 2:
            return tile<Minus, 2, V>(kk, A, lda, B, ldb, C, ldc);
        default:
            return tile<Minus, 1, V>(kk, A, lda, B, ldb, C, ldc);
    }
}

// C (m x nc, row stride ldc) +/-= A' B, A of kk x m (row stride lda) and B of
// kk x nc (row stride ldb): see the top of this file. With `upper` (a square
// C), the tiles that lie wholly below the diagonal (j < i throughout) are
// left out; the others are formed whole.
template <bool Minus>
ORVAN_BLOCKED_INLINE void add_products(std::size_t m, std::size_t nc, std::size_t kk, const double* A,
                                       std::size_t lda, const double* B, std::size_t ldb, double* C,
                                       std::size_t ldc, bool upper = false) {
    for (std::size_t i0 = 0; i0 < m; i0 += kTileM) {
        const std::size_t mr = m - i0 < kTileM ? m - i0 : kTileM;
        std::size_t j0 = 0;
        if (upper) j0 = i0 / kTileN * kTileN;
        for (; j0 < nc; j0 += kTileN) {
            const std::size_t nr = nc - j0 < kTileN ? nc - j0 : kTileN;
            double* c = C + i0 * ldc + j0;
            const double* a = A + i0;
            const double* b = B + j0;
            if (nr == kTileN) {
                tile_rows<Minus, 2>(mr, kk, a, lda, b, ldb, c, ldc);
                continue;
            }
            std::size_t j = 0;
            if (nr >= 4) {
                tile_rows<Minus, 1>(mr, kk, a, lda, b, ldb, c, ldc);
                j = 4;
            }
            if (j < nr) tile_narrow<Minus>(mr, nr - j, kk, a, lda, b + j, ldb, c + j, ldc);
        }
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Whether the machine has AVX2 registers, for callers that build a second
// copy of their loop for them (the same bits as the portable copy).
inline bool wide_registers() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

}  // namespace orvan::blocked
