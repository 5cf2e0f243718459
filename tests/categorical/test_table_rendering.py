"""Table display rows, plain grid, show, Rich rendering, text form, summary and print width."""

import builtins
import re
import sys

import pytest

from orvan.categorical import table as M
from orvan.categorical.table import CellEst, Table


@pytest.fixture(autouse=True)
def _env(console_env):
    yield
    Table.DECIMALS = None
    Table.PRINT_WIDTH = None


def c(r, col="", est=0.5, se=0.01, cv=0.02, lci=0.4, uci=0.6):
    return CellEst(r, col, est, se, cv, lci, uci)


def rows(tbl, **kw):
    return list(M._rows_for_display(tbl, **kw))


def order(tbl):
    return [tuple(r[:2]) if tbl.colvar is not None else r[0] for r in rows(tbl)]


# --------------------------------------------------------------------------- display rows


def test_headers_and_row_shapes():
    one = Table.one_way(rowvar="r", estimates=[c("a")])
    two = Table.two_way(rowvar="r", colvar="s", estimates=[c("a", "x")])
    assert M._headers_for_display(one) == ["Row", "Estimate", "Std Err", "CV", "Lower", "Upper"]
    assert M._headers_for_display(two) == ["Row", "Col", "Estimate", "Std Err", "CV", "Lower", "Upper"]
    assert rows(one) == [["a", "0.50000", "0.01000", "0.02000", "0.40000", "0.60000"]]
    assert len(rows(two)[0]) == 7


@pytest.mark.parametrize(
    "labels, rowvals, expected",
    [
        (["10", "2", "1"], None, ["1", "2", "10"]),
        (["10", "2", "1"], [1, 2, 10], ["1", "2", "10"]),
        (["b", "a"], ["b", "a"], ["a", "b"]),  # a list out of natural order is ignored
        (["c", "b", "a"], ["a", "b"], ["a", "b", "c"]),  # unlisted labels follow
        (["b ", "a"], ["a", "b"], ["a", "b "]),  # labels meet levels stripped
        (["10", "2"], [], ["2", "10"]),  # an empty list is never used
    ],
)
def test_one_way_display_order(labels, rowvals, expected):
    t = Table.one_way(rowvar="r", estimates=[c(x) for x in labels], rowvals=rowvals)
    assert order(t) == expected
    assert [x.rowvar for x in t.estimates] == labels  # the table's own list keeps its order


def test_two_way_display_order_and_stability():
    cells = [c("2", "10"), c("2", "9"), c("1", "b", est=0.1), c("1", "b", est=0.2), c("1", "a")]
    t = Table.two_way(rowvar="r", colvar="s", estimates=cells)
    assert order(t) == [("1", "a"), ("1", "b"), ("1", "b"), ("2", "9"), ("2", "10")]
    assert [r[2] for r in rows(t)][1:3] == ["0.10000", "0.20000"]
    with_rows = t.update(rowvals=["2", "1"][::-1])
    assert order(with_rows) == [("1", "a"), ("1", "b"), ("1", "b"), ("2", "9"), ("2", "10")]


def test_display_decimals_and_special_values():
    t = Table.one_way(rowvar="r", estimates=[CellEst("a", "", 0.123456, None, float("nan"), -0.0001, float("inf"))])
    assert rows(t, dec_map={"est": 2}, default_dec=3)[0][1:] == ["0.12", "", "nan", "-0.000", "inf"]
    assert rows(t, dec_map={}, default_dec=1)[0][1] == "0.1"


def test_display_rows_are_lazy():
    gen = M._rows_for_display(None)  # nothing is read until the first row is asked for
    with pytest.raises(AttributeError):
        next(gen)


# --------------------------------------------------------------------------- plain grid and show


def test_render_plain_table():
    out = M.render_plain_table(["Row", "Estimate"], [["a-long-label", "1.0"], [3, "x"]])
    assert out.split("\n") == [
        "Row          | Estimate",
        "-------------+---------",
        "a-long-label | 1.0     ",
        "3            | x       ",
    ]
    assert M.render_plain_table(["A", "BB"], []) == "A | BB\n--+---"
    with pytest.raises(IndexError):
        M.render_plain_table(["A", "B"], [["1"]])
    with pytest.raises(IndexError):
        M.render_plain_table(["A"], [["1", "2"]])


def test_show_table_plain_decimals(capsys):
    t = Table.one_way(rowvar="r", estimates=[c("a", est=0.123456)])
    Table.DECIMALS = 2
    t.decimals = {"est": 1}
    M.show_table(t, dec=3, use_rich=False)
    line = capsys.readouterr().out.split("\n")[2]
    assert line.split(" | ")[1:3] == ["0.1     ", "0.010  "]
    t.decimals = None
    t.show(decimals=3, use_rich=False)
    assert capsys.readouterr().out.split("\n")[2].split(" | ")[1].strip() == "0.12"
    Table.DECIMALS = None
    t.show(decimals=3, use_rich=False)
    out = capsys.readouterr().out
    assert out.split("\n")[2].split(" | ")[1].strip() == "0.123" and out.endswith("\n")
    assert "One-Way" not in out


def test_show_table_empty_and_errors(capsys):
    empty = Table.one_way(rowvar="r")
    M.show_table(empty, dec=-1, use_rich=False)
    assert (
        capsys.readouterr().out
        == "Row | Estimate | Std Err | CV | Lower | Upper\n----+----------+---------+----+-------+------\n"
    )
    with pytest.raises(ValueError):
        M.show_table(Table.one_way(rowvar="r", estimates=[c("a")]), dec=-1, use_rich=True)
    assert capsys.readouterr().out == ""


def test_show_table_rich_and_missing_rich(capsys, monkeypatch, strip_ansi):
    t = Table.one_way(rowvar="r", estimates=[c("a", est=0.123456)])
    M.show_table(t, dec=2)
    rich_out = strip_ansi(capsys.readouterr().out)
    assert "Type=One-Way" in rich_out and "0.1235" in rich_out
    M.show_table(t, dec=7)
    assert strip_ansi(capsys.readouterr().out) == rich_out

    M.show_table(t, use_rich=False)
    plain = capsys.readouterr().out
    monkeypatch.setitem(sys.modules, "rich.console", None)
    M.show_table(t, use_rich=True)
    assert capsys.readouterr().out == plain


# --------------------------------------------------------------------------- Rich rendering and text form


def _two_way_table():
    cells = [c(r, s, est=0.125) for r in ("N", "S") for s in ("f", "m")]
    return Table.two_way(rowvar="region", colvar="sex", estimates=cells, rowvals=["N", "S"], colvals=["f", "m"])


def test_text_form_rich(strip_ansi):
    t = _two_way_table()
    text = strip_ansi(str(t))
    lines = text.split("\n")
    assert all(line.startswith("  ") for line in lines) and not text.endswith("\n")
    assert "Table" in lines[0] and "Type=Two-Way" in text and "Alpha=0.05" in text
    header = next(line for line in lines if "Estimate" in line)
    assert header.index("Row") < header.index("Col") < header.index("Estimate")
    assert "0.1250" in text
    one = strip_ansi(str(Table.one_way(rowvar="age", estimates=[c("1")], alpha=1e-05)))
    assert "Col" not in one and "Alpha=1e-05" in one


def test_data_text_is_not_markup(strip_ansi):
    t = Table.one_way(rowvar="r", estimates=[c("[bold]x[/bold]")])
    assert "[bold]x[/bold]" in strip_ansi(str(t))


def test_text_form_plain_without_rich(monkeypatch):
    monkeypatch.setitem(sys.modules, "rich.console", None)
    t = _two_way_table()
    text = str(t)
    assert text.startswith("  Two-Way \u00b7 row='region' \u00b7 col='sex'\n  Row | Col | Estimate")
    assert "0.12500" in text
    one = Table(type=M.TableType.TWO_WAY, rowvar="r", colvar="s").update()
    assert str(Table.one_way(rowvar="r")).startswith("  One-Way \u00b7 row='r'\n")
    assert "col=" in str(one)


def test_panel_without_toolkit(monkeypatch, strip_ansi):
    monkeypatch.setattr(M, "_ui_module", lambda: None)
    text = strip_ansi(str(_two_way_table()))
    assert "Table" in text.split("\n")[0] and "Type=Two-Way" in text


def test_repr_summary():
    assert repr(_two_way_table()) == "Table(type=TWO_WAY, rowvar='region', colvar='sex', levels=2x2, n=4, alpha=0.05)"
    cells = [c(r) for r in ("a", "b", "c", "a", "b", "c")]
    assert repr(Table.one_way(rowvar="x", estimates=cells, alpha=0.1234567)) == (
        "Table(type=ONE_WAY, rowvar='x', levels=3, n=6, alpha=0.123457)"
    )
    assert repr(Table.one_way(rowvar="x")) == "Table(type=ONE_WAY, rowvar='x', levels=0, n=0, alpha=0.05)"
    assert "levels=0x0" in repr(_two_way_table().update(rowvals=[], colvals=[]))
    assert "levels=2x2" in repr(_two_way_table().update(rowvals=None, colvals=None))


def test_pad_and_surround():
    pad = Table._pad_and_surround
    assert pad(None) == ""
    assert pad("a\n\nb\n\n") == "  a\n  \n  b"
    assert pad("a\nb", indent=0) == "a\nb"
    assert pad("a", surround=True) == "\n  a\n"


# --------------------------------------------------------------------------- print width


def _width(t, strip_ansi):
    return max(len(line) for line in strip_ansi(str(t)).split("\n")) - 2


def test_width_sources(monkeypatch, strip_ansi):
    t = _two_way_table()
    assert t._resolve_print_width() == 88
    monkeypatch.setenv("ORVAN_PRINT_WIDTH", "100")
    assert t._resolve_print_width() == 100
    for bad in ("20", "0", "wide"):
        monkeypatch.setenv("ORVAN_PRINT_WIDTH", bad)
        assert t._resolve_print_width() == 88
    monkeypatch.setenv("ORVAN_PRINT_WIDTH", "100")
    Table.PRINT_WIDTH = 40
    assert t._resolve_print_width() == 40
    t.print_width = 62
    assert t._resolve_print_width() == 62
    assert _width(t, strip_ansi) <= 62
    # Too narrow for seven columns (the table needs 61): it is drawn at the
    # width it needs, with every level and every number in full.
    for narrow in (60, 30):
        t.print_width = narrow
        assert t._resolve_print_width() == narrow
        text = strip_ansi(str(t))
        assert _width(t, strip_ansi) == 61 and "\u2026" not in text
        assert all(
            re.search(rf"\b{r}\s+{c}\s+0\.1250\s+0\.0100\s+0\.0200\s+0\.4000\s+0\.6000\b", text)
            for r in "NS"
            for c in "fm"
        )


def test_local_width_chain_without_toolkit(monkeypatch):
    monkeypatch.setattr(M, "_ui_module", lambda: None)
    t = _two_way_table()
    monkeypatch.setattr(builtins, "ORVAN_PRINT_WIDTH", "77", raising=False)
    assert M._resolve_width_for(t) == 77
    monkeypatch.delattr(builtins, "ORVAN_PRINT_WIDTH")
    monkeypatch.setenv("COLUMNS", "15")
    assert M._resolve_width_for(t) == 88
    monkeypatch.setenv("COLUMNS", "132")
    assert M._resolve_width_for(t) == 132
    monkeypatch.setattr(M, "ORVAN_PRINT_WIDTH", 64, raising=False)
    assert M._resolve_width_for(t) == 64


@pytest.mark.parametrize("width", [30, 50, 88, 140])
def test_numbers_stay_whole_at_any_width(width, strip_ansi):
    # long row labels and counts of seven digits: the labels give way, never a number
    cells = [
        c(r, s, est=342935.2778 * k, se=120495.1742 * k, cv=0.3514, lci=3367.9045 * k, uci=1103190.298 * k)
        for k, (r, s) in enumerate([(r, s) for r in ("a fairly long row label", "b") for s in "xyz"], start=1)
    ]
    t = Table.two_way(rowvar="r", colvar="c", estimates=cells)
    t.print_width = width
    text = strip_ansi(str(t))
    body = [line for line in text.split("\n") if re.search(r"\d{4}", line)]
    assert len(body) == 6 and "\u2026" not in "".join(line.split("   ", 2)[-1] for line in body)
    for cell in cells:
        for value in (cell.est, cell.se, cell.lci, cell.uci):
            assert f"{value:.4f}" in text
    natural = max(len(line) for line in text.split("\n")) - 2
    if width >= 140:
        assert "a fairly long row label" in text and natural <= width
    elif natural > width:
        # the table grows past the width only once the labels are at their narrowest
        assert "a fai\u2026 " in text
    else:
        assert natural == width and "a fairly long row label" not in text
