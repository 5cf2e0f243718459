"""The singleton facet: detection, views, errors and the three repairs."""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest

from orvan.core.constants import _INTERNAL_CONCAT_SUFFIX, ORVAN_ROW_INDEX
from orvan.core.design import Design
from orvan.core.enumerations import SingletonMethod
from orvan.core.sample import ORVAN_CERTAINTY_PSU, Sample
from orvan.core.singleton import Singleton, SingletonInfo, SingletonResult
from orvan.errors.singleton_errors import SingletonError

# Samples with singleton strata, null design values or negative weights are built here on purpose.
pytestmark = pytest.mark.design_warnings

SKEY = "stratum" + _INTERNAL_CONCAT_SUFFIX
PKEY = "psu" + _INTERNAL_CONCAT_SUFFIX


@pytest.fixture
def frame() -> pl.DataFrame:
    # Stratum C holds a single PSU (7) on rows 3 and 4; stratum D a single row.
    return pl.DataFrame(
        {
            "region": ["A", "A", "A", "C", "C", "B", "B", "D"],
            "zone": ["x", "x", "x", "y", "y", "x", "x", None],
            "psu": [1, 1, 2, 7, 7, 5, 6, 9],
            "w": [1.0, 2.0, 1.5, 3.0, 1.0, 2.0, 2.5, 4.0],
            "y": [2.0, 3.0, 4.0, 10.0, 14.0, 5.0, 7.0, 1.0],
            "N": [20, 20, 20, 3, 3, 8, 8, 2],
        }
    )


@pytest.fixture
def sample(frame) -> Sample:
    return Sample(frame, Design(stratum="region", psu="psu", wgt="w", pop_size="N"))


def test_detection_and_views(sample):
    fac = sample.singleton
    singles = sorted(fac.detected(), key=lambda s: s.stratum_key)
    assert singles == [
        SingletonInfo(stratum_key="C", stratum_values={"region": "C"}, psu_key="7", n_observations=2),
        SingletonInfo(stratum_key="D", stratum_values={"region": "D"}, psu_key="9", n_observations=1),
    ]
    order = [s.stratum_key for s in fac.detected()]
    assert fac.keys() == order
    shown = fac.show()
    assert shown.columns == ["singleton_key", "n_obs", "psu", "region"]
    assert shown["singleton_key"].to_list() == order
    with pytest.raises(SingletonError) as ei:
        fac.raise_error()
    assert ei.value.code == "SINGLETON_ERROR" and ei.value.where == "singleton_handling"
    assert ei.value.title == "2 singleton PSU(s) detected"


def test_no_stratum_means_nothing_to_do(frame):
    s = Sample(frame, Design(psu="psu"))
    fac = s.singleton
    assert fac.detected() == [] and fac.keys() == []
    empty = fac.show()
    assert empty.shape == (0, 3) and empty.schema == {"singleton_key": pl.String, "n_obs": pl.Int64, "psu": pl.String}
    assert fac.raise_error() is None
    assert fac.certainty() is s and fac.skip() is s and fac.combine({}) is s


def test_two_column_stratum_values_and_null_stratum(frame):
    s = Sample(frame, Design(stratum=("region", "zone"), psu="psu"))
    shown = s.singleton.show()
    assert shown.columns == ["singleton_key", "n_obs", "psu", "region", "zone"]
    assert "D__by____Null__" in s.singleton.keys()  # noqa: SIM118 - the singleton record is no mapping


def test_internal_cols_without_psu(frame):
    s = Sample(frame, Design(stratum="region"))
    assert s.singleton._internal_cols() == (SKEY, ORVAN_ROW_INDEX)
    assert s.singleton.keys() == ["D"]
    # every singleton row already is its own PSU
    assert s.singleton.certainty() is s
    assert Singleton._to_cols(["a", "", 3, "b"]) == ["a", "b"]
    assert Singleton._to_cols("") == [] and Singleton._to_cols(None) == []


def test_certainty_engine_counts(sample):
    fac = sample.singleton
    singles = fac.detected()
    frame, design, res = fac._apply_certainty(singles)
    assert isinstance(res, SingletonResult) and res.method is SingletonMethod.CERTAINTY
    assert res.n_singletons_detected == 2 and set(res.applied) == {"C", "D"}
    assert res.n_strata_after == res.n_strata_before == 4
    # PSUs: before 6; each singleton stratum's PSU replaced by its rows (2 + 1)
    assert res.n_psus_before == 6 and res.n_psus_after == 6 - 2 + 3
    assert design.psu == ("psu", ORVAN_CERTAINTY_PSU)
    assert frame[ORVAN_CERTAINTY_PSU].to_list() == [None, None, None, "3", "4", None, None, "7"]
    # the sample itself is untouched
    assert ORVAN_CERTAINTY_PSU not in sample._data.columns and sample._design.psu == "psu"


def test_certainty_survives_clone_and_reaches_the_variance(sample):
    repaired = sample.singleton.certainty()
    assert repaired is not sample
    assert repaired.singleton.keys() == ["D"]  # a one-row stratum stays a singleton

    def psu_groups(s: Sample) -> int:
        _, arr = s._design_arrays_from_concat(data=s._data, design=s._design)
        st = arr["stratum"]
        return len({(a, b) for a, b in zip(st, arr["psu"])}), arr, st

    for s in (repaired, repaired.clone(), repaired.clone(data=repaired.data), repaired.set_data(repaired.data)):
        n, arr, st = psu_groups(s)
        assert n == 7
        c_psus = arr["psu"][st == "C"]
        assert len(set(c_psus)) == 2  # each row of the repaired stratum is its own PSU
        assert s.n_psus == 7

    # Variance of a weighted total: stratum C now contributes the between-row
    # variance of its rows (with no first-stage correction, its factor is 1).
    s = repaired.clone()
    assert s.fpc["C"] == 1.0 and s.fpc["A"] == pytest.approx(1 - 2 / 20)
    _, arr = s._design_arrays_from_concat(data=s._data, design=s._design)
    z = (s._data["w"] * s._data["y"]).to_numpy()
    mask = arr["stratum"] == "C"
    rows = z[mask]
    expected_c = 2 / 1 * np.sum((rows - rows.mean()) ** 2)
    assert expected_c > 0
    from orvan.engine.estimation.taylor import _taylor_variance

    full = _taylor_variance(y_score=z, wgt=z, stratum=arr["stratum"], psu=arr["psu"], fpc=s.fpc)
    only_c = _taylor_variance(
        y_score=z[mask], wgt=z[mask], stratum=arr["stratum"][mask], psu=arr["psu"][mask], fpc=s.fpc
    )
    assert only_c[0, 0] == pytest.approx(expected_c)
    assert full[0, 0] > only_c[0, 0]


def test_certainty_noop_when_rows_are_already_psus():
    df = pl.DataFrame({"st": ["A", "A", "B", "C"], "p": [1, 2, 3, 4]})
    s = Sample(df, Design(stratum="st", psu="p"))
    assert s.singleton.certainty() is s
    # two one-row singleton strata sharing a PSU value: the repair runs
    df2 = pl.DataFrame({"st": ["A", "A", "B", "C"], "p": [1, 2, 3, 3]})
    s2 = Sample(df2, Design(stratum="st", psu="p"))
    assert s2.singleton.certainty() is not s2


def test_skip(sample):
    _frame, _design, res = sample.singleton._apply_skip(sample.singleton.detected())
    assert res.method is SingletonMethod.SKIP
    assert (res.n_strata_before - res.n_strata_after, res.n_psus_before - res.n_psus_after) == (2, 2)
    out = sample.singleton.skip()
    assert out.singleton.detected() == []
    assert out._data[ORVAN_ROW_INDEX].to_list() == [0, 1, 2, 5, 6]
    assert set(out.fpc) == {"A", "B"}


def test_combine(frame):
    s = Sample(frame, Design(stratum="region", psu="psu", wgt="w"))
    out = s.singleton.combine({"region": {"C": "A", "D": "B"}})
    assert out.singleton.detected() == []
    assert out._data["region"].to_list() == ["A", "A", "A", "A", "A", "B", "B", "B"]
    assert out._data[SKEY].cast(pl.String).to_list() == out._data["region"].to_list()
    _, _, res = s.singleton._apply_combine({"region": {"C": "A", "D": "B"}}, s.singleton.detected())
    assert res.applied == ("region",) and res.n_strata_after == 2


@pytest.mark.parametrize(
    "mapping, exc, msg",
    [
        ({}, ValueError, "mapping cannot be empty"),
        ("region", TypeError, "combine() expects {column: {old: new}}; got str."),
        (
            {"region": ["C"]},
            TypeError,
            "combine() expects {column: {old: new}}. Value for 'region' was list, expected dict.",
        ),
        (
            {"zone": {"y": "x"}},
            ValueError,
            "Combine mapping refers to columns not in design.stratum/psu: ['zone']. Allowed: ['psu', 'region']",
        ),
    ],
)
def test_combine_errors(frame, mapping, exc, msg):
    s = Sample(frame, Design(stratum="region", psu="psu"))
    with pytest.raises(exc) as ei:
        s.singleton.combine(mapping)
    assert str(ei.value) == msg


def test_combine_leaving_singletons_raises(frame):
    s = Sample(frame, Design(stratum="region", psu="psu"))
    with pytest.raises(SingletonError) as ei:
        s.singleton.combine({"psu": {7: 1}})
    assert ei.value.where == "singleton.combine"
    assert s._data["psu"].to_list() == frame["psu"].to_list()
    # without singletons the mapping is not examined at all
    ok = Sample(frame.filter(pl.col("region").is_in(["A", "B"])), Design(stratum="region", psu="psu"))
    assert ok.singleton.combine({"x": 1}) is ok


def test_combine_with_differing_population_sizes_is_refused(sample):
    with pytest.raises(ValueError, match="must be constant within each stratum"):
        sample.singleton.combine({"region": {"C": "A", "D": "B"}})


def test_combine_keeps_psus_of_merged_strata_apart():
    # Coast keeps one village, labelled 1 like a village of Delta: merging the
    # strata must not merge those two villages (checked against R's survey).
    import json
    from pathlib import Path

    ref_dir = Path(__file__).resolve().parents[1] / "reference"
    ref = json.loads((ref_dir / "singleton_combine_reference.json").read_text())
    data = pl.read_csv(Path(__file__).resolve().parents[2] / "examples" / "household_survey.csv")
    data = data.filter((pl.col("region") != "Coast") | (pl.col("village") == 1))
    sample = Sample(data, Design(stratum="region", psu="village", wgt="weight"))
    assert sample.singleton.keys() == ["Coast"]
    combined = sample.singleton.combine({"region": {"Coast": "Delta"}})
    assert combined.singleton.keys() == []
    for s in (combined, combined.clone()):
        est = s.estimation.mean("income")
        assert est.estimates[0].est == pytest.approx(ref["est"], rel=1e-10)
        assert est.estimates[0].se == pytest.approx(ref["se"], rel=1e-10)
        assert est.degrees_freedom == ref["df"]
