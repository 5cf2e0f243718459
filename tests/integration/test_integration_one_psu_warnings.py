"""Warnings about strata with a single PSU say what happened: none for a
certainty PSU, whose numbers are R's; one, naming the strata and the rule,
when a request's dropped nulls leave a stratum with a single PSU."""

import json
import math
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


@pytest.fixture
def gappy(hh):
    # Coast's income is missing outside its village 1: dropping the nulls
    # leaves Coast a single PSU; owns_home has no nulls.
    coast_gap = (pl.col("region") == "Coast") & (pl.col("village") > 1)
    data = hh.with_columns(income=pl.when(coast_gap).then(None).otherwise(pl.col("income")))
    return Sample(data, Design(stratum="region", psu="village", wgt="weight"))


def _one_psu_messages(seen):
    return [str(w.message) for w in seen if "single PSU" in str(w.message)]


# Rows left out for missing values stay in the design: a stratum whose PSUs
# keep no row but one still holds all its PSUs (zero scores in the others),
# so no one-PSU rule steps in and nothing is said.
@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.estimation.mean("income", drop_nulls=True),
        lambda s: s.estimation.ratio("income", "hh_size", by="area", drop_nulls=True),
        lambda s: s.estimation.median("income", drop_nulls=True),
        lambda s: s.categorical.tabulate("owns_home", "area", drop_nulls=True),
        lambda s: s.categorical.ttest("income", group="area", drop_nulls=True),
        lambda s: s.categorical.ttest_one_group("income", 20000, drop_nulls=True),
    ],
    ids=["mean", "ratio", "median", "tabulate", "ttest", "ttest one group"],
)
def test_rows_left_out_keep_their_psus_and_say_nothing(gappy, call):
    gappy = Sample(
        gappy.data.with_columns(
            owns_home=pl.when(pl.col("income").is_null()).then(None).otherwise(pl.col("owns_home"))
        ),
        Design(stratum="region", psu="village", wgt="weight"),
    )
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call(gappy)
    assert not gappy.warnings.list(code=WarnCode.STRATUM_WITH_ONE_PSU)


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
    assert len(gappy.warnings) == 0


# Fault: filtering first left three strata with one PSU; the estimates took
# the one-PSU rule with no warning and an empty sample.warnings.
def test_filtered_rows_that_leave_one_psu_warn_once_per_sample(hh):
    s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
    s.wrangling.filter_records(pl.col("area") == "urban")  # its own options keep their meaning: no check
    assert len(s.warnings) == 0
    words = (
        r"^Strata with a single PSU \(Estimation\.mean\): 3 stratum\(s\) of 'region' hold a single PSU "
        r"\(Delta, Highlands, Lakes\): .* estimation lets their rows act as PSUs"
    )
    with pytest.warns(UserWarning, match=words) as seen:
        se = s.estimation.mean("income").estimates[0].se
    assert se == pytest.approx(3247.2007, abs=1e-4)
    assert len(seen) == 1 and seen[0].filename == __file__
    (record,) = s.warnings
    assert (record.code, record.extra["keys"]) == (WarnCode.STRATUM_WITH_ONE_PSU, ["Delta", "Highlands", "Lakes"])
    # the same strata again, by any request: recorded once, said once
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s.estimation.total("income")
        s.categorical.tabulate("owns_home")
        s.categorical.ttest("income", group="owns_home")
    assert len(s.warnings) == 1
    # other strata: a new word
    s.wrangling.filter_records(pl.col("region") != "Delta")
    with pytest.warns(UserWarning, match=r"2 stratum\(s\) of 'region' hold a single PSU \(Highlands, Lakes\)"):
        s.estimation.median("income")
    assert len(s.warnings) == 2


def test_a_glm_on_filtered_rows_that_leave_one_psu_warns(hh):
    s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
    s.wrangling.filter_records(pl.col("area") == "urban")
    with pytest.warns(UserWarning, match=r"^Strata with a single PSU \(GLM\.fit\): 3 stratum\(s\)") as seen:
        s.glm.fit("income", x=["hh_size"])
    assert len(seen) == 1 and seen[0].filename == __file__
    assert [w.extra["keys"] for w in s.warnings] == [["Delta", "Highlands", "Lakes"]]


def test_a_sample_built_with_one_psu_strata_is_not_warned_again_by_requests(hh):
    with pytest.warns(UserWarning, match="^Strata with a single PSU: 1 stratum"):
        s = Sample(_coast_one_village(hh, 120), Design(stratum="region", psu="village", wgt="weight"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s.estimation.mean("income")
        s.categorical.tabulate("owns_home")
    assert len(s.warnings) == 1


# Without strata, rows left out of every PSU but one keep those PSUs in the
# design: no one-PSU rule and no word; the degrees of freedom are those of the
# rows kept (R's degf of the subset: 0).
def test_rows_left_out_of_every_psu_but_one_without_strata_say_no_limits_can_be_read(hh):
    coast = hh.filter(pl.col("region") == "Coast")
    data = coast.with_columns(income=pl.when(pl.col("village") == 1).then(pl.col("income")).otherwise(None))
    s = Sample(data, Design(psu="village", wgt="weight"))
    with pytest.warns(RuntimeWarning, match="one PSU") as caught:
        total = s.estimation.total("income", drop_nulls=True)
        test = s.categorical.ttest_one_group("income", 20000, drop_nulls=True)
    assert len(caught) == 2  # one word per request, no one-PSU rule of the design
    # the PSUs without a row kept add their zero totals to the variance, but
    # no second PSU holds a row kept: no limits, no test
    assert total.degrees_freedom == 0 and total.estimates[0].se > 0
    assert math.isnan(total.estimates[0].lci) and math.isnan(test.stats.value)
    assert [w.code for w in s.warnings] == ["ONE_PSU_NO_LIMITS"]
    # filtered to one PSU: the sample's own rows
    s.wrangling.filter_records(pl.col("village") == 1)
    with pytest.warns(UserWarning, match=r"^A single PSU \(Estimation\.total\): The sample holds 1 PSU of 'village'"):
        s.estimation.total("hh_size")


def test_replicate_variances_do_not_warn(hh):
    s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
    jk = s.weighting.create_jk_wgts()
    jk.wrangling.filter_records(pl.col("area") == "urban")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        jk.estimation.mean("income", method="jackknife")
    assert len(jk.warnings) == 0
