from __future__ import annotations

import io
import os
import shutil
import sys
from typing import Any, Iterable, Mapping

from orvan.ui import theme as _theme_module
from orvan.ui.theme import THEME

# While ``THEME`` of this package still holds the theme bound at load, the
# active theme of ``orvan.ui.theme`` (as set by ``set_theme``) is used; a theme
# assigned to ``orvan.ui.THEME`` overrides it.
_THEME_AT_LOAD = THEME
_NO_THEME = object()


def _active_theme() -> Any:
    local = globals().get("THEME", _NO_THEME)
    if local is _THEME_AT_LOAD:
        return getattr(_theme_module, "THEME", _THEME_AT_LOAD)
    if local is _NO_THEME:
        raise AttributeError("THEME")
    return local


def resolve_width(obj: Any = None, default: int = 88) -> int:
    """Resolve a print width: object, class, module, ``__main__``, builtins,
    environment, terminal, then ``default``."""

    def _as_int(x: Any) -> int | None:
        try:
            return int(x)
        except Exception:
            return None

    def _ok(v: Any) -> bool:
        return isinstance(v, int) and not isinstance(v, bool) and v > 20

    v = getattr(obj, "_print_width", None)
    if _ok(v):
        return v
    if obj is not None:
        v = getattr(type(obj), "PRINT_WIDTH", None)
        if _ok(v):
            return v
        try:
            mod = sys.modules.get(obj.__class__.__module__)
            if mod is not None and hasattr(mod, "ORVAN_PRINT_WIDTH"):
                v = _as_int(getattr(mod, "ORVAN_PRINT_WIDTH"))
                if _ok(v):
                    return v  # type: ignore[return-value]
        except Exception:
            pass
    main = sys.modules.get("__main__")
    if main is not None and hasattr(main, "ORVAN_PRINT_WIDTH"):
        v = _as_int(getattr(main, "ORVAN_PRINT_WIDTH"))
        if _ok(v):
            return v  # type: ignore[return-value]
    try:
        import builtins

        v = _as_int(getattr(builtins, "ORVAN_PRINT_WIDTH", None))
        if _ok(v):
            return v  # type: ignore[return-value]
    except Exception:
        pass
    v = _as_int(os.environ.get("ORVAN_PRINT_WIDTH"))
    if _ok(v):
        return v  # type: ignore[return-value]
    try:
        cols = shutil.get_terminal_size((default, 24)).columns
        if _ok(cols):
            return cols
        return default
    except Exception:
        return default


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


def styles(obj: Any = None) -> Mapping[str, str]:
    """Border, header and title styles: object overrides, else the theme."""
    border = getattr(obj, "_PANEL_BORDER", None)
    header = getattr(obj, "_HEADER_STYLE", None)
    title = getattr(obj, "_TITLE_STYLE", None)
    return {
        "border": border if border else _active_theme().components.panel_border,
        "header": header if header else _active_theme().components.header_style,
        "title": title if title else _active_theme().components.title_style,
    }


def _console(width: int) -> Any:
    from rich.console import Console

    return Console(
        file=io.StringIO(),
        record=True,
        width=width,
        force_terminal=True,
        force_jupyter=False,
        color_system="auto",
        emoji=False,
        soft_wrap=False,
    )


def render_rich_to_str(renderable: Any, *, width: int) -> str:
    """Render ``renderable`` to text at ``width``; its ``str`` form if rendering fails."""
    try:
        console = _console(width)
        console.print(renderable)
        return console.file.getvalue().rstrip("\r\n")
    except Exception:
        return str(renderable)


def make_panel(children: Iterable[Any], *, title: str, obj: Any = None) -> Any:
    """A panel around the group of ``children`` with the object's border style."""
    from rich.console import Group
    from rich.panel import Panel

    st = styles(obj)
    return Panel(Group(*children), title=title, border_style=st["border"])


def make_table(*, header_names: Iterable[str], numeric: set[str] | None = None, obj: Any = None) -> Any:
    """A rounded table with one column per header name (rows are added by the caller)."""
    from rich import box
    from rich.table import Table
    from rich.text import Text

    st = styles(obj)
    table = Table(
        box=box.ROUNDED,
        show_header=True,
        header_style=st["header"],
        pad_edge=False,
        expand=False,
    )
    nums = numeric if numeric else set()
    for name in header_names:
        header = Text(name) if isinstance(name, str) else name
        if name in nums:
            table.add_column(header, justify="right", no_wrap=True, overflow="fold")
        else:
            table.add_column(header, justify="left", no_wrap=False, overflow="fold")
    return table
