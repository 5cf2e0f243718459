"""Confidence limits of one estimate, shared by every road that builds estimate rows.

Symmetric limits est -/+ t se, or, for a proportion, limits on the logit
scale mapped back (a proportion of 0 or 1 keeps its value as both limits).
An undefined standard error (NaN) gives undefined limits on either scale.
"""

from __future__ import annotations

import math


def expit(z: float) -> float:
    """1 / (1 + exp(-z)), taking its limiting value 0 or 1 where exp overflows."""
    if z >= 0:
        return 1.0 / (1.0 + math.exp(-z))
    e = math.exp(z)
    return e / (1.0 + e)


def confidence_limits(est: float, se: float, t_quantile: float, *, logit: bool = False) -> tuple[float, float]:
    """(lower, upper) limits of `est` with standard error `se` at the quantile `t_quantile`."""
    if not logit:
        return est - t_quantile * se, est + t_quantile * se
    if math.isnan(se) or math.isnan(est):
        # an undefined variance (or estimate) gives undefined limits, never a
        # zero-width interval
        return math.nan, math.nan
    if est <= 0 or est >= 1 or not math.isfinite(est):
        return est, est
    scale = se / (est * (1.0 - est)) if se > 0 else 0.0
    lg = math.log(est / (1.0 - est))
    return float(expit(lg - t_quantile * scale)), float(expit(lg + t_quantile * scale))
