"""The NumPy reference statements stay out of every request's road.

The ``_reference`` modules hold array algorithms that no request runs; the
tests of the kernels read them. A request that imported one would be leaning
on code that is held to nothing but itself.
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]

REQUESTS = """
import sys
import polars as pl
from orvan import Cat, Design, Sample

hh = pl.read_csv("examples/household_survey.csv")
s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
s.estimation.mean("income", by="area", deff=True)
s.estimation.total("hh_size")
s.estimation.prop("owns_home", by="area")
s.estimation.ratio("expenditure", "income")
s.estimation.median("income")
s.categorical.tabulate("employment", "area")
s.categorical.ttest("income", group="area")
s.glm.fit("owns_home", x=["hh_size", Cat("area")], family="binomial")
print(sorted(m for m in sys.modules if m.rpartition(".")[2] == "_reference"))
"""


def test_requests_never_import_the_reference_statements():
    run = subprocess.run(
        [sys.executable, "-W", "ignore", "-c", REQUESTS],
        capture_output=True,
        text=True,
        cwd=ROOT,
        timeout=300,
        check=False,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "[]"


def test_reference_names_stay_importable_where_documented():
    from orvan.engine.estimation import _reference as est_ref
    from orvan.engine.estimation import design_effect, replication, taylor
    from orvan.engine.regression import _reference as glm_ref
    from orvan.engine.regression import glm

    assert taylor._get_variance_by is est_ref._get_variance_by
    assert replication._estimate_replicates is est_ref._estimate_replicates
    assert design_effect._deff_t is est_ref._deff_t
    assert glm._compute_sandwich is glm_ref._compute_sandwich
    assert glm.fit_glm_engine is glm_ref.fit_glm_engine
    for module in (taylor, glm):
        try:
            module.no_such_name  # noqa: B018
        except AttributeError as exc:
            assert "no_such_name" in str(exc)
        else:  # pragma: no cover - the lookup must fail
            raise AssertionError("an unknown name was found")


@pytest.mark.parametrize(
    ("y", "message"),
    [
        (["a"] * 6, None),  # one category: its indicator is 1 everywhere
        (["a", "b"] * 3, "single target variable"),
        ([1.0, 2.0, 2.0, 3.0, 1.0, 2.0], "single target variable"),
    ],
)
def test_median_of_a_categorical_column_agrees_with_the_reference(y, message):
    from orvan.core.enumerations import PopParam, QuantileMethod
    from orvan.engine.estimation import _reference as ref
    from orvan.engine.estimation import taylor

    w = np.array([1.0, 2.0, 1.5, 0.5, 3.0, 1.0])
    design = dict(stratum=np.array([1, 1, 1, 2, 2, 2]), psu=np.array([1, 1, 2, 3, 4, 4]))
    call = dict(param=PopParam.MEDIAN, y=np.array(y), wgt=w, q_method=QuantileMethod.LINEAR, as_factor=True)
    if message:
        with pytest.raises(ValueError, match=message):
            ref._get_variance_no_domain(**call, **design)
        with pytest.raises(ValueError, match=message):
            taylor._estimate_taylor(**call, y_name="y", **design)
        return
    est = ref._get_point_no_domain(**call)
    var, cov = ref._get_variance_no_domain(**call, **design)
    rows, got_cov = taylor._estimate_taylor(**call, y_name="y", deff=True, **design)
    assert [(r.y_level, r.est, r.se**2, r.deff) for r in rows] == [("a", est["a"], var["a"], None)]
    np.testing.assert_array_equal(got_cov, cov)
