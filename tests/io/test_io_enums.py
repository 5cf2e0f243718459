"""Ordered categories (Enum columns) through the statistics files: codes in their order, the same Enum back."""

from __future__ import annotations

import polars as pl
import pyreadstat
import pytest

import orvan

BINS = pl.Enum(["low", "mid", "high"])  # not in character order


@pytest.mark.parametrize(("fmt", "ext"), [("stata", "dta"), ("spss", "sav"), ("spss", "zsav")])
def test_an_enum_comes_back_the_same_enum(tmp_path, fmt, ext):
    frame = pl.DataFrame({"bins": pl.Series(["mid", "low", None, "high", "low"], dtype=BINS), "x": [1.0, 2, 3, 4, 5]})
    sample = orvan.Sample(frame)
    sample.wrangling.apply_labels("bins", "Income band")
    path = tmp_path / f"f.{ext}"
    getattr(orvan, f"write_{fmt}")(sample, path)
    back = getattr(orvan, f"read_{fmt}")(path)
    assert back.schema["bins"] == BINS and back["bins"].to_list() == frame["bins"].to_list()
    made = getattr(orvan, f"create_from_{fmt}")(path)
    assert made.data.schema["bins"] == BINS and made.labels["bins"].label == "Income band"
    # the file holds the codes in the Enum's order, with the categories as value labels
    raw, meta = getattr(pyreadstat, "read_dta" if fmt == "stata" else "read_sav")(str(path), output_format="polars")
    assert raw["bins"].to_list() == [2, 1, None, 3, 1]
    assert meta.variable_value_labels["bins"] == {1: "low", 2: "mid", 3: "high"}


@pytest.mark.parametrize(("fmt", "ext"), [("stata", "dta"), ("spss", "sav")])
def test_labelled_codes_of_other_programs_stay_numbers(tmp_path, fmt, ext):
    path = tmp_path / f"f.{ext}"
    frame = pl.DataFrame({"sex": [1, 2, 1]})
    labels = {"sex": {1: "male", 2: "female"}}
    if fmt == "stata":
        pyreadstat.write_dta(frame, str(path), variable_value_labels=labels)
    else:
        pyreadstat.write_sav(frame, str(path), variable_value_labels=labels, variable_measure={"sex": "ordinal"})
    back = getattr(orvan, f"read_{fmt}")(path)
    assert back.schema["sex"].is_numeric() and back["sex"].to_list() == [1, 2, 1]
    assert getattr(orvan, f"create_from_{fmt}")(path).labels["sex"].categories == {1: "male", 2: "female"}
