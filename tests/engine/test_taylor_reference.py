"""The Taylor engine against R's survey package on stored reference numbers.

tests/reference/taylor_reference.R generated tests/reference/taylor_data.csv and
taylor_reference.json (R 4.2, survey 4.1.1); CI needs no R. PSU labels restart
at 1 in every stratum and SSU labels in every PSU, so the designs also check
that PSUs are nested in strata in both stages.
"""

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest
from scipy.stats import t as student

from orvan import _native
from orvan.core.enumerations import PopParam, QuantileMethod
from orvan.engine.estimation.taylor import (
    _estimate_taylor,
    _rstyle_quantile_ci_from_p,
    _rule_code,
    _taylor_variance,
)

REF_DIR = Path(__file__).resolve().parents[1] / "reference"
REF = json.loads((REF_DIR / "taylor_reference.json").read_text())["designs"]
DATA = pl.read_csv(REF_DIR / "taylor_data.csv")
COL = {name: DATA[name].to_numpy() for name in DATA.columns}
RTOL = 1e-8


def _design(name):
    per = DATA.group_by("stratum").agg(
        pl.col("psu").n_unique().alias("m"), pl.len().alias("rows"), pl.col("N1").first(), pl.col("Nrow").first()
    )
    m = dict(zip(per["stratum"], per["m"]))
    rows = dict(zip(per["stratum"], per["rows"]))
    n1 = dict(zip(per["stratum"], per["N1"]))
    nrow = dict(zip(per["stratum"], per["Nrow"]))
    fpc_psu = {h: (n1[h] - m[h]) / n1[h] for h in m}
    return {
        "stratified_clustered": dict(stratum=COL["stratum"], psu=COL["psu"]),
        "stratified_clustered_fpc": dict(stratum=COL["stratum"], psu=COL["psu"], fpc=fpc_psu),
        "clustered": dict(psu=COL["psu_id"]),
        "stratified": dict(stratum=COL["stratum"]),
        "stratified_fpc": dict(stratum=COL["stratum"], fpc={h: (nrow[h] - rows[h]) / nrow[h] for h in m}),
        # 3 of 6 SSUs in every PSU: second-stage factor 0.5 everywhere.
        "two_stage_fpc": dict(stratum=COL["stratum"], psu=COL["psu"], ssu=COL["ssu"], fpc=fpc_psu, fpc_stage2=0.5),
    }[name]


DESIGNS = list(REF)


def _close(got, want, rtol=RTOL):
    got = np.atleast_1d(np.asarray(got, dtype=float))
    want = np.atleast_1d(np.asarray(want, dtype=float))
    np.testing.assert_allclose(got, want.reshape(got.shape), rtol=rtol, atol=0)


def _check(rows, cov, ref, *, order=None, deff=True, limits=True):
    pick = (lambda v: np.asarray(v)[order]) if order is not None else np.asarray
    _close(pick([r.est for r in rows]), ref["est"])
    _close(pick([r.se for r in rows]), ref["se"])
    if limits:
        _close(pick([r.lci for r in rows]), ref["lci"])
        _close(pick([r.uci for r in rows]), ref["uci"])
    if deff:
        _close(pick([r.deff for r in rows]), ref["deff"])
    c = cov if order is None else cov[np.ix_(order, order)]
    vc = np.asarray(ref["vcov"], dtype=float)
    np.testing.assert_allclose(c, vc.reshape(c.shape), rtol=RTOL, atol=1e-12 * np.abs(vc).max())


SCALARS = [
    ("mean_y", PopParam.MEAN, False, True),
    ("total_y", PopParam.TOTAL, False, True),
    ("ratio_y_x", PopParam.RATIO, True, False),
]


@pytest.mark.parametrize("design", DESIGNS)
@pytest.mark.parametrize("key, param, with_x, with_deff", SCALARS)
def test_whole_sample_scalar_estimates_match_r(design, key, param, with_x, with_deff):
    extra = dict(x=COL["x"], x_name="x") if with_x else {}
    rows, cov = _estimate_taylor(
        param=param, y=COL["y"], y_name="y", wgt=COL["w"], deff=True, **extra, **_design(design)
    )
    assert len(rows) == 1 and cov.shape == (1, 1)
    _check(rows, cov, REF[design][key], deff=with_deff)


@pytest.mark.parametrize("design", DESIGNS)
@pytest.mark.parametrize("key, param, with_x, with_deff", SCALARS)
def test_by_domain_scalar_estimates_match_r(design, key, param, with_x, with_deff):
    extra = dict(x=COL["x"], x_name="x") if with_x else {}
    rows, cov = _estimate_taylor(
        param=param,
        y=COL["y"],
        y_name="y",
        wgt=COL["w"],
        by=COL["dom"],
        by_name="dom",
        deff=True,
        **extra,
        **_design(design),
    )
    assert [r.by_level for r in rows] == ["A", "B", "C"]
    # Limits use the whole sample's degrees of freedom (R: confint(..., df = degf(design))).
    _check(rows, cov, REF[design][key + "_by"], deff=with_deff)


@pytest.mark.parametrize("design", DESIGNS)
@pytest.mark.parametrize(
    "key, param, as_factor", [("prop_cat", PopParam.PROP, False), ("total_cat", PopParam.TOTAL, True)]
)
def test_whole_sample_category_estimates_match_r(design, key, param, as_factor):
    rows, cov = _estimate_taylor(
        param=param, y=COL["cat"], y_name="cat", wgt=COL["w"], deff=True, as_factor=as_factor, **_design(design)
    )
    assert [r.y_level for r in rows] == ["a", "b", "c"]
    ref = REF[design][key]
    _close([r.est for r in rows], ref["est"])
    _close([r.se for r in rows], ref["se"])
    _close([r.deff for r in rows], ref["deff"])
    np.testing.assert_allclose(cov, np.asarray(ref["vcov"]), rtol=RTOL, atol=1e-12 * np.abs(ref["vcov"]).max())


@pytest.mark.parametrize("design", DESIGNS)
@pytest.mark.parametrize(
    "key, param, as_factor", [("prop_cat_by", PopParam.PROP, False), ("total_cat_by", PopParam.TOTAL, True)]
)
def test_by_domain_category_estimates_match_r(design, key, param, as_factor):
    # R lists the cells category-major (A:cata, B:cata, ...); the engine domain-major.
    rows, cov = _estimate_taylor(
        param=param,
        y=COL["cat"],
        y_name="cat",
        wgt=COL["w"],
        by=COL["dom"],
        by_name="dom",
        deff=True,
        as_factor=as_factor,
        **_design(design),
    )
    assert [(r.by_level, r.y_level) for r in rows][:4] == [("A", "a"), ("A", "b"), ("A", "c"), ("B", "a")]
    order = [g * 3 + k for k in range(3) for g in range(3)]
    # Totals by category carry the variances of the counts themselves.
    _check(rows, cov, REF[design][key], order=order, limits=param != PopParam.PROP)


@pytest.mark.parametrize("design", DESIGNS)
def test_proportion_logit_limits_match_svyciprop(design):
    rows, _ = _estimate_taylor(param=PopParam.PROP, y=COL["bin"], y_name="bin", wgt=COL["w"], **_design(design))
    assert rows[0].y_level == 1
    ref = REF[design]["ciprop_bin"]
    # svyciprop's reported estimate carries a rounding of its own (about 1e-10 here).
    _close(rows[0].est, ref["est"], rtol=1e-8)
    _close(rows[0].se, ref["se"])
    _close([rows[0].lci, rows[0].uci], [ref["lci"], ref["uci"]])


@pytest.mark.parametrize("design", DESIGNS)
def test_design_degrees_of_freedom_match_degf(design):
    from orvan.engine.estimation.taylor import _labelled_decision

    kw = _design(design)
    decision = _labelled_decision(wgt=COL["w"], stratum=kw.get("stratum"), psu=kw.get("psu"))
    assert decision.counted.count == REF[design]["df"]


MEDIAN_REF = json.loads((REF_DIR / "median_reference.json").read_text())


def _higher(y, w, p):
    """The quantile at share p under the rule HIGHER (the smallest value whose
    cumulative share exceeds p): R's qrule="math" wherever p is not reached
    exactly at a value."""
    return _native.weighted_quantile(y, w, p, _rule_code(QuantileMethod.HIGHER))


@pytest.mark.parametrize("design", list(MEDIAN_REF["designs"]))
def test_median_equals_r_math_rule_and_differs_only_by_the_centre_of_its_interval(design):
    ref = MEDIAN_REF["designs"][design]
    kw = _design(design)
    y, w = COL["y"], COL["w"]
    (r,), cov = _estimate_taylor(param=PopParam.MEDIAN, y=y, y_name="y", wgt=w, q_method=QuantileMethod.HIGHER, **kw)
    # the estimate: R's qrule="math" exactly (no value reaches the share 1/2 exactly)
    assert r.est == ref["est"]
    assert cov.shape == (1, 1)
    W = np.sum(w)
    z = float(student.ppf(0.975, ref["df"]))

    def interval(centre, scores):
        """Woodruff's interval of the share `centre` whose SE comes from `scores`:
        the rule HIGHER read at centre -/+ z se, and its SE (width over 2z)."""
        se = float(np.sqrt(_taylor_variance(y_score=scores, wgt=w, **kw)[0, 0]))
        lo, hi = _higher(y, w, max(0.0, centre - z * se)), _higher(y, w, min(1.0, centre + z * se))
        return se, lo, hi, (hi - lo) / (2 * z)

    # R centres the interval on the estimated share at or below the median,
    # with that share's linearised SE ...
    below = (y <= r.est).astype(float)
    share = float(np.sum(w * below) / W)
    assert share == pytest.approx(ref["share"], rel=1e-12)
    se, lo, hi, r_se = interval(share, (w / W) * (below - share))
    assert se == pytest.approx(ref["share_se"], rel=1e-10)
    assert (lo, hi) == (ref["lci"], ref["uci"])
    assert r_se == pytest.approx(ref["se"], rel=1e-12)
    # ... orvan on 1/2, with the scores of the share above the median about 1/2:
    # its SE is the same reading of the same distribution, at the shifted centre.
    *_, own_se = interval(0.5, (w / W) * ((y > r.est) - 0.5))
    assert r.se == pytest.approx(own_se, rel=1e-12)
    # the limits: the share interval 1/2 -/+ t se of the share strictly below the
    # interpolated median, read back by interpolation between the values (R: its
    # rule at the estimated share -/+ t se, as above)
    qhat = _native.weighted_quantile(y, w, 0.5, _rule_code(QuantileMethod.LINEAR))
    u = (y < qhat).astype(float)
    se_below = float(np.sqrt(_taylor_variance(y_score=(w / W) * (u - np.sum(w * u) / W), wgt=w, **kw)[0, 0]))
    want = _rstyle_quantile_ci_from_p(y, w, 0.5, se_below, z, QuantileMethod.HIGHER)
    assert (r.lci, r.uci) == pytest.approx(want, rel=1e-12)


def test_median_limits_are_free_of_the_row_order_as_r_gives_them():
    ties = MEDIAN_REF["ties"]
    y, w = np.array(ties["y"], dtype=float), np.array(ties["w"], dtype=float)
    st, psu = np.array(ties["stratum"]), np.array(ties["psu"])
    orders = {"given": np.arange(y.size), "reversed": np.arange(y.size)[::-1], "shuffled": np.array(ties["shuffled"])}
    got = {}
    for name, rows in orders.items():
        ref = ties["orders"][name]
        (r,), _ = _estimate_taylor(
            param=PopParam.MEDIAN,
            y=y[rows],
            y_name="y",
            wgt=w[rows],
            stratum=st[rows],
            psu=psu[rows],
            q_method=QuantileMethod.HIGHER,
        )
        assert r.est == ref["est"]
        got[name] = (r.est, r.se, r.lci, r.uci)
    # R gives one interval for every order, and so does orvan
    assert len({tuple(v.values()) for v in (ties["orders"][k] for k in orders)}) == 1
    # (the same numbers up to the order in which the PSU totals are summed)
    for name in ("reversed", "shuffled"):
        assert got[name] == pytest.approx(got["given"], rel=1e-13, abs=0), name


def test_the_rule_higher_at_an_exact_half_takes_the_next_value_unlike_r():
    # 1..10 equally weighted reach the share 1/2 exactly at 5: HIGHER gives 6,
    # R's "math" 5 and its "hf2" and "school" 5.5.
    ref = MEDIAN_REF["exact_half"]
    assert (ref["math"], ref["hf2"], ref["school"]) == (5, 5.5, 5.5)
    y, w = np.arange(1.0, 11.0), np.ones(10)
    assert _higher(y, w, 0.5) == 6.0
    assert _native.weighted_quantile(y, w, 0.5, _rule_code(QuantileMethod.LOWER)) == ref["math"]
    assert _native.weighted_quantile(y, w, 0.5, _rule_code(QuantileMethod.MIDDLE)) == ref["hf2"]
