"""What a sample holds, swapped as one, and the snapshot a request reads it through.

A sample's frame, design, internal design keys, finite population correction,
singleton strata, schema, labels and design index belong together: a request
that read the frame of one data set and the design index or correction of
another would return numbers of neither. They live in one `SampleState`;
every change makes a new state and swaps it in under the sample's lock, and a
request pins the state it found (taken under the same lock) for its thread,
so that every read it makes, however deep, sees that one state while other
threads replace the data.
"""

from __future__ import annotations

import functools
import threading
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, TypeVar

if TYPE_CHECKING:
    import polars as pl

    from orvan.core.design import Design
    from orvan.core.design_index import DesignIndex
    from orvan.core.schema import Schema

F = TypeVar("F", bound=Callable[..., Any])


class _Pins(threading.local):
    """Per thread: id(sample) -> the state its running request pinned."""

    def __init__(self) -> None:
        self.pins: dict[int, SampleState] = {}


_PINNED = _Pins()


class SampleLock:
    """A re-entrant lock that travels with a sample: pickled and copied as a new, free lock."""

    __slots__ = ("_lock",)

    def __init__(self) -> None:
        self._lock = threading.RLock()

    def __enter__(self) -> bool:
        return self._lock.acquire()

    def __exit__(self, *exc: Any) -> None:
        self._lock.release()

    def __reduce__(self) -> tuple[type[SampleLock], tuple[()]]:
        return (SampleLock, ())

    def __copy__(self) -> SampleLock:
        return SampleLock()

    def __deepcopy__(self, memo: dict[int, Any]) -> SampleLock:
        return SampleLock()


class SampleState:
    """One consistent set of what a sample holds. Never changed once in use, except
    ``index``: the design index built for this very frame, stored on first use."""

    __slots__ = ("data", "design", "internal", "fpc", "singletons", "schema", "labels", "index")
    data: pl.DataFrame
    design: Design
    internal: dict[str, Any]
    fpc: float | dict[str, float]
    singletons: list[dict[str, str]] | None
    schema: Schema
    labels: dict[str, Any] | None
    index: DesignIndex | None

    def __init__(self, **fields: Any) -> None:
        for name in self.__slots__:
            setattr(self, name, fields.get(name))

    def replaced(self, **fields: Any) -> SampleState:
        """A new state with ``fields`` changed and the rest as here."""
        out = SampleState(**{name: getattr(self, name) for name in self.__slots__})
        for name, value in fields.items():
            setattr(out, name, value)
        return out

    def __getstate__(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name in self.__slots__:
            setattr(self, name, state.get(name))


def pinned(owner: object) -> SampleState | None:
    """The state this thread's running request pinned for ``owner``, if any."""
    pins = _PINNED.pins
    return pins.get(id(owner)) if pins else None


def repin(owner: object, state: SampleState) -> None:
    """A change made by the thread that pinned ``owner``: its own reads see it."""
    pins = _PINNED.pins
    if pins and id(owner) in pins:
        pins[id(owner)] = state


class Snapshot:
    """Context of one request: pins the sample's current state (taken under its
    lock) for this thread; nested requests on the same sample keep the outer pin."""

    __slots__ = ("_owner", "_outer")

    def __init__(self, owner: Any) -> None:
        self._owner = owner
        self._outer = True

    def __enter__(self) -> None:
        pins = _PINNED.pins
        key = id(self._owner)
        if key in pins:
            self._outer = False
            return
        with self._owner._lock._lock:  # waits for a change made under the lock
            pins[key] = self._owner._state

    def __exit__(self, *exc: Any) -> None:
        if self._outer:
            _PINNED.pins.pop(id(self._owner), None)


def one_snapshot(method: F) -> F:
    """Run a request method of a namespace (``self._sample``) on one snapshot of its sample."""

    @functools.wraps(method)
    def wrapper(self: Any, *args: Any, **kwargs: Any) -> Any:
        sample = self._sample
        if not hasattr(sample, "_state"):  # a stand-in without states
            return method(self, *args, **kwargs)
        with Snapshot(sample):
            return method(self, *args, **kwargs)

    return wrapper  # type: ignore[return-value]
