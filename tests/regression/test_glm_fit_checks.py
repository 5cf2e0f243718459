"""GLM fits on awkward data: aliased terms, no rows, bad model columns, unknown
families, the dispersion; and the rendering of an aliased term."""

import math
import warnings

import numpy as np
import polars as pl
import pytest

import orvan.regression.glm as glm_module
from orvan import Design, Sample
from orvan.core.terms import Cat, Cross
from orvan.errors import DimensionError, ModelError


def _rows(m):
    return {c.term: c for c in m.coefs}


def _fit_quiet(sample, y, x, **kw):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m = sample.glm.fit(y, x=x, **kw)
    return m, [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


_RNG = np.random.default_rng(4)
_N = 40
_BASE = pl.DataFrame(
    {
        "y": _RNG.normal(size=_N) + np.arange(_N) % 3,
        "x": _RNG.normal(size=_N),
        "g": np.array(["a", "b", "c", "d"])[np.arange(_N) % 4],
        "h": np.array(["u", "v"])[(np.arange(_N) // 4) % 2],
        "w": _RNG.uniform(1, 3, _N),
    }
)
# g == "d" only with h == "u": the cross of g and h has an empty cell (d, v).
_CROSS = _BASE.filter(~((pl.col("g") == "d") & (pl.col("h") == "v")))


# (data, features, aliased terms, the same fit without them)
ALIASING = {
    "scaled-copy": (_BASE.with_columns(x2=pl.col("x") * 2.5), ["x", "x2"], ["x2"], ["x"]),
    "copy-of-intercept": (_BASE.with_columns(c=pl.lit(4.0)), ["x", "c"], ["c"], ["x"]),
    "level-only-in-dropped-rows": (
        _BASE.with_columns(
            g=pl.when(pl.arange(0, _N) == 3).then(pl.lit("z")).otherwise(pl.col("g")),
            y=pl.when(pl.arange(0, _N) == 3).then(None).otherwise(pl.col("y")),
        ),
        ["x", Cat("g")],
        ["g_z"],
        ["x", Cat("g")],
    ),
    "cross-with-empty-cell": (
        _CROSS,
        [Cat("g"), Cat("h"), Cross(Cat("g"), Cat("h"))],
        ["g_d:h_v"],
        None,
    ),
}


@pytest.mark.parametrize("case", list(ALIASING))
def test_aliased_terms_are_reported_without_numbers(case):
    data, x, aliased, reduced = ALIASING[case]
    s = Sample(data, Design(wgt="w"))
    m, caught = _fit_quiet(s, "y", x)
    rows = _rows(m)
    for t in aliased:
        c = rows[t]
        assert all(math.isnan(v) for v in (c.est, c.se, c.lci, c.uci, c.wald.value, c.wald.p_value))
    assert caught == [f"{', '.join(aliased)}: aliased with earlier terms (collinear), not estimated"]
    stored = [w for w in s.warnings if w.code == "ALIASED_TERMS"]
    assert [w.detail for w in stored] == caught
    estimable = [t for t in rows if t not in aliased]
    frame = m.to_polars()
    assert frame.filter(pl.col("term").is_in(aliased))["estimate"].is_nan().all()
    # Tests and information criteria count the estimable terms only.
    assert m.stats.wald.df_num == len(estimable) - 1
    if reduced is not None:
        r, _ = _fit_quiet(s, "y", reduced)
        got = [(c.term, c.est, c.se) for c in m.coefs if c.term in estimable]
        want = [(c.term, c.est, c.se) for c in r.coefs if c.term in estimable]
        assert [g[0] for g in got] == [t[0] for t in want]
        np.testing.assert_allclose([g[1:] for g in got], [t[1:] for t in want], rtol=1e-9)
        assert m.stats.wald.value == pytest.approx(r.stats.wald.value, rel=1e-9)
        assert m.stats.aic == pytest.approx(r.stats.aic, rel=1e-12)
    else:
        # Six cells (g x h less one empty): six estimable coefficients.
        assert len(estimable) == 7 and m.stats.aic == pytest.approx(
            m.stats.n * np.log(m.stats.deviance / m.stats.n) + 2 * 7
        )


def test_fewer_rows_than_coefficients():
    df = pl.DataFrame({"y": [1.0, 2.0, 4.0], "a": [0.0, 1.0, 3.0], "b": [1.0, 0.0, 2.0], "c": [5.0, 1.0, 0.0]})
    m, caught = _fit_quiet(Sample(df), "y", ["a", "b", "c"])
    assert [c.term for c in m.coefs if math.isnan(c.est)] == ["c"]
    # (the exact fit's covariance is rounding: the joint test may be refused too)
    assert caught[0] == "c: aliased with earlier terms (collinear), not estimated"
    # Three rows, three estimable coefficients: an exact fit.
    X = df.select(pl.lit(1.0), "a", "b").to_numpy()
    np.testing.assert_allclose([c.est for c in m.coefs[:3]], np.linalg.solve(X, df["y"].to_numpy()), atol=1e-12)


def test_household_collinear_fit_matches_the_fit_without_the_copy():
    h = pl.read_csv("examples/household_survey.csv")
    design = Design(stratum="region", psu="village", wgt="weight")
    m, caught = _fit_quiet(Sample(h.with_columns(h2=pl.col("hh_size") * 2), design), "income", ["hh_size", "h2"])
    r, _ = _fit_quiet(Sample(h, design), "income", ["hh_size"])
    assert caught == ["h2: aliased with earlier terms (collinear), not estimated"]
    got, want = _rows(m), _rows(r)
    assert list(want) == ["_intercept_", "hh_size"]
    for term, c in want.items():
        g = got[term]
        np.testing.assert_allclose(
            [g.est, g.se, g.lci, g.uci, g.wald.value, g.wald.p_value, g.wald_adj.p_value],
            [c.est, c.se, c.lci, c.uci, c.wald.value, c.wald.p_value, c.wald_adj.p_value],
            rtol=1e-10,
        )
        assert (g.wald.df, g.wald_adj.df) == (c.wald.df, c.wald_adj.df)
    for test in ("wald", "wald_adj"):
        a, b = getattr(m.stats, test), getattr(r.stats, test)
        assert (a.df_num, a.df_den) == (b.df_num, b.df_den)
        np.testing.assert_allclose([a.value, a.p_value], [b.value, b.p_value], rtol=1e-10)
    np.testing.assert_allclose(
        [m.stats.deviance, m.stats.aic, m.stats.bic, m.stats.scale],
        [r.stats.deviance, r.stats.aic, r.stats.bic, r.stats.scale],
        rtol=1e-10,
    )


def test_aliased_term_is_marked_in_the_printed_fit(console_env, strip_ansi):
    data, x, _, _ = ALIASING["scaled-copy"]
    m, _ = _fit_quiet(Sample(data, Design(wgt="w")), "y", x)
    line = next(ln for ln in strip_ansi(str(m)).splitlines() if "x2" in ln)
    assert "(aliased)" in line and "NA" in line and "nan" not in line


_NO_ROWS = (ModelError, "NO_ROWS", "no rows to fit: 0 rows have a positive finite weight and non-missing y, x")


@pytest.mark.parametrize(
    ("frame", "refusal"),
    [
        (_BASE.head(0), _NO_ROWS),
        (_BASE.with_columns(y=pl.lit(None, dtype=pl.Float64)), _NO_ROWS),
        # every weight 0: the refusal of every request
        (_BASE.with_columns(w=pl.lit(0.0)), (DimensionError, "ZERO_WEIGHT", "Every weight of the rows read is 0")),
    ],
    ids=["empty-frame", "all-null-response", "all-zero-weights"],
)
@pytest.mark.design_warnings
def test_no_rows_to_fit_raises_and_keeps_the_former_fit(frame, refusal):
    glm = Sample(frame, Design(wgt="w")).glm
    glm.fitted = before = Sample(_BASE).glm.fit("y", x=["x"]).fitted
    cls, code, message = refusal
    with pytest.raises(cls, match=message) as err:
        glm.fit("y", x=["x"])
    assert err.value.code == code
    assert glm.fitted is before


@pytest.mark.parametrize(
    "kw, message",
    [
        (
            {"family": "quasibinomial"},
            r"^Unsupported family: quasibinomial\. Accepted families: gaussian, binomial, "
            r"poisson, gamma, inversegaussian\. Use 'binomial'",
        ),
        ({"family": "quasipoisson"}, r"^Unsupported family: quasipoisson\. .* Use 'poisson'"),
        ({"family": "tweedie"}, r"^Unsupported family: tweedie\. Accepted families: gaussian, "),
        (
            {"family": "binomial", "link": "probit"},
            r"^Unsupported link: probit\. Accepted links: identity, logit, "
            r"log, inverse, inverse_squared\.$",
        ),
    ],
)
def test_unknown_family_or_link_lists_the_accepted_names(kw, message):
    with pytest.raises(ValueError, match=message):
        Sample(_BASE).glm.fit("nope", x=["also_nope"], **kw)  # checked before the columns


@pytest.mark.parametrize(
    "y, x, code, text",
    [
        ("g", ["x"], "NON_NUMERIC_RESPONSE", "Response column 'g' has type String"),
        ("y", ["nope"], "COLUMN_NOT_FOUND", "'nope' are not in the data"),
        ("nope", ["x"], "COLUMN_NOT_FOUND", "'nope' are not in the data"),
        ("y", [Cross("x", Cat("nope"))], "COLUMN_NOT_FOUND", "'nope' are not in the data"),
        ("yinf", ["x"], "NON_FINITE_VALUES", "Column 'yinf' has 2 non-finite value(s)"),
        ("y", ["xinf"], "NON_FINITE_VALUES", "Column 'xinf' has 1 non-finite value(s)"),
        ("y", ["x", "y"], "RESPONSE_AS_COVARIATE", "The response 'y' is also given as a covariate"),
        ("y", "y", "RESPONSE_AS_COVARIATE", "The response 'y' is also given as a covariate"),
        ("y", ["x", "x"], "REPEATED_TERM", "'x' appear more than once"),
        ("y", [Cat("g"), "x", Cat("g")], "REPEATED_TERM", "'g_b', 'g_c', 'g_d' appear more than once"),
        ("y", ["x", "_intercept_"], "RESERVED_NAME", "'_intercept_', the name reserved for the intercept term"),
    ],
)
def test_bad_model_columns_are_named(y, x, code, text):
    df = _BASE.with_columns(
        yinf=pl.when(pl.arange(0, _N) < 2).then(float("inf")).otherwise(pl.col("y")),
        xinf=pl.when(pl.arange(0, _N) == 5).then(float("-inf")).otherwise(pl.col("x")),
        _intercept_=pl.col("x") * 2,
    )
    with pytest.raises(ModelError) as err:
        Sample(df).glm.fit(y, x=x)
    assert err.value.code == code and text in err.value.detail
    if code in ("RESPONSE_AS_COVARIATE", "REPEATED_TERM", "RESERVED_NAME"):
        assert err.value.param == "x"
    if code == "RESERVED_NAME":
        assert "Rename the column" in err.value.hint and "more than once" not in err.value.detail


@pytest.mark.parametrize("factor", [1.0, 0.01, 1e3])
def test_reported_scale_is_free_of_the_weights_units(factor):
    rng = np.random.default_rng(0)
    n = 200
    x = rng.normal(size=n)
    y = 1 + 2 * x + rng.normal(size=n)
    w = rng.uniform(100, 300, n) * factor
    m = Sample(pl.DataFrame({"y": y, "x": x, "w": w}), Design(wgt="w")).glm.fit("y", x=["x"])
    X = np.column_stack([np.ones(n), x])
    r = y - X @ np.array([c.est for c in m.coefs])
    r_bar = np.sum(w * r) / np.sum(w)
    assert m.stats.scale == pytest.approx(n / (n - 1) * np.sum(w * (r - r_bar) ** 2) / np.sum(w), rel=1e-10)
    assert m.stats.scale == pytest.approx(1.0599, abs=1e-4)


def test_integer_strata_find_their_population_correction():
    # Integer stratum and PSU columns are coded as they are; their corrections
    # are those of the same strata as text.
    rng = np.random.default_rng(1)
    n = 120
    df = pl.DataFrame(
        {
            "y": rng.normal(size=n),
            "x": rng.normal(size=n),
            "st": np.repeat([1, 2, 3], 40),
            "psu": np.tile(np.repeat(np.arange(8), 5), 3),
            "w": rng.uniform(1, 3, n),
        }
    ).with_columns(N=pl.col("st") * 20 + 10, sts=pl.col("st").cast(pl.String))
    fit = {
        key: Sample(df, Design(stratum=st, psu="psu", wgt="w", pop_size=pop)).glm.fit("y", x=["x"])
        for key, st, pop in (("int", "st", "N"), ("text", "sts", "N"), ("none", "sts", None))
    }
    se = {k: [c.se for c in m.coefs] for k, m in fit.items()}
    np.testing.assert_allclose(se["int"], se["text"], rtol=1e-12)
    assert all(a < b for a, b in zip(se["int"], se["none"]))


def test_model_too_large_for_memory_is_refused_before_it_is_built(monkeypatch):
    # A Cat of 60,000 levels on 60,000 rows: hundreds of GiB of columns and
    # p x p matrices. Refused before a column is built (once it reached
    # gigabytes, then NumPy's bare MemoryError or the allocator's abort).
    def no_build(*args, **kwargs):
        raise AssertionError("the model columns were built")

    monkeypatch.setattr(glm_module, "_model_columns", no_build)
    n = 60_000
    df = pl.DataFrame({"y": np.arange(n, dtype=float) % 7, "g": np.arange(n), "w": np.ones(n)})
    with pytest.raises(ModelError) as err:
        Sample(df, Design(wgt="w")).glm.fit("y", x=[Cat("g")])
    assert err.value.code == "INSUFFICIENT_MEMORY" and err.value.param == "x"
    detail = err.value.detail
    assert "Cat('g')" in detail and "60000 columns over 60000 rows" in detail and "GiB" in detail, detail


def test_memory_error_inside_a_fit_names_the_request(monkeypatch):
    def out_of_memory(*args, **kwargs):
        raise MemoryError

    monkeypatch.setattr(glm_module, "_fit_arrays", out_of_memory)
    glm = Sample(_BASE, Design(wgt="w")).glm
    with pytest.raises(ModelError) as err:
        glm.fit("y", x=["x", Cat("g")])
    assert err.value.code == "INSUFFICIENT_MEMORY" and isinstance(err.value.__cause__, MemoryError)
    assert err.value.detail == "GLM.fit of 'y' on 5 model columns over 40 rows ran out of memory."
    assert glm.fitted is None
