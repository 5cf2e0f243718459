"""Replicate-weight point estimates: one native pass per weight column.

Every replicate road (the Polars plug-in and the array engine) turns its weight
columns into estimates here: the compiled core sums the weighted values (and
the weights, or the weighted denominators) per domain and category, reading
each column once in place, and the estimates are those sums' quotients.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import NamedTuple

import numpy as np
from numpy.typing import NDArray

from orvan import _native
from orvan.engine.estimation import scaled_sums
from orvan.engine.estimation.taylor_request import code_array

FloatArray = NDArray[np.float64]

KINDS = ("mean", "total", "prop", "ratio")


class Totals(NamedTuple):
    """Weighted totals per domain, category and weight column, as formed:
    numerators (K, C, W) and denominators (K, W), standing for ldexp(num,
    num_exp) and ldexp(den, den_exp). Where the sums would leave the doubles'
    safe range the core reads the weights, values and x scaled by powers of
    two (see `weighted_totals`); else both exponents are 0."""

    num: FloatArray
    den: FloatArray
    num_exp: int = 0
    den_exp: int = 0


def weighted_totals(
    columns: Sequence[np.ndarray],
    *,
    y: np.ndarray | None = None,
    x: np.ndarray | None = None,
    domain: np.ndarray | None = None,
    n_domains: int = 1,
    category: np.ndarray | None = None,
    n_categories: int = 1,
) -> Totals:
    """Numerators of `y` (ones when None) and denominators of `x` (ones when
    None), per domain and category, one native pass per weight column.

    Where a total leaves the doubles' safe range (beyond it, or 0 where
    products of weights and values may have underflowed), the core forms the
    totals again from the weights, values and x scaled by the powers of two
    their largest magnitudes call for, and they carry those powers
    (`Totals`); a pass whose totals did not in fact leave the range gives the
    same bits either way. Domain and category codes are read as `CODE_DTYPE`
    codes (`code_array`: no copy when they are such codes already)."""
    if domain is not None:
        domain = code_array(domain, n_domains, "domains")
    if category is not None:
        category = code_array(category, n_categories, "categories")
    num, den, num_exp, den_exp = _native.replicate_totals(
        list(columns),
        y=y,
        x=x,
        domain=domain,
        n_domains=n_domains,
        category=category,
        n_categories=n_categories,
    )
    return Totals(num, den, num_exp, den_exp)


def estimates_from_totals(kind: str, totals: Totals) -> tuple[FloatArray, int]:
    """The (K, C, W) estimates of `kind` from the totals of :func:`weighted_totals`,
    as formed, and the power of two they stand at (the estimates are
    ldexp(est, exp), see ``scaled_sums.values``)."""
    if kind not in KINDS:
        raise ValueError(f"Unknown replicate estimate {kind!r}; expected one of {', '.join(KINDS)}.")
    if kind == "total":
        return totals.num, totals.num_exp
    with np.errstate(divide="ignore", invalid="ignore"):
        return totals.num / totals.den[:, None, :], totals.num_exp - totals.den_exp


def replicate_estimates(
    kind: str,
    columns: Sequence[np.ndarray],
    *,
    y: np.ndarray | None = None,
    x: np.ndarray | None = None,
    domain: np.ndarray | None = None,
    n_domains: int = 1,
    category: np.ndarray | None = None,
    n_categories: int = 1,
) -> np.ndarray:
    """Estimates (K domains, C categories, W weight columns) of a mean, total, share or ratio.

    `y` is the value (None: ones, with `category` codes for shares), `x` the
    ratio's denominator (None: the weights' sum, for means and shares); an
    estimate beyond the doubles' range is infinite or 0.
    """
    if kind not in KINDS:
        raise ValueError(f"Unknown replicate estimate {kind!r}; expected one of {', '.join(KINDS)}.")
    totals = weighted_totals(
        columns, y=y, x=x, domain=domain, n_domains=n_domains, category=category, n_categories=n_categories
    )
    est, exp = estimates_from_totals(kind, totals)
    return scaled_sums.values(est, exp or None)


def empty_replicates(
    columns: Sequence[np.ndarray],
    *,
    x: np.ndarray | None = None,
    domain: np.ndarray | None = None,
    n_domains: int = 1,
) -> np.ndarray:
    """Per domain and weight column (K x W, bool), whether the column weighs
    none of the domain's rows, or (with ``x``) the weighted total of x is 0
    there: the column gives no mean, share or ratio of that domain."""
    empty: np.ndarray = weighted_totals(columns, x=x, domain=domain, n_domains=n_domains).den == 0.0
    return empty


def weight_columns(matrix: np.ndarray) -> list[np.ndarray]:
    """The columns of an n x R weight matrix, each contiguous (one copy at most)."""
    m = np.asarray(matrix, dtype=np.float64)
    if m.ndim != 2:
        raise ValueError(f"Replicate weights must be an n x R matrix, got shape {m.shape}.")
    if not m.flags.f_contiguous:
        m = np.asfortranarray(m)
    return [m[:, r] for r in range(m.shape[1])]
