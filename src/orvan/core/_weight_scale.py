"""The scale of a sample's weights: weights of subnormal size (not 0, and
below the smallest normal float64) have lost most of their digits, so the
totals, variances and ratios read from them are no longer reliable (a total
of such weights comes out with a standard error of exactly 0)."""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import polars as pl

from orvan import _native
from orvan.core.warnings import warn_user
from orvan.engine.estimation.replicate_totals import empty_replicates
from orvan.engine.estimation.scaled_sums import (
    LARGEST,
    RESCALE_HINT,
    SMALLEST_NORMAL,
    beyond_range_text,
    outside_range,
)
from orvan.engine.estimation.undefined import no_value_text, replicate_gap_text, undefined_text
from orvan.utils._columns import plain_series

if TYPE_CHECKING:  # pragma: no cover
    from orvan.core.sample import Sample


def warn_subnormal_weights(sample: Sample, data: pl.DataFrame, wgt: str, lo: Any) -> None:
    """Record (and so raise) a warning when the weight column ``wgt`` of ``data``
    holds weights of subnormal size. ``lo``: the smallest weight when known; a
    smallest weight of normal positive size needs no pass over the weights."""
    if lo is not None and lo >= SMALLEST_NORMAL:
        return
    s = plain_series(data.get_column(wgt))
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


def warn_lost_standard_errors(sample: Sample, n: int, where: str) -> None:
    """Record (and raise) a warning when ``n`` standard errors of a request lie
    beyond the range of normal float64 numbers: the variance sums are scaled,
    so this happens only where the standard error itself cannot be written."""
    if not n:
        return

    w = sample.warn(
        code="SE_OUT_OF_RANGE",
        title="Standard errors beyond the range of numbers",
        detail=f"{n} standard error(s) lie beyond the range of normal float64 numbers "
        f"({SMALLEST_NORMAL:.6g} to {LARGEST:.6g}) and are given as infinite, 0 or with lost digits.",
        where=where,
        hint=RESCALE_HINT,
        extra={"n": n},
    )
    warn_user(f"{w.title}: {w.detail} See sample.warnings.")


def lost_standard_errors(ses: Iterable[float | None]) -> int:
    """How many of ``ses`` lie beyond the range of normal float64 numbers:
    infinite, or subnormal (a standard error of 0 or NaN is not counted)."""
    return sum(outside_range(ses))


def record_estimates_beyond_range(sample: Sample, names: Sequence[str], where: str) -> None:
    """Record in the sample's warnings, and raise, the warning of the estimates
    (named by ``names``) that lie beyond the range of numbers."""
    if not names:
        return
    title, detail = beyond_range_text(names)
    w = sample.warn(
        code="ESTIMATE_OUT_OF_RANGE",
        title=title,
        detail=detail,
        where=where,
        hint=RESCALE_HINT,
        extra={"n": len(names), "estimates": list(names)},
    )
    warn_user(f"{w.title}: {w.detail} See sample.warnings.")


def record_undefined_estimates(
    sample: Sample, names: Sequence[str], divisor: str, where: str, *, replicates: Sequence[str] | None = None
) -> None:
    """Record in the sample's warnings, and raise, the warning of the estimates
    (named by ``names``) that divide by a total of 0 of ``divisor`` ("weights",
    or the denominator's name): their standard errors are NaN. With
    ``replicates`` (weight column names) the totals of 0 are those of these
    replicates: the replicate variances are NaN."""
    if not names:
        return
    title, detail = (
        undefined_text(names, divisor) if replicates is None else replicate_gap_text(names, divisor, replicates)
    )
    _warn_undefined(sample, names, title, detail, where)


def record_domains_without_values(sample: Sample, names: Sequence[str], columns: Sequence[str], where: str) -> None:
    """Record in the sample's warnings, and raise, the warning of the estimates
    (named by ``names``) of domains none of whose rows holds a value of
    ``columns``: they are NaN, with NaN standard errors and limits."""
    if names:
        title, detail = no_value_text(names, columns)
        _warn_undefined(sample, names, title, detail, where, "Leave such domains out, or check their missing values.")


def _warn_undefined(
    sample: Sample,
    names: Sequence[str],
    title: str,
    detail: str,
    where: str,
    hint: str = "Leave such domains out, or check the weights and the denominator there.",
) -> None:
    w = sample.warn(
        code="ESTIMATE_UNDEFINED",
        title=title,
        detail=detail,
        where=where,
        param="by",
        hint=hint,
        extra={"n": len(names), "estimates": list(names)},
    )
    warn_user(f"{w.title}: {w.detail} See sample.warnings.")


def record_replicate_gaps(
    sample: Sample,
    estimates: Sequence[tuple[str, int | None]],
    columns: Sequence[np.ndarray],
    column_names: Sequence[str],
    where: str,
    *,
    domain: np.ndarray | None = None,
    n_domains: int = 1,
    x: np.ndarray | None = None,
    divisor: str = "weights",
) -> None:
    """Record and raise the warning of the estimates whose replicate variance
    is NaN because a replicate weighs none of their rows (or, with ``x``,
    the weighted total of ``divisor`` is 0 there). ``estimates`` holds their
    names and domains (codes of ``domain``, 0 without it; None: none to
    look at); ``columns`` the replicate weights of the rows read (named
    ``column_names``), summed per domain in one native pass per column. An
    estimate whose replicates all weigh some of its rows is not named."""
    if not estimates:
        return
    empty = empty_replicates(list(columns), x=x, domain=domain, n_domains=max(n_domains, 1))
    names: list[str] = []
    gaps: set[int] = set()
    for name, k in estimates:
        at = np.flatnonzero(empty[k]) if k is not None else ()
        if len(at):
            names.append(name)
            gaps.update(int(r) for r in at)
    replicates = [column_names[r] for r in sorted(gaps)]
    record_undefined_estimates(sample, names, divisor, where, replicates=replicates)


def no_replicate_variance(est: float, se: float | None) -> bool:
    """Whether an estimate that exists has a standard error of NaN (on a
    replicate design: a replicate gives no estimate of it)."""
    return math.isfinite(est) and se is not None and math.isnan(se)
