"""The design degrees of freedom of a request, counted one way for every request.

A request reads some rows of the design (all of them, or the rows it keeps
when it leaves out rows with missing values). Its degrees of freedom are the
PSUs that hold a row of non-zero weight among those rows, less the strata that
hold such PSUs (R's ``degf``): a PSU or a stratum whose rows all weigh 0
carries nothing of the population and adds no degree of freedom. Where the
design names no PSU every row is one; without strata the sample is one
stratum. A domain (``by=``) reads the whole design: its degrees of freedom are
the request's.

Where the count is 0 (one PSU of weight in every stratum) the limits and
tests read 1 degree of freedom, shown as such; where the rows read lie in a
single PSU there is no variance to read at all (`DesignDf.one_psu`).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from orvan import _native
from orvan.core.types import CODE_DTYPE
from orvan.engine.estimation.weight_facts import WeightFacts, facts_of


@dataclass(frozen=True)
class DesignDf:
    """The PSUs and strata a request's rows of non-zero weight lie in, and
    their degrees of freedom (``count``, PSUs less strata, 0 or more)."""

    count: int
    n_psus: int
    n_strata: int

    @property
    def used(self) -> int:
        """The degrees of freedom the limits and tests read: ``count``, at least 1."""
        return max(self.count, 1)

    @property
    def floored(self) -> bool:
        """Whether the count is 0 with PSUs in several strata (the floor of 1 is read)."""
        return self.count < 1 and self.n_psus > 1

    @property
    def one_psu(self) -> bool:
        """Whether every row of weight read lies in one PSU: no second PSU to
        compare it with, so no variance to read."""
        return self.n_psus == 1


def weighted_rows(w: Any, kept: np.ndarray | None = None, facts: WeightFacts | None = None) -> np.ndarray | None:
    """The rows a request reads that carry weight: those of non-zero weight
    among the ``kept`` ones (all rows for None); None when that is every row.
    ``facts``: the sample's weight facts, where ``w`` is the sample's weights
    (their rows of weight 0 are then known, not looked for)."""
    if facts is not None:
        if not facts.any_zero:
            return None if kept is None else np.asarray(kept, dtype=bool)
        if kept is None:
            return facts.carries()
    w = np.asarray(w)
    if kept is None and bool(np.all(w)):  # every row weighs (read without a mask made)
        return None
    carries: np.ndarray = w != 0.0
    if kept is not None:
        carries &= np.asarray(kept, dtype=bool)
    return carries


def design_df(design: Any, w: Any, kept: np.ndarray | None = None) -> DesignDf:
    """The degrees of freedom of the rows of ``design`` (a ``TaylorDesign``)
    where ``kept`` is true (all for None), counting only those of non-zero
    weight ``w`` (the sample's weight facts read where ``w`` is the sample's weights)."""
    return _units_counted(design, weighted_rows(w, kept, facts_of(design, w)))


def _units_counted(design: Any, carries: np.ndarray | None) -> DesignDf:
    """The degrees of freedom of the rows where ``carries`` is true (None: every row)."""
    units = np.asarray(design.units_per_stratum(carries))
    n_psus = int(units.sum())
    n_strata = int(np.count_nonzero(units))
    return DesignDf(n_psus - n_strata, n_psus, n_strata)


def kept_design_df(design: Any, kept: np.ndarray, w_kept: Any) -> DesignDf:
    """`design_df` of the rows of ``design`` where ``kept`` is true, given the
    weights of those rows alone (``w_kept``, in row order)."""
    carries = np.asarray(kept, dtype=bool)
    w = np.asarray(w_kept)
    if not bool(np.all(w)):  # rows kept of weight 0: left out too
        carries = carries.copy()
        carries[carries] = w != 0.0
    return _units_counted(design, None if bool(np.all(carries)) else carries)


def domain_units(
    design: Any,
    w: Any,
    domain: np.ndarray,
    n_domains: int,
    *,
    domain_lo: int = 0,
    kept: np.ndarray | None = None,
) -> np.ndarray:
    """Per domain, the PSUs of ``design`` (a ``TaylorDesign``) that hold a row
    of non-zero weight ``w`` of it (rows where the design names no PSU),
    counted up to 2 (0, 1, or 2 for two or more): a domain whose count is 1
    has no second PSU to read a variance from. ``domain`` holds the code
    (less ``domain_lo``) of every row, or of every kept row when ``kept`` is
    given; ``w`` one weight per row of the design."""
    w = np.asarray(w, dtype=np.float64)
    unit = design.unit
    if kept is not None:
        keep = np.asarray(kept, dtype=bool)
        w = w[keep]
        unit = None if unit is None else unit[keep]
    codes = np.asarray(domain)
    if domain_lo:
        codes = codes - np.asarray(domain_lo, dtype=codes.dtype)
    return np.asarray(
        _native.units_of_weight(
            None if unit is None else np.ascontiguousarray(unit, dtype=CODE_DTYPE),
            np.ascontiguousarray(w),
            domain=np.ascontiguousarray(codes, dtype=CODE_DTYPE),
            n_domains=n_domains,
        )
    )
