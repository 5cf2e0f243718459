"""Taylor-linearised means, totals, proportions and ratios over Polars frames.

The columns are handed to the native Taylor kernel without copying where they
are Float64 (or Int64 codes) without nulls; the kernel estimates every domain
and category in one call and returns the full covariance of the estimates,
PSUs nested in strata, each stratum scaled by its finite population
correction.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import polars as pl

from orvan.engine.estimation.taylor_request import (
    LazyCov,
    TaylorDesign,
    as_covariance,
    design_effects,
    fpc_factors,
)

from ._columns import (
    ColumnReader,
    by_columns,
    design_codes,
    domain_codes,
    domain_columns,
    float_column,
    refuse_result_names,
    require_columns,
    warn_estimates_beyond_range,
    warn_missing_domains,
    warn_undefined_estimates,
    warn_variances_beyond_range,
)

__all__ = ["LazyCov", "fpc_factors", "taylor_mean", "taylor_prop", "taylor_ratio", "taylor_total"]


def _frame_domains(frame: pl.DataFrame, by_cols: list[str]) -> tuple[np.ndarray | None, list[Any]]:
    """Domain code per row and the domains' levels."""
    return domain_codes(frame, by_cols) if by_cols else (None, [None])


def _result_frame(
    frame: pl.DataFrame,
    kind: str,
    value_col: str,
    by_cols: list[str],
    dom_levels: list[Any],
    levels: Sequence[Any],
    est: np.ndarray,
    se: np.ndarray,
    var: np.ndarray,
    df: int,
    deffs: np.ndarray | None,
) -> pl.DataFrame:
    """The result frame: domain columns, the level of a proportion, the estimates
    and their variances, degrees of freedom and, when asked for, design effects."""
    n_rows = est.shape[0]
    out: list[pl.Series] = []
    if by_cols:
        per = len(levels) if kind == "prop" else 1
        out += domain_columns(frame, by_cols, dom_levels, per)
    if kind == "prop":
        reps = len(dom_levels) if by_cols else 1
        out.append(pl.Series("level", list(levels) * reps, dtype=frame.schema[value_col]))
    out.append(pl.Series("est", est, dtype=pl.Float64))
    out.append(pl.Series("se", se, dtype=pl.Float64))
    out.append(pl.Series("var", var, dtype=pl.Float64))
    out.append(pl.Series("df", np.full(n_rows, df, dtype=np.int64)))
    if deffs is not None:
        out.append(pl.Series("deff", deffs, dtype=pl.Float64).fill_nan(None))
    return pl.DataFrame(out)


def _taylor(
    frame: pl.DataFrame,
    kind: str,
    value_col: str,
    denominator_col: str | None,
    weight_col: str,
    strata_col: str | None,
    psu_col: str | None,
    by_col: str | Sequence[str] | None,
    fpc: Any,
    deff: bool,
    return_cov: bool,
) -> pl.DataFrame | tuple[pl.DataFrame, Any]:
    """The Taylor estimates of one request, as a result frame."""
    by_cols = by_columns(by_col)
    require_columns(frame, [value_col, denominator_col, weight_col, strata_col, psu_col, *by_cols])
    warn_missing_domains(frame, by_cols)
    refuse_result_names(
        by_cols, (["level"] if kind == "prop" else []) + ["est", "se", "var", "df"] + (["deff"] if deff else [])
    )
    checks = ColumnReader()
    w = checks.add(float_column(frame, weight_col, "weight", check_nan=False), weight_col, "weight")
    v = checks.request(frame, kind, value_col, denominator_col, w)
    design = _frame_design(frame, strata_col, psu_col, fpc)
    dom_codes, dom_levels = _frame_domains(frame, by_cols)
    r = checks.run_taylor(
        kind, v, design, domain=dom_codes if by_cols else None, n_domains=max(len(dom_levels), 1), deff=deff
    )
    est, var, cov = r.est, r.var, r.cov  # the covariance formed in full only when read (see LazyCov)
    # the standard errors and design effects as the kernel's scaled sums give them
    se = r.se if r.se is not None else np.sqrt(var)
    if (kind == "prop" and not v.levels) or (by_cols and not dom_levels):
        est, var, se, cov = est[:0], var[:0], se[:0], np.zeros((0, 0))
    deffs = None
    if deff:
        d = r.deff if r.deff is not None else design_effects(var, r.srs)
        deffs = d[: est.shape[0]] if d is not None else np.full(est.shape[0], np.nan)
    result = _result_frame(frame, kind, value_col, by_cols, dom_levels, v.levels, est, se, var, max(r.df, 1), deffs)
    if r.est_beyond is not None:
        warn_estimates_beyond_range(kind, value_col, denominator_col, result, r.est_beyond[: est.shape[0]], by_cols)
    warn_variances_beyond_range(kind, value_col, denominator_col, result, by_cols)
    if r.undefined is not None:
        warn_undefined_estimates(kind, value_col, denominator_col, result, r.undefined[: est.shape[0]], by_cols)
    if not return_cov:
        return result
    return result, as_covariance(cov)


def _frame_design(frame: pl.DataFrame, strata_col: str | None, psu_col: str | None, fpc: Any) -> TaylorDesign:
    """The design of the frame's rows, coded from its strata and PSU columns."""
    st_codes = psu_codes = None
    n_strata = n_psu = 0
    st_labels = None
    if strata_col is not None:
        st_codes, n_strata, st_labels = design_codes(frame.get_column(strata_col))
    if psu_col is not None:
        psu_codes, n_psu, _ = design_codes(frame.get_column(psu_col))
    fpc_arr = fpc_factors(fpc, n_strata if strata_col is not None else None, st_labels)
    return TaylorDesign(
        n_rows=frame.height, n_strata=n_strata, stratum=st_codes, psu=psu_codes, n_psu=n_psu, fpc=fpc_arr
    )


def taylor_mean(
    frame, *, value_col, weight_col, strata_col=None, psu_col=None, by_col=None, fpc=None, deff=False, return_cov=False
):
    """Taylor-linearised mean of `value_col`, whole-sample or per domain of `by_col`.

    `by_col` is one domain column or a sequence of them (one domain per
    distinct combination). `fpc` is the first-stage correction factor
    (1 - n_h/N_h): one number, or a mapping from stratum label to factor.
    """
    return _taylor(frame, "mean", value_col, None, weight_col, strata_col, psu_col, by_col, fpc, deff, return_cov)


def taylor_total(
    frame, *, value_col, weight_col, strata_col=None, psu_col=None, by_col=None, fpc=None, deff=False, return_cov=False
):
    """Taylor-linearised total of `value_col`, whole-sample or per domain of `by_col`."""
    return _taylor(frame, "total", value_col, None, weight_col, strata_col, psu_col, by_col, fpc, deff, return_cov)


def taylor_prop(
    frame, *, value_col, weight_col, strata_col=None, psu_col=None, by_col=None, fpc=None, deff=False, return_cov=False
):
    """Taylor-linearised proportions of the categories of `value_col` (one row per category).

    Categories are listed in the Taylor engine's order (the category 1 first
    when it occurs, then numbers by value, then texts) and keep the column's type.
    """
    return _taylor(frame, "prop", value_col, None, weight_col, strata_col, psu_col, by_col, fpc, deff, return_cov)


def taylor_ratio(
    frame,
    *,
    numerator_col,
    denominator_col,
    weight_col,
    strata_col=None,
    psu_col=None,
    by_col=None,
    fpc=None,
    deff=False,
    return_cov=False,
):
    """Taylor-linearised ratio of the weighted totals of two columns."""
    return _taylor(
        frame, "ratio", numerator_col, denominator_col, weight_col, strata_col, psu_col, by_col, fpc, deff, return_cov
    )
