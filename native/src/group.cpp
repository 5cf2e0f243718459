#include "orvan/group.hpp"

#include <algorithm>
#include <vector>

#include "orvan/parallel.hpp"

namespace orvan::group {

void weighted_group_sum(const double* values, std::size_t n, std::size_t k, const code_t* codes,
                        std::size_t n_groups, const double* weights, double* out) noexcept {
    std::fill(out, out + n_groups * k, 0.0);
    if (k == 1) {
        if (weights) {
            for (std::size_t i = 0; i < n; ++i)
                out[static_cast<std::size_t>(codes[i])] += weights[i] * values[i];
        } else {
            for (std::size_t i = 0; i < n; ++i) out[static_cast<std::size_t>(codes[i])] += values[i];
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        double* dst = out + static_cast<std::size_t>(codes[i]) * k;
        const double* row = values + i * k;
        const double w = weights ? weights[i] : 1.0;
        for (std::size_t j = 0; j < k; ++j) dst[j] += w * row[j];
    }
}

}  // namespace orvan::group

namespace orvan::group {

namespace {

constexpr std::size_t kPairwiseBlock = 128;

// The half at which a run of n values (n > kPairwiseBlock) is cut.
inline std::size_t pairwise_half(std::size_t n) {
    std::size_t h = n / 2;
    return h - h % 8;
}

double pairwise_sum(const double* a, std::size_t n) {
    if (n < 8) {
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= kPairwiseBlock) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        const std::size_t whole = n - n % 8;
        for (; i < whole; i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    const std::size_t h = pairwise_half(n);
    return pairwise_sum(a, h) + pairwise_sum(a + h, n - h);
}

// The runs at `depth` levels below the top of the tree (or less where a run
// is a block already), in order.
void tree_runs(std::size_t begin, std::size_t n, int depth, std::vector<std::size_t>& starts,
               std::vector<std::size_t>& sizes) {
    if (depth == 0 || n <= kPairwiseBlock) {
        starts.push_back(begin);
        sizes.push_back(n);
        return;
    }
    const std::size_t h = pairwise_half(n);
    tree_runs(begin, h, depth - 1, starts, sizes);
    tree_runs(begin + h, n - h, depth - 1, starts, sizes);
}

// The runs' sums joined as the tree joins them (the same cut as tree_runs).
double join_runs(std::size_t n, int depth, const double*& sums) {
    if (depth == 0 || n <= kPairwiseBlock) return *sums++;
    const std::size_t h = pairwise_half(n);
    const double left = join_runs(h, depth - 1, sums);
    return left + join_runs(n - h, depth - 1, sums);
}

}  // namespace

double column_sum(const double* values, std::size_t n) {
    // an addition per value: a thread pays once it has some 500 000 values
    constexpr std::size_t kValuesPerThread = std::size_t{1} << 19;
    const std::size_t threads = std::min(parallel::max_threads(), n / kValuesPerThread);
    if (threads <= 1) return 0.0 + pairwise_sum(values, n);
    // 64 runs: a few per thread, whatever the threads
    constexpr int kDepth = 6;
    std::vector<std::size_t> starts, sizes;
    tree_runs(0, n, kDepth, starts, sizes);
    std::vector<double> sums(starts.size());
    parallel::for_each_block(starts.size(), threads,
                             [&](std::size_t r) { sums[r] = pairwise_sum(values + starts[r], sizes[r]); });
    const double* next = sums.data();
    return 0.0 + join_runs(n, kDepth, next);
}

}  // namespace orvan::group
