"""GLM engine: links, deviance, IRLS, design-based sandwich and the engine entry.

Coefficients and standard errors are checked against R's survey::svyglm
(tests/reference/glm_reference.R).
"""

import json
import logging
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import _native
from orvan.engine.regression import fit_glm_engine as exported
from orvan.engine.regression.glm import (
    GLMEngineResult,
    _calculate_deviance_vectorized,
    _compute_sandwich,
    _deriv_link,
    _fit_coefficients,
    _inverse_link,
    _solve_wls_numpy,
    _variance_family,
    fit_glm_engine,
)
from orvan.errors import MethodError, ModelError

REF_DIR = Path(__file__).resolve().parents[1] / "reference"
REF = json.loads((REF_DIR / "glm_reference.json").read_text())


@pytest.fixture(scope="module")
def frame():
    df = pl.read_csv(REF_DIR / "glm_data.csv")
    return df.with_columns(
        pl.lit(1.0).alias("_intercept_"),
        (pl.col("g") == "b").cast(pl.Float64).alias("g_b"),
        (pl.col("g") == "c").cast(pl.Float64).alias("g_c"),
        (pl.col("sex") == "M").cast(pl.Float64).alias("sex_M"),
        (pl.col("st") + "-" + pl.col("psu").cast(pl.String)).alias("psu_id"),
    ).with_columns((pl.col("x1") * pl.col("sex_M")).alias("x1:sex_M"))


CASES = {
    "gaussian": ("y", ["x1", "g_b", "g_c"], "gaussian", "identity"),
    "gaussian_cross": ("y", ["x1", "sex_M", "x1:sex_M"], "gaussian", "identity"),
    "binomial": ("ybin", ["x1", "x2"], "binomial", "logit"),
    "poisson_log": ("ycount", ["x1", "g_b", "g_c"], "poisson", "log"),
    # Non-canonical links: the scores carry the factor 1 / (V(mu) g'(mu)).
    "poisson_identity": ("ycount", ["x2", "sex_M"], "poisson", "identity"),
    "gamma_log": ("ypos", ["x1", "x2"], "gamma", "log"),
    "gamma_identity": ("ypos", ["x1", "x2"], "gamma", "identity"),
    "gamma_inverse": ("ypos", ["x1", "x2"], "gamma", "inverse"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_coefficients_and_standard_errors_match_svyglm(frame, case):
    y, feats, family, link = CASES[case]
    res = fit_glm_engine(
        data=frame,
        y=y,
        features=["_intercept_", *feats],
        weight="w",
        family=family,
        link=link,
        stratum="st",
        psu="psu",
        tol=1e-12,
    )
    ref = REF[case]
    np.testing.assert_allclose(res.params, ref["coef"], rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(res.cov_params, ref["vcov"], rtol=1e-6, atol=1e-14)
    # PSU labels 1..m are reused in every stratum: they are nested, as in R.
    assert res.df_resid == float(ref["df"]) == 20.0
    assert isinstance(res, GLMEngineResult) and res.n_obs == REF["meta"]["n"]


def test_finite_population_correction_and_unstratified_clusters_match_svyglm(frame):
    counts = frame.group_by("st").agg(pl.col("psu").n_unique().alias("n"), pl.col("N_h").first())
    fpc = {r["st"]: 1 - r["n"] / r["N_h"] for r in counts.iter_rows(named=True)}
    feats = ["_intercept_", "x1", "g_b", "g_c"]
    res = fit_glm_engine(
        data=frame.lazy(),
        y="y",
        features=feats,
        weight="w",
        family="gaussian",
        link="identity",
        stratum="st",
        psu="psu",
        fpc=fpc,
    )
    np.testing.assert_allclose(res.cov_params, REF["gaussian_fpc"]["vcov"], rtol=1e-8)

    res = fit_glm_engine(
        data=frame,
        y="y",
        features=["_intercept_", "x1", "x2"],
        weight="w",
        family="gaussian",
        link="identity",
        psu="psu_id",
    )
    np.testing.assert_allclose(res.cov_params, REF["gaussian_clus"]["vcov"], rtol=1e-8)
    # One stratum: PSUs less one, as R counts them.
    assert res.df_resid == REF["gaussian_clus"]["df"] == 24.0


def test_engine_statistics(frame):
    feats = ["_intercept_", "x1", "g_b", "g_c"]
    res = fit_glm_engine(
        data=frame, y="y", features=feats, weight="w", family="gaussian", link="identity", stratum="st", psu="psu"
    )
    w = frame["w"].to_numpy()
    y = frame["y"].to_numpy()
    X = frame.select(feats).to_numpy()
    mu = X @ res.params
    dev = float(np.sum(w * (y - mu) ** 2))
    null = float(np.sum(w * (y - np.average(y, weights=w)) ** 2))
    n, k = len(y), 4
    assert res.deviance == pytest.approx(dev) and res.null_deviance == pytest.approx(null)
    # Dispersion: the weighted variance of the Pearson residuals (here y - mu).
    r = y - mu
    r_bar = np.sum(w * r) / np.sum(w)
    assert res.scale == pytest.approx(n / (n - 1) * np.sum(w * (r - r_bar) ** 2) / np.sum(w), rel=1e-10)
    assert res.r_squared == pytest.approx(1 - dev / null)
    assert res.r_squared_adj == pytest.approx(1 - (1 - res.r_squared) * (n - 1) / (n - 3 - 1))
    assert res.aic == pytest.approx(n * np.log(dev / n) + 2 * k)
    assert res.bic == pytest.approx(res.aic - 2 * k + k * np.log(n))
    assert res.iterations == 2
    assert exported is fit_glm_engine

    # Binomial and Poisson have scale 1; without the intercept column p_rank is all columns.
    res_b = fit_glm_engine(data=frame, y="ybin", features=["x1", "x2"], weight="w", family="binomial", link="logit")
    assert res_b.scale == 1.0 and res_b.aic == pytest.approx(res_b.deviance + 4)
    assert res_b.r_squared_adj == pytest.approx(1 - (1 - res_b.r_squared) * (n - 1) / (n - 2 - 1))


def test_design_degrees_of_freedom():
    df = pl.DataFrame(
        {
            "y": [1.0, 2.0, 3.0, 2.5, 4.0, 5.0],
            "one": [1.0] * 6,
            "w": [1.0] * 6,
            "st": ["a", "a", "b", "b", "c", "c"],
            "st2": ["z"] * 6,
            "psu": [1, 2, 1, 2, 1, 2],
        }
    )
    common = dict(data=df, y="y", features=["one"], weight="w", family="gaussian", link="identity")
    assert fit_glm_engine(**common).df_resid == 5.0  # six one-row PSUs in one stratum
    assert fit_glm_engine(**common, stratum="st").df_resid == 3.0
    assert fit_glm_engine(**common, stratum=[]).df_resid == 5.0
    # PSU labels reused in three strata are six PSUs: 6 - 3.
    res = fit_glm_engine(**common, stratum=["st", "st2"], psu="psu")
    assert res.df_resid == 3.0 and isinstance(res.df_resid, float)
    # A constant response: no R-squared, the rest filled.
    flat = df.with_columns(pl.lit(2.0).alias("y"))
    res = fit_glm_engine(**{**common, "data": flat})
    assert res.r_squared is None and res.r_squared_adj is None and res.aic == -np.inf
    with pytest.raises(MethodError) as err:
        fit_glm_engine(**common, psu=[1])
    assert err.value.param == "psu[0]"
    with pytest.raises(TypeError):
        fit_glm_engine(**{**common, "features": ("one",)})


# ---------------------------------------------------------------- links, variance, deviance


def test_links_and_variance_functions():
    eta = np.array([-1000.0, 0.5, 1000.0])
    mu = _inverse_link(eta, "logit")
    assert mu[0] == pytest.approx(1 / (1 + np.exp(30))) and mu[2] == pytest.approx(1 / (1 + np.exp(-30)))
    assert _inverse_link(np.array([50.0]), "log")[0] == pytest.approx(np.exp(30))
    assert _inverse_link(eta, "identity") is eta
    m = np.array([0.2, 0.5])
    assert _variance_family(m, "poisson") is m
    np.testing.assert_allclose(_deriv_link(m, "logit"), 1 / (m * (1 - m)))
    np.testing.assert_allclose(_deriv_link(m, "inverse_squared"), -2 / m**3)
    np.testing.assert_allclose(_variance_family(m, "inversegaussian"), m**3)
    with pytest.raises(ValueError, match="^Unsupported link: Logit$"):
        _inverse_link(m, "Logit")
    with pytest.raises(ValueError, match="^Unsupported link: probit$"):
        _deriv_link(m, "probit")
    with pytest.raises(ValueError, match="^Unsupported family: tweedie$"):
        _variance_family(m, "tweedie")


@pytest.mark.parametrize(
    "family, y, mu, expected",
    [
        ("gamma", [2.0], [1.0], 2 * (1 - np.log(2))),
        ("inversegaussian", [2.0], [1.0], 0.5),
        ("poisson", [0.0], [1.5], 3.0),
        ("binomial", [0.0, 1.0], [0.0, 1.0], 2 * (-np.log(1 - 1e-10) - np.log(0.9999999999))),
        ("tweedie", [1.0], [2.0], 0.0),
    ],
)
def test_deviance(family, y, mu, expected):
    got = _calculate_deviance_vectorized(np.array(y), np.array(mu), np.ones(len(y)), family)
    assert got == pytest.approx(expected, rel=1e-6, abs=1e-15)
    assert isinstance(got, float)


# ---------------------------------------------------------------- IRLS


def test_native_cross_products_and_solver_agree_with_least_squares():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(40, 4))
    w = rng.uniform(0.1, 3, 40)
    z = rng.normal(size=40)
    xtwx, xtwz = _native.glm_crossprod(X, w, z)
    np.testing.assert_allclose(xtwx, X.T @ (w[:, None] * X), rtol=1e-12)
    np.testing.assert_allclose(xtwz, X.T @ (w * z), rtol=1e-12)
    sw = np.sqrt(w)
    expected = np.linalg.lstsq(X * sw[:, None], z * sw, rcond=None)[0]
    np.testing.assert_allclose(_solve_wls_numpy(X, z, w), expected, rtol=1e-10)
    # Negative weights count as zero.
    w2 = w.copy()
    w2[:5] = -1.0
    w0 = np.where(w2 < 0, 0.0, w2)
    np.testing.assert_allclose(_solve_wls_numpy(X, z, w2), _solve_wls_numpy(X, z, w0))
    # A rank-deficient system gives the minimum-norm solution.
    Xd = np.column_stack([X[:, :2], X[:, 1]])
    expected = np.linalg.lstsq(Xd * sw[:, None], z * sw, rcond=None)[0]
    np.testing.assert_allclose(_solve_wls_numpy(Xd, z, w), expected, rtol=1e-8)
    assert expected[1] == pytest.approx(expected[2])


def test_native_kernels_check_their_input():
    X = np.ones((3, 2))
    with pytest.raises(ValueError, match="w has length 2"):
        _native.glm_crossprod(X, np.ones(2))
    with pytest.raises(ValueError, match="outside"):
        _native.glm_score_totals(X, np.ones(3), np.array([0, 2, 1], dtype=np.int32), 2)
    out = _native.glm_score_totals(X, np.array([1.0, 2.0, 4.0]), np.array([0, -1, 0], dtype=np.int32), 1)
    np.testing.assert_allclose(out, [[5.0, 5.0]])


def test_irls_iterations_scaling_and_start_values():
    rng = np.random.default_rng(7)
    X = np.column_stack([np.ones(50), rng.normal(size=50)])
    y = 1 + 2 * X[:, 1] + rng.normal(size=50)
    w = rng.uniform(1, 5, 50)
    beta, w_final, _mu, it = _fit_coefficients(X, y, w, "gaussian", "identity", 1e-8, 100)
    assert it == 2
    assert _fit_coefficients(X, np.zeros(50), w, "gaussian", "identity", 1e-8, 100)[3] == 1
    beta3, w_final3, _mu3, it3 = _fit_coefficients(X, y, 3 * w, "gaussian", "identity", 1e-8, 100)
    np.testing.assert_allclose(beta3, beta)
    np.testing.assert_allclose(w_final3, 3 * w_final)
    assert it3 == it

    yb = (rng.uniform(size=50) < 0.3).astype(float)
    b1 = _fit_coefficients(X, yb, w, "binomial", "logit", 1e-8, 100)
    b2 = _fit_coefficients(X, yb, w * 10, "binomial", "logit", 1e-8, 100)
    np.testing.assert_allclose(b1[0], b2[0], rtol=1e-8)
    assert b1[3] == b2[3]
    assert np.all((b1[2] >= 1e-10) & (b1[2] <= 0.9999999999))


def test_non_convergence_raises_model_error():
    X = np.column_stack([np.ones(5), np.arange(5.0)])
    y = np.array([0.0, 0.0, 1.0, 1.0, 1.0])
    with pytest.raises(ModelError) as err:
        _fit_coefficients(X, y, np.ones(5), "binomial", "logit", 1e-8, 0)
    e = err.value
    assert e.code == "CONVERGENCE_FAILED" and e.where == "GLM Engine (IRLS)" and e.param == "max_iter"
    assert e.extra == {"tolerance": 1e-8, "last_diff": 0.0}
    assert e.hint == "Try rescaling weights or checking for perfect separation."
    assert "after 0 iterations" in e.detail
    with pytest.raises(ModelError) as err:
        _fit_coefficients(X, y, np.ones(5), "binomial", "logit", 1e-8, 2)
    assert err.value.extra["last_diff"] > 0
    with pytest.raises(ValueError, match="Unsupported family: weibull"):
        _fit_coefficients(X, y, np.ones(5), "weibull", "log", 1e-8, 10)


def test_irls_logs_one_debug_line_per_iteration(caplog):
    X = np.column_stack([np.ones(6), np.arange(6.0)])
    y = np.array([1.0, 3.0, 2.0, 5.0, 4.0, 6.0])
    with caplog.at_level(logging.DEBUG, logger="orvan.engine.regression.glm"):
        _, _, _, it = _fit_coefficients(X, y, np.ones(6), "gaussian", "identity", 1e-8, 10)
    lines = [r.getMessage() for r in caplog.records if r.name == "orvan.engine.regression.glm"]
    assert len(lines) == it
    assert lines[0].startswith("IRLS Iter 001 | Diff: ") and lines[0].endswith("| Step: 1.0000")


# ---------------------------------------------------------------- sandwich


def _sandwich_by_hand(X, r, groups, factors):
    """D (sum_h f_h n_h/(n_h-1) sum_i (t_hi - tbar_h)(..)') D with per-stratum PSU groups."""
    D = np.linalg.pinv(X.T @ X)
    G = np.zeros((X.shape[1], X.shape[1]))
    for psus, f in zip(groups, factors):
        T = np.array([(X[rows] * r[rows, None]).sum(axis=0) for rows in psus])
        c = T - T.mean(axis=0)
        m = len(psus)
        if m > 1:
            G += f * m / (m - 1) * c.T @ c
    return D @ G @ D


def test_sandwich_strata_psus_and_corrections():
    rng = np.random.default_rng(11)
    X = np.column_stack([np.ones(12), rng.normal(size=12)])
    y = rng.normal(size=12)
    mu = np.zeros(12)
    w = np.ones(12)
    st = np.array(["A"] * 6 + ["B"] * 4 + ["C"] * 2)
    psu = np.array([1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 1, 1])  # labels reused; C has one PSU
    fpc = {"A": 0.5, "__all__": 0.8}
    got = _compute_sandwich(X, y, mu, w, w, st, psu, fpc)
    # C holds one PSU: its rows act as PSUs, as in the Taylor covariance.
    groups = [[[0, 1], [2, 3], [4, 5]], [[6, 7], [8, 9]], [[10], [11]]]
    np.testing.assert_allclose(got, _sandwich_by_hand(X, y, groups, [0.5, 0.8, 0.8]), rtol=1e-12)

    # A stratum of one single-row PSU still adds nothing.
    st1 = np.array(["A"] * 6 + ["B"] * 5 + ["C"])
    psu1 = np.array([1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 2, 1])
    got1 = _compute_sandwich(X, y, mu, w, w, st1, psu1, 1.0)
    groups1 = [[[0, 1], [2, 3], [4, 5]], [[6, 7], [8, 9, 10]], [[11]]]
    np.testing.assert_allclose(got1, _sandwich_by_hand(X, y, groups1, [1.0, 1.0, 1.0]), rtol=1e-12)

    # No strata, no PSUs: one stratum of one-row PSUs, looked up under 0.0 / "0.0".
    base = _compute_sandwich(X, y, mu, w, w, None, None, 1.0)
    np.testing.assert_allclose(base, _sandwich_by_hand(X, y, [[[i] for i in range(12)]], [1.0]))
    np.testing.assert_allclose(_compute_sandwich(X, y, mu, w, w, None, None, "0.9"), 0.9 * base)
    np.testing.assert_allclose(_compute_sandwich(X, y, mu, w, w, None, None, {"0.0": 0.5}), 0.5 * base)
    # Numeric strata are found under their text.
    num = _compute_sandwich(X, y, mu, w, w, np.full(12, 2), None, {"2": 0.25})
    np.testing.assert_allclose(num, 0.25 * base)
    # Every stratum with one PSU: within each stratum the rows act as PSUs.
    rows = [[[i] for i in range(6)], [[i] for i in range(6, 10)], [[10], [11]]]
    np.testing.assert_allclose(
        _compute_sandwich(X, y, mu, w, w, st, np.ones(12), 1.0), _sandwich_by_hand(X, y, rows, [1.0] * 3)
    )
    # Rows with a NaN stratum drop out.
    s_nan = np.where(np.arange(12) < 6, 1.0, np.nan)
    part = _compute_sandwich(X, y, mu, w, w, s_nan, None, 1.0)
    np.testing.assert_allclose(part, _sandwich_by_hand(X, y, [[[i] for i in range(6)]], [1.0]))
    with pytest.raises(TypeError):
        _compute_sandwich(X, y, mu, w, w, None, None, None)
    # A copy of a column is aliased: NaN rows and columns, the rest as without it.
    Xd = np.column_stack([X, X[:, 1]])
    got_d = _compute_sandwich(Xd, y, mu, w, w, st, psu, 1.0)
    assert np.isnan(got_d[2]).all() and np.isnan(got_d[:, 2]).all()
    np.testing.assert_allclose(got_d[:2, :2], _compute_sandwich(X, y, mu, w, w, st, psu, 1.0), rtol=1e-12)


# ---------------------------------------------------------------- dispersion, units, start values


def _scale_by_hand(y, mu, v, w):
    r = (y - mu) / np.sqrt(v)
    r_bar = np.sum(w * r) / np.sum(w)
    return len(y) / (len(y) - 1) * np.sum(w * (r - r_bar) ** 2) / np.sum(w)


@pytest.fixture(scope="module")
def linear():
    rng = np.random.default_rng(0)
    n = 200
    x = rng.normal(size=n)
    return pl.DataFrame(
        {
            "y": 1 + 2 * x + rng.normal(size=n),
            "x": x,
            "one": np.ones(n),
            "w": rng.uniform(100, 300, n),
            "unit": np.ones(n),
            "st": np.repeat([1, 2], 100),
            "psu": np.repeat(np.arange(10), 20),
            "ypos": rng.gamma(4.0, np.exp(0.5 + 0.3 * x) / 4.0),
        }
    )


@pytest.mark.parametrize(
    "y, weight, factor, design, family, link",
    [
        ("y", "w", 1.0, {}, "gaussian", "identity"),
        ("y", "w", 0.01, {}, "gaussian", "identity"),
        ("y", "w", 1e3, {}, "gaussian", "identity"),
        ("y", "unit", 1.0, {"stratum": "st", "psu": "psu"}, "gaussian", "identity"),
        ("ypos", "w", 1.0, {"stratum": "st", "psu": "psu"}, "gamma", "log"),
    ],
    ids=["weights-x1", "weights-x0.01", "weights-x1e3", "clustered-unit-weights", "gamma"],
)
def test_scale_is_the_weighted_variance_of_the_pearson_residuals(linear, y, weight, factor, design, family, link):
    df = linear.with_columns(pl.col(weight) * factor)
    res = fit_glm_engine(data=df, y=y, features=["one", "x"], weight=weight, family=family, link=link, **design)
    X = df.select("one", "x").to_numpy()
    mu = X @ res.params if link == "identity" else np.exp(X @ res.params)
    v = np.ones_like(mu) if family == "gaussian" else mu**2
    want = _scale_by_hand(df[y].to_numpy(), mu, v, df[weight].to_numpy())
    assert res.scale == pytest.approx(want, rel=1e-10)
    if family == "gaussian":
        # About the residual variance (1), whatever the weights' units and the design.
        assert res.scale == pytest.approx({"w": 1.0599, "unit": 1.0520}[weight], abs=1e-4)


@pytest.mark.parametrize("c", [1e-3, 1.0, 1e5, 1e6])
def test_inverse_link_fit_does_not_depend_on_the_units_of_y(c):
    rng = np.random.default_rng(5)
    x = rng.uniform(0, 1, 400)
    y = rng.gamma(5.0, (1 / (1 + 0.5 * x)) / 5.0)
    X = np.column_stack([np.ones(400), x])
    w = np.ones(400)
    base = fit_glm_engine(
        data=pl.DataFrame({"y": y, "one": X[:, 0], "x": x, "w": w}),
        y="y",
        features=["one", "x"],
        weight="w",
        family="gamma",
        link="inverse",
    )
    res = fit_glm_engine(
        data=pl.DataFrame({"y": y * c, "one": X[:, 0], "x": x, "w": w}),
        y="y",
        features=["one", "x"],
        weight="w",
        family="gamma",
        link="inverse",
    )
    np.testing.assert_allclose(res.params * c, base.params, rtol=1e-8)
    np.testing.assert_allclose(np.sqrt(np.diag(res.cov_params)) * c, np.sqrt(np.diag(base.cov_params)), rtol=1e-8)
    assert res.iterations == base.iterations == 5
    np.testing.assert_allclose(base.params, [0.9455, 0.5168], atol=1e-4)
    # The estimating equations hold at the solution: sum (y - mu) x / (V g') = 0 reduces to sum (y - mu) x.
    mu = 1 / (X @ res.params)
    assert np.abs(X.T @ (y * c - mu)).max() < 1e-8 * np.abs(X.T @ (y * c)).max()


def test_inverse_squared_link_starts_from_the_mean_and_converges():
    rng = np.random.default_rng(0)
    x = rng.uniform(0, 1, 300)
    y = rng.wald(1 / np.sqrt(1 + 0.5 * x), 20.0)
    df = pl.DataFrame({"y": y, "one": np.ones(300), "x": x, "w": np.ones(300)})
    res = fit_glm_engine(
        data=df, y="y", features=["one", "x"], weight="w", family="inversegaussian", link="inverse_squared"
    )
    np.testing.assert_allclose(res.params, [0.8827, 0.5944], atol=1e-4)
    np.testing.assert_allclose(np.sqrt(np.diag(res.cov_params)), [0.0518, 0.0881], atol=1e-4)
    assert res.iterations == 5 and np.isfinite(res.deviance)
    X = df.select("one", "x").to_numpy()
    mu = 1 / np.sqrt(X @ res.params)
    assert np.abs(X.T @ (y - mu)).max() < 1e-10


def test_non_finite_fit_raises_instead_of_reporting():
    # Means that leave the link's range at the start or at the end raise the convergence error.
    X = np.column_stack([np.ones(4), [0.0, 1.0, 2.0, 3.0]])
    with pytest.raises(ModelError) as err:
        _fit_coefficients(X, np.array([1.0, 2.0, np.inf, 3.0]), np.ones(4), "gaussian", "identity", 1e-8, 50)
    assert err.value.code == "CONVERGENCE_FAILED" and "not finite" in err.value.hint


def test_aliased_columns_are_left_out_of_the_fit(linear):
    base = fit_glm_engine(
        data=linear,
        y="y",
        features=["one", "x"],
        weight="w",
        family="gaussian",
        link="identity",
        stratum="st",
        psu="psu",
    )
    df = linear.with_columns(x2=pl.col("x") * 2, zero=pl.lit(0.0), one2=pl.lit(3.0))
    res = fit_glm_engine(
        data=df,
        y="y",
        features=["one", "x", "x2", "zero", "one2"],
        weight="w",
        family="gaussian",
        link="identity",
        stratum="st",
        psu="psu",
    )
    np.testing.assert_allclose(res.params[:2], base.params, rtol=1e-10)
    assert np.isnan(res.params[2:]).all()
    np.testing.assert_allclose(res.cov_params[:2, :2], base.cov_params, rtol=1e-10)
    assert np.isnan(res.cov_params[2:]).all() and np.isnan(res.cov_params[:, 2:]).all()
    assert res.aic == pytest.approx(base.aic) and res.r_squared_adj == pytest.approx(base.r_squared_adj)


def test_all_zero_working_weights_are_not_convergence():
    # Zero weights give a zero step: that is no solution, not convergence.
    rng = np.random.default_rng(2)
    X = np.column_stack([np.ones(30), rng.uniform(1, 2, 30)])
    y = 2 + X[:, 1] + rng.normal(size=30)
    with pytest.raises(ModelError) as err:
        _fit_coefficients(X, y, np.zeros(30), "gaussian", "identity", 1e-8, 50)
    assert err.value.code == "CONVERGENCE_FAILED" and "working weight is zero" in err.value.hint


def test_start_value_moves_to_the_first_estimable_column():
    # No intercept and an aliased (all-zero) first column: the start value goes
    # to the next column, so the inverse link does not start at an infinite mean.
    rng = np.random.default_rng(2)
    x = rng.uniform(1, 2, 60)
    y = rng.gamma(5.0, 1 / (0.8 * x) / 5.0)
    df = pl.DataFrame({"y": y, "z": np.zeros(60), "x": x, "w": np.ones(60)})
    with_z = fit_glm_engine(data=df, y="y", features=["z", "x"], weight="w", family="gamma", link="inverse")
    alone = fit_glm_engine(data=df, y="y", features=["x"], weight="w", family="gamma", link="inverse")
    assert np.isnan(with_z.params[0]) and with_z.params[1] == pytest.approx(alone.params[0], rel=1e-12)


@pytest.mark.parametrize(
    "stratum, psu",
    [
        ([3, 3, 3, 3, 9, 9, 9, 9] * 3, [1, 2, 1, 2, 1, 2, 1, 2] * 3),
        ([-4, -4, -4, -4, 10**12, 10**12, 10**12, 10**12] * 3, [-1, 7, -1, 7, -1, 7, -1, 7] * 3),
        (["a", "a", "a", "a", "b", "b", "b", "b"] * 3, ["p", "q", "p", "q", "p", "q", "p", "q"] * 3),
        (["a", None, "a", None, "b", "b", "b", "b"] * 3, [1.5, 2.5, 1.5, 2.5, 1.5, 2.5, 1.5, 2.5] * 3),
    ],
    ids=["small-ints", "negative-and-huge-ints", "text", "nulls-and-floats"],
)
def test_design_codes_of_any_column_type_give_the_same_covariance(stratum, psu):
    # The covariance depends on the grouping of the rows only, not on the labels' type.
    rng = np.random.default_rng(8)
    n = 24
    base = pl.DataFrame(
        {"y": rng.normal(size=n), "one": np.ones(n), "x": rng.normal(size=n), "w": rng.uniform(1, 2, n)}
    )
    ref_st = [str(s) for s in stratum]
    ref_psu = [f"{s}|{p}" for s, p in zip(ref_st, psu)]
    want = fit_glm_engine(
        data=base.with_columns(st=pl.Series(ref_st), psu=pl.Series(ref_psu)),
        y="y",
        features=["one", "x"],
        weight="w",
        family="gaussian",
        link="identity",
        stratum="st",
        psu="psu",
    )
    got = fit_glm_engine(
        data=base.with_columns(st=pl.Series(stratum), psu=pl.Series(psu)),
        y="y",
        features=["one", "x"],
        weight="w",
        family="gaussian",
        link="identity",
        stratum="st",
        psu="psu",
    )
    np.testing.assert_allclose(got.cov_params, want.cov_params, rtol=1e-12)
    assert got.df_resid == want.df_resid


@pytest.mark.parametrize("noise, aliased", [(1e-6, False), (1e-9, False), (1e-14, True), (0.0, True)])
def test_rank_tolerance_is_relative_and_tight(linear, noise, aliased):
    # A column is aliased only when its part outside the earlier columns is
    # below 1e-11 of its norm, as in R's glm.
    rng = np.random.default_rng(3)
    df = linear.with_columns(x2=pl.col("x") + noise * rng.normal(size=linear.height))
    res = fit_glm_engine(data=df, y="y", features=["one", "x", "x2"], weight="w", family="gaussian", link="identity")
    assert bool(np.isnan(res.params[2])) is aliased
    assert np.isfinite(res.params[:2]).all()


@pytest.mark.parametrize(
    "design",
    [
        {"wgt": "w"},
        {"stratum": "st", "wgt": "w"},
        {"stratum": "st", "psu": "psu", "wgt": "w"},
        {"psu": "psu", "wgt": "w"},
    ],
    ids=["weights", "strata", "clustered", "psus"],
)
def test_df_of_the_fitted_rows_from_their_mask_is_that_of_their_weights(design):
    # Rows left out at random, a PSU wholly left out, a stratum left with
    # one PSU and a stratum left with none: the df counted from the units
    # the mask holds is `design_df`'s over the weights of the fitted rows.
    from orvan import Design, Sample
    from orvan.core.design_index import sample_kernel_design
    from orvan.engine.estimation.design_df import design_df
    from orvan.engine.regression.glm import _fitted_design_df

    rng = np.random.default_rng(12)
    n = 6000
    st, psu = rng.integers(0, 6, n), rng.integers(0, 5, n)
    frame = pl.DataFrame({"st": st, "psu": psu, "w": rng.uniform(0.5, 2.0, n)})
    kd = sample_kernel_design(Sample(frame, Design(**design)))
    base = rng.uniform(size=n) < 0.6
    shapes = {
        "scattered": base,
        "psu out": base & ~((st == 1) & (psu == 2)),
        "one psu left": base & ~((st == 2) & (psu != 0)),
        "stratum out": base & (st != 4),
        "one row": np.arange(n) == 17,
    }
    for name, fitted in shapes.items():
        w = np.where(fitted, frame["w"].to_numpy(), 0.0)
        got = _fitted_design_df(kd, w, int(fitted.sum()), fitted)
        assert got == design_df(kd.taylor(), w), name
    every = np.ones(n, dtype=bool)
    assert _fitted_design_df(kd, frame["w"].to_numpy(), n, every) == design_df(kd.taylor(), frame["w"].to_numpy())
