#include "orvan/copy.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvan/parallel.hpp"

namespace orvan::copy {

namespace {

// Bytes per block of a copy (the unit a thread takes), and per piece within a
// block: a piece is copied, then searched for NaN while it is still in cache.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kPieceBytes = std::size_t{1} << 14;

template <typename F>
bool has_nan(const F* v, std::size_t n) {
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) any |= std::isnan(v[i]);
    return any;
}

// Copies values [i0, i1) of one column; true when a float among them is NaN.
bool copy_range(const Column& c, std::size_t i0, std::size_t i1) {
    const auto* src = static_cast<const unsigned char*>(c.src);
    auto* dst = static_cast<unsigned char*>(c.dst);
    if (c.kind == Kind::plain) {
        std::memcpy(dst + i0 * c.width, src + i0 * c.width, (i1 - i0) * c.width);
        return false;
    }
    const std::size_t piece = kPieceBytes / c.width;
    bool nan = false;
    for (std::size_t j0 = i0; j0 < i1; j0 += piece) {
        const std::size_t j1 = std::min(i1, j0 + piece);
        std::memcpy(dst + j0 * c.width, src + j0 * c.width, (j1 - j0) * c.width);
        if (nan) continue;
        nan = c.kind == Kind::f64 ? has_nan(static_cast<const double*>(c.src) + j0, j1 - j0)
                                  : has_nan(static_cast<const float*>(c.src) + j0, j1 - j0);
    }
    return nan;
}

struct Task {
    std::size_t column, begin, end;
};

}  // namespace

std::vector<std::uint8_t> copy_columns(const std::vector<Column>& columns) {
    std::vector<std::uint8_t> nan(columns.size(), 0);
    std::vector<Task> tasks;
    std::size_t bytes = 0;
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const Column& c = columns[j];
        if (c.n == 0 || c.width == 0) continue;
        const std::size_t step = std::max<std::size_t>(1, kBlockBytes / c.width);
        for (std::size_t i0 = 0; i0 < c.n; i0 += step) tasks.push_back({j, i0, std::min(c.n, i0 + step)});
        bytes += c.n * c.width;
    }
    if (tasks.empty()) return nan;
    std::vector<std::uint8_t> task_nan(tasks.size(), 0);
    // as many threads as the rows of an 8-byte column of the same size would get
    const std::size_t threads = parallel::threads_for(bytes / sizeof(double));
    parallel::for_each_block(tasks.size(), threads, [&](std::size_t t) {
        const Task& task = tasks[t];
        task_nan[t] = copy_range(columns[task.column], task.begin, task.end) ? 1 : 0;
    });
    for (std::size_t t = 0; t < tasks.size(); ++t) nan[tasks[t].column] |= task_nan[t];
    return nan;
}

}  // namespace orvan::copy
