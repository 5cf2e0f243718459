from __future__ import annotations

import logging
from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
import polars as pl

from orvan import _native
from orvan.core.types import FloatArray
from orvan.errors.model_errors import ModelError
from orvan.utils.helpers import _normalize_name_seq

log = logging.getLogger(__name__)

_CLIP_LO = 1e-10
_CLIP_HI = 0.9999999999
_CANONICAL = {("binomial", "logit"), ("poisson", "log"), ("gaussian", "identity")}
# Largest condition number of X'WX for which the normal equations are solved
# directly; beyond it (cond(X) above 1e4) the square-root-scaled system goes to
# the least-squares routine, which keeps the conditioning of X itself.
_MAX_NORMAL_COND = 1e8


class GLMEngineResult(NamedTuple):
    """Container for the raw numerical results of the GLM fit."""

    params: FloatArray
    cov_params: FloatArray
    scale: float
    df_resid: float
    n_obs: int
    deviance: float
    null_deviance: float
    aic: float | None
    bic: float | None
    r_squared: float | None
    r_squared_adj: float | None
    iterations: int | None


# --------------------------------------------------------------------------
# Links, variance functions and deviance
# --------------------------------------------------------------------------


def _inverse_link(eta: FloatArray, link: str) -> FloatArray:
    if link == "identity":
        return eta
    if link == "logit":
        return 1.0 / (1.0 + np.exp(-np.clip(eta, -30, 30)))
    if link == "log":
        return np.exp(np.clip(eta, -30, 30))
    if link == "inverse":
        return 1.0 / eta
    if link == "inverse_squared":
        return 1.0 / np.sqrt(eta)
    raise ValueError(f"Unsupported link: {link}")


def _deriv_link(mu: FloatArray, link: str) -> FloatArray:
    if link == "identity":
        return np.ones_like(mu)
    if link == "logit":
        return 1.0 / (mu * (1.0 - mu))
    if link == "log":
        return 1.0 / mu
    if link == "inverse":
        return -1.0 / mu**2
    if link == "inverse_squared":
        return -2.0 / mu**3
    raise ValueError(f"Unsupported link: {link}")


def _variance_family(mu: FloatArray, family: str) -> FloatArray:
    if family == "gaussian":
        return np.ones_like(mu)
    if family == "binomial":
        return mu * (1.0 - mu)
    if family == "poisson":
        return mu
    if family == "gamma":
        return mu**2
    if family == "inversegaussian":
        return mu**3
    raise ValueError(f"Unsupported family: {family}")


def _calculate_deviance_vectorized(y: FloatArray, mu: FloatArray, w: FloatArray, family: str) -> float:
    if family == "gaussian":
        return float(np.sum(w * (y - mu) ** 2))
    if family == "binomial":
        mu = np.clip(mu, _CLIP_LO, _CLIP_HI)
        d = np.zeros_like(y, dtype=np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            pos = y > 0
            d[pos] += y[pos] * np.log(y[pos] / mu[pos])
            neg = y < 1
            d[neg] += (1 - y[neg]) * np.log((1 - y[neg]) / (1 - mu[neg]))
        return 2.0 * float(np.sum(w * d))
    if family == "poisson":
        mu = np.maximum(mu, _CLIP_LO)
        d = np.zeros_like(y, dtype=np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            pos = y > 0
            d[pos] = y[pos] * np.log(y[pos] / mu[pos])
        return 2.0 * float(np.sum(w * (d - (y - mu))))
    if family == "gamma":
        mu = np.maximum(mu, _CLIP_LO)
        with np.errstate(divide="ignore", invalid="ignore"):
            return 2.0 * float(np.sum(w * (-np.log(y / mu) + (y - mu) / mu)))
    if family == "inversegaussian":
        mu = np.maximum(mu, _CLIP_LO)
        with np.errstate(divide="ignore", invalid="ignore"):
            return float(np.sum(w * (y - mu) ** 2 / (y * mu**2)))
    return 0.0


# --------------------------------------------------------------------------
# IRLS
# --------------------------------------------------------------------------

FAMILIES = ("gaussian", "binomial", "poisson", "gamma", "inversegaussian")
LINKS = ("identity", "logit", "log", "inverse", "inverse_squared")
# Relative tolerance of the rank check: a column whose part outside the span
# of the earlier kept columns is below this fraction of its norm is aliased
# (R's glm.fit: min(1e-7, epsilon / 1000) at epsilon 1e-8).
_ALIAS_TOL = 1e-11
# Squared sine of the angle between a column and the span of the earlier ones
# below which the information matrix cannot tell aliasing apart: the rank is
# then settled on the square-root-weighted columns themselves.
_ALIAS_SCREEN = 1e-6


def _family_code(family: str) -> int:
    try:
        return FAMILIES.index(family)
    except ValueError:
        raise ValueError(f"Unsupported family: {family}") from None


def _link_code(link: str) -> int:
    try:
        return LINKS.index(link)
    except ValueError:
        raise ValueError(f"Unsupported link: {link}") from None


def _solve_wls_numpy(X: np.ndarray, z: np.ndarray, w: np.ndarray) -> np.ndarray:
    """Weighted least-squares coefficients of z on X (negative weights count as 0).

    X'WX and X'Wz come from one pass of the compiled core; a well-conditioned
    system is solved from them through its eigen-decomposition. An
    ill-conditioned or rank-deficient one is solved as the least-squares problem
    of the square-root-scaled system, which returns the minimum-norm solution.
    """
    Xc = np.ascontiguousarray(X, dtype=np.float64)
    wc = np.ascontiguousarray(np.maximum(w, 0), dtype=np.float64)
    zc = np.ascontiguousarray(z, dtype=np.float64)
    if Xc.ndim == 2 and Xc.shape[1] == 0:
        return np.zeros(0, dtype=np.float64)
    if Xc.ndim == 2:
        xtwx, xtwz = _native.glm_crossprod(Xc, wc, zc)
        if np.all(np.isfinite(xtwx)) and np.all(np.isfinite(xtwz)):
            evals, evecs = np.linalg.eigh(xtwx)
            top = evals[-1]
            if top > 0 and evals[0] > top / _MAX_NORMAL_COND:
                return evecs @ ((evecs.T @ xtwz) / evals)
    sqrt_w = np.sqrt(wc)
    beta, *_ = np.linalg.lstsq(Xc * sqrt_w[:, None], zc * sqrt_w, rcond=None)
    return beta


def _solve_step(info: np.ndarray, score: np.ndarray) -> np.ndarray:
    """The IRLS step: the solution of (X'WX) step = X'W(z - eta).

    The columns are scaled to unit diagonal first (so the units of the
    covariates do not enter the conditioning); a singular system gets the
    minimum-norm least-squares solution. Solving for the step rather than for
    the new coefficients keeps the rounding error relative to the step.
    """
    if score.shape[0] == 0:
        return np.zeros(0, dtype=np.float64)
    d = np.sqrt(np.diag(info))
    d = np.where(d > 0, d, 1.0)
    scaled = info / np.outer(d, d)
    evals, evecs = np.linalg.eigh(scaled)
    top = evals[-1]
    step: np.ndarray
    if top > 0 and evals[0] > top * 1e-14:
        step = (evecs @ ((evecs.T @ (score / d)) / evals)) / d
    else:
        step = np.linalg.lstsq(scaled, score / d, rcond=None)[0] / d
    return step


def _as_columns(X: npt.ArrayLike | list[npt.ArrayLike]) -> list[np.ndarray]:
    """The model columns as contiguous float64 vectors (read in place when they are)."""
    if isinstance(X, list):
        return [np.ascontiguousarray(c, dtype=np.float64) for c in X]
    X = np.asarray(X, dtype=np.float64)
    if X.ndim == 1:
        X = X.reshape(-1, 1)
    return [np.ascontiguousarray(X[:, j]) for j in range(X.shape[1])]


def _estimable_columns(cols: list[np.ndarray], w: np.ndarray, gram: np.ndarray) -> np.ndarray:
    """Mask of the columns that are not aliased with earlier columns, in model order.

    A column is aliased when, within the relative tolerance ``_ALIAS_TOL``, it
    is a linear combination of the earlier kept columns of the square-root
    weighted design (a pivoted QR that keeps the model order, as R's). The
    information matrix ``gram`` screens the columns; only when it shows a
    column (nearly) in the span of the earlier ones is the QR computed.
    """
    p = len(cols)
    keep = np.ones(p, dtype=bool)
    if p == 0:
        return keep
    diag = np.diag(gram)
    suspect = not np.all(np.isfinite(gram)) or np.any(diag <= 0)
    if not suspect:
        L = np.zeros((p, p))
        for j in range(p):
            b = gram[:j, j]
            lj = np.linalg.solve(L[:j, :j], b) if j else b[:0]
            rest = diag[j] - float(lj @ lj)
            if not rest > _ALIAS_SCREEN * diag[j]:
                suspect = True
                break
            L[j, :j] = lj
            L[j, j] = np.sqrt(rest)
    if not suspect:
        return keep
    sw = np.sqrt(np.maximum(np.asarray(w, dtype=np.float64), 0.0))
    R = np.linalg.qr(np.column_stack([c * sw for c in cols]), mode="r")
    norms = np.linalg.norm(R, axis=0)
    Q = np.zeros((R.shape[0], 0))
    for j in range(p):
        v = R[:, j].copy()
        for _ in range(2):
            v -= Q @ (Q.T @ v)
        nv = float(np.linalg.norm(v))
        if not norms[j] > 0 or not nv > _ALIAS_TOL * norms[j]:
            keep[j] = False
        else:
            Q = np.column_stack([Q, v / nv])
    return keep


class _IrlsResult(NamedTuple):
    beta: np.ndarray  # coefficients of the estimable columns
    keep: np.ndarray  # mask of the estimable columns
    iterations: int
    deviance: float  # at beta, with the weights rescaled to sum to n
    information: np.ndarray  # X'WX of the estimable columns at beta, same weights
    weight_factor: float  # sum of the sampling weights over n: the factor back to their scale


def _nonfinite_error(where: str, iterations: int, tol: float) -> ModelError:
    return ModelError.convergence_failed(
        where="GLM Engine (IRLS)",
        iterations=iterations,
        tol=tol,
        last_diff=float("nan"),
        hint=(
            f"The fitted means or the deviance are not finite {where}: check the response and the "
            "covariates for extreme values, and the link for means outside its range."
        ),
    )


def _zero_weights_error(iterations: int, tol: float, diff: float) -> ModelError:
    return ModelError.convergence_failed(
        where="GLM Engine (IRLS)",
        iterations=iterations,
        tol=tol,
        last_diff=float(diff),
        hint=(
            "Every working weight is zero (no positive sampling weight, or fitted means outside "
            "the family's range): no step can be taken."
        ),
    )


def _start_values(p: int, y_mean: float, family: str, link: str) -> np.ndarray:
    """Zeros, but for the first coefficient: the link at the weighted mean of y
    (bounded away from 0, and from 1 under the logit)."""
    beta = np.zeros(p, dtype=np.float64)
    if p:
        if link == "log":
            beta[0] = np.log(max(y_mean, 0.001))
        elif link == "logit":
            m = float(np.clip(y_mean, 0.001, 0.999))
            beta[0] = np.log(m / (1 - m))
        elif link == "inverse":
            beta[0] = 1.0 / max(y_mean, 0.001)
        elif link == "inverse_squared":
            beta[0] = 1.0 / max(y_mean, 0.001) ** 2
        elif link == "identity" and family != "gaussian":
            # A zero mean has no variance under these families: start at the mean.
            beta[0] = y_mean
    return beta


def _irls(
    cols: list[np.ndarray],
    y: np.ndarray,
    w_samp: np.ndarray,
    family: str,
    link: str,
    tol: float,
    max_iter: int,
) -> _IrlsResult:
    """IRLS with one pass of the compiled core per iteration.

    Each pass at the current coefficients forms the means, the deviance, the
    working weights and residuals, X'WX and the score X'W(z - eta); only the
    p x p solves happen here. The deviance of a candidate step comes from the
    same pass that prepares the next step, so an accepted full step costs one
    pass. Aliased columns are found once, before the first step, and left out
    of the iteration. Convergence is a change in the coefficients below ``tol``
    relative to their size; non-finite means or deviances at the start or at
    the solution, and all-zero working weights, raise the convergence error.
    """
    fam = _family_code(family)
    lnk = _link_code(link)
    y = np.ascontiguousarray(y, dtype=np.float64)
    w_samp = np.ascontiguousarray(w_samp, dtype=np.float64)
    n = y.shape[0]
    p = len(cols)
    w_sum = float(np.sum(w_samp))
    w_run = w_samp * (n / w_sum) if w_sum > 0 else w_samp
    w_run = np.ascontiguousarray(w_run)

    y_mean = float(np.average(y, weights=w_run)) if np.sum(w_run) > 0 else float(np.mean(y))
    beta = _start_values(p, y_mean, family, link)

    def run(b: np.ndarray, columns: list[np.ndarray]) -> tuple[float, float, int, np.ndarray, np.ndarray]:
        dev, w_sum, n_bad, xtwx, xtwz = _native.glm_irls_pass(
            columns, y, w_run, np.ascontiguousarray(b), fam, lnk, True
        )
        if xtwx is None or xtwz is None:  # an accumulating pass always returns both
            raise RuntimeError("The IRLS pass returned no cross-products.")
        return dev, w_sum, n_bad, xtwx, xtwz

    dev_old, wsum, bad, A, bvec = run(beta, cols)
    start_ok = not bad and np.isfinite(dev_old)
    if not start_ok and not all(np.isfinite(a).all() for a in (y, w_samp, *cols)):
        raise _nonfinite_error("at the start values", 0, tol)
    if p and not np.any(w_run > 0):
        raise _zero_weights_error(0, tol, 0.0)
    # The rank is settled on the sampling weights when the start pass gave no
    # usable information matrix.
    keep = _estimable_columns(cols, w_samp, A if start_ok else np.zeros((p, p)))
    if not keep.all():
        cols = [c for c, k in zip(cols, keep) if k]
        beta = _start_values(len(cols), y_mean, family, link)
        dev_old, wsum, bad, A, bvec = run(beta, cols)
        start_ok = not bad and np.isfinite(dev_old)
    if not start_ok:
        raise _nonfinite_error("at the start values", 0, tol)

    converged = False
    i = 0
    diff = 0.0
    for i in range(max_iter):
        if not wsum > 0 and beta.size:
            raise _zero_weights_error(i, tol, diff)
        beta_new = beta + _solve_step(A, bvec)

        step_factor = 1.0
        beta_candidate = beta_new
        dev_new = dev_old
        passed = None
        for _ in range(10):
            passed = run(beta_candidate, cols)
            dev_new = passed[0]
            if np.isfinite(dev_new) and not passed[2] and dev_new < dev_old + 1e-5 + 1e-12 * abs(dev_old):
                break
            step_factor *= 0.5
            beta_candidate = beta * (1 - step_factor) + beta_new * step_factor
            passed = None
        if passed is None:
            passed = run(beta_candidate, cols)
        diff = float(np.linalg.norm(beta_candidate - beta))
        beta = beta_candidate
        log.debug(
            "IRLS Iter %03d | Diff: %.6f | Deviance: %.4f -> %.4f | Step: %.4f",
            i + 1,
            diff,
            dev_old,
            dev_new,
            step_factor,
        )
        dev_old, wsum, bad, A, bvec = passed
        # Relative change: the same fit whatever the units of y and of the covariates.
        if diff <= tol * max(float(np.linalg.norm(beta)), tol):
            converged = True
            break

    if not converged:
        raise ModelError.convergence_failed(
            where="GLM Engine (IRLS)",
            iterations=max_iter,
            tol=tol,
            last_diff=float(diff),
            hint="Try rescaling weights or checking for perfect separation.",
        )
    if bad or not np.isfinite(dev_old) or not np.all(np.isfinite(beta)):
        raise _nonfinite_error("at the solution", i + 1, tol)
    return _IrlsResult(
        beta=beta,
        keep=keep,
        iterations=i + 1,
        deviance=float(dev_old),
        information=A,
        weight_factor=w_sum / n if w_sum > 0 and n else 1.0,
    )


def _fit_coefficients(
    X: np.ndarray,
    y: np.ndarray,
    w_samp: np.ndarray,
    family: str,
    link: str,
    tol: float,
    max_iter: int,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, int]:
    """Coefficients (NaN for aliased columns), final working weights, means and iterations."""
    X = np.ascontiguousarray(X, dtype=np.float64)
    res = _irls(_as_columns(X), y, w_samp, family, link, tol, max_iter)
    beta = np.full(X.shape[1], np.nan)
    beta[res.keep] = res.beta
    mu = _inverse_link(X[:, res.keep] @ res.beta, link)
    if family == "binomial":
        mu = np.clip(mu, _CLIP_LO, _CLIP_HI)
    deriv, var_func = _final_factors(mu, family, link)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        w_final = np.asarray(w_samp, dtype=np.float64) / (var_func * deriv**2)
    w_final = np.where(np.isfinite(w_final), w_final, 0.0)
    return beta, w_final, mu, res.iterations


def _final_factors(mu: np.ndarray, family: str, link: str) -> tuple[np.ndarray, np.ndarray]:
    """dη/dμ and V(μ) at the solution; zeros and non-finite values become NaN (no floor)."""
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        deriv = _deriv_link(mu, link)
        var_func = _variance_family(mu, family)
    deriv = np.where(np.isfinite(deriv) & (deriv != 0), deriv, np.nan)
    var_func = np.where(np.isfinite(var_func) & (var_func != 0), var_func, np.nan)
    return deriv, var_func


# --------------------------------------------------------------------------
# Design-based covariance
# --------------------------------------------------------------------------


def _label_codes(a: np.ndarray) -> tuple[np.ndarray, list, np.ndarray]:
    """Dense codes of labels in ascending order, the labels, and a mask of NaN labels."""
    a = np.asarray(a)
    if a.ndim != 1:
        a = a.reshape(a.shape[0], -1)[:, 0] if a.ndim > 1 else a.reshape(-1)
    kind = a.dtype.kind
    if kind == "f":
        codes, uniq, _ = _native.factorize_float(np.ascontiguousarray(a, dtype=np.float64))
        nan = np.isnan(a)
        return codes, uniq.tolist(), nan
    if kind in "biu" and (kind != "u" or a.dtype.itemsize < 8):
        icodes, iuniq, _ = _native.factorize_int(np.ascontiguousarray(a, dtype=np.int64))
        return icodes, iuniq.astype(a.dtype).tolist(), np.zeros(a.shape[0], dtype=bool)
    if kind == "O":
        a = a.astype(str)
    uniq, inv = np.unique(a, return_inverse=True)
    return np.ascontiguousarray(inv.reshape(-1), dtype=np.int64), uniq.tolist(), np.zeros(a.shape[0], dtype=bool)


def _dense_codes(values: np.ndarray, size: int | None = None) -> tuple[np.ndarray, np.ndarray]:
    """Dense codes (in ascending order of value) of integer values and the values coded.

    Values in a range of moderate size go through a table of the values
    present; others are factorised by the compiled core.
    """
    values = np.ascontiguousarray(values, dtype=np.int64)
    n = values.shape[0]
    cap = max(4 * n, 1 << 16)
    if size is not None and size <= cap:
        present = np.zeros(size, dtype=bool)
        present[values] = True
    else:
        # A table over 0..max when every value is in 0..cap, else None.
        _lo, _hi, table = _native.int_levels(values, cap)
        if table is None or n == 0:
            codes, uniq, _first = _native.factorize_int(values)
            return np.ascontiguousarray(codes, dtype=np.int64), np.asarray(uniq, dtype=np.int64)
        present = np.asarray(table, dtype=bool)
    lookup = np.cumsum(present, dtype=np.int64) - 1
    return lookup[values], np.flatnonzero(present).astype(np.int64)


def _pair_codes(
    s_codes: np.ndarray, p_codes: np.ndarray, n_psu_labels: int, keep: np.ndarray
) -> tuple[np.ndarray, np.ndarray]:
    """Dense codes of (stratum, PSU) pairs over the kept rows (-1 elsewhere) and each pair's stratum."""
    n = s_codes.shape[0]
    width = np.int64(max(n_psu_labels, 1))
    all_kept = bool(keep.all())
    if not all_kept and not keep.any():
        return np.full(n, -1, dtype=np.int64), np.zeros(0, dtype=np.int64)
    s_k = s_codes if all_kept else s_codes[keep]
    p_k = p_codes if all_kept else p_codes[keep]
    pair = s_k.astype(np.int64) * width + p_k
    n_s = int(s_k.max()) + 1 if s_k.shape[0] else 0
    codes, uniq = _dense_codes(pair, n_s * int(width))
    if all_kept:
        out = codes
    else:
        out = np.full(n, -1, dtype=np.int64)
        out[keep] = codes
    return out, uniq // width


class _DesignUnits(NamedTuple):
    """The design as the covariance sees it, over the fitted rows."""

    unit: np.ndarray  # per row: its (stratum, PSU) unit code, -1 for rows outside every stratum
    unit_stratum: np.ndarray  # per unit: its stratum code
    stratum_labels: list  # per stratum code: the label looked up in the correction table
    n_psu: int  # PSUs counted within their strata (before rows stand in for a lone PSU)
    n_strata: int


def _design_units(
    s_codes: np.ndarray | None,
    s_labels: list,
    s_out: np.ndarray | None,
    p_codes: np.ndarray | None,
    n_p: int,
    n_obs: int,
) -> _DesignUnits:
    """(Stratum, PSU) units from dense codes: PSUs nested in strata, and in a
    stratum with a single PSU the rows act as PSUs. Rows flagged in ``s_out``
    belong to no stratum. Without strata there is one stratum, labelled 0.0;
    without PSUs every row is a PSU."""
    if s_codes is None:
        s_codes = np.zeros(n_obs, dtype=np.int64)
        s_labels = [0.0]
    H = len(s_labels)
    keep = np.ones(n_obs, dtype=bool) if s_out is None else ~s_out
    if p_codes is None:
        unit = np.full(n_obs, -1, dtype=np.int64)
        kept = int(keep.sum())
        unit[keep] = np.arange(kept, dtype=np.int64)
        return _DesignUnits(unit, s_codes[keep].astype(np.int64), s_labels, kept, H)
    unit, unit_stratum = _pair_codes(s_codes, p_codes, n_p, keep)
    n_psu = int(unit_stratum.shape[0])
    single = np.bincount(unit_stratum, minlength=H) == 1
    if single.any():
        in_single = keep & single[s_codes]
        if in_single.any():
            p_codes = np.asarray(p_codes, dtype=np.int64).copy()
            p_codes[in_single] = n_p + np.arange(int(in_single.sum()), dtype=np.int64)
            unit, unit_stratum = _pair_codes(s_codes, p_codes, n_p + int(in_single.sum()), keep)
    return _DesignUnits(unit, unit_stratum, s_labels, n_psu, H)


def _stratum_factors(labels: list, n_units: np.ndarray, fpc: float | dict[Any, float]) -> np.ndarray:
    """Finite population correction factor of each stratum: looked up under its
    label, then its text, then "__all__"; 1.0 otherwise."""
    fpc_map = fpc if isinstance(fpc, dict) else {"__all__": float(fpc)}
    f_h = np.ones(len(labels), dtype=np.float64)
    for h, s in enumerate(labels):
        if n_units[h] <= 1:
            continue
        if s in fpc_map:
            f = fpc_map[s]
        elif str(s) in fpc_map:
            f = fpc_map[str(s)]
        elif "__all__" in fpc_map:
            f = fpc_map["__all__"]
        else:
            f = 1.0
        f_h[h] = f
    return f_h


def _meat(totals: np.ndarray, units: _DesignUnits, fpc: float | dict[Any, float]) -> np.ndarray:
    """Stratified between-PSU covariance of the PSU score totals (rows of
    ``totals``), by the native covariance kernel: the units act as PSUs of their
    strata, each stratum's part multiplied by its correction factor."""
    p = totals.shape[1]
    H = len(units.stratum_labels)
    n_units = np.bincount(units.unit_stratum, minlength=H)
    f_h = _stratum_factors(units.stratum_labels, n_units, fpc)
    if totals.shape[0] == 0 or p == 0:
        return np.zeros((p, p), dtype=np.float64)
    return _native.taylor_cov(
        np.ascontiguousarray(totals, dtype=np.float64),
        stratum=np.ascontiguousarray(units.unit_stratum, dtype=np.int64),
        n_strata=H,
        fpc=np.ascontiguousarray(f_h),
    )


def _compute_sandwich(
    X: npt.ArrayLike,
    y: npt.ArrayLike,
    mu: npt.ArrayLike,
    w_samp: npt.ArrayLike,
    w_irls: npt.ArrayLike,
    strata: npt.ArrayLike | None,
    psu: npt.ArrayLike | None,
    fpc: float | dict[Any, float],
    *,
    score_factor: npt.ArrayLike | None = None,
) -> np.ndarray:
    """Stratified-cluster sandwich covariance of GLM coefficients.

    Bread: the pseudo-inverse of X'W X with the final IRLS weights. Meat: the
    stratified between-PSU covariance of the PSU totals of the observation
    scores w (y - mu) x, each multiplied by ``score_factor`` when given (the
    factor 1 / (V(mu) g'(mu)) of a non-canonical link), with PSUs nested in
    their strata, and each stratum's contribution multiplied by its finite
    population correction factor. In a stratum with a single PSU the rows act
    as PSUs (as in the Taylor covariance of the other estimators); a stratum
    of a single row adds nothing.
    """
    X = np.ascontiguousarray(X, dtype=np.float64)
    n_obs, p = X.shape
    xtwx, _ = _native.glm_crossprod(X, np.ascontiguousarray(w_irls, dtype=np.float64), None)
    D = np.linalg.pinv(xtwx)

    resid = np.asarray(y, dtype=np.float64) - np.asarray(mu, dtype=np.float64)
    r = resid * np.asarray(w_samp, dtype=np.float64)
    if score_factor is not None:
        r = r * np.asarray(score_factor, dtype=np.float64)
    if not isinstance(fpc, dict):
        fpc = {"__all__": float(fpc)}
    if n_obs == 0 or p == 0:
        return np.zeros((p, p), dtype=np.float64)
    s_codes = s_labels = s_nan = None
    if strata is not None:
        s_codes, s_labels, s_nan = _label_codes(np.asarray(strata))
    p_codes, n_p = None, 0
    if psu is not None:
        p_codes, p_labels, _ = _label_codes(np.asarray(psu))
        n_p = len(p_labels)
    units = _design_units(s_codes, s_labels or [], s_nan, p_codes, n_p, n_obs)
    n_units = units.unit_stratum.shape[0]
    totals = _native.glm_score_totals(X, np.ascontiguousarray(r), units.unit, n_units)
    cov: np.ndarray = (D @ _meat(totals, units, fpc)) @ D
    return cov


def _column_codes(s: pl.Series) -> tuple[np.ndarray, list]:
    """Dense codes of a design column and the label of each code.

    Integer and boolean columns without nulls are factorised by the compiled
    core from their values; any other column by its text (nulls as "__Null__").
    """
    dt = s.dtype
    if dt.is_integer() and dt != pl.UInt64 and s.null_count() == 0:
        codes, uniq = _dense_codes(s.cast(pl.Int64).to_numpy())
        return codes, uniq.tolist()
    text = s.cast(pl.String).fill_null("__Null__")
    phys = text.cast(pl.Categorical).to_physical().cast(pl.Int64).to_numpy()
    codes, _uniq, first = _native.factorize_int(np.ascontiguousarray(phys))
    return codes, text.gather(first).to_list()


def _design_codes(frame: pl.DataFrame, stratum_col: str | None, psu_col: str | None) -> _DesignUnits:
    """The design units of the fitted rows, from the stratum and PSU columns."""
    n_obs = frame.height
    s_codes: np.ndarray | None = None
    s_labels: list[Any] = []
    if stratum_col:
        s_codes, s_labels = _column_codes(frame[stratum_col])
    p_codes, n_p = None, 0
    if psu_col:
        p_codes, p_labels = _column_codes(frame[psu_col])
        n_p = len(p_labels)
    return _design_units(s_codes, s_labels, None, p_codes, n_p, n_obs)


# --------------------------------------------------------------------------
# Entry
# --------------------------------------------------------------------------


def _null_deviance_closed_form(y: np.ndarray, w: np.ndarray, y_bar: float, family: str) -> float | None:
    """Deviance of the constant model at the weighted mean when it needs no
    pass of logarithms: Gaussian, and binomial with 0/1 responses."""
    if family == "gaussian":
        return float(np.sum(w * (y - y_bar) ** 2))
    if family == "binomial":
        if not np.all((y == 0) | (y == 1)):
            return None
        m = min(max(y_bar, _CLIP_LO), _CLIP_HI)
        s1 = float(np.sum(w * y))
        s0 = float(np.sum(w)) - s1
        return float(-2.0 * (s1 * np.log(m) + s0 * np.log(1.0 - m)))
    return None


def _float_column(s: pl.Series) -> np.ndarray:
    a = s.to_numpy() if s.dtype == pl.Float64 else s.cast(pl.Float64).to_numpy()
    return np.ascontiguousarray(a, dtype=np.float64)


def fit_glm_engine(
    *,
    data: pl.DataFrame | pl.LazyFrame,
    y: str,
    features: list[str],
    weight: str,
    family: str,
    link: str,
    stratum: str | Sequence[str] | None = None,
    psu: str | Sequence[str] | None = None,
    fpc: Any = 1.0,
    tol: float = 1e-08,
    max_iter: int = 100,
) -> GLMEngineResult:
    cols = [y, weight] + features
    strata_names = _normalize_name_seq(stratum, param="stratum", where="fit_glm_engine")
    stratum_col = None
    if strata_names:
        cols += strata_names
        stratum_col = strata_names[0]
    psu_names = _normalize_name_seq(psu, param="psu", where="fit_glm_engine")
    psu_col = None
    if psu_names:
        cols += psu_names
        psu_col = psu_names[0]

    # A column may serve twice (a stratum used as a covariate): select it once.
    subset = data.select(list(dict.fromkeys(cols)))
    if isinstance(subset, pl.LazyFrame):
        subset = subset.collect()

    y_arr = _float_column(subset[y])
    x_cols = [_float_column(subset[f]) for f in features]
    w = _float_column(subset[weight])
    n_obs = int(subset.height)
    p_all = len(features)
    fam = _family_code(family)
    lnk = _link_code(link)

    fit = _irls(x_cols, y_arr, w, family, link, tol, max_iter)
    kept_cols = [c for c, k in zip(x_cols, fit.keep) if k]

    units = _design_codes(subset, stratum_col, psu_col)
    n_units = int(units.unit_stratum.shape[0])
    w_total = float(np.sum(w))
    y_bar = float(np.sum(w * y_arr) / w_total) if w_total > 0 else float(np.mean(y_arr)) if n_obs else 0.0
    # The last IRLS pass gave the information matrix and the deviance at the
    # solution on weights summing to n: both are linear in the weights. One
    # more pass gives the PSU score totals (and what has no closed form).
    null_closed = _null_deviance_closed_form(y_arr, w, y_bar, family)
    final = _native.glm_final_pass(
        kept_cols,
        y_arr,
        w,
        np.ascontiguousarray(fit.beta),
        fam,
        lnk,
        y_bar,
        units.unit,
        n_units,
        bread=w_total <= 0,
        deviance=w_total <= 0,
        null_deviance=null_closed is None,
        pearson=family in ("gaussian", "gamma", "inversegaussian"),
    )
    if w_total > 0:
        bread = fit.information * fit.weight_factor
        deviance = fit.deviance * fit.weight_factor
    else:
        bread = final["bread"]
        deviance = float(final["deviance"])
    null_deviance = float(final["null_deviance"]) if null_closed is None else null_closed
    D = np.linalg.pinv(bread)
    cov_k = (D @ _meat(final["totals"], units, fpc)) @ D

    params = np.full(p_all, np.nan)
    params[fit.keep] = fit.beta
    cov = np.full((p_all, p_all), np.nan)
    cov[np.ix_(fit.keep, fit.keep)] = cov_k

    n_psu = n_obs if psu_col is None else units.n_psu
    n_strata = units.n_strata if n_obs else 0
    df_resid = max(1.0, float(n_psu - n_strata))

    # Dispersion: the design-weighted variance of the Pearson residuals, which
    # does not depend on the scale of the weights.
    if family in ("gaussian", "gamma", "inversegaussian"):
        W = final["weight_sum"]
        if n_obs > 1 and W > 0:
            r_bar = final["pearson_sum"] / W
            scale = n_obs / (n_obs - 1) * max(final["pearson_sq"] / W - r_bar * r_bar, 0.0)
        else:
            scale = float("nan")
    else:
        scale = 1.0

    k = int(fit.keep.sum())
    has_intercept = "_intercept_" in features and bool(fit.keep[features.index("_intercept_")])
    r_squared = None
    r_squared_adj = None
    if null_deviance > 1e-12:
        r_squared = 1.0 - deviance / null_deviance
        p_rank = k - (1 if has_intercept else 0)
        if n_obs > p_rank + 1:
            r_squared_adj = 1.0 - (1.0 - r_squared) * (n_obs - 1) / (n_obs - p_rank - 1)

    with np.errstate(divide="ignore"):
        if family == "gaussian":
            aic = float(n_obs * np.log(deviance / n_obs) + 2 * k) if n_obs > 0 else float("nan")
        else:
            aic = float(deviance + 2 * k)
        bic = float(aic - 2 * k + k * np.log(n_obs)) if n_obs > 0 else float("nan")

    return GLMEngineResult(
        params=params,
        cov_params=cov,
        scale=float(scale),
        df_resid=df_resid,
        n_obs=n_obs,
        deviance=deviance,
        null_deviance=null_deviance,
        aic=aic,
        bic=bic,
        r_squared=r_squared,
        r_squared_adj=r_squared_adj,
        iterations=fit.iterations,
    )
