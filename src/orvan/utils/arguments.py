"""Keyword arguments a request does not take, answered with the name it does take.

R's ``survey`` names its arguments otherwise (``na.rm``, ``level``,
``strata``, ``fpc``, ...). A public entry point decorated with
:func:`answers_r_names` answers such a keyword, and any other it does not
take, with the system's error (`UnknownArgumentError`, also a ``TypeError``)
naming its own argument, under the entry point's public name.
"""

from __future__ import annotations

import functools
import inspect
from collections.abc import Callable, Iterable, Mapping
from typing import Any, TypeVar, cast

import msgspec

from orvan.errors import MethodError

_F = TypeVar("_F", bound=Callable[..., Any])

_FPC = (
    "pop_size",
    "pop_size names a column of population counts (the number of PSUs in the stratum's frame), "
    "not of sampling fractions",
)
_MARGINS = ("controls", "controls takes one mapping {column: {level: population total}}")

# R's argument names, each with the name orvan takes and what to know about it
R_NAMES: dict[str, tuple[str, str]] = {
    "na.rm": ("drop_nulls", "drop_nulls=True leaves out the rows with a missing value"),
    "na_rm": ("drop_nulls", "drop_nulls=True leaves out the rows with a missing value"),
    "level": ("alpha", "alpha is the error rate of the limits: R's level=0.95 is alpha=0.05"),
    "conf.level": ("alpha", "alpha is the error rate of the limits: R's conf.level=0.95 is alpha=0.05"),
    "conf_level": ("alpha", "alpha is the error rate of the limits: conf_level=0.95 is alpha=0.05"),
    "numerator": ("y", "y is the numerator's column"),
    "denominator": ("x", "x is the denominator's column"),
    "ids": ("psu", "psu names the column of the first-stage units; R's ids=~1 is no psu"),
    "id": ("psu", "psu names the column of the first-stage units; R's id=~1 is no psu"),
    "cluster": ("psu", "psu names the column of the first-stage units"),
    "strata": ("stratum", "stratum names the stratum column"),
    "weights": ("wgt", "wgt names the weight column"),
    "weight": ("wgt", "wgt names the weight column"),
    "probs": ("prob", "prob names the column of selection probabilities"),
    "fpc": _FPC,
    "scale": ("rep_coefs", "rep_coefs gives the coefficient of each replicate (R's scale times rscales)"),
    "rscales": ("rep_coefs", "rep_coefs gives the coefficient of each replicate (R's scale times rscales)"),
    "repweights": ("rep_wgts", "rep_wgts takes a RepWeights(method=..., prefix=..., n_reps=...)"),
    "sample.margins": _MARGINS,
    "sample_margins": _MARGINS,
    "population.margins": _MARGINS,
    "population_margins": _MARGINS,
    "population": ("controls", "controls takes a number or a mapping {level of by: population total}"),
    "design": ("", "a request is a method of the sample it reads: sample.estimation.mean('income')"),
    "formula": ("", "requests take column names, not formulas"),
    "mse": (
        "rep_center",
        'rep_center="estimate" centres the replicate estimates on the full-sample estimate (R\'s mse=TRUE), '
        'rep_center="rep_mean" on their mean (mse=FALSE)',
    ),
}

_ONLY_MEDIAN = (
    "",
    "median estimates the median (the quantile 0.5) alone, with its standard error and Woodruff limits; "
    "quantiles other than the median are not offered",
)
_ALWAYS_LIMITS = (
    "",
    "the median always comes with its standard error and Woodruff limits (se, lci, uci); alpha sets the "
    "level of the limits",
)
_WOODRUFF = (
    "",
    "the limits are Woodruff's, read back through the estimated distribution function (R's "
    'interval.type="mean"); other interval types are not offered',
)
_QRULE = (
    "q_method",
    "q_method takes the rule that picks the median, a QuantileMethod: HIGHER (the default, R's "
    'qrule="math" except where a share reaches one half exactly), LOWER, MIDDLE, NEAREST or LINEAR; '
    "R's other rules (hf1 to hf9, school) are not offered by name",
)
_REP_TYPE = (
    "method",
    'method takes an EstMethod: JACKKNIFE for R\'s type="JK1" and "JKn" (rep_coefs gives JKn\'s coefficient '
    'of each replicate), BRR for "BRR" and "Fay" (with fay_coef), BOOTSTRAP for "bootstrap", SDR for '
    '"successive-difference"; "JK2" and "ACS" are not offered',
)
_REP_MSE = (
    "",
    "the centre of the replicate estimates is a request's choice: rep_center=\"estimate\" (R's mse=TRUE) or "
    '"rep_mean" (mse=FALSE), as in sample.estimation.mean("y", rep_center="estimate")',
)
_DESIGN_REP_TYPE = (
    "rep_wgts",
    "rep_wgts takes RepWeights(method=..., prefix=..., n_reps=...), whose method is R's type: "
    'EstMethod.JACKKNIFE for "JK1" and "JKn", BRR for "BRR" and "Fay", BOOTSTRAP for "bootstrap", SDR for '
    '"successive-difference"',
)

_EQUAL_DRAW = (
    "",
    "srs draws every row with the same probability and takes no weights or sizes; draw with "
    "probabilities proportional to the design's measure of size (Design(mos=...)) with pps_sys, pps_wr, "
    "pps_brewer, pps_murphy or pps_rs",
)
_NULL_CONDITION = (
    "",
    "filter_records already leaves out the rows whose condition is null (missing), with negate=True "
    "too; to leave out the rows missing a value of a column, add the condition "
    "orvan.col(name).is_not_null()",
)
_SELECTION = {
    "replace": ("wr", "wr=True draws with replacement"),
    "strata": ("by", "by names the column(s) of the groups drawn apart"),
    "stratanames": ("by", "by names the column(s) of the groups drawn apart"),
    "seed": ("rstate", "rstate takes a seed or a NumPy random generator"),
    "size": ("n", "n is the number of rows drawn (a mapping by group for several)"),
}

# Names R gives another meaning in some functions
_OVERRIDES: dict[str, dict[str, tuple[str, str]]] = {
    "poststratify": {"strata": ("by", "by names the post-stratum column(s)")},
    "srs": {**_SELECTION, **dict.fromkeys(("weights", "weight", "prob", "probs", "pik", "mos"), _EQUAL_DRAW)},
    **{name: _SELECTION for name in ("pps_sys", "pps_wr", "pps_brewer", "pps_murphy", "pps_rs")},
    "SampSize": {"N": ("pop_size", "pop_size is the population size")},
    "median": {
        "quantiles": _ONLY_MEDIAN,
        "quantile": _ONLY_MEDIAN,
        "probs": _ONLY_MEDIAN,
        "ci": _ALWAYS_LIMITS,
        "se": _ALWAYS_LIMITS,
        "interval.type": _WOODRUFF,
        "interval_type": _WOODRUFF,
        "qrule": _QRULE,
    },
    "RepWeights": {"type": _REP_TYPE, "mse": _REP_MSE},
    "Design": {"type": _DESIGN_REP_TYPE, "mse": _REP_MSE},
    "filter_records": {
        **dict.fromkeys(("na.rm", "na_rm", "drop_nulls"), _NULL_CONDITION),
        "subset": ("where", "where takes the condition"),
        "condition": ("where", "where takes the condition"),
    },
}

# the keywords of R's and pandas' file readers, by the name Polars' readers
# (and so orvan's) take for them
READER_NAMES: dict[str, tuple[str, str]] = {
    "na_strings": ("null_values", "null_values takes the text(s) read as missing"),
    "na.strings": ("null_values", "null_values takes the text(s) read as missing"),
    "na_values": ("null_values", "null_values takes the text(s) read as missing"),
    "sep": ("separator", "separator takes the character between fields"),
    "delim": ("separator", "separator takes the character between fields"),
    "delimiter": ("separator", "separator takes the character between fields"),
    "header": ("has_header", "has_header=False reads a file without a header line"),
    "col_names": ("has_header", "has_header=False reads a file without a header line, new_columns names them"),
    "skip": ("skip_rows", "skip_rows leaves out the first lines"),
    "skiprows": ("skip_rows", "skip_rows leaves out the first lines"),
    "nrows": ("n_rows", "n_rows reads at most so many rows"),
    "n_max": ("n_rows", "n_rows reads at most so many rows"),
    "usecols": ("columns", "columns names the columns read"),
    "col_select": ("columns", "columns names the columns read"),
    "colClasses": ("schema_overrides", "schema_overrides maps a column to its type"),
    "col_types": ("schema_overrides", "schema_overrides maps a column to its type"),
    "dtype": ("schema_overrides", "schema_overrides maps a column to its type"),
    "quote": ("quote_char", "quote_char takes the quote character (None for none)"),
    "quotechar": ("quote_char", "quote_char takes the quote character (None for none)"),
    "comment": ("comment_prefix", "comment_prefix takes the text that starts a comment line"),
    "fileEncoding": ("encoding", "encoding takes the file's encoding"),
}


class UnknownArgumentError(MethodError, TypeError):
    """A keyword argument the entry point does not take (code ``UNKNOWN_ARGUMENT``).

    A `MethodError` and a ``TypeError``, as Python's own refusal of the keyword is.
    """


def _refusal(
    where: str, name: str, own: list[str], names: Mapping[str, tuple[str, str]] | None = None
) -> UnknownArgumentError:
    short = where.rsplit(".", 1)[-1]
    known = {**(R_NAMES if names is None else names), **_OVERRIDES.get(short, {})}
    listed = ", ".join(own)
    target, note = known.get(name, ("", ""))
    if target and target in own:
        detail = f"{where}() takes no argument {name!r}: {name}= is {target}= here."
        hint = f"Here {note}."
    elif note and not target:
        detail = f"{where}() takes no argument {name!r}: {note}."
        hint = f"Its arguments: {listed}."
    else:
        detail = f"{where}() takes no argument {name!r}."
        hint = f"Its arguments: {listed}."
    return UnknownArgumentError(
        title="Unknown argument",
        detail=detail,
        code="UNKNOWN_ARGUMENT",
        where=where,
        param=name,
        expected=own,
        got=name,
        hint=hint,
    )


_POSITIONAL = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)


def _too_many(where: str, by_position: list[str], given: int, own: list[str]) -> UnknownArgumentError:
    taken = [n for n in by_position if n not in ("self", "cls")]
    shown = ", ".join(taken) if taken else "none"
    extra = given - len(by_position)
    return UnknownArgumentError(
        title="Too many arguments",
        detail=(
            f"{where}() takes {len(taken)} argument{'s' if len(taken) != 1 else ''} by position ({shown}); "
            f"{extra} more {'were' if extra != 1 else 'was'} given."
        ),
        code="TOO_MANY_ARGUMENTS",
        where=where,
        expected=own,
        got=given - (len(by_position) - len(taken)),
        hint=f"Name the others: {', '.join(n + '=' for n in own if n not in taken)}.",
    )


def answers_r_names(where: str) -> Callable[[_F], _F]:
    """Decorate a public entry point (shown as ``where``) so that a keyword it
    does not take raises `UnknownArgumentError` naming its own argument:
    ``na.rm=`` is ``drop_nulls=`` here."""

    def wrap(fn: _F) -> _F:
        params = inspect.signature(fn).parameters
        if any(p.kind is inspect.Parameter.VAR_KEYWORD for p in params.values()):
            return fn
        names = frozenset(n for n, p in params.items() if p.kind is not inspect.Parameter.POSITIONAL_ONLY)
        own = [n for n in params if n not in ("self", "cls")]
        by_position = [n for n, p in params.items() if p.kind in _POSITIONAL]
        most = len(by_position) if not any(p.kind is inspect.Parameter.VAR_POSITIONAL for p in params.values()) else -1

        @functools.wraps(fn)
        def call(*args: Any, **kwargs: Any) -> Any:
            if kwargs and not names.issuperset(kwargs):
                name = next(k for k in kwargs if k not in names)
                raise _refusal(where, name, own)
            if 0 <= most < len(args):
                raise _too_many(where, by_position, len(args), own)
            return fn(*args, **kwargs)

        return cast(_F, call)

    return wrap


def check_reader_keywords(
    where: str, given: Iterable[str], own: Iterable[str], names: Mapping[str, tuple[str, str]] | None = None
) -> None:
    """Refuse a keyword of a file reader or writer (``where``) that is none of ``own``, naming the one it takes.

    R's and pandas' readers name their options otherwise (``na.strings``,
    ``sep``, ``header``, ...): ``na_strings=`` is ``null_values=`` here.
    ``names`` adds or replaces such answers for this function.
    """
    taken = list(own)
    unknown = next((k for k in given if k not in taken), None)
    if unknown is not None:
        raise _refusal(where, unknown, taken, {**READER_NAMES, **(names or {})})


class AnswersRNamesMeta(type(msgspec.Struct)):  # type: ignore[misc]
    """The metaclass of a record users build by keyword: a keyword that is
    none of its fields raises `UnknownArgumentError` naming the field it
    takes (``scale=`` is ``rep_coefs=`` here)."""

    def __call__(cls, *args: Any, **kwargs: Any) -> Any:
        fields = cls.__struct_fields__
        if kwargs and not set(fields).issuperset(kwargs):
            name = next(k for k in kwargs if k not in fields)
            raise _refusal(cls.__name__, name, list(fields))
        return super().__call__(*args, **kwargs)
