"""Sample sizes and powers against textbook values computed in R (base qnorm/pnorm).

The R script and its stored numbers live in tests/reference/size_reference.{R,json}.
"""

import contextlib
import json
from pathlib import Path

import numpy as np
import pytest

from orvan import SampSize
from orvan.engine.size_and_power import power as P
from orvan.engine.size_and_power import size as S

REF = json.loads((Path(__file__).parents[1] / "reference" / "size_reference.json").read_text())


@pytest.mark.parametrize("case", REF["wald_prop"])
def test_wald_prop(case):
    assert S._wald_sample_size_prop(target=case["p"], half_ci=case["d"], alpha=case["alpha"]) == case["n"]


@pytest.mark.parametrize("case", REF["wald_mean"])
def test_wald_mean(case):
    assert S._wald_sample_size_mean(half_ci=case["d"], sigma=case["sigma"], alpha=case["alpha"]) == case["n"]


@pytest.mark.parametrize("case", REF["two_props"])
def test_two_props_equal_allocation(case):
    got = S._wald_sample_size_two_props(
        two_sides=True,
        epsilon=case["p2"] - case["p1"],
        prop_1=case["p1"],
        prop_2=case["p2"],
        delta=0.0,
        kappa=1.0,
        alpha=case["alpha"],
        power=case["power"],
    )
    assert got == (case["n"], case["n"])


@pytest.mark.parametrize("case", REF["two_means"])
def test_two_means_equal_variances(case):
    got = S._wald_sample_size_two_means(
        two_sides=True,
        epsilon=case["diff"],
        delta=0.0,
        sigma_1=case["sigma"],
        sigma_2=None,
        equal_var=True,
        alloc_ratio=None,
        alpha=case["alpha"],
        power=case["power"],
    )
    assert got == (case["n"], case["n"])


@pytest.mark.parametrize("case", REF["design_sizes"])
def test_sizes_under_a_design(case):
    # the design effect inside the variance, the finite population after it,
    # each step rounding its exact value up once
    calc = SampSize(pop_size=case["N"], deff=case["deff"], resp_rate=case["resp"])
    census = case["N"] > 0 and case["n"] >= case["N"]
    with pytest.warns(UserWarning, match="whole population") if census else contextlib.nullcontext():
        got = calc.estimate_prop(p=case["p"], moe=case["d"]).size
    assert (got.n0, got.n1_fpc, got.n2_deff, got.n) == (case["n0"], case["n1_fpc"], case["n2_deff"], case["n"])


@pytest.mark.parametrize("case", REF["one_sided_margin"])
def test_one_sided_margin_keeps_the_sign(case):
    got = S._wald_sample_size_two_props(
        two_sides=False,
        epsilon=case["p2"] - case["p1"],
        prop_1=case["p1"],
        prop_2=case["p2"],
        delta=case["delta"],
        kappa=1.0,
        alpha=case["alpha"],
        power=case["power"],
    )
    assert got == (case["n"], case["n"])
    calc = SampSize().compare_props(
        case["p1"], case["p2"], two_sides=False, delta=case["delta"], alpha=case["alpha"], power=case["power"]
    )
    assert calc.size.n == (case["n"], case["n"])


@pytest.mark.parametrize("case", REF["generic_power"])
def test_generic_and_one_mean_power(case):
    d, s, n, a = case["delta"], case["sigma"], case["n"], case["alpha"]
    assert P.calculate_power(True, d, s, n, a) == pytest.approx(case["two_sided"], rel=1e-10)
    one_sided = case["greater"] if d >= 0 else case["less"]
    assert P.calculate_power(False, d, s, n, a) == pytest.approx(one_sided, rel=1e-10)
    for tt in ("two-sided", "greater", "less"):
        key = tt.replace("-", "_")
        assert P.power_for_one_mean(0.0, d, s, n, tt, a) == pytest.approx(case[key], rel=1e-10, abs=1e-300)
        arr = P.power_for_one_mean(np.zeros(1), np.array([d]), np.array([s]), np.array([n]), tt, a)
        assert arr[0] == pytest.approx(case[key], rel=1e-10, abs=1e-300)


@pytest.mark.parametrize("case", REF["one_prop_power"])
def test_one_prop_power(case):
    p0, p1, n = case["p0"], case["p1"], case["n"]
    assert P.power_for_one_proportion(p0, p1, n) == pytest.approx(case["arcsin_two_sided"], rel=1e-10)
    assert P.power_for_one_proportion(p0, p1, n, testing_type="greater") == pytest.approx(
        case["arcsin_greater"], rel=1e-10
    )
    assert P.power_for_one_proportion(p0, p1, n, arcsin=False) == pytest.approx(case["plain_two_sided"], rel=1e-10)
    assert P.power_for_one_proportion(p0, p1, n, arcsin=False, testing_type="less") == pytest.approx(
        case["plain_less"], rel=1e-8
    )


@pytest.mark.parametrize("case", REF["two_props_power"])
def test_two_props_power(case):
    kw = dict(samp_size_a=case["na"], samp_size_b=case["nb"])
    for tt in ("two-sided", "greater", "less"):
        got = P.power_for_two_proportions(case["pa"], case["pb"], testing_type=tt, **kw)
        assert got == pytest.approx(case[tt.replace("-", "_")], rel=1e-10)
    arr = P.power_for_two_proportions(
        np.array([case["pa"]]),
        np.array([case["pb"]]),
        samp_size_a=np.array([float(case["na"])]),
        samp_size_b=np.array([float(case["nb"])]),
    )
    assert arr[0] == pytest.approx(case["two_sided"], rel=1e-10)
