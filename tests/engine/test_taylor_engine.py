"""Taylor engine: quantiles, labels, point estimates, scores, result rows and the entry point."""

import math

import numpy as np
import pytest
from scipy.stats import t as student

from orvan.core.enumerations import PopParam
from orvan.core.enumerations import QuantileMethod as QM
from orvan.engine.estimation import taylor as T
from orvan.estimation.estimate import ParamEst


def test_engine_packages_are_empty():
    import types

    import orvan.engine
    import orvan.engine.estimation

    for mod in (orvan.engine, orvan.engine.estimation):
        assert mod.__doc__ is None
        own = [k for k, v in vars(mod).items() if not k.startswith("__") and not isinstance(v, types.ModuleType)]
        assert own == []


def test_keyword_only_and_positional_conventions():
    with pytest.raises(TypeError):
        T._point_mean(np.ones(2), np.ones(2))
    codes, k = T._factorize(np.array([3, 1, 3]))
    assert codes.tolist() == [1, 0, 1] and k == 2
    pos = T._rstyle_quantile_ci_from_p(np.array([1.0, 2]), np.array([1.0, 1]), 0.5, 0.0, 2.0, QM.LINEAR)
    kw = T._rstyle_quantile_ci_from_p(
        y=np.array([1.0, 2]), w=np.array([1.0, 1]), p0=0.5, se_p=0.0, tcrit=2.0, q_method=None
    )
    assert pos == kw


# ---------------------------------------------------------------- quantiles

QUANTILE_CASES = [
    # values, weights, p, {rule: expected}
    ([3, 1, 2], [1, 1, 1], 0.5, {QM.LOWER: 1, QM.HIGHER: 2, QM.MIDDLE: 1.5, QM.LINEAR: 1.5, QM.NEAREST: 2}),
    (
        [1, 2, 3, 4],
        [1, 2, 3, 4],
        0.5,
        {QM.LOWER: 2, QM.HIGHER: 3, QM.MIDDLE: 2.5, QM.NEAREST: 3, QM.LINEAR: 2.6666666666666665},
    ),
    ([1, 2, 3, 4], [1, 1, 1, 1], 0.5, {QM.LOWER: 2, QM.HIGHER: 3, QM.MIDDLE: 2.5, QM.NEAREST: 2, QM.LINEAR: 2.5}),
    ([1, 2], [3, 1], 0.5, {QM.LOWER: 1, QM.HIGHER: 2, QM.MIDDLE: 1.5, QM.NEAREST: 1, QM.LINEAR: 0.0}),
    ([10, 20, 30, 40], [1, 1, 1, 1], 0.0, {QM.LOWER: 10, QM.HIGHER: 20, QM.MIDDLE: 15, QM.NEAREST: 10, QM.LINEAR: 0.0}),
    ([10, 20, 30, 40], [1, 1, 1, 1], 0.25, {QM.LINEAR: 15}),
    ([10, 20, 30, 40], [1, 1, 1, 1], 0.3, {QM.LINEAR: 12}),
    ([10, 20, 30, 40], [1, 1, 1, 1], 1.0, {QM.LOWER: 30, QM.HIGHER: 40, QM.MIDDLE: 35, QM.NEAREST: 40, QM.LINEAR: 40}),
]


def _dist(values, weights):
    y, w = np.asarray(values, float), np.asarray(weights, float)
    o = np.argsort(y, kind="stable")
    return y[o], np.cumsum(w[o]) / w.sum()


@pytest.mark.parametrize("values, weights, p, expected", QUANTILE_CASES)
def test_weighted_quantile_rules(values, weights, p, expected):
    ys, cdf = _dist(values, weights)
    for rule, want in expected.items():
        assert T._weighted_quantile(y_sorted=ys, cdf=cdf, p=p, q_method=rule) == pytest.approx(want, abs=1e-12)
        assert T._weighted_quantile(y_sorted=ys, cdf=cdf, p=p, q_method=rule.value) == pytest.approx(want, abs=1e-12)
    if p == 0.5:
        assert T._weighted_median(y=values, wgt=weights, q_method=QM.LINEAR) == pytest.approx(expected[QM.LINEAR])


def test_weighted_quantile_edges():
    for rule in list(QM) + [None, "nonsense"]:
        assert T._weighted_quantile(y_sorted=np.array([5.0]), cdf=np.array([1.0]), p=0.3, q_method=rule) == 5.0
    assert math.isnan(T._weighted_quantile(y_sorted=np.array([]), cdf=np.array([]), p=0.5, q_method=QM.LINEAR))
    for bad in (1.5, -0.1, float("nan")):
        with pytest.raises(ValueError, match=r"p must be in \[0, 1\]\."):
            T._weighted_quantile(y_sorted=np.array([]), cdf=np.array([]), p=bad, q_method=QM.LINEAR)
    assert math.isnan(T._weighted_median(y=[1.0, 2.0], wgt=[0.0, 0.0], q_method=QM.LINEAR))
    ys, cdf = _dist([1, 2, 3, 4], [1, 2, 3, 4])
    assert T._weighted_quantile(y_sorted=ys, cdf=cdf, p=0.5, q_method="Nope") == pytest.approx(2.6666666666666665)


@pytest.mark.parametrize(
    "values, weights, se_p, tcrit, want",
    [
        ([10, 20, 30, 40], [1, 1, 1, 1], 0.0, 2.0, (20.0, 20.0)),
        ([10, 20, 30, 40], [1, 1, 1, 1], 0.05, 2.0, (16.0, 24.0)),
        ([10, 20, 30, 40], [1, 1, 1, 1], 0.2, 2.0, (10.0, 36.0)),
        ([10, 20, 30, 40], [1, 1, 1, 1], 0.3, 2.0, (10.0, 40.0)),
        ([1, 2, 3, 4], [1, 2, 3, 4], 0.1, 1.5, (2.1666666666666665, 3.125)),
        ([5], [1], 0.4, 3.0, (5.0, 5.0)),
        ([10, 20, 30, 40], [1, 1, 1, 1], float("nan"), 2.0, (10.0, 40.0)),
    ],
)
def test_median_limits_from_proportion_interval(values, weights, se_p, tcrit, want):
    for rule in (QM.LINEAR, QM.HIGHER):
        got = T._rstyle_quantile_ci_from_p(
            y=np.array(values), w=np.array(weights, float), p0=0.5, se_p=se_p, tcrit=tcrit, q_method=rule
        )
        assert got == pytest.approx(want)


def test_median_limits_of_empty_sample_fail_with_index_error():
    with pytest.raises(IndexError):
        T._rstyle_quantile_ci_from_p(np.array([]), np.array([]), 0.5, 0.1, 2.0, QM.LINEAR)


# ---------------------------------------------------------------- labels and dummies


def test_labels_factorize_and_group_sums():
    assert T._labels1d(None) is None
    comp = T._labels1d(np.array([[1, "a"], [1, "b"], [1, "a"]], dtype=object))
    assert comp[0] == comp[2] != comp[1]
    assert T._factorize(np.array([[1, "a"], [1, "b"], [1, "a"]], dtype=object))[0].tolist() == [0, 1, 0]
    codes, k = T._factorize(np.array(["b", "a", "b", "c"]))
    assert codes.tolist() == [1, 0, 1, 2] and k == 3
    codes, k = T._factorize(np.array([2.5, float("nan"), -0.0, 0.0, 2.5]))
    assert codes.tolist() == [1, 2, 0, 0, 1] and k == 3
    with pytest.raises(ValueError):
        T._factorize(np.array([]))
    out = T._sum_by_group_indices(np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]), np.array([0, 2, 0]), 3)
    assert out.tolist() == [[6.0, 8.0], [0.0, 0.0], [3.0, 4.0]]
    with pytest.raises(ValueError):
        T._sum_by_group_indices(np.ones(3), np.array([0, 1, 2]), 3)
    with pytest.raises(ValueError):
        T._sum_by_group_indices(np.ones((3, 1)), np.array([0, 1, 3]), 3)


@pytest.mark.parametrize(
    "y, kw, cats",
    [
        ([3, 1, 2, 1], {}, [1, 2, 3]),
        ([0, 1, 0], {}, [1, 0]),
        ([0, 1, 0], dict(ensure_positive_first=False), [0, 1]),
        (["no", "yes", "no"], dict(prop_positive="yes"), ["yes", "no"]),
        (["no", "yes", "no"], {}, ["no", "yes"]),
        # a text is its own category, labelled by its text
        (["10", "9", "x"], {}, ["9", "10", "x"]),
        (np.array(["1", "1.0", 1, 1.0], dtype=object), {}, [1, "1", "1.0"]),
        (["1.0", "01", "1", " a", "a", "0"], {}, ["1", "0", "01", "1.0", " a", "a"]),
        ([2.0, 1.5], {}, [1.5, 2]),
        ([True, False, True], {}, [1, False]),
        ([], {}, []),
    ],
)
def test_dummies_and_category_order(y, kw, cats):
    D, got = T._get_dummies_and_categories(y=y, **kw)
    assert got == cats and [type(c) for c in got] == [type(c) for c in cats]
    assert D.shape == (len(y), len(cats)) and D.dtype == np.float64
    if len(y):
        assert (D.sum(axis=1) == 1).all()


def test_dummy_rows_follow_their_category():
    D, _cats = T._get_dummies_and_categories(y=[3, 1, 2, 1])
    assert D.tolist() == [[0, 0, 1], [1, 0, 0], [0, 1, 0], [1, 0, 0]]
    D, _cats = T._get_dummies_and_categories(y=[True, False, True])
    assert D[:, 0].tolist() == [1.0, 0.0, 1.0]


# ---------------------------------------------------------------- point estimates


def test_point_estimators():
    y, w = np.array([1.0, 2, 3]), np.array([1.0, 1, 2])
    assert T._point_mean(y=y, wgt=w) == 2.25
    assert T._point_total(y=y, wgt=w) == 9.0
    assert T._point_ratio(y=y, wgt=w, x=np.array([2.0, 2, 2])) == 1.125
    with pytest.raises(ZeroDivisionError, match="Sum of weights is zero."):
        T._point_mean(y=[1.0, 2.0], wgt=[1.0, -1.0])
    assert T._point_total(y=[1.0, 2.0], wgt=[1.0, -1.0]) == -1.0
    with pytest.raises(ZeroDivisionError, match="Weighted sum of x is zero in ratio estimation."):
        T._point_ratio(y=[1.0, 2.0], wgt=[1.0, 1.0], x=[1.0, -1.0])
    with pytest.raises(AssertionError):
        T._get_point_scalar(param=PopParam.RATIO, y=y, wgt=w)
    with pytest.raises(ValueError, match="q_method required for MEDIAN."):
        T._get_point_scalar(param=PopParam.MEDIAN, y=y, wgt=w)
    with pytest.raises(ValueError, match="Parameter not valid!"):
        T._get_point_scalar(param="Variance", y=y, wgt=w)


def test_point_no_domain_categorical():
    w3 = np.ones(3)
    assert T._get_point_no_domain(param=PopParam.PROP, y=["a", "b", "a"], wgt=w3) == pytest.approx(
        {"a": 2 / 3, "b": 1 / 3}
    )
    assert list(T._get_point_no_domain(param=PopParam.PROP, y=[1, 0, 0, 1], wgt=np.ones(4))) == [1, 0]
    got = T._get_point_no_domain(param=PopParam.TOTAL, y=["a", "b", "a"], wgt=[2.0, 3.0, 4.0], as_factor=True)
    assert got == {"a": 6.0, "b": 3.0}
    with pytest.raises(ZeroDivisionError):
        T._get_point_no_domain(param=PopParam.MEAN, y=[], wgt=[])
    assert T._get_point_no_domain(param=PopParam.TOTAL, y=[], wgt=[]) == 0.0


def test_point_by_domain():
    got = T._get_point_by(param=PopParam.MEAN, y=[1.0, 2.0, 3.0], wgt=np.ones(3), by=np.array(["y", "x", "y"]))
    assert list(got) == ["x", "y"] and got["y"] == 2.0
    w = np.array([1.0, 1.0, 0.0, 0.0])
    by = np.array([1, 1, 2, 2])
    for param in (PopParam.MEAN, PopParam.TOTAL):
        assert math.isnan(T._get_point_by(param=param, y=[1.0, 2, 3, 4], wgt=w, by=by)[2])
    assert math.isnan(T._get_point_by(param=PopParam.MEDIAN, y=[1.0, 2, 3, 4], wgt=w, by=by, q_method=QM.LINEAR)[2])
    props = T._get_point_by(param=PopParam.PROP, y=["a", "b", "a", "c"], wgt=np.ones(4), by=np.array([1, 2, 2, 2]))
    assert props[1] == {"a": 1.0, "b": 0.0, "c": 0.0}
    ratio = T._get_point_by(
        param=PopParam.RATIO, y=["a", "b", "a", "a"], wgt=np.ones(4), by=by, x=np.array([1.0, 3, 2, 2]), as_factor=True
    )
    assert ratio[1] == {"a": 0.25, "b": 0.25}
    with pytest.raises(ValueError, match="domain must be the same length as y."):
        T._get_point_by(param=PopParam.MEAN, y=[1.0, 2.0], wgt=np.ones(2), by=np.array([1]))
    with pytest.raises(ValueError, match="domain must be 1-D."):
        T._get_point_by(param=PopParam.MEAN, y=[1.0, 2.0], wgt=np.ones(2), by=np.ones((2, 2)))
    with pytest.raises(ValueError, match="q_method required for MEDIAN."):
        T._get_point_by(param=PopParam.MEDIAN, y=[1.0, 2.0], wgt=np.ones(2), by=np.array([1, 2]))
    assert T._get_point_by(param=PopParam.MEAN, y=[], wgt=[], by=np.array([])) == {}


# ---------------------------------------------------------------- scores


def test_scores():
    y, w = np.array([1.0, 2, 3]), np.array([1.0, 1, 2])
    np.testing.assert_allclose(T._scores_mean(y=y, wgt=w).ravel(), [-0.3125, -0.0625, 0.375])
    np.testing.assert_allclose(T._scores_total(y=y, wgt=w).ravel(), [1, 2, 6])
    np.testing.assert_allclose(
        T._scores_ratio(y=y, wgt=w, x=np.array([2.0, 2, 2])).ravel(), [-0.15625, -0.03125, 0.1875]
    )
    three = T._score_variable(param=PopParam.RATIO, y=np.column_stack([y, y, y]), wgt=w, x=np.array([2.0, 2, 2]))
    assert three.shape == (3, 3) and np.allclose(three[:, 0], three[:, 2])
    with pytest.raises(ValueError, match="x must be provided for ratio estimation"):
        T._score_variable(param=PopParam.RATIO, y=y, wgt=w)
    with pytest.raises(ZeroDivisionError):
        T._score_variable(param=PopParam.RATIO, y=[1.0, 2.0], wgt=[1.0, 1.0], x=[1.0, -1.0])
    with pytest.raises(NotImplementedError, match="Scores for MEDIAN are not implemented via this path."):
        T._score_variable(param=PopParam.MEDIAN, y=y, wgt=w)
    with pytest.raises(ValueError, match="samp_weight must be 1-D."):
        T._score_variable(param=PopParam.MEAN, y=y, wgt=w[:, None])


def test_median_scores():
    y = np.array([3.0, 1.0, 2.0, 2.0, 5.0])
    w = np.array([1.0, 2.0, 1.0, 1.0, 1.0])
    s = T._scores_for_variance(param=PopParam.MEDIAN, Y=y[:, None], wgt=w, x=None, q_method=QM.LOWER)
    q = T._weighted_median(y=y, wgt=w, q_method=QM.LOWER)
    np.testing.assert_allclose(s.ravel(), w / w.sum() * ((y > q) - 0.5))
    assert T._scores_for_variance(
        param=PopParam.MEDIAN, Y=np.array([[4.0]]), wgt=np.ones(1), x=None, q_method=QM.LINEAR
    ).tolist() == [[-0.5]]
    with pytest.raises(ValueError, match="MEDIAN requires a single target variable"):
        T._scores_for_variance(param=PopParam.MEDIAN, Y=np.ones((3, 2)), wgt=np.ones(3), x=None, q_method=None)
    with pytest.raises(ValueError, match="Weights must sum to a positive value."):
        T._scores_for_variance(param=PopParam.MEDIAN, Y=np.ones((2, 1)), wgt=np.zeros(2), x=None, q_method=QM.LINEAR)


def test_block_diag():
    assert T._block_diag(blocks=[]).shape == (0, 0)
    got = T._block_diag(blocks=[np.array([[1.0, 2], [3, 4]]), np.array([[5.0]])])
    assert got.tolist() == [[1, 2, 0], [3, 4, 0], [0, 0, 5]]


# ---------------------------------------------------------------- result rows


def rows(**kw):
    base = dict(
        param=PopParam.MEAN,
        y_name="y",
        x_name=None,
        variance_srswor_normalized=None,
        t_quantile=2.0,
        q_method=QM.MIDDLE,
        as_factor=False,
    )
    base.update(kw)
    return T._estimate_taylor_no_domain(**base)


def test_result_rows_symmetric_and_cv():
    (r,) = rows(estimate=10.0, variance=4.0)
    assert (r["se"], r["lci"], r["uci"], r["cv"], r["y_level"]) == (2.0, 6.0, 14.0, 0.2, None)
    assert list(r) == ["by", "by_level", "y", "y_level", "x", "x_level", "est", "se", "cv", "lci", "uci", "deff"]
    (r,) = rows(estimate=10.0, variance=-1.0, variance_srswor_normalized=2.0)
    assert (r["se"], r["lci"], r["uci"], r["deff"]) == (0.0, 10.0, 10.0, 0.0)
    assert rows(estimate=0.0, variance=1.0)[0]["cv"] == math.inf
    assert rows(estimate=-2.0, variance=1.0)[0]["cv"] == -0.5
    assert rows(estimate=np.array([3.0]), variance=np.array([1.0]))[0]["est"] == 3.0
    assert math.isnan(rows(estimate=0.4, variance=float("nan"))[0]["lci"])


@pytest.mark.parametrize(
    "est, var, want",
    [
        (0.5, 0.01, (0.310026, 0.689974)),
        (0.2, 0.0025, (0.118022, 0.318365)),
    ],
)
def test_logit_limits(est, var, want):
    (r,) = rows(param=PopParam.PROP, estimate=est, variance=var)
    assert (r["lci"], r["uci"]) == pytest.approx(want, abs=1e-6)


def test_logit_limit_edges():
    for est in (0.0, 1.0, 1.5):
        (r,) = rows(param=PopParam.PROP, estimate=est, variance=0.01)
        assert r["lci"] == r["uci"] == est
    (r,) = rows(param=PopParam.PROP, estimate=0.3, variance=0.0)
    assert r["lci"] == pytest.approx(0.3) and r["uci"] == pytest.approx(0.3)
    # an undefined variance gives undefined limits, not a zero-width interval
    (r,) = rows(param=PopParam.PROP, estimate=0.3, variance=float("nan"))
    assert math.isnan(r["lci"]) and math.isnan(r["uci"])
    # exp(-(logit - t*scale)) overflows here: the limits take their limiting values.
    (r,) = rows(param=PopParam.PROP, estimate=1e-300, variance=1.0, t_quantile=1e3)
    assert r["lci"] == 0.0 and r["uci"] == 1.0
    assert rows(estimate=0.4, variance=0.01, as_factor=True)[0]["lci"] != pytest.approx(0.4 - 0.2)
    assert rows(estimate=0.4, variance=0.01)[0]["lci"] == pytest.approx(0.2)
    assert rows(param=PopParam.TOTAL, estimate=0.4, variance=0.01, as_factor=True)[0]["lci"] == pytest.approx(0.2)


def test_rows_per_category_and_design_effects():
    got = rows(
        param=PopParam.PROP,
        estimate={1: 0.4},
        variance={1: 0.01, 0: 0.01},
        variance_srswor_normalized={1: 0.005, 0: 0.0},
    )
    assert [r["y_level"] for r in got] == [1, 0]
    assert got[0]["deff"] == pytest.approx(2.0) and got[1]["deff"] is None
    assert got[1]["est"] == 0.0 and got[1]["cv"] == math.inf
    assert rows(estimate=1.0, variance=1.0, variance_srswor_normalized=float("nan"))[0]["deff"] is None


def test_median_row_falls_back_to_symmetric_limits():
    (r,) = rows(param=PopParam.MEDIAN, estimate=5.0, variance=1.0, raw_y=np.array([]), raw_w=np.array([]), med_se_p=0.1)
    assert (r["lci"], r["uci"]) == (3.0, 7.0)
    (r,) = rows(
        param=PopParam.MEDIAN,
        estimate=25.0,
        variance=1.0,
        raw_y=np.array([10.0, 20, 30, 40]),
        raw_w=np.ones(4),
        med_se_p=0.05,
        p_target=0.5,
    )
    assert (r["lci"], r["uci"]) == pytest.approx((16.0, 24.0))


# ---------------------------------------------------------------- entry point


def design(seed=4, n=60):
    rng = np.random.default_rng(seed)
    return dict(
        y=rng.normal(10, 2, n),
        w=rng.uniform(1, 3, n),
        s=rng.integers(0, 3, n),
        p=rng.integers(0, 4, n),
        by=rng.integers(1, 4, n),
        cat=rng.choice(["a", "b", "c"], n),
    )


def test_entry_point_degrees_of_freedom_and_alpha():
    d = design()
    one_psu = dict(stratum=d["s"], psu=np.zeros(60, int))
    (r,), _ = T._estimate_taylor(param=PopParam.MEAN, y=d["y"], y_name="y", wgt=d["w"], **one_psu)
    assert (r.uci - r.est) / r.se == pytest.approx(student.ppf(0.975, 1))  # df 0 -> 1
    (r,), _ = T._estimate_taylor(param=PopParam.MEAN, y=d["y"][:10], y_name="y", wgt=d["w"][:10])
    assert (r.uci - r.est) / r.se == pytest.approx(student.ppf(0.975, 9))
    (a,), _ = T._estimate_taylor(param=PopParam.MEAN, y=d["y"], y_name="y", wgt=d["w"], alpha=0.10, deff=True)
    (b,), _ = T._estimate_taylor(param=PopParam.MEAN, y=d["y"], y_name="y", wgt=d["w"], deff=True)
    assert (a.est, a.se, a.cv, a.deff) == (b.est, b.se, b.cv, b.deff) and b.uci > a.uci


def test_entry_point_domains_rows_and_covariance():
    d = design()
    got, cov = T._estimate_taylor(
        param=PopParam.MEAN,
        y=d["y"],
        y_name="y",
        wgt=d["w"],
        stratum=d["s"],
        psu=d["p"],
        by=np.where(d["by"] == 1, 2, np.where(d["by"] == 2, 1, 3)),
        by_name="grp",
    )
    assert [r.by_level for r in got] == [1, 2, 3] and all(type(r.by_level) is int for r in got)
    assert all(isinstance(r, ParamEst) and r.by == "grp" and r.deff is None for r in got)
    assert cov.shape == (3, 3) and cov[0, 1] != 0
    np.testing.assert_allclose(np.sqrt(np.diag(cov)), [r.se for r in got])
    nb, _ = T._estimate_taylor(param=PopParam.MEAN, y=d["y"], y_name="y", wgt=d["w"], by=d["by"])
    assert nb[0].by is None and nb[0].by_level == 1
    whole, _ = T._estimate_taylor(param=PopParam.MEAN, y=d["y"], y_name="y", wgt=d["w"])
    assert whole[0].by is None and whole[0].by_level is None and whole[0].x_level is None


def test_entry_point_matches_the_stepwise_functions():
    d = design()
    kw = dict(wgt=d["w"], stratum=d["s"], psu=d["p"])
    for param, y, af in [
        (PopParam.MEAN, d["y"], False),
        (PopParam.PROP, d["cat"], False),
        (PopParam.TOTAL, d["cat"], True),
    ]:
        got, cov = T._estimate_taylor(param=param, y=y, y_name="v", as_factor=af, **kw)
        est = T._get_point_no_domain(param=param, y=y, wgt=d["w"], as_factor=af)
        _var, cov2 = T._get_variance_no_domain(param=param, y=y, as_factor=af, **kw)
        np.testing.assert_allclose(cov, cov2, rtol=1e-12, atol=1e-15)
        ests = list(est.values()) if isinstance(est, dict) else [est]
        np.testing.assert_allclose([r.est for r in got], ests, rtol=1e-13)
    got, cov = T._estimate_taylor(param=PopParam.PROP, y=d["cat"], y_name="v", by=d["by"], **kw)
    est = T._get_point_by(param=PopParam.PROP, y=d["cat"], wgt=d["w"], by=d["by"])
    _var, cov2 = T._get_variance_by(param=PopParam.PROP, y=d["cat"], by=d["by"], **kw)
    np.testing.assert_allclose(cov, cov2)
    np.testing.assert_allclose([r.est for r in got], [v for e in est.values() for v in e.values()], rtol=1e-13)


def test_entry_point_labels_and_fpc():
    d = design()
    s_obj = np.array([1 if v else "1" for v in d["s"] % 2], dtype=object)
    a, _ = T._estimate_taylor(param=PopParam.MEAN, y=d["y"], y_name="y", wgt=d["w"], stratum=s_obj)
    b, _ = T._estimate_taylor(param=PopParam.MEAN, y=d["y"], y_name="y", wgt=d["w"])
    assert a[0].se == pytest.approx(b[0].se)  # 1 and "1" are one stratum
    c, _ = T._estimate_taylor(param=PopParam.MEAN, y=d["y"], y_name="y", wgt=d["w"], stratum=d["s"], fpc=0.25)
    e, _ = T._estimate_taylor(param=PopParam.MEAN, y=d["y"], y_name="y", wgt=d["w"], stratum=d["s"])
    assert c[0].se == pytest.approx(e[0].se * 0.5)
    with pytest.raises(AttributeError):
        T._estimate_taylor(param=PopParam.MEAN, y=d["y"], y_name="y", wgt=d["w"], by=list(d["by"]))


def test_entry_point_categories_and_design_effects():
    d = design()
    got, cov = T._estimate_taylor(param=PopParam.PROP, y=d["cat"], y_name="c", wgt=d["w"], deff=True)
    assert [r.y_level for r in got] == ["a", "b", "c"] and cov.shape == (3, 3)
    assert all(r.deff is not None for r in got)
    tot, _ = T._estimate_taylor(param=PopParam.TOTAL, y=d["cat"], y_name="c", wgt=d["w"], as_factor=True)
    assert sum(r.est for r in tot) == pytest.approx(d["w"].sum())
    assert tot[0].lci == pytest.approx(tot[0].est - tot[0].se * student.ppf(0.975, 59))
    mean_f, _ = T._estimate_taylor(param=PopParam.MEAN, y=d["cat"], y_name="c", wgt=d["w"], as_factor=True)
    assert [r.lci for r in mean_f] == pytest.approx([r.lci for r in got])  # logit limits


def test_entry_point_errors():
    d = design()
    with pytest.raises(ValueError, match="q_method required for MEDIAN."):
        T._estimate_taylor(param=PopParam.MEDIAN, y=d["y"], y_name="y", wgt=d["w"])
    with pytest.raises(NotImplementedError, match="whole sample only, not by domain"):
        T._estimate_taylor(param=PopParam.MEDIAN, y=d["y"], y_name="y", wgt=d["w"], by=d["by"], q_method=QM.LINEAR)
    with pytest.raises(ZeroDivisionError, match="Sum of weights is zero."):
        T._estimate_taylor(param=PopParam.MEAN, y=[1.0, 2.0], y_name="y", wgt=[1.0, -1.0])
    with pytest.raises(ZeroDivisionError, match="Weighted sum of x is zero"):
        T._estimate_taylor(
            param=PopParam.RATIO,
            y=[1.0, 2.0, 3.0],
            y_name="y",
            wgt=np.ones(3),
            x=np.array([1.0, -1.0, 2.0]),
            by=np.array([1, 1, 2]),
        )
    with pytest.raises(ValueError, match="Parameter not valid!"):
        T._estimate_taylor(param="Variance", y=[1.0, 2.0], y_name="y", wgt=np.ones(2))
    with pytest.raises(ValueError):
        T._estimate_taylor(param=PopParam.MEAN, y=[1.0, 2.0], y_name="y", wgt=np.ones(2), stratum=np.array([1, 2, 3]))


def test_entry_point_median():
    y = np.array([10.0, 20, 30, 40, 50, 60, 70, 80])
    w = np.ones(8)
    (r,), cov = T._estimate_taylor(param=PopParam.MEDIAN, y=y, y_name="y", wgt=w, q_method=QM.HIGHER)
    assert r.est == 50.0 and cov.shape == (1, 1) and r.se == pytest.approx(math.sqrt(cov[0, 0]))
    # Limits: the proportion-scale interval around 0.5 carried back through the
    # weighted distribution, with the share below the LINEAR median's standard error.
    u = (y < T._weighted_quantile(y_sorted=y, cdf=np.cumsum(w) / 8, p=0.5, q_method=QM.LINEAR)).astype(float)
    var_p, _ = T._get_variance_no_domain(param=PopParam.PROP, y=u, wgt=w)
    t = student.ppf(0.975, 7)
    assert (r.lci, r.uci) == pytest.approx(T._rstyle_quantile_ci_from_p(y, w, 0.5, math.sqrt(var_p[1]), t, QM.HIGHER))


def test_median_hand_case():
    # y = 3, 1, 2, 5, 4 with unit weights, rows as PSUs, rule HIGHER: the
    # median is 3. Its sign scores (1/5)(1{y > 3} - 1/2) are -0.1 three times
    # and 0.1 twice: the share's variance is 5/4 * (3 * 0.08^2 + 2 * 0.12^2)
    # = 0.06. With t = t(0.975, 4) = 2.7764 the share's interval
    # 0.5 -+ t sqrt(0.06) covers [0, 1]: the HIGHER quantiles of 0 and 1 are
    # 2 and 5, so the standard error is (5 - 2) / (2 t) = 0.540259. The
    # limits, read on the distribution function itself, are the smallest and
    # the largest value, 1 and 5.
    y = np.array([3.0, 1, 2, 5, 4])
    (r,), _ = T._estimate_taylor(param=PopParam.MEDIAN, y=y, y_name="y", wgt=np.ones(5), q_method=QM.HIGHER)
    t = student.ppf(0.975, 4)
    assert r.est == 3.0
    assert r.se == pytest.approx(3 / (2 * t)) and r.se == pytest.approx(0.540259, abs=1e-6)
    assert (r.lci, r.uci) == (1.0, 5.0)


def test_median_with_no_value_below_it():
    # All values equal: no row lies strictly below the median; the share below
    # is 0 with no variance instead of a missing-key failure.
    (r,), _ = T._estimate_taylor(
        param=PopParam.MEDIAN, y=np.full(5, 3.0), y_name="y", wgt=np.ones(5), q_method=QM.LINEAR
    )
    assert r.est == 3.0 and r.lci == r.uci == 3.0
    (r,), _ = T._estimate_taylor(
        param=PopParam.MEDIAN, y=np.array([7.0]), y_name="y", wgt=np.ones(1), q_method=QM.LINEAR
    )
    assert r.est == 7.0
    assert math.isnan(T._median_se_p(-1e-18)) and T._median_se_p({0: 0.2}) == 0.0


def _logit_limits(p, se, t):
    lg, scale = math.log(p / (1 - p)), se / (p * (1 - p))
    return 1 / (1 + math.exp(-(lg - t * scale))), 1 / (1 + math.exp(-(lg + t * scale)))


@pytest.mark.parametrize(
    "est, se, logit, expected",
    [
        (0.5, 0.1, False, (0.3, 0.7)),
        (0.3, 0.05, True, _logit_limits(0.3, 0.05, 2.0)),
        (0.0, 0.1, True, (0.0, 0.0)),
        (1.0, 0.1, True, (1.0, 1.0)),
        (0.2, 0.0, True, (0.2, 0.2)),
        (1e-6, 1.0, True, (0.0, 1.0)),  # exp overflows: the limits go to 0 and 1, no error
    ],
)
def test_one_rule_for_confidence_limits(est, se, logit, expected):
    """Every road builds its limits with one rule: symmetric, or on the logit scale for shares."""
    from orvan.engine.estimation.intervals import confidence_limits

    assert confidence_limits(est, se, 2.0, logit=logit) == pytest.approx(expected, abs=1e-12)
    assert all(math.isnan(v) for v in confidence_limits(math.nan, 0.1, 2.0, logit=logit))
