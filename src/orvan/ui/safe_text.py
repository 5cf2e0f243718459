"""Text taken from the data, made safe to show.

Column names, levels, labels and values come from the user's files. Printed
as they are, their control characters reach the terminal: an escape (ESC)
starts a sequence that may clear the screen, recolour what follows or set the
window title; a NUL, a backspace or a carriage return hide or overwrite what
was printed before. Every panel, text form, Markdown and HTML form shows such
text through :func:`escaped` (or :func:`data_text` for Rich), where each
control character is written as its escape, as Python writes it in a string
literal: ``\\x1b``, ``\\x00``, ``\\t``, ``\\n``, ``\\r``, ``\\x7f``, ``\\x9b``.
The characters that reorder the text around them (the bidirectional
overrides and isolates, U+202A..U+202E and U+2066..U+2069) are written as
``\\u202e`` and so on. Every other character, backslashes included, is shown
as it is, so ordinary names and labels read unchanged.

Loading this module needs only the standard library.
"""

from __future__ import annotations

import re
from typing import Any

_NAMED = {0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r"}

# Control characters (C0, DEL and C1) and the characters that reorder the text around them.
_CONTROLS = [*range(0x20), *range(0x7F, 0xA0)]
_REORDERING = [*range(0x202A, 0x202F), *range(0x2066, 0x206A)]

_ALL: dict[int, str] = {c: _NAMED.get(c, f"\\x{c:02x}") for c in _CONTROLS}
_ALL.update({c: f"\\u{c:04x}" for c in _REORDERING})
# Free text (a message, a detail) keeps its line feeds and tabs: its layout is the writer's.
_KEEP_LINES = {c: e for c, e in _ALL.items() if c not in (0x09, 0x0A)}

_FOUND = re.compile("[" + "".join(re.escape(chr(c)) for c in _ALL) + "]")


def escaped(value: Any, *, lines: bool = False) -> str:
    """The text of ``value`` with every control character written as its escape.

    ``value`` is taken as ``str(value)`` (None as ""). With ``lines``, line
    feeds and tabs stay as they are (free text of several lines, such as a
    message); otherwise they are written ``\\n`` and ``\\t`` too, so a name
    or a label keeps to its one line. Text without such characters comes
    back unchanged.
    """
    s = "" if value is None else value if isinstance(value, str) else str(value)
    if _FOUND.search(s) is None:
        return s
    return s.translate(_KEEP_LINES if lines else _ALL)


def data_text(value: Any, style: Any = "", *, lines: bool = False) -> Any:
    """A Rich ``Text`` of ``value`` as :func:`escaped` writes it: shown as
    written, never read as markup, and free of control characters."""
    from rich.text import Text

    return Text(escaped(value, lines=lines), style=style)
