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

`decide` makes all three decisions for a request and each of its domains,
in one place: every road (estimation, tables and their tests, the t-tests,
the engine's array entry) reads its degrees of freedom, the floor and the
one-PSU rule from it.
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


@dataclass(frozen=True)
class DfDecision:
    """What the rows of weight of a request leave its limits and tests.

    ``counted``: the request's PSUs, strata and degrees of freedom (R's
    ``degf`` over its rows of non-zero weight). ``one_psu``: per domain (one
    entry for a request without domains), whether every row of weight the
    estimate reads lies in one PSU, so that its limits, t and p are NaN. A
    design of one unit in all says so itself and marks nothing here."""

    counted: DesignDf
    one_psu: tuple[bool, ...]

    @property
    def df(self) -> int:
        """The degrees of freedom shown and read: the count, or the floor of 1
        it reads (`floored`)."""
        return self.counted.used if self.counted.floored else self.counted.count

    @property
    def floored(self) -> bool:
        """Whether the limits and tests read the floor of 1 (say so: ``DF_FLOOR``)."""
        return self.counted.floored

    @property
    def any_one_psu(self) -> bool:
        return any(self.one_psu)


def decide(
    design: Any,
    w: Any,
    kept: np.ndarray | None = None,
    *,
    domains: np.ndarray | None = None,
    n_domains: int = 1,
    domain_lo: int = 0,
    counted: DesignDf | None = None,
    units: np.ndarray | None = None,
) -> DfDecision:
    """The one decision of a request's degrees of freedom, floor and one-PSU rule.

    ``design`` is a ``TaylorDesign`` of every row; ``w`` the weights of every
    row, or of the ``kept`` rows alone (in row order) where ``kept`` leaves
    some out; ``domains`` the domain code (less ``domain_lo``) of each row
    ``w`` holds, ``n_domains`` their number. ``counted``, when the caller
    holds the count of the rows read (a design's cached count), is taken as
    it stands; so are ``units``, each domain's PSUs of weight up to 2, where
    the kernel's pass counted them (see `kernel_units`)."""
    w = np.asarray(w)
    keep = None if kept is None else np.asarray(kept, dtype=bool)
    w_kept = keep is not None and w.shape[0] != keep.shape[0]
    if counted is None:
        counted = kept_design_df(design, keep, w) if w_kept else design_df(design, w, keep)  # type: ignore[arg-type]
    if domains is None:
        one: tuple[bool, ...] = (counted.one_psu,)
    elif units is not None:
        one = tuple(bool(u == 1) for u in np.asarray(units).tolist())
    else:
        w_all = w
        if w_kept:
            w_all = np.zeros(keep.shape[0], dtype=np.float64)  # type: ignore[union-attr]
            w_all[keep] = w
        units = domain_units(design, w_all, domains, n_domains, domain_lo=domain_lo, kept=keep)
        one = tuple(bool(u == 1) for u in units.tolist())
    if any(one) and int(np.asarray(design.units_per_stratum()).sum()) <= 1:
        # a design of one unit says so itself (its variance is NaN, or 0 for
        # a unit that is its whole population)
        one = (False,) * len(one)
    return DfDecision(counted, one)


def kernel_units(facts: WeightFacts | None, units: Any) -> np.ndarray | None:
    """Each domain's PSUs of weight as the kernel's pass counted them off its
    cells' weight totals (None where it did not), for `decide`: read where the
    sample's weights are known (``facts``) to hold no negative weight, so that
    no total cancels."""
    if facts is None or facts.negative > 0 or units is None:
        return None
    return np.asarray(units)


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
    w = np.ascontiguousarray(w, dtype=np.float64)
    if kept is None and facts is None and _native.weight_facts(w)[0] == 0:
        return None  # every row weighs (read without a mask made)
    keep = None if kept is None else np.ascontiguousarray(kept, dtype=bool)
    return np.asarray(_native.kept_weighed(keep, w))  # one threaded pass


def design_df(design: Any, w: Any, kept: np.ndarray | None = None) -> DesignDf:
    """The degrees of freedom of the rows of ``design`` (a ``TaylorDesign``)
    where ``kept`` is true (all for None), counting only those of non-zero
    weight ``w`` (the sample's weight facts read where ``w`` is the sample's weights)."""
    return _units_counted(design, weighted_rows(w, kept, facts_of(design, w)))


def rows_design_df(design: Any, carries: np.ndarray) -> DesignDf:
    """The degrees of freedom of the rows of ``design`` (a ``TaylorDesign``)
    where ``carries`` (one bool per row) is true: the rows a request reads
    that carry weight, found by the caller."""
    return _units_counted(design, carries)


def unit_codes(design: Any) -> tuple[np.ndarray | None, int] | None:
    """The codes whose rows `counted_design_df` reads, and their number: the
    unit ids of ``design`` (a ``TaylorDesign``), its strata where it names
    no PSU (the rows are then its units), none (None, 1) where it has
    neither; None for a design of PSU codes without unit ids."""
    if design.unit is not None and design.unit_stratum is not None:
        return np.ascontiguousarray(design.unit, dtype=CODE_DTYPE), int(np.asarray(design.unit_stratum).shape[0])
    if design.psu is None:
        if design.stratum is None:
            return None, 1
        return np.ascontiguousarray(design.stratum, dtype=CODE_DTYPE), max(int(design.n_strata), 1)
    return None


def counted_design_df(design: Any, counts: np.ndarray | None, n_weighted: int) -> DesignDf:
    """`design_df` of the rows a request reads that carry weight, given how
    many of them hold each of the codes `unit_codes` names (``counts``; None
    for a design without strata or PSUs) and how many there are."""
    n_st = max(design.n_strata, 1)
    if counts is None:
        units = np.array([n_weighted], dtype=np.int64)
    elif design.unit is not None and design.unit_stratum is not None:
        held = np.asarray(counts) > 0
        units = np.bincount(np.asarray(design.unit_stratum, dtype=np.int64)[held], minlength=n_st)
    else:
        units = np.asarray(counts, dtype=np.int64)
    n_psus = int(units.sum())
    n_strata = int(np.count_nonzero(units))
    return DesignDf(n_psus - n_strata, n_psus, n_strata)


def units_held_df(design: Any, kept: np.ndarray) -> DesignDf | None:
    """`design_df` of the rows ``kept`` (one bool per row, every row kept
    carrying weight), from which units (or, for a design of strata alone,
    strata) hold a row kept: one pass of the core on its threads. None for a
    design it does not read so (PSU codes without unit ids)."""
    kept = np.ascontiguousarray(kept, dtype=bool)
    if design.unit is not None and design.unit_stratum is not None:
        unit_stratum = np.asarray(design.unit_stratum, dtype=np.int64)
        unit = np.ascontiguousarray(design.unit, dtype=CODE_DTYPE)
        held = unit_stratum[_native.kept_keys_held(kept, unit, 0, unit_stratum.shape[0])]
        n_psus, n_strata = int(held.size), int(np.unique(held).size)
    elif design.psu is None:
        n_psus = int(np.count_nonzero(kept))  # every row is a unit
        if design.stratum is None:
            n_strata = int(n_psus > 0)
        else:
            stratum = np.ascontiguousarray(design.stratum, dtype=CODE_DTYPE)
            n_strata = int(np.count_nonzero(_native.kept_keys_held(kept, stratum, 0, max(design.n_strata, 1))))
    else:
        return None
    return DesignDf(n_psus - n_strata, n_psus, n_strata)


def kept_rows_df(design: Any, w: Any, kept: np.ndarray) -> DesignDf:
    """`design_df` of the rows ``kept`` (one bool per row) of ``design``,
    given the weights ``w`` of every row: where the sample's weights are
    known to hold no 0, from the units the rows kept hold (`units_held_df`,
    one threaded pass of the core), else by `design_df`."""
    facts = facts_of(design, w)
    if facts is not None and not facts.any_zero:
        counted = units_held_df(design, kept)
        if counted is not None:
            return counted
    return design_df(design, w, kept)


def held_df(design: Any, w: Any, units_held: Any) -> DesignDf | None:
    """`units_held_df` from the kernel's own pass: ``units_held`` holds per
    stratum the units (rows, for a design of strata alone or of weights
    alone) holding a row kept, as the pass read them off its cells' weights
    (``units_held`` of ``taylor_domain``). Read where the sample's weights
    (``w`` itself, its facts known) are all above 0, so that a unit holds a
    row kept exactly where its cells hold weight; None elsewhere (or where
    the pass did not count them)."""
    if units_held is None:
        return None
    facts = facts_of(design, w)
    if facts is None or facts.any_zero or facts.negative > 0:
        return None
    units = np.asarray(units_held, dtype=np.int64)
    n_psus = int(units.sum())
    n_strata = int(np.count_nonzero(units))
    return DesignDf(n_psus - n_strata, n_psus, n_strata)


def held_design_df(design: Any, held: np.ndarray | None, n_rows: int) -> DesignDf:
    """`counted_design_df` where only which codes of `unit_codes` hold a row
    read that carries weight is known (``held``, one bool per code; None for
    a design without strata or PSUs), and how many rows those are."""
    if held is None or (design.unit is not None and design.unit_stratum is not None):
        return counted_design_df(design, held, n_rows)
    n_strata = int(np.count_nonzero(held))  # strata alone: every row a unit
    return DesignDf(n_rows - n_strata, n_rows, n_strata)


def _units_counted(design: Any, carries: np.ndarray | None) -> DesignDf:
    """The degrees of freedom of the rows where ``carries`` is true (None:
    every row): from the units they hold (`units_held_df`, one threaded pass
    that stops once every unit is met) where the design reads so."""
    if carries is not None:
        held = units_held_df(design, carries)
        if held is not None:
            return held
    units = np.asarray(design.units_per_stratum(carries))
    n_psus = int(units.sum())
    n_strata = int(np.count_nonzero(units))
    return DesignDf(n_psus - n_strata, n_psus, n_strata)


def kept_design_df(design: Any, kept: np.ndarray, w_kept: Any) -> DesignDf:
    """`design_df` of the rows of ``design`` where ``kept`` is true, given the
    weights of those rows alone (``w_kept``, in row order)."""
    carries = np.ascontiguousarray(kept, dtype=bool)
    w = np.ascontiguousarray(w_kept, dtype=np.float64)
    if _native.weight_facts(w)[0] > 0:  # rows kept of weight 0: left out too
        carries = np.asarray(_native.kept_weighed(carries, w))
    return _units_counted(design, None if bool(np.all(carries)) else carries)


def units_of_cells(
    unit: np.ndarray | None, w: Any, cells: np.ndarray, n_cells: int, *, kept: np.ndarray | None = None
) -> np.ndarray:
    """Per cell (a code 0 .. ``n_cells`` - 1 per row), the units (int32 ids;
    None: every row one) that hold a row of non-zero weight ``w`` of it,
    counted up to 2, in one pass of the core: a cell whose count is 1 reads
    no variance of its own. ``kept`` (one bool per row): the rows read, the
    weights of the others not read."""
    return np.asarray(
        _native.units_of_weight(
            None if unit is None else np.ascontiguousarray(unit, dtype=CODE_DTYPE),
            np.ascontiguousarray(w, dtype=np.float64),
            domain=np.ascontiguousarray(cells, dtype=CODE_DTYPE),
            n_domains=n_cells,
            kept=None if kept is None else np.ascontiguousarray(kept, dtype=bool),
        )
    )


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


@dataclass(frozen=True)
class DomainDfs:
    """Per domain (or group), over its rows of non-zero weight: the degrees of
    freedom counted (``count``, PSUs less strata, 0 or more), and the PSUs
    (``units``) they lie in. The same rules as `DesignDf`, domain by domain."""

    count: np.ndarray
    units: np.ndarray

    @property
    def used(self) -> np.ndarray:
        """The degrees of freedom read: the count, at least 1 (0 for a domain without rows)."""
        return np.where(self.units > 0, np.maximum(self.count, 1), 0).astype(np.float64)

    @property
    def floored(self) -> np.ndarray:
        """Where the floor of 1 is read: a count of 0 in several PSUs."""
        return (self.count < 1) & (self.units > 1)

    @property
    def one_psu(self) -> np.ndarray:
        """Where every row of weight lies in one PSU."""
        one: np.ndarray = self.units == 1
        return one


def domain_dfs(
    unit: np.ndarray | None,
    stratum: np.ndarray | None,
    domains: np.ndarray,
    n_domains: int,
    w: Any = None,
    *,
    carries: np.ndarray | None = None,
) -> DomainDfs:
    """`DomainDfs` of the rows given by their int32 unit ids (None: every row
    a unit of its own), stratum codes (None: one stratum) and domain codes
    0 .. ``n_domains`` - 1, counting only the rows of non-zero weight ``w``
    (every row for None), or with ``carries`` (one bool per row) the rows
    where it is true, the others unread. One pass of the core for the
    units, one more for the strata."""
    if carries is not None:
        keep = np.ascontiguousarray(carries, dtype=bool)
        dom = np.ascontiguousarray(domains, dtype=CODE_DTYPE)
        _, units = _native.ttest_domain_units(
            None if unit is None else np.ascontiguousarray(unit, dtype=CODE_DTYPE),
            domain=dom,
            n_domains=n_domains,
            kept=keep,
        )
        n_units = np.asarray(units, dtype=np.int64)
        if stratum is None:
            strata = (n_units > 0).astype(np.int64)
        else:
            _, counted = _native.ttest_domain_units(
                np.ascontiguousarray(stratum, dtype=CODE_DTYPE), domain=dom, n_domains=n_domains, kept=keep
            )
            strata = np.asarray(counted, dtype=np.int64)
        return DomainDfs(n_units - strata, n_units)
    carries = None if w is None else weighted_rows(w)
    if carries is not None:
        unit = None if unit is None else np.asarray(unit)[carries]
        stratum = None if stratum is None else np.asarray(stratum)[carries]
        domains = np.asarray(domains)[carries]
    dom = np.ascontiguousarray(domains, dtype=CODE_DTYPE)
    _, units = _native.ttest_domain_units(
        None if unit is None else np.ascontiguousarray(unit, dtype=CODE_DTYPE), domain=dom, n_domains=n_domains
    )
    n_units = np.asarray(units, dtype=np.int64)
    if stratum is None:
        strata = (n_units > 0).astype(np.int64)
    else:
        # the strata of each domain: the stratum codes counted as its units
        _, counted = _native.ttest_domain_units(
            np.ascontiguousarray(stratum, dtype=CODE_DTYPE), domain=dom, n_domains=n_domains
        )
        strata = np.asarray(counted, dtype=np.int64)
    return DomainDfs(n_units - strata, n_units)
