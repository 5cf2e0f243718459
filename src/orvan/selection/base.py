"""The selection namespace of a ``Sample``.

``Sample.sampling`` returns a ``Selection`` bound to the sample. Its drawing
methods cut the sample's frame to the selected rows, write probability, weight
and hit columns, complete the design and return the same sample:

- ``srs``: simple random selection, without or with replacement;
- ``pps_sys``, ``pps_wr``, ``pps_brewer``, ``pps_murphy``, ``pps_rs``:
  selection with probability proportional to the design's measure of size.

A selection is drawn from the whole frame or independently within every group
of the design's stratum crossed with the ``by`` columns; the size ``n`` is a
number for every group or a mapping keyed by combined groups, by-levels or
strata.
"""

from __future__ import annotations

import logging
import numbers
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, cast

import msgspec
import numpy as np
import polars as pl

from orvan.core.constants import (
    DRAW_COLUMNS,
    ORVAN_HIT,
    ORVAN_PHASE_WEIGHT,
    ORVAN_PROB,
    ORVAN_ROW_INDEX,
    ORVAN_WEIGHT,
    column_phase,
    phase_column,
)
from orvan.core.enumerations import PPSMethod
from orvan.core.types import DF, Category, Number
from orvan.core.warnings import warn_user
from orvan.engine.sampling.pps import _select_pps
from orvan.engine.sampling.srs import _select_srs
from orvan.errors import MethodError
from orvan.utils._columns import name_col, plain_series, select_names
from orvan.utils.arguments import answers_r_names
from orvan.utils.checks import assert_no_missing, drop_missing, memory_refusal
from orvan.utils.helpers import _colspec_to_list
from orvan.utils.random_state import RandomState, resolve_random_state, seed_from_random_state

if TYPE_CHECKING:
    from orvan.core.sample import Sample

log = logging.getLogger(__name__)

__all__ = ["Selection"]

_SEP = "__by__"
_NULL = "__Null__"
_SEL_KEY = "__orvan_sel_key__"
_SHUFFLE_COL = "_shuffle_col"
_DRAW_PROB = "__orvan_draw_prob__"


def _check_wr(wr: Any) -> None:
    if not isinstance(wr, bool):
        raise TypeError(f"'wr' must be bool, got {type(wr).__name__}")


def _is_count(v: Any) -> bool:
    """A whole number of 0 or more (an integral float counts); never a boolean."""
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
        return False
    f = float(v)
    return f >= 0 and f == int(f) if np.isfinite(f) else False


def _check_size(n: Any) -> None:
    """``n``: a whole number of 0 or more, or a mapping of such numbers; refused naming it."""
    if isinstance(n, Mapping):
        bad = [(k, v) for k, v in n.items() if not _is_count(v)]
        if bad:
            shown = ", ".join(f"{k!r}: {v!r}" for k, v in bad[:5]) + (", ..." if len(bad) > 5 else "")
            raise ValueError(f"n must map each group to a whole number of 0 or more; got {shown}.")
        return
    if isinstance(n, (bool, np.bool_)):
        raise TypeError(f"n must be a whole number of 0 or more (or a mapping of them); got {n!r}.")
    if not _is_count(n):
        raise ValueError(f"n must be a whole number of 0 or more (or a mapping of them); got {n!r}.")


def _check_sort_by(sort_by: Any, columns: Sequence[str]) -> None:
    if sort_by is None:
        return
    cols = [sort_by] if isinstance(sort_by, str) else list(sort_by)
    missing = [c for c in cols if not isinstance(c, str) or c not in columns]
    if missing:
        raise KeyError(
            f"sort_by: column{'s' if len(missing) > 1 else ''} {', '.join(map(repr, missing))} not found in data."
        )


def _phase_columns(design: Any) -> tuple[str | None, str]:
    """(the earlier weight to carry, the column the design's weight goes to).

    A draw from a sample that has a weight of its own (not the weight of an
    earlier draw, which the combined probability already carries) keeps that
    column as it is and weights the drawn units by its product with 1 / p of
    the draw, in ``ORVAN_PHASE_WEIGHT``.
    """
    wgt = design.wgt
    if wgt is None or (wgt == ORVAN_WEIGHT and design.prob is not None):
        return None, ORVAN_WEIGHT
    return wgt, ORVAN_PHASE_WEIGHT


class _EarlierPhase(msgspec.Struct, frozen=True):
    """The draw columns an earlier draw left in the frame, and where a new draw keeps them."""

    renames: dict[str, str]  # draw column -> its name for the earlier phase
    phase: int  # the earlier phase's number
    read_from_frame: bool  # the design named none of them: the frame's own draw columns are read


def _earlier_phase(df: pl.DataFrame, design: Any, where: str) -> _EarlierPhase | None:
    """The draw columns already in ``df`` (none: None), refusing a caller's column of such a name.

    A column of a draw's name is an earlier draw's output when the frame holds
    the three columns every draw writes (probability, weight, hits), or when
    the design names it in its place (``prob``, ``wgt``, ``hit``); such
    columns are kept under "<column>_phase<k>". The weight a sample derives
    itself from the caller's own probability column is not kept (the
    probability column is). Any other column of such a name is the caller's,
    and refused by name.
    """
    present = [c for c in DRAW_COLUMNS if c in df.columns]
    if not present:
        return None
    drawn = {ORVAN_PROB, ORVAN_WEIGHT, ORVAN_HIT} <= set(present)
    named = {c for c, field in ((ORVAN_PROB, design.prob), (ORVAN_HIT, design.hit)) if c == field}
    if design.wgt in (ORVAN_WEIGHT, ORVAN_PHASE_WEIGHT):
        named.add(design.wgt)
    derived = design.wgt == ORVAN_WEIGHT and design.prob not in (None, ORVAN_PROB)
    refused = [c for c in present if not drawn and c not in named]
    if refused:
        raise MethodError(
            title="A column carries the name of a draw column",
            detail=f"{', '.join(map(repr, refused))}: the draw writes a column of this name, and the column "
            "is not the output of an earlier draw (the frame lacks the probability, weight and hits "
            "columns a draw writes together, and the design does not name it).",
            code="RESERVED_NAME",
            where=where,
            hint="Rename the column (Sample.wrangling.rename_columns refuses reserved names: "
            "rebuild the sample from a frame with the column renamed), or name it in the design.",
        )
    kept = [c for c in present if not (derived and not drawn and c == ORVAN_WEIGHT)]
    if not kept:
        return None
    phase = max((k for c in df.columns if (k := column_phase(c)) is not None), default=0) + 1
    return _EarlierPhase(
        renames={c: phase_column(c, phase) for c in kept},
        phase=phase,
        read_from_frame=drawn and design.prob is None and design.wgt is None,
    )


def _with_earlier_phase(design: Any, earlier: _EarlierPhase | None) -> Any:
    """The design a draw reads the earlier phase with: a frame drawn before whose
    design names neither probability nor weight is read through its draw columns."""
    if earlier is None or not earlier.read_from_frame:
        return design
    wgt = ORVAN_PHASE_WEIGHT if ORVAN_PHASE_WEIGHT in earlier.renames else ORVAN_WEIGHT
    return design.update(prob=ORVAN_PROB, wgt=wgt)


def _kept(df: pl.DataFrame, earlier: _EarlierPhase | None) -> pl.DataFrame:
    """``df`` with the earlier draw's columns under their phase names."""
    return df if earlier is None else df.rename(earlier.renames)


class Selection:
    """Selection namespace of a `Sample`: simple random and PPS selection.

    Reached as ``sample.sampling``. The sample's data is the sampling frame;
    each method draws from it (whole, or independently in every stratum and
    ``by`` group), keeps the selected rows, writes the selection probability
    (``orvan_prob_selection``), the weight 1 / p (``orvan_sample_weight``) and
    the number of hits (``orvan_number_of_hits``), points the design at these
    columns and returns the sample. The caller's own columns keep their values:
    when the design already names a weight of the caller's (a sample drawn
    from a weighted sample, a second phase), the design's weight becomes that
    weight times 1 / p of this draw, in ``orvan_phase_weight``.

    Parameters
    ----------
    sample : Sample
        The sample (frame) to draw from.

    Notes
    -----
    Every method changes the sample in place and returns it; call
    `Sample.clone` first to keep the frame. When the design already names a
    selection probability (an earlier stage), the new probability is the
    product of both.

    A draw never overwrites a column. Drawing from a sample that was drawn
    before (a second phase, also from a file written after the first draw)
    keeps the first phase's columns as ``orvan_prob_selection_phase1``,
    ``orvan_sample_weight_phase1``, ``orvan_number_of_hits_phase1`` (and
    ``orvan_phase_weight_phase1``), numbered on with every further phase,
    and says so in a warning (code ``EARLIER_PHASE_KEPT``). When such a
    sample's design names no probability and no weight, the earlier phase's
    probability and weight are read from these columns, so that the new
    weight combines both phases. A column of the caller's carrying one of the
    draw's names is refused (`orvan.errors.MethodError`, code
    ``RESERVED_NAME``) before anything changes.

    Examples
    --------
    >>> import polars as pl
    >>> from orvan import Design, Sample
    >>> frame = Sample(
    ...     pl.DataFrame({"region": ["north"] * 5 + ["south"] * 5,
    ...                   "size": [10, 20, 30, 40, 50, 5, 5, 10, 10, 20]}),
    ...     Design(stratum="region", mos="size"),
    ... )
    >>> frame.sampling.pps_sys(2, rstate=7).data.height
    4
    """

    def __init__(self, sample: Sample) -> None:
        self._sample = sample

    # ------------------------------------------------------------------
    # Set-up procedures
    # ------------------------------------------------------------------

    def _ensure_row_index(self) -> None:
        """Make sure the frame has ``ORVAN_ROW_INDEX`` and the design a row index."""
        sample = self._sample
        with sample._lock:  # one change: no request sees part of it
            df = sample._data
            if ORVAN_ROW_INDEX not in df.columns:
                try:
                    df = df.with_row_index(ORVAN_ROW_INDEX)
                except AttributeError:  # older frame libraries
                    df = df.with_row_count(ORVAN_ROW_INDEX)  # type: ignore[attr-defined]
                sample._data = df
            design = sample._design
            if getattr(design, "row_index", None) != ORVAN_ROW_INDEX:
                sample._design = design.fill_missing(row_index=ORVAN_ROW_INDEX)

    @staticmethod
    def _unique_as_str(a: Iterable[Any]) -> list[str]:
        """Unique values as strings, preserving order."""
        return list(dict.fromkeys(str(v) for v in a))

    def _build_group_keys(
        self,
        data: DF,
        *,
        stratum_col: str | None,
        by_cols: list[str],
        suffix: str,
    ) -> tuple[str | None, np.ndarray | None, list[str], list[str], list[str], pl.DataFrame]:
        """Combined stratum × by key column, its values per row and the levels G, B, S.

        A combined level is always the stratum level, "__by__" and the by level,
        so that sizes given by strata or by by-levels map onto combined groups.
        """
        sample = self._sample
        parts = ([stratum_col] if stratum_col else []) + list(by_cols)
        stratum_by_col: str | None = None
        stratum_by_arr: np.ndarray | None = None
        by_key = f"only_by{suffix}"
        if by_cols:
            data = sample._concatenate_cols(
                data,
                sep=_SEP,
                null_token=_NULL,
                categorical=True,
                drop_original=False,
                rename_suffix=suffix,
                only_by=list(by_cols),
            )
        if parts:
            stratum_by_col = f"stratum_by{suffix}"
            pieces: list[pl.Expr] = []
            if stratum_col:
                pieces.append(name_col(stratum_col).cast(pl.String).fill_null(_NULL))
            if by_cols:
                pieces.append(name_col(by_key).cast(pl.String))
            expr = pieces[0] if len(pieces) == 1 else pl.concat_str(pieces, separator=_SEP)
            data = data.with_columns(expr.cast(pl.Categorical).alias(stratum_by_col))
            if isinstance(data, pl.LazyFrame):
                data = data.collect()
            stratum_by_arr = data.get_column(stratum_by_col).cast(pl.String).to_numpy()
        if isinstance(data, pl.LazyFrame):
            data = data.collect()
        G = (
            self._unique_as_str(plain_series(data.get_column(stratum_by_col)).unique().to_list())
            if stratum_by_col
            else []
        )
        B = self._unique_as_str(plain_series(data.get_column(by_key)).unique().to_list()) if by_cols else []
        S = self._unique_as_str(plain_series(data.get_column(stratum_col)).unique().to_list()) if stratum_col else []
        return stratum_by_col, stratum_by_arr, G, B, S, data

    @staticmethod
    def _normalize_n_for_groups(
        n: Number | Mapping[Category, Number],
        *,
        G: list[str],
        B: list[str],
        S: list[str],
        left_out: list[str] | None = None,
    ) -> int | dict[str, int]:
        """One count per combined group (or one count without groups); the keys that
        ``n`` leaves out (which draw 0) are added to ``left_out`` when given."""

        def _broadcast_scalar_to(target_levels: list[str], value: Any) -> dict[str, int]:
            return {lvl: int(value) for lvl in target_levels}

        def _coerce_map_to_str_keys(m: Mapping[Any, Any]) -> dict[str, int]:
            return {str(k): int(v) for k, v in m.items()}

        def _fill_missing_zero(keys_universe: list[str], src: Mapping[str, int]) -> dict[str, int]:
            if left_out is not None:
                left_out.extend(k for k in keys_universe if k not in src)
            return {k: int(src.get(k, 0)) for k in keys_universe}

        if isinstance(n, numbers.Real):
            return _broadcast_scalar_to(G, n) if G else int(n)
        n_map = _coerce_map_to_str_keys(n)  # type: ignore[arg-type]
        n_keys = set(n_map)
        G_set, B_set, S_set = set(G), set(B), set(S)
        if not G:
            return int(sum(n_map.values()))
        if n_keys == G_set:
            return n_map
        if n_keys <= G_set:
            return _fill_missing_zero(G, n_map)
        if B and n_keys <= B_set:
            by_filled = _fill_missing_zero(B, n_map)
            if not S:
                return by_filled
            return {f"{s}{_SEP}{b}": by_filled[b] for s in S for b in B}
        if S and n_keys <= S_set:
            s_filled = _fill_missing_zero(S, n_map)
            if not B:
                return s_filled
            return {f"{s}{_SEP}{b}": s_filled[s] for s in S for b in B}
        raise ValueError(
            "The keys of `n` must match either the combined groups (stratum×by), or be a (full or "
            "partial) subset of the by-levels (to broadcast within each stratum), or be a (full or "
            "partial) subset of the stratum levels (to broadcast across by). "
            f"Got keys={sorted(n_keys)}, combined={G}, by={B}, stratum={S}."
        )

    # ------------------------------------------------------------------
    # Shared preparation
    # ------------------------------------------------------------------

    def _screened(self, df: pl.DataFrame, by: Any, extra: list[Any], design: Any) -> tuple[list[str], pl.DataFrame]:
        sample = self._sample
        internal = sample._internal_design
        cols = list(design.specified_fields())
        cols += _colspec_to_list(by)
        cols += _colspec_to_list([internal.get("stratum"), internal.get("psu"), internal.get("ssu"), *extra])
        cols = sample._dedup_preserve_order(cols)
        missing = [c for c in cols if c not in df.columns]
        if missing:
            raise KeyError(f"missing columns {missing}; available: {sorted(df.columns)}")
        return cols, select_names(df, cols)

    @staticmethod
    def _clean(data: pl.DataFrame, cols: list[str], drop_nulls: bool) -> pl.DataFrame:
        if drop_nulls:
            return drop_missing(df=data, cols=cols, treat_infinite_as_missing=True)
        assert_no_missing(df=data, subset=cols)
        return data

    @staticmethod
    def _warn_left_out(left_out: list[str]) -> None:
        """Say which groups, strata or ``by`` levels draw 0 because ``n`` gives them no count."""
        if left_out:
            shown = ", ".join(map(repr, left_out[:10])) + (
                f" and {len(left_out) - 10} more" if len(left_out) > 10 else ""
            )
            warn_user(
                f"n gives no count for {shown}: no row is drawn there. "
                "Give them 0 to draw none there without this warning.",
                UserWarning,
            )

    def _groups(self, data: pl.DataFrame, by: Any, n: Any) -> tuple[np.ndarray | None, Any, pl.DataFrame, list[str]]:
        sample = self._sample
        internal = sample._internal_design
        suffix = cast(str, internal.get("suffix"))  # set when the sample is built
        stratum_col = internal.get("stratum")
        by_cols = sample._to_cols(by) if by is not None else []
        _, stratum_by_arr, G, B, S, data = self._build_group_keys(
            data, stratum_col=stratum_col, by_cols=by_cols, suffix=suffix
        )
        left_out: list[str] = []
        n_norm = self._normalize_n_for_groups(n, G=G, B=B, S=S, left_out=left_out)
        return stratum_by_arr, n_norm, data, left_out

    def _take_all_notes(
        self, by: Any, stratum_by_arr: np.ndarray | None, n_norm: Any, n_rows: int
    ) -> list[tuple[str, int, int]]:
        """(message, n asked, units) for every group whose n exceeds its units.

        A selection without replacement takes such a group whole, every unit
        with probability 1.
        """
        if stratum_by_arr is None:
            n_asked = int(n_norm)
            if n_asked > n_rows:
                return [
                    (
                        f"n = {n_asked} exceeds the {n_rows} units of the frame; all {n_rows} taken with probability 1",
                        n_asked,
                        n_rows,
                    )
                ]
            return []
        word = "stratum" if by is None else "group"
        values, counts = np.unique(stratum_by_arr, return_counts=True)
        notes = []
        for value, count in zip(values.tolist(), counts.tolist()):
            n_asked = int(n_norm[value]) if isinstance(n_norm, Mapping) else int(n_norm)
            if n_asked > count:
                notes.append(
                    (
                        f"n = {n_asked} exceeds the {count} units of {word} {value!r}; "
                        f"all {count} taken with probability 1",
                        n_asked,
                        count,
                    )
                )
        return notes

    def _warn_take_all(self, notes: list[tuple[str, int, int]], method: PPSMethod) -> None:
        for message, n_asked, units in notes:
            self._sample.warn(
                code="PPS_TAKE_ALL",
                title="Sample size exceeds the units of a group",
                detail=message,
                where=f"Sample.sampling.pps_{method.name.lower()}",
                param="n",
                expected=units,
                got=n_asked,
            )
            warn_user(message, UserWarning)

    def _write_back(self, df_new: pl.DataFrame, design: Any) -> None:
        sample = self._sample
        with sample._lock:
            sample._data = df_new
            sample._design = design
        # Keep derived information in step with the cut frame.
        try:
            sample._schema.align_to_dataframe(df_new)
        except Exception:  # pragma: no cover - never blocks a selection
            log.debug("schema alignment after selection failed", exc_info=True)
        try:
            sample._check_for_singletons()
        except Exception:  # pragma: no cover
            log.debug("singleton detection after selection failed", exc_info=True)

    def _warn_earlier_phase(self, earlier: _EarlierPhase | None, where: str) -> None:
        """Say where the columns of the earlier draw went (a record and a Python warning)."""
        if earlier is None:
            return
        moved = ", ".join(f"{old!r} -> {new!r}" for old, new in earlier.renames.items())
        design = self._sample._design
        detail = (
            f"The sample was drawn before: the draw columns of that phase are kept as phase {earlier.phase} "
            f"({moved}); this draw writes its own under the draw names, and the design's weight is "
            f"{design.wgt!r}."
        )
        if earlier.read_from_frame:
            detail += (
                " The design named no probability or weight: the earlier phase's were read from its "
                "draw columns, and the new probability and weight combine both phases."
            )
        self._sample.warn(
            code="EARLIER_PHASE_KEPT",
            title="Columns of an earlier draw kept",
            detail=detail,
            where=where,
            var=", ".join(earlier.renames.values()),
            extra={"phase": earlier.phase, "renames": dict(earlier.renames)},
        )
        warn_user(f"Columns of an earlier draw kept: {detail}")

    # ------------------------------------------------------------------
    # Simple random selection
    # ------------------------------------------------------------------

    @answers_r_names("Selection.srs")
    def srs(
        self,
        n: int | Mapping[Category, Number],
        *,
        by: str | Sequence[str] | None = None,
        wr: bool = False,
        shuffle: bool = False,
        rstate: RandomState = None,
        drop_nulls: bool = False,
    ) -> Sample:
        """Simple random selection of rows, without or with replacement.

        Parameters
        ----------
        n : int or dict
            Number of rows to draw in every group (or in the whole frame), or a
            dictionary keyed by group, by ``by`` level or by stratum (missing keys
            draw 0).
        by : str, sequence of str or None, default None
            Columns that split the frame into groups; the selection is drawn
            independently in every group of the design's stratum crossed with
            ``by``.
        wr : bool, default False
            Draw with replacement; the hits column counts repeated draws.
        shuffle : bool, default False
            Shuffle the frame before the draw.
        rstate : int, numpy.random.Generator, numpy.random.SeedSequence or None, default None
            Random state; an int gives a reproducible draw.
        drop_nulls : bool, default False
            Drop rows with missing values in the design or ``by`` columns; with
            False such rows raise an error.

        Returns
        -------
        Sample
            The same sample, holding the selected rows with their probability,
            weight and hits columns.

        Raises
        ------
        TypeError
            ``wr`` not a bool; ``n`` a boolean.
        ValueError
            ``n`` (or a value of its mapping) that is not a whole number of 0 or
            more; keys of ``n`` that match neither the groups, the ``by`` levels
            nor the strata; ``n`` larger than a group without replacement (the
            groups too small are named); missing values with ``drop_nulls=False``.
        KeyError
            A design or ``by`` column missing from the data.
        MethodError
            A column of the caller's named as a column the draw writes.

        Notes
        -----
        Changes this sample in place and returns it: the frame is cut to the
        selected rows. Call `Sample.clone` first to keep the full frame.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Sample
        >>> frame = Sample(pl.DataFrame({"id": range(100)}))
        >>> drawn = frame.sampling.srs(10, rstate=1)
        >>> drawn is frame, frame.data.height
        (True, 10)
        >>> frame.data["orvan_sample_weight"].unique().to_list()
        [10.0]
        """
        _check_wr(wr)
        _check_size(n)
        sample = self._sample
        where = "Sample.sampling.srs"
        earlier = _earlier_phase(sample._data, sample._design, where)
        self._ensure_row_index()
        df = sample._data
        design = _with_earlier_phase(sample._design, earlier)

        cols, data = self._screened(df, by, [], design)
        data = self._clean(data, cols, drop_nulls)

        rng = resolve_random_state(rstate)
        seed = seed_from_random_state(rstate)
        if shuffle:
            data = data.sample(fraction=1.0, with_replacement=False, shuffle=True, seed=seed)

        stratum_by_arr, n_norm, data, left_out = self._groups(data, by, n)
        if not wr:
            self._refuse_too_small(by, stratum_by_arr, n_norm, data.height)

        row_col = design.row_index or ORVAN_ROW_INDEX
        frame = np.asarray(data.get_column(row_col).to_numpy())
        frame = frame.astype(np.int64, copy=False)

        # the hits of a draw with replacement are counted per unit as the draws are made
        with memory_refusal(param="n", value=n, what=f"a simple random draw from {data.height} units"):
            sel_idx, hits, probs = _select_srs(frame=frame, n=n_norm, stratum=stratum_by_arr, wr=wr, rstate=rng)
        self._warn_left_out(left_out)

        # The draw writes its own columns; the user's (an earlier stage's probability,
        # hits or weight) keep their values.
        prev_prob_col = design.prob
        prob_col = ORVAN_PROB
        hit_col = ORVAN_HIT
        draw_probs = np.asarray(probs, dtype=np.float64)
        probs = draw_probs
        if prev_prob_col is not None:
            prev = (
                pl.DataFrame({_SEL_KEY: pl.Series(sel_idx, dtype=pl.Int64)})
                .join(
                    data.select(name_col(row_col).cast(pl.Int64).alias(_SEL_KEY), name_col(prev_prob_col)),
                    on=_SEL_KEY,
                    how="left",
                    maintain_order="left",
                )
                .get_column(prev_prob_col)
                .cast(pl.Float64)
                .fill_null(1.0)
                .to_numpy()
            )
            probs = probs * prev

        temp = pl.DataFrame(
            {
                _SEL_KEY: pl.Series(sel_idx, dtype=pl.Int64),
                prob_col: pl.Series(probs, dtype=pl.Float64),
                hit_col: pl.Series(np.asarray(hits), dtype=pl.Int64),
                _DRAW_PROB: pl.Series(draw_probs, dtype=pl.Float64),
            }
        )
        base = _kept(df, earlier)
        base = base.drop([c for c in (prob_col, hit_col) if c in base.columns and c != row_col])
        joined = (
            base.with_columns(name_col(row_col).cast(pl.Int64).alias(_SEL_KEY))
            .join(temp, on=_SEL_KEY, how="inner", maintain_order="left")
            .drop(_SEL_KEY)
        )
        df_new, design = self._weigh_draw(joined, design, prob_col, hit_col, wr, earlier)
        self._write_back(df_new, design)
        self._warn_earlier_phase(earlier, where)
        return sample

    def _refuse_too_small(self, by: Any, stratum_by_arr: np.ndarray | None, n_norm: Any, n_rows: int) -> None:
        """A draw without replacement asking more units than a group has, refused naming the groups."""
        notes = self._take_all_notes(by, stratum_by_arr, n_norm, n_rows)
        if notes:
            shown = "; ".join(m.split(";")[0] for m, _, _ in notes[:10]) + ("; ..." if len(notes) > 10 else "")
            raise ValueError(f"Cannot sample more than population size without replacement: {shown}.")

    @staticmethod
    def _weigh_draw(
        joined: pl.DataFrame, design: Any, prob_col: str, hit_col: str, wr: bool, earlier: _EarlierPhase | None
    ) -> tuple[pl.DataFrame, Any]:
        """The drawn rows with ``ORVAN_WEIGHT`` (1 / p) and, from a weighted sample, the
        phase weight (the earlier weight times 1 / p of this draw); the design then
        reads them. A design column kept for an earlier phase is named as kept."""
        carried, wgt_col = _phase_columns(design)
        if earlier is not None:
            carried = earlier.renames.get(carried, carried) if carried is not None else None
            moved = {
                f: earlier.renames[v]
                for f in ("mos", "pop_size")
                if isinstance(v := getattr(design, f), str) and v in earlier.renames
            }
            if moved:
                design = design.update(**moved)
        cols = [(1.0 / name_col(prob_col)).alias(ORVAN_WEIGHT)]
        if carried is not None:
            cols.append((name_col(carried).cast(pl.Float64) / name_col(_DRAW_PROB)).alias(wgt_col))
        frame = joined.with_columns(cols).drop(_DRAW_PROB)
        design = design.update(wgt=wgt_col, prob=prob_col, hit=hit_col).fill_missing(wr=wr)
        return frame, design

    # ------------------------------------------------------------------
    # PPS selection
    # ------------------------------------------------------------------

    @answers_r_names("Selection.pps_sys")
    def pps_sys(
        self,
        n: int,
        *,
        by: str | Sequence[str] | None = None,
        sort_by: str | Sequence[str] | None = None,
        shuffle: bool = False,
        rstate: RandomState = None,
        drop_nulls: bool = False,
    ) -> Sample:
        """Systematic selection with probability proportional to size.

        Units are taken at a fixed interval along the cumulated measure of size
        from a random start, so the frame's order (or ``sort_by``) shapes the
        draw. A unit larger than the interval is taken with certainty; a group
        asked for more units than it has takes them all (with a warning).

        Parameters
        ----------
        n : int or dict
            Number of units to draw in every group, or a dictionary keyed by
            group, by ``by`` level or by stratum (missing keys draw 0).
        by : str, sequence of str or None, default None
            Columns that split the frame into groups; the selection is drawn
            independently in every group of the design's stratum crossed with
            ``by``. None selects within the design's strata only.
        sort_by : str, sequence of str or None, default None
            Sort the frame by these columns before the draw (implicit
            stratification).
        shuffle : bool, default False
            Shuffle the frame (within ``sort_by`` groups, when given) before the
            draw.
        rstate : int, numpy.random.Generator, numpy.random.SeedSequence or None, default None
            Random state; an int gives a reproducible draw, None a fresh one.
        drop_nulls : bool, default False
            Drop rows with a missing (or infinite) value in the design, ``by`` or
            size columns; with False such rows raise an error.

        Returns
        -------
        Sample
            The same sample, holding the selected units.

        Raises
        ------
        ValueError
            The design has no measure of size (``Design(mos=...)``); keys of ``n``
            that match neither the groups, the ``by`` levels nor the strata; a size
            that the method cannot draw.
        KeyError
            A design or ``by`` column missing from the data; a ``sort_by``
            column missing from the data.
        MethodError
            A column of the caller's named as a column the draw writes.

        Notes
        -----
        Changes this sample in place and returns it: the frame is cut to the
        selected rows. Call `Sample.clone` first to keep the full frame.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> frame = Sample(
        ...     pl.DataFrame({"region": ["north"] * 5 + ["south"] * 5,
        ...                   "size": [10, 20, 30, 40, 50, 5, 5, 10, 10, 20]}),
        ...     Design(stratum="region", mos="size"),
        ... )
        >>> frame.sampling.pps_sys(2, rstate=7).data["orvan_prob_selection"].round(4).to_list()
        [0.2667, 0.5333, 0.4, 0.8]
        """
        return self._pps(
            n,
            method=PPSMethod.SYS,
            by=by,
            wr=False,
            sort_by=sort_by,
            shuffle=shuffle,
            rstate=rstate,
            drop_nulls=drop_nulls,
        )

    @answers_r_names("Selection.pps_wr")
    def pps_wr(
        self,
        n: int,
        *,
        by: str | Sequence[str] | None = None,
        shuffle: bool = False,
        rstate: RandomState = None,
        drop_nulls: bool = False,
    ) -> Sample:
        """Selection with replacement, probability proportional to size.

        Each of the ``n`` draws picks a unit with probability size / total; the
        hits column counts how often a unit was drawn, and the design is marked
        with replacement (``wr=True``).

        Parameters
        ----------
        n : int or dict
            Number of units to draw in every group, or a dictionary keyed by
            group, by ``by`` level or by stratum (missing keys draw 0).
        by : str, sequence of str or None, default None
            Columns that split the frame into groups; the selection is drawn
            independently in every group of the design's stratum crossed with
            ``by``. None selects within the design's strata only.
        shuffle : bool, default False
            Shuffle the frame (within ``sort_by`` groups, when given) before the
            draw.
        rstate : int, numpy.random.Generator, numpy.random.SeedSequence or None, default None
            Random state; an int gives a reproducible draw, None a fresh one.
        drop_nulls : bool, default False
            Drop rows with a missing (or infinite) value in the design, ``by`` or
            size columns; with False such rows raise an error.

        Returns
        -------
        Sample
            The same sample, holding the selected units.

        Raises
        ------
        ValueError
            The design has no measure of size (``Design(mos=...)``); keys of ``n``
            that match neither the groups, the ``by`` levels nor the strata; a size
            that the method cannot draw.
        KeyError
            A design or ``by`` column missing from the data.
        MethodError
            A column of the caller's named as a column the draw writes.

        Notes
        -----
        Changes this sample in place and returns it: the frame is cut to the
        selected rows. Call `Sample.clone` first to keep the full frame.
        """
        return self._pps(
            n,
            method=PPSMethod.WR,
            by=by,
            wr=True,
            sort_by=None,
            shuffle=shuffle,
            rstate=rstate,
            drop_nulls=drop_nulls,
        )

    @answers_r_names("Selection.pps_brewer")
    def pps_brewer(
        self,
        n: int,
        *,
        by: str | Sequence[str] | None = None,
        shuffle: bool = False,
        rstate: RandomState = None,
        drop_nulls: bool = False,
    ) -> Sample:
        """Selection without replacement by Brewer's method, probability proportional to size.

        Units whose size would give an inclusion probability of 1 or more are
        taken with certainty; the rest are drawn one by one with Brewer's
        draw-by-draw probabilities.

        Parameters
        ----------
        n : int or dict
            Number of units to draw in every group, or a dictionary keyed by
            group, by ``by`` level or by stratum (missing keys draw 0).
        by : str, sequence of str or None, default None
            Columns that split the frame into groups; the selection is drawn
            independently in every group of the design's stratum crossed with
            ``by``. None selects within the design's strata only.
        shuffle : bool, default False
            Shuffle the frame (within ``sort_by`` groups, when given) before the
            draw.
        rstate : int, numpy.random.Generator, numpy.random.SeedSequence or None, default None
            Random state; an int gives a reproducible draw, None a fresh one.
        drop_nulls : bool, default False
            Drop rows with a missing (or infinite) value in the design, ``by`` or
            size columns; with False such rows raise an error.

        Returns
        -------
        Sample
            The same sample, holding the selected units.

        Raises
        ------
        ValueError
            The design has no measure of size (``Design(mos=...)``); keys of ``n``
            that match neither the groups, the ``by`` levels nor the strata; a size
            that the method cannot draw.
        KeyError
            A design or ``by`` column missing from the data.
        MethodError
            A column of the caller's named as a column the draw writes.

        Notes
        -----
        Changes this sample in place and returns it: the frame is cut to the
        selected rows. Call `Sample.clone` first to keep the full frame.
        """
        return self._pps(
            n,
            method=PPSMethod.BREWER,
            by=by,
            wr=False,
            sort_by=None,
            shuffle=shuffle,
            rstate=rstate,
            drop_nulls=drop_nulls,
        )

    @answers_r_names("Selection.pps_murphy")
    def pps_murphy(
        self,
        n: int,
        *,
        by: str | Sequence[str] | None = None,
        shuffle: bool = False,
        rstate: RandomState = None,
        drop_nulls: bool = False,
    ) -> Sample:
        """Selection of two units per group by Murphy's method, probability proportional to size.

        Murphy's scheme draws exactly two units without replacement in every
        group; ``n`` must be 2.

        Parameters
        ----------
        n : int or dict
            Number of units to draw in every group, or a dictionary keyed by
            group, by ``by`` level or by stratum (missing keys draw 0).
        by : str, sequence of str or None, default None
            Columns that split the frame into groups; the selection is drawn
            independently in every group of the design's stratum crossed with
            ``by``. None selects within the design's strata only.
        shuffle : bool, default False
            Shuffle the frame (within ``sort_by`` groups, when given) before the
            draw.
        rstate : int, numpy.random.Generator, numpy.random.SeedSequence or None, default None
            Random state; an int gives a reproducible draw, None a fresh one.
        drop_nulls : bool, default False
            Drop rows with a missing (or infinite) value in the design, ``by`` or
            size columns; with False such rows raise an error.

        Returns
        -------
        Sample
            The same sample, holding the selected units.

        Raises
        ------
        ValueError
            The design has no measure of size (``Design(mos=...)``); keys of ``n``
            that match neither the groups, the ``by`` levels nor the strata; a size
            that the method cannot draw.
        KeyError
            A design or ``by`` column missing from the data.
        MethodError
            A column of the caller's named as a column the draw writes.

        Notes
        -----
        Changes this sample in place and returns it: the frame is cut to the
        selected rows. Call `Sample.clone` first to keep the full frame.
        """
        return self._pps(
            n,
            method=PPSMethod.MURPHY,
            by=by,
            wr=False,
            sort_by=None,
            shuffle=shuffle,
            rstate=rstate,
            drop_nulls=drop_nulls,
        )

    @answers_r_names("Selection.pps_rs")
    def pps_rs(
        self,
        n: int,
        *,
        by: str | Sequence[str] | None = None,
        shuffle: bool = False,
        rstate: RandomState = None,
        drop_nulls: bool = False,
    ) -> Sample:
        """Selection without replacement by the Rao-Sampford method, probability proportional to size.

        Units whose size would give an inclusion probability of 1 or more are
        taken with certainty; the rest are drawn by Sampford's rejective
        method, which gives exact inclusion probabilities n * size / total.

        Parameters
        ----------
        n : int or dict
            Number of units to draw in every group, or a dictionary keyed by
            group, by ``by`` level or by stratum (missing keys draw 0).
        by : str, sequence of str or None, default None
            Columns that split the frame into groups; the selection is drawn
            independently in every group of the design's stratum crossed with
            ``by``. None selects within the design's strata only.
        shuffle : bool, default False
            Shuffle the frame (within ``sort_by`` groups, when given) before the
            draw.
        rstate : int, numpy.random.Generator, numpy.random.SeedSequence or None, default None
            Random state; an int gives a reproducible draw, None a fresh one.
        drop_nulls : bool, default False
            Drop rows with a missing (or infinite) value in the design, ``by`` or
            size columns; with False such rows raise an error.

        Returns
        -------
        Sample
            The same sample, holding the selected units.

        Raises
        ------
        ValueError
            The design has no measure of size (``Design(mos=...)``); keys of ``n``
            that match neither the groups, the ``by`` levels nor the strata; a size
            that the method cannot draw.
        KeyError
            A design or ``by`` column missing from the data.
        MethodError
            A column of the caller's named as a column the draw writes.

        Notes
        -----
        Changes this sample in place and returns it: the frame is cut to the
        selected rows. Call `Sample.clone` first to keep the full frame.
        """
        return self._pps(
            n,
            method=PPSMethod.RS,
            by=by,
            wr=False,
            sort_by=None,
            shuffle=shuffle,
            rstate=rstate,
            drop_nulls=drop_nulls,
        )

    def _pps(
        self,
        n: int | Mapping[Category, Number],
        *,
        method: PPSMethod,
        by: str | Sequence[str] | None = None,
        wr: bool = False,
        sort_by: str | Sequence[str] | None = None,
        shuffle: bool = False,
        rstate: RandomState = None,
        drop_nulls: bool = False,
    ) -> Sample:
        """Shared driver of the PPS methods."""
        _check_wr(wr)
        _check_size(n)
        sample = self._sample
        where = f"Sample.sampling.pps_{method.name.lower()}"
        earlier = _earlier_phase(sample._data, sample._design, where)
        self._ensure_row_index()
        src_df = sample._data
        design = _with_earlier_phase(sample._design, earlier)
        _check_sort_by(sort_by, src_df.columns)

        cols, df = self._screened(src_df, by, [design.mos], design)
        sort_cols: list[str] = [] if sort_by is None else [sort_by] if isinstance(sort_by, str) else list(sort_by)
        # a sort column need not be a design column: it orders the frame only
        # (its nulls sort first), so it is carried along but not screened
        carried = [c for c in dict.fromkeys(sort_cols) if c not in cols]
        if carried:
            df = df.hstack(select_names(src_df, carried))
        data = self._clean(df, cols, drop_nulls)

        rng = resolve_random_state(rstate)
        seed = seed_from_random_state(rstate)

        if sort_by is not None and shuffle:
            data = (
                data.with_columns(
                    pl.int_range(pl.len()).shuffle(seed=seed).over([name_col(c) for c in sort_cols]).alias(_SHUFFLE_COL)
                )
                .sort([*(name_col(c) for c in sort_cols), pl.col(_SHUFFLE_COL)])
                .drop(_SHUFFLE_COL)
            )
        elif sort_by is not None:
            data = data.sort([name_col(c) for c in sort_cols])
        elif shuffle:
            data = data.sample(fraction=1.0, with_replacement=False, shuffle=True, seed=seed)

        stratum_by_arr, n_norm, data, left_out = self._groups(data, by, n)

        row_col = design.row_index or ORVAN_ROW_INDEX
        if design.mos is None:
            raise ValueError("Missing mandatory MOS for PPS sampling. Please update the design!")

        mos_arr = data.get_column(design.mos).to_numpy()
        frame = data.get_column(row_col).to_numpy()

        with memory_refusal(param="n", value=n, what=f"a PPS draw from {data.height} units"):
            sel_idx, hits, probs = _select_pps(
                method=method, frame=frame, n=n_norm, mos=mos_arr, stratum=stratum_by_arr, rstate=rng
            )
        self._warn_left_out(left_out)
        take_all = (
            self._take_all_notes(by, stratum_by_arr, n_norm, int(frame.size))
            if method in (PPSMethod.SYS, PPSMethod.BREWER, PPSMethod.RS)
            else []
        )

        prev_prob_col = design.prob
        out_prob_col = ORVAN_PROB
        hit_col = ORVAN_HIT
        row_dtype = src_df.schema[row_col]

        probs = np.asarray(probs, dtype=np.float64)
        draw_probs = probs
        if prev_prob_col is not None:
            prev = (
                pl.DataFrame({row_col: pl.Series(sel_idx).cast(row_dtype)})
                .join(
                    select_names(src_df, [row_col, prev_prob_col]),
                    on=name_col(row_col),
                    how="left",
                    maintain_order="left",
                )
                .get_column(prev_prob_col)
                .cast(pl.Float64)
                .fill_null(1.0)
                .to_numpy()
            )
            probs = probs * prev

        # The combined probability lives in ``out_prob_col`` from now on: the
        # design names it, so that the weight and any later stage read it rather
        # than the (now stale) earlier-stage column, which keeps its values.
        temp = pl.DataFrame(
            {
                row_col: pl.Series(sel_idx).cast(row_dtype),
                out_prob_col: pl.Series(probs, dtype=pl.Float64),
                hit_col: pl.Series(np.asarray(hits), dtype=pl.Int64),
                _DRAW_PROB: pl.Series(draw_probs, dtype=pl.Float64),
            }
        )
        base = _kept(src_df, earlier)
        base = base.drop([c for c in (out_prob_col, hit_col) if c in base.columns and c != row_col])
        joined = base.join(temp, on=name_col(row_col), how="inner", maintain_order="left").with_columns(
            name_col(row_col).cast(pl.Int64)
        )
        df_new, design = self._weigh_draw(joined, design, out_prob_col, hit_col, wr, earlier)
        self._write_back(df_new, design)
        self._warn_earlier_phase(earlier, where)
        self._warn_take_all(take_all, method)
        return sample
