"""Requests whose (PSU, domain) cells are too many for a dense table: the
kernel then keeps only the cells that rows reach and forms each stratum's
between-PSU covariance from them, with the stratum's finite population
correction. The numbers against the textbook formula, per domain:

    V_g = sum_h (1 - m_h / N_h) m_h / (m_h - 1) sum_i (T_hig - mean_i T_hig)^2

with T_hig the total of the scores of domain g in PSU i of stratum h (zero
for a PSU without rows of g).
"""

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample

# 75 000 PSUs of 2 rows x 60 domains: 4.5 million cells, beyond a dense table
N_STRATA, PSU_PER_STRATUM, ROWS_PER_PSU, N_DOMAINS = 50, 1500, 2, 60


def _frame(seed=3):
    rng = np.random.default_rng(seed)
    n_psu = N_STRATA * PSU_PER_STRATUM
    unit = np.repeat(np.arange(n_psu), ROWS_PER_PSU)
    n = unit.size
    st = unit // PSU_PER_STRATUM
    # PSUs in the population: a sampling fraction of 0.1 to 0.9 by stratum
    pop = np.round(PSU_PER_STRATUM / np.linspace(0.1, 0.9, N_STRATA)).astype(np.int64)
    return pl.DataFrame(
        {
            "st": st,
            "psu": unit % PSU_PER_STRATUM,
            "pop": pop[st],
            "w": rng.uniform(1.0, 4.0, n),
            "y": rng.normal(5.0, 2.0, n),
            "dom": rng.integers(0, N_DOMAINS, n),
        }
    ), pop


def _textbook_variances(df: pl.DataFrame, pop: np.ndarray) -> np.ndarray:
    w, y, dom = df["w"].to_numpy(), df["y"].to_numpy(), df["dom"].to_numpy()
    st = df["st"].to_numpy()
    unit = st * PSU_PER_STRATUM + df["psu"].to_numpy()
    W = np.bincount(dom, weights=w, minlength=N_DOMAINS)
    mean = np.bincount(dom, weights=w * y, minlength=N_DOMAINS) / W
    score = w * (y - mean[dom]) / W[dom]
    n_psu = N_STRATA * PSU_PER_STRATUM
    T = np.bincount(unit * N_DOMAINS + dom, weights=score, minlength=n_psu * N_DOMAINS).reshape(n_psu, N_DOMAINS)
    T = T.reshape(N_STRATA, PSU_PER_STRATUM, N_DOMAINS)
    dev = T - T.mean(axis=1, keepdims=True)
    m = PSU_PER_STRATUM
    factor = (1.0 - m / pop) * m / (m - 1.0)
    return np.einsum("h,hig->g", factor, dev**2)


def test_mean_by_many_domains_over_many_psus_with_fpc():
    df, pop = _frame()
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w", pop_size="pop"))
    got = np.array([e.se for e in s.estimation.mean("y", by="dom").estimates]) ** 2
    want = _textbook_variances(df, pop)
    np.testing.assert_allclose(got, want, rtol=1e-10)
    # the correction matters: without it every variance is larger
    plain = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    got_plain = np.array([e.se for e in plain.estimation.mean("y", by="dom").estimates]) ** 2
    assert np.all(got_plain > got * 1.5)


@pytest.mark.parametrize("fpc", [False, True])
def test_proportions_by_many_domains_over_many_psus(fpc):
    # shares of a 0/1 variable are means of it: the same variances
    df, pop = _frame(seed=8)
    df = df.with_columns(y=(pl.col("y") > 5.0).cast(pl.Int64))
    design = Design(stratum="st", psu="psu", wgt="w", pop_size="pop" if fpc else None)
    res = Sample(df, design).estimation.prop("y", by="dom")
    got = np.array([e.se for e in res.estimates if e.y_level == 1]) ** 2
    want = _textbook_variances(
        df.with_columns(y=pl.col("y").cast(pl.Float64)), pop if fpc else np.full(N_STRATA, np.inf)
    )
    np.testing.assert_allclose(got, want, rtol=1e-10)
