#include <vector>

#include "common.hpp"
#include "registry.hpp"

#include "orvan/median.hpp"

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

}  // namespace

void register_quantile(nb::module_& m) {
    m.def("weighted_quantiles", &weighted_quantiles, nb::arg("y"), nb::arg("w"), nb::arg("p"), nb::arg("rule"),
          "The quantiles of y at the shares p[j] under the rules rule[j] (float64): each the very number "
          "weighted_quantile(y, w, p[j], rule[j]) gives, the rows placed in buckets once for all of them.");
}

}  // namespace orvan::bind
