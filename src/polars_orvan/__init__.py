"""Design-based estimators over Polars frames, computed by orvan's native core.

Each function takes a frame and column names and returns a frame with one row
per estimate (per domain, and per category for proportions) holding "est",
"se", "var" and "df", the domain column(s) and, for proportions, "level"
(Taylor calls asked for design effects also hold "deff"). With
``return_cov=True`` the full covariance matrix of the estimates comes back
too, as ``(frame, covariance)``. An estimate or a variance that lies beyond
the range of float64 numbers (a total above the largest number, a variance
whose standard error is above the square root of that number) is given as
infinite, 0 or with lost digits, with a warning naming the estimate; "se" is
formed before any square, so it stays right wherever it is a number itself.
"""

from .replicate import replicate_mean, replicate_prop, replicate_ratio, replicate_total
from .taylor import taylor_mean, taylor_prop, taylor_ratio, taylor_total

__all__ = [
    "replicate_mean",
    "replicate_prop",
    "replicate_ratio",
    "replicate_total",
    "taylor_mean",
    "taylor_prop",
    "taylor_ratio",
    "taylor_total",
]
