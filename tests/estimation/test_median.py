"""The median of a sample: rows left out for missing values stay in the
design, the numbers do not depend on the row order, and what it cannot do is
refused or said."""

from __future__ import annotations

import warnings

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample

# nulls in both strata; with PSUs, every row of PSU 3 of stratum a is null
FRAME = pl.DataFrame(
    {
        "st": ["a"] * 6 + ["b"] * 6,
        "psu": [1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3],
        "w": [2.0, 3.0, 2.5, 4.0, 1.5, 2.0, 3.0, 2.0, 5.0, 1.0, 2.5, 3.5],
        "y": [3.0, 5.0, 5.0, 6.0, None, None, None, 4.0, 8.0, 5.0, 9.0, 2.0],
        "N": [10] * 6 + [8] * 6,
        "Nrow": [20] * 6 + [16] * 6,
    }
)


# nulls in PSUs that keep other rows (PSU 3 of stratum a and PSU 1 of stratum b
# each keep one row): no PSU is left out
HOLED_IN_PSUS = FRAME.with_columns(y=pl.Series([3.0, 5.0, 5.0, 6.0, 4.0, None, 7.0, None, 8.0, None, 9.0, 2.0]))


@pytest.mark.parametrize(
    "design",
    [
        Design(psu="psu", wgt="w"),
        Design(stratum="st", psu="psu", wgt="w"),
        Design(stratum="st", psu="psu", wgt="w", pop_size="N"),
    ],
    ids=["PSUs", "strata and PSUs", "strata and PSUs, fpc"],
)
def test_median_of_rows_kept_in_every_psu_is_that_of_a_sample_of_them(design):
    # rows left out of PSUs that keep other rows: the domain of the rows kept
    # holds every PSU, so its median reads as a sample of the rows kept would
    # (the road that keeps every row of the design, beside the one that reads
    # only the sample's rows)
    dropped = Sample(HOLED_IN_PSUS, design).estimation.median("y", drop_nulls=True)
    kept = Sample(HOLED_IN_PSUS.drop_nulls("y"), design).estimation.median("y")
    (a,), (b,) = dropped.estimates, kept.estimates
    assert (a.est, a.se, a.lci, a.uci) == pytest.approx((b.est, b.se, b.lci, b.uci), rel=1e-12)
    assert (dropped.degrees_freedom, dropped.n_psus) == (kept.degrees_freedom, kept.n_psus)


@pytest.mark.parametrize(
    "design",
    [
        Design(stratum="st", wgt="w", pop_size="Nrow"),  # rows act as PSUs
        Design(stratum="st", psu="psu", wgt="w", pop_size="N"),  # a whole PSU left out
        Design(stratum="st", wgt="w"),
    ],
    ids=["rows, fpc", "PSUs, fpc", "rows"],
)
def test_median_of_the_rows_kept_keeps_the_units_left_out_in_the_design(design):
    # the median is the rows kept's; the shares' variance keeps the units
    # whose rows were all left out (zero scores): not a sample of the rows kept
    dropped = Sample(FRAME, design).estimation.median("y", drop_nulls=True)
    kept = Sample(FRAME.drop_nulls("y"), design).estimation.median("y")
    (a,), (b,) = dropped.estimates, kept.estimates
    assert a.est == b.est
    assert (dropped.degrees_freedom, dropped.n_psus) == (kept.degrees_freedom, kept.n_psus)
    assert a.se != pytest.approx(b.se, rel=1e-6) or (a.lci, a.uci) != pytest.approx((b.lci, b.uci), rel=1e-6)
    with pytest.raises(ValueError, match=r"Missing values found in \['y'\]"):
        Sample(FRAME, design).estimation.median("y")


def _tied(n: int, seed: int) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    return pl.DataFrame(
        {
            "y": rng.choice([1.0, 2.0, 2.5, 3.0, 4.0, 6.0, 8.0], n, p=np.array([1, 2, 3, 3, 2, 1, 1]) / 13),
            "w": np.round(rng.uniform(0.5, 4, n), 3),
            "st": rng.integers(0, 6, n),
            "psu": rng.integers(0, 5, n),
        }
    )


@pytest.mark.parametrize("n", [60, 200_000])  # one sort; the bucketed read over several threads
@pytest.mark.parametrize("design", [dict(stratum="st", psu="psu", wgt="w"), dict(stratum="st", wgt="w")])
def test_median_is_free_of_the_row_order_and_of_the_threads(monkeypatch, n, design):
    frame = _tied(n, 79)
    rng = np.random.default_rng(5)
    orders = {
        "given": frame,
        "reversed": frame.reverse(),
        "shuffled": frame[rng.permutation(n).tolist()],
    }
    got: dict[tuple[str, str], tuple[float, ...]] = {}
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        for name, rows in orders.items():
            (p,) = Sample(rows, Design(**design)).estimation.median("y").estimates
            got[(name, threads)] = (p.est, p.se, p.lci, p.uci)
    for name in orders:
        assert got[(name, "1")] == got[(name, "8")], name  # the same bytes on any number of threads
        # the same numbers up to the order in which the PSU totals are summed
        assert got[(name, "1")] == pytest.approx(got[("given", "1")], rel=1e-12, abs=0), name


def test_median_by_domain_is_refused_before_any_column_is_read():
    s = Sample(FRAME, Design(stratum="st", psu="psu", wgt="w"))
    for by in ("st", ["st", "psu"], "no such column"):
        with pytest.raises(NotImplementedError, match="whole sample only: call it without by="):
            s.estimation.median("no such column", by=by)
    # no domain columns: the whole sample
    assert s.estimation.median("y", by=[], drop_nulls=True).estimates[0].by is None


def test_median_of_a_categorical_column_and_design_effects():
    s = Sample(FRAME.with_columns(one=pl.lit("x"), two=pl.col("st")), Design(stratum="st", psu="psu", wgt="w"))
    (p,) = s.estimation.median("one", as_factor=True).estimates
    assert (p.est, p.se, p.y_level) == (1.0, 0.0, "x")
    with pytest.raises(ValueError, match="MEDIAN requires a single target variable"):
        s.estimation.median("two", as_factor=True)
    with pytest.warns(UserWarning, match="gives no design effect"):
        assert s.estimation.median("y", deff=True, drop_nulls=True).estimates[0].deff is None


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_limits_read_near_their_shares_are_those_of_every_row_sorted(seed):
    # the limits of a median of rows kept are read from the rows near each
    # share (whole ties together); the same reads as with every row sorted
    from orvan.core.enumerations import QuantileMethod
    from orvan.engine.estimation.taylor import _interpolated_limits, _rstyle_quantile_ci_from_p

    frame = _tied(5000, seed)
    y, w = frame["y"].to_numpy(), frame["w"].to_numpy()
    for se_b in (0.0, 1e-4, 0.003, 0.02, 0.3, 1.0):
        got = _interpolated_limits(y, w, se_b, 1.96, QuantileMethod.HIGHER)
        want = _rstyle_quantile_ci_from_p(y, w, 0.5, se_b, 1.96, QuantileMethod.HIGHER)
        assert got == pytest.approx(want, rel=1e-12)
    y = np.random.default_rng(seed).normal(size=5000)
    for se_b in (1e-4, 0.01, 0.2):
        assert _interpolated_limits(y, w, se_b, 2.0, QuantileMethod.HIGHER) == pytest.approx(
            _rstyle_quantile_ci_from_p(y, w, 0.5, se_b, 2.0, QuantileMethod.HIGHER), rel=1e-12
        )


def _holed(n: int, seed: int) -> pl.DataFrame:
    # ties across the rows left out (few values, weights of several sizes); every row of stratum 0 is null
    rng = np.random.default_rng(seed)
    st = rng.integers(0, 8, n)
    y = rng.choice([1.0, 2.0, 2.5, 3.0, 4.0, 6.0], n, p=[0.1, 0.2, 0.25, 0.25, 0.1, 0.1])
    y = np.where((st == 0) | (rng.random(n) < 0.3), np.nan, y)
    return pl.DataFrame(
        {"st": st, "psu": rng.integers(0, 6, n), "w": rng.choice([1.0, 2.5, 4.0], n), "y": y}
    ).with_columns(pl.col("y").fill_nan(None))


@pytest.mark.parametrize("n", [3000, 150_000])  # one sort; the bucketed read
def test_median_of_rows_kept_never_reads_the_rows_left_out(n):
    from orvan.core.enumerations import QuantileMethod

    frame = _holed(n, n)
    # the rows left out weigh otherwise: nothing read changes
    reweighed = frame.with_columns(w=pl.when(pl.col("y").is_null()).then(pl.col("w") * 7.5 + 1).otherwise(pl.col("w")))
    design = Design(stratum="st", psu="psu", wgt="w")
    kept_only = Sample(frame.drop_nulls("y"), design)
    for rule in QuantileMethod:
        got = [Sample(f, design).estimation.median("y", q_method=rule, drop_nulls=True) for f in (frame, reweighed)]
        (a,), (b,) = (e.estimates for e in got)
        assert (a.est, a.se, a.lci, a.uci) == (b.est, b.se, b.lci, b.uci), rule
        assert got[0].degrees_freedom == got[1].degrees_freedom == got[0].n_psus - 7
        # the median is that of a sample of the rows kept (its variance keeps stratum 0's units)
        assert a.est == kept_only.estimation.median("y", q_method=rule).estimates[0].est, rule


@pytest.mark.parametrize("n", [3000, 150_000])
def test_median_of_rows_kept_refuses_an_infinite_value_and_leaves_nan_out(n):
    frame = _holed(n, 1)
    design = Design(stratum="st", psu="psu", wgt="w")
    at = int(frame["y"].is_not_null().arg_true()[-1])  # a row kept

    def with_value(v: float) -> pl.DataFrame:
        return frame.with_columns(y=pl.Series([v if i == at else x for i, x in enumerate(frame["y"])]))

    for v in (np.inf, -np.inf):
        with pytest.raises(ValueError, match="value column 'y' holds infinite values"):
            Sample(with_value(v), design).estimation.median("y", drop_nulls=True)
    # an infinite weight at a row kept too (the same at a row left out is never read)
    left = int(frame["y"].is_null().arg_true()[0])
    for v in (np.inf, -np.inf):
        weighed = frame.with_columns(w=pl.Series([v if i == at else x for i, x in enumerate(frame["w"])]))
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "Negative weights")  # said of -inf when the sample is made
            sample = Sample(weighed, design)
        with pytest.raises(ValueError, match="weight column 'w' holds infinite values"):
            sample.estimation.median("y", drop_nulls=True)
    unread = frame.with_columns(w=pl.Series([np.inf if i == left else x for i, x in enumerate(frame["w"])]))
    (a,), (b,) = (Sample(f, design).estimation.median("y", drop_nulls=True).estimates for f in (frame, unread))
    assert (a.est, a.se, a.lci, a.uci) == (b.est, b.se, b.lci, b.uci)
    # a NaN is a missing value of the sample: its row is left out as a null's
    (a,), (b,) = (
        Sample(with_value(v), design).estimation.median("y", drop_nulls=True).estimates for v in (np.nan, None)
    )
    assert (a.est, a.se, a.lci, a.uci) == (b.est, b.se, b.lci, b.uci)
    with pytest.raises(ValueError, match="No rows to estimate from"):
        Sample(frame.with_columns(y=pl.lit(None, dtype=pl.Float64)), design).estimation.median("y", drop_nulls=True)
