"""Nonresponse adjustment of the weight within adjustment classes."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
import polars as pl

from orvan.core.design import Design
from orvan.core.terms import Feature
from orvan.core.types import DomainScalarMap
from orvan.engine.weighting.adj_nonresponse import _adjust_nr, _adjust_nr_detail, _response
from orvan.errors import MethodError
from orvan.utils._columns import name_col
from orvan.utils.arguments import answers_r_names
from orvan.weighting._common import (
    _by_columns,
    _column_values,
    _domain_codes,
    _free_prefix,
    _name_rep_cols,
    _rep_columns,
    _unique_name,
    _warn_and_keep,
    _weight_array,
    _WeightingBase,
    shared_docs,
)

if TYPE_CHECKING:  # pragma: no cover
    from orvan.core.sample import Sample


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


def _without_null_classes(df: pl.DataFrame, cols: list[str], drop_nulls: bool) -> pl.DataFrame:
    """``df`` without the rows whose class has a missing value (``drop_nulls``), or
    ``df`` itself when there are none; with missing values and no ``drop_nulls``
    a ValueError names the columns: a missing class is no class to adjust in."""
    counts = {c: df.get_column(c).null_count() for c in dict.fromkeys(cols)}
    nulls = {c: k for c, k in counts.items() if k}
    if not nulls:
        return df
    if not drop_nulls:
        shown = ", ".join(f"{c!r} ({k})" for c, k in nulls.items())
        raise ValueError(
            f"Adjustment class columns hold missing values: {shown}. Fill them (a level of their own), "
            "or pass drop_nulls=True to leave those rows out of the sample."
        )
    return df.filter(pl.all_horizontal([name_col(c).is_not_null() for c in nulls]))


class _NonresponseAdjustment(_WeightingBase):
    """``adjust_nr`` of the weighting namespace."""

    @answers_r_names("Weighting.adjust_nr")
    @shared_docs(new="orvan_adjusted_", rep="adj_", none="None")
    def adjust_nr(
        self,
        resp_status: str,
        by: Feature | None = None,
        *,
        resp_mapping: DomainScalarMap | None = None,
        wgt_name: str | None = None,
        replace: bool = False,
        rep_wgts_prefix: str | None = None,
        ignore_reps: bool = False,
        unknown_to_inelig: bool = True,
        update_design_wgts: bool = True,
        keep_resp: bool = True,
        drop_nulls: bool = False,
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
        by : str, Cat, Cross or None, default None
            Adjustment classes; None adjusts over the whole sample. A missing
            value in a class column is refused (see ``drop_nulls``).
        resp_mapping : dict or None, default None
            Maps the codes "rr" (respondent), "nr" (nonrespondent), "in"
            (ineligible) and "uk" (unknown) to the codes of ``resp_status``; None
            expects those codes themselves.
        <new weight>
        unknown_to_inelig : bool, default True
            Let units of unknown status pass part of their weight to the
            ineligible units too; with False only to eligible ones.
        <update design>
        keep_resp : bool, default True
            Keep only the respondents' rows in the sample.
        drop_nulls : bool, default False
            Leave the rows whose class (``by``) has a missing value out of the
            sample before adjusting; with False such rows raise an error.

        Returns
        -------
        Sample
            The same sample, with the adjusted weight (and, with ``keep_resp``,
            only the respondents).

        Raises
        ------
        <missing weight>
        MethodError
            A ``resp_mapping`` that is not a mapping (code ``INVALID_TYPE``).
        TypeError
            ``resp_status`` not a column name, or both ``replace`` and
            ``wgt_name``.
        ValueError
            A class whose nonrespondents' (or unknowns') weight has no unit to go
            to, such as a class without respondents (the class is named); a
            missing value in a ``by`` column with ``drop_nulls=False``.

        Notes
        -----
        <in place>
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
        if resp_mapping is not None and not isinstance(resp_mapping, Mapping):
            raise MethodError.invalid_type(
                where="Sample.weighting.adjust_nr",
                param="resp_mapping",
                got=resp_mapping,
                expected="a dict from the standard codes 'rr', 'nr', 'in', 'uk' to the codes of resp_status",
                hint="For instance resp_mapping={'rr': 1, 'nr': 2, 'in': 3, 'uk': 9}.",
            )
        full_height = df.height
        if by is not None:
            df = _without_null_classes(df, _by_columns(df, by, "by"), drop_nulls)
        class_arr: Any = _domain_codes(df, by)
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
            # The respondents as the kernel saw them (statuses mapped through ``resp_mapping``).
            frame = frame.filter(pl.lit(pl.Series("__orvan__resp", status == "rr", dtype=pl.Boolean)))

        if frame.height != full_height:
            # Rows left the sample: its derived state (finite population correction,
            # singleton strata, key columns) is rebuilt as for a sample made anew.
            sample._rebind(sample._own_keys_dropped(frame), new_design)
        else:
            with sample._lock:  # one change: no request sees part of it
                sample._data = frame
                sample._design = new_design
        if lost_warning is not None:
            # A replicate can legitimately drop every respondent of a class (a jackknife
            # replicate that removes the PSU holding them): warn, do not refuse.
            _warn_and_keep(
                sample,
                lost_warning,
                code="NR_WEIGHT_LOST",
                title="Replicate weight lost in nonresponse adjustment",
                where="Sample.weighting.adjust_nr",
                param="by",
                hint="Merge adjustment classes so that every class keeps respondents in every replicate.",
            )
        return sample
