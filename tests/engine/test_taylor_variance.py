"""Stratified covariance, fused domain pass and comparator against plain NumPy.

The references below follow the step-by-step array algorithms (PSU totals per
stratum, centred, m/(m-1) D'D; rows acting as PSUs in a single-PSU stratum; a
dense domain-by-category score matrix). The compiled core computes the same
numbers in a fused pass; these tests show they agree.
"""

import numpy as np
import pytest

from orvan.core.enumerations import PopParam
from orvan.engine.estimation import taylor as T


def ref_between(Y, codes):
    """Covariance of one stratum: between PSUs, or between rows for one PSU."""
    n, k = Y.shape
    if codes is not None and len(np.unique(codes)) > 1:
        _, c = np.unique(codes, return_inverse=True)
        m = c.max() + 1
        tot = np.zeros((m, k))
        np.add.at(tot, c, Y)
        D = tot - tot.mean(axis=0)
        return m / (m - 1) * D.T @ D
    if n <= 1:
        return np.zeros((k, k))
    D = Y - Y.mean(axis=0)
    return n / (n - 1) * D.T @ D


def ref_taylor_variance(Y, stratum=None, psu=None, ssu=None, fpc=1.0, fpc2=1.0):
    """Both stages; second-stage PSUs identified by (stratum, PSU)."""
    Y = np.asarray(Y, float)
    Y = Y[:, None] if Y.ndim == 1 else Y
    n, k = Y.shape
    S = np.zeros(n, int) if stratum is None else np.asarray(stratum)
    f1 = (lambda h: fpc.get(h, 1)) if isinstance(fpc, dict) else (lambda h: fpc)
    f2 = (lambda p: fpc2.get(p, 1)) if isinstance(fpc2, dict) else (lambda p: fpc2)
    cov = np.zeros((k, k))
    for h in np.unique(S):
        rows = h == S
        cov += f1(h) * ref_between(Y[rows], None if psu is None else np.asarray(psu)[rows])
    if ssu is not None:
        P = np.asarray(psu)
        for h, p in sorted(set(zip(S.tolist(), P.tolist()))):
            rows = (h == S) & (p == P)
            q = np.asarray(ssu)[rows]
            if len(np.unique(q)) > 1:
                cov += (1 - f1(h)) * f2(p) * ref_between(Y[rows], q)
    return cov


def random_design(seed, n=400, n_strata=6, n_psu=5, singleton=True):
    rng = np.random.default_rng(seed)
    stratum = rng.integers(0, n_strata, n)
    psu = rng.integers(1, n_psu + 1, n)  # labels repeat across strata
    if singleton:
        psu[stratum == 0] = 1  # a stratum with a single PSU
    ssu = rng.integers(1, 4, n)
    w = rng.uniform(0.5, 4.0, n)
    y = rng.normal(20, 5, n) + stratum
    x = rng.uniform(1, 3, n)
    dom = rng.choice(np.array(["u", "v", "w"]), n)
    cat = rng.choice(np.array([0, 1, 2]), n, p=[0.5, 0.3, 0.2])
    return dict(stratum=stratum, psu=psu, ssu=ssu, w=w, y=y, x=x, dom=dom, cat=cat)


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize(
    "design",
    [
        dict(),
        dict(stratum=True),
        dict(psu=True),
        dict(stratum=True, psu=True),
        dict(stratum=True, psu=True, fpc={1: 0.4, 3: 0.0, 4: 0.9}),
        dict(stratum=True, psu=True, ssu=True, fpc={0: 0.5, 1: 0.4, 2: 0.8}, fpc2={1: 0.3, 2: 0.6}),
        dict(stratum=True, psu=True, ssu=True, fpc=0.7, fpc2=0.5),
        dict(psu=True, ssu=True, fpc=0.25),
    ],
)
def test_taylor_variance_matches_stepwise_algorithm(seed, design):
    d = random_design(seed)
    rng = np.random.default_rng(seed + 10)
    Y = rng.normal(size=(len(d["w"]), 3)) * [1.0, 100.0, 1e-3]
    kw = {name: d[name] for name in ("stratum", "psu", "ssu") if design.get(name)}
    fpc, fpc2 = design.get("fpc", 1), design.get("fpc2", 1)
    got = T._taylor_variance(y_score=Y, wgt=d["w"], fpc=fpc, fpc_stage2=fpc2, **kw)
    want = ref_taylor_variance(Y, kw.get("stratum"), kw.get("psu"), kw.get("ssu"), fpc, fpc2)
    np.testing.assert_allclose(got, want, rtol=1e-11, atol=1e-13 * np.abs(want).max())


def test_second_stage_identifies_psus_within_their_stratum():
    # PSU label 1 in two strata: pooling them by label would mix two PSUs' SSUs.
    stratum = np.array([0, 0, 0, 0, 1, 1, 1, 1])
    psu = np.array([1, 1, 2, 2, 1, 1, 2, 2])
    ssu = np.array([1, 2, 1, 2, 1, 2, 1, 2])
    y = np.array([1.0, 5.0, 2.0, 2.5, 10.0, 3.0, 4.0, 4.5])
    got = T._taylor_variance(y_score=y, wgt=np.ones(8), stratum=stratum, psu=psu, ssu=ssu, fpc=0.5)
    want = ref_taylor_variance(y, stratum, psu, ssu, 0.5)
    pooled_psu1 = np.array([1.0, 5.0, 10.0, 3.0])  # what label-only pooling would use
    assert got[0, 0] == pytest.approx(want[0, 0], rel=1e-12)
    assert want[0, 0] != pytest.approx(
        ref_taylor_variance(y, stratum, psu, None, 0.5)[0, 0]
        + 0.5 * ref_between(pooled_psu1[:, None], np.array([1, 2, 1, 2]))[0, 0]
    )


def test_taylor_variance_edge_shapes_and_errors():
    assert T._taylor_variance(y_score=np.zeros((0, 2)), wgt=np.ones(0), stratum=np.ones(5)).shape == (2, 2)
    assert T._taylor_variance(y_score=np.array([1.0, 2.0, 4.0]), wgt=np.ones(3)).shape == (1, 1)
    assert T._taylor_variance(y_score=np.array([3.0]), wgt=np.ones(1))[0, 0] == 0.0
    with pytest.raises(ValueError, match="stratum must have the same length as y_score."):
        T._taylor_variance(y_score=np.ones(3), wgt=np.ones(3), stratum=np.array([1, 2]))
    with pytest.raises(ValueError, match="psu must be provided for two-stage variance estimation"):
        T._taylor_variance(y_score=np.ones(3), wgt=np.ones(3), ssu=np.array([1, 2, 3]))
    with pytest.raises(ValueError, match="psu must have the same length"):
        T._taylor_variance(y_score=np.ones(3), wgt=np.ones(3), psu=np.array([1, 2]))
    # A mapping fpc without strata is ignored; a scalar one scales.
    y = np.array([1.0, 2.0, 4.0, 8.0])
    base = T._taylor_variance(y_score=y, wgt=np.ones(4))
    assert T._taylor_variance(y_score=y, wgt=np.ones(4), fpc={0: 0.1})[0, 0] == base[0, 0]
    assert T._taylor_variance(y_score=y, wgt=np.ones(4), fpc=0.5)[0, 0] == pytest.approx(base[0, 0] / 2)


def test_two_pass_precision_with_a_large_common_offset():
    # Scores 1e9 + small spread: centred sums keep the variance exact to many digits.
    # Every PSU holds 50 rows, so the offset moves all PSU totals alike.
    rng = np.random.default_rng(3)
    s = np.repeat(np.arange(4), 500)
    p = np.tile(np.repeat(np.arange(10), 50), 4)
    y = 1e9 + rng.normal(size=2000)
    got = T._taylor_variance(y_score=y, wgt=np.ones(2000), stratum=s, psu=p)
    want = ref_taylor_variance(y - 1e9, s, p)  # shifting scores leaves the covariance unchanged
    assert got[0, 0] == pytest.approx(want[0, 0], rel=1e-6)


def ref_variance_by(param, d, as_factor=False, **design):
    """Dense n x (G*K) domain score matrix, one variance call."""
    y, w, x, by = d["y"], d["w"], d["x"], d["dom"]
    doms, g = np.unique(by, return_inverse=True)
    G = len(doms)
    if param == PopParam.PROP or as_factor:
        D, cats = T._get_dummies_and_categories(y=d["cat"])
        K = len(cats)
        W = np.bincount(g, weights=w, minlength=G)
        Z = np.zeros((len(w), G * K))
        for gi in range(G):
            r = g == gi
            if param == PopParam.TOTAL:
                s = w[r, None] * D[r]
            elif param == PopParam.RATIO:
                wx = np.sum(w[r] * x[r])
                R = (w[r] @ D[r]) / wx
                s = w[r, None] * (D[r] - R * x[r, None]) / wx
            else:
                p = (w[r] @ D[r]) / W[gi]
                s = (D[r] - p) * (w[r] / W[gi])[:, None]
            Z[np.ix_(r, range(gi * K, gi * K + K))] = s
    else:
        Z = np.zeros((len(w), G))
        for gi in range(G):
            r = g == gi
            if param == PopParam.MEAN:
                W = w[r].sum()
                Z[r, gi] = w[r] * (y[r] - (w[r] @ y[r]) / W) / W
            elif param == PopParam.TOTAL:
                Z[r, gi] = w[r] * y[r]
            else:
                wx = np.sum(w[r] * x[r])
                Z[r, gi] = w[r] * (y[r] - (w[r] @ y[r]) / wx * x[r]) / wx
    return ref_taylor_variance(Z, **design)


@pytest.mark.parametrize(
    "param, as_factor",
    [
        (PopParam.MEAN, False),
        (PopParam.TOTAL, False),
        (PopParam.RATIO, False),
        (PopParam.PROP, False),
        (PopParam.TOTAL, True),
        (PopParam.RATIO, True),
    ],
)
@pytest.mark.parametrize("with_ssu", [False, True])
def test_fused_domain_pass_matches_dense_score_matrix(param, as_factor, with_ssu):
    d = random_design(5)
    design = dict(stratum=d["stratum"], psu=d["psu"])
    if with_ssu:
        design.update(ssu=d["ssu"], fpc={h: 0.3 for h in range(6)}, fpc2=0.8)
    categorical = param == PopParam.PROP or as_factor
    y = d["cat"] if categorical else d["y"]
    var, cov = T._get_variance_by(
        param=param,
        y=y,
        wgt=d["w"],
        by=d["dom"],
        x=d["x"],
        as_factor=as_factor,
        stratum=design["stratum"],
        psu=design["psu"],
        ssu=design.get("ssu"),
        fpc=design.get("fpc", 1),
        fpc_stage2=design.get("fpc2", 1),
    )
    want = ref_variance_by(param, d, as_factor, **design)
    np.testing.assert_allclose(cov, want, rtol=1e-10, atol=1e-13 * np.abs(want).max())
    assert list(var) == ["u", "v", "w"]
    if categorical:
        assert list(var["u"]) == [1, 0, 2]
        assert var["v"][0] == pytest.approx(want[3 + 1, 3 + 1], rel=1e-10)


def test_single_domain_equals_whole_sample_variance():
    d = random_design(8)
    one = np.zeros(len(d["w"]), dtype=int)
    for param in (PopParam.MEAN, PopParam.TOTAL, PopParam.RATIO):
        whole, _ = T._get_variance_no_domain(
            param=param, y=d["y"], wgt=d["w"], x=d["x"], stratum=d["stratum"], psu=d["psu"]
        )
        by, _ = T._get_variance_by(
            param=param, y=d["y"], wgt=d["w"], by=one, x=d["x"], stratum=d["stratum"], psu=d["psu"]
        )
        assert by[0] == pytest.approx(whole, rel=1e-12)


def test_domain_rules_for_empty_weight_and_absent_categories():
    y = np.array([0, 1, 0, 1, 1, 0])
    w = np.array([1.0, 2.0, 1.0, 0.0, 0.0, 3.0])
    by = np.array([1, 1, 1, 2, 2, 3])
    var, cov = T._get_variance_by(param=PopParam.PROP, y=y, wgt=w, by=by)
    assert all(np.isnan(v) for v in var[2].values())
    assert np.all(cov[2:4, :] == 0) and cov.shape == (6, 6)
    assert var[3] == {1: 0.0, 0: 0.0}  # one row, one category: variance 0, not NaN
    for as_factor in (False, True):  # medians by domain are not linearised, categorical or not
        with pytest.raises(NotImplementedError, match="whole sample only, not by domain"):
            T._get_variance_by(param=PopParam.MEDIAN, y=y, wgt=w, by=by, as_factor=as_factor)
    with pytest.raises(ValueError, match="x required for RATIO"):
        T._get_variance_by(param=PopParam.RATIO, y=y, wgt=w, by=by)


def test_domains_in_disjoint_strata_do_not_covary():
    d = random_design(9, singleton=False)
    by = np.where(d["stratum"] < 3, "low", "high")
    _, cov = T._get_variance_by(param=PopParam.MEAN, y=d["y"], wgt=d["w"], by=by, stratum=d["stratum"], psu=d["psu"])
    assert cov[0, 1] == pytest.approx(0.0, abs=1e-15)
    _, cov2 = T._get_variance_by(
        param=PopParam.MEAN, y=d["y"], wgt=d["w"], by=d["dom"], stratum=d["stratum"], psu=d["psu"]
    )
    assert abs(cov2[0, 1]) > 0


# ---------------------------------------------------------------- comparator


def ref_srs(param, y, w, x=None):
    n, W = len(y), w.sum()
    wn = w / W

    def s2(a):
        mu = wn @ a
        return n / (n - 1) * (wn @ (a - mu) ** 2)

    if param == PopParam.TOTAL:
        v = W**2 / n * s2(y)
    elif param == PopParam.RATIO:
        R = (wn @ y) / (wn @ x)
        v = s2(y - R * x) / (n * (wn @ x) ** 2)
    else:
        v = s2(y) / n
    return v * (1 - n / W)


@pytest.mark.parametrize("param", [PopParam.MEAN, PopParam.TOTAL, PopParam.RATIO])
def test_srs_comparator_formulas(param):
    d = random_design(11)
    got = T._srs_variance_wor_normalized_weights(param=param, y=d["y"], wgt=d["w"], x=d["x"])
    assert got == pytest.approx(ref_srs(param, d["y"], d["w"], d["x"]), rel=1e-12)
    by = T._srs_variance_wor_normalized_weights(param=param, y=d["y"], wgt=d["w"], x=d["x"], by=d["dom"])
    r = d["dom"] == "v"
    assert list(by) == ["u", "v", "w"]
    assert by["v"] == pytest.approx(ref_srs(param, d["y"][r], d["w"][r], d["x"][r]), rel=1e-12)


def test_srs_comparator_of_a_proportion_is_per_category():
    y = np.array(["a", "b", "a", "c", "a", "b"])
    w = np.array([2.0, 3.0, 1.0, 4.0, 2.0, 2.0])
    got = T._srs_variance_wor_normalized_weights(param=PopParam.PROP, y=y, wgt=w)
    assert list(got) == ["a", "b", "c"]
    for cat, v in got.items():
        assert v == pytest.approx(ref_srs(PopParam.MEAN, (y == cat).astype(float), w), rel=1e-12)
    assert got["a"] != got["c"]


def test_srs_comparator_degenerate_groups():
    assert np.isnan(T._srs_variance_wor_normalized_weights(param=PopParam.MEAN, y=[1.0], wgt=[1.0]))
    assert T._srs_variance_wor_normalized_weights(param=PopParam.MEAN, y=[1.0], wgt=[1.0], by=[1]) == {}
    assert T._srs_variance_wor_normalized_weights(param=PopParam.MEAN, y=[1.0, 3.0], wgt=[1.0, 1.0]) == 0.0
    assert T._srs_variance_wor_normalized_weights(param=PopParam.MEAN, y=[1.0, 3.0], wgt=[0.5, 0.5]) < 0
    by = T._srs_variance_wor_normalized_weights(
        param=PopParam.MEAN, y=[1.0, 3.0, 5.0], wgt=[2.0, 2.0, 2.0], by=[1, 1, 2]
    )
    assert np.isnan(by[2]) and by[1] > 0
    assert np.isnan(
        T._srs_variance_wor_normalized_weights(param=PopParam.MEDIAN, y=[1.0, 3.0, 5.0], wgt=[2.0, 2.0, 2.0])
    )
    assert np.isnan(
        T._srs_variance_wor_normalized_weights(param=PopParam.RATIO, y=[1.0, 3.0], wgt=[2.0, 2.0], x=[1.0, -1.0])
    )


# ---------------------------------------------------------------- degrees of freedom


@pytest.mark.parametrize(
    "kw, want",
    [
        (dict(wgt=np.ones(0), stratum=np.ones(0), psu=np.ones(0)), 0),
        (dict(wgt=np.ones(1)), 0),
        (dict(wgt=np.ones(10)), 9),
        (dict(wgt=np.ones(8), psu=np.array([1, 2, 3, 4, 5, 1, 2, 3])), 4),
        (dict(wgt=np.ones(10), stratum=np.array([1, 1, 1, 2, 2, 2, 3, 3, 3, 3])), 7),
        (dict(wgt=np.ones(5), stratum=np.array([1, 1, 2, 2, 2]), psu=np.array([1, 2, 1, 2, 3])), 3),
        (dict(wgt=np.ones(4), stratum=np.array([1, 1, 2, 2]), psu=np.array([7, 7, 8, 8])), 0),
        # stratum 1's PSUs weigh 0: neither they nor their stratum count
        (dict(wgt=np.array([0.0, 0, 1, 1, 1]), stratum=np.array([1, 1, 2, 2, 2]), psu=np.array([1, 2, 1, 2, 3])), 2),
        (dict(wgt=np.array([1.0, 0, 1, 1, 0]), psu=np.array([1, 2, 1, 2, 3])), 1),
        (dict(wgt=np.ones(4), stratum=np.array(["b", "a", "b", "a"]), psu=np.array(["x", "y", "y", "y"])), 1),
    ],
)
def test_degrees_of_freedom(kw, want):
    got = T._labelled_decision(**kw).counted.count
    assert got == want and type(got) is int
