"""Level labels of tables and their natural order.

Numbers sort by value, interval labels such as ``(a, b]`` by their bounds,
other texts by their characters. Cells and level lists meet by the level's
own text, else by its canonical text (a number level 1 meets the cell "1");
the distinct texts of a text column are distinct levels. Used by the tabulation engine's records and by the
table namespace (whose module re-exports these names).
"""

from __future__ import annotations

import enum
import math
import re
from collections.abc import Sequence
from typing import Any

from orvan.core.types import Category
from orvan.engine.label_codes import NUMBER_TEXT

# Separator of the row and column levels in a two-way cell key.
_KEY_SEP = "__by__"

_INTERVAL_RE = re.compile(
    r"""
        ^\s*
        ([\(\[])\s*
        ([+-]?(?:\d+(?:\.\d+)?|\.\d+))\s*,\s*
        ([+-]?(?:\d+(?:\.\d+)?|\.\d+))\s*
        ([\)\]])\s*
        $
    """,
    re.VERBOSE,
)

# Canonical number texts, used to match explicit levels to cell labels.
_NUMBER_TEXT_RE = NUMBER_TEXT


# --------------------------------------------------------------------------- #
# Level labels and sort keys
# --------------------------------------------------------------------------- #


def _enum_label(e: Any) -> str:
    if isinstance(e, enum.Enum):
        if isinstance(e.value, str):
            return e.value
        return e.name.replace("_", " ").title()
    return str(e)


def _norm_label(x: Any) -> str:
    return str(x).strip()


def _interval_key_str(s: str) -> tuple[float, float] | None:
    m = _INTERVAL_RE.match(s.strip())
    if m is None:
        return None
    return float(m.group(2)), float(m.group(3))


def _numkey(s: str) -> tuple[Any, ...]:
    exact = _integer_value(s) if isinstance(s, str) else None
    if exact is not None:
        return (0, exact, None)
    try:
        f = float(s)
    except (TypeError, ValueError, OverflowError):
        f = None
    if f is not None and math.isfinite(f):
        i = int(f)
        return (0, i, None) if f == i else (0, f, None)
    ii = _interval_key_str(s) if isinstance(s, str) else None
    if ii is None:
        return (2, s, None)
    return (1, ii[0], ii[1])


def _is_levels_numerically_sorted(levels: Sequence[Any]) -> bool:
    if len(levels) == 0:
        return True
    keys = [_numkey(str(v)) for v in levels]
    return all(not (keys[i + 1] < keys[i]) for i in range(len(keys) - 1))


def _level_index_key(
    v: Any, levels: Sequence[Category] | None, positions: dict[tuple[str, str], int] | None = None
) -> tuple[Any, ...]:
    """Sort key of a cell label: its position among ``levels`` (its own text
    first, else the level it writes canonically), else its natural order.
    ``positions``: `_level_positions` of ``levels``, when the caller keeps them
    for many labels."""
    if levels is not None:
        pos = positions if positions is not None else _level_positions(levels)
        i = pos.get(("=", str(v)))
        if i is None:
            i = pos.get(("~", _norm_label(v)))
        if i is not None:
            return (0, i, (0, 0))
    k = _numkey(_norm_label(v))
    return (1, None, (k[0], k[1]))


def _level_positions(levels: Sequence[Category]) -> dict[tuple[str, str], int]:
    """Position of each level by its own text ("=") and by its stripped text ("~", first one wins)."""
    pos: dict[tuple[str, str], int] = {}
    for i, lev in enumerate(levels):
        pos.setdefault(("=", str(lev)), i)
        pos.setdefault(("~", _norm_label(lev)), i)
    return pos


def _label_resolver(labels: Sequence[Any]) -> Any:
    """A function that finds, for a level, the cell label that stands for it among ``labels``.

    A text level meets the label written exactly as it ("01" meets "01", never
    "1": each distinct text of a text column is a level of its own). A level
    that is no label itself (a number, or a text such as "1.0" where the
    table holds the number 1 as "1") meets the one label it writes
    canonically (`_match_key`); none when no label, or several, do.
    """
    exact = {lab for lab in labels if isinstance(lab, str)}
    by_key: dict[str | None, list[Any]] = {}
    for lab in labels:
        by_key.setdefault(_match_key(lab), []).append(lab)

    def resolve(v: Any) -> Any:
        if isinstance(v, str) and v in exact:
            return v
        found = by_key.get(_match_key(v), [])
        distinct = list(dict.fromkeys(found))
        return distinct[0] if len(distinct) == 1 else None

    return resolve


def _number_text(f: float) -> str:
    if math.isfinite(f) and f.is_integer():
        return str(int(f))
    return repr(f)


# An integer written in ASCII digits, with an optional sign and a fraction of
# zeros ("-007", "12.0", "3."): its label is its exact digits, however many.
_INTEGER_TEXT_RE = re.compile(r"^([+-]?)([0-9]+)(?:\.0*)?$")


def _integer_text(s: str) -> str | None:
    """The canonical text of an integer written as ``s`` (no leading zeros,
    "-" only before a number other than 0), or None when ``s`` is no such
    text. Exact at any length: no conversion to a number."""
    m = _INTEGER_TEXT_RE.match(s.strip())
    if m is None:
        return None
    digits = m.group(2).lstrip("0") or "0"
    return "-" + digits if m.group(1) == "-" and digits != "0" else digits


def _integer_value(s: str) -> int | None:
    """The exact integer of an integer text (see ``_integer_text``), or None
    (also for a text too long for an integer conversion)."""
    text = _integer_text(s)
    if text is None:
        return None
    try:
        return int(text)
    except ValueError:
        return None


def _int_text(v: Any) -> str:
    """The exact digits of an integer value (a double's text beyond the
    length an integer conversion accepts)."""
    try:
        return str(int(v))
    except ValueError:
        return _number_text(float(v))


def _match_key(v: Any) -> str | None:
    """Canonical text under which a level meets the cell labels.

    The cells of a table carry their levels as canonical texts (numbers written
    without trailing zeros, booleans as the frame library writes them), while
    its level lists keep the variable's own values; both sides meet here.
    """
    if v is None:
        return None
    if isinstance(v, bool) or type(v).__name__ == "bool_":
        return "true" if v else "false"
    if isinstance(v, int) or (hasattr(v, "dtype") and getattr(v.dtype, "kind", "") in "iu"):
        return _int_text(v)
    if isinstance(v, (int, float)) or hasattr(v, "dtype"):
        try:
            return _number_text(float(v))
        except (TypeError, ValueError):
            return str(v).strip()
    s = str(v).strip()
    exact = _integer_text(s)
    if exact is not None:
        return exact
    if _NUMBER_TEXT_RE.fullmatch(s):
        return _number_text(float(s))
    # other texts that read as a finite number ("1e3", "1E-2") are labelled
    # by that number in a one-way table
    if s and (s[0].isdigit() or s[0] in "+-."):
        try:
            f = float(s)
        except ValueError:
            return s
        if math.isfinite(f):
            return _number_text(f)
    return s
