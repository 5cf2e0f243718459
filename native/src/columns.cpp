#include "orvan/columns.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "orvan/parallel.hpp"

namespace orvan::columns {

namespace {

// Rows per block of the passes here.
constexpr std::size_t kColumnRows = std::size_t{1} << 16;

// Calls f(part, from, to, at) for the rows [lo, hi) of the column: rows
// [from, to) of `part`'s buffers (its offset included) are rows at.. of the column.
template <class F>
void each_piece(const Column& col, std::size_t lo, std::size_t hi, F&& f) {
    // the first part that reaches past lo (parts in row order)
    auto it = std::upper_bound(col.parts.begin(), col.parts.end(), lo,
                               [](std::size_t row, const Part& p) { return row < p.start + p.length; });
    for (; it != col.parts.end() && it->start < hi; ++it) {
        const std::size_t a = std::max(lo, it->start), b = std::min(hi, it->start + it->length);
        if (a < b) f(*it, a - it->start + it->offset, b - it->start + it->offset, a);
    }
}

// The eight bytes (0 or 1) of the bits of each byte, least significant bit
// first, laid out in memory as eight bytes of the mask are.
struct ByteBits {
    std::uint64_t of[256];
    ByteBits() {
        for (unsigned v = 0; v < 256; ++v) {
            std::uint8_t bytes[8];
            for (unsigned b = 0; b < 8; ++b) bytes[b] = static_cast<std::uint8_t>((v >> b) & 1);
            std::memcpy(&of[v], bytes, 8);
        }
    }
};
const ByteBits kByteBits;

// kept[j] &= bit (from + j) of `bits`, for j in [0, to - from).
void and_bits(const std::uint8_t* bits, std::size_t from, std::size_t to, std::uint8_t* kept) {
    std::size_t i = from;
    // the bits up to a byte boundary, then whole bytes eight rows at a time
    for (; i < to && (i & 7); ++i) *kept++ &= static_cast<std::uint8_t>((bits[i >> 3] >> (i & 7)) & 1);
    for (; i + 8 <= to; i += 8) {
        std::uint64_t cur;
        std::memcpy(&cur, kept, 8);
        cur &= kByteBits.of[bits[i >> 3]];
        std::memcpy(kept, &cur, 8);
        kept += 8;
    }
    for (; i < to; ++i) *kept++ &= static_cast<std::uint8_t>((bits[i >> 3] >> (i & 7)) & 1);
}

template <class T>
void and_not_nan(const T* v, std::size_t from, std::size_t to, std::uint8_t* kept) {
    for (std::size_t i = from; i < to; ++i) *kept++ &= static_cast<std::uint8_t>(!std::isnan(v[i]));
}

}  // namespace

void kept_rows(const std::vector<Column>& cols, std::size_t n, std::uint8_t* kept) {
    const parallel::Blocks blocks(n, kColumnRows, std::size_t{1} << 20);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t b) {
        const std::size_t lo = blocks.begin(b), hi = blocks.end(b);
        std::uint8_t* out = kept + lo;
        std::memset(out, 1, hi - lo);
        for (const Column& col : cols) {
            if (col.all_missing) {
                std::memset(out, 0, hi - lo);
                continue;
            }
            each_piece(col, lo, hi, [&](const Part& p, std::size_t from, std::size_t to, std::size_t at) {
                std::uint8_t* k = kept + at;
                if (p.validity) and_bits(p.validity, from, to, k);
                if (col.nan == NanCheck::f64 && p.values)
                    and_not_nan(static_cast<const double*>(p.values), from, to, k);
                else if (col.nan == NanCheck::f32 && p.values)
                    and_not_nan(static_cast<const float*>(p.values), from, to, k);
            });
        }
    });
}

void gather_parts(const Column& col, std::size_t n, double* out) {
    const parallel::Blocks blocks(n, kColumnRows, std::size_t{1} << 20);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t b) {
        each_piece(col, blocks.begin(b), blocks.end(b),
                   [&](const Part& p, std::size_t from, std::size_t to, std::size_t at) {
                       std::memcpy(out + at, static_cast<const double*>(p.values) + from,
                                   (to - from) * sizeof(double));
                   });
    });
}

void kept_keys_held(const std::uint8_t* kept, const code_t* keys, std::int64_t lo, std::size_t n,
                    std::size_t k, std::vector<std::uint8_t>& held) {
    // per block, one flag per key (and one, not read, for the keys outside
    // the range): up to 63 keys as the bits of a register, more as bytes
    // written only the first time a key is met; a block stops once it holds
    // every key
    constexpr std::size_t kStride = 256;  // rows between two looks at whether every key is held
    const std::size_t width = k + 1;
    const bool split = width <= n / 4096;
    // two blocks a thread: each block meets every key anew before it stops
    const std::size_t threads = split ? parallel::threads_for(n) : 1;
    const parallel::Blocks blocks(n, kColumnRows, split ? std::min<std::size_t>(64, 2 * threads) : 1);
    std::vector<std::vector<std::uint8_t>> tables(blocks.count);
    parallel::for_each_block(blocks.count, threads, [&](std::size_t b) {
        std::vector<std::uint8_t>& t = tables[b];
        t.assign(width, 0);
        // held in registers: the flags' byte stores may not alias them
        const auto lim = static_cast<std::uint64_t>(k);
        const std::size_t end = blocks.end(b);
        const std::int64_t base = lo;
        const code_t* __restrict key = keys;
        const std::uint8_t* __restrict kp = kept;
        const auto key_at = [key, base, lim](std::size_t i) {
            const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(key[i]) - base);
            return c < lim ? c : lim;
        };
        if (k < 64) {
            const std::uint64_t every = (std::uint64_t{1} << k) - 1;
            std::uint64_t bits = 0;
            for (std::size_t i = blocks.begin(b); i < end && (bits & every) != every;) {
                for (const std::size_t stop = std::min(end, i + kStride); i < stop; ++i)
                    bits |= static_cast<std::uint64_t>(kp[i] != 0) << key_at(i);
            }
            for (std::size_t c = 0; c < k; ++c) t[c] = static_cast<std::uint8_t>((bits >> c) & 1);
            return;
        }
        std::uint8_t* __restrict seen = t.data();
        std::size_t found = 0;
        std::size_t wide = 0;  // stretches left before the next try of the register's flags
        for (std::size_t i = blocks.begin(b); i < end && found < k;) {
            const std::size_t stop = std::min(end, i + kStride);
            if (wide == 0) {
                // rows sorted by their units or strata: a stretch whose keys lie
                // in a span of 64 about its first gets its flags as the bits of a
                // register, and a byte stored per key held, not per row
                const std::int64_t from =
                    std::clamp<std::int64_t>(key[i] - base - 32, 0, static_cast<std::int64_t>(k) - 64);
                std::uint64_t bits = 0;
                std::uint64_t apart = 0;
                for (std::size_t j = i; j < stop; ++j) {
                    const auto d = static_cast<std::uint64_t>(key[j] - base - from);
                    apart |= d;
                    bits |= static_cast<std::uint64_t>(kp[j] != 0) << (d & 63U);
                }
                if (apart < 64) {
                    for (; bits != 0; bits &= bits - 1) {
                        const auto c = static_cast<std::size_t>(__builtin_ctzll(bits));
                        std::uint8_t& was = seen[static_cast<std::size_t>(from) + c];
                        found += static_cast<std::size_t>(was ^ 1);
                        was = 1;
                    }
                    i = stop;
                    continue;
                }
                wide = 16;
            } else {
                --wide;
            }
            // no branch per row: whether a row is kept is not to be foreseen
            for (; i < stop; ++i) {
                const std::uint64_t at = key_at(i);
                const auto keep = static_cast<std::uint8_t>(kp[i] != 0), was = seen[at];
                found += static_cast<std::size_t>(keep & (was ^ 1) & static_cast<std::uint8_t>(at < lim));
                seen[at] = was | keep;
            }
        }
    });
    held.assign(k, 0);
    for (const auto& t : tables)
        for (std::size_t c = 0; c < k; ++c) held[c] |= t[c];
}

bool kept_weighed(const std::uint8_t* kept, const double* w, std::size_t n, std::size_t n_w,
                  std::uint8_t* out) {
    const bool w_kept = n_w != n;
    const parallel::Blocks blocks(n, kColumnRows, std::size_t{1} << 20);
    const std::size_t threads = parallel::threads_for(n);
    if (!w_kept) {
        parallel::for_each_block(blocks.count, threads, [&](std::size_t b) {
            const std::uint8_t* __restrict kp = kept;
            const double* __restrict wp = w;
            std::uint8_t* __restrict o = out;
            for (std::size_t i = blocks.begin(b), e = blocks.end(b); i < e; ++i)
                o[i] = static_cast<std::uint8_t>((kp == nullptr || kp[i] != 0) & (wp[i] != 0.0));
        });
        return true;
    }
    // one weight per row kept: the rows kept before each block first, then
    // each block reads its own weights from there
    std::vector<std::size_t> first(blocks.count + 1, 0);
    parallel::for_each_block(blocks.count, threads, [&](std::size_t b) {
        std::size_t c = 0;
        for (std::size_t i = blocks.begin(b), e = blocks.end(b); i < e; ++i) c += kept[i] != 0;
        first[b + 1] = c;
    });
    for (std::size_t b = 0; b < blocks.count; ++b) first[b + 1] += first[b];
    const std::size_t total = first[blocks.count];
    if (total != n_w) return false;
    if (total == 0) {
        std::fill(out, out + n, std::uint8_t{0});
        return true;
    }
    parallel::for_each_block(blocks.count, threads, [&](std::size_t b) {
        const std::uint8_t* __restrict kp = kept;
        const double* __restrict wp = w;
        std::uint8_t* __restrict o = out;
        std::size_t j = first[b];
        for (std::size_t i = blocks.begin(b), e = blocks.end(b); i < e; ++i) {
            const std::size_t k = kp[i] != 0;
            // no branch per row: a row left out reads the weight of the next
            // row kept (the last one after it), never past the end
            o[i] = static_cast<std::uint8_t>(k & static_cast<std::size_t>(wp[std::min(j, total - 1)] != 0.0));
            j += k;
        }
    });
    return true;
}

}  // namespace orvan::columns
