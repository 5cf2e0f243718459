from __future__ import annotations

import io
import os
import shutil
import sys
from collections.abc import Iterable, Mapping
from typing import Any

from orvan.ui import _common
from orvan.ui._common import pad
from orvan.ui.theme import THEME

# While ``THEME`` of this package still holds the theme bound at load, the
# active theme of ``orvan.ui.theme`` (as set by ``set_theme``) is used; a theme
# assigned to ``orvan.ui.THEME`` overrides it.
_THEME_AT_LOAD = THEME


def _active_theme() -> Any:
    return _common.active_theme(globals(), _THEME_AT_LOAD)


def resolve_width(obj: Any = None, default: int = 88) -> int:
    """Resolve a print width: object, class, module, ``__main__``, builtins,
    environment, terminal, then ``default``."""
    return _common.width_from_settings(obj, default, subject=obj is not None)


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
    return _common.recording_console(width)


def render_rich_to_str(renderable: Any, *, width: int) -> str:
    """Render ``renderable`` to text at ``width``; its ``str`` form if rendering fails."""
    return _common.render_or_str(_console, renderable, width)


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

    st = styles(obj)
    table = Table(
        box=box.ROUNDED,
        show_header=True,
        header_style=st["header"],
        pad_edge=False,
        expand=False,
    )
    _common.add_columns(table, header_names, numeric)
    return table
