#include "orvan/median_rows.hpp"

#include "orvan/parallel.hpp"
#include "orvan/spread.hpp"

namespace orvan::quantile {

std::vector<double> weights_below(const double* y, const double* w, std::size_t n, double q) {
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m += y[i] < q ? 1 : 0;
    std::vector<double> out(m);
    double* __restrict o = out.data();
    std::size_t j = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (y[i] < q) o[j++] = w[i];
    return out;
}

Window window_rows(const double* y, const double* w, std::size_t n, double lo, double hi) {
    Window win;
    std::size_t under = 0, inside = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool u = y[i]<lo, o = y[i]> hi;
        under += u ? 1 : 0;
        win.over += o ? 1 : 0;
        inside += (u || o) ? 0 : 1;
    }
    win.y.resize(inside);
    win.w.resize(inside);
    win.w_under.resize(under);
    std::size_t a = 0, b = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = y[i];
        if (v < lo) {
            win.w_under[b++] = w[i];
        } else if (!(v > hi)) {
            win.y[a] = v;
            win.w[a++] = w[i];
        }
    }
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

void kept_share_scores(const std::uint8_t* kept, std::size_t n, const double* y, double above, double below,
                       double share, double* a, double* b) {
    const spread::KeptRows rows(kept, n);
    const std::size_t size = rows.block_rows;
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
