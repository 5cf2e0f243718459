#include "orvan/copy.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "orvan/parallel.hpp"

namespace orvan::copy {

namespace {

// Bytes per block of a copy (the unit a thread takes), and per piece within a
// block: a piece is copied, then read again for NaN or its range while it is
// still in cache.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kPieceBytes = std::size_t{1} << 14;

template <typename F>
bool has_nan(const F* v, std::size_t n) {
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) any |= std::isnan(v[i]);
    return any;
}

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
    for (std::size_t i = 1; i < n; ++i) {
        lo = v[i] < lo ? v[i] : lo;
        hi = v[i] > hi ? v[i] : hi;
    }
    merge(found, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi));
}

// Widens `found` to the floats v[0..n) other than NaN.
template <typename F>
void widen_floats(const F* v, std::size_t n, Found& found) {
    std::size_t i = 0;
    while (i < n && std::isnan(v[i])) ++i;
    if (i == n) return;
    F lo = v[i], hi = v[i];
    for (; i < n; ++i) {  // a NaN compares false: left out
        lo = v[i] < lo ? v[i] : lo;
        hi = v[i] > hi ? v[i] : hi;
    }
    merge(found, static_cast<double>(lo), static_cast<double>(hi));
}

// Reads one copied piece of a column for what it asks.
template <typename V>
void inspect(const V* piece, std::size_t n, bool range, Found& found) {
    if constexpr (std::is_floating_point_v<V>) {
        found.nan = found.nan || has_nan(piece, n);
        if (range) widen_floats(piece, n, found);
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
