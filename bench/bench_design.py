"""Design workspace display builds: a cache hit against the first build, and the
Tk thread's heartbeat while a fine build runs on a worker.

Usage: xvfb-run -a /usr/bin/python3 bench/bench_design.py [--build DIR] [--quick]

In the main window as a user's first start makes it (bench/_mainwin.py), a new
drawing opened in the Design workspace, whose own display builder (with the
window's viewer, which sets the quality: OpenGL or view) builds the
angle-bracket example once with the CAD kernel, then asks for it again and prints both times and their
ratio (goal: the hit under 1 % of the build; a build's time is the builder's own on its worker,
whose result comes at the builder's next poll, a hit's that of the call that answers it). Then asks for the fine mesh while a
50 ms Tk ``after`` heartbeat runs, and prints the longest gap between beats, the first
from the request on (goal: under 0.25 s). Then builds a 40 x 20 mm pad with a 5 mm hole 50 mm and
2 m deep at view and fine quality and prints the times (goal: the long part
under 3 times the short one plus 0.5 s). Exits 1 when a goal is missed. ``--build`` and
``--quick`` are accepted and unused.
"""

import argparse
import importlib
import math
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from qorvane import geostore, sketch  # noqa: E402
from qorvane.gui.templates import bracket_design_3d  # noqa: E402

import _skip
from _mainwin import design_window

HIT_GOAL = 0.01  # a cache hit's time over the first build's, under
GAP_GOAL = 0.25  # seconds between heartbeats during the fine build, under


def pump(root, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        root.update()
        time.sleep(0.005)


def holed_pad(depth):
    """A 40 x 20 mm pad with a 5 mm hole, ``depth`` deep."""
    sk = sketch.new("XY")
    sketch.rectangle(sk, 0.0, 0.0, 0.04, 0.02)
    sketch.circle(sk, 0.02, 0.01, 0.0025)
    g = geostore.empty(3)
    g["features"] = [{"name": "Pad", "kind": "extrude", "op": "add",
                      "params": {"sketch": sk, "depth": depth}}]
    return g


def worker_seconds(b):
    """The seconds of each build the builder ``b`` runs from now on, on its worker: its own
    work, without the wait for its next poll of the results (60 ms apart) that a cache hit,
    answered inside ``get``, does not have."""
    seconds, build = [], b._build

    def timed(*args):
        t = time.perf_counter()
        try:
            return build(*args)
        finally:
            seconds.append(time.perf_counter() - t)
    b._build = timed
    return seconds


def timed_build(b, g, fine, seconds):
    """(the worker's seconds of the build of ``g``, whether it gave a mesh)."""
    got, before = [], len(seconds)
    b.get(g, got.append, fine=fine)
    b.wait(600)
    built = len(seconds) == before + 1
    return seconds[-1] if built else math.nan, built and bool(got) and not isinstance(got[0], BaseException)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build")
    ap.add_argument("--quick", action="store_true")
    ap.parse_args()
    from qorvane.cad import session
    try:
        importlib.import_module("qorvane.cad.kernel")
    except ImportError:
        return _skip.not_checked("no CAD kernel")
    if not session.available():
        return _skip.not_checked("no CAD session (gmsh Python package)")
    opened = design_window("1400x900+0+0")
    if isinstance(opened, int):
        return opened
    root, a = opened
    b = a.workspaces.design.builder  # the workspace's own builder
    b.wait(120)
    print(f"the window's display quality: {b.quality(False)}")
    g = bracket_design_3d()["geometry"]
    got, worked = [], worker_seconds(b)
    b.get(g, got.append)
    b.wait(300)
    first = worked[0] if worked else math.nan
    t0 = time.perf_counter()
    b.get(g, got.append)
    hit = time.perf_counter() - t0
    ok = len(got) == 2 and got[0] is got[1] and not isinstance(got[0], BaseException)
    ratio = hit / first
    print(f"first build {first:8.3f} s   cache hit {hit * 1e3:8.3f} ms   "
          f"ratio {ratio * 100:.4f} %  (goal < {HIT_GOAL * 100:g} %){'' if ratio < HIT_GOAL else '  MISSED'}")
    beats = []

    def beat():
        beats.append(time.perf_counter())
        if b.busy():
            root.after(50, beat)
    fine, handed = [], []
    # the first gap opens as the fine build is asked for: the request's own part on the Tk
    # thread (its key, the copy handed to the worker) is a stall the user meets too
    beats.append(time.perf_counter())
    b.get(g, lambda mesh: (fine.append(mesh), handed.append(time.perf_counter())), fine=True)
    root.after(50, beat)
    b.wait(300)
    # the gap that holds the hand-over of the build ends at the beat after it
    end = time.monotonic() + 5.0
    while handed and not beats[-1] > handed[0] and time.monotonic() < end:
        root.update()
        time.sleep(0.005)
    gaps = [y - x for x, y in zip(beats, beats[1:])] or [0.0]
    worst = max(gaps)
    print(f"fine build: {len(beats)} beats, longest gap {worst * 1e3:7.1f} ms  (goal < {GAP_GOAL * 1e3:.0f} ms)"
          f"{'' if worst < GAP_GOAL else '  MISSED'}")
    if len(beats) < 3:  # a build over before two gaps were seen says nothing of the Tk thread
        print("the fine build ended before the heartbeat had two gaps: the goal is not checked")
        ok = False
    ok = ok and fine and not isinstance(fine[0], BaseException)
    thin_ok = True
    for q in (False, True):
        short, ok1 = timed_build(b, holed_pad(0.05), q, worked)
        long_, ok2 = timed_build(b, holed_pad(2.0), q, worked)
        good = ok1 and ok2 and long_ < 3 * short + 0.5
        thin_ok = thin_ok and good
        print(f"holed pad at {b.quality(q)}: 50 mm {short:7.3f} s   2 m {long_:7.3f} s  "
              f"(goal < 3 x + 0.5 s){'' if good else '  MISSED'}")
    ok = ok and thin_ok
    root.destroy()
    session.close()
    return 0 if ok and ratio < HIT_GOAL and worst < GAP_GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
