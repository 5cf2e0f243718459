"""The console install that runs when the package is imported.

Each case runs in a fresh interpreter, since the install touches the
interpreter's hooks and leaves a marker on ``sys``; the interpreters of all
cases are started together (the ``interpreters`` fixture).
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

_PROBE = textwrap.dedent(
    """
    import json, os, sys

    opts = json.loads(os.environ["_PROBE_OPTS"])

    if opts.get("no_rich"):
        for name in ("rich", "rich.console", "rich.pretty", "rich.traceback"):
            sys.modules[name] = None
    else:
        import rich.console, rich.traceback
        widths = []
        _init = rich.console.Console.__init__
        def _recording_init(self, *args, **kwargs):
            widths.append(kwargs.get("width"))
            _init(self, *args, **kwargs)
        rich.console.Console.__init__ = _recording_init
        if opts.get("traceback_fails"):
            def _failing(*args, **kwargs):
                raise RuntimeError("boom")
            rich.traceback.install = _failing

    if opts.get("marker"):
        sys._orvan_rich_installed = True

    real_stderr = sys.stderr
    if opts.get("stderr") == "tty":
        class _Tty:
            def __getattr__(self, name):
                return getattr(real_stderr, name)
            def isatty(self):
                return True
        sys.stderr = _Tty()
    elif opts.get("stderr") == "none":
        sys.stderr = None

    import orvan

    sys.stderr = real_stderr
    print(json.dumps({
        "marker": getattr(sys, "_orvan_rich_installed", None),
        "display": sys.displayhook is not sys.__displayhook__,
        "excepthook": sys.excepthook is not sys.__excepthook__,
        "widths": None if opts.get("no_rich") else widths,
    }))
    """
)

_CLEARED = ("ORVAN_RICH", "ORVAN_PRINT_WIDTH", "PYTEST_CURRENT_TEST")


def _env(env: dict | None = None, **opts) -> dict:
    full = {k: v for k, v in os.environ.items() if k not in _CLEARED}
    full.update(env or {})
    full["_PROBE_OPTS"] = json.dumps(opts)
    return full


def _probe_args(env: dict | None = None, **opts) -> tuple[list[str], dict]:
    return ["-c", _PROBE], _env(env, **opts)


def probe(interpreters, env: dict | None = None, **opts) -> dict:
    done = interpreters.run(*_probe_args(env, **opts))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


INSTALLED = {"marker": True, "display": True, "excepthook": True}
NOTHING = {"marker": None, "display": False, "excepthook": False}


def _state(result: dict) -> dict:
    return {k: result[k] for k in ("marker", "display", "excepthook")}


DECISIONS = [
    # auto: a terminal and no pytest marker
    ({}, "tty", INSTALLED),
    ({}, "file", NOTHING),
    ({"ORVAN_RICH": "auto"}, "tty", INSTALLED),
    ({"ORVAN_RICH": ""}, "tty", INSTALLED),
    ({"ORVAN_RICH": "maybe"}, "tty", INSTALLED),
    ({"ORVAN_RICH": "maybe"}, "file", NOTHING),
    ({"ORVAN_RICH": "auto", "PYTEST_CURRENT_TEST": ""}, "tty", NOTHING),
    ({"PYTEST_CURRENT_TEST": "t.py::x (call)"}, "tty", NOTHING),
    # off values, any letter case, untrimmed
    ({"ORVAN_RICH": "0"}, "tty", NOTHING),
    ({"ORVAN_RICH": "OFF"}, "tty", NOTHING),
    ({"ORVAN_RICH": "No"}, "tty", NOTHING),
    ({"ORVAN_RICH": "false"}, "tty", NOTHING),
    ({"ORVAN_RICH": " off"}, "tty", INSTALLED),  # a blank makes it "auto"
    ({"ORVAN_RICH": " off"}, "file", NOTHING),
    # on values win over pytest and a non-terminal
    ({"ORVAN_RICH": "TRUE", "PYTEST_CURRENT_TEST": "x"}, "file", INSTALLED),
    ({"ORVAN_RICH": "1"}, "file", INSTALLED),
    ({"ORVAN_RICH": "yes"}, "file", INSTALLED),
    ({"ORVAN_RICH": "On"}, "file", INSTALLED),
    # no stderr at all: not a terminal, no error
    ({"ORVAN_RICH": "1"}, "none", INSTALLED),
    ({}, "none", NOTHING),
]

WIDTHS = [
    (None, 120),
    ("100", 100),
    (" 100 ", 100),
    ("10", 10),  # no lower bound of its own
    ("+30", 30),
    ("wide", 120),
    ("", 120),
    ("12.5", 120),
    # zero or negative would make Rich print nothing at all
    ("0", 120),
    ("-5", 120),
]


def _width_env(value: str | None) -> dict:
    return {"ORVAN_RICH": "1"} if value is None else {"ORVAN_RICH": "1", "ORVAN_PRINT_WIDTH": value}


_UNCAUGHT_ARGS = ["-c", "import orvan\nraise ValueError('visible-error-text')\n"]


@pytest.fixture(scope="module")
def started(interpreters):
    """Every case's interpreter, started at the module's first test."""
    for env, stderr, _ in DECISIONS:
        interpreters.start(*_probe_args(env, stderr=stderr))
    for value, _ in WIDTHS:
        interpreters.start(*_probe_args(_width_env(value)))
    interpreters.start(*_probe_args({"ORVAN_RICH": "1"}, marker=True))
    interpreters.start(*_probe_args({"ORVAN_RICH": "1"}, no_rich=True))
    interpreters.start(*_probe_args({"ORVAN_RICH": "1"}, traceback_fails=True))
    interpreters.start(_UNCAUGHT_ARGS, _env({"ORVAN_RICH": "1", "ORVAN_PRINT_WIDTH": "-3"}))
    return interpreters


@pytest.mark.parametrize(("env", "stderr", "expected"), DECISIONS)
def test_install_decision(started, env, stderr, expected):
    result = probe(started, env, stderr=stderr)
    assert _state(result) == expected
    assert result["widths"] == ([120] if expected["marker"] else [])


@pytest.mark.parametrize(("value", "width"), WIDTHS)
def test_console_width(started, value, width):
    result = probe(started, _width_env(value))
    assert result["marker"] is True
    assert result["widths"] == [width]


def test_marker_already_set_does_nothing(started):
    result = probe(started, {"ORVAN_RICH": "1"}, marker=True)
    assert _state(result) == {"marker": True, "display": False, "excepthook": False}
    assert result["widths"] == []


def test_without_rich_the_import_succeeds_and_nothing_is_installed(started):
    assert _state(probe(started, {"ORVAN_RICH": "1"}, no_rich=True)) == NOTHING


def test_failing_traceback_installer_keeps_pretty_printing_and_no_marker(started):
    result = probe(started, {"ORVAN_RICH": "1"}, traceback_fails=True)
    assert _state(result) == {"marker": None, "display": True, "excepthook": False}


def test_installed_console_renders_uncaught_errors_even_with_bad_width(started):
    done = started.run(_UNCAUGHT_ARGS, _env({"ORVAN_RICH": "1", "ORVAN_PRINT_WIDTH": "-3"}))
    assert done.returncode == 1
    assert "visible-error-text" in done.stderr + done.stdout


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs a pty")
def test_auto_installs_on_a_real_terminal():
    import pty

    master, slave = pty.openpty()
    try:
        done = subprocess.run(
            [sys.executable, "-c", "import orvan, sys; print(getattr(sys, '_orvan_rich_installed', None))"],
            env=_env(),
            stdout=subprocess.PIPE,
            stderr=slave,
            text=True,
            timeout=600,
        )
    finally:
        os.close(slave)
        os.close(master)
    assert done.returncode == 0
    assert done.stdout.strip() == "True"
