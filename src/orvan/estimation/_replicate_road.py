"""The replicate road: means, totals, proportions and ratios with replicate-weight
variances, estimated by the Polars plug-in (``polars_orvan``) under the
design's replicate rule.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from typing import Any, Literal

import msgspec
import numpy as np
import polars as pl

import polars_orvan as ps
from orvan.core._weight_scale import (
    lost_standard_errors,
    no_replicate_variance,
    record_estimates_beyond_range,
    record_replicate_gaps,
    record_undefined_estimates,
    warn_lost_standard_errors,
)
from orvan.core.design_index import replicate_columns
from orvan.core.enumerations import EstMethod, PopParam
from orvan.engine.estimation.frame_columns import estimates_beyond_range_gathered, require_columns
from orvan.engine.estimation.intervals import confidence_limits
from orvan.engine.estimation.scaled_sums import estimate_name
from orvan.engine.estimation.taylor_request import t_quantile
from orvan.engine.estimation.undefined import refuse_without_weight
from orvan.engine.label_codes import domain_codes
from orvan.estimation._empty_domains import put_back_empty_domains
from orvan.estimation._namespace import _BY_KEY, _UNIT_WGT, EstimationCore, _level_value
from orvan.estimation.estimate import Estimate, ParamEst
from orvan.utils._columns import name_col, select_names
from orvan.utils.helpers import _colspec_to_list

# Keyed by name: the plug-in may still be loading when this module is imported.
_REPLICATE_METHODS = (EstMethod.BRR, EstMethod.BOOTSTRAP, EstMethod.JACKKNIFE, EstMethod.SDR)


class ReplicateRoad(EstimationCore):
    """Replicate-weight estimates of the sample, through the plug-in."""

    def _ensure_float64(self, data: pl.DataFrame, cols: list[str]) -> pl.DataFrame:
        """Cast specified columns to Float64 if needed."""
        # The schema is read once: building it costs a pass over every column, so
        # reading it per column would grow with the square of the replicates.
        schema = data.schema
        casts = [name_col(c).cast(pl.Float64) for c in cols if c in schema and schema[c] != pl.Float64]
        return data.with_columns(casts) if casts else data

    def _get_rep_weight_cols(self) -> list[str]:
        return replicate_columns(self._sample)

    def _get_rep_method_str(self, method: EstMethod) -> str:
        method_map = {
            EstMethod.BRR: "BRR",
            EstMethod.BOOTSTRAP: "Bootstrap",
            EstMethod.JACKKNIFE: "Jackknife",
            EstMethod.SDR: "SDR",
        }
        if method not in method_map:
            raise ValueError(f"Method {method} is not a valid replication method.")
        return method_map[EstMethod(method)]

    def _replicate_polars(
        self, kind, y, x, method, by, fay_coef, rep_center, alpha, drop_nulls, *, param=None, as_factor=False
    ) -> Estimate:
        """A replicate request: ``kind`` "mean", "total", "prop" or "ratio";
        with ``as_factor`` a total gives the weighted count of each category
        (a mean as a factor is asked as a "prop" whose ``param`` is the mean)."""
        design = self._sample._design
        frame: pl.DataFrame = self._sample._data
        rep = design.rep_wgts
        if rep is None:
            raise ValueError(
                "Replication weights required for replication-based estimation."
                if kind == "mean"
                else "Replication weights required."
            )
        rep_cols = self._get_rep_weight_cols()
        # the design's replicate rule, as every request reads it
        rule = self._kernel_design().replicate
        df_val = rule.df if rule is not None else max(1, len(rep_cols) - 1)
        final_fay = float(fay_coef) if fay_coef != 0.0 else float(rep.fay_coef)
        by_cols = _colspec_to_list(by)
        weight_col = design.wgt or _UNIT_WGT
        cols = [c for c in (y, x) if c] + ([design.wgt] if design.wgt else []) + by_cols + rep_cols
        require_columns(frame, cols)
        work = select_names(frame, cols)
        # the columns checked as every request checks them; the plug-in reads
        # them with the same reader (NaN and infinities, when a total is not finite)
        checks, mask = self._checked(work, y, x, design.wgt or None, labels=by_cols, drop_nulls=drop_nulls)
        every_row = work
        if mask is not None:
            work = work.filter(pl.Series(mask))
        checks.refuse_empty(work)
        categorical = kind == "prop" or as_factor
        float_cols = ([y] if not categorical else []) + ([x] if x else []) + rep_cols
        if design.wgt:
            float_cols.append(design.wgt)
        work = self._ensure_float64(work, float_cols)
        if not design.wgt:
            work = work.with_columns(pl.lit(1.0, dtype=pl.Float64).alias(_UNIT_WGT))
        method_str = self._get_rep_method_str(method)
        fns: dict[str, Callable[..., tuple[pl.DataFrame, Any]]] = {
            "mean": ps.replicate_mean,
            "total": ps.replicate_total,
            "prop": ps.replicate_prop,
            "ratio": ps.replicate_ratio,
        }
        fn = fns[kind]
        names: dict[str, Any] = {"numerator_col": y, "denominator_col": x} if kind == "ratio" else {"value_col": y}
        if kind == "total" and as_factor:
            names["as_factor"] = True
        # Per-replicate coefficients describe the record's own replicates: they apply
        # when the replicates are read by the record's method.
        rep_coefs = rep.rep_coefs if rep.rep_coefs is not None and method == rep.method else None
        work, by_key = _domain_keys(work, by_cols)
        with estimates_beyond_range_gathered() as beyond_rows:
            result_df, cov = fn(
                work,
                **names,
                weight_col=weight_col,
                rep_weight_cols=rep_cols,
                method=method_str,
                fay_coef=final_fay,
                center=rep_center,
                degrees_of_freedom=df_val,
                by_col=by_key,
                return_cov=True,
                rep_coefs=rep_coefs,
            )
        if param is None:
            param = {"mean": PopParam.MEAN, "total": PopParam.TOTAL, "prop": PopParam.PROP, "ratio": PopParam.RATIO}[
                kind
            ]
        est_list = self._polars_result_to_param_est(
            result_df,
            y,
            param,
            alpha,
            False,
            by_key,
            categorical,
            x_name=x if kind == "ratio" else None,
            logit=kind == "prop",
        )
        est_list = _defined_estimates(self._sample, kind, work, weight_col, x, by_cols, est_list)
        _warn_replicate_gaps(self._sample, kind, work, rep_cols, x, by_cols, est_list)
        warn_lost_standard_errors(self._sample, lost_standard_errors(p.se for p in est_list), f"estimation.{kind}")
        if beyond_rows:
            beyond = [
                estimate_name(kind, p.y, x=p.x, by=by_cols or None, level=p.by_level, y_level=p.y_level)
                for p, out in zip(est_list, beyond_rows[0].tolist())
                if out
            ]
            record_estimates_beyond_range(self._sample, beyond, f"estimation.{kind}")
        # the domains whose rows all miss the values read, in their places
        est_list, cov = put_back_empty_domains(
            self._sample, kind, est_list, np.asarray(cov, dtype=np.float64), every_row, by_cols, mask, [y, x]
        )
        return self._build_estimate_result_light(
            est_list,
            cov,
            param,
            alpha,
            by_cols,
            categorical,
            method=method,
            degrees_of_freedom=df_val,
        )

    def _replicate_mean_polars(
        self, y, *, method, by=None, fay_coef=0.0, rep_center="rep_mean", alpha=0.05, drop_nulls=False, as_factor=False
    ) -> Estimate:
        if as_factor:
            # the mean of a factor: the share of each category
            return self._replicate_polars(
                "prop", y, None, method, by, fay_coef, rep_center, alpha, drop_nulls, param=PopParam.MEAN
            )
        return self._replicate_polars("mean", y, None, method, by, fay_coef, rep_center, alpha, drop_nulls)

    def _replicate_total_polars(
        self, y, *, method, by=None, fay_coef=0.0, rep_center="rep_mean", alpha=0.05, drop_nulls=False, as_factor=False
    ) -> Estimate:
        return self._replicate_polars(
            "total", y, None, method, by, fay_coef, rep_center, alpha, drop_nulls, as_factor=as_factor
        )

    def _replicate_ratio_polars(
        self, y, x, *, method, by=None, fay_coef=0.0, rep_center="rep_mean", alpha=0.05, drop_nulls=False
    ) -> Estimate:
        return self._replicate_polars("ratio", y, x, method, by, fay_coef, rep_center, alpha, drop_nulls)

    def _replicate_prop_polars(
        self, y, *, method, by=None, fay_coef=0.0, rep_center="rep_mean", alpha=0.05, drop_nulls=False
    ) -> Estimate:
        return self._replicate_polars("prop", y, None, method, by, fay_coef, rep_center, alpha, drop_nulls)

    def _replicate_estimate(
        self,
        method: EstMethod,
        param: PopParam,
        y: str,
        *,
        x: str | None = None,
        by: str | Sequence[str] | None = None,
        fay_coef: float = 0.0,
        as_factor: bool = False,
        rep_center: Literal["rep_mean", "estimate"] = "rep_mean",
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        if method not in _REPLICATE_METHODS:
            raise ValueError(f"Method {method} is not a valid replication method.")
        common = dict(
            method=method, by=by, fay_coef=fay_coef, rep_center=rep_center, alpha=alpha, drop_nulls=drop_nulls
        )
        if param == PopParam.MEAN:
            return self._replicate_mean_polars(y, as_factor=as_factor, **common)
        if param == PopParam.TOTAL:
            return self._replicate_total_polars(y, as_factor=as_factor, **common)
        if param == PopParam.RATIO:
            if x is None:
                raise ValueError("x must be provided for ratio estimation.")
            return self._replicate_ratio_polars(y, x, **common)
        if param == PopParam.PROP:
            return self._replicate_prop_polars(y, **common)
        raise ValueError(f"Unsupported parameter {param} for replication estimation.")

    def _polars_result_to_param_est(
        self,
        result_df: pl.DataFrame,
        y_name: str,
        param: PopParam,
        alpha: float,
        deff: bool,
        by_col: str | Sequence[str] | None,
        as_factor: bool,
        x_name: str | None = None,
        *,
        logit: bool | None = None,
    ) -> list[ParamEst]:
        """``as_factor``: the rows are categories (their "level" labels them);
        ``logit`` (by default for proportions) asks for logit limits."""
        by_cols = [by_col] if isinstance(by_col, str) else list(by_col or [])
        if logit is None:
            logit = param == PopParam.PROP
        out: list[ParamEst] = []
        t_cache: dict[float, float] = {}
        columns = result_df.to_dict(as_series=False)  # column lists: far cheaper than row iteration
        names = list(columns)
        for values in zip(*columns.values()):
            row = dict(zip(names, values))
            est, se, df_val = row["est"], row["se"], row["df"]
            if est is not None and math.isnan(est):
                # no estimate (e.g. a domain whose weights sum to zero): no precision either
                se = math.nan
            cv = se / est if est != 0 else math.inf
            if df_val not in t_cache:
                t_cache[df_val] = t_quantile(df_val, alpha)
            t_crit = t_cache[df_val]
            lci, uci = confidence_limits(est, se, t_crit, logit=logit)
            d = row.get("deff") if deff else None
            present = [c for c in by_cols if c in row]
            by_level = tuple(row[c] for c in present) if by_cols and present else None
            y_level = _level_value(row["level"]) if as_factor and "level" in row else None
            out.append(
                ParamEst(
                    y=y_name,
                    est=est,
                    se=se,
                    cv=cv,
                    lci=lci,
                    uci=uci,
                    deff=d,
                    by=tuple(by_cols) if by_cols else None,
                    by_level=by_level,
                    y_level=y_level,
                    x=x_name,
                )
            )
        return out


def _defined_estimates(
    sample: Any, kind: str, work: pl.DataFrame, weight_col: str, x: str | None, by_cols: list[str], rows: list[ParamEst]
) -> list[ParamEst]:
    """``rows`` once the estimates that cannot be made are told apart: rows
    that all weigh 0 are refused, as on the Taylor road; the estimates that
    divide by a total of 0 say so (``_undefined_estimates``). Both are
    looked for only where no estimate, or not every one, is finite."""
    if not any(math.isfinite(p.est) and p.est != 0 for p in rows):
        refuse_without_weight(work.get_column(weight_col).to_numpy())
    if kind != "total" and not all(math.isfinite(p.est) for p in rows):
        return _undefined_estimates(sample, kind, work, weight_col, x, by_cols, rows)
    return rows


def _undefined_estimates(
    sample: Any, kind: str, work: pl.DataFrame, weight_col: str, x: str | None, by_cols: list[str], rows: list[ParamEst]
) -> list[ParamEst]:
    """``rows`` with the estimates that divide by a total of 0 (a mean or
    share over weights totalling 0, a ratio over a weighted total of x of 0)
    given a standard error of NaN, and a warning naming them, as the Taylor
    road gives them. Read only where an estimate is not finite."""
    divisor = name_col(weight_col) * (name_col(x) if kind == "ratio" and x else pl.lit(1.0))
    totals: dict[Any, float] = {}
    if by_cols:
        for r in work.group_by(by_cols).agg(divisor.sum().alias("__total__")).iter_rows():
            totals[tuple(r[:-1])] = r[-1]
    else:
        totals[None] = work.select(divisor.sum()).item()
    out, names = [], []
    for p in rows:
        level: Any = p.by_level
        total = totals.get(tuple(level) if by_cols and level is not None else None)
        if not math.isfinite(p.est) and total == 0.0:
            p = msgspec.structs.replace(p, se=math.nan, cv=math.nan, lci=math.nan, uci=math.nan)
            names.append(estimate_name(kind, p.y, x=p.x, by=by_cols or None, level=p.by_level, y_level=p.y_level))
        out.append(p)
    record_undefined_estimates(sample, names, x if kind == "ratio" and x else "weights", f"estimation.{kind}")
    return out


def _warn_replicate_gaps(
    sample: Any,
    kind: str,
    work: pl.DataFrame,
    rep_cols: list[str],
    x: str | None,
    by_cols: list[str],
    rows: list[ParamEst],
) -> None:
    """Warn of the estimates whose replicate variance is NaN because some
    replicate weighs none of their rows (or their denominator totals 0 in
    it): a domain held by one PSU under the jackknife, a small domain that a
    bootstrap draw misses. Read only where a finite estimate has a standard
    error of NaN; a total of no rows is 0 and has a variance."""
    if kind == "total" or not any(no_replicate_variance(p.est, p.se) for p in rows):
        return
    codes, levels = domain_codes(work, by_cols)
    position = {level: k for k, level in enumerate(levels)}
    estimates = [
        (
            estimate_name(kind, p.y, x=p.x, by=by_cols or None, level=p.by_level, y_level=p.y_level),
            position.get(p.by_level) if isinstance(p.by_level, tuple) else 0 if not by_cols else None,
        )
        for p in rows
        if no_replicate_variance(p.est, p.se)
    ]
    ratio = kind == "ratio" and x is not None
    record_replicate_gaps(
        sample,
        estimates,
        [work.get_column(c).to_numpy() for c in rep_cols],
        rep_cols,
        f"estimation.{kind}",
        domain=codes,
        n_domains=len(levels),
        x=work.get_column(x).to_numpy() if ratio and x else None,
        divisor=x if ratio and x else "weights",
    )


def _domain_keys(frame: pl.DataFrame, by_cols: list[str]) -> tuple[pl.DataFrame, str | list[str] | None]:
    """The domain columns copied under internal key names, and those names for the plug-in.

    The plug-in's result holds the domain columns beside its own columns
    ("level", "est", "se", "var", "df", "deff"); under the internal names a
    domain column never shares a name with them. The rows are read back by
    the same names, and the estimates report the user's column names.
    """
    if not by_cols:
        return frame, None
    keys = [f"{_BY_KEY}_{j}" for j in range(len(by_cols))]
    frame = frame.with_columns([name_col(c).alias(k) for c, k in zip(by_cols, keys)])
    return frame, keys[0] if len(keys) == 1 else keys
