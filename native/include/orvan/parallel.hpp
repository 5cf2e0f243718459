// Row passes on several threads: fixed blocks, fixed reduction order.
//
// A kernel cuts its rows into blocks whose bounds depend on the row count
// alone, accumulates one table per block, and adds the tables in block order:
// its results are then the same to the last bit whatever the number of
// threads. The threads only decide which block is computed where.
//
// The number of threads is ORVAN_NUM_THREADS when that holds a positive
// integer, else the number of cores this process may run on; never more than
// kMaxThreads. A pass starts no
// more threads than it has kRowsPerThread rows for.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace orvan::parallel {

// Rows that one thread must have before a pass is split. Measured on a mean
// by 10 domains over 200 strata x 20 PSUs (8 shared cores, blocks of 32 768
// rows, threads allowed from 1 024 rows each): 70 000 rows take 1.0-1.1 ms on
// one thread and 0.8-0.9 ms on two to eight; 140 000 rows 2.0 ms and 1.3 ms
// on two or four, 2.0 ms on eight; 280 000 rows 6 ms and 1.9-2.6 ms on four;
// 1e6 rows 13.5 ms and 5.2-6.1 ms on four. A thread pays once it has some
// 30 000 rows.
constexpr std::size_t kRowsPerThread = std::size_t{1} << 15;

// Rows per block of the passes that keep one table per block.
constexpr std::size_t kBlockRows = std::size_t{1} << 15;

// Cores the process may run on (its affinity mask), at least 1.
inline std::size_t available_cores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int c = CPU_COUNT(&set);
        if (c > 0) return static_cast<std::size_t>(c);
    }
#endif
    const unsigned h = std::thread::hardware_concurrency();
    return h ? h : 1;
}

// Most threads a pass starts, whatever ORVAN_NUM_THREADS asks for.
constexpr std::size_t kMaxThreads = 256;

// ORVAN_NUM_THREADS when it is a positive integer (at most kMaxThreads),
// else available_cores().
inline std::size_t max_threads() {
    if (const char* s = std::getenv("ORVAN_NUM_THREADS")) {
        char* end = nullptr;
        const long long v = std::strtoll(s, &end, 10);
        if (end != s && *end == '\0' && v > 0)
            return static_cast<unsigned long long>(v) < kMaxThreads ? static_cast<std::size_t>(v)
                                                                    : kMaxThreads;
    }
    return std::min(available_cores(), kMaxThreads);
}

// Threads worth starting for a pass over n rows.
inline std::size_t threads_for(std::size_t n) {
    const std::size_t by_rows = n / kRowsPerThread;
    const std::size_t t = max_threads();
    return by_rows < 1 ? 1 : (by_rows < t ? by_rows : t);
}

// Calls f(b) once for every block b in 0..n_blocks-1, on up to `threads`
// threads (the calling one included). The first exception thrown by any call
// is rethrown here once every thread has finished.
template <class F>
void for_each_block(std::size_t n_blocks, std::size_t threads, F&& f) {
    if (threads > n_blocks) threads = n_blocks;
    if (threads <= 1) {
        for (std::size_t b = 0; b < n_blocks; ++b) f(b);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::mutex error_lock;
    const auto work = [&]() {
        for (;;) {
            const std::size_t b = next.fetch_add(1);
            if (b >= n_blocks) return;
            try {
                f(b);
            } catch (...) {
                std::lock_guard<std::mutex> g(error_lock);
                if (!error) error = std::current_exception();
                next.store(n_blocks);
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (...) {
        // Could not start a thread: the ones started and this one do the work.
    }
    work();
    for (auto& th : pool) th.join();
    if (error) std::rethrow_exception(error);
}

// Fixed blocks of a pass over n rows: about `rows` each, at most `max_blocks`;
// block b covers rows [begin(b), end(b)).
struct Blocks {
    std::size_t n = 0, count = 1, size = 0;
    Blocks(std::size_t n_rows, std::size_t rows, std::size_t max_blocks) : n(n_rows) {
        count = n_rows / rows;
        if (count < 1) count = 1;
        if (count > max_blocks) count = max_blocks;
        size = (n_rows + count - 1) / count;
        if (size == 0) size = 1;
    }
    std::size_t begin(std::size_t b) const { return b * size < n ? b * size : n; }
    std::size_t end(std::size_t b) const { return (b + 1) * size < n ? (b + 1) * size : n; }
};

// Per-block tables of `size` doubles added into `out` in block order:
// out = ((t0 + t1) + t2) + ..., entry by entry, the same bits whatever the
// number of threads. f(b, table) accumulates block b into `table` (zero on
// entry); block 0 accumulates straight into `out` (resized to `size` and
// zeroed here). On one thread a table is added as soon as it is done and its
// storage serves the next block (two tables, not one per block); on several,
// every block keeps its table and the sums are then split by ranges of
// entries between the threads. The first exception thrown by f is rethrown
// once every thread has finished (`out` is then unspecified).
template <class F>
void fold_blocks(const Blocks& blocks, std::size_t threads, std::size_t size, std::vector<double>& out,
                 F&& f) {
    out.assign(size, 0.0);
    const std::size_t count = blocks.count;
    if (threads > count) threads = count;
    if (threads <= 1) {
        std::vector<double> t;
        for (std::size_t b = 0; b < count; ++b) {
            if (b == 0) {
                f(b, out.data());
                continue;
            }
            if (t.size() == size) std::fill(t.begin(), t.end(), 0.0);
            else t.assign(size, 0.0);
            f(b, t.data());
            double* __restrict o = out.data();
            const double* __restrict s = t.data();
            for (std::size_t i = 0; i < size; ++i) o[i] += s[i];
        }
        return;
    }
    std::vector<std::vector<double>> tables(count);
    for_each_block(count, threads, [&](std::size_t b) {
        if (b == 0) {
            f(b, out.data());
            return;
        }
        tables[b].assign(size, 0.0);
        f(b, tables[b].data());
    });
    constexpr std::size_t kChunk = std::size_t{1} << 14;
    const std::size_t chunks = (size + kChunk - 1) / kChunk;
    const std::size_t adders = size * (count - 1) >= (std::size_t{1} << 20) ? threads : 1;
    for_each_block(chunks, adders, [&](std::size_t c) {
        const std::size_t i0 = c * kChunk, i1 = std::min(size, i0 + kChunk);
        double* __restrict o = out.data();
        for (std::size_t b = 1; b < count; ++b) {
            const double* __restrict s = tables[b].data();
            for (std::size_t i = i0; i < i1; ++i) o[i] += s[i];
        }
    });
}

}  // namespace orvan::parallel
