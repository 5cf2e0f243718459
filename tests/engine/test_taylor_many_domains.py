"""Requests by many domains, whose (PSU, domain) cells outgrow the core's
cache: estimates and the full covariance against a two-pass reference on
values far from zero, in any row order, with empty domains and a domain held
by one PSU, and the same bytes on 1 and 8 threads."""

import numpy as np
import pytest

from orvan import _native

N_STRATA, N_PSU, N_DOMAINS, N_CAT = 40, 16, 500, 3
BASE = 1e9


def _frame(n=300_000, seed=21):
    rng = np.random.default_rng(seed)
    st = rng.integers(0, N_STRATA, n)
    psu = rng.integers(0, N_PSU, n)
    dom = rng.integers(0, N_DOMAINS - 20, n)  # the last 20 domains hold no row
    dom[(st == 0) & (psu == 0) & (rng.random(n) < 0.05)] = 3  # rows of domain 3 ...
    dom[(dom == 3) & ((st != 0) | (psu != 0))] = 4  # ... in one PSU only
    late = np.arange(n) > 0.9 * n
    dom[dom == 7] = 8
    dom[late & (rng.random(n) < 0.2)] = 7  # a domain whose rows start late
    # values 1e9 + multiples of 2**-10: w * y and y - 1e9 are exact in doubles
    spread = np.round(rng.normal(0.0, 1.0, n) * 1024) / 1024
    unit = (st * N_PSU + psu).astype(np.int32)
    return dict(
        unit=unit,
        w=rng.integers(1, 5, n).astype(float),
        spread=spread,
        y=BASE + spread,
        x=rng.uniform(1.0, 2.0, n),
        dom=dom.astype(np.int32),
        cat=rng.integers(0, N_CAT, n).astype(np.int32),
    )


def _call(kind, f):
    kw = dict(
        unit=f["unit"],
        n_units=N_STRATA * N_PSU,
        unit_stratum=(np.arange(N_STRATA * N_PSU) // N_PSU).astype(np.int32),
        n_strata=N_STRATA,
        domain=f["dom"],
        n_domains=N_DOMAINS,
        want_z=True,
    )
    if kind == "share":
        return _native.taylor_domain(kind, f["w"], cat=f["cat"], n_cat=N_CAT, **kw)
    if kind == "ratio":
        kw["x"] = f["x"]
    return _native.taylor_domain(kind, f["w"], y=f["y"], **kw)


def _reference(kind, f):
    """Estimates (domains x categories) and covariance in two passes: the
    estimates first, then the scores w (y - est) less their centre, their PSU
    totals centred within each stratum. A mean is taken on the values less
    1e9 (exact here), which moves neither its scores nor its covariance."""
    g, w = f["dom"], f["w"]
    K = N_CAT if kind == "share" else 1
    C = N_DOMAINS * K
    W = np.bincount(g, w, N_DOMAINS)
    with np.errstate(invalid="ignore", divide="ignore"):
        if kind == "share":
            S = np.zeros((N_DOMAINS, K))
            np.add.at(S, (g, f["cat"]), w)
            est = S / W[:, None]
            onehot = np.eye(K)[f["cat"]]
            scores = w[:, None] * (onehot - np.nan_to_num(est)[g]) / np.where(W > 0, W, 1)[g][:, None]
        elif kind == "mean":
            m = np.bincount(g, w * f["spread"], N_DOMAINS) / W
            est = (BASE + m)[:, None]
            scores = (w * (f["spread"] - np.nan_to_num(m)[g]) / np.where(W > 0, W, 1)[g])[:, None]
        elif kind == "ratio":
            X = np.bincount(g, w * f["x"], N_DOMAINS)
            r = np.bincount(g, w * f["y"], N_DOMAINS) / X
            est = r[:, None]
            scores = (w * (f["y"] - np.nan_to_num(r)[g] * f["x"]) / np.where(X != 0, X, 1)[g])[:, None]
        else:
            est = np.where(W > 0, np.bincount(g, w * f["y"], N_DOMAINS), np.nan)[:, None]
            scores = (w * f["y"])[:, None]
    cols = g[:, None] * K + np.arange(K)
    totals = np.zeros((N_STRATA * N_PSU, C))
    np.add.at(totals, (f["unit"][:, None], cols), scores)
    cov = np.zeros((C, C))
    for h in range(N_STRATA):
        t = totals[h * N_PSU : (h + 1) * N_PSU]
        d = t - t.mean(axis=0)
        cov += N_PSU / (N_PSU - 1) * (d.T @ d)
    return est, cov


def _signed(f, seed=3):
    """Some weights negative (about one in ten, of weight -1) and ratio denominators of both signs."""
    rng = np.random.default_rng(seed)
    neg = rng.random(f["w"].size) < 0.1
    x = np.where(rng.random(f["w"].size) < 0.15, -f["x"], f["x"])
    return dict(f, w=np.where(neg, -1.0, f["w"]), x=x)


def _shuffled(f, seed):
    order = np.random.default_rng(seed).permutation(f["w"].size)
    return {k: v[order] for k, v in f.items()}


@pytest.mark.parametrize(
    ("kind", "signed"),
    [("mean", False), ("total", False), ("ratio", False), ("share", False), ("mean", True), ("ratio", True)],
)
def test_many_domains_match_the_two_pass_form_in_any_row_order(kind, signed):
    f = _signed(_frame()) if signed else _frame()
    est, cov = _reference(kind, f)
    scale = np.abs(cov).max()
    for rows in (f, {k: v[::-1].copy() for k, v in f.items()}, _shuffled(f, 5)):
        res = _call(kind, rows)
        got = res.cov + res.z.T @ res.z
        np.testing.assert_allclose(res.est, est, rtol=1e-13, equal_nan=True)
        np.testing.assert_allclose(got, cov, rtol=1e-9, atol=1e-12 * scale)
        assert (res.df, res.n_psus) == (N_STRATA * (N_PSU - 1), N_STRATA * N_PSU)
    np.testing.assert_array_equal(np.isnan(res.est).all(axis=1), np.arange(N_DOMAINS) >= N_DOMAINS - 20)


@pytest.mark.parametrize("signed", [False, True])
@pytest.mark.parametrize("kind", ["mean", "total", "ratio", "share"])
def test_many_domains_give_the_same_bytes_on_1_and_8_threads(monkeypatch, kind, signed):
    f = _shuffled(_signed(_frame(seed=4)) if signed else _frame(seed=4), 9)
    runs = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        res = _call(kind, f)
        runs.append([np.asarray(getattr(res, k)).tobytes() for k in ("est", "cov", "z", "wsum", "xsum", "count")])
    assert runs[0] == runs[1]
