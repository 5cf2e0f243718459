import numpy as np
import polars as pl

from orvan.utils.wrangling import _get_single_psu_strata, _remove_nans


def test_remove_nans():
    df = pl.DataFrame({"a": [1.0, float("nan"), None, 4.0], "b": [float("nan"), 1.0, 2.0, None]})
    out = _remove_nans(df, ["a", None])
    assert out["a"].to_list() == [1.0, 4.0]
    assert out["b"].to_list() == [None, None]  # NaN elsewhere turned into null, rows kept
    assert _remove_nans(df, "a").height == 2  # a single name is one column
    assert df["a"].is_nan().sum() == 1  # input unchanged


def test_single_psu_strata_counts_distinct_psus():
    df = pl.DataFrame(
        {
            "st": [1, 1, 2, 3, 3, 4, 4],
            "psu": [10, 11, 20, 30, 30, 40, None],
        }
    )
    got = _get_single_psu_strata(df, "st", "psu")
    # stratum 2 has one PSU; stratum 3 has one PSU on two rows; stratum 4 one PSU plus a null
    assert sorted(got.tolist()) == [2, 3, 4]


def test_single_psu_strata_none():
    df = pl.DataFrame({"st": [1, 1], "psu": [1, 2]})
    got = _get_single_psu_strata(df, "st", "psu")
    assert isinstance(got, np.ndarray) and got.shape == (0,)
    assert _get_single_psu_strata(df.clear(), "st", "psu").shape == (0,)
