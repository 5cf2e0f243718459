"""Categorical data analysis: design-based tables and t-tests."""

from orvan.categorical.ttest import (
    ComparisonProb,
    TTestOneGroup,
    TTestResults,
    TTestTwoGroups,
    TwoVarianceStats,
)

__all__ = [
    "TTestOneGroup",
    "TTestTwoGroups",
    "ComparisonProb",
    "TwoVarianceStats",
    "TTestResults",
]
