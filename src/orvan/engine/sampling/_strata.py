"""Splitting a frame by stratum for the stratified selection engines.

The distinct stratum values come in ascending order (``np.unique``); the row
positions of every stratum, in frame order, come from one stable counting sort
in the compiled core instead of one boolean mask per stratum.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Mapping
from typing import Any

import numpy as np

from orvan import _native
from orvan.engine.estimation.taylor_request import code_array
from orvan.utils.random_state import RandomState, resolve_random_state, spawn_child_rngs


def iter_strata(strat: np.ndarray) -> tuple[np.ndarray, Iterator[tuple[int, object, np.ndarray]]]:
    """Return the sorted distinct values and an iterator of (h, value, positions)."""
    if strat.size == 0:
        vals = np.unique(strat)
        return vals, iter(())
    vals, inverse = np.unique(strat, return_inverse=True)
    codes = code_array(inverse.reshape(-1), int(vals.size), "strata")
    order, offsets = _native.select_group_order(codes, int(vals.size))

    def gen() -> Iterator[tuple[int, object, np.ndarray]]:
        for h in range(vals.size):
            yield h, vals[h], order[offsets[h] : offsets[h + 1]]

    return vals, gen()


def draw_by_stratum(
    arr: np.ndarray,
    strat: np.ndarray,
    n: int | Mapping[Any, int],
    rstate: RandomState,
    draw: Callable[[Any, np.ndarray, Any, np.random.Generator], tuple[np.ndarray, np.ndarray, np.ndarray]],
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Independent draws within every stratum, stacked stratum by stratum.

    ``n`` is one size for every stratum or a size per stratum value. Each
    distinct value, in ascending order, calls ``draw(value, positions, size, rng)``
    with its own child generator spawned off ``rstate`` (the parent is never
    advanced); the triples come back as the frame's dtype, int64 and float64.
    """
    strata_vals, groups = iter_strata(strat)
    if isinstance(n, Mapping):
        size_map: Mapping[Any, Any] = n
    else:
        n_int = int(n)
        if n_int < 0:
            raise ValueError("'n' must be non-negative")
        size_map = {s: n_int for s in strata_vals}
    rng_parent = resolve_random_state(rstate)
    child_rng = spawn_child_rngs(rng_parent, strata_vals)

    sel_chunks: list[np.ndarray] = []
    hit_chunks: list[np.ndarray] = []
    prob_chunks: list[np.ndarray] = []
    for _, s, positions in groups:
        sel_s, hits_s, prob_s = draw(s, positions, size_map[s], child_rng[s])
        sel_chunks.append(sel_s.astype(arr.dtype, copy=False))
        hit_chunks.append(hits_s.astype(np.int64, copy=False))
        prob_chunks.append(prob_s.astype(np.float64, copy=False))
    if not sel_chunks:
        return (
            np.empty(0, dtype=arr.dtype),
            np.empty(0, dtype=np.int64),
            np.empty(0, dtype=np.float64),
        )
    return (
        np.concatenate(sel_chunks, axis=0),
        np.concatenate(hit_chunks, axis=0),
        np.concatenate(prob_chunks, axis=0),
    )
