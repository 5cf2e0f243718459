"""SPSS engine: reads and writes ``.sav`` and ``.zsav`` files through ``orvan_io``."""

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


def _read_spss(
    path: str | Path,
    *,
    columns: Iterable[str] | None = None,
    encoding: str | None = None,
    **kwargs: Any,
) -> tuple[pl.DataFrame, dict[str, Label], Any]:
    """Read an SPSS file: (frame, labels by variable, file information)."""
    result = sio.read_spss(str(path), encoding=encoding, **kwargs)
    return _finish_read(result, columns)


def _write_spss(
    df: pl.DataFrame,
    labels_by_var: Mapping[str, Label],
    path: str | Path,
    *,
    encoding: str | None = None,
    **kwargs: Any,
) -> None:
    """Write ``df`` with its labels to an SPSS file."""
    metadata = _sas_spss_metadata(df, labels_by_var)
    table = to_writer_table(df)
    sio.write_spss(table, str(path), metadata=metadata, encoding=encoding, **kwargs)
    return None
