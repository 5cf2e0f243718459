"""What a GLM fit gives back and what it says: each fit a result of its own,
replicate refits that cannot estimate a coefficient (a factor's reference
level absent), refusals before any iteration, the words of a fit on awkward
weights, and the printed fit. R's numbers come from
tests/reference/glm_estimable_reference.R and glm_bootstrap_reference.R."""

import json
import math
import re
import warnings
from pathlib import Path

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import orvan.regression.glm as glm_module
from orvan import Cat, Cross, Design, EstMethod, RepWeights, Sample
from orvan.errors import ModelError

REF_DIR = Path(__file__).resolve().parents[1] / "reference"
REF = json.loads((REF_DIR / "glm_estimable_reference.json").read_text())
REP = json.loads((REF_DIR / "glm_tests_reference.json").read_text())["replicate"]
BOOT = json.loads((REF_DIR / "glm_bootstrap_reference.json").read_text())

_RNG = np.random.default_rng(50)
_N = 120
# One small frame for the refusals and the words: a binary and a continuous
# response, a long-named category, a category with a level whose rows all
# weigh 0 ("idle"), and strata and PSUs.
FRAME = pl.DataFrame(
    {
        "y": _RNG.normal(size=_N),
        "b": (_RNG.uniform(size=_N) < 0.4).astype(float),
        "x": _RNG.normal(size=_N),
        "employment": np.array(["active", "inactive", "unemployed"])[np.arange(_N) % 3],
        "g": np.where(np.arange(_N) < 4, "idle", np.array(["p", "q"])[np.arange(_N) % 2]),
        "st": np.repeat([1, 2, 3], _N // 3),
        "psu": np.tile(np.repeat([1, 2, 3, 4], _N // 12), 3),
        "w": np.where(np.arange(_N) < 4, 0.0, _RNG.uniform(1, 3, _N)),
    }
)
DESIGN = Design(stratum="st", psu="psu", wgt="w")


def _quiet(frame, y, x, design=DESIGN, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return Sample(frame, design).glm.fit(y, x=x, **kw)


def _numbers(m):
    return [(c.term, c.est, c.se) for c in m.coefs]


def test_each_fit_is_a_result_of_its_own():
    glm = Sample(FRAME.filter(pl.col("w") > 0), DESIGN).glm
    m1 = glm.fit("b", x=["x"], family="binomial")
    first = _numbers(m1)
    m2 = glm.fit("y", x=["x", Cat("employment")])
    assert m1 is not m2 and m1 is not glm
    assert _numbers(m1) == first and m1.fitted.y == "b" and m1.fitted.family == "Binomial"
    assert m2.fitted.y == "y" and len(m2.coefs) == 4
    # The namespace still shows its last fit, as it did.
    assert glm.fitted is m2.fitted
    m1.set_print_width(60)
    assert glm.fit("y", x=["x"]).fitted.y == "y" and m1._print_width == 60


@pytest.mark.parametrize(
    "x, kw, code, param, text",
    [
        (["x", Cat("y")], {}, "RESPONSE_AS_COVARIATE", "x", "The response 'y' is also given as a covariate"),
        ([Cross("y", "x")], {}, "RESPONSE_AS_COVARIATE", "x", "(in Cross('y', 'x'))"),
        ([Cross(Cat("employment"), Cat("y"))], {}, "RESPONSE_AS_COVARIATE", "x", "Cat('y')"),
        (["x"], {"tol": -1.0, "max_iter": -5}, "INVALID_RANGE", "tol", "tol must be a finite number above 0"),
        (["x"], {"tol": 0.0}, "INVALID_RANGE", "tol", "got 0.0"),
        (["x"], {"tol": float("nan")}, "INVALID_RANGE", "tol", "got nan"),
        (["x"], {"tol": float("inf")}, "INVALID_RANGE", "tol", "got inf"),
        (["x"], {"max_iter": -5}, "INVALID_RANGE", "max_iter", "max_iter must be a whole number of at least 1"),
        (["x"], {"max_iter": 0}, "INVALID_RANGE", "max_iter", "got 0"),
        (["x"], {"max_iter": 2.5}, "INVALID_RANGE", "max_iter", "got 2.5"),
    ],
)
def test_refused_before_any_iteration(monkeypatch, x, kw, code, param, text):
    def no_fit(*args, **kwargs):
        raise AssertionError("the fit ran")

    monkeypatch.setattr(glm_module, "_fit_arrays", no_fit)
    with pytest.raises(ModelError) as err:
        Sample(FRAME, DESIGN).glm.fit("y", x=x, **kw)
    assert err.value.code == code and err.value.param == param
    assert text in err.value.detail


def _rows_with_weight(frame):
    return frame.filter(pl.col("w") > 0)


@pytest.mark.parametrize(
    "case",
    ["level-without-weight", "subnormal-weights", "subnormal-replicate-weights", "missing-values-read-in-place"],
)
def test_awkward_weights_and_values_fit_or_say_so(case):
    x = ["x", Cat("g")]
    if case == "level-without-weight":
        # The rows of level "idle" all weigh 0: the fit is that without them,
        # and a warning names the column and the level.
        with pytest.warns(UserWarning, match=r"column 'g': level\(s\) 'idle': no row of positive weight") as rec:
            m = Sample(FRAME, DESIGN).glm.fit("y", x=x)
        assert len(rec) == 1
        ref = _quiet(_rows_with_weight(FRAME), "y", x)
    elif case == "subnormal-weights":
        # Weights of subnormal size: the same fit as on the same weights a
        # power of two larger (normal numbers holding the same digits).
        frame = _rows_with_weight(FRAME).with_columns(pl.col("w") * 2.0**-1060)
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="Weights of subnormal size")
            m = Sample(frame, DESIGN).glm.fit("b", x=x, family="binomial")
            m_g = Sample(frame, DESIGN).glm.fit("y", x=x)
        normal = frame.with_columns(pl.col("w") * 2.0**530 * 2.0**530)
        ref = _quiet(normal, "b", x, family="binomial")
        ref_g = _quiet(normal, "y", x)
        np.testing.assert_allclose([c.se for c in m_g.coefs], [c.se for c in ref_g.coefs], rtol=1e-12)
        assert m_g.stats.deviance == pytest.approx(ref_g.stats.deviance, rel=1e-12)
    elif case == "subnormal-replicate-weights":
        frame = _rows_with_weight(FRAME)
        rng = np.random.default_rng(2)
        reps = {f"r{i}": frame["w"].to_numpy() * rng.uniform(0.5, 1.5, frame.height) for i in range(1, 6)}
        rw = RepWeights(method=EstMethod.BOOTSTRAP, prefix="r", n_reps=5)
        base = frame.with_columns(**{k: pl.Series(v) for k, v in reps.items()})
        tiny = base.with_columns(**{k: pl.Series(v * 2.0**-1070) for k, v in reps.items()})
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="Weights of subnormal size")
            m = Sample(tiny, Design(wgt="w", rep_wgts=rw)).glm.fit("y", x=x)
        normal = tiny.with_columns(**{k: pl.col(k) * 2.0**535 * 2.0**535 for k in reps})
        ref = _quiet(normal, "y", x, design=Design(wgt="w", rep_wgts=rw))
    else:
        # Missing responses and covariates whose slots hold extreme values:
        # their rows are outside the fit and none of those values is read.
        frame = _rows_with_weight(FRAME)
        miss = np.arange(frame.height) % 7 == 0
        junk = {"y": 1e308, "x": float("nan")}
        cols = {c: pl.from_arrow(pa.array(np.where(miss, junk[c], frame[c].to_numpy()), mask=miss)) for c in ("y", "x")}
        m = _quiet(frame.with_columns(**cols), "y", x)
        ref = _quiet(frame.filter(~pl.Series(miss)), "y", x)
        assert m.stats.n == ref.stats.n == int((~miss).sum())
    np.testing.assert_allclose([c.est for c in m.coefs], [c.est for c in ref.coefs], rtol=1e-12)
    np.testing.assert_allclose([c.se for c in m.coefs], [c.se for c in ref.coefs], rtol=1e-10)
    assert [c.term for c in m.coefs] == ["_intercept_", "x", "g_q"]


def test_engine_refuses_weights_it_cannot_scale_in_its_own_words():
    from orvan.engine.regression.glm import _weight_factor

    with pytest.raises(ModelError) as err:
        _weight_factor(np.full(5, 1e-320), 5)
    assert err.value.code == "WEIGHTS_NOT_SCALABLE" and "too small to be scaled" in err.value.detail
    assert _weight_factor(np.full(4, 1e-300), 4) == pytest.approx((1e300, 4e-300))


def _absent_reference_frame():
    """The R fixture with h, whose reference level "a" lives in stratum 1's
    PSU 1 alone (as g's level 2 does)."""
    data = pl.read_csv(REF_DIR / "glm_tests_data.csv")
    row = pl.int_range(1, data.height + 1)
    h = (
        pl.when((pl.col("st") == 1) & (pl.col("psu") == 1))
        .then(pl.lit("a"))
        .otherwise(pl.when(row % 2 == 0).then(pl.lit("b")).otherwise(pl.lit("c")))
    )
    return data.with_columns(h=h)


def _replicate_design(**kw):
    weights = RepWeights(
        method=EstMethod.JACKKNIFE,
        prefix="jk",
        n_reps=len(REP["rscales"]),
        rep_coefs=[c * REP["scale"] for c in REP["rscales"]],
        df=REP["df"],
    )
    return Design(wgt="w", rep_wgts=weights, **kw)


def _manual_replicate_ses(frame, keep):
    """Replicate SEs of the coefficients ``keep`` from weighted least squares
    refits (NumPy's minimum-norm solution: the same for estimable ones)."""
    X = np.column_stack(
        [np.ones(frame.height), frame["x1"], frame["x2"]]
        + [(frame[c] == v).cast(pl.Float64).to_numpy() for c, v in (("g", 1), ("g", 2), ("h", "b"), ("h", "c"))]
    )
    y = frame["y"].to_numpy()
    betas = []
    for r in range(len(REP["rscales"])):
        sw = np.sqrt(frame[f"jk{r + 1}"].to_numpy())
        betas.append(np.linalg.lstsq(X * sw[:, None], y * sw, rcond=None)[0])
    b = np.array(betas)[:, keep]
    coef = np.array(REP["scale"]) * np.array(REP["rscales"])
    return np.sqrt(np.sum(coef[:, None] * (b - b.mean(axis=0)) ** 2, axis=0))


def test_replicate_without_a_reference_level_cannot_estimate_the_intercept_or_its_contrasts():
    # Replicate jk1 drops the one PSU holding h's reference level "a" (and
    # g's level 2): there the intercept, h_b, h_c and g_2 are not
    # estimable, not only the column a pivoting QR drops. x1, x2 and g_1 are,
    # and use every replicate.
    frame = _absent_reference_frame()
    x = ["x1", "x2", Cat("g"), Cat("h")]
    estimable = REF["estimable"]
    assert estimable == [False, True, True, True, False, False, False]
    manual = _manual_replicate_ses(frame, np.array(estimable))
    rng = np.random.default_rng(9)
    orders = (frame, frame.reverse(), frame[rng.permutation(frame.height)])
    for design, rows in zip(
        (_replicate_design(), _replicate_design(stratum="st", psu="psu"), _replicate_design()), orders
    ):
        with pytest.warns(UserWarning) as rec:
            m = Sample(rows, design).glm.fit("y", x=x, tol=1e-12)
        assert len(rec) == 1
        message = str(rec[0].message)
        assert re.search(r"_intercept_, g_2, h_b, h_c are not estimable in replicate\(s\) jk1 ", message), message
        assert "x1" not in message.split(";")[0] and "g_1" not in message.split(";")[0]
        np.testing.assert_allclose([c.est for c in m.coefs], REF["coef"], rtol=1e-10)
        se = np.array([c.se for c in m.coefs])
        assert all(math.isnan(v) for v, ok in zip(se, estimable) if not ok)
        np.testing.assert_allclose(se[np.array(estimable)], [v for v in REF["se"] if v is not None], rtol=1e-9)
        np.testing.assert_allclose(se[np.array(estimable)], manual, rtol=1e-9)
        assert all(0 < c.wald.p_value < 1 for c, ok in zip(m.coefs, estimable) if ok)


@pytest.mark.parametrize("order", ["given", "reversed", "shuffled"])
@pytest.mark.parametrize("tol", [1e-4, 1e-8, 1e-12, 1e-14])
def test_replicates_without_a_reference_level_are_found_at_any_tolerance(order, tol):
    # 7 of 12 bootstrap replicates draw no row of g's reference level: in
    # each the intercept and g's contrasts are not estimable, whatever the
    # fit's tolerance (a tolerance of rounding size once took the aliased
    # column for one of its own: the refit then did not converge and its
    # last iterate entered every standard error).
    frame = pl.read_csv(REF_DIR / "glm_bootstrap_data.csv")
    rows = {
        "given": np.arange(frame.height),
        "reversed": np.arange(frame.height)[::-1],
        "shuffled": np.random.default_rng(4).permutation(frame.height),
    }[order]
    design = Design(wgt="w", rep_wgts=RepWeights(method=EstMethod.BOOTSTRAP, prefix="bs", n_reps=12))
    with pytest.warns(UserWarning) as rec:
        m = Sample(frame[rows.tolist()], design).glm.fit("y", x=["x1", Cat("g")], tol=tol)
    assert len(rec) == 1
    absent = ", ".join(f"bs{r}" for r in BOOT["absent_replicates"])
    assert str(rec[0].message).startswith(f"_intercept_, g_b, g_c are not estimable in replicate(s) {absent} (")
    np.testing.assert_allclose([c.est for c in m.coefs], BOOT["coef"], rtol=1e-9)
    assert m.coefs[1].se == pytest.approx(BOOT["se_x1"], rel=1e-9)
    assert [math.isnan(c.se) for c in m.coefs] == [True, False, True, True]


def test_covariate_kept_at_a_tight_tolerance_stays_estimable_in_the_replicates():
    # x = 1e11 + a spread of 1: its part outside the intercept is 1e-11 of
    # its norm, kept by the full fit at tol 1e-12 (as R's QR keeps it), and
    # by every jackknife refit, which reads it as the centred covariate.
    rng = np.random.default_rng(5)
    n = 80
    x = rng.normal(size=n)
    reps = {f"r{i + 1}": np.where(np.arange(n) % 8 == i, 0.0, 8 / 7) for i in range(8)}
    frame = pl.DataFrame({"y": 2 + 0.5 * x + rng.normal(size=n), "w": np.ones(n), **reps})
    design = Design(wgt="w", rep_wgts=RepWeights(method=EstMethod.JACKKNIFE, prefix="r", n_reps=8))
    near = _quiet(frame.with_columns(x=pl.Series(x)), "y", ["x"], design=design, tol=1e-12)
    far = _quiet(frame.with_columns(x=pl.Series(x + 1e11)), "y", ["x"], design=design, tol=1e-12)
    assert far.coefs[1].se == pytest.approx(near.coefs[1].se, rel=1e-5)


def test_logistic_replicate_refits_without_a_reference_level():
    frame = _absent_reference_frame().with_columns(y=(pl.col("y") > 0.5).cast(pl.Float64))
    with pytest.warns(UserWarning, match=r"_intercept_, g_2, h_b, h_c are not estimable in replicate\(s\) jk1 "):
        m = Sample(frame, _replicate_design()).glm.fit("y", x=["x1", "x2", Cat("g"), Cat("h")], family="binomial")
    se = [c.se for c in m.coefs]
    assert [math.isnan(v) for v in se] == [not ok for ok in REF["estimable"]]
    assert all(v > 0 for v, ok in zip(se, REF["estimable"]) if ok)


def _plain(text):
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


def test_printed_fit_keeps_term_names_whole_where_they_fit_and_names_its_statistics(console_env):
    m = _quiet(_rows_with_weight(FRAME), "y", ["x", Cat("employment")])
    text = _plain(str(m))
    assert max(len(line) for line in text.splitlines()) <= 88
    assert "employment_inactive " in text and "employment_unemployed " in text and "\u2026" not in text
    assert "AIC, BIC and R-squared are those of the weighted fit, not design-based." in text
    # A panel too narrow for them cuts them, with the mark.
    narrow = _plain(str(m.set_print_width(78)))
    assert re.search(r"employment_\w*\u2026", narrow) and "employment_unemployed" not in narrow, narrow
    doc = glm_module.GLM.fit.__doc__ or ""
    assert "AIC, BIC and R-squared are those of the weighted fit" in doc and "not design-based" in doc


def _exact_sandwich(y, x1, x2, w, strata):
    """Coefficients and design SEs of a weighted linear fit of y on (1, x1,
    x2), each row a PSU of its own, every step but the square root in exact
    fractions: rows of weight not above 0 are outside the fit and count in
    their stratum with a zero score."""
    from fractions import Fraction as F

    rows = [
        (F(float(a)), [F(1), F(float(b)), F(float(c))], F(float(d)), s) for a, b, c, d, s in zip(y, x1, x2, w, strata)
    ]
    fit = [r for r in rows if r[2] > 0]
    A = [[sum(r[2] * r[1][j] * r[1][k] for r in fit) for k in range(3)] for j in range(3)]
    b = [sum(r[2] * r[1][j] * r[0] for r in fit) for j in range(3)]

    def solve(M, v):
        M = [row[:] + [v[i]] for i, row in enumerate(M)]
        for c in range(3):
            piv = next(i for i in range(c, 3) if M[i][c] != 0)
            M[c], M[piv] = M[piv], M[c]
            for i in range(3):
                if i != c:
                    f = M[i][c] / M[c][c]
                    M[i] = [a - f * z for a, z in zip(M[i], M[c])]
        return [M[i][3] / M[i][i] for i in range(3)]

    beta = solve(A, b)
    scores = {}
    for yi, xi, wi, s in rows:
        u = [wi * xj * (yi - sum(bk * xk for bk, xk in zip(beta, xi))) for xj in xi] if wi > 0 else [F(0)] * 3
        scores.setdefault(s, []).append(u)
    B = [[F(0)] * 3 for _ in range(3)]
    for us in scores.values():
        m = len(us)
        mean = [sum(u[j] for u in us) / m for j in range(3)]
        for u in us:
            for j in range(3):
                for k in range(3):
                    B[j][k] += F(m, m - 1) * (u[j] - mean[j]) * (u[k] - mean[k])
    # A^-1 B A^-1, column by column
    Ainv = [solve(A, [F(int(i == j)) for i in range(3)]) for j in range(3)]  # columns of A^-1
    Ainv = [[Ainv[j][i] for j in range(3)] for i in range(3)]
    V = [
        [sum(Ainv[i][a] * B[a][c] * Ainv[c][j] for a in range(3) for c in range(3)) for j in range(3)] for i in range(3)
    ]
    return [float(v) for v in beta], [math.sqrt(float(V[i][i])) for i in range(3)]


@pytest.mark.parametrize("order", ["given", "reversed", "shuffled"])
@pytest.mark.parametrize("strata", [False, True])
def test_fit_on_rows_as_units_against_exact_fractions_on_hostile_data(monkeypatch, order, strata):
    # A design of weights alone (each row a unit): a response of 1e9 plus a
    # small spread, covariates far from zero, weights of both signs (those
    # not above 0 outside the fit but in the design), strata of very
    # different sizes, one of them starting on the last rows.
    rng = np.random.default_rng(77)
    n = 90
    x1 = 1e6 + rng.normal(0, 3, n)
    x2 = rng.normal(0, 1, n)
    y = 1e9 + 0.5 * (x1 - 1e6) - 2 * x2 + rng.normal(0, 1.0, n)
    w = rng.uniform(0.5, 4.0, n)
    w[[3, 17, 40]] = [-1.0, 0.0, -2.5]
    st = np.where(np.arange(n) < 80, np.where(np.arange(n) % 3 == 0, 1, 2), 3)
    frame = pl.DataFrame({"y": y, "x1": x1, "x2": x2, "w": w, "st": st})
    rows = {"given": np.arange(n), "reversed": np.arange(n)[::-1], "shuffled": rng.permutation(n)}[order]
    frame = frame[rows.tolist()]
    design = Design(stratum="st", wgt="w") if strata else Design(wgt="w")
    fits = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # weights not above 0
            fits.append(Sample(frame, design).glm.fit("y", x=["x1", "x2"]).to_polars())
    assert fits[0].equals(fits[1])  # the thread count changes no bit
    beta, se = _exact_sandwich(y, x1, x2, w, st if strata else np.zeros(n, dtype=int))
    # Responses near 1e9 hold their residuals (about 1) to some nine digits,
    # and the intercept sits 1e6 slopes away: each coefficient is held to
    # 1e-5 of its standard error.
    assert (np.abs(fits[0]["estimate"].to_numpy() - beta) <= 1e-5 * np.array(se)).all()
    np.testing.assert_allclose(fits[0]["std_err"].to_numpy(), se, rtol=1e-6)  # residuals to ~1e-7
