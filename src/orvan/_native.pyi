"""Stub of orvan's compiled numerical core."""

import numpy as np
import numpy.typing as npt

def group_sum(
    values: npt.ArrayLike,
    codes: npt.ArrayLike,
    n_groups: int,
    weights: npt.ArrayLike | None = None,
) -> npt.NDArray[np.float64]:
    """Weighted sums of the columns of `values` (n or n x k) per group code; returns n_groups x k."""

def ttest_domain_df(
    psu: npt.ArrayLike,
    stratum: npt.ArrayLike | None = None,
    domain: npt.ArrayLike | None = None,
    n_domains: int = 1,
) -> npt.NDArray[np.float64]:
    """Design degrees of freedom per domain: distinct (stratum, PSU) pairs less strata, at least 1; 0 for a domain without rows."""

# ---------------------------------------------------------------- Taylor linearisation
#
# Codes are dense int64 labels 0..K-1 (stratum, PSU, SSU, domain, category), built
# once by the caller (``factorize_*`` or Polars). PSU codes need not be unique
# across strata: a PSU is the pair (stratum, PSU) and an SSU the triple
# (stratum, PSU, SSU). Corrections are factors (N - n) / N, 1 meaning none:
# ``fpc`` one per stratum code (a single value without strata), ``fpc2`` one per
# PSU code. Every length and code is checked before any row is read (ValueError);
# the GIL is released during the row loops; inputs are never written.

def factorize_float(
    values: npt.ArrayLike,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.int64]]:
    """Dense codes of float labels in ascending order (NaN last, one label); returns (codes, uniques, first).

    ``first[j]`` is the first row holding label j; -0.0 and 0.0 are one label."""

def factorize_int(
    values: npt.ArrayLike,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Dense codes of integer labels in ascending order; returns (codes, uniques, first)."""

def design_df(
    n: int,
    stratum: npt.ArrayLike | None = None,
    n_strata: int = 0,
    psu: npt.ArrayLike | None = None,
    n_psu: int = 0,
) -> tuple[int, int, int]:
    """Design degrees of freedom with PSUs counted within strata; returns (df, n_strata, n_psus).

    df = distinct (stratum, PSU) pairs - strata holding rows; rows act as PSUs when
    ``psu`` is None, the sample is one stratum when ``stratum`` is None."""

def taylor_cov(
    scores: npt.ArrayLike,
    stratum: npt.ArrayLike | None = None,
    n_strata: int = 0,
    psu: npt.ArrayLike | None = None,
    n_psu: int = 0,
    fpc: npt.ArrayLike | None = None,
    ssu: npt.ArrayLike | None = None,
    n_ssu: int = 0,
    fpc2: npt.ArrayLike | None = None,
) -> npt.NDArray[np.float64]:
    """Stratified covariance (k x k) of the column totals of an n x k (or n) score matrix.

    Stage 1: sum_h fpc_h m_h/(m_h-1) sum_i (T_hi - Tbar_h)(T_hi - Tbar_h)', PSU totals
    centred within their stratum (two passes); a stratum with one PSU lets its rows
    act as PSUs. Stage 2 (``ssu`` given): sum over PSUs of (1 - fpc_h) fpc2_p
    M/(M-1) sum_j (T_j - Tbar)(T_j - Tbar)' over its SSUs; a PSU with one SSU adds 0."""

def taylor_domain(
    kind: str,
    w: npt.ArrayLike,
    y: npt.ArrayLike | None = None,
    x: npt.ArrayLike | None = None,
    cat: npt.ArrayLike | None = None,
    n_cat: int = 1,
    domain: npt.ArrayLike | None = None,
    n_domains: int = 1,
    stratum: npt.ArrayLike | None = None,
    n_strata: int = 0,
    psu: npt.ArrayLike | None = None,
    n_psu: int = 0,
    fpc: npt.ArrayLike | None = None,
    ssu: npt.ArrayLike | None = None,
    n_ssu: int = 0,
    fpc2: npt.ArrayLike | None = None,
    whole_sample: bool = False,
    want_cov: bool = True,
    want_srs: bool = False,
) -> dict[str, object]:
    """Fused Taylor estimator for every domain (and category) in one call.

    ``kind``: "mean", "total", "ratio" (y over x), or per category of ``cat`` (codes
    0..n_cat-1): "share" (proportions, means as factor), "count" (totals as
    factor), "ratio_share" (category counts over the total of x). ``domain`` None
    means one domain, the whole sample. Two streaming passes (domain totals, then
    the PSU totals of the linearised scores); the dense rows x domains x
    categories score matrix is never built.

    Returns a dict:
      "est"      G x K estimates (NaN for a domain whose weights sum to <= 0, or
                 != 0 with ``whole_sample``; totals of a whole sample always),
      "cov"      GK x GK covariance of the estimates, domain-major then category
                 (rows outside a domain score 0 there, their PSUs stay in the design),
      "wsum"     G weight totals, "xsum" G weighted totals of x, "count" G rows,
      "srs"      G x K SRS-without-replacement comparator (``want_srs``):
                 (1 - n/W) * s2/n (means, shares), W^2 s2/n (totals, counts),
                 s2(y - R x)/(n xbar^2) (ratios), s2 with weights normalised in the
                 domain; NaN for fewer than 2 rows or W <= 0,
      "df", "n_strata", "n_psus"   design degrees of freedom and counts (ints)."""
