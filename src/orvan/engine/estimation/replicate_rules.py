"""Replicate-weight rules over NumPy arrays, shared by every replicate road.

The method names, the variance coefficient of each method, the check of
coefficients given one per replicate, and the deviations whose
coefficient-weighted cross-products give the replicate covariance.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
from numpy.typing import NDArray

# Float arrays of any shape (the replicate estimates and their coefficients).
FloatArray = NDArray[np.float64]

METHOD_NAMES = {"brr": "BRR", "bootstrap": "Bootstrap", "jackknife": "Jackknife", "sdr": "SDR"}


def method_name(method: Any) -> str:
    """The replication method's name ("BRR", "Bootstrap", "Jackknife" or "SDR"), from an enum or a text."""
    key = str(getattr(method, "value", method)).lower()
    if key not in METHOD_NAMES:
        raise ValueError(f"Unknown replication method {method!r}; expected one of BRR, Bootstrap, Jackknife, SDR.")
    return METHOD_NAMES[key]


def method_coefficient(method: Any, n_reps: int, fay_coef: float = 0.0) -> float:
    """The method's one variance coefficient for `n_reps` replicates."""
    name = method_name(method)
    if n_reps < 1:
        raise ValueError("At least one replicate weight column is required.")
    r = float(n_reps)
    if name == "BRR":
        fay = float(fay_coef)
        if not 0.0 <= fay < 1.0:
            raise ValueError(f"fay_coef must be in [0, 1), got {fay_coef}.")
        return 1.0 / (r * (1.0 - fay) ** 2)
    if name == "Bootstrap":
        return 1.0 / r
    if name == "Jackknife":
        return (r - 1.0) / r
    return 4.0 / r


def replicate_coefficients(method: Any, n_reps: int, fay_coef: float = 0.0) -> np.ndarray:
    """Per-replicate variance coefficients of a replication method."""
    return np.full(n_reps, method_coefficient(method, n_reps, fay_coef))


def rep_coef_values(value: Any, n_reps: Any) -> tuple[float, ...]:
    """Per-replicate coefficients as a tuple of floats: one per replicate, each finite and > 0."""
    if isinstance(value, (str, bytes, bytearray)):
        raise ValueError("rep_coefs must be a sequence of numbers, one per replicate.")
    try:
        items = list(value)
    except TypeError:
        raise ValueError("rep_coefs must be a sequence of numbers, one per replicate.") from None
    if len(items) != n_reps:
        raise ValueError(f"rep_coefs must hold n_reps ({n_reps}) values. Got {len(items)}.")
    out: list[float] = []
    for i, item in enumerate(items):
        if isinstance(item, (bool, np.bool_)):
            raise ValueError(f"rep_coefs[{i}] must be a number. Got {item!r}.")
        try:
            v = float(item)
        except (TypeError, ValueError):
            raise ValueError(f"rep_coefs[{i}] must be a number. Got {item!r}.") from None
        if not (math.isfinite(v) and v > 0):
            raise ValueError(f"rep_coefs[{i}] must be finite and > 0. Got {item!r}.")
        out.append(v)
    return tuple(out)


def check_rep_coefs(rep_coefs: Any, n_reps: int) -> np.ndarray:
    """Per-replicate coefficients as a float array: one per replicate, each finite and > 0."""
    return np.asarray(rep_coef_values(rep_coefs, n_reps), dtype=np.float64)


def replicate_deviations(
    method: Any,
    theta_hat: FloatArray,
    theta_reps: FloatArray,
    coefs: FloatArray,
    conservative: bool,
    per_replicate: bool = False,
) -> FloatArray:
    """Deviations d[m, r] whose coefficient-weighted cross-products give the covariance.

    `theta_hat` holds the M full-sample estimates, `theta_reps` the M x R
    replicate estimates. With ``per_replicate`` (coefficients given per
    replicate, not the method's uniform one) the deviations are taken from the
    mean of the replicates, or from the full-sample estimate when
    ``conservative``; successive difference replication is always centred on
    the full-sample estimate.
    """
    name = method_name(method)
    if name == "SDR":
        return theta_reps - theta_hat[:, None]
    if per_replicate:
        centre = theta_hat[:, None] if conservative else theta_reps.mean(axis=1, keepdims=True)
        return theta_reps - centre
    if name == "Jackknife":
        with np.errstate(divide="ignore", invalid="ignore"):
            f = 1.0 / (1.0 - coefs)
            pseudo = f * theta_hat[:, None] - (f - 1.0) * theta_reps
            centre = theta_hat[:, None] if conservative else pseudo.mean(axis=1, keepdims=True)
            return (pseudo - centre) / (f - 1.0)
    centre = theta_hat[:, None] if conservative else theta_reps.mean(axis=1, keepdims=True)
    return theta_reps - centre


def replicate_covariance(
    method: Any,
    theta_hat: FloatArray,
    theta_reps: FloatArray,
    coefs: FloatArray,
    conservative: bool,
    per_replicate: bool = False,
) -> FloatArray:
    """M x M replicate covariance of the M estimates: sum_r c_r d[:, r] d[:, r]'.

    An estimate whose deviations are too large or too small for their squares
    to stay normal numbers has them scaled by a power of two first (see
    `replicate_standard_errors`); its variances are then infinite or 0 only
    where they lie beyond the doubles' range themselves."""
    dev = replicate_deviations(method, theta_hat, theta_reps, coefs, conservative, per_replicate)
    k = _row_exps(dev)
    if k is None:
        return (dev * coefs) @ dev.T
    d = np.ldexp(dev, -k[:, None])
    m = (d * coefs) @ d.T
    with np.errstate(over="ignore", under="ignore"):
        out: FloatArray = np.ldexp(m, k[:, None] + k[None, :])
    return out


def replicate_variances(
    method: Any,
    theta_hat: FloatArray,
    theta_reps: FloatArray,
    coefs: FloatArray,
    conservative: bool,
    per_replicate: bool = False,
) -> FloatArray:
    """The M replicate variances alone (the covariance's diagonal, without the M x M product)."""
    dev = replicate_deviations(method, theta_hat, theta_reps, coefs, conservative, per_replicate)
    k = _row_exps(dev)
    if k is None:
        out: FloatArray = np.einsum("ij,ij->i", dev * coefs, dev)
        return out
    d = np.ldexp(dev, -k[:, None])
    with np.errstate(over="ignore", under="ignore"):
        scaled: FloatArray = np.ldexp(np.einsum("ij,ij->i", d * coefs, d), 2 * k)
    return scaled


# Deviations whose largest magnitude lies within 2^-200 .. 2^200 keep their
# squares and sums of squares normal numbers; beyond, a row is scaled by a
# power of two (exact) before it is squared.
_SAFE_EXP = 200


def _row_exps(dev: FloatArray) -> np.ndarray | None:
    """Per row of deviations, the exponent k by which it is scaled (by 2^-k):
    0 within the safe range, else that of its largest magnitude (NaN passed
    over); None when no row needs it."""
    if not dev.size:
        return None
    with np.errstate(invalid="ignore"):
        top = np.max(np.abs(dev), axis=1, initial=0.0, where=~np.isnan(dev))
    ok = np.isfinite(top) & (top > 0)
    k = np.zeros(top.shape, dtype=np.int32)
    k[ok] = np.frexp(top[ok])[1] - 1
    k[np.abs(k) <= _SAFE_EXP] = 0
    if not k.any():
        return None
    return np.clip(k, -1022, 1022)


def replicate_standard_errors(
    method: Any,
    theta_hat: FloatArray,
    theta_reps: FloatArray,
    coefs: FloatArray,
    conservative: bool,
    var: FloatArray,
    per_replicate: bool = False,
) -> FloatArray:
    """The M standard errors of the estimates whose replicate variances are
    ``var``: their square roots (a negative variance counts as NaN), except
    for an estimate whose deviations are too large or too small for their
    squares to stay normal numbers. Its deviations are then scaled by a power
    of two 2^-k before they are squared, and its standard error is
    ldexp(sqrt(scaled variance), k): a normal number even where the variance
    itself underflows or overflows."""
    v = np.asarray(var, dtype=np.float64)
    se: FloatArray = np.sqrt(np.where(v >= 0, v, np.nan))
    dev = replicate_deviations(method, theta_hat, theta_reps, coefs, conservative, per_replicate)
    k = _row_exps(dev)
    if k is None:
        return se
    rows = k != 0
    d = np.ldexp(dev[rows], -k[rows, None])
    scaled = np.einsum("ij,ij->i", d * coefs, d)
    with np.errstate(over="ignore", under="ignore"):
        se[rows] = np.ldexp(np.sqrt(np.where(scaled >= 0, scaled, np.nan)), k[rows])
    return se
