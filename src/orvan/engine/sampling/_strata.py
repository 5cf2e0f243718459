"""Splitting a frame by stratum for the stratified selection engines.

The distinct stratum values come in ascending order (``np.unique``); the row
positions of every stratum, in frame order, come from one stable counting sort
in the compiled core instead of one boolean mask per stratum.
"""

from __future__ import annotations

from typing import Iterator

import numpy as np

from orvan import _native


def iter_strata(strat: np.ndarray) -> tuple[np.ndarray, Iterator[tuple[int, object, np.ndarray]]]:
    """Return the sorted distinct values and an iterator of (h, value, positions)."""
    if strat.size == 0:
        vals = np.unique(strat)
        return vals, iter(())
    vals, inverse = np.unique(strat, return_inverse=True)
    codes = np.ascontiguousarray(inverse.reshape(-1), dtype=np.int64)
    order, offsets = _native.select_group_order(codes, int(vals.size))

    def gen() -> Iterator[tuple[int, object, np.ndarray]]:
        for h in range(vals.size):
            yield h, vals[h], order[offsets[h] : offsets[h + 1]]

    return vals, gen()
