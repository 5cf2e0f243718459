"""Columns addressed by their exact names.

Polars reads a text given to ``pl.col``, ``select`` or ``drop`` as a pattern
when it starts with "^" and ends with "$", and "*" as every column. A column
name in this library is always a name: these helpers reach exactly the column
so called, whatever characters its name holds.
"""

from __future__ import annotations

from collections.abc import Iterable

import polars as pl
import polars.selectors as cs


def name_col(name: str) -> pl.Expr:
    """The column called ``name`` as an expression (never a pattern nor a wildcard)."""
    return cs.by_name(name).as_expr()


def select_names(frame: pl.DataFrame, names: Iterable[str]) -> pl.DataFrame:
    """``frame`` reduced to the columns called ``names``, in that order (each once)."""
    return frame.select(cs.by_name(list(dict.fromkeys(names))))


def drop_names(frame: pl.DataFrame, names: Iterable[str]) -> pl.DataFrame:
    """``frame`` without the columns called ``names``."""
    gone = set(names)
    return select_names(frame, [c for c in frame.columns if c not in gone])
