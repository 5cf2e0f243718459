"""The Taylor road of means, totals, proportions and ratios: the sample's arrays
(its kernel design, cached domain codes and category keys) straight to the
Taylor kernel through the engine's preparation and row steps
(``orvan.engine.estimation.taylor_request``), in one call per request.
"""

from __future__ import annotations

import dataclasses
import functools
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

import msgspec
import numpy as np
import polars as pl

from orvan import _native
from orvan.core._design_df_notes import note_decision
from orvan.core._weight_scale import (
    record_estimates_beyond_range,
    record_undefined_estimates,
    warn_lost_standard_errors,
)
from orvan.core.enumerations import PopParam
from orvan.core.one_psu import note_one_psu_rule
from orvan.core.sample_caches import kept_category_keys, proportion_keys, sample_domain_keys
from orvan.engine.estimation.design_df import DesignDf, DfDecision, decide, kept_rows_df, kernel_units, units_held_df
from orvan.engine.estimation.scaled_sums import estimate_name
from orvan.engine.estimation.taylor_request import taylor_rows
from orvan.engine.estimation.weight_facts import facts_of
from orvan.engine.label_codes import category_keys, domain_keys
from orvan.estimation._empty_domains import labels_as_read, put_back_empty_domains
from orvan.estimation._namespace import _UNIT_WGT, EstimationCore, _level_value
from orvan.estimation.estimate import Estimate
from orvan.utils._columns import select_names
from orvan.utils.checks import memory_refusal
from orvan.utils.helpers import _colspec_to_list

# the kinds that read categories (the others read values)
_CATEGORIES = ("prop", "count")


@dataclasses.dataclass
class _Request:
    """What the steps of a Taylor request share: its columns, the rows kept
    (``mask``, None: all), the reader that checked them and the design."""

    kind: str
    y: str
    x: str | None
    by_cols: list[str]
    frame: pl.DataFrame
    rows: pl.DataFrame | None  # the columns read at the rows kept, made where some level lacks one
    mask: np.ndarray | None
    checks: Any
    fact: dict[str, Any]
    design: Any
    wgt_col: str | None
    result: Any = None
    cats_per_row: bool = True  # a proportion's category keys: one per row of the sample (else per row kept)


class _Domains(NamedTuple):
    """The domain codes (None: one domain), their offset and labels: one code
    per row of the sample where ``per_row`` (those of the rows left out not
    read), else one per row kept."""

    codes: np.ndarray | None
    lo: int
    levels: list[Any]
    per_row: bool = False


def _missing_label(level: tuple[Any, ...]) -> bool:
    """Whether a domain's labels hold a null (its rows are never kept)."""
    return any(v is None for v in level)


def _held_prefix(held: np.ndarray) -> int | None:
    """How many levels hold a row kept (``held``), where they are the first
    ones (None where a level without one comes before a level with one)."""
    n_held = int(np.count_nonzero(held))
    return n_held if bool(held[:n_held].all()) else None


def _values_as_read(frame: pl.DataFrame, col: str, values: list[Any] | None) -> list[Any]:
    """Category labels as values of the column's type."""
    return pl.Series(col, list(values or ()), dtype=frame.schema[col]).to_list()


def _units_kept(design: Any, w: np.ndarray, kept: np.ndarray) -> DesignDf | None:
    """`design_df` of the rows ``kept``, where the sample's weights are known
    to hold no 0 (every row kept carries weight), from which units (or, for
    a design of strata alone, strata) hold a row kept: one pass of the core.
    None for a design it does not read so (PSU codes without unit ids)."""
    facts = facts_of(design, w)
    if facts is None or facts.any_zero:
        return None
    return units_held_df(design, kept)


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
        """The request's steps, in the order each needs the one before it:

        1. the rows kept (`_rows_kept`): the columns read once, the rows with
           a missing value left out where ``drop_nulls`` asks (as a mask:
           the values and weights are read where they lie, with their holes);
        2. the weights (`_request_weights`): those of the rows left out read
           as 0 by the kernel's pass over the mask, the rows staying in the
           design, so each stratum keeps its units;
        3. the domain codes of the rows kept (`_domain_codes`);
        4. the kernel call (`_kernel_call`);
        5. the degrees of freedom (`_request_df`), counted over the rows kept
           that carry weight, on the weights as the design gives them (by
           the kernel's own pass where it counted the units they hold);
        6. the rows and the limits the degrees of freedom allow (`_rows_of`,
           `_limits_read`: the one decision of the df, its floor and the
           one-PSU rule);
        7. the domains whose rows all miss the values read put back in their
           places, NaN, after the limits (they read no rows of weight).
        """
        req = self._rows_kept(kind, y, x, by, drop_nulls)
        w = self._request_weights(req)
        v = self._request_values(req, w)
        domains = self._domain_codes(req)
        result = self._kernel_call(req, v, domains, deff)
        counted = self._request_df(req, result)
        est_list, cov = self._rows_of(req, result, v.levels, domains, counted, alpha, deff)
        units = kernel_units(req.design.weights, result.domain_units)  # counted by the kernel's pass
        est_list, df = self._limits_read(est_list, counted, req.design, w, domains, req.mask, kind, units)
        self._record_kernel_notes(req, result, est_list)
        if not (domains and domains.per_row):
            # the domains whose rows all miss the values read, in their places
            # (codes per row: every domain of a labelled row holds a row kept)
            est_list, cov = put_back_empty_domains(
                self._sample, kind, est_list, cov, req.frame, req.by_cols, req.mask, [y, x]
            )
        # the rows carry their domains already: the design's counts are added
        estimate = self._build_estimate_result_light(est_list, cov, param, alpha, [], as_factor, degrees_of_freedom=df)
        if req.mask is not None:
            estimate.n_psus = counted.n_psus  # the PSUs the rows kept lie in, as the degrees of freedom count them
        return estimate

    def _rows_kept(self, kind: str, y: str, x: str | None, by: Any, drop_nulls: bool) -> _Request:
        """Step 1: the one reader of a request's columns (NaN and infinities
        looked for only when needed) and the rows kept of the columns read
        (the others are not copied)."""
        frame: pl.DataFrame = self._sample._data
        by_cols = _colspec_to_list(by)
        wgt_col = self._sample._design.wgt or None
        checks, mask = self._checked(frame, y, x, wgt_col, labels=by_cols, drop_nulls=drop_nulls)
        checks.refuse_empty(frame if mask is None or mask.any() else frame.clear())
        note_one_psu_rule(self._sample, f"Estimation.{kind}")
        fact = self._get_factorized_design()
        rows = frame if mask is None else None
        return _Request(kind, y, x, by_cols, frame, rows, mask, checks, fact, self._taylor_design(), wgt_col)

    @staticmethod
    def _rows_read(req: _Request) -> pl.DataFrame:
        """The columns read as rows kept (a proportion's categories and the
        domains' labels), made once, for the codes of a request some of whose
        levels hold no row kept."""
        if req.rows is None:
            read = [req.y, *req.by_cols] if req.kind in _CATEGORIES else req.by_cols
            mask = pl.Series(req.mask)
            req.rows = select_names(req.frame, read).filter(mask) if read else req.frame.clear()
        return req.rows

    def _request_df(self, req: _Request, result: Any) -> DesignDf:
        """Step 5: the one count of degrees of freedom of the rows read, shown
        on the estimate and read by its limits (the design's own count, kept
        with it, where every row is read; over the rows kept, the count the
        kernel's call made, ``result.counted``)."""
        fact = req.fact
        if req.mask is None:
            return DesignDf(int(fact["df"]), int(fact["n_psus"]), int(fact["n_strata"] or 1))
        if result.counted is not None:
            counted: DesignDf = result.counted
            return counted
        return kept_rows_df(req.design, self._float_weights(fact), req.mask)

    def _request_weights(self, req: _Request) -> np.ndarray:
        """Step 2: the weights of every row; with a mask, the kernel's pass
        reads those of the rows left out (which stay in the design) as 0."""
        w = self._float_weights(req.fact)
        req.checks.add(w, req.wgt_col or _UNIT_WGT, "weight", req.mask)
        return w

    def _request_values(self, req: _Request, w: np.ndarray) -> Any:
        """The values (or a proportion's category keys) of the request: with a
        mask, values read over every row (their holes as they lie), category
        keys of every row where each category holds a row kept (else those
        of the rows kept, as read from them)."""
        frame, kept = req.frame, req.mask
        categories: Callable[[pl.DataFrame, str], tuple[Any, ...]] = functools.partial(
            self._category_keys, cached=kept is None
        )
        if kept is not None and req.kind in _CATEGORIES:
            keys = self._categories_per_row(req)
            if keys is None:
                frame, kept = self._rows_read(req), None
                req.cats_per_row = False
            else:
                categories = lambda _frame, _name: keys  # noqa: E731
        return req.checks.request(frame, req.kind, req.y, req.x, w, categories=categories, kept=kept)

    def _categories_per_row(self, req: _Request) -> tuple[Any, ...] | None:
        """The category keys of every row (those of the rows left out not
        read), kept with the sample, where every category of the column
        holds a row kept; None where one does not (or its keys are refused:
        they are then read over the rows kept, as every check there)."""
        try:
            keys = kept_category_keys(self._sample, req.frame, req.y)
        except ValueError:
            return None
        raw, cat_map, cats, _first = keys
        held_keys = _native.kept_keys_held(req.mask, raw, 0, len(cat_map))
        held = np.zeros(len(cats), dtype=bool)
        held[cat_map[held_keys]] = True
        return keys if bool(held.all()) else None

    def _domain_codes(self, req: _Request) -> _Domains | None:
        """Step 3: the domain codes, their offset and labels, kept with the
        design: with a mask, one per row of the sample where the domains that
        hold a row kept are every domain of a labelled row, in order (else
        those of the rows kept, as read from them)."""
        if not req.by_cols:
            return None
        codes, lo, levels = self._cached_domain_codes(req.by_cols)
        if req.mask is None:
            return _Domains(codes, lo, levels)
        if codes is not None:
            n_held = _held_prefix(_native.kept_keys_held(req.mask, codes, lo, len(levels)))
            if n_held is not None and all(_missing_label(level) for level in levels[n_held:]):
                return _Domains(codes, lo, levels[:n_held], per_row=True)
        codes, lo, levels = domain_keys(self._rows_read(req), req.by_cols)
        return _Domains(codes, lo, levels)

    def _kernel_call(self, req: _Request, v: Any, domains: _Domains | None, deff: bool) -> Any:
        """Step 4: the kernel's one call over the rows kept (the others
        outside every domain), which counts their degrees of freedom too
        (``counted``, read by `_request_df`)."""
        domain = None if domains is None else domains.codes
        # the codes one per row of the sample where both are (else one per row kept)
        per_row = req.mask is not None and (domains is None or domains.per_row) and req.cats_per_row
        if req.mask is not None and not per_row:
            if domain is not None and domains is not None and domains.per_row:
                domain = domain[req.mask]
            if v.cat is not None and req.cats_per_row:
                v = v._replace(cat=v.cat[req.mask])
        result = req.checks.run_taylor(
            req.kind,
            v,
            req.design,
            domain=domain,
            n_domains=0 if domains is None else len(domains.levels),
            deff=deff,
            domain_lo=0 if domains is None else domains.lo,
            kept=req.mask,
            floats_per_row=req.mask is not None,
            codes_per_row=per_row,
        )
        warn_lost_standard_errors(self._sample, result.se_lost, f"estimation.{req.kind}")
        return result

    def _rows_of(
        self,
        req: _Request,
        result: Any,
        levels: Any,
        domains: _Domains | None,
        counted: DesignDf,
        alpha: float,
        deff: bool,
    ) -> tuple[list[Any], Any]:
        """Step 6: the result rows of the kernel's estimates (a proportion's
        shares with logit limits, a category's weighted count symmetric
        ones, as a table's counts), and their covariance."""
        kind, rows = req.kind, req.frame  # the columns' types
        cov: Any = result.cov
        categorical = kind in ("prop", "count")
        if (categorical and not levels) or (req.by_cols and not (domains and domains.levels)):
            result = dataclasses.replace(result, est=result.est[:0], var=result.var[:0])
            cov = np.zeros((0, 0))
        est_list = taylor_rows(
            result,
            y_name=req.y,
            x_name=req.x,
            alpha=alpha,
            logit=kind == "prop",
            by=tuple(req.by_cols) if req.by_cols else None,
            by_levels=labels_as_read(rows, req.by_cols, domains.levels) if domains else None,
            y_levels=[_level_value(v) for v in _values_as_read(rows, req.y, levels)] if categorical else None,
            deff=deff,
            df=counted.count,
        )
        req.result = result
        return est_list, cov

    def _record_kernel_notes(self, req: _Request, result: Any, est_list: list[Any]) -> None:
        """The estimates the kernel marked beyond the doubles' range, or undefined, recorded by name."""
        kind, where = req.kind, f"estimation.{req.kind}"

        def marked(flags: Any) -> list[str]:
            return [
                estimate_name(kind, p.y, x=p.x, by=p.by, level=p.by_level, y_level=p.y_level)
                for p, out in zip(est_list, flags.tolist())
                if out
            ]

        if result.est_beyond is not None and result.est_beyond.any():
            record_estimates_beyond_range(self._sample, marked(result.est_beyond), where)
        if result.undefined is not None:
            record_undefined_estimates(self._sample, marked(result.undefined), req.x or "weights", where)

    def _limits_read(
        self,
        est_list: list[Any],
        counted: DesignDf,
        design: Any,
        w: np.ndarray,
        domains: _Domains | None,
        mask: np.ndarray | None,
        kind: str,
        units: np.ndarray | None = None,
    ) -> tuple[list[Any], int]:
        """The rows with the limits their PSUs allow, and the df shown, as the
        one decision (`decide`) gives them: where the rows of weight of the
        request (or of a domain) lie in one PSU, its limits are NaN; where
        they leave 0 degrees of freedom in several PSUs the limits read 1,
        shown as the df. Each case is recorded and raised. ``units``: each
        domain's PSUs of weight, up to 2, where the kernel's pass counted them."""
        if domains is None or domains.codes is None:
            # the whole sample's rows (one domain of them, where ``by`` gives one)
            decision = decide(design, w, counted=counted)
            if domains is not None:
                decision = DfDecision(counted, decision.one_psu * len(domains.levels))
        else:
            codes = domains.codes
            if domains.per_row and units is None and mask is not None:
                codes = codes[mask]  # one per row kept, as the count reads them
            decision = decide(
                design,
                w,
                mask,
                domains=codes,
                n_domains=len(domains.levels),
                domain_lo=domains.lo,
                counted=counted,
                units=units,
            )
        one = decision.one_psu if est_list else ()
        per = len(est_list) // max(len(one), 1)
        hit = [i for i in range(len(est_list)) if one[i // per]] if any(one) else []
        nan = float("nan")
        for i in hit:
            est_list[i] = msgspec.structs.replace(est_list[i], lci=nan, uci=nan)
        names = [
            estimate_name(kind, p.y, x=p.x, by=p.by, level=p.by_level, y_level=p.y_level)
            for p in (est_list[i] for i in hit)
        ]
        note_decision(self._sample, decision, names, f"estimation.{kind}")
        return est_list, decision.df

    def _cached_domain_codes(self, by_cols: list[str]) -> tuple[np.ndarray | None, int, list[tuple[Any, ...]]]:
        """Domain keys, their offset and labels of the sample's rows, kept with its design (``sample_domain_keys``)."""
        return sample_domain_keys(self._sample, by_cols)

    def _category_keys(self, rows: pl.DataFrame, y: str, *, cached: bool) -> tuple[Any, ...]:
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
