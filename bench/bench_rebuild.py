"""Main-window rebuild after a theme change, against the first making of
the same window (``App(...)``, its first ``build`` inside) in the same run.

Usage: /usr/bin/python3 bench/bench_rebuild.py [--repeat N]

Needs a display (run under xvfb-run). Reports the first making and the best
of N rebuilds (each a theme change, light and dark in turn, with the window
drawn afterwards); the goal is a rebuild under 1.5 s (a missed goal exits 1, and so
does a rebuild that did not end in the theme asked, in the settings and the palette
painted, with every widget made anew).
"""

import argparse
import os
import sys
import tempfile
import time
import tkinter as tk

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
GOAL = 1.5


def made_anew(root):
    """The names of the window's own widgets (a rebuild makes them all again)."""
    return {str(w) for w in root.winfo_children() if not isinstance(w, tk.Toplevel)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="2 rebuilds")
    ap.add_argument("--build", help="ignored: accepted for bench/run.py (no compiled benchmark here)")
    args = ap.parse_args()
    if args.quick:
        args.repeat = min(args.repeat, 2)
    os.environ["QORVANE_HOME"] = tempfile.mkdtemp(prefix="qorvane_bench_")
    from qorvane.gui import settings
    from qorvane.gui.app import App
    from qorvane.gui.look import apply_look
    from qorvane.gui.widgets import PAL

    root = tk.Tk()
    s = settings.load()
    s["theme"] = "light"
    apply_look(root, s, matplotlib=True)
    t0 = time.perf_counter()
    a = App(root, s, styled=True)
    first = time.perf_counter() - t0
    # what the start-up made stays out of the collector's walks, as the launcher leaves it
    from qorvane.gui.start import _freeze_start_up
    _freeze_start_up()
    root.update()
    a.show_step("results")
    root.update()
    times, faults = [], []
    for i in range(args.repeat):
        theme = "dark" if i % 2 == 0 else "light"
        before = made_anew(root)
        t0 = time.perf_counter()
        a.set_theme(theme)
        root.update()
        times.append(time.perf_counter() - t0)
        # the time counts only a rebuild that ended, in the theme asked, with new widgets
        if a.live_settings.rebuilding:
            faults.append(f"{theme}: the rebuild had not ended after the update")
        elif a.settings.get("theme") != theme:
            faults.append(f"{theme}: the window kept the theme {a.settings.get('theme')!r}")
        elif PAL.get("theme") != theme:
            faults.append(f"{theme}: the window painted the palette of {PAL.get('theme')!r}")
        elif before & made_anew(root):
            faults.append(f"{theme}: the window's widgets were not made anew")
        a.live_settings.settle()
    root.destroy()
    if faults:
        print("no rebuild timed: " + "; ".join(faults))
        return 1
    best = min(times)
    print("first window made %.3f s; rebuild after a theme change %.3f s (best of %d); "
          "goal < %.1f s" % (first, best, args.repeat, GOAL))
    print("PASS" if best < GOAL else "SLOW")
    return 0 if best < GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
