"""Example datasets fetched from the example-dataset service and cached locally."""

from orvan.datasets.base import load_dataset

__all__ = ["load_dataset"]
