"""The keys of totals name the data's levels by one rule, whichever adjustment
reads them: raking, post-stratification, calibration and normalisation give
the same controls the same answer."""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.terms import Cat, Cross
from orvan.engine.label_codes import NO_KEY, level_reading, match_level_keys

# each adjustment with the controls of column "g" (its weights reach them)
DOORS = {
    "rake": lambda s, ctl: s.weighting.rake(controls={"g": ctl}, wgt_name="k"),
    "poststratify": lambda s, ctl: s.weighting.poststratify(ctl, by="g", wgt_name="k"),
    "calibrate": lambda s, ctl: s.weighting.calibrate(controls={Cat("g"): ctl}, wgt_name="k"),
    "normalize": lambda s, ctl: s.weighting.normalize(ctl, by="g", wgt_name="k"),
}

_AMBIGUOUS = "; give each level once, under its own value as the data write it."

# (case, the levels of g and their dtype, the controls, the total each level reaches or the refusal)
CASES = [
    ("texts of integer levels", [1, 2], pl.Int64, {"1": 100.0, "2": 200.0}, {1: 100.0, 2: 200.0}),
    ("floats of integer levels", [1, 2], pl.Int64, {1.0: 100.0, 2.0: 200.0}, {1: 100.0, 2: 200.0}),
    ("numbers written otherwise", [1, 2], pl.Int32, {" 01 ": 100.0, "2.0": 200.0}, {1: 100.0, 2: 200.0}),
    ("integers of text levels", ["1", "2"], pl.String, {1: 100.0, 2: 200.0}, {"1": 100.0, "2": 200.0}),
    ("fractions", [1.5, 2.5], pl.Float64, {"1.5": 100.0, "2.50": 200.0}, {1.5: 100.0, 2.5: 200.0}),
    (
        "booleans as the template writes them",
        [True, False],
        pl.Boolean,
        {"true": 100.0, "false": 200.0},
        {True: 100.0, False: 200.0},
    ),
    (
        "texts that read alike, each as written",
        ["02", "2", "2.0"],
        pl.String,
        {"02": 100.0, "2": 200.0, "2.0": 300.0},
        {"02": 100.0, "2": 200.0, "2.0": 300.0},
    ),
    (
        "one key for two levels that read alike",
        ["02", "2.0", "x"],
        pl.String,
        {2: 100.0, "x": 50.0},
        r"the key 2 reads as 2, the value of the levels '02' and '2\.0' of the data" + _AMBIGUOUS,
    ),
    (
        "two keys for two levels that read alike",
        ["02", "2.0"],
        pl.String,
        {2: 100.0, "2": 200.0},
        r"the keys 2 and '2' both read as 2, the value of the levels '02' and '2\.0' of the data" + _AMBIGUOUS,
    ),
    (
        "a spelling beside the level's own value",
        [1, 2],
        pl.Int64,
        {1: 100.0, "1": 100.0, 2: 200.0},
        r"the key '1' reads as 1, the value of the level 1 of the data, given already under 1" + _AMBIGUOUS,
    ),
    (
        "a number beside a level written as it",
        ["2", "02"],
        pl.String,
        {"2": 100.0, 2: 200.0},
        r"the key 2 reads as 2, the value of the levels '02' and '2' of the data, given already under '2'" + _AMBIGUOUS,
    ),
    # no weight can reach the total of a level no row holds: refused, never dropped
    (
        "a level the data lack",
        ["a", "b"],
        pl.String,
        {"a": 100.0, "b": 200.0, "c": 50.0},
        r"(?i)keys in control but missing in data: \['c'\]",
    ),
    (
        "a level the data lack, written as a number",
        [1, 2],
        pl.Int64,
        {1: 100.0, "2": 200.0, "3": 50.0},
        r"(?i)keys in control but missing in data: \['3'\]",
    ),
]


def _sample(levels: list, dtype) -> Sample:
    n = 60
    rng = np.random.default_rng(1)
    g = pl.Series("g", [levels[i % len(levels)] for i in range(n)], dtype=dtype)
    return Sample(pl.DataFrame({"g": g, "w": rng.uniform(1.0, 2.0, n)}), Design(wgt="w"))


@pytest.mark.parametrize("door", list(DOORS))
@pytest.mark.parametrize(("case", "levels", "dtype", "controls", "want"), CASES, ids=[c[0] for c in CASES])
def test_one_answer_for_one_set_of_controls(door, case, levels, dtype, controls, want):
    s = _sample(levels, dtype)
    before = s.data
    if isinstance(want, str):
        with pytest.raises(ValueError, match=want):
            DOORS[door](s, controls)
        assert s.data.equals(before)
        return
    DOORS[door](s, controls)
    reached = dict(s.data.group_by("g").agg(pl.col("k").sum()).iter_rows())
    assert reached == pytest.approx(want, rel=1e-12), (door, case)


def test_the_reproducer_gives_one_answer():
    rng = np.random.default_rng(1)
    df = pl.DataFrame({"g": rng.integers(1, 3, 60), "h": rng.integers(1, 3, 60), "w": rng.uniform(1, 2, 60)})
    ctl = {"1": 100.0, "2": 200.0}
    raked = Sample(df, Design(wgt="w")).weighting.rake(controls={"g": ctl, "h": {1: 150.0, 2: 150.0}}, wgt_name="k")
    ps = Sample(df, Design(wgt="w")).weighting.poststratify(controls=ctl, by="g", wgt_name="k")
    cal = Sample(df, Design(wgt="w")).weighting.calibrate(controls={Cat("g"): ctl}, wgt_name="k")
    for s in (raked, ps, cal):
        assert dict(s.data.group_by("g").agg(pl.col("k").sum()).iter_rows()) == pytest.approx({1: 100.0, 2: 200.0})
    np.testing.assert_allclose(cal.data["k"].to_numpy(), ps.data["k"].to_numpy(), rtol=1e-12)


def test_tuple_levels_of_several_columns():
    # a key names a combination element by element, or by its printed text
    d = pl.DataFrame({"a": [1, 1, 2, 2] * 5, "b": ["x", "y"] * 10, "w": np.linspace(1.0, 2.0, 20)})
    ctl = {("1", "x"): 10.0, (1.0, "y"): 20.0, "(2, 'x')": 30.0, (2, "y"): 40.0}
    want = {(1, "x"): 10.0, (1, "y"): 20.0, (2, "x"): 30.0, (2, "y"): 40.0}
    for call in (
        lambda s: s.weighting.poststratify(ctl, by=Cross("a", "b"), wgt_name="k"),
        lambda s: s.weighting.normalize(ctl, by=Cross("a", "b"), wgt_name="k"),
        lambda s: s.weighting.calibrate(controls={Cross(Cat("a"), Cat("b")): ctl}, wgt_name="k"),
    ):
        s = call(Sample(d, Design(wgt="w")))
        got = {(a, b): v for a, b, v in s.data.group_by("a", "b").agg(pl.col("k").sum()).iter_rows()}
        assert got == pytest.approx(want)


def test_a_combination_of_a_level_the_data_lack_is_refused_and_a_reference_level_is_not():
    d = pl.DataFrame({"a": [1, 1, 2, 2] * 5, "b": ["x", "y"] * 10, "w": np.linspace(1.0, 2.0, 20)})
    ctl = {(1, "x"): 10.0, (1, "y"): 20.0, (2, "x"): 30.0, (2, "y"): 40.0, (3, "x"): 5.0}
    for call in (
        lambda s: s.weighting.poststratify(ctl, by=Cross("a", "b"), wgt_name="k"),
        lambda s: s.weighting.normalize(ctl, by=Cross("a", "b"), wgt_name="k"),
        lambda s: s.weighting.calibrate(controls={Cross(Cat("a"), Cat("b")): ctl}, wgt_name="k"),
        lambda s: s.weighting.calibrate(controls={Cross(Cat("a", ref=1), Cat("b")): ctl}, wgt_name="k"),
    ):
        s = Sample(d, Design(wgt="w"))
        with pytest.raises(ValueError, match=r"(?i)keys in control but missing in data: \[\(3, 'x'\)\]"):
            call(s)
        assert "k" not in s.data.columns
    # the totals of a reference level (which has no column) may stay among the controls
    s = Sample(d, Design(wgt="w")).weighting.calibrate(
        controls={
            Cat("a", ref=1): {1: 100.0, 2: 70.0},
            Cross(Cat("a", ref=1), Cat("b")): {(1, "x"): 1.0, (2, "x"): 30.0, (2, "y"): 40.0},
        },
        wgt_name="k",
    )
    got = {(a, b): v for a, b, v in s.data.group_by("a", "b").agg(pl.col("k").sum()).iter_rows()}
    assert (got[(2, "x")], got[(2, "y")]) == pytest.approx((30.0, 40.0))


def test_matcher_keys_unnamed_levels_and_unused_keys():
    found = match_level_keys([1, 2, 3, None], [3.0, "2", "9", None], "Totals")
    assert found.keys == [NO_KEY, "2", 3.0, None]
    assert found.unnamed == [1] and found.unused == ["9"]
    # readings: numbers by value, booleans, texts as they stand, null and NaN apart
    assert level_reading(" 2.0 ") == level_reading(2) == level_reading(np.int64(2)) == ("num", 2)
    assert level_reading("True") == level_reading(True) != level_reading(1)
    assert level_reading("a ") != level_reading("a")
    assert len({level_reading(None), level_reading(float("nan")), level_reading("nan"), level_reading("None")}) == 4
