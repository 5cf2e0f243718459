"""What the requests of a sample keep between calls: its design codes, and stores.

Every request of a sample (estimates, tables, their tests) reads the design
its design index codes once (``DesignIndex.kernel_design``). Beside it each
sample keeps, while its frame, design and correction stay, bounded stores of
what the requests build from its rows: the raw coding of a categorical
variable (read by the proportions and the tables alike), the category keys
of a proportion, domain codes and table cells. All of it lives on the sample
and goes when the frame, design or correction change.
"""

from __future__ import annotations

import functools
import threading
from collections.abc import Callable
from typing import Any

import numpy as np
import polars as pl

from orvan.core._sample_state import SampleLock
from orvan.core._stores import BoundedStore, store_in
from orvan.core.design_index import sample_kernel_design
from orvan.core.types import CODE_DTYPE
from orvan.engine.estimation.variance import KernelDesign
from orvan.engine.label_codes import category_keys, domain_keys, raw_category_keys
from orvan.utils.helpers import _colspec_to_list

# The attribute of a sample that holds its caches.
CACHE_ATTR = "_sample_caches"
# Guards the lazy design codes and the building of a sample's design cache.
_CODES_LOCK = threading.RLock()


class DesignCache(dict[str, Any]):
    """The coded design of a sample, with the stores kept beside it; the per-row
    stratum and PSU codes ("stratum", "psu") are made by `make_codes` on their
    first read."""

    make_codes: Callable[[], tuple[tuple[Any, Any], tuple[Any, Any]]] | None = None

    def __missing__(self, key: str) -> Any:
        if key in ("stratum", "psu"):
            # made once under a lock: a thread that comes while another makes
            # them waits and reads what the other made
            with _CODES_LOCK:
                if dict.__contains__(self, key):
                    return dict.__getitem__(self, key)
                if self.make_codes is not None:
                    stratum, psu = self.make_codes()
                    self["psu"] = psu
                    self["stratum"] = stratum
                    self.make_codes = None
                    return dict.__getitem__(self, key)
        raise KeyError(key)


def sample_caches(sample: Any) -> dict[str, Any]:
    """The caches of ``sample``, kept on it (made on first use)."""
    try:
        attrs = vars(sample)
    except TypeError:  # an object without a __dict__: caches for this call only
        attrs = {}
    store = attrs.get(CACHE_ATTR)
    if store is None:
        # setdefault: requests made at once on several threads share one store
        store = attrs.setdefault(CACHE_ATTR, {"owner": id(sample)})
    if store.get("owner") != id(sample):
        # a shallow copy of a sample carries its source's store: start its own
        store = {"owner": id(sample)}
        attrs[CACHE_ATTR] = store
    caches: dict[str, Any] = store
    return caches


def _cache_key(sample: Any) -> tuple[Any, ...]:
    frame = sample._data
    return (frame, frame.height, tuple(frame.schema.items()), sample._design, getattr(sample, "_fpc", 1))


def _key_matches(stored: tuple[Any, ...] | None, current: tuple[Any, ...]) -> bool:
    if stored is None:
        return False
    # the frame and the design by identity (a changed frame is a new object),
    # its shape and schema and the correction by value
    return (
        stored[0] is current[0]
        and stored[1] == current[1]
        and stored[2] == current[2]
        and (stored[3] is current[3] or stored[3] == current[3])
        and stored[4] == current[4]
    )


def design_cache(sample: Any, caches: dict[str, Any] | None = None) -> DesignCache:
    """The sample's coded design and the stores beside it, built once per frame,
    design and correction (``caches``: the sample's caches, when the caller holds them)."""
    if caches is None:
        caches = sample_caches(sample)
    key = _cache_key(sample)
    cache: DesignCache | None = caches.get("design")
    if cache is not None and _key_matches(cache["key"], key):
        return cache
    # one thread builds it; the others wait and read it
    with caches.setdefault("lock", SampleLock()):
        held: DesignCache | None = caches.get("design")
        if held is not None and _key_matches(held["key"], key):
            return held
        caches["design"] = None
        made = _design_from_index(sample, key)
        caches["design"] = made
        return made


def _labelled_row_codes(kd: KernelDesign) -> tuple[tuple[Any, Any], tuple[Any, Any]]:
    """The per-row stratum and PSU codes of a kernel design, each with its labels."""
    st, psu = kd.row_codes()
    return (st, kd.stratum_labels), (psu, kd.psu_labels)


def _design_from_index(sample: Any, key: tuple[Any, ...]) -> DesignCache:
    """The coded design: a view of the index's kernel design (see
    ``DesignIndex.kernel_design``); the per-row codes ("stratum", "psu") are
    read from it only when something reads them."""
    frame: pl.DataFrame = sample._data
    design = sample._design
    cache = DesignCache(n_rows=frame.height)
    ssu_cols = _colspec_to_list(design.ssu) if design.ssu else []
    cache["ssu"] = frame.get_column(ssu_cols[0]).to_numpy() if len(ssu_cols) == 1 else None
    cache["wgt"] = frame.get_column(design.wgt).to_numpy() if design.wgt else np.ones(frame.height)
    cache["key"] = key
    kd = sample_kernel_design(sample)
    cache["kernel"] = kd
    if kd.weights is not None:
        # the float64 weights whose facts the design carries (see `float_weights`)
        cache["wgt64"] = kd.weights.w
    cache.make_codes = functools.partial(_labelled_row_codes, kd)
    cache["fpc"] = kd.fpc_by_code
    cache["df"], cache["n_strata"], cache["n_psus"] = kd.df, kd.strata_count, kd.n_psus
    cache["unit"] = (kd.unit, kd.unit_stratum) if kd.unit is not None else None
    cache["levels"] = (kd.stratum_labels, kd.psu_labels)
    return cache


def sample_store(sample: Any, name: str, max_items: int) -> BoundedStore:
    """A bounded store named ``name`` kept with the sample's design codes, holding at most ``max_items``."""
    return store_in(design_cache(sample), name, sample._data, max_items)


def float_weights(cache: dict[str, Any]) -> np.ndarray:
    """The design weights as float64, cast once per design."""
    w = cache.get("wgt64")
    if w is None:
        w = np.ascontiguousarray(cache["wgt"], dtype=np.float64)
        cache["wgt64"] = w
    return w


def shared_category_keys(sample: Any, rows: pl.DataFrame, column: str) -> tuple[Any, ...]:
    """The raw coding of ``column`` of the sample's ``rows`` (``raw_category_keys``),
    kept per column while the design stays: the proportions and the tables of
    the sample's rows read this one coding."""
    store = sample_store(sample, "category_raw", 8)
    keys: tuple[Any, ...] = store.get_or_make(column, lambda: raw_category_keys(rows, column))
    return keys


def proportion_keys(sample: Any, rows: pl.DataFrame, column: str) -> tuple[Any, ...]:
    """The category keys of a proportion's variable over the sample's ``rows``
    (``category_keys``, from the shared raw coding), kept per column while the design stays."""
    store = sample_store(sample, "categories", 4)
    return store.get_or_make(
        column, lambda: category_keys(rows, column, raw_keys=shared_category_keys(sample, rows, column))
    )


def kept_category_keys(sample: Any, rows: pl.DataFrame, column: str) -> tuple[Any, ...]:
    """`proportion_keys` of a column that may hold nulls, for a request that
    leaves the rows of its nulls out: the key of a null row is that of
    another row's value, never to be read (see ``raw_category_keys``); the
    categories are those of the column's values. Kept per column while the
    design stays; a column without nulls reads the proportions' own keys."""
    if not rows.get_column(column).null_count():
        return proportion_keys(sample, rows, column)
    store = sample_store(sample, "categories_with_nulls", 4)
    return store.get_or_make(
        column, lambda: category_keys(rows, column, raw_keys=raw_category_keys(rows, column, nulls=True))
    )


def sample_domain_keys(sample: Any, by_cols: list[str]) -> tuple[np.ndarray | None, int, list[tuple[Any, ...]]]:
    """Domain keys, their offset and labels of the sample's rows (``domain_keys``),
    kept per domain columns while the frame and design stay (a few sets at most)."""
    frame = sample._data
    store = sample_store(sample, "domains", 8)

    def make() -> tuple[np.ndarray | None, int, list[tuple[Any, ...]]]:
        codes, lo, labels = domain_keys(frame, by_cols)
        if codes is not None:
            # int32, as the kernel reads them (no copy per request)
            codes = np.ascontiguousarray(codes, dtype=CODE_DTYPE)
            codes.flags.writeable = False
        return codes, lo, labels

    return store.get_or_make(tuple(by_cols), make)
