from decimal import Decimal

import numpy as np
import pytest

from orvan.utils.formats import _QUANTIZERS, _fmt_fixed, _fmt_num


@pytest.mark.parametrize(
    "value, kwargs, expected",
    [
        (1234.5, {"dec": 0}, "1235"),
        (1234.5, {"dec": 0, "thousands": True}, "1,235"),
        (1234.5, {}, "1234.50000"),
        (2.5, {"dec": 0}, "3"),
        (3.5, {"dec": 0}, "4"),
        (-2.5, {"dec": 0}, "-3"),
        (0.5, {"dec": 0}, "1"),
        (-0.5, {"dec": 0}, "-1"),
        (2.675, {"dec": 2}, "2.68"),
        (1.005, {"dec": 2}, "1.01"),
        (0.045, {"dec": 2}, "0.05"),
        (1234.5678, {"dec": 2, "thousands": True}, "1,234.57"),
        (-1234.5, {"dec": 1, "thousands": True}, "-1,234.5"),
        (999999.9995, {"dec": 3, "thousands": True}, "1,000,000.000"),
        (12, {"dec": 3}, "12.000"),
        (True, {"dec": 2}, "1.00"),
        (0.1 + 0.2, {"dec": 16}, "0.3000000000000000"),
        (1.5, {"dec": 13}, "1.5000000000000"),
        (5e-06, {}, "0.00001"),
        (-5e-06, {}, "-0.00001"),
        (1e-07, {}, "0.00000"),
        (-0.0, {}, "-0.00000"),
        (-0.000001, {}, "-0.00000"),
        (1e22, {"thousands": True}, "10,000,000,000,000,000,000,000.00000"),
        (0.05, {"dec": 30}, "0.050000000000000002775557561563"),
        (float("nan"), {"dec": 2}, "nan"),
        (float("inf"), {}, "inf"),
        (float("-inf"), {}, "-inf"),
        (Decimal("NaN"), {}, "NaN"),
        (Decimal("Infinity"), {}, "Infinity"),
        (Decimal("2.345"), {"dec": 2}, "2.35"),
        (np.float64(2.675), {"dec": 2}, "2.68"),
        (np.float32(2.675), {"dec": 2}, str(np.float32(2.675))),
        (None, {"dec": 2}, ""),
        ("abc", {}, "abc"),
    ],
)
def test_fmt_fixed(value, kwargs, expected):
    assert _fmt_fixed(value, **kwargs) == expected


def test_fmt_fixed_fallback_for_too_many_digits():
    assert _fmt_fixed(1e23, thousands=True) == format(1e23, ".5f")
    assert "," not in _fmt_fixed(1e23, thousands=True)
    assert _fmt_fixed(10**30) == format(float(10**30), ".5f")


def test_fmt_fixed_bad_dec():
    with pytest.raises(TypeError):
        _fmt_fixed(1.5, dec=None)
    with pytest.raises(ValueError):
        _fmt_fixed(1.5, dec=-1)


def test_quantizers():
    assert sorted(_QUANTIZERS) == list(range(13))
    assert _QUANTIZERS[0] == Decimal(1) and _QUANTIZERS[12] == Decimal("1E-12")


@pytest.mark.parametrize(
    "value, kwargs, expected",
    [
        (1234.5, {}, "1234.5"),
        (123.456789, {}, "123.4568"),
        (1.5e8, {}, "1.5e+08"),
        (10**9, {}, "1e+09"),
        (0.000123456789, {}, "0.0001234568"),
        (2.675, {"dec": 2}, "2.67"),
        (1234.5, {"dec": 0}, "1234"),
        (2.5, {"dec": 0}, "2"),
        (1.5, {"dec": 0}, "2"),
        (3, {"dec": 2}, "3.00"),
        (True, {}, "1"),
        (Decimal("2.5"), {}, "2.5"),
        (1234.5, {"sig": None}, "1234.5"),
        (-0.0, {}, "-0"),
        (None, {"dec": 1}, ""),
        (float("nan"), {"dec": 1}, "nan"),
        (np.int32(5), {"dec": 2}, "5"),
    ],
)
def test_fmt_num(value, kwargs, expected):
    assert _fmt_num(value, **kwargs) == expected
