from __future__ import annotations

import logging
import math
import numbers
from collections import Counter
from collections.abc import Sequence
from typing import Any, NamedTuple, cast

import msgspec
import numpy as np
import polars as pl
from msgspec import field

from orvan.core._design_df_notes import note_decision
from orvan.core._sample_state import one_snapshot
from orvan.core.containers import FDist, TDist
from orvan.core.design_index import sample_kernel_design
from orvan.core.enumerations import DistFamily, LinkFunction
from orvan.core.one_psu import note_one_psu_rule
from orvan.core.terms import Cat, Cross, Feature
from orvan.core.types import Number
from orvan.core.warnings import warn_user
from orvan.engine.estimation.design_df import decide
from orvan.engine.estimation.frame_columns import rows_with_values
from orvan.engine.estimation.undefined import refuse_without_weight, single_unit
from orvan.engine.estimation.variance import KernelDesign, ReplicateRule
from orvan.engine.regression.glm import (
    FAMILIES,
    LINKS,
    GLMEngineResult,
    ReplicateGaps,
    _fit_arrays,
    _fitted_weights,
    _plain_sum,
)
from orvan.errors.memory_errors import ModelMemoryError
from orvan.errors.model_errors import ModelError
from orvan.regression.comparison import compare_models
from orvan.regression.glm_pred import GLMPred
from orvan.ui import shims as _shims
from orvan.ui.notebook import ShownAsPrinted
from orvan.ui.safe_text import data_text, escaped
from orvan.utils._columns import name_col, other_case_names, plain_series, select_names
from orvan.utils.arguments import answers_r_names
from orvan.utils.checks import (
    NotEnoughMemoryError,
    check_column_name,
    check_fits_memory,
    check_formulas,
    numbers_read_hint,
    warn_na_levels,
)
from orvan.utils.formats import _fmt_fixed

log = logging.getLogger(__name__)


# --------------------------------------------------------------------------
# Console helpers and number formats
# --------------------------------------------------------------------------


def _ui_module():
    return _shims.ui_module()


def _resolve_width_for(obj: Any, default: int = 88) -> int:
    return _shims.resolve_width_short(obj, default, find_ui=_ui_module)


def _fitting_width(renderable: Any, width: int) -> int:
    """``width``, or wider when the fit's numbers would not print whole in it."""
    return _shims.fitting_width(renderable, width)


def _fmt_p(p: float, *, small: float = 0.001) -> str:
    if p < small:
        return f"<{small:g}"
    return f"{p:.4f}"


def _fmt_smart(x: float | None) -> str:
    if x is None:
        return "-"
    if x == 0:
        return "0.0000"
    a = abs(x)
    if a >= 1000000 or a < 0.0001:
        return f"{x:.4e}"
    return f"{x:.4f}"


# --------------------------------------------------------------------------
# Link and deviance used to report the fit
# --------------------------------------------------------------------------


def _inverse_link(link: str, eta: np.ndarray) -> np.ndarray:
    if link == "identity":
        return eta
    eta_f = np.asarray(eta, dtype=np.float64)
    with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
        if link == "logit":
            return 1.0 / (1.0 + np.exp(-eta_f))
        if link == "log":
            return np.exp(eta_f)
        if link == "inverse":
            return 1.0 / eta_f
        if link == "inverse_squared":
            return 1.0 / np.sqrt(eta_f)
    return eta


def _calculate_deviance(family: str, y: np.ndarray, mu: np.ndarray, w: np.ndarray) -> float:
    y = np.asarray(y, dtype=np.float64)
    mu = np.asarray(mu, dtype=np.float64)
    w = np.asarray(w, dtype=np.float64)
    if family == "gaussian":
        return float(np.sum(w * (y - mu) ** 2))
    if family == "binomial":
        mu = np.clip(mu, 1e-10, 0.9999999999)
        d1 = np.zeros(y.shape, dtype=float)
        d0 = np.zeros(y.shape, dtype=float)
        with np.errstate(divide="ignore", invalid="ignore"):
            pos = y > 0
            d1[pos] = y[pos] * np.log(y[pos] / mu[pos])
            neg = y < 1
            d0[neg] = (1 - y[neg]) * np.log((1 - y[neg]) / (1 - mu[neg]))
        return 2.0 * float(np.sum(w * (d1 + d0)))
    if family == "poisson":
        mu = np.maximum(mu, 1e-10)
        d = np.zeros(y.shape, dtype=float)
        with np.errstate(divide="ignore", invalid="ignore"):
            pos = y > 0
            d[pos] = y[pos] * np.log(y[pos] / mu[pos])
        return 2.0 * float(np.sum(w * (d - (y - mu))))
    if family == "gamma":
        if np.any(y <= 0):
            return 0.0
        mu = np.maximum(mu, 1e-10)
        return 2.0 * float(np.sum(w * (-np.log(y / mu) + (y - mu) / mu)))
    if family == "inversegaussian":
        if np.any(y <= 0):
            return 0.0
        mu = np.maximum(mu, 1e-10)
        return float(np.sum(w * (y - mu) ** 2 / (y * mu**2)))
    return 0.0


# --------------------------------------------------------------------------
# Result records
# --------------------------------------------------------------------------


class GLMCoef(msgspec.Struct, frozen=True):
    """A single row in a regression table.

    Parameters
    ----------
    term : str
        The term.
    est, se : number
        Estimate and standard error.
    lci, uci : number
        95% confidence limits.
    wald, wald_adj : TDist or None, default None
        The t test of the coefficient, on the design degrees of freedom and
        on one fewer.
    """

    term: str
    est: Number
    se: Number
    lci: Number
    uci: Number
    wald: TDist | None = None
    wald_adj: TDist | None = None

    def to_dict(self) -> dict[str, Any]:
        """The row as a dictionary of plain Python values."""
        return msgspec.to_builtins(self)


class GLMStats(msgspec.Struct, frozen=True):
    """Model-level goodness-of-fit statistics.

    Parameters
    ----------
    n : int
        Number of observations used.
    wald, wald_adj : FDist
        Joint Wald F test of all terms but the intercept, and its adjusted
        form.
    scale : number
        Dispersion.
    deviance : number
        Deviance of the model.
    aic, bic, r_squared, r_squared_adj : number or None, default None
        Information criteria and R-squared of the weighted fit (the
        likelihood of the model on the rescaled weights, as if they were
        frequencies): not design-based.
    iterations : int or None, default None
        Number of fitting iterations.
    """

    n: int
    wald: FDist
    wald_adj: FDist
    scale: Number
    deviance: Number
    aic: Number | None = None
    bic: Number | None = None
    r_squared: Number | None = None
    r_squared_adj: Number | None = None
    iterations: int | None = None

    def to_dict(self) -> dict[str, Any]:
        """The statistics as a dictionary of plain Python values."""
        return msgspec.to_builtins(self)


def _weighted_fit_note(st: GLMStats) -> list[Any]:
    """The line under the statistics saying which of them are those of the
    weighted fit, not design-based (none when none is shown)."""
    from rich.text import Text

    shown = [nm for nm, v in (("AIC", st.aic), ("BIC", st.bic), ("R-squared", st.r_squared)) if v is not None]
    if not shown:
        return []
    names = shown[0] if len(shown) == 1 else f"{', '.join(shown[:-1])} and {shown[-1]}"
    verb = "is that" if len(shown) == 1 else "are those"
    return [Text(f"{names} {verb} of the weighted fit, not design-based.", style="dim")]


class GLMFit(ShownAsPrinted, msgspec.Struct, frozen=True):
    """The immutable container for fit results.

    Parameters
    ----------
    y : str
        The response.
    family : str
        The family, capitalised ("Gaussian", "Binomial", ...).
    link : str
        The link, lower case.
    stats : GLMStats
        Model statistics.
    coefs : list of GLMCoef, default []
        One row per term.
    """

    y: str
    family: str
    link: str
    stats: GLMStats
    coefs: list[GLMCoef] = field(default_factory=list)

    def to_dict(self) -> dict[str, Any]:
        """The fit as a dictionary of plain Python values."""
        return msgspec.to_builtins(self)

    def to_polars(self) -> pl.DataFrame:
        """The coefficient table as a Polars frame, one row per term."""
        rows: list[dict[str, Any]] = []
        for c in self.coefs:
            row: dict[str, Any] = {
                "term": c.term,
                "estimate": c.est,
                "std_err": c.se,
                "conf_low": c.lci,
                "conf_high": c.uci,
            }
            if c.wald:
                row.update(statistic=c.wald.value, p_value=c.wald.p_value, df=c.wald.df)
            else:
                row.update(statistic=None, p_value=None, df=None)
            if c.wald_adj:
                row.update(
                    adj_statistic=c.wald_adj.value,
                    adj_p_value=c.wald_adj.p_value,
                    adj_df=c.wald_adj.df,
                )
            rows.append(row)
        return pl.DataFrame(rows, infer_schema_length=None)

    def __rich_console__(self, console, options):
        from rich import box
        from rich.console import Group
        from rich.table import Table
        from rich.text import Text

        try:
            from rich.panel import Panel
        except ImportError:  # pragma: no cover - part of every Rich install
            Panel = None

        if not self.coefs:
            yield Text("Empty GLM Model", style="red")
            return

        st = self.stats
        df_cell = str(st.wald.df_den) if st.wald else "-"
        stat_rows: list[tuple[str, str, str, str]] = [
            ("Observations", str(st.n), "AIC", _fmt_smart(st.aic)),
            ("Design df", df_cell, "BIC", _fmt_smart(st.bic)),
            ("Deviance", _fmt_smart(st.deviance), "Scale", _fmt_smart(st.scale)),
        ]
        if st.r_squared is not None:
            stat_rows.append(("R-squared", _fmt_fixed(st.r_squared), "R-sq (adj)", _fmt_fixed(st.r_squared_adj)))
        if st.iterations is not None and st.iterations != 0:
            stat_rows.append(("", "", "Iterations", str(st.iterations)))
        if st.wald_adj:
            stat_rows.append(
                (
                    "F-stat (adj)",
                    _fmt_fixed(st.wald_adj.value),
                    "Prob (F-adj)",
                    _fmt_p(st.wald_adj.p_value),
                )
            )

        grid = Table.grid(padding=(0, 2))
        grid.add_column(style="bold")
        grid.add_column(justify="right")
        grid.add_column(style="bold")
        grid.add_column(justify="right")
        for r in stat_rows:
            grid.add_row(*r)

        table = Table(
            show_header=True,
            header_style="bold",
            box=box.SIMPLE_HEAVY,
            show_edge=True,
            show_lines=False,
            pad_edge=False,
            expand=False,
            # One space of padding between columns (with the separator, two):
            # the room goes to the term names, cut only where the panel is
            # too narrow for them.
            padding=(0, 0, 0, 1),
        )
        table.add_column("Term", justify="left")
        for header in ("Coef.", "Std.Err.", "t", "P>|t|", "[0.025", "0.975]"):
            table.add_column(header, justify="right")
        for c in self.coefs:
            if c.est is not None and math.isnan(c.est):
                # Aliased with earlier terms: no estimate (R's NA).
                term = data_text(c.term)
                term.append(" (aliased)", style="dim")
                table.add_row(term, *(["NA"] * 6))
                continue
            if c.wald:
                t_val, p_val = c.wald.value, c.wald.p_value
            else:
                t_val, p_val = 0.0, 1.0
            table.add_row(
                data_text(c.term),
                _fmt_fixed(c.est),
                _fmt_fixed(c.se),
                _fmt_fixed(t_val),
                Text(_fmt_p(p_val), style="bold red" if p_val < 0.05 else ""),
                _fmt_fixed(c.lci),
                _fmt_fixed(c.uci),
            )

        content = Group(
            Text("Modeling: " + escaped(self.y), style="dim"),
            Text(""),
            grid,
            *_weighted_fit_note(st),
            Text(""),
            table,
        )
        title = f"GLM: {self.family}, {self.link} link{link_note(self.family, self.link)}"
        ui = _ui_module()
        if ui is not None and hasattr(ui, "make_panel"):
            yield ui.make_panel([content], title=title, kind="estimate")
        elif Panel is not None:
            yield Panel(content, title=title, title_align="left", border_style="cyan", padding=(0, 1))
        else:
            yield Text(title, style="bold cyan")
            yield content

    def __str__(self) -> str:
        try:
            import io

            from rich.console import Console
        except ImportError:
            return f"GLMFit(n={self.stats.n}, family={self.family})"
        buf = io.StringIO()
        console = Console(
            file=buf,
            width=_fitting_width(self, _resolve_width_for(self, 88)),
            force_terminal=False,
            force_jupyter=False,
            color_system=None,
        )
        console.print(self)
        return buf.getvalue().rstrip()


# --------------------------------------------------------------------------
# Namespace
# --------------------------------------------------------------------------


# The link each family takes when none is given, here and in R
_R_LINKS = {"gaussian": "identity", "binomial": "logit", "poisson": "log", "gamma": "inverse"}
_R_LINKS["inversegaussian"] = "inverse_squared"


def default_link(family: str) -> str:
    """The link a family takes when none is given: logit for the binomial
    family, identity for every other one (R's poisson() and Gamma() mean
    the log and inverse links, asked for here with ``link=``)."""
    return "logit" if family.lower() == "binomial" else "identity"


def link_note(family: str, link: str) -> str:
    """What a fit's title adds after its link: that it is the family's
    default link, and R's default where R's differs."""
    fam = family.lower()
    if link != default_link(fam):
        return ""
    r_link = _R_LINKS.get(fam)
    if r_link is None or r_link == link:
        return " (the default)"
    return f" (the default here; R's is {r_link})"


def _levels_sorted(values: list, dtype: Any = None) -> list:
    """The levels in order: an Enum column's in the order of its categories
    (the bins of ``categorize`` or R's ``cut()`` from the lowest), any other
    column's sorted."""
    if isinstance(dtype, pl.Enum):
        held = set(values)
        return [lv for lv in dtype.categories.to_list() if lv in held]
    try:
        return sorted(values)
    except TypeError:
        return sorted(values, key=lambda v: (type(v).__name__, str(v)))


def _check_numeric_feature(name: str, df: pl.LazyFrame) -> None:
    """Refuse a plain feature column that cannot enter the model as numbers:
    text of numbers with marks for missing values ("NA") is named with the
    reader's ``null_values=``; words are offered ``Cat()``.

    A column absent from the frame is left to the design-frame query, which
    reports it as not found.
    """
    dtype = df.collect_schema().get(name)
    if dtype is None or dtype.is_numeric() or dtype in (pl.Boolean, pl.Null):
        return
    marks = numbers_read_hint(df.select(name_col(name)).collect().to_series()) if dtype == pl.String else ""
    raise ModelError(
        title="Non-numeric feature",
        detail=(f"Feature column '{name}' has type {dtype}, which cannot enter the model as a numeric column.{marks}"),
        code="NON_NUMERIC_FEATURE",
        where="GLM.fit",
        param="x",
        expected="a numeric or boolean column",
        got=str(dtype),
        hint=None if marks else f'Use Cat("{name}") to model it as a categorical variable.',
    )


_QUASI = {"quasibinomial": "binomial", "quasipoisson": "poisson"}


def _check_family_and_link(family: str, link: str) -> None:
    """Refuse an unknown family or link, naming the accepted ones."""
    if family not in FAMILIES:
        msg = f"Unsupported family: {family}. Accepted families: {', '.join(FAMILIES)}."
        if family in _QUASI:
            msg += (
                f" Use {_QUASI[family]!r}: the standard errors of a survey GLM are design-based, "
                "so the quasi family gives the same coefficients and standard errors."
            )
        raise ValueError(msg)
    if link not in LINKS:
        raise ValueError(f"Unsupported link: {link}. Accepted links: {', '.join(LINKS)}.")


def _check_model_columns(y: str, features: Sequence[Feature], frame: pl.DataFrame) -> None:
    """The response and every feature column exist, and the response is numeric."""
    schema = frame.schema

    def names(feat) -> list[str]:
        if isinstance(feat, str):
            return [feat]
        if isinstance(feat, Cat):
            return [feat.name]
        if isinstance(feat, Cross):
            return names(feat.left) + names(feat.right)
        return []

    holding = [f for f in features if y in names(f)]
    if holding:
        shown = holding[0] if isinstance(holding[0], str) else repr(holding[0])
        raise ModelError(
            title="Response among the covariates",
            detail=(
                f"The response '{y}' is also given as a covariate in x"
                + ("." if isinstance(holding[0], str) else f" (in {shown}).")
            ),
            code="RESPONSE_AS_COVARIATE",
            where="GLM.fit",
            param="x",
            got=y,
            hint="Leave the response out of x.",
        )
    wanted = [y] + [c for f in features for c in names(f)]
    missing = [c for c in dict.fromkeys(wanted) if c not in schema]
    if missing:
        raise ModelError(
            title="Column not found",
            detail=(
                f"Model column(s) {', '.join(repr(c) for c in missing)} are not in the data"
                f"{other_case_names(missing, schema)}."
            ),
            code="COLUMN_NOT_FOUND",
            where="GLM.fit",
            param="y" if y in missing else "x",
            got=missing,
        )
    dtype = schema[y]
    if not (dtype.is_numeric() or dtype in (pl.Boolean, pl.Null)):
        raise ModelError(
            title="Non-numeric response",
            detail=f"Response column '{y}' has type {dtype}, which is not numeric.{numbers_read_hint(frame[y])}",
            code="NON_NUMERIC_RESPONSE",
            where="GLM.fit",
            param="y",
            expected="a numeric or boolean column",
            got=str(dtype),
        )


def _check_reserved_names(feature_names: list[str], intercept: bool) -> None:
    """Refuse a feature whose design column takes the name of the intercept
    term ("_intercept_"), which the fit reserves for its own constant column."""
    own = feature_names[1:] if intercept else feature_names
    if "_intercept_" in own:
        raise ModelError(
            title="Reserved column name",
            detail=(
                "A feature in x gives the design column '_intercept_', the name reserved for the "
                "intercept term of the model."
            ),
            code="RESERVED_NAME",
            where="GLM.fit",
            param="x",
            got="_intercept_",
            hint=(
                "Rename the column (for example data.rename({'_intercept_': 'const'})); the model adds "
                "its own intercept (intercept=True), and intercept=False leaves it out."
            ),
        )


def _check_distinct_terms(feature_names: list[str]) -> None:
    """Refuse a model column given twice (the same feature, or a level column
    whose name is also that of a plain feature)."""
    counts = Counter(feature_names)
    repeated = [nm for nm, k in counts.items() if k > 1]
    if repeated:
        raise ModelError(
            title="Repeated model term",
            detail=f"The model column(s) {', '.join(repr(c) for c in repeated)} appear more than once in x.",
            code="REPEATED_TERM",
            where="GLM.fit",
            param="x",
            got=repeated,
            hint="Give each feature once.",
        )


def _check_finite_values(frame: pl.DataFrame, cols: list[str]) -> None:
    """Refuse infinite or NaN values in the response and the model columns."""
    float_cols = [c for c in dict.fromkeys(cols) if frame.schema[c].is_float()]
    if not float_cols:
        return
    counts = frame.select([(~name_col(c).is_finite()).sum().alias(c) for c in float_cols]).row(0)
    for c, k in zip(float_cols, counts):
        if k:
            raise ModelError(
                title="Non-finite values",
                detail=f"Column '{c}' has {k} non-finite value(s) (infinite or NaN) among the rows to fit.",
                code="NON_FINITE_VALUES",
                where="GLM.fit",
                param=c,
                hint="Remove or recode them before fitting.",
            )


def _warn_aliased(sample, terms: list[str]) -> None:
    """One warning per fit naming the aliased terms, also kept in the sample's warnings."""
    detail = f"{', '.join(terms)}: aliased with earlier terms (collinear), not estimated"
    _warn_fit(sample, "ALIASED_TERMS", "Aliased terms", detail, extra={"terms": list(terms)})


def _cat_columns(feat: Feature) -> list[str]:
    """The columns a feature reads as categories (those of its ``Cat`` terms)."""
    if isinstance(feat, Cat):
        return [feat.name]
    if isinstance(feat, Cross):
        return _cat_columns(feat.left) + _cat_columns(feat.right)
    return []


def _warn_weightless_levels(sample, frame: pl.DataFrame, features: Sequence[Feature], wgt: str | None) -> None:
    """One warning naming each categorical column's levels that have no row of
    positive finite weight: they get no column in the model (the fit is
    that without them, as R's on the rows of positive weight)."""
    cats = list(dict.fromkeys(c for f in features for c in _cat_columns(f)))
    if wgt is None or not cats:
        return
    w = name_col(wgt).cast(pl.Float64)
    live = ((w > 0) & w.is_finite()).fill_null(False)
    if frame.select(live.all()).item():
        return
    found: list[str] = []
    for c in cats:
        levels = (
            frame.lazy()
            .filter(name_col(c).is_not_null())
            .group_by(name_col(c))
            .agg(live.any().alias("_live"))
            .filter(~pl.col("_live"))
            .collect()
            .get_column(c)
            .to_list()
        )
        if levels:
            shown = ", ".join(repr(v) for v in _levels_sorted(levels, frame.schema.get(c)))
            found.append(f"column '{c}': level(s) {shown}")
    if found:
        detail = (
            f"{'; '.join(found)}: no row of positive weight, so no column in the model "
            "(the fit is that without these levels)"
        )
        _warn_fit(sample, "WEIGHTLESS_LEVELS", "Levels without weight", detail)


def _warn_fit(sample, code: str, title: str, detail: str, extra: dict[str, Any] | None = None) -> None:
    """A warning of the fit (shown at the caller's line), also kept in the
    sample's warnings (when there is a sample)."""
    warn_user(detail)
    if sample is None:
        return
    try:
        sample.warn(code=code, title=title, detail=detail, where="GLM.fit", extra=extra)
    except Exception:  # noqa: BLE001, S110 - the note in the sample never stops the fit; the warning is given
        pass


def _check_iteration_settings(tol: Any, max_iter: Any) -> None:
    """Refuse a tolerance that is not a finite number above 0, or an
    iteration limit that is not a whole number of at least 1."""
    ok_tol = isinstance(tol, numbers.Real) and not isinstance(tol, bool) and math.isfinite(tol) and float(tol) > 0
    if not ok_tol:
        raise ModelError(
            title="Invalid tolerance",
            detail=f"tol must be a finite number above 0; got {tol!r}.",
            code="INVALID_RANGE",
            where="GLM.fit",
            param="tol",
            expected="a finite number above 0",
            got=tol,
            hint="Leave tol at its default (1e-08) or give a small positive number.",
        )
    if not (isinstance(max_iter, numbers.Integral) and not isinstance(max_iter, bool) and int(max_iter) >= 1):
        raise ModelError(
            title="Invalid iteration limit",
            detail=f"max_iter must be a whole number of at least 1; got {max_iter!r}.",
            code="INVALID_RANGE",
            where="GLM.fit",
            param="max_iter",
            expected="a whole number >= 1",
            got=max_iter,
            hint="Leave max_iter at its default (100) or give a positive whole number.",
        )


def _family_and_link(family: DistFamily | str, link: LinkFunction | str | None) -> tuple[str, str]:
    """The family and link names in lower case (the link defaulted), checked."""
    fam_str = str(family.value if isinstance(family, DistFamily) else family).lower()
    if link is None:
        link_str = default_link(fam_str)
    else:
        link_str = str(link.value if isinstance(link, LinkFunction) else link).lower()
    _check_family_and_link(fam_str, link_str)
    return fam_str, link_str


def _resolve_feature(
    feat: Feature, df: pl.LazyFrame, *, required_cols: set[str] | None = None, sample: Any = None
) -> tuple[list[pl.Expr], list[str]]:
    """The model columns of one feature and their names; the raw columns it reads
    are added to ``required_cols`` when given. A warning of a ``Cat`` is also
    kept in the warnings of ``sample`` when given."""
    if required_cols is None:
        required_cols = set()
    if isinstance(feat, str):
        required_cols.add(feat)
        _check_numeric_feature(feat, df)
        return [name_col(feat)], [feat]
    if isinstance(feat, Cat):
        return _cat_dummies(feat, df, required_cols, sample)
    if isinstance(feat, Cross):
        left_e, left_n = _resolve_feature(feat.left, df, required_cols=required_cols, sample=sample)
        right_e, right_n = _resolve_feature(feat.right, df, required_cols=required_cols, sample=sample)
        if not left_e or not right_e:
            return [], []
        exprs = []
        names = []
        for le, ln in zip(left_e, left_n):
            for re_, rn in zip(right_e, right_n):
                name = f"{ln}:{rn}"
                exprs.append((le * re_).alias(name))
                names.append(name)
        return exprs, names
    raise TypeError(f"Unknown feature type: {type(feat)}")


def _missing_reference_text(feat: Cat, levels: list) -> str:
    """The warning of a ``Cat`` whose ``ref`` names none of its levels: the
    given reference, the levels, the one used instead, and a level that
    differs from it in case alone."""
    ref = feat.ref
    shown = ", ".join(repr(lv) for lv in levels[:10]) + (f" and {len(levels) - 10} more" if len(levels) > 10 else "")
    text = (
        f"{feat!r}: the reference level {ref!r} is none of the levels of '{feat.name}' ({shown}); "
        f"the first level, {levels[0]!r}, is the reference instead"
    )
    if isinstance(ref, str):
        close = [lv for lv in levels if isinstance(lv, str) and lv.casefold() == ref.casefold()]
        if close:
            text += f" (levels are matched exactly: did you mean ref={close[0]!r}?)"
    return text


def _check_formulas(sample: Any, y: str, x: Any) -> None:
    """Refuse an R formula given for the response or a feature, naming the
    call written with column names (a text column as ``Cat``)."""
    data = sample._data
    schema = data.collect_schema() if isinstance(data, pl.LazyFrame) else data.schema

    def term(name: str) -> str:
        dtype = schema.get(name)
        numeric = dtype is not None and (dtype.is_numeric() or dtype == pl.Boolean)
        return repr(name) if numeric else f"Cat({name!r})"

    features = [x] if isinstance(x, str) else list(x) if isinstance(x, (list, tuple)) else []
    check_formulas(
        "GLM.fit",
        set(schema.names()),
        {"y": y, "x": features},
        rest_to="x",
        fills=("y", "x"),
        many={"x"},
        term=term,
        call="sample.glm.fit",
    )


def _cat_dummies(
    feat: Cat, df: pl.LazyFrame, required_cols: set[str], sample: Any = None
) -> tuple[list[pl.Expr], list[str]]:
    """Dummies of a categorical feature's levels but the reference (the first level
    in sorted order, in the order of its categories for an Enum column, or
    ``ref``); none when it has fewer than 2 levels. A ``ref`` that names no
    level falls back to the first, with a warning."""
    c = feat.name
    required_cols.add(c)
    warn_na_levels(df, [c], where="GLM.fit")
    distinct = df.select(name_col(c)).unique().collect()
    levels = _levels_sorted(plain_series(distinct.to_series()).drop_nulls().to_list(), distinct.schema.get(c))
    if len(levels) < 2:
        log.warning("Categorical '%s' has < 2 levels. Dropped.", c)
        held = f"only the level {levels[0]!r}" if levels else "no level"
        detail = f"{feat!r}: column {c!r} holds {held} among the rows to fit; the term is left out of the model"
        _warn_fit(sample, "CAT_DROPPED", "Factor left out", detail, {"column": c, "levels": levels})
        return [], []
    ref = feat.ref
    if ref is not None:
        if ref in levels:
            levels = [ref] + [lv for lv in levels if lv != ref]
        else:
            log.warning("Reference level '%s' not found for '%s'. Using default.", ref, c)
            detail = _missing_reference_text(feat, levels)
            _warn_fit(sample, "REFERENCE_NOT_FOUND", "Reference level not found", detail)
    exprs: list[pl.Expr] = []
    names: list[str] = []
    for lv in levels[1:]:
        name = f"{c}_{lv}"
        exprs.append((name_col(c) == pl.lit(lv)).cast(pl.Float64).alias(name))
        names.append(name)
    return exprs, names


class _ModelColumns:
    """The model's columns over every row of the sample, as the engine reads them.

    ``x`` and ``y`` are contiguous float64 arrays (a column Polars holds so is
    read in place); ``w`` is the weight on the fitted rows and 0 on the others
    (the weight column itself when every row is fitted). ``valid`` marks the
    fitted rows (None when all are). The fitted rows of the response and of
    the model columns are selected only when asked for (`response`, `frame`):
    the fit itself reads the columns as they stand.
    """

    __slots__ = ("x", "y", "w", "valid", "n_obs", "_resp", "_frame")

    def __init__(self, x, y, w, valid, n_obs, response, frame) -> None:
        self.x: list[np.ndarray] = x
        self.y: np.ndarray = y
        self.w: np.ndarray = w
        self.valid: np.ndarray | None = valid
        self.n_obs: int = n_obs
        self._resp: pl.Series = response
        self._frame: pl.DataFrame = frame

    def _fitted_rows(self, data):
        return data if self.valid is None else data.filter(pl.Series(self.valid))

    @property
    def response(self) -> pl.Series:
        """The response on the fitted rows."""
        out: pl.Series = self._fitted_rows(self._resp)
        return out

    def frame(self, names: list[str]) -> pl.DataFrame:  # noqa: ARG002 - one signature with the other model frames
        """The fitted rows of the response and the model columns (to name bad values)."""
        out: pl.DataFrame = self._fitted_rows(self._frame)
        return out


def _float_array(s: pl.Series) -> np.ndarray:
    """A column as contiguous float64 values: in place when Polars holds it so,
    else converted once (nulls as NaN; their rows are outside the fit)."""
    if s.dtype != pl.Float64:
        s = s.cast(pl.Float64)
    a = s.to_numpy()
    return np.ascontiguousarray(a, dtype=np.float64)


def _float_values(s: pl.Series) -> np.ndarray:
    """A column that has missing values as contiguous float64 values, a
    missing value read as 0 (its row, outside the fit with weight 0, is
    never read into a sum)."""
    if s.dtype != pl.Float64:
        s = s.cast(pl.Float64)
    if s.null_count():
        s = s.fill_null(0.0)
    return np.ascontiguousarray(s.to_numpy(), dtype=np.float64)


def _fitted_row_mask(
    frame: pl.DataFrame, wgt: str | None, required_cols: set[str], drop_nulls: bool
) -> tuple[np.ndarray | None, np.ndarray | None, float | None]:
    """The rows that enter the fit (None when all do): a positive finite
    weight and, with ``drop_nulls``, no missing value in a column the model
    reads. Also the weights as float64 and their sum where one pass over
    them in the compiled core chose the rows (None otherwise)."""
    nulls = [c for c in sorted(required_cols) if frame.get_column(c).null_count()] if drop_nulls else []
    valid: np.ndarray | None = None
    w_in: np.ndarray | None = None
    w_total: float | None = None
    if wgt is not None and not nulls:
        # The weights alone choose the rows (positive and finite; a missing
        # one is NaN here): one pass over them in the compiled core.
        w_in = _float_array(frame.get_column(wgt))
        rows, total = _fitted_weights(w_in)
        if rows != frame.height:
            valid = np.isfinite(w_in) & (w_in > 0)
        else:
            w_total = total
    elif nulls:
        # The rows holding a value in every column that misses some: one
        # pass of the core over their validity; then the weights' own rule.
        kept = rows_with_values(frame, nulls)
        if wgt is not None:
            w_in = _float_array(frame.get_column(wgt))
            with np.errstate(invalid="ignore"):
                kept = kept & (w_in > 0) & (w_in < np.inf)
        if not kept.all():
            valid = kept
    return valid, w_in, w_total


def _design_arrays(
    frame: pl.DataFrame,
    feature_exprs: list[pl.Expr],
    feature_names: list[str],
    read: Any,
) -> tuple[list[np.ndarray], pl.DataFrame | None]:
    """The model columns as float64 arrays over every row, in model order
    (each column read by ``read``), and the frame of the columns built from
    expressions (None when every one is a column of ``frame``)."""
    n = frame.height
    plain = {nm for nm in feature_names if nm in frame.columns and nm != "_intercept_"}
    derived = [e for e, nm in zip(feature_exprs, feature_names) if nm != "_intercept_" and nm not in plain]
    built = frame.select(derived) if derived else None
    x: list[np.ndarray] = []
    for nm in feature_names:
        if nm == "_intercept_":
            # The intercept's ones: one value read on every row.
            x.append(np.broadcast_to(np.float64(1.0), (n,)))
        elif nm in plain:
            x.append(read(frame.get_column(nm)))
        else:
            assert built is not None
            x.append(read(built.get_column(nm)))
    return x, built


def _fit_weights(
    frame: pl.DataFrame, wgt: str | None, w_in: np.ndarray | None, valid: np.ndarray | None, w_total: float | None
) -> np.ndarray:
    """The weights on the fitted rows and 0 on the others (the weight column
    itself when every row is fitted; ones without a weight column), brought
    to normal size where they sum to a subnormal number."""
    if wgt is None:
        w = np.ones(frame.height) if valid is None else valid.astype(np.float64)
    else:
        w = _float_array(frame.get_column(wgt)) if w_in is None else w_in
        if valid is not None:
            w = np.where(valid, w, 0.0)
    total = _plain_sum(w) if w_total is None else w_total
    return _scaled_up(w) if 0 < total < _TINY_WEIGHT_SUM else w


def _model_columns(
    frame: pl.DataFrame,
    y: str,
    feature_exprs: list[pl.Expr],
    feature_names: list[str],
    wgt: str | None,
    required_cols: set[str],
    drop_nulls: bool,
) -> _ModelColumns:
    """The response, model columns and weights over every row of ``frame``,
    and the rows that enter the fit: a positive finite weight and, with
    ``drop_nulls``, no missing value in a column the model reads."""
    valid, w_in, w_total = _fitted_row_mask(frame, wgt, required_cols, drop_nulls)
    n_obs = frame.height if valid is None else int(np.count_nonzero(valid))
    # A column with missing values is read in place where its rows are
    # outside the fit.
    read = _float_values if valid is not None and drop_nulls else _float_array
    x, built = _design_arrays(frame, feature_exprs, feature_names, read)
    y_arr = read(frame.get_column(y))
    w = _fit_weights(frame, wgt, w_in, valid, w_total)
    names = [nm for nm in feature_names if nm != "_intercept_"]
    fitted = frame.select([name_col(y)] + ([name_col(c) for c in names if c in frame.columns]))
    if built is not None:
        fitted = fitted.hstack(select_names(built, [c for c in built.columns if c not in fitted.columns]))
    return _ModelColumns(x, y_arr, w, valid, n_obs, plain_series(frame.get_column(y)), fitted)


# Weights that sum to less than this (subnormal weights, say) are scaled up
# by a power of two before the fit: the fit does not depend on the scale of
# the weights, and its sums could not be scaled to a mean of 1 in place.
_TINY_WEIGHT_SUM = 2.0**-900


def _scaled_up(w: np.ndarray) -> np.ndarray:
    """``w`` times the power of two that brings its largest finite value near 1
    (exact: a subnormal number times a power of two that makes it normal
    keeps every digit it has); ``w`` where it holds no positive finite value."""
    with np.errstate(invalid="ignore"):
        top = float(np.max(w, initial=0.0, where=np.isfinite(w)))
    if not top > 0:
        return w
    k = -int(np.floor(np.log2(top)))
    half = k // 2
    out: np.ndarray = (w * 2.0**half) * 2.0 ** (k - half)
    return out


def _replicate_columns(frame: pl.DataFrame, rule: ReplicateRule, valid: np.ndarray | None) -> list[np.ndarray]:
    """The weight columns of the design's replicate rule, in its order: each
    0 on the rows outside the fit (and where it is missing)."""
    names = list(rule.columns)
    missing = [c for c in names if c not in frame.columns]
    if missing:
        raise ModelError(
            title="Column not found",
            detail=f"Replicate weight column(s) {', '.join(repr(c) for c in missing)} are not in the data.",
            code="COLUMN_NOT_FOUND",
            where="GLM.fit",
            param="rep_wgts",
            got=missing,
        )
    columns = []
    for c in names:
        a = _float_array(frame.get_column(c))
        # a missing (null or NaN) or infinite replicate weight is refused, as
        # estimation refuses it, never read as 0: in the rows to fit, whatever
        # drop_nulls says
        bad = ~np.isfinite(a) if valid is None else ~np.isfinite(a) & valid
        n_bad = int(np.count_nonzero(bad))
        if n_bad:
            raise ModelError(
                title="Non-finite values",
                detail=f"Replicate weight column '{c}' has {n_bad} missing or non-finite value(s) (null, NaN or "
                "infinite) among the rows to fit; drop_nulls does not leave such rows out.",
                code="NON_FINITE_VALUES",
                where="GLM.fit",
                param="rep_wgts",
                hint="Repair the replicate weights before fitting.",
            )
        a = a if valid is None else np.where(valid, a, 0.0)
        # Each refit is free of the scale of its own weights.
        columns.append(_scaled_up(a) if 0 < _plain_sum(a) < _TINY_WEIGHT_SUM else a)
    return columns


def _check_response(resp: pl.Series, fam_str: str, where: str) -> None:
    """Refuse a response outside the family's range."""
    if fam_str == "binomial":
        if resp.dtype == pl.Boolean or (resp.null_count() == 0 and bool(((resp == 0) | (resp == 1)).all())):
            if resp.null_count() == 0:
                return
        bad = [v for v in resp.unique().to_list() if v not in {0, 1}]
        if bad:
            raise ModelError.domain_violation(
                where=where,
                family=fam_str,
                violation="contains non-binary values",
                found_values=bad[:5],
                hint="Binomial targets must be 0 or 1. Use 'Gaussian' for continuous targets.",
            )
    elif fam_str in ("gamma", "inversegaussian"):
        if cast(float, resp.min()) <= 0:  # rows are there and numeric (checked above)
            raise ModelError.domain_violation(
                where=where,
                family=fam_str,
                violation="contains non-positive values (<= 0)",
                hint=f"{fam_str.capitalize()} models require strictly positive targets.",
            )
    elif fam_str == "poisson" and cast(float, resp.min()) < 0:
        raise ModelError.domain_violation(
            where=where,
            family=fam_str,
            violation="contains negative values (< 0)",
            hint="Poisson models require non-negative integer targets.",
        )


def _aic_bic(fam_str: str, n: int, dev: float, k_rank: int) -> tuple[float, float | None]:
    """AIC and BIC (a perfect Gaussian fit has both at minus infinity)."""
    if fam_str == "gaussian" and n > 0:
        aic = n * math.log(dev / n) + 2 * k_rank if dev > 0 else -math.inf
    else:
        aic = dev + 2 * k_rank
    bic = (aic - 2 * k_rank) + k_rank * math.log(n) if n > 0 else None
    return aic, bic


# Eigenvalues of the tested terms' correlation matrix below this fraction of
# the largest, times the number of terms, are taken as zero: the rounding of a
# covariance that has fewer directions than terms.
_RANK_TOL = 64 * float(np.finfo(np.float64).eps)


def _correlation_wald(b: np.ndarray, v: np.ndarray) -> tuple[float, int]:
    """W = b' pinv(V) b and the rank of V, both read on the correlation scale
    (V divided by the standard errors on both sides, b by the standard
    errors), so that neither the units of a covariate nor the order of the
    rows moves them. A term with a zero standard error adds no direction."""
    se = np.sqrt(np.diag(v))
    pos = se > 0
    if not pos.any():
        return 0.0, 0
    s = se[pos]
    z = b[pos] / s
    corr = v[np.ix_(pos, pos)] / np.outer(s, s)
    corr = (corr + corr.T) / 2.0
    evals, evecs = np.linalg.eigh(corr)
    top = float(evals[-1])
    live = evals > _RANK_TOL * max(corr.shape[0], 1) * top
    u = evecs[:, live].T @ z
    return float(np.sum(u * u / evals[live])), int(np.count_nonzero(live))


def _wald_tests(
    params: np.ndarray,
    cov: np.ndarray,
    test_indices: list[int],
    terms: list[str],
    df_den: float,
    df_den_adj: float,
) -> tuple[FDist, FDist, str | None]:
    """Joint Wald F tests (plain and adjusted) of the terms ``test_indices``,
    and, when they cannot be formed, why (the tests are then NaN).

    The plain test's numerator df is the rank of the terms' covariance. Both
    tests need as many independent directions as terms and a positive
    adjusted df (the design df less the terms plus 1)."""
    p_model = len(test_indices)
    empty_f = FDist(df_num=0.0, df_den=df_den, value=0.0, p_value=1.0)
    if not test_indices:
        return empty_f, empty_f, None
    b_t = params[test_indices]
    v_t = cov[np.ix_(test_indices, test_indices)]
    missing = [terms[i] for j, i in enumerate(test_indices) if not np.isfinite(v_t[j, j])]
    if missing or not np.isfinite(b_t).all():
        nan_f = FDist(df_num=float("nan"), df_den=float(df_den), value=float("nan"), p_value=float("nan"))
        nan_adj = FDist(df_num=float("nan"), df_den=float(df_den_adj), value=float("nan"), p_value=float("nan"))
        why = f"the variance of {', '.join(missing)} is not available"
        return nan_f, nan_adj, f"joint Wald test of {p_model} terms not formed: {why}"
    W, rank = _correlation_wald(b_t, v_t)
    if rank < p_model or df_den_adj <= 0:
        nan_f = FDist(df_num=float(rank), df_den=float(df_den), value=float("nan"), p_value=float("nan"))
        nan_adj = FDist(df_num=float(rank), df_den=float(df_den_adj), value=float("nan"), p_value=float("nan"))
        why = f"{p_model} terms tested on {df_den:g} design degrees of freedom"
        if rank < p_model:
            why += f"; their covariance has rank {rank}"
        return nan_f, nan_adj, f"joint Wald test not formed: {why}"
    from scipy import stats

    F = W / p_model
    wald = FDist(
        df_num=float(p_model), df_den=float(df_den), value=float(F), p_value=float(stats.f.sf(F, p_model, df_den))
    )
    F_adj = W * (df_den - p_model + 1) / (df_den * p_model)
    wald_adj = FDist(
        df_num=float(p_model),
        df_den=float(df_den_adj),
        value=float(F_adj),
        p_value=float(stats.f.sf(F_adj, p_model, df_den_adj)),
    )
    return wald, wald_adj, None


def _replicate_gap_note(gaps: ReplicateGaps, terms: list[str], rule: ReplicateRule, max_iter: int) -> str | None:
    """What the replicate refits could not give, naming the terms and the
    replicates (by their weight columns); None when they gave everything."""
    names = rule.columns

    def listed(reps: list[int]) -> str:
        shown = ", ".join(names[r] for r in reps[:10])
        return shown + (f" and {len(reps) - 10} more" if len(reps) > 10 else "")

    parts = []
    by_reps: dict[tuple[int, ...], list[str]] = {}
    for j, reps in sorted(gaps.absent.items()):
        by_reps.setdefault(tuple(reps), []).append(terms[j])
    for reps_t, names_t in by_reps.items():
        one = len(names_t) == 1
        parts.append(
            f"{', '.join(names_t)} {'is' if one else 'are'} not estimable in replicate(s) {listed(list(reps_t))} "
            "(not in the row space of that replicate's rows of positive weight: a level, or a reference "
            f"level, absent there): {'its' if one else 'their'} replicate standard error"
            f"{'' if one else 's'} {'is' if one else 'are'} NaN"
        )
    if gaps.failed:
        parts.append(f"the refit on replicate(s) {listed(gaps.failed)} failed: every replicate standard error is NaN")
    if gaps.not_converged:
        one = len(gaps.not_converged) == 1
        parts.append(
            f"the refit on replicate(s) {listed(gaps.not_converged)} did not converge within max_iter={max_iter} "
            f"iterations: {'its' if one else 'their'} last iterate{'' if one else 's'} "
            f"enter{'s' if one else ''} the standard errors, as in R (raise max_iter, or look for separation "
            f"in {'that replicate' if one else 'those replicates'})"
        )
    return "; ".join(parts) if parts else None


def _coef_rows(
    params: np.ndarray,
    cov: np.ndarray,
    feature_names: list[str],
    df_den: float,
    df_den_adj: float,
) -> list[GLMCoef]:
    """Coefficient tests and 95% limits (NaN throughout for an aliased term)."""
    # The test is relative to the estimate, whatever the units: a zero standard
    # error gives an infinite t (p 0) unless the estimate is 0 too (NaN).
    with np.errstate(invalid="ignore", divide="ignore"):
        se = np.sqrt(np.diag(cov))
        t_vals = params / se
    from scipy import stats

    crit = float(stats.t.ppf(0.975, df=df_den))
    pv = 2 * stats.t.sf(np.abs(t_vals), df=df_den)
    if df_den_adj > 0:
        pv_adj = 2 * stats.t.sf(np.abs(t_vals), df=df_den_adj)
    else:
        # The adjusted tests need more design df than terms: not formed.
        pv_adj = np.full_like(t_vals, np.nan)
    return [
        GLMCoef(
            term=nm,
            est=float(params[i]),
            se=float(se[i]),
            lci=float(params[i] - crit * se[i]),
            uci=float(params[i] + crit * se[i]),
            wald=TDist(df=float(df_den), value=float(t_vals[i]), p_value=float(pv[i])),
            wald_adj=TDist(df=float(df_den_adj), value=float(t_vals[i]), p_value=float(pv_adj[i])),
        )
        for i, nm in enumerate(feature_names)
    ]


class _ModelTerms(NamedTuple):
    """The model as the fit reads it: the sample's frame, the features, the
    design columns (expressions and names, the intercept first), the source
    columns they read (the response among them) and the feature that gives
    the most design columns, with their number."""

    frame: pl.DataFrame
    features: list[Feature]
    exprs: list[pl.Expr]
    names: list[str]
    required_cols: set[str]
    widest: tuple[Feature, int] | None


def _model_terms(sample, y: str, x: Any, intercept: bool) -> _ModelTerms:
    """The features expanded into design columns, checked: every column
    there, the response numeric and not among the covariates, each design
    column once. Levels of a ``Cat`` are learnt from the rows of positive
    finite weight; levels with no such row are named in a warning."""
    data = sample._data
    frame = data.collect() if isinstance(data, pl.LazyFrame) else data
    design = sample._design
    # One name counts as one feature.
    features: list[Feature] = [x] if isinstance(x, (str, Cat, Cross)) else (list(x) if x else [])
    _check_model_columns(y, features, frame)
    required_cols: set[str] = {y}
    exprs: list[pl.Expr] = []
    names: list[str] = []
    if intercept:
        exprs.append(pl.lit(1.0, dtype=pl.Float64).alias("_intercept_"))
        names.append("_intercept_")
    df = frame.lazy()
    if design.wgt is not None:
        wexpr = name_col(design.wgt)
        df = df.filter((wexpr > 0) & wexpr.is_not_null() & wexpr.cast(pl.Float64).is_finite())
    widest: tuple[Feature, int] | None = None
    for feat in features:
        feat_exprs, feat_names = _resolve_feature(feat, df, required_cols=required_cols, sample=sample)
        exprs.extend(feat_exprs)
        names.extend(feat_names)
        if widest is None or len(feat_names) > widest[1]:
            widest = (feat, len(feat_names))
    _check_reserved_names(names, intercept)
    _check_distinct_terms(names)
    _warn_weightless_levels(sample, frame, features, design.wgt)
    return _ModelTerms(frame, features, exprs, names, required_cols, widest)


def _memory_refusal(detail: str, hint: str) -> ModelMemoryError:
    """The fit's memory refusal: a `NotEnoughMemoryError` like every other, and a `ModelError`."""
    return ModelMemoryError(
        title="Not enough memory",
        detail=detail,
        code="INSUFFICIENT_MEMORY",
        where="GLM.fit",
        param="x",
        hint=hint,
    )


# Arrays of the size of the model columns (n x p) that a fit holds at once:
# the columns and their frame; each variance unit's score totals (p each);
# matrices of p x p (the information, its factors, the covariance and the
# Wald test's); one weight column per replicate.
_COLUMN_COPIES = 2
_SQUARE_COPIES = 8


def _check_model_memory(sample, terms: _ModelTerms) -> None:
    """Refuse, before any column is built, a model whose arrays exceed the
    memory the system has left, naming the feature that gives the most
    columns and the memory the fit would need."""
    n, p = terms.frame.height, len(terms.names)
    rep = sample._design.rep_wgts
    units = 0 if rep is not None else sample._design_index().n_psus
    cells = _COLUMN_COPIES * n * p + units * p + _SQUARE_COPIES * p * p + (rep.n_reps * n if rep is not None else 0)
    feat, k = terms.widest if terms.widest is not None else ("_intercept_", 1)
    what = f"a model of {p} columns over {n} rows ({k} of them from {feat!r})"
    try:
        check_fits_memory(8.0 * cells, param="x", value=feat, what=what)
    except NotEnoughMemoryError as exc:
        raise _memory_refusal(
            exc.detail, f"Fit on fewer rows, or give {feat!r} fewer columns (merge its rare levels)."
        ) from exc


def _check_rows_to_fit(cols: _ModelColumns, terms: _ModelTerms, y: str, fam_str: str, drop_nulls: bool) -> None:
    """Refuse a fit without rows, a response outside the family's range, and
    (with ``drop_nulls`` False) missing values among the rows to fit."""
    others = sorted(terms.required_cols - {y})
    if cols.n_obs == 0:
        why = f"non-missing {', '.join([y, *others])}" if drop_nulls else "rows in the data"
        raise ModelError(
            title="No rows to fit",
            detail=f"no rows to fit: 0 rows have a positive finite weight and {why}.",
            code="NO_ROWS",
            where="GLM.fit",
            hint="Check the weights and the missing values of the model's columns.",
        )
    if fam_str != "gaussian":  # every response is in the Gaussian family's range
        _check_response(cols.response, fam_str, f"GLM.fit(family={fam_str})")
    if drop_nulls:
        return
    frame = terms.frame
    nulls = [c for c in [y, *others] if frame.get_column(c).null_count()]
    if nulls:
        raise ModelError(
            title="Missing values",
            detail=(
                f"Column '{nulls[0]}' has missing values among the rows to fit "
                f"({frame.get_column(nulls[0]).null_count()} rows; drop_nulls=False)."
            ),
            code="NULL_VALUES",
            where="GLM.fit",
            param="drop_nulls",
            hint="Pass drop_nulls=True to leave those rows out of the fit.",
        )


class _EngineFit(NamedTuple):
    """The engine's fit, what its replicate refits could not give, and the
    design and weights it read."""

    res: GLMEngineResult
    gaps: ReplicateGaps | None
    rule: ReplicateRule | None
    design: KernelDesign
    w: np.ndarray


def _run_engine(
    sample, terms: _ModelTerms, cols: _ModelColumns, y: str, fam_str: str, link_str: str, tol: float, max_iter: int
) -> _EngineFit:
    """The engine's fit on the sample's design (or its replicate weights).
    Infinite values make the fit fail; only then are the columns searched,
    to name the one that holds them."""
    kernel_design = sample_kernel_design(sample)
    rule = kernel_design.replicate
    replicates = None if rule is None else _replicate_columns(terms.frame, rule, cols.valid)
    if rule is None:
        # Every row enters the Taylor variance (weight 0 outside the fit).
        note_one_psu_rule(sample, "GLM.fit")
    gaps: list[ReplicateGaps] = []
    try:
        res = _fit_arrays(
            cols.x,
            cols.y,
            cols.w,
            fam_str,
            link_str,
            tol,
            max_iter,
            names=list(terms.names),
            design=kernel_design,
            replicates=replicates,
            n_obs=cols.n_obs,
            gaps=gaps,
            fitted=cols.valid,
        )
    except ModelError:
        _check_finite_values(cols.frame(terms.names), [y, *(nm for nm in terms.names if nm != "_intercept_")])
        raise
    return _EngineFit(res, gaps[0] if gaps else None, rule, kernel_design, cols.w)


def _read_one_psu(sample, fitted: _EngineFit, y: str) -> bool:
    """Whether the fitted rows of weight all lie in one PSU of a design of
    several (a Taylor fit): its limits, t and p and its Wald tests are then
    NaN. That, and the floor of 1 degree of freedom where the fitted rows
    leave 0 in several PSUs, is recorded in the sample's warnings and raised
    (the one decision of a request's degrees of freedom)."""
    counted = fitted.res.design_df
    if counted is None:
        return False
    decision = decide(fitted.design.taylor(), fitted.w, counted=counted)
    names = [f"the GLM fit of {y!r} (limits, t, p and Wald tests)"] if decision.any_one_psu else []
    note_decision(sample, decision, names, "GLM.fit")
    return decision.any_one_psu


def _without_tests(f: FDist) -> FDist:
    """An F test with no degrees of freedom to read: NaN statistic and p."""
    nan = float("nan")
    return FDist(df_num=f.df_num, df_den=f.df_den, value=nan, p_value=nan)


def _without_limits(c: GLMCoef, df: float, df_adj: float) -> GLMCoef:
    """A coefficient with no degrees of freedom to read: estimate and standard
    error kept, limits, t and p NaN."""
    nan = float("nan")
    return msgspec.structs.replace(
        c,
        lci=nan,
        uci=nan,
        wald=TDist(df=float(df), value=nan, p_value=nan),
        wald_adj=TDist(df=float(df_adj), value=nan, p_value=nan),
    )


def _fit_record(
    sample,
    fitted: _EngineFit,
    names: list[str],
    y: str,
    fam_str: str,
    link_str: str,
    max_iter: int,
) -> GLMFit:
    """The fit's records: statistics on weights that sum to n, the joint Wald
    tests of every estimable term but the intercept and each coefficient's
    tests and 95% limits (an aliased term keeps its row, with no numbers);
    aliased terms, incomplete replicate refits and a joint test that cannot
    be formed are named in warnings."""
    res = fitted.res
    params = np.asarray(res.params, dtype=np.float64)
    cov = np.asarray(res.cov_params, dtype=np.float64)
    if (
        fitted.rule is None
        and sample._data.height == 1
        and single_unit(1, sample_kernel_design(sample).taylor().kernel_args())
    ):
        # a single unit: no variance can be estimated (the sample's one-PSU record says so)
        cov = np.full_like(cov, np.nan)
    estimable = ~np.isnan(params)
    aliased = [nm for nm, ok in zip(names, estimable) if not ok]
    if aliased:
        _warn_aliased(sample, aliased)
    test_indices = [i for i, nm in enumerate(names) if nm != "_intercept_" and estimable[i]]
    one_psu = _read_one_psu(sample, fitted, y)
    df_den = 0.0 if one_psu else res.df_resid
    df_den_adj = df_den - len(test_indices) + 1
    n = res.n_obs
    # Deviance on statistics weights that sum to n (those of the engine's
    # passes: right whatever the scale of the weights); R-squared from the engine.
    dev = res.deviance_n
    aic, bic = _aic_bic(fam_str, n, dev, int(estimable.sum()))
    wald, wald_adj, not_formed = _wald_tests(params, cov, test_indices, names, df_den, df_den_adj)
    if one_psu:
        # no second PSU: no degrees of freedom to test on (the one-PSU record says so)
        wald, wald_adj, not_formed = _without_tests(wald), _without_tests(wald_adj), None
    gap_note = None
    if fitted.gaps is not None and fitted.rule is not None:
        gap_note = _replicate_gap_note(fitted.gaps, names, fitted.rule, max_iter)
    if gap_note is not None:
        detail = gap_note if not_formed is None else f"{gap_note}; {not_formed}"
        _warn_fit(sample, "REPLICATE_REFITS", "Replicate refits incomplete", detail)
    elif not_formed is not None:
        _warn_fit(sample, "WALD_NOT_FORMED", "Joint Wald test not formed", not_formed)
    glm_stats = GLMStats(
        n=n,
        wald=wald,
        wald_adj=wald_adj,
        scale=res.scale,
        deviance=dev,
        aic=aic,
        bic=bic,
        r_squared=res.r_squared,
        r_squared_adj=res.r_squared_adj,
        iterations=res.iterations,
    )
    coefs = _coef_rows(params, cov, names, df_den, df_den_adj)
    if one_psu:
        coefs = [_without_limits(c, df_den, df_den_adj) for c in coefs]
    return GLMFit(y=y, family=fam_str.capitalize(), link=link_str, stats=glm_stats, coefs=coefs)


class GLM(ShownAsPrinted):
    """Stateful GLM estimator.

    Reached through ``sample.glm``: ``sample.glm.fit("y", x=["age", Cat("region")])``
    fits a survey-weighted generalised linear model with a design-based
    (stratified, clustered) covariance of its coefficients and returns a new
    GLM holding that fit, which prints it and converts it to frames and
    mappings.

    Parameters
    ----------
    sample : Sample
        The sample to fit on.

    Notes
    -----
    Each access to ``sample.glm`` gives a new, unfitted GLM. `fit` returns a
    new fitted GLM of its own each time, not the GLM it was called on: keep it
    (``model = sample.glm.fit(...)``); a later fit never changes it. The GLM
    `fit` was called on shows its last fit too (its ``fitted``).

    Examples
    --------
    >>> import polars as pl
    >>> from orvan import Cat, Design, Sample
    >>> hh = pl.read_csv("examples/household_survey.csv")
    >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
    >>> model = s.glm.fit("owns_home", x=["hh_size", Cat("area")], family="binomial")
    >>> [(c.term, round(c.est, 4)) for c in model.coefs]
    [('_intercept_', 1.1471), ('hh_size', -0.0467), ('area_urban', -1.4632)]
    """

    __slots__ = ("_sample", "fitted", "_print_width")

    PRINT_WIDTH: int | None = None

    def __init__(self, sample) -> None:
        self._sample = sample
        self.fitted: GLMFit | None = None
        self._print_width: int | None = None

    def _ensure_fitted(self, attr: str = "stats/coefs") -> GLMFit:
        if self.fitted is None:
            raise ModelError.not_fitted(
                where=f"GLM.{attr}",
                method=attr,
                hint=(
                    f"Fit first and keep the fitted model: model = sample.glm.fit(y, x=[...]), then "
                    f"model.{attr} (each access to sample.glm gives a new, unfitted GLM)."
                ),
            )
        return self.fitted

    def set_print_width(self, width: int | None) -> GLM:
        """Set the print width of this model.

        Parameters
        ----------
        width : int or None
            Width in characters (more than 20); None returns to the default.

        Returns
        -------
        GLM
            This model.

        Raises
        ------
        TypeError
            A width that is not a number.
        ValueError
            A width of 20 or less.
        """
        if width is None:
            self._print_width = None
            return self
        try:
            w = int(width)
        except Exception as exc:
            raise TypeError(f"print width must be int or None; got {width!r}") from exc
        if w <= 20:
            raise ValueError("print width must be > 20 characters.")
        self._print_width = w
        return self

    @classmethod
    def set_default_print_width(cls, width: int | None) -> None:
        """Set the print width of every model.

        Parameters
        ----------
        width : int or None
            Width in characters (more than 20); None returns to the default.

        Raises
        ------
        TypeError
            A width that is not a number.
        ValueError
            A width of 20 or less.
        """
        if width is None:
            cls.PRINT_WIDTH = None
            return
        try:
            w = int(width)
        except Exception as exc:
            raise TypeError(f"class print width must be int or None; got {width!r}") from exc
        if w <= 20:
            raise ValueError("class print width must be > 20 characters.")
        cls.PRINT_WIDTH = w
        return

    @property
    def coefs(self) -> list[GLMCoef]:
        """The coefficient rows of the fit (`GLMCoef`); raises ModelError before `fit`."""
        return self._ensure_fitted("coefs").coefs

    @property
    def stats(self) -> GLMStats:
        """The model statistics of the fit (`GLMStats`); raises ModelError before `fit`."""
        return self._ensure_fitted("stats").stats

    def to_dict(self) -> dict[str, Any]:
        """The fit as a dictionary (y, family, link, stats, coefs).

        Returns
        -------
        dict
            Plain Python values.

        Raises
        ------
        ModelError
            The model has not been fitted (``MODEL_NOT_FITTED``).
        """
        return self._ensure_fitted("to_dict").to_dict()

    def to_polars(self) -> pl.DataFrame:
        """The coefficient table as a Polars frame.

        Returns
        -------
        polars.DataFrame
            One row per term: estimate, std_err, conf_low, conf_high, statistic,
            p_value, df and the adjusted adj_statistic, adj_p_value, adj_df.

        Raises
        ------
        ModelError
            The model has not been fitted (``MODEL_NOT_FITTED``).
        """
        return self._ensure_fitted("to_polars").to_polars()

    def __repr__(self) -> str:
        if self.fitted is not None:
            f = self.fitted
            return f"<GLM: Fitted {f.family} ({f.link}) on y '{escaped(f.y)}'>"
        return "<GLM: Unfitted>"

    def __str__(self) -> str:
        if self.fitted is None:
            return self.__repr__()
        try:
            import io

            from rich.console import Console

            buf = io.StringIO()
            console = Console(
                file=buf,
                width=_fitting_width(self.fitted, _resolve_width_for(self, 88)),
                force_terminal=False,
                force_jupyter=False,
                color_system=None,
            )
            console.print(self.fitted)
            return buf.getvalue().rstrip()
        except Exception:  # noqa: BLE001 - printing never fails: the plain text stands in
            return str(self.fitted)

    def __rich_console__(self, console, options):
        if self.fitted is not None:
            yield from self.fitted.__rich_console__(console, options)
        else:
            from rich.text import Text

            yield Text("GLM (Unfitted)", style="dim")

    def compare(self, others, names: Sequence[str] | None = None):
        """Compare this model with others.

        Example: model1.compare([model2, model3])

        Parameters
        ----------
        others : GLM or iterable of GLM
            The other models.
        names : sequence of str or None, default None
            Column names of the comparison; None gives "Current", "Model 1", ...

        Returns
        -------
        ModelComparison
            Coefficients and statistics side by side; prints as a table.
        """
        other_list = [others] if isinstance(others, GLM) else list(others)
        models = [self] + other_list
        if not all(isinstance(o, GLM) for o in models):
            raise TypeError("Cannot compare mixed types. All objects must be GLM instances.")
        if names is None:
            names = ["Current"] + [f"Model {i + 1}" for i in range(len(other_list))]
        return compare_models(models, names=names)

    # ------------------------------------------------------------------
    # Fitting
    # ------------------------------------------------------------------

    @answers_r_names("GLM.fit")
    @one_snapshot
    def fit(
        self,
        y: str,
        *,
        x: Sequence[Feature] | None = None,
        intercept: bool = True,
        family: DistFamily | str = "gaussian",
        link: LinkFunction | str | None = None,
        drop_nulls: bool = True,
        tol: float = 1e-08,
        max_iter: int = 100,
    ) -> GLM:
        """Fit a survey-weighted generalised linear model (R's ``svyglm``).

        The coefficients solve the weighted likelihood equations (iteratively
        reweighted least squares, by a QR or Cholesky factor of the weighted
        columns centred and scaled, so that neither the location nor the units
        of a covariate, nor the scale of the weights, changes the answer).
        Their covariance depends on the design:

        - a design with replicate weights (also when it names strata and PSUs,
          as in estimation): the replicate variance of the coefficients, the
          model refitted on each replicate's weights from the full-sample
          coefficients, with the replicate rule that estimation reads (the
          replicates' coefficients, deviations from their mean, and their
          degrees of freedom);
        - any other design: the design-based (Taylor) sandwich over the
          sample's strata, PSUs and finite population correction, read from
          the sample's design, with PSUs minus strata as degrees of freedom.

        Rows with a weight that is missing, not finite or not above 0, and
        rows missing a model value, are left out of the fit but stay in the
        design: their PSUs and strata count in the variance (with zero
        scores), as in estimation and R's ``svyglm``.

        Parameters
        ----------
        y : str
            The response column.
        x : str, Cat, Cross, a sequence of them, or None, default None
            The features (one name is one feature): numeric columns, ``Cat("col")`` for dummies of a
            categorical column (the first level in sorted order, or ``ref``, is
            the reference; a ``ref`` that names no level warns and leaves the
            first level the reference; the levels of an Enum column, such as
            the bins of ``categorize``, keep the order of its categories, so
            that its first bin is the reference, as for R's factor of
            ``cut()``), ``Cross(a, b)`` for interactions. None
            fits the intercept alone. No design column may be named
            ``_intercept_``, the name of the intercept term.
        intercept : bool, default True
            Add an intercept (the term ``_intercept_``).
        family : DistFamily or str, default "gaussian"
            "gaussian", "binomial" (a 0/1 response), "poisson", "gamma" or
            "inversegaussian" (case is ignored).
        link : LinkFunction, str or None, default None
            "identity", "logit", "log", "inverse" or "inverse_squared". None gives
            "logit" for the binomial family and "identity" for every other one
            (also for poisson and gamma, whose canonical links are not the
            default).
        drop_nulls : bool, default True
            Leave rows with a missing response or feature out.
        tol : float, default 1e-08
            Convergence tolerance of the fitting iterations.
        max_iter : int, default 100
            Largest number of iterations.

        Returns
        -------
        GLM
            A new fitted GLM, its own result: ``coefs`` (term, est, se, lci, uci
            and the t tests ``wald`` and ``wald_adj``), ``stats`` (n, the joint
            Wald F tests, deviance, AIC, BIC, R-squared) and ``fitted`` (the
            `GLMFit`). An earlier result never changes; the GLM ``fit`` was
            called on shows this fit as well (its ``fitted``).

        Raises
        ------
        ValueError
            An unsupported family or link (the message lists the accepted ones).
        ModelError
            A response outside the family's range (binomial: only 0 and 1;
            gamma and inverse Gaussian: above 0; poisson: not negative), the
            response among the covariates (plain, in ``Cat`` or in ``Cross``:
            ``RESPONSE_AS_COVARIATE``), a design column named ``_intercept_``
            (``RESERVED_NAME``), a ``tol`` that is not a finite number
            above 0 or a ``max_iter`` below 1 (``INVALID_RANGE``, before any
            work), a text column used as a plain feature, fitting iterations
            that do not converge, or a model too large for the memory left
            (see ``NotEnoughMemoryError``).
        NotEnoughMemoryError
            A model too large for the memory left (``INSUFFICIENT_MEMORY``:
            refused before its columns are built, naming the feature with the
            most columns and the memory needed; also when the system runs out
            of memory during the fit). It is a ``ModelError`` too, as every
            refusal of a fit is.

        Warns
        -----
        UserWarning
            Aliased terms; levels of a ``Cat`` column with no row of positive
            weight (named with their column: they get no column in the
            model); a ``Cat`` reference level that is none of its levels
            (named with the levels); replicate refits that cannot estimate a
            term or that do not converge; a joint Wald test that cannot be
            formed.
        RuntimeWarning
            The fitted rows of weight lie in one PSU (their limits, t, p and
            Wald tests are NaN), or leave 0 degrees of freedom (the floor of 1
            is read).

        Notes
        -----
        Estimates and standard errors match R's ``svyglm`` (for a binomial
        response, ``family=quasibinomial()``), aliased terms too: a column
        whose part outside the span of the earlier columns is below
        min(1e-7, tol / 1000) of its norm is aliased (NaN), as in R's QR.
        A coefficient's t is the estimate over its standard error whatever
        their units (NaN only when both are 0). The t tests, limits and the joint
        Wald test use the design degrees of freedom d: the PSUs less the strata
        of the fitted rows, as R's ``degf`` counts them (a PSU whose rows all
        weigh 0 or miss a model value keeps its zero scores in the covariance
        but adds no degree of freedom); the adjusted forms use d - p + 1 for p
        tested terms. R's ``svyglm`` uses the residual degrees of freedom,
        d + 1 minus the number of coefficients. Where the fitted rows of
        weight leave d = 0 in several PSUs (one PSU of them in each stratum)
        the tests and limits read 1 degree of freedom, with a warning
        (``DF_FLOOR``). Where they all lie in one PSU of a design of several
        (a Taylor fit), no second PSU gives a variance between PSUs: the
        coefficients and their standard errors are given, the limits, t,
        p and both joint Wald tests are NaN on 0 degrees of freedom, with a
        warning naming the fit (``ONE_PSU_NO_LIMITS``).

        The joint Wald test of every term but the intercept is formed on the
        correlation scale of the coefficients, so that it is the same in any
        units of the covariates and any order of the rows; its numerator df is
        the rank of their covariance. Where the design has too few degrees of
        freedom for it (d - p + 1 <= 0, or a covariance of lower rank than p),
        both joint tests are NaN, with a warning, and so are the coefficients'
        adjusted p-values when d - p + 1 <= 0.

        With replicate weights, a coefficient is estimable in a replicate
        when its unit vector lies in the row space of that replicate's rows
        of positive weight. One that is not (a category the replicate lacks;
        with a factor's reference level absent, the intercept and every
        contrast of that factor) has no value in that replicate: its
        standard error is NaN, with one warning naming every such term and
        the replicates, and the other terms' standard errors use every
        replicate. A replicate's aliased columns are found at the default
        tolerance whatever ``tol``. A replicate refit that does not converge
        within ``max_iter`` keeps its last iterate, as in R, with a warning
        naming the replicate.

        AIC, BIC and R-squared are those of the weighted fit (the model's
        likelihood on the weights rescaled to sum to n, as if they were
        frequencies), not design-based: R's ``AIC`` of an ``svyglm`` (a
        design-based AIC) differs. The printed fit says so.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Cat, Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> model = s.glm.fit("owns_home", x=["hh_size", Cat("area")], family="binomial")
        >>> round(model.coefs[2].se, 4), model.stats.n
        (0.2266, 306)
        """
        check_column_name(y, param="y", where="GLM.fit")
        _check_formulas(self._sample, y, x)
        fam_str, link_str = _family_and_link(family, link)
        _check_iteration_settings(tol, max_iter)
        sample = self._sample
        terms = _model_terms(sample, y, x, intercept)
        _check_model_memory(sample, terms)
        try:
            # Model columns over every row of the sample: rows of weight 0 (or
            # missing, negative, not finite) and rows missing a model value are
            # outside the fit, but stay in the design (their PSUs and strata count).
            cols = _model_columns(
                terms.frame, y, terms.exprs, terms.names, sample._design.wgt, terms.required_cols, drop_nulls
            )
            if cols.n_obs == 0 and sample._design.wgt:
                # every weight 0: the refusal of every request
                refuse_without_weight(sample._data.get_column(sample._design.wgt).to_numpy(), "GLM.fit")
            _check_rows_to_fit(cols, terms, y, fam_str, drop_nulls)
            fitted = _run_engine(sample, terms, cols, y, fam_str, link_str, tol, max_iter)
            result = _fit_record(sample, fitted, terms.names, y, fam_str, link_str, max_iter)
        except MemoryError as exc:
            p, n = len(terms.names), terms.frame.height
            raise _memory_refusal(
                f"GLM.fit of '{y}' on {p} model columns over {n} rows ran out of memory.",
                "Fit on fewer rows or with fewer columns (merge rare levels of a Cat).",
            ) from exc
        # A model of its own (an earlier result never changes); this GLM
        # shows its last fit too.
        self.fitted = result
        model = GLM(sample)
        model.fitted = result
        model._print_width = self._print_width
        return model

    def predict(self, new_data: pl.DataFrame | None = None) -> GLMPred:  # noqa: ARG002 - public: predictions are not available yet
        """Predictions of the fitted model: not available yet.

        Parameters
        ----------
        new_data : polars.DataFrame or None, default None
            Data to predict for.

        Raises
        ------
        ModelError
            The model has not been fitted (``MODEL_NOT_FITTED``).
        NotImplementedError
            Always, once the model is fitted: read the coefficients from ``coefs``
            or ``to_polars()``.
        """
        if self.fitted is None:
            raise ModelError.not_fitted(
                where="GLM.predict",
                hint="Fit first and keep the fitted model: model = sample.glm.fit(y, x=[...]), then model.predict().",
            )
        raise NotImplementedError(
            "GLM.predict is not implemented yet; the coefficients are in .coefs (and .to_polars())."
        )
