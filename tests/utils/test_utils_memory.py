"""The memory a request may take: the least of the system's, the control group's and the address space's."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

from orvan.utils import checks

GIB = 2**30


def _fake_system(tmp_path, *, cgroup: str, files: dict[str, str]):
    """A /proc and a /sys/fs/cgroup of ``files`` (path -> content) under ``tmp_path``."""
    proc, root = tmp_path / "proc", tmp_path / "cgroup"
    (proc / "self").mkdir(parents=True)
    (proc / "meminfo").write_text(f"MemTotal: {64 * GIB // 1024} kB\nMemAvailable: {8 * GIB // 1024} kB\n")
    (proc / "self" / "cgroup").write_text(cgroup)
    (proc / "self" / "status").write_text("VmSize: 1000 kB\nVmData: 500 kB\n")
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    root.mkdir(exist_ok=True)
    return str(proc), str(root)


V1_NONE = "9223372036854771712\n"


@pytest.mark.parametrize(
    "cgroup, files, room",
    [
        ("0::/\n", {}, 8 * GIB),  # no group limit: what the system has available
        (  # version 2: limit less use, the page cache that can be given back not counted
            "0::/job\n",
            {
                "job/memory.max": f"{GIB}\n",
                "job/memory.current": f"{GIB // 2}\n",
                "job/memory.stat": f"anon 1\ninactive_file {GIB // 4}\n",
            },
            3 * GIB // 4,
        ),
        ("0::/job\n", {"job/memory.max": "max\n", "job/memory.current": "5\n"}, 8 * GIB),
        (  # a tighter limit on the group above
            "0::/all/job\n",
            {
                "all/job/memory.max": "max\n",
                "all/job/memory.current": "0\n",
                "all/memory.max": f"{2 * GIB}\n",
                "all/memory.current": f"{GIB}\n",
            },
            GIB,
        ),
        (  # a container: the mount shows the process's own group only
            "0::/kubepods/pod1\n",
            {"memory.max": f"{3 * GIB}\n", "memory.current": f"{GIB}\n"},
            2 * GIB,
        ),
        (  # version 1
            "4:memory:/job\n0::/\n",
            {
                "memory/job/memory.limit_in_bytes": f"{2 * GIB}\n",
                "memory/job/memory.usage_in_bytes": f"{GIB + GIB // 2}\n",
                "memory/job/memory.stat": f"cache 9\ntotal_inactive_file {GIB // 2}\n",
                "memory/memory.limit_in_bytes": V1_NONE,
                "memory/memory.usage_in_bytes": "1\n",
            },
            GIB,
        ),
        (
            "4:memory:/job\n",
            {"memory/job/memory.limit_in_bytes": V1_NONE, "memory/job/memory.usage_in_bytes": "1"},
            8 * GIB,
        ),
        ("0::/job\n", {"job/memory.max": f"{GIB}\n", "job/memory.current": f"{2 * GIB}\n"}, 0),  # over its limit
    ],
)
def test_memory_left_is_the_least_of_the_system_and_the_control_groups(tmp_path, monkeypatch, cgroup, files, room):
    proc, root = _fake_system(tmp_path, cgroup=cgroup, files=files)
    monkeypatch.setattr(checks, "_PROC", proc)
    monkeypatch.setattr(checks, "_CGROUP_ROOT", root)
    assert checks.available_memory() == room


# The child lives under an address-space limit a little above its size once
# the library is loaded, as a job under ``ulimit -v`` does.
_LIMITED_CHILD = r"""
import json, resource, sys
import numpy as np, polars as pl
import orvan
from orvan import Design, Sample
from orvan.errors import MethodError
from orvan.utils import checks

hh = pl.read_csv(sys.argv[1])
survey = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
units = Sample(pl.DataFrame({"id": range(306)}))
size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + 600 * 2**20, resource.RLIM_INFINITY))
out = {"left": checks.available_memory() < 700 * 2**20}


def refusal(call):
    try:
        call()
    except MethodError as exc:
        return [type(exc).__name__, isinstance(exc, ValueError), exc.code, exc.detail]
    except MemoryError as exc:
        return ["MemoryError", str(exc)]
    return None


out["bootstrap"] = refusal(lambda: survey.clone().weighting.create_bs_wgts(2_000_000))
checks_of_replicates = sys.modules["orvan.weighting._replicates"]
checks_of_replicates.check_fits_memory = lambda *a, **k: None  # past the estimate: the allocation itself fails
out["bootstrap_unchecked"] = refusal(lambda: survey.clone().weighting.create_bs_wgts(2_000_000))
drawn = units.sampling.srs(10**8, wr=True, rstate=1).data
out["draw"] = [drawn.height, int(drawn["orvan_number_of_hits"].sum())]
print(json.dumps(out))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limits and /proc/self/status")
def test_under_an_address_space_limit_requests_are_refused_by_name_and_draws_count_hits_per_unit():
    from pathlib import Path

    data = Path(__file__).resolve().parents[2] / "examples" / "household_survey.csv"
    run = subprocess.run([sys.executable, "-c", _LIMITED_CHILD, str(data)], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout.strip().splitlines()[-1])
    assert out["left"]
    name, is_value_error, code, detail = out["bootstrap"]
    assert (name, is_value_error, code) == ("NotEnoughMemoryError", True, "INSUFFICIENT_MEMORY")
    assert "n_reps=2000000 asks for 2000000 replicate weights for each of 306 rows: about 14.6 GiB" in detail
    name, _, code, detail = out["bootstrap_unchecked"]
    assert (name, code) == ("NotEnoughMemoryError", "INSUFFICIENT_MEMORY")
    assert "n_reps=2000000 asks for 2000000 bootstrap replicate weights" in detail
    assert "the allocation that failed: Unable to allocate" in detail
    assert out["draw"][1] == 10**8 and out["draw"][0] <= 306


def _memory_cases() -> dict:
    """Per road on which a request may run short of memory: (what is made to fail, the call)."""
    import numpy as np
    import polars as pl

    import orvan.regression.glm as glm_module
    import orvan.selection.base as selection_module
    import orvan.weighting._replicates as replicates_module
    from orvan import Design, Sample

    rng = np.random.default_rng(3)
    frame = pl.DataFrame(
        {
            "st": np.repeat([1, 2], 20),
            "psu": np.tile(np.repeat(np.arange(4), 5), 2),
            "y": rng.normal(size=40),
            "x": rng.normal(size=40),
            "w": rng.uniform(1, 3, 40),
        }
    )

    def sample():
        return Sample(frame, Design(stratum="st", psu="psu", wgt="w"))

    def out_of_memory(*args, **kwargs):
        raise MemoryError("Unable to allocate 10.0 GiB")

    return {
        "replicate weights": ((checks, "available_memory", lambda: 1), lambda: sample().weighting.create_bs_wgts(50)),
        "bootstrap allocation": (
            (replicates_module, "check_fits_memory", out_of_memory),
            lambda: sample().weighting.create_bs_wgts(50),
        ),
        "draw": ((selection_module, "_select_srs", out_of_memory), lambda: sample().sampling.srs(5, wr=True, rstate=1)),
        "model size": ((checks, "available_memory", lambda: 1), lambda: sample().glm.fit("y", x=["x"])),
        "model fit": ((glm_module, "_fit_arrays", out_of_memory), lambda: sample().glm.fit("y", x=["x"])),
    }


@pytest.mark.parametrize("name", ["replicate weights", "bootstrap allocation", "draw", "model size", "model fit"])
def test_every_memory_refusal_is_one_class_importable_beside_the_other_errors(monkeypatch, name):
    from orvan.errors import MethodError, ModelError, NotEnoughMemoryError

    (module, attr, stand_in), call = _memory_cases()[name]
    monkeypatch.setattr(module, attr, stand_in)
    with pytest.raises(NotEnoughMemoryError) as err:
        call()
    exc = err.value
    assert exc.code == "INSUFFICIENT_MEMORY" and isinstance(exc, MethodError) and isinstance(exc, ValueError), name
    # a model's refusal stays what a caller of the fit catches: a ModelError
    assert isinstance(exc, ModelError) == name.startswith("model"), name
    assert checks.NotEnoughMemoryError is NotEnoughMemoryError
