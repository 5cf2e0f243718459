from orvan.engine.reexport import lazy_names

# The engine entry reads a Polars frame; no request calls it (the GLM namespace
# fits through the array road), so it loads only when asked for.
__getattr__ = lazy_names(__name__, "orvan.engine.regression.glm", ("fit_glm_engine",))
