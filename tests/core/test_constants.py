import pytest

from orvan.core import constants as c


def test_values():
    assert c.ORVAN_DEFAULT_PRINT_WIDTH == 120
    assert (c.ORVAN_ROW_INDEX, c.ORVAN_HIT, c.ORVAN_PROB, c.ORVAN_WEIGHT) == (
        "orvan_row_index",
        "orvan_number_of_hits",
        "orvan_prob_selection",
        "orvan_sample_weight",
    )
    assert c.ORVAN_HIT == c.ORVAN_NUMBER_OF_HITS and c.ORVAN_PROB == c.ORVAN_PROB_SELECTION
    assert c._INTERNAL_PREFIX == c.ORVAN_PRIV_PREFIX == "__orvan__"
    assert c._INTERNAL_CONCAT_SUFFIX == "_orvan_internal_cols_concatenated"
    assert set(c.__annotations__) == {
        "ORVAN_DEFAULT_PRINT_WIDTH",
        "_INTERNAL_PREFIX",
        "_INTERNAL_CONCAT_SUFFIX",
    }


@pytest.mark.parametrize(
    ("i", "suffix"), [(1, "001"), (12, "012"), (123, "123"), (1234, "1234"), (0, "000"), (-1, "-01"), (True, "001")]
)
def test_rep_col(i, suffix):
    assert c.rep_col(i) == "orvan_rep_wgt_" + suffix


@pytest.mark.parametrize(("i", "error"), [("1", ValueError), (1.5, ValueError), (None, TypeError)])
def test_rep_col_refuses_non_integers(i, error):
    with pytest.raises(error):
        c.rep_col(i)


def test_prefixes_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(c, "ORVAN_PREFIX", "x_")
    monkeypatch.setattr(c, "ORVAN_PRIV_PREFIX", "__p__")
    assert c.rep_col(2) == "x_rep_wgt_002"
    assert c.tmp_col("w") == "__p__tmp_w" and c.tmp_col(5) == "__p__tmp_5"
    assert c.ORVAN_ROW_INDEX == "orvan_row_index"


@pytest.mark.parametrize(
    ("cols", "expected"),
    [
        ([], "n"),
        (["n"], "n_1"),
        (["n", "n_1", "n_2"], "n_3"),
        (["n", "n_2"], "n_1"),
        (["n_1"], "n"),
        ({"n", "n_1"}, "n_2"),
        ({"n": 0}, "n_1"),
    ],
)
def test_ensure_new_col(cols, expected):
    assert c.ensure_new_col(cols, "n") == expected


def test_ensure_new_col_with_no_collection():
    with pytest.raises(TypeError):
        c.ensure_new_col(None, "n")
