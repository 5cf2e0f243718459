"""Tables laid out for display: headers, display rows, a plain text grid, and the Rich panel."""

from __future__ import annotations

import io
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from orvan.engine.categorical.levels import (
    _enum_label,
    _is_levels_numerically_sorted,
    _level_index_key,
    _level_positions,
    _numkey,
)
from orvan.ui import shims as _shims
from orvan.ui.safe_text import escaped
from orvan.utils.formats import _fmt_fixed

if TYPE_CHECKING:  # pragma: no cover
    from orvan.categorical.table import Table

_DECIMAL_KEYS: tuple[str, ...] = ("est", "se", "cv", "lci", "uci")


# --------------------------------------------------------------------------- #
# Display rows and plain text
# --------------------------------------------------------------------------- #


def _headers_for_display(tbl: Table) -> list[str]:
    headers = ["Row"]
    if tbl.is_crosstab:
        headers.append("Col")
    headers += ["Estimate", "Std Err", "CV", "Lower", "Upper"]
    return headers


def _rows_for_display(
    tbl: Table,
    *,
    dec_map: Mapping[str, int] | None = None,
    default_dec: int = 5,
) -> Iterator[list[Any]]:
    """Display rows of ``tbl`` in display order (produced on demand)."""
    include_col = tbl.colvar is not None
    cells = list(tbl.estimates or [])
    row_levels = [str(v) for v in tbl.rowvals] if tbl.rowvals is not None else None
    col_levels = [str(v) for v in tbl.colvals] if tbl.colvals is not None else None
    own_row, own_col = getattr(tbl, "_own_order", (False, False))
    use_row = row_levels if row_levels and (own_row or _is_levels_numerically_sorted(row_levels)) else None
    use_col = col_levels if col_levels and (own_col or _is_levels_numerically_sorted(col_levels)) else None

    # each level's position found once, not once per cell
    row_pos = _level_positions(use_row) if use_row is not None else None
    col_pos = _level_positions(use_col) if use_col is not None else None
    if include_col:
        if use_row is not None or use_col is not None:
            cells.sort(
                key=lambda c: (
                    _level_index_key(c.rowvar, use_row, row_pos),
                    _level_index_key(c.colvar, use_col, col_pos),
                )
            )
        else:
            cells.sort(key=lambda c: (_numkey(str(c.rowvar)), _numkey(str(c.colvar))))
    elif use_row is not None:
        cells.sort(key=lambda c: _level_index_key(c.rowvar, use_row, row_pos))
    else:
        cells.sort(key=lambda c: _numkey(str(c.rowvar)))

    d = dec_map if isinstance(dec_map, Mapping) and len(dec_map) > 0 else {k: default_dec for k in _DECIMAL_KEYS}
    for cell in cells:
        row: list[Any] = [cell.rowvar]
        if include_col:
            row.append(cell.colvar)
        for key in _DECIMAL_KEYS:
            row.append(_fmt_fixed(getattr(cell, key), dec=d.get(key, default_dec)))
        yield row


def render_plain_table(headers: Sequence[str], rows: Iterable[Sequence[Any]]) -> str:
    """Headers and rows as a plain-text grid: cells joined by " | ", a rule under the headers."""
    heads = [escaped(h) for h in headers]
    ncol = len(heads)
    body: list[list[str]] = []
    for r in rows:
        cells = [escaped(c) for c in r]
        if len(cells) != ncol:
            raise IndexError(f"row has {len(cells)} cells for {ncol} headers")
        body.append(cells)
    widths = [len(h) for h in heads]
    for cells in body:
        for i, c in enumerate(cells):
            if len(c) > widths[i]:
                widths[i] = len(c)

    def fmt_row(cells: Sequence[str]) -> str:
        return " | ".join(c.ljust(widths[i]) for i, c in enumerate(cells))

    lines = [fmt_row(heads), "-+-".join("-" * w for w in widths)]
    lines.extend(fmt_row(cells) for cells in body)
    return "\n".join(lines)


def show_table(tbl: Table, *, dec: int = 5, use_rich: bool = True) -> None:
    """Print ``tbl``: through Rich when possible, else as the plain grid."""
    base_map = tbl._decimals_map(dec)
    headers = _headers_for_display(tbl)
    rows = list(_rows_for_display(tbl, dec_map=base_map, default_dec=dec))
    if use_rich:
        try:
            _shims.stream_console().print(tbl)
            return
        except Exception:  # noqa: BLE001, S110 - a console that fails to render falls back to the plain table
            pass
    print(render_plain_table(headers, rows))


# --------------------------------------------------------------------------- #
# Rich panel and text form
# --------------------------------------------------------------------------- #


def _rao_scott_line(tbl: Table, text: Any) -> list[Any]:
    """The Rao-Scott test of a two-way table, as one line (none without it)."""
    stats = getattr(tbl, "stats", None)
    test = getattr(stats, "pearson_adj", None) if tbl.is_crosstab else None
    return [text("Rao-Scott: " + str(test), style="bold")] if test is not None else []


def rich_panel(tbl: Table, console: Any, options: Any, *, ui: Any) -> Iterator[Any]:
    """The table in a panel: levels, then estimate, standard error, CV and limits per cell.

    `ui` is the console toolkit (None: a plain Rich panel).
    """
    from rich.console import Group
    from rich.measure import Measurement
    from rich.padding import Padding
    from rich.panel import Panel
    from rich.text import Text

    headers = _headers_for_display(tbl)
    if not tbl.is_crosstab:
        headers = [h for h in headers if h != "Col"]
    dec = tbl._decimals_map(4)
    all_rows = list(_rows_for_display(tbl, dec_map=dec))
    # a long table shows its first and last rows, as Polars does
    head, tail, left_out = _shims.elided_items(all_rows)
    rows = [[escaped(cell) for cell in row] for row in head + tail]
    labels = [i for i, h in enumerate(headers) if h in ("Row", "Col")]
    longest = {i: max([len(headers[i])] + [len(r[i]) for r in rows if i < len(r)]) for i in range(len(headers))}
    type_value = getattr(tbl.type, "value", tbl.type)

    def build(label_room: int) -> Any:
        grid = _shims.rule_table()
        # A number is never cut: each number column is as wide as its
        # longest text. The level columns give way to them (cut with a
        # mark, down to 6 cells); when even that does not fit, the table
        # is drawn wider than the room it was given.
        for i, h in enumerate(headers):
            if i in labels:
                grid.add_column(h, justify="left", no_wrap=True, overflow="ellipsis", max_width=max(label_room, 1))
            else:
                grid.add_column(h, justify="right", no_wrap=True, overflow="ellipsis", min_width=longest[i])
        for i, row in enumerate(rows):
            if left_out and i == len(head):
                grid.add_row(*(Text("…") for _ in headers))
            grid.add_row(*(Text(cell) for cell in row))
        below = [Text(_shims.left_out_line(left_out, len(all_rows)), style="dim")] if left_out else []
        content = Group(
            Text("Type=" + str(type_value), style="bold"),
            Text("Alpha=" + repr(tbl.alpha), style="bold"),
            *_rao_scott_line(tbl, Text),
            Padding(grid, (1, 0, 0, 0)),
            *below,
        )
        if ui is not None:
            return ui.make_panel([content], title="Table", obj=tbl, kind="estimate")
        return Panel(content, title="Table", border_style="cyan", expand=False)

    room = int(options.max_width)
    wide = options.update(width=max(room, 10_000))

    def natural(panel: Any) -> int:
        return int(Measurement.get(console, wide, panel).maximum)

    full = max([longest[i] for i in labels] or [0])
    panel = build(full)
    need = natural(panel)
    if need > room and labels:
        # the level columns give way, each down to 6 cells: the widest
        # room for them at which the table fits
        lo, hi = min(full, 6), full
        panel, need = build(lo), natural(build(lo))
        if need <= room:
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if natural(build(mid)) <= room:
                    lo = mid
                else:
                    hi = mid
            panel = build(lo)
            need = natural(panel)
    if need > room:
        yield from console.render(panel, options.update(width=need))
    else:
        yield panel


def text_form(tbl: Table) -> str:
    """The text form: the panel recorded at the table's width, else the plain grid."""
    try:
        from rich.console import Console

        buf = io.StringIO()
        console = Console(
            file=buf,
            record=True,
            width=_shims.fitting_width(tbl, tbl._resolve_print_width(), soft_wrap=True),
            force_terminal=False,
            force_jupyter=False,
            color_system=None,
            emoji=False,
            soft_wrap=True,
        )
        console.print(tbl)
        text = buf.getvalue().rstrip("\r\n")
        return tbl._pad_and_surround(text, indent=2, surround=False)
    except Exception:  # noqa: BLE001, S110 - a console that fails to render falls back to the plain table
        pass
    headers = _headers_for_display(tbl)
    rows = list(_rows_for_display(tbl, dec_map=tbl._decimals_map(5)))
    head = _enum_label(tbl.type) + " \u00b7 row=" + repr(tbl.rowvar)
    if tbl.colvar is not None and tbl.colvar != "":
        head += " \u00b7 col=" + repr(tbl.colvar)
    body = render_plain_table(headers, rows)
    return tbl._pad_and_surround(head + "\n" + body, indent=2, surround=False)
