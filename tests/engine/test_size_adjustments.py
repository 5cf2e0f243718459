import math
import types

import pytest

from orvan.engine.size_and_power.size import (
    _apply_deff,
    _apply_deff_pair,
    _apply_fpc_srswor,
    _apply_fpc_srswor_pair,
    _apply_nonresponse,
    _apply_nonresponse_pair,
)

# --- one group -----------------------------------------------------------------


def test_worked_chain():
    n1 = _apply_fpc_srswor(n0=385, pop_size=1000)
    n2 = _apply_deff(n=n1, deff=1.5)
    n = _apply_nonresponse(n=n2, resp_rate=0.8)
    assert (n1, n2, n) == (279.0, 419.0, 524.0)
    assert all(type(v) is float for v in (n1, n2, n))


@pytest.mark.parametrize(
    "fn, kw, expected",
    [
        (_apply_nonresponse, dict(n=100, resp_rate=1), 100.0),
        (_apply_nonresponse, dict(n=100, resp_rate=0.8), 125.0),
        (_apply_nonresponse, dict(n=21, resp_rate=0.7), 31.0),  # quotient just above 30
        (_apply_deff, dict(n=100, deff=2), 200.0),
        (_apply_deff, dict(n=101, deff=0.5), 51.0),
        (_apply_deff, dict(n=100, deff=1.1), 111.0),  # product just above 110
        (_apply_fpc_srswor, dict(n0=500, pop_size=100), 84.0),
        (_apply_fpc_srswor, dict(n0=0, pop_size=1), 0.0),
        (_apply_fpc_srswor, dict(n0=384.2, pop_size=None), 385.0),
    ],
)
def test_one_group_values(fn, kw, expected):
    assert fn(**kw) == expected


@pytest.mark.parametrize("rate", [0, -0.5, 1.2, math.inf, math.nan])
def test_invalid_response_rates(rate):
    assert _apply_nonresponse(n=100, resp_rate=rate) == 100.0
    with pytest.raises(ValueError, match=r"Invalid response rate: .* \(must be in \(0,1\]\)\."):
        _apply_nonresponse(n=100, resp_rate=rate, strict=True)


def test_strict_message_shows_rate_as_given():
    with pytest.raises(ValueError, match=r"^Invalid response rate: 0 \(must be in \(0,1\]\)\.$"):
        _apply_nonresponse(n=100, resp_rate=0, strict=True)


@pytest.mark.parametrize("bad", [0, -1, math.nan])
def test_non_positive_deff_and_pop_size_leave_size(bad):
    assert _apply_deff(n=101, deff=bad) == 101.0
    if not math.isnan(bad):
        assert _apply_fpc_srswor(n0=384.2, pop_size=bad) == 385.0


def test_one_group_mappings():
    assert _apply_deff(n={"a": 100, "b": 200}, deff=2) == {"a": 200.0, "b": 400.0}
    assert list(_apply_deff(n={"b": 1, "a": 2}, deff=2)) == ["b", "a"]
    assert _apply_deff(n=100, deff=types.MappingProxyType({"a": 1.5, "b": 2})) == {"a": 150.0, "b": 200.0}
    assert _apply_fpc_srswor(n0={"a": 385, "b": 385}, pop_size={"a": None, "b": 1000}) == {"a": 385.0, "b": 279.0}
    assert _apply_nonresponse(n={}, resp_rate="not a number") == {}
    assert _apply_deff(n={}, deff={}) == {}


@pytest.mark.parametrize(
    "fn, size_kw, adj_kw, prefix, middle",
    [
        (_apply_fpc_srswor, "n0", "pop_size", "missing in pop_size=", ", missing in n0="),
        (_apply_deff, "n", "deff", "missing in deff=", ", missing in n="),
        (_apply_nonresponse, "n", "resp_rate", "missing in resp_rate=", ", missing in n="),
    ],
)
def test_one_group_key_mismatch(fn, size_kw, adj_kw, prefix, middle):
    with pytest.raises(ValueError) as ei:
        fn(**{size_kw: {"a": 1, "b": 2}, adj_kw: {"a": 1, "c": 2}})
    assert str(ei.value) == f"Domain key mismatch: {prefix}{{'b'}}{middle}{{'c'}}"
    with pytest.raises(ValueError) as ei:
        fn(**{size_kw: {"a": 1, "b": 2}, adj_kw: {"a": 1, "b": 1, "c": 2}})
    assert str(ei.value) == f"Domain key mismatch: {prefix}{{}}{middle}{{'c'}}"


def test_non_finite_sizes_reach_rounding():
    with pytest.raises(OverflowError):
        _apply_deff(n=math.inf, deff=1.0)
    with pytest.raises(ValueError):
        _apply_nonresponse(n=math.nan, resp_rate=0.8)
    with pytest.raises(TypeError):
        _apply_deff(n=[1], deff=1.0)


# --- pairs ---------------------------------------------------------------------


def test_pair_worked_chain():
    n1 = _apply_fpc_srswor_pair(n0=(100, 150), pop_size=500)
    n2 = _apply_deff_pair(n=n1, deff=1.5)
    n = _apply_nonresponse_pair(n=n2, resp_rate=0.8)
    assert (n1, n2, n) == ((84.0, 116.0), (126.0, 174.0), (158.0, 218.0))


def test_pair_values():
    assert _apply_deff_pair(n=(100, 150), deff=2) == (200.0, 300.0)
    assert _apply_deff_pair(n=100, deff=(1.0, 2.0)) == (100.0, 200.0)
    assert _apply_deff_pair(n=100, deff=1.1) == (111.0, 111.0)
    assert _apply_deff_pair(n=(101, 101), deff=(0, 0.5)) == (101.0, 51.0)
    assert _apply_nonresponse_pair(n=21, resp_rate=0.7) == (31.0, 31.0)
    assert _apply_nonresponse_pair(n=(100, 100), resp_rate=(0.8, 1.2)) == (125.0, 100.0)
    assert _apply_fpc_srswor_pair(n0=(500, 0), pop_size=(100, 1)) == (84.0, 0.0)
    assert _apply_fpc_srswor_pair(n0=(10, 10), pop_size=(0, -3)) == (10.0, 10.0)


def test_pair_errors():
    with pytest.raises(ValueError, match=r"^Invalid response rate: 1\.2 \(must be finite and in \(0, 1\]\)\.$"):
        _apply_nonresponse_pair(n=(100, 100), resp_rate=(0.8, 1.2), strict=True)
    with pytest.raises(TypeError):
        _apply_deff_pair(n=[100, 150], deff=2)
    with pytest.raises(TypeError):
        _apply_fpc_srswor_pair(n0=(100, 150), pop_size=None)
    with pytest.raises(ValueError, match=r"^Expected a 2-tuple, got length 3\.$"):
        _apply_deff_pair(n=(1, 2, 3), deff=2)
    with pytest.raises(ValueError):
        _apply_fpc_srswor_pair(n0=(10, 10), pop_size=math.nan)
    with pytest.raises(OverflowError):
        _apply_deff_pair(n=(math.inf, 1), deff=1.0)


def test_pair_mappings():
    assert _apply_deff_pair(n=(100, 150), deff={"a": 1.5, "b": (1.0, 2.0)}) == {
        "a": (150.0, 225.0),
        "b": (100.0, 300.0),
    }
    assert _apply_deff_pair(n={}, deff={}) == {}
    assert _apply_nonresponse_pair(n={"a": (10, 20)}, resp_rate={"a": 0.5}) == {"a": (20.0, 40.0)}
    with pytest.raises(TypeError, match=r"^n\['a'\] must be a 2-tuple, got <class 'list'> with value \[1, 2\]$"):
        _apply_deff_pair(n={"a": [1, 2]}, deff=1.0)
    with pytest.raises(TypeError, match=r"^n0\['a'\] must be a 2-tuple, got <class 'int'> with value 5$"):
        _apply_fpc_srswor_pair(n0={"a": 5}, pop_size=100)
    with pytest.raises(ValueError) as ei:
        _apply_nonresponse_pair(n={"a": (1, 1), "b": (1, 1)}, resp_rate={"a": 1, "c": 1})
    assert str(ei.value) == "Domain key mismatch: missing in resp_rate={'b'}, missing in n={'c'}"
    # adjustment values are normalised before any size value is tested
    with pytest.raises(ValueError, match="Expected a 2-tuple"):
        _apply_deff_pair(n={"a": [1, 2]}, deff={"a": (1, 2, 3)})
