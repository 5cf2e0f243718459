"""Standard errors and estimates at any scale of the weights and values: the
variance sums scale the scores by a power of two before they square them, so
a standard error that is a normal number comes out as one (c times the one
at scale 1), however far below or above the doubles' range its variance
lies; the sums an estimate is read from are formed again from weights,
values and x scaled by powers of two where they would leave the range, so a
mean, a ratio, a proportion and the group means of a t-test are right
wherever they are numbers themselves. A standard error or an estimate that
is itself beyond that range (a total above the largest number) is given
with a warning naming it."""

import math
import warnings

import numpy as np
import polars as pl
import pytest

import polars_orvan as ps
from orvan import Design, EstMethod, QuantileMethod, RepWeights, Sample, TableUnits, _native
from orvan.engine.estimation.taylor import _rule_code

_N = 600
_REPS = 6


def _frame() -> pl.DataFrame:
    rng = np.random.default_rng(51)
    w = rng.uniform(1.0, 3.0, _N)
    st = rng.integers(0, 5, _N)
    psu = rng.integers(0, 4, _N)
    cols = {
        "st": st,
        "psu": psu,
        "w": w,
        # values far from 0 beside their spread, as the centred scores must keep
        "y": 1e3 + rng.normal(0.0, 3.0, _N),
        "x": rng.uniform(1.0, 2.0, _N),
        "d": rng.integers(0, 3, _N),
        "cat": rng.integers(0, 3, _N),
        "cat2": rng.integers(0, 2, _N),
    }
    # jackknife replicates: each drops one group of rows
    group = np.arange(_N) % _REPS
    for r in range(_REPS):
        cols[f"rw{r + 1}"] = np.where(group == r, 0.0, w * _REPS / (_REPS - 1))
    return pl.DataFrame(cols)


_FRAME = _frame()
_REP_COLS = [f"rw{r + 1}" for r in range(_REPS)]


def _scaled(cols: list[str], c: float) -> pl.DataFrame:
    return _FRAME.with_columns([pl.col(name) * c for name in cols])


def _ses(kind: str, frame: pl.DataFrame) -> list[float]:
    if kind.startswith("replicate"):
        s = Sample(frame, Design(wgt="w", rep_wgts=RepWeights(EstMethod.JACKKNIFE, "rw", _REPS)))
        if kind == "replicate table cell":
            return [c.se for c in s.categorical.tabulate("cat", units=TableUnits.COUNT).estimates]
        return [e.se for e in s.estimation.total("y").estimates]
    no_psus = kind in ("total, no PSUs", "median, no PSUs")
    design = Design(stratum="st", wgt="w") if no_psus else Design(stratum="st", psu="psu", wgt="w")
    if kind == "median, many rows":  # enough rows for the road that sums the scores per unit
        frame = pl.concat([frame] * 60)
    s = Sample(frame, design)
    est = s.estimation
    if kind.startswith("median"):
        return [e.se for e in est.median("y").estimates]
    if kind in ("total", "total, no PSUs"):
        return [e.se for e in est.total("y").estimates]
    if kind == "total by domain":
        return [e.se for e in est.total("y", by="d").estimates]
    if kind == "ratio":
        return [e.se for e in est.ratio("y", "x", by="d").estimates]
    if kind == "mean":
        return [e.se for e in est.mean("y").estimates]
    if kind.startswith("t-test"):
        # the group means' standard errors and the test's t, which the scale leaves alone
        by = "d" if kind.endswith("by domain") else None
        tests = list(s.categorical.ttest("y", group="cat2", by=by))
        out = [g.se for t in tests for g in t.estimates]
        return out + [t.stats.equal_var.value for t in tests]
    assert kind == "table cell"
    return [c.se for c in s.categorical.tabulate("cat", units=TableUnits.COUNT).estimates]


# (what, columns scaled by c, the power of c the standard error follows)
_CASES = [
    ("total", ["w"], 1),
    ("total by domain", ["w"], 1),
    ("total, no PSUs", ["w"], 1),  # rows act as PSUs: the road of two sweeps
    ("table cell", ["w"], 1),
    ("replicate total", ["w", *_REP_COLS], 1),
    ("replicate table cell", ["w", *_REP_COLS], 1),
    ("ratio", ["y"], 1),  # values near 1e300 at the top of the scale
    ("total", ["y"], 1),
    ("t-test", ["y"], 1),
    ("t-test by domain", ["y"], 1),
    ("mean", ["w"], 0),
    ("ratio", ["w"], 0),
    # a median's standard error is in the units of y: free of the weights' scale
    ("median", ["w"], 0),
    ("median, no PSUs", ["w"], 0),
    ("median, many rows", ["w"], 0),
    ("median", ["y"], 1),
    ("median, many rows", ["y"], 1),
]
_SCALES = [1e-300, 1e-200, 2.0**-700, 1e-20, 1e20, 2.0**700, 1e200, 1e300]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize(("kind", "cols", "power"), _CASES)
def test_standard_errors_follow_the_scale_of_weights_and_values(monkeypatch, threads, kind, cols, power):
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    base = _ses(kind, _FRAME)
    assert all(math.isfinite(v) and v != 0 for v in base)
    for c in _SCALES:
        got = _ses(kind, _scaled(cols, c))
        want = [v * c**power for v in base]
        if kind.startswith("t-test"):  # the t values last: free of the scale
            half = len(base) * 2 // 3
            want = want[:half] + base[half:]
        # a median's limits are read from values near 1e3 a few tenths apart:
        # the rounding of y times c leaves them some 1e-13 of their digits
        rel = 1e-11 if kind.startswith("median") and cols == ["y"] else 1e-12
        assert got == pytest.approx(want, rel=rel), (kind, c)


def test_scale_one_and_threads_leave_the_bits_alone(monkeypatch):
    """Scaling is exact: the same frame gives the same bits on 1 and 8
    threads at an extreme scale, and the scaled road's standard error at a
    power-of-two scale is exactly that power times the one at scale 1."""
    frame = _scaled(["w"], 2.0**-900)
    got = {}
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        got[threads] = (_ses("total by domain", frame), _ses("total, no PSUs", frame))
    assert got["1"] == got["8"]
    monkeypatch.setenv("ORVAN_NUM_THREADS", "8")
    assert got["8"][0] == [v * 2.0**-900 for v in _ses("total by domain", _FRAME)]
    assert got["8"][1] == [v * 2.0**-900 for v in _ses("total, no PSUs", _FRAME)]


@pytest.mark.parametrize("kind", ["total", "total, no PSUs"])
def test_a_standard_error_beyond_the_doubles_range_warns(kind):
    # weights and values of 1e-160: the scores, the standard error and the total itself are subnormal
    frame = _scaled(["w", "y"], 1e-160)
    with (
        pytest.warns(UserWarning, match="Standard errors beyond the range of numbers: 1 standard error"),
        pytest.warns(UserWarning, match="Estimates beyond the range of numbers: 1 estimate.*total of 'y'"),
    ):
        s = Sample(frame, Design(stratum="st", psu=None if kind == "total, no PSUs" else "psu", wgt="w"))
        (e,) = s.estimation.total("y").estimates
    assert 0 <= e.se < np.finfo(np.float64).tiny
    assert 0 < e.est < np.finfo(np.float64).tiny
    assert s.warnings.list(code="SE_OUT_OF_RANGE") and s.warnings.list(code="ESTIMATE_OUT_OF_RANGE")


# (what, columns scaled, scale, standard errors beyond the range)
_LOST = [
    ("replicate total", ["w", "y", *_REP_COLS], 1e-160, 1),
    ("table cell", ["w"], 1e-320, 3),
    ("replicate table cell", ["w", *_REP_COLS], 1e-320, 3),
    ("t-test", ["y"], 1e-320, 2),
    ("t-test by domain", ["y"], 1e-320, 6),
    ("median", ["y"], 1e-321, 1),
]


@pytest.mark.parametrize(("kind", "cols", "c", "n"), _LOST)
def test_every_request_warns_of_standard_errors_beyond_the_range(kind, cols, c, n):
    frame = _scaled(cols, c)
    with warnings.catch_warnings():
        # a table's cells reach a subnormal standard error only through subnormal weights
        warnings.filterwarnings("ignore", message="Weights of subnormal size")
        # the estimates are subnormal too here: their own warning is held by the tests of estimates below
        warnings.filterwarnings("ignore", message="Estimates beyond the range of numbers")
        with pytest.warns(UserWarning, match=f"Standard errors beyond the range of numbers: {n} standard error"):
            ses = _ses(kind, frame)
    tiny = np.finfo(np.float64).tiny
    assert sum(0 < v < tiny for v in ses) == n


def _deffs(kind: str, frame: pl.DataFrame, by: str | None) -> list[float | None]:
    est = Sample(frame, Design(stratum="st", psu="psu", wgt="w")).estimation
    if kind == "ratio":
        return [e.deff for e in est.ratio("y", "x", by=by, deff=True).estimates]
    if kind == "prop":
        return [e.deff for e in est.prop("cat", by=by, deff=True).estimates]
    return [e.deff for e in getattr(est, kind)("y", by=by, deff=True).estimates]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("by", [None, "d"])
@pytest.mark.parametrize(
    ("kind", "col"),
    [("total", "w"), ("total", "y"), ("mean", "w"), ("mean", "y"), ("ratio", "w"), ("ratio", "x"), ("prop", "w")],
)
def test_design_effects_are_free_of_the_scale(monkeypatch, threads, by, kind, col):
    """A design effect is a ratio of two variances in the same units. The
    SRS comparator's sampling fraction reads n over the weights' total, so
    weights are compared from 1e20 up, where that fraction is below 1e-16."""
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    scales = [c for c in _SCALES if c >= 1e20] if col == "w" else _SCALES
    base = _deffs(kind, _scaled([col], 1e20 if col == "w" else 1.0), by)
    assert all(v is not None and math.isfinite(v) and v > 0 for v in base)
    for c in scales:
        assert _deffs(kind, _scaled([col], c), by) == pytest.approx(base, rel=1e-12), c


def _median(road: str, frame: pl.DataFrame, rule: QuantileMethod = QuantileMethod.HIGHER) -> tuple[float, ...]:
    designs = {
        "PSUs": Design(stratum="st", psu="psu", wgt="w"),
        "no PSUs": Design(stratum="st", wgt="w"),
        "jackknife": Design(wgt="w", rep_wgts=RepWeights(EstMethod.JACKKNIFE, "rw", _REPS)),
    }
    design = designs[road.removesuffix(", many rows")]
    if road.endswith("many rows"):  # enough rows for the bucketed distribution
        frame = pl.concat([frame] * 60)
    (e,) = Sample(frame, design).estimation.median("y", q_method=rule).estimates
    return e.est, e.se, e.lci, e.uci


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("road", ["PSUs", "no PSUs", "jackknife", "PSUs, many rows", "no PSUs, many rows"])
def test_a_median_its_standard_error_and_limits_are_free_of_the_weights_scale(monkeypatch, threads, road):
    """Weights whose total lies beyond the largest number (600 rows of weights
    near 1e306, 36,000 rows near 1e305) or far below 1 give the median of
    the weights as given: to the bit at powers of two, within the rounding of
    the weights times c otherwise."""
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    cols = ["w", *_REP_COLS]
    base = _median(road, _FRAME)
    assert all(math.isfinite(v) for v in base) and base[1] > 0
    for c in [1e-300, 2.0**-1000, 1e300, 1e305, 1e306, 2.0**1020]:
        got = _median(road, _scaled(cols, c))
        if math.frexp(c)[0] == 0.5:
            assert got == base, (road, c)
        else:
            assert got == pytest.approx(base, rel=1e-13), (road, c)


@pytest.mark.parametrize("n", [600, 40_000])  # every row sorted; the bucketed distribution
def test_a_weighted_quantile_is_free_of_the_weights_scale(n):
    rng = np.random.default_rng(8)
    y, w = rng.normal(size=n), rng.uniform(1.0, 3.0, n)
    for p, rule in [(0.3, QuantileMethod.HIGHER), (0.5, QuantileMethod.LINEAR)]:
        base = _native.weighted_quantile(y, w, p, _rule_code(rule))
        for k in (-1000, 1015):
            assert _native.weighted_quantile(y, w * 2.0**k, p, _rule_code(rule)) == base, (p, k)


def test_a_median_near_the_largest_number_is_a_number_and_so_is_its_standard_error():
    # the two values about the median near the largest number: their midpoint
    frame = _FRAME.with_columns(pl.col("y") * 2.0**1014)
    est, se, lci, uci = _median("PSUs", frame, QuantileMethod.MIDDLE)
    base = _median("PSUs", _FRAME, QuantileMethod.MIDDLE)
    assert (est, se, lci, uci) == tuple(v * 2.0**1014 for v in base)
    # values of both signs near the largest number, one PSU per row: the
    # interval's ends lie further apart than the largest number
    y = np.concatenate([-1.7e308 + np.arange(20) * 1e292, [0.0], 1.7e308 - np.arange(20) * 1e292])
    wide = pl.DataFrame({"y": y, "w": np.linspace(1.0, 2.0, 41), "psu": np.arange(41)})
    (e,) = Sample(wide, Design(psu="psu", wgt="w")).estimation.median("y").estimates
    assert e.lci < -1e308 and e.uci > 1e308 and 1e307 < e.se < np.finfo(np.float64).max


# ---------------------------------------------------------------- estimates

_DESIGNS = {
    "PSUs": Design(stratum="st", psu="psu", wgt="w"),  # the one-pass road
    "no PSUs": Design(stratum="st", wgt="w"),  # the road of two passes
    "jackknife": Design(wgt="w", rep_wgts=RepWeights(EstMethod.JACKKNIFE, "rw", _REPS)),
}


def _sample(design: str, scales: dict[str, int]) -> Sample:
    """The sample of ``design`` over the frame with columns scaled by 2^k (the
    replicate weights with the weights): powers of two, so that the estimates
    must be those at scale 1 times a power of two, to the bit."""
    cols = dict(scales)
    if "w" in cols:
        cols |= {c: cols["w"] for c in _REP_COLS}
    frame = _FRAME.with_columns([pl.col(c) * 2.0**k for c, k in cols.items()])
    return Sample(frame, _DESIGNS[design])


def _numbers(kind: str, s: Sample) -> list[tuple[float, float]]:
    e = s.estimation
    if kind == "mean":
        rows = e.mean("y", by="d").estimates
    elif kind == "ratio":
        rows = e.ratio("y", "x", by="d").estimates
    elif kind == "prop":
        rows = e.prop("cat", by="d").estimates
    elif kind == "t-test":
        rows = [m for t in s.categorical.ttest("y", group="cat2", by="d") for m in t.estimates]
    else:
        assert kind == "table"
        rows = s.categorical.tabulate("cat", "cat2").estimates
    return [(r.est, r.se) for r in rows]


# (request, columns scaled by 2^k, k, the power of 2^k the estimates follow)
_ESTIMATE_CASES = [
    ("mean", {"w": 1010}, 0),  # sum w y near 2^1030, beyond the largest number
    ("ratio", {"w": 1010}, 0),
    ("prop", {"w": 1016}, 0),  # sum of the weights beyond the largest number
    ("t-test", {"w": 1010}, 0),
    ("table", {"w": 1016}, 0),
    ("mean", {"y": 1012}, 1),
    ("ratio", {"y": 1012}, 1),
    ("t-test", {"y": 1012}, 1),
    # every product w y below the smallest number, the sum of the weights not
    ("mean", {"w": -600, "y": -600}, 1),
    ("t-test", {"w": -600, "y": -600}, 1),
    ("ratio", {"w": -560, "x": -560}, -1),
]


@pytest.mark.parametrize("design", list(_DESIGNS))
@pytest.mark.parametrize(("kind", "scales", "power"), _ESTIMATE_CASES)
def test_estimates_follow_a_power_of_two_to_the_bit_beyond_the_range_of_their_sums(design, kind, scales, power):
    k = scales.get("y", 0) * power if power >= 0 else scales["x"] * power
    base = _numbers(kind, _sample(design, {}))
    got = _numbers(kind, _sample(design, scales))
    assert [e for e, _ in got] == [e * 2.0**k for e, _ in base]
    assert [s for _, s in got] == pytest.approx([s * 2.0**k for _, s in base], rel=1e-13)


def _totals(design: str, scales: dict[str, int]) -> tuple[Sample, list[tuple[float, float]]]:
    s = _sample(design, scales)
    return s, [(r.est, r.se) for r in s.estimation.total("y", by="d").estimates]


@pytest.mark.parametrize("design", list(_DESIGNS))
def test_a_total_beyond_the_range_is_infinite_with_a_warning_naming_it_its_standard_error_right(design):
    base = _totals(design, {})[1]
    with pytest.warns(
        UserWarning, match=r"Estimates beyond the range of numbers: 3 estimate\(s\).*total of 'y' in d=0"
    ):
        s, got = _totals(design, {"w": 1007})
    assert all(math.isinf(e) for e, _ in got)
    assert [se for _, se in got] == pytest.approx([se * 2.0**1007 for _, se in base], rel=1e-13)
    (record,) = s.warnings.list(code="ESTIMATE_OUT_OF_RANGE")
    assert record.extra["estimates"] == ["total of 'y' in d=0", "total of 'y' in d=1", "total of 'y' in d=2"]
    # below the smallest number: given as 0 or with lost digits, warned the same
    # (their standard errors too, where they are not 0)
    with warnings.catch_warnings(), pytest.warns(UserWarning, match="Estimates beyond the range of numbers"):
        warnings.filterwarnings("ignore", message="Standard errors beyond the range of numbers")
        _, tiny = _totals(design, {"w": -1000, "y": -100})
    assert all(0 <= e < np.finfo(np.float64).tiny for e, _ in tiny)


def test_the_plug_in_and_a_table_warn_of_totals_beyond_the_range_by_name():
    frame = _FRAME.with_columns([pl.col(c) * 2.0**1007 for c in ["w", *_REP_COLS]])
    with (
        pytest.warns(UserWarning, match=r"1 estimate\(s\).*: total of 'y'\. Rescale"),
        pytest.warns(UserWarning, match="Variances beyond the range of numbers"),
    ):
        out = ps.taylor_total(frame, value_col="y", weight_col="w", strata_col="st", psu_col="psu")
    assert math.isinf(out["est"][0]) and math.isfinite(out["se"][0])
    with (
        pytest.warns(UserWarning, match=r"3 estimate\(s\).*: total of 'y' in d=0, total of 'y' in d=1"),
        pytest.warns(UserWarning, match="Variances beyond the range of numbers"),
    ):
        ps.replicate_total(
            frame, value_col="y", weight_col="w", rep_weight_cols=_REP_COLS, method="Jackknife", by_col="d"
        )
    s = Sample(_FRAME.with_columns(pl.col("w") * 2.0**1016), _DESIGNS["PSUs"])
    with pytest.warns(UserWarning, match="3 estimate.*cell of 'cat'='0'"):
        cells = s.categorical.tabulate("cat", units=TableUnits.COUNT).estimates
    assert all(math.isinf(c.est) and math.isfinite(c.se) for c in cells)


def _plug_in(request: str, frame: pl.DataFrame) -> pl.DataFrame:
    by = "d" if request.endswith("by domain") else None
    if request.startswith("replicate"):
        kind = request.split()[1]
        fn = {"mean": ps.replicate_mean, "total": ps.replicate_total}[kind]
        return fn(frame, value_col="y", weight_col="w", rep_weight_cols=_REP_COLS, method="Jackknife", by_col=by)
    design = {"weight_col": "w", "strata_col": "st", "psu_col": "psu", "by_col": by}
    if request.startswith("taylor ratio"):
        return ps.taylor_ratio(frame, numerator_col="y", denominator_col="x", **design)
    return ps.taylor_mean(frame, value_col="y", **design)


# (plug-in request, columns scaled, c, the estimates named): variances beyond
# the range of numbers whose standard errors are normal numbers
_VARIANCES_LOST = [
    ("taylor mean by domain", ["y"], 1e200, "mean of 'y' in d=0, mean of 'y' in d=1, mean of 'y' in d=2"),
    ("taylor ratio", ["y"], 1e-200, "ratio of 'y' to 'x'"),
    ("replicate total", ["w", *_REP_COLS], 2.0**600, "total of 'y'"),
    ("replicate mean by domain", ["y"], 1e-170, "mean of 'y' in d=0, mean of 'y' in d=1, mean of 'y' in d=2"),
]


@pytest.mark.parametrize(("request_", "cols", "c", "names"), _VARIANCES_LOST)
def test_the_plug_in_names_the_estimates_whose_variance_lies_beyond_the_range(request_, cols, c, names):
    base = _plug_in(request_, _FRAME)
    with pytest.warns(UserWarning, match="Variances beyond the range of numbers") as caught:
        got = _plug_in(request_, _scaled(cols, c))
    (message,) = [str(w.message) for w in caught]
    assert f'in the "var" column ("se" holds their standard errors): {names}. Rescale' in message
    assert got["se"].to_list() == pytest.approx([v * c for v in base["se"]], rel=1e-12)
    assert all(v == (math.inf if c > 1 else 0.0) for v in got["var"])  # the column keeps its meaning: se squared


def test_every_reader_of_a_covariance_takes_a_negative_variance_as_0_and_keeps_nan():
    from orvan.engine.categorical.tabulation import _cells
    from orvan.engine.estimation import scaled_sums
    from orvan.engine.estimation.taylor_request import LazyCov, estimate_numbers
    from orvan.engine.estimation.variance import Variance

    var = np.array([-1e-30, np.nan, 4.0])
    cov = np.diag(var)
    readers = {
        "Taylor": LazyCov(cov.copy(), None).se(),
        "Taylor, scaled": LazyCov(cov.copy(), None, np.array([600, 0, -600])).se() / [2.0**600, 1, 2.0**-600],
        "replicate": scaled_sums.standard_errors(var, None),
        "variance step": Variance(cov, 1, "Taylor").se(),
        "row": np.array([estimate_numbers(1.0, v, 2.0, logit=False)[0] for v in var]),
        "table cell": np.array([c.se for c in _cells("count", np.ones(3), cov.copy(), 2.0, [("a", "")] * 3)]),
    }
    for name, se in readers.items():
        np.testing.assert_array_equal(se, [0.0, np.nan, 2.0], err_msg=name)
    assert scaled_sums.difference_se(np.array([[1.0, 1.0], [1.0, 1.0 - 1e-15]]), 0, 1) == 0.0


# ---------------------------------------------------------------- whole covariances

# the domains' values scaled apart: beyond the safe range above and below, and left alone
_DOMAIN_EXPONENTS = np.array([240, 0, -240])


@pytest.mark.parametrize("design", list(_DESIGNS))
@pytest.mark.parametrize("kind", ["total", "mean"])
def test_the_whole_covariance_of_domains_at_different_scales_follows_their_scales(design, kind):
    """Entry (a, b) of the covariance of domains whose values sit at 2^k[a]
    and 2^k[b] is the one at scale 1 times 2^(k[a] + k[b]), off the diagonal
    too: every entry is a normal number here, and the matrix stays symmetric."""

    def covariance(frame: pl.DataFrame) -> np.ndarray:
        est = getattr(Sample(frame, _DESIGNS[design]).estimation, kind)("y", by="d")
        assert [r.by_level for r in est.estimates] == [(0,), (1,), (2,)]
        return np.asarray(est.covariance)

    base = covariance(_FRAME)
    assert np.all(np.abs(base[~np.eye(3, dtype=bool)]) > 0)  # domains that share units and replicates
    k = _DOMAIN_EXPONENTS
    got = covariance(_FRAME.with_columns(pl.col("y") * 2.0 ** pl.col("d").replace_strict(dict(enumerate(k)))))
    want = np.ldexp(base, (k[:, None] + k[None, :]).astype(np.int32))
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)
    np.testing.assert_allclose(got, got.T, rtol=1e-13, atol=0)


@pytest.mark.parametrize(
    ("top", "k"),
    [
        (0.0, 0),
        (np.nan, 0),
        (np.inf, 0),
        (-(2.0**300), 0),  # a magnitude is never negative
        (2.0**200 * 1.99, 0),
        (2.0**201, 201),
        (2.0**-200, 0),
        (2.0**-200 * 0.99, -201),
        (5e-324, -1022),
        (1.7e308, 1022),
    ],
)
def test_the_column_exponent_is_the_cores_rule(top, k):
    from orvan.engine.estimation import scaled_sums

    assert _native.column_exponents(np.array([top])).tolist() == [k]
    assert scaled_sums.scale_exponents(np.array([[top, top]])).tolist() == [[k, k]]
