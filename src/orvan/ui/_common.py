"""Building blocks shared by the console toolkit, the ``orvan.ui`` package
functions and the result-module shims.

Loading this module needs only the standard library and the theme module;
Rich is imported inside the functions that build or render Rich objects.
"""

from __future__ import annotations

import io
import os
import shutil
import sys
from collections.abc import Callable, Iterable
from typing import Any, Literal, TypeGuard

from orvan.ui import theme as _theme_module
from orvan.ui.safe_text import data_text

_NO_THEME = object()


def _as_int(x: Any) -> int | None:
    """The host's integer conversion of ``x``, or None when it fails."""
    try:
        return int(x)
    except Exception:  # noqa: BLE001 - the host's value may be any object
        return None


def _counts(v: Any) -> TypeGuard[int]:
    """A width candidate counts when it is an integer (not a bool) above 20."""
    return isinstance(v, int) and not isinstance(v, bool) and v > 20


def width_from_settings(
    obj: Any,
    default: int,
    *,
    subject: bool,
    convert_own: bool = False,
    module_name: str | None = None,
    process_vars: bool = True,
    terminal: bool = True,
) -> int:
    """The first width setting above 20, else ``default`` unchanged.

    Sources in order, each taken when it is an integer above 20:

    1. ``_print_width`` of ``obj`` and ``PRINT_WIDTH`` of its type (converted
       with ``_as_int`` when ``convert_own``, else only integers count);
    2. ``ORVAN_PRINT_WIDTH`` of the module defining ``obj``'s class (of the
       module ``module_name`` when there is no subject), guarded;
    3. with ``process_vars``: ``ORVAN_PRINT_WIDTH`` of ``__main__`` (unguarded)
       and of the built-ins module;
    4. the environment variable ``ORVAN_PRINT_WIDTH``;
    5. with ``terminal``: the terminal width (``COLUMNS`` first), guarded.

    ``subject`` says whether ``obj`` takes part in steps 1 and 2.
    """
    if subject:
        # Each attribute is read only when the step before it did not count.
        for holder, attr in ((obj, "_print_width"), (type(obj), "PRINT_WIDTH")):
            v = getattr(holder, attr, None)
            if convert_own:
                v = _as_int(v)
            if _counts(v):
                return v
    try:
        name = obj.__class__.__module__ if subject else module_name
        mod = sys.modules.get(name) if name else None
        if mod is not None and hasattr(mod, "ORVAN_PRINT_WIDTH"):
            v = _as_int(mod.ORVAN_PRINT_WIDTH)
            if _counts(v):
                return v
    except Exception:  # noqa: BLE001, S110 - a host module's setting that cannot be read is passed over
        pass
    if process_vars:
        main = sys.modules.get("__main__")
        if main is not None and hasattr(main, "ORVAN_PRINT_WIDTH"):
            v = _as_int(main.ORVAN_PRINT_WIDTH)
            if _counts(v):
                return v
        try:
            import builtins

            v = _as_int(getattr(builtins, "ORVAN_PRINT_WIDTH", None))
            if _counts(v):
                return v
        except Exception:  # noqa: BLE001, S110 - a host setting that cannot be read is passed over
            pass
    v = _as_int(os.environ.get("ORVAN_PRINT_WIDTH"))
    if _counts(v):
        return v
    if terminal:
        try:
            cols = shutil.get_terminal_size((default, 24)).columns
            if _counts(cols):
                return cols
        except Exception:  # noqa: BLE001, S110 - a terminal whose size cannot be read keeps the default width
            pass
    return default


def active_theme(namespace: dict[str, Any], at_load: Any) -> Any:
    """The theme a console module renders with.

    ``namespace`` is the module's globals and ``at_load`` the theme it bound
    when it loaded. While the module's ``THEME`` still holds that theme, the
    active theme of :mod:`orvan.ui.theme` (as set by ``set_theme``) is used; a
    theme assigned to the module's ``THEME`` overrides it.
    """
    local = namespace.get("THEME", _NO_THEME)
    if local is at_load:
        return getattr(_theme_module, "THEME", at_load)
    if local is _NO_THEME:
        raise AttributeError("THEME")
    return local


def pad(text: Any, *, indent: int = 2, surround: bool = False) -> str:
    """Indent every line of ``text`` and optionally surround it with line feeds."""
    if text is None:
        return ""
    s = str(text).rstrip("\n")
    if indent > 0:
        prefix = " " * indent
        s = "\n".join(prefix + line for line in s.splitlines())
    if surround:
        return "\n" + s + "\n"
    return s


_RECORDING_HEIGHT = 25


def recording_console(width: int, *, soft_wrap: bool = False) -> Any:
    """A Rich console that records plain text to a fresh string buffer.

    A string is no terminal: the recording carries no escape codes (no colour,
    no bold), whatever the environment says (``FORCE_COLOR`` included), so the
    text form of a result reads the same in a file, a pipe or a log. The
    layout is the terminal's: the same width, boxes and cells.
    ``force_jupyter=False`` keeps a notebook from diverting the output to its
    display: the recording always goes to the buffer. A height is given with
    the width because Rich ignores a width alone on a dumb terminal
    (``TERM=dumb``, common in CI and editors) and falls back to 80 columns.
    """
    from rich.console import Console

    return Console(
        file=io.StringIO(),
        record=True,
        width=width,
        height=_RECORDING_HEIGHT,
        force_terminal=False,
        force_jupyter=False,
        color_system=None,
        emoji=False,
        soft_wrap=soft_wrap,
    )


def colour_system() -> Literal["auto"] | None:
    """The colour setting of a console that prints to a stream: Rich's own
    detection (colour only on a terminal), or no styles at all when
    ``NO_COLOR`` is set to a non-empty value (no colour and no bold)."""
    return None if os.environ.get("NO_COLOR") else "auto"


def stream_console(file: Any = None, **settings: Any) -> Any:
    """A Rich console printing to ``file`` (standard output when None): styled
    only when that stream is a terminal and ``NO_COLOR`` is not set."""
    from rich.console import Console

    return Console(file=file, color_system=colour_system(), force_jupyter=False, emoji=False, **settings)


# Widest width tried when a result's columns do not fit the requested width.
_MAX_FIT_WIDTH = 1000


def _holds_something(cells: Iterable[Any]) -> bool:
    from rich.text import Text

    for cell in cells:
        if isinstance(cell, Text):
            if cell.plain.strip():
                return True
        elif isinstance(cell, str):
            if cell.strip():
                return True
        elif cell is not None:
            return True
    return False


def held_renderables(renderable: Any, width: int) -> list[tuple[Any, int]] | None:
    """What a panel, a padding or a group laid out in ``width`` cells holds,
    each with the room it leaves to it (a panel's less its borders and
    padding); None for any other renderable."""
    from rich.padding import Padding
    from rich.panel import Panel

    if isinstance(renderable, Panel):
        _top, right, _bottom, left = Padding.unpack(renderable.padding)
        room = min(renderable.width, width) if renderable.width else width
        return [(renderable.renderable, room - 2 - left - right)]
    if isinstance(renderable, Padding):
        return [(renderable.renderable, width - renderable.left - renderable.right)]
    for attr in ("renderables", "_renderables"):
        children = getattr(renderable, attr, None)
        if isinstance(children, (list, tuple)):
            return [(child, width) for child in children]
    return None


def _vanishing_column(renderable: Any, console: Any, width: int, depth: int = 0) -> bool:
    """Whether a Rich table inside ``renderable``, laid out in ``width`` cells,
    would narrow a column that holds something down to nothing.

    Walks panels (less their borders and padding), paddings, groups and objects
    that render themselves, and asks each table for the column widths it would
    use in the room left to it."""
    if renderable is None or isinstance(renderable, str) or depth > 12:
        return False
    from rich.table import Table
    from rich.text import Text

    if isinstance(renderable, Text):
        return False
    if width <= 0:
        return True
    if isinstance(renderable, Table):
        room = (renderable.width if renderable.width is not None else width) - renderable._extra_width
        if room <= 0:
            return True
        widths = renderable._calculate_column_widths(console, console.options.update_width(room))
        if sum(widths) > room:
            return True  # wider than its room: the edge would be cut off unmarked
        for column, w in zip(renderable.columns, widths):
            if _holds_something(column._cells) and w <= renderable._get_padding_width(column._index):
                return True
        return False
    inner = held_renderables(renderable, width)
    if inner is not None:
        return any(_vanishing_column(child, console, room, depth + 1) for child, room in inner)
    hook = getattr(renderable, "__rich_console__", None)
    if hook is not None and not type(renderable).__module__.startswith("rich."):
        try:
            produced = list(hook(console, console.options.update_width(width)))
        except Exception:  # noqa: BLE001 - a renderable that fails to render is not measured
            return False
        return any(_vanishing_column(child, console, width, depth + 1) for child in produced)
    return False


def fitting_width(renderable: Any, width: int, *, soft_wrap: bool = False) -> int:
    """The narrowest width from ``width`` up at which no column of the
    result's tables vanishes.

    Rich squeezes a table that is wider than its console by narrowing its
    columns, down to nothing: a column can disappear without a trace, and with
    it every number it held. A number or label cut short keeps at least the
    mark "…" (number columns never fold over two lines), and is accepted; a
    column narrowed to nothing is not. Such a result is printed wider than
    asked instead, as wide as that takes and no wider. When every column keeps
    some room (the common case) the requested width is returned unchanged.
    """
    try:
        console = recording_console(width, soft_wrap=soft_wrap)

        def fits(w: int) -> bool:
            return not _vanishing_column(renderable, console, w)

        if fits(width):
            return width
        hi = max(width, _MAX_FIT_WIDTH)
        if not fits(hi):
            return width
        lo = width
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if fits(mid):
                hi = mid
            else:
                lo = mid
        return hi
    except Exception:  # noqa: BLE001 - a renderable that fails to render keeps the width asked
        return width


def record(renderable: Any, *, width: int, soft_wrap: bool = True) -> str:
    """Print ``renderable`` on a recording console and return its text without
    trailing line breaks. Errors (Rich missing, a rendering failure) propagate.
    The width grows only as far as the result's numbers need (``fitting_width``)."""
    console = recording_console(fitting_width(renderable, width, soft_wrap=soft_wrap), soft_wrap=soft_wrap)
    console.print(renderable)
    return console.file.getvalue().rstrip("\r\n")


def render_or_str(console_for: Callable[[int], Any], renderable: Any, width: int) -> str:
    """Render ``renderable`` on ``console_for(width)``; its ``str`` form if that fails.
    The width grows only as far as the result's numbers need (``fitting_width``)."""
    try:
        console = console_for(fitting_width(renderable, width))
        console.print(renderable)
        return console.file.getvalue().rstrip("\r\n")
    except Exception:  # noqa: BLE001 - printing never fails: the plain text stands in
        return str(renderable)


def rule_table(*, heavy: bool = False) -> Any:
    """A plain Rich table with a bold header and no row lines.

    By default a rule under the header and no outer edge; ``heavy`` gives the
    heavy rule under the header with the outer edge shown.
    """
    from rich import box
    from rich.table import Table

    return Table(
        show_header=True,
        header_style="bold",
        box=box.SIMPLE_HEAVY if heavy else box.HORIZONTALS,
        show_edge=heavy,
        show_lines=False,
        pad_edge=False,
        expand=False,
    )


def add_columns(table: Any, header_names: Iterable[Any], numeric: set[str] | None) -> None:
    """One column per header name: numeric ones right-justified, others left."""
    nums = numeric if numeric else set()
    for name in header_names:
        # Column names come from data: shown escaped, as Text, never as markup.
        header = data_text(name) if isinstance(name, str) else name
        if name in nums:
            table.add_column(header, justify="right", no_wrap=True, overflow="fold")
        else:
            table.add_column(header, justify="left", no_wrap=False, overflow="fold")


# The rows a panel shows at most: a longer one shows its first and last rows
# and a line saying how many it leaves out, as Polars prints a long frame.
PANEL_ROWS = 40


def panel_rows() -> int:
    """The rows a panel shows at most: ``ORVAN_PRINT_ROWS`` when it is a whole
    number of at least 2, else `PANEL_ROWS`."""
    v = _as_int(os.environ.get("ORVAN_PRINT_ROWS"))
    return v if v is not None and v >= 2 else PANEL_ROWS


def elided(n: int, limit: int | None = None) -> tuple[int, int, int]:
    """(first, last, left out): the rows a panel of ``n`` rows shows from its
    head and its tail, and how many between them it leaves out (0: all shown)."""
    most = panel_rows() if limit is None else limit
    if n <= most:
        return n, 0, 0
    first = (most + 1) // 2
    last = most - first
    return first, last, n - first - last


def left_out_line(left_out: int, total: int) -> str:
    """The line under a panel that leaves rows out."""
    return f"{left_out:,} of {total:,} rows left out (to_polars() holds all)"


def elided_items(items: list[Any], limit: int | None = None) -> tuple[list[Any], list[Any], int]:
    """The first and last of ``items`` a panel shows, and how many between them it leaves out."""
    first, last, left_out = elided(len(items), limit)
    return items[:first], items[len(items) - last :] if last else [], left_out
