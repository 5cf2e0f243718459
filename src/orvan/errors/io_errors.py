from __future__ import annotations

import os
import stat
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal, Union

from orvan.errors.base_errors import OrvanError
from orvan.utils.redact import redact_url_passwords

PathLike = Union[str, Path]  # noqa: UP007 (a runtime alias)


def _given_path(path: Any) -> str:
    """``path`` exactly as the caller gave it, with the password of a URL hidden."""
    return redact_url_passwords(str(path))


def _shown_path(path: PathLike) -> str:
    """``path`` as the caller wrote it, with the password of a URL hidden.

    A URL keeps its ``//`` (a path object would fold it); a local path is
    normalised by :class:`~pathlib.Path`.
    """
    text = str(path)
    return redact_url_passwords(text if "://" in text else str(Path(path)))


# what a path that is not a regular file is, by the type bits of its mode
_KINDS = (
    (stat.S_ISDIR, "directory"),
    (stat.S_ISFIFO, "named pipe (FIFO)"),
    (stat.S_ISCHR, "character device"),
    (stat.S_ISBLK, "block device"),
    (stat.S_ISSOCK, "socket"),
)


def _kind_of(path: PathLike) -> str:
    """What ``path`` names when it is not a regular file: "directory", "named pipe (FIFO)", ...

    A path that cannot be looked at (an error the system gave for a
    directory, say) is taken for a directory.
    """
    try:
        mode = os.stat(path).st_mode
    except (OSError, TypeError, ValueError):
        return "directory"
    return next((name for test, name in _KINDS if test(mode)), "directory")


@dataclass(eq=False)
class IoError(OrvanError):
    """Structured I/O errors for reads/writes across SPSS/Stata/SAS.

    Also raised by the CSV and Parquet readers and writers.

    Parameters
    ----------
    title, detail, code, where, param, got, expected, hint, docs_url, extra, http_status
        As for `OrvanError`.
    """

    _FAMILY_CODE = "IO_ERROR"

    @classmethod
    def not_found(
        cls,
        *,
        where: str | None,
        path: PathLike,
        hint: str | None = None,
        docs_url: str | None = None,
    ) -> IoError:
        shown = _shown_path(path)
        return cls(
            title="File not found",
            detail=f"No file at {shown}",
            code="FILE_NOT_FOUND",
            where=where,
            hint=hint,
            docs_url=docs_url,
            extra={"path": _given_path(path)},
        )

    @classmethod
    def not_a_file(
        cls,
        *,
        where: str | None,
        path: PathLike,
        hint: str | None = None,
        docs_url: str | None = None,
    ) -> IoError:
        shown = _shown_path(path)
        return cls(
            title="Not a file",
            detail=f"Expected a file, got {_kind_of(path)}: {shown}",
            code="NOT_A_FILE",
            where=where,
            hint=hint,
            docs_url=docs_url,
            extra={"path": _given_path(path)},
        )

    @classmethod
    def permission_denied(
        cls,
        *,
        where: str | None,
        path: PathLike,
        hint: str | None = None,
        docs_url: str | None = None,
    ) -> IoError:
        shown = _shown_path(path)
        return cls(
            title="Permission denied",
            detail=f"Access refused for path: {shown}",
            code="PERMISSION_DENIED",
            where=where,
            hint=hint,
            docs_url=docs_url,
            extra={"path": _given_path(path)},
        )

    @classmethod
    def unsupported_ext(
        cls,
        *,
        where: str | None,
        path: PathLike,
        expected_exts: Iterable[str],
        hint: str | None = None,
        docs_url: str | None = None,
    ) -> IoError:
        exts = tuple(sorted({e.lower() for e in expected_exts}))
        shown = _shown_path(path)
        return cls(
            title="Unsupported file extension",
            detail=f"Path {shown} does not match expected extensions {exts!r}.",
            code="UNSUPPORTED_EXTENSION",
            where=where,
            hint=hint,
            docs_url=docs_url,
            extra={"path": _given_path(path), "expected_exts": exts},
        )

    @classmethod
    def parse_failed(
        cls,
        *,
        where: str | None,
        fmt: str,
        path: PathLike,
        engine_msg: str | None = None,
        hint: str | None = "Ensure the file is a valid, uncorrupted data file of the expected format.",
        docs_url: str | None = None,
    ) -> IoError:
        title = f"{fmt.upper()} parse error"
        return cls(
            title=title,
            detail=engine_msg if engine_msg else "The underlying reader failed to parse the file.",
            code="READSTAT_PARSE_FAILED",
            where=where,
            hint=hint,
            docs_url=docs_url,
            extra={"path": _given_path(path), "format": fmt, "engine_msg": engine_msg},
        )

    @classmethod
    def engine_contract_violation(
        cls,
        *,
        where: str | None,
        got: Any,
        hint: str | None = None,
        docs_url: str | None = None,
    ) -> IoError:
        return cls(
            title="Engine contract violation",
            detail="Adapter returned an unexpected shape or payload.",
            code="ENGINE_CONTRACT_VIOLATION",
            where=where,
            got=type(got).__name__,
            hint=hint,
            docs_url=docs_url,
        )

    @classmethod
    def read_failed(
        cls,
        *,
        where: str | None,
        path: Any,
        reason: str | None = None,
        hint: str | None = None,
        docs_url: str | None = None,
    ) -> IoError:
        return cls(
            title="Unexpected read failure",
            detail=reason if reason else "Read failed for an unknown reason.",
            code="IO_READ_FAILED",
            where=where,
            hint=hint,
            docs_url=docs_url,
            extra={"path": _given_path(path)},
        )

    @classmethod
    def write_failed(
        cls,
        *,
        where: str | None,
        path: Any,
        reason: str | None = None,
        hint: str | None = None,
        docs_url: str | None = None,
    ) -> IoError:
        return cls(
            title="Unexpected write failure",
            detail=reason if reason else "Write failed for an unknown reason.",
            code="IO_WRITE_FAILED",
            where=where,
            hint=hint,
            docs_url=docs_url,
            extra={"path": _given_path(path)},
        )


def map_os_error(
    e: BaseException,
    *,
    where: str | None,
    path: PathLike,
    operation: Literal["read", "write"] = "read",
) -> IoError:
    """Turn an exception raised by a file operation into an :class:`IoError`.

    ``operation`` names what failed ("read" or "write"); it decides which
    failure is reported for exceptions that are not a missing file, a
    directory or a refused permission. The error is returned, not raised.
    """
    if operation not in ("read", "write"):
        raise ValueError(f"operation must be 'read' or 'write', got {operation!r}.")
    if isinstance(e, FileNotFoundError):
        return IoError.not_found(where=where, path=path)
    if isinstance(e, IsADirectoryError):
        return IoError.not_a_file(where=where, path=path)
    if isinstance(e, PermissionError):
        return IoError.permission_denied(where=where, path=path)
    if operation == "write":
        return IoError.write_failed(where=where, path=path, reason=str(e))
    return IoError.read_failed(where=where, path=path, reason=str(e))
