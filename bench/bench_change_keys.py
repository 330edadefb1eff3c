"""Change keys of the main window (``current_mesh_key`` and ``solve_key``,
computed at every project change) on the largest example project, against
one ``json.dumps(sort_keys=True)`` of that project in the same run.

Usage: /usr/bin/python3 bench/bench_change_keys.py [--repeat N]

The keys are the main window's own (bench/_mainwin.py: a fresh home, the
project taken in as the window opens one, ``load_project``); it needs a
display (run under xvfb-run). The goal is under 5 ms for each key; a missed
goal exits 1, and so does a change of the mesh settings that leaves a key
as it was.
"""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
GOAL = 0.005


def largest_project():
    """The example project with the longest JSON text (a default 3D flow
    project when the examples are not installed)."""
    from qorvane.gui import project as P
    try:
        from qorvane.gui.templates import TEMPLATES
        projects = [row[2]() for row in TEMPLATES]
    except ImportError:
        projects = [P.new_project(a, d) for a, *_ in P.ANALYSES for d in (2, 3)]
    return max(projects, key=lambda p: len(json.dumps(p)))


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=50)
    ap.add_argument("--quick", action="store_true", help="10 repeats")
    ap.add_argument("--build", help="ignored: accepted for bench/run.py (no compiled benchmark here)")
    args = ap.parse_args()
    if args.quick:
        args.repeat = min(args.repeat, 10)
    sys.path.insert(0, HERE)
    from _mainwin import main_window
    opened = main_window("1400x900+0+0")
    if isinstance(opened, int):
        return opened
    root, w = opened
    w.load_project(largest_project(), None)
    root.update()
    dumps = best(lambda: json.dumps(w.project, sort_keys=True), args.repeat)
    mesh = best(w.current_mesh_key, args.repeat)
    solve = best(w.solve_key, args.repeat)
    print("project of %d characters: json.dumps %.3f ms; current_mesh_key %.3f ms; "
          "solve_key %.3f ms; goal < %.0f ms each"
          % (len(json.dumps(w.project)), dumps * 1e3, mesh * 1e3, solve * 1e3, GOAL * 1e3))
    # keys that stay the same when the project changes are quickly made and no change keys
    keys = w.current_mesh_key(), w.solve_key()
    w.project["mesh"]["bench_probe"] = 1
    moved = w.current_mesh_key() != keys[0] and w.solve_key() != keys[1]
    del w.project["mesh"]["bench_probe"]
    root.destroy()
    if not moved:
        print("a change of the mesh settings left a key as it was: no change keys timed")
    met = max(mesh, solve) < GOAL and moved
    print("PASS" if met else "SLOW")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
