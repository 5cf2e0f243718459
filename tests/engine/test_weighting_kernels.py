"""Weighting kernels: normalisation, post-stratification, nonresponse, raking, calibration."""

from __future__ import annotations

import math
import warnings

import numpy as np
import pytest

from orvan import _native
from orvan.engine.weighting.adj_calibration import _as_1d_float, _calibrate, _core_matrix, _ensure_2d
from orvan.engine.weighting.adj_nonresponse import _adjust_nr, _response, _safe_div_arr, _sum_by_group
from orvan.engine.weighting.adj_normalization import _normalize, _normalize_controls_like, _normalize_many
from orvan.engine.weighting.adj_poststratification import (
    _get_unique_keys_efficient,
    _poststratify,
    _poststratify_many,
)
from orvan.engine.weighting.adj_raking import (
    _calculate_controls_from_factors,
    _check_raking_bounds,
    _check_raking_convergence,
    _pack_margins,
    _prepare_margins,
    _rake,
    _rake_prepared,
)

# ---------------------------------------------------------------------------
# Normalisation
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "w, control, factor, target, new",
    [
        ([1, 1, 2], None, 0.75, 3.0, [0.75, 0.75, 1.5]),
        ([1, 1, 2], 8, 2.0, 8.0, [2, 2, 4]),
        ([1, 1, 2], "8", 2.0, 8.0, [2, 2, 4]),
        ([0, 0, 0], None, 0.0, 3.0, [0, 0, 0]),
        ([0, 0, 0], 0, 1.0, 0.0, [0, 0, 0]),
    ],
)
def test_normalize_global(w, control, factor, target, new):
    out, f, t = _normalize(wgt=np.array(w), control=control)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, new)
    assert (f, t) == (factor, target)


def test_normalize_by_domain_defaults_and_scalar_control():
    w = np.array([1.0, 3.0, 2.0])
    out, f, t = _normalize(wgt=w, by_arr=np.array(["a", "a", "b"]))
    np.testing.assert_allclose(out, [0.5, 1.5, 1.0])
    assert f == {"a": 0.5, "b": 0.5} and t == {"a": 2.0, "b": 1.0}
    assert all(type(k) is str for k in f)
    np.testing.assert_allclose(w, [1, 3, 2])  # input untouched

    out, _, _ = _normalize(wgt=w, control=10, by_arr=np.array(["a", "a", "b"]))
    np.testing.assert_allclose(out, [2.5, 7.5, 10.0])


def test_normalize_by_domain_dict_control_keys_and_zero_totals():
    by = np.array([1, 1, 2, 3])
    w = np.array([1.0, 1.0, 0.0, 2.0])
    out, f, t = _normalize(wgt=w, control={1: 4, 2: 5, 3: 0}, by_arr=by)
    np.testing.assert_allclose(out, [2, 2, 0, 0])
    # a key naming no domain of the data: no weight can reach its total
    with pytest.raises(ValueError, match=r"keys in control but missing in data: \[99\]"):
        _normalize(wgt=w, control={1: 4, 2: 5, 3: 0, 99: 1}, by_arr=by)
    assert f == {1: 2.0, 2: 0.0, 3: 0.0} and list(t) == [1, 2, 3]
    assert all(type(k) is int for k in f)
    out, f, _ = _normalize(wgt=w, control={1: 2, 2: 0, 3: 2}, by_arr=by)
    assert f[2] == 1.0
    # A float key of equal value matches, and so does a text that reads as the value.
    _normalize(wgt=w, control={1.0: 1, 2: 1, 3: 1}, by_arr=by)
    _, f, _ = _normalize(wgt=w, control={"1": 1, 2: 1, 3: 1}, by_arr=by)
    assert f[1] == 0.5
    with pytest.raises(KeyError, match="Control mapping is missing key for domain: 1"):
        _normalize(wgt=w, control={"01x": 1, 2: 1, 3: 1}, by_arr=by)


def test_normalize_two_dimensional_domains_and_nulls():
    by = np.array([[1, 2], [1, 2], [2, 1]])
    _, f, _ = _normalize(wgt=np.ones(3), by_arr=by)
    assert list(f) == [(1, 2), (2, 1)]
    # Nulls among texts still group (no sort failure).
    by = np.array(["a", None, "a", None], dtype=object)
    out, f, _ = _normalize(wgt=np.array([1.0, 1.0, 3.0, 3.0]), by_arr=by)
    np.testing.assert_allclose(out, [0.5, 0.5, 1.5, 1.5])
    assert set(f) == {"a", None}


def test_normalize_controls_like():
    assert _normalize_controls_like(None) is None
    # the levels stay as given: "1" and 1.0 are matched to the data's levels by the raking
    got = _normalize_controls_like({"sex": {"1": 10, 2.0: "5", 1.0: 12}, "empty": {}})
    assert got == {"sex": {"1": 10.0, 2.0: 5.0, 1.0: 12.0}}
    assert list(got["sex"]) == ["1", 2.0, 1.0]
    assert _normalize_controls_like({"only": {}}) is None
    with pytest.raises(TypeError, match="Control mapping for 'sex' must be a dictionary"):
        _normalize_controls_like({"sex": 5})
    with pytest.raises(TypeError, match="Invalid nested mapping for margin 'sex'"):
        _normalize_controls_like({"sex": {1: {2: 3}}})


# ---------------------------------------------------------------------------
# Post-stratification
# ---------------------------------------------------------------------------


def test_unique_keys_plain_values():
    assert _get_unique_keys_efficient(np.array([1, 2, 2])) == {1, 2}
    keys = _get_unique_keys_efficient(np.array([[1, 2], [1, 2], [2, 1]]))
    assert keys == {(1, 2), (2, 1)} and all(type(v) is int for k in keys for v in k)


def test_poststratify_factors_and_controls():
    w = np.array([50.0, 50.0, 60.0, 40.0])
    by = np.array(["a", "a", "b", "b"])
    out = _poststratify(wgt=w, control=None, factor={"a": 0.6, "b": 0.4}, by_arr=by)
    assert out[:2].sum() == pytest.approx(120) and out[2:].sum() == pytest.approx(80)
    out = _poststratify(wgt=w, control=None, factor={"a": 1.0, "b": 1.0}, by_arr=by)
    assert out.sum() == pytest.approx(400)  # factors are not rescaled
    np.testing.assert_allclose(_poststratify(wgt=w, control=None, factor=1.1, by_arr=None), w * 1.1)
    np.testing.assert_allclose(_poststratify(wgt=w, control=None, factor=True, by_arr=None), w)
    out = _poststratify(wgt=w, control=100, factor=0.5, by_arr=by)  # control wins
    assert out[:2].sum() == pytest.approx(100) and out[2:].sum() == pytest.approx(100)
    out = _poststratify(wgt=w, control={1.0: 10, 2: 20}, factor=None, by_arr=np.array([1, 1, 2, 2]))
    np.testing.assert_allclose(out, [5, 5, 12, 8])
    # One factor for several post-strata would multiply the total by their number.
    with pytest.raises(ValueError, match="A single factor cannot be used with post-strata"):
        _poststratify(wgt=w, control=None, factor=1.0, by_arr=by)


@pytest.mark.parametrize(
    "control, message",
    [
        (
            {"a": 1, "b": 1, "c": 1},
            "Domain mismatch in post-stratification.\nKeys in control but missing in data: ['c']",
        ),
        ({"a": 1}, "Domain mismatch in post-stratification.\nKeys in data but missing in control: ['b']"),
        (
            {"a": 1, "z": 2, "y": 3},
            "Domain mismatch in post-stratification.\nKeys in control but missing in data: ['y', 'z']\n"
            "Keys in data but missing in control: ['b']",
        ),
    ],
)
def test_poststratify_key_mismatch(control, message):
    with pytest.raises(ValueError) as exc:
        _poststratify(wgt=np.ones(3), control=control, factor=None, by_arr=np.array(["a", "b", "a"]))
    assert str(exc.value) == message


def test_poststratify_argument_errors():
    w = np.ones(3)
    with pytest.raises(ValueError, match=r"Cannot use a factor dictionary without a domain \('by_arr'\)\."):
        _poststratify(wgt=w, control=None, factor={"a": 1}, by_arr=None)
    with pytest.raises(TypeError, match="factor must be a mapping or a real number."):
        _poststratify(wgt=w, control=None, factor="1", by_arr=None)
    with pytest.raises(ValueError, match=r"Control dictionary provided but no domain array \('by_arr'\)\."):
        _poststratify(wgt=w, control={"a": 1}, factor=None, by_arr=None)


# ---------------------------------------------------------------------------
# Nonresponse adjustment
# ---------------------------------------------------------------------------


def test_adjust_nr_one_class():
    status = np.array(["rr", "rr", "nr", "in", "uk"])
    out = _adjust_nr(wgts=np.ones(5), adj_class=None, resp_status=status)
    np.testing.assert_allclose(out, [1.875, 1.875, 0, 1.25, 0])
    assert out.sum() == pytest.approx(5)
    out = _adjust_nr(wgts=np.ones(5), adj_class=None, resp_status=status, unknown_to_inelig=False)
    np.testing.assert_allclose(out, [2, 2, 0, 1, 0])


def test_adjust_nr_classes_matrix_and_zero_columns():
    status = np.array(["rr", "nr", "rr", "nr", "in"])
    cls = np.array(["a", "a", "b", "b", "b"])
    w = np.column_stack([[1.0, 2.0, 3.0, 4.0, 5.0], [0.0, 0.0, 3.0, 1.0, 1.0]])
    out = _adjust_nr(wgts=w, adj_class=cls, resp_status=status)
    assert out.shape == (5, 2)
    np.testing.assert_allclose(out[:, 0], [3, 0, 7, 0, 5])
    # Column 2 has class a all zero: nothing to move, its weights stay 0; class b is fine.
    assert out[0, 1] == 0.0 and out[2, 1] == pytest.approx(4.0)
    assert not np.isnan(out).any()
    np.testing.assert_allclose(_adjust_nr(wgts=w[:, :1], adj_class=cls, resp_status=status), out[:, :1])
    # Tuples of crossed classes and a two-dimensional class array partition alike.
    tuples = np.empty(5, dtype=object)
    tuples[:] = [("a", 1), ("a", 1), ("b", 2), ("b", 2), ("b", 2)]
    two_d = np.array([["a", "1"], ["a", "1"], ["b", "2"], ["b", "2"], ["b", "2"]])
    np.testing.assert_allclose(
        _adjust_nr(wgts=w[:, 0], adj_class=tuples, resp_status=status),
        _adjust_nr(wgts=w[:, 0], adj_class=two_d, resp_status=status),
    )


@pytest.mark.parametrize(
    "status, cls, unknown_to_inelig, message",
    [
        # Class a: nonrespondent weight 3 and no respondent.
        (["nr", "nr", "rr", "rr"], ["a", "a", "b", "b"], True, r"class 'a' \(3 of weight\)"),
        # Unknowns (weight 3) in a class without any unit of known status.
        (["uk", "uk", "rr", "nr"], ["a", "a", "b", "b"], True, r"class 'a' \(3 of weight\)"),
        # Unknowns go to the respondents alone, and class a has none (in + uk = 1 + 2).
        (["in", "uk", "rr", "nr"], ["a", "a", "b", "b"], False, r"class 'a' \(2 of weight\)"),
        # Crossed classes are named by their tuple.
        (["nr", "rr", "rr", "rr"], [("a", 1), ("a", 2), ("b", 1), ("b", 1)], True, r"class \('a', 1\) \(1 of weight\)"),
    ],
)
def test_adjust_nr_class_without_receiver_is_refused(status, cls, unknown_to_inelig, message):
    adj = np.empty(4, dtype=object)
    adj[:] = cls
    with pytest.raises(ValueError, match=message + ".*Merge such classes"):
        _adjust_nr(
            wgts=np.array([1.0, 2.0, 3.0, 4.0]),
            adj_class=adj,
            resp_status=np.array(status),
            unknown_to_inelig=unknown_to_inelig,
        )


def test_adjust_nr_ineligible_only_class_keeps_its_weight():
    # A class of ineligibles alone moves nothing: no weight is lost and none is refused.
    out = _adjust_nr(
        wgts=np.array([1.0, 2.0, 3.0, 4.0]),
        adj_class=np.array(["a", "a", "b", "b"]),
        resp_status=np.array(["in", "in", "rr", "nr"]),
    )
    np.testing.assert_allclose(out, [1.0, 2.0, 7.0, 0.0])


def test_response_mapping():
    raw = np.array([1, 2, 1, 1])
    assert list(_response(raw, {"rr": 1, "nr": 2})) == ["rr", "nr", "rr", "rr"]
    assert list(_response(np.array([1, 2, 2]), {"rr": 1, "nr": 1, "in": 2})) == [
        "nr",
        "in",
        "in",
    ]  # later entry decides
    with pytest.raises(ValueError, match="The response dictionary must contain the key 'rr'!"):
        _response(raw, {"nr": 2})


@pytest.mark.parametrize(
    "mapping, expected",
    [
        ({"rr": [1, 5], "nr": 2}, ["rr", "nr", "rr", "rr", "nr"]),
        ({"rr": (1, 5), "nr": {2}}, ["rr", "nr", "rr", "rr", "nr"]),
        ({"rr": 1, "nr": [2, 5]}, ["rr", "nr", "nr", "rr", "nr"]),
        ({"rr": 1, "in": [5], "uk": (2,)}, ["rr", "uk", "in", "rr", "uk"]),
    ],
)
def test_response_mapping_lists_of_codes(mapping, expected):
    assert list(_response(np.array([1, 2, 5, 1, 2]), mapping)) == expected


def test_adjust_nr_list_of_respondent_codes():
    # Codes 1 and 5 respond, 2 does not: the respondents share the total 36 (28 of theirs).
    w = np.array([1.0, 2, 3, 4, 5, 6, 7, 8])
    code = np.array([1, 2, 5, 1, 1, 2, 5, 1])
    out = _adjust_nr(wgts=w, adj_class=None, resp_status=code, resp_mapping={"rr": [1, 5], "nr": 2})
    np.testing.assert_allclose(out[code != 2], w[code != 2] * 36 / 28)
    assert out.sum() == pytest.approx(36.0) and not out[code == 2].any()


@pytest.mark.parametrize(
    "raw, mapping, message",
    [
        (np.array([1, 2, 1, 1]), None, r"standard codes .*found 1 \(3 rows\), 2 \(1 row\)\. Pass `resp_mapping`"),
        (np.array(["rr", None, "nr", None], dtype=object), None, r"found None \(2 rows\).*fill these"),
        (np.array(["rr", "RR", "nr"], dtype=object), None, r"found 'RR' \(1 row\)"),
        (np.array([1, 2, 3, 9, 1]), {"rr": 1, "nr": 2}, r"not matched by `resp_mapping`: 3 \(1 row\), 9 \(1 row\)"),
        (np.array([1, None, 2], dtype=object), {"rr": 1, "nr": 2}, r"not matched by `resp_mapping`: None \(1 row\)"),
        (np.array(["nr", "nr", "in"]), None, r"No unit is a respondent"),
        (np.array([2, 2]), {"rr": 1, "nr": 2}, r"No unit is a respondent"),
    ],
)
def test_adjust_nr_refuses_unmatched_statuses_and_no_respondent(raw, mapping, message):
    with pytest.raises(ValueError, match=message):
        _adjust_nr(wgts=np.ones(len(raw)), adj_class=None, resp_status=raw, resp_mapping=mapping)


def test_nonresponse_helpers():
    np.testing.assert_allclose(_sum_by_group(np.array([1.0, 2.0, 3.0]), np.array([0, 2, 0]), 3), [4, 0, 2])
    np.testing.assert_allclose(_sum_by_group(np.array([[1.0, 1.0], [2.0, 3.0]]), np.array([1, 1]), 2), [[0, 0], [3, 4]])
    out = _safe_div_arr(np.array([1.0, 0.0, 2.0]), np.array([0.0, 0.0, 4.0]))
    assert out[0] == pytest.approx(1e10) and out[1] == 1.0 and out[2] == 0.5


# ---------------------------------------------------------------------------
# Raking
# ---------------------------------------------------------------------------


def _rake_case():
    sex = np.array(["F", "F", "M", "M", "F", "M"])
    reg = np.array([1, 2, 1, 2, 2, 1])
    w = np.array([1.0, 2.0, 1.5, 1.0, 2.5, 2.0])
    return w, {"sex": sex, "reg": reg}


def test_rake_converges_to_consistent_margins(capsys):
    w, margins = _rake_case()
    ctrl = {"sex": {"F": 60, "M": 40}, "reg": {1: 45, 2: 55}}
    out = _rake(wgt=w, margins=margins, control=ctrl, tol=1e-10, display_iter=True)
    assert out[margins["sex"] == "F"].sum() == pytest.approx(60)
    assert out[margins["reg"] == 1].sum() == pytest.approx(45)
    lines = capsys.readouterr().out.splitlines()
    assert lines and all(ln.startswith(f"  Iteration {i + 1}: Max Rel Diff = ") for i, ln in enumerate(lines))
    np.testing.assert_allclose(w, [1.0, 2.0, 1.5, 1.0, 2.5, 2.0])


def test_rake_matches_a_numpy_sweep_loop():
    """The native sweeps give the numbers of the plain array algorithm."""
    w, margins = _rake_case()
    ctrl = {"sex": {"F": 60, "M": 40}, "reg": {1: 30, 2: 70}}
    prepared = _prepare_margins(len(w), margins, ctrl)
    ref = w.copy()
    for _ in range(7):
        for m in prepared:
            sums = np.bincount(m.indices, weights=ref, minlength=m.n_groups)
            ref = ref * (m.targets / sums)[m.indices]
    with pytest.warns(RuntimeWarning, match="after 7 sweeps"):  # tol 0 never converges
        out = _rake(wgt=w, margins=margins, control=ctrl, tol=0.0, max_iter=7)
    np.testing.assert_allclose(out, ref, rtol=1e-13)


@pytest.mark.parametrize(
    "control, message",
    [
        ({"sex": {"F": 60, "M": 40}, "reg": {1: 10, 2: 20}}, r"'sex' 100, 'reg' 30\."),
        ({"sex": {"F": 60, "M": 40}, "reg": {1: 50, 2: 50.01}}, r"'sex' 100, 'reg' 100\.01\."),
    ],
)
def test_rake_inconsistent_totals_are_refused(control, message, capsys):
    w, margins = _rake_case()
    with pytest.raises(ValueError, match="Raking margins disagree on the population total: " + message):
        _rake(wgt=w, margins=margins, control=control, max_iter=5)
    assert capsys.readouterr().out == ""


def test_rake_totals_within_tolerance_pass():
    w, margins = _rake_case()
    out = _rake(wgt=w, margins=margins, control={"sex": {"F": 60, "M": 40}, "reg": {1: 45, 2: 55.00000001}}, tol=1e-10)
    assert out[margins["sex"] == "F"].sum() == pytest.approx(60)
    assert out[margins["reg"] == 2].sum() == pytest.approx(55)


def test_rake_special_runs(capsys):
    w, margins = _rake_case()
    ctrl = {"sex": {"F": 60, "M": 40}}
    with pytest.warns(RuntimeWarning, match=r"Raking did not converge: no sweep ran \(max_iter is 0\)\."):
        out = _rake(wgt=w, margins=margins | {}, control=ctrl | {"reg": {1: 50, 2: 50}}, max_iter=0)
    np.testing.assert_array_equal(out, w)
    assert out is not w
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_array_equal(_rake(wgt=w, margins={}, control={}), w)
    # One margin is met by the first sweep; the later ones change the weights by rounding at most.
    with pytest.warns(
        RuntimeWarning, match=r"after 3 sweeps: the largest relative change .* is (0|\d\.\d+e-1[5-7]) \(tolerance 0\)"
    ):
        _rake(wgt=w, margins={"sex": margins["sex"]}, control=ctrl, tol=0.0, max_iter=3)
    assert capsys.readouterr().out == ""  # nothing is printed without display_iter
    # A category whose weights are all 0 stays 0 and nothing is raised.
    z = np.array([0.0, 0.0, 1.0, 1.0])
    out = _rake(wgt=z, margins={"g": np.array(["a", "a", "b", "b"])}, control={"g": {"a": 5, "b": 4}})
    np.testing.assert_allclose(out, [0, 0, 2, 2])


def test_rake_non_convergence_status():
    w, margins = _rake_case()
    prepared = _prepare_margins(len(w), margins, {"sex": {"F": 60, "M": 40}, "reg": {1: 30, 2: 70}})
    res = _rake_prepared(wgt=w, packed=_pack_margins(len(w), prepared), max_iter=2, tol=1e-12)
    assert (res.iterations, res.converged) == (2, False) and res.max_rel > 1e-12
    res = _rake_prepared(wgt=w, packed=_pack_margins(len(w), prepared), tol=1e-6)
    assert res.converged and res.max_rel < 1e-6


def test_rake_bounds(capsys):
    w, margins = _rake_case()
    ctrl = {"sex": {"F": 60, "M": 40}}
    with pytest.raises(
        ValueError, match=r"Raking failed: Weight ratios exceeded specified bounds\. Check `ll_bound` and `up_bound`\."
    ):
        _rake(wgt=w, margins={"sex": margins["sex"]}, control=ctrl, up_bound=2.0, display_iter=True)
    lines = capsys.readouterr().out.rstrip().splitlines()
    assert lines[-1] == "Iteration 2: Bounds exceeded." and lines[0].startswith("  Iteration 1: Max Rel Diff")
    out = _rake(wgt=w, margins={"sex": margins["sex"]}, control={"sex": {"F": 11, "M": 9}}, ll_bound=2.0, up_bound=2.0)
    np.testing.assert_allclose(out, 2 * w)  # a ratio equal to a bound passes


def test_rake_bounds_hold_for_the_final_weights_only():
    # The first sweep takes unit 3 to 3.706 x its weight; the final weights are 2, 1, 3.5, 3.5.
    w = np.ones(4)
    margins = {"a": np.array(list("xxyy")), "b": np.array(list("pqpp"))}
    ctrl = {"a": {"x": 3, "y": 7}, "b": {"p": 9, "q": 1}}
    out = _rake(wgt=w, margins=margins, control=ctrl, up_bound=3.6, tol=1e-10, max_iter=500)
    np.testing.assert_allclose(out, [2.0, 1.0, 3.5, 3.5], atol=1e-6)
    with pytest.raises(ValueError, match="Weight ratios exceeded specified bounds"):
        _rake(wgt=w, margins=margins, control=ctrl, up_bound=3.4, tol=1e-10, max_iter=500)
    with pytest.raises(ValueError, match="Weight ratios exceeded specified bounds"):
        _rake(wgt=w, margins=margins, control=ctrl, ll_bound=1.01, tol=1e-10, max_iter=500)


def test_rake_label_lookup_and_errors():
    w = np.ones(4)
    txt = {"g": np.array(["1", "2", "1", "2"])}
    out = _rake(wgt=w, margins=txt, control={"g": {1: 6, 2: 2}})
    np.testing.assert_allclose(out, [3, 1, 3, 1])
    # the texts of a number column's levels (as the controls template writes them) name them
    out = _rake(wgt=w, margins={"g": np.array([1, 2, 1, 2])}, control={"g": {"1": 6, "2": 2}})
    np.testing.assert_allclose(out, [3, 1, 3, 1])
    # distinct texts that read as one number keep their own totals, and are never matched by spelling
    spelled = {"g": np.array(["02", "2", "2.0", "2"])}
    out = _rake(wgt=w, margins=spelled, control={"g": {"02": 1, "2": 4, "2.0": 3}})
    np.testing.assert_allclose(out, [1, 2, 3, 2])
    with pytest.raises(ValueError, match=r"Control totals of margin 'g': the keys 2 and '2' both read as 2"):
        _rake(wgt=w, margins={"g": np.array(["02", "2.0", "02", "2.0"])}, control={"g": {2: 1, "2": 3}})
    with pytest.raises(ValueError, match="Control total missing for domain value '1' in margin 'g'."):
        _rake(wgt=w, margins={"g": np.array([1, 2, 1, 2])}, control={"g": {"3": 6, "2": 2}})
    with pytest.raises(ValueError, match="Margin 'g' length mismatch. Expected 4, got 3."):
        _rake(wgt=w, margins={"g": np.array([1, 2, 1])}, control={"g": {1: 1, 2: 1}})
    two_d = {"g": np.array([[1, "a"], [1, "a"], [2, "b"], [2, "b"]], dtype=object)}
    out = _rake(wgt=w, margins=two_d, control={"g": {(1, "a"): 4, "(2, 'b')": 8}})
    np.testing.assert_allclose(out, [2, 2, 4, 4])


def test_raking_checks():
    assert _check_raking_convergence(
        current_wgts=np.array([1.0, 2.0]), prev_weights=np.array([1.0, 2.0]), tol=1e-4
    ) == (True, 0.0)
    ok, rel = _check_raking_convergence(current_wgts=np.array([1.1]), prev_weights=np.array([1.0]), tol=0.09)
    assert not ok and rel == pytest.approx(0.1, rel=1e-14)
    # relative at any scale; a weight that stays 0 does not change, one that leaves 0 changes without bound
    assert _check_raking_convergence(
        current_wgts=np.array([1.1e-300, 0.0]), prev_weights=np.array([1e-300, 0.0]), tol=0.09
    ) == (False, pytest.approx(0.1, rel=1e-12))
    assert (
        _check_raking_convergence(current_wgts=np.array([1e-300]), prev_weights=np.array([0.0]), tol=1.0)[1] == math.inf
    )
    assert _check_raking_bounds(
        raked_wgts=np.array([5.0, 1.0]), initial_wgts=np.array([0.0, 1.0]), ll_bound=0.5, up_bound=1.5
    )
    assert not _check_raking_bounds(
        raked_wgts=np.array([0.4]), initial_wgts=np.array([1.0]), ll_bound=0.5, up_bound=None
    )
    assert _check_raking_bounds(raked_wgts=np.array([9.0]), initial_wgts=np.array([1.0]), ll_bound=None, up_bound=None)


def test_controls_from_factors():
    w = np.array([10.0, 20.0, 70.0])
    margins = {"g": np.array(["a", "a", "b"])}
    got = _calculate_controls_from_factors(wgts=w, margins=margins, factors={"g": {"a": 2, "b": 1}})
    assert got["g"]["a"] == pytest.approx(100 * 60 / 130) and got["g"]["b"] == pytest.approx(100 * 70 / 130)
    got = _calculate_controls_from_factors(wgts=w, margins=margins, factors={"g": {"a": 0, "b": 0}})
    assert got == {"g": {"a": 0.0, "b": 0.0}}
    got = _calculate_controls_from_factors(
        wgts=w, margins={"g": np.array(["1", "1", "2"])}, factors={"g": {1: 1, 2: 1}}
    )
    assert got == {"g": {"1": 30.0, "2": 70.0}}
    with pytest.raises(ValueError, match="Invalid factor -0.5 for category 'a'."):
        _calculate_controls_from_factors(wgts=w, margins=margins, factors={"g": {"a": -0.5, "b": 1}})
    with pytest.raises(ValueError, match="Initial sum of weights must be positive"):
        _calculate_controls_from_factors(wgts=np.zeros(3), margins=margins, factors={})
    with pytest.raises(ValueError, match="Missing factors for margin 'g'."):
        _calculate_controls_from_factors(wgts=w, margins=margins, factors={})
    with pytest.raises(ValueError, match="Factor missing for category 'b' in margin 'g'."):
        _calculate_controls_from_factors(wgts=w, margins=margins, factors={"g": {"a": 1}})


def test_native_rake_refuses_bad_codes():
    with pytest.raises(ValueError, match="outside"):
        _native.rake_weights(np.ones(2), np.array([[0, 5]], np.int32), np.array([2]), np.ones(2), 1e-4, 10)
    with pytest.raises(ValueError, match="targets"):
        _native.rake_weights(np.ones(2), np.array([[0, 1]], np.int32), np.array([2]), np.ones(3), 1e-4, 10)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int64, np.float64])
def test_native_rake_reads_int32_codes_only(dtype):
    # the margins' codes are of the core's one code type; valid codes of
    # another type are refused by name, never converted
    rng = np.random.default_rng(5)
    n = 500
    w = rng.uniform(1, 3, n)
    codes = np.vstack([rng.integers(0, 3, n), rng.integers(0, 4, n)])
    targets = np.array([300.0, 200.0, 500.0, 250.0, 250.0, 250.0, 250.0])
    ok = _native.rake_weights(w, codes.astype(np.int32), np.array([3, 4]), targets, 1e-10, 50)
    assert ok[2]
    name = np.dtype(dtype).name
    with pytest.raises(ValueError, match=f"^codes has dtype {name} where int32 is needed"):
        _native.rake_weights(w, codes.astype(dtype), np.array([3, 4]), targets, 1e-10, 50)
    with pytest.raises(ValueError, match=f"^codes has dtype {name} where int32 is needed"):
        _native.rake_columns([w], codes.astype(dtype), np.array([3, 4]), targets, 1e-10, 50)


def test_native_scale_by_group():
    out = _native.scale_by_group(np.array([1.0, 2.0, 3.0]), np.array([1, 0, 1], np.int32), np.array([10.0, 0.5]))
    np.testing.assert_allclose(out, [0.5, 20.0, 1.5])
    with pytest.raises(ValueError, match="outside"):
        _native.scale_by_group(np.ones(2), np.array([0, 2], np.int32), np.ones(2))


def test_many_column_kernels_match_one_column_kernels():
    rng = np.random.default_rng(2)
    w = [rng.uniform(0.5, 3, 40) for _ in range(3)]
    w[2][:10] = 0.0  # a domain without weight in one column keeps weights 0
    by = np.array(list("abcd") * 10)
    by[:10] = "a"
    for control in (None, 7.0, {"a": 10.0, "b": 3.0, "c": 4.0, "d": 5.0}):
        many = _normalize_many(w, control, by)
        for col, got in zip(w, many):
            np.testing.assert_allclose(got, _normalize(wgt=col, control=control, by_arr=by)[0])
    for control, factor in (
        (None, {"a": 0.4, "b": 0.2, "c": 0.2, "d": 0.2}),
        ({"a": 1.0, "b": 2.0, "c": 3.0, "d": 4.0}, None),
    ):
        many = _poststratify_many(w, control, factor, by)
        for col, got in zip(w, many):
            np.testing.assert_allclose(got, _poststratify(wgt=col, control=control, factor=factor, by_arr=by))
    with pytest.raises(ValueError, match="Domain mismatch"):
        _poststratify_many(w, {"a": 1.0}, None, by)
    with pytest.raises(KeyError, match="missing key for domain: d"):
        _normalize_many(w, {"a": 1.0, "b": 1.0, "c": 1.0}, by)


@pytest.mark.parametrize("control, factor", [(None, 1.3), (50.0, None), (None, None), (0.0, None)])
def test_many_columns_without_domains_match_one_column_kernels(control, factor):
    # Scaled together in the native core: the same doubles as column by column,
    # a column of zeros included.
    rng = np.random.default_rng(1)
    w = [rng.uniform(0, 3, 101) for _ in range(3)] + [np.zeros(101)]
    if factor is not None or control is not None:
        many = _poststratify_many(w, control, factor, None)
        for col, got in zip(w, many):
            assert got.tobytes() == _poststratify(wgt=col, control=control, factor=factor, by_arr=None).tobytes()
    if factor is None:
        for col, got in zip(w, _normalize_many(w, control, None)):
            assert got.tobytes() == _normalize(wgt=col, control=control)[0].tobytes()


def test_many_column_rake_matches_one_column_runs():
    # Columns raked together give each column's own run, status and sweep record,
    # also where one column does not converge and one has a zero category.
    rng = np.random.default_rng(4)
    n = 300
    codes = np.vstack([rng.integers(0, 3, n), rng.integers(0, 4, n)]).astype(np.int32)
    targets = np.array([300.0, 200.0, 500.0, 250.0, 250.0, 250.0, 250.0])
    cols = [rng.uniform(1, 3, n) for _ in range(3)]
    cols[1][codes[0] == 2] = 0.0
    for max_iter in (50, 2):
        runs = _native.rake_columns(cols, codes, np.array([3, 4]), targets, 1e-10, max_iter, None, 1.8)
        for col, got in zip(cols, runs):
            want = _native.rake_weights(col, codes, np.array([3, 4]), targets, 1e-10, max_iter, None, 1.8)
            np.testing.assert_array_equal(got[0], want[0])
            assert got[1:4] == want[1:4]
            np.testing.assert_array_equal(got[4], want[4])
    with pytest.raises(ValueError, match="weight column"):
        _native.rake_columns([np.ones(n), np.ones(n - 1)], codes, np.array([3, 4]), targets, 1e-4, 5)


@pytest.mark.parametrize(
    "keys, values, expected",
    [
        ([3, 5, 9], [5, 3, 9, 5], [1, 0, 2, 1]),  # a table over the key range
        ([-(2**62), 0, 2**62], [0, 2**62, -(2**62)], [1, 2, 0]),  # a range too wide for a table
        ([7], [7, 7], [0, 0]),
        ([], [], []),
    ],
)
def test_native_codes_of_keys(keys, values, expected):
    got = _native.codes_of_keys(np.array(values, dtype=np.int64), np.array(keys, dtype=np.int64))
    assert got.dtype == np.int32
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize(
    "keys, values, message",
    [
        ([3, 5, 9], [5, 4], "value 4 at row 1 is not among the keys"),
        ([-(2**62), 2**62], [0], "value 0 at row 0"),
        ([], [1], "value 1 at row 0"),
        ([5, 3], [3], "ascending"),
        ([3, 3], [3], "distinct"),
    ],
)
def test_native_codes_of_keys_errors(keys, values, message):
    with pytest.raises(ValueError, match=message):
        _native.codes_of_keys(np.array(values, dtype=np.int64), np.array(keys, dtype=np.int64))


@pytest.mark.parametrize(
    "values, keys, codes, counts, first",
    [
        ([5, 3, 5, 9, -1], [-1, 3, 5, 9], [2, 1, 2, 3, 0], [1, 1, 2, 1], [4, 1, 0, 3]),
        ([2**62, 2**62 - 1], [2**62 - 1, 2**62], [1, 0], [1, 1], [1, 0]),
        ([], [], [], [], []),
    ],
)
def test_native_factor_ints(values, keys, codes, counts, first):
    got = _native.factor_ints(np.array(values, dtype=np.int64))
    assert got[1].dtype == np.int32
    assert [a.tolist() for a in got] == [keys, codes, counts, first]


def test_native_factor_ints_wide_range_is_left_to_the_caller():
    assert _native.factor_ints(np.array([0, 2**40, 5], dtype=np.int64)) is None
    assert _native.factor_ints(np.array([-(2**63), 2**63 - 1], dtype=np.int64)) is None


def test_native_cross_codes():
    a = np.array([1, 0, 1, 1, 0], dtype=np.int32)
    b = np.array([2, 2, 0, 2, 2], dtype=np.int32)
    codes, cells, counts = _native.cross_codes([a, b], np.array([2, 3]))
    assert cells.tolist() == [2, 3, 5]  # (0, 2), (1, 0), (1, 2)
    assert counts.tolist() == [2, 1, 2]
    assert codes.dtype == np.int32 and codes.tolist() == [2, 0, 1, 2, 0]
    with pytest.raises(ValueError, match="out of range at row 2"):
        _native.cross_codes([a, np.array([0, 1, 3, 0, 0], dtype=np.int32)], np.array([2, 3]))
    # code columns are the core's int32 codes: others are refused, never converted
    with pytest.raises(ValueError, match="has dtype int64 where int32 is needed"):
        _native.cross_codes([a, b.astype(np.int64)], np.array([2, 3]))
    with pytest.raises(ValueError, match="too many combinations"):
        _native.cross_codes([a, b], np.array([2**20, 2**20]))


def test_weighting_passes_give_the_same_bytes_on_any_number_of_threads(monkeypatch):
    # Enough rows and columns for 8 threads to start in every pass.
    rng = np.random.default_rng(12)
    n = 300_000
    cols = [rng.uniform(0.5, 3.0, n) for _ in range(9)]
    codes = np.vstack([rng.integers(0, 5, n), rng.integers(0, 4, n), rng.integers(0, 10, n)]).astype(np.int32)
    n_groups = np.array([5, 4, 10])
    targets = np.concatenate([np.full(g, 3e6 / g) for g in n_groups])
    dom = np.ascontiguousarray(codes[2])
    values = rng.integers(-50, 50, n) * 1000
    runs = []
    for threads in ("1", "2", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        out = []
        for w, it, conv, ok, rel, sums in _native.rake_columns(cols, codes, n_groups, targets, 1e-12, 30, 0.1, 10.0):
            out += [w.tobytes(), rel.tobytes(), (it, conv, ok), sums.tobytes()]
        new, factors = _native.normalize_columns(cols, dom, 10, np.ones((9, 10)))
        out += [a.tobytes() for a in new] + [factors.tobytes()]
        new, factors = _native.normalize_columns(cols, dom, 10, np.full((1, 10), 0.1), True)
        out += [a.tobytes() for a in new] + [factors.tobytes()]
        out += [a.tobytes() for a in _native.scale_columns(cols, np.linspace(0.5, 2.0, 9))]
        out.append(_native.codes_of_keys(values, np.arange(-50, 50) * 1000).tobytes())
        runs.append(out)
    assert runs[0] == runs[1] == runs[2]


# ---------------------------------------------------------------------------
# Linear calibration
# ---------------------------------------------------------------------------


def test_calibration_helpers():
    assert _ensure_2d(np.arange(3)).shape == (3, 1)
    x = np.ones((2, 2))
    assert _ensure_2d(x) is x
    np.testing.assert_array_equal(_as_1d_float(5), [5.0])
    np.testing.assert_array_equal(_as_1d_float([[1, 2], [3, 4]]), [1, 2, 3, 4])


def test_calibrate_global():
    w = np.array([1.0, 2.0, 3.0, 4.0])
    out = _calibrate(samp_weight=w, aux_vars=np.ones(4), control=20)
    np.testing.assert_allclose(out, w * 2)
    X = np.column_stack([np.ones(4), [1.0, 3.0, 2.0, 5.0]])
    out = _calibrate(samp_weight=w, aux_vars=X, control={"n": 12, "x": 40})
    np.testing.assert_allclose(X.T @ out, [12, 40])
    # Mapping values are taken in their order, not matched by key.
    alt = _calibrate(samp_weight=w, aux_vars=X, control={"x": 12, "n": 40})
    np.testing.assert_allclose(X.T @ alt, [12, 40])
    g = _calibrate(samp_weight=w, aux_vars=X, control=X.T @ w, additive=True)
    np.testing.assert_allclose(g, 1.0)
    # Matches the closed form w (1 + x' lambda), lambda = (X'WX)^-1 (t - X'w).
    lam = np.linalg.solve(X.T @ (w[:, None] * X), np.array([12, 40]) - X.T @ w)
    np.testing.assert_allclose(out, w * (1 + X @ lam))
    np.testing.assert_allclose(_core_matrix(w=w, X=X, s=np.ones(4), tx=np.array([12.0, 40.0])), lam)


def test_calibrate_singular_and_scale():
    w = np.array([1.0, 2.0, 3.0])
    X = np.column_stack([np.ones(3), np.ones(3)])
    out = _calibrate(samp_weight=w, aux_vars=X, control=[12, 12])
    assert out.sum() == pytest.approx(12)
    out = _calibrate(samp_weight=w, aux_vars=np.ones(3), control=7, scale=np.array([1.0, 0.5, 2.0]))
    assert out.sum() == pytest.approx(7)
    with pytest.raises(ValueError, match="scale must be scalar or length n."):
        _calibrate(samp_weight=w, aux_vars=np.ones(3), control=7, scale=[1, 1])


@pytest.mark.parametrize(
    "X, control, kwargs, message",
    [
        # x and 2x with targets 200 and 300 (not 400): the pseudo-inverse reaches 160 and 320.
        (
            np.column_stack([np.arange(1.0, 9), 2 * np.arange(1.0, 9)]),
            [200.0, 300.0],
            {},
            r"column 0: asked 200, reached 160; column 1: asked 300, reached 320",
        ),
        (
            np.column_stack([np.arange(1.0, 9), 2 * np.arange(1.0, 9)]),
            [200.0, 300.0],
            {"labels": ["x", "x2"]},
            r"'x': asked 200, reached 160; 'x2': asked 300, reached 320",
        ),
        # Domain b holds only weight 0: its total of 10 cannot be reached.
        (
            np.ones(8),
            {"a": 20.0, "b": 10.0},
            {"domain": np.array(list("aaaabbbb")), "w": np.array([1.0, 1, 1, 1, 0, 0, 0, 0])},
            r"column 0 in domain 'b': asked 10, reached 0",
        ),
    ],
)
def test_calibrate_unreachable_totals_are_refused(X, control, kwargs, message):
    kw = dict(kwargs)
    w = kw.pop("w", np.arange(1.0, 9))
    with pytest.raises(ValueError, match="Calibration cannot reach its control totals.*" + message):
        _calibrate(samp_weight=w, aux_vars=X, control=control, **kw)


def test_calibrate_consistent_singular_system_passes():
    x = np.arange(1.0, 9)
    out = _calibrate(samp_weight=x, aux_vars=np.column_stack([x, 2 * x]), control=[200.0, 400.0])
    np.testing.assert_allclose([out @ x, out @ (2 * x)], [200.0, 400.0])


@pytest.mark.parametrize(
    "scale, count",
    [
        (np.array([1.0, 0.0, 1.0]), "1 of 3 entry is"),
        (np.array([1.0, -1.0, -2.0]), "2 of 3 entries are"),
        (np.array([np.nan, 1.0, np.inf]), "2 of 3 entries are"),
        (0.0, "3 of 3 entries are"),
    ],
)
def test_calibrate_scale_must_be_positive_and_finite(scale, count):
    with pytest.raises(ValueError, match=f"scale must be positive and finite; {count} not"):
        _calibrate(samp_weight=np.array([1.0, 2.0, 3.0]), aux_vars=np.ones(3), control=7, scale=scale)


def test_calibrate_by_domain():
    w = np.array([1.0, 1.0, 2.0, 2.0, 3.0])
    dom = ["b", "a", "b", "a", "c"]
    out = _calibrate(samp_weight=w, aux_vars=np.ones(5), control={"a": 6, "b": None, "z": 1}, domain=dom)
    np.testing.assert_allclose(out, [1, 2, 2, 4, 3])
    out = _calibrate(samp_weight=w, aux_vars=np.ones(5), control={"a": {"n": 6}, "c": 9.0}, domain=dom)
    np.testing.assert_allclose(out, [1, 2, 2, 4, 9])
    two_d = np.array([["a", 1], ["a", 2], ["a", 1]], dtype=object)
    out = _calibrate(samp_weight=np.ones(3), aux_vars=np.ones(3), control={("a", 1): 4, ("a", 2): 1}, domain=two_d)
    np.testing.assert_allclose(out, [2, 1, 2])


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (
            dict(bounded=True, samp_weight=[1], aux_vars=[[1, 2], [3, 4]], control=None),
            NotImplementedError,
            "bounded=True is not implemented in the core engine function.",
        ),
        (
            dict(samp_weight=[1, 2], aux_vars=np.ones(3), control=1),
            ValueError,
            "aux_vars must have the same number of rows as samp_weight.",
        ),
        (
            dict(samp_weight=np.ones(3), aux_vars=np.ones(3), control=1, domain=["a", "b"]),
            ValueError,
            "domain must have length n.",
        ),
        (
            dict(samp_weight=np.ones(3), aux_vars=np.ones(3), control=[1], domain=["a", "b", "a"]),
            TypeError,
            "When domain is provided, 'control' must be a mapping keyed by domain.",
        ),
        (
            dict(samp_weight=np.ones(3), aux_vars=np.ones(3), control={"a": [1]}, domain=["a", "b", "a"]),
            TypeError,
            "Invalid control type for domain a",
        ),
        (
            dict(samp_weight=np.ones(3), aux_vars=np.ones(3), control=[1, 2]),
            ValueError,
            "x_control length must match the number of columns in X.",
        ),
        (
            dict(samp_weight=np.ones(3), aux_vars=np.ones((3, 2)), control={"a": 1}, domain=["a", "a", "a"]),
            ValueError,
            "x_control length must match the number of columns in X.",
        ),
    ],
)
def test_calibrate_errors(kwargs, exc, message):
    with pytest.raises(exc) as err:
        _calibrate(**kwargs)
    assert str(err.value) == message


def _fsum_system(X: np.ndarray, w: np.ndarray, codes: np.ndarray, g: int) -> tuple[np.ndarray, np.ndarray]:
    """X'w and X' diag(w) X per group, each entry an exactly rounded sum."""
    k = X.shape[1]
    xw = np.zeros((g, k))
    a = np.zeros((g, k, k))
    for grp in range(g):
        rows = codes == grp
        for j in range(k):
            xw[grp, j] = math.fsum((w[rows] * X[rows, j]).tolist())
            for m in range(k):
                a[grp, j, m] = math.fsum((w[rows] * X[rows, j] * X[rows, m]).tolist())
    return xw, a


@pytest.mark.parametrize("k", [2, 7])
def test_calibration_sums_hold_on_hostile_data_for_any_layout_and_thread_count(monkeypatch, k):
    # 1e9 plus a small spread, weights of both signs, a group that starts in the
    # last rows; more rows than one block, so several threads share them.
    rng = np.random.default_rng(11)
    n = 150_000
    X = 1e9 + rng.normal(0.0, 1.0, (n, k))
    w = rng.uniform(-1.0, 3.0, n)
    codes = np.zeros(n, dtype=np.int32)
    codes[-1000:] = 1
    want_xw, want_a = _fsum_system(X, w, codes, 2)
    runs = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        for x in (np.ascontiguousarray(X), np.asfortranarray(X)):
            xw, a = _native.calib_system(x, w, None, codes, 2)
            np.testing.assert_allclose(xw, want_xw, rtol=1e-12)
            np.testing.assert_allclose(a, want_a, rtol=1e-12)
            out, reached = _native.calib_weights(x, w, None, codes, np.full((2, k), 1e-12), np.ones(2, np.uint8), False)
            runs.append((xw.tobytes(), a.tobytes(), out.tobytes(), reached.tobytes()))
    # the same bits whatever the layout or the number of threads
    assert all(r == runs[0] for r in runs)
    # rows reversed and shuffled: the same sums, up to rounding
    perm = rng.permutation(n)
    xw, a = _native.calib_system(np.asfortranarray(X[perm]), w[perm], None, codes[perm], 2)
    np.testing.assert_allclose(a, want_a, rtol=1e-12)
    with pytest.raises(TypeError):
        _native.calib_system(X.astype(np.float32), w)  # never converted: a float64 matrix is read in place


def test_calibrate_reads_the_frame_matrix_in_place():
    rng = np.random.default_rng(3)
    n = 70_000
    X = np.asfortranarray(np.column_stack([np.ones(n), rng.normal(5, 1, n)]))
    w = rng.uniform(1, 3, n)
    out = _calibrate(samp_weight=w, aux_vars=X, control=[n * 2.2, n * 11.0], scale=2.0)
    np.testing.assert_allclose(X.T @ out, [n * 2.2, n * 11.0], rtol=1e-12)
    # a scalar scale changes nothing in the linear method
    np.testing.assert_allclose(
        out, _calibrate(samp_weight=w, aux_vars=np.ascontiguousarray(X), control=[n * 2.2, n * 11.0]), rtol=1e-12
    )


_RNG = np.random.default_rng(0)


@pytest.mark.parametrize(
    "a",
    [
        _RNG.normal(size=(50, 10)),
        _RNG.normal(size=(10, 50)),
        np.zeros((5, 3)),
        np.ones((6, 4)),
        _RNG.normal(size=(40, 6)) @ _RNG.normal(size=(6, 30)),  # rank 6
        np.vander(np.linspace(0, 1, 30), 20),  # ill-conditioned: the tolerance decides
        np.repeat(_RNG.poisson(1.0, (40, 8)).astype(float), 3, axis=0),  # bootstrap-like counts
        np.zeros((0, 4)),
    ],
)
def test_native_matrix_rank_follows_numpy(a):
    want = np.linalg.matrix_rank(a) if a.size else 0
    assert _native.matrix_rank(np.ascontiguousarray(a)) == want


def test_native_matrix_rank_refuses_what_it_cannot_rank():
    with pytest.raises(ValueError, match="a must hold finite values"):
        _native.matrix_rank(np.array([[1.0, np.nan]]))
    with pytest.raises(TypeError):
        _native.matrix_rank(np.ones((3, 2), dtype=np.int64))


@pytest.mark.parametrize(
    "values",
    [
        [5, 3, 9, 3],  # a window around the first value
        [0, 300, 5],  # outside the window: the range is looked for
        [10**12 + k for k in range(0, 70_000, 3)],
        [-(2**63), -(2**63) + 3],
        [2**63 - 1, 2**63 - 3],
        [7] * 5,
    ],
)
def test_native_integer_codes_in_and_beyond_the_first_window(values):
    v = np.array(values, dtype=np.int64)
    keys, codes, counts, first = _native.factor_ints(v)
    want_keys, want_first, want_codes, want_counts = np.unique(
        v, return_index=True, return_inverse=True, return_counts=True
    )
    assert codes.dtype == np.int32
    np.testing.assert_array_equal(keys, want_keys)
    np.testing.assert_array_equal(codes, want_codes)
    np.testing.assert_array_equal(counts, want_counts)
    np.testing.assert_array_equal(first, want_first)


def test_rake_on_cells_matches_rows_and_thread_counts(monkeypatch):
    # Hostile weights (1e9 plus a small spread, a few of them negative), more rows
    # than one block; margins of 150 x 120 levels have too many cells for the cell
    # path and go row by row: both give the same weights up to rounding.
    rng = np.random.default_rng(5)
    n = 200_000
    w = 1e9 + rng.uniform(-5.0, 5.0, n)
    w[rng.integers(0, n, 20)] *= -0.01
    a, b = rng.integers(0, 150, n), rng.integers(0, 120, n)
    codes = np.vstack([a, b]).astype(np.int32)
    targets = np.concatenate([np.bincount(a, minlength=150) * 1.1e9, np.bincount(b, minlength=120) * 1.1e9])
    runs = {}
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        cells = _native.rake_columns([w], codes, np.array([150, 120]), targets, 1e-10, 50)[0]
        runs[threads] = cells
    assert runs["1"][0].tobytes() == runs["8"][0].tobytes() and runs["1"][1] == runs["8"][1]
    wide = np.vstack([a, b]).astype(np.int32)
    # 150 x 120 cells fit; pad the first margin to 200 levels and the second to 100
    # more so that the cells (200 x 220) exceed the table and the rows are swept.
    rows = _native.rake_columns(
        [w],
        wide,
        np.array([200, 220]),
        np.concatenate([targets[:150], np.zeros(50), targets[150:], np.zeros(100)]),
        1e-10,
        50,
    )[0]
    np.testing.assert_allclose(rows[0], runs["1"][0], rtol=1e-9)
    np.testing.assert_allclose(rows[5][:150], np.bincount(a, weights=runs["1"][0], minlength=150), rtol=1e-9)


# ---------------------------------------------------------------------------
# Keys of the adjustments: ascending keys, int32 codes
# ---------------------------------------------------------------------------


def _keys_by_sorting(arr):
    """Keys (ascending, plain values; rows as tuples) and codes of an array by sorting alone."""
    a = np.asarray(arr)
    if a.ndim > 1:
        rows = [tuple(r) for r in a.tolist()]
    else:
        rows = a.tolist()
    nan = [v for v in rows if isinstance(v, float) and v != v]
    keys = sorted({v for v in rows if not (isinstance(v, float) and v != v)}) + nan[:1]
    pos = {k: i for i, k in enumerate(keys) if k == k}
    return keys, [pos[v] if v == v else len(keys) - 1 for v in rows]


@pytest.mark.parametrize(
    "arr",
    [
        np.array([5, -3, 5, 2**40, -3], dtype=np.int64),
        np.array([3, 1, 3], dtype=np.uint8),
        np.array([2.5, np.nan, -1.0, 2.5, np.nan]),
        np.array([True, False, True]),
        np.array([[2, 1], [1, 9], [2, 1], [1, 0]]),
        np.array([[0.5, 1.0], [0.5, -2.0], [0.5, 1.0]]),
        np.array([[1], [0], [1]]),
        np.array(["b", "a", "b"], dtype=object),
        np.array([("x", 2), ("x", 1), ("x", 2)], dtype=object),
    ],
)
def test_array_keys_ascending_with_int32_codes(arr):
    from orvan.engine.label_codes import key_codes

    keys, codes = key_codes(arr)
    want_keys, want_codes = _keys_by_sorting(arr)
    assert codes.dtype == np.int32
    assert codes.tolist() == want_codes
    assert len(keys) == len(want_keys)
    assert all(k == w or (k != k and w != w) for k, w in zip(keys, want_keys))
    flat = [v for k in keys for v in (k if isinstance(k, tuple) else (k,))]
    assert not any(isinstance(v, np.generic) for v in flat)  # plain values, not NumPy scalars


def test_mixed_keys_take_the_fallback_order_with_int32_codes():
    from orvan.engine.label_codes import key_codes

    keys, codes = key_codes(np.array(["b", None, 2, "a", None], dtype=object))
    assert keys == [None, 2, "a", "b"]
    assert codes.dtype == np.int32 and codes.tolist() == [3, 0, 1, 2, 0]


def test_domain_codes_hold_int32_codes_and_refuse_codes_out_of_range():
    from orvan.engine.label_codes import DomainCodes

    d = DomainCodes(["a", "b", "c"], np.array([2, 0, 2, 1], dtype=np.int64))
    assert d.codes.dtype == np.int32 and d.codes.tolist() == [2, 0, 2, 1]
    assert d.counts.tolist() == [1.0, 1.0, 2.0]
    assert (d.shape, d.ndim, len(d)) == ((4,), 1, 4)
    with pytest.raises(ValueError, match="domains code 3 at row 1 is outside 0..2"):
        DomainCodes(["a", "b", "c"], np.array([0, 3]))
