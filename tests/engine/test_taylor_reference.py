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

from orvan.core.enumerations import PopParam, QuantileMethod
from orvan.engine.estimation.taylor import _estimate_taylor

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
    from orvan.engine.estimation.taylor import _degrees_of_freedom

    kw = _design(design)
    assert _degrees_of_freedom(wgt=COL["w"], stratum=kw.get("stratum"), psu=kw.get("psu")) == REF[design]["df"]


@pytest.mark.parametrize("design", DESIGNS)
def test_median_follows_the_engine_rule_not_r(design):
    # The engine's median (linear rule on the weighted distribution) and its
    # limits (interpolated proportion-scale interval) knowingly differ from
    # svyquantile's qrule="math"; here only the neighbourhood is compared, the
    # rule itself is tested exactly in test_taylor_engine.py.
    rows, cov = _estimate_taylor(
        param=PopParam.MEDIAN, y=COL["y"], y_name="y", wgt=COL["w"], q_method=QuantileMethod.LINEAR, **_design(design)
    )
    ref = REF[design]["median_y"]
    r = rows[0]
    assert r.lci < ref["est"] < r.uci
    assert ref["lci"] < r.est < ref["uci"]
    assert 0.5 < r.se / ref["se"] < 2.0
    assert cov.shape == (1, 1)
