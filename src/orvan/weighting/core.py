"""The weighting namespace of a sample: weight adjustments and replicate weights.

``Sample.weighting`` hands out a :class:`Weighting` bound to the sample. Its
methods adjust the design weight (nonresponse adjustment, normalisation,
post-stratification, raking, calibration) or create replicate weights (BRR,
jackknife, bootstrap): they run a kernel of ``orvan.engine.weighting`` over the
sample's columns, write the new columns into the sample's frame, point the
design at them and return the sample, so that calls chain.

Every method checks its request and runs its kernels before it stores
anything: a failed call leaves the sample's frame and design as they were.
"""

from __future__ import annotations

import logging
import math
import warnings
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import polars as pl

from orvan.core.design import Design, RepWeights
from orvan.core.enumerations import EstMethod
from orvan.core.terms import Cat, Cross, Feature
from orvan.core.types import Category, ControlsType, DomainScalarMap, Number
from orvan.engine.weighting.adj_calibration import _calibrate, _calibrate_detail
from orvan.engine.weighting.adj_nonresponse import _adjust_nr, _adjust_nr_detail, _response
from orvan.engine.weighting.adj_normalization import (
    DomainCodes,
    _frame_codes,
    _frames_codes,
    _normalize_controls_like,
    _normalize_many,
)
from orvan.engine.weighting.adj_poststratification import _poststratify_many
from orvan.engine.weighting.adj_raking import (
    RakeResult,
    _calculate_controls_from_factors,
    _check_margin_totals,
    _not_converged_text,
    _pack_margins,
    _prepare_margins,
    _rake_prepared_many,
)
from orvan.engine.weighting.replication import (
    _boot_replicates,
    _brr_nb_reps,
    _brr_replicates,
    _jkn_replicates,
)
from orvan.errors import DimensionError, MethodError
from orvan.utils.checks import drop_missing
from orvan.utils.random_state import RandomState, resolve_random_state

if TYPE_CHECKING:  # pragma: no cover
    from orvan.core.sample import Sample

log = logging.getLogger(__name__)

_PSU_INDEX = "__orvan__psu_index"
_NO_DOMAIN = object()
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
    return df.select(by_cols).unique(maintain_order=True).sort(by_cols)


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
    parts = [index.levels("psu")]
    if index.stratum is not None:
        parts.insert(0, index.levels("stratum")[pl.Series(g.parent, dtype=pl.Int64)])
    ids = pl.Series(_PSU_INDEX, np.arange(g.n, dtype=np.int64))
    merged: dict[str, pl.Series] = {}
    for part in parts:
        for c in part.columns:
            merged.setdefault(c, part.get_column(c))
    table = pl.DataFrame([merged[c] for c in key_cols] + [ids]).drop_nulls(key_cols)
    if kept is not None:
        present = np.zeros(g.n, dtype=bool)
        present[g.codes[kept.get_column(_ROW_POS).to_numpy()]] = True
        table = table.filter(pl.Series(present)[table.get_column(_PSU_INDEX)])
    table = table.sort(key_cols, maintain_order=True)
    rank = np.full(g.n, -1, dtype=np.int64)
    rank[table.get_column(_PSU_INDEX).to_numpy()] = np.arange(table.height, dtype=np.int64)
    return table.drop(_PSU_INDEX), rank


def _jkn_stratified_coefs(stratum_of_psu: np.ndarray) -> tuple[float, ...]:
    """Jackknife variance coefficient of each replicate of a stratified design: the
    replicates follow the PSUs (strata ascending), and the one that drops a PSU of
    stratum h has (n_h - 1) / n_h, n_h being the number of PSUs of h."""
    codes = np.asarray(stratum_of_psu)
    _, inverse, counts = np.unique(codes, return_inverse=True, return_counts=True)
    n_h = counts[inverse.reshape(-1)].astype(np.float64)
    return tuple(((n_h - 1.0) / n_h).tolist())


def _replicate_df(coef: np.ndarray) -> int | None:
    """Degrees of freedom of a replicate design: the rank of its PSU-by-replicate
    coefficient matrix minus 1 (R's survey convention). Rows of the sample repeat
    PSU rows scaled by positive weights, so the replicate weights have that rank
    too. BRR gives the number of strata, the jackknife PSUs minus strata, the
    bootstrap min(R - 1, PSUs - strata). None when the rank is below 2."""
    if coef.size == 0:
        return None
    df = int(np.linalg.matrix_rank(np.asarray(coef, dtype=np.float64))) - 1
    return df if df > 0 else None


def _name_rep_cols(prefix: str, n_reps: int) -> list[str]:
    """Replicate column names: ``prefix`` followed by 1 .. ``n_reps``."""
    return [f"{prefix}{i}" for i in range(1, int(n_reps) + 1)]


# ---------------------------------------------------------------------------
# Names and grouping terms
# ---------------------------------------------------------------------------


def _unique_name(base: str, existing: set[str]) -> str:
    """``base``, or ``base_k`` with the smallest k >= 1, whichever is not in ``existing``."""
    if base not in existing:
        return base
    k = 1
    while f"{base}_{k}" in existing:
        k += 1
    return f"{base}_{k}"


def _free_prefix(base: str, existing: set[str], n_reps: int) -> str:
    """A prefix whose replicate names (prefix + 1 .. n_reps) are all free: ``base`` when
    possible, else ``base_k_`` with the smallest k >= 1 that works."""
    if not any(name in existing for name in _name_rep_cols(base, n_reps)):
        return base
    k = 1
    while True:
        cand = f"{base}_{k}_"
        if not any(name in existing for name in _name_rep_cols(cand, n_reps)):
            return cand
        k += 1


def _extract_cols_from_term(term: Feature) -> list[str]:
    """The raw columns of a grouping feature, left to right."""
    if isinstance(term, str):
        return [term]
    if isinstance(term, Cat):
        return [term.name]
    if isinstance(term, Cross):
        return _extract_cols_from_term(term.left) + _extract_cols_from_term(term.right)
    raise TypeError(f"Unsupported term type for grouping: {type(term)}")


def _column_values(series: pl.Series) -> np.ndarray:
    """A column as a NumPy array; nulls become None (never a silent NaN)."""
    if series.null_count():
        return np.array(series.to_list(), dtype=object)
    return series.to_numpy()


def _by_columns(df: pl.DataFrame, by: Feature, param_name: str) -> list[str]:
    """The raw columns of a ``by`` feature, checked against the frame."""
    if isinstance(by, (list, tuple)):
        raise TypeError(
            f"`{param_name}` must be a single Feature (str, Cat, Cross). Lists are not allowed; "
            "use Cross() for interactions."
        )
    cols = _extract_cols_from_term(by)
    missing = [c for c in cols if c not in df.columns]
    if missing:
        raise TypeError(f"`{param_name}` term refers to columns not present in data: {missing}")
    return cols


def _by_domain(df: pl.DataFrame, by: Feature | None, *, where: str) -> DomainCodes | None:
    """The domains of a ``by`` feature grouped once, straight from the frame's columns
    (keys as for :func:`_normalize_by_term`: a value, or a tuple of values for several
    columns), or None without ``by``. Every kernel call of one adjustment shares them."""
    if by is None:
        return None
    return _frame_codes(df, _by_columns(df, by, "by"))


def _normalize_by_term(
    df: pl.DataFrame, by: Feature | None, *, param_name: str = "by", where: str
) -> tuple[list[str] | None, np.ndarray | None]:
    """(grouping columns, per-row domain keys) of a ``by`` feature, or (None, None)."""
    if by is None:
        return None, None
    cols = _by_columns(df, by, param_name)
    if len(cols) == 1:
        return cols, _column_values(df.get_column(cols[0]))
    lists = [df.get_column(c).to_list() for c in cols]
    keys = np.fromiter(zip(*lists), dtype=object, count=df.height)
    return cols, keys


# ---------------------------------------------------------------------------
# Natural order of levels
# ---------------------------------------------------------------------------


def _num_sort_key_token(tok: Any) -> tuple[int, Any]:
    """(0, value) for a token that reads as a number, else (1, the token)."""
    try:
        return (0, float(tok))
    except Exception:
        return (1, tok)


def _num_sort_key_label(lbl: Any) -> Any:
    """Natural sort key of a level, element by element for a tuple of levels."""
    if isinstance(lbl, tuple):
        return tuple(_num_sort_key_token(t) for t in lbl)
    return _num_sort_key_token(lbl)


# ---------------------------------------------------------------------------
# Term expansion
# ---------------------------------------------------------------------------


def _is_number(x: Any) -> bool:
    return isinstance(x, (int, float, np.integer, np.floating))


def _expand_term(term: Feature, df: pl.DataFrame, where: str) -> tuple[list[pl.Expr], list[Any]]:
    """Auxiliary column expressions of one feature, with their labels."""

    def _to_tuple(x: Any) -> tuple:
        return x if isinstance(x, tuple) else (x,)

    if isinstance(term, str):
        if term not in df.columns:
            raise KeyError(f"{where}: Continuous term '{term}' not found in data.")
        n_null = df.get_column(term).null_count()
        if n_null:
            # A null is no 0: taking it as one would calibrate to a wrong total.
            raise DimensionError(
                title="Missing values in auxiliary column",
                detail=f"Column '{term}' holds {n_null} null value{'s' if n_null != 1 else ''}.",
                code="AUX_NA",
                where=where,
                param=term,
                hint="Fill or drop the missing values, or use Cat() to give them a level of their own.",
            )
        return [pl.col(term).cast(pl.Float64).fill_null(0.0).alias(term)], [term]

    if isinstance(term, Cat):
        c = term.name
        if c not in df.columns:
            raise KeyError(f"{where}: Cat variable '{c}' not found.")
        levels = df.get_column(c).unique().sort(nulls_last=False).to_list()
        if term.ref is not None:
            if not any(lv is not None and lv == term.ref for lv in levels):
                raise ValueError(f"{where}: Reference level '{term.ref!r}' not found in '{c}'.")
            levels = [lv for lv in levels if not (lv is not None and lv == term.ref)]
        exprs: list[pl.Expr] = []
        for i, lv in enumerate(levels):
            ind = pl.col(c).is_null() if lv is None else pl.col(c) == pl.lit(lv)
            exprs.append(ind.cast(pl.Float64).fill_null(0.0).alias(f"_tmp_cat_{c}_{i}"))
        return exprs, list(levels)

    if isinstance(term, Cross):
        l_exprs, l_labels = _expand_term(term.left, df, where)
        r_exprs, r_labels = _expand_term(term.right, df, where)
        exprs = []
        labels: list[Any] = []
        k = 0
        for le, ll in zip(l_exprs, l_labels):
            for re_, rl in zip(r_exprs, r_labels):
                exprs.append((le * re_).alias(f"_tmp_cross_{k}"))
                labels.append(_to_tuple(ll) + _to_tuple(rl))
                k += 1
        return exprs, labels

    raise TypeError(f"Unsupported term type: {type(term)}")


def _column_name(term: Feature, label: Any) -> str:
    """The name of one auxiliary column of a term: a numeric column's own name, else
    the term followed by the label in brackets (Cat('sex')['F'])."""
    if isinstance(term, str) and label == term:
        return term
    return f"{term}[{label!r}]"


def _match_term_targets(labels: list[Any], target_spec: Any, term_name: str) -> list[float]:
    """The user's targets for one term, lined up with the term's labels."""
    if _is_number(target_spec):
        if len(labels) != 1:
            raise ValueError(
                f"Scalar target provided for term '{term_name}' which expanded to {len(labels)} "
                "columns. Use a dict mapping labels to values."
            )
        return [float(target_spec)]
    if isinstance(target_spec, dict):
        missing = [lb for lb in labels if lb not in target_spec]
        if missing:
            raise ValueError(f"Missing targets for term '{term_name}': {missing}")
        out: list[float] = []
        for lb in labels:
            v = target_spec[lb]
            if not _is_number(v):
                raise TypeError(f"Target for '{term_name}':{lb!r} must be numeric.")
            out.append(float(v))
        return out
    raise TypeError(f"Unsupported target specification type for '{term_name}': {type(target_spec)}")


# ---------------------------------------------------------------------------
# Small helpers
# ---------------------------------------------------------------------------


def _weight_array(df: pl.DataFrame, name: str, what: str = "Weight column") -> np.ndarray:
    """A weight column as float64; missing values are refused."""
    s = df.get_column(name)
    if s.null_count():
        raise ValueError(f"{what} {name!r} contains missing values.")
    return s.cast(pl.Float64).to_numpy()


def _rep_columns(design: Design, df: pl.DataFrame) -> list[str]:
    rep = design.rep_wgts
    cols = list(rep.columns) if rep is not None else []
    missing = [c for c in cols if c not in df.columns]
    if missing:
        raise KeyError(f"Replicate weight columns not found in data: {missing}")
    return cols


def _lost_weight_warning(class_keys: list[Any], lost: np.ndarray, rep_cols: list[str]) -> str | None:
    """The text of the warning on replicate columns in which a class's weight has no
    unit to go to, or None when no weight is lost."""
    bad = lost != 0
    if not bad.any():
        return None
    parts = []
    for j in np.flatnonzero(bad.any(axis=1)).tolist():
        cols = [rep_cols[c] for c in np.flatnonzero(bad[j]).tolist()]
        shown = ", ".join(cols[:10]) + (f" and {len(cols) - 10} more" if len(cols) > 10 else "")
        name = "the whole sample" if class_keys[j] is None else f"class {class_keys[j]!r}"
        parts.append(f"{name} in {shown}")
    return (
        "Nonresponse adjustment lost replicate weight: no unit can receive the weight of "
        + "; ".join(parts)
        + " (no respondents, or no unit of known status, left in those replicates)."
    )


def _check_positive_targets(values: Any, what: str, domain_word: str) -> None:
    """Refuse a number, or a mapping's values, that is not finite or is 0 or below.
    Values that are no numbers are left to the kernel's own conversion error."""
    if values is None:
        return
    items = values.items() if isinstance(values, Mapping) else [(_NO_DOMAIN, values)]
    for key, value in items:
        try:
            x = float(value)
        except (TypeError, ValueError):
            continue
        if not math.isfinite(x) or x <= 0:
            at = "" if key is _NO_DOMAIN else f" for {domain_word} {key!r}"
            raise ValueError(f"{what}{at} must be finite and above 0; got {value!r}.")


def _refuse_mapping_without_by(controls: Any, factors: Any) -> None:
    """Post-stratum totals or factors need ``by``: say so with the caller's own names."""
    given = "controls" if controls is not None else "factors"
    value = controls if controls is not None else factors
    if not isinstance(value, Mapping):
        return
    shown = ", ".join(map(repr, list(value)[:5])) + (", ..." if len(value) > 5 else "")
    raise ValueError(
        f"poststratify: `{given}` gives one value per post-stratum ({shown}) but no `by` names "
        f'the post-stratum column; pass by="<column>" naming it, or give one number for the whole sample.'
    )


def _key_cols(spec: Any) -> list[str]:
    if spec is None:
        return []
    if isinstance(spec, str):
        return [spec]
    return list(spec)


class Weighting:
    """Weight adjustments and replicate weights of one sample.

    Reached as ``sample.weighting``. The adjustments (`adjust_nr`,
    `normalize`, `poststratify`, `rake`, `calibrate`) write a new weight
    column, adjust every replicate-weight column the same way and point the
    design at the new columns; `create_brr_wgts`, `create_jk_wgts` and
    `create_bs_wgts` add replicate weights and their description.

    Parameters
    ----------
    sample : Sample
        The sample whose weights are adjusted.

    Notes
    -----
    Every adjustment changes the sample in place and returns it. A second
    adjustment starts from the weight the first one wrote: rake a
    `Sample.clone` of the original to start from the design weight again.

    Examples
    --------
    >>> import polars as pl
    >>> from orvan import Design, Sample
    >>> hh = pl.read_csv("examples/household_survey.csv")
    >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
    >>> ps = s.clone()
    >>> _ = ps.weighting.poststratify({"urban": 60000, "rural": 90000}, by="area")
    >>> ps.design.wgt, s.design.wgt
    ('orvan_poststratified_weight', 'weight')
    """

    def __init__(self, sample: Sample) -> None:
        self._sample = sample

    # ------------------------------------------------------------------
    # Replicate-weight creation
    # ------------------------------------------------------------------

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
            No stratum or PSU in the design, or a stratum without exactly two
            PSUs.
        KeyError
            A design column missing from the data.

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first to
        keep the sample as it was. Hadamard matrices are built by Sylvester's
        construction where possible; R's default matrices may differ, which
        changes BRR variances of means and ratios (not of totals) slightly.
        """
        return self._create_replicates(
            EstMethod.BRR,
            n_reps=n_reps,
            rep_prefix=rep_prefix,
            fay_coef=fay_coef,
            drop_nulls=drop_nulls,
            rstate=None,
        )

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
            strata, as R's ``degf``.

        Raises
        ------
        ValueError
            No PSU in the design, or a stratum with a single PSU.
        KeyError
            A design column missing from the data.

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first to
        keep the sample as it was.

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
            Number of replicates.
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
        ValueError
            No PSU in the design, or a stratum with a single PSU.
        KeyError
            A design column missing from the data.

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first to
        keep the sample as it was. The variance coefficient is 1 / n_reps; R's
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

        if method == EstMethod.BRR:
            if design.stratum is None:
                raise ValueError("BRR requires `stratum` in Design (got stratum=None).")
            if design.psu is None:
                raise ValueError("BRR requires `psu` in Design (got psu=None).")
        elif method == EstMethod.JACKKNIFE:
            if design.psu is None:
                raise ValueError("Jackknife requires at least psu; stratum optional.")
        else:
            if design.psu is None:
                raise ValueError("Bootstrap requires at least psu; stratum optional.")
            if n_reps is None:
                raise ValueError("n_reps must be specified for Bootstrap.")

        strat_cols = _key_cols(design.stratum)
        psu_cols = _key_cols(design.psu)
        key_cols = list(dict.fromkeys(strat_cols + psu_cols))

        if drop_nulls:
            cols = [c for c in dict.fromkeys([design.wgt, *strat_cols, *psu_cols]) if c]
            work = drop_missing(
                df=df.with_columns(pl.int_range(pl.len(), dtype=pl.Int64).alias(_ROW_POS)),
                cols=cols,
                treat_infinite_as_missing=True,
            )
        else:
            absent = [c for c in key_cols if c not in df.columns]
            if absent:
                raise KeyError(f"Columns not found: {absent}")
            work = df
        # A row with a missing stratum or PSU never matches a PSU: it is left out of
        # the PSU table and of the kernel's input, and receives missing values.
        # The PSUs come from the sample's design index (one id per (stratum, PSU)
        # pair); the table lists them sorted by their columns' values.
        table, psu_rank = _psu_table_from_index(sample, key_cols, work if work is not df else None)
        n_psu = table.height
        if strat_cols:
            strata = table.select(strat_cols).unique(maintain_order=True).with_row_index(_STRATUM_CODE)
            coded = table.join(strata, on=strat_cols, how="left", maintain_order="left")
            stratum_vec = coded.get_column(_STRATUM_CODE).cast(pl.Int64).to_numpy()
            n_strata = strata.height
        else:
            stratum_vec = None
            n_strata = 0
        # Row i of the table is PSU i: the kernels order PSUs as the table does.
        psu_vec = np.arange(n_psu, dtype=np.int64)

        if method == EstMethod.BRR:
            counts = table.group_by(strat_cols, maintain_order=True).agg(pl.len().alias("_n_psu"))
            bad = counts.filter(pl.col("_n_psu") != 2)
            if bad.height:
                raise ValueError(
                    f"BRR requires exactly 2 PSUs per stratum; violations found: {bad.to_dict(as_series=False)}"
                )
            n_rep = _brr_nb_reps(n_reps=n_reps, psu=psu_vec, stratum=stratum_vec)
            coef = _brr_replicates(n_reps=n_rep, n_strata=n_strata, fay_coef=fay_coef)
        elif method == EstMethod.JACKKNIFE:
            n_rep = n_psu
            coef = _jkn_replicates(n_reps=n_rep, psu=psu_vec, stratum=stratum_vec)
        else:
            rng = resolve_random_state(rstate)
            coef = _boot_replicates(n_reps=int(n_reps), psu=psu_vec, stratum=stratum_vec, rstate=rng)  # type: ignore[arg-type]
            n_rep = coef.shape[1]

        if coef.shape[0] != n_psu:
            raise RuntimeError(f"{label} replicate rows do not match number of PSUs.")

        prefix = rep_prefix if isinstance(rep_prefix, str) and rep_prefix else _DEFAULT_REP_PREFIX[method]
        prefix = _free_prefix(prefix, set(df.columns), n_rep)
        names = _name_rep_cols(prefix, n_rep)
        if len(names) != coef.shape[1]:
            raise RuntimeError(f"{label} replicate columns do not match the replicate count.")

        # Over strata, the jackknife replicate that drops a PSU of stratum h has its
        # own coefficient (n_h - 1) / n_h, not the unstratified (R - 1) / R.
        rep_coefs = (
            _jkn_stratified_coefs(stratum_vec) if method == EstMethod.JACKKNIFE and stratum_vec is not None else None
        )
        # The record describes exactly the columns written here, replacing any
        # current one (a kept record would go on naming older columns).
        record = RepWeights(
            method=method,
            prefix=prefix,
            n_reps=n_rep,
            fay_coef=float(fay_coef) if method == EstMethod.BRR else 0.0,
            df=_replicate_df(coef),
            rep_coefs=rep_coefs,
        )
        new_design = design.update(rep_wgts=record)

        row_idx = psu_rank[sample._design_index().psu.codes]
        w = None
        if design.wgt is not None and design.wgt in df.columns:
            w = df.get_column(design.wgt).cast(pl.Float64).fill_nan(None).to_numpy()
        from orvan import _native

        values = _native.expand_rep_rows(
            np.ascontiguousarray(coef, dtype=np.float64), np.ascontiguousarray(row_idx, dtype=np.int64), w
        )
        rep_frame = pl.DataFrame([pl.Series(name, values[r]) for r, name in enumerate(names)])
        if (row_idx < 0).any() or (w is not None and np.isnan(w).any()):
            rep_frame = rep_frame.fill_nan(None)
        sample._data = pl.concat([df, rep_frame], how="horizontal")
        sample._design = new_design
        return sample

    # ------------------------------------------------------------------
    # Weight adjustments sharing one write-back
    # ------------------------------------------------------------------

    def _check_weight(self, df: pl.DataFrame, design: Design, method: str) -> str:
        if design.wgt is None:
            raise TypeError(f"Sample weight is None! Set design.wgt before calling {method}().")
        if design.wgt not in df.columns:
            raise KeyError(f"Weight column {design.wgt!r} not found in data.")
        return design.wgt

    def _write_back(
        self,
        *,
        df: pl.DataFrame,
        design: Design,
        wgt: str,
        new_w: np.ndarray,
        target_base: str | None,
        replace: bool,
        update_design_wgts: bool,
        rep_cols: list[str],
        rep_values: list[np.ndarray],
        rep_names: list[str],
        rep_prefix: str | None,
    ) -> Sample:
        """Store the new weight (and replicate) columns and the updated design at once."""
        sample = self._sample
        if replace:
            target = wgt
        else:
            target = _unique_name(target_base or wgt, set(df.columns))
        frame = df.with_columns(pl.Series(target, np.asarray(new_w, dtype=np.float64), dtype=pl.Float64))
        new_design = design.update(wgt=target) if update_design_wgts else design
        if rep_cols:
            frame = frame.with_columns(
                [pl.Series(n, np.asarray(v, dtype=np.float64), dtype=pl.Float64) for n, v in zip(rep_names, rep_values)]
            )
            if update_design_wgts:
                old = design.rep_wgts
                assert old is not None
                new_design = new_design.update_rep_weights(
                    method=old.method, prefix=rep_prefix, n_reps=len(rep_cols), fay_coef=old.fay_coef, df=old.df
                )
        sample._data = frame
        sample._design = new_design
        return sample

    def _simple_adjustment(
        self,
        *,
        method: str,
        kernel: Callable[[list[np.ndarray], DomainCodes | None], list[np.ndarray]],
        by: Feature | None,
        wgt_name: str | None,
        replace: bool,
        rep_wgts_prefix: str | None,
        ignore_reps: bool,
        update_design_wgts: bool,
        prefix: str,
        rep_prefix: str,
        conflict_exc: type[Exception],
    ) -> Sample:
        df: pl.DataFrame = self._sample._data
        design: Design = self._sample._design
        wgt = self._check_weight(df, design, method)
        if replace and wgt_name is not None:
            raise conflict_exc("Pass either replace=True or wgt_name=..., not both.")
        by_arr = _by_domain(df, by, where=f"Sample.weighting.{method}")
        w = _weight_array(df, wgt)

        rep_cols: list[str] = []
        rep_arrays: list[np.ndarray] = []
        new_prefix = None
        if not ignore_reps and design.rep_wgts is not None:
            rep_cols = _rep_columns(design, df)
            new_prefix = rep_wgts_prefix if rep_wgts_prefix is not None else rep_prefix + design.rep_wgts.prefix
            rep_arrays = [_weight_array(df, c, "Replicate weight column") for c in rep_cols]
        # One kernel call over the weight and every replicate column: one grouping, one pass each.
        new_w, *rep_values = kernel([w, *rep_arrays], by_arr)
        base = wgt_name if isinstance(wgt_name, str) and wgt_name else prefix + wgt
        return self._write_back(
            df=df,
            design=design,
            wgt=wgt,
            new_w=new_w,
            target_base=base,
            replace=replace,
            update_design_wgts=update_design_wgts,
            rep_cols=rep_cols,
            rep_values=rep_values,
            rep_names=_name_rep_cols(new_prefix or "", len(rep_cols)),
            rep_prefix=new_prefix,
        )

    # ------------------------------------------------------------------
    # Nonresponse adjustment
    # ------------------------------------------------------------------

    def adjust_nr(
        self,
        resp_status: str,
        by: Feature | None,
        *,
        resp_mapping: DomainScalarMap | None = None,
        wgt_name: str | None = None,
        replace: bool = False,
        rep_wgts_prefix: str | None = None,
        ignore_reps: bool = False,
        unknown_to_inelig: bool = True,
        update_design_wgts: bool = True,
        keep_resp: bool = True,
    ) -> Sample:
        """Adjust the weight for nonresponse within adjustment classes.

        Within each class of ``by``, the weights of the respondents are raised so
        that they carry the weight of the nonrespondents; ineligible units keep
        their weight, and units of unknown status pass theirs to the known ones
        (or count as ineligible).

        Parameters
        ----------
        resp_status : str
            Column of response statuses.
        by : str, Cat, Cross or None
            Adjustment classes; None adjusts over the whole sample.
        resp_mapping : dict or None, default None
            Maps the codes "rr" (respondent), "nr" (nonrespondent), "in"
            (ineligible) and "uk" (unknown) to the codes of ``resp_status``; None
            expects those codes themselves.
        wgt_name : str or None, default None
            Name of the new weight column; None gives
            "orvan_adjusted_" followed by the current weight's name.
        replace : bool, default False
            Overwrite the design's weight column instead of adding one; not
            together with ``wgt_name``.
        rep_wgts_prefix : str or None, default None
            Prefix of the adjusted replicate-weight columns; None prefixes the
            current replicate prefix with "adj_".
        ignore_reps : bool, default False
            Leave the replicate weights alone.
        unknown_to_inelig : bool, default True
            Let units of unknown status pass part of their weight to the
            ineligible units too; with False only to eligible ones.
        update_design_wgts : bool, default True
            Point the design at the new weight (and replicate) columns.
        keep_resp : bool, default True
            Keep only the respondents' rows in the sample.

        Returns
        -------
        Sample
            The same sample, with the adjusted weight (and, with ``keep_resp``,
            only the respondents).

        Raises
        ------
        TypeError
            The design has no weight column (``Design(wgt=...)``).
        KeyError
            The weight column, a ``by`` column or a replicate column missing from
            the data.
        TypeError
            ``resp_status`` not a column name, or both ``replace`` and
            ``wgt_name``.
        ValueError
            A class whose nonrespondents' (or unknowns') weight has no unit to go
            to, such as a class without respondents.

        Notes
        -----
        Changes this sample in place and returns it: the new weight column is
        added to the data and, with ``update_design_wgts``, becomes the design's
        weight, so a later adjustment starts from it. Call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged.
        """
        sample = self._sample
        df: pl.DataFrame = sample._data
        design: Design = sample._design
        wgt = self._check_weight(df, design, "adjust_nr")
        if not isinstance(resp_status, str) or resp_status not in df.columns:
            raise TypeError(
                f"`resp_status` must be a string representing an existing column name. Got: {resp_status!r}"
            )
        if replace and wgt_name is not None:
            raise TypeError("Pass either replace=True or wgt_name=..., not both.")
        class_arr = _by_domain(df, by, where="Sample.weighting.adjust_nr")
        w = _weight_array(df, wgt)
        # One rule maps the raw statuses for the kernel and for the respondent filter.
        status = _response(_column_values(df.get_column(resp_status)), resp_mapping)
        new_w = _adjust_nr(
            wgts=w,
            adj_class=class_arr,
            resp_status=status,
            resp_mapping=None,
            unknown_to_inelig=unknown_to_inelig,
        )
        existing = set(df.columns)
        target = (
            wgt if replace else _unique_name(wgt_name if wgt_name is not None else "orvan_adjusted_" + wgt, existing)
        )
        existing.add(target)
        frame = df.with_columns(pl.Series(target, new_w, dtype=pl.Float64))
        new_design = design.update(wgt=target) if update_design_wgts else design

        lost_warning: str | None = None
        if not ignore_reps and design.rep_wgts is not None:
            rep_cols = _rep_columns(design, frame)
            if rep_cols:
                mat = np.column_stack([_weight_array(frame, c, "Replicate weight column") for c in rep_cols])
                adj, class_keys, lost = _adjust_nr_detail(
                    wgts=mat,
                    adj_class=class_arr,
                    resp_status=status,
                    resp_mapping=None,
                    unknown_to_inelig=unknown_to_inelig,
                )
                lost_warning = _lost_weight_warning(class_keys, lost, rep_cols)
                base = rep_wgts_prefix if rep_wgts_prefix is not None else "adj_" + design.rep_wgts.prefix
                new_prefix = _free_prefix(base, existing, len(rep_cols))
                names = _name_rep_cols(new_prefix, len(rep_cols))
                frame = frame.with_columns([pl.Series(n, adj[:, i], dtype=pl.Float64) for i, n in enumerate(names)])
                if update_design_wgts:
                    old = design.rep_wgts
                    new_design = new_design.update_rep_weights(
                        method=old.method, prefix=new_prefix, n_reps=len(rep_cols), fay_coef=old.fay_coef, df=old.df
                    )

        if keep_resp:

            def _resp_mask_expr(col: str, mapping: DomainScalarMap | None) -> pl.Expr:
                # The statuses the kernel used (mapped from ``col`` through ``mapping``).
                return pl.lit(pl.Series("__orvan__resp", status == "rr", dtype=pl.Boolean))

            frame = frame.filter(_resp_mask_expr(resp_status, resp_mapping))

        if keep_resp and frame.height != df.height:
            # Rows left the sample: its derived state (finite population correction,
            # singleton strata, key columns) is rebuilt as for a sample made anew.
            sample._rebind(sample._own_keys_dropped(frame), new_design)
        else:
            sample._data = frame
            sample._design = new_design
        if lost_warning is not None:
            # A replicate can legitimately drop every respondent of a class (a jackknife
            # replicate that removes the PSU holding them): warn, do not refuse.
            warnings.warn(lost_warning, RuntimeWarning, stacklevel=2)
            sample.warn(
                code="NR_WEIGHT_LOST",
                title="Replicate weight lost in nonresponse adjustment",
                detail=lost_warning,
                where="Sample.weighting.adjust_nr",
                param="by",
                hint="Merge adjustment classes so that every class keeps respondents in every replicate.",
            )
        return sample

    # ------------------------------------------------------------------
    # Normalisation and post-stratification
    # ------------------------------------------------------------------

    def normalize(
        self,
        controls: DomainScalarMap | Number | None = None,
        *,
        by: Feature | None = None,
        wgt_name: str | None = None,
        replace: bool = False,
        rep_wgts_prefix: str | None = None,
        ignore_reps: bool = False,
        update_design_wgts: bool = True,
    ) -> Sample:
        """Scale the weights to a total: the row count, a number, or a total per domain.

        Parameters
        ----------
        controls : number, dict or None, default None
            The total: None scales the weights to the number of rows; a number to
            that total; with ``by`` a number (every domain) or a mapping from
            domain to total.
        by : str, Cat, Cross or None, default None
            Domains scaled separately: a column name, ``Cat("col")``, or ``Cross("a", "b")`` for the
            combinations of several columns.
        wgt_name : str or None, default None
            Name of the new weight column; None (or "") gives
            "orvan_normalized_" followed by the current weight's name.
        replace : bool, default False
            Overwrite the design's weight column instead of adding one; not
            together with ``wgt_name``.
        rep_wgts_prefix : str or None, default None
            Prefix of the adjusted replicate-weight columns; None prefixes the
            current replicate prefix with "norm_".
        ignore_reps : bool, default False
            Leave the replicate weights alone.
        update_design_wgts : bool, default True
            Point the design at the new weight (and replicate) columns.

        Returns
        -------
        Sample
            The same sample, with the normalised weight.

        Raises
        ------
        TypeError
            The design has no weight column (``Design(wgt=...)``).
        KeyError
            The weight column, a ``by`` column or a replicate column missing from
            the data.
        ValueError
            A total that is not finite or not above 0.

        Notes
        -----
        Changes this sample in place and returns it: the new weight column is
        added to the data and, with ``update_design_wgts``, becomes the design's
        weight, so a later adjustment starts from it. Call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> n = s.clone()
        >>> round(n.weighting.normalize().data["orvan_normalized_weight"].sum(), 6)
        306.0
        """

        _check_positive_targets(controls, "Control total", "domain")

        def kernel(ws: list[np.ndarray], by_arr: DomainCodes | None) -> list[np.ndarray]:
            return _normalize_many(ws, controls, by_arr)

        return self._simple_adjustment(
            method="normalize",
            kernel=kernel,
            by=by,
            wgt_name=wgt_name,
            replace=replace,
            rep_wgts_prefix=rep_wgts_prefix,
            ignore_reps=ignore_reps,
            update_design_wgts=update_design_wgts,
            prefix="orvan_normalized_",
            rep_prefix="norm_",
            conflict_exc=TypeError,
        )

    def poststratify(
        self,
        controls: DomainScalarMap | Number | None = None,
        *,
        factors: DomainScalarMap | Number | None = None,
        by: Feature | None = None,
        wgt_name: str | None = None,
        replace: bool = False,
        rep_wgts_prefix: str | None = None,
        ignore_reps: bool = False,
        update_design_wgts: bool = True,
    ) -> Sample:
        """Post-stratify: scale the weights of every post-stratum to its known total.

        Like R's ``postStratify``: in each level of ``by`` the weights are scaled
        so that they add up to the control total (or to the factor times the
        current total of all weights).

        Parameters
        ----------
        controls : number, dict or None, default None
            Control totals: a mapping from post-stratum (level of ``by``) to its
            total, or one number (the total of the whole sample, or of every
            post-stratum with ``by``).
        factors : number, dict or None, default None
            Shares in place of totals: a post-stratum's target is its factor times
            the current total of all weights. Ignored when ``controls`` is given.
        by : str, Cat, Cross or None, default None
            The post-stratification variable: a column name, ``Cat("col")``, or ``Cross("a", "b")`` for the
            combinations of several columns.
        wgt_name : str or None, default None
            Name of the new weight column; None (or "") gives
            "orvan_poststratified_" followed by the current weight's name.
        replace : bool, default False
            Overwrite the design's weight column instead of adding one; not
            together with ``wgt_name``.
        rep_wgts_prefix : str or None, default None
            Prefix of the adjusted replicate-weight columns; None prefixes the
            current replicate prefix with "ps_".
        ignore_reps : bool, default False
            Leave the replicate weights alone.
        update_design_wgts : bool, default True
            Point the design at the new weight (and replicate) columns.

        Returns
        -------
        Sample
            The same sample, with the post-stratified weight.

        Raises
        ------
        AssertionError
            Neither ``controls`` nor ``factors`` given.
        TypeError
            The design has no weight column (``Design(wgt=...)``).
        KeyError
            The weight column, a ``by`` column or a replicate column missing from
            the data.
        ValueError
            A mapping without ``by``; post-strata in the data and in the mapping
            that differ; a total that is not finite or not above 0; both
            ``replace`` and ``wgt_name``.

        Notes
        -----
        Changes this sample in place and returns it: the new weight column is
        added to the data and, with ``update_design_wgts``, becomes the design's
        weight, so a later adjustment starts from it. Call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> ps = s.clone()
        >>> _ = ps.weighting.poststratify({"urban": 60000, "rural": 90000}, by="area", wgt_name="ps_wgt")
        >>> round(ps.data["ps_wgt"].sum())
        150000
        """
        if controls is None and factors is None:
            raise AssertionError("controls or factors must be specified.")
        _check_positive_targets(controls, "Control total", "post-stratum")
        if controls is None:
            _check_positive_targets(factors, "Factor", "post-stratum")

        def kernel(ws: list[np.ndarray], by_arr: DomainCodes | None) -> list[np.ndarray]:
            if by_arr is None:
                _refuse_mapping_without_by(controls, factors)
            return _poststratify_many(ws, controls, factors, by_arr)

        return self._simple_adjustment(
            method="poststratify",
            kernel=kernel,
            by=by,
            wgt_name=wgt_name,
            replace=replace,
            rep_wgts_prefix=rep_wgts_prefix,
            ignore_reps=ignore_reps,
            update_design_wgts=update_design_wgts,
            prefix="orvan_poststratified_",
            rep_prefix="ps_",
            conflict_exc=ValueError,
        )

    # ------------------------------------------------------------------
    # Raking
    # ------------------------------------------------------------------

    def controls_margins_template(
        self,
        *,
        margins: Mapping[str, str],
        cat_na: str = "level",
        na_label: str = "__NA__",
    ) -> dict[str, dict[Category, float]]:
        """An empty control template for `rake`: every level of each margin, mapped to NaN.

        Parameters
        ----------
        margins : dict
            Margin name to the column holding it.
        cat_na : {"level", "error"}, default "level"
            Missing values form a level named ``na_label``, or raise an error.
        na_label : str, default "__NA__"
            Label of the missing-value level.

        Returns
        -------
        dict
            Margin name to a mapping from level (as text, natural order) to NaN;
            fill in the totals and pass it as ``controls`` to `rake`.

        Raises
        ------
        TypeError
            A margin or column name that is not text.
        KeyError
            A column missing from the data.
        ValueError
            An unknown ``cat_na``.
        DimensionError
            Missing values with ``cat_na="error"``.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> s.weighting.controls_margins_template(margins={"area": "area"})
        {'area': {'rural': nan, 'urban': nan}}
        """
        where = "Sample.weighting.controls_margins_template"
        data = self._sample.data
        for margin, col in margins.items():
            if not isinstance(margin, str) or not isinstance(col, str):
                raise TypeError(f"{where}: margins must be {{str -> str}}; got {type(margin)}->{type(col)}")
            if col not in data.columns:
                raise KeyError(f"{where}: column {col!r} (for margin {margin!r}) not found.")
        out: dict[str, dict[Category, float]] = {}
        for margin, col in margins.items():
            s = data.get_column(col)
            if cat_na not in ("error", "level"):
                raise ValueError(f"{where}: cat_na must be 'error' or 'level'.")
            if cat_na == "error":
                if s.null_count():
                    raise DimensionError(
                        title="Missing values in margin column",
                        detail=f"Nulls found in {col!r}. Choose cat_na='level' or fix data.",
                        code="MARGIN_NA",
                        where=where,
                        param=col,
                        hint="Use cat_na='level' to include a missing category.",
                    )
                s = s.cast(pl.Utf8)
            else:
                s = s.cast(pl.Utf8).fill_null(na_label)
            levels = sorted(s.unique().to_list(), key=_num_sort_key_label)
            out[margin] = {lv: float("nan") for lv in levels}
        return out

    def rake(
        self,
        *,
        controls: ControlsType | None = None,
        factors: ControlsType | None = None,
        wgt_name: str | None = None,
        replace: bool = False,
        rep_wgts_prefix: str | None = None,
        ignore_reps: bool = False,
        ll_bound: Number | None = None,
        up_bound: Number | None = None,
        tol: float = 0.0001,
        max_iter: int = 100,
        display_iter: bool = False,
        update_design_wgts: bool = True,
    ) -> Sample:
        """Rake the weights (iterative proportional fitting) to known margins.

        Like R's ``rake``: the weights are scaled in turn to the totals of each
        raking column until every margin is met.

        Parameters
        ----------
        controls : dict or None, default None
            Raking column to a mapping from level to total, for instance
            ``{"area": {"urban": 60000, "rural": 90000}, "sex": {...}}``.
        factors : dict or None, default None
            As ``controls`` with shares of the current total in place of totals;
            give exactly one of the two.
        wgt_name : str or None, default None
            Name of the new weight column; None (or "") gives
            "orvan_raked_" followed by the current weight's name.
        replace : bool, default False
            Overwrite the design's weight column instead of adding one; not
            together with ``wgt_name``.
        rep_wgts_prefix : str or None, default None
            Prefix of the adjusted replicate-weight columns; None prefixes the
            current replicate prefix with "orvan_raked_".
        ignore_reps : bool, default False
            Leave the replicate weights alone.
        ll_bound, up_bound : number or None, default None
            Lower and upper bounds of the adjustment factors.
        tol : float, default 0.0001
            Convergence tolerance on the largest relative change of a sweep.
        max_iter : int, default 100
            Largest number of sweeps; a raking that does not converge warns.
        display_iter : bool, default False
            Log the progress of the sweeps.
        update_design_wgts : bool, default True
            Point the design at the new weight (and replicate) columns.

        Returns
        -------
        Sample
            The same sample, with the raked weight.

        Raises
        ------
        TypeError
            The design has no weight column (``Design(wgt=...)``).
        KeyError
            The weight column, a ``by`` column or a replicate column missing from
            the data.
        ValueError
            Neither or both of ``controls`` and ``factors``; a raking column with
            missing values; totals that are negative, all zero or inconsistent
            between margins; ``ll_bound`` above ``up_bound``.

        Notes
        -----
        Changes this sample in place and returns it: the new weight column is
        added to the data and, with ``update_design_wgts``, becomes the design's
        weight, so a later adjustment starts from it. Call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> raked = s.clone()
        >>> _ = raked.weighting.rake(controls={"area": {"urban": 60000, "rural": 90000}}, wgt_name="rk")
        >>> round(raked.data.filter(pl.col("area") == "urban")["rk"].sum())
        60000
        """
        sample = self._sample
        df: pl.DataFrame = sample._data
        design: Design = sample._design
        wgt = self._check_weight(df, design, "rake")
        if replace and wgt_name is not None:
            raise TypeError("Pass either replace=True or wgt_name=..., not both.")
        canon_controls = _normalize_controls_like(controls)
        canon_factors = _normalize_controls_like(factors)
        if canon_controls is None and canon_factors is None:
            raise ValueError("Either 'controls' or 'factors' must be specified.")
        if canon_controls is not None and canon_factors is not None:
            raise ValueError("Provide exactly one of 'controls' or 'factors'.")
        if ll_bound is not None and up_bound is not None and ll_bound > up_bound:
            raise ValueError("ll_bound cannot be greater than up_bound.")
        spec = canon_controls if canon_controls is not None else canon_factors
        assert spec is not None
        w0 = _weight_array(df, wgt)
        for key in spec:
            if not isinstance(key, str) or key not in df.columns:
                raise KeyError(f"Raking column {key!r} not found in data.")
            s = df.get_column(key)
            if s.null_count():
                raise ValueError(f"Raking column {key!r} contains nulls.")
        # Grouped once here, every margin together; the factors, the weight and every
        # replicate share the codes.
        margins = dict(zip(spec, _frames_codes(df, [[key] for key in spec])))
        if canon_controls is not None:
            final = canon_controls
        else:
            final = _calculate_controls_from_factors(wgts=w0, margins=margins, factors=canon_factors)
        for key, totals in final.items():
            vals = np.array(list(totals.values()), dtype=np.float64)
            if not np.all(np.isfinite(vals)) or np.any(vals < 0):
                raise ValueError(f"Control totals for {key!r} must be finite and non-negative.")
            if np.all(vals == 0):
                raise ValueError(f"All-zero control totals for {key!r} not allowed.")
        # The margins are grouped and their targets aligned once; every weight
        # column (the weight and each replicate) is raked from the same codes.
        prepared = _prepare_margins(w0.shape[0], margins, final)
        _check_margin_totals(list(margins), prepared)
        packed = _pack_margins(w0.shape[0], prepared)
        rep = design.rep_wgts
        rep_cols = _rep_columns(design, df) if not ignore_reps and rep is not None else []
        rep_arrays = [_weight_array(df, c, "Replicate weight column") for c in rep_cols]
        # The weight and every replicate column in one native call, shared among threads.
        main, *rep_runs = _rake_prepared_many(
            wgts=[w0, *rep_arrays],
            packed=packed,
            ll_bound=ll_bound,
            up_bound=up_bound,
            tol=tol,
            max_iter=max_iter,
            display_iter=display_iter,
        )
        raked = main.weights
        existing = set(df.columns)
        if replace:
            target = wgt
        else:
            base = wgt_name if isinstance(wgt_name, str) and wgt_name else "orvan_raked_" + wgt
            target = _unique_name(base, existing)
            existing.add(target)
        new_cols = [pl.Series(target, raked, dtype=pl.Float64)]
        new_design = design.update(wgt=target) if update_design_wgts else design

        rep_unconverged: list[tuple[str, RakeResult]] = [
            (c, res) for c, res in zip(rep_cols, rep_runs) if not res.converged
        ]
        if rep_cols:
            assert rep is not None
            base_prefix = rep_wgts_prefix if rep_wgts_prefix is not None else "orvan_raked_" + rep.prefix
            new_prefix = _free_prefix(base_prefix, existing, len(rep_cols))
            names = _name_rep_cols(new_prefix, len(rep_cols))
            new_cols += [pl.Series(n, res.weights, dtype=pl.Float64) for n, res in zip(names, rep_runs)]
            if update_design_wgts:
                new_design = new_design.update_rep_weights(
                    method=rep.method, prefix=new_prefix, n_reps=len(rep_cols), fay_coef=rep.fay_coef, df=rep.df
                )
        frame = df.with_columns(new_cols)
        sample._data = frame
        sample._design = new_design
        notes = []
        if not main.converged:
            notes.append(_not_converged_text(main.iterations, main.max_rel, float(tol)))
        if rep_unconverged:
            cols = [c for c, _ in rep_unconverged]
            shown = ", ".join(cols[:10]) + (f" and {len(cols) - 10} more" if len(cols) > 10 else "")
            worst = max((r.max_rel for _, r in rep_unconverged), default=float("nan"))
            notes.append(
                f"Raking of replicate columns {shown} did not converge after {max_iter} sweeps "
                f"(largest relative change in the last sweep {worst:.6g}, tolerance {float(tol):g})."
            )
        for note in notes:
            warnings.warn(note, RuntimeWarning, stacklevel=2)
            sample.warn(
                code="RAKING_NOT_CONVERGED",
                title="Raking did not converge",
                detail=note,
                where="Sample.weighting.rake",
                param="max_iter",
                hint="Raise max_iter or tol, or check that the margins can be met together.",
            )
        return sample

    # ------------------------------------------------------------------
    # Auxiliary matrix and calibration
    # ------------------------------------------------------------------

    def control_aux_template(
        self,
        *,
        x: Sequence[Feature],
        by: Feature | None = None,
        by_na: str = "error",
        na_label: str = "__NA__",
    ) -> dict:
        """An empty control template for `calibrate`: every auxiliary column, mapped to NaN.

        Parameters
        ----------
        x : sequence of str, Cat or Cross
            The calibration terms: numeric columns, ``Cat("col")`` for one column
            per level, ``Cross(...)`` for interactions.
        by : str, Cat, Cross or None, default None
            Calibrate separately within these domains; the template then has one
            entry per domain.
        by_na : {"error", "level", "drop"}, default "error"
            Missing values of ``by``: refuse them, make them a level, or drop
            their rows.
        na_label : str, default "__NA__"
            Label of the missing-value level.

        Returns
        -------
        dict
            Column label to NaN (per domain with ``by``).

        Raises
        ------
        MethodError
            No terms, or terms that give no column.
        DimensionError
            Missing values in ``by`` with ``by_na="error"``.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> from orvan import Cat
        >>> s.weighting.control_aux_template(x=[Cat("area"), "hh_size"])
        {'rural': nan, 'urban': nan, 'hh_size': nan}
        """
        _, template = self._aux_matrix(
            x=x, by=by, by_na=by_na, na_label=na_label, where="Sample.weighting.control_aux_template"
        )
        return template

    def build_aux_matrix(
        self,
        *,
        x: Sequence[Feature],
        by: Feature | None = None,
        by_na: str = "error",
        na_label: str = "__NA__",
    ) -> tuple[np.ndarray, dict]:
        """The auxiliary matrix of calibration terms and its empty control template.

        Parameters
        ----------
        x : sequence of str, Cat or Cross
            The calibration terms, as for `control_aux_template`.
        by : str, Cat, Cross or None, default None
            Domains of a calibration by domain.
        by_na : {"error", "level", "drop"}, default "error"
            Missing values of ``by``: refuse them, make them a level, or drop
            their rows.
        na_label : str, default "__NA__"
            Label of the missing-value level.

        Returns
        -------
        tuple of (numpy.ndarray, dict)
            The matrix (one row per unit, one column per term level) and the
            template of `control_aux_template`.

        Raises
        ------
        MethodError
            No terms, or terms that give no column.
        DimensionError
            Missing values in ``by`` with ``by_na="error"``.
        """
        return self._aux_matrix(x=x, by=by, by_na=by_na, na_label=na_label, where="Sample.weighting.build_aux_matrix")

    def _aux_matrix(
        self, *, x: Sequence[Feature], by: Feature | None, by_na: str, na_label: str, where: str
    ) -> tuple[np.ndarray, dict]:
        """The body of ``build_aux_matrix``; ``where`` names the method the caller called."""
        frame = self._sample.data
        by_cols, _ = _normalize_by_term(frame, by, param_name="by", where=where)
        if not x:
            raise MethodError.not_applicable(where=where, method="aux builder", reason="No terms specified.")
        exprs: list[pl.Expr] = []
        labels: list[Any] = []
        for term in x:
            e, lb = _expand_term(term, frame, where)
            exprs.extend(e)
            labels.extend(lb)
        if not exprs:
            raise MethodError.not_applicable(where=where, method="aux builder", reason="Terms produced no columns.")
        named = [e.alias(f"__aux_col_{i}") for i, e in enumerate(exprs)]
        label_map = {lb: float("nan") for lb in labels}
        if not by_cols:
            return frame.select(named).to_numpy(), dict(label_map)

        if by_na == "error":
            if any(frame.get_column(c).null_count() for c in by_cols):
                raise DimensionError(
                    title="Missing values in `by` columns",
                    detail=f"Nulls found in {by_cols}.",
                    code="BY_NA",
                    where=where,
                    param="by",
                    hint="Use by_na='level' or 'drop', or fix data.",
                )
            by_exprs = [pl.col(c) for c in by_cols]
        elif by_na == "level":
            by_exprs = []
            for c in by_cols:
                s = frame.get_column(c)
                if s.null_count() and s.dtype != pl.String:
                    by_exprs.append(pl.col(c).cast(pl.String).fill_null(na_label))
                else:
                    by_exprs.append(pl.col(c).fill_null(na_label) if s.null_count() else pl.col(c))
        elif by_na == "drop":
            frame = frame.filter(pl.all_horizontal([pl.col(c).is_not_null() for c in by_cols]))
            by_exprs = [pl.col(c) for c in by_cols]
        else:
            raise ValueError("by_na must be 'error', 'level', or 'drop'.")
        # Duplicate by columns (a Cross of a column with itself) need names of their own.
        by_named = [e.alias(f"__by_col_{j}") for j, e in enumerate(by_exprs)]
        sel = frame.select(named + by_named)
        n_aux = len(named)
        matrix = sel.select(sel.columns[:n_aux]).to_numpy()
        by_frame = sel.select(sel.columns[n_aux:])
        if len(by_cols) == 1:
            keys = by_frame.to_series(0).to_list()
        else:
            keys = by_frame.rows()
        distinct = list(dict.fromkeys(keys))
        try:
            distinct = sorted(distinct)
        except TypeError:
            distinct = list(set(distinct))
        template = {k: dict(label_map) for k in distinct}
        return matrix, template

    def calibrate(
        self,
        *,
        controls: dict,
        by: Feature | None = None,
        scale: Any = 1.0,
        bounded: bool = False,
        additive: bool = False,
        wgt_name: str = "calib_wgt",
        replace: bool = False,
        update_design_wgts: bool = True,
    ) -> Sample:
        """Calibrate the weights (linear method) to known totals of auxiliary terms.

        Like R's ``calibrate(..., calfun="linear")``: the weights change as little
        as possible (chi-square distance) while the weighted totals of the terms
        meet their controls. Replicate weights are calibrated to the same totals.

        Parameters
        ----------
        controls : dict
            Without ``by``: term to target, for instance
            ``{"hh_size": 600000, Cat("area"): {"urban": 60000, "rural": 90000}}``
            (a number for a numeric term, a mapping from level to total for a
            ``Cat`` or ``Cross``). With ``by``: domain to such a mapping.
        by : str, Cat, Cross or None, default None
            Calibrate separately within these domains.
        scale : number or array, default 1.0
            Scale factors of the distance (one number or one per row, > 0).
        bounded : bool, default False
            Bounded calibration; not available (raises NotImplementedError).
        additive : bool, default False
            Return adjustment factors instead of weights (not stored in the
            design).
        wgt_name : str, default "calib_wgt"
            Name of the new weight column; must not exist yet.
        replace : bool, default False
            Accepted for compatibility; the weight column is never overwritten.
        update_design_wgts : bool, default True
            Point the design at the new weight (and replicate) columns.

        Returns
        -------
        Sample
            The same sample, with the calibrated weight.

        Raises
        ------
        MethodError
            Empty ``controls``, a ``wgt_name`` that exists, or no weight column.
        ValueError
            Targets that do not match the terms' levels or the domains, or totals
            that no calibration can reach.
        TypeError
            A target that is not numeric.
        NotImplementedError
            ``bounded=True``.

        Notes
        -----
        Changes this sample in place and returns it: the new weight column is
        added to the data and, with ``update_design_wgts``, becomes the design's
        weight, so a later adjustment starts from it. Call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> cal = s.clone()
        >>> _ = cal.weighting.calibrate(controls={"hh_size": 600000})
        >>> round(cal.data.select(pl.col("calib_wgt") * pl.col("hh_size")).sum().item())
        600000
        """
        where = "Sample.weighting.calibrate"
        if not isinstance(controls, dict) or not controls:
            raise MethodError.not_applicable(
                where=where,
                method="calibrate",
                reason="`controls` must be a non-empty dictionary.",
                param="controls",
            )
        if by is None:
            terms = list(controls.keys())
        else:
            first = next(iter(controls.values()))
            if not isinstance(first, dict):
                raise TypeError(
                    f"When `by` is used, `controls` values must be dictionaries of targets. Got {type(first)}."
                )
            terms = list(first.keys())
        X, template = self._aux_matrix(x=terms, by=by, by_na="error", na_label="__NA__", where=where)
        data = self._sample.data
        # Each term's targets are matched with that term's own labels (two Cat terms
        # may share level labels, which the template keeps once): one target per
        # matrix column. The columns are named by term and label, one name each.
        term_labels = {term: _expand_term(term, data, where)[1] for term in terms}
        labels = [_column_name(term, lb) for term in terms for lb in term_labels[term]]
        if len(labels) != X.shape[1]:
            raise RuntimeError("Internal error: Design matrix label alignment mismatch.")

        if by is None:
            targets: list[float] = []
            for term in terms:
                targets.extend(_match_term_targets(term_labels[term], controls[term], str(term)))
            control: Any = np.asarray(targets, dtype=np.float64)
        else:
            expected = set(template.keys())
            provided = set(controls.keys())
            missing = expected - provided
            extra = provided - expected
            if missing or extra:
                raise ValueError(f"Domain mismatch in controls. Missing={missing}, Extra={extra}")
            control = {}
            for dom, spec in controls.items():
                vals: list[float] = []
                for term in terms:
                    if not isinstance(spec, Mapping) or term not in spec:
                        raise ValueError(f"Missing specification for term '{term}' in domain '{dom}'.")
                    vals.extend(_match_term_targets(term_labels[term], spec[term], str(term)))
                control[dom] = dict(zip(labels, vals))
        return self.calibrate_matrix(
            aux_vars=X,
            control=control,
            by=by,
            scale=scale,
            bounded=bounded,
            additive=additive,
            wgt_name=wgt_name,
            replace=replace,
            update_design_wgts=update_design_wgts,
            labels=labels,
            weights_only=False,
        )

    def calibrate_matrix(
        self,
        *,
        aux_vars: np.ndarray,
        control: Any,
        by: Feature | None = None,
        scale: Any = 1.0,
        wgt_name: str = "calib_wgt",
        replace: bool = False,
        update_design_wgts: bool = True,
        labels: Sequence[Category] | None = None,
        weights_only: bool = False,
        bounded: bool = False,
        additive: bool = False,
    ) -> Sample | np.ndarray:
        """Calibrate the weights (linear method) to totals of the columns of a matrix.

        Parameters
        ----------
        aux_vars : numpy.ndarray
            Auxiliary matrix, one row per unit (see `build_aux_matrix`).
        control : array, dict or number
            Target totals, one per column (a mapping by label with ``labels``);
            with ``by`` a mapping from domain to targets.
        by : str, Cat, Cross or None, default None
            Calibrate separately within these domains.
        scale : number or array, default 1.0
            Scale factors of the distance.
        wgt_name : str, default "calib_wgt"
            Name of the new weight column; must not exist yet.
        replace : bool, default False
            Accepted for compatibility; changes nothing.
        update_design_wgts : bool, default True
            Point the design at the new weight (and replicate) columns.
        labels : sequence or None, default None
            Names of the matrix columns, to match mappings of targets.
        weights_only : bool, default False
            Return the calibrated weights (or factors) without changing the
            sample.
        bounded : bool, default False
            Bounded calibration; not available (raises NotImplementedError).
        additive : bool, default False
            Return adjustment factors instead of weights.

        Returns
        -------
        Sample or numpy.ndarray
            The same sample with the calibrated weight, or the weights (factors)
            with ``weights_only``.

        Raises
        ------
        DimensionError
            ``aux_vars`` with another number of rows than the data.
        MethodError
            No weight column, or a ``wgt_name`` that exists.
        ValueError
            Targets that do not match the columns, or that no calibration can
            reach.

        Notes
        -----
        Changes this sample in place and returns it: the new weight column is
        added to the data and, with ``update_design_wgts``, becomes the design's
        weight, so a later adjustment starts from it. Call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged. With ``weights_only`` the sample is not changed.
        """
        where = "Sample.weighting.calibrate_matrix"
        sample = self._sample
        data = sample.data
        wgt = sample.design.wgt
        if not isinstance(wgt, str) or wgt not in data.columns:
            raise MethodError.invalid_choice(
                where=where,
                param="design.wgt",
                got=wgt,
                allowed=data.columns,
                hint="Design must reference an existing weight column.",
            )
        w = _weight_array(data, wgt)
        X = np.asarray(aux_vars, dtype=np.float64)
        if X.ndim == 1:
            X = X.reshape(-1, 1)
        n_rows = data.height
        if X.shape[0] != n_rows:
            n_cols = X.shape[1] if X.ndim > 1 else 1
            raise DimensionError(
                title="Shape mismatch",
                detail=f"aux_vars has {X.shape[0]} rows; data has {n_rows}.",
                code="SHAPE_MISMATCH",
                where=where,
                param="aux_vars",
                expected=f"(n,{n_cols}) with n={n_rows}",
                got=f"(n={X.shape[0]},{n_cols})",
            )
        _, domain = _normalize_by_term(data, by, param_name="by", where=where)
        if labels is not None:
            label_list = list(labels)

            def by_label(spec: Mapping, domain_key: Any = _NO_DOMAIN) -> list[float]:
                missing = [lb for lb in label_list if lb not in spec]
                extra = [k for k in spec if k not in label_list]
                if missing or extra:
                    in_domain = "" if domain_key is _NO_DOMAIN else f" in domain {domain_key!r}"
                    raise ValueError(f"Control keys mismatch{in_domain}. Missing: {missing}, Extra: {extra}")
                return [float(spec[lb]) for lb in label_list]

            if domain is None and isinstance(control, dict):
                control = np.array(by_label(control), dtype=np.float64)
            elif domain is not None and isinstance(control, Mapping):
                # Every domain's mapping is matched by label, as the global one is;
                # the kernel then reads the values in column order.
                control = {
                    key: (dict(enumerate(by_label(spec, key))) if isinstance(spec, Mapping) else spec)
                    for key, spec in control.items()
                }
        result = _calibrate(
            samp_weight=w,
            aux_vars=X,
            control=control,
            domain=domain,
            scale=scale,
            bounded=bounded,
            additive=additive,
            labels=labels,
        )
        if weights_only:
            return result
        if wgt_name in data.columns or wgt_name in sample._data.columns:
            raise MethodError.invalid_choice(
                where=where,
                param="wgt_name",
                got=wgt_name,
                allowed=[c for c in data.columns if c != wgt_name],
                hint="Choose a new column name or drop the existing one first.",
            )
        design = sample._design
        rep = design.rep_wgts
        rep_series: list[pl.Series] = []
        unmet: list[str] = []
        new_design = design
        # The design follows ``update_design_wgts``, as in every other adjustment
        # (``replace`` is kept for compatibility and changes nothing here). Factors
        # (``additive``) are no weights: the design never points at them.
        if update_design_wgts and not additive:
            new_design = design.update(wgt=wgt_name)
            # Once the design reads the calibrated weight, replicates left uncalibrated
            # would give the variance of the uncalibrated estimator: each replicate is
            # calibrated to the same totals, as the full-sample weight was.
            if rep is not None:
                rep_cols = _rep_columns(design, sample._data)
                values = []
                unmet = []
                for c in rep_cols:
                    # A replicate can legitimately miss a total (a jackknife replicate that
                    # drops every unit of a domain): warn, do not refuse.
                    rep_result, misses = _calibrate_detail(
                        samp_weight=_weight_array(sample._data, c, "Replicate weight column"),
                        aux_vars=X,
                        control=control,
                        domain=domain,
                        scale=scale,
                        bounded=bounded,
                        additive=False,
                        labels=labels,
                    )
                    values.append(rep_result)
                    unmet.extend(f"{c} {m}" for m in misses)
                existing = set(sample._data.columns) | {wgt_name}
                new_prefix = _free_prefix("calib_" + rep.prefix, existing, len(rep_cols))
                names = _name_rep_cols(new_prefix, len(rep_cols))
                rep_series = [pl.Series(n, v, dtype=pl.Float64) for n, v in zip(names, values)]
                new_design = new_design.update_rep_weights(prefix=new_prefix)
        sample._data = sample._data.with_columns(pl.Series(wgt_name, result, dtype=pl.Float64), *rep_series)
        sample._design = new_design
        if update_design_wgts and not additive and rep is not None and unmet:
            shown = "; ".join(unmet[:10]) + (f"; and {len(unmet) - 10} more" if len(unmet) > 10 else "")
            detail = f"Calibrated replicate weights miss their control totals: {shown}."
            warnings.warn(detail, RuntimeWarning, stacklevel=2)
            sample.warn(
                code="CALIBRATION_TOTALS_UNMET",
                title="Replicate calibration missed its totals",
                detail=detail,
                where=where,
                param="control",
            )
        return sample
