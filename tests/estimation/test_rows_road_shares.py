"""Shares, counts and tables of many categories on designs without PSUs.

The rows road forms each stratum's products of the categories' scores from a
few sums per category (the diagonal category by category, the rest from
rank-one terms). Its whole covariance must be the clustered design's with
every row a PSU of its own (another road of the kernel), and the same bits on
one thread and on eight.
"""

from fractions import Fraction

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample


def _frame(n: int = 6000, seed: int = 4) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    st = rng.integers(0, 30, n)
    c = rng.integers(0, 25, n)
    w = rng.uniform(0.5, 4.0, n)
    w[(st == 3) & (c == 7)] = 0.0  # a category weightless in one stratum
    w[st == 5] = 2.0  # a stratum of equal weights
    c[st == 6] = 11  # a stratum of one category
    return pl.DataFrame(
        {"st": st, "w": w, "c": c, "d": rng.integers(0, 3, n), "pop": 400 + st * 10, "row": np.arange(n)}
    )


def _cov(df: pl.DataFrame, design: Design, request: str, by: str | None) -> np.ndarray:
    est = Sample(df, design).estimation
    res = est.prop("c", by=by) if request == "prop" else est.total("c", as_factor=True, by=by)
    return np.asarray(res.covariance)


@pytest.mark.parametrize("by", [None, "d"])
@pytest.mark.parametrize("request_", ["prop", "count"])
def test_covariance_is_the_clustered_one_with_each_row_a_psu(request_, by):
    df = _frame()
    got = _cov(df, Design(stratum="st", wgt="w", pop_size="pop"), request_, by)
    want = _cov(df, Design(stratum="st", psu="row", wgt="w", pop_size="pop"), request_, by)
    scale = np.sqrt(np.outer(np.diag(want), np.diag(want)))
    assert np.all(np.abs(got - want) <= 1e-12 * scale + 1e-300)


def test_a_table_has_the_same_bits_on_one_thread_and_on_eight(monkeypatch):
    df = pl.concat([_frame(seed=s) for s in range(40)]).with_columns(b=pl.col("row") % 30)
    runs = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        s = Sample(df, Design(stratum="st", wgt="w"))
        runs.append((s.categorical.tabulate("c", "b").to_polars(), np.asarray(s.estimation.prop("c").covariance)))
    assert runs[0][0].equals(runs[1][0])
    assert np.array_equal(runs[0][1], runs[1][1])


def _exact_share_cov(cats: list[int], w: list[float], k: int) -> np.ndarray:
    """The covariance of the k shares of one stratum without PSUs (f = 0), in exact arithmetic."""
    n, total = len(w), sum(Fraction(v) for v in w)
    p = [sum(Fraction(v) for c, v in zip(cats, w, strict=True) if c == j) / total for j in range(k)]
    z = [[Fraction(v) * ((c == j) - p[j]) / total for j in range(k)] for c, v in zip(cats, w, strict=True)]
    zbar = [sum(r[j] for r in z) / n for j in range(k)]
    return np.array(
        [
            [float(Fraction(n, n - 1) * sum((r[a] - zbar[a]) * (r[b] - zbar[b]) for r in z)) for b in range(k)]
            for a in range(k)
        ]
    )


def test_shares_of_categories_whose_weights_differ_in_size_are_exact():
    # The categories' mean weights differ by four orders of magnitude, so the
    # weight of all the rows over their number, which the cross products are
    # formed about, carries a rounding of its own that the cells' terms must
    # answer for (dropped, it costs some 5e-15 of the covariance's scale)
    cats = [0, 2, 0, 2, 0, 1, 1]
    w = [700000.0, 12000.0, 1000000.0, 19000.0, 1600000.0, 180.0, 130.0]
    got = np.asarray(Sample(pl.DataFrame({"c": cats, "w": w}), Design(wgt="w")).estimation.prop("c").covariance)
    want = _exact_share_cov(cats, w, 3)
    scale = np.sqrt(np.outer(np.diag(want), np.diag(want)))
    assert np.all(np.abs(got - want) <= 2e-15 * scale)
