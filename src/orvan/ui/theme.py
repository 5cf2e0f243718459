"""Console theme: palette, component styles and the active theme.

The active theme is ``THEME`` of this module. ``set_theme`` rebinds it, and the
console toolkit (:mod:`orvan.ui.printing`) and the package functions of
:mod:`orvan.ui` look it up here each time a result renders, so a theme set with
``set_theme`` changes every result printed afterwards.
"""

from __future__ import annotations

import logging

import msgspec

log = logging.getLogger(__name__)

PALETTE: dict[str, dict[str, str]] = {
    "brand": {
        "50": "#F0FDFA",
        "100": "#CCFBF1",
        "500": "#14B8A6",
        "600": "#0D9488",
        "700": "#0F766E",
        "800": "#115E59",
    },
    "neutral": {
        "50": "#F8FAFC",
        "100": "#F1F5F9",
        "200": "#E2E8F0",
        "300": "#CBD5E1",
        "600": "#475569",
        "900": "#0F172A",
    },
    "support": {
        "success": "#10B981",
        "warning": "#F59E0B",
        "error": "#EF4444",
    },
}


class Components(msgspec.Struct, frozen=True):
    """Rich style names of panel borders, table headers and panel titles."""

    panel_border: str = "cyan"
    header_style: str = "bold"
    title_style: str = "bold"
    sample_border: str = "cyan"
    estimate_border: str = "cyan"
    ttest_border: str = "cyan"
    size_border: str = "cyan"
    error_border: str = "red"
    error_header_style: str = "bold red"
    error_title_style: str = "bold red"


_DEFAULT_COMPONENTS = Components()


class Theme(msgspec.Struct, frozen=True):
    """The console theme: one set of component styles."""

    components: Components = _DEFAULT_COMPONENTS


THEME = Theme()


def set_theme(theme: Theme) -> None:
    """Replace the active theme."""
    global THEME
    THEME = theme
