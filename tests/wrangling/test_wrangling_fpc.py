"""After every wrangling step the finite population correction fits the data.

Each step is compared with a sample built anew from the step's data and
design: the same correction and the same standard error of a mean.
"""

from __future__ import annotations

import polars as pl
import pytest

from orvan import Design, Sample
from orvan.errors import MethodError


def _frame() -> pl.DataFrame:
    return pl.DataFrame(
        {
            "h": ["a"] * 6 + ["b"] * 6,
            "psu": [f"p{i // 2}" for i in range(12)],
            "y": [float(i % 5) for i in range(12)],
            "w": [2.0] * 12,
            "N": [10.0] * 12,
        }
    )


def _sample() -> Sample:
    return Sample(_frame(), Design(stratum="h", psu="psu", wgt="w", pop_size="N"))


def _se(s: Sample) -> float:
    return s.estimation.mean("y").to_polars()["se"][0]


STEPS = {
    "top_code pop size": lambda s: s.wrangling.top_code({"N": 5}, replace=True),
    "bottom_code pop size": lambda s: s.wrangling.bottom_code({"N": 20}, replace=True),
    "clamp pop size": lambda s: s.wrangling.bottom_and_top_code({"N": (4, 8)}, replace=True),
    "remove pop size": lambda s: s.wrangling.remove_columns("N", force=True),
    "keep without pop size": lambda s: s.wrangling.keep_columns(["h", "psu", "y", "w"], force=True),
    "remove stratum": lambda s: s.wrangling.remove_columns("h", force=True),
    "keep without stratum": lambda s: s.wrangling.keep_columns(["psu", "y", "w", "N"], force=True),
    "filter psus": lambda s: s.wrangling.filter_records({"psu": ["p0", "p1", "p3", "p4"]}),
    "filter negated": lambda s: s.wrangling.filter_records({"psu": ["p0"]}, negate=True),
    "filter expression": lambda s: s.wrangling.filter_records(pl.col("y") > 0),
    "recode stratum": lambda s: s.wrangling.recode("h", {"all": ["a", "b"]}, replace=True),
    "mutate pop size in place": lambda s: s.wrangling.mutate({"N": pl.col("N") * 2}, inplace=True),
    "mutate stratum": lambda s: s.wrangling.mutate({"h": pl.lit("all")}),
    "mutate stratum in place": lambda s: s.wrangling.mutate({"h": pl.lit("all")}, inplace=True),
    "mutate pop size": lambda s: s.wrangling.mutate({"N": pl.col("N") * 3}),
    "mutate psu": lambda s: s.wrangling.mutate({"psu": pl.col("psu").str.replace("p1", "p0")}),
}


@pytest.mark.parametrize("step", list(STEPS), ids=list(STEPS))
def test_correction_after_step_equals_a_sample_built_anew(step):
    out = STEPS[step](_sample())
    anew = Sample(out.data, out.design)
    assert out.fpc == anew.fpc
    assert _se(out) == pytest.approx(_se(anew), rel=1e-12)


def test_known_values():
    s = _sample()
    s.wrangling.top_code({"N": 5}, replace=True)
    assert s.fpc == {"a": pytest.approx(0.4), "b": pytest.approx(0.4)}
    assert round(_se(s), 4) == 0.3375
    s = _sample()
    s.wrangling.filter_records({"psu": ["p0", "p1", "p3", "p4"]})
    assert s.fpc == {"a": pytest.approx(0.8), "b": pytest.approx(0.8)}
    assert round(_se(s), 4) == 0.6325
    s = _sample()
    s.wrangling.remove_columns("N", force=True)
    assert s.design.pop_size is None and s.fpc == 1 and round(_se(s), 4) == 0.5336


REFUSED = {
    "top_code": (lambda s: s.wrangling.top_code({"N": 1}, replace=True), ValueError, None),
    "recode": (lambda s: s.wrangling.recode("N", {1.0: [10.0]}, replace=True), ValueError, None),
    "mutate": (lambda s: s.wrangling.mutate({"N": pl.lit(1.0)}), MethodError, "MUTATE_WITH_COLUMNS_FAILED"),
    "mutate in place": (
        lambda s: s.wrangling.mutate({"N": pl.lit(1.0)}, inplace=True),
        MethodError,
        "MUTATE_WITH_COLUMNS_FAILED",
    ),
}


@pytest.mark.parametrize("step", list(REFUSED), ids=list(REFUSED))
def test_step_that_no_longer_fits_is_refused_and_changes_nothing(step):
    fn, exc_type, code = REFUSED[step]
    s = _sample()
    data, fpc, design = s._data, s.fpc, s.design
    with pytest.raises(exc_type) as info:
        fn(s)
    assert "Population size 1 is smaller than the number of sampled PSUs (3) in stratum 'a'" in str(info.value)
    if code is not None:
        assert info.value.code == code
    assert s._data is data and s.fpc == fpc and s.design == design


def test_forced_removal_that_breaks_the_population_size_is_refused():
    # N differs between the strata: without the stratum it is no longer one population size
    df = _frame().with_columns(pl.when(pl.col("h") == "a").then(10.0).otherwise(20.0).alias("N"))
    s = Sample(df, Design(stratum="h", psu="psu", wgt="w", pop_size="N"))
    data, fpc = s._data, s.fpc
    with pytest.raises(MethodError) as info:
        s.wrangling.remove_columns("h", force=True)
    assert info.value.where == "wrangling.remove_columns"
    assert "must be constant when the design names no stratum" in info.value.detail
    assert s._data is data and s.design.stratum == "h" and s.fpc == fpc
