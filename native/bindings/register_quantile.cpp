#include <optional>
#include <vector>

#include "common.hpp"
#include "fresh_array.hpp"
#include "registry.hpp"

#include "orvan/median.hpp"
#include "orvan/median_rows.hpp"

namespace orvan::bind {

namespace {

// The quantiles of y at the shares p[j] under rule[j] (see weighted_quantile).
OutVec weighted_quantiles(const CVec& y, const CVec& w, const CVec& p, const CCodes& rule) {
    const std::size_t n = need("y", y).shape(0);
    check_len("w", w, n);
    const std::size_t k = need("p", p).shape(0);
    check_len("rule", rule, k);
    check_no_nan("y", y);
    check_no_nan("w", w);
    const double* ps = p.data();
    std::vector<quantile::Rule> rules(k);
    for (std::size_t j = 0; j < k; ++j) {
        if (!(ps[j] >= 0.0 && ps[j] <= 1.0)) fail("p must be in [0, 1].");
        const std::int64_t r = rule.data()[j];
        if (r < 0 || r > 4)
            fail("rule must be 0 (lower), 1 (higher), 2 (middle), 3 (nearest) or 4 (linear).");
        rules[j] = static_cast<quantile::Rule>(r);
    }
    std::vector<double> out(k);
    {
        nb::gil_scoped_release release;
        quantile::weighted_quantiles(y.data(), w.data(), n, ps, rules.data(), k, out.data());
    }
    return vec_out(std::move(out));
}

// The weights of the rows of y below q, in row order.
OutVec weights_below(const CVec& y, const CVec& w, double q) {
    const std::size_t n = need("y", y).shape(0);
    check_len("w", w, n);
    std::vector<double> out;
    {
        nb::gil_scoped_release release;
        out = quantile::weights_below(y.data(), w.data(), n, q);
    }
    return vec_out(std::move(out));
}

// The rows of y within [lo, hi]: (values, weights, weights of the rows below lo, rows above hi).
nb::tuple window_rows(const CVec& y, const CVec& w, double lo, double hi) {
    const std::size_t n = need("y", y).shape(0);
    check_len("w", w, n);
    quantile::Window win;
    {
        nb::gil_scoped_release release;
        win = quantile::window_rows(y.data(), w.data(), n, lo, hi);
    }
    const std::size_t over = win.over;
    return nb::make_tuple(vec_out(std::move(win.y)), vec_out(std::move(win.w)),
                          vec_out(std::move(win.w_under)), over);
}

// The median's two score columns over every row (see orvan/median_rows.hpp);
// with `kept`, y holds the rows kept alone.
nb::tuple share_scores(const CVec& y, double above, double below, double share, std::optional<CBytes> kept) {
    const std::size_t m = need("y", y).shape(0);
    const std::uint8_t* k = kept ? need("kept", *kept).data() : nullptr;
    const std::size_t n = kept ? kept->shape(0) : m;
    std::optional<spread::KeptRows> rows;
    if (k) {
        {
            nb::gil_scoped_release release;
            rows.emplace(k, n);
        }
        check_len("y", m, rows->count);
    }
    // every entry is written by the pass: left uninitialised until then
    FreshArray<double> a(n), b(n);
    {
        nb::gil_scoped_release release;
        if (rows) quantile::kept_share_scores(*rows, y.data(), above, below, share, a.p, b.p);
        else quantile::share_scores(y.data(), n, above, below, share, a.p, b.p);
    }
    return nb::make_tuple(a.release(), b.release());
}

}  // namespace

void register_quantile(nb::module_& m) {
    m.def("weighted_quantiles", &weighted_quantiles, nb::arg("y"), nb::arg("w"), nb::arg("p"),
          nb::arg("rule"),
          "The quantiles of y at the shares p[j] under the rules rule[j] (float64): each the very number "
          "weighted_quantile(y, w, p[j], rule[j]) gives, the rows placed in buckets once for all of them.");
    m.def("weights_below", &weights_below, nb::arg("y"), nb::arg("w"), nb::arg("q"),
          "The weights of the rows whose value y is below q, in row order (float64).");
    m.def("window_rows", &window_rows, nb::arg("y"), nb::arg("w"), nb::arg("lo"), nb::arg("hi"),
          "The rows of non-zero weight whose value lies in [lo, hi] or is NaN: (their values, their "
          "weights, the weights of the rows of non-zero weight below lo, the count of those above hi), "
          "rows in row order.");
    m.def("share_scores", &share_scores, nb::arg("y"), nb::arg("above"), nb::arg("below"), nb::arg("share"),
          nb::arg("kept") = nb::none(),
          "Per row, (0.5 where y > above else -0.5, 1 - share where y < below else -share); NaN is "
          "neither above nor below. With kept (one bool per row), y holds the rows kept alone and the "
          "rows left out score as NaN does.");
}

}  // namespace orvan::bind
