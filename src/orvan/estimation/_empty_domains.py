"""Domains of a ``by=`` request whose rows are all left out for missing values.

Under ``drop_nulls`` the domains of a request are those of every row that
has its domain's labels, not only of the rows kept: a domain none of whose
rows holds a value of the variables read stays in the result, each of its
estimates NaN with a standard error, CV and limits of NaN (as a domain of no
weight shows), and the request warns, naming them. The other domains keep
their numbers: they are estimated as before, the empty ones put in their
places afterwards.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import msgspec
import numpy as np
import polars as pl

from orvan.core._weight_scale import record_domains_without_values
from orvan.engine.estimation.scaled_sums import estimate_name
from orvan.engine.label_codes import domain_keys
from orvan.utils._columns import name_col, select_names

__all__ = ["domains_left_empty", "labels_as_read", "put_back_empty_domains", "with_empty_domains"]


def put_back_empty_domains(
    sample: Any,
    kind: str,
    est_list: list[Any],
    cov: Any,
    frame: pl.DataFrame,
    by_cols: list[str],
    mask: np.ndarray | None,
    read: Sequence[str | None],
) -> tuple[list[Any], Any]:
    """The estimates and covariance of a request by the domain columns
    ``by_cols`` over the rows ``mask`` of ``frame`` (None: every row), with
    the domains whose rows were all left out put back in their places
    (`with_empty_domains`); as given where none was."""
    if not by_cols or mask is None or not est_list:
        return est_list, cov
    lost = domains_left_empty(frame, by_cols, mask, len({p.by_level for p in est_list}))
    if lost is None:
        return est_list, cov
    return with_empty_domains(sample, kind, est_list, cov, *lost, read, by_cols)


def domains_left_empty(
    frame: pl.DataFrame, by_cols: list[str], mask: np.ndarray, n_held: int
) -> tuple[np.ndarray, list[tuple[Any, ...]]] | None:
    """The domains of every row that has its domain's labels, where the
    ``n_held`` domains of the rows kept (``mask``) are only some of them: the
    others lost all their rows to missing values. Gives which of them hold a
    row kept, and their labels as read; None when every domain holds one."""
    labels = select_names(frame, by_cols)
    labelled = labels.select(pl.all_horizontal([name_col(c).is_not_null() for c in by_cols])).to_series()
    kept = mask
    if not labelled.all():
        labels = labels.filter(labelled)
        kept = mask[labelled.to_numpy()]
    keys, lo, levels = domain_keys(labels, by_cols)
    if keys is None or len(levels) <= n_held:
        return None
    g = len(levels)
    held = np.bincount(np.asarray(keys, dtype=np.int64)[kept] - lo, minlength=g)[:g] > 0
    # the domains of the rows kept are those held, in the same (label) order
    return (held, labels_as_read(labels, by_cols, levels)) if int(np.count_nonzero(held)) == n_held else None


def labels_as_read(frame: pl.DataFrame, cols: list[str], labels: list[tuple[Any, ...]]) -> list[tuple[Any, ...]]:
    """Domain labels as values of their columns' types (as a frame of them reads back)."""
    if not labels:
        return []
    values = [pl.Series(c, [lab[j] for lab in labels], dtype=frame.schema[c]).to_list() for j, c in enumerate(cols)]
    return list(zip(*values))


def with_empty_domains(
    sample: Any,
    kind: str,
    est_list: list[Any],
    cov: Any,
    held: np.ndarray,
    labels: list[tuple[Any, ...]],
    read: Sequence[str | None],
    by: Sequence[str],
) -> tuple[list[Any], np.ndarray]:
    """The estimates of the domains ``held`` (as many rows each, in order) with
    those of the other domains (labelled ``labels``, one per domain) put in
    their places: NaN, with a standard error, CV and limits of NaN, and NaN
    rows and columns of the covariance. The request (a ``kind`` reading the
    columns ``read``, by the domain columns ``by``) warns, naming them."""
    per = len(est_list) // int(np.count_nonzero(held))
    nan = float("nan")
    at = np.flatnonzero(np.repeat(held, per))
    full = np.full((held.size * per,) * 2, nan)
    full[np.ix_(at, at)] = np.asarray(cov, dtype=np.float64)
    rows: list[Any] = []
    given = iter(est_list)
    for d, h in enumerate(held.tolist()):
        if h:
            rows.extend(next(given) for _ in range(per))
        else:
            rows.extend(
                msgspec.structs.replace(p, est=nan, se=nan, cv=nan, lci=nan, uci=nan, deff=None, by_level=labels[d])
                for p in est_list[:per]
            )
    names = [
        estimate_name(kind, p.y, x=p.x, by=tuple(by), level=p.by_level, y_level=p.y_level)
        for p, out in zip(rows, np.repeat(~held, per).tolist())
        if out
    ]
    record_domains_without_values(sample, names, [c for c in read if c], f"estimation.{kind}")
    return rows, full
