/*
 * Binds a weighted sum of columns per group code and a plain column sum, both computed on the raw
 * arrays with the GIL released after the arguments are checked.
 */
#include "common.hpp"
#include "registry.hpp"

#include "orvan/group.hpp"

namespace orvan::bind {

namespace {

OutMat group_sum(CAny values, CodeArray codes, std::int64_t n_groups, std::optional<CVec> weights) {
    need("values", values);
    if (values.ndim() != 1 && values.ndim() != 2) fail("values must be 1-D or 2-D.");
    const std::size_t n = values.shape(0);
    // A 1-D array counts as one column, so its result has the shape n_groups x 1.
    const std::size_t k = values.ndim() == 2 ? values.shape(1) : 1;
    check_count("n_groups", n_groups, n);
    check_table("n_groups", {static_cast<std::uint64_t>(n_groups), k}, sizeof(double));
    const auto g = static_cast<std::size_t>(n_groups);
    check_len("codes", codes, n);
    if (weights) check_len("weights", *weights, n);
    // The codes pick rows of `out`, so they are checked against g before the kernel runs.
    check_codes("codes", codes, g);
    std::vector<double> out(g * k);
    {
        nb::gil_scoped_release release;
        group::weighted_group_sum(values.data(), n, k, codes.data(), g, weights ? weights->data() : nullptr,
                                  out.data());
    }
    return mat_out(std::move(out), g, k);
}

double column_sum(CVec values) {
    const std::size_t n = need("values", values).shape(0);
    // The release lasts to the end of the function. The result is a plain double, which nanobind
    // turns into a Python float after the GIL is back.
    nb::gil_scoped_release release;
    return group::column_sum(values.data(), n);
}

}  // namespace

void register_group(nb::module_& m) {
    m.def("group_sum", &group_sum, nb::arg("values"), nb::arg("codes"), nb::arg("n_groups"),
          nb::arg("weights") = nb::none(),
          "Weighted sums of the columns of `values` (n or n x k) per group code; returns n_groups x k.");
    m.def("column_sum", &column_sum, nb::arg("values"),
          "The sum of a column read as float64, with the bits numpy.sum gives a contiguous float64 "
          "array (its pairwise tree), on several threads.");
}

}  // namespace orvan::bind
