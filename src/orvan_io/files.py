"""Files no other program can break: the locks, whole-file reads and safe writes of every local file this system reads or writes.

- `reading(path)` holds a shared lock on a local file for the time of a
  read, gives it as a `LockedFile` (its bytes read whole through the locked
  descriptor, `LockedFile.read`), and refuses a file that another program
  changed during the read or is still writing;
- readers and a write in place take turns on one byte range of the file
  (`claim_turn`), so a writer waiting for the file holds off new reads;
- `atomic_write(path, write, check)` writes through a temporary file that
  reaches the target only when complete: replaced whole, or copied in place
  under an exclusive lock for a file with further hard links, or streamed to
  a pipe, a device or a socket;
- `room_errno(exc)` tells a full disk, a spent quota or a file-size limit
  behind a failed write.

The module imports nothing of the rest of the system: every package that
reads or writes files (the statistics files, CSV and Parquet, the example
datasets, the label catalogues) takes its file safety from here.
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
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

__all__ = [
    "LockedFile",
    "atomic_write",
    "claim_turn",
    "lock_for_reading",
    "read_whole",
    "reading",
    "room_errno",
]

# the package's logger: its records keep the name they have always had
log = logging.getLogger("orvan_io")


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
            claim_turn(fd, _fcntl.F_WRLCK)  # new reads wait; the claim ends with the descriptor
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


def claim_turn(fd: int, kind: int, *, wait: bool = True) -> bool:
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
        turn = claim_turn(fd, _fcntl.F_RDLCK, wait=False)
        try:
            _fcntl.flock(fd, _fcntl.LOCK_SH | _fcntl.LOCK_NB)
            return
        finally:
            if turn:
                claim_turn(fd, _fcntl.F_UNLCK)
    except BlockingIOError:
        pass
    with _noted_wait(path):
        turn = claim_turn(fd, _fcntl.F_RDLCK)
        try:
            _fcntl.flock(fd, _fcntl.LOCK_SH)
        finally:
            if turn:
                claim_turn(fd, _fcntl.F_UNLCK)


def lock_for_reading(path: Any) -> int | None:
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


def read_whole(fd: int, size: int) -> bytes:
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
        data = read_whole(self.fd, self.before.st_size)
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
def reading(path: Any) -> Iterator[LockedFile | None]:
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
    fd = lock_for_reading(path)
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


def room_errno(exc: BaseException) -> int | None:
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
    code = room_errno(exc)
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


def atomic_write(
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
