"""Weighting namespace: shared helpers, normalisation, post-stratification,
nonresponse adjustment, raking and margin templates."""

from __future__ import annotations

import math
import re
import warnings

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.design import RepWeights
from orvan.core.enumerations import EstMethod
from orvan.core.terms import RE, Cat, Cross
from orvan.errors import DimensionError, MethodError
from orvan.weighting import Weighting
from orvan.weighting.core import (
    _extract_cols_from_term,
    _normalize_by_term,
    _num_sort_key_label,
    _unique_name,
)

from .conftest import frame


def _wsum(s: Sample, by: str | None = None) -> dict | float:
    d = s.data
    col = s.design.wgt
    if by is None:
        return d[col].sum()
    return dict(d.group_by(by).agg(pl.col(col).sum()).iter_rows())


# ---------------------------------------------------------------------------
# Namespace and shared helpers
# ---------------------------------------------------------------------------


def test_namespace_is_new_on_every_access(sample):
    a, b = sample.weighting, sample.weighting
    assert isinstance(a, Weighting) and a is not b and a._sample is sample


def test_unique_name():
    assert _unique_name("w", set()) == "w"
    assert _unique_name("w", {"w"}) == "w_1"
    existing = {"w", "w_1", "w_3"}
    assert _unique_name("w", existing) == "w_2" and existing == {"w", "w_1", "w_3"}


def test_extract_cols_and_by_keys():
    assert _extract_cols_from_term(Cross(Cat("a", ref=1), Cross("b", "a"))) == ["a", "b", "a"]
    with pytest.raises(TypeError, match="Unsupported term type for grouping: "):
        _extract_cols_from_term(RE("a"))
    df = pl.DataFrame({"a": [1, 2, 1], "b": ["x", "y", "x"], "c": ["p", None, "p"]})
    assert _normalize_by_term(df, None) == (None, None)
    cols, keys = _normalize_by_term(df, Cross("a", "b"))
    assert cols == ["a", "b"] and list(keys) == [(1, "x"), (2, "y"), (1, "x")]
    _, keys = _normalize_by_term(df, Cross("a", "a"))
    assert list(keys) == [(1, 1), (2, 2), (1, 1)]
    _, keys = _normalize_by_term(df, "a")
    assert keys.dtype.kind == "i"
    _, keys = _normalize_by_term(df, "c")
    assert list(keys) == ["p", None, "p"]  # nulls stay None, never NaN
    with pytest.raises(TypeError) as exc:
        _normalize_by_term(df, ("a", "b"), param_name="by")
    assert str(exc.value) == (
        "`by` must be a single Feature (str, Cat, Cross). Lists are not allowed; use Cross() for interactions."
    )
    with pytest.raises(TypeError) as exc:
        _normalize_by_term(df, Cross("a", "region"))
    assert str(exc.value) == "`by` term refers to columns not present in data: ['region']"


@pytest.mark.parametrize(
    "method, kwargs, exc, message",
    [
        ("normalize", {}, TypeError, "Sample weight is None! Set design.wgt before calling normalize()."),
        (
            "poststratify",
            {"controls": 1},
            TypeError,
            "Sample weight is None! Set design.wgt before calling poststratify().",
        ),
        (
            "rake",
            {"controls": {"sex": {"F": 1}}},
            TypeError,
            "Sample weight is None! Set design.wgt before calling rake().",
        ),
        (
            "adjust_nr",
            {"resp_status": "status", "by": None},
            TypeError,
            "Sample weight is None! Set design.wgt before calling adjust_nr().",
        ),
    ],
)
def test_missing_design_weight(method, kwargs, exc, message):
    s = Sample(frame(), Design(stratum="st", psu="psu"))
    with pytest.raises(exc) as err:
        getattr(s.weighting, method)(**kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "method, kwargs, exc",
    [
        ("normalize", {}, TypeError),
        ("poststratify", {"controls": 1}, ValueError),
        ("rake", {"controls": {"sex": {"F": 1, "M": 1}}}, TypeError),
        ("adjust_nr", {"resp_status": "status", "by": None}, TypeError),
    ],
)
def test_replace_with_name_conflict_leaves_sample_untouched(sample, method, kwargs, exc):
    before_data, before_design = sample.data, sample.design
    with pytest.raises(exc, match=r"Pass either replace=True or wgt_name=\.\.\., not both\."):
        getattr(sample.weighting, method)(replace=True, wgt_name="x", **kwargs)
    assert sample.data.equals(before_data) and sample.design == before_design


def test_weight_column_missing_from_data():
    s = Sample(frame(), Design(stratum="st", psu="psu", wgt="w"))
    s._data = s._data.drop("w")
    with pytest.raises(KeyError, match="Weight column 'w' not found in data."):
        s.weighting.normalize()


def test_weight_with_missing_values_is_refused():
    df = frame().with_columns(pl.when(pl.col("psu") == 1).then(None).otherwise(pl.col("w")).alias("w"))
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    with pytest.raises(ValueError, match="Weight column 'w' contains missing values."):
        s.weighting.normalize()


# ---------------------------------------------------------------------------
# Normalisation
# ---------------------------------------------------------------------------


def test_normalize_default_and_chaining(sample):
    out = sample.weighting.normalize()
    assert out is sample
    assert sample.design.wgt == "orvan_normalized_w"
    np.testing.assert_allclose(sample.data["orvan_normalized_w"], frame()["w"] * 8 / 36)
    sample.weighting.normalize()
    assert sample.design.wgt == "orvan_normalized_orvan_normalized_w"
    np.testing.assert_allclose(sample.data[sample.design.wgt], sample.data["orvan_normalized_w"])


def test_normalize_by_domain_controls(sample):
    sample.weighting.normalize(by="region")
    assert _wsum(sample, "region") == pytest.approx({"N": 4.0, "S": 4.0})
    sample.weighting.normalize(1000, by="region", wgt_name="k")
    assert _wsum(sample, "region") == pytest.approx({"N": 1000.0, "S": 1000.0})
    sample.weighting.normalize({"N": 10, "S": 30}, by="region", wgt_name="k")
    assert sample.design.wgt == "k_1"
    assert _wsum(sample, "region") == pytest.approx({"N": 10.0, "S": 30.0})
    sample.weighting.normalize({("N", "F"): 1, ("N", "M"): 2, ("S", "F"): 3, ("S", "M"): 4}, by=Cross("region", "sex"))
    d = sample.data
    got = {(r, s): v for r, s, v in d.group_by("region", "sex").agg(pl.col(sample.design.wgt).sum()).rows()}
    assert got == pytest.approx({("N", "F"): 1, ("N", "M"): 2, ("S", "F"): 3, ("S", "M"): 4})


def test_normalize_control_errors_leave_sample_untouched(sample):
    before = sample.data
    with pytest.raises(KeyError, match="Control mapping is missing key for domain: S"):
        sample.weighting.normalize({"N": 10}, by="region")
    with pytest.raises(TypeError):
        sample.weighting.normalize({"N": 10})
    with pytest.raises(KeyError, match="missing key for domain: 2"):
        sample.weighting.normalize({"1": 1}, by="st")
    assert sample.data.equals(before) and sample.design.wgt == "w"
    sample.weighting.normalize({1.0: 1, 2: 1}, by="st")


def test_normalize_replace_and_no_design_update(sample):
    sample.weighting.normalize(8, replace=True)
    assert sample.design.wgt == "w" and "orvan_normalized_w" not in sample.data.columns
    assert sample.data["w"].sum() == pytest.approx(8)
    assert sample.data.columns.index("w") == frame().columns.index("w") + 1  # kept in place
    sample.weighting.normalize(16, update_design_wgts=False, wgt_name="")
    assert sample.design.wgt == "w" and sample.data["orvan_normalized_w"].sum() == pytest.approx(16)


def test_normalize_replicate_pass(rep_sample):
    rep_sample.weighting.normalize()
    rw = rep_sample.design.rep_wgts
    assert (rw.prefix, rw.n_reps, rw.method, rw.df) == ("norm_r", 3, EstMethod.JACKKNIFE, 2)
    d = rep_sample.data
    for c in rw.columns:
        assert d[c].sum() == pytest.approx(8)  # every replicate to the same target
    rep_sample.weighting.normalize(rep_wgts_prefix="z", wgt_name="n2")
    assert rep_sample.design.rep_wgts.columns == ["z1", "z2", "z3"]
    before = rep_sample.design.rep_wgts
    rep_sample.weighting.normalize(ignore_reps=True)
    assert rep_sample.design.rep_wgts == before


def test_replicate_failure_keeps_sample_whole(rep_sample):
    """An empty replicate prefix is refused by the design: nothing is stored."""
    before_cols = rep_sample.data.columns
    with pytest.raises(ValueError, match="'prefix' cannot be empty"):
        rep_sample.weighting.normalize(rep_wgts_prefix="")
    assert rep_sample.data.columns == before_cols and rep_sample.design.wgt == "w"
    rep_sample._data = rep_sample._data.drop("r2")
    with pytest.raises(KeyError, match="Replicate weight columns not found"):
        rep_sample.weighting.poststratify(10)
    assert rep_sample.design.wgt == "w"


# ---------------------------------------------------------------------------
# Post-stratification
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, given", [({"controls": {"N": 30, "S": 70}}, "controls"), ({"factors": {"N": 0.5, "S": 0.5}}, "factors")]
)
def test_poststratify_mapping_without_by_says_to_pass_by(sample, kwargs, given):
    before = sample.data
    with pytest.raises(ValueError) as err:
        sample.weighting.poststratify(**kwargs)
    text = str(err.value)
    # The caller's own argument names, the levels given, and what to pass; no internal names.
    assert f"`{given}`" in text and "by=" in text and "'N', 'S'" in text and "by_arr" not in text
    assert sample.data.equals(before) and sample.design.wgt == "w"


def test_poststratify(sample):
    with pytest.raises(AssertionError, match="controls or factors must be specified."):
        sample.weighting.poststratify()
    sample.weighting.poststratify(100)
    assert sample.design.wgt == "orvan_poststratified_w" and _wsum(sample) == pytest.approx(100)
    sample.weighting.poststratify({"N": 30, "S": 70}, factors={"N": 9, "S": 9}, by="region", wgt_name="w")
    assert sample.design.wgt == "w_1"
    assert _wsum(sample, "region") == pytest.approx({"N": 30.0, "S": 70.0})
    sample.weighting.poststratify(factors={"N": 0.5, "S": 0.5}, by="region", wgt_name="")
    assert _wsum(sample, "region") == pytest.approx({"N": 50.0, "S": 50.0})
    before = sample.data
    with pytest.raises(ValueError, match=r"A single factor cannot be used with post-strata \(`by`\)"):
        sample.weighting.poststratify(factors=0.5, by="region")
    assert sample.data.equals(before)
    with pytest.raises(
        ValueError, match=r"^Domain mismatch in post-stratification\.\nKeys in data but missing in control: \['S'\]$"
    ):
        sample.weighting.poststratify({"N": 1}, by="region")
    assert sample.data.equals(before)


def _ps_sample() -> Sample:
    ps = pl.DataFrame({"psu": range(6), "w": [1.0, 2, 3, 4, 5, 6], "reg": list("aabbcc")})
    return Sample(ps, Design(psu="psu", wgt="w"))


@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        (
            "poststratify",
            ({"a": -5.0, "b": 10.0, "c": 10.0},),
            {"by": "reg"},
            r"Control total for post-stratum 'a' .*got -5\.0",
        ),
        ("poststratify", ({"a": 5.0, "b": 0, "c": 10.0},), {"by": "reg"}, r"post-stratum 'b' .*got 0\."),
        ("poststratify", (float("nan"),), {}, r"Control total must be finite and above 0; got nan\."),
        ("poststratify", (float("inf"),), {"by": "reg"}, r"got inf\."),
        (
            "poststratify",
            (),
            {"factors": {"a": -0.5, "b": 0.5, "c": 1.0}, "by": "reg"},
            r"Factor for post-stratum 'a' .*got -0\.5",
        ),
        ("poststratify", (), {"factors": 0.0}, r"Factor must be finite and above 0; got 0\.0"),
        ("poststratify", (), {"factors": {"a": 1.0, "b": float("nan"), "c": 1.0}, "by": "reg"}, r"post-stratum 'b'"),
        ("poststratify", (), {"factors": 1.0, "by": "reg"}, r"single factor cannot be used with post-strata"),
        ("normalize", (0.0,), {}, r"Control total must be finite and above 0; got 0\.0\."),
        ("normalize", (-5.0,), {}, r"got -5\.0"),
        ("normalize", (-5.0,), {"by": "reg"}, r"got -5\.0"),
        (
            "normalize",
            ({"a": 1.0, "b": float("nan"), "c": 2.0},),
            {"by": "reg"},
            r"Control total for domain 'b' .*got nan",
        ),
    ],
)
def test_targets_of_zero_or_below_or_not_finite_are_refused(method, args, kwargs, message):
    s = _ps_sample()
    before = s.data
    with pytest.raises(ValueError, match=message):
        getattr(s.weighting, method)(*args, **kwargs)
    assert s.data.equals(before) and s.design.wgt == "w"


def test_scalar_targets_that_stay_allowed():
    s = _ps_sample()
    s.weighting.poststratify(factors=2.0)  # no `by`: the whole total doubles
    assert _wsum(s) == pytest.approx(42.0)
    s = _ps_sample()
    s.weighting.poststratify(10.0, by="reg")  # a scalar control: every post-stratum to 10
    assert _wsum(s, "reg") == pytest.approx({"a": 10.0, "b": 10.0, "c": 10.0})


def test_poststratify_replicates_with_factors(rep_sample):
    rep_sample.weighting.poststratify(factors={"N": 0.25, "S": 0.75}, by="region", update_design_wgts=False)
    assert rep_sample.design.wgt == "w" and rep_sample.design.rep_wgts.prefix == "r"
    d = rep_sample.data
    for i, mult in enumerate([0.5, 1.5, 1.0], start=1):
        tot = d.group_by("region").agg(pl.col(f"ps_r{i}").sum()).sort("region")[f"ps_r{i}"].to_list()
        assert tot == pytest.approx([36 * mult * 0.25, 36 * mult * 0.75])  # each from its own total


# ---------------------------------------------------------------------------
# Nonresponse adjustment
# ---------------------------------------------------------------------------


def test_adjust_nr_keeps_respondents(sample):
    sample.weighting.adjust_nr("status", "region", unknown_to_inelig=False)
    d = sample.data
    assert sample.design.wgt == "orvan_adjusted_w"
    assert d["status"].to_list() == ["rr"] * 5
    # Region N: weights 1, 3 (rr), 5 (in), 7 (uk): respondents take 4 + 7; region S: 2 (nr) moves to 4, 6, 8.
    assert dict(d.group_by("region").agg(pl.col("orvan_adjusted_w").sum()).iter_rows()) == pytest.approx(
        {"N": 11.0, "S": 20.0}
    )


def test_adjust_nr_without_by_adjusts_the_whole_sample(sample):
    sample.weighting.adjust_nr("status", unknown_to_inelig=False)
    # 36 of weight, ineligible 5 kept: the respondents carry the other 31.
    assert sample.data["orvan_adjusted_w"].sum() == pytest.approx(31.0)


def _null_class_frame() -> pl.DataFrame:
    return frame().with_columns(pl.Series("cls", ["a", "a", None, "a", "b", "b", "b", None]))


def test_adjust_nr_null_class_refused_or_left_out():
    s = Sample(_null_class_frame(), Design(stratum="st", psu="psu", wgt="w"))
    before = s.data
    with pytest.raises(
        ValueError, match=r"Adjustment class columns hold missing values: 'cls' \(2\)\. .*drop_nulls=True"
    ):
        s.weighting.adjust_nr("status", "cls")
    assert s.data.equals(before)
    s.weighting.adjust_nr("status", "cls", drop_nulls=True, keep_resp=False, unknown_to_inelig=False)
    d = s.data
    assert d["cls"].null_count() == 0 and d.height == 6
    # class a: 1 (rr), 2 (nr), 4 (rr) -> 7 on the respondents; class b: 5 (in), 6 (rr), 7 (uk) -> 13 on 6
    assert dict(d.group_by("cls").agg(pl.col("orvan_adjusted_w").sum()).iter_rows()) == pytest.approx(
        {"a": 7.0, "b": 18.0}
    )


def test_adjust_nr_lost_weight_names_the_class():
    df = frame().with_columns(pl.Series("cls", ["a", "a", "a", "a", "b", "b", "c", "c"]))
    s = Sample(
        df.with_columns(pl.Series("status", ["rr", "nr", "rr", "rr", "in", "rr", "nr", "nr"])),
        Design(stratum="st", psu="psu", wgt="w"),
    )
    with pytest.raises(ValueError, match=r"lose weight in class 'c' \(15 of weight\)"):
        s.weighting.adjust_nr("status", "cls")


def test_adjust_nr_all_rows_and_mapping(sample):
    df = frame().with_columns(pl.Series("code", [1, 2, 1, 1, 3, 1, 9, 1]))
    mapping = {"rr": 1, "nr": 2, "in": 3, "uk": 9}
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    # An empty name is taken as the name; the design refuses to point at it, so nothing is stored.
    with pytest.raises(ValueError, match="'wgt' must not be an empty string"):
        s.weighting.adjust_nr("code", None, resp_mapping=mapping, wgt_name="")
    assert s.data.height == 8 and "" not in s.data.columns
    s.weighting.adjust_nr("code", None, resp_mapping=mapping, keep_resp=False, wgt_name="", update_design_wgts=False)
    d = s.data
    assert s.design.wgt == "w" and d.height == 8
    # The nonrespondent (2) and the unknown (7) carry 0; the total 36 stays.
    assert d.filter(pl.col("code").is_in([2, 9]))[""].to_list() == [0.0, 0.0]
    assert d[""].sum() == pytest.approx(36.0)
    s.weighting.adjust_nr("code", None, resp_mapping=mapping, keep_resp=True)
    assert s.data["code"].to_list() == [1] * 5


_STATUS_REFUSALS = [
    # (status column, mapping, message): nothing may be written.
    (
        pl.Series("code", [1, 2, 1, 1, 3, 1, 9, 1]),
        {"rr": 1, "nr": 2},
        r"not matched by `resp_mapping`: 3 \(1 row\), 9 \(1 row\)",
    ),
    (pl.Series("code", [1, 2, 1, 1, 1, 2, 1, 1]), None, r"standard codes .*1 \(6 rows\), 2 \(2 rows\)"),
    (pl.Series("code", ["rr", "nr", None, "rr", "rr", "nr", "rr", "rr"]), None, r"None \(1 row\)"),
    (pl.Series("code", ["nr", "nr", "in", "nr", "nr", "nr", "uk", "in"]), None, r"No unit is a respondent"),
]


@pytest.mark.parametrize("keep_resp", [True, False])
@pytest.mark.parametrize("column, mapping, message", _STATUS_REFUSALS)
def test_adjust_nr_refuses_statuses_and_leaves_sample_unchanged(column, mapping, message, keep_resp):
    s = Sample(frame().with_columns(column), Design(stratum="st", psu="psu", wgt="w"))
    before = s.data
    with pytest.raises(ValueError, match=message):
        s.weighting.adjust_nr("code", None, resp_mapping=mapping, keep_resp=keep_resp)
    assert s.data.equals(before) and s.design.wgt == "w"


def test_adjust_nr_list_of_respondent_codes():
    df = frame().with_columns(pl.Series("code", [1, 2, 5, 1, 1, 2, 5, 1]))
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    s.weighting.adjust_nr("code", None, resp_mapping={"rr": [1, 5], "nr": 2})
    assert s.data.height == 6
    np.testing.assert_allclose(
        s.data[s.design.wgt].to_list(), [1.2857143, 3.8571429, 5.1428571, 6.4285714, 9.0, 10.2857143]
    )
    assert s.data[s.design.wgt].sum() == pytest.approx(36.0)


def _nr_frame(status: list[str]) -> pl.DataFrame:
    return pl.DataFrame(
        {
            "st": [1, 1, 1, 1, 2, 2, 2, 2],
            "psu": [1, 1, 2, 2, 3, 3, 4, 4],
            "w": [1.0, 2, 3, 4, 5, 6, 7, 8],
            "cls": list("AABBCCDD"),
            "status": status,
        }
    )


def test_adjust_nr_class_without_respondents_is_refused():
    s = Sample(_nr_frame(["nr", "nr", "rr", "rr", "rr", "nr", "rr", "rr"]), Design(stratum="st", psu="psu", wgt="w"))
    before = s.data
    with pytest.raises(ValueError, match=r"class 'A' \(3 of weight\).*Merge such classes"):
        s.weighting.adjust_nr("status", "cls", keep_resp=False)
    assert s.design.wgt == "w" and s.data.equals(before) and not s.warnings.list()


def test_adjust_nr_replicate_losing_a_class_warns():
    # Class A: its respondent sits in PSU 1 and its nonrespondent in PSU 2, so the
    # jackknife replicate that drops PSU 1 has nobody left to receive A's weight.
    df = pl.DataFrame(
        {
            "st": [1, 1, 1, 1, 2, 2, 2, 2],
            "psu": [1, 1, 2, 2, 3, 3, 4, 4],
            "w": [1.0, 2, 3, 4, 5, 6, 7, 8],
            "cls": list("ABABBBBB"),
            "status": ["rr", "rr", "nr", "rr", "rr", "nr", "rr", "rr"],
        }
    )
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    s.weighting.create_jk_wgts()
    with pytest.warns(RuntimeWarning, match=r"class 'A' in orvan_jnk_wgt1\b") as caught:
        s.weighting.adjust_nr("status", "cls", keep_resp=False)
    assert len([w for w in caught if issubclass(w.category, RuntimeWarning)]) == 1
    stored = s.warnings.list(code="NR_WEIGHT_LOST")
    assert len(stored) == 1 and "orvan_jnk_wgt1" in stored[0].detail and "'A'" in stored[0].detail
    # The main weight keeps the total 36; A's respondent takes 1 + 3.
    assert s.data[s.design.wgt].sum() == pytest.approx(36.0)
    assert s.data[s.design.wgt][0] == pytest.approx(4.0)


def test_adjust_nr_zero_replicate_class_keeps_zero_weights():
    df = _nr_frame(["rr", "nr", "rr", "rr", "rr", "nr", "rr", "rr"]).with_columns(y=pl.col("w"))
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    s.weighting.create_jk_wgts()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s.weighting.adjust_nr("status", "cls")
    rep1 = s.data["adj_orvan_jnk_wgt1"].to_list()
    # Replicate 1 drops PSU 1, which is all of class A: its weights stay 0, no NaN.
    assert rep1[0] == 0.0 and not any(np.isnan(rep1))
    est = s.estimation.total("y").to_polars()
    # Respondents' weights: class A 1 + 2 on row 1, the rest unchanged (C: 5 + 6).
    assert est["est"][0] == pytest.approx(3 * 1 + 3 * 3 + 4 * 4 + 11 * 5 + 7 * 7 + 8 * 8)
    assert np.isfinite(est["se"][0])


def test_adjust_nr_keep_resp_refreshes_derived_state():
    # PSU 3 (stratum 1) holds only nonrespondents: stratum 1 keeps 2 of its 3 PSUs.
    fp = pl.DataFrame(
        {
            "st": [1] * 6 + [2] * 4,
            "psu": [1, 1, 2, 2, 3, 3, 4, 4, 5, 5],
            "N": [10] * 6 + [8] * 4,
            "w": [2.0] * 10,
            "y": [1.0, 3, 8, 9, 4, 5, 5, 5, 5, 5],
            "status": ["rr"] * 4 + ["nr"] * 2 + ["rr"] * 4,
        }
    )
    s = Sample(fp, Design(stratum="st", psu="psu", wgt="w", pop_size="N"))
    s.weighting.adjust_nr("status", None)
    assert s.warnings.list() == []  # the sample's own key columns are not the user's
    assert s.fpc == pytest.approx({"1": 1 - 2 / 10, "2": 1 - 2 / 8})
    fresh = Sample(s.data, s.design)
    assert s.fpc == fresh.fpc and s._singletons == fresh._singletons
    cols = sorted(fresh._data.columns)
    assert sorted(s._data.columns) == cols and s._data.select(cols).equals(fresh._data.select(cols))
    se = s.estimation.total("y").to_polars()["se"][0]
    assert se == pytest.approx(fresh.estimation.total("y").to_polars()["se"][0])
    assert se == pytest.approx(29.0689, abs=1e-4)


def test_adjust_nr_errors(sample):
    with pytest.raises(
        TypeError, match="`resp_status` must be a string representing an existing column name. Got: 'nope'"
    ):
        sample.weighting.adjust_nr("nope", None)
    with pytest.raises(ValueError, match="must contain the key 'rr'"):
        sample.weighting.adjust_nr("status", None, resp_mapping={"nr": "nr"})
    # a mapping given as one code (or a list of them) is no mapping: refused naming it
    for mapping in ("rr", ["rr", "nr"]):
        with pytest.raises(MethodError) as info:
            sample.weighting.adjust_nr("status", None, resp_mapping=mapping)
        assert (info.value.code, info.value.param) == ("INVALID_TYPE", "resp_mapping")
        assert info.value.got == type(mapping).__name__
    assert sample.data.height == 8 and sample.design.wgt == "w"


def test_adjust_nr_replicates(rep_sample):
    rep_sample.weighting.adjust_nr("status", "region", keep_resp=False)
    rw = rep_sample.design.rep_wgts
    assert (rw.prefix, rw.n_reps, rw.df) == ("adj_r", 3, 2)
    d = rep_sample.data
    np.testing.assert_allclose(d["adj_r2"], d["orvan_adjusted_w"] * 1.5)
    # A second call with the same prefix never overwrites: the design names the new columns.
    rep_sample._design = rep_sample._design.update_rep_weights(prefix="r")
    rep_sample.weighting.adjust_nr("status", "region", keep_resp=False, rep_wgts_prefix="adj_r")
    new = rep_sample.design.rep_wgts.columns
    assert all(c in rep_sample.data.columns for c in new) and new[0] != "adj_r1"
    np.testing.assert_allclose(rep_sample.data["adj_r1"], d["adj_r1"])


# ---------------------------------------------------------------------------
# Raking
# ---------------------------------------------------------------------------


def test_rake_controls_and_template(sample):
    tmpl = sample.weighting.controls_margins_template(margins={"sex": "sex", "st": "st"})
    assert list(tmpl["st"]) == ["1", "2"] and all(math.isnan(v) for v in tmpl["sex"].values())
    tmpl["sex"].update(F=40.0, M=60.0)
    tmpl["st"].update({"1": 45.0, "2": 55.0})
    out = sample.weighting.rake(controls=tmpl, tol=1e-10)
    assert out is sample and sample.design.wgt == "orvan_raked_w"
    assert _wsum(sample, "sex") == pytest.approx({"F": 40.0, "M": 60.0})
    assert _wsum(sample, "st") == pytest.approx({1: 45.0, 2: 55.0})


def test_rake_factors_and_replicates(rep_sample, capsys):
    rep_sample.weighting.rake(factors={"sex": {"F": 2, "M": 1}}, display_iter=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines and all(ln.startswith("  Iteration") for ln in lines)  # main weight only
    d = rep_sample.data
    rw = rep_sample.design.rep_wgts
    assert rw.prefix == "orvan_raked_r" and rw.columns[0] == "orvan_raked_r1" and rw.n_reps == 3
    target = dict(d.group_by("sex").agg(pl.col("orvan_raked_w").sum()).iter_rows())
    for c in rw.columns:
        assert dict(d.group_by("sex").agg(pl.col(c).sum()).iter_rows()) == pytest.approx(target)
    # Raking again with the same replicate prefix: new, free names, and the design names them.
    rep_sample._design = rep_sample._design.update_rep_weights(prefix="r")
    rep_sample.weighting.rake(controls={"sex": {"F": 1, "M": 1}}, rep_wgts_prefix="orvan_raked_r")
    cols = rep_sample.design.rep_wgts.columns
    assert cols != rw.columns and all(c in rep_sample.data.columns for c in cols)


def _rb() -> pl.DataFrame:
    return pl.DataFrame({"psu": [1, 2, 3, 4], "w": [1.0] * 4, "a": list("xxyy"), "b": list("pqpp")})


_RB_CTRL = {"a": {"x": 3, "y": 7}, "b": {"p": 9, "q": 1}}


def test_rake_non_convergence_warns_and_is_stored(capsys):
    s = Sample(_rb(), Design(psu="psu", wgt="w"))
    with pytest.warns(RuntimeWarning, match=r"did not converge after 3 sweeps: .* is 0\.0489\d* \(tolerance 0\.0001\)"):
        s.weighting.rake(controls=_RB_CTRL, max_iter=3)
    assert capsys.readouterr().out == ""
    (stored,) = s.warnings.list(code="RAKING_NOT_CONVERGED")
    assert "after 3 sweeps" in stored.detail and stored.where == "Sample.weighting.rake"
    # The weights of the last sweep are kept, as before.
    assert s.data.group_by("a").agg(pl.col(s.design.wgt).sum()).sort("a").rows() == [
        ("x", pytest.approx(2.966, abs=1e-3)),
        ("y", pytest.approx(7.034, abs=1e-3)),
    ]


def test_rake_replicate_non_convergence_names_the_columns():
    rw = RepWeights(method=EstMethod.BOOTSTRAP, prefix="r", n_reps=2, df=1)
    df = _rb().with_columns(r1=pl.Series([1.0, 1.0, 1.0, 1.0]), r2=pl.Series([2.0, 2.0, 2.0, 2.0]))
    s = Sample(df, Design(psu="psu", wgt="w", rep_wgts=rw))
    with pytest.warns(RuntimeWarning) as caught:
        s.weighting.rake(controls=_RB_CTRL, max_iter=3)
    texts = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert any("replicate columns r1, r2 did not converge after 3 sweeps" in t for t in texts)
    assert len(s.warnings.list(code="RAKING_NOT_CONVERGED")) == 2
    with warnings.catch_warnings():  # converged: no warning at all
        warnings.simplefilter("error")
        Sample(df, Design(psu="psu", wgt="w", rep_wgts=rw)).weighting.rake(controls=_RB_CTRL, tol=1e-8, max_iter=1000)


def test_rake_bounds_apply_to_the_final_weights():
    s = Sample(_rb(), Design(psu="psu", wgt="w"))
    s.weighting.rake(controls=_RB_CTRL, up_bound=3.6, tol=1e-10, max_iter=500)
    np.testing.assert_allclose(s.data[s.design.wgt].to_numpy(), [2.0, 1.0, 3.5, 3.5], atol=1e-6)
    s = Sample(_rb(), Design(psu="psu", wgt="w"))
    with pytest.raises(
        ValueError, match=r"ratios of the weight 'w' range over \[1, 3\.5\], outside the bounds \[none, 3\.4\]"
    ):
        s.weighting.rake(controls=_RB_CTRL, up_bound=3.4, tol=1e-10, max_iter=500)
    assert s.design.wgt == "w"


def _count_grouping(monkeypatch) -> list:
    """Record the key columns of every grouping of rows made for the weighting namespace."""
    import orvan.engine.label_codes as codes

    calls = []
    real = codes.column_keys

    def counting(frame, cols, **kw):
        calls.append(tuple(cols))
        return real(frame, cols, **kw)

    monkeypatch.setattr(codes, "column_keys", counting)
    return calls


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda w: w.normalize(by=Cross("region", "sex")), [("region", "sex")]),
        (lambda w: w.poststratify({"N": 10.0, "S": 20.0}, by="region"), [("region",)]),
        (lambda w: w.adjust_nr("status", Cross("st", "region"), keep_resp=False), [("st", "region")]),
        (lambda w: w.rake(controls={"region": {"N": 18, "S": 18}, "sex": {"F": 20, "M": 16}}), [("region", "sex")]),
    ],
)
def test_keys_are_grouped_once_per_call(rep_sample, monkeypatch, call, expected):
    calls = _count_grouping(monkeypatch)
    call(rep_sample.weighting)
    assert calls == expected  # once, whatever the number of replicate columns
    assert rep_sample.design.rep_wgts.n_reps == 3


def test_cross_domains_grouped_from_columns_match_tuples(rep_sample):
    rep_sample.weighting.normalize(
        {("N", "F"): 4.0, ("N", "M"): 6.0, ("S", "F"): 8.0, ("S", "M"): 12.0}, by=Cross("region", "sex")
    )
    d = rep_sample.data
    for col in [rep_sample.design.wgt, *rep_sample.design.rep_wgts.columns]:
        got = dict(((r, x), v) for r, x, v in d.group_by("region", "sex").agg(pl.col(col).sum()).rows())
        assert got == pytest.approx({("N", "F"): 4.0, ("N", "M"): 6.0, ("S", "F"): 8.0, ("S", "M"): 12.0})


def _grouping_in_python(frame: pl.DataFrame, cols: list[str]) -> tuple[list, list]:
    """Keys (ascending tuples) and codes of an independent grouping of plain values."""
    rows = list(
        zip(
            *[
                frame[c].cast(pl.String).to_list() if frame[c].dtype == pl.Categorical else frame[c].to_list()
                for c in cols
            ]
        )
    )
    keys = sorted(set(rows))
    pos = {k: i for i, k in enumerate(keys)}
    return (keys if len(cols) > 1 else [k[0] for k in keys]), [pos[r] for r in rows]


@pytest.mark.parametrize(
    "cols",
    [
        ["t"],
        ["i"],
        ["u"],
        ["c"],
        ["t", "i"],
        ["c", "t", "u"],
        ["i", "t", "u", "c"],
        ["f"],
        ["t", "f"],
        ["tn"],
        ["tn", "i"],
    ],
)
def test_key_columns_grouped_in_ascending_order(cols):
    # Texts, integers (also beyond the range a table covers) and categorical
    # levels are coded without a join; floats and columns with nulls take the
    # general road. Both give the keys in ascending order (nulls first).
    from orvan.engine.label_codes import frame_keys, frames_keys

    f = pl.DataFrame(
        {
            "t": ["b", "", "a", "b", "é", "a"],
            "i": [3, -2, 3, 10**15, -2, 3],
            "u": pl.Series([1, 2, 1, 2, 2, 1], dtype=pl.UInt8),
            "c": pl.Series(["z", "y", "z", "y", "y", "z"], dtype=pl.Categorical),
            "f": [0.5, 1.5, 0.5, 0.5, 2.5, 1.5],
            "tn": ["q", None, "p", "q", None, "p"],
        }
    )
    got = frame_keys(f, cols)
    if "tn" in cols:
        rows = list(zip(*[f[c].to_list() for c in cols]))
        keys = sorted(set(rows), key=lambda r: tuple((v is not None, v) for v in r))
        pos = {k: i for i, k in enumerate(keys)}
        want_keys, want_codes = (keys if len(cols) > 1 else [k[0] for k in keys]), [pos[r] for r in rows]
    else:
        want_keys, want_codes = _grouping_in_python(f, cols)
    assert got.keys == want_keys
    assert got.codes.dtype == np.int32 and got.codes.tolist() == want_codes
    many = frames_keys(f, [cols, ["t"]])
    assert many[0].keys == want_keys and many[0].codes.tolist() == want_codes
    assert many[1].keys == ["", "a", "b", "é"]


def test_rake_disagreeing_margins_refused_before_writing():
    rk = pl.DataFrame({"psu": range(8), "w": [1.0] * 8, "a": list("xxyyxyxy"), "b": list("pqpqqppq")})
    s = Sample(rk, Design(psu="psu", wgt="w"))
    before = s.data
    with pytest.raises(ValueError, match=r"disagree on the population total: 'a' 100, 'b' 70\."):
        s.weighting.rake(controls={"a": {"x": 50, "y": 50}, "b": {"p": 30, "q": 40}})
    assert s.data.equals(before) and s.design.wgt == "w"
    # Totals derived from factors agree by construction.
    s.weighting.rake(factors={"a": {"x": 2, "y": 1}, "b": {"p": 1, "q": 3}})
    assert s.data[s.design.wgt].sum() == pytest.approx(8.0)


def _rk(w=None, a="xxyyxyxy") -> pl.DataFrame:
    return pl.DataFrame({"psu": range(8), "w": w or [1.0] * 8, "a": list(a), "b": list("pqpqqppq")})


@pytest.mark.parametrize(
    "frame_, controls, message",
    [
        # A control level no unit has: refused by name, never dropped from the total.
        (
            _rk(),
            {"a": {"x": 40.0, "y": 40.0, "z": 20.0}, "b": {"p": 50.0, "q": 30.0, "r": 20.0}},
            r"margin 'a': keys in control but missing in data: \['z'\]",
        ),
        # One margin with such a level: the level is named, not totals the user never gave.
        (
            _rk(),
            {"a": {"x": 40.0, "y": 40.0}, "b": {"p": 50.0, "q": 30.0, "r": 20.0}},
            r"margin 'b': keys in control but missing in data: \['r'\]",
        ),
        # A level whose units all weigh 0: the sweeps stop changing at 50/50/0.
        (
            _rk([1.0, 1, 1, 1, 0, 0, 1, 1], "xxyyzzxy"),
            {"a": {"x": 40.0, "y": 40.0, "z": 20.0}, "b": {"p": 50.0, "q": 50.0}},
            r"weight 'w': .*margin 'a' level 'z': control 20, reached 0",
        ),
    ],
)
def test_rake_refuses_margins_it_cannot_meet(frame_, controls, message):
    s = Sample(frame_, Design(psu="psu", wgt="w"))
    before = s.data
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=message):
            s.weighting.rake(controls=controls)
    assert s.data.equals(before) and s.design.wgt == "w"


_SCALES = [1e-300, 1e-150, 1e-75, 1e-20, 1e20, 1e150, 1e300]


def _scaled_rake(c: float, levels: tuple[int, int], factors: bool = False) -> np.ndarray:
    """Weights and controls times c raked (with factors: the factors themselves),
    the result divided by c. Few levels rake on the cells; 120 x 150 levels are too
    many cells, and rake on the rows."""
    rng = np.random.default_rng(5)
    n = 20000
    d = pl.DataFrame(
        {"a": rng.integers(0, levels[0], n), "b": rng.integers(0, levels[1], n), "w": rng.uniform(1.0, 9.0, n) * c}
    )
    s = Sample(d, Design(wgt="w"))
    # factors, or controls: each level's own total moved by up to 10 %, every margin
    # scaled to the total weight
    spec = {m: dict(enumerate(1.0 + rng.uniform(-0.1, 0.1, levels[j]))) for j, m in enumerate("ab")}
    if not factors:
        total = float(d["w"].sum())
        for m in "ab":
            own = dict(d.group_by(m).agg(pl.col("w").sum()).iter_rows())
            raw = {k: own[k] * f for k, f in spec[m].items()}
            spec[m] = {k: v * (total / sum(raw.values())) for k, v in raw.items()}
    s.weighting.rake(**{"factors" if factors else "controls": spec}, wgt_name="k", tol=1e-10, max_iter=500)
    return s.data["k"].to_numpy() / c


@pytest.mark.parametrize("levels", [(3, 4), (120, 150)], ids=["cells", "rows"])
@pytest.mark.parametrize("factors", [False, True], ids=["controls", "factors"])
def test_rake_is_free_of_scale(levels, factors):
    # weights and controls times c give the raked weights times c, from the
    # smallest normal scale to the largest (an absolute constant in the
    # convergence test stopped the sweeps at once on small weights)
    base = _scaled_rake(1.0, levels, factors)
    for c in _SCALES:
        np.testing.assert_allclose(_scaled_rake(c, levels, factors), base, rtol=1e-12, err_msg=f"c={c}")


@pytest.mark.parametrize("c", [1e-20, 1e-200])
def test_rake_margin_check_is_relative_at_small_scale(c):
    # a level whose units all weigh 0 misses its control at any scale
    s = Sample(_rk([c, c, c, c, 0.0, 0.0, c, c], "xxyyzzxy"), Design(psu="psu", wgt="w"))
    with pytest.raises(ValueError, match=r"margin 'a' level 'z': control 2e-\d+, reached 0"):
        s.weighting.rake(controls={"a": {"x": 4 * c, "y": 4 * c, "z": 2 * c}, "b": {"p": 5 * c, "q": 5 * c}})


def test_rake_replicate_missing_a_margin_warns_naming_columns_and_margin():
    # Level z lives in PSU 1 only: the jackknife replicate dropping PSU 1 cannot reach it.
    df = pl.DataFrame(
        {
            "st": [1, 1, 1, 1, 2, 2, 2, 2],
            "psu": [1, 1, 2, 2, 3, 3, 4, 4],
            "w": [1.0] * 8,
            "a": list("zxyyxyxy"),
        }
    )
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    s.weighting.create_jk_wgts(rep_prefix="jk")
    with pytest.warns(
        RuntimeWarning, match=r"replicate columns jk1 miss margin 'a' \(for instance jk1: margin 'a' level 'z'"
    ):
        s.weighting.rake(controls={"a": {"x": 30.0, "y": 50.0, "z": 20.0}})
    (rec,) = s.warnings.list(code="RAKING_MARGINS_UNMET")
    assert "jk1" in rec.detail and "jk2" not in rec.detail
    assert s.data.group_by("a").agg(pl.col(s.design.wgt).sum()).sort("a")["orvan_raked_w"].to_list() == pytest.approx(
        [30.0, 50.0, 20.0]
    )


@pytest.mark.parametrize("by_factors", [False, True])
def test_poststratify_replicate_missing_a_post_stratum_warns_naming_columns_and_cell(by_factors):
    # Post-strata z and v live in PSU 1 only, u in PSU 3 only, x in PSU 4 only: the
    # jackknife replicates dropping those PSUs hold no weight there and stay at 0
    # against the control.
    df = pl.DataFrame(
        {
            "st": [1, 1, 1, 1, 2, 2, 2, 2],
            "psu": [1, 1, 2, 2, 3, 3, 4, 4],
            "w": [1.0] * 8,
            "a": list("zvyyuyxy"),
        }
    )
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    s.weighting.create_jk_wgts(rep_prefix="jk")
    controls = {"v": 5.0, "x": 30.0, "y": 40.0, "z": 20.0, "u": 5.0}
    kwargs = {"factors": {k: v / 100 for k, v in controls.items()}} if by_factors else {"controls": controls}
    with pytest.warns(RuntimeWarning) as caught:
        s.weighting.poststratify(by="a", **kwargs)
    assert len(caught) == 1
    assert str(caught[0].message) == (
        "Post-stratified replicate columns jk1, jk3, jk4 miss their controls: post-stratum 'v' holds no weight "
        "in jk1; post-stratum 'z' holds no weight in jk1; post-stratum 'u' holds no weight in jk3; post-stratum "
        "'x' holds no weight in jk4 (their weights there stay 0); a replicate that drops every unit of a "
        "post-stratum cannot reach its control."
    )
    (rec,) = s.warnings.list(code="POSTSTRAT_CONTROLS_UNMET")
    assert rec.detail == str(caught[0].message)
    sums = s.data.group_by("a").agg(pl.col("ps_jk1", "ps_jk2", "ps_jk3").sum()).sort("a")
    # levels u, v, x, y, z: jk1 holds no weight in v and z; jk2 holds every post-stratum
    assert [x == 0 for x in sums["ps_jk1"]] == [False, True, False, False, True]
    if not by_factors:
        assert sums["ps_jk1"].to_list() == pytest.approx([5.0, 0.0, 30.0, 40.0, 0.0])
        assert sums["ps_jk2"].to_list() == pytest.approx([5.0, 5.0, 30.0, 40.0, 20.0])


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"tol": -1}, ValueError, "tol must be a finite number of 0 or more; got -1"),
        ({"tol": -1e-300}, ValueError, "tol must be a finite number of 0 or more; got -1e-300"),
        ({"tol": float("nan")}, ValueError, "tol must be a finite number of 0 or more"),
        ({"tol": float("inf")}, ValueError, "tol must be a finite number of 0 or more; got inf"),
        ({"max_iter": 0}, ValueError, "max_iter must be 1 or more; got 0"),
        ({"max_iter": 2.5}, TypeError, "max_iter must be a whole number; got 2.5"),
        ({"max_iter": True}, TypeError, "max_iter must be a whole number; got True"),
    ],
)
def test_rake_stopping_rule_refused(kwargs, exc, message):
    s = Sample(_rk(), Design(psu="psu", wgt="w"))
    with pytest.raises(exc, match=re.escape(message)):
        s.weighting.rake(controls={"a": {"x": 50.0, "y": 50.0}}, **kwargs)


def _sweeps(w: np.ndarray, labels: dict[str, list[str]], controls: dict, n: int) -> np.ndarray:
    """``n`` raking sweeps over the margins in order, as plain array arithmetic."""
    w = w.astype(np.float64).copy()
    for _ in range(n):
        for col, ctrl in controls.items():
            lab = np.array(labels[col])
            for level, target in ctrl.items():
                w[lab == level] *= target / w[lab == level].sum()
    return w


_SLOW = {"a": {"x": 30.0, "y": 70.0}, "b": {"p": 60.0, "q": 40.0}}


def _slow_sample(reps: bool = True) -> Sample:
    # Margins tied together (a and b agree on 6 of 8 rows): each sweep moves the weights less.
    df = _rk(w=[1.0, 2.0, 1.0, 3.0, 2.0, 1.0, 4.0, 1.0], a="xxyyxyxy").with_columns(
        pl.Series("st", [1, 1, 1, 1, 2, 2, 2, 2])
    )
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    if reps:
        s.weighting.create_jk_wgts(rep_prefix="jk")
    return s


@pytest.mark.parametrize("max_iter", [1, 2, 3])
def test_rake_tol_zero_runs_max_iter_sweeps_for_weight_and_replicates(max_iter, capsys):
    s = _slow_sample()
    labels = {c: s.data[c].to_list() for c in ("a", "b")}
    w0 = s.data["w"].to_numpy()
    reps0 = [s.data[f"jk{r}"].to_numpy() for r in range(1, 9)]
    # the weight and its replicates miss the margins after so few sweeps: both are told
    with pytest.warns(RuntimeWarning, match=rf"(?i)after the {max_iter} sweeps? asked for \(tol=0\)") as got:
        s.weighting.rake(controls=_SLOW, tol=0, max_iter=max_iter, display_iter=True)
    assert len(got) == 2
    lines = capsys.readouterr().out.splitlines()
    assert [ln.split(":")[0].strip() for ln in lines] == [f"Iteration {i}" for i in range(1, max_iter + 1)]
    np.testing.assert_allclose(s.data["orvan_raked_w"].to_numpy(), _sweeps(w0, labels, _SLOW, max_iter), rtol=1e-12)
    for r, rep in enumerate(reps0, start=1):
        np.testing.assert_allclose(
            s.data[f"orvan_raked_jk{r}"].to_numpy(), _sweeps(rep, labels, _SLOW, max_iter), rtol=1e-12
        )
    (rec,) = s.warnings.list(code="RAKING_NOT_CONVERGED")
    assert "misses its margins" in rec.detail and "margin 'a' level" in rec.detail


def test_rake_tol_zero_that_meets_the_margins_is_silent():
    s = _slow_sample()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s.weighting.rake(controls=_SLOW, tol=0, max_iter=60)
    labels = {c: s.data[c].to_list() for c in ("a", "b")}
    np.testing.assert_allclose(
        s.data["orvan_raked_w"].to_numpy(), _sweeps(s.data["w"].to_numpy(), labels, _SLOW, 60), rtol=1e-12
    )
    assert _wsum(s, "a") == pytest.approx({"x": 30.0, "y": 70.0}, rel=1e-9)
    assert not s.warnings.list(code="RAKING_NOT_CONVERGED")


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"controls": {}}, ValueError, "Either 'controls' or 'factors' must be specified."),
        ({"controls": {"sex": {}}}, ValueError, "Either 'controls' or 'factors' must be specified."),
        (
            {"controls": {"sex": {"F": 1}}, "factors": {"sex": {"F": 1}}},
            ValueError,
            "Provide exactly one of 'controls' or 'factors'.",
        ),
        (
            {"controls": {"sex": {"F": 1, "M": 1}}, "ll_bound": 2, "up_bound": 1},
            ValueError,
            "ll_bound cannot be greater than up_bound.",
        ),
        ({"controls": {5: {"F": 1}}}, KeyError, "Raking column 5 not found in data."),
        ({"controls": {"sex": {"F": 0, "M": 0}}}, ValueError, "All-zero control totals for 'sex' not allowed."),
        (
            {"controls": {"sex": {"F": -1, "M": 2}}},
            ValueError,
            "Control totals for 'sex' must be finite and non-negative.",
        ),
        (
            {"controls": {"sex": {"F": float("nan"), "M": 2}}},
            ValueError,
            "Control totals for 'sex' must be finite and non-negative.",
        ),
        ({"controls": {"sex": {"F": 1}}}, ValueError, "Control total missing for domain value 'M' in margin 'sex'."),
    ],
)
def test_rake_errors(sample, kwargs, exc, message):
    with pytest.raises(exc) as err:
        sample.weighting.rake(**kwargs)
    assert message in str(err.value)
    assert sample.design.wgt == "w" and "orvan_raked_w" not in sample.data.columns


def test_rake_accepted_edge_arguments(sample):
    sample.weighting.rake(controls={"sex": {"F": 0, "M": 5}, "region": {}}, ll_bound=0, up_bound=100)
    assert _wsum(sample) == pytest.approx(5)
    # The F units now weigh 0: a positive control for F cannot be met.
    with pytest.raises(ValueError, match=r"margin 'sex' level 'F': control 1, reached 0"):
        sample.weighting.rake(controls={"sex": {"F": 1, "M": 1}}, factors={}, replace=True)
    assert sample.design.wgt == "orvan_raked_w"


def test_rake_column_with_null():
    df = frame().with_columns(pl.when(pl.col("psu") == 1).then(None).otherwise(pl.col("sex")).alias("sex"))
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    with pytest.raises(ValueError, match="Raking column 'sex' contains nulls."):
        s.weighting.rake(controls={"sex": {"F": 1, "M": 1, "__NA__": 1}})


# ---------------------------------------------------------------------------
# Margin templates
# ---------------------------------------------------------------------------


def test_natural_level_order():
    levels = ["10", "2", "1.5", "a", "B", "__NA__", "-3", "1e3", "999", "inf", "-inf", " 7 ", "1_000"]
    assert sorted(levels, key=_num_sort_key_label) == [
        "-inf",
        "-3",
        "1.5",
        "2",
        " 7 ",
        "10",
        "999",
        "1e3",
        "1_000",
        "inf",
        "B",
        "__NA__",
        "a",
    ]
    assert sorted([("10", "a"), ("2", "b"), ("2",), ("2", "a")], key=_num_sort_key_label) == [
        ("2",),
        ("2", "a"),
        ("2", "b"),
        ("10", "a"),
    ]


def test_margins_template_nulls_and_errors():
    df = frame().with_columns(
        pl.Series("g", [None, "b", "a", None, "a", "b", "a", "b"]), pl.Series("n", [None] * 8, dtype=pl.Int64)
    )
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    ns = s.weighting
    t = ns.controls_margins_template(margins={"g": "g", "g2": "g", "n": "n"}, na_label="NA")
    assert list(t["g"]) == ["NA", "a", "b"] and list(t["n"]) == ["NA"]
    assert t["g"] is not t["g2"]
    assert ns.controls_margins_template(margins={}, cat_na="bogus") == {}
    assert list(ns.controls_margins_template(margins={"s": "sex"}, cat_na="error")["s"]) == ["F", "M"]
    with pytest.raises(DimensionError) as err:
        ns.controls_margins_template(margins={"g": "g"}, cat_na="error")
    assert err.value.code == "MARGIN_NA" and err.value.param == "g"
    with pytest.raises(KeyError, match=r"column 'zz' \(for margin 'm'\) not found\."):
        ns.controls_margins_template(margins={"m": "zz", 3: "g"}, cat_na="bogus")
    with pytest.raises(TypeError, match=r"margins must be \{str -> str\}; got <class 'int'>-><class 'str'>"):
        ns.controls_margins_template(margins={3: "g"})
    with pytest.raises(ValueError, match="cat_na must be 'error' or 'level'."):
        ns.controls_margins_template(margins={"g": "g"}, cat_na="bogus")


# ---------------------------------------------------------------------------
# Weights of extreme scale
# ---------------------------------------------------------------------------


def _tiny_weights() -> Sample:
    d = pl.DataFrame({"w": [1e-320, 2e-320, 1e-320], "g": ["a", "a", "b"], "psu": [1, 2, 3]})
    with pytest.warns(UserWarning, match=r"Weights of subnormal size: 3 row\(s\) of 'w'"):
        return Sample(d, Design(psu="psu", wgt="w"))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda w: w.normalize(), r"normalize: the adjusted weight 'w' would hold 3 weights that are not finite"),
        (
            lambda w: w.poststratify({"a": 10, "b": 5}, by="g"),
            r"poststratify: the adjusted weight 'w' would hold 3 weights that are not finite",
        ),
        (lambda w: w.rake(controls={"g": {"a": 10, "b": 5}}), r"rake: the adjusted weight 'w' would hold 3 weights"),
    ],
)
def test_subnormal_weights_give_no_infinite_weights(call, message):
    s = _tiny_weights()
    before = s.data
    with pytest.raises(ValueError, match=message):
        call(s.weighting)
    assert s.data.equals(before) and s.design.wgt == "w"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda w: w.normalize(1e-320), r"Control total must be a normal positive number .*; got 1e-320\."),
        (lambda w: w.normalize({"a": 1.0, "b": 5e-324}, by="g"), r"Control total for domain 'b' must be a normal"),
        (
            lambda w: w.poststratify(factors={"a": 0.5, "b": 1e-310}, by="g"),
            r"Factor for post-stratum 'b' must be a normal",
        ),
        # raking to subnormal totals once gave all-zero weights
        (
            lambda w: w.rake(controls={"g": {"a": 1e-320, "b": 1e-320}}),
            r"Control total for margin 'g' level 'a' must be 0 or a normal positive number "
            r"\(at least 2\.22507e-308\); got 1e-320\.",
        ),
        (
            lambda w: w.rake(controls={"g": {"a": 40.0, "b": 5e-324}}),
            r"Control total for margin 'g' level 'b' must be 0 or a normal positive number .*; got 5e-324\.",
        ),
        (
            lambda w: w.calibrate(controls={Cat("g"): {"a": 1e-320, "b": 1e-320}}),
            r"Control total for \"Cat\('g'\)\['a'\]\" must be 0 or a normal number .*; got 1e-320\.",
        ),
        (
            lambda w: w.calibrate(controls={"a": {"w": 5.0}, "b": {"w": -1e-310}}, by="g"),
            r"Control total for 'w' in domain 'b' must be 0 or a normal number .*; got -1e-310\.",
        ),
        (
            lambda w: w.calibrate_matrix(aux_vars=np.ones(8), control=np.array([1e-320])),
            r"Control total for column 0 must be 0 or a normal number .*; got 1e-320\.",
        ),
    ],
)
def test_subnormal_controls_refused(call, message):
    s = Sample(frame().with_columns(g=pl.col("region").replace({"N": "a", "S": "b"})), Design(psu="psu", wgt="w"))
    before = s.data
    with pytest.raises(ValueError, match=message):
        call(s.weighting)
    assert s.data.equals(before) and s.design.wgt == "w"


@pytest.mark.parametrize("dtype", [pl.String, pl.Categorical, "enum"])
def test_text_keys_met_late_are_sorted_before_earlier_ones(dtype):
    # The first rows hold texts that sort late; smaller texts (and one beyond
    # ASCII) appear only further down: the keys still come out ascending, by
    # code point, with each row's int32 code among them.
    from orvan.engine.label_codes import frame_keys

    values = ["m", "z"] * 5000 + ["a", "é", "Z", "", "m"] * 40
    levels = sorted(set(values))
    col = pl.Series("t", values, dtype=pl.Enum(levels[::-1]) if dtype == "enum" else dtype)
    f = pl.DataFrame([col, pl.Series("i", [v % 3 for v in range(len(values))])])
    got = frame_keys(f, ["t"])
    assert got.keys == levels
    assert got.codes.dtype == np.int32
    assert got.codes.tolist() == [levels.index(v) for v in values]
    crossed = frame_keys(f, ["i", "t"])
    pairs = list(zip(f["i"].to_list(), values))
    assert crossed.keys == sorted(set(pairs))
    assert crossed.codes.dtype == np.int32
    assert crossed.codes.tolist() == [crossed.keys.index(p) for p in pairs]
