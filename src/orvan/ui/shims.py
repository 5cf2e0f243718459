"""Soft console access and print settings shared by the result modules.

Result modules reach the console toolkit :mod:`orvan.ui.printing` softly, so a
result still prints (in a plainer form) when the toolkit cannot be loaded. This
module holds that logic once; each result module keeps thin private wrappers
that fix its own parameters. Loading it needs no Rich.

Typical wrappers in a result module::

    from orvan.ui import shims as _shims

    def _ui_module():
        return _shims.ui_module()

    def _resolve_width_for(obj, default: int = 88) -> int:
        # full form; "obj" in the describe and table modules,
        # "owner" in the t-test and sample-size modules
        return _shims.resolve_width_for(obj, default, keyword="owner", find_ui=_ui_module)

    # regression module (short form: toolkit or default, no fallback chain)
    def _resolve_width_for(obj, default: int = 88) -> int:
        return _shims.resolve_width_short(obj, default, find_ui=_ui_module)

    def _panel_settings_for(obj, *, title_hint="Sample Size",
                            border_fallback="cyan",
                            feature_key="sampsize.results"):
        return _shims.panel_settings_for(obj, title_hint=title_hint,
                                         border_fallback=border_fallback,
                                         feature_key=feature_key,
                                         find_ui=_ui_module)

Passing ``find_ui=_ui_module`` makes the helpers look the toolkit up through
the module's own ``_ui_module`` at each call, so replacing that name (as tests
do to simulate a missing toolkit) reaches every wrapper of the module.

A text form renders on a fresh recording console with :func:`record`, which
raises when Rich is missing or rendering fails, so the caller can fall back to
its plain form.

Print settings: a class declares ``PRINT_WIDTH: int | None = None`` and an
instance attribute (or slot) ``_print_width`` set to ``None``, and either
inherits :class:`PrintWidthMixin` (``set_print_width`` and the class method
``set_default_print_width``) or calls :func:`set_print_width` /
:func:`set_default_print_width` from methods of its own. ``Estimate`` adds
``print_width = print_width_property()``; ``Table`` uses
:func:`table_print_width_property`, which stores through
``object.__setattr__``. The sample's own resolver, used when the toolkit's
imports fail, is :func:`sample_resolve_width`.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any

from orvan.ui._common import (
    elided_items,
    fitting_width,
    held_renderables,
    left_out_line,
    pad,
    record,
    recording_console,
    rule_table,
    stream_console,
    width_from_settings,
)

__all__ = [
    "PrintWidthMixin",
    "elided_items",
    "left_out_line",
    "fitting_width",
    "held_renderables",
    "pad",
    "panel_settings",
    "panel_settings_for",
    "print_width_property",
    "record",
    "recording_console",
    "resolve_width_for",
    "resolve_width_short",
    "rule_table",
    "sample_resolve_width",
    "set_default_print_width",
    "set_print_width",
    "stream_console",
    "table_print_width_property",
    "ui_module",
]

_OFF_WORDS = ("0", "false", "off", "no")


def ui_module() -> Any:
    """The console toolkit module, or None when it cannot be imported."""
    try:
        import orvan.ui.printing as printing  # lazy: soft toolkit, results print plainly when it cannot load
    except Exception:  # noqa: BLE001 - soft toolkit: results print plainly when it cannot load
        return None
    return printing


def _toolkit(find_ui: Callable[[], Any] | None) -> Any:
    # Looked up at call time, so a replaced ``ui_module`` is honoured too.
    return (find_ui if find_ui is not None else ui_module)()


def resolve_width_for(
    obj: Any,
    default: int = 88,
    *,
    keyword: str = "owner",
    find_ui: Callable[[], Any] | None = None,
) -> int:
    """Full width resolver: the toolkit first, then a fallback chain.

    ``keyword`` is the keyword under which the object goes to the toolkit's
    ``resolve_width``: "obj" (describe and table modules) or "owner" (t-test and
    sample-size modules). ``find_ui`` returns the toolkit or None (default:
    :func:`ui_module`).
    """
    ui = _toolkit(find_ui)
    if ui is not None:
        calls: tuple[dict[str, Any], ...] = (
            {keyword: obj, "default": default},
            {"default": default},
            {},
        )
        for kw in calls:
            try:
                w = int(ui.resolve_width(**kw))
            except Exception:  # noqa: BLE001 - a toolkit width that cannot be read is passed over
                continue
            if w > 20:
                return w

    return width_from_settings(obj, default, subject=True, convert_own=True)


def resolve_width_short(obj: Any, default: int = 88, *, find_ui: Callable[[], Any] | None = None) -> int:
    """Short width resolver: the toolkit's answer, else ``default`` (no fallback chain)."""
    ui = _toolkit(find_ui)
    if ui is None:
        return default
    try:
        return int(ui.resolve_width(owner=obj, default=default))
    except Exception:  # noqa: BLE001 - a toolkit width that cannot be read keeps the default
        return default


def sample_resolve_width(obj: Any = None, default: int = 65, *, module_name: str | None = None) -> int:
    """The sample's own width resolver, used when the toolkit cannot be imported.

    ``module_name`` names the module consulted for ``ORVAN_PRINT_WIDTH`` when no
    object is given (the sample module itself). Instance and class widths count
    only when they already are integers; there is no terminal step.
    """
    return width_from_settings(obj, default, subject=obj is not None, module_name=module_name, terminal=False)


def _toolkit_styles(ui: Any, key: str | None, title: str, border: str) -> tuple[str, str]:
    """Title and border from the toolkit's ``styles`` of ``key``; unchanged when
    the call fails or gives no dictionary."""
    try:
        st = ui.styles(key, title=title, border=border)
        if isinstance(st, dict):
            return st.get("title", title), st.get("border", border)
    except Exception:  # noqa: BLE001, S110 - a theme that fails keeps the default styles
        pass
    return title, border


def panel_settings(
    key: str | None,
    *,
    title_hint: str,
    border_fallback: str = "cyan",
    find_ui: Callable[[], Any] | None = None,
) -> tuple[bool, str, str]:
    """(panel enabled, title, border) for a feature key, from the toolkit when present."""
    enabled, title, border = True, title_hint, border_fallback
    ui = _toolkit(find_ui)
    if ui is not None:
        try:
            enabled = bool(ui.panel_enabled(key))
        except Exception:  # noqa: BLE001 - a toolkit that fails shows the panel
            enabled = True
        title, border = _toolkit_styles(ui, key, title, border)
    return enabled, title, border


def panel_settings_for(
    obj: Any,
    *,
    title_hint: str = "Sample Size",
    border_fallback: str = "cyan",
    feature_key: str = "sampsize.results",
    find_ui: Callable[[], Any] | None = None,
) -> tuple[bool, str, str]:
    """(show panel, title, border) for a printable object.

    Class settings ``_PRINT_PANEL``, ``_PANEL_TITLE`` and ``_PANEL_BORDER`` come
    first, the toolkit may refine them, and ``ORVAN_PRINT_PANEL``, when set, has
    the last word on the panel switch.
    """
    cls = type(obj)
    show = bool(getattr(cls, "_PRINT_PANEL", True))
    title = getattr(cls, "_PANEL_TITLE", title_hint)
    border = getattr(cls, "_PANEL_BORDER", border_fallback)
    ui = _toolkit(find_ui)
    if ui is not None:
        try:
            res = ui.panel_enabled(feature_key)
            if isinstance(res, bool):
                show = res
        except Exception:  # noqa: BLE001, S110 - a toolkit that fails keeps the panel setting
            pass
        title, border = _toolkit_styles(ui, feature_key, title, border)
    raw = os.environ.get("ORVAN_PRINT_PANEL")
    if raw is not None:
        show = raw.lower() not in _OFF_WORDS
    return show, title, border


# ---------------------------------------------------------------------------
# Print settings
# ---------------------------------------------------------------------------


def _checked_width(width: Any, *, what: str) -> int | None:
    if width is None:
        return None
    try:
        value = int(width)
    except Exception as exc:
        raise TypeError(f"{what} must be int or None; got {width!r}") from exc
    if value <= 20:
        raise ValueError(f"{what} must be > 20 characters.")
    return value


def set_print_width(obj: Any, width: int | None) -> Any:
    """Store a validated instance width on ``obj`` (``_print_width``); returns ``obj``."""
    obj._print_width = _checked_width(width, what="print width")
    return obj


def set_default_print_width(cls: type[Any], width: int | None) -> None:
    """Store a validated class-wide width on ``cls`` (``PRINT_WIDTH``)."""
    cls.PRINT_WIDTH = _checked_width(width, what="class print width")


class PrintWidthMixin:
    """``set_print_width`` and ``set_default_print_width`` for printable classes.

    The class itself declares ``PRINT_WIDTH`` and ``_print_width``.
    """

    __slots__ = ()

    def set_print_width(self, width: int | None) -> Any:
        """Set the print width for this specific instance."""
        return set_print_width(self, width)

    @classmethod
    def set_default_print_width(cls, width: int | None) -> None:
        """Set the default print width for all instances of this class."""
        set_default_print_width(cls, width)


def print_width_property(doc: str | None = None) -> property:
    """A ``print_width`` property: reading gives ``_print_width``, assigning calls
    the object's ``set_print_width``."""

    def _get(self: Any) -> int | None:
        return self._print_width

    def _set(self: Any, value: int | None) -> None:
        self.set_print_width(value)

    return property(_get, _set, doc=doc)


def table_print_width_property() -> property:
    """The table's ``print_width`` property (stores through ``object.__setattr__``)."""

    def _get(self: Any) -> int | None:
        return self._print_width

    def _set(self: Any, value: Any) -> None:
        if value is None:
            object.__setattr__(self, "_print_width", None)
            return
        w = int(value)
        if w <= 20:
            raise ValueError("print_width must be > 20 or None")
        object.__setattr__(self, "_print_width", w)

    return property(_get, _set, doc="Get or set a per-object preferred print width (overrides class/env).")
