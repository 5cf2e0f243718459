"""Lone quotes in CSV headers and fields: read as Python's csv module reads them, or refused naming where."""

from __future__ import annotations

import csv
import io

import pytest

import orvan
from orvan.errors.io_errors import IoError

ROWS = "".join(f"{i},a{i},1.5\n" for i in range(1000))


@pytest.mark.parametrize(
    "header",
    [
        'id,Screen 15" model,w\n',
        'id,Screen 15" model,w\r\n',
        'id,"quoted, name",x"y\n',  # a quoted name beside one with a lone quote
        'a"b,c"d,x"y,"e""f"\n',  # three lone quotes: the last leaves a quoted field open
    ],
)
def test_a_header_name_holding_a_lone_quote_reads_as_the_csv_module_reads_it(tmp_path, header):
    path = tmp_path / "data.csv"
    path.write_text(header + ROWS, newline="")
    expected = next(csv.reader(io.StringIO(header)))
    frame = orvan.read_csv(path)
    assert frame.columns == expected and frame.height == 1000
    assert frame[expected[0]][999] in (999, "999")
    sample = orvan.create_from_csv(path, columns=[expected[1]])
    assert sample._data.get_column(expected[1]).to_list()[:2] == ["a0", "a1"]
    # a lazy scan would read no rows: refused, naming the column
    with pytest.raises(IoError, match="lone quote") as err:
        orvan.scan_csv(path)
    assert any(repr(name) in str(err.value) for name in expected if name.count('"') % 2)


@pytest.mark.parametrize(
    ("text", "row", "column"),
    [
        ('id,name,w\n1,x,2\n2,ab"c,2\n3,x,3\n4,y,4\n', 2, "name"),
        # a quoted field over two lines and one holding the separator come before it
        ('id,name,w\n1,"x\ny",2\n2,"a,b",2\n3,x,3\n4,y,4\n5,ab"c,5\n6,z,6\n', 5, "name"),
        ('id,name,w\n1,x,2\n2,y,3"\n3,x,3\n4,y,4\n', 2, "w"),
    ],
)
def test_a_lone_quote_in_a_data_field_is_refused_naming_row_column_and_fix(tmp_path, text, row, column):
    path = tmp_path / "data.csv"
    path.write_text(text)
    with pytest.raises(IoError) as err:
        orvan.read_csv(path)
    said = str(err.value)
    assert f"data row {row}" in said and repr(column) in said and "quote_char=None" in said
    if '\n1,"x' not in text:  # a file that quotes no field reads with the fix as the csv module reads it
        expected = list(csv.reader(io.StringIO(text)))
        got = orvan.read_csv(path, quote_char=None, infer_schema=False)
        assert [got.columns, *map(list, got.rows())] == expected
