"""The fused kernel's fast paths: score rows for the between-PSU covariance,
codes checked while the rows are read, and one-pass integer label ranges."""

import numpy as np
import pytest

from orvan import _native
from orvan.engine.estimation.taylor import _domain_kernel

KINDS = [
    ("mean", dict(y=True)),
    ("total", dict(y=True)),
    ("ratio", dict(y=True, x=True)),
    ("share", dict(cat=True)),
    ("count", dict(cat=True)),
    ("ratio_share", dict(cat=True, x=True)),
]


def _data(n=3000, G=6, H=8, P=5, seed=4):
    rng = np.random.default_rng(seed)
    st = rng.integers(0, H, n).astype(np.int32)
    psu = rng.integers(0, P, n).astype(np.int32)
    psu[st == 0] = 0  # a stratum with a single PSU: its rows act as PSUs
    return dict(
        n=n,
        G=G,
        H=H,
        P=P,
        st=st,
        psu=psu,
        dom=rng.integers(0, G, n).astype(np.int32),
        w=rng.uniform(1, 3, n),
        y=rng.normal(1e3, 2, n),
        x=rng.uniform(1, 2, n),
        cat=rng.integers(0, 3, n).astype(np.int32),
        ssu=rng.integers(0, 4, n).astype(np.int32),
        fpc=rng.uniform(0, 0.5, H),
        fpc2=rng.uniform(0.5, 1, P),
    )


def _designs(d):
    base = dict(stratum=d["st"], n_strata=d["H"], psu=d["psu"], n_psu=d["P"])
    return {
        "strata and PSUs": base,
        "fpc and second stage": dict(base, fpc=d["fpc"], ssu=d["ssu"], n_ssu=4, fpc2=d["fpc2"]),
        "rows as PSUs": dict(stratum=d["st"], n_strata=d["H"]),
        "PSUs only": dict(psu=d["psu"], n_psu=d["P"]),
    }


@pytest.mark.parametrize("kind, needs", KINDS)
@pytest.mark.parametrize("design", ["strata and PSUs", "fpc and second stage", "rows as PSUs", "PSUs only"])
def test_score_rows_give_the_kernels_own_covariance(kind, needs, design):
    d = _data()
    kw = dict(domain=d["dom"], n_domains=d["G"], **_designs(d)[design])
    if needs.get("y"):
        kw["y"] = d["y"]
    if needs.get("x"):
        kw["x"] = d["x"]
    if needs.get("cat"):
        kw.update(cat=d["cat"], n_cat=3)
    full = _native.taylor_domain(kind, d["w"], **kw)
    split = _native.taylor_domain(kind, d["w"], want_z=True, **kw)
    if design != "rows as PSUs":
        assert split.z.shape[0] > 0 and split.z.shape[1] == full.cov.shape[0]
    combined = _domain_kernel(kind, d["w"], **kw).cov
    scale = np.abs(full.cov).max()
    np.testing.assert_allclose(combined, full.cov, rtol=0, atol=1e-12 * scale)
    # With PSUs the score rows come from the one-pass road, which sums by
    # (PSU, domain) cell: the same estimates to a few units in the last place.
    np.testing.assert_allclose(split.est, full.est, rtol=4e-15)


@pytest.mark.parametrize("name, n_groups", [("domain", 6), ("stratum", 8), ("psu", 5)])
def test_codes_checked_while_reading_name_the_first_bad_row(name, n_groups):
    d = _data(n=6000)
    arrays = {"domain": d["dom"].copy(), "stratum": d["st"].copy(), "psu": d["psu"].copy()}
    arrays[name][5000] = n_groups + 3  # past the first block of rows
    arrays[name][5500] = -1
    with pytest.raises(ValueError, match=rf"{name} code {n_groups + 3} at row 5000 is outside 0..{n_groups - 1}"):
        _native.taylor_domain(
            "mean",
            d["w"],
            y=d["y"],
            domain=arrays["domain"],
            n_domains=6,
            stratum=arrays["stratum"],
            n_strata=8,
            psu=arrays["psu"],
            n_psu=5,
            want_z=True,
        )


@pytest.mark.parametrize(
    "values, cap, expected",
    [
        ([3, 1, 1, 5], 100, (1, 5, [1, 3, 5])),
        ([0, 0], 10, (0, 0, [0])),
        ([3, -1], 100, (-1, 3, None)),
        ([2, 10**9], 1000, (2, 10**9, None)),
        (list(range(2000)) + [5000], 8000, (0, 5000, list(range(2000)) + [5000])),  # table grows past its start
    ],
)
def test_int_levels(values, cap, expected):
    lo, hi, present = _native.int_levels(np.array(values, dtype=np.int64), cap)
    assert (lo, hi) == expected[:2]
    if expected[2] is None:
        assert present is None
    else:
        assert present.shape == (hi + 1,) and np.flatnonzero(present).tolist() == expected[2]
    # the same levels with the labels' int32 copy made in the same pass
    lo2, hi2, present2, codes = _native.narrow_levels(np.array(values, dtype=np.int64), cap)
    assert (lo2, hi2) == (lo, hi)
    if expected[2] is None:
        assert present2 is None and codes is None
    else:
        assert np.array_equal(present2, present)
        assert codes.dtype == np.int32 and codes.tolist() == values


def test_int_levels_without_values():
    assert _native.int_levels(np.zeros(0, dtype=np.int64), 10) == (0, -1, None)
    assert _native.narrow_levels(np.zeros(0, dtype=np.int64), 10) == (0, -1, None, None)


def test_narrow_levels_of_a_long_column_on_any_threads(monkeypatch):
    # several threads' parts, one of them meeting a label beyond its first table
    values = (np.arange(300_000, dtype=np.int64) * 7919) % 997
    values[250_000] = 5_000_000
    out = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        lo, hi, present, codes = _native.narrow_levels(values, 1 << 23)
        assert (lo, hi) == (0, 5_000_000)
        assert np.array_equal(codes, values.astype(np.int32))
        out.append((present.tobytes(), codes.tobytes()))
    assert out[0] == out[1]


@pytest.mark.parametrize("kind", ["share", "mean"])
def test_many_estimates_use_score_rows_and_lazy_covariance(kind):
    # PSUs x estimates beyond the kernel's dense table: score rows all the same
    rng = np.random.default_rng(9)
    n, H, P, G = 8000, 10, 200, 440
    st, psu, dom = (
        rng.integers(0, H, n).astype(np.int32),
        rng.integers(0, P, n).astype(np.int32),
        rng.integers(0, G, n).astype(np.int32),
    )
    w = rng.uniform(1, 3, n)
    kw = dict(domain=dom, n_domains=G, stratum=st, n_strata=H, psu=psu, n_psu=P)
    if kind == "share":
        kw.update(cat=rng.integers(0, 5, n).astype(np.int32), n_cat=5)
    else:
        kw.update(y=rng.normal(0, 1, n), n_domains=G * 5, domain=rng.integers(0, G * 5, n).astype(np.int32))
    full = _native.taylor_domain(kind, w, **kw).cov
    lazy = _domain_kernel(kind, w, **kw).cov
    scale = np.abs(full).max()
    np.testing.assert_allclose(lazy.diag(), np.diag(full), rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(np.asarray(lazy), full, rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(lazy.diag(), np.diag(full), rtol=0, atol=1e-12 * scale)  # after forming it
