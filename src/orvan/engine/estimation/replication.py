"""Replicate-weight estimates and variances over NumPy arrays.

Means, proportions, totals and ratios re-estimated with every replicate-weight
column, for balanced repeated replication (with Fay's factor), the bootstrap,
the jackknife and successive difference replication, whole-sample or by
domain. The replicate estimates come from the one replicate engine
(``replicate_totals``: one streaming pass of the compiled core per weight
column, no rows x domains indicator matrix) and the variances from the one set
of replicate rules (``replicate_rules``) that the Polars plug-in uses too, so
both roads give the same variances.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, cast

import numpy as np
from scipy.stats import t as student

from orvan.core.enumerations import EstMethod, PopParam, QuantileMethod
from orvan.core.types import Array, DomainCatMap, DomainScalarMap, FloatArray, Number
from orvan.engine.estimation.records import ParamEst
from orvan.engine.estimation.replicate_rules import check_rep_coefs, method_coefficient, replicate_variances
from orvan.engine.estimation.replicate_totals import replicate_estimates, weight_columns
from orvan.engine.estimation.taylor import (
    _estimate_taylor_no_domain,
    _get_dummies_and_categories,
    _get_point_by,
    _get_point_no_domain,
)

# --------------------------------------------------------------------------
# Input coercion
# --------------------------------------------------------------------------


def _as_float1d(*, a: Any, name: str) -> FloatArray:
    arr = np.asarray(a, dtype=np.float64)
    if arr.ndim != 1:
        raise ValueError(f"'{name}' must be 1-D, got shape {arr.shape}.")
    return arr


def _as_float2d(*, a: Any, name: str) -> FloatArray:
    arr = np.asarray(a, dtype=np.float64)
    if arr.ndim != 2:
        raise ValueError(f"'{name}' must be 2-D, got shape {arr.shape}.")
    return arr


def _ensure_same_length(n: int, *arrays: Any) -> None:
    for i, a in enumerate(arrays, start=1):
        if a.shape[0] != n:
            raise ValueError(f"Array #{i} length {a.shape[0]} != {n}.")
    return None


# --------------------------------------------------------------------------
# Replicate point estimates
# --------------------------------------------------------------------------


def _rep_point_no_domain(*, param: PopParam, y: FloatArray, rep_w: FloatArray, x: FloatArray | None) -> FloatArray:
    """Compute estimates for all R replicates simultaneously (Global).

    One native pass per weight column gives the R replicate totals.
    """
    if param in (PopParam.MEAN, PopParam.PROP):
        kind, xs = "mean", None
    elif param == PopParam.TOTAL:
        kind, xs = "total", None
    elif param == PopParam.RATIO:
        if x is None:
            raise ValueError("x must be provided for RATIO.")
        kind, xs = "ratio", np.ascontiguousarray(x, dtype=np.float64)
    else:
        raise AssertionError("Unsupported parameter for replication estimators.")
    est = replicate_estimates(kind, weight_columns(rep_w), y=np.ascontiguousarray(y, dtype=np.float64), x=xs)
    return est[0, 0, :]


def _rep_point_by_domain(
    *,
    param: PopParam,
    y: FloatArray,
    rep_w: FloatArray,
    domain_ids: np.ndarray,
    n_domains: int,
    x: FloatArray | None,
) -> FloatArray:
    """Compute estimates for all R replicates across all K domains simultaneously.

    Returns matrix (K, R).
    The compiled core sums w_ir * y_i (and w_ir, or w_ir * x_i) per domain in
    one streaming pass per weight column, so no dense (N, K) domain indicator
    matrix is needed: the result equals D' (W * y) over D' W (or
    D' (W * x)), D being the (N, K) indicator matrix.
    """
    rep_w = _as_float2d(a=rep_w, name="rep_weights")
    R = rep_w.shape[1]
    K = int(n_domains)
    if param in (PopParam.MEAN, PopParam.PROP):
        kind, xs = "mean", None
    elif param == PopParam.TOTAL:
        kind, xs = "total", None
    elif param == PopParam.RATIO:
        if x is None:
            raise AssertionError("x must be provided for ratio replicate estimates.")
        kind, xs = "ratio", np.ascontiguousarray(x, dtype=np.float64)
    else:
        raise AssertionError("Unsupported parameter for replication estimators.")
    if R == 0 or K == 0:
        return np.zeros((K, R), dtype=np.float64)
    est = replicate_estimates(
        kind,
        weight_columns(rep_w),
        y=np.ascontiguousarray(y, dtype=np.float64),
        x=xs,
        domain=np.ascontiguousarray(domain_ids, dtype=np.int64),
        n_domains=K,
    )
    return est[:, 0, :]


# --------------------------------------------------------------------------
# Replicate coefficients
# --------------------------------------------------------------------------


def _rep_coefs(
    *,
    method: EstMethod,
    rep_coefs: Array | float | int | None = None,
    n_reps: int | None = None,
    fay_coef: float = 0.0,
) -> FloatArray:
    if rep_coefs is not None:
        flat = np.asarray(rep_coefs, dtype=np.float64).reshape(-1)
        return _as_float1d(a=flat, name="rep_coefs")
    if n_reps is None or n_reps <= 0:
        raise ValueError("Provide 'n_reps' > 0 when 'rep_coefs' is not given.")
    return np.full(int(n_reps), method_coefficient(method, n_reps, fay_coef), dtype=np.float64)


# --------------------------------------------------------------------------
# Variance
# --------------------------------------------------------------------------


def _compute_variance_vectorized(
    *,
    method: EstMethod,
    theta_hat: Any,
    theta_reps: FloatArray,
    rep_coefs: FloatArray,
    conservative: bool = False,
    per_replicate: bool = False,
) -> float | FloatArray:
    """Compute variance for replicate estimates using broadcasting.
    Handles both scalar estimates (global) and vector estimates (domains).

    With ``per_replicate`` (coefficients given by the caller, one per replicate)
    the variance is sum_r c_r (theta_r - centre)^2, the centre being the mean of
    the replicates, or the full-sample estimate when ``conservative``.
    """
    scalar = np.ndim(theta_hat) == 0
    th = np.asarray(theta_hat, dtype=np.float64).reshape(-1)
    reps = np.asarray(theta_reps, dtype=np.float64)
    if scalar:
        reps = reps.reshape(1, -1)
    coefs = np.asarray(rep_coefs, dtype=np.float64).reshape(-1)
    v = replicate_variances(method, th, reps, coefs, bool(conservative), bool(per_replicate))
    if scalar:
        return float(v[0])
    return v


def _get_variance(
    *,
    method: EstMethod,
    param: PopParam,
    y: Array,
    wgt: Array,
    rep_w: Array,
    rep_coefs: Array,
    x: Array | None = None,
    by: Array | None = None,
    conservative: bool = False,
    est_full: Any = None,
    as_factor: bool = False,
    per_replicate: bool = False,
) -> Number | FloatArray | DomainScalarMap | DomainCatMap:
    wgt = _as_float1d(a=wgt, name="samp_weight")
    y = _as_float1d(a=y, name="y")
    rep_w = _as_float2d(a=rep_w, name="rep_weights")
    rep_coefs = _as_float1d(a=rep_coefs, name="rep_coefs")
    _ensure_same_length(y.shape[0], wgt)

    if param == PopParam.RATIO:
        if x is None:
            raise ValueError("x must be provided for RATIO.")
        x = _as_float1d(a=x, name="x")
    else:
        x = None

    if param == PopParam.PROP or (as_factor and param in (PopParam.MEAN, PopParam.TOTAL, PopParam.RATIO)):
        dummies, cats = _get_dummies_and_categories(y=y.astype(np.float64))
        cats = list(cats)
        per_cat = PopParam.MEAN if param == PopParam.PROP else param
        out: dict = {}
        for j, cat in enumerate(cats):
            col = dummies[:, j]
            if est_full is None:
                prior = None
            elif by is None:
                prior = est_full[cat]
            else:
                prior = {d: est_full[d][cat] for d in est_full}
            res = _get_variance(
                method=method,
                param=per_cat,
                y=col,
                wgt=wgt,
                rep_w=rep_w,
                rep_coefs=rep_coefs,
                x=x,
                by=by,
                conservative=conservative,
                est_full=prior,
                per_replicate=per_replicate,
            )
            if by is None:
                out[cat] = res
            else:
                for d, v in cast(dict, res).items():
                    out.setdefault(d, {})[cat] = v
        return out

    if by is None:
        est = est_full
        if est is None:
            est = _get_point_no_domain(param=param, y=y, wgt=wgt, x=x)
        reps = _rep_point_no_domain(param=param, y=y, rep_w=rep_w, x=x)
        return _compute_variance_vectorized(
            method=method,
            theta_hat=np.array(est),
            theta_reps=reps,
            rep_coefs=rep_coefs,
            conservative=conservative,
            per_replicate=per_replicate,
        )

    by_arr = np.asarray(by)
    uniq, inv = np.unique(by_arr, return_inverse=True)
    K = len(uniq)
    est = est_full
    if est is None:
        est = _get_point_by(param=param, y=y, wgt=wgt, x=x, by=by_arr)
    theta_hat = np.array([est[d] for d in uniq.tolist()], dtype=np.float64).reshape(K)
    reps = _rep_point_by_domain(param=param, y=y, rep_w=rep_w, domain_ids=inv.reshape(-1), n_domains=K, x=x)
    v = _compute_variance_vectorized(
        method=method,
        theta_hat=theta_hat,
        theta_reps=reps,
        rep_coefs=rep_coefs,
        conservative=conservative,
        per_replicate=per_replicate,
    )
    v = np.asarray(v).reshape(K)
    return {d: float(v[k]) for k, d in enumerate(uniq)}


# --------------------------------------------------------------------------
# Entry
# --------------------------------------------------------------------------


def _estimate_replicates(
    *,
    method: EstMethod,
    param: PopParam,
    y: Array,
    y_name: str,
    wgt: Array,
    rep_w: Array,
    n_reps: int,
    degrees_of_freedom: int,
    fay_coef: float = 0.0,
    x: Array | None = None,
    x_name: str | None = None,
    rep_coefs: Array | float | None = None,
    by: Array | None = None,
    by_name: str | Sequence[str] | None = None,
    conservative: bool = False,
    as_factor: bool = False,
    q_method: QuantileMethod | None = None,
    alpha: float = 0.05,
) -> list[ParamEst]:
    if param == PopParam.RATIO and x is None:
        raise ValueError("x must be provided for ratio estimation.")
    coefs = _rep_coefs(method=method, rep_coefs=rep_coefs, n_reps=n_reps, fay_coef=fay_coef)
    # Coefficients given per replicate replace the method's uniform one; the
    # deviations are then plain ones (as the Polars plug-in takes them).
    per_replicate = rep_coefs is not None
    if per_replicate:
        n_cols = np.shape(rep_w)[1] if np.ndim(rep_w) == 2 else coefs.shape[0]
        if np.size(rep_coefs) == 1:
            # One value, as a scalar or a one-element sequence, serves every replicate.
            coefs = np.full(n_cols, float(np.asarray(rep_coefs, dtype=np.float64).reshape(-1)[0]))
        coefs = check_rep_coefs(coefs, n_cols)
    q_rows = q_method if q_method is not None else QuantileMethod.MIDDLE
    df = max(degrees_of_freedom, 1)

    if by is None:
        est = _get_point_no_domain(param=param, y=y, wgt=wgt, x=x, q_method=q_method, as_factor=as_factor)
        var = _get_variance(
            method=method,
            param=param,
            y=y,
            wgt=wgt,
            rep_w=rep_w,
            rep_coefs=coefs,
            x=x,
            by=None,
            conservative=conservative,
            est_full=est,
            as_factor=as_factor,
            per_replicate=per_replicate,
        )
        t_q = float(student.ppf(1.0 - alpha / 2.0, df))
        rows = _estimate_taylor_no_domain(
            param=param,
            y_name=y_name,
            x_name=x_name,
            estimate=est,
            variance=var,
            variance_srswor_normalized=None,
            t_quantile=t_q,
            q_method=q_rows,
            as_factor=as_factor,
        )
        return [ParamEst(**r) for r in rows]

    est_by = _get_point_by(param=param, y=y, wgt=wgt, x=x, by=by, q_method=q_method, as_factor=as_factor)
    var_by = _get_variance(
        method=method,
        param=param,
        y=y,
        wgt=wgt,
        rep_w=rep_w,
        rep_coefs=coefs,
        x=x,
        by=by,
        conservative=conservative,
        est_full=est_by,
        as_factor=as_factor,
        per_replicate=per_replicate,
    )
    t_q = float(student.ppf(1.0 - alpha / 2.0, df))
    names: tuple[str, ...] | None
    if by_name is None:
        names = None
    elif isinstance(by_name, str):
        names = (by_name,)
    else:
        names = tuple(by_name)
    out: list[ParamEst] = []
    for d, v in cast(dict, var_by).items():
        rows = _estimate_taylor_no_domain(
            param=param,
            y_name=y_name,
            x_name=x_name,
            estimate=est_by[d],
            variance=v,
            variance_srswor_normalized=None,
            t_quantile=t_q,
            q_method=q_rows,
            as_factor=as_factor,
        )
        level = d.tolist() if hasattr(d, "tolist") else d
        for r in rows:
            r["by"] = names
            r["by_level"] = level
            out.append(ParamEst(**r))
    return out
