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
folder) is refused with :class:`NotRegularFile` "{path} is not a regular
file; nothing was written", and one without any write permission bit with
:class:`ReadOnlyFile`, by every writer of the package (:func:`check_target`
is that test). A failure names the file the caller asked for, never the
temporary one. A full disk (or quota, or the process's file size limit) is
:class:`NotWritten` with one sentence: "{path} could not be written: the disk
is full; the old file is kept" ("...; nothing was written" when there was no
file yet); so is a folder that takes no new file ("...: its folder is on a
read-only file system; ...", "...: this user may not write in its folder; ...").

Files that another program writes by name (Gmsh's STEP, BREP and STL export)
go through :func:`write_by`: the program writes into a temporary file beside
the target, created empty and private beforehand, whose name ends in the
format's extension; a ``check`` of the caller reads back what was written
(another program may stop at a full disk without a word), and only a complete
file is renamed over the target, permission bits as above. :func:`copy_file`
is that for a copy of a file, checked by its size.

The solver library writes its own files (the VTK export) by the same rules and with
the same refusals; :func:`native_write` gives its full-disk failures the sentence
of :class:`NotWritten`.

A save that was killed leaves its temporary behind; the next successful save
of the same target removes that target's own temporaries: regular files of
this user, exactly named as the writers name them (``.name.<12 hex>.tmp``,
from :func:`write_by` with the extension after it), that have not changed for
:data:`STALE_SECONDS`. Younger ones may belong to a save still running and
stay; a folder, a link or another user's file of such a name is never touched.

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
import shutil
import stat
import time

__all__ = ["json_text", "write_text", "write_bytes", "write_with", "write_by", "copy_file",
           "native_write", "limit_met", "read_bytes", "open_regular", "check_target", "NotRegularFile",
           "NotWritten", "FileTooLarge", "STALE_SECONDS", "folder_full"]

#: Age after which a temporary file beside a target counts as left by a killed save.
STALE_SECONDS = 600


class NotRegularFile(OSError):
    """The path names a pipe, a device or a folder, not a file."""


class _Folder(NotRegularFile, IsADirectoryError):
    """A folder at the path: refused like a pipe, and still the system's error for a
    folder to the callers that catch that."""


class ReadOnlyFile(PermissionError):
    """The file to be replaced has no write permission for anyone: "{path} is
    read-only; nothing was written: save under another name, or make it writable
    first"."""

    def __init__(self, path):
        super().__init__(errno.EACCES, "the file is read-only", path)

    def __str__(self):
        return ("%s is read-only; nothing was written: save under another name, or make it "
                "writable first" % self.filename)


class FileTooLarge(OSError):
    """The file is larger than the reader accepts."""


class NotWritten(OSError):
    """The file could not be written whole (a full disk, a size limit, or a program
    that stopped writing); ``errno`` tells which where the system said, ``filename``
    is the file asked for, and the text is one sentence saying what stayed."""

    def __init__(self, error, reason, path, kept):
        super().__init__(error, reason, path)
        self.sentence = "%s could not be written: %s; %s" % (
            path, reason, "the old file is kept" if kept else "nothing was written")

    def __str__(self):
        return self.sentence


#: What the system's errors of a full disk mean, in the sentence of NotWritten.
_FULL = {errno.ENOSPC: "the disk is full",
         errno.EDQUOT: "the disk quota is used up",
         errno.EFBIG: "the file size limit of this process is reached"}


#: What the system's errors of a folder that takes no new file mean, in the same sentence.
_REFUSED = {errno.EROFS: "its folder is on a read-only file system",
            errno.EACCES: "this user may not write in its folder",
            errno.EPERM: "this user may not write in its folder"}

#: Every error that NotWritten words.
_WORDED = {**_FULL, **_REFUSED}


def _not_written(e, asked, target):
    """The NotWritten for the OSError ``e`` met while replacing ``target`` (asked for as
    ``asked``), or None when the system's error is none that it words."""
    if getattr(e, "errno", None) not in _WORDED:
        return None
    return NotWritten(e.errno, _WORDED[e.errno], asked, os.path.exists(target))


def folder_full(folder):
    """The errno of a full disk or quota that a new file in ``folder`` meets within its
    first 4 kB, or None (also when the folder takes no file for another reason): how a
    failure of another program that wrote there (Gmsh) is told from a full disk."""
    path = os.path.join(folder, _temporary_name("probe"))
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except OSError as e:
        return e.errno if e.errno in _FULL else None
    try:
        os.write(fd, b"\n" * 4096)
        os.fsync(fd)
    except OSError as e:
        return e.errno if e.errno in _FULL else None
    finally:
        os.close(fd)
        try:
            os.unlink(path)
        except OSError:
            pass
    return None


def _size_text(n):
    return "%d MB" % (n // 1_000_000) if n >= 1_000_000 else "%d bytes" % n


def open_regular(path, limit):
    """The regular file ``path`` (links followed) open for reading in binary, with the
    checks of :func:`read_bytes`: NotRegularFile for a pipe, a device or a folder (a
    pipe is opened without waiting for a writer), FileTooLarge beyond ``limit``. For
    readers that take a file in pieces; the caller closes it."""
    path = os.fspath(path)
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
    try:
        fd = os.open(path, flags)
    except IsADirectoryError:
        raise _Folder("%s is not a regular file" % path) from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            kind = _Folder if stat.S_ISDIR(st.st_mode) else NotRegularFile
            raise kind("%s is not a regular file" % path)
        if st.st_size > limit:
            raise FileTooLarge("%s is larger than %s" % (path, _size_text(limit)))
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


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
        raise _Folder("%s is not a regular file" % path) from None
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            kind = _Folder if stat.S_ISDIR(mode) else NotRegularFile
            raise kind("%s is not a regular file" % path)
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


def json_damage(err):
    """What is wrong with a text the JSON reader refused with ``err`` (a
    JSONDecodeError), as the end of a sentence about the file: "its text breaks
    off at line L column C" when nothing but blanks follows the place (a file cut
    short, or a string left open to the end), else "its text is damaged at line L
    column C"."""
    where = "line %d column %d" % (err.lineno, err.colno)
    if not err.doc[err.pos:].strip() or err.msg.startswith("Unterminated string"):
        return "its text breaks off at " + where
    return "its text is damaged at " + where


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


def check_target(path):
    """Raise NotRegularFile "{path} is not a regular file; nothing was written" when
    ``path`` exists (links followed) and is not a regular file, and ReadOnlyFile
    "{path} is read-only; nothing was written: ..." when it has no write
    permission bit; a writer calls it before it opens or creates anything."""
    _check(os.fspath(path), _target(os.fspath(path)))


def _check(asked, path):
    try:
        st = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return
    if not stat.S_ISREG(st.st_mode):
        kind = _Folder if stat.S_ISDIR(st.st_mode) else NotRegularFile
        raise kind("%s is not a regular file; nothing was written" % asked)
    if not st.st_mode & 0o222:
        # renaming over it would succeed in a writable folder, and lose what its owner kept
        raise ReadOnlyFile(asked)


def _umask():
    """The process's file-creation mask, read without changing it where the system
    tells it."""
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


#: The longest file name (in bytes) the file systems of this platform take.
_NAME_MAX = 255


def _temporary_base(base, ext):
    """``base`` cut at its end so that a temporary named from it, ending in ``ext``,
    stays within _NAME_MAX bytes (a long target name would otherwise make every save
    fail with "File name too long")."""
    room = _NAME_MAX - len(".." + "0" * 12 + ".tmp") - len(os.fsencode(ext))
    while len(os.fsencode(base)) > room:
        base = base[:-1]
    return base


def _temporary_name(base, ext=""):
    return "." + _temporary_base(base, ext) + "." + secrets.token_hex(6) + ".tmp" + ext


#: The extensions write_by gives its temporaries, after ".tmp".
_EXTENSION = re.compile(r"\.[0-9a-z]{1,8}\Z")


def _remove_stale(path, ext=None):
    """Remove the temporaries of ``path`` (a target's final file) that killed saves
    left: this user's regular files, named exactly as this module's and the solver's
    writers name them (".tmp", or ".tmp" and the target's own lower-case extension or
    ``ext`` from write_by), unchanged for STALE_SECONDS."""
    folder = os.path.dirname(os.path.abspath(path))
    ends = {"", os.path.splitext(path)[1].lower(), ext or ""}
    base = os.path.basename(path)
    pattern = re.compile("|".join(
        r"\." + re.escape(_temporary_base(base, e)) + r"\.[0-9a-f]{12}\.tmp" + re.escape(e)
        + r"\Z" for e in sorted(ends)))
    try:
        names = [n for n in os.listdir(folder) if pattern.match(n)]
    except OSError:
        return
    uid = os.geteuid() if hasattr(os, "geteuid") else None
    now = time.time()
    for name in names:
        full = os.path.join(folder, name)
        try:
            st = os.lstat(full)
            if not stat.S_ISREG(st.st_mode) or now - st.st_mtime < STALE_SECONDS \
                    or (uid is not None and st.st_uid != uid):
                continue
            os.unlink(full)
        except OSError:
            pass


def write_by(path, make, ext=None, check=None):
    """Replace the file ``path`` in one step by the file that ``make(tmp)`` writes at
    ``tmp``: a new, empty file beside the target that only this user may open, named
    to end in ``ext`` (default the target's extension in lower case, so that a program
    choosing the format from the extension understands it).

    ``check(tmp)``, when given, reads back what was written and returns None for a
    complete file or a short reason ("the file ends early"). A failed check, or a
    failure of ``make`` at a full disk, raises :class:`NotWritten` naming ``path``;
    any other failure of ``make`` passes unchanged (an OSError naming ``path``, not
    the temporary). In every failure the old file stays as it was and the temporary
    goes. The new file gets the permission bits of the file it replaces, or those the
    process umask gives a new file, whatever ``make`` did. Raises FileNotFoundError
    when ``make`` left no file, or an empty one, at ``tmp``."""
    asked = os.fspath(path)
    target = _target(asked)
    if ext is None:
        ext = os.path.splitext(target)[1].lower()
    if ext and not _EXTENSION.match(ext):
        raise ValueError("the extension %r is not a plain file extension" % ext)
    _check(asked, target)
    try:
        tmp = _create(target, ext, 0o600)
    except OSError as e:
        if e.errno is None:
            raise
        worded = _not_written(e, asked, target)
        if worded is not None:
            raise worded from None
        raise OSError(e.errno, e.strerror, asked) from None
    try:
        try:
            make(tmp)
        except Exception as e:
            full = _full(tmp)
            if full is not None:
                raise NotWritten(full, _FULL[full], asked, os.path.exists(target)) from e
            if isinstance(e, OSError) and e.errno is not None and tmp in (e.filename, e.filename2):
                names = [asked if n == tmp else n for n in (e.filename, e.filename2)]
                raise OSError(e.errno, e.strerror, names[0], None, names[1]) from None
            raise
        try:
            size = os.stat(tmp).st_size
        except FileNotFoundError:
            size = 0
        if size == 0:
            raise FileNotFoundError(errno.ENOENT, "nothing was written", asked)
        problem = check(tmp) if check is not None else None
        if problem:
            full = _full(tmp)
            raise NotWritten(full or errno.EIO, _FULL[full] if full else problem, asked,
                             os.path.exists(target))
        _settle_mode(tmp, target, 0o666)
        try:
            os.replace(tmp, target)
        except OSError as e:
            raise _not_written(e, asked, target) or OSError(e.errno, e.strerror, asked) from None
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    _remove_stale(target, ext)


def native_write(path, write):
    """Run ``write()``, a writer of the solver library that replaces ``path`` in one
    step by this module's rules, and raise its failure at a full disk (or quota, or
    the process's file size limit) or in a folder that takes no new file as
    :class:`NotWritten` naming ``path``; any other error passes unchanged. A read-only
    target is refused first, as every writer refuses it (:class:`ReadOnlyFile`), not as
    a folder that takes no file; the writer checks the rest itself."""
    try:
        st = os.stat(_target(os.fspath(path)))
    except OSError:
        st = None
    if st is not None and stat.S_ISREG(st.st_mode) and not st.st_mode & 0o222:
        raise ReadOnlyFile(os.fspath(path))
    try:
        write()
    except OSError as e:
        # the failed write kept what was there
        worded = _not_written(e, path, _target(path))
        if worded is None:
            raise
        raise worded from None


def limit_met(probe, path):
    """The :class:`NotWritten` naming ``path`` when one more byte written to ``probe``, a
    file that another program's failed write left (a scratch copy on the way to
    ``path``), meets a full disk, quota or file size limit; else None."""
    full = _full(probe)
    if full is None:
        return None
    return NotWritten(full, _FULL[full], os.fspath(path), os.path.exists(_target(os.fspath(path))))


def copy_file(source, path):
    """Replace the file ``path`` in one step by a copy of the file ``source``, with the
    rules of :func:`write_by`; a copy shorter than its source (a full disk) raises
    :class:`NotWritten` and keeps the old file."""
    source = os.fspath(source)
    want = os.stat(source).st_size

    def check(tmp):
        got = os.stat(tmp).st_size
        return None if got == want else "the copy holds %s of %s" % (_size_text(got),
                                                                    _size_text(want))

    write_by(path, lambda tmp: shutil.copyfile(source, tmp), check=check)


def copy_open(source, path, skip=0):
    """:func:`copy_file` from the file object ``source`` open for reading in binary (a file
    already checked where it was opened), read from its start, or from byte ``skip``."""
    want = os.fstat(source.fileno()).st_size - skip

    def copy(tmp):
        source.seek(skip)
        with open(tmp, "wb") as out:
            shutil.copyfileobj(source, out, 1 << 20)

    def check(tmp):
        got = os.stat(tmp).st_size
        return None if got == want else "the copy holds %s of %s" % (_size_text(got),
                                                                    _size_text(want))

    write_by(path, copy, check=check)


def _create(target, ext, mode):
    """A new empty file beside ``target``, created exclusively under a fresh name
    ``.name.<hex>.tmp`` followed by ``ext``; its path."""
    folder = os.path.dirname(os.path.abspath(target))
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) \
        | getattr(os, "O_BINARY", 0)
    for _attempt in range(100):
        tmp = os.path.join(folder, _temporary_name(os.path.basename(target), ext))
        try:
            os.close(os.open(tmp, flags, mode))
            return tmp
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "could not create a temporary file beside the file",
                          target)


def _full(tmp):
    """The errno of a full disk, quota or file size limit that writing one more byte to
    ``tmp`` meets, or None: what tells a full disk from other failures after another
    program wrote the file (the file goes afterwards, so the byte does no harm)."""
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_APPEND | getattr(os, "O_NOFOLLOW", 0))
    except OSError:
        return None
    try:
        os.write(fd, b"\n")
        os.fsync(fd)
    except OSError as e:
        return e.errno if e.errno in _FULL else None
    finally:
        os.close(fd)
    return None


def _settle_mode(tmp, target, new_mode):
    """Give ``tmp`` the permission bits of ``target``, or new_mode less the umask when
    there is no target yet."""
    try:
        mode = stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        mode = new_mode & ~_umask()
    os.chmod(tmp, mode)


def _replace(asked, fill, new_mode):
    path = _target(asked)
    try:
        _write(asked, path, fill, new_mode)
    except (NotRegularFile, NotWritten, ReadOnlyFile):
        raise
    except OSError as e:
        if e.errno is None:
            raise
        worded = _not_written(e, asked, path)
        if worded is not None:
            raise worded from None
        raise OSError(e.errno, e.strerror, asked) from None


def _write(asked, path, fill, new_mode):
    _check(asked, path)
    folder = os.path.dirname(os.path.abspath(path))
    base = os.path.basename(path)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    for _attempt in range(100):
        tmp = os.path.join(folder, _temporary_name(base))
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
    _remove_stale(path)
