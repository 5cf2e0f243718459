"""A sample with nulls and labels written to every format and read back gives the same numbers and labels."""

from __future__ import annotations

import polars as pl
import pytest

import orvan
import orvan_io
from orvan import Design, Sample

# (format, extension, writer, reader, what labels the format holds)
FORMATS = [
    ("csv", ".csv", orvan.write_csv, orvan.create_from_csv, "none"),
    ("parquet", ".parquet", orvan.write_parquet, orvan.create_from_parquet, "all"),
    ("spss", ".sav", orvan.write_spss, orvan.create_from_spss, "all"),
    ("stata", ".dta", orvan.write_stata, orvan.create_from_stata, "all"),
    ("sas", ".xpt", orvan.write_sas, orvan.create_from_sas, "variable"),
]
DESIGN = Design(stratum="st", wgt="w")


def _sample() -> Sample:
    frame = pl.DataFrame(
        {
            "st": ["a", "a", "a", "b", "b", "b", "b", "a"],
            "w": [1.0, 2.0, 3.0, 1.5, 2.0, 2.5, 1.0, 2.0],
            "y": [1.0, None, 3.0, 4.0, 5.0, None, 2.0, 6.0],
            "sat": ["hi", None, "lo", "hi", None, "lo", "lo", None],  # item nonresponse
            "q": [1, 2, 2, 1, 1, 2, 1, 2],
        }
    )
    sample = Sample(frame, DESIGN)
    sample.wrangling.apply_labels("q", "Owns a car", {1: "Yes", 2: "No"})
    sample.wrangling.apply_labels("sat", "Satisfaction")
    return sample


def _figures(sample: Sample) -> list[tuple]:
    out = []
    for result in (
        sample.estimation.prop("sat", drop_nulls=True),
        sample.estimation.mean("y", drop_nulls=True),
        sample.estimation.prop("q"),
    ):
        frame = result.to_polars()
        out += [(str(level), est, se) for level, est, se in frame.select("y_level", "est", "se").iter_rows()]
    return out


@pytest.mark.parametrize(("fmt", "ext", "write", "create", "holds"), FORMATS, ids=[f[0] for f in FORMATS])
def test_a_sample_with_nulls_and_labels_comes_back_with_the_same_estimates(tmp_path, fmt, ext, write, create, holds):
    sample = _sample()
    path = tmp_path / f"data{ext}"
    write(sample, path)
    back = create(path)
    assert back._data.get_column("sat").null_count() == 3, fmt  # never the level ""
    back.set_design(DESIGN)
    got, want = _figures(back), _figures(sample)
    assert [(level.replace(".0", ""), round(est, 12), round(se, 12)) for level, est, se in got] == [
        (level, round(est, 12), round(se, 12)) for level, est, se in want
    ], fmt
    labels = back.labels
    if holds == "none":
        assert not labels
        return
    assert labels["q"].label == "Owns a car" and labels["sat"].label == "Satisfaction"
    if holds == "all":
        assert {float(k): v for k, v in labels["q"].categories.items()} == {1.0: "Yes", 2.0: "No"}


@pytest.mark.parametrize(
    ("write", "read", "ext"),
    [(orvan_io.write_stata, orvan_io.read_stata, ".dta"), (orvan_io.write_sas, orvan_io.read_sas, ".xpt")],
)
def test_the_empty_text_is_kept_where_the_caller_asks(tmp_path, write, read, ext):
    path = tmp_path / f"t{ext}"
    write(pl.DataFrame({"s": ["a", None, ""]}), path)
    assert read(path)[0]["s"].to_list() == ["a", None, None]
    assert read(path, keep_empty_text=True)[0]["s"].to_list() == ["a", "", ""]


def test_spss_declares_the_empty_text_missing_only_where_nulls_were_and_only_when_asked(tmp_path):
    frame = pl.DataFrame({"with_nulls": ["a", None, ""], "without": ["a", "b", ""]})
    path = tmp_path / "t.sav"
    orvan_io.write_spss(frame, path)
    back = orvan_io.read_spss(path)[0]
    assert back["with_nulls"].to_list() == ["a", None, None] and back["without"].to_list() == ["a", "b", ""]
    assert back.equals(orvan_io.read_spss(path, user_missing=True)[0].with_columns(with_nulls=back["with_nulls"]))
    orvan_io.write_spss(frame, path, null_text_as_missing=False)
    assert orvan_io.read_spss(path)[0]["with_nulls"].to_list() == ["a", "", ""]
