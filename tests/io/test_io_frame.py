"""The file operation frame, the label moves, and CSV / Parquet files."""

from __future__ import annotations

import logging
import os
import socket
import sys
from pathlib import Path

import polars as pl
import pytest

from orvan import Design, Sample
from orvan.errors.io_errors import IoError
from orvan.io import base
from orvan.questionnaire import Label

LOGGER = "orvan.io.base"


@pytest.fixture
def frame() -> pl.DataFrame:
    return pl.DataFrame({"st": ["a", "a", "b", "b"], "psu": [1, 2, 3, 4], "w": [1.0, 2.0, 3.0, 4.0], "y": [1, 0, 1, 1]})


@pytest.fixture
def csv_file(tmp_path, frame) -> Path:
    p = tmp_path / "data.csv"
    frame.write_csv(p)
    return p


def _messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


# ---------------------------------------------------------------------------
# Read check and extension warning
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, fmt, warned",
    [
        ("data.TXT", "csv", None),
        ("data.tsv", "csv", None),
        ("data.dat", "csv", "File extension '.dat' may not match format 'csv' (expected ('.csv', '.tsv', '.txt'))"),
        ("archive.csv.gz", "csv", "File extension '.gz' may not match format 'csv'"),
        ("noext", "parquet", "File extension '' may not match format 'parquet' (expected ('.parquet', '.pqt'))"),
        (".hidden", "parquet", "File extension '' may not match format 'parquet'"),
        ("trailing.", "csv", "File extension '' may not match format 'csv'"),
        ("data.Parquet", "parquet", None),
    ],
)
def test_preflight_extension_warning(tmp_path, caplog, name, fmt, warned):
    p = tmp_path / name
    p.write_text("x\n1\n")
    caplog.set_level(logging.WARNING, logger=LOGGER)
    base._preflight_read(p, where="io.read_" + fmt, fmt=fmt)
    warnings = _messages(caplog, logging.WARNING)
    if warned is None:
        assert warnings == []
    else:
        assert len(warnings) == 1 and warnings[0].startswith(warned)


def test_read_with_odd_extension_still_returns_data(tmp_path, frame, caplog):
    p = tmp_path / "data.dat"
    frame.write_csv(p)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    out = base.read_csv(p)
    assert out.equals(frame)
    assert any("'.dat'" in m for m in _messages(caplog, logging.WARNING))


def test_read_missing_file_fails_before_engine(tmp_path):
    called = []
    missing = tmp_path / "nope.csv"
    with pytest.raises(IoError) as ei:
        base._wrap_io_op("read", "csv", missing, lambda *a, **k: called.append(1))
    err = ei.value
    assert (err.title, err.code, err.where) == ("File not found", "FILE_NOT_FOUND", "io.read_csv")
    assert err.detail == f"No file at {missing}"
    assert err.extra == {"path": str(missing)}
    assert called == []


def test_read_directory_is_not_a_file(tmp_path):
    d = tmp_path / "dir.parquet"
    d.mkdir()
    with pytest.raises(IoError) as ei:
        base.read_parquet(d)
    assert (ei.value.title, ei.value.code, ei.value.where) == ("Not a file", "NOT_A_FILE", "io.read_parquet")
    assert ei.value.detail == f"Expected a file, got directory: {d}"


def _socket_file(p: Path) -> None:
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(p))  # the file stays when the socket closes


@pytest.mark.skipif(sys.platform == "win32", reason="named pipes and sockets of POSIX")
@pytest.mark.parametrize(("make", "kind"), [(os.mkfifo, "named pipe (FIFO)"), (_socket_file, "socket")])
def test_a_path_that_is_no_file_is_named_as_what_it_is(tmp_path, make, kind):
    p = tmp_path / "x.csv"
    make(p)
    with pytest.raises(IoError) as ei:
        base.read_csv(p)  # never opened: a pipe would block the read
    assert ei.value.code == "NOT_A_FILE" and ei.value.detail == f"Expected a file, got {kind}: {p}"


def test_scans_run_no_check_and_map_engine_errors(tmp_path):
    missing = tmp_path / "nope.csv"

    def engine(**kwargs):
        raise FileNotFoundError(2, "No such file", str(missing))

    with pytest.raises(IoError) as ei:
        base._wrap_io_op("scan", "csv", missing, engine, source=missing)
    assert (ei.value.code, ei.value.where) == ("FILE_NOT_FOUND", "io.scan_csv")
    assert isinstance(ei.value.__cause__, FileNotFoundError)

    # A real scan of a missing Parquet path: whatever Polars does is mapped.
    try:
        lf = base.scan_parquet(tmp_path / "gone.parquet")
    except IoError as err:
        assert err.where == "io.scan_parquet"
    else:
        assert isinstance(lf, pl.LazyFrame)


# ---------------------------------------------------------------------------
# Engine call, logging and error mapping
# ---------------------------------------------------------------------------


def test_engine_call_shapes(tmp_path, csv_file):
    seen = []

    def engine(*args, **kwargs):
        seen.append((args, kwargs))
        return "result"

    assert base._wrap_io_op("read", "csv", csv_file, engine, source=csv_file, x=1) == "result"
    assert base._wrap_io_op("read", "spss", str(csv_file), engine, columns=None) == "result"
    assert base._wrap_io_op("write", "spss", "out.sav", engine, df=1, labels_by_var={}) == "result"
    assert seen == [
        ((), {"source": csv_file.read_bytes(), "x": 1}),  # a local file: the bytes of the file held for the read
        ((str(csv_file),), {"columns": None}),
        ((), {"path": "out.sav", "df": 1, "labels_by_var": {}}),
    ]


def test_log_lines_and_hidden_options(csv_file, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    df = base.read_csv(csv_file, separator=",")
    assert df.height == 4
    lines = _messages(caplog, logging.DEBUG)
    assert lines[0] == f"io.read_csv: path={csv_file}, opts={{'source': {csv_file!r}, 'separator': ','}}"
    assert lines[1].startswith("io.read_csv ok: rows=4, cols=4, elapsed=") and lines[1].endswith(" ms")

    caplog.clear()
    base._wrap_io_op(
        "write",
        "stata",
        csv_file.with_suffix(".dta"),
        lambda **k: None,
        df=object(),
        labels_by_var={"a": 1},
        version=15,
    )
    lines = _messages(caplog, logging.DEBUG)
    assert "df" not in lines[0] and "labels_by_var" not in lines[0] and "'version': 15" in lines[0]
    assert lines[1].startswith("io.write_stata done in ")


def test_read_summary_of_tuple_and_of_unknown(csv_file, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    frame = pl.DataFrame({"a": [1, 2, 3]})
    triple = (frame, {}, {})
    assert base._wrap_io_op("read", "spss", csv_file, lambda p, **k: triple) is triple
    assert base._wrap_io_op("read", "spss", csv_file, lambda p, **k: 42) == 42
    oks = [m for m in _messages(caplog) if " ok: " in m]
    assert oks[0].startswith("io.read_spss ok: rows=3, cols=1")
    assert oks[1].startswith("io.read_spss ok: rows=?, cols=?")

    class Broken:
        height = 1

        @property
        def columns(self):
            raise RuntimeError("boom")

    assert base._summarize_df(Broken()) == ("?", "?")


@pytest.mark.parametrize(
    "op, exc, code, title",
    [
        ("read", PermissionError(13, "denied"), "PERMISSION_DENIED", "Permission denied"),
        ("write", IsADirectoryError(21, "is dir"), "NOT_A_FILE", "Not a file"),
        ("write", RuntimeError("bad header"), "READSTAT_PARSE_FAILED", "SPSS parse error"),
        ("read", RuntimeError(""), "READSTAT_PARSE_FAILED", "SPSS parse error"),
        ("read", ValueError("odd"), "IO_READ_FAILED", "Unexpected read failure"),
        ("scan", KeyError("k"), "IO_READ_FAILED", "Unexpected read failure"),
        ("write", TypeError("nope"), "IO_WRITE_FAILED", "Unexpected write failure"),
        # a native engine's own fault (not an Exception) is mapped as well
        ("read", pl.exceptions.PanicException("range.end <= size"), "IO_READ_FAILED", "Unexpected read failure"),
        ("scan", pl.exceptions.PanicException("x"), "IO_READ_FAILED", "Unexpected read failure"),
        ("write", pl.exceptions.PanicException("x"), "IO_WRITE_FAILED", "Unexpected write failure"),
    ],
)
def test_engine_failures_become_io_errors(csv_file, op, exc, code, title):
    def engine(*a, **k):
        raise exc

    with pytest.raises(IoError) as ei:
        base._wrap_io_op(op, "spss", csv_file, engine)
    err = ei.value
    assert (err.code, err.title, err.where) == (code, title, f"io.{op}_spss")
    assert err.__cause__ is exc
    if code == "READSTAT_PARSE_FAILED":
        assert err.detail == (str(exc) or "The underlying reader failed to parse the file.")
        assert err.extra == {"path": str(csv_file), "format": "spss", "engine_msg": str(exc)}


def test_orvan_error_inside_engine_is_wrapped(csv_file):
    inner = IoError(title="inner", detail="inner detail")

    def engine(*a, **k):
        raise inner

    with pytest.raises(IoError) as ei:
        base._wrap_io_op("read", "csv", csv_file, engine)
    assert ei.value.code == "IO_READ_FAILED" and ei.value.__cause__ is inner


def test_keyboard_interrupt_passes_through(csv_file):
    def engine(*a, **k):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        base._wrap_io_op("read", "csv", csv_file, engine)


def test_bad_path_type_is_type_error():
    with pytest.raises(TypeError):
        base._wrap_io_op("read", "csv", 3.5, lambda *a, **k: None)


# ---------------------------------------------------------------------------
# Labels between samples and files
# ---------------------------------------------------------------------------


def test_attach_labels(frame):
    s = Sample(frame)
    assert s.labels is None
    mapping = {"y": Label(label="Outcome")}
    base._attach_labels(s, mapping)
    assert s.labels is mapping

    s2 = Sample(frame)
    s2._labels = {"a": Label(label="A"), "b": Label(label="B")}
    base._attach_labels(s2, {"b": Label(label="B2"), "c": Label(label="C")})
    assert {k: v.label for k, v in s2.labels.items()} == {"a": "A", "b": "B2", "c": "C"}


def test_collect_labels(frame):
    s = Sample(frame)
    assert base._collect_labels(s) is None
    s._labels = {"y": Label(label="Y")}
    assert base._collect_labels(s) is s._labels

    class WithAsDict:
        labels = type("L", (), {"as_dict": lambda self: {"k": 1}})()

    assert base._collect_labels(WithAsDict()) == {"k": 1}
    assert base._collect_labels(object()) == {}


# ---------------------------------------------------------------------------
# CSV and Parquet
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
@pytest.mark.design_warnings
def test_write_sample_keeps_row_index_without_key_columns(tmp_path, frame, fmt, caplog):
    s = Sample(frame, Design(stratum="st", psu="psu", wgt="w"))
    s.wrangling.filter_records(pl.col("w") > 1)  # row numbers no longer 0..n-1
    p = tmp_path / f"out.{fmt}"
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert getattr(base, f"write_{fmt}")(s, p) is None
    assert any(m.startswith(f"io.write_{fmt} done in ") for m in _messages(caplog))
    back = getattr(base, f"read_{fmt}")(p)
    assert back.columns == s.data.columns and back.equals(s.data)
    assert "stratum_orvan_internal_cols_concatenated" not in back.columns
    # a sample read back keeps its rows' identities
    again = Sample(back, s.design)
    assert again._data["orvan_row_index"].to_list() == s._data["orvan_row_index"].to_list() == [1, 2, 3]
    lazy = getattr(base, f"scan_{fmt}")(p)
    assert isinstance(lazy, pl.LazyFrame)
    assert lazy.collect().height == 3


def test_write_frame_writes_exactly_its_columns(tmp_path, frame):
    p = tmp_path / "f.csv"
    base.write_csv(frame, p)
    assert base.read_csv(p).equals(frame)


def test_csv_option_errors(tmp_path, csv_file, frame):
    with pytest.raises(TypeError) as ei:  # an option the reader does not take is named before any read
        base.read_csv(csv_file, no_such_option=1)
    assert ei.value.code == "UNKNOWN_ARGUMENT" and ei.value.param == "no_such_option"
    with pytest.raises(IoError) as ei:
        base.write_parquet(frame, tmp_path / "x.parquet", compression="no-such-codec")
    assert ei.value.code == "IO_WRITE_FAILED" and ei.value.where == "io.write_parquet"
    with pytest.raises(TypeError):
        base.read_csv(csv_file, source="other.csv")
    with pytest.raises(TypeError, match=r"got polars LazyFrame: collect it first"):
        base.write_csv(frame.lazy(), tmp_path / "x.csv")


def test_write_into_missing_directory_is_not_found(tmp_path, frame):
    with pytest.raises(IoError) as ei:
        base.write_csv(frame, tmp_path / "no" / "such" / "x.csv")
    assert (ei.value.code, ei.value.where) == ("FILE_NOT_FOUND", "io.write_csv")


# ---------------------------------------------------------------------------
# Samples from CSV and Parquet
# ---------------------------------------------------------------------------


def test_create_from_csv_and_parquet(tmp_path, frame, csv_file):
    for name in (None, ""):
        s = base.create_from_csv(csv_file, name=name)
        assert "name" not in vars(s)
    s = base.create_from_csv(csv_file, name="wave1", columns=["st", "y"])
    assert s.name == "wave1"
    assert s.data.columns == ["orvan_row_index", "st", "y"]
    assert s.design.stratum is None

    p = tmp_path / "d.parquet"
    frame.write_parquet(p)
    s = base.create_from_parquet(p)
    assert s.data.drop("orvan_row_index").equals(frame)
    with pytest.raises(TypeError):
        base.create_from_csv(csv_file, has_labels=True)
    with pytest.raises(IoError):
        base.create_from_parquet(tmp_path / "missing.parquet")
