"""Categorical data analysis: design-based tables and t-tests."""

from orvan.categorical.base import Categorical
from orvan.categorical.table import CellEst, Table, TableStats
from orvan.categorical.ttest import (
    ComparisonProb,
    TTestOneGroup,
    TTestResults,
    TTestTwoGroups,
    TwoVarianceStats,
)

__all__ = [
    "Categorical",
    "Table",
    "CellEst",
    "TableStats",
    "TTestOneGroup",
    "TTestTwoGroups",
    "ComparisonProb",
    "TwoVarianceStats",
    "TTestResults",
]
