"""Survey GLMs whose answer must not depend on units: a covariate shifted or
scaled, a response in small units, weights of any scale, nearly collinear
columns; rows of weight 0 or with a missing response that stay in the design;
replicate designs. R's numbers come from tests/reference/glm_units_reference.R."""

import json
import warnings
from fractions import Fraction
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, EstMethod, RepWeights, Sample
from orvan.core.terms import Cat

REF_DIR = Path(__file__).resolve().parents[1] / "reference"
REF = json.loads((REF_DIR / "glm_units_reference.json").read_text())
DATA = pl.read_csv(REF_DIR / "glm_units_data.csv")
DESIGN = Design(stratum="st", psu="psu", wgt="w")


def _fit(frame, y, x, design=DESIGN, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return Sample(frame, design).glm.fit(y, x=x, **kw)


def _numbers(m):
    return [np.array([getattr(c, a) for c in m.coefs]) for a in ("est", "se")] + [
        np.array([c.wald.value for c in m.coefs])
    ]


# R key: (covariate, response, family, relative tolerance). x + 1e8 is itself
# rounded to 1.5e-8 in double, and R's QR of the uncentred column loses as much.
CASES = {
    "gaussian_shift_0": (pl.col("x"), pl.col("y"), "gaussian", 1e-10),
    "gaussian_shift_10000": (pl.col("x") + 1e4, pl.col("y"), "gaussian", 1e-10),
    "gaussian_shift_1e+06": (pl.col("x") + 1e6, pl.col("y"), "gaussian", 1e-8),
    "gaussian_shift_1e+08": (pl.col("x") + 1e8, pl.col("y"), "gaussian", 1e-7),
    "logistic_shift_0": (pl.col("x"), pl.col("ybin"), "binomial", 1e-8),
    "logistic_shift_1e+06": (pl.col("x") + 1e6, pl.col("ybin"), "binomial", 1e-8),
    "gaussian_scale_1e-06": (pl.col("x") * 1e-6, pl.col("y"), "gaussian", 1e-10),
    "gaussian_scale_1e+06": (pl.col("x") * 1e6, pl.col("y"), "gaussian", 1e-10),
    "gaussian_small_response": (pl.col("x"), pl.col("y") * 1e-12, "gaussian", 1e-10),
}


@pytest.mark.parametrize("key", list(CASES))
def test_location_and_units_of_the_columns_match_svyglm(key):
    x, y, family, rtol = CASES[key]
    m = _fit(DATA.with_columns(xx=x, yy=y), "yy", "xx", family=family)
    est, se, t = _numbers(m)
    ref = REF[key]
    np.testing.assert_allclose(est, ref["coef"], rtol=rtol)
    np.testing.assert_allclose(se, ref["se"], rtol=rtol)
    np.testing.assert_allclose(t, ref["t"], rtol=rtol)
    assert 0 < m.coefs[1].wald.p_value < 0.07


_REPLICATES = [f"jk{i}" for i in range(1, 31)]


@pytest.mark.parametrize("design", ["strata", "replicates"])
@pytest.mark.parametrize("family", ["gaussian", "binomial"])
@pytest.mark.parametrize("factor", [1e-300, 1e-170, 1e-3, 1e160, 1e300, 1e305])
def test_scale_of_the_weights_does_not_change_the_fit(factor, family, design):
    # Weights (and replicate weights) times any factor whose products stay
    # finite: every number as on the weights given, with no word from NumPy.
    # The deviance, AIC and BIC are those of the weights rescaled to sum to
    # n, and were infinite (with "overflow encountered in dot") at 1e300.
    kind = Design(wgt="w", rep_wgts=RepWeights(method=EstMethod.JACKKNIFE, prefix="jk", n_reps=30))
    kind = DESIGN if design == "strata" else kind
    y = "y" if family == "gaussian" else "ybin"
    scaled = DATA.with_columns(pl.col(c) * factor for c in ["w", *_REPLICATES])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m = Sample(scaled, kind).glm.fit(y, x="x", family=family)
    base = _fit(DATA, y, "x", design=kind, family=family)
    for got, want in zip(_numbers(m), _numbers(base)):
        np.testing.assert_allclose(got, want, rtol=1e-10)
    for attr in ("deviance", "aic", "bic", "scale", "r_squared", "r_squared_adj"):
        assert getattr(m.stats, attr) == pytest.approx(getattr(base.stats, attr), rel=1e-12), attr
    if design == "strata" and family == "gaussian":
        ref = REF["gaussian_shift_0"]
        np.testing.assert_allclose(_numbers(m)[0], ref["coef"], rtol=1e-10)
        np.testing.assert_allclose(_numbers(m)[1], ref["se"], rtol=1e-10)


def test_nearly_collinear_columns_get_r_s_large_coefficients():
    # x2 differs from x by 1e-8 of its size: well above the rank tolerance, so
    # both are estimated, with R's huge opposite coefficients and SEs.
    m = _fit(DATA.with_columns(x2=pl.col("x") + 1e-8 * pl.col("e")), "y", ["x", "x2"])
    est, se, _ = _numbers(m)
    ref = REF["near_collinear"]
    # the conditioning (about 1e8) bounds what either side can resolve
    np.testing.assert_allclose(est, ref["coef"], rtol=1e-5)
    np.testing.assert_allclose(se, ref["se"], rtol=1e-7)
    # a copy within 1e-13 of the column is aliased: NaN, with the warning
    with pytest.warns(UserWarning, match="x3: aliased"):
        m3 = Sample(DATA.with_columns(x3=pl.col("x") + 1e-13 * pl.col("e")), DESIGN).glm.fit("y", x=["x", "x3"])
    assert np.isnan(m3.coefs[2].est) and m3.coefs[1].se == pytest.approx(REF["gaussian_shift_0"]["se"][1])


def _exact_gaussian(frame: pl.DataFrame, cols: list[str]) -> tuple[list[float], list[float]]:
    """Weighted least squares and its stratified sandwich in exact fractions."""
    y = [Fraction(v) for v in frame["y"].to_list()]
    w = [Fraction(v) for v in frame["w"].to_list()]
    X = [[Fraction(1)] + [Fraction(frame[c][i]) for c in cols] for i in range(frame.height)]
    p = len(X[0])

    def solve(A, b):
        M = [row[:] + [v] for row, v in zip(A, b)]
        for c in range(p):
            piv = next(r for r in range(c, p) if M[r][c] != 0)
            M[c], M[piv] = M[piv], M[c]
            for r in range(p):
                if r != c and M[r][c]:
                    f = M[r][c] / M[c][c]
                    M[r] = [a - f * b for a, b in zip(M[r], M[c])]
        return [M[r][p] / M[r][r] for r in range(p)]

    A = [[sum(wi * xi[a] * xi[b] for wi, xi in zip(w, X)) for b in range(p)] for a in range(p)]
    beta = solve(A, [sum(wi * xi[a] * yi for wi, xi, yi in zip(w, X, y)) for a in range(p)])
    inv = [solve(A, [Fraction(int(i == j)) for i in range(p)]) for j in range(p)]
    totals: dict = {}
    for i, (wi, xi, yi) in enumerate(zip(w, X, y)):
        r = wi * (yi - sum(a * b for a, b in zip(xi, beta)))
        key = (frame["st"][i], frame["psu"][i])
        t = totals.setdefault(key, [Fraction(0)] * p)
        for a in range(p):
            t[a] += sum(inv[b][a] * xi[b] for b in range(p)) * r
    var = [Fraction(0)] * p
    for h in {k[0] for k in totals}:
        units = [t for k, t in totals.items() if k[0] == h]
        m = len(units)
        for a in range(p):
            mean = sum(u[a] for u in units) / m
            var[a] += Fraction(m, m - 1) * sum((u[a] - mean) ** 2 for u in units)
    return [float(b) for b in beta], [float(v) ** 0.5 for v in var]


def test_hostile_rows_match_an_exact_fit():
    # 1e9 + a small spread, rows reversed and shuffled: the numbers of exact
    # arithmetic on the same doubles.
    small = DATA.filter(pl.col("st") <= 3).with_columns(x=pl.col("x") + 1e9, z=pl.col("e") + 1e9)
    want_est, want_se = _exact_gaussian(small, ["x", "z"])
    rng = np.random.default_rng(5)
    for frame in (small, small.reverse(), small[rng.permutation(small.height)]):
        est, se, _ = _numbers(_fit(frame, "y", ["x", "z"]))
        np.testing.assert_allclose(est, want_est, rtol=1e-9)
        np.testing.assert_allclose(se, want_se, rtol=1e-9)


def test_the_fit_does_not_depend_on_the_number_of_threads(monkeypatch):
    rng = np.random.default_rng(2)
    n = 150_000
    x = rng.normal(size=n) + 1e6
    frame = pl.DataFrame(
        {
            "st": rng.integers(0, 20, n),
            "psu": rng.integers(0, 10, n),
            "w": rng.uniform(1, 4, n),
            "x": x,
            "g": rng.integers(0, 3, n).astype(float),
            "y": (rng.uniform(size=n) < 1 / (1 + np.exp(-(x - 1e6)))).astype(float),
        }
    )
    fits = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        m = _fit(frame, "y", ["x", "g"], family="binomial")
        fits.append(np.concatenate(_numbers(m) + [[m.stats.deviance, m.stats.scale]]))
    assert fits[0].tobytes() == fits[1].tobytes()


@pytest.mark.parametrize(
    "design", [Design(stratum="st", wgt="w"), Design(wgt="w")], ids=["strata alone", "weights alone"]
)
def test_a_fit_of_many_terms_without_psus_does_not_depend_on_the_number_of_threads(monkeypatch, design):
    # 43 coefficients: the influence solves take blocked products, and the
    # rows' products too, in runs of a stratum larger than one run: the same
    # bits on 1 and 8 threads
    rng = np.random.default_rng(3)
    n = 90_000
    frame = pl.DataFrame(
        {
            "st": np.where(np.arange(n) < 70_000, 0, 1 + (np.arange(n) % 2)),
            "w": rng.uniform(1, 4, n),
            "x": rng.normal(size=n) + 1e3,
            "a": rng.integers(0, 42, n),
        }
    ).with_columns(y=pl.col("x") * 0.5 + (pl.col("a") % 5) + pl.Series(rng.normal(size=n)))
    fits = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        m = _fit(frame, "y", ["x", Cat("a")], design=design)
        assert len(m.coefs) == 43
        fits.append(np.concatenate(_numbers(m)))
    assert fits[0].tobytes() == fits[1].tobytes()


def test_rows_of_weight_zero_or_missing_response_stay_in_the_design():
    # Two PSUs whose units all did not respond: their PSUs still count in the
    # centring of their strata, as in the mean and in R.
    zero = Sample(DATA, Design(stratum="st", psu="psu", wgt="w0"))
    mean_se = REF["zero_weight_psus_mean"]["se"][0][0]
    assert zero.estimation.mean("y").estimates[0].se == pytest.approx(mean_se, rel=1e-10)
    only = zero.glm.fit("y")
    assert only.coefs[0].se == pytest.approx(REF["zero_weight_psus_intercept"]["se"], rel=1e-10)
    m = zero.glm.fit("y", x="x")
    est, se, _ = _numbers(m)
    np.testing.assert_allclose(est, REF["zero_weight_psus"]["coef"], rtol=1e-10)
    np.testing.assert_allclose(se, REF["zero_weight_psus"]["se"], rtol=1e-10)
    # R's degf: the 28 PSUs with a row of positive weight less the 6 strata
    assert m.stats.n == DATA.height - 16 and m.stats.wald.df_den == 22
    # The same rows with a missing response (and their weights kept) give the same fit.
    missing = DATA.with_columns(y=pl.when(pl.col("w0") == 0).then(None).otherwise(pl.col("y")))
    got = _numbers(_fit(missing, "y", "x"))
    for a, b in zip(got, _numbers(m)):
        np.testing.assert_allclose(a, b, rtol=1e-12)


@pytest.mark.parametrize("y, family, key", [("y", "gaussian", "gaussian"), ("ybin", "binomial", "logistic")])
def test_replicate_design_takes_the_replicate_variance_of_refits(y, family, key):
    rep = REF["replicate"]
    weights = RepWeights(
        method=EstMethod.JACKKNIFE,
        prefix="jk",
        n_reps=len(rep["rscales"]),
        rep_coefs=[c * rep["scale"] for c in rep["rscales"]],
        df=rep["df"],
    )
    m = _fit(DATA, y, "x", design=Design(wgt="w", rep_wgts=weights), family=family)
    est, se, _ = _numbers(m)
    np.testing.assert_allclose(est, rep[key]["coef"], rtol=1e-8)
    np.testing.assert_allclose(se, rep[key]["se"], rtol=1e-7)
    assert m.coefs[1].wald.df == m.stats.wald.df_den == rep["df"]
    # strata and PSUs beside the replicate weights: the replicates still decide
    both = _fit(DATA, y, "x", design=Design(stratum="st", psu="psu", wgt="w", rep_wgts=weights), family=family)
    np.testing.assert_allclose(_numbers(both)[1], se, rtol=1e-12)


def test_one_name_is_one_feature():
    frame = DATA.rename({"x": "hh_size"})
    one = _fit(frame, "y", "hh_size")
    assert [c.term for c in one.coefs] == ["_intercept_", "hh_size"]
    assert [c.se for c in one.coefs] == [c.se for c in _fit(frame, "y", ["hh_size"]).coefs]


@pytest.mark.parametrize("drop_nulls", [False, True])
def test_rows_chosen_by_the_weights_alone_match_the_frame_rule(drop_nulls):
    # Weights of both signs, 0, NaN, infinities, a missing one and a tiny
    # positive one, integer weights; no other column has a missing value, so
    # the rows are chosen by one pass over the weights.
    from orvan.regression.glm import _model_columns

    w = [1.0, 0.0, -2.0, float("nan"), float("inf"), None, 2.5, 1e-300, -float("inf"), 3.0]
    frame = pl.DataFrame({"y": np.arange(10.0), "x": np.linspace(-1, 1, 10), "w": w})
    frame_int = pl.DataFrame({"y": np.arange(4.0), "x": [0.5, 1.0, 2.0, 3.0], "w": [2, 0, -1, 5]})
    for fr in (frame, frame_int):
        cols = _model_columns(
            fr, "y", [pl.lit(1.0), pl.col("x")], ["_intercept_", "x"], "w", {"y", "x", "w"}, drop_nulls
        )
        wf = fr.get_column("w").cast(pl.Float64)
        want = ((wf > 0) & wf.is_not_null() & wf.is_finite()).fill_null(False).to_numpy()
        assert cols.valid is not None and np.array_equal(cols.valid, want)
        assert cols.n_obs == int(want.sum())
        np.testing.assert_array_equal(cols.w, np.where(want, wf.fill_null(0.0).to_numpy(), 0.0))
    # Every weight positive and finite: no mask, the weight column as it is.
    cols = _model_columns(frame_int.head(1), "y", [pl.col("x")], ["x"], "w", {"y", "x", "w"}, drop_nulls)
    assert cols.valid is None and cols.n_obs == 1 and cols.w.tolist() == [2.0]


@pytest.mark.parametrize(
    "stratum, family", [("st", "gaussian"), (None, "binomial")], ids=["strata-gaussian", "weights-binomial"]
)
def test_many_terms_on_rows_as_units_match_the_numpy_statements(stratum, family):
    # Rows x coefficients beyond what a pass keeps as unit totals, so each
    # row's total is formed where it is mapped to the coefficients: the
    # estimates and SEs are those of the NumPy statements of the engine,
    # rows of weight 0 included.
    from orvan.engine.regression._reference import fit_glm_engine

    rng = np.random.default_rng(17)
    n, levels = 4000, 20
    a = rng.integers(0, levels, n)
    x1 = rng.normal(size=n)
    eta = 0.4 * x1 - 0.1 * (a % 4)
    y = eta + rng.normal(size=n) if family == "gaussian" else (rng.uniform(size=n) < 1 / (1 + np.exp(-eta))) * 1.0
    w = rng.gamma(2.0, 40.0, n)
    w[::11] = 0.0
    dummies = {f"a{k}": (a == k).astype(float) for k in range(1, levels)}
    frame = pl.DataFrame({"st": rng.integers(0, 12, n), "w": w, "y": y, "x1": x1, "x2": rng.normal(5.0, 2.0, n)})
    frame = frame.with_columns(**dummies)
    x = ["x1", "x2", *dummies]
    assert n * (len(x) + 1) > 1 << 16
    m = _fit(frame, "y", x, Design(stratum=stratum, wgt="w"), family=family)
    ref = fit_glm_engine(
        data=frame.with_columns(one=pl.lit(1.0)),
        y="y",
        features=["one", *x],
        weight="w",
        family=family,
        link="identity" if family == "gaussian" else "logit",
        stratum=stratum,
    )
    est, se, _ = _numbers(m)
    np.testing.assert_allclose(est, ref.params, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(se, np.sqrt(np.diag(ref.cov_params)), rtol=1e-13)
