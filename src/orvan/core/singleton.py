"""Detection and repair of strata that hold a single primary sampling unit.

The facet :class:`Singleton` is reached through ``sample.singleton``. It lists
the singleton strata of the sample's current data and design, raises a
structured error for them on request and repairs them in three ways, each
returning a new sample and leaving the original untouched:

- ``certainty()``: every row of a singleton stratum becomes a PSU of its own;
- ``skip()``: the rows of the singleton strata are removed;
- ``combine(mapping)``: values of the design's stratum or PSU columns are
  recoded so that singleton strata merge into other strata.

The certainty repair is written into the data and the design: the repaired
sample holds a column ``orvan_certainty_psu`` (the row index, as text, on the
rows of repaired strata; null elsewhere) which the design lists as its last PSU
column. Every later rebuild of the key columns (clones, replaced data or
design) and every estimator that reads the design's PSU columns therefore sees
each row of a repaired stratum as its own PSU.
"""

from __future__ import annotations

import copy
import logging
from collections.abc import Mapping
from typing import Any, cast

import msgspec
import polars as pl
import polars.selectors as cs

from orvan.core.constants import _INTERNAL_CONCAT_SUFFIX, ORVAN_ROW_INDEX
from orvan.core.design import Design
from orvan.core.enumerations import SingletonMethod
from orvan.core.sample import ORVAN_CERTAINTY_PSU, ORVAN_STRATUM_BEFORE_COMBINE, Sample
from orvan.errors.singleton_errors import SingletonError
from orvan.utils._columns import name_col

log = logging.getLogger(__name__)

_NULL_TOKEN = "__Null__"
_SEP = "__by__"


class SingletonInfo(msgspec.Struct, frozen=True):
    """One stratum holding a single PSU."""

    stratum_key: str
    stratum_values: dict[str, Any]
    psu_key: str
    n_observations: int


class SingletonResult(msgspec.Struct, frozen=True):
    """Outcome of one singleton repair."""

    method: SingletonMethod
    detected: tuple[SingletonInfo, ...]
    applied: dict[str, str] | tuple[str, ...] | None = None
    n_singletons_detected: int = 0
    n_strata_before: int = 0
    n_strata_after: int = 0
    n_psus_before: int = 0
    n_psus_after: int = 0


def _result(
    method: SingletonMethod,
    singles: list[SingletonInfo],
    applied: Any,
    before: tuple[int, int],
    after: tuple[int, int],
) -> SingletonResult:
    """The record of a repair by ``method``, from the (strata, PSUs) counts before and after it."""
    return SingletonResult(
        method=method,
        detected=tuple(singles),
        applied=applied,
        n_singletons_detected=len(singles),
        n_strata_before=before[0],
        n_strata_after=after[0],
        n_psus_before=before[1],
        n_psus_after=after[1],
    )


class Singleton:
    """Strata with a single PSU: list them and repair them.

    Reached as ``sample.singleton``. The variance between the PSUs of a
    stratum that holds one PSU cannot be estimated; building a sample records
    a warning for such strata. Until a stratum is repaired, estimation lets
    its rows act as its PSUs: it adds the variance between its rows (within
    the stratum, with its finite population correction), the variance that
    `certainty` gives it, while the design degrees of freedom count its one
    PSU (`certainty` counts its rows). A stratum of one row adds nothing. The
    repairs `certainty`, `skip` and `combine` return new samples.

    Parameters
    ----------
    sample : Sample
        The sample to inspect.

    Notes
    -----
    R's ``options(survey.lonely.psu=...)`` offers "certainty", "remove" and
    "adjust"; here the repair is made to the data and design once, before
    estimation: `certainty` treats the units of the stratum as PSUs, `skip`
    drops the stratum's rows (unlike R's "remove", which keeps them in the
    point estimates), and `combine` merges it into another stratum.

    Examples
    --------
    >>> import polars as pl
    >>> from orvan import Design, Sample
    >>> frame = pl.DataFrame({"st": ["a", "a", "b", "c", "c"], "psu": [1, 2, 3, 4, 5], "y": [1.0, 2.0, 3.0, 4.0, 5.0]})
    >>> s = Sample(frame, Design(stratum="st", psu="psu"))
    >>> s.singleton.keys()
    ['b']
    >>> s.singleton.combine({"st": {"b": "a"}}).singleton.keys()
    []
    """

    __slots__ = ("_sample",)

    def __init__(self, sample: Sample) -> None:
        self._sample = sample

    # ------------------------------------------------------------------
    # Public operations
    # ------------------------------------------------------------------

    def detected(self) -> list[SingletonInfo]:
        """The strata with a single PSU, as records (stratum key and values, PSU, number of rows)."""
        return self._detect_on_df(self._sample._data, self._sample._design)

    def show(self) -> pl.DataFrame:
        """The strata with a single PSU as a frame: key, number of rows, PSU and the stratum's values."""
        singles = self.detected()
        if not singles:
            return pl.DataFrame(schema={"singleton_key": pl.String, "n_obs": pl.Int64, "psu": pl.String})
        names = ["singleton_key", "n_obs", "psu", *singles[0].stratum_values.keys()]
        rows = [(s.stratum_key, s.n_observations, s.psu_key, *s.stratum_values.values()) for s in singles]
        return pl.DataFrame(rows, schema=names, orient="row", infer_schema_length=None)

    def keys(self) -> list[str]:
        """The keys of the strata with a single PSU."""
        return [s.stratum_key for s in self.detected()]

    def raise_error(self) -> None:
        """Raise an error when a stratum holds a single PSU.

        Raises
        ------
        SingletonError
            Listing the strata with a single PSU.
        """
        singles = self.detected()
        if not singles:
            return
        raise SingletonError.from_singletons(singles)

    def certainty(self) -> Sample:
        """Treat single-PSU strata as taken with certainty: each of their rows becomes its own PSU.

        Returns
        -------
        Sample
            The repaired sample.

        Notes
        -----
        Returns a new sample; this sample is not changed (when no stratum has a
        single PSU, this sample itself is returned). When every single-PSU stratum holds one row, there is nothing to
        split and this sample itself is returned.
        """
        singles = self.detected()
        if not singles:
            return self._sample
        stratum_col, psu_col = self._internal_cols()
        if not stratum_col:
            return self._sample
        keys = [s.stratum_key for s in singles]
        counts = self._sample._data.filter(name_col(stratum_col).cast(pl.String).is_in(keys)).select(
            n_psu=name_col(psu_col).n_unique(), n_rows=pl.len()
        )
        if counts["n_psu"][0] == counts["n_rows"][0]:
            return self._sample
        frame, design, _ = self._apply_certainty(singles)
        return self._sample.clone(data=frame, design=design)

    def skip(self) -> Sample:
        """Remove the rows of the strata with a single PSU.

        Returns
        -------
        Sample
            The sample without those rows.

        Notes
        -----
        Returns a new sample; this sample is not changed (when no stratum has a
        single PSU, this sample itself is returned).
        """
        singles = self.detected()
        if not singles:
            return self._sample
        frame, design, _ = self._apply_skip(singles)
        return self._sample.clone(data=frame, design=design)

    def combine(self, mapping: Mapping[str, Mapping[Any, Any]]) -> Sample:
        """Merge single-PSU strata into other strata by recoding the stratum column.

        Parameters
        ----------
        mapping : dict
            ``{stratum_column: {old_value: new_value}}``: the new stratum of
            each single-PSU stratum, for instance ``{"region": {"b": "a"}}``.

        Returns
        -------
        Sample
            The sample with the merged strata.

        Raises
        ------
        TypeError
            ``mapping`` not a dictionary, or a column's recoding not a
            dictionary.
        ValueError
            An empty mapping; a mapping that names columns other than the
            design's stratum and PSU columns; data holding a column named
            ``orvan_stratum_before_combine`` (reserved for this repair).
        orvan.errors.singleton_errors.SingletonError
            Strata with a single PSU left after merging (an `OrvanError` that
            lists them); the sample is unchanged.

        Notes
        -----
        Returns a new sample; this sample is not changed (when no stratum has a
        single PSU, this sample itself is returned, and ``mapping`` is not
        read).

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> frame = pl.DataFrame({"st": ["a", "a", "b", "c", "c"], "psu": [1, 2, 3, 4, 5], "y": [1.0, 2.0, 3.0, 4.0, 5.0]})
        >>> s = Sample(frame, Design(stratum="st", psu="psu"))
        >>> merged = s.singleton.combine({"st": {"b": "a"}})
        >>> merged.n_strata, s.n_strata
        (2, 3)
        """
        singles = self.detected()
        if not singles:
            return self._sample
        frame, design, _ = self._apply_combine(mapping, singles)
        return self._sample.clone(data=frame, design=design)

    # ------------------------------------------------------------------
    # Engines
    # ------------------------------------------------------------------

    @staticmethod
    def _to_cols(spec: Any) -> list[str]:
        if spec is None:
            return []
        if isinstance(spec, str):
            return [spec] if spec else []
        return [c for c in spec if isinstance(c, str) and c]

    def _internal_cols(self) -> tuple[str | None, str]:
        """Resolve internal design column names."""
        internal = getattr(self._sample, "_internal_design", None) or {}
        stratum_col = internal.get("stratum")
        psu_col = internal.get("psu")
        if not psu_col:
            row_index = getattr(self._sample._design, "row_index", None)
            psu_col = row_index if row_index else ORVAN_ROW_INDEX
        return stratum_col, psu_col

    def _counts_before(self, df: pl.DataFrame, stratum_col: str, psu_col: str) -> tuple[int, int]:
        """Returns (n_strata, n_psus) efficiently."""
        out = df.select(
            s=name_col(stratum_col).n_unique(),
            p=pl.struct([name_col(stratum_col), name_col(psu_col)]).n_unique(),
        )
        return int(out["s"][0]), int(out["p"][0])

    def _detect_on_df(self, df: pl.DataFrame, design: Design) -> list[SingletonInfo]:
        """Engine: detect singleton strata using optimized Polars aggregation."""
        stratum_col, psu_col = self._internal_cols()
        if not stratum_col or stratum_col not in df.columns:
            return []
        agg = (
            df.lazy()
            .group_by(name_col(stratum_col), maintain_order=True)
            .agg(
                n_psu=name_col(psu_col).n_unique(),
                n_obs=pl.len(),
                any_psu=name_col(psu_col).first(),
            )
            .filter(pl.col("n_psu") == 1)
            .collect()
        )
        if agg.height == 0:
            return []
        stratum_cols = self._to_cols(getattr(design, "stratum", None))
        values_map: dict[str, dict[str, Any]] = {}
        if stratum_cols:
            keys = agg[stratum_col].cast(pl.String).to_list()
            firsts = (
                df.filter(name_col(stratum_col).cast(pl.String).is_in(keys))
                .group_by(name_col(stratum_col), maintain_order=True)
                .first()
                .select(cs.by_name(list(dict.fromkeys([stratum_col, *stratum_cols]))))
            )
            for row in firsts.iter_rows(named=True):
                key = row.pop(stratum_col)
                values_map[str(key)] = row
        out = []
        for row in agg.iter_rows(named=True):
            key = str(row[stratum_col])
            out.append(
                SingletonInfo(
                    stratum_key=key,
                    stratum_values=values_map.get(key, {}),
                    psu_key=str(row["any_psu"]),
                    n_observations=int(row["n_obs"]),
                )
            )
        return out

    def _start(self) -> tuple[pl.DataFrame, Design, str, str]:
        frame = self._sample._data.clone()
        design = copy.deepcopy(self._sample._design)
        stratum_col, psu_col = self._internal_cols()
        assert stratum_col
        return frame, design, stratum_col, psu_col

    def _rebuild_key(self, frame: pl.DataFrame, group: str, cols: list[str]) -> pl.DataFrame:
        suffix = (self._sample._internal_design or {}).get("suffix")
        # An eager frame in, an eager frame out.
        return cast(
            pl.DataFrame,
            self._sample._concatenate_cols(
                frame,
                sep=_SEP,
                null_token=_NULL_TOKEN,
                categorical=True,
                drop_original=False,
                rename_suffix=suffix or _INTERNAL_CONCAT_SUFFIX,
                **{group: cols},
            ),
        )

    def _apply_certainty(self, singles: list[SingletonInfo]) -> tuple[pl.DataFrame, Design, SingletonResult]:
        frame, design, stratum_col, psu_col = self._start()
        row_index_col = design.row_index or ORVAN_ROW_INDEX
        singleton_keys = [s.stratum_key for s in singles]
        before = self._counts_before(frame, stratum_col, psu_col)

        psu_cols = Sample._to_cols(design.psu)
        if ORVAN_CERTAINTY_PSU in frame.columns and ORVAN_CERTAINTY_PSU not in psu_cols:
            raise ValueError(
                f"Column {ORVAN_CERTAINTY_PSU!r} is reserved for the certainty repair; "
                "rename it before repairing singleton strata."
            )
        base_cols = [c for c in psu_cols if c != ORVAN_CERTAINTY_PSU] or [row_index_col]
        in_single = name_col(stratum_col).cast(pl.String).is_in(singleton_keys)
        previous = (
            pl.col(ORVAN_CERTAINTY_PSU).cast(pl.String)
            if ORVAN_CERTAINTY_PSU in frame.columns
            else pl.lit(None, dtype=pl.String)
        )
        frame = frame.with_columns(
            pl.when(in_single)
            .then(name_col(row_index_col).cast(pl.String))
            .otherwise(previous)
            .alias(ORVAN_CERTAINTY_PSU)
        )
        new_psu = tuple(base_cols + [ORVAN_CERTAINTY_PSU])
        design = design.update(psu=new_psu)
        frame = self._rebuild_key(frame, "psu", list(new_psu))
        suffix = (self._sample._internal_design or {}).get("suffix") or _INTERNAL_CONCAT_SUFFIX
        new_psu_col = f"psu{suffix}"
        after = self._counts_before(frame, stratum_col, new_psu_col)
        return frame, design, _result(SingletonMethod.CERTAINTY, singles, tuple(singleton_keys), before, after)

    def _apply_skip(self, singles: list[SingletonInfo]) -> tuple[pl.DataFrame, Design, SingletonResult]:
        frame, design, stratum_col, psu_col = self._start()
        singleton_keys = [s.stratum_key for s in singles]
        before = self._counts_before(frame, stratum_col, psu_col)
        frame = frame.filter(~name_col(stratum_col).cast(pl.String).is_in(singleton_keys))
        after = self._counts_before(frame, stratum_col, psu_col)
        return frame, design, _result(SingletonMethod.SKIP, singles, tuple(singleton_keys), before, after)

    def _apply_combine(
        self, mapping: Mapping[str, Mapping[Any, Any]], singles: list[SingletonInfo]
    ) -> tuple[pl.DataFrame, Design, SingletonResult]:
        frame, design, stratum_col, psu_col = self._start()
        per_col_map = self._require_per_column_mapping(mapping)
        stratum_cols = self._to_cols(design.stratum)
        psu_cols = self._to_cols(design.psu)
        allowed = set(stratum_cols) | set(psu_cols)
        bad = [c for c in per_col_map if c not in allowed]
        if bad:
            raise ValueError(
                f"Combine mapping refers to columns not in design.stratum/psu: {bad!r}. Allowed: {sorted(allowed)!r}"
            )
        before = self._counts_before(frame, stratum_col, psu_col)
        exprs = []
        for col, recode in per_col_map.items():
            if col not in frame.columns:
                raise ValueError(f"Column {col!r} not found in data.")
            exprs.append(name_col(col).replace(recode).alias(col))
        strata_recoded = any(c in per_col_map for c in stratum_cols)
        psus_recoded = any(c in per_col_map for c in psu_cols)
        if strata_recoded and psu_cols and not psus_recoded and ORVAN_STRATUM_BEFORE_COMBINE not in psu_cols:
            # PSUs are labelled within strata: merging two strata must not merge
            # their PSUs that happen to share a label, so the PSU keeps the
            # stratum it was sampled in.
            if ORVAN_STRATUM_BEFORE_COMBINE in frame.columns:
                raise ValueError(
                    f"Column {ORVAN_STRATUM_BEFORE_COMBINE!r} is reserved for the combine repair; "
                    "rename it before repairing singleton strata."
                )
            frame = frame.with_columns(name_col(stratum_col).cast(pl.String).alias(ORVAN_STRATUM_BEFORE_COMBINE))
            psu_cols = [ORVAN_STRATUM_BEFORE_COMBINE, *psu_cols]
            design = design.update(psu=tuple(psu_cols))
            psus_recoded = True
        if exprs:
            frame = frame.with_columns(exprs)
        if strata_recoded:
            frame = self._rebuild_key(frame, "stratum", stratum_cols)
        if psus_recoded:
            frame = self._rebuild_key(frame, "psu", psu_cols)
        residual = self._detect_on_df(frame, design)
        if residual:
            raise SingletonError.from_singletons(residual, "singleton.combine")
        after = self._counts_before(frame, stratum_col, psu_col)
        return frame, design, _result(SingletonMethod.COMBINE, singles, tuple(sorted(per_col_map)), before, after)

    def _require_per_column_mapping(self, mapping: Any) -> dict[str, dict[Any, Any]]:
        if not isinstance(mapping, Mapping):
            raise TypeError(f"combine() expects {{column: {{old: new}}}}; got {type(mapping).__name__}.")
        if not mapping:
            raise ValueError("mapping cannot be empty")
        out: dict[str, dict[Any, Any]] = {}
        for col, value in mapping.items():
            if not isinstance(value, dict):
                raise TypeError(
                    f"combine() expects {{column: {{old: new}}}}. Value for '{col}' was "
                    f"{type(value).__name__}, expected dict."
                )
            out[col] = value
        return out
