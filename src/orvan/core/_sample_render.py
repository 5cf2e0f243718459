"""The text form of a sample: the counts, the design summary and the Rich panel.

``Sample.__str__`` and its small formatting helpers delegate here. When Rich or
the console toolkit cannot be loaded, the sample prints as plain aligned text.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

from orvan.ui import shims as _shims
from orvan.ui.safe_text import escaped

if TYPE_CHECKING:  # pragma: no cover
    from orvan.core.sample import Sample

# The module whose ``ORVAN_PRINT_WIDTH`` the sample's own width resolver reads.
_SAMPLE_MODULE = "orvan.core.sample"


def pad_and_surround(text: str | None, *, indent: int = 2, surround: bool = False) -> str:
    return _shims.pad(text, indent=indent, surround=surround)


def fmt_tuple_names(x: Any) -> str:
    """A design entry as text: ``None``, a name, or a tuple of names as Python shows it."""
    if x is None:
        return "None"
    if isinstance(x, (tuple, list)):
        items = [str(i) for i in x]
        if not items:
            return "()"
        if len(items) == 1:
            return "(" + items[0] + ",)"
        return "(" + ", ".join(items) + ")"
    return str(x)


def fmt_ident(x: Any) -> str:
    """An identifier as text: its ``name`` when it has one, else the text or its repr."""
    if x is None:
        return "None"
    name = getattr(x, "name", None)
    if isinstance(name, str):
        return name
    if isinstance(x, str):
        return x
    return repr(x)


def sample_repr(sample: Sample) -> str:
    """One line: the design's named columns, the rows and the columns.

    Sample(stratum='region', psu='village', wgt='weight'; 306 rows, 10 columns)
    """
    d = sample._design
    fields = ("stratum", "psu", "ssu", "wgt", "prob", "pop_size", "mos", "hit")
    named = [f"{f}={getattr(d, f)!r}" for f in fields if getattr(d, f, None) not in (None, (), [])]
    rep = getattr(d, "rep_wgts", None)
    if rep is not None:
        named.append(f"{rep.n_reps} {rep.method.value} replicate weights")
    keys = [k for k in (sample._internal_design.get(g) for g in ("stratum", "psu", "ssu")) if k]
    frame = sample._data
    width = len(frame.collect_schema()) if hasattr(frame, "collect_schema") else frame.width
    rows = frame.height if hasattr(frame, "height") else None
    shape = f"{rows} row{'s' if rows != 1 else ''}, " if rows is not None else ""
    columns = width - len(keys)
    return f"Sample({', '.join(named) or 'no design'}; {shape}{columns} column{'s' if columns != 1 else ''})"


def design_summary(sample: Sample) -> list[tuple[str, str]]:
    """(field, value) rows of the sample's design, in display order."""
    d = sample._design
    rw = getattr(d, "rep_wgts", None)
    rows = [
        ("Row index", str(d.row_index)),
        ("Stratum", fmt_tuple_names(d.stratum)),
        ("PSU", fmt_tuple_names(d.psu)),
        ("SSU", fmt_tuple_names(d.ssu)),
        ("Weight", str(d.wgt) if d.wgt else "None"),
        ("With replacement", "True" if d.wr else "False"),
        ("Prob", str(d.prob)),
        ("Hit", str(d.hit)),
        ("MOS", str(d.mos)),
        ("Population size", str(d.pop_size)),
        ("Replicate weights", str(rw) if rw is not None else "None"),
    ]
    # Column names are data: shown with their control characters escaped.
    return [(field, escaped(value)) for field, value in rows]


def _shape(sample: Sample) -> tuple[int, int]:
    try:
        return int(sample._data.height), int(sample._data.width)
    except Exception:  # noqa: BLE001 - the data may be any frame-like object; its shape is read as it allows
        try:
            n_rows, n_cols = sample._data.shape
            return n_rows, n_cols
        except Exception:  # noqa: BLE001 - the data may be any frame-like object; no shape shows as 0 x 0
            return 0, 0


def _count(getter: Any) -> int | None:
    try:
        fr = getter()
        return None if fr.height == 0 else int(fr.height)
    except Exception:  # noqa: BLE001 - a count that cannot be taken is not shown
        return None


def _count_lines(sample: Sample) -> list[str]:
    n_rows, n_cols = _shape(sample)
    n_strata = _count(lambda: sample.strata)
    n_psus = _count(lambda: sample.psus)
    return [
        "Survey Data:",
        f"  Number of rows: {n_rows}",
        f"  Number of columns: {n_cols}",
        f"  Number of strata: {n_strata}",
        f"  Number of PSUs: {n_psus}",
    ]


# The sample's own print settings, used when the console toolkit cannot load.


def _own_resolve_width(obj: Any = None, default: int = 65) -> int:
    return _shims.sample_resolve_width(obj, default, module_name=_SAMPLE_MODULE)


def _own_styles(kind: str = "sample", *, title: str | None = None, border: str | None = None) -> dict[str, Any]:  # noqa: ARG001 - one signature with the toolkit's styles
    env_border = os.environ.get("ORVAN_PANEL_BORDER")
    return {
        "title": "bold",
        "border": env_border if env_border is not None else (border or "cyan"),
        "padding": (0, 1),
    }


def _own_panel_enabled(obj: Any = None, env_var: str = "ORVAN_PRINT_PANEL") -> bool:  # noqa: ARG001 - one signature with the toolkit's panel_enabled
    v = os.environ.get(env_var)
    if v is None:
        return True
    return v.strip().lower() not in ("0", "false", "off", "no")


def _rich_text(sample: Sample, lines: list[str], rows: list[tuple[str, str]]) -> str:
    """The panel (or bare content) rendered on a recording console; raises when Rich fails."""
    from rich.console import Group
    from rich.padding import Padding
    from rich.panel import Panel
    from rich.text import Text

    ui = _shims.ui_module()  # None when the toolkit cannot load: the sample's own settings
    if ui is not None:
        panel_enabled, resolve_width, styles = ui.panel_enabled, ui.resolve_width, ui.styles
    else:
        panel_enabled, resolve_width, styles = _own_panel_enabled, _own_resolve_width, _own_styles

    width = int(resolve_width(sample, default=65))
    table = _shims.rule_table(heavy=True)
    # Both columns wrap, so that at narrow widths neither vanishes.
    table.add_column("Field", justify="left", no_wrap=False, overflow="fold")
    table.add_column("Value", justify="left", no_wrap=False, overflow="fold", max_width=max(20, width - 22))
    for label, value in rows:
        table.add_row(Text(label), Text(value))
    content = Group(
        Text("Survey Data:", style="bold"),
        Text("\n".join(lines[1:5])),
        Text(""),
        Text("Survey Design:", style="bold"),
        Padding(table, (0, 0, 0, 2)),
    )
    cls = type(sample)
    want_panel = bool(getattr(cls, "_PRINT_PANEL", True)) and panel_enabled(sample)
    title = getattr(cls, "_PANEL_TITLE", "Sample")
    border = getattr(cls, "_PANEL_BORDER", "cyan")
    st = styles("sample", border=border)
    if want_panel:
        title_style = st.get("title") or "bold"
        border_style = st.get("border") or "cyan"
        shown: Any = Panel(
            content,
            title=f"[{title_style}]{title}[/{title_style}]",
            border_style=border_style,
            padding=st.get("padding", (0, 1)),
        )
    else:
        shown = content
    # Narrow widths: grow as far as needed for the counts and the
    # design table to show whole (they would be cut without a mark).
    fitted = max(
        _shims.fitting_width(shown, width, soft_wrap=True),
        min(max(width, max(len(line) for line in lines) + 4), 1000),
    )
    console = _shims.recording_console(fitted, soft_wrap=True)
    console.print(shown, end="")
    return str(console.file.getvalue()).rstrip("\r\n")


def _plain_text(lines: list[str], rows: list[tuple[str, str]]) -> str:
    out = list(lines) + ["", "Survey Design:"]
    if rows:
        kw = max(len(k) for k, _ in rows)
        out += [f"  {k.ljust(kw)} : {v}" for k, v in rows]
    return "\n".join(out)


def sample_text(sample: Sample) -> str:
    """The sample as text: a Rich panel of its counts and design, plain text without Rich."""
    lines = _count_lines(sample)
    rows = sample._design_summary()
    try:
        text = _rich_text(sample, lines, rows)
    except Exception:  # noqa: BLE001 - printing never fails: the plain text stands in
        text = _plain_text(lines, rows)
    return sample._pad_and_surround(text, indent=2, surround=False)
