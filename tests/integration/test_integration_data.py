"""The data road end to end: files in and out, wrangling, estimation, selection."""

from __future__ import annotations

import logging
from pathlib import Path

import polars as pl
import pytest

import orvan
from orvan import Design, Sample
from orvan.errors import MethodError

DATA = Path(__file__).resolve().parents[2] / "examples" / "household_survey.csv"
DESIGN = Design(stratum="region", psu="village", wgt="weight")


@pytest.fixture(scope="module")
def households() -> pl.DataFrame:
    return orvan.read_csv(DATA)


def _estimates(s: Sample) -> list[pl.DataFrame]:
    est = s.estimation
    return [
        est.mean("income", by="area").to_polars().select("est", "se"),
        est.prop("employment", by="area").to_polars().select("est", "se"),
    ]


@pytest.mark.parametrize(
    "fmt, ext",
    [("csv", "csv"), ("parquet", "parquet"), ("spss", "sav"), ("stata", "dta"), ("sas", "xpt")],
)
def test_round_trip_through_a_file_keeps_rows_and_estimates(tmp_path, households, fmt, ext):
    s = Sample(households, DESIGN)
    base = _estimates(s)
    path = tmp_path / f"households.{ext}"
    getattr(orvan, f"write_{fmt}")(s, path)
    back = getattr(orvan, f"create_from_{fmt}")(path)
    # the statistics formats store numbers as doubles; values and rows stay
    as_float = {c: pl.Float64 for c, t in households.schema.items() if t.is_numeric()}
    assert back.data.select(households.columns).cast(as_float).equals(households.cast(as_float))
    again = _estimates(Sample(back.data, DESIGN))
    for a, b in zip(again, base):
        assert a.equals(b)


def test_labelled_sample_writes_to_every_statistics_format(tmp_path, caplog):
    """Text-coded value labels (which Stata cannot hold) no longer fail a Stata write."""
    df = pl.DataFrame({"q1": [1, 2, 9, 1], "sex": ["m", "f", "f", "m"], "x": [1.5, 2.5, None, 4.0]})
    s = Sample(df)
    s.wrangling.apply_labels(
        ["q1", "sex"],
        ["Question 1", "Sex"],
        {"q1": {1: "Yes", 2: "No", 9: "Refused"}, "sex": {"m": "Male", "f": "Female"}},
    )
    with caplog.at_level(logging.WARNING, logger="orvan_io"):
        orvan.write_stata(s, tmp_path / "l.dta")
    assert "not written for: sex" in caplog.text
    orvan.write_spss(s, tmp_path / "l.sav")
    for ext, create in (("dta", orvan.create_from_stata), ("sav", orvan.create_from_spss)):
        back = create(tmp_path / f"l.{ext}")
        assert back.data["x"].to_list() == [1.5, 2.5, None, 4.0]
        q1 = back.labels["q1"]
        assert q1.label == "Question 1"
        assert {int(k): v for k, v in q1.categories.items()} == {1: "Yes", 2: "No", 9: "Refused"}
        assert back.labels["sex"].label == "Sex"
    # SPSS holds text-coded value labels
    assert orvan.create_from_spss(tmp_path / "l.sav").labels["sex"].categories == {"m": "Male", "f": "Female"}


def test_stata_leaves_out_non_integral_codes_but_keeps_the_others(tmp_path):
    df = pl.DataFrame({"a": [1.0, 2.0, None], "b": [1.5, 2.0, 1.0]})
    s = Sample(df)
    s.wrangling.apply_labels(["a", "b"], ["A", "B"], {"a": {1.0: "one", 2.0: "two"}, "b": {1.5: "half"}})
    orvan.write_stata(s, tmp_path / "f.dta")
    back = orvan.create_from_stata(tmp_path / "f.dta")
    assert back.labels["a"].categories == {1: "one", 2: "two"}
    assert back.labels["b"].label == "B" and not back.labels["b"].categories


def test_sample_from_a_column_selection_carries_only_its_columns_labels(tmp_path):
    s = Sample(pl.DataFrame({"q1": [1, 2], "sex": ["m", "f"]}))
    s.wrangling.apply_labels(["q1", "sex"], ["Question 1", "Sex"], {"sex": {"m": "Male", "f": "Female"}})
    orvan.write_spss(s, tmp_path / "c.sav")
    back = orvan.create_from_spss(tmp_path / "c.sav", columns=["q1"])
    assert "sex" not in back.labels and back.labels["q1"].label == "Question 1"
    # a new column named like the one left out gets no stale labels on the next write
    back = back.wrangling.mutate({"sex": pl.lit(1)})
    orvan.write_spss(back, tmp_path / "d.sav")
    assert not orvan.create_from_spss(tmp_path / "d.sav").labels["sex"].categories


def test_wrangling_chain_keeps_design_and_estimates_in_step(households):
    frame = households.rename({"region": "Region Name", "village": "Village ID", "weight": "Weight"})
    s = Sample(frame, Design(stratum="Region Name", psu="Village ID", wgt="Weight"))
    base = _estimates(s)
    s.wrangling.clean_names()
    assert (s.design.stratum, s.design.psu, s.design.wgt) == ("region_name", "village_id", "weight")
    s.wrangling.rename_columns({"region_name": "region", "village_id": "village"})
    for a, b in zip(_estimates(s), base):
        assert a.equals(b)
    s.wrangling.recode("employment", {"working": ["employed"], "not working": ["unemployed", "inactive"]}, into="emp2")
    s.wrangling.categorize("income", [0, 10000, 20000, 1e12], labels=["low", "mid", "high"], into="inc_cat")
    s.wrangling.top_code({"income": 60000}, into="income_tc")
    assert s.data["emp2"].null_count() == 0 and s.data["inc_cat"].null_count() == 0
    assert s.data["income_tc"].max() <= 60000
    assert s.estimation.prop("inc_cat", by="area").to_polars().height == 6


def test_keep_columns_keeps_bookkeeping_columns_by_itself(households):
    s = Sample(households, DESIGN)
    base = _estimates(s)
    s.wrangling.keep_columns(["region", "village", "weight", "income", "area", "employment"])
    assert s.design == Sample(households, DESIGN).design
    assert s._data.columns[0] == "orvan_row_index"
    assert s._internal_design["stratum"] in s._data.columns
    for a, b in zip(_estimates(s), base):
        assert a.equals(b)
    with pytest.raises(MethodError) as info:
        s.wrangling.keep_columns(["region", "weight", "income", "area"])
    assert info.value.detail == "village"


def test_filter_with_singleton_check_warns_in_the_store(households):
    s = Sample(households, DESIGN)
    with pytest.warns(UserWarning, match="^Singleton PSUs/strata detected after filtering"):
        s.wrangling.filter_records(
            ~((pl.col("region") == "Coast") & (pl.col("village") != 1)),
            check_singletons=True,
            on_singletons="warn",
        )
    assert s._singletons and len(s._singletons) == 1
    codes = [str(getattr(w, "code", "")) for w in s.warnings] if hasattr(s, "warnings") else []
    assert any("SINGLETONS_DETECTED" in c for c in codes)


# a stratum may keep one unit (with replacement, one drawn twice): the total warns of it
@pytest.mark.design_warnings
@pytest.mark.parametrize("method", ["srs", "pps_sys", "pps_wr", "pps_brewer", "pps_murphy", "pps_rs"])
def test_stratified_selection_gives_weights_that_estimate(households, method):
    villages = households.group_by("region", "village").agg(pl.len().alias("nhh")).sort("region", "village")
    s = Sample(villages, Design(stratum="region", mos="nhh"))
    getattr(s.sampling, method)(2, rstate=7)
    d = s.design
    assert s._data[d.hit].sum() == 12 and d.wgt and d.prob
    w = s._data[d.wgt]
    assert (w - 1.0 / s._data[d.prob]).abs().max() < 1e-12
    assert s.estimation.total("nhh").to_polars()["est"].item() > 0
