"""Sample data views, describe, warn and the printed summary."""

from __future__ import annotations

import re
import sys

import polars as pl
import pytest

from orvan.core.constants import _INTERNAL_CONCAT_SUFFIX, ORVAN_ROW_INDEX
from orvan.core.design import Design
from orvan.core.sample import Sample
from orvan.core.warnings import Severity
from orvan.errors import DimensionError, MethodError

# Samples with singleton strata, null design values or negative weights are built here on purpose.
pytestmark = pytest.mark.design_warnings

ANSI = re.compile(r"\x1b\[[0-9;]*m")


@pytest.fixture
def sample() -> Sample:
    df = pl.DataFrame(
        {
            "region": ["N", "S", "N", "E", "S", "N", "W"],
            "year": [2020, 2020, 2021, 2020, 2021, 2020, 2020],
            "psu": [1, 2, 3, 4, 5, 6, 7],
            "w": [3.0, 1.0, 2.0, 5.0, None, 4.0, 0.5],
        }
    )
    return Sample(df, Design(stratum="region", psu="psu", wgt="w"))


# ---------------------------------------------------------------------------
# show_data / show_records
# ---------------------------------------------------------------------------


def test_show_data_defaults_and_modes(sample):
    out = sample.show_data()
    assert out.columns == [ORVAN_ROW_INDEX, "region", "year", "psu", "w"] and out.height == 5
    assert sample.show_data(n=None).height == 7
    assert sample.show_data(["w"], n=0).shape == (0, 1)
    top = sample.show_data(["psu", "w"], n=3, sort_by="w", descending=True, nulls_last=True)
    assert top["w"].to_list() == [5.0, 4.0, 3.0]
    assert sample.show_data("psu", how="tail", n=2)["psu"].to_list() == [6, 7]
    a = sample.show_data(how="sample", n=3, rstate=11)
    assert a.equals(sample.show_data(how="sample", n=3, rstate=11))
    assert sample.show_data(how="sample", n=None).height == 7
    assert sample.show_data([]).width == 0


@pytest.mark.parametrize(
    "kwargs, cls, code, detail",
    [
        (dict(how="Head"), MethodError, "INVALID_HOW", "'how' must be one of ('head', 'tail', 'sample')."),
        (dict(n=-1), DimensionError, "INVALID_N", "Parameter 'n' must be a non-negative integer."),
        (dict(columns=["x"]), DimensionError, "MISSING_COLUMNS", "Missing: 'x'."),
        (
            dict(columns=[SKEY := "stratum" + _INTERNAL_CONCAT_SUFFIX]),
            DimensionError,
            "MISSING_COLUMNS",
            f"Missing: '{SKEY}'.",
        ),
        (dict(columns=["region"], sort_by="w"), DimensionError, "MISSING_SORT_COLUMNS", "Missing in selection: 'w'."),
    ],
)
def test_show_data_errors(sample, kwargs, cls, code, detail):
    with pytest.raises(cls) as ei:
        sample.show_data(**kwargs)
    assert ei.value.code == code and ei.value.detail == detail and ei.value.where == "sample.show_data"


def test_show_data_sample_too_large(sample):
    with pytest.raises(DimensionError) as ei:
        sample.show_data(how="sample", n=50)
    assert ei.value.code == "SAMPLE_FAILED" and ei.value.param == "n"
    assert ei.value.hint.startswith("When sampling without replacement")
    assert ei.value.__cause__ is not None


def test_show_records_filters(sample):
    from orvan.core.expr import col

    out = sample.show_records({"region": ["N", "S"], "year": 2020}, n=None)
    assert out["psu"].to_list() == [1, 2, 6]
    assert sample.show_records([pl.col("w") > 2, col("year") == 2020], columns=["psu"])["psu"].to_list() == [1, 4, 6]
    assert sample.show_records(pl.col("psu") > 5, columns=["psu"])["psu"].to_list() == [6, 7]
    for nothing in (None, {}, []):
        assert sample.show_records(nothing).height == 5
    assert sample.show_records(offset=5, n=None)["psu"].to_list() == [6, 7]
    assert sample.show_records(offset=2, n=2)["psu"].to_list() == [3, 4]
    srt = sample.show_records(columns=["year", "psu"], order_by=["year", "psu"], descending=[True, False], n=None)
    assert srt["psu"].to_list() == [3, 5, 1, 2, 4, 6, 7]
    assert sample.show_records(columns=[]).width == 5
    # filter on a column not shown is fine
    assert sample.show_records({"region": "W"}, columns=["psu"])["psu"].to_list() == [7]


@pytest.mark.parametrize(
    "args, kwargs, cls, code, detail",
    [
        ((), dict(n=-1), DimensionError, "INVALID_LIMIT", "Limit must be non-negative"),
        ((), dict(offset=-1), DimensionError, "INVALID_OFFSET", "Offset must be non-negative"),
        (({"nope": 1},), {}, DimensionError, "MISSING_FILTER_COLUMN", "Column nope not in data"),
        (({"region": []},), {}, MethodError, "EMPTY_IN_VALUES", "Value for 'region' is empty"),
        (([pl.col("w") > 1, 3],), {}, MethodError, "UNSUPPORTED_FILTER_EXPR", "Got <class 'int'>"),
        (("x > 1",), {}, MethodError, "UNSUPPORTED_WHERE", "Type <class 'str'> not supported"),
        ((), dict(columns=["psu"], order_by="w"), DimensionError, "MISSING_SORT_COLUMNS", "Missing: ['w']"),
        ((), dict(columns=["zz"]), DimensionError, "MISSING_COLUMNS", "Missing: 'zz'."),
        ((pl.col("zz") > 1,), {}, MethodError, "SHOW_ROWS_FAILED", None),
    ],
)
def test_show_records_errors(sample, args, kwargs, cls, code, detail):
    with pytest.raises(cls) as ei:
        sample.show_records(*args, **kwargs)
    assert ei.value.code == code and ei.value.where == "sample.show_records"
    if detail is not None:
        assert ei.value.detail == detail
    if code == "INVALID_LIMIT":
        assert ei.value.param == "n"  # the argument as the caller wrote it


def test_hidden_columns(sample):
    assert Sample(pl.DataFrame({"a": [1]}))._hidden_columns_for_ui() == {ORVAN_ROW_INDEX}
    assert sample._hidden_columns_for_ui() == {
        ORVAN_ROW_INDEX,
        "stratum" + _INTERNAL_CONCAT_SUFFIX,
        "psu" + _INTERNAL_CONCAT_SUFFIX,
    }


# ---------------------------------------------------------------------------
# describe / warn
# ---------------------------------------------------------------------------


def test_describe(sample):
    res = sample.describe()
    assert [c.name for c in res.items] == ["region", "year", "psu", "w"]
    with pytest.raises(KeyError, match="Missing columns in data: \\['nope'\\]"):  # not dropped without a word
        sample.describe(["w", "nope"])
    with pytest.raises(ValueError, match=r"^No visible columns to describe after excluding internal design columns.$"):
        sample.describe([ORVAN_ROW_INDEX])
    assert sample.describe(weighted=True).weight_col == "w"  # design weight picked up
    with pytest.raises(ValueError, match="weight_col is None"):  # no weight column to pass on
        Sample(pl.DataFrame({"a": [1.0]})).describe(weighted=True)
    grown = sample._replace_data(sample._data.with_columns(z=pl.lit(1.5)))
    assert [c.name for c in grown.describe(["z"]).items] == ["z"]
    assert grown.schema.get("z") is not None


def test_warn(sample):
    w1 = sample.warn(code="X", title="t", detail="d", where="here", rows=[1, 2])
    w2 = sample.warn(code="X", title="t", detail="d", where="here")
    assert w1.rows == (1, 2) and w1.level == Severity.WARNING and w2 is not None
    # the fixture's strata E and W hold one PSU: construction recorded that too
    assert len(sample.warnings.list(code="X")) == 1
    assert [str(w.code) for w in sample.warnings] == ["STRATUM_WITH_ONE_PSU", "X"]
    assert [str(w.code) for w in sample.clone().warnings] == ["STRATUM_WITH_ONE_PSU"]
    with pytest.raises(TypeError):
        sample.warn(code="X", title="t", detail="d")
    with pytest.raises(TypeError):
        sample.clone(None)


# ---------------------------------------------------------------------------
# Printing
# ---------------------------------------------------------------------------


@pytest.fixture
def env(monkeypatch):
    for var in ("ORVAN_PRINT_WIDTH", "ORVAN_PRINT_PANEL", "ORVAN_PANEL_BORDER", "COLUMNS"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("TERM", "xterm")  # rich renders a "dumb" terminal at 80 columns
    monkeypatch.setenv("NO_COLOR", "1")
    monkeypatch.setattr(Sample, "PRINT_WIDTH", None)
    return monkeypatch


PLAIN = """\
  Survey Data:
    Number of rows: 5
    Number of columns: 4
    Number of strata: None
    Number of PSUs: None
  
  Survey Design:
    Row index         : orvan_row_index
    Stratum           : None
    PSU               : None
    SSU               : None
    Weight            : None
    With replacement  : False
    Prob              : None
    Hit               : None
    MOS               : None
    Population size   : None
    Replicate weights : None"""


def test_plain_form_without_rich(env):
    s = Sample(pl.DataFrame({"a": range(5), "b": range(5), "c": range(5)}))
    env.setitem(sys.modules, "rich", None)
    assert str(s) == PLAIN


def _plain(text: str) -> str:
    return ANSI.sub("", text)


def test_rich_form(env, sample):
    out = _plain(str(sample))
    lines = out.split("\n")
    assert not out.endswith("\n") and all(line.startswith("  ") for line in lines)
    assert "Sample" in lines[0] and "╭" in lines[0]
    assert all(len(line) == 2 + 65 for line in lines)
    for text in ("Number of rows: 7", "Number of columns: 7", "Number of strata: 4", "Number of PSUs: 7", "Row index"):
        assert text in out
    env.setenv("ORVAN_PRINT_PANEL", "Off")
    no_panel = _plain(str(sample))
    assert "╭" not in no_panel and no_panel.split("\n")[0] == "  Survey Data:"
    env.setenv("ORVAN_PRINT_PANEL", " off ")
    assert "╭" in _plain(str(sample))


def test_rich_form_shows_data_text_literally(env):
    df = pl.DataFrame({"[bold]r[/bold]": ["a", "b"], "d": [1, 2]})
    s = Sample(df, Design(stratum=("[bold]r[/bold]", "d")))
    out = _plain(str(s))
    assert "([bold]r[/bold], d)" in out
    one = Sample(df, Design(stratum=("d",)))
    assert "(d,)" in _plain(str(one))


def test_widths(env, sample):
    other = Sample(pl.DataFrame({"a": [1]}))
    Sample.set_default_print_width(100)
    assert sample.set_print_width(30) is sample
    assert len(_plain(str(sample)).split("\n")[0]) == 32
    assert len(_plain(str(other)).split("\n")[0]) == 102
    sample.set_print_width(None)
    assert len(_plain(str(sample)).split("\n")[0]) == 102
    Sample.set_default_print_width(None)
    env.setenv("ORVAN_PRINT_WIDTH", "80")
    assert len(_plain(str(other)).split("\n")[0]) == 82
    for bad in ("20", "abc"):
        env.setenv("ORVAN_PRINT_WIDTH", bad)
        assert len(_plain(str(other)).split("\n")[0]) == 67
    env.delenv("ORVAN_PRINT_WIDTH")
    other._print_width = 20
    assert len(_plain(str(other)).split("\n")[0]) == 67
    assert other.set_print_width(21)._print_width == 21
    with pytest.raises(ValueError, match=r"^print width must be > 20 characters.$"):
        other.set_print_width(20)
    with pytest.raises(TypeError, match=r"^print width must be int or None; got 'wide'$"):
        other.set_print_width("wide")
    assert other._print_width == 21
    with pytest.raises(ValueError, match=r"^class print width must be > 20 characters.$"):
        Sample.set_default_print_width(True)
    with pytest.raises(TypeError, match=r"^class print width must be int or None; got 'x'$"):
        Sample.set_default_print_width("x")


def test_subclass_without_panel(env):
    class Quiet(Sample):
        _PRINT_PANEL = False

    q = Quiet(pl.DataFrame({"a": [1]}))
    assert "╭" not in _plain(str(q))


def test_pad_and_surround_and_formatters():
    p = Sample._pad_and_surround
    assert p(None) == "" and p(None, surround=True) == ""
    assert p("a\n\nb\n") == "  a\n  \n  b"
    assert p("a\n\nb\n", surround=True) == "\n  a\n  \n  b\n"
    assert p("a\r\nb", indent=0) == "a\r\nb"
    f = Sample._fmt_tuple_names
    assert (f(None), f([]), f(("a",)), f(("a", "b")), f("a")) == ("None", "()", "(a,)", "(a, b)", "a")
    from orvan.core.enumerations import PopParam

    g = Sample._fmt_ident
    assert (g(None), g(PopParam.MEAN), g("x"), g(3)) == ("None", "MEAN", "x", "3")


def test_views_read_column_names_as_names():
    s = Sample(pl.DataFrame({"region": ["a", "b"], "^reg.*$": [1, 2]}))
    assert s.show_data(columns=["^reg.*$"]).columns == ["^reg.*$"]
    assert s.show_data(columns="^reg.*$", sort_by="^reg.*$", descending=True)["^reg.*$"].to_list() == [2, 1]
    assert s.show_records({"^reg.*$": 2}, columns=["region"])["region"].to_list() == ["b"]
    out = s.show_records(order_by="^reg.*$", descending=True, columns=["region", "^reg.*$"])
    assert out["region"].to_list() == ["b", "a"]
