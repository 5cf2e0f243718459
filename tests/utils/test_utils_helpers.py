import numpy as np
import polars as pl
import pytest

from orvan.core.enumerations import TableUnits
from orvan.errors import MethodError
from orvan.utils.helpers import (
    _colspec_to_list,
    _get_keys_from_maps,
    _normalize_columns_arg,
    _normalize_name_seq,
    _scale_weights_for_units,
    _to_map,
)


@pytest.mark.parametrize(
    "spec, expected",
    [
        (None, []),
        ("", [""]),
        ((), []),
        ([None, "", (), [[]]], []),
        (("a", ("b", "c")), ["a", "b", "c"]),
        (["a", None, "", ("b", ["c", ("d",)]), "a"], ["a", "b", "c", "d", "a"]),
    ],
)
def test_colspec_to_list(spec, expected):
    assert _colspec_to_list(spec) == expected


def test_colspec_deep_nesting_is_iterative():
    spec = "x"
    for _ in range(5000):
        spec = [spec]
    assert _colspec_to_list(spec) == ["x"]


@pytest.mark.parametrize(
    "spec, message",
    [
        ({"a"}, "Column spec must be str or Sequence[str], got set"),
        (b"ab", "Column spec must be str or Sequence[str], got bytes"),
        (np.array(["a"]), "Column spec must be str or Sequence[str], got ndarray"),
        (["a", 1], "Column names must be strings; got int"),
        (range(3), "Column names must be strings; got int"),
        (("a", bytearray(b"x")), "Column names must be strings; got bytearray"),
    ],
)
def test_colspec_errors(spec, message):
    with pytest.raises(TypeError) as exc:
        _colspec_to_list(spec)
    assert str(exc.value) == message


def test_normalize_name_seq():
    assert _normalize_name_seq(["a", None, "", "b"], param="stratum", where="fit_glm_engine") == ["a", "b"]
    assert _normalize_name_seq("", param="p", where="w") == [""]
    assert _normalize_name_seq(None, param="p", where="w") is None
    with pytest.raises(MethodError) as exc:
        _normalize_name_seq(("a", ("b",)), param="stratum", where="fit_glm_engine")
    err = exc.value
    assert (err.param, err.got, err.expected, err.where) == ("stratum[1]", "tuple", "str", "fit_glm_engine")
    assert err.hint == "Item at index 1 must be a string column name."
    with pytest.raises(MethodError) as exc:
        _normalize_name_seq(5, param="stratum", where="w")
    assert (exc.value.param, exc.value.got, exc.value.expected) == ("stratum", "int", "str | Sequence[str] | None")
    assert exc.value.hint == "Pass a column name or a list/tuple of names."


def test_normalize_columns_arg():
    df = pl.DataFrame({"b": [1], "a": [2]})
    assert _normalize_columns_arg(df, None) == ["b", "a"]
    assert _normalize_columns_arg(df, "*") == ["b", "a"]
    assert _normalize_columns_arg(df, "a") == ["a"]
    assert _normalize_columns_arg(df, ("a", None, 1, ("c",))) == ["a", None, 1, ("c",)]
    with pytest.raises(TypeError, match=r"^columns must be str \| Sequence\[str\] \| None, got int$"):
        _normalize_columns_arg(df, 3)


@pytest.mark.parametrize(
    "kwargs, outcome",
    [
        (
            dict(pop_size={"a": 1, "b": 2, "c": 3}, deff={"a": 1, "b": 1, "d": 1}),
            "Keys of 'deff' do not match 'pop_size'. missing: ['c']; extra: ['d']",
        ),
        (dict(pop_size={"a": 1, "b": 2}, deff={"a": 1}), "Keys of 'deff' do not match 'pop_size'. missing: ['b']"),
        (
            dict(pop_size={"a": 1}, deff={"a": 1, "z": 2, "y": 3}),
            "Keys of 'deff' do not match 'pop_size'. extra: ['y', 'z']",
        ),
        (
            dict(pop_size={1: 1, 2: 2}, deff={1: 1, 3: 2}),
            "Keys of 'deff' do not match 'pop_size'. missing: [2]; extra: [3]",
        ),
        # keys of mixed types keep the mismatch message, in one total order
        (
            dict(pop_size={1: 10, "a": 20}, deff={"b": 1.0}),
            "Keys of 'deff' do not match 'pop_size'. missing: [1, 'a']; extra: ['b']",
        ),
        (
            dict(pop_size={None: 1, "a": 2}, deff={"a": 1, "b": 1}),
            "Keys of 'deff' do not match 'pop_size'. missing: [None]; extra: ['b']",
        ),
        (
            dict(pop_size={"a": 1, 2.5: 2}, deff={"z": 1, 0.5: 1}),
            "Keys of 'deff' do not match 'pop_size'. missing: [2.5, 'a']; extra: [0.5, 'z']",
        ),
        (
            dict(pop_size={"a": 1}, deff={"a": 1}, resp_rate={}),
            "Keys of 'resp_rate' do not match 'pop_size'. missing: ['a']",
        ),
        (dict(pop_size={"a": 1, "b": 2}, deff={"b": 1, "a": 1}, resp_rate=0.9), ["a", "b"]),
        (dict(alpha=0.05, p={"x": 0.5, "y": 0.5}), ["x", "y"]),
        (dict(alpha=0.05, moe=0.03), "No dict-like arguments were provided."),
        (dict(pop_size={}, deff={}), "Argument 'pop_size' is an empty mapping."),
    ],
)
def test_get_keys_from_maps(kwargs, outcome):
    if isinstance(outcome, list):
        assert _get_keys_from_maps(**kwargs) == outcome
    else:
        with pytest.raises(ValueError) as exc:
            _get_keys_from_maps(**kwargs)
        assert str(exc.value) == outcome


def test_to_map():
    assert _to_map(["a", "b", "a"], 0.5) == {"a": 0.5, "b": 0.5}
    src = {"x": 1}
    out = _to_map(["ignored"], src)
    assert out == src and out is not src


def test_scale_weights_for_units():
    w = np.array([1.0, 3.0])
    assert _scale_weights_for_units(w, units=TableUnits.PROPORTION, count_total=None).tolist() == [0.25, 0.75]
    assert _scale_weights_for_units(w, units=TableUnits.PERCENT, count_total=None).tolist() == [25.0, 75.0]
    assert _scale_weights_for_units(w, units=TableUnits.COUNT, count_total=None) is w
    for units in TableUnits:
        assert _scale_weights_for_units(w, units=units, count_total=10).tolist() == [2.5, 7.5]
    pct = _scale_weights_for_units(np.array([1.0, 2.0]), units=TableUnits.PERCENT, count_total=None)
    assert pct.tolist() == [33.333333333333336, 66.66666666666667]
    zero = np.array([1.0, -1.0])
    assert _scale_weights_for_units(zero, units="Proportion", count_total=5) is zero
    with pytest.raises(ValueError, match="^Unsupported unit type: Proportion$"):
        _scale_weights_for_units(w, units="Proportion", count_total=None)
    assert w.tolist() == [1.0, 3.0]
