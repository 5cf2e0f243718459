/*
 * Binds the weighted totals of several weight columns, split by domain and category, as one Python
 * function. It checks the sizes, columns and codes first, then runs a single core call without the
 * GIL that fills two flat tables, and returns these as arrays together with the exponents of their
 * scale.
 */
#include "common.hpp"
#include "registry.hpp"

#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "orvan/replicate.hpp"

namespace orvan::bind {

namespace {

std::tuple<nb::ndarray<nb::numpy, double>, OutMat, int, int> replicate_totals(
    std::vector<CVec> columns, std::optional<CVec> y, std::optional<CVec> x, std::optional<CodeArray> domain,
    std::int64_t n_domains, std::optional<CodeArray> category, std::int64_t n_categories) {
    if (columns.empty()) fail("at least one weight column is required.");
    if (n_domains < 1) fail("n_domains must be 1 or more.");
    if (n_categories < 1) fail("n_categories must be 1 or more.");
    // Column 0 sets the row count that the other columns, y, x and both code arrays must match.
    const std::size_t n = need("weight column 0", columns[0]).shape(0);
    check_count("n_domains", n_domains, n);
    check_count("n_categories", n_categories, n);
    // Checked before K * C * W sizes an allocation: 1000 domains, 50 categories and 80 columns
    // make 4,000,000 doubles, or 32 MB. The denominators need no check of their own, since K * W
    // cannot exceed this.
    check_table(
        "n_domains",
        {static_cast<std::uint64_t>(n_domains), static_cast<std::uint64_t>(n_categories), columns.size()},
        sizeof(double));
    std::vector<const double*> ptrs;
    ptrs.reserve(columns.size());
    for (std::size_t r = 0; r < columns.size(); ++r) {
        // Named by position so that an error tells which column has the wrong length.
        const std::string name = "weight column " + std::to_string(r);
        check_len(name.c_str(), columns[r], n);
        ptrs.push_back(columns[r].data());
    }
    if (y) check_len("y", *y, n);
    if (x) check_len("x", *x, n);
    const auto K = static_cast<std::size_t>(n_domains);
    const auto C = static_cast<std::size_t>(n_categories);
    if (domain) {
        check_len("domain", *domain, n);
        check_codes("domain", *domain, K);
    } else if (K != 1) {
        fail("n_domains must be 1 without domain codes.");
    }
    if (category) {
        check_len("category", *category, n);
        check_codes("category", *category, C);
    } else if (C != 1) {
        fail("n_categories must be 1 without category codes.");
    }
    const std::size_t W = ptrs.size();
    std::vector<double> num(K * C * W), den(K * W);
    replicate::TotalsScale sc;
    {
        nb::gil_scoped_release release;
        // An argument left out reaches the core as a null pointer.
        sc = replicate::weighted_totals(ptrs, n, y ? y->data() : nullptr, x ? x->data() : nullptr,
                                        domain ? domain->data() : nullptr, K,
                                        category ? category->data() : nullptr, C, num.data(), den.data());
    }
    // The exponents must travel with the tables, whose entries are the totals only up to those
    // powers of two.
    return {to_numpy<double>(std::move(num), {K, C, W}), mat_out(std::move(den), K, W), sc.num_exp,
            sc.den_exp};
}

}  // namespace

void register_replicate(nb::module_& m) {
    m.def("replicate_totals", &replicate_totals, nb::arg("columns"), nb::arg("y") = nb::none(),
          nb::arg("x") = nb::none(), nb::arg("domain") = nb::none(), nb::arg("n_domains") = 1,
          nb::arg("category") = nb::none(), nb::arg("n_categories") = 1,
          "Weighted totals per weight column: numerators (K, C, W) of y by domain and category, "
          "denominators (K, W) of x by domain, and the powers of two they stand at (num_exp, den_exp: "
          "not 0 where the totals, leaving the doubles' safe range, were formed from scaled weights, "
          "y and x).");
}

}  // namespace orvan::bind
