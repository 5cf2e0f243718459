"""SPSS, Stata and SAS files: public readers, writers, samples and exports."""

from __future__ import annotations

import logging
import os

import polars as pl
import pytest

import orvan
import orvan.io
from orvan import Design, Sample
from orvan.errors.io_errors import IoError
from orvan.io import base
from orvan.questionnaire import Label

FORMATS = [
    # (format, extension, writer, reader, reader with labels, create)
    ("spss", ".sav", base.write_spss, base.read_spss, base.read_spss_with_labels, base.create_from_spss),
    ("spss", ".zsav", base.write_sav, base.read_sav, base.read_spss_with_labels, base.create_from_sav),
    ("stata", ".dta", base.write_stata, base.read_stata, base.read_stata_with_labels, base.create_from_stata),
    ("sas", ".xpt", base.write_sas, base.read_sas, base.read_sas_with_labels, base.create_from_sas),
]


@pytest.fixture
def sample() -> Sample:
    df = pl.DataFrame(
        {
            "st": ["a", "a", "b", "b"],
            "psu": [1, 2, 3, 4],
            "w": [1.0, 2.0, 3.0, 4.0],
            "sex": [1, 2, 2, 1],
            "town": ["x", "y", "z", "x"],
        }
    )
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    s._labels = {
        "sex": Label(label="Sex of respondent", categories={1: "Male", 2: "Female"}),
        "w": Label(label="Weight"),
        "not_a_column": Label(label="ignored"),
    }
    return s


@pytest.mark.parametrize("fmt, ext, write, read, read_labels, create", FORMATS)
def test_round_trip(tmp_path, sample, fmt, ext, write, read, read_labels, create):
    p = tmp_path / f"survey{ext}"
    assert write(sample, p) is None
    df = read(p)
    df2, labels, info = read_labels(str(p))
    assert df.equals(df2)
    assert isinstance(info, dict)
    assert df["town"].to_list() == ["x", "y", "z", "x"]
    assert df["sex"].cast(pl.Int64).to_list() == [1, 2, 2, 1]
    assert {"orvan_row_index", "st", "psu", "w", "sex", "town"} <= set(df.columns)
    assert labels["sex"].label == "Sex of respondent"
    assert labels["w"].label == "Weight"
    assert "not_a_column" not in labels
    if fmt != "sas":  # transport files hold no value labels
        assert {int(k): v for k, v in labels["sex"].categories.items()} == {1: "Male", 2: "Female"}
    # the internal design keys are bookkeeping that every sample rebuilds: never written
    assert not [c for c in df.columns if c.endswith("_orvan_internal_cols_concatenated")]

    s = create(p, name="wave1")
    assert s.name == "wave1"
    assert s.labels["sex"].label == "Sex of respondent"
    assert s.design.stratum is None


def test_columns_reach_the_engine(tmp_path, sample):
    p = tmp_path / "s.sav"
    base.write_spss(sample, p)
    assert base.read_spss(p, columns=["town", "sex"]).columns == ["town", "sex"]
    df, labels, _ = base.read_spss_with_labels(p, columns=["town"])
    assert df.columns == ["town"] and "sex" in labels
    s = base.create_from_spss(p, columns=["sex"])
    assert s.data.columns == ["orvan_row_index", "sex"]


def test_sample_without_labels_writes(tmp_path):
    s = Sample(pl.DataFrame({"x": [1.0, 2.0]}))
    assert s.labels is None
    p = tmp_path / "plain.dta"
    base.write_stata(s, p)
    df, labels, _ = base.read_stata_with_labels(p)
    assert df["x"].to_list() == [1.0, 2.0]
    assert labels["x"] == Label(label="", categories=None)


def test_file_labels_replace_derived_ones(tmp_path, sample, monkeypatch):
    p = tmp_path / "s.sav"
    base.write_spss(sample, p)
    derived = {"sex": Label(label="derived"), "other": Label(label="kept")}
    real_init = Sample.__init__

    def init(self, data, design=None):
        real_init(self, data, design)
        self._labels = dict(derived)

    monkeypatch.setattr(Sample, "__init__", init)
    s = base.create_from_spss(p)
    assert s.labels["sex"].label == "Sex of respondent"
    assert s.labels["other"].label == "kept"


@pytest.mark.parametrize("fmt, name", [("sas", "f.xpt"), ("spss", "f.sav"), ("stata", "f.dta")])
@pytest.mark.parametrize("given", [lambda s: s.data, lambda s: s.data.lazy(), lambda s: None])
def test_writer_given_no_sample_says_what_it_takes_and_leaves_no_file(tmp_path, sample, fmt, name, given, caplog):
    caplog.set_level(logging.DEBUG, logger="orvan.io.base")
    with pytest.raises(TypeError) as info:
        getattr(base, f"write_{fmt}")(given(sample), tmp_path / name)
    text = str(info.value)
    assert f"write_{fmt} expects a Sample" in text and f"orvan_io.write_{fmt}(frame" in text
    assert os.listdir(tmp_path) == [] and caplog.records == []


def test_frames_written_by_orvan_io_and_csv_writers(tmp_path, sample):
    import orvan_io

    orvan_io.write_stata(sample.data, str(tmp_path / "f.dta"))
    assert base.read_stata(tmp_path / "f.dta").equals(sample.data, null_equal=True)
    base.write_csv(sample.data, tmp_path / "f.csv")
    base.write_parquet(sample.data, tmp_path / "f.parquet")
    assert base.read_parquet(tmp_path / "f.parquet").equals(sample.data)


def test_writer_rejects_a_doubled_keyword(tmp_path, sample):
    with pytest.raises(TypeError):
        base.write_spss(sample, tmp_path / "f.sav", df=None)


def test_sas7bdat_cannot_be_written(tmp_path, sample):
    p = tmp_path / "out.sas7bdat"
    with pytest.raises(IoError) as ei:
        base.write_sas(sample, p)
    assert ei.value.code == "IO_WRITE_FAILED" and ei.value.where == "io.write_sas"
    assert "SAS7BDAT" in ei.value.detail
    assert list(tmp_path.iterdir()) == []


def test_failed_write_keeps_existing_file(tmp_path, sample):
    p = tmp_path / "keep.dta"
    base.write_stata(sample, p)
    before = p.read_bytes()
    bad = Sample(pl.DataFrame({"x" * 40: [1]}))  # name too long for Stata
    with pytest.raises(IoError) as ei:
        base.write_stata(bad, p)
    assert ei.value.code in ("IO_WRITE_FAILED", "READSTAT_PARSE_FAILED")
    assert p.read_bytes() == before
    assert sorted(x.name for x in tmp_path.iterdir()) == ["keep.dta"]


def test_reading_garbage_is_an_io_error(tmp_path):
    p = tmp_path / "junk.sav"
    p.write_bytes(b"this is not an spss file")
    with pytest.raises(IoError) as ei:
        base.read_spss(p)
    assert ei.value.where == "io.read_spss"
    assert ei.value.code in ("IO_READ_FAILED", "READSTAT_PARSE_FAILED")


def test_aliases_and_exports():
    assert base.read_sav is base.read_spss and base.write_sav is base.write_spss
    assert base.read_dta is base.read_stata and base.write_dta is base.write_stata
    assert base.create_from_sav is base.create_from_spss
    assert base.create_from_dta is base.create_from_stata
    assert orvan.io.__all__ == [
        "create_from_sas",
        "read_sas",
        "write_sas",
        "create_from_spss",
        "create_from_sav",
        "read_spss",
        "write_spss",
        "read_sav",
        "write_sav",
        "create_from_stata",
        "create_from_dta",
        "read_stata",
        "write_stata",
        "read_dta",
        "write_dta",
        "create_from_csv",
        "read_csv",
        "scan_csv",
        "write_csv",
        "create_from_parquet",
        "read_parquet",
        "scan_parquet",
        "write_parquet",
    ]
    ns: dict = {}
    exec("from orvan.io import *", ns)
    assert set(ns) - {"__builtins__"} == set(orvan.io.__all__)
    assert not hasattr(orvan.io, "read_spss_with_labels")
    for name in orvan.io.__all__:
        assert getattr(orvan, name) is getattr(base, name)
