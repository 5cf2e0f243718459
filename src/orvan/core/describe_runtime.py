"""Computation of per-column descriptive summaries over a Polars frame.

Every pass over the rows is a Polars operation; Python only handles the few
scalars and the (at most ``top_k``) rows of each frequency table.
"""

import datetime as dt
import logging
import math
import typing
from typing import Any

import polars as pl

from orvan.core.describe import (
    DescribeBoolean,
    DescribeContinuous,
    DescribeDatetime,
    DescribeDiscrete,
    DescribeItem,
    DescribeNominal,
    DescribeOrdinal,
    DescribeResult,
    DescribeString,
    Freq,
    Quantile,
    _DescribeNumeric,
)
from orvan.core.enumerations import MeasurementType
from orvan.core.schema import Measurement, Schema
from orvan.utils._columns import plain_series

log = logging.getLogger(__name__)

DEFAULT_PERCENTILES: tuple[float, ...] = (0.05, 0.25, 0.5, 0.75, 0.95)


# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------


def run_describe(
    *,
    df: pl.DataFrame,
    schema: Schema,
    columns: typing.Sequence[str] | None = None,
    weighted: bool = False,
    weight_col: str | None = None,
    drop_nulls: bool = True,
    top_k: int = 10,
    percentiles: typing.Sequence[float] = DEFAULT_PERCENTILES,
) -> DescribeResult:
    """Summarise ``columns`` of ``df`` (all columns when none) by measurement type.

    Raises ``ValueError`` when ``weighted`` is true but no ``weight_col`` is
    given: a weighted summary without a weight cannot be produced.
    """
    cols = _resolve_columns(df, columns)
    if weighted and weight_col is None:
        raise ValueError(
            "weighted=True needs a weight column, but weight_col is None; pass weight_col or set weighted=False."
        )
    k = int(top_k)
    if k < 0:
        raise ValueError(f"top_k must be a non-negative integer; got {top_k!r}.")
    # Read the percentiles once, so that every column sees the same points.
    pcts = tuple(percentiles)

    # What every summary of a column reads besides its values.
    common: dict[str, Any] = {"weighted": weighted, "weight_col": weight_col, "drop_nulls": drop_nulls}
    items: list[DescribeItem] = []
    for name in cols:
        m = schema.get(name)
        if m is None:
            raise AssertionError
        mt = m.mtype
        if mt is MeasurementType.CONTINUOUS:
            item: DescribeItem = _desc_continuous(df, name, m, **common, percentiles=pcts)
        elif mt is MeasurementType.DISCRETE:
            item = _desc_discrete(df, name, m, **common, top_k=k, percentiles=pcts)
        elif mt is MeasurementType.NOMINAL or mt is MeasurementType.ORDINAL:
            item = _desc_nominal_or_ordinal(df, name, m, **common, top_k=k, ordinal=mt is MeasurementType.ORDINAL)
        elif mt is MeasurementType.BOOLEAN:
            item = _desc_boolean(df, name, m, **common)
        elif mt is MeasurementType.DATETIME:
            item = _desc_datetime(df, name, m, weighted=weighted, drop_nulls=drop_nulls)
        else:
            item = _desc_string(df, name, m, **common, top_k=k)
        items.append(item)

    return DescribeResult(
        items=tuple(items),
        weighted=weighted,
        weight_col=weight_col,
        drop_nulls=drop_nulls,
        top_k=k,
        percentiles=tuple(float(p) for p in pcts),
        generated_at=dt.datetime.now(dt.UTC),
        notes=None,
    )


# ---------------------------------------------------------------------------
# Column helpers
# ---------------------------------------------------------------------------


def _resolve_columns(df: pl.DataFrame, columns: typing.Sequence[str] | None) -> list[str]:
    if columns is None:
        return list(df.columns)
    present = set(df.columns)
    out: list[str] = []
    for c in columns:
        if c not in present:
            raise KeyError(f"Column {c!r} not found in data.")
        out.append(c)
    return out


def _series_nonnull(df: pl.DataFrame, col: str, *, drop_nulls: bool) -> pl.Series:
    s = plain_series(df.get_column(col))
    return s.drop_nulls() if drop_nulls else s


def _series_missing_and_clean(s: pl.Series) -> tuple[int, pl.Series]:
    """Always count nulls from original; always return a non-null 'clean' series."""
    return int(s.null_count()), s.drop_nulls()


def _weight_series(df: pl.DataFrame, weight_col: str | None) -> pl.Series | None:
    if weight_col is None:
        return None
    if weight_col not in df.columns:
        raise KeyError(f"Weight column {weight_col!r} not found.")
    return plain_series(df.get_column(weight_col)).cast(pl.Float64, strict=True)


def _values_and_weights(
    df: pl.DataFrame, s_base: pl.Series, *, weight_col: str | None, drop_nulls: bool
) -> tuple[pl.Series, pl.Series | None]:
    """Values (without nulls when ``drop_nulls``) and the weights lined up with them."""
    w = _weight_series(df, weight_col)
    if drop_nulls:
        mask = s_base.is_not_null()
        s = s_base.filter(mask)
        if w is not None:
            w = w.filter(mask)
        return s, w
    return s_base, w


def _weighted_values(
    df: pl.DataFrame,
    s_base: pl.Series,
    *,
    weighted: bool,
    weight_col: str | None,
    drop_nulls: bool,
    nonnull_only: bool = False,
) -> tuple[pl.Series, pl.Series | None, bool]:
    """Values and weights as ``_values_and_weights`` gives them, and whether weights apply.

    As for numeric summaries, weights apply only when the values they would
    weight (the non-null ones with ``nonnull_only``) carry a positive total
    weight; a total of zero or NaN leaves the summary unweighted.
    """
    s, w = _values_and_weights(df, s_base, weight_col=weight_col, drop_nulls=drop_nulls)
    applied = bool(weighted) and w is not None
    if applied and w is not None and s.len():
        used = w.filter(s.is_not_null()) if nonnull_only else w
        total = float(used.sum() or 0.0) if used.len() else 0.0
        if not used.len() and nonnull_only:
            total = 1.0  # only nulls: nothing to weight, no figure is unweighted
        applied = total > 0
    return s, w, applied


def _summary_fields(
    df: pl.DataFrame, col: str, mtype: MeasurementType, s_base: pl.Series, *, weighted: bool, drop_nulls: bool
) -> dict[str, Any]:
    """The fields every column summary opens with."""
    return {
        "name": col,
        "mtype": mtype,
        "n": int(df.height),
        "n_missing": int(s_base.null_count()),
        "weighted": weighted,
        "drop_nulls": drop_nulls,
    }


def _nearest_rank(sorted_s: pl.Series, q: float) -> Any:
    """Value at ``q`` of an ascending series: the element numbered nearest to
    ``q * (n - 1)``, a halfway case taking the higher number."""
    n = sorted_s.len()
    if n == 0:
        raise ValueError("no values")
    if not 0.0 <= q <= 1.0:
        raise ValueError(f"quantile {q!r} outside [0, 1]")
    idx = math.floor(q * (n - 1) + 0.5)
    return sorted_s[min(idx, n - 1)]


def _opt_float(x: Any) -> float | None:
    return None if x is None else float(x)


# ---------------------------------------------------------------------------
# Numeric summaries
# ---------------------------------------------------------------------------


def _numeric_figures(
    df: pl.DataFrame,
    col: str,
    *,
    weighted: bool,
    weight_col: str | None,
    percentiles: typing.Iterable[Any],
) -> dict[str, Any]:
    s_base = plain_series(df.get_column(col)).cast(pl.Float64, strict=True)
    n_missing, s = _series_missing_and_clean(s_base)
    figs: dict[str, Any] = {
        "n": int(df.height),
        "n_missing": n_missing,
        "mean": None,
        "std": None,
        "var": None,
        "min": None,
        "p25": None,
        "p50": None,
        "p75": None,
        "max": None,
        "sum": None,
    }
    count = s.len()
    srt = s.sort()  # NaN sorts above every number
    if count:
        agg = (
            s.to_frame("v")
            .select(
                pl.col("v").mean().alias("mean"),
                pl.col("v").std(ddof=1).alias("std"),
                pl.col("v").var(ddof=1).alias("var"),
                pl.col("v").sum().alias("sum"),
            )
            .row(0, named=True)
        )
        figs["mean"] = _opt_float(agg["mean"])
        figs["sum"] = _opt_float(agg["sum"])
        if count > 1:
            figs["std"] = _opt_float(agg["std"])
            figs["var"] = _opt_float(agg["var"])
        figs["min"] = float(srt[0])
        figs["max"] = float(srt[-1])
        figs["p25"] = float(_nearest_rank(srt, 0.25))
        figs["p50"] = float(_nearest_rank(srt, 0.5))
        figs["p75"] = float(_nearest_rank(srt, 0.75))

    # A weight is applied only when one exists and the non-missing values
    # carry a positive total weight; otherwise the figures stay unweighted
    # and the record says so (weighted=False).
    applied = False
    if weighted:
        w = _weight_series(df, weight_col)
        if w is not None:
            w_nonnull = w.filter(s_base.is_not_null())
            denom = float(w_nonnull.sum() or 0.0) if w_nonnull.len() else 0.0
            if count == 0:
                applied = True  # nothing to weight: no figure is unweighted
            elif denom > 0:
                wsum = float((s * w_nonnull).sum())
                figs["sum"] = wsum
                figs["mean"] = wsum / denom
                applied = True
    figs["weighted"] = bool(weighted) and applied

    # The spread, the extremes and every quantile (the requested percentiles
    # too) are figures of the values alone, weighted or not.
    qs: list[Quantile] = []
    for p in percentiles:
        pf = float(p)
        value: float | None = None
        if count:
            try:
                value = float(_nearest_rank(srt, pf))
            except Exception:  # noqa: BLE001 - values without an order have no quantile
                value = None
        qs.append(Quantile(p=pf, value=value))
    figs["percentiles"] = tuple(qs)
    return figs


def _desc_continuous(
    df: pl.DataFrame,
    col: str,
    m: Measurement,
    *,
    weighted: bool,
    weight_col: str | None,
    drop_nulls: bool,
    percentiles: typing.Iterable[Any],
) -> DescribeContinuous:
    figs = _numeric_figures(df, col, weighted=weighted, weight_col=weight_col, percentiles=percentiles)
    return DescribeContinuous(name=col, mtype=m.mtype, drop_nulls=drop_nulls, **figs)


def _desc_discrete(
    df: pl.DataFrame,
    col: str,
    m: Measurement,
    *,
    weighted: bool,
    weight_col: str | None,
    drop_nulls: bool,
    top_k: int,
    percentiles: typing.Iterable[Any],
) -> DescribeDiscrete:
    cont = _desc_continuous(
        df,
        col,
        m,
        weighted=weighted,
        weight_col=weight_col,
        drop_nulls=drop_nulls,
        percentiles=percentiles,
    )
    s, w = _values_and_weights(df, plain_series(df.get_column(col)), weight_col=weight_col, drop_nulls=drop_nulls)
    # Levels are weighted exactly when the mean and the sum are.
    levels, _ = _freq_table(s, weighted=cont.weighted, w=w, top_k=top_k)
    # The numeric figures are those of the continuous summary, field for field.
    figures = {f: getattr(cont, f) for f in _DescribeNumeric.__struct_fields__}
    return DescribeDiscrete(**figures, levels=levels)


# ---------------------------------------------------------------------------
# Level frequencies
# ---------------------------------------------------------------------------


def _freq_table(s: pl.Series, *, weighted: bool, w: pl.Series | None, top_k: int) -> tuple[tuple[Freq, ...], int]:
    """Level rows (largest count first, at most ``top_k``) and the number of
    distinct levels in ``s``.

    Shares are over all values of ``s`` (the total weight of all of them when
    weighted), whether or not their level is listed.  Ties keep the order of
    first appearance.
    """
    if s.len() == 0:
        return (), 0
    keep = max(int(top_k), 0)
    keys = s.alias("__k")
    if weighted and w is not None:
        frame = pl.DataFrame([keys, w.alias("__w")])
        tab = frame.group_by("__k", maintain_order=True).agg(pl.col("__w").sum().alias("count"))
        total = w.sum()
        denom = float(total) if total is not None else 0.0
    else:
        frame = pl.DataFrame([keys])
        tab = frame.group_by("__k", maintain_order=True).len(name="count")
        denom = float(s.len())
    n_groups = tab.height
    tab = tab.sort("count", descending=True, maintain_order=True).head(keep)
    out = []
    for level, cnt in zip(tab.get_column("__k").to_list(), tab.get_column("count").to_list()):
        c = float(cnt) if cnt is not None else 0.0
        out.append(Freq(level=level, count=c, prop=c / denom if denom > 0 else 0.0))
    return tuple(out), n_groups


def _build_freqs(s: pl.Series, *, weighted: bool, w: pl.Series | None, top_k: int) -> tuple[Freq, ...]:
    return _freq_table(s, weighted=weighted, w=w, top_k=top_k)[0]


# ---------------------------------------------------------------------------
# Categorical, boolean, datetime and string summaries
# ---------------------------------------------------------------------------


def _desc_nominal_or_ordinal(
    df: pl.DataFrame,
    col: str,
    m: Measurement,  # noqa: ARG001 - one signature for every summary kind
    *,
    weighted: bool,
    weight_col: str | None,
    drop_nulls: bool,
    top_k: int,
    ordinal: bool,
) -> DescribeNominal | DescribeOrdinal:
    s_base = plain_series(df.get_column(col))
    s, w, applied = _weighted_values(df, s_base, weighted=weighted, weight_col=weight_col, drop_nulls=drop_nulls)
    levels, n_groups = _freq_table(s, weighted=applied, w=w, top_k=top_k)
    cls = DescribeOrdinal if ordinal else DescribeNominal
    mtype = MeasurementType.ORDINAL if ordinal else MeasurementType.NOMINAL
    return cls(
        **_summary_fields(df, col, mtype, s_base, weighted=applied, drop_nulls=drop_nulls),
        levels=levels,
        n_levels=len(levels),
        mode=levels[0].level if levels else None,
        truncated=n_groups > len(levels),
    )


def _desc_boolean(
    df: pl.DataFrame,
    col: str,
    m: Measurement,  # noqa: ARG001 - one signature for every summary kind
    *,
    weighted: bool,
    weight_col: str | None,
    drop_nulls: bool,
) -> DescribeBoolean:
    s_base = plain_series(df.get_column(col)).cast(pl.Boolean, strict=True)
    s, w, applied = _weighted_values(
        df, s_base, weighted=weighted, weight_col=weight_col, drop_nulls=drop_nulls, nonnull_only=True
    )
    false = true = None
    # True and false are split over the non-null values; nulls are missing.
    if s.len() - s.null_count() > 0:
        if applied:
            assert w is not None
            b = pl.col("b")
            agg = (
                pl.DataFrame([s.alias("b"), w.alias("w")])
                .select(
                    pl.col("w").filter(b).sum().alias("t"),
                    pl.col("w").filter(b.not_()).sum().alias("f"),
                )
                .row(0)
            )
            c_true, c_false = float(agg[0] or 0.0), float(agg[1] or 0.0)
        else:
            c_true = float(s.sum())
            c_false = float(s.len() - s.null_count()) - c_true
        denom = c_true + c_false
        p_true = c_true / denom if denom > 0 else 0.0
        p_false = c_false / denom if denom > 0 else 0.0
        true = Freq(level=True, count=c_true, prop=p_true)
        false = Freq(level=False, count=c_false, prop=p_false)
    return DescribeBoolean(
        **_summary_fields(df, col, MeasurementType.BOOLEAN, s_base, weighted=applied, drop_nulls=drop_nulls),
        false=false,
        true=true,
    )


def _desc_datetime(
    df: pl.DataFrame,
    col: str,
    m: Measurement,  # noqa: ARG001 - one signature for every summary kind
    *,
    weighted: bool,  # noqa: ARG001 - one signature for every summary kind
    drop_nulls: bool,
) -> DescribeDatetime:
    s_base = plain_series(df.get_column(col))
    s = s_base.drop_nulls() if drop_nulls else s_base
    # The extremes of a temporal column are dates, datetimes or times.
    lo: dt.datetime | dt.date | dt.time | None = None
    hi: dt.datetime | dt.date | dt.time | None = None
    if s.len() - s.null_count() > 0:
        try:
            lo, hi = typing.cast("tuple[dt.datetime | dt.date | dt.time | None, ...]", (s.min(), s.max()))
        except Exception:  # noqa: BLE001 - values without an order have no range
            lo = hi = None
    # No weight enters a datetime summary.
    return DescribeDatetime(
        **_summary_fields(df, col, MeasurementType.DATETIME, s_base, weighted=False, drop_nulls=drop_nulls),
        min=lo,
        max=hi,
        tz=None,
    )


def _as_text(s: pl.Series) -> pl.Series | None:
    """The series as text, or none when its values have no faithful text form
    (lists, arrays, structs, Python objects, bytes that are not UTF-8)."""
    dtype = s.dtype
    if dtype.is_nested() or dtype == pl.Object:
        return None
    try:
        return s.cast(pl.String, strict=True)
    except (pl.exceptions.PolarsError, TypeError, ValueError):
        return None


def _desc_string(
    df: pl.DataFrame,
    col: str,
    m: Measurement,  # noqa: ARG001 - one signature for every summary kind
    *,
    weighted: bool,
    weight_col: str | None,
    drop_nulls: bool,
    top_k: int,
) -> DescribeString:
    raw = plain_series(df.get_column(col))
    text = _as_text(raw)
    s_base = raw if text is None else text
    s, w, applied = _weighted_values(df, s_base, weighted=weighted, weight_col=weight_col, drop_nulls=drop_nulls)

    grouped = True
    try:
        top, n_groups = _freq_table(s, weighted=applied, w=w, top_k=top_k)
    except Exception:
        if text is not None:
            raise
        top, n_groups, grouped = (), 0, False  # values that cannot even be grouped
    try:
        n_unique: int | None = int(s.n_unique())
    except Exception:  # noqa: BLE001 - values that cannot be hashed have no distinct count
        n_unique = n_groups if grouped else None

    len_min = len_max = None
    len_p50 = len_mean = None
    if text is not None:
        nn = s.drop_nulls()
        if nn.len():
            lens = nn.str.len_chars()
            srt = lens.sort()
            len_min = int(srt[0])
            len_max = int(srt[-1])
            len_mean = float(lens.mean())  # type: ignore[arg-type]
            len_p50 = float(_nearest_rank(srt, 0.5))

    return DescribeString(
        **_summary_fields(df, col, MeasurementType.STRING, s_base, weighted=applied, drop_nulls=drop_nulls),
        n_unique=n_unique,
        top=top,
        truncated=n_groups > len(top),
        len_min=len_min,
        len_p50=len_p50,
        len_mean=len_mean,
        len_max=len_max,
    )
