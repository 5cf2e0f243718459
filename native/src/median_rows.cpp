#include "orvan/median_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "orvan/parallel.hpp"
#include "orvan/spread.hpp"

namespace orvan::quantile {

namespace {

// Rows per block of the passes that pick rows: the blocks depend on the row
// count alone, and each block's rows go after those of the blocks before it.
constexpr std::size_t kPickRows = std::size_t{1} << 18;

struct PickBlocks {
    std::size_t n, count;
    explicit PickBlocks(std::size_t rows) : n(rows), count(rows ? (rows + kPickRows - 1) / kPickRows : 0) {}
    std::size_t begin(std::size_t b) const { return b * kPickRows; }
    std::size_t end(std::size_t b) const {
        return b * kPickRows + kPickRows < n ? b * kPickRows + kPickRows : n;
    }
};

// Per block, where its picked rows start (the counts of the blocks before it
// added in order); the total last.
std::vector<std::size_t> starts(const std::vector<std::size_t>& counts) {
    std::vector<std::size_t> out(counts.size() + 1, 0);
    for (std::size_t b = 0; b < counts.size(); ++b) out[b + 1] = out[b] + counts[b];
    return out;
}

}  // namespace

std::vector<double> weights_below(const double* y, const double* w, std::size_t n, double q) {
    const PickBlocks blocks(n);
    std::vector<std::size_t> counts(blocks.count, 0);
    const std::size_t threads = parallel::threads_for(n);
    parallel::for_each_block(blocks.count, threads, [&](std::size_t b) {
        std::size_t c = 0;
        for (std::size_t i = blocks.begin(b), e = blocks.end(b); i < e; ++i) c += y[i] < q ? 1 : 0;
        counts[b] = c;
    });
    const std::vector<std::size_t> at = starts(counts);
    std::vector<double> out(at.back());
    parallel::for_each_block(blocks.count, threads, [&](std::size_t b) {
        double* __restrict o = out.data();
        std::size_t j = at[b];
        for (std::size_t i = blocks.begin(b), e = blocks.end(b); i < e; ++i)
            if (y[i] < q) o[j++] = w[i];
    });
    return out;
}

Window window_rows(const double* y, const double* w, std::size_t n, double lo, double hi) {
    Window win;
    const PickBlocks blocks(n);
    std::vector<std::size_t> under(blocks.count, 0), inside(blocks.count, 0), over(blocks.count, 0);
    const std::size_t threads = parallel::threads_for(n);
    parallel::for_each_block(blocks.count, threads, [&](std::size_t b) {
        std::size_t u = 0, in = 0, o = 0;
        for (std::size_t i = blocks.begin(b), e = blocks.end(b); i < e; ++i) {
            const bool point = w[i] != 0.0;
            const bool below = y[i]<lo, above = y[i]> hi;
            u += point && below ? 1 : 0;
            o += point && above ? 1 : 0;
            in += point && !(below || above) ? 1 : 0;
        }
        under[b] = u;
        inside[b] = in;
        over[b] = o;
    });
    const std::vector<std::size_t> at_under = starts(under), at_inside = starts(inside);
    for (const std::size_t o : over) win.over += o;
    win.y.resize(at_inside.back());
    win.w.resize(at_inside.back());
    win.w_under.resize(at_under.back());
    parallel::for_each_block(blocks.count, threads, [&](std::size_t b) {
        std::size_t a = at_inside[b], c = at_under[b];
        for (std::size_t i = blocks.begin(b), e = blocks.end(b); i < e; ++i) {
            const double v = y[i];
            if (w[i] == 0.0) continue;  // no point of the distribution
            if (v < lo) {
                win.w_under[c++] = w[i];
            } else if (!(v > hi)) {
                win.y[a] = v;
                win.w[a++] = w[i];
            }
        }
    });
    return win;
}

bool window_read(const double* y, const double* w, std::size_t m, double under, bool any_under,
                 std::size_t over, double total, double p, double& out) {
    if (m == 0) return false;
    std::vector<std::size_t> order(m);
    for (std::size_t i = 0; i < m; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (y[a] != y[b]) return y[a] < y[b];
        if (w[a] != w[b]) return w[a] < w[b];
        return a < b;
    });
    std::vector<double> ys(m), cum(m);
    double run = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        ys[k] = y[order[k]] + 0.0;
        run += w[order[k]];
        cum[k] = run;
    }
    // ties of unequal weights: the j-th of k rows at base + (end - base) * j / k
    for (std::size_t s = 0; s < m;) {
        std::size_t e = s + 1;
        double lo = w[order[s]], hi = lo;
        for (; e < m && ys[e] == ys[s]; ++e) {
            lo = std::min(lo, w[order[e]]);
            hi = std::max(hi, w[order[e]]);
        }
        const std::size_t size = e - s;
        if (size > 1 && hi != lo) {
            const double base = s > 0 ? cum[s - 1] : 0.0, end = cum[e - 1];
            for (std::size_t j = 1; j < size; ++j)
                cum[s + j - 1] = base + (end - base) * static_cast<double>(j) / static_cast<double>(size);
        }
        s = e;
    }
    for (std::size_t k = 0; k < m; ++k) cum[k] = (under + cum[k]) / total;
    if (p <= cum[0]) {
        out = ys[0];
        return !any_under;
    }
    if (p >= cum[m - 1]) {
        out = ys[m - 1];
        return over == 0;
    }
    const std::size_t idx =
        static_cast<std::size_t>(std::upper_bound(cum.begin(), cum.end(), p) - cum.begin());
    const double x0 = cum[idx - 1], x1 = cum[idx], y0 = ys[idx - 1], y1 = ys[idx];
    if (p == x0) {
        out = y0;
        return true;
    }
    const double wlin = (p - x0) / (x1 - x0);
    out = (1.0 - wlin) * y0 + wlin * y1;
    return true;
}

void share_scores(const double* y, std::size_t n, double above, double below, double share, double* a,
                  double* b) {
    const parallel::Blocks blocks(n, parallel::kBlockRows, parallel::kMaxThreads);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t k) {
        const std::size_t i1 = blocks.end(k);
        double* __restrict pa = a;
        double* __restrict pb = b;
        for (std::size_t i = blocks.begin(k); i < i1; ++i) {
            const double v = y[i];
            pa[i] = v > above ? 0.5 : -0.5;
            pb[i] = (v < below ? 1.0 : 0.0) - share;
        }
    });
}

void kept_share_scores(const spread::KeptRows& rows, const double* y, double above, double below,
                       double share, double* a, double* b) {
    const std::size_t n = rows.n, size = rows.block_rows;
    const std::uint8_t* kept = rows.kept;
    parallel::for_each_block(rows.blocks(), parallel::threads_for(n), [&](std::size_t k) {
        const std::size_t i0 = k * size, i1 = i0 + size < n ? i0 + size : n;
        double* __restrict pa = a;
        double* __restrict pb = b;
        std::size_t j = rows.offsets[k];
        for (std::size_t i = i0; i < i1; ++i) {
            if (kept[i]) {
                const double v = y[j++];
                pa[i] = v > above ? 0.5 : -0.5;
                pb[i] = (v < below ? 1.0 : 0.0) - share;
            } else {
                pa[i] = -0.5;
                pb[i] = 0.0 - share;
            }
        }
    });
}

namespace {

// NumPy's pairwise sum of a run of at most 128 values: fewer than 8 added in
// turn from 0; else 8 running sums, added pairwise, then the rest in turn.
double run_sum(const double* a, std::size_t count) {
    if (count < 8) {
        double res = 0.;
        for (std::size_t i = 0; i < count; ++i) res += a[i];
        return res;
    }
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < count - (count % 8); i += 8)
        for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < count; ++i) res += a[i];
    return res;
}

// NumPy's sum of `count` values (np.sum of them, in their order) fed in the
// order of a pass over the rows: the runs of NumPy's pairwise order (a run
// longer than 128 split at half, rounded down to a multiple of 8), each
// summed once full, and the runs' sums added as NumPy adds them.
class PairwiseFeed {
   public:
    explicit PairwiseFeed(std::size_t count) {
        if (count) plan(count);
        stack_.reserve(64);
    }
    // How many values close the run being filled (every value summed: a run
    // that is never closed).
    std::size_t want() const { return run_ < runs_.size() ? runs_[run_] : ~std::size_t{0}; }
    // Sums the run from its `want()` values at `at`.
    void close(const double* at) {
        stack_.push_back(run_sum(at, runs_[run_]));
        for (std::size_t a = adds_[run_]; a > 0; --a) {
            const double second = stack_.back();
            stack_.pop_back();
            stack_.back() = stack_.back() + second;
        }
        ++run_;
    }
    double result() const { return 0.0 + (stack_.empty() ? 0.0 : stack_.back()); }

   private:
    void plan(std::size_t count) {
        if (count <= 128) {
            runs_.push_back(count);
            adds_.push_back(0);
            return;
        }
        std::size_t half = count / 2;
        half -= half % 8;
        plan(half);
        plan(count - half);
        ++adds_.back();  // the two halves added once the second is done
    }

    std::vector<std::size_t> runs_, adds_;  // per run: its length, the additions after it
    std::vector<double> stack_;
    std::size_t run_ = 0;
};

// Rows per chunk of the passes that feed picked values by a mask of bits.
constexpr std::size_t kChunk = 64;

// The bits of 64 flags of 0 or 1 (flag t: bit t), eight at a time.
inline std::uint64_t bits_of(const std::uint8_t* f) {
    std::uint64_t m = 0;
    for (std::size_t k = 0; k < kChunk / 8; ++k) {
        std::uint64_t x;
        std::memcpy(&x, f + 8 * k, 8);
        m |= ((x * 0x0102040810204080ULL) >> 56) << (8 * k);
    }
    return m;
}

// A chunk's masks read row by row: pick(j, i) is 0 or 1.
template <class Pick>
struct RowMasks {
    Pick pick;
    std::uint64_t operator()(std::size_t j, std::size_t i0, std::size_t len) const {
        std::uint64_t m = 0;
        for (std::size_t t = 0; t < len; ++t) m |= static_cast<std::uint64_t>(pick(j, i0 + t)) << t;
        return m;
    }
};

// The masks of the rows kept (j = 0) and of those below q (j = 1) off the
// rows' buckets (kLeftOut: a row left out) and bq, the bucket of q: a row of
// a bucket below it lies below q, one of a bucket above it (or left out)
// does not; only the rows of that bucket read their values. The flags of a
// chunk are made in a loop the compiler makes vector code of.
struct CodedSums {
    const std::uint16_t* bk;
    const double* y;
    std::uint16_t bq;
    double q;
    std::uint64_t operator()(std::size_t j, std::size_t i0, std::size_t len) const {
        alignas(16) std::uint8_t f[kChunk] = {}, e[kChunk] = {};
        const std::uint16_t* __restrict c = bk + i0;
        if (j == 0) {
            for (std::size_t t = 0; t < len; ++t) f[t] = c[t] != kLeftOut;
            return bits_of(f);
        }
        const std::uint16_t b = bq;
        for (std::size_t t = 0; t < len; ++t) {
            f[t] = c[t] < b;
            e[t] = c[t] == b;
        }
        std::uint64_t m = bits_of(f);
        for (std::uint64_t at = bits_of(e); at; at &= at - 1) {  // (few rows)
            const auto t = static_cast<unsigned>(__builtin_ctzll(at));
            m |= static_cast<std::uint64_t>(y[i0 + t] < q) << t;
        }
        return m;
    }
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Per mask of 4 bits, the lanes (pairs of 32-bit lanes) that pack the values
// of the bits set first, in order.
struct PackLanes {
    alignas(32) std::int32_t idx[16][8];
    std::uint8_t count[16];
    PackLanes() {
        for (unsigned q = 0; q < 16; ++q) {
            unsigned k = 0;
            for (unsigned d = 0; d < 4; ++d)
                if (q >> d & 1) {
                    idx[q][2 * k] = static_cast<std::int32_t>(2 * d);
                    idx[q][2 * k + 1] = static_cast<std::int32_t>(2 * d + 1);
                    ++k;
                }
            count[q] = static_cast<std::uint8_t>(k);
            for (; k < 4; ++k) idx[q][2 * k] = idx[q][2 * k + 1] = 0;
        }
    }
};
const PackLanes kPackLanes;

// The values v[t] of the bits t set in m (t below len) written from out[0]
// on, four rows at a time in AVX2 registers (up to three more values written
// past them); gives how many.
__attribute__((target("avx2"))) std::size_t pack_avx2(const double* v, std::uint64_t m, std::size_t len,
                                                      double* out) {
    std::size_t k = 0, t = 0;
    for (; t + 4 <= len; t += 4) {
        const auto q = static_cast<unsigned>((m >> t) & 15);
        const __m256 x = _mm256_castpd_ps(_mm256_loadu_pd(v + t));
        const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPackLanes.idx[q]));
        _mm256_storeu_ps(reinterpret_cast<float*>(out + k), _mm256_permutevar8x32_ps(x, lanes));
        k += kPackLanes.count[q];
    }
    for (; t < len; ++t) {
        out[k] = v[t];
        k += (m >> t) & 1;
    }
    return k;
}

bool pack_wide() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#else
std::size_t pack_avx2(const double*, std::uint64_t, std::size_t, double*) { return 0; }
bool pack_wide() { return false; }
#endif

// Feeds `feed` the values v[j] of the bits set in a chunk's mask, in order:
// they are packed one after the other (no store at an address that waits on
// a value read), and each run summed once its values are in. The same sums
// as feeding them one at a time.
class ChunkFeed {
   public:
    explicit ChunkFeed(PairwiseFeed& f) : feed_(&f), want_(f.want()), wide_(pack_wide()) {}
    // The values v[t] of the bits t set in m, t below len (at most kChunk).
    void put(const double* v, std::uint64_t m, std::size_t len) {
        if (done()) return;  // (every value summed)
        double* __restrict b = buf_;
        std::size_t k = filled_;
        if (wide_) {
            k += pack_avx2(v, m, len, b + k);
        } else if (__builtin_popcountll(m) > 16) {
            // every value written, the next one over it where its bit is clear
            for (std::size_t t = 0; t < len; ++t) {
                b[k] = v[t];
                k += (m >> t) & 1;
            }
        } else {
            for (; m; m &= m - 1) b[k++] = v[__builtin_ctzll(m)];
        }
        filled_ = k;
        if (k >= want_) close_runs();
    }
    // Whether every run is summed (the values fed after that are not read).
    bool done() const { return want_ == ~std::size_t{0}; }

   private:
    void close_runs() {
        std::size_t at = 0;
        while (filled_ - at >= want_) {
            feed_->close(buf_ + at);
            at += want_;
            want_ = feed_->want();
        }
        if (done()) {
            filled_ = 0;
            return;
        }
        std::copy(buf_ + at, buf_ + filled_, buf_);
        filled_ -= at;
    }
    PairwiseFeed* feed_;
    std::size_t filled_ = 0, want_;
    bool wide_;
    double buf_[128 + kChunk + 4];  // fewer than a run's values, a chunk's, and those written past them
};

// How many rows of n mask j selects (on `threads` threads).
template <class Masks>
std::size_t picked_count(std::size_t n, const Masks& masks, std::size_t j, std::size_t threads) {
    constexpr std::size_t kRows = std::size_t{1} << 18;
    const std::size_t blocks = (n + kRows - 1) / kRows;
    std::vector<std::size_t> per(blocks, 0);
    parallel::for_each_block(blocks, threads, [&](std::size_t b) {
        std::size_t c = 0;
        for (std::size_t i = b * kRows, e = std::min(n, i + kRows); i < e; i += kChunk)
            c += static_cast<std::size_t>(__builtin_popcountll(masks(j, i, std::min(kChunk, e - i))));
        per[b] = c;
    });
    std::size_t total = 0;
    for (const std::size_t c : per) total += c;
    return total;
}

// NumPy's sum of `count` values picked by mask j, fed from row `from` on:
// the sum of a subtree of NumPy's pairwise order.
template <class Masks>
double fed_sum(const double* v, std::size_t from, std::size_t n, std::size_t count, const Masks& masks,
               std::size_t j) {
    PairwiseFeed feed(count);
    ChunkFeed f(feed);
    for (std::size_t i = from; !f.done() && i < n; i += kChunk) {
        const std::size_t len = std::min(kChunk, n - i);
        f.put(v + i, masks(j, i, len), len);
    }
    return feed.result();
}

// The nodes of NumPy's pairwise order over `count` values cut at `grain`
// values: each node's first value and size, in order, and after each the
// sums of two nodes to add (as PairwiseFeed adds its runs).
struct Cut {
    std::vector<std::size_t> first, size, adds;
    void split(std::size_t at, std::size_t count, std::size_t grain) {
        if (count <= grain || count <= 128) {
            first.push_back(at);
            size.push_back(count);
            adds.push_back(0);
            return;
        }
        std::size_t half = count / 2;
        half -= half % 8;
        split(at, half, grain);
        split(at + half, count - half, grain);
        ++adds.back();
    }
};

// A sum of picked values and how many were picked.
struct PickedSum {
    double sum = 0.0;
    std::size_t count = 0;
};

// NumPy's sums of the values v[i] of the rows each of k masks selects
// (masks(j, i0, len): the bits of rows i0 .. i0 + len - 1 mask j selects), in row order, on several threads
// in two passes: the picks counted per block of rows (`count(b, i0, i1, c)` puts in c[j] the rows i0 .. i1
// pick j selects, and reads the block's rows for the caller too), then NumPy's order of each sum cut into
// subtrees, each summed from its first row (found from the counts) on a thread of its own, and the subtrees'
// sums added in NumPy's order. The same bits as one pass on one thread.
template <class Masks, class Count>
std::vector<PickedSum> picked_sums(const double* v, std::size_t n, std::size_t k, const Masks& masks,
                                   Count count, std::size_t threads) {
    constexpr std::size_t kRows = std::size_t{1} << 16;
    const std::size_t blocks = (n + kRows - 1) / kRows;
    const std::size_t stride = blocks + 1;
    std::vector<std::size_t> per(stride * k, 0);  // per pick, the picks before each block
    parallel::for_each_block(blocks, threads, [&](std::size_t b) {
        const std::size_t i0 = b * kRows, i1 = std::min(n, i0 + kRows);
        std::vector<std::size_t> c(k, 0);
        count(b, i0, i1, c.data());
        for (std::size_t j = 0; j < k; ++j) per[j * stride + b + 1] = c[j];
    });
    std::vector<Cut> cuts(k);
    std::vector<std::pair<std::size_t, std::size_t>> tasks;  // (pick, node)
    for (std::size_t j = 0; j < k; ++j) {
        std::size_t* pj = per.data() + j * stride;
        for (std::size_t b = 0; b < blocks; ++b) pj[b + 1] += pj[b];
        cuts[j].split(0, pj[blocks], std::max<std::size_t>(pj[blocks] / (4 * threads), std::size_t{1} << 12));
        for (std::size_t node = 0; node < cuts[j].first.size(); ++node) tasks.emplace_back(j, node);
    }
    std::vector<std::vector<double>> sums(k);
    for (std::size_t j = 0; j < k; ++j) sums[j].resize(cuts[j].first.size());
    parallel::for_each_block(tasks.size(), threads, [&](std::size_t t) {
        const std::size_t j = tasks[t].first, node = tasks[t].second;
        const std::size_t* pj = per.data() + j * stride;
        // the row of the node's first value: its block, its chunk, then its bit
        if (!cuts[j].size[node]) return;  // (no value: a sum of 0)
        const std::size_t at = cuts[j].first[node];
        const std::size_t b = static_cast<std::size_t>(std::upper_bound(pj, pj + stride, at) - pj) - 1;
        std::size_t i = b * kRows, seen = pj[b];
        for (; i < n; i += kChunk) {
            std::uint64_t m = masks(j, i, std::min(kChunk, n - i));
            const auto c = static_cast<std::size_t>(__builtin_popcountll(m));
            if (seen + c > at) {
                for (std::size_t skip = at - seen; skip > 0; --skip) m &= m - 1;
                i += static_cast<std::size_t>(__builtin_ctzll(m));
                break;
            }
            seen += c;
        }
        sums[j][node] = fed_sum(v, i, n, cuts[j].size[node], masks, j);
    });
    std::vector<PickedSum> out(k);
    for (std::size_t j = 0; j < k; ++j) {
        std::vector<double> stack;
        for (std::size_t node = 0; node < sums[j].size(); ++node) {
            stack.push_back(sums[j][node]);
            for (std::size_t a = cuts[j].adds[node]; a > 0; --a) {
                const double second = stack.back();
                stack.pop_back();
                stack.back() = stack.back() + second;
            }
        }
        out[j] = PickedSum{0.0 + stack.back(), per[j * stride + blocks]};
    }
    return out;
}

}  // namespace

bool kept_finite(const double* y, const double* w, const std::uint8_t* kept, std::size_t n) {
    const PickBlocks blocks(n);
    std::vector<std::uint8_t> bad(blocks.count, 0);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t b) {
        bool any = false;
        for (std::size_t i = blocks.begin(b), e = blocks.end(b); i < e; ++i) {
            const double zy = y[i] * 0.0, zw = w[i] * 0.0;  // NaN where not finite
            any |= (kept[i] != 0) & ((zy != zy) | (zw != zw));
        }
        bad[b] = any;
    });
    return std::find(bad.begin(), bad.end(), 1) == bad.end();
}

namespace {

// NumPy's sums of the weights of the rows mask 0 picks (the rows kept) and
// of those mask 1 picks (the rows kept below q), in row order: see
// kept_sums.
template <class Masks>
KeptSums sums_of(const double* w, std::size_t n, std::size_t rows_kept, std::size_t below_rows,
                 const Masks& masks) {
    const std::size_t threads = parallel::threads_for(n);
    if (threads > 1) {
        const auto count = [&](std::size_t, std::size_t i0, std::size_t i1, std::size_t* c) {
            std::size_t a = 0, b = 0;
            for (std::size_t i = i0; i < i1; i += kChunk) {
                const std::size_t len = std::min(kChunk, i1 - i);
                a += static_cast<std::size_t>(__builtin_popcountll(masks(0, i, len)));
                b += static_cast<std::size_t>(__builtin_popcountll(masks(1, i, len)));
            }
            c[0] = a;
            c[1] = b;
        };
        const auto sums = picked_sums(w, n, 2, masks, count, threads);
        return KeptSums{sums[0].sum, sums[1].sum};
    }
    if (below_rows == kUncounted) below_rows = picked_count(n, masks, 1, 1);
    PairwiseFeed fa(rows_kept), fb(below_rows);
    ChunkFeed a(fa), b(fb);
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t len = std::min(kChunk, n - i);
        a.put(w + i, masks(0, i, len), len);
        b.put(w + i, masks(1, i, len), len);
    }
    return KeptSums{fa.result(), fb.result()};
}

}  // namespace

void share_score(const RowBuckets& rb, const double* y, std::size_t n, bool upper, double at, double share,
                 double* out) {
    const parallel::Blocks blocks(n, parallel::kBlockRows, parallel::kMaxThreads);
    const bool coded = rb.code && std::isfinite(at);
    const std::uint16_t* bk = rb.code;
    const std::size_t b_at = coded ? rb.of(at) : 0;
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t k) {
        const std::size_t i0 = blocks.begin(k), i1 = blocks.end(k);
        double* __restrict o = out;
        static constexpr double kHalf[2] = {-0.5, 0.5};
        if (!coded) {
            for (std::size_t i = i0; i < i1; ++i) {
                const double v = y[i];
                o[i] = upper ? (v > at ? 0.5 : -0.5) : (v < at ? 1.0 : 0.0) - share;
            }
        } else if (upper) {
            // a bucket above that of `at` (a row left out too: never read), or in it and above
            for (std::size_t i = i0; i < i1; ++i) {
                const std::size_t c = bk[i];
                std::size_t up = c > b_at;
                if (c == b_at) up = y[i] > at;  // (few rows)
                o[i] = kHalf[up];
            }
        } else {
            // a bucket below that of `at`, or in it and below
            for (std::size_t i = i0; i < i1; ++i) {
                const std::size_t c = bk[i];
                std::size_t down = c < b_at;
                if (c == b_at) down = y[i] < at;  // (few rows)
                o[i] = static_cast<double>(down) - share;
            }
        }
    });
}

KeptSums kept_sums(const double* y, const double* w, const std::uint8_t* kept, std::size_t n,
                   std::size_t rows_kept, double q, std::size_t below_rows, const RowBuckets& rb) {
    if (rb.code && std::isfinite(q))
        return sums_of(w, n, rows_kept, below_rows,
                       CodedSums{rb.code, y, static_cast<std::uint16_t>(rb.of(q)), q});
    const auto pick = [kept, y, q](std::size_t j, std::size_t i) -> std::size_t {
        return (kept[i] != 0) & (j == 0 || y[i] < q);
    };
    return sums_of(w, n, rows_kept, below_rows, RowMasks<decltype(pick)>{pick});
}

namespace {

// Where the rows of a chunk lie against window j of kept_windows, as three
// masks: `under`, the points of the distribution (rows kept, of non-zero
// weight) below it, `above` those above it, `in` those in it.
struct ChunkSides {
    std::uint64_t under = 0, above = 0, in = 0;
};

// Read row by row.
struct PlainSides {
    const double* y;
    const double* w;
    const std::uint8_t* kept;
    const double* lo;
    const double* hi;
    ChunkSides sides(std::size_t j, std::size_t i0, std::size_t len) const {
        ChunkSides s;
        const double l = lo[j], h = hi[j];
        for (std::size_t t = 0; t < len; ++t) {
            const std::size_t i = i0 + t;
            const double v = y[i];
            const auto point = static_cast<std::uint64_t>((kept[i] != 0) & (w[i] != 0.0));
            const auto below = static_cast<std::uint64_t>(v < l), above = static_cast<std::uint64_t>(v > h);
            s.under |= (point & below) << t;
            s.above |= (point & above) << t;
            s.in |= ((point & (below | above)) ^ point) << t;
        }
        return s;
    }
};

// The same off the buckets of the rows (every row kept a point): only the
// rows of the buckets from that of lo[j] to that of hi[j] read their values.
// The flags of a chunk are made in a loop the compiler makes vector code of.
struct CodedSides {
    const std::uint16_t* bk;
    const double* y;
    const double* lo;
    const double* hi;
    const std::size_t* blo;  // per window, the buckets of its ends
    const std::size_t* bhi;
    ChunkSides sides(std::size_t j, std::size_t i0, std::size_t len) const {
        alignas(16) std::uint8_t fr[kChunk] = {}, fl[kChunk] = {}, fg[kChunk] = {};
        const std::uint16_t* __restrict c = bk + i0;
        const auto b0 = static_cast<std::uint16_t>(blo[j]), b1 = static_cast<std::uint16_t>(bhi[j]);
        const auto span = static_cast<std::uint16_t>(b1 - b0);
        for (std::size_t t = 0; t < len; ++t) {
            const std::uint16_t v = c[t];
            // (a row left out lies above every bucket)
            fr[t] = static_cast<std::uint16_t>(v - b0) <= span;
            fl[t] = v < b0;
            fg[t] = (v > b1) & (v != kLeftOut);
        }
        ChunkSides s;
        std::uint64_t range = bits_of(fr);
        s.under = bits_of(fl) & ~range;
        s.above = bits_of(fg) & ~range;
        const double l = lo[j], h = hi[j];
        for (; range; range &= range - 1) {  // (few rows)
            const auto t = static_cast<unsigned>(__builtin_ctzll(range));
            const double v = y[i0 + t];
            const std::uint64_t bit = std::uint64_t{1} << t;
            if (v < l) s.under |= bit;
            else if (v > h) s.above |= bit;
            else s.in |= bit;
        }
        return s;
    }
};

// The masks of the points below each window, for picked_sums.
template <class Sides>
struct UnderMasks {
    const Sides& side;
    std::uint64_t operator()(std::size_t j, std::size_t i0, std::size_t len) const {
        return side.sides(j, i0, len).under;
    }
};

// The points of a chunk in window j (`in`), added to its rows in row order.
inline void take_rows(const double* y, const double* w, std::size_t i0, std::uint64_t in, KeptWindow& win) {
    for (; in; in &= in - 1) {
        const std::size_t i = i0 + static_cast<std::size_t>(__builtin_ctzll(in));
        win.y.push_back(y[i]);
        win.w.push_back(w[i]);
    }
}

// kept_windows on several threads: every window's sum (picked_sums), its
// rows (in row order: each block's after those of the blocks before it) and
// the count of those above it, in the same two passes.
template <class Sides>
std::vector<KeptWindow> windows_on_threads(const double* y, const double* w, std::size_t n, std::size_t k,
                                           const Sides& side, std::size_t threads) {
    constexpr std::size_t kRows = std::size_t{1} << 16;
    const std::size_t blocks = (n + kRows - 1) / kRows;
    std::vector<KeptWindow> parts(blocks * k);
    // per block, in one loop over its chunks: the rows below each window, the
    // rows above it, the rows in it
    const auto count = [&](std::size_t b, std::size_t i0, std::size_t i1, std::size_t* c) {
        KeptWindow* pt = parts.data() + b * k;
        for (std::size_t i = i0; i < i1; i += kChunk)
            for (std::size_t j = 0; j < k; ++j) {
                const ChunkSides s = side.sides(j, i, std::min(kChunk, i1 - i));
                c[j] += static_cast<std::size_t>(__builtin_popcountll(s.under));
                pt[j].over += static_cast<std::size_t>(__builtin_popcountll(s.above));
                take_rows(y, w, i, s.in, pt[j]);
            }
    };
    const std::vector<PickedSum> sums = picked_sums(w, n, k, UnderMasks<Sides>{side}, count, threads);
    std::vector<KeptWindow> wins(k);
    for (std::size_t j = 0; j < k; ++j) {
        KeptWindow& win = wins[j];
        for (std::size_t b = 0; b < blocks; ++b) {
            const KeptWindow& pt = parts[b * k + j];
            win.y.insert(win.y.end(), pt.y.begin(), pt.y.end());
            win.w.insert(win.w.end(), pt.w.begin(), pt.w.end());
            win.over += pt.over;
        }
        win.under = sums[j].sum;
        win.under_rows = sums[j].count;
    }
    return wins;
}

template <class Sides>
std::vector<KeptWindow> windows_of(const double* y, const double* w, std::size_t n, std::size_t k,
                                   const std::size_t* under_rows, const Sides& side) {
    const std::size_t threads = parallel::threads_for(n);
    if (threads > 1) return windows_on_threads(y, w, n, k, side, threads);
    std::vector<std::size_t> under(under_rows, under_rows + k);
    for (std::size_t j = 0; j < k; ++j)
        if (under[j] == kUncounted) under[j] = picked_count(n, UnderMasks<Sides>{side}, j, 1);
    std::vector<KeptWindow> wins(k);
    std::vector<PairwiseFeed> feeds;
    feeds.reserve(k);
    for (std::size_t j = 0; j < k; ++j) feeds.emplace_back(under[j]);
    std::vector<ChunkFeed> fed;
    fed.reserve(k);
    for (std::size_t j = 0; j < k; ++j) fed.emplace_back(feeds[j]);
    // every window read a chunk of rows at a time, in one pass
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t len = std::min(kChunk, n - i);
        for (std::size_t j = 0; j < k; ++j) {
            const ChunkSides s = side.sides(j, i, len);
            fed[j].put(w + i, s.under, len);
            wins[j].over += static_cast<std::size_t>(__builtin_popcountll(s.above));
            take_rows(y, w, i, s.in, wins[j]);
        }
    }
    for (std::size_t j = 0; j < k; ++j) {
        wins[j].under = feeds[j].result();
        wins[j].under_rows = under[j];
    }
    return wins;
}

}  // namespace

std::vector<KeptWindow> kept_windows(const double* y, const double* w, const std::uint8_t* kept,
                                     std::size_t n, const double* lo, const double* hi, std::size_t k,
                                     const std::size_t* under_rows, const RowBuckets& rb) {
    bool coded = rb.code != nullptr;
    for (std::size_t j = 0; j < k; ++j)
        coded = coded && std::isfinite(lo[j]) && std::isfinite(hi[j]) && lo[j] <= hi[j];
    if (coded) {
        std::vector<std::size_t> blo(k), bhi(k);
        for (std::size_t j = 0; j < k; ++j) {
            blo[j] = rb.of(lo[j]);
            bhi[j] = std::max(blo[j], rb.of(hi[j]));
        }
        return windows_of(y, w, n, k, under_rows, CodedSides{rb.code, y, lo, hi, blo.data(), bhi.data()});
    }
    return windows_of(y, w, n, k, under_rows, PlainSides{y, w, kept, lo, hi});
}

}  // namespace orvan::quantile
