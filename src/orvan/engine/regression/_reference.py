"""Reference statements of the GLM engine, in NumPy.

No request comes here: the GLM namespace fits through ``glm._fit_arrays``,
whose passes over the rows run in the compiled core (``orvan._native``). These
functions keep the engine's documented array algorithms under their names
(``glm`` re-exports them): the deviance, the weighted least-squares step, the
coefficient fit, the design-based sandwich covariance and the engine entry
``fit_glm_engine`` that reads a Polars frame. They are the statements the
kernels are held to, in tests/engine/test_glm_engine.py and
tests/native/test_glm_kernels.py.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
import polars as pl
import scipy.linalg

from orvan import _native
from orvan.core.types import CODE_DTYPE, FloatArray
from orvan.engine.estimation.taylor_request import refuse_code_count
from orvan.engine.estimation.variance import KernelDesign
from orvan.engine.regression.glm import (
    _CLIP_HI,
    _CLIP_LO,
    GLMEngineResult,
    _alias_mask,
    _deriv_link,
    _fit_arrays,
    _inverse_link,
    _irls,
    _rank_tol,
    _variance_family,
)
from orvan.utils.helpers import _normalize_name_seq


class _DesignUnits(NamedTuple):
    """The design as the covariance sees it, over the fitted rows."""

    unit: np.ndarray  # per row: its (stratum, PSU) unit code, -1 for rows outside every stratum
    unit_stratum: np.ndarray  # per unit: its stratum code
    stratum_labels: list[Any]  # per stratum code: the label looked up in the correction table
    n_psu: int  # PSUs counted within their strata (before rows stand in for a lone PSU)
    n_strata: int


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


def _solve_wls_numpy(X: np.ndarray, z: np.ndarray, w: np.ndarray) -> np.ndarray:
    """Weighted least-squares coefficients of z on X (negative weights count as 0).

    The least-squares problem of the square-root-weighted system, its columns
    scaled to unit norm first (so their units do not enter the solution); a
    rank-deficient system gets the minimum-norm solution.
    """
    Xc = np.asarray(X, dtype=np.float64)
    if Xc.ndim == 2 and Xc.shape[1] == 0:
        return np.zeros(0, dtype=np.float64)
    sqrt_w = np.sqrt(np.maximum(np.asarray(w, dtype=np.float64), 0))
    A = Xc * sqrt_w[:, None] if Xc.ndim == 2 else Xc * sqrt_w
    if A.ndim == 1:
        A = A.reshape(-1, 1)
    norms = np.linalg.norm(A, axis=0)
    d = np.where(norms > 0, norms, 1.0)
    beta, *_ = np.linalg.lstsq(A / d, np.asarray(z, dtype=np.float64) * sqrt_w, rcond=None)
    out: np.ndarray = beta / d
    return out


def _as_columns(X: npt.ArrayLike | list[npt.ArrayLike]) -> list[np.ndarray]:
    """The model columns as contiguous float64 vectors (read in place when they are)."""
    if isinstance(X, list):
        return [np.ascontiguousarray(c, dtype=np.float64) for c in X]
    X = np.asarray(X, dtype=np.float64)
    if X.ndim == 1:
        X = X.reshape(-1, 1)
    return [np.ascontiguousarray(X[:, j]) for j in range(X.shape[1])]


def _inverse_from_r(R: np.ndarray) -> np.ndarray:
    """(R'R)^-1 of an upper-triangular factor, its columns scaled first."""
    p = R.shape[0]
    d = np.linalg.norm(R, axis=0)
    d = np.where(d > 0, d, 1.0)
    Rinv = scipy.linalg.solve_triangular(R / d, np.eye(p), lower=False)
    out: np.ndarray = (Rinv @ Rinv.T) / np.outer(d, d)
    return out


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
    if X.ndim == 1:
        X = X.reshape(-1, 1)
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


def _label_codes(a: np.ndarray) -> tuple[np.ndarray, list[Any], np.ndarray]:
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


def _design_units(
    s_codes: np.ndarray | None,
    s_labels: list[Any],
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


def _stratum_factors(labels: list[Any], n_units: np.ndarray, fpc: float | dict[Any, float]) -> np.ndarray:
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
        stratum=np.ascontiguousarray(units.unit_stratum, dtype=CODE_DTYPE),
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

    Bread: the inverse of X'W X with the final IRLS weights, from a QR of the
    square-root-weighted columns scaled to unit norm; a column aliased with
    earlier ones (R's rank rule) gets NaN rows and columns. Meat: the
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
    resid = np.asarray(y, dtype=np.float64) - np.asarray(mu, dtype=np.float64)
    r = resid * np.asarray(w_samp, dtype=np.float64)
    if score_factor is not None:
        r = r * np.asarray(score_factor, dtype=np.float64)
    if not isinstance(fpc, dict):
        fpc = {"__all__": float(fpc)}
    if n_obs == 0 or p == 0:
        return np.zeros((p, p), dtype=np.float64)
    sw = np.sqrt(np.maximum(np.asarray(w_irls, dtype=np.float64), 0.0))
    R = np.linalg.qr(X * sw[:, None], mode="r")
    keep = _alias_mask(R, _rank_tol(1e-8))
    D = _inverse_from_r(np.linalg.qr(R[:, keep], mode="r"))
    s_codes = s_labels = s_nan = None
    if strata is not None:
        s_codes, s_labels, s_nan = _label_codes(np.asarray(strata))
    p_codes, n_p = None, 0
    if psu is not None:
        p_codes, p_labels, _ = _label_codes(np.asarray(psu))
        n_p = len(p_labels)
    units = _design_units(s_codes, s_labels or [], s_nan, p_codes, n_p, n_obs)
    n_units = units.unit_stratum.shape[0]
    Xk = np.ascontiguousarray(X[:, keep])
    refuse_code_count(n_units, "units")  # unit codes -1 .. n_units - 1 narrowed as they are
    totals = _native.glm_score_totals(Xk, np.ascontiguousarray(r), units.unit.astype(CODE_DTYPE), n_units)
    cov = np.full((p, p), np.nan)
    cov[np.ix_(keep, keep)] = (D @ _meat(totals, units, fpc)) @ D
    return cov


def _column_codes(s: pl.Series) -> tuple[np.ndarray, list[Any]]:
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
    units = _design_codes(subset, stratum_col, psu_col)
    H = len(units.stratum_labels)
    per_stratum = np.bincount(units.unit_stratum, minlength=H)
    n_psu = n_obs if psu_col is None else units.n_psu
    n_strata = units.n_strata if n_obs else 0
    # the coded units as the variance step reads them (rows already stand in
    # for the lone PSU of a stratum)
    design = KernelDesign(
        n_rows=n_obs,
        n_strata=H,
        n_psus=n_psu,
        strata_count=n_strata,
        df=n_psu - n_strata,
        unit=np.ascontiguousarray(units.unit, dtype=CODE_DTYPE),
        unit_stratum=np.ascontiguousarray(units.unit_stratum, dtype=CODE_DTYPE),
        fpc=_stratum_factors(units.stratum_labels, per_stratum, fpc),
        fpc_by_code=None,
        stratum_labels=list(units.stratum_labels),
        psu_labels=None,
    )
    return _fit_arrays(x_cols, y_arr, w, family, link, tol, max_iter, names=features, design=design, n_obs=n_obs)
