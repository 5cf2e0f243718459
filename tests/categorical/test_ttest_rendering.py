"""T-test renderings: plain text, Rich, result set, validation and print settings."""

from __future__ import annotations

import math
import re
import sys

import pytest

from orvan.categorical import ttest as T
from orvan.categorical.ttest import (
    ComparisonProb,
    GroupLevels,
    TtestEst,
    TTestOneGroup,
    TTestResults,
    TTestStats,
    TTestTwoGroups,
    TwoVarianceStats,
)
from orvan.engine.categorical import ttest_records as R
from orvan.errors import DimensionError, MethodError

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def plain(s: str) -> str:
    return ANSI.sub("", s)


@pytest.fixture(autouse=True)
def fixed_env(monkeypatch):
    for var in ("ORVAN_PRINT_WIDTH", "ORVAN_PRINT_PANEL", "COLUMNS", "FORCE_COLOR"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("NO_COLOR", "1")
    monkeypatch.setenv("TERM", "xterm")


def est(group=None, level=None, y_level=None, e=12.34567, se=0.5, cv=0.0405, lci=11.3, uci=13.4, y="income"):
    return TtestEst(None, None, group, level, y, y_level, e, se, cv, lci, uci)


STATS = TTestStats(df=29, value=24.69134, p_value=ComparisonProb(1.0, 0.00001, 0.00002))


def one(**kw):
    base = dict(y="income", mean_h0=0.0, estimates=[est()], stats=STATS, alpha=0.05)
    base.update(kw)
    return TTestOneGroup(**base)


def two(levels=("F", "M"), ests=None, stats="both", **kw):
    st = {
        "both": TwoVarianceStats(STATS, STATS),
        "unequal": TwoVarianceStats(None, STATS),
        "none": None,
        "neither": TwoVarianceStats(),
    }[stats]
    ests = ests if ests is not None else [est("sex", "M", e=2.0), est("sex", "F", e=1.0)]
    return TTestTwoGroups(y="income", groups=GroupLevels("sex", levels), estimates=ests, stats=st, **kw)


# --------------------------------------------------------------------------- #
# Plain text
# --------------------------------------------------------------------------- #


def test_plain_one_sample_worked_example():
    assert T._plain_one_sample(one()).split("\n") == [
        "One-sample t-test · y='income' · H0: μ = 0.0 · α=0.05",
        "Group | Level | y_level | Estimate | Std Err | CV     | Lower   | Upper  ",
        "------+-------+---------+----------+---------+--------+---------+--------",
        "      |       |         | 12.3457  | 0.5000  | 0.0405 | 11.3000 | 13.4000",
        "t=24.6913, df=29.0000, p(two-sided)=<0.0001, p(<)=1.0000, p(>)=<0.0001",
    ]


def test_plain_one_sample_without_rows_or_stats():
    lines = T._plain_one_sample(one(estimates=[], stats=None)).split("\n")
    assert len(lines) == 3
    assert [len(r) for r in lines[2].split("-+-")] == [5, 5, 7, 8, 7, 2, 5, 5]
    s = T._plain_one_sample(one(estimates=[]))
    assert len(s.split("\n")) == 4 and not s.endswith("\n")
    assert T._plain_one_sample(one(mean_h0=5)).split("\n")[0].endswith("H0: μ = 5 · α=0.05")


def test_plain_two_sample_title_order_and_stats():
    lines = T._plain_two_sample(two()).split("\n")
    assert lines[0] == "Two-sample t-test (unpaired) · y='income' · sex=['F' vs 'M'] · α=0.05"
    assert lines[3].startswith("sex   | F ") and lines[4].startswith("sex   | M ")
    assert lines[5].startswith("equal-var: t=") and lines[5].count(" | ") == 1
    assert T._plain_two_sample(two(paired=True)).startswith("Two-sample t-test (paired) · y='")
    ints = two(levels=(1, 2), ests=[est("g", 1)])
    assert "=[1 vs 2]" in T._plain_two_sample(ints)
    assert T._stats_summary_line(two(stats="unequal")).startswith("unequal-var: t=")
    assert " | " not in T._stats_summary_line(two(stats="unequal"))
    for kind in ("none", "neither"):
        assert T._stats_summary_line(two(stats=kind)) is None
        assert len(T._plain_two_sample(two(stats=kind)).split("\n")) == 5


def test_plain_two_sample_needs_two_levels():
    with pytest.raises(ValueError):
        T._plain_two_sample(two(levels=("F", "M", "X")))


def test_iter_estimates_sorted():
    ests = [
        est("sex", "M", y_level="9"),
        est("region", "N"),
        est("sex", "F", y_level="10"),
        est("sex", "F", y_level="2"),
        est("sex", "F", y_level="9"),
        est("sex", "X"),
        est("sex", "F", y_level=None),
    ]
    out = list(T._iter_estimates_sorted(ests, "sex", ("F", "M")))
    assert [(e.group, e.group_level, e.y_level) for e in out] == [
        ("sex", "F", "10"),
        ("sex", "F", "2"),
        ("sex", "F", "9"),
        ("sex", "F", None),  # sorts under the text "None"
        ("sex", "M", "9"),
        ("region", "N", None),
        ("sex", "X", None),
    ]
    assert list(T._iter_estimates_sorted(None, "sex", "not a pair")) == []
    gen = T._iter_estimates_sorted(ests, "sex", ("F",))
    with pytest.raises(ValueError):
        next(gen)


def test_rows_labels_and_decimals():
    [row] = T._rows_for_plain(one(estimates=[est("g", 0, e=1.23455)]), dec=2)
    # A level 0 is data and shows as such (only a missing level is blank).
    assert row == ["g", "0", "", "1.23", "0.50", "0.04", "11.30", "13.40"]
    [row] = T._rows_for_plain(one(estimates=[est(e=None, se=math.nan, cv=math.inf)]))
    assert row[3:6] == ["", "nan", "inf"]
    wide = T._plain_one_sample(one(estimates=[est(e=1234567.0)])).split("\n")
    assert len(wide[3].split(" | ")[3]) == 12
    assert len({len(line) for line in wide[1:4]}) == 1


@pytest.mark.parametrize(
    "p, small, expected",
    [
        (0.00005, None, "<0.0001"),
        (0.0001, None, "0.0001"),
        (0.04215, None, "0.0422"),
        (0.5, None, "0.5000"),
        (1.0, None, "1.0000"),
        (math.nan, None, "nan"),
        (None, None, "None"),
        (0.0005, 0.001, "<0.001"),
        (1e-07, 1e-05, "<1e-05"),
    ],
)
def test_fmt_p(p, small, expected):
    assert (T._fmt_p(p) if small is None else T._fmt_p(p, small=small)) == expected


def test_render_plain_table_short_rows():
    out = T._render_plain_table(["a", "bb"], [["xxx"], ["1", "2", "extra"]])
    assert out.split("\n") == ["a   | bb", "----+---", "xxx |   ", "1   | 2 "]


# --------------------------------------------------------------------------- #
# Rich rendering
# --------------------------------------------------------------------------- #


def test_rich_one_sample_layout():
    s = str(one())
    assert not s.endswith("\n")
    lines = plain(s).split("\n")
    assert lines[:4] == ["One-sample t-test", "Y = 'income'", "H₀: μ = 0.0000", ""]
    header = lines[4].split()
    assert header == ["Estimate", "Std", "Err", "CV", "Lower", "Upper"]
    assert "12.3457" in lines[6] and "13.4000" in lines[6]
    assert "Test statistic" in lines
    stat_row = lines[-1].split()
    assert stat_row == ["24.6913", "29.0000", "1.0000", "<0.0001", "<0.0001"]
    assert "Test statistic" not in plain(str(one(stats=None)))


def test_rich_columns_follow_estimates():
    txt = plain(str(one(estimates=[est(), est("region")])))
    lines = txt.split("\n")
    i = next(i for i, ln in enumerate(lines) if "Estimate" in ln)
    assert lines[i].split()[:2] == ["Group", "Estimate"]
    assert lines[i + 2].split()[0] == "12.3457"  # empty Group cell for the estimate without a group
    assert lines[i + 3].split()[:2] == ["region", "12.3457"]


def test_rich_data_text_is_not_markup():
    tt = one(y="[red]x[/red]", estimates=[est("[b]grp[/b]", "[i]lvl")])
    txt = plain(str(tt))
    assert "Y = '[red]x[/red]'" in txt
    assert "[b]grp[/b]" in txt and "[i]lvl" in txt


def test_rich_two_sample_layout():
    txt = plain(str(two(paired=True)))
    lines = txt.split("\n")
    assert lines[:4] == ["Two-sample t-test (paired)", "Y = 'income'", "Groups: sex = ['F' vs 'M']", ""]
    rows = [ln for ln in lines if ln.startswith("sex")]
    assert [r.split()[1] for r in rows] == ["F", "M"]
    assert "Test statistic(s)" in lines
    assert [ln.split()[0] for ln in lines if ln.startswith(("equal", "unequal"))] == ["equal", "unequal"]
    only = plain(str(two(stats="unequal")))
    assert [ln.split()[0] for ln in only.split("\n") if ln.startswith(("equal", "unequal"))] == ["unequal"]
    assert "Test statistic(s)" not in plain(str(two(stats="neither")))
    assert "Groups: region = [1 vs 2]" in plain(
        str(TTestTwoGroups(y="y", groups=GroupLevels("region", (1, 2)), estimates=[est("region", 1)]))
    )


def test_str_without_rich_is_plain(monkeypatch):
    monkeypatch.setitem(sys.modules, "rich.console", None)
    assert str(one()) == T._plain_one_sample(one())
    assert str(two()) == T._plain_two_sample(two())


@pytest.mark.parametrize("alpha", [0, 1, math.nan])
def test_validation_alpha(alpha):
    for tt in (one(alpha=alpha), two(alpha=alpha)):
        with pytest.raises(MethodError) as ei:
            str(tt)
        assert ei.value.code == "INVALID_RANGE"
        assert ei.value.expected == "0.0 < alpha < 1.0"
        assert ei.value.where == type(tt).__name__


def test_validation_errors():
    for tt in (one(estimates=[]), two(ests=[])):
        with pytest.raises(DimensionError) as ei:
            tt.show()
        assert ei.value.code == "EMPTY_ESTIMATES"
    for levels in (["F", "M"], ("F", "M", "X")):
        with pytest.raises(MethodError) as ei:
            str(two(levels=levels))
        assert (ei.value.code, ei.value.param) == ("INVALID_CHOICE", "groups.levels")
    with pytest.raises(MethodError) as ei:
        str(two(ests=[est("sex", "F"), est("region", "N")]))
    assert ei.value.code == "METHOD_NOT_APPLICABLE"
    assert "found estimates for other group variables ['region']; expected only 'sex'" in ei.value.detail
    with pytest.raises(DimensionError) as ei:
        str(two(ests=[est("sex", "F"), est("sex", "X")]))
    assert ei.value.code == "GROUP_LEVELS_MISMATCH"
    str(two(ests=[est("sex", "F"), est()]))  # estimates without a group pass


def test_show(capsys):
    one().show()
    out = capsys.readouterr().out
    assert plain(out).startswith("One-sample t-test\n") and out.endswith("\n")
    one().show(use_rich=False)
    assert capsys.readouterr().out == str(one()) + "\n"


# --------------------------------------------------------------------------- #
# Result set
# --------------------------------------------------------------------------- #


def test_result_set_sequence():
    a, b = one(y="a"), two()
    rs = TTestResults((a, b))
    assert list(rs) == [a, b] and len(rs) == 2 and rs[-1] is b and rs[0:1] == (a,)
    empty = TTestResults()
    assert not empty and list(empty) == []
    with pytest.raises(IndexError):
        empty[0]


def _panel_lines(rs):
    return plain(str(rs)).split("\n")


def test_result_set_panel_and_spacing():
    lines = _panel_lines(TTestResults((one(), one(), one())))
    assert "t-test results" in lines[0]
    inner = [ln[1:-1].strip() for ln in lines[1:-1]]
    titles = [i for i, ln in enumerate(inner) if ln == "One-sample t-test"]
    assert len(titles) == 3
    # exactly one blank line before the 2nd and 3rd tests, none at the edges
    assert all(inner[i - 1] == "" and inner[i - 2] != "" for i in titles[1:])
    assert inner[0] != "" and inner[-1] != ""
    assert lines[1][1:].startswith("   One-sample")  # padding 1 + indent 2
    # The panel fits its content...
    assert len(lines[0]) < 88
    # ...and is laid out 88 columns wide by default.
    wide = _panel_lines(TTestResults((one(estimates=[est("g" * 200)]),)))
    assert len(wide[0]) == 88 and "…" in "".join(wide)
    assert not str(TTestResults((one(),))).endswith(("\n", "\r"))


def test_result_set_fallback_join(monkeypatch):
    monkeypatch.setitem(sys.modules, "rich.console", None)
    assert str(TTestResults()) == ""
    assert str(TTestResults((one(), one()))) == T._plain_one_sample(one()) + "\n\n" + T._plain_one_sample(one())


def test_result_set_panel_without_console_module(monkeypatch):
    from rich.panel import Panel

    monkeypatch.setattr(R, "_ui_module", lambda: None)  # the records print through it
    [panel] = list(TTestResults((one(),)).__rich_console__(None, None))
    assert isinstance(panel, Panel)
    assert (panel.title, panel.border_style, panel.expand) == ("t-test results", "cyan", True)
    monkeypatch.setenv("COLUMNS", "100")
    lines = _panel_lines(TTestResults((one(),)))
    assert len(lines[0]) == 100  # spans the console's width


def test_result_set_empty_renders_panel():
    lines = _panel_lines(TTestResults())
    assert "t-test results" in lines[0]


# --------------------------------------------------------------------------- #
# Print settings
# --------------------------------------------------------------------------- #


def test_width_with_console_module(monkeypatch):
    tt = one()
    assert T._resolve_width_for(tt) == 88
    monkeypatch.setenv("ORVAN_PRINT_WIDTH", "100")
    assert T._resolve_width_for(tt) == 100
    for bad in ("20", "abc"):
        monkeypatch.setenv("ORVAN_PRINT_WIDTH", bad)
        assert T._resolve_width_for(tt) == 88
    monkeypatch.delenv("ORVAN_PRINT_WIDTH")
    assert T._resolve_width_for(tt, 10) == 120


def test_width_fallback_chain(monkeypatch):
    monkeypatch.setattr(R, "_ui_module", lambda: None)  # the records print through it
    tt = one()
    assert T._resolve_width_for(tt) == 88
    monkeypatch.setenv("COLUMNS", "132")
    assert T._resolve_width_for(tt) == 132
    monkeypatch.setenv("COLUMNS", "15")
    assert T._resolve_width_for(tt) == 88
    monkeypatch.setattr(sys.modules["__main__"], "ORVAN_PRINT_WIDTH", 100, raising=False)
    monkeypatch.setenv("ORVAN_PRINT_WIDTH", "90")
    assert T._resolve_width_for(tt) == 100

    class Obj:
        _print_width = "101"

    assert T._resolve_width_for(Obj()) == 101


def test_panel_settings(monkeypatch):
    key = T._UI_KEY_RESULTS
    assert key == "ttest.results"
    monkeypatch.setenv("ORVAN_PRINT_PANEL", "OFF")
    assert T._panel_settings(key, title_hint="t-test results") == (False, "t-test results", "cyan")
    monkeypatch.setenv("ORVAN_PRINT_PANEL", " off")
    assert T._panel_settings(key, title_hint="t-test results")[0] is True
    monkeypatch.setattr(R, "_ui_module", lambda: None)  # the records print through it
    monkeypatch.setenv("ORVAN_PRINT_PANEL", "off")
    assert T._panel_settings(key, title_hint="x") == (True, "x", "cyan")
