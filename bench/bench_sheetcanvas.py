"""The Drawing workspace canvas with 50,000 drafted lines on a sheet of 6,000 laid-out
pieces: a full redraw, a pan, and one grip edit end to end (undo copy of the drafting
document, change notice, index and redraw of the drafted entities), against a bare Tk
canvas drawing the same items at the same pixels (the part's pieces and the drafted lines;
the ratio only where it holds as many) and a bare deep copy of the document, each anchor in
a process of its own in turn with the window's runs (bench/_bare.py), in one run;
and the largest gap of a 50 ms heartbeat timer while a full redraw, asked for by a timer
as a resize asks for it, draws the drafted lines and the part's sheet in slices.

Usage: xvfb-run -a /usr/bin/python3 bench/bench_sheetcanvas.py [--quick] [--lines N]

The window is the main window (`App`) in the Drawing workspace of the angle bracket
example, as bench_sheetdesk.py opens it; its laid-out sheet is then followed by an A3 sheet
of PART short visible lines, taken up by the workspace as it takes up a new layout (its
results queue and poll), so that the part is drawn by the window's own drafting canvas and
plot module. Reports the best time of each over the repeats; the goal is a heartbeat gap of
at most 100 ms (a missed goal, or no display, exits 1).
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
PART = 6000


def part_sheet():
    """An A3 sheet of ``PART`` short visible lines in rows."""
    from qorvane import drawing as D
    sheet = D.Sheet("A3")
    for i in range(PART):
        x, y = 20 + (i % 120) * 3.0, 20 + (i // 120) * 4.0
        sheet.lines.append((np.array([[x, y], [x + 2.0, y + 1.0]]), "visible"))
    sheet.scale = (1, 2)
    return sheet


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--lines", type=int, default=50_000)
    ap.add_argument("--build", help="ignored: accepted for bench/run.py (no compiled benchmark here)")
    args = ap.parse_args()
    import bench_sheetdesk as desk
    opened = desk.open_sheet(args.quick)
    if isinstance(opened, int):
        return opened
    root, ds, _ = opened
    repeats = 1 if args.quick else 3
    n = 5_000 if args.quick else args.lines
    sf = ds.surface
    sf.results.put(part_sheet())      # the next layout, taken up by the workspace's poll
    sf._poll()
    desk.pump(root, lambda: not sf.busy and len(sf._part) >= PART)
    ents = desk.drafted(ds, n)
    print(f"{n} drafted lines, {len(sf._part)} part pieces")

    def settle():
        while (sf._slices and ds.canvas.find_withtag("part") and
               len(ds.canvas.find_withtag("part")) < len(ds.canvas.visible(sf._part_prep[1]))) \
                or ds.canvas.scene("own").pending:
            root.update()
        root.update_idletasks()

    ok = desk.measure(root, ds, ents, repeats, settle, beat_seconds=1.0, fresh_part=False)
    root.destroy()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
