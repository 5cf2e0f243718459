"""Simple random selection of units, without or with replacement.

Works on NumPy arrays only. Every function returns the triple
(selected units, hits, inclusion probabilities): the units in the frame's own
dtype and in frame order (stratum by stratum, strata in ascending order, when
stratified), their hits as int64 and their inclusion probabilities as float64.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
import numpy.typing as npt

from orvan.core.types import DT, FloatArray, IntArray
from orvan.engine.sampling._hits import hits_with_replacement
from orvan.engine.sampling._strata import draw_by_stratum
from orvan.utils.random_state import RandomState, resolve_random_state


def _select_srs(
    frame: npt.NDArray[DT] | npt.ArrayLike,
    n: int | Mapping[DT, int],
    *,
    stratum: npt.NDArray[DT] | npt.ArrayLike | None,
    wr: bool = False,
    rstate: RandomState = None,
) -> tuple[npt.NDArray[DT], IntArray, FloatArray]:
    """Simple random selection, whole frame or independently per stratum."""
    if stratum is None:
        if not isinstance(n, int):
            raise AssertionError("n must be an integer when stratum is None")
        sel, hits, probs = _select_srs_unstratified(frame=frame, n=n, wr=wr, rstate=rstate)
    else:
        sel, hits, probs = _select_srs_stratified(frame=frame, n=n, stratum=stratum, wr=wr, rstate=rstate)
    return sel, hits, probs


def _select_srs_unstratified(
    frame: npt.NDArray[DT] | npt.ArrayLike,
    n: int,
    *,
    wr: bool = False,
    rstate: RandomState = None,
) -> tuple[npt.NDArray[DT], IntArray, FloatArray]:
    """One simple random draw of ``n`` units from the whole frame."""
    arr = np.asarray(frame)
    N = arr.size
    if N == 0:
        raise ValueError("Cannot sample from an empty frame.")
    if n < 0:
        raise ValueError("'n' must be non-negative.")
    if not wr and n > N:
        raise ValueError("Cannot sample more than population size without replacement.")
    rng = resolve_random_state(rstate)
    if n > 0 and wr:
        counts = hits_with_replacement(rng, N, n)
    elif n > 0:
        positions = rng.choice(N, size=n, replace=False)
        counts = np.bincount(positions, minlength=N)
    else:
        counts = np.zeros(N, dtype=np.int64)
    mask = counts > 0
    selected = arr[mask]
    hits = counts[mask].astype(np.int64, copy=False)
    if wr:
        pi = 1.0 - (1.0 - 1.0 / N) ** n
    else:
        pi = n / N
    probs = np.full(hits.shape, pi, dtype=np.float64)
    return selected, hits, probs


def _select_srs_stratified(
    frame: npt.NDArray[DT] | npt.ArrayLike,
    n: int | Mapping[DT, int],
    *,
    stratum: npt.NDArray[DT] | npt.ArrayLike,
    wr: bool = False,
    rstate: RandomState = None,
) -> tuple[npt.NDArray[DT], IntArray, FloatArray]:
    """Independent simple random draws within every stratum.

    Each distinct stratum value, in ascending order, draws from its own child
    generator spawned off ``rstate``; the parent generator is never advanced.
    """
    arr = np.asarray(frame)
    strat = np.asarray(stratum)
    if arr.ndim != 1:
        raise ValueError(f"'frame' must be 1-D; got shape {arr.shape}")
    if arr.shape[0] != strat.shape[0]:
        raise ValueError(f"Length mismatch: frame={arr.shape[0]} vs stratum={strat.shape[0]}")

    def draw(
        _value: Any, positions: np.ndarray, n_s: int, rng: np.random.Generator
    ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        return _select_srs_unstratified(frame=arr[positions], n=n_s, wr=wr, rstate=rng)

    return draw_by_stratum(arr, strat, n, rstate, draw)
