"""Reading and writing user files: only regular files are read, within a size limit;
links are written through; failures name the file the caller asked for."""
import errno
import os
import time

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


@pytest.fixture
def umask_027():
    old = os.umask(0o027)
    yield
    os.umask(old)


def _mode(path):
    return os.stat(path).st_mode & 0o777


def test_new_files_take_the_umask_mode_and_existing_ones_keep_theirs(tmp_path, umask_027):
    new = tmp_path / "new.txt"
    _atomic.write_text(str(new), "x")
    by = tmp_path / "part.step"

    def private(tmp):
        # the maker makes its file anew and privately, as tempfile.mkstemp would
        os.unlink(tmp)
        fd = os.open(tmp, os.O_CREAT | os.O_WRONLY, 0o600)
        os.write(fd, b"x")
        os.close(fd)

    _atomic.write_by(str(by), private)
    assert _mode(new) == _mode(by) == 0o640
    os.chmod(by, 0o604)
    _atomic.write_by(str(by), lambda tmp: open(tmp, "w").write("x"))
    assert _mode(by) == 0o604 and sorted(os.listdir(tmp_path)) == ["new.txt", "part.step"]


def test_write_by_gives_the_maker_a_lower_case_extension_and_writes_through_links(tmp_path):
    real = tmp_path / "Part.STEP"
    real.write_text("old")
    link = tmp_path / "link.STEP"
    link.symlink_to(real)
    seen = []

    def make(tmp):
        seen.append(tmp)
        with open(tmp, "w") as f:
            f.write("new")

    _atomic.write_by(str(link), make)
    assert seen[0].endswith(".step") and os.path.dirname(seen[0]) == str(tmp_path)
    assert link.is_symlink() and real.read_text() == "new"
    assert sorted(os.listdir(tmp_path)) == ["Part.STEP", "link.STEP"]


def test_write_by_leaves_the_old_file_when_the_maker_fails(tmp_path):
    target = tmp_path / "a.stl"
    target.write_text("old")

    def fail(tmp):
        open(tmp, "w").close()
        raise OSError(errno.ENOSPC, "No space left on device")

    with pytest.raises(OSError):
        _atomic.write_by(str(target), fail)
    with pytest.raises(FileNotFoundError):
        _atomic.write_by(str(target), lambda tmp: None)
    assert target.read_text() == "old" and os.listdir(tmp_path) == ["a.stl"]


@pytest.mark.parametrize("write", [
    lambda p: _atomic.write_text(p, "x"),
    lambda p: _atomic.write_by(p, lambda tmp: open(tmp, "w").close()),
    _atomic.check_target,
])
def test_every_writer_refuses_a_pipe_or_a_link_to_a_device(tmp_path, fifo, write):
    link = tmp_path / "null.txt"
    link.symlink_to("/dev/null")
    for path in (fifo, str(link)):
        with pytest.raises(_atomic.NotRegularFile, match="is not a regular file; nothing was written"):
            write(path)
    assert sorted(os.listdir(tmp_path)) == ["null.txt", "pipe"]


@pytest.mark.parametrize("write", [
    lambda p: _atomic.write_text(p, "new"),
    lambda p: _atomic.write_bytes(p, b"new"),
    lambda p: _atomic.write_by(p, lambda tmp: open(tmp, "w").write("new")),
    _atomic.check_target,
])
def test_every_writer_keeps_a_read_only_file_and_says_so(tmp_path, write):
    # renaming over a file needs only a writable folder: the mode bits must stop it
    target = tmp_path / "plate.stl"
    target.write_text("old")
    target.chmod(0o444)
    link = tmp_path / "link.stl"
    link.symlink_to(target)
    for path in (target, link):
        with pytest.raises(_atomic.ReadOnlyFile) as e:
            write(str(path))
        assert str(e.value) == (f"{path} is read-only; nothing was written: save under another "
                                "name, or make it writable first")
        assert isinstance(e.value, PermissionError)
    assert target.read_text() == "old" and sorted(os.listdir(tmp_path)) == ["link.stl",
                                                                          "plate.stl"]


def test_a_save_removes_only_its_own_stale_temporary_files(tmp_path):
    old = time.time() - _atomic.STALE_SECONDS - 60
    stale_file = tmp_path / ".a.json.0123456789ab.tmp"
    stale_by = tmp_path / ".a.json.0123456789ac.tmp.json"   # left by write_by
    folder = tmp_path / ".a.json.ba9876543210.tmp"          # a user's folder so named
    young = tmp_path / ".a.json.aaaaaaaaaaaa.tmp"
    other = tmp_path / ".b.json.0123456789ab.tmp"
    odd = tmp_path / ".a.json.0123456789ab.tmp.keep"
    link = tmp_path / ".a.json.0123456789ad.tmp"
    stale_file.write_text("left by a killed save")
    stale_by.write_text("left by a killed export")
    folder.mkdir()
    (folder / "part.json").write_text("x")
    for p in (young, other, odd):
        p.write_text("x")
    link.symlink_to(odd)
    for p in (stale_file, stale_by, folder, other, odd):
        os.utime(p, (old, old))
    os.utime(link, (old, old), follow_symlinks=False)
    _atomic.write_text(str(tmp_path / "a.json"), "[]")
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["a.json", folder.name, young.name, other.name, odd.name, link.name])
    assert (folder / "part.json").read_text() == "x"


@pytest.mark.parametrize("stem", ["p" * 247, "é" * 123 + "p"])
@pytest.mark.parametrize("write", [
    lambda p: _atomic.write_text(p, "new"),
    lambda p: _atomic.write_by(p, lambda tmp: open(tmp, "w").write("new")),
])
def test_a_name_near_the_longest_the_system_takes_is_saved(tmp_path, stem, write):
    # the temporary beside it is longer than the name: it is cut to fit, never refused
    target = tmp_path / (stem + ".stl")
    assert len(os.fsencode(target.name)) <= 255
    target.write_text("old")
    write(str(target))
    assert target.read_text() == "new" and os.listdir(tmp_path) == [target.name]


def test_stale_temporaries_of_a_long_name_are_swept(tmp_path):
    target = tmp_path / ("p" * 247 + ".stl")
    stale = tmp_path / _atomic._temporary_name(target.name, ".stl")
    stale.write_text("left by a killed export")
    old = time.time() - _atomic.STALE_SECONDS - 60
    os.utime(stale, (old, old))
    assert len(os.fsencode(stale.name)) == 255
    _atomic.write_text(str(target), "new")
    assert os.listdir(tmp_path) == [target.name]
