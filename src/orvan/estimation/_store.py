"""Bounded, thread-safe stores for what requests keep between calls on one sample.

Domain codes, category keys and table cells are built from the sample's rows
on a first request and read again by the next ones. They are kept with the
sample's design codes (and go with them when the frame or design changes), in
a store bounded in bytes relative to the frame, so that the caches of a large
sample never hold as much memory as its rows; the oldest entry goes first.
Several threads may request at once: a store is read and changed under its
own lock, an entry built twice keeps the first one made, and an entry already
evicted by another thread is no error.
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Hashable
from typing import Any, TypeVar

import numpy as np
import polars as pl

T = TypeVar("T")

# Share of the frame's memory that one store may hold, and the least it may
# always hold (small samples keep their few entries).
FRAME_SHARE = 0.25
MIN_BYTES = 4 << 20


def nbytes(value: Any) -> int:
    """Memory held by the arrays and containers of ``value`` (labels roughly, 16 bytes each)."""
    if isinstance(value, np.ndarray):
        return int(value.nbytes)
    if isinstance(value, pl.Series):
        return int(value.estimated_size())
    if isinstance(value, pl.DataFrame):
        return int(value.estimated_size())
    if isinstance(value, dict):
        return sum(nbytes(v) for v in value.values()) + 16 * len(value)
    if isinstance(value, (tuple, list)):
        if len(value) > 64 and not any(isinstance(v, (np.ndarray, pl.Series, tuple, list)) for v in value[:64]):
            return 16 * len(value)
        return sum(nbytes(v) for v in value) + 8 * len(value)
    return 16


class SampleLock:
    """A re-entrant lock that travels with a sample: pickled and copied as a new, free lock."""

    def __init__(self) -> None:
        self._lock = threading.RLock()

    def __enter__(self) -> bool:
        return self._lock.acquire()

    def __exit__(self, *exc: Any) -> None:
        self._lock.release()

    def __getstate__(self) -> dict[str, Any]:
        return {}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._lock = threading.RLock()

    def __deepcopy__(self, memo: dict[int, Any]) -> SampleLock:
        return SampleLock()


class BoundedStore:
    """Entries by key up to ``max_bytes`` and ``max_items``, the oldest evicted first."""

    def __init__(self, max_bytes: int, max_items: int) -> None:
        self.max_bytes = int(max_bytes)
        self.max_items = int(max_items)
        self._lock = threading.Lock()
        self._items: dict[Hashable, Any] = {}
        self._sizes: dict[Hashable, int] = {}
        self._bytes = 0

    def __getstate__(self) -> dict[str, Any]:
        with self._lock:
            state = dict(self.__dict__)
            state["_items"] = dict(self._items)
            state["_sizes"] = dict(self._sizes)
        del state["_lock"]
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._lock = threading.Lock()

    @classmethod
    def for_frame(cls, frame: pl.DataFrame, max_items: int) -> BoundedStore:
        """A store that holds at most a quarter of ``frame``'s memory (and at least ``MIN_BYTES``)."""
        return cls(max(int(frame.estimated_size() * FRAME_SHARE), MIN_BYTES), max_items)

    @property
    def bytes_held(self) -> int:
        return self._bytes

    def __len__(self) -> int:
        return len(self._items)

    def __contains__(self, key: Hashable) -> bool:
        return key in self._items

    def __getitem__(self, key: Hashable) -> Any:
        with self._lock:
            return self._items[key]

    def get(self, key: Hashable) -> Any:
        with self._lock:
            return self._items.get(key)

    def put(self, key: Hashable, value: T) -> T:
        """Keep ``value`` under ``key`` (unless it alone exceeds the bound); returns the entry kept.

        When another thread stored the key meanwhile, its entry stays and is returned.
        """
        size = nbytes(value)
        with self._lock:
            held = self._items.get(key)
            if held is not None:
                return held
            if size > self.max_bytes:
                return value
            while self._items and (self._bytes + size > self.max_bytes or len(self._items) >= self.max_items):
                old = next(iter(self._items))
                self._items.pop(old, None)
                self._bytes -= self._sizes.pop(old, 0)
            self._items[key] = value
            self._sizes[key] = size
            self._bytes += size
            return value

    def get_or_make(self, key: Hashable, make: Callable[[], T]) -> T:
        """The entry under ``key``, made (outside the lock) and kept when absent."""
        hit = self.get(key)
        if hit is not None:
            return hit
        return self.put(key, make())


def store_in(holder: dict[str, Any], name: str, frame: pl.DataFrame, max_items: int) -> BoundedStore:
    """The store ``name`` of ``holder`` (a sample's design cache), made once even under threads."""
    store = holder.get(name)
    if not isinstance(store, BoundedStore):
        # dict.setdefault is atomic: two threads get the same store
        store = holder.setdefault(name, BoundedStore.for_frame(frame, max_items))
        if not isinstance(store, BoundedStore):
            # a plain dict left by older code: replace it
            store = BoundedStore.for_frame(frame, max_items)
            holder[name] = store
    return store
