"""Cross-tab view: one-statistic and composed forms, level order, gaps and fills."""

import polars as pl
import pytest

from orvan.categorical.table import CellEst, Table
from orvan.errors import MethodError


def c(r, col="", est=0.5, se=0.02, cv=0.04, lci=0.45, uci=0.55):
    return CellEst(r, col, est, se, cv, lci, uci)


def one_way(labels, **kw):
    return Table.one_way(rowvar="age", estimates=[c(x, est=i / 10) for i, x in enumerate(labels, 1)], **kw)


def two_way(**kw):
    cells = [c("a", "x", 0.1), c("a", "y", 0.2), c("b", "x", 0.3)]
    return Table.two_way(rowvar="region", colvar="sex", estimates=cells, **kw)


def test_empty_tables():
    for t in (Table.one_way(rowvar="r"), Table.two_way(rowvar="r", colvar="s")):
        out = t.crosstab("est")
        assert out.columns == ["r"] and out.height == 0 and out.schema["r"] == pl.Utf8


def test_one_way_one_statistic_sorted_levels():
    t = one_way(["10", "9", "b", "(0, 5]"])
    out = t.crosstab("est")
    assert out.columns == ["age", "est"]
    assert out["age"].to_list() == ["9", "10", "(0, 5]", "b"]
    assert out["est"].to_list() == [0.2, 0.1, 0.4, 0.3]
    assert t.crosstab(("est",)).equals(out)
    assert t.crosstab("est", precision=0, cellfmt="ci").equals(out)


def test_one_way_explicit_levels_and_fills():
    t = one_way(["a", "b", "zz"], rowvals=["b", "a", "q"])
    out = t.crosstab("est")
    assert out["age"].to_list() == ["b", "a", "q"] and out["est"].to_list() == [0.2, 0.1, None]
    assert t.crosstab("est", fill_missing=0)["est"].to_list() == [0.2, 0.1, 0.0]
    assert t.crosstab("est", fill_missing="-")["est"].to_list() == [0.2, 0.1, None]
    composed = t.crosstab(["est", "se"], fill_missing=0)
    assert composed["value"].to_list() == ["0.200 ± 0.020", "0.100 ± 0.020", "0"]
    # An empty level list takes the record levels unsorted.
    assert one_way(["b", "a"], rowvals=[]).crosstab("est")["age"].to_list() == ["b", "a"]


def test_numeric_levels_meet_their_labels():
    """A table of a numeric variable keeps its levels as numbers and its labels as texts."""
    t = one_way(["1", "2", "10"], rowvals=[1, 2, 10])
    out = t.crosstab("est")
    assert out["age"].to_list() == [1, 2, 10] and out["est"].to_list() == [0.1, 0.2, 0.3]
    t2 = Table.two_way(
        rowvar="g",
        colvar="k",
        estimates=[c("1", "2.5", 0.4), c("2", "1", 0.6)],
        rowvals=[1.0, 2.0],
        colvals=[1, 2.5, 7],
    )
    wide = t2.crosstab("est")
    assert wide.columns == ["g", "1", "2.5", "7"]
    assert wide.rows() == [(1.0, None, 0.4, None), (2.0, 0.6, None, None)]


def test_blank_padded_labels_are_levels_of_their_own():
    t = one_way([" a", "b", "a"])
    assert t.crosstab("est").rows() == [(" a", 0.1), ("a", 0.3), ("b", 0.2)]


@pytest.mark.parametrize(
    "stats, mode, cell",
    [
        (["est", "se"], "pm", "0.500 ± 0.020"),
        (["est", "se"], "PM", "0.500 ± 0.020"),
        (["est", "se"], "slash", "0.500/0.020"),
        (["est", "se"], "comma", "0.500, 0.020"),
        (["est", "lci", "uci"], "pm", "0.500 [0.450, 0.550]"),
        (["se", "est"], "auto", "0.500 ± 0.020"),
        (["est", "cv"], "auto", "0.500, 0.040"),
        (["est", "se", "lci", "uci"], None, "0.500 ± 0.020"),
        (["est", "se", "lci", "uci"], "", "0.500 ± 0.020"),
        (["est", "se", "lci", "uci"], "ci", "0.500 [0.450, 0.550]"),
        (["est", "se"], "weird", "0.500 ± 0.020"),
    ],
)
def test_composed_cells(stats, mode, cell):
    t = Table.one_way(rowvar="r", estimates=[c("a")])
    assert t.crosstab(stats, cellfmt=mode)["value"].to_list() == [cell]


def test_formatting_rounds_half_up_and_marks_gaps():
    t = Table.one_way(rowvar="r", estimates=[CellEst("a", "", 0.0125, None, float("nan"), 2.5, 1.0)])
    assert t.crosstab(["est", "se"])["value"].to_list() == ["0.013 ± NA"]
    assert t.crosstab(["lci", "cv"], precision=0, cellfmt="comma")["value"].to_list() == ["3, nan"]


@pytest.mark.parametrize("stats", [None, [], 5, ["est", None], b"est"])
def test_statistics_that_are_no_names_are_refused_naming_stats(stats):
    t = Table.one_way(rowvar="r", estimates=[CellEst("a", "", 0.5, 0.1, 0.2, 0.3, 0.7)])
    with pytest.raises(MethodError) as info:
        t.crosstab(stats)
    assert info.value.code == "INVALID_TYPE" and info.value.param == "stats" and info.value.where == "Table.crosstab"


def test_two_way_one_statistic():
    t = two_way(colvals=["y", "x", "z"])
    out = t.crosstab("est")
    assert out.columns == ["region", "y", "x", "z"]
    assert out.rows() == [("a", 0.2, 0.1, None), ("b", None, 0.3, None)]
    filled = t.crosstab("est", fill_missing=0)
    assert filled.rows() == [("a", 0.2, 0.1, 0.0), ("b", 0.0, 0.3, 0.0)]
    assert t.crosstab("est", fill_missing="-").rows() == out.rows()
    with pytest.raises(pl.exceptions.PolarsError):
        Table.two_way(rowvar="r", colvar="s", estimates=[c("a", "x"), c("a", "x")]).crosstab("est")


@pytest.mark.parametrize("stats", ["nothing", "EST", "est ", ["est", "deff"], ("se", "bogus")])
def test_unknown_statistic_is_refused_with_the_known_ones(stats):
    for t in (two_way(), Table.one_way(rowvar="r", estimates=[c("a")]), Table.one_way(rowvar="r")):
        with pytest.raises(ValueError, match="'est', 'se', 'cv', 'lci', 'uci'"):
            t.crosstab(stats)


def test_distinct_texts_give_distinct_rows():
    """Texts that read as one number or differ by blanks ("1", "1.0", "01";
    " a", "a "; "1e3", "1000") are distinct levels: one row each, under its text."""
    from orvan import Sample

    raw = ["1", "1.0", "01", "2", " a", "a ", "1e3", "1000"]
    frame = pl.DataFrame({"v": raw, "k": list("xyxyxyxy")})
    one = Sample(frame).categorical.tabulate("v")
    out = one.crosstab("est")
    assert out.rows() == [(v, 0.125) for v in sorted(raw)]
    assert one.crosstab(["est", "se"]).height == 8
    two = Sample(frame).categorical.tabulate("v", "k")
    wide = two.crosstab("est", fill_missing=0)
    assert wide["v"].to_list() == sorted(raw)
    assert wide.select(pl.sum_horizontal("x", "y")).to_series().to_list() == [0.125] * 8
    assert dict(zip(wide["v"], wide["y"])) == {v: (0.125 if i % 2 else 0.0) for i, v in enumerate(raw)}


def test_two_way_composed():
    t = two_way(colvals=["x", "y", "z"])
    out = t.crosstab(["est", "se"])
    assert out.columns == ["region", "x", "y", "z"]
    assert out.schema["x"] == pl.Utf8 and out.schema["z"] == pl.Float64
    assert out.rows() == [("a", "0.100 ± 0.020", "0.200 ± 0.020", None), ("b", "0.300 ± 0.020", None, None)]
    assert t.crosstab(["est", "se"], fill_missing="-").rows()[1] == ("b", "0.300 ± 0.020", "-", None)
    assert t.crosstab(["est", "se"], fill_missing=0).rows()[1] == ("b", "0.300 ± 0.020", None, 0.0)


def test_two_way_sorted_columns_and_rows():
    cells = [c("10", "(5, 9]", 0.1), c("9", "(0, 5]", 0.2), c("9", "b", 0.3)]
    t = Table.two_way(rowvar="r", colvar="s", estimates=cells)
    out = t.crosstab("est")
    assert out.columns == ["r", "(0, 5]", "(5, 9]", "b"]
    assert out["r"].to_list() == ["9", "10"]
    assert t.crosstab("est", by="ignored").equals(out)


@pytest.mark.parametrize("name", ["est", "value", "rowvar", "colvar", "__cell__", "x"])
def test_any_variable_name(name):
    """The row column is named after the variable whatever its name; a
    statistic or level column of that name takes a trailing "_"."""
    one = Table.one_way(rowvar=name, estimates=[c("a", est=0.1), c("b", est=0.2)])
    taken = name + "_"
    single = one.crosstab("est")
    assert single.columns == [name, taken if name == "est" else "est"]
    assert single.rows() == [("a", 0.1), ("b", 0.2)]
    composed = one.crosstab(["est", "se"])
    assert composed.columns == [name, taken if name == "value" else "value"]
    assert composed.rows() == [("a", "0.100 ± 0.020"), ("b", "0.200 ± 0.020")]
    cells = [c("a", "x", 0.1), c("b", "rowvar", 0.2), c("c", name, 0.3)]
    two = Table.two_way(rowvar=name, colvar="k", estimates=cells)
    levels = ["rowvar", "x"] if name in ("rowvar", "x") else sorted([name, "rowvar", "x"])
    want = [name, *(taken if lev == name else lev for lev in levels)]
    for stats in ("est", ["est", "se"]):
        wide = two.crosstab(stats, fill_missing="-")
        assert wide.columns == want
        assert wide[name].to_list() == ["a", "b", "c"]


def test_variable_named_like_a_statistic_in_a_sample():
    from orvan import Design, Sample

    s = Sample(pl.DataFrame({"est": ["1", "2", "2"], "w": [1.0, 1, 2]}), Design(wgt="w"))
    assert s.categorical.tabulate("est").crosstab("est").rows() == [("1", 0.25), ("2", 0.75)]
