"""A sample owns its rows, keeps derived weights in step with their source,
and hands out its correction without letting callers change it."""

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample


def _arrays():
    st = np.repeat(np.arange(4), 6)
    psu = np.tile(np.repeat(np.arange(2), 3), 4)
    y = np.linspace(1.0, 24.0, 24) ** 1.5
    dom = np.tile([0, 1], 12)
    return st, psu, y, dom


def _numbers(s: Sample) -> list:
    return [
        (e.by_level, e.est, e.se)
        for r in (s.estimation.mean("y"), s.estimation.mean("y", by="dom"))
        for e in r.estimates
    ]


def test_refilling_the_callers_arrays_changes_nothing_in_the_sample():
    st, psu, y, dom = _arrays()
    frame = pl.DataFrame({"st": st, "psu": psu, "y": y, "dom": dom})  # Polars reads the arrays in place
    s = Sample(frame, Design(stratum="st", psu="psu"))
    before = _numbers(s)
    shown = s.data.clone()
    st[:] = 0
    psu[:] = 1
    y[:] = 0.0
    dom[:3] = 7
    assert _numbers(s) == before
    assert s.data.equals(shown)
    # what the sample shows is what it estimates from
    assert (
        _numbers(
            Sample(s.data.drop([c for c in s.data.columns if c.startswith("__")]), Design(stratum="st", psu="psu"))
        )
        == before
    )


def test_replaced_data_is_owned_too():
    st, psu, y, dom = _arrays()
    s = Sample(pl.DataFrame({"st": st, "psu": psu, "y": y, "dom": dom}), Design(stratum="st", psu="psu"))
    y2 = y.copy()
    s.set_data(s.data.with_columns(y=pl.Series(y2)))
    before = _numbers(s)
    y2[:] = -1.0
    assert _numbers(s) == before


def _prob_frame() -> pl.DataFrame:
    rng = np.random.default_rng(0)
    return pl.DataFrame({"y": rng.normal(10, 1, 20), "p": np.full(20, 0.02), "k": np.arange(20)})


def _total(s: Sample) -> float:
    return s.estimation.total("y").estimates[0].est


@pytest.mark.parametrize(
    "change",
    [
        lambda s: s.wrangling.mutate({"p": pl.col("p") / 2}),
        lambda s: s.wrangling.mutate({"p": pl.col("p") / 2}, inplace=True),
        lambda s: s.wrangling.top_code({"p": 0.01}, replace=True),
        lambda s: (
            s.wrangling.bottom_code({"p": 0.01 + 1e-9}, replace=True)
            and s.wrangling.top_code({"p": 0.01}, replace=True)
        ),
        lambda s: s.set_data(s.data.with_columns(p=pl.col("p") / 2)),
    ],
    ids=["mutate", "mutate in place", "top_code", "bottom and top code", "set_data"],
)
def test_weights_derived_from_probabilities_follow_them(change):
    s = Sample(_prob_frame(), Design(prob="p"))
    assert _total(s) == pytest.approx(20 * 10 / 0.02, rel=0.05)
    out = change(s)
    fresh = Sample(_prob_frame().with_columns(p=pl.lit(0.01)), Design(prob="p"))
    assert _total(out) == pytest.approx(_total(fresh), rel=1e-12)


def test_correction_handed_out_cannot_change_the_sample():
    df = pl.DataFrame(
        {"st": ["a"] * 6 + ["b"] * 6, "psu": list(range(12)), "y": np.arange(12.0) ** 2, "N": [60] * 6 + [90] * 6}
    )
    for build_first in (False, True):
        s = Sample(df, Design(stratum="st", psu="psu", pop_size="N"))
        if build_first:
            s.estimation.mean("y")
        before = s.estimation.mean("y").estimates[0].se
        fpc = s.fpc
        assert fpc == {"a": pytest.approx(0.9), "b": pytest.approx(1 - 6 / 90)}
        fpc["a"] = 0.0
        assert s.fpc["a"] == pytest.approx(0.9)
        assert s.estimation.mean("y").estimates[0].se == before
