"""The Drawing workspace canvas with 50,000 drafted lines on the sheet: a full redraw, a
pan, and one grip edit end to end (undo copy of the drafting document, change notice,
index and redraw of the drafted entities), against a bare Tk canvas drawing the same
lines and a bare deep copy of the document, in one run; and the largest gap of a 50 ms
heartbeat timer while the rest of the part's sheet is drawn in slices.

Usage: xvfb-run -a /usr/bin/python3 bench/bench_sheetcanvas.py [--quick] [--lines N]

The workspace is the tests' stand-in `DrawingSheet` with the tests' stand-in drafting
canvas and plot modules, so the figures measure the mixin's work on those. The part is a sheet of PART laid-out pieces. Reports the best
time of each over the repeats.
"""

import argparse
import copy
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
PART = 6000


def best(fn, repeats):
    out = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t)
    return min(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--lines", type=int, default=50_000)
    args = ap.parse_args()
    import tkinter as tk
    try:
        root = tk.Tk()
    except tk.TclError:
        print("no display: skipped")
        return 0
    import numpy as np
    from tests.gui import _sheet_stand_in as S
    repeats = 1 if args.quick else 3
    n = 5_000 if args.quick else args.lines
    root.geometry("1200x800+0+0")
    app = S.App(root)
    ws = S.StandInSheet(root, app)
    ws.pack(fill="both", expand=True)
    root.update()
    ws.canvas.unbind("<Configure>")
    part = [{"type": "line", "p1": [20 + (i % 120) * 3.0, 20 + (i // 120) * 4.0],
             "p2": [22 + (i % 120) * 3.0, 21 + (i // 120) * 4.0], "layer": "part"}
            for i in range(PART)]
    ws.sheet = S.Sheet(size="A3", w=420, h=297, entities=part)
    ws._part = S.sheet_entities(ws.sheet)
    ents = ws.entities()
    for i in range(n):
        x, y = 10 + (i % 400) * 1.0, 10 + (i // 400) * 2.2
        ents.append({"id": i + 1, "type": "line", "p1": [x, y], "p2": [x + 0.8, y + 1.0],
                     "layer": "0"})
    ws.doc["next_id"] = n + 1
    ws._reindex()
    print(f"{n} drafted lines, {PART} part pieces (stand-in drafting canvas)")

    def settle():
        while ws._slices and ws.canvas.find_withtag("part") and \
                len(ws.canvas.find_withtag("part")) < len(ws.canvas.visible(ws._part_prep[1])):
            root.update()
        root.update_idletasks()

    def redraw():
        ws.draw()
        settle()

    t_draw = best(redraw, repeats)

    bare = tk.Canvas(root, width=1200, height=800)
    pts = [ws.canvas.to_screen(np.array([e["p1"], e["p2"]])).ravel().tolist() for e in ents]

    def bare_draw():
        bare.delete("all")
        for xy in pts:
            bare.create_line(*xy, fill="#000000")
        bare.update_idletasks()

    t_bare = best(bare_draw, repeats)
    bare.destroy()

    def pan():
        ws._press = {"kind": "pan", "x": 600.0, "y": 400.0}
        ws._motion(ws._tk_ev(type("E", (), {"x": 610, "y": 404, "state": 0})(), 0))
        ws._press = None
        root.update_idletasks()

    t_pan = best(pan, repeats)

    def grip():
        ws.engine.selection = [1]
        e = ws.find(1)
        ws._start_grip(1, "p2", np.array(e["p2"], dtype=float))
        ws._end_grip(np.array(e["p2"], dtype=float) + 0.5)
        root.update_idletasks()

    t_grip = best(grip, repeats)
    t_copy = best(lambda: copy.deepcopy(ws.doc), repeats)

    gaps, last = [], [time.perf_counter()]

    def beat():
        now = time.perf_counter()
        gaps.append(now - last[0])
        last[0] = now
        job[0] = root.after(50, beat)

    if ws._redraw_job is not None:   # the redraw the pan asked for
        ws.after_cancel(ws._redraw_job)
    ws.draw()   # the drafted entities and the first slice, then the slices on timers
    last[0] = time.perf_counter()
    job = [root.after(50, beat)]
    end = time.perf_counter() + 1.0
    while time.perf_counter() < end:
        root.update()
        time.sleep(0.002)
    root.after_cancel(job[0])

    print(f"full redraw           {t_draw * 1e3:9.1f} ms   bare canvas {t_bare * 1e3:9.1f} ms"
          f"   ratio {t_draw / t_bare:5.2f}")
    print(f"pan step              {t_pan * 1e3:9.1f} ms")
    print(f"grip edit end to end  {t_grip * 1e3:9.1f} ms   bare deep copy {t_copy * 1e3:7.1f} ms"
          f"   ratio {t_grip / t_copy:5.2f}")
    print(f"heartbeat 50 ms: largest gap {max(gaps) * 1e3:.1f} ms over {len(gaps)} beats "
          f"({'ok' if max(gaps) <= 0.1 else 'over 100 ms'})")
    root.destroy()
    return 0


if __name__ == "__main__":
    sys.exit(main())
