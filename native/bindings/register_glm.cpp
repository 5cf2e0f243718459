#include "common.hpp"
#include "registry.hpp"

#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "orvan/glm.hpp"

namespace orvan::bind {

namespace {

std::tuple<OutMat, OutVec> glm_crossprod(CMat X, CVec w, std::optional<CVec> z) {
    const std::size_t n = need("X", X).shape(0);
    const std::size_t p = X.shape(1);
    check_table("X", {p, p}, sizeof(double));
    check_len("w", w, n);
    if (z) check_len("z", *z, n);
    std::vector<double> xtwx(p * p), xtwz(p, 0.0);
    {
        nb::gil_scoped_release release;
        glm::weighted_crossprod(X.data(), n, p, w.data(), z ? z->data() : nullptr, xtwx.data(), xtwz.data());
    }
    return {mat_out(std::move(xtwx), p, p), vec_out(std::move(xtwz))};
}

OutMat glm_score_totals(CMat X, CVec r, CCodes group, std::int64_t n_groups) {
    const std::size_t n = need("X", X).shape(0);
    const std::size_t p = X.shape(1);
    check_count("n_groups", n_groups, n);
    check_table("n_groups", {static_cast<std::uint64_t>(n_groups), p}, sizeof(double));
    const auto G = static_cast<std::size_t>(n_groups);
    check_len("r", r, n);
    check_len("group", group, n);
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

// Column pointers of the model columns, each checked to hold n values.
std::vector<const double*> column_ptrs(const std::vector<CVec>& columns, std::size_t n) {
    std::vector<const double*> ptrs;
    ptrs.reserve(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const std::string name = "columns[" + std::to_string(j) + "]";
        check_len(name.c_str(), columns[j], n);
        ptrs.push_back(columns[j].data());
    }
    return ptrs;
}

glm::Family family_of(int code) {
    if (code < 0 || code > 4) fail("family code must lie in 0..4, got " + std::to_string(code) + ".");
    return static_cast<glm::Family>(code);
}

glm::Link link_of(int code) {
    if (code < 0 || code > 4) fail("link code must lie in 0..4, got " + std::to_string(code) + ".");
    return static_cast<glm::Link>(code);
}

nb::tuple glm_irls_pass(std::vector<CVec> columns, CVec y, CVec w, CVec beta, int family, int link,
                        bool accumulate) {
    const std::size_t n = need("y", y).shape(0);
    const std::size_t p = columns.size();
    check_table("columns", {p, p}, sizeof(double));
    check_len("w", w, n);
    check_len("beta", beta, p);
    const auto ptrs = column_ptrs(columns, n);
    const glm::Family f = family_of(family);
    const glm::Link l = link_of(link);
    std::vector<double> xtwx(accumulate ? p * p : 0), xtwz(accumulate ? p : 0);
    glm::PassStats s;
    {
        nb::gil_scoped_release release;
        s = glm::irls_pass(ptrs.data(), n, p, y.data(), w.data(), beta.data(), f, l, accumulate, xtwx.data(),
                           xtwz.data());
    }
    nb::object m = nb::none(), v = nb::none();
    if (accumulate) {
        m = nb::cast(mat_out(std::move(xtwx), p, p));
        v = nb::cast(vec_out(std::move(xtwz)));
    }
    return nb::make_tuple(s.deviance, s.working_weight_sum, s.n_nonfinite, m, v);
}

nb::dict glm_final_pass(std::vector<CVec> columns, CVec y, CVec w, CVec beta, int family, int link,
                        double null_mu, std::optional<CCodes> group, std::int64_t n_groups, bool bread,
                        bool deviance, bool null_deviance, bool pearson) {
    const std::size_t n = need("y", y).shape(0);
    const std::size_t p = columns.size();
    check_table("columns", {p, p}, sizeof(double));
    check_len("w", w, n);
    check_len("beta", beta, p);
    const auto ptrs = column_ptrs(columns, n);
    const glm::Family f = family_of(family);
    const glm::Link l = link_of(link);
    const std::int64_t* codes = nullptr;
    std::size_t G = 0;
    if (group) {
        check_count("n_groups", n_groups, n);
        check_table("n_groups", {static_cast<std::uint64_t>(n_groups), p}, sizeof(double));
        check_len("group", *group, n);
        codes = group->data();
        for (std::size_t i = 0; i < n; ++i) {
            if (codes[i] < -1 || codes[i] >= n_groups) {
                fail("group code " + std::to_string(codes[i]) + " at row " + std::to_string(i) +
                     " is outside -1.." + std::to_string(n_groups - 1) + ".");
            }
        }
        G = static_cast<std::size_t>(n_groups);
    }
    glm::FinalWants want;
    want.bread = bread;
    want.deviance = deviance;
    want.null_deviance = null_deviance;
    want.pearson = pearson;
    std::vector<double> info(bread ? p * p : 0), totals(G * p);
    glm::FinalStats s;
    {
        nb::gil_scoped_release release;
        s = glm::final_pass(ptrs.data(), n, p, y.data(), w.data(), beta.data(), f, l, null_mu, codes, G, want,
                            info.data(), totals.data());
    }
    nb::dict out;
    out["bread"] = bread ? nb::cast(mat_out(std::move(info), p, p)) : nb::none();
    out["totals"] = mat_out(std::move(totals), G, p);
    out["deviance"] = s.deviance;
    out["null_deviance"] = s.null_deviance;
    out["weight_sum"] = s.weight_sum;
    out["pearson_sum"] = s.pearson_sum;
    out["pearson_sq"] = s.pearson_sq;
    out["n_nonfinite"] = s.n_nonfinite;
    return out;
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
    m.def("glm_irls_pass", &glm_irls_pass, nb::arg("columns"), nb::arg("y"), nb::arg("w"), nb::arg("beta"),
          nb::arg("family"), nb::arg("link"), nb::arg("accumulate") = true,
          "One IRLS pass at beta over the model columns (family and link as codes 0..4): "
          "(deviance, working weight sum, non-finite rows, X'WX or None, X'W(z - eta) or None).");
    m.def("glm_final_pass", &glm_final_pass, nb::arg("columns"), nb::arg("y"), nb::arg("w"), nb::arg("beta"),
          nb::arg("family"), nb::arg("link"), nb::arg("null_mu"), nb::arg("group") = nb::none(),
          nb::arg("n_groups") = 0, nb::arg("bread") = true, nb::arg("deviance") = true,
          nb::arg("null_deviance") = true, nb::arg("pearson") = true,
          "The pass at the solution: information matrix, score totals per group code, deviance, "
          "null deviance and Pearson moments, as a dict (the parts not asked for are None or 0).");
}

}  // namespace orvan::bind
