"""Cleaning engine: output columns, coding, recoding, binning, renaming, name cleaning."""

from __future__ import annotations

import re

import polars as pl
import pytest

from orvan.core.design import Design, RepWeights
from orvan.core.enumerations import CaseStyle, EstMethod, LetterCase
from orvan.engine.wrangling.cleaning import (
    _apply_letter_case,
    _as_iterable,
    _bottom_and_top_code,
    _bottom_code,
    _cap_first_alpha,
    _categorize,
    _clean_names,
    _design_with_renamed_columns,
    _normalize_into,
    _recode,
    _rename,
    _target_name,
    _to_case,
    _top_code,
    _update_label_keys,
)
from orvan.questionnaire import Label

# ---------------------------------------------------------------------------
# Output-column rule
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "into, cols, expected",
    [
        (None, ["a"], None),
        ("out", ["a"], {"a": "out"}),
        ({"a": "x", "b": "", "c": None}, ["a", "b"], {"a": "x"}),
    ],
)
def test_normalize_into(into, cols, expected):
    assert _normalize_into(into, cols) == expected


def test_normalize_into_refusals():
    with pytest.raises(ValueError, match="into as a string is only valid when a single input column is provided."):
        _normalize_into("x", ["a", "b"])
    with pytest.raises(TypeError, match="into must be a string, a mapping, or None."):
        _normalize_into(3, ["a"])


def test_target_name_rules():
    df = pl.DataFrame({"a": [1], "orvan_b_x": [1]})
    assert _target_name(data=df, src_col="a", replace=True, into_map={"a": "zz"}, auto_suffix="x") == "a"
    assert _target_name(data=df, src_col="a", replace=False, into_map={"a": "zz"}, auto_suffix="x") == "zz"
    assert _target_name(data=df, src_col="a", replace=False, into_map=None, auto_suffix="x") == "orvan_a_x"
    with pytest.raises(
        ValueError, match=re.escape("Output column 'orvan_b_x' already exists. Choose a different name via into=.")
    ):
        _target_name(data=df, src_col="b", replace=False, into_map=None, auto_suffix="x")


def test_as_iterable():
    assert _as_iterable("abc") == ("abc",)
    assert _as_iterable(b"ab") == (b"ab",)
    lst = [1, 2]
    assert _as_iterable(lst) is lst
    assert _as_iterable(5) == (5,)
    assert _as_iterable(None) == (None,)
    d = {"k": 1}
    assert list(_as_iterable(d)) == ["k"]


# ---------------------------------------------------------------------------
# Top and bottom coding
# ---------------------------------------------------------------------------


def test_top_code_new_column_and_replace():
    df = pl.DataFrame({"age": [50, 65, 70, None]})
    out = _top_code(df, {"age": 65})
    assert out.columns == ["age", "orvan_age_top_coded"]
    assert out["orvan_age_top_coded"].to_list() == [50, 65, 65, None]
    assert out["age"].to_list() == [50, 65, 70, None]
    assert df.columns == ["age"]  # input untouched
    inplace = _top_code(df, {"age": 65}, replace=True)
    assert inplace.columns == ["age"] and inplace["age"].to_list() == [50, 65, 65, None]
    with pytest.raises(ValueError, match="orvan_age_top_coded' already exists"):
        _top_code(out, {"age": 65})


def test_bottom_code_and_float_bound_changes_type():
    df = pl.DataFrame({"x": [1, 5, 9]})
    out = _bottom_code(df, {"x": 2.5})
    assert out["orvan_x_bottom_coded"].to_list() == [2.5, 5.0, 9.0]
    assert out["orvan_x_bottom_coded"].dtype == pl.Float64


def test_empty_codes_return_the_frame_even_with_bad_into():
    df = pl.DataFrame({"x": [1]})
    assert _top_code(df, {}, into=3) is df


@pytest.mark.parametrize(
    "bounds, expected",
    [((0, 10), [0, 0, 5, 10, 10]), ((3, 3), [3, 3, 3, 3, 3]), ([0, 10], [0, 0, 5, 10, 10])],
)
def test_bottom_and_top_code_values(bounds, expected):
    df = pl.DataFrame({"x": [-5, 0, 5, 10, 15]})
    assert _bottom_and_top_code(df, {"x": bounds})["orvan_x_bottom_and_top_coded"].to_list() == expected


@pytest.mark.parametrize(
    "bounds, exc, msg",
    [
        ((10, 0), ValueError, "bottom must not be > top"),
        ([1], ValueError, "Bounds for 'x' must be a tuple or list of length 2 (bottom, top)."),
        (5, ValueError, "Bounds for 'x' must be a tuple or list of length 2 (bottom, top)."),
        ((None, 5), ValueError, "Both bottom and top values must be provided for 'x'."),
    ],
)
def test_bottom_and_top_code_bound_checks(bounds, exc, msg):
    with pytest.raises(exc, match=re.escape(msg)):
        _bottom_and_top_code(pl.DataFrame({"x": [1]}), {"x": bounds})


def test_coding_into_mapping_and_errors():
    df = pl.DataFrame({"a": [1, 9], "b": [2, 8]})
    out = _top_code(df, {"a": 5, "b": 5}, into={"a": "a_cap"})
    assert out.columns == ["a", "b", "a_cap", "orvan_b_top_coded"]
    # into names a itself: refused without replace, ignored with replace
    with pytest.raises(ValueError, match="'a' already exists"):
        _top_code(df, {"a": 5}, into={"a": "a"})
    assert _top_code(df, {"a": 5}, into={"a": "a"}, replace=True)["a"].to_list() == [1, 5]
    # two sources to the same output: second collides
    with pytest.raises(ValueError, match="'same' already exists"):
        _top_code(df, {"a": 5, "b": 5}, into={"a": "same", "b": "same"})
    with pytest.raises(ValueError, match="single input column"):
        _top_code(df, {"a": 5, "b": 5}, into="x", replace=True)
    with pytest.raises(KeyError, match="Column not found for top-code: 'zz'"):
        _top_code(df, {"a": 5, "zz": 1})
    with pytest.raises(KeyError, match="Column not found for bottom-code: 'zz'"):
        _bottom_code(df, {"zz": 1})
    with pytest.raises(KeyError, match="Column not found for clamp: 'zz'"):
        _bottom_and_top_code(df, {"zz": (0, 1)})


def test_coding_text_column_raises_polars_error():
    with pytest.raises(pl.exceptions.PolarsError):
        _top_code(pl.DataFrame({"s": ["a"]}), {"s": 1})


# ---------------------------------------------------------------------------
# Recoding
# ---------------------------------------------------------------------------


def test_recode_text_targets_on_integer_column_gives_text_column():
    df = pl.DataFrame({"x": [1, 2, 3, 5, None]})
    out = _recode(df, cols="x", recodes={"low": [1, 2], "high": [3]})
    col = out["orvan_x_recoded"]
    assert col.dtype == pl.String
    assert col.to_list() == ["low", "low", "high", "5", None]
    assert out["x"].to_list() == [1, 2, 3, 5, None]


def test_recode_integer_targets_and_latest_entry_wins():
    df = pl.DataFrame({"x": [1, 2, 3, 5, None]})
    out = _recode(df, "x", {10: [1, 2], 20: [3]})
    assert out["orvan_x_recoded"].to_list() == [10, 10, 20, 5, None]
    assert out["orvan_x_recoded"].dtype.is_integer()
    both = _recode(df, "x", {10: [1, 2], 20: [2, 3]})
    assert both["orvan_x_recoded"].to_list() == [10, 20, 20, 5, None]
    txt = _recode(df, "x", {"a": [1, 2], "b": [2]})
    assert txt["orvan_x_recoded"].to_list() == ["a", "b", "3", "5", None]


def test_recode_text_column_single_text_old_value_not_split():
    df = pl.DataFrame({"s": ["abc", "a", "b", None]})
    out = _recode(df, cols=["s"], recodes={"X": "abc", "Y": "b"})
    assert out["orvan_s_recoded"].to_list() == ["X", "a", "Y", None]
    assert out["orvan_s_recoded"].dtype == pl.String


def test_recode_empty_mapping_copies_column_and_several_columns():
    df = pl.DataFrame({"a": [1, 2], "b": [2, 3]})
    assert _recode(df, cols="a", recodes={})["orvan_a_recoded"].to_list() == [1, 2]
    assert _recode(df, cols="a", recodes={}, replace=True).equals(df)
    out = _recode(df, cols=["a", "b"], recodes={0: [2]})
    assert out["orvan_a_recoded"].to_list() == [1, 0]
    assert out["orvan_b_recoded"].to_list() == [0, 3]
    # varnames is used when cols is not given
    assert "orvan_a_recoded" in _recode(df, varnames="a", recodes={0: 1}).columns


def test_recode_refusals():
    df = pl.DataFrame({"a": [1]})
    with pytest.raises(ValueError, match="You must provide either `varnames` or `cols`."):
        _recode(df, recodes={1: 2})
    with pytest.raises(KeyError, match="recode: 'zz'"):
        _recode(df, cols=["a", "zz"], recodes={1: [2]})
    with pytest.raises(ValueError, match="single input column"):
        _recode(pl.DataFrame({"a": [1], "b": [1]}), cols=["a", "b"], recodes={}, into="x")


# ---------------------------------------------------------------------------
# Binning
# ---------------------------------------------------------------------------


def test_categorize_right_closed_and_left_closed():
    df = pl.DataFrame({"age": [0.0, 10, 18, 65, 70, None, 64.9]})
    right = _categorize(df, col="age", bins=[0, 18, 65])["orvan_age_categorized"].to_list()
    assert right == [None, "(0, 18]", "(0, 18]", "(18, 65]", None, None, "(18, 65]"]
    left = _categorize(df, "age", [0, 18, 65], right=False)["orvan_age_categorized"].to_list()
    assert left == ["[0, 18)", "[0, 18)", "[18, 65)", None, None, None, "[18, 65)"]


@pytest.mark.parametrize(
    "bins, label",
    [([0.0, 1.0], "(0.0, 1.0]"), ([0, 1], "(0, 1]"), ([0.0, 0.5], "(0.0, 0.5]"), ([0, float("inf")], "(0, inf]")],
)
def test_categorize_edge_formatting(bins, label):
    out = _categorize(pl.DataFrame({"v": [0.5]}), col="v", bins=bins)
    assert out["orvan_v_categorized"].to_list() == [label]
    assert out["orvan_v_categorized"].dtype == pl.Enum([label])


def test_categorize_labels_replace_and_into():
    df = pl.DataFrame({"v": [1, 5]})
    assert _categorize(df, col="v", bins=[0, 10], labels=["all"])["orvan_v_categorized"].to_list() == ["all", "all"]
    two = _categorize(df, col="v", bins=[0, 2, 10], labels=["lo", "hi"], replace=True)
    assert two.columns == ["v"] and two["v"].to_list() == ["lo", "hi"]
    assert _categorize(df, col="v", bins=[0, 10], into={"v": "band"}).columns == ["v", "band"]
    once = _categorize(df, col="v", bins=[0, 10])
    with pytest.raises(ValueError, match="'orvan_v_categorized' already exists"):
        _categorize(once, col="v", bins=[0, 10])


@pytest.mark.parametrize(
    "kwargs, exc, msg",
    [
        ({}, ValueError, "You must provide `col` (preferred) or `varname`)."),
        ({"col": "zz", "bins": [5]}, KeyError, "Column not found for categorize: 'zz'"),
        ({"col": "v", "bins": [5]}, ValueError, "Bins must contain at least two edges."),
        ({"col": "v"}, ValueError, "Bins must contain at least two edges."),
        (
            {"col": "v", "bins": [0, 1, 2], "labels": ["a", "b", "c"]},
            ValueError,
            "Labels must be one fewer than number of bin edges.",
        ),
        ({"col": "v", "bins": [0, 0, 1]}, ValueError, "Bin edges must be strictly increasing."),
    ],
)
def test_categorize_refusals(kwargs, exc, msg):
    with pytest.raises(exc, match=re.escape(msg)):
        _categorize(pl.DataFrame({"v": [1]}), **kwargs)


# ---------------------------------------------------------------------------
# Renaming and labels
# ---------------------------------------------------------------------------


def test_rename_checks_in_order():
    df = pl.DataFrame({"a": [1], "b": [2], "c": [3]})
    assert _rename(df, {}) is df
    assert _rename(df, {"a": "a"}).columns == ["a", "b", "c"]
    with pytest.raises(ValueError, match=re.escape("Duplicate destination names in renames: ['x', 'y', 'x']")):
        _rename(df, {"a": "x", "b": "y", "zz": "x"})
    with pytest.raises(KeyError, match=re.escape("Columns not found: ['zz']")):
        _rename(df, {"a": "b2", "zz": "c2"})
    assert _rename(df, {"a": "z"}).columns == ["z", "b", "c"]
    assert df.columns == ["a", "b", "c"]


def test_rename_repeated_source_keys_of_mapping_like():
    class Twice(dict):
        def __iter__(self):
            yield "a"
            yield "a"

        def __len__(self):
            return 2

    with pytest.raises(ValueError, match="Duplicate source column in renames mapping"):
        _rename(pl.DataFrame({"a": [1]}), Twice(a="b"))


def test_update_label_keys():
    l1, l2 = Label(label="one"), Label(label="two")
    assert _update_label_keys(None, {"a": "b"}) is None
    empty: dict = {}
    res = _update_label_keys(empty, {"a": "b"})
    assert res == {} and res is not empty
    out = _update_label_keys({"a": l1, "b": l2}, {"a": "c", "zz": "q"})
    assert list(out.items()) == [("c", l1), ("b", l2)]
    assert out["c"] is l1


# ---------------------------------------------------------------------------
# Design remapping
# ---------------------------------------------------------------------------


def test_design_with_renamed_columns():
    d = Design(stratum=("a", "b"), psu="p", wgt="w", pop_size="N")
    assert _design_with_renamed_columns(d, {}) is d
    same = _design_with_renamed_columns(d, {"zz": "q"})
    assert same == d and same is not d
    new = _design_with_renamed_columns(d, {"a": "x", "w": "weight", "N": "pop"})
    assert new.stratum == ("x", "b") and new.wgt == "weight" and new.pop_size == "pop" and new.psu == "p"


def test_design_rename_of_replicate_columns():
    rw = RepWeights(method=EstMethod.JACKKNIFE, prefix="RW", n_reps=3, df=2)
    d = Design(wgt="w", rep_wgts=rw)
    moved = _design_with_renamed_columns(d, {"RW1": "rw1", "RW2": "rw2", "RW3": "rw3"})
    assert moved.rep_wgts.columns == ["rw1", "rw2", "rw3"]
    assert moved.rep_wgts.method == EstMethod.JACKKNIFE and moved.rep_wgts.df == 2
    assert _design_with_renamed_columns(d, {"w": "w2"}).rep_wgts is rw
    with pytest.raises(ValueError, match="Replicate-weight columns must keep the form"):
        _design_with_renamed_columns(d, {"RW2": "other"})


# ---------------------------------------------------------------------------
# Name cleaning
# ---------------------------------------------------------------------------

S, K, C, P = CaseStyle.SNAKE, CaseStyle.KEBAB, CaseStyle.CAMEL, CaseStyle.PASCAL
LO, UP, TI, OR = LetterCase.LOWER, LetterCase.UPPER, LetterCase.TITLE, LetterCase.ORIGINAL
_SETTINGS = [(S, LO), (S, UP), (S, TI), (S, OR), (K, LO), (C, LO), (P, LO)]
_TABLE = {
    "First Name": ["first_name", "FIRST_NAME", "First_Name", "First_Name", "first-name", "firstName", "FirstName"],
    "GDP growth": ["gdp_growth", "GDP_GROWTH", "Gdp_Growth", "GDP_growth", "gdp-growth", "gdpGrowth", "GdpGrowth"],
    "2nd place": ["2nd_place", "2ND_PLACE", "2Nd_Place", "2nd_place", "2nd-place", "2ndPlace", "2NdPlace"],
    "first-name": ["firstname", "FIRSTNAME", "Firstname", "firstname", "firstname", "firstname", "Firstname"],
    "a.b": ["ab", "AB", "Ab", "ab", "ab", "ab", "Ab"],
    "Income ($)": ["income", "INCOME", "Income", "Income", "income", "income", "Income"],
    "CamelCase": ["camelcase", "CAMELCASE", "Camelcase", "CamelCase", "camelcase", "camelcase", "Camelcase"],
    "a__b": ["a_b", "A_B", "A_B", "a_b", "a-b", "aB", "AB"],
    "Größe": ["gr_e", "GR_E", "Gr_E", "Gr_e", "gr-e", "grE", "GrE"],
    "orvan_sample_weight": ["orvan_sample_weight"] * 7,
    "orvan_certainty_psu": ["orvan_certainty_psu"] * 7,
    "orvan_weight_x": [
        "orvan_weight_x",
        "ORVAN_WEIGHT_X",
        "Orvan_Weight_X",
        "orvan_weight_x",
        "orvan-weight-x",
        "orvanWeightX",
        "OrvanWeightX",
    ],
    "orvan_row_index": ["orvan_row_index"] * 7,
    "%%%": ["col_0"] * 7,
}


@pytest.mark.parametrize("name", list(_TABLE))
def test_clean_names_worked_examples(name):
    df = pl.DataFrame({name: [1]})
    got = [_clean_names(df, case_style=cs, letter_case=lc)[0].columns[0] for cs, lc in _SETTINGS]
    assert got == _TABLE[name]


@pytest.mark.parametrize(
    "name, kwargs, expected",
    [
        ("first-name", {"minimal": True}, "first_name"),
        ("a.b", {"minimal": True}, "a_b"),
        ("Q1.a", {"minimal": True}, "q1_a"),
        ("Q1.a", {}, "q1a"),
        ("a.b", {"remove": r"\."}, "ab"),
        ("a.b", {"remove": "z"}, "a_b"),
        ("a.b", {"remove": "z", "minimal": False}, "a_b"),
        ("First_Name", {"remove": "x", "case_style": C}, "First_Name"),
        ("First_Name", {"remove": "x", "letter_case": UP}, "First_Name"),
        ("First Name", {"remove": "x"}, "first_name"),
        ("First Name", {"remove": r"\s"}, "firstname"),
        ("über", {}, "ber"),
    ],
)
def test_clean_names_modes(name, kwargs, expected):
    assert _clean_names(pl.DataFrame({name: [1]}), **kwargs)[0].columns == [expected]


@pytest.mark.parametrize(
    "cols, finals",
    [
        (["A", "a"], ["a", "a_1"]),
        (["x", "X", "x_1"], ["x", "x_1", "x_1_1"]),
        (["%%", "col_0", "##", ""], ["col_0", "col_0_1", "col_1", "col_2"]),
        (["Age", "age"], ["age", "age_1"]),
        (["%", "#", "&", "col_1"], ["col_0", "col_1", "col_2", "col_1_1"]),
    ],
)
def test_clean_names_placeholders_and_uniqueness(cols, finals):
    df = pl.DataFrame({c: [1] for c in cols})
    out, mapping = _clean_names(df)
    assert out.columns == finals
    assert mapping == {o: n for o, n in zip(cols, finals) if o != n}


def test_clean_names_nothing_to_do_returns_same_frame():
    df = pl.DataFrame({"a": [1], "b_c": [2]})
    out, mapping = _clean_names(df)
    assert out is df and mapping == {}
    empty = pl.DataFrame()
    assert _clean_names(empty, case_style="bogus") == (empty, {})


def test_clean_names_exempt_and_kept_names_hold_their_names():
    # an earlier column cleaning to an exempt or kept name never takes it
    df = pl.DataFrame({"Orvan Row Index": [1], "orvan_row_index": [2], "Key Col": [3], "key_col": [4]})
    out, _mapping = _clean_names(df, keep=["key_col"])
    assert out.columns == ["orvan_row_index_1", "orvan_row_index", "key_col_1", "key_col"]
    kept = _clean_names(pl.DataFrame({"st_key": [1]}), case_style=P, keep=["st_key"])[0]
    assert kept.columns == ["st_key"]


def test_clean_names_refusals():
    df = pl.DataFrame({"a": [1]})
    with pytest.raises(ValueError, match="Unsupported case style: bogus"):
        _clean_names(df, case_style="bogus")
    with pytest.raises(ValueError, match="Unsupported letter case: bogus"):
        _clean_names(df, letter_case="bogus")
    # letter case is not examined for camel case
    assert _clean_names(df, case_style=C, letter_case="bogus")[0].columns == ["a"]
    # a word-less name reaches the letter-case step
    with pytest.raises(ValueError, match="Unsupported letter case"):
        _clean_names(pl.DataFrame({"%%": [1]}), letter_case="bogus")
    with pytest.raises(re.error):
        _clean_names(df, remove="(")
    # only exempt names: the bad pattern is never compiled
    assert _clean_names(pl.DataFrame({"orvan_row_index": [1]}), remove="(")[1] == {}


def test_case_helpers():
    assert _cap_first_alpha("2nd") == "2Nd" and _cap_first_alpha("123") == "123"
    assert _to_case(["", ""], S) == ""
    assert _apply_letter_case("ab-cd_ef", TI) == "Ab-Cd_Ef"
