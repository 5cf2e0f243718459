"""The median on a replicate-weight design: its Woodruff standard error and
limits read the replicates, against R's ``svyquantile`` on replicate designs."""

import json
import math
import warnings
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, EstMethod, RepWeights, Sample

REF = Path(__file__).resolve().parents[1] / "reference"
R = json.loads((REF / "replicate_median_reference.json").read_text())

_METHODS = {"jk1": EstMethod.JACKKNIFE, "bootstrap": EstMethod.BOOTSTRAP}


def _clusters(with_psu: bool = False) -> Sample:
    """20 clusters of 10 rows, one jackknife replicate leaving out each cluster."""
    rows = [{"c": c, "y": float(10 * c + j)} for c in range(20) for j in range(10)]
    d = pl.DataFrame(rows).with_columns(pl.lit(1.0).alias("w"))
    d = d.with_columns([pl.when(pl.col("c") == r).then(0.0).otherwise(20 / 19).alias(f"rw{r + 1}") for r in range(20)])
    rep = RepWeights(method=EstMethod.JACKKNIFE, prefix="rw", n_reps=20, df=19)
    return Sample(d, Design(wgt="w", psu="c" if with_psu else None, rep_wgts=rep))


def _apiclus1(name: str) -> Sample:
    ref = R["apiclus1"][name]
    data = pl.read_csv(REF / "replicate_median_data.csv")
    n = sum(1 for c in data.columns if c.startswith(ref["prefix"]))
    rep = RepWeights(_METHODS[name], prefix=ref["prefix"], n_reps=n, df=ref["df"], rep_coefs=ref["coefs"])
    return Sample(data, Design(wgt="w", rep_wgts=rep))


# R reads the limits at values of the sample (qrule "math"), the median's limits
# here interpolate between the rows: they differ by at most the step between
# the values about each limit, and the standard errors by that step over 2 t.
@pytest.mark.parametrize(
    ("case", "make", "ref", "se_rel", "limit_step"),
    [
        ("apiclus1 JK1", lambda: _apiclus1("jk1"), R["apiclus1"]["jk1"], 0.01, 4.0),
        ("apiclus1 bootstrap", lambda: _apiclus1("bootstrap"), R["apiclus1"]["bootstrap"], 0.01, 2.0),
        ("20 clusters", _clusters, R["clusters"]["rep_mean"], 0.03, 1.0),
    ],
)
def test_the_median_reads_the_replicates_as_r_does(case, make, ref, se_rel, limit_step):
    s = make()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        est = s.estimation.median("y")
    (e,) = est.estimates
    # the estimate is the "higher" rule's, R's "math" rule gives the value below where half is reached exactly
    assert e.est == ref["est"] or (case == "20 clusters" and e.est == ref["est"] + 1)
    assert e.se == pytest.approx(ref["se"], rel=se_rel), case
    assert abs(e.lci - ref["lci"]) <= limit_step and abs(e.uci - ref["uci"]) <= limit_step, (case, e.lci, e.uci)
    assert est.degrees_freedom == ref["df"]
    assert est.method == s.design.rep_wgts.method


def test_the_method_decides_the_road_and_taylor_on_rows_says_so():
    s = _clusters()
    taylor_rows = Sample(s.data, Design(wgt="w")).estimation.median("y")
    with pytest.warns(UserWarning, match="names no PSUs, so the Taylor variance takes every row as its own unit"):
        asked = s.estimation.median("y", method=EstMethod.TAYLOR)
    assert asked.estimates == taylor_rows.estimates and asked.method == EstMethod.TAYLOR
    # the 20-cluster frame: rows as units understate the spread about threefold
    assert asked.estimates[0].se < 8 and s.estimation.median("y").estimates[0].se > 20

    # PSUs named as well: the method decides, as for the mean; Taylor reads the clusters, without a word
    both = _clusters(with_psu=True)
    clustered = Sample(both.data, Design(wgt="w", psu="c")).estimation.median("y")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        taylor = both.estimation.median("y", method=EstMethod.TAYLOR)
        replicate = both.estimation.median("y")
    assert taylor.estimates == clustered.estimates and taylor.degrees_freedom == 19
    assert replicate.method == EstMethod.JACKKNIFE
    assert replicate.estimates == s.estimation.median("y").estimates


def _bootstrap(reps: int = 30, seed: int = 4) -> Sample:
    rng = np.random.default_rng(seed)
    n = 120
    frame = pl.DataFrame({"y": rng.gamma(2.0, 10.0, n).round(1), "w": rng.uniform(1.0, 3.0, n)})
    frame = frame.with_columns(
        [pl.Series(f"b{r + 1}", frame["w"].to_numpy() * rng.poisson(1.0, n)) for r in range(reps)]
    ).with_columns(pl.Series("y_na", [None if i % 9 == 0 else v for i, v in enumerate(frame["y"].to_list())]))
    return Sample(frame, Design(wgt="w", rep_wgts=RepWeights(EstMethod.BOOTSTRAP, prefix="b", n_reps=reps)))


def test_the_replicate_rule_reaches_the_median():
    s = _bootstrap()
    ns = s.estimation
    centred = ns.median("y").estimates[0]
    mse = ns.median("y", rep_center="estimate").estimates[0]
    # deviations from the full-sample share are never smaller than from the replicates' mean
    assert mse.se > centred.se and mse.uci - mse.lci > centred.uci - centred.lci and mse.est == centred.est
    # coefficients given per replicate replace the method's own (1/R here)
    doubled = RepWeights(EstMethod.BOOTSTRAP, prefix="b", n_reps=30, rep_coefs=[2.0 / 30] * 30)
    wider = Sample(s.data, Design(wgt="w", rep_wgts=doubled)).estimation.median("y").estimates[0]
    assert wider.uci - wider.lci > centred.uci - centred.lci and wider.se >= centred.se


def test_rows_without_a_value_are_left_out_of_every_replicate():
    s = _bootstrap()
    kept = s.data.filter(pl.col("y_na").is_not_null())
    dropped = s.estimation.median("y_na", drop_nulls=True)
    assert dropped.estimates == Sample(kept, s.design).estimation.median("y_na").estimates
    with pytest.raises(ValueError, match="drop_nulls=True"):
        s.estimation.median("y_na")


def test_a_replicate_without_weight_gives_no_standard_error_and_says_so():
    s = _clusters()
    # a replicate that weighs none of the rows: no share, no variance
    frame = s.data.with_columns(pl.lit(0.0).alias("rw7"))
    empty = Sample(frame, s.design)
    with pytest.warns(UserWarning, match=r"no replicate variance: in replicate\(s\) rw7 .*median of 'y'"):
        (e,) = empty.estimation.median("y").estimates
    assert e.est == 100.0 and all(math.isnan(v) for v in (e.se, e.lci, e.uci))
    assert [w.code for w in empty.warnings] == ["ESTIMATE_UNDEFINED"]


def test_a_factor_of_one_category_has_a_median_of_one_without_variance():
    s = _clusters()
    frame = s.data.with_columns(pl.lit("a").alias("k"))
    est = Sample(frame, s.design).estimation.median("k", as_factor=True)
    (e,) = est.estimates
    assert (e.est, e.se) == (1.0, 0.0) and est.method == EstMethod.JACKKNIFE and est.degrees_freedom == 19
