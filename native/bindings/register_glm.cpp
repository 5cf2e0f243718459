#include "common.hpp"
#include "registry.hpp"

#include <nanobind/stl/tuple.h>

#include "orvan/glm.hpp"

namespace orvan::bind {

namespace {

std::tuple<OutMat, OutVec> glm_crossprod(CMat X, CVec w, std::optional<CVec> z) {
    const std::size_t n = X.shape(0);
    const std::size_t p = X.shape(1);
    check_len("w", w.shape(0), n);
    if (z) check_len("z", z->shape(0), n);
    std::vector<double> xtwx(p * p), xtwz(p, 0.0);
    {
        nb::gil_scoped_release release;
        glm::weighted_crossprod(X.data(), n, p, w.data(), z ? z->data() : nullptr, xtwx.data(),
                                xtwz.data());
    }
    return {mat_out(std::move(xtwx), p, p), vec_out(std::move(xtwz))};
}

OutMat glm_score_totals(CMat X, CVec r, CCodes group, std::int64_t n_groups) {
    if (n_groups < 0) fail("n_groups must be 0 or more.");
    const std::size_t n = X.shape(0);
    const std::size_t p = X.shape(1);
    const auto G = static_cast<std::size_t>(n_groups);
    check_len("r", r.shape(0), n);
    check_len("group", group.shape(0), n);
    const std::int64_t* codes = group.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (codes[i] < -1 || codes[i] >= n_groups) {
            fail("group code " + std::to_string(codes[i]) + " at row " + std::to_string(i) +
                 " is outside -1.." + std::to_string(n_groups - 1) + ".");
        }
    }
    std::vector<double> out(G * p);
    {
        nb::gil_scoped_release release;
        glm::score_totals(X.data(), n, p, r.data(), codes, G, out.data());
    }
    return mat_out(std::move(out), G, p);
}

}  // namespace

void register_glm(nb::module_& m) {
    m.def("glm_crossprod", &glm_crossprod, nb::arg("X"), nb::arg("w"), nb::arg("z") = nb::none(),
          "Weighted cross-products of a row-major n x p matrix: (X'WX as p x p, X'Wz as p; "
          "zeros without z).");
    m.def("glm_score_totals", &glm_score_totals, nb::arg("X"), nb::arg("r"), nb::arg("group"),
          nb::arg("n_groups"),
          "Totals of the score rows r[i] * X[i, :] per group code (rows coded -1 are skipped); "
          "returns n_groups x p.");
}

}  // namespace orvan::bind
