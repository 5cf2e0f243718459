from typing import Any


def __getattr__(name: str) -> Any:
    # The engine entry reads a Polars frame; no request calls it (the GLM
    # namespace fits through the array road), so it loads only when asked for.
    if name == "fit_glm_engine":
        from .glm import fit_glm_engine

        return fit_glm_engine
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
