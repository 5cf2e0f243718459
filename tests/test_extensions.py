"""The accessor hook that attaches cached namespaces to samples."""

from __future__ import annotations

import warnings

import polars as pl
import pytest

from orvan.core.sample import Sample
from orvan.extensions import _sample_accessors, register_sample_accessor


@pytest.fixture
def clean():
    added: list[str] = []
    saved = {k: Sample.__dict__[k] for k in ("estimation",) if k in Sample.__dict__}
    yield added
    for name in added:
        if name in Sample.__dict__:
            delattr(Sample, name)
        _sample_accessors.pop(name, None)
    for k, v in saved.items():
        setattr(Sample, k, v)


def _sample() -> Sample:
    return Sample(pl.DataFrame({"a": [1, 2]}))


def test_register_and_cache(clean):
    clean.append("sae")
    calls = []

    with warnings.catch_warnings():
        warnings.simplefilter("error")

        @register_sample_accessor("sae")
        class First:
            def __init__(self, sample):
                calls.append(sample)
                self.sample = sample

    assert First.__name__ == "First" and _sample_accessors["sae"] is First
    s, t = _sample(), _sample()
    ns = s.sae
    assert ns.sample is s and s.sae is ns and calls == [s]
    assert s.__dict__["_accessor_sae"] is ns
    assert t.sae is not ns
    with pytest.raises(AttributeError):
        s.sae = 1

    with pytest.warns(UserWarning, match=r"^Accessor 'sae' is already defined on Sample. Overwriting.$"):

        @register_sample_accessor("sae")
        class Second:
            def __init__(self, sample):
                self.sample = sample

    assert _sample_accessors["sae"] is Second
    assert isinstance(s.sae, First)  # cached before the re-registration
    assert isinstance(_sample().sae, Second)


def test_prefilled_cache_and_failing_constructor(clean):
    clean.append("boom")
    n = {"calls": 0}

    @register_sample_accessor("boom")
    class Boom:
        def __init__(self, sample):
            n["calls"] += 1
            raise RuntimeError("no")

    s = _sample()
    for _ in range(2):
        with pytest.raises(RuntimeError):
            _ = s.boom
    assert n["calls"] == 2
    s._accessor_boom = "preset"
    assert s.boom == "preset"


def test_overriding_builtin_facet(clean):
    with pytest.warns(UserWarning, match="'estimation'"):

        @register_sample_accessor("estimation")
        class Mine:
            def __init__(self, sample):
                self.sample = sample

    s = _sample()
    assert isinstance(s.estimation, Mine)
    _sample_accessors.pop("estimation", None)


def test_replace_data_copy_rebuilds_accessors(clean):
    clean.append("ns")

    @register_sample_accessor("ns")
    class NS:
        def __init__(self, sample):
            self.sample = sample

    s = _sample()
    _ = s.ns
    cp = s._replace_data(s._data)
    assert cp.ns.sample is cp and s.ns.sample is s
