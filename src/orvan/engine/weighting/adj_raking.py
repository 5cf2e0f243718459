"""Raking (iterative proportional fitting) of a weight vector to margin controls.

The sweeps run in the native core; this module prepares the margins (sorted
category keys, unit indices, aligned targets) once per call, prints the
progress lines asked for, returns the run's status (non-convergence becomes a
warning of the caller) and turns per-category factors into control totals.
"""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np

from orvan import _native
from orvan.core.types import DictStrArray, DomainScalarMap, Number
from orvan.engine.estimation.taylor_request import code_array
from orvan.engine.label_codes import DomainCodes, key_codes, match_level_keys, refuse_absent_levels
from orvan.engine.weighting.adj_normalization import _group_totals
from orvan.utils.warn import warn_user


class MarginStruct(NamedTuple):
    """One prepared margin: unit indices into the sorted keys, key count, aligned targets."""

    indices: np.ndarray
    n_groups: int
    targets: np.ndarray


def _level_values(
    name: str, keys: list[Any], given: DomainScalarMap, what: str, missing: str
) -> tuple[list[Any], list[Any]]:
    """The value of ``given`` (controls or factors of margin ``name``) for each
    level of the data, matched by the package's one rule for keys naming levels
    (:func:`~orvan.engine.label_codes.match_level_keys`), and the keys of
    ``given`` that name no level. A level no key names raises ``missing``."""
    found = match_level_keys(keys, list(given), f"{what} of margin '{name}'")
    if found.unnamed:
        raise ValueError(missing.format(key=found.unnamed[0], name=name))
    return [given[k] for k in found.keys], found.unused


def _prepare_margins(n: int, margins: DictStrArray, control: dict[str, DomainScalarMap]) -> list[MarginStruct]:
    """Index every margin's units by its sorted keys and align the control totals."""
    out: list[MarginStruct] = []
    for name, labels in margins.items():
        arr = labels if isinstance(labels, (np.ndarray, DomainCodes)) else np.asarray(labels)
        got = arr.shape[0] if arr.ndim else 0
        if got != n:
            raise ValueError(f"Margin '{name}' length mismatch. Expected {n}, got {got}.")
        keys, indices = key_codes(arr)
        ctrl = control[name]
        values, absent = _level_values(
            name, keys, ctrl, "Control totals", "Control total missing for domain value '{key}' in margin '{name}'."
        )
        targets = np.array([float(v) for v in values], dtype=np.float64)
        refuse_absent_levels(f"Raking margin {name!r}", absent)
        out.append(MarginStruct(indices=indices, n_groups=len(keys), targets=targets))
    return out


_TOTAL_RTOL = 1e-6


def _check_margin_totals(names: list[str], prepared: list[MarginStruct]) -> None:
    """Refuse margins whose control totals (over the categories of the data) add up
    to different population totals: raking cannot meet them all, and its sweeps
    would only meet the last margin."""
    if len(prepared) < 2:
        return
    totals = [float(m.targets.sum()) for m in prepared]
    hi, lo = max(totals), min(totals)
    if hi - lo > _TOTAL_RTOL * max(abs(hi), abs(lo)):
        listed = ", ".join(f"{name!r} {total:.10g}" for name, total in zip(names, totals))
        raise ValueError(
            f"Raking margins disagree on the population total: {listed}. The control totals "
            "of every margin must add up to the same total."
        )


def _check_raking_convergence(*, current_wgts: np.ndarray, prev_weights: np.ndarray, tol: float) -> tuple[bool, float]:
    """(largest relative change < tol, largest relative change) between two weight
    vectors: |w - w_prev| / |w_prev|, 0 for a weight that stays 0 (free of scale)."""
    cur = np.asarray(current_wgts, dtype=np.float64)
    prev = np.asarray(prev_weights, dtype=np.float64)
    diff = np.abs(cur - prev)
    with np.errstate(divide="ignore", invalid="ignore"):
        change = np.where(diff == 0, 0.0, diff / np.abs(prev))
    rel = float(np.max(change))
    return bool(rel < tol), rel


def _check_raking_bounds(
    *,
    raked_wgts: np.ndarray,
    initial_wgts: np.ndarray,
    ll_bound: Number | None,
    up_bound: Number | None,
) -> bool:
    """True when every ratio raked / initial (initial != 0) lies within the bounds."""
    if ll_bound is None and up_bound is None:
        return True
    raked = np.asarray(raked_wgts, dtype=np.float64)
    initial = np.asarray(initial_wgts, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        keep = initial != 0
        if not np.any(keep):
            return True
        ratios = raked[keep] / initial[keep]
        if ll_bound is not None and np.min(ratios) < float(ll_bound):
            return False
        if up_bound is not None and np.max(ratios) > float(up_bound):
            return False
    return True


class RakeResult(NamedTuple):
    """Raked weights with the run's status: sweeps run, convergence, largest
    relative change of the last sweep (NaN when no sweep ran)."""

    weights: np.ndarray
    iterations: int
    converged: bool
    max_rel: float
    margin_sums: np.ndarray | None = None


_MARGIN_RTOL = 1e-6
# A control of 0 is met up to the rounding of its margin's sums: this share of
# the margin's total.
_ZERO_RTOL = 2.0**-40


def _margin_misses(prepared: list[MarginStruct], result: RakeResult, tol: float) -> list[tuple[int, int]]:
    """(margin, group) of every level whose raked total misses its control by more
    than max(1e-6, tol) of the control (of 2^-40 of the margin's total for a
    control of 0): relative, at any scale of the weights. A raking that converged
    to ``tol`` leaves each margin within about ``tol`` of its controls; a level
    whose units all weigh 0, or margins that cannot be met together, miss by far
    more."""
    if result.margin_sums is None:
        return []
    rtol = max(_MARGIN_RTOL, float(tol))
    out: list[tuple[int, int]] = []
    start = 0
    for m, margin in enumerate(prepared):
        reached = result.margin_sums[start : start + margin.n_groups]
        asked = margin.targets
        allowed = np.where(asked == 0, _ZERO_RTOL * float(np.abs(asked).sum()), rtol * np.abs(asked))
        miss = ~(np.abs(reached - asked) <= allowed)
        out.extend((m, int(j)) for j in np.flatnonzero(miss))
        start += margin.n_groups
    return out


def _describe_margin_misses(
    names: list[str],
    margins: DictStrArray,
    prepared: list[MarginStruct],
    result: RakeResult,
    misses: list[tuple[int, int]],
) -> list[str]:
    """ "margin 'a' level 'z': control 20, reached 0" for each miss."""
    keys_of: dict[int, list[Any]] = {}
    offsets = np.concatenate([[0], np.cumsum([m.n_groups for m in prepared])]).astype(np.int64)
    assert result.margin_sums is not None
    out = []
    for m, j in misses:
        if m not in keys_of:
            labels = margins[names[m]]
            arr = labels if isinstance(labels, (np.ndarray, DomainCodes)) else np.asarray(labels)
            keys_of[m] = list(key_codes(arr)[0])
        reached = float(result.margin_sums[offsets[m] + j])
        asked = float(prepared[m].targets[j])
        out.append(f"margin {names[m]!r} level {keys_of[m][j]!r}: control {asked:.10g}, reached {reached:.10g}")
    return out


def _pack_margins(n: int, prepared: list[MarginStruct]) -> tuple[list[np.ndarray], np.ndarray, np.ndarray]:
    """The prepared margins as the native core reads them: one array of n int32
    codes per margin (the margins' own codes, not copied), group counts and the
    targets one margin after the other."""
    codes = [code_array(m.indices, m.n_groups, "levels of a margin") for m in prepared]
    for c in codes:
        if c.shape[0] != n:
            raise ValueError(f"Margin codes length mismatch. Expected {n}, got {c.shape[0]}.")
    if prepared:
        targets = np.ascontiguousarray(np.concatenate([m.targets for m in prepared]), dtype=np.float64)
    else:
        targets = np.zeros(0, dtype=np.float64)
    n_groups = np.array([m.n_groups for m in prepared], dtype=np.int64)
    return codes, n_groups, targets


def _rake_prepared(
    *,
    wgt: np.ndarray,
    packed: tuple[list[np.ndarray], np.ndarray, np.ndarray],
    ll_bound: Number | None = None,
    up_bound: Number | None = None,
    tol: float = 0.0001,
    max_iter: int = 100,
    display_iter: bool = False,
) -> RakeResult:
    """One raking run over margins prepared (and packed) once: the caller reuses
    them for every weight column. Ratio bounds are tested on the final weights;
    a ratio outside them raises ValueError."""
    w0 = np.ascontiguousarray(wgt, dtype=np.float64)
    n = w0.shape[0]
    if n == 0 and int(max_iter) > 0:
        raise ValueError("Cannot rake an empty weight vector.")
    codes, n_groups, targets = packed
    has_bounds = ll_bound is not None or up_bound is not None
    out, iterations, converged, bounds_ok, max_rel, sums = _native.rake_weights(
        w0,
        codes,
        n_groups,
        targets,
        float(tol),
        max(int(max_iter), 0),
        float(ll_bound) if ll_bound is not None else None,
        float(up_bound) if up_bound is not None else None,
    )
    if display_iter:
        for i in range(len(max_rel)):
            print(f"  Iteration {i + 1}: Max Rel Diff = {float(max_rel[i]):.6g}")
    if has_bounds and not bounds_ok:
        if display_iter:
            print(f"Iteration {iterations}: Bounds exceeded.")
        raise ValueError("Raking failed: Weight ratios exceeded specified bounds. Check `ll_bound` and `up_bound`.")
    last = float(max_rel[-1]) if len(max_rel) else float("nan")
    return RakeResult(out, int(iterations), bool(converged), last, sums)


def _rake_prepared_many(
    *,
    wgts: list[np.ndarray],
    packed: tuple[list[np.ndarray], np.ndarray, np.ndarray],
    ll_bound: Number | None = None,
    up_bound: Number | None = None,
    tol: float = 0.0001,
    max_iter: int = 100,
    display_iter: bool = False,
    names: list[str] | None = None,
) -> list[RakeResult]:
    """:func:`_rake_prepared` of several weight columns (the weight, then its
    replicates) over the same prepared margins in one native call, the columns
    shared among threads; each column's result is that of its own run. The
    progress lines are those of the first column; ratio bounds are tested on
    every column's final weights, the first column first, and a failure names
    the column (``names``, one per column) and its range of ratios."""
    cols = [np.ascontiguousarray(w, dtype=np.float64) for w in wgts]
    if not cols:
        return []
    n = cols[0].shape[0]
    if n == 0 and int(max_iter) > 0:
        raise ValueError("Cannot rake an empty weight vector.")
    codes, n_groups, targets = packed
    has_bounds = ll_bound is not None or up_bound is not None
    runs = _native.rake_columns(
        cols,
        codes,
        n_groups,
        targets,
        float(tol),
        max(int(max_iter), 0),
        float(ll_bound) if ll_bound is not None else None,
        float(up_bound) if up_bound is not None else None,
    )
    results = []
    for c, (out, iterations, converged, bounds_ok, max_rel, sums) in enumerate(runs):
        if display_iter and c == 0:
            for i in range(len(max_rel)):
                print(f"  Iteration {i + 1}: Max Rel Diff = {float(max_rel[i]):.6g}")
        if has_bounds and not bounds_ok:
            if display_iter and c == 0:
                print(f"Iteration {iterations}: Bounds exceeded.")
            what = "" if names is None else f" of {names[c]}"
            raise ValueError(
                f"Raking failed: the weight ratios{what} range over {_ratio_range(out, cols[c])}, outside the "
                f"bounds [{_bound_text(ll_bound)}, {_bound_text(up_bound)}]. Check `ll_bound` and `up_bound`."
            )
        last = float(max_rel[-1]) if len(max_rel) else float("nan")
        results.append(RakeResult(out, int(iterations), bool(converged), last, sums))
    return results


def _bound_text(bound: Number | None) -> str:
    return "none" if bound is None else f"{float(bound):g}"


def _ratio_range(raked: np.ndarray, initial: np.ndarray) -> str:
    """'[lo, hi]' of the ratios raked / initial over the units whose initial weight is not 0."""
    keep = initial != 0
    with np.errstate(divide="ignore", invalid="ignore"):
        ratios = raked[keep] / initial[keep]
    if ratios.size == 0:
        return "[]"
    return f"[{float(np.min(ratios)):.6g}, {float(np.max(ratios)):.6g}]"


def _not_converged_text(iterations: int, max_rel: float, tol: float) -> str:
    if iterations == 0:
        return "Raking did not converge: no sweep ran (max_iter is 0)."
    return (
        f"Raking did not converge after {iterations} sweep{'s' if iterations != 1 else ''}: the largest "
        f"relative change of a weight in the last sweep is {max_rel:.6g} (tolerance {tol:g})."
    )


def _rake(
    *,
    wgt: np.ndarray,
    margins: DictStrArray,
    control: dict[str, DomainScalarMap],
    ll_bound: Number | None = None,
    up_bound: Number | None = None,
    tol: float = 0.0001,
    max_iter: int = 100,
    display_iter: bool = False,
) -> np.ndarray:
    """Raked weights: sweeps over the margins until the largest relative change of a
    weight in one sweep is below ``tol`` or ``max_iter`` sweeps have run.

    Margins whose control totals disagree are refused before any sweep. The
    ratio bounds are tested on the final weights, never enforced: a ratio
    outside them raises ValueError. Non-convergence issues a RuntimeWarning.
    """
    w0 = np.ascontiguousarray(wgt, dtype=np.float64)
    n = w0.shape[0]
    prepared = _prepare_margins(n, margins, control)
    _check_margin_totals(list(margins), prepared)
    res = _rake_prepared(
        wgt=w0,
        packed=_pack_margins(n, prepared),
        ll_bound=ll_bound,
        up_bound=up_bound,
        tol=tol,
        max_iter=max_iter,
        display_iter=display_iter,
    )
    if not res.converged:
        warn_user(_not_converged_text(res.iterations, res.max_rel, float(tol)), RuntimeWarning)
    return res.weights


def _calculate_controls_from_factors(
    *,
    wgts: np.ndarray,
    margins: DictStrArray,
    factors: dict[str, DomainScalarMap],
) -> dict[str, dict[Any, float]]:
    """Control totals from factors: each category's weighted total times its factor,
    a margin's controls scaled to add up to the total weight."""
    w = np.asarray(wgts, dtype=np.float64)
    total = float(w.sum())
    if total <= 0:
        raise ValueError("Initial sum of weights must be positive for factor calculation.")
    out: dict[str, dict[Any, float]] = {}
    for name, labels in margins.items():
        if name not in factors:
            raise ValueError(f"Missing factors for margin '{name}'.")
        fmap = factors[name]
        arr = labels if isinstance(labels, (np.ndarray, DomainCodes)) else np.asarray(labels)
        keys, indices = key_codes(arr)
        shares = _group_totals(w, indices, len(keys)) / total
        raw = np.empty(len(keys), dtype=np.float64)
        found, _ = _level_values(name, keys, fmap, "Factors", "Factor missing for category '{key}' in margin '{name}'.")
        for j, key in enumerate(keys):
            f = float(found[j])
            if f < 0:
                raise ValueError(f"Invalid factor {f} for category '{key}'.")
            raw[j] = total * shares[j] * f
        s = float(raw.sum())
        if s > 0 and s != total:
            raw = raw * (total / s)
        # keyed by the levels as the data write them: distinct levels keep their own totals
        out[name] = {key: float(raw[j]) for j, key in enumerate(keys)}
    return out
