"""Taylor estimates and SEs against exact rational references, whatever the row order.

The one-pass kernel accumulates values less a provisional centre; these cases
are built so that a centre taken from some rows is poor for the rest (weights
or denominators that cancel among the first rows, a domain whose rows start
late, values far from zero beside their spread). Every row order must give the
exact numbers, and the thread count must not change a bit.
"""

from fractions import Fraction
from math import sqrt

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample

# weights of both signs on purpose
pytestmark = pytest.mark.design_warnings

ORDERS = ("given", "reversed", "shuffled")


def _reorder(df: pl.DataFrame, order: str) -> pl.DataFrame:
    if order == "reversed":
        return df.reverse()
    if order == "shuffled":
        return df.sample(fraction=1.0, shuffle=True, seed=11)
    return df


def _exact(df: pl.DataFrame, kind: str, y: str, x: str | None, wgt: str | None, dom: str | None):
    """Estimate and SE per domain level, in exact arithmetic (strata 'st', PSUs 'psu', no fpc)."""
    n = df.height
    yv = [Fraction(v) for v in df[y].to_list()]
    wv = [Fraction(v) for v in df[wgt].to_list()] if wgt else [Fraction(1)] * n
    xv = [Fraction(v) for v in df[x].to_list()] if x else None
    st = df["st"].to_list()
    psu = df["psu"].to_list()
    dv = df[dom].to_list() if dom else [0] * n
    units: dict = {}
    for h, p in zip(st, psu, strict=True):
        units.setdefault(h, {}).setdefault(p, Fraction(0))
    out = {}
    for g in sorted(set(dv)):
        rows = [i for i in range(n) if dv[i] == g]
        W = sum(wv[i] for i in rows)
        Y = sum(wv[i] * yv[i] for i in rows)
        if kind == "mean":
            est = Y / W
            score = {i: wv[i] * (yv[i] - est) / W for i in rows}
        elif kind == "ratio":
            assert xv is not None
            X = sum(wv[i] * xv[i] for i in rows)
            est = Y / X
            score = {i: wv[i] * (yv[i] - est * xv[i]) / X for i in rows}
        else:
            est = Y
            score = {i: wv[i] * yv[i] for i in rows}
        tot = {h: dict.fromkeys(ps, Fraction(0)) for h, ps in units.items()}
        for i, s in score.items():
            tot[st[i]][psu[i]] += s
        var = Fraction(0)
        for ps in tot.values():
            m = len(ps)
            assert m > 1
            mean = sum(ps.values()) / m
            var += Fraction(m, m - 1) * sum((z - mean) ** 2 for z in ps.values())
        out[g] = (float(est), sqrt(float(var)))
    return out


def _design(n_strata: int, n_psu: int, per: int):
    st = np.repeat(np.arange(n_strata), n_psu * per)
    psu = np.tile(np.repeat(np.arange(n_psu), per), n_strata)
    return st, psu


def _case(name: str):
    rng = np.random.default_rng(7)
    if name == "ratio_x_cancels_in_first_rows":
        # the ratio: x = +-1 over the first 4096 rows
        n = 8000
        st, psu = _design(10, 8, 100)
        y = rng.normal(10, 1, n)
        x = rng.uniform(1, 2, n)
        x[:4096] = np.where(np.arange(4096) % 2 == 0, 1.0, -1.0)
        x[0] += 1e-12
        return pl.DataFrame({"st": st, "psu": psu, "y": y, "x": x}), "ratio", None, None
    if name == "mean_weights_cancel_in_first_rows":
        n = 8000
        st, psu = _design(10, 8, 100)
        w = rng.uniform(1, 2, n)
        w[:4096] = np.where(np.arange(4096) % 2 == 0, 1.0, -1.0)
        w[0] += 1e-12
        y = rng.normal(10, 1, n)
        return pl.DataFrame({"st": st, "psu": psu, "y": y, "w": w}), "mean", "w", None
    if name == "domain_starts_late_far_from_zero":
        n = 8000
        st, psu = _design(10, 8, 100)
        y = rng.normal(10, 1, n)
        y[5000:] = 1e12 + rng.uniform(0, 1, n - 5000)
        d = (np.arange(n) >= 5000).astype(np.int64)
        return pl.DataFrame({"st": st, "psu": psu, "y": y, "d": d}), "mean", None, "d"
    if name == "values_1e9_small_spread_by_domain":
        n = 600
        st, psu = _design(3, 4, 50)
        y = 1e9 + rng.uniform(0, 1e-3, n)
        w = rng.uniform(0.5, 3, n)
        d = rng.integers(0, 3, n)
        return pl.DataFrame({"st": st, "psu": psu, "y": y, "w": w, "d": d}), "mean", "w", "d"
    if name == "weights_of_both_signs_by_domain":
        n = 600
        st, psu = _design(3, 4, 50)
        y = 1e6 + rng.normal(0, 1, n)
        w = rng.uniform(-1, 3, n)
        d = rng.integers(0, 2, n)
        return pl.DataFrame({"st": st, "psu": psu, "y": y, "w": w, "d": d}), "mean", "w", "d"
    if name == "ratio_x_of_both_signs_by_domain":
        n = 600
        st, psu = _design(3, 4, 50)
        y = rng.normal(5, 1, n)
        x = rng.uniform(-1, 3, n)
        w = rng.uniform(0.5, 3, n)
        d = rng.integers(0, 2, n)
        return pl.DataFrame({"st": st, "psu": psu, "y": y, "x": x, "w": w, "d": d}), "ratio", "w", "d"
    if name == "total_far_from_zero_by_domain":
        n = 600
        st, psu = _design(3, 4, 50)
        y = 1e9 + rng.uniform(0, 1, n)
        w = rng.uniform(0.5, 3, n)
        d = rng.integers(0, 3, n)
        return pl.DataFrame({"st": st, "psu": psu, "y": y, "w": w, "d": d}), "total", "w", "d"
    if name == "values_1e12_spread_1":
        n = 3000
        st, psu = _design(3, 4, 250)
        y = 1e12 + rng.uniform(0, 1, n)
        w = rng.uniform(1, 3, n)
        return pl.DataFrame({"st": st, "psu": psu, "y": y, "w": w}), "mean", "w", None
    raise AssertionError(name)


CASES = (
    "ratio_x_cancels_in_first_rows",
    "mean_weights_cancel_in_first_rows",
    "domain_starts_late_far_from_zero",
    "values_1e9_small_spread_by_domain",
    "weights_of_both_signs_by_domain",
    "ratio_x_of_both_signs_by_domain",
    "total_far_from_zero_by_domain",
    "values_1e12_spread_1",
)


def _estimate(df: pl.DataFrame, kind: str, wgt: str | None, dom: str | None, layout: str = "psu"):
    if layout == "rows":
        design = Design(wgt=wgt)
    elif layout == "strata_rows":
        design = Design(stratum="st", wgt=wgt)
    else:
        design = Design(stratum="st", psu="psu", wgt=wgt)
    s = Sample(df, design)
    est = s.estimation
    if kind == "ratio":
        res = est.ratio("y", "x", by=dom)
    else:
        res = getattr(est, kind)("y", by=dom)
    return {(e.by_level[0] if dom else 0): (e.est, e.se) for e in res.estimates}


@pytest.mark.parametrize("case", CASES)
def test_estimates_and_ses_are_exact_in_every_row_order(case):
    df, kind, wgt, dom = _case(case)
    want = _exact(df, kind, "y", "x" if kind == "ratio" else None, wgt, dom)
    for order in ORDERS:
        got = _estimate(_reorder(df, order), kind, wgt, dom)
        assert got.keys() == want.keys()
        for g, (e, se) in want.items():
            ge, gse = got[g]
            assert ge == pytest.approx(e, rel=1e-13, abs=0.0), (order, g, "est")
            assert gse == pytest.approx(se, rel=1e-13, abs=0.0), (order, g, "se")


@pytest.mark.parametrize("layout", ["rows", "strata_rows"])
@pytest.mark.parametrize("case", CASES)
def test_designs_without_psus_are_exact_in_every_row_order(case, layout):
    # every row its own PSU, within one stratum or within the strata
    df, kind, wgt, dom = _case(case)
    ref = df.with_columns(psu=pl.int_range(df.height))
    if layout == "rows":
        ref = ref.with_columns(st=pl.lit(0))
    want = _exact(ref, kind, "y", "x" if kind == "ratio" else None, wgt, dom)
    for order in ORDERS:
        got = _estimate(_reorder(df, order), kind, wgt, dom, layout)
        assert got.keys() == want.keys()
        for g, (e, se) in want.items():
            ge, gse = got[g]
            assert ge == pytest.approx(e, rel=1e-13, abs=0.0), (order, g, "est")
            assert gse == pytest.approx(se, rel=1e-13, abs=0.0), (order, g, "se")


@pytest.mark.parametrize("layout", ["psu", "strata_rows"])
@pytest.mark.parametrize("kind", ["mean", "ratio", "total"])
def test_thread_count_changes_no_bit(monkeypatch, kind, layout):
    # enough rows for the pass to be split into blocks on several threads
    rng = np.random.default_rng(3)
    n = 140_000
    st, psu = _design(20, 10, n // 200)
    w = rng.uniform(-0.5, 3, n)
    y = 1e9 + rng.normal(0, 1, n)
    x = rng.uniform(-1, 3, n)
    d = np.minimum(np.arange(n) // 30_000, 4)
    df = pl.DataFrame({"st": st, "psu": psu, "y": y, "x": x, "w": w, "d": d})
    runs = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        runs.append(_estimate(df, kind, "w", "d", layout))
    assert runs[0] == runs[1]


@pytest.mark.parametrize(
    ("case", "psu"), [("mean_weights_cancel_in_first_rows", "psu"), ("values_1e12_spread_1", None)]
)
def test_whole_sample_ttest_reads_the_exact_mean(case, psu):
    df, kind, wgt, dom = _case(case)
    ref = df if psu else df.with_columns(psu=pl.int_range(df.height))
    ((e, se),) = _exact(ref, kind, "y", None, wgt, dom).values()
    for order in ORDERS:
        s = Sample(_reorder(df, order), Design(stratum="st", psu=psu, wgt=wgt))
        tt = s.categorical.ttest_one_group("y", mean_h0=10.0)
        got = tt.estimates[0]
        assert got.est == pytest.approx(e, rel=1e-13, abs=0.0), order
        assert got.se == pytest.approx(se, rel=1e-13, abs=0.0), order
