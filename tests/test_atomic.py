"""Reading and writing user files: only regular files are read, within a size limit;
links are written through; failures name the file the caller asked for."""
import errno
import os

import pytest

from qorvane import _atomic


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "pipe"
    os.mkfifo(path)
    return str(path)


def test_read_bytes_reads_a_regular_file_and_follows_links(tmp_path):
    target = tmp_path / "a.json"
    target.write_bytes(b"[1]")
    link = tmp_path / "link.json"
    link.symlink_to(target)
    assert _atomic.read_bytes(str(link), 3) == b"[1]"


@pytest.mark.parametrize("kind", ["fifo", "device", "link to a device", "folder"])
def test_read_bytes_refuses_what_is_not_a_regular_file(tmp_path, fifo, kind):
    path = {"fifo": fifo, "device": "/dev/zero", "folder": str(tmp_path)}.get(kind)
    if kind == "link to a device":
        path = str(tmp_path / "zero")
        os.symlink("/dev/zero", path)
    with pytest.raises(_atomic.NotRegularFile, match="is not a regular file"):
        _atomic.read_bytes(path, 1000)  # a pipe without a writer must not block


def test_read_bytes_refuses_a_file_beyond_the_limit(tmp_path):
    f = tmp_path / "big"
    f.write_bytes(b"x" * 2_000_001)
    with pytest.raises(_atomic.FileTooLarge, match="big is larger than 2 MB"):
        _atomic.read_bytes(str(f), 2_000_000)


def test_a_link_is_written_through(tmp_path):
    target = tmp_path / "real.json"
    target.write_text("old")
    link = tmp_path / "link.json"
    link.symlink_to(target)
    _atomic.write_text(str(link), "new")
    assert link.is_symlink() and target.read_text() == "new"
    assert sorted(os.listdir(tmp_path)) == ["link.json", "real.json"]


def test_a_pipe_at_the_target_is_refused(fifo):
    with pytest.raises(_atomic.NotRegularFile, match="pipe is not a regular file; nothing was written"):
        _atomic.write_text(fifo, "x")


def test_a_failed_write_names_the_file_asked_for(tmp_path, monkeypatch):
    def full(*args):
        raise OSError(errno.ENOSPC, "No space left on device", args[0])

    monkeypatch.setattr(os, "replace", full)
    path = str(tmp_path / "p.qorvane")
    with pytest.raises(OSError) as err:
        _atomic.write_text(path, "x")
    assert err.value.filename == path and err.value.errno == errno.ENOSPC
    assert ".tmp" not in str(err.value)
    assert os.listdir(tmp_path) == []
