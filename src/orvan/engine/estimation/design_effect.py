"""Design effects over NumPy arrays: weighting, clustering and stratification
effects, the total design effect and the SRS comparator variance.

Reference only: requests read their design effects from the one-pass kernels.
The statements live in ``_reference``.
"""

from orvan.engine.estimation._reference import (  # noqa: F401
    _deff_c,
    _deff_s,
    _deff_scalar,
    _deff_t,
    _deff_w,
    _domain_lookup,
    _find_level,
    _groups,
    _indicator,
    _n_star,
    _rho,
    _srs_variance_wor,
    _weighted_s2_vectorized,
)
