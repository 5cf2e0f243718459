from orvan._pending import import_public as _import_public

for _module, _names in (
    ("orvan.core.containers", ("ChiSquare", "FDist")),
    ("orvan.core.describe", ("DescribeResult",)),
    ("orvan.core.design", ("Design", "RepWeights")),
    (
        "orvan.core.enumerations",
        (
            "CaseStyle", "EstMethod", "FitMethod", "LetterCase", "LinkFunction",
            "MeasurementType", "ModelType", "OnePropSizeMethod", "PopParam",
            "PPSMethod", "QuantileMethod", "SingletonMethod", "TableType",
            "TableUnits",
        ),
    ),
    ("orvan.core.expr", ("col", "lit", "when")),
    ("orvan.core.sample", ("Sample",)),
    ("orvan.core.terms", ("Cat", "Cross", "RE", "Feature")),
    ("orvan.core.types", ("DF", "DT", "Category", "Number")),
):
    globals().update(_import_public(_module, _names))
del _module, _names, _import_public

__all__ = [
    _name
    for _name in [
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
    if _name in globals()
]
