/*
 * Counts degrees of freedom and sampling units per domain, and scans masks of kept rows together
 * with their weights or values, for Python callers. A binding takes the row count n from one
 * array, checks the others against it, allocates its output and then calls one ttest kernel on raw
 * pointers with the GIL released. Results and range errors are turned into Python objects after
 * that block ends, when the GIL is held again. An absent optional array reaches the kernel as a
 * null pointer. No state is kept between calls; register_ttest ties the functions to their Python
 * names and defaults.
 */
#include "common.hpp"
#include "fresh_array.hpp"
#include "registry.hpp"

#include <nanobind/stl/tuple.h>

#include "orvan/ttest.hpp"

namespace orvan::bind {

namespace {

// The degrees of freedom per domain and, where `units` is not null, the PSUs
// each domain's rows lie in.
std::vector<double> domain_counts(const std::optional<CodeArray>& psu,
                                  const std::optional<CodeArray>& stratum,
                                  const std::optional<CodeArray>& domain, std::int64_t n_domains,
                                  std::vector<std::int64_t>* units,
                                  const std::optional<CBytes>& kept = std::nullopt) {
    if (!psu && !stratum && !domain)
        fail("psu, stratum or domain codes are needed: they give the rows to count.");
    // The first array present, in the order psu, stratum, domain, sets the row count n; the ones
    // after it must have the same length. With psu absent and stratum of 500 rows, domain must
    // also have 500.
    const std::size_t n =
        psu ? need("psu", *psu).shape(0)
            : (stratum ? need("stratum", *stratum).shape(0) : need("domain", *domain).shape(0));
    if (stratum) check_len("stratum", *stratum, n);
    if (kept) check_len("kept", need("kept", *kept), n);
    if (domain) {
        check_len("domain", *domain, n);
        check_count("n_domains", n_domains, n);
    } else if (n_domains != 1) {
        // Without codes the rows form a single domain, so any other count would ask for results no
        // row could belong to.
        fail("n_domains must be 1 when no domain codes are given.");
    }
    const auto g = static_cast<std::size_t>(n_domains);
    // The codes are held against g before the kernel sees them, because the output has exactly g
    // entries and the kernel gets the codes as a bare pointer.
    if (domain) check_codes("domain", *domain, g);
    std::vector<double> out(g);
    // The caller hands in an empty vector; it must get its g entries here, before units->data() is
    // passed on below.
    if (units) units->assign(g, 0);
    {
        // The braces end the release before the return, so that the callers can wrap the vectors
        // into NumPy arrays with the GIL held.
        nb::gil_scoped_release release;
        ttest::domain_degrees_of_freedom(stratum ? stratum->data() : nullptr, psu ? psu->data() : nullptr,
                                         domain ? domain->data() : nullptr, n, g, out.data(),
                                         units ? units->data() : nullptr, kept ? kept->data() : nullptr);
    }
    return out;
}

OutVec ttest_domain_df(std::optional<CodeArray> psu, std::optional<CodeArray> stratum,
                       std::optional<CodeArray> domain, std::int64_t n_domains) {
    // The null units pointer means that PSU counts are not asked for, and the default of kept
    // leaves the mask out, so the kernel gets null for both.
    return vec_out(domain_counts(psu, stratum, domain, n_domains, nullptr));
}

std::tuple<OutVec, OutVec> ttest_domain_units(std::optional<CodeArray> psu, std::optional<CodeArray> stratum,
                                              std::optional<CodeArray> domain, std::int64_t n_domains,
                                              std::optional<CBytes> kept) {
    std::vector<std::int64_t> units;
    std::vector<double> df = domain_counts(psu, stratum, domain, n_domains, &units, kept);
    // The integer counts are copied into doubles so that both results are float64 arrays of one
    // entry per domain: counts 3 and 0 become 3.0 and 0.0. A double holds such counts exactly up
    // to 2^53.
    return {vec_out(std::move(df)), vec_out(std::vector<double>(units.begin(), units.end()))};
}

OutCodes units_of_weight(std::optional<CodeArray> unit, CVec w, std::optional<CodeArray> domain,
                         std::int64_t n_domains, std::optional<CBytes> kept) {
    // The weights are the one required array here, so they set n; unit, kept and domain may each
    // be absent.
    const std::size_t n = need("w", w).shape(0);
    if (unit) check_len("unit", *unit, n);
    if (kept) check_len("kept", need("kept", *kept), n);
    if (domain) {
        check_len("domain", *domain, n);
        check_count("n_domains", n_domains, n);
        check_codes("domain", *domain, static_cast<std::size_t>(n_domains));
    } else if (n_domains != 1) {
        fail("n_domains must be 1 when no domain codes are given.");
    }
    // One entry per domain. Without domain codes n_domains has been held to 1 above, so the result
    // then has a single entry.
    std::vector<std::int64_t> out(static_cast<std::size_t>(n_domains));
    {
        nb::gil_scoped_release release;
        ttest::units_of_weight(unit ? unit->data() : nullptr, w.data(), domain ? domain->data() : nullptr, n,
                               out.size(), out.data(), kept ? kept->data() : nullptr);
    }
    return codes_out(std::move(out));
}

// The rows kept and their weights: (the rows kept of non-zero weight, one
// bool per row; rows kept; rows kept of non-zero weight; their weights' sum;
// with codes, those rows per code 0..k-1; with cells, the rows kept per
// cell 0..n_cells-1; None where not asked).
nb::tuple kept_weights(const CBytes& kept, CVec w, std::optional<CodeArray> codes, std::int64_t k,
                       std::optional<CodeArray> cells, std::int64_t n_cells) {
    // The mask sets the row count, and the weights and both code columns must match it row for
    // row.
    const std::size_t n = need("kept", kept).shape(0);
    check_len("w", need("w", w), n);
    if (codes) check_len("codes", need("codes", *codes), n);
    if (cells) check_len("cells", need("cells", *cells), n);
    // Both counts are checked even when their codes are absent. The check must come before the
    // casts below, where -1 would turn into a huge unsigned size.
    if (k < 0 || n_cells < 0) fail("k and n_cells must be 0 or more.");
    FreshArray<bool> carries(n);
    // Without codes the table is empty, whatever k says, so the size handed to the kernel is 0
    // together with the null pointer.
    std::vector<std::int64_t> counts(codes ? static_cast<std::size_t>(k) : 0, 0);
    std::vector<std::int64_t> in_cells(cells ? static_cast<std::size_t>(n_cells) : 0, 0);
    ttest::KeptWeights f;
    {
        nb::gil_scoped_release release;
        // The kernel writes the bool array through a byte pointer. This relies on a bool taking
        // one byte and on the kernel storing nothing but 0 or 1 there.
        f = ttest::kept_weights(kept.data(), w.data(), n, reinterpret_cast<std::uint8_t*>(carries.p),
                                codes ? codes->data() : nullptr, counts.size(),
                                codes ? counts.data() : nullptr, cells ? cells->data() : nullptr,
                                in_cells.size(), cells ? in_cells.data() : nullptr);
    }
    // The codes are not range checked before the pass, unlike the domain codes above; the kernel
    // reports a bad one through this flag. The test stands outside the release block because fail
    // raises a Python error.
    if (f.bad) fail("a row kept holds a code outside the range of its codes.");
    // The choice between an array and None rests on whether the codes were given, not on the size
    // of the table. Codes given with k = 0 therefore yield an empty array, while absent codes
    // yield None.
    const auto out = [](bool given, std::vector<std::int64_t>&& v) -> nb::object {
        return given ? nb::cast(codes_out(std::move(v))) : nb::none();
    };
    // release() hands the mask over to Python, so carries must not be written to after this point.
    return nb::make_tuple(carries.release(), f.kept, f.weighted, f.sum,
                          out(codes.has_value(), std::move(counts)),
                          out(cells.has_value(), std::move(in_cells)));
}

// The rows kept: (rows kept; the sum of their weights, None without w;
// with cells, which codes 0..n_cells-1 they hold, None where not asked).
nb::tuple kept_held(const CBytes& kept, std::optional<CVec> w, std::optional<CodeArray> cells,
                    std::int64_t n_cells, std::optional<CBytes> may_hold) {
    const std::size_t n = need("kept", kept).shape(0);
    if (w) check_len("w", need("w", *w), n);
    if (cells) check_len("cells", need("cells", *cells), n);
    // The codes that may be held travel as bits of one 64-bit word, so a count up to 63 keeps
    // every shift below the width of the word. The bound holds even when cells is absent.
    if (n_cells < 0 || n_cells > 63) fail("n_cells must be 0 to 63.");
    // One flag per cell code, or no entries at all when cells is absent; the array is then dropped
    // and None returned in its place.
    FreshArray<bool> held(cells ? static_cast<std::size_t>(n_cells) : 0);
    // With every bit set, no code is ruled out; this stands when may_hold is not given.
    std::uint64_t may = ~std::uint64_t{0};
    if (may_hold) {
        check_len("may_hold", need("may_hold", *may_hold), static_cast<std::size_t>(n_cells));
        // The mask starts empty here and gains one bit per permitted code: may_hold of 1, 0, 1
        // sets bits 0 and 2, so may becomes 1 + 4 = 5.
        may = 0;
        for (std::int64_t c = 0; c < n_cells; ++c)
            if (may_hold->data()[c]) may |= std::uint64_t{1} << c;
    }
    ttest::KeptHeld f;
    {
        nb::gil_scoped_release release;
        f = ttest::kept_held(kept.data(), w ? w->data() : nullptr, n, cells ? cells->data() : nullptr,
                             static_cast<std::size_t>(n_cells), reinterpret_cast<std::uint8_t*>(held.p), may);
    }
    // The sum has a value in the struct even without weights, so it is replaced by None here to
    // keep a missing w apart from weights that sum to 0.
    return nb::make_tuple(f.kept, w ? nb::cast(f.sum) : nb::none(),
                          cells ? nb::cast(held.release()) : nb::none());
}

std::tuple<std::int64_t, bool> kept_count_finite(const CBytes& kept, CVec v) {
    const std::size_t n = need("kept", kept).shape(0);
    check_len("v", need("v", v), n);
    ttest::KeptCountFinite f;
    {
        nb::gil_scoped_release release;
        f = ttest::kept_count_finite(kept.data(), v.data(), n);
    }
    // The struct is unpacked into a std::tuple, which nanobind's tuple caster (included above)
    // turns into a Python tuple.
    return {f.kept, f.finite};
}

FreshArray<bool>::Out finite_kept_rows(const CBytes& kept, CVec v) {
    const std::size_t n = need("kept", kept).shape(0);
    check_len("v", need("v", v), n);
    // The answer goes into a new array of the mask's length, so the caller's mask is not reused as
    // the output.
    FreshArray<bool> out(n);
    {
        nb::gil_scoped_release release;
        ttest::finite_kept_rows(kept.data(), v.data(), n, reinterpret_cast<std::uint8_t*>(out.p));
    }
    return out.release();
}

std::tuple<FreshArray<double>::Out, bool> kept_difference(const CBytes& kept, CVec a, CVec b) {
    // Both operands are held to the mask's length, since the kernel gets a single n for all three
    // arrays and for the output.
    const std::size_t n = need("kept", kept).shape(0);
    check_len("a", need("a", a), n);
    check_len("b", need("b", b), n);
    FreshArray<double> out(n);
    // Declared outside the release block so that the flag outlives it and can be returned next to
    // the differences.
    bool inf = false;
    {
        nb::gil_scoped_release release;
        inf = ttest::kept_difference(kept.data(), a.data(), b.data(), n, out.p);
    }
    return {out.release(), inf};
}

std::tuple<std::int64_t, std::int64_t> weight_facts(CVec w) {
    const std::size_t n = need("w", w).shape(0);
    ttest::WeightFacts f;
    {
        nb::gil_scoped_release release;
        f = ttest::weight_facts(w.data(), n);
    }
    // The order, zero first and negative second, is what callers unpack; the two counts have the
    // same type, so swapping them would go unnoticed by the compiler.
    return {f.zero, f.negative};
}

}  // namespace

// The nb::arg entries of a binding stand in the order of its C++ parameters. Adding or moving a
// parameter means changing both lists together.
void register_ttest(nb::module_& m) {
    m.def("weight_facts", &weight_facts, nb::arg("w"),
          "(rows of weight 0, rows of negative weight) of the weights w, in one threaded pass.");
    // .none() lets unit be None but gives it no default, so a caller has to pass it explicitly;
    // domain and kept default to None and may be left out.
    m.def("units_of_weight", &units_of_weight, nb::arg("unit").none(), nb::arg("w"),
          nb::arg("domain") = nb::none(), nb::arg("n_domains") = 1, nb::arg("kept") = nb::none(),
          "Per domain, the units its rows of non-zero weight lie in, capped at 2 (0, 1, or 2 for two or "
          "more); unit None: every row a unit of its own. kept (one bool per row): the rows read, the "
          "others left out unread.");
    m.def("kept_weights", &kept_weights, nb::arg("kept"), nb::arg("w"), nb::arg("codes") = nb::none(),
          nb::arg("k") = 0, nb::arg("cells") = nb::none(), nb::arg("n_cells") = 0,
          "The rows kept (kept: one bool per row) and their weights w, in one threaded pass: (the rows "
          "kept of non-zero weight, one bool per row; rows kept; rows kept of non-zero weight; the sum of "
          "their weights; with codes (int32, one per row), those rows per code 0..k-1; with cells (int32, "
          "one per row), the rows kept per cell 0..n_cells-1; None where not asked). The weight of a row "
          "left out is not read.");
    m.def("kept_held", &kept_held, nb::arg("kept"), nb::arg("w").none(), nb::arg("cells") = nb::none(),
          nb::arg("n_cells") = 0, nb::arg("may_hold") = nb::none(),
          "The rows kept (kept: one bool per row), in one threaded pass: (rows kept; with w, the sum of "
          "their weights as kept_weights sums them, the same bits; with cells (int32, one per row), which "
          "codes 0..n_cells-1 (n_cells below 64) a row kept holds, n_cells bools; None where not asked). "
          "A code out of its range is not held; the values of a row left out are not read. may_hold "
          "(n_cells bools): the codes a row kept may hold, none other; the pass over the cells stops once "
          "the rows kept hold them all.");
    m.def("kept_count_finite", &kept_count_finite, nb::arg("kept"), nb::arg("v"),
          "(rows kept (kept: one bool per row); whether the value v of every row kept is finite), in one "
          "threaded pass that makes no array.");
    m.def("finite_kept_rows", &finite_kept_rows, nb::arg("kept"), nb::arg("v"),
          "The rows kept (kept: one bool per row) whose value v is finite, as a new bool array, in one "
          "threaded pass.");
    m.def("kept_difference", &kept_difference, nb::arg("kept"), nb::arg("a"), nb::arg("b"),
          "(a - b of the rows kept (kept: one bool per row), 0 for the others, whose a and b are not read; "
          "whether the difference of a row kept is infinite), in one threaded pass.");
    // psu may be None but must be passed. The three code arrays cannot all be None, as
    // domain_counts then has no row count and refuses the call.
    m.def("ttest_domain_df", &ttest_domain_df, nb::arg("psu").none(), nb::arg("stratum") = nb::none(),
          nb::arg("domain") = nb::none(), nb::arg("n_domains") = 1,
          "Design degrees of freedom per domain: distinct (stratum, PSU) pairs less strata, at least 1; "
          "0 for a domain without rows. psu None: every row a PSU of its own (stratum or domain codes "
          "then give the rows).");
    m.def("ttest_domain_units", &ttest_domain_units, nb::arg("psu").none(), nb::arg("stratum") = nb::none(),
          nb::arg("domain") = nb::none(), nb::arg("n_domains") = 1, nb::arg("kept") = nb::none(),
          "As ttest_domain_df, in the same pass: (degrees of freedom per domain, distinct (stratum, PSU) "
          "pairs per domain, or its rows where psu is None). kept (one bool per row): the rows read, the "
          "others left out unread.");
}

}  // namespace orvan::bind
