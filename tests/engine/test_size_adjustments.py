import math
import types

import pytest

from orvan.engine.size_and_power.size import (
    _apply_deff,
    _apply_deff_pair,
    _apply_design,
    _apply_design_pair,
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
        (_apply_nonresponse, dict(n=21, resp_rate=0.7), 30.0),  # the binary quotient is just above 30
        (_apply_nonresponse, dict(n=350, resp_rate=0.35), 1000.0),
        (_apply_nonresponse, dict(n=21.000001, resp_rate=0.7), 31.0),
        (_apply_deff, dict(n=100, deff=2), 200.0),
        (_apply_deff, dict(n=101, deff=0.5), 51.0),
        (_apply_deff, dict(n=100, deff=1.1), 110.0),  # the binary product is just above 110
        (_apply_deff, dict(n=100, deff=1.1000001), 111.0),
        (_apply_fpc_srswor, dict(n0=385, pop_size=1000), 279.0),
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


def test_exact_rounding_over_usual_planning_values():
    # every product and quotient of a whole size and a design effect or
    # response rate that is whole in decimals stays that whole number
    for n in range(1, 2001):
        for deff in (1.1, 1.3, 1.7, 2.3):
            whole = n * round(deff * 10)
            if whole % 10 == 0:
                assert _apply_deff(n=n, deff=deff) == whole // 10
        for rate in (0.7, 0.35):
            scaled = round(rate * 100)
            if (n * 100) % scaled == 0:
                assert _apply_nonresponse(n=n, resp_rate=rate) == n * 100 // scaled


@pytest.mark.parametrize(
    "n0, deff, pop_size, expected",
    [
        (385, 1.5, 1000, 367.0),  # 577.5 / (1 + 576.5 / 1000) = 366.3
        (385, 2, 500, 304.0),  # 770 / 2.538 = 303.4 (Kish)
        (9604, 1.5, 100, 100.0),  # never more than the population
        (385, 1.1, None, 424.0),  # no population: deff * n0
        (385, 1.1, 0, 424.0),
        (100, 1.1, 0, 110.0),
        (385, 1, 1000, 279.0),  # a design effect of 1 is the finite population correction
        (385, 0, 1000, 279.0),  # a design effect not above 0 leaves the size
        (0, 1.5, 1, 0.0),  # zero denominator: deff * n0
        (0.4, 0.5, 1000, 1.0),  # deff * n0 below 1
    ],
)
def test_design_effect_inside_the_variance(n0, deff, pop_size, expected):
    assert _apply_design(n0=n0, deff=deff, pop_size=pop_size) == expected


def test_design_adjustment_by_domain():
    got = _apply_design(n0={"a": 385, "b": 385}, deff={"a": 1.3, "b": 2}, pop_size={"a": 50, "b": None})
    assert got == {"a": 46.0, "b": 770.0}
    assert _apply_design(n0=385, deff=1.3, pop_size={"a": 50, "b": 80}) == {"a": 46.0, "b": 70.0}
    with pytest.raises(ValueError) as ei:
        _apply_design(n0={"a": 1, "b": 1}, deff={"a": 1, "b": 1}, pop_size={"a": 5, "c": 5})
    assert str(ei.value) == "Domain key mismatch: missing in pop_size={'b'}, missing in n0={'c'}"
    with pytest.raises(ValueError, match=r"^Domain key mismatch: missing in deff=\{'b'\}"):
        _apply_design(n0={"a": 1, "b": 1}, deff={"a": 1}, pop_size=None)
    with pytest.raises(OverflowError):
        _apply_design(n0=math.inf, deff=1.5, pop_size=0)
    with pytest.raises(ValueError):
        _apply_design(n0=math.inf, deff=1.5, pop_size=100)


# --- pairs ---------------------------------------------------------------------


def test_pair_worked_chain():
    n1 = _apply_fpc_srswor_pair(n0=(100, 150), pop_size=500)
    n2 = _apply_deff_pair(n=n1, deff=1.5)
    n = _apply_nonresponse_pair(n=n2, resp_rate=0.8)
    assert (n1, n2, n) == ((84.0, 116.0), (126.0, 174.0), (158.0, 218.0))


def test_pair_design_chain():
    n2 = _apply_design_pair(n0=(100, 150), deff=1.5, pop_size=500)
    assert n2 == (116.0, 156.0)  # 150 / (1 + 149/500) and 225 / (1 + 224/500)
    assert _apply_nonresponse_pair(n=n2, resp_rate=0.8) == (145.0, 195.0)
    assert _apply_design_pair(n0=(100, 100), deff=(1.0, 1.1), pop_size=0) == (100.0, 110.0)
    assert _apply_design_pair(n0={"a": (385, 385)}, deff=2, pop_size={"a": (500, 0)}) == {"a": (304.0, 770.0)}
    with pytest.raises(TypeError, match=r"^n0\['a'\] must be a 2-tuple"):
        _apply_design_pair(n0={"a": 5}, deff=1.0, pop_size=0)


def test_pair_values():
    assert _apply_deff_pair(n=(100, 150), deff=2) == (200.0, 300.0)
    assert _apply_deff_pair(n=100, deff=(1.0, 2.0)) == (100.0, 200.0)
    assert _apply_deff_pair(n=100, deff=1.1) == (110.0, 110.0)
    assert _apply_deff_pair(n=(101, 101), deff=(0, 0.5)) == (101.0, 51.0)
    assert _apply_nonresponse_pair(n=21, resp_rate=0.7) == (30.0, 30.0)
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
