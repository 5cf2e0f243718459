"""What other namespaces share of the estimation requests' per-sample caches.

The estimation requests keep the sample's design codes, and stores of what
they build from the sample's rows, while the frame and design stay. Tables
read the same design codes, keep their cells beside them and code their
variables the way the proportions do; these functions are their way in.
"""

from __future__ import annotations

from typing import Any

import polars as pl

from orvan.estimation._store import BoundedStore, store_in


def design_cache(sample: Any) -> dict[str, Any]:
    """The sample's design codes as the estimation requests keep them (built once per design)."""
    cache: dict[str, Any] = sample.estimation._get_factorized_design()
    return cache


def sample_store(sample: Any, name: str, max_items: int) -> BoundedStore:
    """A bounded store named ``name`` kept with the sample's design codes, holding at most ``max_items``."""
    return store_in(design_cache(sample), name, sample._data, max_items)


def shared_category_keys(sample: Any, rows: pl.DataFrame, column: str) -> tuple[Any, ...]:
    """The raw coding of ``column`` of the sample's ``rows``, the one its proportions read."""
    keys: tuple[Any, ...] = sample.estimation._raw_category_keys(rows, column, True)
    return keys
