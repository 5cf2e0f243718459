"""Draws with replacement, counted per unit as they are made."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from orvan.core.types import IntArray

# draws made at a time (the generator keeps any half-used word in its
# state, so blocks draw the stream of one call for all draws)
_DRAWS_AT_ONCE = 1 << 20


def hits_with_replacement(
    rng: np.random.Generator, n_units: int, n_draws: int, p: npt.NDArray[np.float64] | None = None
) -> IntArray:
    """How many of ``n_draws`` independent draws fall on each of ``n_units`` units (int64, one count per unit).

    The draws are the generator's ``choice(n_units, size=n_draws,
    replace=True, p=p)``, made in blocks (of at least a million draws and at
    least the number of units) and counted block by block: the memory is
    sized by the units, not by the draws, and a seed draws the units that one
    call would.
    """
    block = max(_DRAWS_AT_ONCE, n_units)
    hits = np.zeros(n_units, dtype=np.int64)
    left = int(n_draws)
    while left > 0:
        k = min(left, block)
        hits += np.bincount(rng.choice(n_units, size=k, replace=True, p=p), minlength=n_units)
        left -= k
    return hits
