"""The wrangling namespace: design bookkeeping, coding, renaming, labels, filters, mutate."""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest

import orvan
from orvan.core.constants import ORVAN_ROW_INDEX, ORVAN_WEIGHT
from orvan.core.design import Design, RepWeights
from orvan.core.enumerations import CaseStyle, EstMethod, LetterCase
from orvan.core.expr import col, lit, when
from orvan.core.sample import Sample
from orvan.errors import DimensionError, LabelError, MethodError
from orvan.questionnaire import Label
from orvan.wrangling import Wrangling

# Samples with singleton strata, null design values or negative weights are built here on purpose.
pytestmark = pytest.mark.design_warnings

ST_KEY = "stratum_orvan_internal_cols_concatenated"
PSU_KEY = "psu_orvan_internal_cols_concatenated"


def _frame() -> pl.DataFrame:
    return pl.DataFrame(
        {
            "region": ["n", "n", "n", "s", "s", "s"],
            "zone": ["a", "a", "b", "a", "a", "b"],
            "psu": [1, 2, 3, 4, 5, 6],
            "wgt": [1.0, 2.0, 1.5, 2.5, 1.0, 3.0],
            "y": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
            "age": [10, 20, 30, 40, 50, None],
        }
    )


@pytest.fixture
def sample() -> Sample:
    return Sample(_frame(), Design(stratum="region", psu="psu", wgt="wgt"))


@pytest.fixture
def plain() -> Sample:
    return Sample(_frame())


def _mean(s: Sample) -> tuple[float, float]:
    e = s.estimation.mean("y").estimates[0]
    return e.est, e.se


# ---------------------------------------------------------------------------
# Namespace and bookkeeping
# ---------------------------------------------------------------------------


def test_namespace_is_new_per_access_and_returns_the_sample(sample):
    w1, w2 = sample.wrangling, sample.wrangling
    assert isinstance(w1, Wrangling) and w1 is not w2 and w1._sample is sample
    assert sample.wrangling.top_code({"y": 3}) is sample
    assert sample.wrangling.mutate({}) is not sample


def test_required_columns(sample, plain):
    assert sample.wrangling._required_columns() == {ORVAN_ROW_INDEX, "region", "psu", "wgt", ST_KEY, PSU_KEY}
    assert plain.wrangling._required_columns() == {ORVAN_ROW_INDEX}
    s = Sample(_frame(), Design(stratum="region", wgt="wgt", mos="age"))
    s._data = s._data.drop("age")  # a design column missing from the data is not required
    assert "age" not in s.wrangling._required_columns()


# ---------------------------------------------------------------------------
# Coding, recoding, binning through the sample
# ---------------------------------------------------------------------------


def test_coding_fronts_store_frame_and_leave_the_rest(sample):
    design, labels = sample._design, sample._labels
    sample.wrangling.top_code({"age": 30}).wrangling.bottom_code({"age": 20}, into="age_floor")
    sample.wrangling.bottom_and_top_code({"y": (2, 5)}, replace=True)
    sample.wrangling.recode("zone", {"A": ["a"]}).wrangling.categorize("age", [0, 25, 60], ["young", "old"])
    d = sample._data
    assert d["orvan_age_top_coded"].to_list() == [10, 20, 30, 30, 30, None]
    assert d["age_floor"].to_list() == [20, 20, 30, 40, 50, None]
    assert d["y"].to_list() == [2.0, 2.0, 3.0, 4.0, 5.0, 5.0]
    assert d["orvan_zone_recoded"].to_list() == ["A", "A", "b", "A", "A", "b"]
    assert d["orvan_age_categorized"].to_list() == ["young", "young", "old", "old", "old", None]
    assert sample._design is design and sample._labels is labels


def test_failed_coding_leaves_the_frame(sample):
    before = sample._data
    with pytest.raises(KeyError, match="Column not found for top-code: 'zz'"):
        sample.wrangling.top_code({"age": 30, "zz": 1})
    with pytest.raises(KeyError, match="recode: 'zz'"):
        sample.wrangling.recode(["zone", "zz"], {"A": "a"})
    with pytest.raises(ValueError, match="Bin edges must be strictly increasing."):
        sample.wrangling.categorize("age", [0, 0, 1])
    assert sample._data is before


def test_coding_a_stratum_column_in_place_rebuilds_its_key(sample):
    sample.wrangling.recode("region", {"all": ["n", "s"]}, replace=True)
    assert sample._data[ST_KEY].cast(pl.String).to_list() == ["all"] * 6
    assert sample._singletons is None
    assert _mean(sample)[0] == pytest.approx(
        Sample(sample.data, Design(stratum="region", psu="psu", wgt="wgt")).estimation.mean("y").estimates[0].est
    )


def test_coding_a_weight_into_text_is_refused(sample):
    before = sample._data
    with pytest.raises(TypeError, match="must be numeric"):
        sample.wrangling.categorize("wgt", [0, 2, 4], replace=True)
    assert sample._data is before


# ---------------------------------------------------------------------------
# Removing and keeping
# ---------------------------------------------------------------------------


def test_remove_unprotected_changes_only_data(sample):
    design = sample._design
    sample.wrangling.apply_labels("age", "Age")
    sample.wrangling.remove_columns("age")
    assert "age" not in sample._data.columns and sample._design is design
    assert "age" not in sample._labels  # labels of removed columns go with them
    assert sample._schema.get("age") is None
    sample.clone()  # the sample stays consistent enough to clone


def test_remove_protected_refused_then_forced(sample):
    before = sample._data
    with pytest.raises(MethodError) as info:
        sample.wrangling.remove_columns(["age", "region", "wgt"])
    err = info.value
    assert err.code == "DROP_PROTECTED_COLUMNS" and err.detail == "region, wgt"
    assert err.where == "wrangling.remove_columns"
    assert err.hint == "Pass force=True to drop them and automatically clean the design."
    assert sample._data is before
    sample.wrangling.remove_columns("region", force=True)
    assert sample._design.stratum is None and sample._design.psu == "psu"
    assert sample._internal_design["stratum"] is None and ST_KEY not in sample._data.columns
    assert sample._internal_design["suffix"] == "_orvan_internal_cols_concatenated"


def test_remove_all_is_refused_listing_protected_in_frame_order(sample):
    with pytest.raises(MethodError) as info:
        sample.wrangling.remove_columns("*")
    assert info.value.detail == ", ".join([ORVAN_ROW_INDEX, "region", "psu", "wgt", ST_KEY, PSU_KEY])
    with pytest.raises(TypeError, match="columns must be str | Sequence"):
        sample.wrangling.remove_columns(3)


def test_forced_drop_of_one_stratum_column_rebuilds_the_key():
    s = Sample(_frame(), Design(stratum=("region", "zone"), psu="psu", wgt="wgt"))
    assert s._data[ST_KEY].n_unique() == 4
    s.wrangling.remove_columns("zone", force=True)
    assert s._design.stratum in ("region", ("region",))
    assert s._data[ST_KEY].cast(pl.String).to_list() == ["n", "n", "n", "s", "s", "s"]
    ref = Sample(s.data, Design(stratum="region", psu="psu", wgt="wgt"))
    assert _mean(s) == pytest.approx(_mean(ref))


def test_forced_drop_of_row_index_pop_size_and_key_column():
    df = _frame().with_columns(N=pl.lit(100.0))
    s = Sample(df, Design(stratum="region", psu="psu", wgt="wgt", pop_size="N"))
    assert "N" in s.wrangling._required_columns()
    s.wrangling.remove_columns(["N", ORVAN_ROW_INDEX], force=True)
    assert s._design.row_index is None
    assert s._design.pop_size is None  # no reference to a column that is gone
    s2 = Sample(_frame(), Design(stratum="region", psu="psu", wgt="wgt"))
    s2.wrangling.remove_columns(ST_KEY, force=True)
    # the design still names the stratum, so its key column is rebuilt
    assert s2._internal_design["stratum"] == ST_KEY and ST_KEY in s2._data.columns


def test_keep_columns(sample):
    with pytest.raises(MethodError) as info:
        sample.wrangling.keep_columns(["y", "age"])
    err = info.value
    assert err.code == "KEEP_DROPS_PROTECTED" and err.where == "wrangling.keep_columns"
    # the row index and the internal key columns stay by themselves: only the
    # design's own columns are reported as lost
    assert set(err.detail.split(", ")) == {"region", "psu", "wgt"}
    design = sample._design
    sample.wrangling.keep_columns("*")
    assert sample._design is design and sample._data.width == 9
    keep = ["y", PSU_KEY, "psu", ST_KEY, "wgt", "region", ORVAN_ROW_INDEX]
    sample.wrangling.keep_columns(keep)
    assert sample._data.columns == keep and sample._design is design
    sample.wrangling.keep_columns(["y", ORVAN_ROW_INDEX, "wgt"], force=True)
    d = sample._design
    assert (d.stratum, d.psu, d.wgt) == (None, None, "wgt")
    assert sample._internal_design["stratum"] is None and sample._internal_design["psu"] is None


# Names that Polars would read as a pattern ("^...$") or as every column ("*").
ODD = pl.DataFrame({"region": ["n", "s"], "^reg.*$": [1, 2], "*": [3, 4], "z": [5, 6]})


def test_column_names_are_names_never_patterns():
    s = Sample(ODD)
    assert s.data.columns == [ORVAN_ROW_INDEX, "region", "^reg.*$", "*", "z"]
    assert s.clone().wrangling.remove_columns("^reg.*$").data.columns == [ORVAN_ROW_INDEX, "region", "*", "z"]
    assert s.clone().wrangling.remove_columns(["*", "z"]).data.columns == [ORVAN_ROW_INDEX, "region", "^reg.*$"]
    kept = s.clone().wrangling.keep_columns(["^reg.*$", "z"]).data
    assert kept.columns == [ORVAN_ROW_INDEX, "^reg.*$", "z"] and kept["^reg.*$"].to_list() == [1, 2]
    # "*" names the column so called when there is one
    assert s.clone().wrangling.keep_columns("*").data.columns == [ORVAN_ROW_INDEX, "*"]
    s2 = Sample(ODD.with_columns(w=pl.lit(2.0)).rename({"w": "^w$"}), Design(stratum="*", wgt="^w$"))
    with pytest.warns(RuntimeWarning, match="raised to 1"):  # a row per stratum: 0 degrees of freedom
        assert s2.estimation.total("z").estimates[0].est == pytest.approx(22.0)


# a column "x" beside each odd name: a name read as a pattern would reach it
LITERAL = pl.DataFrame(
    {"x": [100.0, 200.0], "a": [300.0, 400.0], "^x$": [1.0, 2.0], "a.*": [3.0, 4.0], "(y)": [5.0, 6.0], "*": [7.0, 8.0]}
)


@pytest.mark.parametrize("name", ["^x$", "a.*", "(y)", "*"])
@pytest.mark.parametrize(
    "spec",
    [
        lambda n: col(n) * 10,  # orvan.col
        lambda n: lambda c: c[n] * 10,  # the columns handed to a function
        lambda n: col(n).fill_null(0) * 10 + col("x") * 0,  # beside a plain column
    ],
)
def test_mutate_reads_odd_names_as_names(name, spec):
    s = Sample(LITERAL)
    out = s.wrangling.mutate({"o": spec(name), "p": col("o") + 1})  # "p" waits for "o"
    want = [v * 10 for v in LITERAL[name].to_list()]
    assert out.data["o"].to_list() == want and out.data["p"].to_list() == [v + 1 for v in want]


@pytest.mark.parametrize("name", ["^x$", "a.*", "(y)", "*"])
def test_an_output_named_oddly_is_read_by_a_later_output_and_in_filters(name):
    s = Sample(pl.DataFrame([c for c in LITERAL.iter_columns() if c.name != name]))
    out = s.wrangling.mutate({"later": col(name) + 1, name: col("a") * 2})
    assert out.data["later"].to_list() == [601.0, 801.0]
    assert out.show_records(col(name) > 700, columns=[name])[name].to_list() == [800.0]


# plain names and names Polars would read as patterns, for the same data
_PLAIN_NAMES = {"y": "y", "x": "x", "g": "g", "s": "s", "p": "p", "w": "w"}
_ODD_NAMES = {"y": "^y$", "x": "*", "g": "^g$", "s": "^s$", "p": "(p)", "w": "^w$"}


def _named(names: dict[str, str]) -> Sample:
    rng = np.random.default_rng(1)
    frame = pl.DataFrame(
        {
            "y": rng.normal(10, 2, 40),
            "x": rng.normal(5, 1, 40),
            "g": ["a", "b"] * 20,
            "s": [i % 4 for i in range(40)],
            "p": [i // 2 for i in range(40)],
            "w": rng.uniform(1, 3, 40),
        }
    ).rename(names)
    return Sample(frame, Design(stratum=names["s"], psu=names["p"], wgt=names["w"]))


@pytest.mark.parametrize(
    "request_",
    [
        lambda s, n: s.estimation.mean(n["y"], by=n["g"]).estimates[1].se,
        lambda s, n: s.estimation.ratio(n["y"], n["x"]).estimates[0].se,
        lambda s, n: s.estimation.prop(n["g"]).estimates[0].se,
        lambda s, n: s.categorical.tabulate(n["g"]).to_polars().rows(),
        lambda s, n: s.sampling.srs(2, rstate=1).data.rows(),
        lambda s, n: s.weighting.poststratify(controls={"a": 100.0, "b": 50.0}, by=n["g"]).data.rows(),
        lambda s, n: s.weighting.rake(controls={n["g"]: {"a": 100.0, "b": 50.0}}).data.rows(),
        lambda s, n: s.weighting.create_bs_wgts(5, rstate=1).estimation.total(n["y"]).estimates[0].se,
    ],
    ids=["mean by", "ratio", "prop", "tabulate", "srs", "poststratify", "rake", "bootstrap total"],
)
def test_odd_column_names_give_what_plain_names_give(request_):
    assert request_(_named(_ODD_NAMES), _ODD_NAMES) == request_(_named(_PLAIN_NAMES), _PLAIN_NAMES)


@pytest.mark.parametrize("method", ["remove_columns", "keep_columns"])
def test_unknown_column_is_refused_naming_it(sample, method):
    before = sample._data
    with pytest.raises(DimensionError) as info:
        getattr(sample.wrangling, method)(["y", "nope", "^re.*$"])
    err = info.value
    assert err.code == "MISSING_COLUMNS" and err.where == f"wrangling.{method}"
    assert err.detail == "Missing: 'nope', '^re.*$'."
    assert sample._data is before


def _rep_frame() -> pl.DataFrame:
    # replicate columns with different values, so that a swap of columns shows
    return _frame().with_columns(
        [(pl.col("wgt") * (1 + 0.1 * i) + 0.01 * pl.col("psu")).alias(f"rw{i}") for i in range(1, 5)]
    )


def test_forced_removal_of_replicate_columns():
    df = _rep_frame()
    rw = RepWeights(method=EstMethod.BOOTSTRAP, prefix="rw", n_reps=4, fay_coef=0.0, df=3)
    s = Sample(df, Design(wgt="wgt", rep_wgts=rw))
    s.wrangling.apply_labels("rw3", "third")
    rw = s._design.rep_wgts
    s.wrangling.remove_columns("y")
    assert s._design.rep_wgts is rw
    s.wrangling.remove_columns(["rw2"], force=True)
    # no data column is renamed: the replicate weights are the remaining columns
    new = s._design.rep_wgts
    assert (new.n_reps, new.method, new.df, new.fay_coef) == (3, EstMethod.BOOTSTRAP, 3, 0.0)
    assert new.columns == ["rw1", "rw3", "rw4"]
    assert [c for c in s._data.columns if c.startswith("rw")] == ["rw1", "rw3", "rw4"]
    for c in ("rw1", "rw3", "rw4"):
        assert s._data[c].to_list() == df[c].to_list()
    assert s._labels["rw3"].label == "third" and len(s.warnings) == 0
    with pytest.warns(UserWarning, match="Replicate weights dropped: Replicate-weight columns removed: rw1, rw3"):
        s.wrangling.remove_columns(["rw1", "rw3"], force=True)
    # one replicate column cannot carry replicate weights: they go, with a warning naming it
    assert s._design.rep_wgts is None and "rw4" in s._data.columns
    warns = list(s.warnings)
    assert len(warns) == 1 and warns[0].code == "REPLICATE_WEIGHTS_DROPPED"
    assert "removed: rw1, rw3" in warns[0].detail and "rw4 stays" in warns[0].detail


@pytest.mark.parametrize("method, fay", [(EstMethod.JACKKNIFE, 0.0), (EstMethod.BRR, 0.3), (EstMethod.BOOTSTRAP, 0.0)])
def test_remaining_replicate_columns_give_the_estimates_of_those_columns(method, fay):
    df = _rep_frame()
    s = Sample(df, Design(wgt="wgt", rep_wgts=RepWeights(method=method, prefix="rw", n_reps=4, fay_coef=fay)))
    s.wrangling.remove_columns(["rw2"], force=True)
    same = df.drop("rw2").rename({"rw1": "r1", "rw3": "r2", "rw4": "r3"})
    ref = Sample(same, Design(wgt="wgt", rep_wgts=RepWeights(method=method, prefix="r", n_reps=3, fay_coef=fay)))
    got = s.estimation.mean("y").to_polars()
    want = ref.estimation.mean("y").to_polars()
    assert got["se"][0] == pytest.approx(want["se"][0], rel=1e-12)
    # a later rename of a listed replicate column is followed
    s.wrangling.rename_columns({"rw3": "third"})
    assert s._design.rep_wgts.columns == ["rw1", "third", "rw4"]
    assert s.estimation.mean("y").to_polars()["se"][0] == pytest.approx(want["se"][0], rel=1e-12)


# ---------------------------------------------------------------------------
# Renaming and name cleaning
# ---------------------------------------------------------------------------


def test_rename_follows_labels_design_and_estimates(sample):
    before = _mean(sample)
    sample.wrangling.apply_labels(["region", "zone"], ["Region", "Zone"])
    lab = sample._labels["region"]
    sample.wrangling.rename_columns({"region": "area", "wgt": "w"})
    assert "area" in sample._data.columns and sample._labels["area"] is lab
    assert list(sample._labels)[:2] == ["area", "zone"]
    assert sample._design.stratum == "area" and sample._design.wgt == "w"
    assert sample._schema.get("area") is not None and sample._schema.get("region") is None
    assert sample.wrangling.rename_columns({}) is sample
    assert _mean(sample) == pytest.approx(before)


def test_rename_tuple_group_column():
    s = Sample(_frame(), Design(stratum=("region", "zone"), psu="psu"))
    s.wrangling.rename_columns({"region": "area"})
    assert s._design.stratum == ("area", "zone")


@pytest.mark.parametrize("renames", [{"wgt": ORVAN_WEIGHT}, {ORVAN_ROW_INDEX: "idx"}, {"y": "orvan_prob_selection"}])
def test_rename_reserved_refused(sample, renames):
    before = sample._data
    with pytest.raises(MethodError) as info:
        sample.wrangling.rename_columns(renames)
    assert info.value.code == "RENAME_FORBIDDEN"
    assert info.value.detail == (
        "Forbidden: ['orvan_certainty_psu', 'orvan_number_of_hits', 'orvan_phase_weight', 'orvan_prob_selection', "
        "'orvan_row_index', 'orvan_sample_weight', 'orvan_stratum_before_combine']"
    )
    assert sample._data is before


@pytest.mark.parametrize("renames", [{"y": "orvan_sample_weight_phase1"}, {"orvan_prob_selection_phase2": "p"}])
def test_rename_to_or_from_an_earlier_phase_column_refused(renames):
    s = Sample(pl.DataFrame({"y": [1.0, 2.0], "orvan_prob_selection_phase2": [0.5, 0.5]}))
    before = s._data
    with pytest.raises(MethodError, match="phase") as info:
        s.wrangling.rename_columns(renames)
    assert info.value.code == "RENAME_FORBIDDEN" and s._data is before


def test_rename_other_refusals(sample):
    before = sample._data
    assert sample.wrangling.rename_columns({"y": "orvan_weight"})._data.columns.count("orvan_weight") == 1
    sample.wrangling.rename_columns({"orvan_weight": "y"})
    with pytest.raises(MethodError) as info:
        sample.wrangling.rename_columns({ST_KEY: "k"})
    assert info.value.code == "RENAME_FORBIDDEN"
    with pytest.raises(ValueError, match=r"Duplicate destination names in renames: \['x', 'x'\]"):
        sample.wrangling.rename_columns({"y": "x", "age": "x"})
    with pytest.raises(KeyError, match=r"Columns not found: \['zz'\]"):
        sample.wrangling.rename_columns({"y": "b", "zz": "c"})
    with pytest.raises(MethodError) as failed:
        sample.wrangling.rename_columns({"y": "age"})  # collides with a kept column
    assert failed.value.code == "RENAME_FAILED" and failed.value.__cause__ is not None
    with pytest.raises(AttributeError):
        sample.wrangling.rename_columns(["y"])
    assert sample._data.columns == before.columns


def test_rename_replicate_columns():
    df = _frame().with_columns([pl.col("wgt").alias(f"RW{i}") for i in range(1, 4)])
    s = Sample(df, Design(wgt="wgt", rep_wgts=RepWeights(method=EstMethod.JACKKNIFE, prefix="RW", n_reps=3)))
    s.wrangling.clean_names()
    assert s._design.rep_wgts.columns == ["rw1", "rw2", "rw3"]
    before = s._data
    with pytest.raises(ValueError, match="Replicate-weight columns"):
        s.wrangling.rename_columns({"rw2": "other"})
    assert s._data is before and s._design.rep_wgts.prefix == "rw"


def test_clean_names_follows_labels_and_design():
    df = pl.DataFrame({"First Name": ["a", "b", "c"], "Wgt": [1.0, 2.0, 3.0], "St": ["x", "x", "y"]})
    s = Sample(df, Design(stratum="St", wgt="Wgt"))
    s.wrangling.apply_labels("First Name", "Given name")
    assert s.wrangling.clean_names() is s
    assert s._labels["first_name"].label == "Given name"
    assert s._design.wgt == "wgt" and s._design.stratum == "st"
    # non-default styles leave the row index and the internal key columns alone
    s.wrangling.clean_names(case_style=CaseStyle.PASCAL)
    assert ORVAN_ROW_INDEX in s._data.columns and ST_KEY in s._data.columns
    assert s._design.wgt == "Wgt" and s._design.stratum == "St"
    assert s.data.columns == [ORVAN_ROW_INDEX, "FirstName", "Wgt", "St"]


def test_clean_names_without_changes_keeps_objects(sample):
    design, labels, data = sample._design, sample._labels, sample._data
    sample.wrangling.clean_names()
    assert sample._design is design and sample._labels is labels and sample._data is data


# ---------------------------------------------------------------------------
# Labels
# ---------------------------------------------------------------------------


def test_apply_labels_forms(plain):
    plain.wrangling.apply_labels("zone", "Zone")
    assert plain.labels["zone"] == Label(label="Zone")
    cats = {0: "No", 1: "Yes"}
    plain.wrangling.apply_labels(["psu", "age"], ["P", "A"], cats)
    assert plain.labels["psu"].categories == cats and plain.labels["psu"].categories is not cats
    assert plain.labels["psu"].categories is not plain.labels["age"].categories
    plain.wrangling.apply_labels(["psu", "age"], ["P", "A"], {"psu": {1: "one"}, "age": None})
    assert plain.labels["psu"].categories == {1: "one"} and plain.labels["age"].categories is None
    plain.wrangling.apply_labels(["y"], ["Y"], {})
    assert plain.labels["y"].categories is None


def test_apply_labels_missing_columns(plain):
    with pytest.raises(DimensionError) as info:
        plain.wrangling.apply_labels(["zone", "zz"], ["Z", "?"])
    assert info.value.code == "MISSING_COLUMNS" and info.value.param == "cols"  # the argument's own name
    plain.wrangling.apply_labels(["zz", "zone"], ["?", "Z"], strict=False)
    assert plain.labels["zone"].label == "Z" and "zz" not in plain.labels
    assert plain.wrangling.apply_labels(["zz"], ["?"], categories=5, strict=False) is plain


@pytest.mark.parametrize(
    "cols, labels, categories, code, param",
    [
        (["zone", "y"], ["a", "b", "c"], None, "LABELS_LENGTH_MISMATCH", None),
        ("zone", "Z", [1, 2], "INVALID_TYPE", "categories"),
        ("zone", "Z", {"zone": {1: "a"}, "y": "bad"}, "INVALID_TYPE", "categories[y]"),
        ("zone", "Z", {"zone": None}, "INVALID_TYPE", "categories[zone][zone]"),
        ("zone", "Z", {1: 2}, "INVALID_TYPE", "categories[zone][1]"),
    ],
)
def test_apply_labels_refusals(plain, cols, labels, categories, code, param):
    with pytest.raises(MethodError) as info:
        plain.wrangling.apply_labels(cols, labels, categories)
    assert info.value.code == code and info.value.where == "wrangling.apply_labels"
    if param:
        assert info.value.param == param
    if code == "LABELS_LENGTH_MISMATCH":
        assert info.value.detail.endswith("cols=2 labels=3")  # named as the caller wrote them
        assert info.value.got == {"cols": 2, "labels": 3}


def test_apply_labels_nan_codes_and_overwrite(plain):
    with pytest.raises(LabelError) as g:
        plain.wrangling.apply_labels("zone", "Z", {float("nan"): "missing"})
    assert g.value.code == "LABEL_NAN_KEY" and g.value.where == "wrangling.apply_labels:global"
    with pytest.raises(LabelError) as p:
        plain.wrangling.apply_labels("zone", "Z", {"zone": {1: "a"}, "other": {float("nan"): "m"}})
    assert p.value.where == "wrangling.apply_labels (other)"
    plain.wrangling.apply_labels("age", "Age")
    with pytest.raises(MethodError) as info:
        plain.wrangling.apply_labels(["y", "age"], ["Y", "A2"], overwrite=False)
    assert info.value.code == "METHOD_NOT_APPLICABLE" and info.value.param == "age"
    assert "y" not in plain.labels and plain.labels["age"].label == "Age"  # nothing written


@pytest.mark.parametrize(
    "label_b_first, kwargs, error",
    [
        (False, {"categories": {"a": {1: "one"}, "b": {2: 2}}}, "INVALID_TYPE"),
        (True, {"categories": {"a": {1: "one"}, "b": {2: 2}}}, "INVALID_TYPE"),
        (False, {"categories": {1: "one", 2: None}}, "INVALID_TYPE"),
        (True, {"overwrite": False}, "METHOD_NOT_APPLICABLE"),
    ],
)
def test_refused_apply_labels_leaves_labels_as_they_were(label_b_first, kwargs, error):
    s = Sample(pl.DataFrame({"a": [1], "b": [2]}))
    if label_b_first:
        s.wrangling.apply_labels("b", "old")
    snapshot = None if s.labels is None else dict(s.labels)
    with pytest.raises(MethodError) as info:
        s.wrangling.apply_labels(["a", "b"], ["A", "B"], **kwargs)
    assert info.value.code == error
    assert (None if s.labels is None else dict(s.labels)) == snapshot


# ---------------------------------------------------------------------------
# Filtering
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "where, ages",
    [
        ({"zone": ["a", "b"]}, [10, 20, 30, 40, 50, None]),
        ({"zone": ("b",)}, [30, None]),
        ({"zone": {"b"}}, [30, None]),
        ({"zone": "a", "region": "s"}, [40, 50]),
        ([pl.col("age") > 15, col("region") == lit("n")], [20, 30]),
        (when(col("age") > 30).then(lit(True)).otherwise(lit(False)), [40, 50]),
        ({"age": None}, [None]),
        ({"age": [10, None]}, [10, None]),
        (pl.col("age") > 100, []),
    ],
)
def test_filter_where_forms(plain, where, ages):
    assert plain.wrangling.filter_records(where) is plain
    assert plain._data["age"].to_list() == ages


def test_filter_negate_drops_nulls_both_ways(plain):
    plain.wrangling.filter_records({"age": 10}, negate=True)
    assert plain._data["age"].to_list() == [20, 30, 40, 50]


@pytest.mark.parametrize("where", [None, {}, [], ()])
def test_filter_without_condition_does_nothing(sample, where):
    data = sample._data
    sample._singletons = "sentinel"
    sample.wrangling.filter_records(where, check_singletons=True, on_singletons="error")
    assert sample._data is data and sample._singletons == "sentinel"


def test_filter_of_a_boolean_column_by_numbers_names_the_column():
    s = Sample(pl.DataFrame({"c": [True, False, None]}))
    with pytest.raises(MethodError) as info:
        s.wrangling.filter_records({"c": [1]})
    assert info.value.detail == "Column 'c' is Boolean; only True, False or None can match it, not [1]"
    assert s.wrangling.filter_records({"c": [True, None]}).data["c"].to_list() == [True, None]


@pytest.mark.parametrize("where", ["age > 3", frozenset({1, 2}), [{"a": 1}], [3], {"zz": 1}])
def test_filter_failures(plain, where):
    data = plain._data
    with pytest.raises(MethodError) as info:
        plain.wrangling.filter_records(where)
    assert info.value.code == "FILTER_FAILED" and info.value.where == "wrangling.filter_records"
    assert info.value.__cause__ is not None and info.value.detail == str(info.value.__cause__)
    assert plain._data is data


def test_filter_singletons(sample):
    keep_one_psu_in_n = {"psu": [1, 4, 5]}
    sample.wrangling.filter_records(keep_one_psu_in_n, check_singletons=True)
    assert sample._singletons == [{ST_KEY: "n"}] and len(sample.warnings) == 0
    s2 = Sample(_frame(), Design(stratum="region", psu="psu", wgt="wgt"))
    with pytest.warns(UserWarning, match="^Singleton PSUs/strata detected after filtering: found 1 singleton"):
        s2.wrangling.filter_records(keep_one_psu_in_n, check_singletons=True, on_singletons="warn")
    warns = list(s2.warnings)
    assert len(warns) == 1 and warns[0].code == "SINGLETONS_DETECTED"
    assert warns[0].detail == "Found 1 singleton group(s)." and warns[0].where == "wrangling.filter_records"
    # a refusal comes before anything is stored: rows, singletons and warnings stay
    s3 = Sample(_frame(), Design(stratum="region", psu="psu", wgt="wgt"))
    data, singles = s3._data, s3._singletons
    with pytest.raises(MethodError) as info:
        s3.wrangling.filter_records(keep_one_psu_in_n, check_singletons=True, on_singletons="error")
    assert info.value.code == "SINGLETONS_AFTER_FILTER"
    assert s3._data is data and s3._singletons == singles and len(s3.warnings) == 0


@pytest.mark.parametrize("option", ["Warn", "raise", "bogus", None])
def test_filter_singletons_option_is_checked(sample, option):
    data = sample._data
    with pytest.raises(MethodError) as info:
        sample.wrangling.filter_records({"psu": [1, 4, 5]}, check_singletons=True, on_singletons=option)
    assert info.value.code == "INVALID_CHOICE" and info.value.param == "on_singletons"
    assert sample._data is data and len(sample.warnings) == 0


# ---------------------------------------------------------------------------
# Derived columns
# ---------------------------------------------------------------------------


def test_mutate_returns_copy_and_resolves_dependencies(sample):
    data = sample._data
    out = sample.wrangling.mutate(
        {
            "z": pl.col("y2") + 1,
            "y2": col("y") * 2,
            "y": pl.col("y") * 10,
            "reads_y": pl.col("y"),
            "arr": np.arange(6),
            "lst": [1, 2, 3, 4, 5, 6],
            "ser": pl.Series("other", list("abcdef")),
            "fn": lambda env: env["age"] + env["psu"],
        },
    )
    assert out is not sample and sample._data is data
    d = out._data
    assert d["y2"].to_list() == [2.0, 4.0, 6.0, 8.0, 10.0, 12.0]
    assert d["z"].to_list() == [3.0, 5.0, 7.0, 9.0, 11.0, 13.0]
    assert d["y"].to_list() == [10.0, 20.0, 30.0, 40.0, 50.0, 60.0]
    assert d["reads_y"].to_list() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]  # old values
    assert d["ser"].to_list() == list("abcdef") and d["fn"].to_list()[:2] == [11, 22]
    assert d["arr"].to_list() == list(range(6))
    assert sample.wrangling.mutate({})._data.equals(data)


def test_mutate_inplace_changes_the_sample_itself(sample):
    out = sample.wrangling.mutate({"b": pl.col("y") * 2}, inplace=True)
    assert out is sample and sample._data["b"].to_list() == [2.0, 4.0, 6.0, 8.0, 10.0, 12.0]
    data = sample._data
    with pytest.raises(MethodError):
        sample.wrangling.mutate({"c": pl.col("y") + "x"}, inplace=True)
    assert sample._data is data


def test_mutate_inplace_rebuilds_keys_and_singletons():
    s = Sample(_frame(), Design(stratum="region", psu="psu", wgt="wgt"))
    assert s._singletons is None
    s.wrangling.mutate({"psu": pl.when(pl.col("region") == "n").then(1).otherwise(pl.col("psu"))}, inplace=True)
    fresh = Sample(s.data, s.design)
    assert s._singletons == fresh._singletons and s._singletons is not None
    assert s._data.equals(fresh._data)


def test_mutate_array_does_not_share_memory(sample):
    arr = np.arange(6.0)
    out = sample.wrangling.mutate({"a": arr})
    arr[0] = 99.0
    assert out._data["a"][0] == 0.0


def test_mutate_callable_sees_private_columns_only():
    seen = {}
    s = Sample(_frame(), Design(stratum="region", psu="psu"))

    def fn(env):
        seen.update(env)
        return pl.lit(1)

    s.wrangling.mutate({"first": pl.lit(0), "f": fn})
    assert ST_KEY in seen and ORVAN_ROW_INDEX in seen and "first" not in seen


@pytest.mark.parametrize(
    "specs, fragment",
    [
        ({"s": pl.Series([1, 2])}, "Series length 2 != n_rows 6 for 's'"),
        ({"a": np.arange(3)}, "Sequence length 3 != n_rows 6 for 'a'"),
        ({"t": (1, 2)}, "Sequence length 2 != n_rows 6 for 't'"),
        ({"k": 5}, "Unsupported expression type"),
        ({"k": "text"}, "Unsupported expression type"),
        ({"w": when(col("y") > 1).then(lit(1))}, "Incomplete conditional expression"),
        ({"f": lambda env: 1 / 0}, "division by zero"),
    ],
)
def test_mutate_compile_failures(sample, specs, fragment):
    with pytest.raises(MethodError) as info:
        sample.wrangling.mutate(specs)
    assert info.value.code == "MUTATE_COMPILE_FAILED" and fragment in info.value.detail
    assert info.value.__cause__ is not None


def test_mutate_dependency_failures(sample):
    with pytest.raises(MethodError) as cyc:
        sample.wrangling.mutate({"a": pl.col("b") + 1, "b": pl.col("a") + 1})
    assert cyc.value.code == "MUTATE_DEPENDENCY_ERROR"
    assert cyc.value.detail == "Circular or mutually dependent outputs: {'a': ['b'], 'b': ['a']}"
    with pytest.raises(DimensionError) as miss:
        sample.wrangling.mutate({"a": pl.col("nope") + 1, "b": pl.col("a")})
    assert miss.value.code == "MISSING_COLUMNS" and miss.value.param == "specs"
    assert miss.value.got == ["nope"]
    data = sample._data
    with pytest.raises(MethodError) as bad:
        sample.wrangling.mutate({"a": pl.col("y") * 2, "b": pl.col("a") + pl.col("region")})
    assert bad.value.code == "MUTATE_WITH_COLUMNS_FAILED"
    assert sample._data is data
    with pytest.raises(AttributeError):
        sample.wrangling.mutate([("a", pl.lit(1))])


def test_mutate_of_design_columns_keeps_keys_in_step(sample):
    out = sample.wrangling.mutate({"region": pl.lit("one")})
    assert out._data[ST_KEY].cast(pl.String).unique().to_list() == ["one"]
    assert sample._data[ST_KEY].cast(pl.String).unique().sort().to_list() == ["n", "s"]
    with pytest.raises(MethodError) as info:
        sample.wrangling.mutate({"wgt": pl.lit("heavy")})
    assert info.value.code == "MUTATE_WITH_COLUMNS_FAILED"


def test_mutate_unseen_missing_column_is_a_dimension_error(sample):
    # the root-name analysis sees nothing; Polars finds the column missing
    with pytest.raises(DimensionError) as info:
        sample.wrangling.mutate({"o": pl.nth(50)})
    assert info.value.param == "columns" and info.value.where == "wrangling.mutate"
    assert info.value.__cause__ is not None


# ---------------------------------------------------------------------------
# Codes across number types, and column names taken literally
# ---------------------------------------------------------------------------

_CODED = {
    "f64": pl.Series("v", [1.0, 2.0, 1.0, None]),
    "f32": pl.Series("v", [1.0, 2.0, 1.0, None], dtype=pl.Float32),
    "i64": pl.Series("v", [1, 2, 1, None]),
    "u8": pl.Series("v", [1, 2, 1, None], dtype=pl.UInt8),
}


@pytest.mark.parametrize(
    "kind, codes, rows",
    [
        ("f64", [1, 2], [0, 1, 2]),
        ("f64", (1,), [0, 2]),
        ("f64", {2}, [1]),
        ("f64", 1, [0, 2]),
        ("f64", [1.5], []),
        ("f64", [1, None], [0, 2, 3]),
        ("f32", [1, 2], [0, 1, 2]),
        ("i64", [1.0], [0, 2]),
        ("i64", [1.5], []),
        ("i64", 2.0, [1]),
        ("u8", [1.0, 2**70], [0, 2]),
    ],
)
def test_filter_matches_numbers_by_value(kind, codes, rows):
    s = Sample(pl.DataFrame([_CODED[kind]]))
    s.wrangling.filter_records({"v": codes})
    assert s._data[ORVAN_ROW_INDEX].to_list() == rows


@pytest.mark.parametrize(
    "kind, olds, expected",
    [
        ("f64", [1], ["one", "2.0", "one", None]),
        ("i64", [1.0], ["one", "2", "one", None]),
        ("i64", [1.5], ["1", "2", "1", None]),
    ],
)
def test_recode_matches_numbers_by_value(kind, olds, expected):
    s = Sample(pl.DataFrame([_CODED[kind]]))
    s.wrangling.recode("v", {"one": olds}, into="r")
    assert s._data["r"].to_list() == expected


@pytest.mark.parametrize(
    "frame, codes",
    [
        (pl.DataFrame({"v": ["urban", "rural"]}), [1]),
        (pl.DataFrame({"v": ["urban", "rural"]}), 1),
        (pl.DataFrame({"v": [1.0, 2.0]}), ["1"]),
        (pl.DataFrame({"v": [1, 2]}), "1"),
    ],
)
def test_numbers_against_text_are_refused_by_name(frame, codes):
    s = Sample(frame)
    data = s._data
    with pytest.raises(MethodError) as info:
        s.wrangling.filter_records({"v": codes})
    assert info.value.code == "FILTER_FAILED" and "'v'" in info.value.detail
    assert str(frame.schema["v"]) in info.value.detail and s._data is data
    with pytest.raises(TypeError, match="'v'"):
        s.wrangling.recode("v", {"x": codes if isinstance(codes, list) else [codes]})
    assert s._data is data


def test_spss_codes_round_trip_filter_and_recode(tmp_path):
    src = Sample(pl.DataFrame({"sex": [1, 2, 1]}))
    src.wrangling.apply_labels("sex", "Sex", categories={1: "male", 2: "female"})
    path = tmp_path / "codes.sav"
    orvan.write_spss(src, path)
    back = orvan.create_from_spss(path)
    assert back._data.schema["sex"] == pl.Float64
    back.wrangling.recode("sex", {"male": [1]}, into="sex_r")
    back.wrangling.filter_records({"sex": [1, 2]})
    assert back._data.height == 3 and back._data["sex_r"].to_list() == ["male", "2.0", "male"]
    back.wrangling.filter_records({"sex": 2})
    assert back._data.height == 1


@pytest.mark.parametrize("key", ["^reg.*$", "reg.*", "^region$", "Region"])
def test_filter_keys_are_plain_column_names(key):
    k = Sample(pl.DataFrame({"region": ["x", "y"], "z": [1, 2]}))
    data = k._data
    with pytest.raises(MethodError) as info:
        k.wrangling.filter_records({key: "x"})
    assert info.value.code == "FILTER_FAILED" and repr(key) in info.value.detail
    assert k._data is data


@pytest.mark.parametrize("case_style", list(CaseStyle))
@pytest.mark.parametrize("letter_case", [LetterCase.UPPER, LetterCase.TITLE, LetterCase.LOWER])
def test_clean_names_leaves_reserved_columns(case_style, letter_case):
    reserved = [
        "orvan_sample_weight",
        "orvan_prob_selection",
        "orvan_number_of_hits",
        "orvan_certainty_psu",
        "orvan_stratum_before_combine",
    ]
    frame = pl.DataFrame({name: [1.0, 2.0] for name in reserved}).with_columns(pl.lit(1).alias("My Y"))
    r = Sample(frame, Design(wgt="orvan_sample_weight"))
    r.wrangling.clean_names(case_style=case_style, letter_case=letter_case)
    assert r._data.columns[:6] == [ORVAN_ROW_INDEX, *reserved]
    assert r.design.wgt == "orvan_sample_weight"


def test_clean_names_never_gives_a_reserved_name():
    frame = pl.DataFrame({"Orvan Sample Weight": [1.0, 2.0], "PSU orvan internal cols concatenated": [1, 2]})
    s = Sample(frame)
    with pytest.warns(UserWarning, match="'Orvan Sample Weight' -> 'orvan_sample_weight_1'"):
        s.wrangling.clean_names()
    assert s.data.columns == [ORVAN_ROW_INDEX, "orvan_sample_weight_1", "psu_orvan_internal_cols_concatenated_1"]
    (notice,) = s.warnings.list(code="RESERVED_COLUMNS")
    assert notice.where == "wrangling.clean_names"
    assert notice.var == "orvan_sample_weight_1, psu_orvan_internal_cols_concatenated_1"
    # a later draw writes its weights without touching the cleaned column
    s.sampling.srs(n=1, rstate=1)
    assert s.data["orvan_sample_weight_1"].to_list() in ([1.0], [2.0])


# ---------------------------------------------------------------------------
# Bins in bin order
# ---------------------------------------------------------------------------


def _incomes() -> Sample:
    frame = pl.DataFrame(
        {
            "inc": [10.0, 95.0, 150.0, 50.0, 99.0, 500.0, 20.0, 300.0, 1500.0],
            "w": [1.0, 2.0, 1.0, 3.0, 1.0, 2.0, 1.0, 1.0, 1.0],
        }
    )
    return Sample(frame, Design(wgt="w"))


@pytest.mark.parametrize(
    "labels, order",
    [
        (None, ["(0, 90]", "(90, 100]", "(100, 1000]"]),
        (["low", "mid", "high"], ["low", "mid", "high"]),
        (["b", "a", "b"], ["b", "a"]),  # a label named twice is one level, where it first comes
    ],
)
def test_bins_are_listed_in_bin_order_by_every_request(labels, order):
    s = _incomes()
    s.wrangling.categorize("inc", [0, 90, 100, 1000], labels, into="band")
    assert s._data.schema["band"] == pl.Enum(order)
    prop = s.estimation.prop("band", drop_nulls=True).to_polars()
    assert prop["y_level"].to_list() == order
    means = s.estimation.mean("inc", by="band", drop_nulls=True).to_polars()
    assert [lv[0] for lv in means["by_level"].to_list()] == order
    assert s.categorical.tabulate("band", drop_nulls=True).to_polars()["rowvar"].to_list() == order
    # the same shares as over the bins written as text: only the order is the bins'
    text = Sample(s.data.with_columns(pl.col("band").cast(pl.String)), Design(wgt="w"))
    by_text = text.estimation.prop("band", drop_nulls=True).to_polars()
    assert dict(zip(prop["y_level"], prop["est"])) == dict(zip(by_text["y_level"], by_text["est"]))


def test_binned_column_reads_as_text(tmp_path):
    s = _incomes()
    s.wrangling.categorize("inc", [0, 90, 100, 1000], ["low", "mid", "high"], into="band")
    assert s.clone().wrangling.filter_records({"band": ["low", "none such"]})._data.height == 3
    assert s.clone().wrangling.filter_records(col("band") == "high")._data["inc"].to_list() == [150.0, 500.0, 300.0]
    s.wrangling.recode("band", {"top": ["high"]}, into="band2")
    assert s._data.schema["band2"] == pl.String
    assert s._data["band2"].to_list()[:3] == ["low", "mid", "top"]
    labelled = s.clone().wrangling.apply_labels("band", "Band", {"low": "Low income", "high": "High income"})
    labelled.wrangling.recode("band", {"top": ["high"]}, replace=True)
    assert labelled.labels["band"] == Label("Band", {"low": "Low income", "top": "High income"})
    for write, read, name in (
        (orvan.write_stata, orvan.read_stata, "b.dta"),
        (orvan.write_spss, orvan.read_spss, "b.sav"),
        (orvan.write_csv, orvan.read_csv, "b.csv"),
    ):
        write(s, tmp_path / name)
        assert read(tmp_path / name)["band"].to_list()[:8] == s._data["band"].cast(pl.String).to_list()[:8]


def test_bins_with_labels_that_are_not_text_keep_their_type():
    s = _incomes()
    s.wrangling.categorize("inc", [0, 90, 100, 1000], [1, 2, 3], into="band")
    assert s._data["band"].to_list() == [1, 2, 3, 1, 2, 3, 1, 3, None]


def test_binning_in_place_measures_the_column_as_its_bins():
    s = _incomes()
    s.wrangling.categorize("inc", [0, 90, 100, 1000], replace=True)
    item = s.describe(columns=["inc"]).items[0]
    assert item.mtype.name == "NOMINAL" and item.n_missing == 1


# ---------------------------------------------------------------------------
# Value labels after a recode in place
# ---------------------------------------------------------------------------

_SCALE = {1: "Very bad", 2: "Bad", 3: "Fair", 9: "Refused"}


@pytest.mark.parametrize(
    "recodes, expected",
    [
        # a reversed scale: each label moves with its code
        ({3: [1], 1: [3]}, {3: "Very bad", 2: "Bad", 1: "Fair", 9: "Refused"}),
        # into a code nothing else lands on: moved
        ({-1: [9]}, {1: "Very bad", 2: "Bad", 3: "Fair", -1: "Refused"}),
        # to null: dropped
        ({None: 9}, {1: "Very bad", 2: "Bad", 3: "Fair"}),
        # merged codes, and a code that takes in another, lose their labels
        ({1: [1, 2]}, {3: "Fair", 9: "Refused"}),
        ({1: [2]}, {3: "Fair", 9: "Refused"}),
        ({4: [9]}, {1: "Very bad", 2: "Bad", 3: "Fair"}),  # 4, unlabelled, is held by the column
        # a code named twice goes where the later entry sends it
        ({7: [1], 8: [1]}, {2: "Bad", 3: "Fair", 9: "Refused", 8: "Very bad"}),
        # text new values: the codes left alone are read as text too
        ({"bad": [1, 2]}, {"3": "Fair", "9": "Refused"}),
        ({"worst": [1]}, {"2": "Bad", "3": "Fair", "9": "Refused", "worst": "Very bad"}),
        ({}, _SCALE),
    ],
)
def test_recode_in_place_moves_or_drops_value_labels(recodes, expected):
    s = Sample(pl.DataFrame({"q": [1, 2, 3, 9, 2, 4]}))
    s.wrangling.apply_labels("q", "Health", _SCALE)
    s.wrangling.recode("q", recodes, replace=True)
    assert s.labels["q"] == Label("Health", expected)


def test_labels_follow_only_recodes_and_bins_in_place(tmp_path):
    s = Sample(pl.DataFrame({"q": [1, 5, 3, 1], "inc": [10.0, 20.0, 30.0, 40.0], "x": [1, 2, 3, 4]}))
    s.wrangling.apply_labels(["q", "inc"], ["Health", "Income"], {"q": {1: "Very bad", 5: "Very good"}})
    s.wrangling.apply_labels("x", "X", {1: "one"})
    before = dict(s.labels)
    s.wrangling.recode("q", {5: [1], 1: [5]}, into="q_rev")
    s.wrangling.categorize("inc", [0, 25, 50], into="band")
    assert s.labels == before  # a new column leaves the source's labels as they were
    with pytest.raises(KeyError):
        s.wrangling.recode(["q", "missing"], {5: [1], 1: [5]}, replace=True)
    assert s.labels == before  # a refused recode changes no label
    s.wrangling.recode("q", {5: [1], 1: [5]}, replace=True)
    s.wrangling.categorize("inc", [0, 25, 50], replace=True)
    assert s.labels["q"] == Label("Health", {5: "Very bad", 1: "Very good"})
    assert s.labels["inc"] == Label("Income", None)  # every value was binned: no code kept its label
    assert s.labels["x"] == before["x"]
    orvan.write_stata(s, tmp_path / "rev.dta")
    assert orvan.create_from_stata(tmp_path / "rev.dta").labels["q"].categories == {1: "Very good", 5: "Very bad"}
