"""Design rebuilds after a parameter change, against the direct OpenCASCADE build.

Usage: /usr/bin/python3 bench/bench_design_rebuild.py [--build DIR] [--quick]
                                                      [--sizes 10,30,60] [--repeat N]
                                                      [--parts bracket,flange,plate40]
                                                      [--sketch 125,500]

The bench's own parts of 10, 30 and 60 features (``--sizes``): a plate, then in
turn a boss (extrude), a pocket cut into it (extrude, cut), a round on one of
its upright edges (fillet, picked by name), a hole through the plate (extrude
through all, cut) and a row of two more holes (linear pattern of the hole).
Parts that are not its own (``--parts``): an angle bracket (a wall, ribs,
rounds, a pocket, mounting holes and their copy, a hole down through the
wall), a flange (a hub, the round where it meets the disk, a bore, six bolt
holes by a circular pattern) and a plate of 40 features in another order;
each ends with one small hole. Each part is built once with the CAD kernel
(``kernel.build``, names on, as the design workspace and scripts call it),
then rebuilt after a change of the first feature (the base's thickness) and
after a change of the last (the hole's diameter), with new values each time.

The anchor builds the same part through ``gmsh.model.occ`` in one script, one
boolean per feature as a history rebuild does, synchronising only to pick the
rounded edges, and with the shapes the kernel's script makes: rectangles of
four lines, circles swept from a point (this Gmsh's ``addDisk`` has an
ellipse for its edge, whose booleans are 1.4-1.7 times slower; the kernel
writes every disk as a true circle), cuts through all as long as the
geometry builder makes them. A second anchor builds it in the same way but
synchronises the model after every feature, as any build that looks at the
part's faces between features must (Gmsh reads back the whole model then,
whose cost grows with the part): its column shows how much of the kernel's
time that costs. "floor" is Gmsh's own share of a last-feature rebuild: the
last hole's tool and cut alone, on the part built up to it, synchronised.

The kernel and the anchor each run in a process of their own (pin the bench
with taskset: both inherit the cores), and their builds take turns: in each
of ``--repeat`` rounds the anchors build, then the kernel rebuilds after a
change of the first and of the last feature, then the floor is timed, each
timed build after a quarter of a second in which no process works (a user's
pause between edits; what a process does while idle cannot fall into
another's timing). Prints the medians and the medians of each round's
ratios; goals: a rebuild after a change of the first feature within 1.3 x
the anchor, and a change of the last feature within 0.1 x a change of the
first; where Gmsh's own floor is most of the latter, a line says so. Each
timed build also reports its faces and volume (measured after the timing):
the anchors build the same values as the kernel's rebuild of that round (their
first-feature builds with the last hole of the round before, the floor with
both changes), and a round whose faces or volume (relative 1e-6) differ in
either anchor, the synchronised one too, fails the row. Exits 1 when a goal is
missed or an anchor's part differs from the kernel's. ``--quick`` runs the 10-feature part and the first other part only
(``--sizes ""``, ``--parts ""``: none); ``--build`` is accepted and unused.

Then one sketch of many rectangles in a grid, extruded (``--sketch``: the
numbers of rectangles, four lines each, ``""`` none; ``--quick``: 50 and 200), built anew
in each round (a new depth) by a process of its own per size, in turn. The
build is timed as a user's, in a session as it comes; a second session of that
process then builds the same design running each feature's script and then naming
the part in two requests, so that the script's and the naming's seconds are told apart.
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

import _skip

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

PLATE_T = 0.010   # plate thickness (m); the bosses stand on z = PLATE_T as drawn
BOSS_H = 0.008
SETTLE = 0.25     # seconds of quiet before each timed build
CELL = 0.04       # x pitch of the repeated group of features
HOLE_R = 0.003
GOAL_FIRST, GOAL_LAST = 1.3, 0.1
VOL_TOL = 1e-6    # relative difference of the kernel's and the anchor's volumes
GOAL_SCALE = 1.25  # script and naming seconds per face, largest sketch against smallest


def plan(n, plate_t=PLATE_T, hole_r=HOLE_R):
    """The bench's own part of ``n`` features as steps (see :func:`_kernel_design`)."""
    cells = (n - 1 + 4) // 5
    length = CELL * cells + 0.01
    out = [("plate", {"x": 0.0, "y": 0.0, "w": length, "h": 0.1, "t": plate_t})]
    i = 0
    while len(out) < n:
        x0 = CELL * i + 0.005
        step = (len(out) - 1) % 5
        if step == 0:
            out.append(("boss", {"name": f"Boss{i}", "x": x0, "y": 0.01, "w": 0.02, "h": 0.02,
                                 "z": PLATE_T, "d": BOSS_H}))
        elif step == 1:
            out.append(("pocket", {"name": f"Pocket{i}", "x": x0 + 0.005, "y": 0.015,
                                   "w": 0.01, "h": 0.01, "z": PLATE_T + BOSS_H, "d": 0.004}))
        elif step == 2:
            out.append(("round", {"name": f"Round{i}", "boss": f"Boss{i}", "lines": ("L1", "L2"),
                                  "x": x0 + 0.02, "y": 0.01, "top": PLATE_T + BOSS_H,
                                  "r": 0.003}))
        elif step == 3:
            out.append(("hole", {"name": f"Hole{i}", "x": x0 + 0.03, "y": 0.02, "r": HOLE_R,
                                 "z": PLATE_T}))
        else:
            out.append(("row", {"name": f"Row{i}", "source": f"Hole{i}", "pitch": 0.025,
                                "count": 3}))
            i += 1
    if out[-1][0] == "hole":
        out[-1][1]["r"] = hole_r
    return out


def bracket(plate_t=0.010, hole_r=0.0025):
    """An angle bracket: a base plate, an upright wall with two ribs, rounds on the
    wall's front corners, a pocket in the base, two mounting holes (a hole and its
    copy), a hole down through the wall and a small hole in the pocket's floor last."""
    t0 = 0.010
    return [
        ("plate", {"x": 0.0, "y": 0.0, "w": 0.12, "h": 0.06, "t": plate_t}),
        ("boss", {"name": "Wall", "x": 0.01, "y": 0.048, "w": 0.1, "h": 0.012, "z": t0,
                  "d": 0.05}),
        ("round", {"name": "RoundL", "boss": "Wall", "lines": ("L1", "L4"), "x": 0.01,
                   "y": 0.048, "top": t0 + 0.05, "r": 0.005}),
        ("round", {"name": "RoundR", "boss": "Wall", "lines": ("L1", "L2"), "x": 0.11,
                   "y": 0.048, "top": t0 + 0.05, "r": 0.005}),
        ("boss", {"name": "RibL", "x": 0.02, "y": 0.036, "w": 0.006, "h": 0.012, "z": t0,
                  "d": 0.025}),
        ("boss", {"name": "RibR", "x": 0.094, "y": 0.036, "w": 0.006, "h": 0.012, "z": t0,
                  "d": 0.025}),
        ("pocket", {"name": "Pocket", "x": 0.035, "y": 0.01, "w": 0.05, "h": 0.022,
                    "z": t0 + 0.003, "d": 0.007}),
        ("hole", {"name": "Mount", "x": 0.012, "y": 0.015, "r": 0.004, "z": t0}),
        ("row", {"name": "Mounts", "source": "Mount", "dx": 1, "dy": 0, "pitch": 0.096,
                 "count": 2}),
        ("hole", {"name": "Cable", "x": 0.06, "y": 0.054, "r": 0.003, "z": t0 + 0.05}),
        ("hole", {"name": "Pin", "x": 0.06, "y": 0.021, "r": hole_r, "z": t0 - 0.004}),
    ]


def flange(plate_t=0.012, hole_r=0.002):
    """A flange: a disk with a hub, a round where they meet, a bore, one bolt hole
    repeated six times round the axis and a small pin hole last."""
    return [
        ("disk", {"name": "Disk", "x": 0.0, "y": 0.0, "r": 0.05, "t": plate_t}),
        ("hub", {"name": "Hub", "x": 0.0, "y": 0.0, "r": 0.022, "z": 0.012, "d": 0.018}),
        ("ring_round", {"name": "Fillet", "base": "Disk", "hub": "Hub", "x": 0.0, "y": 0.0,
                        "r": 0.022, "fillet": 0.003}),
        ("hole", {"name": "Bore", "x": 0.0, "y": 0.0, "r": 0.012, "z": 0.03}),
        ("hole", {"name": "Bolt", "x": 0.036, "y": 0.0, "r": 0.004, "z": 0.012}),
        ("ring", {"name": "Bolts", "source": "Bolt", "x": 0.0, "y": 0.0, "count": 6}),
        ("hole", {"name": "Pin", "x": 0.0, "y": 0.03, "r": hole_r, "z": 0.012}),
    ]


def plate40(plate_t=0.008, hole_r=0.002):
    """A plate of 40 features in another order than the bench's own: eight bosses,
    each followed by its round, a pocket in the plate and a hole, then six more
    holes and a small one last. Pockets are cut from above the plate, so that their
    floors stay where they are when the plate grows thicker."""
    t0 = 0.008
    out = [("plate", {"x": 0.0, "y": 0.0, "w": 0.2, "h": 0.12, "t": plate_t})]
    for i in range(8):
        x, y = 0.01 + 0.047 * (i % 4), 0.012 + 0.06 * (i // 4)
        out += [("boss", {"name": f"B{i}", "x": x, "y": y, "w": 0.018, "h": 0.014, "z": t0,
                          "d": 0.006 + 0.001 * i}),
                ("round", {"name": f"R{i}", "boss": f"B{i}", "lines": ("L2", "L3"),
                           "x": x + 0.018, "y": y + 0.014, "top": t0 + 0.006 + 0.001 * i,
                           "r": 0.002}),
                ("pocket", {"name": f"P{i}", "x": x + 0.024, "y": y, "w": 0.012, "h": 0.02,
                            "z": t0 + 0.003, "d": 0.006}),
                ("hole", {"name": f"H{i}", "x": x + 0.009, "y": y + 0.03, "r": 0.003,
                          "z": t0})]
    for j in range(6):
        out.append(("hole", {"name": f"E{j}", "x": 0.03 + 0.03 * j, "y": 0.112, "r": 0.0025,
                             "z": t0}))
    out.append(("hole", {"name": "Last", "x": 0.195, "y": 0.06, "r": hole_r, "z": t0}))
    return out


#: the parts that are not the bench's own, by name: (steps(plate_t, hole_r), the
#: first feature's thickness, the last hole's radius)
PARTS = {"bracket": (bracket, 0.010, 0.0025), "flange": (flange, 0.012, 0.002),
         "plate40": (plate40, 0.008, 0.002)}


def part_steps(part, k_first=0, k_last=0):
    """The steps of ``part`` ("plate<n>" or a key of :data:`PARTS`) after the k-th change
    of its first feature (the thickness 0.2 mm more each) and of its last (the hole's
    radius 0.05 mm less each)."""
    if part.startswith("plate") and part[5:].isdigit():
        make, t, r = (lambda t, r: plan(int(part[5:]), t, r)), PLATE_T, HOLE_R
    else:
        make, t, r = PARTS[part]
    return make(t + 0.0002 * k_first, r - 0.00005 * k_last)


def _extent(steps):
    """(lo, hi) of the material the steps add, as the geometry builder works it out
    for the length of a cut through all."""
    lo, hi = [math.inf] * 3, [-math.inf] * 3
    for kind, v in steps:
        if kind == "plate":
            box = (v["x"], v["y"], 0.0, v["x"] + v["w"], v["y"] + v["h"], v["t"])
        elif kind == "boss":
            box = (v["x"], v["y"], v["z"], v["x"] + v["w"], v["y"] + v["h"], v["z"] + v["d"])
        elif kind == "disk":
            box = (v["x"] - v["r"], v["y"] - v["r"], 0.0, v["x"] + v["r"], v["y"] + v["r"],
                   v["t"])
        elif kind == "hub":
            box = (v["x"] - v["r"], v["y"] - v["r"], v["z"], v["x"] + v["r"], v["y"] + v["r"],
                   v["z"] + v["d"])
        else:
            continue
        lo = [min(a, b) for a, b in zip(lo, box[:3])]
        hi = [max(a, b) for a, b in zip(hi, box[3:])]
    return lo, hi


# ---------------------------------------------------------------- the CAD kernel

def _kernel_design(steps, s):
    """The design record of ``steps``; rounds pick their edges by name from a
    build of the features before them."""
    from qorvane import geostore as G
    from qorvane import sketch
    from qorvane.cad import kernel as K

    def feature(kind, name, op="add", **params):
        return {"name": name, "uid": name, "kind": kind, "op": op, "params": params}

    def rect(v, off):
        sk = sketch.new("XY", off)
        sketch.rectangle(sk, v["x"], v["y"], v["w"], v["h"])
        return sk

    def circle(v, off):
        sk = sketch.new("XY", off)
        sketch.circle(sk, v["x"], v["y"], v["r"])
        return sk

    def picked(edge_name):
        part = K.build(g, s=s)
        if part.error is not None:
            raise SystemExit(f"the bench part fails before a round: {part.error}")
        return part.pick("edges", part.edge_named(edge_name).tag)

    g = G.empty(3)
    for kind, v in steps:
        feats = g["features"]
        if kind == "plate":
            f = feature("extrude", "Plate", sketch=rect(v, 0.0), depth=v["t"])
        elif kind == "disk":
            f = feature("extrude", v["name"], sketch=circle(v, 0.0), depth=v["t"])
        elif kind == "boss":
            f = feature("extrude", v["name"], depth=v["d"], sketch=rect(v, v["z"]))
        elif kind == "hub":
            f = feature("extrude", v["name"], depth=v["d"], sketch=circle(v, v["z"]))
        elif kind == "pocket":
            f = feature("extrude", v["name"], op="cut", depth=v["d"], reverse=True,
                        sketch=rect(v, v["z"]))
        elif kind == "round":
            b = v["boss"]
            name = "|".join(sorted(f"{b}:side:{x}" for x in v["lines"]))
            f = feature("fillet", v["name"], radius=v["r"], edges=[picked(name)])
        elif kind == "ring_round":
            part = K.build(g, s=s)
            cap, side = f"{v['base']}:end", f"{v['hub']}:side:"
            edge = next(e for e in part.edges.values()
                        if cap in e.name.split("|")
                        and any(n.startswith(side) for n in e.name.split("|")))
            f = feature("fillet", v["name"], radius=v["fillet"],
                        edges=[part.pick("edges", edge.tag)])
        elif kind == "hole":
            f = feature("extrude", v["name"], op="cut", mode="through", sketch=circle(v, v["z"]))
        elif kind == "row":
            f = feature("pattern_linear", v["name"], source=v["source"], dx=v.get("dx", 0),
                        dy=v.get("dy", 1), dz=0, count=v["count"], spacing=v["pitch"])
        else:
            f = feature("pattern_circular", v["name"], source=v["source"], x=v["x"], y=v["y"],
                        z=0, ax=0, ay=0, az=1, count=v["count"], angle=360)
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

    def __init__(self, part):
        from qorvane.cad import kernel as K
        from qorvane.cad import session

        self.K = K
        self.s = session.Session(timeout=1200)
        self.part = part
        self.g = _kernel_design(part_steps(part), self.s)
        built = K.build(self.g, s=self.s)
        if built.error is not None:
            raise SystemExit(f"the part {part} fails: {built.error}")
        self.faces = len(built.faces)

    def run(self, what, k):
        steps = part_steps(self.part, k_first=k, k_last=k)
        if what == "first":
            _set_first(self.g, steps[0][1]["t"])
        else:
            _set_last(self.g, steps[-1][1]["r"])
        t = time.perf_counter()
        part = self.K.build(self.g, s=self.s)
        took = time.perf_counter() - t
        if part.error is not None or len(part.faces) != self.faces:
            raise SystemExit(f"the part {self.part} changed its faces when rebuilt")
        vol = self.K.mass_properties(self.s)["volume"]
        return {"t": took, "faces": len(part.faces), "volume": vol}


# ---------------------------------------------------------------- the anchor

def _direct(gmsh, steps, synced=False, stop=None):
    """The part built through gmsh.model.occ with the shapes the kernel's script
    makes: a rectangle as four lines, its loop and a plane surface, a circle swept
    from its start point (a true circle, not Gmsh's ellipse-edged disk), each at
    z = 0, moved to its plane and extruded; cuts through all as long as the
    geometry builder makes them, a copy of a hole made anew and moved; one boolean
    per feature. With ``synced`` the model is synchronised after each feature; with
    ``stop`` only the steps before it are built."""
    occ = gmsh.model.occ
    lo, hi = _extent(steps)
    diag = sum((b - a) ** 2 for a, b in zip(lo, hi)) ** 0.5
    through = 2 * diag + max(abs(x) for x in lo + hi)
    holes = {}

    def rect_face(v):
        x, y, w, h = v["x"], v["y"], v["w"], v["h"]
        p = [occ.addPoint(x, y, 0), occ.addPoint(x + w, y, 0), occ.addPoint(x + w, y + h, 0),
             occ.addPoint(x, y + h, 0)]
        lines = [occ.addLine(p[i], p[(i + 1) % 4]) for i in range(4)]
        return occ.addPlaneSurface([occ.addCurveLoop(lines)])

    def disk_face(v):
        x, y, r = v["x"], v["y"], v["r"]
        p = occ.addPoint(x + r, y, 0)
        curve = [t for d, t in occ.revolve([(0, p)], x, y, 0, 0, 0, 1, 2 * math.pi) if d == 1]
        return occ.addPlaneSurface([occ.addCurveLoop(curve)])

    def solid(face, z, d):
        if z:
            occ.translate([(2, face)], 0, 0, z)
        return [e for e in occ.extrude([(2, face)], 0, 0, d) if e[0] == 3]

    def rod(v):
        return solid(disk_face(v), v["z"] - through, 2 * through)

    def edges_in(x0, y0, z0, x1, y1, z1):
        occ.synchronize()
        e = 1e-6
        return [t for _, t in gmsh.model.getEntitiesInBoundingBox(x0 - e, y0 - e, z0 - e,
                                                                   x1 + e, y1 + e, z1 + e, 1)]

    body = None
    first_t = steps[0][1]["t"]
    for kind, v in steps[:stop]:
        if kind == "plate":
            body = solid(rect_face(v), 0.0, v["t"])
        elif kind == "disk":
            body = solid(disk_face(v), 0.0, v["t"])
        elif kind == "boss":
            body, _ = occ.fuse(body, solid(rect_face(v), v["z"], v["d"]))
        elif kind == "hub":
            body, _ = occ.fuse(body, solid(disk_face(v), v["z"], v["d"]))
        elif kind == "pocket":
            body, _ = occ.cut(body, solid(rect_face(v), v["z"] - v["d"], v["d"]))
        elif kind == "round":
            edges = edges_in(v["x"], v["y"], 0.0, v["x"], v["y"], v["top"])
            body = occ.fillet([t for _, t in body], edges, [v["r"]])
        elif kind == "ring_round":
            z, r = max(first_t, 0.012), v["r"]
            edges = edges_in(v["x"] - r, v["y"] - r, z, v["x"] + r, v["y"] + r, z)
            body = occ.fillet([t for _, t in body], edges, [v["fillet"]])
        elif kind == "hole":
            holes[v["name"]] = v
            body, _ = occ.cut(body, rod(v))
        elif kind == "row":
            src = holes[v["source"]]
            tools = []
            for j in range(1, v["count"]):
                made = rod(src)
                occ.translate(made, v.get("dx", 0) * v["pitch"] * j,
                              v.get("dy", 1) * v["pitch"] * j, 0)
                tools += made
            body, _ = occ.cut(body, tools)
        else:
            src = holes[v["source"]]
            tools = []
            for j in range(1, v["count"]):
                made = rod(src)
                occ.rotate(made, v["x"], v["y"], 0, 0, 0, 1, 2 * math.pi * j / v["count"])
                tools += made
            body, _ = occ.cut(body, tools)
        if synced:
            occ.synchronize()
    occ.synchronize()
    return body


class _Direct:
    """The anchor's side: the part built through gmsh.model.occ on request, in a
    model cleared for each build ("floor": the last feature's boolean alone, on the
    part built up to it)."""

    def __init__(self, part, synced=False):
        import gmsh

        self.gmsh, self.part, self.synced = gmsh, part, synced
        gmsh.initialize(readConfigFiles=False)
        gmsh.option.setNumber("General.Terminal", 0)
        self.run("first", 0)  # warms the process
        self.faces = len(gmsh.model.getEntities(2))

    def run(self, what, k):
        took = self._timed(what, k)
        gmsh = self.gmsh
        vol = sum(gmsh.model.occ.getMass(3, t) for _, t in gmsh.model.getEntities(3))
        return {"t": took, "faces": len(gmsh.model.getEntities(2)), "volume": vol}

    def _timed(self, what, k):
        gmsh = self.gmsh
        gmsh.clear()
        gmsh.model.add("anchor")
        # the values the kernel's rebuild of round k has: its first-feature
        # rebuild still has the last hole of round k - 1
        steps = part_steps(self.part, k_first=k,
                           k_last=k if what == "floor" else max(k - 1, 0))
        if what == "floor":
            # the part before its last hole, then the hole's cut timed alone
            _direct(gmsh, steps, self.synced, stop=-1)
            gmsh.model.occ.synchronize()
            vols = gmsh.model.getEntities(3)
            t = time.perf_counter()
            v = steps[-1][1]
            lo, hi = _extent(steps)
            diag = sum((b - a) ** 2 for a, b in zip(lo, hi)) ** 0.5
            through = 2 * diag + max(abs(x) for x in lo + hi)
            occ = gmsh.model.occ
            p = occ.addPoint(v["x"] + v["r"], v["y"], 0)
            curve = [c for d, c in occ.revolve([(0, p)], v["x"], v["y"], 0, 0, 0, 1,
                                               2 * math.pi) if d == 1]
            face = occ.addPlaneSurface([occ.addCurveLoop(curve)])
            occ.translate([(2, face)], 0, 0, v["z"] - through)
            tool = [e for e in occ.extrude([(2, face)], 0, 0, 2 * through) if e[0] == 3]
            occ.cut(vols, tool)
            occ.synchronize()
            return time.perf_counter() - t
        t = time.perf_counter()
        _direct(gmsh, steps, self.synced)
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
    """The CAD kernel's side for the large sketch: each build in a new state, timed as the
    user's build (``kernel.build`` in a session as it comes); then the same design built in a
    second session whose features run their script and their naming in two requests, timed
    apart."""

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
        self.user, self.s = session.Session(timeout=3000), Split(timeout=3000)
        for s in (self.user, self.s):
            part = K.build(_grid_design(2, 0.01), s=s)  # warms the process and its server
            if part.error is not None:
                raise SystemExit(f"the sketch part fails: {part.error}")
        self.faces = 6 * n

    def run(self, what, k):
        g = _grid_design(self.n, 0.01 + 0.0002 * k)
        t = time.perf_counter()
        part = self.K.build(g, s=self.user)
        took = time.perf_counter() - t
        self.times.update(script=0.0, naming=0.0)
        split = self.K.build(g, s=self.s)
        for p in (part, split):
            if p.error is not None or len(p.faces) != self.faces:
                raise SystemExit(f"the sketch of {self.n} rectangles gives {len(p.faces)} faces")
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

def _serve(which, arg):
    """A child process: build, then answer "first k" / "last k" / "floor k" lines with
    the seconds of that rebuild."""
    if which == "kernel":
        side = _Kernel(arg)
    elif which == "sketch":
        side = _Sketch(int(arg))
    else:
        side = _Direct(arg, synced=which == "synced")
    print(json.dumps({"faces": side.faces}), flush=True)
    for line in sys.stdin:
        what, k = line.split()
        print(json.dumps(side.run(what, int(k))), flush=True)


class _Child:
    def __init__(self, which, arg):
        cmd = [sys.executable, os.path.abspath(__file__), "--child", which, "--part", str(arg)]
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


def _part_row(part, repeat):
    """Time one part and print its row; (True when its goals are met, the notes on the
    goals it misses: how much of the time Gmsh itself takes there)."""
    d, ds, kern = _Child("direct", part), _Child("synced", part), _Child("kernel", part)
    occ, synced, first, last, floor = [], [], [], [], []
    differ = []
    for k in range(1, repeat + 1):
        got = [d.run("first", k), ds.run("first", k), kern.run("first", k),
               kern.run("last", k), d.run("floor", k)]
        for out, r in zip((occ, synced, first, last, floor), got):
            out.append(r["t"])
        # every anchor's part is the kernel's, the synchronised one's too (its ratio is printed)
        for what, anchor, a, b in (("first", "anchor", got[0], got[2]),
                                   ("first", "synchronised anchor", got[1], got[2]),
                                   ("last", "anchor", got[4], got[3])):
            dv = abs(a["volume"] - b["volume"]) / max(abs(a["volume"]), 1e-300)
            if a["faces"] != b["faces"] or not dv <= VOL_TOL:
                differ.append(f"{part}: after the {what}-feature change of round {k} the "
                              f"{anchor} has {a['faces']} faces and volume {a['volume']:.9g}, "
                              f"the kernel {b['faces']} and {b['volume']:.9g}")
    for child in (d, ds, kern):
        child.close()
    med = statistics.median
    r1 = med([a / b for a, b in zip(first, occ)])
    rs = med([a / b for a, b in zip(first, synced)])
    r2 = med([a / b for a, b in zip(last, first)])
    rf = med([a / b for a, b in zip(floor, first)])
    same = d.faces == kern.faces and ds.faces == kern.faces and not differ
    ok = r1 <= GOAL_FIRST and r2 <= GOAL_LAST and same
    print(f"{part:>8} {kern.faces:6d} {med(occ):8.3f} {med(synced):10.3f} {med(first):8.3f} "
          f"{med(last):8.3f} {med(floor):8.3f} {r1:10.2f} {rs:10.2f} {r2:10.3f} {rf:11.3f}",
          flush=True)
    notes = list(differ)
    for anchor, child in (("anchor", d), ("synchronised anchor", ds)):
        if child.faces != kern.faces:
            notes.append(f"{part}: the {anchor}'s part has {child.faces} faces, the kernel's {kern.faces}")
    if r1 > GOAL_FIRST:
        notes.append(f"{part}: first/OCC {r1:.2f} misses {GOAL_FIRST}; Gmsh's own "
                     f"synchronisation after each feature, which naming needs, makes the "
                     f"anchor {med(synced) / med(occ):.2f} x slower")
    if r2 > GOAL_LAST:
        notes.append(f"{part}: last/first {r2:.3f} misses {GOAL_LAST}; Gmsh's own cut of the "
                     f"last hole is {med(floor) / med(last):.0%} of that rebuild "
                     f"({rf:.3f} of the first-feature rebuild)")
    return ok, notes


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--sizes", default="10,30,60")
    ap.add_argument("--parts", default=",".join(PARTS))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sketch", default="125,500")
    ap.add_argument("--child", choices=("kernel", "direct", "synced", "sketch"))
    ap.add_argument("--part")
    args = ap.parse_args()
    if args.child:
        _serve(args.child, args.part)
        return 0
    from qorvane.cad import session
    if not session.available():
        return _skip.not_checked("no CAD session (gmsh Python package)")
    sizes = [int(x) for x in args.sizes.split(",") if x]
    parts = [x for x in args.parts.split(",") if x]
    for x in parts:
        if x not in PARTS:
            raise SystemExit(f"unknown part '{x}' (use {', '.join(PARTS)})")
    if args.quick:
        shed = [f"plate{n}" for n in sizes[1:]] + parts[1:]
        sizes, parts = sizes[:1], parts[:1]
        if shed:
            _skip.left_out("the parts " + ", ".join(shed))
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"medians of {args.repeat} rounds (anchors, first, last, floor in turn), {cpus} cores, "
          f"load {os.getloadavg()[0]:.1f}; OCC: the same shapes built through gmsh.model.occ "
          "in a process of its own; OCC+sync: synchronised after each feature; floor: "
          "Gmsh's own cut of the last hole on the part before it")
    names = [f"plate{n}" for n in sizes] + parts
    ok = True
    notes = []
    if names:
        print(f"{'part':>8} {'faces':>6} {'OCC s':>8} {'OCC+sync s':>10} {'first s':>8} "
              f"{'last s':>8} {'floor s':>8} {'first/OCC':>10} {'first/sync':>10} "
              f"{'last/first':>10} {'floor/first':>11}")
    for name in names:
        good, more = _part_row(name, args.repeat)
        ok = ok and good
        notes += more
    for note in notes:
        print(note)
    if names:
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
