from __future__ import annotations

from orvan.errors.dimension_errors import DimensionError
from orvan.errors.method_errors import MethodError
from orvan.errors.model_errors import ModelError


class NotEnoughMemoryError(MethodError, ValueError):
    """A request refused because the memory it needs exceeds what this process has left (code ``INSUFFICIENT_MEMORY``).

    A `MethodError` and a ``ValueError``: the argument asks for too much.
    Every memory refusal of the library is of this class (replicate weights,
    draws, tables and models alike): catch it to handle any of them. An
    array that a request fails to make (the rows kept by ``drop_nulls=True``
    laid out over the design among them) is refused as this class too. The
    data frame engine's own allocator is outside it: under an extreme limit
    (``ulimit -v`` barely above what the process holds) Polars may end the
    process ("memory allocation of ... failed") before the library is asked.

    Parameters
    ----------
    title, detail, code, where, param, got, expected, hint, docs_url, extra, http_status
        As for `OrvanError`.
    """


class ModelMemoryError(NotEnoughMemoryError, ModelError):
    """A model too large for the memory left (code ``INSUFFICIENT_MEMORY``).

    A `NotEnoughMemoryError` like every memory refusal, and a `ModelError`
    like every refusal of a model fit.

    Parameters
    ----------
    title, detail, code, where, param, got, expected, hint, docs_url, extra, http_status
        As for `OrvanError`.
    """


class EstimatesMemoryError(NotEnoughMemoryError, DimensionError):
    """Estimates or a table whose covariance is too large for the memory left.

    A `NotEnoughMemoryError` like every memory refusal, and a `DimensionError`
    (the request asks for too many estimates) as it has always been.

    Parameters
    ----------
    title, detail, code, where, param, got, expected, hint, docs_url, extra, http_status
        As for `OrvanError`.
    """
