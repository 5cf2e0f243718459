"""What comes back from a file: names as written, and a fault told in a few lines naming where it is."""

from __future__ import annotations

import logging

import numpy as np
import polars as pl
import pytest

import orvan
import orvan_io
from orvan.errors.io_errors import IoError
from orvan.utils.redact import _chain

# ---------------------------------------------------------------------------
# A value that does not parse: told in a few lines, with its column and row
# ---------------------------------------------------------------------------


def _numbers_then(tmp_path, last: str) -> str:
    path = tmp_path / "x.csv"
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("a,b\n")
        for i in range(200):
            fh.write(f"{i},{i}\n")
        fh.write(f"1,{last}\n")
    return str(path)


@pytest.mark.parametrize(
    "last, shown",
    [
        ("x" * 2_000_000, "[2000000 characters]"),  # a long field, told once and cut
        ("zzz", "`zzz`"),
        ("ab\x00" * 300_000, "[900000 characters]"),  # a run of NUL bytes
    ],
)
def test_a_field_that_does_not_parse_is_told_in_a_few_lines_naming_its_column_and_row(tmp_path, caplog, last, shown):
    caplog.set_level(logging.DEBUG, logger="orvan.io.base")
    with pytest.raises(IoError) as info:
        orvan.read_csv(_numbers_then(tmp_path, last))
    detail = info.value.detail
    assert "at column 'b'" in detail and "in data row 201" in detail and shown in detail
    texts = [str(e) for e in _chain(info.value)] + [r.getMessage() for r in caplog.records]
    assert max(len(t) for t in texts) < 1_500
    if len(last) > 1_000:  # nor in the logged tracebacks
        assert all(last[:1_000] not in (r.exc_text or "") for r in caplog.records)


# ---------------------------------------------------------------------------
# Column names holding the quote character
# ---------------------------------------------------------------------------

ODD_NAMES = ['c,"d', 'a""b', '"q"', 'x"', "plain"]


@pytest.mark.parametrize(
    "options",
    [{}, {"separator": ";"}, {"quote_char": "'"}, {"separator": "\t", "quote_char": "'"}],
)
def test_names_holding_the_quote_character_come_back_as_written(tmp_path, options):
    frame = pl.DataFrame({name: [i, i + 1] for i, name in enumerate(ODD_NAMES + ["it's"])})
    path = tmp_path / "odd.csv"
    orvan.write_csv(frame, path, **options)
    assert orvan.read_csv(path, **options).equals(frame)
    assert orvan.scan_csv(path, **options).collect().equals(frame)
    assert orvan.create_from_csv(path, **options).data.select(frame.columns).equals(frame)
    picked = ['c,"d', "it's"]
    assert orvan.read_csv(path, columns=picked, **options).equals(frame.select(picked))


def test_only_quoted_header_names_have_their_doubled_quotes_read_once(tmp_path):
    import csv

    path = tmp_path / "q.csv"
    path.write_text('a""b,"c""d","e,""f""",x""y,plain\n1,2,3,4,5\n')
    with open(path, newline="") as fh:
        names = next(csv.reader(fh))
    assert names == ['a""b', 'c"d', 'e,"f"', 'x""y', "plain"]  # as Python's csv module reads them
    assert orvan.read_csv(path).columns == names
    assert orvan.scan_csv(path).collect().columns == names
    assert orvan.create_from_csv(path).data.select(names).columns == names
    picked = orvan.read_csv(path, columns=['a""b', 'c"d'], schema_overrides={'c"d': pl.Float64})
    assert picked.to_dict(as_series=False) == {'a""b': [1], 'c"d': [2.0]}


# ---------------------------------------------------------------------------
# NUL bytes: no CSV field holds them
# ---------------------------------------------------------------------------


def _rows_then(tmp_path, rows: int, tail: bytes, name: str = "n.csv") -> str:
    path = tmp_path / name
    with open(path, "wb") as fh:
        fh.write(b"name,x\n")
        for i in range(rows):
            fh.write(f"n{i},{i}\n".encode())
        fh.write(tail)
    return str(path)


@pytest.mark.parametrize(
    "rows, tail, shown",
    [
        (1_000, b"\x00" * 1_000_000, "data row 1001 holds NUL bytes in column 'name'"),  # padded after a crash
        (10, b"ab\x00cd,5\nlast,6\n", "data row 11 holds NUL bytes in column 'name'"),
        (10, b'"quoted \x00 field",5\n', "data row 11 holds NUL bytes in column 'name'"),
        (10, b"x,5\ny,6\n\x00\x00\n", "data row 13 holds NUL bytes"),
        # deep inside a larger file
        (400_000, b"zz\x00,1\n" + b"more,2\n" * 10, "data row 400001 holds NUL bytes in column 'name'"),
    ],
)
def test_nul_bytes_in_a_field_are_refused_as_a_damaged_file_naming_the_row(tmp_path, rows, tail, shown):
    path = _rows_then(tmp_path, rows, tail)
    with pytest.raises(IoError) as info:
        orvan.read_csv(path)
    assert info.value.code == "IO_READ_FAILED" and "damaged" in info.value.detail and shown in info.value.detail
    assert len(info.value.detail) < 400
    with pytest.raises(IoError):
        orvan.create_from_csv(path)


def test_nul_bytes_in_the_header_are_refused_and_a_clean_file_reads_as_before(tmp_path):
    bad = tmp_path / "h.csv"
    bad.write_bytes(b"a\x00b,c\n1,2\n")
    with pytest.raises(IoError, match="header holds NUL bytes"):
        orvan.read_csv(bad)
    clean = _rows_then(tmp_path, 5_000, b"", "clean.csv")
    assert orvan.read_csv(clean).equals(pl.read_csv(clean))


# ---------------------------------------------------------------------------
# SAS transport files cut short, or with a damaged header
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def transport_files(tmp_path_factory):
    """Whole transport files of versions 5 and 8 (20000 rows of 19 bytes)."""
    folder = tmp_path_factory.mktemp("xpt")
    rng = np.random.default_rng(1)
    frame = pl.DataFrame({"a": rng.random(20_000), "b": rng.random(20_000), "t": ["abc"] * 20_000})
    out = {}
    for version in (5, 8):
        path = folder / f"v{version}.xpt"
        orvan_io.write_sas(frame, str(path), file_format_version=version)
        out[version] = path.read_bytes()
    return out


def _declare_variables(data: bytes, count: int) -> bytes:
    at = data.index(b"HEADER RECORD*******NAMSTV8 ") + 54
    return data[:at] + f"{count:04d}".encode() + data[at + 4 :]


@pytest.mark.parametrize(
    "version, damage, shown",
    [
        (8, lambda d: d[: len(d) // 2 // 80 * 80], "of the 20000 rows its header declares"),
        (8, lambda d: d[:-80], "it is cut: it holds 19995 of the 20000 rows its header declares"),
        (8, lambda d: d[: len(d) // 2], "ends 40 bytes into its last record"),
        (5, lambda d: d[: len(d) // 2 // 80 * 80], "bytes are part of a row, not the blanks that end a whole file"),
        (5, lambda d: d[:-37], "ends 43 bytes into its last record"),
        (8, lambda d: _declare_variables(d, 9999), "declares 9999 variables, whose descriptions take 1399860 bytes"),
    ],
)
def test_a_cut_or_damaged_transport_file_is_refused_as_such(tmp_path, transport_files, version, damage, shown):
    path = tmp_path / "x.xpt"
    path.write_bytes(transport_files[version])
    assert orvan.read_sas(path).height == 20_000
    path.write_bytes(damage(transport_files[version]))
    with pytest.raises(IoError) as info:
        orvan.read_sas(path)
    assert "cannot be read" in info.value.detail and shown in info.value.detail
