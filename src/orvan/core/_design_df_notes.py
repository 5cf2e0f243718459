"""The sample's records of what a request's degrees of freedom leave: limits
that no second PSU can give, and the floor of one degree of freedom."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from orvan.utils.warn import warn_user


def record_one_psu(sample: Any, names: Sequence[str], where: str) -> None:
    """Record in the sample's warnings, and raise, that the estimates named by
    ``names`` read rows of weight that all lie in one PSU: with no second PSU
    there is no variance between PSUs to read, so their limits are NaN."""
    if not names:
        return
    shown = ", ".join(names[:20]) + (f" and {len(names) - 20} more" if len(names) > 20 else "")
    w = sample.warn(
        code="ONE_PSU_NO_LIMITS",
        title="Estimates from one PSU",
        detail=(
            f"The rows of non-zero weight read by {shown} all lie in one PSU: with no second PSU there are no "
            "degrees of freedom, so the limits are NaN (the standard errors are the formula's)."
        ),
        where=where,
        param="by",
        hint="Estimate over rows that lie in two or more PSUs.",
        extra={"n": len(names), "estimates": list(names)},
    )
    warn_user(f"{w.title}: {w.detail} See sample.warnings.", RuntimeWarning)


def record_df_floor(sample: Any, where: str) -> None:
    """Record in the sample's warnings, and raise, that the rows a request read
    leave 0 degrees of freedom (one PSU of weight in each of their strata), so
    that its limits read the floor of 1 degree of freedom."""
    w = sample.warn(
        code="DF_FLOOR",
        title="Degrees of freedom raised to 1",
        detail=(
            "The rows of weight read lie in one PSU in each of their strata (0 degrees of freedom): "
            "the limits read t with 1 degree of freedom, the df shown."
        ),
        where=where,
        hint="Estimate over rows that lie in two or more PSUs of some stratum.",
    )
    warn_user(f"{w.title}: {w.detail} See sample.warnings.", RuntimeWarning)


def note_decision(sample: Any, decision: Any, names: Sequence[str], where: str) -> None:
    """Record and raise what a request's one decision of its degrees of
    freedom (``decision``, a ``DfDecision``) leaves it: the estimates named by
    ``names`` read rows of weight in one PSU (`record_one_psu`), and the floor
    of 1 degree of freedom where it is read (`record_df_floor`)."""
    record_one_psu(sample, names, where)
    if decision.floored:
        record_df_floor(sample, where)


def record_untested_table(sample: Any, rowvar: str, colvar: str, where: str) -> None:
    """Record in the sample's warnings, and raise, that the corrected tests of
    independence of the table of ``rowvar`` by ``colvar`` are NaN: its
    design-effect matrix has a trace of 0 or NaN (no variance between PSUs
    to correct by), and 0 / 0 is no statistic."""
    w = sample.warn(
        code="ESTIMATE_UNDEFINED",
        title="Test of independence not formed",
        detail=(
            f"The table of {rowvar!r} by {colvar!r} has no variance between PSUs to correct its tests by "
            "(the trace of its design-effect matrix is 0 or NaN): the Rao-Scott F statistics, their degrees "
            "of freedom and p-values are NaN."
        ),
        where=where,
        param="colvar",
        hint="Tabulate rows that lie in two or more PSUs of some stratum.",
        extra={"rowvar": rowvar, "colvar": colvar},
    )
    warn_user(f"{w.title}: {w.detail} See sample.warnings.", RuntimeWarning)
