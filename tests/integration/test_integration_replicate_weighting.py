"""Weight adjustments followed by estimation, through ``Sample``, on the household survey
example (strata "region", PSUs "village", weight "weight")."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, EstMethod, Sample

DATA = pl.read_csv(Path(__file__).parents[1] / "reference" / "integration_replicate_data.csv")


def _sample(data: pl.DataFrame = DATA) -> Sample:
    return Sample(data, Design(stratum="region", psu="village", wgt="weight"))


def _se(est) -> list[float]:
    return [r.se for r in est.estimates]


@pytest.mark.design_warnings
def test_nonresponse_that_empties_psus_refreshes_the_singletons():
    """Keeping only respondents can leave a stratum with one PSU: the sample must know it."""
    data = DATA.with_columns(
        pl.when((pl.col("region") == "Coast") & (pl.col("village") <= 3))
        .then(pl.lit("nr"))
        .otherwise(pl.lit("rr"))
        .alias("resp"),
        pl.lit("all").alias("cls"),
    )
    s = _sample(data)
    assert not s._singletons
    s.weighting.adjust_nr("resp", by="cls")
    fresh = _sample(s.data.drop("orvan_row_index"))  # a sample built anew on the same rows
    assert s._singletons == fresh._singletons
    assert [next(iter(d.values())) for d in s._singletons] == ["Coast"]


def test_adjusted_replicates_follow_every_adjustment():
    """Each adjustment adjusts the replicates with the weight, so estimates stay consistent."""
    s = _sample().weighting.create_bs_wgts(40, rstate=7)
    coefs_before = s.design.rep_wgts
    s.weighting.poststratify({"rural": 40000, "urban": 20000}, by="area")
    s.weighting.normalize()
    s.weighting.rake(controls={"area": {"rural": 200.0, "urban": 106.0}})
    rw = s.design.rep_wgts
    assert (rw.method, rw.n_reps, rw.df) == (coefs_before.method, 40, coefs_before.df)
    reps = s.data.select(rw.columns).to_numpy()
    area = s.data["area"].to_numpy()
    # every replicate carries the raking totals of the full-sample weight
    np.testing.assert_allclose(reps[area == "rural"].sum(axis=0), 200.0, rtol=1e-6)
    np.testing.assert_allclose(reps[area == "urban"].sum(axis=0), 106.0, rtol=1e-6)
    # and the total of a raking variable has (almost) no replicate variance
    s2 = s.clone(data=s.data.with_columns((pl.col("area") == "urban").cast(pl.Float64).alias("urban")))
    (row,) = s2.estimation.total("urban").estimates
    assert row.est == pytest.approx(106.0, rel=1e-6) and row.se < 1e-3


def test_replicate_and_taylor_roads_close_on_the_same_design():
    """A stratified jackknife and Taylor linearisation agree to a few percent on a mean."""
    s = _sample().weighting.create_jk_wgts()
    jk = _se(s.estimation.mean("income", by="area"))
    tl = _se(s.estimation.mean("income", by="area", method=EstMethod.TAYLOR))
    np.testing.assert_allclose(jk, tl, rtol=0.1)


def test_removing_a_replicate_column_keeps_the_coefficients_of_the_others():
    sample = _sample().weighting.create_jk_wgts()
    rw = sample.design.rep_wgts
    assert rw.rep_coefs is not None and len(rw.rep_coefs) == rw.n_reps
    dropped = rw.columns[0]
    smaller = sample.wrangling.remove_columns([dropped], force=True)
    left = smaller.design.rep_wgts
    assert left.n_reps == rw.n_reps - 1
    assert left.rep_coefs == rw.rep_coefs[1:]
    assert np.isfinite(_se(smaller.estimation.mean("income"))).all()
