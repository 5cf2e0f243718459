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


# The Python warnings a sample raises for the design problems it records
# (singleton strata, null design values, negative or no positive weights).
DESIGN_WARNINGS = (
    "ignore:(Strata with a single PSU|A single PSU|Null design values|Negative weights|No positive weight):UserWarning"
)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "design_warnings: the tests build designs with such problems on purpose; their warnings are expected"
    )


def pytest_collection_modifyitems(items):
    for item in items:
        if item.get_closest_marker("design_warnings") is not None:
            item.add_marker(pytest.mark.filterwarnings(DESIGN_WARNINGS))
