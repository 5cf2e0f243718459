"""Comparison module

The module implements comparisons of groups using design-based t-tests.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from typing import Any, cast

import msgspec
import numpy as np

from orvan import _native
from orvan.core.enumerations import PopParam
from orvan.core.types import CODE_DTYPE, Array, Category, Number
from orvan.engine.categorical.ttest_records import (
    ComparisonProb,
    GroupLevels,
    TtestEst,
    TTestOneGroup,
    TTestStats,
    TTestTwoGroups,
    TwoVarianceStats,
)
from orvan.engine.distributions import t_cdf, t_sf
from orvan.engine.estimation.records import ParamEst
from orvan.engine.estimation.scaled_sums import difference_se, standard_errors
from orvan.engine.estimation.taylor import _estimate_taylor
from orvan.engine.estimation.taylor_request import (
    code_array,
    covariance_parts,
    estimate_numbers,
    refuse_code_count,
    t_quantile,
)
from orvan.engine.label_codes import array_codes
from orvan.utils.warn import warn_user

# --------------------------------------------------------------------------- #
# Helpers: label codes, t statistic, p-values
# --------------------------------------------------------------------------- #


def _as_labels(arr: Array) -> np.ndarray:
    """Labels as an array; generic objects become their text, as the Taylor engine does."""
    a = np.asarray(arr)
    if a.ndim == 0:
        a = a.reshape(1)
    if a.dtype == object:
        a = a.astype(str)
    return a


def _codes(arr: Array, what: str = "labels") -> tuple[np.ndarray, np.ndarray]:
    """Dense codes (`CODE_DTYPE`) of a label array (rows of a 2-D array count as
    one label) and its distinct labels; more distinct ``what`` than the codes
    can number are refused."""
    a = _as_labels(arr)
    if a.ndim > 2:
        raise ValueError("Design labels must be 1-D or 2-D.")
    # the one label-array coding: ascending labels (a 2-D array's rows as
    # tuples, in the order of their columns)
    codes, uniq = array_codes(a)
    refuse_code_count(len(uniq), what)
    return codes, uniq


def _psu_codes(psu: Array | None, n: int | None) -> np.ndarray | None:
    """The PSU codes, or None where every row is a PSU of its own (the core
    then counts rows, with no row-long codes)."""
    if psu is not None:
        return _codes(psu, "PSUs")[0]
    if n is None:
        raise ValueError("psu is required to count design degrees of freedom.")
    refuse_code_count(n, "PSUs")
    return None


def _domain_codes_of(
    stratum: Array | None, psu: Array | None, domain_codes: np.ndarray | None, n_domains: int
) -> tuple[np.ndarray | None, np.ndarray | None, np.ndarray | None]:
    """The int32 PSU, stratum and domain codes the core counts."""
    n = None
    if domain_codes is not None:
        n = domain_codes.shape[0]
    elif stratum is not None:
        n = np.asarray(stratum).shape[0]
    psu_c = _psu_codes(psu, n)
    st_c = _codes(stratum, "strata")[0] if stratum is not None else None
    dom_c = None if domain_codes is None else code_array(domain_codes, n_domains, "domains")
    return psu_c, st_c, dom_c


def _domain_dfs(
    stratum: Array | None, psu: Array | None, domain_codes: np.ndarray | None, n_domains: int
) -> np.ndarray:
    """Design degrees of freedom of every domain in one native pass.

    Counts distinct (stratum, PSU) pairs less distinct strata among each
    domain's rows, at least 1; 0 for a domain without rows.
    """
    return domain_df(*_domain_codes_of(stratum, psu, domain_codes, n_domains), n_domains)


def _domain_dfs_units(
    stratum: Array | None, psu: Array | None, domain_codes: np.ndarray, n_domains: int
) -> tuple[np.ndarray, np.ndarray]:
    """As `_domain_dfs`, with the PSUs each domain's rows lie in, from the same pass."""
    return domain_df_units(*_domain_codes_of(stratum, psu, domain_codes, n_domains), n_domains)


def domain_df(
    psu: np.ndarray | None, stratum: np.ndarray | None, domains: np.ndarray | None, n_domains: int = 1, n: int = 0
) -> np.ndarray:
    """PSUs less strata of each domain's rows (at least 1; 0 without rows),
    from int32 codes; ``psu`` None makes every row a PSU of its own, and
    with no codes at all the ``n`` rows are one domain in one stratum."""
    if psu is None and stratum is None and domains is None:
        return np.array([max(1.0, n - 1.0) if n else 0.0])
    return _native.ttest_domain_df(psu, stratum=stratum, domain=domains, n_domains=n_domains)


def domain_df_units(
    psu: np.ndarray | None, stratum: np.ndarray | None, domains: np.ndarray | None, n_domains: int
) -> tuple[np.ndarray, np.ndarray]:
    """`domain_df` of each domain and, from the same pass, the PSUs its rows
    lie in (its rows where ``psu`` is None): a domain of one PSU has no
    degrees of freedom of its own."""
    dfs, units = _native.ttest_domain_units(psu, stratum=stratum, domain=domains, n_domains=n_domains)
    return dfs, units.astype(np.int64)


def _t_value(diff: float, se: float) -> float:
    """diff / se; with a zero standard error +-inf (0 when diff is 0); NaN when either is NaN."""
    diff = float(diff)
    se = float(se)
    if math.isnan(diff) or math.isnan(se):
        return math.nan
    if se > 0:
        return diff / se
    if diff == 0:
        return 0.0
    return math.inf if diff > 0 else -math.inf


def _p_values(t_stat: float, df: float) -> ComparisonProb:
    # each tail computed as such: a tiny p-value keeps its digits
    lower, upper = t_cdf(t_stat, df), t_sf(t_stat, df)
    return ComparisonProb(less_than=lower, greater_than=upper, not_equal=2 * min(lower, upper))


def _stats(t_stat: float, df: float) -> TTestStats:
    return TTestStats(df=df, value=t_stat, p_value=_p_values(t_stat, df))


def _plain(v: Any) -> Any:
    return v.tolist() if isinstance(v, np.generic) else v


def _check_len(name: str, arr: Array, n: int) -> None:
    m = np.asarray(arr).shape[0] if np.ndim(arr) else 1
    if m != n:
        raise ValueError(f"{name} has length {m}, expected {n} (the length of y).")


def _mean_rows(
    y: Array,
    y_name: str,
    wgt: Array,
    stratum: Array | None,
    psu: Array | None,
    ssu: Array | None,
    fpc: dict[Category, Number] | Number,
    alpha: float,
    by: Array | None = None,
    by_name: str | None = None,
) -> tuple[list[ParamEst], np.ndarray]:
    """Taylor estimates of the mean of ``y`` (by domain when ``by`` is given) and their covariance."""
    return _estimate_taylor(
        param=PopParam.MEAN,
        y=y,
        y_name=y_name,
        wgt=wgt,
        stratum=stratum,
        psu=psu,
        ssu=ssu,
        by=by,
        by_name=by_name,
        fpc=fpc,
        alpha=alpha,
    )


def _one_group_result(y_name: str, mean_h0: Number, row: ParamEst, df: float, alpha: float) -> TTestOneGroup:
    """One-group test of one Taylor row against ``mean_h0`` with ``df`` degrees of freedom."""
    return TTestOneGroup(
        y=y_name,
        mean_h0=mean_h0,
        estimates=[TtestEst.from_param(row)],
        stats=_stats(_t_value(row.est - mean_h0, row.se), df),
        alpha=alpha,
    )


def _check_group_name(group_name: str | None) -> str:
    if group_name is None:
        raise ValueError("group_name must be provided when group is provided")
    return group_name


# The statistics of a test that cannot be formed in a domain.
_NO_TEST = TTestStats(
    df=math.nan, value=math.nan, p_value=ComparisonProb(less_than=math.nan, greater_than=math.nan, not_equal=math.nan)
)


def in_one_psu(
    test: TTestOneGroup | TTestTwoGroups, why: str | None = None, shown: str | None = None
) -> TTestOneGroup | TTestTwoGroups:
    """A whole-sample test whose rows of weight all lie in one PSU (or, with
    ``why`` saying so, each group's in one PSU): with no second PSU there is
    no variance between PSUs to read, so its t, p and limits are NaN (the
    standard errors stay the formula's); one warning says so, naming the
    variable tested as ``shown`` (the test's ``y`` by default)."""
    why = why or "every row of weight lies in one PSU (no degrees of freedom)"
    name = test.y if shown is None else shown
    warn_user(f"T-test of {name!r} not formed: {why}, so its t, p-values and limits are NaN.", RuntimeWarning)
    ests = [msgspec.structs.replace(e, lci=math.nan, uci=math.nan) for e in test.estimates]
    if isinstance(test, TTestTwoGroups):
        return msgspec.structs.replace(
            test, estimates=ests, stats=TwoVarianceStats(equal_var=_NO_TEST, unequal_var=_NO_TEST)
        )
    return msgspec.structs.replace(test, estimates=ests, stats=_NO_TEST)


def _whole_sample(
    test: TTestOneGroup | TTestTwoGroups, units: int | None, shown: str | None = None
) -> TTestOneGroup | TTestTwoGroups:
    """A whole-sample test as its PSUs allow (``units``: those of its rows of
    weight, None when not counted): see `in_one_psu`."""
    return in_one_psu(test, shown=shown) if units is not None and units <= 1 else test


def _groups_in_one_psu(test: TTestTwoGroups, units: tuple[int, int], shown: str) -> TTestOneGroup | TTestTwoGroups:
    """A whole-sample two-group test as the PSUs of its groups' rows of
    weight (``units``) allow: each group in one PSU, no test (NaN t and p, as
    R's df 0); one group in one PSU, its mean reads no variance of its own
    (its limits NaN), which a warning says."""
    one = [u == 1 for u in units]
    group = test.groups.var
    if all(one):
        why = f"the rows of weight of each group of {group!r} lie in one PSU (no variance of either mean)"
        return in_one_psu(test, why, shown)
    if not any(one):
        return test
    k = one.index(True)
    level = test.groups.levels[k]
    warn_user(
        f"T-test of {shown!r}: the rows of weight of {group}={level!r} all lie in one PSU, so the mean of "
        "that group reads no variance of its own (its limits are NaN); the test reads the other group's "
        "variance alone.",
        RuntimeWarning,
    )
    ests = list(test.estimates)
    ests[k] = msgspec.structs.replace(ests[k], lci=math.nan, uci=math.nan)
    return msgspec.structs.replace(test, estimates=ests)


def _warn_untested(by_name: str | None, reasons: list[tuple[Any, str]]) -> None:
    """One warning naming every domain whose test could not be formed (its statistics are NaN)."""
    if not reasons:
        return
    shown = [f"{by_name}={label!r} ({why})" for label, why in reasons[:20]]
    more = f" and {len(reasons) - 20} more" if len(reasons) > 20 else ""
    n = len(reasons)
    warn_user(
        f"T-test not formed in {n} domain{'s' if n > 1 else ''} of {by_name!r}, whose statistics are NaN: "
        + ", ".join(shown)
        + more
        + ". The other domains are tested.",
        RuntimeWarning,
    )


def _untestable_reason(
    present: tuple[bool, bool] | None,
    levels: tuple[Any, Any] | None,
    group_name: str | None,
    units: int | None,
    means: tuple[float, ...] = (),
) -> str | None:
    """Why a domain's test cannot be formed (None: it can): a group without
    rows in the domain, a mean over weights that total 0 (``means``: the
    domain's means, NaN where not defined), or every row of weight of the
    domain in one PSU (no degrees of freedom)."""
    if present is not None and levels is not None and not (present[0] and present[1]):
        absent = levels[1] if present[0] else levels[0]
        return f"no rows of {group_name}={absent!r}"
    if any(math.isnan(m) for m in means):
        return "weights totalling 0: no mean"
    if units is not None and units <= 1:
        return "one PSU: no degrees of freedom, no limits"
    return None


def _one_unit(units: int | None) -> bool:
    """Whether rows of weight counted in ``units`` PSUs (None: not counted) lie in one."""
    return units is not None and units == 1


def _no_variance(ses: tuple[float | None, ...]) -> str | None:
    """Why a test formed from means of ``ses`` (their standard errors) has NaN
    statistics though its means exist (None: it has not): a standard error of
    NaN, where a replicate weighs none of the rows of a mean."""
    if any(se is not None and math.isnan(se) for se in ses):
        return "a replicate weighs none of its rows: no replicate variance"
    return None


# --------------------------------------------------------------------------- #
# Degrees of freedom
# --------------------------------------------------------------------------- #


def _get_subpop_df(stratum: Array | None, psu: Array, mask: Array | None = None) -> float:
    """Calculates Design Degrees of Freedom for a subpopulation.

    df = n_PSU - n_Strata, PSUs counted within their stratum (distinct
    (stratum, PSU) pairs), at least 1.0; 0.0 for an empty subpopulation.
    """
    if mask is None:
        return float(_domain_dfs(stratum, psu, None, 1)[0])
    m = np.asarray(mask, dtype=bool)
    dom = m.astype(CODE_DTYPE)
    return float(_domain_dfs(stratum, psu, dom, 2)[1])


# --------------------------------------------------------------------------- #
# Tests
# --------------------------------------------------------------------------- #


def _one_sample_one_group(
    y: Array,
    y_name: str,
    mean_h0: Number,
    wgt: Array,
    stratum: Array | None,
    psu: Array,
    ssu: Array | None,
    fpc: dict[Category, Number] | Number = 1,
    alpha: float = 0.05,
    *,
    design_df: float | None = None,
) -> TTestOneGroup:
    """``design_df``: the design degrees of freedom of all the rows, when the
    caller knows them (a sample's design index counts them); else counted here."""
    rows, _cov = _mean_rows(y, y_name, wgt, stratum, psu, ssu, fpc, alpha)
    df = design_df if design_df is not None else _get_subpop_df(stratum, psu)
    return _one_group_result(y_name, mean_h0, rows[0], df, alpha)


def _one_sample_two_groups(
    y: Array,
    y_name: str,
    mean_h0: Number,
    group: Array,
    group_name: str,
    wgt: Array,
    stratum: Array | None,
    psu: Array,
    ssu: Array | None,
    fpc: dict[Category, Number] | Number = 1,
    alpha: float = 0.05,
    *,
    design_df: float | None = None,
) -> TTestTwoGroups:
    rows, cov = _mean_rows(y, y_name, wgt, stratum, psu, ssu, fpc, alpha, by=np.asarray(group), by_name=group_name)
    df = design_df if design_df is not None else _get_subpop_df(stratum, psu)
    return _two_groups_result(y_name, mean_h0, group_name, rows, cov, df, alpha)


def _group_mean(r: ParamEst, by: str | None, by_level: Any, group: str, group_level: Any) -> TtestEst:
    """The mean of one group of a two-group test, from its Taylor row."""
    return TtestEst(
        by=by,
        by_level=by_level,
        group=group,
        group_level=group_level,
        y=r.y,
        y_level=r.y_level,
        est=r.est,
        se=r.se,
        cv=r.cv,
        lci=r.lci,
        uci=r.uci,
    )


def _two_groups_result(
    y_name: str,
    mean_h0: Number,
    group_name: str,
    rows: list[ParamEst],
    cov: np.ndarray,
    df: float,
    alpha: float,
    levels: Sequence[Any] | None = None,
    exps: np.ndarray | None = None,
) -> TTestTwoGroups:
    """Two-group test from the Taylor rows of the two group means and their
    covariance (a matrix or a ``LazyCov``; with ``exps``, a matrix scaled as
    ``covariance_parts`` says); ``levels``: the two group levels, when the
    rows carry them otherwise than as their own ``by_level``."""
    if len(rows) != 2:
        raise ValueError(f"T-test requires exactly 2 groups, found {len(rows)}.")
    cov, exps = covariance_parts(cov) if exps is None else (np.asarray(cov, dtype=float), exps)
    g1, g2 = rows
    se_diff = difference_se(cov, 0, 1, exps)
    diff = g1.est - g2.est - mean_h0
    st = _stats(_t_value(diff, se_diff), df)
    if levels is None:
        # rows of a one-column domain carry their level itself
        levels = (cast(Any, g1.by_level), cast(Any, g2.by_level))
    ests = [_group_mean(r, None, None, group_name, lvl) for r, lvl in ((g1, levels[0]), (g2, levels[1]))]
    return TTestTwoGroups(
        y=y_name,
        groups=GroupLevels(var=group_name, levels=tuple(levels)),
        estimates=ests,
        stats=TwoVarianceStats(equal_var=st, unequal_var=st),
        alpha=alpha,
    )


def _ttest(
    y: Array,
    y_name: str,
    mean_h0: Number,
    group: Array | None,
    group_name: str | None,
    wgt: Array,
    stratum: Array | None,
    psu: Array,
    ssu: Array | None,
    fpc: dict[Category, Number] | Number = 1,
    alpha: float = 0.05,
    *,
    design_df: float | None = None,
) -> TTestOneGroup | TTestTwoGroups:
    if group is None:
        return _one_sample_one_group(y, y_name, mean_h0, wgt, stratum, psu, ssu, fpc, alpha, design_df=design_df)
    group_name = _check_group_name(group_name)
    return _one_sample_two_groups(
        y, y_name, mean_h0, group, group_name, wgt, stratum, psu, ssu, fpc, alpha, design_df=design_df
    )


def _row_positions(rows: list[ParamEst], uniq: np.ndarray) -> list[int]:
    """Position of each Taylor row's domain among the distinct labels `uniq`."""
    labels = uniq.tolist()
    index: dict[Any, int] = {}
    for i, v in enumerate(labels):
        try:
            index.setdefault(v, i)
        except TypeError:  # unhashable (a row of a 2-D label array)
            index.setdefault(tuple(v), i)
    out = []
    for k, r in enumerate(rows):
        lvl = r.by_level
        try:
            pos = index.get(tuple(lvl) if isinstance(lvl, list) else lvl)
        except TypeError:
            pos = None
        if pos is None:
            # NaN labels do not compare equal; both orders ascend, so fall back to position.
            if len(rows) != len(labels):
                raise RuntimeError(f"Cannot match domain {lvl!r} to the domain labels.")
            pos = k
        out.append(pos)
    return out


def _ttest_by(
    y: Array,
    y_name: str,
    mean_h0: Number,
    group: Array | None,
    group_name: str | None,
    wgt: Array,
    stratum: Array | None,
    psu: Array,
    ssu: Array | None,
    by: Array | None = None,
    by_name: str | None = None,
    fpc: dict[Category, Number] | Number = 1,
    alpha: float = 0.05,
    *,
    design_df: float | None = None,
    by_labels: Sequence[Any] | None = None,
) -> list[TTestOneGroup | TTestTwoGroups]:
    """Vectorized T-Test execution across domains.

    Without `by`: one test of the whole sample. With `by` alone: one one-group
    test per domain. With `group` and `by`: one two-group test per domain.
    ``by_labels``, when given, is the label of each domain and ``by`` holds
    the domains' codes 0 .. k - 1 (every code with rows); the tests carry
    the labels, in the order of the codes.
    """
    if by is None:
        return [_ttest(y, y_name, mean_h0, group, group_name, wgt, stratum, psu, ssu, fpc, alpha, design_df=design_df)]
    n = np.asarray(y).shape[0]
    _check_len("by", by, n)
    if group is not None:
        group_name = _check_group_name(group_name)
        _check_len("group", group, n)
        return _two_groups_by_domain(
            y=y,
            y_name=y_name,
            mean_h0=mean_h0,
            group=group,
            group_name=group_name,
            wgt=wgt,
            stratum=stratum,
            psu=psu,
            ssu=ssu,
            by=by,
            by_name=by_name,
            fpc=fpc,
            alpha=alpha,
            by_labels=by_labels,
        )

    by_arr = _as_labels(by)
    rows, _cov = _mean_rows(y, y_name, wgt, stratum, psu, ssu, fpc, alpha, by=by_arr, by_name=by_name)
    dom_codes, dom_uniq = _codes(by_arr, "domains")
    dfs, units = _domain_dfs_units(stratum, psu, dom_codes, len(dom_uniq))
    positions = _row_positions(rows, dom_uniq)
    if by_labels is not None:
        # the rows carry the domains' codes: give them their labels
        rows = [msgspec.structs.replace(r, by_level=by_labels[int(cast(int, r.by_level))]) for r in rows]

    results: list[TTestOneGroup | TTestTwoGroups] = []
    reasons: list[tuple[Any, str]] = []
    for r, pos in zip(rows, positions):
        why = _untestable_reason(None, None, None, int(units[pos]), (r.est,))
        if why is None:
            results.append(_one_group_result(y_name, mean_h0, r, float(dfs[pos]), alpha))
            continue
        reasons.append((r.by_level, why))
        results.append(
            TTestOneGroup(y=y_name, mean_h0=mean_h0, estimates=[TtestEst.from_param(r)], stats=_NO_TEST, alpha=alpha)
        )
    _warn_untested(by_name, reasons)
    return results


def _domain_two_groups(
    y_name: str,
    by_name: str | None,
    dom_value: Any,
    group_name: str,
    levels: tuple[Any, Any],
    rows: Sequence[ParamEst],
    st: TTestStats,
    alpha: float,
) -> TTestTwoGroups:
    """The two-group test of one domain: its two group means (``rows``, in
    the order of ``levels``) and the test of their difference."""
    # one domain column: a plain level
    ests = [_group_mean(r, by_name, cast("Category", dom_value), group_name, lvl) for r, lvl in zip(rows, levels)]
    return TTestTwoGroups(
        y=y_name,
        groups=GroupLevels(var=group_name, levels=levels),
        estimates=ests,
        stats=TwoVarianceStats(equal_var=st, unequal_var=st),
        alpha=alpha,
    )


def _two_groups_by_domain(
    *,
    y: Array,
    y_name: str,
    mean_h0: Number,
    group: Array,
    group_name: str,
    wgt: Array,
    stratum: Array | None,
    psu: Array,
    ssu: Array | None,
    by: Array,
    by_name: str | None,
    fpc: dict[Category, Number] | Number = 1,
    alpha: float = 0.05,
    by_labels: Sequence[Any] | None = None,
) -> list[TTestOneGroup | TTestTwoGroups]:
    """Two-group test in every domain, from one Taylor call over the (domain, group) cells.

    Each domain's difference uses the variances and covariance of its two cell
    means (domain estimation over the whole sample) and the domain's own design
    degrees of freedom.
    """
    dom_codes, dom_uniq = _codes(by, "domains")
    grp_codes, grp_uniq = _codes(group, "groups")
    if len(grp_uniq) != 2:
        raise ValueError(f"T-test requires exactly 2 groups, found {len(grp_uniq)}.")
    refuse_code_count(2 * len(dom_uniq), "domain and group cells")
    cells = dom_codes * 2 + grp_codes
    rows, cov = _mean_rows(y, y_name, wgt, stratum, psu, ssu, fpc, alpha, by=cells, by_name=group_name)
    cov = np.asarray(cov, dtype=float)
    # rows of a one-column domain carry their cell code itself
    where = {int(cast(int, r.by_level)): k for k, r in enumerate(rows)}
    dfs, units = _domain_dfs_units(stratum, psu, dom_codes, len(dom_uniq))
    levels = (_plain(grp_uniq[0]), _plain(grp_uniq[1]))
    dom_labels = dom_uniq.tolist()
    if by_labels is not None:
        dom_labels = [by_labels[int(v)] for v in dom_labels]

    results: list[TTestOneGroup | TTestTwoGroups] = []
    reasons: list[tuple[Any, str]] = []
    for d, dom_value in enumerate(dom_labels):
        dom_value = tuple(dom_value) if isinstance(dom_value, list) else dom_value
        k1 = where.get(2 * d)
        k2 = where.get(2 * d + 1)
        # a group without rows in the domain has no mean
        r1, r2 = (rows[k] if k is not None else _absent_mean(y_name, group_name) for k in (k1, k2))
        why = _untestable_reason((k1 is not None, k2 is not None), levels, group_name, int(units[d]), (r1.est, r2.est))
        if why is not None:
            reasons.append((dom_value, why))
            st = _NO_TEST
        else:
            diff = r1.est - r2.est - mean_h0
            st = _stats(_t_value(diff, difference_se(cov, cast(int, k1), cast(int, k2))), float(dfs[d]))
        results.append(_domain_two_groups(y_name, by_name, dom_value, group_name, levels, (r1, r2), st, alpha))
    _warn_untested(by_name, reasons)
    return results


def _absent_mean(y_name: str, group_name: str) -> ParamEst:
    """The mean of a group without rows: none (NaN)."""
    nan = math.nan
    return ParamEst(y=y_name, est=nan, se=nan, cv=nan, lci=nan, uci=nan, by=group_name)


# --------------------------------------------------------------------------- #
# Tests from the means of a sample's design (either variance road)
# --------------------------------------------------------------------------- #

# means(cells, n_cells) -> (est, cov): the weighted means of the cells (codes
# 0 .. n_cells - 1 per row, None for the whole sample) and their covariance,
# through the sample's variance step.
CellMeans = Callable[[np.ndarray | None, int], tuple[np.ndarray, np.ndarray]]


def _mean_row(
    y_name: str, est: float, var: float, t: float, by: str | None, level: Any, se: float | None = None
) -> ParamEst:
    se, cv, lci, uci, _ = estimate_numbers(est, var, t, logit=False, se=se)
    return ParamEst(y=y_name, est=est, se=se, cv=cv, lci=lci, uci=uci, by=by, by_level=level)


def ttests_from_means(
    *,
    y_name: str,
    mean_h0: Number,
    means: CellMeans,
    df: float,
    alpha: float,
    group: Array | None = None,
    group_name: str | None = None,
    domains: np.ndarray | None = None,
    domain_labels: Sequence[Any] | None = None,
    by_name: str | None = None,
    domain_dfs: np.ndarray | None = None,
    domain_units: np.ndarray | None = None,
    units: int | None = None,
    wgt: Array | None = None,
    group_units: Callable[[np.ndarray, int], np.ndarray] | None = None,
    shown: str | None = None,
    coded: tuple[np.ndarray, tuple[Any, Any], np.ndarray] | None = None,
) -> list[TTestOneGroup | TTestTwoGroups]:
    """The t-tests of one request from the means of its cells.

    Without ``domains``: one test of the whole sample with ``df`` degrees of
    freedom. With ``domains`` (a code 0 .. k - 1 per row, every code with
    rows, labelled by ``domain_labels``): one test per domain with the
    domain's ``domain_dfs``. With ``group`` (two levels): two-group tests,
    first level minus second (``wgt``, the rows' weights, leaves out a level
    whose rows all weigh 0: see `group_cells`). The limits of the means use
    ``df`` (a domain's test its ``domain_dfs``); ``units`` counts the PSUs of
    the whole sample's rows of weight, ``group_units`` (given the cells'
    codes and number) those of each cell's, for a whole-sample two-group
    test (see `_groups_in_one_psu`); ``shown`` names the variable in
    warnings (``y_name`` by default). ``coded``, in place of ``group``,
    holds a whole-sample test's cells as `kept_group_cells` gives them.

    A domain in which a test cannot be formed (a group without rows in it,
    or, where ``domain_units`` counts the PSUs of each domain, every row in
    one PSU) gets NaN statistics; one warning names all such domains, and
    those whose means have a standard error of NaN (a replicate weighing
    none of their rows), and the other domains are tested.
    """
    labels = domain_labels if domains is not None else None
    if group is None and coded is None:
        n_dom = len(domain_labels) if domains is not None and domain_labels is not None else 1
        est, cov = means(domains, n_dom)
        return ttests_from_cells(
            y_name=y_name,
            mean_h0=mean_h0,
            est=est,
            cov=cov,
            df=df,
            alpha=alpha,
            domain_labels=labels,
            by_name=by_name,
            domain_dfs=domain_dfs,
            domain_units=domain_units,
            units=units,
            shown=shown,
        )
    group_name = _check_group_name(group_name)
    n_dom = len(domain_labels) if domains is not None and domain_labels is not None else 1
    if coded is not None:
        cells, levels, present = coded
    else:
        cells, levels = group_cells(cast(Array, group), domains, n_dom, wgt, group_name)
        present = np.bincount(cells, minlength=2 * n_dom) > 0
    est, cov = means(cells, 2 * n_dom)
    tests = ttests_from_cells(
        y_name=y_name,
        mean_h0=mean_h0,
        est=est,
        cov=cov,
        df=df,
        alpha=alpha,
        levels=levels,
        group_name=group_name,
        present=present,
        domain_labels=labels,
        by_name=by_name,
        domain_dfs=domain_dfs,
        domain_units=domain_units,
        units=units,
    )
    if domains is None and group_units is not None and not (units is not None and units <= 1):
        per_group = group_units(cells, 2)
        (test,) = tests
        tests = [
            _groups_in_one_psu(cast(TTestTwoGroups, test), (int(per_group[0]), int(per_group[1])), shown or y_name)
        ]
    return tests


def group_cells(
    group: Array, domains: np.ndarray | None, n_dom: int, wgt: Array | None = None, name: str | None = None
) -> tuple[np.ndarray, tuple[Any, Any]]:
    """The cell of every row of a two-group test: 2 d + its group's code, d
    its domain (0 without ``domains``), and the group's two levels, first
    level first. A group of other than two levels is refused. With ``wgt``
    (one weight per row), a level whose rows all weigh 0 is no group of the
    population: it is left out, with a warning naming it (``name``: the
    group column), and its rows, which add nothing to any sum, join the
    first level."""
    grp_codes, grp_uniq = _codes(group, "groups")
    if wgt is not None and len(grp_uniq) > 2:
        grp_codes, grp_uniq = _levels_of_weight(grp_codes, grp_uniq, np.asarray(wgt), name)
    if len(grp_uniq) != 2:
        raise ValueError(f"T-test requires exactly 2 groups, found {len(grp_uniq)}.")
    levels = (_plain(grp_uniq[0]), _plain(grp_uniq[1]))
    refuse_code_count(2 * n_dom, "domain and group cells")
    dom = np.zeros(grp_codes.shape[0], dtype=CODE_DTYPE) if domains is None else code_array(domains, n_dom, "domains")
    return dom * 2 + grp_codes, levels


def group_codes_of(group: Array) -> tuple[np.ndarray, np.ndarray]:
    """The group code of every row (ascending levels) and the levels, as `group_cells` codes them."""
    return _codes(group, "groups")


def kept_group_cells(
    codes: np.ndarray,
    uniq: np.ndarray,
    held: np.ndarray,
    counts: np.ndarray,
    weighed: np.ndarray | None,
    name: str | None,
    *,
    domains: np.ndarray | None = None,
    n_dom: int = 1,
    kept: np.ndarray | None = None,
) -> tuple[np.ndarray, tuple[Any, Any], np.ndarray]:
    """`group_cells` of a whole-sample test (and which of its two cells hold
    a row) from the group codes of every row (``codes``, levels ``uniq``,
    from `group_codes_of`) and, per level, whether a row kept holds it
    (``held``), how many (``counts``) and, where more than two levels are
    held, whether a row kept of non-zero weight does (``weighed``). The
    levels are those held; the rows of the others are not read (their codes
    stay in range). With ``domains`` (a code 0 .. ``n_dom`` - 1 per row, in
    range at every row) the cells are those of each domain, and which of
    them hold a row kept (``kept``: one bool per row) is counted in one
    threaded pass."""
    counts = np.asarray(counts, dtype=np.int64)
    if not held.all():
        lut = (np.cumsum(held) - 1).astype(CODE_DTYPE)
        lut[~held] = 0
        codes, uniq, counts = lut[codes], uniq[held], counts[held]
        weighed = None if weighed is None else weighed[held]
    if weighed is not None and len(uniq) > 2:
        before = counts
        codes, uniq, renumber = _without_levels_of_weight(codes, uniq, weighed, name)
        if renumber is not None:
            counts = np.bincount(renumber, weights=before, minlength=len(uniq)).astype(np.int64)
    if len(uniq) != 2:
        raise ValueError(f"T-test requires exactly 2 groups, found {len(uniq)}.")
    levels = (_plain(uniq[0]), _plain(uniq[1]))
    if domains is None:
        return np.ascontiguousarray(codes, dtype=CODE_DTYPE), levels, counts > 0
    refuse_code_count(2 * n_dom, "domain and group cells")
    cells = np.ascontiguousarray(code_array(domains, n_dom, "domains") * 2 + codes, dtype=CODE_DTYPE)
    keep = np.ascontiguousarray(kept, dtype=bool)
    return cells, levels, np.asarray(_native.kept_keys_held(keep, cells, 0, 2 * n_dom))


def _levels_of_weight(
    codes: np.ndarray, uniq: np.ndarray, wgt: np.ndarray, name: str | None
) -> tuple[np.ndarray, np.ndarray]:
    """The group codes and levels without the levels whose rows all weigh 0
    (their rows coded as the first level that has weight); one warning names them."""
    weighed = np.zeros(len(uniq), dtype=bool)
    weighed[codes[wgt != 0.0]] = True
    codes, uniq, _ = _without_levels_of_weight(codes, uniq, weighed, name)
    return codes, uniq


def _without_levels_of_weight(
    codes: np.ndarray, uniq: np.ndarray, weighed: np.ndarray, name: str | None
) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
    """`_levels_of_weight` given which levels hold a row of weight
    (``weighed``), with the new code of each old level (None: unchanged)."""
    if weighed.all() or not weighed.any():
        return codes, uniq, None
    lacking = ", ".join(f"{name}={_plain(v)!r}" for v in uniq[~weighed])
    warn_user(
        f"T-test: the rows of {lacking} all weigh 0, so that group is left out of the comparison.", RuntimeWarning
    )
    renumber = (np.cumsum(weighed) - 1).astype(CODE_DTYPE)
    renumber[~weighed] = 0
    return renumber[codes], uniq[weighed], renumber


def ttests_from_cells(
    *,
    y_name: str,
    mean_h0: Number,
    est: np.ndarray,
    cov: Any,
    df: float,
    alpha: float,
    levels: tuple[Any, Any] | None = None,
    group_name: str | None = None,
    present: np.ndarray | None = None,
    domain_labels: Sequence[Any] | None = None,
    by_name: str | None = None,
    domain_dfs: np.ndarray | None = None,
    domain_units: np.ndarray | None = None,
    units: int | None = None,
    shown: str | None = None,
) -> list[TTestOneGroup | TTestTwoGroups]:
    """The t-tests from the means of their cells and the cells' covariance
    (a matrix or a ``LazyCov``), as ``ttests_from_means`` makes them.

    The cells are the domains (one cell, the whole sample, without
    ``domain_labels``), or with ``levels`` (two group levels) two per
    domain, the first level's then the second's; ``present`` tells which
    cells hold rows. ``domain_dfs`` and ``domain_units`` are the domains'
    degrees of freedom and PSUs; ``units`` the PSUs of the whole sample's
    rows of weight, when counted (one PSU: see `in_one_psu`); ``shown``
    what the warnings call the variable tested (``y_name`` by default). A
    domain whose rows of weight lie in one PSU reads no limits (NaN), as
    its mean does in the estimation requests.
    """
    t = t_quantile(df, alpha)
    reasons: list[tuple[Any, str]] = []
    by_domain = domain_labels is not None

    def units_of(d: int) -> int | None:
        return None if domain_units is None else int(domain_units[d])

    if levels is None:
        n_dom = len(domain_labels) if domain_labels is not None else 1
        cov, exps = covariance_parts(cov)
        var = np.diag(cov)
        sel = standard_errors(var, exps).tolist()
        if not by_domain:
            row = _mean_row(y_name, float(est[0]), float(var[0]), t, None, None, sel[0])
            return [_whole_sample(_one_group_result(y_name, mean_h0, row, df, alpha), units, shown)]
        assert domain_labels is not None and domain_dfs is not None
        one: list[TTestOneGroup | TTestTwoGroups] = []
        for d in range(n_dom):
            t_d = t_quantile(max(float(domain_dfs[d]), 1.0), alpha)  # the df its t and p read
            row = _mean_row(y_name, float(est[d]), float(var[d]), t_d, by_name, domain_labels[d], sel[d])
            why = _untestable_reason(None, None, None, units_of(d), (row.est,))
            if why is None:
                one.append(_one_group_result(y_name, mean_h0, row, float(domain_dfs[d]), alpha))
                gap = _no_variance((row.se,))
                if gap is not None:
                    reasons.append((domain_labels[d], gap))
                continue
            reasons.append((domain_labels[d], why))
            if _one_unit(units_of(d)):
                row = msgspec.structs.replace(row, lci=math.nan, uci=math.nan)
            one.append(
                TTestOneGroup(
                    y=y_name, mean_h0=mean_h0, estimates=[TtestEst.from_param(row)], stats=_NO_TEST, alpha=alpha
                )
            )
        _warn_untested(by_name, reasons)
        return one
    assert group_name is not None and present is not None
    n_dom = len(domain_labels) if domain_labels is not None else 1
    cov, exps = covariance_parts(cov)
    var = np.diag(cov)
    sel = standard_errors(var, exps).tolist()
    out: list[TTestOneGroup | TTestTwoGroups] = []
    for d in range(n_dom):
        k1, k2 = 2 * d, 2 * d + 1
        label = None if domain_labels is None else domain_labels[d]
        # a domain's limits read the df its t and p read
        t_d = t if not by_domain else t_quantile(max(float(cast(np.ndarray, domain_dfs)[d]), 1.0), alpha)
        # a group without rows has no mean
        rows = [
            _mean_row(y_name, float(est[k]), float(var[k]), t_d, group_name, lvl, sel[k])
            if present[k]
            else _mean_row(y_name, math.nan, math.nan, t_d, group_name, lvl)
            for k, lvl in ((k1, levels[0]), (k2, levels[1]))
        ]
        if by_domain and _one_unit(units_of(d)):
            rows = [msgspec.structs.replace(r, lci=math.nan, uci=math.nan) for r in rows]
        if not by_domain:
            pair = [k1, k2]
            test = _two_groups_result(
                y_name,
                mean_h0,
                group_name,
                rows,
                cov[np.ix_(pair, pair)],
                df,
                alpha,
                levels=levels,
                exps=None if exps is None else exps[pair],
            )
            out.append(_whole_sample(test, units, shown))
            continue
        why = _untestable_reason(
            (bool(present[k1]), bool(present[k2])), levels, group_name, units_of(d), (rows[0].est, rows[1].est)
        )
        if why is not None:
            reasons.append((label, why))
            st = _NO_TEST
        else:
            dfd = float(cast(np.ndarray, domain_dfs)[d])
            st = _stats(_t_value(float(est[k1]) - float(est[k2]) - mean_h0, difference_se(cov, k1, k2, exps)), dfd)
            gap = _no_variance((rows[0].se, rows[1].se))
            if gap is not None:
                reasons.append((label, gap))
        out.append(_domain_two_groups(y_name, by_name, label, group_name, levels, rows, st, alpha))
    _warn_untested(by_name, reasons)
    return out
