"""Weight adjustments and replicate weights against R's survey package.

The numbers come from tests/reference/weighting_reference.R (postStratify, rake,
calibrate with the linear distance, as.svrepdesign JK1 / JKn / BRR / Fay).
"""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.terms import Cat

REF = json.loads((Path(__file__).parents[1] / "reference" / "weighting_reference.json").read_text())
DATA = pl.DataFrame(REF["data"])


def _sample(stratified: bool = True) -> Sample:
    return Sample(DATA, Design(stratum="st" if stratified else None, psu="psu", wgt="w"))


def _weights(s: Sample) -> np.ndarray:
    return s.data[s.design.wgt].to_numpy()


def _repweights(s: Sample) -> np.ndarray:
    return s.data.select(s.design.rep_wgts.columns).to_numpy()


def test_poststratify_matches_r():
    s = _sample()
    s.weighting.poststratify(REF["poststratify"]["controls"], by="region")
    np.testing.assert_allclose(_weights(s), REF["poststratify"]["weights"], rtol=1e-12)


def test_rake_matches_r():
    s = _sample()
    s.weighting.rake(controls=REF["rake"]["controls"], tol=1e-12, max_iter=1000)
    np.testing.assert_allclose(_weights(s), REF["rake"]["weights"], rtol=1e-9)


def test_calibrate_matches_r():
    ref = REF["calibrate"]
    s = _sample()
    s.weighting.calibrate(controls={"x": ref["x_total"], Cat("sex"): ref["sex"]})
    np.testing.assert_allclose(s.data["calib_wgt"].to_numpy(), ref["weights"], rtol=1e-12)


def test_calibrate_by_domain_matches_r():
    ref = REF["calibrate_by"]
    s = _sample()
    X = np.column_stack([np.ones(DATA.height), DATA["x"].to_numpy()])
    s.weighting.calibrate_matrix(aux_vars=X, control=ref["controls"], by="region")
    np.testing.assert_allclose(s.data["calib_wgt"].to_numpy(), ref["weights"], rtol=1e-12)


def test_jackknife_weights_match_r():
    s = _sample(stratified=False)
    s.weighting.create_jk_wgts()
    np.testing.assert_allclose(_repweights(s), REF["jk1"]["repweights"], rtol=1e-12)
    assert s.estimation.total("y").estimates[0].se == pytest.approx(REF["jk1"]["se_total"], rel=1e-10)
    assert s.estimation.mean("y").estimates[0].se == pytest.approx(REF["jk1"]["se_mean"], rel=1e-10)
    s = _sample()
    s.weighting.create_jk_wgts()
    np.testing.assert_allclose(_repweights(s), REF["jkn"]["repweights"], rtol=1e-12)


@pytest.mark.parametrize("key, fay", [("brr", 0.0), ("fay", 0.3)])
def test_brr_standard_error_matches_r(key, fay):
    """Fully balanced BRR gives the same variance of a total whatever Hadamard matrix is used."""
    s = _sample()
    s.weighting.create_brr_wgts(fay_coef=fay)
    assert s.design.rep_wgts.n_reps == REF["brr"]["n_reps"]
    assert s.estimation.total("y").estimates[0].se == pytest.approx(REF[key]["se_total"], rel=1e-10)


@pytest.mark.parametrize("key", ["jk1_poststratify", "jk1_rake"])
def test_replicate_pass_matches_r(key):
    s = _sample(stratified=False)
    s.weighting.create_jk_wgts()
    if key == "jk1_poststratify":
        s.weighting.poststratify(REF["poststratify"]["controls"], by="region")
    else:
        s.weighting.rake(controls=REF["rake"]["controls"], tol=1e-12, max_iter=1000)
    np.testing.assert_allclose(_repweights(s), REF[key]["repweights"], rtol=1e-7)


JK_FPC = json.loads((Path(__file__).parents[1] / "reference" / "jackknife_fpc_reference.json").read_text())


def _jk_fpc_data() -> pl.DataFrame:
    return pl.read_csv(Path(__file__).parents[1] / "reference" / "jackknife_fpc_data.csv")


def test_jackknife_keeps_the_finite_population_correction():
    s = Sample(_jk_fpc_data(), Design(stratum="st", psu="psu", wgt="w", pop_size="N"))
    assert s.estimation.mean("y").estimates[0].se == pytest.approx(JK_FPC["taylor_mean_se"], rel=1e-9)
    s.weighting.create_jk_wgts()
    # (1 - f_h)(n_h - 1) / n_h per replicate, as R's JKn scales
    np.testing.assert_allclose(s.design.rep_wgts.rep_coefs, JK_FPC["jkn_rscales"], rtol=1e-12)
    assert s.estimation.mean("y").estimates[0].se == pytest.approx(JK_FPC["jkn_mean_se"], rel=1e-9)
    # without a population size: (n_h - 1) / n_h alone
    s = Sample(_jk_fpc_data(), Design(stratum="st", psu="psu", wgt="w"))
    s.weighting.create_jk_wgts()
    assert s.estimation.mean("y").estimates[0].se == pytest.approx(JK_FPC["jkn_mean_se_nofpc"], rel=1e-9)
    # one cluster sample of 12 PSUs out of 40 (R's JK1 scale)
    u = _jk_fpc_data().filter(pl.col("st") <= 4).with_columns(N1=pl.lit(40))
    s = Sample(u, Design(psu="psu", wgt="w", pop_size="N1"))
    s.weighting.create_jk_wgts()
    np.testing.assert_allclose(s.design.rep_wgts.rep_coefs, [JK_FPC["jk1_scale"]] * 12, rtol=1e-12)
    assert s.estimation.mean("y").estimates[0].se == pytest.approx(JK_FPC["jk1_mean_se"], rel=1e-9)


@pytest.mark.parametrize(
    "call", [lambda w: w.create_bs_wgts(20, rstate=1), lambda w: w.create_brr_wgts()], ids=["bootstrap", "brr"]
)
def test_replicates_without_the_correction_warn_naming_it(call):
    d = _jk_fpc_data().filter(pl.col("psu") % 3 != 0)  # two PSUs per stratum, for BRR
    s = Sample(d, Design(stratum="st", psu="psu", wgt="w", pop_size="N"))
    with pytest.warns(UserWarning, match=r"carry no finite population correction: .* population size \('N'\)"):
        call(s.weighting)
    (rec,) = s.warnings.list(code="REP_FPC_DROPPED")
    assert rec.param == "pop_size"
