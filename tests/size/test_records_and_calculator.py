import msgspec
import numpy as np
import pytest

import orvan
import orvan.size
from orvan.core.enumerations import OnePropSizeMethod, PopParam, PropVarMode, TwoPropsSizeMethod
from orvan.size import SampSize, SampSizeConfigs, TargetMean, TargetProp, TargetTwoMeans, TargetTwoProps
from orvan.size.base import _CHUNK_RE, Size

# --- records -------------------------------------------------------------------


def test_record_defaults_and_freezing():
    s = Size()
    assert (s.stratum, s.n0, s.n1_fpc, s.n2_deff, s.n) == (None, 0, None, None, 0)
    assert type(s.n0) is int
    c = SampSizeConfigs()
    assert (c.stratified, c.pop_size, c.deff, c.resp_rate, c.alloc_unit) == (False, None, 1.0, 1.0, 1)
    assert type(c.alloc_unit) is int and type(c.deff) is float
    c.deff = 2.0
    with pytest.raises(AttributeError):
        s.n = 5
    assert TargetProp(0.5, 0.05).alpha == 0.05
    with pytest.raises(TypeError):
        TargetProp(0.5)
    for rec in (TargetTwoProps(0.3, 0.4), TargetTwoMeans(1, 2)):
        assert (rec.alloc_ratio, rec.alpha, rec.power) == (1.0, 0.05, 0.8)
    assert Size(stratum=3).stratum == 3


def test_record_tags_are_distinct():
    recs = [TargetProp(0.5, 0.05), TargetMean(1, 1), TargetTwoProps(0.1, 0.2), TargetTwoMeans(1, 2), Size()]
    tags = [msgspec.to_builtins(r)["type"] for r in recs]
    assert tags[:3] == ["prop", "mean", "two_prop"] and tags[4] == "size"
    assert len(set(tags)) == 5


def test_chunk_re_and_exports():
    assert _CHUNK_RE.split("region10") == ["region", "10", ""]
    assert _CHUNK_RE.split("10a") == ["", "10", "a"]
    assert _CHUNK_RE.split("abc") == ["abc"]
    names = ["SampSize", "SampSizeConfigs", "Target", "TargetMean", "TargetProp", "TargetTwoMeans", "TargetTwoProps"]
    assert orvan.size.__all__ == names
    for n in names:
        assert getattr(orvan, n) is getattr(orvan.size, n)


# --- construction --------------------------------------------------------------


def test_default_calculator():
    s = SampSize()
    assert s.configs == SampSizeConfigs()
    assert s.param is None and s.size is None and s.target is None
    with pytest.raises(AttributeError):
        s.extra = 1


@pytest.mark.parametrize("kw", [dict(deff={"a": 1.2}), dict(pop_size={"a": 5}, n_strata=3)])
def test_unstratified_refuses_mappings(kw):
    with pytest.raises(ValueError, match="must be scalar when stratified=False"):
        SampSize(**kw)


@pytest.mark.parametrize("n_strata", [None, 0, -2])
def test_stratified_needs_strata(n_strata):
    with pytest.raises(ValueError, match="n_strata must be a positive integer"):
        SampSize(stratified=True, n_strata=n_strata)


def test_stratified_configurations():
    c = SampSize(stratified=True, n_strata=3, deff=1.5).configs
    assert c.stratified is True
    assert c.deff == {0: 1.5, 1: 1.5, 2: 1.5} and c.resp_rate == {0: 1.0, 1: 1.0, 2: 1.0}
    assert c.alloc_unit == {0: 1, 1: 1, 2: 1} and c.pop_size == {0: None, 1: None, 2: None}
    c = SampSize(pop_size={10: 500, 20: 800}, deff=2, stratified=True, n_strata=-7).configs
    assert c.deff == {10: 2, 20: 2} and c.resp_rate == {10: 1.0, 20: 1.0} and c.alloc_unit == {10: 1, 20: 1}
    c = SampSize(deff={"b": 1.2, "a": 1.4}, stratified=1).configs
    assert c.stratified is True and c.pop_size is None and list(c.resp_rate) == ["b", "a"]


def test_stratified_construction_errors():
    with pytest.raises(ValueError, match=r"Keys of 'deff' do not match 'pop_size'\. missing: \['b'\]"):
        SampSize(pop_size={"a": 10, "b": 20}, deff={"a": 1.5}, stratified=True)
    with pytest.raises(
        ValueError, match=r"^Keys of 'deff' do not match 'pop_size'\. missing: \[1, 'a'\]; extra: \['b'\]$"
    ):
        SampSize(pop_size={1: 10, "a": 20}, deff={"b": 1.0}, stratified=True)
    with pytest.raises(ValueError, match="Argument 'pop_size' is an empty mapping."):
        SampSize(pop_size={}, stratified=True)
    with pytest.raises(TypeError):
        SampSize(stratified=True, n_strata=3.0)
    with pytest.raises(TypeError):
        SampSize(stratified=True, n_strata="3")
    for bad in (float("nan"), True):
        with pytest.raises(TypeError, match="^n_strata must be a positive integer; got"):
            SampSize(stratified=True, n_strata=bad)
    with pytest.raises(ValueError, match="n_strata must be a positive integer .*; got 0$"):
        SampSize(stratified=True, n_strata=0)
    assert [
        z.stratum for z in SampSize(stratified=True, n_strata=np.int64(2)).estimate_prop({0: 0.5, 1: 0.5}, 0.05).size
    ] == [0, 1]
    SampSize(n_strata="ignored")


# --- one proportion and one mean -----------------------------------------------------


def test_estimate_prop_worked_example():
    s = SampSize(pop_size=1000, deff=1.5, resp_rate=0.8)
    assert s.estimate_prop(0.5, 0.05) is s
    # 1.5 * 385 = 577.5 units of variance, 577.5 / (1 + 576.5/1000) = 366.3, / 0.8 = 458.75
    assert s.size == Size(stratum=None, n0=385.0, n1_fpc=279.0, n2_deff=367.0, n=459.0)
    assert s.param is PopParam.PROP
    assert SampSize().estimate_prop(0.5, 0.05).size == Size(n0=385.0, n1_fpc=385.0, n2_deff=385.0, n=385.0)
    assert SampSize().estimate_prop(0.5, 0.05, method=OnePropSizeMethod.FLEISS).size.n0 == 401.0


@pytest.mark.parametrize(
    "method, n", [(OnePropSizeMethod.WALD, 139.0), (OnePropSizeMethod.FLEISS, 216.0), ("Fleiss", 216.0)]
)
def test_estimate_prop_methods(method, n):
    assert SampSize().estimate_prop(0.1, 0.05, method=method).size.n == n


@pytest.mark.parametrize(
    "method", [OnePropSizeMethod.WILSON, OnePropSizeMethod.AGRESTI_COULL, OnePropSizeMethod.CLOPPER_PEARSON]
)
def test_estimate_prop_refused_methods(method):
    s = SampSize().estimate_prop(0.5, 0.05)
    before = s.size
    with pytest.raises(ValueError, match=f"^Invalid method: {method.value}$"):
        s.estimate_mean(10, 2, method=method)
    with pytest.raises(ValueError, match=f"^Invalid method: {method.value}$"):
        s.estimate_prop(0.5, 0.05, method=method)
    assert s.size is before and s.param is PopParam.PROP


def test_estimate_mean():
    s = SampSize().estimate_mean(10, 2)
    assert s.size == Size(n0=97.0, n1_fpc=97.0, n2_deff=97.0, n=97.0) and s.param is PopParam.MEAN
    with pytest.raises(NotImplementedError, match="Fleiss method is not implemented for the mean."):
        s.estimate_mean(10, 2, method=OnePropSizeMethod.FLEISS)
    strat = SampSize(deff={"a": 1.0, "b": 2.0}, stratified=True).estimate_mean({"a": 10, "b": 20}, 2)
    assert {z.stratum: z.n for z in strat.size} == {"a": 97.0, "b": 2 * 385.0}


def test_compare_means_is_refused_and_keeps_the_previous_request():
    s = SampSize().estimate_prop(0.5, 0.05)
    before = s.size
    with pytest.raises(NotImplementedError, match="compare_means is not implemented: .*standard deviations"):
        s.compare_means(5, 6)
    assert s.param is PopParam.PROP and s.size is before
    fresh = SampSize()
    with pytest.raises(NotImplementedError):
        fresh.compare_means(10, 12)
    assert fresh.param is None and fresh.size is None


# --- stratified inputs -------------------------------------------------------------------


def test_stratified_request_spreads_numbers():
    s = SampSize(stratified=True, n_strata=2).estimate_prop({0: 0.3, 1: 0.5}, 0.05)
    by = {z.stratum: z for z in s.size}
    assert set(by) == {0, 1}
    assert by[1].n0 == by[1].n == 385.0 and by[0].n1_fpc == by[0].n0


def test_stratified_request_errors():
    s = SampSize(stratified=True, n_strata=2)
    with pytest.raises(ValueError, match=r"Domain key mismatch: missing in pop_size=\{.*\}, missing in n0="):
        s.estimate_prop({"a": 0.3, "b": 0.5}, 0.05)
    with pytest.raises(ValueError, match="At least one of p, moe, method, or alpha must be a dictionary"):
        s.estimate_prop(0.3, 0.05)
    with pytest.raises(ValueError, match="must be a dictionary"):
        s.estimate_mean(10, 2)
    with pytest.raises(ValueError, match="must be a dictionary"):
        s.compare_props(0.3, 0.4)
    assert s.size is None and s.param is None
    with pytest.raises(ValueError, match="do not match"):
        s.estimate_prop({0: 0.3, 1: 0.5}, {0: 0.05})


@pytest.mark.parametrize(
    "alpha, message",
    [
        ({"a": 0.05}, "^alpha is a dictionary by stratum, but the calculator has no strata"),
        (None, "^alpha must be a number; got NoneType None$"),
        ("0.05", "^alpha must be a number; got str '0.05'$"),
        (True, "^alpha must be a number, not a boolean; got True$"),
        (np.True_, "^alpha must be a number, not a boolean"),
    ],
)
def test_unstratified_scalar_check(alpha, message):
    s = SampSize().estimate_mean(10, 2)
    before = s.size
    with pytest.raises(TypeError, match=message):
        s.estimate_prop(0.5, 0.05, alpha=alpha)
    assert s.size is before and s.param is PopParam.MEAN


def test_numpy_number_scalars_are_numbers():
    s = SampSize(pop_size=np.int64(1000), deff=np.float32(1.5), resp_rate=np.float64(0.8))
    s.estimate_prop(np.float32(0.5), np.float64(0.05), alpha=np.float32(0.05))
    assert s.size == Size(n0=385.0, n1_fpc=279.0, n2_deff=367.0, n=459.0)
    assert SampSize().estimate_mean(np.int64(10), np.int32(2)).size.n == 97.0
    assert SampSize().compare_props(np.float32(0.3), np.float64(0.4), alloc_ratio=np.int64(2)).size.n0 == (542, 271)


def test_a_refused_request_keeps_the_parameter():
    s = SampSize().estimate_mean(10, 2)
    before = s.size
    for bad in (
        lambda: s.estimate_prop(1.5, 0.05),
        lambda: s.estimate_prop(0.5, 1.5),
        lambda: s.estimate_prop(True, 0.05),
        lambda: s.compare_props(0.3, 0.3),
    ):
        with pytest.raises((TypeError, ValueError)):
            bad()
        assert s.param is PopParam.MEAN and s.size is before
    with pytest.raises(ValueError, match="Domain key mismatch"):
        SampSize(stratified=True, n_strata=2).estimate_prop({"a": 0.3, "b": 0.5}, 0.05)


def test_scalar_kinds():
    assert SampSize().estimate_prop(0.5, 0.05, alpha=np.float64(0.05)).size.n == 385.0
    s = SampSize(deff={"a": 1.0, "b": 1.0}, stratified=True)
    s.estimate_prop({"a": 0.5, "b": 0.5}, np.float32(0.05), alpha=np.float32(0.05))
    assert [z.n for z in s.size] == [385.0, 385.0]
    with pytest.raises(TypeError):  # a boolean is not spread and reaches the formula as one value
        s.estimate_prop({"a": 0.5, "b": 0.5}, 0.05, alpha=True)
    only_alpha = SampSize(stratified=True, n_strata=2).estimate_prop(0.5, 0.05, alpha={0: 0.05, 1: 0.1})
    assert {z.stratum for z in only_alpha.size} == {0, 1}


def test_fpc_stage_runs_only_with_population_size():
    assert SampSize(pop_size=0).estimate_prop(0.5, 0.05).size.n1_fpc == 385.0
    assert SampSize(pop_size=1000).estimate_prop(0.5, 0.05).size.n1_fpc == 279.0


def test_per_stratum_method():
    s = SampSize(deff={"a": 1.0, "b": 1.0}, stratified=True)
    s.estimate_prop(0.5, 0.05, method={"a": OnePropSizeMethod.WALD, "b": "Fleiss"})
    assert {z.stratum: z.n0 for z in s.size} == {"a": 385.0, "b": 401.0}
    with pytest.raises(ValueError, match="Invalid method"):
        SampSize().estimate_prop(0.5, 0.05, method={"a": "Wald"})


# --- two proportions -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kw, pair",
    [
        ({}, (354, 354)),
        ({"var_mode": PropVarMode.POOLED_PROP}, (358, 358)),
        ({"var_mode": PropVarMode.MAX_VAR}, (393, 393)),
        ({"alloc_ratio": 2}, (542, 271)),
        ({"two_sides": False}, (279, 279)),
        # equivalence: (z_{1-a} + z_{1-b/2})^2 (p1 q1 + p2 q2) / (delta - |p2 - p1|)^2
        ({"delta": 0.15}, (1542, 1542)),
        ({"method": "Wald (closed-form)"}, (354, 354)),
    ],
)
def test_compare_props(kw, pair):
    s = SampSize().compare_props(0.3, 0.4, **kw)
    assert s.size.n0 == pair and s.param is PopParam.PROP
    assert s.size.n == tuple(float(v) for v in pair)


def test_compare_props_symmetry_and_fpc():
    assert SampSize().compare_props(0.4, 0.3).size.n0 == (354, 354)
    z = SampSize(pop_size=1000).compare_props(0.3, 0.4).size
    assert z.n1_fpc == (262.0, 262.0)


@pytest.mark.parametrize(
    "method, exc, msg",
    [
        (TwoPropsSizeMethod.NEWCOMBE, NotImplementedError, "NEWCOMBE method is not implemented yet."),
        (
            TwoPropsSizeMethod.MIETTINEN_NURMINEN,
            NotImplementedError,
            "MIETTINEN_NURMINEN method is not implemented yet.",
        ),
        (
            TwoPropsSizeMethod.FARRINGTON_MANNING,
            NotImplementedError,
            "FARRINGTON_MANNING method is not implemented yet.",
        ),
        (OnePropSizeMethod.WALD, ValueError, "Invalid method: Wald"),
    ],
)
def test_compare_props_refused_methods(method, exc, msg):
    s = SampSize().estimate_mean(10, 2)
    before = s.size
    with pytest.raises(exc, match=f"^{msg}$"):
        s.compare_props(0.3, 0.4, method=method)
    assert s.param is PopParam.MEAN and s.size is before


@pytest.mark.parametrize(
    ("p1", "p2", "kw", "shown"),
    [
        (0.30, 0.40, {"delta": 0.05}, r"\|p2 - p1\| \(0\.1\) is not inside the margin"),
        (0.40, 0.30, {"delta": 0.05}, r"\|p2 - p1\| \(0\.1\) is not inside the margin"),
        (0.30, 0.32, {"delta": -0.05}, r"margin delta \(-0\.05\) is an equivalence test"),
        (0.30, 0.40, {"delta": 0.05, "alloc_ratio": 2}, "give a delta above 0.1, or delta=0"),
    ],
)
def test_an_equivalence_whose_difference_is_outside_its_margin_is_refused(p1, p2, kw, shown):
    s = SampSize().estimate_mean(10, 2)
    before = s.size
    with pytest.raises(ValueError, match=shown):
        s.compare_props(p1, p2, two_sides=True, **kw)
    assert s.param is PopParam.MEAN and s.size is before
    # stratified: the stratum is named
    with pytest.raises(ValueError, match=r"for stratum 'b'.*not inside the margin"):
        SampSize(deff={"a": 1.0, "b": 1.0}, stratified=True).compare_props({"a": 0.3, "b": 0.2}, 0.32, delta=0.05)


def test_compare_props_failures():
    with pytest.raises(ValueError, match=r"No finite sample size .*margin delta \(0\.0\) equals .*\|p2 - p1\| \(0\)"):
        SampSize().compare_props(0.3, 0.3)
    with pytest.raises(ValueError, match="Invalid var_mode"):
        SampSize().compare_props(0.3, 0.4, var_mode="nope")
    with pytest.raises(ValueError, match="alpha must be in"):
        SampSize().compare_props(0.3, 0.4, alpha=1.0)


def test_compare_props_stratified():
    s = SampSize(deff={"a": 1.0, "b": 1.5}, stratified=True).compare_props({"a": 0.3, "b": 0.2}, 0.4)
    by = {z.stratum: z for z in s.size}
    assert by["a"].n0 == (354, 354) and by["b"].n0 == (79, 79)
    assert by["b"].n == (119.0, 119.0)
    # strata from n_strata carry no population size: the pairs pass the correction unchanged
    s = SampSize(stratified=True, n_strata=2).compare_props({0: 0.3, 1: 0.3}, 0.4)
    assert [z.n1_fpc for z in s.size] == [(354.0, 354.0), (354.0, 354.0)]


# --- impossible request inputs and settings ------------------------------------------------

_STRAT = dict(deff={"a": 1.0, "b": 1.0}, stratified=True)


@pytest.mark.parametrize(
    "make, request_, exc, msg",
    [
        # request inputs: (calculator settings, request, exception, message)
        ({}, lambda s: s.estimate_prop(1.5, 0.05), ValueError, r"^p must be in \[0, 1\]; got 1\.5$"),
        ({}, lambda s: s.estimate_prop(-0.2, 0.05), ValueError, r"^p must be in \[0, 1\]; got -0\.2$"),
        ({}, lambda s: s.estimate_prop(float("nan"), 0.05), ValueError, r"^p must be in \[0, 1\]; got nan$"),
        ({}, lambda s: s.estimate_prop(0.5, 0), ValueError, r"^moe must be in \(0, 1\) for a proportion; got 0$"),
        ({}, lambda s: s.estimate_prop(0.5, 1.5), ValueError, r"^moe must be in \(0, 1\) for a proportion; got 1\.5$"),
        ({}, lambda s: s.estimate_prop(0.5, 1), ValueError, r"^moe must be in \(0, 1\)"),
        ({}, lambda s: s.estimate_prop(True, 0.05), TypeError, r"^p must be a number, not a boolean; got True$"),
        ({}, lambda s: s.estimate_prop(0.5, -0.1), ValueError, r"^moe must be .*; got -0\.1$"),
        ({}, lambda s: s.estimate_prop(0.5, float("inf")), ValueError, r"^moe must be .*; got inf$"),
        (
            {},
            lambda s: s.estimate_prop(0.5, 0.05, method="Fleiss", alpha=float("nan")),
            ValueError,
            r"^alpha must be in \(0,1\)",
        ),
        ({}, lambda s: s.estimate_mean(-10, 2), ValueError, r"^sigma must be a finite number > 0; got -10$"),
        ({}, lambda s: s.estimate_mean(0, 2), ValueError, r"^sigma must be .*; got 0$"),
        ({}, lambda s: s.estimate_mean(10, 0), ValueError, r"^moe must be .*; got 0$"),
        ({}, lambda s: s.compare_props(1.3, 0.4), ValueError, r"^p1 must be in \[0, 1\]; got 1\.3$"),
        ({}, lambda s: s.compare_props(0.3, float("nan")), ValueError, r"^p2 must be in \[0, 1\]"),
        (
            {},
            lambda s: s.compare_props(0.3, 0.4, alloc_ratio=0),
            ValueError,
            r"^alloc_ratio must be a finite number > 0; got 0$",
        ),
        ({}, lambda s: s.compare_props(0.3, 0.4, alloc_ratio=-1), ValueError, r"^alloc_ratio must be"),
        ({}, lambda s: s.compare_props(0.3, 0.4, power=1), ValueError, r"^power must be in \(0, 1\); got 1$"),
        ({}, lambda s: s.compare_props(0.3, 0.4, power=0), ValueError, r"^power must be in \(0, 1\); got 0$"),
        ({}, lambda s: s.compare_props(0.3, 0.4, delta=float("inf")), ValueError, r"^delta must be a finite number"),
        ({}, lambda s: s.compare_props(0.3, 0.4, delta=0.1), ValueError, r"margin delta \(0\.1\) equals .*\(0\.1\)$"),
        (
            _STRAT,
            lambda s: s.estimate_prop({"a": 1.5, "b": 0.3}, 0.05),
            ValueError,
            r"^p for stratum 'a' must be in \[0, 1\]; got 1\.5$",
        ),
        (_STRAT, lambda s: s.estimate_mean({"a": 10, "b": -1}, 2), ValueError, r"^sigma for stratum 'b' must be"),
        (
            _STRAT,
            lambda s: s.compare_props({"a": 0.3, "b": 0.4}, 0.4),
            ValueError,
            r"power for stratum 'b': the margin delta \(0\.0\) equals",
        ),
        (
            _STRAT,
            lambda s: s.estimate_prop({"a": 0.3, "b": 0.5}, True),
            TypeError,
            r"^moe must be a number or a dictionary",
        ),
        (
            _STRAT,
            lambda s: s.estimate_prop({"a": 0.3, "b": 0.5}, {"a": 0.05, "b": "x"}),
            TypeError,
            r"^moe for stratum 'b' must be a number",
        ),
        # settings
        (dict(deff=0), None, ValueError, r"^deff must be a finite number > 0; got 0$"),
        (dict(deff=-2), None, ValueError, r"^deff must be"),
        (dict(deff=float("nan")), None, ValueError, r"^deff must be .*; got nan$"),
        (dict(resp_rate=0), None, ValueError, r"^resp_rate must be in \(0, 1\]; got 0$"),
        (dict(resp_rate=2), None, ValueError, r"^resp_rate must be in \(0, 1\]; got 2$"),
        (dict(pop_size=-5), None, ValueError, r"^pop_size must be None, 0 or a finite number > 0; got -5$"),
        (dict(pop_size=float("inf")), None, ValueError, r"^pop_size must be"),
        (dict(deff={"a": 0, "b": 2.0}, stratified=True), None, ValueError, r"^deff for stratum 'a' must be .*; got 0$"),
        (dict(resp_rate={"a": 1.0, "b": 1.2}, stratified=True), None, ValueError, r"^resp_rate for stratum 'b'"),
        (dict(alloc_unit=50), None, NotImplementedError, r"^alloc_unit = 50 is not applied by any computation yet"),
        (dict(alloc_unit=2, stratified=True, n_strata=2), None, NotImplementedError, r"^alloc_unit for stratum 0 = 2"),
    ],
)
def test_impossible_inputs_and_settings_are_refused(make, request_, exc, msg):
    if request_ is None:
        with pytest.raises(exc, match=msg):
            SampSize(**make)
        return
    s = SampSize(**make)
    s.estimate_prop({"a": 0.5, "b": 0.5} if s.configs.stratified else 0.5, 0.05)
    before = s.size
    with pytest.raises(exc, match=msg):
        request_(s)
    assert s.size is before  # a failed request keeps the previous result


def test_accepted_edge_settings_and_inputs():
    assert SampSize(deff=0.5).estimate_prop(0.5, 0.05).size.n == 193.0  # a design effect below 1 stays allowed
    assert SampSize(pop_size=0, resp_rate=1).estimate_prop(0.5, 0.05).size.n == 385.0
    for p in (0.0, 1):
        with pytest.warns(
            UserWarning, match=r"the Wald size of a proportion of 0 or 1 is 0.*OnePropSizeMethod\.FLEISS"
        ):
            assert SampSize().estimate_prop(p, 0.05).size.n == 0.0
    assert SampSize(alloc_unit=1.0).configs.alloc_unit == 1.0


def test_stratified_records_follow_the_calculator_key_order():
    import subprocess
    import sys

    code = (
        "from orvan import SampSize\n"
        "s = SampSize(deff={'north': 1.0, 'south': 1.5, 'east': 2.0}, stratified=True)\n"
        "s.estimate_prop({'north': 0.3, 'south': 0.5, 'east': 0.2}, 0.05)\n"
        "print([z.stratum for z in s.size])\n"
        "s.compare_props({'east': 0.3, 'north': 0.2, 'south': 0.1}, 0.4)\n"
        "print([z.stratum for z in s.size])\n"
        "t = SampSize(stratified=True, n_strata=3).estimate_mean({2: 1, 0: 2, 1: 3}, 1)\n"
        "print([z.stratum for z in t.size])\n"
    )
    import os

    for seed in ("1", "3", "4"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
        assert out.stdout.splitlines() == ["['north', 'south', 'east']", "['north', 'south', 'east']", "[0, 1, 2]"]


def test_key_mismatch_names_the_calculator_strata():
    with pytest.raises(
        ValueError,
        match=r"^Domain key mismatch: missing in pop_size=.*missing in n0=\{0, 1\}\. "
        r"The calculator's strata are 0, 1 \(from n_strata=2\)",
    ):
        SampSize(stratified=True, n_strata=2).estimate_prop({"a": 0.3, "b": 0.5}, 0.05)
    with pytest.raises(ValueError, match=r"strata are 'x', 'y' \(from the keys of its setting dictionaries\)"):
        SampSize(deff={"x": 1.0, "y": 2.0}, stratified=True).estimate_prop({"a": 0.3, "b": 0.5}, 0.05)


def test_repr_falls_back_to_plain_table_when_rich_rendering_fails():
    class MySize(SampSize):
        __slots__ = ()
        _PANEL_BORDER = "teal"  # no such Rich style

    s = MySize().estimate_prop(0.5, 0.05)
    text = repr(s)
    assert text.splitlines()[0].split() == ["n0", "n1_fpc", "n2_deff", "n"]
    assert text.splitlines()[-1].split() == ["385", "385", "385", "385"]


# --- the design effect, the population and the rounding of planned sizes ------------------


@pytest.mark.parametrize(
    "settings, request_, expected",
    [
        # (calculator settings, request, (n0, n1_fpc, n2_deff, n))
        # 1.1 * 100 is 110 units, not the binary 110.00000000000001
        (dict(deff=1.1), lambda s: s.estimate_mean(sigma=10, moe=1.96), (100, 100, 110, 110)),
        (dict(resp_rate=0.7), lambda s: s.estimate_mean(sigma=10, moe=4.2), (22, 22, 22, 32)),
        (dict(deff=1.1, resp_rate=0.35), lambda s: s.estimate_prop(p=0.2, moe=0.04), (385, 385, 424, 1212)),
        # the design effect inside the variance: deff*n0 / (1 + (deff*n0 - 1)/N) (Kish)
        (dict(pop_size=500, deff=2), lambda s: s.estimate_prop(p=0.5, moe=0.05), (385, 218, 304, 304)),
        (dict(pop_size=1000, deff=1.5, resp_rate=0.8), lambda s: s.estimate_prop(0.5, 0.05), (385, 279, 367, 459)),
        (dict(pop_size=5000, deff=1.8), lambda s: s.estimate_mean(sigma=12, moe=2), (139, 136, 239, 239)),
        # without a population size or a design effect nothing moves
        (dict(deff=1.8, resp_rate=0.85), lambda s: s.estimate_prop(p=0.3, moe=0.03), (897, 897, 1615, 1900)),
        (dict(pop_size=1000), lambda s: s.estimate_prop(0.5, 0.05), (385, 279, 279, 279)),
    ],
)
def test_planned_sizes(settings, request_, expected):
    z = request_(SampSize(**settings)).size
    assert (z.n0, z.n1_fpc, z.n2_deff, z.n) == expected
    assert all(type(v) is float for v in (z.n0, z.n1_fpc, z.n2_deff, z.n))


def test_no_size_passes_the_population():
    with pytest.warns(UserWarning, match=r"^The sample size reaches the population size \(100\): the whole population"):
        z = SampSize(pop_size=100, deff=1.5).estimate_prop(p=0.5, moe=0.01).size
    assert (z.n1_fpc, z.n2_deff, z.n) == (99.0, 100.0, 100.0)
    # nonresponse would ask for more units than exist
    with pytest.warns(UserWarning, match=r"\(182 units were asked for; the size is set to 100\)\.$"):
        z = SampSize(pop_size=100, deff=1.5, resp_rate=0.55).estimate_prop(p=0.5, moe=0.01).size
    assert z.n == 100.0
    # a population size that is not whole: no more than its whole units
    with pytest.warns(UserWarning, match="whole population"):
        assert SampSize(pop_size=99.5, resp_rate=0.5).estimate_prop(0.5, 0.05).size.n == 99.0


def test_no_stratum_passes_its_population():
    s = SampSize(pop_size={"a": 50, "b": 200, "c": None}, deff=1.3, resp_rate=0.8, stratified=True)
    with pytest.warns(UserWarning) as caught:
        s.estimate_prop(p={"a": 0.5, "b": 0.5, "c": 0.5}, moe=0.05)
    assert [str(w.message) for w in caught] == [
        "The sample size for stratum 'a' reaches the population size (50): the whole population is needed "
        "(58 units were asked for; the size is set to 50)."
    ]
    assert [(z.stratum, z.n2_deff, z.n) for z in s.size] == [
        ("a", 46.0, 50.0),
        ("b", 144.0, 180.0),
        ("c", 501.0, 627.0),
    ]


def test_no_group_passes_its_population():
    with pytest.warns(UserWarning) as caught:
        z = SampSize(pop_size=300, resp_rate=0.5).compare_props(0.3, 0.4).size
    assert [str(w.message).split(" reaches")[0] for w in caught] == [
        "The sample size for group 1",
        "The sample size for group 2",
    ]
    assert z.n1_fpc == (163.0, 163.0) and z.n == (300.0, 300.0)
    s = SampSize(pop_size={"a": 300, "b": 10_000}, resp_rate=0.5, stratified=True)
    with pytest.warns(UserWarning) as caught:
        s.compare_props({"a": 0.3, "b": 0.3}, 0.4, alloc_ratio=2)
    assert [str(w.message).split(" reaches")[0] for w in caught] == ["The sample size for group 1 of stratum 'a'"]
    assert [z.n for z in s.size] == [(300.0, 286.0), (1030.0, 528.0)]


def test_one_sided_margins_keep_the_sign_of_the_difference():
    # non-inferiority: p2 - p1 = 0.05 lies 0.15 above the bound -0.10
    assert SampSize().compare_props(0.30, 0.35, two_sides=False, delta=0.10).size.n0 == (121, 121)
    # superiority by 0.05 with p2 - p1 = 0.1: 0.05 from the bound
    assert SampSize().compare_props(0.5, 0.6, two_sides=False, delta=-0.05).size.n0 == (1212, 1212)
    # a margin equal to |p2 - p1| is no bound for a one-sided test
    assert SampSize().compare_props(0.3, 0.4, two_sides=False, delta=0.1).size.n0 == (70, 70)
    # two-sided equivalence keeps delta - |p2 - p1|
    assert (
        SampSize().compare_props(0.5, 0.45, delta=0.2).size.n0 == SampSize().compare_props(0.5, 0.55, delta=0.2).size.n0
    )
    for p1, p2, delta in ((0.40, 0.25, 0.10), (0.3, 0.35, -0.05), (0.3, 0.2, 0.1)):
        with pytest.raises(ValueError, match=r"^No finite sample size reaches the power: a one-sided test with"):
            SampSize().compare_props(p1, p2, two_sides=False, delta=delta)
    s = SampSize(stratified=True, n_strata=2)
    with pytest.raises(ValueError, match=r"power for stratum 1: a one-sided test .*\(-0\.15\) above -delta \(-0\.1\)$"):
        s.compare_props({0: 0.3, 1: 0.4}, {0: 0.35, 1: 0.25}, two_sides=False, delta=0.1)
    assert s.size is None


def test_wald_size_of_a_certain_proportion_warns_by_stratum():
    s = SampSize(deff={"a": 1.0, "b": 1.0, "c": 1.0}, stratified=True)
    with pytest.warns(UserWarning) as caught:
        s.estimate_prop({"a": 0.0, "b": 0.5, "c": 1.0}, 0.05, method={"a": "Wald", "b": "Wald", "c": "Fleiss"})
    assert [str(w.message).split(":")[0] for w in caught] == ["p for stratum 'a' is 0.0"]
    assert [z.n0 for z in s.size] == [0.0, 385.0, 162.0]
