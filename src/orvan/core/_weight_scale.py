"""The scale of a sample's weights: weights of subnormal size (not 0, and
below the smallest normal float64) have lost most of their digits, so the
totals, variances and ratios read from them are no longer reliable (a total
of such weights comes out with a standard error of exactly 0)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import polars as pl

from orvan import _native

if TYPE_CHECKING:  # pragma: no cover
    from orvan.core.sample import Sample

SMALLEST_NORMAL = float(np.finfo(np.float64).tiny)


def warn_subnormal_weights(sample: Sample, data: pl.DataFrame, wgt: str, lo: Any) -> None:
    """Record (and so raise) a warning when the weight column ``wgt`` of ``data``
    holds weights of subnormal size. ``lo``: the smallest weight when known; a
    smallest weight of normal positive size needs no pass over the weights."""
    if lo is not None and lo >= SMALLEST_NORMAL:
        return
    s = data.get_column(wgt)
    if s.dtype != pl.Float64 or s.null_count():
        s = s.cast(pl.Float64).fill_null(0.0)
    n = _native.count_subnormal(s.to_numpy())  # read in place, one threaded pass
    if not n:
        return
    sample.warn(
        code="SUBNORMAL_WEIGHT",
        title="Weights of subnormal size",
        detail=f"{n} row(s) of {wgt!r} hold a weight that is not 0 and below the smallest normal number "
        f"({SMALLEST_NORMAL:.6g}): such weights have lost most of their digits, and the estimates, "
        "standard errors and ratios computed from them are unreliable.",
        where="sample.design",
        param="wgt",
        var=wgt,
        hint="Rescale the weights (multiply them by a power of 10) before building the sample.",
        extra={"n": n},
    )
