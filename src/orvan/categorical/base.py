"""The categorical namespace of a sample: design-based tables and t-tests.

``sample.categorical.tabulate("region", "sex")`` gives a two-way ``Table`` of
cell proportions (or percentages, or weighted counts) with Rao-Scott corrected
tests of independence; ``ttest_one_group`` and ``ttest`` run the design-based
t-tests. Every call reads the sample's data, design and finite population
correction afresh and leaves the sample unchanged; tables and t-tests read
the sample's one kernel design (built once per data frame, design and
correction, and shared with the estimation requests), and the t-tests take
the variance the design chooses: replicate weights when it has them, else
Taylor linearisation.
"""

from __future__ import annotations

import logging
import math
from collections.abc import Callable, Hashable, Sequence
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import polars as pl

from orvan import _native
from orvan.categorical.table import CellEst, Table
from orvan.categorical.ttest import TTestOneGroup, TTestResults, TTestTwoGroups
from orvan.core._design_df_notes import note_decision, record_df_floor, record_untested_table
from orvan.core._sample_keys import _key_expr
from orvan.core._sample_state import one_snapshot
from orvan.core._weight_scale import (
    lost_standard_errors,
    no_replicate_variance,
    record_estimates_beyond_range,
    record_replicate_gaps,
    warn_lost_standard_errors,
)
from orvan.core.constants import ORVAN_PREFIX
from orvan.core.design_index import level_frame, replicate_columns, sample_kernel_design
from orvan.core.enumerations import TableType, TableUnits
from orvan.core.one_psu import note_one_psu_rule
from orvan.core.sample_caches import design_cache, sample_domain_keys, sample_store, shared_category_keys
from orvan.core.types import CODE_DTYPE, Number
from orvan.engine.categorical.tabulation import (
    ReplicateCells,
    _table_cells,
    _tabulate,
    kept_table_cells,
    table_codes,
    table_keys,
)
from orvan.engine.categorical.ttesting import (
    _one_group_result,
    _two_groups_result,
    group_cells,
    group_codes_of,
    kept_group_cells,
    ttests_from_cells,
    ttests_from_means,
)
from orvan.engine.estimation.design_df import (
    DesignDf,
    counted_design_df,
    decide,
    domain_dfs,
    held_design_df,
    kernel_units,
    rows_design_df,
    unit_codes,
    units_of_cells,
)
from orvan.engine.estimation.frame_columns import float_column
from orvan.engine.estimation.scaled_sums import estimate_name, outside_range
from orvan.engine.estimation.taylor_request import refuse_code_count
from orvan.engine.estimation.variance import cell_means, tested_cell_means
from orvan.engine.estimation.weight_facts import described
from orvan.engine.label_codes import category_sort_key, first_rows, frame_codes
from orvan.errors import MethodError
from orvan.utils._columns import name_col, other_case_names, plain_series
from orvan.utils.arguments import answers_r_names
from orvan.utils.checks import (
    alpha_warned,
    assert_no_missing,
    check_formulas,
    check_number,
    check_positive_total,
    check_request,
    numbers_read_hint,
    warn_na_levels,
)
from orvan.utils.helpers import _scale_weights_for_units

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


def _domain_codes(frame: pl.DataFrame, cols: list[str]) -> tuple[np.ndarray, list[Any]]:
    """The domains of the columns ``cols`` in ``frame``: a code per row (int32, 0 .. k - 1, in
    the order every request lists domains: column by column, numbers by value,
    then texts, a null last) and the label of each code: the value of a single
    column (a number stays a number), else the key text.

    The value combinations are coded first (native passes); the key text (the
    one the sample's domain key column holds, nulls written "__Null__") is
    built for the distinct combinations only, never per row.
    """
    codes, k = frame_codes(frame, cols)
    _, first = first_rows(codes, k)
    levels = level_frame(frame, cols, first)
    texts = levels.select(_key_expr(cols, sep=_BY_SEP, null_token=_NULL_TOKEN).alias("key")).get_column("key").to_list()
    labels, rank = np.unique(np.asarray(texts, dtype=str), return_inverse=True)
    rank = rank.reshape(-1)
    enums = [_enum_rank(frame.schema[c]) for c in cols]
    labels, rank = _in_domain_order(labels, rank, levels.rows(), enums)
    row_codes = np.asarray(rank, dtype=CODE_DTYPE)[codes]
    if len(cols) == 1 and len(labels) == k:
        # one column: each domain labelled by its value, as every other request labels it
        values: list[Any] = [None] * len(labels)
        for j, value in enumerate(levels.get_column(cols[0]).to_list()):
            values[int(rank[j])] = value
        return row_codes, values
    return row_codes, labels.tolist()


def _enum_rank(dtype: Any) -> dict[str, int] | None:
    """The place of each level of an Enum column in its own order (None for another column)."""
    if not isinstance(dtype, pl.Enum):
        return None
    return {c: i for i, c in enumerate(dtype.categories.to_list())}


def _in_domain_order(
    labels: np.ndarray,
    rank: np.ndarray,
    rows: list[tuple[Any, ...]],
    enums: Sequence[dict[str, int] | None] = (),
) -> tuple[np.ndarray, np.ndarray]:
    """Distinct domains ``labels`` (the rank of combination j being ``rank[j]``,
    its values ``rows[j]``) put in the domains' order, with the ranks
    renumbered: an Enum column (``enums``: per column, the place of each
    level, None for another) in its own order, as the estimation requests
    list its domains."""
    first = np.empty(len(labels), dtype=np.int64)
    first[rank[::-1]] = np.arange(len(rank) - 1, -1, -1)  # a combination of each domain
    places = list(enums) + [None] * (len(rows[0]) - len(enums)) if rows else []

    def one(v: Any, place: dict[str, int] | None) -> tuple[int, Any]:
        if v is None:
            return (1, (0, 0))
        return (0, place[v] if place is not None else category_sort_key(v))

    def key(u: int) -> tuple[tuple[int, Any], ...]:
        return tuple(one(v, place) for v, place in zip(rows[int(first[u])], places))

    order = np.asarray(sorted(range(len(labels)), key=key), dtype=np.int64)
    new_rank = np.empty(len(labels), dtype=np.int64)
    new_rank[order] = np.arange(len(labels))
    return labels[order], new_rank[rank]


def _column_sum(values: np.ndarray) -> float:
    """``np.sum(values)``: a contiguous float64 column is added up on several
    threads along the same pairwise tree (the same bits)."""
    if values.dtype == np.float64 and values.ndim == 1 and values.flags.c_contiguous:
        return float(_native.column_sum(values))
    return float(np.sum(values))


_NO_ROWS = "No rows to analyse: the data (after dropping missing values) are empty."


def _check_count_total(count_total: Any) -> None:
    """Refuse a ``count_total`` that is not a finite number of normal size above 0."""
    check_positive_total(
        count_total,
        param="count_total",
        where="Categorical.tabulate",
        hint="count_total is the total the cells add up to: a finite number above 0.",
    )


def _weight_total(w: np.ndarray) -> float:
    """The sum of the weights; infinite, without NumPy's warning, where it
    lies beyond the doubles' range (the kernel's shares stay right there)."""
    with np.errstate(over="ignore"):
        return float(np.sum(w))


def _proportion_multiple(
    w: np.ndarray, *, units: TableUnits, count_total: float | int | None, total: float | None = None
) -> float | None:
    """The factor that turns cell proportions into the requested cells, when they are a multiple of them.

    ``total`` is the sum of ``w`` when the caller has it."""
    total = _weight_total(w) if total is None else total
    # a total beyond the doubles' range (finite weights) still has proportions
    if total == 0 or np.isnan(total):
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


def _refuse_bad_replicate_weights(frame: pl.DataFrame, cols: list[str]) -> None:
    """Refuse a missing (null or NaN: a sample keeps NaN as null) or infinite
    value in a replicate-weight column, naming the column and the number of
    rows (``drop_nulls`` does not leave them out)."""
    if not cols:
        return
    schema = frame.schema
    floats = [c for c in cols if schema[c].is_float()]
    counts = frame.select(
        *[(name_col(c).is_null() | name_col(c).is_nan().fill_null(False)).sum().alias(c) for c in floats],
        *[name_col(c).null_count().alias(c) for c in cols if c not in floats],
        *[name_col(c).is_infinite().sum().alias(f"{c} inf") for c in floats],
    ).row(0, named=True)
    for c in cols:
        for n_bad, what in ((counts[c], "missing (null or NaN)"), (counts.get(f"{c} inf", 0), "infinite")):
            if n_bad:
                raise ValueError(
                    f"Replicate weight column {c!r} holds {what} values ({n_bad} row{'s' if n_bad > 1 else ''}); "
                    "a replicate weight must be a finite number in every row, and drop_nulls=True does not "
                    "leave such rows out: repair the replicate weights before estimating."
                )


def _in_enum_order(
    cells: list[CellEst], schema: Any, row: tuple[str, list[Any]], col: tuple[str | None, list[Any] | None]
) -> tuple[list[CellEst], tuple[bool, bool]]:
    """The cells of a table with the levels of an Enum row or column variable
    in the Enum's own order (its values sort so), and which of the two is one."""
    own = (isinstance(schema.get(row[0]), pl.Enum), col[0] is not None and isinstance(schema.get(col[0]), pl.Enum))
    if not any(own):
        return cells, own
    rank_row = {str(v): i for i, v in enumerate(row[1])} if own[0] else {}
    rank_col = {str(v): i for i, v in enumerate(col[1] or [])} if own[1] else {}
    return sorted(cells, key=lambda c: (rank_row.get(c.rowvar, 0), rank_col.get(c.colvar, 0))), own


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
        # the last mask of rows kept that the screen made, and its count
        self._kept_count: tuple[np.ndarray | None, int | None] = (None, None)

    # ------------------------------------------------------------------ shared steps

    def _prepared_rows(
        self,
        cols: list[str],
        drop_nulls: bool,
        sums: dict[str, float] | None = None,
        defer: Sequence[str] = (),
        *,
        every_row: bool = False,
    ) -> tuple[pl.DataFrame, Any, np.ndarray | None]:
        """The sample's rows over ``cols`` and every design column, missing
        values handled, the design, and the mask of the kept rows (none when
        every row is kept). With ``every_row``, the rows are all the sample's
        whatever the mask (the caller reads the mask beside them), except on
        a design with replicate weights, whose rows kept are those returned.

        The analysed columns and every design column (stratum, PSU, SSU,
        weight, replicate weights and the others) are screened: a null, NaN or
        infinite value is refused, or its row dropped with ``drop_nulls``; a
        missing or infinite replicate weight (of a row kept) is always refused. The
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
        if local_data.height == 0:
            raise ValueError(_NO_ROWS)
        tested = [c for c in cols if c != _CERTAINTY_PSU]
        if not tested:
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
                total = _column_sum(local_data.get_column(c).to_numpy())
                known[c] = total
            clean = math.isfinite(total)
            found[c] = total
        if clean:
            if sums is not None:
                sums.update(found)
            return local_data, design, None
        # A missing (a sample keeps NaN as null) or infinite replicate weight is
        # refused, drop_nulls or not, as every estimation request refuses it:
        # leaving its row out would quietly change the estimate. With drop_nulls
        # the rows kept are the ones read.
        reps = set(replicate_columns(sample))
        rep_cols = [c for c in tested if c in reps]
        if not drop_nulls:
            _refuse_bad_replicate_weights(local_data, rep_cols)
            assert_no_missing(df=local_data, subset=tested)
            return local_data, design, None
        keep, n_keep = self._kept_mask(local_data, [c for c in tested if c not in reps], floats)
        if n_keep == keep.shape[0]:
            _refuse_bad_replicate_weights(local_data, rep_cols)
            return local_data, design, None
        if not n_keep:
            raise ValueError(_NO_ROWS)
        if every_row and not rep_cols:
            # the count of the rows kept, for the request that reads this mask
            self._kept_count = (keep, n_keep)
            return local_data, design, keep
        kept = local_data.filter(pl.Series(keep))
        _refuse_bad_replicate_weights(kept, rep_cols)
        return kept, design, keep

    def _kept_mask(self, rows: pl.DataFrame, cols: list[str], floats: list[str]) -> tuple[np.ndarray, int]:
        """`_rows_kept` of the sample's ``rows`` over ``cols`` (read-only) and
        their count, kept per set of columns while the frame stays."""

        def make() -> tuple[np.ndarray, int]:
            keep, counted = self._rows_kept(rows, cols, floats)
            keep = np.asarray(keep)
            keep.flags.writeable = False
            return keep, int(np.count_nonzero(keep)) if counted is None else counted

        made: tuple[np.ndarray, int] = sample_store(self._sample, "categorical_kept_masks", 4).get_or_make(
            (tuple(cols), tuple(floats)), make
        )
        return made

    def _kept_facts(self, key: Hashable, mask: np.ndarray, make: Callable[[], tuple[Any, ...]]) -> tuple[Any, ...]:
        """What a pass over the rows kept (``mask``, a mask of `_kept_mask`)
        found, made by ``make``, kept under ``key`` with the mask while the
        frame stays."""
        store = sample_store(self._sample, "categorical_kept_facts", 8)
        held = store.get(key)
        if held is not None and held[0] is mask:
            return cast(tuple[Any, ...], held[1])
        made = make()
        store.put(key, (mask, made))
        return made

    def _rows_kept(self, rows: pl.DataFrame, cols: list[str], floats: list[str]) -> tuple[np.ndarray, int | None]:
        """The rows that `_row_checks` keeps, as a new bool array, and their
        count where a pass counted them (else None): the validity of the
        columns that miss a value read where it lies (one pass of the core
        over their null bitmaps), and the values of the float columns
        checked finite where they lie (a pass that counts the rows kept and
        makes a new mask only where a value of theirs is not finite);
        Polars' expressions for a column the core does not read so."""
        nulls = [c for c in cols if rows.get_column(c).null_count()]
        finite = self._float_checks(rows, cols, floats)
        read = list(dict.fromkeys(nulls + finite))
        if not read:
            return np.ones(rows.height, dtype=bool), rows.height
        try:
            streams = [rows.get_column(c).__arrow_c_stream__() for c in read]
            values = [_native.float_values(rows.get_column(c).__arrow_c_stream__()) for c in finite]
            keep = _native.kept_rows(streams, [False] * len(read), rows.height)
        except (pl.exceptions.PolarsError, TypeError, ValueError):  # a column the frame library does not export
            keep = None
        if keep is None or any(v is None for v in values):
            checks = self._row_checks(rows, cols, floats)
            made: np.ndarray = rows.select(pl.all_horizontal(checks).fill_null(False)).to_series().to_numpy()
            return made, None
        counted: int | None = None
        for v in values:
            x = np.ascontiguousarray(v)
            counted, all_finite = _native.kept_count_finite(keep, x)
            if not all_finite:
                keep, counted = _native.finite_kept_rows(keep, x), None
        return np.asarray(keep), counted

    def _float_checks(self, rows: pl.DataFrame, cols: list[str], floats: list[str]) -> list[str]:
        """The float columns of ``cols`` whose values are checked finite: those
        with a null, or whose sum (the sample's sums kept while its frame
        stays) is not finite."""
        known = self._frame_store("column_sums")
        out = []
        for c in cols:
            if c not in floats:
                continue
            nulls = rows.get_column(c).null_count() > 0
            total = None if nulls else known.get(c)
            if total is None and not nulls:
                total = _column_sum(rows.get_column(c).to_numpy())
                known[c] = total
            if total is None or not math.isfinite(total):
                out.append(c)
        return out

    def _row_checks(self, rows: pl.DataFrame, cols: list[str], floats: list[str]) -> list[pl.Expr]:
        """What keeps a row: a value in each of ``cols`` that is not null and,
        in a float column (``floats``), finite. A column known to need no
        check (no null, and for a float column a finite sum, the sample's
        sums kept while its frame stays) is not read; a null fails the
        float check itself."""
        finite = set(self._float_checks(rows, cols, floats))
        checks = []
        for c in cols:
            if c in finite:
                checks.append(name_col(c).is_finite())
            elif c not in floats and rows.get_column(c).null_count():
                checks.append(name_col(c).is_not_null())
        return checks or [pl.repeat(True, pl.len())]

    def _require_columns(self, cols: Sequence[str]) -> None:
        """Refuse analysis columns that the sample does not hold, naming them."""
        frame_cols = set(self._sample._data.columns)
        missing = [c for c in dict.fromkeys(cols) if c not in frame_cols]
        if missing:
            raise KeyError(f"Missing columns in data: {missing}{other_case_names(missing, frame_cols)}")

    def _raw_keys(self, rows: pl.DataFrame, cols: list[str]) -> dict[str, tuple[Any, ...]] | None:
        """The raw coding of each table variable of the sample's rows, shared
        with the proportions of the estimation requests; None for two
        variables whose keys would span too many pairs (they are coded densely)."""
        schema = rows.schema
        if len(cols) == 2 and all(schema[c].is_integer() and schema[c] != pl.UInt64 for c in cols):
            return None  # two integer variables: their cells come from native passes of their own
        out = {c: shared_category_keys(self._sample, rows, c) for c in cols}
        if len(cols) == 2 and out[cols[0]][1] * out[cols[1]][1] > max(1 << 16, rows.height):
            return None
        return out

    def _frame_store(self, name: str) -> dict[Any, Any]:
        """A store kept with the sample's design codes: it lasts while the
        sample's frame, design and correction stay, and goes with them."""
        fact = design_cache(self._sample)
        store: dict[Any, Any] = fact.setdefault(f"categorical_{name}", {})
        return store

    def _design_codes(self, rows: pl.DataFrame, mask: np.ndarray | None) -> dict[str, Any]:  # noqa: ARG002 - the rows are read by the subclass of weighted tables
        """The kernel's design of the sample's rows: the one the estimation requests read.

        The sample's design index gives it (built once per sample): unit ids
        with their strata, or per-row stratum and PSU codes, and one
        correction factor per stratum. It holds every row, also when some
        were left out for missing values (``mask`` the kept ones): those stay
        in the design outside the table (see ``_tabulate``'s ``kept``). The
        variance is that of the first stage with its correction, as in
        estimation: an SSU adds no term.
        """
        taylor = sample_kernel_design(self._sample).taylor()
        # rows left out for missing values stay in the design: each stratum keeps its PSUs
        note_one_psu_rule(self._sample, "Categorical.tabulate")
        out = taylor.kernel_args()
        if out.get("fpc") is None:
            out["fpc"] = np.ones(max(taylor.n_strata, 1))
        return out

    def _replicate_cells(self, rows: pl.DataFrame) -> ReplicateCells | None:
        """The replicate weights of the kept rows with the sample's kernel
        design, whose replicate rule (method, coefficients, centring, df) the
        estimation requests read too; None on the Taylor road (a design
        without replicate weights)."""
        kd = sample_kernel_design(self._sample)
        if kd.replicate is None:
            return None
        columns = [float_column(rows, c, "replicate weight") for c in kd.replicate.columns]
        return ReplicateCells(columns=columns, design=kd)

    def _warn_table_gaps(
        self, cell_rows: list[CellEst], replicate: ReplicateCells, rowvar: str, colvar: str | None
    ) -> None:
        """Warn of the cells whose replicate variance is NaN: a replicate
        weighing none of the table's rows gives its cells no estimate."""
        gaps = [
            (estimate_name("cell", rowvar, y_level=c.rowvar, by=colvar or None, level=c.colvar), 0)
            for c in cell_rows
            if no_replicate_variance(c.est, c.se)
        ]
        rule = replicate.design.replicate
        assert rule is not None  # replicate cells hold a replicate design
        record_replicate_gaps(self._sample, gaps, replicate.columns, rule.columns, "categorical.tabulate")

    def _fpc(self) -> Any:
        return getattr(self._sample, "_fpc", 1)

    # ------------------------------------------------------------------ tables

    @answers_r_names("Categorical.tabulate")
    @one_snapshot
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
        levels of ``rowvar`` (crossed with ``colvar``), with standard errors and
        confidence limits. A two-way table carries the Pearson and
        likelihood-ratio tests of independence, unadjusted and with the Rao-Scott
        second-order correction (R's ``svytable`` and ``svychisq``).

        The levels of a text column are its texts as they stand ("01", "1"
        and "1.0", or "a" and " a", are distinct levels labelled by their own
        text); a number column's values are labelled by their number ("1" for
        1 and 1.0).

        The variance is the one ``estimation.prop`` uses on the same sample, so
        a cell has the standard error of the same proportion there:

        - a design with replicate weights: the replicate variance of the cell
          estimates (the design's method, coefficients and degrees of
          freedom); the Rao-Scott design effects come from the replicate
          covariance of the cell proportions;
        - any other design: Taylor linearisation over the strata and PSUs (every
          row its own PSU when the design names none), with the finite
          population correction of each stratum; a named SSU adds no
          second-stage term.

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
            Leave out the rows with a missing value in the table or design
            columns; with False such rows raise an error. The rows left out
            stay in the design outside the table (zero scores, their strata,
            PSUs and the population size counted as in the full design), as
            R's ``svychisq`` on a ``subset()`` of the design: the cells'
            variances are domain variances, and the tests' degrees of freedom
            and row count are those of the rows kept.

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
            ``drop_nulls=False``; no rows to tabulate.
        KeyError
            A column that the sample does not hold.
        MethodError
            ``alpha`` that is not a number in (0, 1); ``count_total`` that is not
            a finite number above 0.

        Notes
        -----
        ``pearson_adj`` is the F form of the corrected Pearson statistic, the
        default ``statistic="F"`` of R's ``svychisq``; its denominator degrees of
        freedom are the design degrees of freedom (PSUs minus strata, or the
        replicate design's) times the numerator ones. The design-effect matrix
        runs over every combination of a row level and a column level, those
        that never occur included (proportion 0), as R's ``svychisq`` builds it.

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
        check_request("Categorical.tabulate", alpha=alpha, rowvar=rowvar, colvar=colvar)
        named = {"rowvar": rowvar, "colvar": colvar}
        self._screen_names("tabulate", named, "colvar", [rowvar, colvar], fills=("rowvar", "colvar"))
        if colvar and colvar == rowvar:
            raise ValueError(f"rowvar and colvar must differ: both name the column {rowvar!r}.")
        if count_total is not None:
            _check_count_total(count_total)
        cols = [rowvar]
        if colvar:
            cols.append(colvar)
        self._require_columns(cols)
        table_cols = [rowvar, colvar] if colvar else [rowvar]
        valid_data, mask, per_row, facts, factor, weighed = self._table_weights(
            cols, table_cols, drop_nulls, units, count_total
        )
        scaled, w_sum, kind, total = weighed

        replicate = self._replicate_cells(valid_data)
        distinct: dict[str, list[Any]] = {}
        cells = None if per_row is None else per_row["cells"]
        notes: dict[str, Any] = {}
        if mask is None:
            # the cells of the sample's rows, kept per table while the frame
            # stays (a few at most, bounded in bytes beside the frame); the
            # variables' coding is the one the sample's proportions read
            store = sample_store(self._sample, "categorical_table_cells", 8)

            def make_cells() -> Any:
                made = _table_cells(valid_data[table_cols], raw_keys=self._raw_keys(valid_data, table_cols))
                for a in (made.keys, made.cat_map, made.occurring):
                    a.flags.writeable = False
                return made

            cells = store.get_or_make(tuple(table_cols), make_cells)
        cell_rows, stats = _tabulate(
            vars=valid_data[table_cols],
            wgt=scaled,
            stratum=None,
            psu=None,
            ssu=None,
            fpc=self._fpc(),
            alpha=alpha,
            design=None if replicate is not None else self._design_codes(valid_data, mask),
            distinct=distinct,
            w_sum=w_sum if per_row is None else total,
            replicate=replicate,
            cells=cells,
            kind=kind,
            kept=mask if replicate is None else None,
            defer_tests=True,
            notes=notes,
            weights=facts,
            counted=None if per_row is None else per_row["counted"],
            n_weighted=None if per_row is None else per_row["weighted"],
        )
        self._note_table(notes, cell_rows, rowvar, colvar)
        if factor is not None:
            cell_rows = [_scaled_cell(c, factor) for c in cell_rows]
        warn_lost_standard_errors(self._sample, lost_standard_errors(c.se for c in cell_rows), "categorical.tabulate")
        beyond = [
            estimate_name("cell", rowvar, y_level=c.rowvar, by=colvar or None, level=c.colvar)
            for c, out in zip(cell_rows, outside_range(c.est for c in cell_rows))
            if out
        ]
        record_estimates_beyond_range(self._sample, beyond, "categorical.tabulate")
        if replicate is not None:
            self._warn_table_gaps(cell_rows, replicate, rowvar, colvar)

        def sorted_values(col: str) -> list[Any]:
            # the column's distinct values, sorted (from the table's coding
            # when it kept them, else from the rows)
            if col in distinct:
                # integers without nulls: Python's order is the column's
                return sorted(distinct[col])
            return plain_series(valid_data.get_column(col)).unique().sort().to_list()

        rowvals = sorted_values(rowvar)
        colvals = sorted_values(colvar) if colvar else None
        cell_rows, own = _in_enum_order(cell_rows, valid_data.schema, (rowvar, rowvals), (colvar, colvals))
        table = Table(
            type=TableType.ONE_WAY if colvar is None else TableType.TWO_WAY,
            rowvar=rowvar,
            colvar=colvar,
            estimates=cell_rows,
            rowvals=rowvals,
            colvals=colvals,
            alpha=alpha,
        )
        # the tests' p-values are worked out when the tests are first read
        object.__setattr__(table, "stats", stats)
        object.__setattr__(table, "_own_order", own)
        return table

    def _table_weights(
        self,
        cols: list[str],
        table_cols: list[str],
        drop_nulls: bool,
        units: TableUnits,
        count_total: float | int | None,
    ) -> tuple[pl.DataFrame, np.ndarray | None, dict[str, Any] | None, Any, float | None, tuple[Any, ...]]:
        """The rows a table reads and its weights: (rows, mask of the rows
        kept, what the table reads over every row where it reads them so
        (`_kept_rows_read`), the sample's weight facts where they describe
        the weights, the factor of the cells' units, and the weights as the
        kernel reads them with their sum, the cells' kind and the weights' total)."""
        sums: dict[str, float] = {}
        kd = sample_kernel_design(self._sample)
        valid_data, design, mask = self._prepared_rows(cols, drop_nulls, sums, every_row=kd.replicate is None)
        # rows left out on a Taylor design: the table reads every row of the
        # sample with the mask (weights, cells and the rows kept of weight
        # found in threaded passes), where it codes the variables so
        per_row = None
        if mask is not None and kd.replicate is None:
            per_row = self._kept_rows_read(valid_data, table_cols, design.wgt, mask)
            if per_row is None:
                valid_data = valid_data.filter(pl.Series(mask))

        wgt = _sample_weights(kd, mask if per_row is None else None, valid_data, design.wgt)
        # the sample's weight facts, where these are the sample's float64 weights they describe
        facts = kd.weights if mask is None else None
        # Percentages and counts scaled to a given total are multiples of the
        # cell proportions: estimate the proportions and scale them, so that
        # their standard errors and limits account for the estimated sum of
        # weights (a total over rescaled weights would treat it as fixed).
        # The sum of the weights is taken once (by the screen, or the pass
        # over the rows kept, when it did).
        if per_row is not None:
            wgt, total = per_row["w"], per_row["total"]
        else:
            total = sums[design.wgt] if design.wgt in sums else _weight_total(wgt)
        factor = _proportion_multiple(wgt, units=units, count_total=count_total, total=total)
        w_sum = None
        kind = None
        if factor is not None or (units is TableUnits.PROPORTION and count_total is None):
            if total != 0 and not np.isnan(total):
                # proportions: the kernel's shares of the weights as they are
                # (no rescaled copy of the weights)
                scaled, w_sum, kind = wgt, total, "share"
            else:
                scaled = wgt / total if total != 0 else wgt
                w_sum = 0.0 if total == 0 else None
        else:
            scaled = _scale_weights_for_units(wgt, units=units, count_total=count_total)

        return valid_data, mask, per_row, facts, factor, (scaled, w_sum, kind, total)

    def _kept_rows_read(
        self, rows: pl.DataFrame, table_cols: list[str], wgt: str | None, mask: np.ndarray
    ) -> dict[str, Any] | None:
        """What a table over every row of the sample (``rows``) reads where
        ``mask`` leaves some out: the weights of every row ("w"), the cells
        (`kept_table_cells`), the degrees of freedom of the rows kept of
        non-zero weight ("counted", "weighted" of them) and their weights'
        sum ("total"). None where the
        rows kept are read apart: variables not coded so, or weights
        of the rows kept that sum to 0 or beyond the doubles' range."""
        # the variables' coding over every row, kept per table while the frame stays
        # (with its arrays beside it, so that the store weighs them)
        store = sample_store(self._sample, "categorical_kept_table_codes", 4)

        def make() -> tuple[Any, ...]:
            made = table_codes(rows[table_cols])
            return (None, None, None) if made is None else (made, made.codes, made.pair_keys)

        coded = store.get_or_make(tuple(table_cols), make)[0]
        if coded is None:
            return None
        kd = sample_kernel_design(self._sample)
        w = np.ascontiguousarray(_sample_weights(kd, None, rows, wgt), dtype=np.float64)
        keys, n_keys = table_keys(coded)
        _, _, weighted, total, counted, held = self._kept_facts(
            ("table", tuple(table_cols)),
            mask,
            lambda: _kept_weights(kd, mask, w, keys, n_keys, may_hold=_keys_of_values(coded)),
        )
        if total == 0 or not math.isfinite(total):
            return None
        cells = kept_table_cells(coded, np.asarray(held))
        return {"w": w, "cells": cells, "counted": counted, "weighted": weighted, "total": total}

    def _note_table(self, notes: dict[str, Any], cells: list[Any], rowvar: str, colvar: str | None) -> None:
        """Say what the one decision of a table's degrees of freedom left its
        cells (as ``estimation.prop`` says it), and a test of independence
        that could not be corrected."""
        where = "categorical.tabulate"
        decision = notes.get("decision")
        if decision is not None:
            names = []
            if decision.any_one_psu:
                names = [
                    estimate_name("cell", rowvar, y_level=c.rowvar, by=colvar or None, level=c.colvar) for c in cells
                ]
            note_decision(self._sample, decision, names, where)
        # (cells of NaN standard error make the trace NaN: their own warning says why)
        if notes.get("untested") and not any(math.isnan(c.se) for c in cells):
            record_untested_table(self._sample, rowvar, colvar or "", where)

    # ------------------------------------------------------------------ t-tests

    def _ttest_arrays(
        self,
        cols: list[str],
        by: str | None,
        drop_nulls: bool,
        defer: Sequence[str] = (),
        group: str | None = None,
        prepared: tuple[pl.DataFrame, Any, np.ndarray] | None = None,
    ) -> tuple[pl.DataFrame, dict]:
        """The rows the tests read and what the tests read of the sample's
        design: its kernel design ("design", the one every request reads),
        the mask of the kept rows ("mask", None when all are kept), their
        weights, their per-row stratum and PSU codes, and the design df of
        all the rows ("design_df", known when none was dropped). With ``by``,
        "by" holds the domain code of every kept row and "by_labels" the
        domains' labels (see ``_domain_codes``). Nothing is coded again here.

        A whole-sample test on a Taylor design whose mask leaves rows out
        reads every row of the sample ("per_row": the weights, codes and
        values hold one entry per row, those of the rows left out unread),
        with the rows kept of non-zero weight ("carries") and the count of
        the rows kept ("n_kept"), found in one threaded pass (with the rows
        kept of each level of ``group``: "group_codes"); otherwise the rows
        are the kept ones."""
        by_cols = self._sample._to_cols(by)
        if by is not None and not by_cols:
            raise ValueError("by must name at least one column.")
        self._require_columns(cols)
        kd = sample_kernel_design(self._sample)
        every_row = kd.replicate is None
        screen = prepared or self._prepared_rows(cols, drop_nulls, defer=defer, every_row=every_row)
        concat_data, design, mask = screen
        n = concat_data.height
        per_row = mask is not None and every_row
        if kd.replicate is None and (not defer or mask is not None):
            # (a deferred screening that found every row kept is run again in full)
            note_one_psu_rule(self._sample, "Categorical.ttest")
        # the index's int32 stratum and unit ids: labels of the strata and PSUs as the tests count them
        st, psu = kd.index_stratum, kd.unit

        def take(codes: np.ndarray | None) -> np.ndarray | None:
            if codes is None:
                return None
            if mask is None or per_row:
                return codes
            # the codes of the rows kept, in one pass of the core where they are its int32 codes
            native = codes.dtype == CODE_DTYPE and codes.flags.c_contiguous
            return _native.gather_kept_codes(mask, codes) if native else codes[mask]

        w = _sample_weights(kd, None if per_row else mask, concat_data, design.wgt)
        arrays: dict[str, Any] = {
            "design": kd,
            "mask": mask,
            "wgt": w,
            "stratum": take(st),
            "psu": take(psu),
            # the design df of all the rows, known when none was dropped (the
            # index counts the rows as PSUs where the design names none)
            "design_df": float(max(kd.df, 1)) if mask is None and n else None,
            "by": None,
            "by_labels": None,
            "per_row": per_row,
            "n_kept": n,
            "carries": None,
        }
        if per_row:
            w = np.ascontiguousarray(w, dtype=np.float64)
            codes = uniq = None
            if group:
                codes, uniq = self._group_codes(concat_data, group)
            n_levels = 0 if uniq is None else len(uniq)
            held_count = self._kept_count  # read once: another thread's request may set it meanwhile
            known = held_count if held_count[0] is mask else (None, None)
            carries, n_kept, n_weighted, _, counted, held = self._kept_facts(
                ("ttest", group),
                cast(np.ndarray, mask),
                lambda: _kept_weights(kd, cast(np.ndarray, mask), w, codes, n_levels, summed=False, n_kept=known[1]),
            )
            arrays.update(wgt=w, n_kept=n_kept, carries=None if n_weighted == n_kept else carries)
            arrays["counted"] = counted
            if group:
                arrays["group_codes"] = (codes, uniq, np.asarray(held))
        if by is not None and per_row:
            arrays["by"], arrays["by_labels"] = self._kept_domains(by_cols, cast(np.ndarray, mask))
        elif by is not None:
            arrays["by"], arrays["by_labels"] = _domain_codes(concat_data, by_cols)
        return concat_data, arrays

    def _kept_domains(self, by_cols: list[str], mask: np.ndarray) -> tuple[np.ndarray, list[Any]]:
        """`_domain_codes` of the rows kept (``mask``) given for every row of
        the sample: the domains of the rows kept, from the coding of every
        row kept with the sample's frame (those of the rows left out in
        range, and unread)."""
        made = self._test_cells(by_cols, None)
        dom, labels = made["cells"], made["labels"]
        held = np.asarray(_native.kept_keys_held(mask, dom, 0, len(labels)))
        if held.all():
            return dom, labels
        lut = (np.cumsum(held) - 1).astype(CODE_DTYPE)
        lut[~held] = 0
        return np.ascontiguousarray(lut[dom]), [lab for lab, h in zip(labels, held.tolist()) if h]

    def _cell_means(self, rows: pl.DataFrame, values: np.ndarray, arr: dict) -> Any:
        """The means of ``values`` over cells of the kept rows and their
        covariance, through the sample's variance step (``cell_means``)."""
        kd = arr["design"]
        reps = None
        if kd.uses_replicates:
            reps = [np.ascontiguousarray(rows[c].to_numpy(), dtype=np.float64) for c in kd.replicate.columns]

        def means(cells: np.ndarray | None, k: int) -> tuple[np.ndarray, np.ndarray]:
            found: dict[str, Any] = {}
            est, var = cell_means(
                kd,
                arr["wgt"],
                values,
                cells=cells,
                n_cells=k,
                mask=arr["mask"],
                replicate_weights=reps,
                per_row=arr["per_row"],
                kept_df=arr.get("kept_df"),
                found=found,
            )
            # each cell's PSUs of weight as the kernel's pass counted them, for `_group_units`
            arr["cell_units"] = (cells, k, found.get("units"))
            return est, var.cov

        return means

    def _tests(
        self,
        rows: pl.DataFrame,
        values: np.ndarray,
        name: str,
        mean_h0: Number,
        arr: dict,
        alpha: float,
        group: str | None = None,
        by: str | None = None,
        shown: str | None = None,
    ) -> list[TTestOneGroup | TTestTwoGroups]:
        """The tests of the kept rows (``shown``: what the warnings call the
        variable tested, ``name`` by default): the means through ``_cell_means``; the
        design's degrees of freedom (the replicate df on a replicate design,
        else PSUs less strata of all the rows, or of the kept rows, or of each
        domain's rows)."""
        kd = arr["design"]
        n = arr["n_kept"]
        if arr["psu"] is None:
            refuse_code_count(n, "PSUs")  # every row a PSU of its own
        domains = arr["by"]
        n_dom = len(arr["by_labels"]) if domains is not None else 0
        dom_dfs = dom_units = units = None
        if kd.uses_replicates:
            df = float(kd.replicate.df)
            if domains is not None:
                dom_dfs = np.full(n_dom, df)
        else:
            df, units, dom_dfs, dom_units = self._taylor_test_dfs(arr, domains, n_dom)
        coded = None
        if group and arr["per_row"]:
            coded = self._kept_group_cells(rows, group, arr, domains, n_dom)
        elif group and arr["mask"] is not None and domains is None:
            self._refuse_one_group_left(rows, group)
        tests = ttests_from_means(
            y_name=name,
            mean_h0=mean_h0,
            means=self._cell_means(rows, values, arr),
            df=df,
            alpha=alpha,
            group=rows[group].to_numpy() if group and coded is None else None,
            coded=coded,
            group_name=group,
            domains=domains,
            domain_labels=arr["by_labels"],
            by_name=by,
            domain_dfs=dom_dfs,
            domain_units=dom_units,
            units=units,
            wgt=arr["wgt"],
            group_units=None if kd.uses_replicates else self._group_units(arr),
            shown=shown or name,
        )
        if kd.uses_replicates and domains is None:
            self._warn_replicate_gaps(tests, rows, arr, group)
        return tests

    def _taylor_test_dfs(
        self, arr: dict, domains: np.ndarray | None, n_dom: int
    ) -> tuple[float, int | None, np.ndarray | None, np.ndarray | None]:
        """The tests' degrees of freedom under Taylor, from the one decision of
        the rows read (`decide`; each domain's rows by domain, `domain_dfs`),
        over the rows of non-zero weight: (df of the whole sample, 1 where
        its rows of weight lie in one PSU else None, each domain's df and
        PSUs). The floor of 1, where read, is said (``DF_FLOOR``)."""
        kd = arr["design"]
        w = np.ascontiguousarray(arr["wgt"], dtype=np.float64)
        where = "categorical.ttest"
        if domains is not None:
            if arr["per_row"]:
                # the rows kept of non-zero weight, none of the others read
                carries = arr["carries"] if arr["carries"] is not None else arr["mask"]
                dfs = domain_dfs(arr["psu"], arr["stratum"], domains, n_dom, carries=carries)
            else:
                dfs = domain_dfs(arr["psu"], arr["stratum"], domains, n_dom, w)
            if dfs.floored.any():
                record_df_floor(self._sample, where)
            return float(max(kd.df, 1)), None, dfs.used, dfs.units
        counted = None
        if arr["mask"] is None:
            # every row read: the design index's own count (rows of weight 0 left out)
            counted = DesignDf(int(kd.df), int(kd.n_psus), int(kd.n_psus) - int(kd.df))
        elif arr["per_row"]:
            # the rows kept of non-zero weight, counted in the pass that found the rows kept
            counted = arr["counted"]
            arr["kept_df"] = counted.count
        decision = decide(kd.taylor(), w, arr["mask"], counted=counted)
        if decision.floored:
            record_df_floor(self._sample, where)
        return float(decision.counted.used), 1 if decision.any_one_psu else None, None, None

    @staticmethod
    def _group_units(arr: dict) -> Any:
        """The PSUs the rows of weight of each cell of a test lie in (up to
        the count), from the cells' codes (one per row read)."""
        w = np.ascontiguousarray(arr["wgt"], dtype=np.float64)
        kept = arr["mask"] if arr.get("per_row") else None

        def units(cells: np.ndarray, n_cells: int) -> np.ndarray:
            # the kernel's count of the means' own cells, where it counted them over
            # the sample's weights, known to hold no negative weight
            read, k, counted = arr.get("cell_units", (None, 0, None))
            if read is cells and k == n_cells:
                held = kernel_units(described(arr["design"].weights, w), counted)
                if held is not None:
                    return held
            return units_of_cells(arr["psu"], w, cells, n_cells, kept=kept)

        return units

    def _kept_group_cells(
        self, rows: pl.DataFrame, group: str, arr: dict, domains: np.ndarray | None = None, n_dom: int = 1
    ) -> tuple[np.ndarray, tuple[Any, Any], np.ndarray]:
        """The cells of a whole-sample two-group test over every row of the
        sample (``rows``) where the mask keeps some: the cell of every row
        (those of the rows left out are in range, and unread), the group's
        two levels and which cell holds a row kept, as `group_cells` gives
        them for the rows kept alone (by domain with ``domains``, one code per
        row). The levels are those of the rows kept; a level without a row
        kept is none (one level left of a whole-sample test is refused)."""
        mask = arr["mask"]
        # the coding of every row, and the rows kept of each level, counted with the rows kept
        codes, uniq, counts = arr["group_codes"]
        held = counts > 0
        if int(held.sum()) == 1 and domains is None:
            self._refuse_one_group_left(rows.filter(pl.Series(mask)), group)
        weighed = None
        if int(held.sum()) > 2:
            carries = arr["carries"] if arr["carries"] is not None else mask
            weighed = np.asarray(_native.kept_keys_held(carries, codes, 0, len(uniq)))
        return kept_group_cells(codes, uniq, held, counts, weighed, group, domains=domains, n_dom=n_dom, kept=mask)

    def _group_codes(self, rows: pl.DataFrame, group: str) -> tuple[np.ndarray, np.ndarray]:
        """The group code of every row of the sample (``rows``) and the
        levels, as `group_codes_of` codes them, kept per group column while
        the frame stays. The rows of a null (left out) read any level."""

        def make() -> tuple[np.ndarray, np.ndarray]:
            col = plain_series(rows.get_column(group))
            if col.null_count():
                col = col.fill_null(strategy="forward").fill_null(strategy="backward")
            made = group_codes_of(col.to_numpy())
            made[0].flags.writeable = False
            return made

        coded: tuple[np.ndarray, np.ndarray] = sample_store(self._sample, "ttest_group_codes", 4).get_or_make(
            group, make
        )
        return coded

    @staticmethod
    def _refuse_one_group_left(rows: pl.DataFrame, group: str) -> None:
        """A two-group test whose rows kept hold one level of ``group`` (the
        others all missing a value) is refused, naming it."""
        levels = rows.get_column(group).unique().to_list()
        if len(levels) == 1:
            raise MethodError.not_applicable(
                where="Categorical.ttest",
                method="group",
                reason=(
                    f"the rows kept (those holding every value read) hold one level of {group!r}, "
                    f"{levels[0]!r}: a two-group test needs two"
                ),
                param="group",
                hint=f"Test the mean of the one group with ttest_one_group, or check the missing values of {group!r}.",
            )

    def _warn_replicate_gaps(
        self, tests: list[TTestOneGroup | TTestTwoGroups], rows: pl.DataFrame, arr: dict, group: str | None
    ) -> None:
        """Warn of the means of a whole-sample test on a replicate design
        whose replicate variance is NaN: a replicate weighs none of their rows
        (of their group's, with ``group``). A test by domain names such
        domains itself."""
        (test,) = tests
        rule = arr["design"].replicate
        ests = test.estimates
        if not any(no_replicate_variance(e.est, e.se) for e in ests):
            return
        cells = None
        if group is not None:
            cells, _ = group_cells(rows[group].to_numpy(), None, 1)
        gaps = [
            (estimate_name("mean", test.y, by=group, level=e.group_level), k)
            for k, e in enumerate(ests)
            if no_replicate_variance(e.est, e.se)
        ]
        reps = [np.ascontiguousarray(rows[c].to_numpy(), dtype=np.float64) for c in rule.columns]
        record_replicate_gaps(
            self._sample, gaps, reps, rule.columns, "categorical.ttest", domain=cells, n_domains=2 if group else 1
        )

    def _in_one_psu(self, rows: pl.DataFrame, arr: dict, group: str | None) -> bool:
        """Whether the rows of weight of the whole sample, or of a group of
        ``group``, lie in one PSU under Taylor: such a test is formed (or
        not) by the tests' own road, which says so once."""
        kd = arr["design"]
        if kd.uses_replicates:
            return False
        if kd.n_psus <= 1:  # (PSUs of weight; a design of one unit in all has its own word)
            return _design_units(kd) > 1
        if not group:
            return False

        def in_one() -> bool:
            cells, _ = group_cells(rows.get_column(group).to_numpy(), None, 1)
            return bool((self._group_units(arr)(cells, 2) == 1).any())

        if arr["mask"] is not None:
            return in_one()
        # every row read: a fact of the sample's design and weights, kept with them
        return bool(sample_store(self._sample, "group_in_one_psu", 8).get_or_make(group, in_one))

    def _ttest_cached(self, y: str, mean_h0: Number, group: str | None, alpha: float) -> TTestOneGroup | TTestTwoGroups:
        """A whole-sample test whose rows are all the sample's: the means (by
        ``group`` when given) and their covariance are the estimation road's
        (``estimation.mean`` with the design's default variance), df the
        design's."""
        with alpha_warned():
            est = self._sample.estimation.mean(y, by=group, alpha=alpha)
        df = float(max(est.degrees_freedom or 0, 1))
        if group is None:
            test: TTestOneGroup | TTestTwoGroups = _one_group_result(y, mean_h0, est.estimates[0], df, alpha)
        else:
            rows = est.estimates
            levels = tuple(p.by_level[0] if isinstance(p.by_level, tuple) else p.by_level for p in rows)
            # the covariance as the engine holds it (its scaled parts, where it scaled them)
            test = _two_groups_result(y, mean_h0, group, rows, est._covariance, df, alpha, levels=levels)
        return test

    def _test_cells(self, by_cols: list[str], group: str | None) -> dict[str, Any]:
        """The cells of a test by domain over every row of the sample, kept
        while its frame and design stay: the cell of every row ("cells",
        int32: its domain, or with ``group`` 2 d + its group's code), their
        number, the domain of each cell ("tested"), the domains' labels and
        the group's two levels (None without ``group``), coded as the tests
        over kept rows code them."""
        sample = self._sample

        def make() -> dict[str, Any]:
            frame = sample._data
            dom, labels = _domain_codes(frame, by_cols)
            n_dom = len(labels)
            levels = None
            cells = dom
            if group is not None:
                w = frame.get_column(sample._design.wgt).to_numpy() if sample._design.wgt else None
                cells, levels = group_cells(frame.get_column(group).to_numpy(), dom, n_dom, w, group)
            n_cells = n_dom if group is None else 2 * n_dom
            cells = np.ascontiguousarray(cells, dtype=CODE_DTYPE)
            cells.flags.writeable = False
            tested = (np.arange(n_cells) // (n_cells // n_dom)).astype(CODE_DTYPE)
            return {"cells": cells, "n_cells": n_cells, "tested": tested, "labels": labels, "levels": levels}

        made: dict[str, Any] = sample_store(sample, "ttest_cells", 4).get_or_make((tuple(by_cols), group), make)
        return made

    def _ttest_by_domain(
        self,
        y: str,
        mean_h0: Number,
        group: str | None,
        by: str,
        alpha: float,
        drop_nulls: bool,
        deferred: list[str],
        screened: list[Any],
    ) -> TTestResults | None:
        """A test by domain of every row of the sample on a Taylor design
        (None otherwise): the cells' means and covariance, their rows, and
        each domain's degrees of freedom and PSUs from one pass of the core,
        over cells coded once per sample. The NaN and infinity screen of
        ``y`` and the weights is left to the result (see ``_ttest``). Where
        the screen leaves rows out, ``screened`` receives what it found (the
        rows, the design and the mask of the rows kept)."""
        sample = self._sample
        kd = sample_kernel_design(sample)
        by_cols = sample._to_cols(by)
        if kd.uses_replicates or not by_cols:
            return None
        cols = [y] + ([group] if group else []) + [by]
        self._require_columns(cols)
        rows, design, mask = self._prepared_rows(cols, drop_nulls, defer=deferred, every_row=True)
        if mask is not None:
            # rows left out: the tests' own road, which reads these rows and mask
            # (a screen that leaves rows out screens every column)
            screened.append((rows, design, mask))
            return None
        self._refuse_text(rows, [y])
        n = rows.height
        if kd.unit is None:
            refuse_code_count(n, "PSUs")  # every row a PSU of its own
        cells = self._test_cells(by_cols, group)
        n_dom = len(cells["labels"])
        w = rows.get_column(design.wgt).to_numpy() if design.wgt else np.ones(n, dtype=np.float64)
        got = tested_cell_means(
            kd,
            w,
            rows.get_column(y).to_numpy(),
            cells=cells["cells"],
            n_cells=cells["n_cells"],
            tested=cells["tested"],
            n_tested=n_dom,
        )
        present = got.count > 0
        # a NaN or an infinity of y or the weights shows in its cell's sums
        # (a cell whose weights sum to 0 or less has no mean of its own)
        with np.errstate(invalid="ignore"):
            weighed = got.wsum > 0
            suspect = ~np.isfinite(got.wsum) | (weighed & ~(np.isfinite(got.est) & np.isfinite(got.variance.var)))
        if suspect.any():
            return None
        note_one_psu_rule(sample, "Categorical.ttest")
        # each domain's degrees of freedom and PSUs over its rows of weight,
        # from the means' pass; counted apart (the one rule, `domain_dfs`)
        # where that pass does not count them, or where a domain may read
        # the floor of 1 (which is said)
        dfs, units = got.df, got.units
        if dfs is None or units is None or bool(np.any((dfs <= 1) & (units > 1))):
            domains = (cells["cells"] // (cells["n_cells"] // n_dom)).astype(CODE_DTYPE)
            counted = domain_dfs(kd.unit, kd.index_stratum, domains, n_dom, w)
            if counted.floored.any():
                record_df_floor(sample, "categorical.ttest")
            dfs, units = counted.used, counted.units
        tests = ttests_from_cells(
            y_name=y,
            mean_h0=mean_h0,
            est=got.est,
            cov=got.variance.cov,
            df=float(max(kd.df, 1)),
            alpha=alpha,
            levels=cells["levels"],
            group_name=group,
            present=present,
            domain_labels=cells["labels"],
            by_name=by,
            domain_dfs=dfs,
            domain_units=units,
        )
        ses = (e.se for t in tests for e in t.estimates)
        warn_lost_standard_errors(sample, lost_standard_errors(ses), "categorical.ttest")
        return TTestResults(tuple(tests))

    def _screen_names(
        self,
        request: str,
        named: dict[str, Any],
        rest_to: str,
        levels: list[str | None],
        *,
        fills: tuple[str, ...] = (),
        also: tuple[tuple[str, Any], ...] = (),
    ) -> None:
        """Refuse an R formula given for a column (naming the calls written with
        column names), and warn of level columns that hold the text "NA"."""
        data = self._sample._data
        columns = set(data.collect_schema().names() if isinstance(data, pl.LazyFrame) else data.columns)
        where = f"Categorical.{request}"
        by = "by" if "by" in named else None
        call = f"sample.categorical.{request}"
        check_formulas(where, columns, named, rest_to=rest_to, fills=fills, by=by, call=call, also=also)
        warn_na_levels(data, levels, where=where)

    @staticmethod
    def _refuse_text(frame: pl.DataFrame, cols: list[str]) -> None:
        """The t-tests average their variable: refuse a column that does not hold numbers."""
        for c in dict.fromkeys(cols):
            dtype = frame.schema[c]
            if not (dtype.is_numeric() or dtype == pl.Boolean):
                raise ValueError(
                    f"Column {c!r} holds {dtype} values: the t-tests need a numeric variable."
                    + numbers_read_hint(frame.get_column(c))
                )

    @answers_r_names("Categorical.ttest_one_group")
    @one_snapshot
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
            Leave out the rows with a missing value in ``y`` or the design
            columns. They stay in the design outside the test's domain (zero
            scores, their strata, PSUs and the population size counted as in
            the full design), as R's ``na.rm=TRUE``; the degrees of freedom
            are those of the rows kept.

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
            A column that the sample does not hold (named in the message).

        Notes
        -----
        The standard error is the one ``estimation.mean`` gives for the same
        mean: on a design with replicate weights, the replicate variance (the
        weights' method, coefficients and centring); otherwise Taylor
        linearisation over the strata and PSUs of the first stage with the
        finite population correction (an SSU adds no second-stage term).
        The degrees of freedom are the design's: PSUs minus strata, or the
        replicate weights' ``df`` on a replicate design. R's ``svyttest``
        takes the residual degrees of freedom of its regression fit, one
        fewer, so its p-values are slightly larger.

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
        check_request("Categorical.ttest_one_group", alpha=alpha, y=y)
        self._screen_names("ttest_one_group", {"y": y, "by": by}, "by", [by], also=(("mean_h0", mean_h0),))
        check_number(mean_h0, param="mean_h0", where="Categorical.ttest_one_group")
        if by is not None:
            raise MethodError.not_applicable(
                where="Categorical.ttest_one_group",
                method="by",
                reason="ttest_one_group gives a single test over the whole sample",
                param="by",
                hint=f"ttest({y!r}, mean_h0={mean_h0!r}, by={by!r}) gives one test per domain.",
            )
        concat_data, arr = self._ttest_arrays([y], None, drop_nulls)
        self._refuse_text(concat_data, [y])
        (test,) = self._tests(concat_data, _values(concat_data, y), y, mean_h0, arr, alpha)
        return cast(TTestOneGroup, test)

    @answers_r_names("Categorical.ttest")
    @one_snapshot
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
            The value under the null hypothesis: the mean of ``y`` in a
            one-sample test, the mean of ``y - y_pair`` in a paired test, and
            with ``group`` the difference of the two groups' means h, the
            first level's mean less the second's (first minus second, as
            listed in ``groups.levels``).
        group : str or None, default None
            A column with two levels: compare the means of ``y`` in the two
            groups (H0: first mean - second mean = ``mean_h0``).
        y_pair : str or None, default None
            A second column: test the mean of ``y - y_pair`` (paired test).
        by : str or None, default None
            A domain column: one test per domain. A domain in which no test
            can be formed (a ``group`` level without rows there, or, with
            Taylor variances, every row of the domain in one PSU, or, with
            replicate variances, a replicate that weighs none of the rows of
            one of its means) gets NaN statistics, and one RuntimeWarning
            names all such domains; the other domains are tested. A
            whole-sample test whose means have no replicate variance says so
            in a warning naming them.
        alpha : float, default 0.05
            Confidence limits at level 1 - alpha.
        drop_nulls : bool, default False
            Leave out the rows with a missing value in the analysed or design
            columns. They stay in the design outside the tests' domains (zero
            scores, their strata, PSUs and the population size counted as in
            the full design), as R's ``na.rm=TRUE``; the degrees of freedom
            are those of the rows kept (of each domain's, by domain).
            A missing or infinite replicate weight is refused all the same, as
            estimation refuses it.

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
            A column that the sample does not hold (named in the message).

        Notes
        -----
        Every mean, and every difference of means, has the standard error
        that ``estimation.mean`` gives it (domain means take the whole sample
        into the variance): on a design with replicate weights, the replicate
        variance (the weights' method, coefficients and centring); otherwise
        Taylor linearisation over the strata and PSUs of the first stage with
        the finite population correction (an SSU adds no second-stage term).
        The degrees of freedom of a whole-sample test are the design's: PSUs
        minus strata, or the replicate weights' ``df`` on a replicate design;
        a test in a domain takes the PSUs less strata of the domain's rows
        under Taylor, the replicate ``df`` on a replicate design. R's
        ``svyttest`` takes the residual degrees of freedom of its regression
        fit, one fewer. A two-group statistic compares the first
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
        check_request("Categorical.ttest", alpha=alpha, y=y, group=group, y_pair=y_pair, by=by)
        named = {"y": y, "group": group, "y_pair": y_pair, "by": by}
        also = () if isinstance(mean_h0, (int, float)) and mean_h0 == 0 else (("mean_h0", mean_h0),)
        self._screen_names("ttest", named, "group", [group, by], also=also)
        check_number(mean_h0, param="mean_h0", where="Categorical.ttest")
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
        prepared: tuple[pl.DataFrame, Any, np.ndarray] | None = None,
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
        if defer and not y_pair:
            deferred = [y] + ([design.wgt] if design.wgt else [])
        if by is not None and deferred:
            screened: list[Any] = []
            tested = self._ttest_by_domain(y, mean_h0, group, by, alpha, drop_nulls, deferred, screened)
            if tested is not None:
                return tested
            # not every row kept, or not Taylor: every column screened (the
            # rows kept, where they were found, read as found)
            return self._ttest(
                y,
                mean_h0,
                group,
                y_pair,
                by,
                alpha,
                drop_nulls,
                defer=False,
                prepared=next(iter(screened), None),
            )
        concat_data, arr = self._ttest_arrays(cols, by, drop_nulls, defer=deferred, group=group, prepared=prepared)
        self._refuse_text(concat_data, [y] + ([y_pair] if y_pair else []))
        if by is None and not y_pair and (arr["design_df"] is not None or arr["design"].uses_replicates):
            # (a group of more than two levels is coded by the tests' own road,
            # which leaves out a level of weight 0)
            if (
                arr["mask"] is None
                and not (group and len(sample_domain_keys(self._sample, [group])[2]) > 2)
                and not self._in_one_psu(concat_data, arr, group)
            ):
                # every row kept: the estimation road's request over the
                # sample's design (one kernel pass, or its replicates)
                try:
                    test = self._ttest_cached(y, mean_h0, group or None, alpha)
                except ValueError:
                    if deferred:
                        return self._ttest(y, mean_h0, group, y_pair, by, alpha, drop_nulls, defer=False)
                    raise
                if deferred and not all(math.isfinite(e.est) and math.isfinite(e.se) for e in test.estimates):
                    return self._ttest(y, mean_h0, group, y_pair, by, alpha, drop_nulls, defer=False)
                return TTestResults((test,))
        if deferred and arr["mask"] is None:
            # not the whole-sample road: every column screened first (a mask
            # made screened them all)
            return self._ttest(y, mean_h0, group, y_pair, by, alpha, drop_nulls, defer=False)
        if y_pair:
            values = _difference(concat_data, y, y_pair, arr)
            name = "orvan_" + y + "_minus_" + y_pair
            shown = f"{y} - {y_pair}"
        else:
            values = _values(concat_data, y)
            name = shown = y
        tests = tuple(self._tests(concat_data, values, name, mean_h0, arr, alpha, group, by, shown))
        ses = (e.se for t in tests for e in t.estimates)
        warn_lost_standard_errors(self._sample, lost_standard_errors(ses), "categorical.ttest")
        return TTestResults(tests)


def _kept_weights(
    kd: Any,
    mask: np.ndarray,
    w: np.ndarray,
    cells: np.ndarray | None = None,
    n_cells: int = 0,
    summed: bool = True,
    n_kept: int | None = None,
    may_hold: np.ndarray | None = None,
) -> tuple[np.ndarray, int, int, float, DesignDf, np.ndarray | None]:
    """The rows kept (``mask``) and their weights ``w`` (one per row of the
    sample's design ``kd``), in one threaded pass: (the rows kept of
    non-zero weight, one bool per row; rows kept; rows kept of non-zero
    weight; their weights' sum; the degrees of freedom of those rows; with
    ``cells``, int32 codes 0 .. ``n_cells`` - 1 per row, the rows kept per
    cell, counted in the same pass where the cells are few beside the rows,
    else apart). Where the sample's weights are known to hold no 0, the
    pass reads which units and cells the rows kept hold (a cell's count
    then 1 where it holds one: what the counts are read for). Without
    ``summed`` the sum may be NaN (not asked). ``n_kept``: the count of
    the rows kept, where known (not counted again when nothing else is
    asked of the pass). ``may_hold``: the cells a row kept may hold (none
    other), where known: the pass stops reading the cells once it holds them."""
    design = kd.taylor()
    named = unit_codes(design)
    codes, k = named if named is not None else (None, 0)
    facts = described(kd.weights, w)
    if facts is not None and not facts.any_zero and named is not None:
        # every row weighs: the rows kept are those of weight, and the units
        # they hold are all the degrees of freedom read
        few = cells is not None and n_cells < 64
        if n_kept is None or summed or few:
            n_kept, total, cells_held = _native.kept_held(
                mask, w if summed else None, cells if few else None, n_cells if few else 0, may_hold if few else None
            )
        else:
            total = cells_held = None
        held = None if codes is None else _native.kept_keys_held(mask, codes, 0, k)
        counted = held_design_df(design, held, n_kept)
        if cells is not None and not few:
            cells_held = _native.kept_keys_held(mask, cells, 0, n_cells)
        held_cells = None if cells_held is None else cells_held.astype(np.int64)
        return mask, n_kept, n_kept, math.nan if total is None else float(total), counted, held_cells
    fused = cells is not None and n_cells <= mask.shape[0] // 256
    carries, n_kept, n_weighted, total, counts, in_cells = _native.kept_weights(
        mask, w, codes, k, cells if fused else None, n_cells if fused else 0
    )
    if cells is not None and not fused:
        in_cells = _native.kept_code_counts(mask, cells, n_cells)
    if named is not None:
        counted = counted_design_df(design, counts, int(n_weighted))
    else:
        counted = rows_design_df(design, carries)
    return carries, int(n_kept), int(n_weighted), float(total), counted, in_cells


def _keys_of_values(coded: Any) -> np.ndarray:
    """The keys of a table's coding (`table_keys`) that a row kept may
    hold: those of no null (the rows of a null in a table variable are never
    kept)."""
    has = [np.array([v is not None for v in raw] or [False]) for raw in coded.raw]
    if coded.pair_keys is not None:
        return np.ascontiguousarray(np.outer(has[0], has[1]).ravel())
    return has[0]


def _values(rows: pl.DataFrame, col: str) -> np.ndarray:
    """The values of a numeric column ``col`` of ``rows`` as NumPy reads them; a
    null (of a row left out, never read) as the column holds its slot, or 0."""
    s = rows.get_column(col)
    if s.null_count() and s.dtype == pl.Float64:
        # the values where they lie (the nulls' slots as the column holds them)
        held = _native.float_values(s.__arrow_c_stream__())
        if held is not None:
            return np.asarray(held)
    if s.null_count():
        # one filling step, cheaper than NumPy's NaN for each null
        fill = 0.0 if s.dtype.is_float() else (False if s.dtype == pl.Boolean else 0)
        s = plain_series(s).fill_null(fill)
    return s.to_numpy()


def _difference(rows: pl.DataFrame, y: str, y_pair: str, arr: dict) -> np.ndarray:
    """``y - y_pair`` of every row of ``rows``; where the tests read every row
    of the sample with a mask (``arr``, see ``_ttest_arrays``), of the rows
    kept alone, the others 0 (their slots are not read)."""
    kept = arr["mask"] if arr["per_row"] else None
    a, b = _values(rows, y), _values(rows, y_pair)
    if kept is None:
        return a - b
    if a.dtype == np.float64 and b.dtype == np.float64:
        # one threaded pass over the rows kept (an infinity of theirs: NumPy's step, and its words)
        diff, infinite = _native.kept_difference(kept, np.ascontiguousarray(a), np.ascontiguousarray(b))
        if not infinite:
            return np.asarray(diff)
    with np.errstate(all="ignore"):
        out: np.ndarray = a - b
    if out.dtype.kind == "f" and bool(np.isinf(out).any()):
        # an infinity, of a row kept or not: the rows kept alone, NumPy's
        # words on those (the values of the rows kept are finite)
        out = np.subtract(a, b, out=np.zeros(a.shape[0], dtype=out.dtype), where=kept)
    return out


def _sample_weights(kd: Any, mask: np.ndarray | None, rows: pl.DataFrame, wgt: str | None) -> np.ndarray:
    """The weights of the ``rows`` kept: the sample's float64 weights whose
    facts its design carries where every row is kept (float weights), else
    the column's values (ones without a weight column)."""
    if not wgt:
        return np.ones(rows.height, dtype=np.float64)
    col = rows.get_column(wgt)
    if mask is None and kd.weights is not None and col.dtype == pl.Float64:
        return np.asarray(kd.weights.w)
    return col.to_numpy()


def _design_units(kd: Any) -> int:
    """The units of the whole design, whatever their weights (the rows where it names no PSU)."""
    return int(np.asarray(kd.taylor().units_per_stratum()).sum())
