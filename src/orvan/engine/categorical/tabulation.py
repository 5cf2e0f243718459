"""Tabulation engine: design-based one-way and two-way tables.

``_tabulate`` estimates the proportion of every cell (and, when the weights do
not sum to 1, its weighted total) with the Taylor linearisation engine, whose
compiled core does the row loops (category codes, weighted cell totals, the
PSU/stratum score totals of the cell covariance), puts the cells in level
order and, for a two-way table, runs the Pearson and likelihood-ratio tests of
independence with their Rao-Scott second-order corrections
(``_rao_scott_adjustments``).

Level labels: numbers sort by value, interval labels such as ``(a, b]`` by
their bounds, other texts by their characters; numeric-looking texts are
written canonically ('1.0' and '1' are both '1').
"""

from __future__ import annotations

import re
from typing import Any

import numpy as np
import polars as pl
from scipy.stats import chi2, f

from orvan.categorical.table import CellEst, TableStats
from orvan.core.containers import ChiSquare, FDist
from orvan.core.enumerations import PopParam
from orvan.engine.estimation.taylor import _estimate_taylor

_KEY_SEP = "__by__"

# --------------------------------------------------------------------------- #
# Level labels and sort keys
# --------------------------------------------------------------------------- #

_NUMERIC_RE = re.compile(r"^[+-]?(?:\d+(?:\.\d+)?|\.\d+)$")

_INTERVAL_RE = re.compile(
    r"""
        ^\s*
        ([\(\[])\s* # open bracket/paren
        ([+-]?(?:\d+(?:\.\d+)?|\.\d+))\s*,\s* # lower bound
        ([+-]?(?:\d+(?:\.\d+)?|\.\d+))\s* # upper bound
        ([\)\]])\s* # close bracket/paren
        $
    """,
    re.VERBOSE,
)


def _is_number(v: Any) -> bool:
    if isinstance(v, (bool, int, float, np.bool_, np.integer, np.floating)):
        return True
    return False


def _number_text(x: float) -> str:
    if x != x:
        return "nan"
    if x in (float("inf"), float("-inf")):
        return "inf" if x > 0 else "-inf"
    if x.is_integer():
        return str(int(x))
    return repr(x)


def _intervalsort_key(v: Any) -> tuple[float, float] | None:
    if not isinstance(v, str):
        return None
    m = _INTERVAL_RE.match(v.strip())
    if m is None:
        return None
    return float(m.group(2)), float(m.group(3))


def _numsort_key(v: Any) -> tuple:
    if _is_number(v):
        return (0, float(v), None)
    if isinstance(v, str) and _NUMERIC_RE.fullmatch(v.strip()):
        return (0, float(v), None)
    iv = _intervalsort_key(v)
    if iv is not None:
        return (1, iv[0], iv[1])
    return (2, str(v), None)


def _norm_label(v: Any) -> str | None:
    if v is None:
        return None
    if _is_number(v):
        return _number_text(float(v))
    if isinstance(v, str):
        s = v.strip()
        if _NUMERIC_RE.fullmatch(s):
            try:
                return _number_text(float(s))
            except (ValueError, OverflowError):
                pass
    return str(v).strip()


# --------------------------------------------------------------------------- #
# Cells
# --------------------------------------------------------------------------- #


def _cells_in_level_order(est_results: list, is_two_way: bool) -> tuple[list[CellEst], list[int]]:
    """Cells of the estimates in level order, and the estimate index of every cell."""
    cells: list[CellEst] = []
    for p in est_results:
        row, col = "", ""
        level = p.y_level
        if is_two_way and isinstance(level, str):
            parts = level.split(_KEY_SEP)
            if len(parts) == 2:
                row, col = parts
            elif len(parts) == 1:
                row = parts[0]
        else:
            row = "" if level is None else str(level)
        cells.append(
            CellEst(
                rowvar=_norm_label(row),
                colvar=_norm_label(col) if is_two_way else "",
                est=float(p.est),
                se=float(p.se),
                cv=float(p.cv),
                lci=float(p.lci),
                uci=float(p.uci),
            )
        )
    if is_two_way:
        order = sorted(
            range(len(cells)),
            key=lambda i: (_numsort_key(cells[i].rowvar), _numsort_key(cells[i].colvar)),
        )
    else:
        order = sorted(range(len(cells)), key=lambda i: _numsort_key(cells[i].rowvar))
    return [cells[i] for i in order], order


def _rows_from_est(est_results: list, is_two_way: bool) -> list[CellEst]:
    """The cells of ``est_results`` (one per cell key) with canonical labels, in level order."""
    cells, _ = _cells_in_level_order(est_results, is_two_way)
    return cells


# --------------------------------------------------------------------------- #
# Rao-Scott tests of independence
# --------------------------------------------------------------------------- #


def _build_design_matrix_vectorized(
    observed_pairs: list[tuple[str, str]], unique_r: list[str], unique_c: list[str]
) -> tuple[np.ndarray, np.ndarray, int, int]:
    """Main-effects and interaction matrices of row + col + row:col, reference-cell coding."""
    nr, nc = len(unique_r), len(unique_c)
    r_map = {lev: i for i, lev in enumerate(unique_r)}
    c_map = {lev: i for i, lev in enumerate(unique_c)}
    n = len(observed_pairs)
    r_idx = np.zeros(n, dtype=np.int64)
    c_idx = np.zeros(n, dtype=np.int64)
    valid = np.ones(n, dtype=bool)
    for i, (r, c) in enumerate(observed_pairs):
        ri, ci = r_map.get(r), c_map.get(c)
        if ri is None or ci is None:
            valid[i] = False
        else:
            r_idx[i], c_idx[i] = ri, ci
    if not valid.all():
        r_idx, c_idx = r_idx[valid], c_idx[valid]
        n = int(valid.sum())
    d_r = np.eye(nr)[r_idx][:, 1:] if nr else np.zeros((n, 0))
    d_c = np.eye(nc)[c_idx][:, 1:] if nc else np.zeros((n, 0))
    x1 = np.hstack([np.ones((n, 1)), d_r, d_c])
    x2 = (d_r[:, :, None] * d_c[:, None, :]).reshape(n, d_r.shape[1] * d_c.shape[1])
    return x1, x2, nr, nc


def _pinv(a: np.ndarray) -> np.ndarray:
    if a.size == 0:
        return np.zeros(a.shape[::-1])
    return np.linalg.pinv(a, rcond=1e-12, hermitian=True)


def _label_series(name: str, arr: Any) -> pl.Series:
    a = np.asarray(arr)
    try:
        return pl.Series(name, a, strict=False)
    except Exception:
        return pl.Series(name, a.astype(str), dtype=pl.Utf8)


def _design_counts(stratum: Any, psu: Any) -> tuple[int, int]:
    """(strata, PSUs) among the data rows; a PSU is a (stratum, PSU) pair.

    Counted by hashing in the frame library (one pass per column); the labels
    are texts or integers of any kind.
    """
    p = _label_series("psu", psu)
    if stratum is None:
        return 1, int(p.n_unique())
    s = _label_series("stratum", stratum)
    if s.len() != p.len():
        raise ValueError("stratum and psu must have the same length.")
    frame = pl.DataFrame([s, p])
    return int(s.n_unique()), int(frame.n_unique())


def _one_minus_cdf(dist_cdf: Any, *args: float) -> float:
    with np.errstate(all="ignore"):
        return float(1.0 - dist_cdf(*args))


def _chi_square(value: Any, df: Any) -> ChiSquare:
    return ChiSquare(df=df, value=float(value), p_value=_one_minus_cdf(chi2.cdf, value, df))


def _f_dist(value: Any, df_num: Any, df_den: Any) -> FDist:
    return FDist(
        df_num=float(df_num),
        df_den=float(df_den),
        value=float(value),
        p_value=_one_minus_cdf(f.cdf, value, df_num, df_den),
    )


def _rao_scott_adjustments(
    cell_rows: list[CellEst],
    tbl_est_cov_prop: np.ndarray,
    vars_str: pl.DataFrame,
    varnames: list[str],
    n_obs: int,
    stratum: Any,
    psu: Any,
) -> TableStats:
    """Pearson and likelihood-ratio tests of independence, unadjusted and with
    the second-order Rao-Scott correction in F form."""
    rname, cname = varnames[0], varnames[1]
    unique_df = vars_str.select(rname, cname).unique().sort([rname, cname])
    u_rows_raw = unique_df[rname].to_list()
    u_cols_raw = unique_df[cname].to_list()

    def levels(raw: list) -> list[str]:
        labels = {_norm_label(v) for v in raw if v is not None}
        return sorted(sorted(labels), key=_numsort_key)

    unique_rows = levels(u_rows_raw)
    unique_cols = levels(u_cols_raw)

    # A cell whose labels are not levels (a level text holding the key
    # separator cannot be split back) has no row in the design matrices; it is
    # left out of the proportions and covariances as well, so that every
    # matrix keeps one row per modelled cell.
    r_set, c_set = set(unique_rows), set(unique_cols)
    keep = [c.rowvar in r_set and c.colvar in c_set for c in cell_rows]
    cells = [c for c, k in zip(cell_rows, keep) if k]
    v_design = np.asarray(tbl_est_cov_prop, dtype=np.float64)
    if not all(keep):
        idx = np.flatnonzero(keep)
        v_design = v_design[np.ix_(idx, idx)]

    observed_pairs = [(c.rowvar, c.colvar) for c in cells]
    x1, x2, nr, nc = _build_design_matrix_vectorized(observed_pairs, unique_rows, unique_cols)
    p_vec = np.array([float(c.est) for c in cells], dtype=np.float64)

    with np.errstate(all="ignore"):
        cell_est_cov_srs = (np.diag(p_vec) - np.outer(p_vec, p_vec)) / n_obs
        x1_t = x1.T
        a_mat = (x1_t @ cell_est_cov_srs) @ x1
        b_mat = (x1_t @ cell_est_cov_srs) @ x2
        a_inv = _pinv(a_mat)
        x2_tilde = x2 - x1 @ (a_inv @ b_mat)
        c_mat = (x2_tilde.T @ cell_est_cov_srs) @ x2_tilde
        c_inv = _pinv(c_mat)
        delta_est = c_inv @ ((x2_tilde.T @ v_design) @ x2_tilde)

    est_df = (
        pl.DataFrame(
            {
                "row": pl.Series([c.rowvar for c in cells], dtype=pl.Utf8),
                "col": pl.Series([c.colvar for c in cells], dtype=pl.Utf8),
                "est": pl.Series(p_vec, dtype=pl.Float64),
            }
        )
        .with_columns(
            pl.col("est").sum().over("row").alias("row_margin"),
            pl.col("est").sum().over("col").alias("col_margin"),
        )
        .with_columns((pl.col("row_margin") * pl.col("col_margin")).alias("expected"))
    )
    chisq_p = float(n_obs) * float(
        est_df.select(((pl.col("est") - pl.col("expected")) ** 2 / pl.col("expected")).sum()).item()
    )
    # p log(p / e): NaN (0/0) counts 0, and so does an empty cell (p = 0), the
    # limit of p log p.
    log_term = (pl.col("est") / pl.col("expected")).log().fill_nan(0.0)
    lr_terms = pl.when(pl.col("est") == 0.0).then(0.0).otherwise(pl.col("est") * log_term)
    chisq_lr = 2.0 * float(n_obs) * float(est_df.select(lr_terms.sum()).item())

    n_strata, n_psus = _design_counts(stratum, psu)
    # A variable without levels (a table without rows) has no free cells either.
    df_base = int(max(nr - 1, 0) * max(nc - 1, 0))
    trace_delta = float(np.trace(delta_est)) if delta_est.size else 0.0

    if trace_delta > 1e-9:
        f_p = chisq_p / trace_delta
        f_lr = chisq_lr / trace_delta
        sum_sq_delta = float(np.trace(delta_est @ delta_est))
        df_num = trace_delta**2 / sum_sq_delta
        df_den = float(n_psus - n_strata) * df_num
    else:
        f_p = f_lr = df_num = df_den = 0.0

    return TableStats(
        pearson_unadj=_chi_square(chisq_p, df_base),
        pearson_adj=_f_dist(f_p, df_num, df_den),
        lr_unadj=_chi_square(chisq_lr, df_base),
        lr_adj=_f_dist(f_lr, df_num, df_den),
    )


# --------------------------------------------------------------------------- #
# Entry point
# --------------------------------------------------------------------------- #


def _key_array(series: pl.Series) -> np.ndarray:
    """Text keys as a NumPy array (fixed-width text when there are no nulls)."""
    arr = series.to_numpy()
    if series.null_count() == 0 and series.len() > 0:
        return arr.astype(str)
    return arr


def _tabulate(
    *,
    vars: pl.DataFrame,
    wgt: np.ndarray,
    stratum: np.ndarray | None,
    psu: np.ndarray,
    ssu: np.ndarray | None,
    fpc: Any = 1,
    alpha: float = 0.05,
) -> tuple[list[CellEst], TableStats | None]:
    """Cells (in level order) and, for a two-way table, the tests of independence."""
    varnames = list(vars.columns)
    is_two_way = len(varnames) == 2
    if is_two_way:
        y_name = varnames[0] + _KEY_SEP + varnames[1]
        key_series = (
            vars.lazy()
            .select(
                pl.concat_str(
                    [pl.col(varnames[0]).cast(pl.Utf8), pl.lit(_KEY_SEP), pl.col(varnames[1]).cast(pl.Utf8)]
                ).alias(y_name)
            )
            .collect()
            .to_series()
        )
    else:
        y_name = varnames[0]
        key_series = vars[varnames[0]].cast(pl.Utf8)
    y_keys = _key_array(key_series)

    common = dict(
        y=y_keys, y_name=y_name, wgt=wgt, stratum=stratum, psu=psu, ssu=ssu, fpc=fpc,
        as_factor=True, alpha=alpha,
    )
    tbl_est_prop, tbl_est_cov_prop = _estimate_taylor(param=PopParam.PROP, **common)
    cell_rows, order = _cells_in_level_order(tbl_est_prop, is_two_way)
    n_obs = vars.height
    tbl_stats = None

    if is_two_way:
        vars_str = vars.select([pl.col(c).cast(pl.Utf8) for c in varnames])
        cov = np.asarray(tbl_est_cov_prop, dtype=np.float64)
        if cov.shape == (len(order), len(order)) and order:
            idx = np.asarray(order, dtype=np.int64)
            cov = cov[np.ix_(idx, idx)]
        tbl_stats = _rao_scott_adjustments(
            cell_rows=cell_rows,
            tbl_est_cov_prop=cov,
            vars_str=vars_str,
            varnames=varnames,
            n_obs=n_obs,
            stratum=stratum,
            psu=psu,
        )

    if abs(float(np.sum(wgt)) - 1.0) > 1e-6:
        tbl_est_tot, _ = _estimate_taylor(param=PopParam.TOTAL, **common)
        cell_rows = _rows_from_est(tbl_est_tot, is_two_way)

    return cell_rows, tbl_stats
