#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/variant.h>

#include <tuple>
#include <variant>

#include "common.hpp"
#include "orvan/group.hpp"
#include "orvan/median.hpp"
#include "orvan/taylor.hpp"
#include "registry.hpp"

namespace orvan::bind {

namespace {

namespace tk = orvan::taylor;

void check_codes_in(const char* name, const CCodes& codes, std::size_t n, std::int64_t n_groups,
                    bool scan = true) {
    check_len(name, codes, n);
    const std::string count = std::string(name) == "domain"    ? "n_domains"
                              : std::string(name) == "stratum" ? "n_strata"
                              : std::string(name) == "cat_map" ? "n_cat"
                                                               : std::string("n_") + name;
    check_count(count.c_str(), n_groups, n);
    if (!scan) return;
    // Branch-free scan first (codes are nearly always valid), then locate the culprit.
    const std::int64_t* c = codes.data();
    const auto limit = static_cast<std::uint64_t>(n_groups);
    std::size_t n_bad = 0;
    {
        nb::gil_scoped_release release;
        for (std::size_t i = 0; i < n; ++i) n_bad += static_cast<std::uint64_t>(c[i]) >= limit;
    }
    if (n_bad) {
        const std::size_t bad = group::first_invalid_code(c, n, static_cast<std::size_t>(n_groups));
        fail(std::string(name) + " code " + std::to_string(codes.data()[bad]) + " at row " +
             std::to_string(bad) + " is outside 0.." +
             (n_groups > 0 ? std::to_string(n_groups - 1) : std::string("(none)")) + ".");
    }
}

// Fills a DesignSpec from optional arrays after checking every length and code.
tk::DesignSpec make_design(std::size_t n, const std::optional<CCodes>& stratum, std::int64_t n_strata,
                           const std::optional<CCodes>& psu, std::int64_t n_psu,
                           const std::optional<CVec>& fpc, const std::optional<CCodes>& ssu,
                           std::int64_t n_ssu, const std::optional<CVec>& fpc2, bool scan = true) {
    tk::DesignSpec d;
    if (stratum) {
        check_codes_in("stratum", *stratum, n, n_strata, scan);
        d.stratum = stratum->data();
        d.n_strata = static_cast<std::size_t>(n_strata);
    }
    if (psu) {
        check_codes_in("psu", *psu, n, n_psu, scan);
        d.psu = psu->data();
        d.n_psu = static_cast<std::size_t>(n_psu);
    }
    if (fpc) {
        check_len("fpc", *fpc, stratum ? d.n_strata : 1);
        check_factors("fpc", *fpc);
        d.fpc = fpc->data();
    }
    if (ssu) {
        if (!psu) fail("psu must be provided for two-stage variance estimation");
        check_codes_in("ssu", *ssu, n, n_ssu);
        d.ssu = ssu->data();
        d.n_ssu = static_cast<std::size_t>(n_ssu);
    }
    if (fpc2) {
        if (!psu) fail("fpc2 needs psu codes.");
        check_len("fpc2", *fpc2, d.n_psu);
        check_factors("fpc2", *fpc2);
        d.fpc2 = fpc2->data();
    }
    return d;
}

// Names the first unit id outside 0..n_units-1 (after a kernel met one).
void check_units(const CCodes32& unit, std::size_t n, std::int64_t n_units) {
    const std::int32_t* u = unit.data();
    for (std::size_t i = 0; i < n; ++i)
        if (u[i] < 0 || u[i] >= n_units)
            fail("unit code " + std::to_string(u[i]) + " at row " + std::to_string(i) + " is outside 0.." +
                 (n_units > 0 ? std::to_string(n_units - 1) : std::string("(none)")) + ".");
}

// Adds the design index (unit id per row, stratum code per unit) to a design
// after checking it in full: ids within 0..n_units-1, the units' strata in
// range and in ascending order. Without stratum codes the units' strata run
// over 0..n_strata-1 (n_strata 0: one stratum), and then the correction
// factors `fpc` are checked here.
void add_units(tk::DesignSpec& d, std::size_t n, const std::optional<CCodes32>& unit, std::int64_t n_units,
               const std::optional<CCodes32>& unit_stratum, std::int64_t n_strata,
               const std::optional<CVec>& fpc) {
    if (!unit && !unit_stratum) return;
    if (!unit || !unit_stratum) fail("unit and unit_stratum go together.");
    check_len("unit", *unit, n);
    check_count("n_units", n_units, n);
    check_len("unit_stratum", *unit_stratum, static_cast<std::size_t>(n_units));
    if (!d.stratum) {
        check_count("n_strata", n_strata, n);
        d.n_strata = static_cast<std::size_t>(n_strata);
    }
    const std::int64_t limit = d.n_strata > 0 ? static_cast<std::int64_t>(d.n_strata) : 1;
    const std::int32_t* us = unit_stratum->data();
    for (std::int64_t u = 0; u < n_units; ++u) {
        if (us[u] < 0 || us[u] >= limit)
            fail("unit_stratum " + std::to_string(us[u]) + " of unit " + std::to_string(u) +
                 " is outside 0.." + std::to_string(limit - 1) + ".");
        if (u && us[u] < us[u - 1])
            fail("units must be numbered stratum by stratum (unit_stratum ascending).");
    }
    d.unit = unit->data();
    d.n_units = static_cast<std::size_t>(n_units);
    d.unit_stratum = us;
    if (fpc && !d.stratum) {
        check_len("fpc", *fpc, tk::n_outer(d));
        check_factors("fpc", *fpc);
        d.fpc = fpc->data();
    }
    // Every id in range before any road reads one (branch-free scan first).
    const std::int32_t* ids = unit->data();
    std::size_t n_bad = 0;
    {
        nb::gil_scoped_release release;
        const auto lim = static_cast<std::uint64_t>(n_units);
        for (std::size_t i = 0; i < n; ++i)
            n_bad += static_cast<std::uint64_t>(static_cast<std::int64_t>(ids[i])) >= lim;
    }
    if (n_bad) check_units(*unit, n, n_units);
}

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

std::tuple<std::int64_t, std::int64_t, std::int64_t> design_df(std::int64_t n, std::optional<CCodes> stratum,
                                                               std::int64_t n_strata,
                                                               std::optional<CCodes> psu,
                                                               std::int64_t n_psu) {
    if (n < 0) fail("n must be 0 or more.");
    const auto d = make_design(static_cast<std::size_t>(n), stratum, n_strata, psu, n_psu, std::nullopt,
                               std::nullopt, 0, std::nullopt);
    tk::DesignSummary s;
    {
        nb::gil_scoped_release release;
        s = tk::design_summary(d, static_cast<std::size_t>(n));
    }
    return {s.df, s.n_strata, s.n_psus};
}

OutMat taylor_cov(CAny scores, std::optional<CCodes> stratum, std::int64_t n_strata,
                  std::optional<CCodes> psu, std::int64_t n_psu, std::optional<CVec> fpc,
                  std::optional<CCodes> ssu, std::int64_t n_ssu, std::optional<CVec> fpc2) {
    need("scores", scores);
    if (scores.ndim() != 1 && scores.ndim() != 2) fail("scores must be 1-D or 2-D.");
    const std::size_t n = scores.shape(0);
    const std::size_t k = scores.ndim() == 2 ? scores.shape(1) : 1;
    const auto d = make_design(n, stratum, n_strata, psu, n_psu, fpc, ssu, n_ssu, fpc2);
    check_table("scores", {k, k}, sizeof(double));
    std::vector<double> cov(k * k);
    {
        nb::gil_scoped_release release;
        tk::score_cov(scores.data(), n, k, d, cov.data());
    }
    return mat_out(std::move(cov), k, k);
}

// The result of taylor_domain: typed, read-only fields, None for a part not asked for.
struct TaylorDomainResult {
    nb::object est = nb::none(), cov = nb::none(), z = nb::none(), wsum = nb::none(), xsum = nb::none(),
               count = nb::none(), srs = nb::none();
    std::int64_t df = 0, n_strata = 0, n_psus = 0;
};

using KindArg = std::variant<tk::Kind, std::string>;

TaylorDomainResult taylor_domain(const KindArg& kind_arg, CVec w, std::optional<CVec> y,
                                 std::optional<CVec> x, std::optional<CCodes> cat, std::int64_t n_cat,
                                 std::optional<CCodes> domain, std::int64_t n_domains,
                                 std::optional<CCodes> stratum, std::int64_t n_strata,
                                 std::optional<CCodes> psu, std::int64_t n_psu, std::optional<CVec> fpc,
                                 std::optional<CCodes> ssu, std::int64_t n_ssu, std::optional<CVec> fpc2,
                                 bool whole_sample, bool want_cov, bool want_srs, bool want_z,
                                 std::optional<CCodes> cat_map, std::optional<CCodes32> unit,
                                 std::int64_t n_units, std::optional<CCodes32> unit_stratum) {
    const tk::Kind kind = std::holds_alternative<tk::Kind>(kind_arg)
                              ? std::get<tk::Kind>(kind_arg)
                              : parse_kind(std::get<std::string>(kind_arg));
    const std::string kind_name = kind_label(kind);
    const std::size_t n = need("w", w).shape(0);
    tk::DomainInput in;
    in.kind = kind;
    in.w = w.data();
    in.whole_sample = whole_sample;
    in.want_cov = want_cov;
    in.want_srs = want_srs;
    in.want_z = want_cov && want_z;
    // Codes are checked by the kernel while it reads them (one pass over the
    // rows less); on a bad code every array is scanned here, in order, to name it.
    in.check_codes = true;
    if (tk::is_categorical(kind)) {
        if (!cat) fail("cat codes are required for kind '" + kind_name + "'.");
        if (n_cat < 1) fail("n_cat must be 1 or more.");
        check_count("n_cat", n_cat, n);
        in.cat = need("cat", *cat).data();
        in.n_cat = static_cast<std::size_t>(n_cat);
        if (cat_map) {
            // The map is small (one entry per distinct raw key): checked in full here.
            check_codes_in("cat_map", *cat_map, need("cat_map", *cat_map).shape(0), n_cat);
            check_len("cat", *cat, n);
            in.cat_map = cat_map->data();
            in.n_cat_raw = cat_map->shape(0);
        } else {
            check_codes_in("cat", *cat, n, n_cat, false);
        }
    } else {
        if (!y) fail("y is required for kind '" + kind_name + "'.");
        check_len("y", *y, n);
        in.y = y->data();
    }
    if (tk::needs_x(kind)) {
        if (!x) fail("x is required for kind '" + kind_name + "'.");
        check_len("x", *x, n);
        in.x = x->data();
    }
    if (domain) {
        check_codes_in("domain", *domain, n, n_domains, false);
        in.domain = domain->data();
        in.n_domains = static_cast<std::size_t>(n_domains);
    }
    {
        const std::uint64_t C = static_cast<std::uint64_t>(in.domain ? in.n_domains : 1) * in.n_cat;
        check_table("n_domains", {C, want_cov ? C : 1}, sizeof(double));
    }
    // Without stratum codes the factors are checked against the units' strata.
    const bool fpc_by_units = fpc && !stratum && unit;
    auto d = make_design(n, stratum, n_strata, psu, n_psu, fpc_by_units ? std::nullopt : fpc, ssu, n_ssu,
                         fpc2, false);
    add_units(d, n, unit, n_units, unit_stratum, n_strata, fpc_by_units ? fpc : std::nullopt);
    tk::DomainResult r;
    bool bad = false;
    {
        nb::gil_scoped_release release;
        try {
            r = tk::domain_estimates(in, n, d);
        } catch (const tk::BadCode&) {
            bad = true;
        }
    }
    if (bad) {
        if (cat && tk::is_categorical(kind))
            check_codes_in("cat", *cat, n, cat_map ? static_cast<std::int64_t>(cat_map->shape(0)) : n_cat);
        if (domain) check_codes_in("domain", *domain, n, n_domains);
        if (stratum) check_codes_in("stratum", *stratum, n, n_strata);
        if (psu) check_codes_in("psu", *psu, n, n_psu);
        if (unit) check_units(*unit, n, n_units);
        fail("a code is out of range.");
    }
    const std::size_t G = r.G, K = r.K;
    TaylorDomainResult out;
    out.est = nb::cast(mat_out(std::move(r.est), G, K));
    if (want_cov) out.cov = nb::cast(mat_out(std::move(r.cov), G * K, G * K));
    if (in.want_z) {
        const std::size_t rows = r.z.n_rows;
        out.z = nb::cast(mat_out(std::move(r.z.values), rows, G * K));
    }
    out.wsum = nb::cast(vec_out(std::move(r.wsum)));
    out.xsum = nb::cast(vec_out(std::move(r.xsum)));
    out.count = nb::cast(codes_out(std::move(r.count)));
    if (want_srs) out.srs = nb::cast(mat_out(std::move(r.srs), G, K));
    out.df = r.design.df;
    out.n_strata = r.design.n_strata;
    out.n_psus = r.design.n_psus;
    return out;
}

quantile::Rule parse_rule(std::int64_t rule) {
    if (rule < 0 || rule > 4)
        fail("rule must be 0 (lower), 1 (higher), 2 (middle), 3 (nearest) or 4 (linear).");
    return static_cast<quantile::Rule>(rule);
}

double weighted_quantile(CVec y, CVec w, double p, std::int64_t rule) {
    const std::size_t n = need("y", y).shape(0);
    check_len("w", w, n);
    check_no_nan("y", y);
    check_no_nan("w", w);
    if (!(p >= 0.0 && p <= 1.0)) fail("p must be in [0, 1].");
    const quantile::Rule r = parse_rule(rule);
    nb::gil_scoped_release release;
    return quantile::weighted_quantile(y.data(), w.data(), n, p, r);
}

nb::dict median_taylor(CVec y, CVec w, std::int64_t rule, double zcrit, double tcrit,
                       std::optional<CCodes> stratum, std::int64_t n_strata, std::optional<CCodes> psu,
                       std::int64_t n_psu, std::optional<CVec> fpc, std::optional<CCodes> ssu,
                       std::int64_t n_ssu, std::optional<CVec> fpc2, std::optional<CCodes32> unit,
                       std::int64_t n_units, std::optional<CCodes32> unit_stratum) {
    const std::size_t n = need("y", y).shape(0);
    check_len("w", w, n);
    check_no_nan("y", y);
    check_no_nan("w", w);
    if (n == 0) fail("the median needs at least one row.");
    quantile::MedianRequest req;
    req.rule = parse_rule(rule);
    req.zcrit = zcrit;
    req.tcrit = tcrit;
    // Stratum and PSU codes are checked by the kernel as it reads them; on a
    // bad one they are scanned here to name it.
    const bool fpc_by_units = fpc && !stratum && unit;
    auto d = make_design(n, stratum, n_strata, psu, n_psu, fpc_by_units ? std::nullopt : fpc, ssu, n_ssu,
                         fpc2, false);
    add_units(d, n, unit, n_units, unit_stratum, n_strata, fpc_by_units ? fpc : std::nullopt);
    quantile::MedianResult r;
    bool bad = false;
    {
        nb::gil_scoped_release release;
        try {
            r = quantile::median_taylor(y.data(), w.data(), n, d, req);
        } catch (const tk::BadCode&) {
            bad = true;
        }
    }
    if (bad) {
        make_design(n, stratum, n_strata, psu, n_psu, fpc_by_units ? std::nullopt : fpc, ssu, n_ssu, fpc2);
        if (unit) check_units(*unit, n, n_units);
        fail("a code is out of range.");
    }
    nb::dict out;
    out["positive_total"] = r.positive_total;
    out["total"] = r.total;
    out["est"] = r.est;
    out["var"] = r.var;
    out["var_share"] = r.var_share;
    out["se_below"] = r.se_below;
    out["lci"] = r.lci;
    out["uci"] = r.uci;
    out["df"] = r.design.df;
    return out;
}

}  // namespace

void register_taylor(nb::module_& m) {
    m.def("design_df", &design_df, nb::arg("n"), nb::arg("stratum") = nb::none(), nb::arg("n_strata") = 0,
          nb::arg("psu") = nb::none(), nb::arg("n_psu") = 0,
          "Design degrees of freedom with PSUs counted within strata; returns (df, n_strata, n_psus).");
    m.def("taylor_cov", &taylor_cov, nb::arg("scores"), nb::arg("stratum") = nb::none(),
          nb::arg("n_strata") = 0, nb::arg("psu") = nb::none(), nb::arg("n_psu") = 0,
          nb::arg("fpc") = nb::none(), nb::arg("ssu") = nb::none(), nb::arg("n_ssu") = 0,
          nb::arg("fpc2") = nb::none(),
          "Stratified covariance (k x k) of the column totals of an n x k score matrix.");
    nb::enum_<tk::Kind>(m, "TaylorKind", "What taylor_domain estimates per domain (and category).")
        .value("mean", tk::Kind::Mean, "weighted mean of y")
        .value("total", tk::Kind::Total, "weighted total of y")
        .value("ratio", tk::Kind::Ratio, "ratio of the totals of y and x")
        .value("share", tk::Kind::Share, "weighted share of each category (proportion, mean as factor)")
        .value("count", tk::Kind::Count, "weighted count of each category (total as factor)")
        .value("ratio_share", tk::Kind::RatioShare, "weighted count of each category over the total of x");
    nb::class_<TaylorDomainResult>(
        m, "TaylorDomainResult", "Result of taylor_domain (read-only fields); None for a part not asked for.")
        .def_ro("est", &TaylorDomainResult::est, "G x K estimates")
        .def_ro("cov", &TaylorDomainResult::cov, "GK x GK covariance (want_cov), else None")
        .def_ro("z", &TaylorDomainResult::z, "score rows of the between-PSU part (want_z), else None")
        .def_ro("wsum", &TaylorDomainResult::wsum, "G weight totals")
        .def_ro("xsum", &TaylorDomainResult::xsum, "G weighted totals of x")
        .def_ro("count", &TaylorDomainResult::count, "G row counts")
        .def_ro("srs", &TaylorDomainResult::srs, "G x K SRS comparator (want_srs), else None")
        .def_ro("df", &TaylorDomainResult::df, "design degrees of freedom")
        .def_ro("n_strata", &TaylorDomainResult::n_strata, "strata holding rows")
        .def_ro("n_psus", &TaylorDomainResult::n_psus, "PSUs counted within strata");
    m.def("taylor_domain", &taylor_domain, nb::arg("kind"), nb::arg("w"), nb::arg("y") = nb::none(),
          nb::arg("x") = nb::none(), nb::arg("cat") = nb::none(), nb::arg("n_cat") = 1,
          nb::arg("domain") = nb::none(), nb::arg("n_domains") = 1, nb::arg("stratum") = nb::none(),
          nb::arg("n_strata") = 0, nb::arg("psu") = nb::none(), nb::arg("n_psu") = 0,
          nb::arg("fpc") = nb::none(), nb::arg("ssu") = nb::none(), nb::arg("n_ssu") = 0,
          nb::arg("fpc2") = nb::none(), nb::arg("whole_sample") = false, nb::arg("want_cov") = true,
          nb::arg("want_srs") = false, nb::arg("want_z") = false, nb::arg("cat_map") = nb::none(),
          nb::arg("unit") = nb::none(), nb::arg("n_units") = 0, nb::arg("unit_stratum") = nb::none(),
          "Fused Taylor estimator by domain: estimates, covariance of the scores' totals, design df and SRS "
          "comparator in one call. With want_z the between-PSU part comes back as score rows 'z' and the "
          "covariance is cov + z.T @ z. With cat_map, cat holds raw keys 0..len(cat_map)-1 and the category "
          "of a row is cat_map[key]. With unit (int32, one id per row for its (stratum, PSU) pair, units "
          "numbered stratum by stratum) and unit_stratum (int32, the stratum of each unit), every road "
          "roads read the unit ids instead of the stratum and PSU codes, which may then be None (n_strata "
          "then counts the units' strata, 0 for one stratum).");
    m.def("weighted_quantile", &weighted_quantile, nb::arg("y"), nb::arg("w"), nb::arg("p"), nb::arg("rule"),
          "Quantile at share p of the weighted distribution of y (stable order of the values); rule 0 lower, "
          "1 higher, 2 middle, 3 nearest, 4 linear. NaN without rows or when the weights sum to 0.");
    m.def(
        "median_taylor", &median_taylor, nb::arg("y"), nb::arg("w"), nb::arg("rule"), nb::arg("zcrit"),
        nb::arg("tcrit"), nb::arg("stratum") = nb::none(), nb::arg("n_strata") = 0,
        nb::arg("psu") = nb::none(), nb::arg("n_psu") = 0, nb::arg("fpc") = nb::none(),
        nb::arg("ssu") = nb::none(), nb::arg("n_ssu") = 0, nb::arg("fpc2") = nb::none(),
        nb::arg("unit") = nb::none(), nb::arg("n_units") = 0, nb::arg("unit_stratum") = nb::none(),
        "Whole-sample weighted median with its Woodruff variance (interval of the share above the median at "
        "zcrit) and its limits (interval of the share below the interpolated median at tcrit, read back by "
        "interpolation); returns a dict with est, var, lci, uci, var_share, se_below, total, positive_total, "
        "df.");
}

}  // namespace orvan::bind
