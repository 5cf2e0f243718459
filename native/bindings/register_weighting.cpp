/*
 * Rakes, calibrates and rescales survey weights, turns integer columns into compact codes, and
 * expands or counts replicate draws for Python callers. The bindings check shapes and code ranges
 * first, as the kernels in weighting and labels work on raw pointers, then allocate the output
 * with the GIL held and release it for the kernel call. Calibration takes two calls: a system
 * binding sums the cross products per group, and a weights binding applies the lambdas that the
 * caller passes back in. The matrix may come dense, strided in place, or described by terms. Large
 * outputs are written straight into memory that NumPy will own, smaller tables are moved out of
 * vectors.
 */
#include "common.hpp"
#include "fresh_array.hpp"
#include "registry.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "orvan/codes.hpp"
#include "orvan/labels.hpp"
#include "orvan/weighting.hpp"

namespace orvan::bind {

namespace {

// A code out of range is named by its kind (`what`), or by the argument that
// holds it (`arg`, when given).
template <typename Code>
void check_code_range(const Code* codes, std::size_t n, std::int64_t n_groups, const char* what,
                      const char* arg = nullptr) {
    // first_invalid gives the position of the first code out of range, or n when there is none.
    // Codes 0, 2, 5 with n_groups = 3 give i = 2, and the message then speaks of "5 at row 2" and
    // the range "0..2".
    const std::size_t i = first_invalid(codes, n, n_groups);
    if (i == n) return;
    // Widening to int64 lets the one template print codes of different integer types as plain
    // numbers.
    const std::string at =
        std::to_string(static_cast<std::int64_t>(codes[i])) + " at row " + std::to_string(i);
    const std::string range = "0.." + std::to_string(n_groups - 1) + ".";
    // fail does not return, so the message by kind below is reached when no argument name was
    // given.
    if (arg) fail(std::string(arg) + " holds " + at + ", outside " + range);
    fail(std::string(what) + " code " + at + " is outside " + range);
}

// An allocation that failed, named by the argument that asked for it (a
// MemoryError with this message in Python).
class NamedBadAlloc : public std::bad_alloc {
   public:
    // std::bad_alloc has no constructor that takes a message, so the text is kept in the derived
    // class. Staying derived from it lets handlers of bad_alloc catch this one too.
    explicit NamedBadAlloc(std::string msg) : msg_(std::move(msg)) {}
    const char* what() const noexcept override { return msg_.c_str(); }

   private:
    // Owned by the exception, so the pointer that what() returns stays valid as long as the
    // exception object does.
    std::string msg_;
};

// A zeroed table of `count` doubles that the argument `name` asks for.
std::vector<double> table_for(const char* name, std::size_t count) {
    // The vector constructor both allocates and zeroes. A failed allocation is rethrown under the
    // argument's name, so the caller learns which input made the table too large instead of seeing
    // a bare memory error.
    try {
        return std::vector<double>(count);
    } catch (const std::bad_alloc&) {
        throw NamedBadAlloc(std::string(name) + " asks for a table of " + std::to_string(count) +
                            " values, more than the memory available.");
    }
}

// A float64 array of n entries for the caller to fill (not zeroed), owned by
// NumPy. One past the allocator's largest reused block (32 MiB) is asked for in
// huge pages (each call would otherwise fault in fresh pages); a smaller one is
// an ordinary allocation, which the allocator serves again from memory it holds.
std::pair<OutVec, double*> uninit_vec(std::size_t n) {
    // 32 << 20 is 33,554,432 bytes, which is 4,194,304 doubles. An array of exactly that many
    // already takes the FreshArray path; one entry fewer takes the ordinary one.
    constexpr std::size_t kReused = std::size_t{32} << 20;
    if (n * sizeof(double) >= kReused) {
        FreshArray<double> fresh(n);
        // The pointer is read before release() gives the memory to the array. It stays usable for
        // the kernel as long as the returned array is alive.
        double* data = fresh.p;
        return {OutVec(fresh.release()), data};
    }
    // At least one entry is allocated, so an array of length 0 still points at real storage. The
    // values are indeterminate until the kernel writes them.
    auto* data = new double[n > 0 ? n : 1];
    // The capsule owns the block and frees it when the last array referring to it goes away. It
    // must use delete[], to match the new[] above.
    nb::capsule deleter(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    return {OutVec(data, {n}, deleter), data};
}

// The margins of a raking run checked against the weights' n rows: one
// column of n codes per margin (a sequence of them, or the rows of a matrix),
// each within its margin's groups; the number of targets that they ask for and
// a pointer to each margin's codes.
std::size_t check_margins(const std::vector<CodeArray>& codes, std::size_t n, const CCodes& n_groups,
                          std::vector<const code_t*>& code_of) {
    const std::size_t n_margins = codes.size();
    // Checked before the loop, which reads one entry of n_groups for each margin.
    check_len("n_groups", n_groups, n_margins);
    code_of.assign(n_margins, nullptr);
    // Counts the targets over all margins: margins of 2 and 3 groups ask for 2 + 3 = 5 values, and
    // the callers hold the length of targets to this sum.
    std::size_t total = 0;
    for (std::size_t m = 0; m < n_margins; ++m) {
        const std::size_t got = need("codes", codes[m]).shape(0);
        // The message speaks of columns because the codes may be the rows of a matrix: a margin is
        // then one row, and the data rows run across its columns.
        if (got != n)
            fail("codes has " + std::to_string(got) + " columns, expected " + std::to_string(n) + ".");
        const std::int64_t g = n_groups.data()[m];
        // A negative count has to be refused before it is added to the unsigned total below, where
        // it would wrap around.
        if (g < 0) fail("n_groups must be 0 or more.");
        check_code_range(codes[m].data(), n, g, "margin");
        // The pointer is borrowed from the caller's array, so the codes vector must outlive the
        // use of code_of.
        code_of[m] = codes[m].data();
        total += static_cast<std::size_t>(g);
    }
    return total;
}

nb::tuple rake_weights(CVec w, std::vector<CodeArray> codes, CCodes n_groups, CVec targets, double tol,
                       std::int64_t max_iter, std::optional<double> ll_bound,
                       std::optional<double> up_bound) {
    const std::size_t n = need("w", w).shape(0);
    std::vector<const code_t*> code_of;
    // Fills code_of as a side effect; the kernel needs those pointers, and targets can be checked
    // only once the total is known.
    const std::size_t total = check_margins(codes, n, n_groups, code_of);
    if (max_iter < 0) fail("max_iter must be 0 or more.");
    check_len("targets", targets, total);
    // Allocated before the GIL is released, since wrapping the memory for NumPy creates Python
    // objects.
    auto [out, out_ptr] = uninit_vec(n);
    std::vector<double> max_rel;
    weighting::RakeStatus status;
    {
        nb::gil_scoped_release release;
        // &*ll_bound is the address of the double inside the optional. Null means no bound on that
        // side, which no number could express as clearly; one bound may be given without the
        // other.
        status = weighting::rake(w.data(), n, code_of.data(), code_of.size(), n_groups.data(), targets.data(),
                                 tol, static_cast<std::size_t>(max_iter), ll_bound ? &*ll_bound : nullptr,
                                 up_bound ? &*up_bound : nullptr, out_ptr, max_rel);
    }
    // The margin sums are moved out of status, so they are to be read from the result after this,
    // not from status.
    return nb::make_tuple(out, static_cast<std::int64_t>(status.iterations), status.converged,
                          status.bounds_ok, vec_out(std::move(max_rel)),
                          vec_out(std::move(status.margin_sums)));
}

// The columns a kernel reads (`in`) and the fresh arrays of n values it
// writes, one per column (`out`, handed back as `arrays`).
struct ColumnsOut {
    // Borrowed from the input columns, which must stay alive until the kernel has run.
    std::vector<const double*> in;
    // Entry c points into the memory that arrays[c] owns, so these pointers hold only as long as
    // the list keeps its arrays.
    std::vector<double*> out;
    nb::list arrays;
    // Appends to a Python list and therefore needs the GIL. It does not compare the column lengths
    // with n; its callers do that for every column before they construct it.
    ColumnsOut(const std::vector<CVec>& cols, std::size_t n) : in(cols.size()), out(cols.size()) {
        for (std::size_t c = 0; c < cols.size(); ++c) {
            in[c] = cols[c].data();
            auto [arr, ptr] = uninit_vec(n);
            out[c] = ptr;
            arrays.append(arr);
        }
    }
};

nb::tuple rake_columns(std::vector<CVec> ws, std::vector<CodeArray> codes, CCodes n_groups, CVec targets,
                       double tol, std::int64_t max_iter, std::optional<double> ll_bound,
                       std::optional<double> up_bound) {
    const std::size_t n_cols = ws.size();
    // The first weight column gives the row count. Without weight columns the first margin does,
    // so the margins are still checked and an empty tuple comes back; with neither, n stays 0.
    std::size_t n = 0;
    if (n_cols) n = need("weight column", ws[0]).shape(0);
    else if (!codes.empty()) n = need("codes", codes[0]).shape(0);
    for (std::size_t c = 0; c < n_cols; ++c) check_len("weight column", ws[c], n);
    std::vector<const code_t*> code_of;
    const std::size_t total = check_margins(codes, n, n_groups, code_of);
    if (max_iter < 0) fail("max_iter must be 0 or more.");
    check_len("targets", targets, total);
    ColumnsOut io(ws, n);
    // One status and one list of sweeps per column, both sized before the kernel runs, since the
    // columns are shared among threads and each writes to its own slot.
    std::vector<weighting::RakeStatus> statuses(n_cols);
    std::vector<std::vector<double>> max_rels(n_cols);
    {
        nb::gil_scoped_release release;
        weighting::rake_columns(io.in.data(), n_cols, n, code_of.data(), code_of.size(), n_groups.data(),
                                targets.data(), tol, static_cast<std::size_t>(max_iter),
                                ll_bound ? &*ll_bound : nullptr, up_bound ? &*up_bound : nullptr,
                                io.out.data(), statuses.data(), max_rels.data());
    }
    nb::list results;
    for (std::size_t c = 0; c < n_cols; ++c) {
        // The columns share the margins and targets but not their progress: one may converge after
        // 4 sweeps and its neighbour after 9, so iterations, flags and sweep lists are reported
        // per column.
        results.append(nb::make_tuple(io.arrays[c], static_cast<std::int64_t>(statuses[c].iterations),
                                      statuses[c].converged, statuses[c].bounds_ok,
                                      vec_out(std::move(max_rels[c])),
                                      vec_out(std::move(statuses[c].margin_sums))));
    }
    // The number of columns is known only at run time, so the entries are gathered in a list and
    // then copied into a tuple.
    return nb::tuple(results);
}

using OutCode32 = nb::ndarray<nb::numpy, code_t, nb::ndim<1>>;

// An int32 array of n codes for the caller to fill (not zeroed, in huge pages
// when long), owned by NumPy.
std::pair<OutCode32, code_t*> uninit_codes(std::size_t n) {
    // Codes of any length go through FreshArray here; there is no switch to an ordinary allocation
    // for short arrays as in uninit_vec.
    FreshArray<code_t> fresh(n);
    code_t* data = fresh.p;
    return {fresh.release(), data};
}

// Refuse more than the int32 codes can number.
void check_code_count(const char* what, std::uint64_t count) {
    // The largest int32 is 2,147,483,647. A count equal to it passes, because codes start at 0 and
    // the highest one is then one less.
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<code_t>::max());
    if (count > most) {
        fail(std::string("too many ") + what + " for int32 codes: " + std::to_string(count) + ", at most " +
             std::to_string(most) + ".");
    }
}

nb::object factor_ints(CCodes values) {
    const std::size_t n = need("values", values).shape(0);
    std::vector<std::int64_t> keys, counts, first_rows;
    // The codes are allocated for all n rows before it is known whether the kernel can factor the
    // values; on failure the array is simply dropped.
    auto [codes, ptr] = uninit_codes(n);
    bool ok = false;
    {
        nb::gil_scoped_release release;
        ok = labels::factor_ints(values.data(), n, keys, ptr, counts, first_rows);
    }
    // A refusal by the kernel is returned as None, not raised, so the caller can tell it from an
    // error in the input and choose another way to factor.
    if (!ok) return nb::none();
    return nb::make_tuple(codes_out(std::move(keys)), codes, codes_out(std::move(counts)),
                          codes_out(std::move(first_rows)));
}

nb::tuple cross_codes(std::vector<CodeArray> parts, CCodes sizes) {
    const std::size_t n_parts = parts.size();
    check_len("sizes", sizes, n_parts);
    if (n_parts == 0) fail("cross_codes needs at least one code column.");
    const std::size_t n = need("parts[0]", parts[0]).shape(0);
    std::vector<const code_t*> ptr(n_parts);
    // The product is kept in floating point because many large sizes would overflow an integer and
    // might wrap to a small number. As a double it just grows and fails the limit below.
    double span = 1.0;
    for (std::size_t p = 0; p < n_parts; ++p) {
        check_len("code column", need("code column", parts[p]), n);
        ptr[p] = parts[p].data();
        const std::int64_t g = sizes.data()[p];
        if (g < 0) fail("sizes must be 0 or more.");
        // An empty column counts as one, so that it does not bring the product to 0 and hide the
        // other sizes: 3, 0 and 4 give 12, not 0.
        span *= static_cast<double>(g > 0 ? g : 1);
    }
    // The table may have a few cells per row plus a fixed allowance. For n = 1000 the limit is
    // 5024 cells: sizes 70 and 70 need 4900 and pass, 72 and 70 need 5040 and are refused.
    if (span > 4.0 * static_cast<double>(n) + 1024.0) fail("too many combinations to count in a table.");
    // the combinations present are at most the rows and at most the table's cells
    check_code_count("combinations", static_cast<std::uint64_t>(std::min(span, static_cast<double>(n))));
    auto [codes, out] = uninit_codes(n);
    std::vector<std::int64_t> cells, counts;
    std::size_t bad = 0;
    {
        nb::gil_scoped_release release;
        bad = labels::cross_codes(ptr.data(), sizes.data(), n_parts, n, out, cells, counts);
    }
    // The largest size_t is the kernel's way to say that no row was bad, since 0 is itself a valid
    // row number. Any other value is the row to name in the error.
    if (bad != static_cast<std::size_t>(-1)) fail("code out of range at row " + std::to_string(bad) + ".");
    // The codes are numbered over the combinations present, not over the whole table; cells maps
    // each one back to its mixed-radix number, and counts gives its rows.
    return nb::make_tuple(codes, codes_out(std::move(cells)), codes_out(std::move(counts)));
}

OutCode32 codes_of_keys(CCodes values, CCodes keys) {
    const std::size_t n = need("values", values).shape(0);
    const std::size_t k = need("keys", keys).shape(0);
    const std::int64_t* kp = keys.data();
    for (std::size_t j = 1; j < k; ++j) {
        // Strict comparison refuses equal neighbours as well as descending ones: keys 1, 3, 3 fail
        // at j = 2. Starting at 1 lets an empty or single-entry list of keys pass.
        if (!(kp[j - 1] < kp[j])) fail("keys must be distinct and ascending.");
    }
    // The position of a key becomes an int32 code, so the number of keys has to fit that type.
    check_code_count("keys", k);
    auto [codes, out] = uninit_codes(n);
    std::size_t missing = 0;
    {
        nb::gil_scoped_release release;
        missing = labels::codes_of_keys(values.data(), n, kp, k, out);
    }
    // As in cross_codes, the largest size_t stands for success. Otherwise missing is the row of a
    // value without a key, and the same index fetches that value for the message.
    if (missing != static_cast<std::size_t>(-1)) {
        fail("value " + std::to_string(values.data()[missing]) + " at row " + std::to_string(missing) +
             " is not among the keys.");
    }
    return codes;
}

nb::tuple normalize_columns(std::vector<CVec> cols, CodeArray codes, std::int64_t n_groups, CMat targets,
                            bool targets_are_shares) {
    // The row count comes from codes and not from the columns, so a call without columns is still
    // checked in full and returns an empty list.
    const std::size_t n = need("codes", codes).shape(0);
    check_count("n_groups", n_groups, n);
    const auto g = static_cast<std::size_t>(n_groups);
    const std::size_t n_cols = cols.size();
    for (std::size_t c = 0; c < n_cols; ++c) check_len("column", cols[c], n);
    // Both the kind and the argument name are passed; check_code_range then words the error by the
    // argument.
    check_code_range(codes.data(), n, n_groups, "group", "codes");
    check_len("targets columns", targets.shape(1), g);
    // Shares are one row used for every column, while totals need a row per column. With 3 columns
    // and 4 groups, targets is 1 x 4 as shares and 3 x 4 as totals.
    check_len("targets rows", targets, targets_are_shares ? 1 : n_cols);
    ColumnsOut io(cols, n);
    // One factor per column and group, whichever form the targets take: 3 columns and 4 groups
    // give 12 values, returned as a 3 x 4 matrix.
    std::vector<double> factors(n_cols * g);
    {
        nb::gil_scoped_release release;
        weighting::normalize_columns(io.in.data(), n_cols, n, codes.data(), g, targets.data(),
                                     targets_are_shares, io.out.data(), factors.data());
    }
    return nb::make_tuple(io.arrays, mat_out(std::move(factors), n_cols, g));
}

nb::list scale_columns(std::vector<CVec> cols, CVec factors) {
    const std::size_t n_cols = cols.size();
    check_len("factors", factors, n_cols);
    // With no columns there is no cols[0] to ask for its length, so n is 0 and the result is an
    // empty list.
    const std::size_t n = n_cols ? need("cols[0]", cols[0]).shape(0) : 0;
    for (std::size_t c = 0; c < n_cols; ++c) check_len("column", cols[c], n);
    ColumnsOut io(cols, n);
    {
        nb::gil_scoped_release release;
        weighting::scale_columns(io.in.data(), n_cols, n, factors.data(), io.out.data());
    }
    // The list holds new arrays in the order of cols; copying the list out does not copy the
    // values.
    return io.arrays;
}

std::int64_t count_subnormal(CVec w) {
    const std::size_t n = need("w", w).shape(0);
    // The release may last to the end of the function because the result is a plain integer and no
    // Python object is made. The guard is a local, so it ends before the parameter w is let go.
    nb::gil_scoped_release release;
    return static_cast<std::int64_t>(weighting::count_subnormal(w.data(), n));
}

OutVec scale_by_group(CVec x, CodeArray codes, CVec factors) {
    const std::size_t n = need("x", x).shape(0);
    check_len("codes", codes, n);
    // The length of factors serves as the number of groups, so there is no separate count to
    // disagree with it. Factors 2 and 0.5 with codes 1, 0, 1 turn x of 4, 4, 6 into 2, 8, 3.
    check_code_range(codes.data(), n, static_cast<std::int64_t>(need("factors", factors).shape(0)), "group",
                     "codes");
    auto [out, out_ptr] = uninit_vec(n);
    {
        nb::gil_scoped_release release;
        weighting::scale_by_group(x.data(), n, codes.data(), factors.data(), out_ptr);
    }
    return out;
}

nb::tuple calib_crossprod(CMat x, CVec w, std::optional<CVec> s, std::optional<CodeArray> codes,
                          std::int64_t n_groups) {
    const std::size_t n = need("x", x).shape(0);
    const std::size_t k = x.shape(1);
    check_len("w", w, n);
    if (s) check_len("s", *s, n);
    // Stands in for absent codes by putting each row in group 0. It is declared at function level
    // because c points into it during the kernel call.
    std::vector<code_t> zeros;
    const code_t* c = nullptr;
    if (codes) {
        check_len("codes", *codes, n);
        check_count("n_groups", n_groups, n);
        check_code_range(codes->data(), n, n_groups, "group", "codes");
        c = codes->data();
    } else {
        // Without codes the caller's n_groups is overwritten, whereas calib_codes further down
        // refuses a count other than 1.
        n_groups = 1;
        zeros.assign(n, 0);
        c = zeros.data();
    }
    const auto g = static_cast<std::size_t>(n_groups);
    // The dimensions are passed one by one, ahead of the products g * k and g * k * k that size
    // the tables below.
    check_table("n_groups", {g, k, k}, sizeof(double));
    std::vector<double> xw = table_for("n_groups", g * k);
    // One k x k matrix per group, so this table grows with the square of the columns: 10 groups
    // and 200 columns need 400,000 doubles, or 3.2 MB.
    std::vector<double> a = table_for("n_groups", g * k * k);
    {
        nb::gil_scoped_release release;
        weighting::crossprod(x.data(), n, k, w.data(), s ? s->data() : nullptr, c, g, xw.data(), a.data());
    }
    auto xw_out = mat_out(std::move(xw), g, k);
    // mat_out covers two dimensions, so the stack of matrices is shaped by to_numpy and given its
    // three-dimensional type here.
    auto a_out = nb::ndarray<nb::numpy, double, nb::ndim<3>>(to_numpy<double>(std::move(a), {g, k, k}));
    return nb::make_tuple(xw_out, a_out);
}

OutVec calib_factors(CMat x, CMat lambdas, std::optional<CVec> s, std::optional<CodeArray> codes,
                     std::optional<CBytes> active) {
    const std::size_t n = need("x", x).shape(0);
    const std::size_t k = x.shape(1);
    if (s) check_len("s", *s, n);
    // The rows of lambdas define the groups: row h holds the k multipliers of group h, and the
    // codes are checked against that number.
    const std::size_t g = need("lambdas", lambdas).shape(0);
    if (lambdas.shape(1) != k) fail("lambdas must have one column per column of x.");
    std::vector<code_t> zeros;
    const code_t* c = nullptr;
    if (codes) {
        check_len("codes", *codes, n);
        check_code_range(codes->data(), n, static_cast<std::int64_t>(g), "group", "codes");
        c = codes->data();
    } else {
        // Several rows of multipliers without codes would leave it open which row applies, so a
        // single one is required.
        if (g != 1) fail("lambdas must have one row when no codes are given.");
        zeros.assign(n, 0);
        c = zeros.data();
    }
    std::vector<std::uint8_t> all_on;
    const std::uint8_t* act = nullptr;
    if (active) {
        check_len("active", *active, g);
        act = active->data();
    } else {
        // Absent flags mean that every group takes part, so the kernel gets a vector of ones and
        // needs no null case for them.
        all_on.assign(g, 1);
        act = all_on.data();
    }
    std::vector<double> out(n);
    {
        nb::gil_scoped_release release;
        weighting::calib_factors(x.data(), n, k, s ? s->data() : nullptr, c, g, lambdas.data(), act,
                                 out.data());
    }
    return vec_out(std::move(out));
}

// A float64 n x k matrix of any layout (a frame's columns are column-major), read in place.
using AnyMat = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;

weighting::StridedMatrix strided(const AnyMat& x) {
    // The strides are stored unsigned, so a reversed view, such as x[::-1] in NumPy, has to be
    // refused before the casts below.
    if (x.stride(0) < 0 || x.stride(1) < 0) fail("x must not have negative strides.");
    // nanobind counts strides in elements, not bytes. A contiguous 1000 x 3 matrix has strides 3
    // and 1 when stored by rows, 1 and 1000 when stored by columns. The result borrows the data of
    // x, which must outlive it.
    return {x.data(), x.shape(0), x.shape(1), static_cast<std::size_t>(x.stride(0)),
            static_cast<std::size_t>(x.stride(1))};
}

// The optional scale and group codes of a calibration pass over n rows, checked.
const code_t* calib_codes(const std::optional<CodeArray>& codes, std::size_t n, std::int64_t n_groups) {
    if (!codes) {
        // A null result tells the kernels that the rows form one group, which spares the column of
        // zeros that calib_crossprod builds. A larger count would have groups without codes to
        // fill them.
        if (n_groups != 1) fail("n_groups must be 1 when no codes are given.");
        return nullptr;
    }
    check_len("codes", *codes, n);
    // Checked separately because the range check says nothing about the count when there are no
    // rows.
    if (n_groups < 1) fail("n_groups must be 1 or more.");
    check_code_range(codes->data(), n, n_groups, "group", "codes");
    return codes->data();
}

nb::tuple calib_system(AnyMat x, CVec w, std::optional<CVec> s, std::optional<CodeArray> codes,
                       std::int64_t n_groups) {
    const weighting::StridedMatrix m = strided(x);
    check_len("w", w, m.n);
    if (s) check_len("s", *s, m.n);
    // c is null without codes and otherwise points into codes, whose entries are by then known to
    // lie within n_groups.
    const code_t* c = calib_codes(codes, m.n, n_groups);
    check_count("n_groups", n_groups, m.n);
    const auto g = static_cast<std::size_t>(n_groups);
    check_table("n_groups", {g, m.k, m.k}, sizeof(double));
    // The first table has k totals per group and the second k x k products per group. Both are
    // allocated under the argument's name, so a memory error points at n_groups.
    std::vector<double> xw = table_for("n_groups", g * m.k);
    std::vector<double> a = table_for("n_groups", g * m.k * m.k);
    {
        nb::gil_scoped_release release;
        weighting::calib_system(m, w.data(), s ? s->data() : nullptr, c, g, xw.data(), a.data());
    }
    auto xw_out = mat_out(std::move(xw), g, m.k);
    auto a_out = nb::ndarray<nb::numpy, double, nb::ndim<3>>(to_numpy<double>(std::move(a), {g, m.k, m.k}));
    return nb::make_tuple(xw_out, a_out);
}

nb::tuple calib_weights(AnyMat x, CVec w, std::optional<CVec> s, std::optional<CodeArray> codes, CMat lambdas,
                        CBytes active, bool factors_only) {
    const weighting::StridedMatrix m = strided(x);
    check_len("w", w, m.n);
    if (s) check_len("s", *s, m.n);
    const std::size_t g = need("lambdas", lambdas).shape(0);
    if (lambdas.shape(1) != m.k) fail("lambdas must have one column per column of x.");
    check_len("active", active, g);
    // The rows of lambdas act as the group count. With no codes this refuses anything but a single
    // row, just as calib_factors does.
    const code_t* c = calib_codes(codes, m.n, static_cast<std::int64_t>(g));
    auto [out, out_ptr] = uninit_vec(m.n);
    // The totals have a slot per group and column. They are allocated and returned whether
    // factors_only is set or not; that flag goes to the kernel unchanged.
    std::vector<double> reached(g * m.k);
    {
        nb::gil_scoped_release release;
        weighting::calib_weights(m, w.data(), s ? s->data() : nullptr, c, g, lambdas.data(), active.data(),
                                 factors_only, out_ptr, reached.data());
    }
    return nb::make_tuple(out, mat_out(std::move(reached), g, m.k));
}

// The terms of an auxiliary matrix given by its terms (weighting::CalibTerm), checked
// against n rows and k columns: per term its optional codes, the offset of the
// codes, the column of each code (-1 for none, the columns of one term before
// those of the next) and its optional values.
using Codes64 = In<std::int64_t, 1, true>;

std::vector<weighting::CalibTerm> calib_terms(const std::vector<std::optional<CodeArray>>& codes,
                                              const std::vector<std::optional<Codes64>>& codes64,
                                              const CCodes& lo, const std::vector<CCodes32>& cols,
                                              const std::vector<std::optional<CVec>>& values, std::size_t n,
                                              std::int64_t k) {
    const std::size_t n_terms = codes.size();
    // The lists run in parallel and are indexed together below, so their lengths must agree before
    // the loop starts.
    if (cols.size() != n_terms || values.size() != n_terms || codes64.size() != n_terms)
        fail("codes, codes64, cols and values must be one per term.");
    check_len("lo", lo, n_terms);
    // The terms hold bare pointers into the arrays passed in and own nothing, so those arrays must
    // live until the kernel has finished.
    std::vector<weighting::CalibTerm> terms(n_terms);
    std::int64_t last = -1;  // the largest column of the terms before
    // These flags span the whole call, not one term: a term with int32 codes followed by one with
    // int64 codes is refused. A term without codes sets neither and goes with both widths.
    bool wide = false, narrow = false;
    for (std::size_t t = 0; t < n_terms; ++t) {
        weighting::CalibTerm& term = terms[t];
        if (codes[t] && codes64[t]) fail("a term takes codes or codes64, not both.");
        if (codes64[t]) wide = true;
        if (codes[t]) narrow = true;
        if (wide && narrow)
            fail("the coded terms of one call take codes of one width: all codes or all codes64.");
        if (codes[t]) {
            check_len("codes", *codes[t], n);
            term.codes = codes[t]->data();
        }
        if (codes64[t]) {
            check_len("codes64", *codes64[t], n);
            term.codes64 = codes64[t]->data();
        }
        if (values[t]) {
            check_len("values", *values[t], n);
            term.values = values[t]->data();
        }
        term.lo = lo.data()[t];
        term.cols = cols[t].data();
        term.n_cols = cols[t].shape(0);
        if (term.n_cols == 0) fail("every term needs at least one entry in cols.");
        // The starting values stand for a term with no column yet: first begins above any valid
        // column and top below them.
        std::int64_t first = k, top = -1;
        for (std::size_t c = 0; c < term.n_cols; ++c) {
            const std::int64_t j = term.cols[c];
            // -1 is let through as the mark of a code without a column. With k = 5 the accepted
            // entries are -1 to 4.
            if (j < -1 || j >= k)
                fail("cols holds " + std::to_string(j) + ", outside -1.." + std::to_string(k - 1) + ".");
            if (j >= 0) {
                first = std::min(first, j);
                top = std::max(top, j);
            }
        }
        // If earlier terms reach column 1, a term with -1, 2, 3 passes because its lowest column
        // is 2, while one with 1, 4 is refused. Within a term the columns may come in any order
        // and repeat. A term of nothing but -1 skips the test, as its top is still -1.
        if (top >= 0 && first <= last)
            fail("the columns of a term must follow those of the terms before it.");
        // The maximum keeps the earlier limit when this term has no column, since its top of -1
        // must not reset the order.
        last = std::max(last, top);
    }
    return terms;
}

nb::tuple calib_terms_system(std::vector<std::optional<CodeArray>> codes,
                             std::vector<std::optional<Codes64>> codes64, CCodes lo,
                             std::vector<CCodes32> cols, std::vector<std::optional<CVec>> values,
                             std::int64_t k, CVec w, std::optional<CVec> s, std::optional<CodeArray> groups,
                             std::int64_t n_groups) {
    // Since the matrix is never formed, there is no first dimension to read; the weights give the
    // number of rows and the terms are checked against it.
    const std::size_t n = w.shape(0);
    // Has to precede calib_terms, which checks the columns against k, and the cast of k to an
    // unsigned size.
    if (k < 1) fail("k must be 1 or more.");
    // The terms point into this function's own parameters, which live until it returns and so
    // cover the kernel call.
    const auto terms = calib_terms(codes, codes64, lo, cols, values, n, k);
    if (s) check_len("s", *s, n);
    const code_t* c = calib_codes(groups, n, n_groups);
    check_count("n_groups", n_groups, n);
    const auto g = static_cast<std::size_t>(n_groups);
    const auto kk = static_cast<std::size_t>(k);
    // The tables have the same shapes as in calib_system, so a caller can treat the two results
    // alike.
    check_table("n_groups", {g, kk, kk}, sizeof(double));
    std::vector<double> xw = table_for("n_groups", g * kk);
    std::vector<double> a = table_for("n_groups", g * kk * kk);
    {
        nb::gil_scoped_release release;
        weighting::calib_terms_system(terms.data(), terms.size(), n, kk, w.data(), s ? s->data() : nullptr, c,
                                      g, xw.data(), a.data());
    }
    auto xw_out = mat_out(std::move(xw), g, kk);
    auto a_out = nb::ndarray<nb::numpy, double, nb::ndim<3>>(to_numpy<double>(std::move(a), {g, kk, kk}));
    return nb::make_tuple(xw_out, a_out);
}

nb::tuple calib_terms_weights(std::vector<std::optional<CodeArray>> codes,
                              std::vector<std::optional<Codes64>> codes64, CCodes lo,
                              std::vector<CCodes32> cols, std::vector<std::optional<CVec>> values,
                              std::int64_t k, CVec w, std::optional<CVec> s, std::optional<CodeArray> groups,
                              CMat lambdas, CBytes active, bool factors_only) {
    const std::size_t n = w.shape(0);
    if (k < 1) fail("k must be 1 or more.");
    const auto terms = calib_terms(codes, codes64, lo, cols, values, n, k);
    if (s) check_len("s", *s, n);
    const auto kk = static_cast<std::size_t>(k);
    const std::size_t g = need("lambdas", lambdas).shape(0);
    // Each row of lambdas needs one multiplier per column of the described matrix, so the
    // comparison is with k, not with the number of terms.
    if (lambdas.shape(1) != kk) fail("lambdas must have one column per column of the matrix.");
    check_len("active", active, g);
    const code_t* c = calib_codes(groups, n, static_cast<std::int64_t>(g));
    // Left unfilled until the kernel writes it; the checks above come first, so a refused call
    // does not allocate the n values.
    auto [out, out_ptr] = uninit_vec(n);
    std::vector<double> reached(g * kk);
    {
        nb::gil_scoped_release release;
        weighting::calib_terms_weights(terms.data(), terms.size(), n, kk, w.data(), s ? s->data() : nullptr,
                                       c, g, lambdas.data(), active.data(), factors_only, out_ptr,
                                       reached.data());
    }
    return nb::make_tuple(out, mat_out(std::move(reached), g, kk));
}

OutMat expand_rep_rows(CMat coef, CodeArray idx, std::optional<CVec> w) {
    const std::size_t n_psu = need("coef", coef).shape(0);
    const std::size_t n_reps = coef.shape(1);
    const std::size_t n = need("idx", idx).shape(0);
    if (w) check_len("w", *w, n);
    for (std::size_t i = 0; i < n; ++i) {
        const code_t v = idx.data()[i];
        // Only the upper end is tested. A negative index is allowed and marks a row without a PSU,
        // which comes out as NaN. With 3 PSUs the indices 2, -1, 0 pass and 3 is refused as
        // outside 0..2.
        if (v >= static_cast<std::int64_t>(n_psu)) {
            fail("idx holds " + std::to_string(v) + " at row " + std::to_string(i) + ", outside 0.." +
                 std::to_string(static_cast<std::int64_t>(n_psu) - 1) + ".");
        }
    }
    std::vector<double> out(n * n_reps);
    {
        nb::gil_scoped_release release;
        weighting::expand_rows(coef.data(), n_psu, n_reps, idx.data(), n, w ? w->data() : nullptr,
                               out.data());
    }
    // The result is turned relative to coef: replicates become the rows and data rows the columns.
    // Coefficients of 3 PSUs x 50 replicates spread over 1000 rows give a 50 x 1000 matrix.
    return mat_out(std::move(out), n_reps, n);
}

std::int64_t matrix_rank(CMat a) {
    const std::size_t rows = a.shape(0), cols = a.shape(1);
    for (std::size_t i = 0; i < rows * cols; ++i) {
        // A NaN compares false with everything, which would upset both the choice of pivots and
        // the test against the tolerance, so such input is refused before the kernel runs.
        if (!std::isfinite(a.data()[i])) fail("a must hold finite values.");
    }
    std::size_t rank = 0;
    {
        nb::gil_scoped_release release;
        rank = weighting::matrix_rank(a.data(), rows, cols);
    }
    return static_cast<std::int64_t>(rank);
}

OutMat boot_counts(CodeMat draws, std::int64_t n) {
    const std::size_t n_reps = need("draws", draws).shape(0);
    const std::size_t m = draws.shape(1);
    // Refused before the count is cast to an unsigned size, here and further down.
    if (n < 0) fail("n must be 0 or more, got " + std::to_string(n) + ".");
    // the n x R counts (n x 1 at least: the indices are counted even without draws)
    check_table("n", {static_cast<std::uint64_t>(n), std::max<std::uint64_t>(n_reps, 1)}, sizeof(double));
    // The matrix is checked as one flat run of codes, so the row named in an error is a flat
    // position: with m = 100, draw 5 of replicate 2 is reported at row 205.
    check_code_range(draws.data(), n_reps * m, n, "draw", "draws");
    const auto nn = static_cast<std::size_t>(n);
    std::vector<double> out(nn * n_reps);
    {
        nb::gil_scoped_release release;
        weighting::count_draws(draws.data(), n_reps, m, nn, out.data());
    }
    // Draws come with a replicate per row, counts go out with a replicate per column. For n = 3,
    // draws 0, 2, 2 and 1, 1, 0 give the columns 1, 0, 2 and 1, 2, 0; each column sums to m = 3.
    return mat_out(std::move(out), nn, n_reps);
}

}  // namespace

void register_weighting(nb::module_& m) {
    // Both bounds default to None, which the binding passes on as null pointers, so leaving them
    // out means raking without limits.
    m.def("rake_weights", &rake_weights, nb::arg("w"), nb::arg("codes"), nb::arg("n_groups"),
          nb::arg("targets"), nb::arg("tol"), nb::arg("max_iter"), nb::arg("ll_bound") = nb::none(),
          nb::arg("up_bound") = nb::none(),
          "Rake w to per-margin targets by iterative proportional fitting; returns "
          "(weights, iterations, converged, bounds_ok, max_rel_per_sweep, margin_sums).");
    m.def("rake_columns", &rake_columns, nb::arg("ws"), nb::arg("codes"), nb::arg("n_groups"),
          nb::arg("targets"), nb::arg("tol"), nb::arg("max_iter"), nb::arg("ll_bound") = nb::none(),
          nb::arg("up_bound") = nb::none(),
          "rake_weights of every weight column over the same margins, the columns shared among threads; "
          "returns one (weights, iterations, converged, bounds_ok, max_rel_per_sweep, margin_sums) per "
          "column.");
    m.def("factor_ints", &factor_ints, nb::arg("values"),
          "Distinct int64 values of a small range: (keys ascending, int32 codes, counts, first rows), or "
          "None.");
    m.def("cross_codes", &cross_codes, nb::arg("parts"), nb::arg("sizes"),
          "Cross int32 code columns: (int32 codes of the combinations present, the combinations in mixed "
          "radix, row counts).");
    m.def("codes_of_keys", &codes_of_keys, nb::arg("values"), nb::arg("keys"),
          "Position (int32) of every value among ascending distinct int64 keys (an error names a value that "
          "is none).");
    // targets_are_shares changes the shape that targets must have, so a caller who sets it has to
    // pass a single row.
    m.def("normalize_columns", &normalize_columns, nb::arg("cols"), nb::arg("codes"), nb::arg("n_groups"),
          nb::arg("targets"), nb::arg("targets_are_shares") = false,
          "Scale every column so that each group reaches its target (C x G, or one row of shares of "
          "each column's total); returns (new columns, factors C x G).");
    m.def("scale_columns", &scale_columns, nb::arg("cols"), nb::arg("factors"),
          "Every column times its own factor (one per column), the columns shared among threads.");
    m.def("scale_by_group", &scale_by_group, nb::arg("x"), nb::arg("codes"), nb::arg("factors"),
          "x[i] * factors[codes[i]] for every row.");
    m.def("calib_crossprod", &calib_crossprod, nb::arg("x"), nb::arg("w"), nb::arg("s") = nb::none(),
          nb::arg("codes") = nb::none(), nb::arg("n_groups") = 1,
          "Per group X'w (G x k) and X' diag(w/s) X (G x k x k) of an n x k matrix.");
    // With x_i of 1 and 2, lambda_g of 0.1 and 0.2 and s_i = 2, the product is 0.5 and the factor
    // 1 + 0.5 / 2 = 1.25.
    m.def("calib_factors", &calib_factors, nb::arg("x"), nb::arg("lambdas"), nb::arg("s") = nb::none(),
          nb::arg("codes") = nb::none(), nb::arg("active") = nb::none(),
          "Calibration factors 1 + x_i . lambda_g / s_i per row (1 for inactive groups).");
    // noconvert makes nanobind refuse an array that does not already fit, where it would otherwise
    // make a converted copy and defeat reading x in place.
    m.def("calib_system", &calib_system, nb::arg("x").noconvert(), nb::arg("w"), nb::arg("s") = nb::none(),
          nb::arg("codes") = nb::none(), nb::arg("n_groups") = 1,
          "calib_crossprod of a float64 n x k matrix read in place (any layout), rows shared among threads.");
    // s and codes may be None but have no default, so a call has to state them; active is required
    // here, while calib_factors takes its absence as all groups active.
    m.def("calib_weights", &calib_weights, nb::arg("x").noconvert(), nb::arg("w"), nb::arg("s").none(),
          nb::arg("codes").none(), nb::arg("lambdas"), nb::arg("active"), nb::arg("factors_only"),
          "Calibrated weights w_i g_i (or the factors g_i) and the totals they reach per group (G x k), in "
          "one pass over x read in place.");
    m.def("calib_terms_system", &calib_terms_system, nb::arg("codes"), nb::arg("codes64"), nb::arg("lo"),
          nb::arg("cols"), nb::arg("values"), nb::arg("k"), nb::arg("w"), nb::arg("s").none(),
          nb::arg("groups").none(), nb::arg("n_groups"),
          "calib_system of an n x k auxiliary matrix given by its terms (per term: optional int32 codes, "
          "their offset, the column of each code or -1, optional values), never formed.");
    // The groups are named groups here because codes already means the codes of the terms; the
    // group count again comes from the rows of lambdas.
    m.def("calib_terms_weights", &calib_terms_weights, nb::arg("codes"), nb::arg("codes64"), nb::arg("lo"),
          nb::arg("cols"), nb::arg("values"), nb::arg("k"), nb::arg("w"), nb::arg("s").none(),
          nb::arg("groups").none(), nb::arg("lambdas"), nb::arg("active"), nb::arg("factors_only"),
          "calib_weights of an auxiliary matrix given by its terms.");
    m.def("count_subnormal", &count_subnormal, nb::arg("w"),
          "The values of w (read as float64) that are not 0 and below the smallest normal double in size.");
    m.def("expand_rep_rows", &expand_rep_rows, nb::arg("coef"), nb::arg("idx"), nb::arg("w") = nb::none(),
          "Spread PSU coefficient rows (P x R) to rows by PSU index, times w; returns R x n, NaN where idx < "
          "0.");
    // A matrix of another type is refused, not converted, so the rank and its tolerance refer to
    // the very float64 values the caller holds.
    m.def("matrix_rank", &matrix_rank, nb::arg("a").noconvert(),
          "Numerical rank of a float64 matrix (pivoted Householder QR, NumPy's tolerance rule); one thread, "
          "no BLAS.");
    m.def("boot_counts", &boot_counts, nb::arg("draws"), nb::arg("n"),
          "Counts (n x R) of each index 0..n-1 in each row of an R x m draw matrix.");
}

}  // namespace orvan::bind
