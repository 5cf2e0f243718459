from .glm import GLM, GLMFit
from .glm_pred import GLMPred

__all__ = ["GLMPred", "GLM", "GLMFit"]
