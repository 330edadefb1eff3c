"""The sketch editor: a redraw of 100 entities with dimensions (some driven)
and badges against a bare canvas redraw of the same items, a drag step split
into its solve and its redraw, pointer motion at 100 and 1,000 entities, and
building the inspector with 20 relations.

Usage: /usr/bin/python3 bench/bench_planesketch.py [--build DIR] [--quick]

Each editor is the window's own: a main window of its own in the Design
workspace (bench/_mainwin.py), the sketch opened as the workspace opens one
(``edit_sketch``), its panel built in the inspector's form. Needs a display
(run under xvfb-run). The bare canvas runs in a process of its own
(bench/_bare.py), in turn with the editor's redraws, twice. Reports the best
time of each over the repeats; the goal for a redraw is one frame (16.7 ms), for a redraw that draws every
item the editor drew: a missed goal exits 1, and so does a drag step that left the
dragged corner away from the pointer (a solve that moved nothing is no step timed).
"""

import argparse
import os
import sys
import time

import numpy as np

import _bare

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
FRAME = 1 / 60
DRAG_TOL = 1e-9  # m: the dragged corner's distance from the pointer after the timed drag steps


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def rectangles(n_rect, dims=True):
    """n_rect dimensioned rectangles in a row (four lines each), every third
    with a driven dimension on its top side."""
    from qorvane import sketch
    sk = sketch.new()
    sk["dims"] = []
    for k in range(n_rect):
        x = 0.03 * k
        pids, lids = sketch.rectangle(sk, x, 0, 0.02, 0.01)
        if dims:
            sketch.dimension(sk, "distance", [lids[0]], pos=(x + 0.01, -0.004))
            sketch.dimension(sk, "distance", [lids[3]], pos=(x - 0.004, 0.005))
            if k % 3 == 0:
                d = sketch.dimension(sk, "distance", [lids[2]], pos=(x + 0.01, 0.014))
                d["driven"] = True
    return sk


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="")
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    from _mainwin import design_window
    from qorvane.gui import planesketch as ps
    opened = design_window("1400x900+0+0")
    if isinstance(opened, int):
        return opened
    root, app = opened
    design = app.workspaces.design
    repeats = 3 if args.quick else 10

    def editor(sk):
        """The window's own sketch editor on ``sk``, as the Design workspace opens one."""
        design.edit_sketch(sk, "Sketch", None, lambda kept: None)
        root.update()
        return design.editor

    ed = editor(rectangles(25))
    ed.fit()
    root.update()
    n_items = len(ed.canvas.find_all())
    redraw = best(ed.redraw, repeats)
    # a redraw that returned early (an editor not ready) draws nothing, in no time
    redrawn = len(ed.canvas.find_all())
    # the same items drawn by a bare canvas of the editor's size, no sketch logic, in a
    # process of its own, in turn with the editor's redraws
    coords = _bare.drawable([(ed.canvas.type(i), ed.canvas.coords(i),
                              ed.canvas.itemcget(i, "text") if ed.canvas.type(i) == "text" else "")
                             for i in ed.canvas.find_all()])
    size = (ed.canvas.winfo_width(), ed.canvas.winfo_height())
    plain, bare_items = _bare.canvas(coords, *size, repeats, idle=False)
    redraw = min(redraw, best(ed.redraw, repeats))
    redrawn = min(redrawn, len(ed.canvas.find_all()))
    plain = min(plain, _bare.canvas(coords, *size, repeats, idle=False)[0])

    # a drag step of one corner: solve, then redraw
    pid = next(e["id"] for e in ed.sk["entities"] if e["type"] == "point")
    x, y = ed.to_screen(ps.point_xy(ed.sk, pid))
    ed._drag = {"hit": pid, "x": x, "y": y, "start": None, "moved": True}
    # each step a little farther, as the pointer's frames of a drag come: a step to where the
    # point already is has nothing to solve
    start, steps = ps.point_xy(ed.sk, pid), iter(range(1, repeats + 1))
    solve = best(lambda: ed._drag_to(pid, start + next(steps) * np.array([0.001, 0.0005])), repeats)
    ed._drag = None
    # the timed solves took the corner to the pointer: a step that left it behind solved nothing
    off = float(np.hypot(*(ps.point_xy(ed.sk, pid) - (start + repeats * np.array([0.001, 0.0005])))))
    redraw_after = best(ed.redraw, repeats)

    def motion(editor):
        w, h = editor.canvas.winfo_width(), editor.canvas.winfo_height()
        ev = type("E", (), {"x": w // 3, "y": h // 2})()
        return best(lambda: editor._motion(ev), repeats)
    m100 = motion(ed)
    n_dims = len(ed.sk["dims"])
    ed.on_finish(None)
    big = editor(rectangles(250, dims=False))
    big.fit()
    root.update()
    m1000 = motion(big)
    big.on_finish(None)

    ed2 = editor(rectangles(5, dims=False))
    ed2.selection = [e["id"] for e in ed2.sk["entities"] if e["type"] == "line"]
    # the inspector's form, where the workspace builds the editor's panel
    panel_time = best(lambda: (app.form.clear(), ed2.build_panel(app.form.inner)), repeats)
    rels = len(ed2.relations_of_selection())
    ed2.on_finish(None)

    print(f"redraw, 100 entities + {n_dims} dimensions + badges ({n_items} items): "
          f"{redraw * 1e3:.2f} ms (goal {FRAME * 1e3:.1f} ms); bare canvas {plain * 1e3:.2f} ms; "
          + (f"ratio {redraw / plain:.1f}" if bare_items == n_items else
             f"no ratio: the bare canvas holds {bare_items} of the items"))
    print(f"drag step: solve {solve * 1e3:.2f} ms, redraw {redraw_after * 1e3:.2f} ms")
    dragged = off <= DRAG_TOL
    if not dragged:
        print(f"the dragged corner ended {off:.3g} m from the pointer: no drag step timed")
    print(f"_motion: {m100 * 1e3:.2f} ms at 100 entities, {m1000 * 1e3:.2f} ms at 1,000")
    print(f"build_panel with {rels} relations: {panel_time * 1e3:.2f} ms")
    root.destroy()
    drew = n_items > 0 and redrawn == n_items
    if not drew:
        print(f"the timed redraw left {redrawn} of the {n_items} items the editor drew: "
              "no redraw timed")
    met = redraw <= FRAME and drew and dragged
    print(f"goal: a redraw within one frame: {'met' if met else 'MISSED'}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
