import numpy as np
import pytest

import orvan.utils as utils
from orvan.utils import random_state as rs
from orvan.utils.random_state import (
    _hash_to_words,
    resolve_random_state,
    resolve_seed_sequence,
    seed_from_random_state,
    spawn_child_rngs,
)


def test_personalisation_texts_pinned():
    assert (rs._HASH_PERSON, rs._GEN_STATE_PERSON, rs._SPAWN_SALT) == (b"orv", b"orvan_genstat", b"orvan_kid")
    assert [len(rs._HASH_PERSON), len(rs._GEN_STATE_PERSON), len(rs._SPAWN_SALT)] == [3, 13, 9]


def test_seed_vectors_pinned():
    # Any change here changes every seed derived by the library.
    assert _hash_to_words("abc").tolist() == [4238378426, 3726946515, 1353260016, 2009309340]
    assert _hash_to_words("abc", salt=b"orvan_genstat").tolist() == [1911390300, 746923057, 919687501, 3463060750]
    assert list(resolve_seed_sequence(np.random.default_rng(42)).entropy) == [
        1705395323,
        3447144340,
        3724321801,
        2935094140,
    ]
    kids = spawn_child_rngs(123, ["a", "b"])
    assert kids["a"].integers(0, 10**9, 3).tolist() == [975710951, 478520117, 711982775]
    assert kids["b"].integers(0, 10**9, 3).tolist() == [44667622, 917321846, 462641654]
    assert seed_from_random_state(np.random.SeedSequence(42)) == 3444837047
    assert seed_from_random_state(np.random.default_rng(7)) == 1807148172
    assert seed_from_random_state(2**40) == 1156586168


def test_hash_to_words_parts():
    assert _hash_to_words("ab", "c").tolist() == _hash_to_words("a", "bc").tolist()
    assert _hash_to_words(7).tolist() == _hash_to_words("7").tolist() == _hash_to_words(np.int64(7)).tolist()
    assert _hash_to_words(b"x").tolist() == _hash_to_words("x").tolist()
    w = _hash_to_words("x")
    assert w.dtype == np.uint32 and w.shape == (4,)
    assert _hash_to_words("x", digest_size=32).shape == (8,)


def test_resolve_random_state():
    g = np.random.default_rng(1)
    assert resolve_random_state(g) is g
    a, b = resolve_random_state(None), resolve_random_state(None)
    assert a is not b
    assert resolve_random_state(42).random() == resolve_random_state(np.random.SeedSequence(42)).random()
    ss = np.random.SeedSequence(9)
    assert resolve_random_state(ss).random() == resolve_random_state(ss).random()


@pytest.mark.parametrize("bad", [3.5, "7", np.random.RandomState(1), [1, 2]])
@pytest.mark.parametrize(
    "fn",
    [
        resolve_random_state,
        resolve_seed_sequence,
        seed_from_random_state,
        lambda s: spawn_child_rngs(s, ["a"]),
    ],
)
def test_unsupported_random_states_raise(fn, bad):
    with pytest.raises(TypeError, match="^Unsupported random state type: "):
        fn(bad)


def test_resolve_seed_sequence():
    ss = np.random.SeedSequence(1)
    assert resolve_seed_sequence(ss) is ss
    assert resolve_seed_sequence(True).entropy == 1
    g = np.random.default_rng(5)
    e1 = resolve_seed_sequence(g).entropy
    assert resolve_seed_sequence(g).entropy == e1  # generator not advanced
    g.random()
    assert resolve_seed_sequence(g).entropy != e1
    assert resolve_seed_sequence(None).entropy != resolve_seed_sequence(None).entropy


def test_spawn_child_rngs():
    assert spawn_child_rngs(3.5, []) == {}  # keys empty: state not looked at
    first = spawn_child_rngs(11, [1, 2])
    swapped = spawn_child_rngs(11, [2, 1])
    assert first[1].random() != swapped[1].random()
    same = spawn_child_rngs(11, [1, 2])
    again = spawn_child_rngs(11, [1, 2])
    assert same[2].integers(0, 10**9, 4).tolist() == again[2].integers(0, 10**9, 4).tolist()
    ss = np.random.SeedSequence(3)
    spawn_child_rngs(ss, ["a", "b"])
    assert ss.n_children_spawned == 0
    dup = spawn_child_rngs(11, ["a", "b", "a"])
    third = spawn_child_rngs(11, ["x", "y", "z"])["z"]
    assert list(dup) == ["a", "b"]
    assert dup["a"].random() == third.random()
    assert len(spawn_child_rngs(1, np.array([5, 6, 7]))) == 3
    # the salt separates streams from the unsalted spawn
    plain = np.random.Generator(np.random.PCG64(np.random.SeedSequence(11).spawn(1)[0]))
    assert spawn_child_rngs(11, ["k"])["k"].random() != plain.random()
    assert spawn_child_rngs(11, ["k"], salt=b"other")["k"].random() != spawn_child_rngs(11, ["k"])["k"].random()


def test_seed_from_random_state_is_32_bit():
    assert seed_from_random_state(None) is None
    assert seed_from_random_state(5) == 5
    assert seed_from_random_state(np.uint64(2**32 - 1)) == 2**32 - 1
    big = seed_from_random_state(2**40)
    assert isinstance(big, int) and 0 <= big < 2**32
    ss = np.random.SeedSequence(42)
    assert seed_from_random_state(ss) == seed_from_random_state(ss)
    with pytest.raises(ValueError, match="non-negative"):
        seed_from_random_state(-5)


def test_utils_package_interface():
    assert utils.__all__ == [
        "enable_logging",
        "enable_debug",
        "temporary_log_level",
        "RandomState",
        "seed_from_random_state",
    ]
    assert rs.__all__ == [
        "RandomState",
        "resolve_random_state",
        "resolve_seed_sequence",
        "spawn_child_rngs",
        "seed_from_random_state",
    ]
    from orvan.utils import hadamard

    assert callable(hadamard.hadamard)
