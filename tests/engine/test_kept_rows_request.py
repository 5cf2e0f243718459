"""A request over the rows kept reads the same whether its codes hold one
entry per row kept or one per row of the design."""

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.engine.estimation.taylor_request import run_taylor, taylor_request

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
    keep = rng.random(n) > 0.3
    keep[rng.integers(0, n, 40)] = False
    cat = rng.integers(0, 4, n).astype(np.int32)
    dom = rng.integers(0, 3, n).astype(np.int32)
    # what the rows left out hold is never read
    cat[~keep] = 99
    dom[~keep] = -5
    return frame, keep, cat, dom


def _same(a, b):
    for name in ("est", "var", "wsum", "xsum"):
        x, y = getattr(a, name), getattr(b, name)
        np.testing.assert_array_equal(np.asarray(x), np.asarray(y), err_msg=name)
    assert a.df == b.df


@pytest.mark.parametrize("design", list(DESIGNS))
@pytest.mark.parametrize("kind", ["mean", "total", "ratio", "prop", "count"])
@pytest.mark.parametrize("by", [False, True])
def test_codes_per_row_read_as_codes_of_the_rows_kept(rows, design, kind, by):
    frame, keep, cat, dom = rows
    s = Sample(frame, DESIGNS[design])
    td = s.estimation._taylor_design()
    w = frame["w"].to_numpy()
    values = {"y": frame["y"].to_numpy()} if kind not in ("prop", "count") else {}
    if kind == "ratio":
        values["x"] = frame["x"].to_numpy()
    cats = {"n_cat": 4} if kind in ("prop", "count") else {}
    doms = {"n_domains": 3} if by else {}
    compact = taylor_request(
        kind,
        w,
        td,
        kept=keep,
        floats_per_row=True,
        **values,
        **({"cat": cat[keep]} if cats else {}),
        **cats,
        **({"domain": dom[keep]} if by else {}),
        **doms,
    )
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
    _same(run_taylor(per_row, deff=True), run_taylor(compact, deff=True))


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
def test_rows_left_out_read_as_rows_outside_every_domain(rows, design, kind, by):
    """The rows kept give the domains of a request whose rows left out weigh
    0 in a domain of their own (the estimates in every bit; the variances to
    the last digit, their covariance's product summing in its own order)."""
    frame, keep, cat, dom = rows
    s = Sample(frame, DESIGNS[design])
    td = s.estimation._taylor_design()
    w = frame["w"].to_numpy()
    g = 3 if by else 1
    values = {}
    if kind not in ("prop", "count"):
        values["y"] = frame["y"].to_numpy()
    if kind == "ratio":
        values["x"] = frame["x"].to_numpy()
    cats = {"cat": cat, "n_cat": 4} if kind in ("prop", "count") else {}
    kept = run_taylor(
        taylor_request(
            kind,
            w,
            td,
            kept=keep,
            floats_per_row=True,
            codes_per_row=True,
            **values,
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
