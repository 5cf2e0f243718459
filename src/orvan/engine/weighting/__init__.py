"""Weighting kernels: normalisation, post-stratification, nonresponse adjustment,
raking, linear calibration and replicate-weight coefficients over NumPy arrays.

The kernels are imported by name from their modules; this package exports nothing.
"""
