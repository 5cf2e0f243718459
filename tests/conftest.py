import re

import pytest

# Environment that decides colour, width and panels of rendered output.
_CONSOLE_ENV = (
    "ORVAN_PRINT_WIDTH",
    "ORVAN_PRINT_PANEL",
    "ORVAN_USE_RICH",
    "COLUMNS",
    "LINES",
    "CI",
    "NO_COLOR",
    "FORCE_COLOR",
    "TERM",
    "COLORTERM",
)

_ANSI = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]")


@pytest.fixture
def console_env(monkeypatch):
    """A fixed console environment: no width or colour settings, an xterm terminal."""
    for name in _CONSOLE_ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("TERM", "xterm-256color")
    return monkeypatch


@pytest.fixture
def strip_ansi():
    return lambda text: _ANSI.sub("", text)
