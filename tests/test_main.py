"""Running the package as a module: ``python -m orvan``."""

import os
import sys
from importlib.metadata import PackageNotFoundError

import pytest

import orvan
from orvan import __main__ as entry

WELCOME = "Welcome to orvan! Use `orvan --help` for commands (coming soon).\n"


COMMAND_LINES = [
    (["--version"], "orvan version 0.3.0\n"),
    (["--version", "--help", "x"], "orvan version 0.3.0\n"),
    ([], WELCOME),
    (["x", "--version"], WELCOME),
    (["-V"], WELCOME),
    (["--Version"], WELCOME),
    (["--help"], WELCOME),
]


_ENV = {**os.environ, "ORVAN_RICH": "0"}  # as the session started


def _command(args):
    return ["-m", "orvan", *args], _ENV


@pytest.fixture(scope="module")
def started(interpreters):
    for args, _ in COMMAND_LINES:
        interpreters.start(*_command(args))
    return interpreters


@pytest.mark.parametrize(("args", "expected"), COMMAND_LINES)
def test_command_line(started, args, expected):
    done = started.run(*_command(args))
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected


def _not_installed(name):
    raise PackageNotFoundError(name)


def test_version_falls_back_to_the_package(monkeypatch, capsys):
    monkeypatch.setattr(entry, "version", _not_installed)
    monkeypatch.setattr(sys, "argv", ["orvan", "--version"])
    entry.main()
    assert capsys.readouterr().out == "orvan version 0.3.0\n"
    monkeypatch.delattr(orvan, "__version__")
    entry.main()
    assert capsys.readouterr().out == "orvan version unknown\n"


def test_version_unknown_when_the_package_cannot_be_read(monkeypatch, capsys):
    monkeypatch.setattr(entry, "version", _not_installed)
    monkeypatch.setattr(sys, "argv", ["orvan", "--version"])
    monkeypatch.setitem(sys.modules, "orvan", None)  # the import fails
    entry.main()
    assert capsys.readouterr().out == "orvan version unknown\n"


def test_other_lookup_errors_are_not_hidden(monkeypatch):
    def broken(name):
        raise RuntimeError("metadata broken")

    monkeypatch.setattr(entry, "version", broken)
    monkeypatch.setattr(sys, "argv", ["orvan", "--version"])
    with pytest.raises(RuntimeError, match="metadata broken"):
        entry.main()
