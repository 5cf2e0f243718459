"""A domain column may carry the name of a result column of the estimation plug-in."""

import numpy as np
import polars as pl
import pytest

import polars_orvan as ps
from orvan import Design, EstMethod, RepWeights, Sample

rng = np.random.default_rng(9)
N = 30
D = pl.DataFrame(
    {
        "w": rng.uniform(1, 2, N),
        "y": rng.normal(size=N),
        "g": rng.choice(["a", "b"], N),
        "dom": rng.choice(["primary", "secondary"], N),
        "num": rng.choice([1, 2], N),
        **{f"r{i}": rng.uniform(1, 2, N) for i in range(1, 5)},
    }
)
REP = Design(wgt="w", rep_wgts=RepWeights(EstMethod.JACKKNIFE, "r", 4))
TAY = Design(wgt="w")
NAMES = ["level", "est", "se", "var", "df", "deff"]


def _rows(est):
    return [(r.by, r.by_level, r.y_level, r.est, r.se, r.lci, r.uci, r.deff) for r in est.estimates]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("road", ["taylor", "replicate"])
@pytest.mark.parametrize("source", ["dom", "num"])
@pytest.mark.parametrize("second", [False, True], ids=["one", "two"])
@pytest.mark.parametrize("request_", ["mean", "prop"])
def test_domain_named_like_a_result_column(name, road, source, second, request_):
    taylor = road == "taylor"
    design = TAY if taylor else REP
    renamed = Sample(D.with_columns(pl.col(source).alias(name)), design)
    plain = Sample(D, design)
    extra = {"deff": True} if taylor else {}

    def run(sample, dom):
        other = "g" if request_ == "mean" else "dom" if source == "num" else "num"
        by = [dom, other] if second else dom
        if request_ == "mean":
            return sample.estimation.mean("y", by=by, **extra)
        return sample.estimation.prop("g", by=by, **extra)

    got, want = run(renamed, name), run(plain, source)
    expected = [(tuple(name if c == source else c for c in by), *rest) for by, *rest in _rows(want)]
    assert _rows(got) == expected
    # the labels are the domain column's values
    assert {r.by_level[0] for r in got.estimates} == set(D[source].unique().to_list())


def test_hand_labels_on_the_replicate_road():
    s = Sample(D.rename({"dom": "level", "num": "se"}), REP)
    props = s.estimation.prop("g", by="level").estimates
    assert [r.by_level for r in props] == [("primary",), ("primary",), ("secondary",), ("secondary",)]
    assert [r.y_level for r in props] == ["a", "b", "a", "b"]
    assert [r.by_level for r in s.estimation.mean("y", by="se").estimates] == [(1,), (2,)]
    two = s.estimation.mean("y", by=["se", "g"]).estimates
    assert [r.by_level for r in two] == [(1, "a"), (1, "b"), (2, "a"), (2, "b")]
    assert {r.by for r in two} == {("se", "g")}


@pytest.mark.parametrize(
    "call",
    [
        lambda f: ps.taylor_prop(f, value_col="g", weight_col="w", by_col="level"),
        lambda f: ps.taylor_mean(f, value_col="y", weight_col="w", by_col=["g", "se"]),
        lambda f: ps.taylor_mean(f, value_col="y", weight_col="w", by_col="deff", deff=True),
        lambda f: ps.replicate_mean(
            f, value_col="y", weight_col="w", rep_weight_cols=["r1", "r2"], method="jackknife", by_col="df"
        ),
    ],
)
def test_plugin_refuses_a_domain_named_like_its_result_columns(call):
    frame = D.with_columns(
        pl.col("dom").alias("level"), pl.col("num").alias("se"), pl.col("num").alias("deff"), pl.col("num").alias("df")
    )
    with pytest.raises(ValueError, match="name of a result column"):
        call(frame)


def test_plugin_keeps_names_that_do_not_clash():
    frame = D.with_columns(pl.col("dom").alias("level"))
    out = ps.taylor_mean(frame, value_col="y", weight_col="w", by_col="level")
    assert out.columns[:2] == ["level", "est"] and out["level"].to_list() == ["primary", "secondary"]
