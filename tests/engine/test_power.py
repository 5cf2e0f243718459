import math
import warnings

import numpy as np
import pytest
from scipy.stats import norm

from orvan.engine.size_and_power import power as P

# --- primitives -----------------------------------------------------------------


def test_zcrit():
    assert P._zcrit(0.05, True) == pytest.approx(1.959964, abs=1e-6)
    assert P._zcrit(0.05, False) == pytest.approx(1.644854, abs=1e-6)
    for bad in (0.0, 1.0, math.nan):
        with pytest.raises(ValueError, match=r"alpha must be in \(0,1\)"):
            P._zcrit(bad, True)


def test_zcrit_from_type():
    assert P._zcrit_from_type(0.05, "two-sided") == P._zcrit(0.05, True)
    assert P._zcrit_from_type(0.05, "TWO-SIDED") == pytest.approx(1.644854, abs=1e-6)
    assert P._zcrit_from_type(0.0, "less") == math.inf
    assert math.isnan(P._zcrit_from_type(-0.1, "less"))
    assert P._zcrit_from_type(True, "less") == -math.inf
    arr = P._zcrit_from_type([0.05, 0.10], "greater")
    assert isinstance(arr, np.ndarray) and arr.dtype == np.float64
    np.testing.assert_allclose(arr, [1.644854, 1.281552], atol=1e-6)


def test_power_from_lam_array():
    z2, z1 = P._zcrit(0.05, True), P._zcrit(0.05, False)
    np.testing.assert_allclose(P._power_from_lam_array([0.0], z2, "two-sided"), [0.05])
    np.testing.assert_allclose(P._power_from_lam_array([0.0], z1, "greater"), [0.05])
    inf = np.array([np.inf])
    assert P._power_from_lam_array(inf, z2, "two-sided")[0] == 1.0
    assert P._power_from_lam_array(inf, z1, "greater")[0] == 1.0
    assert P._power_from_lam_array(inf, z1, "less")[0] == 0.0
    assert np.isnan(P._power_from_lam_array([np.nan], z2, "two-sided")[0])
    assert P._power_from_lam_array([1.0], z1, "bogus")[0] == pytest.approx(norm.cdf(-z1 - 1.0))
    assert P._power_from_lam_array([0.3], -np.inf, "two-sided")[0] == 1.0  # sum 2, clipped


# --- generic effect -----------------------------------------------------------------


def test_calculate_power_number():
    assert P.calculate_power(True, 0.5, 1.0, 30, 0.05) == pytest.approx(0.781908, abs=1e-6)
    assert P.calculate_power(False, 0.5, 1.0, 30, 0.05) == pytest.approx(0.862970, abs=1e-6)
    assert P.calculate_power(False, -0.5, 1.0, 30, 0.05) == pytest.approx(0.862970, abs=1e-6)
    assert P.calculate_power(True, 0, 1, 30, 0.05) == pytest.approx(0.05)
    assert P.calculate_power(False, 0, 1, 30, 0.05) == pytest.approx(0.05)
    for n, s in ((0, 1), (-4, 1), (30, 0), (30, -1)):
        assert math.isnan(P.calculate_power(True, 0.5, s, n, 0.05))
    for args in ((math.nan, 1, 30), (0.5, math.nan, 30), (0.5, 1, math.nan)):
        assert math.isnan(P.calculate_power(True, *args, 0.05))
    with pytest.raises(ValueError, match="alpha"):
        P.calculate_power(True, 0.5, 1, 0, 1.5)


def test_calculate_power_array_and_map():
    # NaN exactly where the number form gives NaN: a size or a standard deviation <= 0
    got = P.calculate_power(True, np.array([0.5, 0.5, 0.5]), np.array([1.0]), np.array([30, 0, -4]), 0.05)
    assert got[0] == pytest.approx(0.781908, abs=1e-6) and np.isnan(got[1:]).all()
    assert np.isnan(P.calculate_power(True, np.array([0.5, 0.5]), np.array([0.0, -1.0]), np.array([30.0]), 0.05)).all()
    one = P.calculate_power(False, np.array([0.5, -0.5]), np.array([1.0]), np.array([30.0]), 0.05)
    np.testing.assert_allclose(one, [0.862970, 0.862970], atol=1e-6)
    out = P.calculate_power(True, {"a": 0.5, "b": 0.5}, {"a": 1.0, "b": 0.0}, {"a": 30, "b": 30}, 0.05)
    assert set(out) == {"a", "b"} and out["a"] == pytest.approx(0.781908, abs=1e-6) and math.isnan(out["b"])
    assert P.calculate_power(True, {}, {}, {}, 0.05) == {}
    with pytest.raises(ValueError):
        P.calculate_power(True, {}, {}, {}, 0.0)
    with pytest.raises(KeyError, match="identical keys"):
        P.calculate_power(True, {"a": 1, "b": 1}, {"a": 1}, {"a": 1, "b": 1}, 0.05)


@pytest.mark.parametrize(
    "args",
    [(1.0, np.array([1.0]), np.array([1.0])), (0.5, 1.0, "30"), ([0.5], [1.0], [30]), ({"a": 1}, 1.0, 1.0)],
)
def test_calculate_power_mixed_kinds(args):
    with pytest.raises(TypeError, match="must all be scalars, all ndarrays, or all dicts"):
        P.calculate_power(True, *args, 1.5)  # kind is decided before alpha is checked


# function, its number arguments (after the sidedness flag of calculate_power), their names
_NUMBERS = {
    "generic": (lambda *a: P.calculate_power(True, *a, 0.05), (0.5, 1.0, 30), ("delta", "sigma", "samp_size")),
    "one_prop": (P.power_for_one_proportion, (0.5, 0.6, 100), ("prop_0", "prop_1", "samp_size")),
    "one_mean": (P.power_for_one_mean, (10, 12, 5, 50), ("mean_0", "mean_1", "sigma", "samp_size")),
    "two_props": (P.power_for_two_proportions, (0.3, 0.4, 200), ("prop_a", "prop_b", "samp_size")),
}


@pytest.mark.parametrize("name", list(_NUMBERS))
def test_numpy_number_scalars_are_numbers_and_booleans_are_refused(name):
    func, args, names = _NUMBERS[name]
    want = func(*args)
    for kind in (np.float32, np.float64, np.int64):
        given = [kind(a) if kind is not np.int64 or float(a).is_integer() else a for a in args]
        assert func(*given) == pytest.approx(want, rel=1e-6), kind
    for i, arg_name in enumerate(names):
        given = [True if k == i else a for k, a in enumerate(args)]
        with pytest.raises(TypeError, match=f"^{arg_name} must be a number, not a boolean; got True$"):
            func(*given)


# --- one proportion -----------------------------------------------------------------


def test_one_proportion_values_all_forms():
    a2 = P.power_for_one_proportion(0.5, 0.6, 100)
    ag = P.power_for_one_proportion(0.5, 0.6, 100, testing_type="greater")
    p2 = P.power_for_one_proportion(0.5, 0.6, 100, arcsin=False)
    pg = P.power_for_one_proportion(0.5, 0.6, 100, arcsin=False, testing_type="greater")
    np.testing.assert_allclose([a2, ag, p2, pg], [0.5214, 0.6438, 0.5324, 0.6541], atol=1e-4)
    arr = P.power_for_one_proportion(np.array([0.5]), np.array([0.6]), np.array([100.0]))
    mp = P.power_for_one_proportion({"k": 0.5}, {"k": 0.6}, {"k": 100})
    assert arr[0] == pytest.approx(a2) and mp["k"] == pytest.approx(a2)
    for tt in ("two-sided", "greater", "less"):
        assert P.power_for_one_proportion(0.5, 0.5, 40, testing_type=tt) == pytest.approx(0.05)
    # the testing type is read in lower case
    assert P.power_for_one_proportion(0.5, 0.6, 100, testing_type="GREATER") == pytest.approx(ag)
    assert P.power_for_one_proportion(0.5, 0.6, 100, testing_type="Two-Sided") == pytest.approx(a2)
    assert P.power_for_one_proportion(0.5, 0.6, 100, arcsin=0) == pytest.approx(p2)


def test_one_proportion_degenerate_cases():
    for p0, p1, n in ((0.5, 1.2, 50), (-0.1, 0.5, 50), (0.5, 0.6, 0), (0.5, 0.6, -3)):
        assert math.isnan(P.power_for_one_proportion(p0, p1, n))
        for arcsin in (True, False):
            got = P.power_for_one_proportion(np.array([p0]), np.array([p1]), np.array([float(n)]), arcsin=arcsin)
            assert np.isnan(got[0])
    out = P.power_for_one_proportion({"ok": 0.5, "bad": 0.5}, {"ok": 0.6, "bad": 1.5}, {"ok": 100, "bad": 100})
    assert math.isnan(out["bad"]) and 0 < out["ok"] < 1
    assert P.power_for_one_proportion(0.5, 0.5, 10, arcsin=False) == pytest.approx(0.05)
    with pytest.raises(KeyError, match="prop_0, prop_1, and samp_size must share identical keys"):
        P.power_for_one_proportion({"a": 0.5}, {"a": 0.6}, {"b": 10})
    with pytest.raises(TypeError, match="prop_0, prop_1, samp_size must all be"):
        P.power_for_one_proportion(0.5, 0.6, np.array([100.0]))


# --- one mean -------------------------------------------------------------------------


def test_one_mean_all_forms():
    expected = {"two-sided": 0.5160, "greater": 0.6388, "less": 0.000134}
    for tt, val in expected.items():
        num = P.power_for_one_mean(0, 0.5, 1, 16, tt)
        arr = P.power_for_one_mean(np.array(0.0), np.array(0.5), np.array(1.0), np.array(16.0), tt)
        mp = P.power_for_one_mean({"a": 0}, {"a": 0.5}, {"a": 1}, {"a": 16}, tt)
        np.testing.assert_allclose([num, float(arr), mp["a"]], val, rtol=3e-3)


def test_one_mean_degenerate_cases():
    for n, s in ((0, 1), (-1, 1), (16, 0), (16, -1)):
        assert math.isnan(P.power_for_one_mean(0, 0.5, s, n))
    assert math.isnan(P.power_for_one_mean(0, 0.5, 1, math.nan))
    arr = P.power_for_one_mean(
        np.array([0.0, 0.0, 0.0, 0.0, 0.0]),
        np.array([0.5, 0.5, 0.5, 0.0, 0.5]),
        np.array([1.0, 1.0, 0.0, 0.0, 1.0]),
        np.array([0.0, -1.0, 16.0, 16.0, 16.0]),
    )
    assert np.isnan(arr[:4]).all() and arr[4] == pytest.approx(0.5160, abs=1e-4)
    out = P.power_for_one_mean({"a": "x", "b": 0}, {"a": "y", "b": 0.5}, {"a": 1, "b": 1}, {"a": 0, "b": 16})
    assert math.isnan(out["a"]) and out["b"] == pytest.approx(0.5160, abs=1e-4)
    with pytest.raises(KeyError, match="mean_0, mean_1, sigma, and samp_size must have identical keys"):
        P.power_for_one_mean({"a": 0}, {"a": 1}, {"b": 1}, {"a": 1})
    with pytest.raises(TypeError, match="mean_0/mean_1/sigma/samp_size must all be"):
        P.power_for_one_mean(np.array([0.0]), np.array([1.0]), 1.0, np.array([10.0]))


# --- two proportions ----------------------------------------------------------------


def test_two_props_sizes_and_forms():
    base = P.power_for_two_proportions(0.5, 0.4, samp_size_a=100, samp_size_b=100)
    assert P.power_for_two_proportions(0.5, 0.4, samp_size=200) == pytest.approx(base)
    # ratio 3: 25 and 75; per-group sizes win over a total
    r3 = P.power_for_two_proportions(0.5, 0.4, samp_size=100, ratio=3)
    assert r3 == pytest.approx(P.power_for_two_proportions(0.5, 0.4, samp_size_a=25, samp_size_b=75))
    assert (
        P.power_for_two_proportions(0.5, 0.4, samp_size="junk", ratio="junk", samp_size_a=100, samp_size_b=100) == base
    )
    arr = P.power_for_two_proportions(np.array([0.5, 0.5]), np.array([0.4, 0.4]), samp_size=200, ratio=1.0)
    np.testing.assert_allclose(arr, [base, base])
    mp = P.power_for_two_proportions({"a": 0.5}, {"a": 0.4}, samp_size={"a": 200}, ratio=1)
    assert mp["a"] == pytest.approx(base)
    assert P.power_for_two_proportions(0.5, 0.4, samp_size=200, testing_type="TWO-SIDED") == pytest.approx(base)
    for tt in ("two-sided", "greater", "less"):
        assert P.power_for_two_proportions(0.3, 0.3, samp_size=100, testing_type=tt) == pytest.approx(0.05)
    assert P.power_for_two_proportions(0.6, 0.3, samp_size=100, testing_type="greater") > 0.05
    assert P.power_for_two_proportions(0.6, 0.3, samp_size=100, testing_type="less") < 0.05


def test_two_props_degenerate_cases():
    assert math.isnan(P.power_for_two_proportions(0.5, 0.4, samp_size_a=0, samp_size_b=100))
    assert math.isnan(P.power_for_two_proportions(0.0, 1.0, samp_size=100))
    # a ratio of -1 and p_a = p_b = 0 give NaN in the array form
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        arr = P.power_for_two_proportions(
            np.array([0.5, 0.0]),
            np.array([0.4, 0.0]),
            samp_size=np.array([100.0, 100.0]),
            ratio=np.array([-1.0, 1.0]),
        )
    assert np.isnan(arr).all()
    # a zero group size gives NaN in the array form too
    z = P.power_for_two_proportions(
        np.array([0.5]), np.array([0.4]), samp_size_a=np.array([0.0]), samp_size_b=np.array([100.0])
    )
    assert np.isnan(z[0])
    out = P.power_for_two_proportions(
        {"a": 0.5, "b": 0.5}, {"a": 0.4, "b": 0.4}, samp_size_a={"a": 100, "b": 0}, samp_size_b={"a": 100, "b": 100}
    )
    assert set(out) == {"a", "b"} and math.isnan(out["b"]) and 0 < out["a"] < 1
    # a ratio of -1 leaves no group size: NaN in every form, without a warning
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert math.isnan(P.power_for_two_proportions(0.5, 0.4, samp_size=100, ratio=-1.0))
        assert math.isnan(P.power_for_two_proportions(0.5, 0.4, 100, -1))
        got = P.power_for_two_proportions({"a": 0.5, "b": 0.5}, {"a": 0.4, "b": 0.4}, {"a": 100, "b": 100}, -1.0)
        assert all(math.isnan(v) for v in got.values())
        got = P.power_for_two_proportions({"a": 0.5}, {"a": 0.4}, {"a": 100}, {"a": -1})
        assert math.isnan(got["a"])
        assert np.isnan(P.power_for_two_proportions(np.array([0.5]), np.array([0.4]), 100, -1.0)).all()


@pytest.mark.parametrize(
    "kwargs, exc, msg",
    [
        (dict(prop_a=0.5, prop_b=0.4, samp_size=10, testing_type="two_sided"), ValueError, "testing_type must be"),
        (
            dict(prop_a={"a": 0.5}, prop_b={"a": 0.4}, samp_size={"a": 10}, alpha=np.array([0.05])),
            TypeError,
            "alpha must be a scalar",
        ),
        (
            dict(prop_a={"a": 0.5}, prop_b={"b": 0.4}, samp_size={"a": 10}),
            KeyError,
            "prop_a and prop_b must have identical keys",
        ),
        (
            dict(prop_a={"a": 0.5}, prop_b={"a": 0.4}, samp_size_a={"b": 1}, samp_size_b={"a": 1}),
            KeyError,
            "samp_size_a/samp_size_b keys",
        ),
        (dict(prop_a={"a": 0.5}, prop_b={"a": 0.4}, samp_size=10), TypeError, "For dict inputs, provide either"),
        (dict(prop_a={"a": 0.5}, prop_b={"a": 0.4}, samp_size={"a": 10}, ratio={"b": 1}), KeyError, "ratio dict keys"),
        (
            dict(prop_a={"a": 0.5}, prop_b={"a": 0.4}, samp_size={"a": 10}, ratio=[1]),
            TypeError,
            "ratio must be dict or scalar",
        ),
        (
            dict(prop_a=np.array([0.5]), prop_b=np.array([0.4]), samp_size_a=10, samp_size_b=10),
            TypeError,
            "Provide samp_size \\(total\\)",
        ),
        (
            dict(prop_a=np.array([0.5]), prop_b=np.array([0.4]), samp_size=[10]),
            TypeError,
            "samp_size must be an ndarray",
        ),
        (
            dict(prop_a=np.array([0.5]), prop_b=np.array([0.4]), samp_size=10, ratio=[1]),
            TypeError,
            "ratio must be ndarray",
        ),
        (dict(prop_a=0.5, prop_b=0.4), TypeError, "for scalar inputs"),
        (dict(prop_a=0.5, prop_b=0.4, samp_size=np.array([10.0])), TypeError, "samp_size must be a scalar"),
        (dict(prop_a=0.5, prop_b=0.4, samp_size=10, ratio="1"), TypeError, "ratio must be a scalar or None"),
        (dict(prop_a=0.5, prop_b=np.array([0.4]), samp_size=10), TypeError, "prop_a/prop_b must both be"),
    ],
)
def test_two_props_errors(kwargs, exc, msg):
    with pytest.raises(exc, match=msg):
        P.power_for_two_proportions(**kwargs)


def test_module_surface():
    import orvan.engine.size_and_power as pkg

    assert not [n for n in vars(pkg) if not n.startswith("__") and n not in ("size", "power")]
    assert P.calculate_power_array.__doc__.startswith("\n    Typed array variant")


# --- rules shared by every function and form ------------------------------------------

_ONE = lambda v: np.array([float(v)])  # noqa: E731

# (name, call(kind, values, **kw)): each function in its three forms, values as numbers
_FUNCS = {
    "one_prop": lambda form, v, **kw: P.power_for_one_proportion(*_shape(form, v), **kw),
    "one_mean": lambda form, v, **kw: P.power_for_one_mean(*_shape(form, v), **kw),
    "two_props": lambda form, v, **kw: P.power_for_two_proportions(
        *_shape(form, v[:2]), samp_size_a=_shape(form, v[2:3])[0], samp_size_b=_shape(form, v[3:4])[0], **kw
    ),
}
_VALID = {"one_prop": (0.5, 0.6, 100), "one_mean": (0, 0.5, 1, 16), "two_props": (0.3, 0.4, 100, 100)}


def _shape(form, values):
    if form == "number":
        return list(values)
    if form == "array":
        return [_ONE(v) for v in values]
    return [{"k": v} for v in values]


def _value(form, out):
    return out if form == "number" else (out[0] if form == "array" else out["k"])


_FORMS = ("number", "array", "map")


@pytest.mark.parametrize("form", _FORMS)
@pytest.mark.parametrize("name", sorted(_FUNCS))
@pytest.mark.parametrize("alpha", [1.5, 0.0, 1.0, -0.1, math.nan])
def test_alpha_outside_unit_interval_is_refused(name, form, alpha):
    with pytest.raises(ValueError, match=r"alpha must be in \(0,1\)"):
        _FUNCS[name](form, _VALID[name], alpha=alpha)


@pytest.mark.parametrize("form", _FORMS)
@pytest.mark.parametrize("name", sorted(_FUNCS))
@pytest.mark.parametrize("alpha", ["0.05", ["0.05"], np.array(["0.05"])])
def test_alpha_given_as_text_is_refused_as_text(name, form, alpha):
    # NumPy reads "0.05" as a number: the text must not pass as one
    with pytest.raises(TypeError, match=r"alpha must be (a number; got the text '0\.05'|a scalar Number)"):
        _FUNCS[name](form, _VALID[name], alpha=alpha)


@pytest.mark.parametrize("name", sorted(_FUNCS))
def test_alpha_array_with_one_bad_element_is_refused(name):
    with pytest.raises(ValueError, match=r"alpha must be in \(0,1\)"):
        _FUNCS[name]("array", _VALID[name], alpha=np.array([0.05, 1.5]))


@pytest.mark.parametrize("form", _FORMS)
def test_one_proportion_forms_refuse_bad_alpha_directly(form):
    fn = {
        "number": P.power_for_one_proportion_number,
        "array": P.power_for_one_proportion_array,
        "map": P.power_for_one_proportion_map,
    }[form]
    with pytest.raises(ValueError, match=r"alpha must be in \(0,1\)"):
        fn(*_shape(form, (0.5, 0.6, 100)), alpha=1.5)
    with pytest.raises(ValueError, match="testing_type must be 'two-sided', 'less', or 'greater'."):
        fn(*_shape(form, (0.5, 0.6, 100)), testing_type="bogus")


@pytest.mark.parametrize("form", _FORMS)
@pytest.mark.parametrize(
    "name, spelled, expected",
    [
        ("one_prop", "Two-Sided", 0.5214),
        ("one_prop", "GREATER", 0.6438),
        ("one_mean", "Greater", 0.6388),
        ("one_mean", "TWO-SIDED", 0.5160),
    ],
)
def test_testing_type_is_read_in_lower_case(name, form, spelled, expected):
    out = _FUNCS[name](form, _VALID[name], testing_type=spelled)
    assert _value(form, out) == pytest.approx(expected, abs=1e-4)


@pytest.mark.parametrize("form", _FORMS)
@pytest.mark.parametrize("name", ["one_prop", "one_mean"])
@pytest.mark.parametrize("spelled", ["bogus", "two_sided", "", "lower"])
def test_unknown_testing_type_is_refused(name, form, spelled):
    with pytest.raises(ValueError, match="testing_type must be 'two-sided', 'less', or 'greater'."):
        _FUNCS[name](form, _VALID[name], testing_type=spelled)


def test_two_props_testing_type_check_survives_optimised_mode():
    import subprocess
    import sys

    code = (
        "from orvan.engine.size_and_power.power import power_for_two_proportions as f\n"
        "try:\n    f(0.3, 0.4, 200, testing_type='two_sided')\n"
        "except ValueError as e:\n    print('refused:', e)\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "refused: testing_type must be 'two-sided', 'less', or 'greater'."


# one input of each function made NaN, or made impossible as the number form sees it
_BAD_INPUTS = [
    ("one_prop", (math.nan, 0.6, 100)),
    ("one_prop", (0.5, math.nan, 100)),
    ("one_prop", (0.5, 0.6, math.nan)),
    ("one_prop", (0.5, 1.2, 100)),
    ("one_prop", (-0.1, 0.6, 100)),
    ("one_prop", (0.5, 0.6, 0)),
    ("one_mean", (math.nan, 0.5, 1, 16)),
    ("one_mean", (0, 0.5, math.nan, 16)),
    ("one_mean", (0, 0.5, 1, math.nan)),
    ("one_mean", (0, 0.5, 1, 0)),
    ("one_mean", (0, 0.5, 0, 16)),
    ("one_mean", (0, 0.5, -1, 16)),
    ("two_props", (math.nan, 0.4, 100, 100)),
    ("two_props", (0.3, 0.4, math.nan, 100)),
    ("two_props", (1.05, 0.5, 100, 100)),
    ("two_props", (1.5, 0.4, 100, 100)),
    ("two_props", (0.3, -0.2, 100, 100)),
    ("two_props", (0.3, 0.4, 0, 100)),
    ("two_props", (0.3, 0.4, 100, -5)),
]


@pytest.mark.parametrize("form", _FORMS)
@pytest.mark.parametrize("name, values", _BAD_INPUTS)
def test_nan_or_impossible_input_gives_nan_in_every_form(name, values, form):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # and no floating-point warning on the way
        out = _FUNCS[name](form, values)
    assert math.isnan(_value(form, out))


@pytest.mark.parametrize("form", _FORMS)
@pytest.mark.parametrize(
    "values", [(math.nan, 1.0, 30), (0.5, math.nan, 30), (0.5, 1.0, math.nan), (0.5, 1.0, 0), (0.5, 0.0, 30)]
)
def test_calculate_power_nan_or_impossible_input_gives_nan(form, values):
    out = P.calculate_power(True, *_shape(form, values), 0.05)
    assert math.isnan(_value(form, out))


@pytest.mark.parametrize("form", _FORMS)
def test_two_props_valid_pair_keeps_its_value_in_every_form(form):
    # (0.3 - 0.4) / sqrt(0.21/100 + 0.24/100) = -1.4907; two-sided power 0.3197
    out = _FUNCS["two_props"](form, (0.3, 0.4, 100, 100))
    assert _value(form, out) == pytest.approx(0.3197, abs=1e-4)


def test_readme_names_the_power_module_and_its_example_runs(capsys):
    import re
    from pathlib import Path

    import orvan
    import orvan.size

    text = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    assert "`orvan.engine.size_and_power.power`" in text
    for name in ("calculate_power", "power_for_one_proportion", "power_for_two_proportions", "power_for_one_mean"):
        assert f"`{name}`" in text and callable(getattr(P, name))
    blocks = [b for b in re.findall(r"```python\n(.*?)```", text, flags=re.S) if "size_and_power.power" in b]
    assert len(blocks) == 1
    exec(compile(blocks[0], "README.md", "exec"), {})
    assert capsys.readouterr().out.strip() == "0.5214"
    # the names stay where they are: not offered by ``orvan`` itself
    assert len(orvan.__all__) == 88 and len(orvan.size.__all__) == 7
    assert not hasattr(orvan, "calculate_power")
