"""Shares, counts and shares over x on designs with PSUs, taken by the road
that forms the between-PSU products per stratum from the PSUs' sparse totals
(the road of many PSUs, when the covariance is not left as score rows).

Held against the covariance of the same scores given as a dense matrix (the
kernel's road for any scores, which forms every PSU's whole score vector),
against exact arithmetic where a share lies near 1 and the PSUs' sizes vary
a thousandfold, and to the same bits on 1 and 8 threads.
"""

from fractions import Fraction

import numpy as np
import pytest

from orvan import _native


def _design(n: int, strata: int, psus: int, seed: int, *, uneven: bool = False, single: int = 0) -> dict:
    rng = np.random.default_rng(seed)
    st = rng.integers(0, strata, n).astype(np.int32)
    if uneven:  # PSU sizes from a few rows to thousands
        psu = np.minimum((rng.pareto(1.1, n) * 2).astype(np.int64), psus - 1).astype(np.int32)
    else:
        psu = rng.integers(0, psus, n).astype(np.int32)
    psu[st < single] = 0  # strata of one PSU: their rows act as PSUs
    return {"rng": rng, "st": st, "psu": psu, "n_strata": strata, "n_psu": psus}


def _dense_scores(kind: str, w, cat, K, dom, G, x, est) -> np.ndarray:
    """The rows' scores, domain-major then category, divided by the domain's divisor."""
    n = len(w)
    S = np.zeros((n, G * K))
    g = np.zeros(n, dtype=np.int64) if dom is None else dom.astype(np.int64)
    est = est.reshape(G, K)
    for d in range(G):
        rows = g == d
        one = (cat[rows, None] == np.arange(K)[None, :]).astype(float)
        wr = w[rows, None]
        if kind == "count":
            S[rows, d * K : (d + 1) * K] = wr * one
        elif kind == "share":
            S[rows, d * K : (d + 1) * K] = wr * (one - est[d][None, :]) / w[rows].sum()
        else:
            X = (w[rows] * x[rows]).sum()
            S[rows, d * K : (d + 1) * K] = wr * (one - est[d][None, :] * x[rows, None]) / X
    return S


CASES = {
    # kind, rows, strata, PSUs, categories, domains, extra
    "shares by domain, fpc": ("share", 4000, 15, 8, 6, 4, {"fpc": True}),
    "counts by domain": ("count", 3000, 12, 6, 7, 3, {}),
    "shares over x": ("ratio_share", 3000, 12, 6, 4, 2, {}),
    "strata of one PSU": ("share", 3000, 10, 6, 5, 2, {"single": 3}),
    "two stages": ("share", 4000, 8, 5, 4, 2, {"ssu": True}),
    "counts, two stages with fpc": ("count", 4000, 8, 5, 4, 1, {"ssu": True, "fpc": True}),
    "weights of 0, many categories": ("share", 6000, 20, 10, 60, 1, {"zeros": True}),
    "a category absent from a domain": ("share", 3000, 10, 6, 4, 3, {"absent": True}),
}


@pytest.mark.parametrize("case", list(CASES))
def test_psu_products_equal_those_of_the_dense_scores(case):
    kind, n, strata, psus, K, G, extra = CASES[case]
    d = _design(n, strata, psus, seed=len(case), single=extra.get("single", 0))
    rng = d["rng"]
    cat = rng.integers(0, K, n).astype(np.int32)
    w = rng.uniform(0.5, 4.0, n)
    if extra.get("zeros"):
        w[rng.uniform(size=n) < 0.2] = 0.0
    x = rng.uniform(1.0, 3.0, n)
    dom = rng.integers(0, G, n).astype(np.int32) if G > 1 else None
    if extra.get("absent"):
        cat[(dom == 1) & (cat == 2)] = 0
    design = {"stratum": d["st"], "n_strata": strata, "psu": d["psu"], "n_psu": psus}
    if extra.get("fpc"):
        design["fpc"] = rng.uniform(0.3, 0.9, strata)
    if extra.get("ssu"):
        design.update(ssu=rng.integers(0, 4, n).astype(np.int32), n_ssu=4)
        if extra.get("fpc"):
            design["fpc2"] = rng.uniform(0.2, 0.8, psus)
    kw = {"cat": cat, "n_cat": K, **design}
    if kind == "ratio_share":
        kw["x"] = x
    if dom is not None:
        kw.update(domain=dom, n_domains=G)
    res = _native.taylor_domain(kind, w, want_z=False, **kw)
    got = np.asarray(res.cov)
    want = _native.taylor_cov(_dense_scores(kind, w, cat, K, dom, G, x, np.asarray(res.est)), **design)
    sd = np.sqrt(np.outer(np.diag(want), np.diag(want)))
    assert np.all(np.abs(got - want) <= 1e-13 * sd + 1e-300), case
    live = np.diag(want) > 0
    assert live.sum() > 1
    np.testing.assert_allclose(np.diag(got)[live], np.diag(want)[live], rtol=1e-14, atol=0)


def test_a_share_near_1_over_psus_of_any_size_keeps_its_digits():
    # 99.5% of the rows in category 0, PSUs from one row to about a thousand:
    # the PSUs' totals of the scores nearly follow their weights, so the
    # variance is a small difference of large products
    n, K = 3000, 3
    d = _design(n, 6, 40, seed=5, uneven=True)
    rng = d["rng"]
    cat = np.where(rng.uniform(size=n) < 0.995, 0, rng.integers(1, K, n)).astype(np.int32)
    w = rng.uniform(1.0, 5.0, n) * 1e3
    res = _native.taylor_domain(
        "share", w, cat=cat, n_cat=K, stratum=d["st"], n_strata=6, psu=d["psu"], n_psu=40, want_z=False
    )
    got = np.asarray(res.cov)
    wf = [Fraction(v) for v in w]
    W = sum(wf)
    p = [sum(wf[i] for i in range(n) if cat[i] == c) / W for c in range(K)]
    # exact totals of the scores per (stratum, PSU)
    tot: dict[tuple[int, int], list[Fraction]] = {}
    for i in range(n):
        t = tot.setdefault((int(d["st"][i]), int(d["psu"][i])), [Fraction(0)] * K)
        for c in range(K):
            t[c] += wf[i] * ((1 if cat[i] == c else 0) - p[c]) / W
    exact = [[Fraction(0)] * K for _ in range(K)]
    for h in range(6):
        units = [t for (s, _), t in tot.items() if s == h]
        m = len(units)
        if m < 2:
            continue
        mean = [sum(u[c] for u in units) / m for c in range(K)]
        for a in range(K):
            for b in range(K):
                exact[a][b] += Fraction(m, m - 1) * sum((u[a] - mean[a]) * (u[b] - mean[b]) for u in units)
    want = np.array([[float(v) for v in row] for row in exact])
    np.testing.assert_allclose(np.diag(got), np.diag(want), rtol=1e-13, atol=0)
    sd = np.sqrt(np.outer(np.diag(want), np.diag(want)))
    assert np.all(np.abs(got - want) <= 1e-13 * sd)


@pytest.mark.parametrize("kind", ["share", "count", "ratio_share"])
def test_psu_products_give_the_same_bits_on_any_number_of_threads(monkeypatch, kind):
    # enough rows and categories met per stratum for both steps to share out
    n, K = 120_000, 200
    d = _design(n, 200, 20, seed=9)
    rng = d["rng"]
    kw = {
        "cat": rng.integers(0, K, n).astype(np.int32),
        "n_cat": K,
        "domain": rng.integers(0, 2, n).astype(np.int32),
        "n_domains": 2,
        "stratum": d["st"],
        "n_strata": 200,
        "psu": d["psu"],
        "n_psu": 20,
    }
    if kind == "ratio_share":
        kw["x"] = rng.uniform(1.0, 3.0, n)
    w = rng.uniform(0.5, 4.0, n)
    runs = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        res = _native.taylor_domain(kind, w, want_z=False, **kw)
        runs.append((np.asarray(res.est).tobytes(), np.asarray(res.cov).tobytes()))
    assert runs[0] == runs[1]
    if kind == "count":  # no divisors: (a, b) and (b, a) the same bits
        cov = np.frombuffer(runs[0][1]).reshape(2 * K, 2 * K)
        np.testing.assert_array_equal(cov, cov.T)
