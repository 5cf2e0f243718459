"""Replicate weights: balanced repeated replication, the jackknife and the bootstrap."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
import polars as pl
import polars.selectors as cs

from orvan import _native
from orvan.core.design import Design, RepWeights
from orvan.core.enumerations import EstMethod
from orvan.core.types import CODE_DTYPE
from orvan.engine.label_codes import missing_label_message, missing_labels
from orvan.engine.weighting.replication import (
    _boot_replicates,
    _brr_nb_reps,
    _brr_replicates,
    _jkn_replicates,
)
from orvan.utils._columns import name_col, plain_series, select_names
from orvan.utils.arguments import answers_r_names
from orvan.utils.checks import check_fits_memory, drop_missing, refuses_memory_error
from orvan.utils.random_state import RandomState, resolve_random_state
from orvan.utils.warn import warn_user
from orvan.weighting._common import _free_prefix, _name_rep_cols, _WeightingBase

if TYPE_CHECKING:  # pragma: no cover
    from orvan.core.sample import Sample

_PSU_INDEX = "__orvan__psu_index"
_STRATUM_CODE = "__orvan__stratum_code"
_ROW_POS = "__orvan__row_position"

_DEFAULT_REP_PREFIX = {
    EstMethod.BRR: "orvan_brr_wgt",
    EstMethod.JACKKNIFE: "orvan_jnk_wgt",
    EstMethod.BOOTSTRAP: "orvan_boot_wgt",
}
_METHOD_LABEL = {
    EstMethod.BRR: "BRR",
    EstMethod.JACKKNIFE: "Jackknife",
    EstMethod.BOOTSTRAP: "Bootstrap",
}


# ---------------------------------------------------------------------------
# Replicate-weight helpers
# ---------------------------------------------------------------------------


def _canonical_psu_table(df: pl.DataFrame, by_cols: list[str]) -> pl.DataFrame:
    """Distinct rows of the columns ``by_cols`` of ``df``, sorted ascending by them."""
    return select_names(df, by_cols).unique(maintain_order=True).sort(cs.by_name(by_cols))


def _psu_table_from_index(
    sample: Sample, key_cols: list[str], kept: pl.DataFrame | None
) -> tuple[pl.DataFrame, np.ndarray]:
    """The PSU table (distinct values of ``key_cols`` over PSUs without a missing
    key, sorted ascending) and, per PSU id of the sample's design index, its row
    in the table or -1. With ``kept`` (the rows that survived a missing-value
    screen, the sample's row-position column included) only PSUs with a kept
    row are listed."""
    index = sample._design_index()
    g = index.psu
    assert g is not None  # replicate weights need PSUs: the caller checks the design
    parts = [index.levels("psu")]
    if index.stratum is not None:
        parts.insert(0, index.levels("stratum")[pl.Series(g.parent, dtype=pl.Int64)])
    ids = pl.Series(_PSU_INDEX, np.arange(g.n, dtype=np.int64))
    merged: dict[str, pl.Series] = {}
    for part in parts:
        for c in part.columns:
            merged.setdefault(c, part.get_column(c))
    table = pl.DataFrame([merged[c] for c in key_cols] + [ids]).drop_nulls(cs.by_name(key_cols))
    if kept is not None:
        present = np.zeros(g.n, dtype=bool)
        present[g.codes[kept.get_column(_ROW_POS).to_numpy()]] = True
        table = table.filter(pl.Series(present)[table.get_column(_PSU_INDEX)])
    table = table.sort([name_col(c) for c in key_cols], maintain_order=True)
    rank = np.full(g.n, -1, dtype=CODE_DTYPE)
    rank[table.get_column(_PSU_INDEX).to_numpy()] = np.arange(table.height, dtype=CODE_DTYPE)
    return table.drop(_PSU_INDEX), rank


def _jkn_stratified_coefs(stratum_of_psu: np.ndarray) -> tuple[float, ...]:
    """Jackknife variance coefficient of each replicate of a stratified design: the
    replicates follow the PSUs (strata ascending), and the one that drops a PSU of
    stratum h has (n_h - 1) / n_h, n_h being the number of PSUs of h."""
    codes = np.asarray(stratum_of_psu)
    _, inverse, counts = np.unique(codes, return_inverse=True, return_counts=True)
    n_h = counts[inverse.reshape(-1)].astype(np.float64)
    return tuple(((n_h - 1.0) / n_h).tolist())


def _replicate_df(coef: np.ndarray, weighted: np.ndarray | None = None) -> int | None:
    """Degrees of freedom of a replicate design: the rank of its PSU-by-replicate
    coefficient matrix minus 1 (R's survey convention). Rows of the sample repeat
    PSU rows scaled by positive weights, so the replicate weights have that rank
    too. BRR gives the number of strata, the jackknife PSUs minus strata, the
    bootstrap min(R - 1, PSUs - strata). Only the PSUs that hold a row of
    non-zero weight count (``weighted``, one flag per PSU; None: all do): a
    PSU or stratum of weight 0 carries nothing into any replicate. None when
    the rank is below 2."""
    if weighted is not None:
        coef = coef[weighted]
    if coef.size == 0:
        return None
    # The rank is computed in the native core on one thread: a threaded BLAS would
    # start a pool of its own that ORVAN_NUM_THREADS does not bound.
    df = int(_native.matrix_rank(np.ascontiguousarray(coef, dtype=np.float64))) - 1
    return df if df > 0 else None


def _psus_of_weight(
    sample: Sample, df: pl.DataFrame, design: Design, psu_rank: np.ndarray, n_psu: int
) -> np.ndarray | None:
    """Per PSU of the table, whether it holds a row of non-zero weight; None
    when every PSU does (or the design has no weight column)."""
    if design.wgt is None or design.wgt not in df.columns:
        return None
    psu_index = sample._design_index().psu
    assert psu_index is not None
    w = plain_series(df.get_column(design.wgt)).cast(pl.Float64).fill_nan(None).fill_null(0.0).to_numpy()
    row_idx = psu_rank[psu_index.codes]
    held = np.zeros(n_psu, dtype=bool)
    held[row_idx[(w != 0.0) & (row_idx >= 0)]] = True
    return None if bool(held.all()) else held


def _kept_rows(
    df: pl.DataFrame, design: Design, strat_cols: list[str], psu_cols: list[str], drop_nulls: bool
) -> pl.DataFrame | None:
    """With ``drop_nulls``, the rows without a missing weight, stratum or PSU (the
    sample's row position kept beside them); else None, after refusing a missing
    stratum or PSU label, naming the columns and their rows."""
    if drop_nulls:
        cols = [c for c in dict.fromkeys([design.wgt, *strat_cols, *psu_cols]) if c]
        return drop_missing(
            df=df.with_columns(pl.int_range(pl.len(), dtype=pl.Int64).alias(_ROW_POS)),
            cols=cols,
            treat_infinite_as_missing=True,
        )
    key_cols = list(dict.fromkeys(strat_cols + psu_cols))
    absent = [c for c in key_cols if c not in df.columns]
    if absent:
        raise KeyError(f"Columns not found: {absent}")
    missing = missing_labels(df, key_cols)
    if missing:
        raise ValueError(
            missing_label_message(
                "Stratum or PSU",
                missing,
                "pass drop_nulls=True to leave those rows out of the replicates (their replicate "
                "weights are then missing), or fill them.",
            )
        )
    return None


def _psu_strata(table: pl.DataFrame, strat_cols: list[str]) -> tuple[np.ndarray | None, int]:
    """The stratum code of each PSU of the table (strata in the table's order) and
    the number of strata; (None, 0) without strata."""
    if not strat_cols:
        return None, 0
    strata = select_names(table, strat_cols).unique(maintain_order=True).with_row_index(_STRATUM_CODE)
    coded = table.join(strata, on=[name_col(c) for c in strat_cols], how="left", maintain_order="left")
    return coded.get_column(_STRATUM_CODE).cast(pl.Int64).to_numpy(), strata.height


def _jackknife_coefs(stratum_vec: np.ndarray | None, fpc: np.ndarray | None, n_psu: int) -> tuple[float, ...] | None:
    """The variance coefficient of each jackknife replicate: over strata, the one that
    drops a PSU of stratum h has (n_h - 1) / n_h, not the unstratified (R - 1) / R;
    with a population size it carries the correction too, (1 - f_h)(n_h - 1) / n_h
    (R's JKn scales). None: the record's own (R - 1) / R."""
    rep_coefs: tuple[float, ...] | None = None
    if stratum_vec is not None:
        rep_coefs = _jkn_stratified_coefs(stratum_vec)
    elif fpc is not None:
        rep_coefs = ((n_psu - 1.0) / n_psu,) * n_psu
    if fpc is not None and rep_coefs is not None:
        rep_coefs = tuple((np.asarray(rep_coefs) * fpc).tolist())
    return rep_coefs


def _replicate_frame(
    sample: Sample, df: pl.DataFrame, design: Design, coef: np.ndarray, psu_rank: np.ndarray, names: list[str]
) -> pl.DataFrame:
    """The replicate weight columns: each row's PSU coefficients times its weight,
    missing for a row without a PSU of the table or without a weight."""
    psu_index = sample._design_index().psu
    assert psu_index is not None
    row_idx = psu_rank[psu_index.codes]
    w = None
    if design.wgt is not None and design.wgt in df.columns:
        w = plain_series(df.get_column(design.wgt)).cast(pl.Float64).fill_nan(None).to_numpy()
    values = _native.expand_rep_rows(
        np.ascontiguousarray(coef, dtype=np.float64), np.ascontiguousarray(row_idx, dtype=CODE_DTYPE), w
    )
    rep_frame = pl.DataFrame([pl.Series(name, values[r]) for r, name in enumerate(names)])
    if (row_idx < 0).any() or (w is not None and np.isnan(w).any()):
        rep_frame = rep_frame.fill_nan(None)
    return rep_frame


def _key_cols(spec: Any) -> list[str]:
    if spec is None:
        return []
    if isinstance(spec, str):
        return [spec]
    return list(spec)


def _check_replicate_design(method: EstMethod, design: Design, n_reps: int | None) -> None:
    """Refuse a design (or a bootstrap request) the replicate method cannot serve."""
    if method == EstMethod.BRR:
        if design.stratum is None:
            raise ValueError("BRR requires `stratum` in Design (got stratum=None).")
        if design.psu is None:
            raise ValueError("BRR requires `psu` in Design (got psu=None).")
    elif method == EstMethod.JACKKNIFE:
        if design.psu is None:
            r_type = "JKn" if design.stratum is not None else "JK1"
            raise ValueError(
                "Jackknife requires at least psu; stratum optional. Without a PSU every row is its own unit: "
                "name a column unique per row as psu= (a row number, say "
                'frame.with_row_index("row") and psu="row") to get the jackknife of the rows, which is '
                f"R's {r_type} on ids=~1."
            )
    else:
        if design.psu is None:
            raise ValueError("Bootstrap requires at least psu; stratum optional.")
        if n_reps is None:
            raise ValueError("n_reps must be specified for Bootstrap.")


def _strata_psu_counts(table: pl.DataFrame, strat_cols: list[str], bad: Any) -> str:
    """ "'Coast' (1), 'Delta' (3)" for every stratum of the PSU table whose PSU count
    ``bad`` flags, in the table's order; "" when none."""
    counts = table.group_by([name_col(c) for c in strat_cols], maintain_order=True).agg(pl.len().alias("__n__"))
    out = []
    for row in counts.iter_rows():
        *key, n = row
        if bad(n):
            out.append(f"{(key[0] if len(key) == 1 else tuple(key))!r} ({n})")
    shown = out[:10] + ([f"and {len(out) - 10} more"] if len(out) > 10 else [])
    return ", ".join(shown)


def _check_n_reps(n_reps: Any, method: EstMethod) -> int | None:
    """A whole number of replicates (2 or more for the bootstrap, 1 or more for BRR),
    as an int; a float of whole value counts (5.0, as sample sizes take it), 5.5
    does not. None passes."""
    if n_reps is None:
        return None
    least = 2 if method == EstMethod.BOOTSTRAP else 1
    message = f"n_reps must be a whole number of {least} or more; got {n_reps!r}."
    if isinstance(n_reps, (bool, np.bool_)) or not isinstance(n_reps, (int, np.integer, float, np.floating)):
        raise TypeError(message)
    if isinstance(n_reps, (float, np.floating)) and not (math.isfinite(n_reps) and float(n_reps).is_integer()):
        raise ValueError(message)
    if n_reps < least:
        raise ValueError(message)
    return int(n_reps)


def _psu_fpc(sample: Sample, psu_rank: np.ndarray, n_psu: int) -> np.ndarray | None:
    """The sample's finite population correction 1 - n_h / N_h of each PSU of the
    table (row i is PSU i), or None when the sample has none."""
    fpc = sample._fpc
    if not isinstance(fpc, Mapping):
        f = float(fpc)
        return None if f == 1.0 else np.full(n_psu, f, dtype=np.float64)
    index = sample._design_index()
    strata_of_psu = index.psu_strata()
    assert strata_of_psu is not None  # a correction per stratum needs strata
    ids = np.flatnonzero(psu_rank >= 0)
    by_row = np.empty(n_psu, dtype=np.int64)
    by_row[psu_rank[ids]] = ids
    keys = index.key_texts("stratum")
    out = np.array([float(fpc[keys[s]]) for s in strata_of_psu[by_row].tolist()], dtype=np.float64)
    return None if np.all(out == 1.0) else out


def _replicate_coefs(
    method: EstMethod,
    table: pl.DataFrame,
    strat_cols: list[str],
    stratum_vec: np.ndarray | None,
    n_strata: int,
    *,
    n_reps: int | None,
    fay_coef: float,
    rstate: RandomState,
) -> tuple[np.ndarray, int]:
    """The PSU-by-replicate coefficient matrix of the method and its replicate count;
    row i of ``table`` is PSU i."""
    n_psu = table.height
    # Row i of the table is PSU i: the kernels order PSUs as the table does.
    psu_vec = np.arange(n_psu, dtype=np.int64)
    if method == EstMethod.BRR:
        bad = _strata_psu_counts(table, strat_cols, lambda n: n != 2)
        if bad:
            raise ValueError(f"BRR needs exactly 2 PSUs in every stratum; strata with a PSU count other than 2: {bad}.")
        n_rep = _brr_nb_reps(n_reps=n_reps, psu=psu_vec, stratum=stratum_vec)
        return _brr_replicates(n_reps=n_rep, n_strata=n_strata, fay_coef=fay_coef), n_rep
    # A stratum (or a design without strata) with one PSU has no variation to
    # replicate: named by its own label.
    if strat_cols:
        lonely = _strata_psu_counts(table, strat_cols, lambda n: n < 2)
        if lonely:
            raise ValueError(
                f"{_METHOD_LABEL[method]} weights need at least 2 PSUs in every stratum; strata with one PSU: "
                f"{lonely}. Combine them with a neighbour (Sample.singleton) or use BRR with paired strata."
            )
    elif n_psu < 2:
        raise ValueError(f"{_METHOD_LABEL[method]} weights need at least 2 PSUs; the design has {n_psu}.")
    if method == EstMethod.JACKKNIFE:
        return _jkn_replicates(n_reps=n_psu, psu=psu_vec, stratum=stratum_vec), n_psu
    rng = resolve_random_state(rstate)
    coef = _boot_replicates(n_reps=int(n_reps), psu=psu_vec, stratum=stratum_vec, rstate=rng)  # type: ignore[arg-type]
    return coef, coef.shape[1]


class _ReplicateWeights(_WeightingBase):
    """``create_brr_wgts``, ``create_jk_wgts`` and ``create_bs_wgts`` of the weighting namespace."""

    @answers_r_names("Weighting.create_brr_wgts")
    def create_brr_wgts(
        self,
        n_reps: int | None = None,
        *,
        rep_prefix: str | None = None,
        fay_coef: float = 0.0,
        drop_nulls: bool = False,
    ) -> Sample:
        """Add balanced repeated replication (BRR) weights; exactly two PSUs per stratum.

        The replicate count is the smallest Hadamard order above the number of
        strata (or above ``n_reps`` when given). Each replicate column holds the
        row's weight times its PSU's factor: 2 and 0, or with Fay's method
        2 - fay_coef and fay_coef.

        Parameters
        ----------
        n_reps : int or None, default None
            Least number of replicates; None uses the number of strata.
        rep_prefix : str or None, default None
            Prefix of the replicate columns; None gives "orvan_brr_wgt".
        fay_coef : float, default 0.0
            Fay coefficient, in [0, 1); 0 is plain BRR.
        drop_nulls : bool, default False
            Leave rows with a missing stratum, PSU or weight out (their replicate
            weights are missing); with False such rows raise an error.

        Returns
        -------
        Sample
            The same sample, with the replicate columns and a design whose
            ``rep_wgts`` describes them (``df`` = number of strata).

        Raises
        ------
        ValueError
            No stratum or PSU in the design, or strata without exactly two PSUs
            (named, with their PSU counts).
        KeyError
            A design column missing from the data.

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first to
        keep the sample as it was. BRR replicates carry no finite population
        correction: on a design with a population size they warn
        (REP_FPC_DROPPED). Hadamard matrices are built by Sylvester's
        construction where possible; R's ``hadamard()`` may pick other
        matrices, hence other half-samples. Totals keep R's standard errors
        exactly, but those of means and ratios differ: on simulated samples
        of two PSUs per stratum, standard errors of means differed from
        R's ``as.svrepdesign(type="BRR")`` by up to 16% (ratios by up to
        25%) with 3 to 8 strata, and by up to 5% (ratios 6%) with 9 to 30
        strata; with 2 strata they agree.
        Replicate weights made in R can be brought in with `RepWeights`.
        """
        return self._create_replicates(
            EstMethod.BRR,
            n_reps=n_reps,
            rep_prefix=rep_prefix,
            fay_coef=fay_coef,
            drop_nulls=drop_nulls,
            rstate=None,
        )

    @answers_r_names("Weighting.create_jk_wgts")
    def create_jk_wgts(self, *, rep_prefix: str | None = None, drop_nulls: bool = False) -> Sample:
        """Add delete-one-PSU jackknife weights: one replicate per PSU, within strata.

        The replicate that drops PSU i of stratum h sets its rows' weights to 0
        and multiplies the other weights of stratum h by n_h / (n_h - 1) (R's
        ``JKn``; ``JK1`` without strata).

        Parameters
        ----------
        rep_prefix : str or None, default None
            Prefix of the replicate columns; None gives "orvan_jnk_wgt".
        drop_nulls : bool, default False
            Leave rows with a missing stratum, PSU or weight out; with False such
            rows raise an error.

        Returns
        -------
        Sample
            The same sample, with the replicate columns and their description:
            coefficients (n_h - 1) / n_h per replicate and ``df`` = PSUs minus
            strata, as R's ``degf``. When the design names a population size the
            coefficients carry its correction, (1 - f_h)(n_h - 1) / n_h with
            f_h = n_h / N_h (R's ``as.svrepdesign(type="JKn")`` scales).

        Raises
        ------
        ValueError
            No PSU in the design, or a stratum with a single PSU (named).
        KeyError
            A design column missing from the data.

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first to
        keep the sample as it was. A ``rep_prefix`` whose column names are taken
        is changed to a free one, with a warning (REP_PREFIX_CHANGED).

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> jk = s.clone()
        >>> jk.weighting.create_jk_wgts().design.rep_wgts.n_reps
        30
        """
        return self._create_replicates(
            EstMethod.JACKKNIFE,
            n_reps=None,
            rep_prefix=rep_prefix,
            fay_coef=0.0,
            drop_nulls=drop_nulls,
            rstate=None,
        )

    @answers_r_names("Weighting.create_bs_wgts")
    @refuses_memory_error("n_reps", "bootstrap replicate weights")
    def create_bs_wgts(
        self,
        n_reps: int = 500,
        *,
        rep_prefix: str | None = None,
        drop_nulls: bool = False,
        rstate: RandomState = None,
    ) -> Sample:
        """Add rescaled bootstrap weights: PSUs resampled within strata.

        In each replicate, n_h - 1 PSUs are drawn with replacement in stratum h
        and the weights rescaled by n_h / (n_h - 1) times the number of draws of
        the row's PSU (Rao and Wu's rescaled bootstrap).

        Parameters
        ----------
        n_reps : int, default 500
            Number of replicates; a float of whole value (500.0) counts as that
            number.
        rep_prefix : str or None, default None
            Prefix of the replicate columns; None gives "orvan_boot_wgt".
        drop_nulls : bool, default False
            Leave rows with a missing stratum, PSU or weight out; with False such
            rows raise an error.
        rstate : int, numpy.random.Generator or None, default None
            Random state; an int gives reproducible replicates.

        Returns
        -------
        Sample
            The same sample, with the replicate columns and their description.

        Raises
        ------
        TypeError
            ``n_reps`` not a number (a text, a boolean).
        ValueError
            No PSU in the design, a stratum with a single PSU (named), or
            ``n_reps`` below 2 or with a fraction (5.5).
        KeyError
            A design column missing from the data.

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first to
        keep the sample as it was. Bootstrap replicates carry no finite
        population correction: on a design with a population size they warn
        (REP_FPC_DROPPED). The variance coefficient is 1 / n_reps; R's
        ``svrepdesign(type="bootstrap")`` uses 1 / (n_reps - 1) by default, and
        its ``as.svrepdesign`` bootstrap resamples n_h PSUs, so bootstrap
        standard errors differ from R's even with the same seed.
        """
        return self._create_replicates(
            EstMethod.BOOTSTRAP,
            n_reps=n_reps,
            rep_prefix=rep_prefix,
            fay_coef=0.0,
            drop_nulls=drop_nulls,
            rstate=rstate,
        )

    def _create_replicates(
        self,
        method: EstMethod,
        *,
        n_reps: int | None,
        rep_prefix: str | None,
        fay_coef: float,
        drop_nulls: bool,
        rstate: RandomState,
    ) -> Sample:
        sample = self._sample
        df: pl.DataFrame = sample._data
        design: Design = sample._design
        label = _METHOD_LABEL[method]

        n_reps = _check_n_reps(n_reps, method)
        if n_reps is not None:
            # each replicate: a coefficient per PSU, a weight per row and a column's bookkeeping
            check_fits_memory(
                n_reps * (24.0 * df.height + 512.0),
                param="n_reps",
                value=n_reps,
                what=f"{n_reps} replicate weights for each of {df.height} rows",
            )
        _check_replicate_design(method, design, n_reps)

        strat_cols = _key_cols(design.stratum)
        psu_cols = _key_cols(design.psu)
        key_cols = list(dict.fromkeys(strat_cols + psu_cols))
        kept = _kept_rows(df, design, strat_cols, psu_cols, drop_nulls)
        # A row with a missing stratum or PSU never matches a PSU: it is left out of
        # the PSU table and of the kernel's input, and receives missing values.
        # The PSUs come from the sample's design index (one id per (stratum, PSU)
        # pair); the table lists them sorted by their columns' values.
        table, psu_rank = _psu_table_from_index(sample, key_cols, kept)
        n_psu = table.height
        stratum_vec, n_strata = _psu_strata(table, strat_cols)
        coef, n_rep = _replicate_coefs(
            method,
            table,
            strat_cols,
            stratum_vec,
            n_strata,
            n_reps=n_reps,
            fay_coef=fay_coef,
            rstate=rstate,
        )

        if coef.shape[0] != n_psu:
            raise RuntimeError(f"{label} replicate rows do not match number of PSUs.")

        asked = rep_prefix if isinstance(rep_prefix, str) and rep_prefix else _DEFAULT_REP_PREFIX[method]
        prefix = _free_prefix(asked, set(df.columns), n_rep)
        names = _name_rep_cols(prefix, n_rep)
        if len(names) != coef.shape[1]:
            raise RuntimeError(f"{label} replicate columns do not match the replicate count.")

        # The jackknife's replicates have coefficients of their own (strata, and the
        # population correction); BRR and the bootstrap have one coefficient for all
        # replicates and leave the correction out, with a warning.
        fpc = _psu_fpc(sample, psu_rank, n_psu)
        rep_coefs = _jackknife_coefs(stratum_vec, fpc, n_psu) if method == EstMethod.JACKKNIFE else None
        dropped_fpc = fpc is not None and method != EstMethod.JACKKNIFE
        # The record describes exactly the columns written here, replacing any
        # current one (a kept record would go on naming older columns).
        record = RepWeights(
            method=method,
            prefix=prefix,
            n_reps=n_rep,
            fay_coef=float(fay_coef) if method == EstMethod.BRR else 0.0,
            df=_replicate_df(coef, _psus_of_weight(sample, df, design, psu_rank, n_psu)),
            rep_coefs=rep_coefs,
        )
        new_design = design.update(rep_wgts=record)

        rep_frame = _replicate_frame(sample, df, design, coef, psu_rank, names)
        with sample._lock:  # one change: no request sees part of it
            sample._data = pl.concat([df, rep_frame], how="horizontal")
            sample._design = new_design
        where = f"Sample.weighting.create_{ {EstMethod.BRR: 'brr', EstMethod.JACKKNIFE: 'jk'}.get(method, 'bs') }_wgts"
        if prefix != asked:
            self._note(
                where,
                "REP_PREFIX_CHANGED",
                "Replicate prefix changed",
                f"Columns named with the prefix {asked!r} exist already; the {label.lower()} replicate columns are "
                f"named {names[0]!r} .. {names[-1]!r} instead.",
                "rep_prefix",
            )
        if dropped_fpc:
            self._note(
                where,
                "REP_FPC_DROPPED",
                "Finite population correction dropped",
                f"{label} replicate weights carry no finite population correction: the correction of the "
                f"design's population size ({design.pop_size!r}) is left out of their variances. Use "
                "create_jk_wgts to keep it.",
                "pop_size",
            )
        return sample

    def _note(self, where: str, code: str, title: str, detail: str, param: str) -> None:
        warn_user(detail, UserWarning)
        self._sample.warn(code=code, title=title, detail=detail, where=where, param=param)
