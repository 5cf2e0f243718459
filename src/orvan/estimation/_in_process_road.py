"""The in-process Taylor road: a request's arrays coded here and handed to the
Taylor engine's array functions (``_estimate_taylor``). No request of the
namespace runs it: it states the Taylor estimates by the engine's documented
functions, and the tests hold the kernel road to it.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import msgspec
import numpy as np
import polars as pl

from orvan.core.enumerations import EstMethod, PopParam
from orvan.engine.estimation.design_df import decide
from orvan.engine.estimation.frame_columns import require_columns
from orvan.engine.estimation.intervals import confidence_limits
from orvan.engine.estimation.taylor import _estimate_taylor, _labelled_decision
from orvan.engine.estimation.taylor_request import t_quantile
from orvan.engine.label_codes import domain_codes
from orvan.estimation._namespace import _BY_KEY, EstimationCore
from orvan.estimation.estimate import Estimate, ParamEst
from orvan.utils._columns import select_names
from orvan.utils.helpers import _colspec_to_list


class InProcessRoad(EstimationCore):
    """Taylor estimates by the engine's array functions (no public request runs them)."""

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
        work = select_names(frame, needed)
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
            present = set(work.columns)  # once: the column list is built afresh on every read
            absent = [c for c in rep_cols if c not in present]
            if not absent:
                rep_arr = select_names(work, rep_cols).to_numpy()
        des_arrs = {
            "stratum": _get_d_arr("stratum"),
            "psu": _get_d_arr("psu"),
            "ssu": _get_d_arr("ssu"),
            "wgt": wgt[mask] if mask is not None else wgt,
            "rep_weights": rep_arr,
            "fpc": fact["fpc"],
            # the rows kept (None: all); the others stay in the design (see `_kept_in_process`)
            "mask": mask,
        }
        d_meta = {"stratum": fact["stratum"][1], "psu": fact["psu"][1]}
        return domain_map, by_cols, dat_arrs, des_arrs, d_meta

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
        # PSUs are the distinct (stratum, PSU) pairs of the analysed rows of
        # weight, as every request counts them (the one decision)
        counted = _labelled_decision(wgt=wgt, stratum=st, psu=psu).counted
        estimate.n_psus = counted.n_psus
        estimate.degrees_freedom = degrees_of_freedom if degrees_of_freedom is not None else counted.count
        return estimate

    @staticmethod
    def _engine_fpc(des_arrs: dict[str, Any]) -> Any:
        fpc = des_arrs.get("fpc")
        if fpc is None:
            return 1
        if isinstance(fpc, Mapping):
            return dict(fpc)
        return float(fpc)

    def _taylor_in_process(self, param, y, x, by, deff, as_factor, alpha, drop_nulls) -> Estimate:
        domain_map, by_cols, dat_arrs, des_arrs, d_meta = self._prepare_data_and_design(
            y=y, x=x, by=by, drop_nulls=drop_nulls
        )
        if des_arrs["mask"] is not None:
            return self._kept_in_process(param, y, x, by_cols, deff, as_factor, alpha, domain_map, dat_arrs, des_arrs)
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
            fpc=self._engine_fpc(des_arrs),
            as_factor=as_factor,
            alpha=alpha,
        )
        return self._build_estimate_result(
            rows, cov, param, alpha, domain_map, by_cols, des_arrs, d_meta, as_factor, method=EstMethod.TAYLOR
        )

    def _kept_in_process(
        self, param, y, x, by_cols, deff, as_factor, alpha, domain_map, dat_arrs, des_arrs
    ) -> Estimate:
        """A request whose rows with missing values were left out (``des_arrs["mask"]``
        the rows kept): the engine reads the rows kept as every request reads
        them, the others staying in the design with zero scores, so each
        estimate is a domain estimate (as R's ``na.rm=TRUE``); the limits
        take the degrees of freedom of the rows kept."""
        mask = des_arrs["mask"]
        fact = self._get_factorized_design()
        kwargs: dict[str, Any] = {"x": dat_arrs["x"], "x_name": x} if x else {}
        rows, cov = _estimate_taylor(
            param=param,
            y=dat_arrs["y"],
            y_name=y,
            wgt=des_arrs["wgt"],
            **kwargs,
            stratum=fact["stratum"][0],
            psu=fact["psu"][0],
            ssu=None,
            by=dat_arrs["by"] if by_cols else None,
            by_name=by_cols if by_cols else None,
            deff=deff,
            fpc=self._engine_fpc(des_arrs),
            as_factor=as_factor,
            alpha=alpha,
            kept=mask,
        )
        w_full = np.zeros(mask.shape[0])
        w_full[mask] = des_arrs["wgt"]
        df = decide(self._taylor_design(), w_full, mask).counted.count
        t = t_quantile(df, alpha)
        logit = param == PopParam.PROP or (as_factor and param == PopParam.MEAN)
        out = []
        for r in rows:
            lci, uci = confidence_limits(r.est, r.se, t, logit=logit)
            out.append(msgspec.structs.replace(r, lci=float(lci), uci=float(uci)))
        c = len(out)
        d_meta = {"stratum": fact["stratum"][1], "psu": fact["psu"][1]}
        return self._build_estimate_result(
            out,
            np.asarray(cov)[:c, :c],
            param,
            alpha,
            domain_map,
            by_cols,
            des_arrs,
            d_meta,
            as_factor,
            method=EstMethod.TAYLOR,
            degrees_of_freedom=df,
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
