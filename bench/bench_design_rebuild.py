"""Design rebuilds after a parameter change, against the direct OpenCASCADE build.

Usage: /usr/bin/python3 bench/bench_design_rebuild.py [--build DIR] [--quick]
                                                      [--sizes 10,30,60] [--repeat N]
                                                      [--sketch 125,500]

Parts of 10, 30 and 60 features: a plate, then in turn a boss (extrude),
a pocket cut into it (extrude, cut), a round on one of its upright edges
(fillet, picked by name), a hole through the plate (extrude through all,
cut) and a row of two more holes (linear pattern of the hole). Each part is
built once with the CAD kernel (``kernel.build``, names on, as the design
workspace and scripts call it), then rebuilt after a change of the first
feature (the plate's thickness) and after a change of the last (a hole's
diameter), with new values each time. The anchor builds the same part
through ``gmsh.model.occ`` in one script, one boolean per feature as a
history rebuild does, synchronising only to pick the rounded edge. A
second anchor builds it in the same way but synchronises the model after
every feature, as any build that looks at the part's faces between features
must (Gmsh reads back the whole model then, whose cost grows with the part):
its column shows how much of the kernel's time that costs.

The kernel and the anchor each run in a process of their own (pin the bench
with taskset: both inherit the cores), and their builds take turns: in each
of ``--repeat`` rounds the anchor builds, then the kernel rebuilds after a
change of the first and of the last feature, each timed build after a
quarter of a second in which no process works (a user's pause between
edits; what a process does while idle cannot fall into another's timing).
Prints the medians and the
medians of each round's ratios; goals: a rebuild after a change of the first
feature within 1.5 x the anchor, and a change of the last feature within
0.2 x a change of the first. Exits 1 when a goal is missed. ``--quick``
runs the 10-feature part only (``--sizes ""`` none); ``--build`` is accepted
and unused.

Then one sketch of many rectangles in a grid, extruded (``--sketch``: the
numbers of rectangles, four lines each, ``""`` none; ``--quick``: 50 and 200), built anew
in each round (a new depth) by a process of its own per size, in turn. The
kernel's session there runs each feature's script and then names the part in
two requests, so that the script's and the naming's seconds are told apart.
Prints the seconds per face of the build, the script and the naming, and the
ratios of the script's and the naming's seconds per face at the largest size
to those at the smallest; goals: each at most 1.25 (both grow as the number
of faces: the sketch's regions are joined in one union, not one by one).
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

PLATE_T = 0.010   # plate thickness (m); the bosses stand on z = PLATE_T as drawn
BOSS_H = 0.008
SETTLE = 0.25     # seconds of quiet before each timed build
CELL = 0.04       # x pitch of the repeated group of features
HOLE_R = 0.003
GOAL_FIRST, GOAL_LAST = 1.5, 0.2
GOAL_SCALE = 1.25  # script and naming seconds per face, largest sketch against smallest


def plan(n, plate_t=PLATE_T, hole_r=HOLE_R):
    """The part of ``n`` features as plain numbers: a list of (kind, values)."""
    cells = (n - 1 + 4) // 5
    length = CELL * cells + 0.01
    out = [("plate", {"w": length, "h": 0.1, "t": plate_t})]
    i = 0
    while len(out) < n:
        x0 = CELL * i + 0.005
        step = (len(out) - 1) % 5
        if step == 0:
            out.append(("boss", {"i": i, "x": x0, "y": 0.01, "w": 0.02, "h": 0.02}))
        elif step == 1:
            out.append(("pocket", {"i": i, "x": x0 + 0.005, "y": 0.015, "w": 0.01, "h": 0.01}))
        elif step == 2:
            out.append(("round", {"i": i, "x": x0 + 0.02, "y": 0.01, "r": 0.003}))
        elif step == 3:
            out.append(("hole", {"i": i, "x": x0 + 0.03, "y": 0.02, "r": HOLE_R}))
        else:
            out.append(("row", {"i": i, "x": x0 + 0.03, "y": 0.02, "r": HOLE_R,
                                "pitch": 0.025, "count": 3}))
            i += 1
    if out[-1][0] == "hole":
        out[-1][1]["r"] = hole_r
    return out


# ---------------------------------------------------------------- the CAD kernel

def _kernel_design(steps, s):
    """The design record of ``steps``; rounds pick their edges by name from a
    build of the features before them."""
    from qorvane import geostore as G
    from qorvane import sketch
    from qorvane.cad import kernel as K

    def feature(kind, name, op="add", **params):
        return {"name": name, "uid": name, "kind": kind, "op": op, "params": params}

    def rect(x, y, w, h, off):
        sk = sketch.new("XY", off)
        sketch.rectangle(sk, x, y, w, h)
        return sk

    def circle(x, y, r, off):
        sk = sketch.new("XY", off)
        sketch.circle(sk, x, y, r)
        return sk

    g = G.empty(3)
    for kind, v in steps:
        feats = g["features"]
        if kind == "plate":
            f = feature("extrude", "Plate", sketch=rect(0, 0, v["w"], v["h"], 0.0), depth=v["t"])
        elif kind == "boss":
            f = feature("extrude", f"Boss{v['i']}", depth=BOSS_H,
                        sketch=rect(v["x"], v["y"], v["w"], v["h"], PLATE_T))
        elif kind == "pocket":
            f = feature("extrude", f"Pocket{v['i']}", op="cut", depth=0.004, reverse=True,
                        sketch=rect(v["x"], v["y"], v["w"], v["h"], PLATE_T + BOSS_H))
        elif kind == "round":
            i = v["i"]
            part = K.build(g, s=s)
            edge = part.edge_named(f"Boss{i}:side:L1|Boss{i}:side:L2")
            f = feature("fillet", f"Round{i}", radius=v["r"], edges=[part.pick("edges", edge.tag)])
        elif kind == "hole":
            f = feature("extrude", f"Hole{v['i']}", op="cut", mode="through",
                        sketch=circle(v["x"], v["y"], v["r"], PLATE_T))
        else:
            f = feature("pattern_linear", f"Row{v['i']}", source=f"Hole{v['i']}", dx=0, dy=1,
                        dz=0, count=v["count"], spacing=v["pitch"])
        feats.append(f)
    return g


def _set_first(g, t):
    g["features"][0]["params"]["depth"] = t


def _set_last(g, r):
    f = g["features"][-1]
    if f["kind"] != "extrude" or f["op"] != "cut":
        raise SystemExit("the last feature of the bench part must be a hole")
    f["params"]["sketch"]["entities"][-1]["r"] = r


class _Kernel:
    """The CAD kernel's side: the part built once, then rebuilt on request."""

    def __init__(self, n):
        from qorvane.cad import kernel as K
        from qorvane.cad import session

        self.K = K
        self.s = session.Session(timeout=1200)
        self.n = n
        self.g = _kernel_design(plan(n), self.s)
        part = K.build(self.g, s=self.s)
        if part.error is not None:
            raise SystemExit(f"the {n}-feature part fails: {part.error}")
        self.faces = len(part.faces)

    def run(self, what, k):
        if what == "first":
            _set_first(self.g, PLATE_T + 0.0002 * k)
        else:
            _set_last(self.g, HOLE_R - 0.00005 * k)
        t = time.perf_counter()
        part = self.K.build(self.g, s=self.s)
        took = time.perf_counter() - t
        if part.error is not None or len(part.faces) != self.faces:
            raise SystemExit(f"the {self.n}-feature part changed its faces when rebuilt")
        return took


# ---------------------------------------------------------------- the anchor

def _direct(gmsh, steps, synced=False):
    """The part built through gmsh.model.occ: one boolean per feature; with
    ``synced`` the model is synchronised after each."""
    occ = gmsh.model.occ
    hi = [steps[0][1]["w"], steps[0][1]["h"], PLATE_T + BOSS_H]
    through = 2 * sum(x * x for x in hi) ** 0.5 + max(hi)

    def prism(x, y, w, h, z, d):
        face = occ.addRectangle(x, y, z, w, h)
        return [e for e in occ.extrude([(2, face)], 0, 0, d) if e[0] == 3]

    def rod(x, y, r):
        face = occ.addDisk(x, y, PLATE_T - through, r, r)
        return [e for e in occ.extrude([(2, face)], 0, 0, 2 * through) if e[0] == 3]

    body = None
    for kind, v in steps:
        if kind == "plate":
            body = prism(0, 0, v["w"], v["h"], 0, v["t"])
        elif kind == "boss":
            body, _ = occ.fuse(body, prism(v["x"], v["y"], v["w"], v["h"], PLATE_T, BOSS_H))
        elif kind == "pocket":
            body, _ = occ.cut(body, prism(v["x"], v["y"], v["w"], v["h"], PLATE_T + BOSS_H, -0.004))
        elif kind == "round":
            occ.synchronize()
            e = 1e-6
            edges = gmsh.model.getEntitiesInBoundingBox(v["x"] - e, v["y"] - e, -e, v["x"] + e,
                                                        v["y"] + e, PLATE_T + BOSS_H + e, 1)
            body = occ.fillet([t for _, t in body], [t for _, t in edges], [v["r"]])
        elif kind == "hole":
            body, _ = occ.cut(body, rod(v["x"], v["y"], v["r"]))
        else:
            tools = []
            for j in range(1, v["count"]):
                tools += rod(v["x"], v["y"] + v["pitch"] * j, v["r"])
            body, _ = occ.cut(body, tools)
        if synced:
            occ.synchronize()
    occ.synchronize()
    return body


class _Direct:
    """The anchor's side: the part built through gmsh.model.occ on request."""

    def __init__(self, n, synced=False):
        import gmsh

        self.gmsh, self.n, self.synced = gmsh, n, synced
        gmsh.initialize(readConfigFiles=False)
        gmsh.option.setNumber("General.Terminal", 0)
        self.run("first", 0)  # warms the process
        self.faces = len(gmsh.model.getEntities(2))

    def run(self, what, k):
        gmsh = self.gmsh
        gmsh.clear()
        gmsh.model.add("anchor")
        t = time.perf_counter()
        _direct(gmsh, plan(self.n, plate_t=PLATE_T + 0.0002 * k), self.synced)
        return time.perf_counter() - t


# ---------------------------------------------------------------- a large sketch

def _grid_design(n, depth):
    """A sketch of ``n`` rectangles in a square grid (each a little taller than
    the one before, so no two are alike), extruded by ``depth``."""
    from qorvane import geostore as G
    from qorvane import sketch

    sk = sketch.new("XY", 0.0)
    side = max(1, math.ceil(math.sqrt(n)))
    for i in range(n):
        sketch.rectangle(sk, 0.03 * (i % side), 0.03 * (i // side), 0.02, 0.01 + 0.0001 * (i % 7))
    g = G.empty(3)
    g["features"].append({"name": "Pad", "uid": "Pad", "kind": "extrude", "op": "add",
                          "params": {"sketch": sk, "depth": depth}})
    return g


class _Sketch:
    """The CAD kernel's side for the large sketch: each build in a new state, each
    feature's script and naming in two requests, timed apart."""

    def __init__(self, n):
        from qorvane.cad import kernel as K
        from qorvane.cad import session

        times = self.times = {"script": 0.0, "naming": 0.0}

        class Split(session.Session):
            def feature(self, text, naming, folder=None):
                t = time.perf_counter()
                log = self.geo(text, folder=folder) if text.strip() else []
                t1 = time.perf_counter()
                faces, more = super().feature("", naming)
                times["script"] += t1 - t
                times["naming"] += time.perf_counter() - t1
                return faces, list(log) + list(more)

        self.K, self.n = K, n
        self.s = Split(timeout=3000)
        part = K.build(_grid_design(2, 0.01), s=self.s)  # warms the process
        if part.error is not None:
            raise SystemExit(f"the sketch part fails: {part.error}")
        self.faces = 6 * n

    def run(self, what, k):
        self.times.update(script=0.0, naming=0.0)
        g = _grid_design(self.n, 0.01 + 0.0002 * k)
        t = time.perf_counter()
        part = self.K.build(g, s=self.s)
        took = time.perf_counter() - t
        if part.error is not None or len(part.faces) != self.faces:
            raise SystemExit(f"the sketch of {self.n} rectangles gives {len(part.faces)} faces")
        return {"build": took, **self.times}


def _sketch_rows(sizes, repeat):
    """Print the large-sketch rows; True when the script's and the naming's goals are met."""
    med = statistics.median
    kids = [_Child("sketch", n) for n in sizes]
    got = {n: [] for n in sizes}
    for k in range(1, repeat + 1):
        for n, kid in zip(sizes, kids):
            got[n].append(kid.run("build", k))
    for kid in kids:
        kid.close()
    print(f"{'rects':>8} {'faces':>6} {'build ms/face':>14} {'script ms/face':>15} "
          f"{'naming ms/face':>15}")
    per = {}
    for n, kid in zip(sizes, kids):
        per[n] = {key: med([r[key] for r in got[n]]) / kid.faces * 1e3
                  for key in ("build", "script", "naming")}
        print(f"{n:8d} {kid.faces:6d} {per[n]['build']:14.3f} {per[n]['script']:15.3f} "
              f"{per[n]['naming']:15.3f}")
    a, b = sizes[0], sizes[-1]
    ratio = {key: per[b][key] / per[a][key] for key in per[a]}
    print(f"per face, {b} against {a} rectangles: build {ratio['build']:.2f}, "
          f"script {ratio['script']:.2f}, naming {ratio['naming']:.2f} "
          f"(goals: script and naming <= {GOAL_SCALE})", flush=True)
    return ratio["script"] <= GOAL_SCALE and ratio["naming"] <= GOAL_SCALE


# ---------------------------------------------------------------- driver

def _serve(which, n):
    """A child process: build, then answer "first k" / "last k" lines with the
    seconds of that rebuild."""
    if which == "kernel":
        side = _Kernel(n)
    elif which == "sketch":
        side = _Sketch(n)
    else:
        side = _Direct(n, synced=which == "synced")
    print(json.dumps({"faces": side.faces}), flush=True)
    for line in sys.stdin:
        what, k = line.split()
        print(json.dumps(side.run(what, int(k))), flush=True)


class _Child:
    def __init__(self, which, n):
        cmd = [sys.executable, os.path.abspath(__file__), "--child", which, "--sizes", str(n)]
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, bufsize=1)
        self.faces = self._read()["faces"]

    def _read(self):
        line = self.p.stdout.readline()
        if not line:
            raise SystemExit("a bench process failed")
        return json.loads(line)

    def run(self, what, k):
        # let every process finish what it does while idle (the CAD server
        # forks spare copies and ends dropped engines then) before a timed
        # build, so no code's idle work runs inside another's timing
        time.sleep(SETTLE)
        self.p.stdin.write(f"{what} {k}\n")
        return self._read()

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--sizes", default="10,30,60")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sketch", default="125,500")
    ap.add_argument("--child", choices=("kernel", "direct", "synced", "sketch"))
    args = ap.parse_args()
    sizes = [int(x) for x in args.sizes.split(",") if x]
    if args.child:
        _serve(args.child, sizes[0])
        return 0
    from qorvane.cad import session
    if not session.available():
        print("skipped: no CAD session (gmsh Python package)")
        return 0
    if args.quick:
        sizes = sizes[:1]
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"medians of {args.repeat} rounds (anchors, first, last in turn), {cpus} cores, "
          f"load {os.getloadavg()[0]:.1f}; OCC+sync: the anchor synchronised after each "
          "feature")
    if sizes:
        print(f"{'features':>8} {'faces':>6} {'OCC s':>8} {'OCC+sync s':>10} {'first s':>8} "
              f"{'last s':>8} {'first/OCC':>10} {'first/sync':>10} {'last/first':>10}")
    ok = True
    for n in sizes:
        d, ds, kern = _Child("direct", n), _Child("synced", n), _Child("kernel", n)
        occ, synced, first, last = [], [], [], []
        for k in range(1, args.repeat + 1):
            occ.append(d.run("first", k))
            synced.append(ds.run("first", k))
            first.append(kern.run("first", k))
            last.append(kern.run("last", k))
        for child in (d, ds, kern):
            child.close()
        med = statistics.median
        r1 = med([a / b for a, b in zip(first, occ)])
        rs = med([a / b for a, b in zip(first, synced)])
        r2 = med([a / b for a, b in zip(last, first)])
        ok = ok and r1 <= GOAL_FIRST and r2 <= GOAL_LAST and d.faces == kern.faces
        print(f"{n:8d} {kern.faces:6d} {med(occ):8.3f} {med(synced):10.3f} {med(first):8.3f} "
              f"{med(last):8.3f} {r1:10.2f} {rs:10.2f} {r2:10.3f}", flush=True)
    if sizes:
        print(f"goals: first/OCC <= {GOAL_FIRST}, last/first <= {GOAL_LAST}:",
              "met" if ok else "MISSED")
    sketch_sizes = [50, 200] if args.quick else [int(x) for x in args.sketch.split(",") if x]
    if len(sketch_sizes) >= 2:
        scale = _sketch_rows(sketch_sizes, args.repeat)
        print("goals: script and naming per face:", "met" if scale else "MISSED")
        ok = ok and scale
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
