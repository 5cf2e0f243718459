"""Example analysis with orvan."""

import orvan

print(f"orvan {orvan.__version__}")
