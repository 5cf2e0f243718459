"""Design keys of a sample: collision-free text keys over one or more columns.

Used by the sample, its design index and the namespaces; the names stay
importable from ``orvan.core.sample``.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import polars as pl

from orvan.utils._columns import name_col

INTEGER_DTYPES = {
    pl.Int8,
    pl.Int16,
    pl.Int32,
    pl.Int64,
    pl.UInt8,
    pl.UInt16,
    pl.UInt32,
    pl.UInt64,
}
FLOAT_DTYPES = {pl.Float32, pl.Float64}

_KEY_SEP = "__by__"
_NULL_TOKEN = "__Null__"


def _check_key_tokens(sep: str, null_token: str) -> None:
    if not isinstance(sep, str) or not sep:
        raise ValueError("key separator must be a non-empty string.")
    if not isinstance(null_token, str) or not null_token:
        raise ValueError("null token must be a non-empty string.")
    if "\\" in sep or "\\" in null_token:
        raise ValueError("key separator and null token must not contain a backslash.")
    if sep in null_token or null_token in sep:
        raise ValueError("key separator and null token must not contain one another.")


def _key_part_expr(name: str, *, sep: str, null_token: str, is_float: bool = False) -> pl.Expr:
    """One key component: the value as text, escaped when it could collide.

    Float values that compare equal share one text: -0.0 is written as 0.0.
    """
    value = name_col(name)
    if is_float:
        value = pl.when(value == 0).then(value.abs()).otherwise(value)
    s = value.cast(pl.String)
    unsafe = (
        s.str.contains("\\", literal=True)
        | s.str.contains(sep, literal=True)
        | s.str.contains(null_token, literal=True)
    )
    for i in range(1, len(sep)):
        unsafe = unsafe | s.str.ends_with(sep[:i])
    prefixes = [null_token[:i] for i in range(1, len(null_token))]
    if prefixes:
        unsafe = unsafe | s.is_in(prefixes)
    escaped = pl.concat_str([pl.lit("\\"), s.str.encode("hex"), pl.lit("\\")])
    return pl.when(s.is_null()).then(pl.lit(null_token)).when(unsafe).then(escaped).otherwise(s)


def _key_expr(
    cols: Sequence[str],
    *,
    sep: str = _KEY_SEP,
    null_token: str = _NULL_TOKEN,
    schema: Mapping[str, Any] | None = None,
) -> pl.Expr:
    """Collision-free text key over ``cols`` (never null).

    ``schema`` (column name to Polars type) lets float columns key -0.0 and 0.0
    alike, as Polars groups them.
    """
    floats = {c for c in cols if schema is not None and c in schema and schema[c] in FLOAT_DTYPES}
    parts = [_key_part_expr(c, sep=sep, null_token=null_token, is_float=c in floats) for c in cols]
    if len(parts) == 1:
        return parts[0]
    return pl.concat_str(parts, separator=sep)
