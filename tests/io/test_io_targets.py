"""Writers write to what the target is: pipes, devices, sockets, hard links, the program's own output."""

from __future__ import annotations

import json
import logging
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import numpy as np
import polars as pl
import pytest

import orvan
import orvan_io
from orvan import Sample
from orvan.errors.io_errors import IoError

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX pipes, devices, sockets and links")

WRITERS = {
    "csv": (".csv", orvan.write_csv, orvan.read_csv),
    "parquet": (".parquet", orvan.write_parquet, orvan.read_parquet),
    "sas": (".xpt", orvan.write_sas, orvan.read_sas),
    "spss": (".sav", orvan.write_spss, orvan.read_spss),
    "stata": (".dta", orvan.write_stata, orvan.read_stata),
}
FRAME = pl.DataFrame({"a": [1.0, 2.0, 3.0], "b": ["x", "y", "z"]})


def _sample(n: int = 3) -> Sample:
    return Sample(pl.DataFrame({"a": [float(i) for i in range(n)], "b": ["x"] * n}))


def _read_bytes(data: bytes, fmt: str, folder) -> pl.DataFrame:
    """The frame held by the bytes of a ``fmt`` file."""
    ext, _, read = WRITERS[fmt]
    copy = folder / f"copy{ext}"
    copy.write_bytes(data)
    return read(copy)


def _reader(path, out: list[bytes]) -> threading.Thread:
    def run() -> None:
        with open(path, "rb") as fh:
            out.append(fh.read())

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


@pytest.mark.parametrize("fmt", list(WRITERS))
def test_named_pipe_gets_the_data_as_a_stream(tmp_path, fmt):
    pipe = tmp_path / f"pipe{WRITERS[fmt][0]}"
    os.mkfifo(pipe)
    got: list[bytes] = []
    thread = _reader(pipe, got)
    WRITERS[fmt][1](_sample(), pipe)
    thread.join(timeout=60)
    assert not thread.is_alive() and stat.S_ISFIFO(os.lstat(pipe).st_mode)
    assert _read_bytes(got[0], fmt, tmp_path)["a"].to_list() == [0.0, 1.0, 2.0]
    assert sorted(os.listdir(tmp_path)) == sorted([pipe.name, f"copy{WRITERS[fmt][0]}"])  # no temporary file


def test_unix_socket_gets_the_data(tmp_path):
    path = tmp_path / "out.csv"
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(path))
    server.listen(1)
    got: list[bytes] = []

    def serve() -> None:
        conn, _ = server.accept()
        with conn:
            chunks = []
            while chunk := conn.recv(65536):
                chunks.append(chunk)
            got.append(b"".join(chunks))

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        orvan.write_csv(FRAME, path)
        thread.join(timeout=60)
    finally:
        server.close()
    assert got == [b"a,b\n1.0,x\n2.0,y\n3.0,z\n"] and stat.S_ISSOCK(os.lstat(path).st_mode)


@pytest.mark.parametrize("fmt", list(WRITERS))
def test_hard_linked_file_is_written_in_place_and_its_names_stay_one_file(tmp_path, fmt):
    ext, write, read = WRITERS[fmt]
    first, second = tmp_path / f"first{ext}", tmp_path / f"second{ext}"
    write(_sample(3), first)
    os.link(first, second)
    inode = os.stat(first).st_ino
    write(_sample(500), second)
    assert os.stat(first).st_ino == os.stat(second).st_ino == inode and os.stat(first).st_nlink == 2
    assert read(first).height == read(second).height == 500
    write(_sample(2), first)  # shorter than what it holds: no tail of the old data stays
    assert read(second).height == 2
    assert sorted(os.listdir(tmp_path)) == [first.name, second.name]


def test_failed_write_leaves_a_hard_linked_file_as_it_was(tmp_path, monkeypatch):
    first, second = tmp_path / "first.parquet", tmp_path / "second.parquet"
    orvan.write_parquet(_sample(3), first)
    os.link(first, second)
    old = first.read_bytes()

    def half(self, file, **kwargs):
        with open(file, "wb") as fh:
            fh.write(b"PAR1 cut off")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(pl.DataFrame, "write_parquet", half)
    with pytest.raises(IoError):
        orvan.write_parquet(_sample(9), second)
    assert first.read_bytes() == second.read_bytes() == old and os.stat(first).st_nlink == 2
    assert sorted(os.listdir(tmp_path)) == [first.name, second.name]


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="device nodes need root")
def test_device_nodes_stay_devices(tmp_path):
    null = tmp_path / "null"  # the null device, made here so that nothing in /dev is at stake
    os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    for fmt, (_, write, _) in WRITERS.items():
        write(_sample(), null)
        assert stat.S_ISCHR(os.lstat(null).st_mode), fmt
    full = tmp_path / "full"  # every write fails with "no space left"
    os.mknod(full, stat.S_IFCHR | 0o666, os.makedev(1, 7))
    with pytest.raises(IoError) as info:
        orvan.write_csv(FRAME, full)
    assert "No space left" in info.value.detail and stat.S_ISCHR(os.lstat(full).st_mode)
    disk = tmp_path / "disk"  # a block device (a number no driver serves) is refused, not replaced
    os.mknod(disk, stat.S_IFBLK | 0o600, os.makedev(4000, 0))
    with pytest.raises(IoError) as info:
        orvan.write_csv(FRAME, disk)
    assert "block device" in info.value.detail and stat.S_ISBLK(os.lstat(disk).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["disk", "full", "null"]


_STDOUT_CHILD = r"""
import sys
import polars as pl
import orvan
print("before", flush=True)
print("buffered")
orvan.write_csv(pl.DataFrame({"a": [1, 2]}), sys.argv[1])
print("after")
"""


@pytest.mark.parametrize("target", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"])
@pytest.mark.parametrize("append", [False, True])
def test_stdout_redirected_to_a_log_keeps_its_lines(tmp_path, target, append):
    log = tmp_path / "run.log"
    log.write_text("earlier run\n")
    with open(log, "a" if append else "r+") as out:
        if not append:
            out.seek(0, os.SEEK_END)  # a shell's ">" opens at the start; here the file continues
        run = subprocess.run(
            [sys.executable, "-c", _STDOUT_CHILD, target], stdout=out, stderr=subprocess.PIPE, timeout=120
        )
    assert run.returncode == 0, run.stderr.decode()
    assert log.read_text() == "earlier run\nbefore\nbuffered\na\n1\n2\nafter\n"
    assert stat.S_ISREG(os.lstat(log).st_mode) and sorted(os.listdir(tmp_path)) == ["run.log"]


_KILLED_CHILD = r"""
import sys, time
import polars as pl
import orvan

def stall(self, file, **kwargs):
    with open(file, "w") as fh:
        fh.write("a\n1\n")
    print("writing", flush=True)
    time.sleep(600)

pl.DataFrame.write_csv = stall
orvan.write_csv(pl.DataFrame({"a": [1, 2]}), sys.argv[1])
"""


def test_temporary_file_of_a_killed_write_goes_with_the_next_write(tmp_path):
    target = tmp_path / "data.csv"
    orvan.write_csv(FRAME, target)
    child = subprocess.Popen([sys.executable, "-c", _KILLED_CHILD, str(target)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout is not None and child.stdout.readline() == "writing\n"
    finally:
        os.kill(child.pid, signal.SIGKILL)
        child.wait(timeout=60)
        if child.stdout is not None:
            child.stdout.close()
    assert sorted(os.listdir(tmp_path)) == [".data.csv.orvan.part", "data.csv"]
    assert orvan.read_csv(target).equals(FRAME)  # the killed write left the file as it was
    orvan.write_csv(_sample(4), target)
    assert os.listdir(tmp_path) == ["data.csv"] and orvan.read_csv(target).height == 4


def test_temporary_file_of_a_running_write_is_left_alone(tmp_path):
    import fcntl

    target = tmp_path / "data.csv"
    busy = tmp_path / ".data.csv.orvan.part"
    busy.write_text("partial")
    with open(busy) as held:  # a write of the same file that is still running holds its lock
        fcntl.flock(held, fcntl.LOCK_EX)
        orvan.write_csv(FRAME, target)
        orvan.write_csv(FRAME, target)
        assert sorted(os.listdir(tmp_path)) == [".data.csv.orvan.part", "data.csv"]
        assert busy.read_text() == "partial" and orvan.read_csv(target).equals(FRAME)
    orvan.write_csv(_sample(2), target)  # that write ended (or was killed): its file goes
    assert os.listdir(tmp_path) == ["data.csv"] and orvan.read_csv(target).height == 2


def test_concurrent_writes_of_one_file_each_complete_and_leave_nothing_behind(tmp_path):
    target = tmp_path / "data.csv"
    errors: list[BaseException] = []

    def run(k: int) -> None:
        try:
            for j in range(5):
                orvan.write_csv(_sample(10 + 100 * k + j), target)
        except BaseException as exc:  # noqa: BLE001 - collected for the assertion below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert errors == [] and os.listdir(tmp_path) == ["data.csv"]
    rows = orvan.read_csv(target).height
    assert (rows - 10) % 100 < 5  # one write's data, whole


# ---------------------------------------------------------------------------
# Hard-linked files: overwritten in place, never left cut by a full disk or a rival writer
# ---------------------------------------------------------------------------


def _frame(n: int, seed: int) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    return pl.DataFrame({"a": rng.random(n), "k": np.full(n, float(seed))})


def _linked(tmp_path, ext: str, frame: pl.DataFrame, write) -> tuple:
    first, second = tmp_path / f"first{ext}", tmp_path / f"second{ext}"
    write(Sample(frame), first)
    os.link(first, second)
    return first, second


# The child runs in a mount namespace of its own on a small tmpfs; for each
# format it writes an old file and links it, fills the disk so that the new
# file fits once but not twice, then writes the new data over the link.
# what both children start with: the writers, an old and a new frame
_CHILD_HEAD = r"""
import json, os, resource, sys
import numpy as np
import polars as pl
import orvan

writers = {"csv": (".csv", orvan.write_csv), "parquet": (".parquet", orvan.write_parquet),
           "sas": (".xpt", orvan.write_sas), "spss": (".sav", orvan.write_spss), "stata": (".dta", orvan.write_stata)}
rng = np.random.default_rng(3)
old = pl.DataFrame({"a": rng.random(1_000), "k": np.zeros(1_000)})
new = pl.DataFrame({"a": rng.random(60_000), "k": np.ones(60_000)})
out = {}
"""

_FULL_DISK_CHILD = (
    _CHILD_HEAD
    + r"""
folder, scratch = sys.argv[1], sys.argv[2]
for fmt, (ext, write) in writers.items():
    probe = os.path.join(scratch, "probe" + ext)
    write(orvan.Sample(new), probe)
    size = os.path.getsize(probe)
    target, link = os.path.join(folder, "data" + ext), os.path.join(folder, "link" + ext)
    write(orvan.Sample(old), target)
    os.link(target, link)
    before = open(target, "rb").read()
    st = os.statvfs(folder)
    free = st.f_bavail * st.f_frsize
    room = size + (size - len(before)) // 2  # the temporary file fits, the copy over the old one does not
    filler = os.path.join(folder, "filler")
    with open(filler, "wb") as fh:
        fh.write(bytes(max(free - room, 0)))
    try:
        write(orvan.Sample(new), link)
        error = None
    except Exception as exc:
        error = [type(exc).__name__, exc.title]
    after = open(target, "rb").read()
    out[fmt] = {"error": error, "old": after == before, "links": os.stat(target).st_nlink,
                "left": sorted(os.listdir(folder))}
    os.unlink(link)
    st = os.statvfs(folder)
    with open(filler, "ab") as fh:  # no room for the new file itself beside the target
        fh.write(bytes(max(st.f_bavail * st.f_frsize - size // 2, 0)))
    try:
        write(orvan.Sample(new), target)
        out[fmt]["new_file_error"] = None
    except Exception as exc:
        out[fmt]["new_file_error"] = [exc.title, "No space left on device: the disk of" in exc.detail]
    out[fmt]["new_file_old"] = open(target, "rb").read() == before
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
print(json.dumps(out))
"""
)


def _mount_tmpfs_probe() -> bool:
    if shutil.which("unshare") is None:
        return False
    run = subprocess.run(
        ["unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs /mnt || mount -t tmpfs -o size=1m tmpfs /tmp"],
        capture_output=True,
        timeout=60,
    )
    return run.returncode == 0


def test_full_disk_during_an_in_place_write_leaves_the_old_file_whole(tmp_path):
    if not _mount_tmpfs_probe():
        pytest.skip("a small file system cannot be mounted here")
    folder, scratch = tmp_path / "small", tmp_path / "scratch"
    folder.mkdir()
    scratch.mkdir()
    script = f'mount -t tmpfs -o size=8m tmpfs {folder} && exec {sys.executable} -c "$0" {folder} {scratch}'
    run = subprocess.run(
        ["unshare", "-rm", "sh", "-c", script, _FULL_DISK_CHILD], capture_output=True, text=True, timeout=600
    )
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout.strip().splitlines()[-1])
    expected = {
        "error": ["IoError", "Disk full"],
        "old": True,
        "links": 2,
        "new_file_error": ["Disk full", True],
        "new_file_old": True,
    }
    for fmt, (ext, _, _) in WRITERS.items():
        want = {**expected, "left": [f"data{ext}", "filler", f"link{ext}"]}
        assert got[fmt] == want, fmt


_SIZE_LIMIT_CHILD = (
    _CHILD_HEAD
    + r"""
folder = sys.argv[1]
for fmt, (ext, write) in writers.items():
    target, link = os.path.join(folder, "data" + ext), os.path.join(folder, "link" + ext)
    write(orvan.Sample(old), target)
    os.link(target, link)
    before = open(target, "rb").read()
    resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + 65536, resource.RLIM_INFINITY))
    try:
        write(orvan.Sample(new), link)
        error = None
    except Exception as exc:
        error = type(exc).__name__
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    out[fmt] = {"error": error, "old": open(target, "rb").read() == before, "left": len(os.listdir(folder))}
    os.unlink(target)
    os.unlink(link)
print(json.dumps(out))
"""
)


def test_file_size_limit_leaves_a_hard_linked_file_whole(tmp_path):
    run = subprocess.run(
        [sys.executable, "-c", _SIZE_LIMIT_CHILD, str(tmp_path)], capture_output=True, text=True, timeout=600
    )
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout.strip().splitlines()[-1])
    assert got == {fmt: {"error": "IoError", "old": True, "left": 2} for fmt in WRITERS}


class _Killed(BaseException):
    """Stands for the signal that ends a write between two of its system calls."""


_FILE_CHANGES = ("pwrite", "ftruncate", "posix_fallocate")


def _kill_at(step: int) -> dict:
    """From the ``step``-th call on, every call that changes a file's bytes or length dies, as a killed process would.

    Returns the real calls, to be put back.
    """
    real = {name: getattr(os, name) for name in _FILE_CHANGES}
    calls = [0]

    def dying(name):
        def call(*args):
            calls[0] += 1
            if calls[0] >= step:
                raise _Killed
            return real[name](*args)

        return call

    for name in _FILE_CHANGES:
        setattr(os, name, dying(name))
    return real


def _state(read, path, old: pl.DataFrame, new: pl.DataFrame) -> str:
    try:
        back = read(path)
    except Exception:  # noqa: BLE001 - any refusal of the reader is what a cut file must give
        return "unreadable"
    return "old" if back.equals(old) else "new" if back.equals(new) else "mixed"


@pytest.mark.parametrize("fmt", list(WRITERS))
@pytest.mark.parametrize("old_rows, new_rows", [(3_000, 1_000), (1_000, 3_000)], ids=["shrinks", "grows"])
def test_a_write_killed_over_a_hard_linked_file_leaves_a_file_that_fails_to_read(
    tmp_path, monkeypatch, fmt, old_rows, new_rows
):
    ext, write, read = WRITERS[fmt]
    # a first name longer than a fixed mark: the mark must run through the header
    old, new = (_frame(rows, seed).rename({"a": "household_income"}) for rows, seed in ((old_rows, 1), (new_rows, 2)))
    subject = (lambda f: f) if fmt in ("csv", "parquet") else Sample  # a frame's file starts with its own first name
    write(subject(old), tmp_path / f"old{ext}")
    write(subject(new), tmp_path / f"new{ext}")
    old_back, new_back = read(tmp_path / f"old{ext}"), read(tmp_path / f"new{ext}")  # names and all
    monkeypatch.setattr(orvan_io.files, "_COPY_CHUNK", 1024)  # a copy of many steps
    seen = []
    for step in range(1, 1000):
        folder = tmp_path / str(step)
        folder.mkdir()
        first, second = folder / f"first{ext}", folder / f"second{ext}"
        write(subject(old), first)
        os.link(first, second)
        real = _kill_at(step)
        try:
            write(subject(new), second)
            done = True
        except _Killed:
            done = False
        finally:
            for name, call in real.items():
                setattr(os, name, call)
        seen.append(_state(read, first, old_back, new_back))
        if done:
            break
    assert seen[-1] == "new" and "mixed" not in seen, seen
    assert seen.count("unreadable") > 10  # the copy itself ran in many steps, each leaving a file no reader takes


@pytest.mark.parametrize("fmt", list(WRITERS))
def test_full_disk_at_the_reservation_leaves_a_hard_linked_file_whole(tmp_path, monkeypatch, fmt):
    """The disk has room for the new file beside the target, none to let the target grow."""
    import errno

    ext, write, read = WRITERS[fmt]
    first, second = _linked(tmp_path, ext, _frame(300, 1), write)
    before = first.read_bytes()
    inode = os.stat(first).st_ino

    def refuse_growth(real, at_arg: int, size_of):
        def call(fd, *args):
            if os.fstat(fd).st_ino == inode and args[at_arg] + size_of(args) > len(before):
                raise OSError(errno.ENOSPC, "No space left on device")
            return real(fd, *args)

        return call

    monkeypatch.setattr(os, "posix_fallocate", refuse_growth(os.posix_fallocate, 0, lambda a: a[1]))
    monkeypatch.setattr(os, "pwrite", refuse_growth(os.pwrite, 1, lambda a: len(a[0])))
    with pytest.raises(IoError) as info:
        write(Sample(_frame(20_000, 2)), second)
    monkeypatch.undo()
    assert info.value.title == "Disk full" and "No space left on device" in info.value.detail
    assert first.read_bytes() == before and os.stat(first).st_nlink == 2
    assert sorted(os.listdir(tmp_path)) == [first.name, second.name]
    assert read(second).height == 300


@pytest.mark.parametrize("fmt", ["csv", "parquet", "stata"])
def test_threads_writing_one_linked_file_take_turns(tmp_path, fmt):
    ext, write, read = WRITERS[fmt]
    frames = [_frame(2_000 + 7_000 * k, k) for k in range(4)]
    first, second = _linked(tmp_path, ext, _frame(10, 99), write)
    errors: list[BaseException] = []
    mixed: list[int] = []

    def run(k: int) -> None:
        try:
            write(Sample(frames[k]), second if k % 2 else first)
        except BaseException as exc:  # noqa: BLE001 - collected for the assertion below
            errors.append(exc)

    for round_ in range(20):
        threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        try:
            back = read(first)
        except Exception:  # noqa: BLE001 - an unreadable file is a mixture too
            mixed.append(round_)
            continue
        if not any(back.select("a", "k").equals(f) for f in frames):
            mixed.append(round_)
    assert errors == [] and mixed == []
    assert os.stat(first).st_nlink == 2 and sorted(os.listdir(tmp_path)) == [first.name, second.name]


_WAITING_CHILD = r"""
import sys
import polars as pl
import orvan
orvan.write_csv(pl.DataFrame({"a": list(range(1000))}), sys.argv[1])
"""


def test_another_process_waits_while_a_writer_holds_the_linked_file(tmp_path):
    import fcntl

    first, second = _linked(tmp_path, ".csv", pl.DataFrame({"a": [1, 2]}), orvan.write_csv)
    old = first.read_bytes()
    with open(first, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # what a writer holds for its copy
        child = subprocess.Popen([sys.executable, "-c", _WAITING_CHILD, str(second)], stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not any(n.endswith(".part") for n in os.listdir(tmp_path)):
            time.sleep(0.05)
        time.sleep(1.0)  # the child's temporary file is written: it now waits for the lock
        assert child.poll() is None and first.read_bytes() == old
    _, err = child.communicate(timeout=120)
    assert child.returncode == 0, err.decode()
    assert orvan.read_csv(first)["a"].to_list() == list(range(1000))


def test_two_processes_writing_one_linked_file_leave_one_whole_write(tmp_path):
    child = r"""
import sys
import numpy as np
import polars as pl
import orvan
k = int(sys.argv[2])
frame = pl.DataFrame({"a": np.arange(20_000 + 30_000 * k, dtype=float), "k": [k] * (20_000 + 30_000 * k)})
for _ in range(15):
    orvan.write_parquet(frame, sys.argv[1])
"""
    first, second = _linked(tmp_path, ".parquet", pl.DataFrame({"a": [0.0], "k": [9]}), orvan.write_parquet)
    procs = [
        subprocess.Popen([sys.executable, "-c", child, str(p), str(k)], stderr=subprocess.PIPE)
        for k, p in enumerate((first, second))
    ]
    for p in procs:
        _, err = p.communicate(timeout=600)
        assert p.returncode == 0, err.decode()
    back = orvan.read_parquet(second)
    k = back["k"][0]
    assert back["a"].to_list() == [float(i) for i in range(20_000 + 30_000 * k)] and back["k"].n_unique() == 1


def test_the_first_in_place_write_warns_in_the_log(tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(orvan_io.files, "_in_place_warned", False)
    first, second = _linked(tmp_path, ".csv", pl.DataFrame({"a": [1]}), orvan.write_csv)
    with caplog.at_level(logging.WARNING, logger="orvan_io"):
        orvan.write_csv(pl.DataFrame({"a": [2]}), second)
        orvan.write_csv(pl.DataFrame({"a": [3]}), first)
    said = [r.getMessage() for r in caplog.records if r.name == "orvan_io" and "hard links" in r.getMessage()]
    assert len(said) == 1 and "killed" in said[0] and str(second) in said[0]
    assert orvan.read_csv(second)["a"].to_list() == [3]


# A reader and a writer of one hard-linked file, in two processes: the writer
# alternates a large and a small frame (the file grows and shrinks under the
# readers) and reads the file in a thread of its own. Neither role runs for a
# fixed time: the writer goes on until it has written a few times and a few
# seconds have passed, then leaves a mark that stops the reader process. So a
# loaded machine makes the run longer, never a failure; the bounds only stop a
# writer that never gets its turn.
_RACE = r"""
import json, os, sys, threading, time
import numpy as np
import polars as pl
import orvan

role, path, fmt, done = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
SIZES = (10, 200_000)
MIN_SECONDS, MIN_WRITES, LIMIT = 3.0, 4, 240.0
start = time.monotonic()
stop = threading.Event()

def finished():
    return stop.is_set() or os.path.exists(done) or time.monotonic() - start > LIMIT

def read_all(out):
    read = orvan.read_parquet if fmt == "parquet" else orvan.read_csv
    while not finished() or out["reads"] == 0:
        if time.monotonic() - start > LIMIT:
            break
        try:
            frame = read(path)
        except Exception as exc:
            out["errors"].append(f"{type(exc).__name__}: {exc}"[:300])
            continue
        out["reads"] += 1
        whole = frame.height in SIZES and frame["a"].to_list() == [float(i) for i in range(frame.height)]
        out["partial"] += not whole

out = {"reads": 0, "partial": 0, "errors": []}
if role == "w":
    write = orvan.write_parquet if fmt == "parquet" else orvan.write_csv
    frames = [pl.DataFrame({"a": np.arange(n, dtype=float)}) for n in SIZES]
    reader = threading.Thread(target=read_all, args=(out,))
    reader.start()
    writes = 0
    while writes < MIN_WRITES or time.monotonic() - start < MIN_SECONDS:
        if time.monotonic() - start > LIMIT:
            break
        write(frames[writes % 2], path)
        writes += 1
    stop.set()
    reader.join()
    open(done, "w").close()
    out["writes"] = writes
else:
    read_all(out)
print(json.dumps(out))
"""


@pytest.mark.parametrize("fmt", ["parquet", "csv"])
def test_readers_of_a_linked_file_rewritten_in_place_never_crash_nor_see_part_of_it(tmp_path, fmt):
    ext = f".{fmt}"
    write = orvan.write_parquet if fmt == "parquet" else orvan.write_csv
    first, second = _linked(tmp_path, ext, pl.DataFrame({"a": np.arange(10, dtype=float)}), write)
    done = tmp_path / "writer-done"
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", _RACE, role, str(path), fmt, str(done)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        for role, path in (("w", first), ("r", second))
    ]
    seen = []
    for p in procs:
        out, err = p.communicate(timeout=400)
        assert p.returncode == 0, err.decode()[-2000:]  # a SIGBUS gives -7, a panic an uncaught exception
        seen.append(json.loads(out))
    # What is promised: no crash, no error, no partial read, and progress on
    # both sides (the writer is not starved by readers in a loop).
    for got in seen:
        assert got["errors"] == [] and got["partial"] == 0 and got["reads"] >= 1, got
    assert seen[0]["writes"] >= 4, seen[0]


@pytest.mark.parametrize("fmt", ["csv", "parquet", "stata"])
def test_a_reader_waits_for_an_in_place_copy_and_refuses_a_file_changed_under_it(tmp_path, monkeypatch, fmt):
    import fcntl

    name, write, read = {
        "csv": ("x.csv", orvan.write_csv, orvan.read_csv),
        "parquet": ("x.parquet", orvan.write_parquet, orvan.read_parquet),
        "stata": ("x.dta", orvan.write_stata, orvan.read_stata),
    }[fmt]
    path = tmp_path / name
    write(_sample(3), path)
    got: list = []
    with open(path, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # what an in-place copy holds
        reader = threading.Thread(target=lambda: got.append(read(path).height))
        reader.start()
        reader.join(0.5)
        assert reader.is_alive() and got == []
    reader.join(60)
    assert got == [3]

    real = pl.read_parquet if fmt == "parquet" else pl.read_csv

    def rewritten_meanwhile(*args, **kwargs):
        out = real(*args, **kwargs)
        with open(path, "ab") as fh:  # another program, which takes no lock
            fh.write(b"\n")
        return out

    if fmt != "stata":
        monkeypatch.setattr(pl, f"read_{fmt}", rewritten_meanwhile)
        with pytest.raises(IoError, match="changed while it was read"):
            read(path)
