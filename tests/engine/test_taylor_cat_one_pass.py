"""Shares and counts on the one-pass road (weight totals per PSU, domain and
category, raw category keys mapped in the kernel) agree with the two-pass road."""

import numpy as np
import pytest

from orvan import _native
from orvan.engine.estimation.taylor import _domain_kernel


def _data(n=4000, G=5, H=6, P=4, seed=7, singleton=False):
    rng = np.random.default_rng(seed)
    st = rng.integers(0, H, n).astype(np.int32)
    psu = rng.integers(0, P, n).astype(np.int32)
    if singleton:
        psu[st == 2] = 1
    keys = rng.choice([0, 3, 4, 9], n).astype(np.int32)  # raw keys with gaps
    cat_map = np.array([1, 0, 0, 2, 0, 0, 0, 0, 0, 3], np.int32)  # key -> category code
    return dict(
        w=rng.uniform(0.5, 3, n),
        st=st,
        psu=psu,
        dom=rng.integers(0, G, n).astype(np.int32),
        G=G,
        H=H,
        P=P,
        keys=keys,
        cat_map=cat_map,
        codes=cat_map[keys],
    )


@pytest.mark.parametrize("kind", ["share", "count"])
@pytest.mark.parametrize("case", ["plain", "fpc with a census stratum", "singleton stratum", "no domains"])
def test_one_pass_matches_two_pass(kind, case):
    d = _data(singleton=case == "singleton stratum")
    kw = dict(stratum=d["st"], n_strata=d["H"], psu=d["psu"], n_psu=d["P"], n_cat=4)
    if case != "no domains":
        kw.update(domain=d["dom"], n_domains=d["G"])
    if case == "fpc with a census stratum":
        kw["fpc"] = np.array([0.9, 0.0, 0.5, 1.0, 0.7, 0.2])
    two = _native.taylor_domain(kind, d["w"], cat=d["codes"], want_srs=True, **kw)  # no score rows: two passes
    one = _domain_kernel(kind, d["w"], cat=d["keys"], cat_map=d["cat_map"], want_srs=True, **kw)
    # The one-pass road sums the weights by (PSU, domain, category) cell, the
    # two-pass road row after row: the same totals to a few units in the last place.
    np.testing.assert_allclose(one.est, two.est, rtol=4e-15)
    np.testing.assert_allclose(one.wsum, two.wsum, rtol=4e-15)
    np.testing.assert_array_equal(one.count, two.count)
    scale = np.abs(two.cov).max()
    np.testing.assert_allclose(one.cov, two.cov, rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(one.srs, two.srs, rtol=1e-12)
    assert (one.df, one.n_psus) == (two.df, two.n_psus)


def test_bad_raw_key_and_bad_map_are_refused():
    d = _data()
    keys = d["keys"].copy()
    keys[3000] = 10
    kw = dict(stratum=d["st"], n_strata=d["H"], psu=d["psu"], n_psu=d["P"], n_cat=4, want_z=True)
    with pytest.raises(ValueError, match=r"cat code 10 at row 3000 is outside 0..9"):
        _native.taylor_domain("share", d["w"], cat=keys, cat_map=d["cat_map"], **kw)
    with pytest.raises(ValueError, match=r"cat_map code 4"):
        _native.taylor_domain(
            "share", d["w"], cat=d["keys"], cat_map=np.array([0, 0, 0, 4, 0, 0, 0, 0, 0, 1], np.int32), **kw
        )
