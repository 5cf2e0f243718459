"""GLM fitting through ``sample.glm``: checked against R's survey::svyglm and
regTermTest (tests/reference/glm_reference.R), features, response checks and
the derived statistics."""

import json
import logging
from pathlib import Path

import numpy as np
import polars as pl
import pytest
from scipy import stats

from orvan import Design, Sample
from orvan.core.enumerations import DistFamily, LinkFunction
from orvan.core.terms import RE, Cat, Cross
from orvan.errors import ModelError
from orvan.regression import GLM

REF_DIR = Path(__file__).resolve().parents[1] / "reference"
REF = json.loads((REF_DIR / "glm_reference.json").read_text())


@pytest.fixture(scope="module")
def data():
    return pl.read_csv(REF_DIR / "glm_data.csv")


@pytest.fixture(scope="module")
def sample(data):
    return Sample(data, Design(stratum="st", psu="psu", wgt="w"))


FITS = {
    "gaussian": ("y", ["x1", Cat("g")], {}),
    "gaussian_cross": ("y", ["x1", Cat("sex"), Cross("x1", Cat("sex"))], {}),
    "binomial": ("ybin", ["x1", "x2"], {"family": DistFamily.BINOMIAL}),
    "poisson_log": ("ycount", ["x1", Cat("g")], {"family": "Poisson", "link": LinkFunction.LOG}),
    "gamma_identity": ("ypos", ["x1", "x2"], {"family": "gamma"}),
}


@pytest.mark.parametrize("case", list(FITS))
def test_fit_matches_svyglm_and_regtermtest(sample, case):
    y, x, kw = FITS[case]
    model = sample.glm.fit(y, x=x, tol=1e-12, **kw)
    ref = REF[case]
    coefs = model.coefs
    np.testing.assert_allclose([c.est for c in coefs], ref["coef"], rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose([c.se for c in coefs], ref["se"], rtol=1e-6)
    st = model.stats
    # The joint test of every term but the intercept, F on (p, design df).
    assert st.wald.df_num == ref["wald_df"] and st.wald.df_den == ref["df"]
    assert st.wald.value == pytest.approx(np.ravel(ref["wald_F"])[0], rel=1e-6)
    assert st.wald.p_value == pytest.approx(np.ravel(ref["wald_p"])[0], rel=1e-5)
    # Deviances on weights rescaled to sum to n, as svyglm reports them.
    assert st.deviance == pytest.approx(ref["deviance"], rel=1e-8)
    assert st.r_squared == pytest.approx(1 - ref["deviance"] / ref["null_deviance"], rel=1e-8)


def test_fit_records_and_tests(sample):
    model = sample.glm.fit("y", x=["x1", Cat("g")])
    assert model.fitted.family == "Gaussian" and model.fitted.link == "identity"
    assert [c.term for c in model.coefs] == ["_intercept_", "x1", "g_b", "g_c"]
    st = model.stats
    d, p, n, k = 20.0, 3, REF["meta"]["n"], 4
    assert st.n == n and st.iterations == 2
    crit = stats.t.ppf(0.975, d)
    for c in model.coefs:
        t = c.est / c.se
        assert c.lci == pytest.approx(c.est - crit * c.se) and c.uci == pytest.approx(c.est + crit * c.se)
        assert c.wald.df == d and c.wald.value == pytest.approx(t)
        assert c.wald.p_value == pytest.approx(2 * stats.t.sf(abs(t), d))
        assert c.wald_adj.df == d - p + 1
        assert c.wald_adj.p_value == pytest.approx(2 * stats.t.sf(abs(t), d - p + 1))
    W = st.wald.value * p
    assert st.wald_adj.value == pytest.approx(W * (d - p + 1) / (d * p))
    assert st.wald_adj.df_den == d - p + 1
    assert st.aic == pytest.approx(n * np.log(st.deviance / n) + 2 * k)
    assert st.bic == pytest.approx(st.aic - 2 * k + k * np.log(n))
    assert st.r_squared_adj == pytest.approx(1 - (1 - st.r_squared) * (n - 1) / (n - p - 1))


def test_family_and_link_defaults(sample):
    m = sample.glm.fit("ycount", x=["x2"], family="Poisson")
    assert m.fitted.link == "identity" and m.fitted.family == "Poisson"
    m = sample.glm.fit("ybin", x=["x1"], family=DistFamily.BINOMIAL)
    assert m.fitted.link == "logit" and m.fitted.family == "Binomial"
    m = sample.glm.fit("ypos", x=["x1"], family=DistFamily.INVERSE_GAUSSIAN, link="log")
    assert m.fitted.family == "Inversegaussian"
    with pytest.raises(ValueError, match="Unsupported family: tweedie"):
        sample.glm.fit("y", family="tweedie")
    with pytest.raises(ValueError, match="Unsupported link: probit"):
        sample.glm.fit("ybin", family="binomial", link="probit")


def test_unsupported_family_or_link_lists_what_is_accepted(sample):
    with pytest.raises(ValueError) as err:
        sample.glm.fit("ybin", x=["x1"], family="quasibinomial")
    text = str(err.value)
    assert text.startswith("Unsupported family: quasibinomial.") and "'binomial'" in text
    for name in ("gaussian", "binomial", "poisson", "gamma", "inversegaussian"):
        assert name in text, name
    with pytest.raises(ValueError) as err:
        sample.glm.fit("ybin", x=["x1"], family="binomial", link="probit")
    for name in ("identity", "logit", "log", "inverse", "inverse_squared"):
        assert name in str(err.value), name


def test_intercept_only_without_design_weights():
    df = pl.DataFrame({"y": [1.0, 2.0, 4.0, 3.0, 5.0]})
    model = Sample(df).glm.fit("y")
    (coef,) = model.coefs
    assert coef.term == "_intercept_" and coef.est == pytest.approx(3.0)
    st = model.stats
    assert st.wald == st.wald_adj
    assert (st.wald.value, st.wald.df_num, st.wald.df_den, st.wald.p_value) == (0.0, 0.0, 4.0, 1.0)
    assert st.r_squared == 0.0


@pytest.mark.design_warnings
def test_weights_filter_and_scaling():
    rng = np.random.default_rng(1)
    n = 60
    df = pl.DataFrame(
        {
            "y": rng.normal(size=n),
            "x": rng.normal(size=n),
            "w": rng.uniform(1, 3, n),
            "g": rng.choice(["a", "b"], n),
        }
    )
    bad = df.with_columns(
        pl.Series("w", [0.0, -1.0, None, float("inf")] + df["w"].to_list()[4:]),
        pl.Series("g", ["zz"] * 4 + df["g"].to_list()[4:]),
    )
    with pytest.warns(UserWarning, match=r"column 'g': level\(s\) 'zz': no row of positive weight"):
        m = Sample(bad, Design(wgt="w")).glm.fit("y", x=["x", Cat("g")])
    assert m.stats.n == n - 4
    assert [c.term for c in m.coefs] == ["_intercept_", "x", "g_b"]  # level zz has no weight
    m1 = Sample(df, Design(wgt="w")).glm.fit("y", x=["x"])
    m2 = Sample(df.with_columns(pl.col("w") * 7), Design(wgt="w")).glm.fit("y", x=["x"])
    for attr in ("deviance", "r_squared", "aic", "bic"):
        assert getattr(m1.stats, attr) == pytest.approx(getattr(m2.stats, attr))


def test_features_levels_references_and_crosses(caplog):
    df = pl.DataFrame(
        {
            "y": [1.0, 2.0, 3.0, 4.5, 2.0, 6.0, 7.5, 3.0],
            "x": [0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0],
            "g": ["b", "a", "c", "a", "b", "c", "a", "b"],
            "h": ["u", "v", "w", "u", "v", "w", "u", "v"],
            "n": [10, 2, 1, 10, 2, 1, 10, 2],
            "score": [1.0, 2.0] * 4,
            "flag": [True, False] * 4,
            "k": ["one"] * 7 + [None],
        }
    )
    s = Sample(df)

    def terms(*x, **kw):
        return [c.term for c in s.glm.fit("y", x=list(x), **kw).coefs][1:]

    assert terms(Cat("g")) == ["g_b", "g_c"]
    assert terms(Cat("g", ref="c")) == ["g_a", "g_b"]
    assert terms(Cat("n")) == ["n_2", "n_10"]
    assert terms(Cat("score")) == ["score_2.0"]
    assert terms(Cat("flag")) == ["flag_True"]
    assert terms("x", Cross("x", Cat("g"))) == ["x", "x:g_b", "x:g_c"]
    # Two cells of the cross are empty: their columns are all zero, aliased and not estimated.
    with pytest.warns(UserWarning, match="^g_a:h_w, g_b:h_w: aliased with earlier terms"):
        assert terms(Cross(Cat("g", ref="c"), Cat("h"))) == ["g_a:h_v", "g_a:h_w", "g_b:h_v", "g_b:h_w"]
    # A reference that names no level: the first level stands, with a word
    # naming the reference given and the levels (a level differing in case
    # alone is offered), in Python's warnings and the sample's.
    with caplog.at_level(logging.WARNING, logger="orvan.regression.glm"):
        for ref, hint in (("z", ""), ("B", " (levels are matched exactly: did you mean ref='b'?)")):
            with pytest.warns(UserWarning) as rec:
                assert terms(Cat("g", ref=ref)) == ["g_b", "g_c"]
            assert [str(w.message) for w in rec] == [
                f"Cat('g', ref='{ref}'): the reference level '{ref}' is none of the levels of 'g' ('a', 'b', "
                f"'c'); the first level, 'a', is the reference instead{hint}"
            ]
            assert rec[0].filename == __file__
        # A factor of one level gives no column: it leaves the model with a word.
        with pytest.warns(UserWarning, match=r"^Cat\('k'\): column 'k' holds only the level .* left out") as rec:
            m = s.glm.fit("y", x=["x", Cross("x", Cat("k"))])
        assert rec[0].filename == __file__
    msgs = [r.getMessage() for r in caplog.records]
    assert "Reference level 'z' not found for 'g'. Using default." in msgs
    assert "Categorical 'k' has < 2 levels. Dropped." in msgs
    assert [w.code for w in s.warnings].count("REFERENCE_NOT_FOUND") == 2
    assert [w.code for w in s.warnings].count("CAT_DROPPED") == 1
    # The single-level column still drops the row where it is null.
    assert [c.term for c in m.coefs] == ["_intercept_", "x"] and m.stats.n == 7
    # Without an intercept every level but the reference gets a column, all tested.
    m = s.glm.fit("y", x=[Cat("g")], intercept=False)
    assert [c.term for c in m.coefs] == ["g_b", "g_c"] and m.stats.wald.df_num == 2.0
    # The cross products are the products of the columns.
    X = s.glm.fit("y", x=[Cross("x", Cat("g"))]).coefs
    assert len(X) == 3
    with pytest.raises(TypeError, match="^Unknown feature type: <class 'int'>$"):
        s.glm.fit("y", x=[5])
    with pytest.raises(TypeError, match="Unknown feature type"):
        s.glm.fit("y", x=[RE("g")])


def test_response_checks_and_failed_fit_keeps_state():
    df = pl.DataFrame({"y": [0, 1, 2, 3, 1, 0], "x": [1.0, 2.0, 3.0, 4.0, 5.0, 6.5]})
    glm = Sample(df).glm
    with pytest.raises(ModelError) as err:
        glm.fit("y", x=["x"], family="binomial")
    e = err.value
    assert e.code == "DOMAIN_VIOLATION" and e.where == "GLM.fit(family=binomial)"
    assert sorted(e.got) == [2, 3] and e.param == "family"
    assert e.hint == "Binomial targets must be 0 or 1. Use 'Gaussian' for continuous targets."
    assert glm.fitted is None
    glm.fit("y", x=["x"], family="poisson", link="log")
    before = glm.fitted
    with pytest.raises(ModelError) as err:
        glm.fit("y", x=["x"], family="gamma")
    assert err.value.detail == (
        "The target data violates the requirements for family 'gamma': contains non-positive values (<= 0)."
    )
    assert err.value.hint == "Gamma models require strictly positive targets." and err.value.got is None
    assert glm.fitted is before
    neg = Sample(df.with_columns(pl.col("y") - 1.5))
    with pytest.raises(ModelError, match="negative values"):
        neg.glm.fit("y", family="poisson")
    Sample(df.with_columns(pl.col("y") + 0.5)).glm.fit("y", family="poisson")
    # Booleans and 0.0/1.0 floats are binary.
    ok = pl.DataFrame({"y": [True, False, True, False, True], "x": [1.0, 2.0, 3.0, 2.5, 0.5]})
    Sample(ok).glm.fit("y", x=["x"], family="binomial")
    # With drop_nulls off a null response is reported among the non-binary values.
    nul = pl.DataFrame({"y": [1, 0, None, 1], "x": [1.0, 2.0, 3.0, 4.0]})
    with pytest.raises(ModelError) as err:
        Sample(nul).glm.fit("y", x=["x"], family="binomial", drop_nulls=False)
    assert err.value.got == [None]
    assert Sample(nul).glm.fit("y", x=["x"], family="binomial").stats.n == 3


def test_design_columns_first_of_several_and_used_as_covariate():
    rng = np.random.default_rng(4)
    n = 40
    df = pl.DataFrame(
        {
            "y": rng.normal(size=n),
            "st": np.repeat([1, 2], 20),
            "st2": ["q"] * n,
            "psu": np.tile(np.repeat([1, 2, 3, 4], 5), 2),
            "w": rng.uniform(1, 2, n),
        }
    )
    one = Sample(df, Design(stratum="st", psu="psu", wgt="w")).glm.fit("y", x=["st"])
    two = Sample(df, Design(stratum=("st", "st2"), psu="psu", wgt="w")).glm.fit("y", x=["st"])
    assert [c.se for c in one.coefs] == pytest.approx([c.se for c in two.coefs])
    assert one.stats.wald.df_den == 6.0  # eight PSUs in two strata


def test_zero_standard_error_and_exact_fit():
    m = Sample(pl.DataFrame({"y": [2.0, 2.0, 2.0, 2.0]})).glm.fit("y")
    st = m.stats
    # A perfect Gaussian fit: the log of a zero deviance is minus infinity.
    assert st.deviance == 0.0 and st.aic == -np.inf and st.bic == -np.inf and st.r_squared is None
    (c,) = m.coefs
    # An estimate of 2 known without error: t is infinite and p 0; a zero
    # estimate with a zero standard error has no test (NaN).
    assert c.se == 0.0 and c.wald.value == np.inf and c.wald.p_value == 0.0 and c.wald_adj.p_value == 0.0
    assert c.lci == c.uci == c.est == 2.0
    (z,) = Sample(pl.DataFrame({"y": [0.0, 0.0, 0.0]})).glm.fit("y").coefs
    assert z.est == z.se == 0.0 and np.isnan(z.wald.value) and np.isnan(z.wald.p_value)


def test_fpc_reaches_the_covariance(data):
    s = Sample(data, Design(stratum="st", psu="psu", wgt="w", pop_size="N_h"))
    m = s.glm.fit("y", x=["x1", Cat("g")])
    np.testing.assert_allclose([c.se for c in m.coefs], REF["gaussian_fpc"]["se"], rtol=1e-8)
    assert isinstance(s.glm, GLM) and s.glm.fitted is None


@pytest.mark.parametrize(
    "feats",
    [["area"], ["x", Cross("x", "area")], [Cross(Cat("g"), "area")], ["day"]],
    ids=["plain", "cross", "cross-with-cat", "date"],
)
def test_non_numeric_plain_feature_refused_before_fitting(feats, monkeypatch):
    import datetime as dt

    import orvan.regression.glm as glm_mod

    df = pl.DataFrame(
        {
            "y": [1.0, 2.0, 3.0, 4.0, 5.0, 6.5],
            "x": [1.0, 3.0, 2.0, 5.0, 4.0, 6.0],
            "area": ["urban", "rural"] * 3,
            "g": ["a", "b", "c"] * 2,
            "day": [dt.date(2024, 1, d) for d in range(1, 7)],
        }
    )
    glm = Sample(df).glm
    glm.fit("y", x=["x"])
    before = glm.fitted

    def _engine_must_not_run(*_, **__):  # pragma: no cover - reached only on failure
        raise AssertionError("engine reached")

    monkeypatch.setattr(glm_mod, "_fit_arrays", _engine_must_not_run)
    with pytest.raises(ModelError) as err:
        glm.fit("y", x=feats)
    e = err.value
    col = "day" if feats == ["day"] else "area"
    assert e.code == "NON_NUMERIC_FEATURE" and e.where == "GLM.fit"
    assert f"'{col}'" in e.detail and e.hint == f'Use Cat("{col}") to model it as a categorical variable.'
    assert glm.fitted is before


def test_numeric_like_plain_features_still_fit():
    df = pl.DataFrame(
        {
            "y": [1.0, 2.0, 3.0, 4.0, 5.0, 6.5, 2.0, 3.0],
            "i": [1, 3, 2, 5, 4, 6, 2, 1],
            "b": [True, False, True, True, False, False, True, False],
            "area": ["u", "r"] * 4,
        }
    )
    m = Sample(df).glm.fit("y", x=["i", "b", Cat("area")])
    assert [c.term for c in m.coefs] == ["_intercept_", "i", "b", "area_u"]
    # a missing column is named by the model's own error
    with pytest.raises(ModelError, match="'nope' are not in the data") as err:
        Sample(df).glm.fit("y", x=["nope"])
    assert err.value.code == "COLUMN_NOT_FOUND"


def test_stratum_correction_follows_stratum_ids_not_their_texts():
    # strata written 1..3 or as letters: the ids differ from the labels, the fit must not
    rng = np.random.default_rng(8)
    n = 240
    st = rng.integers(1, 4, n)
    base = pl.DataFrame(
        {
            "st": st,
            "p": rng.integers(0, 6, n) + 10 * st,
            "w": rng.uniform(1, 2, n),
            "x": rng.normal(0, 1, n),
            "y": rng.normal(0, 1, n),
            "N": (30 * st).astype(float),
        }
    )
    lettered = base.with_columns(pl.col("st").replace_strict({1: "c", 2: "a", 3: "b"}, return_dtype=pl.String))
    fits = [
        Sample(d, Design(stratum="st", psu="p", wgt="w", pop_size="N")).glm.fit("y", x=["x"]) for d in (base, lettered)
    ]
    se = [[c.se for c in f.coefs] for f in fits]
    np.testing.assert_allclose(se[0], se[1], rtol=1e-12)
    plain = Sample(base, Design(stratum="st", psu="p", wgt="w")).glm.fit("y", x=["x"])
    assert not np.allclose([c.se for c in plain.coefs], se[0])  # the correction applies
