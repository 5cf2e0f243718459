"""Random states and seed derivation.

Everything random in selection and replication goes through these functions,
so equal inputs give equal draws: one generator for an operation
(``resolve_random_state``), one independent generator per key such as a
stratum (``spawn_child_rngs``), or one 32-bit seed (``seed_from_random_state``).

Accepted random states: none (fresh entropy), a non-negative integer or NumPy
integer, a NumPy ``SeedSequence`` or a NumPy ``Generator``. Anything else (a
float, a text, a legacy ``RandomState``) raises ``TypeError``.
"""

from __future__ import annotations

import hashlib
import logging
from collections.abc import Hashable, Mapping, Sequence
from typing import Any, TypeAlias

import numpy as np

log = logging.getLogger(__name__)

__all__ = [
    "RandomState",
    "resolve_random_state",
    "resolve_seed_sequence",
    "spawn_child_rngs",
    "seed_from_random_state",
]

RandomState: TypeAlias = int | np.integer | np.random.Generator | np.random.SeedSequence | None

# Personalisation texts of the BLAKE2b hashes. Every derived seed depends on
# them: changing one changes every stream derived through it.
_HASH_PERSON = b"orv"  # 3 bytes: default of _hash_to_words
_GEN_STATE_PERSON = b"orvan_genstat"  # 13 bytes: hashing a generator's state
_SPAWN_SALT = b"orvan_kid"  # 9 bytes: default salt of spawn_child_rngs

_UINT32_SPAN = 1 << 32


def _unsupported(random_state: Any) -> TypeError:
    return TypeError(f"Unsupported random state type: {type(random_state)!r}")


def _hash_to_words(
    *parts: str | bytes | int | float,
    salt: bytes = _HASH_PERSON,
    digest_size: int = 16,
) -> np.ndarray:
    """Stable hash of inputs into uint32 words for SeedSequence entropy."""
    h = hashlib.blake2b(digest_size=digest_size, person=bytes(salt[:16]))
    for part in parts:
        if isinstance(part, str):
            h.update(part.encode("utf-8"))
        elif isinstance(part, (bytes, bytearray)):
            h.update(part)
        elif isinstance(part, (int, float)):
            h.update(str(part).encode("ascii"))
        else:
            h.update(str(part).encode("utf-8"))
    return np.frombuffer(h.digest(), dtype="<u4").astype(np.uint32)


def resolve_random_state(random_state: RandomState) -> np.random.Generator:
    """Resolve a flexible 'random_state' into a np.random.Generator.

    - int / np.integer -> seeded Generator (default_rng)
    - SeedSequence     -> Generator from that seed sequence
    - Generator        -> returned as-is
    - None             -> fresh unseeded Generator
    """
    if isinstance(random_state, np.random.Generator):
        return random_state
    if isinstance(random_state, np.random.SeedSequence):
        return np.random.Generator(np.random.PCG64(random_state))
    if random_state is None:
        return np.random.default_rng()
    if isinstance(random_state, (int, np.integer)):
        return np.random.default_rng(int(random_state))
    raise _unsupported(random_state)


def resolve_seed_sequence(random_state: RandomState) -> np.random.SeedSequence:
    """Resolve to a SeedSequence for reproducible, order-invariant derivations."""
    if isinstance(random_state, np.random.SeedSequence):
        return random_state
    if isinstance(random_state, (int, np.integer)):
        return np.random.SeedSequence(int(random_state))
    if isinstance(random_state, np.random.Generator):
        state = random_state.bit_generator.state
        words = _hash_to_words(repr(state), salt=_GEN_STATE_PERSON)
        return np.random.SeedSequence([int(w) for w in words])
    if random_state is None:
        return np.random.SeedSequence()
    raise _unsupported(random_state)


def spawn_child_rngs(
    rng_or_state: RandomState,
    keys: Sequence[Hashable] | np.ndarray,
    *,
    salt: bytes = _SPAWN_SALT,
) -> Mapping[Hashable, np.random.Generator]:
    """Create independent child Generators for a list of keys (e.g. strata)."""
    if len(keys) == 0:
        return {}
    root = resolve_seed_sequence(rng_or_state)
    salted = np.random.SeedSequence(
        entropy=root.entropy,
        spawn_key=tuple(root.spawn_key) + (int.from_bytes(bytes(salt), "big"),),
        pool_size=root.pool_size,
    )
    children = salted.spawn(len(keys))
    return {key: np.random.Generator(np.random.PCG64(child)) for key, child in zip(keys, children)}


def seed_from_random_state(random_state: RandomState) -> int | None:
    """A single 32-bit integer seed from a random state.

    Parameters
    ----------
    random_state : int, numpy.random.Generator, numpy.random.SeedSequence or None
        None gives None; an integer in 0..4294967295 is returned unchanged; a
        larger integer, a seed sequence or a generator gives a reproducible
        derived seed in that range.

    Returns
    -------
    int or None
        The seed.

    Raises
    ------
    ValueError
        A negative integer.
    TypeError
        Another type.

    Examples
    --------
    >>> from orvan import seed_from_random_state
    >>> seed_from_random_state(42)
    42
    """
    if random_state is None:
        return None
    if isinstance(random_state, (int, np.integer)):
        value = int(random_state)
        if value < 0:
            raise ValueError(f"random_state seed must be non-negative; got {value}")
        if value < _UINT32_SPAN:
            return value
    ss = resolve_seed_sequence(random_state)
    return int(ss.generate_state(1, dtype=np.uint32)[0])
