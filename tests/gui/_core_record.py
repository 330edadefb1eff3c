"""What a solver process hands to the solver library, recorded for a test to read.

``worker`` stands in for the window's solver entry (``_runs._solver_entry``): in the
spawned process it wraps the problem classes of ``qorvane._core`` so that each
construction and each method call is written, as one JSON line, to the file that the
environment variable ``QORVANE_CORE_RECORD`` names, and then runs the window's own
``runner.worker``. The wrapped classes pass every argument on unchanged and give back
what the library returns; nothing between the project and the library is replaced.

A line is ``{"cls": "Elasticity", "call": "__init__" or a method, "args": [...],
"kw": {...}}``. Numbers, texts, lists and dicts are written as they are; a function
(a traction that varies over a face) as the value it gives at the origin under the key
"fn"; a library mesh as "<Mesh>"; byte arrays and other objects by their type name.
"""

import json
import os

CLASSES = ("Elasticity", "Conduction", "Flow", "CompressibleFlow", "TwoPhaseFlow",
           "Structure")
ENV = "QORVANE_CORE_RECORD"


def _plain(v, depth=0):
    if isinstance(v, bool) or v is None or isinstance(v, (int, float, str)):
        return v
    if depth > 4:
        return "<%s>" % type(v).__name__
    if isinstance(v, dict):
        return {str(k): _plain(x, depth + 1) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        if len(v) > 64:
            return "<%d items>" % len(v)
        return [_plain(x, depth + 1) for x in v]
    if callable(v) and not isinstance(v, type):
        try:
            return {"fn": _plain(v(0.0, 0.0, 0.0), depth + 1)}
        except Exception as e:  # the library calls it with its own points
            return {"fn": "<%s>" % type(e).__name__}
    tolist = getattr(v, "tolist", None)
    if tolist is not None and getattr(v, "size", 65) <= 64:
        return _plain(tolist(), depth + 1)
    return "<%s>" % type(v).__name__


def _write(path, line):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(line) + "\n")


def _wrapped(core, name, path):
    real = getattr(core, name)

    class Recorded:
        def __init__(self, *args, **kw):
            _write(path, {"cls": name, "call": "__init__", "args": _plain(list(args)),
                          "kw": _plain(kw)})
            object.__setattr__(self, "_real", real(*args, **kw))

        def __getattr__(self, attr):
            value = getattr(self._real, attr)
            if not callable(value):
                return value

            def call(*args, **kw):
                _write(path, {"cls": name, "call": attr, "args": _plain(list(args)),
                              "kw": _plain(kw)})
                return value(*args, **kw)
            return call

        def __setattr__(self, attr, value):
            setattr(self._real, attr, value)

    Recorded.__name__ = name
    return Recorded


def install(path):
    """Wrap the problem classes of ``qorvane._core`` in this process."""
    from qorvane import _core
    for name in CLASSES:
        setattr(_core, name, _wrapped(_core, name, path))


def worker(project, spec, queue, stop_event):
    """The window's solver process with the library's inputs recorded; its first line
    (``{"cls": "job", "call": "project"}``) is the project the process was handed,
    for the settings that the process works with in Python (fatigue, the dynamics
    engine) before or instead of the library."""
    path = os.environ[ENV]
    _write(path, {"cls": "job", "call": "project", "args": [_plain(project, -8)], "kw": {}})
    install(path)
    from qorvane.gui import runner
    runner.worker(project, spec, queue, stop_event)


def read(path):
    """The recorded lines of ``path`` (none when nothing was recorded)."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def calls(lines, call, cls=None):
    """The recorded calls named ``call`` (of the class ``cls``)."""
    return [x for x in lines if x["call"] == call and (cls is None or x["cls"] == cls)]
