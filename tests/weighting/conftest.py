from __future__ import annotations

import polars as pl
import pytest

from orvan import Design, Sample


def frame() -> pl.DataFrame:
    """Two strata of two PSUs with two rows each; regions and sexes crossed."""
    return pl.DataFrame(
        {
            "st": [1, 1, 1, 1, 2, 2, 2, 2],
            "psu": [1, 1, 2, 2, 3, 3, 4, 4],
            "w": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0],
            "y": [2.0, 4.0, 3.0, 5.0, 6.0, 1.0, 7.0, 2.0],
            "region": ["N", "S", "N", "S", "N", "S", "N", "S"],
            "sex": ["F", "F", "M", "M", "F", "M", "F", "M"],
            "status": ["rr", "nr", "rr", "rr", "in", "rr", "uk", "rr"],
        }
    )


@pytest.fixture
def sample() -> Sample:
    return Sample(frame(), Design(stratum="st", psu="psu", wgt="w"))


@pytest.fixture
def rep_sample() -> Sample:
    """The sample with three replicate-weight columns r1..r3 described by its design."""
    df = frame().with_columns(
        (pl.col("w") * 0.5).alias("r1"), (pl.col("w") * 1.5).alias("r2"), (pl.col("w") * 1.0).alias("r3")
    )
    from orvan.core.design import RepWeights
    from orvan.core.enumerations import EstMethod

    rw = RepWeights(method=EstMethod.JACKKNIFE, prefix="r", n_reps=3, fay_coef=0.0, df=2)
    return Sample(df, Design(stratum="st", psu="psu", wgt="w", rep_wgts=rw))
