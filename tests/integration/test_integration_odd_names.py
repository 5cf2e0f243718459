"""Every request family gives on columns with odd names exactly what it gives on plain names.

Polars reads a text as a pattern in many places ("*" as every column, "^...$"
as a regular expression), and runs some Series methods through an expression
on the Series' own name. Each request below runs on the same data twice: once
under plain names and once under names such as "^x$", "a.*", "(y)" and "*",
each taking every role in turn (value, domain, stratum, PSU, weight). Beside
them stand columns ("x", "a", "y", "b") that a name read as a pattern would
reach. The results, with the names mapped back, must be the same.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import msgspec
import numpy as np
import polars as pl
import pytest

import polars_orvan as po
from orvan import Cat, Cross, read_parquet, write_parquet
from orvan.core.design import Design, RepWeights
from orvan.core.enumerations import EstMethod
from orvan.core.expr import col
from orvan.core.sample import Sample
from orvan.errors import ModelError
from orvan.questionnaire.labels import CategoryScheme, polars_mask

# y, x: values; g, h: domains; s, p, w: stratum, PSU, weight; r: response status; k: a spare value
_A = ("y", "g", "s", "w")
_B = ("x", "h", "p", "r")
_ODD = ("^x$", "a.*", "(y)", "*")
_OTHER = ("^b$", "b|c", "[v]", "^.*$")
PLAIN = {role: f"{role}Q" for role in (*_A, *_B, "k")}


def _rotation(i: int) -> dict[str, str]:
    first, second = (_ODD, _OTHER) if i < 4 else (_OTHER, _ODD)
    names = {role: first[(i + j) % 4] for j, role in enumerate(_A)}
    names.update({role: second[(i + j) % 4] for j, role in enumerate(_B)})
    names["k"] = "(k)"
    return names


ROTATIONS = [_rotation(i) for i in range(8)]


def _frame(names: dict[str, str]) -> pl.DataFrame:
    rng = np.random.default_rng(3)
    n = 48
    data = pl.DataFrame(
        {
            "y": rng.normal(10, 2, n),
            "x": rng.uniform(2, 6, n),
            "g": ["a", "b", "c"] * 16,
            "h": [1, 2] * 24,
            "s": [i // 12 for i in range(n)],  # 4 strata of 2 PSUs each
            "p": [i // 6 for i in range(n)],
            "w": rng.uniform(1, 3, n),
            "r": ["rr", "nr", "in", "uk"] * 12,
            "k": rng.integers(0, 5, n).astype(float),
        }
    ).rename(names)
    decoys = pl.DataFrame({c: rng.normal(0, 1, n) for c in ("x", "a", "y", "b")})
    return pl.concat([decoys, data], how="horizontal")


def _sample(names: dict[str, str]) -> Sample:
    return Sample(_frame(names), Design(stratum=names["s"], psu=names["p"], wgt=names["w"], mos=names["x"]))


def _norm(v: Any, back: dict[str, str]) -> Any:
    """``v`` as plain values, every column name in it mapped back to its role."""
    if isinstance(v, Sample):
        v = v.data
    if isinstance(v, pl.DataFrame):
        return [_norm(c, back) for c in v.columns], [_norm(r, back) for r in v.rows()]
    if isinstance(v, np.ndarray):
        return _norm(v.tolist(), back)
    if isinstance(v, (list, tuple)):
        return [_norm(x, back) for x in v]
    if isinstance(v, dict):
        return {_norm(k, back): _norm(x, back) for k, x in v.items()}
    if isinstance(v, str):
        if v in back:
            return back[v]
        for name, role in sorted(back.items(), key=lambda kv: -len(kv[0])):
            v = v.replace(name, f"\0{role}\0")
        return v.replace("\0", "")
    if isinstance(v, float) and math.isnan(v):
        return "nan"
    return v


def _rec(obj: Any) -> Any:
    """A record (or records) as plain values; the time of a description is left out."""
    out = msgspec.to_builtins(obj)
    if isinstance(out, dict):
        out.pop("generated_at", None)
    return out


def _est(e: Any) -> pl.DataFrame:
    return e.to_polars()


def _with_reps(s: Sample, n: dict[str, str], method: EstMethod, fay: float = 0.0) -> Sample:
    """The sample's jackknife replicate columns read as replicates of another method."""
    jk = s.weighting.create_jk_wgts()
    cols = jk.design.rep_wgts.columns
    rw = RepWeights(method=method, prefix="rep", n_reps=len(cols), fay_coef=fay, names=tuple(cols))
    return Sample(jk.data, Design(stratum=n["s"], psu=n["p"], wgt=n["w"], rep_wgts=rw))


def _binomial_refusal(s: Sample, n: dict[str, str]) -> Any:
    """A binomial response outside 0 and 1 is refused, naming its values."""
    with pytest.raises(ModelError) as info:
        s.glm.fit(n["h"], x=[n["x"]], family="binomial")
    return info.value.code, info.value.detail


def _polars_taylor(s: Sample, n: dict[str, str]) -> list[Any]:
    f = _frame(n)
    kw = dict(weight_col=n["w"], strata_col=n["s"], psu_col=n["p"])
    return [
        po.taylor_mean(f, value_col=n["y"], by_col=n["g"], **kw),
        po.taylor_prop(f, value_col=n["g"], by_col=[n["h"]], **kw),
        po.taylor_ratio(f, numerator_col=n["y"], denominator_col=n["x"], by_col=n["g"], **kw),
        po.taylor_total(f, value_col=n["y"], deff=True, **kw),
    ]


def _polars_replicate(s: Sample, n: dict[str, str]) -> list[Any]:
    jk = s.weighting.create_jk_wgts()
    kw = dict(weight_col=n["w"], rep_weight_cols=jk.design.rep_wgts.columns, method="jackknife")
    return [
        po.replicate_mean(jk.data, value_col=n["y"], by_col=n["g"], **kw),
        po.replicate_prop(jk.data, value_col=n["g"], **kw),
        po.replicate_ratio(jk.data, numerator_col=n["y"], denominator_col=n["x"], **kw),
    ]


def _parquet(s: Sample, n: dict[str, str], tmp_path: Any) -> Any:
    s.wrangling.apply_labels([n["g"], n["y"]], ["G", "Y"], {"a": "Alpha"}, strict=False)
    path = tmp_path / "odd.parquet"
    write_parquet(s, path)
    return read_parquet(path)


def _nan_as_null(s: Sample, n: dict[str, str]) -> Any:
    f = _frame(n)
    y = f[n["y"]].to_numpy().copy()
    y[::5] = np.nan
    f = f.with_columns(pl.Series(n["y"], y))
    # in one piece, and in two (a column in several pieces is joined into a buffer of its own)
    return [Sample(f).data, Sample(pl.concat([f.head(20), f.tail(28)], rechunk=False)).data]


def _drop_nulls(s: Sample, n: dict[str, str]) -> Any:
    """Requests that leave out the rows with a missing value in the columns they read."""
    f = _frame(n)
    f = f.with_columns(
        pl.Series(n[c], [None if i % m == 3 else v for i, v in enumerate(f[n[c]].to_list())])
        for c, m in (("y", 7), ("x", 5), ("g", 11), ("w", 13))
    )
    t = Sample(f, Design(stratum=n["s"], psu=n["p"], wgt=n["w"], mos=n["x"]))
    return [
        _est(t.estimation.mean(n["y"], by=n["g"], drop_nulls=True)),
        _est(t.estimation.ratio(n["y"], n["x"], drop_nulls=True)),
        t.clone().sampling.srs(2, by=n["g"], drop_nulls=True, rstate=1),
        t.clone().sampling.pps_wr(3, by=n["g"], drop_nulls=True, rstate=1),
        t.clone().weighting.create_jk_wgts(drop_nulls=True),
    ]


def _tiny_weights(s: Sample, n: dict[str, str]) -> Any:
    """Weights of subnormal size, one of them missing, are named in a warning."""
    f = _frame(n).with_columns(pl.Series(n["w"], [None if i == 4 else 1e-310 * (1 + i % 3) for i in range(48)]))
    with pytest.warns(UserWarning, match="subnormal"):
        return [(w.code, w.detail) for w in Sample(f, Design(wgt=n["w"])).warnings]


def _singletons(s: Sample, n: dict[str, str]) -> Any:
    t = s.wrangling.filter_records(col(n["p"]) != 0)  # stratum 0 keeps one PSU
    return _rec(t.singleton.detected())


def _missing_codes(s: Sample, n: dict[str, str]) -> Any:
    scheme = CategoryScheme("q", "q", {1: "Yes", 2: "No"}, missing={2})
    return s.data.select(polars_mask(n["h"], scheme).alias("m"))


CASES: dict[str, Callable[..., Any]] = {
    # estimation
    "mean": lambda s, n: _est(s.estimation.mean(n["y"], deff=True)),
    "mean by": lambda s, n: _est(s.estimation.mean(n["y"], by=n["g"])),
    "total by": lambda s, n: _est(s.estimation.total(n["y"], by=n["h"], deff=True)),
    "total as factor": lambda s, n: _est(s.estimation.total(n["h"], as_factor=True)),
    "prop by": lambda s, n: _est(s.estimation.prop(n["g"], by=n["h"])),
    "ratio by": lambda s, n: _est(s.estimation.ratio(n["y"], n["x"], by=n["g"])),
    "median": lambda s, n: _est(s.estimation.median(n["y"])),
    # tables and t-tests
    "tabulate": lambda s, n: s.categorical.tabulate(n["g"]).to_polars(),
    "crosstab": lambda s, n: [(t := s.categorical.tabulate(n["g"], n["h"])).to_polars(), _rec(t.stats)],
    "ttest by": lambda s, n: _rec(s.categorical.ttest(n["y"], mean_h0=10, by=n["g"]).items),
    "ttest groups": lambda s, n: _rec(s.categorical.ttest(n["y"], group=n["h"]).items),
    "ttest pair": lambda s, n: _rec(s.categorical.ttest(n["y"], y_pair=n["x"]).items),
    "ttest one group": lambda s, n: _rec(s.categorical.ttest_one_group(n["y"], 10)),
    # models
    "glm": lambda s, n: s.glm.fit(n["y"], x=[n["x"], Cat(n["g"]), Cross(Cat(n["h"]), n["x"])]).to_polars(),
    "glm cat cross": lambda s, n: _rec(
        s.glm.fit(n["y"], x=[Cat(n["g"], ref="b"), Cross(Cat(n["g"]), Cat(n["h"]))]).coefs
    ),
    "glm binomial refusal": _binomial_refusal,
    # weighting
    "rake": lambda s, n: s.weighting.rake(
        controls={n["g"]: {"a": 100.0, "b": 50.0, "c": 70.0}, n["h"]: {1: 120.0, 2: 100.0}}
    ),
    "poststratify": lambda s, n: s.weighting.poststratify(controls={"a": 100.0, "b": 50.0, "c": 70.0}, by=n["g"]),
    "poststratify cross": lambda s, n: s.weighting.poststratify(
        factors={(g, h): 1.0 + i / 4 for i, (g, h) in enumerate((g, h) for g in "abc" for h in (1, 2))},
        by=Cross(n["g"], n["h"]),
    ),
    "calibrate": lambda s, n: s.weighting.calibrate(
        controls={n["x"]: 900.0, Cat(n["g"]): {"a": 100.0, "b": 50.0, "c": 70.0}}
    ),
    "calibrate by": lambda s, n: s.weighting.calibrate(
        controls={"a": {n["x"]: 300.0}, "b": {n["x"]: 200.0}, "c": {n["x"]: 250.0}}, by=n["g"]
    ),
    "aux matrix": lambda s, n: s.weighting.build_aux_matrix(x=[n["x"], Cat(n["g"])], by=n["h"]),
    "control template": lambda s, n: s.weighting.control_aux_template(x=[n["x"], Cat(n["g"])], by=n["h"]),
    "margins template": lambda s, n: s.weighting.controls_margins_template(margins={"m": n["g"]}),
    "nonresponse": lambda s, n: s.weighting.adjust_nr(n["r"], n["g"]),
    "normalize": lambda s, n: s.weighting.normalize(),
    "normalize by": lambda s, n: s.weighting.normalize({"a": 10.0, "b": 20.0, "c": 30.0}, by=n["g"]),
    # replicate weights and their estimates
    "jackknife": lambda s, n: [
        (t := s.weighting.create_jk_wgts()).data,
        _est(t.estimation.mean(n["y"], by=n["g"])),
        _est(t.estimation.prop(n["g"])),
        _est(t.estimation.ratio(n["y"], n["x"])),
        _est(t.estimation.median(n["y"])),
    ],
    "bootstrap": lambda s, n: [
        (t := s.weighting.create_bs_wgts(6, rstate=2)).data,
        _est(t.estimation.total(n["y"], by=n["g"])),
    ],
    "brr": lambda s, n: [
        (t := s.weighting.create_brr_wgts(fay_coef=0.3)).data,
        _est(t.estimation.mean(n["y"], by=n["h"])),
    ],
    "sdr estimates": lambda s, n: _est(_with_reps(s, n, EstMethod.SDR).estimation.total(n["y"], by=n["g"])),
    "replicate tables and t-tests": lambda s, n: [
        (t := s.weighting.create_jk_wgts()).categorical.tabulate(n["g"], n["h"]).to_polars(),
        _rec(t.categorical.ttest(n["y"], group=n["h"]).items),
    ],
    "replicate weighting": lambda s, n: [
        s.clone().weighting.create_jk_wgts().weighting.rake(controls={n["g"]: {"a": 100.0, "b": 50.0, "c": 70.0}}),
        s.clone().weighting.create_bs_wgts(4, rstate=1).weighting.poststratify(factors=2.0),
        s.clone().weighting.create_jk_wgts().weighting.adjust_nr(n["r"], n["g"]),
        s.clone().weighting.create_jk_wgts().weighting.normalize(by=n["g"]),
    ],
    # selection
    "srs": lambda s, n: s.sampling.srs(5, rstate=1),
    "srs by": lambda s, n: s.sampling.srs({"a": 2, "b": 3, "c": 1}, by=n["g"], rstate=1),
    "srs wr by two": lambda s, n: s.sampling.srs(2, by=[n["g"], n["h"]], wr=True, rstate=1),
    "pps sys sorted": lambda s, n: s.sampling.pps_sys(4, by=n["h"], sort_by=n["x"], rstate=1),
    "pps sys shuffled": lambda s, n: s.sampling.pps_sys(4, by=n["h"], sort_by=[n["h"], n["x"]], shuffle=True, rstate=1),
    "pps brewer": lambda s, n: s.sampling.pps_brewer(3, by=n["g"], rstate=1),
    "pps wr": lambda s, n: s.sampling.pps_wr(3, by=n["g"], rstate=1),
    "pps murphy": lambda s, n: s.sampling.pps_murphy(2, by=n["g"], rstate=1),
    "pps rs": lambda s, n: s.sampling.pps_rs(3, by=n["g"], rstate=1),
    # wrangling
    "recode": lambda s, n: s.wrangling.recode(n["g"], {"A": ["a", "b"]}),
    "recode in place": lambda s, n: s.wrangling.recode([n["g"]], {"A": ["a"]}, replace=True),
    "categorize": lambda s, n: s.wrangling.categorize(n["y"], [0, 9, 11, 99], ["lo", "mid", "hi"]),
    "top code": lambda s, n: s.wrangling.top_code({n["y"]: 11.0, n["x"]: 4.0}),
    "bottom and top code": lambda s, n: s.wrangling.bottom_and_top_code({n["y"]: (9.0, 11.0)}, replace=True),
    "bottom code into": lambda s, n: s.wrangling.bottom_code({n["y"]: 9.0}, into="floor"),
    "rename": lambda s, n: [
        (t := s.wrangling.rename_columns({n["y"]: "Y", n["g"]: "G", n["w"]: "W"})).data,
        _est(t.estimation.mean("Y", by="G")),
    ],
    "keep and remove": lambda s, n: [
        s.clone().wrangling.keep_columns([n["y"], n["g"]], force=True),
        s.clone().wrangling.remove_columns([n["x"], n["k"]], force=True),
    ],
    "labels": lambda s, n: [
        (t := s.wrangling.apply_labels([n["g"], n["y"]], ["G", "Y"], {"a": "Alpha"}, strict=False)).labels,
        t.categorical.tabulate(n["g"]).to_polars(),
    ],
    "filter": lambda s, n: s.wrangling.filter_records(col(n["y"]) > 10, check_singletons=True, on_singletons="ignore"),
    "show records": lambda s, n: s.show_records(col(n["g"]) == "a", columns=[n["y"], n["g"]]),
    # description, the plug-in, files, missing codes
    "describe": lambda s, n: _rec(s.describe(weighted=True)),
    "describe by a weight column": lambda s, n: _rec(
        s.describe(columns=[n["y"], n["g"], n["h"]], weighted=True, weight_col=n["x"])
    ),
    "nan as null": _nan_as_null,
    "drop nulls": _drop_nulls,
    "tiny weights": _tiny_weights,
    "singletons": _singletons,
    "polars taylor": _polars_taylor,
    "polars replicate": _polars_replicate,
    "parquet with labels": _parquet,
    "missing codes": _missing_codes,
}

_PLAIN_RESULTS: dict[str, Any] = {}


def _run(request_: Callable[..., Any], names: dict[str, str], tmp_path: Any) -> Any:
    s = _sample(names)
    out = request_(s, names, tmp_path) if request_ in (_parquet,) else request_(s, names)
    return repr(_norm(out, {v: k for k, v in names.items()}))


@pytest.mark.parametrize("rotation", range(len(ROTATIONS)), ids=lambda i: "/".join(ROTATIONS[i][r] for r in _A))
@pytest.mark.parametrize("case", list(CASES))
def test_odd_names_give_what_plain_names_give(case, rotation, tmp_path):
    request_ = CASES[case]
    if case not in _PLAIN_RESULTS:
        _PLAIN_RESULTS[case] = _run(request_, PLAIN, tmp_path)
    assert _run(request_, ROTATIONS[rotation], tmp_path) == _PLAIN_RESULTS[case]
