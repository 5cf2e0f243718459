"""Warnings about strata with a single PSU say what happened: none for a
certainty PSU, whose numbers are R's; one, naming the strata and the rule,
when a request's dropped nulls leave a stratum with a single PSU."""

import json
import warnings
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.warnings import WarnCode

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "examples" / "household_survey.csv"
R_CERTAINTY = json.loads((ROOT / "tests" / "reference" / "certainty_psu_reference.json").read_text())
FRAME = {"Coast": 1, "Delta": 95, "Highlands": 80, "Lakes": 140, "Plains": 110, "Valley": 90}


@pytest.fixture(scope="module")
def hh():
    return pl.read_csv(DATA)


def _coast_one_village(hh, coast_frame):
    thin = hh.filter((pl.col("region") != "Coast") | (pl.col("village") == 1))
    frame = {**FRAME, "Coast": coast_frame}
    return thin.with_columns(n_villages=pl.col("region").replace_strict(frame, return_dtype=pl.Int64))


# Fault: a stratum whose one PSU is its whole population (a certainty PSU)
# was reported as an unrepaired one-PSU stratum, though it has no variance to
# estimate and its numbers are R's.
def test_certainty_psu_is_not_reported_and_gives_r_numbers(hh):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sample = Sample(
            _coast_one_village(hh, 1), Design(stratum="region", psu="village", wgt="weight", pop_size="n_villages")
        )
    assert [w.code for w in sample.warnings] == []
    mean = sample.estimation.mean("income")
    total = sample.estimation.total("hh_size")
    for got, ref in (
        (mean.estimates[0], R_CERTAINTY["mean_income"]),
        (total.estimates[0], R_CERTAINTY["total_hh_size"]),
    ):
        np.testing.assert_allclose([got.est, got.se], [ref["est"], ref["se"]], rtol=1e-12)
    assert mean.degrees_freedom == R_CERTAINTY["df"]


def test_one_psu_of_a_larger_frame_is_still_reported(hh):
    with pytest.warns(UserWarning, match="Strata with a single PSU"):
        sample = Sample(
            _coast_one_village(hh, 120), Design(stratum="region", psu="village", wgt="weight", pop_size="n_villages")
        )
    assert [w.code for w in sample.warnings] == [WarnCode.STRATUM_WITH_ONE_PSU]


@pytest.fixture(scope="module")
def gappy(hh):
    # Coast's income is missing outside its village 1: dropping the nulls
    # leaves Coast a single PSU; owns_home has no nulls.
    coast_gap = (pl.col("region") == "Coast") & (pl.col("village") > 1)
    data = hh.with_columns(income=pl.when(coast_gap).then(None).otherwise(pl.col("income")))
    return Sample(data, Design(stratum="region", psu="village", wgt="weight"))


_LEFT = (
    r"the rows with missing values left out \(drop_nulls=True\) leave a single PSU in 1 stratum\(s\) of "
    r"'region' \(Coast\): the variance applies the one-PSU rule there, its rows acting as PSUs"
)


# Fault: a request whose dropped nulls left a stratum with one PSU switched to
# the one-PSU rule without a word.
@pytest.mark.parametrize(
    ("where", "call"),
    [
        ("Estimation.mean", lambda s: s.estimation.mean("income", drop_nulls=True)),
        ("Estimation.ratio", lambda s: s.estimation.ratio("income", "hh_size", by="area", drop_nulls=True)),
        ("Estimation.median", lambda s: s.estimation.median("income", drop_nulls=True)),
        ("Categorical.tabulate", lambda s: s.categorical.tabulate("owns_home", "area", drop_nulls=True)),
        ("Categorical.ttest", lambda s: s.categorical.ttest("income", group="area", drop_nulls=True)),
        ("Categorical.ttest", lambda s: s.categorical.ttest_one_group("income", 20000, drop_nulls=True)),
    ],
)
def test_dropped_nulls_that_leave_one_psu_warn(gappy, where, call):
    if where == "Categorical.tabulate":
        # the table reads owns_home, which holds no nulls: nothing is dropped
        gappy = Sample(
            gappy.data.with_columns(
                owns_home=pl.when(pl.col("income").is_null()).then(None).otherwise(pl.col("owns_home"))
            ),
            Design(stratum="region", psu="village", wgt="weight"),
        )
    with pytest.warns(UserWarning, match=where.replace(".", r"\.") + ": " + _LEFT) as seen:
        call(gappy)
    assert len([w for w in seen if "leave a single PSU" in str(w.message)]) == 1


def test_dropped_nulls_that_leave_two_psus_do_not_warn(gappy):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        gappy.estimation.mean("expenditure", drop_nulls=True)  # nothing dropped
        kept = gappy.data.with_columns(
            income=pl.when((pl.col("region") == "Coast") & (pl.col("village") > 2))
            .then(None)
            .otherwise(pl.col("hh_size"))
        )
        Sample(kept, Design(stratum="region", psu="village", wgt="weight")).estimation.mean("income", drop_nulls=True)
