"""The compiled Taylor kernels: argument checks, label coding, no writes into inputs."""

import numpy as np
import pytest

from orvan import _native


def test_factorize_orders_labels_and_reports_first_rows():
    codes, uniq, first = _native.factorize_float(np.array([2.5, np.nan, -0.0, 0.0, 2.5, np.nan]))
    assert codes.tolist() == [1, 2, 0, 0, 1, 2] and codes.dtype == np.int32
    assert uniq[:2].tolist() == [0.0, 2.5] and np.isnan(uniq[2])
    assert first.tolist() == [2, 0, 1]
    codes, uniq, first = _native.factorize_int(np.array([7, -3, 7, 0]))
    assert codes.tolist() == [2, 0, 2, 1] and uniq.tolist() == [-3, 0, 7] and first.tolist() == [1, 3, 0]
    assert codes.dtype == np.int32
    codes, uniq, _ = _native.factorize_int(np.array([], dtype=np.int64))
    assert codes.size == 0 and uniq.size == 0


def test_design_df_nests_psus_in_strata():
    s = np.array([0, 0, 1, 1, 1], np.int32)
    p = np.array([0, 1, 0, 1, 2], np.int32)
    assert _native.design_df(5, stratum=s, n_strata=2, psu=p, n_psu=3) == (3, 2, 5)
    assert _native.design_df(5) == (4, 1, 5)
    assert _native.design_df(0) == (0, 0, 0)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(stratum=np.array([0, 1], np.int32), n_strata=2), "stratum has length 2, expected 3"),
        (dict(stratum=np.array([0, 1, 2], np.int32), n_strata=2), "stratum code 2 at row 2 is outside 0..1"),
        (dict(psu=np.array([0, -1, 0], np.int32), n_psu=1), "psu code -1 at row 1"),
        (dict(ssu=np.array([0, 1, 0], np.int32), n_ssu=2), "psu must be provided for two-stage variance estimation"),
        (dict(fpc=np.array([0.5, 0.5])), "fpc has length 2, expected 1"),
    ],
)
def test_taylor_cov_refuses_bad_designs(kwargs, message):
    with pytest.raises(ValueError, match=message):
        _native.taylor_cov(np.ones(3), **kwargs)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(kind="median", y=np.ones(3)), "kind must be one of"),
        (dict(kind="mean"), "y is required"),
        (dict(kind="ratio", y=np.ones(3)), "x is required"),
        (dict(kind="share"), "cat codes are required"),
        (dict(kind="share", cat=np.array([0, 1, 2], np.int32), n_cat=2), "cat code 2"),
        (dict(kind="mean", y=np.ones(2)), "y has length 2, expected 3"),
        (dict(kind="mean", y=np.ones(3), domain=np.array([0, 5, 0], np.int32), n_domains=2), "domain code 5"),
    ],
)
def test_taylor_domain_refuses_bad_arguments(kwargs, message):
    kind = kwargs.pop("kind")
    with pytest.raises(ValueError, match=message):
        _native.taylor_domain(kind, np.ones(3), **kwargs)


def test_kernels_leave_read_only_inputs_untouched():
    rng = np.random.default_rng(2)
    n = 200
    arrays = dict(
        w=rng.uniform(1, 2, n),
        y=rng.normal(size=n),
        x=rng.uniform(1, 2, n),
        domain=rng.integers(0, 3, n).astype(np.int32),
        stratum=rng.integers(0, 4, n).astype(np.int32),
        psu=rng.integers(0, 5, n).astype(np.int32),
        ssu=rng.integers(0, 2, n).astype(np.int32),
        fpc=np.full(4, 0.5),
        fpc2=np.full(5, 0.9),
    )
    for a in arrays.values():
        a.flags.writeable = False
    before = {k: v.copy() for k, v in arrays.items()}
    out = _native.taylor_domain(
        "ratio",
        arrays["w"],
        y=arrays["y"],
        x=arrays["x"],
        domain=arrays["domain"],
        n_domains=3,
        stratum=arrays["stratum"],
        n_strata=4,
        psu=arrays["psu"],
        n_psu=5,
        fpc=arrays["fpc"],
        ssu=arrays["ssu"],
        n_ssu=2,
        fpc2=arrays["fpc2"],
        want_srs=True,
    )
    for k, v in arrays.items():
        np.testing.assert_array_equal(v, before[k])
    assert out.est.shape == (3, 1) and out.cov.shape == (3, 3) and out.srs.shape == (3, 1)
    assert out.df == len(set(zip(arrays["stratum"], arrays["psu"]))) - 4
    assert np.allclose(out.cov, out.cov.T)


def test_taylor_domain_without_rows_or_domains():
    out = _native.taylor_domain("mean", np.ones(0), y=np.ones(0), domain=np.zeros(0, dtype=np.int32), n_domains=0)
    assert out.est.shape == (0, 1) and out.cov.shape == (0, 0) and out.df == 0


def test_taylor_domain_typed_kind_and_result():
    """The kind is an enum (or its name); the result has typed, read-only fields,
    None for parts not asked for, and no mapping or mutation methods."""
    rng = np.random.default_rng(5)
    n = 60
    w, y = rng.uniform(1, 2, n), rng.normal(size=n)
    kw = dict(
        y=y,
        domain=rng.integers(0, 3, n).astype(np.int32),
        n_domains=3,
        psu=rng.integers(0, 6, n).astype(np.int32),
        n_psu=6,
    )
    by_name = _native.taylor_domain("mean", w, want_srs=True, **kw)
    by_enum = _native.taylor_domain(_native.TaylorKind.mean, w, want_srs=True, **kw)
    assert isinstance(by_enum, _native.TaylorDomainResult)
    for part in ("est", "cov", "wsum", "xsum", "count", "srs"):
        np.testing.assert_array_equal(getattr(by_enum, part), getattr(by_name, part))
    assert by_enum.df == by_name.df == 5 and isinstance(by_enum.n_psus, int)
    assert by_enum.z is None
    for method in ("__getitem__", "__setitem__", "__contains__", "get", "pop", "keys"):
        assert not hasattr(by_enum, method), method
    with pytest.raises(AttributeError):
        by_enum.est = np.zeros(3)
    lean = _native.taylor_domain(_native.TaylorKind.mean, w, want_cov=False, **kw)
    assert lean.cov is None and lean.srs is None
    rows = _native.taylor_domain(_native.TaylorKind.mean, w, want_z=True, **kw)
    assert rows.z is not None and rows.z.shape[1] == 3
    assert [k.name for k in _native.TaylorKind] == ["mean", "total", "ratio", "share", "count", "ratio_share"]
    with pytest.raises(ValueError, match="kind must be one of"):
        _native.taylor_domain("Mean", w, **kw)


def test_the_kernel_result_is_read_by_name_and_cannot_be_changed():
    import dataclasses

    from orvan.engine.estimation.taylor_request import domain_kernel, kernel_kind

    assert kernel_kind("prop") is kernel_kind("share") is _native.TaylorKind.share
    assert kernel_kind(_native.TaylorKind.count) is _native.TaylorKind.count
    with pytest.raises(ValueError, match=r"Unknown Taylor request 'median'; expected one of prop, mean, total"):
        kernel_kind("median")
    w = np.array([1.0, 2.0, 3.0, 4.0])
    res = domain_kernel(
        "prop",
        w,
        cat=np.array([0, 1, 1, 0], np.int32),
        n_cat=2,
        psu=np.arange(4, dtype=np.int32),
        n_psu=4,
        whole_sample=True,
    )
    np.testing.assert_allclose(res.est, [[5 / 10, 5 / 10]])
    assert res.cov is not None and res.cov.shape == (2, 2) and (res.df, res.n_psus) == (3, 4)
    with pytest.raises(dataclasses.FrozenInstanceError):
        res.est = np.zeros(2)  # type: ignore[misc]
    with pytest.raises(TypeError):
        res["est"]  # type: ignore[index]
