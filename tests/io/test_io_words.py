"""What the file functions say: unknown keywords, header quotes that never close, memory, pseudo-files, files being written."""

from __future__ import annotations

import os
import time

import polars as pl
import pytest

import orvan
from orvan.errors.io_errors import IoError
from orvan.errors.memory_errors import NotEnoughMemoryError
from orvan.utils.arguments import UnknownArgumentError

ROWS = "".join(f"{i},{i * 2}\n" for i in range(500))


@pytest.fixture
def files(tmp_path):
    """One file of each format, written by orvan."""
    sample = orvan.Sample(pl.DataFrame({"a": [1.0, 2.0, None], "t": ["x", None, "z"]}))
    out = {"sample": sample, "frame": sample.data}
    for fmt, ext in (("csv", "csv"), ("parquet", "parquet"), ("spss", "sav"), ("stata", "dta"), ("sas", "xpt")):
        out[fmt] = tmp_path / f"f.{ext}"
        getattr(orvan.io.base, f"write_{fmt}")(sample, out[fmt])
    return out


@pytest.mark.parametrize(
    ("call", "kwarg", "said"),
    [
        ("read_spss", "user_na", "user_na= is user_missing= here"),
        ("read_spss", "use_missings", "user_na= is user_missing= here".replace("user_na", "use_missings")),
        ("read_stata", "convert_missing", "convert_missing= is user_missing= here"),
        ("read_sas", "na.strings", "declares its missing values itself"),
        ("read_spss", "na_values", "declares its missing values itself"),
        ("create_from_stata", "user_na", "user_na= is user_missing= here"),
        ("read_stata_with_labels", "nrows", "nrows= is row_limit= here"),
        ("read_csv", "na.strings", "na.strings= is null_values= here"),
        ("write_spss", "user_missing", "user_missing= is missing_ranges= here"),
        ("write_stata", "user_missing", "user_missing= is missing_user_values= here"),
        ("write_sas", "user_missing", "declares no missing values"),
        ("write_csv", "na_rep", "na_rep= is null_value= here"),
        ("write_parquet", "compresion", "Its arguments: "),
        ("write_stata", "versoin", "Its arguments: "),
    ],
)
def test_unknown_keywords_are_answered_with_the_functions_own_before_any_work(files, tmp_path, call, kwarg, said):
    fn = getattr(orvan.io.base, call)
    if call.startswith("write"):
        target = tmp_path / "new.out"
        args = (files["frame"] if call in ("write_csv", "write_parquet") else files["sample"], target)
    else:
        fmt = call.split("_")[-1] if not call.endswith("with_labels") else call.split("_")[1]
        target, args = None, (files[fmt],)
    with pytest.raises(UnknownArgumentError) as err:
        fn(*args, **{kwarg: True})
    text = f"{err.value.detail} {err.value.hint}"
    assert err.value.code == "UNKNOWN_ARGUMENT" and said in text, text
    assert target is None or not target.exists()


@pytest.mark.parametrize(
    ("call", "fmt", "kwargs"),
    [
        ("read_spss", "spss", {"user_missing": True, "encoding": "utf-8"}),
        ("read_stata", "stata", {"keep_empty_text": True, "row_limit": 2}),
        ("read_sas", "sas", {"keep_empty_text": True}),
        ("write_spss", "spss", {"file_label": "x", "null_text_as_missing": False}),
        ("write_stata", "stata", {"version": 15, "file_label": "x"}),
        ("write_sas", "sas", {"file_label": "x", "table_name": "t"}),
        ("write_csv", "csv", {"null_value": "NA", "separator": ";"}),
    ],
)
def test_the_functions_own_keywords_still_work(files, tmp_path, call, fmt, kwargs):
    fn = getattr(orvan.io.base, call)
    if call.startswith("write"):
        what = files["frame"] if fmt == "csv" else files["sample"]
        fn(what, tmp_path / files[fmt].name, **kwargs)
    else:
        assert fn(files[fmt], **kwargs).height in (2, 3)


@pytest.mark.parametrize(
    "read",
    [orvan.read_csv, orvan.create_from_csv, lambda p: orvan.scan_csv(p).collect()],
    ids=["read_csv", "create_from_csv", "scan_csv"],
)
@pytest.mark.parametrize("header", ['id,"abc,w\n', 'id,"abc,w\r\n', '"id,abc,w\n'])
def test_a_header_quote_that_does_not_close_on_its_line_is_refused_naming_the_column(tmp_path, read, header):
    path = tmp_path / "data.csv"
    path.write_text(header + ROWS, newline="")
    with pytest.raises(IoError) as err:
        read(path)
    said = str(err.value)
    column = 1 if header.startswith('"') else 2
    assert err.value.code == "CSV_UNCLOSED_QUOTE" and f"column {column}" in said and "quote_char=None" in said


@pytest.mark.parametrize(
    ("text", "columns", "rows"),
    [
        ('"a\nb",c\n1,2\n', ["a\nb", "c"], 1),  # a quoted name holding a line end
        ('id,"abc",w\n1,2,3\n', ["id", "abc", "w"], 1),
        ('id,"a,""b""",w\n1,2,3\n', ["id", 'a,"b"', "w"], 1),
    ],
)
def test_header_quotes_that_close_read_as_written(tmp_path, text, columns, rows):
    path = tmp_path / "data.csv"
    path.write_text(text, newline="")
    frame = orvan.read_csv(path)
    assert frame.columns == columns and frame.height == rows


def test_a_lone_quote_in_a_field_carries_a_csv_code(tmp_path):
    path = tmp_path / "data.csv"
    path.write_text('id,name\n1,ab"c\n2,x\n')
    with pytest.raises(IoError) as err:
        orvan.read_csv(path)
    assert err.value.code == "CSV_LONE_QUOTE"


@pytest.mark.parametrize(
    ("read", "ext"),
    [(orvan.read_csv, "csv"), (orvan.read_parquet, "parquet"), (orvan.create_from_csv, "csv")],
)
@pytest.mark.parametrize("failure", [RuntimeError("can't start new thread"), MemoryError()])
def test_a_read_short_of_memory_names_the_file_size_and_the_memory_left(files, monkeypatch, read, ext, failure):
    import orvan_io.files

    def refused(fd, size):
        raise failure

    monkeypatch.setattr(orvan_io.files, "read_whole", refused)
    with pytest.raises(NotEnoughMemoryError) as err:
        read(files[ext])
    said = err.value.detail
    assert err.value.code == "INSUFFICIENT_MEMORY" and "the file holds" in said and "MiB" in said
    assert "damaged" not in f"{said} {err.value.hint}"


@pytest.mark.skipif(not os.path.exists("/proc/self/mounts"), reason="needs /proc")
def test_a_pseudo_file_of_no_size_is_named_as_such(tmp_path):
    link = tmp_path / "mounts.csv"
    link.symlink_to("/proc/self/mounts")
    with pytest.raises(IoError, match="pseudo-file"):
        orvan.read_csv(link, has_header=False)


def _aged(path, seconds):
    then = time.time() - seconds
    os.utime(path, (then, then))


@pytest.mark.parametrize("ends_line", [True, False])
def test_a_file_at_rest_reads_whole_with_or_without_its_last_line_end(tmp_path, ends_line):
    path = tmp_path / "data.csv"
    path.write_text("a,b\n1,2.25\n3,4.25" + ("\n" if ends_line else ""))
    _aged(path, 5)
    assert orvan.read_csv(path).rows() == [(1, 2.25), (3, 4.25)]
    path.write_text("a,b\n1,2.25\n3,4.25" + ("\n" if ends_line else ""))  # just written, then at rest
    assert orvan.read_csv(path).rows() == [(1, 2.25), (3, 4.25)]


@pytest.mark.parametrize(("fmt", "recent"), [("csv", True), ("csv", False), ("parquet", True)])
def test_a_file_another_program_is_still_writing_is_refused_never_read_cut(tmp_path, monkeypatch, recent, fmt):
    import orvan_io.files

    path = tmp_path / f"data.{fmt}"
    if fmt == "csv":
        path.write_bytes(b"a,b\n1,2.25\n3,4.2")  # cut inside its last value
    else:
        pl.DataFrame({"a": [1, 3], "b": [2.25, 4.25]}).write_parquet(path)
    if not recent:
        _aged(path, 5)
    real_sleep = time.sleep

    def the_writer_goes_on(seconds):
        with open(path, "ab") as fh:  # another program, which takes no lock
            fh.write(b"5\n")
        real_sleep(seconds)

    monkeypatch.setattr(orvan_io.files.time, "sleep", the_writer_goes_on)
    with pytest.raises(IoError, match="being written by another program"):
        orvan.read_csv(path) if fmt == "csv" else orvan.read_parquet(path)


@pytest.mark.parametrize(("fmt", "ext"), [("csv", "csv"), ("spss", "sav"), ("stata", "dta"), ("sas", "xpt")])
@pytest.mark.parametrize("dtype", [pl.String, pl.Categorical])
def test_a_nul_in_text_is_refused_by_every_text_writer_naming_column_and_row(tmp_path, fmt, ext, dtype):
    frame = pl.DataFrame({"a": [1.0, 2.0, 3.0], "t": ["x", "nul\x00byte", "z"]}).with_columns(pl.col("t").cast(dtype))
    path = tmp_path / f"f.{ext}"
    with pytest.raises(IoError) as err:
        getattr(orvan.io.base, f"write_{fmt}")(orvan.Sample(frame), path)
    assert "'t'" in err.value.detail and "row 2" in err.value.detail and "NUL" in err.value.detail
    assert not path.exists()


def test_what_write_csv_writes_read_csv_reads(tmp_path):
    frame = pl.DataFrame(
        {"t": ["a,b", 'q"uote', "line\nend", "", None, "tab\tx"], "x": [1.5, None, 3.0, 4.0, 5.0, 6.0]}
    )
    path = tmp_path / "f.csv"
    orvan.write_csv(frame, path)
    assert orvan.read_csv(path).equals(frame, null_equal=True)


@pytest.mark.parametrize("depth", [3, 100_000])
def test_parquet_labels_that_cannot_be_read_are_left_out_with_a_log_line(tmp_path, caplog, depth):
    path = tmp_path / "f.parquet"
    nested = "[" * depth + "]" * depth
    pl.DataFrame({"a": [1, 2]}).write_parquet(path, metadata={"orvan.labels": '{"columns": {"a": ' + nested + "}}"})
    sample = orvan.create_from_parquet(path)
    assert sample.data["a"].to_list() == [1, 2] and not sample.labels
    assert "cannot be read" in caplog.text
