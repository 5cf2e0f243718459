"""One contract for every request that groups rows by a column's values.

Each hostile label column below goes through every grouping argument of every
such request (the doors): domains, t-test groups, table variables,
proportions, normalisation domains, post-strata, raking margins, nonresponse
classes, calibration's and the GLM's ``Cat``, the strata of replicate creation
and of selection.
Every door must find the same groups: distinct values are distinct groups
("02", "2" and "2.0"; "a", " a", "A" and "a "; 2**53 beside 2**53 + 1; the
categories used of a Categorical or Enum), values equal as numbers are one
group (-0.0 and 0.0 of a float column), and a missing label (null, or NaN) is
refused naming the column and its count of rows, unless ``drop_nulls=True``
leaves those rows out (a request without ``drop_nulls`` refuses it).

A new request that groups rows by a column's values must join ``DOORS``.
"""

from __future__ import annotations

import math
import re
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import polars as pl
import pytest

import polars_orvan as po
from orvan import Design, Sample
from orvan.core.enumerations import TableUnits
from orvan.core.terms import Cat
from orvan.errors import DimensionError, ModelError

N = 120
_ROW = np.arange(N)

# column -> (values cycled over the rows, their dtype): a group per value, unless
# values are equal as numbers; an Enum's unused category is no group
HOSTILE: dict[str, tuple[list[Any], Any]] = {
    "numtext": (["02", "2", "2.0"], pl.String),
    "blanks": (["a", " a", "A", "a "], pl.String),
    "categ": (["x", "02", "2"], pl.Categorical),
    "enum": (["lo", "hi", "mid"], pl.Enum(["lo", "mid", "hi", "unused"])),
    "bigint": ([2**53, 2**53 + 1], pl.Int64),
    "zeros": ([-0.0, 0.0, 1.0], pl.Float64),
    "flag": ([True, False], pl.Boolean),
}
# missing labels: a null of a text column, a NaN of a float column
MISSING: dict[str, tuple[list[Any], Any]] = {
    "nulls": (["a", None, "b"], pl.String),
    "nans": ([1.0, 2.0, float("nan")], pl.Float64),
}


def _group(value: Any) -> Any:
    """The group of a value: floats equal as numbers are one group (-0.0 is 0.0)."""
    return value + 0.0 if isinstance(value, float) else value


def _frame() -> pl.DataFrame:
    cols: dict[str, pl.Series] = {}
    for name, (values, dtype) in {**HOSTILE, **MISSING}.items():
        cycled = [values[i % len(values)] for i in range(N)]
        cols[name] = pl.Series(name, cycled, dtype=dtype)
    return pl.DataFrame(
        {
            **cols,
            "rid": _ROW,
            "st": _ROW % 2,
            "psu": _ROW // 2,
            "w": 1.0 + (_ROW * 7 % 5) / 2.0,
            "y": np.round(10.0 + (_ROW * 37 % 11) + _ROW**2 / 97.0, 4),
            "x": 1.0 + (_ROW * 3 % 7),
            "one": np.ones(N),
            # two PSUs in every group of a label cycling over k values (BRR's design)
            **{f"half{k}": (_ROW // k) % 2 for k in (2, 3, 4)},
            # two groups in every label's rows, in rows of both strata
            "g": np.where((_ROW // 12) % 2 == 0, "p", "q"),
            "resp": np.where(np.isin(_ROW % 13, [0, 3, 4, 9]) | (_ROW % 17 == 5), "n", "r"),
        }
    )


FRAME = _frame()


def _truth(col: str) -> dict[Any, np.ndarray]:
    """Rows of every group of ``col`` (missing labels left out)."""
    out: dict[Any, list[int]] = {}
    for i, v in enumerate(FRAME[col].to_list()):
        if v is None or (isinstance(v, float) and math.isnan(v)):
            continue
        out.setdefault(_group(v), []).append(i)
    return {k: np.asarray(v) for k, v in out.items()}


def _sample(design: Design | None = None) -> Sample:
    return Sample(FRAME, design or Design(stratum="st", psu="psu", wgt="w"))


def _text(label: Any) -> str:
    """A group's label as the tables write it: a text as it stands, a number by its value."""
    if isinstance(label, bool):
        return str(label).lower()
    if isinstance(label, float) and label.is_integer():
        return str(int(label))
    return str(label)


def _level(label: Any) -> Any:
    """A domain label of an estimate (a one-value tuple) as a group."""
    return _group(label[0] if isinstance(label, tuple) else label)


# ---------------------------------------------------------------------------
# The doors: each runs one request grouping by ``col`` and gives, per group it
# found, the number that tells the groups apart (a weighted count, a mean, a
# total reached, rows drawn), keyed by the group as the door labels it.
# ---------------------------------------------------------------------------

W = FRAME["w"].to_numpy()
Y = FRAME["y"].to_numpy()
P = FRAME["g"].to_numpy() == "p"


def _wsum(rows: np.ndarray) -> float:
    return float(W[rows].sum())


def _wmean(rows: np.ndarray) -> float:
    return float((W[rows] * Y[rows]).sum() / W[rows].sum())


def _controls(col: str) -> dict[Any, float]:
    """A distinct total for every group, keyed by a value as the data write it."""
    return {v: 100.0 * (j + 1) for j, v in enumerate(dict.fromkeys(FRAME[col].drop_nulls().to_list()))}


def _by_level(est: Any) -> dict[Any, float]:
    return {_level(p.by_level): p.est for p in est.estimates}


def _y_level(est: Any) -> dict[Any, float]:
    return {_group(p.y_level): p.est for p in est.estimates}


def _totals(s: Sample, col: str, name: str = "k") -> dict[Any, float]:
    """The total of column ``name`` over each group of ``col`` (-0.0 read as 0.0)."""
    d = s.data
    key = (pl.col(col) + 0.0) if d.schema[col].is_float() else pl.col(col)
    agg = pl.col(name).sum() if name != "__rows__" else pl.len()
    return {k: float(v) for k, v in d.group_by(key.alias(col)).agg(agg.alias("v")).iter_rows()}


def _jk() -> Sample:
    return _sample().weighting.create_jk_wgts()


def _strata_count(s: Sample) -> dict[Any, float]:
    """The strata a replicate creation found: its PSUs (rows with replicate
    weights, every row its own PSU) less its degrees of freedom."""
    rep = s.design.rep_wgts
    psus = int(s.data[rep.columns[0]].is_not_null().sum())
    return {"strata": float(psus - rep.df)}


def _stratified(col: str, psu: str = "rid", **design_args: Any) -> Sample:
    design = Design(stratum=col, psu=psu, wgt="w", **design_args)
    if col in MISSING:
        # the design's own null group is kept only with a warning
        with pytest.warns(UserWarning, match="__Null__"):
            return _sample(design)
    return _sample(design)


def _glm(col: str, dn: bool) -> dict[Any, float]:
    coefs = {c.term: c.est for c in _sample().glm.fit("y", x=[Cat(col)], drop_nulls=dn).coefs}
    base = coefs.pop("_intercept_")
    out: dict[Any, float] = {"__base__": base}
    out.update({term.removeprefix(f"{col}_"): base + est for term, est in coefs.items()})
    return out


def _ttest_by(col: str, dn: bool) -> dict[Any, float]:
    res = _sample().categorical.ttest("y", group="g", by=col, drop_nulls=dn)
    return {_group(e.by_level): e.est for t in res.items for e in t.estimates if e.group_level == "p"}


def _ttest_group(col: str, dn: bool) -> dict[Any, float]:
    res = _sample().categorical.ttest("y", group=col, drop_nulls=dn)
    return {_group(e.group_level): e.est for e in res.items[0].estimates}


def _table_cols(col: str, dn: bool) -> dict[Any, float]:
    t = _sample().categorical.tabulate("g", col, units=TableUnits.COUNT, drop_nulls=dn)
    out: dict[Any, float] = {}
    for c in t.estimates:
        out[c.colvar] = out.get(c.colvar, 0.0) + c.est
    return out


@dataclass(frozen=True)
class Door:
    name: str
    # (col, drop_nulls) -> {group as the door labels it: its number}
    run: Callable[[str, bool], dict[Any, float]]
    # (col, group, its rows, all rows kept) -> the number the group should give
    want: Callable[[str, Any, np.ndarray, np.ndarray], float]
    # how the door labels a group (None: it gives the strata count only)
    label: Callable[[Any], Any] | None = _group
    # the request has drop_nulls (else a missing label is refused outright)
    drops: bool = True
    # the door needs exactly two groups (the groups of a two-group t-test)
    two_groups: bool = False
    # the door keeps missing labels as a domain of their own, with a warning (the
    # Polars plug-in, which groups a frame's rows as they stand)
    warns: bool = False


def _plugin(col: str, replicate: bool) -> dict[Any, float]:
    frame = FRAME.with_columns(r1=pl.col("w") * (1 + (pl.col("rid") % 3) / 10), r2=pl.col("w"))
    if replicate:
        out = po.replicate_total(
            frame, value_col="one", weight_col="w", rep_weight_cols=["r1", "r2"], method="Jackknife", by_col=col
        )
    else:
        out = po.taylor_total(frame, value_col="one", weight_col="w", strata_col="st", psu_col="psu", by_col=col)
    return {_group(k): v for k, v in out.select(col, "est").iter_rows()}


DOORS = [
    Door(
        "mean by",
        lambda c, dn: _by_level(_sample().estimation.mean("y", by=c, drop_nulls=dn)),
        lambda c, g, r, k: _wmean(r),
    ),
    Door(
        "total by",
        lambda c, dn: _by_level(_sample().estimation.total("one", by=c, drop_nulls=dn)),
        lambda c, g, r, k: _wsum(r),
    ),
    Door(
        "ratio by",
        lambda c, dn: _by_level(_sample().estimation.ratio("y", "one", by=c, drop_nulls=dn)),
        lambda c, g, r, k: _wmean(r),
    ),
    Door(
        "prop by",
        lambda c, dn: {
            _level(p.by_level): p.est
            for p in _sample().estimation.prop("g", by=c, drop_nulls=dn).estimates
            if p.y_level == "p"
        },
        lambda c, g, r, k: _wsum(r[P[r]]) / _wsum(r),
    ),
    Door(
        "replicate total by",
        lambda c, dn: _by_level(_jk().estimation.total("one", by=c, drop_nulls=dn)),
        lambda c, g, r, k: _wsum(r),
    ),
    Door("plug-in Taylor by", lambda c, dn: _plugin(c, False), lambda c, g, r, k: _wsum(r), drops=False, warns=True),
    Door("plug-in replicate by", lambda c, dn: _plugin(c, True), lambda c, g, r, k: _wsum(r), drops=False, warns=True),
    Door(
        "prop",
        lambda c, dn: _y_level(_sample().estimation.prop(c, drop_nulls=dn)),
        lambda c, g, r, k: _wsum(r) / _wsum(k),
    ),
    Door(
        "replicate prop",
        lambda c, dn: _y_level(_jk().estimation.prop(c, drop_nulls=dn)),
        lambda c, g, r, k: _wsum(r) / _wsum(k),
    ),
    Door(
        "table rows",
        lambda c, dn: {
            x.rowvar: x.est for x in _sample().categorical.tabulate(c, units=TableUnits.COUNT, drop_nulls=dn).estimates
        },
        lambda c, g, r, k: _wsum(r),
        label=_text,
    ),
    Door("table columns", _table_cols, lambda c, g, r, k: _wsum(r), label=_text),
    Door("t-test by", _ttest_by, lambda c, g, r, k: _wmean(r[P[r]])),
    Door("t-test groups", _ttest_group, lambda c, g, r, k: _wmean(r), two_groups=True),
    Door(
        "poststratify by",
        lambda c, dn: _totals(_sample().weighting.poststratify(_controls(c), by=c, wgt_name="k"), c),
        lambda c, g, r, k: _controls(c)[g],
        drops=False,
    ),
    Door(
        "normalize by",
        lambda c, dn: _totals(_sample().weighting.normalize(by=c, wgt_name="k"), c),
        lambda c, g, r, k: float(len(r)),
        drops=False,
    ),
    Door(
        "rake margin",
        lambda c, dn: _totals(_sample().weighting.rake(controls={c: _controls(c)}, wgt_name="k"), c),
        lambda c, g, r, k: _controls(c)[g],
        drops=False,
    ),
    Door(
        "calibrate Cat",
        lambda c, dn: _totals(_sample().weighting.calibrate(controls={Cat(c): _controls(c)}, wgt_name="k"), c),
        lambda c, g, r, k: _controls(c)[g],
        drops=False,
    ),
    Door(
        "nonresponse classes",
        # a class's respondents take its whole weight
        lambda c, dn: _totals(
            _sample().weighting.adjust_nr(
                "resp", by=c, resp_mapping={"rr": "r", "nr": "n"}, wgt_name="k", drop_nulls=dn
            ),
            c,
        ),
        lambda c, g, r, k: _wsum(r),
    ),
    Door("GLM Cat", _glm, lambda c, g, r, k: _wmean(r), label=str),
    Door(
        "jackknife strata",
        lambda c, dn: _strata_count(_stratified(c).weighting.create_jk_wgts(drop_nulls=dn)),
        None,
        label=None,
    ),  # type: ignore[arg-type]
    Door(
        "bootstrap strata",
        lambda c, dn: _strata_count(_stratified(c).weighting.create_bs_wgts(n_reps=400, drop_nulls=dn, rstate=3)),
        None,  # type: ignore[arg-type]
        label=None,
    ),
    Door(
        "BRR strata",
        # two PSUs in every stratum; the degrees of freedom are the strata
        lambda c, dn: {
            "strata": float(
                _stratified(c, f"half{len({**HOSTILE, **MISSING}[c][0])}")
                .weighting.create_brr_wgts(drop_nulls=dn)
                .design.rep_wgts.df
            )
        },
        None,  # type: ignore[arg-type]
        label=None,
    ),
    Door(
        "selection by",
        lambda c, dn: _totals(_sample(Design(wgt="w")).sampling.srs(3, by=c, drop_nulls=dn, rstate=5), c, "__rows__"),
        lambda c, g, r, k: 3.0,
    ),
    Door(
        "selection strata",
        lambda c, dn: _totals(_stratified(c).sampling.srs(3, drop_nulls=dn, rstate=5), c, "__rows__"),
        lambda c, g, r, k: 3.0,
    ),
    Door(
        "PPS selection strata",
        lambda c, dn: _totals(_stratified(c, mos="x").sampling.pps_sys(3, drop_nulls=dn, rstate=5), c, "__rows__"),
        lambda c, g, r, k: 3.0,
    ),
]


def _check(door: Door, col: str, got: dict[Any, float]) -> None:
    truth = _truth(col)
    kept = np.sort(np.concatenate(list(truth.values())))
    if door.label is None:
        assert got == {"strata": float(len(truth))}, (door.name, col)
        return
    want = {door.label(g): door.want(col, g, rows, kept) for g, rows in truth.items()}
    if "__base__" in got:
        # the GLM names every group but its reference level, the intercept's
        base = got.pop("__base__")
        unnamed = [lb for lb in want if lb not in got]
        assert len(unnamed) == 1, (door.name, col, sorted(got), sorted(want))
        got[unnamed[0]] = base
    assert sorted(got, key=repr) == sorted(want, key=repr), (door.name, col)
    for lb, value in want.items():
        assert got[lb] == pytest.approx(value, rel=1e-9), (door.name, col, lb)


def _doors_for(cols: dict[str, Any]) -> list[Any]:
    return [
        pytest.param(door, col, id=f"{door.name}-{col}")
        for door in DOORS
        for col in cols
        if not door.two_groups or len({_group(v) for v in cols[col][0] if v is not None}) == 2
    ]


@pytest.mark.parametrize(("door", "col"), _doors_for(HOSTILE))
def test_distinct_values_are_distinct_groups(door: Door, col: str):
    _check(door, col, door.run(col, False))


@pytest.mark.parametrize(("door", "col"), _doors_for(MISSING))
def test_missing_labels_are_refused_or_dropped(door: Door, col: str):
    count = len(_ROW) - sum(len(r) for r in _truth(col).values())
    if door.warns:
        with pytest.warns(UserWarning) as caught:
            door.run(col, False)
        text = str(caught[0].message)
        assert col in text and re.search(rf"\b{count}\b", text), (door.name, text)
        return
    with pytest.raises((ValueError, DimensionError, ModelError)) as err:
        door.run(col, False)
    text = str(err.value)
    assert col in text and re.search(rf"\b{count}\b", text), (door.name, text)
    if door.drops:
        _check(door, col, door.run(col, True))


def test_a_missing_label_named_by_the_controls_is_a_level_of_its_own():
    # normalisation, post-stratification and calibration take the caller's total of the null level
    totals = {"a": 100.0, "b": 200.0, None: 50.0}
    norm = _sample().weighting.normalize(totals, by="nulls", wgt_name="k")
    ps = _sample().weighting.poststratify(totals, by="nulls", wgt_name="k")
    cal = _sample().weighting.calibrate(controls={Cat("nulls"): totals}, wgt_name="k")
    for s in (norm, ps, cal):
        assert _totals(s, "nulls") == pytest.approx(totals)
