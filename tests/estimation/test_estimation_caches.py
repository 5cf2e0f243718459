"""Design codes are built once per sample, whichever namespace object asks."""

import warnings

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample, _native
from orvan.core.enumerations import PopParam, QuantileMethod
from orvan.engine.estimation import taylor as taylor_engine


@pytest.fixture
def sample():
    rng = np.random.default_rng(7)
    n = 400
    df = pl.DataFrame(
        {
            "y": rng.normal(10, 2, n),
            "w": rng.uniform(1, 3, n),
            "st": rng.integers(0, 4, n),
            "psu": rng.integers(0, 5, n),
            "d": rng.integers(0, 3, n),
        }
    )
    return Sample(df, Design(stratum="st", psu="psu", wgt="w"))


def test_namespaces_of_one_sample_share_the_design_codes(sample):
    first = sample.estimation._get_factorized_design()
    assert sample.estimation._get_factorized_design() is first


def test_a_copy_of_a_sample_builds_its_own_codes(sample):
    before = sample.estimation.mean("y", by="d")
    first = sample.estimation._get_factorized_design()
    copy = sample._replace_data(sample._data.with_columns(pl.col("w") * 2 + pl.col("y")))
    assert copy.estimation._get_factorized_design() is not first
    assert sample.estimation._get_factorized_design() is first  # the source keeps its own
    moved = copy.estimation.mean("y", by="d")
    assert [p.est for p in moved.estimates] != [p.est for p in before.estimates]
    assert [p.est for p in sample.estimation.mean("y", by="d").estimates] == [p.est for p in before.estimates]


def test_dropped_rows_code_the_design_afresh(sample):
    # with rows dropped the cached codes no longer match the frame's rows
    df = sample._data.with_columns(pl.when(pl.col("d") == 1).then(None).otherwise(pl.col("y")).alias("y"))
    s2 = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    got = s2.estimation.mean("y", by="st", drop_nulls=True)
    kept = df.filter(pl.col("y").is_not_null())
    want = Sample(kept, Design(stratum="st", psu="psu", wgt="w")).estimation.mean("y", by="st")
    np.testing.assert_allclose([p.est for p in got.estimates], [p.est for p in want.estimates], rtol=1e-12)
    np.testing.assert_allclose([p.se for p in got.estimates], [p.se for p in want.estimates], rtol=1e-12)


def test_covariance_formed_only_when_read():
    import numpy as np
    import polars as pl

    from orvan import Design, Sample

    rng = np.random.default_rng(3)
    n = 4000
    df = pl.DataFrame(
        {
            "st": rng.integers(0, 4, n),
            "p": rng.integers(0, 30, n),
            "w": rng.uniform(1, 2, n),
            "c": rng.integers(0, 3, n),
            "d": rng.integers(0, 40, n),
        }
    )
    est = Sample(df, Design(stratum="st", psu="p", wgt="w")).estimation.prop("c", by="d")
    assert not isinstance(est._covariance, np.ndarray)  # the variances came without it
    cov = est.covariance
    assert isinstance(cov, np.ndarray) and cov.shape == (120, 120) and est.covariance is cov
    np.testing.assert_allclose(np.sqrt(np.diag(cov)), [p.se for p in est.estimates], rtol=1e-10)


def test_domain_codes_follow_new_data():
    import polars as pl

    from orvan import Design, Sample

    df = pl.DataFrame({"st": [1, 1, 2, 2], "p": [1, 2, 3, 4], "w": [1.0] * 4, "y": [1.0, 2, 3, 4], "d": [0, 0, 1, 1]})
    s = Sample(df, Design(stratum="st", psu="p", wgt="w"))
    first = [p.est for p in s.estimation.mean("y", by="d").estimates]
    assert first == [1.5, 3.5]
    s.set_data(s.data.with_columns(pl.Series("d", [0, 1, 0, 1])))
    assert [p.est for p in s.estimation.mean("y", by="d").estimates] == [2.0, 3.0]


def test_design_counts_from_the_index_match_the_kernel():
    import numpy as np
    import polars as pl

    from orvan import Design, Sample, _native

    rng = np.random.default_rng(2)
    n = 3000
    df = pl.DataFrame(
        {"st": rng.integers(0, 30, n), "p": rng.integers(0, 7, n), "w": np.ones(n), "y": rng.normal(0, 1, n)}
    )
    s = Sample(df, Design(stratum="st", psu="p", wgt="w"))
    fact = s.estimation._get_factorized_design()
    (st, st_levels), (psu, psu_levels) = fact["stratum"], fact["psu"]
    want = _native.design_df(n, stratum=st, n_strata=len(st_levels), psu=psu, n_psu=len(psu_levels))
    assert (fact["df"], fact["n_strata"], fact["n_psus"]) == tuple(int(v) for v in want)


def test_units_from_the_index_equal_the_coded_units():
    import numpy as np
    import polars as pl

    from orvan import Design, Sample
    from orvan.engine.estimation.taylor import _design_units

    rng = np.random.default_rng(6)
    n = 2000
    df = pl.DataFrame(
        {
            "st": rng.integers(0, 25, n),
            "p": rng.integers(0, 9, n),
            "w": np.ones(n),
            "t": rng.choice(["b", "a", "10", "9"], n),
        }
    )
    for design in (
        Design(stratum="st", psu="p", wgt="w"),
        Design(psu="p", wgt="w"),
        Design(stratum="t", psu="p", wgt="w"),
    ):
        fact = Sample(df, design).estimation._get_factorized_design()
        (st, st_lv), (psu, psu_lv) = fact["stratum"], fact["psu"]
        want = _design_units(st, len(st_lv or ()), psu, len(psu_lv))
        assert fact["unit"][0].tolist() == want[0].tolist() and fact["unit"][1].tolist() == want[1].tolist()


def test_a_sample_that_answered_pickles_and_makes_its_row_codes_on_read():
    import pickle

    import numpy as np
    import polars as pl

    from orvan import Design, Sample

    rng = np.random.default_rng(3)
    n = 1500
    df = pl.DataFrame(
        {"t": rng.choice(["b", "a", "c"], n), "p": rng.integers(0, 5, n), "w": np.ones(n), "y": rng.normal(0, 1, n)}
    )
    s = Sample(df, Design(stratum="t", psu="p", wgt="w"))
    first = s.estimation.mean("y").estimates
    fact = s.estimation._get_factorized_design()
    assert "stratum" not in fact  # not made by the Taylor request
    back = pickle.loads(pickle.dumps(s))
    assert back.estimation.mean("y").estimates == first
    (st, st_levels), (psu, _) = fact["stratum"], fact["psu"]
    assert st_levels == ["a", "b", "c"] and st.dtype == np.int32 and psu.dtype == np.int32
    assert np.array_equal(np.asarray(st_levels)[st], df["t"].to_numpy())


@pytest.mark.parametrize("n", [400, 40_000])  # sorted in full; read by buckets
@pytest.mark.parametrize(
    "design",
    [
        dict(stratum="st", psu="psu", wgt="w"),
        dict(stratum="st_text", psu="psu", wgt="w"),  # strata renumbered into label order
        dict(stratum="st", psu="psu", wgt="w", pop_size="N"),
        dict(psu="psu", wgt="w"),
        dict(stratum="st", wgt="w"),  # rows act as PSUs
    ],
    ids=["codes", "text-strata", "fpc", "no-strata", "no-psu"],
)
def test_median_on_the_design_index_gives_the_numbers_of_the_engine_on_labels(monkeypatch, n, design):
    rng = np.random.default_rng(3)
    st = rng.integers(0, 12, n)
    df = pl.DataFrame(
        {
            "y": np.round(rng.normal(10, 2, n), 1),  # ties
            "w": rng.uniform(1, 3, n),
            "st": st,
            "st_text": pl.Series([f"s{v}" for v in st]),
            "psu": rng.integers(0, 5, n),
            "N": 10.0 * n,
        }
    )
    s = Sample(df, Design(**design))
    seen = []
    real = _native.median_taylor

    def spy(*args, **kwargs):
        seen.append(sorted(kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(_native, "median_taylor", spy)
    got = s.estimation.median("y")
    assert ("unit" in seen[0]) == ("psu" in design) and "psu" not in seen[0]
    # the engine's entry point on the label columns (the design coded from them)
    labels = {k: df[design[k]].to_numpy() for k in ("stratum", "psu") if k in design}
    fpc = 1
    if "pop_size" in design:
        per = df.group_by(design["stratum"]).agg(pl.col("psu").n_unique().alias("m"))
        fpc = {row[design["stratum"]]: 1 - row["m"] / (10.0 * n) for row in per.iter_rows(named=True)}
    (want,), _ = taylor_engine._estimate_taylor(
        param=PopParam.MEDIAN,
        y=df["y"].to_numpy(),
        y_name="y",
        wgt=df["w"].to_numpy(),
        fpc=fpc,
        q_method=QuantileMethod.HIGHER,
        **labels,
    )
    p = got.estimates[0]
    assert (p.est, p.se, p.lci, p.uci) == pytest.approx((want.est, want.se, want.lci, want.uci), rel=1e-12)
    assert got.degrees_freedom == taylor_engine._labelled_decision(wgt=df["w"].to_numpy(), **labels).counted.count


@pytest.mark.parametrize("column", ["y", "w"])
def test_median_on_the_design_index_refuses_infinite_values(sample, column):
    data = sample._data.with_columns(
        pl.when(pl.int_range(pl.len()) == 7).then(float("inf")).otherwise(pl.col(column)).alias(column)
    )
    bad = Sample(
        data.drop([c for c in data.columns if c.startswith("orvan_")]), Design(stratum="st", psu="psu", wgt="w")
    )
    with pytest.raises(
        ValueError, match=f"{'value' if column == 'y' else 'weight'} column '{column}' holds infinite values"
    ):
        bad.estimation.median("y")


def test_median_on_the_design_index_of_huge_values_warns_of_nothing(sample):
    """Values whose sum overflows are scanned for infinities, without a NumPy warning."""
    data = sample._data.with_columns(pl.col("y") * 1e305)
    big = Sample(
        data.drop([c for c in data.columns if c.startswith("orvan_")]), Design(stratum="st", psu="psu", wgt="w")
    )
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.isfinite(big.estimation.median("y").estimates[0].est)
