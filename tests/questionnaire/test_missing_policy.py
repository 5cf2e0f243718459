import datetime as dt

import polars as pl
import pytest

from orvan.core.enumerations import MissingKind as MK
from orvan.questionnaire import labels as L
from orvan.questionnaire.labels import CategoryScheme

NAN = float("nan")


@pytest.fixture
def s9():
    return CategoryScheme("q", "q", {1: "Yes", 2: "No", 9: "Refused"}, missing={9})


@pytest.fixture
def kinds_scheme():
    return CategoryScheme("q", "q", {1: "Yes", 8: "DK", 9: "Refused"}, missing={8, 9}, missing_kinds={9: MK.REFUSED})


def test_is_missing_value_switches(s9):
    assert L.is_missing_value(None, scheme=None)
    assert not L.is_missing_value(None, scheme=None, treat_null=False)
    assert L.is_missing_value(NAN, scheme=None)
    assert not L.is_missing_value(NAN, scheme=None, treat_nan=False)
    assert L.is_missing_value(9, scheme=s9) and L.is_missing_value(9.0, scheme=s9)
    assert not L.is_missing_value(1, scheme=s9)
    assert not L.is_missing_value(9, scheme=s9, kinds=set())
    assert L.is_missing_value(None, scheme=s9, kinds=set()) and L.is_missing_value(NAN, scheme=s9, kinds=set())
    with pytest.raises(TypeError):
        L.is_missing_value([9], scheme=s9)


@pytest.mark.parametrize(
    "kinds, expected",
    [(None, {8, 9}), ({MK.REFUSED}, {9}), ({"refused"}, {9}), ({MK.DONT_KNOW}, set()), (set(), set())],
)
def test_is_missing_value_by_kind(kinds_scheme, kinds, expected):
    got = {c for c in (1, 8, 9) if L.is_missing_value(c, scheme=kinds_scheme, kinds=kinds)}
    assert got == expected


def test_recode_and_display(s9):
    seq = [1, 9, None]
    out = L.recode_for_analysis(seq, scheme=s9)
    assert out == [1, None, None] and out is not seq and seq == [1, 9, None]
    assert L.recode_for_analysis((x for x in [2, 9]), scheme=s9, kinds=set()) == [2, 9]
    assert L.display_text(None, scheme=s9) == ""
    assert L.display_text(NAN, scheme=s9, null_text="NA") == "NA"
    assert L.display_text(9, scheme=s9) == "Refused"
    assert L.display_text(3, scheme=s9) == "3"
    assert L.display_text(1, scheme=None) == "1"


@pytest.fixture
def frame():
    return pl.DataFrame(
        {
            "q1": [1, 2, 9, None, 8],
            "f": [1.0, NAN, 9.0, None, 2.0],
            "t": ["a", "9", None, "nan", "x"],
        }
    )


def test_polars_mask_on_frames(frame, s9, kinds_scheme):
    def mask(col, scheme, kinds=None):
        return frame.select(L.polars_mask(col, scheme, kinds).alias("m"))["m"].to_list()

    assert mask("q1", None) == [False, False, False, True, False]
    assert mask("q1", s9) == [False, False, True, True, False]
    assert mask("f", s9) == [False, True, True, True, False]
    assert mask(pl.col("f"), None) == [False, True, False, True, False]
    # text that is not a number is simply not NaN: the mask holds no nulls
    assert mask("t", None) == [False, False, True, True, False]
    assert mask("q1", kinds_scheme) == [False, False, True, True, True]
    assert mask("q1", kinds_scheme, {MK.REFUSED}) == [False, False, True, True, False]
    assert mask("q1", kinds_scheme, {MK.DONT_KNOW}) == [False, False, False, True, False]
    assert mask("q1", kinds_scheme, set()) == [False, False, False, True, False]
    # the mask can be negated safely in a filter
    kept = frame.filter(~L.polars_mask("t", None))
    assert kept["t"].to_list() == ["a", "9", "x"]


def test_polars_to_analysis_on_frames(frame, s9):
    out = frame.with_columns(L.polars_to_analysis("q1", s9))
    assert out.columns == frame.columns
    assert out["q1"].to_list() == [1, 2, None, None, 8]
    assert out["q1"].dtype == pl.Int64
    f = frame.select(L.polars_to_analysis("f", s9, alias="fa"))
    assert f.columns == ["fa"] and f["fa"].to_list() == [1.0, None, None, None, 2.0]
    e = frame.select(L.polars_to_analysis(pl.col("q1") * 1, s9))
    assert e.columns == ["q1"]


def test_polars_to_display_gives_text_labels(frame, s9):
    out = frame.select(L.polars_to_display("q1", s9))
    assert out.columns == ["q1_label"]
    assert out["q1_label"].dtype == pl.String
    assert out["q1_label"].to_list() == ["Yes", "No", "Refused", None, "8"]
    assert frame.select(L.polars_to_display(pl.col("q1"), s9)).columns == ["label"]
    assert frame.select(L.polars_to_display("q1", s9, alias="lab")).columns == ["lab"]
    assert frame.select(L.polars_to_display(pl.col("q1"), s9, alias="lab")).columns == ["lab"]
    plain = frame.select(L.polars_to_display("q1", None))["q1_label"]
    assert plain.dtype == pl.String and plain.to_list() == ["1", "2", "9", None, "8"]
    text_scheme = CategoryScheme("t", "t", {"a": "Alpha", "9": "Nine"})
    assert frame.select(L.polars_to_display("t", text_scheme))["t_label"].to_list() == [
        "Alpha",
        "Nine",
        None,
        "nan",
        "x",
    ]
    cat = pl.DataFrame({"c": pl.Series(["a", "b"], dtype=pl.Categorical)})
    assert cat.select(L.polars_to_display("c", text_scheme))["c_label"].to_list() == ["Alpha", "b"]


_YES_DK = CategoryScheme("q", "q", {"yes": "Yes", "dk": "Don't know"}, missing={"dk"})
_CODES_1_9 = CategoryScheme("n", "n", {1: "Yes", 9: "Refused"}, missing={9})


@pytest.mark.parametrize(
    "series, scheme, mask, analysis",
    [
        (pl.Series(["yes", "dk", None]), _YES_DK, [False, True, True], ["yes", None, None]),
        (pl.Series(["yes", "dk", None], dtype=pl.Categorical), _YES_DK, [False, True, True], ["yes", None, None]),
        (
            pl.Series(["yes", "dk", None], dtype=pl.Enum(["yes", "dk"])),
            _YES_DK,
            [False, True, True],
            ["yes", None, None],
        ),
        (pl.Series(["yes", "dk", None], dtype=pl.Categorical), None, [False, False, True], ["yes", "dk", None]),
        (pl.Series(["yes", "nan", None], dtype=pl.Categorical), None, [False, True, True], ["yes", None, None]),
        (pl.Series(["yes", "dk", None], dtype=pl.Enum(["yes", "dk"])), None, [False, False, True], ["yes", "dk", None]),
        (pl.Series([1, 9, None]), _CODES_1_9, [False, True, True], [1, None, None]),
        (pl.Series([1.0, NAN, 9.0, None]), _CODES_1_9, [False, True, True, True], [1.0, None, None, None]),
        (pl.Series([1.0, NAN, None]), None, [False, True, True], [1.0, None, None]),
        (pl.Series([[1], None]), None, [False, True], [[1], None]),
        (pl.Series([[1], None]), _YES_DK, [False, True], [[1], None]),
    ],
)
def test_mask_and_analysis_on_every_column_type(series, scheme, mask, analysis):
    # NaN is a float matter: other columns are screened for nulls and codes only
    df = pl.DataFrame({"q": series})
    assert df.select(L.polars_mask("q", scheme))["q"].to_list() == mask
    out = df.select(L.polars_to_analysis("q", scheme))
    assert out.columns == ["q"] and out["q"].to_list() == analysis


@pytest.mark.parametrize(
    "series, text",
    [
        (pl.Series([dt.timedelta(days=1), None]), [L.display_text(dt.timedelta(days=1), scheme=None), None]),
        (pl.Series([[1, 2], None]), ["[1, 2]", None]),
    ],
)
def test_display_of_types_without_a_text_cast(series, text):
    out = pl.DataFrame({"d": series}).select(L.polars_to_display("d", None))["d_label"]
    assert out.dtype == pl.String and out.to_list() == text
