"""Normalisation: the weights scaled to a total, overall or per domain."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING

import numpy as np

from orvan.core.terms import Feature
from orvan.core.types import DomainScalarMap, Number
from orvan.engine.label_codes import DomainCodes, key_codes
from orvan.engine.weighting.adj_normalization import _normalize_many
from orvan.utils.arguments import answers_r_names
from orvan.utils.warn import warn_user
from orvan.weighting._common import (
    _check_positive_targets,
    _refuse_control_shape,
    _refuse_missing_domains,
    _WeightingBase,
    shared_docs,
)

if TYPE_CHECKING:  # pragma: no cover
    from orvan.core.sample import Sample


def _warn_zero_domains(w: np.ndarray, by_arr: DomainCodes | np.ndarray, controls: object) -> None:
    """Warn, naming them, about domains whose weights are all 0: no scaling brings them to a total above 0."""
    keys, codes = key_codes(by_arr)
    sums = np.bincount(codes, weights=np.asarray(w, dtype=np.float64), minlength=len(keys))
    zero = [
        k
        for j, k in enumerate(keys)
        if sums[j] == 0 and not (isinstance(controls, Mapping) and controls.get(k, 1.0) == 0)
    ]
    if zero:
        shown = ", ".join(map(repr, zero[:10])) + (f" and {len(zero) - 10} more" if len(zero) > 10 else "")
        warn_user(
            f"normalize: the weights of the domain(s) {shown} are all 0, so they stay 0 and miss their total. "
            "Give these rows weights above 0, or leave them out, first.",
            UserWarning,
        )


class _Normalization(_WeightingBase):
    """``normalize`` of the weighting namespace."""

    @answers_r_names("Weighting.normalize")
    @shared_docs(new="orvan_normalized_", rep="norm_")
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
            domain to total, a domain named as in `poststratify`.
        by : str, Cat, Cross or None, default None
            Domains scaled separately: a column name, ``Cat("col")``, or ``Cross("a", "b")`` for the
            combinations of several columns.
        <new weight>
        <update design>

        Returns
        -------
        Sample
            The same sample, with the normalised weight.

        Raises
        ------
        <missing weight>
        ValueError
            A total that is not finite or not above 0; a ``by`` column with
            missing values (null or NaN), naming the column and its rows, unless
            the mapping gives the missing domain's total under None; a mapping
            key that names no domain of the data (no weight can reach its
            total), as `rake` and `poststratify` refuse it.

        Notes
        -----
        <in place>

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

        _refuse_control_shape(
            controls, param="controls", method="normalize", shape="a mapping {domain: total}", number=True
        )
        _check_positive_targets(controls, "Control total", "domain")
        if by is not None:
            _refuse_missing_domains(self._sample._data, by, controls, "Domain")

        def kernel(ws: list[np.ndarray], by_arr: DomainCodes | None) -> list[np.ndarray]:
            if by_arr is not None:
                _warn_zero_domains(ws[0], by_arr, controls)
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
