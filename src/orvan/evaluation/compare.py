from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import polars as pl

try:
    # Rich's table, which a comparison's rendering (ModelComparison.__rich_console__)
    # draws; None where Rich is missing, whose comparisons print their plain form.
    from rich.table import Table as RTable
except ImportError:  # pragma: no cover - Rich is a dependency; the no-Rich run is a subprocess
    RTable = None  # type: ignore[assignment,misc]

from orvan.regression.comparison import ModelComparison, compare_models
from orvan.regression.glm import GLM
from orvan.regression.glm_pred import GLMPred

__all__ = ["ModelComparison", "compare", "compare_arrays", "compare_models", "compare_predictions"]


def compare(objects: Sequence[Any], names: Sequence[str] | None = None, **kwargs) -> Any:
    """Universal comparison function.

    Dispatches to specific comparison logic based on input types.

    Args:
        objects: A list of objects to compare (GLMs, Predictions, etc).
        names: Optional labels for the columns/rows.
        **kwargs: Arguments passed to the specific comparison function
            (e.g. ``metrics``).
    """
    if not objects:
        raise ValueError("No objects provided to compare.")
    first = objects[0]
    if isinstance(first, GLM):
        if not all(isinstance(o, GLM) for o in objects):
            raise TypeError("Cannot compare mixed types. All objects must be GLM instances.")
        return compare_models(objects, names=names, **kwargs)
    if isinstance(first, GLMPred):
        if not all(isinstance(o, GLMPred) for o in objects):
            raise TypeError("All objects must be GLMPred instances.")
        return compare_predictions(objects, names=names, **kwargs)
    if isinstance(first, (np.ndarray, pl.Series, list)):
        return compare_arrays(objects, names=names, **kwargs)
    raise NotImplementedError(f"No comparison logic implemented for type '{type(first).__name__}'")


def compare_predictions(
    preds: Sequence[GLMPred],
    names: Sequence[str] | None,
    metrics: Sequence[str] = ("rmse", "mae"),
):
    raise NotImplementedError(
        "Comparing predictions is not implemented yet (GLM.predict is not either); "
        "compare fitted GLMs instead, whose coefficients and statistics are in .coefs and .stats."
    )


def compare_arrays(arrays: Sequence[Any], names: Sequence[str] | None, **kwargs):
    raise NotImplementedError(
        "Comparing arrays is not implemented yet; compare fitted GLMs instead, whose coefficients "
        "and statistics are in .coefs and .stats."
    )
