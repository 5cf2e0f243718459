"""The provisional centres of the one-pass Taylor kernel (means, totals, ratios).

The pass accumulates values less a centre taken from rows spread evenly over
the sample. On survey data of any layout that centre is good enough for one
pass; a centre that proves poor beside the spread of the PSU score totals is
replaced by the estimate and the pass repeated, which keeps the numbers exact.
The kernel reports its sweeps over the rows (`passes`).
"""

from fractions import Fraction

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample, _native

# Rows the centres of a request by domain are taken from: all of a sample up
# to RUNS x RUN_ROWS rows, else RUN_ROWS rows from row floor(k n / RUNS) on,
# for k < RUNS.
RUNS, RUN_ROWS = 256, 16
SAMPLED = RUNS * RUN_ROWS


def _survey_frame(n: int, seed: int = 5) -> pl.DataFrame:
    # 200 strata x 20 PSUs, weights of mean 274 and spread 166 (a gamma law),
    # y about 24 +- 4, a 0/1 indicator z and 10 domains
    rng = np.random.default_rng(seed)
    shape = (274 / 166) ** 2
    return pl.DataFrame(
        {
            "st": rng.integers(0, 200, n, dtype=np.int32),
            "psu": rng.integers(0, 20, n, dtype=np.int32),
            "w": rng.gamma(shape, 274 / shape, n),
            "y": rng.normal(24.0, 4.0, n),
            "x": rng.uniform(10.0, 30.0, n),
            "z": (rng.uniform(0.0, 1.0, n) < 0.4).astype(np.int32),
            "dom": rng.integers(0, 10, n, dtype=np.int32),
        }
    )


@pytest.fixture
def kernel_passes(monkeypatch):
    """The passes of every call the requests make to the fused kernel."""
    seen: list[int] = []
    kernel = _native.taylor_domain

    def counted(*args, **kwargs):
        res = kernel(*args, **kwargs)
        seen.append(res.passes)
        return res

    monkeypatch.setattr(_native, "taylor_domain", counted)
    return seen


REQUESTS = {
    "ratio to a 0/1 indicator": lambda s: s.estimation.ratio("y", "z"),
    "ratio to a 0/1 indicator by 10 domains": lambda s: s.estimation.ratio("y", "z", by="dom"),
    "mean by 10 domains": lambda s: s.estimation.mean("y", by="dom"),
    "mean": lambda s: s.estimation.mean("y"),
    "total by 10 domains": lambda s: s.estimation.total("y", by="dom"),
    "ratio": lambda s: s.estimation.ratio("y", "x"),
    "t-test of two groups": lambda s: s.categorical.ttest("y", group="z"),
}


@pytest.mark.parametrize("order", ["given", "by domain", "by stratum and PSU", "by y", "by weight"])
def test_survey_requests_run_one_pass_in_any_row_order(kernel_passes, order):
    # 400 000 rows: the centres come from 4096 of them. A ratio to a 0/1
    # indicator takes its rows with x = 0 into its centre, and each of 10
    # domains finds its own centre among the rows spread through the file,
    # whatever they are sorted by.
    df = _survey_frame(400_000)
    sort = {"by domain": ["dom"], "by stratum and PSU": ["st", "psu"], "by y": ["y"], "by weight": ["w"]}
    if order in sort:
        df = df.sort(sort[order])
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    for name, request in REQUESTS.items():
        kernel_passes.clear()
        request(s)
        assert kernel_passes == [1], name


def _units(n: int, n_strata: int = 10, per_stratum: int = 8):
    # rows in order of their unit, units numbered stratum by stratum
    n_units = n_strata * per_stratum
    unit = (np.arange(n) * n_units // n).astype(np.int32)
    return unit, n_units, (np.arange(n_units) // per_stratum).astype(np.int32), n_strata


def _exact(kind, y, w, x, dom, g, unit, unit_stratum):
    """Estimate and variance of domain g in exact arithmetic."""
    rows = np.flatnonzero(dom == g)
    fy = [Fraction(v) for v in y[rows]]
    fw = [Fraction(v) for v in w[rows]]
    fx = [Fraction(v) for v in x[rows]] if kind == "ratio" else [Fraction(1)] * rows.size
    den = sum(a * b for a, b in zip(fw, fx, strict=True))
    est = sum(a * b for a, b in zip(fw, fy, strict=True)) / den
    tot = [Fraction(0)] * unit_stratum.size
    for i, a, b, c in zip(rows, fw, fy, fx, strict=True):
        tot[unit[i]] += a * (b - est * c) / den
    var = Fraction(0)
    for h in np.unique(unit_stratum):
        t = [tot[u] for u in np.flatnonzero(unit_stratum == h)]
        m = len(t)
        mean = sum(t) / m
        var += Fraction(m, m - 1) * sum((v - mean) ** 2 for v in t)
    return float(est), float(var)


def _poor_centre_case(kind: str, n: int):
    """Domain 1 lies in rows that the sampled rows miss: its centre falls back to
    that of all the sampled rows, far from its estimate beside its spread. Means:
    its values 1e12 plus a spread of about 1, the others about 10. Ratios: its
    y = x / 2 plus a spread of about 1/4, the others' y = 1e4 x plus a spread of
    1e3 (y close to a large multiple of x would lose digits in any form)."""
    rng = np.random.default_rng(4)
    sampled = np.zeros(n, dtype=bool)
    sampled[(np.arange(RUNS) * n // RUNS)[:, None] + np.arange(RUN_ROWS)] = True
    dom = np.zeros(n, dtype=np.int32)
    late = np.arange(n) >= n // 2
    dom[late & ~sampled & (np.arange(n) % 5 != 0)] = 1
    w = rng.uniform(1.0, 3.0, n)
    x = rng.uniform(1.0, 2.0, n)
    far = dom == 1
    if kind == "mean":
        y = 10.0 + rng.normal(0.0, 1.0, n)
        y[far] = 1e12 + rng.uniform(0.0, 1.0, far.sum())
    else:
        y = 1e4 * x + rng.normal(0.0, 1e3, n)
        y[far] = 0.5 * x[far] + rng.uniform(0.0, 1.0, far.sum())
    return y, w, x, dom


def _kernel(kind, y, w, x, dom, unit, n_units, unit_stratum, n_strata):
    kw = dict(domain=dom, n_domains=2, unit=unit, n_units=n_units, unit_stratum=unit_stratum, n_strata=n_strata)
    if kind == "ratio":
        kw["x"] = x
    res = _native.taylor_domain(kind, w, y=y, want_z=True, **kw)
    var = np.diag(res.cov + res.z.T @ res.z)
    return res.est[:, 0], var, res.passes


@pytest.mark.parametrize("kind", ["mean", "ratio"])
def test_a_poor_centre_is_taken_again_and_the_numbers_stay_exact(kind):
    n = 20_000
    y, w, x, dom = _poor_centre_case(kind, n)
    unit, n_units, unit_stratum, n_strata = _units(n)
    want = [_exact(kind, y, w, x, dom, g, unit, unit_stratum) for g in (0, 1)]
    rng = np.random.default_rng(0)
    for order, idx in (
        ("given", np.arange(n)),
        ("reversed", np.arange(n)[::-1]),
        ("shuffled", rng.permutation(n)),
    ):
        est, var, passes = _kernel(kind, y[idx], w[idx], x[idx], dom[idx], unit[idx], n_units, unit_stratum, n_strata)
        if order == "given":
            assert passes == 2
        for g, (e, v) in enumerate(want):
            assert est[g] == pytest.approx(e, rel=1e-13, abs=0.0), (order, g)
            assert var[g] == pytest.approx(v, rel=2e-13, abs=0.0), (order, g)


@pytest.mark.parametrize("kind", ["mean", "ratio"])
def test_a_second_pass_gives_the_same_bits_on_any_number_of_threads(monkeypatch, kind):
    n = 300_000  # several blocks of rows, on several threads
    y, w, x, dom = _poor_centre_case(kind, n)
    design = _units(n, n_strata=20, per_stratum=10)
    runs = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        est, var, passes = _kernel(kind, y, w, x, dom, *design)
        assert passes == 2
        runs.append((est.tobytes(), var.tobytes()))
    assert runs[0] == runs[1]


def _two_row_stratum_frame(far: float, n: int = 8192) -> pl.DataFrame:
    # stratum 1: two rows of value `far` in a stretch that the sampled runs
    # miss (rows 100 and 101), f = 3/4, so f m / (m - 1) = 3/2; stratum 0:
    # the other rows, about 0 +- 1, f = 1/4 (m / (m - 1) about 1)
    rng = np.random.default_rng(1)
    y = rng.normal(0.0, 1.0, n)
    st = np.zeros(n, np.int64)
    st[[100, 101]] = 1
    y[[100, 101]] = far
    pop = np.where(st == 1, 8, (n - 2) * 4 // 3)
    return pl.DataFrame({"st": st, "y": y, "w": np.ones(n), "pop": pop})


@pytest.mark.parametrize(("far", "passes"), [(190.0, [1]), (235.0, [2])])
def test_a_centre_is_judged_with_each_stratums_own_factor(kernel_passes, far, passes):
    # Without PSUs a cell enters the variance times f m / (m - 1) of its
    # stratum, and its centre is judged with that weight. The two rows'
    # centre is that of all the sampled rows, about 0: their offsets,
    # 2 far^2 weighed 3/2, are poor beside 64 times the M2 of the other rows
    # (about 8190) weighed 1/4 from far = 209 on. A weight taken otherwise
    # (f alone, m / (m - 1) alone, or none on either side) moves that bound
    # past one of the two values.
    s = Sample(_two_row_stratum_frame(far), Design(stratum="st", wgt="w", pop_size="pop"))
    s.estimation.mean("y")
    assert kernel_passes == passes
