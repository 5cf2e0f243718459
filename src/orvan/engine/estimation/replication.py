"""Replicate-weight estimates and variances over NumPy arrays.

Reference only: requests estimate with replicate weights through the Polars
plug-in (``polars_orvan.replicate``). The statements live in ``_reference``.
"""

from scipy.stats import t as student  # noqa: F401 - the t quantiles of the replicate limits

from orvan.engine.estimation._reference import (  # noqa: F401
    _as_float1d,
    _as_float2d,
    _compute_variance_vectorized,
    _ensure_same_length,
    _estimate_replicates,
    _get_variance,
    _rep_coefs,
    _rep_point_by_domain,
    _rep_point_no_domain,
)
