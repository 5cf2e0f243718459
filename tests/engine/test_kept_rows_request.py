"""A request over the rows kept reads the same whether its codes hold one
entry per row kept or one per row of the design."""

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.engine.estimation.taylor_request import run_taylor, taylor_request
from orvan.errors import DimensionError

DESIGNS = {
    "weights": Design(wgt="w"),
    "strata": Design(stratum="st", wgt="w"),
    "clustered": Design(stratum="st", psu="psu", wgt="w"),
}


@pytest.fixture(scope="module")
def rows():
    rng = np.random.default_rng(7)
    n = 3_000
    frame = pl.DataFrame(
        {
            "st": rng.integers(0, 6, n),
            "psu": rng.integers(0, 5, n),
            "w": rng.gamma(2.0, 50.0, n),
            "y": rng.normal(40.0, 9.0, n),
            "x": rng.uniform(1.0, 3.0, n),
        }
    )
    # the first stretch of rows keeps nearly all, the rest about 70 %
    keep = rng.random(n) > np.where(np.arange(n) < 1024, 0.03, 0.3)
    keep[rng.integers(0, n, 40)] = False
    cat = rng.integers(0, 4, n).astype(np.int32)
    dom = rng.integers(0, 3, n).astype(np.int32)
    # what the rows left out hold is never read
    cat[~keep] = 99
    dom[~keep] = -5
    return frame, keep, cat, dom


def _masks(frame, keep):
    """The rows kept at random, and with a whole PSU and a whole stratum left out."""
    st, psu = frame["st"].to_numpy(), frame["psu"].to_numpy()
    return {"random": keep, "whole units": keep & ~((st == 1) & (psu == 2)) & (st != 4)}


def _same(a, b):
    for name in ("est", "var", "wsum", "xsum", "srs"):
        x, y = getattr(a, name), getattr(b, name)
        np.testing.assert_array_equal(np.asarray(x), np.asarray(y), err_msg=name)
    assert a.df == b.df


@pytest.mark.parametrize("design", list(DESIGNS))
@pytest.mark.parametrize("kind", ["mean", "total", "ratio", "prop", "count"])
@pytest.mark.parametrize("by", [False, True])
@pytest.mark.parametrize("mask", ["random", "whole units"])
def test_every_form_of_the_rows_kept_gives_the_same_bits(rows, design, kind, by, mask):
    """Arrays one entry per row (the kernel reading the mask), codes of the
    rows kept alone, and every array of the rows kept alone (spread over the
    design, the rows left out in a domain of their own, before the kernel is
    called): the same numbers in every bit."""
    frame, keep, cat, dom = rows
    keep = _masks(frame, keep)[mask]
    s = Sample(frame, DESIGNS[design])
    td = s.estimation._taylor_design()
    w = frame["w"].to_numpy()
    values = {"y": frame["y"].to_numpy()} if kind not in ("prop", "count") else {}
    if kind == "ratio":
        values["x"] = frame["x"].to_numpy()
    cats = {"n_cat": 4} if kind in ("prop", "count") else {}
    doms = {"n_domains": 3} if by else {}
    compact_codes = {
        **({"cat": cat[keep]} if cats else {}),
        **cats,
        **({"domain": dom[keep]} if by else {}),
        **doms,
    }
    per_row = taylor_request(
        kind,
        w,
        td,
        kept=keep,
        floats_per_row=True,
        codes_per_row=True,
        **values,
        **({"cat": cat} if cats else {}),
        **cats,
        **({"domain": dom} if by else {}),
        **doms,
    )
    codes_kept = taylor_request(kind, w, td, kept=keep, floats_per_row=True, **values, **compact_codes)
    all_kept = taylor_request(kind, w[keep], td, kept=keep, **{k: v[keep] for k, v in values.items()}, **compact_codes)
    assert all_kept.kept is not None and all_kept.domain is not None and all_kept.domain.shape == (len(w),)
    ref = run_taylor(all_kept, deff=True)
    _same(run_taylor(per_row, deff=True), ref)
    _same(run_taylor(codes_kept, deff=True), ref)


def test_codes_per_row_must_cover_the_design(rows):
    frame, keep, _, dom = rows
    s = Sample(frame, DESIGNS["strata"])
    w = frame["w"].to_numpy()
    with pytest.raises(ValueError, match="one code per row of the design"):
        taylor_request(
            "mean",
            w,
            s.estimation._taylor_design(),
            y=frame["y"].to_numpy(),
            kept=keep,
            floats_per_row=True,
            codes_per_row=True,
            domain=dom[keep],
            n_domains=3,
        )


@pytest.mark.parametrize("design", list(DESIGNS))
@pytest.mark.parametrize("kind", ["mean", "total", "ratio", "prop", "count"])
@pytest.mark.parametrize("by", [False, True])
@pytest.mark.parametrize("mask", ["random", "whole units"])
def test_rows_left_out_read_as_rows_outside_every_domain(rows, design, kind, by, mask):
    """The rows kept give the domains of a request whose rows left out weigh
    0 in a domain of their own (the estimates in every bit; the variances to
    the last digit, their covariance's product summing in its own order),
    whatever the rows left out hold (NaN in the weights and values)."""
    frame, keep, cat, dom = rows
    keep = _masks(frame, keep)[mask]
    s = Sample(frame, DESIGNS[design])
    td = s.estimation._taylor_design()
    w = frame["w"].to_numpy()
    g = 3 if by else 1
    values = {}
    if kind not in ("prop", "count"):
        values["y"] = frame["y"].to_numpy()
    if kind == "ratio":
        values["x"] = frame["x"].to_numpy()
    holes = {k: np.where(keep, v, np.nan) for k, v in values.items()}
    cats = {"cat": cat, "n_cat": 4} if kind in ("prop", "count") else {}
    kept = run_taylor(
        taylor_request(
            kind,
            np.where(keep, w, np.nan),
            td,
            kept=keep,
            floats_per_row=True,
            codes_per_row=True,
            **holes,
            **cats,
            **({"domain": dom, "n_domains": 3} if by else {}),
        )
    )
    zeroed = {k: np.where(keep, v, 0.0) for k, v in values.items()}
    if cats:
        zeroed["cat"] = np.where(keep, cat, 0).astype(np.int32)
        zeroed["n_cat"] = 4
    outside = np.where(keep, dom if by else 0, g).astype(np.int32)
    ref = run_taylor(taylor_request(kind, np.where(keep, w, 0.0), td, domain=outside, n_domains=g + 1, **zeroed))
    k = len(kept.est) // g
    np.testing.assert_array_equal(kept.est, ref.est[: g * k])
    np.testing.assert_allclose(kept.var, ref.var[: g * k], rtol=1e-14, atol=0)
    np.testing.assert_array_equal(kept.wsum, ref.wsum[:g])
    assert kept.df == ref.df


def _clustered_request(frame, keep, dom, **extra):
    s = Sample(frame, DESIGNS["clustered"])
    return taylor_request(
        "mean",
        frame["w"].to_numpy(),
        s.estimation._taylor_design(),
        y=frame["y"].to_numpy(),
        kept=keep,
        floats_per_row=True,
        codes_per_row=True,
        domain=dom,
        n_domains=3,
        **extra,
    )


def test_the_mask_as_bytes_or_bools_and_its_length(rows):
    frame, keep, _, dom = rows
    a = run_taylor(_clustered_request(frame, keep, dom))
    b = run_taylor(_clustered_request(frame, keep.astype(np.uint8), dom))
    _same(a, b)
    with pytest.raises(ValueError, match="does not match the rows"):
        _clustered_request(frame, keep[:-1], dom)


def test_a_bad_code_is_named_among_the_rows_kept(rows):
    """Codes of the rows left out are never read; one out of range in a row
    kept is refused, named with its row."""
    frame, keep, _, dom = rows
    bad = dom.copy()
    i = int(np.flatnonzero(keep)[5])
    bad[i] = 3
    with pytest.raises(ValueError, match=f"domain code 3 at row {i} "):
        run_taylor(_clustered_request(frame, keep, bad))


def test_rows_that_all_weigh_nothing_are_refused(rows):
    frame, keep, _, _ = rows
    w = np.where(keep, 0.0, 5.0)  # the rows left out weigh, the rows kept do not
    s = Sample(frame, DESIGNS["clustered"])
    req = taylor_request(
        "mean",
        w,
        s.estimation._taylor_design(),
        y=frame["y"].to_numpy(),
        kept=keep,
        floats_per_row=True,
        codes_per_row=True,
    )
    with pytest.raises(DimensionError) as err:
        run_taylor(req)
    assert err.value.code == "ZERO_WEIGHT"


@pytest.mark.parametrize("design", list(DESIGNS))
@pytest.mark.parametrize("kind", ["mean", "ratio", "prop"])
def test_one_and_two_threads_give_the_same_bits(monkeypatch, design, kind):
    """Enough rows for the kernel's passes to split over threads (fixed blocks
    of rows, added in order)."""
    rng = np.random.default_rng(3)
    n = 150_000
    frame = pl.DataFrame(
        {
            "st": rng.integers(0, 8, n),
            "psu": rng.integers(0, 12, n),
            "w": rng.gamma(2.0, 50.0, n),
            "y": rng.normal(40.0, 9.0, n),
            "x": rng.uniform(1.0, 3.0, n),
        }
    )
    keep = rng.random(n) > 0.1
    s = Sample(frame, DESIGNS[design])
    values = {"y": np.where(keep, frame["y"].to_numpy(), np.nan)} if kind != "prop" else {}
    if kind == "ratio":
        values["x"] = frame["x"].to_numpy()
    cats = {"cat": rng.integers(0, 5, n).astype(np.int32), "n_cat": 5} if kind == "prop" else {}

    def run():
        return run_taylor(
            taylor_request(
                kind,
                frame["w"].to_numpy(),
                s.estimation._taylor_design(),
                kept=keep,
                floats_per_row=True,
                codes_per_row=True,
                domain=dom4,
                n_domains=4,
                **values,
                **cats,
            ),
            deff=True,
        )

    dom4 = (np.arange(n) % 4).astype(np.int32)
    monkeypatch.setenv("ORVAN_NUM_THREADS", "1")
    one = run()
    monkeypatch.setenv("ORVAN_NUM_THREADS", "2")
    _same(one, run())


def test_domain_labels_read_less_their_lowest(rows):
    """Labels lo..lo+G-1 of the rows kept, alone or one per row, read as the codes 0..G-1."""
    frame, keep, _, dom = rows
    s = Sample(frame, DESIGNS["clustered"])
    td, w, y = s.estimation._taylor_design(), frame["w"].to_numpy(), frame["y"].to_numpy()
    ref = run_taylor(_clustered_request(frame, keep, dom), deff=True)
    for labels, per_row in ((dom[keep] + 10, False), (np.where(keep, dom + 10, -7).astype(np.int32), True)):
        req = taylor_request(
            "mean",
            w,
            td,
            y=y,
            kept=keep,
            floats_per_row=True,
            codes_per_row=per_row,
            domain=labels,
            n_domains=3,
            domain_lo=10,
        )
        _same(run_taylor(req, deff=True), ref)
