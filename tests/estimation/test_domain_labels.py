"""Integer domain labels lo..hi read by the kernel as they stand.

A domain column of integers whose values fill their range is handed to the
kernel as it is, each row's domain being its label less the smallest one (no
column of codes is written). Everything else (gaps, negative labels, nulls,
several columns) is coded densely as before. Either way every estimate, SE,
covariance, label and order must be those of dense codes, on 1 and 8 threads.
"""

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample, _native
from orvan.engine.label_codes import domain_codes, domain_keys, group_codes, group_labels

# weights of both signs on purpose
pytestmark = pytest.mark.design_warnings

N = 140_000  # enough rows for the passes to be split among threads


def _labels(case: str, rng: np.random.Generator) -> tuple[pl.Series, int]:
    """A domain column of `case` and the offset its labels are read with (0: coded densely)."""
    d = rng.integers(0, 5, N)
    if case == "1..5":
        return pl.Series("d", d + 1, dtype=pl.Int32), 1
    if case == "starts late":  # labels 7..11: 7 only in the last rows, the first rows all 9
        v = np.where(d == 0, 8, d + 7)
        v[:1000] = 9
        v[-3:] = 7
        return pl.Series("d", v, dtype=pl.Int32), 7
    if case == "one label":
        return pl.Series("d", np.full(N, 42), dtype=pl.Int32), 42
    if case == "Int64 3..7":
        return pl.Series("d", d + 3, dtype=pl.Int64), 3
    if case == "UInt8 200..204":
        return pl.Series("d", d + 200, dtype=pl.UInt8), 200
    if case == "gaps":
        return pl.Series("d", np.array([2, 4, 5, 9, 30])[d], dtype=pl.Int32), 0
    if case == "negative":
        return pl.Series("d", d - 2, dtype=pl.Int32), 0
    if case == "nulls":
        return pl.Series("d", d + 1, dtype=pl.Int32).scatter([5, 70_000], None), 0
    raise AssertionError(case)


CASES = ["1..5", "starts late", "one label", "Int64 3..7", "UInt8 200..204", "gaps", "negative", "nulls"]


@pytest.mark.parametrize("case", CASES)
def test_labels_read_as_they_stand_give_the_dense_codes(case):
    s, lo = _labels(case, np.random.default_rng(1))
    keys, got_lo, labels = group_labels(s)
    codes, want_labels = group_codes(s)
    assert (got_lo, labels) == (lo, want_labels)
    assert keys.dtype == np.int32
    np.testing.assert_array_equal(keys.astype(np.int64) - lo, codes)
    if case in ("1..5", "starts late"):
        assert np.shares_memory(keys, s.to_numpy())  # the column itself, no copy
    frame = pl.DataFrame({"d": s, "e": s})
    keys, got_lo, tuples = domain_keys(frame, ["d"])
    assert (got_lo, tuples) == (lo, domain_codes(frame, ["d"])[1])
    # several columns: dense codes of the combinations
    keys, got_lo, tuples = domain_keys(frame, ["d", "e"])
    want, want_tuples = domain_codes(frame, ["d", "e"])
    assert got_lo == 0 and tuples == want_tuples
    np.testing.assert_array_equal(keys, want)


def _numbers(est) -> list[tuple]:
    return [(p.by_level, p.y_level, p.est, p.se) for p in est.estimates]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("case", ["1..5", "starts late", "UInt8 200..204", "gaps", "nulls"])
def test_estimates_equal_those_of_dense_codes(monkeypatch, case, threads):
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    rng = np.random.default_rng(7)
    s, _lo = _labels(case, rng)
    codes, labels = group_codes(s)
    frame = pl.DataFrame(
        {
            "st": rng.integers(0, 20, N),
            "psu": rng.integers(0, 10, N),
            "w": rng.uniform(-0.5, 3.0, N),
            "y": 1e9 + rng.normal(0.0, 1.0, N),
            "x": rng.uniform(-1.0, 3.0, N),
            "c": rng.integers(0, 3, N),
            "d": s,
            # labels 0..K-1: the codes themselves (a null where the labels hold one)
            "dense": pl.Series(codes, dtype=pl.Int32).set(s.is_null(), None),
        }
    )
    sample = Sample(frame, Design(stratum="st", psu="psu", wgt="w"))
    requests = {
        "mean": lambda by, **kw: sample.estimation.mean("y", by=by, **kw),
        "total": lambda by, **kw: sample.estimation.total("y", by=by, **kw),
        "ratio": lambda by, **kw: sample.estimation.ratio("y", "x", by=by, **kw),
        "prop": lambda by, **kw: sample.estimation.prop("c", by=by, **kw),
    }
    for name, request in requests.items():
        for kw in ({}, {"drop_nulls": True}):
            if case == "nulls" and not kw:
                # a missing domain label is refused, naming the column and its rows
                with pytest.raises(ValueError, match=rf"'d' \({int(s.null_count())} rows\)"):
                    request("d")
                continue
            got, want = request("d", **kw), request("dense", **kw)
            rows = _numbers(got)
            assert [r[0] for r in rows] == [(None if c is None else labels[c],) for (c,), *_ in _numbers(want)], name
            assert [r[1:] for r in rows] == [r[1:] for r in _numbers(want)], name
            np.testing.assert_array_equal(got.covariance, want.covariance)


@pytest.mark.parametrize("kind", ["mean", "total", "ratio", "share", "count"])
@pytest.mark.parametrize("units", [200, 60_000])  # 60 000 units x 5 domains: centres taken over all the rows
def test_kernel_gives_the_numbers_of_codes_for_labels_and_offset(monkeypatch, kind, units):
    rng = np.random.default_rng(units)
    n = 300_000
    unit = np.sort(rng.integers(0, units, n)).astype(np.int32)
    args = {
        "y": 1e9 + rng.normal(size=n),
        "x": rng.uniform(-1.0, 3.0, n),
        "unit": unit,
        "n_units": units,
        "unit_stratum": (np.arange(units) * 4 // units).astype(np.int32),  # units stratum by stratum
        "n_strata": 4,
        "n_domains": 5,
        "want_z": True,
        "want_srs": True,
    }
    if kind in ("share", "count"):
        args.update(cat=rng.integers(0, 3, n).astype(np.int32), n_cat=3)
        del args["y"]
    if kind != "ratio":
        del args["x"]
    w = rng.uniform(-0.5, 3.0, n)
    codes = rng.integers(0, 5, n).astype(np.int32)
    codes[:5000] = 2  # the other domains start late
    runs = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        for domain, lo in ((codes, 0), (codes + 1000, 1000)):
            r = _native.taylor_domain(kind, w, domain=domain, domain_lo=lo, **args)
            runs.append(
                [np.asarray(getattr(r, f)).tobytes() for f in ("est", "cov", "z", "wsum", "xsum", "count", "srs")]
            )
    assert all(run == runs[0] for run in runs[1:])


def test_kernel_reads_labels_less_their_offset():
    w = np.ones(6)
    y = np.arange(6, dtype=np.float64)
    labels = np.array([3, 4, 5, 3, 4, 5], dtype=np.int32)
    psu = np.arange(6, dtype=np.int32)
    kw = {"psu": psu, "n_psu": 6, "n_domains": 3}
    got = _native.taylor_domain("mean", w, y=y, domain=labels, domain_lo=3, **kw)
    want = _native.taylor_domain("mean", w, y=y, domain=labels - 3, **kw)
    np.testing.assert_array_equal(got.est, want.est)
    np.testing.assert_array_equal(got.cov, want.cov)
    with pytest.raises(ValueError, match=r"domain code 2 at row 1 is outside 3\.\.5"):
        _native.taylor_domain("mean", w, y=y, domain=np.array([3, 2, 5, 3, 4, 5], np.int32), domain_lo=3, **kw)
    with pytest.raises(ValueError, match=r"domain code 6 at row 2 is outside 3\.\.5"):
        _native.taylor_domain("mean", w, y=y, domain=np.array([3, 4, 6, 3, 4, 5], np.int32), domain_lo=3, **kw)
    with pytest.raises(ValueError, match="domain_lo must lie in"):
        _native.taylor_domain("mean", w, y=y, domain=labels, domain_lo=-1, **kw)
