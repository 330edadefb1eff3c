"""The Drawing workspace on the bracket example's laid-out sheet with 50,000 drafted
lines: a full redraw, a pan step (of a drag with the middle button held, the pointer's
events sent to the canvas's own bindings), and one grip edit end to end (undo copy of the drafting
document, change notice, index and redraw of the drafted entities), against a bare Tk
canvas drawing the same items at the same pixels (every item the redraw left: the part's
pieces and the drafted lines; the ratio only where it holds as many) and a bare deep copy
of the document, each anchor in a process of its own (bench/_bare.py) in turn with the
window's runs, twice, the best of each kept, in one run; and the largest gap of a 50 ms
heartbeat timer while a full redraw, asked for by a timer as a resize asks for it, draws
the drafted lines and the part's sheet in slices.

Usage: xvfb-run -a /usr/bin/python3 bench/bench_sheetdesk.py [--quick] [--lines N]

The window is the main window (`App`) with the angle bracket example opened as a user
opens it, in its Drawing workspace, which lays the sheet out (Gmsh and the CAD session)
before the timing starts. Reports the best time of each over the repeats; the goal is a
heartbeat gap of at most 100 ms (a missed goal, or no display, exits 1).
"""

import argparse
import copy
import os
import sys
import time

import _bare


HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
# the longest a 50 ms heartbeat may wait while a full redraw (the drafted entities and the
# part's sheet) is drawn in slices
HEARTBEAT = 0.1


def best(fn, repeats):
    out = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t)
    return min(out)


def measure(root, ds, ents, repeats, settle, beat_seconds=1.5, fresh_part=True):
    """Time a full redraw, a pan step and a grip edit of the workspace ``ds`` (a sheet with
    its surface) holding the drafted lines ``ents`` against a bare canvas and a bare deep
    copy, and the largest gap of a 50 ms heartbeat during the sliced draw; print the
    figures; True when the heartbeat's goal is met and the pan and the grip edit did their
    work."""
    import numpy as np

    def redraw():
        ds.surface.draw()
        settle()

    t_draw = best(redraw, repeats)

    # every item the redraw left on the canvas (part pieces, sheet, drafted lines), at its pixels,
    # drawn by a bare canvas in a process of its own, the two in turn twice
    c = ds.canvas
    items = [(c.type(i), c.coords(i), c.itemcget(i, "text") if c.type(i) == "text" else None)
             for i in c.find_all()]
    drawn = _bare.drawable(items)
    t_bare, held = _bare.canvas(drawn, 1200, 800, repeats)
    t_draw = min(t_draw, best(redraw, repeats))
    t_bare = min(t_bare, _bare.canvas(drawn, 1200, 800, repeats)[0])
    same = held == len(items)

    step = (10, 4)  # pixels the pointer moves in one pan step
    at = [600, 400]

    # one step of a drag with the middle button held; the pointer's events go to the
    # canvas's own bindings, as the X server sends them
    def pan():
        at[0] += step[0]
        at[1] += step[1]
        c.event_generate("<B2-Motion>", x=at[0], y=at[1])
        root.update_idletasks()

    probe = c.find_all()[0]
    was = c.coords(probe)
    c.event_generate("<ButtonPress-2>", x=at[0], y=at[1])
    t_pan = best(pan, repeats)
    root.update()
    # each pan step moves the drawing as far as the pointer
    now = c.coords(probe)
    want = [v + step[k % 2] * repeats for k, v in enumerate(was)]
    faults = ([] if now and len(now) == len(want)
              and max(abs(a - b) for a, b in zip(now, want)) <= 1e-6 else
              [f"the pan steps moved the drawing from {was[:2]} to {now[:2]}, not to {want[:2]}"])
    c.event_generate("<ButtonRelease-2>", x=at[0], y=at[1])

    def grip():
        ds.engine.selection = [1]
        e = ds.surface.find(1)
        ds.surface._start_grip(1, "p2", np.array(e["p2"], dtype=float))
        ds.surface._end_grip(np.array(e["p2"], dtype=float) + 0.5)
        root.update_idletasks()

    # the ends' values as they are now (the record's own lists can be changed in place)
    before = ds.surface.find(1)
    p1, p2 = copy.deepcopy(before.get("p1")), list(before["p2"])
    t_grip = best(grip, repeats)
    # each grip edit puts the line's end down 0.5 mm further along both axes, its other end
    # where it was
    after = ds.surface.find(1)
    want = np.asarray(p2, dtype=float) + 0.5 * repeats
    if not (np.abs(np.asarray(after["p2"], dtype=float) - want).max() <= 1e-9
            and after.get("p1") == p1):
        faults.append(f"the grip edit left the line from {after.get('p1')} to {after['p2']}, "
                      f"not from {p1} to {want.tolist()}")
    # the bare deep copy of the document in a process of its own, in turn with the grip edits
    t_copy = _bare.deepcopy(ds.doc, repeats)
    t_grip = min(t_grip, best(grip, repeats))
    t_copy = min(t_copy, _bare.deepcopy(ds.doc, repeats))

    gaps, last = [], [time.perf_counter()]

    def beat():
        now = time.perf_counter()
        gaps.append(now - last[0])
        last[0] = now
        job[0] = root.after(50, beat)

    if ds.surface._redraw_job is not None:              # the redraw the pan asked for
        ds.after_cancel(ds.surface._redraw_job)
    if fresh_part:
        ds.surface._part_prep = None                    # prepare the part again as well
    # the full redraw asked for by a timer, as a resize asks for it, inside the beats
    root.update()
    last[0] = time.perf_counter()
    job = [root.after(50, beat)]
    root.after(60, ds.surface.draw)
    end = time.perf_counter() + beat_seconds
    scene = c.scene("own")
    while time.perf_counter() < end or scene.pending:
        root.update()
        time.sleep(0.002)
    # the gap that holds the redraw's last slice ends at the beat after it
    seen = len(gaps)
    while len(gaps) == seen:
        root.update()
        time.sleep(0.002)
    root.after_cancel(job[0])

    print(f"full redraw           {t_draw * 1e3:9.1f} ms   bare canvas {t_bare * 1e3:9.1f} ms"
          + (f"   ratio {t_draw / t_bare:5.2f} ({len(items)} items each)" if same else
             f"   no ratio: the bare canvas holds {len(drawn)} of the {len(items)} items"))
    print(f"pan step              {t_pan * 1e3:9.1f} ms")
    print(f"grip edit end to end  {t_grip * 1e3:9.1f} ms   bare deep copy {t_copy * 1e3:7.1f} ms"
          f"   ratio {t_grip / t_copy:5.2f}")
    ok = len(gaps) >= 3 and max(gaps) <= HEARTBEAT and not faults
    for fault in faults:
        print(f"not timed as meant: {fault}")
    print(f"heartbeat 50 ms: largest gap {max(gaps or [0.0]) * 1e3:.1f} ms over {len(gaps)} beats "
          f"(goal at most {HEARTBEAT * 1e3:.0f} ms: {'met' if ok else 'MISSED'})")
    return ok


def open_sheet(quick):
    """The main window (`App`) with the angle bracket example opened as a user opens it, in
    its Drawing workspace once the window has laid the sheet out: (root, DrawingSheet,
    seconds of the layout), or the exit status of a bench that cannot run."""
    from _mainwin import main_window
    from qorvane.gui.templates import TEMPLATES

    opened = main_window("1200x800+0+0")
    if isinstance(opened, int):
        return opened
    root, app = opened
    root.update()
    app.examples.open_template(next(i for i, t in enumerate(TEMPLATES)
                                    if t[0].startswith("Angle bracket from the design")))
    pump(root, lambda: app.mesh is not None and not app.meshing)
    t0 = time.perf_counter()
    app.switch_workspace("drawing")
    ws = app.panel.ws
    pump(root, lambda: getattr(ws, "sheet", None) is not None and ws.sheet.sheet is not None
         and not ws.sheet.surface.busy)
    return root, ws.sheet, time.perf_counter() - t0


def pump(root, ready, seconds=600):
    """Run the event loop until ``ready()``; a window not ready in time ends the bench."""
    end = time.monotonic() + seconds
    while time.monotonic() < end and not ready():
        root.update()
        time.sleep(0.002)
    if not ready():
        raise SystemExit(f"the window was not ready within {seconds} s")


def drafted(ds, n):
    """``n`` short drafted lines added to the sheet's drafting; returns its entity list."""
    ents = ds.surface.entities()
    for i in range(n):
        x, y = 10 + (i % 400) * 1.0, 10 + (i // 400) * 2.2
        ents.append({"id": i + 1, "type": "line", "p1": [x, y], "p2": [x + 0.8, y + 1.0],
                     "layer": "0"})
    ds.doc["next_id"] = n + 1
    ds.surface.reindex()
    return ents


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--lines", type=int, default=50_000)
    ap.add_argument("--build", help="ignored: accepted for bench/run.py (no compiled benchmark here)")
    args = ap.parse_args()
    opened = open_sheet(args.quick)
    if isinstance(opened, int):
        return opened
    root, ds, t_layout = opened
    repeats = 1 if args.quick else 3
    n = 5_000 if args.quick else args.lines
    ents = drafted(ds, n)
    print(f"{n} drafted lines on the bracket sheet ({len(ds.surface._part)} part pieces, "
          f"laid out by the window in {t_layout:.1f} s)")

    def settle():
        """Run the event loop until the sliced part drawing has stopped adding items."""
        count, still = -1, 0
        while still < 3 or ds.canvas.scene("own").pending:
            root.update()
            now = len(ds.canvas.find_withtag("part"))
            still = still + 1 if now == count else 0
            count = now
            time.sleep(0.002)
        root.update_idletasks()

    ok = measure(root, ds, ents, repeats, settle)
    root.destroy()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
