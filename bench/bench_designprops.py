"""The Design property panel's live preview: ten keystrokes 100 ms apart into a field start
one build, and a preview of settings seen before answers from the builder's cache in under
2 % of the time of a build (the real Gmsh builds a block with a linear pattern of it).

Usage: xvfb-run -a /usr/bin/python3 bench/bench_designprops.py [--build DIR] [--quick]

Needs a display and gmsh. Uses the stand-in workspace of the panel's tests.
"""

import argparse
import os
import sys
import time
import tkinter as tk

import _skip

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
GOAL = 0.02


def pump(root, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        root.update()
        time.sleep(0.002)


def wait(root, ready, seconds=120.0):
    end = time.monotonic() + seconds
    while not ready() and time.monotonic() < end:
        root.update()
        time.sleep(0.002)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", help="ignored")
    ap.add_argument("--quick", action="store_true", help="fewer repeats")
    args = ap.parse_args()
    from qorvane.geometry import gmsh_command
    if gmsh_command() is None:
        return _skip.not_checked("gmsh is not installed")
    from tests.gui import _designprops_stand_in as S
    from qorvane.gui import widgets
    from qorvane.units import UnitSystem
    S.install()
    root = tk.Tk()
    widgets.setup_style(root)
    widgets.set_units(UnitSystem.preset("mm"))
    block = S.feature("Block", "box", x=0, y=0, z=0, dx=0.02, dy=0.01, dz=0.005)
    builder = S.GmshBuilder(root, size=0.002)
    ws, p = S.open_panel(root, "pattern_linear", feats=[block], builder=builder,
                         op="pattern", timers=False)
    shown = ws.app.viewer.solids
    t0 = time.perf_counter()
    wait(root, lambda: len(shown) == 1)
    build = time.perf_counter() - t0
    n0 = builder.builds
    for i in range(10):
        p.v["spacing"].set(str(30 + i))
        pump(root, 0.1)
    wait(root, lambda: builder.builds > n0 and not builder.busy(), 30.0)
    pump(root, 0.8)
    builds = builder.builds - n0
    # settings seen before: the first spacing again, answered inside the builder's get
    p.v["spacing"].set("20")
    repeats = 3 if args.quick else 10
    times = []
    for _ in range(repeats):
        before = len(shown)
        t = time.perf_counter()
        ws._shown_key = None
        p.preview(force=True)
        times.append(time.perf_counter() - t)
        assert len(shown) == before + 1, "the cached preview did not answer at once"
    cached = min(times)
    print("first build (block and pattern):  %.3f s" % build)
    print("builds for 10 keystrokes 100 ms apart: %d (goal 1)" % builds)
    print("cached preview: %.2f ms = %.2f %% of a build (goal under %.0f %%)"
          % (cached * 1e3, 100 * cached / build, 100 * GOAL))
    ok = builds == 1 and cached < GOAL * build
    root.destroy()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
