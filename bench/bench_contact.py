"""A 3D hex8 punch pressed into a block, with friction: time per contact stage
against a plain static solve of the same mesh in the same run; then two tri6
cylinders pressed together (2D Hertz, frictionless) at three mesh sizes.

Usage: /usr/bin/python3 bench/bench_contact.py [--build DIR] [--quick] [--stages 3]
       [--hertz 0.0012,0.0006,0.0003]

The block (40 x 40 x 14 cells; --quick: 16 x 16 x 6) is clamped at its base z = 0;
the punch (24 x 24 x 10 cells; --quick: 10 x 10 x 4) sits on it, its top face
moved down in --stages equal increments, then sideways in as many. The plain
solve prescribes the same top displacement with no contact (the bodies then
stand apart). Printed: unknowns, the static time, the contact time per stage
(increment), their ratio, and the counts of symbolic analyses and numeric
factorisations read from the library's timing lines. --build is accepted for
bench/run.py and not used: the benchmark runs the package in the source tree.

The cylinders (radius 1, cells of --hertz sizes at the contact; about 5k, 19k
and 74k nodes; --quick: the first size only) print nodes, the contact time,
augmentations, linear solves, the time per linear solve and the pressures'
predicted distance from convergence.
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CHILD = r"""
import sys, time
sys.path.insert(0, {root!r})
import numpy as np
from qorvane.model import Mesh, Elasticity

def moved(m, d):
    fs = {{s: next(iter(m.facets(s).items())) for s in m.facet_set_names}}
    return Mesh.from_arrays(m.nodes + d, m.cells, m.element, fs)

nb, hb, npu, hp, stages = {nb}, {hb}, {npu}, {hp}, {stages}
block = Mesh.cuboid(2.0, 2.0, 0.7, nb, nb, hb, "hex8")
punch = moved(Mesh.cuboid(1.0, 1.0, 0.4, npu, npu, hp, "hex8"), [0.5, 0.5, 0.7])
mesh = Mesh.combine({{"block": block, "punch": punch}})
E, NU = 210e9, 0.3
def problem(dx, dz):
    m = Elasticity(mesh, E, NU)
    m.fix("block.back", x=0.0, y=0.0, z=0.0)
    return m.fix("punch.front", x=dx, y=0.0, z=dz)
print("unknowns", 3 * mesh.n_nodes, flush=True)
t = time.perf_counter()
problem(0.0, -1e-4).solve()
print("static", time.perf_counter() - t, flush=True)
model = problem(0.0, 0.0).add_contact("punch.back", "block.front", 0.2)
t = time.perf_counter()
r = model.solve_contact(stages=[(problem(0.0, -1e-4), stages), (problem(5e-5, -1e-4), stages)])
print("contact", time.perf_counter() - t, flush=True)
print("increments", 2 * stages, "augmentations", r.augmentations, "solves", r.iterations,
      "converged", r.converged, "closed", sum(s != "open" for s in r.status), flush=True)
"""

HERTZ_CHILD = r"""
import math, sys, tempfile, time, pathlib
sys.path.insert(0, {root!r})
from tests.test_model_contact import _quarter_disc, _moved, A_TARGET, E, NU, R
from qorvane.model import Mesh, Elasticity

q = _quarter_disc(pathlib.Path(tempfile.mkdtemp()) / "q.msh", R, {h}, 0.1)
x = q.nodes[:, :2] * [1.0, -1.0] + [0.0, -R]
fs = {{s: (el, c[:, ::-1]) for s in q.facet_set_names for el, c in q.facets(s).items()}}
mesh = Mesh.combine({{"up": _moved(q, 0.0, R), "low": Mesh.from_arrays(x, q.cells, q.element, fs)}})
load = A_TARGET**2 * math.pi * (E / (2 * (1 - NU**2))) / (4 * (R / 2))
model = Elasticity(mesh, E, NU, model="plane_strain")
model.fix("up.sym", x=0.0).fix("low.sym", x=0.0).fix("low.top", y=0.0)
model.traction("up.top", (0.0, -load / (2 * R))).add_contact("up.arc", "low.arc")
t = time.perf_counter()
r = model.solve_contact(search=0.02)
t = time.perf_counter() - t
print(f"nodes {{mesh.n_nodes}} time {{t:.3f}} s, {{r.augmentations}} augmentations, "
      f"{{r.iterations}} linear solves ({{t / max(r.iterations, 1):.3f}} s each), "
      f"converged {{r.converged}}, pressure_error {{r.pressure_error:.1e}}", flush=True)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=None)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--stages", type=int, default=3)
    ap.add_argument("--hertz", default="0.0012,0.0006,0.0003")
    a = ap.parse_args()
    sizes = (16, 6, 10, 4) if a.quick else (40, 14, 24, 10)
    code = CHILD.format(root=ROOT, nb=sizes[0], hb=sizes[1], npu=sizes[2], hp=sizes[3], stages=a.stages)
    env = dict(os.environ, QORVANE_TIMING="1")
    p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(p.stdout + p.stderr)
    values = {}
    for line in p.stdout.splitlines():
        parts = line.split()
        values[parts[0]] = parts[1:]
    contact_lines = p.stderr.split("[qorvane] contact set-up", 1)[-1]
    analyses = contact_lines.count("ordering and symbolic factorisation")
    factorisations = contact_lines.count("numeric factorisation")
    static = float(values["static"][0])
    increments = 2 * a.stages
    per_stage = float(values["contact"][0]) / increments
    print(f"unknowns {values['unknowns'][0]}")
    print(f"static solve {static:.3f} s")
    print(f"contact: {' '.join(values['increments'])}")
    print(f"contact time per stage {per_stage:.3f} s, ratio to the static solve {per_stage / static:.2f}")
    print(f"symbolic analyses {analyses}, numeric factorisations {factorisations}")
    sizes = [float(h) for h in a.hertz.split(",")][: 1 if a.quick else None]
    for h in sizes:
        p = subprocess.run([sys.executable, "-c", HERTZ_CHILD.format(root=ROOT, h=h)],
                           capture_output=True, text=True)
        if p.returncode != 0:
            sys.exit(p.stdout + p.stderr)
        print(f"2D Hertz, cells {h} at the contact: {p.stdout.strip()}")


if __name__ == "__main__":
    main()
