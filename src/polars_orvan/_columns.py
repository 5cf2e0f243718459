"""The column helpers of the plug-in: those of the Taylor engine (one implementation)."""

from orvan.engine.estimation.frame_columns import (
    ColumnReader,
    by_columns,
    category_codes,
    category_keys,
    design_codes,
    domain_codes,
    domain_columns,
    float_column,
    group_codes,
    label_codes,
    pair_codes,
    refuse_nan,
    refuse_result_names,
    require_columns,
)

__all__ = [
    "ColumnReader",
    "by_columns",
    "category_codes",
    "category_keys",
    "design_codes",
    "domain_codes",
    "domain_columns",
    "float_column",
    "group_codes",
    "label_codes",
    "pair_codes",
    "refuse_nan",
    "refuse_result_names",
    "require_columns",
]
