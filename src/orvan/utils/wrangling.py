"""Small frame utilities: NaN removal and strata with a single PSU."""

from __future__ import annotations

import logging

import numpy as np
import polars as pl
import polars.selectors as cs

from orvan.utils._columns import name_col, select_names

log = logging.getLogger(__name__)


def _remove_nans(data: pl.DataFrame, cols_null: list[str | None]) -> pl.DataFrame:
    """Turn NaN into null, then drop rows with a null in any of ``cols_null``."""
    if isinstance(cols_null, str):
        cols_null = [cols_null]
    cols = [c for c in cols_null if c is not None]
    return data.fill_nan(None).drop_nulls(subset=cs.by_name(cols))


def _get_single_psu_strata(data: pl.DataFrame, stratum: str, psu: str) -> np.ndarray:
    """Strata holding exactly one distinct PSU (nulls not counted), as a 1-D array."""
    counts = (
        select_names(data, [stratum, psu])
        .group_by(name_col(stratum), maintain_order=True)
        .agg(name_col(psu).drop_nulls().n_unique().alias("__n_psu__"))
        .filter(pl.col("__n_psu__") == 1)
    )
    return counts.get_column(stratum).to_numpy()
