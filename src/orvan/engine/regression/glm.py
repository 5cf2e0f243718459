from __future__ import annotations

import logging
from typing import Any, NamedTuple, Sequence

import numpy as np
import polars as pl

from orvan.core.types import FloatArray
from orvan.errors.model_errors import ModelError
from orvan.utils.helpers import _normalize_name_seq

from orvan import _native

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

    params: "FloatArray"
    cov_params: "FloatArray"
    scale: "float"
    df_resid: "float"
    n_obs: "int"
    deviance: "float"
    null_deviance: "float"
    aic: "float | None"
    bic: "float | None"
    r_squared: "float | None"
    r_squared_adj: "float | None"
    iterations: "int | None"


# --------------------------------------------------------------------------
# Links, variance functions and deviance
# --------------------------------------------------------------------------

# What the refusals of an unknown family or link list as accepted (GLM.fit lower-cases
# the names a caller gives, and takes the members of DistFamily and LinkFunction).
_SUPPORTED_LINKS = "Supported links (link=): 'identity', 'logit', 'log', 'inverse', 'inverse_squared'."
_SUPPORTED_FAMILIES = (
    "Supported families (family=): 'gaussian', 'binomial', 'poisson', 'gamma', 'inversegaussian'. "
    + _SUPPORTED_LINKS
    + " link=None gives 'logit' for binomial and 'identity' otherwise."
)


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
    raise ValueError(f"Unsupported link: {link}. {_SUPPORTED_LINKS}")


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
    raise ValueError(f"Unsupported link: {link}. {_SUPPORTED_LINKS}")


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
    raise ValueError(f"Unsupported family: {family}. {_SUPPORTED_FAMILIES}")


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


def _fit_coefficients(
    X: np.ndarray,
    y: np.ndarray,
    w_samp: np.ndarray,
    family: str,
    link: str,
    tol: float,
    max_iter: int,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, int]:
    X = np.ascontiguousarray(X, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    w_samp = np.asarray(w_samp, dtype=np.float64)
    n = len(y)
    w_sum = float(np.sum(w_samp))
    w_run = w_samp * (n / w_sum) if w_sum > 0 else w_samp

    y_mean = float(np.average(y, weights=w_run)) if np.sum(w_run) > 0 else float(np.mean(y))
    beta = np.zeros(X.shape[1], dtype=np.float64)
    if beta.size:
        if link == "log":
            beta[0] = np.log(max(y_mean, 0.001))
        elif link == "logit":
            m = float(np.clip(y_mean, 0.001, 0.999))
            beta[0] = np.log(m / (1 - m))
        elif link == "inverse":
            beta[0] = 1.0 / max(y_mean, 0.001)

    mu = _inverse_link(X @ beta, link)
    dev_old = _calculate_deviance_vectorized(y, mu, w_run, family)
    converged = False
    i = 0
    diff = 0.0
    for i in range(max_iter):
        if family == "binomial":
            mu = np.clip(mu, _CLIP_LO, _CLIP_HI)
        elif family == "poisson":
            mu = np.maximum(mu, _CLIP_LO)
        if (family, link) in _CANONICAL:
            if family == "binomial":
                var_weights = mu * (1.0 - mu)
            elif family == "poisson":
                var_weights = mu
            else:
                var_weights = np.ones_like(mu)
            w_irls = w_run * var_weights
            with np.errstate(divide="ignore"):
                deriv = 1.0 / var_weights
        else:
            deriv = _deriv_link(mu, link)
            var_func = _variance_family(mu, family)
            deriv = np.where(np.abs(deriv) < 1e-9, 1e-9, deriv)
            var_func = np.where(var_func < 1e-9, 1e-9, var_func)
            w_irls = w_run / (var_func * deriv**2)
        z = X @ beta + (y - mu) * deriv
        beta_new = _solve_wls_numpy(X, z, w_irls)

        step_factor = 1.0
        beta_candidate = beta_new
        dev_new = dev_old
        for _ in range(10):
            mu_c = _inverse_link(X @ beta_candidate, link)
            dev_new = _calculate_deviance_vectorized(y, mu_c, w_run, family)
            if dev_new < dev_old + 1e-5:
                break
            step_factor *= 0.5
            beta_candidate = beta * (1 - step_factor) + beta_new * step_factor

        diff = float(np.linalg.norm(beta_candidate - beta))
        beta = beta_candidate
        mu = _inverse_link(X @ beta, link)
        log.debug(
            "IRLS Iter %03d | Diff: %.6f | Deviance: %.4f -> %.4f | Step: %.4f",
            i + 1, diff, dev_old, dev_new, step_factor,
        )
        dev_old = dev_new
        if diff < tol:
            converged = True
            break

    if not converged and i >= max_iter - 1:
        raise ModelError.convergence_failed(
            where="GLM Engine (IRLS)",
            iterations=max_iter,
            tol=tol,
            last_diff=float(diff),
            hint="Try rescaling weights or checking for perfect separation.",
        )

    if family == "binomial":
        mu = np.clip(mu, _CLIP_LO, _CLIP_HI)
    deriv, var_func = _final_factors(mu, family, link)
    w_final = w_samp / (var_func * deriv**2)
    return beta, w_final, mu, i + 1


def _final_factors(mu: np.ndarray, family: str, link: str) -> tuple[np.ndarray, np.ndarray]:
    """dη/dμ and V(μ) at the solution, floored at 1e-10 in magnitude."""
    deriv = _deriv_link(mu, link)
    var_func = _variance_family(mu, family)
    deriv = np.where(np.abs(deriv) < 1e-10, 1e-10, deriv)
    var_func = np.where(var_func < 1e-10, 1e-10, var_func)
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
        codes, uniq, _ = _native.factorize_int(np.ascontiguousarray(a, dtype=np.int64))
        return codes, uniq.astype(a.dtype).tolist(), np.zeros(a.shape[0], dtype=bool)
    if kind == "O":
        a = a.astype(str)
    uniq, inv = np.unique(a, return_inverse=True)
    return np.ascontiguousarray(inv.reshape(-1), dtype=np.int64), uniq.tolist(), np.zeros(a.shape[0], dtype=bool)


def _pair_codes(s_codes: np.ndarray, p_codes: np.ndarray, n_psu_labels: int, keep: np.ndarray):
    """Dense codes of (stratum, PSU) pairs over the kept rows (-1 elsewhere) and each pair's stratum."""
    n = s_codes.shape[0]
    out = np.full(n, -1, dtype=np.int64)
    if not keep.any():
        return out, np.zeros(0, dtype=np.int64)
    pair = s_codes[keep] * np.int64(max(n_psu_labels, 1)) + p_codes[keep]
    codes, _uniq, first = _native.factorize_int(np.ascontiguousarray(pair, dtype=np.int64))
    out[keep] = codes
    return out, s_codes[keep][first]


def _compute_sandwich(X, y, mu, w_samp, w_irls, strata, psu, fpc, score_factor=None):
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

    S = np.zeros(n_obs) if strata is None else np.asarray(strata)
    P = np.arange(n_obs) if psu is None else np.asarray(psu)

    fpc_map = fpc if isinstance(fpc, dict) else {"__all__": float(fpc)}

    G = np.zeros((p, p), dtype=np.float64)
    if n_obs == 0 or p == 0:
        return (D @ G) @ D
    s_codes, s_labels, s_nan = _label_codes(S)
    p_codes, p_labels, _ = _label_codes(P)
    n_psu_labels = len(p_labels)
    pair_codes, pair_stratum = _pair_codes(s_codes, p_codes, n_psu_labels, ~s_nan)
    n_pairs = pair_stratum.shape[0]
    if n_pairs == 0:
        return (D @ G) @ D
    single = np.bincount(pair_stratum, minlength=len(s_labels)) == 1
    if single.any():
        in_single = ~s_nan & single[s_codes]
        if in_single.any():
            p_codes = np.asarray(p_codes, dtype=np.int64).copy()
            p_codes[in_single] = n_psu_labels + np.arange(int(in_single.sum()), dtype=np.int64)
            n_psu_labels += int(in_single.sum())
            pair_codes, pair_stratum = _pair_codes(s_codes, p_codes, n_psu_labels, ~s_nan)
            n_pairs = pair_stratum.shape[0]
    totals = _native.glm_score_totals(X, np.ascontiguousarray(r), pair_codes, n_pairs)

    H = len(s_labels)
    n_h = np.bincount(pair_stratum, minlength=H).astype(np.float64)
    sums = np.zeros((H, p), dtype=np.float64)
    np.add.at(sums, pair_stratum, totals)
    with np.errstate(divide="ignore", invalid="ignore"):
        means = sums / n_h[:, None]
    center = totals - means[pair_stratum]

    f_h = np.ones(H, dtype=np.float64)
    for h, s in enumerate(s_labels):
        if n_h[h] <= 1:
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
    with np.errstate(divide="ignore", invalid="ignore"):
        fac = np.where(n_h > 1, f_h * n_h / (n_h - 1.0), 0.0)
    G = (center * fac[pair_stratum][:, None]).T @ center
    return (D @ G) @ D


def _design_counts(S: np.ndarray | None, P: np.ndarray | None, n_obs: int) -> tuple[int, int]:
    """Numbers of PSUs and of strata for the design degrees of freedom.

    PSUs are counted within their strata (a PSU label reused in two strata is
    two PSUs, as the covariance sees them); a design without strata is one
    stratum, and without PSUs every observation is a PSU.
    """
    if n_obs == 0:
        return 0, 0
    if S is None:
        n_psu = n_obs if P is None else len(_label_codes(P)[1])
        return n_psu, 1
    s_codes, s_labels, _ = _label_codes(S)
    n_strata = len(s_labels)
    if P is None:
        return n_obs, n_strata
    p_codes, p_labels, _ = _label_codes(P)
    _, pair_stratum = _pair_codes(s_codes, p_codes, len(p_labels), np.ones(n_obs, dtype=bool))
    return int(pair_stratum.shape[0]), n_strata


# --------------------------------------------------------------------------
# Entry
# --------------------------------------------------------------------------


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

    y_arr = subset[y].to_numpy().astype(np.float64)
    if features:
        X = np.ascontiguousarray(subset.select(features).to_numpy(), dtype=np.float64)
    else:
        X = np.zeros((subset.height, 0), dtype=np.float64)
    w = subset[weight].to_numpy().astype(np.float64)

    beta, w_irls, mu, iterations = _fit_coefficients(X, y_arr, w, family, link, tol, max_iter)

    S = subset[stratum_col].to_numpy() if stratum_col else None
    P = subset[psu_col].to_numpy() if psu_col else None

    score_factor = None
    if (family, link) not in _CANONICAL:
        deriv, var_func = _final_factors(mu, family, link)
        score_factor = 1.0 / (var_func * deriv)
    cov = _compute_sandwich(X, y_arr, mu, w, w_irls, S, P, fpc, score_factor)

    n_obs = int(X.shape[0])
    n_psu, n_strata = _design_counts(S, P, n_obs)
    df_resid = max(1.0, float(n_psu - n_strata))

    if family in ("gaussian", "gamma", "inversegaussian"):
        v = _variance_family(mu, family)
        pearson = float(np.sum(w * (y_arr - mu) ** 2 / v))
        scale = pearson / df_resid
    else:
        scale = 1.0

    deviance = _calculate_deviance_vectorized(y_arr, mu, w, family)
    w_total = float(np.sum(w))
    y_bar = float(np.sum(w * y_arr) / w_total) if w_total > 0 else float(np.mean(y_arr))
    null_mu = np.full(n_obs, y_bar, dtype=np.float64)
    null_deviance = _calculate_deviance_vectorized(y_arr, null_mu, w, family)

    r_squared = None
    r_squared_adj = None
    if null_deviance > 1e-12:
        r_squared = 1.0 - deviance / null_deviance
        p_rank = X.shape[1] - (1 if "_intercept_" in features else 0)
        if n_obs > p_rank + 1:
            r_squared_adj = 1.0 - (1.0 - r_squared) * (n_obs - 1) / (n_obs - p_rank - 1)

    k = X.shape[1]
    with np.errstate(divide="ignore"):
        if family == "gaussian":
            aic = float(n_obs * np.log(deviance / n_obs) + 2 * k) if n_obs > 0 else float("nan")
        else:
            aic = float(deviance + 2 * k)
        bic = float(aic - 2 * k + k * np.log(n_obs)) if n_obs > 0 else float("nan")

    return GLMEngineResult(
        params=beta,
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
        iterations=iterations,
    )
