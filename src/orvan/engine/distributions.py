"""The distribution functions of the tests, limits, sizes and powers.

Each gives what SciPy's ``scipy.stats`` gives (the same number to the bit,
edge values included: NaN for a shape that is not positive or a NaN
argument, the support's ends), read straight from ``scipy.special``. That
module is imported on first use, so loading the package does not load
SciPy's distributions.

A p-value is an upper tail computed as such (the complement function), never
as 1 - CDF: a p-value of 1e-50 keeps its digits where 1 - CDF would give 0.
"""

from __future__ import annotations

import math
from functools import cache
from typing import Any

import numpy as np


@cache
def _special() -> Any:
    from scipy import special

    return special


def _shapes_ok(shapes: tuple[Any, ...]) -> bool:
    return all(float(a) > 0 for a in shapes)


def _on_half_line(fn: str, x: Any, shapes: tuple[Any, ...], *, upper: bool) -> float:
    """A law on [0, inf) with positive shapes: ``fn(*shapes, x)`` of
    ``scipy.special`` inside the support; its ends as SciPy gives them."""
    x = float(x)
    if x != x or not _shapes_ok(shapes):
        return math.nan
    if x <= 0.0:
        return 1.0 if upper else 0.0
    if x == math.inf:
        return 0.0 if upper else 1.0
    return float(getattr(_special(), fn)(*(float(a) for a in shapes), x))


def chi2_cdf(x: Any, df: Any) -> float:
    """The chi-square distribution function (``scipy.stats.chi2.cdf``)."""
    return _on_half_line("chdtr", x, (df,), upper=False)


def chi2_sf(x: Any, df: Any) -> float:
    """The chi-square upper tail (``scipy.stats.chi2.sf``)."""
    return _on_half_line("chdtrc", x, (df,), upper=True)


def f_cdf(x: Any, df_num: Any, df_den: Any) -> float:
    """The F distribution function (``scipy.stats.f.cdf``)."""
    return _on_half_line("fdtr", x, (df_num, df_den), upper=False)


def f_sf(x: Any, df_num: Any, df_den: Any) -> float:
    """The F upper tail (``scipy.stats.f.sf``)."""
    return _on_half_line("fdtrc", x, (df_num, df_den), upper=True)


def t_cdf(x: Any, df: Any) -> float:
    """Student's t distribution function (``scipy.stats.t.cdf``)."""
    x, df = float(x), float(df)
    if x != x or not df > 0:
        return math.nan
    if x == -math.inf:
        return 0.0
    if x == math.inf:
        return 1.0
    return float(_special().stdtr(df, x))


def t_sf(x: Any, df: Any) -> float:
    """Student's t upper tail (``scipy.stats.t.sf``): the distribution function at -x."""
    x = float(x)
    return math.nan if x != x else t_cdf(-x, df)


def t_ppf(q: Any, df: Any) -> float:
    """Student's t quantile (``scipy.stats.t.ppf``): NaN for a ``df`` that is not
    positive or ``q`` outside [0, 1], -inf at 0, inf at 1."""
    q, df = float(q), float(df)
    if not df > 0 or not 0.0 <= q <= 1.0:
        return math.nan
    if q == 0.0:
        return -math.inf
    if q == 1.0:
        return math.inf
    return float(_special().stdtrit(df, q))


class _Student:
    """Student's t as ``scipy.stats.t`` is called here: ``ppf``, ``cdf`` and ``sf`` of numbers."""

    @staticmethod
    def ppf(q: Any, df: Any) -> float:
        return t_ppf(q, df)

    @staticmethod
    def cdf(x: Any, df: Any) -> float:
        return t_cdf(x, df)

    @staticmethod
    def sf(x: Any, df: Any) -> float:
        return t_sf(x, df)


class _Normal:
    """The standard normal as ``scipy.stats.norm`` is called here: ``cdf``,
    ``sf``, ``ppf`` and ``isf`` of numbers or arrays."""

    @staticmethod
    def cdf(x: Any) -> Any:
        return _special().ndtr(np.asarray(x, dtype=np.float64))[()]

    @staticmethod
    def sf(x: Any) -> Any:
        return _special().ndtr(-np.asarray(x, dtype=np.float64))[()]

    @staticmethod
    def ppf(q: Any) -> Any:
        return _special().ndtri(np.asarray(q, dtype=np.float64))[()]

    @staticmethod
    def isf(q: Any) -> Any:
        return -_special().ndtri(np.asarray(q, dtype=np.float64))[()]


student = _Student()
normal = _Normal()
