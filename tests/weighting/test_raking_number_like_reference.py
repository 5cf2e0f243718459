"""Raking on text levels that read as one number or differ by case and blanks,
against R's survey package (tests/reference/raking_number_like_reference.R):
every distinct text is a level with its own control total, as in
post-stratification and calibration."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.terms import Cat

_REF = json.loads((Path(__file__).resolve().parents[1] / "reference" / "raking_number_like_reference.json").read_text())


def _sample() -> Sample:
    return Sample(pl.DataFrame(_REF["data"]), Design(stratum="st", psu="psu", wgt="w"))


def _controls() -> dict[str, dict[str, float]]:
    return {
        "lab": dict(zip(_REF["lab_levels"], map(float, _REF["lab_totals"]))),
        "sex": dict(zip(_REF["sex_levels"], map(float, _REF["sex_totals"]))),
    }


def test_rake_gives_each_spelling_its_own_total_as_r():
    s = _sample()
    s.weighting.rake(controls=_controls(), wgt_name="rk", tol=1e-12, max_iter=500)
    np.testing.assert_allclose(s.data["rk"].to_numpy(), _REF["raked_weights"], rtol=1e-8)
    got = s.data.group_by("lab").agg(pl.col("rk").sum()).sort("lab")
    assert dict(got.iter_rows()) == pytest.approx(_controls()["lab"], rel=1e-9)
    assert s.estimation.mean("y").estimates[0].est == pytest.approx(_REF["raked_mean_y"], rel=1e-9)
    assert s.estimation.total("y").estimates[0].est == pytest.approx(_REF["raked_total_y"], rel=1e-9)


def test_rake_with_factors_keeps_spellings_apart():
    # equal factors change nothing; distinct factors move only their own level
    s = _sample()
    factors = {"lab": {lv: 1.0 for lv in _REF["lab_levels"]}}
    factors["lab"]["2.0"] = 2.0
    s.weighting.rake(factors=factors, wgt_name="rk")
    w = s.data["w"].to_numpy()
    lab = s.data["lab"].to_numpy()
    rk = s.data["rk"].to_numpy()
    ratio = rk / w
    assert np.ptp(ratio[lab != "2.0"]) < 1e-12
    assert ratio[lab == "2.0"][0] == pytest.approx(2 * ratio[lab == "2"][0])


def test_one_margin_agrees_with_poststratification_and_calibration():
    ctrl = _controls()["lab"]
    raked = _sample().weighting.rake(controls={"lab": ctrl}, wgt_name="k").data["k"].to_numpy()
    ps = _sample().weighting.poststratify(ctrl, by="lab", wgt_name="k").data["k"].to_numpy()
    cal = _sample().weighting.calibrate(controls={Cat("lab"): ctrl}, wgt_name="k").data["k"].to_numpy()
    np.testing.assert_allclose(ps, _REF["poststratified_weights"], rtol=1e-10)
    np.testing.assert_allclose(raked, ps, rtol=1e-10)
    np.testing.assert_allclose(cal, ps, rtol=1e-10)
