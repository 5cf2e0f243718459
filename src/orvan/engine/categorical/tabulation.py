"""Tabulation engine: design-based one-way and two-way tables.

``_tabulate`` codes each table variable once (its distinct values are labelled
and put in level order, the rows get the code of their level), forms the cell
of every row as ``row_code * n_col + col_code`` and hands the codes to the
compiled Taylor kernel, which estimates the proportion of every cell (and,
when the weights do not sum to 1, its weighted total) with the covariance of
the proportions in one pass over the rows. For a two-way table the Pearson and
likelihood-ratio tests of independence follow, with their Rao-Scott
second-order corrections (``_rao_scott_adjustments``). No text key is built
per row, so a level may hold any text.

Level labels: numbers sort by value, interval labels such as ``(a, b]`` by
their bounds, other texts by their characters. A text column's levels are its
texts as they stand ('1.0', '01' and '1' are three levels, sorted by value and
then by their characters); a number column's values are written canonically
(1 and 1.0 are both '1').
"""

from __future__ import annotations

import dataclasses
import math
import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, cast, overload

import numpy as np
import polars as pl

from orvan import _native
from orvan.core.containers import ChiSquare, FDist
from orvan.core.types import CODE_DTYPE
from orvan.engine.categorical.levels import _int_text, _integer_text, _integer_value, _match_key
from orvan.engine.categorical.records import CellEst, DeferredTableStats, TableStats
from orvan.engine.distributions import chi2_sf, f_sf, t_ppf
from orvan.engine.estimation import scaled_sums
from orvan.engine.estimation.design_df import DesignDf, DfDecision, decide, weighted_rows
from orvan.engine.estimation.intervals import confidence_limits
from orvan.engine.estimation.replicate_totals import estimates_from_totals, weighted_totals
from orvan.engine.estimation.taylor import _design_kwargs, _domain_kernel, _text_labels
from orvan.engine.estimation.taylor_request import (
    LazyCov,
    TaylorDesign,
    _size_text,
    fits_memory,
    kernel_bytes,
    kernel_result,
    refuse_code_count,
    taylor_request,
)
from orvan.engine.estimation.undefined import refuse_without_weight
from orvan.engine.estimation.variance import KernelDesign, ReplicateRule, replicate_variance_parts
from orvan.engine.estimation.weight_facts import WeightFacts, described
from orvan.engine.label_codes import NATIVE_INTS, NUMBER_TEXT, group_codes, integer_levels
from orvan.errors.memory_errors import EstimatesMemoryError
from orvan.utils._columns import name_col, select_names
from orvan.utils.checks import memory_refusal
from orvan.utils.warn import warn_user

_KEY_SEP = "__by__"

# --------------------------------------------------------------------------- #
# Level labels and sort keys
# --------------------------------------------------------------------------- #

_NUMERIC_RE = NUMBER_TEXT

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
    return isinstance(v, (bool, int, float, np.bool_, np.integer, np.floating))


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


def _numsort_key(v: Any) -> tuple[Any, ...]:
    # integers compare exactly (with each other and with doubles)
    if isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_)):
        return (0, int(v), None)
    if _is_number(v):
        return (0, float(v), None)
    if isinstance(v, str):
        exact = _integer_value(v)
        if exact is not None:
            return (0, exact, None)
    if isinstance(v, str) and _NUMERIC_RE.fullmatch(v.strip()):
        return (0, float(v), None)
    iv = _intervalsort_key(v)
    if iv is not None:
        return (1, iv[0], iv[1])
    return (2, str(v), None)


@overload
def _norm_label(v: None) -> None: ...
@overload
def _norm_label(v: str | int | float) -> str: ...
@overload
def _norm_label(v: Any) -> str | None: ...
def _norm_label(v: Any) -> str | None:
    if v is None:
        return None
    if isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_)):
        return _int_text(v)
    if _is_number(v):
        return _number_text(float(v))
    if isinstance(v, str):
        s = v.strip()
        exact = _integer_text(s)
        if exact is not None:
            return exact
        if _NUMERIC_RE.fullmatch(s):
            try:
                return _number_text(float(s))
            except (ValueError, OverflowError):
                pass
    return str(v).strip()


# --------------------------------------------------------------------------- #
# Cells
# --------------------------------------------------------------------------- #


def _cells_in_level_order(est_results: list[Any], is_two_way: bool) -> tuple[list[CellEst], list[int]]:
    """Cells of the estimates in level order, and the estimate index of every cell.

    Numbers are labelled canonically (2.0 gives "2"); texts, and the parts of
    a two-way key, keep their own text (each distinct text is a level)."""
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
            # a number takes its canonical label; a text is its own label
            row = "" if level is None else (level if isinstance(level, str) else _norm_label(level))
        cells.append(
            CellEst(
                rowvar=row,
                colvar=col if is_two_way else "",
                est=float(p.est),
                se=float(p.se),
                cv=float(p.cv),
                lci=float(p.lci),
                uci=float(p.uci),
            )
        )
    # texts of one number ("01", "1") by their characters
    if is_two_way:
        order = sorted(
            range(len(cells)),
            key=lambda i: (
                _numsort_key(cells[i].rowvar),
                cells[i].rowvar,
                _numsort_key(cells[i].colvar),
                cells[i].colvar,
            ),
        )
    else:
        order = sorted(range(len(cells)), key=lambda i: (_numsort_key(cells[i].rowvar), cells[i].rowvar))
    return [cells[i] for i in order], order


def _rows_from_est(est_results: list[Any], is_two_way: bool) -> list[CellEst]:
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
    except Exception:  # noqa: BLE001 - values Polars cannot hold in one column are kept as text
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


def _chi_square(value: Any, df: Any) -> ChiSquare:
    return ChiSquare(df=df, value=float(value), p_value=chi2_sf(value, df))


def _f_dist(value: Any, df_num: Any, df_den: Any) -> FDist:
    return FDist(
        df_num=float(df_num),
        df_den=float(df_den),
        value=float(value),
        p_value=f_sf(value, df_num, df_den),
    )


def _rao_scott_adjustments(
    cell_rows: list[CellEst],
    tbl_est_cov_prop: np.ndarray,
    vars_str: pl.DataFrame | None,
    varnames: list[str],
    n_obs: int,
    stratum: Any,
    psu: Any,
    *,
    row_levels: list[str] | None = None,
    col_levels: list[str] | None = None,
    design_counts: tuple[int, int] | None = None,
    design_df: float | None = None,
    deferred: bool = False,
    notes: dict[str, Any] | None = None,
) -> TableStats | DeferredTableStats:
    """Pearson and likelihood-ratio tests of independence, unadjusted and with
    the second-order Rao-Scott correction in F form.

    The levels come from ``vars_str`` (the table variables as text) unless
    ``row_levels`` and ``col_levels`` give them; the strata and PSUs are
    counted from ``stratum`` and ``psu`` unless ``design_counts`` gives the
    pair (strata, PSUs). The design degrees of freedom are PSUs minus strata
    unless ``design_df`` gives them (a replicate design's).

    Everything runs over the full grid of row and column levels: a combination
    that never occurs has the proportion 0 and no variance, and adds its
    expected share to Pearson's sum (nothing to the likelihood ratio). A cell
    whose expected share is 0 adds nothing to either. The design-effect matrix
    is R's (``svychisq``): the interaction contrasts orthogonal to the main
    effects, weighted by the inverse proportions of the grid (0 for an empty
    cell), so that an empty cell leaves the test one of independence. Both
    corrected statistics use it.

    Where the trace of the design-effect matrix is 0 or NaN (no variance
    between PSUs to read: one PSU of weight, or every row in a stratum that
    is its whole population) the corrected statistics, their degrees of
    freedom and p-values are NaN, never 0; ``notes`` (when given) receives
    "untested" True.

    With ``deferred`` the p-values wait for the tests' first reading (see
    `DeferredTableStats`): a first table in a process then loads no SciPy.
    """
    if row_levels is None or col_levels is None:
        if vars_str is None:
            raise ValueError("The table's levels need either the variables as text or both level lists.")
        rname, cname = varnames[0], varnames[1]
        unique_df = select_names(vars_str, [rname, cname]).unique().sort([name_col(rname), name_col(cname)])

        def levels(raw: list[Any]) -> list[str]:
            labels = {_norm_label(v) for v in raw if v is not None}
            return sorted(sorted(labels), key=_numsort_key)

        row_levels = levels(unique_df[rname].to_list())
        col_levels = levels(unique_df[cname].to_list())
    unique_rows, unique_cols = list(row_levels), list(col_levels)
    nr, nc = len(unique_rows), len(unique_cols)
    _check_table_memory(varnames, nr, nc, _test_bytes(nr, nc))

    # The full grid of cells, row level outer: a combination that never occurs
    # holds the proportion 0 and no variance. A cell whose labels are not
    # levels has no place on the grid and is left out.
    r_pos = {lev: i for i, lev in enumerate(unique_rows)}
    c_pos = {lev: i for i, lev in enumerate(unique_cols)}
    v_obs = np.asarray(tbl_est_cov_prop, dtype=np.float64)
    at: list[int] = []
    src: list[int] = []
    for j, c in enumerate(cell_rows):
        ri, ci = r_pos.get(c.rowvar), c_pos.get(c.colvar)
        if ri is not None and ci is not None:
            at.append(ri * nc + ci)
            src.append(j)
    m = nr * nc
    p_grid = np.zeros(m, dtype=np.float64)
    np.add.at(p_grid, at, [float(cell_rows[j].est) for j in src])
    v_grid = np.zeros((m, m), dtype=np.float64)
    if src:
        sel = np.asarray(src, dtype=np.int64)
        pos = np.asarray(at, dtype=np.int64)
        np.add.at(v_grid, (pos[:, None], pos[None, :]), v_obs[np.ix_(sel, sel)])

    # The design-effect matrix of the test of independence: the interaction
    # columns made orthogonal to the main effects (plain inner product), the
    # weights of a simple random sample diag(1/p) (0 where p = 0), and
    # delta = (C' D^-1 C / n)^-1 (C' D^-1 V D^-1 C).
    grid_pairs = [(r, c) for r in unique_rows for c in unique_cols]
    x1, x2, _, _ = _build_design_matrix_vectorized(grid_pairs, unique_rows, unique_cols)
    with np.errstate(all="ignore"):
        if x2.shape[1]:
            coef, *_ = np.linalg.lstsq(x1, x2, rcond=None)
            c_mat = x2 - x1 @ coef
        else:
            c_mat = x2
        inv_p = np.where(p_grid > 0.0, 1.0 / np.where(p_grid > 0.0, p_grid, 1.0), 0.0)
        dc = inv_p[:, None] * c_mat
        denom = (c_mat.T @ dc) / float(n_obs) if n_obs else np.zeros((c_mat.shape[1],) * 2)
        numr = dc.T @ v_grid @ dc
        delta_est = _pinv(denom) @ numr

    grid = p_grid.reshape(nr, nc)
    expected = np.outer(grid.sum(axis=1), grid.sum(axis=0))
    with np.errstate(all="ignore"):
        live = expected != 0.0
        chisq_p = float(n_obs) * float(np.sum(((grid - expected) ** 2)[live] / expected[live]))
        # p log(p / e): an empty cell (p = 0) counts 0, the limit of p log p.
        lr_live = live & (grid != 0.0)
        chisq_lr = 2.0 * float(n_obs) * float(np.sum(grid[lr_live] * np.log(grid[lr_live] / expected[lr_live])))

    if design_df is None:
        n_strata, n_psus = design_counts if design_counts is not None else _design_counts(stratum, psu)
        design_df = float(n_psus - n_strata)
    # A variable without levels (a table without rows) has no free cells either.
    df_base = int(max(nr - 1, 0) * max(nc - 1, 0))
    trace_delta = float(np.trace(delta_est)) if delta_est.size else 0.0

    if trace_delta > 1e-9:
        f_p = chisq_p / trace_delta
        f_lr = chisq_lr / trace_delta
        sum_sq_delta = float(np.trace(delta_est @ delta_est))
        df_num = trace_delta**2 / sum_sq_delta
        df_den = float(design_df) * df_num
    else:
        # 0 / 0: no design effect to correct by, so no corrected test
        f_p = f_lr = df_num = df_den = math.nan
        if notes is not None and df_base:
            notes["untested"] = True

    def tests() -> TableStats:
        return TableStats(
            pearson_unadj=_chi_square(chisq_p, df_base),
            pearson_adj=_f_dist(f_p, df_num, df_den),
            lr_unadj=_chi_square(chisq_lr, df_base),
            lr_adj=_f_dist(f_lr, df_num, df_den),
        )

    return DeferredTableStats(tests) if deferred else tests()


# --------------------------------------------------------------------------- #
# Memory of a table
# --------------------------------------------------------------------------- #


def _test_bytes(nr: int, nc: int) -> int:
    """Peak bytes of the tests of independence of an ``nr`` x ``nc`` table.

    Over the grid of m = nr * nc cells and q = (nr - 1)(nc - 1) interaction
    contrasts, doubles: the grid's covariance (m x m); the interaction
    columns, their part orthogonal to the main effects and that part
    weighted (three m x q); the two sides of the design-effect matrix and, while
    the first is inverted, about four more q x q; the main-effect columns of
    every cell (m x (nr + nc), twice).
    """
    m = nr * nc
    q = max(nr - 1, 0) * max(nc - 1, 0)
    return 8 * (m * m + 3 * m * q + 6 * q * q + 2 * m * (nr + nc))


def _kernel_bytes(k: int, *, units: int, strata: int, replicates: int | None) -> int:
    """Peak bytes of the estimates of ``k`` cells and their covariance.

    Doubles: the covariance (k x k) with its between-PSU part formed beside
    it: when PSUs are named, the PSUs' centred totals (``units`` x k, twice
    with strata); when the rows act as PSUs, what the kernel's rows road
    holds (`kernel_bytes`: a few doubles per stratum and cell). On the
    replicate road (``replicates`` weights): the covariance, its copy, and
    the replicate totals and estimates (k per replicate, four times).
    """
    if replicates is not None:
        return 8 * (2 * k * k + 4 * replicates * k)
    if units:
        return 8 * (2 * k * k + (2 if strata else 1) * units * k)
    return 8 * k * k + kernel_bytes("share", domains=1, categories=k, units=0, strata=strata, psus=False)


def _check_table_memory(varnames: list[str], nr: int, nc: int, need: int) -> None:
    """Refuse a table whose matrices need more than the machine's memory
    (``need`` bytes), before they are made, naming its shape."""
    fits, mem = fits_memory(need)
    if fits:
        return
    names = " x ".join(repr(v) for v in varnames)
    two_way = len(varnames) == 2
    shape = f"{nr:,} x {nc:,} levels ({nr * nc:,} cells)" if two_way else f"{nr:,} levels"
    what = "the covariance of its cells and its tests of independence" if two_way else "the covariance of its cells"
    raise EstimatesMemoryError(
        title="Table too large for memory",
        detail=(
            f"The table of {names} has {shape}: {what} would need about {_size_text(need)}, "
            f"more than the {_size_text(mem)} of memory this process has left."
        ),
        code="TABLE_TOO_LARGE",
        where="Categorical.tabulate",
        got=shape,
        expected=f"a table whose matrices fit in {_size_text(mem)}",
        hint=(
            "Tabulate a variable with fewer levels: recode or collapse its levels "
            "(for example group rare or id-like values into a few classes)."
        ),
        extra={"row_levels": nr, "col_levels": nc, "cells": nr * nc, "bytes_needed": need, "bytes_available": mem},
    )


# --------------------------------------------------------------------------- #
# Entry point
# --------------------------------------------------------------------------- #


def _raw_codes(series: pl.Series) -> tuple[np.ndarray, list[Any]]:
    """Codes of the distinct values of a column and the value of each code (a null last).

    Integer columns go through one native pass with a lookup table (int32
    codes in ascending order of value); other columns through ``group_codes``.
    """
    if series.dtype in NATIVE_INTS:
        return integer_levels(series)
    return group_codes(series, ordered=False)


def _variable_codes(
    series: pl.Series,
    *,
    two_way: bool,
    distinct: dict[str, list[Any]] | None = None,
    raw_keys: tuple[Any, ...] | None = None,
) -> tuple[np.ndarray, np.ndarray, list[str], int]:
    """Level codes of a table variable: (raw code per row, level code per raw code,
    labels in level order, rows with a null).

    The distinct values are coded once (no text is built per row); each gets
    the label of its text form (the frame library's cast to text), the same
    in one-way and two-way tables. Values with one label share a level. A
    null has no level: its rows get the code -1. Raw codes are int32 or
    int64. ``raw_keys`` is the column's raw coding as ``raw_category_keys``
    gives it (no nulls), when the caller holds it. ``distinct`` receives the
    distinct values of the column under its name when the coding lists them
    (integer, text, float and boolean columns).
    """
    if raw_keys is not None:
        keys, n_keys, values, index = raw_keys
        if distinct is not None and _sorts_as_values(series.dtype):
            distinct[series.name] = list(values)
        level_lut, labels = _level_map(series.dtype, list(values), two_way=two_way)
        lut = np.zeros(max(int(n_keys), 1), dtype=np.int64)
        if len(values):
            lut[index if index is not None else np.arange(len(values))] = level_lut
        return keys, lut, labels, 0
    codes, raw = _raw_codes(series)
    has_null = bool(raw) and raw[-1] is None
    values = raw[:-1] if has_null else raw
    if distinct is not None and series.dtype in NATIVE_INTS:
        distinct[series.name] = list(values)
    lut, labels = _level_map(series.dtype, values, two_way=two_way)
    if has_null:
        lut = np.append(lut, np.int64(-1))
    n_null = int(series.null_count()) if has_null else 0
    return np.ascontiguousarray(codes), lut, labels, n_null


def _sorts_as_values(dtype: Any) -> bool:
    """Whether Python sorts the values of a column of this type as the frame library does."""
    return dtype in NATIVE_INTS or dtype in (pl.String, pl.Float32, pl.Float64, pl.Boolean)


def _level_label(text: str) -> str:
    """The label of a level written as ``text``: integers by their exact
    digits ("01", "1.0" and "1" give "1"), other numbers canonically ("1e3"
    gives "1000", "2.50" gives "2.5"), other texts without their surrounding
    blanks. One label per table level, in one-way and two-way tables alike."""
    label = _match_key(text)
    return "" if label is None else label


def _is_text_dtype(dtype: Any) -> bool:
    """Whether a column of this type holds texts: each distinct text is a level of its own."""
    return dtype == pl.String or dtype == pl.Categorical or isinstance(dtype, pl.Enum)


def _level_map(dtype: Any, values: list[Any], *, two_way: bool) -> tuple[np.ndarray, list[str]]:  # noqa: ARG001 - callers name it; both table shapes code levels alike
    """(level of each distinct value, labels in level order) of non-null values of a column type.

    A text column's levels are its texts as they stand ("01", "1" and "1.0",
    or "a" and " a", are distinct levels, each labelled by its own text);
    other columns' values are labelled by their text form (`_level_label`), so
    that 1 and 1.0 are one level "1"."""
    if dtype == pl.String or not values:
        texts = list(values)
    else:
        texts = pl.Series(values, dtype=dtype).cast(pl.String).to_list()
    labels_of = list(texts) if _is_text_dtype(dtype) else [_level_label(t) for t in texts]
    labels = sorted(sorted(set(labels_of)), key=_numsort_key)
    pos = {lab: i for i, lab in enumerate(labels)}
    return np.array([pos[lab] for lab in labels_of], dtype=np.int64), labels


# integer column types whose every value an int32 holds
_INT32_TYPES = (pl.Int8, pl.Int16, pl.Int32, pl.UInt8, pl.UInt16)


def _int_pair_cells(rs: pl.Series, cs: pl.Series) -> tuple[Any, ...] | None:
    """Two integer columns without nulls coded in one threaded native pass (two at most):
    (kernel key per row, the keys that occur in ascending order of the
    (row, column) values, the row value and the column value of each of them,
    the number of possible keys); None when it does not apply (other types,
    nulls, value ranges too wide for a lookup table)."""
    if rs.dtype not in NATIVE_INTS or cs.dtype not in NATIVE_INTS or rs.null_count() or cs.null_count():
        return None
    if pl.UInt64 in (rs.dtype, cs.dtype):
        return None
    # columns whose values all fit in int32 are read as int32 (a narrower one
    # copied once), others as int64
    dt = np.int32 if rs.dtype in _INT32_TYPES and cs.dtype in _INT32_TYPES else np.int64
    a = np.ascontiguousarray(rs.to_numpy(), dtype=dt)
    b = np.ascontiguousarray(cs.to_numpy(), dtype=dt)
    # at most as many possible keys as rows (or 65 536): the key map stays
    # small beside the rows
    res = _native.pair_cells(a, b, max(1 << 16, a.shape[0]))
    if res is None:
        return None
    keys, flags, a_lo, b_lo, width = res
    present = np.flatnonzero(flags)
    row_of = (present // width).astype(np.int64) + np.int64(a_lo)
    col_of = (present % width).astype(np.int64) + np.int64(b_lo)
    return keys, present, row_of, col_of, int(flags.shape[0])


def _cell_keys(
    row_raw: np.ndarray, row_lut: np.ndarray, col_raw: np.ndarray, col_lut: np.ndarray, nc: int
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The kernel's keys of a two-way table: (raw key per row, cell of each raw
    key, occurring cells as ``row_level * nc + col_level`` in level order).

    A row's raw key is ``row_raw * n_col_raw + col_raw`` (one native pass into
    int32 keys when both codes are int32); the levels enter through the small map of raw keys
    to cells, not per row.
    """
    nrr, ncr = int(row_lut.shape[0]), int(col_lut.shape[0])
    keys: np.ndarray
    if row_raw.dtype == CODE_DTYPE and col_raw.dtype == CODE_DTYPE and nrr * ncr <= np.iinfo(CODE_DTYPE).max:
        keys, counts = _native.pair_keys(row_raw, nrr, col_raw, ncr)
    else:
        n = int(row_raw.shape[0])
        fused = None
        if n:
            # keys over the pairs' ranges in one or two threaded native passes,
            # on the codes as they are when both are int32 (no wider copies)
            dt = CODE_DTYPE if row_raw.dtype == col_raw.dtype == CODE_DTYPE else np.int64
            fused = _native.pair_cells(
                np.ascontiguousarray(row_raw, dtype=dt),
                np.ascontiguousarray(col_raw, dtype=dt),
                max(1 << 16, n),
            )
        if fused is not None:
            keys, flags, a_lo, b_lo, width = fused
            span = np.arange(flags.shape[0], dtype=np.int64)
            level_cell = row_lut[span // width + a_lo] * nc + col_lut[span % width + b_lo]
            occurring = np.unique(level_cell[flags > 0])
            cat_map = np.zeros(max(int(flags.shape[0]), 1), dtype=CODE_DTYPE)
            if occurring.size:
                cat_map[: flags.shape[0]] = np.clip(np.searchsorted(occurring, level_cell), 0, occurring.size - 1)
            return keys, cat_map, occurring
        keys = row_raw.astype(np.int64) * ncr + col_raw
        counts = np.bincount(keys, minlength=nrr * ncr)
    level_cell = (row_lut[:, None] * nc + col_lut[None, :]).reshape(-1)
    occurring = np.unique(level_cell[counts > 0])
    cat_map = np.zeros(max(nrr * ncr, 1), dtype=CODE_DTYPE)
    if occurring.size:
        cat_map[: nrr * ncr] = np.clip(np.searchsorted(occurring, level_cell), 0, occurring.size - 1)
    return np.ascontiguousarray(keys), cat_map, occurring


def _design_codes_from_labels(n: int, stratum: Any, psu: Any, ssu: Any, fpc: Any) -> dict[str, Any]:
    """Kernel codes and correction factors of a design given as label arrays."""
    stratum = _text_labels(np.asarray(stratum)) if stratum is not None else None
    psu = _text_labels(np.asarray(psu)) if psu is not None else None
    ssu = _text_labels(np.asarray(ssu)) if ssu is not None else None
    return _design_kwargs(n=n, stratum=stratum, psu=psu, ssu=ssu, fpc=fpc, fpc_stage2=1, name="y")


@dataclass
class _TableRun:
    """The kernel calls of a table's cells (shares, then counts where asked)
    over one design, and the one decision of their degrees of freedom, the
    floor and the one-PSU rule (`decide`), made on the first call.

    ``kept`` (one bool per row of the design) gives the rows the table reads
    where some were left out for missing values: they read as every
    estimate reads them, the others staying in the design. A replicate
    design (``replicate``) reads its replicate covariance and df instead."""

    n_obs: int
    w: np.ndarray
    keys: Any
    cat_map: Any
    k: int
    design: dict[str, Any] | None
    kept: np.ndarray | None
    replicate: ReplicateCells | None
    decision: DfDecision | None = None
    ses: np.ndarray | None = None
    facts: WeightFacts | None = None  # the facts of ``w``, where it is the sample's weights
    # with ``kept``: the degrees of freedom of the rows kept of non-zero
    # weight, counted by the caller where ``w`` and ``keys`` hold one entry
    # per row of the design (None: they hold the rows kept)
    counted: DesignDf | None = None

    def __call__(self, kind: str) -> tuple[np.ndarray, np.ndarray, int]:
        """The cells' estimates, their covariance and the df they read."""
        self.ses = None
        if not self.n_obs or not self.k:
            return np.zeros(0), np.zeros((0, 0)), 0 if self.replicate is None else self.replicate.df
        if self.replicate is not None:
            est, cov, df, self.ses = _replicate_cell_covariance(
                kind, self.w, self.keys, self.cat_map, self.k, self.replicate
            )
            return est, cov, df
        r = self._kernel(kind) if self.kept is None else self._kept_kernel(kind)
        k = self.k
        self.ses = r.cov.se()[:k] if isinstance(r.cov, LazyCov) and r.cov.scaled else None
        return (
            np.asarray(r.est, dtype=np.float64).reshape(-1)[:k],
            np.asarray(r.cov, dtype=np.float64)[:k, :k],
            int(r.df),
        )

    def _kernel(self, kind: str) -> Any:
        """Every row read: the kernel's one pass, its counts the decision's
        where every row weighs (rows of weight 0 add no PSU)."""
        design = cast(dict[str, Any], self.design)
        r = _domain_kernel(
            kind,
            self.w,
            cat=self.keys,
            n_cat=self.k,
            cat_map=self.cat_map,
            whole_sample=True,
            want_cov=True,
            want_srs=False,
            **design,
        )
        if self.decision is None:
            counted = None
            if weighted_rows(self.w, facts=self.facts) is None:
                counted = DesignDf(int(r.df), int(r.n_psus), max(int(r.n_strata), 1))
            self.decision = decide(TaylorDesign.from_codes(self.n_obs, design), self.w, counted=counted)
        count = self.decision.counted.count
        return r if int(r.df) == count else dataclasses.replace(r, df=count)

    def _kept_kernel(self, kind: str) -> Any:
        """The rows kept, read as every estimate reads them (the others stay in the design)."""
        kept = cast(np.ndarray, self.kept)
        taylor_design = TaylorDesign.from_codes(kept.shape[0], cast(dict[str, Any], self.design))
        with memory_refusal(param="drop_nulls", value=True, what=f"a table over {kept.shape[0]:,} rows"):
            per_row = self.counted is not None
            if self.decision is None:
                self.decision = decide(taylor_design, self.w, kept, counted=self.counted)
            req = taylor_request(
                kind,
                self.w,
                taylor_design,
                cat=self.keys,
                cat_map=self.cat_map,
                n_cat=self.k,
                kept=kept,
                kept_df=self.decision.counted.count,
                floats_per_row=per_row,
                codes_per_row=per_row,
            )
            return kernel_result(req)


def _cells(
    kind: str,
    est: np.ndarray,
    cov: np.ndarray,
    t_q: float,
    labels: list[tuple[str, str]],
    ses: np.ndarray | None = None,
    *,
    no_limits: bool = False,
) -> list[CellEst]:
    """One `CellEst` per estimate; proportions get logit limits, totals symmetric ones.
    ``ses``, when given, are the standard errors as the kernel's scaled sums give them.
    With ``no_limits`` (every row of weight in one PSU) the limits are NaN."""
    var = scaled_sums.nonnegative(np.diag(cov)) if cov.size else np.zeros(0)
    if ses is None:
        ses = np.sqrt(var)
    out: list[CellEst] = []
    for (row, col), e, se in zip(labels, est.tolist(), ses.tolist()):
        lci, uci = confidence_limits(e, se, t_q, logit=kind == "share")
        if no_limits:
            lci = uci = math.nan
        cv = se / e if e != 0 else float("inf")
        out.append(CellEst(rowvar=row, colvar=col, est=float(e), se=se, cv=cv, lci=float(lci), uci=float(uci)))
    return out


@dataclass(frozen=True)
class ReplicateCells:
    """The replicate weights of a table's rows and the design whose replicate
    rule makes their estimates a variance.

    ``columns`` holds one float64 array per replicate of ``design.replicate``
    (in the rule's order, one weight per row of the table); the rule gives
    the method, coefficients, centring and degrees of freedom.
    """

    columns: Sequence[np.ndarray]
    design: KernelDesign

    @property
    def df(self) -> int:
        rule = self.design.replicate
        if rule is None:  # made only for a design with replicate weights
            raise AssertionError("replicate cells of a design without replicate weights")
        return rule.df


def _replicate_cell_covariance(
    kind: str, w: np.ndarray, keys: np.ndarray, cat_map: np.ndarray, n_cells: int, rep: ReplicateCells
) -> tuple[np.ndarray, np.ndarray, int, np.ndarray]:
    """The cells' estimates (``kind`` "share": proportions; "count": weighted
    totals), their replicate covariance, its df and the standard errors (read
    from scaled deviations where a variance lies beyond the doubles' range),
    from the variance step of the design, as the replicate road of the
    estimation requests gives them. The cell (0 .. n_cells - 1) of a row is
    ``cat_map`` at its key."""
    refuse_code_count(n_cells, "table cells")
    # the map is narrowed (one entry per key), so the rows' cells are made as codes at once
    cells = cat_map.astype(CODE_DTYPE)[keys]
    totals = weighted_totals([w, *rep.columns], category=cells, n_categories=n_cells)
    est, exp = estimates_from_totals("prop" if kind == "share" else "total", totals)
    theta_hat, theta_reps = est[0, :, 0], est[0, :, 1:]
    rule = cast(ReplicateRule, rep.design.replicate)
    exps = exp or None
    matrix, e = replicate_variance_parts(rule, theta_hat, theta_reps, exps)
    estimates = scaled_sums.values(np.asarray(theta_hat, dtype=np.float64), exps)
    return estimates, scaled_sums.covariance(matrix, e), rule.df, scaled_sums.standard_errors(np.diag(matrix).copy(), e)


@dataclass(frozen=True)
class TableCells:
    """The cells of a table's rows, as the kernel reads them.

    ``keys`` holds one key per row (int64), ``cat_map`` the cell of each key,
    ``occurring`` the cells that occur as ``row_level * n_col + col_level`` in
    level order, ``row_levels`` and ``col_levels`` the labels of the levels
    (``[""]`` as the column levels of a one-way table), ``distinct`` the
    distinct values of each variable whose coding found them, keyed by name.
    It depends on the table variables alone: a caller may keep it while the
    rows stay.
    """

    keys: np.ndarray
    cat_map: np.ndarray
    occurring: np.ndarray
    row_levels: list[str]
    col_levels: list[str]
    distinct: dict[str, list[Any]]


def _table_cells(
    vars: pl.DataFrame,
    *,
    pair_cells: tuple[Any, ...] | None = None,
    raw_keys: dict[str, tuple[Any, ...]] | None = None,
) -> TableCells:
    """The cells of the rows of ``vars`` (one or two table variables without
    nulls). ``pair_cells`` is what ``_int_pair_cells`` gives for two
    variables (an empty tuple: it does not apply); ``raw_keys`` holds, per
    variable, its raw coding as ``raw_category_keys`` gives it (the one the
    sample's proportions read), when the caller has it."""
    varnames = list(vars.columns)
    is_two_way = len(varnames) == 2
    n_obs = vars.height
    distinct: dict[str, list[Any]] = {}
    raw = raw_keys or {}
    # The cells are the combinations that occur, in level order (row, then
    # column); the kernel reads each row's key and maps it to its cell.
    fused = None
    if is_two_way and n_obs:
        if pair_cells is None:
            fused = _int_pair_cells(vars.get_column(varnames[0]), vars.get_column(varnames[1]))
        else:
            fused = pair_cells or None
    if fused is not None:
        # two integer columns: the rows' keys in one or two passes, the levels from
        # the distinct values, the keys' cells from a small map
        keys, present, row_of, col_of, n_keys = fused
        row_vals = np.unique(row_of)
        col_vals = np.unique(col_of)
        row_lut, row_levels = _level_map(vars.schema[varnames[0]], row_vals.tolist(), two_way=True)
        col_lut, col_levels = _level_map(vars.schema[varnames[1]], col_vals.tolist(), two_way=True)
        if distinct is not None:
            distinct[varnames[0]] = row_vals.tolist()
            distinct[varnames[1]] = col_vals.tolist()
        nr, nc = len(row_levels), len(col_levels)
        _check_table_memory(varnames, nr, nc, _test_bytes(nr, nc))
        level_cell = row_lut[np.searchsorted(row_vals, row_of)] * nc + col_lut[np.searchsorted(col_vals, col_of)]
        occurring = np.unique(level_cell)
        # keys that no row has map to cell 0: the kernel never reads them
        cat_map = np.zeros(max(int(n_keys), 1), dtype=np.int64)
        cat_map[present] = np.searchsorted(occurring, level_cell)
    else:
        row_raw, row_lut, row_levels, row_nulls = _variable_codes(
            vars.get_column(varnames[0]), two_way=is_two_way, distinct=distinct, raw_keys=raw.get(varnames[0])
        )
        col_nulls = 0
        if is_two_way:
            col_raw, col_lut, col_levels, col_nulls = _variable_codes(
                vars.get_column(varnames[1]), two_way=True, distinct=distinct, raw_keys=raw.get(varnames[1])
            )
        else:
            col_levels = [""]
        if row_nulls or col_nulls:
            raise ValueError(f"Missing values found in {varnames}: tables are made from rows without them.")
        nr, nc = len(row_levels), len(col_levels)
        if is_two_way:
            # the tests' matrices over the grid, and the map of the raw keys
            # (five int64 per pair of raw codes at most)
            raw_pairs = int(row_lut.shape[0]) * int(col_lut.shape[0])
            _check_table_memory(varnames, nr, nc, _test_bytes(nr, nc) + 40 * raw_pairs)
            keys, cat_map, occurring = _cell_keys(row_raw, row_lut, col_raw, col_lut, nc)
        else:
            # every level occurs; the raw codes are the keys
            keys = row_raw
            occurring = np.arange(nr)
            cat_map = row_lut if row_lut.size else np.zeros(1, dtype=np.int64)

    # the kernel reads int32 keys: other keys are narrowed once, here (a key
    # indexes cat_map, so it fits)
    keys = np.ascontiguousarray(keys)
    if keys.dtype != CODE_DTYPE and cat_map.size <= np.iinfo(CODE_DTYPE).max:
        keys = keys.astype(CODE_DTYPE)
    return TableCells(
        keys=keys,
        cat_map=np.ascontiguousarray(cat_map, dtype=CODE_DTYPE),
        occurring=np.asarray(occurring, dtype=np.int64),
        row_levels=list(row_levels),
        col_levels=list(col_levels),
        distinct=distinct,
    )


@dataclass(frozen=True)
class TableCodes:
    """The coding of one or two table variables over every row, whatever
    rows a table keeps (see `kept_table_cells`): per variable its name, type,
    raw code per row (int32) and the value of each raw code (a null last);
    for two variables the key of every row's pair of raw codes (int32,
    ``row code * n_col_codes + col code``). It depends on the variables
    alone: a caller may keep it while the rows stay."""

    names: list[str]
    dtypes: list[Any]
    codes: list[np.ndarray]
    raw: list[list[Any]]
    pair_keys: np.ndarray | None


def table_codes(vars: pl.DataFrame) -> TableCodes | None:
    """`TableCodes` of the variables of ``vars`` (nulls allowed); None for
    variables whose values are not listed as they sort (other than integer,
    text and boolean columns), or whose pairs of codes the keys cannot
    number. Each variable is coded in one pass, the pairs in one more."""
    names = list(vars.columns)
    dtypes = [vars.schema[c] for c in names]
    if not all(t in NATIVE_INTS or t in (pl.String, pl.Boolean) for t in dtypes):
        return None
    codes, raws = [], []
    for name in names:
        c, raw = _raw_codes(vars.get_column(name))
        codes.append(np.ascontiguousarray(c, dtype=CODE_DTYPE))
        raws.append(list(raw))
    keys = None
    if len(names) == 2:
        nrr, ncr = max(len(raws[0]), 1), max(len(raws[1]), 1)
        if nrr * ncr > np.iinfo(CODE_DTYPE).max:
            return None
        keys, _ = _native.pair_keys(codes[0], nrr, codes[1], ncr)
        keys = np.ascontiguousarray(keys)
    for a in codes + ([keys] if keys is not None else []):
        a.flags.writeable = False
    return TableCodes(names=names, dtypes=dtypes, codes=codes, raw=raws, pair_keys=keys)


def table_keys(coded: TableCodes) -> tuple[np.ndarray, int]:
    """The key of every row the kernel reads (the raw code of a one-way
    table's variable, a two-way table's pair key) and the number of keys."""
    sizes = [max(len(r), 1) for r in coded.raw]
    if coded.pair_keys is not None:
        return coded.pair_keys, sizes[0] * sizes[1]
    return coded.codes[0], sizes[0]


def kept_table_cells(coded: TableCodes, counts: np.ndarray) -> TableCells:
    """The cells of the rows kept, from the coding of every row
    (`table_codes`) and the rows kept of each key (``counts``, per key of
    `table_keys`), as `_table_cells` gives them for those rows alone: the
    same levels, labels, cells and distinct values, with a key for every row
    (those of the rows left out in range, and unread)."""
    varnames = coded.names
    is_two_way = len(varnames) == 2
    sizes = [max(len(r), 1) for r in coded.raw]
    pair_keys = coded.pair_keys
    if is_two_way:
        grid = counts.reshape(sizes[0], sizes[1])
        held_of = [grid.sum(axis=1) > 0, grid.sum(axis=0) > 0]
    else:
        held_of = [counts > 0]
    luts, labels_of, distinct = [], [], {}
    for name, dtype, raw, held in zip(varnames, coded.dtypes, coded.raw, held_of):
        values = [raw[i] for i in np.flatnonzero(held).tolist()]
        held_lut, labels = _level_map(dtype, values, two_way=is_two_way)
        lut = np.zeros(held.shape[0], dtype=np.int64)
        lut[held] = held_lut
        luts.append(lut)
        labels_of.append(labels)
        distinct[name] = values
    row_levels = labels_of[0]
    if not is_two_way:
        return TableCells(
            keys=coded.codes[0],
            cat_map=np.ascontiguousarray(luts[0], dtype=CODE_DTYPE),
            occurring=np.arange(len(row_levels), dtype=np.int64),
            row_levels=list(row_levels),
            col_levels=[""],
            distinct=distinct,
        )
    col_levels = labels_of[1]
    nr, nc = len(row_levels), len(col_levels)
    _check_table_memory(varnames, nr, nc, _test_bytes(nr, nc) + 40 * sizes[0] * sizes[1])
    level_cell = (luts[0][:, None] * nc + luts[1][None, :]).reshape(-1)
    occurring = np.unique(level_cell[counts > 0])
    cat_map = np.zeros(level_cell.shape[0], dtype=CODE_DTYPE)
    if occurring.size:
        cat_map[:] = np.clip(np.searchsorted(occurring, level_cell), 0, occurring.size - 1)
    assert pair_keys is not None
    return TableCells(
        keys=pair_keys,
        cat_map=cat_map,
        occurring=np.asarray(occurring, dtype=np.int64),
        row_levels=list(row_levels),
        col_levels=list(col_levels),
        distinct=distinct,
    )


def _levels_of_weight(
    varnames: list[str], est: np.ndarray, occurring: np.ndarray, row_levels: list[Any], col_levels: list[Any]
) -> tuple[list[Any], list[Any]]:
    """The row and column levels of a two-way table that hold weight (their
    cells' shares ``est``, at the grid positions ``occurring``, do not all
    read 0); one warning names the levels whose rows all weigh 0."""
    nr, nc = len(row_levels), len(col_levels)
    if est.size != occurring.size:  # no cells estimated (no rows)
        return list(row_levels), list(col_levels)
    held = np.zeros(nr * nc, dtype=bool)
    held[occurring[est != 0.0]] = True
    grid = held.reshape(nr, nc)
    rows_held, cols_held = grid.any(axis=1), grid.any(axis=0)
    present = np.zeros(nr * nc, dtype=bool)
    present[occurring] = True
    seen = present.reshape(nr, nc)
    lacking = [f"{varnames[0]}={lev!r}" for lev, h, s in zip(row_levels, rows_held, seen.any(axis=1)) if s and not h]
    lacking += [f"{varnames[1]}={lev!r}" for lev, h, s in zip(col_levels, cols_held, seen.any(axis=0)) if s and not h]
    if not lacking:
        return list(row_levels), list(col_levels)
    warn_user(
        "Left out of the tests of independence, their rows all weighing 0: "
        + ", ".join(lacking)
        + ". Their cells are shown with estimate 0.",
        RuntimeWarning,
    )
    return (
        [lev for lev, h in zip(row_levels, rows_held) if h],
        [lev for lev, h in zip(col_levels, cols_held) if h],
    )


def _rows_of_weight(w: np.ndarray, facts: WeightFacts | None) -> int:
    """The rows of non-zero weight ``w`` (known from ``facts``, the facts of ``w``, where given)."""
    if facts is not None:
        return int(w.shape[0]) - facts.zero
    return int(w.shape[0]) if weighted_rows(w) is None else int(np.count_nonzero(w))


def _weight_sum(w: np.ndarray, w_sum: float | None) -> float:
    """The sum of the table's weights (``w_sum`` when the caller knows it);
    rows that all weigh 0 are refused (no share of nothing)."""
    if w_sum is None:
        with np.errstate(over="ignore"):  # a total beyond the doubles' range is infinite
            w_sum = float(np.sum(w))
    if w.shape[0] and w_sum == 0.0:
        refuse_without_weight(w)
        raise ZeroDivisionError("Sum of weights is zero.")
    return w_sum


def _check_cells_memory(
    varnames: list[str],
    nr: int,
    nc: int,
    k: int,
    design: dict[str, Any] | None,
    replicate: ReplicateCells | None,
    *,
    with_counts: bool,
) -> None:
    """Refuse, before any is made, a covariance of the ``k`` cells (and the
    tests' matrices of an ``nr`` x ``nc`` table) beyond the memory left: the
    proportions' covariance stays while the tests run and while the counts'
    covariance is made."""
    d = design or {}
    cov_bytes = _kernel_bytes(
        k,
        units=int(d.get("n_units") or d.get("n_psu") or 0),
        strata=int(d.get("n_strata") or 0),
        replicates=None if replicate is None else len(replicate.columns),
    )
    need = cov_bytes + (8 * k * k if with_counts else 0)
    if len(varnames) == 2:
        need = max(need, 8 * k * k + _test_bytes(nr, nc))
    _check_table_memory(varnames, nr, nc, need)


def _two_way_tests(
    varnames: list[str],
    cells: TableCells,
    cell_rows: list[CellEst],
    est: np.ndarray,
    cov: np.ndarray,
    w: np.ndarray,
    design_df: float,
    *,
    deferred: bool,
    notes: dict[str, Any] | None,
    facts: WeightFacts | None = None,
    n_weighted: int | None = None,
) -> TableStats | DeferredTableStats:
    """The tests of independence of a two-way table from its cells' shares
    ``est`` and their covariance, at ``design_df`` degrees of freedom. A
    level whose rows all weigh 0 is no level of the population: the tests
    leave it out, as they do a category without rows. ``facts``: those of
    ``w``, where it is the sample's weights; ``n_weighted``: the rows of
    non-zero weight read, where the caller counted them."""
    tested_rows, tested_cols = _levels_of_weight(varnames, est, cells.occurring, cells.row_levels, cells.col_levels)
    return _rao_scott_adjustments(
        cell_rows=cell_rows,
        tbl_est_cov_prop=cov,
        vars_str=None,
        varnames=varnames,
        n_obs=_rows_of_weight(w, facts) if n_weighted is None else n_weighted,
        stratum=None,
        psu=None,
        row_levels=tested_rows,
        col_levels=tested_cols,
        design_df=design_df,
        deferred=deferred,
        notes=notes,
    )


def _tabulate(
    *,
    vars: pl.DataFrame,
    wgt: np.ndarray,
    stratum: np.ndarray | None,
    psu: np.ndarray | None,
    ssu: np.ndarray | None,
    fpc: Any = 1,
    alpha: float = 0.05,
    design: dict[str, Any] | None = None,
    distinct: dict[str, list[Any]] | None = None,
    w_sum: float | None = None,
    pair_cells: tuple[Any, ...] | None = None,
    replicate: ReplicateCells | None = None,
    cells: TableCells | None = None,
    raw_keys: dict[str, tuple[Any, ...]] | None = None,
    kind: str | None = None,
    kept: np.ndarray | None = None,
    defer_tests: bool = False,
    notes: dict[str, Any] | None = None,
    weights: WeightFacts | None = None,
    counted: DesignDf | None = None,
    n_weighted: int | None = None,
) -> tuple[list[CellEst], TableStats | DeferredTableStats | None]:
    """Cells (in level order) and, for a two-way table, the tests of independence.

    ``vars`` holds the row variable and, for a two-way table, the column
    variable, of any type. The design is given as label arrays (``stratum``,
    ``psu``, ``ssu``, with ``fpc`` one factor or a mapping from stratum label to
    factor) or, in their place, as the kernel's codes in ``design`` (the keys
    "stratum", "n_strata", "psu", "n_psu", "ssu", "n_ssu", "fpc", "fpc2").
    ``distinct``, when given, receives the distinct values (nulls left out) of
    each table variable whose coding found them without a scan of its own
    (integer columns), keyed by the variable's name. ``w_sum`` is the sum of
    ``wgt`` when the caller knows it (1 for weights divided by their sum).
    ``pair_cells`` is what ``_int_pair_cells`` gives for the two variables
    when the caller holds it (an empty tuple: it does not apply). ``cells``
    is the coding of the rows (``_table_cells``) when the caller keeps it,
    ``raw_keys`` the raw coding of each variable (see ``_table_cells``).
    ``kind`` says what the cells are whatever the weights sum to: "share"
    (proportions) or "count" (weighted totals); None decides by the sum.
    ``kept`` (one bool per row of ``design``, its rows where some were left
    out for missing values) says which of the design's rows ``vars`` and
    ``wgt`` hold: the rows left out stay in the design outside the table
    (zero scores, their strata and PSUs counted), and the degrees of
    freedom are those of the rows kept. With ``defer_tests`` the tests'
    p-values wait for their first reading (see `DeferredTableStats`).
    ``notes``, when given, receives what the caller is to say: the one
    decision of the cells' degrees of freedom ("decision", a `DfDecision`:
    the floor read, every row of weight in one PSU, and then the cells'
    limits NaN) and, for a two-way table whose design-effect matrix has a
    trace of 0 or NaN, "untested" (its corrected tests are NaN).
    ``weights``: the sample's weight facts, read where ``wgt`` is the very
    array they describe (its rows of weight 0 are then known, not looked for).
    ``counted`` (with ``kept``): ``vars``, ``wgt`` and ``cells`` hold every
    row of the design, those left out never read, and ``counted`` gives the
    degrees of freedom of the rows kept of non-zero weight (``n_weighted``
    of them), counted by the caller.

    Variances: Taylor linearisation over the design's strata and PSUs (one
    stage, with the correction of each stratum), or, with ``replicate``, the
    replicate covariance of the cells' estimates; the tests of a two-way
    table then take the design-effect matrix from that covariance and the
    replicate design's degrees of freedom.
    """
    # The steps, in their order: the arguments checked; the rows coded into
    # cells; the weights' sum (the table's kind, shares or counts, follows
    # from it); the memory the cells' covariance takes checked before any is
    # made; the shares and their covariance, with the one decision of their
    # degrees of freedom; their limits; the tests of a two-way table, which
    # read the shares' covariance; the counts last, where asked.
    if kind not in (None, "share", "count"):
        raise ValueError(f"kind must be 'share', 'count' or None, got {kind!r}.")
    varnames = list(vars.columns)
    is_two_way = len(varnames) == 2
    n_obs = vars.height
    w = np.ascontiguousarray(wgt, dtype=np.float64)
    if w.shape != (n_obs,):
        raise ValueError("wgt must hold one weight per row of vars.")
    facts = described(weights, w)

    if cells is None:
        cells = _table_cells(vars, pair_cells=pair_cells, raw_keys=raw_keys)
    if distinct is not None:
        distinct.update(cells.distinct)
    keys, cat_map, occurring = cells.keys, cells.cat_map, cells.occurring
    row_levels, col_levels = cells.row_levels, cells.col_levels
    nc = len(col_levels)

    w_sum = _weight_sum(w, w_sum)
    k = int(occurring.size)
    labels = [(row_levels[i // nc], col_levels[i % nc] if is_two_way else "") for i in occurring.tolist()]

    if design is None and replicate is None:
        design = _design_codes_from_labels(n_obs, stratum, psu, ssu, fpc)

    with_counts = kind == "count" or (kind is None and abs(w_sum - 1.0) > 1e-6)
    if n_obs and k:
        _check_cells_memory(varnames, len(row_levels), nc, k, design, replicate, with_counts=with_counts)

    cells_of = _TableRun(n_obs, w, keys, cat_map, k, design, kept, replicate, facts=facts, counted=counted)
    est, cov, df = cells_of("share")
    decision = cells_of.decision
    if notes is not None and decision is not None:
        notes["decision"] = decision
    t_q = t_ppf(1.0 - alpha / 2.0, max(df, 1))
    one_psu = decision is not None and decision.any_one_psu
    cell_rows = _cells("share", est, cov, t_q, labels, cells_of.ses, no_limits=one_psu)

    tbl_stats = None
    if is_two_way:
        tbl_stats = _two_way_tests(
            varnames,
            cells,
            cell_rows,
            est,
            cov,
            w,
            # the df the cells read (the floor where they read it), or the replicate design's
            float(df if decision is None else decision.df),
            deferred=defer_tests,
            notes=notes,
            facts=facts,
            n_weighted=n_weighted,
        )

    if with_counts:
        tot, tot_cov, _ = cells_of("count")
        cell_rows = _cells("count", tot, tot_cov, t_q, labels, cells_of.ses, no_limits=one_psu)

    return cell_rows, tbl_stats
