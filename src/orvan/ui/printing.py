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

import logging
import os
from collections.abc import Iterable, Mapping
from typing import Any

from orvan.core.constants import ORVAN_DEFAULT_PRINT_WIDTH
from orvan.ui import _common
from orvan.ui._common import pad as pad  # re-exported: printing is where callers look for it
from orvan.ui.theme import THEME

log = logging.getLogger(__name__)

# The theme object bound above at load. While ``THEME`` of this module still
# holds it, the active theme of the theme module is used, so ``set_theme`` takes
# effect; a theme assigned to this module's ``THEME`` overrides it.
_THEME_AT_LOAD = THEME


def _active_theme() -> Any:
    return _common.active_theme(globals(), _THEME_AT_LOAD)


def resolve_width(owner: Any = None, default: int = ORVAN_DEFAULT_PRINT_WIDTH, **kwargs: Any) -> int:
    """Resolve the print width of ``owner``.

    Sources in order: the object's ``_print_width``, its class's
    ``PRINT_WIDTH``, a variable ``ORVAN_PRINT_WIDTH`` of the module defining its
    class, the environment variable ``ORVAN_PRINT_WIDTH``, then ``default``.
    A candidate counts when it is an integer above 20. The terminal is never
    consulted.
    """
    if owner:
        subject = owner
    elif "obj" in kwargs:
        subject = kwargs["obj"]
    else:
        subject = None
    return _common.width_from_settings(
        subject, default, subject=subject is not None, process_vars=False, terminal=False
    )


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
    except Exception:  # noqa: BLE001 - a theme that fails keeps the default styles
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


def panel_enabled(feature_key: str | None = None) -> bool:  # noqa: ARG001 - public: panels are on or off for every feature alike
    """Whether outer panels are shown (``ORVAN_PRINT_PANEL`` off switches them off)."""
    raw = os.environ.get("ORVAN_PRINT_PANEL")
    if raw is None:
        return True
    return raw.lower() not in ("0", "false", "off", "no")


def _console(width: int) -> Any:
    return _common.recording_console(width)


def render_rich_to_str(renderable: Any, *, width: int) -> str:
    """Render ``renderable`` to text at ``width``; its ``str`` form if rendering fails."""
    return _common.render_or_str(_console, renderable, width)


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
    _common.add_columns(table, header_names, numeric)
    return table
