"""Sample construction, design keys, validation, access, cloning and properties."""

from __future__ import annotations

import random
import warnings

import numpy as np
import polars as pl
import pytest

from orvan.core.constants import _INTERNAL_CONCAT_SUFFIX, ORVAN_ROW_INDEX, ORVAN_WEIGHT
from orvan.core.design import Design, RepWeights
from orvan.core.enumerations import EstMethod, MeasurementType
from orvan.core.sample import FLOAT_DTYPES, INTEGER_DTYPES, Sample
from orvan.core.warnings import Severity, WarningStore

# Samples with singleton strata, null design values or negative weights are built here on purpose.
pytestmark = pytest.mark.design_warnings

SKEY = "stratum" + _INTERNAL_CONCAT_SUFFIX
PKEY = "psu" + _INTERNAL_CONCAT_SUFFIX
SSKEY = "ssu" + _INTERNAL_CONCAT_SUFFIX


@pytest.fixture
def frame() -> pl.DataFrame:
    return pl.DataFrame(
        {
            "region": ["N", "N", "N", "S", "S", "S"],
            "urban": ["y", "y", None, "n", "n", "n"],
            "psu": [1, 1, 2, 3, 4, 4],
            "w": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
            "y": [1.0, float("nan"), 3.0, 4.0, 5.0, 6.0],
        }
    )


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------


def test_sample_without_design(frame):
    s = Sample(frame)
    assert s._design == Design(row_index=ORVAN_ROW_INDEX)
    assert s._fpc == 1 and s.fpc == 1
    assert s._internal_design == {"stratum": None, "psu": None, "ssu": None, "suffix": _INTERNAL_CONCAT_SUFFIX}
    assert s._data.columns == [ORVAN_ROW_INDEX, *frame.columns]
    assert s._data[ORVAN_ROW_INDEX].to_list() == list(range(6))
    assert s._singletons is None
    assert s.labels is None
    assert isinstance(s.warnings, WarningStore) and len(s.warnings) == 0
    assert s._print_width is None


def test_design_without_groups_adds_no_keys(frame):
    s = Sample(frame, Design(wgt="w"))
    assert s._data.columns == [ORVAN_ROW_INDEX, *frame.columns]
    assert s._internal_design["stratum"] is None and s._internal_design["psu"] is None


def test_two_column_stratum_key_and_caller_objects_untouched(frame):
    design = Design(stratum=("region", "urban"), psu="psu", wgt="w")
    s = Sample(frame, design)
    assert s._data.columns[-2:] == [SKEY, PKEY]
    assert s._internal_design == {"stratum": SKEY, "psu": PKEY, "ssu": None, "suffix": _INTERNAL_CONCAT_SUFFIX}
    assert s._data.schema[SKEY] == pl.Categorical
    keys = s._data[SKEY].cast(pl.String).to_list()
    assert keys[2] == "N__by____Null__"
    assert keys[0] == "N__by__y"
    assert s._data[PKEY].cast(pl.String).to_list() == ["1", "1", "2", "3", "4", "4"]
    # NaN became null inside the sample only
    assert s._data["y"].null_count() == 1
    assert frame["y"].is_nan().sum() == 1
    assert design.row_index is None and s._design.row_index == ORVAN_ROW_INDEX
    assert s._design is not design


def test_missing_key_column_fails_in_key_builder(frame):
    with pytest.raises(KeyError) as ei:
        Sample(frame, Design(stratum="region2", wgt="nope"))
    msg = ei.value.args[0]
    assert msg.startswith("group 'stratum' references missing columns ['region2']; available: [")
    assert str(sorted([ORVAN_ROW_INDEX, *frame.columns])) in msg


def test_existing_row_index_kept_and_other_row_index(frame):
    f = frame.with_columns(pl.Series(ORVAN_ROW_INDEX, [10, 11, 12, 13, 14, 15]))
    s = Sample(f)
    assert s._data[ORVAN_ROW_INDEX].to_list() == [10, 11, 12, 13, 14, 15]
    s2 = Sample(frame.with_columns(rid=pl.lit(1) + pl.int_range(6)), Design(row_index="rid"))
    assert s2._design.row_index == "rid"
    assert ORVAN_ROW_INDEX in s2._data.columns
    with pytest.raises(ValueError, match=r"^Design.row_index 'rid' not found in data columns.$"):
        Sample(frame, Design(row_index="rid"))


# ---------------------------------------------------------------------------
# Keys
# ---------------------------------------------------------------------------


def _keys(s: Sample, group: str = "stratum") -> list[str]:
    return s._data[s._internal_design[group]].cast(pl.String).to_list()


@pytest.mark.parametrize(
    "rows",
    [
        [("x__by__y", "z"), ("x", "y__by__z")],  # separator inside a value
        [(None, "a"), ("__Null__", "a")],  # a real "__Null__" against a null
        [("a", None), ("a", "__Null__")],
        [("a_", "b"), ("a", "_b")],
        [("", "__by__"), ("__by__", "")],
        [("\\", "x"), ("\\\\", "x")],
    ],
)
def test_distinct_combinations_get_distinct_keys(rows):
    df = pl.DataFrame({"a": [r[0] for r in rows], "b": [r[1] for r in rows]}, schema={"a": pl.String, "b": pl.String})
    s = Sample(df, Design(stratum=("a", "b")))
    keys = _keys(s)
    assert len(set(keys)) == len(rows)
    # hence no merged strata
    assert s.n_strata == len(rows)


@pytest.mark.parametrize(
    "data, design",
    [
        ({"h": [0.0, -0.0, 1.0, 1.0]}, dict(stratum="h")),
        ({"h": pl.Series([0.0, -0.0, 1.0, 1.0], dtype=pl.Float32)}, dict(stratum="h")),
        ({"h": [0.0, -0.0, 1.0, 1.0], "g": ["a", "a", "b", "b"]}, dict(stratum=("g", "h"))),
        ({"p": [0.0, -0.0, 1.0, 1.0]}, dict(psu="p")),
        ({"g": ["a"] * 4, "p": [0.0, 1.0, 2.0, 2.0], "q": [0.0, -0.0, 1.0, 1.0]}, dict(stratum="g", psu="p", ssu="q")),
    ],
    ids=["stratum", "float32-stratum", "two-column-stratum", "psu", "ssu"],
)
def test_values_polars_counts_equal_share_a_key(data, design):
    # -0.0 == 0.0: one stratum (or unit) of two rows, not two singletons
    df = pl.DataFrame(data).with_columns(y=pl.Series([1.0, 2.0, 3.0, 4.0]))
    s = Sample(df, Design(**design))
    group = "ssu" if "ssu" in design else "psu" if "psu" in design else "stratum"
    keys = _keys(s, group)
    assert keys[0] == keys[1] and len(set(keys)) == 2
    assert s._singletons is None
    assert s.singleton.keys() == []
    assert s.singleton.skip().data.height == 4
    assert s.singleton.raise_error() is None


def test_keys_injective_on_random_tricky_values():
    rng = random.Random(7)
    alphabet = ["_", "b", "y", "N", "u", "l", "\\", "a"]
    vals = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6))) for _ in range(60)]
    vals += ["__Null__", "__by__", "_", "__", "__N", None]
    combos = list({(rng.choice(vals), rng.choice(vals)) for _ in range(3000)})
    df = pl.DataFrame(
        {"a": [c[0] for c in combos], "b": [c[1] for c in combos]}, schema={"a": pl.String, "b": pl.String}
    )
    s = Sample(df, Design(stratum=("a", "b")))
    assert len(set(_keys(s))) == len(combos)
    # one-column keys are injective too
    single = pl.DataFrame({"a": vals}).unique()
    s1 = Sample(single, Design(stratum="a"))
    assert len(set(_keys(s1))) == single.height


def test_ordinary_values_keep_readable_keys():
    df = pl.DataFrame({"r": ["North", "South", None], "n": [3, 3, 4]})
    s = Sample(df, Design(stratum="r", psu="n"))
    assert _keys(s) == ["North", "South", "__Null__"]
    assert _keys(s, "psu") == ["3", "3", "4"]


def test_to_cols_and_dedup():
    assert Sample._to_cols(None) == []
    assert Sample._to_cols("a") == ["a"]
    assert Sample._to_cols(("a", "a")) == ["a", "a"]
    with pytest.raises(TypeError, match=r"^column names must be str; item 1 has type int$"):
        Sample._to_cols(["a", 3])
    with pytest.raises(TypeError, match=r"^invalid column spec: \{'a'\}$"):
        Sample._to_cols({"a"})
    with pytest.raises(ValueError, match="column names must not be empty strings"):
        Sample._to_cols("")
    assert Sample._dedup_preserve_order(["b", "a", "b", "c", "a"]) == ["b", "a", "c"]


def test_concatenate_cols_variants(frame):
    s = Sample(frame)
    assert s._concatenate_cols(frame) is frame
    same = s._concatenate_cols(frame, g=[])
    assert same.columns == frame.columns
    lazy = s._concatenate_cols(frame.lazy(), g=["region", "urban"])
    assert isinstance(lazy, pl.LazyFrame)
    out = lazy.collect()
    assert out["g_key"].cast(pl.String).to_list()[2] == "N__by__∅"
    dropped = s._concatenate_cols(frame, g=["region"], drop_original=True, categorical=False)
    assert "region" not in dropped.columns and dropped.schema["g_key"] == pl.String


def test_design_arrays(frame):
    s = Sample(frame)
    f, arrs = s._design_arrays_from_concat(data=frame, design=Design())
    assert list(arrs) == ["stratum", "psu", "ssu", "by"]
    assert arrs["stratum"] is None and arrs["ssu"] is None and arrs["by"] is None
    assert arrs["psu"].tolist() == list(range(6))
    f, arrs = s._design_arrays_from_concat(data=frame, design=Design(stratum="region", psu="psu"), by="region")
    assert arrs["by"].tolist() == frame["region"].to_list()
    assert ("by" + _INTERNAL_CONCAT_SUFFIX) in f.columns
    assert arrs["psu"].tolist() == ["1", "1", "2", "3", "4", "4"]


@pytest.mark.parametrize(
    "data, design, expected",
    [
        ({"st": ["A", "A", "A", "B", "B"], "p": [1, 1, 2, 3, 3]}, dict(stratum="st", psu="p"), [{SKEY: "B"}]),
        ({"st": ["A", "A", "A", "B", "B"], "p": [1, 1, 2, 3, 4]}, dict(stratum="st", psu="p"), None),
        ({"st": ["A", "A", "B"], "p": [1, 2, 3]}, dict(stratum="st"), [{SKEY: "B"}]),
        ({"st": ["A", "A", "B"], "p": [1, 1, 3]}, dict(psu="p"), [{PKEY: "3"}]),
        ({"st": ["A", "A", "B"], "p": [1, 1, 3]}, dict(), None),
    ],
)
def test_singleton_detection(data, design, expected):
    s = Sample(pl.DataFrame(data), Design(**design))
    assert s._singletons == expected


# ---------------------------------------------------------------------------
# Validation
# ---------------------------------------------------------------------------


def _base() -> pl.DataFrame:
    return pl.DataFrame(
        {
            "w": [1.0, 2.0, 3.0],
            "p": [0.1, 0.2, 0.3],
            "h": pl.Series([1, 1, 2], dtype=pl.UInt8),
            "m": [1.0, 2.0, 3.0],
            "N": [10, 10, 10],
            "rep1": [1.0, 1.0, 1.0],
            "rep2": [1.0, 1.0, 1.0],
            "rep3": [1.0, 1.0, 1.0],
        }
    )


RW3 = RepWeights(method=EstMethod.BRR, prefix="rep", n_reps=3)


@pytest.mark.parametrize(
    "mutate, design, exc, msg",
    [
        (None, dict(wgt="wx", prob="px"), ValueError, "Design references columns not found in data: ['wx', 'px']"),
        (
            lambda f: f.drop("rep2"),
            dict(rep_wgts=RW3),
            ValueError,
            "Design references columns not found in data: ['rep2']",
        ),
        (
            lambda f: f.with_columns(pl.col("rep1", "rep2", "rep3").cast(pl.String)),
            dict(rep_wgts=RW3),
            TypeError,
            "Replicate weight columns must be numeric; got non-numeric types for: ['rep1', 'rep2', 'rep3']",
        ),
        (lambda f: f.with_columns(w=pl.lit(True)), dict(wgt="w"), TypeError, "Weight column 'w' must be numeric."),
        (
            lambda f: f.with_columns(pl.col("p").cast(pl.Decimal(10, 2))),
            dict(prob="p"),
            TypeError,
            "'prob' column 'p' must be numeric.",
        ),
        (lambda f: f.with_columns(m=pl.lit("x")), dict(mos="m"), TypeError, "'mos' column 'm' must be numeric."),
        (
            lambda f: f.with_columns(pl.col("h").cast(pl.Float64)),
            dict(hit="h"),
            TypeError,
            "'hit' column 'h' must be an integer dtype.",
        ),
        (
            lambda f: f.with_columns(N=pl.lit("x")),
            dict(pop_size="N"),
            TypeError,
            "'pop_size' column 'N' must be numeric.",
        ),
        (
            lambda f: f.with_columns(rid=pl.Series([1, None, 1])),
            dict(row_index="rid"),
            ValueError,
            "row_index contains nulls.",
        ),
        (
            lambda f: f.with_columns(rid=pl.Series([1, 1, 2])),
            dict(row_index="rid"),
            ValueError,
            "row_index must be unique: the column 'rid' repeats its values, and Design's first field is "
            "row_index. This design reads Design(row_index='rid'): a column given by position lands in the "
            "field of that position (row_index, stratum, wgt, prob, hit, mos, psu, ssu, pop_size). Name each "
            'field: Design(stratum="...", psu="...", wgt="...").',
        ),
        # selection probabilities lie in (0, 1]; a null is a missing weight
        *[
            (
                lambda f, v=v: f.with_columns(p=pl.Series([0.5, v, v])),
                dict(prob="p"),
                ValueError,
                "'prob' column 'p' must hold probabilities in (0, 1]; 2 value(s) are outside",
            )
            for v in (0.0, 2.0, -0.5, float("inf"))
        ],
        (
            lambda f: f.with_columns(p=pl.Series([0.5, 0.0, None])),
            dict(wgt="w", prob="p"),
            ValueError,
            "'prob' column 'p' must hold probabilities in (0, 1]; 1 value(s) are outside",
        ),
        # type checks come before the row-index checks
        (
            lambda f: f.with_columns(rid=pl.Series([1, 1, 2]), w=pl.lit("a")),
            dict(row_index="rid", wgt="w"),
            TypeError,
            "Weight column 'w' must be numeric.",
        ),
    ],
)
def test_validation_errors(mutate, design, exc, msg):
    f = _base() if mutate is None else mutate(_base())
    with pytest.raises(exc) as ei:
        Sample(f, Design(**design))
    assert str(ei.value) == msg


def _prob_frame() -> pl.DataFrame:
    return pl.DataFrame(
        {"y": [1.0, 2.0, 3.0, 10.0], "g": ["a", "a", "b", "b"], "h": ["x", "y", "x", "y"], "p": [0.5, 0.5, 0.5, 0.1]}
    )


def _prob_samples(route: str) -> tuple[Sample, Sample]:
    df = _prob_frame()
    written = Sample(df.with_columns(w=1 / pl.col("p")), Design(wgt="w"))
    if route == "construction":
        return Sample(df, Design(prob="p")), written
    return Sample(df).set_design(Design(prob="p")), written


@pytest.mark.parametrize("route", ["construction", "set_design"])
@pytest.mark.parametrize(
    "measure",
    [
        lambda s: s.estimation.mean("y").to_polars().select("est", "se").rows(),
        lambda s: s.estimation.total("y").to_polars().select("est", "se").rows(),
        lambda s: s.estimation.prop("g").to_polars().select("est", "se").rows(),
        lambda s: [(c.est, c.se) for c in s.categorical.tabulate("g", "h").estimates],
        lambda s: s.deff_w,
        lambda s: [(i.weighted, i.mean, i.sum) for i in s.describe(columns=["y"], weighted=True).items],
    ],
    ids=["mean", "total", "prop", "tabulate", "deff_w", "describe"],
)
def test_probabilities_weight_as_their_inverse(route, measure):
    s, written = _prob_samples(route)
    got, want = measure(s), measure(written)
    if isinstance(want, list):
        got, want = [x for row in got for x in row], [x for row in want for x in row]
    assert got == pytest.approx(want)


def test_probabilities_give_the_weights_of_the_design():
    s, _ = _prob_samples("construction")
    assert s.estimation.mean("y").to_polars()["est"][0] == pytest.approx(7.0)
    assert s.estimation.total("y").to_polars()["est"][0] == pytest.approx(112.0)
    assert s.deff_w == pytest.approx(1.75)
    assert s.design.wgt == "orvan_sample_weight" and s.design.prob == "p"
    assert s.data["orvan_sample_weight"].to_list() == [2.0, 2.0, 2.0, 10.0]
    # a null probability is a missing weight; a given weight wins over prob
    nulls = Sample(_prob_frame().with_columns(p=pl.Series([0.5, None, 0.5, 0.1])), Design(prob="p"))
    assert nulls.data["orvan_sample_weight"].to_list() == [2.0, None, 2.0, 10.0]
    both = Sample(_prob_frame().with_columns(w=pl.lit(1.0)), Design(wgt="w", prob="p"))
    assert both.design.wgt == "w" and "orvan_sample_weight" not in both.data.columns
    # clones and new data keep the weights in step
    assert s.clone().estimation.mean("y").to_polars()["est"][0] == pytest.approx(7.0)
    s.set_data(_prob_frame().with_columns(p=pl.lit(0.5)))
    assert s.data["orvan_sample_weight"].to_list() == [2.0] * 4


_Y6 = [1.0, 2.0, 3.0, 4.0, 10.0, 12.0]


@pytest.mark.parametrize(
    "data, design, code, level, count",
    [
        (
            {"h": list("AAAABB"), "p": [1, 1, 2, 2, 3, 3]},
            dict(stratum="h", psu="p"),
            "STRATUM_WITH_ONE_PSU",
            Severity.WARNING,
            "1 stratum(s) of 'h' hold a single PSU (B)",
        ),
        (
            {"h": list(range(6))},
            dict(stratum="h"),
            "STRATUM_WITH_ONE_PSU",
            Severity.WARNING,
            "6 stratum(s) of 'h' hold a single row (0, 1, 2, 3, 4, ...)",
        ),
        ({"p": [1] * 6}, dict(psu="p"), "SINGLETON_PSU", Severity.WARNING, "1 PSU of 'p' and no strata"),
        (
            {"h": ["A", "A", "A", "B", "B", "B"], "p": [1, 2, None, 4, None, None]},
            dict(stratum="h", psu="p"),
            "DESIGN_INCOMPLETE",
            Severity.WARNING,
            "3 row(s) have null design values (PSU 'p' in 3 row(s))",
        ),
        (
            {"h": ["A", "A", "A", "B", "B", "B"], "q": [1, None, 1, 2, 2, 2]},
            dict(stratum=("h", "q")),
            "DESIGN_INCOMPLETE",
            Severity.WARNING,
            "1 row(s) have null design values (stratum 'h', 'q' in 1 row(s))",
        ),
        (
            {"w": [1.0, 1, 1, 1, 1, -3]},
            dict(wgt="w"),
            "NEGATIVE_WEIGHT",
            Severity.WARNING,
            "1 row(s) of 'w' hold a negative weight",
        ),
        ({"w": [0.0] * 6}, dict(wgt="w"), "ZERO_WEIGHT", Severity.WARNING, "No row of 'w' holds a positive weight"),
    ],
    ids=[
        "stratum-one-psu",
        "strata-one-row",
        "one-psu",
        "null-psu",
        "null-stratum-part",
        "negative-weight",
        "zero-weights",
    ],
)
def test_design_problems_are_recorded(data, design, code, level, count):
    frame = pl.DataFrame(data).with_columns(y=pl.Series(_Y6))
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        s = Sample(frame, Design(**design))
    found = s.warnings.list(code=code)
    assert len(found) == 1 and found[0].level == level and count in found[0].detail, s.warnings.list()
    # a warning-level record is also shown once, at the caller's line; a notice is not
    loud = [w for w in shown if issubclass(w.category, UserWarning) and count in str(w.message)]
    assert len(loud) == (1 if level == Severity.WARNING else 0)
    assert all(w.filename == __file__ and str(w.message).endswith("See sample.warnings.") for w in loud)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if count.startswith("6 stratum(s)"):  # a row per stratum: 0 df, the floor of 1 read and said
            with pytest.warns(RuntimeWarning, match="raised to 1"):
                assert s.estimation.mean("y").estimates
        elif code != "ZERO_WEIGHT":  # the estimates are made as before
            assert s.estimation.mean("y").estimates
        # a rebuild records and shows nothing new for the same problem, nor does a copy
        s.set_data(s.data)
        assert len(s.warnings.list(code=code)) == 1
        assert len(s.clone().warnings.list(code=code)) == 1


@pytest.mark.parametrize(
    "design",
    [dict(psu="id"), dict(psu="p"), dict(stratum="h", psu="id"), dict(stratum="h")],
    ids=["unit-level", "some-psus-of-one-row", "strata-unit-level", "strata-rows-as-psus"],
)
def test_psus_of_one_row_are_no_problem(design):
    frame = pl.DataFrame({"id": range(6), "p": [1, 1, 2, 2, 3, 4], "h": list("AAABBB"), "y": _Y6})
    s = Sample(frame, Design(**design))
    assert s.warnings.list() == []


def test_design_problems_found_again_on_replacement():
    clean = pl.DataFrame({"h": list("AABB"), "p": [1, 2, 3, 4], "w": [1.0, 2.0, 1.0, 2.0]})
    s = Sample(clean, Design(stratum="h", psu="p", wgt="w"))
    assert s.warnings.list() == []  # a sound design records nothing
    with pytest.warns(UserWarning, match="^Negative weights: 1 row"):
        s.set_data(clean.with_columns(w=pl.Series([1.0, -2.0, 1.0, 2.0])))
    assert [str(w.code) for w in s.warnings.list()] == ["NEGATIVE_WEIGHT"]
    with pytest.warns(UserWarning, match="^Strata with a single PSU"):
        s.set_design(Design(stratum="h", psu="h", wgt="w"))
    assert "STRATUM_WITH_ONE_PSU" in [str(w.code) for w in s.warnings.list()]
    # the repaired samples hold no singleton
    fixed = s.singleton.certainty()
    assert fixed.warnings.list(code="STRATUM_WITH_ONE_PSU") == []
    assert fixed.warnings.list(code="DESIGN_INCOMPLETE") == []


@pytest.mark.parametrize(
    "args, message",
    [
        (({"y": [1.0, 2.0]},), "data must be a Polars DataFrame or LazyFrame, got dict"),
        ((None,), "data must be a Polars DataFrame or LazyFrame, got NoneType"),
        ((pl.DataFrame({"y": [1.0]}), {"wgt": "w"}), "design must be a Design or None, got dict"),
    ],
)
def test_argument_types_are_checked(args, message):
    with pytest.raises(TypeError) as ei:
        Sample(*args)
    assert str(ei.value) == message
    s = Sample(pl.DataFrame({"y": [1.0]}).lazy())  # a lazy frame is read once
    assert s.n_records == 1
    with pytest.raises(TypeError, match="^data must be a Polars DataFrame or LazyFrame, got dict$"):
        s.set_data({"y": [1.0]})
    with pytest.raises(TypeError, match="^design must be a Design, got dict$"):
        s.set_design({"wgt": "w"})


@pytest.mark.parametrize(
    "design, columns, word",
    [
        (None, ["orvan_row_index", "h"], "dropped"),
        (dict(stratum="h"), ["orvan_row_index", "h"], "replaced by the design keys"),
    ],
)
def test_reserved_key_columns_are_reported(design, columns, word):
    df = pl.DataFrame({"h": ["A", "B"], SKEY: [10, 20]})
    # the caller's values are gone: said once, as a Python warning too
    with pytest.warns(UserWarning, match=f"Reserved column names: .*{word}: '{SKEY}'"):
        s = Sample(df, None if design is None else Design(**design))
    assert s.data.columns == columns
    found = s.warnings.list(code="RESERVED_COLUMNS")
    assert len(found) == 1 and found[0].level == Severity.INFO
    assert word in found[0].detail and SKEY in found[0].detail
    # the sample's own key columns are no caller's columns: clones and new designs stay silent
    assert s.clone().warnings.list(code="RESERVED_COLUMNS") == []
    s.set_design(Design(stratum="h"))
    assert len(s.warnings.list(code="RESERVED_COLUMNS")) == 1
    # a frame holding the very keys the sample builds loses nothing: recorded, not raised
    again = Sample(s._data, Design(stratum="h"))
    assert len(again.warnings.list(code="RESERVED_COLUMNS")) == 1


@pytest.mark.parametrize("route", ["construction", "set_design"])
def test_a_weight_column_replaced_by_inverse_probabilities_is_reported(route):
    df = _prob_frame().with_columns(pl.lit(99.0).alias(ORVAN_WEIGHT))
    with pytest.warns(UserWarning, match=f"{ORVAN_WEIGHT!r} was replaced by the weights 1/'p'") as raised:
        s = Sample(df, Design(prob="p")) if route == "construction" else Sample(df).set_design(Design(prob="p"))
    assert len(raised) == 1
    assert s.data[ORVAN_WEIGHT].to_list() == [2.0, 2.0, 2.0, 10.0]
    found = s.warnings.list(code="RESERVED_COLUMNS")
    assert len(found) == 1 and found[0].level == Severity.INFO and found[0].var == ORVAN_WEIGHT
    assert f"{ORVAN_WEIGHT!r} was replaced by the weights 1/'p'" in found[0].detail
    # weights the sample derived itself are its own: a clone stays silent
    assert s.clone().warnings.list(code="RESERVED_COLUMNS") == []
    assert Sample(_prob_frame(), Design(prob="p")).warnings.list(code="RESERVED_COLUMNS") == []
    # weights equal to 1/prob already (a sample's frame read back) lose nothing: not raised
    assert Sample(s.data, Design(prob="p")).data[ORVAN_WEIGHT].to_list() == [2.0, 2.0, 2.0, 10.0]


def test_reserved_row_index_must_be_unique():
    df = pl.DataFrame({"orvan_row_index": [1, 1, 2], "y": [1.0, 2.0, 3.0]})
    with pytest.raises(
        ValueError, match="column 'orvan_row_index' is the reserved row-index column, and its values repeat; rename"
    ):
        Sample(df)
    s = Sample(df.with_columns(rid=pl.Series([1, 2, 3])), Design(row_index="rid"))
    assert s.n_records == 3


def test_validation_accepts_good_types_and_lists_first_three_reps():
    Sample(_base(), Design(wgt="w", prob="p", hit="h", mos="m", pop_size="N", rep_wgts=RW3))
    rw5 = RepWeights(method=EstMethod.BRR, prefix="r", n_reps=5)
    f = _base().with_columns(*(pl.lit("1").alias(f"r{i}") for i in range(1, 6)))
    with pytest.raises(TypeError) as ei:
        Sample(f, Design(rep_wgts=rw5))
    assert str(ei.value).endswith("['r1', 'r2', 'r3']...")
    assert {pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.UInt8, pl.UInt16, pl.UInt32, pl.UInt64} == INTEGER_DTYPES
    assert {pl.Float32, pl.Float64} == FLOAT_DTYPES


def test_replicate_columns_checked_exactly():
    # An unrelated column sharing the prefix no longer breaks a valid design.
    f = pl.DataFrame({"wt_final": [1.0, 2.0], "wt1": [1.0, 1.0], "wt2": [2.0, 2.0], "wt_mean": ["a", "b"]})
    s = Sample(f, Design(wgt="wt_final", rep_wgts=RepWeights(method=EstMethod.JACKKNIFE, prefix="wt", n_reps=2)))
    assert s.rep_wgts.columns == ["wt1", "wt2"]


def test_remove_invalid_weight():
    s = Sample(pl.DataFrame({"w": [1.0]}))
    df = pl.DataFrame({"w": [1.0, 0.0, -2.0, float("nan"), None, float("inf"), 3.5]})
    kept, counts = s._remove_invalid_weight(df=df, wgt_col="w")
    assert kept["w"].to_list() == [1.0, 3.5]
    assert counts == {"n_in": 7, "n_out": 2, "n_removed": 5}
    (w,) = list(s.warnings)
    assert w.code == "INVALID_WEIGHT_ROWS_REMOVED" and w.level == Severity.INFO
    assert w.detail == "Removed 5 row(s) where 'w' was NaN/inf/<=0."
    assert w.extra == counts and w.param == "w" and w.where == "sample._remove_invalid_weight"
    kept, counts = s._remove_invalid_weight(df=pl.DataFrame({"w": ["2", "x", "-1"]}), wgt_col="w")
    assert kept["w"].to_list() == ["2"]
    _, counts = s._remove_invalid_weight(df=df.head(1), wgt_col="w")
    assert counts["n_removed"] == 0 and len(s.warnings) == 2  # the string case added one
    assert s._remove_invalid_weight()[1] == {"n_in": 1, "n_out": 1, "n_removed": 0}
    with pytest.raises(ValueError, match=r"^Weight column 'v' not found in data.$"):
        s._remove_invalid_weight(wgt_col="v")


def test_label_and_rep_checks(frame):
    s = Sample(frame)
    s._check_labels_against_df({})
    s._check_rep_wgts_against_df(None)
    with pytest.raises(ValueError, match=r"^Labels refer to unknown columns: \['zz'\]$"):
        s._check_labels_against_df({"zz": None, "w": None})
    with pytest.raises(ValueError, match=r"^Replicate weight columns not in data: \['rep1', 'rep2'\]$"):
        s._check_rep_wgts_against_df(RepWeights(method=EstMethod.BRR, prefix="rep", n_reps=2))


# ---------------------------------------------------------------------------
# Access, replacement and cloning
# ---------------------------------------------------------------------------


def test_accessors(frame):
    s = Sample(frame, Design(stratum="region", psu="psu", wgt="w"))
    d = s.data
    assert d.columns == [ORVAN_ROW_INDEX, *frame.columns]
    assert s.n_columns == d.width + 2 and s.n_records == 6
    assert s.design == s._design and s.design is not s.design
    assert s.rep_wgts is None
    assert s.schema is s._schema
    assert s.set_type("y", MeasurementType.DISCRETE) is s
    assert s.schema.get("y").mtype is MeasurementType.DISCRETE
    assert s.set_categories("region", ["N", "S"], ordered=True) is s
    assert s.schema.get("region").mtype is MeasurementType.ORDINAL
    assert s.set_na_as_level("region") is s and s.schema.get("region").na_as_level is True
    with pytest.raises(KeyError):
        s.set_na_as_level("nope")


def test_set_data_rebuilds_everything(frame):
    s = Sample(frame, Design(stratum="region", psu="psu", wgt="w"))
    s.set_type("y", MeasurementType.DISCRETE)
    assert s.set_data(s.data) is s
    assert s.data.columns == [ORVAN_ROW_INDEX, *frame.columns]  # data still readable
    sub = frame.filter(pl.col("psu") != 2).with_columns(extra=pl.lit(1))
    s.set_data(sub)
    assert s._data[SKEY].cast(pl.String).to_list() == ["N", "N", "S", "S", "S"]
    assert s._singletons == [{SKEY: "N"}]
    assert ORVAN_ROW_INDEX in s._data.columns
    assert s.schema.get("extra") is not None
    assert s.schema.get("y").mtype is MeasurementType.DISCRETE  # user metadata kept
    before = s._data
    with pytest.raises(ValueError, match="Design references columns not found"):
        s.set_data(frame.drop("w"))
    assert s._data is before  # unchanged after a failed replacement
    s.update_data(frame.with_columns(y=pl.lit(float("nan"))))
    assert s._data["y"].null_count() == 6


@pytest.mark.parametrize(
    "change, labels_after",
    [
        (lambda d: d.drop("y"), {"z": "Other"}),  # a labelled column goes
        (lambda d: d.with_columns(y=pl.col("y") * 2), {"y": "Outcome", "z": "Other"}),  # kept
        (lambda d: d.drop("u"), {"y": "Outcome", "z": "Other"}),  # an unlabelled column goes
    ],
)
def test_set_data_keeps_labels_of_kept_columns_only(change, labels_after):
    from orvan.questionnaire import Label

    df = pl.DataFrame({"h": ["A", "A", "B"], "y": [1.0, 2.0, 3.0], "z": [1, 2, 3], "u": [0, 0, 1]})
    s = Sample(df, Design(stratum="h")).clone(labels={"y": Label("Outcome"), "z": Label("Other")})
    s.set_data(change(s.data))
    assert {k: v.label for k, v in (s.labels or {}).items()} == labels_after
    assert {k: v.label for k, v in s.clone().labels.items()} == labels_after
    # the singleton repairs clone the sample too
    assert s.singleton.skip().data["h"].to_list() == ["A", "A"]


def test_set_design_rebuilds_keys(frame):
    s = Sample(frame, Design(stratum="region", psu="psu", ssu="urban", wgt="w"))
    assert s.set_design(Design(stratum="urban", wgt="w")) is s
    assert s._internal_design["psu"] is None and s._internal_design["ssu"] is None
    assert PKEY not in s._data.columns and SSKEY not in s._data.columns  # stale keys gone
    assert s._data[SKEY].cast(pl.String).to_list() == ["y", "y", "__Null__", "n", "n", "n"]
    assert s._design.row_index == ORVAN_ROW_INDEX
    assert s.n_strata == 3 and s._singletons == [{SKEY: "__Null__"}]
    assert s.data.columns == [ORVAN_ROW_INDEX, *frame.columns]
    before = (s._design, s._data)
    with pytest.raises(ValueError):
        s.update_design(Design(wgt="zz"))
    assert (s._design, s._data) == before


def test_clone_basics(frame):
    s = Sample(frame, Design(stratum="region", psu="psu", wgt="w"))
    s.warn(code="X", title="t", detail="d", where="here")
    c = s.clone()
    assert c is not s and c._data.equals(s._data) and c._design == s._design
    assert c._data is not s._data and len(c.warnings) == 0
    assert s.clone(data=None)._data.equals(s._data)
    nd = s.clone(design=None)
    assert nd._design == Design(row_index=ORVAN_ROW_INDEX)
    assert SKEY not in nd._data.columns  # stale internal keys are not carried as data
    sub = s.clone(data=s.data.filter(pl.col("region") == "S"))
    assert sub.n_records == 3 and sub.n_strata == 1


def test_clone_labels_and_rep_wgts(frame):
    from orvan.questionnaire.labels import Label

    f = frame.with_columns(rep1=pl.lit(1.0), rep2=pl.lit(1.0))
    rw = RepWeights(method=EstMethod.BRR, prefix="rep", n_reps=2)
    s = Sample(f, Design(wgt="w", rep_wgts=rw))
    assert s.clone(rep_wgts=None)._design.rep_wgts is None
    assert s.clone(labels=None).labels is None
    assert s.clone(labels={}).labels == {}
    lab = {"region": Label(label="Region", categories=None)}
    c = s.clone(labels=lab)
    assert c.labels == lab and c.labels is not lab
    with pytest.raises(ValueError, match=r"^Labels refer to unknown columns: \['nope'\]$"):
        s.clone(labels={"nope": Label(label="x", categories=None)})
    with pytest.raises(ValueError, match=r"^Replicate weight columns not in data: \['rep3'\]$"):
        s.clone(rep_wgts=RepWeights(method=EstMethod.BRR, prefix="rep", n_reps=3))
    with pytest.raises(TypeError, match="Replicate weight columns must be numeric"):
        s.clone(
            rep_wgts=RepWeights(method=EstMethod.BRR, prefix="re", n_reps=2),
            data=f.with_columns(re1=pl.lit("a"), re2=pl.lit("b")),
        )
    ok = s.clone(rep_wgts=RepWeights(method=EstMethod.BRR, prefix="rep", n_reps=2), design=None)
    assert ok.rep_wgts.columns == ["rep1", "rep2"]


def test_replace_data_gives_the_copy_its_own_metadata(frame):
    s = Sample(frame, Design(stratum="region", wgt="w"))
    s._labels = {}
    new = s._data.with_columns(z=pl.lit(1))
    cp = s._replace_data(new)
    assert cp._data is new and s._data.columns != new.columns
    assert cp._design is s._design
    cp.describe(["z"])
    assert s.schema.get("z") is None and cp.schema.get("z") is not None
    cp.labels["z"] = "label"
    assert "z" not in s.labels
    cp.warn(code="X", title="t", detail="d", where="w")
    assert len(cp.warnings) == 1 and len(s.warnings) == 0
    slim = s._replace_data(s._data.drop("y"))
    slim.describe()
    assert s.schema.get("y") is not None


# ---------------------------------------------------------------------------
# Design-derived properties, facets, hash
# ---------------------------------------------------------------------------


def test_design_properties():
    df = pl.DataFrame(
        {
            "region": ["N", "N", "S", "S"],
            "urban": ["yes", "yes", None, None],
            "p": [1, 2, 1, 1],
            "q": [1, 1, 1, 2],
            "w": [1.0, 1.0, 2.0, 4.0],
        }
    )
    s = Sample(df, Design(stratum=("region", "urban"), psu="p", ssu="q", wgt="w"))
    assert s.strata.rows() == [("N", "yes"), ("S", None)] and s.strata.columns == ["region", "urban"]
    assert s.n_strata == 2
    assert s.psus.rows() == [("N", "yes", 1), ("N", "yes", 2), ("S", None, 1)] and s.n_psus == 3
    assert s.ssus.height == 4
    assert s.deff_w == pytest.approx(1.375)
    e = Sample(df)
    assert e.strata.shape == (0, 0) and e.psus.shape == (0, 0) and e.ssus.shape == (0, 0)
    assert e.n_strata is None and e.n_psus == 0 and e.deff_w == 1.0
    only_psu = Sample(df, Design(psu="p"))
    assert only_psu.psus.columns == ["p"] and only_psu.n_psus == 2


@pytest.mark.parametrize(
    "design, count, expected",
    [
        (dict(stratum="h", psu=("h", "p")), "n_psus", (4, "psus", ["h", "p"])),
        (dict(stratum=("h", "h")), "n_strata", (2, "strata", ["h"])),
        (dict(psu=("p", "p")), "n_psus", (2, "psus", ["p"])),
        (dict(stratum="h", psu="p", ssu=("p", "y")), None, (4, "ssus", ["h", "p", "y"])),
    ],
)
def test_column_named_in_several_design_groups(design, count, expected):
    df = pl.DataFrame({"h": ["A", "A", "B", "B"], "p": [1, 2, 1, 2], "y": [1.0, 2.0, 3.0, 4.0]})
    s = Sample(df, Design(**design))
    n, prop, cols = expected
    frame = getattr(s, prop)
    assert frame.columns == cols and frame.height == n
    if count is not None:
        assert getattr(s, count) == n
    if count == "n_psus":
        assert f"Number of PSUs: {n}" in str(s)


def test_facets_are_fresh_objects(frame):
    from orvan.core.singleton import Singleton

    s = Sample(frame)
    a, b = s.singleton, s.singleton
    assert isinstance(a, Singleton) and a is not b and a._sample is s
    for name in ("estimation", "categorical", "weighting", "sampling", "wrangling", "glm"):
        obj = getattr(s, name)
        assert obj._sample is s and getattr(s, name) is not obj


def test_hash(frame):
    d = Design(stratum="region", wgt="w")
    a, b = Sample(frame, d), Sample(frame, d)
    assert hash(a) == hash(b) and a != b
    assert hash(Sample(frame.select(reversed(frame.columns)), d)) == hash(a)
    assert hash(Sample(frame.with_columns(w=pl.lit(9.0)), d)) != hash(a)
    s = Sample(frame)
    s.extra_attribute = 1  # attributes outside the slots are allowed
    assert Sample.PRINT_WIDTH is None


# ---------------------------------------------------------------------------
# Finite population correction
# ---------------------------------------------------------------------------


def _linearised_se(sample: Sample, y: str, *, total: bool) -> float:
    """SE of a weighted mean or total from the sample's keys and fpc (Taylor)."""
    _, arr = sample._design_arrays_from_concat(data=sample._data, design=sample._design)
    yy = sample._data[y].to_numpy().astype(float)
    w = sample._data[sample._design.wgt].to_numpy().astype(float)
    z = w * yy if total else w * (yy - np.sum(w * yy) / np.sum(w)) / np.sum(w)
    strata = arr["stratum"] if arr["stratum"] is not None else np.zeros(len(z), dtype=object)
    fpc = sample.fpc
    var = 0.0
    for h in np.unique(strata):
        mask = strata == h
        psu = arr["psu"][mask]
        totals = np.array([z[mask][psu == p].sum() for p in np.unique(psu)])
        m = len(totals)
        if m < 2:
            continue
        f = fpc.get(h, 1.0) if isinstance(fpc, dict) else fpc
        var += f * m / (m - 1) * np.sum((totals - totals.mean()) ** 2)
    return float(np.sqrt(var))


def test_fpc_matches_r_survey(reference):
    ref = reference["stratified"]
    s = Sample(pl.DataFrame(ref["data"], strict=False), Design(stratum="st", psu="psu", wgt="w", pop_size="N"))
    assert s.fpc == pytest.approx(ref["factors"])
    assert _linearised_se(s, "y", total=False) == pytest.approx(ref["mean_se"], rel=1e-10)
    assert _linearised_se(s, "y", total=True) == pytest.approx(ref["total_se"], rel=1e-10)
    plain = s.clone(design=Design(stratum="st", psu="psu", wgt="w"))
    assert plain.fpc == 1
    assert _linearised_se(plain, "y", total=False) == pytest.approx(ref["mean_se_nofpc"], rel=1e-10)

    srs = reference["srs"]
    s2 = Sample(pl.DataFrame(srs["data"], strict=False), Design(wgt="w", pop_size="N"))
    assert s2.fpc == pytest.approx(srs["factor"]) and isinstance(s2.fpc, float)
    assert _linearised_se(s2, "y", total=False) == pytest.approx(srs["mean_se"], rel=1e-10)

    clu = reference["cluster"]
    s3 = Sample(pl.DataFrame(clu["data"], strict=False), Design(psu="psu", wgt="w", pop_size="N"))
    assert s3.fpc == pytest.approx(clu["factor"])
    assert _linearised_se(s3, "y", total=False) == pytest.approx(clu["mean_se"], rel=1e-10)


def test_fpc_reaches_taylor_engine(reference):
    from orvan.engine.estimation import taylor

    ref = reference["stratified"]
    s = Sample(pl.DataFrame(ref["data"], strict=False), Design(stratum="st", psu="psu", wgt="w", pop_size="N"))
    _, arr = s._design_arrays_from_concat(data=s._data, design=s._design)
    w = s._data["w"].to_numpy()
    y = s._data["y"].to_numpy()
    z = w * y
    cov = taylor._taylor_variance(y_score=z, wgt=w, stratum=arr["stratum"], psu=arr["psu"], fpc=s.fpc)
    assert np.sqrt(cov[0, 0]) == pytest.approx(ref["total_se"], rel=1e-10)
    from orvan.core.enumerations import PopParam

    rows, _ = taylor._estimate_taylor(
        param=PopParam.MEAN, y=y, y_name="y", wgt=w, stratum=arr["stratum"], psu=arr["psu"], fpc=s.fpc
    )
    assert rows[0].est == pytest.approx(ref["mean"], rel=1e-12)
    assert rows[0].se == pytest.approx(ref["mean_se"], rel=1e-10)


@pytest.fixture
def strat() -> pl.DataFrame:
    return pl.DataFrame(
        {
            "st": ["A", "A", "A", "B", "B"],
            "p": [1, 1, 2, 3, 4],
            "N": [10.0, 10.0, 10.0, 4.0, 4.0],
            "w": [1.0] * 5,
        }
    )


@pytest.mark.parametrize(
    "mutate, msg",
    [
        (
            lambda f: f.with_columns(N=pl.Series([10.0, 11.0, 10.0, 4.0, 4.0])),
            "must be constant within each stratum; found 10 and 11 in stratum 'A'",
        ),
        (
            lambda f: f.with_columns(N=pl.Series([10.0, 10.0, 10.0, 0.0, 0.0])),
            "Population size must be positive; got 0.0 in stratum 'B'",
        ),
        (
            lambda f: f.with_columns(N=pl.Series([10.0, 10.0, 10.0, 1.0, 1.0])),
            "Population size 1 is smaller than the number of sampled PSUs (2) in stratum 'B'",
        ),
        (lambda f: f.with_columns(N=pl.Series([10.0, None, 10.0, 4.0, 4.0])), "has missing values in stratum 'A'"),
        (
            lambda f: f.with_columns(N=pl.Series([10.0, float("nan"), 10.0, 4.0, 4.0])),
            "has missing values in stratum 'A'",
        ),
    ],
)
def test_fpc_refusals(strat, mutate, msg):
    with pytest.raises(ValueError) as ei:
        Sample(mutate(strat), Design(stratum="st", psu="p", pop_size="N"))
    assert msg in str(ei.value)


def test_fpc_counts_psus_per_stratum_or_rows(strat):
    s = Sample(strat, Design(stratum="st", psu="p", pop_size="N"))
    assert s.fpc == {"A": pytest.approx(0.8), "B": pytest.approx(0.5)}
    rows = Sample(strat, Design(stratum="st", pop_size="N"))  # no PSU: rows are units
    assert rows.fpc == {"A": pytest.approx(0.7), "B": pytest.approx(0.5)}
    assert s._calculate_fpc(20) == {"A": pytest.approx(0.9), "B": pytest.approx(0.9)}
    assert s._calculate_fpc({"A": 4, "B": 2.0}) == {"A": 0.5, "B": 0.0}
    with pytest.raises(ValueError, match="pop_size has no entry for stratum 'B'"):
        s._calculate_fpc({"A": 4})
    for bad in ({1: 3, "B": 2}, {"A": "x", "B": 2}, object()):
        with pytest.raises(TypeError, match=r"^pop_size must be a Number or a dict\[Categoryber, Number\]$"):
            s._calculate_fpc(bad)
    unstrat = Sample(strat.with_columns(N=pl.lit(8.0)), Design(psu="p", pop_size="N"))
    assert unstrat.fpc == pytest.approx(0.5)
    with pytest.raises(ValueError, match="no stratum"):
        unstrat._calculate_fpc({"A": 3})
    assert unstrat._calculate_fpc(8) == pytest.approx(0.5)


def test_fpc_recomputed_by_clone_and_replacements(strat):
    s = Sample(strat, Design(stratum="st", psu="p", pop_size="N"))
    sub = s.clone(data=s.data.filter(pl.col("p") != 2))
    assert sub.fpc == {"A": pytest.approx(0.9), "B": pytest.approx(0.5)}
    assert s.fpc["A"] == pytest.approx(0.8)
    assert s.clone(design=Design(stratum="st", psu="p")).fpc == 1
    s.set_data(strat.filter(pl.col("p") != 4))
    assert s.fpc == {"A": pytest.approx(0.8), "B": pytest.approx(0.75)}
    s.set_design(Design(stratum="st", psu="p"))
    assert s.fpc == 1
    cl = s.clone()
    cl2 = Sample(strat, Design(stratum="st", psu="p", pop_size="N")).clone()
    assert cl.fpc == 1 and cl2.fpc["B"] == pytest.approx(0.5)
    assert cl2.fpc is not s.fpc


@pytest.fixture(scope="module")
def reference() -> dict:
    import json
    from pathlib import Path

    path = Path(__file__).resolve().parents[1] / "reference" / "sample_fpc_reference.json"
    return json.loads(path.read_text())
