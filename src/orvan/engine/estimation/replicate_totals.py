"""Replicate-weight point estimates: one native pass per weight column.

Every replicate road (the Polars plug-in and the array engine) turns its weight
columns into estimates here: the compiled core sums the weighted values (and
the weights, or the weighted denominators) per domain and category, reading
each column once in place, and the estimates are those sums' quotients.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

from orvan import _native
from orvan.engine.estimation.taylor_request import code_array

FloatArray = NDArray[np.float64]

KINDS = ("mean", "total", "prop", "ratio")


def weighted_totals(
    columns: Sequence[np.ndarray],
    *,
    y: np.ndarray | None = None,
    x: np.ndarray | None = None,
    domain: np.ndarray | None = None,
    n_domains: int = 1,
    category: np.ndarray | None = None,
    n_categories: int = 1,
) -> tuple[np.ndarray, np.ndarray]:
    """Numerators (K, C, W) of `y` (ones when None) and denominators (K, W) of `x`
    (ones when None), per domain and category, one native pass per weight column.

    Domain and category codes are read as `CODE_DTYPE` codes (`code_array`:
    no copy when they are such codes already)."""
    if domain is not None:
        domain = code_array(domain, n_domains, "domains")
    if category is not None:
        category = code_array(category, n_categories, "categories")
    return _native.replicate_totals(
        list(columns), y=y, x=x, domain=domain, n_domains=n_domains, category=category, n_categories=n_categories
    )


def estimates_from_totals(kind: str, num: FloatArray, den: FloatArray) -> FloatArray:
    """The (K, C, W) estimates of `kind` from the totals of :func:`weighted_totals`."""
    if kind not in KINDS:
        raise ValueError(f"Unknown replicate estimate {kind!r}; expected one of {', '.join(KINDS)}.")
    if kind == "total":
        return num
    with np.errstate(divide="ignore", invalid="ignore"):
        return num / den[:, None, :]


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
    ratio's denominator (None: the weights' sum, for means and shares).
    """
    if kind not in KINDS:
        raise ValueError(f"Unknown replicate estimate {kind!r}; expected one of {', '.join(KINDS)}.")
    num, den = weighted_totals(
        columns, y=y, x=x, domain=domain, n_domains=n_domains, category=category, n_categories=n_categories
    )
    return estimates_from_totals(kind, num, den)


def weight_columns(matrix: np.ndarray) -> list[np.ndarray]:
    """The columns of an n x R weight matrix, each contiguous (one copy at most)."""
    m = np.asarray(matrix, dtype=np.float64)
    if m.ndim != 2:
        raise ValueError(f"Replicate weights must be an n x R matrix, got shape {m.shape}.")
    if not m.flags.f_contiguous:
        m = np.asfortranarray(m)
    return [m[:, r] for r in range(m.shape[1])]
