"""GLMs whose fitted rows of weight leave few PSUs, against R's svyglm and degf
(tests/reference/glm_one_psu_reference.R).

Four shapes, each made by rows of weight 0 and again by rows missing their
response (plus one more missing response): every row of weight in one PSU
(no limits, t, p or Wald test, with a word), one PSU of weight per stratum
(0 degrees of freedom: the floor of 1, with a word), a PSU of weight 0 and
scattered rows of weight 0 (R's degf of the rows of weight).
"""

import json
import math
import warnings
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample

REF = Path(__file__).resolve().parents[1] / "reference"
R = json.loads((REF / "glm_one_psu_reference.json").read_text(encoding="utf-8"))
DATA = pl.read_csv(REF / "glm_one_psu_data.csv")
RESPONSE = {"gaussian": "y", "binomial": "ybin", "poisson": "ycnt"}
CASES = sorted(k for k in R if k != "meta")


def _fit(key: str):
    shape, variant, family = key.split("/")
    rows = DATA.filter(pl.col("shape") == shape)
    wgt, y = ("w", RESPONSE[family]) if variant == "weights" else ("w_na", RESPONSE[family] + "_na")
    sample = Sample(rows, Design(stratum="st", psu="psu", wgt=wgt))
    fit = sample.glm.fit(y, x=["x"], family=family, link="log" if family == "poisson" else None, tol=1e-12)
    return sample, fit


def _close(got, want, *, rtol=1e-7, atol=0.0):
    np.testing.assert_allclose(np.asarray(got, dtype=float), np.asarray(want, dtype=float), rtol=rtol, atol=atol)


@pytest.mark.parametrize("key", CASES)
def test_fit_against_r(key):
    ref = R[key]
    shape = key.split("/")[0]
    if shape == "one_psu":
        with pytest.warns(RuntimeWarning, match="GLM fit of .* all lie in one PSU") as caught:
            sample, fit = _fit(key)
    elif shape == "one_psu_per_stratum":
        with pytest.warns(RuntimeWarning, match="^Degrees of freedom raised to 1") as caught:
            sample, fit = _fit(key)
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            sample, fit = _fit(key)
        caught = []
    assert len(caught) <= 1
    coefs = fit.coefs
    _close([c.est for c in coefs], ref["coef"], rtol=1e-5, atol=1e-9)
    if shape == "one_psu":
        # the standard errors are the formula's (R's: rounding noise near 0)
        _close([c.se for c in coefs], ref["se"], atol=1e-5)
        assert ref["degf"] == 0
        assert [w.code for w in sample.warnings] == ["ONE_PSU_NO_LIMITS"]
        numbers = [v for c in coefs for v in (c.lci, c.uci, c.wald.value, c.wald.p_value, c.wald_adj.p_value)]
        assert all(math.isnan(v) for v in numbers)
        assert all(c.wald.df == 0 for c in coefs)
        stats = fit.stats
        assert math.isnan(stats.wald.value) and math.isnan(stats.wald.p_value)
        assert math.isnan(stats.wald_adj.value) and math.isnan(stats.wald_adj.p_value)
        assert ref["p_summary"] == [None, None]  # R has no p either
        return
    _close([c.se for c in coefs], ref["se"], rtol=1e-5)
    df = max(ref["degf"], 1)
    assert all(c.wald.df == df for c in coefs)
    assert fit.stats.wald.df_den == df
    assert [w.code for w in sample.warnings] == (["DF_FLOOR"] if ref["degf"] == 0 else [])
    _close([c.wald.value for c in coefs], ref["t"], rtol=1e-5)
    _close([c.lci for c in coefs], ref["lci"], rtol=1e-5, atol=1e-5)
    _close([c.uci for c in coefs], ref["uci"], rtol=1e-5, atol=1e-5)
    _close([c.wald.p_value for c in coefs], ref["p"], rtol=1e-5, atol=1e-12)
    # the joint test of x alone is the square of its t
    _close(fit.stats.wald.value, coefs[1].wald.value ** 2, rtol=1e-9)


def test_shapes_cover_every_case():
    shapes = {k.split("/")[0] for k in CASES}
    assert shapes == {"one_psu", "one_psu_per_stratum", "zero_weight_psu", "scattered_zero_rows"}
    assert {R[k]["degf"] for k in CASES} == {0, 5, 6}
    assert len(CASES) == 4 * 2 * 3


def test_fourteen_rows_of_which_four_weigh_nothing_in_their_own_psu():
    x = [float(v) for v in range(1, 15)]
    data = pl.DataFrame(
        {
            "p": [1] * 10 + [2] * 4,
            "w": [1.0] * 10 + [0.0] * 4,
            "x": x,
            "y": [2 * v + 0.1 * (-1) ** i for i, v in enumerate(x)],
        }
    )
    sample = Sample(data, Design(psu="p", wgt="w"))
    with pytest.warns(RuntimeWarning, match="one PSU"):
        fit = sample.glm.fit("y", x=["x"])
    assert all(c.se < 1e-12 for c in fit.coefs)
    assert all(math.isnan(c.wald.p_value) and math.isnan(c.lci) for c in fit.coefs)
    assert "GLM fit of 'y'" in next(iter(sample.warnings)).detail
    text = str(fit)
    assert "Design df" in text and "nan" in text


def test_a_design_of_one_psu_is_not_said_twice():
    # the design itself holds one PSU: its own word, not the fit's
    data = pl.DataFrame({"p": [1] * 6, "w": [1.0] * 6, "x": [1.0, 2, 3, 4, 5, 6], "y": [1.0, 3, 2, 5, 4, 6]})
    with pytest.warns(UserWarning, match="single PSU"):
        sample = Sample(data, Design(psu="p", wgt="w"))
        fit = sample.glm.fit("y", x=["x"])
    assert "ONE_PSU_NO_LIMITS" not in [w.code for w in sample.warnings]
    assert not math.isnan(fit.coefs[1].wald.value)
