"""The replicate-weight road end to end: weights created through ``Sample.weighting``,
then estimated through ``Sample.estimation``, against R's survey package.

The numbers come from tests/reference/integration_replicate_reference.R
(as.svrepdesign JKn / JK1 / BRR / Fay over the household survey example, then
svymean, svytotal, svyratio and svyby; postStratify and rake of the JKn design).
"""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.enumerations import EstMethod

_REF_DIR = Path(__file__).parents[1] / "reference"
REF = json.loads((_REF_DIR / "integration_replicate_reference.json").read_text())
DATA = pl.read_csv(_REF_DIR / "integration_replicate_data.csv")
LEVELS = ["employed", "inactive", "unemployed"]


def _jkn() -> Sample:
    s = Sample(DATA, Design(stratum="region", psu="village", wgt="weight"))
    return s.weighting.create_jk_wgts()


def _jk1() -> Sample:
    s = Sample(DATA, Design(psu="cluster", wgt="weight"))
    return s.weighting.create_jk_wgts()


def _brr(fay: float) -> Sample:
    s = Sample(DATA, Design(stratum="pair", psu="half", wgt="weight"))
    return s.weighting.create_brr_wgts(fay_coef=fay)


ROADS = {
    "JKn": (_jkn, "rep_mean"),
    "JKn_estimate": (_jkn, "estimate"),
    "JK1": (_jk1, "rep_mean"),
    "BRR": (lambda: _brr(0.0), "rep_mean"),
    "Fay": (lambda: _brr(0.3), "rep_mean"),
}


def _rows(est):
    return est.estimates


@pytest.fixture(scope="module", params=sorted(ROADS))
def road(request):
    make, center = ROADS[request.param]
    return make(), center, REF[request.param]


def test_whole_sample_estimates_match_r(road):
    s, center, ref = road
    for name, est in [
        ("mean", s.estimation.mean("income", rep_center=center)),
        ("total", s.estimation.total("income", rep_center=center)),
        ("ratio", s.estimation.ratio("expenditure", "income", rep_center=center)),
    ]:
        (row,) = _rows(est)
        assert row.est == pytest.approx(ref[name]["est"], rel=1e-12), name
        assert row.se == pytest.approx(ref[name]["se"], rel=1e-9), name
    rows = _rows(s.estimation.prop("employment", rep_center=center))
    assert [r.y_level for r in rows] == LEVELS
    np.testing.assert_allclose([r.est for r in rows], ref["prop"]["est"], rtol=1e-12)
    np.testing.assert_allclose([r.se for r in rows], ref["prop"]["se"], rtol=1e-9)


def test_domain_estimates_match_r(road):
    s, center, ref = road
    for name, fn in [("mean_by", s.estimation.mean), ("total_by", s.estimation.total)]:
        rows = _rows(fn("income", by="area", rep_center=center))
        got = {r.by_level[0] if isinstance(r.by_level, tuple) else r.by_level: r for r in rows}
        for dom, est, se in zip(ref[name]["domains"], ref[name]["est"], ref[name]["se"]):
            assert got[dom].est == pytest.approx(est, rel=1e-12), (name, dom)
            assert got[dom].se == pytest.approx(se, rel=1e-9), (name, dom)
    rows = _rows(s.estimation.prop("employment", by="area", rep_center=center))
    se = np.array(ref["prop_by"]["se"])  # domains x levels
    for r in rows:
        dom = r.by_level[0] if isinstance(r.by_level, tuple) else r.by_level
        i, j = ref["prop_by"]["domains"].index(dom), LEVELS.index(r.y_level)
        assert r.se == pytest.approx(se[i, j], rel=1e-9), (dom, r.y_level)


def test_stratified_jackknife_records_per_replicate_coefficients():
    s = _jkn()
    rw = s.design.rep_wgts
    assert rw.method == EstMethod.JACKKNIFE and rw.n_reps == 30
    np.testing.assert_allclose(rw.rep_coefs, REF["meta"]["jkn_rscales"], rtol=1e-12)
    assert "rep_coefs=[0.75 to 0.833333]" in repr(rw)
    # Unstratified jackknife keeps the method's single coefficient (R - 1) / R.
    assert _jk1().design.rep_wgts.rep_coefs is None
    assert _brr(0.0).design.rep_wgts.n_reps == REF["meta"]["brr_n_reps"]


def test_stratified_jackknife_coefficients_survive_sample_copies():
    s = _jkn()
    se = _rows(s.estimation.mean("income"))[0].se
    for other in (s.clone(), s.clone(data=s._data), Sample(s.data, s.design)):
        assert other.design.rep_wgts == s.design.rep_wgts
        assert _rows(other.estimation.mean("income"))[0].se == pytest.approx(se, rel=1e-13)
    assert s.rep_wgts.rep_coefs == s.design.rep_wgts.rep_coefs


def test_other_method_than_the_records_ignores_its_coefficients():
    """Reading stratified jackknife replicates as bootstrap uses the bootstrap coefficient 1/R."""
    s = _jkn()
    reps = s.data.select(s.design.rep_wgts.columns).to_numpy()
    w, y = s.data["weight"].to_numpy(), s.data["income"].to_numpy()
    theta = (y @ reps) / reps.sum(axis=0)
    expected = np.sqrt(np.sum((theta - theta.mean()) ** 2) / theta.size)
    got = _rows(s.estimation.mean("income", method=EstMethod.BOOTSTRAP))[0].se
    assert got == pytest.approx(expected, rel=1e-10)
    assert np.dot(w, y) / w.sum() == pytest.approx(_rows(s.estimation.mean("income"))[0].est)


@pytest.mark.parametrize("key", ["JKn_poststrat", "JKn_rake"])
def test_adjusted_stratified_jackknife_matches_r(key):
    """Weight adjustments carry the replicates and their coefficients along."""
    s = _jkn()
    if key == "JKn_poststrat":
        s.weighting.poststratify({"rural": 40000, "urban": 20000}, by="area")
    else:
        s.weighting.rake(
            controls={
                "area": {"rural": 40000, "urban": 20000},
                "employment": {"employed": 36000, "inactive": 18000, "unemployed": 6000},
            },
            tol=1e-12,
            max_iter=1000,
        )
    assert s.design.rep_wgts.rep_coefs is not None
    for name, fn in [("mean", s.estimation.mean), ("total", s.estimation.total)]:
        (row,) = _rows(fn("income"))
        assert row.est == pytest.approx(REF[key][name]["est"], rel=1e-9), name
        assert row.se == pytest.approx(REF[key][name]["se"], rel=1e-7), name


@pytest.mark.parametrize("fay, key", [(0.0, "total"), (0.3, "total_fay")])
def test_brr_total_matches_r_default_hadamard_matrix(fay, key):
    """A fully balanced BRR gives one variance of a total whatever the Hadamard matrix."""
    (row,) = _rows(_brr(fay).estimation.total("income"))
    assert row.se == pytest.approx(REF["BRR_default_matrix"][key]["se"], rel=1e-10)


@pytest.mark.parametrize("param", ["mean", "total", "prop", "ratio"])
@pytest.mark.parametrize("conservative", [False, True])
def test_in_process_replicates_agree_with_the_plugin_road(param, conservative):
    from orvan.core.enumerations import PopParam
    from orvan.engine.estimation.replication import _estimate_replicates

    s = _jkn()
    rw = s.design.rep_wgts
    center = "estimate" if conservative else "rep_mean"
    data = s.data
    y = data["employment"].to_numpy() if param == "prop" else data["expenditure"].to_numpy().astype(float)
    kw = dict(
        method=EstMethod.JACKKNIFE,
        y=y,
        y_name="y",
        wgt=data["weight"].to_numpy(),
        rep_w=data.select(rw.columns).to_numpy(),
        n_reps=rw.n_reps,
        degrees_of_freedom=rw.df,
        rep_coefs=rw.rep_coefs,
        conservative=conservative,
        by=data["area"].to_numpy(),
        by_name="area",
    )
    if param == "prop":
        codes = {lv: i for i, lv in enumerate(LEVELS)}
        kw["y"] = np.array([codes[v] for v in y], dtype=float)
    if param == "ratio":
        kw["x"] = data["income"].to_numpy().astype(float)
    rows = _estimate_replicates(param=getattr(PopParam, param.upper()), **kw)
    fn = getattr(s.estimation, param)
    if param == "ratio":
        front = _rows(fn("expenditure", "income", by="area", rep_center=center))
    elif param == "prop":
        front = _rows(fn("employment", by="area", rep_center=center))
    else:
        front = _rows(fn("expenditure", by="area", rep_center=center))
    assert len(rows) == len(front)
    np.testing.assert_allclose(sorted(r.se for r in rows), sorted(r.se for r in front), rtol=1e-10)


def test_calibrated_stratified_jackknife_matches_r():
    """Calibration that the design adopts (the default; ``replace`` changes nothing) calibrates
    the replicates too."""
    from orvan.core.terms import Cat

    s = _jkn()
    old = s.design.rep_wgts
    s.weighting.calibrate(controls={Cat("area"): {"rural": 40000, "urban": 20000}, "hh_size": 250000}, replace=True)
    rw = s.design.rep_wgts
    assert s.design.wgt == "calib_wgt"
    assert rw.prefix == "calib_" + old.prefix and rw.rep_coefs == old.rep_coefs and rw.n_reps == old.n_reps
    ref = REF["JKn_calibrate"]
    for name, y, fn in [
        ("mean", "income", s.estimation.mean),
        ("total", "income", s.estimation.total),
        ("hh_size", "hh_size", s.estimation.total),
    ]:
        (row,) = _rows(fn(y))
        assert row.est == pytest.approx(ref[name]["est"], rel=1e-9), name
        assert row.se == pytest.approx(ref[name]["se"], rel=1e-7, abs=1e-6), name


def test_calibration_kept_beside_the_design_leaves_replicates_alone():
    from orvan.core.terms import Cat

    s = _jkn()
    before = s.design
    cols = s.data.columns
    s.weighting.calibrate(controls={Cat("area"): {"rural": 40000, "urban": 20000}}, update_design_wgts=False)
    assert s.design == before and s.data.columns == [*cols, "calib_wgt"]
