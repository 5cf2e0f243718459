"""One Taylor request as arrays, its kernel call, and its estimate rows.

Both Taylor roads of means, totals, ratios and proportions build on the three
steps here: the estimation namespace of a sample (from the sample's cached
design index and domain codes) and the Polars plug-in (from a frame's
columns).

1. `taylor_request` turns a request into the arrays the native kernel reads:
   values, weights, category keys, domain codes and a `TaylorDesign` (the
   design index, one int32 unit id per row, or stratum and PSU codes, with
   the correction factor of each stratum). Nothing is copied that the kernel
   can read as it is.
2. `run_taylor` makes the one kernel call and reads its output: estimates,
   variances (the covariance is formed only when read), the comparator of
   the design effects and the design degrees of freedom.
3. `taylor_rows` turns that output into `ParamEst` rows: t quantile, limits
   (on the logit scale for proportions), coefficient of variation and design
   effect. `estimate_numbers` is the same arithmetic for one estimate, which
   the in-process engine's rows use too.

Every t quantile of a Taylor row comes from `t_quantile`: Student's t at
1 - alpha/2 with the design degrees of freedom raised to at least 1.
"""

from __future__ import annotations

import dataclasses
import functools
import math
import os
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from orvan import _native
from orvan.core.types import CODE_DTYPE, Category
from orvan.engine.distributions import t_isf
from orvan.engine.estimation import scaled_sums
from orvan.engine.estimation.design_df import DesignDf, decide, held_df, kept_rows_df, weighted_rows
from orvan.engine.estimation.intervals import confidence_limits
from orvan.engine.estimation.records import ParamEst
from orvan.engine.estimation.undefined import refuse_without_weight, single_unit, undefined_mask
from orvan.engine.estimation.weight_facts import facts_of
from orvan.errors import DimensionError
from orvan.errors.memory_errors import EstimatesMemoryError
from orvan.utils.checks import available_memory, memory_refusal

__all__ = [
    "CODE_DTYPE",
    "DomainKernelResult",
    "LazyCov",
    "TaylorDesign",
    "TaylorRequest",
    "TaylorResult",
    "as_covariance",
    "code_array",
    "covariance_parts",
    "design_effects",
    "domain_kernel",
    "estimate_numbers",
    "fpc_factors",
    "kernel_kind",
    "kernel_result",
    "refuse_code_count",
    "run_taylor",
    "spread_rows",
    "t_quantile",
    "taylor_request",
    "taylor_rows",
    "without_last_domain",
]

# The request kinds: the kernel's own (a "share" is a category's proportion, a
# "count" its weighted total, a "ratio_share" its weighted total over the total
# of x), and "prop", the namespaces' name of a share.
_KINDS = ("prop", *_native.TaylorKind.__members__)


def kernel_kind(kind: str | _native.TaylorKind) -> _native.TaylorKind:
    """The kernel's kind of a request kind (a `TaylorKind`, or its name; "prop" is a share)."""
    if isinstance(kind, _native.TaylorKind):
        return kind
    name = "share" if kind == "prop" else kind
    if name not in _native.TaylorKind.__members__:
        raise ValueError(f"Unknown Taylor request {kind!r}; expected one of {', '.join(_KINDS)}.")
    return _native.TaylorKind[name]


_CATEGORICAL = {_native.TaylorKind.share, _native.TaylorKind.count, _native.TaylorKind.ratio_share}
_NEEDS_X = {_native.TaylorKind.ratio, _native.TaylorKind.ratio_share}
# the kinds whose whole-sample estimate divides by a total
_DIVIDED = {_native.TaylorKind.mean, _native.TaylorKind.ratio, _native.TaylorKind.share}


class LazyCov:
    """A covariance held as ``base + z.T @ z``, formed only when it is read whole.

    ``z`` holds the centred, scaled PSU score totals (PSUs x estimates). The
    variances need only the column sums of squares of ``z`` (PSUs x estimates
    operations); the full matrix (PSUs x estimates^2) is built by ``full`` or
    by NumPy (``np.asarray``) on first use and kept.

    ``exps`` (one per estimate, or None) says by which power of two ``base``
    and ``z`` hold each estimate scaled: the kernel scales the scores of an
    estimate whose squares would underflow or overflow. They are read as
    ``orvan.engine.estimation.scaled_sums`` reads every scaled covariance:
    ``se`` gives the standard errors from the scaled sums, normal numbers
    even where the variances themselves are not.
    """

    __slots__ = ("_base", "_z", "_full", "_exps")

    def __init__(self, base: np.ndarray, z: np.ndarray | None, exps: np.ndarray | None = None) -> None:
        self._base = base
        self._z = z if z is not None and z.shape[0] else None
        self._exps = None if exps is None else np.asarray(exps, dtype=np.int32)
        self._full: np.ndarray | None = None if self._z is not None or self._exps is not None else base

    @property
    def shape(self) -> tuple[int, ...]:
        return self._base.shape

    @property
    def size(self) -> int:
        return self._base.size

    @property
    def scaled(self) -> bool:
        """Whether the kernel scaled any estimate's scores (see ``exps``)."""
        return self._exps is not None

    def _scaled_diag(self) -> np.ndarray:
        d = np.diag(self._base).copy()  # base + z.T @ z once z has been taken in
        if self._z is not None:
            d += np.einsum("ij,ij->j", self._z, self._z)
        return d

    def diag(self) -> np.ndarray:
        if self._full is not None:
            return np.diag(self._full).copy()
        return scaled_sums.variances(self._scaled_diag(), self._exps)

    def diag_parts(self) -> tuple[np.ndarray, np.ndarray]:
        """The variances as the kernel scaled them and their exponents: the
        variance of estimate c is ldexp(d[c], 2 e[c])."""
        if self._exps is None:
            return self.diag(), np.zeros(self._base.shape[0], dtype=np.int32)
        return self._scaled_diag(), self._exps

    def se(self) -> np.ndarray:
        """The standard errors (see ``scaled_sums.standard_errors``)."""
        if self._exps is None:
            return scaled_sums.standard_errors(self.diag(), None)
        return scaled_sums.standard_errors(self._scaled_diag(), self._exps)

    def lost(self) -> int:
        """How many standard errors lie beyond the range of normal numbers
        (infinite, or 0 or subnormal where their scaled sum is not 0)."""
        if self._exps is None:
            return 0
        return scaled_sums.lost(scaled_sums.standard_errors(self._scaled_diag(), None), self._exps)

    def _scaled_full(self) -> np.ndarray:
        """``base + z.T @ z`` (formed in ``base`` once, ``z`` then dropped)."""
        if self._z is not None:
            self._base += self._z.T @ self._z
            self._z = None
        return self._base

    def parts(self) -> tuple[np.ndarray, np.ndarray | None]:
        """The covariance as the kernel scaled it and the exponents of its
        estimates (None: not scaled, the matrix is the covariance itself)."""
        if self._exps is None:
            return self.full(), None
        return self._scaled_full(), self._exps

    def full(self) -> np.ndarray:
        if self._full is None:
            self._full = scaled_sums.covariance(self._scaled_full(), self._exps)
        return self._full

    def __array__(self, dtype: Any = None, copy: Any = None) -> np.ndarray:
        out = self.full()
        return out if dtype is None else out.astype(dtype, copy=False)

    def leading(self, c: int) -> LazyCov:
        """The covariance of the first ``c`` estimates alone."""
        if self._full is not None and self._z is None and self._exps is None:
            return LazyCov(np.ascontiguousarray(self._full[:c, :c]), None)
        z = None if self._z is None else np.ascontiguousarray(self._z[:, :c])
        exps = None if self._exps is None else self._exps[:c]
        return LazyCov(np.ascontiguousarray(self._base[:c, :c]), z, exps)


def covariance_parts(cov: Any) -> tuple[np.ndarray, np.ndarray | None]:
    """``cov`` (a matrix or a ``LazyCov``) as a matrix and the power of two
    by which it holds each estimate scaled (None: the matrix is the
    covariance itself); see ``LazyCov``."""
    if isinstance(cov, LazyCov):
        return cov.parts()
    return np.asarray(cov, dtype=np.float64), None


def as_covariance(cov: Any) -> np.ndarray:
    """The full covariance of ``cov`` (a matrix or a ``LazyCov``) as a float64 array."""
    return np.asarray(cov.full() if isinstance(cov, LazyCov) else cov, dtype=np.float64)


@dataclass(frozen=True)
class DomainKernelResult:
    """What one call of the fused kernel gives, read by name.

    `est` (domains x categories), `cov` the covariance of the estimates as a
    `LazyCov` (None when it was not asked for), `wsum` and `xsum` the weight
    totals and weighted totals of x per domain, `count` the rows per domain,
    `srs` the SRS comparator (None when not asked for), and the design's
    degrees of freedom and counts of strata and PSUs. Where a comparator lies
    far beyond the doubles' range, `srs_scaled` and `srs_exps` hold every
    comparator scaled (`srs` is ldexp(srs_scaled, 2 srs_exps)), else None.
    With tested groups asked for (``tested``), `tested_df` and
    `tested_units` hold each group's degrees of freedom and PSUs where the
    kernel's pass counted them, else None. `domain_units` holds per domain
    the PSUs holding a row of non-zero weight of it, counted up to 2, where
    the kernel's road read them off its cells (see `domain_units` of
    ``design_df``), else None. Over the rows kept, `units_held` holds per
    stratum the PSUs holding a row kept (its rows kept without PSUs) where
    the kernel's road read them off its cells (see `held_df`), else None.
    Where the kernel formed the estimates from weights, values or x scaled
    by powers of two (their sums beyond the doubles' safe range),
    `est_scaled` and `est_exps` hold them as formed (`est` is
    ldexp(est_scaled, est_exps), infinite or 0 beyond the range), else None.
    """

    est: np.ndarray
    cov: LazyCov | None
    wsum: np.ndarray
    xsum: np.ndarray
    count: np.ndarray
    srs: np.ndarray | None
    df: int
    n_strata: int
    n_psus: int
    srs_scaled: np.ndarray | None = None
    srs_exps: np.ndarray | None = None
    tested_df: np.ndarray | None = None
    tested_units: np.ndarray | None = None
    est_scaled: np.ndarray | None = None
    est_exps: np.ndarray | None = None
    domain_units: np.ndarray | None = None
    units_held: np.ndarray | None = None
    counted: DesignDf | None = None  # the rows kept's, where `kernel_result` counted them


def estimates_beyond_range(kind: _native.TaylorKind, r: DomainKernelResult) -> np.ndarray:
    """Per estimate of a kernel result (flat, domain-major), whether it lies
    beyond the range of normal numbers: infinite over a divisor that is not
    0 (a mean or ratio over weights or x that sum to 0 is no estimate),
    subnormal, or 0 or infinite where the kernel's scaled sums are not."""
    est = np.asarray(r.est, dtype=np.float64)
    out = np.isinf(est) | ((est != 0) & (np.abs(est) < scaled_sums.SMALLEST_NORMAL))
    if kind in _DIVIDED or kind == _native.TaylorKind.ratio_share:
        div = np.asarray(r.xsum if kind in _NEEDS_X else r.wsum, dtype=np.float64)
        out &= (div != 0)[:, None]
    if r.est_scaled is not None:
        scaled, exps = np.asarray(r.est_scaled, dtype=np.float64).reshape(-1), np.asarray(r.est_exps).reshape(-1)
        out |= scaled_sums.beyond_range(scaled, exps).reshape(est.shape)
    flat: np.ndarray = out.reshape(-1)
    return flat


# Memory assumed when the system does not report its physical memory.
_FALLBACK_MEMORY = 16 << 30


# Needs at or below this are not weighed against the memory left (reading
# what the system has left costs about a millisecond, more than a small request).
_ALWAYS_FITS = 16 << 20


def fits_memory(need: int) -> tuple[bool, int]:
    """Whether ``need`` bytes fit in the memory this process has left, and that memory (0 where not read)."""
    if need <= _ALWAYS_FITS:
        return True, 0
    mem = _machine_bytes()
    return need <= mem, mem


def _machine_bytes() -> int:
    """Bytes of memory this process has left (see ``available_memory``); the
    physical memory of the machine where the system does not say, 16 GiB
    where it says neither."""
    left = available_memory()
    if left is not None:
        return left
    try:
        pages, size = os.sysconf("SC_PHYS_PAGES"), os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return _FALLBACK_MEMORY
    return pages * size if pages > 0 and size > 0 else _FALLBACK_MEMORY


def _size_text(n: int) -> str:
    """``n`` bytes in MiB, GiB, TiB or PiB, whichever writes it from 1 up."""
    value, unit = n / (1 << 20), "MiB"
    for bigger in ("GiB", "TiB", "PiB"):
        if value < 1024:
            break
        value, unit = value / 1024, bigger
    return f"{value:,.1f} {unit}"


# Bytes that the kernel's passes over fixed blocks of rows may hold beside
# their table: one table per block, the blocks' tables kept within 64 MiB.
_BLOCK_TABLES = 64 << 20


def kernel_bytes(
    kind: str | _native.TaylorKind, *, domains: int, categories: int, units: int, strata: int, psus: bool
) -> int:
    """Peak bytes of one call of the fused kernel beside its inputs, as the road it takes holds them.

    Doubles, with C = domains x categories estimates: the C x C covariance,
    and beside it
    - with PSUs: the PSUs' centred totals (``units`` x C);
    - without PSUs (every row a unit of its stratum), the rows road:
      means, totals and ratios eight sums per (stratum, domain) cell (four
      copies when the cells are few), shares and counts four per (stratum,
      domain, category) and two more for their centres and totals, a C x
      categories block of the covariance being formed, the strata's totals
      (strata x C) with domains; each pass's tables of blocks of rows beside
      its table, up to 64 MiB. A share of a ratio (``ratio_share``) keeps one
      categories x categories block per (stratum, domain) cell.
    """
    c = domains * categories
    if psus:
        return 8 * (c * c + units * c)
    cells = max(strata, 1) * domains
    k = _native.TaylorKind
    kd = kernel_kind(kind)
    if kd == k.ratio_share:
        return 8 * (c * c + cells * categories * categories)
    if kd in (k.share, k.count):
        slots = cells * categories
        table = 8 * slots * 4 * (4 if slots < 64 else 1)
        rest = c * c + 2 * slots + 4 * cells + c * categories + (max(strata, 1) * c if domains > 1 else 0)
    else:
        table = 8 * cells * 8 * (4 if cells < 64 else 1)
        rest = c * c + 4 * cells
    return table + min(15 * table, _BLOCK_TABLES) + 8 * rest


def _kernel_need(kind: str | _native.TaylorKind, kw: Mapping[str, Any]) -> tuple[int, int, int]:
    """The bytes a kernel call with arguments ``kw`` needs, its domains and its categories."""
    k = int(kw.get("n_cat") or 1) if kw.get("cat") is not None else 1
    g = int(kw.get("n_domains") or 1) if kw.get("domain") is not None else 1
    psus = kw.get("unit") is not None or kw.get("psu") is not None
    units = int(kw.get("n_units") or 0) if kw.get("unit") is not None else int(kw.get("n_psu") or 0)
    strata = int(kw.get("n_strata") or 1) if kw.get("stratum") is not None else 1
    need = kernel_bytes(kind, domains=g, categories=k, units=units, strata=strata, psus=psus)
    return need, g, k


def _shape_text(g: int, k: int) -> str:
    if g > 1 and k > 1:
        return f"{g * k:,} estimates ({g:,} domains x {k:,} categories)"
    return f"{g:,} domains" if g > 1 else f"{k:,} categories"


def _check_kernel_memory(kind: str | _native.TaylorKind, kw: Mapping[str, Any]) -> None:
    """Refuse a kernel call whose covariance cannot fit in the machine's memory, before it is made.

    The need is what the road the call takes holds (see `kernel_bytes`)."""
    if not kw.get("want_cov"):
        return
    need, g, k = _kernel_need(kind, kw)
    fits, mem = fits_memory(need)
    if fits:
        return
    shape = _shape_text(g, k)
    raise EstimatesMemoryError(
        title="Estimates too large for memory",
        detail=(
            f"The covariance of {shape} would need at least {_size_text(need)}, "
            f"more than the {_size_text(mem)} of memory this process has left."
        ),
        code="TOO_LARGE_FOR_MEMORY",
        got=shape,
        expected=f"estimates whose covariance fits in {_size_text(mem)}",
        hint=(
            "Use fewer categories or domains: recode or collapse their levels "
            "(for example group rare or id-like values into a few classes)."
        ),
        extra={"domains": g, "categories": k, "bytes_needed": need, "bytes_available": mem},
    )


def domain_kernel(kind: str | _native.TaylorKind, wgt: np.ndarray, **kw: Any) -> DomainKernelResult:
    """The fused kernel's result, its covariance a ``LazyCov``.

    The kernel hands back the between-PSU part as centred, scaled PSU score
    totals ``z`` (PSUs x estimates); their cross-product is one BLAS product,
    formed only when the full covariance is read (the variances need only the
    column sums of squares).

    Rows that all weigh 0 are refused (``no_weight_error``); the variances of
    a single unit (``single_unit``) are NaN.
    """
    _check_kernel_memory(kind, kw)
    need, g, k = _kernel_need(kind, kw)
    name = kind if isinstance(kind, str) else kind.name
    what = f"the estimates and covariance of {_shape_text(g, k)}"
    with memory_refusal(param="kind", value=name, what=what, needed=need if kw.get("want_cov") else None):
        res = _native.taylor_domain(kernel_kind(kind), wgt, want_z=True, **kw)
    if len(wgt) and float(np.sum(res.wsum)) == 0.0:
        kept = kw.get("kept")
        refuse_without_weight(wgt if kept is None else np.asarray(wgt)[np.asarray(kept, dtype=bool)])
    cov = None if res.cov is None else LazyCov(res.cov, res.z, res.exps)
    if cov is not None and single_unit(len(wgt), kw):
        cov = LazyCov(np.full(cov.shape, np.nan), None)
    return DomainKernelResult(
        est=res.est,
        cov=cov,
        wsum=res.wsum,
        xsum=res.xsum,
        count=res.count,
        srs=res.srs,
        df=int(res.df),
        n_strata=int(res.n_strata),
        n_psus=int(res.n_psus),
        srs_scaled=res.srs_scaled,
        srs_exps=res.srs_exps,
        tested_df=res.tested_df,
        tested_units=res.tested_units,
        domain_units=res.domain_units,
        units_held=res.units_held,
        est_scaled=res.est_scaled,
        est_exps=res.est_exps,
    )


def _factor(value: Any, where: str) -> float:
    try:
        f = float(value)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"fpc{where} must be a number, got {value!r}.") from exc
    if not (math.isfinite(f) and 0.0 <= f <= 1.0):
        raise ValueError(f"fpc{where} must be a correction factor in [0, 1], got {value!r}.")
    return f


def fpc_factors(fpc: Any, n_strata: int | None, labels: list[Any] | None) -> np.ndarray | None:
    """Per-stratum correction factors (1 - n_h/N_h) for the kernel.

    `fpc` is none (no correction), one factor for every stratum, or a mapping
    from stratum label to factor (the stratum code when `labels` is None); a
    stratum missing from the mapping gets 1.
    """
    if fpc is None:
        return None
    if isinstance(fpc, Mapping):
        if n_strata is None:
            raise ValueError("fpc is given per stratum, but no stratum column is named.")
        out = np.ones(n_strata)
        for j in range(n_strata):
            label = labels[j] if labels is not None else j
            if label in fpc:
                out[j] = _factor(fpc[label], f" of stratum {label!r}")
        return out
    f = _factor(fpc, "")
    if f == 1.0:
        return None
    return np.full(n_strata if n_strata is not None else 1, f)


@dataclass(frozen=True)
class TaylorDesign:
    """The design of a request as the kernel reads it.

    Either the design index (`unit`: one int32 id per row for its (stratum,
    PSU) pair, units numbered stratum by stratum; `unit_stratum`: the stratum
    of each unit) or per-row codes (`stratum`, `psu`: `CODE_DTYPE`); `n_strata` counts
    the strata (0 without strata). Without PSUs the rows act as PSUs. `fpc`
    holds one correction factor per stratum (one value without strata), or
    is None (no correction). A second stage adds SSU codes (`ssu`, with PSU
    codes) and a factor per PSU code (`fpc2`).
    """

    n_rows: int
    n_strata: int = 0
    stratum: np.ndarray | None = None
    psu: np.ndarray | None = None
    n_psu: int = 0
    unit: np.ndarray | None = None
    unit_stratum: np.ndarray | None = None
    fpc: np.ndarray | None = None
    ssu: np.ndarray | None = None
    n_ssu: int = 0
    fpc2: np.ndarray | None = None
    # the facts of the sample's weights (`WeightFacts`) where the design is the sample's; None: not known
    weights: Any = dataclasses.field(default=None, repr=False, compare=False)

    @classmethod
    def from_codes(cls, n_rows: int, codes: Mapping[str, Any]) -> TaylorDesign:
        """The design of keyword codes as the kernel takes them ("stratum",
        "n_strata", "psu", "n_psu", "fpc", "ssu", "n_ssu", "fpc2", or "unit",
        "n_units", "unit_stratum")."""
        return cls(
            n_rows=n_rows,
            n_strata=int(codes.get("n_strata", 0)),
            stratum=codes.get("stratum"),
            psu=codes.get("psu"),
            n_psu=int(codes.get("n_psu", 0)),
            unit=codes.get("unit"),
            unit_stratum=codes.get("unit_stratum"),
            fpc=codes.get("fpc"),
            ssu=codes.get("ssu"),
            n_ssu=int(codes.get("n_ssu", 0)),
            fpc2=codes.get("fpc2"),
        )

    def units_per_stratum(self, mask: np.ndarray | None = None) -> np.ndarray:
        """Sampled units of each stratum (one entry without strata): the
        (stratum, PSU) units, or the rows without PSUs; with ``mask`` (one
        bool per row), the units that hold at least one row where it is true
        (counted in one pass of the core where the design has unit ids, or
        strata without PSUs)."""
        if mask is None:
            return self._all_units
        n_st = max(self.n_strata, 1)
        keep = np.ascontiguousarray(mask, dtype=bool)
        if self.unit is not None and self.unit_stratum is not None:
            unit_stratum = np.asarray(self.unit_stratum, dtype=np.int64)
            unit = np.ascontiguousarray(self.unit, dtype=np.int32)
            held = _native.kept_code_counts(keep, unit, unit_stratum.shape[0])
            return np.bincount(unit_stratum[held > 0], minlength=n_st).astype(np.int64)
        if self.psu is None:
            if self.stratum is None:
                return np.array([int(np.count_nonzero(keep))], dtype=np.int64)
            return _native.kept_code_counts(keep, np.ascontiguousarray(self.stratum, dtype=np.int32), n_st)
        return self._units_of(keep)

    @functools.cached_property
    def _all_units(self) -> np.ndarray:
        """`units_per_stratum` of every row, counted once per design (read only)."""
        n_st = max(self.n_strata, 1)
        if self.unit is not None and self.unit_stratum is not None:
            units = np.bincount(np.asarray(self.unit_stratum, dtype=np.int64), minlength=n_st).astype(np.int64)
        else:
            units = self._units_of(None)
        units.setflags(write=False)
        return units

    def _units_of(self, mask: np.ndarray | None) -> np.ndarray:
        """`units_per_stratum` from stratum and PSU codes (or all rows without a mask)."""
        n_st = max(self.n_strata, 1)
        if self.psu is None and self.stratum is None:
            return np.array([self.n_rows if mask is None else int(np.count_nonzero(mask))], dtype=np.int64)
        st = np.zeros(self.n_rows, dtype=np.int32) if self.stratum is None else self.stratum
        if mask is not None:
            st = st[mask]
        st = np.ascontiguousarray(st, dtype=np.int32)
        if self.psu is None:
            return np.bincount(st, minlength=n_st).astype(np.int64)
        psu = np.ascontiguousarray(self.psu if mask is None else self.psu[mask], dtype=np.int32)
        # the (stratum, PSU) pairs present, and the stratum of each
        n_psu = max(self.n_psu, int(np.max(psu)) + 1 if psu.size else 0)
        _, k, pair_stratum, _ = _native.combine_codes(st, n_st, psu, n_psu)
        return np.bincount(np.asarray(pair_stratum)[: int(k)], minlength=n_st).astype(np.int64)

    def kernel_args(self) -> dict[str, Any]:
        out: dict[str, Any] = {"n_strata": self.n_strata}
        if self.unit is not None:
            out.update(unit=self.unit, n_units=self.unit_stratum.shape[0], unit_stratum=self.unit_stratum)  # type: ignore[union-attr]
        else:
            if self.stratum is not None:
                out["stratum"] = self.stratum
            if self.psu is not None:
                out.update(psu=self.psu, n_psu=self.n_psu)
        if self.fpc is not None:
            out["fpc"] = self.fpc
        if self.ssu is not None:
            out.update(ssu=self.ssu, n_ssu=self.n_ssu)
        if self.fpc2 is not None:
            out["fpc2"] = self.fpc2
        return out


@dataclass(frozen=True)
class TaylorRequest:
    """One request as arrays: what `run_taylor` hands to the kernel."""

    kind: _native.TaylorKind
    w: np.ndarray
    design: TaylorDesign
    y: np.ndarray | None = None
    x: np.ndarray | None = None
    cat: np.ndarray | None = None
    cat_map: np.ndarray | None = None
    n_cat: int = 1
    domain: np.ndarray | None = None
    n_domains: int = 1
    domain_lo: int = 0  # the domain of row i: domain[i] - domain_lo
    # the domains are estimated as a whole sample is (see `taylor_request`'s ``kept``)
    whole_sample: bool = False
    # the rows kept (None: all); the rows left out form the last domain
    kept: np.ndarray | None = None
    # the degrees of freedom of the rows kept (of every row without ``kept``) where
    # the caller counted them (None: counted when read)
    kept_df: int | None = None
    # every array holds one entry per row and the kernel reads ``kept`` itself
    # (no domain of the rows left out)
    masked: bool = False

    @property
    def n_rows(self) -> int:
        return int(self.w.shape[0])


def _floats(a: np.ndarray, name: str, n: int) -> np.ndarray:
    out = np.ascontiguousarray(a, dtype=np.float64)
    if out.shape != (n,):
        raise ValueError(f"{name} must hold one value per weight.")
    return out


def _codes(a: np.ndarray, name: str, n: int) -> np.ndarray:
    """Codes (or labels, see `domain_lo`) for the kernel, which reads
    `CODE_DTYPE` only: an array of that type as it is, integers of another
    type narrowed once after a check that every value fits."""
    out = np.asarray(a)
    if out.shape != (n,):
        raise ValueError(f"{name} must hold one code per weight.")
    if out.dtype == CODE_DTYPE:
        return np.ascontiguousarray(out)
    if out.dtype.kind not in "iu":
        raise TypeError(f"{name} codes must be integers, got {out.dtype}.")
    if n:
        info = np.iinfo(CODE_DTYPE)
        lo, hi = int(out.min()), int(out.max())
        if lo < info.min or hi > info.max:
            bad = lo if lo < info.min else hi
            i = int(np.flatnonzero(out == bad)[0])
            raise ValueError(f"{name} holds {bad} at row {i}, outside the range of {np.dtype(CODE_DTYPE).name}.")
    return np.ascontiguousarray(out, dtype=CODE_DTYPE)


def code_array(codes: Any, n_codes: int, what: str) -> np.ndarray:
    """Codes 0 .. n_codes - 1 of ``what`` (domains, categories, PSUs...) as the
    core reads them: a contiguous `CODE_DTYPE` array, ``codes`` itself when it
    is one. Codes of another integer type are narrowed once, after a check that
    each lies in range (so that none wraps into it); a count of codes the code
    type cannot number is refused."""
    refuse_code_count(n_codes, what)
    a = np.asarray(codes)
    if a.dtype == CODE_DTYPE:
        return np.ascontiguousarray(a)
    if a.dtype.kind not in "iu" and a.size:
        raise TypeError(f"{what} codes must be integers, got {a.dtype}.")
    if a.size:
        outside = (a < 0) | (a >= n_codes)
        if outside.any():
            i = int(np.flatnonzero(outside)[0])
            raise ValueError(f"{what} code {a.flat[i]} at row {i} is outside 0..{n_codes - 1}.")
    return np.ascontiguousarray(a, dtype=CODE_DTYPE)


_CODE_MAX = int(np.iinfo(CODE_DTYPE).max)


def refuse_code_count(n_codes: int, what: str) -> None:
    """Refuse more ``what`` (domains, categories, cells...) than `CODE_DTYPE`
    codes can number, before any code of them is written."""
    if n_codes > _CODE_MAX:
        raise DimensionError(
            title="Too many codes",
            detail=(
                f"{n_codes:,} {what} are more than the core's {np.dtype(CODE_DTYPE).name} codes "
                f"can number (at most {_CODE_MAX:,})."
            ),
            code="TOO_MANY_CODES",
            param=what,
            got=n_codes,
            expected=f"at most {_CODE_MAX:,} {what}",
            hint="Use fewer levels: recode or collapse them (for example group rare or id-like values).",
        )


def spread_rows(
    kept: np.ndarray,
    w: np.ndarray,
    *,
    y: np.ndarray | None = None,
    x: np.ndarray | None = None,
    cat: np.ndarray | None = None,
    domain: np.ndarray | None = None,
    n_domains: int = 1,
    domain_lo: int = 0,
    floats_per_row: bool = False,
) -> dict[str, Any]:
    """The arrays of a request over the rows kept (``kept``: one bool per row
    of the design) spread over every row of the design: the rows left out
    weigh 0, hold 0 (or the first row's category key) and lie in one more
    domain, the last. Their strata and units stay in the design, so every
    estimate is a domain estimate: the rows left out add zero scores, and
    each stratum keeps all its units in the variance (as R's ``na.rm=TRUE``).

    Each array holds one value per row kept, or one per row of the design,
    taken as given (the caller's weights are then 0, and its other values
    finite, at the rows left out). Gives the keywords
    ``w``, ``y``, ``x``, ``cat``, ``domain`` and ``n_domains`` of the
    request (domain codes from 0).

    With ``floats_per_row``, ``w``, ``y`` and ``x`` hold one value per row of
    the design whatever the rows kept (a column read with its holes): the
    rows kept keep theirs and the rows left out read 0, in the same pass."""
    keep = np.ascontiguousarray(kept, dtype=bool)
    n = keep.shape[0]
    m = int(np.count_nonzero(keep))
    placed = _spread_in_core(keep, m, w, y, x, cat, domain, n_domains, domain_lo, floats_per_row)
    if placed is not None:
        return placed
    at = np.flatnonzero(keep)  # the rows kept (placing by index is faster than by mask)

    def spread(a: np.ndarray | None, dtype: Any, fill: Any = 0) -> np.ndarray | None:
        if a is None:
            return None
        a = np.asarray(a)
        if floats_per_row and dtype is np.float64:
            if a.shape != (n,):
                raise ValueError("the weights and values must hold one value per row.")
            return np.where(keep, a.astype(np.float64, copy=False), 0.0)
        if a.shape == (n,) and n != m:
            # one value per row of the design: taken as given
            return np.ascontiguousarray(a, dtype=dtype)
        if a.shape != (m,):
            raise ValueError("the kept rows' arrays must hold one value per row kept (or per row).")
        out = np.zeros(n, dtype=dtype) if fill == 0 else np.full(n, fill, dtype=dtype)
        out[at] = a
        return out

    g = max(int(n_domains), 1) if domain is not None else 1
    if domain is None:
        codes = np.logical_not(keep).astype(CODE_DTYPE)  # 0 kept, 1 left out
    else:
        codes = np.full(n, g, dtype=CODE_DTYPE)
        d = np.asarray(domain)
        if d.shape != (m,):
            raise ValueError("the kept rows' domains must hold one code per row kept.")
        codes[at] = d - domain_lo if domain_lo else d
    return {
        "w": spread(w, np.float64),
        "y": spread(y, np.float64),
        "x": spread(x, np.float64),
        "cat": spread(cat, CODE_DTYPE, cat[0] if cat is not None and m else 0),
        "domain": codes,
        "n_domains": g + 1,
    }


def _spread_in_core(
    keep: np.ndarray,
    m: int,
    w: np.ndarray,
    y: np.ndarray | None,
    x: np.ndarray | None,
    cat: np.ndarray | None,
    domain: np.ndarray | None,
    n_domains: int,
    domain_lo: int,
    floats_per_row: bool = False,
) -> dict[str, Any] | None:
    """`spread_rows` in one pass of the core (``spread_kept``) where the
    arrays are of the core's types: float64 values, `CODE_DTYPE` categories
    and domains, each one value per row kept or (values only) one per row of
    the design, taken as given. None where some array is not: the caller
    spreads them itself."""
    n = keep.shape[0]
    floats: dict[str, np.ndarray | None] = {}
    given: dict[str, np.ndarray] = {}
    for name, a in (("w", w), ("y", y), ("x", x)):
        if a is None:
            floats[name] = None
            continue
        a = np.asarray(a)
        if a.ndim != 1 or a.dtype != np.float64:
            return None
        if floats_per_row:
            if a.shape != (n,):
                return None
            floats[name] = a
        elif a.shape == (n,) and n != m:
            given[name] = np.ascontiguousarray(a)
            floats[name] = None
        elif a.shape == (m,):
            floats[name] = a
        else:
            return None
    codes = [np.asarray(a) if a is not None else None for a in (cat, domain)]
    if any(c is not None and (c.dtype != CODE_DTYPE or c.shape != (m,)) for c in codes):
        return None
    cat_codes, dom = codes
    g = max(int(n_domains), 1) if domain is not None else 1
    out = _native.spread_kept(
        keep,
        floats["w"],
        floats["y"],
        floats["x"],
        cat_codes,
        int(cat_codes[0]) if cat_codes is not None and m else 0,
        dom,
        int(domain_lo) if dom is not None else 0,
        g if dom is not None else 1,
        floats_per_row,
    )
    spread: dict[str, Any] = dict(zip(("w", "y", "x", "cat", "domain"), out))
    spread.update(given)
    spread["n_domains"] = g + 1
    return spread


def _spread_within_memory(kept: np.ndarray, w: np.ndarray, **arrays: Any) -> dict[str, Any]:
    """`spread_rows`, a failure to make its arrays refused as
    ``NotEnoughMemoryError`` naming ``drop_nulls`` and the bytes they take.
    (They are not weighed before: the memory a process has left under an
    address-space limit counts what its allocators hold for reuse as taken.)"""
    n = kept.shape[0]
    values = 1 + sum(arrays.get(a) is not None for a in ("y", "x"))
    need = n * (8 * values + 4 * (1 + (arrays.get("cat") is not None)))
    what = f"its {n:,} rows with those left out weighing 0"
    with memory_refusal(param="drop_nulls", value=True, what=what, needed=need):
        return spread_rows(kept, w, **arrays)


def _codes_per_row(a: Any, kept: np.ndarray, name: str) -> np.ndarray:
    """Codes given one per row of the design, for a kernel that reads the
    rows kept alone: an array of the kernel's type as it is; one of another
    integer type narrowed once, after a check of the rows kept (the codes of
    the rows left out, never read, become 0)."""
    a = np.asarray(a)
    if a.shape != kept.shape:
        raise ValueError(f"the codes '{name}' must hold one code per row of the design.")
    if a.dtype == CODE_DTYPE:
        return np.ascontiguousarray(a)
    if a.dtype.kind not in "iu":
        raise TypeError(f"{name} codes must be integers, got {a.dtype}.")
    _codes(a[kept], name, int(np.count_nonzero(kept)))
    return np.where(kept, a, 0).astype(CODE_DTYPE)


def _codes_over_rows(
    kept: np.ndarray, cat: Any, domain: Any, domain_lo: int
) -> tuple[np.ndarray | None, np.ndarray | None, int]:
    """Categories and domains given one per row kept (or, each, one per row
    of the design) as one per row of the design, in one pass of the core: the
    rows kept take theirs, the rows left out 0 (never read). Gives them and
    the ``domain_lo`` of the domains as given (0 where they were placed, as
    codes)."""
    n, m = kept.shape[0], int(np.count_nonzero(kept))
    out: list[np.ndarray | None] = []
    compact: dict[str, np.ndarray] = {}
    for a, name in ((cat, "cat"), (domain, "domain")):
        if a is None:
            out.append(None)
            continue
        a = np.asarray(a)
        if a.shape == (n,) and n != m:  # one per row of the design: taken as given
            out.append(_codes_per_row(a, kept, name))
            continue
        if a.shape != (m,):
            raise ValueError("the kept rows' arrays must hold one value per row kept (or per row).")
        compact[name] = _codes(a, name, m)
        out.append(None)
    if compact:
        placed = _native.spread_kept(
            kept.view(np.uint8),
            None,
            None,
            None,
            compact.get("cat"),
            0,
            compact.get("domain"),
            int(domain_lo) if "domain" in compact else 0,
            0,
            False,
        )
        if "cat" in compact:
            out[0] = placed[3]
        if "domain" in compact:
            out[1], domain_lo = placed[4], 0
    return out[0], out[1], domain_lo


def _per_row(a: Any, kept: np.ndarray, name: str) -> np.ndarray:
    """The codes of the rows kept, of codes given one per row of the design."""
    a = np.asarray(a)
    if a.shape != kept.shape:
        raise ValueError(f"the codes '{name}' must hold one code per row of the design.")
    out: np.ndarray = a[kept]
    return out


def taylor_request(
    kind: str | _native.TaylorKind,
    w: np.ndarray,
    design: TaylorDesign,
    *,
    y: np.ndarray | None = None,
    x: np.ndarray | None = None,
    cat: np.ndarray | None = None,
    cat_map: np.ndarray | None = None,
    n_cat: int = 1,
    domain: np.ndarray | None = None,
    n_domains: int = 1,
    domain_lo: int = 0,
    kept: np.ndarray | None = None,
    kept_df: int | None = None,
    floats_per_row: bool = False,
    codes_per_row: bool = False,
) -> TaylorRequest:
    """The arrays of one request ("mean", "total", "ratio" or "prop"; the
    kernel's "share", "count" and "ratio_share" too).

    A mean, total or ratio reads `y` (and a ratio `x`); a proportion (and the
    other categorical kinds) reads the category code of each row, `cat`, or
    with `cat_map` raw keys and the category of each key. `domain` holds one domain code per row (None: the
    whole sample), or with `domain_lo` one label per row, the domain of a row being its label less
    `domain_lo`. Arrays already of the kernel's types are not copied.

    With ``kept`` (one bool per row of `design`), the other arrays hold the
    rows kept only: the rows left out stay in the design outside every
    domain (``spread_rows``), so each estimate is that of the rows kept and
    its variance the domain variance; `run_taylor` gives the estimates of
    the rows kept alone, with their own degrees of freedom (``kept_df`` when
    the caller counted them). With ``floats_per_row`` as well, `w`, `y` and
    `x` hold one value per row of `design` (the rows left out read as 0,
    whatever they hold), the codes one per row kept; with ``codes_per_row``
    `cat` and `domain` hold one code per row of `design` too (those of the
    rows left out are not read). With both, nothing is spread: the kernel
    reads ``kept`` itself, in its own pass, and what the rows left out hold
    (NaN, any code) is never read.
    """
    kind = kernel_kind(kind)  # an unknown kind is refused before any array is read
    whole = domain is None
    masked = kept is not None and floats_per_row
    if kept is not None:
        kept = np.asarray(kept, dtype=bool)
        if kept.shape != (design.n_rows,):
            raise ValueError("the design does not match the rows of the request.")
    if masked and kept is not None:
        # the weights and values one per row: the kernel reads the mask itself
        if codes_per_row:
            cat, domain = (
                None if a is None else _codes_per_row(a, kept, name) for a, name in ((cat, "cat"), (domain, "domain"))
            )
        else:
            cat, domain, domain_lo = _codes_over_rows(kept, cat, domain, domain_lo)
    elif kept is not None:
        if codes_per_row:
            cat, domain = (
                None if a is None else _per_row(a, kept, name) for a, name in ((cat, "cat"), (domain, "domain"))
            )
        spread = _spread_within_memory(
            kept,
            w,
            y=y,
            x=x,
            cat=cat,
            domain=domain,
            n_domains=n_domains,
            domain_lo=domain_lo,
            floats_per_row=floats_per_row,
        )
        w, y, x, cat = spread["w"], spread["y"], spread["x"], spread["cat"]
        domain, n_domains, domain_lo = spread["domain"], spread["n_domains"], 0
    wf = np.ascontiguousarray(w, dtype=np.float64)
    n = wf.shape[0]
    if design.n_rows != n:
        raise ValueError("the design does not match the rows of the request.")
    if kind in _CATEGORICAL:
        if cat is None:
            raise ValueError("a proportion needs the category of each row.")
        cat = _codes(cat, "cat", n)
        cat_map = None if cat_map is None or not n else code_array(cat_map, max(int(n_cat), 1), "categories")
        y = None
    else:
        if y is None:
            raise ValueError(f"a {kind.name} needs values.")
        y = _floats(y, "y", n)
        cat = cat_map = None
    x = _floats(x, "x", n) if kind in _NEEDS_X and x is not None else None
    if kind in _NEEDS_X and x is None:
        raise ValueError("a ratio needs its denominator.")
    if domain is not None:
        domain = _codes(domain, "domain", n)
    return TaylorRequest(
        kind=kind,
        w=wf,
        design=design,
        y=y,
        x=x,
        cat=cat,
        cat_map=cat_map,
        n_cat=max(int(n_cat), 1),
        domain=domain,
        n_domains=max(int(n_domains), 1) if domain is not None else 1,
        domain_lo=int(domain_lo) if domain is not None else 0,
        whole_sample=whole,
        kept=kept,
        kept_df=kept_df,
        masked=masked,
    )


@dataclass(frozen=True)
class TaylorResult:
    """The kernel's output for one request, estimates in domain-major order.

    `est`, `var` and `srs` are flat (domains x categories); `cov` the
    covariance, formed in full only when read (a `LazyCov`); `df` the design
    degrees of freedom as counted (0 or more); `wsum` and `xsum` the weight
    totals and weighted totals of x per domain; `se` the standard errors
    (None: the square roots of `var`), read from the kernel's scaled sums
    where a variance lies beyond the doubles' range, and `se_lost` how many
    standard errors do too (see `LazyCov.lost`); `est_beyond` which
    estimates lie beyond that range (see `estimates_beyond_range`);
    `undefined` which divide by a total of 0 (None: none does), their
    variances and covariances NaN; `domain_units` per domain the PSUs holding
    a row of non-zero weight, up to 2, where the kernel's road counted them;
    `counted` the PSUs, strata and degrees of freedom of the rows a masked
    request kept, where the caller gave no count of them (from the kernel's
    pass where it counted their units, see `kept_counted`), else None.
    """

    est: np.ndarray
    var: np.ndarray
    cov: Any
    srs: np.ndarray | None
    df: int
    wsum: np.ndarray
    xsum: np.ndarray
    se: np.ndarray | None = None
    se_lost: int = 0
    deff: np.ndarray | None = None
    est_beyond: np.ndarray | None = None
    undefined: np.ndarray | None = None
    domain_units: np.ndarray | None = None
    counted: DesignDf | None = None


def kept_counted(req: TaylorRequest, r: DomainKernelResult) -> DesignDf | None:
    """The PSUs, strata and degrees of freedom of the rows a masked request
    kept, from the units holding them as the kernel's pass counted them
    (`held_df`); None where it did not, or for a request without a mask."""
    return held_df(req.design, req.w, r.units_held) if req.masked else None


def kernel_result(
    req: TaylorRequest, *, deff: bool = False, tested: np.ndarray | None = None, n_tested: int = 0
) -> DomainKernelResult:
    """The one kernel call of a request (its SRS comparator with `deff`; with
    `tested`, one group 0 .. n_tested - 1 per domain, the groups' degrees of
    freedom and PSUs counted by the same pass).

    A request over the rows kept (``req.kept``) gives the result of those
    rows alone: the domain of the rows left out is dropped, and the degrees
    of freedom are those of the rows kept (``req.kept_df`` where the caller
    counted them)."""
    kw: dict[str, Any] = req.design.kernel_args()
    if tested is not None:
        kw.update(tested=tested, n_tested=n_tested)
    if req.y is not None:
        kw["y"] = req.y
    if req.x is not None:
        kw["x"] = req.x
    if req.cat is not None:
        kw.update(cat=req.cat, n_cat=req.n_cat)
        if req.cat_map is not None:
            kw["cat_map"] = req.cat_map
    if req.domain is not None:
        kw.update(domain=req.domain, n_domains=req.n_domains)
        if req.domain_lo:
            kw["domain_lo"] = req.domain_lo
    whole = req.domain is None or req.whole_sample
    if req.masked:
        assert req.kept is not None
        kw["kept"] = req.kept.view(np.uint8)
    r = domain_kernel(req.kind, req.w, whole_sample=whole, want_cov=True, want_srs=bool(deff), **kw)
    if req.masked:
        assert req.kept is not None
        if req.kept_df is not None:
            return r if r.df == req.kept_df else dataclasses.replace(r, df=req.kept_df)
        counted = kept_counted(req, r)
        if counted is None:
            counted = kept_rows_df(req.design, req.w, req.kept)
        return dataclasses.replace(r, df=counted.count, counted=counted)
    if req.kept is None:
        if req.kept_df is not None:
            # counted by the caller (the sample's design, rows of weight 0 left out)
            return r if r.df == req.kept_df else dataclasses.replace(r, df=req.kept_df)
        if weighted_rows(req.w, facts=facts_of(req.design, req.w)) is not None:
            # rows of weight 0: their PSUs add no degree of freedom (the
            # kernel counts every PSU)
            return dataclasses.replace(r, df=decide(req.design, req.w).counted.count)
        return r
    df = req.kept_df if req.kept_df is not None else decide(req.design, req.w, req.kept).counted.count
    return without_last_domain(r, df)


def without_last_domain(r: DomainKernelResult, df: int) -> DomainKernelResult:
    """``r`` less its last domain (the rows a request left out), with ``df``."""
    est = np.asarray(r.est)
    g, k = est.shape[0] - 1, est.shape[1] if est.ndim > 1 else 1
    c = g * k

    def rows(a: Any) -> Any:
        return None if a is None else np.asarray(a)[:g]

    def flat(a: Any) -> Any:
        return None if a is None else np.asarray(a).reshape(-1)[:c]

    return dataclasses.replace(
        r,
        est=est[:g],
        cov=None if r.cov is None else r.cov.leading(c),
        wsum=rows(r.wsum),
        xsum=rows(r.xsum),
        count=rows(r.count),
        srs=rows(r.srs),
        df=df,
        srs_scaled=rows(r.srs_scaled),
        srs_exps=flat(r.srs_exps) if r.srs_exps is not None and np.asarray(r.srs_exps).ndim == 1 else rows(r.srs_exps),
        est_scaled=rows(r.est_scaled),
        est_exps=rows(r.est_exps),
        domain_units=rows(r.domain_units),
    )


def run_taylor(req: TaylorRequest, *, deff: bool = False) -> TaylorResult:
    """The kernel call of a request (`kernel_result`), and its estimates and variances.

    Rows that all weigh 0 are refused (``no_weight_error``). An estimate that
    divides by a total of 0 (a mean or proportion over weights totalling 0,
    a ratio over a weighted total of x of 0), in a domain or the whole
    sample, is what the division gives, its variance NaN (``undefined``).
    """
    r = kernel_result(req, deff=deff)
    est = np.asarray(r.est, dtype=np.float64).reshape(-1)
    cov = r.cov
    assert cov is not None  # asked for by every request
    undefined = _undefined(req, r)
    if undefined is not None:
        cov = _without_undefined(cov, undefined)
    var = scaled_sums.nonnegative(cov.diag())
    srs = np.asarray(r.srs, dtype=np.float64).reshape(-1) if deff and r.srs is not None else None
    effects = None
    if srs is not None and (cov.scaled or r.srs_exps is not None):
        # the design effects from the scaled sums: free of the scale where
        # the variances themselves lie beyond the doubles' range
        effects = scaled_design_effects(cov, srs, r.srs_scaled, r.srs_exps)
    return TaylorResult(
        est=est,
        var=var,
        cov=cov,
        srs=srs,
        df=r.df,
        wsum=np.asarray(r.wsum),
        xsum=np.asarray(r.xsum),
        se=cov.se() if cov.scaled else None,
        se_lost=cov.lost(),
        deff=effects,
        est_beyond=estimates_beyond_range(req.kind, r),
        undefined=undefined,
        domain_units=r.domain_units,
        counted=r.counted,
    )


def _undefined(req: TaylorRequest, r: DomainKernelResult) -> np.ndarray | None:
    """Per estimate of a request that divides (a mean, proportion or ratio),
    whether its divisor totals 0; None when none does (or nothing divides)."""
    if req.kind not in _DIVIDED and req.kind != _native.TaylorKind.ratio_share:
        return None
    divisor = np.asarray(r.xsum if req.kind in _NEEDS_X else r.wsum, dtype=np.float64).reshape(-1)
    if req.n_rows == 0 or bool(np.all(divisor != 0.0)):
        return None
    n_est = int(np.asarray(r.est).size)
    return undefined_mask(divisor, n_est // max(divisor.size, 1))


def _without_undefined(cov: LazyCov, undefined: np.ndarray) -> LazyCov:
    """``cov`` with the rows and columns of the ``undefined`` estimates NaN."""
    full = np.array(cov.full(), dtype=np.float64)
    n = full.shape[0]
    u = undefined[:n]
    full[u, :] = np.nan
    full[:, u] = np.nan
    return LazyCov(full, None)


def t_quantile(df: float, alpha: float) -> float:
    """Student's t quantile at 1 - alpha/2 with `df` degrees of freedom, raised to at least 1,
    read from the tail alpha/2 itself (its digits kept at any level).

    A design whose degrees of freedom count 0 (one PSU in every stratum) has
    no room left for its variance: its limits take t with 1 degree of freedom
    (about 12.7 at alpha 0.05), never the normal quantile.
    """
    return t_isf(alpha / 2.0, max(int(df), 1))


def design_effects(var: np.ndarray, srs: np.ndarray | None) -> np.ndarray | None:
    """var / srs per estimate, NaN where the comparator is not a positive number
    (``scaled_sums.variance_ratios`` of numbers held unscaled)."""
    if srs is None:
        return None
    return scaled_sums.variance_ratios(var, None, srs, None)


def scaled_design_effects(
    cov: LazyCov, srs: np.ndarray, srs_scaled: np.ndarray | None, srs_exps: np.ndarray | None
) -> np.ndarray:
    """``design_effects`` read from the scaled variances (``LazyCov.diag_parts``)
    and the scaled comparators (``srs`` is ldexp(srs_scaled, 2 srs_exps))."""
    var, e = cov.diag_parts()
    if srs_scaled is None or srs_exps is None:
        return scaled_sums.variance_ratios(var, e, srs, None)
    return scaled_sums.variance_ratios(var, e, np.asarray(srs_scaled, dtype=np.float64).reshape(-1), srs_exps)


def estimate_numbers(
    est: float, var: float, t: float, *, logit: bool, var_srs: float | None = None, se: float | None = None
) -> tuple[float, float, float, float, float | None]:
    """(se, cv, lci, uci, deff) of one estimate.

    A negative variance counts as 0 and a NaN one stays NaN; an estimate that
    is NaN (no estimate) has no precision either. The design effect is None
    unless the comparator is a positive number. ``se``, when given, is the
    standard error as the kernel's scaled sums give it (see `LazyCov.se`).
    """
    v = scaled_sums.nonnegative(var)
    if se is None:
        se = math.sqrt(v) if not math.isnan(v) else math.nan
    if est is not None and math.isnan(est):
        se = math.nan
    cv = se / est if est != 0 else math.inf
    lci, uci = confidence_limits(est, se, t, logit=logit)
    deff = v / var_srs if var_srs is not None and math.isfinite(var_srs) and var_srs > 0 else None
    return se, cv, float(lci), float(uci), deff


def taylor_rows(
    result: TaylorResult,
    *,
    y_name: str,
    alpha: float,
    logit: bool,
    x_name: str | None = None,
    by: tuple[str, ...] | None = None,
    by_levels: list[tuple[Any, ...]] | None = None,
    y_levels: list[Category] | None = None,
    deff: bool = False,
    df: int | None = None,
) -> list[ParamEst]:
    """The `ParamEst` rows of a request, in the kernel's order (domains, then categories).

    `by_levels` labels the domains (one tuple of values per domain) and
    `y_levels` the categories of a proportion; `logit` asks for logit limits.
    The limits take Student's t with `df` degrees of freedom (None: those
    the kernel counted, ``result.df``): a caller that shows the degrees of
    freedom of its estimates passes the very number it shows.
    """
    est = result.est
    n_est = est.shape[0]
    per = len(y_levels) if y_levels is not None else 1
    t = t_quantile(result.df if df is None else df, alpha)
    d = (result.deff if result.deff is not None else design_effects(result.var, result.srs)) if deff else None
    out: list[ParamEst] = []
    ses = result.se[:n_est].tolist() if result.se is not None else [None] * n_est
    for j, (e, v, s) in enumerate(zip(est.tolist(), result.var[:n_est].tolist(), ses)):
        se, cv, lci, uci, _ = estimate_numbers(e, v, t, logit=logit, se=s)
        dj = None
        if d is not None:
            dv = float(d[j])
            dj = None if math.isnan(dv) else dv
        out.append(
            ParamEst(
                y=y_name,
                est=e,
                se=se,
                cv=cv,
                lci=lci,
                uci=uci,
                deff=dj,
                by=by,
                by_level=by_levels[j // per] if by_levels is not None else None,
                y_level=y_levels[j % per] if y_levels is not None else None,
                x=x_name,
            )
        )
    return out
