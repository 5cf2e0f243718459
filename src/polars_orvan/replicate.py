"""Replicate-weight estimates of means, totals, proportions and ratios over Polars frames.

Every weight column (the full-sample weight, then each replicate) is read once,
in place, by the native core (``orvan.engine.estimation.replicate_totals``);
the replicate rules (coefficients, deviations, covariance) are those of
``orvan.engine.estimation.replicate_rules``, and the covariance comes from the
variance step of ``orvan.engine.estimation.variance``, shared with every
replicate road.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import polars as pl

from orvan.engine.estimation import scaled_sums
from orvan.engine.estimation.replicate_rules import (
    METHOD_NAMES,
    check_rep_coefs,
    method_name,
    replicate_coefficients,
    replicate_deviations,
    replicate_variances_parts,
)
from orvan.engine.estimation.replicate_totals import estimates_from_totals, weighted_totals
from orvan.engine.estimation.variance import ReplicateRule, replicate_variance_parts

from ._columns import (
    ColumnReader,
    by_columns,
    domain_codes,
    domain_columns,
    float_column,
    refuse_result_names,
    require_columns,
    warn_estimates_beyond_range,
    warn_missing_domains,
    warn_variances_beyond_range,
)

__all__ = [
    "check_rep_coefs",
    "replicate_coefficients",
    "replicate_deviations",
    "replicate_mean",
    "replicate_prop",
    "replicate_ratio",
    "replicate_total",
]

_METHODS = METHOD_NAMES
_CENTERS = ("rep_mean", "estimate")
_method_name = method_name


def _replicate(
    frame: pl.DataFrame,
    kind: str,
    value_col: str,
    denominator_col: str | None,
    weight_col: str,
    rep_weight_cols: Sequence[str],
    method: Any,
    fay_coef: float,
    center: str,
    degrees_of_freedom: int | None,
    by_col: str | None,
    return_cov: bool,
    rep_coefs: Any = None,
):
    name = _method_name(method)
    if center not in _CENTERS:
        raise ValueError(f"center must be 'rep_mean' or 'estimate', got {center!r}.")
    rep_cols = list(rep_weight_cols)
    if not rep_cols:
        raise ValueError("At least one replicate weight column is required.")
    by_cols = by_columns(by_col)
    require_columns(frame, [value_col, denominator_col, weight_col, *by_cols, *rep_cols])
    warn_missing_domains(frame, by_cols)
    # "count": the weighted count of each category (a total of a factor)
    categorical = kind in ("prop", "count")
    refuse_result_names(by_cols, (["level"] if categorical else []) + ["est", "se", "var", "df"])

    # NaN and infinite values are looked for only when a total is not finite (such
    # a value in a row read makes its domain's totals so): no scan of every column per call.
    checks = ColumnReader()
    columns = [checks.add(float_column(frame, weight_col, "weight", check_nan=False), weight_col, "weight")]
    for c in rep_cols:
        columns.append(
            checks.add(checks.read(float_column, frame, c, "replicate weight", check_nan=False), c, "replicate weight")
        )
    v = checks.request(frame, kind, value_col, denominator_col, columns[0])
    y, x, n_cat, levels = v.y, v.x, v.n_cat, v.levels  # levels: the categories of a proportion
    cat_codes = v.category_codes()
    dom_codes: np.ndarray | None = None
    dom_levels: list[tuple[Any, ...]] = []
    if by_cols:
        dom_codes, dom_levels = domain_codes(frame, by_cols)
    n_dom = max(len(dom_levels), 1)

    totals = weighted_totals(
        columns, y=y, x=x, domain=dom_codes, n_domains=n_dom, category=cat_codes, n_categories=n_cat
    )
    checks.refuse_unless_finite(totals.num, totals.den)
    # the estimates as formed from the totals and the power of two they stand at
    est, exp = estimates_from_totals("total" if kind == "count" else kind, totals)
    if categorical and not levels:
        est = est[:, :0, :]
    if by_cols and not dom_levels:
        est = est[:0]
    flat = est.reshape(-1, est.shape[2])
    theta_hat, theta_reps = flat[:, 0], flat[:, 1:]
    rule = ReplicateRule.of(name, rep_cols, fay_coef=fay_coef, rep_coefs=rep_coefs, center=center)
    exps = exp or None
    # the covariance (its diagonal alone without `return_cov`) as formed, and
    # the power of two of each estimate: the variances and standard errors
    # are read from it (see ``scaled_sums``)
    cov = None
    if return_cov:
        matrix, e = replicate_variance_parts(rule, theta_hat, theta_reps, exps)
        cov, diag = scaled_sums.covariance(matrix, e), np.diag(matrix).copy()
    else:
        diag, e = replicate_variances_parts(
            name, theta_hat, theta_reps, rule.coefs, center == "estimate", rule.per_replicate, exps
        )
    var = scaled_sums.variances(diag, e)
    df = degrees_of_freedom if degrees_of_freedom is not None else len(rep_cols) - 1
    df = max(int(df), 1)

    n_rows = theta_hat.shape[0]
    out: dict[str, pl.Series] = {}
    if by_cols:
        per = len(levels) if categorical else 1
        for series in domain_columns(frame, by_cols, dom_levels, per):
            out[series.name] = series
    if categorical:
        reps = len(dom_levels) if by_cols else 1
        out["level"] = pl.Series("level", list(levels) * reps, dtype=frame.schema[value_col])
    estimates = scaled_sums.values(theta_hat, exps)
    out["est"] = pl.Series("est", estimates, dtype=pl.Float64)
    se = scaled_sums.standard_errors(diag, e)
    out["se"] = pl.Series("se", se, dtype=pl.Float64)
    out["var"] = pl.Series("var", var, dtype=pl.Float64)
    out["df"] = pl.Series("df", np.full(n_rows, df, dtype=np.int64))
    result = pl.DataFrame(list(out.values()))
    warn_estimates_beyond_range(
        kind, value_col, denominator_col, result, scaled_sums.beyond_range(theta_hat, exps), by_cols
    )
    warn_variances_beyond_range(kind, value_col, denominator_col, result, by_cols)
    return (result, cov) if return_cov else result


def replicate_mean(
    frame,
    *,
    value_col,
    weight_col,
    rep_weight_cols,
    method,
    fay_coef=0.0,
    center="rep_mean",
    degrees_of_freedom=None,
    by_col=None,
    return_cov=False,
    rep_coefs=None,
):
    """Replicate-weight mean of `value_col`, whole-sample or per domain of `by_col`."""
    return _replicate(
        frame,
        "mean",
        value_col,
        None,
        weight_col,
        rep_weight_cols,
        method,
        fay_coef,
        center,
        degrees_of_freedom,
        by_col,
        return_cov,
        rep_coefs,
    )


def replicate_total(
    frame,
    *,
    value_col,
    weight_col,
    rep_weight_cols,
    method,
    fay_coef=0.0,
    center="rep_mean",
    degrees_of_freedom=None,
    by_col=None,
    return_cov=False,
    rep_coefs=None,
    as_factor=False,
):
    """Replicate-weight total of `value_col`, whole-sample or per domain of `by_col`;
    with `as_factor` the weighted count of each of its categories (one row per
    category, labelled in "level")."""
    return _replicate(
        frame,
        "count" if as_factor else "total",
        value_col,
        None,
        weight_col,
        rep_weight_cols,
        method,
        fay_coef,
        center,
        degrees_of_freedom,
        by_col,
        return_cov,
        rep_coefs,
    )


def replicate_prop(
    frame,
    *,
    value_col,
    weight_col,
    rep_weight_cols,
    method,
    fay_coef=0.0,
    center="rep_mean",
    degrees_of_freedom=None,
    by_col=None,
    return_cov=False,
    rep_coefs=None,
):
    """Replicate-weight proportions of the categories of `value_col` (one row per category)."""
    return _replicate(
        frame,
        "prop",
        value_col,
        None,
        weight_col,
        rep_weight_cols,
        method,
        fay_coef,
        center,
        degrees_of_freedom,
        by_col,
        return_cov,
        rep_coefs,
    )


def replicate_ratio(
    frame,
    *,
    numerator_col,
    denominator_col,
    weight_col,
    rep_weight_cols,
    method,
    fay_coef=0.0,
    center="rep_mean",
    degrees_of_freedom=None,
    by_col=None,
    return_cov=False,
    rep_coefs=None,
):
    """Replicate-weight ratio of the totals of two columns."""
    return _replicate(
        frame,
        "ratio",
        numerator_col,
        denominator_col,
        weight_col,
        rep_weight_cols,
        method,
        fay_coef,
        center,
        degrees_of_freedom,
        by_col,
        return_cov,
        rep_coefs,
    )
