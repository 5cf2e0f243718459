#include "orvan/median_rows.hpp"

#include <algorithm>
#include <cmath>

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
    // The run being filled, and how many values close it (every value summed:
    // a run of one that is never closed).
    double* run() { return buf_; }
    std::size_t want() const { return run_ < runs_.size() ? runs_[run_] : ~std::size_t{0}; }
    // Sums the run once its `want()` values are in it.
    void close() {
        stack_.push_back(run_sum(buf_, runs_[run_]));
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
    double buf_[129];  // a run, and room for the value written after it
};

// Feeds `feed` the values v[i] where take(i) is 1, rows i0 .. i1, from
// `filled` values in its run (updated): the value is written to the run and
// kept by advancing (no branch per row but at the end of a run).
struct FeedState {
    PairwiseFeed* feed;
    double* run;
    std::size_t filled = 0, want;
    explicit FeedState(PairwiseFeed& f) : feed(&f), run(f.run()), want(f.want()) {}
    void put(double v, std::size_t take) {
        run[filled] = v;
        filled += take;
        if (filled == want) {
            feed->close();
            filled = 0;
            want = feed->want();
        }
    }
};

// How many rows of n `pick` selects (on `threads` threads).
template <class Pick>
std::size_t picked_count(std::size_t n, Pick pick, std::size_t threads) {
    constexpr std::size_t kRows = std::size_t{1} << 18;
    const std::size_t blocks = (n + kRows - 1) / kRows;
    std::vector<std::size_t> per(blocks, 0);
    parallel::for_each_block(blocks, threads, [&](std::size_t b) {
        std::size_t c = 0;
        for (std::size_t i = b * kRows, e = std::min(n, i + kRows); i < e; ++i) c += pick(i);
        per[b] = c;
    });
    std::size_t total = 0;
    for (const std::size_t c : per) total += c;
    return total;
}

// NumPy's sum of `count` picked values fed from row `from` on (pick(i) is 0
// or 1): the sum of a subtree of NumPy's pairwise order.
template <class Pick>
double fed_sum(const double* v, std::size_t from, std::size_t n, std::size_t count, Pick pick) {
    PairwiseFeed feed(count);
    FeedState f(feed);
    for (std::size_t i = from, left = count; left && i < n; ++i) {
        const std::size_t take = pick(i);
        f.put(v[i], take);
        left -= take;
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

// NumPy's sums of the values v[i] of the rows each of k picks selects
// (pick(j, i) is 0 or 1 for pick j), in row order, on several threads in two
// passes: the picks counted per block of rows (`count(b, i0, i1, c)` puts
// in c[j] the rows i0 .. i1 pick j selects, and reads the block's rows for
// the caller too), then NumPy's order of each sum cut into subtrees, each
// summed from its first row (found from the counts) on a thread of its own,
// and the subtrees' sums added in NumPy's order. The same bits as one pass
// on one thread.
template <class Pick, class Count>
std::vector<PickedSum> picked_sums(const double* v, std::size_t n, std::size_t k, Pick pick, Count count,
                                   std::size_t threads) {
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
        const auto pick_j = [&pick, j](std::size_t i) -> std::size_t { return pick(j, i); };
        // the row of the node's first value: its block, then the rows of that block
        if (!cuts[j].size[node]) return;  // (no value: a sum of 0)
        const std::size_t at = cuts[j].first[node];
        const std::size_t b = static_cast<std::size_t>(std::upper_bound(pj, pj + stride, at) - pj) - 1;
        std::size_t i = b * kRows, seen = pj[b];
        for (; i < n && seen < at; ++i) seen += pick_j(i);
        while (i < n && !pick_j(i)) ++i;
        sums[j][node] = fed_sum(v, i, n, cuts[j].size[node], pick_j);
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

// NumPy's sums of the weights of the rows all(i) picks (the rows kept) and
// of those below(i) picks (the rows kept below q), in row order: see
// kept_sums.
template <class All, class Below>
KeptSums sums_of(const double* w, std::size_t n, std::size_t rows_kept, std::size_t below_rows, All all,
                 Below below) {
    const std::size_t threads = parallel::threads_for(n);
    if (threads > 1) {
        const auto pick = [&](std::size_t j, std::size_t i) -> std::size_t { return j ? below(i) : all(i); };
        const auto count = [&](std::size_t, std::size_t i0, std::size_t i1, std::size_t* c) {
            std::size_t a = 0, b = 0;
            for (std::size_t i = i0; i < i1; ++i) {
                a += all(i);
                b += below(i);
            }
            c[0] = a;
            c[1] = b;
        };
        const auto sums = picked_sums(w, n, 2, pick, count, threads);
        return KeptSums{sums[0].sum, sums[1].sum};
    }
    if (below_rows == kUncounted) below_rows = picked_count(n, below, 1);
    PairwiseFeed fa(rows_kept), fb(below_rows);
    FeedState a(fa), b(fb);
    for (std::size_t i = 0; i < n; ++i) {
        const double wi = w[i];
        a.put(wi, all(i));
        b.put(wi, below(i));
    }
    return KeptSums{fa.result(), fb.result()};
}

// Whether row i lies below q, read off the buckets of the rows (rb.code,
// 0xffff for a row left out) and `bq`, the bucket of q: a row of a bucket
// below it does, one of a bucket above it (or left out) does not; only the
// rows of that bucket read their values.
inline std::size_t coded_below(const std::uint16_t* bk, const double* y, std::size_t bq, double q,
                               std::size_t i) {
    const std::size_t c = bk[i];
    if (c == bq) return y[i] < q ? 1 : 0;
    return c < bq ? 1 : 0;
}

}  // namespace

void share_scores(const RowBuckets& rb, const double* y, std::size_t n, double above, double below,
                  double share, double* a, double* b) {
    if (!rb.code || !std::isfinite(above) || !std::isfinite(below)) {
        share_scores(y, n, above, below, share, a, b);
        return;
    }
    const std::uint16_t* bk = rb.code;
    const std::size_t b_above = rb.of(above), b_below = rb.of(below);
    const parallel::Blocks blocks(n, parallel::kBlockRows, parallel::kMaxThreads);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t k) {
        const std::size_t i1 = blocks.end(k);
        double* __restrict pa = a;
        double* __restrict pb = b;
        static constexpr double kHalf[2] = {-0.5, 0.5};
        for (std::size_t i = blocks.begin(k); i < i1; ++i) {
            const std::size_t c = bk[i];
            // above: a bucket above that of `above` (a row left out too: never read), or in it and
            // above; below: a bucket below that of `below`, or in it and below
            std::size_t up = c > b_above, down = c < b_below;
            if (c == b_above || c == b_below) {  // (few rows)
                const double v = y[i];
                up = c == b_above ? v > above : up;
                down = c == b_below ? v < below : down;
            }
            pa[i] = kHalf[up];
            pb[i] = static_cast<double>(down) - share;
        }
    });
}

KeptSums kept_sums(const double* y, const double* w, const std::uint8_t* kept, std::size_t n,
                   std::size_t rows_kept, double q, std::size_t below_rows, const RowBuckets& rb) {
    if (rb.code && std::isfinite(q)) {
        const std::uint16_t* bk = rb.code;
        const std::size_t bq = rb.of(q);
        return sums_of(
            w, n, rows_kept, below_rows, [bk](std::size_t i) -> std::size_t { return bk[i] != kLeftOut; },
            [bk, y, bq, q](std::size_t i) { return coded_below(bk, y, bq, q, i); });
    }
    return sums_of(
        w, n, rows_kept, below_rows, [kept](std::size_t i) -> std::size_t { return kept[i] != 0; },
        [kept, y, q](std::size_t i) -> std::size_t { return (kept[i] != 0) & (y[i] < q); });
}

namespace {

// Where rows lie against the windows of kept_windows: side(j, i) holds bit
// 1 where row i is a point of the distribution (kept, of non-zero weight),
// bit 2 where it lies below window j and bit 4 where it lies above it.
constexpr unsigned kPoint = 1, kBelow = 2, kAbove = 4;

struct PlainSides {
    const double* y;
    const double* w;
    const std::uint8_t* kept;
    const double* lo;
    const double* hi;
    unsigned operator()(std::size_t j, std::size_t i) const {
        const double v = y[i];
        const unsigned point = (kept[i] != 0) & (w[i] != 0.0);
        return point | (v < lo[j] ? kBelow : 0u) | (v > hi[j] ? kAbove : 0u);
    }
};

// The same off the buckets of the rows (every row kept a point): only the
// rows of the buckets from that of lo[j] to that of hi[j] read their values.
struct CodedSides {
    const std::uint16_t* bk;
    const double* y;
    const double* lo;
    const double* hi;
    const std::size_t* blo;  // per window, the buckets of its ends
    const std::size_t* bhi;
    unsigned operator()(std::size_t j, std::size_t i) const {
        const std::size_t c = bk[i];
        if (c - blo[j] <= bhi[j] - blo[j]) {  // (few rows: a row left out lies above every bucket)
            const double v = y[i];
            return kPoint | (v < lo[j] ? kBelow : 0u) | (v > hi[j] ? kAbove : 0u);
        }
        const auto point = static_cast<unsigned>(c != kLeftOut);
        return point | (static_cast<unsigned>(c < blo[j]) << 1) |
               ((static_cast<unsigned>(c > bhi[j]) & point) << 2);
    }
};

// One window's read in the pass of kept_windows: the weights of the points
// below it fed to NumPy's sum, the points in it (in row order), the count of
// those above it.
struct WindowRead {
    FeedState feed;
    std::size_t over = 0;
    KeptWindow& win;
    WindowRead(PairwiseFeed& f, KeptWindow& into) : feed(f), win(into) {}
    // Row i of weight wi at `side` (see PlainSides), its value read where it lies in the window.
    void put(const double* y, double wi, std::size_t i, unsigned side) {
        const std::size_t point = side & kPoint;
        feed.put(wi, point & (side >> 1));
        over += point & (side >> 2);
        if (side == kPoint) {
            win.y.push_back(y[i]);
            win.w.push_back(wi);
        }
    }
    void done() { win.over = over; }
};

// kept_windows on several threads: every window's sum (picked_sums), its
// rows (in row order: each block's after those of the blocks before it) and
// the count of those above it, in the same two passes.
template <class Sides>
std::vector<KeptWindow> windows_on_threads(const double* y, const double* w, std::size_t n, std::size_t k,
                                           Sides side, std::size_t threads) {
    const auto under = [&](std::size_t j, std::size_t i) -> std::size_t {
        const unsigned s = side(j, i);
        return (s & kPoint) & (s >> 1);
    };
    constexpr std::size_t kRows = std::size_t{1} << 16;
    const std::size_t blocks = (n + kRows - 1) / kRows;
    std::vector<KeptWindow> parts(blocks * k);
    // per block, in one loop over its rows: the rows below each window, the
    // rows above it, the rows in it
    const auto count = [&](std::size_t b, std::size_t i0, std::size_t i1, std::size_t* c) {
        KeptWindow* pt = parts.data() + b * k;
        for (std::size_t i = i0; i < i1; ++i)
            for (std::size_t j = 0; j < k; ++j) {
                const unsigned s = side(j, i);
                c[j] += (s & kPoint) & (s >> 1);
                pt[j].over += (s & kPoint) & (s >> 2);
                if (s == kPoint) {
                    pt[j].y.push_back(y[i]);
                    pt[j].w.push_back(w[i]);
                }
            }
    };
    const std::vector<PickedSum> sums = picked_sums(w, n, k, under, count, threads);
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
                                   const std::size_t* under_rows, Sides side) {
    const std::size_t threads = parallel::threads_for(n);
    if (threads > 1) return windows_on_threads(y, w, n, k, side, threads);
    std::vector<std::size_t> under(under_rows, under_rows + k);
    if (std::find(under.begin(), under.end(), kUncounted) != under.end()) {
        std::fill(under.begin(), under.end(), 0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < k; ++j) {
                const unsigned s = side(j, i);
                under[j] += (s & kPoint) & (s >> 1);
            }
    }
    std::vector<KeptWindow> wins(k);
    std::vector<PairwiseFeed> feeds;
    feeds.reserve(k);
    for (std::size_t j = 0; j < k; ++j) feeds.emplace_back(under[j]);
    // the windows two at a time, each pair in one pass
    for (std::size_t j0 = 0; j0 < k; j0 += 2) {
        WindowRead r0(feeds[j0], wins[j0]);
        if (j0 + 1 < k) {
            WindowRead r1(feeds[j0 + 1], wins[j0 + 1]);
            for (std::size_t i = 0; i < n; ++i) {
                const double wi = w[i];
                r0.put(y, wi, i, side(j0, i));
                r1.put(y, wi, i, side(j0 + 1, i));
            }
            r1.done();
        } else {
            for (std::size_t i = 0; i < n; ++i) r0.put(y, w[i], i, side(j0, i));
        }
        r0.done();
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
