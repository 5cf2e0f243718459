"""The labels road end to end: schemes and their file, missing codes in data, statistics files."""

from __future__ import annotations

import logging
import os
from pathlib import Path

import polars as pl
import pytest

import orvan
from orvan import Design, Sample
from orvan.errors import LabelError
from orvan.questionnaire import LabellingCatalog
from orvan.questionnaire import labels as L

DATA = Path(__file__).resolve().parents[2] / "examples" / "household_survey.csv"
DESIGN = Design(stratum="region", psu="village", wgt="weight")

# One scheme mixing numeric and text codes, as analysts build them for
# questions whose "not asked" code was keyed in as text.
MIXED = L.make_scheme(
    concept="mixed",
    mapping={1: "Yes", 2: "No", 9: "Refused", "NA": "Not asked", "9": "text nine", 300: "big"},
    missing={9, "NA"},
)


@pytest.mark.parametrize(
    "values, dtype, mask, display",
    [
        ([1, 2, 9, None, 300], pl.Int64, [False, False, True, True, False], ["Yes", "No", "Refused", None, "big"]),
        # 300 cannot occur in an 8-bit column: it is left out, not an overflow
        ([1, 2, 9, 3, None], pl.UInt8, [False, False, True, False, True], ["Yes", "No", "Refused", "3", None]),
        (
            [1.0, 9.0, float("nan"), 2.5, None],
            pl.Float64,
            [False, True, True, False, True],
            ["Yes", "Refused", "NaN", "2.5", None],
        ),
        # text codes only: the text "9" is not the number 9
        (
            ["1", "NA", "9", "x", None],
            pl.String,
            [False, True, False, False, True],
            ["1", "Not asked", "text nine", "x", None],
        ),
        ([True, False, None], pl.Boolean, [False, False, True], ["Yes", "false", None]),
    ],
)
def test_mixed_scheme_applies_to_a_column_of_either_kind(values, dtype, mask, display):
    df = pl.DataFrame({"c": pl.Series(values, dtype=dtype)})
    out = df.select(
        L.polars_mask("c", MIXED).alias("m"), L.polars_to_analysis("c", MIXED), L.polars_to_display("c", MIXED)
    )
    assert out["m"].to_list() == mask
    assert out["c"].to_list() == [None if m else v for v, m in zip(df["c"].to_list(), mask)]
    assert out["c_label"].to_list() == display
    # the builders are elementwise: they work lazily, in groups and streaming
    lazy = df.lazy().with_row_index("g").group_by(pl.col("g") % 2).agg(L.polars_mask("c", MIXED).sum())
    assert lazy.collect(engine="streaming")["c"].sum() == sum(mask)


def test_missing_codes_turned_to_nulls_are_not_counted_in_estimates():
    hh = orvan.read_csv(DATA)
    codes = [1, 2, 8, 9, 1, 2]
    hh = hh.with_columns(q1=pl.Series([codes[i % 6] for i in range(hh.height)]))
    cat = LabellingCatalog().add_scheme(
        concept="yes_no",
        mapping={1: "Yes", 2: "No", 8: "Don't know", 9: "Refused"},
        missing_kinds={8: "dnk", 9: "refused"},
    )
    scheme = cat.pick("yes no")
    s = Sample(hh.with_columns(L.polars_to_analysis("q1", scheme)), DESIGN)
    s.wrangling.apply_labels("q1", "Works", {k: v for k, v in scheme.mapping.items()})
    prop = s.estimation.prop("q1", by="area", drop_nulls=True).to_polars()
    assert set(prop["y_level"].to_list()) == {1, 2}
    ref = Sample(hh.filter(pl.col("q1") <= 2), DESIGN).estimation.prop("q1", by="area").to_polars()
    assert prop.select("est").equals(ref.select("est"))
    tab = s.categorical.tabulate("q1", drop_nulls=True).to_polars()
    assert set(tab["rowvar"].to_list()) == {"1", "2"}
    # only refusals missing: "don't know" stays a valid answer
    only_ref = hh.select(L.polars_to_analysis("q1", scheme, kinds={orvan.core.enumerations.MissingKind.REFUSED}))
    assert only_ref["q1"].null_count() == codes.count(9) * hh.height // 6


@pytest.mark.parametrize(
    "element, reason",
    [
        ('{"id":1,"concept":"a"}', "'id' must be a string"),
        ('{"id":"a","concept":["a"]}', "'concept' must be a string"),
        ('{"id":"a","concept":"a","mapping_pairs":[[1,2]]}', "label of code 1 must be a string"),
        ('{"id":"a","concept":"a","mapping_pairs":[[{"x":1},"t"]]}', "must be a JSON scalar"),
        ('{"id":"a","concept":"a","title":5}', "'title' must be a string or null"),
        ('{"id":"a","concept":"a","locale":3}', "'locale' must be a string or null"),
    ],
)
def test_hand_edited_catalogue_with_wrong_types_is_refused(tmp_path, element, reason):
    """A hand-edited file whose members have the wrong type would give schemes that break later calls."""
    path = tmp_path / "labels.json"
    path.write_text("[" + element + "]")
    with pytest.raises(LabelError) as ei:
        LabellingCatalog.load(str(path))
    assert ei.value.where == "labels.LabellingCatalog.load"
    assert reason in str(ei.value.__cause__.__cause__)


def test_catalogue_save_leaves_the_umask_alone_and_keeps_permissions(tmp_path, monkeypatch):
    cat = LabellingCatalog().add_scheme(concept="a", mapping={1: "x"})
    # reading the umask by setting it would open a window in which other
    # threads create world-writable files
    monkeypatch.setattr(os, "umask", lambda *a: pytest.fail("save changed the process umask"))
    new = tmp_path / "new.json"
    cat.save(str(new))
    assert new.read_bytes() == cat.to_bytes()
    assert os.stat(new).st_mode & 0o077 == 0o666 & ~_umask() & 0o077
    os.chmod(new, 0o600)
    cat.save(str(new))
    assert os.stat(new).st_mode & 0o777 == 0o600
    long_name = tmp_path / ("c" * 250 + ".json")  # a temporary name must fit beside it
    cat.save(str(long_name))
    assert LabellingCatalog.load(str(long_name)).list() == cat.list()
    assert sorted(os.listdir(tmp_path)) == sorted([new.name, long_name.name])


def _umask() -> int:
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("Umask:"):
                return int(line.split()[1], 8)
    return 0o022


def test_catalogue_saved_and_loaded_from_threads_stays_whole(tmp_path, race):
    # Threads released together each try three shared scheme ids, register a
    # scheme of their own, save the catalogue to one file and load it back:
    # one thread gets each shared id, every load reads a whole catalogue, the
    # last save holds every scheme and no temporary file is left. Many trials
    # under a narrow switch interval make races show.
    n_threads, trials = 4, 150
    shared = [f"shared{j}" for j in range(3)]
    path = str(tmp_path / "labels.json")
    for trial in range(trials):
        cat = LabellingCatalog()
        cat.save(path)
        refused: list[str] = []
        loaded: list[set[str]] = []

        def work(i: int, cat=cat, refused=refused, loaded=loaded) -> None:
            for concept in shared:
                try:
                    cat.add_scheme(concept=concept, mapping={1: str(i)})
                except LabelError as exc:
                    refused.append(exc.code)
            cat.add_scheme(concept=f"c{i}", mapping={1: "a", "NA": "n"}, missing={"NA"})
            cat.save(path)
            loaded.append({s.id for s in LabellingCatalog.load(path).list(locale="")})

        errors = race(n_threads, work)
        assert not errors, f"trial {trial}: {errors!r}"
        assert refused == ["LABEL_SCHEME_EXISTS"] * (len(shared) * (n_threads - 1)), f"trial {trial}"
        ids = {s.id for s in cat.list(locale="")}
        assert ids == {*shared, *(f"c{i}" for i in range(n_threads))}, f"trial {trial}"
        assert len(loaded) == n_threads and all(seen <= ids for seen in loaded), f"trial {trial}"
        cat.save(path)
        assert {s.id for s in LabellingCatalog.load(path).list(locale="")} == ids, f"trial {trial}"
        assert os.listdir(tmp_path) == ["labels.json"], f"trial {trial}"


@pytest.mark.parametrize(
    "fmt, ext, q1_back, warned",
    [
        ("spss", "sav", {1: "Yes", 2: "No", 9: "Refused"}, "not written for: q1 (codes 'NA', '9', None)"),
        (
            "stata",
            "dta",
            {1: "Yes", 2: "No", 9: "Refused"},
            "not written for: q1 (codes 'NA', '9', None), x (codes 1.5)",
        ),
    ],
)
def test_mixed_value_labels_write_the_codes_the_column_can_hold(tmp_path, caplog, fmt, ext, q1_back, warned):
    df = pl.DataFrame({"q1": [1, 2, 9, 1], "b": [True, False, True, None], "x": [1.5, 9.0, 2.0, None]})
    s = Sample(df)
    s.wrangling.apply_labels(
        ["q1", "b", "x"],
        ["Question [b]1[/b]", "Flag", "X"],
        {"q1": dict(MIXED.mapping) | {None: "null code"}, "b": {True: "T", False: "F"}, "x": {1.5: "half", 9: "nine"}},
    )
    path = tmp_path / f"l.{ext}"
    with caplog.at_level(logging.WARNING, logger="orvan_io"):
        getattr(orvan, f"write_{fmt}")(s, path)
    assert warned in caplog.text
    back = getattr(orvan, f"create_from_{fmt}")(path)
    q1 = back.labels["q1"]
    assert q1.label == "Question [b]1[/b]"
    assert {int(k): v for k, v in q1.categories.items() if k != 300} == q1_back
    assert {int(k): v for k, v in back.labels["b"].categories.items()} == {1: "T", 0: "F"}
    x = {float(k): v for k, v in back.labels["x"].categories.items()}
    assert x == ({1.5: "half", 9.0: "nine"} if fmt == "spss" else {9.0: "nine"})
    assert back.data["q1"].to_list() == [1, 2, 9, 1]
