import re

import pytest

_ENV = (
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


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in _ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("TERM", "xterm-256color")
    yield monkeypatch


@pytest.fixture
def strip_ansi():
    return lambda text: _ANSI.sub("", text)
