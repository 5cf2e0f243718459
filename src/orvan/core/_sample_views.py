"""Views of a sample's rows: ``Sample.show_data`` and ``Sample.show_records``.

Both return a new frame and leave the sample unchanged; the methods of
:class:`~orvan.core.sample.Sample` delegate here.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import polars as pl

from orvan.core.expr import to_polars_expr
from orvan.errors import DimensionError, MethodError, OrvanError
from orvan.utils._columns import name_col, select_names
from orvan.utils.helpers import _normalize_columns_arg
from orvan.utils.random_state import seed_from_random_state
from orvan.utils.trace import log_step

if TYPE_CHECKING:  # pragma: no cover
    from orvan.core.sample import Sample
    from orvan.core.types import ColumnsArg, DescendingArg, OrderByArg, WhereArg

# The views trace under the sample's own logger.
log = logging.getLogger("orvan.core.sample")

_HOW = ("head", "tail", "sample")


def _selected_columns(df: pl.DataFrame, columns: ColumnsArg, where: str, *, for_records: bool) -> list[str]:
    """The columns a view shows, checked against the frame."""
    try:
        cols = list(_normalize_columns_arg(df, columns))
    except ValueError as exc:
        extra: dict[str, Any] = {"param": "columns", "got": columns} if not for_records else {}
        raise DimensionError(
            title="Column(s) not found", detail=str(exc), code="MISSING_COLUMNS", where=where, **extra
        ) from exc
    missing = [c for c in cols if c not in df.columns]
    if missing:
        extra = {"param": "columns"} if for_records else {}
        raise DimensionError(
            title="Column(s) not found",
            detail="Missing: " + ", ".join(repr(c) for c in missing) + ".",
            code="MISSING_COLUMNS",
            where=where,
            got=missing,
            **extra,
        )
    return cols


# ---------------------------------------------------------------------------
# show_data
# ---------------------------------------------------------------------------


def _check_show_data_args(how: str, n: int | None, where: str) -> None:
    if how not in _HOW:
        raise MethodError(
            title="Invalid selection mode",
            detail=f"'how' must be one of {_HOW}.",
            code="INVALID_HOW",
            where=where,
            param="how",
            expected=_HOW,
            got=how,
        )
    if n is not None and n < 0:
        raise DimensionError(
            title="Invalid row count",
            detail="Parameter 'n' must be a non-negative integer.",
            code="INVALID_N",
            where=where,
            param="n",
            got=n,
        )


def _sort_keys(view: pl.DataFrame, sort_by: OrderByArg, where: str) -> list[str] | None:
    if sort_by is None:
        return None
    keys = [sort_by] if isinstance(sort_by, str) else list(sort_by)
    bad = [k for k in keys if k not in view.columns]
    if bad:
        raise DimensionError(
            title="Sort column(s) not found",
            detail="Missing in selection: " + ", ".join(repr(k) for k in bad) + ".",
            code="MISSING_SORT_COLUMNS",
            where=where,
            got=bad,
        )
    return keys


def _take_rows(
    view: pl.DataFrame,
    *,
    how: str,
    n: int | None,
    keys: list[str] | None,
    descending: DescendingArg,
    nulls_last: bool,
    rstate: Any,
    where: str,
) -> pl.DataFrame:
    count = view.height if n is None else n

    def apply_sort(d: pl.DataFrame) -> pl.DataFrame:
        if keys is None:
            return d
        return d.sort([name_col(k) for k in keys], descending=descending, nulls_last=nulls_last)

    try:
        if how == "head":
            return apply_sort(view).head(count)
        if how == "tail":
            return apply_sort(view).tail(count)
        seed = seed_from_random_state(rstate)
        drawn = view.sample(n=count, with_replacement=False, shuffle=False, seed=seed)
        return apply_sort(drawn)
    except Exception as exc:
        msg = str(exc).lower()
        if "with_replacement=false" in msg or "not enough rows" in msg:
            raise DimensionError(
                title="Sampling failed",
                detail=str(exc),
                code="SAMPLE_FAILED",
                where=where,
                param="n",
                got=n,
                hint="When sampling without replacement, n must be ≤ number of rows in the selection.",
            ) from exc
        raise


def show_data(
    sample: Sample,
    columns: ColumnsArg,
    *,
    how: str,
    n: int | None,
    sort_by: OrderByArg,
    descending: DescendingArg,
    nulls_last: bool,
    rstate: Any,
) -> pl.DataFrame:
    """The body of ``Sample.show_data``."""
    where = "sample.show_data"
    if isinstance(columns, str):
        traced: Any = columns
    elif isinstance(columns, Sequence) and len(columns) > 0:
        traced = len(columns)
    else:
        traced = None
    with log_step(
        log,
        "show_data",
        how=how,
        n=n,
        sort_by=sort_by,
        descending=descending,
        nulls_last=nulls_last,
        columns=traced,
    ):
        df = sample.data
        _check_show_data_args(how, n, where)
        view = select_names(df, _selected_columns(df, columns, where, for_records=False))
        keys = _sort_keys(view, sort_by, where)
        return _take_rows(
            view,
            how=how,
            n=n,
            keys=keys,
            descending=descending,
            nulls_last=nulls_last,
            rstate=rstate,
            where=where,
        )


# ---------------------------------------------------------------------------
# show_records
# ---------------------------------------------------------------------------


def _check_paging(n: int | None, offset: int, loc: str) -> None:
    if n is not None and n < 0:
        raise DimensionError(
            title="Invalid limit",
            detail="Limit must be non-negative",
            code="INVALID_LIMIT",
            where=loc,
            param="n",
            got=n,
        )
    if offset < 0:
        raise DimensionError(
            title="Invalid offset",
            detail="Offset must be non-negative",
            code="INVALID_OFFSET",
            where=loc,
            param="offset",
            got=offset,
        )


def _as_expr(obj: Any) -> pl.Expr | None:
    if hasattr(obj, "_e"):
        return to_polars_expr(obj)
    if isinstance(obj, pl.Expr):
        return obj
    return None


def _and(predicate: pl.Expr | None, term: pl.Expr) -> pl.Expr:
    return term if predicate is None else predicate & term


def _mapping_predicate(df: pl.DataFrame, where: Mapping[Any, Any], loc: str) -> pl.Expr | None:
    """Column == value (or column in values) for every item, joined by AND."""
    predicate: pl.Expr | None = None
    for name, value in where.items():
        if name not in df.columns:
            raise DimensionError(
                title="Filter column not found",
                detail=f"Column {name} not in data",
                code="MISSING_FILTER_COLUMN",
                where=loc,
                got=name,
            )
        if isinstance(value, (list, tuple, set)) and not isinstance(value, (str, bytes)):
            if len(value) == 0:
                raise MethodError(
                    title="Empty membership filter",
                    detail=f"Value for {name!r} is empty",
                    code="EMPTY_IN_VALUES",
                    where=loc,
                    param=name,
                )
            term = name_col(name).is_in(list(value))
        else:
            term = name_col(name) == value
        predicate = _and(predicate, term)
    return predicate


def _list_predicate(where: Sequence[Any], loc: str) -> pl.Expr | None:
    """Every expression of the list, joined by AND."""
    predicate: pl.Expr | None = None
    for item in where:
        e = _as_expr(item)
        if e is None:
            raise MethodError(
                title="Unsupported filter element",
                detail=f"Got {type(item)}",
                code="UNSUPPORTED_FILTER_EXPR",
                where=loc,
            )
        predicate = _and(predicate, e)
    return predicate


def _records_predicate(df: pl.DataFrame, where: WhereArg, loc: str) -> pl.Expr | None:
    """The filter of ``show_records``: None keeps every row."""
    if where is None:
        return None
    try:
        if isinstance(where, Mapping):
            return _mapping_predicate(df, where, loc)
        if isinstance(where, (list, tuple)) and not isinstance(where, (str, bytes)):
            return _list_predicate(where, loc)
        e = _as_expr(where)
        if e is None:
            raise MethodError(
                title="Unsupported filter",
                detail=f"Type {type(where)} not supported",
                code="UNSUPPORTED_WHERE",
                where=loc,
            )
        return e
    except OrvanError:
        raise
    except Exception as exc:
        raise MethodError(
            title="Failed to build filter", detail=str(exc), code="FILTER_BUILD_FAILED", where=loc
        ) from exc


def _sorted_records(
    out: pl.DataFrame, order_by: OrderByArg, descending: DescendingArg, nulls_last: bool, loc: str
) -> pl.DataFrame:
    keys = [order_by] if isinstance(order_by, str) else list(order_by or [])
    bad = [k for k in keys if k not in out.columns]
    if bad:
        raise DimensionError(
            title="Sort column(s) not found",
            detail=f"Missing: {bad}",
            code="MISSING_SORT_COLUMNS",
            where=loc,
        )
    desc = [descending] * len(keys) if isinstance(descending, bool) else list(descending)
    return out.sort([name_col(k) for k in keys], descending=desc, nulls_last=nulls_last)


def show_records(
    sample: Sample,
    where: WhereArg,
    *,
    columns: ColumnsArg,
    order_by: OrderByArg,
    descending: DescendingArg,
    nulls_last: bool,
    n: int | None,
    offset: int,
) -> pl.DataFrame:
    """The body of ``Sample.show_records``."""
    loc = "sample.show_records"
    df = sample.data
    _check_paging(n, offset, loc)
    cols = _selected_columns(df, columns, loc, for_records=True)
    predicate = _records_predicate(df, where, loc)
    try:
        out = df
        if predicate is not None:
            out = out.filter(predicate)
        if cols:
            out = select_names(out, cols)
        if order_by:
            out = _sorted_records(out, order_by, descending, nulls_last, loc)
        if offset != 0:
            out = out.slice(offset, n)
        elif n is not None:
            out = out.head(n)
    except OrvanError:
        raise
    except Exception as exc:
        raise MethodError(title="Failed to fetch rows", detail=str(exc), code="SHOW_ROWS_FAILED", where=loc) from exc
    return out
