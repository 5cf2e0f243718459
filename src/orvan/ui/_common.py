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
from typing import Any, Callable, Iterable

from orvan.ui import theme as _theme_module

_NO_THEME = object()


def _as_int(x: Any) -> int | None:
    """The host's integer conversion of ``x``, or None when it fails."""
    try:
        return int(x)
    except Exception:
        return None


def _counts(v: Any) -> bool:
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
            v = _as_int(getattr(mod, "ORVAN_PRINT_WIDTH"))
            if _counts(v):
                return v  # type: ignore[return-value]
    except Exception:
        pass
    if process_vars:
        main = sys.modules.get("__main__")
        if main is not None and hasattr(main, "ORVAN_PRINT_WIDTH"):
            v = _as_int(getattr(main, "ORVAN_PRINT_WIDTH"))
            if _counts(v):
                return v  # type: ignore[return-value]
        try:
            import builtins

            v = _as_int(getattr(builtins, "ORVAN_PRINT_WIDTH", None))
            if _counts(v):
                return v  # type: ignore[return-value]
        except Exception:
            pass
    v = _as_int(os.environ.get("ORVAN_PRINT_WIDTH"))
    if _counts(v):
        return v  # type: ignore[return-value]
    if terminal:
        try:
            cols = shutil.get_terminal_size((default, 24)).columns
            if _counts(cols):
                return cols
        except Exception:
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
    """A Rich console that records to a fresh string buffer.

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
        force_terminal=True,
        force_jupyter=False,
        color_system="auto",
        emoji=False,
        soft_wrap=soft_wrap,
    )


def record(renderable: Any, *, width: int, soft_wrap: bool = True) -> str:
    """Print ``renderable`` on a recording console and return its text without
    trailing line breaks. Errors (Rich missing, a rendering failure) propagate."""
    console = recording_console(width, soft_wrap=soft_wrap)
    console.print(renderable)
    return console.file.getvalue().rstrip("\r\n")


def render_or_str(console_for: Callable[[int], Any], renderable: Any, width: int) -> str:
    """Render ``renderable`` on ``console_for(width)``; its ``str`` form if that fails."""
    try:
        console = console_for(width)
        console.print(renderable)
        return console.file.getvalue().rstrip("\r\n")
    except Exception:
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
    from rich.text import Text

    nums = numeric if numeric else set()
    for name in header_names:
        # Column names come from data: pass them as Text, never as markup.
        header = Text(name) if isinstance(name, str) else name
        if name in nums:
            table.add_column(header, justify="right", no_wrap=True, overflow="fold")
        else:
            table.add_column(header, justify="left", no_wrap=False, overflow="fold")
