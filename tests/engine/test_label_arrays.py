"""Labels coded by the one label coding: label arrays in ascending label order,
the same for the t-tests' design labels as for the Taylor engine's, and a
table's integer variable in the category order of its column."""

import numpy as np
import polars as pl
import pytest

from orvan.core.types import CODE_DTYPE
from orvan.engine import label_codes
from orvan.engine.categorical.ttesting import _codes as ttest_codes
from orvan.engine.label_codes import array_codes, group_codes, integer_levels

CASES = {
    "floats with NaN and both zeros": np.array([1.5, -0.0, np.nan, 0.0, 2.0, -3.0, np.inf, np.nan]),
    "booleans": np.array([True, False, True]),
    "texts": np.array(["a", "01", "1", " a", "b", "a"]),
    "small integers": np.array([3, -5, 3, 0, 7]),
    "wide integers": np.array([-(2**40), 2**40, 5, -(2**40)]),
    "unsigned 64-bit": np.array([2**63 + 5, 3, 2**63 + 5], dtype=np.uint64),
}


@pytest.mark.parametrize("values", CASES.values(), ids=CASES.keys())
def test_label_arrays_code_in_ascending_order(values):
    codes, labels = array_codes(values)
    want_labels, want_codes = np.unique(values, return_inverse=True)
    np.testing.assert_array_equal(codes, want_codes.reshape(-1))
    np.testing.assert_array_equal(labels, want_labels)
    assert codes.dtype == CODE_DTYPE and labels.dtype == values.dtype
    # the t-tests read the same coding
    t_codes, t_labels = ttest_codes(values)
    np.testing.assert_array_equal(t_codes, codes)
    np.testing.assert_array_equal(t_labels, labels)


ROW_CASES = {
    "integer rows": np.array([[2, 1], [1, 9], [2, 1], [1, 3], [-4, 0]]),
    "float rows with NaN": np.array([[1.5, np.nan], [0.5, 2.0], [1.5, np.nan], [0.5, -1.0]]),
    "text rows": np.array([["b", "x"], ["a", "y"], ["b", "x"], ["a", "x"], ["ab", ""]]),
}


@pytest.mark.parametrize("rows", ROW_CASES.values(), ids=ROW_CASES.keys())
def test_the_rows_of_a_label_table_are_one_label_each_in_ascending_order(rows):
    codes, labels = ttest_codes(rows)
    want_labels, want_codes = np.unique(rows, axis=0, return_inverse=True)
    np.testing.assert_array_equal(codes, want_codes.reshape(-1))
    assert codes.dtype == CODE_DTYPE
    # each label a tuple of its row's values, as the domains of several columns are named
    assert len(labels) == len(want_labels)
    for got, want in zip(labels.tolist(), want_labels.tolist()):
        assert isinstance(got, tuple)
        np.testing.assert_array_equal(np.array(got, dtype=rows.dtype), np.array(want, dtype=rows.dtype))


def test_a_zero_label_is_written_without_sign_whatever_row_comes_first():
    for values in ([-0.0, 0.0, 1.0], [0.0, -0.0, 1.0], [-0.0, 1.0]):
        _, labels = ttest_codes(np.array(values))
        assert not np.signbit(labels).any()


def test_object_labels_are_coded_as_their_texts():
    codes, labels = ttest_codes(np.array(["b", 1, "a", 1], dtype=object))
    assert labels.tolist() == ["1", "a", "b"] and codes.tolist() == [2, 0, 1, 0]


INTEGER_COLUMNS = {
    "small range": pl.Series([3, -5, 3, 0, 7]),
    "with nulls": pl.Series([4, None, -1, 4, None], dtype=pl.Int16),
    "wide range": pl.Series([-(2**62), 2**61, 5, -(2**62)]),
    "unsigned beyond int64": pl.Series([2**63 + 5, 3, 2**63 + 5, None], dtype=pl.UInt64),
}


@pytest.mark.parametrize("column", INTEGER_COLUMNS.values(), ids=INTEGER_COLUMNS.keys())
def test_table_integer_levels_are_the_category_order_of_the_column(column):
    codes, levels = integer_levels(column)
    want_codes, want_levels = group_codes(column, ordered=True)
    np.testing.assert_array_equal(codes, want_codes)
    assert levels == want_levels and codes.dtype == np.int32


CODERS = {
    "level keys, a lookup table": lambda: label_codes.codes_from_keys(np.array([7, 3, 7, 5]), np.array([7, 5, 3])),
    "level keys, a sorted search": lambda: label_codes.codes_from_keys(
        np.array([2**40, 3, 2**40]), np.array([3, 2**40])
    ),
    "code pairs": lambda: label_codes.pair_codes(np.array([1, 0, 1], CODE_DTYPE), np.array([2, 0, 2], CODE_DTYPE), 3)[
        0
    ],
    "no code pairs": lambda: label_codes.pair_codes(np.zeros(0, CODE_DTYPE), np.zeros(0, CODE_DTYPE), 3)[0],
    "float column": lambda: label_codes.group_codes(pl.Series([2.5, None, 1.0, 2.5]))[0],
    "category keys of texts": lambda: label_codes._category_keys(np.array(["b", "a", "b"]), 1, False)[0],
    "category keys of mixed objects": lambda: label_codes._category_keys(
        np.array(["b", 1, "b", None], dtype=object), 1, False
    )[0],
}


@pytest.mark.parametrize("coder", CODERS.values(), ids=CODERS.keys())
def test_label_coders_hand_back_the_core_code_type(coder):
    # every per-row code array the coders build is the core's code type, not a
    # wider array narrowed later
    assert coder().dtype == CODE_DTYPE
