"""Reading and writing SAS, SPSS and Stata files.

A small layer over ``pyreadstat`` that speaks in Polars frames and plain
label metadata:

- the readers return ``(data, metadata, file_info)``: ``data`` a Polars
  ``DataFrame``; ``metadata`` ``{"variables": {name: {"label": text or None,
  "values": {code: text}, "missing": [...]}}}`` in file order; ``file_info`` a
  mapping of file facts (format, encoding, file label, row and column counts,
  time stamps, notes);
- the writers take a table (a Polars frame, or anything Polars can turn into
  one), the path and the label metadata of their format, and write the file
  through a temporary file that reaches the target only when complete, so a
  failed write leaves no partial file behind and an existing file untouched.
  The target is written as what it is: a new file or a file with one link
  is replaced (keeping its permission bits), a file with further hard links
  is overwritten in place (under an exclusive lock, with the new size
  reserved first, so a full disk fails with the old content whole; a write
  killed during that copy has lost the old data, which no write that keeps
  the links can avoid, and leaves a file whose first bytes are marked
  invalid, so that it fails to read, never new rows followed by old ones; the
  first such write says so in the log; this package's readers take a shared
  lock on the file and wait for the copy, while another program reading it
  meanwhile without that lock may find it failing to read or of the wrong
  length, or be stopped by the system (SIGBUS) where it maps the file and the
  file shrinks under it), a named pipe, character device or
  socket gets the bytes as a stream, and ``/dev/stdout`` writes to the program's own
  output; a symbolic link is written through and a read-only file is
  refused.

A file whose content does not match its header (a cut or damaged file) is
refused with :class:`DamagedFileError` (a ``ValueError``). A write that runs
out of room says so: a full disk, a spent quota or the process's file-size
limit, also where the underlying writer loses the system's error. What the formats
cannot hold is refused with :class:`UnsupportedFormatError` (a ``ValueError``): SAS7BDAT files can be read but not written (write a SAS
transport file, ``.xpt``, instead), and the writers produce UTF-8 only.
"""

from __future__ import annotations

import contextlib
import errno
import functools
import logging
import os
import re
import secrets
import socket
import stat
import struct
import sys
import tempfile
import threading
import time
import zlib
from collections.abc import Callable, Iterator, Mapping
from pathlib import Path
from typing import Any

__all__ = [
    "DamagedFileError",
    "UnsupportedFormatError",
    "read_sas",
    "read_spss",
    "read_stata",
    "write_sas",
    "write_spss",
    "write_stata",
]

log = logging.getLogger(__name__)

_UTF8_NAMES = frozenset({"utf-8", "utf8", "utf_8"})


class UnsupportedFormatError(ValueError):
    """A file format, variant or option that this package cannot handle."""


class DamagedFileError(ValueError):
    """A file whose content does not match what its header says (cut, or damaged)."""


# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------


def _pyreadstat() -> Any:
    try:
        import pyreadstat
    except ImportError as exc:  # pragma: no cover - a declared dependency
        raise ImportError(
            "orvan_io needs the 'pyreadstat' package to read and write SAS, SPSS "
            "and Stata files (install it with: pip install pyreadstat)."
        ) from exc
    return pyreadstat


def _suffix(path: str) -> str:
    return Path(path).suffix.lower()


def _as_polars(table: Any) -> Any:
    import polars as pl

    if isinstance(table, pl.DataFrame):
        return table
    try:
        import pyarrow as pa

        if isinstance(table, pa.Table):
            return pl.from_arrow(table)
    except ImportError:
        pass
    try:
        return pl.from_dataframe(table)
    except Exception:  # noqa: BLE001 - the interchange protocol may be missing or fail; Polars' constructor is tried
        return pl.DataFrame(table, infer_schema_length=None)


def _check_encoding(encoding: str | None) -> None:
    if encoding is None:
        return
    if str(encoding).strip().lower() not in _UTF8_NAMES:
        raise UnsupportedFormatError(
            f"Writing with encoding {encoding!r} is not supported; files are written in UTF-8."
        )


def _check_written(read: Callable[..., Any], path: str, df: Any) -> None:
    """Read the written file back and check that it holds every row and column of ``df``.

    A writer can lose a write error (a full disk, a file-size limit) and leave
    a short file behind; the file's own header may then still claim every row,
    so the rows are counted on read-back (one column is enough).
    """
    try:
        _, meta = read(path, metadataonly=True, output_format="polars")
        names = list(getattr(meta, "column_names", None) or [])
        data, _ = read(path, usecols=names[:1] or None, output_format="polars")
    except Exception as exc:
        raise OSError(f"the written file cannot be read back: {exc}") from exc
    if len(names) != df.width:
        raise OSError(f"the written file holds {len(names)} of {df.width} columns")
    if data.height != df.height:
        raise OSError(f"the written file holds {data.height} of {df.height} rows")


def _check_no_nul(fmt: str, df: Any) -> None:
    """Refuse a text holding a NUL character, which the format would cut there, naming its column and row (from 1)."""
    import polars as pl

    for name, dtype in df.schema.items():
        if not (dtype == pl.String or isinstance(dtype, (pl.Categorical, pl.Enum))):
            continue
        hit = df.get_column(name).cast(pl.String).str.contains("\x00", literal=True).arg_true()
        if hit.len():
            raise UnsupportedFormatError(
                f"{fmt} files cut a text at a NUL character: column {name!r} holds one in row {hit[0] + 1}; "
                "remove it first (for instance with .str.replace_all('\\x00', ''))."
            )


def _check_flat(fmt: str, df: Any) -> None:
    """Refuse nested columns (lists, arrays, structs), which the format cannot hold."""
    import polars as pl

    nested = [name for name, dtype in df.schema.items() if isinstance(dtype, (pl.List, pl.Array, pl.Struct))]
    if nested:
        raise UnsupportedFormatError(
            f"{fmt} files do not support nested data (lists, arrays, structs); columns: {', '.join(map(repr, nested))}."
        )


def _renamed_error(exc: BaseException, tmp: str, path: str) -> BaseException | None:
    """``exc`` retold with ``path`` in place of the temporary file ``tmp``; None when it names no such file."""
    if isinstance(exc, OSError) and exc.filename == tmp:
        return type(exc)(exc.errno, exc.strerror, path)
    text = str(exc)
    if tmp not in text:
        return None
    text = text.replace(tmp, path)
    try:
        return type(exc)(text)
    except Exception:  # noqa: BLE001 - an error type that will not take one text becomes an OSError
        return OSError(text)


# the largest integer span a double holds without gaps: every integer in
# [-2**53, 2**53] is exact, some beyond it are not
_EXACT_DOUBLE_INT = 2**53


def _exact_integers(fmt: str, df: Any, as_text: bool) -> Any:
    """``df`` with integers that a double cannot hold exactly refused or, with ``as_text``, made text.

    The formats store numbers as doubles: a 64-bit integer beyond 2**53 (an
    18-digit identifier, say) would be read back as a neighbouring number.
    Such columns are refused, naming them, unless ``as_text`` asks to write
    them as text; columns whose values are all exact are left alone.
    """
    import polars as pl

    wide = {pl.Int64, pl.UInt64}
    if hasattr(pl, "Int128"):
        wide.add(pl.Int128)
    inexact: dict[str, Any] = {}
    for name, dtype in df.schema.items():
        if dtype not in wide:
            continue
        col = df.get_column(name).rename("v")  # a name Polars could read as a pattern stays out of its expressions
        lo, hi = col.min(), col.max()
        if lo is None or (lo >= -_EXACT_DOUBLE_INT and hi <= _EXACT_DOUBLE_INT):
            continue
        back = col.cast(pl.Float64).cast(dtype, strict=False)
        bad = col.filter(col.is_not_null() & (back.is_null() | (back != col)).fill_null(True))
        if bad.len():
            inexact[name] = bad[0]
    if not inexact:
        return df
    if as_text:
        return df.with_columns(df.get_column(name).cast(pl.String) for name in inexact)
    raise UnsupportedFormatError(
        f"{fmt} files store numbers as doubles, which hold integers exactly only up to 2**53 "
        f"({_EXACT_DOUBLE_INT}); these columns hold larger ones that would be read back as other "
        f"numbers: {', '.join(f'{name!r} (e.g. {value})' for name, value in inexact.items())}. "
        "Write them as text with big_integers_as_text=True, or convert them first."
    )


def _take_owner_and_mode(tmp: str, old: os.stat_result) -> None:
    """Give ``tmp`` the owner (where allowed) and the permission bits of the file it replaces."""
    chown = getattr(os, "chown", None)
    if chown is not None and (old.st_uid, old.st_gid) != (os.geteuid(), os.getegid()):
        try:
            chown(tmp, old.st_uid, old.st_gid)
        except OSError:  # only root may give a file away; the mode is what protects it
            pass
    os.chmod(tmp, stat.S_IMODE(old.st_mode))


# ---------------------------------------------------------------------------
# Writing to what the target is
# ---------------------------------------------------------------------------

# paths that name a descriptor of this process: "/dev/stdout" writes to the
# standard output stream as it stands, not to a new opening of its file
_FD_PATH = re.compile(
    r"/dev/(?:(?P<std>stdin|stdout|stderr)|fd/(?P<dev_fd>[0-9]+))|/proc/(?P<pid>self|[0-9]+)/fd/(?P<fd>[0-9]+)"
)
_STD_FDS = {"stdin": 0, "stdout": 1, "stderr": 2}
_COPY_CHUNK = 1 << 20


def _fd_number(path: str) -> int | None:
    m = _FD_PATH.fullmatch(path)
    if m is None:
        return None
    if m.group("std"):
        return _STD_FDS[m.group("std")]
    if m.group("dev_fd"):
        return int(m.group("dev_fd"))
    if m.group("pid") not in ("self", str(os.getpid())):
        return None  # another process's descriptor: its file is opened anew
    return int(m.group("fd"))


def _stream_fd(path: str) -> int | None:
    """The descriptor of this process that ``path`` names (``/dev/stdout``, ``/dev/fd/3``), links followed."""
    if os.name != "posix":
        return None
    p = os.path.abspath(path)
    for _ in range(40):
        fd = _fd_number(p)
        if fd is not None:
            return fd
        try:
            link = os.readlink(p)
        except OSError:
            return None
        p = os.path.normpath(os.path.join(os.path.dirname(p), link))
    return None


try:
    import fcntl as _fcntl
except ImportError:  # pragma: no cover - not on Windows: every temporary file gets a fresh name
    _fcntl = None  # type: ignore[assignment]


# what the temporary file's name adds to the target's: "." before it and
# ".orvan.<16 hex digits>.part" after it
_PART_EXTRA = len(".") + len(".orvan.") + 16 + len(".part")


def _part_stem(folder: Path, stem: str) -> str:
    """``stem`` cut where the temporary file's name would pass the longest name the folder allows.

    A cut stem ends in "~" and a checksum of the whole name, so that the
    temporary files of two long names sharing their start stay apart.
    """
    try:
        limit = os.pathconf(folder, "PC_NAME_MAX")
    except (AttributeError, OSError, ValueError):
        limit = 255
    raw = stem.encode("utf-8", "surrogateescape")
    if len(raw) + _PART_EXTRA <= limit:
        return stem
    mark = f"~{zlib.crc32(raw):08x}"
    keep = max(limit - _PART_EXTRA - len(mark), 1)
    return raw[:keep].decode("utf-8", "ignore") + mark


class _Part:
    """The temporary file of one write, and the lock by which the write claims it.

    The file is named after the target (``.data.csv.orvan.part`` for ``data.csv``)
    and locked for as long as the write runs. A write that is killed leaves
    the file behind but not the lock (the system drops a dead process's
    locks): the next write of the same target finds it unlocked and replaces
    it, so no leftovers pile up. A file that is locked belongs to a write
    that is still running; the new write then uses a file of a random name
    beside it. Where files cannot be locked every write uses a random name.
    """

    def __init__(self, folder: Path, stem: str, mode: int, path: str) -> None:
        self.lock: int | None = None
        stem = _part_stem(folder, stem)
        fixed = str(folder / f".{stem}.orvan.part")
        self.path = str(folder / f".{stem}.orvan.{secrets.token_hex(8)}.part")
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        except OSError as exc:
            # the folder goes with the error (its second file name): it is what refused
            raise type(exc)(
                exc.errno, f"{exc.strerror} (the folder {folder} cannot be written)", path, None, str(folder)
            ) from None
        if _fcntl is None:
            os.close(fd)
            return
        # The file is locked before it takes the fixed name, so a write that
        # finds that name unlocked knows it for a killed write's leftover.
        try:
            _fcntl.flock(fd, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            return
        self.lock = fd
        for _ in range(3):
            try:
                os.link(self.path, fixed)
            except FileExistsError:
                if self._remove_leftover(fixed):
                    continue
                return
            except OSError:  # no hard links here: the random name serves
                return
            try:
                os.unlink(self.path)
            except OSError:
                pass  # the fixed name holds the file all the same
            self.path = fixed
            return

    @staticmethod
    def _remove_leftover(fixed: str) -> bool:
        """Remove ``fixed`` when no running write holds it (the leftover of a killed write)."""
        try:
            fd = os.open(fixed, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0))
        except OSError:
            return False
        try:
            _fcntl.flock(fd, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
            held, now = os.fstat(fd), os.lstat(fixed)
            if not stat.S_ISREG(held.st_mode) or (held.st_dev, held.st_ino) != (now.st_dev, now.st_ino):
                return False  # not a file a write left, or replaced meanwhile
            os.unlink(fixed)
        except OSError:  # locked by a running write, or not ours to remove
            return False
        finally:
            os.close(fd)
        return True

    def release(self) -> None:
        """Remove the temporary file unless it was moved into place, and end the claim."""
        try:
            if self.lock is None:
                os.unlink(self.path)
            else:
                held, now = os.fstat(self.lock), os.lstat(self.path)
                # after a move the name is free: another write's file may bear it now
                if (held.st_dev, held.st_ino) == (now.st_dev, now.st_ino):
                    os.unlink(self.path)
        except OSError:  # moved into place
            pass
        finally:
            if self.lock is not None:
                os.close(self.lock)
                self.lock = None


def _stream_stem() -> str:
    """The name of the temporary files of stream writes in the shared temporary folder: one per user."""
    uid = getattr(os, "geteuid", None)
    return f"orvan-{uid()}" if uid is not None else "orvan"


def _fsync(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _copy_into(tmp: str, fd: int) -> int:
    """Write the bytes of ``tmp`` to the descriptor ``fd``, whole; returns their count."""
    total = 0
    with open(tmp, "rb") as src:
        while chunk := src.read(_COPY_CHUNK):
            view = memoryview(chunk)
            while view:
                n = os.write(fd, view)
                view = view[n:]
            total += len(chunk)
    return total


def _to_descriptor(tmp: str, fd: int, path: str) -> None:
    """Write ``tmp`` to this process's descriptor ``fd`` at its current position (``/dev/stdout``)."""
    try:
        os.fstat(fd)
    except OSError as exc:
        raise OSError(exc.errno, f"{exc.strerror} (descriptor {fd} is not open)", path) from None
    for stream in (sys.stdout, sys.stderr):  # what Python printed before comes first
        try:
            if stream is not None and stream.fileno() == fd:
                stream.flush()
        except (AttributeError, OSError, ValueError):  # a replaced stream without a descriptor
            pass
    _copy_into(tmp, fd)


def _to_stream(tmp: str, target: Path) -> None:
    """Write ``tmp`` to a named pipe or a character device, opened for writing as it is."""
    fd = os.open(target, os.O_WRONLY | getattr(os, "O_NOCTTY", 0))
    try:
        _copy_into(tmp, fd)
    finally:
        os.close(fd)


def _to_socket(tmp: str, target: Path) -> None:
    """Send ``tmp`` to the stream socket that ``target`` names."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock, open(tmp, "rb") as src:
        sock.connect(str(target))
        sock.sendfile(src)


_in_place_warned = False


def _warn_in_place(path: str) -> None:
    """Say once per process that a write goes over a hard-linked file in place."""
    global _in_place_warned
    if _in_place_warned:
        return
    _in_place_warned = True
    log.warning(
        "%s has further hard links, so it is overwritten in place to keep its names one file: "
        "a write killed while it copies leaves a file that no reader takes for data, and the old "
        "data are gone (remove the other links, or write to a new file, for a write that is "
        "all-or-nothing)",
        path,
    )


def _reserve(fd: int, size: int) -> None:
    """Make room for ``size`` bytes in the open file ``fd`` without touching its bytes, or raise.

    The space beyond the file's end is claimed first (``posix_fallocate``, or
    zeros written past the end where the file system cannot reserve), so a
    full disk or a file-size limit shows here, before any old byte is
    overwritten; on failure the file is cut back to its old length.
    """
    old = os.fstat(fd).st_size
    if size <= old:
        return
    try:
        try:
            os.posix_fallocate(fd, old, size - old)
        except (AttributeError, OSError) as exc:
            if isinstance(exc, OSError) and exc.errno not in (errno.EINVAL, errno.EOPNOTSUPP, errno.ENOSYS):
                raise
            zeros = bytes(min(_COPY_CHUNK, size - old))
            at = old
            while at < size:
                at += os.pwrite(fd, zeros[: size - at], at)
    except BaseException:
        os.ftruncate(fd, old)
        raise


# While a file is overwritten in place its first bytes and its last ones
# hold 0xFF in place of every byte but a line break: no format takes that for
# its own. A file's opening mark (the "$FL2" of SPSS, "<stata_dta>", a
# transport file's header record) and the closing mark of Parquet must not
# hold it, and no CSV field may (it is no UTF-8). The real bytes go back last,
# so a write killed on the way leaves a file that fails to read instead of new
# rows followed by old ones. Line breaks stay, so that a CSV's marked header
# stays a line of its own and does not take the first row's place.
_MARKED = bytes(0x0A if i == 0x0A else 0xFF for i in range(256))
_HEAD_MIN = 16  # bytes marked at least at the start and at the end
_HEAD_MAX = 1 << 20


def _ends(tmp: str, size: int) -> tuple[bytes, bytes]:
    """The first and the last bytes of ``tmp`` that stay marked until the copy ends.

    The head runs through the first line and one byte beyond it (a CSV's
    header and the start of its first row: a header alone would still be read,
    its first name garbled), at least 16 bytes and at most 1 MiB; the tail is
    the last 16 bytes after the head.
    """
    with open(tmp, "rb") as src:
        start = src.read(min(size, _HEAD_MAX))
        line = start.find(b"\n")
        head = start[: max(_HEAD_MIN, line + 2) if line != -1 else _HEAD_MAX]
        tail_len = min(_HEAD_MIN, size - len(head))
        src.seek(size - tail_len)
        tail = src.read(tail_len)
    return head, tail


def _pwrite_all(fd: int, data: bytes, at: int) -> None:
    view = memoryview(data)
    while view:
        n = os.pwrite(fd, view, at)
        view, at = view[n:], at + n


def _copy_range(src: int, dst: int, start: int, end: int) -> None:
    """Copy the bytes ``start:end`` of the file ``src`` to the same place in ``dst``."""
    at = start
    while at < end:
        chunk = os.pread(src, min(_COPY_CHUNK, end - at), at)
        if not chunk:
            raise OSError(errno.EIO, "The temporary file ended early")
        _pwrite_all(dst, chunk, at)
        at += len(chunk)


def _in_place(tmp: str, target: Path, path: str) -> None:
    """Write ``tmp`` over the file ``target`` itself, so that every hard link of it sees the new data.

    The copy holds an exclusive lock on the file, so writes of it from other
    threads and processes take their turns. Its first bytes are overwritten
    by a mark no format reads and the new size is reserved before any data
    byte is overwritten: a full disk or a file-size limit fails there and the
    file gets its old bytes and length back, whole. Then the file takes its
    new length, its last bytes are marked too, the data are copied between
    the marks, and the real last and first bytes go in last. A kill during
    the copy leaves a file that fails to read (the old data are gone); that
    cannot be helped for a file that keeps its links.
    """
    _warn_in_place(path)
    size = os.path.getsize(tmp)
    head, tail = _ends(tmp, size)
    fd = os.open(target, os.O_RDWR)
    try:
        if _fcntl is not None:
            _claim_turn(fd, _fcntl.F_WRLCK)  # new reads wait; the claim ends with the descriptor
            _fcntl.flock(fd, _fcntl.LOCK_EX)
        old_size = os.fstat(fd).st_size
        old_head = os.pread(fd, len(head), 0)
        try:
            _pwrite_all(fd, head.translate(_MARKED), 0)
            _reserve(fd, size)
        except BaseException:
            os.ftruncate(fd, old_size)
            _pwrite_all(fd, old_head, 0)
            raise
        if size < os.fstat(fd).st_size:
            os.ftruncate(fd, size)
        tail_at = size - len(tail)
        _pwrite_all(fd, tail.translate(_MARKED), tail_at)
        src = os.open(tmp, os.O_RDONLY)
        try:
            _copy_range(src, fd, len(head), tail_at)
        finally:
            os.close(src)
        _pwrite_all(fd, tail, tail_at)
        _pwrite_all(fd, head, 0)
        os.fsync(fd)
    finally:
        os.close(fd)  # ends the lock


_URL_START = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]*://")

# A byte range of every file, far beyond its data, on which a write in place
# and the reads of this package take turns: the write claims it for writing
# before it waits for the file's exclusive lock, a read claims it for
# reading only while it takes its shared lock. A write waiting for its turn
# so holds off new reads, and gets the file once the reads under way end,
# however many reads follow one another. The claim is advisory, on the open
# file (not the process), and does not touch the file's bytes.
_TURN_AT = 1 << 62
_OFD = _fcntl is not None and struct.calcsize("l") == 8 and hasattr(_fcntl, "F_OFD_SETLKW")
# a read that waits this long for a lock says so in the log, once
_LOCK_NOTE_AFTER = 1.0
# the files this thread holds for a read, by path: a read within a read of
# the same path reads the same open file, and takes no second turn, which a
# write waiting between the two would never give
_held = threading.local()


def _claim_turn(fd: int, kind: int, *, wait: bool = True) -> bool:
    """Claim the turn-taking range of the open file ``fd`` (``F_RDLCK``, ``F_WRLCK``, or ``F_UNLCK`` to end a claim).

    False where the system or the file system has no such claims; without
    ``wait``, a claim that another one blocks raises BlockingIOError.
    """
    if not _OFD:
        return False
    cmd = _fcntl.F_OFD_SETLKW if wait else _fcntl.F_OFD_SETLK
    try:
        _fcntl.fcntl(fd, cmd, struct.pack("hhqqi4x", kind, os.SEEK_SET, _TURN_AT, 1, 0))
    except OSError as exc:
        if exc.errno in (errno.EAGAIN, errno.EACCES):
            raise BlockingIOError(exc.errno, exc.strerror) from None
        return False  # a file system without such claims: the shared lock alone
    return True


@contextlib.contextmanager
def _noted_wait(path: Any) -> Iterator[None]:
    """Say once in the log when the block, which waits for a lock, waits more than a second."""
    timer = threading.Timer(
        _LOCK_NOTE_AFTER,
        lambda: log.warning(
            "Reading %s waits for a lock that another program (or a write of this one) holds on the "
            "file; the read goes on once it is released",
            os.fspath(path),
        ),
    )
    timer.daemon = True
    timer.start()
    try:
        yield
    finally:
        timer.cancel()


def _share_lock(fd: int, path: Any) -> None:
    """Take a shared lock on the open file ``fd``, after any write in place that waits for the file."""
    try:
        turn = _claim_turn(fd, _fcntl.F_RDLCK, wait=False)
        try:
            _fcntl.flock(fd, _fcntl.LOCK_SH | _fcntl.LOCK_NB)
            return
        finally:
            if turn:
                _claim_turn(fd, _fcntl.F_UNLCK)
    except BlockingIOError:
        pass
    with _noted_wait(path):
        turn = _claim_turn(fd, _fcntl.F_RDLCK)
        try:
            _fcntl.flock(fd, _fcntl.LOCK_SH)
        finally:
            if turn:
                _claim_turn(fd, _fcntl.F_UNLCK)


def _lock_for_reading(path: Any) -> int | None:
    """A descriptor of the local regular file ``path`` holding a shared lock on it; None for anything else.

    A path that cannot be opened (missing, refused, a pattern) gets no lock:
    the reader then reports it. Where the file system takes no locks the
    descriptor is returned unlocked. A read that finds a write in place
    waiting for the file lets it go first.
    """
    if not isinstance(path, (str, os.PathLike)):
        return None
    text = os.fspath(path)
    if not isinstance(text, str) or _URL_START.match(text):
        return None
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    except (OSError, TypeError, ValueError):
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            return None
        if _fcntl is not None:
            _share_lock(fd, path)
    except OSError:  # no locks on this file system: the change check below still holds
        pass
    return fd


def _held_files() -> dict[str, LockedFile]:
    files = getattr(_held, "files", None)
    if files is None:
        files = _held.files = {}
    return files


# a file modified less than this long ago (in nanoseconds) may still be
# written by another program, which pauses between its pieces: it is looked
# at again after _SETTLE_PAUSE seconds before its read is trusted
_AT_REST_NS = 1_000_000_000
_SETTLE_PAUSE = 0.05


# files from this size on are read into memory backed by huge pages where
# the system gives them: a fresh buffer of small pages costs a page fault
# every 4 KiB, which takes longer than the copy itself
_HUGE_FROM = 1 << 22


@functools.cache
def _buffer_api() -> tuple[Callable[..., Any], Callable[..., Any], Callable[..., Any] | None] | None:
    """How to make a bytes object to fill (Python's own C functions), and the system's ``madvise``; None where there is none."""
    if sys.implementation.name != "cpython":
        return None
    try:
        import ctypes
    except ImportError:  # pragma: no cover - built without ctypes
        return None
    make = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_ssize_t)(
        ("PyBytes_FromStringAndSize", ctypes.pythonapi)
    )
    address = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(("PyBytes_AsString", ctypes.pythonapi))
    advise = None
    if sys.platform.startswith("linux"):
        try:
            advise = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)(
                ("madvise", ctypes.CDLL(None))
            )
        except (AttributeError, OSError):
            advise = None
    return make, address, advise


def _fresh_bytes(size: int) -> tuple[bytes, memoryview] | None:
    """A new bytes object of ``size`` bytes, not yet filled, and a writable view of them; None where none can be made.

    Only the caller sees the object until it is filled. Its memory is asked
    for in huge pages where the system gives them.
    """
    api = _buffer_api()
    if api is None:
        return None
    import ctypes
    import mmap

    make, address, advise = api
    data = make(None, size)
    at = address(data)
    huge = getattr(mmap, "MADV_HUGEPAGE", None)
    if advise is not None and huge is not None:
        step = 1 << 21
        start, end = -(-at // step) * step, (at + size) // step * step
        if end > start:
            advise(start, end - start, huge)  # a hint: where it is refused, small pages serve
    return data, memoryview((ctypes.c_char * size).from_address(at)).cast("B")


# a file from this size on is read in parts of at least _PART_MIN bytes on up
# to _PARTS threads at once: a copy from the page cache runs faster so
_PART_MIN = 1 << 23
_PARTS = 4


def _fill(fd: int, view: memoryview, start: int, end: int) -> int:
    """Read the bytes ``start:end`` of the open file ``fd`` into the same place of ``view``; where the file ends sooner, where it ends."""
    at = start
    while at < end:
        got = os.preadv(fd, [view[at:end]], at)
        if got == 0:
            break
        at += got
    return at


def _read_whole(fd: int, size: int) -> bytes:
    """The bytes of the open file ``fd`` from its start: ``size`` of them, fewer where it ends sooner.

    A file that grew meanwhile shows in its length (the caller checks it).
    """
    fresh = _fresh_bytes(size) if size >= _HUGE_FROM else None
    if fresh is None:
        with open(fd, "rb", buffering=0, closefd=False) as fh:
            fh.seek(0)
            return fh.readall()
    data, view = fresh
    with view:
        parts = max(1, min(_PARTS, size // _PART_MIN))
        bounds = [(size * i // parts, size * (i + 1) // parts) for i in range(parts)]
        ends: list[int | BaseException] = [0] * parts

        def run(i: int) -> None:
            try:
                ends[i] = _fill(fd, view, *bounds[i])
            except BaseException as exc:  # noqa: BLE001 - handed to the caller's thread below
                ends[i] = exc

        threads = [threading.Thread(target=run, args=(i,), name="orvan-read") for i in range(1, parts)]
        for t in threads:
            t.start()
        run(0)
        for t in threads:
            t.join()
    for end, (_, stop) in zip(ends, bounds):
        if isinstance(end, BaseException):
            raise end
        if end < stop:
            return data[:end]  # cut under the read
    return data


class LockedFile:
    """A local file held open, under a shared lock, for one read.

    ``read()`` gives its bytes, read through the descriptor that holds the
    lock: the file that was opened and checked, even where another program
    has replaced the path meanwhile. A file cut or rewritten under the read
    is found out (its length or time stamp changed) and refused with an
    OSError, never taken for the whole; no part of it is mapped into memory,
    so a file that shrinks cannot stop the process. ``source`` names the same
    open file for a reader that takes a path (``/proc/self/fd/N`` where the
    system has it, else the path).
    """

    def __init__(self, path: Any, fd: int) -> None:
        self.path = os.fspath(path)
        self.fd = fd
        self.before = os.fstat(fd)
        proc = f"/proc/self/fd/{fd}"
        self.source = proc if os.path.exists(proc) else self.path
        # text read whose last line lacks its line end while the others have one
        self.cut = False

    def changed(self) -> OSError | None:
        """The error of a file that changed since it was opened, None when it did not."""
        after = os.fstat(self.fd)
        if (self.before.st_size, self.before.st_mtime_ns) == (after.st_size, after.st_mtime_ns):
            return None
        return OSError(
            f"{self.path} changed while it was read (from {self.before.st_size} to {after.st_size} bytes): "
            "another program wrote it meanwhile, so what was read may be part of the file; read it again"
        )

    def being_written(self) -> OSError | None:
        """The error of a file that another program is still writing, None for a file at rest.

        A writer that pauses between its pieces leaves a file whose length and
        time stamp hold still while it is read. A file modified within the last
        second, or a text whose last line lacks its line end, is looked at
        again after a short pause; a text ending inside a line is watched until
        it has been at rest for a second. Any change meanwhile is this error.
        """
        if not self.cut and time.time_ns() - self.before.st_mtime_ns >= _AT_REST_NS:
            return None
        deadline = time.monotonic() + _AT_REST_NS / 1e9 + _SETTLE_PAUSE
        while True:
            time.sleep(_SETTLE_PAUSE)
            if self.changed() is not None:
                after = os.fstat(self.fd)
                return OSError(
                    f"{self.path} is being written by another program: it changed from {self.before.st_size} to "
                    f"{after.st_size} bytes just after it was read, so what was read may be part of the file; "
                    "read it again once it is written"
                )
            settled = time.time_ns() - self.before.st_mtime_ns >= _AT_REST_NS
            if not self.cut or settled or time.monotonic() >= deadline:
                return None

    def read(self, *, text: bool = False) -> bytes:
        """The file's bytes, whole, or an OSError when it changed under the read.

        ``text`` marks a text file, whose last line is expected to end as its
        others do.
        """
        data = _read_whole(self.fd, self.before.st_size)
        if data and self.before.st_size == 0 and self.changed() is None:
            raise OSError(
                f"{self.path} is a pseudo-file: it reports a size of 0 bytes yet holds {len(data)} (a file of /proc "
                "or /sys, made by the system as it is read), so no read of it can be checked whole; copy it to a "
                "regular file and read that"
            )
        if text and data and not data.endswith((b"\n", b"\r")):
            self.cut = data.find(b"\n") != -1
        err = self.changed()
        if err is None and len(data) != self.before.st_size:
            err = self.changed() or OSError(
                f"{self.path} changed while it was read ({len(data)} of {self.before.st_size} bytes read): "
                "another program wrote it meanwhile; read it again"
            )
        if err is not None:
            raise err
        return data


@contextlib.contextmanager
def _reading(path: Any) -> Iterator[LockedFile | None]:
    """Hold a shared lock on the local file ``path`` while the block reads it; gives the held file (None for anything else).

    A write over a file with further hard links goes in place, under an
    exclusive lock on the file: a read waits for such a copy to end, and the
    copy for the reads under way, so no read sees the file half written or
    shrinking. A read that waits more than a second for a lock says so in the
    log. A file that changed while it was read all the same (another program
    wrote it without a lock) fails the read with an OSError saying so,
    instead of giving part of the file as the whole, also where the reader
    failed on what it found. A URL, a pattern or an open file object is read
    without a lock.
    """
    files = _held_files()
    key = os.fspath(path) if isinstance(path, (str, os.PathLike)) else None
    if isinstance(key, str) and key in files:  # a read within a read of the same path
        yield files[key]
        return
    fd = _lock_for_reading(path)
    if fd is None:
        yield None
        return
    try:
        held = LockedFile(path, fd)
        files[held.path] = held
        try:
            yield held
        except Exception as exc:
            changed = held.changed() or held.being_written()
            if changed is not None:
                raise changed from exc
            raise
        finally:
            files.pop(held.path, None)
        changed = held.changed() or held.being_written()
        if changed is not None:
            raise changed
    finally:
        os.close(fd)  # ends the lock


# what a write that ran out of room failed with: the disk is full, the
# user's quota spent, or the file passed the process's file-size limit
# (``ulimit -f``; Python ignores the SIGXFSZ that the system sends then)
_ROOM_ERRNOS = (errno.ENOSPC, errno.EDQUOT, errno.EFBIG)
# free bytes below which a disk is taken for full when a writer fails
# without saying why ("Unable to write data")
_NEARLY_FULL = 1 << 20
_OS_ERROR_TEXT = re.compile(r"\(os error (\d+)\)|\[Errno (\d+)\]")


def _room_errno(exc: BaseException) -> int | None:
    """The errno of a full disk or a size limit that ``exc`` or an error behind it carries, if any."""
    seen: list[BaseException] = []
    todo: list[BaseException | None] = [exc]
    while todo:
        e = todo.pop()
        if e is None or any(e is s for s in seen):
            continue
        seen.append(e)
        if isinstance(e, OSError) and e.errno in _ROOM_ERRNOS:
            return e.errno
        for m in _OS_ERROR_TEXT.finditer(str(e)):  # an engine that tells the errno in its text only
            code = int(m.group(1) or m.group(2))
            if code in _ROOM_ERRNOS:
                return code
        todo += [e.__cause__, e.__context__]
    return None


def _size_limit() -> int | None:
    """The file-size limit of this process in bytes, None when there is none."""
    try:
        import resource
    except ImportError:  # pragma: no cover - not on Windows
        return None
    soft = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    return None if soft == resource.RLIM_INFINITY else int(soft)


def _free_bytes(folder: str) -> int | None:
    try:
        st = os.statvfs(folder)
    except (AttributeError, OSError):
        return None
    # root may also fill the blocks kept back for it
    blocks = st.f_bfree if getattr(os, "geteuid", lambda: -1)() == 0 else st.f_bavail
    return int(blocks) * int(st.f_frsize)


def _room_state(tmp: str) -> int | None:
    """ENOSPC or EFBIG when the state a failed write left explains it: a full disk, or the temporary file at the size limit."""
    limit = _size_limit()
    try:
        size = os.path.getsize(tmp)
    except OSError:
        size = None
    if limit is not None and size is not None and size + 65536 > limit:
        return errno.EFBIG
    free = _free_bytes(os.path.dirname(os.path.abspath(tmp)))
    if free is not None and free < _NEARLY_FULL:
        return errno.ENOSPC
    return None


def _space_error(exc: BaseException, tmp: str, path: str) -> OSError | None:
    """``exc`` retold as the full disk, the spent quota or the file-size limit behind it; None when none is.

    Some writers lose the system's error on the way ("Unable to write data",
    a short file): then a disk left nearly full, or a temporary file that
    reached the file-size limit, tells what happened.
    """
    code = _room_errno(exc)
    if code is None:
        code = _room_state(tmp)
        if code is None:
            return None
    folder = os.path.dirname(os.path.abspath(tmp))
    limit = _size_limit()
    if code == errno.EFBIG and limit is not None:
        text = f"File too large: {path} would pass this process's file-size limit of {limit} bytes (ulimit -f)"
    elif code == errno.EFBIG:
        text = f"File too large: {path} is larger than the file system of {folder} holds"
    elif code == errno.EDQUOT:
        text = f"Disk quota exceeded: no room left for {path} within the quota on the disk of {folder}"
    else:
        free = _free_bytes(folder)
        left = f" ({free} bytes free)" if free is not None else ""
        text = f"No space left on device: the disk of {folder} is full{left}, no room for {path}"
    return OSError(code, f"{text}; the writer said: {exc}")


def _write_part(
    part: _Part,
    path: str,
    write: Callable[[str], None],
    check: Callable[[str], None] | None,
    finish: Callable[[str], None],
    *,
    sync: bool,
) -> None:
    """Write and check the temporary file, then ``finish`` with it; it never outlives the call."""
    tmp = part.path
    try:
        write(tmp)
        if sync:
            _fsync(tmp)
        if check is not None:
            check(tmp)
        finish(tmp)
    except BaseException as exc:
        if not isinstance(exc, Exception):
            raise
        renamed = _renamed_error(exc, tmp, path)
        told = _space_error(renamed or exc, tmp, path)
        if told is not None:
            raise told from renamed or exc
        if renamed is not None:
            raise renamed from None
        raise
    finally:
        part.release()


def _atomic_write(
    path: str,
    write: Callable[[str], None],
    check: Callable[[str], None] | None = None,
) -> None:
    """Run ``write`` on a temporary file and put what it wrote where ``path`` points.

    ``write`` always writes a temporary file, which ``check`` (when given)
    inspects; nothing reaches the target before both succeed. Then it goes
    where ``path`` names, after following symbolic links:

    - no file yet, or a regular file with one link: the temporary file,
      written beside the target and synced to disk, replaces it, so the
      target is either the old file or the complete new one; a replaced file
      keeps its permission bits (and, where allowed, its owner);
    - a regular file with further hard links: its content is overwritten in
      place, so all its names stay one file; the copy holds an exclusive
      lock on the file (concurrent writers take turns) and reserves the new
      size before the first byte is overwritten (a full disk or a file-size
      limit fails with the old content whole), but a kill during the copy
      loses the old data and leaves a file that fails to read (its first
      bytes are marked invalid until the copy ends): the first such write of
      a process warns in the log. Readers that take a shared lock on the file
      (this package's do) wait for the copy, and a copy waiting for its turn
      holds off new reads until those under way end, so readers in a loop
      cannot keep it waiting;
    - a named pipe or a character device: the bytes are written to it as a
      stream; a socket gets them over a stream connection;
    - a descriptor of this process (``/dev/stdout``, ``/dev/stderr``,
      ``/dev/fd/N``): the bytes are written to that descriptor at its current
      position, after what Python's own stream holds;
    - a directory or a block device is refused.

    An existing target that the caller may not write is refused
    (PermissionError), as an ordinary write would refuse it. The temporary
    file is removed on any failure; one left by a killed write is removed by
    the next write of the same file. Errors name ``path``, never the
    temporary file.
    """
    fd = _stream_fd(path)
    if fd is not None:
        part = _Part(Path(tempfile.gettempdir()), _stream_stem(), 0o600, path)
        _write_part(part, path, write, check, lambda t: _to_descriptor(t, fd, path), sync=False)
        return
    target = Path(os.path.realpath(path))
    if not target.parent.is_dir():
        raise FileNotFoundError(errno.ENOENT, "No such directory", str(target.parent))
    if path.endswith(("/", os.sep)) and not target.is_dir():
        # "out/" names a folder: never written as a file called "out"
        raise NotADirectoryError(errno.ENOTDIR, "A path ending in a separator names a folder, and none stands", path)
    try:
        old: os.stat_result | None = os.stat(target)
    except FileNotFoundError:
        old = None
    if old is None:
        # a new file gets the usual mode of a new file
        part = _Part(target.parent, target.name, 0o666, path)
        _write_part(part, path, write, check, lambda t: os.replace(t, target), sync=True)
        return
    mode = old.st_mode
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, "Is a directory", path)
    if not os.access(target, os.W_OK):
        raise PermissionError(errno.EACCES, "The file is read-only", path)
    if stat.S_ISREG(mode):
        # private until it takes the old file's mode
        part = _Part(target.parent, target.name, 0o600, path)
        if old.st_nlink > 1:
            _write_part(part, path, write, check, lambda t: _in_place(t, target, path), sync=False)
            return

        def replace(t: str) -> None:
            _take_owner_and_mode(t, old)
            os.replace(t, target)

        _write_part(part, path, write, check, replace, sync=True)
        return
    if stat.S_ISFIFO(mode) or stat.S_ISCHR(mode):
        finish: Callable[[str], None] = lambda t: _to_stream(t, target)  # noqa: E731
    elif stat.S_ISSOCK(mode):
        finish = lambda t: _to_socket(t, target)  # noqa: E731
    else:
        raise OSError(
            errno.EINVAL, "Not a file, pipe, character device or socket (a block device is not written)", path
        )
    part = _Part(Path(tempfile.gettempdir()), _stream_stem(), 0o600, path)
    _write_part(part, path, write, check, finish, sync=False)


def _metadata_from(meta: Any) -> dict[str, Any]:
    labels = dict(getattr(meta, "column_names_to_labels", None) or {})
    values = dict(getattr(meta, "variable_value_labels", None) or {})
    ranges = dict(getattr(meta, "missing_ranges", None) or {})
    user_values = dict(getattr(meta, "missing_user_values", None) or {})
    variables: dict[str, Any] = {}
    for name in getattr(meta, "column_names", None) or []:
        missing = list(ranges.get(name) or []) + list(user_values.get(name) or [])
        variables[name] = {
            "label": labels.get(name),
            "values": dict(values.get(name) or {}),
            "missing": missing,
        }
    return {"variables": variables}


def _file_info_from(meta: Any) -> dict[str, Any]:
    keys = (
        "file_format",
        "file_encoding",
        "file_label",
        "table_name",
        "number_rows",
        "number_columns",
        "creation_time",
        "modification_time",
        "notes",
    )
    return {k: getattr(meta, k, None) for k in keys}


# what the reader says when a file ends before what its header declares
_ENDS_EARLY = "Unable to read from file"


def _read(fn: Callable[..., Any], path: str, source: str, **kwargs: Any) -> tuple[Any, dict, dict]:
    """``fn`` run on ``source`` (the file ``path`` as held for the read), its failures told with ``path``."""
    prs = _pyreadstat()
    try:
        data, meta = fn(source, output_format="polars", **kwargs)
    except (IndexError, KeyError, OverflowError, MemoryError) as exc:
        # the reader trusts the header (a row count, a record length) and
        # fails inside its own bookkeeping when the content does not match it
        raise DamagedFileError(
            f"{path} cannot be read: the file is damaged or cut, its content does not match what its "
            f"header says ({type(exc).__name__}: {exc})"
        ) from exc
    except prs.ReadstatError as exc:
        said = str(exc).strip()
        if said == _ENDS_EARLY:
            raise DamagedFileError(
                f"{path} cannot be read: the file ends before what its header declares (it is cut or "
                f"damaged; the reader said: {said})"
            ) from exc
        if not said:
            raise DamagedFileError(
                f"{path} cannot be read, and the reader gave no reason: the file may be damaged or of another format"
            ) from exc
        raise
    metadata = _metadata_from(meta)
    return _enums_back(data, metadata, _enum_columns(meta)), metadata, _file_info_from(meta)


# An Enum column is written to SPSS and Stata files as integer codes 1, 2,
# ... in the order of its categories, with those categories as its value
# labels; the file marks it so that the readers bring the Enum back: an SPSS
# file by a document line of _SPSS_ENUM_NOTE and the column's name, a Stata
# file by the column's display format.
_SPSS_ENUM_NOTE = "orvan enum: "
_STATA_ENUM_FORMAT = "%-9.0g"


def _enum_codes(df: Any) -> tuple[Any, dict[str, dict[int, str]]]:
    """``df`` with each Enum column as its codes (1 for the first category), and the value labels of those columns."""
    import polars as pl

    labels: dict[str, dict[int, str]] = {}
    codes = []
    for name, dtype in df.schema.items():
        if isinstance(dtype, pl.Enum):
            labels[name] = {i + 1: str(c) for i, c in enumerate(dtype.categories.to_list())}
            codes.append((pl.nth(df.columns.index(name)).to_physical().cast(pl.Int32) + 1).alias(name))
    return (df.with_columns(codes) if codes else df), labels


def _enum_columns(meta: Any) -> list[str]:
    """The columns a file written here marks as Enum columns."""
    notes = getattr(meta, "notes", None) or []
    marked = [n[len(_SPSS_ENUM_NOTE) :] for n in notes if isinstance(n, str) and n.startswith(_SPSS_ENUM_NOTE)]
    formats = getattr(meta, "original_variable_types", None) or {}
    if getattr(meta, "file_format", None) == "dta":
        marked += [name for name, fmt in formats.items() if fmt == _STATA_ENUM_FORMAT]
    return marked


def _enums_back(data: Any, metadata: dict[str, Any], marked: list[str]) -> Any:
    """``data`` with each marked column whose values are all codes of its labels 1, 2, ... made an Enum again.

    The labels then live in the Enum, and leave the column's value labels.
    """
    import polars as pl

    fixed = []
    for name in marked:
        entry = metadata["variables"].get(name)
        if name not in data.columns or not entry or not entry.get("values"):
            continue
        values = entry["values"]
        order = sorted(values)
        if [float(c) for c in order] != [float(i) for i in range(1, len(order) + 1)]:
            continue
        column = data.get_column(name)
        if not column.dtype.is_numeric():
            continue
        kept = column.drop_nulls().cast(pl.Float64)
        if kept.len() and not kept.is_in(pl.Series([float(c) for c in order])).all():
            continue
        texts = [str(values[c]) for c in order]
        if len(set(texts)) != len(texts):
            continue
        codes = list(range(1, len(texts) + 1))
        fixed.append(column.cast(pl.Int64).replace_strict(codes, texts, return_dtype=pl.Enum(texts)).alias(name))
        entry["values"] = {}
    return data.with_columns(fixed) if fixed else data


# A SAS transport file is a series of 80-byte records. Its header records
# ("HEADER RECORD*******NAMSTV8 HEADER RECORD!!!!!!!" and 30 digits) give the
# length of a variable's description (member header, columns 75-78), the
# number of variables (descriptions header, columns 55-58) and, in a version
# 8 file, the number of rows (rows header, columns 49-63).
_XPT_RECORD = 80
_XPT_HEADER = b"HEADER RECORD*******"


def _xpt_record(mm: Any, kinds: tuple[bytes, ...]) -> int | None:
    """The offset of the first header record of one of ``kinds`` (at a record boundary), None when there is none."""
    for kind in kinds:
        at = mm.find(_XPT_HEADER + kind)
        while at != -1 and at % _XPT_RECORD:
            at = mm.find(_XPT_HEADER + kind, at + 1)
        if at != -1:
            return at
    return None


def _digits(raw: bytes) -> int | None:
    text = raw.decode("ascii", "replace").strip()
    return int(text) if text.isdigit() else None


def _xpt_damage(path: str, rows: int | None) -> str | None:
    """What shows that the transport file ``path`` is cut or damaged, None when nothing does.

    ``rows`` is the number of rows a read gave (None when the read failed):
    fewer than a version 8 header declares means a cut file. The file is
    read, not mapped: another program cutting it meanwhile cannot stop the
    process.
    """
    with open(path, "rb") as fh:
        mm = fh.read()
    size = len(mm)
    if size % _XPT_RECORD:
        return (
            f"it is cut: a transport file is made of {_XPT_RECORD}-byte records, and this one ends "
            f"{size % _XPT_RECORD} bytes into its last record"
        )
    if size == 0:
        return "it is empty"
    names = _xpt_record(mm, (b"NAMSTV8 ", b"NAMESTR "))
    member = _xpt_record(mm, (b"MEMBV8  ", b"MEMBER  "))
    if names is not None:
        count = _digits(mm[names + 54 : names + 58])
        length = _digits(mm[member + 74 : member + 78]) if member is not None else None
        room = size - names - _XPT_RECORD
        if count is not None and count * (length or 140) > room:
            return (
                f"its header is damaged: it declares {count} variables, whose descriptions take "
                f"{count * (length or 140)} bytes, more than the {room} bytes that follow it"
            )
    obs = _xpt_record(mm, (b"OBSV8   ", b"OBS     "))
    declared = _digits(mm[obs + 48 : obs + 63]) if obs is not None else None
    tail = _xpt_row_tail(mm, names, member, obs, size)
    if rows is not None and declared and rows < declared:
        return f"it is cut: it holds {rows} of the {declared} rows its header declares"
    if tail:
        return f"it is cut: its last {tail} bytes are part of a row, not the blanks that end a whole file"
    return None


def _xpt_row_tail(mm: Any, names: int | None, member: int | None, obs: int | None, size: int) -> int:
    """The bytes after the last whole row of a one-member file that are not blanks (0 when all are, or when that cannot be told).

    A writer fills the last record after the last row with blanks; a file
    cut at a record boundary ends inside a row instead.
    """
    if names is None or obs is None:
        return 0
    if mm.find(_XPT_HEADER + b"MEMB", obs) != -1:
        return 0  # a second member: its data do not end the first one's
    count = _digits(mm[names + 54 : names + 58]) or 0
    length = (_digits(mm[member + 74 : member + 78]) if member is not None else None) or 140
    row = sum(
        int.from_bytes(mm[at + 4 : at + 6], "big")
        for at in range(names + _XPT_RECORD, names + _XPT_RECORD + count * length, length)
    )
    if row <= 0:
        return 0
    rest = (size - obs - _XPT_RECORD) % row
    return rest if rest and mm[size - rest : size].strip(b" ") else 0


def _read_xpt(prs: Any, path: str, source: str, **kwargs: Any) -> tuple[Any, dict, dict]:
    """A transport file read, with a cut file or a damaged header refused as such.

    The format's records have a fixed length and carry no row count before
    version 8, so the reader takes a file cut at a record boundary for a
    shorter one: the length, the descriptions the header declares and the
    row count of a version 8 header are checked.
    """
    try:
        out = _read(prs.read_xport, path, source, **kwargs)
    except Exception as exc:
        damage = _xpt_damage(source, None)
        if damage is None:
            raise
        raise DamagedFileError(f"{path} cannot be read: {damage}") from exc
    partial = any(kwargs.get(k) for k in ("row_limit", "row_offset"))
    damage = _xpt_damage(source, None if partial else out[0].height)
    if damage is not None:
        raise DamagedFileError(f"{path} cannot be read: {damage}")
    return out


def _variables(metadata: Mapping[str, Any] | None) -> Mapping[str, Any]:
    if not metadata:
        return {}
    return metadata.get("variables") or {}


def _sas_format(path: str, fmt: str | None) -> str:
    if fmt is None:
        ext = _suffix(path)
        if ext == ".sas7bdat":
            fmt = "sas7bdat"
        else:
            fmt = "xpt"
    key = str(fmt).strip().lower()
    if key in ("xpt", "xport"):
        return "xpt"
    if key == "sas7bdat":
        raise UnsupportedFormatError(
            "Writing SAS7BDAT files is not supported: no available library writes "
            "that format. Write a SAS transport file instead (a path ending in "
            "'.xpt', or format='xpt')."
        )
    raise UnsupportedFormatError(f"Unknown SAS file format {fmt!r}; use 'xpt' (SAS transport file).")


_STATA_CODE_LIMIT = 2**31 - 1
_STATA_NAME_LIMIT = 32
# the values a Stata ``long`` holds (the largest ones code missing values)
_STATA_LONG_MIN, _STATA_LONG_MAX = -2_147_483_647, 2_147_483_620


def _stata_integers(df: Any) -> Any:
    """Integer columns whose values fit a Stata ``long`` as Int32, so they stay integers.

    Wider integer columns would otherwise be written as doubles; an Int32
    column holding values a ``long`` cannot (the largest ones code missing
    values) is written as doubles too, as an Int64 column of the same values.
    """
    import polars as pl

    wide = (pl.Int64, pl.UInt32, pl.UInt64)
    casts = []
    for name, dtype in df.schema.items():
        if dtype not in wide and dtype != pl.Int32:
            continue
        col = df.get_column(name)
        lo, hi = col.min(), col.max()
        fits = lo is None or (lo >= _STATA_LONG_MIN and hi <= _STATA_LONG_MAX)
        if dtype == pl.Int32:
            if not fits:
                casts.append(col.cast(pl.Int64))
        elif fits:
            casts.append(col.cast(pl.Int32))
    return df.with_columns(casts) if casts else df


_SPSS_NAME_BYTES = 64
_SAS_NAME_LIMITS = {5: 8, 8: 32}  # transport file version -> name length
# words a variable may not be called: SPSS compares them in any letter case
_SPSS_RESERVED = frozenset({"all", "and", "by", "eq", "ge", "gt", "le", "lt", "ne", "not", "or", "to", "with"})
_STATA_RESERVED = frozenset(
    {
        "_all", "_b", "byte", "_coef", "_cons", "double", "float", "if", "in", "int", "long",
        "_n", "_N", "_pi", "_pred", "_rc", "_skip", "strL", "using", "with",
    }
)  # fmt: skip
_STATA_STR_TYPE = re.compile(r"str[0-9]+")
_STATA_LABEL_LIMIT = 80  # characters of a variable label
# the largest magnitude a Stata double holds (larger ones code missing values)
_STATA_DOUBLE_MAX = 8.988465674311579e307


def _check_names(fmt: str, df: Any, *, limit: int, unit: str, reserved: Callable[[str], bool]) -> None:
    """Refuse empty column names, names longer than ``limit`` (characters, or UTF-8 bytes) and reserved ones."""

    def size(name: str) -> int:
        return len(name.encode("utf-8")) if unit == "bytes" else len(name)

    names = [str(n) for n in df.columns]
    blank = [n for n in names if not n.strip()]
    if blank:
        raise UnsupportedFormatError(
            f"{fmt} variables need a name; {len(blank)} column(s) have an empty or blank one "
            f"({', '.join(map(repr, blank))}). Rename these columns first."
        )
    too_long = [n for n in names if size(n) > limit]
    if too_long:
        shown = ", ".join(f"{n!r} ({size(n)} {unit})" for n in too_long)
        raise UnsupportedFormatError(
            f"{fmt} variable names are limited to {limit} {unit}; too long: {shown}. Rename these columns first."
        )
    taken = [n for n in names if reserved(n)]
    if taken:
        raise UnsupportedFormatError(
            f"{fmt} reserves these words, which cannot name a variable: {', '.join(map(repr, taken))}. "
            "Rename these columns first."
        )


def _check_stata_values(df: Any) -> None:
    """Refuse infinite values and numbers beyond a Stata double, naming the columns.

    Stata has no infinity, and its doubles end near 8.988e307 (the larger
    ones code missing values).
    """
    import polars as pl

    bad: dict[str, Any] = {}
    for name, dtype in df.schema.items():
        if dtype not in (pl.Float32, pl.Float64):
            continue
        col = df.get_column(name).rename("v").cast(pl.Float64)
        big = col.filter(col.abs() > _STATA_DOUBLE_MAX)
        if big.len():
            bad[name] = big[0]
    if bad:
        raise UnsupportedFormatError(
            "Stata files cannot hold infinite values or numbers beyond "
            f"\u00b1{_STATA_DOUBLE_MAX:.4g}; found in: {', '.join(f'{n!r} ({v})' for n, v in bad.items())}. "
            "Replace them (with null for a missing value) first."
        )


# the magnitudes a SAS transport file holds as written here (IBM hexadecimal
# floating point): from 16**-65 up to, not including, 2**249; smaller ones
# would be written as 0 and larger ones as the format's largest number, which
# reads back as infinity. Within this range every double is written exactly.
_SAS_MIN = 16.0**-65  # 5.3976e-79
_SAS_LIMIT = 2.0**249  # 9.0463e74


def _sas_values(df: Any) -> Any:
    """``df`` with NaN as missing; infinite values and numbers the format cannot hold refused, naming the columns.

    SAS has no NaN and no infinity: NaN is written as a missing value (as the
    SPSS and Stata writers do), infinity is refused. Numbers too large or too
    small (but not zero) for the IBM floating point of a transport file are
    refused too, instead of being written as another number.
    """
    import polars as pl

    bad: dict[str, Any] = {}
    nan_columns: list[str] = []
    for name, dtype in df.schema.items():
        if dtype not in (pl.Float32, pl.Float64):
            continue
        col = df.get_column(name).rename("v").cast(pl.Float64)
        size = col.abs()
        out = col.filter(col.is_not_nan() & ((size >= _SAS_LIMIT) | ((size < _SAS_MIN) & (size > 0))))
        if out.len():
            bad[name] = out[0]
        if col.is_nan().any():
            nan_columns.append(name)
    if bad:
        raise UnsupportedFormatError(
            "SAS transport files hold numbers of magnitude from "
            f"{_SAS_MIN:.4g} to just below {_SAS_LIMIT:.4g} (and 0), and no infinite values: smaller "
            "ones would be read back as 0 and larger ones as infinity; found in: "
            f"{', '.join(f'{n!r} ({v})' for n, v in bad.items())}. "
            "Replace them (with null for a missing value) or rescale these columns first."
        )
    if nan_columns:
        return df.with_columns(df.get_column(name).rename("v").fill_nan(None).rename(name) for name in nan_columns)
    return df


def _check_stata_labels(column_labels: Mapping[str, Any]) -> None:
    long = [(n, len(str(t))) for n, t in column_labels.items() if t is not None and len(str(t)) > _STATA_LABEL_LIMIT]
    if long:
        raise UnsupportedFormatError(
            f"Stata variable labels are limited to {_STATA_LABEL_LIMIT} characters; too long: "
            f"{', '.join(f'{n!r} ({k} characters)' for n, k in long)}. Shorten these labels first."
        )


def _is_number(code: Any) -> bool:
    return isinstance(code, (bool, int, float)) and not (isinstance(code, float) and code != code)


def _numeric_column(dtype: Any) -> bool:
    import polars as pl

    return dtype.is_numeric() or dtype == pl.Boolean


def _warn_dropped(fmt: str, what: str, dropped: Mapping[str, list[Any]]) -> None:
    if dropped:
        log.warning(
            "%s files hold value labels only for %s; not written for: %s",
            fmt,
            what,
            ", ".join(
                f"{name} (codes {', '.join(map(repr, codes))})" if codes else str(name)
                for name, codes in dropped.items()
            ),
        )


def _stata_value_labels(df: Any, value_labels: Mapping[str, Mapping[Any, str]] | None) -> dict[str, dict[Any, Any]]:
    """The value labels a Stata file can hold: integer codes on numeric columns.

    Stata attaches value labels to integer codes of numeric variables only.
    Labels of text columns, and the codes of a mapping that are not integral
    (text codes of a mixed scheme, 1.5), are left out with a warning in the
    log instead of failing the whole write; the other codes are written.
    """
    out: dict[str, dict[Any, Any]] = {}
    dropped: dict[str, list[Any]] = {}
    schema = df.schema
    for name, mapping in (value_labels or {}).items():
        if name not in schema or not mapping:
            continue
        if not _numeric_column(schema[name]):
            dropped[str(name)] = []
            continue
        kept: dict[Any, Any] = {}
        bad: list[Any] = []
        for code, text in mapping.items():
            value = int(code) if isinstance(code, bool) else code
            if isinstance(value, float) and value.is_integer():
                value = int(value)
            if isinstance(value, int) and abs(value) <= _STATA_CODE_LIMIT:
                kept[value] = text
            else:
                bad.append(code)
        if kept:
            out[name] = kept
        if bad:
            dropped[str(name)] = [] if not kept else bad
    _warn_dropped("Stata", "integer codes of numeric variables", dropped)
    return out


def _spss_value_labels(df: Any, variables: Mapping[str, Any]) -> dict[str, dict[Any, Any]]:
    """The value labels an SPSS file can hold: codes of the column's own kind.

    A numeric variable takes numeric codes only: the text codes of a mixed
    scheme (``{1: "Yes", "NA": "Not asked"}``) are left out with a warning in
    the log instead of failing the whole write. A null code is never written.
    """
    out: dict[str, dict[Any, Any]] = {}
    dropped: dict[str, list[Any]] = {}
    schema = df.schema
    for name, entry in variables.items():
        if name not in schema or not entry.get("values"):
            continue
        numeric = _numeric_column(schema[name])
        kept: dict[Any, Any] = {}
        bad: list[Any] = []
        for code, text in dict(entry["values"]).items():
            if code is None or (numeric and not _is_number(code)):
                bad.append(code)
            else:
                kept[int(code) if isinstance(code, bool) else code] = text
        if kept:
            out[name] = kept
        if bad:
            dropped[str(name)] = [] if not kept else bad
    _warn_dropped("SPSS", "codes of the variable's own type", dropped)
    return out


# ---------------------------------------------------------------------------
# Readers
# ---------------------------------------------------------------------------


def _source(held: LockedFile | None, path: str) -> str:
    """What a reader opens: the file held for the read where there is one, so that it reads the file checked and locked."""
    return held.source if held is not None else path


def _empty_text_as_null(out: tuple[Any, dict, dict], keep: bool) -> tuple[Any, dict, dict]:
    """The read ``out`` with the empty texts of its text columns as nulls, unless ``keep``.

    In Stata and SAS files the empty (or blank) text is the missing value of
    a text variable: a null written there comes back as "" and is read as
    null again.
    """
    import polars as pl

    data = out[0]
    texts = [name for name, dtype in data.schema.items() if dtype == pl.String]
    if keep or not texts:
        return out
    # the columns are taken by position: a name Polars could read as a pattern stays out of its expressions
    fixed = [
        pl.when(pl.nth(i) != "").then(pl.nth(i)).otherwise(None) for i, name in enumerate(data.columns) if name in texts
    ]
    return data.with_columns(fixed), out[1], out[2]


def read_sas(
    path: str, encoding: str | None = None, *, keep_empty_text: bool = False, **kwargs: Any
) -> tuple[Any, dict, dict]:
    """Read a SAS7BDAT file or a SAS transport file (``.xpt``).

    A blank text is SAS's missing text, and is read as null; ``keep_empty_text``
    keeps it as "".
    """
    prs = _pyreadstat()
    path = str(path)
    with _reading(path) as held:
        if _suffix(path) == ".xpt":
            out = _read_xpt(prs, path, _source(held, path), encoding=encoding, **kwargs)
        else:
            out = _read(prs.read_sas7bdat, path, _source(held, path), encoding=encoding, **kwargs)
    return _empty_text_as_null(out, keep_empty_text)


def read_spss(path: str, encoding: str | None = None, **kwargs: Any) -> tuple[Any, dict, dict]:
    """Read an SPSS file (``.sav`` or compressed ``.zsav``).

    Values a variable declares missing (also "" of a text variable, as the
    writer declares it for a text column that held nulls) are read as null;
    ``user_missing=True`` keeps them as values.
    """
    prs = _pyreadstat()
    path = str(path)
    with _reading(path) as held:
        return _read(prs.read_sav, path, _source(held, path), encoding=encoding, **kwargs)


def read_stata(path: str, *, keep_empty_text: bool = False, **kwargs: Any) -> tuple[Any, dict, dict]:
    """Read a Stata file (``.dta``).

    The empty text is Stata's missing text, and is read as null;
    ``keep_empty_text`` keeps it as "".
    """
    prs = _pyreadstat()
    path = str(path)
    with _reading(path) as held:
        out = _read(prs.read_dta, path, _source(held, path), **kwargs)
    return _empty_text_as_null(out, keep_empty_text)


# ---------------------------------------------------------------------------
# Writers
# ---------------------------------------------------------------------------


def write_sas(
    table: Any,
    path: str,
    metadata: Mapping[str, Any] | None = None,
    format: str | None = None,
    encoding: str | None = None,
    *,
    big_integers_as_text: bool = False,
    **kwargs: Any,
) -> None:
    """Write a SAS transport file (``.xpt``).

    SAS transport files hold variable labels but no value labels: value
    labels in ``metadata`` are left out, with a warning in the log. Numbers
    are doubles: an integer column holding values a double cannot hold
    exactly (beyond 2**53) is refused (:class:`UnsupportedFormatError`) unless
    ``big_integers_as_text`` asks to write such columns as text. The file
    stores numbers in IBM floating point: magnitudes from about 5.4e-79 up to
    about 9.05e74 (and 0) are written exactly; a column holding a value
    outside that range, or an infinite one, is refused, naming the column.
    NaN is written as a missing value.
    """
    path = str(path)
    _sas_format(path, format)
    _check_encoding(encoding)
    prs = _pyreadstat()
    df = _as_polars(table)
    _check_flat("SAS transport", df)
    _check_no_nul("SAS transport", df)
    version = kwargs.get("file_format_version", 8)
    _check_names(
        "SAS transport",
        df,
        limit=_SAS_NAME_LIMITS.get(version, 32),
        unit="characters",
        reserved=lambda n: False,  # noqa: ARG005 - no name is reserved
    )
    df = _exact_integers("SAS transport", df, big_integers_as_text)
    df = _sas_values(df)
    variables = _variables(metadata)
    column_labels = {n: e.get("label") for n, e in variables.items() if n in df.columns}
    dropped = [n for n, e in variables.items() if e.get("values")]
    if dropped:
        log.warning(
            "SAS transport files cannot hold value labels; not written for: %s",
            ", ".join(map(str, dropped)),
        )
    _atomic_write(
        path,
        lambda tmp: prs.write_xport(df, tmp, column_labels=column_labels, **kwargs),
        lambda tmp: _check_written(prs.read_xport, tmp, df),
    )


def _null_text_missing(df: Any, given: Mapping[str, Any] | None) -> dict[str, Any] | None:
    """The missing values to declare: ``given``, and "" for each text column that holds nulls.

    SPSS has no null text: a null is written as "", which the declaration
    makes the variable's missing value, so that it is read as null again.
    """
    import polars as pl

    out = {name: list(values) for name, values in (given or {}).items()}
    text = (pl.String, pl.Categorical, pl.Enum)
    for name, dtype in df.schema.items():
        if isinstance(dtype, text) or dtype in text:
            if df.get_column(name).null_count() and "" not in out.setdefault(name, []):
                out[name].append("")
    return out or None


def write_spss(
    table: Any,
    path: str,
    metadata: Mapping[str, Any] | None = None,
    encoding: str | None = None,
    *,
    big_integers_as_text: bool = False,
    null_text_as_missing: bool = True,
    **kwargs: Any,
) -> None:
    """Write an SPSS file; a path ending in ``.zsav`` gives a compressed file.

    Numbers are doubles: an integer column holding values a double cannot
    hold exactly (beyond 2**53) is refused (:class:`UnsupportedFormatError`)
    unless ``big_integers_as_text`` asks to write such columns as text.

    A null text is written as "", and "" is declared a missing value of each
    text variable that held nulls, so that the readers read it as null (an
    empty text of such a column too). With ``null_text_as_missing=False`` no
    such value is declared, and every "" is read back as "".
    """
    path = str(path)
    _check_encoding(encoding)
    prs = _pyreadstat()
    df = _as_polars(table)
    _check_flat("SPSS", df)
    _check_no_nul("SPSS", df)
    df, enums = _enum_codes(df)
    _check_names("SPSS", df, limit=_SPSS_NAME_BYTES, unit="bytes", reserved=lambda n: n.lower() in _SPSS_RESERVED)
    df = _exact_integers("SPSS", df, big_integers_as_text)
    variables = _variables(metadata)
    column_labels = {n: e.get("label") for n, e in variables.items() if n in df.columns}
    value_labels = {**_spss_value_labels(df, {k: v for k, v in variables.items() if k not in enums}), **enums}
    if enums:
        given = kwargs.get("note")
        notes = [given] if isinstance(given, str) else list(given or [])
        kwargs["note"] = notes + [_SPSS_ENUM_NOTE + name for name in enums]
        kwargs["variable_measure"] = {**dict.fromkeys(enums, "ordinal"), **(kwargs.get("variable_measure") or {})}
    if _suffix(path) == ".zsav":
        kwargs.setdefault("compress", True)
    if null_text_as_missing:
        kwargs["missing_ranges"] = _null_text_missing(df, kwargs.get("missing_ranges"))
    _atomic_write(
        path,
        lambda tmp: prs.write_sav(
            df,
            tmp,
            column_labels=column_labels,
            variable_value_labels=value_labels or None,
            **kwargs,
        ),
        lambda tmp: _check_written(prs.read_sav, tmp, df),
    )


def write_stata(
    table: Any,
    path: str,
    var_labels: Mapping[str, str] | None = None,
    value_labels: Mapping[str, Mapping[Any, str]] | None = None,
    version: int = 15,
    *,
    big_integers_as_text: bool = False,
    **kwargs: Any,
) -> None:
    """Write a Stata file (``.dta``) of the given format version.

    Integer columns whose values fit a Stata ``long`` are written as
    integers, wider ones as doubles: a column holding values a double cannot
    hold exactly (beyond 2**53) is refused (:class:`UnsupportedFormatError`)
    unless ``big_integers_as_text`` asks to write such columns as text.

    Stata value labels are keyed by integers: integral float codes (as SPSS
    files give them) are written as integers; labels that Stata cannot hold
    (text codes, non-integral codes, text columns) are left out with a warning.
    """
    path = str(path)
    prs = _pyreadstat()
    df = _as_polars(table)
    _check_flat("Stata", df)
    _check_no_nul("Stata", df)
    df, enums = _enum_codes(df)
    df = _exact_integers("Stata", df, big_integers_as_text)
    _check_names(
        "Stata",
        df,
        limit=_STATA_NAME_LIMIT,
        unit="characters",
        reserved=lambda n: n in _STATA_RESERVED or bool(_STATA_STR_TYPE.fullmatch(n)),
    )
    _check_stata_values(df)
    df = _stata_integers(df)
    column_labels = {n: t for n, t in (var_labels or {}).items() if n in df.columns}
    _check_stata_labels(column_labels)
    vlabels = {**_stata_value_labels(df, {k: v for k, v in (value_labels or {}).items() if k not in enums}), **enums}
    if enums:
        given = kwargs.get("variable_format") or {}
        kwargs["variable_format"] = {**given, **dict.fromkeys(enums, _STATA_ENUM_FORMAT)}
    _atomic_write(
        path,
        lambda tmp: prs.write_dta(
            df,
            tmp,
            column_labels=column_labels or None,
            variable_value_labels=vlabels or None,
            version=version,
            **kwargs,
        ),
        lambda tmp: _check_written(prs.read_dta, tmp, df),
    )
