"""Stata engine: reads and writes ``.dta`` files through ``orvan_io``."""

from __future__ import annotations

import logging
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

import polars as pl

from orvan.engine.io.core import _finish_read, _label_maps, sio, to_writer_table
from orvan.questionnaire.labels import Label

log = logging.getLogger(__name__)

_ENCODING_IGNORED = "Stata engine does not support 'encoding'. It will be ignored."


def _read_stata(
    path: str | Path,
    *,
    columns: Iterable[str] | None = None,
    encoding: str | None = None,
    **kwargs: Any,
) -> tuple[pl.DataFrame, dict[str, Label], Any]:
    """Read a Stata file: (frame, labels by variable, file information)."""
    if encoding is not None:
        log.warning(_ENCODING_IGNORED)
    result = sio.read_stata(str(path), **kwargs)
    return _finish_read(result, columns, from_engine=True)


def _write_stata(
    df: pl.DataFrame,
    labels_by_var: Mapping[str, Label],
    path: str | Path,
    *,
    version: int | None = None,
    encoding: str | None = None,
    **kwargs: Any,
) -> None:
    """Write ``df`` with its labels to a Stata file (format version 15 by default)."""
    var_labels, value_labels = _label_maps(df, labels_by_var, dict)
    table = to_writer_table(df)
    if encoding is not None:
        log.warning(_ENCODING_IGNORED)
    sio.write_stata(
        table,
        str(path),
        var_labels=var_labels or None,
        value_labels=value_labels or None,
        version=version if version is not None else 15,
        **kwargs,
    )
    return
