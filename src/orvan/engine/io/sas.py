"""SAS engine: reads SAS7BDAT and transport files and writes through ``orvan_io``."""

from __future__ import annotations

from pathlib import Path
from typing import Any, Iterable, Mapping

import polars as pl

from orvan.engine.io.core import (
    _finish_read,
    _sas_spss_metadata,
    to_writer_table,
)
from orvan.questionnaire.labels import Label

try:
    import orvan_io as sio
except Exception as _exc:
    raise ImportError(
        "orvan.engine.io requires 'orvan-io' to read and write SAS, SPSS and Stata "
        "files (install the 'orvan-io' distribution, e.g. `pip install orvan-io`)"
    ) from _exc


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
    format: str | None = None,  # noqa: A002 - the package's option name
    encoding: str | None = None,
    **kwargs: Any,
) -> None:
    """Write ``df`` with its labels to a SAS file."""
    metadata = _sas_spss_metadata(df, labels_by_var)
    table = to_writer_table(df)
    sio.write_sas(table, str(path), metadata=metadata, format=format, encoding=encoding, **kwargs)
    return None
