"""Tables survive pickling and copying; numeric levels keep their labels everywhere."""

import copy
import pickle

import polars as pl
import pytest

from orvan import CellEst, Design, ParamEst, Sample
from orvan.categorical import Table

T = pl.DataFrame(
    {
        "st": [1] * 6 + [2] * 6,
        "psu": [1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4],
        "w": [1.0, 2, 1, 2, 1, 3, 1, 1, 2, 2, 1, 1],
        "r": list("aababaababaa"),
        "c": ["x", "y", "x", "z", "y", "x", "y", "x", "z", "y", "x", "y"],
        "n": [3, 3, 1, 2, 1, 3, 3, 1, 2, 2, 1, 3],
    }
)


def tab(*v, **k):
    return Sample(T, Design(stratum="st", psu="psu", wgt="w")).categorical.tabulate(*v, **k)


@pytest.mark.parametrize(
    "clone",
    [lambda t: pickle.loads(pickle.dumps(t)), copy.deepcopy, copy.copy],
    ids=["pickle", "deepcopy", "copy"],
)
def test_table_round_trips(clone):
    t = tab("r", "c", alpha=0.1)
    t.set_decimals(2, cv=3)
    t.print_width = 61
    u = clone(t)
    assert type(u) is Table and u is not t
    for name in ("type", "rowvar", "colvar", "alpha", "rowvals", "colvals", "estimates", "stats"):
        assert getattr(u, name) == getattr(t, name), name
    assert u.decimals == t.decimals and u.print_width == 61
    assert str(u) == str(t)
    with pytest.raises(AttributeError, match="Table is frozen"):
        u.alpha = 0.2
    with pytest.raises(AttributeError, match="Table is frozen"):
        del u.stats


def test_numeric_param_levels_take_the_table_label():
    one_way = tab("n")
    labels = [c.rowvar for c in one_way.estimates]
    assert labels == ["1", "2", "3"]
    added = one_way.add_param(ParamEst(y="n", y_level=3, est=0.25, se=0.01, cv=0.04, lci=0.2, uci=0.3))
    # level 3 is the table's "3": its cell is replaced in place, never held twice
    assert [(c.rowvar, c.colvar) for c in added.estimates] == [("1", ""), ("2", ""), ("3", "")]
    assert added.estimates[-1].est == 0.25 and one_way.estimates[-1].est != 0.25
    more = one_way.extend_params(
        [ParamEst(y="n", y_level=v, est=0.25, se=0.01, cv=0.04, lci=0.2, uci=0.3) for v in (2.0, 2.5)]
    )
    assert [(c.rowvar, c.est) for c in more.estimates][1:] == [
        ("2", 0.25),
        ("3", one_way.estimates[2].est),
        ("2.5", 0.25),
    ]
    cell = CellEst.from_param(ParamEst(y="age", y_level=3, est=0.25, se=0.01, cv=0.04, lci=0.2, uci=0.3))
    assert (cell.rowvar, cell.colvar) == ("3", "")


def test_crosstab_finds_a_level_written_with_an_exponent():
    v = pl.DataFrame(
        {"psu": [1, 2, 3, 4, 5, 6], "w": [1.0, 2, 1, 2, 1, 3], "v": ["1e3", "2.50", "1e3", "2.50", "1e3", "x"]}
    )
    t = Sample(v, Design(psu="psu", wgt="w")).categorical.tabulate("v")
    got = dict(t.crosstab("est").rows())
    # each text under its own label
    assert [c.rowvar for c in t.estimates] == ["2.50", "1e3", "x"]
    assert got == pytest.approx({"1e3": 0.3, "2.50": 0.4, "x": 0.3})


def _param(level):
    return ParamEst(y="v", y_level=level, est=0.1, se=0.01, cv=0.1, lci=0.0, uci=0.2)


@pytest.mark.parametrize(
    "level, row, col",
    [
        # numbers as a table labels them, texts as they stand
        (1.5, "1.5", ""),
        (2.0, "2", ""),
        ("1.50", "1.50", ""),
        (" 2.0 ", " 2.0 ", ""),
        ("1.50__by__007", "1.50", "007"),
        (" a__by__1e3", " a", "1e3"),
        (10**17 + 1, "100000000000000001", ""),
        ("100000000000000001__by__-0", "100000000000000001", "-0"),
    ],
)
def test_param_levels_take_the_table_label(level, row, col):
    cell = CellEst.from_param(_param(level))
    assert (cell.rowvar, cell.colvar) == (row, col)


def test_added_param_meets_the_tables_level():
    t = Sample(pl.DataFrame({"v": ["1.5", "2.50", "3"]})).categorical.tabulate("v")
    assert [c.rowvar for c in t.estimates] == ["1.5", "2.50", "3"]
    added = t.add_param(_param("2.50"))
    # the level the table holds: its cell replaced in place, one cell per level
    assert [c.rowvar for c in added.estimates] == ["1.5", "2.50", "3"]
    assert added.estimates[1].est == 0.1 and added.crosstab("est")["est"].to_list()[1] == 0.1
    # another text is another level
    assert {c.rowvar for c in t.add_param(_param("1.50")).estimates} == {"1.5", "1.50", "2.50", "3"}
    n = Sample(pl.DataFrame({"v": [1.5, 2.5, 3.0]})).categorical.tabulate("v")
    assert [c.rowvar for c in n.add_param(_param(3.0)).estimates] == ["1.5", "2.5", "3"]


BIG = 10**16


@pytest.mark.parametrize("dtype", [pl.Int64, pl.UInt64, pl.String])
def test_distinct_big_integers_are_distinct_levels(dtype):
    ids = pl.Series("v", [BIG + 1, BIG, BIG + 1, 7]).cast(dtype)
    other = pl.Series("c", [10 * BIG + 1, 10 * BIG, 10 * BIG, 10 * BIG + 1]).cast(dtype)
    s = Sample(pl.DataFrame([ids, other]))
    one = s.categorical.tabulate("v")
    assert [(c.rowvar, c.est) for c in one.estimates] == [("7", 0.25), (str(BIG), 0.25), (str(BIG + 1), 0.5)]
    assert len(s.estimation.prop("v").estimates) == 3
    two = s.categorical.tabulate("v", "c")
    assert [(c.rowvar, c.colvar) for c in two.estimates] == [
        ("7", str(10 * BIG + 1)),
        (str(BIG), str(10 * BIG)),
        (str(BIG + 1), str(10 * BIG)),
        (str(BIG + 1), str(10 * BIG + 1)),
    ]
    # the tests see a 3 x 2 table
    assert two.stats.pearson_unadj.df == 2
    assert two.crosstab("est").height == 3


def test_text_level_of_thousands_of_digits():
    big = "9" * 5000
    s = Sample(pl.DataFrame({"v": [big, big + "8", "1", big], "c": ["a", "b", "a", "b"]}))
    props = s.estimation.prop("v").estimates
    assert [p.est for p in props] == pytest.approx([0.25, 0.5, 0.25])
    one = s.categorical.tabulate("v")
    assert [c.rowvar for c in one.estimates] == ["1", big, big + "8"]
    assert [c.est for c in one.estimates] == pytest.approx([0.25, 0.5, 0.25])
    two = s.categorical.tabulate("v", "c")
    assert [c.rowvar for c in two.estimates] == ["1", big, big, big + "8"]


def test_unsigned_values_beyond_int64_are_distinct_levels():
    top = 2**64 - 1
    u = pl.Series("u", [top, top - 1, 2**63 + 1, top, 1, 2**63 + 1], dtype=pl.UInt64)
    v = pl.Series("v", [top, top, 2**63, 2**63, 1, 1], dtype=pl.UInt64)
    g = pl.Series("g", [top, None, top, 1, None, 1], dtype=pl.UInt64)
    s = Sample(pl.DataFrame([u, v, g, pl.Series("y", [1.0, 2, 3, 4, 5, 6])]))
    want = ["1", str(2**63 + 1), str(top - 1), str(top)]
    one = s.categorical.tabulate("u")
    assert [c.rowvar for c in one.estimates] == want
    assert [c.est for c in one.estimates] == pytest.approx([1 / 6, 1 / 3, 1 / 6, 1 / 3])
    props = s.estimation.prop("u").estimates
    assert [p.est for p in props] == pytest.approx([1 / 6, 1 / 3, 1 / 6, 1 / 3])
    two = s.categorical.tabulate("u", "v")
    assert {(c.rowvar, c.colvar) for c in two.estimates if c.est > 0} == {
        (str(top), str(top)),
        (str(top - 1), str(top)),
        (str(2**63 + 1), str(2**63)),
        (str(top), str(2**63)),
        (str(2**63 + 1), "1"),
        ("1", "1"),
    }
    means = s.estimation.mean("y", by="v").estimates
    assert [(m.by_level, m.est) for m in means] == [((1,), 5.5), ((2**63,), 3.5), ((top,), 1.5)]
    means = s.estimation.mean("y", by="g", drop_nulls=True).estimates
    assert [(m.by_level, m.est) for m in means] == [((1,), 5.0), ((top,), 2.0)]
