"""Writers write to what the target is: pipes, devices, sockets, hard links, the program's own output."""

from __future__ import annotations

import os
import signal
import socket
import stat
import subprocess
import sys
import threading

import polars as pl
import pytest

import orvan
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
