#include "orvan/median.hpp"
#include "orvan/median_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "orvan/parallel.hpp"
#include "orvan/scale.hpp"
#include "orvan/spread.hpp"
#include "orvan/taylor.hpp"

namespace orvan::quantile {

namespace {

constexpr unsigned kBucketBits = 16;
constexpr unsigned kLowBits = 64 - kBucketBits;
constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
static_assert(kBuckets - 1 <= 0xffff, "a row's bucket is stored in 16 bits");
// Below this many rows every row is sorted once (the histogram would not pay).
constexpr std::size_t kSortAll = std::size_t{1} << 15;
// Rows per histogram block: the blocks are fixed by the row count alone and
// their tables are added in block order, whatever the number of threads.
constexpr std::size_t kMaxBlocks = 16;
constexpr std::size_t kMinBlockRows = std::size_t{1} << 17;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Order-preserving key: ascending numbers (-0.0 and 0.0 one value), every NaN
// after +inf as one value.
inline std::uint64_t order_key(double v) {
    const double z = v + 0.0;  // -0.0 becomes 0.0
    std::uint64_t b;
    std::memcpy(&b, &z, sizeof b);
    const std::uint64_t mask =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(b) >> 63) | (std::uint64_t{1} << 63);
    return v != v ? ~std::uint64_t{0} : (b ^ mask);
}

// Buckets of keys: a fixed-width slice of the key range, placed from a
// sample of evenly spaced rows so that the buckets near any share hold few
// rows whatever the scale and spread of the values; keys below the slice go
// to bucket 0 and keys above it to the last bucket, `top`. A slice of at
// most kBuckets / 4 buckets keeps the histogram's table small.
struct BucketMap {
    std::uint64_t lo = 0;
    unsigned shift = kLowBits;
    bool sliced = false;
    std::size_t top = kBuckets - 1;  // the last bucket a key goes to
    std::size_t operator()(std::uint64_t key) const {
        if (!sliced) return static_cast<std::size_t>(key >> kLowBits);
        if (key < lo) return 0;
        const std::uint64_t b = ((key - lo) >> shift) + 1;
        return b < top ? static_cast<std::size_t>(b) : top;
    }
};

constexpr std::size_t kMapSample = 8192;

// The bucket map of n values, `at(k)` the value of the k-th sampled one
// (the value of rank k * (n / kMapSample) among them).
template <class At>
BucketMap bucket_map_of(std::size_t n, At at) {
    constexpr std::size_t S = kMapSample;
    BucketMap m;
    if (n < 4 * S) return m;
    std::vector<std::uint64_t> keys(S);
    for (std::size_t k = 0; k < S; ++k) keys[k] = order_key(at(k));
    std::sort(keys.begin(), keys.end());
    const std::uint64_t lo = keys[S / 1000], hi = keys[S - 1 - S / 1000];
    std::uint64_t span = hi - lo;
    unsigned shift = 0;
    while (shift < 64 && (span >> shift) >= kBuckets / 4) ++shift;
    m.lo = lo;
    m.shift = shift;
    m.sliced = true;
    m.top = kBuckets / 4 + 1;  // keys up to hi go to buckets 1 .. kBuckets / 4
    return m;
}

BucketMap bucket_map(const double* y, std::size_t n) {
    return bucket_map_of(n, [&](std::size_t k) { return y[k * (n / kMapSample)]; });
}

// The rows (of `rows`) of the kept rows of ranks `ranks` (ascending; a rank
// of `count` or more gives `rows`): one pass over the mask, eight bytes at
// a time between the rows sought.
std::vector<std::size_t> rows_of_ranks(const std::uint8_t* kept, std::size_t rows,
                                       const std::vector<std::size_t>& ranks) {
    std::vector<std::size_t> out(ranks.size(), rows);
    std::size_t j = 0, seen = 0, i = 0;
    while (j < ranks.size() && i < rows) {
        if (i + 8 <= rows) {
            std::uint64_t v;
            std::memcpy(&v, kept + i, sizeof v);
            const auto c =
                static_cast<std::size_t>(((v & 0x0101010101010101ULL) * 0x0101010101010101ULL) >> 56);
            if (seen + c <= ranks[j]) {
                seen += c;
                i += 8;
                continue;
            }
        }
        if (kept[i]) {
            while (j < ranks.size() && ranks[j] == seen) out[j++] = i;
            ++seen;
        }
        ++i;
    }
    return out;
}

// A row as the sort reads it. `order` is what items are sorted by: the order
// key of the value (order_key). While the bucketed road's pass keeps rows
// (Bucketed::keep_row) it holds the row number instead, which
// Bucketed::resolve swaps for the key once it reads the value.
struct Item {
    std::uint64_t order;
    double y;
    double w;
    std::uint64_t unit = 0;  // design unit of the row (when the scores are gathered with the rows)
};

// Stable sort by order key of items whose keys agree above bit `bits`.
void sort_items(std::vector<Item>& v, unsigned bits) {
    const std::size_t m = v.size();
    bool sorted = true;
    for (std::size_t i = 1; i < m && sorted; ++i) sorted = v[i - 1].order <= v[i].order;
    if (sorted) return;
    if (m < 2048) {
        std::stable_sort(v.begin(), v.end(), [](const Item& a, const Item& b) { return a.order < b.order; });
        return;
    }
    constexpr unsigned D = 11;
    constexpr std::size_t R = std::size_t{1} << D;
    std::vector<Item> tmp(m);
    std::vector<std::size_t> cnt(R);
    for (unsigned shift = 0; shift < bits; shift += D) {
        std::fill(cnt.begin(), cnt.end(), 0);
        for (const Item& e : v) ++cnt[(e.order >> shift) & (R - 1)];
        if (*std::max_element(cnt.begin(), cnt.end()) == m) continue;  // one digit: nothing moves
        std::size_t acc = 0;
        for (auto& c : cnt) {
            const std::size_t t = c;
            c = acc;
            acc += t;
        }
        for (const Item& e : v) tmp[cnt[(e.order >> shift) & (R - 1)]++] = e;
        v.swap(tmp);
    }
}

// A sorted position: its value, its cumulative weight and cumulative share.
struct Point {
    double y = kNaN;
    double s = kNaN;  // running sum of the weights up to and including it
    double c = kNaN;  // s divided by the total
};

// Where a share p falls on the distribution of the rows (running weights as
// running_weights gives them, so that no reading depends on the order of the
// rows): below or at the first share (positions 0 and 1), at or
// above the last (positions n-2 and n-1), or between `first` (the last
// position whose share is <= p) and `second` (the next).
struct Probe {
    enum Where { Low, High, Inside } where = Inside;
    Point first, second;
    bool single = false;  // one row
};

// Half the sum of a and b, a number wherever it is one (the sum of two
// values near the largest number is formed from their halves).
double half_sum(double a, double b) {
    const double s = a + b;
    return std::isinf(s) ? a / 2 + b / 2 : s / 2;
}

// The rules of reading a quantile between the two positions of a probe.
double read_rule(const Probe& pr, double p, Rule rule) {
    if (pr.single) return pr.first.y;
    const double yl = pr.first.y, yr = pr.second.y;
    switch (rule) {
        case Rule::Lower:
            return yl;
        case Rule::Higher:
            return yr;
        case Rule::Middle:
            return half_sum(yl, yr);
        case Rule::Nearest: {
            const double dl = std::fabs(p - pr.first.c);
            const double dr = std::fabs(pr.second.c - p);
            return dl <= dr ? yl : yr;
        }
        case Rule::Linear:
            break;
    }
    const double denom = pr.second.c - pr.first.c;
    if (denom <= 0) return yl;
    if (p == pr.first.c) return half_sum(yl, yr);
    const double wl = (p - pr.first.c) / denom;
    return (1 - wl) * yl + wl * yr;
}

// Inverse of the distribution by interpolation between positions; the end
// values outside the first and last shares.
double read_interpolated(const Probe& pr, double p) {
    if (pr.where == Probe::Low) return pr.first.y;
    if (pr.where == Probe::High) return pr.second.y;
    const double x0 = pr.first.c, x1 = pr.second.c;
    if (p == x0) return pr.first.y;
    const double wl = (p - x0) / (x1 - x0);
    return (1.0 - wl) * pr.first.y + wl * pr.second.y;
}

// Thrown by the bucketed distribution when a share sits on a tie it cannot
// resolve without the neighbouring buckets in full; the caller sorts every row.
struct NeedsFullSort {};

// ------------------------------------------------------------ every row sorted

// The points of the distribution: every row of `items` (sorted by key), its
// value (a zero read as +0.0) and the running weight up to and including it,
// on top of `base`. Tied values (equal keys, so -0.0 and 0.0 too) whose rows
// weigh the same keep the running sums of their rows, which no order of those
// rows changes. Tied rows of different weights share their tie's total
// evenly: the j-th of k rows sits at base + (end - base) j / k, with `end` the
// running weight at the end of the tie (its rows summed by ascending weight),
// so that no reading depends on the order in which tied rows arrive.
void running_weights(std::vector<Item>& items, double base, std::vector<double>& vals,
                     std::vector<double>& cum) {
    const std::size_t m = items.size();
    vals.resize(m);
    cum.resize(m);
    double run = base;
    for (std::size_t a = 0; a < m;) {
        std::size_t b = a + 1;
        bool same = true;
        for (; b < m && items[b].order == items[a].order; ++b) same = same && items[b].w == items[a].w;
        if (!same)
            std::sort(items.begin() + static_cast<std::ptrdiff_t>(a),
                      items.begin() + static_cast<std::ptrdiff_t>(b),
                      [](const Item& x, const Item& z) { return order_key(x.w) < order_key(z.w); });
        const double start = run;
        for (std::size_t i = a; i < b; ++i) {
            run += items[i].w;
            cum[i] = run;
            vals[i] = items[i].y + 0.0;
        }
        if (!same) {
            const double k = static_cast<double>(b - a);
            for (std::size_t i = a; i + 1 < b; ++i)
                cum[i] = start + (run - start) * static_cast<double>(i - a + 1) / k;
        }
        a = b;
    }
}

class SortedAll {
   public:
    SortedAll(const double* y, const double* w, std::size_t n) {
        std::vector<Item> items(n);
        for (std::size_t i = 0; i < n; ++i) items[i] = Item{order_key(y[i]), y[i], w[i]};
        sort_items(items, 64);
        running_weights(items, 0.0, vals_, cum_);
        total_ = cum_.empty() ? 0.0 : cum_.back();
    }
    double total() const { return total_; }

    Point at(std::size_t i) const { return Point{vals_[i], cum_[i], cum_[i] / total_}; }

    // The bracket of p over the rows (see Probe).
    Probe probe(double p) const {
        const std::size_t n = vals_.size();
        Probe pr;
        if (n == 1) {
            pr.single = true;
            pr.first = pr.second = at(0);
            pr.where = p <= pr.first.c ? Probe::Low : Probe::High;
            return pr;
        }
        if (p <= cum_[0] / total_) {
            pr.where = Probe::Low;
            pr.first = at(0);
            pr.second = at(1);
        } else if (p >= cum_[n - 1] / total_) {
            pr.where = Probe::High;
            pr.first = at(n - 2);
            pr.second = at(n - 1);
        } else {
            // The number of shares <= p (binary search, as over sorted shares).
            std::size_t lo = 0, hi = n;
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                if (cum_[mid] / total_ <= p) lo = mid + 1;
                else hi = mid;
            }
            const std::size_t idx = std::min(std::max<std::size_t>(lo, 1), n - 1);
            pr.first = at(idx - 1);
            pr.second = at(idx);
        }
        return pr;
    }

    // Total weight of the rows whose value is below q.
    double weight_below(double q) const {
        std::size_t lo = 0, hi = vals_.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (vals_[mid] < q) lo = mid + 1;
            else hi = mid;
        }
        return lo ? cum_[lo - 1] : 0.0;
    }

   private:
    std::vector<double> vals_;  // the values of the rows, ascending
    std::vector<double> cum_;   // running weight up to each (see running_weights)
    double total_ = 0.0;
};

// ------------------------------------------------------------ bucketed

// Nearest value outside a bucket, kept while the rows are read.
struct Edge {
    bool set = false;
    std::uint64_t key = 0;
    std::size_t row = 0;
    double y = kNaN, w = kNaN;
};

// The median's scores per design unit, gathered in the pass that reads the
// rows near the median: every row adds its weight and its row to its unit's
// cell, and its weight to the weight above (below) the median when its bucket
// lies above (below) the buckets b0..b1 read in full; the rows of those
// buckets are added once the median is known (Bucketed::finish_scores).
struct Scores {
    const taylor::DesignSpec* d = nullptr;
    std::size_t units = 0;
    std::size_t b0 = 0, b1 = 0;
    // units x taylor::kMedianSlots: in the pass the weights by class (below
    // b0, in b0..b1, above b1; the values are numbers, the first pass has
    // refused NaN), then as taylor::median_cells_finish reads them.
    std::vector<double> cells;
    bool ready = false;

    // Turns the weights by class into the weights above, below and in all,
    // and the mark of the units met (read off the rows' codes again only when
    // some unit's weights add to 0).
    void finish_classes(std::size_t n) {
        bool all_met = true;
        for (std::size_t u = 0; u < units; ++u) {
            double* c = cells.data() + u * taylor::kMedianSlots;
            const double below = c[0], mid = c[1], above = c[2];
            const double all = below + mid + above;
            c[0] = above;
            c[1] = below;
            c[2] = all;
            c[3] = all != 0.0 ? 1.0 : 0.0;
            all_met = all_met && all != 0.0;
        }
        if (all_met) return;
        for (std::size_t i = 0; i < n; ++i)
            cells[taylor::median_cell(*d, i) * taylor::kMedianSlots + 3] = 1.0;
    }
};

class Bucketed {
   public:
    // One pass: per block a weight total and a count per bucket (one table
    // of kBuckets pairs, added in block order), the bucket of every row (the
    // later passes read it in place of the value), the smallest value (first
    // row holding it); `ok` is false when a weight is negative or not a number
    // (the rows are then sorted in full).
    Bucketed(const double* y, const double* w, std::size_t n) : Bucketed(y, w, nullptr, n, n) {}

    // The same over the rows i < rows where kept[i] is not 0 (`n` of them;
    // every row where `kept` is null), read as the n rows kept in row order
    // would be read: the same blocks of rows kept, the same sums, the same
    // bits. A row left out is never read.
    Bucketed(const double* y, const double* w, const std::uint8_t* kept, std::size_t rows, std::size_t n)
        : y_(y), w_(w), kept_(kept), rows_(rows), n_(n), bucket_(new std::uint16_t[rows]) {
        const parallel::Blocks blocks = row_blocks();
        if (kept) {
            // the blocks' first rows and the sampled rows of the bucket map, by rank among the rows kept
            std::vector<std::size_t> ranks;
            for (std::size_t b = 0; b < blocks.count; ++b) ranks.push_back(blocks.begin(b));
            const bool sampled = n >= 4 * kMapSample;
            for (std::size_t k = 0; sampled && k < kMapSample; ++k) ranks.push_back(k * (n / kMapSample));
            std::vector<std::size_t> order(ranks.size());
            for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
            std::vector<std::size_t> sorted(ranks.size());
            for (std::size_t k = 0; k < order.size(); ++k) sorted[k] = ranks[order[k]];
            const std::vector<std::size_t> found = rows_of_ranks(kept, rows, sorted);
            std::vector<std::size_t> at(ranks.size());
            for (std::size_t k = 0; k < order.size(); ++k) at[order[k]] = found[k];
            starts_.assign(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(blocks.count));
            starts_.push_back(rows);
            // (the rows left out before the first block's first row: no block reads them)
            std::fill(bucket_.get(), bucket_.get() + (starts_.empty() ? rows : std::min(starts_[0], rows)),
                      std::uint16_t{0xffff});
            map_ = bucket_map_of(n, [&](std::size_t k) { return y[at[blocks.count + k]]; });
            first_pass<true>(blocks);
        } else {
            map_ = bucket_map(y, n);
            first_pass<false>(blocks);
        }
    }

   private:
    template <bool Masked>
    void first_pass(const parallel::Blocks& blocks) {
        const double* y = y_;
        const double* w = w_;
        struct Part {
            Edge first;
            bool bad = false;
            bool nan = false;
            bool zero = false;
            bool unbounded = false;
        };
        std::vector<Part> parts(blocks.count);
        std::vector<double> hist;
        const std::size_t used = map_.top + 1;  // the buckets a key can go to
        parallel::fold_blocks(
            blocks, parallel::threads_for(n_), 2 * used, hist, [&](std::size_t b, double* h) {
                Part& pt = parts[b];
                const std::size_t i0 = row_begin(blocks, b), i1 = row_end(blocks, b);
                const BucketMap bm = map_;
                double* __restrict hs = h;
                std::uint16_t* __restrict bk = bucket_.get();
                const std::uint8_t* __restrict kp = kept_;
                std::uint64_t kmin = ~std::uint64_t{0};
                std::size_t rmin = i0;
                bool bad = false, nan = false, zero = false, any = false;
                // a value or weight that is not a finite number (NaN: nan or bad)
                bool unbounded = false;
                const std::uint64_t k_neg = order_key(-kInf), k_pos = order_key(kInf);
                for (std::size_t i = i0; i < i1; ++i) {
                    if (Masked && !kp[i]) {
                        bk[i] = 0xffff;  // never read: the rows left out are skipped
                        continue;
                    }
                    any = true;
                    const std::uint64_t k = order_key(y[i]);
                    const double wi = w[i];
                    bad |= !(wi >= 0.0);
                    zero |= wi == 0.0;
                    nan |= k == ~std::uint64_t{0};
                    if (Masked)  // (asked of the rows kept alone)
                        unbounded |= (k == k_neg) | (k == k_pos) | (std::fabs(wi) == kInf) | (wi != wi);
                    const std::size_t c0 = bm(k);
                    bk[i] = static_cast<std::uint16_t>(c0);
                    double* c = hs + 2 * c0;
                    c[0] += wi;
                    c[1] += 1.0;
                    if (k < kmin) {
                        kmin = k;
                        rmin = i;
                    }
                }
                pt.bad = bad;
                pt.nan = nan;
                pt.zero = zero;
                pt.unbounded = unbounded;
                if (Masked ? any : i1 > i0) pt.first = Edge{true, kmin, rmin, y[rmin], w[rmin]};
            });
        for (const Part& pt : parts) {
            ok_ = ok_ && !pt.bad;
            nan_ = nan_ || pt.nan;
            zero_ = zero_ || pt.zero;
            finite_ = finite_ && !pt.nan && !pt.unbounded;
            if (pt.first.set && (!first_.set || pt.first.key < first_.key)) first_ = pt.first;
        }
        cnt_.assign(kBuckets, 0);
        sum_.assign(kBuckets, 0.0);
        for (std::size_t c = 0; c < used; ++c) {
            sum_[c] = hist[2 * c];
            cnt_[c] = static_cast<std::uint64_t>(hist[2 * c + 1]);
        }
        // Cumulative counts and weights over the buckets, in bucket order.
        pos_.assign(kBuckets + 1, 0);
        end_.assign(kBuckets, 0.0);
        double run = 0.0;
        for (std::size_t c = 0; c < kBuckets; ++c) {
            pos_[c + 1] = pos_[c] + cnt_[c];
            run += sum_[c];
            end_[c] = run;
        }
        total_ = run;
        for (std::size_t c = 0; c < kBuckets; ++c)
            if (cnt_[c]) {
                if (first_bucket_ == kBuckets) first_bucket_ = c;
                last_bucket_ = c;
            }
    }

   public:
    bool ok() const { return ok_; }
    // Whether every row read holds a finite value and a finite weight (told with a mask alone).
    bool finite() const { return finite_; }
    // The bucket of each row (0xffff: a row left out), and the bucket of a value.
    const std::uint16_t* row_buckets() const { return bucket_.get(); }
    std::size_t bucket_of(double v) const { return map_(order_key(v)); }
    // Whether a value is not a number (a weight: only when !ok()).
    bool value_nan() const { return nan_; }
    // Whether a row weighs 0 (it is then no point of the distribution: see Points).
    bool zero_weight() const { return zero_; }
    double total() const { return total_; }
    double min_value() const { return first_.y; }

    // Reads the bucket that the share p falls in, as a distribution that has
    // read no other (so that every reading is that of a fresh one): the
    // buckets read before are forgotten unless they are that one alone.
    void prepare_alone(double p) {
        const std::size_t b = bucket_for(p);
        if (buckets_.ids.size() == 1 && buckets_.ids[0] == b) return;
        buckets_ = Store{};
        if (const Read* r = apart_.find(b)) {
            buckets_.put(b, Read(*r));
            return;
        }
        prepare({p});
    }

    // The rows whose value is below q where the buckets read tell it (the
    // bucket of q read), else kUncounted.
    std::size_t rows_below(double q) const {
        if (q != q) return kUncounted;
        const std::size_t b = map_(order_key(q));
        const Read* r = buckets_.find(b);
        if (!r) r = apart_.find(b);
        if (!r) return kUncounted;
        const auto at = std::lower_bound(r->vals.begin(), r->vals.end(), q);
        return static_cast<std::size_t>(pos_[b]) + static_cast<std::size_t>(at - r->vals.begin());
    }

    // Reads the buckets that the shares `ps` fall in, in one pass over the
    // rows, each kept apart for `prepare_alone` (a bucket's read is the same
    // whatever other buckets the pass reads).
    void prepare_apart(const double* ps, std::size_t k) {
        if (!sum_safe(total_) || total_ == 0.0) return;  // (not read through the buckets)
        std::vector<std::size_t> want;
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t b = bucket_for(ps[j]);
            if (apart_.count_of(b) == 0 && std::find(want.begin(), want.end(), b) == want.end())
                want.push_back(b);
        }
        if (want.size() < 2) return;
        Store held = std::move(buckets_);
        buckets_ = Store{};
        gather(want, nullptr);
        for (std::size_t j = 0; j < buckets_.ids.size(); ++j)
            apart_.put(buckets_.ids[j], std::move(buckets_.reads[j]));
        buckets_ = std::move(held);
    }

    // Reads the buckets that the shares `ps` fall in (one pass over the rows
    // for those not read yet), with their nearest neighbours' values.
    void prepare(const std::vector<double>& ps) {
        std::vector<std::size_t> want;
        for (double p : ps) {
            const std::size_t b = bucket_for(p);
            if (buckets_.count_of(b) == 0 && std::find(want.begin(), want.end(), b) == want.end())
                want.push_back(b);
        }
        gather(want, nullptr);
    }

    // Reads every bucket between the shares lo and hi when they hold few rows
    // (the later reads near the median then need no pass), else the bucket of
    // `at`. With `sc`, the same pass adds up the median's scores per design
    // unit for every row outside the buckets read (see Scores).
    void prepare_range(double at, double lo, double hi, Scores* sc) {
        if (!buckets_.ids.empty()) sc = nullptr;  // the scores need every row of b0..b1 read here
        std::size_t b0 = bucket_for(lo), b1 = bucket_for(hi);
        const std::uint64_t rows = pos_[b1 + 1] - pos_[b0];
        if (rows > std::max<std::uint64_t>(std::uint64_t{1} << 16, n_ / 32)) b0 = b1 = bucket_for(at);
        std::vector<std::size_t> want;
        for (std::size_t c = b0; c <= b1; ++c)
            if (cnt_[c] && buckets_.count_of(c) == 0) want.push_back(c);
        if (sc) {
            sc->b0 = b0;
            sc->b1 = b1;
        }
        gather(want, sc);
    }

    // Completes the scores of `sc` with the rows of the buckets read, once the
    // median (`above`) and the interpolated median (`below`) are known: false
    // when either lies outside those buckets (the rows outside them are then
    // not known to lie on one side).
    bool finish_scores(Scores& sc, double above, double below) const {
        if (!sc.ready) return false;
        const auto inside = [&](double v) {
            if (v != v) return false;
            const std::size_t c = map_(order_key(v));
            return c >= sc.b0 && c <= sc.b1;
        };
        if (!inside(above) || !inside(below)) return false;
        for (std::size_t c = sc.b0; c <= sc.b1; ++c) {
            if (!cnt_[c]) continue;
            for (const Item& e : buckets_.get(c).items) {
                double* t = sc.cells.data() + e.unit * taylor::kMedianSlots;
                t[0] += e.y > above ? e.w : 0.0;
                t[1] += e.y < below ? e.w : 0.0;
            }
        }
        return true;
    }

   private:
    parallel::Blocks row_blocks() const { return parallel::Blocks(n_, kMinBlockRows, kMaxBlocks); }
    // The rows of block b of `row_blocks` (with a mask, the rows from its
    // first row kept to the next block's).
    std::size_t row_begin(const parallel::Blocks& bl, std::size_t b) const {
        return kept_ ? starts_[b] : bl.begin(b);
    }
    std::size_t row_end(const parallel::Blocks& bl, std::size_t b) const {
        return kept_ ? starts_[b + 1] : bl.end(b);
    }

    // The roles of the buckets met in one read of the rows: each wanted
    // bucket is read in full, and the nearest non-empty bucket below and
    // above it gives its neighbour value.
    struct Role {
        std::size_t bucket;
        int full = -1;      // index into `want`
        int last_of = -1;   // neighbour below of want[last_of]
        int first_of = -1;  // neighbour above of want[first_of]
    };
    struct Plan {
        std::vector<int> slot;  // per bucket: its role, or -1
        std::vector<Role> roles;
        std::vector<std::size_t> below, above;   // per wanted bucket: its neighbours (kBuckets: none)
        std::size_t cmin = kBuckets, cspan = 0;  // the buckets of interest lie in cmin .. cmin + cspan
    };
    // What one block of rows gives: the rows of each bucket read in full and
    // the nearest values of the neighbours.
    struct Part {
        std::vector<std::vector<Item>> items;
        std::vector<std::vector<std::size_t>> edge_rows;  // rows of the neighbour buckets
        std::vector<Edge> last, first;
        bool bad = false;
    };

    Plan plan_roles(const std::vector<std::size_t>& want) const {
        Plan pl;
        pl.slot.assign(kBuckets, -1);
        const auto role_of = [&](std::size_t c) -> Role& {
            if (pl.slot[c] < 0) {
                pl.slot[c] = static_cast<int>(pl.roles.size());
                pl.roles.push_back(Role{c});
            }
            return pl.roles[static_cast<std::size_t>(pl.slot[c])];
        };
        for (std::size_t j = 0; j < want.size(); ++j) role_of(want[j]).full = static_cast<int>(j);
        pl.below.assign(want.size(), kBuckets);
        pl.above.assign(want.size(), kBuckets);
        for (std::size_t j = 0; j < want.size(); ++j) {
            const std::size_t b = want[j];
            for (std::size_t c = b; c-- > 0;)
                if (cnt_[c]) {
                    pl.below[j] = c;
                    break;
                }
            for (std::size_t c = b + 1; c < kBuckets; ++c)
                if (cnt_[c]) {
                    pl.above[j] = c;
                    break;
                }
        }
        // A bucket may be the neighbour of two wanted buckets: roles hold one
        // index each, so neighbours are looked up by bucket after the pass.
        for (std::size_t j = 0; j < want.size(); ++j) {
            if (pl.below[j] < kBuckets) role_of(pl.below[j]).last_of = static_cast<int>(j);
            if (pl.above[j] < kBuckets) role_of(pl.above[j]).first_of = static_cast<int>(j);
        }
        std::size_t cmax = 0;
        for (const Role& r : pl.roles) {
            pl.cmin = std::min(pl.cmin, r.bucket);
            cmax = std::max(cmax, r.bucket);
        }
        pl.cspan = cmax - pl.cmin;
        return pl;
    }

    // Keeps row i (its unit) where its bucket's role wants it: as an item
    // whose `order` holds the row number for now (`resolve` reads the value
    // and puts its order key there).
    void keep_row(const Plan& pl, Part& pt, std::size_t c, std::size_t i, std::uint64_t unit) const {
        if (c - pl.cmin > pl.cspan) return;  // outside every bucket of interest
        const int s = pl.slot[c];
        if (s < 0) return;
        const auto v = static_cast<std::size_t>(s);
        const Role& r = pl.roles[v];
        if (r.full >= 0) pt.items[v].push_back(Item{i, 0.0, w_[i], unit});
        if (r.last_of >= 0 || r.first_of >= 0) pt.edge_rows[v].push_back(i);
    }

    // The values of the rows a block kept, read once the block is passed (a
    // loop of loads that do not wait on each other, where the pass would
    // wait on each): the items' values and keys, and the nearest values of
    // the neighbours (the last row holding the largest key below, the first
    // holding the smallest above).
    void resolve(const Plan& pl, Part& pt) const {
        for (std::size_t v = 0; v < pl.roles.size(); ++v) {
            for (Item& e : pt.items[v]) {
                e.y = y_[e.order];         // `order` holds the row number (keep_row) ...
                e.order = order_key(e.y);  // ... and from here on the value's order key
            }
            const Role& r = pl.roles[v];
            for (const std::size_t i : pt.edge_rows[v]) {
                const std::uint64_t k = order_key(y_[i]);
                if (r.last_of >= 0) {
                    Edge& e = pt.last[v];
                    if (!e.set || k >= e.key) e = Edge{true, k, i, y_[i], w_[i]};
                }
                if (r.first_of >= 0) {
                    Edge& e = pt.first[v];
                    if (!e.set || k < e.key) e = Edge{true, k, i, y_[i], w_[i]};
                }
            }
        }
    }

    // The rows of a block, by the buckets the first pass stored: with scores,
    // every row adds its weight to its unit's cell by class (below the
    // buckets read, in them, above them), its unit id checked on the way (an
    // id out of range goes to unit 0 and marks the part bad); then the few
    // rows in a bucket of interest are kept.
    void read_block(const Plan& pl, Part& pt, std::size_t i0, std::size_t i1, const Scores* sc,
                    double* cells) const {
        const std::size_t R = pl.roles.size();
        pt.items.resize(R);
        pt.edge_rows.resize(R);
        pt.last.resize(R);
        pt.first.resize(R);
        const std::uint16_t* __restrict bk = bucket_.get();
        const std::uint64_t cmin = pl.cmin, cspan = pl.cspan;
        if (!cells) {
            const std::uint8_t* kp = kept_;
            for (std::size_t i = i0; i < i1; ++i) {
                const std::uint64_t b = bk[i];
                if (b - cmin <= cspan && (!kp || kp[i])) keep_row(pl, pt, b, i, 0);
            }
            resolve(pl, pt);
            return;
        }
        const code_t* __restrict un = sc->d->unit;
        const double* __restrict w = w_;
        double* __restrict t = cells;
        const auto lim_u = static_cast<std::uint64_t>(sc->units);
        const auto lo = static_cast<std::uint64_t>(sc->b0), hi = static_cast<std::uint64_t>(sc->b1);
        std::uint64_t bad = 0;
        for (std::size_t i = i0; i < i1; ++i) {
            const std::uint64_t b = bk[i];
            auto u = static_cast<std::uint64_t>(static_cast<std::int64_t>(un[i]));
            const auto ok = static_cast<std::uint64_t>(u < lim_u);
            bad |= ok ^ 1;
            u &= 0 - ok;
            const auto ge = static_cast<std::uint64_t>(b >= lo), gt = static_cast<std::uint64_t>(b > hi);
            t[u * taylor::kMedianSlots + ge + gt] += w[i];
            if (b - cmin <= cspan) keep_row(pl, pt, b, i, u);
        }
        pt.bad |= bad != 0;
        resolve(pl, pt);
    }

    // The nearest values of the neighbours over every block: the last row
    // holding the largest key below, the first holding the smallest above.
    static void merge_edges(const std::vector<Part>& parts, std::size_t R, std::vector<Edge>& last,
                            std::vector<Edge>& first) {
        last.assign(R, Edge{});
        first.assign(R, Edge{});
        for (std::size_t u = 0; u < R; ++u) {
            for (const Part& pt : parts) {
                const Edge& a = pt.last[u];
                if (a.set && (!last[u].set || a.key >= last[u].key)) last[u] = a;
                const Edge& f = pt.first[u];
                if (f.set && (!first[u].set || f.key < first[u].key)) first[u] = f;
            }
        }
    }

    // Wanted bucket j read: its rows in block order, sorted stably, with
    // running sums on top of the weight below it (the last position takes the
    // bucket's end, the next one's base) and its neighbours' nearest values.
    void store_read(const Plan& pl, const std::vector<Part>& parts, const std::vector<Edge>& last,
                    const std::vector<Edge>& first, std::size_t b, std::size_t j) {
        Read rd;
        const auto u = static_cast<std::size_t>(pl.slot[b]);
        std::size_t m = 0;
        for (const Part& pt : parts) m += pt.items[u].size();
        rd.items.reserve(m);
        for (const Part& pt : parts) rd.items.insert(rd.items.end(), pt.items[u].begin(), pt.items[u].end());
        sort_items(rd.items, 64);
        // Tied values never straddle two buckets (one key, one bucket).
        running_weights(rd.items, b ? end_[b - 1] : 0.0, rd.vals, rd.cum);
        if (!rd.cum.empty()) rd.cum.back() = end_[b];
        if (pl.below[j] < kBuckets) rd.below = last[static_cast<std::size_t>(pl.slot[pl.below[j]])];
        if (pl.above[j] < kBuckets) rd.above = first[static_cast<std::size_t>(pl.slot[pl.above[j]])];
        buckets_.put(b, std::move(rd));
    }

    void gather(const std::vector<std::size_t>& want, Scores* sc) {
        if (want.empty() && !sc) return;
        const Plan pl = plan_roles(want);
        const parallel::Blocks blocks = row_blocks();
        std::vector<Part> parts(blocks.count);
        const auto read = [&](std::size_t blk, double* cells) {
            read_block(pl, parts[blk], row_begin(blocks, blk), row_end(blocks, blk), sc, cells);
        };
        if (sc) {
            const std::size_t size = sc->units * taylor::kMedianSlots;
            parallel::fold_blocks(blocks, parallel::threads_for(n_), size, sc->cells,
                                  [&](std::size_t blk, double* t) { read(blk, t); });
            for (const Part& pt : parts)
                if (pt.bad) throw taylor::BadCode{};
            sc->finish_classes(n_);
            sc->ready = true;
        } else {
            parallel::for_each_block(blocks.count, parallel::threads_for(n_),
                                     [&](std::size_t blk) { read(blk, nullptr); });
        }
        std::vector<Edge> last, first;
        merge_edges(parts, pl.roles.size(), last, first);
        for (std::size_t j = 0; j < want.size(); ++j) store_read(pl, parts, last, first, want[j], j);
    }

   public:
    Probe probe(double p) const {
        const std::size_t b = bucket_for(p);
        const Read& rd = buckets_.get(b);
        const std::size_t m = rd.vals.size();
        const double base = b ? end_[b - 1] : 0.0;
        const auto at = [&](std::size_t i) { return Point{rd.vals[i], rd.cum[i], rd.cum[i] / total_}; };
        const Point below_pt{rd.below.y + 0.0, base, base / total_};
        const bool first_b = b == first_bucket_;
        Probe pr;
        if (m == 0) throw NeedsFullSort{};
        if (first_b && m == 1 && b == last_bucket_) {  // one value in every row
            pr.single = true;
            pr.first = pr.second = at(0);
            pr.where = p <= pr.first.c ? Probe::Low : Probe::High;
            return pr;
        }
        // A share at most the smallest value's: only in the first bucket (a
        // later bucket is chosen only for p at or above the first's end, where
        // the bracket below gives the same reading).
        if (first_b && p <= at(0).c) {
            pr.where = Probe::Low;
            pr.first = at(0);
            pr.second = m >= 2 ? at(1) : above_point(rd);
            return pr;
        }
        if (p >= end_[last_bucket_] / total_) {
            pr.where = Probe::High;
            if (b != last_bucket_ || (m < 2 && !rd.below.set)) throw NeedsFullSort{};
            pr.second = at(m - 1);
            pr.first = m >= 2 ? at(m - 2) : below_pt;
            return pr;
        }
        std::size_t j = 0;
        while (j < m && !(rd.cum[j] / total_ > p)) ++j;
        if (j == m) throw NeedsFullSort{};
        if (j == 0) {
            if (first_b || !rd.below.set || !(base / total_ <= p)) throw NeedsFullSort{};
            pr.first = below_pt;
        } else {
            pr.first = at(j - 1);
        }
        pr.second = at(j);
        return pr;
    }

    // Total weight of the rows whose value is below q, read off the probe of
    // the share whose bracket holds q; NaN when the sorted buckets cannot tell.
    double weight_below(double q, const Probe& pr) const {
        if (q <= first_.y) return 0.0;
        if (!pr.single && pr.first.y < q && q <= pr.second.y) return pr.first.s;
        return kNaN;
    }

   private:
    struct Read {
        std::vector<Item> items;   // sorted (the scores read them row by row)
        std::vector<double> vals;  // values of the items, ascending
        std::vector<double> cum;   // running weight up to each (the bucket's end last)
        Edge below, above;         // last value of the bucket below, first value of the bucket above
    };
    // The few buckets read, by bucket number.
    struct Store {
        std::vector<std::size_t> ids;
        std::vector<Read> reads;
        std::size_t count_of(std::size_t b) const { return std::count(ids.begin(), ids.end(), b); }
        const Read* find(std::size_t b) const {
            for (std::size_t i = 0; i < ids.size(); ++i)
                if (ids[i] == b) return &reads[i];
            return nullptr;
        }
        const Read& get(std::size_t b) const {
            if (const Read* r = find(b)) return *r;
            throw NeedsFullSort{};
        }
        void put(std::size_t b, Read&& r) {
            ids.push_back(b);
            reads.push_back(std::move(r));
        }
    };

    // The first bucket whose cumulative share exceeds p, else the last bucket.
    std::size_t bucket_for(double p) const {
        for (std::size_t c = first_bucket_; c <= last_bucket_; ++c)
            if (cnt_[c] && end_[c] / total_ > p) return c;
        return last_bucket_;
    }

    // The first row above the bucket of `rd`, with its running weight: known
    // when its bucket was read or holds that row alone.
    Point above_point(const Read& rd) const {
        if (!rd.above.set) throw NeedsFullSort{};
        const std::size_t nb = map_(rd.above.key);
        if (const Read* next = buckets_.find(nb)) {
            if (next->vals.empty()) throw NeedsFullSort{};
            return Point{next->vals[0], next->cum[0], next->cum[0] / total_};
        }
        if (cnt_[nb] != 1) throw NeedsFullSort{};
        return Point{rd.above.y + 0.0, end_[nb], end_[nb] / total_};
    }

    const double* y_;
    const double* w_;
    const std::uint8_t* kept_ = nullptr;  // the rows read (null: every row)
    std::size_t rows_;                    // rows of y and w
    std::size_t n_;                       // rows read
    std::vector<std::size_t> starts_;     // with kept_: the first row of each block, rows_ last
    BucketMap map_;
    std::unique_ptr<std::uint16_t[]> bucket_;  // per row
    bool ok_ = true;
    bool nan_ = false;
    bool zero_ = false;
    bool finite_ = true;
    std::vector<std::uint64_t> cnt_;
    std::vector<double> sum_, end_;
    std::vector<std::uint64_t> pos_;
    double total_ = 0.0;
    Edge first_;
    std::size_t first_bucket_ = kBuckets, last_bucket_ = 0;
    Store buckets_;
    Store apart_;  // buckets read by prepare_apart
};

bool any_nan(const double* v, std::size_t n) {
    bool r = false;
    for (std::size_t i = 0; i < n; ++i) r |= v[i] != v[i];
    return r;
}

double weight_below_pass(const double* y, const double* w, std::size_t n, double q) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += y[i] < q ? w[i] : 0.0;
    return s;
}

bool any_zero(const double* w, std::size_t n) {
    bool r = false;
    for (std::size_t i = 0; i < n; ++i) r |= w[i] == 0.0;
    return r;
}

// The points of the distribution where some row weighs 0: the values and
// weights of the rows of non-zero weight, in row order. A row of weight 0
// carries nothing of the population: it is no point of the distribution, so
// that every quantile, the median's variance and its limits are those of
// the rows without it (its unit still counts in the design, with a score of 0).
struct Points {
    std::vector<double> y, w;
    Points(const double* yy, const double* ww, std::size_t n) {
        std::size_t m = 0;
        for (std::size_t i = 0; i < n; ++i) m += ww[i] != 0.0 ? 1 : 0;
        y.reserve(m);
        w.reserve(m);
        for (std::size_t i = 0; i < n; ++i)
            if (ww[i] != 0.0) {
                y.push_back(yy[i]);
                w.push_back(ww[i]);
            }
    }
    std::size_t size() const { return y.size(); }
};

// Weights whose total is not a safe sum (orvan/scale.hpp: beyond the
// doubles' range, or so small that the running weights and the scores may
// have lost digits) are read as a copy scaled by 2^-k, k the column_exp of
// the largest weight (k, and the copy, are set only where k is not 0). The
// scaling is exact: the median, its variance and its limits are those of the
// weights as given, and weights whose total is safe are read as they are.
struct ScaledWeights {
    int k = 0;
    std::vector<double> w;
    ScaledWeights(const double* given, std::size_t n) {
        double top = 0.0;
        for (std::size_t i = 0; i < n; ++i) top = std::max(top, std::fabs(given[i]));
        k = column_exp(top);
        if (!k) return;
        const double s = std::ldexp(1.0, -k);
        w.resize(n);
        for (std::size_t i = 0; i < n; ++i) w[i] = given[i] * s;
    }
};

// The median, its variance and its limits read off a distribution of
// `points` rows; y, w and n are every row of the design (the scores read
// them). With `sc`, the pass that reads the rows near the median also adds
// up the scores per design unit (no pass of its own when the median and the
// interpolated median fall in the buckets read).
template <class Dist>
MedianResult median_on(Dist& dist, std::size_t points, const double* y, const double* w, std::size_t n,
                       const taylor::DesignSpec& d, const MedianRequest& req, Scores* sc) {
    MedianResult r;
    const double W = dist.total();
    r.total = W;
    if (!(W > 0.0)) return r;
    r.positive_total = true;
    // The shares read later lie near 0.5 in large samples: one pass reads them all.
    const double reach = std::min(0.05, 8.0 / std::sqrt(static_cast<double>(points)));
    dist.prepare_range(0.5, 0.5 - reach, 0.5 + reach, sc);
    const Probe mid = dist.probe(0.5);
    r.est = read_rule(mid, 0.5, req.rule);
    const double qhat = read_rule(mid, 0.5, Rule::Linear);
    const bool scored = sc && dist.finish_scores(*sc, r.est, qhat);
    double wb = dist.weight_below(qhat, mid);
    if (std::isnan(wb)) {
        if (scored) {
            wb = 0.0;
            for (std::size_t u = 0; u < sc->units; ++u) wb += sc->cells[u * taylor::kMedianSlots + 1];
        } else {
            wb = weight_below_pass(y, w, n, qhat);
        }
    }
    // Weights whose total lies far from 1 are taken times a power of two
    // (exact) near 1 / W, so the squared scores neither underflow nor overflow.
    const double scale = std::ldexp(1.0, -column_exp(W));
    double cov[4];
    if (!(scored && taylor::median_cells_finish(sc->cells.data(), wb / W, d, cov, r.design, scale)))
        r.design = taylor::median_score_cov(y, w, n, r.est, qhat, wb / W, d, cov, scale);
    const double W2 = (W * scale) * (W * scale);
    double var_p = cov[0] / W2;
    r.var_share = var_p;
    if (!std::isfinite(var_p) || var_p < 0) var_p = 0.0;
    const double se_p = std::sqrt(var_p);
    const double zc = req.zcrit;
    double p_lo = 0.5 - zc * se_p, p_hi = 0.5 + zc * se_p;
    p_lo = p_lo > 0.0 ? p_lo : 0.0;
    p_hi = p_hi < 1.0 ? p_hi : 1.0;
    const double var_b = cov[3] / W2;
    double se_b = var_b >= 0 ? std::sqrt(var_b) : kNaN;
    r.se_below = se_b;
    if (se_b == 0.0) se_b = 0.0;
    double l_lo = 0.5 - req.tcrit * se_b, l_hi = 0.5 + req.tcrit * se_b;
    l_lo = l_lo > 0.0 ? l_lo : 0.0;
    l_hi = l_hi < 1.0 ? l_hi : 1.0;
    dist.prepare({p_lo, p_hi, l_lo, l_hi});
    const double q_lo = read_rule(dist.probe(p_lo), p_lo, req.rule);
    const double q_hi = read_rule(dist.probe(p_hi), p_hi, req.rule);
    // (the width from the halves of its ends where it is beyond the largest number)
    const double width = q_hi - q_lo;
    const double se_q = std::isinf(width) ? (q_hi / 2 - q_lo / 2) / zc : width / (2.0 * zc);
    r.se = se_q;
    r.var = se_q * se_q;
    r.lci = read_interpolated(dist.probe(l_lo), l_lo);
    r.uci = read_interpolated(dist.probe(l_hi), l_hi);
    return r;
}

// Every row sorted once, behind the interface of the bucketed distribution.
struct SortedDist {
    SortedAll all;
    double total() const { return all.total(); }
    void prepare(const std::vector<double>&) {}
    void prepare_range(double, double, double, Scores*) {}
    bool finish_scores(Scores&, double, double) const { return false; }
    Probe probe(double p) const { return all.probe(p); }
    double weight_below(double q, const Probe&) const { return all.weight_below(q); }
};

// The quantile over the weights scaled (ScaledWeights), in `out`; false
// where they are read as they are. Apart from the ordinary road, which is
// built as though it were not there.
[[gnu::noinline]] bool quantile_scaled(const double* y, const double* w, std::size_t n, double p, Rule rule,
                                       double& out) {
    const ScaledWeights s(w, n);
    if (s.k) out = weighted_quantile(y, s.w.data(), n, p, rule);
    return s.k != 0;
}

// The same for the median and its variance (the weights' total given back
// at their own scale).
[[gnu::noinline]] bool median_scaled(const double* y, const double* w, std::size_t n,
                                     const taylor::DesignSpec& d, const MedianRequest& req,
                                     MedianResult& out) {
    const ScaledWeights s(w, n);
    if (!s.k) return false;
    out = median_taylor(y, s.w.data(), n, d, req);
    out.total = std::ldexp(out.total, s.k);
    return true;
}

// The median of a design some of whose rows weigh 0: read off the
// distribution of the other rows (Points), its scores over every row.
[[gnu::noinline]] MedianResult median_of_points(const double* y, const double* w, std::size_t n,
                                                const taylor::DesignSpec& d, const MedianRequest& req) {
    if (!taylor::design_codes_ok(d, n)) throw taylor::BadCode{};
    const Points pts(y, w, n);
    const std::size_t m = pts.size();
    MedianResult out;
    if (m == 0) return out;
    if (m > kSortAll) {
        Bucketed b(pts.y.data(), pts.w.data(), m);
        if (b.ok() && !sum_safe(b.total()) && median_scaled(y, w, n, d, req, out)) return out;
        if (b.ok()) {
            try {
                return median_on(b, m, y, w, n, d, req, nullptr);
            } catch (const NeedsFullSort&) {
            }
        }
    }
    SortedDist all{SortedAll(pts.y.data(), pts.w.data(), m)};
    if (!sum_safe(all.total()) && median_scaled(y, w, n, d, req, out)) return out;
    return median_on(all, m, y, w, n, d, req, nullptr);
}

}  // namespace

double weighted_quantile(const double* y, const double* w, std::size_t n, double p, Rule rule) {
    if (n == 0) return kNaN;
    double out = kNaN;
    const auto of_points = [&]() {
        const Points pts(y, w, n);
        return weighted_quantile(pts.y.data(), pts.w.data(), pts.size(), p, rule);
    };
    if (n > kSortAll) {
        Bucketed b(y, w, n);
        if (b.zero_weight()) return of_points();
        if (b.ok()) {
            if (!sum_safe(b.total()) && quantile_scaled(y, w, n, p, rule, out)) return out;
            if (b.total() == 0.0) return kNaN;
            try {
                b.prepare({p});
                return read_rule(b.probe(p), p, rule);
            } catch (const NeedsFullSort&) {
            }
        }
    } else if (any_zero(w, n)) {
        return of_points();
    }
    SortedAll all(y, w, n);
    if (!sum_safe(all.total()) && quantile_scaled(y, w, n, p, rule, out)) return out;
    if (all.total() == 0.0) return kNaN;
    return read_rule(all.probe(p), p, rule);
}

namespace {

// The quantile at p under `rule` off the buckets of `b` (weights whose total
// is safe) in `out` (left NaN for a total of 0): false where the buckets
// cannot tell.
bool read_bucketed(Bucketed& b, double p, Rule rule, double& out) {
    if (b.total() == 0.0) return true;
    try {
        b.prepare_alone(p);
        out = read_rule(b.probe(p), p, rule);
        return true;
    } catch (const NeedsFullSort&) {
        return false;
    }
}

// The quantile at p under `rule` off every row sorted (`all`, made on first
// use), in `out` (left NaN for a total of 0).
void read_sorted(std::unique_ptr<SortedAll>& all, const double* y, const double* w, std::size_t n, double p,
                 Rule rule, double& out) {
    if (!all) all = std::make_unique<SortedAll>(y, w, n);
    if (!sum_safe(all->total()) && quantile_scaled(y, w, n, p, rule, out)) return;
    if (all->total() == 0.0) return;
    out = read_rule(all->probe(p), p, rule);
}

}  // namespace

void weighted_quantiles(const double* y, const double* w, std::size_t n, const double* ps, const Rule* rules,
                        std::size_t k, double* out) {
    for (std::size_t j = 0; j < k; ++j) out[j] = kNaN;
    if (n == 0) return;
    std::unique_ptr<Bucketed> bucketed;
    bool zero = false;
    if (n > kSortAll && k > 0) {
        bucketed = std::make_unique<Bucketed>(y, w, n);
        zero = bucketed->zero_weight();
        if (zero || !bucketed->ok()) bucketed.reset();
    } else {
        zero = any_zero(w, n);
    }
    if (zero) {  // the rows of non-zero weight are the distribution's points
        const Points pts(y, w, n);
        weighted_quantiles(pts.y.data(), pts.w.data(), pts.size(), ps, rules, k, out);
        return;
    }
    std::unique_ptr<SortedAll> all;
    if (bucketed) bucketed->prepare_apart(ps, k);
    for (std::size_t j = 0; j < k; ++j) {
        const double p = ps[j];
        const Rule rule = rules[j];
        if (bucketed) {
            Bucketed& b = *bucketed;
            if (!sum_safe(b.total()) && quantile_scaled(y, w, n, p, rule, out[j])) continue;
            if (read_bucketed(b, p, rule, out[j])) continue;
        }
        read_sorted(all, y, w, n, p, rule, out[j]);
    }
}

struct KeptQuantiles::Impl {
    Impl(const double* yy, const double* ww, const std::uint8_t* k, std::size_t r)
        : y(yy), w(ww), kept(k), rows(r), n(spread::KeptRows(k, r).count) {}
    const double* y;
    const double* w;
    const std::uint8_t* kept;
    std::size_t rows, n;
    bool placed = false;  // the rows kept placed in buckets (or found to need another road)
    bool zero = false;    // a row kept weighs 0
    bool finite = true;   // every row kept holds a finite value and weight
    std::unique_ptr<Bucketed> bucketed;
    std::vector<double> ys, ws;  // the rows kept gathered, for the roads that sort or scale them
    std::unique_ptr<SortedAll> all;

    void gather() {
        if (ys.size() == n) return;
        ys.reserve(n);
        ws.reserve(n);
        for (std::size_t i = 0; i < rows; ++i)
            if (kept[i]) {
                ys.push_back(y[i]);
                ws.push_back(w[i]);
            }
    }

    void place() {
        placed = true;
        if (n > kSortAll) {
            bucketed = std::make_unique<Bucketed>(y, w, kept, rows, n);
            zero = bucketed->zero_weight();
            finite = bucketed->finite();
            if (zero || !bucketed->ok()) bucketed.reset();
        } else {
            for (std::size_t i = 0; i < rows; ++i) zero = zero || (kept[i] && w[i] == 0.0);
            finite = kept_finite(y, w, kept, rows);
        }
    }

    // weighted_quantiles over the rows kept gathered, each road read through the mask where it can be.
    void quantiles(const double* ps, const Rule* rules, std::size_t k, double* out) {
        for (std::size_t j = 0; j < k; ++j) out[j] = kNaN;
        if (n == 0) return;
        if (!placed && k > 0) place();
        if (zero) {  // the rows of non-zero weight are the distribution's points
            gather();
            weighted_quantiles(ys.data(), ws.data(), n, ps, rules, k, out);
            return;
        }
        if (bucketed) bucketed->prepare_apart(ps, k);
        for (std::size_t j = 0; j < k; ++j) {
            const double p = ps[j];
            const Rule rule = rules[j];
            if (bucketed) {
                Bucketed& b = *bucketed;
                if (!sum_safe(b.total())) {
                    gather();
                    if (quantile_scaled(ys.data(), ws.data(), n, p, rule, out[j])) continue;
                }
                if (read_bucketed(b, p, rule, out[j])) continue;
            }
            gather();
            read_sorted(all, ys.data(), ws.data(), n, p, rule, out[j]);
        }
    }
};

KeptQuantiles::KeptQuantiles(const double* y, const double* w, const std::uint8_t* kept, std::size_t rows)
    : impl_(new Impl(y, w, kept, rows)) {}

KeptQuantiles::~KeptQuantiles() = default;

std::size_t KeptQuantiles::rows_below(double q) const {
    return impl_->bucketed ? impl_->bucketed->rows_below(q) : kUncounted;
}

std::size_t KeptQuantiles::count() const { return impl_->n; }

bool KeptQuantiles::finite() {
    if (!impl_->placed) impl_->place();
    return impl_->finite;
}

RowBuckets KeptQuantiles::row_buckets() const {
    const Impl& m = *impl_;
    if (!m.bucketed || !m.finite || m.zero) return RowBuckets{};
    const Bucketed* b = m.bucketed.get();
    return RowBuckets{b->row_buckets(), [b](double v) { return b->bucket_of(v); }};
}

void KeptQuantiles::quantiles(const double* ps, const Rule* rules, std::size_t k, double* out) {
    impl_->quantiles(ps, rules, k, out);
}

MedianResult median_taylor(const double* y, const double* w, std::size_t n, const taylor::DesignSpec& d,
                           const MedianRequest& req) {
    // The design's codes are checked by the pass that gathers the scores;
    // every other road checks them first.
    const bool gathered = n > kSortAll && taylor::median_cells_apply(d, n);
    bool checked = false;
    const auto check = [&]() {
        if (!checked && !taylor::design_codes_ok(d, n)) throw taylor::BadCode{};
        checked = true;
    };
    MedianResult out;
    if (n > kSortAll) {
        Bucketed b(y, w, n);
        // Values and weights that are not numbers are found by the first
        // pass (weights only flagged with the negative ones); codes next.
        if (b.value_nan() || (!b.ok() && any_nan(w, n))) throw NotANumber{};
        if (b.zero_weight()) return median_of_points(y, w, n, d, req);
        if (!gathered) check();
        if (b.ok() && !sum_safe(b.total()) && median_scaled(y, w, n, d, req, out)) return out;
        if (b.ok()) {
            Scores sc;
            sc.d = &d;
            sc.units = taylor::median_cells_count(d);
            try {
                MedianResult r = median_on(b, n, y, w, n, d, req, gathered ? &sc : nullptr);
                checked = checked || sc.ready;
                check();
                return r;
            } catch (const NeedsFullSort&) {
                checked = checked || sc.ready;
            }
        }
    }
    if (n <= kSortAll && (any_nan(y, n) || any_nan(w, n))) throw NotANumber{};
    if (n <= kSortAll && any_zero(w, n)) return median_of_points(y, w, n, d, req);
    check();
    SortedDist all{SortedAll(y, w, n)};
    if (n == 0) return MedianResult{};
    if (!sum_safe(all.total()) && median_scaled(y, w, n, d, req, out)) return out;
    return median_on(all, n, y, w, n, d, req, nullptr);
}

}  // namespace orvan::quantile
