"""Summary records, their text forms, cell formats and console rendering."""

import datetime as dt
import math
import re
import sys

import msgspec
import polars as pl
import pytest

import orvan.core.describe as describe
from orvan.core.describe import (
    DescribeBoolean,
    DescribeContinuous,
    DescribeDatetime,
    DescribeDiscrete,
    DescribeNominal,
    DescribeOrdinal,
    DescribeResult,
    DescribeString,
    Freq,
    Quantile,
    _f,
    _fmt_dt,
    _perc,
    _resolve_width_for,
    _s,
)
from orvan.core.enumerations import MeasurementType as MT

DASH = "\u2014"
STAMP = dt.datetime(2025, 1, 2, 3, 4, 5, 678, tzinfo=dt.UTC)
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def base(name="x", mtype=MT.CONTINUOUS, n=4, n_missing=0):
    return dict(name=name, mtype=mtype, n=n, n_missing=n_missing, weighted=False, drop_nulls=True)


def result(items=(), **kw):
    args = dict(
        items=tuple(items),
        weighted=False,
        weight_col=None,
        drop_nulls=True,
        top_k=10,
        percentiles=(0.05, 0.25, 0.5, 0.75, 0.95),
        generated_at=STAMP,
    )
    args.update(kw)
    return DescribeResult(**args)


@pytest.fixture
def fixed_env(monkeypatch):
    for var in ("ORVAN_PRINT_WIDTH", "COLUMNS", "LINES", "FORCE_COLOR"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("NO_COLOR", "1")
    monkeypatch.setenv("TERM", "xterm-256color")
    monkeypatch.setattr(DescribeResult, "PRINT_WIDTH", None)


@pytest.fixture
def no_ui(monkeypatch):
    monkeypatch.setattr(describe, "_ui_module", lambda: None)


def plain(res):
    return ANSI.sub("", str(res))


def inner_lines(text):
    """Panel content lines without the borders, right-trimmed."""
    return [ln[1:-1].rstrip() if ln.startswith("│") else ln for ln in text.splitlines()[1:-1]]


# ---------------------------------------------------------------------------
# Records
# ---------------------------------------------------------------------------


def test_record_defaults():
    c = DescribeContinuous(**base())
    assert all(getattr(c, f) is None for f in ("mean", "std", "var", "min", "p25", "p50", "p75", "max", "sum"))
    assert c.percentiles == ()
    assert DescribeDiscrete(**base()).levels == ()
    b = DescribeBoolean(**base(mtype=MT.BOOLEAN))
    assert b.false is None and b.true is None
    d = DescribeDatetime(**base(mtype=MT.DATETIME))
    assert (d.min, d.max, d.tz) == (None, None, None)
    s = DescribeString(**base(mtype=MT.STRING))
    assert (s.n_unique, s.top, s.truncated, s.len_min) == (None, (), False, None)
    nom = DescribeNominal(**base(mtype=MT.NOMINAL), levels=(), n_levels=0)
    assert nom.mode is None and nom.truncated is False
    assert result().notes is None


def test_record_fields_order_and_requirements():
    assert DescribeDiscrete.__struct_fields__[-1] == "levels"
    assert DescribeContinuous.__struct_fields__[:6] == ("name", "mtype", "n", "n_missing", "weighted", "drop_nulls")
    assert "PRINT_WIDTH" not in DescribeResult.__struct_fields__
    assert DescribeResult.__struct_fields__ == (
        "items",
        "weighted",
        "weight_col",
        "drop_nulls",
        "top_k",
        "percentiles",
        "generated_at",
        "notes",
    )
    with pytest.raises(TypeError):
        DescribeNominal(**base(mtype=MT.NOMINAL))
    with pytest.raises(TypeError):
        Quantile(p=0.5)
    with pytest.raises(AttributeError):
        DescribeContinuous(**base()).mean = 1.0
    assert Quantile(0.5, None) == Quantile(p=0.5, value=None)


def test_record_equality_and_values_kept():
    kw = dict(**base(mtype=MT.NOMINAL), levels=(), n_levels=0)
    assert DescribeNominal(**kw) == DescribeNominal(**kw)
    assert hash(DescribeNominal(**kw)) == hash(DescribeNominal(**kw))
    assert DescribeNominal(**kw) != DescribeOrdinal(**kw)
    f = Freq(level="a", count=3, prop=0.5)
    assert f.count == 3 and type(f.count) is int
    assert msgspec.to_builtins(f) == {"level": "a", "count": 3, "prop": 0.5}


# ---------------------------------------------------------------------------
# Cell formats
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "x, f_text, perc_text",
    [
        (None, DASH, DASH),
        (3, "3", "300.00%"),
        (0.5, "0.5", "50.00%"),
        (2 / 3, "0.666667", "66.67%"),
        (0.0001234, "0.0001234", "0.01%"),
        (0.00001234, "1.234e-05", "0.00%"),
        (0.00125, "0.00125", "0.12%"),
        (-0.0, "-0", "-0.00%"),
        (True, "1", "100.00%"),
        (math.nan, "nan", "nan%"),
        (-math.inf, "-inf", "-inf%"),
        ("3.14159265", "3.14159", "314.16%"),
        ("abc", "abc", DASH),
        (10**400, str(10**400), DASH),
        (1234567.0, "1.23457e+06", "123456700.00%"),
    ],
)
def test_number_cells(x, f_text, perc_text):
    assert _f(x) == f_text
    assert _perc(x) == perc_text


def test_text_and_date_cells():
    assert _s(None) == DASH and _s(0) == "0" and _s(False) == "False"
    assert _fmt_dt(None) == DASH
    assert _fmt_dt(STAMP) == "2025-01-02T03:04:05+00:00"
    assert _fmt_dt(dt.datetime(2025, 1, 2, 3, 4, 5, 999)) == "2025-01-02T03:04:05"
    assert _fmt_dt(dt.date(2025, 1, 2)) == "2025-01-02"
    assert _fmt_dt(dt.time(3, 4, 5, 678901)) == "03:04:05.678901"
    assert _fmt_dt("2025-01-02 03:04:05.5") == "2025-01-02 03:04:05.5"
    assert _fmt_dt(dt.timedelta(hours=1)) == "1:00:00"


# ---------------------------------------------------------------------------
# Digest and plain form
# ---------------------------------------------------------------------------


def nominal(name="c", levels=(), truncated=False, mode=None, ordinal=False):
    cls = DescribeOrdinal if ordinal else DescribeNominal
    mt = MT.ORDINAL if ordinal else MT.NOMINAL
    return cls(**base(name=name, mtype=mt), levels=tuple(levels), n_levels=len(levels), mode=mode, truncated=truncated)


def test_repr_digest():
    items = [
        DescribeContinuous(**base("a")),
        DescribeContinuous(**base("b")),
        nominal(ordinal=True),
        DescribeBoolean(**base("d", MT.BOOLEAN)),
    ]
    assert repr(result(items)) == (
        "DescribeResult(n=4, cont=2, cat=1, bool=1; weighted=False, drop_nulls=True, "
        "top_k=10, percentiles=(0.05, 0.25, 0.5, 0.75, 0.95))"
    )
    assert repr(result(percentiles=(0.5,))) == (
        "DescribeResult(n=0, ; weighted=False, drop_nulls=True, top_k=10, percentiles=(0.5,))"
    )
    mixed = [
        nominal(),
        nominal(ordinal=True),
        "other",
        DescribeString(**base("s", MT.STRING)),
        DescribeDiscrete(**base("k", MT.DISCRETE)),
        DescribeDatetime(**base("t", MT.DATETIME)),
    ]
    assert repr(result(mixed, percentiles=())).startswith("DescribeResult(n=6, disc=1, cat=2, str=1, dt=1; ")
    assert repr(result(percentiles=())).endswith("percentiles=())")


def test_plain_form_without_rich(monkeypatch, fixed_env):
    monkeypatch.setitem(sys.modules, "rich.console", None)
    res = result([DescribeContinuous(**base())], weight_col="wt", percentiles=(0.5,))
    assert str(res) == "\n".join(
        [
            "Describe",
            "Columns: 1",
            "Weighted: False (weight_col=wt)",
            "drop_nulls: True",
            "percentiles: (0.5,)",
            "generated_at: 2025-01-02T03:04:05+00:00",
        ]
    )


def test_plain_form_when_rendering_fails(monkeypatch, fixed_env):
    def boom(obj, default=88):
        raise RuntimeError("no width")

    monkeypatch.setattr(describe, "_resolve_width_for", boom)
    text = str(result(percentiles=()))
    assert text.splitlines()[0] == "Describe" and "percentiles: ()" in text
    assert not text.endswith("\n")


# ---------------------------------------------------------------------------
# Console rendering
# ---------------------------------------------------------------------------


def sample_items():
    return [
        nominal(
            "colour",
            [Freq("red", 3.0, 0.5), Freq(None, 2.0, 1 / 3), Freq("blue", 1.0, 1 / 6)],
            truncated=True,
            mode="red",
        ),
        nominal("empty", [], truncated=True),
        DescribeBoolean(**base("flag", MT.BOOLEAN, n=3, n_missing=1), false=None, true=Freq(True, 2.0, 1.0)),
    ]


def test_rendering_golden_without_console_toolkit(fixed_env, no_ui):
    text = plain(result(sample_items()))
    lines = text.splitlines()
    assert lines[0].startswith("╭") and " Describe " in lines[0] and len(lines[0]) == 88
    assert inner_lines(text) == [
        " Columns: 3",
        " Weighted: False",
        " drop_nulls: True",
        " percentiles: (0.05, 0.25, 0.5, 0.75, 0.95)",
        " generated_at: 2025-01-02T03:04:05+00:00",
        "",
        "",
        " Categorical",
        "",
        "   name     type      n   miss   levels   mode   top",
        "   " + "─" * 64,
        "   colour   nominal   4      0        3   red    red: 3 (50.00%)  …",
        "                                                 None: 2 (33.33%)",
        "                                                 blue: 1 (16.67%)",
        "   empty    nominal   4      0        0   —      —",
        "",
        " Boolean",
        "",
        "   name   n   miss   False (count / prop)   True (count / prop)",
        "   " + "─" * 60,
        "   flag   3      1                      —           2 / 100.00%",
    ]
    assert not str(result(sample_items())).endswith(("\n", "\r"))


def wide_numeric(name="x"):
    big = dict(
        mean=1.23456789e10,
        std=2.5e9,
        var=None,
        min=-1.5e10,
        p25=1e10,
        p50=1.1e10,
        p75=1.2e10,
        max=9.87654321e12,
        sum=3.3e14,
    )
    return DescribeContinuous(**base(name, n=1_234_567, n_missing=12), **big)


@pytest.mark.parametrize(
    "weighted, item_weighted, expected",
    [
        (True, [False, True, False], "Weighted: True (weight_col=w; not applied to: a, c)"),
        (True, [True, True, True], "Weighted: True (weight_col=w)"),
        (False, [False, False, False], "Weighted: False (weight_col=w)"),
    ],
)
def test_header_names_items_left_unweighted(fixed_env, no_ui, weighted, item_weighted, expected):
    def item(name, flag):
        return msgspec.structs.replace(nominal(name), weighted=flag)

    items = [item(n, f) for n, f in zip("abc", item_weighted)]
    items.append(DescribeDatetime(**base("when", MT.DATETIME)))  # no weight enters a date summary
    res = result(items, weighted=weighted, weight_col="w")
    assert expected in plain(res).splitlines()[2]
    assert expected in res._plain_text().splitlines()


def test_sample_header_after_unusable_weights(fixed_env):
    from orvan import Sample

    df = pl.DataFrame(
        {
            "c": pl.Series(["a", "b", "b"], dtype=pl.Categorical),
            "x": [1.0, 2.0, 3.0],
            "f": [True, False, True],
            "t": ["u", "v", "v"],
            "w": [0.0, 0.0, 0.0],
        }
    )
    r = Sample(df).describe(columns=["c", "x", "f", "t"], weighted=True, weight_col="w")
    assert [i.weighted for i in r.items] == [False] * 4
    assert "Weighted: True (weight_col=w; not applied to: c, x, f, t)" in plain(r)


@pytest.mark.parametrize(
    "weights, named",
    [
        ([1.0, 1.0, 1.0, 3.0], True),  # weighted numeric summaries: the line names what is not weighted
        ([0.0, 0.0, 0.0, 0.0], False),  # weights not applied: nothing weighted, nothing to single out
        (None, False),  # unweighted description
    ],
)
def test_panel_names_the_unweighted_numeric_figures(fixed_env, weights, named):
    from orvan import Sample

    df = pl.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "k": [1, 1, 2, 5], "w": weights or [1.0] * 4})
    kw = dict(weighted=True, weight_col="w") if weights else {}
    r = Sample(df).describe(columns=["x", "k"], percentiles=(0.1, 0.5), **kw)
    line = "Unweighted: std, var, min, max, quartiles, percentiles"
    assert (line in plain(r)) is named
    assert (line in r._plain_text().splitlines()) is named
    x = r.items[0]
    # the values' own quantiles, also in a weighted description
    assert [q.value for q in x.percentiles] == [1.0, 3.0] and x.p50 == 3.0
    assert x.mean == (3.0 if named else 2.5)


def test_rendering_of_numeric_string_and_datetime(fixed_env, no_ui):
    items = [
        DescribeDiscrete(**base("k", MT.DISCRETE, n=2, n_missing=2)),
        DescribeString(**base("txt", MT.STRING), n_unique=3, len_min=1, len_max=12),
        DescribeString(**base("nested", MT.STRING)),
        DescribeDatetime(
            **base("when", MT.DATETIME), min=dt.datetime(2020, 1, 1, 5, 6, 7, 89), max=dt.date(2021, 2, 3), tz="UTC"
        ),
        DescribeDatetime(**base("t2", MT.DATETIME), tz=""),
    ]
    lines = inner_lines(plain(result(items, weight_col="")))
    assert lines[1] == " Weighted: False"
    assert lines[5:8] == ["", " Numeric", ""]  # numeric opens without an extra blank
    row = lines[10].split()
    assert row == ["k", "Discrete", "2", "2"] + [DASH] * 8
    at = lines.index(" String")
    assert lines[at - 1] == ""
    assert lines[at + 4].split() == ["txt", "4", "0", "3", "1", "12"]
    assert lines[at + 5].split() == ["nested", "4", "0", DASH, DASH, DASH]
    at = lines.index(" Datetime")
    assert lines[at + 4].split() == ["when", "4", "0", "2020-01-01T05:06:07", "2021-02-03", "UTC"]
    assert lines[at + 5].split() == ["t2", "4", "0", DASH, DASH, DASH]


def test_data_derived_text_is_not_markup(fixed_env, no_ui):
    items = [
        nominal("[bold]odd[/bold]", [Freq("[red]lvl", 1234567.0, 0.25)], mode="[i]m"),
        DescribeBoolean(**base("[b]flag", MT.BOOLEAN), false=Freq(False, 1.0, 0.5), true=Freq(True, 1.0, 0.5)),
    ]
    text = plain(result(items, weighted=True, weight_col="[u]w"))
    # both items are unweighted here, and their names are listed as literal text
    assert "Weighted: True (weight_col=[u]w; not applied to: [bold]odd[/bold], [b]flag)" in text
    for literal in ("[bold]odd[/bold]", "[red]lvl: 1.23457e+06", "[i]m", "[b]flag", "1 / 50.00%"):
        assert literal in text


def test_unknown_items_count_but_show_nowhere(fixed_env, no_ui):
    lines = inner_lines(plain(result(["not a summary"])))
    assert lines[0] == " Columns: 1" and lines[5:] == [""]


class FakeUI:
    """Stand-in console toolkit that records how it is used."""

    def __init__(self, styles_error=False, width=None):
        self.calls = []
        self.styles_error = styles_error
        self.width = width

    def styles(self, obj, *, kind=None, **kw):
        self.calls.append(("styles", obj, kind))
        if self.styles_error:
            raise RuntimeError("theme broken")
        return {"header": "italic", "border": "red"}

    def make_panel(self, children, *, title, obj=None, kind="panel"):
        from rich.panel import Panel

        self.calls.append(("make_panel", title, obj, kind))
        return Panel(children[0], title=title, expand=False)

    def resolve_width(self, owner=None, default=120, **kw):
        return self.width if self.width is not None else default


@pytest.mark.parametrize("styles_error", [False, True])
def test_rendering_goes_through_console_toolkit(monkeypatch, fixed_env, styles_error):
    ui = FakeUI(styles_error=styles_error)
    monkeypatch.setattr(describe, "_ui_module", lambda: ui)
    res = result([nominal("c", [Freq("a", 1.0, 1.0)], mode="a")])
    text = plain(res)
    assert ("styles", res, "estimate") in ui.calls
    assert ("make_panel", "Describe", res, "estimate") in ui.calls
    assert "a: 1 (100.00%)" in text


def test_rendering_with_real_console_toolkit(fixed_env):
    assert describe._ui_module() is not None
    res = result([wide_numeric()])
    text = plain(res)
    lines = text.splitlines()
    assert " Describe " in lines[0]
    assert_whole(text, wide_numeric())
    # as wide as the whole numbers need: the numeric table's natural width
    assert max(len(ln) for ln in lines) == 122


# ---------------------------------------------------------------------------
# Print width
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("ui_present", [False, True])
def test_class_print_width(monkeypatch, fixed_env, ui_present):
    if ui_present:
        assert describe._ui_module() is not None
    if not ui_present:
        monkeypatch.setattr(describe, "_ui_module", lambda: None)
    res = result([wide_numeric()])
    # wide_numeric needs 122 cells for whole numbers: a class width below that
    # grows to it, one above it is kept
    for width, low, high in ((100, 122, 122), (20, 122, 122), (130, 122, 130)):
        monkeypatch.setattr(DescribeResult, "PRINT_WIDTH", width)
        text = plain(res)
        assert low <= max(len(ln) for ln in text.splitlines()) <= high
        assert_whole(text, wide_numeric())


def number_cells(item):
    """The formatted number cells of one numeric summary row."""
    keys = ("mean", "std", "min", "p25", "p50", "p75", "max", "sum")
    return [str(int(item.n)), str(int(item.n_missing))] + [describe._f(getattr(item, k)) for k in keys]


def assert_whole(text, *items):
    """Every number cell of ``items`` shows whole, as one token of one line."""
    tokens = [tok for ln in text.splitlines() for tok in ln.strip("│ ").split()]
    for item in items:
        for cell in number_cells(item):
            assert cell in tokens, (cell, text)
    # and no line holds a piece of a number folded from the line above
    assert not any(re.fullmatch(r"[\d.e+-]+", ln.strip("│ ")) for ln in text.splitlines()), text


@pytest.mark.parametrize("width", [None, 40, 100])
@pytest.mark.parametrize(
    "item",
    [
        DescribeContinuous(
            **base("income", n=4),
            mean=2006172.325,
            std=1133181.7,
            min=987654.3,
            p25=1234567.0,
            p50=2345678.9,
            p75=2345678.9,
            max=3456789.1,
            sum=8024689.3,
        ),
        DescribeDiscrete(
            **base("age", MT.DISCRETE, n=4),
            mean=40.0,
            std=10.23067,
            min=29.0,
            p25=34.0,
            p50=46.0,
            p75=46.0,
            max=51.0,
            sum=160.0,
        ),
        DescribeContinuous(
            **base("a_rather_long_column_name", n=987_654_321, n_missing=123_456_789),
            mean=0.5,
            std=0.25,
            min=0.0,
            p25=0.25,
            p50=0.5,
            p75=0.75,
            max=1.0,
            sum=493827160.5,
        ),
    ],
    ids=["numeric", "discrete", "large-counts"],
)
def test_numbers_are_never_split(monkeypatch, fixed_env, width, item):
    monkeypatch.setattr(DescribeResult, "PRINT_WIDTH", width)
    text = plain(result([item, wide_numeric("y")]))
    assert_whole(text, item, wide_numeric("y"))


@pytest.mark.parametrize(
    "env, module_attr, columns, expected",
    [
        (None, None, None, 88),
        ("20", None, None, 88),
        ("21", None, None, 21),
        (" 130 ", None, None, 130),
        ("100.5", None, None, 88),
        (None, 100.7, None, 100),
        (None, "100.5", None, 88),
        (None, "95", None, 95),
        ("30", 40, None, 40),
        (None, None, "150", 150),
        (None, None, "15", 88),
        ("60", None, "150", 60),
    ],
)
def test_width_without_console_toolkit(monkeypatch, fixed_env, no_ui, env, module_attr, columns, expected):
    if env is not None:
        monkeypatch.setenv("ORVAN_PRINT_WIDTH", env)
    if module_attr is not None:
        monkeypatch.setattr(describe, "ORVAN_PRINT_WIDTH", module_attr, raising=False)
    if columns is not None:
        monkeypatch.setenv("COLUMNS", columns)
    assert _resolve_width_for(result()) == expected


def test_width_with_console_toolkit(monkeypatch, fixed_env):
    # the toolkit answers first; a width of 20 or less falls through its forms
    ui = FakeUI()
    monkeypatch.setattr(describe, "_ui_module", lambda: ui)
    assert _resolve_width_for(result()) == 88
    assert _resolve_width_for(result(), 20) == 120
    ui.width = 10
    monkeypatch.setenv("ORVAN_PRINT_WIDTH", "77")
    assert _resolve_width_for(result()) == 77
    assert _resolve_width_for(result(), default=15) == 77
    monkeypatch.delenv("ORVAN_PRINT_WIDTH")
    assert _resolve_width_for(result(), default=15) == 15


def _label_cells(text):
    """(name, type) of each numeric row of a rendered panel."""
    rows = [ln.split() for ln in inner_lines(text) if ln.strip().startswith(("exp", "inc"))]
    return [(r[0], r[1]) for r in rows]


def test_names_keep_their_width_before_the_types(monkeypatch, fixed_env, no_ui):
    from orvan.ui import shims

    small = dict(mean=40.0, std=10.25, min=29.0, p25=34.0, p50=46.0, p75=46.0, max=51.0, sum=160.0)
    items = [DescribeDiscrete(**base(n, MT.DISCRETE), **small) for n in ("expenditure", "income")]
    seen = set()
    for width in range(60, 100):  # a console of fixed width: the type gives way, the names keep theirs
        cells = _label_cells(ANSI.sub("", shims.record(result(items), width=width)))[:2]
        assert [name for name, _ in cells] == ["expenditure", "income"], width
        seen.add(cells[0])
    assert {("expenditure", "Disc…"), ("expenditure", "Discrete")} <= seen
    # printed text widens for wide numbers: far enough for whole names
    wide = [wide_numeric("expenditure"), wide_numeric("income")]
    for width in (60, 100, 120):
        monkeypatch.setattr(DescribeResult, "PRINT_WIDTH", width)
        assert [name for name, _ in _label_cells(plain(result(wide)))] == ["expenditure", "income"], width


@pytest.mark.parametrize("width", [40, 60, 80, 120])
def test_console_keeps_whole_names_and_numbers(fixed_env, width):
    """At a fixed console width the type column gives way first, then the
    numbers go into further blocks under the names; none is cut or split."""
    from rich.console import Console

    names = ("a_very_long_variable_name_here", "another_long_name_xyz")
    items = [
        DescribeContinuous(
            **base(name, n=2),
            mean=m,
            std=0.7071067811865476,
            min=m - 0.5,
            p25=m - 0.5,
            p50=m + 0.5,
            p75=m + 0.5,
            max=m + 0.5,
            sum=2 * m,
        )
        for name, m in zip(names, (1.5, 3.5))
    ]
    console = Console(width=width, record=True, color_system=None, legacy_windows=False)
    console.print(result(items))
    text = console.export_text()
    assert max(len(ln) for ln in text.splitlines()) <= width
    tokens = [tok for ln in text.splitlines() for tok in ln.strip("│ ").split()]
    if width >= 60:
        assert set(names) <= set(tokens), text
    assert_whole(text, *items)


@pytest.mark.parametrize(
    ("kw", "shown"),
    [
        ({"columns": ["Api00", "stype"]}, "Missing columns in data: ['Api00'] (names match letter case exactly: "),
        ({"columns": ["api00", "nope", "Stype"]}, "['nope', 'Stype']"),
        ({"columns": ["stype"], "weighted": True, "weight_col": "W"}, "'W' is 'w' here"),
    ],
)
def test_an_unknown_column_is_refused_with_its_right_name(kw, shown):
    from orvan import Sample

    s = Sample(pl.DataFrame({"api00": [1.0, 2.0], "stype": ["E", "H"], "w": [1.0, 2.0]}))
    with pytest.raises(KeyError) as caught:
        s.describe(**kw)
    text = caught.value.args[0]
    assert shown in text
    if kw["columns"][0] == "Api00":
        assert "'Api00' is 'api00' here" in text
    # one name is one column
    assert [i.name for i in s.describe("stype").items] == ["stype"]
