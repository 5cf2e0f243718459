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
    "CaseStyle",
    "EstMethod",
    "FitMethod",
    "LetterCase",
    "LinkFunction",
    "MeasurementType",
    "ModelType",
    "OnePropSizeMethod",
    "PopParam",
    "PPSMethod",
    "QuantileMethod",
    "SingletonMethod",
    "TableType",
    "TableUnits",
    "Category",
    "ChiSquare",
    "DescribeResult",
    "Design",
    "DF",
    "DT",
    "FDist",
    "Number",
    "RepWeights",
    "Sample",
    "col",
    "lit",
    "when",
    "Cat",
    "Cross",
    "Feature",
    "RE",
]
