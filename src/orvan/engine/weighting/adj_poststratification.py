"""Post-stratification of a weight vector to control totals or factors."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

from orvan import _native
from orvan.core.types import Category, DomainScalarMap, Number
from orvan.engine.label_codes import DomainCodes, key_codes, match_level_keys, plain_value, rows_as_tuples, sort_keys
from orvan.engine.weighting.adj_normalization import _domain_targets, _normalize, _scale_columns


def _get_unique_keys_efficient(arr: np.ndarray) -> set[Category | tuple[Any, ...]]:
    """The set of post-stratum keys of a domain array (rows as tuples when 2-D)."""
    if isinstance(arr, DomainCodes):
        return set(arr.keys)
    a = arr if isinstance(arr, np.ndarray) else np.asarray(arr)
    if a.ndim > 1:
        if a.dtype != object:
            return {tuple(plain_value(v) for v in row) for row in np.unique(a, axis=0)}
        a = rows_as_tuples(a)
    try:
        uniq = np.unique(a)
    except TypeError:
        return {plain_value(v) for v in a.tolist()}
    return {plain_value(v) for v in uniq.tolist()}


def _keyed_by_post_strata(by_arr: Any, control: Mapping[Any, Any], keys: list[Any] | None = None) -> dict[Any, Any]:
    """The controls (or factors) keyed by the post-strata of the data, their keys
    matched to the post-strata by the package's one rule for keys naming levels;
    every post-stratum needs a key and every key a post-stratum."""
    levels = sort_keys(list(_get_unique_keys_efficient(by_arr))) if keys is None else keys
    found = match_level_keys(levels, list(control), "Post-stratum totals")
    if found.unnamed or found.unused:
        lines = []
        if found.unused:
            lines.append(f"Keys in control but missing in data: {sort_keys(found.unused)}")
        if found.unnamed:
            lines.append(f"Keys in data but missing in control: {sort_keys(found.unnamed)}")
        raise ValueError("Domain mismatch in post-stratification.\n" + "\n".join(lines))
    return {level: control[k] for level, k in zip(levels, found.keys)}


def _is_real(x: Any) -> bool:
    return isinstance(x, (int, float, np.integer, np.floating))


def _poststratify(
    *,
    wgt: np.ndarray,
    control: DomainScalarMap | Number | None,
    factor: DomainScalarMap | Number | None,
    by_arr: np.ndarray | None,
) -> np.ndarray:
    """Post-stratified weights: every post-stratum (or the whole vector) scaled to its target.

    A factor is a share of the current total of all weights; it is used only
    when no control is given. A control mapping must name exactly the
    post-strata of the data.
    """
    if control is None and factor is not None:
        total = float(np.sum(np.asarray(wgt, dtype=np.float64)))
        if _is_real(factor):
            if by_arr is not None:
                # One factor for every post-stratum would give each of them factor x the
                # whole total, multiplying the population by the number of post-strata.
                raise ValueError(
                    "A single factor cannot be used with post-strata (`by`): give one factor per "
                    "post-stratum as a mapping, or leave out `by`."
                )
            control = total * float(factor)  # type: ignore[arg-type]
        elif isinstance(factor, Mapping):
            if by_arr is None:
                raise ValueError("Cannot use a factor dictionary without a domain ('by_arr').")
            control = {k: total * float(v) for k, v in factor.items()}
        else:
            raise TypeError("factor must be a mapping or a real number.")

    if isinstance(control, Mapping):
        if by_arr is None:
            raise ValueError("Control dictionary provided but no domain array ('by_arr').")
        control = _keyed_by_post_strata(by_arr, control)

    new_w, _, _ = _normalize(wgt=wgt, control=control, by_arr=by_arr)
    return new_w


def _poststratify_many(
    wgts: list[np.ndarray],
    control: DomainScalarMap | Number | None,
    factor: DomainScalarMap | Number | None,
    by_arr: Any,
) -> list[np.ndarray]:
    """:func:`_poststratify` for several weight columns at once (the weight and its
    replicates), the post-strata grouped once. Factors give each column targets
    from its own total."""
    return _poststratify_many_detail(wgts, control, factor, by_arr)[0]


def _poststratify_many_detail(
    wgts: list[np.ndarray],
    control: DomainScalarMap | Number | None,
    factor: DomainScalarMap | Number | None,
    by_arr: Any,
) -> tuple[list[np.ndarray], list[tuple[int, Any]]]:
    """:func:`_poststratify_many`, and the (column index, post-stratum key) of
    every post-stratum that a column cannot bring to its target: the column
    holds no weight there (say a replicate that dropped every unit of the
    post-stratum), so its weights there stay 0. The key is None without ``by``."""
    factors: list[np.ndarray] = []
    if by_arr is None:
        if isinstance(control, Mapping) or (control is None and not _is_real(factor)):
            # Refused by the one-column kernel, with its message.
            return [_poststratify(wgt=w, control=control, factor=factor, by_arr=None) for w in wgts], []
        # Each column's factor as the one-column kernel finds it, the columns then
        # scaled together in the native core.
        cols = [np.ascontiguousarray(w, dtype=np.float64) for w in wgts]
        scale = np.empty(len(cols), dtype=np.float64)
        missed: list[tuple[int, Any]] = []
        for c, w in enumerate(cols):
            total = float(w.sum())
            target = total * float(factor) if control is None else float(control)  # type: ignore[arg-type]
            scale[c] = (1.0 if target == 0 else 0.0) if total == 0 else target / total
            if total == 0 and target != 0:
                missed.append((c, None))
        return list(_native.scale_columns(cols, scale)), missed
    keys, codes = key_codes(by_arr)
    if control is None and factor is not None:
        if _is_real(factor):
            raise ValueError(
                "A single factor cannot be used with post-strata (`by`): give one factor per "
                "post-stratum as a mapping, or leave out `by`."
            )
        if not isinstance(factor, Mapping):
            raise TypeError("factor must be a mapping or a real number.")
        keyed = _keyed_by_post_strata(by_arr, factor, keys)
        shares = np.array([float(keyed[k]) for k in keys], dtype=np.float64)
        out = _scale_columns(wgts, keys, codes, shares, shares=True, factors=factors)
    else:
        if isinstance(control, Mapping):
            control = _keyed_by_post_strata(by_arr, control, keys)
        counts = lambda: np.bincount(codes, minlength=len(keys))  # noqa: E731
        out = _scale_columns(wgts, keys, codes, _domain_targets(keys, counts, control), factors=factors)
    # the targets are above 0: a factor of 0 is a post-stratum without weight in that column
    cols_at, cells_at = np.nonzero(factors[0] == 0)
    return out, [(int(c), keys[int(k)]) for c, k in zip(cols_at.tolist(), cells_at.tolist())]
