"""User settings of the window program: one JSON object in settings.json.

The file lives in the user data folder (:func:`home`): ``QORVANE_HOME`` when
set and not empty, used as given, else ``~/.qorvane``. :func:`load` merges the
file over a deep copy of :data:`DEFAULTS`; a value whose type differs from its
default's (apart from the number family: integers, floats and booleans) is
ignored, so a hand-edited file can neither change the type of a known setting
nor remove one; so is a known setting's NaN or Infinity (which the JSON reader
takes, and no code using a setting can). Of "recent" the first eight
texts are kept, as :func:`add_recent` keeps them. The interface size, the panel
widths and the view's counts of arrows and particles and its dot size are held
to the bounds the window can show (:data:`_RANGES`, :data:`VIEW_RANGES`). Keys
that only the file holds are kept, after the defaults'.

:func:`save` writes the whole record to a temporary file beside settings.json
and renames it over the settings file, so the file is only ever replaced by a
complete record. The temporary name is unique to each call (not a fixed
``settings.json.tmp``), so two processes saving at the same moment cannot
write into the same temporary file; the file then holds the record of the
process that renamed last. File-system errors while saving never raise and
leave settings.json as it was; :func:`save` returns the sentence saying why
the file was not written (a full disk among them), for the window's status
line.

A UTF-8 byte-order mark before the record (Notepad's) is read past. A settings
file that exists but cannot be used (not UTF-8, not JSON, nested
too deep to read, not an object) is copied aside as ``settings.json.bad``
(``.bad.1``, ``.bad.2``, ... when a different copy is already there) before
the defaults are returned, so the next save cannot silently destroy the
user's file. Only a regular file of at most 16 MB is read (links followed):
a pipe or a device at the path reads as no file instead of hanging start-up.
A settings file that cannot be read at all (no permission, not a regular
file, too large) is moved aside under the same ``.bad`` names by the next
save before it writes, or, when it cannot be moved, the save writes nothing.
A link at the path is written through: its target receives the settings.

Several windows (or a second start) share one settings file: a record that
:func:`load` gave is saved as the changes made to it since it was loaded or
last saved, over the file as it is at the save. What another window saved
meanwhile and this one did not change is kept, and its recent files stay in
the list after this window's own. A record that :func:`load` did not give is
written whole. The live record belongs to the main window; the module keeps,
for the last records it gave, a copy of each as last loaded or saved.
"""

import copy
import json
import math
import os
from collections import OrderedDict

from qorvane import _atomic

__all__ = ["DEFAULTS", "home", "path", "load", "save", "replace", "add_recent"]

#: The default ``SettingsRecord``; never changed (``load`` deep-copies it).
DEFAULTS = {
    "version": 1,
    "language": "en",
    "theme": "dark",
    "accent": "amber",
    "ui_scale": 1.0,
    "units": {"preset": "si", "custom": {}},
    "view": {
        "background": "theme",
        "cmap": "auto",
        "reverse": False,
        "bands": 0,
        "range": "auto",
        "vmin": "",
        "vmax": "",
        "style": "contours",
        "vectors": "auto",
        "arrow_density": 600,
        "arrow_colour": "magnitude",
        "dot_size": 12,
        "particles": 400,
        "overlay": True,
        "navigation": "qorvane",
        "orbit": "turntable",
        "projection": "ortho",
        "axes3d": False,
        "sketches": False,
        "renderer": "auto",
        "animate": True,
    },
    "sketch_snap": True,
    "splash": True,
    "start_window": True,
    "new_dim": 3,
    "new_category": "mechanical",
    "tips": True,
    "recent": [],
    "geometry": "",
    "last_dir": "",
    "side_panel": True,
    "side_width": 250,
    "inspector": True,
    "inspector_width": 380,
    "bottom_panel": False,
}

# Bounds of the sizes no dialog writes unchecked: a size far out (a side panel
# 1e9 pixels wide) stopped the window at start or took all its memory.
_RANGES = {"ui_scale": (0.5, 3.0), "side_width": (100, 800), "inspector_width": (100, 800)}

#: Bounds of the view's counts and dot size, the Preferences dialog's too: a particle
#: count far out (1e9) took all the memory when the particles were seeded.
VIEW_RANGES = {"arrow_density": (20, 5000), "dot_size": (1, 200), "particles": (20, 5000)}

# Keys whose value may take any type (their defaults are empty texts, the
# Results panel stores numbers there).
_ANY_TYPE = ("vmin", "vmax")

#: Most recent project files the record keeps (:func:`add_recent`'s default).
_RECENT_KEEP = 8

_ASIDE_SUFFIX = ".bad"
_ASIDE_LIMIT = 100
_SIZE_LIMIT = 16_000_000


def home():
    """The user data folder: ``QORVANE_HOME`` when set and not empty, used
    unchanged, else the folder ".qorvane" in the user's home folder."""
    value = os.environ.get("QORVANE_HOME")
    if value:
        return value
    return os.path.join(os.path.expanduser("~"), ".qorvane")


def path():
    """Path of settings.json in the user data folder."""
    return os.path.join(home(), "settings.json")


def _is_number(x):
    return isinstance(x, (int, float))


def _merge(dst, src):
    """Merge ``src`` into ``dst`` in place, holding known keys to their types;
    return ``dst``."""
    for k, v in src.items():
        if k not in dst:
            dst[k] = v
            continue
        d = dst[k]
        if isinstance(v, float) and not math.isfinite(v):
            continue
        if isinstance(d, dict) and isinstance(v, dict):
            _merge(d, v)
        elif type(d) is type(v) or (_is_number(d) and _is_number(v)):
            dst[k] = v
        elif k in _ANY_TYPE:
            dst[k] = v
    return dst


def _keep_aside(file, raw):
    """Copy the unusable settings bytes ``raw`` beside ``file`` unless an
    identical copy is already there. Failures are ignored: keeping a copy is a
    courtesy, and loading must go on with the defaults."""
    for i in range(_ASIDE_LIMIT):
        aside = file + _ASIDE_SUFFIX + ("" if i == 0 else ".%d" % i)
        try:
            with open(aside, "xb") as fh:
                fh.write(raw)
            return aside
        except FileExistsError:
            try:
                # a pipe or a device of that name is not read: it could wait for ever
                if _atomic.read_bytes(aside, len(raw)) == raw:
                    return aside
            except OSError:
                pass
        except OSError:
            return None
    return None


def _move_aside(file):
    """Rename the unreadable ``file`` (or the link at its name) to a free
    ``.bad`` name; return whether it was moved."""
    for i in range(_ASIDE_LIMIT):
        aside = file + _ASIDE_SUFFIX + ("" if i == 0 else ".%d" % i)
        if os.path.lexists(aside):
            continue
        try:
            os.rename(file, aside)
            return True
        except OSError:
            return False
    return False


def _unreadable(file):
    """True when something is at ``file`` that :func:`load` cannot read."""
    try:
        _atomic.read_bytes(file, _SIZE_LIMIT)
    except FileNotFoundError:
        return False
    except OSError:
        return os.path.lexists(file)
    return False


#: id(record) -> (record, its copy as last loaded or saved), for the records
#: :func:`load` gave last (:func:`save` writes what changed since).
_KNOWN = OrderedDict()
_KNOWN_BOUND = 32


def load():
    """A new record: the settings file merged over a deep copy of the
    defaults. A missing, unreadable or unusable file gives the defaults."""
    record = _read()
    _KNOWN[id(record)] = (record, copy.deepcopy(record))
    while len(_KNOWN) > _KNOWN_BOUND:
        _KNOWN.popitem(last=False)
    return record


def replace(old, new):
    """Let the record ``new`` take the place of ``old`` (a window's settings made anew
    by its preferences): ``new`` is saved as the changes made since ``old`` was
    loaded or last saved, as ``old`` would have been."""
    known = _KNOWN.pop(id(old), None)
    if known is not None and known[0] is old:
        _KNOWN[id(new)] = (new, known[1])


def _three_way(new, base, disk):
    """The value to write where this record holds ``new``, held ``base`` when
    last loaded or saved, and the file holds ``disk`` now: the file's value
    where this record changed nothing, else this record's (object members one
    by one, members only the file holds kept)."""
    if new == base:
        return disk
    if isinstance(new, dict) and isinstance(base, dict) and isinstance(disk, dict):
        out = {}
        for k, v in new.items():
            out[k] = _three_way(v, base[k], disk[k]) if k in base and k in disk else v
        for k, v in disk.items():
            if k not in out and k not in base:
                out[k] = v
        return out
    return new


def _recent_merged(new, base, disk):
    """This record's recent files, then those the file holds that this record
    neither lists nor removed since it was loaded or saved."""
    if new == base:
        return list(disk)
    removed = set(base) - set(new)
    return (list(new) + [p for p in disk if p not in new and p not in removed])[:_RECENT_KEEP]


def _to_write(s):
    """The record to write for ``s``: see the module documentation."""
    known = _KNOWN.get(id(s))
    if known is None or known[0] is not s:
        return s
    disk = _read(usable_only=True)
    if disk is None:
        return s
    base = known[1]
    out = _three_way(s, base, disk)
    if isinstance(s.get("recent"), list) and isinstance(base.get("recent"), list):
        out["recent"] = _recent_merged(s["recent"], base["recent"], disk["recent"])
    return out


def _read(usable_only=False):
    """The settings file merged over a deep copy of the defaults (see :func:`load`);
    with ``usable_only`` None instead of the defaults where the file cannot be read
    or used (and nothing is copied aside)."""
    record = copy.deepcopy(DEFAULTS)
    file = path()
    try:
        raw = _atomic.read_bytes(file, _SIZE_LIMIT)
    except OSError:
        return None if usable_only else record
    try:
        # a byte-order mark, as editors on Windows write one, is no part of the record
        data = json.loads(raw.decode("utf-8-sig"))
    except (ValueError, RecursionError):  # bad UTF-8, bad JSON, nesting too deep
        data = None
    if not isinstance(data, dict):
        if usable_only:
            return None
        _keep_aside(file, raw)
        return record
    _merge(record, data)
    for key, (lo, hi) in _RANGES.items():
        record[key] = min(max(record[key], lo), hi)
    view = record["view"]
    for key, (lo, hi) in VIEW_RANGES.items():
        view[key] = min(max(view[key], lo), hi)
    # a hand-edited list of a million paths made every look at the recent-files menu
    # build a million entries
    record["recent"] = [p for p in record["recent"] if isinstance(p, str)][:_RECENT_KEEP]
    return record


def save(s):
    """Write the record ``s`` to settings.json through a temporary file and a
    rename; None when it was written. A file-system error never raises: the
    result is then the sentence saying why nothing was written ("...
    could not be written: the disk is full; the old file is kept"), and
    settings.json stays as it was. A settings file that cannot be read is
    moved aside first (see the module documentation); when that fails,
    nothing is written."""
    # Encode first: a record that is not JSON-able fails before any file is
    # touched.
    _atomic.json_text(s, indent=2)
    out = _to_write(s)
    text = _atomic.json_text(out, indent=2)
    file = path()
    try:
        os.makedirs(home(), exist_ok=True)
        if _unreadable(file) and not _move_aside(file):
            return "%s cannot be read and could not be moved aside; nothing was written" % file
        _atomic.write_text(file, text, new_mode=0o600, newline=os.linesep)
    except _atomic.NotWritten as e:
        return str(e)
    except OSError as e:
        return "%s could not be written: %s" % (file, e.strerror or e)
    known = _KNOWN.get(id(s))
    if known is not None and known[0] is s:
        if out is not s and isinstance(out.get("recent"), list):
            # the other windows' recent files show in this one's list too
            s["recent"] = list(out["recent"])
        _KNOWN[id(s)] = (s, copy.deepcopy(s))
    return None


def add_recent(s, file, keep=_RECENT_KEEP):
    """Put ``file`` (made absolute and normalised) first in ``s["recent"]``,
    drop every other entry naming the same file, keep at most ``keep`` paths.
    Does not save."""
    file = os.path.abspath(file)
    kept = [entry for entry in s.get("recent", [])
            if isinstance(entry, str) and os.path.abspath(entry) != file]
    s["recent"] = [file] + kept[:max(1, keep) - 1]
