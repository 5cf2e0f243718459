"""The statistics-file package: formats, label metadata and safe writes."""

from __future__ import annotations

import polars as pl
import pyreadstat
import pytest

import orvan_io

FRAME = pl.DataFrame({"q1": [1, 2, 1], "name": ["a", "b", "c"]})
META = {
    "variables": {
        "q1": {"label": "Question 1", "values": {1: "Yes", 2: "No"}, "missing": []},
        "name": {"label": None, "values": {}, "missing": []},
    }
}


def test_spss_round_trip_metadata_and_info(tmp_path):
    p = tmp_path / "t.sav"
    assert orvan_io.write_spss(FRAME, str(p), metadata=META, encoding="UTF-8") is None
    data, meta, info = orvan_io.read_spss(str(p))
    assert isinstance(data, pl.DataFrame)
    assert list(meta["variables"]) == ["q1", "name"]
    assert meta["variables"]["q1"]["label"] == "Question 1"
    assert meta["variables"]["q1"]["values"] == {1.0: "Yes", 2.0: "No"}
    assert meta["variables"]["name"]["label"] is None
    assert info["file_format"] == "sav/zsav" and info["number_rows"] == 3


def test_zsav_is_compressed(tmp_path):
    plain, packed = tmp_path / "t.sav", tmp_path / "t.zsav"
    big = pl.DataFrame({"x": [1.0] * 5000})
    orvan_io.write_spss(big, str(plain), metadata=None)
    orvan_io.write_spss(big, str(packed), metadata=None)
    assert packed.stat().st_size < plain.stat().st_size
    assert orvan_io.read_spss(str(packed))[0]["x"].sum() == 5000.0


def test_stata_writes_integral_float_codes_as_integers(tmp_path):
    p = tmp_path / "t.dta"
    orvan_io.write_stata(
        FRAME,
        str(p),
        var_labels={"q1": "Q", "gone": "x"},
        value_labels={"q1": {1.0: "Yes", 2.0: "No"}},
        version=15,
    )
    _, meta, info = orvan_io.read_stata(str(p))
    assert meta["variables"]["q1"] == {"label": "Q", "values": {1: "Yes", 2: "No"}, "missing": []}
    assert info["file_format"] == "dta"


def test_sas_transport_and_format_choice(tmp_path, caplog):
    p = tmp_path / "t.xpt"
    orvan_io.write_sas({"q1": [1, 2], "name": ["a", "b"]}, str(p), metadata=META, format=None)
    assert "cannot hold value labels" in caplog.text
    data, meta, _ = orvan_io.read_sas(str(p))
    assert data["name"].to_list() == ["a", "b"]
    assert meta["variables"]["q1"]["label"] == "Question 1"

    other = tmp_path / "t.dat"
    orvan_io.write_sas(FRAME, str(other), metadata=None, format="XPORT")
    renamed = other.rename(tmp_path / "u.xpt")
    assert orvan_io.read_sas(str(renamed))[0].height == 3


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"format": "sas7bdat"}, "SAS7BDAT"),
        ({"format": "parquet"}, "Unknown SAS file format"),
        ({"encoding": "latin1"}, "UTF-8"),
    ],
)
def test_sas_refusals_leave_no_file(tmp_path, kwargs, match):
    p = tmp_path / "t.xpt"
    with pytest.raises(orvan_io.UnsupportedFormatError, match=match):
        orvan_io.write_sas(FRAME, str(p), metadata=None, **kwargs)
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(ValueError, match="SAS7BDAT"):
        orvan_io.write_sas(FRAME, str(tmp_path / "t.sas7bdat"), metadata=None)


def test_sas7bdat_reads_go_to_the_sas7bdat_reader(monkeypatch):
    seen = []

    def fake(path, **kwargs):
        seen.append((path, kwargs))
        meta = pyreadstat.metadata_container()
        meta.column_names = ["a"]
        meta.column_names_to_labels = {"a": "A"}
        return FRAME.select(pl.col("q1").alias("a")), meta

    monkeypatch.setattr(pyreadstat, "read_sas7bdat", fake)
    _data, meta, _ = orvan_io.read_sas("x.SAS7BDAT", encoding="latin1")
    assert seen == [("x.SAS7BDAT", {"output_format": "polars", "encoding": "latin1"})]
    assert meta == {"variables": {"a": {"label": "A", "values": {}, "missing": []}}}


def test_failed_write_leaves_target_and_directory_clean(tmp_path):
    p = tmp_path / "t.dta"
    p.write_bytes(b"old")
    with pytest.raises(ValueError):
        orvan_io.write_stata(pl.DataFrame({"v" * 40: [1]}), str(p))
    assert p.read_bytes() == b"old"
    assert [x.name for x in tmp_path.iterdir()] == ["t.dta"]
    with pytest.raises(FileNotFoundError):
        orvan_io.write_spss(FRAME, str(tmp_path / "missing" / "t.sav"), metadata=None)
