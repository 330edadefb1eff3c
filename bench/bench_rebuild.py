"""Main-window rebuild after a theme change, against the first ``build`` of
the same window in the same run.

Usage: /usr/bin/python3 bench/bench_rebuild.py [--repeat N]

Needs a display (run under xvfb-run). Reports the first build and the best
of N rebuilds (each a theme change, light and dark in turn, with the window
drawn afterwards); the goal is a rebuild under 1.5 s (a missed goal exits 1).
"""

import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
GOAL = 1.5


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="2 rebuilds")
    ap.add_argument("--build", help="ignored: accepted for bench/run.py (no compiled benchmark here)")
    args = ap.parse_args()
    if args.quick:
        args.repeat = min(args.repeat, 2)
    os.environ["QORVANE_HOME"] = tempfile.mkdtemp(prefix="qorvane_bench_")
    import tkinter as tk

    from qorvane.gui import settings
    from qorvane.gui.app import App
    from qorvane.gui.look import apply_look

    first = []
    build = App.build

    def timed_build(self):
        t0 = time.perf_counter()
        build(self)
        first.append(time.perf_counter() - t0)

    root = tk.Tk()
    s = settings.load()
    s["theme"] = "light"
    apply_look(root, s, matplotlib=True)
    App.build = timed_build
    a = App(root, s, styled=True)
    App.build = build
    root.update()
    a.show_step("results")
    root.update()
    times = []
    for i in range(args.repeat):
        t0 = time.perf_counter()
        a.set_theme("dark" if i % 2 == 0 else "light")
        root.update()
        times.append(time.perf_counter() - t0)
    root.destroy()
    best = min(times)
    print("first build %.3f s; rebuild after a theme change %.3f s (best of %d); goal < %.1f s"
          % (first[0], best, args.repeat, GOAL))
    print("PASS" if best < GOAL else "SLOW")
    return 0 if best < GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
