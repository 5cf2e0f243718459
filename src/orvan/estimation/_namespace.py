"""What every road of the estimation namespace reads: the sample's caches, the
reader of a request's columns and the builder of its result.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import msgspec
import numpy as np
import polars as pl

from orvan.core.constants import _INTERNAL_CONCAT_SUFFIX
from orvan.core.design_index import sample_kernel_design
from orvan.core.enumerations import EstMethod, PopParam
from orvan.core.sample_caches import design_cache, float_weights, sample_caches
from orvan.core.types import Category
from orvan.engine.estimation.frame_columns import ColumnReader
from orvan.engine.estimation.taylor_request import TaylorDesign
from orvan.engine.estimation.variance import KernelDesign
from orvan.estimation.estimate import Estimate, ParamEst

if TYPE_CHECKING:
    from orvan.core.sample import Sample


_UNIT_WGT = "__unit_wgt__"
_STRATA_CODES = f"_strata_{_INTERNAL_CONCAT_SUFFIX}"
_PSU_CODES = f"_psu_{_INTERNAL_CONCAT_SUFFIX}"
_BY_KEY = f"by{_INTERNAL_CONCAT_SUFFIX}"
_PLUGIN_BY_KEY = f"_by_{_INTERNAL_CONCAT_SUFFIX}"


def _level_value(level: Any) -> Any:
    """A category level as the Taylor engine names it: integral numbers become
    integers; a text is its own level, labelled by its own text ("01" and "1"
    are two levels of a text column)."""
    if level is None or isinstance(level, (bool, np.bool_)):
        return level if not isinstance(level, np.bool_) else bool(level)
    if isinstance(level, (int, np.integer)):
        return int(level)
    if isinstance(level, (float, np.floating)):
        f = float(level)
        return int(f) if math.isfinite(f) and f.is_integer() else f
    return level


class EstimationCore:
    """The sample, its caches and the steps every request of the estimation namespace shares."""

    def __init__(self, sample: Sample) -> None:
        self._sample = sample
        # The caches live on the sample: `sample.estimation` is a new namespace
        # at each access, and the design codes should be built once per sample
        # (they are rebuilt when the frame, design or correction change).
        self._caches: dict[str, Any] = sample_caches(sample)

    @property
    def _design_cache(self) -> dict[str, Any] | None:
        return self._caches.get("design")

    @_design_cache.setter
    def _design_cache(self, value: dict[str, Any] | None) -> None:
        self._caches["design"] = value

    @property
    def _polars_cache(self) -> dict[str, Any] | None:
        return self._caches.get("polars")

    @_polars_cache.setter
    def _polars_cache(self, value: dict[str, Any] | None) -> None:
        self._caches["polars"] = value

    def _get_factorized_design(self) -> dict[str, Any]:
        """The sample's coded design and the stores kept beside it (``design_cache``)."""
        return design_cache(self._sample, self._caches)

    def _kernel_design(self) -> KernelDesign:
        """The sample's design as every request reads it: its design index's
        kernel design for the sample's correction and replicate weights."""
        return sample_kernel_design(self._sample)

    def _taylor_design(self) -> TaylorDesign:
        """The design of the sample's rows as the Taylor kernel reads it (kept
        by the sample's kernel design, built once per design)."""
        taylor: TaylorDesign = self._get_factorized_design()["kernel"].taylor()
        return taylor

    @staticmethod
    def _float_weights(fact: dict[str, Any]) -> np.ndarray:
        """The design weights as float64, cast once per design."""
        return float_weights(fact)

    @staticmethod
    def _checked(
        frame: pl.DataFrame,
        y: str | None,
        x: str | None,
        wgt: str | None,
        *,
        labels: Sequence[str] = (),
        drop_nulls: bool = False,
    ) -> tuple[ColumnReader, np.ndarray | None]:
        """The reader of a request's columns (``ColumnReader``) and the rows to
        keep (None: all): the columns present, their nulls refused or, with
        ``drop_nulls``, their rows left out (``labels``: the domain columns)."""
        reader = ColumnReader(offers_drop_nulls=True)
        keep = reader.check(
            frame, [(wgt, "weight"), (y, "value"), (x, "denominator")], labels=labels, drop_nulls=drop_nulls
        )
        return reader, keep

    @staticmethod
    def _with_domain(p: ParamEst, by: tuple[str, ...], by_level: tuple[Any, ...] | Category | None) -> ParamEst:
        return msgspec.structs.replace(p, by=by, by_level=by_level)

    def _build_estimate_result_light(
        self,
        est_list: list[ParamEst],
        est_cov: np.ndarray,
        param: PopParam,
        alpha: float,
        by_cols: list[str],
        as_factor: bool,
        method: EstMethod = EstMethod.TAYLOR,
        *,
        degrees_of_freedom: int | None = None,
    ) -> Estimate:
        estimate = Estimate(param, alpha=alpha)
        estimate.method = method
        estimate.covariance = est_cov
        estimate.as_factor = as_factor
        if by_cols:
            estimate.estimates = [self._with_domain(p, tuple(by_cols), p.by_level) for p in est_list]
        else:
            estimate.estimates = est_list
        self._design_metadata(estimate)
        if degrees_of_freedom is not None:
            estimate.degrees_freedom = degrees_of_freedom
        return estimate

    def _design_metadata(self, estimate: Estimate) -> None:
        """Strata, PSUs and degrees of freedom of the sample's design on `estimate`."""
        fact = self._get_factorized_design()
        st_levels = fact["levels"][0]
        if st_levels is not None:
            estimate.strata = list(st_levels)
            estimate.n_strata = fact["n_strata"]
        estimate.n_psus = fact["n_psus"]
        estimate.degrees_freedom = fact["df"]
