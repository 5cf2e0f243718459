"""Console toolkit used by every printed result.

Width resolution (``resolve_width``), text padding (``pad``), theme styles of a
panel kind (``styles``), the outer-panel switch (``panel_enabled``), a recording
console (``_console``), rendering of Rich renderables to text
(``render_rich_to_str``) and themed panels and tables (``make_panel``,
``make_table``). Rich is imported only inside the functions that build or
render Rich objects.

The theme is looked up when a result renders: the active theme of
:mod:`orvan.ui.theme` (as set by ``set_theme``), unless ``THEME`` of this module
has been assigned a theme of its own, which then takes precedence.
"""

from __future__ import annotations

import io
import logging
import os
import sys
from typing import Any, Iterable, Mapping

from orvan.core.constants import ORVAN_DEFAULT_PRINT_WIDTH
from orvan.ui import theme as _theme_module
from orvan.ui.theme import THEME

log = logging.getLogger(__name__)

# The theme object bound above at load. While ``THEME`` of this module still
# holds it, the active theme of the theme module is used, so ``set_theme`` takes
# effect; a theme assigned to this module's ``THEME`` overrides it.
_THEME_AT_LOAD = THEME
_NO_THEME = object()


def _active_theme() -> Any:
    local = globals().get("THEME", _NO_THEME)
    if local is _THEME_AT_LOAD:
        return getattr(_theme_module, "THEME", _THEME_AT_LOAD)
    if local is _NO_THEME:
        raise AttributeError("THEME")
    return local


def resolve_width(owner: Any = None, default: int = ORVAN_DEFAULT_PRINT_WIDTH, **kwargs: Any) -> int:
    """Resolve the print width of ``owner``.

    Sources in order: the object's ``_print_width``, its class's
    ``PRINT_WIDTH``, a variable ``ORVAN_PRINT_WIDTH`` of the module defining its
    class, the environment variable ``ORVAN_PRINT_WIDTH``, then ``default``.
    A candidate counts when it is an integer above 20. The terminal is never
    consulted.
    """

    def _as_int(x: Any) -> int | None:
        try:
            return int(x)
        except Exception:
            return None

    def _ok(v: Any) -> bool:
        return isinstance(v, int) and not isinstance(v, bool) and v > 20

    if owner:
        subject = owner
    elif "obj" in kwargs:
        subject = kwargs["obj"]
    else:
        subject = None

    if subject is not None:
        v = getattr(subject, "_print_width", None)
        if _ok(v):
            return v
        v = getattr(type(subject), "PRINT_WIDTH", None)
        if _ok(v):
            return v
        try:
            mod = sys.modules.get(subject.__class__.__module__)
            if mod is not None and hasattr(mod, "ORVAN_PRINT_WIDTH"):
                v = _as_int(getattr(mod, "ORVAN_PRINT_WIDTH"))
                if _ok(v):
                    return v
        except Exception:
            pass

    v = _as_int(os.environ.get("ORVAN_PRINT_WIDTH"))
    if _ok(v):
        return v  # type: ignore[return-value]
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


def _feature_kind_from_key(key: str | None) -> str:
    if not key:
        return "panel"
    k = key.lower()
    for needle, kind in (
        ("error", "error"),
        ("estimate", "estimate"),
        ("ttest", "ttest"),
        ("sample", "sample"),
        ("size", "size"),
        ("table", "estimate"),
    ):
        if needle in k:
            return kind
    return "panel"


_KIND_FIELDS: Mapping[str, tuple[tuple[str, str], tuple[str, str], tuple[str, str]]] = {
    "error": (("error_border", "red"), ("error_header_style", "bold red"), ("error_title_style", "bold red")),
    "ttest": (("ttest_border", "green"), ("header_style", "bold"), ("title_style", "bold")),
    "sample": (("sample_border", "cyan"), ("header_style", "bold"), ("title_style", "bold")),
    "estimate": (("estimate_border", "blue"), ("header_style", "bold"), ("title_style", "bold")),
    "size": (("size_border", "magenta"), ("header_style", "bold"), ("title_style", "bold")),
    "panel": (("panel_border", "white"), ("header_style", "bold"), ("title_style", "bold")),
}


def styles(
    obj_or_key: Any = None,
    *,
    kind: str | None = None,
    title: str | None = None,
    border: str | None = None,
    header: str | None = None,
) -> dict[str, str]:
    """Border, header and title styles for an object, a feature key or a kind.

    Precedence per entry: explicit argument, object override (``_PANEL_BORDER``,
    ``_HEADER_STYLE``, ``_TITLE_STYLE``), theme component of the kind, built-in
    fallback.
    """
    try:
        comps = _active_theme().components
    except Exception:
        return {
            "border": border if border else "cyan",
            "header": header if header else "bold",
            "title": title if title else "bold",
        }

    if isinstance(obj_or_key, str):
        eff_kind = _feature_kind_from_key(obj_or_key)
        obj = None
    else:
        eff_kind = kind if kind else "panel"
        obj = obj_or_key

    fields = _KIND_FIELDS.get(eff_kind, _KIND_FIELDS["panel"])
    d_border, d_header, d_title = (getattr(comps, name, fallback) for name, fallback in fields)

    if obj is not None:
        o_border = getattr(obj, "_PANEL_BORDER", None)
        o_header = getattr(obj, "_HEADER_STYLE", None)
        o_title = getattr(obj, "_TITLE_STYLE", None)
        if o_border:
            d_border = o_border
        if o_header:
            d_header = o_header
        if o_title:
            d_title = o_title

    return {
        "border": border if border else d_border,
        "header": header if header else d_header,
        "title": title if title else d_title,
    }


def panel_enabled(feature_key: str | None = None) -> bool:
    """Whether outer panels are shown (``ORVAN_PRINT_PANEL`` off switches them off)."""
    raw = os.environ.get("ORVAN_PRINT_PANEL")
    if raw is None:
        return True
    return raw.lower() not in ("0", "false", "off", "no")


def _console(width: int) -> Any:
    from rich.console import Console

    # force_jupyter=False keeps a notebook from diverting the output to its
    # display: the recording always goes to the string buffer.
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


def make_panel(
    children: Iterable[Any],
    *,
    title: str,
    obj: Any = None,
    kind: str = "panel",
) -> Any:
    """A themed panel around the group of ``children``."""
    from rich.console import Group
    from rich.panel import Panel

    st = styles(obj, kind=kind)
    return Panel(
        Group(*children),
        title=title,
        border_style=st["border"],
        padding=(0, 1),
        expand=False,
    )


def make_table(
    *,
    header_names: Iterable[str],
    numeric: set[str] | None = None,
    obj: Any = None,
    kind: str = "panel",
    variant: str = "rounded",
) -> Any:
    """A themed table with one column per header name (rows are added by the caller)."""
    from rich import box
    from rich.table import Table

    st = styles(obj, kind=kind)
    if variant == "header_only":
        chosen = getattr(box, "HORIZONTALS", None) or box.SIMPLE_HEAD
        show_edge = False
    elif variant == "minimal_head":
        chosen = getattr(box, "MINIMAL_HEAVY_HEAD", None) or getattr(box, "SIMPLE_HEAVY", None) or box.SIMPLE
        show_edge = False
    else:
        chosen = box.ROUNDED
        show_edge = True

    table = Table(
        box=chosen,
        show_header=True,
        header_style=st["header"],
        pad_edge=False,
        expand=False,
        padding=(0, 1),
        show_edge=show_edge,
        show_lines=False,
    )
    _add_columns(table, header_names, numeric)
    return table


def _add_columns(table: Any, header_names: Iterable[str], numeric: set[str] | None) -> None:
    from rich.text import Text

    nums = numeric if numeric else set()
    for name in header_names:
        # Column names come from data: pass them as Text, never as markup.
        header = Text(name) if isinstance(name, str) else name
        if name in nums:
            table.add_column(header, justify="right", no_wrap=True, overflow="fold")
        else:
            table.add_column(header, justify="left", no_wrap=False, overflow="fold")
