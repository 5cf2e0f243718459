"""The package's declared dependencies are enough: a set of requests runs in a
fresh interpreter where no package that only the ``test`` extra brings can be
imported (nor pandas, which nothing declares).

The packages blocked are those the ``test`` extra pulls in, with their own
requirements, less every package the main dependencies pull in.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import textwrap
import tomllib
from importlib import metadata
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

_NAME = re.compile(r"^\s*([A-Za-z0-9][A-Za-z0-9._-]*)")


def _norm(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def _closure(requirements: list[str]) -> set[str]:
    """The distributions ``requirements`` name and, where installed, those they
    need in turn (requirements of their own extras left out)."""
    seen: set[str] = set()
    todo = list(requirements)
    while todo:
        req = todo.pop()
        if "extra ==" in req.replace("extra==", "extra =="):
            continue
        m = _NAME.match(req)
        if m is None or _norm(m.group(1)) in seen:
            continue
        name = _norm(m.group(1))
        seen.add(name)
        try:
            todo += metadata.requires(name) or []
        except metadata.PackageNotFoundError:
            pass
    return seen


def blocked_modules() -> list[str]:
    """The top-level modules of the packages a plain install does not have."""
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    main = _closure(list(project["dependencies"]))
    test_only = _closure(list(project["optional-dependencies"]["test"])) - main
    blocked = {"pandas", "pyarrow"}
    for module, dists in metadata.packages_distributions().items():
        if dists and all(_norm(d) in test_only for d in dists):
            blocked.add(module)
    return sorted(m for m in blocked if m.isidentifier() and m not in ("orvan", "polars_orvan", "orvan_io"))


_BLOCKER = textwrap.dedent(
    """
    import json, os, sys

    BLOCKED = frozenset(json.loads(os.environ["_BLOCKED_MODULES"]))
    loaded = sorted(m for m in sys.modules if m.split(".")[0] in BLOCKED)
    if loaded:
        raise SystemExit(f"already imported at start-up: {loaded}")


    class _NotInstalled:
        @staticmethod
        def find_spec(fullname, path=None, target=None):
            if fullname.split(".")[0] in BLOCKED:
                raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)
            return None


    sys.meta_path.insert(0, _NotInstalled)
    """
)

_SMOKE = textwrap.dedent(
    """
    import runpy
    import warnings
    from pathlib import Path

    import polars as pl

    import orvan
    from orvan import Cat, Design, EstMethod, RepWeights, Sample

    root, out = Path(os.environ["_ORVAN_ROOT"]), Path(os.environ["_SMOKE_DIR"])

    # the README's example analysis
    runpy.run_path(str(root / "examples" / "analysis.py"), run_name="__main__")

    # a GLM on rows of which one weighs 0 and one misses its response
    data = pl.DataFrame(
        {
            "st": [1] * 6 + [2] * 6,
            "p": [1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6],
            "w": [1.0, 2.0, 0.0, 1.5, 2.0, 1.0, 1.0, 3.0, 2.0, 1.0, 1.5, 2.5],
            "y": [1.2, None, 2.0, 3.1, 0.7, 2.2, 1.9, 2.8, 3.3, 0.4, 1.1, 2.6],
            "b": [0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0],
            "c": [2, 0, 1, 3, 1, 2, 4, 0, 2, 1, 3, 1],
            "x": [0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0, 5.5, 6.0],
            "g": ["a", "b", "a", "c", "b", "a", "c", "c", "a", "b", "a", "b"],
        }
    )
    sample = Sample(data, Design(stratum="st", psu="p", wgt="w"))
    for y, family in (("y", "gaussian"), ("b", "binomial"), ("c", "poisson")):
        fit = sample.glm.fit(y, x=["x", Cat("g")], family=family)
        assert all(c.se == c.se for c in fit.coefs), fit
        str(fit)

    # a table, one- and two-way
    str(sample.categorical.tabulate("g"))
    str(sample.categorical.tabulate("g", "b"))

    # a median on replicate weights
    reps = pl.DataFrame({"y": [float(v) for v in range(1, 13)], "w": [1.0] * 12}).with_columns(
        [pl.Series(f"r{k}", [0.0 if i % 3 == k - 1 else 1.5 for i in range(12)]) for k in (1, 2, 3)]
    )
    design = Design(wgt="w", rep_wgts=RepWeights(method=EstMethod.JACKKNIFE, prefix="r", n_reps=3))
    median = Sample(reps, design).estimation.median("y")
    assert median.to_polars().height == 1
    str(median)

    # a write and a read of every file format
    plain = Sample(data.drop("y"), Design(stratum="st", psu="p", wgt="w"))
    for fmt, suffix in (("csv", "csv"), ("parquet", "parquet"), ("stata", "dta"), ("spss", "sav"), ("sas", "xpt")):
        path = out / f"smoke.{suffix}"
        getattr(orvan, f"write_{fmt}")(plain, path)
        back = getattr(orvan, f"read_{fmt}")(path)
        assert back.height == data.height, (fmt, back.height)
        assert back.get_column("x").to_list() == data.get_column("x").to_list(), fmt
        getattr(orvan, f"create_from_{fmt}")(path)
    print("smoke ok")
    """
)


def test_blocked_modules_cover_the_test_extra():
    blocked = blocked_modules()
    for module in ("pytest", "_pytest", "pyarrow", "IPython", "mypy", "pandas"):
        assert module in blocked
    for module in ("polars", "numpy", "scipy", "msgspec", "rich", "httpx", "pyreadstat"):
        assert module not in blocked


def test_requests_run_without_test_only_packages(tmp_path):
    env = {
        **os.environ,
        "_BLOCKED_MODULES": json.dumps(blocked_modules()),
        "_ORVAN_ROOT": str(ROOT),
        "_SMOKE_DIR": str(tmp_path),
    }
    # the child reads no pytest plugin or start-up file of the parent
    env.pop("PYTHONSTARTUP", None)
    run = subprocess.run(
        [sys.executable, "-c", _BLOCKER + _SMOKE],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stderr[-4000:]
    assert "smoke ok" in run.stdout


def test_the_blocker_blocks(tmp_path):
    env = {**os.environ, "_BLOCKED_MODULES": json.dumps(["pyarrow"])}
    probe = "import polars as pl\ntry:\n    import pyarrow\nexcept ModuleNotFoundError:\n    print('absent')\n"
    run = subprocess.run(
        [sys.executable, "-c", _BLOCKER + probe], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "absent"
