from orvan.utils.logconfig import enable_debug, enable_logging, temporary_log_level
from orvan.utils.random_state import RandomState, seed_from_random_state

__all__ = [
    "enable_logging",
    "enable_debug",
    "temporary_log_level",
    "RandomState",
    "seed_from_random_state",
]
