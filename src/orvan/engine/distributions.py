"""The distribution functions of the tests, limits, sizes and powers.

Each gives what SciPy's ``scipy.stats`` gives (edge values included: NaN for
a shape that is not positive or a NaN argument, the support's ends), read
straight from ``scipy.special``. That module is imported on first use, so
loading the package does not load SciPy's distributions.

Student's t quantile, which every confidence limit reads, takes a lighter
road where it can, so that a first request does not load SciPy: for 1, 2 or
at least 3 degrees of freedom and a tail probability from 1e-8 to 0.2 (limits
at levels from 60% on; near the centre a tail's digits are too few), it is
found by Newton's method on the upper tail, written as an integral over the
angle (t = sqrt(df) tan(theta)) and summed by Gauss-Legendre panels; it
agrees with ``scipy.special.stdtrit`` to a few units in the last place. The
other quantiles and the distribution functions are SciPy's to the bit.

From 1e15 degrees of freedom on, t's quantile is the normal quantile (AS 241),
exact there to the last place.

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
    positive or ``q`` outside [0, 1], -inf at 0, inf at 1; without SciPy
    where the module's lighter road reaches (see the module's notes)."""
    q, df = float(q), float(df)
    if not df > 0 or not 0.0 <= q <= 1.0:
        return math.nan
    if q == 0.0:
        return -math.inf
    if q == 1.0:
        return math.inf
    if q == 0.5:
        return 0.0
    upper = q > 0.5
    # the tail beyond the quantile: 1 - q is exact for q above one half
    x = _t_isf(1.0 - q if upper else q, df)
    if x is None:
        return float(_special().stdtrit(df, q))
    return x if upper else -x


def t_isf(p: Any, df: Any) -> float:
    """Student's t upper quantile, the x with P(T > x) = ``p`` (``scipy.stats.t.isf``),
    read from the tail itself: a tail of 1e-10 keeps its digits where
    ``t_ppf(1 - p)`` would lose them in forming 1 - p. NaN for a ``df`` that
    is not positive or ``p`` outside [0, 1], inf at 0, -inf at 1."""
    p, df = float(p), float(df)
    if not df > 0 or not 0.0 <= p <= 1.0:
        return math.nan
    if p == 0.0:
        return math.inf
    if p == 1.0:
        return -math.inf
    if p == 0.5:
        return 0.0
    if p > 0.5:
        # 1 - p is exact for p above one half
        return -t_isf(1.0 - p, df)
    x = _t_isf(p, df)
    if x is None:
        return -float(_special().stdtrit(df, p))
    return x


# Gauss-Legendre panels of the t tail's integral, and the point beyond which
# it is left out (its integrand then below exp(-45) of its largest value)
_PANELS = 12
_NODES = 20
_CUT = 45.0
# The lighter road's reach: the smallest and largest tail probability, and
# how many Newton steps it takes at most
_SMALLEST_TAIL = 1e-8
_LARGEST_TAIL = 0.2
_STEPS = 40
# From this many degrees of freedom on, t's quantile is the normal one to the
# last place (their difference is about z (z^2 + 1) / (4 df)), and the
# Newton steps would read densities and tails whose digits are lost
_NORMAL_DF = 1e15


@cache
def _panel_grid() -> tuple[np.ndarray, np.ndarray]:
    """Nodes on [0, 1] of every panel and their weights."""
    nodes, weights = np.polynomial.legendre.leggauss(_NODES)
    first = np.arange(_PANELS, dtype=np.float64)
    where = ((first[:, None] + (nodes[None, :] + 1.0) / 2.0) / _PANELS).ravel()
    return where, np.tile(weights / (2.0 * _PANELS), _PANELS)


def _half_gamma_ratio(a: float) -> float:
    """Gamma(a + 1/2) / Gamma(a): the gamma functions below 150, their
    asymptotic ratio above (exact to the last place there)."""
    if a < 150.0:
        return math.gamma(a + 0.5) / math.gamma(a)
    r = 1.0 / a
    series = -21.0 / 32768 + r * (-399.0 / 262144 + r * (869.0 / 4194304))
    series = 1.0 + r * (-1.0 / 8 + r * (1.0 / 128 + r * (5.0 / 1024 + r * series)))
    return math.sqrt(a) * series


def _t_density_scale(df: float) -> float:
    """Gamma((df + 1) / 2) / (sqrt(pi) Gamma(df / 2))."""
    return _half_gamma_ratio(0.5 * df) / math.sqrt(math.pi)


def _t_tail(x: float, df: float) -> float:
    """P(T > x) for x >= 0 and df >= 3: with t = sqrt(df) tan(theta) the tail is
    the scale times the integral of cos(theta)^(df - 1) from atan(x / sqrt(df)),
    each cosine's power written through log1p(tan^2) to keep its digits."""
    k = df - 1.0
    start = math.atan(x / math.sqrt(df))
    at_start = math.log1p(x * x / df)
    end = math.acos(min(1.0, math.cos(start) * math.exp(-_CUT / k)))
    where, weights = _panel_grid()
    theta = start + (end - start) * where
    integrand = np.exp(-0.5 * k * (np.log1p(np.tan(theta) ** 2) - at_start))
    integral = float(np.dot(integrand, weights)) * (end - start)
    return _t_density_scale(df) * math.exp(-0.5 * k * at_start) * integral


def _t_density(x: float, df: float) -> float:
    return _t_density_scale(df) / math.sqrt(df) * math.exp(-0.5 * (df + 1.0) * math.log1p(x * x / df))


def _t_isf(p: float, df: float) -> float | None:
    """The x > 0 with P(T > x) = p, or None beyond the lighter road's reach."""
    if _NORMAL_DF <= df < math.inf and 0.0 < p < 0.5:
        return _normal_isf(p)
    if not _SMALLEST_TAIL <= p <= _LARGEST_TAIL or not math.isfinite(df):
        return None
    if df == 1.0:
        return 1.0 / math.tan(math.pi * p)
    if df == 2.0:
        return (1.0 - 2.0 * p) / math.sqrt(2.0 * p * (1.0 - p))
    if df < 3.0:
        return None
    # a start from the normal quantile (Cornish-Fisher), then Newton's steps
    z = _normal_isf(p)
    z2 = z * z
    x = z + z * (z2 + 1.0) / (4.0 * df) + z * ((5.0 * z2 + 16.0) * z2 + 3.0) / (96.0 * df * df)
    for _ in range(_STEPS):
        step = (_t_tail(x, df) - p) / _t_density(x, df)
        x += step
        if abs(step) <= 2e-16 * x:
            return x + (_t_tail(x, df) - p) / _t_density(x, df)
    return None


def _normal_isf(p: float) -> float:
    """The upper normal quantile of 0 < p < 1/2 (Wichura's AS 241, to about 1e-16)."""
    q = 0.5 - p
    if q <= 0.425:
        r = 0.180625 - q * q
        num = 2509.0809287301226727 * r + 33430.575583588128105
        num = ((num * r + 67265.770927008700853) * r + 45921.953931549871457) * r + 13731.693765509461125
        num = ((num * r + 1971.5909503065514427) * r + 133.14166789178437745) * r + 3.387132872796366608
        den = 5226.495278852545925 * r + 28729.085735721942674
        den = ((den * r + 39307.89580009271061) * r + 21213.794301586595867) * r + 5394.1960214247511077
        den = ((den * r + 687.1870074920579083) * r + 42.313330701600911252) * r + 1.0
        return q * num / den
    r = math.sqrt(-math.log(p))
    if r <= 5.0:
        r -= 1.6
        num = 7.7454501427834140764e-4 * r + 0.0227238449892691845833
        num = ((num * r + 0.24178072517745061177) * r + 1.27045825245236838258) * r + 3.64784832476320460504
        num = ((num * r + 5.7694972214606914055) * r + 4.6303378461565452959) * r + 1.42343711074968357734
        den = 1.05075007164441684324e-9 * r + 5.475938084995344946e-4
        den = ((den * r + 0.0151986665636164571966) * r + 0.14810397642748007459) * r + 0.68976733498510000455
        den = ((den * r + 1.6763848301838038494) * r + 2.05319162663775882187) * r + 1.0
    else:
        r -= 5.0
        num = 2.01033439929228813265e-7 * r + 2.71155556874348757815e-5
        num = ((num * r + 0.0012426609473880784386) * r + 0.026532189526576123093) * r + 0.29656057182850489123
        num = ((num * r + 1.7848265399172913358) * r + 5.4637849111641143699) * r + 6.6579046435011037772
        den = 2.04426310338993978564e-15 * r + 1.4215117583164458887e-7
        den = ((den * r + 1.8463183175100546818e-5) * r + 7.868691311456132591e-4) * r + 0.0148753612908506148525
        den = ((den * r + 0.13692988092273580531) * r + 0.59983220655588793769) * r + 1.0
    return num / den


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
