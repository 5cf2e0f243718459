"""A draw from a drawn sample keeps the earlier phase's columns and combines both
phases in its probability and weight; a caller's column of a draw's name is
refused, at the draw and in the wrangling steps that write columns."""

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample, read_parquet, write_parquet
from orvan.core.constants import ORVAN_HIT, ORVAN_PHASE_WEIGHT, ORVAN_PROB, ORVAN_WEIGHT
from orvan.errors import MethodError

N = 40


def _frame() -> pl.DataFrame:
    return pl.DataFrame({"id": range(N), "m": [1.0 + i % 4 for i in range(N)], "w": [3.0] * N, "y": range(N)})


def _read_back(s: Sample, tmp_path) -> pl.DataFrame:
    path = tmp_path / "phase1.parquet"
    write_parquet(s, path)
    return read_parquet(path)


def _by_id(df: pl.DataFrame, col: str) -> dict[int, float]:
    return dict(zip(df["id"].to_list(), df[col].to_list()))


@pytest.mark.parametrize(
    "design",
    [None, dict(prob=ORVAN_PROB), dict(prob=ORVAN_PROB, wgt=ORVAN_WEIGHT, hit=ORVAN_HIT)],
    ids=["no design", "probability named", "all named"],
)
def test_second_phase_from_a_file_keeps_the_first_and_combines_both(design, tmp_path):
    first = Sample(_frame(), Design(mos="m"))
    first.sampling.pps_brewer(20, rstate=1)
    phase1 = _read_back(first, tmp_path)
    s = Sample(phase1, None if design is None else Design(**design))  # weights equal 1/prob: nothing lost, silent

    with pytest.warns(UserWarning, match=r"kept as phase 1 \('orvan_prob_selection' -> 'orvan_prob_selection_phase1'"):
        s.sampling.srs(5, rstate=2)
    d = s.data
    assert d.height == 5
    for c in (ORVAN_PROB, ORVAN_WEIGHT, ORVAN_HIT):
        kept = _by_id(phase1, c)
        assert d[f"{c}_phase1"].to_list() == [kept[i] for i in d["id"].to_list()], c
    p1 = np.array([_by_id(phase1, ORVAN_PROB)[i] for i in d["id"].to_list()])
    np.testing.assert_allclose(d[ORVAN_PROB], p1 * 5 / 20)
    np.testing.assert_allclose(d[ORVAN_WEIGHT], 1 / (p1 * 5 / 20))
    assert (s.design.prob, s.design.wgt, s.design.hit) == (ORVAN_PROB, ORVAN_WEIGHT, ORVAN_HIT)
    (record,) = s.warnings.list(code="EARLIER_PHASE_KEPT")
    assert record.extra["phase"] == 1
    # the estimate of the number of units uses both phases' weights
    assert s.estimation.total("y").estimates[0].est == pytest.approx(float((d["y"] * d[ORVAN_WEIGHT]).sum()))


def test_phase_weight_of_a_weighted_frame_carries_through_phases_and_numbers_go_up(tmp_path):
    s = Sample(_frame(), Design(wgt="w"))
    s.sampling.srs(20, rstate=3)
    assert s.design.wgt == ORVAN_PHASE_WEIGHT
    s = Sample(_read_back(s, tmp_path))
    with pytest.warns(UserWarning, match="kept as phase 1"):
        s.sampling.srs(10, rstate=4)
    d = s.data
    assert s.design.wgt == ORVAN_PHASE_WEIGHT
    np.testing.assert_allclose(d[f"{ORVAN_PHASE_WEIGHT}_phase1"], 3.0 * 2)
    np.testing.assert_allclose(d[ORVAN_PHASE_WEIGHT], 3.0 * 2 * 2)  # w / (20/40) / (10/20)
    np.testing.assert_allclose(d[ORVAN_PROB], 0.25)
    with pytest.warns(UserWarning, match="kept as phase 2"):
        s.sampling.srs(5, rstate=5)
    d = s.data
    assert {f"{c}_phase{k}" for c in (ORVAN_PROB, ORVAN_WEIGHT, ORVAN_HIT) for k in (1, 2)} <= set(d.columns)
    np.testing.assert_allclose(d[f"{ORVAN_PROB}_phase1"], 0.5)
    np.testing.assert_allclose(d[f"{ORVAN_PROB}_phase2"], 0.25)
    np.testing.assert_allclose(d[ORVAN_PROB], 0.125)
    np.testing.assert_allclose(d[ORVAN_PHASE_WEIGHT], 3.0 * 8)


def test_single_phase_draw_keeps_its_column_names_and_says_nothing():
    s = Sample(_frame(), Design(mos="m", prob=None))
    s.sampling.pps_sys(8, rstate=1)
    assert not [c for c in s.data.columns if "_phase" in c]
    assert s.warnings.list(code="EARLIER_PHASE_KEPT") == []
    # a probability column of the caller's own: the weight the sample derived from it is its own, replaced
    s = Sample(_frame().with_columns(p=pl.lit(0.5)), Design(prob="p"))
    s.sampling.srs(4, rstate=1)
    assert not [c for c in s.data.columns if "_phase" in c]
    np.testing.assert_allclose(s.data[ORVAN_WEIGHT], 1 / (0.5 * 4 / N))


@pytest.mark.parametrize(
    "column, draw",
    [
        (ORVAN_WEIGHT, lambda sel: sel.srs(3, rstate=0)),
        (ORVAN_HIT, lambda sel: sel.pps_sys(3, rstate=0)),
        (ORVAN_PROB, lambda sel: sel.pps_wr(3, rstate=0)),
        (ORVAN_PHASE_WEIGHT, lambda sel: sel.srs(3, rstate=0)),
    ],
)
def test_a_callers_column_of_a_draw_name_is_refused_by_name(column, draw):
    s = Sample(_frame().with_columns(pl.lit(7.0).alias(column)), Design(mos="m"))
    before, design = s.data, s.design
    with pytest.raises(MethodError, match=f"'{column}': the draw writes a column of this name"):
        draw(s.sampling)
    assert s.data.equals(before) and s.design == design


def test_a_weight_the_design_names_under_the_draw_name_is_an_earlier_phase():
    s = Sample(_frame().rename({"w": ORVAN_WEIGHT}), Design(wgt=ORVAN_WEIGHT))
    with pytest.warns(UserWarning, match="kept as phase 1"):
        s.sampling.srs(10, rstate=0)
    d = s.data
    np.testing.assert_allclose(d[f"{ORVAN_WEIGHT}_phase1"], 3.0)
    assert s.design.wgt == ORVAN_PHASE_WEIGHT
    np.testing.assert_allclose(d[ORVAN_PHASE_WEIGHT], 3.0 * 4)


@pytest.mark.parametrize(
    "write",
    [
        lambda w: w.mutate({ORVAN_WEIGHT: pl.col("y") * 2}),
        lambda w: w.mutate({f"{ORVAN_PROB}_phase1": pl.lit(0.5)}, inplace=True),
        lambda w: w.recode("y", {0: 1}, into=ORVAN_PROB),
        lambda w: w.recode("id", {0: 1}, into={"id": f"{ORVAN_WEIGHT}_phase3"}),
        lambda w: w.categorize("y", [0, 10, 40], into=ORVAN_HIT),
        lambda w: w.top_code({"y": 5}, into=ORVAN_PHASE_WEIGHT),
    ],
    ids=["mutate", "mutate a phase column", "recode", "recode by mapping", "categorize", "top_code"],
)
def test_wrangling_refuses_to_write_reserved_names(write):
    s = Sample(_frame())
    before = s.data
    with pytest.raises(MethodError, match="Reserved column names cannot be written"):
        write(s.wrangling)
    assert s.data.equals(before)
