"""The whole-sample median of a replicate-weight design, with Woodruff limits.

The median is read off the full-sample weights, as on every road. Its
standard error and limits are Woodruff's: an interval of a share of the
weight, carried back through the weighted distribution function. The
variance of each share comes from the replicates: the share of the weight of
every replicate weight column, combined by the design's replicate rule (its
coefficients, its centre and its degrees of freedom), as R's ``svyquantile``
reads a replicate design (``interval.type="mean"``).

- Standard error: the share interval 1/2 -/+ t se, se that of the share above
  the median and t at 0.975; the quantiles under the request's rule at its
  ends, their distance divided by 2 t.
- Limits: the share interval 1/2 -/+ t se, se that of the share strictly
  below the linearly interpolated median and t at 1 - alpha/2, read back by
  linear interpolation between the rows.

The weighted totals of every weight column are formed by the compiled core in
one pass per column (``replicate_totals``), both shares at once.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import NamedTuple

import numpy as np

from orvan import _native
from orvan.core.enumerations import QuantileMethod
from orvan.core.types import CODE_DTYPE
from orvan.engine.distributions import t_ppf
from orvan.engine.estimation.records import ParamEst
from orvan.engine.estimation.replicate_totals import weighted_totals
from orvan.engine.estimation.taylor import (
    _interpolated_limits,
    _limit_shares,
    _quantiles,
    _rule_code,
    _window_reads,
)
from orvan.engine.estimation.taylor_request import t_quantile
from orvan.engine.estimation.undefined import refuse_without_weight
from orvan.engine.estimation.variance import ReplicateRule, replicate_variance

__all__ = ["ReplicateMedian", "median_on_replicates"]


class ReplicateMedian(NamedTuple):
    """The median's row and its 1 x 1 covariance; ``gaps`` the positions of
    the replicates whose weights total 0 (no share, so that the shares'
    variances, and the standard error and limits with them, are NaN);
    ``finite`` false where a weight column's total is not a number (a NaN or
    an infinite weight in it)."""

    rows: list[ParamEst]
    cov: np.ndarray
    gaps: list[int]
    finite: bool = True


def _share_variances(
    y: np.ndarray, columns: Sequence[np.ndarray], est: float, qhat: float, rule: ReplicateRule
) -> tuple[float, float, np.ndarray]:
    """The replicate variances of the share of the weight above ``est`` and of
    the share strictly below ``qhat``: each weight column's shares (the full
    sample's first), combined by ``rule``, from one pass over each column;
    and each column's total weight, as formed (a column whose weights total
    0 gives no share, and the variances are then NaN)."""
    above, below = _native.share_scores(y, est, qhat, 0.0)
    # the rows above the median are one domain, the others another: the
    # weights of each and those below ``qhat``, summed per column in one pass
    side = np.ascontiguousarray(above > 0.0, dtype=CODE_DTYPE)
    t = weighted_totals(columns, y=below, domain=side, n_domains=2)
    total = t.den[0] + t.den[1]
    with np.errstate(divide="ignore", invalid="ignore"):
        shares = np.stack([t.den[1] / total, np.ldexp((t.num[0, 0] + t.num[1, 0]) / total, t.num_exp - t.den_exp)])
        var = np.diag(replicate_variance(rule, shares[:, 0], shares[:, 1:]))
    return float(var[0]), float(var[1]), total


def median_on_replicates(
    *,
    y: np.ndarray,
    y_name: str,
    wgt: np.ndarray,
    replicates: Sequence[np.ndarray],
    rule: ReplicateRule,
    q_method: QuantileMethod,
    alpha: float,
) -> ReplicateMedian:
    """The whole-sample median of ``y`` under ``q_method`` with full-sample
    weights ``wgt``, and its replicate Woodruff standard error and limits
    (see the module docstring): ``replicates`` holds one weight column per
    replicate, read by ``rule`` (its degrees of freedom set t)."""
    yf = np.ascontiguousarray(y, dtype=np.float64)
    wf = np.ascontiguousarray(wgt, dtype=np.float64)
    if wf.shape[0] != yf.shape[0]:
        raise ValueError("wgt must have one weight per value of y.")
    with np.errstate(over="ignore"):
        total = float(np.sum(wf))
    if not total > 0.0:
        refuse_without_weight(wf)
        raise ValueError("Weights must sum to a positive value.")
    # the shares read the weights relative to each other: brought near 1 by a
    # power of two (exact), their total is a number however large or small they are
    exp = math.frexp(float(np.max(wf)))[1]
    if exp:
        wf = np.ldexp(wf, -exp)
    df = max(int(rule.df), 1)
    zcrit = t_ppf(0.975, df)
    tcrit = t_quantile(df, alpha)
    rule_code = _rule_code(q_method)
    # the median, and the linearly interpolated median below which the limits' share is read
    est, qhat = _quantiles(yf, wf, (0.5, 0.5), (rule_code, _rule_code(QuantileMethod.LINEAR)))
    var_p, var_b, totals = _share_variances(yf, [wf, *replicates], est, qhat, rule)
    gaps = [int(r) for r in np.flatnonzero(totals[1:] == 0.0)]
    if not (math.isfinite(var_p) and math.isfinite(var_b)):
        se = lci = uci = math.nan
    else:
        se_p, se_b = math.sqrt(max(var_p, 0.0)), math.sqrt(max(var_b, 0.0))
        p_lo, p_hi = max(0.5 - zcrit * se_p, 0.0), min(0.5 + zcrit * se_p, 1.0)
        # the quantiles at the share's ends and at the ends of the limits' windows, from one placing
        window_ps, window_rules = _window_reads(_limit_shares(se_b, tcrit))
        q_lo, q_hi, *ends = _quantiles(yf, wf, [p_lo, p_hi, *window_ps], [rule_code, rule_code, *window_rules])
        width = q_hi - q_lo
        se = abs((q_hi / 2 - q_lo / 2) / zcrit if math.isinf(width) else width / (2.0 * zcrit))
        lci, uci = _interpolated_limits(yf, wf, se_b, tcrit, q_method, [(ends[0], ends[1]), (ends[2], ends[3])])
    row = ParamEst(
        y=y_name,
        est=est,
        se=se,
        cv=se / est if est != 0 else float("inf"),
        lci=lci,
        uci=uci,
        deff=None,
    )
    finite = bool(np.isfinite(totals).all())
    return ReplicateMedian([row], np.array([[se * se]], dtype=np.float64), gaps, finite)
