import copy
import pickle
from pathlib import Path

import msgspec
import pytest

import orvan.errors as errors_ns
from orvan.errors import other_errors
from orvan.errors.base_errors import OrvanError
from orvan.errors.dimension_errors import DimensionError
from orvan.errors.io_errors import IoError, map_os_error
from orvan.errors.label_errors import LabelError
from orvan.errors.method_errors import MethodError
from orvan.errors.model_errors import ModelError
from orvan.errors.singleton_errors import SingletonError

FAMILIES = [
    (DimensionError, "DIMENSION_ERROR"),
    (IoError, "IO_ERROR"),
    (LabelError, "LABEL_ERROR"),
    (MethodError, "METHOD_ERROR"),
    (ModelError, "MODEL_ERROR"),
]

FIELD_NAMES = [
    "title",
    "detail",
    "code",
    "where",
    "param",
    "got",
    "expected",
    "hint",
    "docs_url",
    "extra",
    "http_status",
    "_PANEL_BORDER",
    "_HEADER_STYLE",
    "_TITLE_STYLE",
]


def fields_of(e):
    return {name: getattr(e, name) for name in FIELD_NAMES}


# ---------------------------------------------------------------------------
# Family construction
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(("cls", "family_code"), FAMILIES)
def test_family_code_rules(cls, family_code):
    assert cls("T", "D").code == family_code
    assert cls("T", "D", code="ORVAN_ERROR").code == family_code
    assert cls("T", "D", code="OTHER").code == "OTHER"
    assert cls("T", "D", code=None).code is None
    e = cls("T", "D")
    e.code = "ORVAN_ERROR"  # no rewrite after construction
    assert e.code == "ORVAN_ERROR"
    a, b = cls("T", "D"), cls("T", "D")
    assert a != b and len({a, b}) == 2
    assert isinstance(a, OrvanError) and isinstance(a, Exception)


@pytest.mark.parametrize(("cls", "family_code"), FAMILIES)
def test_family_repr_lists_every_field(cls, family_code):
    r = repr(cls("T", "D"))
    assert r == (
        f"{cls.__name__}(title='T', detail='D', code='{family_code}', where=None, param=None, "
        "got=None, expected=None, hint=None, docs_url=None, extra=None, http_status=400, "
        "_PANEL_BORDER=None, _HEADER_STYLE=None, _TITLE_STYLE=None)"
    )
    # the renderings stay the base's
    assert str(cls("T", "D")) == f"\n  ❌ T [{family_code}]\n  D\n"


def test_singleton_and_plain_classes_keep_base_code():
    assert SingletonError("T", "D").code == "ORVAN_ERROR"
    assert repr(SingletonError("T", "D")).startswith(
        "SingletonError(title='T', detail='D', code='ORVAN_ERROR', where=None"
    )
    for name in ("SinglePSUError", "ProbError", "MethodError", "CertaintyError", "DimensionError"):
        cls = getattr(other_errors, name)
        e = cls("T", "D")
        assert e.code == "ORVAN_ERROR"
        assert repr(e) == f"{name}(title='T', detail='D', code='ORVAN_ERROR')"  # base repr
    assert other_errors.SinglePSUError.__doc__ == "Only one PSU in the stratum"
    assert other_errors.ProbError.__doc__ == "Not a valid probability"
    assert other_errors.MethodError.__doc__ == "Method not applicable"


def test_plain_dimension_error_is_sibling_of_family():
    with pytest.raises(OrvanError):
        try:
            raise other_errors.DimensionError("T", "D")
        except DimensionError:  # the family does not catch the plain class
            pytest.fail("family caught the plain class")


# ---------------------------------------------------------------------------
# Pickle and deep copy of every error class, including errors built by keyword
# ---------------------------------------------------------------------------


def _all_errors():
    full = dict(
        title="T",
        detail="D",
        code="C",
        where="w",
        param="p",
        got=[1, 2],
        expected={"a": 1},
        hint="h",
        docs_url="u",
        extra={"k": [1]},
        http_status=404,
        _PANEL_BORDER="green",
        _HEADER_STYLE="bold",
        _TITLE_STYLE="blue",
    )
    from orvan.core.warnings import OrvanWarning, OrvanWarningsError

    classes = [
        OrvanError,
        DimensionError,
        IoError,
        LabelError,
        MethodError,
        ModelError,
        SingletonError,
        OrvanWarningsError,
    ]
    classes += [
        getattr(other_errors, n)
        for n in ("SinglePSUError", "ProbError", "MethodError", "CertaintyError", "DimensionError")
    ]
    out = [cls(**full) for cls in classes]
    out += [cls("T", "D") for cls in classes]  # positional, defaults
    out += [
        DimensionError.missing_columns(where="w", param="p", missing=["a"], available=["b"]),
        IoError.parse_failed(where="w", fmt="spss", path=Path("/tmp/x.sav")),
        LabelError.serialization_error(where="w", reason="r", extra={"x": 1}),
        MethodError.mutate_cycle(["a", "b"]),
        ModelError.convergence_failed(where="w", iterations=3, tol=1e-8),
        SingletonError.from_singletons([{"a": 1}]),
        OrvanWarningsError.from_warnings([OrvanWarning("C", "t", "d")]),
    ]
    return out


_N_ERRORS = len(_all_errors())


@pytest.mark.parametrize(
    "index",
    range(_N_ERRORS),
    ids=[f"{i}-{type(e).__module__.rsplit('.', 1)[-1]}.{type(e).__name__}" for i, e in enumerate(_all_errors())],
)
@pytest.mark.parametrize("how", ["pickle", "deepcopy", "copy"])
def test_round_trip_keeps_class_and_fields(index, how):
    err = _all_errors()[index]
    err.add_note("a note")
    if how == "pickle":
        back = [pickle.loads(pickle.dumps(err, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    elif how == "deepcopy":
        back = [copy.deepcopy(err)]
    else:
        back = [copy.copy(err)]
    for b in back:
        assert type(b) is type(err) and b is not err
        assert fields_of(b) == fields_of(err)
        assert repr(b) == repr(err) and str(b) == str(err)
        assert b.__notes__ == ["a note"]
    if how == "deepcopy" and err.extra:
        assert back[0].extra is not err.extra


def test_round_trip_does_not_rerun_post_init():
    e = DimensionError("T", "D")
    e.code = "ORVAN_ERROR"
    assert pickle.loads(pickle.dumps(e)).code == "ORVAN_ERROR"


def test_error_raised_in_worker_process_survives():
    import multiprocessing as mp
    from concurrent.futures import ProcessPoolExecutor

    err = DimensionError.invalid_n(where="worker", got=-1)
    # the error travels to a fresh interpreter, is raised there and comes back
    with ProcessPoolExecutor(max_workers=1, mp_context=mp.get_context("spawn")) as pool:
        fut = pool.submit(exec, "raise err", {"err": err})
        with pytest.raises(DimensionError) as info:
            fut.result(timeout=120)
    back = info.value
    assert back is not err and fields_of(back) == fields_of(err)


# ---------------------------------------------------------------------------
# Dimension factories
# ---------------------------------------------------------------------------


def test_dimension_factories_fields():
    e = DimensionError.invalid_n(where=None, got=-1)
    assert (e.code, e.title, e.param, e.expected, e.got, e.where) == (
        "INVALID_N",
        "Invalid row count",
        "n",
        "n >= 0 or None",
        -1,
        None,
    )
    assert e.detail == "Parameter 'n' must be a non-negative integer or None."
    assert e.hint == "Use None to select all rows."
    assert DimensionError.invalid_n(where="w", got=1, hint=None).hint is None

    e = DimensionError.missing_columns(where="w", param="cols", missing=(c for c in ["age", "sex"]))
    assert e.detail == "Missing: 'age', 'sex'."
    assert e.got == ["age", "sex"] and e.extra is None
    assert (e.code, e.title, e.expected) == ("MISSING_COLUMNS", "Column(s) not found", "subset of dataframe columns")
    e = DimensionError.missing_columns(where="w", param="p", missing=[], available=[f"c{i}" for i in range(60)])
    assert e.detail == "Missing: ." and e.got == []
    assert e.extra == {"available_preview": [f"c{i}" for i in range(50)]}
    assert DimensionError.missing_columns(where="w", param="p", missing=["a"], available=[]).extra == {
        "available_preview": []
    }

    e = DimensionError.sample_too_large(where="w", n=10, available_rows=5)
    assert e.detail == "Requested n=10 exceeds available rows=5 for sampling without replacement."
    assert (e.expected, e.got, e.param, e.code, e.title) == ("n ≤ 5", 10, "n", "SAMPLE_TOO_LARGE", "Sampling failed")

    e = DimensionError.empty_estimates(where="w")
    assert (e.code, e.title, e.detail, e.param, e.expected, e.got) == (
        "EMPTY_ESTIMATES",
        "No estimates to display",
        "The table/test has no estimate rows.",
        "estimates",
        None,
        None,
    )

    e = DimensionError.domain_keys_mismatch(
        where="w", domain="region", expected_keys=["East", "West", "West"], got_keys=["North", "East"]
    )
    assert e.detail == "For domain 'region', expected keys ['East', 'West'], got ['East', 'North']."
    assert (e.param, e.expected, e.got) == ("region", ["East", "West"], ["East", "North"])

    e = DimensionError.group_levels_mismatch(where="w", var="sex", expected_levels=[1, 2], got_levels=[3, 1, 1])
    assert e.detail == "Group 'sex' expected levels (1, 2), but estimates include [1, 3]."
    assert (e.param, e.expected, e.got) == ("sex", [1, 2], [1, 3])
    e = DimensionError.group_levels_mismatch(where="w", var="v", expected_levels=[1], got_levels=[])
    assert "(1,)" in e.detail and e.expected == [1]


@pytest.mark.parametrize(
    ("values", "expected"),
    [
        ([None, "b", "a"], [None, "a", "b"]),
        (["x", 2, 1.5, None], [None, 1.5, 2, "x"]),
        ([("a", 1), ("a", "b")], [("a", "b"), ("a", 1)]),  # incomparable tuples: by representation
        ([[1], [1], "z"], ["z", [1]]),  # unhashable levels are de-duplicated too
        ([3, 1, 2], [1, 2, 3]),
    ],
)
def test_mixed_type_keys_never_raise(values, expected):
    e = DimensionError.domain_keys_mismatch(where="w", domain="d", expected_keys=values, got_keys=values)
    assert e.expected == expected and e.got == expected
    g = DimensionError.group_levels_mismatch(where="w", var="v", expected_levels=[1, "a"], got_levels=values)
    assert g.got == expected and g.expected == [1, "a"]


class SubDimension(DimensionError):
    pass


def test_dimension_factories_on_subclass_and_keyword_only():
    e = SubDimension.empty_estimates(where="w")
    assert type(e) is SubDimension and e.code == "EMPTY_ESTIMATES"
    assert repr(e).startswith("SubDimension(title=")
    with pytest.raises(TypeError):
        DimensionError.invalid_n("w", -1)
    with pytest.raises(TypeError):
        DimensionError.invalid_n(got=-1)


# ---------------------------------------------------------------------------
# Label factories
# ---------------------------------------------------------------------------

LABEL_CASES = [
    (
        "unknown_scheme",
        dict(param="scheme_id", got="abc"),
        "LABEL_UNKNOWN_SCHEME",
        "Scheme not found",
        "No label scheme found for scheme_id.",
        "scheme_id",
        "existing scheme id or concept",
        "abc",
        "Use catalog.list() or catalog.search() to discover available schemes.",
    ),
    (
        "scheme_exists",
        dict(scheme_id="abc"),
        "LABEL_SCHEME_EXISTS",
        "Scheme already exists",
        "A label scheme with id 'abc' already exists.",
        "id",
        "unique id",
        "abc",
        "Pass overwrite=True or choose a different id.",
    ),
    (
        "invalid_missing_codes",
        dict(param="missing", not_in_mapping={9}),
        "LABEL_INVALID_MISSING_CODES",
        "Invalid missing codes",
        "Some missing codes are not present in the value-label mapping.",
        "missing",
        "missing ⊆ mapping.keys()",
        [9],
        "Ensure every missing code appears as a key in mapping.",
    ),
    (
        "inconsistent_missing_kinds",
        dict(offending_keys=iter([8, 8])),
        "LABEL_INCONSISTENT_MISSING_KINDS",
        "Inconsistent missing kinds",
        "Keys in missing_kinds must also be listed in 'missing'.",
        "missing_kinds",
        "keys(missing_kinds) ⊆ missing",
        [8, 8],
        "Add these codes to 'missing' or remove their kind assignment.",
    ),
    (
        "nan_key_forbidden",
        dict(),
        "LABEL_NAN_KEY",
        "NaN key is not allowed",
        "Do not use NaN as a category key in value-label mappings.",
        "mapping",
        "non-NaN keys",
        "NaN",
        "Use an explicit code (e.g., 9) for missing; do not use NaN as a dict key.",
    ),
    (
        "invalid_locale",
        dict(got="xx_1"),
        "LABEL_INVALID_LOCALE",
        "Invalid locale",
        "Locale is malformed or unsupported for label scheme selection.",
        "locale",
        "language tag, e.g., 'fr', 'fr-CA'",
        "xx_1",
        "Use primary subtags or BCP-47 style locales (e.g., 'en', 'en-US').",
    ),
    (
        "ambiguous_pick",
        dict(concept="sex", candidates=("a", "b", "a")),
        "LABEL_AMBIGUOUS_PICK",
        "Ambiguous scheme selection",
        "Multiple equally suitable schemes found for concept 'sex'.",
        "concept",
        "unique best match",
        ["a", "b", "a"],
        "Specify a concrete locale or scheme id to disambiguate.",
    ),
    (
        "serialization_error",
        dict(reason=""),
        "LABEL_SERIALIZATION_ERROR",
        "Label catalog serialization failed",
        "",
        None,
        None,
        None,
        "Ensure mapping keys are JSON-serializable and sets are encoded as lists/tuples.",
    ),
    (
        "invalid_scheme_id",
        dict(got="A B"),
        "LABEL_INVALID_ID",
        "Invalid scheme id",
        "The provided scheme id does not conform to the expected format.",
        "id",
        "normalized id or 'concept:locale'",
        "A B",
        "Use make_scheme() to derive an id or pass a normalized id.",
    ),
]


@pytest.mark.parametrize("case", LABEL_CASES, ids=[c[0] for c in LABEL_CASES])
def test_label_factories(case):
    name, kwargs, code, title, detail, param, expected, got, hint = case
    e = getattr(LabelError, name)(where="labels.LabellingCatalog.get", **kwargs)
    assert type(e) is LabelError
    assert (e.code, e.title, e.detail, e.param, e.expected, e.got, e.hint) == (
        code,
        title,
        detail,
        param,
        expected,
        got,
        hint,
    )
    assert e.where == "labels.LabellingCatalog.get" and e.http_status == 400 and e.docs_url is None
    assert e.extra is None
    # hint none gives no hint; docs_url passes through
    e2 = getattr(LabelError, name)(where=None, hint=None, docs_url="u", **kwargs)
    assert e2.hint is None and e2.docs_url == "u" and e2.where is None


def test_label_factory_specials():
    assert LabelError.unknown_scheme(where="w", param="concept", got="x").detail == "No label scheme found for concept."
    e = LabelError.serialization_error(where="w", reason="boom", extra={"path": "p"})
    assert e.extra == {"path": "p"}
    assert LabelError.invalid_scheme_id(where="w", got="x", expected=None).expected is None
    assert LabelError.invalid_scheme_id(where="w", got="x", expected="E").expected == "E"
    with pytest.raises(TypeError):
        LabelError.invalid_missing_codes(where="w", param="p", not_in_mapping=5)
    with pytest.raises(TypeError):
        LabelError.nan_key_forbidden()


# ---------------------------------------------------------------------------
# I/O factories and map_os_error
# ---------------------------------------------------------------------------


def test_io_path_factories():
    for name, code, title, prefix in [
        ("not_found", "FILE_NOT_FOUND", "File not found", "No file at "),
        ("not_a_file", "NOT_A_FILE", "Not a file", "Expected a file, got directory: "),
        ("permission_denied", "PERMISSION_DENIED", "Permission denied", "Access refused for path: "),
    ]:
        e = getattr(IoError, name)(where="io.read_csv", path="data//./x.csv")
        assert (e.code, e.title) == (code, title)
        assert e.detail == prefix + "data/x.csv"  # display form
        assert e.extra == {"path": "data//./x.csv"}  # given form
        with pytest.raises(TypeError):
            getattr(IoError, name)(where="w", path=3)
    e = IoError.not_found(where="w", path=Path("/tmp/a.csv"))
    assert e.extra == {"path": "/tmp/a.csv"} and isinstance(e.extra["path"], str)


def test_io_other_factories():
    e = IoError.unsupported_ext(where="w", path="a.xls", expected_exts=[".CSV", ".txt", ".csv"])
    assert e.detail == "Path a.xls does not match expected extensions ('.csv', '.txt')."
    assert e.extra == {"path": "a.xls", "expected_exts": (".csv", ".txt")}
    assert e.code == "UNSUPPORTED_EXTENSION" and e.title == "Unsupported file extension"
    e = IoError.unsupported_ext(where="w", path="a.xls", expected_exts=[])
    assert e.detail.endswith("extensions ().") and e.extra["expected_exts"] == ()
    assert IoError.unsupported_ext(where="w", path="a", expected_exts=[".csv"]).detail.endswith("('.csv',).")
    with pytest.raises(AttributeError):
        IoError.unsupported_ext(where="w", path="a", expected_exts=[1])

    e = IoError.parse_failed(where="w", fmt="spss", path="x.sav")
    assert e.title == "SPSS parse error" and e.code == "READSTAT_PARSE_FAILED"
    assert e.detail == "The underlying reader failed to parse the file."
    assert e.hint == "Ensure the file is a valid, uncorrupted data file of the expected format."
    assert e.extra == {"path": "x.sav", "format": "spss", "engine_msg": None}
    e = IoError.parse_failed(where="w", fmt="dta", path="x", engine_msg="", hint=None)
    assert e.detail == "The underlying reader failed to parse the file." and e.extra["engine_msg"] == ""
    assert e.hint is None
    assert IoError.parse_failed(where="w", fmt="dta", path="x", engine_msg="bad row 3").detail == "bad row 3"

    e = IoError.engine_contract_violation(where="w", got={"a": 1})
    assert e.got == "dict" and e.code == "ENGINE_CONTRACT_VIOLATION"

    for name, code, default in [
        ("read_failed", "IO_READ_FAILED", "Read failed for an unknown reason."),
        ("write_failed", "IO_WRITE_FAILED", "Write failed for an unknown reason."),
    ]:
        for reason in (None, ""):
            e = getattr(IoError, name)(where="w", path=7, reason=reason)
            assert (e.code, e.detail, e.extra) == (code, default, {"path": "7"})
        assert getattr(IoError, name)(where="w", path="p", reason="disk full").detail == "disk full"
    assert IoError.read_failed(where="w", path="p").title == "Unexpected read failure"
    assert IoError.write_failed(where="w", path="p").title == "Unexpected write failure"


class _Both(FileNotFoundError, PermissionError):
    pass


class _Denied(PermissionError):
    pass


@pytest.mark.parametrize(
    ("exc", "operation", "code", "detail"),
    [
        (FileNotFoundError(2, "nope"), "read", "FILE_NOT_FOUND", "No file at a/b.csv"),
        (IsADirectoryError(21, "dir"), "write", "NOT_A_FILE", "Expected a file, got directory: a/b.csv"),
        (_Denied("x"), "read", "PERMISSION_DENIED", "Access refused for path: a/b.csv"),
        (_Both("x"), "read", "FILE_NOT_FOUND", "No file at a/b.csv"),
        (TimeoutError("timed out"), "read", "IO_READ_FAILED", "timed out"),
        (ValueError(""), "read", "IO_READ_FAILED", "Read failed for an unknown reason."),
        (OSError(28, "No space left on device"), "write", "IO_WRITE_FAILED", "[Errno 28] No space left on device"),
        (RuntimeError(""), "write", "IO_WRITE_FAILED", "Write failed for an unknown reason."),
    ],
)
def test_map_os_error(exc, operation, code, detail):
    e = map_os_error(exc, where="io.write_csv", path="a//b.csv", operation=operation)
    assert type(e) is IoError and e.code == code and e.detail == detail and e.where == "io.write_csv"


def test_map_os_error_defaults_to_read_and_checks_operation():
    assert map_os_error(e=OSError("x"), where="w", path="p").code == "IO_READ_FAILED"
    with pytest.raises(ValueError):
        map_os_error(OSError("x"), where="w", path="p", operation="append")
    with pytest.raises(TypeError):
        map_os_error(OSError("x"), where="w")


# ---------------------------------------------------------------------------
# Method factories
# ---------------------------------------------------------------------------


def test_method_factories():
    e = MethodError.invalid_choice(where="w", param="how", got="x", allowed=iter(["a", "b"]))
    assert e.detail == "Parameter 'how' must be one of ['a', 'b']." and e.expected == ["a", "b"]
    assert (e.code, e.title, e.got, e.hint) == ("INVALID_CHOICE", "Invalid option", "x", None)
    assert MethodError.invalid_choice(where="w", param="p", got=1, allowed="ab").expected == ["a", "b"]
    assert MethodError.invalid_choice(where="w", param="p", got=1, allowed=[], hint="").hint == ""

    e = MethodError.not_applicable(where="w", method="brr", reason="no strata")
    assert e.detail == "'brr' cannot be used here: no strata." and e.param is None
    assert (e.code, e.title) == ("METHOD_NOT_APPLICABLE", "Method not applicable")

    e = MethodError.mutate_cycle(["a", "b"], where="w")
    assert e.detail == "Dependency cycle or unresolved forward reference among: ['a', 'b']"
    assert e.hint == "Split into multiple mutate calls or remove circular references."
    assert (e.code, e.docs_url, e.title) == ("MUTATE_CYCLE", None, "Column transformation failed")
    with pytest.raises(TypeError):
        MethodError.mutate_cycle("a", hint="h")

    for min_, max_, rng in [(0, 1, "0 < alpha < 1"), (None, 1, "valid range"), (0, None, "valid range")]:
        e = MethodError.invalid_range(where="w", param="alpha", got=2, min_=min_, max_=max_)
        assert e.expected == rng and e.detail == "Parameter 'alpha' is out of range." and e.got == 2
    assert MethodError.invalid_range(where="w", param="p", got=1).code == "INVALID_RANGE"

    e = MethodError.invalid_type(where="w", param="n", got=3, expected="str")
    assert (e.got, e.expected, e.detail, e.code) == ("int", "str", "Parameter 'n' has the wrong type.", "INVALID_TYPE")
    assert MethodError.invalid_type(where="w", param="n", got=None, expected="str").got is None


@pytest.mark.parametrize(
    ("missing", "extra", "detail"),
    [
        ((), (), "Keys do not match the expected set."),
        (["a"], (), "Missing keys: ['a']"),
        ((), [1], "Unexpected keys: [1]"),
        (["a"], [1], "Missing keys: ['a'] Unexpected keys: [1]"),
    ],
)
def test_method_invalid_mapping_keys(missing, extra, detail):
    e = MethodError.invalid_mapping_keys(where="w", param="controls", missing=missing, extra=extra)
    assert e.detail == detail and e.got == {"missing": list(missing), "extra": list(extra)}
    assert e.expected == "exact match of domain keys" and e.code == "INVALID_MAPPING_KEYS"
    assert e.hint == "Ensure your mapping keys exactly match the domain categories."
    assert e.extra is None
    assert MethodError.invalid_mapping_keys(where="w", param="p", hint="").hint == (
        "Ensure your mapping keys exactly match the domain categories."
    )
    assert MethodError.invalid_mapping_keys(where="w", param="p", hint="mine").hint == "mine"


def test_method_factory_on_subclass():
    class Sub(MethodError):
        pass

    e = Sub.invalid_type(where="w", param="p", got=1, expected="x")
    assert type(e) is Sub and e.code == "INVALID_TYPE"
    assert Sub("T", "D").code == "METHOD_ERROR"


# ---------------------------------------------------------------------------
# Model factories
# ---------------------------------------------------------------------------


def test_model_factories():
    e = ModelError.not_fitted(where="GLM.predict")
    assert e.detail == "Cannot call 'predict' because the model has not been fitted yet."
    assert (e.code, e.title, e.hint, e.docs_url) == (
        "MODEL_NOT_FITTED",
        "Model not fitted",
        "Call .fit() on the estimator first.",
        None,
    )
    assert ModelError.not_fitted(where="w", hint=None).hint is None

    e = ModelError.domain_violation(where="w", family="gamma", violation="negative values")
    assert e.detail == "The target data violates the requirements for family 'gamma': negative values."
    assert (e.param, e.expected, e.got) == ("family", "valid range for gamma", None)
    assert "- got:" not in e.text()
    for hint in (None, ""):
        assert ModelError.domain_violation(where="w", family="f", violation="v", hint=hint).hint == (
            "Check your target variable or filter invalid rows."
        )
    assert ModelError.domain_violation(where="w", family="f", violation="v", found_values=[-1]).got == [-1]

    e = ModelError.perfect_separation(where="w", var_name="x1")
    assert (e.param, e.detail, e.code) == ("x1", "Variable 'x1' perfectly predicts the outcome.", "PERFECT_SEPARATION")

    e = ModelError.singular_matrix(where="w", rank=2, dim=3)
    assert (e.expected, e.got) == ("full rank (3)", "rank 2")
    assert e.detail == "The design matrix is singular (not invertible); parameters cannot be estimated uniquely."

    e = ModelError.convergence_failed(where="w", iterations=50, tol=1e-8)
    assert e.detail == "Optimization did not converge after 50 iterations."
    assert e.param == "max_iter" and e.extra == {"tolerance": 1e-8, "last_diff": None}
    assert e.hint == "Increase max_iter or check for data issues."

    e = ModelError.insufficient_dof(where="w", n_obs=3, n_params=5)
    assert e.detail == "Number of observations (3) is too small for the number of parameters (5)."
    assert (e.expected, e.got, e.code) == ("n > 5", 3, "INSUFFICIENT_DOF")
    with pytest.raises(TypeError):
        ModelError.not_fitted(where="w", docs_url="u")


# ---------------------------------------------------------------------------
# Singleton factory
# ---------------------------------------------------------------------------


class _Info(msgspec.Struct, frozen=True):
    stratum_key: str
    stratum_values: dict | None
    psu_key: str
    n_observations: int


ADVICE = (
    "\n\nVariance cannot be estimated with singleton PSUs.\n"
    "Consider using one of these handling methods:\n"
    "  • sample.singleton.certainty()\n"
    "  • sample.singleton.skip()\n"
    "  • sample.singleton.combine(mapping)"
)


def test_from_singletons_listing():
    recs = [_Info(f"s{i}", None, f"p{i}", i) for i in range(1, 7)]
    recs[0] = _Info("s1", {"A": "x", "B": 1}, "p1", 1)
    e = SingletonError.from_singletons(recs)
    assert e.title == "6 singleton PSU(s) detected" and e.code == "SINGLETON_ERROR"
    assert e.where == "singleton_handling" and e.hint is None
    assert e.detail == (
        "Found 6 singleton PSU(s) in the following strata:\n"
        "  1. A=x, B=1 (PSU=p1, n=1)\n"
        "  2. s2 (PSU=p2, n=2)\n"
        "  3. s3 (PSU=p3, n=3)\n"
        "  4. s4 (PSU=p4, n=4)\n"
        "  5. s5 (PSU=p5, n=5)\n"
        "  ... and 1 more" + ADVICE
    )
    assert len(e.extra["singletons"]) == 6
    assert e.extra["singletons"][1] == {
        "stratum_key": "s2",
        "stratum_values": None,
        "psu_key": "p2",
        "n_observations": 2,
    }

    e = SingletonError.from_singletons(recs[1:], "singleton.combine")
    assert e.where == "singleton.combine" and "... and" not in e.detail


def test_from_singletons_empty_and_mapping_records():
    e = SingletonError.from_singletons([])
    assert e.title == "0 singleton PSU(s) detected"
    assert e.detail == "Found 0 singleton PSU(s) in the following strata:" + ADVICE
    assert e.extra == {"singletons": []}
    e = SingletonError.from_singletons(singletons=[{"stratum_key": "s"}], where="w")
    assert "  1. <unknown> (PSU=<unknown>, n=0)" in e.detail
    assert e.extra == {"singletons": [{"stratum_key": "s"}]}
    with pytest.raises(TypeError):
        SingletonError.from_singletons(iter([]))


# ---------------------------------------------------------------------------
# Namespace
# ---------------------------------------------------------------------------


def test_errors_namespace():
    assert errors_ns.__all__ == [
        "CertaintyError",
        "DimensionError",
        "LabelError",
        "MethodError",
        "ModelError",
        "NotEnoughMemoryError",
        "ProbError",
        "SinglePSUError",
        "OrvanError",
    ]
    ns: dict = {}
    exec("from orvan.errors import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(errors_ns.__all__)
    assert errors_ns.MethodError is MethodError and errors_ns.MethodError is not other_errors.MethodError
    assert errors_ns.DimensionError is DimensionError
    assert errors_ns.CertaintyError is other_errors.CertaintyError
    assert errors_ns.OrvanError is OrvanError
    import orvan.errors.io_errors
    import orvan.errors.singleton_errors  # noqa: F401

    assert not hasattr(errors_ns, "IoError") and not hasattr(errors_ns, "SingletonError")
    with pytest.raises(ImportError):
        exec("from orvan.errors import IoError", {})


def test_schema_errors_module_imports_and_defines_nothing():
    import orvan.errors.schema_errors as schema_errors

    assert [name for name in vars(schema_errors) if not (name.startswith("__") and name.endswith("__"))] == []
    assert schema_errors.__doc__ is None and not hasattr(schema_errors, "__all__")
    # the package itself does not import it
    assert "schema_errors" not in errors_ns.__all__
