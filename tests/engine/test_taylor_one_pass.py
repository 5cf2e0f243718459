"""Means, totals and ratios in one pass over the rows (values shifted by a
provisional centre), and the row passes on several threads: the same numbers
as the two-pass form, its digits kept when the mean is far larger than the
spread, and the same bytes on 1, 2 and 8 threads."""

import numpy as np
import pytest

from orvan import _native


def _frame(n, seed=3, centre=0.0, spread=1.0):
    rng = np.random.default_rng(seed)
    return dict(
        st=rng.integers(0, 30, n).astype(np.int32),
        psu=rng.integers(0, 8, n).astype(np.int32),
        dom=rng.integers(0, 3, n).astype(np.int32),
        w=rng.uniform(1, 3, n),
        y=centre + rng.normal(0, spread, n),
        x=rng.uniform(1, 2, n),
        cat=rng.integers(0, 5, n).astype(np.int32),
    )


def _variances(res):
    cov = res.cov + (res.z.T @ res.z if res.z is not None else 0.0)
    return np.diag(cov)


def _call(kind, f, one_pass, by=True, y=None, **extra):
    # the design as stratum and PSU codes, or as its index when `extra` gives one
    design = dict(n_strata=30) if "unit" in extra else dict(stratum=f["st"], n_strata=30, psu=f["psu"], n_psu=8)
    kw = dict(**design, want_z=one_pass, **extra)
    kw.update(domain=f["dom"], n_domains=3) if by else kw.update(whole_sample=True)
    if kind == "ratio":
        kw["x"] = f["x"]
    if kind in ("share", "count"):
        return _native.taylor_domain(kind, f["w"], cat=f["cat"], n_cat=5, **kw)
    return _native.taylor_domain(kind, f["w"], y=f["y"] if y is None else y, **kw)


@pytest.mark.parametrize("by", [False, True])
@pytest.mark.parametrize("kind", ["mean", "ratio"])
def test_one_pass_keeps_the_digits_of_values_far_from_zero(kind, by):
    # Values around 1e9 with spread 1. For a mean the reference is the same
    # request on the values less 1e9 (exact for these values; the variance of
    # a mean does not move with a shift). A ratio is held to the two-pass form.
    f = _frame(200_000, centre=1e9)
    one = _call(kind, f, True, by)
    two = _call(kind, f, False, by)
    assert one.z is not None and one.z.shape[0] > 0  # the one-pass road was taken
    v1, v2 = _variances(one), _variances(two)
    # Estimates: the same totals, summed by blocks of rows on the one-pass road.
    np.testing.assert_allclose(one.est, two.est, rtol=1e-14)
    # The two-pass form keeps about 6 digits here (its centre, a sum of 2e5
    # values near 1e9 divided by the weight, is off in the 8th digit of the spread).
    np.testing.assert_allclose(v1, v2, rtol=1e-5)
    if kind == "mean":
        shifted = _call(kind, f, False, by, y=f["y"] - 1e9)
        np.testing.assert_allclose(v1, _variances(shifted), rtol=1e-12)


@pytest.mark.parametrize("kind", ["mean", "total", "ratio"])
@pytest.mark.parametrize("by", [False, True])
def test_one_pass_matches_the_two_pass_form(kind, by):
    f = _frame(50_000, seed=8, centre=5.0)
    fpc = np.linspace(0.5, 1.0, 30)
    for extra in ({}, {"fpc": fpc}):
        one, two = _call(kind, f, True, by, **extra), _call(kind, f, False, by, **extra)
        np.testing.assert_allclose(one.est, two.est, rtol=1e-12)
        np.testing.assert_allclose(_variances(one), _variances(two), rtol=1e-10)
        assert one.df == two.df


def test_one_pass_with_a_single_psu_stratum_falls_back():
    # A stratum with one PSU lets its rows act as PSUs, which needs the rows
    # again: the result equals the two-pass form.
    f = _frame(5_000, seed=2, centre=3.0)
    f["psu"] = np.where(f["st"] == 0, 0, f["psu"]).astype(np.int32)
    one, two = _call("mean", f, True), _call("mean", f, False)
    np.testing.assert_allclose(_variances(one), _variances(two), rtol=1e-12)


def test_results_are_the_same_bytes_on_any_number_of_threads(monkeypatch):
    # Enough rows for several blocks and for 8 threads to start.
    n = 1_200_000
    f = _frame(n, seed=11, centre=50.0, spread=10.0)
    reps = [f["w"] * (1 + 0.1 * k) for k in range(8)]
    runs = []
    for threads in ("1", "2", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        out = []
        for kind in ("mean", "total", "ratio", "share", "count"):
            for by in (False, True):
                res = _call(kind, f, True, by)
                out += [res.est.tobytes(), res.z.tobytes(), res.wsum.tobytes()]
        med = _native.median_taylor(f["y"], f["w"], 4, 1.96, 2.0, stratum=f["st"], n_strata=30, psu=f["psu"], n_psu=8)
        out.append(np.array([getattr(med, k) for k in ("est", "var", "lci", "uci", "se_below")]).tobytes())
        out.append(np.float64(_native.weighted_quantile(f["y"], f["w"], 0.3, 0)).tobytes())
        num, den, _, _ = _native.replicate_totals(reps, y=f["y"], domain=f["dom"].astype(np.int32), n_domains=3)
        out += [num.tobytes(), den.tobytes()]
        runs.append(out)
    assert runs[0] == runs[1] == runs[2]


def test_thread_count_setting(monkeypatch):
    # A count that is not a positive integer is ignored (the cores are used);
    # any valid count gives the same numbers.
    f = _frame(300_000, seed=5)
    want = _call("mean", f, True).z.tobytes()
    for value in ("0", "-3", "many", "", "3"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", value)
        assert _call("mean", f, True).z.tobytes() == want


def _units(f, n_strata=30, n_psu=8):
    key = f["st"] * n_psu + f["psu"]
    uniq, unit = np.unique(key, return_inverse=True)
    return dict(unit=unit.astype(np.int32), n_units=uniq.size, unit_stratum=(uniq // n_psu).astype(np.int32))


@pytest.mark.parametrize("kind", ["mean", "total", "ratio", "share", "count"])
@pytest.mark.parametrize("by", [False, True])
def test_design_index_gives_the_numbers_of_the_stratum_and_psu_codes(kind, by):
    f = _frame(60_000, seed=9, centre=4.0)
    f["psu"][f["st"] == 7] = 2  # a stratum with one PSU: the rows again, by stratum and PSU codes
    for extra in ({}, {"fpc": np.linspace(0.3, 1.0, 30)}):
        base = _call(kind, f, True, by, **extra)
        got = _call(kind, f, True, by, **extra, **_units(f))
        for key in ("est", "wsum", "count"):
            np.testing.assert_array_equal(getattr(got, key), getattr(base, key))
        np.testing.assert_allclose(_variances(got), _variances(base), rtol=1e-12)
        assert got.df == base.df
    # Without the single-PSU stratum the index road itself is taken.
    f["psu"] = np.where(f["st"] == 7, np.arange(f["st"].size) % 3, f["psu"]).astype(np.int32)
    base, got = _call(kind, f, True, by), _call(kind, f, True, by, **_units(f))
    assert got.z.shape == base.z.shape
    np.testing.assert_allclose(_variances(got), _variances(base), rtol=1e-12)


def test_design_index_is_checked():
    f = _frame(1_000, seed=1)
    u = _units(f)
    with pytest.raises(ValueError, match="unit and unit_stratum go together"):
        _call("mean", f, True, unit=u["unit"], n_units=u["n_units"])
    shuffled = dict(u, unit_stratum=u["unit_stratum"][::-1].copy())
    with pytest.raises(ValueError, match="numbered stratum by stratum"):
        _call("mean", f, True, **shuffled)
    bad = dict(u, unit=u["unit"].copy())
    bad["unit"][700] = u["n_units"] + 5
    with pytest.raises(ValueError, match=rf"unit code {u['n_units'] + 5} at row 700 is outside"):
        _call("mean", f, True, **bad)


def test_samples_hand_their_design_index_to_the_kernel(monkeypatch):
    import polars as pl

    from orvan import Design, Sample
    from orvan.engine.estimation import taylor as T

    f = _frame(2_000, seed=4)
    frame = pl.DataFrame({"st": f["st"], "psu": f["psu"], "w": f["w"], "y": f["y"]})
    sample = Sample(frame, Design(stratum="st", psu="psu", wgt="w"))
    before = sample.estimation.mean("y").estimates[0]
    seen = []
    real = T._native.taylor_domain

    def spy(*a, **k):
        seen.append(k.get("unit") is not None)
        return real(*a, **k)

    monkeypatch.setattr(T._native, "taylor_domain", spy)
    after = sample.estimation.mean("y").estimates[0]
    assert seen == [True]
    assert after.se == pytest.approx(before.se, rel=1e-12) and after.est == before.est


@pytest.mark.parametrize("kind", ["mean", "total", "ratio", "share"])
@pytest.mark.parametrize("by", [False, True])
def test_a_psu_whose_weights_add_to_zero_still_counts(kind, by):
    # The one pass finds the PSUs met from their weight totals; a PSU whose
    # weights are all 0, or add to 0, is still a PSU of the design.
    f = _frame(20_000, seed=6, centre=2.0)
    f["w"][(f["st"] == 3) & (f["psu"] == 2)] = 0.0
    pair = np.flatnonzero((f["st"] == 5) & (f["psu"] == 1))
    f["w"][pair] = np.where(np.arange(pair.size) % 2 == 0, 1.5, -1.5)
    if pair.size % 2:
        f["w"][pair[-1]] = 0.0
    one, two = _call(kind, f, True, by), _call(kind, f, False, by)
    assert one.z.shape[0] > 0  # the one-pass road was taken
    assert (one.df, one.n_psus) == (two.df, two.n_psus) == (30 * 8 - 30, 30 * 8)
    np.testing.assert_array_equal(one.count, two.count)
    np.testing.assert_allclose(_variances(one), _variances(two), rtol=1e-10)


@pytest.mark.parametrize("kind", ["mean", "share"])
def test_no_domain_to_hold_the_rows_is_refused(kind):
    f = _frame(100)
    with pytest.raises(ValueError, match="domain code 0 at row 0 is outside"):
        _call(kind, f, True, domain=np.zeros(100, dtype=np.int32), n_domains=0, by=False)


def _parts(res):
    """Every number of a result as bytes (absent parts as None)."""
    return {
        k: (None if getattr(res, k) is None else np.asarray(getattr(res, k)).tobytes())
        for k in ("est", "cov", "z", "wsum", "xsum", "count", "srs")
    } | {k: getattr(res, k) for k in ("df", "n_strata", "n_psus")}


@pytest.mark.parametrize("kind", ["mean", "total", "ratio", "share", "count", "ratio_share"])
def test_design_index_alone_gives_the_bytes_of_the_codes(kind):
    # The int32 unit ids with the strata of the units stand for the stratum and
    # PSU codes on every road: one pass, two passes (score rows or not), a
    # stratum with one PSU (its rows act as PSUs), no covariance, correction
    # factors, no strata, whole sample and by domain.
    f = _frame(30_000, seed=11, centre=3.0)
    f["psu"][f["st"] == 4] = 1  # a stratum with one PSU
    fpc = np.linspace(0.2, 1.0, 30)
    for strata, by, one_pass, want_cov, with_fpc in [
        (True, True, True, True, False),
        (True, False, True, True, True),
        (True, True, False, True, True),
        (True, True, True, False, False),
        (False, True, True, True, False),
        (False, False, False, True, True),
    ]:
        st = f["st"] if strata else np.zeros_like(f["st"])
        g = dict(f, st=st)
        u = _units(g)
        kw = dict(want_z=one_pass, want_cov=want_cov, want_srs=True)
        kw.update(domain=f["dom"], n_domains=3) if by else kw.update(whole_sample=True)
        if kind in ("ratio", "ratio_share"):
            kw["x"] = f["x"]
        kw.update(cat=f["cat"], n_cat=5) if kind in ("share", "count", "ratio_share") else kw.update(y=f["y"])
        if with_fpc:
            kw["fpc"] = fpc if strata else fpc[:1]
        design = dict(stratum=st, n_strata=30, psu=f["psu"], n_psu=8) if strata else dict(psu=f["psu"], n_psu=8)
        coded = _native.taylor_domain(kind, f["w"], **kw, **design)
        alone = _native.taylor_domain(kind, f["w"], **kw, **u, n_strata=30 if strata else 0)
        assert _parts(alone) == _parts(coded), (strata, by, one_pass, want_cov, with_fpc)
        # one form or the other: a call giving both is refused, whether they agree or not
        for units in (u, dict(u, unit=u["unit"][::-1].copy())):
            with pytest.raises(ValueError, match="not both"):
                _native.taylor_domain(kind, f["w"], **kw, **design, **units)


def test_design_index_alone_is_checked():
    f = _frame(1_000, seed=2)
    u = _units(f)
    with pytest.raises(ValueError, match=r"unit_stratum 10 of unit \d+ is outside 0..9"):
        _native.taylor_domain("mean", f["w"], y=f["y"], whole_sample=True, n_strata=10, **u)
    with pytest.raises(ValueError, match="fpc"):
        _native.taylor_domain("mean", f["w"], y=f["y"], whole_sample=True, n_strata=30, fpc=np.ones(3), **u)
    with pytest.raises(ValueError, match="not both"):
        _native.median_taylor(f["y"], f["w"], 4, 1.96, 2.0, psu=f["psu"], n_psu=8, n_strata=30, **u)


@pytest.mark.parametrize("strata", ["st", "text", None])
def test_samples_hand_their_int32_index_to_the_kernel_without_a_copy(monkeypatch, strata):
    # The first request of a fresh sample reads the design index's own int32
    # unit ids: no int64 stratum or PSU codes are made per row, none reach the
    # kernel, and the numbers are those of the coded design.
    import polars as pl

    from orvan import Design, Sample
    from orvan.engine.estimation.taylor_request import domain_kernel

    f = _frame(5_000, seed=8)
    frame = pl.DataFrame(
        {
            "st": f["st"],
            "text": np.array(["b", "a", "c"])[f["st"] % 3],
            "psu": f["psu"],
            "w": f["w"],
            "y": f["y"],
            "dom": f["dom"],
        }
    )
    sample = Sample(frame, Design(stratum=strata, psu="psu", wgt="w"))
    index = sample._design_index()
    seen = []
    real = _native.taylor_domain

    def spy(*a, **k):
        seen.append(k)
        return real(*a, **k)

    monkeypatch.setattr(_native, "taylor_domain", spy)
    got = sample.estimation.mean("y", by="dom")
    (kw,) = seen
    assert "stratum" not in kw and "psu" not in kw
    assert kw["unit"].dtype == np.int32 and kw["unit_stratum"].dtype == np.int32
    if strata != "text":  # index order is label order: the index's own array
        assert np.shares_memory(kw["unit"], index.psu.codes)
    assert "stratum" not in sample.estimation._get_factorized_design()  # no per-row codes made
    monkeypatch.setattr(_native, "taylor_domain", real)
    fact = sample.estimation._get_factorized_design()
    (st, st_levels), (psu, psu_levels) = fact["stratum"], fact["psu"]
    coded = domain_kernel(
        "mean",
        f["w"],
        y=f["y"],
        domain=f["dom"],
        n_domains=3,
        stratum=st,
        n_strata=len(st_levels or ()),
        psu=psu,
        n_psu=len(psu_levels),
    )
    var = np.maximum(coded.cov.diag(), 0.0)
    assert [p.est for p in got.estimates] == coded.est.reshape(-1).tolist()
    assert [p.se for p in got.estimates] == np.sqrt(var).tolist()
