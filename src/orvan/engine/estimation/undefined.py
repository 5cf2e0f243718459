"""Estimates a sample cannot give, said so.

Three cases, one rule each, read by every request:

- No weight: every weight of the rows a request reads is 0. No weighted
  estimate exists (a mean divides by the weights' total, a total of such
  weights says nothing of the population): the request is refused with
  `no_weight_error`, one error for means, totals, proportions, ratios,
  medians, tables, t-tests and models.
- A divisor of 0: a mean or a proportion over weights that total 0 in a
  domain, a ratio over a denominator whose weighted total is 0 (in a domain
  or in the whole sample). The estimate is what the division gives (infinite,
  or NaN for 0 over 0), its standard error NaN, never 0, as R's ``survey``
  gives; the request warns, naming the estimates (`undefined_text`).
- A replicate without the estimate: a domain none of whose rows weighs
  anything in some replicate (a domain held by one PSU under the jackknife,
  a small domain a bootstrap draw misses), or whose denominator totals 0
  there. That replicate gives no estimate, so the replicate variance is NaN:
  the standard error, CV and limits are NaN and the request warns, naming
  the estimates (`replicate_gap_text`).
- A domain without values: a domain of a ``by=`` request under
  ``drop_nulls`` none of whose rows holds a value of the variables read.
  It stays in the result (as a domain of no weight does), each of its
  estimates NaN with a standard error, CV and limits of NaN, and the request
  warns, naming them (`no_value_text`).
- A single unit: the rows a Taylor variance reads are one row (one PSU of
  one row, a stratum of one row and no other). No variance can be estimated
  from one unit: every variance of the request is NaN (`single_unit`), and
  the sample's one-PSU records say so. A unit that is its stratum's whole
  population (a correction factor of 0) has a variance of 0 and keeps it.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from orvan.errors import DimensionError

__all__ = [
    "no_value_text",
    "no_weight_error",
    "refuse_without_weight",
    "replicate_gap_text",
    "single_unit",
    "undefined_mask",
    "undefined_text",
]

_SHOWN = 10


def no_weight_error(where: str | None = None) -> DimensionError:
    """The refusal of a request whose rows all weigh 0 (code ``ZERO_WEIGHT``,
    the code of the sample's record of such weights)."""
    return DimensionError(
        title="No weight to estimate from",
        detail="Every weight of the rows read is 0: no weighted estimate can be made.",
        code="ZERO_WEIGHT",
        where=where,
        param="wgt",
        expected="at least one weight other than 0",
        got="all weights 0",
        hint="Check the weight column (a weighting step may have set every weight to 0), or estimate without weights.",
    )


def refuse_without_weight(w: np.ndarray, where: str | None = None) -> None:
    """Refuse weights ``w`` of which none is other than 0 (none at all: nothing
    to refuse). One pass; callers reach it only where a total of the weights
    came out 0."""
    a = np.asarray(w)
    if a.size and not np.any(a):
        raise no_weight_error(where)


def single_unit(n_rows: int, design: Mapping[str, Any]) -> bool:
    """Whether the ``n_rows`` rows of a Taylor variance over ``design`` (the
    kernel's keyword arrays) are a single unit whose variance cannot be
    estimated: one row, unless the correction factor of its stratum is 0 (the
    unit is its stratum's whole population and its variance is 0)."""
    if n_rows != 1:
        return False
    fpc = design.get("fpc")
    if fpc is None:
        return True
    factors = np.asarray(fpc, dtype=np.float64).reshape(-1)
    unit, stratum = design.get("unit"), design.get("stratum")
    try:
        if unit is not None:
            h = int(np.asarray(design["unit_stratum"])[int(np.asarray(unit)[0])])
        elif stratum is not None:
            h = int(np.asarray(stratum)[0])
        else:
            h = 0
        return bool(factors[h] != 0.0)
    except (IndexError, KeyError, TypeError, ValueError):
        return True


def undefined_mask(divisor: np.ndarray, per: int = 1) -> np.ndarray:
    """Per estimate (domains x ``per`` categories, flat), whether its divisor
    (one total per domain: of the weights, or of the weighted denominator) is 0."""
    zero = np.asarray(divisor, dtype=np.float64).reshape(-1) == 0.0
    return np.repeat(zero, max(int(per), 1))


def _shown(names: Sequence[str]) -> str:
    n = len(names)
    return ", ".join(names[:_SHOWN]) + (f" and {n - _SHOWN} more" if n > _SHOWN else "")


def undefined_text(names: Sequence[str], divisor: str) -> tuple[str, str]:
    """Title and detail of the warning of the estimates ``names``, each a
    division by a ``divisor`` ("weights", or the denominator's name) that totals 0."""
    n = len(names)
    shown = _shown(names)
    what = "the total of the weights" if divisor == "weights" else f"the weighted total of {divisor!r}"
    return (
        "Estimates not defined",
        f"{n} estimate(s) divide by {what}, which is 0: {shown}. "
        "They are given as the division gives them (infinite, or NaN for 0 over 0), "
        "with a standard error, CV and limits of NaN.",
    )


def replicate_gap_text(names: Sequence[str], divisor: str, replicates: Sequence[str]) -> tuple[str, str]:
    """Title and detail of the warning of the estimates ``names`` whose
    replicate variance is NaN: in the replicates ``replicates`` (weight
    column names) their rows weigh nothing, or ``divisor`` (the denominator's
    name; "weights" for none) totals 0, so those replicates give no estimate."""
    what = "" if divisor == "weights" else f" or the weighted total of {divisor!r} is 0"
    return (
        "Estimates not defined",
        f"{len(names)} estimate(s) have no replicate variance: in replicate(s) {_shown(replicates)} "
        f"their rows weigh nothing{what}, so those replicates give no estimate: {_shown(names)}. "
        "Their standard error, CV and limits are NaN.",
    )


def no_value_text(names: Sequence[str], columns: Sequence[str]) -> tuple[str, str]:
    """Title and detail of the warning of the estimates ``names``, each of a
    domain none of whose rows holds a value of ``columns`` (all left out as missing)."""
    read = " and ".join(repr(c) for c in columns)
    return (
        "Estimates not defined",
        f"{len(names)} estimate(s) are of a domain where no row holds a value of {read} "
        f"(every row of it is missing there): {_shown(names)}. "
        "They are NaN, with a standard error, CV and limits of NaN.",
    )
