"""Designs without PSUs: a census stratum beside a small one, exact in every row order.

The one-pass road of a design without PSUs starts from centres taken from
sampled runs of rows. A small stratum whose rows lie in one stretch that the
runs miss gets a poor centre; a census stratum (all its units drawn: factor 0)
with a wide spread must not pass that centre. Nor may a stratum whose rows all
weigh 0 add anything. The references are exact (rational arithmetic); the data
keep the scores' own products and differences exact in doubles, so the
kernel's result can be held to them at 1e-12.
"""

from fractions import Fraction
from math import sqrt

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample

N_CENSUS, N_SMALL, AT = 99_000, 1_000, 1_700
ORDERS = ("given", "shuffled")


def _frame(
    small_w: np.ndarray, small_y: np.ndarray, small_c: np.ndarray, spread: float = 1e14, at: int = AT, seed: int = 5
) -> pl.DataFrame:
    """Stratum "A" (a census, values N(0, spread)) with stratum "B" (f = 0.1) in one stretch from row `at`.

    Domain "g" 1 holds B and every third row of A.
    """
    rng = np.random.default_rng(seed)
    n_small = len(small_w)
    ya = rng.normal(0.0, spread, N_CENSUS)
    wa = rng.uniform(1.0, 100.0, N_CENSUS)
    ca = rng.integers(0, 3, N_CENSUS)
    ga = (np.arange(N_CENSUS) % 3 == 0).astype(np.int64)
    gb = np.ones(n_small, np.int64)

    def place(a: np.ndarray, b: np.ndarray) -> np.ndarray:
        return np.concatenate([a[:at], b, a[at:]])

    return pl.DataFrame(
        {
            "st": place(np.zeros(N_CENSUS, np.int64), np.ones(n_small, np.int64)),
            "pop": place(np.full(N_CENSUS, N_CENSUS), np.full(n_small, 10 * n_small)),
            "y": place(ya, small_y),
            "w": place(np.ones(N_CENSUS), small_w),
            "wc": place(wa, small_w),
            "c": place(ca, small_c),
            "g": place(ga, gb),
        }
    )


def _scalar_frame(n_small: int = N_SMALL, at: int = AT) -> pl.DataFrame:
    # B at 1e12 + {-1, 0, 1}, weight 1024: its weight total outweighs the
    # census's, so that y - (the mean) and w (y - mean) are exact in doubles
    rng = np.random.default_rng(8)
    y = 1e12 + rng.integers(-1, 2, n_small).astype(np.float64)
    return _frame(np.full(n_small, 1024.0), y, np.full(n_small, 2), at=at)


def _cat_frame() -> pl.DataFrame:
    # B's rows all of category 2, their weights 128 + j 2^-30: nearly the same
    rng = np.random.default_rng(9)
    w = 128.0 + rng.integers(0, 8, N_SMALL) * 2.0**-30
    return _frame(w, np.full(N_SMALL, 1e12), np.full(N_SMALL, 2))


def _exact(df: pl.DataFrame, kind: str, w: str, dom: str | None = None, cat: str | None = None) -> dict:
    """(domain, category) -> (estimate, SE), exact: strata 'st' without PSUs, factor 1 - n_h / pop_h."""
    n = df.height
    wv = [Fraction(v) for v in df[w].to_list()]
    st = df["st"].to_list()
    pop = df["pop"].to_list()
    dv = df[dom].to_list() if dom else [0] * n
    cv = df[cat].to_list() if cat else None
    yv = None if cat else [Fraction(v) for v in df["y"].to_list()]
    strata: dict = {}
    for i, h in enumerate(st):
        strata.setdefault(h, []).append(i)
    out = {}
    for g in sorted(set(dv)):
        rows = [i for i in range(n) if dv[i] == g]
        W = sum(wv[i] for i in rows)
        for k in sorted(set(cv)) if cv else [None]:
            val = [Fraction(int(cv[i] == k)) for i in range(n)] if cv else yv
            Y = sum(wv[i] * val[i] for i in rows)
            est = Y / W if kind == "mean" else Y
            var = Fraction(0)
            for idx in strata.values():
                m = len(idx)
                f = Fraction(m, pop[idx[0]])
                if f == 1:
                    continue
                z = [
                    (wv[i] * (val[i] - est) / W if kind == "mean" else wv[i] * val[i]) if dv[i] == g else 0 for i in idx
                ]
                zbar = sum(z) / m
                var += (1 - f) * Fraction(m, m - 1) * sum((t - zbar) ** 2 for t in z)
            out[(g, k)] = (float(est), sqrt(var))
    return out


def _order(df: pl.DataFrame, order: str) -> pl.DataFrame:
    return df if order == "given" else df.sample(fraction=1.0, shuffle=True, seed=3)


def _sample(df: pl.DataFrame, wgt: str) -> Sample:
    return Sample(df, Design(stratum="st", wgt=wgt, pop_size="pop"))


@pytest.fixture(scope="module")
def scalar_frame() -> pl.DataFrame:
    return _scalar_frame()


@pytest.fixture(scope="module")
def cat_frame() -> pl.DataFrame:
    return _cat_frame()


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("kind", ["mean", "total"])
def test_a_census_stratum_hides_no_poor_centre(scalar_frame, kind, order):
    ((est, se),) = _exact(scalar_frame, kind, "w").values()
    (got,) = getattr(_sample(_order(scalar_frame, order), "w").estimation, kind)("y").estimates
    assert got.est == pytest.approx(est, rel=1e-12)
    assert got.se == pytest.approx(se, rel=1e-12)


@pytest.mark.parametrize("order", ORDERS)
def test_by_domain_and_its_ttest_read_the_exact_variance(order):
    # 300 rows of B, all in domain 1, in a stretch between the sampled runs
    # of a request by domain
    df = _scalar_frame(300, 1_600)
    want = _exact(df, "mean", "w", dom="g")
    s = _sample(_order(df, order), "w")
    got = {e.by_level[0]: (e.est, e.se) for e in s.estimation.mean("y", by="g").estimates}
    for (g, _), (est, se) in want.items():
        assert got[g][0] == pytest.approx(est, rel=1e-12)
        assert got[g][1] == pytest.approx(se, rel=1e-12)
    tests = s.categorical.ttest("y", mean_h0=1e12, by="g")
    (est1, se1) = want[(1, None)]
    (one,) = [t for t in tests.items if t.estimates[0].group_level == 1]
    assert one.stats.value == pytest.approx((est1 - 1e12) / se1, rel=1e-12)


@pytest.mark.parametrize("order", ORDERS)
def test_shares_counts_and_tables_are_exact(cat_frame, order):
    s = _sample(_order(cat_frame, order), "wc")
    shares = _exact(cat_frame, "mean", "wc", cat="c")
    counts = _exact(cat_frame, "total", "wc", cat="c")
    table = s.categorical.tabulate("c").to_polars()
    for got, want in (
        ({e.y_level: e.se for e in s.estimation.prop("c").estimates}, shares),
        ({e.y_level: e.se for e in s.estimation.total("c", as_factor=True).estimates}, counts),
        (dict(zip(table["rowvar"].cast(pl.Int64).to_list(), table["se"].to_list(), strict=True)), shares),
    ):
        assert got.keys() == {k for _, k in want}
        for (_, k), (_, se) in want.items():
            assert got[k] == pytest.approx(se, rel=1e-12), k


@pytest.mark.parametrize("order", ORDERS)
def test_a_stratum_of_zero_weights_adds_nothing(order):
    zero = np.zeros(N_SMALL)
    df = _frame(zero, 1e12 + np.arange(N_SMALL, dtype=np.float64), np.zeros(N_SMALL, np.int64), spread=1e12)
    s = _sample(_order(df, order), "w")
    for res in (s.estimation.total("y"), s.estimation.mean("y"), s.estimation.total("c", as_factor=True)):
        assert [e.se for e in res.estimates] == [0.0] * len(res.estimates)
