/*
 * Runs the raking, normalising, calibration and replicate-weight routines, and the label coders
 * beside them, on plain vectors passed as raw pointers with their sizes. Small inputs are checked
 * against results worked out by hand. Larger ones are mainly checked against a second way to the
 * same answer: cells against rows, terms against a dense matrix, columns together against one at a
 * time. Several raking cases share the constant 2 x 2 table below, which no test changes. The
 * tests own the output buffers and size them before the call, except for raking's record of
 * changes, which starts empty and has one entry per sweep.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "orvan/labels.hpp"
#include "orvan/weighting.hpp"

namespace ol = orvan::labels;
namespace ow = orvan::weighting;

namespace {

// A 2 x 2 table of four units with weight 1; margin 0 is the row, margin 1
// the column. Raking to row totals (30, 70) and column totals (40, 60) fits
// in one sweep: w_rc = row_r * col_c / 100.
const std::vector<double> w0{1, 1, 1, 1};
const std::vector<std::int32_t> rows{0, 0, 1, 1};  // margin 0
const std::vector<std::int32_t> cols{0, 1, 0, 1};  // margin 1
// One pointer per margin, in the order of n_groups and targets. The pointers borrow from the two
// vectors above, which must be defined first: objects in one source file are initialised from top
// to bottom.
const std::int32_t* const codes[] = {rows.data(), cols.data()};
const std::vector<std::int64_t> n_groups{2, 2};
// The targets of all margins lie end to end: margin 0 takes the first n_groups[0] = 2 entries,
// margin 1 the next 2. Both pairs add up to 100; with unequal totals no set of weights could meet
// both margins.
const std::vector<double> targets{30, 70, 40, 60};

}  // namespace

TEST_CASE("weighting: raking fits the margins and stops when a sweep changes nothing") {
    std::vector<double> out(4), max_rel;
    // After the margins come the tolerance, the largest number of sweeps, and the lower and upper
    // ratio bounds, where null means no bound.
    const auto st = ow::rake(w0.data(), 4, codes, 2, n_groups.data(), targets.data(), 1e-10, 50, nullptr,
                             nullptr, out.data(), max_rel);
    // The row step has sums 2 and 2, so its factors are 15 and 35 and the weights become 15, 15,
    // 35, 35. The column sums are then 50 and 50, the factors 0.8 and 1.2, which gives 12, 18, 28,
    // 42.
    CHECK_ALL_NEAR(out, (std::vector<double>{12, 18, 28, 42}), 1e-12);
    CHECK(st.converged);
    CHECK(st.bounds_ok);
    CHECK_EQ(st.iterations, 2u);
    CHECK_EQ(max_rel.size(), 2u);
    // The largest relative change in the first sweep is that of the last unit, (42 - 1) / 1 = 41.
    // The second sweep finds every margin already met and records 0, which is below the tolerance
    // and ends the run.
    CHECK_NEAR(max_rel[0], 41.0, 1e-12);
    CHECK_NEAR(max_rel[1], 0.0, 1e-12);
}

TEST_CASE("weighting: ratio bounds are tested on the final weights; max_iter stops the sweeps") {
    std::vector<double> out(4), max_rel;
    const double up = 20.0;  // the fitted weights reach 42 times the start
    auto st = ow::rake(w0.data(), 4, codes, 2, n_groups.data(), targets.data(), 1e-10, 50, nullptr, &up,
                       out.data(), max_rel);
    // A broken bound is only reported: the run still converges and the weights are not clipped to
    // 20, as the next two checks show.
    CHECK(!st.bounds_ok);
    CHECK(st.converged);
    CHECK_ALL_NEAR(out, (std::vector<double>{12, 18, 28, 42}), 1e-12);
    const double lo = 10.0, hi = 50.0;
    // The record is emptied before the vector is used again, so that a size checked later can only
    // come from the latest run.
    max_rel.clear();
    st = ow::rake(w0.data(), 4, codes, 2, n_groups.data(), targets.data(), 1e-10, 50, &lo, &hi, out.data(),
                  max_rel);
    // The final ratios run from 12 to 42, all within 10 and 50.
    CHECK(st.bounds_ok);
    max_rel.clear();
    st = ow::rake(w0.data(), 4, codes, 2, n_groups.data(), targets.data(), 1e-10, 1, nullptr, nullptr,
                  out.data(), max_rel);
    // The single sweep already reaches the right weights, but its own change is 41, far above
    // 1e-10, and no second sweep is allowed to show that nothing moves any more. Convergence is
    // judged by the change, not by the fit.
    CHECK(!st.converged);
    CHECK(st.bounds_ok);
    CHECK_EQ(st.iterations, 1u);
    CHECK_EQ(max_rel.size(), 1u);
}

TEST_CASE("weighting: raking is free of scale, on the cells and on the rows") {
    // Weights and targets times c: the same sweeps and the weights times c. The
    // unequal starting weights take several sweeps; 20000 groups in margin 1
    // are too many cells (the rows' road), the 2 x 2 table is the cells' road.
    const std::size_t n = 40000;
    std::vector<double> w(n);
    std::vector<std::int32_t> m0(n), m1(n);
    for (std::size_t i = 0; i < n; ++i) {
        w[i] = 1.0 + static_cast<double>((i * 7) % 5);
        m0[i] = static_cast<std::int32_t>(i % 2);
        // Rows 2j and 2j + 1 share group j of margin 1 and fall in different groups of margin 0,
        // so each of the 40000 combinations holds exactly one row.
        m1[i] = static_cast<std::int32_t>((i / 2) % 20000);
    }
    const std::int32_t* wide[] = {m0.data(), m1.data()};
    const std::vector<std::int64_t> wide_groups{2, 20000};
    std::vector<double> wide_targets{30000, 70000};
    // Keeps the two targets of margin 0 and appends 20000 targets of 5. Both margins then total
    // 100000, as raking needs to converge.
    wide_targets.resize(20002, 5.0);
    // The extremes leave the inputs themselves normal and finite: the smallest scaled weight is
    // 1e-300 and the largest scaled target 7e304. A product of two such numbers would underflow or
    // overflow, so an implementation that forms one fails here.
    for (const double c : {1e-300, 1e-20, 1e20, 1e300}) {
        for (const bool cells : {true, false}) {
            const std::int32_t* const* cd = cells ? codes : wide;
            const std::int64_t* ng = cells ? n_groups.data() : wide_groups.data();
            const std::vector<double>& tg = cells ? targets : wide_targets;
            const std::size_t rows = cells ? 4 : n;
            // Raking keeps the cross ratio of a 2 x 2 table, here 1 * 5 / (2 * 3) = 5/6. It is not
            // 1, so, unlike with w0, the column step disturbs the row totals and more than one
            // sweep is needed.
            const std::vector<double> w1 = cells ? std::vector<double>{1, 2, 3, 5} : w;
            std::vector<double> wc(rows), tc(tg.size()), out1(rows), outc(rows), rel1, relc;
            for (std::size_t i = 0; i < rows; ++i) wc[i] = w1[i] * c;
            for (std::size_t j = 0; j < tg.size(); ++j) tc[j] = tg[j] * c;
            const auto s1 = ow::rake(w1.data(), rows, cd, 2, ng, tg.data(), 1e-9, 200, nullptr, nullptr,
                                     out1.data(), rel1);
            const auto sc = ow::rake(wc.data(), rows, cd, 2, ng, tc.data(), 1e-9, 200, nullptr, nullptr,
                                     outc.data(), relc);
            CHECK(s1.converged);
            CHECK(sc.converged);
            CHECK(s1.iterations > 1u);
            CHECK_EQ(s1.iterations, sc.iterations);
            // The scaled result is divided by c before the comparison, and the tolerance is
            // relative to each weight, so the same demand holds at every scale.
            for (std::size_t i = 0; i < rows; ++i) CHECK_NEAR(outc[i] / c, out1[i], 1e-12 * out1[i]);
        }
    }
}

TEST_CASE("weighting: raking runs a second sweep to see the first one converged") {
    std::vector<double> out(4), max_rel;
    const auto st = ow::rake(w0.data(), 4, codes, 2, n_groups.data(), targets.data(), 1e-10, 50, nullptr,
                             nullptr, out.data(), max_rel);
    // The weights fit after one sweep, but that sweep changed them by up to 41 times their size.
    // Only a further sweep with no change can set converged, so the count is 2, not 1.
    CHECK_EQ(st.iterations, 2u);
    CHECK(st.converged);
}

TEST_CASE("weighting: normalising several columns over one grouping") {
    // Two columns, four rows in groups (0, 1, 0, 1); group 2 has no rows.
    const std::vector<double> a{1, 2, 3, 4}, b{2, 0, 2, 0};
    const double* cols[] = {a.data(), b.data()};
    const std::vector<std::int32_t> g{0, 1, 0, 1};
    // The factors lie column after column, three groups each. They start at -1, a value no
    // expected factor has, so an entry left unwritten would show.
    std::vector<double> oa(4), ob(4), factors(6, -1.0);
    double* outs[] = {oa.data(), ob.data()};
    // Column a to totals (8, 12, 0); column b to (8, 5, 0): its group 1 sums to 0, factor 0.
    const std::vector<double> targets{8, 12, 0, 8, 5, 0};
    ow::normalize_columns(cols, 2, 4, g.data(), 3, targets.data(), false, outs, factors.data());
    // Column a has group sums 4 and 6, giving 8 / 4 and 12 / 6. Column b has 4 and 0, giving 2 and
    // 0. The empty group 2 has sum 0 and target 0 in both columns and gets factor 1.
    CHECK_ALL_NEAR(factors, (std::vector<double>{2, 2, 1, 2, 0, 1}), 1e-15);
    CHECK_ALL_NEAR(oa, (std::vector<double>{2, 4, 6, 8}), 1e-15);
    CHECK_ALL_NEAR(ob, (std::vector<double>{4, 0, 4, 0}), 1e-15);
    // Shares of each column's own total: a totals 10 -> (5, 5, 0).
    const std::vector<double> shares{0.5, 0.5, 0.0};
    // With the flag true the targets are multiplied by the column's own total first: group 0 gets
    // 0.5 * 10 / 4 = 1.25 and group 1 gets 0.5 * 10 / 6. Only one column is passed, so only the
    // first three factors are compared.
    ow::normalize_columns(cols, 1, 4, g.data(), 3, shares.data(), true, outs, factors.data());
    CHECK_ALL_NEAR((std::vector<double>(factors.begin(), factors.begin() + 3)),
                   (std::vector<double>{1.25, 5.0 / 6, 1}), 1e-15);
    CHECK_ALL_NEAR(oa, (std::vector<double>{1.25, 10.0 / 6, 3.75, 20.0 / 6}), 1e-15);
    // Scaling by group factors.
    std::vector<double> out(4);
    const std::vector<double> f{10, 100};
    ow::scale_by_group(a.data(), 4, g.data(), f.data(), out.data());
    CHECK_ALL_NEAR(out, (std::vector<double>{10, 200, 30, 400}), 0.0);
}

TEST_CASE("weighting: raking a group whose weights sum to zero") {
    // Group 1 of the only margin has weight 0: its factor is 1 for a zero target
    // and 0 otherwise, never target / 0, so no weight turns NaN.
    const std::vector<double> w{2, 0, 2};
    const std::vector<std::int32_t> c{0, 1, 0};
    const std::vector<std::int64_t> g{2};
    std::vector<double> out(3), max_rel;
    const std::vector<double> t0{8, 0};
    const std::int32_t* const cp[] = {c.data()};
    ow::rake(w.data(), 3, cp, 1, g.data(), t0.data(), 1e-10, 10, nullptr, nullptr, out.data(), max_rel);
    // Group 0 sums to 4 and is raked to 8, factor 2. A plain 0 / 0 for group 1 would turn the
    // middle weight into NaN.
    CHECK_ALL_NEAR(out, (std::vector<double>{4, 0, 4}), 1e-12);
    const std::vector<double> t1{8, 5};
    max_rel.clear();
    ow::rake(w.data(), 3, cp, 1, g.data(), t1.data(), 1e-10, 10, nullptr, nullptr, out.data(), max_rel);
    // The target 5 cannot be reached from a weight of 0. A factor of 5 / 0 would be infinite, and
    // infinity times 0 is NaN; with factor 0 the weight stays 0 and the other group is raked as
    // before.
    CHECK_ALL_NEAR(out, (std::vector<double>{4, 0, 4}), 1e-12);
}

TEST_CASE("weighting: calibration cross-products per group") {
    // x (3 x 2) rows [1, 2], [1, 3], [1, 5]; w = (2, 1, 4); s = (1, 2, 1); groups (0, 0, 1).
    const std::vector<double> x{1, 2, 1, 3, 1, 5};
    const std::vector<double> w{2, 1, 4};
    const std::vector<double> s{1, 2, 1};
    const std::vector<std::int32_t> g{0, 0, 1};
    std::vector<double> xw(4, -1), a(8, -1);
    ow::crossprod(x.data(), 3, 2, w.data(), s.data(), g.data(), 2, xw.data(), a.data());
    // The scale s plays no part in X'w: group 0 is 2 * (1, 2) + 1 * (1, 3) = (3, 7). The outputs
    // started at -1, so sums added onto old contents would be off by one.
    CHECK_ALL_NEAR(xw, (std::vector<double>{3, 7, 4, 20}), 0.0);
    // Group 0: 2 * [1 2; 2 4] + 0.5 * [1 3; 3 9]; group 1: 4 * [1 5; 5 25].
    CHECK_ALL_NEAR(a, (std::vector<double>{2.5, 5.5, 5.5, 12.5, 4, 20, 20, 100}), 1e-15);
    // A null scale counts as 1 for each row, so group 0 becomes 2 * [1 2; 2 4] + 1 * [1 3; 3 9] =
    // [3 7; 7 17].
    ow::crossprod(x.data(), 3, 2, w.data(), nullptr, g.data(), 2, xw.data(), a.data());
    CHECK_ALL_NEAR(a, (std::vector<double>{3, 7, 7, 17, 4, 20, 20, 100}), 1e-15);
}

TEST_CASE("weighting: calibration of a matrix given by its terms is the dense one's, bit for bit") {
    // Terms: a level of c (codes 3..6, level 5 left out: column -1), then y, then
    // y for the rows of level 1 of d only. 70000 rows: several blocks.
    const std::size_t n = 70000, k = 5;
    std::vector<std::int32_t> c(n), d(n), grp(n);
    std::vector<double> y(n), w(n), dense(n * k, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        c[i] = static_cast<std::int32_t>(3 + (i * 7) % 4);
        d[i] = static_cast<std::int32_t>((i / 3) % 2);
        grp[i] = static_cast<std::int32_t>(i % 3);
        y[i] = 1.0 + 0.37 * static_cast<double>((i * 13) % 11) - 1e-3 * static_cast<double>(i % 17);
        w[i] = 0.5 + static_cast<double>((i * 5) % 9);
        double* row = dense.data() + i * k;
        const int level = c[i] - 3;  // 0, 1, 3 -> columns 0, 1, 2; level 2 has none
        // Level 3 goes to column 2 because level 2 has no column. This must agree with c_cols
        // below, where offset 2 maps to -1 and offset 3 to 2.
        if (level != 2) row[level == 3 ? 2 : level] = 1.0;
        row[3] = y[i];
        if (d[i] == 1) row[4] = y[i];
    }
    std::vector<std::int64_t> c64(c.begin(), c.end()), d64(d.begin(), d.end());
    const std::vector<std::int32_t> c_cols{0, 1, -1, 2}, y_cols{3}, d_cols{-1, 4};
    // the same terms with codes of 32 bits and of 64 bits
    ow::CalibTerm terms[] = {{c.data(), nullptr, 3, c_cols.data(), 4, nullptr},
                             {nullptr, nullptr, 0, y_cols.data(), 1, y.data()},
                             {d.data(), nullptr, 0, d_cols.data(), 2, y.data()}};
    const ow::CalibTerm wide[] = {{nullptr, c64.data(), 3, c_cols.data(), 4, nullptr},
                                  {nullptr, nullptr, 0, y_cols.data(), 1, y.data()},
                                  {nullptr, d64.data(), 0, d_cols.data(), 2, y.data()}};
    // The last two numbers are the steps between rows and between columns: k and 1 describe a
    // row-major matrix.
    const ow::StridedMatrix x{dense.data(), n, k, k, 1};
    std::vector<double> scale(n);
    for (std::size_t i = 0; i < n; ++i) scale[i] = 0.5 + static_cast<double>(i % 3);
    // Run 0 has neither groups nor scale, run 1 adds three groups, and run 2 adds the scale as
    // well.
    for (const int run : {0, 1, 2}) {
        const bool groups = run > 0;
        const double* sc = run == 2 ? scale.data() : nullptr;
        const std::int32_t* g = groups ? grp.data() : nullptr;
        const std::size_t ng = groups ? 3 : 1;
        std::vector<double> xw1(ng * k), a1(ng * k * k);
        ow::calib_system(x, w.data(), sc, g, ng, xw1.data(), a1.data());
        std::vector<double> lam(ng * k), out1(n), r1(ng * k);
        for (std::size_t j = 0; j < lam.size(); ++j) lam[j] = 1e-3 * static_cast<double>(j % 7) - 2e-3;
        // Group 1 is inactive in the grouped runs. Without groups there is a single group and only
        // the first flag applies.
        const std::vector<std::uint8_t> active{1, 0, 1};
        ow::calib_weights(x, w.data(), sc, g, ng, lam.data(), active.data(), false, out1.data(), r1.data());
        // The cast is needed: one array is const and the other is not, and a braced list in a
        // range-for must have elements of a single type.
        for (const ow::CalibTerm* tm : {static_cast<const ow::CalibTerm*>(terms), wide}) {
            std::vector<double> xw2(ng * k), a2(ng * k * k), out2(n), r2(ng * k);
            ow::calib_terms_system(tm, 3, n, k, w.data(), sc, g, ng, xw2.data(), a2.data());
            // Exact equality is intended. Floating-point sums depend on the order of addition, so
            // both forms must add the same products in the same order, across blocks too.
            CHECK(xw1 == xw2);
            CHECK(a1 == a2);
            ow::calib_terms_weights(tm, 3, n, k, w.data(), sc, g, ng, lam.data(), active.data(), false,
                                    out2.data(), r2.data());
            CHECK(out1 == out2);
            CHECK(r1 == r2);
        }
    }
    // a code outside the term's columns is refused, and so are codes of two widths
    std::vector<double> xw(k), a(k * k);
    // Code 9 has offset 9 - 3 = 6, beyond the term's four columns. The term points into c, so it
    // sees the change without being rebuilt.
    c[10] = 9;
    CHECK_THROWS_AS(
        ow::calib_terms_system(terms, 3, n, k, w.data(), nullptr, nullptr, 1, xw.data(), a.data()),
        std::invalid_argument);
    // Any code from 3 to 6 would do here: it has to be valid again so that the next exception can
    // come only from the mixed widths.
    c[10] = 3;
    terms[2] = wide[2];
    CHECK_THROWS_AS(
        ow::calib_terms_system(terms, 3, n, k, w.data(), nullptr, nullptr, 1, xw.data(), a.data()),
        std::invalid_argument);
}

TEST_CASE("weighting: calibration factors, inactive groups keep 1") {
    const std::vector<double> x{1, 2, 1, 3, 1, 5};
    const std::vector<double> s{1, 2, 1};
    const std::vector<std::int32_t> g{0, 0, 1};
    const std::vector<double> lambda{0.5, -0.1, 3.0, 3.0};
    const std::vector<std::uint8_t> active{1, 0};
    std::vector<double> out(3);
    ow::calib_factors(x.data(), 3, 2, s.data(), g.data(), 2, lambda.data(), active.data(), out.data());
    // An active row gets 1 + x'lambda / s: row 0 gives 0.5 - 0.2 = 0.3 over 1, row 1 gives 0.5 -
    // 0.3 = 0.2 over 2. Row 2 would reach 1 + 3 + 15 = 19, but its group is inactive.
    CHECK_ALL_NEAR(out, (std::vector<double>{1 + 0.3, 1 + 0.2 / 2, 1}), 1e-15);
}

TEST_CASE("weighting: replicate coefficients spread over rows, NaN for rows without a PSU") {
    // Two PSUs x three replicates.
    const std::vector<double> coef{0, 2, 1, 2, 0, 1};
    const std::vector<std::int32_t> idx{1, -1, 0};
    const std::vector<double> w{10, 20, 30};
    std::vector<double> out(9);
    // Row i takes the coefficients of PSU idx[i], times its weight. Row 0 has PSU 1 with
    // coefficients (2, 0, 1) and weight 10, so its replicates are 20, 0 and 10, found at out[0],
    // out[3] and out[6].
    ow::expand_rows(coef.data(), 2, 3, idx.data(), 3, w.data(), out.data());
    // Replicate-major: out[r * n + i].
    const double nan = std::nan("");
    CHECK_ALL_NEAR(out, (std::vector<double>{20, nan, 0, 0, nan, 60, 10, nan, 30}), 0.0);
    // Without weights the coefficients themselves are written; the row with index -1 is still NaN.
    ow::expand_rows(coef.data(), 2, 3, idx.data(), 3, nullptr, out.data());
    CHECK_ALL_NEAR(out, (std::vector<double>{2, nan, 0, 0, nan, 2, 1, nan, 1}), 0.0);
}

TEST_CASE("weighting: bootstrap draw counts") {
    // Two replicates of three draws among four units.
    const std::vector<std::int32_t> draws{0, 0, 3, 2, 1, 0};
    // Filled with 5 so that a count of 0 proves the routine clears the buffer; unit 3, for one, is
    // never drawn in replicate 1.
    std::vector<double> out(8, 5.0);
    ow::count_draws(draws.data(), 2, 3, 4, out.data());
    // out[i * R + r]
    CHECK_ALL_NEAR(out, (std::vector<double>{2, 1, 0, 1, 0, 1, 1, 0}), 0.0);
}

TEST_CASE("weighting: columns raked together give each column's own run") {
    const std::vector<double> w1{2, 1, 1, 3};
    const double* in[2] = {w0.data(), w1.data()};
    std::vector<double> o0(4), o1(4);
    double* outs[2] = {o0.data(), o1.data()};
    ow::RakeStatus st[2];
    std::vector<double> rel[2];
    ow::rake_columns(in, 2, 4, codes, 2, n_groups.data(), targets.data(), 1e-10, 50, nullptr, nullptr, outs,
                     st, rel);
    for (int c = 0; c < 2; ++c) {
        std::vector<double> want(4), want_rel;
        const auto one = ow::rake(in[c], 4, codes, 2, n_groups.data(), targets.data(), 1e-10, 50, nullptr,
                                  nullptr, want.data(), want_rel);
        // Compared without a tolerance: sharing the work between columns must not alter a single
        // bit of the weights or of the recorded changes.
        CHECK(std::vector<double>(outs[c], outs[c] + 4) == want);
        CHECK(rel[c] == want_rel);
        CHECK_EQ(st[c].iterations, one.iterations);
        CHECK(st[c].converged == one.converged);
    }
    CHECK_ALL_NEAR(o0, (std::vector<double>{12, 18, 28, 42}), 1e-12);
}

TEST_CASE("weighting: columns scaled and normalised together; codes of keys") {
    const std::vector<double> a{1, 2, 3}, b{4, 0, 1};
    const double* in[2] = {a.data(), b.data()};
    std::vector<double> oa(3), ob(3);
    double* outs[2] = {oa.data(), ob.data()};
    const double f[2] = {2.0, 0.5};
    // One factor per column here, where scale_by_group takes one per group.
    ow::scale_columns(in, 2, 3, f, outs);
    CHECK(oa == (std::vector<double>{2, 4, 6}));
    CHECK(ob == (std::vector<double>{2, 0, 0.5}));
    const std::vector<std::int32_t> grp{0, 1, 0};
    const std::vector<double> tgt{8, 4, 10, 10};  // column 0: groups to 8 and 4; column 1: 10 and 10
    std::vector<double> factors(4);
    ow::normalize_columns(in, 2, 3, grp.data(), 2, tgt.data(), false, outs, factors.data());
    CHECK_ALL_NEAR(oa, (std::vector<double>{2, 4, 6}), 1e-12);
    CHECK_ALL_NEAR(ob, (std::vector<double>{8, 0, 2}), 1e-12);
    CHECK_ALL_NEAR(factors, (std::vector<double>{2, 2, 2, 0}), 1e-12);  // a group of sum 0 with target 10: 0

    const std::vector<std::int64_t> keys{-4, 7, 1000};
    const std::vector<std::int64_t> vals{7, -4, 1000, 7};
    std::vector<std::int32_t> got(4);
    // The largest size_t value means that every value was found among the keys; otherwise the
    // result is the position of the first value that was not. Below, 8 is missing at position 1.
    CHECK_EQ(ol::codes_of_keys(vals.data(), 4, keys.data(), 3, got.data()), static_cast<std::size_t>(-1));
    CHECK(got == (std::vector<std::int32_t>{1, 0, 2, 1}));
    const std::vector<std::int64_t> bad{7, 8};
    CHECK_EQ(ol::codes_of_keys(bad.data(), 2, keys.data(), 3, got.data()), 1u);
    // The distance between these keys does not fit in an int64, so a lookup that subtracts the
    // lowest key in signed arithmetic would overflow.
    const std::vector<std::int64_t> wide{INT64_MIN, 0, INT64_MAX};
    const std::vector<std::int64_t> wvals{INT64_MAX, INT64_MIN, 0};
    CHECK_EQ(ol::codes_of_keys(wvals.data(), 3, wide.data(), 3, got.data()), static_cast<std::size_t>(-1));
    CHECK(got == (std::vector<std::int32_t>{2, 0, 1, 1}));
}

TEST_CASE("weighting: rank by pivoted QR; integer codes in a window; calibration sums of either layout") {
    // Rank 2: the third column is the sum of the first two.
    const std::vector<double> a{1, 0, 1, 0, 1, 1, 2, 3, 5, 1, 1, 2};  // 4 x 3, row-major
    CHECK_EQ(ow::matrix_rank(a.data(), 4, 3), 2u);
    const std::vector<double> zeros(6, 0.0);
    CHECK_EQ(ow::matrix_rank(zeros.data(), 2, 3), 0u);

    const std::vector<std::int64_t> vals{12, 10, 12, 15};
    std::vector<std::int32_t> codes(4);
    std::vector<std::int64_t> keys, counts;
    CHECK(ol::int_codes(vals.data(), 4, 8, 16, codes.data(), keys, counts));
    // Codes follow the order of the values, not of their first appearance: 10 gets 0 although 12
    // comes first. Values in the window that never occur get no code.
    CHECK(codes == (std::vector<std::int32_t>{1, 0, 1, 2}));
    CHECK(keys == (std::vector<std::int64_t>{10, 12, 15}));
    CHECK(counts == (std::vector<std::int64_t>{1, 2, 1}));
    CHECK(!ol::int_codes(vals.data(), 4, 11, 16, codes.data(), keys, counts));  // 10 lies below the window
    // a window wider than int32 codes count is refused before any offset wraps
    CHECK(!ol::int_codes(vals.data(), 4, 0, (std::size_t{1} << 31) + 1, codes.data(), keys, counts));

    // x = [[1, 2], [1, 3], [1, 5]] with w = (1, 2, 3): X'w = (6, 23), X'WX = [[6, 23], [23, 97]].
    const std::vector<double> row_major{1, 2, 1, 3, 1, 5}, col_major{1, 1, 1, 2, 3, 5}, w{1, 2, 3};
    for (const auto& m :
         {ow::StridedMatrix{row_major.data(), 3, 2, 2, 1}, ow::StridedMatrix{col_major.data(), 3, 2, 1, 3}}) {
        std::vector<double> xw(2), xx(4);
        ow::calib_system(m, w.data(), nullptr, nullptr, 1, xw.data(), xx.data());
        CHECK_ALL_NEAR(xw, (std::vector<double>{6, 23}), 1e-12);
        CHECK_ALL_NEAR(xx, (std::vector<double>{6, 23, 23, 97}), 1e-12);
        const std::vector<double> lam{0.5, 0.0};
        const std::uint8_t on = 1;
        std::vector<double> out(3), reached(2);
        ow::calib_weights(m, w.data(), nullptr, nullptr, 1, lam.data(), &on, false, out.data(),
                          reached.data());
        // Lambda (0.5, 0) gives each row the factor 1 + 0.5 * 1 = 1.5, as the first column is all
        // ones.
        CHECK_ALL_NEAR(out, (std::vector<double>{1.5, 3, 4.5}), 1e-12);
        // The totals are those of the new weights: 1.5 + 3 + 4.5 = 9 and 1.5 * 2 + 3 * 3 + 4.5 * 5
        // = 34.5.
        CHECK_ALL_NEAR(reached, (std::vector<double>{9, 34.5}), 1e-12);
    }
}

TEST_CASE("weighting: values of subnormal size are counted, 0 and NaN are not") {
    const double tiny = std::numeric_limits<double>::min();
    // Three entries count: tiny / 2, -5e-324 and -1e-310. The smallest normal number, tiny itself,
    // does not, and the sign makes no difference.
    const std::vector<double> w{1.0, 0.0, -0.0, tiny, tiny / 2, -5e-324, std::nan(""), -1e-310, 1e-300};
    CHECK_EQ(ow::count_subnormal(w.data(), w.size()), std::size_t{3});
    CHECK_EQ(ow::count_subnormal(w.data(), 0), std::size_t{0});
    // long columns are counted in blocks on several threads
    std::vector<double> many(300000, 2.0);
    for (std::size_t i = 0; i < many.size(); i += 1000) many[i] = 1e-320;
    CHECK_EQ(ow::count_subnormal(many.data(), many.size()), std::size_t{300});
}

TEST_CASE("weighting: raking on the cells gives the row sweeps' weights; columns share the cells") {
    // Three margins (5 x 4 x 10 cells) over enough rows for several blocks and
    // threads. Padding the last margin with empty levels (target 0) makes the
    // cells too many, so the same raking runs row by row.
    const std::size_t n = 200000;
    std::vector<std::int32_t> a(n), b(n), c(n);
    std::vector<double> w(n), w2(n), w3(n);
    std::uint64_t s = 12345;
    const auto next = [&]() {
        // A linear congruential step on an unsigned 64-bit state, where wrapping is well defined,
        // so the data are the same on every run and platform. The low bits of such a generator
        // repeat quickly; the shift keeps only the upper 31.
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return s >> 33;
    };
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = static_cast<std::int32_t>(next() % 5);
        b[i] = static_cast<std::int32_t>(next() % 4);
        c[i] = static_cast<std::int32_t>(next() % 10);
        w[i] = 1.0 + static_cast<double>(next() % 1000) / 250.0;
        w2[i] = w[i] * (i % 3 == 0 ? 0.5 : 2.0);
        // Zero weights in every seventh row make this column differ from the others in which rows
        // carry weight, while all three share the same cells.
        w3[i] = i % 7 == 0 ? 0.0 : w[i];
    }
    const std::int32_t* const codes3[] = {a.data(), b.data(), c.data()};
    const double total = 3e5;
    std::vector<double> t;
    for (const int g : {5, 4, 10})
        for (int j = 0; j < g; ++j) t.push_back(total / g * (j % 2 == 0 ? 1.1 : 0.9));
    // each margin's targets add up to the same total
    const std::size_t at[] = {0, 5, 9, 19};
    for (int m = 0; m < 3; ++m) {
        double sum = 0.0;
        for (std::size_t j = at[m]; j < at[m + 1]; ++j) sum += t[j];
        // Needed for the margin of 5 groups: its factors 1.1 and 0.9 add up to 5.1, so its targets
        // total 306000 and are scaled back to 300000. Without this the margins would contradict
        // each other and the sweeps could not settle.
        for (std::size_t j = at[m]; j < at[m + 1]; ++j) t[j] *= total / sum;
    }
    const std::vector<std::int64_t> groups{5, 4, 10};
    std::vector<double> cells(n), rows(n), rel_cells, rel_rows;
    const auto on_cells = ow::rake(w.data(), n, codes3, 3, groups.data(), t.data(), 1e-12, 100, nullptr,
                                   nullptr, cells.data(), rel_cells);
    const std::vector<std::int64_t> padded{5, 4, 1000};
    std::vector<double> tp(t);
    // The padding can simply go at the end because the last margin is the one widened: 19 + 990 =
    // 1009 targets for 5 + 4 + 1000 groups.
    tp.insert(tp.end(), 990, 0.0);
    const auto on_rows = ow::rake(w.data(), n, codes3, 3, padded.data(), tp.data(), 1e-12, 100, nullptr,
                                  nullptr, rows.data(), rel_rows);
    CHECK(on_cells.converged);
    CHECK(on_rows.converged);
    CHECK_EQ(on_cells.iterations, on_rows.iterations);
    // Here a tolerance is allowed, since the two ways add the weights in different orders and
    // round differently.
    CHECK_ALL_NEAR(cells, rows, 1e-9);
    for (std::size_t j = 0; j < t.size(); ++j) CHECK_NEAR(on_cells.margin_sums[j], t[j], 1e-6 * t[j]);
    // The sweeps' record: the largest relative change of each sweep is the same
    // figure on the cells as over the rows.
    CHECK_EQ(rel_cells.size(), rel_rows.size());
    for (std::size_t k = 0; k < rel_cells.size(); ++k)
        CHECK_NEAR(rel_cells[k], rel_rows[k], 1e-9 * (1.0 + rel_rows[k]));

    // Columns raked together (the cells found once, up front) give each column's
    // own run (the cells found by its first pass), bit for bit.
    const double* in[3] = {w.data(), w2.data(), w3.data()};
    std::vector<double> o0(n), o1(n), o2(n);
    double* outs[3] = {o0.data(), o1.data(), o2.data()};
    ow::RakeStatus st[3];
    std::vector<double> rel[3];
    ow::rake_columns(in, 3, n, codes3, 3, groups.data(), t.data(), 1e-12, 100, nullptr, nullptr, outs, st,
                     rel);
    for (int k = 0; k < 3; ++k) {
        std::vector<double> want(n), want_rel;
        const auto one = ow::rake(in[k], n, codes3, 3, groups.data(), t.data(), 1e-12, 100, nullptr, nullptr,
                                  want.data(), want_rel);
        CHECK(std::vector<double>(outs[k], outs[k] + n) == want);
        CHECK(rel[k] == want_rel);
        CHECK(st[k].margin_sums == one.margin_sums);
        CHECK_EQ(st[k].iterations, one.iterations);
    }
}
