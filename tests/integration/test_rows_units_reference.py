"""Designs without PSUs against R's survey package (ids = ~1): tables and their
Rao-Scott test, t-tests over the whole sample and by domain, and GLMs, with
strata or without, with a population size or without.

tests/reference/rows_units_reference.R generated rows_units_reference.json and
rows_units_data.csv (survey 4.1.1). R's svyttest reports degf - 1 degrees of
freedom and the second level minus the first; orvan takes degf and the first
level minus the second.
"""

import json
import math
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample, TableUnits

REF_DIR = Path(__file__).resolve().parents[1] / "reference"
REF = json.loads((REF_DIR / "rows_units_reference.json").read_text())
DATA = pl.read_csv(REF_DIR / "rows_units_data.csv")
DESIGNS = {
    "strata": Design(stratum="st", wgt="w"),
    "strata_fpc": Design(stratum="st", wgt="w", pop_size="N"),
    "weights": Design(wgt="w"),
    "weights_fpc": Design(wgt="w", pop_size="N0"),
}
RTOL = 1e-9


@pytest.fixture(scope="module", params=list(DESIGNS))
def case(request):
    return Sample(DATA, DESIGNS[request.param]), REF[request.param]


def test_table_cells_and_test(case):
    s, ref = case
    props = s.categorical.tabulate("r", "c")
    np.testing.assert_allclose([e.est for e in props.estimates], ref["cells"]["est"], rtol=RTOL)
    np.testing.assert_allclose([e.se for e in props.estimates], ref["cells"]["se"], rtol=RTOL)
    counts = s.categorical.tabulate("r", "c", units=TableUnits.COUNT)
    np.testing.assert_allclose([e.se for e in counts.estimates], ref["counts"]["se"], rtol=RTOL)
    f = props.stats.pearson_adj
    want = ref["chisq"]
    np.testing.assert_allclose(
        [f.value, f.df_num, f.df_den, f.p_value],
        [want["value"], want["df_num"], want["df_den"], want["p_value"]],
        rtol=1e-7,
    )


def test_two_group_ttest(case):
    s, ref = case
    t = s.categorical.ttest("y", group="g")[0]
    np.testing.assert_allclose([e.est for e in t.estimates], ref["groups"]["est"], rtol=RTOL)
    cov = np.asarray(ref["groups"]["cov"])
    np.testing.assert_allclose([e.se for e in t.estimates], np.sqrt(np.diag(cov)), rtol=RTOL)
    assert t.stats.equal_var.value == pytest.approx(-ref["ttest"], rel=RTOL)
    assert t.stats.equal_var.df == ref["degf"]


def test_ttests_by_domain(case):
    s, ref = case
    # with groups: R's cells vary the domain fastest
    want = ref["domain_groups"]
    cell = {name: k for k, name in enumerate(want["names"])}
    cov = np.asarray(want["cov"])
    tests = s.categorical.ttest("y", group="g", by="d")
    assert [t.estimates[0].by_level for t in tests] == ["p", "q", "s", "t"]
    for t, degf in zip(tests, ref["domain_degf"], strict=True):
        d = t.estimates[0].by_level
        k1, k2 = cell[f"{d}.a"], cell[f"{d}.b"]
        assert [e.est for e in t.estimates] == pytest.approx([want["est"][k1], want["est"][k2]], rel=RTOL)
        se_diff = math.sqrt(cov[k1, k1] + cov[k2, k2] - 2 * cov[k1, k2])
        diff = want["est"][k1] - want["est"][k2]
        assert t.stats.equal_var.value == pytest.approx(diff / se_diff, rel=RTOL)
        assert t.stats.equal_var.df == degf
    # one group per domain
    one = s.categorical.ttest("y", mean_h0=30, by="d")
    np.testing.assert_allclose([t.estimates[0].est for t in one], ref["domains"]["est"], rtol=RTOL)
    np.testing.assert_allclose(
        [t.estimates[0].se for t in one], np.sqrt(np.diag(np.asarray(ref["domains"]["cov"]))), rtol=RTOL
    )
    assert [t.stats.df for t in one] == ref["domain_degf"]


@pytest.mark.parametrize("family", ["gaussian", "logistic"])
def test_glm(case, family):
    s, ref = case
    fit = s.glm.fit("y", x=["z", "x"]) if family == "gaussian" else s.glm.fit("yb", x=["z", "x"], family="binomial")
    coefs = fit.coefs
    names = ["_intercept_", "z", "x"]
    got = {c.term: c for c in coefs}
    np.testing.assert_allclose([got[n].est for n in names], ref[family]["est"], rtol=1e-7)
    np.testing.assert_allclose([got[n].se for n in names], ref[family]["se"], rtol=1e-7)
