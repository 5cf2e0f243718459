"""Shares, counts and tables of many categories on designs without PSUs.

The rows road forms each stratum's products of the categories' scores from a
few sums per category (the diagonal category by category, the rest from
rank-one terms). Its whole covariance must be the clustered design's with
every row a PSU of its own (another road of the kernel), and the same bits on
one thread and on eight.
"""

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
