"""Estimates at the edges of the double range: the sums an estimate is read
from are formed again from weights, values and x scaled by powers of two
where they would leave the range, so a mean, a ratio, a proportion and the
group means of a t-test are right wherever they are numbers themselves,
whatever the scale of their sums. An estimate beyond the range (a total
above the largest number) is given as infinite with a warning naming it.
The scales here are powers of two: the estimates must then be the ones at
scale 1 times that power, to the bit."""

import math
import warnings

import numpy as np
import polars as pl
import pytest

import polars_orvan as ps
from orvan import Design, EstMethod, RepWeights, Sample, TableUnits

_N = 600
_REPS = 6


def _frame() -> pl.DataFrame:
    rng = np.random.default_rng(57)
    w = rng.uniform(1.0, 3.0, _N)
    cols = {
        "st": rng.integers(0, 4, _N),
        "psu": rng.integers(0, 5, _N),
        "w": w,
        "y": 1e3 + rng.normal(0.0, 30.0, _N),
        "x": rng.uniform(1.0, 2.0, _N),
        "d": rng.integers(0, 3, _N),
        "g": rng.integers(0, 2, _N),
        "cat": rng.integers(0, 3, _N),
    }
    group = np.arange(_N) % _REPS
    for r in range(_REPS):
        cols[f"rw{r + 1}"] = np.where(group == r, 0.0, w * _REPS / (_REPS - 1))
    return pl.DataFrame(cols)


_FRAME = _frame()
_REP_COLS = [f"rw{r + 1}" for r in range(_REPS)]
_DESIGNS = {
    "PSUs": Design(stratum="st", psu="psu", wgt="w"),  # the one-pass road
    "no PSUs": Design(stratum="st", wgt="w"),  # the road of two passes
    "jackknife": Design(wgt="w", rep_wgts=RepWeights(EstMethod.JACKKNIFE, "rw", _REPS)),
}


def _sample(design: str, scales: dict[str, int]) -> Sample:
    cols = dict(scales)
    if "w" in cols:
        cols |= {c: cols["w"] for c in _REP_COLS}
    frame = _FRAME.with_columns([pl.col(c) * 2.0**k for c, k in cols.items()])
    return Sample(frame, _DESIGNS[design])


def _numbers(kind: str, s: Sample) -> list[tuple[float, float]]:
    e = s.estimation
    if kind == "mean":
        rows = e.mean("y", by="d").estimates
    elif kind == "ratio":
        rows = e.ratio("y", "x", by="d").estimates
    elif kind == "prop":
        rows = e.prop("cat", by="d").estimates
    elif kind == "t-test":
        rows = [m for t in s.categorical.ttest("y", group="g", by="d") for m in t.estimates]
    else:
        assert kind == "table"
        rows = s.categorical.tabulate("cat", "g").estimates
    return [(r.est, r.se) for r in rows]


# (request, columns scaled by 2^k, k, the power of 2^k the estimates follow)
_CASES = [
    ("mean", {"w": 1010}, 0),  # sum w y near 2^1030, beyond the largest number
    ("ratio", {"w": 1010}, 0),
    ("prop", {"w": 1016}, 0),  # sum of the weights beyond the largest number
    ("t-test", {"w": 1010}, 0),
    ("table", {"w": 1016}, 0),
    ("mean", {"y": 1012}, 1),
    ("ratio", {"y": 1012}, 1),
    ("t-test", {"y": 1012}, 1),
    # every product w y below the smallest number, the sum of the weights not
    ("mean", {"w": -600, "y": -600}, 1),
    ("t-test", {"w": -600, "y": -600}, 1),
    ("ratio", {"w": -560, "x": -560}, -1),
]


@pytest.mark.parametrize("design", list(_DESIGNS))
@pytest.mark.parametrize(("kind", "scales", "power"), _CASES)
def test_estimates_follow_a_power_of_two_to_the_bit_beyond_the_range_of_their_sums(design, kind, scales, power):
    k = scales.get("y", 0) * power if power >= 0 else scales["x"] * power
    base = _numbers(kind, _sample(design, {}))
    got = _numbers(kind, _sample(design, scales))
    assert [e for e, _ in got] == [e * 2.0**k for e, _ in base]
    assert [s for _, s in got] == pytest.approx([s * 2.0**k for _, s in base], rel=1e-13)


def _totals(design: str, scales: dict[str, int]) -> tuple[Sample, list[tuple[float, float]]]:
    s = _sample(design, scales)
    return s, [(r.est, r.se) for r in s.estimation.total("y", by="d").estimates]


@pytest.mark.parametrize("design", list(_DESIGNS))
def test_a_total_beyond_the_range_is_infinite_with_a_warning_naming_it_its_standard_error_right(design):
    base = _totals(design, {})[1]
    with pytest.warns(
        UserWarning, match=r"Estimates beyond the range of numbers: 3 estimate\(s\).*total of 'y' in d=0"
    ):
        s, got = _totals(design, {"w": 1007})
    assert all(math.isinf(e) for e, _ in got)
    assert [se for _, se in got] == pytest.approx([se * 2.0**1007 for _, se in base], rel=1e-13)
    (record,) = s.warnings.list(code="ESTIMATE_OUT_OF_RANGE")
    assert record.extra["estimates"] == ["total of 'y' in d=0", "total of 'y' in d=1", "total of 'y' in d=2"]
    # below the smallest number: given as 0 or with lost digits, warned the same
    # (their standard errors too, where they are not 0)
    with warnings.catch_warnings(), pytest.warns(UserWarning, match="Estimates beyond the range of numbers"):
        warnings.filterwarnings("ignore", message="Standard errors beyond the range of numbers")
        _, tiny = _totals(design, {"w": -1000, "y": -100})
    assert all(0 <= e < np.finfo(np.float64).tiny for e, _ in tiny)


def test_the_plug_in_and_a_table_warn_of_totals_beyond_the_range_by_name():
    frame = _FRAME.with_columns([pl.col(c) * 2.0**1007 for c in ["w", *_REP_COLS]])
    with pytest.warns(UserWarning, match=r"1 estimate\(s\).*: total of 'y'\. Rescale"):
        out = ps.taylor_total(frame, value_col="y", weight_col="w", strata_col="st", psu_col="psu")
    assert math.isinf(out["est"][0]) and math.isfinite(out["se"][0])
    with pytest.warns(UserWarning, match=r"3 estimate\(s\).*: total of 'y' in d=0, total of 'y' in d=1"):
        ps.replicate_total(
            frame, value_col="y", weight_col="w", rep_weight_cols=_REP_COLS, method="Jackknife", by_col="d"
        )
    s = Sample(_FRAME.with_columns(pl.col("w") * 2.0**1016), _DESIGNS["PSUs"])
    with pytest.warns(UserWarning, match="3 estimate.*cell of 'cat'='0'"):
        cells = s.categorical.tabulate("cat", units=TableUnits.COUNT).estimates
    assert all(math.isinf(c.est) and math.isfinite(c.se) for c in cells)


def test_every_reader_of_a_covariance_takes_a_negative_variance_as_0_and_keeps_nan():
    from orvan.engine.estimation import scaled_sums
    from orvan.engine.estimation.replicate_rules import replicate_standard_errors
    from orvan.engine.estimation.taylor_request import LazyCov, estimate_numbers
    from orvan.engine.estimation.variance import Variance

    var = np.array([-1e-30, np.nan, 4.0])
    cov = np.diag(var)
    hat, reps, coefs = np.ones(3), np.ones((3, 2)), np.full(2, 0.5)
    readers = {
        "Taylor": LazyCov(cov.copy(), None).se(),
        "Taylor, scaled": LazyCov(cov.copy(), None, np.array([600, 0, -600])).se() / [2.0**600, 1, 2.0**-600],
        "replicate": replicate_standard_errors("BRR", hat, reps, coefs, False, var),
        "variance step": Variance(cov, 1, "Taylor").se(),
        "row": np.array([estimate_numbers(1.0, v, 2.0, logit=False)[0] for v in var]),
    }
    for name, se in readers.items():
        np.testing.assert_array_equal(se, [0.0, np.nan, 2.0], err_msg=name)
    assert scaled_sums.difference_se(np.array([[1.0, 1.0], [1.0, 1.0 - 1e-15]]), 0, 1) == 0.0
