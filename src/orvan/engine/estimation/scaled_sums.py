"""Numbers held scaled by powers of two: the one reader of scaled estimates and covariances.

The sums behind estimates and variances keep their terms within the doubles'
range: a column of numbers (scores, deviations, weights, values) whose
largest magnitude lies beyond 2^-SAFE_EXPONENT .. 2^SAFE_EXPONENT is scaled
by a power of two first (an exact scaling), and what is formed from it
carries that power. The compiled core applies the same threshold to its
sums (it is the core's own constant).

A value held as (s, e) stands for ldexp(s, e); a matrix held with one
exponent per estimate, (m, e), stands for ldexp(m[a, b], e[a] + e[b]), so a
variance is ldexp(m[a, a], 2 e[a]) and a standard error ldexp(sqrt(m[a, a]),
e[a]): a normal number whenever the standard error is one, though the
variance itself may lie beyond the doubles' range. ``None`` as exponents
means no scaling. Nothing here warns: a number beyond the range comes out
infinite or 0, and ``lost`` counts such numbers.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from typing import Any, overload

import numpy as np
from numpy.typing import NDArray

from orvan import _native

FloatArray = NDArray[np.float64]

# The binary exponent bounding the range within which numbers are left as they are.
SAFE_EXPONENT: int = _native.SAFE_EXPONENT

# Magnitudes whose exponent lies within -SAFE_EXPONENT .. SAFE_EXPONENT.
_SAFE_LOW, _SAFE_HIGH = math.ldexp(1.0, -SAFE_EXPONENT), math.ldexp(1.0, SAFE_EXPONENT + 1)

SMALLEST_NORMAL = float(np.finfo(np.float64).tiny)
LARGEST = float(np.finfo(np.float64).max)


@overload
def nonnegative(var: float) -> float: ...
@overload
def nonnegative(var: np.ndarray) -> np.ndarray: ...
def nonnegative(var: float | np.ndarray) -> float | np.ndarray:
    """The one rule for a negative variance: it counts as 0 (its standard error
    is 0); a NaN variance stays NaN."""
    if isinstance(var, float):
        return 0.0 if var < 0.0 else var
    out: np.ndarray = np.maximum(var, 0.0)
    return out


def scale_exponents(top: np.ndarray) -> np.ndarray:
    """Per largest magnitude ``top``, the power k by which its column is scaled
    (by 2^-k): 0 within 2^-SAFE_EXPONENT .. 2^SAFE_EXPONENT (and for 0, NaN or
    infinity), else the exponent of ``top``, kept where 2^-k is a normal number.
    The rule is the compiled core's own (``column_exponents``), read here."""
    t = np.asarray(top, dtype=np.float64)
    k: np.ndarray = _native.column_exponents(np.ascontiguousarray(t.reshape(-1)))
    return k.reshape(t.shape)


def row_exponents(rows: np.ndarray) -> np.ndarray | None:
    """Per row of ``rows`` (NaN passed over), the power by which the row is
    scaled (see ``scale_exponents``); None when no row needs it."""
    if not rows.size:
        return None
    a = np.abs(rows)
    if a.min() >= _SAFE_LOW and a.max() < _SAFE_HIGH:  # every row within the safe range (no NaN)
        return None
    with np.errstate(invalid="ignore"):
        top = np.max(a, axis=1, initial=0.0, where=~np.isnan(rows))
    k = scale_exponents(top)
    return k if k.any() else None


def values(scaled: np.ndarray, exps: np.ndarray | int | None) -> np.ndarray:
    """ldexp(scaled, exps): infinite or 0 where beyond the doubles' range."""
    if exps is None:
        return scaled
    with np.errstate(over="ignore", under="ignore"):
        out: np.ndarray = np.ldexp(scaled, np.asarray(exps, dtype=np.int32))
    return out


def variances(diag: np.ndarray, exps: np.ndarray | None) -> np.ndarray:
    """The variances of a scaled covariance's diagonal ``diag``."""
    return diag if exps is None else values(diag, 2 * np.asarray(exps, dtype=np.int32))


def standard_errors(diag: np.ndarray, exps: np.ndarray | None) -> np.ndarray:
    """The standard errors of a scaled covariance's diagonal ``diag`` (a
    negative variance counts as 0, see ``nonnegative``; NaN stays NaN)."""
    return values(np.sqrt(nonnegative(diag)), exps)


def variance_ratios(
    var: np.ndarray, exps: np.ndarray | None, den: np.ndarray, den_exps: np.ndarray | None
) -> np.ndarray:
    """Per estimate, its variance over another variance of it (a design
    effect): ldexp(var, 2 exps) / ldexp(den, 2 den_exps), formed from the
    scaled numbers, so free of their scale where the variances themselves lie
    beyond the doubles' range. A negative variance counts as 0 (see
    ``nonnegative``); NaN where the divisor is not a positive number."""
    v = nonnegative(np.asarray(var, dtype=np.float64))
    d = np.asarray(den, dtype=np.float64)
    n = v.shape[0]
    d = d[:n]
    e = np.zeros(n, dtype=np.int64) if exps is None else np.asarray(exps, dtype=np.int64)[:n]
    f = np.zeros(n, dtype=np.int64) if den_exps is None else np.asarray(den_exps, dtype=np.int64)[:n]
    with np.errstate(divide="ignore", invalid="ignore", over="ignore", under="ignore"):
        out: np.ndarray = np.where((d > 0) & np.isfinite(d), np.ldexp(v / d, (2 * (e - f)).astype(np.int32)), np.nan)
    return out


def covariance(matrix: np.ndarray, exps: np.ndarray | None) -> np.ndarray:
    """The covariance a scaled matrix stands for."""
    if exps is None:
        return matrix
    e = np.asarray(exps, dtype=np.int32)
    return values(matrix, e[:, None] + e[None, :])


def difference_se(matrix: np.ndarray, i: int, j: int, exps: np.ndarray | None = None) -> float:
    """The standard error of estimate i less estimate j. Scaled, the variance of
    the difference is formed at the larger of the two estimates' scales (every
    term then a power of two at or below 1 times its sum), so the standard
    error stays a normal number where the variance is not."""
    if exps is None:
        var = matrix[i, i] + matrix[j, j] - 2 * matrix[i, j]
        top = 0
    else:
        ei, ej = int(exps[i]), int(exps[j])
        top = max(ei, ej)
        var = (
            math.ldexp(matrix[i, i], 2 * (ei - top))
            + math.ldexp(matrix[j, j], 2 * (ej - top))
            - 2 * math.ldexp(matrix[i, j], ei + ej - 2 * top)
        )
    se = math.sqrt(nonnegative(float(var))) if not math.isnan(var) else math.nan
    return se if not top else float(values(np.array(se), top))


def beyond_range(scaled: np.ndarray, exps: np.ndarray | int | None) -> np.ndarray:
    """Per value ldexp(scaled, exps), whether it lies beyond the range of normal
    numbers (infinite, or 0 or subnormal where its scaled value is not 0)."""
    s = np.asarray(scaled, dtype=np.float64)
    if exps is None:
        return np.zeros(s.shape, dtype=bool)
    v = np.abs(values(s, exps))
    out: np.ndarray = (s != 0) & np.isfinite(s) & (np.isinf(v) | (v < SMALLEST_NORMAL))
    return out


def lost(scaled: np.ndarray, exps: np.ndarray | int | None) -> int:
    """How many of the values ldexp(scaled, exps) lie beyond the range of normal
    numbers (see ``beyond_range``)."""
    return int(np.count_nonzero(beyond_range(scaled, exps)))


RESCALE_HINT = "Rescale the weights or the values (multiply them by a power of 10) and scale the results back."


def beyond_range_text(names: Sequence[str], *, variances: bool = False) -> tuple[str, str]:
    """The title and detail of the warning naming estimates (``names``) that
    lie beyond the range of normal float64 numbers: a total beyond the
    largest number, or one below the smallest, given as infinite or 0. With
    ``variances``: the estimates whose variances (the "var" column) lie
    beyond it, their standard errors given as formed."""
    n = len(names)
    shown = ", ".join(names[:10]) + (f" and {n - 10} more" if n > 10 else "")
    what, where = (
        ("variance", ' in the "var" column ("se" holds their standard errors)') if variances else ("estimate", "")
    )
    return (
        f"{what.capitalize()}s beyond the range of numbers",
        f"{n} {what}(s) lie beyond the range of normal float64 numbers ({SMALLEST_NORMAL:.6g} to "
        f"{LARGEST:.6g}) and are given as infinite, 0 or with lost digits{where}: {shown}.",
    )


def beyond_range_message(names: Sequence[str], *, variances: bool = False) -> str:
    """The warning's text in one line, with its hint."""
    title, detail = beyond_range_text(names, variances=variances)
    return f"{title}: {detail} {RESCALE_HINT}"


def variances_lost(var: np.ndarray, se: np.ndarray) -> np.ndarray:
    """Per estimate, whether its variance ``var`` lies beyond the range of
    normal numbers though its standard error ``se`` may not: infinite, or
    below the smallest normal number where the standard error is not 0."""
    v, s = np.asarray(var, dtype=np.float64), np.asarray(se, dtype=np.float64)
    out: np.ndarray = np.isinf(v) | ((s > 0) & (v < SMALLEST_NORMAL))
    return out


def estimate_name(
    kind: str, y: str, *, x: str | None = None, by: Any = None, level: Any = None, y_level: Any = None
) -> str:
    """How a warning names one estimate: "total of 'y'", "ratio of 'y' to 'x'
    in d=2", "prop of 'c'='a'"."""
    out = f"{kind} of {y!r}" + (f"={y_level!r}" if y_level is not None else "") + (f" to {x!r}" if x else "")
    if by:
        names = [by] if isinstance(by, str) else list(by)
        levels = level if isinstance(level, (tuple, list)) else (level,)
        out += " in " + ", ".join(f"{b}={v!r}" for b, v in zip(names, levels))
    return out


def outside_range(numbers: Iterable[float | None]) -> list[bool]:
    """Per number, whether it lies beyond the range of normal float64 numbers:
    infinite or subnormal (0 and NaN are not)."""
    a = np.abs(np.array([np.nan if v is None else v for v in numbers], dtype=np.float64))
    out: list[bool] = (np.isinf(a) | ((a > 0) & (a < SMALLEST_NORMAL))).tolist()
    return out
