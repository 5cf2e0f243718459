from orvan.size.base import (
    SampSize,
    SampSizeConfigs,
    Target,
    TargetMean,
    TargetProp,
    TargetTwoMeans,
    TargetTwoProps,
)

__all__ = [
    "SampSize",
    "SampSizeConfigs",
    "Target",
    "TargetMean",
    "TargetProp",
    "TargetTwoMeans",
    "TargetTwoProps",
]
