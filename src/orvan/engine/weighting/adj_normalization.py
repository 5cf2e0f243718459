"""Normalisation of a weight vector to a control total, overall or by domain.

The domains' keys and codes come from the package's label coding
(:mod:`orvan.engine.label_codes`: ``key_codes``, ``DomainCodes``).
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

from orvan import _native
from orvan.core.types import ControlsType, DomainScalarMap, Number
from orvan.engine.estimation.taylor_request import code_array
from orvan.engine.label_codes import DomainCodes, key_codes, match_level_keys, refuse_absent_levels


def _group_totals(w: np.ndarray, codes: np.ndarray, n_groups: int) -> np.ndarray:
    """Sum of ``w`` (n or n x C) per group code; length n_groups (or n_groups x C)."""
    if len(codes) != w.shape[0]:
        raise ValueError(f"Weights and domain array differ in length ({w.shape[0]} and {len(codes)}).")
    out = _native.group_sum(
        np.ascontiguousarray(w, dtype=np.float64), code_array(codes, int(n_groups), "domains"), int(n_groups)
    )
    return out[:, 0] if w.ndim == 1 else out


def _safe_factors(targets: np.ndarray, totals: np.ndarray) -> np.ndarray:
    """targets / totals; a zero total gives 1 when its target is 0 and 0 otherwise."""
    with np.errstate(divide="ignore", invalid="ignore"):
        factors: np.ndarray = targets / totals
    zero = totals == 0
    if np.any(zero):
        factors = np.where(zero, np.where(targets == 0, 1.0, 0.0), factors)
    return factors


def _normalize(
    *,
    wgt: np.ndarray,
    control: DomainScalarMap | Number | None = None,
    by_arr: np.ndarray | None = None,
) -> tuple[np.ndarray, Any, Any]:
    """Scale ``wgt`` so that it totals ``control`` (the unit count by default).

    Without ``by_arr`` returns (weights, factor, target); with it, every domain is
    scaled to its own target and the factor and target come back as mappings
    from domain key to float, in ascending key order.
    """
    w = np.asarray(wgt, dtype=np.float64)
    if by_arr is None:
        total = float(w.sum())
        target = float(len(w)) if control is None else float(control)  # type: ignore[arg-type]
        if total == 0:
            factor = 1.0 if target == 0 else 0.0
        else:
            factor = target / total
        return w * factor, factor, target

    keys, codes = key_codes(by_arr)
    n_groups = len(keys)
    totals = _group_totals(w, codes, n_groups)
    targets = _domain_targets(keys, lambda: _domain_counts(by_arr, codes, n_groups), control)
    factors = _safe_factors(targets, totals)
    new_w = _native.scale_by_group(
        np.ascontiguousarray(w), code_array(codes, n_groups, "domains"), np.ascontiguousarray(factors)
    )
    factor_map = {key: float(factors[j]) for j, key in enumerate(keys)}
    target_map = {key: float(targets[j]) for j, key in enumerate(keys)}
    return new_w, factor_map, target_map


def _domain_counts(by_arr: Any, codes: np.ndarray, n_groups: int) -> np.ndarray:
    """Units per domain key."""
    if isinstance(by_arr, DomainCodes):
        return by_arr.counts
    return np.bincount(codes, minlength=n_groups).astype(np.float64)


def _domain_targets(keys: list[Any], counts: Any, control: Any) -> np.ndarray:
    """One target per domain key: the unit count (control none), the control's
    entry (a dict, every domain required and every key a domain of the data, its
    keys matched to the domains by the package's one rule for keys naming levels)
    or the one number for every domain."""
    n_groups = len(keys)
    if control is None:
        return np.asarray(counts(), dtype=np.float64)
    if isinstance(control, dict):
        found = match_level_keys(keys, list(control), "Control totals of the domains")
        if found.unnamed:
            raise KeyError(f"Control mapping is missing key for domain: {found.unnamed[0]}")
        refuse_absent_levels("Control totals of the domains", found.unused)
        return np.array([float(control[k]) for k in found.keys], dtype=np.float64)
    return np.full(n_groups, float(control), dtype=np.float64)


def _scale_columns(
    wgts: list[np.ndarray],
    keys: list[Any],
    codes: np.ndarray,
    targets: np.ndarray,
    *,
    shares: bool = False,
    factors: list[np.ndarray] | None = None,
) -> list[np.ndarray]:
    """Every column scaled so that each domain reaches its target (one row of targets
    for all columns, or with ``shares`` one row of shares of each column's own
    total), in one native call: one pass for the sums and one for the scaling per column.
    ``factors``, when given, receives the columns x domains factors (0 for a
    domain without weight in a column whose target is not 0)."""
    cols = [np.ascontiguousarray(w, dtype=np.float64) for w in wgts]
    for w in cols:
        if w.shape[0] != len(codes):
            raise ValueError(f"Weights and domain array differ in length ({w.shape[0]} and {len(codes)}).")
    t = np.asarray(targets, dtype=np.float64).reshape(1, -1)
    tmat = t if shares else np.repeat(t, len(cols), axis=0)
    out, fac = _native.normalize_columns(
        cols, code_array(codes, len(keys), "domains"), len(keys), np.ascontiguousarray(tmat), shares
    )
    if factors is not None:
        factors.append(np.asarray(fac).reshape(len(cols), len(keys)))
    return list(out)


def _normalize_many(
    wgts: list[np.ndarray], control: DomainScalarMap | Number | None = None, by_arr: Any = None
) -> list[np.ndarray]:
    """:func:`_normalize`'s new weights for several weight columns at once (the
    weight and its replicates), each to the same targets, the domains grouped once."""
    if by_arr is None:
        # The factor of each column from its own total (as _normalize finds it), the
        # columns then scaled together in the native core.
        cols = [np.ascontiguousarray(w, dtype=np.float64) for w in wgts]
        factors = np.empty(len(cols), dtype=np.float64)
        for c, w in enumerate(cols):
            total = float(w.sum())
            target = float(len(w)) if control is None else float(control)  # type: ignore[arg-type]
            factors[c] = (1.0 if target == 0 else 0.0) if total == 0 else target / total
        return list(_native.scale_columns(cols, factors))
    keys, codes = key_codes(by_arr)
    targets = _domain_targets(keys, lambda: _domain_counts(by_arr, codes, len(keys)), control)
    return _scale_columns(wgts, keys, codes, targets)


def _normalize_controls_like(x: ControlsType | None) -> ControlsType | None:
    """Controls or factors per margin: levels as the caller gives them (the
    raking matches them to the data's levels), values as floats; empty margins
    dropped, none when none is left."""
    if x is None:
        return None
    out: dict[str, dict[Any, float]] = {}
    for margin, inner in x.items():
        if not isinstance(inner, Mapping):
            raise TypeError(f"Control mapping for '{margin}' must be a dictionary of (value: control_target).")
        canon: dict[Any, float] = {}
        for level, value in inner.items():
            if isinstance(value, Mapping):
                raise TypeError(f"Invalid nested mapping for margin '{margin}'. Control/factor values must be numeric.")
            canon[level] = float(value)
        if canon:
            out[margin] = canon
    return out or None
