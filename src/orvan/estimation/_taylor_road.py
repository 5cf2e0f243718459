"""The Taylor road of means, totals, proportions and ratios: the sample's arrays
(its kernel design, cached domain codes and category keys) straight to the
Taylor kernel through the engine's preparation and row steps
(``orvan.engine.estimation.taylor_request``), in one call per request.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from typing import Any

import msgspec
import numpy as np
import polars as pl

from orvan import _native
from orvan.core._design_df_notes import record_df_floor, record_one_psu
from orvan.core._weight_scale import (
    record_estimates_beyond_range,
    record_undefined_estimates,
    warn_lost_standard_errors,
)
from orvan.core.enumerations import PopParam
from orvan.core.one_psu import note_one_psu_rule
from orvan.core.sample_caches import proportion_keys, sample_domain_keys
from orvan.engine.estimation.design_df import DesignDf, design_df, domain_units
from orvan.engine.estimation.scaled_sums import estimate_name
from orvan.engine.estimation.taylor_request import taylor_rows
from orvan.engine.estimation.weight_facts import WeightFacts, facts_of
from orvan.engine.label_codes import category_keys, domain_keys
from orvan.estimation._empty_domains import labels_as_read, put_back_empty_domains
from orvan.estimation._namespace import _UNIT_WGT, EstimationCore, _level_value
from orvan.estimation.estimate import Estimate
from orvan.utils._columns import select_names
from orvan.utils.checks import memory_refusal
from orvan.utils.helpers import _colspec_to_list


def _values_as_read(frame: pl.DataFrame, col: str, values: list[Any] | None) -> list[Any]:
    """Category labels as values of the column's type."""
    return pl.Series(col, list(values or ()), dtype=frame.schema[col]).to_list()


def _kernel_units(facts: WeightFacts | None, units: Any) -> np.ndarray | None:
    """Each domain's PSUs of weight as the kernel's pass counted them off its
    cells' weight totals (None where it did not): read where no weight is
    negative (known of the sample's weights), so that no total cancels."""
    if facts is None or facts.negative > 0 or units is None:
        return None
    return np.asarray(units)


class TaylorRoad(EstimationCore):
    """Taylor means, totals, proportions and ratios of the sample, by the kernel."""

    def _taylor_polars(self, kind, param, y, x, by, deff, as_factor, alpha, drop_nulls):
        """A Taylor request ("mean", "total", "ratio" or "prop"): the sample's arrays
        straight to the kernel (one preparation step, one call, one row builder).
        An array it cannot make is refused as `NotEnoughMemoryError`."""
        rows = self._sample._data.height
        with memory_refusal(param="y", value=y, what=f"a {kind} over {rows:,} rows"):
            return self._taylor_polars_rows(kind, param, y, x, by, deff, as_factor, alpha, drop_nulls)

    def _taylor_polars_rows(self, kind, param, y, x, by, deff, as_factor, alpha, drop_nulls):
        frame: pl.DataFrame = self._sample._data
        design = self._sample._design
        by_cols = _colspec_to_list(by)
        wgt_col = design.wgt or None
        # the one reader of a request's columns (NaN and infinities looked for only when needed)
        checks, mask = self._checked(frame, y, x, wgt_col, labels=by_cols, drop_nulls=drop_nulls)
        # the rows kept of the columns read (the others are not copied)
        rows = (
            frame if mask is None else select_names(frame, [c for c in (y, x, *by_cols) if c]).filter(pl.Series(mask))
        )
        checks.refuse_empty(rows)

        fact = self._get_factorized_design()
        taylor_design = self._taylor_design()
        w = self._float_weights(fact)
        # rows left out for missing values stay in the design (outside the
        # request's domains): each stratum keeps its units
        note_one_psu_rule(self._sample, f"Estimation.{kind}")
        # the one count of degrees of freedom: shown on the estimate and read by its limits
        df, n_psus = int(fact["df"]), None
        counted = DesignDf(df, int(fact["n_psus"]), int(fact["n_strata"] or 1))
        if mask is not None:
            counted = design_df(taylor_design, w, mask)
            df, n_psus = counted.count, counted.n_psus
        facts = facts_of(taylor_design, w)  # the sample's weights: their facts known
        if mask is not None:
            # the weights of the rows kept, 0 for the others (which stay in the design)
            w = _native.kept_values(mask, w)

        checks.add(w, wgt_col or _UNIT_WGT, "weight")
        v = checks.request(
            rows, kind, y, x, w, categories=lambda frame, name: self._category_keys(frame, name, mask is None)
        )
        levels = v.levels
        dom_codes, dom_lo, dom_levels = None, 0, []
        if by_cols:
            dom_codes, dom_lo, dom_levels = (
                self._cached_domain_codes(by_cols) if mask is None else domain_keys(rows, by_cols)
            )
        result = checks.run_taylor(
            kind,
            v,
            taylor_design,
            domain=dom_codes,
            n_domains=len(dom_levels),
            deff=deff,
            domain_lo=dom_lo,
            kept=mask,
            kept_df=df,
        )
        warn_lost_standard_errors(self._sample, result.se_lost, f"estimation.{kind}")
        cov: Any = result.cov
        categorical = kind in ("prop", "count")
        if (categorical and not levels) or (by_cols and not dom_levels):
            result = dataclasses.replace(result, est=result.est[:0], var=result.var[:0])
            cov = np.zeros((0, 0))
        # shares take logit limits; a category's weighted count symmetric ones (as a table's counts)
        logit = kind == "prop"
        est_list = taylor_rows(
            result,
            y_name=y,
            x_name=x,
            alpha=alpha,
            logit=logit,
            by=tuple(by_cols) if by_cols else None,
            by_levels=labels_as_read(rows, by_cols, dom_levels) if by_cols else None,
            y_levels=[_level_value(v) for v in _values_as_read(rows, y, levels)] if categorical else None,
            deff=deff,
            df=df,
        )
        domains = None
        if by_cols and dom_levels:
            domains = (dom_codes, dom_lo, len(dom_levels), _kernel_units(facts, result.domain_units))
        est_list, df = self._limits_read(est_list, counted, taylor_design, w, domains, mask, kind)
        if result.est_beyond is not None and result.est_beyond.any():
            beyond = [
                estimate_name(kind, p.y, x=p.x, by=p.by, level=p.by_level, y_level=p.y_level)
                for p, out in zip(est_list, result.est_beyond.tolist())
                if out
            ]
            record_estimates_beyond_range(self._sample, beyond, f"estimation.{kind}")
        if result.undefined is not None:
            undefined = [
                estimate_name(kind, p.y, x=p.x, by=p.by, level=p.by_level, y_level=p.y_level)
                for p, out in zip(est_list, result.undefined.tolist())
                if out
            ]
            record_undefined_estimates(self._sample, undefined, x or "weights", f"estimation.{kind}")
        # the domains whose rows all miss the values read, in their places
        est_list, cov = put_back_empty_domains(self._sample, kind, est_list, cov, frame, by_cols, mask, [y, x])
        # the rows carry their domains already: the design's counts are added
        estimate = self._build_estimate_result_light(est_list, cov, param, alpha, [], as_factor, degrees_of_freedom=df)
        if n_psus is not None:
            estimate.n_psus = n_psus  # the PSUs the rows kept lie in, as the degrees of freedom count them
        return estimate

    def _limits_read(
        self,
        est_list: list[Any],
        counted: DesignDf,
        design: Any,
        w: np.ndarray,
        domains: tuple[Any, int, int, np.ndarray | None] | None,
        mask: np.ndarray | None,
        kind: str,
    ) -> tuple[list[Any], int]:
        """The rows with the limits their PSUs allow, and the df shown. Where
        the rows of weight of the request (or of a domain) lie in one PSU, its
        limits are NaN; where they leave 0 degrees of freedom in several PSUs
        the limits read 1, shown as the df. Each case is recorded and raised.
        ``domains``: (the domain codes of the rows, their offset, the number
        of domains, and each domain's PSUs of weight up to 2 where the
        kernel's pass counted them, else None)."""
        where = f"estimation.{kind}"
        if domains is None:
            one = [counted.one_psu] if est_list else []
        else:
            codes, lo, g, units = domains
            if codes is None:  # one domain: the whole sample's rows
                one = [counted.one_psu] * g
            elif units is not None:  # counted by the kernel's pass
                one = (units == 1).tolist()
            else:
                one = (domain_units(design, w, codes, g, domain_lo=lo, kept=mask) == 1).tolist()
        # a design of one unit says so itself (its variance is NaN, or 0 for a
        # unit that is its whole population)
        if any(one) and int(np.asarray(design.units_per_stratum()).sum()) > 1:
            per = len(est_list) // max(len(one), 1)
            nan = float("nan")
            hit = [i for i in range(len(est_list)) if one[i // per]]
            for i in hit:
                est_list[i] = msgspec.structs.replace(est_list[i], lci=nan, uci=nan)
            names = [
                estimate_name(kind, p.y, x=p.x, by=p.by, level=p.by_level, y_level=p.y_level)
                for p in (est_list[i] for i in hit)
            ]
            record_one_psu(self._sample, names, where)
        if counted.floored:
            record_df_floor(self._sample, where)
            return est_list, counted.used
        return est_list, counted.count

    def _cached_domain_codes(self, by_cols: list[str]) -> tuple[np.ndarray | None, int, list[tuple[Any, ...]]]:
        """Domain keys, their offset and labels of the sample's rows, kept with its design (``sample_domain_keys``)."""
        return sample_domain_keys(self._sample, by_cols)

    def _category_keys(self, rows: pl.DataFrame, y: str, cached: bool) -> tuple[Any, ...]:
        """The category keys of a proportion's variable, kept per column while the design stays."""
        if not cached:
            return category_keys(rows, y)
        return proportion_keys(self._sample, rows, y)

    def _taylor_mean_polars(
        self,
        y: str,
        *,
        param: PopParam = PopParam.MEAN,
        by: str | Sequence[str] | None = None,
        deff: bool = False,
        as_factor: bool = False,
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        kind = "prop" if as_factor else "mean"
        return self._taylor_polars(kind, param, y, None, by, deff, as_factor, alpha, drop_nulls)

    def _taylor_total_polars(
        self,
        y: str,
        *,
        by: str | Sequence[str] | None = None,
        deff: bool = False,
        as_factor: bool = False,
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        # as a factor: the weighted count of each category
        kind = "count" if as_factor else "total"
        return self._taylor_polars(kind, PopParam.TOTAL, y, None, by, deff, as_factor, alpha, drop_nulls)

    def _taylor_ratio_polars(
        self,
        y: str,
        x: str,
        *,
        by: str | Sequence[str] | None = None,
        deff: bool = False,
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        return self._taylor_polars("ratio", PopParam.RATIO, y, x, by, deff, False, alpha, drop_nulls)

    def _taylor_prop_polars(
        self,
        y: str,
        *,
        by: str | Sequence[str] | None = None,
        deff: bool = False,
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        return self._taylor_polars("prop", PopParam.PROP, y, None, by, deff, True, alpha, drop_nulls)
