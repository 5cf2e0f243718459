"""Hook for attaching further namespaces to every :class:`~orvan.core.Sample`.

A class decorated with ``register_sample_accessor("name")`` becomes reachable
as ``sample.name``: it is built from the sample on first access and cached on
that sample as the attribute ``_accessor_name``.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, TypeVar, cast

from orvan.core import Sample
from orvan.utils.warn import warn_user

_sample_accessors: dict[str, type] = {}

T = TypeVar("T")


def register_sample_accessor(name: str) -> Callable[[type[T]], type[T]]:
    """Class decorator that adds a namespace of your own to every `Sample`.

    The decorated class is built with the sample as its only argument on
    first use and cached on that sample.

    Parameters
    ----------
    name : str
        Name of the new `Sample` property; an existing name is overwritten
        with a warning.

    Returns
    -------
    callable
        The decorator; it returns the class unchanged.

    Examples
    --------
    >>> import polars as pl
    >>> from orvan import Sample, register_sample_accessor
    >>> @register_sample_accessor("rows")
    ... class Rows:
    ...     def __init__(self, sample):
    ...         self._sample = sample
    ...     def count(self):
    ...         return self._sample.n_records
    >>> Sample(pl.DataFrame({"x": [1, 2, 3]})).rows.count()
    3
    >>> del Sample.rows  # the property stays until removed
    """

    def decorator(accessor_class: type[T]) -> type[T]:
        if hasattr(Sample, name):
            warn_user(f"Accessor '{name}' is already defined on Sample. Overwriting.", UserWarning)
        _sample_accessors[name] = accessor_class

        def accessor_getter(sample: Any) -> Any:
            cache_name = "_accessor_" + name
            if not hasattr(sample, cache_name):
                setattr(sample, cache_name, cast("Callable[[Any], T]", accessor_class)(sample))
            return getattr(sample, cache_name)

        setattr(Sample, name, property(accessor_getter))
        return accessor_class

    return decorator
