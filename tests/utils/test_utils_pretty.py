import io
import sys

import pytest

from orvan.utils.pretty import _env_flag, _should_use_rich, print_error, should_use_rich, want_rich_default


class TTY(io.StringIO):
    def isatty(self):
        return True


class NoIsatty:
    def write(self, s):
        return len(s)


@pytest.fixture
def env(clean_env):
    clean_env.delenv("TERM", raising=False)
    return clean_env


@pytest.mark.parametrize(
    "value, flag",
    [
        (None, None),
        (" YES ", True),
        ("On", True),
        ("1", True),
        ("OFF", False),
        ("no", False),
        ("2", None),
        ("y", None),
        ("", None),
    ],
)
def test_env_flag(env, value, flag):
    if value is not None:
        env.setenv("ORVAN_USE_RICH", value)
    assert _env_flag("ORVAN_USE_RICH") is flag


def test_override_wins_in_both_deciders(env):
    env.setenv("ORVAN_USE_RICH", " YES ")
    assert should_use_rich(io.StringIO()) is True and _should_use_rich(io.StringIO()) is True
    env.setenv("ORVAN_USE_RICH", "OFF")
    env.setenv("TERM", "xterm")
    assert should_use_rich(TTY()) is False and _should_use_rich(TTY()) is False


@pytest.mark.parametrize(
    "setting, expected_print, expected_log",
    [
        ({"TERM": "xterm"}, True, True),
        ({}, True, False),  # unset TERM: the two deciders disagree
        ({"TERM": ""}, True, True),
        ({"TERM": "dumb"}, False, False),
        ({"TERM": "DUMB"}, True, True),
        ({"TERM": " dumb"}, True, True),
        ({"TERM": "xterm", "CI": "0"}, False, False),
        ({"TERM": "xterm", "CI": "false"}, False, False),
        ({"TERM": "xterm", "CI": ""}, True, True),
        ({"TERM": "xterm", "NO_COLOR": "1"}, False, False),
        ({"TERM": "xterm", "NO_COLOR": ""}, True, True),
    ],
)
def test_deciders_on_terminal(env, setting, expected_print, expected_log):
    for k, v in setting.items():
        env.setenv(k, v)
    assert _should_use_rich(TTY()) is expected_print
    assert should_use_rich(TTY()) is expected_log


def test_non_terminal_streams(env):
    env.setenv("TERM", "xterm")
    for stream in (io.StringIO(), NoIsatty()):
        assert should_use_rich(stream) is False
        assert _should_use_rich(stream) is False
        assert want_rich_default(stream) is False


def test_should_use_rich_defaults_to_current_stderr(env, monkeypatch):
    env.setenv("TERM", "xterm")
    monkeypatch.setattr(sys, "stderr", TTY())
    assert should_use_rich() is True
    monkeypatch.setattr(sys, "stderr", io.StringIO())
    assert should_use_rich() is False


@pytest.mark.parametrize("prefer", [False, "false", "no", "OFF", "0", " No "])
def test_print_error_plain_texts(env, prefer):
    env.setenv("ORVAN_USE_RICH", "1")
    buf = io.StringIO()
    assert print_error("[bold]oops[/bold]", stream=buf, prefer_rich=prefer) is None
    assert buf.getvalue() == "[bold]oops[/bold]\n"


@pytest.mark.parametrize("prefer", [True, "true", "yes", "1", "force"])
def test_print_error_rich(env, prefer):
    env.setenv("ORVAN_USE_RICH", "0")  # not consulted when forced
    buf = io.StringIO()
    print_error("[bold]oops[/bold]", stream=buf, prefer_rich=prefer)
    assert buf.getvalue() == "oops\n"  # markup consumed by Rich


def test_print_error_auto(env):
    buf = io.StringIO()
    print_error("[bold]x[/bold]", stream=buf)  # not a terminal: plain
    assert buf.getvalue() == "[bold]x[/bold]\n"
    env.setenv("ORVAN_USE_RICH", "yes")
    buf = io.StringIO()
    print_error("[bold]x[/bold]", stream=buf, prefer_rich="AUTO")
    assert buf.getvalue() == "x\n"


def test_print_error_without_rich(env, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "rich.console", None)
    print_error("plain please", prefer_rich=True)
    assert capsys.readouterr().err == "plain please\n"
