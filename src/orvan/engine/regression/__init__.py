from .glm import fit_glm_engine
