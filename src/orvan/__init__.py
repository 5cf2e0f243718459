"""orvan: design-based analysis of complex survey samples over Polars.

Describe the design (``Design``), join it to a Polars frame (``Sample``) and
ask the sample's namespaces for estimates (``sample.estimation``), tables and
t-tests (``sample.categorical``), GLMs (``sample.glm``) and weights
(``sample.weighting``); every number can be checked against R's survey
package.
"""

import logging

from orvan.categorical import (
    Categorical,
    CellEst,
    ComparisonProb,
    Table,
    TableStats,
    TTestOneGroup,
    TTestResults,
    TTestTwoGroups,
    TwoVarianceStats,
)
from orvan.core import (
    DF,
    DT,
    RE,
    CaseStyle,
    Cat,
    Category,
    ChiSquare,
    Cross,
    DescribeResult,
    Design,
    EstMethod,
    FDist,
    Feature,
    FitMethod,
    LetterCase,
    LinkFunction,
    MeasurementType,
    ModelType,
    Number,
    OnePropSizeMethod,
    PopParam,
    PPSMethod,
    QuantileMethod,
    RepWeights,
    Sample,
    SingletonMethod,
    TableType,
    TableUnits,
    col,
    lit,
    when,
)
from orvan.core.constants import ORVAN_DEFAULT_PRINT_WIDTH
from orvan.datasets import load_dataset
from orvan.errors import (
    CertaintyError,
    DimensionError,
    LabelError,
    MethodError,
    ModelError,
    OrvanError,
    ProbError,
    SinglePSUError,
)
from orvan.estimation import Estimate, Estimation, ParamEst
from orvan.extensions import register_sample_accessor
from orvan.io import (
    create_from_csv,
    create_from_dta,
    create_from_parquet,
    create_from_sas,
    create_from_sav,
    create_from_spss,
    create_from_stata,
    read_csv,
    read_dta,
    read_parquet,
    read_sas,
    read_sav,
    read_spss,
    read_stata,
    scan_csv,
    scan_parquet,
    write_csv,
    write_dta,
    write_parquet,
    write_sas,
    write_sav,
    write_spss,
    write_stata,
)
from orvan.regression import GLM, GLMFit, GLMPred
from orvan.selection import Selection
from orvan.size import (
    SampSize,
    SampSizeConfigs,
    Target,
    TargetMean,
    TargetProp,
    TargetTwoMeans,
    TargetTwoProps,
)
from orvan.utils import (
    RandomState,
    enable_debug,
    enable_logging,
    seed_from_random_state,
    temporary_log_level,
)

logging.getLogger(__name__).addHandler(logging.NullHandler())

__version__ = "0.3.0"

__all__ = [
    "Design",
    "Sample",
    "Table",
    "TableStats",
    "CellEst",
    "TTestOneGroup",
    "TTestTwoGroups",
    "ComparisonProb",
    "Categorical",
    "TTestResults",
    "TwoVarianceStats",
    "Estimation",
    "Estimate",
    "ParamEst",
    "ChiSquare",
    "FDist",
    "DescribeResult",
    "SampSize",
    "SampSizeConfigs",
    "Target",
    "TargetMean",
    "TargetProp",
    "TargetTwoMeans",
    "TargetTwoProps",
    "Selection",
    "create_from_sas",
    "read_sas",
    "write_sas",
    "create_from_spss",
    "read_spss",
    "write_spss",
    "create_from_sav",
    "read_sav",
    "write_sav",
    "create_from_stata",
    "read_stata",
    "write_stata",
    "create_from_dta",
    "read_dta",
    "write_dta",
    "create_from_csv",
    "read_csv",
    "write_csv",
    "scan_csv",
    "create_from_parquet",
    "read_parquet",
    "scan_parquet",
    "write_parquet",
    "Category",
    "DF",
    "DT",
    "Number",
    "CaseStyle",
    "FitMethod",
    "LetterCase",
    "LinkFunction",
    "MeasurementType",
    "ModelType",
    "PopParam",
    "EstMethod",
    "PPSMethod",
    "QuantileMethod",
    "RepWeights",
    "SingletonMethod",
    "OnePropSizeMethod",
    "TableType",
    "TableUnits",
    "CertaintyError",
    "DimensionError",
    "LabelError",
    "MethodError",
    "ModelError",
    "ProbError",
    "OrvanError",
    "SinglePSUError",
    "col",
    "lit",
    "when",
    "Cat",
    "Cross",
    "Feature",
    "RE",
    "enable_logging",
    "enable_debug",
    "temporary_log_level",
    "RandomState",
    "seed_from_random_state",
    "register_sample_accessor",
]


def _maybe_install_rich() -> None:
    """Install Rich pretty printing + tracebacks if available."""
    import os
    import sys

    if getattr(sys, "_orvan_rich_installed", False):
        return

    mode = os.environ.get("ORVAN_RICH", "auto").lower()
    isatty = getattr(sys.stderr, "isatty", None)
    stderr_is_tty = bool(isatty()) if isatty is not None else False
    under_pytest = "PYTEST_CURRENT_TEST" in os.environ

    if mode in ("0", "false", "off", "no"):
        return
    if mode in ("1", "true", "yes", "on"):
        wanted = True
    else:
        wanted = stderr_is_tty and not under_pytest
    if not wanted:
        return

    try:
        from rich.console import Console
        from rich.pretty import install as install_pretty
        from rich.traceback import install as install_traceback
    except ImportError:
        return

    try:
        width = ORVAN_DEFAULT_PRINT_WIDTH
        raw = os.environ.get("ORVAN_PRINT_WIDTH")
        if raw:
            try:
                width = int(raw)
            except ValueError:
                width = ORVAN_DEFAULT_PRINT_WIDTH
            if width <= 0:
                # A zero or negative width would break every later display.
                width = ORVAN_DEFAULT_PRINT_WIDTH
        # NO_COLOR: no styles at all (Rich alone would still write bold).
        console = Console(width=width, color_system=None if os.environ.get("NO_COLOR") else "auto")
        install_pretty(console=console)
        install_traceback(console=console, show_locals=False, extra_lines=1)
        sys._orvan_rich_installed = True  # type: ignore[attr-defined]
    except Exception:  # noqa: BLE001 - the console hooks are optional; a host that refuses them keeps its own
        return


_maybe_install_rich()
