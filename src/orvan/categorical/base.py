"""The categorical namespace of a sample: design-based tables and t-tests.

``sample.categorical.tabulate("region", "sex")`` gives a two-way ``Table`` of
cell proportions (or percentages, or weighted counts) with Rao-Scott corrected
tests of independence; ``ttest_one_group`` and ``ttest`` run the design-based
t-tests. Every call reads the sample's data, design and finite population
correction afresh and leaves the sample unchanged.
"""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

import numpy as np
import polars as pl

from orvan.categorical.table import CellEst, Table
from orvan.categorical.ttest import TTestOneGroup, TTestResults
from orvan.core.constants import _INTERNAL_CONCAT_SUFFIX
from orvan.core.design import Design
from orvan.core.enumerations import TableType, TableUnits
from orvan.core.types import Number
from orvan.engine.categorical.tabulation import _tabulate
from orvan.engine.categorical.ttesting import _one_sample_one_group, _ttest_by
from orvan.utils.checks import assert_no_missing, drop_missing
from orvan.utils.helpers import _scale_weights_for_units

if TYPE_CHECKING:  # pragma: no cover
    from orvan.core.sample import Sample

log = logging.getLogger(__name__)

_POS = "__orvan_row_position__"


def _key_array(frame: pl.DataFrame, group: str) -> np.ndarray:
    return frame[f"{group}{_INTERNAL_CONCAT_SUFFIX}"].cast(pl.String).to_numpy()


def _proportion_multiple(w: np.ndarray, *, units: TableUnits, count_total: float | int | None) -> float | None:
    """The factor that turns cell proportions into the requested cells, when they are a multiple of them."""
    total = float(np.sum(w))
    if not (total != 0 and np.isfinite(total)):
        return None
    if count_total is not None:
        factor = float(count_total)
        return factor if factor > 0 and np.isfinite(factor) else None
    if units is TableUnits.PERCENT:
        return 100.0
    return None


def _scaled_cell(cell: CellEst, factor: float) -> CellEst:
    return CellEst(
        rowvar=cell.rowvar,
        colvar=cell.colvar,
        est=cell.est * factor,
        se=cell.se * factor,
        cv=cell.cv,
        lci=cell.lci * factor,
        uci=cell.uci * factor,
    )


class Categorical:
    def __init__(self, sample: "Sample") -> None:
        self._sample = sample

    # ------------------------------------------------------------------ shared steps

    def _prepared(self, cols: list[str], drop_nulls: bool) -> tuple[pl.DataFrame, Any]:
        """The sample's rows over ``cols`` and every design column, missing values handled."""
        sample = self._sample
        local_data = sample._data
        design = sample._design
        # Only the analysed columns and the weight are screened: a null in a
        # stratum, PSU or SSU column is a key value of its own (the certainty
        # repair of singleton strata leaves its PSU column null outside the
        # repaired strata), so it never refuses nor drops a row.
        tested = sample._dedup_preserve_order(list(cols) + ([design.wgt] if design.wgt else []))
        cols = sample._dedup_preserve_order(tested + list(design.specified_fields()))
        local_data = local_data.select(cols)
        self._positions: np.ndarray | None = None
        if drop_nulls:
            pos = local_data.with_columns(pl.int_range(pl.len(), dtype=pl.Int64).alias(_POS))
            valid = drop_missing(df=pos, cols=tested, treat_infinite_as_missing=True)
            if valid.height != local_data.height:
                self._positions = valid.get_column(_POS).to_numpy()
            valid = valid.drop(_POS)
        else:
            assert_no_missing(df=local_data, subset=tested)
            valid = local_data
        return valid, design

    def _index_arrays(self, n: int) -> dict[str, Any]:
        """The design's int32 ids for the rows kept by ``_prepared`` (the sample's
        design index, never rebuilt here), and the correction keyed by stratum id."""
        sample = self._sample
        index = sample._design_index()
        pos = self._positions

        def take(g: Any) -> np.ndarray | None:
            if g is None:
                return None
            return g.codes if pos is None else g.codes[pos]

        fpc = self._fpc()
        if isinstance(fpc, dict) and index.stratum is not None:
            keys = index.key_texts("stratum")
            fpc = {code: fpc[k] for code, k in enumerate(keys) if k in fpc}
        psu = take(index.psu)
        return {
            "stratum": take(index.stratum),
            "psu": psu if psu is not None else np.arange(n),
            "ssu": take(index.ssu),
            "fpc": fpc,
        }

    def _fpc(self) -> Any:
        return getattr(self._sample, "_fpc", 1)

    # ------------------------------------------------------------------ tables

    def tabulate(
        self,
        rowvar: str,
        colvar: str | None = None,
        *,
        units: TableUnits = TableUnits.PROPORTION,
        count_total: float | int | None = None,
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Table:
        """One-way (``colvar`` none) or two-way design-based table of ``rowvar``.

        ``units`` gives proportions, percentages or weighted counts; a
        ``count_total`` scales the cells to add up to it. Two-way tables carry
        Pearson and likelihood-ratio tests, unadjusted and Rao-Scott corrected.
        Rows with missing values in the table or design columns are refused,
        or dropped with ``drop_nulls``.
        """
        cols = [rowvar]
        if colvar:
            cols.append(colvar)
        valid_data, design = self._prepared(cols, drop_nulls)

        concat_data = valid_data
        arrs = self._index_arrays(concat_data.height)
        stratum, psu, ssu = arrs["stratum"], arrs["psu"], arrs["ssu"]

        if design.wgt:
            wgt = concat_data[design.wgt].to_numpy()
        else:
            wgt = np.ones(concat_data.height, dtype=np.float64)
        scaled = _scale_weights_for_units(wgt, units=units, count_total=count_total)
        # Percentages and counts scaled to a given total are multiples of the
        # cell proportions: estimate the proportions and scale them, so that
        # their standard errors and limits account for the estimated sum of
        # weights (a total over rescaled weights would treat it as fixed).
        factor = _proportion_multiple(wgt, units=units, count_total=count_total)
        if factor is not None:
            scaled = wgt / float(np.sum(wgt))

        table_cols = [rowvar, colvar] if colvar else [rowvar]
        subset_vars = concat_data.select(table_cols)
        cell_rows, stats = _tabulate(
            vars=subset_vars.select([pl.col(c).cast(pl.String) for c in table_cols]),
            wgt=scaled,
            stratum=stratum,
            psu=psu,
            ssu=ssu,
            fpc=arrs["fpc"],
            alpha=alpha,
        )
        if factor is not None:
            cell_rows = [_scaled_cell(c, factor) for c in cell_rows]

        rowvals = concat_data[rowvar].unique().sort().to_list()
        colvals = concat_data[colvar].unique().sort().to_list() if colvar else None
        return Table(
            type=TableType.ONE_WAY if colvar is None else TableType.TWO_WAY,
            rowvar=rowvar,
            colvar=colvar,
            estimates=cell_rows,
            stats=stats,
            rowvals=rowvals,
            colvals=colvals,
            alpha=alpha,
        )

    # ------------------------------------------------------------------ t-tests

    def _ttest_arrays(self, cols: list[str], by: str | None, drop_nulls: bool) -> tuple[pl.DataFrame, dict]:
        valid_data, design = self._prepared(cols, drop_nulls)
        if by is not None:
            concat_data, _ = self._sample._create_concatenated_cols_from_lists(
                valid_data,
                Design(),
                by=by,
                null_token="__Null__",
                suffix=_INTERNAL_CONCAT_SUFFIX,
                categorical=True,
                drop_original=False,
            )
        else:
            concat_data = valid_data
        n = concat_data.height
        arrays = self._index_arrays(n)
        arrays["wgt"] = concat_data[design.wgt].to_numpy() if design.wgt else np.ones(n, dtype=np.float64)
        return concat_data, arrays

    def ttest_one_group(
        self,
        y: str,
        mean_h0: Number,
        *,
        by: str | None = None,
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> TTestOneGroup:
        """Design-based one-sample t-test of the mean of ``y`` against ``mean_h0``."""
        cols = [y]
        if by:
            cols.append(by)
        concat_data, arr = self._ttest_arrays(cols, by, drop_nulls)
        return _one_sample_one_group(
            y=concat_data[y].to_numpy(),
            y_name=y,
            mean_h0=mean_h0,
            wgt=arr["wgt"],
            stratum=arr["stratum"],
            psu=arr["psu"],
            ssu=arr["ssu"],
            fpc=arr["fpc"],
            alpha=alpha,
        )

    def ttest(
        self,
        y: str,
        *,
        mean_h0: Number = 0,
        group: str | None = None,
        y_pair: str | None = None,
        by: str | None = None,
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> TTestResults:
        """Design-based t-test: one-sample, paired (``y_pair``), two-group
        (``group``) or one test per domain (``by``)."""
        cols = [y]
        for extra in (y_pair, group, by):
            if extra:
                cols.append(extra)
        concat_data, arr = self._ttest_arrays(cols, by, drop_nulls)
        by_values = _key_array(concat_data, "by") if by is not None else None
        if y_pair:
            values = concat_data[y].to_numpy() - concat_data[y_pair].to_numpy()
            name = "orvan_" + y + "_minus_" + y_pair
        else:
            values = concat_data[y].to_numpy()
            name = y
        group_values = concat_data[group].to_numpy() if group else None
        result = _ttest_by(
            y=values,
            y_name=name,
            mean_h0=mean_h0,
            group=group_values,
            group_name=group,
            wgt=arr["wgt"],
            stratum=arr["stratum"],
            psu=arr["psu"],
            ssu=arr["ssu"],
            by=by_values,
            by_name=by,
            fpc=arr["fpc"],
            alpha=alpha,
        )
        items = tuple(result) if isinstance(result, (list, tuple)) else (result,)
        return TTestResults(items)
