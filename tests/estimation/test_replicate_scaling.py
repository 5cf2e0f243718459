"""A replicate request reads its frame's schema and column list a fixed number
of times, whatever the number of replicate columns: building either walks
every column, so reading them once per replicate made a request grow with the
square of its replicates (seconds for 2,000 bootstrap replicates on 306 rows)."""

import numpy as np
import polars as pl
import pytest

from orvan import Design, EstMethod, RepWeights, Sample


def _sample(n_reps: int) -> Sample:
    rng = np.random.default_rng(3)
    n = 40
    w = rng.uniform(1.0, 3.0, n)
    cols = {"w": w, "y": rng.normal(size=n), "d": rng.integers(0, 3, n)}
    cols |= {f"bs{r}": w * rng.poisson(1.0, n) for r in range(1, n_reps + 1)}
    return Sample(pl.DataFrame(cols), Design(wgt="w", rep_wgts=RepWeights(EstMethod.BOOTSTRAP, "bs", n_reps)))


def _reads(monkeypatch, request) -> int:
    """How many times the request builds a frame's schema or column list."""
    count = 0
    for name in ("schema", "columns"):
        prop = getattr(pl.DataFrame, name)

        def counted(self, _get=prop.fget):
            nonlocal count
            count += 1
            return _get(self)

        monkeypatch.setattr(pl.DataFrame, name, property(counted, prop.fset))
    request()
    monkeypatch.undo()
    return count


@pytest.mark.parametrize(
    "request_of",
    [
        lambda s: s.estimation.mean("y"),
        lambda s: s.estimation.mean("y", by="d"),
        lambda s: s.estimation.total("y"),
        lambda s: s.estimation.ratio("y", "w"),
        lambda s: s.estimation.prop("d"),
        lambda s: s.estimation.median("y"),
        lambda s: s.categorical.tabulate("d"),
        lambda s: s.categorical.ttest_one_group("y", mean_h0=0.0),
        lambda s: s.clone(),
        lambda s: s.weighting.normalize(),
    ],
    ids=["mean", "mean by", "total", "ratio", "prop", "median", "tabulate", "ttest", "clone", "normalize"],
)
def test_frame_reads_do_not_grow_with_the_replicates(monkeypatch, request_of):
    few, many = _sample(5), _sample(200)
    request_of(few), request_of(many)  # first requests fill the caches
    assert _reads(monkeypatch, lambda: request_of(many)) == _reads(monkeypatch, lambda: request_of(few))
