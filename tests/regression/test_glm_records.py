"""GLM result records, the GLM namespace and their renderings."""

import io
import re
import sys

import polars as pl
import pytest
from rich.console import Console

import orvan.regression.glm as glm_mod
from orvan import Sample
from orvan.core.containers import FDist, TDist
from orvan.errors import ModelError
from orvan.regression import GLM, GLMFit, GLMPred
from orvan.regression.glm import GLMCoef, GLMStats, _fmt_p, _fmt_smart, _resolve_width_for

F = FDist(df_num=2.0, df_den=10.0, value=3.5, p_value=0.07)
T = TDist(df=10.0, value=2.0, p_value=0.0734)


def _stats(**kw):
    base = dict(n=250, wald=F, wald_adj=F, scale=1.0, deviance=12.5)
    return GLMStats(**{**base, **kw})


def _fit(coefs=None, **kw):
    if coefs is None:
        coefs = [
            GLMCoef(term="_intercept_", est=0.5, se=0.25, lci=0.0, uci=1.0, wald=T, wald_adj=T),
            GLMCoef(
                term="x[bold]",
                est=-1.25,
                se=0.1,
                lci=-1.5,
                uci=-1.0,
                wald=TDist(df=10.0, value=-12.5, p_value=0.0004),
                wald_adj=T,
            ),
        ]
    return GLMFit(y="y", family="Gaussian", link="identity", stats=_stats(**kw), coefs=coefs)


@pytest.fixture
def fitted():
    df = pl.DataFrame({"y": [1.0, 2.0, 4.0, 3.0, 5.0, 4.5], "x": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})
    return Sample(df).glm.fit("y", x=["x"])


def test_records_conversions_and_immutability():
    fit = _fit(aic=10.0, iterations=2)
    d = fit.to_dict()
    assert list(d) == ["y", "family", "link", "stats", "coefs"]
    assert list(d["stats"]) == [
        "n",
        "wald",
        "wald_adj",
        "scale",
        "deviance",
        "aic",
        "bic",
        "r_squared",
        "r_squared_adj",
        "iterations",
    ]
    assert d["stats"]["wald"] == {"df_num": 2.0, "df_den": 10.0, "value": 3.5, "p_value": 0.07}
    assert d["coefs"][0]["wald"] == {"df": 10.0, "value": 2.0, "p_value": 0.0734}
    assert GLMCoef(term="a", est=1, se=1, lci=0, uci=2).to_dict()["wald_adj"] is None
    frame = fit.to_polars()
    assert frame.columns == [
        "term",
        "estimate",
        "std_err",
        "conf_low",
        "conf_high",
        "statistic",
        "p_value",
        "df",
        "adj_statistic",
        "adj_p_value",
        "adj_df",
    ]
    assert frame["term"].dtype == pl.String and frame["adj_df"].dtype == pl.Float64
    with pytest.raises(AttributeError):
        fit.y = "z"
    with pytest.raises(TypeError):
        GLMStats(n=1, wald=F, scale=1.0, deviance=0.0)
    with pytest.raises(TypeError):
        GLMPred(1)
    assert GLMPred() == GLMPred()
    a = GLMFit(y="y", family="G", link="identity", stats=_stats())
    b = GLMFit(y="y", family="G", link="identity", stats=_stats())
    assert a.coefs == [] and a.coefs is not b.coefs
    assert a.to_polars().shape == (0, 0) and a.to_dict()["coefs"] == []


def test_to_polars_missing_tests():
    plain = [GLMCoef(term="a", est=1.0, se=0.5, lci=0.0, uci=2.0)]
    frame = _fit(plain).to_polars()
    assert frame.columns == ["term", "estimate", "std_err", "conf_low", "conf_high", "statistic", "p_value", "df"]
    assert frame["statistic"].dtype == pl.Null
    mixed = plain + [GLMCoef(term="b", est=1.0, se=0.5, lci=0.0, uci=2.0, wald=T, wald_adj=T)]
    frame = _fit(mixed).to_polars()
    assert frame.width == 11 and frame["adj_df"].to_list() == [None, 10.0]


@pytest.mark.parametrize(
    "x, text",
    [
        (None, "-"),
        (0, "0.0000"),
        (-0.0, "0.0000"),
        (1000000, "1.0000e+06"),
        (999999.5, "999999.5000"),
        (0.0001, "0.0001"),
        (0.00005, "5.0000e-05"),
        (-2.5, "-2.5000"),
        (float("nan"), "nan"),
        (float("-inf"), "-inf"),
    ],
)
def test_fmt_smart(x, text):
    assert _fmt_smart(x) == text


def test_fmt_p():
    assert _fmt_p(0.0004) == "<0.001" and _fmt_p(0.001) == "0.0010" and _fmt_p(0.05) == "0.0500"
    assert _fmt_p(0.2, small=0.05) == "0.2000" and _fmt_p(0.01, small=0.05) == "<0.05"


def test_fit_rendering(console_env, strip_ansi):
    fit = _fit(aic=None, r_squared=0.25, iterations=3)
    text = strip_ansi(str(fit))
    assert "GLM: Gaussian, identity link (the default)" in text and "Modeling: y" in text
    assert re.search(r"Design df +10\.0", text) and "Df Residuals" not in text and "AIC" in text
    assert "R-squared" in text and "0.25000" in text and "Iterations" in text
    assert "F-stat (adj)" in text and "3.50000" in text and "0.0700" in text
    # Data-derived text is not read as markup.
    assert "x[bold]" in text and "<0.001" in text and "-12.50000" in text
    assert max(len(line) for line in text.splitlines()) <= 88
    no_r2 = strip_ansi(str(_fit(iterations=0)))
    assert "R-squared" not in no_r2 and "Iterations" not in no_r2
    assert strip_ansi(str(_fit([]))) == "Empty GLM Model"

    # p < 0.05 in bold red; 0.05 exactly unstyled.
    console = Console(file=io.StringIO(), width=100, force_terminal=True, color_system="standard")
    console.print(
        _fit([GLMCoef(term="a", est=1.0, se=0.5, lci=0.0, uci=2.0, wald=TDist(df=1.0, value=2.0, p_value=0.05))])
    )
    out = console.file.getvalue()
    assert "0.0500" in out and "\x1b[1;31m0.0500" not in out
    console = Console(file=io.StringIO(), width=100, force_terminal=True, color_system="standard")
    console.print(
        _fit([GLMCoef(term="a", est=1.0, se=0.5, lci=0.0, uci=2.0, wald=TDist(df=1.0, value=2.0, p_value=0.0499))])
    )
    assert "\x1b[1;31m0.0499" in console.file.getvalue()


def test_rendering_fallbacks(console_env, strip_ansi, monkeypatch):
    fit = _fit()
    monkeypatch.setattr(glm_mod, "_ui_module", lambda: None)
    text = strip_ansi(str(fit))
    assert "GLM: Gaussian, identity link (the default)" in text.splitlines()[0]
    monkeypatch.setitem(sys.modules, "rich.console", None)
    assert str(fit) == "GLMFit(n=250, family=Gaussian)"


def test_width_resolution(console_env, strip_ansi, fitted):
    console_env.setenv("ORVAN_PRINT_WIDTH", "100")
    assert _resolve_width_for(_fit()) == 100
    console_env.setenv("ORVAN_PRINT_WIDTH", "20")
    assert _resolve_width_for(_fit()) == 88
    console_env.delenv("ORVAN_PRINT_WIDTH")
    fitted.set_print_width(60)
    assert max(len(line) for line in strip_ansi(str(fitted)).splitlines()) <= 60
    try:
        GLM.set_default_print_width(100)
        other = Sample(pl.DataFrame({"y": [1.0, 2.0, 3.0]})).glm
        assert _resolve_width_for(other) == 100 and _resolve_width_for(fitted) == 60
    finally:
        GLM.set_default_print_width(None)


def test_namespace_state_and_errors(fitted):
    glm = Sample(pl.DataFrame({"y": [1.0, 2.0, 3.0]})).glm
    assert repr(glm) == str(glm) == "<GLM: Unfitted>"
    # Each refusal names what was read or called, and says to keep the fitted model.
    for name, access in [
        ("coefs", lambda: glm.coefs),
        ("stats", lambda: glm.stats),
        ("to_dict", glm.to_dict),
        ("to_polars", glm.to_polars),
        ("predict", glm.predict),
    ]:
        with pytest.raises(ModelError) as err:
            access()
        assert err.value.where == f"GLM.{name}" and err.value.code == "MODEL_NOT_FITTED"
        assert err.value.detail == f"Cannot call '{name}' because the model has not been fitted yet."
        assert "sample.glm.fit(" in err.value.hint and f"model.{name}" in err.value.hint
    with pytest.raises(AttributeError):
        glm.other = 1
    assert repr(fitted) == "<GLM: Fitted Gaussian (identity) on y 'y'>"
    with pytest.raises(
        NotImplementedError, match=r"^GLM.predict is not implemented yet; the coefficients are in .coefs"
    ):
        fitted.predict(pl.DataFrame({"x": [5.0]}))
    assert fitted.coefs is fitted.fitted.coefs and fitted.to_polars().height == 2
    assert fitted.to_dict() == fitted.fitted.to_dict()

    assert glm.set_print_width(21) is glm and glm._print_width == 21
    assert glm.set_print_width(99.9)._print_width == 99
    assert glm.set_print_width(None)._print_width is None
    with pytest.raises(ValueError, match="^print width must be > 20 characters.$"):
        glm.set_print_width(20)
    with pytest.raises(TypeError, match="print width must be int or None; got 'wide'$") as err:
        glm.set_print_width("wide")
    assert isinstance(err.value.__cause__, ValueError)
    with pytest.raises(ValueError, match="^class print width must be > 20 characters.$"):
        GLM.set_default_print_width(True)
    assert GLM.PRINT_WIDTH is None


def test_rich_forms(fitted):
    console = Console(file=io.StringIO(), width=80, force_terminal=False)
    console.print(Sample(pl.DataFrame({"y": [1.0, 2.0]})).glm)
    assert console.file.getvalue().strip() == "GLM (Unfitted)"
    console = Console(file=io.StringIO(), width=80, force_terminal=False)
    console.print(fitted)
    assert "GLM: Gaussian, identity link (the default)" in console.file.getvalue()


def test_fitted_str_uses_rich(fitted, console_env):
    text = str(fitted)
    assert "_intercept_" in text and "Observations" in text and "─" in text and "\x1b" not in text
