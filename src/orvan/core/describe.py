"""Records of per-column descriptive summaries, their rendering and text forms."""

import copy
import dataclasses
import datetime as dt
import logging
import typing
from collections.abc import Callable, Iterable
from typing import Any, ClassVar, Union

import msgspec

from orvan.core.enumerations import MeasurementType
from orvan.ui import shims as _shims
from orvan.ui.notebook import ShownAsPrinted
from orvan.ui.safe_text import data_text, escaped

log = logging.getLogger(__name__)

_DASH = "\u2014"
_ELLIPSIS_MARK = "  \u2026"
_DEFAULT_WIDTH = 88


# ---------------------------------------------------------------------------
# Records
# ---------------------------------------------------------------------------


class Quantile(msgspec.Struct, frozen=True):
    """One quantile point."""

    p: float
    value: float | None


class Freq(msgspec.Struct, frozen=True):
    """One row of a frequency table; order matters (usually sorted by freq desc)."""

    level: Any
    count: float
    prop: float


class DescribeBase(msgspec.Struct, frozen=True):
    name: str
    mtype: MeasurementType
    n: int
    n_missing: int
    weighted: bool
    drop_nulls: bool


# Figures of a numeric summary that describe the values alone, also in a
# weighted description (whose mean, sum and level counts are weighted).
UNWEIGHTED_NUMERIC_FIGURES: tuple[str, ...] = ("std", "var", "min", "max", "quartiles", "percentiles")


# The figures of every numeric summary, continuous or discrete.
class _DescribeNumeric(DescribeBase, frozen=True):
    mean: float | None = None
    std: float | None = None
    var: float | None = None
    min: float | None = None
    p25: float | None = None
    p50: float | None = None
    p75: float | None = None
    max: float | None = None
    sum: float | None = None


class DescribeContinuous(_DescribeNumeric, frozen=True):
    percentiles: tuple[Quantile, ...] = ()


class DescribeDiscrete(_DescribeNumeric, frozen=True):
    levels: tuple[Freq, ...] = ()


class DescribeDatetime(DescribeBase, frozen=True):
    min: dt.datetime | dt.date | dt.time | None = None
    max: dt.datetime | dt.date | dt.time | None = None
    tz: str | None = None


class DescribeNominal(DescribeBase, frozen=True):
    levels: tuple[Freq, ...]
    n_levels: int
    mode: Any = None
    truncated: bool = False


class DescribeOrdinal(DescribeBase, frozen=True):
    levels: tuple[Freq, ...]
    n_levels: int
    mode: Any = None
    truncated: bool = False


class DescribeBoolean(DescribeBase, frozen=True):
    false: Freq | None = None
    true: Freq | None = None


class DescribeString(DescribeBase, frozen=True):
    n_unique: int | None = None
    top: tuple[Freq, ...] = ()
    truncated: bool = False
    len_min: int | None = None
    len_p50: float | None = None
    len_mean: float | None = None
    len_max: int | None = None


DescribeItem = Union[  # noqa: UP007 (a runtime alias that msgspec reads)
    DescribeContinuous,
    DescribeDiscrete,
    DescribeDatetime,
    DescribeNominal,
    DescribeOrdinal,
    DescribeBoolean,
    DescribeString,
]


class DescribeResult(ShownAsPrinted, msgspec.Struct, frozen=True):
    """Container for a whole describe() call.

    Keep global knobs (used/returned) so repr()/str() can show them and UIs
    can reconstruct. Built by `Sample.describe`; prints as a panel of
    summaries, and its ``items`` hold one summary record per column (msgspec
    structs: ``msgspec.structs.asdict`` gives a dictionary of one).

    Parameters
    ----------
    items : tuple
        One summary per column, by measurement type.
    weighted : bool
        Whether the summaries are weighted. A weighted numeric summary
        weights its mean, its sum and its level counts; its spread (``std``,
        ``var``), extremes, quartiles and percentiles describe the values
        alone, and the printed panel says so.
    weight_col : str or None
        The weight column of a weighted description.
    drop_nulls : bool
        Whether missing values were left out.
    top_k : int
        Number of most frequent levels listed.
    percentiles : tuple of float
        Percentiles of numeric columns.
    generated_at : datetime.datetime
        When the description was made.
    notes : str or None, default None
        Free notes.
    """

    items: tuple[DescribeItem, ...]
    weighted: bool
    weight_col: str | None
    drop_nulls: bool
    top_k: int
    percentiles: tuple[float, ...]
    generated_at: dt.datetime
    notes: str | None = None

    PRINT_WIDTH: ClassVar[int | None] = None

    # -- console form -------------------------------------------------------

    def __rich_console__(self, console: Any, options: Any) -> typing.Iterator[Any]:
        # Types are shortened as far as the numbers need, then the numbers
        # are laid out in blocks under the names, then the names shortened. A
        # console too narrow even then cannot be widened from here: the
        # numbers fold onto further lines there rather than lose digits.
        width = int(options.max_width)
        caps = self._label_caps(console, width)
        panel = self._panel(*caps)
        names = self._longest_label(types=False)
        if (caps[0] is not None and caps[0] < names) or _cuts_a_number(panel, console, width):
            # Whole names beside the narrowest types leave no room for every
            # number on one line: the number columns go into further blocks
            # under the names, and the names are cut only when even one
            # number column does not fit beside them.
            fit = (console, width)
            blocks = self._panel(names, _MIN_LABEL_WIDTH, fit=fit)
            if _cuts_a_number(blocks, console, width):
                cap = self._widest_cap(lambda c: self._panel(c, _MIN_LABEL_WIDTH, fit=fit), console, width)
                blocks = self._panel(cap, _MIN_LABEL_WIDTH, fit=fit)
            if not _cuts_a_number(blocks, console, width):
                yield blocks
                return
        if _cuts_a_number(panel, console, width):
            panel = self._panel(*caps, fold_numbers=True)
        yield panel

    def _panel(
        self,
        label_width: int | None = None,
        type_width: int | None = None,
        *,
        fold_numbers: bool = False,
        fit: tuple[Any, int] | None = None,
    ) -> Any:
        """The summary panel; ``label_width`` caps the name column and
        ``type_width`` the type column (``label_width`` when None),
        ``fold_numbers`` lets numbers fold over lines (for consoles too narrow).
        With ``fit`` (a console and a width) a section too wide for that width
        is laid out in blocks of columns, each under the names."""
        from rich.console import Group
        from rich.padding import Padding
        from rich.text import Text

        ui = _ui_module()
        st = {"header": "bold", "border": "cyan", "title": "bold"}
        if ui is not None:
            try:
                st.update(ui.styles(self, kind="estimate"))
            except Exception:  # noqa: BLE001, S110 - a theme that fails keeps the default styles
                pass

        weight_line = self._weight_line()
        header_lines = [
            Text(f"Columns: {len(self.items)}"),
            Text(weight_line),
            *(Text(line) for line in self._unweighted_lines()),
            Text(f"drop_nulls: {self.drop_nulls}"),
            Text(f"percentiles: {tuple(self.percentiles)!r}"),
            Text(f"generated_at: {_fmt_dt(self.generated_at)}"),
        ]

        numeric = [i for i in self.items if isinstance(i, (DescribeContinuous, DescribeDiscrete))]
        categorical = [i for i in self.items if isinstance(i, (DescribeNominal, DescribeOrdinal))]
        booleans = [i for i in self.items if isinstance(i, DescribeBoolean)]
        strings = [i for i in self.items if isinstance(i, DescribeString)]
        datetimes = [i for i in self.items if isinstance(i, DescribeDatetime)]

        def framed(content: Any) -> Any:
            if ui is not None:
                return ui.make_panel([content], title="Describe", obj=self, kind="estimate")
            from rich.panel import Panel

            return Panel(content, title="Describe", border_style=st["border"])

        fits = None
        if fit is not None:
            console, width = fit

            def fits(table: Any) -> bool:
                return not _cuts_a_number(framed(Padding(table, INDENT)), console, width)

        sec = _Sections(st["header"], label_width, fold_numbers, type_width=type_width, fits=fits)
        for items, build in (
            (numeric, _numeric_section),
            (categorical, _categorical_section),
            (booleans, _boolean_section),
            (strings, _string_section),
            (datetimes, _datetime_section),
        ):
            if items:
                build(sec, items)
        sections = sec.parts

        return framed(Group(*header_lines, Text(""), *sections))

    def _longest_label(self, *, types: bool = True) -> int:
        from rich.cells import cell_len

        names = [cell_len(escaped(i.name)) for i in self.items]
        kinds = [len("Continuous"), len("nominal"), len("ordinal")] if types else []
        return max(names + kinds + [4])

    def _label_caps(self, console: Any, width: int) -> tuple[int | None, int | None]:
        """The caps (name column, type column) at which every number of the
        panel shows whole in ``width`` cells. The name keeps its width first:
        the type column gives way down to its narrowest, and only then the
        name (None: no cap; the narrowest caps when even they are not enough)."""
        if not _cuts_a_number(self._panel(None), console, width):
            return None, None
        narrowest = _MIN_LABEL_WIDTH
        names = self._longest_label(types=False)
        if not _cuts_a_number(self._panel(names, narrowest), console, width):
            return names, self._widest_cap(lambda cap: self._panel(names, cap), console, width)
        return self._widest_cap(lambda cap: self._panel(cap, narrowest), console, width), narrowest

    def _widest_cap(self, panel_of: Any, console: Any, width: int) -> int:
        """The widest cap whose panel shows every number whole (the narrowest when none does)."""
        lo, hi = _MIN_LABEL_WIDTH, self._longest_label()
        if _cuts_a_number(panel_of(lo), console, width):
            return lo
        while hi - lo > 1:  # the largest cap that fits: lo fits, hi does not
            mid = (lo + hi) // 2
            if _cuts_a_number(panel_of(mid), console, width):
                hi = mid
            else:
                lo = mid
        return lo

    def _fitted(self, width: int) -> tuple[Any, int]:
        """The panel and the width to print it at: ``width`` when names and
        types can give way enough for every number to show whole, else the
        narrowest wider width at which the numbers fit beside whole names
        (beside cut names only when even the widest output cannot hold them)."""
        console = _shims.recording_console(width, soft_wrap=True)
        caps = self._label_caps(console, width)
        if caps == (None, None) or not _cuts_a_number(self._panel(*caps), console, width):
            return self._panel(*caps), width
        widest = max(width, _MAX_FIT_WIDTH)
        for name_cap in (self._longest_label(types=False), _MIN_LABEL_WIDTH):
            smallest = self._panel(name_cap, _MIN_LABEL_WIDTH)
            if _cuts_a_number(smallest, console, widest):
                continue
            lo, hi = width, widest
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if _cuts_a_number(smallest, console, mid):
                    lo = mid
                else:
                    hi = mid
            if name_cap == _MIN_LABEL_WIDTH:
                return smallest, hi
            return self._panel(*self._label_caps(_shims.recording_console(hi, soft_wrap=True), hi)), hi
        return self._panel(*caps), width

    # -- text forms ---------------------------------------------------------

    def __repr__(self) -> str:
        counts = {
            "cont": sum(isinstance(i, DescribeContinuous) for i in self.items),
            "disc": sum(isinstance(i, DescribeDiscrete) for i in self.items),
            "cat": sum(isinstance(i, (DescribeNominal, DescribeOrdinal)) for i in self.items),
            "bool": sum(isinstance(i, DescribeBoolean) for i in self.items),
            "str": sum(isinstance(i, DescribeString) for i in self.items),
            "dt": sum(isinstance(i, DescribeDatetime) for i in self.items),
        }
        summary = ", ".join(f"{k}={v}" for k, v in counts.items() if v)
        knobs = (
            f"weighted={self.weighted}, drop_nulls={self.drop_nulls}, "
            f"top_k={self.top_k}, percentiles={tuple(self.percentiles)!r}"
        )
        return f"DescribeResult(n={len(self.items)}, {summary}; {knobs})"

    def __str__(self) -> str:
        try:
            panel, width = self._fitted(_resolve_width_for(self, _DEFAULT_WIDTH))
            return _shims.record(panel, width=width)
        except Exception:  # noqa: BLE001 - printing never fails: the plain text stands in
            return self._plain_text()

    def _weight_line(self) -> str:
        """The header line on weights, naming the items they could not be applied to."""
        line = f"Weighted: {self.weighted}"
        notes = []
        if isinstance(self.weight_col, str) and self.weight_col:
            notes.append(f"weight_col={self.weight_col}")
        if self.weighted:
            # datetime summaries take no weight by design: they are not listed
            left = [
                str(i.name)
                for i in self.items
                if not getattr(i, "weighted", True) and not isinstance(i, DescribeDatetime)
            ]
            if left:
                notes.append("not applied to: " + ", ".join(left))
        if notes:
            line += " (" + "; ".join(notes) + ")"
        return escaped(line)

    def _unweighted_lines(self) -> list[str]:
        """The header line naming the figures of weighted numeric summaries that take no weight."""
        numeric = (DescribeContinuous, DescribeDiscrete)
        if not any(isinstance(i, numeric) and i.weighted for i in self.items):
            return []
        return ["Unweighted: " + ", ".join(UNWEIGHTED_NUMERIC_FIGURES)]

    def _plain_text(self) -> str:
        weight_line = self._weight_line()
        return "\n".join(
            [
                "Describe",
                f"Columns: {len(self.items)}",
                weight_line,
                *self._unweighted_lines(),
                f"drop_nulls: {self.drop_nulls}",
                f"percentiles: {tuple(self.percentiles)!r}",
                f"generated_at: {_fmt_dt(self.generated_at)}",
            ]
        )


# Indent of every summary table: (top, right, bottom, left).
INDENT = (0, 0, 0, 2)

# Narrowest the name and type columns get (with the ellipsis) before the
# output grows, and the widest output tried.
_MIN_LABEL_WIDTH = 5
_MAX_FIT_WIDTH = 1000


# ---------------------------------------------------------------------------
# Sections of the summary panel
# ---------------------------------------------------------------------------


class _Sections:
    """The section tables of the summary panel, built with one style.

    ``label_width`` caps the name and type columns; ``fold_numbers`` lets
    numbers fold over lines (for consoles too narrow); ``fits`` (when given)
    tells whether a table fits the console, and a table that does not is
    laid out in blocks of columns that do, each under the name column."""

    def __init__(
        self,
        header_style: Any,
        label_width: int | None,
        fold_numbers: bool,
        *,
        type_width: int | None = None,
        fits: Callable[[Any], bool] | None = None,
    ) -> None:
        self.header_style = header_style
        self.label_width = label_width
        self.type_width = label_width if type_width is None else type_width
        self.fold_numbers = fold_numbers
        self.fits = fits
        self.parts: list[Any] = []

    def table(self) -> Any:
        t = _shims.rule_table()
        t.header_style = self.header_style
        return t

    @staticmethod
    def cell(x: Any) -> Any:
        # Every cell is literal text: names and levels come from the data.
        return data_text(x)

    def figure_table(self, figures: Iterable[str], *, typed: bool = False) -> Any:
        """A section table: the name column (then the type column when
        ``typed``), then a number column per figure."""
        t = self.table()
        self.label_column(t, "name")
        if typed:
            self.label_column(t, "type")
        for h in figures:
            t.add_column(h, justify="right", no_wrap=True, overflow="fold")
        return t

    def counts(self, item: Any) -> list[Any]:
        """The cells of a column's count of values and of missing values."""
        return [self.cell(int(item.n)), self.cell(int(item.n_missing))]

    def label_column(self, table: Any, header: str) -> None:
        # Names and types give way first: cut with an ellipsis, on one line.
        cap = self.type_width if header == "type" else self.label_width
        table.add_column(header, justify="left", no_wrap=True, overflow="ellipsis", max_width=cap)

    def add(self, title: str, table: Any) -> None:
        # Numbers and counts never wrap (number columns: no-wrap, "fold"):
        # the text form widens the output rather than split or cut one.
        from rich.padding import Padding
        from rich.text import Text

        if self.fold_numbers:
            for col in table.columns:
                if col.overflow == "fold":
                    col.no_wrap = False
        if title != "Numeric":
            self.parts.append(Text(""))
        self.parts.append(Text(title, style="bold"))
        self.parts.append(Text(""))
        blocks = [table] if self.fits is None or self.fits(table) else _column_blocks(table, self.fits)
        for i, block in enumerate(blocks):
            if i:
                self.parts.append(Text(""))
            self.parts.append(Padding(block, INDENT))


def _column_blocks(table: Any, fits: Callable[[Any], bool]) -> list[Any]:
    """``table`` as tables of its columns in order, each headed by its first
    (name) column and holding as many further columns as ``fits`` allows (at
    least one)."""
    first, *rest = table.columns
    blocks: list[list[Any]] = []
    current = [first]
    for column in rest:
        if len(current) > 1 and not fits(_table_of(table, [*current, column])):
            blocks.append(current)
            current = [first]
        current.append(column)
    blocks.append(current)
    return [_table_of(table, cols) for cols in blocks]


def _table_of(table: Any, columns: list[Any]) -> Any:
    """A table laid out as ``table`` holding only ``columns`` (with their cells)."""
    out = copy.copy(table)
    out.columns = [dataclasses.replace(col, _index=i) for i, col in enumerate(columns)]
    return out


def _numeric_section(sec: _Sections, items: list[Any]) -> None:
    cell = sec.cell
    t = sec.figure_table(("n", "miss", "mean", "std", "min", "p25", "p50", "p75", "max", "sum"), typed=True)
    for it in items:
        t.add_row(
            cell(it.name),
            cell("Continuous" if isinstance(it, DescribeContinuous) else "Discrete"),
            *sec.counts(it),
            *(cell(_f(getattr(it, k))) for k in ("mean", "std", "min", "p25", "p50", "p75", "max", "sum")),
        )
    sec.add("Numeric", t)


def _categorical_section(sec: _Sections, items: list[Any]) -> None:
    cell = sec.cell
    t = sec.figure_table(("n", "miss", "levels"), typed=True)
    t.add_column("mode", justify="left", no_wrap=False, overflow="ellipsis")
    t.add_column("top", justify="left", no_wrap=False, overflow="ellipsis")
    for it in items:
        head = [
            cell(it.name),
            cell("nominal" if isinstance(it, DescribeNominal) else "ordinal"),
            *sec.counts(it),
            cell(int(it.n_levels)),
            cell(_s(it.mode)),
        ]
        levels = list(it.levels) if it.levels else []
        if not levels:
            t.add_row(*head, cell(_DASH))
            continue
        for k, fr in enumerate(levels):
            text = f"{fr.level}: {_f(fr.count)} ({_perc(fr.prop)})"
            if k == 0:
                if it.truncated:
                    text += _ELLIPSIS_MARK
                t.add_row(*head, cell(text))
            else:
                t.add_row(*(cell("") for _ in range(6)), cell(text))
    sec.add("Categorical", t)


def _boolean_section(sec: _Sections, items: list[Any]) -> None:
    cell = sec.cell
    t = sec.figure_table(("n", "miss", "False (count / prop)", "True (count / prop)"))

    def count_cell(fr: Freq | None) -> Any:
        if fr is None:
            return cell(_DASH)
        return cell(f"{_f(fr.count)} / {_perc(fr.prop)}")

    for it in items:
        t.add_row(
            cell(it.name),
            *sec.counts(it),
            count_cell(it.false),
            count_cell(it.true),
        )
    sec.add("Boolean", t)


def _string_section(sec: _Sections, items: list[Any]) -> None:
    cell = sec.cell
    t = sec.figure_table(("n", "miss", "unique", "shortest", "longest"))
    for it in items:
        t.add_row(
            cell(it.name),
            *sec.counts(it),
            cell(_s(it.n_unique)),
            cell(_s(it.len_min)),
            cell(_s(it.len_max)),
        )
    sec.add("String", t)


def _datetime_section(sec: _Sections, items: list[Any]) -> None:
    cell = sec.cell
    t = sec.figure_table(("n", "miss", "min", "max", "tz"))
    for it in items:
        tz = it.tz if isinstance(it.tz, str) and it.tz else _DASH
        t.add_row(
            cell(it.name),
            *sec.counts(it),
            cell(_fmt_dt(it.min)),
            cell(_fmt_dt(it.max)),
            cell(tz),
        )
    sec.add("Datetime", t)


def _cuts_a_number(renderable: Any, console: Any, width: int, depth: int = 0) -> bool:
    """Whether a table inside ``renderable``, laid out in ``width`` cells, would
    give a number column (no-wrap, overflow "fold") less room than its widest
    cell, squeeze any column to nothing, or overrun its room.

    Walks panels (less borders and padding), paddings and groups."""
    from rich.table import Table

    if depth > 12 or renderable is None or isinstance(renderable, str):
        return False
    if width <= 0:
        return True
    if isinstance(renderable, Table):
        room = width - renderable._extra_width
        if room <= 0:
            return True
        options = console.options.update_width(room)
        widths = renderable._calculate_column_widths(console, options)
        if sum(widths) > room:
            return True
        for column, w in zip(renderable.columns, widths):
            if w <= renderable._get_padding_width(column._index) and any(str(c).strip() for c in column._cells):
                return True
            if column.no_wrap and column.overflow == "fold":
                if w < renderable._measure_column(console, options, column).maximum:
                    return True
        return False
    inner = _shims.held_renderables(renderable, width)
    if inner is not None:
        return any(_cuts_a_number(child, console, room, depth + 1) for child, room in inner)
    return False


# ---------------------------------------------------------------------------
# Console helpers
# ---------------------------------------------------------------------------


def _ui_module() -> Any:
    """Try to import central UI module (optional)."""
    return _shims.ui_module()


def _resolve_width_for(obj: Any, default: int = _DEFAULT_WIDTH) -> int:
    return _shims.resolve_width_for(obj, default, keyword="obj", find_ui=_ui_module)


# ---------------------------------------------------------------------------
# Cell formats
# ---------------------------------------------------------------------------


def _f(x: Any) -> str:
    """Compact float formatting (None → '—')."""
    if x is None:
        return _DASH
    try:
        return format(float(x), ".6g")
    except Exception:  # noqa: BLE001 - a value that is no number is shown as its text
        return str(x)


def _s(x: Any) -> str:
    if x is None:
        return _DASH
    return str(x)


def _perc(x: Any) -> str:
    if x is None:
        return _DASH
    try:
        return format(float(x) * 100.0, ".2f") + "%"
    except Exception:  # noqa: BLE001 - a share that is no number shows as a dash
        return _DASH


def _fmt_dt(x: Any) -> str:
    if x is None:
        return _DASH
    try:
        if isinstance(x, dt.datetime):
            return x.replace(microsecond=0).isoformat()
        if isinstance(x, (dt.date, dt.time)):
            return x.isoformat()
        return str(x)
    except Exception:  # noqa: BLE001 - any value's own formatting may fail; its text stands in
        return str(x)
