"""Reference statements of the estimation engines, in NumPy.

Nothing a request runs comes here: every request goes through the compiled
core's one-pass kernels (``orvan._native``, called from ``taylor``,
``taylor_request``, ``variance`` and the Polars plug-in). These functions keep
the step-by-step array algorithms of the Taylor, replicate and design-effect
engines under their names (``taylor``, ``replication`` and ``design_effect``
re-export them), as the statements the kernels are held to:

- Taylor: weighted quantiles and the median, the point estimators, the
  linearisation scores, the stratified covariance of score totals with its
  per-stratum and second-stage parts, the SRS comparator, the variances of
  the whole sample and by domain, and the grouping helpers. Tests:
  tests/engine/test_taylor_engine.py, tests/engine/test_taylor_variance.py,
  tests/engine/test_taylor_median.py (the kernels against these statements)
  and tests/engine/test_taylor_reference.py (against R).
- Replicate weights: ``_estimate_replicates`` and its point estimates and
  variances. Tests: tests/engine/test_replication.py,
  tests/integration/test_integration_replicate_reference.py (against R).
- Design effects (``_deff_*``, ``_rho``, ``_n_star``):
  tests/engine/test_design_effect.py.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any, cast

import numpy as np
import polars as pl
from scipy.stats import t as student

from orvan import _native
from orvan.core.enumerations import EstMethod, PopParam, QuantileMethod
from orvan.core.types import Array, Category, DomainCatMap, DomainScalarMap, FloatArray, Number
from orvan.engine.estimation.records import ParamEst
from orvan.engine.estimation.replicate_rules import check_rep_coefs, method_coefficient, replicate_variances
from orvan.engine.estimation.replicate_totals import replicate_estimates, weight_columns
from orvan.engine.estimation.taylor import (
    _as_floats,
    _design_kwargs,
    _domain_kind,
    _dummies,
    _estimate_taylor,
    _estimate_taylor_no_domain,
    _fused,
    _get_dummies_and_categories,
    _is_categorical,
    _labelled_decision,
    _points,
    _rule_code,
    _sorted_running_weights,
    _variances,
)
from orvan.engine.estimation.taylor_request import code_array, kernel_kind
from orvan.engine.label_codes import _category_codes, _category_keys
from orvan.engine.label_codes import array_codes as _codes
from orvan.engine.label_codes import rows_as_tuples as _rows_as_tuples
from orvan.utils.checks import as_1d

# --------------------------------------------------------------------------
# Taylor: grouping, domain estimates and variances, stratum covariances
# --------------------------------------------------------------------------


def _factorize(arr: Array) -> tuple[np.ndarray, int]:
    a = np.asarray(arr)
    if a.size == 0:
        raise ValueError("cannot factorize an empty array.")
    codes, _ = _codes(a)
    return codes, int(codes.max()) + 1


def _sum_by_group_indices(values: FloatArray, group_indices: np.ndarray, n_groups: int) -> FloatArray:
    """Vectorized group summation using np.bincount."""
    v = np.asarray(values, dtype=np.float64)
    if v.ndim != 2:
        raise ValueError("values must be a 2-D array.")
    gi = np.asarray(group_indices)
    if gi.ndim != 1 or gi.shape[0] != v.shape[0]:
        raise ValueError("group_indices must hold one index per row of values.")
    n_groups = int(n_groups)
    if n_groups < 0:
        raise ValueError("n_groups must be 0 or more.")
    if gi.size and (gi.min() < 0 or gi.max() >= n_groups):
        raise ValueError("group indices must lie in 0 .. n_groups - 1.")
    return _native.group_sum(np.ascontiguousarray(v), code_array(gi, n_groups, "groups"), n_groups)


def _labels1d(arr: Array | None) -> Array | None:
    if arr is None:
        return None
    a = np.asarray(arr, dtype=object)
    if a.ndim == 1:
        return a
    if a.ndim == 0:
        return a.reshape(1)
    return _rows_as_tuples(a.reshape(a.shape[0], -1))


def _get_point_by(
    *,
    param: PopParam,
    y: Array,
    wgt: FloatArray,
    by: Array,
    x: Array | None = None,
    q_method: QuantileMethod | None = None,
    as_factor: bool = False,
    prop_positive: Category = 1,
    on_empty_weight: str = "nan",  # noqa: ARG001 - the reference keeps the signature its tests call
) -> DomainScalarMap | DomainCatMap:
    y = np.asarray(y)
    wgt = np.asarray(wgt, dtype=np.float64)
    d = as_1d(a=np.asarray(by), name="domain")
    if len(d) != len(y):
        raise ValueError("domain must be the same length as y.")
    if len(d) == 0:
        return {}
    dcodes, uniq = _codes(d)
    keys = uniq.tolist()
    G = len(keys)
    W = np.bincount(dcodes, weights=wgt, minlength=G)
    xf = None if x is None else np.asarray(x, dtype=np.float64)
    nan = float("nan")

    def check_ratio(wx: np.ndarray) -> None:
        bad = (W > 0) & (wx == 0)
        if bad.any():
            raise ZeroDivisionError("Weighted sum of x is zero in ratio estimation.")

    def estimate(num: np.ndarray) -> np.ndarray:
        # ``num``: weighted sums of y by domain (G,) or by domain and category (G, k).
        if param == PopParam.TOTAL:
            return num
        if param in (PopParam.MEAN, PopParam.PROP):
            denom = W
        elif param == PopParam.RATIO:
            assert xf is not None
            denom = np.bincount(dcodes, weights=wgt * xf, minlength=G)
            check_ratio(denom)
        else:
            if (W > 0).any() and num.size:
                raise ValueError("Parameter not valid!")
            return np.full(num.shape, nan)
        with np.errstate(divide="ignore", invalid="ignore"):
            return num / (denom[:, None] if num.ndim == 2 else denom)

    if _is_categorical(param, as_factor):
        codes, cats = _category_codes(y, prop_positive, True)
        k = len(cats)
        if param == PopParam.MEDIAN:
            dm = _dummies(codes, k)
            out: dict[Any, Any] = {}
            for g, key in enumerate(keys):
                rows = dcodes == g
                if W[g] <= 0:
                    out[key] = {c: nan for c in cats}
                else:
                    out[key] = {
                        c: _get_point_scalar(param=param, y=dm[rows, j], wgt=wgt[rows], q_method=q_method)
                        for j, c in enumerate(cats)
                    }
            return out
        wd = np.bincount(dcodes * k + codes, weights=wgt, minlength=G * k).reshape(G, k) if k else np.zeros((G, 0))
        est = estimate(wd)
        return {
            key: ({c: float(est[g, j]) for j, c in enumerate(cats)} if W[g] > 0 else {c: nan for c in cats})
            for g, key in enumerate(keys)
        }

    if param == PopParam.MEDIAN:
        out = {}
        for g, key in enumerate(keys):
            rows = dcodes == g
            out[key] = nan if W[g] <= 0 else _get_point_scalar(param=param, y=y[rows], wgt=wgt[rows], q_method=q_method)
        return out
    yf = np.asarray(y, dtype=np.float64)
    wy = np.bincount(dcodes, weights=wgt * yf, minlength=G)
    est = estimate(wy)
    return {key: (float(est[g]) if W[g] > 0 else nan) for g, key in enumerate(keys)}


def _variance_stratum_between_optimized(
    *, y_score_s: Array, psu_indices: np.ndarray | None, n_psus: int = 0
) -> FloatArray:
    """Optimized variance calculation within a single stratum using bincount.

    The rows of one stratum are summed per PSU and the covariance of the PSU
    totals is m/(m-1) * D'D with D the centred totals. Without PSU indices, or
    with at most one PSU, the rows themselves act as PSUs.
    """
    Y = _as_cols(y_score_s)
    n, k = Y.shape
    if n == 0:
        return np.zeros((k, k))
    if psu_indices is not None and n_psus > 1:
        m = int(n_psus)
        T = _sum_by_group_indices(Y, psu_indices, m)
        D = T - T.mean(axis=0)
        return (m / (m - 1.0)) * (D.T @ D)
    if n <= 1:
        return np.zeros((k, k))
    D = Y - Y.mean(axis=0)
    rows = float(n)
    return (rows / (rows - 1.0)) * (D.T @ D)


def _variance_within_psu(*, y_score_psu: FloatArray, ssu_indices: np.ndarray | None, n_ssus: int) -> FloatArray:
    """Compute within-PSU variance (between SSUs) for second stage.

    The rows of one PSU are summed per second-stage unit and the covariance of
    those totals is m/(m-1) * D'D; a PSU with at most one SSU gives zeros.
    """
    Y = _as_cols(y_score_psu)
    n, k = Y.shape
    if n == 0 or n_ssus <= 1 or ssu_indices is None:
        return np.zeros((k, k))
    m = int(n_ssus)
    T = _sum_by_group_indices(Y, ssu_indices, m)
    D = T - T.mean(axis=0)
    return (m / (m - 1.0)) * (D.T @ D)


def _block_diag(*, blocks: list[FloatArray]) -> FloatArray:
    if not blocks:
        return np.zeros((0, 0), dtype=float)
    sizes = [np.asarray(b).shape[0] for b in blocks]
    total = int(sum(sizes))
    out = np.zeros((total, total), dtype=float)
    off = 0
    for b, s in zip(blocks, sizes):
        out[off : off + s, off : off + s] = b
        off += s
    return out.astype(float)


def _get_variance_by(
    *,
    param: PopParam,
    y: Array,
    wgt: FloatArray,
    by: Array,
    x: Array | None = None,
    stratum: Array | None = None,
    psu: Array | None = None,
    ssu: Array | None = None,
    q_method: QuantileMethod | None = None,  # noqa: ARG001 - the reference keeps the signature its tests call
    fpc: dict[Category, Number] | Number = 1,
    fpc_stage2: dict[Category, Number] | Number = 1,
    as_factor: bool = False,
    prop_positive: Category = 1,
    on_empty_weight: str = "nan",  # noqa: ARG001 - the reference keeps the signature its tests call
) -> tuple[DomainScalarMap | DomainCatMap, FloatArray]:
    # One pass of the compiled core over all domains (and categories): every
    # row's scores sit in its own domain's block, rows outside a domain count
    # as zeros there while their PSUs stay in the design.
    y = np.asarray(y)
    w = _as_floats(wgt)
    n = w.shape[0]
    b = np.asarray(by)
    if b.shape[0] != n:
        raise ValueError("by must hold one label per weight.")
    categorical = _is_categorical(param, as_factor)
    kind = _domain_kind(param, categorical, x)
    if n == 0:
        return {}, np.zeros((0, 0))
    dcodes, uniq = _codes(b)
    keys = uniq.tolist()
    design = _design_kwargs(n=n, stratum=stratum, psu=psu, ssu=ssu, fpc=fpc, fpc_stage2=fpc_stage2, name="y")
    cat_info = _category_keys(y, prop_positive, True) if categorical else None
    res, cats = _fused(
        kind=kind,
        y=y,
        wgt=w,
        x=x,
        dcodes=dcodes,
        n_domains=len(keys),
        design=design,
        whole_sample=False,
        want_srs=False,
        categories=cat_info,
    )
    diag = _variances(res.cov)
    cov = np.asarray(res.cov, dtype=np.float64)
    wsum = res.wsum
    nan = float("nan")
    out: dict[Any, Any] = {}
    if categorical:
        k = len(cats)
        for g, key in enumerate(keys):
            if wsum[g] > 0:
                out[key] = {c: float(diag[g * k + j]) for j, c in enumerate(cats)}
            else:
                out[key] = {c: nan for c in cats}
        if k == 0:
            cov = np.zeros((0, 0))
    else:
        for g, key in enumerate(keys):
            out[key] = float(diag[g]) if wsum[g] > 0 else nan
    return out, cov


# --------------------------------------------------------------------------
# Taylor: quantiles, point estimates, scores and variances of the whole sample
# --------------------------------------------------------------------------


def _weighted_quantile(*, y_sorted: FloatArray, cdf: FloatArray, p: float, q_method: QuantileMethod) -> float:
    if not (0.0 <= p <= 1.0):
        raise ValueError("p must be in [0, 1].")
    n = len(y_sorted)
    if n == 0:
        return float("nan")
    if n == 1:
        return float(y_sorted[0])
    if p <= cdf[0]:
        left, right = 0, min(1, n - 1)
    elif p >= cdf[n - 1]:
        left, right = max(n - 2, 0), n - 1
    else:
        idx = int(np.searchsorted(cdf, p, side="right"))
        left, right = max(idx - 1, 0), min(idx, n - 1)
    yl, yr = float(y_sorted[left]), float(y_sorted[right])
    if q_method == QuantileMethod.LOWER:
        return yl
    if q_method == QuantileMethod.HIGHER:
        return yr
    if q_method == QuantileMethod.MIDDLE:
        return float((yl + yr) / 2)
    if q_method == QuantileMethod.NEAREST:
        dl = abs(p - cdf[left])
        dr = abs(cdf[right] - p)
        return yl if dl <= dr else yr
    denom = cdf[right] - cdf[left]
    if denom <= 0:
        return yl
    if p == cdf[left]:
        return float((yl + yr) / 2)
    w = (p - cdf[left]) / denom
    return float((1 - w) * yl + w * yr)


def _weighted_median(*, y: Array, wgt: FloatArray, q_method: QuantileMethod) -> float:
    y = np.asarray(y, dtype=np.float64)
    wgt = np.asarray(wgt, dtype=np.float64)
    if y.ndim == 1 and y.shape == wgt.shape and y.shape[0] > 0:
        # One stable sort at most, in the compiled core (a histogram of the
        # values finds the median's bucket; only that bucket is sorted).
        return float(_native.weighted_quantile(y, wgt, 0.5, _rule_code(q_method)))
    # The rows of weight sorted by value, ties read as the compiled core reads them.
    _order, ys, _ws, run = _sorted_running_weights(*_points(y, wgt))
    total_w = run[-1]
    if total_w == 0:
        return float("nan")
    return _weighted_quantile(y_sorted=ys, cdf=run / total_w, p=0.5, q_method=q_method)


def _point_mean(*, y: Array, wgt: FloatArray) -> float:
    y = np.asarray(y, dtype=np.float64)
    wgt = np.asarray(wgt, dtype=np.float64)
    W = float(np.sum(wgt))
    if W == 0:
        raise ZeroDivisionError("Sum of weights is zero.")
    return float(np.sum(wgt * y) / W)


def _point_total(*, y: Array, wgt: FloatArray) -> float:
    return float(np.dot(np.asarray(wgt, dtype=np.float64), np.asarray(y, dtype=np.float64)))


def _point_ratio(*, y: Array, wgt: FloatArray, x: Array) -> float:
    wgt = np.asarray(wgt, dtype=np.float64)
    D = float(np.sum(wgt * np.asarray(x, dtype=np.float64)))
    if D == 0:
        raise ZeroDivisionError("Weighted sum of x is zero in ratio estimation.")
    return float(np.sum(wgt * np.asarray(y, dtype=np.float64)) / D)


def _get_point_scalar(
    *,
    param: PopParam,
    y: Array,
    wgt: FloatArray,
    x: Array | None = None,
    q_method: QuantileMethod | None = None,
) -> Number:
    y = np.asarray(y, dtype=np.float64)
    wgt = np.asarray(wgt, dtype=np.float64)
    if param in (PopParam.MEAN, PopParam.PROP):
        return _point_mean(y=y, wgt=wgt)
    if param == PopParam.TOTAL:
        return _point_total(y=y, wgt=wgt)
    if param == PopParam.RATIO:
        assert x is not None
        return _point_ratio(y=y, wgt=wgt, x=np.asarray(x, dtype=np.float64))
    if param == PopParam.MEDIAN:
        if q_method is None:
            raise ValueError("q_method required for MEDIAN.")
        return _weighted_median(y=y, wgt=wgt, q_method=q_method)
    raise ValueError("Parameter not valid!")


def _get_point_no_domain(
    *,
    param: PopParam,
    y: Array,
    wgt: FloatArray,
    x: Array | None = None,
    q_method: QuantileMethod | None = None,
    as_factor: bool = False,
    prop_positive: Category = 1,
) -> Number | DomainScalarMap:
    y = np.asarray(y)
    wgt = np.asarray(wgt, dtype=np.float64)
    if not _is_categorical(param, as_factor):
        return _get_point_scalar(param=param, y=y, wgt=wgt, x=x, q_method=q_method)
    codes, cats = _category_codes(y, prop_positive, True)
    k = len(cats)
    if param == PopParam.MEDIAN:
        d = _dummies(codes, k)
        return {
            c: _get_point_scalar(param=param, y=d[:, j], wgt=wgt, x=x, q_method=q_method) for j, c in enumerate(cats)
        }
    wd = np.bincount(codes, weights=wgt, minlength=k) if k else np.zeros(0)
    if param in (PopParam.MEAN, PopParam.PROP):
        if k:
            W = float(np.sum(wgt))
            if W == 0:
                raise ZeroDivisionError("Sum of weights is zero.")
            return {c: float(wd[j] / W) for j, c in enumerate(cats)}
        return {}
    if param == PopParam.TOTAL:
        return {c: float(wd[j]) for j, c in enumerate(cats)}
    if param == PopParam.RATIO:
        assert x is not None
        if k:
            D = float(np.sum(wgt * np.asarray(x, dtype=np.float64)))
            if D == 0:
                raise ZeroDivisionError("Weighted sum of x is zero in ratio estimation.")
            return {c: float(wd[j] / D) for j, c in enumerate(cats)}
        return {}
    if k:
        raise ValueError("Parameter not valid!")
    return {}


def _as_cols(a: Array) -> FloatArray:
    a = np.asarray(a, dtype=np.float64)
    return a[:, None] if a.ndim == 1 else a


def _scores_mean(*, y: Array, wgt: FloatArray) -> FloatArray:
    Y = _as_cols(y)
    W = np.sum(wgt)
    with np.errstate(divide="ignore", invalid="ignore"):
        mu = (wgt @ Y) / W
        return (wgt[:, None] * (Y - mu)) / W


def _scores_total(*, y: Array, wgt: FloatArray) -> FloatArray:
    Y = _as_cols(y)
    return wgt[:, None] * Y


def _scores_ratio(*, y: Array, wgt: FloatArray, x: Array) -> FloatArray:
    Y = _as_cols(y)
    X = _as_cols(x)
    D = wgt @ X
    if np.any(D == 0):
        raise ZeroDivisionError("Weighted sum of x is zero in ratio estimation.")
    R = (wgt @ Y) / D
    return (wgt[:, None] * (Y - R * X)) / D


def _score_variable(*, param: PopParam, y: Array, wgt: FloatArray, x: Array | None = None) -> FloatArray:
    needs_x = param == PopParam.RATIO
    if needs_x and x is None:
        raise ValueError("x must be provided for ratio estimation")
    Y = _as_cols(y)
    w = as_1d(a=np.asarray(wgt, dtype=np.float64), name="samp_weight")
    X = _as_cols(x) if needs_x and x is not None else None
    if param in (PopParam.MEAN, PopParam.PROP):
        return _scores_mean(y=Y, wgt=w)
    if param == PopParam.TOTAL:
        return _scores_total(y=Y, wgt=w)
    if param == PopParam.RATIO:
        assert X is not None  # needs_x: x was given
        return _scores_ratio(y=Y, wgt=w, x=X)
    if param == PopParam.MEDIAN:
        raise NotImplementedError("Scores for MEDIAN are not implemented via this path.")
    raise ValueError("Parameter " + str(param) + " not valid!")


def _taylor_variance(
    *,
    y_score: Array,
    wgt: FloatArray,  # noqa: ARG001 - the reference keeps the signature its tests call
    stratum: Array | None = None,
    psu: Array | None = None,
    ssu: Array | None = None,
    fpc: dict[Category, Number] | Number = 1,
    fpc_stage2: dict[Category, Number] | Number = 1,
) -> FloatArray:
    """Taylor Variance calculation with optional two-stage support.

    V(θ̂) = V₁ + Σ_h (n_h/N_h) * V₂_h

    V₁ is the between-PSU covariance of the score totals within strata (PSUs
    nested in strata; a stratum with a single PSU lets its rows act as PSUs),
    each stratum scaled by its correction factor. V₂_h is the covariance
    between second-stage units within PSU h, a PSU being identified by its
    (stratum, PSU) pair, scaled by the first-stage sampling fraction n_h/N_h of
    its stratum and the PSU's second-stage factor.

    FPC = (N - n) / N where N is population size and n is sample size.

    Parameters: y_score (n x k scores, each already weighted), wgt (not read),
    stratum, psu, ssu (labels, one per row, or None), fpc (one factor or a
    mapping from stratum label to factor), fpc_stage2 (one factor or a mapping
    from PSU label to factor). Returns the k x k covariance.
    """
    Y = np.asarray(y_score, dtype=np.float64)
    if Y.ndim == 1:
        Y = Y[:, None]
    if Y.ndim != 2:
        raise ValueError("y_score must be 1-D or 2-D.")
    n, k = Y.shape
    if n == 0:
        return np.zeros((k, k))
    kw = _design_kwargs(n=n, stratum=stratum, psu=psu, ssu=ssu, fpc=fpc, fpc_stage2=fpc_stage2)
    return np.asarray(_native.taylor_cov(np.ascontiguousarray(Y), **kw), dtype=np.float64)


def _scores_for_variance(
    *,
    param: PopParam,
    Y: FloatArray,
    wgt: FloatArray,
    x: FloatArray | None,
    q_method: QuantileMethod | None,
) -> FloatArray:
    if param == PopParam.MEDIAN:
        Ym = _as_cols(Y)
        if Ym.shape[1] != 1:
            raise ValueError("MEDIAN requires a single target variable (not categorical).")
        if q_method is None:
            raise ValueError("q_method required for MEDIAN.")
        w = np.asarray(wgt, dtype=np.float64)
        if w.shape[0] != Ym.shape[0]:
            raise ValueError("wgt must have one weight per row of Y.")
        order, y_sorted, w_sorted, _run = _sorted_running_weights(Ym[:, 0], w)
        W = float(np.sum(w_sorted))
        if W <= 0.0:
            raise ValueError("Weights must sum to a positive value.")
        # the median of the rows of weight (a row of weight 0 is no point of the distribution)
        _o, ys_w, _w, run = _sorted_running_weights(*_points(Ym[:, 0], w))
        q = _weighted_quantile(y_sorted=ys_w, cdf=run / W, p=0.5, q_method=q_method)
        u = (y_sorted > q).astype(float) - 0.5
        out = np.empty(Ym.shape[0], dtype=float)
        out[order] = (w_sorted / W) * u
        return out[:, None]
    return np.asarray(_score_variable(param=param, y=Y, wgt=wgt, x=x), dtype=np.float64)


def _srs_variance_wor_normalized_weights(
    *,
    param: PopParam,
    y: Array,
    wgt: Array,
    x: Array | None = None,
    by: Array | None = None,
) -> Number | DomainScalarMap | DomainCatMap:
    # Groups are the whole sample or the domains; weights are normalised within
    # each group; (1 - n/W) is the without-replacement factor. A proportion gets
    # one comparator per category, computed from that category's indicator.
    y_arr = np.asarray(y)
    n = y_arr.shape[0] if y_arr.ndim else 1
    if n < 2:
        return float("nan") if by is None else {}
    w = _as_floats(wgt)
    if w.shape != (n,):
        raise ValueError("wgt must hold one weight per value of y.")
    cats = None
    supported = True
    if param is PopParam.PROP:
        codes, cats = _category_codes(y_arr, 1, True)
        kw: dict[Any, Any] = dict(kind="share", cat=codes, n_cat=max(len(cats), 1))
    elif param in (PopParam.MEAN, PopParam.PROP, PopParam.TOTAL, PopParam.RATIO):
        kind = "total" if param == PopParam.TOTAL else "ratio" if param == PopParam.RATIO else "mean"
        kw = dict(kind=kind, y=_as_floats(y_arr))
        if kind == "ratio":
            if x is None:
                raise ValueError("x must be provided for ratio estimation")
            xf = _as_floats(x)
            if xf.shape != (n,):
                raise ValueError("x must hold one value per value of y.")
            kw["x"] = xf
    else:
        supported = False
        kw = dict(kind="mean", y=np.zeros(n))
    keys = None
    if by is not None:
        b = np.asarray(by)
        if b.shape[0] != n:
            raise ValueError("by must hold one label per value of y.")
        dcodes, uniq = _codes(b)
        keys = uniq.tolist()
        kw.update(domain=dcodes, n_domains=len(keys))
    taylor_kind = kernel_kind(kw.pop("kind"))
    comparator = _native.taylor_domain(taylor_kind, w, want_cov=False, want_srs=True, **kw).srs
    assert comparator is not None  # asked for
    srs = comparator
    if not supported:
        srs = np.full_like(srs, np.nan)

    def per_category(g: int) -> DomainScalarMap:
        assert cats is not None
        return {c: float(srs[g, j]) for j, c in enumerate(cats)}

    if keys is None:
        return per_category(0) if cats is not None else float(srs[0, 0])
    if cats is not None:
        by_category: DomainCatMap = {key: per_category(g) for g, key in enumerate(keys)}
        return by_category
    return {key: float(srs[g, 0]) for g, key in enumerate(keys)}


def _get_variance_no_domain(
    *,
    param: PopParam,
    y: Array,
    wgt: FloatArray,
    x: Array | None = None,
    stratum: Array | None = None,
    psu: Array | None = None,
    ssu: Array | None = None,
    q_method: QuantileMethod | None = None,
    fpc: dict[Category, Number] | Number = 1,
    fpc_stage2: dict[Category, Number] | Number = 1,
    as_factor: bool = False,
) -> tuple[Number | DomainScalarMap, FloatArray]:
    y = np.asarray(y)
    wgt = np.asarray(wgt, dtype=np.float64)
    xf = np.asarray(x, dtype=np.float64) if (param == PopParam.RATIO and x is not None) else None
    categorical = _is_categorical(param, as_factor)
    cats: list[Any] = []
    if categorical:
        Y, cats = _get_dummies_and_categories(y=y, prop_positive=1, ensure_positive_first=True)
        Y = np.asarray(Y, dtype=np.float64)
    else:
        Y = _as_cols(y)
    scores = _scores_for_variance(param=param, Y=Y, wgt=wgt, x=xf, q_method=q_method)
    cov = _taylor_variance(y_score=scores, wgt=wgt, stratum=stratum, psu=psu, ssu=ssu, fpc=fpc, fpc_stage2=fpc_stage2)
    if param == PopParam.MEDIAN:
        assert q_method is not None  # the median's scores refuse a missing rule
        var_p = float(cov[0][0])
        if not math.isfinite(var_p) or var_p < 0:
            var_p = 0.0
        se_p = math.sqrt(var_p)
        df_eff = max(_labelled_decision(wgt=wgt, stratum=stratum, psu=psu).counted.count, 1)
        zcrit = float(student.ppf(0.975, df_eff))
        p_lo = max(0.0, 0.5 - zcrit * se_p)
        p_hi = min(1.0, 0.5 + zcrit * se_p)
        y1d = Y[:, 0]
        _order, ys, ws, run = _sorted_running_weights(*_points(y1d, wgt))
        cdf = run / np.sum(ws)
        q_lo = _weighted_quantile(y_sorted=ys, cdf=cdf, p=p_lo, q_method=q_method)
        q_hi = _weighted_quantile(y_sorted=ys, cdf=cdf, p=p_hi, q_method=q_method)
        se_q = (q_hi - q_lo) / (2.0 * zcrit)
        cov = np.array([[se_q * se_q]], dtype=float)
    if categorical:
        return {c: float(cov[j][j]) for j, c in enumerate(cats)}, cov
    return float(cov[0][0]), cov


def _median_se_p(var_p: Number | DomainScalarMap) -> float:
    # Variance of the estimated share below the median; no row below it means a
    # share of 0 with no variance, and a negative variance has no square root.
    if isinstance(var_p, dict):
        var_p = var_p.get(1, 0.0)
    v = float(var_p)
    return math.sqrt(v) if v >= 0 else float("nan")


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
    return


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
        domain=code_array(domain_ids, K, "domains"),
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
        out: dict[Any, Any] = {}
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
                for d, v in cast(dict[Any, Any], res).items():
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
    for d, v in cast(dict[Any, Any], var_by).items():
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


# --------------------------------------------------------------------------
# Design effects
# --------------------------------------------------------------------------


def _groups(by: Array | None, n: int) -> tuple[np.ndarray, int, np.ndarray | None]:
    if by is None:
        return np.zeros(n, dtype=np.int64), 1, None
    uniq, inv = np.unique(np.asarray(by), return_inverse=True)
    return inv.reshape(-1), len(uniq), uniq


def _domain_lookup(levels: list[Any]) -> dict[Any, Any]:
    """Map from a domain level, and from its text, to the level as the caller holds it.

    The Taylor engine reports object-typed levels as text; matching both forms
    finds the level whatever the array's dtype.
    """
    lookup: dict[Any, Any] = {}
    for lv in levels:
        lookup.setdefault(str(lv), lv)
    for lv in levels:
        try:
            lookup[lv] = lv
        except TypeError:
            pass
    return lookup


def _find_level(lookup: dict[Any, Any], level: Any) -> tuple[Any, bool]:
    try:
        if level in lookup:
            return lookup[level], True
    except TypeError:
        pass
    key = str(level)
    if key in lookup:
        return lookup[key], True
    return None, False


def _indicator(y: Array, level: Any) -> FloatArray:
    a = np.asarray(y)
    if a.dtype == object or a.dtype.kind in "US":
        # Text categories may have been read as numbers: match their text too.
        eq = np.asarray(a.astype(str) == str(level))
        if a.dtype == object:
            eq = eq | np.asarray(a == level, dtype=bool)
        return eq.astype(np.float64)
    return np.asarray(a == level).astype(np.float64)


def _weighted_s2_vectorized(y: FloatArray, w: FloatArray, group_ids: np.ndarray, n_groups: int) -> FloatArray:
    """Vectorized Kish-style weighted variance per group.
    Returns array of s2 values of shape (n_groups,).
    """
    y = np.asarray(y, dtype=np.float64)
    w = np.asarray(w, dtype=np.float64)
    W = np.bincount(group_ids, weights=w, minlength=n_groups)
    WY = np.bincount(group_ids, weights=w * y, minlength=n_groups)
    safe_W = np.where(W != 0, W, 1.0)
    mu = WY / safe_W
    SS = np.bincount(group_ids, weights=w * (y - mu[group_ids]) ** 2, minlength=n_groups)
    n_g = np.bincount(group_ids, minlength=n_groups).astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        c = np.where(n_g > 1, n_g / (n_g - 1.0), 0.0)
        s2 = (SS / safe_W) * c
    s2[n_g <= 1] = 0.0
    return s2


def _srs_variance_wor(
    *,
    param: PopParam,
    y: Array,
    x: Array | None = None,
    wgt: Array | None = None,
    by: Array | None = None,
) -> Number | DomainScalarMap:
    """SRS(WOR) comparator variance for MEAN/PROP/TOTAL/RATIO.
    Vectorized implementation.
    """
    y = np.asarray(y, dtype=np.float64)
    n = y.size
    w = np.ones(n, dtype=np.float64) if wgt is None else np.asarray(wgt, dtype=np.float64)
    xf = None if x is None else np.asarray(x, dtype=np.float64)
    gid, G, uniq = _groups(by, n)
    n_g = np.bincount(gid, minlength=G).astype(np.float64)

    if param in (PopParam.MEAN, PopParam.PROP, PopParam.TOTAL):
        s2 = _weighted_s2_vectorized(y, w, gid, G)
        safe_n = np.where(n_g == 0, 1.0, n_g)
        if param == PopParam.TOTAL:
            N_hat = np.bincount(gid, weights=w, minlength=G)
            var = N_hat**2 / safe_n * s2
        else:
            var = s2 / safe_n
        var = np.where(n_g < 2, 0.0, var)
    elif param == PopParam.RATIO:
        if xf is None:
            raise ValueError("x must be provided for RATIO")
        wy = np.bincount(gid, weights=w * y, minlength=G)
        wx = np.bincount(gid, weights=w * xf, minlength=G)
        R = wy / np.where(wx == 0, 1.0, wx)
        e = y - R[gid] * xf
        s2e = _weighted_s2_vectorized(e, w, gid, G)
        W = np.bincount(gid, weights=w, minlength=G)
        x_bar = wx / np.where(W == 0, 1.0, W)
        denom = n_g * x_bar**2
        var = s2e / np.where(denom == 0, 1.0, denom)
        var = np.where(n_g < 2, 0.0, var)
        var = np.where(denom == 0, np.nan, var)
    else:
        raise ValueError(f"Unsupported PopParam: {getattr(param, 'value', param)}")

    if uniq is None:
        return float(var[0])
    return {d: float(var[k]) for k, d in enumerate(uniq.tolist())}


def _deff_scalar(
    *,
    est: ParamEst,
    param: PopParam,
    y: Array,
    wgt: Array,
    psu: Array | None,  # noqa: ARG001 - the reference keeps the signature its tests call
    stratum: Array | None = None,  # noqa: ARG001 - the reference keeps the signature its tests call
    x: Array | None = None,
    by: Array | None = None,
) -> Number | DomainScalarMap:
    wgt = np.asarray(wgt, dtype=np.float64)
    total_w = float(np.sum(wgt))
    if total_w == 0:
        return float("nan")
    if param == PopParam.PROP and est.y_level is not None:
        y = _indicator(y, est.y_level)
    if by is None:
        v = float(cast(float, _srs_variance_wor(param=param, y=y, x=x, wgt=wgt, by=None)))  # one value without domains
        f = 1.0 - wgt.shape[0] / total_w
    else:
        # The row's domain: its own comparator and correction 1 - n_d / sum(w_d).
        by_arr = np.asarray(by)
        uniq, inv = np.unique(by_arr, return_inverse=True)
        inv = inv.reshape(-1)
        levels = uniq.tolist()
        level, found = (None, False) if est.by_level is None else _find_level(_domain_lookup(levels), est.by_level)
        if not found:
            raise ValueError(f"The estimate's domain level {est.by_level!r} is not a level of 'by'.")
        k = levels.index(level)
        v_map = _srs_variance_wor(param=param, y=y, x=x, wgt=wgt, by=by_arr)
        v = float(v_map[level])  # type: ignore[index]
        sw = float(np.sum(wgt[inv == k]))
        if sw == 0:
            return float("nan")
        f = 1.0 - float(np.sum(inv == k)) / sw
    v_srs = v * f
    if v_srs == 0:
        return float("nan")
    return float(est.se**2 / v_srs)


def _deff_t(
    *,
    param: PopParam,
    y: Array,
    wgt: Array,
    psu: Array | None,
    stratum: Array | None = None,
    x: Array | None = None,
    by: Array | None = None,
) -> Number | DomainScalarMap:
    rows, _cov = _estimate_taylor(
        param=param, y=y, y_name="y", x=x, x_name="x", wgt=wgt, stratum=stratum, psu=psu, by=by
    )
    # A proportion's comparator is that of the mean of the row's category
    # indicator (for a 0/1 variable and its category 1, the variable itself).
    srs_cache: dict[Any, Number | DomainScalarMap] = {}

    def srs_for(level: Any) -> Any:
        key = level if param == PopParam.PROP else None
        if key not in srs_cache:
            yy = _indicator(y, level) if key is not None else y
            srs_cache[key] = _srs_variance_wor(param=param, y=yy, x=x, wgt=wgt, by=by)
        return srs_cache[key]

    if param not in (PopParam.MEAN, PopParam.PROP, PopParam.TOTAL, PopParam.RATIO):
        _srs_variance_wor(param=param, y=y, x=x, wgt=wgt, by=by)
    wgt = np.asarray(wgt, dtype=np.float64)
    if by is None:
        se = rows[0].se
        v = float(srs_for(rows[0].y_level))
        total_w = float(np.sum(wgt))
        f = 1.0 - wgt.shape[0] / total_w if total_w > 0 else 0.0
        D = v * f
        if not D > 0:
            return float("nan")
        return float(se**2 / D)

    uniq, inv = np.unique(np.asarray(by), return_inverse=True)
    inv = inv.reshape(-1)
    L = len(uniq)
    w_d = np.bincount(inv, weights=wgt, minlength=L)
    n_d = np.bincount(inv, minlength=L)
    dom_stats = {d: (float(w_d[k]), int(n_d[k])) for k, d in enumerate(uniq.tolist())}
    # The rows' levels and the comparator's keys are matched by one rule, and
    # the result is keyed by the levels as the domain array holds them.
    lookup = _domain_lookup(uniq.tolist())
    out: dict[Any, Any] = {}
    for r in rows:
        d, found = _find_level(lookup, r.by_level)
        if not found:
            out[r.by_level] = float("nan")
            continue
        srs_map = srs_for(r.y_level)
        if d not in srs_map:
            out[d] = float("nan")
            continue
        v_d = srs_map[d]
        sw, nd = dom_stats.get(d, (0.0, 0))
        if sw == 0 or v_d == 0:
            out[d] = float("nan")
            continue
        f_d = 1.0 - nd / sw
        with np.errstate(divide="ignore", invalid="ignore"):
            out[d] = float(np.float64(r.se) ** 2 / (np.float64(f_d) * np.float64(v_d)))
    return out


# --------------------------------------------------------------------------
# Components: weighting, clustering, stratification
# --------------------------------------------------------------------------


def _deff_w(*, wgt: FloatArray, by: Array | None = None) -> Number | DomainScalarMap:
    """Design effect due to weighting (Kish's approximation: 1 + CV^2 of weights)."""
    if by is None:
        w = np.asarray(wgt, dtype=np.float64)
        n = w.shape[0]
        S = float(np.sum(w))
        if S == 0:
            return float("nan")
        return float(n * np.sum(w**2) / S**2)
    frame = pl.DataFrame({"wgt": np.asarray(wgt, dtype=np.float64), "by": np.asarray(by)})
    res = frame.group_by("by").agg((pl.len() * (pl.col("wgt") ** 2).sum() / pl.col("wgt").sum() ** 2).alias("deff_w"))
    return dict(zip(res["by"].to_list(), res["deff_w"].to_list()))


def _deff_s(
    *,
    y: Array,
    wgt: FloatArray,
    stratum: Array,
    stratum_name: str,
    by: Array | None = None,
) -> Number | DomainScalarMap:
    w = np.asarray(wgt, dtype=np.float64)
    cols = {"y": np.asarray(y, dtype=np.float64), "wgt": w, stratum_name: np.asarray(stratum)}
    stratum_aggs = [
        pl.col("wgt").sum().alias("N_h"),
        pl.col("wgt").count().alias("n_h"),
        pl.col("y").mean().alias("mu_h"),
        pl.col("y").var(ddof=1).alias("sigma2_h"),
    ]
    if by is None:
        n = w.shape[0]
        N = float(np.sum(w))
        if N == 0:
            return float("nan")
        frame = pl.DataFrame(cols)
        st = frame.group_by(stratum_name).agg(stratum_aggs)
        st = st.with_columns((pl.col("N_h") / N).alias("W_h"))
        st = st.with_columns((pl.col("mu_h") * pl.col("N_h") / N).sum().alias("mu_bar"))
        st = st.with_columns(
            (pl.col("W_h") * pl.col("sigma2_h")).alias("s2_p1"),
            (pl.col("W_h") * (pl.col("mu_h") - pl.col("mu_bar")) ** 2).alias("s2_p2"),
        )
        st = st.with_columns((pl.col("s2_p1").sum() + pl.col("s2_p2").sum()).alias("sigma2"))
        st = st.with_columns(
            (pl.col("W_h") ** 2 * (n / pl.col("n_h")) * (pl.col("sigma2_h") / pl.col("sigma2"))).alias("deff_s")
        )
        return float(st["deff_s"].sum())

    cols["by"] = np.asarray(by)
    frame = pl.DataFrame(cols)
    st = frame.group_by(["by", stratum_name]).agg(stratum_aggs)
    dom = st.group_by("by").agg(pl.col("N_h").sum().alias("N"), pl.col("n_h").sum().alias("n"))
    st = st.join(dom, on="by")
    st = st.with_columns((pl.col("N_h") / pl.col("N")).alias("W_h"))
    st = st.with_columns((pl.col("mu_h") * pl.col("N_h") / pl.col("N")).sum().over("by").alias("mu_bar"))
    st = st.with_columns(
        (pl.col("W_h") * pl.col("sigma2_h")).alias("s2_p1"),
        (pl.col("W_h") * (pl.col("mu_h") - pl.col("mu_bar")) ** 2).alias("s2_p2"),
    )
    st = st.with_columns((pl.col("s2_p1").sum().over("by") + pl.col("s2_p2").sum().over("by")).alias("sigma2"))
    st = st.with_columns(
        (pl.col("W_h") ** 2 * (pl.col("n") / pl.col("n_h")) * (pl.col("sigma2_h") / pl.col("sigma2"))).alias("deff_s")
    )
    res = st.group_by("by").agg(pl.col("deff_s").sum())
    return dict(zip(res["by"].to_list(), res["deff_s"].to_list()))


def _n_star(*, wgt: FloatArray, psu: Array | None, by: Array | None = None) -> Number | DomainScalarMap:
    if psu is None:
        return 1.0
    w = np.asarray(wgt, dtype=np.float64)
    if by is None:
        frame = pl.DataFrame({"wgt": w, "psu": np.asarray(psu)})
        per = frame.group_by("psu").agg(
            (pl.col("wgt").sum() ** 2).alias("num"), (pl.col("wgt") ** 2).sum().alias("den")
        )
        num = float(per["num"].sum())
        den = float(per["den"].sum())
        return num / den
    frame = pl.DataFrame({"wgt": w, "psu": np.asarray(psu), "by": np.asarray(by)})
    per = frame.group_by(["by", "psu"]).agg(
        (pl.col("wgt").sum() ** 2).alias("num"), (pl.col("wgt") ** 2).sum().alias("den")
    )
    res = per.group_by("by").agg((pl.col("num").sum() / pl.col("den").sum()).alias("n_star"))
    return dict(zip(res["by"].to_list(), res["n_star"].to_list()))


def _rho(
    *,
    deff_t: Number | DomainScalarMap,
    deff_w: Number | DomainScalarMap,
    n_star: Number | DomainScalarMap,
    by: Array | None = None,
) -> Number | DomainScalarMap:
    def calc(dt: float, dw: float, m: float) -> float:
        if m <= 1.0 or dw == 0:
            return 0.0
        return (dt / dw - 1.0) / (m - 1.0)

    if by is None:
        return calc(float(deff_t), float(deff_w), float(n_star))  # type: ignore[arg-type]
    nan = float("nan")
    # A domain that lacks a total or a weighting design effect has no
    # correlation to report.
    return {
        k: (
            calc(deff_t[k], deff_w[k], n_star[k])  # type: ignore[index]
            if k in deff_t and k in deff_w  # type: ignore[operator]
            else nan
        )
        for k in n_star.keys()  # type: ignore[union-attr]  # noqa: SIM118 - a number with by raises AttributeError
    }


def _deff_c(
    *,
    n_star: Number | DomainScalarMap,
    rho: Number | DomainScalarMap,
    by: Array | None = None,
) -> Number | DomainScalarMap:
    def calc(m: float, r: float) -> float:
        if m > 1.0:
            return 1.0 + (m - 1.0) * r
        return 1.0

    if by is None:
        return float(calc(float(n_star), float(rho)))  # type: ignore[arg-type]
    return {k: calc(n_star[k], rho[k]) for k in n_star.keys()}  # type: ignore[index, union-attr]  # noqa: SIM118 - as above
