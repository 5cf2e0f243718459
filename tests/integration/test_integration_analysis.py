"""The analysis road through ``Sample`` on the household survey, against R's
survey package (tests/reference/integration_analysis_reference.R)."""

import json
import re
from pathlib import Path

import numpy as np
import polars as pl
import pytest
from rich.console import Console
from scipy import stats

from orvan import Cat, Design, Sample

# Samples with singleton strata, null design values or negative weights are built here on purpose.
pytestmark = pytest.mark.design_warnings

ROOT = Path(__file__).resolve().parents[2]
REF = json.loads((ROOT / "tests/reference/integration_analysis_reference.json").read_text())
NPOP = {"Coast": 12, "Delta": 20, "Highlands": 18, "Lakes": 15, "Plains": 10, "Valley": 9}
DESIGN = Design(stratum="region", psu="village", wgt="weight")


@pytest.fixture(scope="module")
def households() -> pl.DataFrame:
    data = pl.read_csv(ROOT / "examples/household_survey.csv")
    return data.with_columns(pl.col("region").replace_strict(NPOP).alias("npsu"))


def _single(data: pl.DataFrame) -> pl.DataFrame:
    """Coast keeps its first village only: a stratum of one PSU."""
    return data.filter(~((pl.col("region") == "Coast") & (pl.col("village") > 1)))


def _sample(name: str, data: pl.DataFrame) -> Sample:
    if name == "base":
        return Sample(data, DESIGN)
    if name == "fpc":
        return Sample(data, Design(stratum="region", psu="village", wgt="weight", pop_size="npsu"))
    if name == "nostrat":
        return Sample(data, Design(psu=("region", "village"), wgt="weight"))
    if name == "multi":
        return Sample(data, Design(stratum=("region", "area"), psu="village", wgt="weight"))
    if name == "certainty":
        return Sample(_single(data), DESIGN).singleton.certainty()
    if name == "skip":
        return Sample(_single(data), DESIGN).singleton.skip()
    if name == "combine":
        # Coast's village renumbered 7 so that it stays a PSU of its own in Delta.
        single = _single(data).with_columns(
            pl.when(pl.col("region") == "Coast").then(7).otherwise(pl.col("village")).alias("village")
        )
        return Sample(single, DESIGN).singleton.combine({"region": {"Coast": "Delta"}})
    raise AssertionError(name)


DESIGNS = list(REF)


def _close(got, expected, rtol=1e-7):
    np.testing.assert_allclose(np.asarray(got, float), np.asarray(expected, float), rtol=rtol, atol=1e-12)


@pytest.mark.parametrize("name", DESIGNS)
def test_tables_match_r(households, name):
    ref = REF[name]
    sample = _sample(name, households)
    one = sample.categorical.tabulate("employment")
    _close([c.est for c in one.estimates], ref["employment"]["est"])
    _close([c.se for c in one.estimates], ref["employment"]["se"])

    two = sample.categorical.tabulate("employment", "area")
    cells = {f"{c.rowvar}__{c.colvar}": c for c in two.estimates}
    names = ref["cells"]["names"]
    _close([cells[k].est for k in names], ref["cells"]["est"])
    _close([cells[k].se for k in names], ref["cells"]["se"])
    f = two.stats.pearson_adj
    chi = ref["chisq"]
    _close([f.value, f.df_num], [chi["value"], chi["df_num"]])
    # svychisq's denominator is df_num times the design degrees of freedom.
    _close(f.df_den, chi["df_num"] * ref["df_orvan"])
    _close(f.p_value, stats.f.sf(chi["value"], chi["df_num"], chi["df_num"] * ref["df_orvan"]))


@pytest.mark.parametrize("name", DESIGNS)
def test_mean_ttests_match_r(households, name):
    ref = REF[name]
    sample = _sample(name, households)
    est = sample.estimation.mean("income", deff=True).estimates[0]
    _close([est.est, est.se, est.deff], [ref["income"]["est"], ref["income"]["se"], ref["income"]["deff"]])

    one = sample.categorical.ttest("income", mean_h0=20000).items[0]
    _close([one.estimates[0].est - 20000, one.stats.value], [ref["ttest_one"]["est"], ref["ttest_one"]["t"]])
    assert one.stats.df == ref["df_orvan"]

    two = sample.categorical.ttest("income", group="area").items[0]
    means = {e.group_level: e.est for e in two.estimates}
    _close(means["urban"] - means["rural"], ref["ttest_two"]["diff"])
    # orvan tests rural - urban; R urban - rural
    _close(-two.stats.unequal_var.value, ref["ttest_two"]["t"])


MODELS = [
    ("glm_gaussian", dict(y="income", x=["hh_size", Cat("area")], family="gaussian")),
    ("glm_binomial", dict(y="owns_home", x=["hh_size", Cat("area")], family="binomial")),
    ("glm_poisson", dict(y="hh_size", x=[Cat("area")], family="poisson", link="log")),
]


@pytest.mark.parametrize("name", DESIGNS)
@pytest.mark.parametrize("key,model", MODELS, ids=[m[0] for m in MODELS])
def test_glms_match_r(households, name, key, model):
    """Several stratum or PSU columns, the certainty PSU and strata of one PSU
    all reach the GLM's covariance as they reach the other estimators'."""
    ref = REF[name][key]
    model = dict(model)
    fit = _sample(name, households).glm.fit(model.pop("y"), **model)
    _close([c.est for c in fit.coefs], ref["est"], rtol=1e-6)
    _close([c.se for c in fit.coefs], ref["se"], rtol=1e-6)


def test_certainty_repair_keeps_rows_in_tables_and_ttests(households):
    """The certainty PSU column is null outside the repaired stratum: neither a
    refusal nor a dropped row."""
    sample = _sample("certainty", households)
    kept = sample.categorical.tabulate("employment", drop_nulls=True)
    full = sample.categorical.tabulate("employment")
    assert [c.est for c in kept.estimates] == [c.est for c in full.estimates]
    n_rows = _single(households).height
    a = sample.categorical.ttest("income", drop_nulls=True).items[0]
    b = sample.categorical.ttest("income").items[0]
    assert a.estimates[0].se == b.estimates[0].se
    assert a.stats.df == b.stats.df == REF["certainty"]["df"]
    assert n_rows == 275


def test_nulls_in_analysed_columns_still_screened(households):
    data = households.with_columns(
        pl.when(pl.col("household").str.ends_with("5")).then(None).otherwise(pl.col("employment")).alias("employment")
    )
    sample = Sample(data, DESIGN)
    with pytest.raises(ValueError, match="employment"):
        sample.categorical.tabulate("employment")
    table = sample.categorical.tabulate("employment", drop_nulls=True)
    assert sum(c.est for c in table.estimates) == pytest.approx(1.0)


_ANSI = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]")


def _render(obj, width: int) -> str:
    console = Console(width=width, record=True, color_system=None, force_terminal=False)
    console.print(obj)
    return console.export_text()


@pytest.mark.parametrize("column", ["owns_home", "owner"])
def test_ttest_rendering_shows_falsy_group_levels(households, column, console_env):
    data = households.with_columns((pl.col("owns_home") == 1).alias("owner"))
    result = Sample(data, DESIGN).categorical.ttest("income", group=column)
    first = "0" if column == "owns_home" else "False"
    for text in (_render(result, 120), _ANSI.sub("", str(result))):
        rows = [ln for ln in text.splitlines() if re.match(rf"^\W*{column}\s", ln)]
        assert len(rows) == 2
        assert re.match(rf"^\W*{column}\s+{first}\s", rows[0]), rows[0]


def test_describe_never_drops_digits_on_a_narrow_console(households, console_env):
    result = Sample(households, DESIGN).describe(weighted=True)
    wide = _render(result, 300)
    narrow = _render(result, 88)
    assert "16388" in wide  # the income median, whole in the wide form

    def count(s):
        return sum(ch.isdigit() for ch in s.split("generated_at")[1].split("\n", 1)[1])

    assert count(narrow) == count(wide)
