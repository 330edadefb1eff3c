"""Writing a file so that readers never see half of it.

Every file the package writes for the user (project files, settings, the
custom materials) goes through :func:`write_text`: the text is written to a
new temporary file beside the target, flushed to disk and renamed over the
target. A failure at any point leaves the earlier file as it was and removes
the temporary file. The temporary file is created exclusively under a fresh
random name, so two processes saving at once never share one, and an
existing file or link of that name is never written through. An existing
target keeps its permission bits; a new one gets ``new_mode`` (less the
process umask).

All these files are JSON; :func:`json_text` is what they write: a name that
the platform could not decode (a path with bytes that are not UTF-8) holds
lone surrogates, which UTF-8 cannot encode, so they are written as JSON
escapes and read back as the same text.
"""

import json
import os
import re
import secrets
import stat

__all__ = ["json_text", "write_text"]

_SURROGATE = re.compile("[\ud800-\udfff]")


def json_text(value, **options):
    """``json.dumps(value, ensure_ascii=False, **options)`` with every surrogate
    written as a ``\\uXXXX`` escape, so that the text always encodes as UTF-8."""
    text = json.dumps(value, ensure_ascii=False, **options)
    return _SURROGATE.sub(lambda m: "\\u%04x" % ord(m.group()), text)


def write_text(path, text, new_mode=0o666, newline=None):
    """Replace the file ``path`` by ``text`` (UTF-8) in one step."""
    path = os.fspath(path)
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
        raise FileExistsError("Could not create a temporary file beside " + path + ".")
    try:
        with open(fd, "w", encoding="utf-8", newline=newline) as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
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
