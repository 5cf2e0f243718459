"""SPSS engine: reads and writes ``.sav`` and ``.zsav`` files through ``orvan_io``."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

import polars as pl

from orvan.engine.io.core import _finish_read, _write_sas_spss, sio
from orvan.questionnaire.labels import Label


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
    _write_sas_spss(sio.write_spss, df, labels_by_var, path, encoding=encoding, **kwargs)
    return
