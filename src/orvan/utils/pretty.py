"""Rich or plain output for a text stream, and error printing.

``should_use_rich`` (used by the logging set-up) and ``_should_use_rich`` (used
by ``print_error``) decide from ``ORVAN_USE_RICH``, ``CI``, ``NO_COLOR``,
``TERM`` and whether the stream is a terminal. Neither imports Rich.
"""

from __future__ import annotations

import logging
import os
import sys
from typing import IO, Any

log = logging.getLogger(__name__)

_TRUE_WORDS = frozenset({"1", "true", "yes", "on"})
_FALSE_WORDS = frozenset({"0", "false", "off", "no"})


def _env_flag(name: str) -> bool | None:
    raw = os.environ.get(name)
    if raw is None:
        return None
    v = raw.strip().lower()
    if v in _TRUE_WORDS:
        return True
    if v in _FALSE_WORDS:
        return False
    return None


def _rich_choice(value: Any) -> bool | None:
    """Read a Rich preference: None for "auto", else True or False.

    Texts are read like ``ORVAN_USE_RICH`` (trimmed, any letter case): "auto"
    leaves the choice to the heuristics, "0", "false", "off" and "no" mean no,
    "1", "true", "yes" and "on" mean yes; other values count by their truth
    value.
    """
    if isinstance(value, str):
        v = value.strip().lower()
        if v == "auto":
            return None
        if v in _FALSE_WORDS:
            return False
        if v in _TRUE_WORDS:
            return True
    return bool(value)


def _tty(stream: Any) -> bool:
    if hasattr(stream, "isatty"):
        return stream.isatty()
    return False


def _should_use_rich(stream: Any) -> bool:
    flag = _env_flag("ORVAN_USE_RICH")
    if flag is not None:
        return flag
    if os.environ.get("CI"):
        return False
    if os.environ.get("NO_COLOR"):
        return False
    if os.environ.get("TERM") == "dumb":
        return False
    return _tty(stream)


def want_rich_default(stream: IO[str]) -> bool:
    """Environment-and-terminal heuristic, without the ``ORVAN_USE_RICH`` override."""
    if not _tty(stream):
        return False
    if os.environ.get("NO_COLOR"):
        return False
    term = os.environ.get("TERM")
    if term is None or term == "dumb":
        return False
    return not os.environ.get("CI")


def should_use_rich(stream: IO[str] | None = None) -> bool:
    """Whether output to ``stream`` (standard error by default) should use Rich."""
    if not stream:
        stream = sys.stderr
    flag = _env_flag("ORVAN_USE_RICH")
    if flag is not None:
        return flag
    return bool(want_rich_default(stream))


def print_error(err: Any, *, stream: Any = None, prefer_rich: bool | str = "auto") -> None:
    """Print an error using Rich if available/desired, else plain text.

    ``prefer_rich``:
      - True (or "1", "true", "yes", "on"): force Rich if importable;
      - False (or "0", "false", "off", "no"): force plain text;
      - "auto": terminal and environment heuristics (``ORVAN_USE_RICH``,
        ``CI``, ``NO_COLOR``, ``TERM``).
    """
    target = stream if stream else sys.stderr
    choice = _rich_choice(prefer_rich)
    use_rich = _should_use_rich(target) if choice is None else choice
    if use_rich:
        try:
            from rich.console import Console

            Console(file=target).print(err)
            return
        except Exception:  # noqa: BLE001, S110 - a console that fails to render falls back to plain text
            pass
    print(str(err), file=target)
    return
