"""The Drawing workspace canvas with 50,000 drafted lines on the sheet: a full redraw, a
pan, and one grip edit end to end (undo copy of the drafting document, change notice,
index and redraw of the drafted entities), against a bare Tk canvas drawing the same
items at the same pixels (the part's pieces and the drafted lines; the ratio only where
it holds as many) and a bare deep copy of the document, in one run; and the largest gap
of a 50 ms heartbeat timer while the rest of the part's sheet is drawn in slices.

Usage: xvfb-run -a /usr/bin/python3 bench/bench_sheetcanvas.py [--quick] [--lines N]

The workspace is the tests' stand-in `DrawingSheet` with the real surface on the tests'
stand-in drafting canvas and plot modules, so the figures measure the surface's work on
those. The part is a sheet of PART laid-out pieces. Reports the best time of each over
the repeats.
"""

import argparse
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
    ap.add_argument("--build", help="ignored: accepted for bench/run.py (no compiled benchmark here)")
    args = ap.parse_args()
    import tkinter as tk
    try:
        root = tk.Tk()
    except tk.TclError:
        print("no display: skipped")
        return 0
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
    ws.surface._part = S.sheet_entities(ws.sheet)
    ents = ws.surface.entities()
    for i in range(n):
        x, y = 10 + (i % 400) * 1.0, 10 + (i // 400) * 2.2
        ents.append({"id": i + 1, "type": "line", "p1": [x, y], "p2": [x + 0.8, y + 1.0],
                     "layer": "0"})
    ws.doc["next_id"] = n + 1
    ws.surface.reindex()
    print(f"{n} drafted lines, {PART} part pieces (stand-in drafting canvas)")

    def settle():
        sf = ws.surface
        while sf._slices and ws.canvas.find_withtag("part") and \
                len(ws.canvas.find_withtag("part")) < len(ws.canvas.visible(sf._part_prep[1])):
            root.update()
        root.update_idletasks()

    from bench_sheetdesk import measure
    measure(root, ws, ents, repeats, settle, beat_seconds=1.0, fresh_part=False)
    root.destroy()
    return 0


if __name__ == "__main__":
    sys.exit(main())
