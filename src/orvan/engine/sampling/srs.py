"""Simple random selection of units, without or with replacement.

Works on NumPy arrays only. Every function returns the triple
(selected units, hits, inclusion probabilities): the units in the frame's own
dtype and in frame order (stratum by stratum, strata in ascending order, when
stratified), their hits as int64 and their inclusion probabilities as float64.
"""

from __future__ import annotations

from typing import Mapping

import numpy as np
import numpy.typing as npt

from orvan.core.types import DT, FloatArray, IntArray
from orvan.engine.sampling._strata import iter_strata
from orvan.utils.random_state import RandomState, resolve_random_state, spawn_child_rngs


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
    if n > 0:
        positions = rng.choice(N, size=n, replace=wr)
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
    strata_vals, groups = iter_strata(strat)
    if isinstance(n, Mapping):
        size_map: Mapping = n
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
        sel_s, hits_s, prob_s = _select_srs_unstratified(
            frame=arr[positions], n=size_map[s], wr=wr, rstate=child_rng[s]
        )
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
