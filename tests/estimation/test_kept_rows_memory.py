"""Requests over the rows kept (``drop_nulls=True``) short of memory.

Where an array such a request makes cannot be made, the rows kept laid out
over the design included, the failure is refused by name: the answer is
`NotEnoughMemoryError` or a result, never a bare ``MemoryError``.
"""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.engine.estimation import taylor_request as TR
from orvan.errors import NotEnoughMemoryError

_REQUESTS = {
    "total": lambda s: s.estimation.total("y", drop_nulls=True),
    "mean by": lambda s: s.estimation.mean("y", by="d", drop_nulls=True),
    "prop": lambda s: s.estimation.prop("c", drop_nulls=True),
    "median": lambda s: s.estimation.median("y", drop_nulls=True),
    "table": lambda s: s.categorical.tabulate("c", drop_nulls=True),
    "t-test": lambda s: s.categorical.ttest_one_group("y", mean_h0=0, drop_nulls=True),
}


def _sample(design: Design) -> Sample:
    rng = np.random.default_rng(11)
    n = 400
    holes = rng.random(n) < 0.2
    frame = pl.DataFrame(
        {
            "st": np.repeat(np.arange(4), n // 4),
            "psu": np.tile(np.arange(10), n // 10),
            "w": rng.uniform(1.0, 3.0, n),
            "d": rng.integers(0, 3, n),
            "y": pl.Series(rng.normal(size=n)).set(pl.Series(holes), None),
            "c": pl.Series(rng.choice(["a", "b"], n)).set(pl.Series(holes), None),
        }
    )
    return Sample(frame, design)


_DESIGNS = {
    "clustered": Design(stratum="st", psu="psu", wgt="w"),
    "strata": Design(stratum="st", wgt="w"),
    "weights": Design(wgt="w"),
}


@pytest.mark.parametrize("design", list(_DESIGNS))
@pytest.mark.parametrize("request_", list(_REQUESTS))
def test_a_failed_layout_of_the_rows_kept_is_a_memory_refusal(monkeypatch, design, request_):
    sample = _sample(_DESIGNS[design])
    laid_out = []

    def out_of_memory(*_a, **_k):
        laid_out.append(True)
        raise MemoryError("std::bad_alloc")

    monkeypatch.setattr(TR, "spread_rows", out_of_memory)
    try:
        _REQUESTS[request_](sample)
    except NotEnoughMemoryError as exc:
        err = exc
    else:
        # a road whose kernel reads the rows kept itself lays nothing out
        assert not laid_out
        return
    assert err.code == "INSUFFICIENT_MEMORY"
    assert "drop_nulls=True asks for its 400 rows with those left out weighing 0" in err.detail
    assert "the allocation that failed: std::bad_alloc" in err.detail
    # the sample is as it was: the request answers once the memory is there
    monkeypatch.undo()
    _REQUESTS[request_](sample)


# Under an address-space limit a little above what the sample holds, a
# request over 1e7 rows either answers or is refused by name. The data
# engine's own allocator may end the process instead ("memory allocation of
# ... failed", or a panic), which the docs say; NumPy's and the core's never.
_LIMITED_CHILD = r"""
import resource, sys, warnings
import numpy as np, polars as pl
from orvan import Design, Sample
from orvan.errors import NotEnoughMemoryError

warnings.simplefilter("ignore")
n = 10_000_000
rng = np.random.default_rng(1)
y = pl.Series(rng.normal(size=n)).set(pl.Series(rng.random(n) < 0.1), None)
sample = Sample(pl.DataFrame({"w": rng.uniform(1.0, 2.0, n), "y": y}), Design(wgt="w"))
size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + int(sys.argv[1]) * 2**20, resource.RLIM_INFINITY))
try:
    sample.estimation.total("y", drop_nulls=True)
    print("result")
except NotEnoughMemoryError as exc:
    print("refused", exc.code)
except MemoryError as exc:
    print("bare", exc)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limits and /proc/self/status")
@pytest.mark.parametrize("room_mib", [100, 300, 400])
def test_under_an_address_space_limit_a_request_over_the_rows_kept_answers_or_is_refused(room_mib):
    run = subprocess.run(
        [sys.executable, "-c", _LIMITED_CHILD, str(room_mib)], capture_output=True, text=True, timeout=300
    )
    out = run.stdout.strip().splitlines()
    if run.returncode != 0:
        # only the data engine's own allocator may end the process
        assert "memory allocation of" in run.stderr or "RUST_BACKTRACE" in run.stderr, run.stderr[-2000:]
        return
    assert out and out[-1] in ("result", "refused INSUFFICIENT_MEMORY"), (out, run.stderr[-2000:])


def test_a_kernel_short_of_memory_over_the_rows_kept_is_refused_by_name(monkeypatch):
    """The kernel that reads the rows kept itself (and may lay them out
    within, on a road that does not) fails by name too."""
    sample = _sample(_DESIGNS["clustered"])

    def out_of_memory(*_a, **_k):
        raise MemoryError("std::bad_alloc")

    monkeypatch.setattr(TR._native, "taylor_domain", out_of_memory)
    with pytest.raises(NotEnoughMemoryError) as info:
        sample.estimation.total("y", drop_nulls=True)
    assert "the allocation that failed: std::bad_alloc" in info.value.detail
