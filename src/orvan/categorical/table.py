"""Design-based tables: cells, tests of independence and the table record.

``CellEst`` holds one cell of a one-way or two-way table (estimate, standard
error, coefficient of variation, confidence limits), ``TableStats`` the tests of
independence of a two-way table, and ``Table`` the whole table. A table is
frozen once built; only its two presentation settings (decimals per result
column and print width) change in place, every other change is a new table made
by ``update`` / ``fill_missing`` and their shortcuts.

The module also converts tables to records, Polars frames and nested
mappings and builds wide cross-tab frames. Laying tables out for display
(headers, display rows, a plain text grid, the Rich panel) lives in
``_table_render``; the cell and test records, and the level-label helpers that
order levels naturally (numbers by value, interval labels such as ``(a, b]`` by
their bounds, other texts by their characters), live with the tabulation
engine (``orvan.engine.categorical.records`` and ``.levels``). Their names
stay importable from here.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import msgspec
import polars as pl

from orvan.categorical import _table_render as _render
from orvan.categorical._table_render import (
    _DECIMAL_KEYS,
    render_plain_table,
    show_table,
)
from orvan.categorical._table_render import _headers_for_display as _headers_for_display
from orvan.categorical._table_render import _rows_for_display as _rows_for_display
from orvan.core.enumerations import TableType
from orvan.core.types import Category, Number
from orvan.engine.categorical.levels import _INTERVAL_RE as _INTERVAL_RE
from orvan.engine.categorical.levels import _KEY_SEP as _KEY_SEP
from orvan.engine.categorical.levels import _NUMBER_TEXT_RE as _NUMBER_TEXT_RE
from orvan.engine.categorical.levels import (
    _enum_label,
    _label_resolver,
    _norm_label,
    _numkey,
)
from orvan.engine.categorical.levels import _interval_key_str as _interval_key_str
from orvan.engine.categorical.levels import _is_levels_numerically_sorted as _is_levels_numerically_sorted
from orvan.engine.categorical.levels import _level_index_key as _level_index_key
from orvan.engine.categorical.levels import _number_text as _number_text
from orvan.engine.categorical.records import CellEst, DeferredTableStats, TableStats
from orvan.errors import MethodError
from orvan.ui import shims as _shims
from orvan.ui.notebook import ShownAsPrinted
from orvan.utils._columns import name_col
from orvan.utils.checks import check_alpha
from orvan.utils.formats import _fmt_fixed

if TYPE_CHECKING:  # pragma: no cover
    from orvan.estimation.estimate import ParamEst

__all__ = ["CellEst", "Table", "TableStats", "render_plain_table", "show_table"]

# --------------------------------------------------------------------------- #
# Constants
# --------------------------------------------------------------------------- #

_TBL_SLOTS: tuple[str, ...] = (
    "type",
    "rowvar",
    "colvar",
    "estimates",
    "stats",
    "alpha",
    "rowvals",
    "colvals",
    "_frozen",
    "_decimals",
    "_print_width",
    "_own_order",
)


_FROZEN_SET_MSG = "Table is frozen; use .update(...) to create a modified copy."
_FROZEN_DEL_MSG = "Table is frozen; attributes cannot be deleted."


class _Missing:
    """Marks an argument that was not given."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "<not given>"


_MISSING = _Missing()


# --------------------------------------------------------------------------- #
# Records
# --------------------------------------------------------------------------- #


# --------------------------------------------------------------------------- #
# Merge rules
# --------------------------------------------------------------------------- #


def _is_missing(x: Any) -> bool:
    return isinstance(x, _Missing)


def _pick(current: Any, new: Any) -> Any:
    return current if _is_missing(new) else new


def _pick_if_none(current: Any, new: Any) -> Any:
    if current is None and not _is_missing(new):
        return new
    return current


# --------------------------------------------------------------------------- #
# Print width
# --------------------------------------------------------------------------- #


def _ui_module() -> Any:
    """The console toolkit ``orvan.ui.printing``, or None when it cannot be imported."""
    return _shims.ui_module()


def _resolve_width_for(obj: Any, default: int = 88) -> int:
    """Print width of ``obj``: the toolkit's answer first, then a local chain."""
    return _shims.resolve_width_for(obj, default, keyword="obj", find_ui=_ui_module)


# --------------------------------------------------------------------------- #
# Table
# --------------------------------------------------------------------------- #


def _stats_names(stats: object) -> tuple[str, ...]:
    """The statistics asked of `Table.crosstab`: one name, or a sequence of names."""
    if isinstance(stats, str):
        return (stats,)
    if isinstance(stats, Sequence) and stats and all(isinstance(x, str) for x in stats):
        return tuple(stats)
    raise MethodError.invalid_type(
        where="Table.crosstab",
        param="stats",
        got=stats,
        expected=f"a statistic name or a non-empty sequence of them: {', '.join(repr(k) for k in _DECIMAL_KEYS)}",
        hint='For instance table.crosstab("est") or table.crosstab(["est", "se"]).',
    )


class Table(ShownAsPrinted):
    """A design-based one-way or two-way table of cell estimates.

    Built by `Categorical.tabulate`. Frozen once built: only ``decimals`` and
    ``print_width`` can be set; use ``update`` or ``fill_missing`` for a
    modified copy. Converts with ``to_polars()``, ``to_dict()`` and
    ``crosstab()``.

    Parameters
    ----------
    type : TableType
        ``ONE_WAY`` or ``TWO_WAY``.
    rowvar : str
        The row variable.
    colvar : str or None, default None
        The column variable (two-way tables only).
    estimates : sequence of CellEst or None, default None
        The cells.
    stats : TableStats or None, default None
        The tests of a two-way table.
    rowvals, colvals : sequence or None, default None
        The levels of the row and column variables, in display order.
    alpha : float, default 0.05
        Confidence level 1 - alpha of the cells' limits.

    Raises
    ------
    MethodError
        ``alpha`` outside (0, 1), or a ``colvar`` for a one-way table.
    """

    __slots__ = _TBL_SLOTS

    # The slots' types (set once in __init__, through object.__setattr__).
    type: TableType
    rowvar: str
    colvar: str | None
    estimates: list[CellEst]
    stats: TableStats | None
    alpha: float
    rowvals: list[Category] | None
    colvals: list[Category] | None
    _decimals: dict[str, int] | None
    _print_width: int | None

    PRINT_WIDTH: int | None = None
    DECIMALS: int | Mapping[str, int] | None = None

    def __init__(
        self,
        *,
        type: TableType,
        rowvar: str,
        colvar: str | None = None,
        estimates: Sequence[CellEst] | None = None,
        stats: TableStats | None = None,
        rowvals: Sequence[Category] | None = None,
        colvals: Sequence[Category] | None = None,
        alpha: float = 0.05,
    ) -> None:
        a = check_alpha(alpha, where="Table.__init__")
        if type is TableType.ONE_WAY:
            if colvar is not None:
                raise MethodError.not_applicable(
                    where="Table.__init__",
                    method="TableType.ONE_WAY",
                    reason="ONE_WAY tables must have colvar=None",
                    param="colvar",
                )
        elif type is TableType.TWO_WAY and (colvar is None or colvar == ""):
            raise MethodError.not_applicable(
                where="Table.__init__",
                method="TableType.TWO_WAY",
                reason="TWO_WAY tables must have a non-empty colvar",
                param="colvar",
                hint="Pass the column name used for columns in the cross-tab.",
            )
        put = object.__setattr__
        put(self, "_frozen", False)
        put(self, "type", type)
        put(self, "rowvar", rowvar)
        put(self, "colvar", colvar)
        put(self, "estimates", list(estimates) if estimates is not None else [])
        put(self, "stats", stats)
        put(self, "alpha", a)
        put(self, "rowvals", list(rowvals) if rowvals is not None else None)
        put(self, "colvals", list(colvals) if colvals is not None else None)
        put(self, "_decimals", None)
        put(self, "_print_width", None)
        # (rows, columns): levels listed in the order of rowvals / colvals as
        # given (an Enum's own order), not sorted for display
        put(self, "_own_order", (False, False))
        put(self, "_frozen", True)

    @classmethod
    def one_way(
        cls,
        *,
        rowvar: str,
        estimates: Sequence[CellEst] | None = None,
        stats: TableStats | None = None,
        rowvals: Sequence[Category] | None = None,
        alpha: float = 0.05,
    ) -> Table:
        """A one-way table.

        Parameters
        ----------
        rowvar : str
            The variable.
        estimates : sequence of CellEst or None, default None
            The cells.
        stats : TableStats or None, default None
            Tests (none for one-way tables from `Categorical.tabulate`).
        rowvals : sequence or None, default None
            The levels, in display order.
        alpha : float, default 0.05
            Confidence level 1 - alpha.

        Returns
        -------
        Table
            The table.
        """
        return cls(
            type=TableType.ONE_WAY,
            rowvar=rowvar,
            colvar=None,
            estimates=estimates,
            stats=stats,
            rowvals=rowvals,
            colvals=None,
            alpha=alpha,
        )

    @classmethod
    def two_way(
        cls,
        *,
        rowvar: str,
        colvar: str,
        estimates: Sequence[CellEst] | None = None,
        stats: TableStats | None = None,
        rowvals: Sequence[Category] | None = None,
        colvals: Sequence[Category] | None = None,
        alpha: float = 0.05,
    ) -> Table:
        """A two-way table.

        Parameters
        ----------
        rowvar, colvar : str
            The row and column variables.
        estimates : sequence of CellEst or None, default None
            The cells.
        stats : TableStats or None, default None
            The tests of independence.
        rowvals, colvals : sequence or None, default None
            The levels, in display order.
        alpha : float, default 0.05
            Confidence level 1 - alpha.

        Returns
        -------
        Table
            The table.
        """
        return cls(
            type=TableType.TWO_WAY,
            rowvar=rowvar,
            colvar=colvar,
            estimates=estimates,
            stats=stats,
            rowvals=rowvals,
            colvals=colvals,
            alpha=alpha,
        )

    # ------------------------------------------------------------------ freeze

    def _is_frozen(self) -> bool:
        try:
            return bool(object.__getattribute__(self, "_frozen"))
        except AttributeError:
            return False

    def __setattr__(self, name: str, value: Any) -> None:
        if name in ("decimals", "print_width"):
            object.__setattr__(self, name, value)
            return
        if self._is_frozen():
            raise AttributeError(_FROZEN_SET_MSG)
        object.__setattr__(self, name, value)

    def __delattr__(self, name: str) -> None:
        if self._is_frozen():
            raise AttributeError(_FROZEN_DEL_MSG)
        object.__delattr__(self, name)

    # Pickling and copying go through the state, past the frozen guard.

    def __getstate__(self) -> dict[str, Any]:
        state: dict[str, Any] = {}
        for name in _TBL_SLOTS:
            try:
                state[name] = object.__getattribute__(self, name)
            except AttributeError:
                continue
        return state

    def __setstate__(self, state: Mapping[str, Any]) -> None:
        frozen = bool(state.get("_frozen", True))
        object.__setattr__(self, "_frozen", False)
        for name, value in state.items():
            if name in _TBL_SLOTS and name != "_frozen":
                object.__setattr__(self, name, value)
        object.__setattr__(self, "_frozen", frozen)

    @property
    def is_crosstab(self) -> bool:
        """True for a two-way table."""
        return self.type is TableType.TWO_WAY

    # ------------------------------------------------------------------ presentation settings

    def _get_decimals(self) -> int | Mapping[str, int] | None:
        return self._decimals

    def _set_decimals(self, value: Any) -> None:
        if value is not None and not isinstance(value, (int, Mapping)):
            raise TypeError("decimals must be int | dict[str,int] | None")
        object.__setattr__(self, "_decimals", value)

    decimals = property(
        _get_decimals,
        _set_decimals,
        doc="Get or set the per-object decimals configuration (int or per-column dict).",
    )

    print_width = _shims.table_print_width_property()

    def set_decimals(self, every: int | None = None, /, **overrides: int) -> Table:
        """Set the decimals shown per result column; returns the table.

        ``set_decimals(2)`` shows every column with 2 decimals,
        ``set_decimals(2, cv=3)`` the same but the coefficient of variation
        with 3, ``set_decimals(est=0, se=1)`` only those two; with no argument
        the default returns.

        Parameters
        ----------
        every : int or None, default None
            Decimals of every column (positional only).
        **overrides : int
            Decimals of single columns: ``est``, ``se``, ``cv``, ``lci``, ``uci``.

        Returns
        -------
        Table
            This table (its presentation setting changed).

        Raises
        ------
        ValueError
            A column name other than these five.
        """
        if every is None and not overrides:
            object.__setattr__(self, "_decimals", None)
            return self
        conf: dict[str, int] = {k: int(every) for k in _DECIMAL_KEYS} if every is not None else {}
        for key, value in overrides.items():
            if key not in _DECIMAL_KEYS:
                raise ValueError(f"Unknown key {key!r}; allowed: {_DECIMAL_KEYS}")
            conf[key] = int(value)
        object.__setattr__(self, "_decimals", conf)
        return self

    def style(self, *, decimals: Any = None, print_width: Any = None) -> Table:
        """Set the presentation options that are given; returns the table.

        Parameters
        ----------
        decimals : int, dict or None, default None
            Decimals of every column, or per column (see `set_decimals`);
            None leaves them.
        print_width : int or None, default None
            Width of the printed table in characters (more than 20); None
            leaves it.

        Returns
        -------
        Table
            This table.
        """
        if decimals is not None:
            self.decimals = decimals
        if print_width is not None:
            self.print_width = print_width
        return self

    @staticmethod
    def _normalize_decimals(conf: Any) -> dict[str, int] | None:
        if conf is None:
            return None
        if isinstance(conf, int):
            return {k: conf for k in _DECIMAL_KEYS}
        return {k: int(v) for k, v in conf.items() if k in _DECIMAL_KEYS}

    def _decimals_map(self, fallback_each: int) -> dict[str, int]:
        conf = self._normalize_decimals(self._decimals)
        if conf is None:
            conf = self._normalize_decimals(getattr(type(self), "DECIMALS", None))
        if conf is None:
            return {k: fallback_each for k in _DECIMAL_KEYS}
        return {k: conf.get(k, fallback_each) for k in _DECIMAL_KEYS}

    # ------------------------------------------------------------------ rendering

    @staticmethod
    def _pad_and_surround(text: Any, *, indent: int = 2, surround: bool = False) -> str:
        return _shims.pad(text, indent=indent, surround=surround)

    def _resolve_print_width(self, default: int = 88) -> int:
        return _resolve_width_for(self, default=default)

    def __rich_console__(self, console: Any, options: Any) -> Iterator[Any]:
        yield from _render.rich_panel(self, console, options, ui=_ui_module())

    def __str__(self) -> str:
        return _render.text_form(self)

    def __repr__(self) -> str:
        cells = self.estimates or []
        n = len(cells)
        r = len(self.rowvals) if self.rowvals is not None else len({c.rowvar for c in cells})
        if self.type is TableType.ONE_WAY:
            c = 0
        elif self.colvals is not None:
            c = len(self.colvals)
        else:
            c = len({cell.colvar for cell in cells})
        type_name = getattr(self.type, "name", str(self.type))
        parts = [f"type={type_name}", f"rowvar={self.rowvar!r}"]
        if self.is_crosstab:
            parts += [f"colvar={self.colvar!r}", f"levels={r}x{c}"]
        else:
            parts.append(f"levels={r}")
        parts += [f"n={n}", f"alpha={format(self.alpha, 'g')}"]
        return "Table(" + ", ".join(parts) + ")"

    def show(self, *, decimals: int = 5, use_rich: bool = True) -> None:
        """Print the table to standard output.

        Parameters
        ----------
        decimals : int, default 5
            Decimals of the numbers.
        use_rich : bool, default True
            Print with Rich when it is installed; else plain text.
        """
        show_table(self, dec=decimals, use_rich=use_rich)

    # ------------------------------------------------------------------ copies

    def _merge(
        self,
        *,
        only_if_none: bool,
        rowvar: Any = _MISSING,
        colvar: Any = _MISSING,
        estimates: Any = _MISSING,
        stats: Any = _MISSING,
        rowvals: Any = _MISSING,
        colvals: Any = _MISSING,
        alpha: Any = _MISSING,
    ) -> Table:
        rule = _pick_if_none if only_if_none else _pick

        def listed(x: Any) -> Any:
            if _is_missing(x) or x is None:
                return x
            return list(x)

        return self.__class__(
            type=self.type,
            rowvar=self.rowvar if _is_missing(rowvar) else rowvar,
            colvar=rule(self.colvar, colvar),
            estimates=rule(self.estimates, listed(estimates)),
            stats=rule(self.stats, stats),
            rowvals=rule(self.rowvals, listed(rowvals)),
            colvals=rule(self.colvals, listed(colvals)),
            alpha=_pick(self.alpha, alpha),
        )

    def update(
        self,
        *,
        rowvar: Any = _MISSING,
        colvar: Any = _MISSING,
        estimates: Any = _MISSING,
        stats: Any = _MISSING,
        rowvals: Any = _MISSING,
        colvals: Any = _MISSING,
        alpha: Any = _MISSING,
    ) -> Table:
        """A copy with every given field replaced (none included).

        Parameters
        ----------
        rowvar, colvar : str or None, optional
            The row and column variables.
        estimates : list of CellEst, optional
            The cells.
        stats : TableStats or None, optional
            The tests of independence.
        rowvals, colvals : list, optional
            The levels of the row and column variables, in display order.
        alpha : float, optional
            Confidence level 1 - alpha.

        Returns
        -------
        Table
            The copy; fields not given are those of this table.
        """
        return self._merge(
            only_if_none=False,
            rowvar=rowvar,
            colvar=colvar,
            estimates=estimates,
            stats=stats,
            rowvals=rowvals,
            colvals=colvals,
            alpha=alpha,
        )

    def fill_missing(
        self,
        *,
        rowvar: Any = _MISSING,
        colvar: Any = _MISSING,
        estimates: Any = _MISSING,
        stats: Any = _MISSING,
        rowvals: Any = _MISSING,
        colvals: Any = _MISSING,
        alpha: Any = _MISSING,
    ) -> Table:
        """A copy with the given fields set where the table has none.

        Parameters
        ----------
        rowvar, colvar : str or None, optional
            The row and column variables.
        estimates : list of CellEst, optional
            The cells.
        stats : TableStats or None, optional
            The tests of independence.
        rowvals, colvals : list, optional
            The levels of the row and column variables, in display order.
        alpha : float, optional
            Confidence level 1 - alpha.

        Returns
        -------
        Table
            The copy; a field this table already holds is kept.
        """
        return self._merge(
            only_if_none=True,
            rowvar=rowvar,
            colvar=colvar,
            estimates=estimates,
            stats=stats,
            rowvals=rowvals,
            colvals=colvals,
            alpha=alpha,
        )

    def add_estimate(self, cell: CellEst) -> Table:
        """A copy with one more cell.

        Parameters
        ----------
        cell : CellEst
            The cell.

        Returns
        -------
        Table
            The new table; this one is not changed.
        """
        cells = list(self.estimates or [])
        cells.append(cell)
        return self.update(estimates=cells)

    def extend_estimates(self, cells: Iterable[CellEst]) -> Table:
        """A copy with more cells.

        Parameters
        ----------
        cells : iterable of CellEst
            The cells.

        Returns
        -------
        Table
            The new table; this one is not changed.
        """
        out = list(self.estimates or [])
        out.extend(cells)
        return self.update(estimates=out)

    def add_param(self, param_est: ParamEst) -> Table:
        """A copy with the cell made from an estimate whose ``y_level`` is the cell key.

        A table holds one cell per level (row and column level): when this one
        already holds the estimate's level, the new cell replaces that level's
        cell, in its place; otherwise it is appended.

        Parameters
        ----------
        param_est : ParamEst
            The estimate.

        Returns
        -------
        Table
            The new table; this one is not changed.
        """
        return self.extend_params([param_est])

    def extend_params(self, params: Iterable[ParamEst]) -> Table:
        """A copy with the cells made from several estimates.

        As `add_param` for each estimate in order: an estimate of a level the
        table (or an earlier estimate) holds replaces that level's cell, in its
        place; the others are appended.

        Parameters
        ----------
        params : iterable of ParamEst
            The estimates.

        Returns
        -------
        Table
            The new table; this one is not changed.
        """
        cells = list(self.estimates or [])
        at = {(c.rowvar, c.colvar): i for i, c in enumerate(cells)}
        for p in params:
            cell = CellEst.from_param(p)
            key = (cell.rowvar, cell.colvar)
            if key in at:
                cells[at[key]] = cell
            else:
                at[key] = len(cells)
                cells.append(cell)
        return self.update(estimates=cells)

    def set_stats(self, stats: TableStats | None) -> Table:
        """A copy with other tests.

        Parameters
        ----------
        stats : TableStats or None
            The tests.

        Returns
        -------
        Table
            The new table; this one is not changed.
        """
        return self.update(stats=stats)

    def set_levels(
        self,
        *,
        rowvals: Sequence[Category] | None = None,
        colvals: Sequence[Category] | None = None,
    ) -> Table:
        """A copy with other level orders.

        Parameters
        ----------
        rowvals, colvals : sequence or None, default None
            The levels in display order; None keeps the current ones.

        Returns
        -------
        Table
            The new table; this one is not changed.
        """
        rv: Any = _MISSING if rowvals is None else list(rowvals)
        cv: Any = _MISSING if colvals is None else list(colvals)
        return self.update(rowvals=rv, colvals=cv)

    # ------------------------------------------------------------------ conversions

    def to_records(self, *, include_meta: bool = True) -> list[dict[str, Any]]:
        """The cells as a list of dictionaries.

        Parameters
        ----------
        include_meta : bool, default True
            Add the table type and alpha to every record.

        Returns
        -------
        list of dict
            One record per cell: rowvar, colvar, est, se, cv, lci, uci.
        """
        out: list[dict[str, Any]] = []
        for cell in self.estimates or []:
            rec = cell.to_dict()
            if include_meta:
                rec["table_type"] = _enum_label(self.type)
                rec["alpha"] = self.alpha
            out.append(rec)
        return out

    def to_polars(self) -> pl.DataFrame:
        """The cells as a Polars frame, one row per cell.

        Returns
        -------
        polars.DataFrame
            Columns rowvar, colvar, est, se, lci, uci, table_type and alpha.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> table = s.categorical.tabulate("employment", "area")
        >>> table.to_polars().columns
        ['rowvar', 'colvar', 'est', 'se', 'lci', 'uci', 'table_type', 'alpha']
        """
        df = pl.DataFrame(self.to_records(include_meta=True), infer_schema_length=None)
        drop = [c for c in ("cv", "deff") if c in df.columns]
        if drop:
            df = df.drop(drop)
        return df

    def to_dict(self) -> dict[str, Any]:
        """The whole table as a dictionary: type, variables, levels, cells and tests.

        Returns
        -------
        dict
            Plain Python values.
        """
        if self.stats is None:
            payload = None
        else:
            st = self.stats
            payload = {
                "pearson_unadj": msgspec.structs.asdict(st.pearson_unadj),
                "pearson_adj": msgspec.structs.asdict(st.pearson_adj) if st.pearson_adj is not None else None,
                "lr_unadj": msgspec.structs.asdict(st.lr_unadj),
                "lr_adj": msgspec.structs.asdict(st.lr_adj) if st.lr_adj is not None else None,
            }
        name = getattr(self.type, "name", None)
        type_text = str(name) if name is not None else str(self.type)
        return {
            "type": type_text,
            "rowvar": self.rowvar,
            "colvar": self.colvar,
            "alpha": self.alpha,
            "rowvals": list(self.rowvals) if self.rowvals is not None else None,
            "colvals": list(self.colvals) if self.colvals is not None else None,
            "estimates": [c.to_dict() for c in (self.estimates or [])],
            "stats": payload,
        }

    # ------------------------------------------------------------------ cross-tab

    def crosstab(
        self,
        stats: str | Sequence[str],
        *,
        by: str | None = None,  # noqa: ARG002 - public: accepted with the other table arguments
        precision: int = 3,
        fill_missing: str | Number | None = None,
        cellfmt: str | None = "auto",
        sort_rows: bool = True,
        sort_cols: bool = True,
    ) -> pl.DataFrame:
        """A wide presentation frame: one row per row level and, for a two-way
        table, one column per column level; each cell one statistic (a number)
        or several composed into a text ("pm", "ci", "slash", "comma", "auto").

        Parameters
        ----------
        stats : str or sequence of str
            The statistics: "est", "se", "cv", "lci", "uci".
        by : str or None, default None
            Unused.
        precision : int, default 3
            Decimals of the composed text cells.
        fill_missing : str, number or None, default None
            Value of cells that the table does not hold.
        cellfmt : str or None, default "auto"
            How several statistics are composed: "pm" (est ± se), "ci"
            (est [lci, uci]), "slash", "comma" or "auto".
        sort_rows, sort_cols : bool, default True
            Sort the levels naturally when the table gives no order.

        Returns
        -------
        polars.DataFrame
            The wide frame. Its first column holds the row levels, named after
            the row variable; a statistic or level column of the same name
            takes that name followed by "_".

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> table = s.categorical.tabulate("employment", "area")
        >>> table.crosstab(["est", "se"], cellfmt="pm")["rural"].to_list()
        ['0.453 ± 0.056', '0.243 ± 0.033', '0.075 ± 0.020']
        """
        stats_t = _stats_names(stats)
        unknown = [s for s in stats_t if s not in _DECIMAL_KEYS]
        if unknown:
            raise ValueError(
                f"Unknown statistic(s) {', '.join(repr(s) for s in unknown)}; "
                f"choose from {', '.join(repr(k) for k in _DECIMAL_KEYS)}."
            )
        rname = self.rowvar
        if not self.estimates:
            return pl.DataFrame([pl.Series(rname, [], dtype=pl.Utf8)])
        return _row_column_named(self._crosstab(stats_t, precision, fill_missing, cellfmt, sort_rows, sort_cols), rname)

    def _crosstab(
        self,
        stats_t: tuple[str, ...],
        precision: int,
        fill_missing: str | Number | None,
        cellfmt: str | None,
        sort_rows: bool,
        sort_cols: bool,
    ) -> pl.DataFrame:
        """The cross-tab frame with its row column under a working name (`_ROW_COL`)."""
        # The variable's name is given to the row column at the end: it may
        # equal a statistic, a working column or a column level.
        rname = _ROW_COL

        long = _long_frame(self.estimates)
        row_levels = _levels_for(self.rowvals, long, "rowvar", sort_rows)
        one_way = self.colvar is None or self.type is TableType.ONE_WAY
        col_levels = None if one_way else _levels_for(self.colvals, long, "colvar", sort_cols)
        mode = cellfmt if cellfmt else "auto"

        def _ensure_numeric(df_: pl.DataFrame, col: str) -> pl.DataFrame:
            if col not in df_.columns:
                return df_.with_columns(pl.lit(None, dtype=pl.Float64).alias(col))
            dt = df_.schema[col]
            if dt == pl.Null or dt == pl.Utf8:
                return df_.with_columns(name_col(col).cast(pl.Float64))
            return df_

        if one_way:
            if len(stats_t) == 1:
                s = stats_t[0]
                df = _ensure_numeric(long, s).select("rowvar", s)
                df = df.group_by("rowvar", maintain_order=True).agg(name_col(s).last())
                df = df.rename({"rowvar": rname})
                df = _reindex_rows_only(df, row_levels=row_levels, row_name=rname)
                if fill_missing is not None:
                    df = _fill_by_type(df, fill_missing)
                return df
            df = _with_stats(long, stats_t, keys=["rowvar"])
            df = _with_formatted(df, stats_t, precision)
            df = df.with_columns(_compose_cell(df, stats=stats_t, mode=mode).alias("value"))
            df = df.select("rowvar", "value").rename({"rowvar": rname})
            df = _reindex_rows_only(df, row_levels=row_levels, row_name=rname)
            if fill_missing is not None:
                df = df.with_columns(pl.col("value").fill_null(str(fill_missing)))
            return df

        assert col_levels is not None
        if len(stats_t) == 1:
            s = stats_t[0]
            df = _ensure_numeric(long, s).select(pl.col("rowvar").alias(rname), "colvar", name_col(s).alias("value"))
            wide = df.pivot(on="colvar", index=rname, values="value", aggregate_function=None)
            wide = _reindex_polars(wide, row_levels=row_levels, col_levels=col_levels, row_name=rname)
            if fill_missing is not None:
                wide = wide.with_columns(pl.exclude(rname).cast(pl.Float64))
                wide = _fill_by_type(wide, fill_missing)
            return wide
        df = _with_stats(long, stats_t, keys=["rowvar", "colvar"])
        df = _with_formatted(df, stats_t, precision)
        df = df.with_columns(_compose_cell(df, stats=stats_t, mode=mode).alias("__cell__"))
        df = df.select(pl.col("rowvar").alias(rname), "colvar", "__cell__")
        wide = df.pivot(on="colvar", index=rname, values="__cell__", aggregate_function=None)
        wide = _reindex_polars(wide, row_levels=row_levels, col_levels=col_levels, row_name=rname)
        if fill_missing is not None:
            wide = _fill_by_type(wide, fill_missing)
        return wide


# --------------------------------------------------------------------------- #
# Cross-tab helpers
# --------------------------------------------------------------------------- #


class _TestsOnFirstRead:
    """The slot of a table's tests, read through: tests whose p-values wait
    for their first reading (`DeferredTableStats`, as `tabulate` leaves them)
    are worked out then and kept in the slot."""

    def __init__(self, slot: Any) -> None:
        self._slot = slot

    def __get__(self, obj: Any, owner: Any = None) -> Any:
        if obj is None:
            return self
        value = self._slot.__get__(obj, owner)
        if isinstance(value, DeferredTableStats):
            value = value.resolve()
            self._slot.__set__(obj, value)
        return value

    def __set__(self, obj: Any, value: Any) -> None:
        self._slot.__set__(obj, value)

    def __delete__(self, obj: Any) -> None:
        self._slot.__delete__(obj)


setattr(Table, "stats", _TestsOnFirstRead(Table.__dict__["stats"]))  # noqa: B010 - replaces the slot's descriptor


def _dedup(values: Iterable[Any]) -> list[Any]:
    seen: list[Any] = []
    out: list[Any] = []
    hashed: set = set()
    for v in values:
        try:
            key = (v.__class__, v)
            if key in hashed:
                continue
            hashed.add(key)
        except TypeError:
            if v in seen:
                continue
            seen.append(v)
        out.append(v)
    return out


def _long_frame(cells: Sequence[CellEst]) -> pl.DataFrame:
    recs = [c.to_dict() for c in cells]
    cols: dict[str, pl.Series] = {
        "rowvar": pl.Series("rowvar", [r["rowvar"] for r in recs], strict=False),
        "colvar": pl.Series("colvar", [r["colvar"] for r in recs], strict=False),
    }
    for k in _DECIMAL_KEYS:
        s = pl.Series(k, [r[k] for r in recs], strict=False)
        if s.dtype != pl.Null and s.dtype.is_numeric() and s.dtype != pl.Float64:
            s = s.cast(pl.Float64)
        cols[k] = s
    return pl.DataFrame(list(cols.values()))


def _levels_for(explicit: list | None, long: pl.DataFrame, col: str, sort: bool) -> list[Any]:
    if explicit:
        return _table_levels(explicit, long[col].to_list())
    levels = _dedup(long[col].to_list())
    if sort and explicit is None:
        # the cells' own labels: distinct texts stay distinct levels
        levels = sorted(levels, key=lambda v: (_numkey(_norm_label(v)), str(v)))
    return levels


def _table_levels(explicit: Sequence[Any], labels: Sequence[Any]) -> list[Any]:
    """One entry per level of the table, in the order of ``explicit``.

    Each distinct text is a level of its own ("1", "1.0" and "01"; " a" and
    "a"). Values that stand for one cell label (the number 1 and the text
    "1.0" of a number table whose cells read "1") give one entry; a text
    level is written as the label of its cells, the one the table prints.
    Other levels (numbers) stay as they are.
    """
    resolve = _label_resolver(labels)
    seen: set[Any] = set()
    out: list[Any] = []
    for v in _dedup(explicit):
        lab = resolve(v)
        key = ("label", lab) if lab is not None else ("value", v.__class__, v)
        if key in seen:
            continue
        seen.add(key)
        out.append(lab if isinstance(v, str) and lab is not None else v)
    return out


def _with_stats(long: pl.DataFrame, stats: tuple[str, ...], *, keys: list[str]) -> pl.DataFrame:
    wanted = _dedup(stats)
    df = long
    absent = [s for s in wanted if s not in df.columns]
    if absent:
        df = df.with_columns([pl.lit(None, dtype=pl.Float64).alias(s) for s in absent])
    df = df.select(*keys, *wanted)
    return df.group_by(keys, maintain_order=True).agg([name_col(s).last() for s in wanted])


def _with_formatted(df: pl.DataFrame, stats: tuple[str, ...], precision: int) -> pl.DataFrame:
    new = []
    for s in _dedup(stats):
        texts = ["NA" if v is None else _fmt_fixed(v, dec=precision) for v in df[s].to_list()]
        new.append(pl.Series(f"{s}__str", texts, dtype=pl.Utf8))
    return df.with_columns(new) if new else df


def _compose_cell(dfm: pl.DataFrame, *, stats: tuple[str, ...], mode: str | None) -> pl.Expr:  # noqa: ARG001 - one signature with the other cell composers
    """The composed cell text over the formatted columns of ``dfm``."""

    def S(s: str) -> pl.Expr:
        return pl.col(f"{s}__str")

    m = (mode if mode else "auto").lower()
    have = set(stats)
    pm = "est" in have and "se" in have
    ci = {"est", "lci", "uci"} <= have

    def joined() -> pl.Expr:
        parts = [S(s) for s in stats]
        expr = parts[0]
        for p in parts[1:]:
            expr = pl.concat_str([expr, pl.lit(", "), p])
        return expr

    def plus_minus() -> pl.Expr:
        return pl.concat_str([S("est"), pl.lit(" \u00b1 "), S("se")])

    def interval() -> pl.Expr:
        return pl.concat_str([S("est"), pl.lit(" ["), S("lci"), pl.lit(", "), S("uci"), pl.lit("]")])

    if m == "pm" and pm:
        return plus_minus()
    if m == "ci" and ci:
        return interval()
    if m == "slash" and pm:
        return pl.concat_str([S("est"), pl.lit("/"), S("se")])
    if m == "comma":
        return joined()
    if pm:
        return plus_minus()
    if ci:
        return interval()
    return joined()


_KEY_COL = "__orvan_level_key__"
_ROW_COL = "__orvan_row_level__"


def _row_column_named(df: pl.DataFrame, name: str) -> pl.DataFrame:
    """``df`` with its row column (`_ROW_COL`) named ``name``; another column
    of that name (a statistic or a column level equal to the variable's name)
    takes the name followed by as many "_" as make it unique."""
    if name in df.columns:
        free = name + "_"
        while free in df.columns:
            free += "_"
        df = df.rename({name: free})
    return df.rename({_ROW_COL: name})


def _reindex_rows_only(df: pl.DataFrame, *, row_levels: Sequence[Any], row_name: str) -> pl.DataFrame:
    """``df`` re-rowed to ``row_levels`` on ``row_name`` (one row per level, in level order).

    Levels meet the frame's labels by their own text, else by their canonical
    text (`_label_resolver`), so a level held as a number (1, 2.0) finds the
    cell labelled "1" or "2", and the texts "01" and "1" find their own cells.
    """
    try:
        level_col = pl.Series(row_name, list(row_levels), strict=False)
    except Exception:  # noqa: BLE001 - levels Polars cannot hold in one column are joined by their text
        level_col = pl.Series(row_name, [str(v) for v in row_levels], dtype=pl.Utf8)
    labels = df[row_name].to_list()
    resolve = _label_resolver(labels)
    found = [resolve(v) for v in row_levels]
    skeleton = pl.DataFrame(
        [level_col, pl.Series(_KEY_COL, [None if f is None else str(f) for f in found], dtype=pl.Utf8)]
    )
    right = df.with_columns(pl.Series(_KEY_COL, [str(v) for v in labels], dtype=pl.Utf8)).drop(row_name)
    right = right.unique(subset=[_KEY_COL], keep="last", maintain_order=True)
    out = skeleton.join(right, on=_KEY_COL, how="left", maintain_order="left")
    return out.drop(_KEY_COL)


def _reindex_polars(
    wide: pl.DataFrame,
    *,
    row_levels: Sequence[Any],
    col_levels: Sequence[Any],
    row_name: str,
) -> pl.DataFrame:
    """The pivoted ``wide`` re-rowed to ``row_levels`` and re-columned to ``col_levels``."""
    out = _reindex_rows_only(wide, row_levels=row_levels, row_name=row_name)
    current_cols = [c for c in out.columns if c != row_name]
    resolve = _label_resolver(current_cols)
    desired_cols: list[str] = []
    missing_cols: list[str] = []
    for lev in col_levels:
        found = resolve(lev)
        if found is not None:
            if found not in desired_cols:
                desired_cols.append(found)
        else:
            name = str(lev)
            if name not in missing_cols and name not in current_cols and name != row_name:
                missing_cols.append(name)
    dtype_ref: Any = pl.Float64
    for c in desired_cols or current_cols:
        dt = out.schema[c]
        if dt != pl.Null and dt != pl.Utf8:
            dtype_ref = dt
            break
    if missing_cols:
        out = out.with_columns([pl.lit(None, dtype=dtype_ref).alias(c) for c in missing_cols])
    return out.select([row_name, *desired_cols, *missing_cols])


def _fill_by_type(df: pl.DataFrame, value: Any) -> pl.DataFrame:
    """Fill the gaps of the columns whose type matches ``value`` (numbers or texts)."""
    if isinstance(value, str):
        cols = [c for c, dt in df.schema.items() if dt == pl.Utf8]
    elif isinstance(value, (int, float)):
        cols = [c for c, dt in df.schema.items() if dt.is_numeric()]
    else:
        cols = []
    if not cols:
        return df
    return df.with_columns([name_col(c).fill_null(value) for c in cols])
