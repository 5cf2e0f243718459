"""The one-PSU rule made visible.

A stratum that holds a single PSU has no variance between PSUs to estimate;
the Taylor variance then lets the stratum's rows act as its PSUs (a stratum
of one row adds nothing), and so does a design without strata whose rows lie
in one PSU. Whenever that rule steps in, the sample says so: one record in
``sample.warnings`` and one Python warning that names the strata and the
rule, however the sample got there (built so, or filtered).

The records are written here once and read by every caller: the sample when
it is built, and each Taylor request before it computes a variance. A record
names the design's strata, not the request, so the store (which drops
duplicates) keeps one per sample and set of strata, and the Python warning
is shown only when the store kept a new record.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass, fields
from typing import Any

import numpy as np

from orvan.core.design_index import DesignIndex
from orvan.core.warnings import WarnCode, warn_user

# The operation every one-PSU record names: the design of the sample's rows.
WHERE = "sample.design"
_SHOWN = 5


@dataclass(frozen=True)
class OnePsuRecord:
    """The words of one one-PSU warning (the fields of ``Sample.warn``)."""

    code: WarnCode
    title: str
    detail: str
    param: str
    var: str
    hint: str
    extra: dict[str, Any]


def _names(cols: Sequence[str]) -> str:
    return ", ".join(repr(c) for c in cols)


def _shown(keys: Sequence[str]) -> str:
    head = ", ".join(str(k) for k in keys[:_SHOWN])
    return head + (", ..." if len(keys) > _SHOWN else "")


def _in_order(index: DesignIndex, ids: np.ndarray) -> list[str]:
    """The key texts of stratum ``ids``, in the order of their first rows."""
    st = index.stratum
    if st is None:  # only called on a design with strata
        raise AssertionError("stratum ids without strata")
    ids = ids[np.argsort(st.first[ids], kind="stable")]
    texts = index.key_texts("stratum")
    return [texts[i] for i in ids.tolist()]


def _certainty(fpc: Any, key: str | None) -> bool:
    """Whether the correction marks a unit as its stratum's whole population (factor 0)."""
    if isinstance(fpc, Mapping):
        return key is not None and fpc.get(key) == 0.0
    return float(fpc) == 0.0


_SINGLE_UNIT = (
    "no variance can be estimated from one unit, so every standard error, CV and limit of a Taylor request "
    "is NaN (R's survey refuses such a design)."
)


def _single_unit_record(index: DesignIndex, what: str, param: str) -> OnePsuRecord:
    """The record of rows that are a single unit (``what`` says which rows)."""
    cols = [
        *(index.psu.cols if index.psu is not None else ()),
        *(index.stratum.cols if index.stratum is not None else ()),
    ]
    return OnePsuRecord(
        code=WarnCode.SINGLETON_PSU,
        title="A single unit",
        detail=f"{what} a single row, one unit of the design: {_SINGLE_UNIT}",
        param=param,
        var=", ".join(cols),
        hint="Estimate from two units or more.",
        extra={"n": 1},
    )


def _one_row_certain(index: DesignIndex, fpc: Any, row: int) -> bool:
    """Whether row ``row`` is its stratum's whole population (correction factor 0)."""
    if isinstance(fpc, Mapping):
        st = index.stratum
        if st is None:
            return False
        return _certainty(fpc, index.key_texts("stratum")[int(st.codes[row])])
    return _certainty(fpc, None)


def whole_sample_records(index: DesignIndex, fpc: Any, *, request: bool = False) -> list[OnePsuRecord]:
    """The records for the sample's own rows: a single row (one unit, no
    variance to estimate), strata holding one PSU (one row without PSUs), or
    a single PSU without strata. A certainty unit (its stratum's correction
    factor 0) has no variance to estimate: not listed. A single row of a
    design without strata or PSUs is listed once a variance is asked for
    (``request``): a sample of one row may serve other ends."""
    st, psu = index.stratum, index.psu
    if index.n_rows == 1:
        if _one_row_certain(index, fpc, 0) or not (request or st is not None or psu is not None):
            return []
        return [_single_unit_record(index, "The sample holds", "design")]
    if st is not None:
        ids = np.flatnonzero(index.units_per_stratum() == 1)
        if ids.size and isinstance(fpc, Mapping):
            texts = index.key_texts("stratum")
            ids = ids[[not _certainty(fpc, texts[i]) for i in ids.tolist()]]
        if ids.size == 0:
            return []
        keys = _in_order(index, ids)
        if psu is not None:
            unit = "PSU"
            rule = (
                "the variance between their PSUs cannot be estimated, so until they are repaired estimation lets "
                "their rows act as PSUs (each row one unit of the stratum)."
            )
        else:
            unit, rule = "row", "they add nothing to the variance."
        return [
            OnePsuRecord(
                code=WarnCode.STRATUM_WITH_ONE_PSU,
                title="Strata with a single PSU",
                detail=f"{len(keys)} stratum(s) of {_names(st.cols)} hold a single {unit} ({_shown(keys)}): {rule}",
                param="stratum",
                var=", ".join(st.cols),
                hint="See sample.singleton to list and repair them (certainty, skip, combine).",
                extra={"n": len(keys), "keys": keys[:_SHOWN]},
            )
        ]
    # a PSU of one row is the usual unit-level design, not a problem
    if psu is None or index.n_rows == 0 or psu.n != 1 or _certainty(fpc, None):
        return []
    return [
        OnePsuRecord(
            code=WarnCode.SINGLETON_PSU,
            title="A single PSU",
            detail=f"The sample holds 1 PSU of {_names(psu.cols)} and no strata: the variance between PSUs cannot "
            "be estimated, so estimation lets its rows act as PSUs.",
            param="psu",
            var=", ".join(psu.cols),
            hint="See sample.singleton.",
            extra={"n": 1},
        )
    ]


def record(sample: Any, found: OnePsuRecord) -> bool:
    """Add ``found`` to the sample's warnings; whether the store kept it as new."""
    before = len(sample._warnings)
    sample.warn(where=WHERE, **{f.name: getattr(found, f.name) for f in fields(found)})
    return len(sample._warnings) > before


def note_one_psu_rule(sample: Any, request: str) -> None:
    """Before a Taylor variance of ``sample``: record each one-PSU case it
    meets, and raise each new one as a Python warning at the caller's line,
    naming ``request``, the strata and the rule. Rows a request leaves out
    for missing values stay in the design (each stratum keeps its PSUs), so
    they never make a case of their own."""
    index: DesignIndex = sample._design_index()
    found = whole_sample_records(index, getattr(sample, "_fpc", 1), request=True)
    for one in found:
        if record(sample, one):
            warn_user(f"{one.title} ({request}): {one.detail} See sample.warnings.")
