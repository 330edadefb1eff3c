"""The plain anchors of the window benches, each timed in a process of its own.

A bare Tk canvas that draws given items (kind, coordinates, text) with tkinter's own
``create_*`` calls, and a bare ``copy.deepcopy`` of a plain record: each runs in a fresh
interpreter on the cores this one may use (the child inherits them), the best of its
repeats printed, so that no anchor is timed inside the window's process beside its
widgets, caches and collections."""

import json
import os
import subprocess
import sys
import tempfile

CANVAS = r"""
import json, sys, time, tkinter as tk
items, width, height, repeats, idle = json.load(open(sys.argv[1]))
root = tk.Tk()
root.geometry(f"{width}x{height}+0+0")
c = tk.Canvas(root, width=width, height=height)
c.pack()
root.update()


def draw():
    c.delete("all")
    for kind, xy, text in items:
        if kind == "text":
            c.create_text(*xy[:2], text=text)
        elif kind == "polygon":
            c.create_polygon(*xy, outline="#000000", fill="")
        elif kind == "line":
            c.create_line(*xy)
        else:
            getattr(c, "create_" + kind)(*xy[:4])
    if idle:
        c.update_idletasks()


draw()  # once untimed, as the window had drawn before its timed redraws (fonts loaded)
root.update()
times = []
for _ in range(repeats):
    t = time.perf_counter()
    draw()
    times.append(time.perf_counter() - t)
print(json.dumps({"seconds": min(times), "items": len(c.find_all())}))
"""

DEEPCOPY = r"""
import copy, json, sys, time
record, repeats = json.load(open(sys.argv[1]))
times = []
for _ in range(repeats):
    t = time.perf_counter()
    copy.deepcopy(record)
    times.append(time.perf_counter() - t)
print(json.dumps({"seconds": min(times)}))
"""

#: The item kinds the bare canvas draws.
KINDS = ("line", "polygon", "rectangle", "oval", "arc", "text")


def drawable(items):
    """The items (kind, coordinates, text) a canvas made that the bare canvas can draw."""
    return [(kind, list(xy), text or "") for kind, xy, text in items
            if kind in KINDS and xy and (kind == "text" or len(xy) >= 4)]


def _child(code, data):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(data, f)
    try:
        out = subprocess.run([sys.executable, "-c", code, f.name], capture_output=True, text=True)
    finally:
        os.unlink(f.name)
    if out.returncode != 0:
        raise RuntimeError(f"the bare anchor's process failed: {out.stderr.strip()[-600:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def canvas(items, width, height, repeats, idle=True):
    """(best seconds, items held) of a bare canvas of ``width`` x ``height`` drawing
    ``items`` anew ``repeats`` times in a process of its own, after one drawing not timed
    (its idle tasks run after each drawing where ``idle``)."""
    rec = _child(CANVAS, [items, width, height, repeats, idle])
    return rec["seconds"], rec["items"]


def deepcopy(record, repeats):
    """Best seconds of ``copy.deepcopy`` of the plain ``record`` (JSON-like) in a process of
    its own, ``repeats`` times."""
    return _child(DEEPCOPY, [record, repeats])["seconds"]
