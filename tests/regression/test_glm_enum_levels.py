"""A ``Cat`` over an Enum column (the bins of ``categorize``) takes its
levels in the Enum's order: the first bin is the reference, as for R's
factor of ``cut()``. Other columns keep their sorted levels."""

import numpy as np
import polars as pl
import pytest

from orvan import Cat, Cross, Design, Sample


@pytest.fixture
def binned():
    rng = np.random.default_rng(7)
    n = 90
    x = rng.uniform(0, 90, n)
    frame = pl.DataFrame({"x": x, "y": 0.05 * x + rng.normal(size=n), "w": rng.uniform(1, 3, n)})
    sample = Sample(frame, Design(wgt="w"))
    sample.wrangling.categorize("x", bins=[0, 30, 60, 90], labels=["low", "mid", "high"], into="band")
    return sample


def _terms(fit):
    return {c.term: c for c in fit.coefs}


def test_enum_levels_keep_their_order(binned):
    assert isinstance(binned.data.schema["band"], pl.Enum)
    fit = binned.glm.fit("y", x=[Cat("band")])
    assert [c.term for c in fit.coefs] == ["_intercept_", "band_mid", "band_high"]
    # the same model as the text column with the first bin as reference
    text = Sample(binned.data.with_columns(pl.col("band").cast(pl.String)), Design(wgt="w"))
    as_text = text.glm.fit("y", x=[Cat("band", ref="low")])
    assert [c.term for c in as_text.coefs] == ["_intercept_", "band_high", "band_mid"]
    for name, c in _terms(fit).items():
        assert c.est == pytest.approx(_terms(as_text)[name].est, rel=1e-12)
        assert c.se == pytest.approx(_terms(as_text)[name].se, rel=1e-10)
    # text alone keeps its sorted levels
    assert [c.term for c in text.glm.fit("y", x=[Cat("band")]).coefs] == ["_intercept_", "band_low", "band_mid"]


@pytest.mark.parametrize(
    ("features", "terms"),
    [
        ([Cat("band", ref="mid")], ["_intercept_", "band_low", "band_high"]),
        ([Cross("x", Cat("band"))], ["_intercept_", "x:band_mid", "x:band_high"]),
    ],
)
def test_enum_order_with_a_reference_and_in_a_cross(binned, features, terms):
    assert [c.term for c in binned.glm.fit("y", x=features).coefs] == terms


def test_an_enum_level_without_rows_is_skipped_in_order(binned):
    rows = binned.data.filter(pl.col("band") != "low")
    fit = Sample(rows, Design(wgt="w")).glm.fit("y", x=[Cat("band")])
    assert [c.term for c in fit.coefs] == ["_intercept_", "band_high"]
