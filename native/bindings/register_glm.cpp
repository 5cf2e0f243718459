/*
 * Exposes the GLM kernels to Python. Each binding checks its arguments while it holds the GIL,
 * allocates the result buffers it needs, runs one kernel with the GIL released, and builds the
 * Python results once the GIL is back. The two passes over model columns share pass_input, which
 * turns the columns into raw pointers and a Reading; glm_influence_of_rows builds the same two
 * pieces itself. These pointers borrow from the argument arrays, which therefore have to outlive
 * the kernel call. The row scores that glm_final_pass can return are the input of
 * glm_influence_of_rows.
 */
#include "common.hpp"
#include "fresh_array.hpp"
#include "registry.hpp"

#include <cmath>
#include <cstdint>

#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "orvan/glm.hpp"
#include "orvan/parallel.hpp"

namespace orvan::bind {

namespace {

// The p x p size is checked before anything that large is allocated. xtwz starts at 0 and the
// kernel gets a null z when none is given, so the caller then receives p zeros and not None.
std::tuple<OutMat, OutVec> glm_crossprod(CMat X, CVec w, std::optional<CVec> z) {
    const std::size_t n = need("X", X).shape(0);
    const std::size_t p = X.shape(1);
    check_table("X", {p, p}, sizeof(double));
    check_len("w", w, n);
    if (z) check_len("z", *z, n);
    std::vector<double> xtwx(p * p), xtwz(p, 0.0);
    {
        // No Python object may be made or touched inside these braces. The closing brace takes the
        // GIL back before mat_out and vec_out build the arrays.
        nb::gil_scoped_release release;
        glm::weighted_crossprod(X.data(), n, p, w.data(), z ? z->data() : nullptr, xtwx.data(), xtwz.data());
    }
    return {mat_out(std::move(xtwx), p, p), vec_out(std::move(xtwz))};
}

// Every int32 group code in -1..n_groups-1: one loop without a branch (that
// the compiler runs on wide registers) first, the row named only when a code
// is outside.
void check_unit_codes(const std::int32_t* codes, std::size_t n, std::int64_t n_groups) {
    // top is n_groups clamped to int32, so the loop compares 32-bit values only. With n_groups = 3
    // the codes -1, 0, 1 and 2 pass and 3 sets `outside`. A count above INT32_MAX is clamped, and
    // then the code INT32_MAX is flagged although it is valid.
    const std::int32_t top = n_groups > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(n_groups);
    int outside = 0;
    // The bitwise | evaluates both comparisons; || would bring a branch back into the loop.
    for (std::size_t i = 0; i < n; ++i) outside |= (codes[i] < -1) | (codes[i] >= top);
    // After a clamp the quick answer may be wrong, so the loop below decides: there codes[i] is
    // widened to int64 and compared with the true n_groups.
    if (!outside && n_groups <= INT32_MAX) return;
    for (std::size_t i = 0; i < n; ++i) {
        if (codes[i] < -1 || codes[i] >= n_groups) {
            fail("group code " + std::to_string(codes[i]) + " at row " + std::to_string(i) +
                 " is outside -1.." + std::to_string(n_groups - 1) + ".");
        }
    }
}

// The codes pick rows of a G x p table, so their range is checked before the kernel runs; -1 is
// let through for the rows to skip. The count and the table size are checked before the cast to
// size_t and the allocation that depend on them.
OutMat glm_score_totals(CMat X, CVec r, CodeArray group, std::int64_t n_groups) {
    const std::size_t n = need("X", X).shape(0);
    const std::size_t p = X.shape(1);
    check_count("n_groups", n_groups, n);
    check_table("n_groups", {static_cast<std::uint64_t>(n_groups), p}, sizeof(double));
    const auto G = static_cast<std::size_t>(n_groups);
    check_len("r", r, n);
    check_len("group", group, n);
    const std::int32_t* codes = group.data();
    check_unit_codes(codes, n, n_groups);
    std::vector<double> out(G * p);
    {
        nb::gil_scoped_release release;
        glm::score_totals(X.data(), n, p, r.data(), codes, G, out.data());
    }
    return mat_out(std::move(out), G, p);
}

// Column pointers of the model columns, each checked to hold n values or one
// value (a repeated column, read at that value on every row: marked in
// `repeated`, left empty when no column is).
std::vector<const double*> column_ptrs(const std::vector<CVec>& columns, std::size_t n,
                                       std::vector<unsigned char>& repeated) {
    // The pointers borrow from `columns` and copy nothing, so the arrays have to stay alive as
    // long as the result is used.
    std::vector<const double*> ptrs;
    ptrs.reserve(columns.size());
    repeated.assign(columns.size(), 0);
    bool any = false;
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const std::string name = "columns[" + std::to_string(j) + "]";
        // With n = 1 a column of one value already has full length and counts as an ordinary
        // column. With n = 5, column lengths 5, 1, 5 give repeated = {0, 1, 0}, and a length of 3
        // goes to check_len, which names the column in its message.
        if (n != 1 && need(name.c_str(), columns[j]).shape(0) == 1) {
            repeated[j] = 1;
            any = true;
        } else {
            check_len(name.c_str(), columns[j], n);
        }
        ptrs.push_back(columns[j].data());
    }
    // Empty means that no column is repeated. The callers test empty() and leave Reading::repeated
    // at its default in that case.
    if (!any) repeated.clear();
    return ptrs;
}

// The range is checked first because the cast accepts an int outside 0..4 without complaint.
glm::Family family_of(int code) {
    if (code < 0 || code > 4) fail("family code must lie in 0..4, got " + std::to_string(code) + ".");
    return static_cast<glm::Family>(code);
}

// How the pass reads the columns: centres and scales (p each, finite, scales
// not 0), the weight factor (finite, above 0), threads for n rows.
glm::Reading reading_of(const std::optional<CVec>& centre, const std::optional<CVec>& scale,
                        double weight_factor, std::size_t n, std::size_t p) {
    // The Reading keeps bare pointers into centre and scale, so the caller's arrays have to live
    // until the kernel has returned. An array that is not given leaves the Reading's default in
    // place.
    glm::Reading rd;
    if (centre) {
        check_len("centre", *centre, p);
        for (std::size_t j = 0; j < p; ++j)
            if (!std::isfinite(centre->data()[j])) fail("centre[" + std::to_string(j) + "] is not finite.");
        rd.centre = centre->data();
    }
    if (scale) {
        check_len("scale", *scale, p);
        for (std::size_t j = 0; j < p; ++j) {
            const double v = scale->data()[j];
            // A scale of 0 would turn the column into zeros and make X'WX singular, so it is
            // refused along with NaN and the infinities.
            if (!std::isfinite(v) || v == 0.0)
                fail("scale[" + std::to_string(j) + "] must be finite and not 0.");
        }
        rd.scale = scale->data();
    }
    if (!std::isfinite(weight_factor) || !(weight_factor > 0.0))
        fail("weight_factor must be finite and above 0.");
    rd.weight_factor = weight_factor;
    rd.threads = parallel::threads_for(n);
    return rd;
}

// Same rule as family_of: the code is checked before the unchecked cast.
glm::Link link_of(int code) {
    if (code < 0 || code > 4) fail("link code must lie in 0..4, got " + std::to_string(code) + ".");
    return static_cast<glm::Link>(code);
}

// What a pass over the model's rows reads, every length checked: n rows of y,
// w and the p columns (as pointers; `repeated` marks a column of one value),
// p coefficients, the family and link, and how the columns are read.
struct PassInput {
    std::size_t n = 0, p = 0;
    // reading.repeated points into this vector. Moving a PassInput keeps the vector's heap buffer
    // and so the pointer; a copy's reading would still point at the original's buffer.
    std::vector<unsigned char> repeated;
    // One pointer per column into the caller's arrays, with nothing here to keep those arrays
    // alive.
    std::vector<const double*> ptrs;
    glm::Family family{};
    glm::Link link{};
    glm::Reading reading;
};

PassInput pass_input(const std::vector<CVec>& columns, const CVec& y, const CVec& w, const CVec& beta,
                     int family, int link, const std::optional<CVec>& centre,
                     const std::optional<CVec>& scale, double weight_factor) {
    PassInput in;
    // n comes from y and p from the number of columns; the other lengths are held against these
    // two.
    in.n = need("y", y).shape(0);
    in.p = columns.size();
    // Both callers may allocate an information matrix of p x p, so its size is checked here once
    // for both.
    check_table("columns", {in.p, in.p}, sizeof(double));
    check_len("w", w, in.n);
    check_len("beta", beta, in.p);
    in.ptrs = column_ptrs(columns, in.n, in.repeated);
    in.family = family_of(family);
    in.link = link_of(link);
    in.reading = reading_of(centre, scale, weight_factor, in.n, in.p);
    // Set only after column_ptrs has finished with the vector, since resizing could move its
    // buffer. Returning `in` does not move that buffer.
    if (!in.repeated.empty()) in.reading.repeated = in.repeated.data();
    return in;
}

// The arrays are taken by value, which keeps them alive until the function returns, and with them
// the pointers that pass_input stores.
nb::tuple glm_irls_pass(std::vector<CVec> columns, CVec y, CVec w, CVec beta, int family, int link,
                        bool accumulate, std::optional<CVec> centre, std::optional<CVec> scale,
                        double weight_factor, std::optional<CodeArray> group, std::int64_t n_groups,
                        std::optional<double> null_mu, bool pearson, bool extras, bool information) {
    const PassInput in = pass_input(columns, y, w, beta, family, link, centre, scale, weight_factor);
    const std::size_t n = in.n, p = in.p;
    glm::PassExtras ex;
    std::size_t G = 0;
    if (group) {
        check_count("n_groups", n_groups, n);
        check_len("group", *group, n);
        G = static_cast<std::size_t>(n_groups);
        // The per-group table is capped here, while glm_final_pass only puts its own through
        // check_table. At the 65536 named in the docstring, 20 columns allow 3276 groups (65520
        // totals), and 3277 groups (65540) fail.
        if (G * p > glm::kMaxPassTotals) {
            fail("n_groups x columns must be at most " + std::to_string(glm::kMaxPassTotals) + ", got " +
                 std::to_string(G * p) + ".");
        }
        const std::int32_t* codes = group->data();
        check_unit_codes(codes, n, n_groups);
        ex.group = codes;
        ex.n_groups = G;
    }
    // The optional itself is the switch, so a null_mu of 0 still asks for the null deviance.
    if (null_mu) {
        ex.null_deviance = true;
        ex.null_mu = *null_mu;
    }
    ex.pearson = pearson;
    ex.information = information;
    // Buffers that were not asked for have size 0. The kernel learns this from `accumulate` and
    // from the null totals pointer, so the sizes here and the arguments of the call below have to
    // change together.
    std::vector<double> xtwx(accumulate ? p * p : 0), xtwz(accumulate ? p : 0), totals(G * p);
    glm::PassStats s;
    {
        nb::gil_scoped_release release;
        s = glm::irls_pass(in.ptrs.data(), n, p, y.data(), w.data(), beta.data(), in.family, in.link,
                           accumulate, xtwx.data(), xtwz.data(), in.reading, ex,
                           group ? totals.data() : nullptr);
    }
    // With accumulate but without information, X'WX stays None while X'W(z - eta) is still
    // returned.
    nb::object m = nb::none(), v = nb::none();
    if (accumulate) {
        if (information) m = nb::cast(mat_out(std::move(xtwx), p, p));
        v = nb::cast(vec_out(std::move(xtwz)));
    }
    // Callers unpack five values without extras and six with them. The group totals leave only
    // through the dict, so a group is of use to the caller only together with extras.
    if (!extras) return nb::make_tuple(s.deviance, s.working_weight_sum, s.n_nonfinite, m, v);
    nb::dict more;
    more["totals"] = group ? nb::cast(mat_out(std::move(totals), G, p)) : nb::none();
    more["null_deviance"] = s.null_deviance;
    more["weight_sum"] = s.weight_sum;
    more["pearson_sum"] = s.pearson_sum;
    more["pearson_sq"] = s.pearson_sq;
    return nb::make_tuple(s.deviance, s.working_weight_sum, s.n_nonfinite, m, v, more);
}

// Takes the same input checks and column reading as glm_irls_pass through pass_input, so the same
// arguments describe the same model in both. Each requested part is named in FinalWants, and the
// dict has the same keys whatever was asked for.
nb::dict glm_final_pass(std::vector<CVec> columns, CVec y, CVec w, CVec beta, int family, int link,
                        double null_mu, std::optional<CodeArray> group, std::int64_t n_groups, bool bread,
                        bool deviance, bool null_deviance, bool pearson, std::optional<CVec> centre,
                        std::optional<CVec> scale, double weight_factor, bool row_scores) {
    const PassInput in = pass_input(columns, y, w, beta, family, link, centre, scale, weight_factor);
    const std::size_t n = in.n, p = in.p;
    // Without a group codes stays null and G stays 0, so `totals` comes back as a 0 x p array.
    const std::int32_t* codes = nullptr;
    std::size_t G = 0;
    if (group) {
        check_count("n_groups", n_groups, n);
        check_table("n_groups", {static_cast<std::uint64_t>(n_groups), p}, sizeof(double));
        check_len("group", *group, n);
        codes = group->data();
        check_unit_codes(codes, n, n_groups);
        G = static_cast<std::size_t>(n_groups);
    }
    glm::FinalWants want;
    want.bread = bread;
    want.deviance = deviance;
    want.null_deviance = null_deviance;
    want.pearson = pearson;
    std::vector<double> info(bread ? p * p : 0);
    // With row_scores, the rows' score factors in place of the totals where
    // every row is its own group; the pass writes every entry of the one it
    // fills (the other's pages never touched).
    const bool by_rows = row_scores && codes && G == n;
    FreshArray<double> totals(G * p), scores(by_rows ? n : 0);
    glm::FinalStats s;
    {
        nb::gil_scoped_release release;
        s = glm::final_pass(in.ptrs.data(), n, p, y.data(), w.data(), beta.data(), in.family, in.link,
                            null_mu, codes, G, want, info.data(), totals.p, in.reading,
                            by_rows ? scores.p : nullptr);
    }
    nb::dict out;
    out["bread"] = bread ? nb::cast(mat_out(std::move(info), p, p)) : nb::none();
    // Only the buffer the pass filled goes to NumPy. The entries of the other were never written
    // and must not reach Python.
    out["totals"] = s.row_scores ? nb::none() : nb::cast(OutMat(totals.release(G, p)));
    out["row_scores"] = s.row_scores ? nb::cast(scores.release()) : nb::none();
    out["deviance"] = s.deviance;
    out["null_deviance"] = s.null_deviance;
    out["weight_sum"] = s.weight_sum;
    out["pearson_sum"] = s.pearson_sum;
    out["pearson_sq"] = s.pearson_sq;
    out["n_nonfinite"] = s.n_nonfinite;
    return out;
}

// Without y the kernel gets a null pointer. The four results are plain numbers, so no buffer has
// to outlive the call.
nb::tuple glm_weight_sums(CVec w, std::optional<CVec> y, double scale) {
    const std::size_t n = need("w", w).shape(0);
    if (y) check_len("y", *y, n);
    glm::WeightSums s;
    {
        nb::gil_scoped_release release;
        s = glm::weight_sums(w.data(), y ? y->data() : nullptr, n, parallel::threads_for(n), scale);
    }
    return nb::make_tuple(s.rows, s.weight, s.weighted_y, s.binary);
}

// p is fixed by the columns of totals and q by the rows of T; R and d have to agree with p. With n
// = 1000, p = 8 and q = 2 the result is 1000 x 2.
OutMat glm_influence(CMat totals, CMat R, CVec d, CMat T) {
    const std::size_t n = need("totals", totals).shape(0);
    const std::size_t p = totals.shape(1);
    if (need("R", R).shape(0) != p || R.shape(1) != p)
        fail("R must be " + std::to_string(p) + " x " + std::to_string(p) +
             ", one row and column per column of totals.");
    check_len("d", d, p);
    if (need("T", T).shape(1) != p)
        fail("T must have " + std::to_string(p) + " columns, one per column of totals.");
    const std::size_t q = T.shape(0);
    check_table("totals", {n, q}, sizeof(double));
    // The buffer is not cleared, so influence_rows has to write rows without influence as well.
    FreshArray<double> out(n * q);  // every row written by influence_rows
    {
        nb::gil_scoped_release release;
        glm::influence_rows(totals.data(), n, p, R.data(), d.data(), T.data(), q, out.p,
                            parallel::threads_for(n));
    }
    return OutMat(out.release(n, q));
}

// Stands in for glm_influence when glm_final_pass returned row scores in place of totals. The
// caller has to pass the columns, centre and scale of that pass, since each row's totals are
// formed again from them.
OutMat glm_influence_of_rows(std::vector<CVec> columns, CVec row_scores, CMat R, CVec d, CMat T,
                             std::optional<CVec> centre, std::optional<CVec> scale) {
    const std::size_t n = need("row_scores", row_scores).shape(0);
    const std::size_t p = columns.size();
    std::vector<unsigned char> repeated;
    const auto ptrs = column_ptrs(columns, n, repeated);
    if (need("R", R).shape(0) != p || R.shape(1) != p)
        fail("R must be " + std::to_string(p) + " x " + std::to_string(p) +
             ", one row and column per column.");
    check_len("d", d, p);
    if (need("T", T).shape(1) != p) fail("T must have " + std::to_string(p) + " columns, one per column.");
    const std::size_t q = T.shape(0);
    check_table("row_scores", {n, q}, sizeof(double));
    // No weights are read here, so the weight factor is a neutral 1.0. The Reading also carries
    // the thread count, which is why the kernel call below takes none. `repeated` is a local and
    // lives until the kernel is done.
    glm::Reading rd = reading_of(centre, scale, 1.0, n, p);
    if (!repeated.empty()) rd.repeated = repeated.data();
    FreshArray<double> out(n * q);  // every row written by influence_of_rows
    {
        nb::gil_scoped_release release;
        glm::influence_of_rows(ptrs.data(), row_scores.data(), n, p, rd, R.data(), d.data(), T.data(), q,
                               out.p);
    }
    return OutMat(out.release(n, q));
}

}  // namespace

// nb::arg entries match the C++ parameters by position, so a parameter added to a function has to
// be added at the same place here. The arguments after nb::kw_only() can be passed by name only.
void register_glm(nb::module_& m) {
    m.def("glm_crossprod", &glm_crossprod, nb::arg("X"), nb::arg("w"), nb::arg("z") = nb::none(),
          "Weighted cross-products of a row-major n x p matrix: (X'WX as p x p, X'Wz as p; "
          "zeros without z).");
    m.def("glm_score_totals", &glm_score_totals, nb::arg("X"), nb::arg("r"), nb::arg("group"),
          nb::arg("n_groups"),
          "Totals of the score rows r[i] * X[i, :] per group code (rows coded -1 are skipped); "
          "returns n_groups x p.");
    m.def("glm_irls_pass", &glm_irls_pass, nb::arg("columns"), nb::arg("y"), nb::arg("w"), nb::arg("beta"),
          nb::arg("family"), nb::arg("link"), nb::arg("accumulate") = true, nb::kw_only(),
          nb::arg("centre") = nb::none(), nb::arg("scale") = nb::none(), nb::arg("weight_factor") = 1.0,
          nb::arg("group") = nb::none(), nb::arg("n_groups") = 0, nb::arg("null_mu") = nb::none(),
          nb::arg("pearson") = false, nb::arg("extras") = false, nb::arg("information") = true,
          "One IRLS pass at beta over the model columns (family and link as codes 0..4), column j read "
          "as (x_j - centre[j]) * scale[j] (a column of one value read at that value on every row) and "
          "the weights times weight_factor, rows of weight 0 skipped: "
          "(deviance, working weight sum, non-finite rows, X'WX (None with information=False) "
          "or None, X'W(z - eta) or None), and with "
          "extras a dict: score totals per int32 group code (group x columns at most 65536), the "
          "deviance at null_mu, the weight sum and the Pearson moments.");
    // group, n_groups, null_mu and pearson may be positional here but are keyword-only in
    // glm_irls_pass, and pearson defaults to true here and to false there.
    m.def("glm_final_pass", &glm_final_pass, nb::arg("columns"), nb::arg("y"), nb::arg("w"), nb::arg("beta"),
          nb::arg("family"), nb::arg("link"), nb::arg("null_mu"), nb::arg("group") = nb::none(),
          nb::arg("n_groups") = 0, nb::arg("bread") = true, nb::arg("deviance") = true,
          nb::arg("null_deviance") = true, nb::arg("pearson") = true, nb::kw_only(),
          nb::arg("centre") = nb::none(), nb::arg("scale") = nb::none(), nb::arg("weight_factor") = 1.0,
          nb::arg("row_scores") = false,
          "The pass at the solution (columns and weights read as by glm_irls_pass; int32 group codes, "
          "-1 for none): information matrix, score totals per group code, deviance, "
          "null deviance and Pearson moments, as a dict (the parts not asked for are None or 0). "
          "With row_scores and group i on row i for every row, 'row_scores' holds each row's score "
          "factor (for glm_influence_of_rows) and 'totals' is None.");
    m.def("glm_weight_sums", &glm_weight_sums, nb::arg("w"), nb::arg("y") = nb::none(),
          nb::arg("scale") = 1.0,
          "Sums over the rows whose weight is finite and above 0, on the core's threads: (rows, sum of "
          "scale w, sum of scale w y, rows whose y is 0 or 1); the last two are 0 without y.");
    m.def("glm_influence", &glm_influence, nb::arg("totals"), nb::arg("R"), nb::arg("d"), nb::arg("T"),
          "Rows of score totals (n x p) through the inverse information: T (R'R)^-1 t for each row t, "
          "with R = R_scaled diag(d) given as the upper triangular R_scaled (p x p) and d; by triangular "
          "solves, each row by itself, on the core's threads. Returns n x q for T of q x p.");
    m.def("glm_influence_of_rows", &glm_influence_of_rows, nb::arg("columns"), nb::arg("row_scores"),
          nb::arg("R"), nb::arg("d"), nb::arg("T"), nb::kw_only(), nb::arg("centre") = nb::none(),
          nb::arg("scale") = nb::none(),
          "glm_influence of the score totals of a design of one row per group, each formed from the "
          "columns (read as by glm_final_pass) and the row's score factor (glm_final_pass's "
          "'row_scores'): the same bits, without the n x p totals.");
}

}  // namespace orvan::bind
