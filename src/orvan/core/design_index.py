"""Dense integer coding of design columns: the design index of a sample.

A sample codes its design once, straight from the columns: a stratum id per
row (int32, ``0 .. n_strata - 1``), a PSU id per row unique across the sample
(one id per (stratum, PSU) pair), an SSU id unique across the sample (one id
per (stratum, PSU, SSU) triple), their row counts, and the first row of each
id, from which the level tables and the key texts are built over the distinct
values only.

The columns are coded by the label coding of the engines
(``orvan.engine.label_codes.frame_codes``): one native pass per column, several
columns combined pairwise in one native pass each, a null a value of its own.
Two rows get the same id exactly when their values are equal column by column.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
import polars as pl

from orvan import _native
from orvan.core._sample_keys import _key_expr
from orvan.core.types import CODE_DTYPE
from orvan.engine.estimation.design_df import design_df
from orvan.engine.estimation.taylor_request import fpc_factors
from orvan.engine.estimation.variance import KernelDesign, ReplicateRule
from orvan.engine.estimation.weight_facts import WeightFacts
from orvan.engine.label_codes import category_sort_key, first_rows
from orvan.engine.label_codes import frame_codes as frame_codes  # the design groups' coding, read from here too
from orvan.utils._columns import name_col, select_names


def _as_index(codes: np.ndarray) -> pl.Series:
    """Non-negative int32 codes as a UInt32 series without a copy (Polars' own index type)."""
    return pl.Series(np.ascontiguousarray(codes, dtype=CODE_DTYPE).view(np.uint32))


def _int_pair(
    frame: pl.DataFrame, stratum: list[str], psu: list[str], ranges: Mapping[str, tuple[int, int]] | None = None
) -> tuple[np.ndarray, ...] | None:
    """One native pass for the common design: one integer stratum column and one
    integer PSU column without nulls (None when it does not apply). ``ranges``:
    the (smallest, largest) value of columns, where known."""
    if len(stratum) != 1 or len(psu) != 1:
        return None
    s, p = frame.get_column(stratum[0]), frame.get_column(psu[0])
    if not (s.dtype.is_integer() and p.dtype.is_integer()) or s.null_count() or p.null_count():
        return None
    if s.dtype in (pl.UInt64,) or p.dtype in (pl.UInt64,):
        return None
    dtype = np.int32 if s.dtype == p.dtype == pl.Int32 else np.int64
    a = np.ascontiguousarray(s.to_numpy(), dtype=dtype)
    b = np.ascontiguousarray(p.to_numpy(), dtype=dtype)
    bounds = None
    if ranges and stratum[0] in ranges and psu[0] in ranges:
        bounds = (*ranges[stratum[0]], *ranges[psu[0]])
    return _native.pair_ids(a, b, bounds=bounds)


def level_frame(frame: pl.DataFrame, cols: Sequence[str], first: np.ndarray) -> pl.DataFrame:
    """The values of ``cols`` for each code (from its first row); -0.0 written as 0.0."""
    small = select_names(frame, cols)[pl.Series(first, dtype=pl.Int64)]
    fixes = [
        pl.when(name_col(c) == 0).then(name_col(c).abs()).otherwise(name_col(c)).alias(c)
        for c, dt in small.schema.items()
        if dt in (pl.Float32, pl.Float64)
    ]
    return small.with_columns(fixes) if fixes else small


@dataclass
class GroupIndex:
    """One design group coded: per-row ids and per-id counts, first rows and parent ids."""

    cols: list[str]
    codes: np.ndarray  # int32 per row
    n: int
    counts: np.ndarray  # int64 rows per id
    first: np.ndarray  # int64 first row per id
    parent: np.ndarray | None = None  # int32 enclosing id (stratum of a PSU, PSU of an SSU)
    own: tuple[np.ndarray, int] | None = None  # codes of the group's own columns, per id
    _levels: pl.DataFrame | None = field(default=None, repr=False)


class DesignIndex:
    """The design of one frame coded as dense int32 ids (see the module docstring)."""

    __slots__ = (
        "n_rows",
        "stratum",
        "psu",
        "ssu",
        "_frame",
        "_design_key",
        "_texts",
        "_text_lists",
        "_kernel",
        "_weights",
    )

    def __init__(
        self,
        frame: pl.DataFrame,
        stratum: Sequence[str],
        psu: Sequence[str],
        ssu: Sequence[str],
        *,
        ranges: Mapping[str, tuple[int, int]] | None = None,
    ) -> None:
        """``ranges``: the (smallest, largest) value of columns, where known (saves a pass)."""
        n = frame.height
        self.n_rows = n
        self._frame = frame
        self._design_key: Any = None
        self._texts: dict[str, pl.Series] = {}
        self._text_lists: dict[str, list[str]] = {}
        self._kernel: tuple[Any, Any, str | None, KernelDesign] | None = None
        self._weights: tuple[str, WeightFacts] | None = None
        self.stratum: GroupIndex | None = None
        self.psu: GroupIndex | None = None
        self.ssu: GroupIndex | None = None
        parent: tuple[np.ndarray, int] | None = None
        fused = _int_pair(frame, list(stratum), list(psu), ranges)
        if fused is not None:
            st_codes, psu_codes, fused_up, st_counts, st_first, p_counts, p_first = fused
            self.stratum = GroupIndex(list(stratum), st_codes, int(st_counts.shape[0]), st_counts, st_first)
            self.psu = GroupIndex(list(psu), psu_codes, int(p_counts.shape[0]), p_counts, p_first, fused_up)
            parent = (psu_codes, self.psu.n)
        for name, cols in (("stratum", stratum), ("psu", psu), ("ssu", ssu)):
            cols = list(cols)
            if not cols or (fused is not None and name != "ssu"):
                continue
            own, own_k = frame_codes(frame, cols)
            if parent is None or name == "stratum":
                codes, k, up, own_ids = own, own_k, None, None
            else:
                codes, k, up, own_of = _native.combine_codes(parent[0], parent[1], own, own_k)
                k = int(k)
                own_ids = (own_of, own_k)
            counts, first = first_rows(codes, k)
            g = GroupIndex(cols, codes, k, counts, first, up, own_ids)
            setattr(self, name, g)
            parent = (codes, k)

    # ------------------------------------------------------------ readers

    @property
    def n_strata(self) -> int:
        return 0 if self.stratum is None else self.stratum.n

    @property
    def n_psus(self) -> int:
        """Distinct (stratum, PSU) pairs; rows when the design names no PSU."""
        return self.n_rows if self.psu is None else self.psu.n

    def psu_ids(self) -> np.ndarray:
        """int32 PSU id per row, unique across the sample (rows when there is no PSU)."""
        if self.psu is not None:
            return self.psu.codes
        return np.arange(self.n_rows, dtype=CODE_DTYPE)

    def psu_strata(self) -> np.ndarray | None:
        """Stratum id of each PSU id (None without strata)."""
        if self.stratum is None:
            return None
        if self.psu is None:
            return self.stratum.codes
        return self.psu.parent

    def psus_per_stratum(self, mask: np.ndarray | None = None) -> np.ndarray | None:
        """Number of PSUs in each stratum id (rows when there is no PSU).

        ``mask`` (one bool per row) counts only the PSUs (rows) that hold at
        least one row where it is true: the sampled units of those rows."""
        if self.stratum is None:
            return None
        return self.units_per_stratum(mask)

    def units_per_stratum(self, mask: np.ndarray | None = None) -> np.ndarray:
        """Sampled units (PSUs; rows when there is no PSU) of each stratum id,
        one entry when the design names no stratum; with ``mask``, the units
        that hold at least one row where it is true (int64)."""
        st, psu = self.stratum, self.psu
        if mask is not None:
            mask = np.asarray(mask, dtype=bool)
            if mask.shape != (self.n_rows,):
                raise ValueError(f"The row mask has {mask.shape[0]} entries, the design {self.n_rows} rows.")
        if psu is None:
            if st is None:
                return np.array([self.n_rows if mask is None else int(np.count_nonzero(mask))], dtype=np.int64)
            if mask is None:
                return st.counts.astype(np.int64)
            return _held(st.codes[mask], st.n)[0].astype(np.int64)
        held = psu.counts > 0 if mask is None else _held(psu.codes[mask], psu.n)[0] > 0
        if st is None:
            return np.array([int(np.count_nonzero(held))], dtype=np.int64)
        if psu.parent is None:  # PSU ids are always built within the strata
            raise AssertionError("PSU ids without their strata")
        return np.bincount(psu.parent[held], minlength=st.n).astype(np.int64)

    def group(self, name: str) -> GroupIndex | None:
        found: GroupIndex | None = getattr(self, name)
        return found

    def _named_group(self, name: str) -> GroupIndex:
        g = self.group(name)
        if g is None:
            raise KeyError(f"the design names no {name}")
        return g

    def levels(self, name: str) -> pl.DataFrame:
        """The group's own column values for each id, in id order."""
        g = self._named_group(name)
        if g._levels is None:
            g._levels = level_frame(self._frame, g.cols, g.first)
        return g._levels

    def _key_text_series(self, name: str) -> pl.Series:
        """The key text of each id of the group as a String series (cached)."""
        texts = self._texts.get(name)
        if texts is None:
            g = self._named_group(name)
            lv = self.levels(name)
            if lv.height:
                texts = lv.select(_key_expr(g.cols).alias("k")).get_column("k")
            else:
                texts = pl.Series("k", [], dtype=pl.String)
            self._texts[name] = texts
        return texts

    def key_texts(self, name: str) -> list[str]:
        """The key text of each id of the group (the columns' values as a key, see the sample)."""
        texts = self._text_lists.get(name)
        if texts is None:
            texts = self._text_lists[name] = self._key_text_series(name).to_list()
        return texts

    def _id_keys(self, name: str, alias: str, categorical: bool) -> pl.Series:
        texts = self._key_text_series(name).alias(alias)
        return texts.cast(pl.Categorical) if categorical else texts

    def key_expr(self, name: str, alias: str, *, categorical: bool = True) -> pl.Expr:
        """The group's key column, one text per row built from the key texts of
        the ids, as an expression over a frame of the index's rows: several of them in one ``with_columns`` are built side by
        side (the texts of the ids only, then one gather of their codes)."""
        g = self._named_group(name)
        return pl.lit(self._id_keys(name, alias, categorical)).gather(pl.lit(_as_index(g.codes))).alias(alias)

    # ------------------------------------------------------------ the kernel's design

    def kernel_design(self, fpc: Any = 1, replicate: Any = None, weight: str | None = None) -> KernelDesign:
        """The design every request of the sample reads, built once per index.

        ``fpc`` is the sample's correction: one factor, or a mapping from
        stratum key text to factor; ``replicate`` the design's replicate
        weights record (None without); ``weight`` the weight column, whose
        rows of weight 0 add no PSU to the counts (see `design_df`). The
        result (see `KernelDesign`) is kept while the three stay the same (an
        index lasts while the sample's frame and design groups stay)."""
        held = self._kernel
        if held is not None and _same(held[0], fpc) and _same(held[1], replicate) and held[2] == weight:
            return held[3]
        kd = self._build_kernel_design(fpc, replicate)
        facts = self.weight_facts(weight)
        if facts is not None:
            kd = replace(kd, weights=facts)
            if facts.any_zero:
                counted = design_df(kd.taylor(), facts.w)
                kd = replace(kd, df=counted.count, n_psus=counted.n_psus, strata_count=counted.n_strata)
        self._kernel = (fpc, replicate, weight, kd)
        return kd

    def weight_facts(self, weight: str | None) -> WeightFacts | None:
        """The facts of the weight column ``weight`` (rows of weight 0 and of
        negative weight, see `WeightFacts`), over its values as float64, found
        once per index (None without a weight column)."""
        if weight is None or weight not in self._frame.columns:
            return None
        held = self._weights
        if held is not None and held[0] == weight:
            return held[1]
        facts = WeightFacts(np.ascontiguousarray(self._frame.get_column(weight).to_numpy(), dtype=np.float64))
        self._weights = (weight, facts)
        return facts

    def _build_kernel_design(self, fpc: Any, replicate: Any) -> KernelDesign:
        """The one place where the design is coded for the kernels (unit ids in
        the engines' stratum order, correction factors, counts)."""
        n = self.n_rows
        st_g, psu_g = self.stratum, self.psu
        rank = None
        labels: list[Any] | None = None
        keys: list[str] | None = None
        if st_g is not None:
            own = (
                self.levels("stratum").get_column(st_g.cols[0]).to_list()
                if len(st_g.cols) == 1
                else list(self.key_texts("stratum"))
            )
            order = stratum_order(own)
            if order != list(range(len(own))):
                rank = np.empty(len(own), dtype=CODE_DTYPE)
                rank[np.asarray(order, dtype=np.int64)] = np.arange(len(own), dtype=CODE_DTYPE)
            labels = [own[j] for j in order]
            if isinstance(fpc, Mapping):  # a correction keyed by the strata's key texts
                texts = self.key_texts("stratum")
                keys = [texts[j] for j in order]
        by_code = _fpc_by_code(fpc, keys)
        n_strata = len(labels) if labels is not None else 0
        unit = unit_stratum = None
        if psu_g is not None:
            unit, unit_stratum = _units(psu_g, st_g, rank)
        n_st = self.n_strata if st_g is not None else 1
        n_ps = self.n_psus
        df, counted_st, counted_ps = (n_ps - n_st, n_st, n_ps) if n else (0, 0, 0)
        rule = None
        if replicate is not None:
            rule = ReplicateRule.of(
                replicate.method,
                replicate.columns,
                fay_coef=replicate.fay_coef,
                rep_coefs=replicate.rep_coefs,
                df=replicate.df,
            )
        return KernelDesign(
            n_rows=n,
            n_strata=n_strata,
            n_psus=counted_ps,
            strata_count=counted_st,
            df=df,
            unit=unit,
            unit_stratum=unit_stratum,
            fpc=fpc_factors(by_code, n_strata if labels is not None else None, None),
            fpc_by_code=by_code,
            stratum_labels=labels,
            psu_labels=list(range(psu_g.n)) if psu_g is not None else None,
            index_stratum=st_g.codes if st_g is not None else None,
            rank=rank,
            replicate=rule,
        )


def sample_kernel_design(sample: Any) -> KernelDesign:
    """The design every request of ``sample`` reads: its design index's kernel
    design for the sample's correction and replicate weights (kept by the index)."""
    index: DesignIndex = sample._design_index()
    return index.kernel_design(getattr(sample, "_fpc", 1), sample._design.rep_wgts, sample._design.wgt or None)


def replicate_columns(sample: Any) -> list[str]:
    """The replicate-weight columns of ``sample``'s design (none without them);
    ValueError when the data lack one of them."""
    rep = sample._design.rep_wgts
    if rep is None:
        return []
    cols = list(rep.columns)
    frame_cols = set(sample._data.columns)
    missing = [c for c in cols if c not in frame_cols]
    if missing:
        raise ValueError(f"Replicate weight columns not found in data: {missing}.")
    return cols


def _held(codes: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
    """(rows of each code, first row of each code) of int32 ``codes``."""
    return first_rows(np.ascontiguousarray(codes, dtype=np.int32), k)


def _same(a: Any, b: Any) -> bool:
    if a is b:
        return True
    try:
        return bool(type(a) is type(b) and a == b)
    except Exception:  # noqa: BLE001 - values that do not compare are unequal
        return False


def stratum_order(levels: list[Any]) -> list[int]:
    """Positions of stratum ``levels`` in the engines' order: numbers by value, then texts; a null last."""
    return sorted(
        range(len(levels)),
        key=lambda j: (1, (0, 0.0)) if levels[j] is None else (0, category_sort_key(levels[j])),
    )


def _fpc_by_code(fpc: Any, keys: list[str] | None) -> Any:
    """The correction as one factor (None for none), or a mapping from stratum
    code (engines' order) to factor; ``keys``: the strata's key texts."""
    if not isinstance(fpc, Mapping):
        f = float(fpc)
        return None if f == 1.0 else f
    if keys is None:
        raise ValueError("The finite population correction is given per stratum, but the design names no stratum.")
    out: dict[int, float] = {}
    for code, k in enumerate(keys):
        if k not in fpc:
            raise ValueError(f"The finite population correction has no factor for stratum {k!r}.")
        out[code] = float(fpc[k])
    return out


def _units(psu: GroupIndex, stratum: GroupIndex | None, rank: np.ndarray | None) -> tuple[np.ndarray, np.ndarray]:
    """Unit ids (int32, one per row) and the stratum of each unit, units following the strata in the engines' order.

    The index's own arrays when its strata are in that order (no copy); else
    units renumbered once (an int32 gather)."""
    if stratum is None:
        return psu.codes, np.zeros(psu.n, dtype=CODE_DTYPE)
    if psu.parent is None:  # PSU ids are always built within the strata
        raise AssertionError("PSU ids without their strata")
    if rank is None:
        return psu.codes, psu.parent
    strata = rank[psu.parent]
    order = np.argsort(strata, kind="stable")
    new_id = np.empty(psu.n, dtype=CODE_DTYPE)
    new_id[order] = np.arange(psu.n, dtype=CODE_DTYPE)
    return new_id[psu.codes], np.ascontiguousarray(strata[order], dtype=CODE_DTYPE)


def key_column(
    frame: pl.DataFrame, cols: Sequence[str], alias: str, *, categorical: bool, sep: str, null_token: str
) -> pl.Series:
    """The key column of ``cols`` of an eager frame: codes first, texts of the distinct values only."""
    codes, k = frame_codes(frame, cols)
    _, first = first_rows(codes, k)
    lv = level_frame(frame, cols, first)
    texts = lv.select(_key_expr(list(cols), sep=sep, null_token=null_token).alias(alias)).get_column(alias)
    if categorical:
        texts = texts.cast(pl.Categorical)
    return texts.gather(_as_index(codes)).alias(alias)
