from __future__ import annotations

import logging
from collections.abc import Sequence
from dataclasses import replace
from typing import Any, NamedTuple

import numpy as np

from orvan import _native
from orvan.core.types import FloatArray
from orvan.engine.estimation.design_df import DesignDf, design_df, units_held_df, weighted_rows
from orvan.engine.estimation.variance import KernelDesign, Variance, design_variance
from orvan.engine.reexport import lazy_names
from orvan.errors.model_errors import ModelError
from orvan.utils.lazy import lazy_module

# SciPy's linear algebra, loaded on first use (``scipy.linalg``)
scipy = lazy_module("scipy")

log = logging.getLogger(__name__)

_CLIP_LO = 1e-10
_CLIP_HI = 0.9999999999
_CANONICAL = {("binomial", "logit"), ("poisson", "log"), ("gaussian", "identity")}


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
    # The deviance on the weights rescaled to sum to n_obs (``deviance`` is
    # on the weights as given, and infinite where that is beyond doubles).
    deviance_n: float = float("nan")
    # The PSUs and strata of the fitted rows and their degrees of freedom
    # (None with replicate weights, whose rule gives the df).
    design_df: DesignDf | None = None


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


# --------------------------------------------------------------------------
# IRLS
# --------------------------------------------------------------------------

FAMILIES = ("gaussian", "binomial", "poisson", "gamma", "inversegaussian")
LINKS = ("identity", "logit", "log", "inverse", "inverse_squared")
# A column whose squared residual, after the earlier columns, is below this
# fraction of its (centred, scaled) squared norm in the information matrix is
# checked by a QR of the square-root-weighted columns: above it the Cholesky
# factor of the information matrix settles the rank and solves the steps.
_ALIAS_SCREEN = 1e-6
# Rows read per chunk by the QR of the square-root-weighted columns.
_QR_CHUNK = 1 << 16
# Largest unit totals (units x columns) a pass forms besides its sums.
_MAX_PASS_TOTALS = 1 << 16
# Rows read to choose each column's centre and scale.
_CENTRE_ROWS = 1024


# A coefficient whose unit vector keeps more than this part of its length off
# the row space of the fitted rows is not estimable.
_ESTIMABLE_TOL = 1e-6


def _estimable_columns(M: np.ndarray, keep: np.ndarray) -> np.ndarray:
    """Columns whose coefficient is estimable: its unit vector lies in the row
    space of ``M`` (any factor with M'M = X'WX over the rows of positive
    weight). ``keep`` (the columns a pivoting QR keeps) gives the rank: the
    null space is spanned by the right singular vectors of the least
    singular values, one per column left out, read on the columns scaled to
    unit norm (the scale of a column does not change which coefficients a
    null vector touches). A column a null vector touches is not estimable:
    with a factor's reference level absent, the intercept and every
    contrast of that factor, not the dropped column alone."""
    p = M.shape[1]
    k = p - int(np.count_nonzero(keep))
    if k <= 0:
        return np.ones(p, dtype=bool)
    norms = np.linalg.norm(M, axis=0)
    live = np.isfinite(norms) & (norms > 0)
    Ms = np.where(live, M / np.where(live, norms, 1.0), 0.0)
    out: np.ndarray = live & keep
    if not np.all(np.isfinite(Ms)):
        return out
    _, _, vt = np.linalg.svd(Ms)
    reach = np.linalg.norm(vt[p - k :], axis=0)
    out &= reach < _ESTIMABLE_TOL
    return out


def _rank_tol(tol: float) -> float:
    """Relative tolerance of the alias check: a column whose part outside the
    span of the earlier kept columns is below this fraction of its norm is
    aliased (R's glm.fit: min(1e-7, epsilon / 1000))."""
    return min(1e-7, tol / 1000.0)


# The alias check of a replicate refit at the default tolerance, whatever the
# fit's own: a column that a replicate's rows leave in the span of the others
# (a reference level absent) keeps a part of rounding size only, which a
# tolerance of that size would take for a column of its own.
_REPLICATE_RANK_TOL = _rank_tol(1e-8)


def _outside_fractions(M: np.ndarray) -> np.ndarray:
    """Each column's part outside the span of the earlier ones, as a fraction
    of its norm, read from an upper-triangular factor ``M`` (M'M = X'WX)."""
    norms = np.linalg.norm(M, axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        out: np.ndarray = np.abs(np.diag(M)) / norms
    return np.where(np.isfinite(out), out, 0.0)


def _alias_mask(M: np.ndarray, rank_tol: float | np.ndarray) -> np.ndarray:
    """Columns of ``M`` (any factor with M'M = X'WX) that are not aliased with
    earlier kept columns, in model order: R's pivoting QR rule, a column being
    aliased when its part outside the span of the earlier kept columns is
    below ``rank_tol`` (one for all, or one per column) times its norm (or
    its norm is 0)."""
    p = M.shape[1]
    rank_tol = np.broadcast_to(np.asarray(rank_tol, dtype=np.float64), (p,))
    keep = np.ones(p, dtype=bool)
    norms = np.linalg.norm(M, axis=0)
    Q = np.zeros((M.shape[0], 0))
    for j in range(p):
        v = M[:, j].copy()
        for _ in range(2):
            v -= Q @ (Q.T @ v)
        nv = float(np.linalg.norm(v))
        if not (np.isfinite(norms[j]) and norms[j] > 0) or not nv > rank_tol[j] * norms[j]:
            keep[j] = False
        else:
            Q = np.column_stack([Q, v / nv])
    return keep


class _Reading:
    """How the compiled core reads the model columns: column j as
    (x_j - centre[j]) * scale[j], the weights times ``weight_factor``.

    With an intercept first (a constant column) the other columns are centred
    on a value of their own, so that their location does not enter the
    conditioning of the fit; the scales are powers of two (exact) that bring
    each column near unit size. Coefficients on this reading (``bt``) map to
    those of the columns as given by ``beta = T @ bt``.
    """

    __slots__ = ("centre", "scale", "weight_factor", "T")

    def __init__(self, cols: list[np.ndarray], w: np.ndarray, weight_factor: float) -> None:
        p = len(cols)
        rows = _positive_rows(w)
        centre = np.zeros(p)
        scale = np.ones(p)
        k0 = 0.0
        if p and rows.size:
            first = cols[0][rows]
            if np.all(first == first[0]) and first[0] != 0 and np.isfinite(first[0]):
                k0 = float(first[0])
        for j, c in enumerate(cols):
            if not rows.size:
                break
            v = c[rows]
            v = v[np.isfinite(v)]
            if not v.size:
                continue
            if k0 and j > 0:
                centre[j] = float(np.mean(v))
                if not np.isfinite(centre[j]):
                    centre[j] = 0.0
            with np.errstate(over="ignore", invalid="ignore"):
                top = float(np.max(np.abs(v - centre[j])))
            if np.isfinite(top) and top > 0:
                scale[j] = 2.0 ** -int(np.round(np.log2(top)))
        T = np.diag(scale)
        if k0:
            T[0, 1:] = -scale[1:] * centre[1:] / k0
        self.centre = centre
        self.scale = scale
        self.weight_factor = float(weight_factor)
        self.T = T

    def subset(self, keep: np.ndarray) -> _Reading:
        out = object.__new__(_Reading)
        out.centre = np.ascontiguousarray(self.centre[keep])
        out.scale = np.ascontiguousarray(self.scale[keep])
        out.weight_factor = self.weight_factor
        out.T = self.T[np.ix_(keep, keep)]
        return out

    def to_reading(self, beta: np.ndarray) -> np.ndarray:
        """Coefficients of the columns as given, on this reading."""
        out: np.ndarray = np.linalg.solve(self.T, beta)
        return out

    def kwargs(self) -> dict[str, Any]:
        return {"centre": self.centre, "scale": self.scale, "weight_factor": self.weight_factor}


def _core_columns(cols: list[np.ndarray]) -> list[np.ndarray]:
    """The columns as the compiled core takes them: a column that repeats one
    value with no row-long array behind it (a view of stride 0, as the
    intercept's ones) passes as that one value, which the core reads on
    every row."""
    return [c[:1].copy() if c.ndim == 1 and c.shape[0] > 1 and c.strides[0] == 0 else c for c in cols]


def _positive_rows(w: np.ndarray) -> np.ndarray:
    """Up to ``_CENTRE_ROWS`` of the first rows with a positive weight, found
    without a pass over every row."""
    found: list[np.ndarray] = []
    total = 0
    n = w.shape[0]
    step = _CENTRE_ROWS * 4
    for i0 in range(0, n, step):
        idx = np.flatnonzero(w[i0 : i0 + step] > 0) + i0
        found.append(idx)
        total += idx.size
        if total >= _CENTRE_ROWS:
            break
    rows = np.concatenate(found) if found else np.zeros(0, dtype=np.int64)
    return rows[:_CENTRE_ROWS]


def _plain_sum(w: np.ndarray) -> float:
    """The sum of ``w``: infinite where it overflows, without a word (the
    callers then sum on a scale of their own)."""
    with np.errstate(over="ignore", invalid="ignore"):
        return float(np.sum(w))


def _sum_scale(top: float) -> float:
    """The power of two that brings ``top`` (the largest weight, finite and
    above 0) into [0.5, 1]: sums of weights times it hold for any number of
    rows below 2^1000, with every digit of each weight kept."""
    return 2.0 ** -int(np.ceil(np.log2(top)))


def _weight_factor(w: np.ndarray, n_obs: int, total: float | None = None) -> tuple[float, float]:
    """(n / sum of w, sum of w): the factor that gives the weights a mean of 1
    over the fitted rows, and their sum (scaled sums where a plain one would
    overflow or underflow; the sum itself is infinite where it is beyond
    doubles). ``total``: the plain sum where the caller has it."""
    total = _plain_sum(w) if total is None else float(total)
    if not np.isfinite(total) or 0 < total < 1e-280:
        top = float(np.max(w))
        if top > 0 and np.isfinite(top):
            k = -int(np.ceil(np.log2(top)))
            if k + int(np.ceil(np.log2(max(n_obs, 1)))) + 1 > 1023:
                # The factor itself would overflow: the caller scales such
                # weights first (the fit does not depend on their scale).
                raise ModelError(
                    title="Weights cannot be scaled",
                    detail=(
                        f"The weights are too small to be scaled to a mean of 1 (the largest is {top:.6g}): "
                        "scale them up by a power of two before fitting."
                    ),
                    code="WEIGHTS_NOT_SCALABLE",
                    where="GLM Engine",
                    param="w",
                    got=top,
                )
            e = 2.0**k
            part = float(np.sum(w * e))
            if part > 0:
                return n_obs / part * e, part / e
    if total > 0 and np.isfinite(total):
        return n_obs / total, total
    return 1.0, total


def _fitted_weights(w: np.ndarray) -> tuple[int, float]:
    """(rows, sum of their weights) over the rows whose weight is finite and
    above 0, in one pass on the compiled core's threads."""
    rows, total, _, _ = _native.glm_weight_sums(np.ascontiguousarray(w, dtype=np.float64))
    return int(rows), float(total)


class _IrlsResult(NamedTuple):
    beta: np.ndarray  # coefficients of the estimable columns, as given
    keep: np.ndarray  # mask of the estimable columns
    iterations: int
    deviance: float  # at beta, with the weights rescaled to mean 1 over the fitted rows
    reading: _Reading  # how the kept columns were read
    bt: np.ndarray  # coefficients of the kept columns on their reading
    factor: np.ndarray  # upper-triangular R with R'R the information of the kept columns on their reading, at beta
    null_deviance: float | None = None  # at the constant mean, weights as in the iteration
    final: dict[str, Any] | None = None  # unit score totals and Pearson moments of the pass at beta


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


def _scaled_cholesky(info: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray] | None:
    """Cholesky factor of the information matrix scaled to unit diagonal, the
    scales, and the pivots left of each column (1 - its squared correlation
    with the earlier ones); None when a pivot is at or below ``_ALIAS_SCREEN``
    (or the matrix is not finite), where only a QR can tell."""
    from scipy.linalg import solve_triangular

    p = info.shape[0]
    if not np.all(np.isfinite(info)):
        return None
    d = np.sqrt(np.diag(info))
    if p and not np.all(d > 0):
        return None
    scaled = info / np.outer(d, d)
    L = np.zeros((p, p))
    piv = np.ones(p)
    for j in range(p):
        lj = solve_triangular(L[:j, :j], scaled[:j, j], lower=True) if j else np.zeros(0)
        rest = 1.0 - float(lj @ lj)
        if not rest > _ALIAS_SCREEN:
            return None
        L[j, :j] = lj
        L[j, j] = np.sqrt(rest)
        piv[j] = rest
    return L, d, piv


_INFLUENCE_BLOCK = 1 << 18  # rows of score totals mapped at a time


def _unit_norm_factor(R: np.ndarray, T: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """R with its columns scaled to unit norm, the norms (1 for a zero
    column), and T as the core takes it."""
    d = np.linalg.norm(R, axis=0)
    d = np.where(d > 0, d, 1.0)
    return np.ascontiguousarray(R / d), d, np.ascontiguousarray(T, dtype=np.float64)


def _influence_of_rows(fit: _IrlsResult, final: dict[str, Any]) -> np.ndarray:
    """``_influence_totals`` for a design of one row per unit, from the final
    pass's score factor of each row: the core forms each row's total from
    the model columns where it maps it, the same bits without the rows x
    coefficients totals."""
    Rs, d, Tc = _unit_norm_factor(fit.factor, fit.reading.T)
    out: np.ndarray = _native.glm_influence_of_rows(
        final["columns"], final["row_scores"], Rs, d, Tc, centre=fit.reading.centre, scale=fit.reading.scale
    )
    return out


def _influence_totals(R: np.ndarray, T: np.ndarray, totals: np.ndarray, *, in_place: bool = False) -> np.ndarray:
    """The score totals (rows) through the inverse information (R'R)^-1, mapped
    to the coefficients as given by ``T``: two triangular solves on the columns
    scaled to unit norm, never an explicit inverse, so that near collinearity
    the large influence values keep their exact opposition (the core maps each
    row by itself).

    The rows go to the core in fixed blocks. With ``in_place`` each block's
    image is written over ``totals`` (this fit's own array) once read, so a
    design of one unit per row (weights alone) holds no more than its totals
    and one block, whatever its size; otherwise into a new array."""
    Rs, d, Tc = _unit_norm_factor(R, T)
    n = totals.shape[0]
    square = Tc.shape[0] == totals.shape[1]
    fits = totals.dtype == np.float64 and totals.flags.c_contiguous and totals.flags.writeable
    out = totals if in_place and square and fits else np.empty((n, Tc.shape[0]), dtype=np.float64)
    for lo in range(0, n, _INFLUENCE_BLOCK):
        hi = min(lo + _INFLUENCE_BLOCK, n)
        out[lo:hi] = _native.glm_influence(totals[lo:hi], Rs, d, Tc)
    return out


def _working_values(
    eta: np.ndarray, y: np.ndarray, w: np.ndarray, family: str, link: str
) -> tuple[np.ndarray, np.ndarray]:
    """Working weights and residuals of a chunk of rows, as the compiled pass forms them."""
    with np.errstate(all="ignore"):
        mu = _inverse_link(eta, link)
        if family == "binomial":
            mu = np.clip(mu, _CLIP_LO, _CLIP_HI)
        elif family == "poisson":
            mu = np.maximum(mu, _CLIP_LO)
        v = _variance_family(mu, family)
        if (family, link) in _CANONICAL:
            ok = np.isfinite(v) & (v != 0)
            a = w * v
            r = (y - mu) / v
        else:
            g = _deriv_link(mu, link)
            ok = np.isfinite(g) & (g != 0) & np.isfinite(v) & (v > 0)
            a = w / (v * g * g)
            r = (y - mu) * g
        ok &= np.isfinite(a) & np.isfinite(r) & (a >= 0) & (w != 0)
    return np.where(ok, a, 0.0), np.where(ok, r, 0.0)


def _qr_factor(
    cols: list[np.ndarray],
    y: np.ndarray,
    w: np.ndarray,
    bt: np.ndarray,
    family: str,
    link: str,
    reading: _Reading,
) -> np.ndarray:
    """R factor of [sqrt(a) X, sqrt(a) r] at ``bt`` (X as read, a and r the
    working weights and residuals), by a QR over fixed chunks of rows taken in
    order: the last column holds Q'(sqrt(a) r) above the residual norm."""
    p = len(cols)
    n = y.shape[0]
    R = np.zeros((0, p + 1))
    for i0 in range(0, n, _QR_CHUNK):
        i1 = min(n, i0 + _QR_CHUNK)
        wc = w[i0:i1] * reading.weight_factor
        live = wc != 0
        Xc = (
            np.column_stack(
                [np.where(live, (c[i0:i1] - reading.centre[j]) * reading.scale[j], 0.0) for j, c in enumerate(cols)]
            )
            if p
            else np.zeros((i1 - i0, 0))
        )
        a, r = _working_values(Xc @ bt, np.where(live, y[i0:i1], 0.0), wc, family, link)
        sa = np.sqrt(a)
        block = np.column_stack([Xc * sa[:, None], r * sa])
        R = np.linalg.qr(np.vstack([R, block]), mode="r")
    if R.shape[0] < p + 1:
        R = np.vstack([R, np.zeros((p + 1 - R.shape[0], p + 1))])
    return R


def _irls(
    cols: list[np.ndarray],
    y: np.ndarray,
    w_samp: np.ndarray,
    family: str,
    link: str,
    tol: float,
    max_iter: int,
    *,
    n_obs: int | None = None,
    start: np.ndarray | None = None,
    keep: np.ndarray | None = None,
    units: tuple[np.ndarray, int] | None = None,
    null_mu: float | None = None,
    pearson: bool = False,
    y_mean: float | None = None,
    w_total: float | None = None,
) -> _IrlsResult:
    """IRLS with one pass of the compiled core per iteration.

    The core reads the columns centred (under an intercept) and scaled, and
    the weights rescaled to mean 1 over the fitted rows (``n_obs``, the rows
    of positive weight by default), so neither the units nor the location of
    a covariate, nor the scale of the weights, enters the conditioning. Each
    pass at the current coefficients forms the means, the deviance, the
    information matrix and the score; the step solves the information matrix
    by its Cholesky factor after scaling it to unit diagonal. Where that
    factor shows a column (nearly) in the span of the earlier ones, the rank
    is settled and the steps are solved by a QR of the square-root-weighted
    columns, as R's glm.fit does. Aliased columns are found once, before the
    first step, and left out of the iteration. Convergence is a change in the
    coefficients below ``tol`` relative to their size. ``start`` and ``keep``
    (a refit on other weights) give the start coefficients and the columns
    to fit. With ``units`` (int32 unit per row, number of units) the pass
    that is expected to be the last also totals the scores per unit and
    forms the Pearson moments (``pearson``), so that the covariance needs no
    pass of its own; with ``null_mu`` the start pass forms the deviance of
    the constant mean. ``y_mean``, the weighted mean of y over the fitted
    rows where the caller has it, spares a pass for the start values, and
    ``w_total``, the sum of the weights, one for the weight factor.
    """
    fit = _Irls(cols, y, w_samp, family, link, tol, n_obs, units, null_mu, pearson, y_mean, w_total)
    fit.begin(start, keep)
    fit.iterate(max_iter)
    return fit.result()


class _Irls:
    """The state of one IRLS fit (see `_irls`)."""

    def __init__(
        self,
        cols: list[np.ndarray],
        y: np.ndarray,
        w_samp: np.ndarray,
        family: str,
        link: str,
        tol: float,
        n_obs: int | None,
        units: tuple[np.ndarray, int] | None,
        null_mu: float | None,
        pearson: bool,
        y_mean: float | None = None,
        w_total: float | None = None,
        rank_tol: float | np.ndarray | None = None,
    ) -> None:
        self.fam = _family_code(family)
        self.lnk = _link_code(link)
        self.family, self.link, self.tol = family, link, tol
        # The alias check: R's rule at this fit's tolerance unless given.
        self.rank_tol = _rank_tol(tol) if rank_tol is None else rank_tol
        self.y = np.ascontiguousarray(y, dtype=np.float64)
        self.w = np.ascontiguousarray(w_samp, dtype=np.float64)
        n = self.y.shape[0]
        self.cols = cols
        self.n_obs = int(np.count_nonzero(self.w > 0)) if n_obs is None else n_obs
        self.factor, self.w_sum = _weight_factor(self.w, max(self.n_obs, 1), w_total)
        self.reading = _Reading(cols, self.w, self.factor)
        self.units, self.null_mu, self.pearson = units, null_mu, pearson
        self.extras: dict[str, Any] = {}
        # The weighted mean of y over the fitted rows (one dot product when
        # every row is fitted; the values of the other rows are never read).
        self.live: Any = slice(None) if self.n_obs == n else self.w != 0
        mean = np.nan if y_mean is None else float(y_mean)
        if not np.isfinite(mean):
            y_l, w_l = self.y[self.live], self.w[self.live]
            with np.errstate(all="ignore"):
                # The rescaled weights sum to the fitted rows where the plain sum is beyond doubles.
                scaled_sum = self.w_sum * self.factor if np.isfinite(self.w_sum) else self.n_obs
                mean = float(np.dot(w_l * self.factor, y_l) / scaled_sum) if self.w_sum > 0 else np.nan
        if not np.isfinite(mean):
            mean = float(np.mean(y_l)) if y_l.size else 0.0
        self.y_mean = mean
        self.keep = np.ones(len(cols), dtype=bool)
        # Columns whose coefficient is estimable (the rank settled in `begin`).
        self.estimable = self.keep
        self.bt = np.zeros(len(cols))
        self.state: tuple[float, float, int, np.ndarray, np.ndarray] = (0.0, 0.0, 0, np.zeros((0, 0)), np.zeros(0))
        self.iterations = 0
        self.by_qr = False
        # Under the Gaussian family and the identity link the working weights
        # are the weights whatever the coefficients: the information matrix
        # of the first pass serves every later one (the same to the bit).
        self.linear = family == "gaussian" and link == "identity"
        self.info: np.ndarray | None = None

    @property
    def p(self) -> int:
        return len(self.cols)

    def run(
        self, b: np.ndarray, *, start: bool = False, last: bool = False
    ) -> tuple[float, float, int, np.ndarray, np.ndarray]:
        """One pass at ``b`` (on the reading): deviance, working weight sum,
        non-finite rows, information matrix, score."""
        kw = self.reading.kwargs()
        if start and self.null_mu is not None:
            kw["null_mu"] = float(self.null_mu)
        units = self.units
        if last and units is not None and units[1] * self.p <= _MAX_PASS_TOTALS:
            kw.update(group=units[0], n_groups=units[1], pearson=self.pearson)
        if self.info is not None:
            kw["information"] = False
        b = np.ascontiguousarray(b, dtype=np.float64)
        dev, wsum, bad, info, score, more = _native.glm_irls_pass(
            _core_columns(self.cols), self.y, self.w, b, self.fam, self.lnk, True, extras=True, **kw
        )
        if self.info is not None:
            info = self.info
        if start and self.null_mu is not None:
            self.extras["null_deviance"] = more["null_deviance"]
        if last:
            self.extras["last"] = (b.copy(), more if "group" in kw else None)
        return dev, wsum, bad, info, score

    def _start(self, start: np.ndarray | None) -> np.ndarray:
        if start is None:
            beta0 = _start_values(self.p, self.y_mean, self.family, self.link)
        else:
            beta0 = np.asarray(start, dtype=np.float64)
            beta0 = beta0[self.keep] if beta0.shape[0] != self.p else beta0
        return self.reading.to_reading(beta0) if self.p else beta0

    def _rank(self, info: np.ndarray, start_ok: bool) -> np.ndarray:
        """Columns not aliased with earlier ones: R's rule on the columns as
        given, read from the Cholesky factor of the information matrix where
        it is clear, else from a QR."""
        p = self.p
        chol = _scaled_cholesky(info) if start_ok else None
        if chol is not None:
            L, d, _ = chol
            M = (L.T * d) @ np.linalg.inv(self.reading.T)
        else:
            w = np.where(self.w > 0, self.w, 0.0)
            R = _qr_factor(self.cols, self.y, w, np.zeros(p), "gaussian", "identity", self.reading)
            M = R[:p, :p] @ np.linalg.inv(self.reading.T)
        keep = _alias_mask(M, self.rank_tol) if p else np.ones(0, dtype=bool)
        self.estimable = keep if keep.all() else _estimable_columns(M, keep)
        return keep

    def begin(self, start: np.ndarray | None, keep: np.ndarray | None) -> None:
        """The start values, the rank and the pass at the start values."""
        state = None
        if keep is None:
            self.bt = self._start(start)
            state = self.run(self.bt, start=True)
            dev, wsum, bad, info, _ = state
            start_ok = not bad and np.isfinite(dev)
            if not start_ok and not all(np.isfinite(a[self.live]).all() for a in (self.y, self.w, *self.cols)):
                raise _nonfinite_error("at the start values", 0, self.tol)
            if self.p and not wsum > 0 and not np.any(self.w > 0):
                raise _zero_weights_error(0, self.tol, 0.0)
            keep = self._rank(info, start_ok)
        self.keep = keep
        if not keep.all():
            self.cols = [c for c, k in zip(self.cols, keep) if k]
            self.reading = _Reading(self.cols, self.w, self.factor)
            state = None
        if state is None:  # else nothing is aliased: the pass at the start values stands
            self.bt = self._start(start)
            state = self.run(self.bt, start=True)
        if state[2] or not np.isfinite(state[0]):
            raise _nonfinite_error("at the start values", 0, self.tol)
        self.state = state
        if self.linear:
            self.info = state[3]

    def step(self, b: np.ndarray, info: np.ndarray, score: np.ndarray) -> tuple[np.ndarray, bool]:
        """The step from ``b``: (step, whether a QR gave it)."""
        from scipy.linalg import solve_triangular

        p = self.p
        if not p:
            return np.zeros(0), False
        chol = _scaled_cholesky(info)
        if chol is not None:
            L, d, _ = chol
            u = solve_triangular(L, score / d, lower=True)
            return solve_triangular(L.T, u, lower=False) / d, False
        R = _qr_factor(self.cols, self.y, self.w, b, self.family, self.link, self.reading)
        Rp = R[:p, :p]
        dd = np.linalg.norm(Rp, axis=0)
        dd = np.where(dd > 0, dd, 1.0)
        return solve_triangular(Rp / dd, R[:p, p], lower=False) / dd, True

    def _halve(
        self, b_new: np.ndarray, dev_old: float, last: bool
    ) -> tuple[np.ndarray, tuple[float, float, int, np.ndarray, np.ndarray], float, float]:
        """Step halving: the accepted candidate, its pass, the step factor and its deviance."""
        step_factor = 1.0
        cand = b_new
        dev_new = dev_old
        for _ in range(10):
            passed = self.run(cand, last=last and step_factor == 1.0)
            dev_new = passed[0]
            if np.isfinite(dev_new) and not passed[2] and dev_new < dev_old + 1e-5 + 1e-12 * abs(dev_old):
                return cand, passed, step_factor, dev_new
            step_factor *= 0.5
            cand = self.bt * (1 - step_factor) + b_new * step_factor
        return cand, self.run(cand), step_factor, dev_new

    def iterate(self, max_iter: int) -> None:
        T = self.reading.T
        tol = self.tol
        diff = 0.0
        for i in range(max_iter):
            dev_old, wsum, _, info, score = self.state
            if not wsum > 0 and self.p:
                raise _zero_weights_error(i, tol, diff)
            step, self.by_qr = self.step(self.bt, info, score)
            b_new = self.bt + step
            # A full step below the tolerance ends the iteration: its pass is the last.
            last = not self.p or bool(np.linalg.norm(T @ step) <= 0.5 * tol * max(np.linalg.norm(T @ b_new), tol))
            cand, passed, step_factor, dev_new = self._halve(b_new, dev_old, last)
            beta_old = T @ self.bt
            self.bt = cand
            beta = T @ cand
            diff = float(np.linalg.norm(beta - beta_old))
            log.debug(
                "IRLS Iter %03d | Diff: %.6f | Deviance: %.4f -> %.4f | Step: %.4f",
                i + 1,
                diff,
                dev_old,
                dev_new,
                step_factor,
            )
            self.state = passed
            self.iterations = i + 1
            # Relative change: the same fit whatever the units of y and of the covariates.
            if diff <= tol * max(float(np.linalg.norm(beta)), tol):
                return
        raise ModelError.convergence_failed(
            where="GLM Engine (IRLS)",
            iterations=max_iter,
            tol=tol,
            last_diff=float(diff),
            hint="Try rescaling weights or checking for perfect separation.",
        )

    def result(self) -> _IrlsResult:
        p = self.p
        beta = self.reading.T @ self.bt
        dev, _, bad, info, _ = self.state
        if bad or not np.isfinite(dev) or not np.all(np.isfinite(beta)):
            raise _nonfinite_error("at the solution", self.iterations, self.tol)
        chol = _scaled_cholesky(info) if p else None
        if not p:
            factor_r = np.zeros((0, 0))
        elif chol is not None and not self.by_qr:
            factor_r = chol[0].T * chol[1]
        else:
            factor_r = _qr_factor(self.cols, self.y, self.w, self.bt, self.family, self.link, self.reading)[:p, :p]
        final = self.extras.get("last")
        return _IrlsResult(
            beta=beta,
            keep=self.keep,
            iterations=self.iterations,
            deviance=float(dev),
            reading=self.reading,
            bt=self.bt,
            factor=factor_r,
            null_deviance=self.extras.get("null_deviance"),
            final=final[1] if final is not None and np.array_equal(final[0], self.bt) else None,
        )


# --------------------------------------------------------------------------
# Design-based covariance
# --------------------------------------------------------------------------


# --------------------------------------------------------------------------
# Entry
# --------------------------------------------------------------------------


def _null_deviance_closed_form(
    y: np.ndarray | None,
    w: np.ndarray | None,
    y_bar: float,
    family: str,
    *,
    sums: tuple[float, float] | None = None,
    binary: bool | None = None,
) -> float | None:
    """Deviance of the constant model at the weighted mean when it needs no
    pass of logarithms: binomial with 0/1 responses (the compiled pass gives
    the others). ``sums``: sum w and sum w y, and ``binary``: whether every
    response is 0 or 1, where the caller has them (then y and w are not read)."""
    if family == "binomial":
        if binary is None:
            assert y is not None
            binary = np.count_nonzero(y == 0) + np.count_nonzero(y == 1) == y.shape[0]
        if not binary:
            return None
        m = min(max(y_bar, _CLIP_LO), _CLIP_HI)
        if sums is None:
            assert y is not None and w is not None
            sums = (float(np.sum(w)), float(np.dot(w, y)))
        w_sum, s1 = sums
        s0 = w_sum - s1
        return float(-2.0 * (s1 * np.log(m) + s0 * np.log(1.0 - m)))
    return None


class ReplicateGaps(NamedTuple):
    """What the replicate refits could not give: per estimable column (its
    position among all the model's columns), the replicates in which it is
    not estimable (its unit vector outside the row space of that replicate's
    rows of positive weight); the replicates whose refit stopped before converging
    (their last iterate stands, as in R); and those whose refit failed
    outright (no coefficient from them)."""

    absent: dict[int, list[int]]
    not_converged: list[int]
    failed: list[int]


def _replicate_rank_tol(fit: _IrlsResult) -> np.ndarray:
    """The alias check of each kept column in the replicate refits: the
    default tolerance, or a thousandth of the column's own part outside the
    earlier columns in the full sample where that is smaller (a column the
    full fit kept at a tight ``tol`` is not taken for aliased in every
    replicate)."""
    p = fit.factor.shape[0]
    if not p:
        return np.zeros(0)
    M = fit.factor @ np.linalg.inv(fit.reading.T)
    out: np.ndarray = np.minimum(_REPLICATE_RANK_TOL, 1e-3 * _outside_fractions(M))
    return out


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


def _replicate_refit(
    kept: list[np.ndarray],
    y: np.ndarray,
    w_r: np.ndarray,
    family: str,
    link: str,
    tol: float,
    max_iter: int,
    start: np.ndarray,
    rank_tol: np.ndarray,
) -> tuple[np.ndarray, np.ndarray, bool]:
    """One replicate's coefficients of the columns ``kept`` (NaN where one is
    not estimable on that replicate's weights), its estimable columns, and
    whether the iteration converged (else the last iterate, as R's glm.fit).
    ``rank_tol``: the alias check of each column (`_replicate_rank_tol`)."""
    q = len(kept)
    out = np.full(q, np.nan)
    fit = _Irls(kept, y, w_r, family, link, tol, None, None, None, False, rank_tol=rank_tol)
    # The rank is settled on the replicate's own weights. The pivoting leaves
    # out one column per null direction; every coefficient a null direction
    # touches (say the intercept and each contrast of a factor whose
    # reference level the replicate lacks) has no value there.
    fit.begin(start, None)
    try:
        fit.iterate(max_iter)
        converged = True
    except ModelError:
        converged = False
    beta = fit.reading.T @ fit.bt
    if np.all(np.isfinite(beta)):
        out[fit.keep] = beta
    out[~fit.estimable] = np.nan
    return out, fit.estimable, converged


def _replicate_estimates(
    fit: _IrlsResult,
    cols: list[np.ndarray],
    y: np.ndarray,
    family: str,
    link: str,
    tol: float,
    max_iter: int,
    replicates: Sequence[np.ndarray],
) -> tuple[np.ndarray, ReplicateGaps]:
    """The estimable coefficients of the model refitted on each replicate's
    weights from the full-sample coefficients (q x R, one column per
    replicate; NaN where a coefficient is not estimable in a replicate), and
    what the refits could not give."""
    kept = [c for c, k in zip(cols, fit.keep) if k]
    positions = np.flatnonzero(fit.keep)
    q = len(kept)
    thetas = np.full((q, len(replicates)), np.nan)
    absent: dict[int, list[int]] = {}
    not_converged: list[int] = []
    failed: list[int] = []
    rank_tol = _replicate_rank_tol(fit)
    for r, w_r in enumerate(replicates):
        try:
            theta, keep, converged = _replicate_refit(kept, y, w_r, family, link, tol, max_iter, fit.beta, rank_tol)
        except (ModelError, np.linalg.LinAlgError, ValueError):
            failed.append(r)
            continue
        thetas[:, r] = theta
        if not converged:
            not_converged.append(r)
        for j in np.flatnonzero(~keep):
            absent.setdefault(int(positions[j]), []).append(r)
        if not np.all(np.isfinite(theta[keep])):
            failed.append(r)
    return thetas, ReplicateGaps(absent, not_converged, failed)


def _replicate_cov(design: KernelDesign, beta: np.ndarray, thetas: np.ndarray) -> Variance:
    """The replicate covariance of the coefficients whose every replicate
    estimate is there (NaN in the rows and columns of the others), and its df."""
    whole = np.all(np.isfinite(thetas), axis=1)
    if whole.all():
        return design_variance(design, estimate=beta, replicates=thetas)
    q = beta.shape[0]
    cov = np.full((q, q), np.nan)
    rule = design.replicate
    assert rule is not None
    if not whole.any():
        return Variance(cov, rule.df, rule.method)
    part = design_variance(design, estimate=beta[whole], replicates=thetas[whole])
    cov[np.ix_(whole, whole)] = part.cov
    return replace(part, cov=cov)


def _fitted_design_df(design: KernelDesign, w: np.ndarray, n_obs: int, fitted: np.ndarray | None = None) -> DesignDf:
    """The design df of the fitted rows (those of non-zero weight): their PSUs
    less their strata, as R's ``degf`` counts them (``design_df``). A PSU (or a
    stratum) whose rows all weigh 0 keeps its zero scores in the covariance
    but adds no degree of freedom. ``fitted``: the fitted rows where the
    caller has them (one bool per row: exactly the rows of non-zero ``w``)."""
    if n_obs == design.n_rows and (fitted is not None or weighted_rows(w) is None):
        return DesignDf(int(design.df), int(design.n_psus), int(design.strata_count))
    taylor = design.taylor()
    if fitted is not None:
        held = units_held_df(taylor, fitted)
        if held is not None:
            return held
    return design_df(taylor, w)


class _ResponseSums(NamedTuple):
    """The weighted sums of the response over the fitted rows that the fit
    needs before it starts."""

    y_bar: float  # weighted mean of y (the plain mean where the weights do not sum above 0)
    null_closed: float | None  # deviance of the constant model, weights summing to n, where it needs no pass
    w_total: float | None  # sum of every weight, where every row is fitted (spares the fit a pass)


def _response_sums(w: np.ndarray, y_arr: np.ndarray, n_obs: int, family: str) -> _ResponseSums:
    """The sums over the fitted rows in one pass on the core's threads, of the
    weights times a power of two where their plain sums overflow; the rows
    are selected and summed apart only where a weight is not finite."""
    all_live = n_obs == w.shape[0]
    rows, w_total, wy, n_binary = _native.glm_weight_sums(w, y_arr)
    scale = 1.0
    if rows == n_obs and not (np.isfinite(w_total) and np.isfinite(wy)):
        top = float(np.max(w))
        if top > 0 and np.isfinite(top):
            scale = _sum_scale(top)
            rows, w_total, wy, n_binary = _native.glm_weight_sums(w, y_arr, scale)
    with np.errstate(all="ignore"):
        y_bar = wy / w_total if w_total > 0 else np.nan
    if rows == n_obs and np.isfinite(y_bar) and np.isfinite(w_total):
        null_closed = _null_deviance_closed_form(
            None, None, y_bar, family, sums=(w_total, wy), binary=n_binary == n_obs
        )
        w_sum = w_total
        # The plain sum (infinite where it is beyond doubles).
        w_total = w_total / scale
    else:
        live = None if all_live else w > 0
        y_l = y_arr if live is None else y_arr[live]
        w_l = w if live is None else w[live]
        with np.errstate(all="ignore"):
            w_total = float(np.sum(w_l))
            wy = float(np.dot(w_l, y_l))
            y_bar = wy / w_total if w_total > 0 else float(np.mean(y_l)) if n_obs else 0.0
            if not np.isfinite(y_bar) and n_obs:
                _, w_scaled = _weight_factor(w_l, n_obs)
                y_bar = float(np.dot(w_l / w_scaled, y_l)) if w_scaled > 0 else float(np.mean(y_l))
            null_closed = _null_deviance_closed_form(y_l, w_l, y_bar, family, sums=(w_total, wy))
        w_sum = w_total
        del y_l, w_l
    if null_closed is not None:
        # On the weights rescaled to sum to n, as the fit's deviance.
        null_closed = null_closed * (n_obs / w_sum)
    # The sum of every weight (that of the fitted rows where they are all the rows).
    return _ResponseSums(y_bar, null_closed, w_total if all_live and rows == n_obs else None)


def _final_values(
    fit: _IrlsResult,
    x_cols: list[np.ndarray],
    y_arr: np.ndarray,
    w: np.ndarray,
    codes: tuple[int, int],
    y_bar: float,
    units: tuple[np.ndarray, int] | None,
    pearson: bool,
) -> dict[str, Any]:
    """The unit score totals (without replicates) and the Pearson moments at
    the solution: those of the fit's last pass where it formed them, else
    one pass of their own. ``codes``: the family's and the link's."""
    final = fit.final
    if final is not None and (units is None or final["totals"] is not None):
        return final
    kept_cols = _core_columns([c for c, k in zip(x_cols, fit.keep) if k])
    # With one row per unit, each row's score factor in place of the totals
    # (mapped to the coefficients from the columns, _influence_of_rows).
    by_rows = units is not None and bool(kept_cols) and units[1] == y_arr.shape[0]
    out: dict[str, Any] = _native.glm_final_pass(
        kept_cols,
        y_arr,
        w,
        np.ascontiguousarray(fit.bt),
        *codes,
        y_bar,
        units[0] if units is not None else None,
        units[1] if units is not None else 0,
        bread=False,
        deviance=False,
        null_deviance=False,
        pearson=pearson,
        **fit.reading.kwargs(),
        row_scores=by_rows,
    )
    if out["row_scores"] is not None:
        out["columns"] = kept_cols
    return out


def _coefficient_variance(
    fit: _IrlsResult,
    final: dict[str, Any],
    design: KernelDesign,
    refits: tuple[list[np.ndarray], np.ndarray, str, str, float, int] | None,
    replicates: Sequence[np.ndarray] | None,
    gaps: list[ReplicateGaps] | None,
) -> Variance:
    """The covariance of the estimable coefficients: the Taylor covariance of
    their influence totals, or with ``replicates`` that of the refits
    (``refits``: the columns, y, family, link, tol and max_iter they use)."""
    if replicates is None:
        totals = final["totals"]
        # The totals of the influence values (the scores through the bread),
        # then their covariance: no product of a large bread with a nearly
        # singular meat, whose cancellation near collinearity loses the sign.
        # The totals are this fit's own (the core's last pass): mapped in place.
        if totals is None:
            infl = _influence_of_rows(fit, final)
        elif totals.shape[0] and totals.shape[1]:
            infl = _influence_totals(fit.factor, fit.reading.T, totals, in_place=True)
        else:
            infl = totals
        return design_variance(design, totals=infl)
    assert refits is not None
    thetas, found = _replicate_estimates(fit, *refits, replicates)
    if gaps is not None:
        gaps.append(found)
    return _replicate_cov(design, fit.beta, thetas)


def _dispersion(family: str, final: dict[str, Any], n_obs: int) -> float:
    """The design-weighted variance of the Pearson residuals (which does not
    depend on the scale of the weights); 1 for the binomial and Poisson
    families."""
    if family not in ("gaussian", "gamma", "inversegaussian"):
        return 1.0
    W = final["weight_sum"]
    if n_obs > 1 and W > 0:
        r_bar = final["pearson_sum"] / W
        return float(n_obs / (n_obs - 1) * max(final["pearson_sq"] / W - r_bar * r_bar, 0.0))
    return float("nan")


def _r_squared(deviance: float, null_deviance: float, p_rank: int, n_obs: int) -> tuple[float | None, float | None]:
    """Deviance R-squared and its adjusted form (``p_rank`` terms besides the
    intercept); None where the null deviance is 0 beside the deviance."""
    if not (null_deviance > 1e-12 * max(abs(deviance), 1e-300) and null_deviance > 0):
        return None, None
    r_squared = 1.0 - deviance / null_deviance
    if n_obs > p_rank + 1:
        return r_squared, 1.0 - (1.0 - r_squared) * (n_obs - 1) / (n_obs - p_rank - 1)
    return r_squared, None


def _engine_aic_bic(family: str, deviance_n: float, factor: float, n_obs: int, k: int) -> tuple[float, float]:
    """AIC and BIC of the deviance on the weights as given, from that on the
    weights times ``factor`` (``deviance_n``): the Gaussian's from its
    logarithm, so that it holds where the deviance itself is beyond doubles
    (minus infinity for an exact fit); the others' are infinite there."""
    with np.errstate(divide="ignore"):
        if family == "gaussian":
            log_dev = float(np.log(deviance_n)) - float(np.log(factor))
            aic = float(n_obs * (log_dev - np.log(n_obs)) + 2 * k) if n_obs > 0 else float("nan")
        else:
            aic = float(deviance_n / factor + 2 * k)
        bic = float(aic - 2 * k + k * np.log(n_obs)) if n_obs > 0 else float("nan")
    return aic, bic


def _fit_arrays(
    x_cols: list[np.ndarray],
    y_arr: np.ndarray,
    w: np.ndarray,
    family: str,
    link: str,
    tol: float,
    max_iter: int,
    *,
    names: list[str],
    design: KernelDesign,
    replicates: Sequence[np.ndarray] | None = None,
    n_obs: int | None = None,
    gaps: list[ReplicateGaps] | None = None,
    fitted: np.ndarray | None = None,
) -> GLMEngineResult:
    """The fit of contiguous float64 columns on a coded design.

    The covariance of the coefficients comes from the variance step of the
    design (``design_variance``): with ``replicates`` (the weight columns
    of the design's replicate rule, in its order, 0 on the rows outside the
    fit) the replicate covariance of the coefficients refitted on each
    replicate's weights, with the rule's df; otherwise the Taylor covariance
    of the influence totals of the design's variance units, with the
    design's df (at least 1).

    Rows of weight 0 are outside the fit (their values are never read into a
    sum) but keep their place in the design: their units count in the
    centring and the corrections of their strata, with zero scores.
    ``n_obs`` is the number of fitted rows (those of positive weight), and
    ``fitted``, where the caller has it, the mask of those rows.
    With replicates, ``gaps`` (a list) receives what the refits could not
    give (`ReplicateGaps`): a coefficient not estimable in some replicate
    has a NaN variance; the others use every replicate.
    """
    if replicates is not None and design.replicate is None:
        raise ValueError("replicate weights were given for a design without a replicate rule.")
    units: tuple[np.ndarray, int] | None = None
    if replicates is None:
        unit, unit_stratum = design.variance_units()
        units = (unit, int(unit_stratum.shape[0]))
    codes = (_family_code(family), _link_code(link))
    if n_obs is None:
        n_obs = int(np.count_nonzero(w > 0))
    sums = _response_sums(w, y_arr, n_obs, family)
    pearson = family in ("gaussian", "gamma", "inversegaussian")
    fit = _irls(
        x_cols,
        y_arr,
        w,
        family,
        link,
        tol,
        max_iter,
        n_obs=n_obs,
        units=units,
        null_mu=sums.y_bar if sums.null_closed is None else None,
        pearson=pearson,
        y_mean=sums.y_bar,
        w_total=sums.w_total,
    )
    final = _final_values(fit, x_cols, y_arr, w, codes, sums.y_bar, units, pearson)
    # The deviances on the weights rescaled to sum to n (those of the fit's
    # passes), and on the weights as given (infinite where beyond doubles).
    deviance_n = float(fit.deviance)
    null_n = sums.null_closed if sums.null_closed is not None else fit.null_deviance
    null_n = float("nan") if null_n is None else float(null_n)
    factor = fit.reading.weight_factor
    deviance, null_deviance = deviance_n / factor, null_n / factor
    refits = None if replicates is None else (x_cols, y_arr, family, link, tol, max_iter)
    var = _coefficient_variance(fit, final, design, refits, replicates, gaps)

    p_all = len(x_cols)
    params = np.full(p_all, np.nan)
    params[fit.keep] = fit.beta
    cov = np.full((p_all, p_all), np.nan)
    cov[np.ix_(fit.keep, fit.keep)] = var.cov
    counted = None if replicates is not None else _fitted_design_df(design, w, n_obs, fitted)
    df_resid = max(1.0, float(var.df if counted is None else counted.count))

    k = int(fit.keep.sum())
    has_intercept = "_intercept_" in names and bool(fit.keep[names.index("_intercept_")])
    r_squared, r_squared_adj = _r_squared(deviance_n, null_n, k - (1 if has_intercept else 0), n_obs)
    aic, bic = _engine_aic_bic(family, deviance_n, factor, n_obs, k)
    return GLMEngineResult(
        params=params,
        cov_params=cov,
        scale=_dispersion(family, final, n_obs),
        df_resid=float(df_resid),
        n_obs=n_obs,
        deviance=deviance,
        null_deviance=null_deviance,
        aic=aic,
        bic=bic,
        r_squared=r_squared,
        r_squared_adj=r_squared_adj,
        iterations=fit.iterations,
        deviance_n=deviance_n,
        design_df=counted,
    )


# The NumPy statements of the engine that no request runs live in
# ``_reference``; they stay importable from here under their names.
__getattr__ = lazy_names(
    __name__,
    "orvan.engine.regression._reference",
    (
        "_DesignUnits",
        "_as_columns",
        "_calculate_deviance_vectorized",
        "_column_codes",
        "_compute_sandwich",
        "_design_codes",
        "_dense_codes",
        "_design_units",
        "_final_factors",
        "_fit_coefficients",
        "_float_column",
        "_inverse_from_r",
        "_label_codes",
        "_meat",
        "_pair_codes",
        "_solve_wls_numpy",
        "_stratum_factors",
        "fit_glm_engine",
    ),
)
