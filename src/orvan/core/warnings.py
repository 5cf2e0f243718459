from __future__ import annotations

import builtins
import logging
from collections.abc import Iterable, Iterator, Sequence
from datetime import UTC, datetime
from enum import IntEnum, StrEnum
from typing import TYPE_CHECKING, Any

import msgspec

from orvan.errors.base_errors import OrvanError
from orvan.ui.notebook import ShownAsPrinted
from orvan.ui.safe_text import escaped
from orvan.utils.warn import warn_user as warn_user  # the caller's line, for the sample and its facets

if TYPE_CHECKING:
    import polars as pl

log = logging.getLogger(__name__)


class Severity(IntEnum):
    INFO = 10
    WARNING = 20
    ERROR = 30


class WarnCode(StrEnum):
    MISSING_LABELS = "MISSING_LABELS"
    UNKNOWN_CATEGORY = "UNKNOWN_CATEGORY"
    ZERO_WEIGHT = "ZERO_WEIGHT"
    NEGATIVE_WEIGHT = "NEGATIVE_WEIGHT"
    SINGLETON_PSU = "SINGLETON_PSU"
    STRATUM_WITH_ONE_PSU = "STRATUM_WITH_ONE_PSU"
    COLLAPSED_STRATA = "COLLAPSED_STRATA"
    POSTSTRATA_EMPTY = "POSTSTRATA_EMPTY"
    CONTROL_MISMATCH = "CONTROL_MISMATCH"
    DESIGN_INCOMPLETE = "DESIGN_INCOMPLETE"


class OrvanWarning(msgspec.Struct, frozen=True):
    """Lightweight, typed, immutable warning that can render like OrvanError.
    Use (title, detail) to match OrvanError ergonomics.
    """

    code: str  # a WarnCode member or any text (members are texts)
    title: str
    detail: str
    where: str | None = None
    level: Severity = Severity.WARNING
    param: str | None = None
    expected: Any = None
    got: Any = None
    hint: str | None = None
    docs_url: str | None = None
    extra: dict[str, Any] | None = None
    var: str | None = None
    rows: tuple[int, ...] | None = None
    ts: datetime = msgspec.field(default_factory=lambda: datetime.now(UTC))

    def _as_error(self) -> OrvanError:
        extra: dict[str, Any] = dict(self.extra) if self.extra else {}
        extra["level"] = self.level.name
        extra["var"] = self.var
        extra["rows"] = None if self.rows is None else list(self.rows)
        extra["ts"] = self.ts.isoformat()
        return OrvanError(
            title=self.title,
            detail=self.detail,
            code=str(self.code),
            where=self.where,
            param=self.param,
            expected=self.expected,
            got=self.got,
            hint=self.hint,
            docs_url=self.docs_url,
            extra=extra,
        )

    def text(self, *, indent: int = 2, surround: bool = True) -> str:
        return self._as_error().text(indent=indent, surround=surround)

    def ansi(self) -> str:
        return self._as_error().ansi()

    def markdown(self) -> str:
        return self._as_error().markdown()

    def html(self) -> str:
        return self._as_error().html()

    def to_dict(self) -> dict[str, Any]:
        inner = self._as_error().to_dict()["error"]
        inner["level"] = self.level.name
        inner["ts"] = self.ts.isoformat()
        inner["var"] = self.var
        inner["rows"] = None if self.rows is None else list(self.rows)
        return {"warning": inner}

    def key(self) -> tuple[Any, ...]:
        return (str(self.code), self.where, self.param, self.var, self.detail)


class OrvanWarningsError(OrvanError):
    """Escalation exception that keeps your formatting surfaces."""

    @classmethod
    def from_warnings(
        cls,
        warnings: Sequence[OrvanWarning],
        *,
        where: str | None = None,
        code: str = "ORVAN_WARNINGS_ERROR",
    ) -> OrvanWarningsError:
        if not warnings:
            return cls(
                title="No warnings to escalate",
                detail="OrvanWarningsError.from_warnings called with an empty list.",
                code=code,
                where=where,
            )
        n = len(warnings)
        lines = []
        for w in warnings[:5]:
            loc = f" at {w.where}" if w.where else ""
            lines.append(f"- {w.level.name} {w.code}{loc}: {w.title} — {w.detail}")
        tail = f"\n… and {n - 5} more" if n > 5 else ""
        detail = "Escalated warnings:\n" + "\n".join(lines) + tail
        return cls(
            title=f"{n} warning(s) escalated",
            detail=detail,
            code=code,
            where=where,
            extra={"warnings": [w.to_dict()["warning"] for w in warnings]},
        )


def _numpy_enc_hook(obj: Any) -> Any:
    """JSON form of NumPy scalars and arrays; other unknown objects stay refused."""
    import numpy as np

    if isinstance(obj, np.generic):
        return obj.item()
    if isinstance(obj, np.ndarray):
        return obj.tolist()
    raise TypeError(f"Encoding objects of type {type(obj).__name__} is unsupported")


def _to_builtins(value: Any) -> Any:
    """``value`` as plain Python values (NumPy values unwrapped); unknown objects as they are."""
    try:
        return msgspec.to_builtins(value, enc_hook=_numpy_enc_hook)
    except Exception:  # noqa: BLE001 - unknown objects are kept as they are
        return value


def _type_shape(value: Any) -> Any:
    """A description of a value's type, nested values included (None matches any)."""
    if value is None:
        return None
    if isinstance(value, dict):
        return ("dict", tuple(sorted((str(k), _type_shape(v)) for k, v in value.items())))
    if isinstance(value, (list, tuple)):
        shapes = {repr(_type_shape(v)) for v in value if v is not None}
        return ("list", tuple(sorted(shapes)))
    return type(value).__name__


def _mixed_extra_fields(extras: Iterable[dict[str, Any] | None]) -> set[str]:
    """Fields of ``extra`` whose non-null values differ in type across warnings."""
    seen: dict[str, Any] = {}
    mixed: set[str] = set()
    for extra in extras:
        for k, v in (extra or {}).items():
            shape = _type_shape(v)
            if shape is None:
                continue
            if isinstance(shape, tuple) and shape[0] == "list" and len(shape[1]) > 1:
                mixed.add(k)  # a list of values of several types
            if k not in seen:
                seen[k] = shape
            elif seen[k] != shape:
                mixed.add(k)
    return mixed


class WarningStore(ShownAsPrinted):
    """Attach this to Sample._warnings.
    - De-dupes by OrvanWarning.key()
    - Optional per-code cap to avoid floods
    - Prints as the list of its warnings (``print(sample.warnings)``)
    """

    __slots__ = ("_items", "_seen", "_per_code", "_dedupe", "_max_per_code")

    def __init__(self, *, dedupe: bool = True, max_per_code: int | None = 100) -> None:
        self._items: list[OrvanWarning] = []
        self._seen: set[tuple[Any, ...]] = set()
        self._per_code: dict[str, int] = {}
        self._dedupe = dedupe
        self._max_per_code = max_per_code

    def add(self, w: OrvanWarning) -> None:
        # Validate everything that can fail before the store changes, so a
        # refused record leaves no trace (no key, no tally, no item).
        if not isinstance(w.level, Severity):
            raise TypeError(f"Warning level must be a Severity member, got {w.level!r} ({type(w.level).__name__}).")
        key = w.key() if self._dedupe else None
        if self._dedupe and key in self._seen:  # an unhashable key raises here
            return

        code = str(w.code)
        if self._max_per_code is not None:
            n = self._per_code.get(code, 0)
            if n >= self._max_per_code:
                if key is not None:
                    self._seen.add(key)
                self._per_code[code] = n + 1
                if n == self._max_per_code:
                    log.info("Supressing further warnings for code: " + code)
                return

        payload = w.to_dict()["warning"]
        message = escaped(f"[{code}] {w.title} - {w.detail} (var={w.var})", lines=True)
        if w.level >= Severity.ERROR:
            emit = log.error
        elif w.level >= Severity.WARNING:
            emit = log.warning
        else:
            emit = log.info

        if key is not None:
            self._seen.add(key)
        if self._max_per_code is not None:
            self._per_code[code] = self._per_code.get(code, 0) + 1
        self._items.append(w)
        emit(message, extra=payload)

    def extend(self, warnings: Iterable[OrvanWarning]) -> None:
        for w in warnings:
            self.add(w)

    def clear(self) -> None:
        self._items.clear()
        self._seen.clear()
        self._per_code.clear()

    def list(
        self,
        *,
        min_level: Severity | None = None,
        code: WarnCode | str | None = None,
        where_contains: str | None = None,
    ) -> list[OrvanWarning]:
        items = list(self._items)
        if min_level is not None:
            items = [w for w in items if w.level >= min_level]
        if code is not None:
            wanted = str(code)
            items = [w for w in items if str(w.code) == wanted]
        if where_contains:
            items = [w for w in items if w.where and where_contains in w.where]
        return items

    def counts(self) -> dict[str, int]:
        return {
            "INFO": sum(1 for w in self._items if w.level == Severity.INFO),
            "WARNING": sum(1 for w in self._items if w.level == Severity.WARNING),
            "ERROR": sum(1 for w in self._items if w.level == Severity.ERROR),
            "TOTAL": len(self._items),
        }

    def raise_if_errors(self) -> None:
        self.escalate(min_level=Severity.ERROR)

    def escalate(self, *, min_level: Severity = Severity.ERROR) -> None:
        selected = [w for w in self._items if w.level >= min_level]
        if selected:
            raise OrvanWarningsError.from_warnings(selected)

    def to_dicts(self) -> builtins.list[dict[str, Any]]:
        return [w.to_dict() for w in self._items]

    def to_json(self) -> bytes:
        # NumPy scalars and arrays are written as the Python values they hold
        return msgspec.json.encode(self.to_dicts(), enc_hook=_numpy_enc_hook)

    def to_polars(self) -> pl.DataFrame:
        try:
            import polars as pl
        except ImportError:
            raise RuntimeError("Polars is not available") from None
        rows = [d["warning"] for d in self.to_dicts()]
        # One row per warning whatever its values: ``expected`` is held as
        # text (as ``got`` is), and a field of ``extra`` whose values differ
        # in type across warnings as JSON text, so Polars never has to merge
        # (or drop) values of different types.
        for r in rows:
            r["expected"] = None if r["expected"] is None else str(r["expected"])
            if r["extra"] is not None:
                r["extra"] = {k: _to_builtins(v) for k, v in r["extra"].items()}
        mixed = _mixed_extra_fields(r["extra"] for r in rows)
        for r in rows:
            extra = r["extra"]
            if extra is not None:
                for k in mixed:
                    if extra.get(k) is not None:
                        extra[k] = msgspec.json.encode(extra[k]).decode()
        if not rows:
            # Polars cannot infer a schema from nothing: give the empty frame
            # the export's columns instead of failing.
            text = pl.String
            rows_type = pl.List(pl.Int64)
            schema: dict[str, Any] = {
                "code": text,
                "title": text,
                "detail": text,
                "where": text,
                "param": text,
                "expected": text,
                "got": text,
                "hint": text,
                "docs_url": text,
                "extra": pl.Struct({"level": text, "var": text, "rows": rows_type, "ts": text}),
                "level": text,
                "ts": text,
                "var": text,
                "rows": rows_type,
            }
            return pl.DataFrame(schema=schema)
        return pl.from_dicts(rows, infer_schema_length=None)

    def __len__(self) -> int:
        return len(self._items)

    def __str__(self) -> str:
        """The warnings in the order they came: level, code and operation, title;
        the detail and the hint below each."""
        if not self._items:
            return "No warnings."
        lines = [f"{len(self._items)} warning(s):"]
        for i, w in enumerate(self._items, 1):
            where = f" at {w.where}" if w.where else ""
            lines.append(f"{i}. [{w.level.name}] {w.code}{where}: {w.title}")
            lines.append(f"   {w.detail}")
            if w.hint:
                lines.append(f"   Hint: {w.hint}")
        # titles and details may hold names and labels from the data
        return escaped("\n".join(lines), lines=True)

    def __repr__(self) -> str:
        counts = self.counts()
        return f"WarningStore(warnings={counts['TOTAL']}, errors={counts['ERROR']})"

    def __iter__(self) -> Iterator[OrvanWarning]:
        return iter(self._items)
