import math
import types

import numpy as np
import pytest

from orvan.core.enumerations import MeanVarMode, PropVarMode
from orvan.engine.size_and_power import size as S

# --- helpers -----------------------------------------------------------------


def test_input_kinds():
    class D(dict):
        pass

    assert S._is_number(True) and S._is_number(np.float64(1.0))
    assert not S._is_number("1") and not S._is_number(np.int64(1))
    assert S._is_map(D()) and not S._is_map(types.MappingProxyType({}))
    assert S._is_array(np.zeros(2)) and not S._is_array([1.0])


def test_zcrit_values_and_range():
    assert S._zcrit(0.05, True) == pytest.approx(1.959964, abs=1e-6)
    assert S._zcrit(0.05, False) == pytest.approx(1.644854, abs=1e-6)
    assert S._zcrit(0.01, True) == pytest.approx(2.575829, abs=1e-6)
    assert S._zcrit(0.05, "yes") == pytest.approx(1.959964, abs=1e-6)
    for bad in (0, 1, 1.5, math.nan):
        with pytest.raises(ValueError, match=r"alpha must be in \(0,1\)"):
            S._zcrit(bad, True)


def test_zcrit_from_type():
    assert S._zcrit_from_type(0.05, "less") == S._zcrit_from_type(0.05, "greater")
    assert S._zcrit_from_type(0.05, "Two-Sided") == pytest.approx(1.644854, abs=1e-6)
    arr = S._zcrit_from_type(np.array([0.05, 0.10]), "two-sided")
    assert arr.dtype == np.float64
    np.testing.assert_allclose(arr, [1.959964, 1.644854], atol=1e-6)
    with pytest.raises(ValueError):
        S._zcrit_from_type(1.5, "two-sided")
    assert np.isnan(S._zcrit_from_type(np.array([1.5]), "less")[0])


def test_ensure_same_keys():
    assert S._ensure_same_keys() == set()
    assert S._ensure_same_keys(None, None) == set()
    assert S._ensure_same_keys(None, {"a": 1, "b": 2}) == {"a", "b"}
    assert S._ensure_same_keys({"a": 1, "b": 2}, {"b": 0, "a": 0}) == {"a", "b"}
    with pytest.raises(KeyError, match="All provided maps must share identical keys"):
        S._ensure_same_keys({"a": 1, "b": 2}, {"a": 1})


def test_as_like_and_as_f64():
    ref3 = np.zeros(3)
    np.testing.assert_array_equal(S._as_like(2, ref3), [2.0, 2.0, 2.0])
    view = S._as_like([1.0, 2.0], np.zeros((2, 2)))
    np.testing.assert_array_equal(view, [[1.0, 2.0], [1.0, 2.0]])
    assert not view.flags.writeable
    with pytest.raises(ValueError):
        S._as_like([1.0, 2.0], ref3)
    a = np.arange(3, dtype=np.float64)
    assert S._as_f64(a) is a and S._as_like(a, ref3) is a


# --- one proportion ----------------------------------------------------------


@pytest.mark.parametrize(
    "p, wald, fleiss, wilson",
    [(0.5, 385.0, 401.0, 381.0), (0.2, 246.0, 306.0, 245.0)],
)
def test_one_prop_methods(p, wald, fleiss, wilson):
    kw = dict(target=p, half_ci=0.05)
    assert S._wald_sample_size_prop(**kw) == wald
    assert S._fleiss_sample_size_prop(**kw) == fleiss
    assert S._wilson_sample_size_prop(**kw) == wilson


@pytest.mark.parametrize(
    "p, factor",
    [(0.05, 0.36), (0.96, 0.36), (0.3, 1.0), (0.7, 1.0), (0.29, 0.8976), (0.71, 0.8976), (0.2, 0.75)],
)
def test_fleiss_factor_rules(p, factor):
    assert S._fleiss_factor_scalar(p=p, d=0.05) == pytest.approx(factor)


def test_fleiss_edges():
    assert S._fleiss_sample_size_prop(target=0.05, half_ci=0.05) == 162.0
    for bad in (-0.1, 1.5, math.nan):
        with pytest.raises(ValueError, match=r"Invalid \(p, d\) for Fleiss factor\."):
            S._fleiss_factor_scalar(p=bad, d=0.05)
    with pytest.raises(ZeroDivisionError):
        S._fleiss_sample_size_prop(target=0.2, half_ci=0.5)
    assert S._fleiss_sample_size_prop(target=0.5, half_ci=0.5) > 0
    with pytest.raises(ValueError, match="Invalid input type for Fleiss prop."):
        S._fleiss_sample_size_prop(target=0.5, half_ci={"a": 0.05}, alpha=0.05)


def test_wald_prop_unchecked_target_and_floor():
    assert S._wald_sample_size_prop(target=0, half_ci=0.05) == 0.0
    assert S._wald_sample_size_prop(target=1.5, half_ci=0.05) == -1152.0
    assert S._wald_sample_size_prop(target=True, half_ci=0.05) == 0.0
    assert S._wald_sample_size_prop(target=0.5, half_ci=0) == pytest.approx(9.60364705173531e23, rel=1e-12)
    assert S._wilson_sample_size_prop(target=0.5, half_ci=-1) == 1e12
    with pytest.raises(ValueError, match="Wilson requires 0 < half_ci < 0.5"):
        S._wilson_sample_size_prop(target=0.5, half_ci=0.5)
    with pytest.raises(ValueError, match=r"alpha must be in \(0,1\)"):
        S._wald_sample_size_prop(target=0.5, half_ci=0.05, alpha=1)


def test_prop_dispatch_and_per_domain():
    with pytest.raises(TypeError, match="Unsupported type for target: <class 'dict'>"):
        S._wald_sample_size_prop(target={"a": 0.5}, half_ci={"a": 0.05})
    # number branch with a mapping half_ci fails inside the scalar variant
    with pytest.raises(TypeError):
        S._wald_sample_size_prop(target=0.5, half_ci={"a": 0.05})
    out = S._wald_sample_size_prop(
        target={"a": 0.5, "b": 0.2}, half_ci={"a": 0.05, "b": 0.05}, alpha={"a": 0.05, "b": 0.05}
    )
    assert out == {"a": 385.0, "b": 246.0}
    assert S._wald_sample_size_prop_map(target={"a": 0.5}, half_ci={"a": 0.05}, alpha=0.05) == {"a": 385.0}
    assert S._wilson_sample_size_prop(target={"a": 0.5}, half_ci={"a": 0.05}, alpha={"a": 0.05}) == {"a": 381.0}
    with pytest.raises(KeyError, match="identical keys"):
        S._fleiss_sample_size_prop(target={"a": 0.5}, half_ci={"c": 0.05}, alpha={"a": 0.05})
    with pytest.raises(KeyError):
        S._wald_sample_size_prop_map(target={"a": 0.5}, half_ci={"a": 0.05}, alpha={"b": 0.05})


# --- one mean ----------------------------------------------------------------


def test_mean_precision_sizes():
    assert S._wald_sample_size_mean(half_ci=5, sigma=20) == 62.0
    assert S._wald_sample_size_mean(half_ci=1, sigma=10, alpha=0.1) == 271.0
    assert S._wald_sample_size_mean(half_ci=2, sigma=0) == 1.0
    assert S._wald_sample_size_mean(half_ci={"a": 2}, sigma={"a": 10}, alpha={"a": 0.05}) == {"a": 97.0}
    with pytest.raises(ValueError, match="Invalid input types"):
        S._wald_sample_size_mean(half_ci={"a": 2}, sigma={"a": 10})


@pytest.mark.parametrize(
    "two_sides, epsilon, power, expected",
    [
        (True, 0, 0.8, 35.0),
        (False, 0, 0.8, 25.0),
        (True, 0.1, 0.8, 54.0),
        (True, -0.1, 0.8, 54.0),
        (True, 0, 0.0, 11.0),
        (False, 0.1, 0.8, 18.0),  # one-sided margin: distance 0.1 + 0.5
        (False, -0.1, 0.8, 39.0),  # distance -0.1 + 0.5
    ],
)
def test_one_mean_test_based(two_sides, epsilon, power, expected):
    kw = dict(two_sides=two_sides, epsilon=epsilon, delta=0.5, sigma=1, alpha=0.05, power=power)
    assert S._wald_sample_size_one_mean(**kw) == expected


def test_one_mean_test_based_failures_and_zero_margin():
    kw = dict(epsilon=0, delta=0.5, sigma=1, alpha=0.05)
    for two_sides in (True, False):
        with pytest.raises(OverflowError):
            S._wald_sample_size_one_mean(two_sides=two_sides, power=1.0, **kw)
    with pytest.raises(OverflowError):
        S._wald_sample_size_one_mean(two_sides=False, power=0.0, **kw)
    # a margin equal to the difference has no finite size, as in the two-group forms
    for eps, delta in ((0, 0), (0.5, 0.5), (-0.5, 0.5)):
        with pytest.raises(OverflowError, match="no finite sample size"):
            S._wald_sample_size_one_mean(two_sides=True, epsilon=eps, delta=delta, sigma=1, alpha=0.05, power=0.8)
    with pytest.raises(OverflowError):
        S._wald_sample_size_two_means(
            two_sides=True,
            epsilon=0,
            delta=0,
            sigma_1=1,
            sigma_2=None,
            equal_var=True,
            alloc_ratio=None,
            alpha=0.05,
            power=0.8,
        )
    # a zero margin uses the magnitude of the difference
    got = S._wald_sample_size_one_mean(two_sides=True, epsilon=0.5, delta=0, sigma=1, alpha=0.05, power=0.8)
    assert got == math.ceil(((1.959963984540054 + 0.8416212335729143) / 0.5) ** 2)
    maps = dict(
        epsilon={"a": 0, "b": 0.1},
        delta={"a": 0.5, "b": 0.5},
        sigma={"a": 1, "b": 1},
        alpha={"a": 0.05, "b": 0.05},
        power={"a": 0.8, "b": 0.8},
    )
    assert S._wald_sample_size_one_mean(two_sides=True, **maps) == {"a": 35.0, "b": 54.0}
    with pytest.raises(ValueError, match="Invalid input types"):
        S._wald_sample_size_one_mean(
            two_sides=True, epsilon={"a": 0}, delta={"a": 0.5}, sigma={"a": 1}, alpha=0.05, power=0.8
        )


# --- two groups ----------------------------------------------------------------


def test_zcrit_pair_cases():
    np.testing.assert_allclose(
        S._zcrit_pair(two_sides=True, alpha=0.05, power=0.8, delta=0.0), (1.959964, 0.841621), atol=1e-6
    )
    np.testing.assert_allclose(
        S._zcrit_pair(two_sides=True, alpha=0.05, power=0.8, delta=0.1), (1.644854, 1.281552), atol=1e-6
    )
    np.testing.assert_allclose(
        S._zcrit_pair(two_sides=False, alpha=0.05, power=0.8, delta=0.1), (1.644854, 0.841621), atol=1e-6
    )


_TP = dict(two_sides=True, epsilon=0.1, prop_1=0.5, prop_2=0.6, delta=0.0, kappa=None, alpha=0.05, power=0.8)


@pytest.mark.parametrize(
    "changes, expected",
    [
        ({}, (389, 381)),
        ({"var_mode": PropVarMode.POOLED_PROP}, (389, 389)),
        ({"var_mode": "Pooled Proportion"}, (389, 389)),
        ({"var_mode": PropVarMode.MAX_VAR}, (393, 393)),
        ({"kappa": 2.0}, (574, 287)),
        # one-sided with a margin: the signed difference 0.1 plus the margin
        ({"two_sides": False, "delta": -0.05}, (1225, 1200)),  # superiority by 0.05: distance 0.05
        ({"two_sides": False, "delta": 0.05}, (137, 134)),  # non-inferiority: distance 0.15
        ({"two_sides": False, "delta": 0.15, "epsilon": -0.1, "prop_2": 0.4}, (1225, 1200)),  # distance 0.05
        ({"two_sides": False}, (307, 300)),  # no margin: the test's side follows the difference
        ({"two_sides": False, "epsilon": -0.1, "prop_2": 0.4}, (307, 300)),
        # n1 = 1.1 * 100 exactly, not the binary 110.00000000000001
        ({"epsilon": 0.194, "prop_2": 0.694, "kappa": 1.1, "var_mode": PropVarMode.MAX_VAR}, (110, 100)),
        ({"delta": 0.2, "epsilon": 0.05, "prop_2": 0.55}, (190, 189)),
        ({"prop_1": 0, "prop_2": 1}, (2, 1)),
        ({"prop_1": 0, "prop_2": 1, "var_mode": PropVarMode.POOLED_PROP}, (393, 393)),
    ],
)
def test_two_props_sizes(changes, expected):
    got = S._wald_sample_size_two_props(**{**_TP, **changes})
    assert got == expected and all(type(v) is int for v in got)


def test_one_sided_margin_beyond_the_difference_has_no_size():
    # the expected difference -0.1 lies below -delta = -0.05, inside the hypothesis to reject
    with pytest.raises(ValueError, match=r"expected difference \(-0\.1\) is below -delta \(-0\.05\)"):
        S._wald_sample_size_two_props(**{**_TP, "two_sides": False, "epsilon": -0.1, "delta": 0.05})
    with pytest.raises(ValueError, match="No sample size reaches the power"):
        S._wald_sample_size_two_means_scalar(two_sides=False, epsilon=-5, delta=3, sigma_1=10, alpha=0.05, power=0.8)
    with pytest.raises(OverflowError):  # on the bound: an infinite size
        S._wald_sample_size_two_props(**{**_TP, "two_sides": False, "epsilon": -0.05, "delta": 0.05})
    # two-sided equivalence still reads the magnitude: delta - |epsilon|
    assert S._wald_sample_size_two_props(**{**_TP, "delta": 0.2, "epsilon": -0.05, "prop_2": 0.45}) == (190, 189)


def test_two_props_degenerate():
    n1, n2 = S._wald_sample_size_two_props(**{**_TP, "kappa": 0})
    assert n1 == 197 and n2 == pytest.approx(1.96e14, rel=0.01)
    for eps, delta in ((0.0, 0.0), (0.0, 1e-12)):
        with pytest.raises(OverflowError):
            S._wald_sample_size_two_props(**{**_TP, "epsilon": eps, "delta": delta})
    big = S._wald_sample_size_two_props(**{**_TP, "epsilon": 0.0, "delta": 2e-12})
    assert all(v > 1e23 for v in big)
    with pytest.raises(ValueError):
        S._wald_sample_size_two_props(**{**_TP, "power": 1.5})
    with pytest.raises(ValueError, match="Invalid var_mode"):
        S._wald_sample_size_two_props(**{**_TP, "var_mode": "nonsense"})


def test_two_props_per_domain():
    maps = {k: {"a": v, "b": v} for k, v in _TP.items() if k != "two_sides"}
    maps["kappa"] = {"a": None, "b": 2.0}
    out = S._wald_sample_size_two_props(two_sides=True, **maps)
    assert out == {"a": (389, 381), "b": (574, 287)}
    with pytest.raises(ValueError, match="Invalid input types"):
        S._wald_sample_size_two_props(two_sides=True, **{**maps, "kappa": None})
    with pytest.raises(KeyError, match="identical keys"):
        S._wald_sample_size_two_props(two_sides=True, **{**maps, "alpha": {"a": 0.05}})


def test_two_means():
    kw = dict(two_sides=True, epsilon=5, delta=0, sigma_1=10, alpha=0.05, power=0.8)
    assert S._wald_sample_size_two_means_scalar(**kw, sigma_2=20) == (63, 63)
    assert S._wald_sample_size_two_means_scalar(**kw, sigma_2=20, var_mode=MeanVarMode.UNEQUAL_VAR) == (95, 189)
    assert S._wald_sample_size_two_means_scalar(**kw, sigma_2=20, kappa=1.0, var_mode="Unequal Variances") == (157, 157)
    # the dispatcher selects the variance mode from equal_var
    assert S._wald_sample_size_two_means(**kw, sigma_2=20, equal_var=True, alloc_ratio=None) == (63, 63)
    assert S._wald_sample_size_two_means(**kw, sigma_2=20, equal_var=False, alloc_ratio=None) == (95, 189)
    maps = {k: {"a": v, "b": v} for k, v in kw.items() if k != "two_sides"}
    out = S._wald_sample_size_two_means(
        two_sides=True,
        **maps,
        sigma_2={"a": 20, "b": 20},
        equal_var={"a": True, "b": False},
        alloc_ratio={"a": None, "b": None},
    )
    assert out == {"a": (63, 63), "b": (95, 189)}
    # one allocation ratio (or none) for every domain of a per-domain request
    for ratio in (None, 2.0):
        one = S._wald_sample_size_two_means(**kw, sigma_2=20, equal_var=True, alloc_ratio=ratio)
        out = S._wald_sample_size_two_means(
            two_sides=True, **maps, sigma_2={"a": 20, "b": 20}, equal_var=True, alloc_ratio=ratio
        )
        assert out == {"a": one, "b": one}
    with pytest.raises(ValueError, match="Invalid input types"):
        S._wald_sample_size_two_means(**{**kw, "epsilon": "5"}, sigma_2=None, equal_var=True, alloc_ratio=None)
