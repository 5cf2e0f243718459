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

from orvan.engine.estimation import scaled_sums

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


def _scaled_deviations(
    method: Any,
    theta_hat: FloatArray,
    theta_reps: FloatArray,
    coefs: FloatArray,
    conservative: bool,
    per_replicate: bool,
    exps: np.ndarray | int | None,
) -> tuple[FloatArray, np.ndarray | None]:
    """The deviations of `replicate_deviations`, and the power of two each row
    of them stands at (None: none is scaled). The estimates of a row beyond
    the safe range are scaled by a power of two first (the pseudo-values and
    means of the replicates then stay numbers), and so is a row of deviations
    whose squares would leave the range of normal numbers; ``exps`` (the
    estimates' own, when they are given scaled) is included."""
    m = theta_hat.shape[0]
    e = np.zeros(m, dtype=np.int32) if exps is None else np.broadcast_to(np.asarray(exps, dtype=np.int32), (m,))
    k = scaled_sums.row_exponents(np.concatenate([theta_hat[:, None], theta_reps], axis=1))
    if k is not None:
        theta_hat, theta_reps, e = np.ldexp(theta_hat, -k), np.ldexp(theta_reps, -k[:, None]), e + k
    dev = replicate_deviations(method, theta_hat, theta_reps, coefs, conservative, per_replicate)
    k = scaled_sums.row_exponents(dev)
    if k is not None:
        dev, e = np.ldexp(dev, -k[:, None]), e + k
    return dev, (e if e.any() else None)


def replicate_covariance_parts(
    method: Any,
    theta_hat: FloatArray,
    theta_reps: FloatArray,
    coefs: FloatArray,
    conservative: bool,
    per_replicate: bool = False,
    exps: np.ndarray | int | None = None,
) -> tuple[FloatArray, np.ndarray | None]:
    """M x M replicate covariance of the M estimates, sum_r c_r d[:, r] d[:, r]',
    as formed: a matrix and the power of two of each estimate (None: the
    matrix is the covariance itself), as ``scaled_sums`` reads them.

    ``exps`` (one per estimate, or one for all): the estimates are given
    scaled, standing for ldexp(theta, exps). Deviations too large or too
    small for their squares to stay normal numbers are scaled by a power of
    two first: a variance is infinite or 0 only where it lies beyond the
    doubles' range itself."""
    dev, e = _scaled_deviations(method, theta_hat, theta_reps, coefs, conservative, per_replicate, exps)
    return (dev * coefs) @ dev.T, e


def replicate_variances_parts(
    method: Any,
    theta_hat: FloatArray,
    theta_reps: FloatArray,
    coefs: FloatArray,
    conservative: bool,
    per_replicate: bool = False,
    exps: np.ndarray | int | None = None,
) -> tuple[FloatArray, np.ndarray | None]:
    """The M replicate variances alone (the covariance's diagonal, without the
    M x M product), as formed: see `replicate_covariance_parts`."""
    dev, e = _scaled_deviations(method, theta_hat, theta_reps, coefs, conservative, per_replicate, exps)
    return np.einsum("ij,ij->i", dev * coefs, dev), e


def replicate_variances(
    method: Any,
    theta_hat: FloatArray,
    theta_reps: FloatArray,
    coefs: FloatArray,
    conservative: bool,
    per_replicate: bool = False,
) -> FloatArray:
    """The M replicate variances alone (see `replicate_variances_parts`)."""
    return scaled_sums.variances(
        *replicate_variances_parts(method, theta_hat, theta_reps, coefs, conservative, per_replicate)
    )
