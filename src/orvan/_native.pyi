"""Stub of orvan's compiled numerical core."""

import enum
from collections.abc import Sequence
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

def group_sum(
    values: npt.ArrayLike,
    codes: npt.NDArray[np.int32],
    n_groups: int,
    weights: npt.ArrayLike | None = None,
) -> npt.NDArray[np.float64]:
    """Weighted sums of the columns of `values` (n or n x k) per int32 group code
    (0..n_groups-1); returns n_groups x k."""

def column_sum(values: npt.ArrayLike) -> float:
    """The sum of a column read as float64, with the bits ``numpy.sum`` gives a contiguous
    float64 array (its pairwise tree), on several threads."""

def ttest_domain_df(
    psu: npt.NDArray[np.int32] | None,
    stratum: npt.NDArray[np.int32] | None = None,
    domain: npt.NDArray[np.int32] | None = None,
    n_domains: int = 1,
) -> npt.NDArray[np.float64]:
    """Design degrees of freedom per domain: distinct (stratum, PSU) pairs less strata, at least 1; 0 for a domain
    without rows. Stratum and PSU codes are int32 labels (any values), domain codes int32 in 0..n_domains-1.
    psu None: every row a PSU of its own (stratum or domain codes then give the rows)."""

def ttest_domain_units(
    psu: npt.NDArray[np.int32] | None,
    stratum: npt.NDArray[np.int32] | None = None,
    domain: npt.NDArray[np.int32] | None = None,
    n_domains: int = 1,
    kept: npt.NDArray[np.bool_] | None = None,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """As ttest_domain_df, in the same pass: (degrees of freedom per domain, distinct (stratum, PSU) pairs
    per domain, or its rows where psu is None). kept (one bool per row): the rows read, the others left out
    unread."""

def units_of_weight(
    unit: npt.NDArray[np.int32] | None,
    w: npt.NDArray[np.float64],
    domain: npt.NDArray[np.int32] | None = None,
    n_domains: int = 1,
    kept: npt.NDArray[np.bool_] | None = None,
) -> npt.NDArray[np.int64]:
    """Per domain, the units its rows of non-zero weight lie in, capped at 2 (0, 1, or 2 for two or more); unit
    None: every row a unit of its own. kept (one bool per row): the rows read, the others left out unread."""

def kept_held(
    kept: npt.NDArray[np.bool_],
    w: npt.NDArray[np.float64] | None,
    cells: npt.NDArray[np.int32] | None = None,
    n_cells: int = 0,
    may_hold: npt.NDArray[np.bool_] | None = None,
) -> tuple[int, float | None, npt.NDArray[np.bool_] | None]:
    """The rows kept (kept: one bool per row), in one threaded pass: (rows kept; with w, the sum of their
    weights as kept_weights sums them, the same bits; with cells (int32, one per row), which codes
    0..n_cells-1 (n_cells below 64) a row kept holds, n_cells bools; None where not asked). A code out of its
    range is not held; the values of a row left out are not read. may_hold (n_cells bools): the codes a row
    kept may hold, none other; the pass over the cells stops once the rows kept hold them all."""

def kept_count_finite(kept: npt.NDArray[np.bool_], v: npt.NDArray[np.float64]) -> tuple[int, bool]:
    """(rows kept (kept: one bool per row); whether the value v of every row kept is finite), in one threaded
    pass that makes no array."""

def finite_kept_rows(kept: npt.NDArray[np.bool_], v: npt.NDArray[np.float64]) -> npt.NDArray[np.bool_]:
    """The rows kept (kept: one bool per row) whose value v is finite, as a new bool array, in one threaded
    pass."""

def kept_difference(
    kept: npt.NDArray[np.bool_], a: npt.NDArray[np.float64], b: npt.NDArray[np.float64]
) -> tuple[npt.NDArray[np.float64], bool]:
    """(a - b of the rows kept (kept: one bool per row), 0 for the others, whose a and b are not read; whether
    the difference of a row kept is infinite), in one threaded pass."""

def kept_weights(
    kept: npt.NDArray[np.bool_],
    w: npt.NDArray[np.float64],
    codes: npt.NDArray[np.int32] | None = None,
    k: int = 0,
    cells: npt.NDArray[np.int32] | None = None,
    n_cells: int = 0,
) -> tuple[
    npt.NDArray[np.bool_],
    int,
    int,
    float,
    npt.NDArray[np.int64] | None,
    npt.NDArray[np.int64] | None,
]:
    """The rows kept (kept: one bool per row) and their weights w, in one threaded pass: (the rows kept of
    non-zero weight, one bool per row; rows kept; rows kept of non-zero weight; the sum of their weights;
    with codes (int32, one per row), those rows per code 0..k-1; with cells (int32, one per row), the rows
    kept per cell 0..n_cells-1; None where not asked). The weight of a row left out is not read."""

def weight_facts(w: npt.NDArray[np.float64]) -> tuple[int, int]:
    """(rows of weight 0, rows of negative weight) of the weights w, in one threaded pass."""

# ---------------------------------------------------------------- Taylor linearisation
#
# Codes are dense int32 labels 0..K-1 (stratum, PSU, SSU, domain, category), built
# once by the caller (``factorize_*`` or Polars). PSU codes need not be unique
# across strata: a PSU is the pair (stratum, PSU) and an SSU the triple
# (stratum, PSU, SSU). Corrections are factors (N - n) / N, 1 meaning none:
# ``fpc`` one per stratum code (a single value without strata), ``fpc2`` one per
# PSU code. Every length and code is checked before any row is read (ValueError);
# the GIL is released during the row loops; inputs are never written.

SAFE_EXPONENT: int
"""The binary exponent bounding the safe range of the core's sums: a column of
numbers whose largest magnitude lies within 2^-SAFE_EXPONENT .. 2^SAFE_EXPONENT
is used as it is, beyond it is scaled by a power of two first."""

def column_exponents(top: npt.ArrayLike) -> npt.NDArray[np.int32]:
    """Per largest magnitude of a column, the power k by which the core scales that
    column (by 2**-k): 0 within 2**-SAFE_EXPONENT .. 2**SAFE_EXPONENT (and for 0,
    NaN or infinity), else the binary exponent of the magnitude, kept within
    -1022 .. 1022. The one statement of the rule: the kernels scale their columns
    by it and the Python side reads it from here."""

def gather_kept(kept: npt.ArrayLike, a: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """The values of ``a`` (float64, one per row) at the rows kept (``kept``:
    one bool per row), in row order: ``a[kept]`` made in one pass on all cores."""

def gather_kept_codes(kept: npt.ArrayLike, a: npt.NDArray[np.int32]) -> npt.NDArray[np.int32]:
    """``gather_kept`` of int32 codes: the codes of the rows kept, in row order."""

def kept_values(kept: npt.ArrayLike, a: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """``a`` (float64, one value per row) at the rows kept (``kept``: one bool
    per row) and 0 at the rows left out, a new array made in one pass on all cores."""

def spread_kept(
    kept: npt.ArrayLike,
    w: npt.ArrayLike | None = None,
    y: npt.ArrayLike | None = None,
    x: npt.ArrayLike | None = None,
    cat: npt.NDArray[np.int32] | None = None,
    cat_fill: int = 0,
    domain: npt.NDArray[np.int32] | None = None,
    domain_shift: int = 0,
    outside: int = 1,
    floats_per_row: bool = False,
) -> tuple[
    npt.NDArray[np.float64] | None,
    npt.NDArray[np.float64] | None,
    npt.NDArray[np.float64] | None,
    npt.NDArray[np.int32] | None,
    npt.NDArray[np.int32],
]:
    """The arrays of the rows kept (one value per row kept) over every row of the
    design (`kept`: one bool per row): (w, y, x, cat, domain). A row left out
    weighs 0, holds 0 in y and x and `cat_fill` in cat; the domain code of a row
    kept is its domain less `domain_shift` (0 without domains), of a row left
    out `outside`. With `floats_per_row`, w, y and x hold one value per row
    instead (the rows left out read 0 whatever they hold). None where an array
    was not given (the domain codes always)."""

def kept_code_counts(
    kept: npt.ArrayLike, codes: npt.NDArray[np.int32] | None = None, k: int = 1
) -> npt.NDArray[np.int64]:
    """How many rows kept (`kept`: one bool per row) hold each code 0..k-1 (`codes`:
    int32, one per row; None: every row holds code 0), as int64, in one pass on
    all cores."""

def factorize_float(
    values: npt.ArrayLike,
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float64], npt.NDArray[np.int64]]:
    """Dense int32 codes of float labels in ascending order (NaN last, one label); returns (codes, uniques, first).

    ``first[j]`` is the first row holding label j; -0.0 and 0.0 are one label."""

def factorize_int(
    values: npt.ArrayLike,
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Dense int32 codes of integer labels in ascending order; returns (codes, uniques, first)."""

def int_levels(values: npt.ArrayLike, cap: int) -> tuple[int, int, npt.NDArray[np.uint8] | None]:
    """One pass over integer labels: (lo, hi, present), ``present`` flagging the
    values 0..hi that occur when every value lies in 0..cap-1, else None."""

def narrow_levels(
    values: npt.NDArray[np.int64], cap: int
) -> tuple[int, int, npt.NDArray[np.uint8] | None, npt.NDArray[np.int32] | None]:
    """``int_levels`` of int64 labels in the same pass as their int32 copy:
    (lo, hi, present, codes); ``present`` and ``codes`` are None unless every
    value lies in 0..cap-1 (and within int32)."""

class TextCoding:
    """A text column coded by factorize_text, its codes not yet taken."""
    @property
    def first(self) -> npt.NDArray[np.int64]:
        """The first row of each distinct text, in order of first appearance."""
    @property
    def n_null(self) -> int:
        """The null rows."""
    def codes(self, rank: npt.ArrayLike | None = None) -> npt.NDArray[np.int32]:
        """The int32 code of each row, once: rank[j] for text j and
        rank[len(first)] for a null (rank None: j, and len(first) for a null)."""

def factorize_text(stream: object, byte_order: bool = False) -> TextCoding:
    """Codes a text column given as an Arrow array stream capsule
    (``series.__arrow_c_stream__()``), on several threads for long columns: its
    distinct texts numbered in order of first appearance (compared byte for byte).
    With ``byte_order`` the texts of the column's first rows come first, in byte
    order (a guess at a sorted order: ``codes(rank)`` has nothing to rewrite when
    it holds), the later ones after them in order of first appearance."""

def recode_codes(values: npt.ArrayLike, lo: int, lut: npt.ArrayLike) -> npt.NDArray[np.int32]:
    """``lut[values - lo]`` as int32 (values int32 or int64), on several threads
    for long columns; a value outside lo..lo+len(lut)-1 is refused."""

def design_df(
    n: int,
    stratum: npt.NDArray[np.int32] | None = None,
    n_strata: int = 0,
    psu: npt.NDArray[np.int32] | None = None,
    n_psu: int = 0,
) -> tuple[int, int, int]:
    """Design degrees of freedom with PSUs counted within strata; returns (df, n_strata, n_psus).

    df = distinct (stratum, PSU) pairs - strata holding rows; rows act as PSUs when
    ``psu`` is None, the sample is one stratum when ``stratum`` is None."""

def taylor_cov(
    scores: npt.ArrayLike,
    stratum: npt.NDArray[np.int32] | None = None,
    n_strata: int = 0,
    psu: npt.NDArray[np.int32] | None = None,
    n_psu: int = 0,
    fpc: npt.ArrayLike | None = None,
    ssu: npt.NDArray[np.int32] | None = None,
    n_ssu: int = 0,
    fpc2: npt.ArrayLike | None = None,
) -> npt.NDArray[np.float64]:
    """Stratified covariance (k x k) of the column totals of an n x k (or n) score matrix.

    Stage 1: sum_h fpc_h m_h/(m_h-1) sum_i (T_hi - Tbar_h)(T_hi - Tbar_h)', PSU totals
    centred within their stratum (two passes); a stratum with one PSU lets its rows
    act as PSUs. Stage 2 (``ssu`` given): sum over PSUs of (1 - fpc_h) fpc2_p
    M/(M-1) sum_j (T_j - Tbar)(T_j - Tbar)' over its SSUs; a PSU with one SSU adds 0."""

def weighted_quantile(y: npt.ArrayLike, w: npt.ArrayLike, p: float, rule: int) -> float:
    """Quantile at share p of the weighted distribution of y (the sorted rows of
    non-zero weight; tied rows of different weights share their tie's weight
    evenly); rule 0 lower, 1 higher, 2 middle, 3 nearest, 4 linear. NaN without
    rows or when the weights sum to 0."""

def weighted_quantiles(
    y: npt.ArrayLike, w: npt.ArrayLike, p: npt.ArrayLike, rule: npt.ArrayLike
) -> npt.NDArray[np.float64]:
    """The quantiles of y at the shares p[j] under the rules rule[j]: each the very
    number weighted_quantile(y, w, p[j], rule[j]) gives, the rows placed in
    buckets once for all of them."""

def weights_below(y: npt.ArrayLike, w: npt.ArrayLike, q: float) -> npt.NDArray[np.float64]:
    """The weights of the rows whose value y is below q, in row order."""

def window_rows(
    y: npt.ArrayLike, w: npt.ArrayLike, lo: float, hi: float
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64], int]:
    """The rows of non-zero weight whose value lies in [lo, hi] or is NaN:
    (their values, their weights, the weights of the rows of non-zero weight
    below lo, the count of those above hi), rows in row order."""

def window_read(
    y: npt.ArrayLike, w: npt.ArrayLike, under: float, any_under: bool, over: int, total: float, p: float
) -> tuple[bool, float]:
    """The linearly interpolated quantile at share p read off the rows of a
    window (finite values and weights, in row order), the weight below it
    (any_under: some row lies below it), the count of rows above it and the
    weights' total: (False, 0.0) where the window cannot tell, else (True,
    the read)."""

def share_scores(
    y: npt.ArrayLike, above: float, below: float, share: float, kept: npt.ArrayLike | None = None
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Per row, (0.5 where y > above else -0.5, 1 - share where y < below else
    -share); NaN is neither above nor below. With kept (one bool per row), y
    holds the rows kept alone and the rows left out score as NaN does."""

class KeptRowsDistribution:
    """The weighted distribution of the rows kept of y and w (kept: one bool
    per row), read through the mask: every read is that of y[kept] and
    w[kept] (the same bits), no row left out is read."""
    @property
    def count(self) -> int:
        """The rows kept."""
    @property
    def finite(self) -> bool:
        """Whether every row kept holds a finite value and a finite weight
        (told by the pass that places the rows in buckets, made here where
        no read has made it yet)."""
    def share_score(self, upper: bool, at: float, share: float) -> npt.NDArray[np.float64]:
        """One column of share_scores at every row kept (the rows left out
        hold any score): with upper, the first (share_scores(y, at, .,
        share)[0]), else the second (share_scores(y, ., at, share)[1]); read
        off the buckets the rows are placed in where the distribution has
        them. The array is a view of the distribution's own buffer: the next
        call writes over it."""
    def quantiles(self, p: npt.ArrayLike, rule: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """weighted_quantiles of the rows kept (the rows placed in buckets once for every call)."""
    def weight_sums(self, q: float) -> tuple[float, float]:
        """(np.sum(w[kept]), np.sum(weights_below(y[kept], w[kept], q))): the
        same bits, in one pass over the rows without gathering them."""
    def windows(
        self, lo: npt.ArrayLike, hi: npt.ArrayLike
    ) -> list[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], float, int, int]]:
        """Per window [lo[j], hi[j]], window_rows of the rows kept, the weights
        below lo[j] summed as np.sum sums them: (values, weights, that sum,
        the count of rows below lo[j], the count of rows above hi[j]); one
        pass over the rows for every window."""

def kept_finite(y: npt.ArrayLike, w: npt.ArrayLike, kept: npt.ArrayLike) -> bool:
    """Whether every row kept (kept: one bool per row) holds a finite value y
    and a finite weight w; the rows left out are not read."""

def kept_rows_distribution(y: npt.ArrayLike, w: npt.ArrayLike, kept: npt.ArrayLike) -> KeptRowsDistribution:
    """The KeptRowsDistribution of the rows kept of y and w (float64, one per
    row; kept: one bool per row), its rows placed in buckets once."""

def median_taylor(
    y: npt.ArrayLike,
    w: npt.ArrayLike,
    rule: int,
    zcrit: float,
    tcrit: float,
    stratum: npt.NDArray[np.int32] | None = None,
    n_strata: int = 0,
    psu: npt.NDArray[np.int32] | None = None,
    n_psu: int = 0,
    fpc: npt.ArrayLike | None = None,
    ssu: npt.NDArray[np.int32] | None = None,
    n_ssu: int = 0,
    fpc2: npt.ArrayLike | None = None,
    unit: npt.NDArray[np.int32] | None = None,
    n_units: int = 0,
    unit_stratum: npt.NDArray[np.int32] | None = None,
) -> MedianTaylorResult:
    """Whole-sample weighted median with its Woodruff variance (interval of the share
    above the median at ``zcrit``) and its limits (interval of the share below the
    linearly interpolated median at ``tcrit``, read back by interpolation), all
    read off the sorted rows (tied rows of different weights share their tie's
    weight evenly); returns a MedianTaylorResult."""

class MedianTaylorResult:
    """Result of median_taylor (read-only fields)."""

    @property
    def positive_total(self) -> bool: ...
    @property
    def total(self) -> float: ...
    @property
    def est(self) -> float: ...
    @property
    def var(self) -> float: ...
    @property
    def se(self) -> float: ...
    @property
    def var_share(self) -> float: ...
    @property
    def se_below(self) -> float: ...
    @property
    def lci(self) -> float: ...
    @property
    def uci(self) -> float: ...
    @property
    def df(self) -> int: ...

class TaylorKind(enum.Enum):
    """What taylor_domain estimates per domain (and category)."""

    mean = 0
    total = 1
    ratio = 2
    share = 3
    count = 4
    ratio_share = 5

class TaylorDomainResult:
    """Result of taylor_domain (read-only fields); None for a part not asked for."""

    @property
    def est(self) -> npt.NDArray[np.float64]: ...
    @property
    def cov(self) -> npt.NDArray[np.float64] | None: ...
    @property
    def z(self) -> npt.NDArray[np.float64] | None: ...
    @property
    def wsum(self) -> npt.NDArray[np.float64]: ...
    @property
    def xsum(self) -> npt.NDArray[np.float64]: ...
    @property
    def count(self) -> npt.NDArray[np.int64]: ...
    @property
    def srs(self) -> npt.NDArray[np.float64] | None: ...
    @property
    def srs_scaled(self) -> npt.NDArray[np.float64] | None:
        """Where a comparator lies far beyond the doubles' range, every one
        scaled: ``srs`` is ldexp(srs_scaled, 2 srs_exps); else None."""
    @property
    def srs_exps(self) -> npt.NDArray[np.int64] | None: ...
    @property
    def exps(self) -> npt.NDArray[np.int64] | None:
        """Per estimate, the power of two by which ``cov`` and ``z`` hold it
        scaled (None: none is): its true covariance with estimate b is
        ldexp(cov + z'z, exps[a] + exps[b])."""
    @property
    def est_scaled(self) -> npt.NDArray[np.float64] | None:
        """Where the estimates were formed from weights, values or x scaled by
        powers of two (their sums beyond the doubles' safe range), the
        estimates as formed: ``est`` is ldexp(est_scaled, est_exps); else None."""
    @property
    def est_exps(self) -> npt.NDArray[np.int64] | None: ...
    @property
    def df(self) -> int: ...
    @property
    def n_strata(self) -> int: ...
    @property
    def n_psus(self) -> int: ...
    @property
    def passes(self) -> int:
        """Sweeps the kernel made over the rows' values (1 on the one-pass roads
        when no centre had to be taken again)."""
    @property
    def tested_df(self) -> npt.NDArray[np.float64] | None:
        """Per tested group, the degrees of freedom of its rows (PSUs less
        strata, at least 1; 0 without rows), where the kernel's road counted
        them; else None."""
    @property
    def tested_units(self) -> npt.NDArray[np.int64] | None:
        """Per tested group, the PSUs its rows lie in (its rows on a design
        without PSUs), or None."""
    @property
    def domain_units(self) -> npt.NDArray[np.int64] | None:
        """Per domain, the PSUs holding a row of non-zero weight of it (rows on
        a design without PSUs), counted up to 2, where the kernel's road read
        them off its cells (means, totals and ratios); else None."""
    @property
    def units_held(self) -> npt.NDArray[np.int64] | None:
        """With ``kept``, per stratum the PSUs holding a row kept (its rows
        kept on a design without PSUs), read off the pass's cells where the
        kernel's road keeps them; else None. A PSU whose cells hold no
        weight other than 0 counts as none there: with rows kept of weight 0
        or weights of both signs, count the rows' keys (``kept_keys_held``)."""

TaylorKindName = Literal["mean", "total", "ratio", "share", "count", "ratio_share"]

def taylor_domain(
    kind: TaylorKind | TaylorKindName,
    w: npt.ArrayLike,
    y: npt.ArrayLike | None = None,
    x: npt.ArrayLike | None = None,
    cat: npt.NDArray[np.int32] | None = None,
    n_cat: int = 1,
    domain: npt.NDArray[np.int32] | None = None,
    n_domains: int = 1,
    stratum: npt.NDArray[np.int32] | None = None,
    n_strata: int = 0,
    psu: npt.NDArray[np.int32] | None = None,
    n_psu: int = 0,
    fpc: npt.ArrayLike | None = None,
    ssu: npt.NDArray[np.int32] | None = None,
    n_ssu: int = 0,
    fpc2: npt.ArrayLike | None = None,
    whole_sample: bool = False,
    want_cov: bool = True,
    want_srs: bool = False,
    want_z: bool = False,
    cat_map: npt.NDArray[np.int32] | None = None,
    unit: npt.NDArray[np.int32] | None = None,
    n_units: int = 0,
    unit_stratum: npt.NDArray[np.int32] | None = None,
    domain_lo: int = 0,
    tested: npt.NDArray[np.int32] | None = None,
    n_tested: int = 0,
    kept: npt.ArrayLike | None = None,
) -> TaylorDomainResult:
    """Fused Taylor estimator for every domain (and category) in one call.

    ``kind``: "mean", "total", "ratio" (y over x), or per category of ``cat`` (codes
    0..n_cat-1): "share" (proportions, means as factor), "count" (totals as
    factor), "ratio_share" (category counts over the total of x). ``domain`` None
    means one domain, the whole sample; the domain of row i is ``domain[i] -
    domain_lo`` (labels lo..lo+n_domains-1 read as they stand). Two streaming passes (domain totals, then
    the PSU totals of the linearised scores); the dense rows x domains x
    categories score matrix is never built.

    ``kind`` is a :class:`TaylorKind` or its name. Returns a
    :class:`TaylorDomainResult` (read-only fields):
      "est"      G x K estimates (NaN for a domain whose weights sum to <= 0, or
                 != 0 with ``whole_sample``; totals of a whole sample always),
      "cov"      GK x GK covariance of the estimates, domain-major then category
                 (rows outside a domain score 0 there, their PSUs stay in the design),
      "wsum"     G weight totals, "xsum" G weighted totals of x, "count" G rows,
      "srs"      G x K SRS-without-replacement comparator (``want_srs``):
                 (1 - n/W) * s2/n (means, shares), W^2 s2/n (totals, counts),
                 s2(y - R x)/(n xbar^2) (ratios), s2 with weights normalised in the
                 domain; NaN for fewer than 2 rows or W <= 0,
      "df", "n_strata", "n_psus"   design degrees of freedom and counts (ints).

    With ``want_z`` (and ``want_cov``) the between-PSU part comes back as score
    rows "z" (centred within strata and scaled) and the full covariance is
    ``cov + z.T @ z``.
    With ``unit`` (int32, one id per row for its (stratum, PSU) pair, units
    numbered stratum by stratum) and ``unit_stratum`` (int32, the stratum of
    each unit), every road reads the unit ids for the strata and PSUs of the
    rows: ``stratum`` and ``psu`` may then be None, ``n_strata`` counting the
    strata of the units (0: one stratum) and ``fpc`` holding one factor per
    stratum. A second stage (``ssu``, ``fpc2``) needs ``psu`` codes.
    With ``tested`` (int32, one group 0..n_tested-1 per domain: the domains
    of a t-test, each of its groups a domain here) the result counts, per
    group, the PSUs its rows lie in and its degrees of freedom, from the same
    pass (``tested_units``, ``tested_df``; None where the road does not).
    With ``kept`` (uint8 or bool, one per row) the rows left out lie outside
    every domain but stay in the design (their units and strata keep them):
    their weights, values, categories and domains are never read, and the
    result holds the domains of the rows kept."""

# ---------------------------------------------------------------- GLM (IRLS and sandwich)

def glm_crossprod(
    X: npt.ArrayLike,
    w: npt.ArrayLike,
    z: npt.ArrayLike | None = None,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Weighted cross-products of a row-major n x p matrix in one pass: (X'WX, X'Wz).

    X'Wz is a vector of zeros when ``z`` is None."""

def glm_score_totals(
    X: npt.ArrayLike,
    r: npt.ArrayLike,
    group: npt.NDArray[np.int32],
    n_groups: int,
) -> npt.NDArray[np.float64]:
    """Totals of the score rows r[i] * X[i, :] per int32 group code (0..n_groups-1); rows coded -1 are skipped."""

def glm_irls_pass(
    columns: Sequence[npt.ArrayLike],
    y: npt.ArrayLike,
    w: npt.ArrayLike,
    beta: npt.ArrayLike,
    family: int,
    link: int,
    accumulate: bool = True,
    *,
    centre: npt.ArrayLike | None = None,
    scale: npt.ArrayLike | None = None,
    weight_factor: float = 1.0,
    group: npt.NDArray[np.int32] | None = None,
    n_groups: int = 0,
    null_mu: float | None = None,
    pearson: bool = False,
    extras: bool = False,
    information: bool = True,
) -> tuple[Any, ...]:
    """One IRLS pass at beta over the model columns (family and link as codes 0..4),
    column j read as (x_j - centre[j]) * scale[j] (a column of one value read at
    that value on every row) and the weights times weight_factor, rows of
    weight 0 skipped: (deviance, working weight sum,
    non-finite rows, X'WX (None with ``information=False``) or None, X'W(z - eta) or None), and with ``extras`` a
    dict: score totals per int32 group code (group x columns at most 65536), the
    deviance at ``null_mu``, the weight sum and the Pearson moments."""

def glm_final_pass(
    columns: Sequence[npt.ArrayLike],
    y: npt.ArrayLike,
    w: npt.ArrayLike,
    beta: npt.ArrayLike,
    family: int,
    link: int,
    null_mu: float,
    group: npt.NDArray[np.int32] | None = None,
    n_groups: int = 0,
    bread: bool = True,
    deviance: bool = True,
    null_deviance: bool = True,
    pearson: bool = True,
    *,
    centre: npt.ArrayLike | None = None,
    scale: npt.ArrayLike | None = None,
    weight_factor: float = 1.0,
    row_scores: bool = False,
) -> dict[str, Any]:
    """The pass at the solution (columns and weights read as by glm_irls_pass; int32
    group codes, -1 for none): information matrix, score totals per group code,
    deviance, null deviance and Pearson moments (the parts not asked for are None or 0)."""

def glm_weight_sums(
    w: npt.ArrayLike, y: npt.ArrayLike | None = None, scale: float = 1.0
) -> tuple[int, float, float, int]:
    """Sums over the rows whose weight is finite and above 0, on the core's threads:
    (rows, sum of scale w, sum of scale w y, rows whose y is 0 or 1); the last two are
    0 without y."""

def glm_influence(
    totals: npt.ArrayLike, R: npt.ArrayLike, d: npt.ArrayLike, T: npt.ArrayLike
) -> npt.NDArray[np.float64]:
    """Rows of score totals (n x p) through the inverse information: T (R'R)^-1 t for
    each row t, with R = R_scaled diag(d) given as the upper triangular R_scaled
    (p x p) and d; by triangular solves, each row by itself, on the core's threads.
    Returns n x q for T of q x p."""

def glm_influence_of_rows(
    columns: Sequence[npt.ArrayLike],
    row_scores: npt.ArrayLike,
    R: npt.ArrayLike,
    d: npt.ArrayLike,
    T: npt.ArrayLike,
    *,
    centre: npt.ArrayLike | None = None,
    scale: npt.ArrayLike | None = None,
) -> npt.NDArray[np.float64]:
    """glm_influence of the score totals of a design of one row per group, each
    formed from the columns (read as by glm_final_pass) and the row's score factor
    (glm_final_pass's 'row_scores'): the same bits, without the n x p totals."""

# -- select: deterministic loops of sample selection ------------------------

def select_group_order(
    codes: npt.NDArray[np.int32], n_groups: int
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Rows grouped by dense int32 code, ascending within a group (stable counting sort).

    Returns (order, offsets): the positions of group g are
    ``order[offsets[g]:offsets[g + 1]]``. Codes outside 0..n_groups-1 raise ValueError."""

def select_systematic_hits(mos: npt.ArrayLike, n_points: int, start: float, interval: float) -> npt.NDArray[np.int64]:
    """Hits per unit of the points ``start + k * interval`` (k < n_points) over the
    running sums of ``mos``; a point at or past the last edge goes to the last unit
    of positive size. Sizes must be finite and >= 0."""

def select_inclusion_probs(mos: npt.ArrayLike, total: float, n_sample: int, kind: str) -> npt.NDArray[np.float64]:
    """Inclusion probabilities with p = mos / total: "wr" 1 - (1 - p)^n, "share"
    min(1, n * p), "sys" min(1, n * mos / total), "murphy" p (1 + S - p/(1-p)) with
    S = sum p/(1-p) (RuntimeError when some p reaches 1)."""

def select_certainty_units(
    mos: npt.ArrayLike, total: float, n_sample: int
) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.float64], int]:
    """Certainty units of a PPS draw without replacement, found in rounds.

    Returns (cert, pi, n_left): pi is 1 for certainty units and
    n_left * mos / total_left for the others; n_left < 0 when the first round
    found more certainty units than n_sample."""

def select_brewer_weights(
    pi: npt.ArrayLike, avail: npt.ArrayLike, m: int, a: float, step: int
) -> tuple[int, npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """One draw of Brewer's exact method among the units with ``avail`` != 0 (uint8).

    Returns (forced, positions, weights): ``forced`` is the position to take
    without a random draw, or -1 when ``weights`` (normalised) are to be drawn from."""

# ---------------------------------------------------------------- weighting
#
# Row loops of the weighting kernels. Lengths and codes are checked before any
# row is read (ValueError); the GIL is released during the loops; inputs are
# never written.

def rake_weights(
    w: npt.ArrayLike,
    codes: Sequence[npt.NDArray[np.int32]] | npt.NDArray[np.int32],
    n_groups: npt.ArrayLike,
    targets: npt.ArrayLike,
    tol: float,
    max_iter: int,
    ll_bound: float | None = None,
    up_bound: float | None = None,
) -> tuple[npt.NDArray[np.float64], int, bool, bool, npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Rake w to per-margin targets by iterative proportional fitting; returns (weights, iterations, converged, bounds_ok, max_rel_per_sweep, margin_sums).

    ``codes`` holds one int32 array of n codes per margin (a list of them, or
    the rows of a margins x n matrix), ``n_groups`` the group count of each margin,
    ``targets`` the targets of margin 0, then margin 1, ... A group whose current
    sum is 0 gets factor 1 when its target is 0, else 0. The run stops after the
    first sweep whose largest |w - w_prev| / (|w_prev| + 1e-8) is below ``tol``,
    or when a ratio w / w_initial (w_initial != 0) leaves the given bounds
    (bounds_ok False). ``margin_sums`` holds the total of every group of every
    margin (margin 0's groups first) under the returned weights."""

def rake_columns(
    ws: Sequence[npt.ArrayLike],
    codes: Sequence[npt.NDArray[np.int32]] | npt.NDArray[np.int32],
    n_groups: npt.ArrayLike,
    targets: npt.ArrayLike,
    tol: float,
    max_iter: int,
    ll_bound: float | None = None,
    up_bound: float | None = None,
) -> tuple[tuple[npt.NDArray[np.float64], int, bool, bool, npt.NDArray[np.float64], npt.NDArray[np.float64]], ...]:
    """``rake_weights`` of every weight column over the same margins; returns one
    (weights, iterations, converged, bounds_ok, max_rel_per_sweep, margin_sums) per column.

    The columns are shared among threads (ORVAN_NUM_THREADS), each raked whole
    by one: the results are those of ``rake_weights`` column by column."""

def normalize_columns(
    cols: Sequence[npt.ArrayLike],
    codes: npt.NDArray[np.int32],
    n_groups: int,
    targets: npt.ArrayLike,
    targets_are_shares: bool = False,
) -> tuple[list[npt.NDArray[np.float64]], npt.NDArray[np.float64]]:
    """Scale every column so that each group reaches its target (C x G, or one row
    of shares of each column's total); returns (new columns, factors C x G). The
    columns are shared among threads, each done whole by one."""

def scale_columns(cols: Sequence[npt.ArrayLike], factors: npt.ArrayLike) -> list[npt.NDArray[np.float64]]:
    """Every column times its own factor (one per column), the columns shared among threads."""

def scale_by_group(x: npt.ArrayLike, codes: npt.NDArray[np.int32], factors: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """x[i] * factors[codes[i]] for every row."""

def count_subnormal(w: npt.ArrayLike) -> int:
    """The values of w that are not 0 and below the smallest normal double in size."""

def factor_ints(
    values: npt.ArrayLike,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int32], npt.NDArray[np.int64], npt.NDArray[np.int64]] | None:
    """Distinct int64 values whose range is below 4 n + 1024: (keys ascending, int32
    codes, rows per key, first row of each key); None when the range is wider.
    Values within 256 of the first are coded in one pass on several threads."""

def cross_codes(
    parts: Sequence[npt.NDArray[np.int32]], sizes: npt.ArrayLike
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Cross int32 code columns (codes 0..sizes[p]-1): (each row's int32 position
    among the combinations present, those combinations in mixed radix with the
    first column most significant, rows per combination)."""

def codes_of_keys(values: npt.ArrayLike, keys: npt.ArrayLike) -> npt.NDArray[np.int32]:
    """Position (int32) of every int64 value among ascending distinct int64 keys, in
    row blocks on several threads; ValueError names a value that is not a key."""

def calib_crossprod(
    x: npt.ArrayLike,
    w: npt.ArrayLike,
    s: npt.ArrayLike | None = None,
    codes: npt.NDArray[np.int32] | None = None,
    n_groups: int = 1,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Per group X'w (G x k) and X' diag(w/s) X (G x k x k) of an n x k matrix."""

def calib_factors(
    x: npt.ArrayLike,
    lambdas: npt.ArrayLike,
    s: npt.ArrayLike | None = None,
    codes: npt.NDArray[np.int32] | None = None,
    active: npt.ArrayLike | None = None,
) -> npt.NDArray[np.float64]:
    """Calibration factors 1 + x_i . lambda_g / s_i per row (1 for inactive groups, ``active`` uint8)."""

def calib_system(
    x: npt.NDArray[np.float64],
    w: npt.ArrayLike,
    s: npt.ArrayLike | None = None,
    codes: npt.NDArray[np.int32] | None = None,
    n_groups: int = 1,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """``calib_crossprod`` of a float64 n x k matrix read in place (C or Fortran
    order, never converted); the rows are shared among threads in fixed blocks,
    so the sums do not depend on the number of threads."""

def calib_weights(
    x: npt.NDArray[np.float64],
    w: npt.ArrayLike,
    s: npt.ArrayLike | None,
    codes: npt.NDArray[np.int32] | None,
    lambdas: npt.ArrayLike,
    active: npt.ArrayLike,
    factors_only: bool,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """(w_i g_i, or g_i with ``factors_only``; the totals sum_i w_i g_i x_ij per group,
    G x k) with g_i = 1 + x_i . lambda_g / s_i for active groups (``active`` uint8),
    1 otherwise; one pass over ``x`` read in place."""

def calib_terms_system(
    codes: Sequence[npt.NDArray[np.int32] | None],
    codes64: Sequence[npt.NDArray[np.int64] | None],
    lo: npt.ArrayLike,
    cols: Sequence[npt.NDArray[np.int32]],
    values: Sequence[npt.NDArray[np.float64] | None],
    k: int,
    w: npt.ArrayLike,
    s: npt.ArrayLike | None,
    groups: npt.NDArray[np.int32] | None,
    n_groups: int,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """``calib_system`` of an n x k auxiliary matrix given by its terms, never formed:
    per term its optional int32 codes (or int64 ``codes64``), their offset ``lo``, the column of each code
    (int32, -1 for none; the columns of one term before those of the next) and its
    optional values (1 where None). The sums are those of the dense matrix, bit for bit."""

def calib_terms_weights(
    codes: Sequence[npt.NDArray[np.int32] | None],
    codes64: Sequence[npt.NDArray[np.int64] | None],
    lo: npt.ArrayLike,
    cols: Sequence[npt.NDArray[np.int32]],
    values: Sequence[npt.NDArray[np.float64] | None],
    k: int,
    w: npt.ArrayLike,
    s: npt.ArrayLike | None,
    groups: npt.NDArray[np.int32] | None,
    lambdas: npt.ArrayLike,
    active: npt.ArrayLike,
    factors_only: bool,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """``calib_weights`` of an auxiliary matrix given by its terms."""

def matrix_rank(a: npt.NDArray[np.float64]) -> int:
    """Numerical rank of a float64 C-contiguous matrix of finite values: pivoted
    Householder QR, diagonal entries above |R_00| * max(shape) * eps counted
    (NumPy's matrix_rank rule); one thread, no BLAS."""

def expand_rep_rows(
    coef: npt.ArrayLike,
    idx: npt.NDArray[np.int32],
    w: npt.ArrayLike | None = None,
) -> npt.NDArray[np.float64]:
    """Spread PSU coefficient rows (P x R) to rows by int32 PSU index, times w; returns R x n (one row per replicate),
    NaN where idx < 0."""

def boot_counts(draws: npt.NDArray[np.int32], n: int) -> npt.NDArray[np.float64]:
    """Counts (n x R) of each int32 index 0..n-1 in each row of an R x m draw matrix."""

# ---------------------------------------------------------------- replicate weights

def replicate_totals(
    columns: list[npt.ArrayLike],
    y: npt.ArrayLike | None = None,
    x: npt.ArrayLike | None = None,
    domain: npt.NDArray[np.int32] | None = None,
    n_domains: int = 1,
    category: npt.NDArray[np.int32] | None = None,
    n_categories: int = 1,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], int, int]:
    """Weighted totals per weight column: numerators (K, C, W) of ``y`` (ones when
    None) by domain and category, and denominators (K, W) of ``x`` (ones when
    None) by domain (int32 codes), and the powers of two they stand at
    (``num_exp``, ``den_exp``: the totals are ldexp(num, num_exp) and
    ldexp(den, den_exp)). Each weight column is read once, in place; where a
    total leaves the doubles' safe range (beyond it, or 0 where products of
    weights and values may have underflowed) every total is formed again from
    the weights, y and x scaled by the powers of two their largest magnitudes
    call for, and the powers are not 0."""

# ---------------------------------------------------------------- design index

def factorize(
    values: npt.ArrayLike,
    is_null: npt.ArrayLike | None = None,
) -> tuple[npt.NDArray[np.int32], int]:
    """Dense int32 codes of an integer or float column in ascending order of value (nulls
    flagged in ``is_null``, uint8, last; -0.0 and 0.0 one code); returns (codes, number of codes)."""

def factorize_levels(
    values: npt.ArrayLike,
    is_null: npt.ArrayLike | None = None,
) -> tuple[npt.NDArray[np.int32], int, npt.NDArray[Any]]:
    """As ``factorize``, with the value of each code (the nulls' code left out): (codes,
    number of codes, values)."""

def pair_keys(
    a: npt.ArrayLike,
    na: int,
    b: npt.ArrayLike,
    nb: int,
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.int64]]:
    """Keys ``a * nb + b`` of two int32 code columns (na * nb below 2**31), as int32, and
    the rows of each key 0..na*nb-1: (keys, counts)."""

def pair_cells(
    a: npt.ArrayLike,
    b: npt.ArrayLike,
    max_keys: int,
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.uint8], int, int, int] | None:
    """Cells of two integer columns (int32 or int64, no nulls) in one threaded pass (two when
    rows spread over the columns miss a lowest or highest value):
    (int32 key per row, flag of each key 0..span-1 (1 when a row has it), lowest a, lowest b,
    width of b's range); a row's key is ``(a - lowest a) * width + (b - lowest b)``,
    so keys ascend with the pairs (a, b). None when there would be more than
    ``max_keys`` keys."""

def pair_ids(
    stratum: npt.ArrayLike,
    psu: npt.ArrayLike,
    *,
    bounds: tuple[int, int, int, int] | None = None,
) -> (
    tuple[
        npt.NDArray[np.int32],
        npt.NDArray[np.int32],
        npt.NDArray[np.int32],
        npt.NDArray[np.int64],
        npt.NDArray[np.int64],
        npt.NDArray[np.int64],
        npt.NDArray[np.int64],
    ]
    | None
):
    """Stratum ids and (stratum, PSU) pair ids of two integer columns (int32 or int64) without
    nulls in one pass: (stratum ids, PSU ids, stratum of each PSU id, stratum rows, stratum
    first rows, PSU rows, PSU first rows), or None when the value ranges are too wide for a
    lookup table. ``bounds``: (lowest stratum, highest, lowest PSU, highest) when known (a copy
    of the columns found them), which saves a pass; bounds that leave a row outside are not used."""

def combine_codes(
    a: npt.ArrayLike,
    na: int,
    b: npt.ArrayLike,
    nb: int,
) -> tuple[npt.NDArray[np.int32], int, npt.NDArray[np.int32], npt.NDArray[np.int32]]:
    """Dense int32 codes of the pairs (a, b) in lexicographic order; returns (codes, k, a of
    each code, b of each code)."""

def copy_columns(
    columns: Sequence[npt.NDArray[Any]],
    ranges: Sequence[bool] | None = None,
) -> tuple[list[npt.NDArray[Any]], list[bool], list[tuple[int, int] | None]]:
    """Private copies of one-dimensional integer and float arrays in threaded passes: (the
    copies, in the columns' order and dtypes; per column, whether it is a float column
    holding a NaN; per column, its (smallest, largest) value where ``ranges`` asks for it
    (int32 and int64 columns holding a value), else None)."""

def code_counts(codes: npt.ArrayLike, k: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Rows and first row of each code 0..k-1."""

# ---------------------------------------------------------------- columns read where they lie

def kept_rows(streams: Sequence[object], nan: Sequence[bool], n: int) -> npt.NDArray[np.bool_] | None:
    """The rows (a new bool array of `n`) where every column holds a value: each column an Arrow
    array stream capsule (``series.__arrow_c_stream__()``) of n rows, its nulls read from its
    validity bitmaps and, where its flag of `nan` is set, its NaN values (float32, float64) missing
    as well, in one pass on all cores. None where a column's layout holds no validity bitmap to
    read (unions, run-end encoding, half floats flagged for NaN)."""

def float_values(stream: object) -> npt.NDArray[np.float64] | None:
    """The values of a float64 column given as an Arrow array stream capsule, its nulls holding
    whatever its buffer holds there: its buffer itself (read-only, kept alive by the array) when
    the column is one part, else the parts copied into a new array on all cores. None for
    another type."""

def kept_weighed(kept: npt.ArrayLike | None, w: npt.NDArray[np.float64]) -> npt.NDArray[np.bool_]:
    """The rows kept (`kept`: one bool per row; None: every row) whose weight is not 0, as a new bool
    array, in one pass on all cores; `w` (float64) holds one weight per row, or one per row kept in
    row order."""

def kept_keys_held(kept: npt.ArrayLike, keys: npt.NDArray[np.int32], lo: int, k: int) -> npt.NDArray[np.bool_]:
    """Which keys lo..lo+k-1 (`keys`: int32, one per row) some row kept (`kept`: one bool per row)
    holds, as a bool array of k, in one pass on all cores (each block of rows read until it holds
    every key); a key outside the range is no key of it."""
