"""The Taylor road through the Polars plug-in: the sample's frame with its cached
design codes as columns, the frame the plug-in's Taylor functions
(``polars_orvan.taylor_mean`` and the others) read. No request of the
namespace runs it.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import polars as pl

from orvan.estimation._namespace import _PLUGIN_BY_KEY, _PSU_CODES, _STRATA_CODES, _UNIT_WGT, EstimationCore
from orvan.utils._columns import name_col
from orvan.utils.helpers import _colspec_to_list


class PluginRoad(EstimationCore):
    """The frame of one call into the plug-in's Taylor functions."""

    def _get_polars_design_info(self) -> dict[str, Any]:
        fact = self._get_factorized_design()
        cache = self._polars_cache
        if cache is not None and cache["key"] is fact["key"]:
            return cache
        self._polars_cache = None
        frame: pl.DataFrame = self._sample._data
        design = self._sample._design
        extra: list[pl.Series | pl.Expr] = []
        strata_col = psu_col = None
        st_codes = fact["stratum"][0]
        if st_codes is not None:
            strata_col = _STRATA_CODES
            extra.append(pl.Series(_STRATA_CODES, st_codes, dtype=pl.Int64))
        psu_codes = fact["psu"][0]
        if psu_codes is not None:
            psu_col = _PSU_CODES
            extra.append(pl.Series(_PSU_CODES, psu_codes, dtype=pl.Int64))
        if design.wgt:
            weight_col = design.wgt
            if frame.schema[weight_col] != pl.Float64:
                extra.append(name_col(weight_col).cast(pl.Float64))
        else:
            weight_col = _UNIT_WGT
            extra.append(pl.lit(1.0, dtype=pl.Float64).alias(_UNIT_WGT))
        data = frame.with_columns(extra) if extra else frame
        cache = {
            "n_rows": frame.height,
            "data": data,
            "strata_col": strata_col,
            "psu_col": psu_col,
            "weight_col": weight_col,
            "key": fact["key"],
        }
        self._polars_cache = cache
        return cache

    def _prepare_polars_data(
        self,
        y: str,
        x: str | None = None,
        by: str | Sequence[str] | None = None,
        drop_nulls: bool = False,
        cast_y_float: bool = True,
    ) -> tuple[pl.DataFrame, str | None, str | None, str, str | None, list[str]]:
        """The data of one call into the plug-in's Taylor functions, over the cached design frame.

        Returns ``(frame, strata_col, psu_col, weight_col, by_col, by_cols)``:
        the frame holds every column of the sample's frame with the design
        columns of the cached design frame, ``y`` (unless ``cast_y_float`` is
        false) and ``x`` as Float64 and the domain column as String; several
        domain columns are joined into one text key (nulls as "__Null__").
        With ``drop_nulls``, rows with a null value, denominator, design
        weight or domain are left out. The cached frame is never changed.
        """
        info = self._get_polars_design_info()
        data: pl.DataFrame = info["data"]
        weight_col: str = info["weight_col"]
        by_cols = _colspec_to_list(by)
        by_col: str | None = None
        if len(by_cols) > 1:
            by_col = _PLUGIN_BY_KEY
            if by_col not in data.columns:
                parts = [name_col(c).cast(pl.String).fill_null("__Null__") for c in by_cols]
                data = data.with_columns(pl.concat_str(parts, separator="_").alias(by_col))
        elif by_cols:
            by_col = by_cols[0]
        checked = [y] + ([x] if x else []) + ([weight_col] if weight_col != _UNIT_WGT else [])
        checked += [by_col] if by_col else []
        if drop_nulls:
            data = data.filter(pl.all_horizontal([name_col(c).is_not_null() for c in checked]))
        casts = [name_col(y).cast(pl.Float64)] if cast_y_float else []
        if x:
            casts.append(name_col(x).cast(pl.Float64))
        if by_col and data.schema[by_col] != pl.String:
            casts.append(name_col(by_col).cast(pl.String))
        if casts:
            data = data.with_columns(casts)
        return data, info["strata_col"], info["psu_col"], weight_col, by_col, by_cols
