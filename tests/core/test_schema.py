import builtins
import datetime as dt
import re
from decimal import Decimal

import polars as pl
import pytest

from orvan.core.enumerations import MeasurementType as MT
from orvan.core.schema import Measurement, Schema, _fmt_categories, _fmt_mtype, _infer_type_from_polars

ANSI = re.compile(r"\x1b\[[0-9;]*m")


# --------------------------------------------------------------------------
# Inference
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "dtype, expected",
    [
        *[(t, MT.DISCRETE) for t in (pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.UInt8, pl.UInt16, pl.UInt32, pl.UInt64)],
        (pl.Float32, MT.CONTINUOUS),
        (pl.Float64, MT.CONTINUOUS),
        (pl.Boolean, MT.BOOLEAN),
        (pl.String, MT.STRING),
        (pl.Categorical, MT.NOMINAL),
        (pl.Enum(["a", "b"]), MT.NOMINAL),
        (pl.Date, MT.DATETIME),
        (pl.Datetime("us"), MT.DATETIME),
        (pl.Datetime("ns", "Europe/Paris"), MT.DATETIME),
        (pl.Duration("ms"), MT.DATETIME),
        (pl.Time, MT.DATETIME),
        (pl.Decimal(10, 2), MT.STRING),
        (pl.Binary, MT.STRING),
        (pl.Null, MT.STRING),
        (pl.List(pl.Int64), MT.STRING),
        (pl.Struct({"a": pl.Int64}), MT.STRING),
    ],
)
def test_type_rule(dtype, expected):
    assert _infer_type_from_polars(dtype) is expected


def test_infer_frame_of_many_types():
    df = pl.DataFrame(
        {
            "i": pl.Series([1, 2], dtype=pl.UInt16),
            "f": [1.5, None],
            "s": ["a", "b"],
            "b": pl.Series([None, None], dtype=pl.Boolean),
            "e": pl.Series(["hi", "hi"], dtype=pl.Enum(["lo", "mid", "hi"])),
            "c": pl.Series(["b", "a", "b", "c"][:2], dtype=pl.Categorical),
            "d": [dt.date(2020, 1, 1), None],
            "ts": [dt.datetime(2020, 1, 1, tzinfo=dt.UTC), None],
            "dec": [Decimal("1.10"), Decimal("2.20")],
        }
    )
    sc = Schema.infer(df)
    assert list(sc.measurements) == df.columns
    got = {k: (m.mtype, m.categories) for k, m in sc.measurements.items()}
    assert got == {
        "i": (MT.DISCRETE, None),
        "f": (MT.CONTINUOUS, None),
        "s": (MT.STRING, None),
        "b": (MT.BOOLEAN, [False, True]),
        "e": (MT.NOMINAL, ["lo", "mid", "hi"]),
        "c": (MT.NOMINAL, ["b", "a"]),
        "d": (MT.DATETIME, None),
        "ts": (MT.DATETIME, None),
        "dec": (MT.STRING, None),
    }
    for m in sc.measurements.values():
        assert (m.unit, m.notes, m.na_as_level) == (None, None, False)


def test_infer_categorical_levels():
    sc = Schema.infer(
        pl.DataFrame(
            {
                "c": pl.Series(["b", "a", "b", "c"], dtype=pl.Categorical),
                "n": pl.Series(["x", None, "x", "x"], dtype=pl.Categorical),
            }
        )
    )
    assert sc.get("c").categories == ["b", "a", "c"]
    assert sc.get("n").categories == ["x", None]


def test_infer_level_limit():
    ok = pl.DataFrame({"c": pl.Series([f"v{i}" for i in range(2000)], dtype=pl.Categorical)})
    too_many = pl.DataFrame({"c": pl.Series([f"v{i}" for i in range(2001)], dtype=pl.Categorical)})
    assert len(Schema.infer(ok).get("c").categories) == 2000
    assert Schema.infer(too_many).get("c").categories is None


def test_infer_empty_frame_and_subclass():
    assert Schema.infer(pl.DataFrame()).measurements == {}

    class MySchema(Schema):
        pass

    assert type(MySchema.infer(pl.DataFrame({"a": [1]}))) is MySchema


def test_string_columns_are_not_scanned():
    sc = Schema.infer(pl.DataFrame({"s": ["a", "b", "a"]}))
    assert sc.get("s") == Measurement(MT.STRING)


# --------------------------------------------------------------------------
# Editing and alignment
# --------------------------------------------------------------------------


@pytest.fixture
def schema():
    return Schema(
        {
            "sex": Measurement(MT.NOMINAL, ["m", "f"], unit="u", notes="n", na_as_level=True),
            "flag": Measurement(MT.BOOLEAN, [False, True]),
            "age": Measurement(MT.DISCRETE),
        }
    )


def test_get_and_require(schema):
    assert schema.get("nope") is None
    with pytest.raises(KeyError) as ei:
        schema.set_unit("nope", "kg")
    assert ei.value.args[0] == "Schema has no entry for column 'nope'"
    for call in (
        lambda: schema.set_categories("nope", [1]),
        lambda: schema.set_na_as_level("nope", True),
        lambda: schema.set_notes("nope", "x"),
    ):
        with pytest.raises(KeyError):
            call()
    assert list(schema.measurements) == ["sex", "flag", "age"]


def test_set_type(schema):
    schema.set_type("new", MT.ORDINAL)
    assert schema.get("new") == Measurement(MT.ORDINAL)
    schema.set_type("sex", MT.CONTINUOUS)
    assert schema.get("sex") == Measurement(MT.CONTINUOUS, None, unit="u", notes="n", na_as_level=True)
    schema.set_type("flag", MT.NOMINAL)
    assert schema.get("flag").categories == [False, True]
    schema.set_type("sex", MT.ORDINAL, keep_meta=False)
    assert schema.get("sex") == Measurement(MT.ORDINAL)
    assert list(schema.measurements) == ["sex", "flag", "age", "new"]


def test_set_categories(schema):
    schema.set_categories("age", (1, 2))
    assert schema.get("age").mtype is MT.NOMINAL and schema.get("age").categories == [1, 2]
    schema.set_categories("flag", [True])
    assert schema.get("flag").mtype is MT.BOOLEAN
    schema.set_categories("sex", ["a"], ordered=True)
    assert schema.get("sex").mtype is MT.ORDINAL and schema.get("sex").unit == "u"
    schema.set_categories("sex", ["a"], ordered=1)
    assert schema.get("sex").mtype is MT.ORDINAL
    schema.set_categories("sex", ["a"], ordered=False)
    assert schema.get("sex").mtype is MT.NOMINAL
    cats = ["x", "y"]
    schema.set_categories("sex", cats)
    cats.append("z")
    assert schema.get("sex").categories == ["x", "y"]
    schema.set_categories("sex", "ab")
    assert schema.get("sex").categories == ["a", "b"]
    before = schema.get("sex")
    with pytest.raises(TypeError):
        schema.set_categories("sex", 5)
    assert schema.get("sex") is before


def test_set_metadata(schema):
    schema.set_unit("age", "years")
    schema.set_notes("age", "self-reported")
    schema.set_na_as_level("age", 1)
    assert schema.get("age") == Measurement(MT.DISCRETE, None, "years", "self-reported", 1)


def test_align_to_dataframe(schema):
    schema.set_unit("age", "years")
    schema.align_to_dataframe(pl.DataFrame({"sex": ["a"], "flag": [True], "age": [1]}))
    assert list(schema.measurements) == ["sex", "flag", "age"]
    # renamed column: old entry (with its metadata) goes, a fresh one is inferred
    schema.align_to_dataframe(pl.DataFrame({"sex": ["a"], "years_old": [1.0], "age": ["now text"], "b": [True]}))
    assert list(schema.measurements) == ["sex", "age", "years_old", "b"]
    assert schema.get("age") == Measurement(MT.DISCRETE, unit="years")
    assert schema.get("years_old") == Measurement(MT.CONTINUOUS)
    assert schema.get("b") == Measurement(MT.BOOLEAN, [False, True])


# --------------------------------------------------------------------------
# Printing
# --------------------------------------------------------------------------


def test_category_preview_and_labels():
    assert _fmt_categories(None) == "—"
    assert _fmt_categories([]) == "[]"
    assert _fmt_categories(x for x in "ab") == "…"
    assert _fmt_categories(["a", "b", "c"]) == "[a, b, c] (n=3)"
    assert _fmt_categories(list(range(6))) == "[0, 1, 2, 3, 4, 5] (n=6)"
    assert _fmt_categories(list(range(7))) == "[0, 1, 2, 3, 4, 5, …] (n=7)"
    assert _fmt_categories([False, True, None]) == "[False, True, None] (n=3)"
    assert [_fmt_mtype(m) for m in MT] == ["num/cont", "num/disc", "cat", "ord", "str", "bool", "datetime"]
    assert _fmt_mtype("other") == "other"


def test_repr_summary():
    assert repr(Schema({})) == "Schema(n=0, {})"
    two = Schema({"age": Measurement(MT.DISCRETE), "sex": Measurement(MT.NOMINAL)})
    assert repr(two) == "Schema(n=2, {age: num/disc, sex: cat})"
    seven = Schema({f"c{i}": Measurement(MT.STRING) for i in range(7)})
    assert repr(seven).endswith("c5: str, ... (+1 more)})")


def test_plain_text_table():
    assert Schema({})._repr_text() == (
        "Schema (columns=0)\n"
        "Column  Type  Categories                       NA  Unit/Notes\n"
        + "-"
        * len("Column  Type  Categories                       NA  Unit/Notes")
    )
    sc = Schema(
        {
            "a": Measurement(MT.NOMINAL, ["x", "y"], unit="kg", notes="raw", na_as_level=True),
            "bb": Measurement(MT.STRING),
        }
    )
    lines = sc._repr_text().split("\n")
    header, row_a, row_b = lines[1], lines[3], lines[4]
    assert header.index("NA") - len("Column  Type") == 35
    row_start = len("bb  str")
    assert row_a[row_start + 36] == "Y" and row_b[row_start + 36] == "N"
    assert row_a[row_start + 39 :] == "kg -- raw"
    assert row_b[row_start + 39 :] == "—"
    # widths come from the entries (2 and 3), not from the header words
    assert row_a.startswith("a   cat  [x, y] (n=2)")


def test_str_without_rich_uses_plain_text(monkeypatch):
    real_import = builtins.__import__

    def no_rich(name, *args, **kwargs):
        if name == "rich" or name.startswith("rich."):
            raise ImportError("no rich")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_rich)
    sc = Schema({"a": Measurement(MT.DISCRETE)})
    assert str(sc) == sc._repr_text()


def test_rich_table_keeps_data_text_verbatim():
    sc = Schema(
        {
            "x[/y]": Measurement(MT.NOMINAL, ["[red]a", "b]"]),
            "weight[kg]": Measurement(MT.CONTINUOUS, unit="[bold]kg", notes="raw"),
            "plain": Measurement(MT.STRING),
        }
    )
    raw = str(sc)
    assert "\x1b" not in raw  # plain text at width 120: a string is no terminal
    text = ANSI.sub("", raw)
    assert text.splitlines()[0] == "Schema (columns=3)"
    assert "x[/y]" in text
    assert "weight[kg]" in text
    assert "[[red]a, b]] (n=2)" in text
    assert "[bold]kg — raw" in text
    assert max(len(line) for line in text.splitlines()) <= 120
