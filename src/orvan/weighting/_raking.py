"""Raking (iterative proportional fitting) of the weights to known margins."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
import polars as pl

from orvan.core.design import Design
from orvan.core.types import Category, ControlsType, Number
from orvan.engine.weighting.adj_normalization import _normalize_controls_like
from orvan.engine.weighting.adj_raking import (
    RakeResult,
    _calculate_controls_from_factors,
    _check_margin_totals,
    _describe_margin_misses,
    _margin_misses,
    _not_converged_text,
    _pack_margins,
    _prepare_margins,
    _rake_prepared_many,
)
from orvan.errors import DimensionError
from orvan.utils._columns import plain_series
from orvan.utils.arguments import answers_r_names
from orvan.weighting._common import (
    _TINY,
    _check_result_weights,
    _free_prefix,
    _margin_codes,
    _name_rep_cols,
    _refuse_control_shape,
    _rep_columns,
    _unique_name,
    _warn_and_keep,
    _weight_array,
    _WeightingBase,
    shared_docs,
)

if TYPE_CHECKING:  # pragma: no cover
    from orvan.core.sample import Sample


_RAKE_SHAPE = "a mapping {column: {level: total}}, such as {'area': {'urban': 60000, 'rural': 90000}}"


def _num_sort_key_token(tok: Any) -> tuple[int, Any]:
    """(0, value) for a token that reads as a number, else (1, the token)."""
    try:
        return (0, float(tok))
    except (TypeError, ValueError, OverflowError):
        return (1, tok)


def _num_sort_key_label(lbl: Any) -> Any:
    """Natural sort key of a level, element by element for a tuple of levels."""
    if isinstance(lbl, tuple):
        return tuple(_num_sort_key_token(t) for t in lbl)
    return _num_sort_key_token(lbl)


def _rake_targets(
    controls: ControlsType | None, factors: ControlsType | None, ll_bound: Number | None, up_bound: Number | None
) -> tuple[Any, Any]:
    """The canonical controls and factors of a raking request (exactly one given), checked."""
    canon_controls = _normalize_controls_like(controls)
    canon_factors = _normalize_controls_like(factors)
    if canon_controls is None and canon_factors is None:
        raise ValueError("Either 'controls' or 'factors' must be specified.")
    if canon_controls is not None and canon_factors is not None:
        raise ValueError("Provide exactly one of 'controls' or 'factors'.")
    if ll_bound is not None and up_bound is not None and ll_bound > up_bound:
        raise ValueError("ll_bound cannot be greater than up_bound.")
    for margin, levels in (canon_factors or {}).items():
        for level, f in levels.items():
            if not (math.isfinite(f) and f >= 0):
                raise ValueError(
                    f"factors: the factor of margin {margin!r} level {level!r} must be a finite number of 0 or more; got {f!r}."
                )
            if 0 < f < _TINY:
                raise ValueError(
                    f"factors: the factor of margin {margin!r} level {level!r} is {f!r}, below the smallest normal "
                    f"number ({_TINY:.6g}): its control total and weights would lose their digits. Give 0 to leave "
                    "the level out, or a factor of at least that size."
                )
    return canon_controls, canon_factors


def _check_stopping(tol: Any, max_iter: Any) -> None:
    """A finite ``tol`` of 0 or more (0: a fixed number of sweeps) and a whole
    ``max_iter`` of 1 or more."""
    if isinstance(tol, bool) or not isinstance(tol, (int, float, np.integer, np.floating)):
        raise TypeError(f"tol must be a number; got {tol!r}.")
    if not (math.isfinite(float(tol)) and float(tol) >= 0):
        raise ValueError(f"tol must be a finite number of 0 or more; got {tol!r}.")
    if isinstance(max_iter, bool) or not isinstance(max_iter, (int, np.integer)):
        raise TypeError(f"max_iter must be a whole number; got {max_iter!r}.")
    if max_iter < 1:
        raise ValueError(f"max_iter must be 1 or more; got {max_iter!r}.")


def _check_raking_columns(df: pl.DataFrame, spec: Mapping[Any, Any]) -> None:
    for key in spec:
        if not isinstance(key, str) or key not in df.columns:
            raise KeyError(f"Raking column {key!r} not found in data.")
        count = df.get_column(key).null_count()
        if count:
            raise ValueError(
                f"Raking column {key!r} contains nulls ({count} row(s)); drop or impute them before raking."
            )


def _check_final_totals(final: Mapping[Any, Mapping[Any, Any]]) -> None:
    for key, totals in final.items():
        vals = np.array(list(totals.values()), dtype=np.float64)
        if not np.all(np.isfinite(vals)) or np.any(vals < 0):
            raise ValueError(f"Control totals for {key!r} must be finite and non-negative.")
        if np.all(vals == 0):
            raise ValueError(f"All-zero control totals for {key!r} not allowed.")
        # A subnormal total has lost most of its digits: weights raked to it come
        # out as (nearly) 0, and the next mean divides by their total.
        tiny = np.flatnonzero((vals != 0) & (vals < _TINY))
        if tiny.size:
            level = list(totals)[int(tiny[0])]
            raise ValueError(
                f"Control total for margin {key!r} level {level!r} must be 0 or a normal positive number "
                f"(at least {_TINY:.6g}); got {float(vals[tiny[0]])!r}."
            )


def _fixed_sweeps(tol: Any) -> bool:
    """``tol`` 0 asks for exactly ``max_iter`` sweeps: no sweep converges early."""
    return float(tol) == 0.0


def _rake_notes(
    main: RakeResult, rep_unconverged: list[tuple[str, RakeResult]], tol: float, max_iter: int
) -> list[str]:
    """The texts of the warnings on a raking that did not converge."""
    notes = []
    if not main.converged:
        notes.append(_not_converged_text(main.iterations, main.max_rel, float(tol)))
    if rep_unconverged:
        cols = [c for c, _ in rep_unconverged]
        shown = ", ".join(cols[:10]) + (f" and {len(cols) - 10} more" if len(cols) > 10 else "")
        worst = max((r.max_rel for _, r in rep_unconverged), default=float("nan"))
        notes.append(
            f"Raking of replicate columns {shown} did not converge after {max_iter} sweeps "
            f"(largest relative change in the last sweep {worst:.6g}, tolerance {float(tol):g})."
        )
    return notes


class _Raking(_WeightingBase):
    """``controls_margins_template`` and ``rake`` of the weighting namespace."""

    def controls_margins_template(
        self,
        *,
        margins: Mapping[str, str],
        cat_na: str = "level",
        na_label: str = "__NA__",
    ) -> dict[str, dict[Category, float]]:
        """An empty control template for `rake`: every level of each margin, mapped to NaN.

        Parameters
        ----------
        margins : dict
            Margin name to the column holding it.
        cat_na : {"level", "error"}, default "level"
            Missing values form a level named ``na_label``, or raise an error.
        na_label : str, default "__NA__"
            Label of the missing-value level.

        Returns
        -------
        dict
            Margin name to a mapping from level (as text, natural order) to NaN;
            fill in the totals and pass it as ``controls`` to `rake`.

        Raises
        ------
        TypeError
            A margin or column name that is not text.
        KeyError
            A column missing from the data.
        ValueError
            An unknown ``cat_na``.
        DimensionError
            Missing values with ``cat_na="error"``.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> s.weighting.controls_margins_template(margins={"area": "area"})
        {'area': {'rural': nan, 'urban': nan}}
        """
        where = "Sample.weighting.controls_margins_template"
        data = self._sample.data
        for margin, col in margins.items():
            if not isinstance(margin, str) or not isinstance(col, str):
                raise TypeError(f"{where}: margins must be {{str -> str}}; got {type(margin)}->{type(col)}")
            if col not in data.columns:
                raise KeyError(f"{where}: column {col!r} (for margin {margin!r}) not found.")
        out: dict[str, dict[Category, float]] = {}
        for margin, col in margins.items():
            s = plain_series(data.get_column(col))
            if cat_na not in ("error", "level"):
                raise ValueError(f"{where}: cat_na must be 'error' or 'level'.")
            if cat_na == "error":
                if s.null_count():
                    raise DimensionError(
                        title="Missing values in margin column",
                        detail=f"Nulls found in {col!r}. Choose cat_na='level' or fix data.",
                        code="MARGIN_NA",
                        where=where,
                        param=col,
                        hint="Use cat_na='level' to include a missing category.",
                    )
                s = s.cast(pl.Utf8)
            else:
                s = s.cast(pl.Utf8).fill_null(na_label)
            levels = sorted(s.unique().to_list(), key=_num_sort_key_label)
            out[margin] = {lv: float("nan") for lv in levels}
        return out

    @answers_r_names("Weighting.rake")
    @shared_docs(new="orvan_raked_", rep="orvan_raked_")
    def rake(
        self,
        *,
        controls: ControlsType | None = None,
        factors: ControlsType | None = None,
        wgt_name: str | None = None,
        replace: bool = False,
        rep_wgts_prefix: str | None = None,
        ignore_reps: bool = False,
        ll_bound: Number | None = None,
        up_bound: Number | None = None,
        tol: float = 0.0001,
        max_iter: int = 100,
        display_iter: bool = False,
        update_design_wgts: bool = True,
    ) -> Sample:
        """Rake the weights (iterative proportional fitting) to known margins.

        Like R's ``rake``: the weights are scaled in turn to the totals of each
        raking column until every margin is met.

        Parameters
        ----------
        controls : dict or None, default None
            Raking column to a mapping from level to total, for instance
            ``{"area": {"urban": 60000, "rural": 90000}, "sex": {...}}``. A
            level is named by its value, or by another writing of it (the text
            "1" for the number 1, the texts of `controls_margins_template`)
            when no other level reads alike; keys that could name several
            levels, or one level twice, are refused.
        factors : dict or None, default None
            As ``controls`` with multipliers in place of totals: a level's control
            is its current weighted total times its factor, and each margin's
            controls are then scaled to add up to the current total of the
            weights. Equal factors within a margin change nothing; {"x": 2, "y": 1}
            doubles the weight of x relative to y. (Unlike `poststratify`, whose
            factors are shares of the current total.) Give exactly one of
            ``controls`` and ``factors``.
        <new weight>
        ll_bound, up_bound : number or None, default None
            Lower and upper bounds of the adjustment factors.
        tol : float, default 0.0001
            Convergence tolerance on the largest relative change of a sweep; 0 or
            above. The sweeps stop once the change falls below it; 0 never stops
            early and runs exactly ``max_iter`` sweeps (a fixed sweep count, as
            some other systems use).
        max_iter : int, default 100
            Largest number of sweeps, 1 or more; a raking that does not converge
            warns (with ``tol`` 0, one whose weights still miss a margin by more
            than 1e-6 of its control after the sweeps).
        display_iter : bool, default False
            Log the progress of the sweeps.
        <update design>

        Returns
        -------
        Sample
            The same sample, with the raked weight.

        Raises
        ------
        <missing weight>
        ValueError
            Neither or both of ``controls`` and ``factors``; a raking column with
            missing values; totals that are negative, all zero or inconsistent
            between margins; a control level that no unit has; ``ll_bound`` above
            ``up_bound``, or final weight ratios outside them (the message names
            the column and its range of ratios); ``tol`` below 0 or not finite,
            ``max_iter`` below 1; margins the raked weight does not meet after
            converging (a level whose units all weigh 0), naming the margin, the
            level, the control and the total reached.

        Warns
        -----
        RuntimeWarning
            A raking that stops at ``max_iter`` (with ``tol`` 0: one whose
            weights miss a margin after the sweeps); replicate columns that converge
            but miss a margin (a jackknife replicate that drops every unit of a
            level), naming the columns and the margin (RAKING_MARGINS_UNMET).

        Notes
        -----
        <in place>

        The estimates that follow are R's; the Taylor standard errors treat the
        raked weights as fixed (R's ``rake`` linearises the adjustment and gives
        smaller ones). Replicate weights created before raking are raked with the
        weight, which carries the adjustment into the replicate variance.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> raked = s.clone()
        >>> _ = raked.weighting.rake(controls={"area": {"urban": 60000, "rural": 90000}}, wgt_name="rk")
        >>> round(raked.data.filter(pl.col("area") == "urban")["rk"].sum())
        60000
        """
        sample = self._sample
        df: pl.DataFrame = sample._data
        design: Design = sample._design
        wgt = self._check_weight(df, design, "rake")
        if replace and wgt_name is not None:
            raise TypeError("Pass either replace=True or wgt_name=..., not both.")
        for param, value in (("controls", controls), ("factors", factors)):
            _refuse_control_shape(value, param=param, method="rake", shape=_RAKE_SHAPE, number=False)
        canon_controls, canon_factors = _rake_targets(controls, factors, ll_bound, up_bound)
        _check_stopping(tol, max_iter)
        w0 = _weight_array(df, wgt)
        margins, prepared, packed = _prepared_margins(df, w0, canon_controls, canon_factors)
        rep = design.rep_wgts
        rep_cols = _rep_columns(design, df) if not ignore_reps and rep is not None else []
        runs = _rake_columns(df, wgt, w0, rep_cols, packed, ll_bound, up_bound, tol, max_iter, display_iter)
        main, rep_runs = runs[0], runs[1:]
        outcome = _RakeOutcome(list(margins), margins, prepared, tol, max_iter)
        fixed_note = outcome.main_misses(wgt, main)
        rep_missed = outcome.rep_misses(rep_cols, rep_runs)

        existing = set(df.columns)
        if replace:
            target = wgt
        else:
            base = wgt_name if isinstance(wgt_name, str) and wgt_name else "orvan_raked_" + wgt
            target = _unique_name(base, existing)
            existing.add(target)
        new_cols = [pl.Series(target, main.weights, dtype=pl.Float64)]
        new_design = design.update(wgt=target) if update_design_wgts else design
        if rep_cols:
            assert rep is not None
            base_prefix = rep_wgts_prefix if rep_wgts_prefix is not None else "orvan_raked_" + rep.prefix
            new_prefix = _free_prefix(base_prefix, existing, len(rep_cols))
            names = _name_rep_cols(new_prefix, len(rep_cols))
            new_cols += [pl.Series(n, res.weights, dtype=pl.Float64) for n, res in zip(names, rep_runs)]
            if update_design_wgts:
                new_design = new_design.update_rep_weights(
                    method=rep.method, prefix=new_prefix, n_reps=len(rep_cols), fay_coef=rep.fay_coef, df=rep.df
                )
        frame = df.with_columns(new_cols)
        with sample._lock:  # one change: no request sees part of it
            sample._data = frame
            sample._design = new_design
        if rep_missed:
            outcome.warn_rep_misses(sample, rep_missed)
        if outcome.fixed:
            notes = [fixed_note] if fixed_note is not None else []
        else:
            rep_unconverged = [(c, res) for c, res in zip(rep_cols, rep_runs) if not res.converged]
            notes = _rake_notes(main, rep_unconverged, tol, max_iter)
        for note in notes:
            _warn_and_keep(
                sample,
                note,
                code="RAKING_NOT_CONVERGED",
                title="Raking did not converge",
                where="Sample.weighting.rake",
                param="max_iter",
                hint="Raise max_iter or tol, or check that the margins can be met together.",
            )
        return sample


def _prepared_margins(
    df: pl.DataFrame, w0: np.ndarray, canon_controls: Any, canon_factors: Any
) -> tuple[dict[str, Any], list[Any], tuple[list[np.ndarray], np.ndarray, np.ndarray]]:
    """The raking columns grouped once (every margin together), the final controls
    (given, or from the factors and the weight), checked, and the margins prepared
    and packed for the native core: the weight and every replicate share them."""
    spec = canon_controls if canon_controls is not None else canon_factors
    assert spec is not None
    _check_raking_columns(df, spec)
    margins: dict[str, Any] = dict(zip(spec, _margin_codes(df, list(spec))))
    if canon_controls is not None:
        final = canon_controls
    else:
        final = _calculate_controls_from_factors(wgts=w0, margins=margins, factors=canon_factors)
    _check_final_totals(final)
    prepared = _prepare_margins(w0.shape[0], margins, final)
    _check_margin_totals(list(margins), prepared)
    return margins, prepared, _pack_margins(w0.shape[0], prepared)


def _rake_columns(
    df: pl.DataFrame,
    wgt: str,
    w0: np.ndarray,
    rep_cols: list[str],
    packed: tuple[list[np.ndarray], np.ndarray, np.ndarray],
    ll_bound: Number | None,
    up_bound: Number | None,
    tol: float,
    max_iter: int,
    display_iter: bool,
) -> list[RakeResult]:
    """The weight and every replicate column raked in one native call, shared among
    threads; weights that are not finite are refused, naming the columns."""
    rep_arrays = [_weight_array(df, c, "Replicate weight column") for c in rep_cols]
    runs = _rake_prepared_many(
        wgts=[w0, *rep_arrays],
        packed=packed,
        ll_bound=ll_bound,
        up_bound=up_bound,
        tol=tol,
        max_iter=max_iter,
        display_iter=display_iter,
        names=[f"the weight {wgt!r}", *(f"replicate {c!r}" for c in rep_cols)],
    )
    # A weight that is not finite shows in the totals it reaches: only then are the
    # columns themselves looked at, to name the ones at fault.
    if not all(r.margin_sums is None or np.isfinite(r.margin_sums).all() for r in runs):
        _check_result_weights(
            "rake", [f"weight {wgt!r}", *(f"replicate {c!r}" for c in rep_cols)], [r.weights for r in runs]
        )
    return runs


class _RakeOutcome:
    """What the raked weights reach against their margins: a weight that converged
    and still misses a margin is refused; after the fixed sweeps of ``tol`` 0 a
    miss is a warning; replicates that miss a margin are warned about."""

    def __init__(
        self, names: list[str], margins: dict[str, Any], prepared: list[Any], tol: float, max_iter: int
    ) -> None:
        self.names, self.margins, self.prepared = names, margins, prepared
        self.tol, self.max_iter = tol, max_iter
        # tol 0 runs the max_iter sweeps asked for: none of them is a failure to
        # converge, but margins still missed after them are reported.
        self.fixed = _fixed_sweeps(tol)

    def _misses(self, res: RakeResult) -> list[tuple[int, int]]:
        # A run that stopped at max_iter is reported as such; one that converged and
        # still misses a margin cannot meet it (a level without weight, margins that
        # contradict each other).
        return _margin_misses(self.prepared, res, self.tol) if res.converged or self.fixed else []

    def _sweeps_text(self) -> str:
        return f"{self.max_iter} sweep{'s' if self.max_iter != 1 else ''}"

    def main_misses(self, wgt: str, main: RakeResult) -> str | None:
        """Refuse a converged weight that misses its margins; the note on one that
        misses them after the fixed sweeps, or None."""
        missed = self._misses(main)
        if not missed:
            return None
        shown = _describe_margin_misses(self.names, self.margins, self.prepared, main, missed[:10])
        more = f"; and {len(missed) - 10} more" if len(missed) > 10 else ""
        if main.converged:
            raise ValueError(
                f"Raking cannot meet its margins with the weight {wgt!r}: " + "; ".join(shown) + more + ". "
                "A level whose units all weigh 0 cannot reach a positive control; margins whose "
                "controls contradict each other cannot be met together."
            )
        return (
            f"After the {self._sweeps_text()} asked for (tol=0), the raked weight "
            f"{wgt!r} misses its margins: " + "; ".join(shown) + more + ". Raise max_iter, or give a "
            "positive tol to rake until the weights settle."
        )

    def rep_misses(
        self, rep_cols: list[str], rep_runs: list[RakeResult]
    ) -> list[tuple[str, RakeResult, list[tuple[int, int]]]]:
        """(column, run, misses) of every replicate that misses a margin."""
        return [(c, res, m) for c, res in zip(rep_cols, rep_runs) if (m := self._misses(res))]

    def warn_rep_misses(self, sample: Sample, rep_missed: list[tuple[str, RakeResult, list[tuple[int, int]]]]) -> None:
        """One warning, also kept by the sample, naming the replicates and the margins they miss."""
        cols = [c for c, _, _ in rep_missed]
        listed = ", ".join(cols[:10]) + (f" and {len(cols) - 10} more" if len(cols) > 10 else "")
        first_col, first_res, first_miss = rep_missed[0]
        example = _describe_margin_misses(self.names, self.margins, self.prepared, first_res, first_miss[:1])[0]
        margins_missed = sorted({self.names[m] for _, _, miss in rep_missed for m, _ in miss})
        detail = (
            f"Raked replicate columns {listed} miss margin{'s' if len(margins_missed) > 1 else ''} "
            f"{', '.join(repr(m) for m in margins_missed)} (for instance {first_col}: {example}); "
            + (
                f"after the {self._sweeps_text()} asked for (tol=0) the margins may not be met yet, and "
                if self.fixed
                else ""
            )
            + "a replicate that drops every unit of a level cannot reach its control."
        )
        _warn_and_keep(
            sample,
            detail,
            code="RAKING_MARGINS_UNMET",
            title="Raked replicates miss their margins",
            where="Sample.weighting.rake",
            param="controls",
        )
