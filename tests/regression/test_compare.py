"""Model comparison: dispatch, the coefficient and statistics frames, rendering."""

import io

import numpy as np
import polars as pl
import pytest
from rich.console import Console

from orvan import Sample
from orvan.core.containers import FDist
from orvan.core.terms import Cat
from orvan.evaluation import compare
from orvan.evaluation.compare import ModelComparison, compare_models
from orvan.regression import GLMPred
from orvan.regression.glm import GLMCoef, GLMFit, GLMStats


@pytest.fixture(scope="module")
def sample():
    rng = np.random.default_rng(9)
    n = 30
    return Sample(
        pl.DataFrame(
            {
                "y": rng.normal(size=n),
                "t1": rng.normal(size=n),
                "t2": rng.normal(size=n),
                "t3": rng.normal(size=n),
                "g": rng.choice(["a", "b"], n),
            }
        )
    )


def _render(obj):
    console = Console(file=io.StringIO(), width=120, force_terminal=False)
    console.print(obj)
    return console.file.getvalue()


def test_dispatch_errors(sample, capsys):
    m = sample.glm.fit("y", x=["t1"])
    for empty in ([], ()):
        with pytest.raises(ValueError, match="^No objects provided to compare.$"):
            compare(empty)
    with pytest.raises(TypeError, match="^Cannot compare mixed types. All objects must be GLM instances.$"):
        compare([m, m.fitted])
    with pytest.raises(NotImplementedError, match="^No comparison logic implemented for type 'GLMFit'$"):
        compare([m.fitted, m])
    with pytest.raises(TypeError, match="^All objects must be GLMPred instances.$"):
        compare([GLMPred(), m])
    # Placeholders say so instead of returning nothing.
    for objs, what in (
        ([GLMPred(), GLMPred()], "^Comparing predictions is not implemented yet"),
        ([np.zeros(2), "x"], "^Comparing arrays is not implemented yet"),
        ([[1], [2]], "^Comparing arrays is not implemented yet"),
        ([np.array([1.0, 2.0]), np.array([1.5, 2.5])], "^Comparing arrays is not implemented yet"),
    ):
        with pytest.raises(NotImplementedError, match=what):
            compare(objs)
    assert capsys.readouterr().out == ""
    with pytest.raises(NotImplementedError, match="type 'int'"):
        compare([1, 2])
    with pytest.raises(TypeError):
        compare([m, m], metrics=("n",), other=1)


def test_frames_union_of_terms_and_unfitted_models(sample):
    a = sample.glm.fit("y", x=["t1", "t2"])
    b = sample.glm.fit("y", x=["t1", "t3", "t2"])
    unfitted = sample.glm
    cmp = compare([a, b, unfitted])
    assert repr(cmp) == "<ModelComparison: 3 models>"
    assert cmp.names == ["Model 1", "Model 2", "Model 3"]
    assert cmp.coefs["term"].to_list() == ["_intercept_", "t1", "t2", "t3"]
    assert cmp.coefs.columns[:3] == ["term", "Model 1_est", "Model 1_se"]
    assert cmp.coefs["Model 1_est"][3] is None
    assert cmp.coefs["Model 3_est"].null_count() == 4
    assert cmp.coefs["Model 2_se"][1] == pytest.approx(b.coefs[1].se)
    assert cmp.stats["stat"].to_list() == ["n", "aic", "bic", "r_squared_adj"]
    assert cmp.stats["Model 3"].null_count() == 4
    assert cmp.stats["Model 1"][1] == pytest.approx(a.stats.aic)
    text = _render(cmp)
    assert "Aic" in text and "R Squared Adj" in text and " 30 " in text and "-" in text
    with pytest.raises(ValueError, match=r"^Length of 'names' \(1\) must match length of 'models' \(2\).$"):
        compare([a, b], names=["only"])
    c = compare([a, b], metrics=["aic", "nope"])
    assert c.stats["stat"].to_list() == ["aic", "nope"] and c.stats.row(1) == ("nope", None, None)


def test_compare_models_directly_and_shared_labels(sample):
    empty = compare_models([], None)
    assert empty.coefs.columns == ["term"] and empty.coefs.height == 0
    assert empty.stats.columns == ["stat"] and empty.stats.height == 4
    assert repr(empty) == "<ModelComparison: 0 models>"
    a = sample.glm.fit("y", x=["t1"])
    b = sample.glm.fit("y", x=[Cat("g")])
    same = compare([a, b], names=["m", "m"])
    assert same.coefs.columns == ["term", "m_est", "m_se"]
    assert same.coefs["m_est"][1] == pytest.approx(a.coefs[1].est)  # only a has t1
    assert same.coefs["m_est"][0] == pytest.approx(b.coefs[0].est)  # b overwrites the intercept
    only_unfitted = compare([sample.glm])
    assert only_unfitted.coefs.height == 0 and "Term" in _render(only_unfitted)


def test_printing_a_comparison_shows_its_table(sample, monkeypatch):
    a = sample.glm.fit("y", x=["t1"])
    b = sample.glm.fit("y", x=["t1", "t2"])
    cmp = a.compare(b)
    text = str(cmp)
    lines = text.splitlines()
    assert lines[0].split() == ["Term", "Current", "Model", "1"]
    assert "\x1b[" not in text and "<ModelComparison" not in text
    # each term's estimate over its standard error, then the statistics; "-" where a model has no such term
    t2 = next(i for i, line in enumerate(lines) if line.split()[:1] == ["t2"])
    assert lines[t2].split()[1:] == ["-", f"{b.coefs[2].est:.5f}"]
    assert lines[t2 + 1].split() == [f"({b.coefs[2].se:.5f})"]
    assert next(line for line in lines if line.split()[:1] == ["N"]).split() == ["N", "30", "30"]
    # without Rich: the same cells in a plain layout
    import orvan.ui.shims as shims

    def no_rich(*_args, **_kwargs):
        raise ImportError("rich")

    monkeypatch.setattr(shims, "record", no_rich)
    plain = str(cmp).splitlines()
    assert [line.split() for line in plain if line.strip()] == [line.split() for line in lines if line.strip()]


def test_glm_compare_names_and_rendering(sample):
    a = sample.glm.fit("y", x=["t1"])
    assert a.compare(sample.glm.fit("y")).names == ["Current", "Model 1"]
    assert a.compare([a, a]).names == ["Current", "Model 1", "Model 2"]
    assert a.compare([]).names == ["Current"]
    assert a.compare(a, names=["x", "y"]).names == ["x", "y"]
    with pytest.raises(TypeError):
        a.compare(5)

    # Fixed numbers: an estimate of 0.5 over (0.25), an integral AIC without decimals.
    stats = GLMStats(
        n=250,
        wald=FDist(df_num=1, df_den=9, value=1.0, p_value=0.3),
        wald_adj=FDist(df_num=1, df_den=9, value=1.0, p_value=0.3),
        scale=1.0,
        deviance=2.0,
        aic=1200.0,
        bic=1201.25,
        r_squared_adj=None,
    )
    fit = GLMFit(
        y="y",
        family="Gaussian",
        link="identity",
        stats=stats,
        coefs=[GLMCoef(term="t[1]", est=0.5, se=0.25, lci=0.0, uci=1.0)],
    )
    m = sample.glm
    m.fitted = fit
    text = _render(compare([m], names=["A"]))
    assert "0.50000" in text and "(0.25000)" in text and "t[1]" in text
    assert "1200 " in text and "1201.25000" in text and " 250 " in text
    assert isinstance(compare([m]), ModelComparison)
