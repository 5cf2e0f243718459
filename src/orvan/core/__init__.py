from orvan.core.containers import ChiSquare, FDist
from orvan.core.describe import DescribeResult
from orvan.core.design import Design, RepWeights
from orvan.core.enumerations import (
    CaseStyle,
    EstMethod,
    FitMethod,
    LetterCase,
    LinkFunction,
    MeasurementType,
    ModelType,
    OnePropSizeMethod,
    PopParam,
    PPSMethod,
    QuantileMethod,
    SingletonMethod,
    TableType,
    TableUnits,
)
from orvan.core.expr import col, lit, when
from orvan.core.sample import Sample
from orvan.core.terms import RE, Cat, Cross, Feature
from orvan.core.types import DF, DT, Category, Number

__all__ = [
    "DF",
    "DT",
    "RE",
    "CaseStyle",
    "Cat",
    "Category",
    "ChiSquare",
    "Cross",
    "DescribeResult",
    "Design",
    "EstMethod",
    "FDist",
    "Feature",
    "FitMethod",
    "LetterCase",
    "LinkFunction",
    "MeasurementType",
    "ModelType",
    "Number",
    "OnePropSizeMethod",
    "PPSMethod",
    "PopParam",
    "QuantileMethod",
    "RepWeights",
    "Sample",
    "SingletonMethod",
    "TableType",
    "TableUnits",
    "col",
    "lit",
    "when",
]
