"""The Design property panel's live preview: ten keystrokes 100 ms apart into a field start
one build, and a preview of settings seen before answers from the builder's cache in under
2 % of the time of a build (the real Gmsh builds a block with a linear pattern of it).

Usage: xvfb-run -a /usr/bin/python3 bench/bench_designprops.py [--build DIR] [--quick]

Needs a display and gmsh. The window is the main window (`App`) with a design of one block
opened as a project file is, in its Design workspace, whose property panel of a new linear
pattern is opened as the ribbon opens it; the builds are the workspace's own builder's,
counted by the designs its cache gained; a build's time is that of the builder's own build on
its worker (the preview that shows it comes at the builder's next poll). ``--quick`` takes fewer
repeats of the cached preview; ``--build`` is ignored. A missed goal, or a cached preview that did not answer at
once, exits 1.
"""

import argparse
import copy
import os
import sys
import time

import _skip
from _mainwin import design_window

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
GOAL = 0.02
BLOCK = {"name": "Block", "kind": "box", "op": "add",
         "params": {"x": 0, "y": 0, "z": 0, "dx": 0.02, "dy": 0.01, "dz": 0.005}}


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
    return ready()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", help="ignored")
    ap.add_argument("--quick", action="store_true", help="fewer repeats")
    args = ap.parse_args()
    from qorvane.geometry import gmsh_command
    if gmsh_command() is None:
        return _skip.not_checked("gmsh is not installed")
    opened = design_window("1400x900+0+0")
    if isinstance(opened, int):
        return opened
    root, a = opened
    from qorvane.gui._designtree import new_feature
    from qorvane.gui.widgets import value_si
    project = copy.deepcopy(a.project)          # the design of one block, as a file holds it
    project["geometry"]["features"] = [copy.deepcopy(BLOCK)]
    a.load_project(project, None)
    a.switch_workspace("design")
    ws = a.workspaces.design
    builder = ws.builder
    if not wait(root, lambda: not builder.busy() and len(builder.cache) >= 1):
        print("the block was not built within 120 s")
        return 1
    seen = set(builder.cache)

    def builds():
        """The designs built since the block: the keys the window's cache gained."""
        return len(set(builder.cache) - seen)

    # the build's own seconds, on the builder's worker: the preview's answer comes later, at the
    # builder's next poll of its results (60 ms apart) after the panel's own delay, which a cache
    # hit, answered inside the call, does not wait for
    worked, designs, build_on_worker = [], [], builder._build

    def timed_build(*args):
        designs.append(args[1])  # (key, design, quality): the design the worker builds
        t = time.perf_counter()
        try:
            return build_on_worker(*args)
        finally:
            worked.append(time.perf_counter() - t)
    builder._build = timed_build
    t0 = time.perf_counter()
    ws.open_property(new_feature("pattern_linear", "pattern", ws.feats, ""), len(ws.feats), True)
    p = ws.prop
    if not wait(root, lambda: builds() == 1 and not builder.busy() and ws._answered == ws._asked):
        print("the pattern's first preview was not built within 120 s")
        return 1
    answered = time.perf_counter() - t0
    build = worked[0]
    first = p.v["spacing"].get()
    n0, d0 = builds(), len(designs)
    for i in range(10):
        p.v["spacing"].set(str(0.030 + 0.001 * i))
        pump(root, 0.1)
    wait(root, lambda: builds() > n0 and not builder.busy(), 30.0)
    pump(root, 0.8)
    typed = builds() - n0
    # the build the keystrokes started is of what the field holds after the last of them
    want = value_si(p.v["spacing"])
    got = [d["features"][-1]["params"].get("spacing") for d in designs[d0:]]
    last_typed = got[-1:] == [want]
    # settings seen before: the first spacing again, answered inside the builder's get
    p.v["spacing"].set(first)
    pump(root, 0.05)
    repeats = 3 if args.quick else 10
    times, late = [], 0
    for _ in range(repeats):
        before = builds()
        t = time.perf_counter()
        ws._shown_key = None
        p.preview(force=True)
        times.append(time.perf_counter() - t)
        if builder.busy() or ws._answered != ws._asked or builds() != before:
            late += 1
    cached = min(times)
    print("first build (block and pattern):  %.3f s on the builder's worker (the preview shown %.3f s "
          "after the panel opened)" % (build, answered))
    print("builds for 10 keystrokes 100 ms apart: %d (goal 1)" % typed)
    if not last_typed:
        print(f"the last build after the keystrokes was of the spacings {got} (the field holds {want!r}): "
              "not the preview of what was typed")
    print("cached preview: %.2f ms = %.2f %% of a build (goal under %.0f %%)"
          % (cached * 1e3, 100 * cached / build, 100 * GOAL))
    if late:
        print(f"{late} of {repeats} cached previews did not answer at once: not a cache hit timed")
    ok = typed == 1 and last_typed and cached < GOAL * build and not late
    print(f"goals: {'met' if ok else 'MISSED'}")
    root.destroy()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
