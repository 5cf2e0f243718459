"""A newcomer's slips, each refused (or warned about) by a message that names
the slip and the fix, on the household survey."""

import re
import warnings
from pathlib import Path

import polars as pl
import pytest

import orvan
from orvan import Cat, Design, EstMethod, Sample
from orvan.errors import MethodError, ModelError
from orvan.utils.checks import FormulaGivenError

DATA = Path(__file__).resolve().parents[2] / "examples" / "household_survey.csv"
# R's stratified API sample as R's write.csv writes it ("NA" for a missing value)
API = Path(__file__).resolve().parents[1] / "reference" / "apistrat_written.csv"


@pytest.fixture(scope="module")
def hh():
    return pl.read_csv(DATA)


@pytest.fixture(scope="module")
def sample(hh):
    return Sample(hh, Design(stratum="region", psu="village", wgt="weight"))


def _foreign_frame(module: str, name: str):
    kind = type(name, (), {"__module__": module})
    return kind()


ONE_COLUMN = "takes one column name; call once per variable"


def _as_r_writes(frame: pl.DataFrame, col: str) -> pl.DataFrame:
    """``frame`` with ``col`` as R's write.csv leaves it when some values are
    missing: text, "NA" where a value is missing, as a CSV reader reads it."""
    gap = pl.int_range(pl.len()) % 9 == 0
    return frame.with_columns(pl.when(gap).then(pl.lit("NA")).otherwise(pl.col(col).cast(pl.String)).alias(col))


NA_FIX = "null_values='NA' (pl.read_csv(path, null_values='NA'))"

# (slip, the call, the error class, the words the message must hold: a text, or a tuple of them)
SLIPS = [
    ("mean of a list", lambda s, hh: s.estimation.mean(["income", "expenditure"]), MethodError, "y " + ONE_COLUMN),
    ("total of a tuple", lambda s, hh: s.estimation.total(("income",)), MethodError, "y " + ONE_COLUMN),
    ("prop of a list", lambda s, hh: s.estimation.prop(["employment"]), MethodError, "y " + ONE_COLUMN),
    ("ratio over a list", lambda s, hh: s.estimation.ratio("income", ["hh_size"]), MethodError, "x " + ONE_COLUMN),
    ("median of a list", lambda s, hh: s.estimation.median(["income"]), MethodError, "y " + ONE_COLUMN),
    (
        "table of a list",
        lambda s, hh: s.categorical.tabulate(["employment", "area"]),
        MethodError,
        "rowvar " + ONE_COLUMN,
    ),
    (
        "table across a list",
        lambda s, hh: s.categorical.tabulate("employment", ["area"]),
        MethodError,
        "colvar " + ONE_COLUMN,
    ),
    ("t-test of a list", lambda s, hh: s.categorical.ttest(["income"], group="area"), MethodError, "y " + ONE_COLUMN),
    (
        "t-test by a list",
        lambda s, hh: s.categorical.ttest("income", group=["area"]),
        MethodError,
        "group " + ONE_COLUMN,
    ),
    (
        "one-group t-test of a list",
        lambda s, hh: s.categorical.ttest_one_group(["income"], 1),
        MethodError,
        "y " + ONE_COLUMN,
    ),
    ("GLM of a list", lambda s, hh: s.glm.fit(["owns_home"], x=["hh_size"]), MethodError, "y " + ONE_COLUMN),
    (
        "unknown method",
        lambda s, hh: s.estimation.mean("income", method="linearisation"),
        MethodError,
        "method must be one of ['Taylor', 'BRR', 'Bootstrap', 'Jackknife', 'SDR'] (any letter case)",
    ),
    (
        "replicate method without replicate weights",
        lambda s, hh: s.estimation.mean("income", method="jackknife"),
        ValueError,
        "Replication weights required",
    ),
    (
        "deff as R's text",
        lambda s, hh: s.estimation.mean("income", deff="replace"),
        MethodError,
        "deff takes True or False; got the text 'replace'",
    ),
    (
        "deff as a number",
        lambda s, hh: s.estimation.ratio("income", "hh_size", deff=1),
        MethodError,
        "deff takes True or False",
    ),
    (
        "Design by position, as in R",
        lambda s, hh: Sample(hh, Design("region", "village", "weight")),
        ValueError,
        "This design reads Design(row_index='region', stratum='village', wgt='weight')",
    ),
    (
        "a pandas frame",
        lambda s, hh: Sample(_foreign_frame("pandas.core.frame", "DataFrame"), Design(wgt="weight")),
        MethodError,
        "data is a pandas DataFrame (pandas.core.frame.DataFrame); a Sample reads a Polars DataFrame or "
        "LazyFrame: convert it first with pl.from_pandas(data)",
    ),
    (
        "an Arrow table",
        lambda s, hh: Sample(_foreign_frame("pyarrow.lib", "Table"), Design(wgt="weight")),
        MethodError,
        "pl.from_arrow(data)",
    ),
    (
        "Sample(design, data): swapped",
        lambda s, hh: Sample(Design(stratum="region", psu="village", wgt="weight"), hh),
        MethodError,
        "Sample takes the data first and the design second: here data is the Design and design the frame, "
        "the two are swapped",
    ),
    (
        "a Design alone",
        lambda s, hh: Sample(Design(wgt="weight")),
        MethodError,
        "here data is a Design, where a Polars DataFrame or LazyFrame belongs",
    ),
    (
        "a value column of text holding NA",
        lambda s, hh: Sample(_as_r_writes(hh, "income"), Design(wgt="weight")).estimation.mean("income"),
        ValueError,
        "value column 'income' cannot be read as numbers (String). It holds text that is not a number: 'NA'. "
        "Where such text marks missing values, read the file with " + NA_FIX,
    ),
    (
        "a weight column of text holding NA",
        lambda s, hh: Sample(_as_r_writes(hh, "weight"), Design(stratum="region", psu="village", wgt="weight")),
        TypeError,
        "Weight column 'weight' must be numeric. It holds text that is not a number: 'NA'. " + "Where such text "
        "marks missing values, read the file with " + NA_FIX,
    ),
    (
        "a column by its number",
        lambda s, hh: s.estimation.mean(3),
        MethodError,
        (
            "y takes a column name (text); got the integer 3.",
            "Columns are named, not numbered: sample.data.columns[3] is the name of column 3.",
        ),
    ),
    (
        "t-tests by a list",
        lambda s, hh: s.categorical.ttest("income", group="area", by=["region"]),
        MethodError,
        "by " + ONE_COLUMN,
    ),
    (
        "t-test as a formula",
        lambda s, hh: s.categorical.ttest("income ~ area"),
        MethodError,
        (
            "reads as an R formula",
            "orvan takes the names of columns",
            "sample.categorical.ttest('income', group='area')",
        ),
    ),
    (
        "t-test group as a one-sided formula",
        lambda s, hh: s.categorical.ttest("income", group="~area"),
        MethodError,
        "sample.categorical.ttest('income', group='area')",
    ),
    (
        "table as a formula",
        lambda s, hh: s.categorical.tabulate("~employment+area"),
        MethodError,
        "sample.categorical.tabulate('employment', colvar='area')",
    ),
    (
        "domains joined by +",
        lambda s, hh: s.estimation.mean("income", by="area+region"),
        KeyError,
        "sample.estimation.mean('income', by=['area', 'region'])",
    ),
    (
        "mean of a one-sided formula",
        lambda s, hh: s.estimation.mean("~income"),
        KeyError,
        "sample.estimation.mean('income')",
    ),
    (
        "ratio of one-sided formulas",
        lambda s, hh: s.estimation.ratio("~expenditure", "~income", by="~area"),
        KeyError,
        "sample.estimation.ratio('expenditure', x='income', by='area')",
    ),
    (
        "GLM as a formula",
        lambda s, hh: s.glm.fit("owns_home ~ hh_size + area"),
        MethodError,
        "sample.glm.fit('owns_home', x=['hh_size', Cat('area')])",
    ),
    (
        "GLM features as a formula",
        lambda s, hh: s.glm.fit("owns_home", x="hh_size + area"),
        MethodError,
        "sample.glm.fit('owns_home', x=['hh_size', Cat('area')])",
    ),
    (
        "the null mean as text",
        lambda s, hh: s.categorical.ttest_one_group("income", mean_h0="18000"),
        MethodError,
        "mean_h0 must be a number; got the text '18000'",
    ),
    (
        "the null mean as text, by domain",
        lambda s, hh: s.categorical.ttest("income", mean_h0="18000"),
        MethodError,
        "mean_h0 must be a number; got the text '18000'",
    ),
]


@pytest.fixture(scope="module")
def api():
    return Sample(pl.read_csv(API), Design(stratum="stype", wgt="pw", pop_size="fpc"))


NA_READ = "It holds text that is not a number: 'NA'. Where such text marks missing values, read the file with " + NA_FIX

# (slip, the call on R's API sample, the error class, the words the message must hold)
R_FILE_SLIPS = [
    ("GLM feature of numbers and NA", lambda a: a.glm.fit("api00", x=["target"]), ModelError, NA_READ),
    ("GLM response of numbers and NA", lambda a: a.glm.fit("target", x=["api99"]), ModelError, NA_READ),
    ("t-test of numbers and NA", lambda a: a.categorical.ttest("acs.k3", group="sch.wide"), ValueError, NA_READ),
    ("one-group t-test of numbers and NA", lambda a: a.categorical.ttest_one_group("acs.k3", 20), ValueError, NA_READ),
    ("ratio over numbers and NA", lambda a: a.estimation.ratio("api00", "target"), ValueError, NA_READ),
    ("total of numbers and NA", lambda a: a.estimation.total("acs.k3"), ValueError, NA_READ),
    (
        "calibration on numbers and NA",
        lambda a: a.clone().weighting.calibrate(controls={"target": 1e5}),
        TypeError,
        NA_READ,
    ),
    (
        "t-test written as a formula",
        lambda a: a.categorical.ttest("api00 ~ sch.wide"),
        MethodError,
        "sample.categorical.ttest('api00', group='sch.wide')",
    ),
    (
        "GLM written as a formula",
        lambda a: a.glm.fit("api00 ~ avg.ed + stype"),
        KeyError,
        "sample.glm.fit('api00', x=['avg.ed', Cat('stype')])",
    ),
]


@pytest.mark.parametrize(("slip", "call", "error", "words"), R_FILE_SLIPS, ids=[case[0] for case in R_FILE_SLIPS])
def test_a_slip_on_a_file_r_wrote_is_named_with_its_fix(api, slip, call, error, words):
    with pytest.raises(error) as caught:
        call(api)
    assert words in " ".join(str(caught.value).split()), slip


def test_a_glm_offers_cat_only_for_words(api, sample):
    with pytest.raises(ModelError) as numbers:
        api.glm.fit("api00", x=["target"])
    assert "Cat(" not in str(numbers.value)
    with pytest.raises(ModelError, match=r'Use Cat\("area"\)'):
        sample.glm.fit("income", x=["area"])


# (where the text "NA" is read as a level, the call)
NA_LEVELS = [
    ("Estimation.mean", lambda s: s.estimation.mean("income", by="area")),
    ("Estimation.prop", lambda s: s.estimation.prop("area")),
    ("Estimation.mean", lambda s: s.estimation.mean("area", as_factor=True)),
    # (by area within region some domains lie in one village, whose limits are NaN with a word of their own)
    ("Estimation.ratio", lambda s: s.estimation.ratio("income", "hh_size", by="area")),
    ("Categorical.tabulate", lambda s: s.categorical.tabulate("employment", "area")),
    ("Categorical.ttest", lambda s: s.categorical.ttest("income", mean_h0=18000, by="area")),
    ("GLM.fit", lambda s: s.glm.fit("income", x=[Cat("area")])),
]


@pytest.mark.parametrize(("where", "call"), NA_LEVELS, ids=[f"{w}-{i}" for i, (w, _) in enumerate(NA_LEVELS)])
def test_a_level_na_is_named_once_with_the_reader_fix(hh, where, call):
    s = Sample(_as_r_writes(hh, "area"), Design(stratum="region", psu="village", wgt="weight"))
    with pytest.warns(UserWarning, match="holds the text 'NA'") as seen:
        call(s)
    named = [str(w.message) for w in seen if "the text 'NA'" in str(w.message)]
    assert len(named) == 1
    assert named[0].startswith(f"{where}: column 'area' holds the text 'NA'")
    assert NA_FIX in named[0]
    # a second request over the same data says it again (each column is searched once per frame)
    with pytest.warns(UserWarning, match="holds the text 'NA'"):
        call(s)


def test_a_level_na_of_a_category_r_wrote(api):
    data = api.data.with_columns(pl.col("target").alias("target_band"))
    s = Sample(data, Design(stratum="stype", wgt="pw", pop_size="fpc"))
    with pytest.warns(UserWarning, match=r"Estimation.prop: column 'target_band' holds the text 'NA'"):
        s.estimation.prop("target_band")


def test_words_without_na_pass_without_warning(sample):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sample.estimation.mean("income", by="area")
        sample.estimation.mean("income", by="area")  # the column's search remembered
        sample.categorical.tabulate("employment", "area")


@pytest.mark.parametrize(("slip", "call", "error", "words"), SLIPS, ids=[case[0] for case in SLIPS])
def test_a_slip_is_named_with_its_fix(sample, hh, slip, call, error, words):
    with pytest.raises(error) as caught:
        call(sample, hh)
    for part in words if isinstance(words, tuple) else (words,):
        assert part in str(caught.value).replace("\n", " "), slip
    assert "replication method" not in str(caught.value)  # Taylor is never called one


# (R's formula, the request it is given to, the calls that ask what R asks)
FORMULAS = [
    # names joined by "+": each variable its own request, never a domain
    (
        "income + expenditure",
        lambda s: s.estimation.mean("income + expenditure"),
        ["mean('income')", "mean('expenditure')"],
    ),
    ("~employment + area", lambda s: s.estimation.prop("~employment + area"), ["prop('employment')", "prop('area')"]),
    ("~income + hh_size", lambda s: s.estimation.total("~income + hh_size"), ["total('income')", "total('hh_size')"]),
    (
        "income+expenditure",
        lambda s: s.estimation.median("income+expenditure"),
        ["median('income')", "median('expenditure')"],
    ),
    (
        "~expenditure + income over ~hh_size",
        lambda s: s.estimation.ratio("~expenditure + income", "~hh_size"),
        ["ratio('expenditure', x='hh_size')", "ratio('income', x='hh_size')"],
    ),
    # domains joined by "+": one request over both
    (
        "by area+region",
        lambda s: s.estimation.mean("income", by="area+region"),
        ["mean('income', by=['area', 'region'])"],
    ),
    ("~income | area", lambda s: s.estimation.mean("~income | area"), ["mean('income', by='area')"]),
    # t-tests: one group column, one domain column, the null mean kept
    ("income ~ area", lambda s: s.categorical.ttest("income ~ area"), ["ttest('income', group='area')"]),
    (
        "income ~ area + owns_home",
        lambda s: s.categorical.ttest("income ~ area + owns_home"),
        ["ttest('income', group='area')", "ttest('income', group='owns_home')"],
    ),
    (
        "income ~ area | region",
        lambda s: s.categorical.ttest("income ~ area | region"),
        ["ttest('income', group='area', by='region')"],
    ),
    (
        "~income + expenditure against 100",
        lambda s: s.categorical.ttest("~income + expenditure", mean_h0=100),
        ["ttest('income', mean_h0=100)", "ttest('expenditure', mean_h0=100)"],
    ),
    (
        "income ~ 1 against 18000",
        lambda s: s.categorical.ttest_one_group("income ~ 1", 18000),
        ["ttest_one_group('income', mean_h0=18000)"],
    ),
    # tables: two columns a table, a third its own table
    (
        "~employment+area",
        lambda s: s.categorical.tabulate("~employment+area"),
        ["tabulate('employment', colvar='area')"],
    ),
    (
        "~employment+area+region",
        lambda s: s.categorical.tabulate("~employment+area+region"),
        ["tabulate('employment', colvar='area')", "tabulate('employment', colvar='region')"],
    ),
    (
        "~employment | area",
        lambda s: s.categorical.tabulate("~employment | area"),
        ["tabulate('employment', colvar='area')"],
    ),
    (
        "owns_home ~ hh_size | area",
        lambda s: s.glm.fit("owns_home ~ hh_size | area"),
        ["fit('owns_home', x=['hh_size', Cat('area')])"],
    ),
]


@pytest.mark.parametrize(("formula", "call", "calls"), FORMULAS, ids=[case[0] for case in FORMULAS])
def test_a_formula_is_answered_with_the_calls_r_means_and_each_runs(sample, formula, call, calls):
    with pytest.raises(FormulaGivenError) as caught:
        call(sample)
    text = " ".join(str(caught.value).split())
    offered = re.findall(r"(sample\.\w+\.\w+\(.*?\))(?:; |\. )", text)
    assert [o.split(".", 2)[2] for o in offered] == calls, formula
    assert "reads as an R formula" in text
    for written in offered:
        # the call the message writes runs as it stands; a domain of the
        # household file held by one village may say it has no limits
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            eval(written, {"sample": sample, "Cat": Cat})
        assert all("lie in one PSU" in str(w.message) for w in said), [str(w.message) for w in said]


# (the request, with a column named in the wrong letter case, the name offered)
OTHER_CASE = [
    ("mean", lambda s, hh: s.estimation.mean("Income"), "'Income' is 'income' here"),
    ("median", lambda s, hh: s.estimation.median("Income"), "'Income' is 'income' here"),
    ("prop by", lambda s, hh: s.estimation.prop("area", by="Region"), "'Region' is 'region' here"),
    ("ratio", lambda s, hh: s.estimation.ratio("income", "Hh_size"), "'Hh_size' is 'hh_size' here"),
    ("table", lambda s, hh: s.categorical.tabulate("Area"), "'Area' is 'area' here"),
    ("t-test", lambda s, hh: s.categorical.ttest("Income", group="area"), "'Income' is 'income' here"),
    ("t-test by", lambda s, hh: s.categorical.ttest("income", mean_h0=1, by="AREA"), "'AREA' is 'area' here"),
    ("GLM", lambda s, hh: s.glm.fit("income", x=["HH_size"]), "'HH_size' is 'hh_size' here"),
    ("Design", lambda s, hh: Sample(hh, Design(stratum="Region", psu="village", wgt="weight")), "'Region' is 'region'"),
    ("Design weight", lambda s, hh: Sample(hh, Design(wgt="Weight")), "'Weight' is 'weight' here"),
]


@pytest.mark.parametrize(("request_", "call", "words"), OTHER_CASE, ids=[case[0] for case in OTHER_CASE])
def test_a_column_named_in_another_letter_case_is_offered_by_its_name(sample, hh, request_, call, words):
    with pytest.raises((KeyError, ValueError, ModelError)) as caught:
        call(sample, hh)
    assert "(names match letter case exactly: " + words in " ".join(str(caught.value).split())


def test_a_missing_column_of_no_other_case_is_offered_nothing(sample):
    with pytest.raises(KeyError) as caught:
        sample.estimation.mean("incomes")
    assert "incomes" in str(caught.value) and "letter case" not in str(caught.value)


@pytest.mark.parametrize("method", ["taylor", "TAYLOR", " Taylor ", EstMethod.TAYLOR])
def test_method_as_text_in_any_case(sample, method):
    est = sample.estimation.mean("income", method=method)
    assert est.method == EstMethod.TAYLOR
    assert est.estimates[0].se == sample.estimation.mean("income").estimates[0].se


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.estimation.mean("income", alpha=0.95),
        lambda s: s.estimation.prop("employment", alpha=0.9),
        lambda s: s.categorical.tabulate("employment", "area", alpha=0.95),
        lambda s: s.categorical.ttest("income", group="area", alpha=0.95),
    ],
)
def test_alpha_above_one_half_warns_that_it_is_the_error_rate(sample, call):
    with pytest.warns(UserWarning, match=r"alpha is the error rate \(0\.05 for 95% limits\), not the level") as seen:
        call(sample)
    assert len(seen) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sample.estimation.mean("income", alpha=0.5)  # one half: no warning


# Fault: the warnings of a request pointed at a line inside the library (a
# fixed stack level), not at the caller's.
@pytest.mark.parametrize(
    ("words", "call"),
    [
        (r"T-test not formed in 1 domain", lambda s: s.categorical.ttest("income", group="grp", by="region")),
        (r"alpha is the error rate", lambda s: s.estimation.total("income", alpha=0.9)),
        (r"gives no design effect", lambda s: s.estimation.median("income", deff=True)),
        (
            r"Strata with a single PSU \(Estimation\.mean\)",
            lambda s: s.wrangling.filter_records(pl.col("area") == "urban").estimation.mean("income"),
        ),
    ],
)
def test_warnings_point_at_the_callers_line(hh, words, call):
    coast = pl.col("region") == "Coast"
    data = hh.with_columns(
        grp=pl.when(coast).then(pl.lit("urban")).otherwise(pl.col("area")),
        gap=pl.when(coast & (pl.col("village") > 1)).then(None).otherwise(pl.col("owns_home")),
    )
    s = Sample(data, Design(stratum="region", psu="village", wgt="weight"))
    with pytest.warns(Warning, match=words) as seen:
        call(s)
    assert [w.filename for w in seen] == [__file__] * len(seen)


# ---------------------------------------------------------------- files

# (slip, the call with a folder to write in, the error class, the words the message must hold)
FILE_SLIPS = [
    (
        "a design given to create_from_csv",
        lambda s, hh, d: orvan.create_from_csv(DATA, design=Design(stratum="region", wgt="weight")),
        MethodError,
        "create_from_csv() takes no design=: it reads the file into a sample without design. "
        "- where: io.create_from_csv - param: design "
        "Hint: Set the design afterwards: sample = orvan.create_from_csv(path); sample.set_design(Design(...)); "
        "or build orvan.Sample(orvan.read_csv(path), Design(...)).",
    ),
    (
        "an estimate written to CSV",
        lambda s, hh, d: orvan.write_csv(s.estimation.mean("income"), d / "mean.csv"),
        TypeError,
        "write_csv expects a Sample or a Polars DataFrame; got orvan Estimate: a result converts to a frame "
        "with .to_polars(): orvan.write_csv(result.to_polars(), path).",
    ),
    (
        "a table written to Parquet",
        lambda s, hh, d: orvan.write_parquet(s.categorical.tabulate("area"), d / "t.parquet"),
        TypeError,
        "write_parquet expects a Sample or a Polars DataFrame; got orvan",
    ),
]


@pytest.mark.parametrize(("slip", "call", "error", "words"), FILE_SLIPS, ids=[case[0] for case in FILE_SLIPS])
def test_a_file_slip_is_named_with_its_fix_and_writes_nothing(sample, hh, tmp_path, slip, call, error, words):
    with pytest.raises(error) as caught:
        call(sample, hh, tmp_path)
    assert words in " ".join(str(caught.value).split()), slip
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------
# Weighting slips: totals in a shape the method does not take, a jackknife
# asked of a design without PSUs
# ---------------------------------------------------------------------------

AREA_TOTALS = {"urban": 60000.0, "rural": 90000.0}

# (slip, the call, the error class, the phrases the message must hold)
WEIGHTING_SLIPS = [
    (
        "rake controls as a list of pairs",
        lambda s, hh: s.weighting.rake(controls=[("area", AREA_TOTALS)]),
        MethodError,
        [
            "rake: `controls` takes a mapping {column: {level: total}}, such as {'area': {'urban': 60000, "
            "'rural': 90000}}; got a list of 1 pair.",
            "Hint: Pass dict(controls) to make a mapping of the pairs.",
        ],
    ),
    (
        "post-stratum totals as R's data frame",
        lambda s, hh: s.weighting.poststratify(
            pl.DataFrame({"area": ["urban", "rural"], "Freq": [60000.0, 90000.0]}), by="area"
        ),
        MethodError,
        [
            "poststratify: `controls` takes a number or a mapping {level of by: value}; got a Polars DataFrame "
            "with columns ['area', 'Freq'].",
            "Hint: Make a mapping of the levels and totals: dict(controls.select('area', 'Freq').iter_rows()).",
        ],
    ),
    (
        "post-stratum factors as a list",
        lambda s, hh: s.weighting.poststratify(factors=[0.4, 0.6], by="area"),
        MethodError,
        ["poststratify: `factors` takes a number or a mapping {level of by: value}; got a list."],
    ),
    (
        "jackknife of a stratified design without PSUs",
        lambda s, hh: Sample(hh, Design(stratum="region", wgt="weight")).weighting.create_jk_wgts(),
        ValueError,
        [
            "Jackknife requires at least psu; stratum optional.",
            "name a column unique per row as psu=",
            "the jackknife of the rows, which is R's JKn on ids=~1.",
        ],
    ),
]


def _words(err: BaseException) -> str:
    """An error's text on one line, blanks of its layout closed up."""
    return " ".join(str(err).split())


@pytest.mark.parametrize(("slip", "call", "error", "phrases"), WEIGHTING_SLIPS, ids=[c[0] for c in WEIGHTING_SLIPS])
def test_a_weighting_slip_is_named_with_its_fix(sample, hh, slip, call, error, phrases):
    before = sample.data
    with pytest.raises(error) as caught:
        call(sample, hh)
    for phrase in phrases:
        assert phrase in _words(caught.value), slip
    assert sample.data.equals(before)


def test_the_jackknife_of_rows_as_the_hint_gives_it(hh):
    # a column unique per row as the PSU: R's JKn on ids=~1, each row dropped in turn
    rows = hh.with_row_index("row")
    s = Sample(rows, Design(stratum="region", psu="row", wgt="weight")).weighting.create_jk_wgts()
    taylor = Sample(rows, Design(stratum="region", wgt="weight")).estimation.total("income").estimates[0]
    jk = s.estimation.total("income", method="jackknife").estimates[0]
    assert jk.est == pytest.approx(taylor.est, rel=1e-12)
    assert jk.se == pytest.approx(taylor.se, rel=1e-9)


# ---------------------------------------------------------------------------
# R's argument names: each answered with the argument orvan takes
# ---------------------------------------------------------------------------

# (R's name, the call, the words the message must hold)
R_ARGUMENTS = [
    ("na.rm", lambda s: s.estimation.mean("income", **{"na.rm": True}), "na.rm= is drop_nulls= here"),
    ("na_rm", lambda s: s.categorical.tabulate("employment", na_rm=True), "na_rm= is drop_nulls= here"),
    (
        "level",
        lambda s: s.estimation.total("income", level=0.95),
        ("level= is alpha= here", "level=0.95 is alpha=0.05"),
    ),
    ("level of a t-test", lambda s: s.categorical.ttest("income", group="area", level=0.9), "level= is alpha= here"),
    ("numerator", lambda s: s.estimation.ratio(numerator="expenditure", x="income"), "numerator= is y= here"),
    ("denominator", lambda s: s.estimation.ratio("expenditure", denominator="income"), "denominator= is x= here"),
    ("ids", lambda s: Design(ids="village", wgt="weight"), "Design() takes no argument 'ids': ids= is psu= here"),
    ("strata", lambda s: Design(strata="region"), "strata= is stratum= here"),
    ("weights", lambda s: Design(weights="weight"), "weights= is wgt= here"),
    (
        "fpc",
        lambda s: Design(fpc="n_villages"),
        ("fpc= is pop_size= here", "population counts", "not of sampling fractions"),
    ),
    ("scale", lambda s: orvan.RepWeights(prefix="jk_", n_reps=2, scale=0.5), "scale= is rep_coefs= here"),
    (
        "rake margins",
        lambda s: s.clone().weighting.rake(sample_margins=["area"]),
        "Weighting.rake() takes no argument 'sample_margins': sample_margins= is controls= here",
    ),
    (
        "rake population",
        lambda s: s.clone().weighting.rake(population_margins=[{}]),
        "population_margins= is controls= here",
    ),
    (
        "post-strata",
        lambda s: s.clone().weighting.poststratify(strata="area"),
        "Weighting.poststratify() takes no argument 'strata': strata= is by= here",
    ),
    (
        "post-stratum population",
        lambda s: s.clone().weighting.poststratify(population={}, by="area"),
        "population= is controls= here",
    ),
    (
        "GLM weights",
        lambda s: s.glm.fit("income", x=["hh_size"], weights="weight"),
        "GLM.fit() takes no argument 'weights'",
    ),
    (
        "a design to a request",
        lambda s: s.estimation.mean("income", design=s),
        "a request is a method of the sample it reads",
    ),
    (
        "quantiles",
        lambda s: s.estimation.median("income", quantiles=[0.25, 0.75]),
        ("Estimation.median() takes no argument 'quantiles'", "quantiles other than the median are not offered"),
    ),
    ("quantile ci", lambda s: s.estimation.median("income", ci=True), ("Woodruff limits (se, lci, uci)", "alpha")),
    (
        "interval.type",
        lambda s: s.estimation.median("income", **{"interval.type": "score"}),
        ('interval.type="mean"', "other interval types are not offered"),
    ),
    (
        "interval_type",
        lambda s: s.estimation.median("income", interval_type="beta"),
        "other interval types are not offered",
    ),
    ("qrule", lambda s: s.estimation.median("income", qrule="hf7"), ("qrule= is q_method= here", "QuantileMethod")),
    (
        "mse",
        lambda s: s.estimation.mean("income", mse=True),
        ("mse= is rep_center= here", 'rep_center="estimate"', "mse=TRUE"),
    ),
    ("mse of a median", lambda s: s.estimation.median("income", mse=True), "mse= is rep_center= here"),
    (
        "replicate type",
        lambda s: orvan.RepWeights(prefix="jk_", n_reps=2, type="JK1"),
        ("RepWeights() takes no argument 'type': type= is method= here", 'JACKKNIFE for R\'s type="JK1"'),
    ),
    (
        "replicate mse",
        lambda s: orvan.RepWeights(prefix="jk_", n_reps=2, mse=True),
        ("RepWeights() takes no argument 'mse'", 'rep_center="estimate" (R\'s mse=TRUE)'),
    ),
    ("design type", lambda s: Design(wgt="weight", type="JK1"), ("type= is rep_wgts= here", "RepWeights(method=")),
    (
        "filter na_rm",
        lambda s: s.wrangling.filter_records(pl.col("income") > 0, na_rm=True),
        ("filter_records() takes no argument 'na_rm'", "already leaves out the rows whose condition is null"),
    ),
    (
        "a name of no one",
        lambda s: s.estimation.prop("area", byy="region"),
        ("Estimation.prop() takes no argument 'byy'", "Its arguments: y, by,"),
    ),
    (
        "the domain by position, as svyby",
        lambda s: s.estimation.mean("income", "area"),
        ("Estimation.mean() takes 1 argument by position (y); 1 more was given", "Name the others: by=,"),
    ),
    (
        "rake's margins by position",
        lambda s: s.clone().weighting.rake(["area"], [{"urban": 1.0}]),
        "Weighting.rake() takes 0 arguments by position (none); 2 more were given",
    ),
]


@pytest.mark.parametrize(("name", "call", "words"), R_ARGUMENTS, ids=[case[0] for case in R_ARGUMENTS])
def test_an_r_argument_name_is_answered_with_orvans(sample, name, call, words):
    with pytest.raises(TypeError) as caught:
        call(sample)
    assert isinstance(caught.value, MethodError)
    text = " ".join(str(caught.value).split())
    for part in words if isinstance(words, tuple) else (words,):
        assert part in text, name
    assert "_Raking" not in text and "_PostStratification" not in text and "__init__" not in text


# The link a family takes by default, named in the fit's title beside R's
@pytest.mark.parametrize(
    ("family", "link", "title"),
    [
        ("poisson", None, "GLM: Poisson, identity link (the default here; R's is log)"),
        ("gamma", None, "GLM: Gamma, identity link (the default here; R's is inverse)"),
        ("gaussian", None, "GLM: Gaussian, identity link (the default)"),
        ("poisson", "log", "GLM: Poisson, log link ─"),
    ],
)
def test_the_title_names_the_link_and_rs_default(sample, family, link, title):
    model = sample.glm.fit("hh_size", x=["income"], family=family, link=link)
    assert title in str(model).splitlines()[0]


# Fault: prop of a 0/1 column listed 1 before 0 where mean(by=) lists 0, 1, and
# an Enum's levels were sorted as texts instead of kept in its own order.
def test_levels_are_listed_in_one_order(hh):
    order = ["unemployed", "inactive", "employed"]
    data = hh.with_columns(emp=pl.col("employment").cast(pl.Enum(order)))
    s = Sample(data, Design(stratum="region", psu="village", wgt="weight"))
    assert [e.y_level for e in s.estimation.prop("owns_home").estimates] == [0, 1]
    assert [e.by_level for e in s.estimation.mean("income", by="owns_home").estimates] == [(0,), (1,)]
    assert [e.y_level for e in s.estimation.prop("hh_size").estimates] == sorted(hh["hh_size"].unique().to_list())
    assert [e.by_level[0] for e in s.estimation.mean("income", by="emp").estimates] == order
    assert [e.y_level for e in s.estimation.prop("emp").estimates] == order
    assert [e.y_level for e in s.estimation.mean("emp", as_factor=True).estimates] == order
    by_enum = s.estimation.prop("owns_home", by="emp").estimates
    assert [(e.by_level[0], e.y_level) for e in by_enum] == [(lv, k) for lv in order for k in (0, 1)]
    # the same numbers as the column read as text, in another order
    text = {e.y_level: e.est for e in s.estimation.prop("employment").estimates}
    assert {e.y_level: e.est for e in s.estimation.prop("emp").estimates} == pytest.approx(text, rel=1e-14)


def test_a_table_lists_an_enums_levels_in_its_own_order(hh):
    rows, cols = ["unemployed", "inactive", "employed"], ["urban", "rural"]
    data = hh.with_columns(emp=pl.col("employment").cast(pl.Enum(rows)), zone=pl.col("area").cast(pl.Enum(cols)))
    s = Sample(data, Design(stratum="region", psu="village", wgt="weight"))
    table = s.categorical.tabulate("emp", "zone")
    want = [(r, c) for r in rows for c in cols]
    assert list(table.to_polars().select("rowvar", "colvar").iter_rows()) == want
    shown = [line.split()[1:3] for line in str(table).splitlines() if line.split()[1:2] and line.split()[1] in rows]
    assert [tuple(pair) for pair in shown] == want
    # text levels keep their sorted order
    text = s.categorical.tabulate("employment")
    assert [c.rowvar for c in text.estimates] == sorted(rows)


@pytest.mark.parametrize("mark", ["NA", ".", "N/A"])
def test_each_common_missing_mark_is_named_with_its_reader_fix(hh, mark):
    gap = pl.int_range(pl.len()) % 9 == 0
    data = hh.with_columns(
        pl.when(gap).then(pl.lit(mark)).otherwise(pl.col("hh_size").cast(pl.String)).alias("hh_size")
    )
    s = Sample(data, Design(stratum="region", psu="village", wgt="weight"))
    fix = f"read the file with null_values={mark!r} (pl.read_csv(path, null_values={mark!r}))"
    for call in (
        lambda: s.glm.fit("income", x=["hh_size"]),
        lambda: s.glm.fit("hh_size", x=["income"]),
        lambda: s.categorical.ttest("hh_size", group="area"),
        lambda: s.estimation.ratio("income", "hh_size"),
    ):
        with pytest.raises((MethodError, ModelError, ValueError)) as caught:
            call()
        assert fix in " ".join(str(caught.value).split())
