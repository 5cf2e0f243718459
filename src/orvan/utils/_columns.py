"""Columns addressed by their exact names.

Polars reads a text given to ``pl.col``, ``select`` or ``drop`` as a pattern
when it starts with "^" and ends with "$", and "*" as every column. A column
name in this library is always a name: these helpers reach exactly the column
so called, whatever characters its name holds.
"""

from __future__ import annotations

import json
from collections.abc import Iterable
from typing import Any

import polars as pl
import polars.selectors as cs


def _read_as_pattern(name: str) -> bool:
    """True when ``pl.col`` would read ``name`` as a pattern or a wildcard, not as a name."""
    return name == "*" or (len(name) > 1 and name.startswith("^") and name.endswith("$"))


def name_col(name: str) -> pl.Expr:
    """The column called ``name`` as an expression (never a pattern nor a wildcard)."""
    if isinstance(name, str) and not _read_as_pattern(name):
        return pl.col(name)  # a plain column: its name shows among the expression's root names
    return cs.by_name(name).as_expr()


def plain_series(s: pl.Series) -> pl.Series:
    """``s`` under a name that Polars reads as a name.

    Some Series methods (``gather``, ``fill_nan``, ...) run an expression on
    the Series' own name, which would be read as a pattern when it is "*" or
    "^...$"; the data are shared, not copied.
    """
    return s.rename("values") if _read_as_pattern(s.name) else s


def _by_names(node: Any, out: set[str]) -> None:
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "ByName" and isinstance(value, dict) and isinstance(value.get("names"), list):
                out.update(n for n in value["names"] if isinstance(n, str))
            else:
                _by_names(value, out)
    elif isinstance(node, list):
        for value in node:
            _by_names(value, out)


def names_read(expr: pl.Expr) -> set[str]:
    """The columns ``expr`` reads: its root names, and the names of columns it reaches by exact name."""
    names = set(expr.meta.root_names())
    if "cs.by_name(" in str(expr):
        _by_names(json.loads(expr.meta.serialize(format="json")), names)
    return names


def select_names(frame: pl.DataFrame, names: Iterable[str]) -> pl.DataFrame:
    """``frame`` reduced to the columns called ``names``, in that order (each once)."""
    return frame.select(cs.by_name(list(dict.fromkeys(names))))


def drop_names(frame: pl.DataFrame, names: Iterable[str]) -> pl.DataFrame:
    """``frame`` without the columns called ``names``."""
    gone = set(names)
    return select_names(frame, [c for c in frame.columns if c not in gone])


_TEXT_DTYPES = (pl.String, pl.Categorical, pl.Enum)


def text_not_numbers(s: pl.Series, *, shown: int = 3) -> str:
    """For a text column that a request reads as numbers: a sentence naming a
    few of its values that are not numbers, and how a file's marks for
    missing values ("NA", as R's ``write.csv`` writes them) become nulls.
    The empty text for a column of another type, or of text none of which
    reads as a number (a column of words, not of numbers with marks)."""
    if not isinstance(s.dtype, _TEXT_DTYPES):
        return ""
    text = s.cast(pl.String)
    numbers = text.cast(pl.Float64, strict=False)
    bad = text.filter(text.is_not_null() & numbers.is_null()).unique(maintain_order=True)
    if bad.len() == 0 or numbers.null_count() == numbers.len():
        return ""
    few = ", ".join(repr(v) for v in bad.head(shown).to_list()) + (", ..." if bad.len() > shown else "")
    mark = repr(bad[0])
    return (
        f" It holds text that is not a number: {few}. Where such text marks missing values, read the file with "
        f"null_values={mark} (pl.read_csv(path, null_values={mark})) to make them nulls; else recode or cast "
        "the column."
    )


def other_case_names(missing: Iterable[str], present: Iterable[str]) -> str:
    """The columns of ``present`` that differ from a name of ``missing`` in
    letter case alone, offered by their right names (" (names match letter
    case exactly: 'Income' is 'income' here)"); "" when there is none."""
    by_fold: dict[str, list[str]] = {}
    for name in present:
        if isinstance(name, str):
            by_fold.setdefault(name.casefold(), []).append(name)
    offers = []
    for name in missing:
        found = by_fold.get(name.casefold(), []) if isinstance(name, str) else []
        if found:
            offers.append(f"{name!r} is {' or '.join(repr(f) for f in found)} here")
    return f" (names match letter case exactly: {'; '.join(offers)})" if offers else ""
