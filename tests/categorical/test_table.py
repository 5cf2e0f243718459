"""Table records: construction, freeze, presentation settings, copies, conversions and level keys."""

import math

import msgspec
import numpy as np
import polars as pl
import pytest

from orvan.categorical import table as M
from orvan.categorical.table import CellEst, Table, TableStats
from orvan.core.containers import ChiSquare, FDist
from orvan.core.enumerations import TableType
from orvan.errors import MethodError
from orvan.estimation.estimate import ParamEst


def c(r, col="", est=0.5, se=0.1):
    return CellEst(r, col, est, se, se / est, est - 0.2, est + 0.2)


STATS = TableStats(
    pearson_unadj=ChiSquare(df=1, value=3.0, p_value=0.08),
    pearson_adj=FDist(df_num=1.0, df_den=9.0, value=1.5, p_value=0.25),
    lr_unadj=ChiSquare(df=1, value=3.1, p_value=0.07),
    lr_adj=None,
)


@pytest.fixture(autouse=True)
def _class_settings():
    yield
    Table.DECIMALS = None
    Table.PRINT_WIDTH = None


def two_way(**kw):
    base = dict(
        rowvar="region", colvar="sex", estimates=[c("a", "x"), c("b", "y")], rowvals=["a", "b"], colvals=["x", "y"]
    )
    base.update(kw)
    return Table.two_way(**base)


# --------------------------------------------------------------------------- construction


@pytest.mark.parametrize("alpha", [0, 1, -0.1, 1.5, float("nan")])
def test_alpha_out_of_range(alpha):
    with pytest.raises(MethodError) as ei:
        Table.one_way(rowvar="r", alpha=alpha)
    err = ei.value
    assert err.code == "INVALID_RANGE" and err.where == "Table.__init__" and err.param == "alpha"
    assert err.expected == "0.0 < alpha < 1.0"
    assert err.got is alpha or (isinstance(alpha, float) and math.isnan(err.got))
    assert err.hint == "Alpha is a probability; try something like 0.05."


def test_constructor_checks_and_storage():
    t = Table(type=TableType.ONE_WAY, rowvar="r", alpha=np.float32(0.25), estimates=(c("a"), c("b")))
    assert t.alpha == 0.25 and type(t.alpha) is float
    # a text is no number: refused as such, not read
    with pytest.raises(MethodError, match=r"alpha must be a number; got the text '0\.1'\."):
        Table(type=TableType.ONE_WAY, rowvar="r", alpha="0.1")
    assert [x.rowvar for x in t.estimates] == ["a", "b"] and isinstance(t.estimates, list)
    assert t.rowvals is None and t.stats is None and t.colvals is None
    assert Table.one_way(rowvar="r", rowvals=()).rowvals == []
    assert Table.one_way(rowvar="r").estimates == [] and not Table.one_way(rowvar="r").is_crosstab
    assert Table.two_way(rowvar="r", colvar="c").is_crosstab
    # alpha is checked first
    with pytest.raises(MethodError, match="out of range"):
        Table(type=TableType.ONE_WAY, rowvar="r", colvar="c", alpha=2)
    with pytest.raises(MethodError) as one:
        Table(type=TableType.ONE_WAY, rowvar="r", colvar="")
    assert one.value.code == "METHOD_NOT_APPLICABLE" and one.value.param == "colvar"
    assert "ONE_WAY tables must have colvar=None" in one.value.detail
    for bad in (None, ""):
        with pytest.raises(MethodError) as two:
            Table(type=TableType.TWO_WAY, rowvar="r", colvar=bad)
        assert two.value.hint == "Pass the column name used for columns in the cross-tab."
        assert (
            two.value.detail == "'TableType.TWO_WAY' cannot be used here: TWO_WAY tables must have a non-empty colvar."
        )
    with pytest.raises(TypeError):
        Table(TableType.ONE_WAY, "r")
    with pytest.raises(TypeError):
        Table.one_way("r")


def test_caller_sequences_are_copied_and_tables_compare_by_identity():
    cells, levels = [c("a")], ["a"]
    t = Table.one_way(rowvar="r", estimates=cells, rowvals=levels)
    cells.append(c("b"))
    levels.append("b")
    assert len(t.estimates) == 1 and t.rowvals == ["a"]
    assert Table.one_way(rowvar="r") != Table.one_way(rowvar="r")
    assert c("a") == c("a")


def test_freeze():
    t = two_way()
    for name in ("rowvar", "estimates", "alpha", "_decimals", "_frozen"):
        with pytest.raises(
            AttributeError, match=r"Table is frozen; use \.update\(\.\.\.\) to create a modified copy\."
        ):
            setattr(t, name, 1)
    with pytest.raises(AttributeError, match="Table is frozen; attributes cannot be deleted."):
        del t.stats
    t.decimals = 3
    t.print_width = 100
    assert (t.decimals, t.print_width) == (3, 100)
    assert not hasattr(t, "__dict__")


# --------------------------------------------------------------------------- records


@pytest.mark.parametrize(
    "level, row, col",
    [
        ("a__by__b", "a", "b"),
        ("a", "a", ""),
        ("a__by__b__by__c", "", ""),
        ("a__by__", "a", ""),
        (None, "", ""),
        (3, "3", ""),
        (3.0, "3", ""),
        (2.5, "2.5", ""),
        (-1, "-1", ""),
        (True, "true", ""),
    ],
)
def test_cell_from_param(level, row, col):
    p = ParamEst(y="v", y_level=level, est=0.25, se=0.05, cv=0.2, lci=0.15, uci=0.35)
    cell = CellEst.from_param(p)
    assert (cell.rowvar, cell.colvar) == (row, col)
    assert list(cell.to_dict()) == ["rowvar", "colvar", "est", "se", "cv", "lci", "uci"]
    assert cell.to_dict()["uci"] == 0.35


# --------------------------------------------------------------------------- decimals and width


def test_set_decimals_forms():
    t = two_way()
    assert t.set_decimals(2) is t and t.decimals == {k: 2 for k in M._DECIMAL_KEYS}
    assert t.set_decimals(2, cv=3).decimals == {"est": 2, "se": 2, "cv": 3, "lci": 2, "uci": 2}
    assert t.set_decimals(est=0).decimals == {"est": 0}
    assert t.set_decimals(2.7).decimals["uci"] == 2
    with pytest.raises(ValueError, match=r"Unknown key 'foo'; allowed: \('est', 'se', 'cv', 'lci', 'uci'\)"):
        t.set_decimals(1, foo=3)
    assert t.decimals == {"est": 2, "se": 2, "cv": 2, "lci": 2, "uci": 2}
    assert t.set_decimals().decimals is None


def test_decimals_property_and_resolution():
    t = two_way()
    for bad in (2.5, "2"):
        with pytest.raises(TypeError, match=r"decimals must be int \| dict\[str,int\] \| None"):
            t.decimals = bad
    conf = {"est": 0, "zzz": 9}
    t.decimals = conf
    assert t.decimals is conf
    Table.DECIMALS = 3
    assert t._decimals_map(4) == {"est": 0, "se": 4, "cv": 4, "lci": 4, "uci": 4}
    t.decimals = None
    assert t._decimals_map(4) == {k: 3 for k in M._DECIMAL_KEYS}
    Table.DECIMALS = None
    assert t._decimals_map(4) == {k: 4 for k in M._DECIMAL_KEYS}
    Table.DECIMALS = "x"
    with pytest.raises(AttributeError):
        t._decimals_map(4)


def test_print_width_and_style():
    t = two_way()
    with pytest.raises(ValueError, match="print_width must be > 20 or None"):
        t.print_width = 20
    t.print_width = 21
    assert t.print_width == 21
    t.print_width = 100.9
    assert t.print_width == 100
    t.print_width = "80"
    assert t.print_width == 80
    t.print_width = None
    assert t.print_width is None
    assert t.style() is t and t.decimals is None
    with pytest.raises(ValueError):
        t.style(decimals=2, print_width=10)
    assert t.decimals == 2


# --------------------------------------------------------------------------- copies


def test_update_copies_and_drops_presentation_settings():
    t = two_way(stats=STATS).set_decimals(2).style(print_width=50)
    u = t.update()
    assert u is not t and type(u) is Table
    assert (u.type, u.rowvar, u.colvar, u.alpha, u.stats) == (t.type, t.rowvar, t.colvar, t.alpha, t.stats)
    assert u.stats is t.stats and u.estimates == t.estimates and u.estimates is not t.estimates
    assert u.estimates[0] is t.estimates[0]
    assert u.decimals is None and u.print_width is None

    class Sub(Table):
        __slots__ = ()

    s = Sub.one_way(rowvar="r").update(alpha=0.1)
    assert type(s) is Sub and s.alpha == 0.1


def test_merge_rules():
    t = two_way(stats=None)
    f = t.fill_missing(rowvar="z", alpha=0.2, stats=STATS, estimates=[c("q")], colvar="other")
    assert f.rowvar == "z" and f.alpha == 0.2 and f.stats is STATS
    assert f.estimates == t.estimates and f.colvar == "sex"
    assert Table.one_way(rowvar="r").fill_missing(estimates=[c("q")]).estimates == []
    assert two_way(stats=STATS).fill_missing(stats=None).stats is STATS
    assert two_way(stats=STATS).set_stats(None).stats is None
    assert two_way(stats=STATS).update(stats=None).stats is None
    assert t.update(estimates=None).estimates == []
    assert t.update(rowvals=None).rowvals is None
    assert t.set_levels(rowvals=None).rowvals == ["a", "b"]
    assert t.set_levels(rowvals=("a", "b")).rowvals == ["a", "b"]
    assert t.update(estimates=iter([c("k")])).estimates[0].rowvar == "k"
    with pytest.raises(MethodError):
        t.update(colvar=None)
    with pytest.raises(MethodError):
        t.update(alpha=1.0)
    with pytest.raises(MethodError):
        Table.one_way(rowvar="r").fill_missing(colvar="c")
    assert t.colvar == "sex" and t.alpha == 0.05


def test_cell_shortcuts():
    t = two_way()
    extra = c("z", "x")
    u = t.add_estimate(extra)
    assert len(u.estimates) == 3 and u.estimates[-1] is extra and len(t.estimates) == 2
    assert t.extend_estimates([]).estimates == t.estimates
    assert len(t.extend_estimates(iter([extra, extra])).estimates) == 4
    p = ParamEst(y="v", y_level="a__by__b", est=0.25, se=0.05, cv=0.2, lci=0.15, uci=0.35)
    last = t.add_param(p).estimates[-1]
    assert (last.rowvar, last.colvar, last.est) == ("a", "b", 0.25)
    assert t.extend_params([]).estimates == t.estimates
    # one cell per level: a second estimate of a level replaces its cell, in its place
    again = ParamEst(y="v", y_level="a__by__b", est=0.5, se=0.05, cv=0.1, lci=0.4, uci=0.6)
    both = t.extend_params([p, again])
    assert [(x.rowvar, x.colvar, x.est) for x in both.estimates][-1:] == [("a", "b", 0.5)]
    assert len(both.estimates) == len(t.estimates) + 1


# --------------------------------------------------------------------------- conversions


def test_to_records_polars_and_dict():
    one = Table.one_way(rowvar="region", estimates=[c("a"), c("b")], rowvals=["a", "b"])
    recs = one.to_records()
    assert list(recs[0]) == ["rowvar", "colvar", "est", "se", "cv", "lci", "uci", "table_type", "alpha"]
    assert recs[0]["table_type"] == "One-Way" and recs[0]["alpha"] == 0.05
    assert one.to_records(include_meta=False) == [x.to_dict() for x in one.estimates]
    df = one.to_polars()
    assert df.columns == ["rowvar", "colvar", "est", "se", "lci", "uci", "table_type", "alpha"]
    assert df.height == 2
    empty = Table.one_way(rowvar="r").to_polars()
    assert empty.shape == (0, 0)

    d = one.to_dict()
    assert list(d) == ["type", "rowvar", "colvar", "alpha", "rowvals", "colvals", "estimates", "stats"]
    assert d["type"] == "ONE_WAY" and d["stats"] is None and d["colvals"] is None
    d["rowvals"].append("zzz")
    assert one.rowvals == ["a", "b"]
    st = two_way(stats=STATS).to_dict()["stats"]
    assert st["pearson_unadj"] == {"df": 1, "value": 3.0, "p_value": 0.08}
    assert st["pearson_adj"] == {"df_num": 1.0, "df_den": 9.0, "value": 1.5, "p_value": 0.25}
    assert st["lr_adj"] is None
    msgspec.json.encode(two_way(stats=STATS).to_dict())  # plain data throughout


def test_to_polars_reads_every_row_for_its_schema():
    cells = [CellEst("a", "", 1, 0, 0, 1, 1)] * 150 + [CellEst("b", "", 0.5, 0.1, 0.2, 0.3, 0.7)]
    df = Table.one_way(rowvar="r", estimates=cells).to_polars()
    assert df.schema["est"] == pl.Float64 and df["est"][-1] == 0.5


# --------------------------------------------------------------------------- level keys of the table module


def test_table_level_keys():
    assert M._numkey("1e3") == (0, 1000, None)
    assert M._numkey(" 7 ") == (0, 7, None) and M._numkey("1_000") == (0, 1000, None)
    assert M._numkey("-2.5") == (0, -2.5, None)
    assert M._numkey("inf") == (2, "inf", None) and M._numkey("nan") == (2, "nan", None)
    assert M._numkey("(1, 2]") == M._numkey("[1, 2)") == (1, 1.0, 2.0)
    assert M._numkey(" b") == (2, " b", None)
    assert M._norm_label(None) == "None" and M._norm_label(1.0) == "1.0" and M._norm_label(" a ") == "a"
    assert M._enum_label(TableType.ONE_WAY) == "One-Way" and M._enum_label(5) == "5"


@pytest.mark.parametrize(
    "levels, ok",
    [
        ([], True),
        (["1", "2", "10"], True),
        (["2", "2"], True),
        (["1", "(0, 5]", "x"], True),
        (["1", "10", "2"], False),
        (["b", "a"], False),
    ],
)
def test_levels_numerically_sorted(levels, ok):
    assert M._is_levels_numerically_sorted(levels) is ok


def test_level_index_key():
    assert M._level_index_key("a", ("b", "a")) == (0, 1, (0, 0))
    assert M._level_index_key("c", ("b", "a")) == (1, None, (2, "c"))
    assert M._level_index_key("3", None) == (1, None, (0, 3))
    # a text meets its own level: " a" and "a" are two levels
    assert M._level_index_key(" a", ("a", " a")) == (0, 1, (0, 0))
    assert M._level_index_key("a", (" a", "a")) == (0, 1, (0, 0))
    assert M._level_index_key("1", (1.0,)) == (1, None, (0, 1))
