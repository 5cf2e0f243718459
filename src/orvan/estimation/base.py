"""The estimation namespace of a sample: means, totals, proportions, ratios and medians.

Each request checks its arguments here and goes down one road, each road a
module of its own that reads the sample's one coded design (its design
index's kernel design, ``orvan.core.sample_caches``), so that every request
shares its strata, PSUs, domains, category order, degrees of freedom and
finite population correction:

- Taylor means, totals, proportions and ratios: ``_taylor_road``, the
  sample's arrays straight to the Taylor kernel;
- replicate-weight requests: ``_replicate_road``, through the Polars plug-in;
- medians: ``_median_road``.

Two more roads state the Taylor estimates another way and no request runs
them: ``_in_process_road`` (the engine's array functions) and
``_plugin_road`` (the frame of the plug-in's Taylor functions).
"""

from __future__ import annotations

import logging
from collections.abc import Sequence
from typing import Any, Literal

import polars as pl

import polars_orvan as ps  # noqa: F401 - the namespace has long offered the Polars plug-in as ps
from orvan.core._sample_state import one_snapshot
from orvan.core.enumerations import EstMethod, PopParam, QuantileMethod
from orvan.errors import MethodError
from orvan.estimation._in_process_road import InProcessRoad
from orvan.estimation._median_road import MedianRoad
from orvan.estimation._plugin_road import PluginRoad
from orvan.estimation._replicate_road import ReplicateRoad
from orvan.estimation._taylor_road import TaylorRoad
from orvan.estimation.estimate import Estimate
from orvan.utils.arguments import answers_r_names
from orvan.utils.checks import check_formulas, check_number, check_request, warn_na_levels
from orvan.utils.helpers import _colspec_to_list
from orvan.utils.warn import warn_user

log = logging.getLogger(__name__)


def _warn_no_replicate_deff(request: str, method: Any, design: Any) -> None:
    """Say, once per request, that ``deff=True`` gives nothing on the replicate
    road, and what can give one: the Taylor road where ``design`` names its
    PSUs or strata; where it names neither, that road would take the rows as
    independent units, so it is not offered."""
    name = getattr(method, "value", method)
    if design.psu or design.stratum:
        advice = "Ask with method=EstMethod.TAYLOR for design effects."
    else:
        advice = (
            "A design effect needs the design's PSUs and strata, which this sample does not name "
            "(its replicate weights stand for them)."
        )
    warn_user(
        f"Estimation.{request}(deff=True): replicate designs give no design effect; the {name} "
        f"estimates carry none (deff is None). {advice}",
        UserWarning,
    )


def _check_fay(request: str, fay_coef: Any, method: Any) -> None:
    """Refuse a Fay coefficient outside [0, 1); warn when the variance asked for does not use one."""
    where = f"Estimation.{request}"
    hint = "A Fay coefficient rho scales a BRR replicate's PSUs by rho or 2 - rho; 0 keeps the design's own."
    f = check_number(fay_coef, param="fay_coef", where=where, hint=hint)
    if not (0.0 <= f < 1.0):
        raise MethodError(
            title="Invalid numeric range",
            detail=f"fay_coef must be a number from 0 up to, not including, 1; got {fay_coef!r}.",
            code="INVALID_RANGE",
            where=where,
            param="fay_coef",
            expected="0 <= fay_coef < 1",
            got=fay_coef,
            hint=hint,
        )
    if f != 0.0 and method != EstMethod.BRR:
        name = getattr(method, "value", method)
        warn_user(
            f"{where}(fay_coef={f!r}): a Fay coefficient applies to BRR replicate variances only; "
            f"the {name} variance of this request does not use it.",
            UserWarning,
        )


class Estimation(TaylorRoad, MedianRoad, ReplicateRoad, InProcessRoad, PluginRoad):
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

    Estimates that cannot be made say so, on every road: a mean or share
    over weights totalling 0 in a domain, or a ratio over a denominator
    totalling 0 (in a domain or the whole sample), is what the division
    gives (infinite, or NaN) with a standard error, CV and limits of NaN and
    a warning naming it (R gives Inf with a NaN variance); a sample of a
    single row gives NaN standard errors (its one-PSU record says why); rows
    whose weights are all 0 are refused with a ``DimensionError`` of code
    ``ZERO_WEIGHT``, as tables, t-tests and GLMs refuse them.

    Examples
    --------
    >>> import polars as pl
    >>> from orvan import Design, Sample
    >>> hh = pl.read_csv("examples/household_survey.csv")
    >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
    >>> round(s.estimation.mean("income").estimates[0].est, 2)
    18128.44
    """

    # ------------------------------------------------------------ method

    def _resolve_method(self, user_method: EstMethod | None) -> EstMethod:
        """The method to use: the one given, else the replicate weights' method, else Taylor."""
        if user_method is not None:
            return user_method
        rep = self._sample._design.rep_wgts
        if rep is not None:
            return rep.method
        return EstMethod.TAYLOR

    def _screen_names(
        self, request: str, y: str, *, x: str | None = None, by: Any = None, y_levels: bool = False
    ) -> None:
        """Refuse an R formula given for a column (naming the call written with
        column names), and warn of domain or category columns that hold the
        text "NA" as a level."""
        data = self._sample._data
        columns = set(data.collect_schema().names() if isinstance(data, pl.LazyFrame) else data.columns)
        by_list = list(by) if isinstance(by, (list, tuple)) else by
        named: dict[str, Any] = {"y": y, "x": x, "by": by_list} if x is not None else {"y": y, "by": by_list}
        where, call = f"Estimation.{request}", f"sample.estimation.{request}"
        check_formulas(where, columns, named, rest_to="by", lists={"by"}, call=call)
        by_cols = [by] if isinstance(by, str) else list(by_list) if isinstance(by_list, list) else []
        warn_na_levels(data, [*by_cols, y] if y_levels else by_cols, where=f"Estimation.{request}")

    def _warn_rows_as_units(self, request: str) -> None:
        """Say that a Taylor variance asked for on a design with replicate
        weights and no PSUs takes every row as its own unit."""
        design = self._sample._design
        if design.rep_wgts is None or design.psu:
            return
        warn_user(
            f"Estimation.{request}(method=EstMethod.TAYLOR): this design names no PSUs, so the Taylor "
            "variance takes every row as its own unit, not the clusters its replicate weights stand for; "
            f"leave method unset for the {design.rep_wgts.method.value} replicate variance.",
            UserWarning,
        )

    # ------------------------------------------------------------ requests

    @answers_r_names("Estimation.mean")
    @one_snapshot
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
            Treat ``y`` as categorical (text or numbers): one estimate per
            level, its share, as `prop` gives it (logit limits, ``y_level``
            set), on either variance road and by domain.
        rep_center : {"rep_mean", "estimate"}, default "rep_mean"
            Replicate variances: deviations from the mean of the replicates
            (R's ``mse=FALSE``) or from the full-sample estimate (``mse=TRUE``).
            Successive-difference (``SDR``) replicates are always centred on
            the full-sample estimate, whatever ``rep_center`` says.
        alpha : float, default 0.05
            Confidence limits at level 1 - alpha.
        drop_nulls : bool, default False
            Leave out the rows with a missing value in ``y`` (and ``x``,
            ``by``, the weight); with False missing values raise an error.
            The rows left out stay in the design as rows outside the
            estimate's domain, as R's ``na.rm=TRUE`` keeps them: they add
            zero scores, and their strata, PSUs and the population size
            count as in the full design. The estimate is that of the rows
            kept, its variance the domain variance (the ``by=`` road's for a
            domain of the complete rows), and the degrees of freedom those of
            the rows kept (PSUs less strata: R's ``degf`` of the subset).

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
            Missing values in the analysis columns, or a null or NaN in a
            ``by`` column (named with its count of rows), with
            ``drop_nulls=False``; a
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
        method = check_request("Estimation.mean", alpha=alpha, method=method, deff=deff, y=y)
        self._screen_names("mean", y, by=by, y_levels=as_factor)
        target = self._resolve_method(method)
        _check_fay("mean", fay_coef, target)
        if deff and target != EstMethod.TAYLOR:
            _warn_no_replicate_deff("mean", target, self._sample._design)
        if target == EstMethod.TAYLOR:
            return self._taylor_mean_polars(
                y=y, by=by, deff=deff, as_factor=as_factor, alpha=alpha, drop_nulls=drop_nulls
            )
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

    @answers_r_names("Estimation.total")
    @one_snapshot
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
            Treat ``y`` as categorical (text or numbers): one estimate per
            level, its estimated count (the weighted count of a table in
            ``COUNT`` units, with symmetric limits as R's ``svytotal`` of a
            factor; ``y_level`` set), on either variance road and by domain.
        rep_center : {"rep_mean", "estimate"}, default "rep_mean"
            Replicate variances: deviations from the mean of the replicates
            (R's ``mse=FALSE``) or from the full-sample estimate (``mse=TRUE``).
            Successive-difference (``SDR``) replicates are always centred on
            the full-sample estimate, whatever ``rep_center`` says.
        alpha : float, default 0.05
            Confidence limits at level 1 - alpha.
        drop_nulls : bool, default False
            Leave out the rows with a missing value in ``y`` (and ``x``,
            ``by``, the weight); with False missing values raise an error.
            The rows left out stay in the design as rows outside the
            estimate's domain, as R's ``na.rm=TRUE`` keeps them: they add
            zero scores, and their strata, PSUs and the population size
            count as in the full design. The estimate is that of the rows
            kept, its variance the domain variance (the ``by=`` road's for a
            domain of the complete rows), and the degrees of freedom those of
            the rows kept (PSUs less strata: R's ``degf`` of the subset).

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
            Missing values in the analysis columns, or a null or NaN in a
            ``by`` column (named with its count of rows), with
            ``drop_nulls=False``; a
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
        method = check_request("Estimation.total", alpha=alpha, method=method, deff=deff, y=y)
        self._screen_names("total", y, by=by, y_levels=as_factor)
        target = self._resolve_method(method)
        _check_fay("total", fay_coef, target)
        if deff and target != EstMethod.TAYLOR:
            _warn_no_replicate_deff("total", target, self._sample._design)
        if target == EstMethod.TAYLOR:
            return self._taylor_total_polars(
                y=y, by=by, deff=deff, as_factor=as_factor, alpha=alpha, drop_nulls=drop_nulls
            )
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

    @answers_r_names("Estimation.prop")
    @one_snapshot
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
        of a factor. Limits are computed on the logit scale, so they stay
        inside [0, 1]: logit(p) -/+ t se / (p (1 - p)), with se the standard
        error of the proportion, mapped back. That is R's
        ``svyciprop(method="xlogit")``; under Taylor it equals
        ``method="logit"`` (a logistic fit), while on a replicate design
        R's ``"logit"`` refits the model in every replicate and its limits
        differ slightly from these.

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
            Leave out the rows with a missing value in ``y`` (and ``x``,
            ``by``, the weight); with False missing values raise an error.
            The rows left out stay in the design as rows outside the
            estimate's domain, as R's ``na.rm=TRUE`` keeps them: they add
            zero scores, and their strata, PSUs and the population size
            count as in the full design. The estimate is that of the rows
            kept, its variance the domain variance (the ``by=`` road's for a
            domain of the complete rows), and the degrees of freedom those of
            the rows kept (PSUs less strata: R's ``degf`` of the subset).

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
            Missing values in the analysis columns, or a null or NaN in a
            ``by`` column (named with its count of rows), with
            ``drop_nulls=False``; a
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
        method = check_request("Estimation.prop", alpha=alpha, method=method, deff=deff, y=y)
        self._screen_names("prop", y, by=by, y_levels=True)
        target = self._resolve_method(method)
        _check_fay("prop", fay_coef, target)
        if deff and target != EstMethod.TAYLOR:
            _warn_no_replicate_deff("prop", target, self._sample._design)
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

    @answers_r_names("Estimation.ratio")
    @one_snapshot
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
            Leave out the rows with a missing value in ``y`` (and ``x``,
            ``by``, the weight); with False missing values raise an error.
            The rows left out stay in the design as rows outside the
            estimate's domain, as R's ``na.rm=TRUE`` keeps them: they add
            zero scores, and their strata, PSUs and the population size
            count as in the full design. The estimate is that of the rows
            kept, its variance the domain variance (the ``by=`` road's for a
            domain of the complete rows), and the degrees of freedom those of
            the rows kept (PSUs less strata: R's ``degf`` of the subset).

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
            Missing values in the analysis columns, or a null or NaN in a
            ``by`` column (named with its count of rows), with
            ``drop_nulls=False``; a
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
        method = check_request("Estimation.ratio", alpha=alpha, method=method, deff=deff, y=y, x=x)
        self._screen_names("ratio", y, x=x, by=by)
        target = self._resolve_method(method)
        _check_fay("ratio", fay_coef, target)
        if deff and target != EstMethod.TAYLOR:
            _warn_no_replicate_deff("ratio", target, self._sample._design)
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

    @answers_r_names("Estimation.median")
    @one_snapshot
    def median(
        self,
        y: str,
        *,
        by: str | Sequence[str] | None = None,
        method: EstMethod | None = None,
        deff: bool = False,
        fay_coef: float = 0.0,
        q_method: QuantileMethod = QuantileMethod.HIGHER,
        as_factor: bool = False,
        rep_center: Literal["rep_mean", "estimate"] = "rep_mean",
        alpha: float = 0.05,
        drop_nulls: bool = False,
    ) -> Estimate:
        """Estimate the population median of a column, with Woodruff limits.

        The weighted median of ``y`` under the quantile rule ``q_method``, for
        the whole sample. The estimate, its standard error and its limits all
        read one weighted distribution: the rows sorted by value, each at the
        share of the weight up to and including it. Tied rows of equal weights
        keep those shares, so every rule reads the sorted rows as they stand
        (10, 20, 20, 30, 40 equally weighted give 20 under every rule). Tied
        rows of different weights share their tie's total weight evenly: the
        j-th of k tied rows sits at the share before the tie plus j/k of the
        tie's share. So the order in which tied rows arrive never matters.

        Parameters
        ----------
        y : str
            The analysis column.
        by : str, sequence of str or None, default None
            Domain columns. Medians by domain are not available: any ``by``
            raises NotImplementedError before anything is read.
        method : EstMethod or None, default None
            Variance method, as for `mean`: ``TAYLOR`` (linearisation over the
            strata and PSUs) or a replicate method (``BRR``, ``JACKKNIFE``,
            ``BOOTSTRAP``, ``SDR``). None uses the method of the design's
            replicate weights when it has them, else ``TAYLOR``. ``TAYLOR`` on
            a design with replicate weights and no PSUs takes every row as its
            own unit, and warns so.
        deff : bool, default False
            A median has no design effect: True warns (UserWarning) and the
            result carries none.
        fay_coef : float, default 0.0
            Fay coefficient of a BRR variance with replicate weights; 0.0
            means the design's own coefficient, as for `mean`.
        q_method : QuantileMethod, default QuantileMethod.HIGHER
            Rule that picks the median from the weighted distribution of the
            rows: ``HIGHER`` is the value of the first row whose cumulative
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
            Replicate variances: deviations from the mean of the replicates
            (R's ``mse=FALSE``) or from the full-sample estimate
            (``mse=TRUE``); unused by Taylor variances.
        alpha : float, default 0.05
            Confidence limits at level 1 - alpha.
        drop_nulls : bool, default False
            Leave out the rows with a missing value in ``y``; with False
            missing values raise an error. The median is that of the rows
            kept; the rows left out stay in the design outside its domain
            (zero scores, their strata, PSUs and the population size counted
            as in the full design), as R's ``na.rm=TRUE``, and the degrees of
            freedom are those of the rows kept.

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
          standard error of the share above the median and t at 0.975
          whatever ``alpha``; the ``q_method`` quantiles at its ends, their
          distance divided by 2 t.
        - Limits: the share interval 1/2 -/+ t se, with se that of the share
          strictly below the linearly interpolated median and t at
          1 - alpha/2, read back by linear interpolation between the rows (a
          share inside a tie reads the tied value).

        Rows of weight 0 are no points of the weighted distribution (R's
        quantile rules drop them too): the median, its standard error and its
        limits are read off the rows of weight, under every ``q_method`` and
        method, while such rows stay in the design with zero scores (their
        PSUs counted in their strata, as R's variance counts them).

        Under Taylor a share's standard error is linearised (scores centred
        on 1/2) over the strata and PSUs, with the design's degrees of
        freedom (R's ``degf``: the PSUs holding rows of weight, less their
        strata). Where every row of weight read lies in one PSU there is no
        variance between PSUs to read: the limits are NaN, with a warning
        (``ONE_PSU_NO_LIMITS``); where the rows of weight lie in one PSU of
        each of several strata (0 degrees of freedom) the limits read t with
        1 degree of freedom, shown as the df, with a warning (``DF_FLOOR``),
        as ``mean`` does. Under a replicate method it comes from the replicates: the
        share of the weight in every replicate weight column, combined by the
        method's coefficients (the weights' own ``rep_coefs`` when the method
        is theirs) and ``rep_center``, with the replicate weights' ``df``, as
        R's ``svyquantile`` reads a replicate design; the result names the
        method. A replicate in which no row weighs anything gives no share:
        the standard error and limits are NaN, and a warning names them.

        Where half the weight falls on no row's running weight, ``LINEAR`` is
        R's ``svyquantile`` median under ``qrule="hf4"`` and the classic
        ``oldsvyquantile(..., ties="discrete")`` median, and when that median
        is no value of the sample the limits are the classic function's
        ``interval.type="Wald"`` limits.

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
        interpolation.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> s.estimation.median("income").estimates[0].est
        14899.0
        """
        method = check_request("Estimation.median", alpha=alpha, method=method, deff=deff, y=y)
        self._screen_names("median", y, by=by)
        if _colspec_to_list(by):
            raise NotImplementedError(
                f"Estimation.median estimates the whole sample only: call it without by= (by={by!r} was given)."
            )
        target = self._resolve_method(method)
        _check_fay("median", fay_coef, target)
        if target == EstMethod.TAYLOR:
            if method is not None:
                self._warn_rows_as_units("median")
            estimate = self._median_on_index(y, q_method, alpha, as_factor=as_factor, drop_nulls=drop_nulls)
        else:
            estimate = self._median_on_replicates(
                y,
                q_method,
                alpha,
                method=target,
                fay_coef=fay_coef,
                rep_center=rep_center,
                as_factor=as_factor,
                drop_nulls=drop_nulls,
            )
        estimate.q_method = q_method
        if deff:
            warn_user(
                "Estimation.median gives no design effect (a median has no variance under simple random "
                "sampling here): deff=True is ignored.",
                UserWarning,
            )
        return estimate
