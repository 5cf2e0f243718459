from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Protocol

import msgspec

from orvan.errors.base_errors import OrvanError


class _SingletonInfoLike(Protocol):
    """Structural type for singleton records to avoid runtime import cycles."""

    @property
    def stratum_key(self) -> str: ...
    @property
    def stratum_values(self) -> Mapping[str, Any] | None: ...
    @property
    def psu_key(self) -> str: ...
    @property
    def n_observations(self) -> int: ...


_SingletonSeq = Sequence[_SingletonInfoLike]


@dataclass(eq=False)
class SingletonError(OrvanError):
    @classmethod
    def from_singletons(cls, singletons: _SingletonSeq, where: str = "singleton_handling") -> SingletonError:
        n = len(singletons)
        lines = [f"Found {n} singleton PSU(s) in the following strata:"]
        for i, rec in enumerate(singletons[:5], start=1):
            values = getattr(rec, "stratum_values", None)
            if values:
                stratum = ", ".join(f"{k}={v}" for k, v in values.items())
            else:
                stratum = f"{getattr(rec, 'stratum_key', '<unknown>')}"
            psu = getattr(rec, "psu_key", "<unknown>")
            count = getattr(rec, "n_observations", 0)
            lines.append(f"  {i}. {stratum} (PSU={psu}, n={count})")
        if n > 5:
            lines.append(f"  ... and {n - 5} more")
        lines.extend(
            [
                "",
                "Variance cannot be estimated with singleton PSUs.",
                "Consider using one of these handling methods:",
                "  • sample.singleton.certainty()",
                "  • sample.singleton.skip()",
                "  • sample.singleton.combine(mapping)",
            ]
        )
        extra = {"singletons": [msgspec.to_builtins(rec) for rec in singletons]}
        return cls(
            title=f"{n} singleton PSU(s) detected",
            detail="\n".join(lines),
            code="SINGLETON_ERROR",
            where=where,
            extra=extra,
        )
