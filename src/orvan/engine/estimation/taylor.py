"""Taylor linearisation engine.

Design-based point estimates (mean, total, proportion, ratio, median), their
linearised scores, stratified and clustered covariances with an optional second
stage and finite population corrections, design degrees of freedom, confidence
limits and design effects, for the whole sample or by domain.

Row loops run in the compiled core (``orvan._native``): label coding, grouped
sums, design degrees of freedom, the stratified covariance of score totals and
the fused by-domain estimator, which never builds a dense rows x domains x
categories score matrix. The functions here validate their arguments, code the
labels, call the core and shape the results; the fused kernel call, the reading
of its covariance and the arithmetic of each row (t quantile, limits, design
effect) are those of every Taylor road (``taylor_request``).
"""

import dataclasses
import math
import sys
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple, SupportsFloat, cast

import numpy as np

from orvan import _native
from orvan.core.enumerations import PopParam, QuantileMethod
from orvan.core.types import Array, Category, DomainScalarMap, FloatArray, Number
from orvan.engine.distributions import t_ppf
from orvan.engine.estimation import scaled_sums
from orvan.engine.estimation.design_df import DfDecision, decide, kept_design_df
from orvan.engine.estimation.records import ParamEst
from orvan.engine.estimation.taylor_request import (
    CODE_DTYPE,
    DomainKernelResult,
    LazyCov,
    TaylorDesign,
    as_covariance,
    domain_kernel,
    estimate_numbers,
    kernel_result,
    run_taylor,
    taylor_request,
)
from orvan.engine.estimation.taylor_request import t_quantile as _t_quantile
from orvan.engine.estimation.undefined import refuse_without_weight, single_unit
from orvan.engine.label_codes import NUMBER_TEXT, _category_codes, _category_keys
from orvan.engine.label_codes import array_codes as _codes
from orvan.engine.reexport import lazy_names
from orvan.utils.checks import as_1d, memory_refusal

# What a result row is made of: one number (a size-1 array), or one per category.
EstimateInput = Number | np.ndarray | Mapping[Category, object]

# A finite population correction: one factor, or a factor per stratum (or PSU) label.
FpcSpec = dict[Category, Number] | Number

# A text that reads as one number (the name the engine has long offered).
_NUMERIC_RE = NUMBER_TEXT


def _as_floats(a: Array) -> np.ndarray:
    return np.ascontiguousarray(a, dtype=np.float64)


def _stratum_factors(fpc: FpcSpec, labels: np.ndarray | None) -> np.ndarray:
    """First-stage factor per stratum code (one factor when there are no strata)."""
    if labels is None:
        f = fpc if isinstance(fpc, (int, float)) else 1
        return np.array([float(f)])
    if isinstance(fpc, dict):
        return np.array([float(fpc.get(lab, 1)) for lab in labels.tolist()], dtype=np.float64)
    return np.full(len(labels), float(fpc))


def _psu_factors(fpc_stage2: FpcSpec, labels: np.ndarray) -> np.ndarray:
    if isinstance(fpc_stage2, dict):
        return np.array([float(fpc_stage2.get(lab, 1)) for lab in labels.tolist()], dtype=np.float64)
    return np.full(len(labels), float(fpc_stage2))


def _design_kwargs(
    *,
    n: int,
    stratum: Array | None,
    psu: Array | None,
    ssu: Array | None,
    fpc: FpcSpec,
    fpc_stage2: FpcSpec,
    name: str = "y_score",
) -> dict[str, Any]:
    """Codes and factors of a design for the compiled core, lengths checked."""
    kw: dict[str, Any] = {}
    s_labels = None
    if stratum is not None:
        codes, s_labels = _design_codes("stratum", stratum, n, f"have the same length as {name}")
        kw.update(stratum=codes, n_strata=len(s_labels))
    kw["fpc"] = _stratum_factors(fpc, s_labels)
    if psu is not None:
        codes, p_labels = _design_codes("psu", psu, n, f"have the same length as {name}")
        kw.update(psu=codes, n_psu=len(p_labels))
    if ssu is not None:
        if psu is None:
            raise ValueError("psu must be provided for two-stage variance estimation")
        codes, q_labels = _design_codes("ssu", ssu, n, f"have the same length as {name}")
        kw.update(ssu=codes, n_ssu=len(q_labels), fpc2=_psu_factors(fpc_stage2, p_labels))
    return kw


def _design_codes(name: str, labels: Array, n: int, length: str) -> tuple[np.ndarray, np.ndarray]:
    """Dense codes and distinct labels of a design column of ``n`` rows
    (ValueError "<name> must <length>." when its length differs)."""
    a = np.asarray(labels)
    if (a.shape[0] if a.ndim else 1) != n:
        raise ValueError(f"{name} must {length}.")
    return _codes(a)


def _dummies(codes: np.ndarray, k: int) -> np.ndarray:
    d = np.zeros((codes.shape[0], k), dtype=np.float64)
    if codes.shape[0]:
        d[np.arange(codes.shape[0]), codes] = 1.0
    return d


# --------------------------------------------------------------------------
# Grouping and dummy coding
# --------------------------------------------------------------------------


def _get_dummies_and_categories(
    *, y: Array, prop_positive: Category = 1, ensure_positive_first: bool = True
) -> tuple[FloatArray, list[Category]]:
    """Dummy-encode y with a stable order."""
    codes, cats = _category_codes(y, prop_positive, ensure_positive_first)
    return _dummies(codes, len(cats)), cats


# --------------------------------------------------------------------------
# Weighted quantiles
# --------------------------------------------------------------------------


_RULES: dict[object, int] = {
    QuantileMethod.LOWER: 0,
    QuantileMethod.HIGHER: 1,
    QuantileMethod.MIDDLE: 2,
    QuantileMethod.NEAREST: 3,
}


def _rule_code(q_method: object) -> int:
    """The compiled core's number for a quantile rule (anything else is linear)."""
    try:
        return _RULES.get(q_method, 4)
    except TypeError:  # an unhashable value selects no rule
        return 4


# --------------------------------------------------------------------------
# Parameters
# --------------------------------------------------------------------------


def _is_categorical(param: PopParam, as_factor: object) -> bool:
    return param == PopParam.PROP or bool(as_factor)


# --------------------------------------------------------------------------
# Median confidence limits
# --------------------------------------------------------------------------


def _sorted_running_weights(y: Array, w: Array) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The rows sorted by value, as every reading of a weighted distribution
    takes them: the order, the values, the weights in that order and the
    running weight up to each row.

    Tied rows of equal weights keep the running sums of their rows, the
    reading of the sorted rows, which no order of those rows changes. Tied rows
    of different weights share their tie's total evenly: with ``base`` and
    ``end`` the running weights before and after the tie's k rows, the j-th
    sits at base + (end - base) j / k (its rows summed by ascending weight).
    Either way no reading depends on the order in which tied rows arrive."""
    yf = np.asarray(y, dtype=np.float64)
    wf = np.asarray(w, dtype=np.float64)
    order = np.lexsort((wf, yf))
    ys, ws = yf[order], wf[order]
    cum = np.cumsum(ws)
    n = ys.shape[0]
    if n < 2:
        return order, ys + 0.0, ws, cum
    starts = np.flatnonzero(np.append(True, ys[1:] != ys[:-1]))
    sizes = np.diff(np.append(starts, n))
    uneven = (sizes > 1) & (np.maximum.reduceat(ws, starts) != np.minimum.reduceat(ws, starts))
    if uneven.any():
        tie = np.repeat(np.arange(starts.shape[0]), sizes)
        j = np.arange(n) - starts[tie] + 1
        base = np.where(starts > 0, cum[np.maximum(starts - 1, 0)], 0.0)[tie]
        end = cum[starts + sizes - 1][tie]
        spread = base + (end - base) * j / sizes[tie]
        cum = np.where(uneven[tie] & (j < sizes[tie]), spread, cum)
    return order, ys + 0.0, ws, cum


def _points(y: Array, w: Array) -> tuple[np.ndarray, np.ndarray]:
    """The values and weights of the rows that are points of the weighted
    distribution: those of non-zero weight (a row of weight 0 carries nothing
    of the population), in row order; the arrays as given where every row weighs."""
    wf = np.asarray(w, dtype=np.float64)
    yf = np.asarray(y, dtype=np.float64)
    if bool(np.all(wf)):
        return yf, wf
    keep = wf != 0.0
    return yf[keep], wf[keep]


def _rstyle_quantile_ci_from_p(
    y: Array,
    w: Array,
    p0: float,
    se_p: float,
    tcrit: float,
    q_method: QuantileMethod,  # noqa: ARG001 - callers name it; the limits use the interpolated rule
) -> tuple[float, float]:
    # The rows in the order and with the running weights of every reading of
    # the distribution (ties: `_sorted_running_weights`); a row of weight 0 is
    # no point of it.
    y, w = _points(y, w)
    _order, ys, ws, run = _sorted_running_weights(y, w)
    W = float(np.sum(ws))
    cdf = run / W
    n = len(ys)
    lo = p0 - tcrit * se_p
    hi = p0 + tcrit * se_p
    p_lo = lo if lo > 0.0 else 0.0
    p_hi = hi if hi < 1.0 else 1.0

    def q_of(p_target: float) -> float:
        if p_target <= cdf[0]:
            return float(ys[0])
        if p_target >= cdf[n - 1]:
            return float(ys[n - 1])
        idx = int(np.searchsorted(cdf, p_target, side="right"))
        left, right = idx - 1, idx
        x0, x1 = float(cdf[left]), float(cdf[right])
        y0, y1 = float(ys[left]), float(ys[right])
        if p_target == x0:
            return y0
        wlin = (p_target - x0) / (x1 - x0)
        return (1.0 - wlin) * y0 + wlin * y1

    return q_of(p_lo), q_of(p_hi)


# --------------------------------------------------------------------------
# Variances
# --------------------------------------------------------------------------


def _domain_kind(param: PopParam, categorical: bool, x: object) -> str:
    if param == PopParam.MEDIAN:
        raise NotImplementedError(
            "A median is estimated for the whole sample only, not by domain: estimate it without domains."
        )
    if categorical:
        # Each estimate gets the scores of its own kind: shares, counts, or
        # category counts over the total of x.
        kind = "count" if param == PopParam.TOTAL else "ratio_share" if param == PopParam.RATIO else "share"
    else:
        if param == PopParam.MEAN:
            kind = "mean"
        elif param == PopParam.TOTAL:
            kind = "total"
        elif param == PopParam.RATIO:
            kind = "ratio"
        else:
            raise ValueError("Parameter " + str(param) + " not valid!")
    if kind in ("ratio", "ratio_share") and x is None:
        raise ValueError("x required for RATIO")
    return kind


def _fused(
    *,
    kind: str,
    y: np.ndarray,
    wgt: np.ndarray,
    x: Array | None,
    dcodes: np.ndarray | None,
    n_domains: int,
    design: dict[str, Any],
    whole_sample: bool,
    want_srs: bool,
    categories: tuple[Any, ...] | None = None,
    kept: np.ndarray | None = None,
) -> tuple[DomainKernelResult, list[Any]]:
    """One call of the fused kernel; returns its result and the category list.

    The arrays go through the Taylor requests' one preparation step
    (`taylor_request`): the design's codes, values, category keys and domain
    codes as the kernel reads them. With ``kept`` (one bool per row of the
    design) the values, weights and domains hold the rows kept, read as
    every request reads them (see `taylor_request`).
    """
    n = wgt.shape[0] if kept is None else kept.shape[0]
    cats: list[Any] = []
    cat = cat_map = yv = None
    n_cat = 1
    if kind in ("share", "count", "ratio_share"):
        if categories is None:
            categories = _category_keys(y, 1, True)
        if len(categories) == 3:  # raw keys and the category of each key
            cat, cat_map, cats = categories
        else:
            cat, cats = categories
        n_cat = len(cats)
    else:
        yv = y
    if whole_sample != (dcodes is None):
        raise ValueError("a whole-sample call has no domain codes, and a call by domain has them.")
    req = taylor_request(
        kind,
        wgt,
        TaylorDesign.from_codes(n, design),
        y=yv,
        x=x if kind in ("ratio", "ratio_share") else None,
        cat=cat,
        cat_map=cat_map,
        n_cat=n_cat,
        domain=dcodes,
        n_domains=n_domains,
        kept=kept,
    )
    return kernel_result(req, deff=want_srs), cats


def _variances(cov: Any) -> np.ndarray:
    """The variances of a kernel's covariance, as every Taylor road reads them
    (from the score rows, before the full matrix is formed)."""
    return cov.diag() if isinstance(cov, LazyCov) else np.diag(np.asarray(cov, dtype=np.float64)).copy()


def _standard_errors(cov: Any) -> np.ndarray | None:
    """The standard errors of a kernel's covariance where it holds estimates
    scaled (read from the scaled sums, see ``LazyCov.se``); else None: the
    square roots of the variances."""
    return cov.se() if isinstance(cov, LazyCov) and cov.scaled else None


def _design_units(
    st_codes: np.ndarray | None, n_strata: int, psu_codes: np.ndarray | None, n_psu: int
) -> tuple[np.ndarray, np.ndarray] | None:
    """The design index of a sample: one int32 id per row for its (stratum, PSU)
    pair, units numbered stratum by stratum, and the stratum code of each unit.
    None without PSU codes (rows act as PSUs) or beyond the int32 range."""
    if psu_codes is None or n_psu < 1:
        return None
    psu = np.asarray(psu_codes, dtype=np.int64)
    n = psu.shape[0]
    if st_codes is None:
        key, n_strata = psu, 1
    else:
        key = np.asarray(st_codes, dtype=np.int64) * n_psu + psu
    cap = max(n_strata, 1) * n_psu
    if n and cap <= 4 * n + 1024:
        _, _, present = _native.int_levels(np.ascontiguousarray(key), cap)
    else:
        present = None
    if present is not None:
        present = present.astype(bool)
        uniq = np.flatnonzero(present)
        lut = np.cumsum(present, dtype=np.int64) - 1
        unit = lut[key]
    else:
        uniq, unit = np.unique(key, return_inverse=True)
    if uniq.size >= 2**31:
        return None
    return np.ascontiguousarray(unit, dtype=CODE_DTYPE), np.ascontiguousarray(uniq // n_psu, dtype=CODE_DTYPE)


# --------------------------------------------------------------------------
# Degrees of freedom
# --------------------------------------------------------------------------


def _labelled_decision(
    *,
    wgt: FloatArray,
    stratum: Array | None = None,
    psu: Array | None = None,
    kept: np.ndarray | None = None,
) -> DfDecision:
    """The one decision of the degrees of freedom (`decide`) for a design given
    by its labels (rows act as PSUs without PSU labels; no strata: one
    stratum); ``wgt`` holds the weights of every row, or of the ``kept`` rows."""
    n = int(np.shape(wgt)[0]) if kept is None else int(np.shape(kept)[0])
    kw: dict[str, Any] = {}
    if stratum is not None:
        codes, labels = _design_codes("stratum", stratum, n, "have one label per weight")
        kw.update(stratum=codes, n_strata=len(labels))
    if psu is not None:
        codes, labels = _design_codes("psu", psu, n, "have one label per weight")
        kw.update(psu=codes, n_psu=len(labels))
    return decide(TaylorDesign.from_codes(n, kw), np.asarray(wgt, dtype=np.float64), kept)


# --------------------------------------------------------------------------
# Result rows
# --------------------------------------------------------------------------


def _estimate_taylor_no_domain(
    *,
    param: PopParam,
    y_name: str,
    x_name: str | None,
    estimate: EstimateInput,
    variance: EstimateInput,
    variance_srswor_normalized: EstimateInput | None,
    t_quantile: float,
    q_method: QuantileMethod,
    as_factor: bool,
    raw_y: np.ndarray | None = None,
    raw_w: np.ndarray | None = None,
    med_se_p: float | None = None,
    p_target: float | None = None,
    standard_error: EstimateInput | None = None,
) -> list[dict[Any, Any]]:
    """The result rows of one estimate, or one per category (``estimate`` and
    ``variance`` mappings); ``standard_error``, when given (in the same form),
    holds the standard errors as the kernel's scaled sums give them."""
    is_prop = param == PopParam.PROP or (bool(as_factor) and param == PopParam.MEAN)

    def _to_float(x: object) -> float:
        if isinstance(x, np.ndarray) and x.size == 1:
            return float(x.reshape(-1)[0])
        # float() takes any number and refuses a mapping or a longer array with TypeError
        return float(cast(SupportsFloat, x))

    def _row(
        level: Category | None,
        est_f: float,
        var_f: float,
        is_prop: bool,
        var_srs: float | None,
        se_f: float | None = None,
    ) -> dict[Any, Any]:
        if param == PopParam.MEDIAN and raw_y is not None:
            var = scaled_sums.nonnegative(float(var_f))
            se = math.sqrt(var)
            p0 = 0.5 if p_target is None else p_target
            se_p = float(med_se_p) if med_se_p else 0.0
            try:
                if raw_w is None:
                    raise ValueError("no weights to read the limits from")
                lci, uci = _rstyle_quantile_ci_from_p(
                    y=raw_y, w=raw_w, p0=p0, se_p=se_p, tcrit=t_quantile, q_method=q_method
                )
            except Exception:  # noqa: BLE001 - limits that cannot be read back fall to the symmetric interval
                lci, uci = est_f - t_quantile * se, est_f + t_quantile * se
            cv = se / est_f if est_f != 0 else float("inf")
            deff = var / var_srs if (var_srs is not None and var_srs > 0) else None
        else:
            # the numbers every Taylor row is made of (shared with the namespace's rows)
            se, cv, lci, uci, deff = estimate_numbers(est_f, var_f, t_quantile, logit=is_prop, var_srs=var_srs, se=se_f)
        return {
            "by": None,
            "by_level": None,
            "y": y_name,
            "y_level": level,
            "x": x_name,
            "x_level": None,
            "est": est_f,
            "se": se,
            "cv": cv,
            "lci": float(lci),
            "uci": float(uci),
            "deff": deff,
        }

    rows: list[dict[Any, Any]] = []
    if isinstance(estimate, dict) and isinstance(variance, dict):
        for key, v in variance.items():
            est_f = _to_float(estimate.get(key, 0))
            var_f = _to_float(v)
            if isinstance(variance_srswor_normalized, dict):
                srs_v = variance_srswor_normalized.get(key)
                var_srs = _to_float(srs_v) if srs_v is not None else None
            else:
                var_srs = None
            se_f = _to_float(standard_error[key]) if isinstance(standard_error, dict) else None
            rows.append(_row(key, est_f, var_f, is_prop, var_srs, se_f))
        return rows
    est_f = _to_float(estimate)
    var_f = _to_float(variance)
    var_srs = _to_float(variance_srswor_normalized) if variance_srswor_normalized is not None else None
    se_f = _to_float(standard_error) if standard_error is not None else None
    rows.append(_row(None, est_f, var_f, is_prop, var_srs, se_f))
    return rows


# --------------------------------------------------------------------------
# Entry point
# --------------------------------------------------------------------------


def _text_labels(arr: Array | None) -> Array | None:
    if arr is not None and arr.dtype == object:
        return np.asarray(arr).astype(str)
    return arr


@dataclass(frozen=True)
class _Call:
    """One call of the entry point, its labels turned into text and its arrays read."""

    param: PopParam
    y: np.ndarray
    y_name: str
    w: np.ndarray
    x: Array | None
    x_name: str | None
    stratum: Array | None
    psu: Array | None
    ssu: Array | None
    deff: bool
    fpc: FpcSpec
    fpc_stage2: FpcSpec
    q_method: QuantileMethod | None
    as_factor: bool
    alpha: float
    # the rows kept (one bool per row of the design; None: all): y, w, x and
    # the domains hold those rows, the design every row
    kept: np.ndarray | None = None

    @property
    def n_design(self) -> int:
        """The rows of the design."""
        return int(self.w.shape[0] if self.kept is None else self.kept.shape[0])

    @property
    def categorical(self) -> bool:
        return _is_categorical(self.param, self.as_factor)

    @property
    def fused(self) -> bool:
        """Whether the one-pass kernel takes the call (every parameter but the median, of one column)."""
        return self.y.ndim == 1 and self.param in (PopParam.MEAN, PopParam.TOTAL, PopParam.PROP, PopParam.RATIO)

    def df(self) -> int:
        """The design degrees of freedom of the rows read (`decide`; the fused
        core's result carries the same count)."""
        return decide(TaylorDesign.from_codes(self.n_design, _call_design(self)), self.w, self.kept).counted.count

    def rows(
        self,
        t: float,
        estimate: EstimateInput,
        variance: EstimateInput,
        srs: EstimateInput | None = None,
        se: EstimateInput | None = None,
    ) -> list[dict[Any, Any]]:
        """The result rows of one estimate (or one per category) at t quantile ``t``."""
        return _estimate_taylor_no_domain(
            param=self.param,
            y_name=self.y_name,
            x_name=self.x_name,
            estimate=estimate,
            variance=variance,
            variance_srswor_normalized=srs,
            t_quantile=t,
            q_method=self.q_method if self.q_method is not None else QuantileMethod.MIDDLE,
            as_factor=self.as_factor,
            p_target=0.5 if self.param == PopParam.MEDIAN else None,
            standard_error=se,
        )


def _estimate_taylor(
    *,
    param: PopParam,
    y: Array,
    y_name: str,
    wgt: FloatArray,
    x: Array | None = None,
    x_name: str | None = None,
    stratum: Array | None = None,
    psu: Array | None = None,
    ssu: Array | None = None,
    by: Array | None = None,
    by_name: str | list[str] | None = None,
    deff: bool = False,
    fpc: dict[Category, Number] | Number = 1,
    fpc_stage2: dict[Category, Number] | Number = 1,
    q_method: QuantileMethod | None = None,
    as_factor: bool = False,
    alpha: float = 0.05,
    kept: np.ndarray | None = None,
) -> tuple[list[ParamEst], FloatArray]:
    call = _Call(
        param=param,
        y=np.asarray(y),
        y_name=y_name,
        w=np.asarray(wgt, dtype=np.float64),
        x=x,
        x_name=x_name,
        stratum=_text_labels(stratum),
        psu=_text_labels(psu),
        ssu=ssu,
        deff=deff,
        fpc=fpc,
        fpc_stage2=fpc_stage2,
        q_method=q_method,
        as_factor=as_factor,
        alpha=alpha,
        kept=None if kept is None else np.ascontiguousarray(kept, dtype=bool),
    )
    by = _text_labels(by)
    if call.kept is not None and not call.fused:
        raise ValueError("Parameter not valid!" if call.y.ndim == 1 else "y must be one-dimensional.")
    if param == PopParam.MEDIAN and by is None and not call.categorical and call.y.ndim == 1:
        return _median_whole_sample(
            y=call.y,
            y_name=y_name,
            x_name=x_name,
            wgt=call.w,
            stratum=call.stratum,
            psu=call.psu,
            ssu=ssu,
            fpc=fpc,
            fpc_stage2=fpc_stage2,
            q_method=q_method,
            alpha=alpha,
        )
    if by is None:
        rows, covariance = _whole_sample_rows(call)
    else:
        rows, covariance = _domain_rows(call, np.asarray(by), by_name)
    return [ParamEst(**r) for r in rows], np.asarray(covariance, dtype=np.float64)


def _whole_sample_rows(call: _Call) -> tuple[list[dict[Any, Any]], Any]:
    """The rows and covariance of a call without domains."""
    if not call.fused:
        # The kernel takes every parameter but the median, whose whole-sample
        # road is in the entry point: what is left is the median of a
        # categorical column.
        df = call.df()
        if call.param != PopParam.MEDIAN:
            raise ValueError("Parameter not valid!" if call.y.ndim == 1 else "y must be one-dimensional.")
        median, variance, covariance = _categorical_median(call.y, call.w, call.q_method)
        return call.rows(_t_quantile(df, call.alpha), median, variance), covariance
    # One pass of the compiled core gives the estimates with their variances;
    # its own sums tell when the sample is not estimable.
    cat_info = _category_keys(call.y, 1, True) if call.categorical else None
    kind = _domain_kind(call.param, call.categorical, call.x)
    res, cats = _fused(
        kind=kind,
        y=call.y,
        wgt=call.w,
        x=call.x,
        dcodes=None,
        n_domains=1,
        design=_call_design(call),
        whole_sample=True,
        want_srs=call.deff,
        categories=cat_info,
        kept=call.kept,
    )
    est = _whole_sample_estimates(call.param, kind, res, cats if call.categorical else None)
    diag, ses = _variances(res.cov), _standard_errors(res.cov)
    covariance = np.asarray(res.cov, dtype=np.float64)
    t = _t_quantile(res.df, call.alpha)
    srs = res.srs if res.srs is not None else np.zeros((1, 0))
    if not call.categorical:
        var_srs = float(srs[0, 0]) if call.deff else None
        return call.rows(t, est, float(diag[0]), var_srs, None if ses is None else float(ses[0])), covariance
    if not cats:
        covariance = np.zeros((0, 0))
    var = {c: float(diag[j]) for j, c in enumerate(cats)}
    by_cat = None
    if call.deff and call.y.shape[0] >= 2:
        by_cat = {c: float(srs[0, j]) for j, c in enumerate(cats)}
    se = None if ses is None else {c: float(ses[j]) for j, c in enumerate(cats)}
    return call.rows(t, est, var, by_cat, se), covariance


def _domain_rows(call: _Call, by: np.ndarray, by_name: str | list[str] | None) -> tuple[list[dict[Any, Any]], Any]:
    """The rows (domain by domain) and covariance of a call by domain."""
    if not call.fused:
        # Only the one-pass kernel estimates by domain: a median (or any
        # other parameter it does not take) is refused here.
        call.df()
        _domain_kind(call.param, call.categorical, call.x)
        if call.param not in (PopParam.MEAN, PopParam.TOTAL, PopParam.PROP, PopParam.RATIO):
            raise ValueError("Parameter not valid!")
        raise ValueError("y must be one-dimensional to be estimated by domain.")
    dom = _by_domain_fused(
        param=call.param,
        y=call.y,
        wgt=call.w,
        x=call.x,
        by=by,
        stratum=call.stratum,
        psu=call.psu,
        ssu=call.ssu,
        fpc=call.fpc,
        fpc_stage2=call.fpc_stage2,
        as_factor=call.as_factor,
        deff=call.deff,
        kept=call.kept,
    )
    t = _t_quantile(dom.df if dom.df is not None else call.df(), call.alpha)
    rows: list[dict[Any, Any]] = []
    for d, v in dom.var.items():
        srs = dom.srs[d] if isinstance(dom.srs, dict) and dom.srs else None
        entries = call.rows(t, dom.est[d], v, srs, dom.se.get(d) if dom.se is not None else None)
        level = d.tolist() if isinstance(d, np.generic) else d
        for e in entries:
            e["by"] = by_name
            e["by_level"] = level
        rows.extend(entries)
    return rows, dom.cov


def _call_design(call: _Call) -> dict[str, Any]:
    return _design_kwargs(
        n=call.n_design,
        stratum=call.stratum,
        psu=call.psu,
        ssu=call.ssu,
        fpc=call.fpc,
        fpc_stage2=call.fpc_stage2,
        name="y",
    )


def _categorical_median(
    y: np.ndarray, wgt: np.ndarray, q_method: QuantileMethod | None
) -> tuple[DomainScalarMap, DomainScalarMap, FloatArray]:
    """The median of a categorical column's indicator: defined for one category
    only (its indicator is 1 on every row, a median of 1 with no variance)."""
    if q_method is None:
        raise ValueError("q_method required for MEDIAN.")
    if y.ndim != 1:
        raise ValueError("y must be one-dimensional.")
    _codes, cats = _category_codes(y, 1, True)
    if len(cats) != 1:
        raise ValueError("MEDIAN requires a single target variable (not categorical).")
    with np.errstate(over="ignore"):  # a total beyond the largest number keeps its sign
        positive = float(np.sum(wgt)) > 0.0
    if not positive:
        raise ValueError("Weights must sum to a positive value.")
    (cat,) = cats
    return {cat: 1.0}, {cat: 0.0}, np.zeros((1, 1))


def _median_whole_sample(
    *,
    y: np.ndarray,
    y_name: str,
    x_name: str | None,
    wgt: np.ndarray,
    stratum: Array | None,
    psu: Array | None,
    ssu: Array | None,
    fpc: FpcSpec,
    fpc_stage2: FpcSpec,
    q_method: QuantileMethod | None,
    alpha: float,
) -> tuple[list[ParamEst], FloatArray]:
    """The whole-sample median in one call of the compiled core.

    The core reads the median under ``q_method``, its variance by Woodruff's
    method (the interval of the share above the median, at the 0.975 quantile
    of t) and its limits (the interval of the share strictly below the linearly
    interpolated median, at 1 - alpha/2, read back by interpolation), sorting
    at most the bucket of values around each share it reads.
    """
    if q_method is None:
        raise ValueError("q_method required for MEDIAN.")
    yf = np.ascontiguousarray(y, dtype=np.float64)
    n = yf.shape[0]
    if wgt.shape[0] != n:
        raise ValueError("wgt must have one weight per value of y.")
    design = _design_kwargs(n=n, stratum=stratum, psu=psu, ssu=ssu, fpc=fpc, fpc_stage2=fpc_stage2, name="y")
    # the PSUs that hold a row of weight, less their strata (as every request counts them)
    df = decide(TaylorDesign.from_codes(n, design), wgt).counted.count if n else 0
    return _median_row(yf, wgt, design, int(df), y_name, x_name, q_method, alpha)


def median_on_design(
    *,
    y: np.ndarray,
    y_name: str,
    wgt: np.ndarray,
    design: TaylorDesign,
    df: int,
    q_method: QuantileMethod,
    alpha: float,
) -> tuple[list[ParamEst], FloatArray]:
    """The whole-sample median of `_median_whole_sample` on a design the kernel
    reads as it is (the sample's design index, unit ids and their strata), with
    the design's degrees of freedom `df`."""
    yf = np.ascontiguousarray(y, dtype=np.float64)
    if wgt.shape[0] != yf.shape[0]:
        raise ValueError("wgt must have one weight per value of y.")
    return _median_row(yf, wgt, design.kernel_args(), df, y_name, None, q_method, alpha)


_WINDOW_REACH = 0.002


def _window_reads(shares: tuple[float, ...]) -> tuple[list[float], list[int]]:
    """The shares and rules of the quantiles that end the window of each share
    of ``shares`` (see `_window_read`): its share less the reach (lower) and
    plus the reach (higher)."""
    ps = [q for p in shares for q in (max(p - _WINDOW_REACH, 0.0), min(p + _WINDOW_REACH, 1.0))]
    rules = [_rule_code(QuantileMethod.LOWER), _rule_code(QuantileMethod.HIGHER)] * len(shares)
    return ps, rules


def _limit_shares(se_b: float, tcrit: float) -> tuple[float, float]:
    """The shares at which `_interpolated_limits` reads the limits."""
    lo, hi = 0.5 - tcrit * se_b, 0.5 + tcrit * se_b
    return (lo if lo > 0.0 else 0.0, hi if hi < 1.0 else 1.0)


def _window_read(yf: np.ndarray, wf: np.ndarray, total: float, p: float, ends: tuple[float, float]) -> float | None:
    """The read of `_rstyle_quantile_ci_from_p` at share ``p``, from the rows
    whose values lie near its quantile only, between ``ends`` (the quantiles
    at shares ``p`` less and plus a reach: `_window_ends`; whole ties kept
    together, the weight below them added in): None where the window cannot
    tell (its ends reached without the smallest or largest value in it)."""
    lo, hi = ends
    if not (math.isfinite(lo) and math.isfinite(hi)):
        return None
    # the rows inside the window, the weights of those below it, the rows above it (one pass)
    y_in, w_in, w_under, over = _native.window_rows(yf, wf, lo, hi)
    return _read_window(y_in, w_in, float(np.sum(w_under)), bool(w_under.shape[0]), over, total, p)


def _read_window(
    y_in: np.ndarray, w_in: np.ndarray, under: float, any_under: bool, over: int, total: float, p: float
) -> float | None:
    """`_window_read` from the rows of its window (``y_in``, ``w_in``, in row
    order), the weight ``under`` it (``any_under``: some row lies under it)
    and the count of rows ``over`` it."""
    if not y_in.shape[0]:
        return None
    if np.isfinite(y_in).all() and np.isfinite(w_in).all():  # read in the core, as `_sorted_window_read` reads it
        told, read = _native.window_read(y_in, w_in, under, any_under, over, total, p)
        return read if told else None
    return _sorted_window_read(y_in, w_in, under, any_under, over, total, p)


def _sorted_window_read(
    y_in: np.ndarray, w_in: np.ndarray, under: float, any_under: bool, over: int, total: float, p: float
) -> float | None:
    """`_read_window` off the rows of the window sorted (`_sorted_running_weights`)."""
    _order, ys, _ws, run = _sorted_running_weights(y_in, w_in)
    cdf = (under + run) / total
    n = ys.shape[0]
    if p <= cdf[0]:
        return float(ys[0]) if not any_under else None
    if p >= cdf[n - 1]:
        return float(ys[n - 1]) if not over else None
    idx = int(np.searchsorted(cdf, p, side="right"))
    x0, x1 = float(cdf[idx - 1]), float(cdf[idx])
    y0, y1 = float(ys[idx - 1]), float(ys[idx])
    if p == x0:
        return y0
    wlin = (p - x0) / (x1 - x0)
    return (1.0 - wlin) * y0 + wlin * y1


def _kept_window_reads(
    dist: _native.KeptRowsDistribution, total: float, shares: Sequence[float], ends: Sequence[tuple[float, float]]
) -> list[float | None]:
    """`_window_read` of the rows kept of ``dist`` at each share (between the
    ends of its window), every window read in one pass through the mask."""
    reads: list[float | None] = [None] * len(shares)
    at = [j for j, (lo, hi) in enumerate(ends) if math.isfinite(lo) and math.isfinite(hi)]
    if not at:
        return reads
    lows = np.array([ends[j][0] for j in at], dtype=np.float64)
    highs = np.array([ends[j][1] for j in at], dtype=np.float64)
    for j, (y_in, w_in, under, under_rows, over) in zip(at, dist.windows(lows, highs)):
        reads[j] = _read_window(y_in, w_in, under, bool(under_rows), over, total, shares[j])
    return reads


def _interpolated_limits(
    yf: np.ndarray,
    wf: np.ndarray,
    se_b: float,
    tcrit: float,
    q_method: QuantileMethod,
    ends: list[tuple[float, float]] | None = None,
) -> tuple[float, float]:
    """`_rstyle_quantile_ci_from_p` at 1/2 with ``se_b``: each limit read from
    the rows near it (`_window_read`, between the ``ends`` of its window, the
    quantiles `_window_reads` names; None: read here), every row sorted only
    where a window cannot tell."""
    total = float(np.sum(wf))
    shares = _limit_shares(se_b, tcrit)
    if ends is None:
        q = _quantiles(yf, wf, *_window_reads(shares))
        ends = [(q[0], q[1]), (q[2], q[3])]
    reads = [_window_read(yf, wf, total, p, e) for p, e in zip(shares, ends)]
    if reads[0] is None or reads[1] is None:
        return _rstyle_quantile_ci_from_p(yf, wf, 0.5, se_b, tcrit, q_method)
    return reads[0], reads[1]


def _quantiles(yf: np.ndarray, wf: np.ndarray, shares: Sequence[float], rules: Sequence[int]) -> list[float]:
    """Quantiles (each share under its rule) from one placing of the rows."""
    reads = _native.weighted_quantiles(yf, wf, np.array(shares, dtype=np.float64), np.array(rules, dtype=np.int64))
    return [float(q) for q in reads.tolist()]


def median_of_kept_rows(**request: Any) -> tuple[list[ParamEst], FloatArray, int]:
    """`_median_of_kept_rows`; an array it cannot make is refused as `NotEnoughMemoryError`."""
    what = f"the median of {request.get('y_name')!r} over {np.shape(request.get('kept'))[0]:,} rows"
    with memory_refusal(param="drop_nulls", value=True, what=what):
        return _median_of_kept_rows(**request)


def _median_of_kept_rows(
    *,
    y: np.ndarray,
    y_name: str,
    wgt: np.ndarray,
    design: TaylorDesign,
    kept: np.ndarray,
    q_method: QuantileMethod,
    alpha: float,
    df: int | None = None,
    refuse: Callable[[], None] | None = None,
) -> tuple[list[ParamEst], FloatArray, int]:
    """The whole-sample median of the rows where ``kept`` is true, read as
    `median_on_design` reads it: the median under ``q_method`` from the rows
    kept, its Woodruff variance and its limits from the shares' variances.
    ``y`` and ``wgt`` hold every row of ``design`` (what the rows left out
    hold is never read): every read of the distribution, its sums, the scores
    and the shares' variances read the rows kept through the mask. The rows
    left out stay in the design with zero scores (the domain variance of the
    shares, as R's ``na.rm=TRUE``), and the degrees of freedom are those of
    the rows kept (returned third; ``df`` where the caller counted them).
    ``refuse``, where given, is called when a row kept holds a value or a
    weight that is not a finite number (told by the pass that places the rows
    in buckets), before anything is read off them."""
    yf = np.ascontiguousarray(y, dtype=np.float64)
    wf = np.ascontiguousarray(wgt, dtype=np.float64)
    keep = np.ascontiguousarray(kept, dtype=bool)
    if wf.shape[0] != yf.shape[0] or keep.shape[0] != yf.shape[0]:
        raise ValueError("wgt and kept must hold one entry per value of y.")
    if df is None:
        df = kept_design_df(design, keep, wf).count
    df_eff = max(df, 1)
    zcrit = t_ppf(0.975, df_eff)
    tcrit = _t_quantile(df_eff, alpha)
    dist = _native.kept_rows_distribution(yf, wf, keep)
    if refuse is not None and not dist.finite:
        refuse()
    rule = _rule_code(q_method)

    def quantiles(shares: Sequence[float], rules: Sequence[int]) -> list[float]:
        reads = dist.quantiles(np.array(shares, dtype=np.float64), np.array(rules, dtype=np.int64))
        return [float(q) for q in reads.tolist()]

    # the median and (the share strictly below it) the linearly interpolated median
    est, qhat = quantiles((0.5, 0.5), (rule, _rule_code(QuantileMethod.LINEAR)))
    # the weights' total and the weight below the interpolated median, in one pass
    total, below = dist.weight_sums(qhat)
    if not total > 0.0:
        raise ValueError("Weights must sum to a positive value.")
    share_below = below / total
    # the shares' scores read as every estimate reads the rows kept (the
    # others weigh 0 and stay in the design); one request, its values read
    # afresh for the second share. Each share's scores of every row (those
    # of the rows left out are not read) are written where the last ones
    # were, once the kernel has read those.
    above = dist.share_score(True, est, 0.0)
    share_request = taylor_request(
        "total", wf, design, y=above, kept=keep, kept_df=df, floats_per_row=True, codes_per_row=True
    )

    def share_variance(values: np.ndarray) -> float:
        res = run_taylor(dataclasses.replace(share_request, y=values))
        return float(res.var[0]) / (total * total)

    var_p = share_variance(above)
    if not math.isfinite(var_p) or var_p < 0:
        var_p = 0.0
    se_p = math.sqrt(var_p)
    p_lo, p_hi = max(0.5 - zcrit * se_p, 0.0), min(0.5 + zcrit * se_p, 1.0)
    var_b = share_variance(dist.share_score(False, qhat, share_below))
    se_b = math.sqrt(var_b) if var_b >= 0 else math.nan
    # the quantiles at the share's limits and at the ends of the limits' windows, from one placing
    shares = _limit_shares(se_b, tcrit)
    window_ps, window_rules = _window_reads(shares)
    q_lo, q_hi, *ends = quantiles([p_lo, p_hi, *window_ps], [rule, rule, *window_rules])
    width = q_hi - q_lo
    se = (q_hi / 2 - q_lo / 2) / zcrit if math.isinf(width) else width / (2.0 * zcrit)
    reads = _kept_window_reads(dist, total, shares, [(ends[0], ends[1]), (ends[2], ends[3])])
    if reads[0] is None or reads[1] is None:
        lci, uci = _rstyle_quantile_ci_from_p(yf[keep], wf[keep], 0.5, se_b, tcrit, q_method)
    else:
        lci, uci = reads[0], reads[1]
    row = ParamEst(
        y=y_name,
        est=est,
        se=abs(se),
        cv=abs(se) / est if est != 0 else float("inf"),
        lci=lci,
        uci=uci,
        deff=None,
    )
    return [row], np.array([[se * se]], dtype=np.float64), df


def categorical_median_rows(
    *, y: np.ndarray, y_name: str, wgt: np.ndarray, df: int, q_method: QuantileMethod, alpha: float
) -> tuple[list[ParamEst], FloatArray]:
    """The median of a categorical column (``as_factor``): defined for a column
    of one category only (its indicator is 1 on every row), with no variance."""
    est, var, cov = _categorical_median(y, wgt, q_method)
    rows = _estimate_taylor_no_domain(
        param=PopParam.MEDIAN,
        y_name=y_name,
        x_name=None,
        estimate=est,
        variance=var,
        variance_srswor_normalized=None,
        t_quantile=_t_quantile(df, alpha),
        q_method=q_method,
        as_factor=True,
        p_target=0.5,
    )
    return [ParamEst(**r) for r in rows], cov


def _median_row(
    yf: np.ndarray,
    wgt: np.ndarray,
    design: Mapping[str, Any],
    df: int,
    y_name: str,
    x_name: str | None,
    q_method: QuantileMethod,
    alpha: float,
) -> tuple[list[ParamEst], FloatArray]:
    """The median's row from one kernel call over `design` (keyword codes as the kernel takes them)."""
    df_eff = max(int(df), 1)
    zcrit = t_ppf(0.975, df_eff)
    tcrit = _t_quantile(df_eff, alpha)
    res = _native.median_taylor(
        yf, np.ascontiguousarray(wgt, dtype=np.float64), _rule_code(q_method), zcrit, tcrit, **design
    )
    if not res.positive_total:
        refuse_without_weight(wgt)
        raise ValueError("Weights must sum to a positive value.")
    est = res.est
    var = res.var
    var = scaled_sums.nonnegative(float(var))
    se = math.sqrt(var)
    if var == 0.0 or math.isinf(var) or var < sys.float_info.min:
        # a variance beyond the doubles' range: the root as read before squaring
        se = abs(res.se)
    lci, uci = res.lci, res.uci
    if single_unit(len(wgt), design):
        var = se = lci = uci = math.nan
    row: dict[str, Any] = {
        "by": None,
        "by_level": None,
        "y": y_name,
        "y_level": None,
        "x": x_name,
        "x_level": None,
        "est": est,
        "se": se,
        "cv": se / est if est != 0 else float("inf"),
        "lci": lci,
        "uci": uci,
        "deff": None,
    }
    return [ParamEst(**row)], np.array([[res.var if not math.isnan(var) else var]], dtype=np.float64)


def _whole_sample_estimates(
    param: PopParam,  # noqa: ARG001 - one signature for every result kind
    kind: str,
    res: DomainKernelResult,
    cats: list[Any] | None,
) -> Number | DomainScalarMap:
    """The whole sample's estimates from the fused kernel's result: one number,
    or one per category. ZeroDivisionError when the weights sum to zero (means
    and shares) or the weighted total of x does (ratios)."""
    if cats is not None and not cats:
        return {}
    if kind in ("ratio", "ratio_share"):
        if float(res.xsum[0]) == 0.0:
            raise ZeroDivisionError("Weighted sum of x is zero in ratio estimation.")
    elif kind in ("mean", "share") and float(res.wsum[0]) == 0.0:
        raise ZeroDivisionError("Sum of weights is zero.")
    est = res.est
    if cats is None:
        return float(est[0, 0])
    return {c: float(est[0, j]) for j, c in enumerate(cats)}


class _DomainEstimates(NamedTuple):
    """Every domain's estimates, variances, comparators (None without design
    effects) and standard errors (None: the square roots of the variances),
    keyed by domain value, their covariance and the design degrees of
    freedom (None: none counted)."""

    est: dict[Any, Any]
    var: dict[Any, Any]
    cov: FloatArray
    srs: dict[Any, Any] | None
    df: int | None
    se: dict[Any, Any] | None = None


def _by_domain_fused(
    *,
    param: PopParam,
    y: np.ndarray,
    wgt: np.ndarray,
    x: Array | None,
    by: Array,
    stratum: Array | None,
    psu: Array | None,
    ssu: Array | None,
    fpc: FpcSpec,
    fpc_stage2: FpcSpec,
    as_factor: bool,
    deff: bool,
    kept: np.ndarray | None = None,
) -> _DomainEstimates:
    """Point estimates, variances, covariance and comparators of every domain in one core call
    (with ``kept``, of the rows kept: see `_fused`)."""
    d = as_1d(a=np.asarray(by), name="domain")
    if len(d) != len(y):
        raise ValueError("domain must be the same length as y.")
    categorical = _is_categorical(param, as_factor)
    if param == PopParam.RATIO:
        assert x is not None
    n = wgt.shape[0]
    if n == 0:
        return _DomainEstimates({}, {}, np.zeros((0, 0)), ({} if deff else None), None)
    dcodes, uniq = _codes(d)
    keys = uniq.tolist()
    G = len(keys)
    kind = _domain_kind(param, categorical, x)
    n_design = n if kept is None else kept.shape[0]
    design = _design_kwargs(n=n_design, stratum=stratum, psu=psu, ssu=ssu, fpc=fpc, fpc_stage2=fpc_stage2, name="y")
    cat_info = _category_keys(y, 1, True) if categorical else None
    res, cats = _fused(
        kind=kind,
        y=y,
        wgt=wgt,
        x=x,
        dcodes=dcodes,
        n_domains=G,
        design=design,
        whole_sample=False,
        want_srs=deff,
        categories=cat_info,
        kept=kept,
    )
    wsum, xsum = res.wsum, res.xsum
    if kind in ("ratio", "ratio_share") and np.any((wsum > 0) & (xsum == 0)):
        raise ZeroDivisionError("Weighted sum of x is zero in ratio estimation.")
    diag, ses = _variances(res.cov), _standard_errors(res.cov)
    cov = np.asarray(res.cov, dtype=np.float64)
    per = None if not categorical else cats
    k = len(cats) if categorical else 1
    # a total over a domain whose rows all weigh 0 is 0 (the kernel's sum)
    ok = (wsum > 0) | ((wsum == 0) if kind in ("total", "count") else False)
    est_dom = _per_domain(res.est, keys, per, ok)
    var_dom = _per_domain(diag.reshape(G, k), keys, per, ok)
    se_dom = None if ses is None else _per_domain(ses.reshape(G, k), keys, per, ok)
    # the kernel gives the comparators when asked for them
    var_srs = {}
    if deff and n >= 2 and res.srs is not None:
        var_srs = _per_domain(res.srs, keys, per, None)
    if categorical and not cats:
        cov = np.zeros((0, 0))
    return _DomainEstimates(est_dom, var_dom, cov, (var_srs if deff else None), int(res.df), se_dom)


def _per_domain(values: np.ndarray, keys: list[Any], cats: list[Any] | None, ok: np.ndarray | None) -> dict[Any, Any]:
    """Per domain key, its number (``cats`` None) or its numbers per category,
    from a domains x categories array; NaN for a domain where ``ok`` is false."""
    nan = float("nan")
    out: dict[Any, Any] = {}
    for g, key in enumerate(keys):
        good = ok is None or bool(ok[g])
        if cats is None:
            out[key] = float(values[g, 0]) if good else nan
        else:
            out[key] = {c: (float(values[g, j]) if good else nan) for j, c in enumerate(cats)}
    return out


# The NumPy statements of the Taylor algorithms that no request runs live in
# ``_reference``; they stay importable from here under their names (and so
# does SciPy's t as ``student``, loaded only when asked for).
__getattr__ = lazy_names(
    __name__,
    "orvan.engine.estimation._reference",
    (
        "_as_cols",
        "_block_diag",
        "_factorize",
        "_get_point_by",
        "_get_point_no_domain",
        "_get_point_scalar",
        "_get_variance_by",
        "_get_variance_no_domain",
        "_labels1d",
        "_median_se_p",
        "_point_mean",
        "_point_ratio",
        "_point_total",
        "_score_variable",
        "_scores_for_variance",
        "_scores_mean",
        "_scores_ratio",
        "_scores_total",
        "_srs_variance_wor_normalized_weights",
        "student",
        "_sum_by_group_indices",
        "_taylor_variance",
        "_variance_stratum_between_optimized",
        "_variance_within_psu",
        "_weighted_median",
        "_weighted_quantile",
    ),
)


# Public names of the helpers that the Polars plug-in and the namespaces build on.
dummies_and_categories = _get_dummies_and_categories
_domain_kernel = domain_kernel
__all__ = ["LazyCov", "as_covariance", "dummies_and_categories", "domain_kernel"]
