"""The categorical namespace of a sample: design-based tables and t-tests.

``sample.categorical.tabulate("region", "sex")`` gives a two-way ``Table`` of
cell proportions (or percentages, or weighted counts) with Rao-Scott corrected
tests of independence; ``ttest_one_group`` and ``ttest`` run the design-based
t-tests. Every call reads the sample's data, design and finite population
correction afresh and leaves the sample unchanged; tables reuse the sample's
stratum and PSU codes, built once per data frame and design and shared with
the estimation requests.
"""

from __future__ import annotations

import logging
import math
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import polars as pl

from orvan import _native
from orvan.categorical.table import CellEst, Table
from orvan.categorical.ttest import TTestOneGroup, TTestResults, TTestTwoGroups
from orvan.core._sample_keys import _key_expr
from orvan.core.constants import ORVAN_PREFIX
from orvan.core.design_index import first_rows, frame_codes, level_frame
from orvan.core.enumerations import EstMethod, TableType, TableUnits
from orvan.core.types import Number
from orvan.engine.categorical.tabulation import _int_pair_cells, _tabulate
from orvan.engine.categorical.ttesting import (
    _one_group_result,
    _one_sample_one_group,
    _ttest_by,
    _two_groups_result,
)
from orvan.errors import MethodError
from orvan.estimation._store import store_in
from orvan.utils.checks import assert_no_missing, check_alpha
from orvan.utils.helpers import _colspec_to_list, _scale_weights_for_units
from polars_orvan._columns import domain_codes
from polars_orvan.taylor import fpc_factors

if TYPE_CHECKING:  # pragma: no cover
    from orvan.core.sample import Sample

log = logging.getLogger(__name__)

# The certainty repair of singleton strata writes this PSU column, null outside
# the repaired strata.
_CERTAINTY_PSU = f"{ORVAN_PREFIX}certainty_psu"

# The domain keys of the t-tests: columns joined by this separator, a null
# written as this token.
_BY_SEP = "__by__"
_NULL_TOKEN = "__Null__"


def _domain_codes(frame: pl.DataFrame, cols: list[str]) -> tuple[np.ndarray, list[str]]:
    """The domains of the columns ``cols`` in ``frame``: a code per row (int64, 0 .. k - 1, in
    ascending order of the domains' key texts) and the key text of each code.

    The value combinations are coded first (native passes); the key text (the
    one the sample's domain key column holds, nulls written "__Null__") is
    built for the distinct combinations only, never per row.
    """
    codes, k = frame_codes(frame, cols)
    _, first = first_rows(codes, k)
    texts = (
        level_frame(frame, cols, first)
        .select(_key_expr(cols, sep=_BY_SEP, null_token=_NULL_TOKEN).alias("key"))
        .get_column("key")
        .to_list()
    )
    labels, rank = np.unique(np.asarray(texts, dtype=str), return_inverse=True)
    row_codes = np.asarray(rank, dtype=np.int64).reshape(-1)[codes]
    return row_codes, labels.tolist()


def _proportion_multiple(
    w: np.ndarray, *, units: TableUnits, count_total: float | int | None, total: float | None = None
) -> float | None:
    """The factor that turns cell proportions into the requested cells, when they are a multiple of them.

    ``total`` is the sum of ``w`` when the caller has it."""
    total = float(np.sum(w)) if total is None else total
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
    """Tables and t-tests of a `Sample`.

    Reached as ``sample.categorical``: `tabulate` gives one-way and two-way
    design-based tables with Rao-Scott corrected tests of independence;
    `ttest` and `ttest_one_group` give design-based t-tests.

    Parameters
    ----------
    sample : Sample
        The sample to analyse.

    Examples
    --------
    >>> import polars as pl
    >>> from orvan import Design, Sample
    >>> hh = pl.read_csv("examples/household_survey.csv")
    >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
    >>> table = s.categorical.tabulate("employment", "area")
    >>> round(table.stats.pearson_adj.p_value, 4)
    0.5949
    """

    def __init__(self, sample: Sample) -> None:
        self._sample = sample

    # ------------------------------------------------------------------ shared steps

    def _prepared(self, cols: list[str], drop_nulls: bool) -> tuple[pl.DataFrame, Any]:
        """The sample's rows over ``cols`` and every design column, missing values handled."""
        valid, design, _mask = self._prepared_rows(cols, drop_nulls)
        return valid, design

    def _prepared_rows(
        self,
        cols: list[str],
        drop_nulls: bool,
        sums: dict[str, float] | None = None,
        defer: Sequence[str] = (),
    ) -> tuple[pl.DataFrame, Any, np.ndarray | None]:
        """As ``_prepared``, with the mask of the kept rows (none when every row is kept).

        The analysed columns and every design column (stratum, PSU, SSU,
        weight, replicate weights and the others) are screened: a null, NaN or
        infinite value is refused, or its row dropped with ``drop_nulls``. The
        certainty repair's own PSU column is null outside the repaired strata
        by design and is not screened. ``sums``, when given, receives the sum
        (``np.sum``) of every float column that the screen added up, when every
        row is kept. The float columns named in ``defer`` are left out of the
        quick screen (their nulls still count): the caller screens again
        without ``defer`` when its result shows a NaN or an infinity.
        """
        sample = self._sample
        design = sample._design
        cols = sample._dedup_preserve_order(list(cols) + list(design.specified_fields()))
        local_data = sample._data[cols]
        tested = [c for c in cols if c != _CERTAINTY_PSU]
        if not tested or local_data.height == 0:
            return local_data, design, None
        # quick screen: null counts are kept with the columns, and a float
        # column's sum is finite only when every value is (a NaN or an
        # infinity carries through; an overflow only sends it to the full
        # screen below)
        schema = local_data.schema
        floats = [c for c in tested if schema[c] in (pl.Float32, pl.Float64)]
        found: dict[str, float] = {}
        # the sums of the sample's own columns, kept with its design codes
        # while the frame stays
        clean = not any(local_data.get_column(c).null_count() for c in tested)
        known = self._frame_store("column_sums") if clean and floats else {}
        for c in floats:
            if not clean:
                break
            if c in defer:
                continue
            total = known.get(c)
            if total is None:
                total = float(np.sum(local_data.get_column(c).to_numpy()))
                known[c] = total
            clean = math.isfinite(total)
            found[c] = total
        if clean:
            if sums is not None:
                sums.update(found)
            return local_data, design, None
        if not drop_nulls:
            assert_no_missing(df=local_data, subset=tested)
            return local_data, design, None
        checks = [pl.col(c).is_not_null() for c in tested]
        checks += [pl.col(c).is_finite() for c in floats]
        keep = local_data.select(pl.all_horizontal(checks).fill_null(False).alias("keep")).to_series()
        if keep.all():
            return local_data, design, None
        return local_data.filter(keep), design, keep.to_numpy()

    def _frame_store(self, name: str) -> dict[Any, Any]:
        """A store kept with the sample's design codes: it lasts while the
        sample's frame, design and correction stay, and goes with them."""
        fact = self._sample.estimation._get_factorized_design()
        store: dict[Any, Any] = fact.setdefault(f"categorical_{name}", {})
        return store

    def _design_codes(self, rows: pl.DataFrame, mask: np.ndarray | None) -> dict[str, Any]:
        """The kernel's codes of the strata, PSUs and SSUs of the kept rows, with the correction factors.

        The stratum and PSU codes are the sample's, built once per sample and
        reused by every request (``mask`` picks the kept rows when some were
        dropped); the SSU codes are made from the kept rows.
        """
        fact = self._sample.estimation._get_factorized_design()
        design = self._sample._design
        out: dict[str, Any] = {}

        def kept(codes: np.ndarray) -> np.ndarray:
            codes = codes if mask is None else codes[mask]
            return np.ascontiguousarray(codes, dtype=np.int64)

        st_codes, st_levels = fact["stratum"]
        psu_codes, psu_levels = fact["psu"]
        n_strata = None if st_codes is None else len(st_levels)
        units = fact.get("unit") if psu_codes is not None else None
        if units is not None and mask is None and not design.ssu:
            # every row kept: the sample's unit ids (one per (stratum, PSU)
            # pair, numbered stratum by stratum, with the stratum of each)
            # let the kernel sum each PSU's scores in one pass; it needs no
            # stratum or PSU code per row then
            out.update(unit=units[0], n_units=int(units[1].shape[0]), unit_stratum=units[1])
            if n_strata is not None:
                out["n_strata"] = n_strata
        else:
            if st_codes is not None:
                out.update(stratum=kept(st_codes), n_strata=n_strata)
            if psu_codes is not None:
                out.update(psu=kept(psu_codes), n_psu=len(psu_levels))
        fpc = fpc_factors(fact["fpc"], n_strata, None)
        out["fpc"] = fpc if fpc is not None else np.ones(n_strata or 1)
        if design.ssu:
            if psu_codes is None:
                raise ValueError("psu must be provided for two-stage variance estimation")
            ssu_codes, ssu_levels = domain_codes(rows, _colspec_to_list(design.ssu))
            out.update(
                ssu=np.ascontiguousarray(ssu_codes, dtype=np.int64),
                n_ssu=len(ssu_levels),
                fpc2=np.ones(len(psu_levels)),
            )
        return out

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
        """One-way or two-way design-based table, with tests of independence.

        The cells are estimated proportions (or percentages or counts) of the
        levels of ``rowvar`` (crossed with ``colvar``), with Taylor standard errors
        and confidence limits. A two-way table carries the Pearson and
        likelihood-ratio tests of independence, unadjusted and with the Rao-Scott
        second-order correction (R's ``svytable`` and ``svychisq``).

        Parameters
        ----------
        rowvar : str
            The row variable.
        colvar : str or None, default None
            The column variable; None gives a one-way table.
        units : TableUnits, default TableUnits.PROPORTION
            Cell units: ``PROPORTION``, ``PERCENT`` or ``COUNT`` (weighted counts).
        count_total : float, int or None, default None
            With ``COUNT``, scale the cells to add up to this total.
        alpha : float, default 0.05
            Confidence limits at level 1 - alpha.
        drop_nulls : bool, default False
            Drop rows with a missing value in the table or design columns; with
            False such rows raise an error.

        Returns
        -------
        Table
            The cells (``estimates``, a list of `CellEst` with ``est``, ``se``,
            ``cv``, ``lci`` and ``uci``), the levels (``rowvals``, ``colvals``) and,
            for two-way tables, ``stats`` (a `TableStats` with ``pearson_unadj``,
            ``pearson_adj``, ``lr_unadj`` and ``lr_adj``). It prints as a table and
            converts with ``to_polars()`` and ``crosstab()``.

        Raises
        ------
        ValueError
            ``rowvar`` and ``colvar`` naming the same column; missing values with
            ``drop_nulls=False``.
        KeyError
            A column that the sample does not hold.
        MethodError
            ``alpha`` outside (0, 1).

        Notes
        -----
        ``pearson_adj`` is the F form of the corrected Pearson statistic, the
        default ``statistic="F"`` of R's ``svychisq``; its denominator degrees of
        freedom are the design degrees of freedom times the numerator ones.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> table = s.categorical.tabulate("employment", "area")
        >>> [(c.rowvar, c.colvar, round(c.est, 4)) for c in table.estimates][:2]
        [('employed', 'rural', 0.4532), ('employed', 'urban', 0.1436)]
        >>> round(table.stats.pearson_adj.p_value, 4)
        0.5949
        """
        if colvar and colvar == rowvar:
            raise ValueError(f"rowvar and colvar must differ: both name the column {rowvar!r}.")
        cols = [rowvar]
        if colvar:
            cols.append(colvar)
        sums: dict[str, float] = {}
        valid_data, design, mask = self._prepared_rows(cols, drop_nulls, sums)

        if design.wgt:
            wgt = valid_data.get_column(design.wgt).to_numpy()
        else:
            wgt = np.ones(valid_data.height, dtype=np.float64)
        # Percentages and counts scaled to a given total are multiples of the
        # cell proportions: estimate the proportions and scale them, so that
        # their standard errors and limits account for the estimated sum of
        # weights (a total over rescaled weights would treat it as fixed).
        # The sum of the weights is taken once (by the screen when it did).
        total = sums[design.wgt] if design.wgt in sums else float(np.sum(wgt))
        factor = _proportion_multiple(wgt, units=units, count_total=count_total, total=total)
        w_sum = None
        if factor is not None or (units is TableUnits.PROPORTION and count_total is None):
            # proportions: the weights over their sum, which then sum to 1
            # (to rounding) when that sum is finite and not 0
            scaled = wgt / total if total != 0 else wgt
            if total == 0:
                w_sum = 0.0
            elif np.isfinite(total):
                w_sum = 1.0
        else:
            scaled = _scale_weights_for_units(wgt, units=units, count_total=count_total)

        table_cols = [rowvar, colvar] if colvar else [rowvar]
        distinct: dict[str, list[Any]] = {}
        pair_cells = None
        if colvar and mask is None:
            # the cells of two integer variables of the sample's rows, kept
            # per pair of variables while the frame stays (a few at most)
            # (bounded in bytes beside the frame, the keys kept as int32)
            fact = self._sample.estimation._get_factorized_design()
            store = store_in(fact, "categorical_table_cells", self._sample._data, 4)

            def make_cells() -> tuple[Any, ...]:
                cells = _int_pair_cells(valid_data.get_column(rowvar), valid_data.get_column(colvar)) or ()
                if cells and cells[4] <= np.iinfo(np.int32).max:
                    cells = (np.ascontiguousarray(cells[0], dtype=np.int32), *cells[1:])
                for a in cells:
                    if isinstance(a, np.ndarray):
                        a.flags.writeable = False
                return cells

            pair_cells = store.get_or_make((rowvar, colvar), make_cells)
            if pair_cells and pair_cells[0].dtype == np.int32:
                pair_cells = (_native.widen_codes(pair_cells[0]), *pair_cells[1:])
        cell_rows, stats = _tabulate(
            vars=valid_data[table_cols],
            wgt=scaled,
            stratum=None,
            psu=None,
            ssu=None,
            fpc=self._fpc(),
            alpha=alpha,
            design=self._design_codes(valid_data, mask),
            distinct=distinct,
            w_sum=w_sum,
            pair_cells=pair_cells,
        )
        if factor is not None:
            cell_rows = [_scaled_cell(c, factor) for c in cell_rows]

        def sorted_values(col: str) -> list[Any]:
            # the column's distinct values, sorted (from the table's coding
            # when it kept them, else from the rows)
            if col in distinct:
                # integers without nulls: Python's order is the column's
                return sorted(distinct[col])
            return valid_data.get_column(col).unique().sort().to_list()

        rowvals = sorted_values(rowvar)
        colvals = sorted_values(colvar) if colvar else None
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

    def _ttest_arrays(
        self, cols: list[str], by: str | None, drop_nulls: bool, defer: Sequence[str] = ()
    ) -> tuple[pl.DataFrame, dict]:
        """The kept rows and the design as the sample's design index holds it:
        int32 ids of the kept rows' strata, PSUs (unique across strata) and
        SSUs, the correction keyed by stratum id. Nothing is coded again here.
        With ``by``, "by" holds the domain code of every kept row and
        "by_labels" the domains' key texts (see ``_domain_codes``)."""
        by_cols = self._sample._to_cols(by)
        if by is not None and not by_cols:
            raise ValueError("by must name at least one column.")
        concat_data, design, mask = self._prepared_rows(cols, drop_nulls, defer=defer)
        n = concat_data.height
        # the sample's cached int64 ids (from its design index) and the
        # correction keyed by stratum id, as the estimation road holds them
        fact = self._sample.estimation._get_factorized_design()
        index = self._sample._design_index()

        def take(codes: np.ndarray | None) -> np.ndarray | None:
            if codes is None:
                return None
            return codes if mask is None else codes[mask]

        fpc = fact["fpc"]
        psu = take(fact["psu"][0])
        arrays = {
            "wgt": concat_data[design.wgt].to_numpy() if design.wgt else np.ones(n, dtype=np.float64),
            "stratum": take(fact["stratum"][0]),
            "psu": psu if psu is not None else np.arange(n),
            "ssu": take(index.ssu.codes) if index.ssu is not None else None,
            "fpc": 1 if fpc is None else fpc,
            # the design df of all the rows, known when none was dropped
            "design_df": (
                float(max(fact["df"], 1))
                if mask is None and n and fact["stratum"][0] is not None and fact["psu"][0] is not None
                else None
            ),
            "by": None,
            "by_labels": None,
        }
        if by is not None:
            arrays["by"], arrays["by_labels"] = _domain_codes(concat_data, by_cols)
        return concat_data, arrays

    def _ttest_cached(
        self, y: str, mean_h0: Number, group: str | None, design_df: float, alpha: float
    ) -> TTestOneGroup | TTestTwoGroups:
        """A whole-sample test whose rows are all the sample's: the means (by
        ``group`` when given) and their covariance come from one Taylor pass
        of the estimation road, which reuses the sample's design codes."""
        est = self._sample.estimation.mean(y, by=group, method=EstMethod.TAYLOR, alpha=alpha)
        if group is None:
            return _one_group_result(y, mean_h0, est.estimates[0], design_df, alpha)
        rows = est.estimates
        levels = tuple(p.by_level[0] if isinstance(p.by_level, tuple) else p.by_level for p in rows)
        return _two_groups_result(y, mean_h0, group, rows, est.covariance, design_df, alpha, levels=levels)

    @staticmethod
    def _refuse_text(frame: pl.DataFrame, cols: list[str]) -> None:
        """The t-tests average their variable: refuse a column that does not hold numbers."""
        for c in dict.fromkeys(cols):
            dtype = frame.schema[c]
            if not (dtype.is_numeric() or dtype == pl.Boolean):
                raise ValueError(f"Column {c!r} holds {dtype} values: the t-tests need a numeric variable.")

    def ttest_one_group(
        self,
        y: str,
        mean_h0: Number,
        *,
        by: str | None = None,
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> TTestOneGroup:
        """Design-based one-sample t-test of the mean of ``y`` against ``mean_h0``.

        Parameters
        ----------
        y : str
            The numeric analysis column.
        mean_h0 : number
            The mean under the null hypothesis.
        by : None, default None
            Not accepted: the result is one test over the whole sample. Use
            ``ttest(y, mean_h0=..., by=...)`` for one test per domain.
        alpha : float, default 0.05
            Confidence limits at level 1 - alpha.
        drop_nulls : bool, default False
            Drop rows with a missing value in ``y`` or the design columns.

        Returns
        -------
        TTestOneGroup
            ``estimates`` (the mean with its standard error and limits) and
            ``stats`` (``value`` = t, ``df`` and the p-values ``less_than``,
            ``greater_than`` and ``not_equal``).

        Raises
        ------
        MethodError
            ``by`` given, or ``alpha`` outside (0, 1).
        KeyError
            A column that the sample does not hold.

        Notes
        -----
        The degrees of freedom are the design's (PSUs minus strata); R's
        ``svyttest`` takes the residual degrees of freedom of its regression
        fit, one fewer, so its p-values are slightly larger.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> test = s.categorical.ttest_one_group("income", mean_h0=20000)
        >>> round(test.stats.value, 4), test.stats.df
        (-1.5811, 24.0)
        """
        check_alpha(alpha, where="Categorical.ttest_one_group")
        if by is not None:
            raise MethodError.not_applicable(
                where="Categorical.ttest_one_group",
                method="by",
                reason="ttest_one_group gives a single test over the whole sample",
                param="by",
                hint=f"ttest({y!r}, mean_h0={mean_h0!r}, by={by!r}) gives one test per domain.",
            )
        cols = [y]
        concat_data, arr = self._ttest_arrays(cols, None, drop_nulls)
        self._refuse_text(concat_data, [y])
        return _one_sample_one_group(
            y=concat_data[y].to_numpy(),
            y_name=y,
            mean_h0=mean_h0,
            wgt=arr["wgt"],
            stratum=arr["stratum"],
            psu=arr["psu"],
            ssu=arr["ssu"],
            fpc=arr["fpc"],
            design_df=arr["design_df"],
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
        """Design-based t-test: one-sample, paired, two-group, or one test per domain.

        Parameters
        ----------
        y : str
            The numeric analysis column.
        mean_h0 : number, default 0
            The mean (or mean difference) under the null hypothesis of a
            one-sample or paired test.
        group : str or None, default None
            A column with two levels: compare the means of ``y`` in the two
            groups.
        y_pair : str or None, default None
            A second column: test the mean of ``y - y_pair`` (paired test).
        by : str or None, default None
            A domain column: one test per domain.
        alpha : float, default 0.05
            Confidence limits at level 1 - alpha.
        drop_nulls : bool, default False
            Drop rows with a missing value in the analysed or design columns.

        Returns
        -------
        TTestResults
            A sequence of tests (``items``): `TTestOneGroup` records for one-sample
            and paired tests, `TTestTwoGroups` records (with ``stats.equal_var``
            and ``stats.unequal_var``) for group comparisons; one per domain.

        Raises
        ------
        MethodError
            ``alpha`` outside (0, 1), or a text column as ``y`` or ``y_pair``.
        ValueError
            A ``group`` column without exactly two levels.
        KeyError
            A column that the sample does not hold.

        Notes
        -----
        The degrees of freedom of every test are the design's (PSUs minus
        strata); R's ``svyttest`` takes the residual degrees of freedom of its
        regression fit, one fewer. A two-group statistic compares the first
        level with the second (as listed in ``groups.levels``), so its sign is the opposite of
        R's, which reports the second level minus the first.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> test = s.categorical.ttest("income", group="area")[0]
        >>> round(test.stats.equal_var.value, 4)
        -3.682
        """
        check_alpha(alpha, where="Categorical.ttest")
        return self._ttest(y, mean_h0, group, y_pair, by, alpha, drop_nulls, defer=True)

    def _ttest(
        self,
        y: str,
        mean_h0: Number,
        group: str | None,
        y_pair: str | None,
        by: str | None,
        alpha: float,
        drop_nulls: bool,
        *,
        defer: bool,
    ) -> TTestResults:
        """``ttest`` after its checks. With ``defer``, a whole-sample test
        leaves the NaN and infinity screen of ``y`` and the weights to its
        result: the means show any such value (NaN or infinite), and the test
        is then made again with the full screen, which refuses the value (or
        drops its row) as usual."""
        cols = [y]
        for extra in (y_pair, group, by):
            if extra:
                cols.append(extra)
        design = self._sample._design
        deferred: list[str] = []
        if defer and by is None and not y_pair and not design.ssu:
            deferred = [y] + ([design.wgt] if design.wgt else [])
        concat_data, arr = self._ttest_arrays(cols, by, drop_nulls, defer=deferred)
        self._refuse_text(concat_data, [y] + ([y_pair] if y_pair else []))
        if by is None and not y_pair and arr["design_df"] is not None and arr["ssu"] is None:
            # every row kept, one stage: the estimation road's single kernel
            # pass over the sample's cached design index
            try:
                test = self._ttest_cached(y, mean_h0, group or None, arr["design_df"], alpha)
            except ValueError:
                if deferred:
                    return self._ttest(y, mean_h0, group, y_pair, by, alpha, drop_nulls, defer=False)
                raise
            if deferred and not all(math.isfinite(e.est) and math.isfinite(e.se) for e in test.estimates):
                return self._ttest(y, mean_h0, group, y_pair, by, alpha, drop_nulls, defer=False)
            return TTestResults((test,))
        if deferred:
            # not the whole-sample road: every column screened first
            return self._ttest(y, mean_h0, group, y_pair, by, alpha, drop_nulls, defer=False)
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
            by=arr["by"],
            by_name=by,
            by_labels=arr["by_labels"],
            fpc=arr["fpc"],
            design_df=arr["design_df"],
            alpha=alpha,
        )
        items = tuple(result) if isinstance(result, (list, tuple)) else (result,)
        return TTestResults(items)
