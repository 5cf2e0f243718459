"""The one variance step of a sample's requests, and the design it reads.

Every request of a sample reads one design: `KernelDesign`, built once per
design index (see ``DesignIndex.kernel_design``). It holds the Taylor design
(an int32 unit id per row for its (stratum, PSU) pair, units numbered stratum
by stratum, the stratum of each unit, one correction factor per stratum, the
design degrees of freedom and counts, the strata's labels in the engines'
order) and, when the design has replicate weights, their `ReplicateRule`
(method, columns, one coefficient per replicate, centring, df).

`design_variance` is the variance step: given the totals of per-row
linearised values per variance unit, or the full-sample and per-replicate
estimates of k quantities, it returns their k x k covariance and the degrees
of freedom.
Which of the two it takes follows the design: replicate weights when the
design has them (the rule estimation follows by default), else Taylor
linearisation over the first stage with its correction. A second stage
changes no variance.
"""

from __future__ import annotations

from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np

from orvan import _native
from orvan.core.types import CODE_DTYPE
from orvan.engine.estimation import scaled_sums
from orvan.engine.estimation.replicate_rules import (
    check_rep_coefs,
    method_name,
    replicate_coefficients,
    replicate_covariance_parts,
)
from orvan.engine.estimation.replicate_totals import replicate_estimates
from orvan.engine.estimation.taylor_request import (
    LazyCov,
    TaylorDesign,
    covariance_parts,
    kernel_result,
    run_taylor,
    taylor_request,
)

__all__ = [
    "KernelDesign",
    "ReplicateRule",
    "TestedCells",
    "Variance",
    "cell_means",
    "design_variance",
    "replicate_variance",
    "tested_cell_means",
]

_CENTERS = ("rep_mean", "estimate")


@dataclass(frozen=True)
class ReplicateRule:
    """How the replicate estimates of a design combine into a covariance.

    ``method`` is "BRR", "Bootstrap", "Jackknife" or "SDR"; ``coefs`` holds one
    coefficient per replicate (the design's own when ``per_replicate``, else
    the method's uniform one); ``center`` is "rep_mean" (deviations from the
    mean of the replicates) or "estimate" (from the full-sample estimate);
    ``df`` the degrees of freedom of every estimate.
    """

    method: str
    columns: tuple[str, ...]
    coefs: np.ndarray
    per_replicate: bool
    df: int
    center: str = "rep_mean"
    fay_coef: float = 0.0

    @classmethod
    def of(
        cls,
        method: Any,
        columns: list[str] | tuple[str, ...],
        *,
        fay_coef: float = 0.0,
        rep_coefs: Any = None,
        df: int | None = None,
        center: str = "rep_mean",
    ) -> ReplicateRule:
        """The rule of replicate weight ``columns`` read by ``method``.

        ``rep_coefs`` (one per replicate) replace the method's coefficient;
        ``df`` of None or below 1 counts the replicates less one."""
        name = method_name(method)
        if center not in _CENTERS:
            raise ValueError(f"rep_center must be 'rep_mean' or 'estimate', got {center!r}.")
        cols = tuple(columns)
        n = len(cols)
        if rep_coefs is not None:
            coefs = check_rep_coefs(rep_coefs, n)
        else:
            coefs = replicate_coefficients(name, n, fay_coef)
        dfv = int(df) if df is not None and df > 0 else max(1, n - 1)
        return cls(
            method=name,
            columns=cols,
            coefs=coefs,
            per_replicate=rep_coefs is not None,
            df=dfv,
            center=center,
            fay_coef=float(fay_coef),
        )

    def with_center(self, center: str) -> ReplicateRule:
        if center not in _CENTERS:
            raise ValueError(f"rep_center must be 'rep_mean' or 'estimate', got {center!r}.")
        return self if center == self.center else replace(self, center=center)


def replicate_variance(
    rule: ReplicateRule, theta_hat: np.ndarray, theta_reps: np.ndarray, exps: np.ndarray | int | None = None
) -> np.ndarray:
    """The k x k replicate covariance of k full-sample estimates ``theta_hat``
    and their k x R replicate estimates ``theta_reps``; with ``exps`` the
    estimates are given scaled (see ``replicate_covariance_parts``)."""
    return scaled_sums.covariance(*replicate_variance_parts(rule, theta_hat, theta_reps, exps))


def replicate_variance_parts(
    rule: ReplicateRule, theta_hat: np.ndarray, theta_reps: np.ndarray, exps: np.ndarray | int | None = None
) -> tuple[np.ndarray, np.ndarray | None]:
    """`replicate_variance` as formed: a matrix and the power of two of each
    estimate (None: the matrix is the covariance itself; see ``scaled_sums``)."""
    hat = np.asarray(theta_hat, dtype=np.float64).reshape(-1)
    reps = np.asarray(theta_reps, dtype=np.float64).reshape(hat.shape[0], -1)
    if reps.shape[1] != rule.coefs.shape[0]:
        raise ValueError(f"{reps.shape[1]} replicate estimates per quantity, the design has {rule.coefs.shape[0]}.")
    return replicate_covariance_parts(
        rule.method, hat, reps, rule.coefs, rule.center == "estimate", rule.per_replicate, exps
    )


@dataclass(eq=False)
class KernelDesign:
    """The design of a sample's rows as every request reads it (see the module docstring).

    ``unit`` is None when the design names no PSU (the rows act as PSUs;
    ``stratum_ids`` then gives the stratum of each row); ``n_strata`` is 0
    without strata. ``n_psus`` and ``strata_count`` count the PSUs and strata
    as the degrees of freedom do (the rows when the design names no PSU, one
    stratum without strata). ``fpc`` holds one factor per stratum in the engines'
    order (one value without strata), or None (no correction);
    ``fpc_by_code`` the same as a mapping from stratum code to factor (or
    one float, or None). ``stratum_labels`` are the strata in that order
    (None without strata); ``rank`` maps the index's stratum ids to it (None
    when they agree).
    """

    n_rows: int
    n_strata: int
    n_psus: int
    strata_count: int
    df: int
    unit: np.ndarray | None
    unit_stratum: np.ndarray | None
    fpc: np.ndarray | None
    fpc_by_code: Any
    stratum_labels: list[Any] | None
    psu_labels: list[int] | None
    index_stratum: np.ndarray | None = None  # int32 index stratum id per row
    rank: np.ndarray | None = None
    replicate: ReplicateRule | None = None
    # the facts of the sample's weights (`WeightFacts`), found with its index; None: not known
    weights: Any = field(default=None, repr=False)
    _rows: tuple[Any, Any] | None = field(default=None, repr=False)
    _taylor: TaylorDesign | None = field(default=None, repr=False)
    _units: tuple[np.ndarray, np.ndarray] | None = field(default=None, repr=False)

    @property
    def uses_replicates(self) -> bool:
        """The design's default variance: its replicate weights when it has them, else Taylor."""
        return self.replicate is not None

    def row_codes(self) -> tuple[np.ndarray | None, np.ndarray | None]:
        """Stratum code (engines' order) and PSU code of each row as the
        kernels read them (`CODE_DTYPE`; None where the design names none):
        the index's own arrays when they are in that order, read only; made on
        first read and kept."""
        if self._rows is None:
            st = None
            if self.index_stratum is not None:
                st = self.index_stratum if self.rank is None else self.rank[self.index_stratum]
            psu = self.unit
            self._rows = (st, psu)
        return self._rows

    def taylor(self) -> TaylorDesign:
        """The design as the Taylor kernel reads it (the unit ids, or per-row strata without PSUs)."""
        if self._taylor is None:
            if self.unit is not None:
                self._taylor = TaylorDesign(
                    n_rows=self.n_rows,
                    n_strata=self.n_strata,
                    unit=self.unit,
                    unit_stratum=self.unit_stratum,
                    fpc=self.fpc,
                    weights=self.weights,
                )
            else:
                self._taylor = TaylorDesign(
                    n_rows=self.n_rows,
                    n_strata=self.n_strata,
                    stratum=self.row_codes()[0],
                    fpc=self.fpc,
                    weights=self.weights,
                )
        return self._taylor

    def variance_units(self) -> tuple[np.ndarray, np.ndarray]:
        """The units whose totals the Taylor variance compares: an int32 unit
        id per row and the stratum (engines' order, int32) of each unit.

        They are the design's (stratum, PSU) units, except that the rows act
        as units where the design names no PSU and in a stratum that holds a
        single PSU (as the Taylor kernel treats them). Made on first read and
        kept."""
        if self._units is None:
            n = self.n_rows
            if self.unit is None or self.unit_stratum is None:
                st = self.row_codes()[0]
                unit = np.arange(n, dtype=CODE_DTYPE)
                unit_stratum = np.zeros(n, dtype=CODE_DTYPE) if st is None else np.asarray(st, dtype=CODE_DTYPE)
            else:
                unit = np.asarray(self.unit, dtype=CODE_DTYPE)
                unit_stratum = np.asarray(self.unit_stratum, dtype=CODE_DTYPE)
                lone = np.bincount(unit_stratum, minlength=max(self.n_strata, 1)) == 1
                if lone.any():
                    # the units of the other strata keep their order; the rows
                    # of each lone PSU follow them, one unit each
                    kept = ~lone[unit_stratum]
                    renumber = (np.cumsum(kept) - 1).astype(CODE_DTYPE)
                    k = int(kept.sum())
                    rows = np.flatnonzero(~kept[unit])
                    row_strata = unit_stratum[unit[rows]]
                    unit = renumber[unit]
                    unit[rows] = k + np.arange(rows.size, dtype=CODE_DTYPE)
                    unit_stratum = np.concatenate([unit_stratum[kept], row_strata])
            self._units = (np.ascontiguousarray(unit), np.ascontiguousarray(unit_stratum))
        return self._units


@dataclass(frozen=True)
class Variance:
    """The covariance (k x k) of k estimates and its degrees of freedom; ``method``
    is "Taylor" or the replicate method's name."""

    cov: Any  # a matrix, or a LazyCov (formed when read)
    df: int
    method: str

    @property
    def var(self) -> np.ndarray:
        m, e = covariance_parts(self.cov)
        return scaled_sums.variances(np.diag(m).copy(), e)

    def se(self) -> np.ndarray:
        """The standard errors, read from the covariance as formed (see ``scaled_sums``)."""
        m, e = covariance_parts(self.cov)
        return scaled_sums.standard_errors(np.diag(m).copy(), e)


def design_variance(
    design: KernelDesign,
    *,
    estimate: np.ndarray | None = None,
    replicates: np.ndarray | None = None,
    rule: ReplicateRule | None = None,
    totals: np.ndarray | None = None,
) -> Variance:
    """The variance step: the covariance of k estimates on ``design``, and its df.

    On a design with replicate weights (or with ``rule`` given) it reads
    ``estimate`` (the k full-sample estimates) and ``replicates`` (k x R,
    one column per replicate weight, in the rule's order), centred and
    scaled as ``rule`` (default: the design's) says; df is the rule's.
    Otherwise it reads ``totals``: the linearised values of the design's
    rows (n x k, or n for one estimate) summed per unit of
    ``design.variance_units()`` (one row per unit). The covariance is the
    stratified between-PSU one of the first stage with each stratum's
    correction; df is the design's.
    """
    rule = rule if rule is not None else design.replicate
    if rule is not None:
        if estimate is None or replicates is None:
            raise ValueError("a replicate design needs the full-sample and the replicate estimates.")
        return Variance(replicate_variance(rule, estimate, replicates), rule.df, rule.method)
    if totals is None:
        raise ValueError("a Taylor design needs the totals of the linearised values per variance unit.")
    t = np.ascontiguousarray(totals, dtype=np.float64)
    if t.ndim != 2:
        t = t.reshape(-1, 1)
    unit_stratum = design.variance_units()[1]
    if t.shape[0] != unit_stratum.shape[0]:
        raise ValueError(f"{t.shape[0]} unit totals, the design has {unit_stratum.shape[0]} units.")
    k = t.shape[1]
    if not t.shape[0] or not k:
        return Variance(np.zeros((k, k)), design.df, "Taylor")
    cov = _native.taylor_cov(t, stratum=unit_stratum, n_strata=max(design.n_strata, 1), fpc=design.fpc)
    return Variance(np.asarray(cov, dtype=np.float64), design.df, "Taylor")


def _means_request(
    design: KernelDesign, w: np.ndarray, y: np.ndarray, cells: np.ndarray | None, n_cells: int, **kept: Any
) -> Any:
    """The Taylor request of the means of ``y`` over ``cells`` of the design's
    rows (float64 ``w`` and ``y``); ``kept``: the rows kept, as
    `taylor_request` takes them."""
    return taylor_request("mean", w, design.taylor(), y=y, domain=cells, n_domains=n_cells, **kept)


def cell_means(
    design: KernelDesign,
    w: np.ndarray,
    y: np.ndarray,
    *,
    cells: np.ndarray | None = None,
    n_cells: int = 1,
    mask: np.ndarray | None = None,
    replicate_weights: list[np.ndarray] | None = None,
    per_row: bool = False,
    kept_df: int | None = None,
    found: dict[str, Any] | None = None,
) -> tuple[np.ndarray, Variance]:
    """Weighted means of ``y`` over cells of the design's rows (or of the rows
    where ``mask`` is true: ``w``, ``y`` and ``cells`` then hold those rows,
    or with ``per_row`` one entry per row of the design, those of the rows
    left out never read; the others stay in the design outside every cell,
    adding zero scores as R's ``na.rm=TRUE`` does), and their `Variance`.

    ``cells`` holds a code 0 .. n_cells - 1 per row (None: the whole sample).
    On a replicate design the replicate weight columns of the same rows
    (``replicate_weights``, in the rule's order) give the replicate means,
    whose covariance is the variance step's; otherwise the Taylor kernel
    reads the design's unit ids and correction (linearised values and their
    stratified covariance in one pass), df the design's. ``kept_df``: the
    degrees of freedom of the rows kept, where the caller counted them.
    ``found``, where given, receives under "units" the PSUs holding a row of
    non-zero weight of each cell, counted up to 2, where the kernel's pass
    counted them under Taylor (else None; see `domain_units` of the kernel's
    result).
    """
    wf = np.ascontiguousarray(w, dtype=np.float64)
    yf = np.ascontiguousarray(y, dtype=np.float64)
    rule = design.replicate
    if rule is not None:
        if replicate_weights is None or len(replicate_weights) != rule.coefs.shape[0]:
            raise ValueError(f"a replicate design needs its {rule.coefs.shape[0]} replicate weight columns.")
        est = replicate_estimates("mean", [wf, *replicate_weights], y=yf, domain=cells, n_domains=n_cells)
        est = est.reshape(n_cells, -1)
        # the covariance as formed (a LazyCov where the deviations were
        # scaled: its scaled parts stay readable, as the kernel's do)
        parts = replicate_variance_parts(rule, est[:, 0], est[:, 1:])
        cov = parts[0] if parts[1] is None else LazyCov(parts[0], None, parts[1])
        return est[:, 0], Variance(cov, rule.df, rule.method)
    # rows left out (``mask``) stay in the design outside every cell: each stratum keeps its units
    every = per_row and mask is not None
    kept = {"kept": mask, "kept_df": kept_df, "floats_per_row": every, "codes_per_row": every}
    res = run_taylor(_means_request(design, wf, yf, cells, n_cells, **kept))
    if found is not None:
        found["units"] = res.domain_units
    # the kernel's covariance as it stands (a LazyCov: its scaled parts stay readable)
    return res.est, Variance(res.cov, design.df, "Taylor")


@dataclass(frozen=True)
class TestedCells:
    """The means of cells and what a t-test reads beside them, from one pass.

    ``est`` and ``variance`` as `cell_means` gives them (df the design's, as
    the kernel counted it over the rows); ``count`` the rows and ``wsum``
    the weights of each cell; ``df`` and ``units`` per tested group the
    degrees of freedom and the PSUs its rows lie in, where the kernel's pass
    counted them (else None).
    """

    est: np.ndarray
    variance: Variance
    count: np.ndarray
    wsum: np.ndarray
    df: np.ndarray | None
    units: np.ndarray | None


def tested_cell_means(
    design: KernelDesign,
    w: np.ndarray,
    y: np.ndarray,
    *,
    cells: np.ndarray,
    n_cells: int,
    tested: np.ndarray,
    n_tested: int,
) -> TestedCells:
    """`cell_means` of every row of a Taylor design, with the rows of each
    cell and, from the same pass of the kernel, the degrees of freedom and
    PSUs of each tested group (``tested``: int32, one group 0 .. n_tested - 1
    per cell)."""
    if design.replicate is not None:
        raise ValueError("the tested groups are counted on a Taylor design.")
    wf = np.ascontiguousarray(w, dtype=np.float64)
    yf = np.ascontiguousarray(y, dtype=np.float64)
    r = kernel_result(_means_request(design, wf, yf, cells, n_cells), tested=tested, n_tested=n_tested)
    assert r.cov is not None  # asked for
    return TestedCells(
        est=np.asarray(r.est, dtype=np.float64).reshape(-1),
        variance=Variance(r.cov, r.df, "Taylor"),
        count=np.asarray(r.count),
        wsum=np.asarray(r.wsum, dtype=np.float64),
        df=None if r.tested_df is None else np.asarray(r.tested_df, dtype=np.float64),
        units=None if r.tested_units is None else np.asarray(r.tested_units, dtype=np.int64),
    )
