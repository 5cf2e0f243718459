"""Keywords of R and pandas answered with the ones orvan takes: selection, wrangling, sizes and file readers."""

from __future__ import annotations

import polars as pl
import pytest

import orvan
from orvan import Design, Sample
from orvan.errors import MethodError


@pytest.fixture
def sample() -> Sample:
    frame = pl.DataFrame({"x": [1.0, None, 3.0, 4.0], "g": ["a", "a", "b", "b"], "m": [1.0, 2.0, 3.0, 4.0]})
    return Sample(frame, Design(mos="m"))


@pytest.fixture
def files(tmp_path):
    pl.DataFrame({"x": [1, 2]}).write_csv(tmp_path / "d.csv")
    pl.DataFrame({"x": [1, 2]}).write_parquet(tmp_path / "d.parquet")
    return tmp_path


# (the case, the call, the words the message must hold)
SAMPLE_CASES = [
    (
        "srs weights",
        lambda s: s.sampling.srs(2, weights="m"),
        ("Selection.srs() takes no argument 'weights'", "pps_sys"),
    ),
    ("srs replace", lambda s: s.sampling.srs(2, replace=True), "replace= is wr= here"),
    ("srs strata", lambda s: s.sampling.srs(1, strata="g"), "strata= is by= here"),
    ("pps seed", lambda s: s.sampling.pps_sys(2, seed=1), "seed= is rstate= here"),
    (
        "filter na_rm",
        lambda s: s.wrangling.filter_records(orvan.col("x") > 1, na_rm=True),
        ("takes no argument 'na_rm'", "already leaves out the rows whose condition is null", "is_not_null()"),
    ),
    ("filter subset", lambda s: s.wrangling.filter_records(subset=orvan.col("x") > 1), "subset= is where= here"),
    ("recode", lambda s: s.wrangling.recode("g", {"a": "b"}, bogus=1), "Wrangling.recode() takes no argument 'bogus'"),
    ("size N", lambda s: orvan.SampSize(N=1000), "SampSize() takes no argument 'N': N= is pop_size= here"),
    ("size conf.level", lambda s: orvan.SampSize().estimate_prop(0.5, 0.05, **{"conf.level": 0.95}), "is alpha= here"),
]


@pytest.mark.parametrize(("case", "call", "words"), SAMPLE_CASES, ids=[c[0] for c in SAMPLE_CASES])
def test_entry_points_answer_r_names(sample, case, call, words):
    with pytest.raises(TypeError) as caught:
        call(sample)
    assert isinstance(caught.value, MethodError), case
    text = " ".join(str(caught.value).split())
    for part in words if isinstance(words, tuple) else (words,):
        assert part in text, case


READER_CASES = [
    (
        orvan.create_from_csv,
        "d.csv",
        "na_strings",
        "create_from_csv() takes no argument 'na_strings': na_strings= is null_values= here",
    ),
    (orvan.read_csv, "d.csv", "sep", "read_csv() takes no argument 'sep': sep= is separator= here"),
    (orvan.scan_csv, "d.csv", "header", "header= is has_header= here"),
    (orvan.read_parquet, "d.parquet", "usecols", "usecols= is columns= here"),
    (orvan.create_from_parquet, "d.parquet", "nrows", "nrows= is n_rows= here"),
    (orvan.read_csv, "d.csv", "na.strings", "na.strings= is null_values= here"),
]


@pytest.mark.parametrize(("reader", "name", "keyword", "words"), READER_CASES)
def test_readers_answer_the_keywords_of_other_readers(files, reader, name, keyword, words):
    with pytest.raises(TypeError) as caught:
        reader(files / name, **{keyword: ["NA"]})
    assert isinstance(caught.value, MethodError)
    assert words in " ".join(str(caught.value).split())
    # the keyword it names is taken
    taken = words.split(" is ")[-1].split("=")[0]
    if taken == "null_values":
        assert reader(files / name, null_values=["NA"]) is not None
