#include "orvan/median_rows.hpp"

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

}  // namespace orvan::quantile
