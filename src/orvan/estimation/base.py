"""The estimation namespace of a sample: means, totals, proportions, ratios and medians.

Taylor means, totals, proportions and ratios hand the sample's arrays (its
design index, cached domain codes and category keys) straight to the Taylor
kernel through the engine's preparation and row steps
(``orvan.engine.estimation.taylor_request``), the steps the Polars plug-in
``polars_orvan`` is built on too; replicate-weight requests go to the
plug-in, and medians to the in-process Taylor engine. All of them read the
same cached design, so they share their strata, PSUs, domains, category
order, degrees of freedom and finite population correction.
"""

from __future__ import annotations

import dataclasses
import logging
import math
import warnings
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import polars as pl

import polars_orvan as ps
from orvan import _native
from orvan.core.constants import _INTERNAL_CONCAT_SUFFIX
from orvan.core.design_index import replicate_columns, sample_kernel_design
from orvan.core.enumerations import EstMethod, PopParam, QuantileMethod
from orvan.core.sample_caches import (
    design_cache,
    float_weights,
    proportion_keys,
    sample_caches,
    sample_domain_keys,
    shared_category_keys,
)
from orvan.core.types import Category
from orvan.engine.estimation.frame_columns import (
    ColumnReader,
    category_keys,
    domain_codes,
    domain_keys,
    float_column,
    raw_category_keys,
    require_columns,
)
from orvan.engine.estimation.intervals import confidence_limits
from orvan.engine.estimation.taylor import (
    _estimate_taylor,
    categorical_median_rows,
    median_design_of_rows,
    median_on_design,
)
from orvan.engine.estimation.taylor_request import (
    TaylorDesign,
    t_quantile,
    taylor_rows,
)
from orvan.engine.estimation.variance import KernelDesign
from orvan.estimation.estimate import Estimate, ParamEst
from orvan.utils.checks import check_alpha
from orvan.utils.helpers import _colspec_to_list

if TYPE_CHECKING:
    from orvan.core.sample import Sample

log = logging.getLogger(__name__)

_UNIT_WGT = "__unit_wgt__"
_STRATA_CODES = f"_strata_{_INTERNAL_CONCAT_SUFFIX}"
_PSU_CODES = f"_psu_{_INTERNAL_CONCAT_SUFFIX}"
_BY_KEY = f"by{_INTERNAL_CONCAT_SUFFIX}"
_PLUGIN_BY_KEY = f"_by_{_INTERNAL_CONCAT_SUFFIX}"
# Keyed by name: the plug-in may still be loading when this module is imported.
_REPLICATE_METHODS = (EstMethod.BRR, EstMethod.BOOTSTRAP, EstMethod.JACKKNIFE, EstMethod.SDR)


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


def _labels_as_read(frame: pl.DataFrame, cols: list[str], labels: list[tuple[Any, ...]]) -> list[tuple[Any, ...]]:
    """Domain labels as values of their columns' types (as a frame of them reads back)."""
    if not labels:
        return []
    values = [pl.Series(c, [lab[j] for lab in labels], dtype=frame.schema[c]).to_list() for j, c in enumerate(cols)]
    return list(zip(*values))


def _values_as_read(frame: pl.DataFrame, col: str, values: list[Any] | None) -> list[Any]:
    """Category labels as values of the column's type."""
    return pl.Series(col, list(values or ()), dtype=frame.schema[col]).to_list()


def _warn_no_replicate_deff(request: str, method: Any) -> None:
    """Say, once per request, that ``deff=True`` gives nothing on the replicate road."""
    name = getattr(method, "value", method)
    warnings.warn(
        f"Estimation.{request}(deff=True): replicate designs give no design effect; the {name} "
        "estimates carry none (deff is None). Ask with method=EstMethod.TAYLOR for design effects.",
        UserWarning,
        stacklevel=3,
    )


class Estimation:
    """Estimation namespace of a `Sample`: means, totals, proportions, ratios, medians.

    Reached as ``sample.estimation``. Each request returns an `Estimate` with
    point estimates, standard errors, confidence limits and, on request,
    design effects, for the whole sample or by domain (``by=``). Variances
    come from Taylor linearisation over the design's strata, PSUs and finite
    population correction, or from the design's replicate weights.

    Parameters
    ----------
    sample : Sample
        The sample to estimate from.

    Notes
    -----
    Domain estimates keep the whole sample in the variance (as R's
    ``svyby``), unlike filtering the rows first.

    Examples
    --------
    >>> import polars as pl
    >>> from orvan import Design, Sample
    >>> hh = pl.read_csv("examples/household_survey.csv")
    >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
    >>> round(s.estimation.mean("income").estimates[0].est, 2)
    18128.44
    """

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

    # ------------------------------------------------------------ design caches

    def _get_factorized_design(self) -> dict[str, Any]:
        """The sample's coded design and the stores kept beside it (``design_cache``)."""
        return design_cache(self._sample, self._caches)

    def _kernel_design(self) -> KernelDesign:
        """The sample's design as every request reads it: its design index's
        kernel design for the sample's correction and replicate weights."""
        return sample_kernel_design(self._sample)

    def _taylor_design(self) -> TaylorDesign:
        """The design of the sample's rows as the Taylor kernel reads it (built once per design)."""
        fact = self._get_factorized_design()
        held = fact.get("taylor")
        if held is not None:
            return held
        out = fact["kernel"].taylor()
        fact["taylor"] = out
        return out

    @staticmethod
    def _design_counts(n: int, st_codes: Any, st_levels: Any, psu_codes: Any, psu_levels: Any) -> tuple[int, int, int]:
        """(df, strata, PSUs) with PSUs counted within strata; rows act as PSUs without a PSU."""
        if n == 0:
            return 0, 0, 0
        df, n_strata, n_psus = _native.design_df(
            n,
            stratum=st_codes,
            n_strata=len(st_levels) if st_codes is not None else 0,
            psu=psu_codes,
            n_psu=len(psu_levels) if psu_codes is not None else 0,
        )
        return int(df), int(n_strata), int(n_psus)

    def _get_polars_design_info(self) -> dict[str, Any]:
        fact = self._get_factorized_design()
        cache = self._polars_cache
        if cache is not None and cache["key"] is fact["key"]:
            return cache
        self._polars_cache = None
        frame: pl.DataFrame = self._sample._data
        design = self._sample._design
        extra: list[pl.Series | pl.Expr] = []
        strata_col = psu_col = None
        st_codes = fact["stratum"][0]
        if st_codes is not None:
            strata_col = _STRATA_CODES
            extra.append(pl.Series(_STRATA_CODES, st_codes, dtype=pl.Int64))
        psu_codes = fact["psu"][0]
        if psu_codes is not None:
            psu_col = _PSU_CODES
            extra.append(pl.Series(_PSU_CODES, psu_codes, dtype=pl.Int64))
        if design.wgt:
            weight_col = design.wgt
            if frame.schema[weight_col] != pl.Float64:
                extra.append(pl.col(weight_col).cast(pl.Float64))
        else:
            weight_col = _UNIT_WGT
            extra.append(pl.lit(1.0, dtype=pl.Float64).alias(_UNIT_WGT))
        data = frame.with_columns(extra) if extra else frame
        cache = {
            "n_rows": frame.height,
            "data": data,
            "strata_col": strata_col,
            "psu_col": psu_col,
            "weight_col": weight_col,
            "key": fact["key"],
        }
        self._polars_cache = cache
        return cache

    # ------------------------------------------------------------ in-process preparation

    def _ensure_float64(self, data: pl.DataFrame, cols: list[str]) -> pl.DataFrame:
        """Cast specified columns to Float64 if needed."""
        casts = [pl.col(c).cast(pl.Float64) for c in cols if c in data.columns and data.schema[c] != pl.Float64]
        return data.with_columns(casts) if casts else data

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

    def _prepare_data_and_design(
        self,
        y: str | None = None,
        x: str | None = None,
        by: str | Sequence[str] | None = None,
        drop_nulls: bool = False,
    ):
        frame: pl.DataFrame = self._sample._data
        design = self._sample._design
        by_cols = _colspec_to_list(by)
        needed = [c for c in (y, x) if c] + by_cols + list(design.specified_fields())
        needed = list(dict.fromkeys(needed))
        fact = self._get_factorized_design()
        require_columns(frame, needed)
        work = frame.select(needed)
        reader, mask = self._checked(work, y, x, design.wgt or None, labels=by_cols, drop_nulls=drop_nulls)
        if mask is not None:
            work = work.filter(pl.Series(mask))
        reader.refuse_empty(work)

        def _get_d_arr(name: str) -> np.ndarray | None:
            val = fact[name]
            arr = val[0] if isinstance(val, tuple) else val
            if arr is None:
                return None
            return arr[mask] if mask is not None else arr

        domain_map = None
        dat_arrs: dict[str, Any] = {}
        wgt = fact["wgt"]
        if design.wgt:
            reader.add(np.asarray(wgt[mask] if mask is not None else wgt), design.wgt, "weight")
        if y:
            dat_arrs["y"] = reader.add(work.get_column(y).to_numpy(), y, "value")
        if x:
            dat_arrs["x"] = reader.add(work.get_column(x).to_numpy(), x, "denominator")
        # infinite (or NaN) values would turn every estimate they touch into NaN
        reader.refuse()
        if by_cols:
            codes, labels = domain_codes(work, by_cols)
            dat_arrs["by"] = codes
            domain_map = pl.DataFrame(
                [pl.Series(_BY_KEY, np.arange(len(labels), dtype=np.int64))]
                + [pl.Series(c, [lab[j] for lab in labels], dtype=work.schema[c]) for j, c in enumerate(by_cols)]
            )
        rep = design.rep_wgts
        rep_arr = None
        if rep is not None:
            rep_cols = list(rep.columns)
            absent = [c for c in rep_cols if c not in work.columns]
            if not absent:
                rep_arr = work.select(rep_cols).to_numpy()
        des_arrs = {
            "stratum": _get_d_arr("stratum"),
            "psu": _get_d_arr("psu"),
            "ssu": _get_d_arr("ssu"),
            "wgt": wgt[mask] if mask is not None else wgt,
            "rep_weights": rep_arr,
            "fpc": fact["fpc"],
            # the rows kept (None: all); `_kept_engine_fpc` takes the correction of those rows
            "mask": mask,
        }
        d_meta = {"stratum": fact["stratum"][1], "psu": fact["psu"][1]}
        return domain_map, by_cols, dat_arrs, des_arrs, d_meta

    # ------------------------------------------------------------ method

    def _resolve_method(self, user_method: EstMethod | None) -> EstMethod:
        """The method to use: the one given, else the replicate weights' method, else Taylor."""
        if user_method is not None:
            return user_method
        rep = self._sample._design.rep_wgts
        if rep is not None:
            return rep.method
        return EstMethod.TAYLOR

    # ------------------------------------------------------------ result builders

    def _build_estimate_result(
        self,
        est_list: list[ParamEst],
        est_cov: np.ndarray,
        param: PopParam,
        alpha: float,
        domain_map: pl.DataFrame | None,
        by_cols: list[str],
        d_arrs: dict[str, Any],
        d_meta: dict[str, Any],
        as_factor: bool,
        method: EstMethod = EstMethod.TAYLOR,
        degrees_of_freedom: int | None = None,
    ) -> Estimate:
        """Construct the final Estimate object."""
        estimate = Estimate(param, alpha=alpha)
        estimate.method = method
        estimate.covariance = est_cov
        estimate.as_factor = as_factor
        if by_cols and domain_map is not None:
            key_to_levels = {row[_BY_KEY]: tuple(row[c] for c in by_cols) for row in domain_map.to_dicts()}
            rows = []
            for p in est_list:
                key = p.by_level
                if isinstance(key, tuple) and len(key) == 1:
                    key = key[0]
                levels = key_to_levels.get(key)
                if levels is None:
                    levels = key if isinstance(key, tuple) else (key,)
                rows.append(self._with_domain(p, tuple(by_cols), levels))
            estimate.estimates = rows
        else:
            estimate.estimates = est_list
        st, psu, wgt = d_arrs.get("stratum"), d_arrs.get("psu"), d_arrs["wgt"]
        if st is not None:
            levels = d_meta.get("stratum")
            estimate.strata = list(levels) if levels is not None else np.unique(st).tolist()
            estimate.n_strata = len(estimate.strata)
        if d_arrs.get("by") is not None:
            estimate.domains = np.unique(d_arrs["by"]).tolist()
        # PSUs are the distinct (stratum, PSU) pairs of the analysed rows; rows act
        # as PSUs without a PSU column; no stratum means one stratum (as R's degf)
        n = len(wgt)
        n_st = len(d_meta["stratum"]) if st is not None and d_meta.get("stratum") is not None else 0
        n_ps = len(d_meta["psu"]) if psu is not None and d_meta.get("psu") is not None else 0
        if st is not None and not n_st:
            n_st = int(np.max(st)) + 1 if n else 0
        if psu is not None and not n_ps:
            n_ps = int(np.max(psu)) + 1 if n else 0
        df, _n_strata, n_psus = self._design_counts(n, st, [None] * n_st, psu, [None] * n_ps)
        estimate.n_psus = n_psus
        estimate.degrees_freedom = degrees_of_freedom if degrees_of_freedom is not None else df
        return estimate

    @staticmethod
    def _with_domain(p: ParamEst, by: tuple[str, ...], by_level: tuple[Any, ...] | Category | None) -> ParamEst:
        return ParamEst(
            y=p.y,
            est=p.est,
            se=p.se,
            cv=p.cv,
            lci=p.lci,
            uci=p.uci,
            by=by,
            by_level=by_level,
            y_level=p.y_level,
            x=p.x,
            x_level=p.x_level,
            deff=p.deff,
        )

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

    # ------------------------------------------------------------ requests

    def mean(
        self,
        y: str,
        *,
        by: str | Sequence[str] | None = None,
        method: EstMethod | None = None,
        deff: bool = False,
        fay_coef: float = 0.0,
        as_factor: bool = False,
        rep_center: Literal["rep_mean", "estimate"] = "rep_mean",
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        """Estimate the population mean of a column.

        The weighted mean of ``y``, like R's ``svymean``; with ``as_factor=True``
        the share of each level.

        Parameters
        ----------
        y : str
            The analysis column.
        by : str, sequence of str or None, default None
            Domain columns: one estimate per domain (several columns form one
            domain per combination). None estimates for the whole sample.
        method : EstMethod or None, default None
            Variance method: ``TAYLOR`` (linearisation) or a replicate method
            (``BRR``, ``JACKKNIFE``, ``BOOTSTRAP``, ``SDR``). None uses the method
            of the design's replicate weights when it has them, else ``TAYLOR``.
        deff : bool, default False
            Also compute design effects (variance over the variance of a simple
            random sample of the same size, without replacement). Taylor
            variances only: a replicate request warns and gives none.
        fay_coef : float, default 0.0
            Fay coefficient of a BRR variance with replicate weights; 0.0 means
            the design's own coefficient (``RepWeights.fay_coef``), any other
            value replaces it for this request.
        as_factor : bool, default False
            Treat ``y`` as categorical: one estimate per level.
        rep_center : {"rep_mean", "estimate"}, default "rep_mean"
            Replicate variances: deviations from the mean of the replicates
            (R's ``mse=FALSE``) or from the full-sample estimate (``mse=TRUE``).
            Successive-difference (``SDR``) replicates are always centred on
            the full-sample estimate, whatever ``rep_center`` says.
        alpha : float, default 0.05
            Confidence limits at level 1 - alpha.
        drop_nulls : bool, default False
            Drop rows with a missing value in ``y`` (and ``x``, ``by``, the
            weight); with False missing values raise an error. The request
            then equals the same request on a sample of the rows kept: each
            stratum's finite population correction counts the PSUs those rows
            hold. (R's ``na.rm=TRUE`` keeps the dropped rows' PSUs in the
            design, as a domain, so its standard errors can differ.)

        Returns
        -------
        Estimate
            The result: ``estimates`` holds one `ParamEst` per domain (and level)
            with ``est``, ``se``, ``cv``, ``lci``, ``uci`` and ``deff``; also
            ``covariance``, ``method``, ``degrees_freedom``, ``n_strata`` and
            ``n_psus``. It prints as a table and converts with ``to_polars()``.

        Raises
        ------
        KeyError
            A column that the sample does not hold.
        ValueError
            Missing values in the analysis columns with ``drop_nulls=False``; a
            replicate method on a design without replicate weights.
        MethodError
            ``alpha`` outside (0, 1).

        Notes
        -----
        Limits use the Student t quantile with the design degrees of freedom:
        PSUs minus strata under Taylor (as R's ``degf``), else the replicate
        weights' ``df``, which defaults to the number of replicates minus 1 where
        R's ``degf`` takes the rank of the replicate weights minus 1. The bootstrap
        variance coefficient is 1/R, where R's ``svrepdesign`` default is
        1/(R - 1), so bootstrap standard errors are smaller by the factor
        sqrt((R - 1)/R). `RepWeights` takes ``df`` and ``rep_coefs`` to match R.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> est = s.estimation.mean("income", by="area", deff=True)
        >>> [(e.by_level, round(e.est, 1)) for e in est.estimates]
        [(('rural',), 15086.8), (('urban',), 28360.8)]
        >>> est.degrees_freedom
        24
        """
        check_alpha(alpha, where="Estimation.mean")
        target = self._resolve_method(method)
        if deff and target != EstMethod.TAYLOR:
            _warn_no_replicate_deff("mean", target)
        if target == EstMethod.TAYLOR:
            return self._taylor_mean_polars(y=y, by=by, deff=deff, alpha=alpha, drop_nulls=drop_nulls)
        return self._replicate_estimate(
            method=target,
            param=PopParam.MEAN,
            y=y,
            by=by,
            fay_coef=fay_coef,
            as_factor=as_factor,
            rep_center=rep_center,
            alpha=alpha,
            drop_nulls=drop_nulls,
        )

    def total(
        self,
        y: str,
        *,
        by: str | Sequence[str] | None = None,
        method: EstMethod | None = None,
        deff: bool = False,
        fay_coef: float = 0.0,
        as_factor: bool = False,
        rep_center: Literal["rep_mean", "estimate"] = "rep_mean",
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        """Estimate the population total of a column.

        The weighted sum of ``y``, like R's ``svytotal``; with ``as_factor=True``
        the estimated count of each level.

        Parameters
        ----------
        y : str
            The analysis column.
        by : str, sequence of str or None, default None
            Domain columns: one estimate per domain (several columns form one
            domain per combination). None estimates for the whole sample.
        method : EstMethod or None, default None
            Variance method: ``TAYLOR`` (linearisation) or a replicate method
            (``BRR``, ``JACKKNIFE``, ``BOOTSTRAP``, ``SDR``). None uses the method
            of the design's replicate weights when it has them, else ``TAYLOR``.
        deff : bool, default False
            Also compute design effects (variance over the variance of a simple
            random sample of the same size, without replacement). Taylor
            variances only: a replicate request warns and gives none.
        fay_coef : float, default 0.0
            Fay coefficient of a BRR variance with replicate weights; 0.0 means
            the design's own coefficient (``RepWeights.fay_coef``), any other
            value replaces it for this request.
        as_factor : bool, default False
            Treat ``y`` as categorical: one estimate per level.
        rep_center : {"rep_mean", "estimate"}, default "rep_mean"
            Replicate variances: deviations from the mean of the replicates
            (R's ``mse=FALSE``) or from the full-sample estimate (``mse=TRUE``).
            Successive-difference (``SDR``) replicates are always centred on
            the full-sample estimate, whatever ``rep_center`` says.
        alpha : float, default 0.05
            Confidence limits at level 1 - alpha.
        drop_nulls : bool, default False
            Drop rows with a missing value in ``y`` (and ``x``, ``by``, the
            weight); with False missing values raise an error. The request
            then equals the same request on a sample of the rows kept: each
            stratum's finite population correction counts the PSUs those rows
            hold. (R's ``na.rm=TRUE`` keeps the dropped rows' PSUs in the
            design, as a domain, so its standard errors can differ.)

        Returns
        -------
        Estimate
            The result: ``estimates`` holds one `ParamEst` per domain (and level)
            with ``est``, ``se``, ``cv``, ``lci``, ``uci`` and ``deff``; also
            ``covariance``, ``method``, ``degrees_freedom``, ``n_strata`` and
            ``n_psus``. It prints as a table and converts with ``to_polars()``.

        Raises
        ------
        KeyError
            A column that the sample does not hold.
        ValueError
            Missing values in the analysis columns with ``drop_nulls=False``; a
            replicate method on a design without replicate weights.
        MethodError
            ``alpha`` outside (0, 1).

        Notes
        -----
        Limits use the Student t quantile with the design degrees of freedom:
        PSUs minus strata under Taylor (as R's ``degf``), else the replicate
        weights' ``df``, which defaults to the number of replicates minus 1 where
        R's ``degf`` takes the rank of the replicate weights minus 1. The bootstrap
        variance coefficient is 1/R, where R's ``svrepdesign`` default is
        1/(R - 1), so bootstrap standard errors are smaller by the factor
        sqrt((R - 1)/R). `RepWeights` takes ``df`` and ``rep_coefs`` to match R.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> est = s.estimation.total("hh_size", by="region")
        >>> [(e.by_level, round(e.est)) for e in est.estimates][:2]
        [(('Coast',), 28206), (('Delta',), 44057)]
        """
        check_alpha(alpha, where="Estimation.total")
        target = self._resolve_method(method)
        if deff and target != EstMethod.TAYLOR:
            _warn_no_replicate_deff("total", target)
        if target == EstMethod.TAYLOR:
            return self._taylor_total_polars(y=y, by=by, deff=deff, alpha=alpha, drop_nulls=drop_nulls)
        return self._replicate_estimate(
            method=target,
            param=PopParam.TOTAL,
            y=y,
            by=by,
            fay_coef=fay_coef,
            as_factor=as_factor,
            rep_center=rep_center,
            alpha=alpha,
            drop_nulls=drop_nulls,
        )

    def prop(
        self,
        y: str,
        *,
        by: str | Sequence[str] | None = None,
        method: EstMethod | None = None,
        deff: bool = False,
        fay_coef: float = 0.0,
        rep_center: Literal["rep_mean", "estimate"] = "rep_mean",
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        """Estimate the population proportion of each level of a column.

        One estimate per level of ``y`` (and per domain), like R's ``svymean``
        of a factor. Limits are computed on the logit scale, as R's
        ``svyciprop(method="logit")``, so they stay inside [0, 1].

        The levels of a text column are its texts as they stand: "01", "1"
        and "1.0", or "a" and " a", are distinct levels, each labelled by its
        own text. A number column's levels are its values (1 and 1.0 are one
        level, labelled 1). The level 1 (or the text "1") comes first, then
        numbers by value (texts that read as one number by their
        characters), then other texts.

        Parameters
        ----------
        y : str
            The analysis column.
        by : str, sequence of str or None, default None
            Domain columns: one estimate per domain (several columns form one
            domain per combination). None estimates for the whole sample.
        method : EstMethod or None, default None
            Variance method: ``TAYLOR`` (linearisation) or a replicate method
            (``BRR``, ``JACKKNIFE``, ``BOOTSTRAP``, ``SDR``). None uses the method
            of the design's replicate weights when it has them, else ``TAYLOR``.
        deff : bool, default False
            Also compute design effects (variance over the variance of a simple
            random sample of the same size, without replacement). Taylor
            variances only: a replicate request warns and gives none.
        fay_coef : float, default 0.0
            Fay coefficient of a BRR variance with replicate weights; 0.0 means
            the design's own coefficient (``RepWeights.fay_coef``), any other
            value replaces it for this request.
        rep_center : {"rep_mean", "estimate"}, default "rep_mean"
            Replicate variances: deviations from the mean of the replicates
            (R's ``mse=FALSE``) or from the full-sample estimate (``mse=TRUE``).
            Successive-difference (``SDR``) replicates are always centred on
            the full-sample estimate, whatever ``rep_center`` says.
        alpha : float, default 0.05
            Confidence limits at level 1 - alpha.
        drop_nulls : bool, default False
            Drop rows with a missing value in ``y`` (and ``x``, ``by``, the
            weight); with False missing values raise an error. The request
            then equals the same request on a sample of the rows kept: each
            stratum's finite population correction counts the PSUs those rows
            hold. (R's ``na.rm=TRUE`` keeps the dropped rows' PSUs in the
            design, as a domain, so its standard errors can differ.)

        Returns
        -------
        Estimate
            The result: ``estimates`` holds one `ParamEst` per domain (and level)
            with ``est``, ``se``, ``cv``, ``lci``, ``uci`` and ``deff``; also
            ``covariance``, ``method``, ``degrees_freedom``, ``n_strata`` and
            ``n_psus``. It prints as a table and converts with ``to_polars()``.

        Raises
        ------
        KeyError
            A column that the sample does not hold.
        ValueError
            Missing values in the analysis columns with ``drop_nulls=False``; a
            replicate method on a design without replicate weights.
        MethodError
            ``alpha`` outside (0, 1).

        Notes
        -----
        Limits use the Student t quantile with the design degrees of freedom:
        PSUs minus strata under Taylor (as R's ``degf``), else the replicate
        weights' ``df``, which defaults to the number of replicates minus 1 where
        R's ``degf`` takes the rank of the replicate weights minus 1. The bootstrap
        variance coefficient is 1/R, where R's ``svrepdesign`` default is
        1/(R - 1), so bootstrap standard errors are smaller by the factor
        sqrt((R - 1)/R). `RepWeights` takes ``df`` and ``rep_coefs`` to match R.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> est = s.estimation.prop("employment")
        >>> [(e.y_level, round(e.est, 4)) for e in est.estimates]
        [('employed', 0.5968), ('inactive', 0.3135), ('unemployed', 0.0897)]
        """
        check_alpha(alpha, where="Estimation.prop")
        target = self._resolve_method(method)
        if deff and target != EstMethod.TAYLOR:
            _warn_no_replicate_deff("prop", target)
        if target == EstMethod.TAYLOR:
            return self._taylor_prop_polars(y=y, by=by, deff=deff, alpha=alpha, drop_nulls=drop_nulls)
        return self._replicate_estimate(
            method=target,
            param=PopParam.PROP,
            y=y,
            by=by,
            fay_coef=fay_coef,
            as_factor=True,
            rep_center=rep_center,
            alpha=alpha,
            drop_nulls=drop_nulls,
        )

    def ratio(
        self,
        y: str,
        x: str,
        *,
        by: str | Sequence[str] | None = None,
        method: EstMethod | None = None,
        deff: bool = False,
        fay_coef: float = 0.0,
        rep_center: Literal["rep_mean", "estimate"] = "rep_mean",
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        """Estimate the ratio of two population totals, total(y) / total(x).

        Like R's ``svyratio``.

        Parameters
        ----------
        y : str
            The analysis column.
        x : str
            The denominator column.
        by : str, sequence of str or None, default None
            Domain columns: one estimate per domain (several columns form one
            domain per combination). None estimates for the whole sample.
        method : EstMethod or None, default None
            Variance method: ``TAYLOR`` (linearisation) or a replicate method
            (``BRR``, ``JACKKNIFE``, ``BOOTSTRAP``, ``SDR``). None uses the method
            of the design's replicate weights when it has them, else ``TAYLOR``.
        deff : bool, default False
            Also compute design effects (variance over the variance of a simple
            random sample of the same size, without replacement). Taylor
            variances only: a replicate request warns and gives none.
        fay_coef : float, default 0.0
            Fay coefficient of a BRR variance with replicate weights; 0.0 means
            the design's own coefficient (``RepWeights.fay_coef``), any other
            value replaces it for this request.
        rep_center : {"rep_mean", "estimate"}, default "rep_mean"
            Replicate variances: deviations from the mean of the replicates
            (R's ``mse=FALSE``) or from the full-sample estimate (``mse=TRUE``).
            Successive-difference (``SDR``) replicates are always centred on
            the full-sample estimate, whatever ``rep_center`` says.
        alpha : float, default 0.05
            Confidence limits at level 1 - alpha.
        drop_nulls : bool, default False
            Drop rows with a missing value in ``y`` (and ``x``, ``by``, the
            weight); with False missing values raise an error. The request
            then equals the same request on a sample of the rows kept: each
            stratum's finite population correction counts the PSUs those rows
            hold. (R's ``na.rm=TRUE`` keeps the dropped rows' PSUs in the
            design, as a domain, so its standard errors can differ.)

        Returns
        -------
        Estimate
            The result: ``estimates`` holds one `ParamEst` per domain (and level)
            with ``est``, ``se``, ``cv``, ``lci``, ``uci`` and ``deff``; also
            ``covariance``, ``method``, ``degrees_freedom``, ``n_strata`` and
            ``n_psus``. It prints as a table and converts with ``to_polars()``.

        Raises
        ------
        KeyError
            A column that the sample does not hold.
        ValueError
            Missing values in the analysis columns with ``drop_nulls=False``; a
            replicate method on a design without replicate weights.
        MethodError
            ``alpha`` outside (0, 1).

        Notes
        -----
        Limits use the Student t quantile with the design degrees of freedom:
        PSUs minus strata under Taylor (as R's ``degf``), else the replicate
        weights' ``df``, which defaults to the number of replicates minus 1 where
        R's ``degf`` takes the rank of the replicate weights minus 1. The bootstrap
        variance coefficient is 1/R, where R's ``svrepdesign`` default is
        1/(R - 1), so bootstrap standard errors are smaller by the factor
        sqrt((R - 1)/R). `RepWeights` takes ``df`` and ``rep_coefs`` to match R.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> round(s.estimation.ratio("expenditure", "income").estimates[0].est, 4)
        0.7505
        """
        check_alpha(alpha, where="Estimation.ratio")
        target = self._resolve_method(method)
        if deff and target != EstMethod.TAYLOR:
            _warn_no_replicate_deff("ratio", target)
        if target == EstMethod.TAYLOR:
            return self._taylor_ratio_polars(y=y, x=x, by=by, deff=deff, alpha=alpha, drop_nulls=drop_nulls)
        return self._replicate_estimate(
            method=target,
            param=PopParam.RATIO,
            y=y,
            x=x,
            by=by,
            fay_coef=fay_coef,
            rep_center=rep_center,
            alpha=alpha,
            drop_nulls=drop_nulls,
        )

    def median(
        self,
        y: str,
        *,
        by: str | Sequence[str] | None = None,
        deff: bool = False,
        q_method: QuantileMethod = QuantileMethod.HIGHER,
        as_factor: bool = False,
        rep_center: Literal["rep_mean", "estimate"] = "rep_mean",  # noqa: ARG002 - public: documented as unused (Taylor variances only)
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        """Estimate the population median of a column, with Taylor-based limits.

        The weighted median of ``y`` under the quantile rule ``q_method``, for
        the whole sample. Tied values are one point of the weighted
        distribution (their weights summed), so the estimate, its standard
        error and its limits are the same for any order of the rows.

        Parameters
        ----------
        y : str
            The analysis column.
        by : str, sequence of str or None, default None
            Domain columns. Medians by domain are not available: any ``by``
            raises NotImplementedError before anything is read.
        deff : bool, default False
            A median has no design effect: True warns (UserWarning) and the
            result carries none.
        q_method : QuantileMethod, default QuantileMethod.HIGHER
            Rule that picks the median from the weighted distribution of the
            distinct values: ``HIGHER`` is the smallest value whose cumulative
            weight share exceeds one half. Where a value's share reaches one
            half exactly it returns the next value (1, ..., 10 equally weighted
            give 6, where R's ``svyquantile`` gives 5 under ``qrule="math"``
            and 5.5 under ``"hf2"`` or ``"school"``); elsewhere it equals
            R's ``qrule="math"``. ``LOWER`` (the value before, 5 above),
            ``MIDDLE`` (their midpoint, 5.5), ``NEAREST`` and ``LINEAR``
            (interpolated) are the other rules.
        as_factor : bool, default False
            Treat ``y`` as categorical: defined for a column of one category
            only (a median of 1 with no variance); more categories raise
            ValueError.
        rep_center : {"rep_mean", "estimate"}, default "rep_mean"
            Unused: the median has Taylor variances only.
        alpha : float, default 0.05
            Confidence limits at level 1 - alpha.
        drop_nulls : bool, default False
            Leave out the rows with a missing value in ``y``; with False
            missing values raise an error. The rows kept are estimated as a
            sample of their own: their strata and PSUs give the degrees of
            freedom and each stratum's finite population correction
            (1 - n_h/N_h with the PSUs kept).

        Returns
        -------
        Estimate
            The result: ``estimates`` holds one `ParamEst` with ``est``,
            ``se``, ``cv``, ``lci`` and ``uci``; also ``covariance``,
            ``method``, ``degrees_freedom``, ``n_strata``, ``n_psus`` and
            ``q_method``. It prints as a table and converts with ``to_polars()``.

        Raises
        ------
        KeyError
            A column that the sample does not hold.
        ValueError
            Missing values in ``y`` with ``drop_nulls=False``; values or weights
            that are not finite; weights that do not sum to a positive number.
        MethodError
            ``alpha`` outside (0, 1).
        NotImplementedError
            ``by`` given.

        Notes
        -----
        Both the standard error and the limits are Woodruff's: an interval of a
        share of the weight, carried back through the weighted distribution
        function. They are built as follows, with t the Student quantile at
        the design's degrees of freedom (at least 1):

        - Standard error: the share interval 1/2 -/+ t se, with se the
          linearised standard error of the share above the median (scores
          centred on 1/2) and t at 0.975 whatever ``alpha``; the ``q_method``
          quantiles at its ends, their distance divided by 2 t.
        - Limits: the share interval 1/2 -/+ t se, with se that of the share
          strictly below the linearly interpolated median and t at
          1 - alpha/2, read back by linear interpolation between the distinct
          values.

        R's ``svyquantile`` (survey 4.1, ``interval.type="mean"``, df of the
        design by default) centres its interval on the estimated share at or
        below the median, with that share's standard error, and reads both
        ends with its quantile rule; its ``SE()`` is the width of those limits
        over 2 t. The estimated share exceeds 1/2 by less than the share of the
        median's own value: the two standard errors read the same distribution
        at centres that far apart (R's share scores centred on the share, not
        on 1/2), so they agree unless that shift carries an end of the
        interval past a value, and otherwise differ by the step of the
        quantile there. The limits differ by the same shift and by the
        interpolation. Medians have no replicate variance.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> s.estimation.median("income").estimates[0].est
        14899.0
        """
        check_alpha(alpha, where="Estimation.median")
        if _colspec_to_list(by):
            raise NotImplementedError(
                f"Estimation.median estimates the whole sample only: call it without by= (by={by!r} was given)."
            )
        estimate = self._median_on_index(y, q_method, alpha, as_factor=as_factor, drop_nulls=drop_nulls)
        estimate.q_method = q_method
        if deff:
            warnings.warn(
                "Estimation.median gives no design effect (a median has no variance under simple random "
                "sampling here): deff=True is ignored.",
                UserWarning,
                stacklevel=2,
            )
        return estimate

    def _median_on_index(
        self, y: str, q_method: QuantileMethod, alpha: float, *, as_factor: bool = False, drop_nulls: bool = False
    ) -> Estimate:
        """The whole-sample median read off the sample's design index (its
        kernel design, as every request reads it). With ``drop_nulls`` the rows
        kept are a sample of their own: their strata and PSUs give the
        degrees of freedom and the finite population correction. A second
        stage changes no variance."""
        frame: pl.DataFrame = self._sample._data
        wgt_col = self._sample._design.wgt or None
        reader, mask = self._checked(frame, y, None, wgt_col, drop_nulls=drop_nulls)
        rows = frame if mask is None else frame.filter(pl.Series(mask))
        reader.refuse_empty(rows)
        fact = self._get_factorized_design()
        w = self._float_weights(fact)
        design, df, n_psus = median_design_of_rows(self._taylor_design(), mask)
        if mask is not None:
            w = w[mask]
        reader.add(w, wgt_col or _UNIT_WGT, "weight")
        if as_factor:
            est_rows, cov = categorical_median_rows(
                y=rows.get_column(y).to_numpy(),
                y_name=y,
                wgt=w,
                df=fact["df"] if df is None else df,
                q_method=q_method,
                alpha=alpha,
            )
        else:
            values = reader.add(reader.read(float_column, rows, y, "value", check_nan=False), y, "value")
            # A finite sum holds no NaN or infinity: the columns are scanned only when a sum is not.
            with np.errstate(over="ignore", invalid="ignore"):  # an overflowing sum only asks for the scan
                reader.refuse_unless_finite(np.sum(values), np.sum(w))
            est_rows, cov = median_on_design(
                y=values,
                y_name=y,
                wgt=w,
                design=design,
                df=fact["df"] if df is None else df,
                q_method=q_method,
                alpha=alpha,
            )
        estimate = self._build_estimate_result_light(est_rows, cov, PopParam.MEDIAN, alpha, [], as_factor)
        if df is not None and n_psus is not None:
            # rows left out: the counts of the rows kept, as the limits read them
            estimate.degrees_freedom, estimate.n_psus = df, n_psus
        return estimate

    # ------------------------------------------------------------ plug-in results

    def _polars_result_to_param_est(
        self,
        result_df: pl.DataFrame,
        y_name: str,
        param: PopParam,
        alpha: float,
        deff: bool,
        by_col: str | Sequence[str] | None,
        as_factor: bool,
        x_name: str | None = None,
    ) -> list[ParamEst]:
        by_cols = [by_col] if isinstance(by_col, str) else list(by_col or [])
        logit = param == PopParam.PROP or as_factor
        out: list[ParamEst] = []
        t_cache: dict[float, float] = {}
        columns = result_df.to_dict(as_series=False)  # column lists: far cheaper than row iteration
        names = list(columns)
        for values in zip(*columns.values()):
            row = dict(zip(names, values))
            est, se, df_val = row["est"], row["se"], row["df"]
            if est is not None and math.isnan(est):
                # no estimate (e.g. a domain whose weights sum to zero): no precision either
                se = math.nan
            cv = se / est if est != 0 else math.inf
            if df_val not in t_cache:
                t_cache[df_val] = t_quantile(df_val, alpha)
            t_crit = t_cache[df_val]
            lci, uci = confidence_limits(est, se, t_crit, logit=logit)
            d = row.get("deff") if deff else None
            present = [c for c in by_cols if c in row]
            by_level = tuple(row[c] for c in present) if by_cols and present else None
            y_level = _level_value(row["level"]) if as_factor and "level" in row else None
            out.append(
                ParamEst(
                    y=y_name,
                    est=est,
                    se=se,
                    cv=cv,
                    lci=lci,
                    uci=uci,
                    deff=d,
                    by=tuple(by_cols) if by_cols else None,
                    by_level=by_level,
                    y_level=y_level,
                    x=x_name,
                )
            )
        return out

    # ------------------------------------------------------------ Taylor road through the plug-in

    def _prepare_polars_data(
        self,
        y: str,
        x: str | None = None,
        by: str | Sequence[str] | None = None,
        drop_nulls: bool = False,
        cast_y_float: bool = True,
    ) -> tuple[pl.DataFrame, str | None, str | None, str, str | None, list[str]]:
        """The data of one call into the plug-in's Taylor functions, over the cached design frame.

        Returns ``(frame, strata_col, psu_col, weight_col, by_col, by_cols)``:
        the frame holds every column of the sample's frame with the design
        columns of the cached design frame, ``y`` (unless ``cast_y_float`` is
        false) and ``x`` as Float64 and the domain column as String; several
        domain columns are joined into one text key (nulls as "__Null__").
        With ``drop_nulls``, rows with a null value, denominator, design
        weight or domain are left out. The cached frame is never changed.
        """
        info = self._get_polars_design_info()
        data: pl.DataFrame = info["data"]
        weight_col: str = info["weight_col"]
        by_cols = _colspec_to_list(by)
        by_col: str | None = None
        if len(by_cols) > 1:
            by_col = _PLUGIN_BY_KEY
            if by_col not in data.columns:
                parts = [pl.col(c).cast(pl.String).fill_null("__Null__") for c in by_cols]
                data = data.with_columns(pl.concat_str(parts, separator="_").alias(by_col))
        elif by_cols:
            by_col = by_cols[0]
        checked = [y] + ([x] if x else []) + ([weight_col] if weight_col != _UNIT_WGT else [])
        checked += [by_col] if by_col else []
        if drop_nulls:
            data = data.filter(pl.all_horizontal([pl.col(c).is_not_null() for c in checked]))
        casts = [pl.col(y).cast(pl.Float64)] if cast_y_float else []
        if x:
            casts.append(pl.col(x).cast(pl.Float64))
        if by_col and data.schema[by_col] != pl.String:
            casts.append(pl.col(by_col).cast(pl.String))
        if casts:
            data = data.with_columns(casts)
        return data, info["strata_col"], info["psu_col"], weight_col, by_col, by_cols

    def _cached_domain_codes(self, by_cols: list[str]) -> tuple[np.ndarray | None, int, list[tuple[Any, ...]]]:
        """Domain keys, their offset and labels of the sample's rows, kept with its design (``sample_domain_keys``)."""
        return sample_domain_keys(self._sample, by_cols)

    def _taylor_polars(self, kind, param, y, x, by, deff, as_factor, alpha, drop_nulls, cast_y_float):  # noqa: ARG002 - one signature with the other Taylor requests
        """A Taylor request ("mean", "total", "ratio" or "prop"): the sample's arrays
        straight to the kernel (one preparation step, one call, one row builder)."""
        frame: pl.DataFrame = self._sample._data
        design = self._sample._design
        by_cols = _colspec_to_list(by)
        wgt_col = design.wgt or None
        # the one reader of a request's columns (NaN and infinities looked for only when needed)
        checks, mask = self._checked(frame, y, x, wgt_col, labels=by_cols, drop_nulls=drop_nulls)
        rows = frame if mask is None else frame.filter(pl.Series(mask))
        checks.refuse_empty(rows)

        fact = self._get_factorized_design()
        taylor_design = self._taylor_design()
        w = self._float_weights(fact)
        if mask is not None:
            w, taylor_design = w[mask], taylor_design.take(mask)

        checks.add(w, wgt_col or _UNIT_WGT, "weight")
        v = checks.request(
            rows, kind, y, x, w, categories=lambda frame, name: self._category_keys(frame, name, mask is None)
        )
        levels = v.levels
        dom_codes, dom_lo, dom_levels = None, 0, []
        if by_cols:
            dom_codes, dom_lo, dom_levels = (
                self._cached_domain_codes(by_cols) if mask is None else domain_keys(rows, by_cols)
            )
        result = checks.run_taylor(
            kind, v, taylor_design, domain=dom_codes, n_domains=len(dom_levels), deff=deff, domain_lo=dom_lo
        )
        cov: Any = result.cov
        if (kind == "prop" and not levels) or (by_cols and not dom_levels):
            result = dataclasses.replace(result, est=result.est[:0], var=result.var[:0])
            cov = np.zeros((0, 0))
        logit = param == PopParam.PROP or as_factor
        est_list = taylor_rows(
            result,
            y_name=y,
            x_name=x,
            alpha=alpha,
            logit=logit,
            by=tuple(by_cols) if by_cols else None,
            by_levels=_labels_as_read(rows, by_cols, dom_levels) if by_cols else None,
            y_levels=[_level_value(v) for v in _values_as_read(rows, y, levels)] if kind == "prop" else None,
            deff=deff,
        )
        estimate = Estimate(param, alpha=alpha)
        estimate.method = EstMethod.TAYLOR
        estimate.covariance = cov
        estimate.as_factor = as_factor
        estimate.estimates = est_list
        self._design_metadata(estimate)
        if mask is not None:
            # rows left out: the degrees of freedom of the rows kept, as the limits read them
            estimate.degrees_freedom = result.df
        return estimate

    @staticmethod
    def _float_weights(fact: dict[str, Any]) -> np.ndarray:
        """The design weights as float64, cast once per design."""
        return float_weights(fact)

    def _raw_category_keys(self, rows: pl.DataFrame, y: str, cached: bool) -> tuple[Any, ...]:
        """The raw coding of a categorical variable (``raw_category_keys``), kept
        per column while the design stays (``shared_category_keys``): proportions
        and tables of the sample's rows read the one coding."""
        if not cached:
            return raw_category_keys(rows, y)
        return shared_category_keys(self._sample, rows, y)

    def _category_keys(self, rows: pl.DataFrame, y: str, cached: bool) -> tuple[Any, ...]:
        """The category keys of a proportion's variable, kept per column while the design stays."""
        if not cached:
            return category_keys(rows, y)
        return proportion_keys(self._sample, rows, y)

    def _design_metadata(self, estimate: Estimate) -> None:
        """Strata, PSUs and degrees of freedom of the sample's design on `estimate`."""
        fact = self._get_factorized_design()
        st_levels = fact["levels"][0]
        if st_levels is not None:
            estimate.strata = list(st_levels)
            estimate.n_strata = fact["n_strata"]
        estimate.n_psus = fact["n_psus"]
        estimate.degrees_freedom = fact["df"]

    def _taylor_mean_polars(
        self,
        y: str,
        *,
        param: PopParam = PopParam.MEAN,
        by: str | Sequence[str] | None = None,
        deff: bool = False,
        as_factor: bool = False,
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        kind = "prop" if as_factor else "mean"
        return self._taylor_polars(kind, param, y, None, by, deff, as_factor, alpha, drop_nulls, not as_factor)

    def _taylor_total_polars(
        self,
        y: str,
        *,
        by: str | Sequence[str] | None = None,
        deff: bool = False,
        as_factor: bool = False,  # noqa: ARG002 - one signature with the other estimators
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        return self._taylor_polars("total", PopParam.TOTAL, y, None, by, deff, False, alpha, drop_nulls, True)

    def _taylor_ratio_polars(
        self,
        y: str,
        x: str,
        *,
        by: str | Sequence[str] | None = None,
        deff: bool = False,
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        return self._taylor_polars("ratio", PopParam.RATIO, y, x, by, deff, False, alpha, drop_nulls, True)

    def _taylor_prop_polars(
        self,
        y: str,
        *,
        by: str | Sequence[str] | None = None,
        deff: bool = False,
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        return self._taylor_polars("prop", PopParam.PROP, y, None, by, deff, True, alpha, drop_nulls, False)

    # ------------------------------------------------------------ Taylor road in-process

    @staticmethod
    def _engine_fpc(des_arrs: dict[str, Any]) -> Any:
        fpc = des_arrs.get("fpc")
        if fpc is None:
            return 1
        if isinstance(fpc, Mapping):
            return dict(fpc)
        return float(fpc)

    def _kept_engine_fpc(self, des_arrs: dict[str, Any]) -> Any:
        """The correction of the rows ``_prepare_data_and_design`` kept, in the
        form ``_engine_fpc`` gives: each stratum's sampling fraction over the
        units those rows hold, so that a request with ``drop_nulls`` equals
        the same request on a sample of the kept rows."""
        fpc = self._engine_fpc(des_arrs)
        mask = des_arrs.get("mask")
        if mask is None or (not isinstance(fpc, Mapping) and fpc == 1):
            return fpc
        kept = self._taylor_design().kept_fpc(mask)
        if kept is None:
            return fpc
        if isinstance(fpc, Mapping):
            return {code: float(kept[int(code)]) for code in fpc}
        if kept.shape[0] == 1:
            return float(kept[0])
        # one factor for every stratum: the kept rows' differ from stratum to stratum
        return {code: float(f) for code, f in enumerate(kept.tolist())}

    def _taylor_in_process(self, param, y, x, by, deff, as_factor, alpha, drop_nulls) -> Estimate:
        domain_map, by_cols, dat_arrs, des_arrs, d_meta = self._prepare_data_and_design(
            y=y, x=x, by=by, drop_nulls=drop_nulls
        )
        kwargs: dict[str, Any] = {}
        if x:
            kwargs = {"x": dat_arrs["x"], "x_name": x}
        rows, cov = _estimate_taylor(
            param=param,
            y=dat_arrs["y"],
            y_name=y,
            wgt=des_arrs["wgt"],
            **kwargs,
            stratum=des_arrs["stratum"],
            psu=des_arrs["psu"],
            ssu=None,  # the first stage carries the variance, as in every request
            by=dat_arrs.get("by"),
            by_name=by_cols if by else None,
            deff=deff,
            fpc=self._kept_engine_fpc(des_arrs),
            as_factor=as_factor,
            alpha=alpha,
        )
        return self._build_estimate_result(
            rows, cov, param, alpha, domain_map, by_cols, des_arrs, d_meta, as_factor, method=EstMethod.TAYLOR
        )

    def _taylor_mean(
        self,
        y: str,
        *,
        param: PopParam = PopParam.MEAN,
        by: str | Sequence[str] | None = None,
        deff: bool = False,
        as_factor: bool = False,
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        return self._taylor_in_process(param, y, None, by, deff, as_factor, alpha, drop_nulls)

    def _taylor_total(
        self,
        y: str,
        *,
        by: str | Sequence[str] | None = None,
        deff: bool = False,
        as_factor: bool = False,
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        return self._taylor_in_process(PopParam.TOTAL, y, None, by, deff, as_factor, alpha, drop_nulls)

    def _taylor_ratio(
        self,
        y: str,
        x: str,
        *,
        by: str | Sequence[str] | None = None,
        deff: bool = False,
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        return self._taylor_in_process(PopParam.RATIO, y, x, by, deff, False, alpha, drop_nulls)

    # ------------------------------------------------------------ replicate road

    def _get_rep_weight_cols(self) -> list[str]:
        return replicate_columns(self._sample)

    def _get_rep_method_str(self, method: EstMethod) -> str:
        method_map = {
            EstMethod.BRR: "BRR",
            EstMethod.BOOTSTRAP: "Bootstrap",
            EstMethod.JACKKNIFE: "Jackknife",
            EstMethod.SDR: "SDR",
        }
        if method not in method_map:
            raise ValueError(f"Method {method} is not a valid replication method.")
        return method_map[EstMethod(method)]

    def _replicate_polars(self, kind, y, x, method, by, fay_coef, rep_center, alpha, drop_nulls) -> Estimate:
        design = self._sample._design
        frame: pl.DataFrame = self._sample._data
        rep = design.rep_wgts
        if rep is None:
            raise ValueError(
                "Replication weights required for replication-based estimation."
                if kind == "mean"
                else "Replication weights required."
            )
        rep_cols = self._get_rep_weight_cols()
        # the design's replicate rule, as every request reads it
        rule = self._kernel_design().replicate
        df_val = rule.df if rule is not None else max(1, len(rep_cols) - 1)
        final_fay = float(fay_coef) if fay_coef != 0.0 else float(rep.fay_coef)
        by_cols = _colspec_to_list(by)
        weight_col = design.wgt or _UNIT_WGT
        cols = [c for c in (y, x) if c] + ([design.wgt] if design.wgt else []) + by_cols + rep_cols
        require_columns(frame, cols)
        work = frame.select(list(dict.fromkeys(cols)))
        # the columns checked as every request checks them; the plug-in reads
        # them with the same reader (NaN and infinities, when a total is not finite)
        checks, mask = self._checked(work, y, x, design.wgt or None, labels=by_cols, drop_nulls=drop_nulls)
        if mask is not None:
            work = work.filter(pl.Series(mask))
        checks.refuse_empty(work)
        float_cols = ([y] if kind != "prop" else []) + ([x] if x else []) + rep_cols
        if design.wgt:
            float_cols.append(design.wgt)
        work = self._ensure_float64(work, float_cols)
        if not design.wgt:
            work = work.with_columns(pl.lit(1.0, dtype=pl.Float64).alias(_UNIT_WGT))
        method_str = self._get_rep_method_str(method)
        fns: dict[str, Callable[..., tuple[pl.DataFrame, Any]]] = {
            "mean": ps.replicate_mean,
            "total": ps.replicate_total,
            "prop": ps.replicate_prop,
            "ratio": ps.replicate_ratio,
        }
        fn = fns[kind]
        names = {"numerator_col": y, "denominator_col": x} if kind == "ratio" else {"value_col": y}
        # Per-replicate coefficients describe the record's own replicates: they apply
        # when the replicates are read by the record's method.
        rep_coefs = rep.rep_coefs if rep.rep_coefs is not None and method == rep.method else None
        work, by_key = _domain_keys(work, by_cols)
        result_df, cov = fn(
            work,
            **names,
            weight_col=weight_col,
            rep_weight_cols=rep_cols,
            method=method_str,
            fay_coef=final_fay,
            center=rep_center,
            degrees_of_freedom=df_val,
            by_col=by_key,
            return_cov=True,
            rep_coefs=rep_coefs,
        )
        param = {"mean": PopParam.MEAN, "total": PopParam.TOTAL, "prop": PopParam.PROP, "ratio": PopParam.RATIO}[kind]
        as_factor = kind == "prop"
        est_list = self._polars_result_to_param_est(
            result_df, y, param, alpha, False, by_key, as_factor, x_name=x if kind == "ratio" else None
        )
        return self._build_estimate_result_light(
            est_list,
            np.asarray(cov, dtype=np.float64),
            param,
            alpha,
            by_cols,
            as_factor,
            method=method,
            degrees_of_freedom=df_val,
        )

    def _replicate_mean_polars(
        self, y, *, method, by=None, fay_coef=0.0, rep_center="rep_mean", alpha=0.05, drop_nulls=False
    ) -> Estimate:
        return self._replicate_polars("mean", y, None, method, by, fay_coef, rep_center, alpha, drop_nulls)

    def _replicate_total_polars(
        self, y, *, method, by=None, fay_coef=0.0, rep_center="rep_mean", alpha=0.05, drop_nulls=False
    ) -> Estimate:
        return self._replicate_polars("total", y, None, method, by, fay_coef, rep_center, alpha, drop_nulls)

    def _replicate_ratio_polars(
        self, y, x, *, method, by=None, fay_coef=0.0, rep_center="rep_mean", alpha=0.05, drop_nulls=False
    ) -> Estimate:
        return self._replicate_polars("ratio", y, x, method, by, fay_coef, rep_center, alpha, drop_nulls)

    def _replicate_prop_polars(
        self, y, *, method, by=None, fay_coef=0.0, rep_center="rep_mean", alpha=0.05, drop_nulls=False
    ) -> Estimate:
        return self._replicate_polars("prop", y, None, method, by, fay_coef, rep_center, alpha, drop_nulls)

    def _replicate_estimate(
        self,
        method: EstMethod,
        param: PopParam,
        y: str,
        *,
        x: str | None = None,
        by: str | Sequence[str] | None = None,
        fay_coef: float = 0.0,
        as_factor: bool = False,  # noqa: ARG002 - one signature with the other estimators
        rep_center: Literal["rep_mean", "estimate"] = "rep_mean",
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        if method not in _REPLICATE_METHODS:
            raise ValueError(f"Method {method} is not a valid replication method.")
        common = dict(
            method=method, by=by, fay_coef=fay_coef, rep_center=rep_center, alpha=alpha, drop_nulls=drop_nulls
        )
        if param == PopParam.MEAN:
            return self._replicate_mean_polars(y, **common)
        if param == PopParam.TOTAL:
            return self._replicate_total_polars(y, **common)
        if param == PopParam.RATIO:
            if x is None:
                raise ValueError("x must be provided for ratio estimation.")
            return self._replicate_ratio_polars(y, x, **common)
        if param == PopParam.PROP:
            return self._replicate_prop_polars(y, **common)
        raise ValueError(f"Unsupported parameter {param} for replication estimation.")


def _domain_keys(frame: pl.DataFrame, by_cols: list[str]) -> tuple[pl.DataFrame, str | list[str] | None]:
    """The domain columns copied under internal key names, and those names for the plug-in.

    The plug-in's result holds the domain columns beside its own columns
    ("level", "est", "se", "var", "df", "deff"); under the internal names a
    domain column never shares a name with them. The rows are read back by
    the same names, and the estimates report the user's column names.
    """
    if not by_cols:
        return frame, None
    keys = [f"{_BY_KEY}_{j}" for j in range(len(by_cols))]
    frame = frame.with_columns([pl.col(c).alias(k) for c, k in zip(by_cols, keys)])
    return frame, keys[0] if len(keys) == 1 else keys
