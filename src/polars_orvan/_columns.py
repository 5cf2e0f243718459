"""The column helpers of the plug-in: the engines' readers of request columns and
their one label coding (one implementation)."""

from orvan.engine.estimation.frame_columns import (
    ColumnReader,
    by_columns,
    domain_columns,
    float_column,
    refuse_nan,
    refuse_result_names,
    require_columns,
    warn_estimates_beyond_range,
    warn_missing_domains,
    warn_undefined_estimates,
    warn_variances_beyond_range,
)
from orvan.engine.label_codes import (
    category_codes,
    category_keys,
    design_codes,
    domain_codes,
    group_codes,
    label_codes,
    pair_codes,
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
    "warn_estimates_beyond_range",
    "warn_missing_domains",
    "warn_undefined_estimates",
    "warn_variances_beyond_range",
]
