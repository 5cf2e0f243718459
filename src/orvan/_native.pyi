"""Stub of orvan's compiled numerical core."""

import numpy as np
import numpy.typing as npt

def group_sum(
    values: npt.ArrayLike,
    codes: npt.ArrayLike,
    n_groups: int,
    weights: npt.ArrayLike | None = None,
) -> npt.NDArray[np.float64]:
    """Weighted sums of the columns of `values` (n or n x k) per group code; returns n_groups x k."""
