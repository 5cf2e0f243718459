"""Post-stratification: the weights of every post-stratum scaled to its known total."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from orvan.core.terms import Feature
from orvan.core.types import DomainScalarMap, Number
from orvan.engine.label_codes import DomainCodes
from orvan.engine.weighting.adj_poststratification import _poststratify_many_detail
from orvan.utils.arguments import answers_r_names
from orvan.weighting._common import (
    _check_positive_targets,
    _refuse_control_shape,
    _refuse_missing_domains,
    _rep_columns,
    _warn_and_keep,
    _WeightingBase,
    shared_docs,
)

if TYPE_CHECKING:  # pragma: no cover
    from orvan.core.sample import Sample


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


def _missed_controls_text(missed: list[tuple[int, Any]], col_names: list[str]) -> str:
    """The warning on weight columns left short of a post-stratum's control,
    naming the columns (the weight first, then its replicates) and each
    post-stratum in which they hold no weight."""

    def listed(cols: list[str]) -> str:
        return ", ".join(cols[:10]) + (f" and {len(cols) - 10} more" if len(cols) > 10 else "")

    by_cell: dict[Any, list[str]] = {}
    for c, key in missed:
        by_cell.setdefault(key, []).append(col_names[c] if c < len(col_names) else f"column {c}")
    cols = list(dict.fromkeys(col_names[c] if c < len(col_names) else f"column {c}" for c, _ in missed))
    what = "replicate columns" if all(c > 0 for c, _ in missed) else "weight columns"
    cells = "; ".join(
        f"{'the whole sample' if key is None else f'post-stratum {key!r}'} holds no weight in {listed(names)}"
        for key, names in by_cell.items()
    )
    return (
        f"Post-stratified {what} {listed(cols)} miss their controls: {cells} (their weights there stay 0); "
        "a replicate that drops every unit of a post-stratum cannot reach its control."
    )


class _PostStratification(_WeightingBase):
    """``poststratify`` of the weighting namespace."""

    @answers_r_names("Weighting.poststratify")
    @shared_docs(new="orvan_poststratified_", rep="ps_")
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

        In each level of ``by`` the weights are scaled so that they add up to
        the control total (or to the factor times the current total of all
        weights). The weights, and the estimates made with them, are those of
        R's ``postStratify``; the standard errors are not always (see Notes).

        Parameters
        ----------
        controls : number, dict or None, default None
            Control totals: a mapping from post-stratum (level of ``by``) to its
            total, or one number (the total of the whole sample, or of every
            post-stratum with ``by``). A post-stratum is named by its value, or
            by another writing of it (the text "1" for the number 1) when no
            other post-stratum reads alike, as in `rake` and `calibrate`.
        factors : number, dict or None, default None
            Shares in place of totals: a post-stratum's target is its factor times
            the current total of all weights. Ignored when ``controls`` is given.
        by : str, Cat, Cross or None, default None
            The post-stratification variable: a column name, ``Cat("col")``, or ``Cross("a", "b")`` for the
            combinations of several columns.
        <new weight>
        <update design>

        Returns
        -------
        Sample
            The same sample, with the post-stratified weight.

        Raises
        ------
        AssertionError
            Neither ``controls`` nor ``factors`` given.
        <missing weight>
        ValueError
            A mapping without ``by``; post-strata in the data and in the mapping
            that differ; a ``by`` column with missing values (null or NaN),
            naming the column and its rows, unless the mapping gives the
            missing post-stratum's total under None; a total that is not finite
            or not above 0; both ``replace`` and ``wgt_name``.

        Notes
        -----
        <in place>

        The Taylor standard errors that follow treat the post-stratified
        weights as fixed, as if they were design weights; R's ``postStratify``
        linearises the adjustment, which gives smaller standard errors for
        variables related to the post-strata. Replicate weights created before
        post-stratifying (`create_jk_wgts` and the others) are post-stratified
        with the weight, each to the same totals, and carry the adjustment into
        the replicate variance, as R's ``postStratify`` of a replicate design.
        A replicate that holds no weight in a post-stratum (a jackknife
        replicate that drops every unit of it) cannot reach that control: its
        weights there stay 0, and a RuntimeWarning (also kept in
        ``sample.warnings``, code ``POSTSTRAT_CONTROLS_UNMET``) names the
        replicates and the post-strata, as `rake` and `calibrate` do.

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
        for param, value in (("controls", controls), ("factors", factors)):
            _refuse_control_shape(
                value, param=param, method="poststratify", shape="a mapping {level of by: value}", number=True
            )
        _check_positive_targets(controls, "Control total", "post-stratum")
        if controls is None:
            _check_positive_targets(factors, "Factor", "post-stratum")

        if by is not None:
            _refuse_missing_domains(
                self._sample._data, by, controls if controls is not None else factors, "Post-stratum"
            )
        missed: list[tuple[int, Any]] = []
        design, data = self._sample._design, self._sample._data

        def kernel(ws: list[np.ndarray], by_arr: DomainCodes | None) -> list[np.ndarray]:
            if by_arr is None:
                _refuse_mapping_without_by(controls, factors)
            out, misses = _poststratify_many_detail(ws, controls, factors, by_arr)
            missed.extend(misses)
            return out

        sample = self._simple_adjustment(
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
        if missed:
            # the columns as the kernel read them: the weight, then its replicates
            col_names = [design.wgt or ""]
            if not ignore_reps and design.rep_wgts is not None:
                col_names += _rep_columns(design, data)
            detail = _missed_controls_text(missed, col_names)
            # A replicate can legitimately drop every unit of a post-stratum (a
            # jackknife replicate that removes the PSU holding them): warn, do not refuse.
            _warn_and_keep(
                sample,
                detail,
                code="POSTSTRAT_CONTROLS_UNMET",
                title="Post-stratified replicates miss their controls",
                where="Sample.weighting.poststratify",
                param="controls" if controls is not None else "factors",
            )
        return sample
