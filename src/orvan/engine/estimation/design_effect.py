from __future__ import annotations

from typing import Any, cast

import numpy as np
import polars as pl

from orvan.core.enumerations import PopParam
from orvan.core.types import Array, DomainScalarMap, FloatArray, Number
from orvan.engine.estimation.records import ParamEst
from orvan.engine.estimation.taylor import _estimate_taylor


def _groups(by: Array | None, n: int) -> tuple[np.ndarray, int, np.ndarray | None]:
    if by is None:
        return np.zeros(n, dtype=np.int64), 1, None
    uniq, inv = np.unique(np.asarray(by), return_inverse=True)
    return inv.reshape(-1), len(uniq), uniq


def _domain_lookup(levels: list) -> dict:
    """Map from a domain level, and from its text, to the level as the caller holds it.

    The Taylor engine reports object-typed levels as text; matching both forms
    finds the level whatever the array's dtype.
    """
    lookup: dict = {}
    for lv in levels:
        lookup.setdefault(str(lv), lv)
    for lv in levels:
        try:
            lookup[lv] = lv
        except TypeError:
            pass
    return lookup


def _find_level(lookup: dict, level: Any) -> tuple[Any, bool]:
    try:
        if level in lookup:
            return lookup[level], True
    except TypeError:
        pass
    key = str(level)
    if key in lookup:
        return lookup[key], True
    return None, False


def _indicator(y: Array, level: Any) -> FloatArray:
    a = np.asarray(y)
    if a.dtype == object or a.dtype.kind in "US":
        # Text categories may have been read as numbers: match their text too.
        eq = np.asarray(a.astype(str) == str(level))
        if a.dtype == object:
            eq = eq | np.asarray(a == level, dtype=bool)
        return eq.astype(np.float64)
    return np.asarray(a == level).astype(np.float64)


def _weighted_s2_vectorized(y: FloatArray, w: FloatArray, group_ids: np.ndarray, n_groups: int) -> FloatArray:
    """Vectorized Kish-style weighted variance per group.
    Returns array of s2 values of shape (n_groups,).
    """
    y = np.asarray(y, dtype=np.float64)
    w = np.asarray(w, dtype=np.float64)
    W = np.bincount(group_ids, weights=w, minlength=n_groups)
    WY = np.bincount(group_ids, weights=w * y, minlength=n_groups)
    safe_W = np.where(W != 0, W, 1.0)
    mu = WY / safe_W
    SS = np.bincount(group_ids, weights=w * (y - mu[group_ids]) ** 2, minlength=n_groups)
    n_g = np.bincount(group_ids, minlength=n_groups).astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        c = np.where(n_g > 1, n_g / (n_g - 1.0), 0.0)
        s2 = (SS / safe_W) * c
    s2[n_g <= 1] = 0.0
    return s2


def _srs_variance_wor(
    *,
    param: PopParam,
    y: Array,
    x: Array | None = None,
    wgt: Array | None = None,
    by: Array | None = None,
) -> Number | DomainScalarMap:
    """SRS(WOR) comparator variance for MEAN/PROP/TOTAL/RATIO.
    Vectorized implementation.
    """
    y = np.asarray(y, dtype=np.float64)
    n = y.size
    w = np.ones(n, dtype=np.float64) if wgt is None else np.asarray(wgt, dtype=np.float64)
    xf = None if x is None else np.asarray(x, dtype=np.float64)
    gid, G, uniq = _groups(by, n)
    n_g = np.bincount(gid, minlength=G).astype(np.float64)

    if param in (PopParam.MEAN, PopParam.PROP, PopParam.TOTAL):
        s2 = _weighted_s2_vectorized(y, w, gid, G)
        safe_n = np.where(n_g == 0, 1.0, n_g)
        if param == PopParam.TOTAL:
            N_hat = np.bincount(gid, weights=w, minlength=G)
            var = N_hat**2 / safe_n * s2
        else:
            var = s2 / safe_n
        var = np.where(n_g < 2, 0.0, var)
    elif param == PopParam.RATIO:
        if xf is None:
            raise ValueError("x must be provided for RATIO")
        wy = np.bincount(gid, weights=w * y, minlength=G)
        wx = np.bincount(gid, weights=w * xf, minlength=G)
        R = wy / np.where(wx == 0, 1.0, wx)
        e = y - R[gid] * xf
        s2e = _weighted_s2_vectorized(e, w, gid, G)
        W = np.bincount(gid, weights=w, minlength=G)
        x_bar = wx / np.where(W == 0, 1.0, W)
        denom = n_g * x_bar**2
        var = s2e / np.where(denom == 0, 1.0, denom)
        var = np.where(n_g < 2, 0.0, var)
        var = np.where(denom == 0, np.nan, var)
    else:
        raise ValueError(f"Unsupported PopParam: {getattr(param, 'value', param)}")

    if uniq is None:
        return float(var[0])
    return {d: float(var[k]) for k, d in enumerate(uniq.tolist())}


def _deff_scalar(
    *,
    est: ParamEst,
    param: PopParam,
    y: Array,
    wgt: Array,
    psu: Array | None,
    stratum: Array | None = None,
    x: Array | None = None,
    by: Array | None = None,
) -> Number | DomainScalarMap:
    wgt = np.asarray(wgt, dtype=np.float64)
    total_w = float(np.sum(wgt))
    if total_w == 0:
        return float("nan")
    if param == PopParam.PROP and est.y_level is not None:
        y = _indicator(y, est.y_level)
    if by is None:
        v = float(cast(float, _srs_variance_wor(param=param, y=y, x=x, wgt=wgt, by=None)))  # one value without domains
        f = 1.0 - wgt.shape[0] / total_w
    else:
        # The row's domain: its own comparator and correction 1 - n_d / sum(w_d).
        by_arr = np.asarray(by)
        uniq, inv = np.unique(by_arr, return_inverse=True)
        inv = inv.reshape(-1)
        levels = uniq.tolist()
        level, found = (None, False) if est.by_level is None else _find_level(_domain_lookup(levels), est.by_level)
        if not found:
            raise ValueError(f"The estimate's domain level {est.by_level!r} is not a level of 'by'.")
        k = levels.index(level)
        v_map = _srs_variance_wor(param=param, y=y, x=x, wgt=wgt, by=by_arr)
        v = float(v_map[level])  # type: ignore[index]
        sw = float(np.sum(wgt[inv == k]))
        if sw == 0:
            return float("nan")
        f = 1.0 - float(np.sum(inv == k)) / sw
    v_srs = v * f
    if v_srs == 0:
        return float("nan")
    return float(est.se**2 / v_srs)


def _deff_t(
    *,
    param: PopParam,
    y: Array,
    wgt: Array,
    psu: Array | None,
    stratum: Array | None = None,
    x: Array | None = None,
    by: Array | None = None,
) -> Number | DomainScalarMap:
    rows, _cov = _estimate_taylor(
        param=param, y=y, y_name="y", x=x, x_name="x", wgt=wgt, stratum=stratum, psu=psu, by=by
    )
    # A proportion's comparator is that of the mean of the row's category
    # indicator (for a 0/1 variable and its category 1, the variable itself).
    srs_cache: dict[Any, Number | DomainScalarMap] = {}

    def srs_for(level: Any) -> Any:
        key = level if param == PopParam.PROP else None
        if key not in srs_cache:
            yy = _indicator(y, level) if key is not None else y
            srs_cache[key] = _srs_variance_wor(param=param, y=yy, x=x, wgt=wgt, by=by)
        return srs_cache[key]

    if param not in (PopParam.MEAN, PopParam.PROP, PopParam.TOTAL, PopParam.RATIO):
        _srs_variance_wor(param=param, y=y, x=x, wgt=wgt, by=by)
    wgt = np.asarray(wgt, dtype=np.float64)
    if by is None:
        se = rows[0].se
        v = float(srs_for(rows[0].y_level))
        total_w = float(np.sum(wgt))
        f = 1.0 - wgt.shape[0] / total_w if total_w > 0 else 0.0
        D = v * f
        if not D > 0:
            return float("nan")
        return float(se**2 / D)

    uniq, inv = np.unique(np.asarray(by), return_inverse=True)
    inv = inv.reshape(-1)
    L = len(uniq)
    w_d = np.bincount(inv, weights=wgt, minlength=L)
    n_d = np.bincount(inv, minlength=L)
    dom_stats = {d: (float(w_d[k]), int(n_d[k])) for k, d in enumerate(uniq.tolist())}
    # The rows' levels and the comparator's keys are matched by one rule, and
    # the result is keyed by the levels as the domain array holds them.
    lookup = _domain_lookup(uniq.tolist())
    out: dict = {}
    for r in rows:
        d, found = _find_level(lookup, r.by_level)
        if not found:
            out[r.by_level] = float("nan")
            continue
        srs_map = srs_for(r.y_level)
        if d not in srs_map:
            out[d] = float("nan")
            continue
        v_d = srs_map[d]
        sw, nd = dom_stats.get(d, (0.0, 0))
        if sw == 0 or v_d == 0:
            out[d] = float("nan")
            continue
        f_d = 1.0 - nd / sw
        with np.errstate(divide="ignore", invalid="ignore"):
            out[d] = float(np.float64(r.se) ** 2 / (np.float64(f_d) * np.float64(v_d)))
    return out


# --------------------------------------------------------------------------
# Components: weighting, clustering, stratification
# --------------------------------------------------------------------------


def _deff_w(*, wgt: FloatArray, by: Array | None = None) -> Number | DomainScalarMap:
    """Design effect due to weighting (Kish's approximation: 1 + CV^2 of weights)."""
    if by is None:
        w = np.asarray(wgt, dtype=np.float64)
        n = w.shape[0]
        S = float(np.sum(w))
        if S == 0:
            return float("nan")
        return float(n * np.sum(w**2) / S**2)
    frame = pl.DataFrame({"wgt": np.asarray(wgt, dtype=np.float64), "by": np.asarray(by)})
    res = frame.group_by("by").agg((pl.len() * (pl.col("wgt") ** 2).sum() / pl.col("wgt").sum() ** 2).alias("deff_w"))
    return dict(zip(res["by"].to_list(), res["deff_w"].to_list()))


def _deff_s(
    *,
    y: Array,
    wgt: FloatArray,
    stratum: Array,
    stratum_name: str,
    by: Array | None = None,
) -> Number | DomainScalarMap:
    w = np.asarray(wgt, dtype=np.float64)
    cols = {"y": np.asarray(y, dtype=np.float64), "wgt": w, stratum_name: np.asarray(stratum)}
    stratum_aggs = [
        pl.col("wgt").sum().alias("N_h"),
        pl.col("wgt").count().alias("n_h"),
        pl.col("y").mean().alias("mu_h"),
        pl.col("y").var(ddof=1).alias("sigma2_h"),
    ]
    if by is None:
        n = w.shape[0]
        N = float(np.sum(w))
        if N == 0:
            return float("nan")
        frame = pl.DataFrame(cols)
        st = frame.group_by(stratum_name).agg(stratum_aggs)
        st = st.with_columns((pl.col("N_h") / N).alias("W_h"))
        st = st.with_columns((pl.col("mu_h") * pl.col("N_h") / N).sum().alias("mu_bar"))
        st = st.with_columns(
            (pl.col("W_h") * pl.col("sigma2_h")).alias("s2_p1"),
            (pl.col("W_h") * (pl.col("mu_h") - pl.col("mu_bar")) ** 2).alias("s2_p2"),
        )
        st = st.with_columns((pl.col("s2_p1").sum() + pl.col("s2_p2").sum()).alias("sigma2"))
        st = st.with_columns(
            (pl.col("W_h") ** 2 * (n / pl.col("n_h")) * (pl.col("sigma2_h") / pl.col("sigma2"))).alias("deff_s")
        )
        return float(st["deff_s"].sum())

    cols["by"] = np.asarray(by)
    frame = pl.DataFrame(cols)
    st = frame.group_by(["by", stratum_name]).agg(stratum_aggs)
    dom = st.group_by("by").agg(pl.col("N_h").sum().alias("N"), pl.col("n_h").sum().alias("n"))
    st = st.join(dom, on="by")
    st = st.with_columns((pl.col("N_h") / pl.col("N")).alias("W_h"))
    st = st.with_columns((pl.col("mu_h") * pl.col("N_h") / pl.col("N")).sum().over("by").alias("mu_bar"))
    st = st.with_columns(
        (pl.col("W_h") * pl.col("sigma2_h")).alias("s2_p1"),
        (pl.col("W_h") * (pl.col("mu_h") - pl.col("mu_bar")) ** 2).alias("s2_p2"),
    )
    st = st.with_columns((pl.col("s2_p1").sum().over("by") + pl.col("s2_p2").sum().over("by")).alias("sigma2"))
    st = st.with_columns(
        (pl.col("W_h") ** 2 * (pl.col("n") / pl.col("n_h")) * (pl.col("sigma2_h") / pl.col("sigma2"))).alias("deff_s")
    )
    res = st.group_by("by").agg(pl.col("deff_s").sum())
    return dict(zip(res["by"].to_list(), res["deff_s"].to_list()))


def _n_star(*, wgt: FloatArray, psu: Array | None, by: Array | None = None) -> Number | DomainScalarMap:
    if psu is None:
        return 1.0
    w = np.asarray(wgt, dtype=np.float64)
    if by is None:
        frame = pl.DataFrame({"wgt": w, "psu": np.asarray(psu)})
        per = frame.group_by("psu").agg(
            (pl.col("wgt").sum() ** 2).alias("num"), (pl.col("wgt") ** 2).sum().alias("den")
        )
        num = float(per["num"].sum())
        den = float(per["den"].sum())
        return num / den
    frame = pl.DataFrame({"wgt": w, "psu": np.asarray(psu), "by": np.asarray(by)})
    per = frame.group_by(["by", "psu"]).agg(
        (pl.col("wgt").sum() ** 2).alias("num"), (pl.col("wgt") ** 2).sum().alias("den")
    )
    res = per.group_by("by").agg((pl.col("num").sum() / pl.col("den").sum()).alias("n_star"))
    return dict(zip(res["by"].to_list(), res["n_star"].to_list()))


def _rho(
    *,
    deff_t: Number | DomainScalarMap,
    deff_w: Number | DomainScalarMap,
    n_star: Number | DomainScalarMap,
    by: Array | None = None,
) -> Number | DomainScalarMap:
    def calc(dt: float, dw: float, m: float) -> float:
        if m <= 1.0 or dw == 0:
            return 0.0
        return (dt / dw - 1.0) / (m - 1.0)

    if by is None:
        return calc(float(deff_t), float(deff_w), float(n_star))  # type: ignore[arg-type]
    nan = float("nan")
    # A domain that lacks a total or a weighting design effect has no
    # correlation to report.
    return {
        k: (
            calc(deff_t[k], deff_w[k], n_star[k])  # type: ignore[index]
            if k in deff_t and k in deff_w  # type: ignore[operator]
            else nan
        )
        for k in n_star.keys()  # type: ignore[union-attr]
    }


def _deff_c(
    *,
    n_star: Number | DomainScalarMap,
    rho: Number | DomainScalarMap,
    by: Array | None = None,
) -> Number | DomainScalarMap:
    def calc(m: float, r: float) -> float:
        if m > 1.0:
            return 1.0 + (m - 1.0) * r
        return 1.0

    if by is None:
        return float(calc(float(n_star), float(rho)))  # type: ignore[arg-type]
    return {k: calc(n_star[k], rho[k]) for k in n_star.keys()}  # type: ignore[index, union-attr]
