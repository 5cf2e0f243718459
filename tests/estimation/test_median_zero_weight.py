"""The median of samples holding rows of weight 0: such rows are no points of
its distribution on any road or rule, their PSUs stay in the design; every row
of weight in one PSU gives NaN limits, one PSU of weight per stratum the floor
of 1 degree of freedom, each with its warning. Against R's ``svyquantile``,
which drops the rows of weight 0 before it forms the distribution
(tests/reference/median_zero_weight_reference.R)."""

import json
import math
import warnings
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, EstMethod, QuantileMethod, RepWeights, Sample

REF = json.loads((Path(__file__).resolve().parents[1] / "reference" / "median_zero_weight_reference.json").read_text())
SHAPES = REF["shapes"]
RULES = [
    QuantileMethod.LOWER,
    QuantileMethod.HIGHER,
    QuantileMethod.MIDDLE,
    QuantileMethod.NEAREST,
    QuantileMethod.LINEAR,
]
ROADS = ["taylor", "replicate"]
# what each shape says: the warning code of the Taylor road (None: none)
SAYS = {"one_psu": "ONE_PSU_NO_LIMITS", "psu_per_stratum": "DF_FLOOR", "zero_psu": None, "scattered": None}


def _frame(shape: str, *, nulls: bool) -> pl.DataFrame:
    """The shape's rows with their replicate weights. With ``nulls`` the rows
    of weight 0 weigh 1.5 instead (in every weight column) and miss their value:
    what ``drop_nulls`` leaves is the same rows of weight."""
    s = SHAPES[shape]
    w = np.array(s["w"], dtype=float)
    y = np.array(s["y"], dtype=float)
    zero = w == 0
    cols = {"y": y, "w": w, "stratum": s["stratum"], "psu": s["psu"]}
    for r, rw in enumerate(s["replicate"]["rep_weights"]):
        rw = np.array(rw, dtype=float)
        cols[f"rw{r + 1}"] = np.where(zero, 1.5, rw) if nulls else rw
    frame = pl.DataFrame(cols)
    if nulls:
        frame = frame.with_columns(
            pl.when(pl.Series(zero)).then(None).otherwise(pl.col("y")).alias("y"),
            pl.when(pl.Series(zero)).then(1.5).otherwise(pl.col("w")).alias("w"),
        )
    return frame


def _sample(shape: str, road: str, *, nulls: bool = False, frame: pl.DataFrame | None = None) -> Sample:
    frame = _frame(shape, nulls=nulls) if frame is None else frame
    if road == "taylor":
        return Sample(frame, Design(stratum="stratum", psu="psu", wgt="w"))
    rep = SHAPES[shape]["replicate"]
    n = len(rep["rep_weights"])
    # a replicate design holds 1 degree of freedom at least
    rw = RepWeights(EstMethod.JACKKNIFE, prefix="rw", n_reps=n, df=max(rep["df"], 1), rep_coefs=rep["coefs"])
    return Sample(frame, Design(wgt="w", rep_wgts=rw))


def _median(sample: Sample, rule: QuantileMethod, *, drop_nulls: bool = False):
    """The median and the codes of the warnings it raised."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        est = sample.estimation.median("y", q_method=rule, drop_nulls=drop_nulls)
    codes = {w.code for w in sample.warnings} if caught else set()
    return est, codes, [str(c.message) for c in caught]


@pytest.mark.parametrize("nulls", [False, True], ids=["weight 0", "drop_nulls"])
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("shape", list(SHAPES))
def test_the_median_reads_the_rows_of_weight_as_r_does(shape, road, nulls):
    ref = SHAPES[shape][road]
    undefined = road == "replicate" and shape == "one_psu"  # a replicate of no weight: no share
    for rule in RULES:
        sample = _sample(shape, road, nulls=nulls)
        est, codes, messages = _median(sample, rule, drop_nulls=nulls)
        (e,) = est.estimates
        want = ref["rules"][rule.name]
        assert e.est == pytest.approx(want["est"], rel=1e-12), (rule, e)
        if rule == QuantileMethod.HIGHER:
            assert e.est == ref["math"]  # R's own rule where no share reaches 1/2 exactly
        if undefined:
            assert math.isnan(e.se) and math.isnan(e.lci) and math.isnan(e.uci)
            assert "ESTIMATE_UNDEFINED" in codes
            continue
        assert e.se == pytest.approx(want["se"], rel=1e-9, abs=1e-12), (rule, e)
        if road == "taylor" and SAYS[shape] == "ONE_PSU_NO_LIMITS":
            assert math.isnan(e.lci) and math.isnan(e.uci)
            assert ref["share_limits_r"] == [None, None]  # R: no limits either
            assert est.degrees_freedom == 0
            assert any("median of 'y'" in m for m in messages)
        else:
            assert (e.lci, e.uci) == pytest.approx((ref["lci"], ref["uci"]), rel=1e-9), (rule, e)
            assert est.degrees_freedom == max(ref["df"], 1 if road == "taylor" else ref["df"])
        said = SAYS[shape] if road == "taylor" else None
        assert ({said} if said else set()) == codes & {"ONE_PSU_NO_LIMITS", "DF_FLOOR"}, (rule, codes)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("shape", list(SHAPES))
def test_values_of_rows_of_weight_0_change_nothing(shape, road):
    # the rows of weight 0 moved to either end of the values, or onto the
    # median itself: the same bits on every rule
    base = _frame(shape, nulls=False)
    zero = base["w"].to_numpy() == 0
    for rule in RULES:
        want = _median(_sample(shape, road, frame=base), rule)[0].estimates
        for value in (-1e9, 1e9, want[0].est):
            moved = base.with_columns(pl.when(pl.Series(zero)).then(value).otherwise(pl.col("y")).alias("y"))
            got = _median(_sample(shape, road, frame=moved), rule)[0].estimates
            assert repr(got) == repr(want), (rule, value)


def test_scattered_rows_of_weight_0_read_as_the_sample_without_them():
    # every PSU keeps rows of weight: the sample without its rows of weight 0
    # is the same design, and gives the same median, standard error and limits
    base = _frame("scattered", nulls=False)
    for rule in RULES:
        a = _median(_sample("scattered", "taylor", frame=base), rule)[0].estimates[0]
        b = _median(_sample("scattered", "taylor", frame=base.filter(pl.col("w") != 0)), rule)[0].estimates[0]
        assert a.est == b.est
        assert (a.se, a.lci, a.uci) == pytest.approx((b.se, b.lci, b.uci), rel=1e-12)


def test_twenty_rows_with_two_of_weight_0_in_their_clusters_keep_their_limits():
    y = [float(v) for v in range(1, 21)]
    psu = [i % 4 for i in range(20)]
    base = Sample(pl.DataFrame({"y": y, "w": [1.0] * 20, "p": psu}), Design(wgt="w", psu="p"))
    more = pl.DataFrame({"y": [*y, 7.2, 13.9], "w": [1.0] * 20 + [0.0, 0.0], "p": [*psu, 0, 1]})
    for rule in RULES:
        want = base.estimation.median("y", q_method=rule).estimates
        assert Sample(more, Design(wgt="w", psu="p")).estimation.median("y", q_method=rule).estimates == want


def test_a_row_of_weight_0_is_never_the_median():
    # 6, 0, 1, 1, 1 at 0, 2, 5, 8, 10: the value 2 is held by the row of weight 0 alone
    frame = pl.DataFrame({"y": [0.0, 2.0, 5.0, 8.0, 10.0], "w": [6.0, 0.0, 1.0, 1.0, 1.0]})
    without = frame.filter(pl.col("w") != 0)
    for rule in RULES:
        got = Sample(frame, Design(wgt="w")).estimation.median("y", q_method=rule).estimates[0].est
        assert got == Sample(without, Design(wgt="w")).estimation.median("y", q_method=rule).estimates[0].est
    assert Sample(frame, Design(wgt="w")).estimation.median("y").estimates[0].est == 5.0  # R's too


def test_apiclus1_after_nonresponse_reads_the_respondents():
    ref = REF["apiclus1"]
    frame = pl.DataFrame({k: ref[k] for k in ("dnum", "stype", "y", "pw", "resp")})
    sample = Sample(frame.with_columns(pl.col("y").cast(pl.Float64)), Design(psu="dnum", wgt="pw"))
    adjusted = sample.weighting.adjust_nr("resp", "stype", wgt_name="w", keep_resp=False)
    w = adjusted.data["w"].to_numpy()
    assert w == pytest.approx(np.array(ref["w"]), rel=1e-12)
    respondents = Sample(adjusted.data.filter(pl.col("w") != 0), Design(psu="dnum", wgt="w"))
    for rule in RULES:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            est = adjusted.estimation.median("y", q_method=rule)
        (e,) = est.estimates
        want = ref["taylor"]["rules"][rule.name]
        assert (e.est, e.se) == pytest.approx((want["est"], want["se"]), rel=1e-9), rule
        assert (e.lci, e.uci) == pytest.approx((ref["taylor"]["lci"], ref["taylor"]["uci"]), rel=1e-9), rule
        assert est.degrees_freedom == ref["taylor"]["df"]
        # the respondents alone: one district had none, and leaves the design
        # (R's numbers of that design too)
        alone = respondents.estimation.median("y", q_method=rule)
        (r,) = alone.estimates
        other = REF["apiclus1"]["without_zeros"]
        assert r.est == e.est
        assert (r.se, r.lci, r.uci) == pytest.approx(
            (other["rules"][rule.name]["se"], other["lci"], other["uci"]), rel=1e-9
        )
        assert alone.degrees_freedom == other["df"] == est.degrees_freedom


def test_deff_w_reads_the_rows_of_weight():
    frame = pl.DataFrame({"y": [1.0, 2.0, 3.0, 4.0], "w": [1.0, 3.0, 0.0, 0.0]})
    assert Sample(frame, Design(wgt="w")).deff_w == pytest.approx(1.25, rel=1e-15)
    assert Sample(frame.head(2), Design(wgt="w")).deff_w == pytest.approx(1.25, rel=1e-15)
