"""Replicate coefficients per primary sampling unit: BRR (with Fay's coefficient),
the delete-one jackknife and the rescaled bootstrap.

Every kernel returns a float matrix with one row per PSU (strata ascending, PSUs
ascending within a stratum) and one column per replicate; the entries are the
factors applied to the PSU's weight in that replicate.
"""

from __future__ import annotations

from typing import TypeAlias

import numpy as np
import numpy.typing as npt

from orvan import _native
from orvan.core.types import CODE_DTYPE
from orvan.engine.estimation.taylor_request import refuse_code_count
from orvan.utils.hadamard import hadamard, next_hadamard_order
from orvan.utils.random_state import RandomState, resolve_random_state, spawn_child_rngs

FloatArr: TypeAlias = npt.NDArray[np.float64]

_MIN_BRR_REPS = 4


# ---------------------------------------------------------------------------
# Balanced repeated replication
# ---------------------------------------------------------------------------


def _brr_nb_reps(*, n_reps: int | None, psu: np.ndarray, stratum: np.ndarray | None = None) -> int:
    """Number of BRR replicates: above the number of strata, and an order for which a
    Hadamard matrix exists (4 to 28 in steps of 4, then powers of two)."""
    psu = np.asarray(psu)
    if stratum is None:
        n_psus = len(np.unique(psu))
        n_strata = (n_psus + 1) // 2
    else:
        stratum = np.asarray(stratum)
        if stratum.shape[0] != psu.shape[0]:
            raise ValueError(f"stratum and psu differ in length ({stratum.shape[0]} and {psu.shape[0]}).")
        n_strata = len(np.unique(stratum))
        pairs = {(s, p) for s, p in zip(stratum.tolist(), psu.tolist())}
        if len(pairs) != 2 * n_strata:
            raise AssertionError("BRR requires a paired design: Number of PSUs must be twice the number of strata.")
    if n_reps is None:
        reps = 4 * (n_strata // 4 + 1)
    else:
        reps = int(n_reps)
        if reps <= n_strata:
            reps = n_strata + 1
    return max(_MIN_BRR_REPS, next_hadamard_order(reps))


def _brr_replicates(*, n_reps: int, n_strata: int, fay_coef: float) -> FloatArr:
    """BRR coefficients (2 * n_strata x n_reps): stratum h uses column h + 1 of the
    normalised Hadamard matrix (the all-plus first column is skipped); a plus sign
    gives its first PSU rho and its second 2 - rho, a minus sign the reverse."""
    rho = float(fay_coef)
    if not (0.0 <= rho < 1.0):
        raise ValueError("Fay coefficient must be in [0, 1).")
    h = np.asarray(hadamard(int(n_reps)), dtype=np.float64)
    n_strata = int(n_strata)
    if n_strata >= h.shape[1]:
        raise ValueError(f"n_reps ({n_reps}) must exceed the number of strata ({n_strata}).")
    # Make sure the first column is all plus, so that every used column is balanced.
    h = h * np.where(h[:, :1] < 0, -1.0, 1.0)
    signs = h[:, 1 : n_strata + 1] == 1.0
    first = np.where(signs, rho, 2.0 - rho)
    second = np.where(signs, 2.0 - rho, rho)
    out = np.empty((h.shape[0], 2 * n_strata), dtype=np.float64)
    out[:, 0::2] = first
    out[:, 1::2] = second
    return np.ascontiguousarray(out.T)


# ---------------------------------------------------------------------------
# Jackknife
# ---------------------------------------------------------------------------


def _jkn_psus_replicates(*, n_psus: int) -> FloatArr:
    """Delete-one jackknife block: 0 on the diagonal, n / (n - 1) elsewhere."""
    if n_psus <= 1:
        raise ValueError("JK requires at least 2 PSUs for variance calculation.")
    scale = float(n_psus) / (float(n_psus) - 1.0)
    return scale * (np.ones((n_psus, n_psus), dtype=np.float64) - np.eye(n_psus, dtype=np.float64))


def _jkn_replicates(*, n_reps: int, psu: np.ndarray, stratum: np.ndarray | None) -> FloatArr:
    """Jackknife coefficients (N x N, N PSUs): one replicate per PSU.

    In the replicate that drops a PSU of stratum s, the other PSUs of s get
    n_s / (n_s - 1) and the PSUs of every other stratum keep their weight (1).
    """
    psu = np.asarray(psu)
    if stratum is None:
        n = len(np.unique(psu))
        if n != n_reps:
            raise ValueError(
                "For unstratified JK, n_reps must equal the number of PSUs or the design must be "
                "explicitly specified as stratified."
            )
        return _jkn_psus_replicates(n_psus=n)
    stratum = np.asarray(stratum)
    if stratum.shape[0] != psu.shape[0]:
        raise ValueError(f"stratum and psu differ in length ({stratum.shape[0]} and {psu.shape[0]}).")
    blocks = []
    for s in np.unique(stratum):
        n_s = len(np.unique(psu[stratum == s]))
        if n_s <= 1:
            raise ValueError(
                f"Jackknife requires at least 2 PSUs per stratum. Stratum {s.item() if isinstance(s, np.generic) else s!r} "
                f"has only {n_s}."
            )
        blocks.append(_jkn_psus_replicates(n_psus=n_s))
    total = sum(b.shape[0] for b in blocks)
    if total != n_reps:
        raise ValueError(
            f"Total number of PSUs ({total}) does not match expected replicates ({n_reps}). Check PSU definitions."
        )
    out = np.ones((total, total), dtype=np.float64)
    start = 0
    for b in blocks:
        stop = start + b.shape[0]
        out[start:stop, start:stop] = b
        start = stop
    return out


# ---------------------------------------------------------------------------
# Bootstrap
# ---------------------------------------------------------------------------


def _boot_psus_replicates(
    *,
    n_psus: int,
    n_reps: int,
    samp_rate: float = 0,
    size_gap: int = 1,
    rstate: RandomState = None,
) -> FloatArr:
    """Rescaled bootstrap coefficients (n_psus x n_reps): (1 - l) + l * n/m * count,
    m = n_psus - size_gap PSUs drawn with replacement per replicate,
    l = sqrt((1 - samp_rate) * m / (n_psus - 1))."""
    if n_psus <= size_gap:
        raise ValueError(
            f"The bootstrap needs more PSUs than size_gap ({size_gap}) in every stratum; one has {n_psus}."
        )
    rng = resolve_random_state(rstate)
    m = int(n_psus) - int(size_gap)
    refuse_code_count(int(n_psus), "PSUs")
    idx = np.arange(n_psus, dtype=CODE_DTYPE)
    draws = rng.choice(idx, size=(int(n_reps), m), replace=True)
    counts = _native.boot_counts(np.ascontiguousarray(draws), int(n_psus))
    denom = n_psus - 1.0
    if denom == 0:
        raise ZeroDivisionError("float division by zero")
    ratio = (1.0 - float(samp_rate)) * m / denom
    if ratio < 0:
        raise ValueError("math domain error")
    lam = float(np.sqrt(ratio))
    return (1.0 - lam) + lam * (n_psus / m) * counts


def _boot_replicates(
    *,
    n_reps: int,
    psu: np.ndarray,
    stratum: np.ndarray | None,
    samp_rate: float = 0,
    size_gap: int = 1,
    rstate: RandomState = None,
) -> FloatArr:
    """Rescaled bootstrap coefficients for a design: PSUs resampled within each stratum,
    one child generator per stratum (the parent generator is read, not advanced)."""
    psu = np.asarray(psu)
    if stratum is None:
        n = len(np.unique(psu))
        return _boot_psus_replicates(n_psus=n, n_reps=n_reps, samp_rate=samp_rate, size_gap=size_gap, rstate=rstate)
    stratum = np.asarray(stratum)
    if stratum.shape[0] != psu.shape[0]:
        raise ValueError(f"stratum and psu differ in length ({stratum.shape[0]} and {psu.shape[0]}).")
    strata = np.unique(stratum)
    if len(strata) == 0:
        return np.zeros((0, int(n_reps)), dtype=np.float64)
    parent = resolve_random_state(rstate)
    keys = [s.item() if isinstance(s, np.generic) else s for s in strata]
    children = spawn_child_rngs(parent, keys)
    blocks = []
    for s, key in zip(strata, keys):
        n_s = len(np.unique(psu[stratum == s]))
        blocks.append(
            _boot_psus_replicates(
                n_psus=n_s, n_reps=n_reps, samp_rate=samp_rate, size_gap=size_gap, rstate=children[key]
            )
        )
    return np.vstack(blocks)
