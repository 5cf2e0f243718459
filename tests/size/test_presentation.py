import io
import sys
import types

import pytest
from rich.console import Console
from rich.table import Table

from orvan.size import SampSize
from orvan.size import base as B
from orvan.size.base import Size


def _calc(sizes, *, stratified=False):
    s = SampSize(deff={"x": 1.0}, stratified=True) if stratified else SampSize()
    s._size = sizes
    return s


ONE = Size(n0=385, n1_fpc=385, n2_deff=385, n=405)
STRAT = [
    Size(stratum="South", n0=120, n1_fpc=110.5, n2_deff=165.75, n=184.17),
    Size(stratum="North", n0=96, n1_fpc=96, n2_deff=144, n=160),
    Size(stratum="region10", n0=1, n1_fpc=1, n2_deff=1, n=1),
    Size(stratum="region2", n0=2, n1_fpc=2, n2_deff=2, n=2),
]
PAIR = Size(n0=(100, 120), n1_fpc=(100, 120), n2_deff=(150, 180), n=(188, 225))
PAIRS_BA = [
    Size(stratum="B", n0=(10, 20), n1_fpc=(10, 20), n2_deff=(10, 20), n=(11, 22)),
    Size(stratum="A", n0=(30, 40), n1_fpc=(30, 40), n2_deff=(30, 40), n=(33, 44)),
]


@pytest.fixture
def no_toolkit(monkeypatch):
    monkeypatch.setattr(B, "_ui_module", lambda: None)


# --- iteration, number text, natural order -----------------------------------------


def test_iter_sizes_shapes():
    assert SampSize()._iter_sizes() == []
    assert _calc(ONE)._iter_sizes() == [ONE]
    a, b = STRAT[:2]
    assert _calc([a, "x", b])._iter_sizes() == [a, b]
    assert _calc({"a": a, "b": [b, a], "c": "text"})._iter_sizes() == [a, b, a]
    assert _calc("text")._iter_sizes() == []
    no_n = types.SimpleNamespace(n0=1, n1_fpc=1, n2_deff=1)
    assert not SampSize._is_size_obj(no_n)


@pytest.mark.parametrize(
    "x, text",
    [
        (100, "100"),
        (100.0, "100"),
        (100.0000000001, "100"),
        (2.5, "2.5"),
        (1e-10, "0"),
        (-1e-10, "0"),
        (99.95, "100.0"),
        (2.25, "2.2"),
        (-0.04, "-0.0"),
        ("12", "12"),
        ("abc", "abc"),
        (None, "None"),
        (float("inf"), "inf"),
        (float("nan"), "nan"),
        (True, "1"),
        ((1, 2), "(1, 2)"),
    ],
)
def test_fmt_num(x, text):
    assert SampSize._fmt_num(x) == text


def test_nat_key():
    nk = SampSize._nat_key
    assert nk(None) == (0, [""]) == nk("")
    assert nk(" Overall ") == (0, ["overall"])
    assert nk("region10") == nk("REGION10") == (1, ["region", 10, ""])
    assert nk("007") == nk(7) == (1, ["", 7, ""])
    assert nk("All regions") == (1, ["all regions"])
    assert nk("x\u00b2") == (1, ["x\u00b2"])
    labels = [None, "region10", "region2", "overall", "b"]
    assert sorted(labels, key=nk) == [None, "overall", "b", "region2", "region10"]


# --- frame --------------------------------------------------------------------------


def test_empty_frames():
    assert SampSize().to_polars().columns == ["n0", "n1_fpc", "n2_deff", "n"]
    df = SampSize(deff={"a": 1}, stratified=True).to_polars()
    assert df.columns == ["stratum", "n0", "n1_fpc", "n2_deff", "n"] and df.height == 0


def test_plain_frames():
    df = _calc(ONE).to_polars()
    assert df.columns == ["n0", "n1_fpc", "n2_deff", "n"] and df.row(0) == (385.0, 385.0, 385.0, 405.0)
    assert _calc(ONE).to_polars(include_stratum=True)["stratum"].to_list() == ["overall"]
    strat = _calc(STRAT, stratified=True)
    assert strat.to_polars()["stratum"].to_list() == ["North", "region2", "region10", "South"]
    assert strat.to_polars(natural=False)["stratum"].to_list() == ["North", "South", "region10", "region2"]
    assert strat.to_polars(ascending=False)["stratum"].to_list() == ["South", "region10", "region2", "North"]
    assert strat.to_polars(order_by="n", ascending=False)["n"].to_list()[0] == 184.17
    assert strat.to_polars(order_by="nothing")["stratum"].to_list() == ["South", "North", "region10", "region2"]
    assert strat.to_polars(include_stratum=False, order_by="stratum")["n0"].to_list() == [120.0, 96.0, 1.0, 2.0]


def test_overall_and_digit_only_labels():
    recs = [Size(stratum=s, n0=1, n1_fpc=1, n2_deff=1, n=1) for s in ("Region10", "region2", "overall", "North", "42")]
    calc = _calc(recs, stratified=True)
    assert calc.to_polars()["stratum"].to_list() == ["overall", "42", "North", "region2", "Region10"]
    assert calc.to_polars(overall_first=False)["stratum"].to_list()[-1] == "overall"
    assert calc.to_polars(ascending=False)["stratum"].to_list()[-1] == "overall"


def test_stratum_zero_keeps_its_label():
    s = SampSize(stratified=True, n_strata=2).estimate_prop({0: 0.3, 1: 0.5}, 0.05)
    assert s.to_polars()["stratum"].to_list() == ["0", "1"]
    assert "overall" not in s._format_table_ascii()


def test_paired_frames():
    df = _calc(PAIR).to_polars()
    assert df.columns == ["group", "n0", "n1_fpc", "n2_deff", "n"]
    assert df["group"].to_list() == ["g1", "g2"] and df["n"].to_list() == [188.0, 225.0]
    assert _calc(PAIR).to_polars(group_labels=["ctl", "trt"])["group"].to_list() == ["ctl", "trt"]
    assert _calc(PAIR).to_polars(group_labels=[])["group"].to_list() == ["g1", "g2"]
    with pytest.raises(ValueError, match="^group_labels length 1 != 2$"):
        _calc(PAIR).to_polars(group_labels=["x"])
    calc = _calc(PAIRS_BA, stratified=True)
    for asc in (True, False):
        df = calc.to_polars(ascending=asc)
        assert list(zip(df["stratum"], df["group"])) == [("A", "g1"), ("A", "g2"), ("B", "g1"), ("B", "g2")]


def test_frame_shape_errors():
    bad = Size(n0=(1, 2), n1_fpc=(1, 2, 3), n2_deff=(1, 2), n=(1, 2))
    with pytest.raises(ValueError, match=r"^Inconsistent tuple lengths within a Size: \{'n0': 2, 'n1_fpc': 3"):
        _calc(bad).to_polars()
    with pytest.raises(ValueError, match="^Inconsistent tuple lengths across strata: expected 2, got 3$"):
        _calc([PAIR, Size(n0=(1, 2, 3), n1_fpc=(1, 2, 3), n2_deff=(1, 2, 3), n=(1, 2, 3))]).to_polars()


def test_to_polars_without_polars(monkeypatch):
    monkeypatch.setitem(sys.modules, "polars", None)
    with pytest.raises(ImportError, match="to_polars\\(\\) requires the 'polars' package"):
        _calc(ONE).to_polars()


# --- plain text -----------------------------------------------------------------------


def test_ascii_tables():
    assert SampSize()._format_table_ascii() == "<no sizes>"
    assert (
        _calc(ONE)._format_table_ascii()
        == " n0  n1_fpc  n2_deff    n\n---  ------  -------  ---\n385     385      385  405"
    )
    lines = _calc(STRAT, stratified=True)._format_table_ascii().split("\n")
    assert [ln.split()[0] for ln in lines[2:]] == ["North", "region2", "region10", "South"]
    assert lines[1] == "--------  ---  ------  -------  -----"
    assert lines[-1] == "South     120   110.5    165.8  184.2"
    assert _calc(PAIR)._format_table_ascii().split("\n") == [
        "group   n0  n1_fpc  n2_deff    n",
        "-----  ---  ------  -------  ---",
        "g1     100     100      150  188",
        "g2     120     120      180  225",
    ]
    lines = _calc(PAIRS_BA, stratified=True)._format_table_ascii().split("\n")
    assert lines[1] == "-------  -----  --  ------  -------  --"
    assert [tuple(ln.split()[:2]) for ln in lines[2:]] == [("A", "g1"), ("A", "g2"), ("B", "g1"), ("B", "g2")]


def test_ascii_table_keeps_order_of_equal_labels():
    recs = [Size(stratum=s, n0=i, n1_fpc=i, n2_deff=i, n=i) for i, s in enumerate(("R01", "r1", "a"))]
    lines = _calc(recs, stratified=True)._format_table_ascii().split("\n")[2:]
    assert [ln.split()[0] for ln in lines] == ["a", "R01", "r1"]


@pytest.mark.parametrize(
    "text, kw, out",
    [
        ("a\n\nb\n\n", {}, "  a\n  \n  b"),
        ("", {}, ""),
        ("\n\n", {}, ""),
        ("", {"surround": True}, "\n\n"),
        ("x", {"surround": True}, "\n  x\n"),
        ("x", {"indent": 0}, "x"),
        ("a\r\nb", {}, "  a\n  b"),
        ("a\r\nb", {"indent": 0}, "a\r\nb"),
    ],
)
def test_pad_and_surround(text, kw, out):
    assert SampSize._pad_and_surround(text, **kw) == out


# --- string form, Rich ----------------------------------------------------------------


def test_str_with_panel(console_env, strip_ansi):
    text = strip_ansi(str(SampSize(pop_size=1000, deff=1.5, resp_rate=0.8).estimate_prop(0.5, 0.05)))
    lines = text.split("\n")
    assert all(ln.startswith("  ") for ln in lines)
    assert "Sample Size" in lines[0] and lines[0].strip().startswith("╭")
    assert len(lines[0]) == 2 + 88
    assert "n1_fpc" in text and "459" in text and "385" in text
    calc = SampSize().estimate_prop(0.5, 0.05)
    assert repr(calc) == str(calc)


def test_str_without_panel_and_empty(console_env, strip_ansi):
    console_env.setenv("ORVAN_PRINT_PANEL", "OFF")
    text = strip_ansi(str(SampSize(deff={"a": 1}, stratified=True)))
    assert "╭" not in text and "Sample Size" not in text
    first = next(ln for ln in text.split("\n") if ln.strip())
    assert first.split() == ["stratum", "n0", "n1_fpc", "n2_deff", "n"]


def test_str_width_and_stratum_labels_are_text(console_env, strip_ansi):
    console_env.setenv("ORVAN_PRINT_WIDTH", "60")
    s = SampSize(deff={"[bold]x[/bold]": 1.0}, stratified=True).estimate_prop({"[bold]x[/bold]": 0.5}, 0.05)
    text = strip_ansi(str(s))
    assert len(text.split("\n")[0]) == 62
    assert "[bold]x[/bold]" in text


def test_str_falls_back_to_ascii(console_env, monkeypatch):
    monkeypatch.setitem(sys.modules, "rich.panel", None)
    assert str(SampSize()) == "  <no sizes>"
    monkeypatch.undo()
    console_env.delenv("TERM", raising=False)
    monkeypatch.setitem(sys.modules, "polars", None)
    assert str(_calc(ONE)) == "   n0  n1_fpc  n2_deff    n\n  ---  ------  -------  ---\n  385     385      385  405"


def test_to_rich_table():
    t = _calc(Size(n0=385, n1_fpc=385, n2_deff=12.34, n=405)).to_rich_table(title="T")
    assert isinstance(t, Table) and t.title == "T"
    assert [c.header for c in t.columns] == ["n0", "n1_fpc", "n2_deff", "n"]
    assert [list(c.cells) for c in t.columns] == [["385"], ["385"], ["12.3"], ["405"]]
    assert {c.justify for c in t.columns} == {"right"}
    t = _calc(PAIRS_BA, stratified=True).to_rich_table()
    assert [c.justify for c in t.columns[:2]] == ["left", "left"]
    assert [str(x) for x in t.columns[0].cells] == ["A", "A", "B", "B"]
    assert SampSize().to_rich_table().row_count == 0


def test_to_rich_table_fallback_and_missing_rich(monkeypatch):
    monkeypatch.setitem(sys.modules, "polars", None)
    t = SampSize().to_rich_table()
    assert [c.header for c in t.columns] == ["output"]
    assert str(next(iter(t.columns[0].cells))) == "<no sizes>"
    monkeypatch.setitem(sys.modules, "rich.table", None)
    with pytest.raises(ImportError, match="`rich` is required for to_rich_table\\(\\)"):
        SampSize().to_rich_table()


def _console_text(obj, width=80):
    con = Console(file=io.StringIO(), width=width, height=25, force_terminal=False, color_system=None)
    con.print(obj)
    return con.file.getvalue()


def test_rich_console_protocol(console_env):
    text = _console_text(SampSize().estimate_prop(0.5, 0.05))
    assert "Sample Size" in text and "385" in text and "╭" in text
    console_env.setenv("ORVAN_PRINT_PANEL", "no")
    text = _console_text(SampSize().estimate_prop(0.5, 0.05))
    assert "╭" not in text and text.split("\n")[0].startswith("  ")


def test_rich_console_falls_back_to_string(console_env, monkeypatch):
    def boom(*a, **k):
        raise RuntimeError("no settings")

    monkeypatch.setattr(B, "_panel_settings_for", boom)
    calc = SampSize().estimate_prop(0.5, 0.05)
    monkeypatch.setitem(sys.modules, "rich.panel", None)
    text = _console_text(calc)
    assert "385" in text and "n1_fpc" in text


# --- console settings ---------------------------------------------------------------------


def test_width_with_toolkit(console_env, monkeypatch):
    calc = SampSize()
    assert B._resolve_width_for(calc) == 88
    monkeypatch.setattr(SampSize, "PRINT_WIDTH", 100)
    assert B._resolve_width_for(calc) == 100
    monkeypatch.setattr(SampSize, "PRINT_WIDTH", "120")
    assert B._resolve_width_for(calc) == 88
    monkeypatch.setattr(SampSize, "PRINT_WIDTH", None)
    assert B._resolve_width_for(calc, 10) == 120


def test_width_without_toolkit(console_env, monkeypatch, no_toolkit):
    calc = SampSize()
    console_env.setenv("COLUMNS", "77")
    assert B._resolve_width_for(calc) == 77
    for value, expected in ((100, 100), (20, 77), ("120", 120), (100.7, 100)):
        monkeypatch.setattr(SampSize, "PRINT_WIDTH", value)
        assert B._resolve_width_for(calc) == expected
    monkeypatch.setattr(SampSize, "PRINT_WIDTH", None)
    main = sys.modules["__main__"]
    monkeypatch.setattr(main, "ORVAN_PRINT_WIDTH", 140, raising=False)
    console_env.setenv("ORVAN_PRINT_WIDTH", "150")
    assert B._resolve_width_for(calc) == 140
    monkeypatch.delattr(main, "ORVAN_PRINT_WIDTH")
    assert B._resolve_width_for(calc) == 150


@pytest.mark.parametrize("value, enabled", [(None, True), ("OFF", False), (" off", True), ("", True), ("0", False)])
def test_panel_settings(console_env, value, enabled):
    if value is not None:
        console_env.setenv("ORVAN_PRINT_PANEL", value)
    assert B._panel_settings_for(SampSize()) == (enabled, "Sample Size", "cyan")


def test_panel_class_switch(console_env, monkeypatch):
    class Quiet(SampSize):
        __slots__ = ()
        _PRINT_PANEL = False

    assert B._panel_settings_for(Quiet())[0] is True  # the toolkit answers
    monkeypatch.setattr(B, "_ui_module", lambda: None)
    assert B._panel_settings_for(Quiet())[0] is False
    console_env.setenv("ORVAN_PRINT_PANEL", "yes")
    assert B._panel_settings_for(Quiet())[0] is True
