"""Selection with probability proportional to size (PPS).

``_select_pps`` is the entry point: without strata it routes the whole frame
to one of five algorithms, with strata it draws every stratum independently,
each from its own child generator. Every function takes keyword arguments
only and returns the triple (selected units in the frame's dtype and in frame
order, hits as int64, first-order inclusion probabilities as float64).

Algorithms:

- with replacement (``_select_pps_wr``): n independent draws, pi = 1 - (1 - p)^n;
- systematic (``_select_pps_sys``): one random start, points one interval
  apart over the cumulated sizes, pi = min(1, n m / total);
- Brewer (``_select_pps_brewer``): certainty units, then Brewer's exact
  draw-by-draw method, pi = n' m / total' over the units left;
- Murphy (``_select_pps_murphy``): two draws, exact pi of the two-draw scheme;
- Rao-Sampford (``_select_pps_rs``): certainty units, then an exact draw
  from Sampford's design (Poisson-rejective), pi = n' m / total' over the
  units left.

Random draws are made with the NumPy generator; the deterministic loops over
the drawn numbers (cumulated sizes, certainty rounds, draw weights, per-stratum
row grouping) run in the compiled core.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np
import numpy.typing as npt

from orvan import _native
from orvan.core.enumerations import PPSMethod
from orvan.core.types import DT, FloatArray, IntArray
from orvan.engine.sampling._hits import hits_with_replacement
from orvan.engine.sampling._strata import draw_by_stratum
from orvan.utils.random_state import RandomState, resolve_random_state

# Sampford draws give up only after this many times their expected number of
# attempts (and never before _RS_MIN_ATTEMPTS): a guard, not a working limit.
_RS_GUARD_FACTOR = 1_000
_RS_MIN_ATTEMPTS = 10_000

_Triple = tuple[npt.NDArray[DT], IntArray, FloatArray]


def _empty(arr: np.ndarray) -> _Triple[Any]:
    return np.empty(0, dtype=arr.dtype), np.empty(0, dtype=np.int64), np.empty(0, dtype=np.float64)


def _take_all(arr: np.ndarray) -> _Triple[Any]:
    N = arr.size
    return arr.copy(), np.ones(N, dtype=np.int64), np.ones(N, dtype=np.float64)


def _check_frame_mos(arr: np.ndarray, mos_arr: np.ndarray, *, shape_word: bool = True) -> int:
    word = "shape " if shape_word else ""
    if arr.ndim != 1:
        raise ValueError(f"'frame' must be 1-D; got {word}{arr.shape}")
    if mos_arr.ndim != 1:
        raise ValueError(f"'mos' must be 1-D; got {word}{mos_arr.shape}")
    N = arr.size
    if mos_arr.size != N:
        raise ValueError(f"Length mismatch: frame={N} vs mos={mos_arr.size}")
    return N


def _frame_and_mos(
    frame: npt.ArrayLike, mos: npt.ArrayLike, *, shape_word: bool = True
) -> tuple[np.ndarray, np.ndarray, int]:
    """The frame and its measures of size as arrays, checked to be one value per
    unit (see `_check_frame_mos`), and the number of units."""
    arr = np.asarray(frame)
    mos_arr = np.asarray(mos, dtype=float)
    return arr, mos_arr, _check_frame_mos(arr, mos_arr, shape_word=shape_word)


def _refuse_negative_n(n: int, message: str = "'n' must be non-negative") -> None:
    if n < 0:
        raise ValueError(message)


def _total(mos_arr: np.ndarray) -> float:
    with np.errstate(over="ignore", invalid="ignore"):
        total = float(np.sum(mos_arr))
    if np.isinf(total) and np.isfinite(mos_arr).all():
        raise ValueError(
            "the sum of the measures of size is not finite: they must be finite numbers whose sum a "
            "double can hold; rescale them (for example divide by 1e6), which changes no probability"
        )
    if not np.isfinite(total) or total <= 0.0:
        raise ValueError("sum(MOS) must be > 0")
    return total


def _check_nonneg(mos_arr: np.ndarray) -> None:
    if (mos_arr < 0).any():
        raise ValueError("All MOS values must be non-negative")


# ---------------------------------------------------------------------------
# Entry point and stratification
# ---------------------------------------------------------------------------


def _select_pps(
    *,
    frame: npt.NDArray[DT] | npt.ArrayLike,
    n: int | Mapping[DT, int],
    mos: npt.NDArray[np.floating] | npt.ArrayLike,
    stratum: npt.NDArray[DT] | npt.ArrayLike | None,
    method: PPSMethod,
    rstate: RandomState = None,
) -> _Triple[Any]:
    """PPS selection of the whole frame, or independently within every stratum."""
    arr = np.asarray(frame)
    mos_arr = np.asarray(mos, dtype=float)
    if stratum is None:
        if not isinstance(n, int):
            raise AssertionError
        return _select_pps_unstratified(method=method, frame=arr, n=n, mos=mos_arr, rstate=rstate)
    return _select_pps_stratified(
        method=method, frame=arr, n=n, mos=mos_arr, stratum=np.asarray(stratum), rstate=rstate
    )


def _select_pps_stratified(
    *,
    frame: npt.NDArray[DT] | npt.ArrayLike,
    n: int | Mapping[DT, int],
    mos: npt.NDArray[np.floating] | npt.ArrayLike,
    stratum: npt.NDArray[DT] | npt.ArrayLike,
    method: PPSMethod,
    rstate: RandomState = None,
) -> _Triple[Any]:
    """One PPS draw per stratum, strata in ascending order, each with its own generator."""
    arr = np.asarray(frame)
    mos_arr = np.asarray(mos, dtype=float)
    strat = np.asarray(stratum)
    if strat.ndim != 1 or strat.shape[0] != arr.shape[0]:
        raise ValueError(f"Length mismatch: frame={arr.shape[0]} vs stratum={strat.size}")
    if mos_arr.shape != arr.shape:
        raise ValueError(f"Length mismatch: frame={arr.size} vs mos={mos_arr.size}")

    def draw(s: Any, positions: np.ndarray, n_s: int, rng: np.random.Generator) -> _Triple[Any]:
        n_s = int(n_s)
        if n_s < 0:
            raise ValueError(f"Sample size for stratum {s!r} must be non-negative")
        return _select_pps_unstratified(method=method, frame=arr[positions], n=n_s, mos=mos_arr[positions], rstate=rng)

    return draw_by_stratum(arr, strat, n, rstate, draw)


def _select_pps_unstratified(
    *,
    method: PPSMethod,
    frame: npt.NDArray[DT] | npt.ArrayLike,
    n: int,
    mos: npt.NDArray[np.floating] | npt.ArrayLike,
    rstate: RandomState = None,
) -> _Triple[Any]:
    """Route a whole-frame draw to the algorithm of ``method`` (members only)."""
    arr = np.asarray(frame)
    mos_arr = np.asarray(mos, dtype=float)
    impl: Callable[..., _Triple[Any]]
    if method is PPSMethod.SYS:
        impl = _select_pps_sys
    elif method is PPSMethod.BREWER:
        impl = _select_pps_brewer
    elif method is PPSMethod.WR:
        impl = _select_pps_wr
    elif method is PPSMethod.RS:
        impl = _select_pps_rs
    elif method is PPSMethod.MURPHY:
        impl = _select_pps_murphy
    else:
        raise ValueError(f"Unknown PPS method: {method!r}")
    return impl(frame=arr, n=n, mos=mos_arr, rstate=rstate)


# ---------------------------------------------------------------------------
# With replacement
# ---------------------------------------------------------------------------


def _select_pps_wr(*, frame: npt.ArrayLike, n: int, mos: npt.ArrayLike, rstate: RandomState = None) -> _Triple[Any]:
    """n independent draws proportional to size; pi_i = 1 - (1 - p_i)^n."""
    arr, mos_arr, N = _frame_and_mos(frame, mos)
    _refuse_negative_n(n)
    if N == 0 or n == 0:
        return _empty(arr)
    _check_nonneg(mos_arr)
    total = _total(mos_arr)
    p0 = np.asarray(mos_arr / total, dtype=np.float64)
    rng = resolve_random_state(rstate)
    hits_full = hits_with_replacement(rng, N, int(n), p=p0)
    mask = hits_full > 0
    pi_full = _native.select_inclusion_probs(np.ascontiguousarray(mos_arr), total, int(n), "wr")
    return arr[mask], hits_full[mask], pi_full[mask]


# ---------------------------------------------------------------------------
# Systematic
# ---------------------------------------------------------------------------


def _select_pps_sys(
    *, frame: npt.ArrayLike, n: int, mos: npt.ArrayLike, rstate: RandomState = None
) -> tuple[npt.NDArray[np.generic], IntArray, FloatArray]:
    """Systematic PPS: one random start, n points one interval (total / n) apart."""
    arr, mos_arr, N = _frame_and_mos(frame, mos)
    _check_nonneg(mos_arr)
    _refuse_negative_n(n, "Sample size must be non-negative")
    if n == 0 or N == 0:
        return _empty(arr)
    total = _total(mos_arr)
    if n >= N:
        return _take_all(arr)
    interval = total / float(n)
    rng = resolve_random_state(rstate)
    start = rng.random() * interval
    mos_c = np.ascontiguousarray(mos_arr)
    hits_full = _native.select_systematic_hits(mos_c, int(n), float(start), float(interval)).view(np.int64)
    mask = hits_full > 0
    pi_full = _native.select_inclusion_probs(mos_c, total, int(n), "sys")
    return arr[mask], hits_full[mask], pi_full[mask]


# ---------------------------------------------------------------------------
# Certainty units shared by Brewer and Rao-Sampford
# ---------------------------------------------------------------------------


def _certainty(mos_arr: np.ndarray, total: float, n: int) -> tuple[np.ndarray, np.ndarray, int]:
    """Certainty units (in rounds), inclusion probabilities and the number of draws left."""
    cert, pi_full, n_left = _native.select_certainty_units(np.ascontiguousarray(mos_arr), total, int(n))
    return np.asarray(cert, dtype=bool), np.asarray(pi_full, dtype=np.float64), int(n_left)


def _check_drawable(cert: np.ndarray, pi_full: np.ndarray, n_left: int) -> None:
    if n_left > 0 and not (pi_full[~cert] > 0).any():
        raise ValueError("Not enough units with positive MOS to select n units")


def _first_certainties(arr: np.ndarray, cert: np.ndarray, n: int) -> _Triple[Any]:
    keep = np.flatnonzero(cert)[:n]
    return arr[keep], np.ones(keep.size, dtype=np.int64), np.ones(keep.size, dtype=np.float64)


# ---------------------------------------------------------------------------
# Brewer
# ---------------------------------------------------------------------------


def _select_pps_brewer(*, frame: npt.ArrayLike, n: int, mos: npt.ArrayLike, rstate: RandomState = None) -> _Triple[Any]:
    """PPS without replacement by Brewer's draw-by-draw method.

    Units whose target n m / total reaches 1 are taken with certainty (in
    rounds, as the sample size and total left change); the other n' units are
    drawn one at a time, draw r choosing unit k with probability proportional
    to pi_k (n' - a - pi_k) / (n' - a - pi_k (n' - r + 1)), a being the sum of
    pi over the units already drawn. Each unit's inclusion probability is
    exactly pi_k = n' m_k / total' (1 for certainty units).
    """
    arr, mos_arr, N = _frame_and_mos(frame, mos)
    _check_nonneg(mos_arr)
    _refuse_negative_n(n)
    if n == 0 or N == 0:
        return _empty(arr)
    if n >= N:
        return _take_all(arr)
    total = _total(mos_arr)
    rng = resolve_random_state(rstate)
    cert, pi_full, n_left = _certainty(mos_arr, total, n)
    if n_left < 0:
        return _first_certainties(arr, cert, int(n))
    _check_drawable(cert, pi_full, n_left)
    hits = cert.astype(np.int64)
    avail = (~cert).astype(np.uint8)
    a = 0.0
    for step in range(1, n_left + 1):
        pick, idx, w = _native.select_brewer_weights(pi_full, avail, n_left, a, step)
        if pick < 0:
            pick = int(rng.choice(idx, p=w))
        hits[pick] = 1
        avail[pick] = 0
        a += float(pi_full[pick])
    mask = hits.astype(bool)
    return arr[mask], hits[mask], pi_full[mask]


# ---------------------------------------------------------------------------
# Murphy
# ---------------------------------------------------------------------------


def _select_pps_murphy(*, frame: npt.ArrayLike, n: int, mos: npt.ArrayLike, rstate: RandomState = None) -> _Triple[Any]:
    """Two units: the first proportional to size, the second among the others."""
    if n != 2:
        raise ValueError("Murphy PPS requires n == 2")
    arr, mos_arr, N = _frame_and_mos(frame, mos)
    if N < 2:
        raise ValueError("Murphy PPS requires at least 2 population units")
    _check_nonneg(mos_arr)
    total = _total(mos_arr)
    p0 = mos_arr / total
    # A share that underflows to 0 (sizes spanning hundreds of orders of
    # magnitude) counts as no size: it can never be drawn.
    if int(np.count_nonzero(p0 > 0)) < 2:
        raise ValueError("Murphy PPS requires at least two units with positive MOS")
    idx = np.arange(N)
    rng = resolve_random_state(rstate)
    first = rng.choice(idx, p=p0)
    rem_idx = idx[idx != first]
    rem_p = p0[rem_idx]
    rem_p = rem_p / rem_p.sum()
    second = rng.choice(rem_idx, p=rem_p)
    hits_full = np.zeros(N, dtype=np.int64)
    hits_full[first] = 1
    hits_full[second] = 1
    mask = hits_full.astype(bool)
    pi_full = _native.select_inclusion_probs(np.ascontiguousarray(mos_arr), total, 2, "murphy")
    return arr[mask], hits_full[mask], np.asarray(pi_full, dtype=np.float64)[mask]


# ---------------------------------------------------------------------------
# Rao-Sampford
# ---------------------------------------------------------------------------


def _sampford_draw(pi: np.ndarray, n: int, rng: np.random.Generator) -> np.ndarray:
    """Positions of an exact draw of n units from Sampford's design over ``pi``.

    ``pi`` holds inclusion probabilities strictly between 0 and 1 summing to n.
    Sampford's design gives sample s the probability proportional to
    (n - sum_s pi) prod_s pi / (1 - pi). It is drawn Poisson-rejectively: every
    unit is taken independently with probability pi (the conditional Poisson
    design given n units is proportional to prod_s pi / (1 - pi)); a draw of
    exactly n units is kept with probability sum_s (1 - pi) / M, M being the
    largest such sum (the n largest values of 1 - pi). The expected number of
    attempts grows like sqrt(sum pi (1 - pi)), so high sampling fractions work.
    """
    q = 1.0 - pi
    best = float(np.sum(np.partition(q, q.size - n)[q.size - n :]))
    spread = float(np.sum(pi * q))
    expected = math.sqrt(2.0 * math.pi * (spread + 1.0)) * best / max(spread, 1e-300)
    cap = max(_RS_MIN_ATTEMPTS, int(min(_RS_GUARD_FACTOR * expected, 1e9)))
    for _ in range(cap):
        take = rng.random(pi.size) < pi
        if int(np.count_nonzero(take)) != n:
            continue
        if rng.random() * best <= float(np.sum(q[take])):
            return np.flatnonzero(take)
    raise RuntimeError(
        f"Rao-Sampford selection found no sample of n'={n} distinct units among N={pi.size} units "
        f"(largest inclusion probability {float(pi.max()):.6g}) in {cap} attempts; use PPSMethod.BREWER"
    )


def _select_pps_rs(*, frame: npt.ArrayLike, n: int, mos: npt.ArrayLike, rstate: RandomState = None) -> _Triple[Any]:
    """PPS without replacement by the Rao-Sampford method.

    Certainty units as in Brewer's method; the other n' units are drawn
    exactly from Sampford's design over pi = n' m / total' (see
    ``_sampford_draw``; one unit proportional to size when n' is 1). Each
    unit's inclusion probability is exactly pi (1 for certainty units).
    """
    arr, mos_arr, N = _frame_and_mos(frame, mos, shape_word=False)
    _refuse_negative_n(n)
    if N == 0 or n == 0:
        return _empty(arr)
    _check_nonneg(mos_arr)
    total = _total(mos_arr)
    cert, pi_full, n_left = _certainty(mos_arr, total, n)
    if n_left < 0:
        return _first_certainties(arr, cert, int(n))
    if n >= N:
        return _take_all(arr)
    _check_drawable(cert, pi_full, n_left)
    rng = resolve_random_state(rstate)
    picks = np.flatnonzero(cert)
    if n_left > 0:
        idx_rem = np.flatnonzero(~cert)
        if n_left == 1:
            mos_rem = mos_arr[idx_rem]
            drawn = np.array([rng.choice(idx_rem, p=mos_rem / mos_rem.sum())])
        else:
            # Units of zero size are never drawn: Sampford runs over the others.
            idx_pos = idx_rem[pi_full[idx_rem] > 0.0]
            drawn = idx_pos[_sampford_draw(pi_full[idx_pos], n_left, rng)]
        picks = np.concatenate((picks, drawn.astype(np.int64)))
    hits_full = np.zeros(N, dtype=np.int64)
    hits_full[picks] = 1
    mask = hits_full.astype(bool)
    return arr[mask], hits_full[mask], pi_full[mask]
