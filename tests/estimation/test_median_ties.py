"""The median on tied values, on the road `Estimation.median` takes: R's
numbers where tied rows weigh the same (svyquantile's qrule "hf4" and "math",
the classic Wald limits), every rule's values on small cases in any row order,
one answer in every row order where tied rows weigh differently, and the
standard error held to an exact computation of its formula.

tests/reference/median_ties_reference.R wrote median_ties_reference.json
(R 4.2, survey 4.1.1) with the data of every case.
"""

from __future__ import annotations

import contextlib
import itertools
import json
import math
from bisect import bisect_right
from fractions import Fraction
from pathlib import Path

import numpy as np
import polars as pl
import pytest
from scipy.stats import t as student

from orvan import Design, Sample, _native
from orvan.core.enumerations import QuantileMethod as QM
from orvan.engine.estimation import taylor as T

RULES = [QM.LOWER, QM.HIGHER, QM.MIDDLE, QM.NEAREST, QM.LINEAR]
REF = json.loads((Path(__file__).resolve().parents[1] / "reference" / "median_ties_reference.json").read_text())
DESIGNS = {
    "five_rows": Design(wgt="w"),
    "sixty_one_rows": Design(wgt="w"),
    "cluster_fpc": Design(psu="dnum", wgt="pw", pop_size="fpc"),
    "strata_psus": Design(stratum="stype", psu="dnum", wgt="pw"),
}
FRAMES = {name: pl.DataFrame(case["data"]) for name, case in REF["cases"].items()}
CASES = [(name, var) for name, case in REF["cases"].items() for var in case["results"]]
ORDERS = ("given", "reversed", "shuffled")


def _rows(n: int, order: str) -> np.ndarray:
    if order == "given":
        return np.arange(n)
    if order == "reversed":
        return np.arange(n)[::-1]
    return np.random.default_rng(n).permutation(n)


def _median(frame: pl.DataFrame, design: Design, y: str, rule: QM):
    (p,) = Sample(frame, design).estimation.median(y, q_method=rule).estimates
    return p


def _row_rule(y: np.ndarray, w: np.ndarray, p: float, rule: QM) -> float:
    """The rule read off the stably sorted rows and their running weights."""
    order = np.argsort(y, kind="stable")
    cum = np.cumsum(w[order])
    return T._weighted_quantile(y_sorted=y[order], cdf=cum / cum[-1], p=p, q_method=rule)


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("case, y", CASES)
def test_median_of_equal_weight_ties_is_r_and_the_rule_of_the_sorted_rows(case, y, order):
    ref = REF["cases"][case]["results"][y]
    frame = FRAMES[case][_rows(FRAMES[case].height, order).tolist()]
    design = DESIGNS[case]
    values = frame[y].cast(pl.Float64).to_numpy()
    weights = frame[design.wgt].to_numpy()
    got = {rule: _median(frame, design, y, rule) for rule in RULES}
    # R: qrule "hf4" interpolates between the rows on either side of half the
    # weight (LINEAR off an exact hit), "math" takes the row past it (HIGHER).
    assert got[QM.LINEAR].est == pytest.approx(ref["hf4"], rel=1e-14)
    assert got[QM.LINEAR].est == pytest.approx(ref["wald"]["est"], rel=1e-14)  # the classic function's
    assert got[QM.HIGHER].est == ref["math"]
    # every rule reads the sorted rows, where tied rows weigh the same
    for rule, p in got.items():
        assert p.est == _row_rule(values, weights, 0.5, rule), rule
    # The limits: R's classic Wald limits, the share 1/2 -/+ t SE read back
    # between the rows, where its SE (of the share above the median) is that
    # of the share below it, the median being no value of the sample.
    if not ref["median_is_value"]:
        for p in got.values():
            assert (p.lci, p.uci) == pytest.approx((ref["wald"]["lci"], ref["wald"]["uci"]), rel=1e-13)


# Values of every rule on small weighted distributions: (values, weights, p,
# LOWER, HIGHER, MIDDLE, NEAREST, LINEAR).
SMALL = [
    ([3.0, 1, 2], [1.0, 1, 1], 0.5, 1, 2, 1.5, 2, 1.5),
    ([1.0, 2, 3, 4], [1.0, 2, 3, 4], 0.5, 2, 3, 2.5, 3, 2.6666666666666665),
    ([1.0, 2, 3, 4], [1.0, 1, 1, 1], 0.5, 2, 3, 2.5, 2, 2.5),
    ([1.0, 2], [3.0, 1], 0.5, 1, 2, 1.5, 1, 0.0),
    ([10.0, 20, 30, 40], [1.0] * 4, 0.0, 10, 20, 15, 10, 0.0),
    ([10.0, 20, 30, 40], [1.0] * 4, 1.0, 30, 40, 35, 40, 40),
    ([10.0, 20, 20, 30, 40], [1.0] * 5, 0.5, 20, 20, 20, 20, 20),
    ([5.0], [2.0], 0.5, 5, 5, 5, 5, 5),
    ([5.0], [2.0], 1.0, 5, 5, 5, 5, 5),
]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("case", SMALL, ids=lambda c: f"{c[0]}@{c[2]}")
def test_every_rule_on_small_distributions_in_any_row_order(case, order):
    y, w, p, *want = case
    rows = _rows(len(y), order)
    y, w = np.array(y)[rows], np.array(w)[rows]
    for rule, v in zip(RULES, want, strict=True):
        assert _native.weighted_quantile(y, w, p, T._rule_code(rule)) == v, rule
        if p == 0.5:
            frame = pl.DataFrame({"y": y, "w": w})
            # one row: the estimate stands, and no variance can be estimated from it
            single = pytest.warns(UserWarning, match="A single unit") if len(y) == 1 else contextlib.nullcontext()
            with single:
                assert _median(frame, Design(wgt="w"), "y", rule).est == v, rule
    # linear interpolation at shares inside the distribution of 10, 20, 30, 40
    if sorted(y) == [10, 20, 30, 40]:
        assert _native.weighted_quantile(y, w, 0.25, 4) == 15.0  # an exact hit: the midpoint
        assert _native.weighted_quantile(y, w, 0.3, 4) == pytest.approx(12.0, rel=1e-15)
    assert math.isnan(_native.weighted_quantile(y, np.zeros_like(w), 0.5, 0))


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize(
    "y, w, se_p, tcrit, want",
    [
        ([10.0, 20, 30, 40], [1.0] * 4, 0.0, 2.0, (20.0, 20.0)),
        ([10.0, 20, 30, 40], [1.0] * 4, 0.05, 2.0, (16.0, 24.0)),
        ([10.0, 20, 30, 40], [1.0] * 4, 0.2, 2.0, (10.0, 36.0)),
        ([10.0, 20, 30, 40], [1.0] * 4, 0.3, 2.0, (10.0, 40.0)),
        ([1.0, 2, 3, 4], [1.0, 2, 3, 4], 0.1, 1.5, (2.1666666666666665, 3.125)),
        ([5.0], [1.0], 0.1, 2.0, (5.0, 5.0)),
        ([10.0, 20, 30, 40], [1.0] * 4, math.nan, 2.0, (10.0, 40.0)),
        # ties of equal weights read row by row: shares 1/6 .. 1, the end 0.4
        # falls inside the tie of 20 (tied values merged would read 17)
        ([10.0, 20, 20, 30, 30, 30], [1.0] * 6, 0.05, 2.0, (20.0, 26.0)),
    ],
)
def test_limits_read_back_between_the_rows_in_any_row_order(y, w, se_p, tcrit, want, order):
    rows = _rows(len(y), order)
    for rule in RULES:
        got = T._rstyle_quantile_ci_from_p(np.array(y)[rows], np.array(w)[rows], 0.5, se_p, tcrit, rule)
        assert got == pytest.approx(want, rel=1e-14), rule


def test_tied_rows_of_different_weights_give_one_answer_in_every_row_order():
    # Values 1, 2, 2, 3 weighing 3, 1, 2, 2: the two rows of 2 share their
    # weight 3 evenly, shares 3/8, 4.5/8, 6/8, 1. Read row by row, the share
    # 1/2 would be an exact hit of the running weight in one order of the tie
    # and not in the other.
    y, w = np.array([1.0, 2, 2, 3]), np.array([3.0, 1, 2, 2])
    want = {QM.LOWER: 1.0, QM.HIGHER: 2.0, QM.MIDDLE: 1.5, QM.NEAREST: 2.0, QM.LINEAR: 1 + 0.125 / 0.1875}
    runs = set()
    for perm in itertools.permutations(range(4)):
        rows = list(perm)
        for rule, v in want.items():
            assert _native.weighted_quantile(y[rows], w[rows], 0.5, T._rule_code(rule)) == pytest.approx(v, rel=1e-15)
        frame = pl.DataFrame({"y": y[rows], "w": w[rows]})
        p = _median(frame, Design(wgt="w"), "y", QM.LINEAR)
        runs.add((p.est, round(p.se, 12), round(p.lci, 12), round(p.uci, 12)))
    assert len(runs) == 1
    # a share inside a tie of different weights reads the tie's value
    y, w = np.array([1.0, 2, 2, 2, 3]), np.array([1.0, 1, 2, 3, 1])
    for perm in itertools.permutations(range(5)):
        for rule in RULES:
            assert _native.weighted_quantile(y[list(perm)], w[list(perm)], 0.5, T._rule_code(rule)) == 2.0


# ---------------------------------------------------------------------------
# The standard error on the design road, against its formula in exact fractions
# ---------------------------------------------------------------------------


def _exact_quantile(ys: list[float], cum: list[Fraction], p: Fraction, rule: QM) -> Fraction:
    """The rule at share p of sorted values with exact cumulative shares."""
    n = len(ys)
    if p <= cum[0]:
        left, right = 0, 1
    elif p >= cum[-1]:
        left, right = n - 2, n - 1
    else:
        right = bisect_right(cum, p)
        left = right - 1
    yl, yr = Fraction(ys[left]), Fraction(ys[right])
    if rule == QM.LOWER:
        return yl
    if rule == QM.HIGHER:
        return yr
    if rule == QM.MIDDLE:
        return (yl + yr) / 2
    if rule == QM.NEAREST:
        return yl if p - cum[left] <= cum[right] - p else yr
    if p == cum[left]:
        return (yl + yr) / 2
    t = (p - cum[left]) / (cum[right] - cum[left])
    return (1 - t) * yl + t * yr


def _exact_se(y: np.ndarray, w: np.ndarray, strata: list, psus: list, pop: np.ndarray | None, rule: QM) -> float:
    """Woodruff's standard error of the median under `rule`, every step but
    the square root and the t quantile in exact fractions: the share interval
    1/2 -/+ t se_p, with se_p the design standard error of the share above
    the median (scores w/W (1{y > median} - 1/2), PSU totals centred in their
    stratum, times n_h/(n_h - 1) and 1 - n_h/N_h), read back under the rule;
    its width over 2t, with t Student's at 0.975 and the design's degrees of
    freedom."""
    order = sorted(range(len(y)), key=lambda i: y[i])
    ws = [Fraction(float(w[i])) for i in order]
    W = sum(ws)
    run, cum = Fraction(0), []
    for x in ws:
        run += x
        cum.append(run / W)
    ys = [float(y[i]) for i in order]
    q = _exact_quantile(ys, cum, Fraction(1, 2), rule)
    totals: dict = {}
    for i in range(len(y)):
        z = Fraction(float(w[i])) / W * ((1 if Fraction(float(y[i])) > q else 0) - Fraction(1, 2))
        key = (strata[i], psus[i])
        totals[key] = totals.get(key, 0) + z
    var_p = Fraction(0)
    n_psus = 0
    for h in sorted(set(strata), key=str):
        t = [v for (g, _), v in totals.items() if g == h]
        n_h = len(t)
        n_psus += n_h
        mean = sum(t) / n_h
        f = 1 - Fraction(n_h) / Fraction(int(pop[strata.index(h)])) if pop is not None else 1
        var_p += f * Fraction(n_h, n_h - 1) * sum((v - mean) ** 2 for v in t)
    z = Fraction(float(student.ppf(0.975, n_psus - len(set(strata)))))
    se_p = Fraction(math.sqrt(var_p))
    lo = max(Fraction(0), Fraction(1, 2) - z * se_p)
    hi = min(Fraction(1), Fraction(1, 2) + z * se_p)
    return float((_exact_quantile(ys, cum, hi, rule) - _exact_quantile(ys, cum, lo, rule)) / (2 * z))


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("rule", [QM.HIGHER, QM.LINEAR, QM.LOWER])
@pytest.mark.parametrize("case", ["cluster_fpc", "strata_psus"])
def test_median_standard_error_on_the_design_road_is_its_formula(case, rule, order):
    # One-stage cluster sample of 15 districts out of 757 (the correction
    # 1 - 15/757), and the same schools in 3 strata of 35 districts.
    frame = FRAMES[case][_rows(FRAMES[case].height, order).tolist()]
    w = frame["pw"].to_numpy()
    strata = frame["stype"].to_list() if case == "strata_psus" else [0] * frame.height
    pop = frame["fpc"].to_numpy() if case == "cluster_fpc" else None
    for y in REF["cases"][case]["results"]:
        values = frame[y].cast(pl.Float64).to_numpy()
        got = _median(frame, DESIGNS[case], y, rule)
        want = _exact_se(values, w, strata, frame["dnum"].to_list(), pop, rule)
        assert want > 0
        assert got.se == pytest.approx(want, rel=1e-12), y


def _window_cases():
    rng = np.random.default_rng(5)
    for m in (1, 2, 7, 40, 3000):
        for values in ("distinct", "ties"):
            y = rng.normal(10.0, 3.0, m) if values == "distinct" else rng.integers(0, 5, m).astype(np.float64)
            w = rng.choice([1.0, 2.5, 0.75], m) if values == "ties" else rng.gamma(2.0, 1.0, m)
            if m > 1:
                y[-1] = -0.0 if values == "ties" else y[0]  # a tie across the window's first and last rows
            under = float(rng.gamma(2.0, 50.0))
            total = under + float(w.sum()) + float(rng.gamma(2.0, 50.0))
            run = under + np.cumsum(np.sort(w))
            # shares inside the window, at its running shares, and beyond both of its ends
            shares = [*(rng.random(6) * (run[-1] - under) + under) / total, run[0] / total, run[-1] / total]
            shares += [float(run[len(run) // 2] / total), 0.0, 1.0]
            for p in shares:
                for any_under, over in ((False, 0), (True, 3)):
                    yield y, w, under, any_under, over, total, float(p)


def test_the_window_read_in_the_core_is_the_sorted_read():
    # ties of equal and of unequal weights, -0.0 tied with 0.0, the window's own edges
    for y, w, under, any_under, over, total, p in _window_cases():
        got = T._read_window(y, w, under, any_under, over, total, p)
        want = T._sorted_window_read(y, w, under, any_under, over, total, p)
        assert (got is None) == (want is None)
        if got is not None:
            assert np.float64(got).tobytes() == np.float64(want).tobytes()
