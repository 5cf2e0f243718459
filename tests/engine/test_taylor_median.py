"""The whole-sample median in the compiled core: the same numbers as the
step-by-step NumPy formulas (one full sort per step) on samples large enough
for the bucketed road, every quantile rule, ties, zero weights and exact hits
of the share 0.5; one sort at most per request."""

import math
import re

import numpy as np
import polars as pl
import pytest
from scipy.stats import t as student

from orvan import Design, Sample, _native
from orvan.core.enumerations import PopParam
from orvan.core.enumerations import QuantileMethod as QM
from orvan.engine.estimation import taylor as T
from orvan.errors import DimensionError

RULES = [QM.LOWER, QM.HIGHER, QM.MIDDLE, QM.NEAREST, QM.LINEAR]


def _sorted(y, w):
    """The sorted values and their cumulative shares (ties read as every
    reading of the distribution reads them)."""
    _order, ys, ws, run = T._sorted_running_weights(y, w)
    return ys, run / np.sum(ws)


def _reference(y, w, st, psu, q_method, alpha=0.05):
    """Estimate, variance and limits by the NumPy formulas, one full sort each."""
    ys, cdf = _sorted(y, w)
    W = np.sum(w)
    est = T._weighted_quantile(y_sorted=ys, cdf=cdf, p=0.5, q_method=q_method)
    design = dict(stratum=st, psu=psu)
    df = max(T._labelled_decision(wgt=w, **design).counted.count, 1)
    z = student.ppf(0.975, df)
    var_p = T._taylor_variance(y_score=(w / W) * ((y > est) - 0.5), wgt=w, **design)[0, 0]
    se_p = math.sqrt(max(var_p, 0.0))
    q_lo = T._weighted_quantile(y_sorted=ys, cdf=cdf, p=max(0.0, 0.5 - z * se_p), q_method=q_method)
    q_hi = T._weighted_quantile(y_sorted=ys, cdf=cdf, p=min(1.0, 0.5 + z * se_p), q_method=q_method)
    qhat = T._weighted_quantile(y_sorted=ys, cdf=cdf, p=0.5, q_method=QM.LINEAR)
    u = (y < qhat).astype(float)
    var_b = T._taylor_variance(y_score=(w / W) * (u - np.sum(w * u) / W), wgt=w, **design)[0, 0]
    lims = T._rstyle_quantile_ci_from_p(y, w, 0.5, math.sqrt(var_b), student.ppf(1 - alpha / 2, df), q_method)
    return est, ((q_hi - q_lo) / (2 * z)) ** 2, lims[0], lims[1]


def _samples(n, rng):
    half = np.tile([0.0, 1.0], n // 2)
    return {
        "normal": (rng.normal(size=n), rng.uniform(1, 3, n)),
        "uniform": (rng.uniform(1, 3, n), rng.uniform(1, 3, n)),
        "skewed": (rng.lognormal(0, 3, n), rng.uniform(1, 3, n)),
        "few values, integer weights": (rng.integers(0, 7, n).astype(float), rng.integers(1, 4, n).astype(float)),
        "half zeros, half ones (share 0.5 hit exactly)": (half, np.ones(n)),
        "ties with zero weights": (rng.integers(0, 5, n).astype(float), np.where(rng.random(n) < 0.3, 0.0, 1.0)),
        "signed zeros and ones": (np.where(rng.random(n) < 0.5, -0.0, 0.0) + (rng.random(n) < 0.5), np.ones(n)),
        "far from zero": (rng.normal(1e6, 1, n), rng.uniform(1, 3, n)),
        "negative weights (sorted in full)": (rng.normal(size=n), rng.uniform(-0.2, 3, n)),
    }


@pytest.mark.parametrize("n", [40_000, 1_000])
def test_median_matches_the_sorted_formulas(n):
    rng = np.random.default_rng(20)
    st, psu = rng.integers(0, 15, n).astype(np.int32), rng.integers(0, 6, n).astype(np.int32)
    for name, (y, w) in _samples(n, rng).items():
        for rule in RULES:
            (r,), cov = T._estimate_taylor(
                param=PopParam.MEDIAN, y=y, y_name="y", wgt=w, stratum=st, psu=psu, q_method=rule
            )
            est, var, lci, uci = _reference(y, w, st, psu, rule)
            # Values near 1e6 read off interpolated shares keep about 10 digits
            # of the difference of two quantiles, whichever way they are summed.
            rel = 1e-6 if name == "far from zero" else 1e-9
            assert (r.est, r.lci, r.uci) == pytest.approx((est, lci, uci), rel=1e-12, abs=1e-12), (name, rule)
            assert r.se == pytest.approx(math.sqrt(var), rel=rel, abs=1e-12), (name, rule)
            assert cov[0, 0] == pytest.approx(var, rel=2 * rel, abs=1e-15), (name, rule)


@pytest.mark.parametrize("p", [0.0, 0.1, 0.25, 0.5, 0.75, 0.999, 1.0])
def test_native_quantile_reads_the_sorted_distribution(p):
    rng = np.random.default_rng(4)
    n = 50_000
    for y, w in _samples(n, rng).values():
        ys, cdf = _sorted(y, w)
        for rule in RULES:
            want = T._weighted_quantile(y_sorted=ys, cdf=cdf, p=p, q_method=rule)
            got = _native.weighted_quantile(y, w, p, T._rule_code(rule))
            assert got == pytest.approx(want, rel=1e-12, abs=1e-12), (p, rule)


@pytest.mark.parametrize(
    "y, w, want",
    [
        ([3.0, 1, 2], [1.0, 1, 1], {QM.LOWER: 1, QM.HIGHER: 2, QM.MIDDLE: 1.5, QM.LINEAR: 1.5, QM.NEAREST: 2}),
        (
            [1.0, 2, 3, 4],
            [1.0, 2, 3, 4],
            {QM.LOWER: 2, QM.HIGHER: 3, QM.MIDDLE: 2.5, QM.NEAREST: 3, QM.LINEAR: 2.6666666666666665},
        ),
        ([1.0, 2, 3, 4], [1.0, 1, 1, 1], {QM.LOWER: 2, QM.HIGHER: 3, QM.MIDDLE: 2.5, QM.NEAREST: 2, QM.LINEAR: 2.5}),
        ([1.0, 2], [3.0, 1], {QM.LOWER: 1, QM.HIGHER: 2, QM.MIDDLE: 1.5, QM.NEAREST: 1, QM.LINEAR: 0.0}),
        ([5.0], [2.0], {QM.LOWER: 5, QM.HIGHER: 5, QM.MIDDLE: 5, QM.NEAREST: 5, QM.LINEAR: 5}),
        ([1.0, 2], [0.0, 0.0], {QM.LOWER: math.nan, QM.LINEAR: math.nan}),
    ],
)
def test_weighted_median_small_cases(y, w, want):
    for rule, v in want.items():
        got = T._weighted_median(y=np.array(y), wgt=np.array(w), q_method=rule)
        assert got == v or (math.isnan(v) and math.isnan(got)), rule


def test_whole_sample_median_sorts_at_most_once(monkeypatch):
    rng = np.random.default_rng(1)
    n = 100_000
    frame = pl.DataFrame(
        {
            "y": rng.normal(size=n),
            "w": rng.uniform(1, 3, n),
            "st": rng.integers(0, 200, n).astype(np.int32),
            "psu": rng.integers(0, 20, n).astype(np.int32),
        }
    )
    m = Sample(frame, Design(stratum="st", psu="psu", wgt="w")).estimation
    before = m.median("y")
    sorts = []
    argsort, sort = np.argsort, np.sort
    monkeypatch.setattr(np, "argsort", lambda a, *p, **k: (sorts.append(len(a)), argsort(a, *p, **k))[1])
    monkeypatch.setattr(np, "sort", lambda a, *p, **k: (sorts.append(len(a)), sort(a, *p, **k))[1])
    after = m.median("y")
    assert sum(s for s in sorts if s >= n) <= n
    assert after.estimates[0] == before.estimates[0]
    est, var, lci, uci = _reference(
        frame["y"].to_numpy(), frame["w"].to_numpy(), frame["st"].to_numpy(), frame["psu"].to_numpy(), QM.HIGHER
    )
    r = after.estimates[0]
    assert (r.est, r.se**2, r.lci, r.uci) == pytest.approx((est, var, lci, uci), rel=1e-9)


def test_median_refuses_bad_weights():
    with pytest.raises(DimensionError, match="Every weight of the rows read is 0"):
        T._estimate_taylor(param=PopParam.MEDIAN, y=np.arange(5.0), y_name="y", wgt=np.zeros(5), q_method=QM.LINEAR)
    with pytest.raises(ValueError, match="Weights must sum to a positive value"):
        T._estimate_taylor(param=PopParam.MEDIAN, y=np.arange(5.0), y_name="y", wgt=-np.ones(5), q_method=QM.LINEAR)
    with pytest.raises(ValueError, match="q_method required"):
        T._estimate_taylor(param=PopParam.MEDIAN, y=np.arange(5.0), y_name="y", wgt=np.ones(5))
    with pytest.raises(ValueError, match="one weight per value"):
        T._estimate_taylor(param=PopParam.MEDIAN, y=np.arange(5.0), y_name="y", wgt=np.ones(4), q_method=QM.LINEAR)


def test_median_kernel_returns_a_read_only_record():
    res = _native.median_taylor(np.arange(1.0, 11.0), np.ones(10), T._rule_code(QM.HIGHER), 2.0, 2.0)
    assert (res.positive_total, res.total, res.est, res.df) == (True, 10.0, 6.0, 9)
    with pytest.raises(AttributeError):
        res.est = 5.0  # type: ignore[misc]
    with pytest.raises(TypeError):
        res["est"]  # type: ignore[index]


@pytest.mark.parametrize("design", ["strata and PSUs", "fpc", "second stage", "single-PSU stratum", "rows as PSUs"])
def test_median_variance_on_every_design(design):
    # The share's variance from the kernel's own road equals the stratified
    # covariance of the explicit scores w (1{y > median} - 1/2) / W.
    rng = np.random.default_rng(7)
    n = 40_000
    y, w = rng.gamma(2.0, 3.0, n), rng.uniform(1, 3, n)
    st, psu, ssu = (
        rng.integers(0, 12, n).astype(np.int32),
        rng.integers(0, 5, n).astype(np.int32),
        rng.integers(0, 3, n).astype(np.int32),
    )
    kw = dict(stratum=st, n_strata=12, psu=psu, n_psu=5)
    if design == "fpc":
        kw["fpc"] = np.linspace(0.2, 0.9, 12)
    elif design == "second stage":
        kw.update(fpc=np.linspace(0.2, 0.9, 12), ssu=ssu, n_ssu=3, fpc2=np.full(5, 0.5))
    elif design == "single-PSU stratum":
        kw["psu"] = np.where(st == 3, 0, psu)
    elif design == "rows as PSUs":
        kw = dict(stratum=st, n_strata=12)
    res = _native.median_taylor(y, w, 4, 2.0, 2.0, **kw)
    est = res.est
    W = np.sum(w)
    scores = (w / W) * ((y > est) - 0.5)
    want = _native.taylor_cov(scores, **kw)[0, 0]
    assert res.var_share == pytest.approx(want, rel=1e-10)
    ys, cdf = _sorted(y, w)
    assert est == pytest.approx(T._weighted_quantile(y_sorted=ys, cdf=cdf, p=0.5, q_method=QM.LINEAR), rel=1e-13)


@pytest.mark.parametrize("n", [40_000, 1_000])
@pytest.mark.parametrize("name, with_psu", [("stratum", True), ("psu", True), ("stratum", False)])
def test_median_names_a_design_code_out_of_range(n, name, with_psu):
    # The kernel checks the codes as it reads them (or first, off the
    # one-pass road); a bad one is named with its row, nothing is returned.
    rng = np.random.default_rng(3)
    y, w = rng.normal(size=n), rng.uniform(1, 2, n)
    codes = {"stratum": rng.integers(0, 4, n).astype(np.int32), "psu": rng.integers(0, 3, n).astype(np.int32)}
    codes[name][n - 7] = 9
    kw = dict(stratum=codes["stratum"], n_strata=4)
    if with_psu:
        kw.update(psu=codes["psu"], n_psu=3)
    with pytest.raises(ValueError, match=rf"{name} code 9 at row {n - 7} is outside"):
        _native.median_taylor(y, w, 4, 2.0, 2.0, **kw)


@pytest.mark.parametrize("n", [40_000, 1_000])
@pytest.mark.parametrize(
    "case, message",
    [
        ("value", "y holds NaN at row {r}."),
        ("weight", "w holds NaN at row {r}."),
        ("weight beside negative weights", "w holds NaN at row {r}."),
        ("value and a unit id out of range", "y holds NaN at row {r}."),
    ],
)
def test_median_names_the_first_nan_before_any_unit_id(n, case, message):
    # NaN is found as the rows are read; its row is named whatever the road,
    # before a unit id out of range, and nothing is returned.
    rng = np.random.default_rng(8)
    y, w = rng.normal(size=n), rng.uniform(1, 2, n)
    unit = rng.integers(0, 6, n).astype(np.int32)
    r = n - 11
    if case.startswith("value"):
        y[r] = y[r + 5] = np.nan
    else:
        w[r] = w[r + 5] = np.nan
    if case == "weight beside negative weights":
        w[3] = -1.0
    if case == "value and a unit id out of range":
        unit[5] = 6
    with pytest.raises(ValueError, match=re.escape(message.format(r=r))):
        _native.median_taylor(
            y, w, 4, 2.0, 2.0, unit=unit, n_units=6, unit_stratum=np.arange(6, dtype=np.int32) // 3, n_strata=2
        )


@pytest.mark.parametrize("order", ["reversed", "shuffled"])
def test_median_on_hostile_rows_matches_the_sorted_formulas_on_any_number_of_threads(monkeypatch, order):
    # Enough rows for the bucketed road over several blocks and threads:
    # values 1e9 + a small spread with many ties, a leading half of zero
    # weights, rows reversed or shuffled. The numbers are those of one full
    # sort per step, and the same bytes on 1 and 8 threads.
    rng = np.random.default_rng(31)
    n = 300_000
    y = 1e9 + np.round(rng.normal(0, 50, n)) / 8
    w = np.where(np.arange(n) < n // 2, 0.0, rng.uniform(0.5, 3, n))
    st, psu = rng.integers(0, 20, n).astype(np.int32), rng.integers(0, 7, n).astype(np.int32)
    rows = np.arange(n)[::-1] if order == "reversed" else rng.permutation(n)
    y, w, st, psu = y[rows], w[rows], st[rows], psu[rows]
    runs = {}
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        res = _native.median_taylor(y, w, 4, 1.96, 2.0, stratum=st, n_strata=20, psu=psu, n_psu=7)
        runs[threads] = np.array([getattr(res, k) for k in ("est", "var", "var_share", "se_below", "lci", "uci")])
    assert runs["1"].tobytes() == runs["8"].tobytes()
    df = max(T._labelled_decision(wgt=w, stratum=st, psu=psu).counted.count, 1)
    for rule in (QM.HIGHER, QM.LINEAR):
        res = _native.median_taylor(
            y,
            w,
            T._rule_code(rule),
            student.ppf(0.975, df),
            student.ppf(0.975, df),
            stratum=st,
            n_strata=20,
            psu=psu,
            n_psu=7,
        )
        est, var, lci, uci = _reference(y, w, st, psu, rule)
        assert (res.est, res.lci, res.uci) == pytest.approx((est, lci, uci), rel=1e-15), rule
        assert res.var == pytest.approx(var, rel=1e-12), rule


def _exact_spread_quantiles(y, w64, ps):
    """Quantiles of every rule at shares `ps`, in exact arithmetic: values
    sorted, tied rows of equal weights at their running sums, tied rows of
    different weights each at an equal step of their tie's total (weights
    given as integer multiples of 1/64); rows of weight 0 are no points."""
    from fractions import Fraction

    ties: dict[float, list[int]] = {}
    for v, k in zip(y.tolist(), w64.tolist(), strict=True):
        if k:
            ties.setdefault(v, []).append(k)
    vals, cum, run = [], [], 0
    for v in sorted(ties):
        ks = ties[v]
        base, total = run, sum(ks)
        for j in range(1, len(ks) + 1):
            vals.append(v)
            cum.append(base + (ks[0] * j if len(set(ks)) == 1 else Fraction(total * j, len(ks))))
        run = base + total
    shares = [Fraction(c) / run for c in cum]
    out = {}
    for p in ps:
        fp = Fraction(p)
        right = next(i for i, c in enumerate(shares) if c > fp)
        left = right - 1
        yl, yr = vals[left], vals[right]
        t = (fp - shares[left]) / (shares[right] - shares[left])
        nearest = yl if fp - shares[left] <= shares[right] - fp else yr
        linear = (yl + yr) / 2 if fp == shares[left] else float((1 - t) * Fraction(yl) + t * Fraction(yr))
        out[p] = {QM.LOWER: yl, QM.HIGHER: yr, QM.MIDDLE: (yl + yr) / 2, QM.NEAREST: nearest, QM.LINEAR: linear}
    return out


def _first_steps_of_unequal_ties(y, w64, which):
    """Shares half an even step into the ties (the `which`-th distinct values)
    whose rows weigh differently: inside the first step of each."""
    from fractions import Fraction

    y, w64 = y[w64 != 0], w64[w64 != 0]  # the points of the distribution
    vals, inverse = np.unique(y, return_inverse=True)
    totals = np.bincount(inverse, weights=w64).astype(np.int64)
    counts = np.bincount(inverse)
    run = int(totals.sum())
    out = []
    for j in which:
        ks = w64[inverse == j]
        assert len(set(ks.tolist())) > 1 and ks.min() < totals[j] / counts[j] / 2, vals[j]
        start = int(totals[:j].sum())
        out.append(float((start + Fraction(int(totals[j]), 2 * int(counts[j]))) / run))
    return out


@pytest.mark.parametrize("order", ["given", "reversed", "shuffled"])
def test_tied_rows_of_different_weights_share_their_weight_on_the_bucketed_road(monkeypatch, order):
    # 60 000 rows (the bucketed road) over 300 values near 1e9, weights of
    # 0 to 4 in steps of 1/64 (some ties all of one weight, most not, a
    # leading stretch of zero weights, no points of the distribution): every rule at shares inside ties and
    # between them, against exact arithmetic, in any row order and on 1 or 8
    # threads.
    rng = np.random.default_rng(12)
    n = 60_000
    y = 1e9 + rng.integers(0, 300, n) / 8
    w64 = rng.integers(0, 257, n)
    w64[:5_000] = 0
    w64[y == 1e9 + 150 / 8] = 64  # one tie of equal weights
    rows = {"given": np.arange(n), "reversed": np.arange(n)[::-1], "shuffled": rng.permutation(n)}[order]
    y, w64 = y[rows], w64[rows]
    # shares at the first rows of ties of unequal weights too (half of their
    # first even step in): there the even share and running sums of the tied
    # rows part by a whole step of the values (1/8), far beyond the tolerance
    ps = (0.1, 0.25, 0.5, 0.50001, 0.73, 0.999, *_first_steps_of_unequal_ties(y, w64, [20, 100, 180, 260]))
    want = _exact_spread_quantiles(y, w64, ps)
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        for p in ps:
            for rule in RULES:
                got = _native.weighted_quantile(y, w64 / 64.0, p, T._rule_code(rule))
                assert got == pytest.approx(want[p][rule], rel=1e-15, abs=0), (p, rule, threads)
