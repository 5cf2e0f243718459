"""Bounded, thread-safe stores for what requests keep between calls on one sample.

Domain codes, category keys and table cells are built from the sample's rows
on a first request and read again by the next ones. They are kept with the
sample's design codes (and go with them when the frame or design changes), in
stores that share one byte budget per sample, bounded relative to the frame,
so that the caches of a large sample never hold as much memory as its rows;
the oldest entry of any store goes first. Several threads may request at once:
the stores of a sample are read and changed under their budget's lock, an
entry built twice keeps the first one made, and an entry already evicted by
another thread is no error.
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Hashable
from typing import Any, TypeVar

import numpy as np
import polars as pl

T = TypeVar("T")

# Share of the frame's memory that the stores of a sample may hold together,
# and the least they may always hold (small samples keep their few entries).
FRAME_SHARE = 0.25
MIN_BYTES = 4 << 20

# Key of the shared budget in a sample's design cache.
BUDGET_KEY = "store_budget"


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


def frame_budget_bytes(frame: pl.DataFrame) -> int:
    """A quarter of ``frame``'s memory, and at least ``MIN_BYTES``."""
    return max(int(frame.estimated_size() * FRAME_SHARE), MIN_BYTES)


class StoreBudget:
    """One bound in bytes shared by several stores: the entries of all of them in the order
    they came, so that room is made by evicting the oldest entry of any store. The stores
    read and change their entries under the budget's lock."""

    def __init__(self, max_bytes: int) -> None:
        self.max_bytes = int(max_bytes)
        self.lock = threading.Lock()
        self.bytes = 0
        # (store token, key) -> store, oldest first
        self._order: dict[tuple[int, Hashable], BoundedStore] = {}
        self._tokens = 0

    def __getstate__(self) -> dict[str, Any]:
        with self.lock:
            state = dict(self.__dict__)
            state["_order"] = dict(self._order)
        del state["lock"]
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self.lock = threading.Lock()

    @classmethod
    def for_frame(cls, frame: pl.DataFrame) -> StoreBudget:
        return cls(frame_budget_bytes(frame))

    def token(self) -> int:
        """A number naming one store of this budget."""
        with self.lock:
            self._tokens += 1
            return self._tokens

    def added(self, store: BoundedStore, key: Hashable, size: int) -> None:
        self._order[(store._token, key)] = store
        self.bytes += size

    def removed(self, store: BoundedStore, key: Hashable, size: int) -> None:
        self._order.pop((store._token, key), None)
        self.bytes -= size

    def make_room(self, size: int) -> None:
        """Evict the oldest entries of any store until ``size`` more bytes fit (lock held)."""
        while self._order and self.bytes + size > self.max_bytes:
            (_, key), store = next(iter(self._order.items()))
            store._drop(key)


class BoundedStore:
    """Entries by key up to ``max_items``, within a byte budget (its own of ``max_bytes``, or
    one shared with other stores), the oldest evicted first."""

    def __init__(self, max_bytes: int, max_items: int, budget: StoreBudget | None = None) -> None:
        self.max_items = int(max_items)
        self._budget = budget if budget is not None else StoreBudget(max_bytes)
        self._token = self._budget.token()
        self._items: dict[Hashable, Any] = {}
        self._sizes: dict[Hashable, int] = {}
        self._bytes = 0

    @property
    def _lock(self) -> threading.Lock:
        return self._budget.lock

    def __getstate__(self) -> dict[str, Any]:
        with self._lock:
            state = dict(self.__dict__)
            state["_items"] = dict(self._items)
            state["_sizes"] = dict(self._sizes)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)

    @classmethod
    def for_frame(cls, frame: pl.DataFrame, max_items: int) -> BoundedStore:
        """A store of its own that holds at most a quarter of ``frame``'s memory (and at least
        ``MIN_BYTES``)."""
        return cls(frame_budget_bytes(frame), max_items)

    @property
    def max_bytes(self) -> int:
        return self._budget.max_bytes

    @property
    def budget(self) -> StoreBudget:
        return self._budget

    @property
    def bytes_held(self) -> int:
        return self._bytes

    def _drop(self, key: Hashable) -> None:
        """Remove ``key`` (lock held)."""
        self._items.pop(key, None)
        size = self._sizes.pop(key, 0)
        self._bytes -= size
        self._budget.removed(self, key, size)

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
            held: T | None = self._items.get(key)
            if held is not None:
                return held
            if size > self._budget.max_bytes:
                return value
            while self._items and len(self._items) >= self.max_items:
                self._drop(next(iter(self._items)))
            self._budget.make_room(size)
            self._items[key] = value
            self._sizes[key] = size
            self._bytes += size
            self._budget.added(self, key, size)
            return value

    def get_or_make(self, key: Hashable, make: Callable[[], T]) -> T:
        """The entry under ``key``, made (outside the lock) and kept when absent."""
        hit: T | None = self.get(key)
        if hit is not None:
            return hit
        return self.put(key, make())


def store_in(holder: dict[str, Any], name: str, frame: pl.DataFrame, max_items: int) -> BoundedStore:
    """The store ``name`` of ``holder`` (a sample's design cache), made once even under threads;
    the stores of one holder share one budget (a quarter of ``frame``'s memory)."""
    budget = holder.get(BUDGET_KEY)
    if not isinstance(budget, StoreBudget):
        # dict.setdefault is atomic: two threads get the same budget and the same store
        budget = holder.setdefault(BUDGET_KEY, StoreBudget.for_frame(frame))
        if not isinstance(budget, StoreBudget):
            budget = StoreBudget.for_frame(frame)
            holder[BUDGET_KEY] = budget
    store = holder.get(name)
    if not isinstance(store, BoundedStore) or store.budget is not budget:
        store = holder.setdefault(name, BoundedStore(budget.max_bytes, max_items, budget))
        if not isinstance(store, BoundedStore) or store.budget is not budget:
            # a plain dict or a store of its own left by older code: replace it
            store = BoundedStore(budget.max_bytes, max_items, budget)
            holder[name] = store
    return store
