#include "orvan/copy.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "orvan/parallel.hpp"

namespace orvan::copy {

namespace {

// Bytes per block of a copy (the unit a thread takes), and per piece within a
// block: a piece is copied, then read again for NaN or its range while it is
// still in cache.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kPieceBytes = std::size_t{1} << 16;

// Widens the range of `found` to [lo, hi].
void merge(Found& found, std::int64_t lo, std::int64_t hi) {
    found.lo = found.ranged ? std::min(found.lo, lo) : lo;
    found.hi = found.ranged ? std::max(found.hi, hi) : hi;
    found.ranged = true;
}

void merge(Found& found, double lo, double hi) {
    found.flo = found.ranged ? std::min(found.flo, lo) : lo;
    found.fhi = found.ranged ? std::max(found.fhi, hi) : hi;
    found.ranged = true;
}

// Widens `found` to the integers v[0..n) (n > 0).
template <typename I>
void widen(const I* v, std::size_t n, Found& found) {
    I lo = v[0], hi = v[0];
    std::size_t i = 1;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<I, std::int32_t>) {  // four at a time (SSE2 has no 32-bit min)
        __m128i l = _mm_set1_epi32(lo), h = l;
        for (; i + 4 <= n; i += 4) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
            const __m128i below = _mm_cmplt_epi32(x, l), above = _mm_cmpgt_epi32(x, h);
            l = _mm_or_si128(_mm_and_si128(below, x), _mm_andnot_si128(below, l));
            h = _mm_or_si128(_mm_and_si128(above, x), _mm_andnot_si128(above, h));
        }
        alignas(16) std::int32_t ls[4], hs[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(ls), l);
        _mm_store_si128(reinterpret_cast<__m128i*>(hs), h);
        lo = *std::min_element(ls, ls + 4);
        hi = *std::max_element(hs, hs + 4);
    }
#endif
    for (; i < n; ++i) {
        lo = v[i] < lo ? v[i] : lo;
        hi = v[i] > hi ? v[i] : hi;
    }
    merge(found, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi));
}

#if defined(__SSE2__)
// SSE2 steps over floats: whether a value is NaN, and the smallest and
// largest of the others (MINPD and MAXPD keep their second operand when the
// first is NaN). Four vectors a step, each with accumulators of its own, so
// that no step waits on the one before.
struct PackD {
    using V = __m128d;
    static constexpr std::size_t width = 2;
    static V load(const double* p) { return _mm_loadu_pd(p); }
    static V splat(double x) { return _mm_set1_pd(x); }
    static V zero() { return _mm_setzero_pd(); }
    static V unord(V x) { return _mm_cmpunord_pd(x, x); }
    static V lor(V a, V b) { return _mm_or_pd(a, b); }
    static V min(V x, V a) { return _mm_min_pd(x, a); }
    static V max(V x, V a) { return _mm_max_pd(x, a); }
    static bool any(V x) { return _mm_movemask_pd(x) != 0; }
    static void store(double* p, V x) { _mm_storeu_pd(p, x); }
};

struct PackF {
    using V = __m128;
    static constexpr std::size_t width = 4;
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static V splat(float x) { return _mm_set1_ps(x); }
    static V zero() { return _mm_setzero_ps(); }
    static V unord(V x) { return _mm_cmpunord_ps(x, x); }
    static V lor(V a, V b) { return _mm_or_ps(a, b); }
    static V min(V x, V a) { return _mm_min_ps(x, a); }
    static V max(V x, V a) { return _mm_max_ps(x, a); }
    static bool any(V x) { return _mm_movemask_ps(x) != 0; }
    static void store(float* p, V x) { _mm_storeu_ps(p, x); }
};

// Reads v[i..) in steps while whole steps remain; returns where it stopped.
template <typename P, typename F>
std::size_t scan_steps(const F* v, std::size_t i, std::size_t n, bool range, bool& nan, F& lo, F& hi) {
    constexpr std::size_t k = 4, step = k * P::width;
    typename P::V bad[k], l[k], h[k];
    for (std::size_t j = 0; j < k; ++j) {
        bad[j] = P::zero();
        l[j] = h[j] = P::splat(lo);
    }
    for (; i + step <= n; i += step) {
        for (std::size_t j = 0; j < k; ++j) {
            const typename P::V x = P::load(v + i + j * P::width);
            bad[j] = P::lor(bad[j], P::unord(x));
            if (range) {
                l[j] = P::min(x, l[j]);
                h[j] = P::max(x, h[j]);
            }
        }
    }
    for (std::size_t j = 0; j < k; ++j) {
        nan = nan || P::any(bad[j]);
        F ls[P::width], hs[P::width];
        P::store(ls, l[j]);
        P::store(hs, h[j]);
        for (std::size_t m = 0; m < P::width; ++m) {
            lo = ls[m] < lo ? ls[m] : lo;
            hi = hs[m] > hi ? hs[m] : hi;
        }
    }
    return i;
}
#endif

// Whether a float of v[0..n) is NaN, and, with `range`, `found` widened to
// the others: one read of the values.
template <typename F>
bool scan_floats(const F* v, std::size_t n, bool range, Found& found) {
    std::size_t i = 0;
    bool nan = false;
    while (i < n && std::isnan(v[i])) {  // a range starts at a value
        nan = true;
        ++i;
    }
    if (i == n) return nan;
    F lo = v[i], hi = v[i];
#if defined(__SSE2__)
    if constexpr (std::is_same_v<F, double>) i = scan_steps<PackD>(v, i, n, range, nan, lo, hi);
    else i = scan_steps<PackF>(v, i, n, range, nan, lo, hi);
#endif
    for (; i < n; ++i) {  // a NaN compares false: left out of the range
        nan = nan || std::isnan(v[i]);
        lo = v[i] < lo ? v[i] : lo;
        hi = v[i] > hi ? v[i] : hi;
    }
    if (range) merge(found, static_cast<double>(lo), static_cast<double>(hi));
    return nan;
}

// Reads one copied piece of a column for what it asks.
template <typename V>
void inspect(const V* piece, std::size_t n, bool range, Found& found) {
    if constexpr (std::is_floating_point_v<V>) {
        found.nan = scan_floats(piece, n, range, found) || found.nan;
    } else {
        if (range) widen(piece, n, found);
    }
}

void inspect(const Column& c, const void* piece, std::size_t n, Found& found) {
    switch (c.kind) {
        case Kind::f64:
            inspect(static_cast<const double*>(piece), n, c.range, found);
            break;
        case Kind::f32:
            inspect(static_cast<const float*>(piece), n, c.range, found);
            break;
        case Kind::i32:
            inspect(static_cast<const std::int32_t*>(piece), n, c.range, found);
            break;
        case Kind::i64:
            inspect(static_cast<const std::int64_t*>(piece), n, c.range, found);
            break;
        default:
            break;
    }
}

// Copies values [i0, i1) of one column: what they hold of what it asks for.
Found copy_range(const Column& c, std::size_t i0, std::size_t i1) {
    const auto* src = static_cast<const unsigned char*>(c.src);
    auto* dst = static_cast<unsigned char*>(c.dst);
    Found found;
    const bool plain = c.kind == Kind::plain || ((c.kind == Kind::i32 || c.kind == Kind::i64) && !c.range);
    if (plain) {
        std::memcpy(dst + i0 * c.width, src + i0 * c.width, (i1 - i0) * c.width);
        return found;
    }
    const std::size_t piece = kPieceBytes / c.width;
    for (std::size_t j0 = i0; j0 < i1; j0 += piece) {
        const std::size_t j1 = std::min(i1, j0 + piece);
        std::memcpy(dst + j0 * c.width, src + j0 * c.width, (j1 - j0) * c.width);
        inspect(c, dst + j0 * c.width, j1 - j0, found);
    }
    return found;
}

struct Task {
    std::size_t column, begin, end;
};

}  // namespace

std::vector<Found> copy_columns(const std::vector<Column>& columns) {
    std::vector<Found> found(columns.size());
    std::vector<Task> tasks;
    std::size_t bytes = 0;
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const Column& c = columns[j];
        if (c.n == 0 || c.width == 0) continue;
        const std::size_t step = std::max<std::size_t>(1, kBlockBytes / c.width);
        for (std::size_t i0 = 0; i0 < c.n; i0 += step) tasks.push_back({j, i0, std::min(c.n, i0 + step)});
        bytes += c.n * c.width;
    }
    if (tasks.empty()) return found;
    std::vector<Found> per_task(tasks.size());
    // as many threads as the rows of an 8-byte column of the same size would get
    const std::size_t threads = parallel::threads_for(bytes / sizeof(double));
    parallel::for_each_block(tasks.size(), threads, [&](std::size_t t) {
        const Task& task = tasks[t];
        per_task[t] = copy_range(columns[task.column], task.begin, task.end);
    });
    for (std::size_t t = 0; t < tasks.size(); ++t) {
        Found& f = found[tasks[t].column];
        const Found& p = per_task[t];
        f.nan = f.nan || p.nan;
        if (!p.ranged) continue;
        const Kind kind = columns[tasks[t].column].kind;
        if (kind == Kind::f32 || kind == Kind::f64) merge(f, p.flo, p.fhi);
        else merge(f, p.lo, p.hi);
    }
    return found;
}

}  // namespace orvan::copy
