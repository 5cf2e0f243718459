import re
from typing import Final

ORVAN_DEFAULT_PRINT_WIDTH: Final[int] = 120

ORVAN_PREFIX = "orvan_"
ORVAN_PRIV_PREFIX = "__orvan__"

ORVAN_ROW_INDEX = f"{ORVAN_PREFIX}row_index"
ORVAN_HIT = f"{ORVAN_PREFIX}number_of_hits"
ORVAN_PROB = f"{ORVAN_PREFIX}prob_selection"
ORVAN_WEIGHT = f"{ORVAN_PREFIX}sample_weight"
# A draw from a weighted sample: the earlier weight times 1 / p of the draw.
ORVAN_PHASE_WEIGHT = f"{ORVAN_PREFIX}phase_weight"

# Columns whose names carry meaning for the package: renaming refuses them and
# name cleaning leaves them untouched (the selection columns, the row index and
# the columns the singleton repairs add).
RESERVED_COLUMNS = frozenset(
    {
        ORVAN_ROW_INDEX,
        ORVAN_WEIGHT,
        ORVAN_PHASE_WEIGHT,
        ORVAN_PROB,
        ORVAN_HIT,
        f"{ORVAN_PREFIX}certainty_psu",
        f"{ORVAN_PREFIX}stratum_before_combine",
    }
)

# The columns a draw writes. A draw from a drawn sample keeps the earlier
# phase's columns under "<column>_phase<k>" (k = 1 for the first phase).
DRAW_COLUMNS = (ORVAN_PROB, ORVAN_WEIGHT, ORVAN_HIT, ORVAN_PHASE_WEIGHT)
_PHASE_COLUMN = re.compile("^(" + "|".join(map(re.escape, DRAW_COLUMNS)) + r")_phase([1-9][0-9]*)$")


def phase_column(name: str, phase: int) -> str:
    """The name under which a later draw keeps the draw column ``name`` of ``phase``."""
    return f"{name}_phase{phase}"


def column_phase(name: str) -> int | None:
    """The phase of a kept draw column ("<column>_phase<k>" gives k), else None."""
    m = _PHASE_COLUMN.match(name)
    return int(m.group(2)) if m else None


def is_reserved_column(name: str) -> bool:
    """A name the package writes itself: a reserved column or an earlier phase's draw column."""
    return name in RESERVED_COLUMNS or column_phase(name) is not None


ORVAN_NUMBER_OF_HITS = "orvan_number_of_hits"
ORVAN_PROB_SELECTION = "orvan_prob_selection"

_INTERNAL_PREFIX: Final[str] = "__orvan__"
_INTERNAL_CONCAT_SUFFIX: Final[str] = "_orvan_internal_cols_concatenated"


def rep_col(i: int) -> str:
    return f"{ORVAN_PREFIX}rep_wgt_{i:03d}"


def tmp_col(tag: str) -> str:
    return f"{ORVAN_PRIV_PREFIX}tmp_{tag}"


def ensure_new_col(cols: list[str], name: str) -> str:
    if name not in cols:
        return name
    k = 1
    candidate = f"{name}_{k}"
    while candidate in cols:
        k += 1
        candidate = f"{name}_{k}"
    return candidate
