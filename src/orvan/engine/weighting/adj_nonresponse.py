"""Nonresponse adjustment of weights within adjustment classes.

Within each class the weight of units of unknown eligibility ("uk") moves to
the units of known status and the weight of nonrespondents ("nr") moves to
the respondents ("rr"); ineligible units ("in") keep theirs (enlarged by the
unknowns' share when ``unknown_to_inelig`` is set). One weight vector or an
n x C matrix of weight vectors is adjusted in one pass.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import polars as pl

from orvan import _native
from orvan.core.types import CODE_DTYPE, DomainScalarMap
from orvan.engine.estimation.taylor_request import code_array, refuse_code_count
from orvan.engine.label_codes import key_codes

_STATUSES = ("rr", "nr", "in", "uk")
_PLACEHOLDER = " "
_TINY = 1e-10


def _equal_to(raw: np.ndarray, value: Any) -> np.ndarray:
    """Element-wise ``raw == value`` as a boolean array, whatever the element types."""
    try:
        res = raw == value
    except Exception:  # pragma: no cover  # noqa: BLE001 - exotic element types that do not compare
        res = None
    if res is None or np.ndim(res) == 0:
        return np.fromiter((bool(x == value) for x in raw.tolist()), dtype=bool, count=len(raw))
    return np.asarray(res, dtype=bool)


def _codes_of(value: Any) -> list[Any]:
    """The raw codes that one mapping entry stands for: a list, tuple or set of codes
    (matched by membership), or one code."""
    if isinstance(value, (list, tuple, set, frozenset, np.ndarray)):
        return list(value)
    return [value]


def _value_counts_text(values: np.ndarray) -> str:
    """'3 (1 row), None (2 rows)': the distinct values with their row counts, most
    frequent first."""
    series = pl.Series("v", values, strict=False) if values.dtype == object else pl.Series("v", values)
    rows = series.value_counts(sort=True).rows()
    rows.sort(key=lambda r: (-int(r[1]), repr(r[0])))
    parts = []
    for value, count in rows[:10]:
        parts.append(f"{value!r} ({int(count)} row{'s' if int(count) != 1 else ''})")
    if len(rows) > 10:
        parts.append(f"and {len(rows) - 10} more")
    return ", ".join(parts)


def _response(resp_status: Any, resp_mapping: DomainScalarMap | None) -> np.ndarray:
    """Standard statuses ("rr", "nr", "in", "uk") as text, one per unit.

    Without a mapping the statuses must already be the standard codes. With one,
    each entry maps a standard code to one raw code or to a list, tuple or set of
    raw codes (matched by membership); a later entry overrides an earlier one.
    A status that is neither (null included) is refused with ValueError: its
    weight would otherwise leave the sample without a word.
    """
    raw = resp_status if isinstance(resp_status, np.ndarray) else np.asarray(resp_status, dtype=object)
    if resp_mapping is None:
        out = np.full(len(raw), _PLACEHOLDER, dtype="<U2")
        for code in _STATUSES:
            out[_equal_to(raw, code)] = code
    else:
        if "rr" not in resp_mapping:
            raise ValueError("The response dictionary must contain the key 'rr'!")
        out = np.full(len(raw), _PLACEHOLDER, dtype="<U2")
        for status, value in resp_mapping.items():
            if status in _STATUSES:
                hit = np.zeros(len(raw), dtype=bool)
                for one in _codes_of(value):
                    hit |= _equal_to(raw, one)
                out[hit] = status
    unmatched = out == _PLACEHOLDER
    if np.any(unmatched):
        listed = _value_counts_text(raw[unmatched])
        if resp_mapping is None:
            raise ValueError(
                "Response statuses must be the standard codes 'rr', 'nr', 'in' or 'uk'; found "
                f"{listed}. Pass `resp_mapping` to map the standard codes to the codes the data use, "
                "or fill these statuses."
            )
        raise ValueError(
            f"Response statuses not matched by `resp_mapping`: {listed}. Map them in "
            "`resp_mapping` (a code or a list of codes per standard status), or fill these statuses."
        )
    return out


def _sum_by_group(values: np.ndarray, group_ids: np.ndarray, n_groups: int) -> np.ndarray:
    """Per-class sums of ``values`` (n, or n x m): length n_groups, or n_groups x m."""
    v = np.ascontiguousarray(values, dtype=np.float64)
    codes = code_array(group_ids, int(n_groups), "adjustment classes")
    if v.shape[0] != codes.shape[0]:
        raise ValueError(f"values and group_ids differ in length ({v.shape[0]} and {codes.shape[0]}).")
    out = _native.group_sum(v, codes, int(n_groups))
    return out[:, 0] if v.ndim == 1 else out


def _safe_div_arr(num: np.ndarray, den: np.ndarray) -> np.ndarray:
    """num / den; a zero divisor becomes 1e-10, and 0 / 0 gives 1 (nothing to move,
    so the weights, all 0, stay as they are)."""
    num = np.asarray(num, dtype=np.float64)
    den = np.asarray(den, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        out = num / np.where(den == 0, _TINY, den)
    return np.where((den == 0) & (num == 0), 1.0, out)


def _adjust_nr_detail(
    *,
    wgts: np.ndarray,
    adj_class: np.ndarray | None,
    resp_status: np.ndarray,
    resp_mapping: DomainScalarMap | None = None,
    unknown_to_inelig: bool = True,
) -> tuple[np.ndarray, list[Any], np.ndarray]:
    """Adjusted weights (n x C), the class keys in ascending order, and the weight
    per class and column (G x C) that no unit of the class can receive: the
    nonrespondents' weight in a class without respondents, and the unknowns' weight
    in a class without a unit of known status (without respondents when the
    unknowns go to the respondents alone)."""
    w = np.asarray(wgts, dtype=np.float64)
    if w.ndim == 1:
        w = w.reshape(-1, 1)
    status = _response(resp_status, resp_mapping)
    if len(status) != w.shape[0]:
        raise ValueError(f"resp_status has {len(status)} entries; the weights have {w.shape[0]} rows.")
    rr = status == "rr"
    if len(rr) and not rr.any():
        raise ValueError("No unit is a respondent ('rr'): no unit is left to carry the weight.")
    inel = status == "in"

    if adj_class is None:
        keys: list[Any] = [None]
        codes = np.zeros(w.shape[0], dtype=CODE_DTYPE)
        n_groups = 1
    else:
        keys, codes = key_codes(adj_class)
        if len(codes) != w.shape[0]:
            raise ValueError(f"adj_class has {len(codes)} entries; the weights have {w.shape[0]} rows.")
        n_groups = len(keys)
    n_cols = w.shape[1]

    # One grouped pass: group = class * 4 + status (rr, nr, in, uk), as int32 codes.
    refuse_code_count(n_groups * 4, "adjustment classes x response statuses")
    st_code = np.zeros(len(status), dtype=CODE_DTYPE)
    for j, code in enumerate(_STATUSES):
        st_code[status == code] = j
    sums = _sum_by_group(w, codes * 4 + st_code, n_groups * 4).reshape(n_groups, 4, n_cols)
    rr_t, nr_t, in_t, uk_t = (sums[:, j, :] for j in range(4))

    f_in = np.ones((n_groups, n_cols))
    if unknown_to_inelig:
        known = in_t + rr_t + nr_t
        a_uk = _safe_div_arr(known + uk_t, known)
        a_rr = _safe_div_arr(rr_t + nr_t, rr_t)
        f_rr = a_rr * a_uk
        f_in = a_uk
        lost = np.where(known == 0, uk_t, 0.0) + np.where(rr_t == 0, nr_t * a_uk, 0.0)
    else:
        f_rr = _safe_div_arr(rr_t + nr_t + uk_t, rr_t)
        lost = np.where(rr_t == 0, nr_t + uk_t, 0.0)

    out = np.zeros_like(w)
    out[rr] = w[rr] * f_rr[codes[rr]]
    if inel.any():
        out[inel] = w[inel] * f_in[codes[inel]]
    return out, keys, lost


def _lost_classes_text(keys: list[Any], lost: np.ndarray) -> str:
    """'A' (3.0), 'C' (1.5): the classes that lose weight, with the largest loss."""
    worst = np.max(np.abs(lost), axis=1)
    parts = []
    for j in np.flatnonzero(worst > 0).tolist():
        name = "the whole sample" if keys[j] is None else repr(keys[j])
        parts.append(f"{name} ({float(worst[j]):.6g} of weight)")
    return ", ".join(parts)


def _adjust_nr(
    *,
    wgts: np.ndarray,
    adj_class: np.ndarray | None,
    resp_status: np.ndarray,
    resp_mapping: DomainScalarMap | None = None,
    unknown_to_inelig: bool = True,
) -> np.ndarray:
    """Nonresponse-adjusted weights (same shape as ``wgts``); nonrespondents and
    unknowns end with 0.

    A class with weight to move and no unit to receive it raises ValueError:
    the weight would leave the sample.
    """
    one_dim = np.ndim(wgts) == 1
    out, keys, lost = _adjust_nr_detail(
        wgts=wgts,
        adj_class=adj_class,
        resp_status=resp_status,
        resp_mapping=resp_mapping,
        unknown_to_inelig=unknown_to_inelig,
    )
    if np.any(lost != 0):
        raise ValueError(
            f"Nonresponse adjustment would lose weight in class {_lost_classes_text(keys, lost)}: "
            "no unit can receive it (nonrespondents without respondents, or units of unknown "
            "eligibility without a unit of known status). Merge such classes with others (a coarser `by`)."
        )
    return out.reshape(-1) if one_dim else out
