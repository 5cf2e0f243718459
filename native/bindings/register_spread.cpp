/*
 * Binds the kernels that move data between the rows kept and all rows of the design: spreading
 * per-kept-row arrays over every row, gathering or zeroing values, and counting codes. Each
 * function takes raw pointers and checks its arguments with the GIL held, releases the GIL around
 * the kernel alone, and holds it again to allocate arrays or build Python objects. spread_kept and
 * gather_rows_kept first build a KeptRows from the mask, because its count fixes the lengths of
 * the other arrays. register_spread attaches the functions to the module.
 */
#include <optional>

#include "common.hpp"
#include "fresh_array.hpp"
#include "registry.hpp"

#include "orvan/spread.hpp"

namespace orvan::bind {

namespace {

using FloatOut = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using CodeOut = nb::ndarray<nb::numpy, code_t, nb::ndim<1>>;

// The arrays of the rows kept (`kept`: one bool per row of the design) over
// every row: see orvan/spread.hpp.
nb::tuple spread_kept(const CBytes& kept, std::optional<CVec> w, std::optional<CVec> y, std::optional<CVec> x,
                      std::optional<CodeArray> cat, std::int64_t cat_fill, std::optional<CodeArray> domain,
                      std::int64_t domain_shift, std::int64_t outside, bool floats_per_row) {
    const std::uint8_t* k = need("kept", kept).data();
    const std::size_t n = kept.shape(0);
    const double* wp = w ? need("w", *w).data() : nullptr;
    const double* yp = y ? need("y", *y).data() : nullptr;
    const double* xp = x ? need("x", *x).data() : nullptr;
    const code_t* cp = cat ? need("cat", *cat).data() : nullptr;
    const code_t* dp = domain ? need("domain", *domain).data() : nullptr;
    // Tested as int64 before the cast: 2147483648 fails here with the argument's name, where a
    // bare cast would turn it into another code.
    const auto code_of = [](const char* name, std::int64_t v) {
        if (v < INT32_MIN || v > INT32_MAX) fail(std::string(name) + " lies outside the range of int32.");
        return static_cast<code_t>(v);
    };
    const code_t fill = code_of("cat_fill", cat_fill), out_code = code_of("outside", outside);
    // An optional, so that the object can be built inside the GIL-free block and still be read
    // after it.
    std::optional<spread::KeptRows> rows;
    {
        nb::gil_scoped_release release;
        rows.emplace(k, n);
    }
    // With the mask 1,0,1,1, n is 4 and m is 3: w, y and x must hold 3 values, or 4 with
    // `floats_per_row`, while cat and domain hold 3 either way.
    const std::size_t m = rows->count, mf = floats_per_row ? n : m;
    if (w) check_len("w", w->shape(0), mf);
    if (y) check_len("y", y->shape(0), mf);
    if (x) check_len("x", x->shape(0), mf);
    if (cat) check_len("cat", cat->shape(0), m);
    if (domain) check_len("domain", domain->shape(0), m);
    // Allocated while the GIL is still held, at n values each, and only for the inputs given; one
    // left empty turns into None in the returned tuple.
    std::optional<FreshArray<double>> wo, yo, xo;
    std::optional<FreshArray<code_t>> co;
    if (wp) wo.emplace(n);
    if (yp) yo.emplace(n);
    if (xp) xo.emplace(n);
    if (cp) co.emplace(n);
    // Not optional like the four above: the tuple carries domain codes even when the caller gave
    // no domains.
    FreshArray<code_t> dom(n);
    {
        nb::gil_scoped_release release;
        spread::Spread job;
        // The two tables run in the same order (w, y, x), so one index picks the input, its output
        // and its slot in the job; an absent input leaves its slot as Spread made it.
        const double* src[3] = {wp, yp, xp};
        std::optional<FreshArray<double>>* outs[3] = {&wo, &yo, &xo};
        for (int a = 0; a < 3; ++a)
            if (src[a]) {
                job.floats[a] = src[a];
                job.floats_out[a] = (*outs[a])->p;
            }
        job.floats_per_row = floats_per_row;
        job.cat = cp;
        job.cat_out = co ? co->p : nullptr;
        job.cat_fill = fill;
        job.domain = dp;
        job.domain_shift = domain_shift;
        job.outside = out_code;
        job.domain_out = dom.p;
        spread::spread_rows(*rows, job);
    }
    // Builds Python objects, so it must run after the block above has taken the GIL back.
    const auto opt_float = [](std::optional<FreshArray<double>>& a) -> nb::object {
        return a ? nb::cast(a->release()) : nb::none();
    };
    nb::object cat_out = co ? nb::cast(co->release()) : nb::none();
    return nb::make_tuple(opt_float(wo), opt_float(yo), opt_float(xo), cat_out, dom.release());
}

// The values of the rows kept, 0 at the rows left out (see orvan/spread.hpp).
FloatOut kept_values(const CBytes& kept, const CVec& a) {
    const std::uint8_t* k = need("kept", kept).data();
    const std::size_t n = kept.shape(0);
    const double* ap = need("a", a).data();
    // Here `a` runs over all rows of the design, unlike the inputs of spread_kept, so the mask's
    // own length is the one to match.
    check_len("a", a.shape(0), n);
    FreshArray<double> out(n);
    {
        nb::gil_scoped_release release;
        spread::kept_values(k, ap, out.p, n);
    }
    return out.release();
}

// The values (or codes) of the rows kept, in row order (see orvan/spread.hpp).
template <typename T, typename In>
nb::ndarray<nb::numpy, T, nb::ndim<1>> gather_rows_kept(const CBytes& kept, const In& a) {
    const std::uint8_t* k = need("kept", kept).data();
    const std::size_t n = kept.shape(0);
    const T* ap = need("a", a).data();
    check_len("a", a.shape(0), n);
    // Two GIL-free steps with an allocation between them: the output can be sized only once the
    // rows kept are counted. The mask 1,0,1 over 5,6,7 gives a count of 2 and the output 5,7.
    std::optional<spread::KeptRows> rows;
    {
        nb::gil_scoped_release release;
        rows.emplace(k, n);
    }
    FreshArray<T> out(rows->count);
    {
        nb::gil_scoped_release release;
        spread::gather_kept(*rows, ap, out.p);
    }
    return out.release();
}

// T must be named because it appears only in the result and the body; In is deduced from the
// argument.
FloatOut gather_kept(const CBytes& kept, const CVec& a) { return gather_rows_kept<double>(kept, a); }

CodeOut gather_kept_codes(const CBytes& kept, const CodeArray& a) {
    return gather_rows_kept<code_t>(kept, a);
}

// How many rows kept hold each code 0..k-1 (see orvan/spread.hpp).
OutCodes kept_code_counts(const CBytes& kept, std::optional<CodeArray> codes, std::int64_t k) {
    const std::uint8_t* kp = need("kept", kept).data();
    const std::size_t n = kept.shape(0);
    // A null pointer tells the kernel that there are no codes, in which case each row counts under
    // code 0.
    const code_t* cp = codes ? need("codes", *codes).data() : nullptr;
    if (codes) check_len("codes", *codes, n);
    // Must come before the cast to size_t below, which would turn -1 into a huge count.
    if (k < 0) fail("k must be 0 or more.");
    std::vector<std::int64_t> counts;
    bool ok = false;
    {
        nb::gil_scoped_release release;
        ok = spread::kept_code_counts(kp, cp, n, static_cast<std::size_t>(k), counts);
    }
    // The kernel reports a bad code by its return value, so the error is raised here, with the GIL
    // held again.
    if (!ok) fail("a row kept holds a code outside 0.." + std::to_string(k - 1) + ".");
    return codes_out(std::move(counts));
}

}  // namespace

void register_spread(nb::module_& m) {
    // With the defaults and no domains, a row kept gets domain code 0 and a row left out gets 1,
    // so the two groups stay apart. The nb::arg names attach by position and must follow the
    // parameter order of the C++ function.
    m.def("spread_kept", &spread_kept, nb::arg("kept"), nb::arg("w") = nb::none(), nb::arg("y") = nb::none(),
          nb::arg("x") = nb::none(), nb::arg("cat") = nb::none(), nb::arg("cat_fill") = 0,
          nb::arg("domain") = nb::none(), nb::arg("domain_shift") = 0, nb::arg("outside") = 1,
          nb::arg("floats_per_row") = false,
          "The arrays of the rows kept (w, y, x: float64; cat, domain: int32 codes; one value per row "
          "kept) over every row of the design (`kept`: one bool per row): (w, y, x, cat, domain), each "
          "one value per row. A row left out weighs 0, holds 0 in y and x and `cat_fill` in cat; the "
          "domain code of a row kept is its domain less `domain_shift` (0 without domains), of a row "
          "left out `outside`. With `floats_per_row`, w, y and x hold one value per row instead (the "
          "rows left out read 0 whatever they hold). None where an array was not given (the domain "
          "codes always).");
    m.def("gather_kept_codes", &gather_kept_codes, nb::arg("kept"), nb::arg("a"),
          "`gather_kept` of int32 codes: the codes of the rows kept, in row order.");
    m.def("kept_values", &kept_values, nb::arg("kept"), nb::arg("a"),
          "`a` (float64, one value per row) at the rows kept (`kept`: one bool per row) and 0 at the "
          "rows left out, a new array made in one pass on all cores.");
    m.def("gather_kept", &gather_kept, nb::arg("kept"), nb::arg("a"),
          "The values of `a` (float64, one per row) at the rows kept (`kept`: one bool per row), in row "
          "order: a new array of one value per row kept, made in one pass on all cores.");
    m.def("kept_code_counts", &kept_code_counts, nb::arg("kept"), nb::arg("codes") = nb::none(),
          nb::arg("k") = 1,
          "How many rows kept (`kept`: one bool per row) hold each code 0..k-1 (`codes`: int32, one per "
          "row; None: every row holds code 0), as int64, in one pass on all cores.");
}

}  // namespace orvan::bind
