/*
 * Binds the Taylor variance, quantile and median kernels to Python. An entry point gathers its
 * design arguments in a DesignArgs, and bind_design checks them and fills a BoundDesign whose spec
 * the kernel reads with the GIL released. Some codes are checked up front and others by the
 * kernel, which throws BadCode; the binding then scans the arrays again to name the bad row.
 * Results are moved into Python objects once the GIL is held again. The DesignArgs and the
 * BoundDesign must both outlive the kernel call, since the spec holds plain pointers into them.
 */
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/variant.h>

#include <numeric>
#include <tuple>
#include <variant>

#include "common.hpp"
#include "orvan/codes.hpp"
#include "orvan/group.hpp"
#include "orvan/index.hpp"
#include "orvan/median.hpp"
#include "orvan/scale.hpp"
#include "orvan/taylor.hpp"
#include "registry.hpp"

namespace orvan::bind {

namespace {

namespace tk = orvan::taylor;

// Accepts codes in lo..lo+n_groups-1. With `scan` false the length and the count alone are
// checked, which suits callers whose kernel tests the codes as it reads them.
template <typename Codes>
void check_codes_in(const char* name, const Codes& codes, std::size_t n, std::int64_t n_groups,
                    bool scan = true, std::int64_t lo = 0) {
    check_len(name, codes, n);
    // Finds the count argument's name for the error message: "domain" gives n_domains, "cat_map"
    // gives n_cat, and other names get the prefix, as "tested" gives n_tested.
    const std::string count = std::string(name) == "domain"    ? "n_domains"
                              : std::string(name) == "cat_map" ? "n_cat"
                                                               : std::string("n_") + name;
    check_count(count.c_str(), n_groups, n);
    if (!scan) return;
    // Branch-free scan first (codes are nearly always valid), then locate the culprit.
    const auto* c = codes.data();
    // One unsigned comparison covers both bounds. With lo 5 and 3 groups, code 7 becomes 2 and
    // passes, while code 4 becomes -1, which reads as a huge unsigned number and fails. The
    // subtraction is done in int64, so it cannot overflow for int32 codes.
    const auto limit = static_cast<std::uint64_t>(n_groups);
    const auto code = [&](std::size_t i) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(c[i]) - lo);
    };
    // Adds 0 or 1 per row and never leaves early, which keeps the loop free of branches; the price
    // is that the row of the bad code has to be looked for afterwards.
    std::size_t n_bad = 0;
    {
        nb::gil_scoped_release release;
        for (std::size_t i = 0; i < n; ++i) n_bad += code(i) >= limit;
    }
    if (n_bad) {
        // The search needs no end test: n_bad above 0 guarantees that it stops at a row before n.
        std::size_t bad = 0;
        while (code(bad) < limit) ++bad;
        fail(std::string(name) + " code " + std::to_string(codes.data()[bad]) + " at row " +
             std::to_string(bad) + " is outside " + std::to_string(lo) + ".." +
             (n_groups > 0 ? std::to_string(lo + n_groups - 1) : std::string("(none)")) + ".");
    }
}

// Names the first code of `codes` outside 0..n_groups-1, if there is one.
template <class C>
void name_bad_code(const char* name, const C& codes, std::size_t n, std::int64_t n_groups) {
    // first_invalid gives n when every code is in range. The function then returns quietly, so a
    // caller can try one column after another and must raise its own error if none is at fault.
    const std::size_t i = first_invalid(codes.data(), n, n_groups);
    if (i == n) return;
    const auto v = static_cast<std::int64_t>(codes.data()[i]);
    fail(std::string(name) + " code " + std::to_string(v) + " at row " + std::to_string(i) +
         " is outside 0.." + (n_groups > 0 ? std::to_string(n_groups - 1) : std::string("(none)")) + ".");
}

// Checks the length and the count of a design code column and, with `scan`,
// every code.
template <class C>
void check_design_codes(const char* name, const char* count, const C& codes, std::size_t n,
                        std::int64_t n_groups, bool scan = true) {
    check_len(name, codes, n);
    check_count(count, n_groups, n);
    if (!scan) return;
    // The index is carried out of the GIL-free block and the error raised after it. name_bad_code
    // searches again from row 0, a cost paid only on failure.
    std::size_t bad;
    {
        nb::gil_scoped_release release;
        bad = first_invalid(codes.data(), n, n_groups);
    }
    if (bad < n) name_bad_code(name, codes, n, n_groups);
}

// The design arguments of a call: the design index (`unit`, `unit_stratum`)
// or stratum and PSU codes, never both; a second stage; correction factors.
struct DesignArgs {
    // taylor_domain and median_taylor fill this struct by position, so adding or moving a field
    // means changing their initializers as well. Several neighbours share a type, and a swap could
    // compile unnoticed.
    std::optional<CodeArray> stratum;
    // 0 stands for a single stratum in both forms of the design.
    std::int64_t n_strata = 0;
    std::optional<CodeArray> psu;
    std::int64_t n_psu = 0;
    // One factor per stratum, so a single one for a design without strata.
    std::optional<CVec> fpc;
    std::optional<CodeArray> ssu;
    std::int64_t n_ssu = 0;
    // One factor per PSU code when the design comes as codes, but one per unit when it comes as
    // the design index.
    std::optional<CVec> fpc2;
    std::optional<CodeArray> unit;
    std::int64_t n_units = 0;
    // One entry per unit (n_units in all), not one per row.
    std::optional<CodeArray> unit_stratum;
};

// The design as the kernels take it (tk::DesignSpec) and the arrays made
// here that it points into. Not to be copied or moved once bound.
struct BoundDesign {
    // A copy's spec would still point into the vectors of the source and dangle once that is gone.
    // Declaring the copy operations also keeps the compiler from supplying moves.
    BoundDesign() = default;
    BoundDesign(const BoundDesign&) = delete;
    BoundDesign& operator=(const BoundDesign&) = delete;
    // Its pointers lead either into the members below or straight into the caller's arrays,
    // depending on the form of the design and on what had to be built.
    tk::DesignSpec d;
    std::vector<code_t> unit_stratum;
    std::unique_ptr<code_t[]> ids;  // unit ids made from stratum and PSU codes
    // The second-stage factors spread from PSU codes to units; stays empty when the factors
    // already come one per unit.
    std::vector<double> fpc2;
};

// After a kernel (or the making of the units) met a code out of range:
// names the first bad stratum code, PSU code or unit id.
void name_design_codes(const DesignArgs& a, std::size_t n) {
    // Returns normally when all the columns given are in range, which is why callers follow it
    // with a general error. Second-stage codes are not looked at here, as bind_design scans them
    // in full beforehand.
    if (a.stratum) name_bad_code("stratum", *a.stratum, n, a.n_strata);
    if (a.psu) name_bad_code("psu", *a.psu, n, a.n_psu);
    if (a.unit) name_bad_code("unit", *a.unit, n, a.n_units);
}

// The design index given by the caller, checked: lengths, counts, the
// units' strata in range and ascending. The unit ids themselves are checked
// by the kernels as they read them (BadCode; see name_design_codes).
void bind_units(BoundDesign& b, std::size_t n, const DesignArgs& a) {
    if (!a.unit || !a.unit_stratum) fail("unit and unit_stratum go together.");
    check_len("unit", *a.unit, n);
    check_count("n_units", a.n_units, n);
    check_len("unit_stratum", *a.unit_stratum, static_cast<std::size_t>(a.n_units));
    check_count("n_strata", a.n_strata, n);
    // With n_strata 0 the limit is 1, so every unit must then lie in stratum 0.
    const std::int64_t limit = a.n_strata > 0 ? a.n_strata : 1;
    const code_t* us = a.unit_stratum->data();
    // The strata 0,0,1,2 pass; 0,2,1 fails at unit 2, whose stratum is lower than the one before
    // it. Equal neighbours are fine, and a stratum without units may be skipped.
    for (std::int64_t u = 0; u < a.n_units; ++u) {
        if (us[u] < 0 || us[u] >= limit)
            fail("unit_stratum " + std::to_string(us[u]) + " of unit " + std::to_string(u) +
                 " is outside 0.." + std::to_string(limit - 1) + ".");
        if (u && us[u] < us[u - 1])
            fail("units must be numbered stratum by stratum (unit_stratum ascending).");
    }
    // Nothing is copied in this form: the spec points at the caller's own arrays.
    b.d.unit = a.unit->data();
    b.d.n_units = static_cast<std::size_t>(a.n_units);
    b.d.unit_stratum = us;
    // The adjusted limit is stored, not the argument, so the spec counts at least one stratum and
    // bind_design expects one first-stage factor even when n_strata was 0.
    b.d.n_strata = static_cast<std::size_t>(limit);
    if (a.fpc2) {
        check_len("fpc2", *a.fpc2, b.d.n_units);
        check_factors("fpc2", *a.fpc2);
        b.d.fpc2 = a.fpc2->data();
    }
}

// The design index made from stratum and PSU codes (each checked in full):
// one unit per (stratum, PSU) pair met, numbered in (stratum, PSU) order.
// Without PSU codes the units are the strata and the rows act as PSUs; their
// codes are then left to a kernel that checks them as it reads the rows
// (`kernel_checks`: it throws BadCode, and the caller names the code).
void bind_codes(BoundDesign& b, std::size_t n, const DesignArgs& a, bool kernel_checks) {
    // With PSUs the codes are checked while the units are made.
    if (a.stratum)
        check_design_codes("stratum", "n_strata", *a.stratum, n, a.n_strata, !a.psu && !kernel_checks);
    // Checks the length and the count alone. The codes are tested by design_units or pair_units
    // below, which saves a pass over the rows.
    if (a.psu) check_design_codes("psu", "n_psu", *a.psu, n, a.n_psu, false);
    // Missing stratum codes, or n_strata 0, make one stratum.
    const std::size_t no = a.stratum && a.n_strata > 0 ? static_cast<std::size_t>(a.n_strata) : 1;
    b.d.n_strata = no;
    if (!a.psu) {
        // These factors are looked up by PSU code, so without such codes there is nothing to match
        // them to.
        if (a.fpc2) fail("fpc2 needs psu codes.");
        b.d.rows_as_psus = true;
        // the units are the strata: their codes (checked above) as unit ids;
        // without strata every row lies in unit 0 and no ids are written
        if (a.stratum) b.d.unit = a.stratum->data();
        // Unit u is stratum u here, so the table is the identity: three strata give 0,1,2.
        b.unit_stratum.resize(no);
        std::iota(b.unit_stratum.begin(), b.unit_stratum.end(), code_t{0});
        b.d.n_units = no;
        b.d.unit_stratum = b.unit_stratum.data();
        return;
    }
    // The PSU code of each unit, kept so that the second-stage factors can be looked up once the
    // units are numbered.
    std::vector<code_t> psu_of_unit;
    // A plain new[] leaves the codes uninitialized, where a vector would first write n zeros. The
    // ids may be read only after the pass has succeeded.
    b.ids.reset(new code_t[n > 0 ? n : 1]);  // written in full by the threaded pass
    bool ok = false;
    {
        nb::gil_scoped_release release;
        // Units on the full (stratum, PSU) grid when it is of a size the rows
        // justify (one pass; units no row holds stay unmet), else the pairs
        // met numbered densely.
        const std::uint64_t grid = static_cast<std::uint64_t>(no) * static_cast<std::uint64_t>(a.n_psu);
        // 10 strata by 50 PSU codes make 500 cells, far below 2^22 (4194304), and take the grid.
        // 100000 by 100000 make 10^10 cells, and with a million rows the limit is still 4194304,
        // so the pairs met are numbered instead. The second test keeps unit ids within code_t.
        const bool on_grid = grid <= std::max<std::uint64_t>(2 * n, std::uint64_t{1} << 22) &&
                             grid <= static_cast<std::uint64_t>(std::numeric_limits<code_t>::max());
        const auto units = [&](const auto* st, const auto* ps) {
            const auto np = static_cast<code_t>(a.n_psu);
            if (!on_grid)
                return index::design_units(st, static_cast<code_t>(no), ps, np, n, b.ids.get(),
                                           b.unit_stratum, psu_of_unit);
            // On the grid, unit u stands for stratum u / np and PSU u % np: with np 3, unit 5 is
            // stratum 1, PSU 2. The ids therefore ascend stratum by stratum, as bind_units demands
            // of a caller's index. When n_psu is 0 the grid is empty and the loop never divides by
            // it.
            b.unit_stratum.resize(static_cast<std::size_t>(grid));
            psu_of_unit.resize(static_cast<std::size_t>(grid));
            for (std::size_t u = 0; u < grid; ++u) {
                b.unit_stratum[u] = static_cast<code_t>(u / static_cast<std::size_t>(np));
                psu_of_unit[u] = static_cast<code_t>(u % static_cast<std::size_t>(np));
            }
            return index::pair_units(st, static_cast<code_t>(no), ps, np, n, b.ids.get());
        };
        // A null stratum pointer goes with the stratum count of 1 set above.
        ok = units(a.stratum ? a.stratum->data() : nullptr, a.psu->data());
    }
    // The passes only say that some code was bad. name_design_codes rescans the columns and throws
    // on the first bad one; the general message is the fallback.
    if (!ok) {
        name_design_codes(a, n);
        fail("a code is out of range.");
    }
    // On the grid this counts all cells, including units that hold no row; in the dense numbering
    // it counts just the pairs met.
    const std::size_t k = b.unit_stratum.size();
    b.d.unit = b.ids.get();
    b.d.n_units = k;
    b.d.unit_stratum = b.unit_stratum.data();
    if (a.fpc2) {
        // The factors arrive one per PSU code and are repeated for each unit of that code. Factors
        // 0.9,0.8 over a grid of two strata become 0.9,0.8,0.9,0.8.
        check_len("fpc2", *a.fpc2, static_cast<std::size_t>(a.n_psu));
        check_factors("fpc2", *a.fpc2);
        const double* f = a.fpc2->data();
        b.fpc2.resize(k);
        for (std::size_t u = 0; u < k; ++u) b.fpc2[u] = f[psu_of_unit[u]];
        // Taken after the resize, which may move the vector's storage.
        b.d.fpc2 = b.fpc2.data();
    }
}

// Binds the design of a call: refuses one given in both forms, checks it
// and, when given as stratum and PSU codes, turns them into units once.
// `kernel_checks`: the kernel checks the unit ids as it reads them.
void bind_design(BoundDesign& b, std::size_t n, const DesignArgs& a, bool kernel_checks = false) {
    const bool units = a.unit || a.unit_stratum;
    // Checked before either form is bound, so that one form never silently wins over the other.
    if (units && (a.stratum || a.psu))
        fail("give the design as unit ids (unit, unit_stratum) or as stratum and psu codes, not both.");
    if (units) bind_units(b, n, a);
    else bind_codes(b, n, a, kernel_checks);
    if (a.fpc) {
        // b.d.n_strata has been set by bind_units or bind_codes, so this check has to come after
        // them.
        check_len("fpc", *a.fpc, b.d.n_strata);
        check_factors("fpc", *a.fpc);
        b.d.fpc = a.fpc->data();
    }
    if (a.ssu) {
        // Second-stage units lie within PSUs, so either PSU codes or a unit index must be present.
        if (!a.psu && !units) fail("psu must be provided for two-stage variance estimation");
        // Scanned in full whatever `kernel_checks` says: name_design_codes could not name a bad
        // second-stage code afterwards.
        check_design_codes("ssu", "n_ssu", *a.ssu, n, a.n_ssu);
        b.d.ssu = a.ssu->data();
        b.d.n_ssu = static_cast<std::size_t>(a.n_ssu);
    }
}

// The same names appear in kind_label and in the TaylorKind enum registered below; a new kind has
// to be added in all three places.
tk::Kind parse_kind(const std::string& kind) {
    if (kind == "mean") return tk::Kind::Mean;
    if (kind == "total") return tk::Kind::Total;
    if (kind == "ratio") return tk::Kind::Ratio;
    if (kind == "share") return tk::Kind::Share;
    if (kind == "count") return tk::Kind::Count;
    if (kind == "ratio_share") return tk::Kind::RatioShare;
    fail("kind must be one of 'mean', 'total', 'ratio', 'share', 'count', 'ratio_share'; got '" + kind +
         "'.");
}

std::string kind_label(tk::Kind kind) {
    // Without a default label, compilers can warn when an enumerator is missing; the error after
    // the switch catches a value that is no enumerator.
    switch (kind) {
        case tk::Kind::Mean:
            return "mean";
        case tk::Kind::Total:
            return "total";
        case tk::Kind::Ratio:
            return "ratio";
        case tk::Kind::Share:
            return "share";
        case tk::Kind::Count:
            return "count";
        case tk::Kind::RatioShare:
            return "ratio_share";
    }
    fail("unknown kind.");
}

std::tuple<std::int64_t, std::int64_t, std::int64_t> design_df(std::int64_t n,
                                                               std::optional<CodeArray> stratum,
                                                               std::int64_t n_strata,
                                                               std::optional<CodeArray> psu,
                                                               std::int64_t n_psu) {
    // Tested before the cast to size_t, which would turn a negative n into a huge row count.
    if (n < 0) fail("n must be 0 or more.");
    // Filled by name, so the fields left out keep their empty defaults: no correction factors and
    // no second stage.
    DesignArgs args;
    args.stratum = stratum;
    args.n_strata = n_strata;
    args.psu = psu;
    args.n_psu = n_psu;
    BoundDesign b;
    // `kernel_checks` stays false, so stratum codes given without PSUs are scanned here, before
    // design_summary reads them.
    bind_design(b, static_cast<std::size_t>(n), args);
    // Held released until the return; that works because the result is made of plain integers and
    // touches no Python object.
    nb::gil_scoped_release release;
    const tk::DesignSummary s = tk::design_summary(b.d, static_cast<std::size_t>(n));
    return {s.df, s.n_strata, s.n_psus};
}

OutMat taylor_cov(CAny scores, std::optional<CodeArray> stratum, std::int64_t n_strata,
                  std::optional<CodeArray> psu, std::int64_t n_psu, std::optional<CVec> fpc,
                  std::optional<CodeArray> ssu, std::int64_t n_ssu, std::optional<CVec> fpc2) {
    need("scores", scores);
    if (scores.ndim() != 1 && scores.ndim() != 2) fail("scores must be 1-D or 2-D.");
    const std::size_t n = scores.shape(0);
    // A 1-D array counts as a single score column, which yields a 1 x 1 covariance.
    const std::size_t k = scores.ndim() == 2 ? scores.shape(1) : 1;
    DesignArgs args;
    args.stratum = stratum;
    args.n_strata = n_strata;
    args.psu = psu;
    args.n_psu = n_psu;
    args.fpc = fpc;
    args.ssu = ssu;
    args.n_ssu = n_ssu;
    args.fpc2 = fpc2;
    BoundDesign b;
    bind_design(b, n, args);
    // Checks the k x k result before the memory for it is asked for: 3 columns need 9 doubles.
    check_table("scores", {k, k}, sizeof(double));
    std::vector<double> cov(k * k);
    {
        nb::gil_scoped_release release;
        // No BadCode is caught here, as bind_design has already checked the codes in full.
        tk::score_cov(scores.data(), n, k, b.d, cov.data());
    }
    // The buffer is moved rather than copied, so `cov` must not be read after this.
    return mat_out(std::move(cov), k, k);
}

// The result of taylor_domain: typed, read-only fields, None for a part not asked for.
struct TaylorDomainResult {
    // Python objects, so the struct may be made, filled and destroyed only with the GIL held.
    // domain_result_out replaces the None of each part the kernel delivered.
    nb::object est = nb::none(), cov = nb::none(), z = nb::none(), wsum = nb::none(), xsum = nb::none(),
               count = nb::none(), srs = nb::none(), exps = nb::none(), srs_scaled = nb::none(),
               srs_exps = nb::none(), est_scaled = nb::none(), est_exps = nb::none(), tested_df = nb::none(),
               tested_units = nb::none(), domain_units = nb::none(), units_held = nb::none();
    std::int64_t df = 0, n_strata = 0, n_psus = 0, passes = 0;
};

using KindArg = std::variant<tk::Kind, std::string>;

// The values a kind reads (category codes, y, x), checked and bound to `in`.
void bind_values(tk::DomainInput& in, std::size_t n, std::optional<CVec> y, std::optional<CVec> x,
                 std::optional<CodeArray> cat, std::int64_t n_cat, std::optional<CodeArray> cat_map) {
    const std::string kind_name = kind_label(in.kind);
    // A categorical kind reads category codes, another kind reads y. An argument the kind does not
    // use is left unbound and unchecked, and n_cat then keeps its default in `in`.
    if (tk::is_categorical(in.kind)) {
        if (!cat) fail("cat codes are required for kind '" + kind_name + "'.");
        if (n_cat < 1) fail("n_cat must be 1 or more.");
        check_count("n_cat", n_cat, n);
        in.cat = need("cat", *cat).data();
        in.n_cat = static_cast<std::size_t>(n_cat);
        if (cat_map) {
            // The map is small (one entry per distinct raw key): checked in full here.
            check_codes_in("cat_map", *cat_map, need("cat_map", *cat_map).shape(0), n_cat);
            // With a map, `cat` holds raw keys bounded by the map's length, not by n_cat. The map
            // 0,2,2 takes keys 0..2 and sends key 1 to category 2. Only the length is checked
            // here, as the kernel tests the keys.
            check_len("cat", *cat, n);
            in.cat_map = cat_map->data();
            in.n_cat_raw = cat_map->shape(0);
        } else {
            // The final false skips the scan: the kernel tests these codes while it reads the
            // rows.
            check_codes_in("cat", *cat, n, n_cat, false);
        }
    } else {
        if (!y) fail("y is required for kind '" + kind_name + "'.");
        check_len("y", *y, n);
        in.y = y->data();
    }
    // Separate from the choice above, so a kind can need x next to its y or its categories.
    if (tk::needs_x(in.kind)) {
        if (!x) fail("x is required for kind '" + kind_name + "'.");
        check_len("x", *x, n);
        in.x = x->data();
    }
}

// The domains of the rows (labels less `domain_lo`) and the tested group of
// each domain, checked and bound to `in`.
void bind_domains(tk::DomainInput& in, std::size_t n, std::optional<CodeArray> domain, std::int64_t n_domains,
                  std::int64_t domain_lo, std::optional<CodeArray> tested, std::int64_t n_tested) {
    if (domain) {
        // Length and count only. The kernel tests the labels, and name_bad_codes looks for the bad
        // one if it objects.
        check_codes_in("domain", *domain, n, n_domains, false);
        // labels lo..lo+n_domains-1 read as codes: the range within int32
        if (domain_lo < 0 || domain_lo > std::numeric_limits<std::int32_t>::max() - n_domains)
            fail("domain_lo must lie in 0.." +
                 std::to_string(std::numeric_limits<std::int32_t>::max() - n_domains) + ".");
        in.domain = domain->data();
        in.n_domains = static_cast<std::size_t>(n_domains);
        // The range test above makes this cast lossless. With 10 domains the largest domain_lo
        // allowed is 2147483637, whose last label is 2147483646.
        in.domain_lo = static_cast<std::int32_t>(domain_lo);
    }
    if (tested) {
        // one tested group per domain: a small table, checked in full
        if (!domain) fail("tested groups need domain codes.");
        // The table is scanned over its own length first; the next check then demands exactly one
        // entry per domain.
        check_codes_in("tested", *tested, need("tested", *tested).shape(0), n_tested);
        check_len("tested", *tested, static_cast<std::size_t>(n_domains));
        in.tested = tested->data();
        in.n_tested = static_cast<std::size_t>(n_tested);
    }
}

// After the kernel met a code out of range: scans every code array, in
// order, and names the first bad code.
[[noreturn]] void name_bad_codes(const tk::DomainInput& in, std::size_t n,
                                 const std::optional<CodeArray>& cat, const std::optional<CodeArray>& cat_map,
                                 std::int64_t n_cat, const std::optional<CodeArray>& domain,
                                 std::int64_t n_domains, const DesignArgs& args) {
    // Must use the same limits as the kernel, or a bad code would go unnamed: raw keys are held
    // against the map's length, plain codes against n_cat.
    if (cat && tk::is_categorical(in.kind))
        check_codes_in("cat", *cat, n, cat_map ? static_cast<std::int64_t>(cat_map->shape(0)) : n_cat);
    // Scans from in.domain_lo, so that the message shows the labels as the caller wrote them.
    if (domain) check_codes_in("domain", *domain, n, n_domains, true, in.domain_lo);
    name_design_codes(args, n);
    // Reached when no scan finds a culprit; it also keeps the promise of [[noreturn]].
    fail("a code is out of range.");
}

// name_bad_codes of a request over the rows kept: the codes of those rows alone.
[[noreturn]] void name_bad_kept_codes(const tk::DomainInput& in, std::size_t n, std::int64_t n_cat_codes,
                                      std::int64_t n_domains, const DesignArgs& args) {
    const auto bad = [&](const char* name, const std::int32_t* c, std::int64_t lo, std::int64_t lim) {
        for (std::size_t i = 0; i < n; ++i) {
            // A code at a row left out is no error, since the kernel does not read it. With the
            // mask 1,0,1, codes 0,9,7 and 3 categories, row 1 is skipped and code 7 at row 2 is
            // named.
            if (!in.kept[i]) continue;
            // Widened to int64 before subtracting, so an extreme int32 code cannot overflow.
            const std::int64_t v = static_cast<std::int64_t>(c[i]) - lo;
            if (v >= 0 && v < lim) continue;
            fail(std::string(name) + " code " + std::to_string(c[i]) + " at row " + std::to_string(i) +
                 " is outside " + std::to_string(lo) + ".." +
                 (lim > 0 ? std::to_string(lo + lim - 1) : std::string("(none)")) + ".");
        }
    };
    if (in.cat && tk::is_categorical(in.kind)) bad("cat", in.cat, 0, n_cat_codes);
    if (in.domain) bad("domain", in.domain, in.domain_lo, n_domains);
    // Design codes are searched over all rows, because rows left out still belong to the design.
    name_design_codes(args, n);
    fail("a code is out of range.");
}

// The kernel's result as the Python object: arrays for the parts asked for, None for the others.
TaylorDomainResult domain_result_out(tk::DomainResult& r, const tk::DomainInput& in) {
    // Moves the buffers out of `r`, which is spent afterwards. It needs the GIL, as every part
    // becomes a Python object.
    const std::size_t G = r.G, K = r.K;
    TaylorDomainResult out;
    out.est = nb::cast(mat_out(std::move(r.est), G, K));
    // The covariance runs over all domain and category pairs: with G 2 and K 3 the estimates are 2
    // x 3 and the covariance 6 x 6.
    if (in.want_cov) out.cov = nb::cast(mat_out(std::move(r.cov), G * K, G * K));
    if (in.want_z) {
        // The row count is read before the values are moved out.
        const std::size_t rows = r.z.n_rows;
        out.z = nb::cast(mat_out(std::move(r.z.values), rows, G * K));
    }
    out.wsum = nb::cast(vec_out(std::move(r.wsum)));
    out.xsum = nb::cast(vec_out(std::move(r.xsum)));
    out.count = nb::cast(codes_out(std::move(r.count)));
    if (in.want_srs) out.srs = nb::cast(mat_out(std::move(r.srs), G, K));
    // Widens the kernel's int exponents into a new int64 vector, because codes_out takes its
    // buffer in that type.
    const auto exps_out = [](const std::vector<int>& e) {
        return nb::cast(codes_out(std::vector<std::int64_t>(e.begin(), e.end())));
    };
    // From here on, mostly, whether a part is empty decides if it is handed out, not a request
    // flag: the kernel fills these only in some cases. Scaled values and their exponents travel
    // together, as neither can be read without the other.
    if (!r.srs_exps.empty()) {
        out.srs_scaled = nb::cast(mat_out(std::move(r.srs_scaled), G, K));
        out.srs_exps = exps_out(r.srs_exps);
    }
    if (!r.exps.empty()) out.exps = exps_out(r.exps);
    if (!r.tested_df.empty()) {
        out.tested_df = nb::cast(vec_out(std::move(r.tested_df)));
        out.tested_units = nb::cast(codes_out(std::move(r.tested_units)));
    }
    if (!r.domain_units.empty()) out.domain_units = nb::cast(codes_out(std::move(r.domain_units)));
    if (!r.units_held.empty()) out.units_held = nb::cast(codes_out(std::move(r.units_held)));
    if (!r.est_exps.empty()) {
        out.est_scaled = nb::cast(mat_out(std::move(r.est_scaled), G, K));
        out.est_exps = exps_out(r.est_exps);
    }
    out.df = r.design.df;
    out.n_strata = r.design.n_strata;
    out.n_psus = r.design.n_psus;
    out.passes = static_cast<std::int64_t>(r.passes);
    return out;
}

TaylorDomainResult taylor_domain(const KindArg& kind_arg, CVec w, std::optional<CVec> y,
                                 std::optional<CVec> x, std::optional<CodeArray> cat, std::int64_t n_cat,
                                 std::optional<CodeArray> domain, std::int64_t n_domains,
                                 std::optional<CodeArray> stratum, std::int64_t n_strata,
                                 std::optional<CodeArray> psu, std::int64_t n_psu, std::optional<CVec> fpc,
                                 std::optional<CodeArray> ssu, std::int64_t n_ssu, std::optional<CVec> fpc2,
                                 bool whole_sample, bool want_cov, bool want_srs, bool want_z,
                                 std::optional<CodeArray> cat_map, std::optional<CodeArray> unit,
                                 std::int64_t n_units, std::optional<CodeArray> unit_stratum,
                                 std::int64_t domain_lo, std::optional<CodeArray> tested,
                                 std::int64_t n_tested, std::optional<CBytes> kept) {
    tk::DomainInput in;
    // The kind comes as the enum or as its name. It must be set before bind_values, which chooses
    // the arrays to check by it.
    in.kind = std::holds_alternative<tk::Kind>(kind_arg) ? std::get<tk::Kind>(kind_arg)
                                                         : parse_kind(std::get<std::string>(kind_arg));
    // The length of w sets n, and the other per-row arrays are held against it.
    const std::size_t n = need("w", w).shape(0);
    in.w = w.data();
    in.whole_sample = whole_sample;
    in.want_cov = want_cov;
    in.want_srs = want_srs;
    // The score rows are a part of the covariance, so asking for them without it has no effect.
    in.want_z = want_cov && want_z;
    // Codes are checked by the kernel while it reads them (one pass over the
    // rows less); on a bad code every array is scanned here, in order, to name it.
    in.check_codes = true;
    bind_values(in, n, y, x, cat, n_cat, cat_map);
    bind_domains(in, n, domain, n_domains, domain_lo, tested, n_tested);
    if (kept) {
        check_len("kept", need("kept", *kept), n);
        in.kept = kept->data();
    }
    {
        // C counts the estimates, domains times categories. 4 domains by 3 categories give 12, so
        // a table of 144 doubles with the covariance and of 12 without it. It has to follow the
        // two bind calls, which set n_domains and n_cat.
        const std::uint64_t C = static_cast<std::uint64_t>(in.domain ? in.n_domains : 1) * in.n_cat;
        check_table("n_domains", {C, want_cov ? C : 1}, sizeof(double));
    }
    // Filled by position in the field order of DesignArgs. It must stay alive until the kernel is
    // done, as the bound spec points into its arrays.
    const DesignArgs args{stratum, n_strata, psu, n_psu, fpc, ssu, n_ssu, fpc2, unit, n_units, unit_stratum};
    BoundDesign b;
    // The true leaves stratum codes given without PSUs to the kernel, which reads them as unit
    // ids; a bad one comes back as BadCode.
    bind_design(b, n, args, true);
    tk::DomainResult r;
    bool bad = false;
    {
        nb::gil_scoped_release release;
        // The exception is turned into a flag inside the block, so that the search for the bad
        // code runs with the GIL held.
        try {
            r = tk::domain_estimates(in, n, b.d);
        } catch (const tk::BadCode&) {
            bad = true;
        }
    }
    // Tried first, since with a mask only the codes at rows kept may be blamed. Both naming
    // functions throw, so an incomplete result never reaches the return.
    if (bad && in.kept)
        name_bad_kept_codes(in, n, cat_map ? static_cast<std::int64_t>(cat_map->shape(0)) : n_cat, n_domains,
                            args);
    if (bad) name_bad_codes(in, n, cat, cat_map, n_cat, domain, n_domains, args);
    return domain_result_out(r, in);
}

quantile::Rule parse_rule(std::int64_t rule) {
    // The range is checked before the cast because a static_cast to an enum does not check it. The
    // numbers listed must match the order of quantile::Rule.
    if (rule < 0 || rule > 4)
        fail("rule must be 0 (lower), 1 (higher), 2 (middle), 3 (nearest) or 4 (linear).");
    return static_cast<quantile::Rule>(rule);
}

double weighted_quantile(CVec y, CVec w, double p, std::int64_t rule) {
    const std::size_t n = need("y", y).shape(0);
    check_len("w", w, n);
    // NaN compares false with everything and so has no place in a sorted order; it is refused
    // before the kernel runs.
    check_no_nan("y", y);
    check_no_nan("w", w);
    // Written as a negated test so that a NaN p, for which both comparisons are false, is refused
    // too.
    if (!(p >= 0.0 && p <= 1.0)) fail("p must be in [0, 1].");
    const quantile::Rule r = parse_rule(rule);
    // Stays released through the return, as the result is a plain double.
    nb::gil_scoped_release release;
    return quantile::weighted_quantile(y.data(), w.data(), n, p, r);
}

// Result of median_taylor, read by attribute (immutable from Python).
struct MedianTaylorResult {
    // When this is false the other fields carry no result, so a reader must test it first.
    bool positive_total = false;
    double total = 0.0, est = 0.0, var = 0.0, se = 0.0, var_share = 0.0, se_below = 0.0, lci = 0.0, uci = 0.0;
    std::int64_t df = 0;
};

MedianTaylorResult median_taylor(CVec y, CVec w, std::int64_t rule, double zcrit, double tcrit,
                                 std::optional<CodeArray> stratum, std::int64_t n_strata,
                                 std::optional<CodeArray> psu, std::int64_t n_psu, std::optional<CVec> fpc,
                                 std::optional<CodeArray> ssu, std::int64_t n_ssu, std::optional<CVec> fpc2,
                                 std::optional<CodeArray> unit, std::int64_t n_units,
                                 std::optional<CodeArray> unit_stratum) {
    const std::size_t n = need("y", y).shape(0);
    check_len("w", w, n);
    // An empty sample is an error here, whereas weighted_quantile answers it with NaN.
    if (n == 0) fail("the median needs at least one row.");
    quantile::MedianRequest req;
    req.rule = parse_rule(rule);
    req.zcrit = zcrit;
    req.tcrit = tcrit;
    // NaN and unit ids are checked by the kernel as it reads the rows; on a
    // bad one they are scanned here to name it.
    const DesignArgs args{stratum, n_strata, psu, n_psu, fpc, ssu, n_ssu, fpc2, unit, n_units, unit_stratum};
    BoundDesign b;
    // `kernel_checks` stays false: stratum codes without PSUs are scanned now, while the ids of a
    // design index are left to the kernel and its BadCode.
    bind_design(b, n, args);
    quantile::MedianResult r;
    // Two flags, because the two failures are traced in different arrays; both are acted on once
    // the GIL is held again.
    bool bad = false, nan = false;
    {
        nb::gil_scoped_release release;
        try {
            r = quantile::median_taylor(y.data(), w.data(), n, b.d, req);
        } catch (const tk::BadCode&) {
            bad = true;
        } catch (const quantile::NotANumber&) {
            nan = true;
        }
    }
    // check_no_nan is expected to throw for the array at fault, y being tried first; the general
    // message covers the case where neither call does.
    if (nan) {
        check_no_nan("y", y);
        check_no_nan("w", w);
        fail("y or w holds NaN.");
    }
    if (bad) {
        name_design_codes(args, n);
        fail("a code is out of range.");
    }
    // Copies plain numbers into a struct of its own, which keeps the kernel's result type out of
    // the Python interface.
    MedianTaylorResult out;
    out.positive_total = r.positive_total;
    out.total = r.total;
    out.est = r.est;
    out.var = r.var;
    out.se = r.se;
    out.var_share = r.var_share;
    out.se_below = r.se_below;
    out.lci = r.lci;
    out.uci = r.uci;
    out.df = r.design.df;
    return out;
}

}  // namespace

void register_taylor(nb::module_& m) {
    m.attr("SAFE_EXPONENT") = kSafeExp;
    m.def("design_df", &design_df, nb::arg("n"), nb::arg("stratum") = nb::none(), nb::arg("n_strata") = 0,
          nb::arg("psu") = nb::none(), nb::arg("n_psu") = 0,
          "Design degrees of freedom with PSUs counted within strata; returns (df, n_strata, n_psus).");
    m.def("taylor_cov", &taylor_cov, nb::arg("scores"), nb::arg("stratum") = nb::none(),
          nb::arg("n_strata") = 0, nb::arg("psu") = nb::none(), nb::arg("n_psu") = 0,
          nb::arg("fpc") = nb::none(), nb::arg("ssu") = nb::none(), nb::arg("n_ssu") = 0,
          nb::arg("fpc2") = nb::none(),
          "Stratified covariance (k x k) of the column totals of an n x k score matrix.");
    // Registered ahead of taylor_domain, so that the generated signature can show the Python name
    // of the kind argument's type.
    nb::enum_<tk::Kind>(m, "TaylorKind", "What taylor_domain estimates per domain (and category).")
        .value("mean", tk::Kind::Mean, "weighted mean of y")
        .value("total", tk::Kind::Total, "weighted total of y")
        .value("ratio", tk::Kind::Ratio, "ratio of the totals of y and x")
        .value("share", tk::Kind::Share, "weighted share of each category (proportion, mean as factor)")
        .value("count", tk::Kind::Count, "weighted count of each category (total as factor)")
        .value("ratio_share", tk::Kind::RatioShare, "weighted count of each category over the total of x");
    // def_ro gives Python read access alone: a field can be read but not assigned, though this
    // does not freeze the contents of an array it holds.
    nb::class_<TaylorDomainResult>(
        m, "TaylorDomainResult", "Result of taylor_domain (read-only fields); None for a part not asked for.")
        .def_ro("est", &TaylorDomainResult::est, "G x K estimates")
        .def_ro("cov", &TaylorDomainResult::cov, "GK x GK covariance (want_cov), else None")
        .def_ro("z", &TaylorDomainResult::z, "score rows of the between-PSU part (want_z), else None")
        .def_ro("exps", &TaylorDomainResult::exps,
                "per estimate, the power of two by which cov and z hold it scaled (None: no scaling)")
        .def_ro("wsum", &TaylorDomainResult::wsum, "G weight totals")
        .def_ro("xsum", &TaylorDomainResult::xsum, "G weighted totals of x")
        .def_ro("count", &TaylorDomainResult::count, "G row counts")
        .def_ro("srs", &TaylorDomainResult::srs, "G x K SRS comparator (want_srs), else None")
        .def_ro("srs_scaled", &TaylorDomainResult::srs_scaled,
                "G x K comparators scaled by 2^-(2 srs_exps) where one lies far beyond the doubles' range, "
                "else None")
        .def_ro("srs_exps", &TaylorDomainResult::srs_exps,
                "the G x K exponents of srs_scaled (flat), else None")
        .def_ro("est_scaled", &TaylorDomainResult::est_scaled,
                "G x K estimates as formed where the weights, values or x were scaled by powers of two, "
                "else None")
        .def_ro("est_exps", &TaylorDomainResult::est_exps,
                "the G x K exponents of est_scaled (flat): est is ldexp(est_scaled, est_exps), else None")
        .def_ro("df", &TaylorDomainResult::df, "design degrees of freedom")
        .def_ro("n_strata", &TaylorDomainResult::n_strata, "strata holding rows")
        .def_ro("n_psus", &TaylorDomainResult::n_psus, "PSUs counted within strata")
        .def_ro("passes", &TaylorDomainResult::passes, "sweeps the kernel made over the rows' values")
        .def_ro(
            "tested_df", &TaylorDomainResult::tested_df,
            "per tested group, the degrees of freedom of its rows (PSUs less strata, at least 1; 0 without "
            "rows), where the kernel's road counted them, else None")
        .def_ro("tested_units", &TaylorDomainResult::tested_units,
                "per tested group, the PSUs its rows lie in (its rows without PSUs), or None")
        .def_ro("domain_units", &TaylorDomainResult::domain_units,
                "per domain, the PSUs holding a row of non-zero weight of it (rows without PSUs), counted up "
                "to 2, where the kernel's road read them off its cells, else None")
        .def_ro("units_held", &TaylorDomainResult::units_held,
                "with kept, per stratum the PSUs holding a row kept (its rows kept without PSUs), read off "
                "the pass's cells where the kernel's road keeps them, else None: a PSU whose cells hold no "
                "weight other than 0 counts as none there (with rows kept of weight 0, or weights of both "
                "signs, count the rows' keys: kept_keys_held)");
    // The nb::arg names attach by position and must follow the parameter order of the C++
    // function. Many neighbours share a type, so swapping two names would compile and pass the
    // wrong array.
    m.def(
        "taylor_domain", &taylor_domain, nb::arg("kind"), nb::arg("w"), nb::arg("y") = nb::none(),
        nb::arg("x") = nb::none(), nb::arg("cat") = nb::none(), nb::arg("n_cat") = 1,
        nb::arg("domain") = nb::none(), nb::arg("n_domains") = 1, nb::arg("stratum") = nb::none(),
        nb::arg("n_strata") = 0, nb::arg("psu") = nb::none(), nb::arg("n_psu") = 0,
        nb::arg("fpc") = nb::none(), nb::arg("ssu") = nb::none(), nb::arg("n_ssu") = 0,
        nb::arg("fpc2") = nb::none(), nb::arg("whole_sample") = false, nb::arg("want_cov") = true,
        nb::arg("want_srs") = false, nb::arg("want_z") = false, nb::arg("cat_map") = nb::none(),
        nb::arg("unit") = nb::none(), nb::arg("n_units") = 0, nb::arg("unit_stratum") = nb::none(),
        nb::arg("domain_lo") = 0, nb::arg("tested") = nb::none(), nb::arg("n_tested") = 0,
        nb::arg("kept") = nb::none(),
        "Fused Taylor estimator by domain: estimates, covariance of the scores' totals, design df and SRS "
        "comparator in one call. With want_z the between-PSU part comes back as score rows 'z' and the "
        "covariance is cov + z.T @ z. With cat_map, cat holds raw keys 0..len(cat_map)-1 and the category "
        "of a row is cat_map[key]. The domain of a row is domain[i] - domain_lo (labels "
        "domain_lo..domain_lo+n_domains-1 read as they stand, 0 or more). With tested (int32, one group "
        "0..n_tested-1 per domain) the result counts, per group, its rows' PSUs and degrees of freedom where "
        "the pass reads them (tested_units, tested_df). With unit (int32, one id per row "
        "for its (stratum, PSU) pair, units "
        "numbered stratum by stratum) and unit_stratum (int32, the stratum of each unit) the design is given "
        "as its index (n_strata then counts the units' strata, 0 for one stratum); stratum and PSU codes "
        "are turned into units once here. A call gives one form or the other, never both. With kept (uint8 "
        "or "
        "bool, one per row) the rows left out lie outside every domain but stay in the design: their "
        "weights, values, categories and domains are never read, and the result holds the domains of the "
        "rows kept.");
    m.def("weighted_quantile", &weighted_quantile, nb::arg("y"), nb::arg("w"), nb::arg("p"), nb::arg("rule"),
          "Quantile at share p of the weighted distribution of y (the sorted rows of non-zero weight; tied "
          "rows of different weights share their tie's weight evenly); rule 0 lower, "
          "1 higher, 2 middle, 3 nearest, 4 linear. NaN without rows or when the weights sum to 0.");
    nb::class_<MedianTaylorResult>(m, "MedianTaylorResult", "Result of median_taylor (read-only fields).")
        .def_ro("positive_total", &MedianTaylorResult::positive_total,
                "the weights sum to a positive number (else no other field is set)")
        .def_ro("total", &MedianTaylorResult::total, "the weights' total")
        .def_ro("est", &MedianTaylorResult::est, "the median under the rule")
        .def_ro("var", &MedianTaylorResult::var, "its Woodruff variance")
        .def_ro("se", &MedianTaylorResult::se,
                "its standard error, read before squaring (a normal number where var is not)")
        .def_ro("var_share", &MedianTaylorResult::var_share, "variance of the share above the median")
        .def_ro("se_below", &MedianTaylorResult::se_below,
                "standard error of the share below the interpolated median")
        .def_ro("lci", &MedianTaylorResult::lci, "lower limit")
        .def_ro("uci", &MedianTaylorResult::uci, "upper limit")
        .def_ro("df", &MedianTaylorResult::df, "design degrees of freedom of the rows read");
    // The order of the names must match median_taylor's parameters, as above. zcrit and tcrit have
    // no defaults, so the caller chooses both critical values.
    m.def(
        "median_taylor", &median_taylor, nb::arg("y"), nb::arg("w"), nb::arg("rule"), nb::arg("zcrit"),
        nb::arg("tcrit"), nb::arg("stratum") = nb::none(), nb::arg("n_strata") = 0,
        nb::arg("psu") = nb::none(), nb::arg("n_psu") = 0, nb::arg("fpc") = nb::none(),
        nb::arg("ssu") = nb::none(), nb::arg("n_ssu") = 0, nb::arg("fpc2") = nb::none(),
        nb::arg("unit") = nb::none(), nb::arg("n_units") = 0, nb::arg("unit_stratum") = nb::none(),
        "Whole-sample weighted median with its Woodruff variance (interval of the share above the median at "
        "zcrit) and its limits (interval of the share below the interpolated median at tcrit, read back by "
        "interpolation), all read off the sorted rows (tied rows of different weights share their tie's "
        "weight evenly); returns a MedianTaylorResult.");
}

}  // namespace orvan::bind
