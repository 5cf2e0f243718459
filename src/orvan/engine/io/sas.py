"""SAS engine: reads SAS7BDAT and transport files and writes through ``orvan_io``."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

import polars as pl

from orvan.engine.io.core import _finish_read, _write_sas_spss, sio
from orvan.questionnaire.labels import Label


def _read_sas(
    path: str | Path,
    *,
    columns: Iterable[str] | None = None,
    encoding: str | None = None,
    **kwargs: Any,
) -> tuple[pl.DataFrame, dict[str, Label], Any]:
    """Read a SAS file: (frame, labels by variable, file information)."""
    result = sio.read_sas(str(path), encoding=encoding, **kwargs)
    return _finish_read(result, columns)


def _write_sas(
    df: pl.DataFrame,
    labels_by_var: Mapping[str, Label],
    path: str | Path,
    *,
    format: str | None = None,
    encoding: str | None = None,
    **kwargs: Any,
) -> None:
    """Write ``df`` with its labels to a SAS file."""
    _write_sas_spss(sio.write_sas, df, labels_by_var, path, format=format, encoding=encoding, **kwargs)
    return
