"""orvan: design-based analysis of complex survey samples."""

import logging

logging.getLogger("orvan").addHandler(logging.NullHandler())

__version__ = "0.3.0"
