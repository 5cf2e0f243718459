from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any, Literal, TypeGuard, cast, overload

import numpy as np

from orvan.core.types import Array, Category, DomainScalarMap, FloatArray, Number
from orvan.engine.distributions import normal

_EPS = 1e-12

_TESTING_TYPES = ("two-sided", "less", "greater")
_TESTING_TYPE_MSG = "testing_type must be 'two-sided', 'less', or 'greater'."


def _testing_type(testing_type: object) -> Literal["two-sided", "less", "greater"]:
    """The testing type in lower case; ValueError for anything but the three names."""
    ttype = str(testing_type).lower() if isinstance(testing_type, str) else None
    if ttype not in _TESTING_TYPES:
        raise ValueError(_TESTING_TYPE_MSG)
    return cast('Literal["two-sided", "less", "greater"]', ttype)


def _check_alpha(alpha: object) -> None:
    """ValueError "alpha must be in (0,1)" for an alpha (or any element of one) outside (0, 1) or NaN.

    Text is refused as such (TypeError), also inside a sequence: NumPy would
    read "0.05" as a number. A value that is neither a number nor convertible
    to a float array is left to the caller's own type rules.
    """
    items = alpha if isinstance(alpha, (list, tuple, np.ndarray)) else [alpha]
    for item in np.asarray(items, dtype=object).ravel():
        if isinstance(item, (str, bytes, np.str_, np.bytes_)):
            raise TypeError(f"alpha must be a number; got the text {item!r}")
    try:
        a = np.asarray(alpha, dtype=np.float64)
    except (TypeError, ValueError):
        return
    if not bool(np.all((a > 0.0) & (a < 1.0))):
        raise ValueError("alpha must be in (0,1)")


def _num(x: object) -> TypeGuard[float]:
    """A number: an int, a float or a NumPy number scalar, never a boolean."""
    return isinstance(x, (int, float, np.integer, np.floating)) and not isinstance(x, (bool, np.bool_))


def _refuse_booleans(**named: object) -> None:
    """TypeError naming the first argument that is a boolean where a number is wanted."""
    for name, value in named.items():
        if isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{name} must be a number, not a boolean; got {value!r}")


def _zcrit(alpha: float, two_sides: bool) -> float:
    if not (0.0 < alpha < 1.0):
        raise ValueError("alpha must be in (0,1)")
    return float(normal.isf(alpha / 2.0)) if two_sides else float(normal.isf(alpha))


def _zcrit_from_type(alpha: float | Array, testing_type: Literal["two-sided", "less", "greater"]) -> float | FloatArray:
    """Return z critical value(s) as float (scalar alpha) or FloatArray (array alpha)."""
    two_sided = testing_type == "two-sided"
    if isinstance(alpha, (int, float)):
        a = float(alpha)
        return float(normal.isf(a / 2.0)) if two_sided else float(normal.isf(a))
    arr = np.asarray(alpha, dtype=np.float64)
    z = normal.isf(arr / 2.0) if two_sided else normal.isf(arr)
    return cast("float | FloatArray", np.asarray(z, dtype=np.float64))


def _split_total_to_groups_array(total: Array | Number, ratio: Array | Number | None) -> tuple[FloatArray, FloatArray]:
    """Return (n_a, n_b) from total and ratio=r=n_b/n_a; equal allocation if ratio is None."""
    t = np.asarray(total, dtype=np.float64)
    if ratio is None:
        return t / 2.0, t - t / 2.0
    r = np.asarray(ratio, dtype=np.float64)
    # a ratio of -1 splits nothing: its sizes are not finite and its power NaN
    with np.errstate(divide="ignore", invalid="ignore"):
        n_a = t / (1.0 + r)
        return n_a, t - n_a


def _se_two_props_array(pa: Array, pb: Array, na: Array, nb: Array) -> FloatArray:
    pa_ = np.asarray(pa, dtype=np.float64)
    pb_ = np.asarray(pb, dtype=np.float64)
    na_ = np.asarray(na, dtype=np.float64)
    nb_ = np.asarray(nb, dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        se = np.sqrt(pa_ * (1.0 - pa_) / na_ + pb_ * (1.0 - pb_) / nb_)
    return cast(FloatArray, se)


def _power_from_lam_array(
    lam: Array, zc: float | Array, testing_type: Literal["two-sided", "less", "greater"]
) -> FloatArray:
    lam_ = np.asarray(lam, dtype=np.float64)
    zc_arr = np.asarray(zc, dtype=np.float64)
    if testing_type == "two-sided":
        power = normal.cdf(lam_ - zc_arr) + normal.cdf(-lam_ - zc_arr)
    elif testing_type == "greater":
        power = 1.0 - normal.cdf(zc_arr - lam_)
    else:
        power = normal.cdf(-zc_arr - lam_)
    power = np.clip(power, 0.0, 1.0)
    return cast(FloatArray, np.asarray(power).astype(np.float64, copy=False))


def _clamp(val: float) -> float:
    # A NaN value stays NaN: the case cannot be computed.
    if math.isnan(val):
        return math.nan
    return float(min(1.0, max(0.0, val)))


def _one_sided_or_two(two_sides: bool, lam: float, zc: float, upper: bool) -> float:
    return _power_from_z(lam, zc, "two-sided" if two_sides else ("greater" if upper else "less"))


# ---------------------------------------------------------------------------
# Generic effect
# ---------------------------------------------------------------------------


def calculate_power_array(two_sides: bool, delta: Array, sigma: Array, samp_size: Array, alpha: float) -> FloatArray:
    """
    Typed array variant with explicit float64 arrays and a cast on return to
    satisfy mypy/pyright (some numpy overloads are typed as Any).
    """
    zc = _zcrit(alpha, two_sides)
    d = np.asarray(delta, dtype=np.float64)
    s = np.asarray(sigma, dtype=np.float64)
    n = np.asarray(samp_size, dtype=np.float64)
    # As in the number form: no power for a size or a standard deviation <= 0.
    with np.errstate(invalid="ignore", divide="ignore"):
        lam = np.where((n > 0.0) & (s > 0.0), d * np.sqrt(np.abs(n)) / s, np.nan)
    if two_sides:
        power = normal.cdf(lam - zc) + normal.cdf(-lam - zc)
    else:
        upper = 1.0 - normal.cdf(zc - lam)
        lower = normal.cdf(-zc - lam)
        power = np.where(d >= 0.0, upper, lower)
    power = np.clip(power, 0.0, 1.0)
    return cast(FloatArray, np.asarray(power).astype(np.float64, copy=False))


def calculate_power_number(two_sides: bool, delta: Number, sigma: Number, samp_size: Number, alpha: float) -> float:
    zc = _zcrit(alpha, two_sides)
    if samp_size <= 0 or sigma <= 0:
        return math.nan
    lam = float(delta) * math.sqrt(float(samp_size)) / float(sigma)
    val = _one_sided_or_two(two_sides, lam, zc, delta >= 0)
    return _clamp(val)


def calculate_power_map(
    two_sides: bool,
    delta: DomainScalarMap,
    sigma: DomainScalarMap,
    samp_size: DomainScalarMap,
    alpha: float,
) -> dict[Category, float]:
    zc = _zcrit(alpha, two_sides)
    kd, ks, kn = set(delta.keys()), set(sigma.keys()), set(samp_size.keys())
    if not (kd == ks and ks == kn):
        raise KeyError("delta, sigma, and samp_size must have identical keys")
    out: dict[Category, float] = {}
    for k in kd:
        n = float(samp_size[k])
        s = float(sigma[k])
        if n <= 0 or s <= 0:
            out[k] = math.nan
            continue
        lam = float(delta[k]) * math.sqrt(n) / s
        upper = True if two_sides else delta[k] >= 0
        out[k] = _clamp(_one_sided_or_two(two_sides, lam, zc, upper))
    return out


@overload
def calculate_power(two_sides: bool, delta: Number, sigma: Number, samp_size: Number, alpha: float) -> float: ...
@overload
def calculate_power(two_sides: bool, delta: Array, sigma: Array, samp_size: Array, alpha: float) -> FloatArray: ...
@overload
def calculate_power(
    two_sides: bool,
    delta: DomainScalarMap,
    sigma: DomainScalarMap,
    samp_size: DomainScalarMap,
    alpha: float,
) -> dict[Category, float]: ...


def calculate_power(
    two_sides: bool,
    delta: Number | Array | DomainScalarMap,
    sigma: Number | Array | DomainScalarMap,
    samp_size: Number | Array | DomainScalarMap,
    alpha: float,
) -> float | FloatArray | dict[Category, float]:
    """Power of a z test for an effect ``delta`` with standard deviation ``sigma``.

    The power is computed from the normal approximation with
    lambda = delta * sqrt(samp_size) / sigma.

    Parameters
    ----------
    two_sides : bool
        Two-sided test; False for a one-sided test in the direction of
        ``delta``.
    delta : number, numpy.ndarray or dict
        Effect to detect.
    sigma : number, numpy.ndarray or dict
        Standard deviation of the outcome.
    samp_size : number, numpy.ndarray or dict
        Sample size.
    alpha : float
        Significance level, in (0, 1).

    Returns
    -------
    float, numpy.ndarray or dict
        The power, in the form of the inputs (a dictionary keeps the domains).

    Raises
    ------
    TypeError
        Inputs that are not all numbers, all arrays or all dictionaries; a
        boolean given as a number. NumPy number scalars count as numbers.
    ValueError
        ``alpha`` outside (0, 1).

    Examples
    --------
    >>> from orvan.engine.size_and_power.power import calculate_power
    >>> round(calculate_power(True, 2, 5, 100, 0.05), 4)
    0.9793
    """
    _refuse_booleans(delta=delta, sigma=sigma, samp_size=samp_size, alpha=alpha)
    if isinstance(delta, dict) and isinstance(sigma, dict) and isinstance(samp_size, dict):
        return calculate_power_map(two_sides, delta, sigma, samp_size, alpha)
    if isinstance(delta, np.ndarray) and isinstance(sigma, np.ndarray) and isinstance(samp_size, np.ndarray):
        return calculate_power_array(two_sides, delta, sigma, samp_size, alpha)
    if _num(delta) and _num(sigma) and _num(samp_size):
        return calculate_power_number(
            two_sides,
            float(delta),
            float(sigma),
            float(samp_size),
            alpha,
        )
    raise TypeError("delta, sigma, samp_size must all be scalars, all ndarrays, or all dicts with identical keys.")


# ---------------------------------------------------------------------------
# One proportion
# ---------------------------------------------------------------------------


def _power_from_z(z: float, zc: float, testing_type: str) -> float:
    if testing_type == "two-sided":
        return float(normal.cdf(z - zc) + normal.cdf(-z - zc))
    if testing_type == "greater":
        return float(1.0 - normal.cdf(zc - z))
    return float(normal.cdf(-zc - z))


def _one_prop_z(p0: float, p1: float, n: float, arcsin: bool) -> float:
    if arcsin:
        p0c = max(_EPS, min(1 - _EPS, p0))
        p1c = max(_EPS, min(1 - _EPS, p1))
        h = 2.0 * math.asin(math.sqrt(p1c)) - 2.0 * math.asin(math.sqrt(p0c))
        return h * math.sqrt(n)
    denom = math.sqrt(max(_EPS, p1 * (1 - p1)) / n)
    return (p1 - p0) / denom


def _one_prop_valid(p0: float, p1: float, n: float) -> bool:
    return (0.0 <= p0 <= 1.0) and (0.0 <= p1 <= 1.0) and not (n <= 0)


def power_for_one_proportion_number(
    prop_0: Number,
    prop_1: Number,
    samp_size: Number,
    *,
    arcsin: bool = True,
    testing_type: Literal["two-sided", "less", "greater"] = "two-sided",
    alpha: float = 0.05,
) -> float:
    ttype = _testing_type(testing_type)
    _check_alpha(alpha)
    p0 = float(prop_0)
    p1 = float(prop_1)
    n = float(samp_size)
    if not _one_prop_valid(p0, p1, n):
        return math.nan
    zc = float(_zcrit_from_type(alpha, ttype))
    z = _one_prop_z(p0, p1, n, bool(arcsin))
    return _power_from_z(z, zc, ttype)


def power_for_one_proportion_array(
    prop_0: Array,
    prop_1: Array,
    samp_size: Array,
    *,
    arcsin: bool = True,
    testing_type: Literal["two-sided", "less", "greater"] = "two-sided",
    alpha: float | Array = 0.05,
) -> FloatArray:
    ttype = _testing_type(testing_type)
    _check_alpha(alpha)
    p0 = np.asarray(prop_0, dtype=np.float64)
    p1 = np.asarray(prop_1, dtype=np.float64)
    n = np.asarray(samp_size, dtype=np.float64)
    # As in the number form: NaN for a proportion outside [0, 1] or a size <= 0.
    valid = (p0 >= 0.0) & (p0 <= 1.0) & (p1 >= 0.0) & (p1 <= 1.0) & (n > 0.0)
    p0c = np.clip(p0, _EPS, 1 - _EPS)
    p1c = np.clip(p1, _EPS, 1 - _EPS)
    n = np.maximum(n, _EPS)
    zc = _zcrit_from_type(alpha, ttype)
    if arcsin:
        z = (2.0 * np.arcsin(np.sqrt(p1c)) - 2.0 * np.arcsin(np.sqrt(p0c))) * np.sqrt(n)
    else:
        z = (p1c - p0c) / np.sqrt(p1c * (1 - p1c) / n)
    return _power_from_lam_array(np.where(valid, z, np.nan), zc, ttype)


def power_for_one_proportion_map(
    prop_0: DomainScalarMap,
    prop_1: DomainScalarMap,
    samp_size: DomainScalarMap,
    *,
    arcsin: bool = True,
    testing_type: Literal["two-sided", "less", "greater"] = "two-sided",
    alpha: float = 0.05,
) -> dict[Category, float]:
    ttype = _testing_type(testing_type)
    _check_alpha(alpha)
    k0, k1, kn = set(prop_0.keys()), set(prop_1.keys()), set(samp_size.keys())
    if not (k0 == k1 and k1 == kn):
        raise KeyError("prop_0, prop_1, and samp_size must share identical keys")
    zc = float(_zcrit_from_type(alpha, ttype))
    out: dict[Category, float] = {}
    for k in k0:
        p0 = float(prop_0[k])
        p1 = float(prop_1[k])
        n = float(samp_size[k])
        if not _one_prop_valid(p0, p1, n):
            out[k] = math.nan
            continue
        z = _one_prop_z(p0, p1, n, bool(arcsin))
        out[k] = _clamp(_power_from_z(z, zc, ttype))
    return out


@overload
def power_for_one_proportion(
    prop_0: Number,
    prop_1: Number,
    samp_size: Number,
    *,
    arcsin: bool = ...,
    testing_type: Literal["two-sided", "less", "greater"] = ...,
    alpha: float = ...,
) -> float: ...
@overload
def power_for_one_proportion(
    prop_0: Array,
    prop_1: Array,
    samp_size: Array,
    *,
    arcsin: bool = ...,
    testing_type: Literal["two-sided", "less", "greater"] = ...,
    alpha: float | Array = ...,
) -> FloatArray: ...
@overload
def power_for_one_proportion(
    prop_0: DomainScalarMap,
    prop_1: DomainScalarMap,
    samp_size: DomainScalarMap,
    *,
    arcsin: bool = ...,
    testing_type: Literal["two-sided", "less", "greater"] = ...,
    alpha: float = ...,
) -> dict[Category, float]: ...


def power_for_one_proportion(
    prop_0: Number | Array | DomainScalarMap,
    prop_1: Number | Array | DomainScalarMap,
    samp_size: Number | Array | DomainScalarMap,
    *,
    arcsin: bool = True,
    testing_type: Literal["two-sided", "less", "greater"] = "two-sided",
    alpha: float | Array = 0.05,
) -> float | FloatArray | dict[Category, float]:
    """Power of a test of one proportion: H0 p = ``prop_0`` when p is ``prop_1``.

    Parameters
    ----------
    prop_0 : number, numpy.ndarray or dict
        Proportion under the null hypothesis.
    prop_1 : number, numpy.ndarray or dict
        True proportion under the alternative.
    samp_size : number, numpy.ndarray or dict
        Sample size.
    arcsin : bool, default True
        Use the arcsine (variance-stabilising) transformation; False uses the
        Wald statistic.
    testing_type : {"two-sided", "less", "greater"}, default "two-sided"
        Alternative hypothesis.
    alpha : float or numpy.ndarray, default 0.05
        Significance level, in (0, 1).

    Returns
    -------
    float, numpy.ndarray or dict
        The power, in the form of the inputs; NaN where a proportion is outside
        [0, 1] or the size is not positive.

    Raises
    ------
    ValueError
        An unknown ``testing_type`` or an ``alpha`` outside (0, 1).
    TypeError
        Inputs that are not all numbers, all arrays or all dictionaries; a
        boolean given as a number. NumPy number scalars count as numbers.

    Examples
    --------
    >>> from orvan.engine.size_and_power.power import power_for_one_proportion
    >>> round(power_for_one_proportion(0.5, 0.6, 100), 4)
    0.5214
    """
    _testing_type(testing_type)
    _refuse_booleans(prop_0=prop_0, prop_1=prop_1, samp_size=samp_size, alpha=alpha)
    if isinstance(prop_0, dict) and isinstance(prop_1, dict) and isinstance(samp_size, dict):
        _check_alpha(alpha)
        return power_for_one_proportion_map(
            prop_0,
            prop_1,
            samp_size,
            arcsin=arcsin,
            testing_type=testing_type,
            alpha=float(alpha),
        )
    if isinstance(prop_0, np.ndarray) and isinstance(prop_1, np.ndarray) and isinstance(samp_size, np.ndarray):
        return power_for_one_proportion_array(
            prop_0,
            prop_1,
            samp_size,
            arcsin=arcsin,
            testing_type=testing_type,
            alpha=alpha,
        )
    if _num(prop_0) and _num(prop_1) and _num(samp_size):
        _check_alpha(alpha)
        p0 = float(prop_0)
        p1 = float(prop_1)
        n = float(samp_size)
        return power_for_one_proportion_number(
            p0,
            p1,
            n,
            arcsin=arcsin,
            testing_type=testing_type,
            alpha=float(alpha),
        )
    raise TypeError("prop_0, prop_1, samp_size must all be scalars, all ndarrays, or all dicts with identical keys.")


# ---------------------------------------------------------------------------
# Two proportions
# ---------------------------------------------------------------------------


def _pair_power(p_a: float, p_b: float, n_a: float, n_b: float, zc_of: Callable[[], float], testing_type: str) -> float:
    """Power of one pair; the critical value is asked for only when the case is usable."""
    if not (0.0 <= p_a <= 1.0 and 0.0 <= p_b <= 1.0):
        return math.nan
    if n_a <= 0 or n_b <= 0:
        return math.nan
    se = math.sqrt(p_a * (1 - p_a) / n_a + p_b * (1 - p_b) / n_b)
    if se <= 0.0 or not math.isfinite(se):
        return math.nan
    lam = (p_a - p_b) / se
    return _clamp(_power_from_z(lam, zc_of(), testing_type))


def _split_total(n: float, ratio: float | None) -> tuple[float, float]:
    if ratio is None:
        n_a = n / 2.0
    elif 1.0 + ratio == 0.0:
        return math.nan, math.nan  # a ratio of -1 splits nothing: no power, as in the array form
    else:
        n_a = n / (1.0 + ratio)
    return n_a, n - n_a


_TestingType = Literal["two-sided", "less", "greater"]


def _dict_group_sizes(
    keys: set[Any], prop_a: dict[Any, Any], samp_size: Any, ratio: Any, samp_size_a: Any, samp_size_b: Any
) -> dict[Category, tuple[float, float]]:
    """The two group sizes of every key: given per group, or a total split by ``ratio``."""
    sizes: dict[Category, tuple[float, float]] = {}
    if isinstance(samp_size_a, dict) and isinstance(samp_size_b, dict):
        if set(samp_size_a.keys()) != keys or set(samp_size_b.keys()) != keys:
            raise KeyError("samp_size_a/samp_size_b keys must match prop_a/prop_b keys")
        for k in prop_a:
            sizes[k] = (float(samp_size_a[k]), float(samp_size_b[k]))
        return sizes
    if not isinstance(samp_size, dict):
        raise TypeError(
            "For dict inputs, provide either samp_size_a & samp_size_b as dicts, "
            "or samp_size as dict (optionally with ratio as dict/number)."
        )
    r_of: Callable[[Any], float | None]
    if ratio is None or _num(ratio):
        one_ratio = None if ratio is None else float(ratio)
        r_of = lambda k: one_ratio  # noqa: E731, ARG005 - one ratio for every arm
    elif isinstance(ratio, dict):
        if set(ratio.keys()) != keys:
            raise KeyError("ratio dict keys must match prop_a/prop_b keys")
        r_of = lambda k: float(ratio[k])  # noqa: E731
    else:
        raise TypeError("ratio must be dict or scalar when using dict inputs")
    for k in prop_a:
        sizes[k] = _split_total(float(samp_size[k]), r_of(k))
    return sizes


def _two_props_power_dict(
    prop_a: dict[Any, Any],
    prop_b: dict[Any, Any],
    samp_size: Any,
    ratio: Any,
    samp_size_a: Any,
    samp_size_b: Any,
    ttype: _TestingType,
    alpha: Any,
) -> DomainScalarMap:
    if not _num(alpha):
        raise TypeError("For dict inputs, alpha must be a scalar Number.")
    _check_alpha(alpha)
    keys = set(prop_a.keys())
    if keys != set(prop_b.keys()):
        raise KeyError("prop_a and prop_b must have identical keys")
    sizes = _dict_group_sizes(keys, prop_a, samp_size, ratio, samp_size_a, samp_size_b)
    zc = float(_zcrit_from_type(float(alpha), ttype))
    out: dict[Category, float] = {}
    for k in keys:
        p_a = float(prop_a[k])
        p_b = float(prop_b[k])
        n_a, n_b = sizes[k]
        out[k] = _pair_power(p_a, p_b, n_a, n_b, lambda: zc, ttype)
    return out


def _two_props_power_array(
    prop_a: np.ndarray,
    prop_b: np.ndarray,
    samp_size: Any,
    ratio: Any,
    samp_size_a: Any,
    samp_size_b: Any,
    ttype: _TestingType,
    alpha: Any,
) -> Array:
    pa = np.asarray(prop_a, dtype=np.float64)
    pb = np.asarray(prop_b, dtype=np.float64)
    if isinstance(samp_size_a, np.ndarray) and isinstance(samp_size_b, np.ndarray):
        na = np.asarray(samp_size_a, dtype=np.float64)
        nb = np.asarray(samp_size_b, dtype=np.float64)
    else:
        if samp_size is None:
            raise TypeError("Provide samp_size (total) or both samp_size_a and samp_size_b for array inputs.")
        if not (isinstance(samp_size, np.ndarray) or _num(samp_size)):
            raise TypeError("samp_size must be an ndarray or a scalar for array inputs.")
        if ratio is not None and not (isinstance(ratio, np.ndarray) or _num(ratio)):
            raise TypeError("ratio must be ndarray, scalar, or None for array inputs.")
        na, nb = _split_total_to_groups_array(samp_size, ratio)
    _check_alpha(alpha)
    se = _se_two_props_array(pa, pb, na, nb)
    zc_arr = _zcrit_from_type(alpha, ttype)
    lam = np.full(np.shape(se), np.nan, dtype=np.float64)
    # As in the number form: NaN for a proportion outside [0, 1], a group
    # size <= 0 or a standard error that is 0 or not finite.
    with np.errstate(invalid="ignore"):
        ok = (
            (se > 0.0)
            & np.isfinite(se)
            & (pa >= 0.0)
            & (pa <= 1.0)
            & (pb >= 0.0)
            & (pb <= 1.0)
            & (np.asarray(na) > 0.0)
            & (np.asarray(nb) > 0.0)
        )
    diff = np.broadcast_to(pa - pb, np.shape(se))
    np.divide(diff, se, out=lam, where=ok)
    return _power_from_lam_array(lam, zc_arr, ttype)


def _two_props_power_scalar(
    prop_a: Any,
    prop_b: Any,
    samp_size: Any,
    ratio: Any,
    samp_size_a: Any,
    samp_size_b: Any,
    ttype: _TestingType,
    alpha: Any,
) -> float:
    _check_alpha(alpha)
    p_a = float(prop_a)
    p_b = float(prop_b)
    if _num(samp_size_a) and _num(samp_size_b):
        n_a, n_b = float(samp_size_a), float(samp_size_b)
    else:
        if samp_size is None:
            raise TypeError("Provide samp_size (total) or both samp_size_a and samp_size_b for scalar inputs.")
        if not _num(samp_size):
            raise TypeError("For scalar props, samp_size must be a scalar when per-group sizes aren't provided.")
        if ratio is not None and not _num(ratio):
            raise TypeError("For scalar props, ratio must be a scalar or None.")
        n_a, n_b = _split_total(float(samp_size), None if ratio is None else float(ratio))
    return _pair_power(
        p_a,
        p_b,
        n_a,
        n_b,
        lambda: float(_zcrit_from_type(float(alpha), ttype)),
        ttype,
    )


def power_for_two_proportions(
    prop_a: DomainScalarMap | Number | Array,
    prop_b: DomainScalarMap | Number | Array,
    samp_size: DomainScalarMap | Number | Array | None = None,
    ratio: DomainScalarMap | Number | Array | None = None,
    samp_size_a: DomainScalarMap | Number | Array | None = None,
    samp_size_b: DomainScalarMap | Number | Array | None = None,
    testing_type: str = "two-sided",
    alpha: Number | Array = 0.05,
) -> DomainScalarMap | Number | Array:
    """Power of a test comparing two independent proportions (H0 p_a = p_b).

    Parameters
    ----------
    prop_a, prop_b : number, numpy.ndarray or dict
        Proportions of the two groups.
    samp_size : number, numpy.ndarray, dict or None, default None
        Total size, split between the groups by ``ratio``; used when the group
        sizes are not given.
    ratio : number, numpy.ndarray, dict or None, default None
        Size of group b over size of group a; None splits evenly.
    samp_size_a, samp_size_b : number, numpy.ndarray, dict or None, default None
        Group sizes; when both are given they are used instead of
        ``samp_size``.
    testing_type : {"two-sided", "less", "greater"}, default "two-sided"
        Alternative hypothesis.
    alpha : number or numpy.ndarray, default 0.05
        Significance level, in (0, 1).

    Returns
    -------
    float, numpy.ndarray or dict
        The power, in the form of the inputs; NaN for a pair that cannot be
        computed (proportion outside [0, 1], size not positive, a ``ratio``
        that gives a group no positive size, such as -1).

    Raises
    ------
    ValueError
        An unknown ``testing_type``, or an ``alpha`` outside (0, 1).
    TypeError
        No sizes given, or mixed input forms; a boolean given as a number.
        NumPy number scalars count as numbers.
    KeyError
        Dictionaries with different keys.

    Examples
    --------
    >>> from orvan.engine.size_and_power.power import power_for_two_proportions
    >>> round(power_for_two_proportions(0.3, 0.4, 200), 4)
    0.3197
    """
    ttype = _testing_type(testing_type)
    _refuse_booleans(
        prop_a=prop_a,
        prop_b=prop_b,
        samp_size=samp_size,
        ratio=ratio,
        samp_size_a=samp_size_a,
        samp_size_b=samp_size_b,
        alpha=alpha,
    )

    if isinstance(prop_a, dict) and isinstance(prop_b, dict):
        return _two_props_power_dict(prop_a, prop_b, samp_size, ratio, samp_size_a, samp_size_b, ttype, alpha)
    if isinstance(prop_a, np.ndarray) and isinstance(prop_b, np.ndarray):
        return _two_props_power_array(prop_a, prop_b, samp_size, ratio, samp_size_a, samp_size_b, ttype, alpha)
    if _num(prop_a) and _num(prop_b):
        return _two_props_power_scalar(prop_a, prop_b, samp_size, ratio, samp_size_a, samp_size_b, ttype, alpha)
    raise TypeError("prop_a/prop_b must both be scalars, both ndarrays, or both dicts (with compatible size inputs).")


# ---------------------------------------------------------------------------
# One mean
# ---------------------------------------------------------------------------


@overload
def power_for_one_mean(
    mean_0: Number,
    mean_1: Number,
    sigma: Number,
    samp_size: Number,
    testing_type: Literal["two-sided", "less", "greater"] = "two-sided",
    alpha: float = 0.05,
) -> float: ...
@overload
def power_for_one_mean(
    mean_0: Array,
    mean_1: Array,
    sigma: Array,
    samp_size: Array,
    testing_type: Literal["two-sided", "less", "greater"] = "two-sided",
    alpha: float | Array = 0.05,
) -> FloatArray: ...
@overload
def power_for_one_mean(
    mean_0: DomainScalarMap,
    mean_1: DomainScalarMap,
    sigma: DomainScalarMap,
    samp_size: DomainScalarMap,
    testing_type: Literal["two-sided", "less", "greater"] = "two-sided",
    alpha: float = 0.05,
) -> dict[Category, float]: ...


def power_for_one_mean(
    mean_0: DomainScalarMap | Number | Array,
    mean_1: DomainScalarMap | Number | Array,
    sigma: DomainScalarMap | Number | Array,
    samp_size: DomainScalarMap | Number | Array,
    testing_type: Literal["two-sided", "less", "greater"] = "two-sided",
    alpha: float | Array = 0.05,
) -> dict[Category, float] | float | FloatArray:
    """Power of a z test of one mean: H0 mu = ``mean_0`` when mu is ``mean_1``.

    With lambda = (mean_1 - mean_0) * sqrt(samp_size) / sigma and z the
    normal critical value, the power is Phi(lambda - z) + Phi(-lambda - z)
    (two-sided), 1 - Phi(z - lambda) ("greater") or Phi(-z - lambda) ("less").

    Parameters
    ----------
    mean_0 : number, numpy.ndarray or dict
        Mean under the null hypothesis.
    mean_1 : number, numpy.ndarray or dict
        True mean under the alternative.
    sigma : number, numpy.ndarray or dict
        Known standard deviation, > 0.
    samp_size : number, numpy.ndarray or dict
        Sample size, > 0.
    testing_type : {"two-sided", "less", "greater"}, default "two-sided"
        Alternative hypothesis.
    alpha : float or numpy.ndarray, default 0.05
        Significance level, in (0, 1).

    Returns
    -------
    float, numpy.ndarray or dict
        The power, in the form of the inputs; NaN where ``sigma`` or
        ``samp_size`` is not positive.

    Raises
    ------
    ValueError
        An unknown ``testing_type`` or an ``alpha`` outside (0, 1).
    KeyError
        Dictionaries with different keys.
    TypeError
        Inputs that are not all numbers, all arrays or all dictionaries; a
        boolean given as a number. NumPy number scalars count as numbers.

    Examples
    --------
    >>> from orvan.engine.size_and_power.power import power_for_one_mean
    >>> round(power_for_one_mean(10, 12, 5, 50), 4)
    0.8074
    """
    ttype = _testing_type(testing_type)
    _refuse_booleans(mean_0=mean_0, mean_1=mean_1, sigma=sigma, samp_size=samp_size, alpha=alpha)
    args = (mean_0, mean_1, sigma, samp_size)
    if all(isinstance(a, dict) for a in args):
        _check_alpha(alpha)
        keys = set(mean_0.keys())  # type: ignore[union-attr]
        if not all(set(a.keys()) == keys for a in args[1:]):  # type: ignore[union-attr]
            raise KeyError("mean_0, mean_1, sigma, and samp_size must have identical keys")
        zc = float(_zcrit_from_type(float(alpha), ttype))
        out: dict[Category, float] = {}
        for k in keys:
            n = float(samp_size[k])  # type: ignore[index]
            s = float(sigma[k])  # type: ignore[index]
            if n <= 0 or s <= 0:
                out[k] = math.nan
                continue
            m1 = float(mean_1[k])  # type: ignore[index]
            m0 = float(mean_0[k])  # type: ignore[index]
            lam = (m1 - m0) * math.sqrt(n) / s
            out[k] = _clamp(_power_from_z(lam, zc, ttype))
        return out
    if all(isinstance(a, np.ndarray) for a in args):
        m0a = np.asarray(mean_0, dtype=np.float64)
        m1a = np.asarray(mean_1, dtype=np.float64)
        sa = np.asarray(sigma, dtype=np.float64)
        na = np.asarray(samp_size, dtype=np.float64)
        _check_alpha(alpha)
        # As in the number form: no power for a size or a standard deviation <= 0.
        with np.errstate(invalid="ignore", divide="ignore"):
            lam_arr = np.where((na > 0.0) & (sa > 0.0), (m1a - m0a) * np.sqrt(np.abs(na)) / sa, np.nan)
        zc_any = _zcrit_from_type(alpha, ttype)
        return _power_from_lam_array(lam_arr, zc_any, ttype)
    if all(_num(a) for a in args):
        _check_alpha(alpha)
        n = float(samp_size)  # type: ignore[arg-type]
        s = float(sigma)  # type: ignore[arg-type]
        if n <= 0 or s <= 0:
            return math.nan
        lam = (float(mean_1) - float(mean_0)) * math.sqrt(n) / s  # type: ignore[arg-type]
        zc = float(_zcrit_from_type(float(alpha), ttype))
        return _clamp(_power_from_z(lam, zc, ttype))
    raise TypeError(
        "mean_0/mean_1/sigma/samp_size must all be scalars, all ndarrays, or all dicts with identical keys."
    )
