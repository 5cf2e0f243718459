"""Survey design description: the frozen ``Design`` and its ``RepWeights``.

A ``Design`` names the columns of a data frame that describe how a sample was
drawn (strata, sampling units, weights, probabilities...). It holds names
only, never data, validates its arguments once and refuses any change
afterwards. Modified designs are new objects made by ``update``,
``fill_missing`` and ``update_rep_weights``.
"""

from __future__ import annotations

import logging
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, ClassVar, TypeVar, cast, overload

import msgspec

from orvan.core.enumerations import EstMethod
from orvan.engine.estimation.replicate_rules import rep_coef_values as _check_rep_coefs
from orvan.ui import shims as _shims
from orvan.ui.notebook import ShownAsPrinted
from orvan.ui.safe_text import escaped
from orvan.utils.arguments import AnswersRNamesMeta, answers_r_names

try:  # Python 3.11+
    from typing import Self
except ImportError:  # pragma: no cover
    from typing import Self

if TYPE_CHECKING:
    from typing_extensions import TypeIs

log = logging.getLogger(__name__)

__all__ = ["Design", "RepWeights"]


# ---------------------------------------------------------------------------
# Not-given marker of the copy-with-changes operations
# ---------------------------------------------------------------------------


class _MissingType:
    """Type of the design module's not-given marker."""

    __slots__ = ()


_MISSING = _MissingType()


def _is_MissingType(x: object) -> TypeIs[_MissingType]:
    """True exactly when ``x`` is this module's not-given marker."""
    return x is _MISSING


_FIELDS: tuple[str, ...] = (
    "row_index",
    "stratum",
    "wgt",
    "prob",
    "hit",
    "mos",
    "psu",
    "ssu",
    "pop_size",
    "wr",
)

_ONE_COLUMN_FIELDS: tuple[str, ...] = ("row_index", "wgt", "prob", "hit", "mos", "pop_size")

_REPLICATE_METHODS = (EstMethod.BRR, EstMethod.BOOTSTRAP, EstMethod.JACKKNIFE, EstMethod.SDR)


# ---------------------------------------------------------------------------
# Replicate weights
# ---------------------------------------------------------------------------


class RepWeights(msgspec.Struct, frozen=True, metaclass=AnswersRNamesMeta):
    """Replicate weights carried by the data: method, column prefix, count and coefficients.

    The replicate columns are the prefix followed by 1..n_reps (no separator,
    no zero padding), unless ``names`` lists them.

    Parameters
    ----------
    method : EstMethod
        ``BRR``, ``JACKKNIFE``, ``BOOTSTRAP`` or ``SDR``.
    prefix : str
        Prefix of the replicate columns, not empty.
    n_reps : int
        Number of replicates, at least 2.
    fay_coef : float, default 0.0
        Fay coefficient of BRR, in [0, 1).
    df : int or None, default None
        Degrees of freedom of the limits; None uses n_reps - 1.
    rep_coefs : sequence of float or None, default None
        One variance coefficient per replicate (in column order), for designs
        whose replicates do not share one, such as a jackknife over strata,
        where the replicate that drops a PSU of stratum h has coefficient
        (n_h - 1) / n_h. None uses the method's: 1 / (R (1 - fay)^2) for BRR,
        (R - 1) / R for the jackknife, 1 / R for the bootstrap, 4 / R for SDR.
    names : sequence of str or None, default None
        The replicate columns themselves, one per replicate in order, when
        they do not run prefix1 .. prefixN.

    Raises
    ------
    ValueError
        A method that is not a replicate method, an empty prefix, fewer than
        2 replicates, a Fay coefficient outside [0, 1), a df not > 0, or
        ``rep_coefs`` or ``names`` of the wrong length.

    Notes
    -----
    The variance is sum_r c_r (theta_r - centre)^2, the centre chosen by the
    requests' ``rep_center``, except for ``SDR``: successive-difference
    replicates are always centred on the full-sample estimate (``rep_center``
    is ignored). Replicate designs give no design effect: a request with
    ``deff=True`` warns and gives none. Two defaults differ from R's ``svrepdesign``:
    the bootstrap coefficient is 1 / R where R's is 1 / (R - 1), and without
    ``df`` the degrees of freedom are n_reps - 1 where R takes the rank of the
    replicate weights minus 1 (PSUs minus strata for a stratified
    jackknife). Pass ``rep_coefs`` and ``df`` to match R. The replicate
    weights made by `Weighting.create_jk_wgts` and its siblings carry both.

    Examples
    --------
    >>> from orvan import EstMethod, RepWeights
    >>> rw = RepWeights(method=EstMethod.JACKKNIFE, prefix="jk_", n_reps=3)
    >>> rw.columns
    ['jk_1', 'jk_2', 'jk_3']
    """

    method: EstMethod
    prefix: str
    n_reps: int
    fay_coef: float = 0.0
    df: int | None = None
    rep_coefs: tuple[float, ...] | None = None
    names: tuple[str, ...] | None = None

    def __post_init__(self) -> None:
        method = self.method
        if method not in _REPLICATE_METHODS:
            expected = [m.value for m in _REPLICATE_METHODS]
            raise ValueError(f"Method '{method}' is not a valid replication method (expected one of: {expected}).")
        prefix = self.prefix
        if not prefix or (isinstance(prefix, str) and not prefix.strip()):
            raise ValueError("RepWeights 'prefix' cannot be empty or whitespace.")
        if self.n_reps < 2:
            raise ValueError(f"n_reps must be >= 2. Got {self.n_reps}.")
        fay = self.fay_coef
        if fay < 0:
            raise ValueError(f"fay_coef cannot be negative. Got {fay}.")
        # Fay's method divides by (1 - rho)^2: rho must stay below 1 (NaN fails too).
        if not fay < 1:
            raise ValueError(f"fay_coef must be < 1. Got {fay}.")
        if self.df is not None and not self.df > 0:
            raise ValueError(f"df must be > 0. Got {self.df}.")
        if self.rep_coefs is not None:
            msgspec.structs.force_setattr(self, "rep_coefs", _check_rep_coefs(self.rep_coefs, self.n_reps))
        if self.names is not None:
            names = self.names
            if isinstance(names, (str, bytes, bytearray)):
                raise ValueError("RepWeights 'names' must be a sequence of column names.")
            names = tuple(names)
            if len(names) != self.n_reps:
                raise ValueError(f"RepWeights 'names' must hold n_reps ({self.n_reps}) names. Got {len(names)}.")
            if not all(isinstance(n, str) and n.strip() for n in names):
                raise ValueError("RepWeights 'names' must be non-empty texts.")
            if len(set(names)) != len(names):
                raise ValueError(f"RepWeights 'names' must be distinct. Got {list(names)!r}.")
            msgspec.structs.force_setattr(self, "names", names)

    @property
    def columns(self) -> list[str]:
        """Names of the replicate-weight columns: ``names`` when given, else prefix1 .. prefixN."""
        if self.names is not None:
            return list(self.names)
        return [f"{self.prefix}{i}" for i in range(1, self.n_reps + 1)]

    def __repr__(self) -> str:
        parts = [
            f"method={self.method}",
            f"prefix='{self.prefix}'",
            f"n_reps={self.n_reps}",
        ]
        if self.df is not None:
            parts.append(f"df={self.df}")
        if self.fay_coef != 0.0 or self.method == EstMethod.BRR:
            parts.append(f"fay={self.fay_coef}")
        if self.rep_coefs is not None:
            lo, hi = min(self.rep_coefs), max(self.rep_coefs)
            span = f"{lo:.6g}" if lo == hi else f"{lo:.6g} to {hi:.6g}"
            parts.append(f"rep_coefs=[{span}]")
        if self.names is not None:
            parts.append(f"names={list(self.names)!r}")
        return "RepWeights(" + ", ".join(parts) + ")"


# ---------------------------------------------------------------------------
# Merge rules
# ---------------------------------------------------------------------------

_T = TypeVar("_T")


@overload
def _pick(current: str | None, new: str | None | _MissingType) -> str | None: ...  # type: ignore[overload-overlap]
@overload
def _pick(current: RepWeights | None, new: RepWeights | None | _MissingType) -> RepWeights | None: ...
@overload
def _pick(current: bool, new: bool | _MissingType) -> bool: ...
@overload
def _pick(current: _T, new: Any) -> _T: ...
def _pick(current: Any, new: Any) -> Any:
    """``current`` when ``new`` is not given, else ``new`` (None included)."""
    return current if _is_MissingType(new) else new


def _pick_if_none(current: Any, new: Any) -> Any:
    """``current`` unless it is None; then ``new`` (None when not given)."""
    if current is not None:
        return current
    return None if _is_MissingType(new) else new


def _norm_spec(name: str, value: Any) -> str | tuple[str, ...] | None:
    """Normalise one multi-column argument to None, one name or a tuple of names."""
    if value is None:
        return None
    if isinstance(value, str):
        if value == "":
            raise ValueError(f"'{name}' must not be an empty string when provided")
        return value
    if isinstance(value, (bytes, bytearray)) or not isinstance(value, Sequence):
        raise TypeError(f"'{name}' must be str | Sequence[str] | None")
    items = list(value)
    if not items:
        raise ValueError(f"'{name}' sequence must not be empty")
    for i, item in enumerate(items):
        if not isinstance(item, str):
            raise TypeError(f"'{name}' items must be str; got {type(item).__name__} at index {i}")
        if item == "":
            raise ValueError(f"'{name}' items must not contain empty strings")
    return tuple(items)


def _ui_module() -> Any:
    """The console toolkit ``orvan.ui.printing``, or None when it cannot be imported."""
    return _shims.ui_module()


_DISPLAY_LABELS: tuple[tuple[str, str], ...] = (
    ("Row index", "  Row index        : "),
    ("Stratum", "  Stratum          : "),
    ("PSU", "  PSU              : "),
    ("SSU", "  SSU              : "),
    ("Weight", "  Weight           : "),
    ("With replacement", "  With replacement : "),
    ("Prob", "  Prob             : "),
    ("Hit", "  Hit              : "),
    ("MOS", "  MOS              : "),
    ("Population size", "  Population size  : "),
    ("Replicate weights", "  Replicate weights: "),
)


# ---------------------------------------------------------------------------
# Design
# ---------------------------------------------------------------------------


class Design(ShownAsPrinted):
    """Frozen description of a survey design: which columns hold what.

    A `Design` names columns of the data; a `Sample` joins it to a frame. It
    cannot be changed after construction: `update`, `fill_missing` and
    `update_rep_weights` return modified copies.

    Parameters
    ----------
    row_index : str or None, default None
        Column of row numbers; None lets the sample add ``orvan_row_index``.
    stratum : str, sequence of str or None, default None
        Stratum column(s); several columns form one stratum per combination.
        None: one stratum (R's ``strata=NULL``).
    wgt : str or None, default None
        Sampling-weight column (values > 0). None with no ``prob``: every
        row weighs 1.
    prob : str or None, default None
        Selection-probability column, values in (0, 1]. With no ``wgt`` the
        sample is weighted by 1 / prob and adds the weight column
        ``orvan_sample_weight``; with both, ``wgt`` is used.
    hit : str or None, default None
        Integer column counting how many times each unit was drawn (selection
        with replacement); written by the selection methods.
    mos : str or None, default None
        Measure-of-size column, needed by the PPS selection methods.
    psu : str, sequence of str or None, default None
        Primary-sampling-unit (cluster) column(s). None: every row is its own
        PSU (R's ``ids=~1``). PSU labels are taken within strata, as R's
        ``nest=TRUE``.
    ssu : str, sequence of str or None, default None
        Secondary-sampling-unit column(s) of a second stage. They are kept with
        the design and checked against the data, but change no variance: the
        variance is that of the PSU totals (ultimate clusters), which a second
        stage leaves as it is.
    pop_size : str or None, default None
        Column with the population number of PSUs of each row's stratum
        (constant within a stratum), for the finite population correction
        1 - n_h / N_h (R's ``fpc=``). None: no correction.
    wr : bool, default False
        The units were drawn with replacement. The variance formulas treat
        first-stage units as drawn with replacement unless ``pop_size`` gives
        a correction; the selection methods set this flag.
    rep_wgts : RepWeights or None, default None
        Replicate weights that the data carry; requests then use the
        replicate method by default.

    Raises
    ------
    TypeError
        A field of the wrong type (a one-column field that is not text, a
        ``wr`` that is not a bool, ``rep_wgts`` not a `RepWeights`).
    ValueError
        An empty column name.

    Notes
    -----
    The column names are checked against the data when a `Sample` is built.
    Unlike R's ``fpc=``, ``pop_size`` holds population counts only, never
    sampling fractions.

    Examples
    --------
    >>> from orvan import Design
    >>> d = Design(stratum="region", psu="village", wgt="weight")
    >>> d.stratum, d.psu
    ('region', 'village')
    >>> d.update(pop_size="n_villages").pop_size
    'n_villages'
    """

    __slots__ = (*_FIELDS, "rep_wgts", "_frozen")

    PRINT_WIDTH: ClassVar[int | None] = None

    row_index: str | None
    stratum: str | tuple[str, ...] | None
    wgt: str | None
    prob: str | None
    hit: str | None
    mos: str | None
    psu: str | tuple[str, ...] | None
    ssu: str | tuple[str, ...] | None
    pop_size: str | None
    wr: bool
    rep_wgts: RepWeights | None

    @answers_r_names("Design")
    def __init__(
        self,
        row_index: str | None = None,
        stratum: str | Sequence[str] | None = None,
        wgt: str | None = None,
        prob: str | None = None,
        hit: str | None = None,
        mos: str | None = None,
        psu: str | Sequence[str] | None = None,
        ssu: str | Sequence[str] | None = None,
        pop_size: str | None = None,
        wr: bool = False,
        rep_wgts: RepWeights | None = None,
    ) -> None:
        setter = object.__setattr__
        setter(self, "_frozen", False)
        stratum_n = _norm_spec("stratum", stratum)
        psu_n = _norm_spec("psu", psu)
        ssu_n = _norm_spec("ssu", ssu)
        values = (row_index, stratum_n, wgt, prob, hit, mos, psu_n, ssu_n, pop_size, wr)
        for name, value in zip(_FIELDS, values):
            setter(self, name, value)
        setter(self, "rep_wgts", rep_wgts)

        for name in _ONE_COLUMN_FIELDS:
            value = getattr(self, name)
            if value is None:
                continue
            if not isinstance(value, str):
                raise TypeError(f"'{name}' must be str | None, got {type(value).__name__}")
            if value == "":
                raise ValueError(f"'{name}' must not be an empty string when provided")
        if not isinstance(wr, bool):
            raise TypeError(f"'wr' must be bool, got {type(wr).__name__}")
        if rep_wgts is not None and not isinstance(rep_wgts, RepWeights):
            raise TypeError("'rep_wgts' must be RepWeights | None")
        setter(self, "_frozen", True)

    # -- freezing ---------------------------------------------------------

    def __setattr__(self, name: str, value: Any) -> None:
        if getattr(self, "_frozen", False):
            raise AttributeError("Design is frozen; use .update(...) to create a modified copy.")
        object.__setattr__(self, name, value)

    def __delattr__(self, name: str) -> None:
        if getattr(self, "_frozen", False):
            raise AttributeError("Design is frozen; attributes cannot be deleted.")
        object.__delattr__(self, name)

    def __getstate__(self) -> dict[str, Any]:
        state = {name: getattr(self, name) for name in _FIELDS}
        state["rep_wgts"] = self.rep_wgts
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        setter = object.__setattr__
        setter(self, "_frozen", False)
        for name in (*_FIELDS, "rep_wgts"):
            setter(self, name, state.get(name, False if name == "wr" else None))
        setter(self, "_frozen", True)

    # -- identity ---------------------------------------------------------

    @property
    def method(self) -> EstMethod:
        """Estimation method implied by the design: the replicate method, else Taylor."""
        if self.rep_wgts is None:
            return EstMethod.TAYLOR
        return self.rep_wgts.method

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Design):
            return False
        for name in _FIELDS:
            if getattr(self, name) != getattr(other, name):
                return False
        return self.rep_wgts == other.rep_wgts

    def __ne__(self, other: object) -> bool:
        return not self.__eq__(other)

    def __hash__(self) -> int:
        return hash((tuple(getattr(self, name) for name in _FIELDS), self.rep_wgts))

    # -- copy with changes ------------------------------------------------

    def _merge(
        self,
        *,
        only_if_none: bool,
        row_index: Any = _MISSING,
        stratum: Any = _MISSING,
        wgt: Any = _MISSING,
        prob: Any = _MISSING,
        hit: Any = _MISSING,
        mos: Any = _MISSING,
        psu: Any = _MISSING,
        ssu: Any = _MISSING,
        pop_size: Any = _MISSING,
        wr: Any = _MISSING,
        rep_wgts: Any = _MISSING,
    ) -> Self:
        def _norm_multi_arg(field_name: str, val: Any) -> Any:
            if _is_MissingType(val) or val is None:
                return val
            if isinstance(val, str):
                if val == "":
                    raise ValueError(f"'{field_name}' must not be an empty string when provided")
                return val
            if not isinstance(val, Sequence) or isinstance(val, (bytes, bytearray)):
                raise TypeError(f"'{field_name}' must be a sequence of str")
            if len(val) == 0:
                raise ValueError(f"'{field_name}' sequence must not be empty")
            for item in val:
                if not isinstance(item, str):
                    raise TypeError(f"'{field_name}' items must be str")
                if item == "":
                    raise ValueError(f"'{field_name}' items must not be empty")
            return tuple(val)

        rule = _pick_if_none if only_if_none else _pick
        stratum = _norm_multi_arg("stratum", stratum)
        psu = _norm_multi_arg("psu", psu)
        ssu = _norm_multi_arg("ssu", ssu)
        # The given one-column fields and ``wr`` are checked as the constructor
        # checks them, and in its order, before the replicate specification.
        given = dict(row_index=row_index, wgt=wgt, prob=prob, hit=hit, mos=mos, pop_size=pop_size)
        for name in _ONE_COLUMN_FIELDS:
            value = given[name]
            if _is_MissingType(value) or value is None:
                continue
            if not isinstance(value, str):
                raise TypeError(f"'{name}' must be str | None, got {type(value).__name__}")
            if value == "":
                raise ValueError(f"'{name}' must not be an empty string when provided")
        if not _is_MissingType(wr) and not isinstance(wr, bool):
            raise TypeError(f"'wr' must be bool, got {type(wr).__name__}")
        # A replicate specification is a RepWeights, None or not given; anything
        # else (a list of column names, a str...) is refused rather than dropped.
        if not (_is_MissingType(rep_wgts) or rep_wgts is None or isinstance(rep_wgts, RepWeights)):
            raise TypeError("'rep_wgts' must be RepWeights | None")

        return type(self)(
            row_index=rule(self.row_index, row_index),
            stratum=rule(self.stratum, stratum),
            wgt=rule(self.wgt, wgt),
            prob=rule(self.prob, prob),
            hit=rule(self.hit, hit),
            mos=rule(self.mos, mos),
            psu=rule(self.psu, psu),
            ssu=rule(self.ssu, ssu),
            pop_size=rule(self.pop_size, pop_size),
            wr=_pick(self.wr, wr),
            rep_wgts=rule(self.rep_wgts, rep_wgts),
        )

    def update(
        self,
        *,
        row_index: str | None | _MissingType = _MISSING,
        stratum: str | Sequence[str] | None | _MissingType = _MISSING,
        wgt: str | None | _MissingType = _MISSING,
        prob: str | None | _MissingType = _MISSING,
        hit: str | None | _MissingType = _MISSING,
        mos: str | None | _MissingType = _MISSING,
        psu: str | Sequence[str] | None | _MissingType = _MISSING,
        ssu: str | Sequence[str] | None | _MissingType = _MISSING,
        pop_size: str | None | _MissingType = _MISSING,
        wr: bool | _MissingType = _MISSING,
        rep_wgts: RepWeights | None | _MissingType = _MISSING,
    ) -> Self:
        """A copy in which every given field is replaced (None clears a field).

        Parameters
        ----------
        row_index, stratum, wgt, prob, hit, mos, psu, ssu, pop_size, wr, rep_wgts
            As for `Design`; a field not given keeps its value.

        Returns
        -------
        Design
            The modified copy.
        """
        return self._merge(
            only_if_none=False,
            row_index=row_index,
            stratum=stratum,
            wgt=wgt,
            prob=prob,
            hit=hit,
            mos=mos,
            psu=psu,
            ssu=ssu,
            pop_size=pop_size,
            wr=wr,
            rep_wgts=rep_wgts,
        )

    def fill_missing(
        self,
        *,
        row_index: str | None | _MissingType = _MISSING,
        stratum: str | Sequence[str] | None | _MissingType = _MISSING,
        wgt: str | None | _MissingType = _MISSING,
        prob: str | None | _MissingType = _MISSING,
        hit: str | None | _MissingType = _MISSING,
        mos: str | None | _MissingType = _MISSING,
        psu: str | Sequence[str] | None | _MissingType = _MISSING,
        ssu: str | Sequence[str] | None | _MissingType = _MISSING,
        pop_size: str | None | _MissingType = _MISSING,
        wr: bool | _MissingType = _MISSING,
        rep_wgts: RepWeights | None | _MissingType = _MISSING,
    ) -> Self:
        """A copy in which only the fields that are None take the given values.

        Parameters
        ----------
        row_index, stratum, wgt, prob, hit, mos, psu, ssu, pop_size, rep_wgts
            As for `Design`; a field that already has a value keeps it.
        wr : bool
            Replaced whenever it is given.

        Returns
        -------
        Design
            The modified copy.
        """
        return self._merge(
            only_if_none=True,
            row_index=row_index,
            stratum=stratum,
            wgt=wgt,
            prob=prob,
            hit=hit,
            mos=mos,
            psu=psu,
            ssu=ssu,
            pop_size=pop_size,
            wr=wr,
            rep_wgts=rep_wgts,
        )

    def update_rep_weights(
        self,
        *,
        method: EstMethod | None | _MissingType = _MISSING,
        prefix: str | _MissingType = _MISSING,
        n_reps: int | _MissingType = _MISSING,
        fay_coef: float | _MissingType = _MISSING,
        df: int | None | _MissingType = _MISSING,
        rep_coefs: Sequence[float] | None | _MissingType = _MISSING,
    ) -> Self:
        """A copy whose replicate weights are built from the current ones and the given fields.

        Parameters
        ----------
        method : EstMethod or None
            Replicate method; None removes the replicate weights.
        prefix : str
            Prefix of the replicate columns.
        n_reps : int
            Number of replicates.
        fay_coef : float
            Fay coefficient, in [0, 1).
        df : int or None
            Degrees of freedom.
        rep_coefs : sequence of float or None
            One variance coefficient per replicate.

        Returns
        -------
        Design
            The modified copy; nothing given returns the design itself.

        Raises
        ------
        ValueError
            A field that `RepWeights` refuses, or no current replicate weights and
            a mandatory field (method, prefix, n_reps) not given.

        Notes
        -----
        Per-replicate coefficients not given are kept only while the method and
        the number of replicates stay those of the current record.
        """
        args = (method, prefix, n_reps, fay_coef, df, rep_coefs)
        if all(isinstance(a, _MissingType) for a in args):
            return self
        if method is None:
            return self.update(rep_wgts=None)
        current = self.rep_wgts

        def resolve_mandatory(arg_val: Any, arg_name: str) -> Any:
            if not _is_MissingType(arg_val):
                return arg_val
            if current is None:
                raise ValueError(f"When initializing RepWeights for the first time, '{arg_name}' is mandatory.")
            return getattr(current, arg_name)

        method_v = resolve_mandatory(method, "method")
        prefix_v = resolve_mandatory(prefix, "prefix")
        n_reps_v = resolve_mandatory(n_reps, "n_reps")
        if _is_MissingType(fay_coef):
            fay_v = current.fay_coef if current is not None else 0.0
        else:
            fay_v = fay_coef
        if _is_MissingType(df):
            df_v = current.df if current is not None else None
        else:
            df_v = df
        if not _is_MissingType(rep_coefs):
            coefs_v = rep_coefs
        elif current is not None and current.method == method_v and current.n_reps == n_reps_v:
            coefs_v = current.rep_coefs
        else:
            coefs_v = None
        # RepWeights turns any sequence of coefficients into a checked tuple.
        coefs_t = cast("tuple[float, ...] | None", coefs_v)
        new = RepWeights(method=method_v, prefix=prefix_v, n_reps=n_reps_v, fay_coef=fay_v, df=df_v, rep_coefs=coefs_t)
        return self.update(rep_wgts=new)

    def specified_fields(self, *, ignore_cols: Sequence[str] | None = None) -> list[str]:
        """Ordered column names the design refers to, each once (``wr`` never listed).

        Parameters
        ----------
        ignore_cols : sequence of str or None, default None
            Names to leave out.

        Returns
        -------
        list of str
            The names, in the order of the design's fields.
        """
        ignore: set[str] = {"wr"}
        if ignore_cols:
            ignore.update(ignore_cols)
        result: list[str] = []
        seen: set[str] = set()

        def add(name: Any) -> None:
            if not name or name in ignore or name in seen:
                return
            seen.add(name)
            result.append(name)

        for field in _FIELDS:
            if field in ignore:
                continue
            value = getattr(self, field)
            if not value:
                continue
            if field in ("stratum", "psu", "ssu"):
                if isinstance(value, str):
                    add(value)
                elif isinstance(value, (tuple, list)):
                    for item in value:
                        add(item)
            elif isinstance(value, str):
                add(value)
        if self.rep_wgts is not None:
            for name in self.rep_wgts.columns:
                add(name)
        return result

    # -- printing ---------------------------------------------------------

    @staticmethod
    def _fmt_tuple_names(x: Any) -> str:
        if x is None:
            return "None"
        if isinstance(x, (tuple, list)):
            inner = ", ".join(str(item) for item in x)
            if len(x) == 1:
                inner += ","
            return f"({inner})"
        return str(x)

    @staticmethod
    def _pad_and_surround(text: str | None, *, indent: int = 2, surround: bool = False) -> str:
        return _shims.pad(text, indent=indent, surround=surround)

    def _repweights_summary(self) -> str:
        return repr(self.rep_wgts) if self.rep_wgts is not None else "None"

    def _display_values(self) -> list[str]:
        # Column names are data: shown with their control characters escaped.
        values = [
            str(self.row_index),
            self._fmt_tuple_names(self.stratum),
            self._fmt_tuple_names(self.psu),
            self._fmt_tuple_names(self.ssu),
            str(self.wgt),
            "True" if self.wr else "False",
            str(self.prob),
            str(self.hit),
            str(self.mos),
            str(self.pop_size),
            self._repweights_summary(),
        ]
        return [escaped(v) for v in values]

    def __repr__(self) -> str:
        parts: list[str] = []
        if self.row_index is not None:
            parts.append(f"row_index={self.row_index!r}")

        def add_nonempty(name: str, value: Any) -> None:
            if value is None:
                return
            if isinstance(value, (tuple, list)) and len(value) == 0:
                return
            parts.append(f"{name}={value!r}")

        for name in ("stratum", "psu", "ssu", "wgt", "prob", "hit", "mos", "pop_size"):
            add_nonempty(name, getattr(self, name))
        if self.wr:
            parts.append("wr=True")
        rw = self.rep_wgts
        if rw is not None:
            mname = getattr(rw.method, "name", None)
            if mname is None:
                mname = str(rw.method)
            parts.append(f"rep_wgts={mname}(n_reps={rw.n_reps}, prefix='{escaped(rw.prefix)}', df={rw.df})")
        else:
            parts.append("rep_wgts=None")
        return "Design(" + ", ".join(parts) + ")"

    def __rich_console__(self, console: Any, options: Any) -> Any:
        from rich.console import Group
        from rich.text import Text

        try:
            from rich.panel import Panel
        except ImportError:  # pragma: no cover - Panel ships with Rich
            Panel = None  # type: ignore[assignment,misc]

        table = _shims.rule_table()
        table.add_column("Field", justify="left", no_wrap=True)
        table.add_column("Value", justify="left", no_wrap=False, overflow="fold")
        # Column names are data: they go in as plain Text, never as markup.
        for (label, _), value in zip(_DISPLAY_LABELS, self._display_values()):
            table.add_row(Text(label), Text(value))

        ui = _ui_module()
        if ui is not None:
            yield ui.make_panel([table], title="Design", obj=self, kind="estimate")
        elif Panel is not None:
            yield Panel(Group(Text("", end=""), table), title="Design", border_style="cyan")
        else:  # pragma: no cover
            yield table

    def __str__(self) -> str:
        try:
            text = _shims.record(self, width=_ui_module().resolve_width(self))
            return self._pad_and_surround(text, indent=2, surround=False)
        except Exception:  # noqa: BLE001 - printing never fails: the plain lines stand in
            lines = ["Design"]
            for (_, plain_label), value in zip(_DISPLAY_LABELS, self._display_values()):
                lines.append(plain_label + value)
            return self._pad_and_surround("\n".join(lines), indent=2, surround=False)
