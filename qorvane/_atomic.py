"""Writing a file so that readers never see half of it.

Every file the package writes for the user (project files, settings, the
custom materials, the drawings) goes through :func:`write_text`,
:func:`write_bytes` or :func:`write_with`: the content is written to a
new temporary file beside the target, flushed to disk and renamed over the
target. A failure at any point leaves the earlier file as it was and removes
the temporary file. The temporary file is created exclusively under a fresh
random name, so two processes saving at once never share one, and an
existing file or link of that name is never written through. An existing
target keeps its permission bits; a new one gets ``new_mode`` (less the
process umask).

A save target that is a symbolic link is written through: the file the link
points to is replaced and the link stays, so it keeps pointing at the saved
text. A target that exists but is not a regular file (a pipe, a device, a
folder) is refused. A failure names the file the caller asked for, never the
temporary one.

:func:`read_bytes` is how those files are read back: only a regular file
(after links) is opened, without blocking on a pipe, and never more than a
size limit, so that a pipe or a device at the path can neither hang the
program nor fill its memory.

All these files are JSON; :func:`json_text` is what they write: a name that
the platform could not decode (a path with bytes that are not UTF-8) holds
lone surrogates, which UTF-8 cannot encode, so they are written as JSON
escapes and read back as the same text.
"""

import errno
import json
import os
import re
import secrets
import stat

__all__ = ["json_text", "write_text", "write_bytes", "write_with", "read_bytes", "NotRegularFile",
           "FileTooLarge"]


class NotRegularFile(OSError):
    """The path names a pipe, a device or a folder, not a file."""


class FileTooLarge(OSError):
    """The file is larger than the reader accepts."""


def _size_text(n):
    return "%d MB" % (n // 1_000_000) if n >= 1_000_000 else "%d bytes" % n


def read_bytes(path, limit):
    """The bytes of the regular file ``path`` (links followed), at most ``limit``.

    Raises FileNotFoundError and the other errors of opening the file,
    NotRegularFile "{path} is not a regular file" for a pipe, a device or a
    folder (a pipe is opened without waiting for a writer) and FileTooLarge
    "{path} is larger than {limit}" beyond the limit."""
    path = os.fspath(path)
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
    try:
        fd = os.open(path, flags)
    except IsADirectoryError:
        raise NotRegularFile("%s is not a regular file" % path) from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise NotRegularFile("%s is not a regular file" % path)
        chunks, size = [], 0
        while True:
            chunk = os.read(fd, min(1 << 20, limit + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
            if size > limit:
                raise FileTooLarge("%s is larger than %s" % (path, _size_text(limit)))
        return b"".join(chunks)
    finally:
        os.close(fd)


def _target(path):
    """The file that saving ``path`` replaces: a link's final target."""
    if os.path.islink(path):
        return os.path.realpath(path)
    return path

_SURROGATE = re.compile("[\ud800-\udfff]")


def json_text(value, **options):
    """``json.dumps(value, ensure_ascii=False, **options)`` with every surrogate
    written as a ``\\uXXXX`` escape, so that the text always encodes as UTF-8."""
    text = json.dumps(value, ensure_ascii=False, **options)
    return _SURROGATE.sub(lambda m: "\\u%04x" % ord(m.group()), text)


def write_text(path, text, new_mode=0o666, newline=None):
    """Replace the file ``path`` (a link: the file it points to) by ``text``
    (UTF-8) in one step."""

    def fill(fd):
        with open(fd, "w", encoding="utf-8", newline=newline) as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())

    _replace(os.fspath(path), fill, new_mode)


def write_with(path, write, new_mode=0o666):
    """Replace the file ``path`` in one step by what ``write(f)`` writes to
    ``f``, a binary file open for writing (an image writer, for example).
    An error of ``write`` leaves the earlier file as it was."""

    def fill(fd):
        with open(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())

    _replace(os.fspath(path), fill, new_mode)


def write_bytes(path, data, new_mode=0o666):
    """Replace the file ``path`` (a link: the file it points to) by the bytes ``data``
    in one step."""
    data = bytes(data)
    write_with(path, lambda f: f.write(data), new_mode)


def _replace(asked, fill, new_mode):
    try:
        _write(asked, _target(asked), fill, new_mode)
    except NotRegularFile:
        raise
    except OSError as e:
        if e.errno is None:
            raise
        raise OSError(e.errno, e.strerror, asked) from None


def _write(asked, path, fill, new_mode):
    try:
        st = os.stat(path)
    except FileNotFoundError:
        st = None
    if st is not None and not stat.S_ISREG(st.st_mode):
        raise NotRegularFile("%s is not a regular file; nothing was written" % asked)
    folder = os.path.dirname(os.path.abspath(path))
    base = os.path.basename(path)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    for _attempt in range(100):
        tmp = os.path.join(folder, "." + base + "." + secrets.token_hex(6) + ".tmp")
        try:
            fd = os.open(tmp, flags, new_mode)
            break
        except FileExistsError:
            continue
    else:
        raise FileExistsError(errno.EEXIST, "could not create a temporary file beside the file", path)
    try:
        fill(fd)
        try:
            os.chmod(tmp, stat.S_IMODE(os.stat(path).st_mode))
        except FileNotFoundError:
            pass
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
