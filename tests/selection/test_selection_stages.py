"""Multi-stage selection: srs and PPS stages in any order keep the design's
probability column, the probability values and the weight in step.

After every stage the design's ``prob`` must name a column holding the product
of every stage's probability (an earlier-stage column included) and the
design's weight column must hold 1 / that product.
"""

import itertools

import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.constants import ORVAN_HIT, ORVAN_PHASE_WEIGHT, ORVAN_PROB, ORVAN_ROW_INDEX, ORVAN_WEIGHT

N = 24
SIZES = (12, 6, 3)


def _frame():
    # MOS of 1, 1.5 and 2: no unit ever reaches certainty with n / N = 1/2.
    return pl.DataFrame(
        {
            "m": [1.0 + (i % 3) / 2 for i in range(N)],
            "p1": [0.5 if i % 2 else 0.25 for i in range(N)],
            "w": [99.0] * N,
        }
    )


DESIGNS = {
    "no earlier stage": dict(mos="m"),
    "earlier-stage column": dict(mos="m", prob="p1"),
    "earlier-stage column and named weight": dict(mos="m", prob="p1", wgt="w"),
}


def _stage_probs(s: Sample, method: str, n: int) -> dict[int, float]:
    """Inclusion probability of every candidate row for the coming stage."""
    d = s.data
    rows = d[ORVAN_ROW_INDEX].to_list()
    if method == "srs":
        return {r: n / d.height for r in rows}
    total = d["m"].sum()
    return {r: n * m / total for r, m in zip(rows, d["m"].to_list())}


@pytest.mark.parametrize("design_kw", list(DESIGNS.values()), ids=list(DESIGNS))
@pytest.mark.parametrize(
    "methods",
    [seq for k in (2, 3) for seq in itertools.product(("srs", "pps_sys"), repeat=k)],
    ids=lambda seq: "-".join(seq),
)
def test_stages_keep_design_probability_and_weight_consistent(methods, design_kw):
    df = _frame()
    s = Sample(df, Design(**design_kw))
    s.sampling._ensure_row_index()
    start = s.data
    expected = {
        r: (p if "prob" in design_kw else 1.0) for r, p in zip(start[ORVAN_ROW_INDEX].to_list(), start["p1"].to_list())
    }
    drawn = dict.fromkeys(expected, 1.0)  # the product of the draws' probabilities alone

    for stage, (method, n) in enumerate(zip(methods, SIZES), start=1):
        stage_p = _stage_probs(s, method, n)
        before = s.data
        if stage == 1:
            getattr(s.sampling, method)(n, rstate=stage)
        else:
            with pytest.warns(UserWarning, match=f"kept as phase {stage - 1}"):
                getattr(s.sampling, method)(n, rstate=stage)
        d = s.data
        if stage > 1:
            # the earlier phase's columns stay, numbered, with their values
            kept = d.select(ORVAN_ROW_INDEX).join(before, on=ORVAN_ROW_INDEX, how="left", maintain_order="left")
            for c in (ORVAN_PROB, ORVAN_WEIGHT, ORVAN_HIT):
                assert d[f"{c}_phase{stage - 1}"].to_list() == kept[c].to_list(), (stage, c)
        des = s.design
        assert d.height == n
        rows = d[ORVAN_ROW_INDEX].to_list()
        expected = {r: expected[r] * stage_p[r] for r in rows}
        drawn = {r: drawn[r] * stage_p[r] for r in rows}
        want = [expected[r] for r in rows]

        # the design names the column holding the combined probability ...
        assert des.prob is not None and des.prob in d.columns
        assert d[des.prob].to_list() == pytest.approx(want), (stage, method)
        # ... the draw's own weight is 1 / the product of every stage's probability
        assert d[ORVAN_WEIGHT].to_list() == pytest.approx([1 / p for p in want]), (stage, method)
        if "wgt" in design_kw:
            # ... and a weight of the caller's is kept and carried: times 1 / p of every draw
            assert d["w"].to_list() == [99.0] * n
            assert des.wgt == ORVAN_PHASE_WEIGHT
            assert d[des.wgt].to_list() == pytest.approx([99.0 / drawn[r] for r in rows]), (stage, method)
        else:
            assert des.wgt == ORVAN_WEIGHT


def test_pps_leaves_earlier_stage_column_and_points_design_at_result():
    s = Sample(_frame(), Design(mos="m", prob="p1"))
    s.sampling.pps_brewer(12, rstate=0)
    d = s.data
    # the caller's column keeps its first-stage values; the design moves on
    assert d["p1"].to_list() == [0.5 if r % 2 else 0.25 for r in d[ORVAN_ROW_INDEX].to_list()]
    assert s.design.prob == ORVAN_PROB
    assert (d[ORVAN_PROB] * d[ORVAN_WEIGHT]).to_list() == pytest.approx([1.0] * 12)


@pytest.mark.parametrize("method", ["pps_sys", "pps_wr", "pps_brewer", "pps_murphy", "pps_rs"])
def test_every_pps_method_then_srs(method):
    s = Sample(pl.DataFrame({"m": [1.0] * 8, "p1": [0.5] * 8}), Design(mos="m", prob="p1"))
    getattr(s.sampling, method)(2, rstate=3)
    first = s.data
    p_first = first[ORVAN_PROB].to_list()
    with pytest.warns(UserWarning, match="Columns of an earlier draw kept"):
        s.sampling.srs(1, rstate=3)
    d = s.data
    assert s.design.prob == ORVAN_PROB
    # 0.5 (earlier stage) x the PPS stage x 1/len(first)
    expected = p_first[first[ORVAN_ROW_INDEX].to_list().index(d[ORVAN_ROW_INDEX][0])] / first.height
    assert d[ORVAN_PROB].to_list() == pytest.approx([expected])
    assert d[ORVAN_WEIGHT].to_list() == pytest.approx([1 / expected])


def test_failed_pps_stage_keeps_design():
    s = Sample(pl.DataFrame({"m": [1.0, -1.0, 1.0, 1.0], "p1": [0.5] * 4}), Design(mos="m", prob="p1"))
    with pytest.raises(ValueError, match="non-negative"):
        s.sampling.pps_brewer(2, rstate=0)
    assert s.design.prob == "p1" and ORVAN_PROB not in s.data.columns
