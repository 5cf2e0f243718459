"""The median road: the whole-sample median and its Woodruff limits, read off
the sample's kernel design as every request reads it (Taylor), or off its
replicate weights (a replicate method).
"""

from __future__ import annotations

import msgspec
import numpy as np
import polars as pl

from orvan.core._design_df_notes import note_decision
from orvan.core._weight_scale import lost_standard_errors, record_undefined_estimates, warn_lost_standard_errors
from orvan.core.design_index import replicate_columns
from orvan.core.enumerations import EstMethod, PopParam, QuantileMethod
from orvan.core.one_psu import note_one_psu_rule
from orvan.engine.estimation.design_df import decide
from orvan.engine.estimation.frame_columns import float_column
from orvan.engine.estimation.replicate_median import median_on_replicates
from orvan.engine.estimation.replicate_rules import method_name
from orvan.engine.estimation.scaled_sums import estimate_name
from orvan.engine.estimation.taylor import categorical_median_rows, median_of_kept_rows, median_on_design
from orvan.engine.estimation.variance import ReplicateRule
from orvan.estimation._namespace import _UNIT_WGT, EstimationCore
from orvan.estimation._taylor_road import _units_kept
from orvan.estimation.estimate import Estimate
from orvan.utils._columns import select_names


class MedianRoad(EstimationCore):
    """The whole-sample median of the sample."""

    def _median_on_index(
        self, y: str, q_method: QuantileMethod, alpha: float, *, as_factor: bool = False, drop_nulls: bool = False
    ) -> Estimate:
        """The whole-sample median read off the sample's design index (its
        kernel design, as every request reads it). With ``drop_nulls`` the
        median is that of the rows kept; the rows left out stay in the design
        with zero scores (each stratum keeps its PSUs and its correction), and
        the degrees of freedom are those of the rows kept. A second stage
        changes no variance."""
        frame: pl.DataFrame = self._sample._data
        wgt_col = self._sample._design.wgt or None
        reader, mask = self._checked(frame, y, None, wgt_col, drop_nulls=drop_nulls)
        if mask is not None and not mask.any():
            reader.refuse_empty(frame.clear())
        fact = self._get_factorized_design()
        w = self._float_weights(fact)
        design = self._taylor_design()
        # the one decision of the degrees of freedom, its floor and the one-PSU rule
        # (the units that hold a row kept found in one pass of the core where it can)
        counted = None if mask is None else _units_kept(design, w, mask)
        decision = decide(design, w, mask, counted=counted)
        df = n_psus = None
        if mask is not None:
            df, n_psus = decision.counted.count, decision.counted.n_psus
        note_one_psu_rule(self._sample, "Estimation.median")
        reader.add(w, wgt_col or _UNIT_WGT, "weight", mask)
        if as_factor:
            column = frame.get_column(y)
            est_rows, cov = categorical_median_rows(
                y=(column if mask is None else column.filter(pl.Series(mask))).to_numpy(),
                y_name=y,
                wgt=w if mask is None else w[mask],
                df=fact["df"] if df is None else df,
                q_method=q_method,
                alpha=alpha,
            )
        else:
            # every row's value (what the rows left out hold is never read)
            values = reader.read(float_column, frame, y, "value", check_nan=False, nulls=mask is not None)
            reader.add(values, y, "value", mask)
            if mask is None:
                # A finite sum holds no NaN or infinity: the columns are scanned only when a sum is not.
                with np.errstate(over="ignore", invalid="ignore"):  # an overflowing sum only asks for the scan
                    reader.refuse_unless_finite(np.sum(values), np.sum(w))
                est_rows, cov = median_on_design(
                    y=values, y_name=y, wgt=w, design=design, df=fact["df"], q_method=q_method, alpha=alpha
                )
            else:
                est_rows, cov, _ = median_of_kept_rows(
                    y=values,
                    y_name=y,
                    wgt=w,
                    design=design,
                    kept=mask,
                    q_method=q_method,
                    alpha=alpha,
                    df=df,
                    # the rows kept's values and weights finite (those left out hold anything)
                    refuse=reader.refuse,
                )
        warn_lost_standard_errors(self._sample, lost_standard_errors(r.se for r in est_rows), "estimation.median")
        # where every row of weight read lies in one PSU there is no variance
        # between PSUs to read: NaN limits (the standard error the formula's)
        one_psu = decision.any_one_psu and bool(est_rows)
        if one_psu:
            nan = float("nan")
            est_rows = [msgspec.structs.replace(r, lci=nan, uci=nan) for r in est_rows]
        note_decision(self._sample, decision, [estimate_name("median", y)] if one_psu else [], "estimation.median")
        estimate = self._build_estimate_result_light(est_rows, cov, PopParam.MEDIAN, alpha, [], as_factor)
        if df is not None and n_psus is not None:
            # rows left out: the counts of the rows kept, as the limits read them
            estimate.degrees_freedom, estimate.n_psus = df, n_psus
        if decision.floored:
            estimate.degrees_freedom = decision.df  # the floor of 1 the limits read
        return estimate

    def _median_on_replicates(
        self,
        y: str,
        q_method: QuantileMethod,
        alpha: float,
        *,
        method: EstMethod,
        fay_coef: float = 0.0,
        rep_center: str = "rep_mean",
        as_factor: bool = False,
        drop_nulls: bool = False,
    ) -> Estimate:
        """The whole-sample median with the replicate variance of ``method``:
        the median of the full-sample weights, its Woodruff standard error
        and limits from the shares of the weight of every replicate, read by
        the design's replicate rule (its coefficients when ``method`` is the
        weights' own, ``rep_center``, its degrees of freedom). With
        ``drop_nulls`` the rows without a value are left out of every weight
        column, as R's ``na.rm=TRUE`` subsets a replicate design."""
        design = self._sample._design
        rep = design.rep_wgts
        if rep is None:
            raise ValueError("Replication weights required for replication-based estimation.")
        rep_cols = replicate_columns(self._sample)
        held = self._kernel_design().replicate
        assert held is not None  # a design with replicate weights has their rule
        rule = ReplicateRule.of(
            method_name(method),
            rep_cols,
            fay_coef=float(fay_coef) if fay_coef != 0.0 else float(rep.fay_coef),
            # coefficients given per replicate describe the weights' own method
            rep_coefs=rep.rep_coefs if rep.rep_coefs is not None and method == rep.method else None,
            df=held.df,
            center=rep_center,
        )
        frame: pl.DataFrame = self._sample._data
        wgt_col = design.wgt or None
        reader, mask = self._checked(frame, y, None, wgt_col, drop_nulls=drop_nulls)
        rows = select_names(frame, [y, *([wgt_col] if wgt_col else []), *rep_cols])
        if mask is not None:
            rows = rows.filter(pl.Series(mask))
        reader.refuse_empty(rows)
        if wgt_col:
            w = reader.add(float_column(rows, wgt_col, "weight", check_nan=False), wgt_col, "weight")
        else:
            w = np.ones(rows.height)
        if as_factor:
            est_rows, cov = categorical_median_rows(
                y=rows.get_column(y).to_numpy(), y_name=y, wgt=w, df=rule.df, q_method=q_method, alpha=alpha
            )
        else:
            values = reader.add(reader.read(float_column, rows, y, "value", check_nan=False), y, "value")
            replicates = [
                reader.add(
                    reader.read(float_column, rows, c, "replicate weight", check_nan=False), c, "replicate weight"
                )
                for c in rep_cols
            ]
            with np.errstate(over="ignore", invalid="ignore"):  # an overflowing sum only asks for the scan
                reader.refuse_unless_finite(np.sum(values), np.sum(w))
            est_rows, cov, gaps, finite = median_on_replicates(
                y=values, y_name=y, wgt=w, replicates=replicates, rule=rule, q_method=q_method, alpha=alpha
            )
            if not finite:  # a replicate weight that is NaN or infinite, named
                reader.refuse()
            if gaps:
                record_undefined_estimates(
                    self._sample,
                    [estimate_name("median", y)],
                    "weights",
                    "estimation.median",
                    replicates=[rule.columns[r] for r in gaps],
                )
        warn_lost_standard_errors(self._sample, lost_standard_errors(r.se for r in est_rows), "estimation.median")
        return self._build_estimate_result_light(
            est_rows, cov, PopParam.MEDIAN, alpha, [], as_factor, method=method, degrees_of_freedom=rule.df
        )
