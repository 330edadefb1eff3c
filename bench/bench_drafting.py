"""The Drawing workspace of the main window on drawings of real size: redraws, one
command, its undo and redo, and a DXF import, against a bare Tk canvas holding the same
items.

Usage: xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96" /usr/bin/python3 \
           bench/bench_drafting.py [--objects 22000,66000] [--cpu N] [--snap]

For each size of ``--objects`` (ten lines to one text), two processes in turn, --rounds
times (default 2; each row's fastest run of each kept, but for the window's longest
blocks, where the slowest run is kept: a user meets the worst stall), each pinned to the
same one CPU (``--cpu``, default the last one this process may use) with ``taskset``:

- the window: the main window as the launcher makes it (`App`, its own change notice,
  project undo and change key, what its start-up made kept out of the garbage collector's
  walks), on a new drawing, its Drawing workspace in model space
  holding the lines and texts, 1600 x 1000; nothing of it is replaced or stubbed;
- the bare canvas: a plain Tk canvas made with tkinter's ``create_line`` and
  ``create_text``, holding the same items at the same pixels as the window's drawing
  at zoom extents, doing the same step in the plainest way (``delete`` and create,
  ``scale``, ``move``).

Rows, each timed as wall time and as the Tk thread's own CPU time
(``time.thread_time``), the canvas brought up to date (``update``) included: zoom
extents; a full redraw; zoom x2 and x0.5 (four wheel notches, per notch, each with the
redraw it schedules); a pan by 200 px (the middle button pressed, dragged and let go; the
pointer's events go to the canvas's own bindings, ``event_generate``); one LINE of four
inputs; one undo of it; one redo;
a DXF import of the same drawing (written by ezdxf), whose row is the longest Tk
callback of the import, its last step included (its total wall time beside it); and the
longest Tk callback of a full redraw (asked for by a timer, as a resize asks for it), to
the end of its slices. A row of the window waits for the slices a full redraw leaves. A ratio
is printed where both ended with the same number of items on the canvas. Goals, on the
window's CPU time, at 22,000 objects (three times as much at 66,000, and in proportion
between): 0.1 s for a pan or zoom step, a command, an undo, a redo and the import's
longest block; 0.3 s for a full redraw and zoom extents; 0.1 s at every size for the
full redraw's longest block. The window must also have
taken one project undo state for each of the command, the undo and the redo, and its
command must have added the two lines typed, its undo taken them away and its redo given
them back; its zooms must have kept the point under the pointer (in, then out by as much)
and its pan moved the drawing by the 200 px the pointer moved. A missed
goal makes the bench exit with 1, and so does an import that did not leave the model
space holding exactly the drawing's records (type, layer, points, text and height). The
import is asked for from a Tk callback, as the menu asks for it.

``--snap`` also times ``SnapIndex.snap`` at 1,000 pointer positions (no anchor).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import _skip

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
# Goals (s of Tk CPU) at GOAL_SIZE objects; in proportion to the size beyond it.
GOAL_SIZE = 22_000
GOALS = {"zoom extents": 0.3, "full redraw": 0.3, "zoom x2 (a notch)": 0.1,
         "pan 200 px": 0.1, "zoom x0.5 (a notch)": 0.1, "one LINE command": 0.1,
         "one undo": 0.1, "one redo": 0.1, "DXF import, longest block": 0.1,
         "full redraw, longest block": 0.1}
# rows whose goal holds at every size: the longest the window may stop answering
UNSCALED = {"full redraw, longest block"}
ROWS = list(GOALS)
# the one LINE command as typed: two segments through three points
LINE_INPUTS = ("l", "10,10", "200,10", "200,150", "")


def line_records():
    """The records (type, p1, p2) the LINE command of LINE_INPUTS adds."""
    pts = [[float(v) for v in t.split(",")] for t in LINE_INPUTS[1:-1]]
    return [["line", a, b] for a, b in zip(pts, pts[1:])]


#: where the wheel notches are turned and the pan's pointer moves (pixels)
POINTER, PAN = (800, 500), (200, 0)


def view_faults(views):
    """What the zoom and pan steps did not do, from the views (scale, origin x, origin y)
    before the four notches in, after them, after the pan and after the four notches out:
    each zoom keeps the point under the pointer, in and then out by the same factor; the pan
    moves the drawing by PAN pixels at the same scale."""
    if not (isinstance(views, list) and len(views) == 4):
        return ["no views recorded"]
    faults = []

    def under(v):  # the drawing's point under the pointer
        s, ox, oy = v
        return ((POINTER[0] - ox) / s, (oy - POINTER[1]) / s)

    for name, a, b in (("in", views[0], views[1]), ("out", views[2], views[3])):
        pa, pb = under(a), under(b)
        if not max(abs(pa[0] - pb[0]), abs(pa[1] - pb[1])) <= 1e-6 * max(1.0, *map(abs, pa)):
            faults.append(f"the zoom {name} moved the point under the pointer")
    if not views[1][0] > views[0][0] * 1.5:
        faults.append("the zoom in did not enlarge the drawing")
    if not abs(views[3][0] / views[2][0] * views[1][0] / views[0][0] - 1.0) <= 1e-9:
        faults.append("the zoom out was not the zoom in undone")
    a, b = views[1], views[2]
    if not (b[0] == a[0] and abs(b[1] - a[1] - PAN[0]) <= 1e-6 and abs(b[2] - a[2] - PAN[1]) <= 1e-6):
        faults.append(f"the pan moved the drawing by ({b[1] - a[1]:.6g}, {b[2] - a[2]:.6g}) px "
                      f"at scale {b[0] / a[0]:.6g}, not by {PAN} px")
    return faults


def _record_key(e):
    """What of a line or text the drawing's DXF file carries: type, layer, points (to 1e-6 mm),
    text and height."""
    def pt(p):
        return tuple(round(float(v), 6) for v in (p or ())[:2])
    if e.get("type") == "line":
        return ("line", e.get("layer"), pt(e.get("p1")), pt(e.get("p2")))
    return (e.get("type"), e.get("layer"), pt(e.get("p")), e.get("text"),
            round(float(e.get("h") or 0.0), 6))


def import_faults(records, n_lines, n_texts):
    """How many of the drawing's records the model space does not hold after the import, and
    how many it holds that are not the drawing's (each record counted as often as it is)."""
    from collections import Counter

    want = Counter(_record_key(e) for e in drawing(n_lines, n_texts))
    got = Counter(_record_key(e) for e in records)
    return {"missing": sum((want - got).values()), "foreign": sum((got - want).values())}

WINDOW = r"""
import json, os, sys, tempfile, time, tkinter as tk
sys.path.insert(0, sys.argv[1])
n_lines, n_texts, out, dxf_path = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
home = tempfile.mkdtemp()
os.environ.update(QORVANE_HOME=home, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"))

slowest = [0.0]
real_call = tk.CallWrapper.__call__
def timed_call(self, *args):
    c = time.thread_time()
    try:
        return real_call(self, *args)
    finally:
        slowest[0] = max(slowest[0], time.thread_time() - c)
tk.CallWrapper.__call__ = timed_call

from qorvane.gui import settings as settings_mod
from qorvane.gui.app import App
from qorvane.gui.look import apply_look

def pump(n=10):
    for _ in range(n):
        root.update()

# the main window as the launcher makes it, on a new drawing, in model space
root = tk.Tk()
root.withdraw()
settings = settings_mod.load()
apply_look(root, settings)
app = App(root, settings, styled=True)
# what the start-up made stays out of the collector's walks, as the launcher leaves it
from qorvane.gui.start import _freeze_start_up
_freeze_start_up()
root.deiconify()
root.geometry("1600x1000+0+0")
pump()
app.new_drawing()
pump()
app.workspaces.design.cancel_plane()
pump()
app.switch_workspace("drawing")
pump(20)
ds = app.workspaces.design.sheet
ds.set_space("model")
pump()
sf, c = ds.surface, ds.canvas
sys.path.insert(0, os.path.join(sys.argv[1], "bench"))
from bench_drafting import LINE_INPUTS, drawing
ents = sf.entities()
ents.extend(drawing(n_lines, n_texts))
ds.doc["next_id"] = len(ents) + 1
sf.refit()
sf.entities_changed()
pump()

def drawn_out():
    # a full draw of many entities goes on in slices on timers; waited for as the main
    # loop waits (asleep, not spinning on the Tk thread's CPU)
    while getattr(c.scene("own"), "pending", False):
        root.update()
        time.sleep(0.0005)

def timed(f):
    t, cpu = time.perf_counter(), time.thread_time()
    f()
    root.update()
    drawn_out()
    return {"wall": time.perf_counter() - t, "cpu": time.thread_time() - cpu,
            "items": len(c.find_withtag("own"))}

def longest(f):
    # f run from a Tk timer, to the end of what it left for later: the longest Tk callback
    slowest[0] = 0.0
    t = time.perf_counter()
    root.after(0, f)
    root.update()
    drawn_out()
    return {"wall": time.perf_counter() - t, "cpu": slowest[0],
            "items": len(c.find_withtag("own"))}

def flush():
    if sf._redraw_job is not None:
        ds.after_cancel(sf._redraw_job)
        (sf.draw if sf._redraw_full else sf._refresh_view)()

from bench_drafting import PAN, POINTER

# the pointer's events go to the canvas's own bindings, as the X server sends them
def notch(d):
    c.event_generate("<Button-%d>" % (4 if d > 0 else 5), x=POINTER[0], y=POINTER[1])
    flush()

def per_notch(d):
    r = timed(lambda: [notch(d) for _ in range(4)])
    return dict(r, wall=r["wall"] / 4, cpu=r["cpu"] / 4)

def pan():
    # the middle button pressed, dragged PAN pixels with it held and let go
    c.event_generate("<ButtonPress-2>", x=600, y=400)
    c.event_generate("<B2-Motion>", x=600 + PAN[0], y=400 + PAN[1])
    c.event_generate("<ButtonRelease-2>", x=600 + PAN[0], y=400 + PAN[1])
    flush()

def line():
    for t in LINE_INPUTS:
        sf.submit(t)

res = {}
sf.draw()
root.update()
drawn_out()
c.s *= 0.7
sf._fit_view = None
res["zoom extents"] = timed(sf.zoom_extents)
res["full redraw"] = timed(sf.draw)
res["full redraw, longest block"] = longest(sf.draw)
# the view each step left (scale and origin), after the one it started from
moved = [[c.s, c.ox, c.oy]]
res["zoom x2 (a notch)"] = per_notch(1)
moved.append([c.s, c.ox, c.oy])
res["pan 200 px"] = timed(pan)
moved.append([c.s, c.ox, c.oy])
res["zoom x0.5 (a notch)"] = per_notch(-1)
moved.append([c.s, c.ox, c.oy])
res["views"] = moved
[notch(1) for _ in range(4)]
sf.zoom_extents()
root.update()
undo_states = len(app.document.undo_stack)
def lines_made():
    # the records the command added: (type, p1, p2) of each
    return [[e.get("type"), [float(v) for v in e.get("p1", ())], [float(v) for v in e.get("p2", ())]]
            for e in sf.entities()[n_before:]]

n_before = len(sf.entities())
res["one LINE command"] = timed(line)
res["made"] = [lines_made()]
res["one undo"] = timed(sf.undo)
res["made"].append(lines_made())
res["one redo"] = timed(sf.redo)
res["made"].append(lines_made())
res["changes taken"] = len(app.document.undo_stack) - undo_states
res["view"] = [c.s, c.ox, c.oy]

# the import: into an empty model space (undo and redo put lists of their own in place)
sf.before_change()
ents = sf.entities()
del ents[:]
sf.entities_changed()
sf._undo.clear()
sf.refit()
root.update()
slowest[0] = 0.0
t0 = time.perf_counter()
key = app.document.snapshot_key
# asked for from a Tk callback, as the menu asks for it: its own part on the Tk thread is timed
root.after(0, ds.import_dxf, dxf_path)
# the import ends with the window's change notice, which takes an undo state
while app.document.snapshot_key == key:
    root.update()
    time.sleep(0.001)
pump()
res["DXF import, longest block"] = {"wall": time.perf_counter() - t0, "cpu": slowest[0],
                                     "items": len(c.find_withtag("own"))}
res["records imported"] = len(sf.entities())
from bench_drafting import import_faults
res["import faults"] = import_faults(sf.entities(), n_lines, n_texts)
json.dump(res, open(out, "w"))
"""

BARE = r"""
import json, sys, time, tkinter as tk
sys.path.insert(0, sys.argv[1])
items, out = json.load(open(sys.argv[2])), sys.argv[3]
root = tk.Tk()
root.geometry("1600x1000+0+0")
c = tk.Canvas(root, width=1600, height=1000, background="#1F242B", highlightthickness=0)
c.pack()
root.update()

def make(rows):
    for kind, xy, opts in rows:
        if kind == "line":
            c.create_line(*xy, fill=opts["fill"], width=opts["width"], tags=("all_",))
        else:
            c.create_text(*xy, text=opts["text"], fill=opts["fill"], font=opts["font"],
                          anchor="w", tags=("all_",))

def timed(f):
    t, cpu = time.perf_counter(), time.thread_time()
    f()
    root.update()
    return {"wall": time.perf_counter() - t, "cpu": time.thread_time() - cpu,
            "items": len(c.find_withtag("all_"))}

make(items)
root.update()
res = {}
res["zoom extents"] = timed(lambda: (c.scale("all_", 0, 0, 1 / 0.7, 1 / 0.7), c.move("all_", 5, 5)))
res["full redraw"] = timed(lambda: (c.delete("all_"), make(items)))
res["full redraw, longest block"] = res["full redraw"]
r = timed(lambda: [c.scale("all_", 800, 500, 1.2, 1.2) for _ in range(4)])
res["zoom x2 (a notch)"] = dict(r, wall=r["wall"] / 4, cpu=r["cpu"] / 4)
[c.scale("all_", 800, 500, 1 / 1.2, 1 / 1.2) for _ in range(4)]
res["pan 200 px"] = timed(lambda: c.move("all_", 200, 0))
r = timed(lambda: [c.scale("all_", 800, 500, 1 / 1.2, 1 / 1.2) for _ in range(4)])
res["zoom x0.5 (a notch)"] = dict(r, wall=r["wall"] / 4, cpu=r["cpu"] / 4)
res["one LINE command"] = timed(lambda: [c.create_line(10, 10, 200, 10 + k, tags=("all_", "new"))
                                         for k in range(2)])
res["one undo"] = timed(lambda: c.delete("new"))
res["one redo"] = timed(lambda: [c.create_line(10, 10, 200, 10 + k, tags=("all_", "new"))
                                 for k in range(2)])
c.delete("all_")
root.update()
res["DXF import, longest block"] = timed(lambda: make(items))
json.dump(res, open(out, "w"))
"""


def drawing(n_lines, n_texts, seed=1):
    """The drawing of the bench: lines of up to 20 mm and one-line texts 2.5 mm high
    spread over 1000 x 700 mm, the texts on the layer "Text"."""
    import random

    rnd = random.Random(seed)
    out = []
    for i in range(n_lines):
        x, y = rnd.uniform(0, 1000), rnd.uniform(0, 700)
        out.append({"id": i + 1, "type": "line", "p1": [x, y],
                    "p2": [x + rnd.uniform(-20, 20), y + 10], "layer": "0"})
    for i in range(n_texts):
        x, y = rnd.uniform(0, 1000), rnd.uniform(0, 700)
        out.append({"id": n_lines + i + 1, "type": "text", "p": [x, y], "text": "T%d" % i,
                    "h": 2.5, "layer": "Text"})
    return out


def write_dxf(path, ents):
    import ezdxf

    doc = ezdxf.new("R2000", units=4)  # millimetres: the drawing comes in 1:1
    doc.layers.add("Text")
    msp = doc.modelspace()
    for e in ents:
        if e["type"] == "line":
            msp.add_line(tuple(e["p1"]), tuple(e["p2"]), dxfattribs={"layer": "0"})
        else:
            msp.add_text(e["text"], dxfattribs={"insert": tuple(e["p"]), "height": e["h"],
                                                "layer": "Text"})
    doc.saveas(path)


def bare_items(n_lines, n_texts, view):
    """The items of the drawing as the window draws it at zoom extents (view = s, ox, oy):
    (kind, pixel coordinates, options); texts under 3 px high are bars, as the window
    draws them."""
    from qorvane import letterface
    from qorvane.draft import annotate

    s, ox, oy = view
    out = []
    for e in drawing(n_lines, n_texts):
        if e["type"] == "line":
            xy = [ox + s * e["p1"][0], oy - s * e["p1"][1], ox + s * e["p2"][0],
                  oy - s * e["p2"][1]]
            out.append(("line", xy, {"fill": "#FFFFFF", "width": max(0.25 * s, 1.0)}))
        elif e["h"] * s < 3:
            x, y = ox + s * e["p"][0], oy - s * e["p"][1]
            w = annotate.text_width(e["text"], e["h"]) * s
            out.append(("line", [x, y, x + w, y], {"fill": "#8F9295",
                                                    "width": max(e["h"] * s * 0.6, 1.0)}))
        else:
            em = max(1, round(letterface.em(e["h"] * s)))
            out.append(("text", [ox + s * e["p"][0], oy - s * e["p"][1]],
                        {"text": e["text"], "fill": "#FFFFFF", "font": ("osifont", -em)}))
    return out


def child(script, cpu, *args):
    proc = subprocess.run(["taskset", "-c", str(cpu), sys.executable, "-c", script, ROOT,
                           *map(str, args)], capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stdout + proc.stderr)
        raise SystemExit("a bench process failed")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--objects", default="22000,66000",
                    help="drawing sizes, comma-separated (ten lines to one text)")
    ap.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    ap.add_argument("--snap", action="store_true")
    ap.add_argument("--rounds", type=int, default=2,
                    help="processes of each code per size, in turn (each row's fastest kept)")
    ap.add_argument("--quick", action="store_true", help="accepted for bench/run.py; the same drawings")
    ap.add_argument("--build", help="ignored: accepted for bench/run.py (no compiled benchmark here)")
    a = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        return _skip.not_checked("no display")
    missed = []
    for size in [int(x) for x in a.objects.split(",") if x.strip()]:
        missed += one_size(size - size // 11, size // 11, a.cpu, a.rounds)
        if a.snap:
            snap_rows(size - size // 11, size // 11)
    if missed:
        print("goals missed: " + ", ".join(missed))
        return 1
    print("all goals met")
    return 0


#: Rows of the longest the window stopped answering: the user meets the worst run's.
STALLS = {"DXF import, longest block", "full redraw, longest block"}


def fastest(runs, window=True):
    """Each row's record of the run whose Tk thread spent the least CPU on it; of the
    window's stall rows (STALLS), the run that spent the most."""
    def pick(row):
        return max if window and row in STALLS else min
    return {row: pick(row)((r[row] for r in runs), key=lambda rec: rec["cpu"]) for row in ROWS}


def one_size(n_lines, n_texts, cpu, rounds=2):
    """Run and print the rows of one drawing, the window's process and the bare canvas's in
    turn ``rounds`` times (each row's fastest of each kept); the rows whose goal was missed."""
    wins, bares = [], []
    with tempfile.TemporaryDirectory() as tmp:
        dxf_path = os.path.join(tmp, "big.dxf")
        write_dxf(dxf_path, drawing(n_lines, n_texts))
        win_out = os.path.join(tmp, "window.json")
        items_path = os.path.join(tmp, "items.json")
        bare_out = os.path.join(tmp, "bare.json")
        for _ in range(max(1, rounds)):
            child(WINDOW, cpu, n_lines, n_texts, win_out, dxf_path)
            wins.append(json.load(open(win_out)))
            if len(wins) == 1:  # the items at the pixels of the window's zoom extents
                # (a later run's view may sit a few pixels off: the same items, the same work)
                json.dump(bare_items(n_lines, n_texts, wins[0]["view"]), open(items_path, "w"))
            child(BARE, cpu, items_path, bare_out)
            bares.append(json.load(open(bare_out)))
    win, bare = fastest(wins), fastest(bares, window=False)
    size = n_lines + n_texts
    k = max(1.0, size / GOAL_SIZE)
    print(f"{n_lines} lines and {n_texts} texts in model space, 1600 x 1000, on CPU {cpu}")
    print(f"{'':28s} {'window (s)':>19s}   {'bare Tk canvas (s)':>19s}   "
          f"{'ratio':>5s}   goal")
    print(f"{'':28s} {'wall':>9s} {'cpu':>9s}   {'wall':>9s} {'cpu':>9s}")
    missed = []
    for row in ROWS:
        w, b = win[row], bare[row]
        same = w["items"] == b["items"]
        ratio = f"{w['cpu'] / b['cpu']:5.2f}" if same and b["cpu"] > 0 else "    -"
        goal = GOALS[row] * (1.0 if row in UNSCALED else k)
        ok = w["cpu"] <= goal
        if not ok:
            missed.append(f"{row} ({size})")
        print(f"{row:28s} {w['wall']:9.3f} {w['cpu']:9.3f}   {b['wall']:9.3f} {b['cpu']:9.3f}"
              f"   {ratio}   {goal:.2f} {'met' if ok else 'MISSED'}"
              f"   ({w['items']} / {b['items']} items)")
    # every window run must have done its work, not only the fastest
    held = sorted({r["records imported"] for r in wins})
    if held != [size]:
        print(f"the window's model space held {', '.join(map(str, held))} records after the "
              f"import of {size}")
        missed.append(f"records imported ({size})")
    # and they are the drawing's own: its lines and texts where the file has them
    off = [r.get("import faults") for r in wins
           if r.get("import faults") != {"missing": 0, "foreign": 0}]
    if off:
        print(f"the window's model space after the import of {size} lacked "
              f"{off[0] and off[0]['missing']} of the drawing's records and held "
              f"{off[0] and off[0]['foreign']} others")
        missed.append(f"records imported ({size})")
    # and every one's command made the lines typed, its undo took them away, its redo gave them back
    want = [line_records(), [], line_records()]
    wrong = [r.get("made") for r in wins if r.get("made") != want]
    if wrong:
        print(f"the window's LINE command, undo and redo left the records {wrong[0]}, not {want}")
        missed.append(f"LINE records ({size})")
    # and every one's zooms kept the point under the pointer, its pan moved the drawing as far
    # as the pointer
    off = [f for r in wins for f in view_faults(r.get("views"))]
    if off:
        print(f"the window's view steps: {'; '.join(dict.fromkeys(off))}")
        missed.append(f"view steps ({size})")
    taken = sorted({r["changes taken"] for r in wins})
    if taken != [3]:
        print(f"the window took {', '.join(map(str, taken))} project undo states for the command, "
              "its undo and its redo, not 3")
        missed.append(f"project undo states ({size})")
    return missed


def snap_rows(n_lines, n_texts):
    import random
    import time

    from qorvane.gui import drafting as G

    ents = drawing(n_lines, n_texts)
    ix = G.SnapIndex(ents)
    rnd = random.Random(2)
    qs = [(rnd.uniform(0, 1000), rnd.uniform(0, 700)) for _ in range(1000)]
    t = time.perf_counter()
    for q in qs:
        ix.snap(q, 2.0, G.geom.SNAPS[:5] + ("node",), base=None)
    print("snap, mean per call   %.3f ms" % ((time.perf_counter() - t) / len(qs) * 1e3))


if __name__ == "__main__":
    sys.exit(main())
