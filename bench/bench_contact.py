"""A 3D hex8 punch pressed into a block, with friction: time per contact stage
against a plain static solve of the same mesh in the same run; then two tri6
cylinders pressed together (2D Hertz, frictionless) at three mesh sizes.

Usage: /usr/bin/python3 bench/bench_contact.py [--build DIR] [--quick] [--stages 3]
       [--hertz 0.0012,0.0006,0.0003] [--threads 8] [--hertz-only]
       [--friction-only | --no-friction] [--sphere-h 0.25] [--repeat 3]

The block (40 x 40 x 14 cells; --quick: 16 x 16 x 6) is clamped at its base z = 0;
the punch (24 x 24 x 10 cells; --quick: 10 x 10 x 4) sits on it, its top face
moved down in --stages equal increments, then sideways in as many. The plain
solve prescribes the same top displacement with no contact (the bodies then
stand apart). Printed: unknowns, the static time, the contact time per stage
(increment), their ratio, and the counts of symbolic analyses and numeric
factorisations read from the library's timing lines. --build is accepted for
bench/run.py and not used: the benchmark runs the package in the source tree.

The cylinders (radius 1, cells of --hertz sizes at the contact; about 5k, 19k
and 74k nodes; --quick: the first size only), the upper one's top moved down by
APPROACH, print nodes, the contact time, augmentations, linear solves, the time
per linear solve and the pressures' predicted distance from convergence.
CalculiX (when `ccx` is on the path) solves the same mesh: CPE3 or CPE6 cells,
the same supports and the same prescribed top displacement, a frictionless
surface-to-surface pair with a linear pressure-overclosure law whose slope is
the penalty our run starts from (10 E / h at the contact, h the cell size
there), on --threads threads as ours (OMP_WAIT_POLICY=PASSIVE: the idle threads of
its OpenBLAS yield; a run on another count than it prints stops the bench). Printed are its wall time and the force on
the upper top in both codes; our time over its (goal <= 1) only when the forces
agree within 1% (forces farther apart, a failed CalculiX run or none installed miss
the goal). Our time there and below is that of a process of its own from its
start to its end (the package's import, the model's set-up, the solve), as CalculiX's
is its whole process (deck read, solve, results written), less the meshing the
process reports, which CalculiX reads from its deck. Each row against CalculiX runs the
two codes by turns --repeat times (default 3) and keeps the fastest run of each, compared
by its own forces (ours must be the same in every run). On more than one thread CalculiX
also runs once serially: where its fastest run is off ours, that run decides (its time is
then that of its fastest run with the serial forces), and no ratio is taken where the serial
run was faster than the threaded one kept (a loaded machine) or failed.

Then two frictional rows (mu 0.2, --friction-only: these alone; --no-friction: skip
them), each run displacement-loaded in both codes: the punch on the block at the
--quick sizes (2,628 nodes, C3D8I in CalculiX like our default hex8), pressed in 3
increments and sheared in 3; and the half sphere on a half block (tet10 / C3D10,
--sphere-h cells at the contact), pressed 0.1 down in one increment and moved 0.011
sideways in another. CalculiX gets the same meshes, supports and top displacements,
a surface-to-surface pair with a linear pressure-overclosure slope and a stick slope
of 100 E / h (h the slave surface's cell size at the contact; at our starting
penalty of 10 E / h its penetration alone puts its forces 1.3% from ours, whose
augmentations leave none), the friction coefficient and its own incrementation. Printed: our time, linear solves
per increment (goal <= 20), converged, CalculiX's time, the normal and tangential
forces on the top in both codes and, when both agree within 1%, our time over its
(goal <= 0.1; forces farther apart, a failed CalculiX run or none installed miss it); for the sphere also the stick radius over the contact radius
against Cattaneo-Mindlin's (1 - Q / (mu P))^(1/3) (goal: within 5%) and the contact
set-up's time from the library's timing line (pairing, pattern, K; goal <= 0.2 s). A
missed goal makes the bench exit 1, naming it.
"""

import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import _bytecode
import _ccx
import _skip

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
from qorvane.model import Mesh, Elasticity
t_meshing = time.perf_counter()
from tests.test_model_contact import _quarter_disc, _moved, A_TARGET, E, NU, R

q = _quarter_disc(pathlib.Path(tempfile.mkdtemp()) / "q.msh", R, {h}, 0.1)
x = q.nodes[:, :2] * [1.0, -1.0] + [0.0, -R]
fs = {{s: (el, c[:, ::-1]) for s in q.facet_set_names for el, c in q.facets(s).items()}}
mesh = Mesh.combine({{"up": _moved(q, 0.0, R), "low": Mesh.from_arrays(x, q.cells, q.element, fs)}})
load = A_TARGET**2 * math.pi * (E / (2 * (1 - NU**2))) / (4 * (R / 2))
t_model = time.perf_counter()
model = Elasticity(mesh, E, NU, model="plane_strain")
model.fix("up.sym", x=0.0).fix("low.sym", x=0.0).fix("low.top", y=0.0)
model.fix("up.top", y=-{approach!r}).add_contact("up.arc", "low.arc")
t = time.perf_counter()
r = model.solve_contact(search=0.02)
meshing, t = t_model - t_meshing, time.perf_counter() - t
top = mesh.node_set("up.top")
sets = {{s: next(iter(mesh.facets(s).values())) for s in ("up.arc", "low.arc", "up.top")}}
import numpy as np
np.savez({npz!r}, nodes=mesh.nodes, cells=mesh.cells, load=load / (2 * R), force=-r.reactions[top, 1].sum(),
         up_sym=mesh.node_set("up.sym"), low_sym=mesh.node_set("low.sym"), low_top=mesh.node_set("low.top"),
         **{{k.replace(".", "_"): v for k, v in sets.items()}})
print(f"nodes {{mesh.n_nodes}} meshing {{meshing:.3f}} s (the call {{t:.3f}} s), {{r.augmentations}} augmentations, "
      f"{{r.iterations}} linear solves ({{t / max(r.iterations, 1):.3f}} s each), "
      f"converged {{r.converged}}, pressure_error {{r.pressure_error:.1e}}", flush=True)
"""

FRICTION_CHILD = r"""
import math, sys, tempfile, time, pathlib
sys.path.insert(0, {root!r})
import numpy as np
from qorvane.model import Mesh, Elasticity
t_meshing = time.perf_counter()

case, mu, h = {case!r}, {mu!r}, {h!r}

if case == "punch":
    def moved(m, d):
        fs = {{s: next(iter(m.facets(s).items())) for s in m.facet_set_names}}
        return Mesh.from_arrays(m.nodes + d, m.cells, m.element, fs)
    block = Mesh.cuboid(2.0, 2.0, 0.7, 16, 16, 6, "hex8")
    punch = moved(Mesh.cuboid(1.0, 1.0, 0.4, 10, 10, 4, "hex8"), [0.5, 0.5, 0.7])
    mesh = Mesh.combine({{"block": block, "punch": punch}})
    E, NU = 210e9, 0.3
    slave, master, top, increments = "punch.back", "block.front", "punch.front", 3
    steps = [(0.0, -1e-4), (5e-5, -1e-4)]
    t_mesh = time.perf_counter()
    def problem(dx, dz):
        m = Elasticity(mesh, E, NU).fix("block.back", x=0.0, y=0.0, z=0.0)
        return m.fix(top, x=dx, y=0.0, z=dz)
else:
    from tests.test_model_contact import _quarter_body
    radius, depth = 10.0, 10.0
    def name_of(z):
        def name(c):
            return "sym_y" if abs(c[1]) < 1e-9 else "top" if abs(c[2] - z) < 1e-9 else "other"
        return name
    folder = pathlib.Path(tempfile.mkdtemp())
    sphere = _quarter_body(folder / "sphere.msh",
                           lambda occ: occ.addSphere(0, 0, radius, radius, -1, -math.pi / 2, 0, math.pi),
                           h, 2.5, 1.6, name_of(radius))
    block = _quarter_body(folder / "block.msh",
                          lambda occ: occ.addBox(-depth, 0, -depth, 2 * depth, depth, depth),
                          h, 3.75, 1.6, name_of(0.0))
    mesh = Mesh.combine({{"sphere": sphere, "block": block}})
    E, NU = 210e3, 0.3
    slave, master, top, increments = "sphere.other", "block.top", "sphere.top", 1
    steps = [(0.0, -0.1), (0.011, -0.1)]
    t_mesh = time.perf_counter()
    bottom = np.flatnonzero(mesh.nodes[:, 2] < -depth + 1e-9)
    def problem(dx, dz):
        m = Elasticity(mesh, E, NU).fix(top, x=dx, z=dz)
        for body in ("sphere", "block"):
            m.fix(f"{{body}}.sym_y", y=0.0)
        return m.fix(bottom, x=0.0, y=0.0, z=0.0)
model = problem(0.0, 0.0).add_contact(slave, master, mu)
t = time.perf_counter()
r = model.solve_contact(stages=[(problem(*st), increments) for st in steps])
meshing, t = t_mesh - t_meshing, time.perf_counter() - t
tn = mesh.node_set(top)
ratio = cm = float("nan")
if case == "sphere":
    p, q = 2 * r.total_normal_force(), -2 * r.total_friction_force()[0]
    xy = np.hypot(*mesh.nodes[r.nodes, :2].T)
    closed = r.normal_force > 0.0
    stick = closed & (np.array(r.status) == "stick")
    ratio = xy[stick].max() / xy[closed].max()
    cm = (1 - q / (mu * p)) ** (1 / 3)
faces = {{s: next(iter(mesh.facets(s).values())) for s in (slave, master)}}
if case == "punch":
    held = {{"base": mesh.node_set("block.back")}}
else:
    held = {{"sym": np.concatenate([mesh.node_set(f"{{b}}.sym_y") for b in ("sphere", "block")]), "base": bottom}}
np.savez({npz!r}, nodes=mesh.nodes, cells=mesh.cells, slave=faces[slave], master=faces[master], top=tn,
         fz=-r.reactions[tn, 2].sum(), fx=-r.reactions[tn, 0].sum(), E=E, NU=NU, steps=np.array(steps),
         per_increment=r.iterations / (2 * increments), stick_error=ratio / cm - 1, **held)
print(f"nodes {{mesh.n_nodes}} meshing {{meshing:.3f}} s (the call {{t:.3f}} s), increments {{2 * increments}}, {{r.augmentations}} augmentations, "
      f"{{r.iterations}} linear solves ({{r.iterations / (2 * increments):.1f}} per increment, goal <= 20), "
      f"converged {{r.converged}}, pressure_error {{r.pressure_error:.1e}}"
      + (f"; stick radius / contact radius {{ratio:.4f}}, Cattaneo-Mindlin {{cm:.4f}} ({{ratio / cm - 1:+.1%}}, "
         f"goal within 5%)" if case == "sphere" else ""), flush=True)
"""


E, NU = 200e3, 0.3
# The upper body's top moves down by this much in both codes (of radius 1).
APPROACH = 2e-3


def hertz_deck(path, data, h, approach):
    """The Hertz model of `data` (the arrays our run saved) as a CalculiX deck, the upper
    body's top moved down by `approach`."""
    x = data["nodes"]
    cells = data["cells"].astype(np.int64).copy()
    # CalculiX wants counter-clockwise cells: mirror the others.
    p = x[cells[:, :3], :2]
    area = (p[:, 1, 0] - p[:, 0, 0]) * (p[:, 2, 1] - p[:, 0, 1]) - (p[:, 2, 0] - p[:, 0, 0]) * (p[:, 1, 1] - p[:, 0, 1])
    cw = area < 0
    quadratic = cells.shape[1] == 6
    cells[cw] = cells[cw][:, [0, 2, 1, 5, 4, 3] if quadratic else [0, 2, 1]]
    edges = {}
    for e, c in enumerate(cells):
        for f, (a, b) in enumerate(((0, 1), (1, 2), (2, 0))):
            edges[frozenset((int(c[a]), int(c[b])))] = (e + 1, f + 1)
    out = ["*NODE, NSET=Nall"]
    out += [f"{i + 1}, {v[0]:.12e}, {v[1]:.12e}, 0" for i, v in enumerate(x)]
    out.append(f"*ELEMENT, TYPE={'CPE6' if quadratic else 'CPE3'}, ELSET=Eall")
    out += [f"{e + 1}, " + ", ".join(str(n + 1) for n in c) for e, c in enumerate(cells)]
    for name in ("up_arc", "low_arc"):
        out.append(f"*SURFACE, NAME={name.upper()}")
        for f in data[name]:
            e, k = edges[frozenset((int(f[0]), int(f[1])))]
            out.append(f"{e}, S{k}")
    top = sorted({int(n) for f in data["up_top"] for n in f})
    out.append("*NSET, NSET=NTOP")
    out += [f"{n + 1}," for n in top]
    out += ["*MATERIAL, NAME=M", "*ELASTIC", f"{E}, {NU}", "*SOLID SECTION, ELSET=Eall, MATERIAL=M", "1.",
            "*SURFACE INTERACTION, NAME=SI", "*SURFACE BEHAVIOR, PRESSURE-OVERCLOSURE=LINEAR",
            f"{10.0 * E / h:.6e}, 1.0",
            "*CONTACT PAIR, INTERACTION=SI, TYPE=SURFACE TO SURFACE", "UP_ARC, LOW_ARC", "*BOUNDARY"]
    out += [f"{n + 1}, 1, 1, 0" for n in data["up_sym"]]
    out += [f"{n + 1}, 1, 1, 0" for n in data["low_sym"]]
    out += [f"{n + 1}, 2, 2, 0" for n in data["low_top"]]
    out += ["*STEP, NLGEOM=NO, INC=200", "*STATIC", "1.0, 1.0", "*BOUNDARY"]
    out += [f"{n + 1}, 2, 2, {-approach:.12e}" for n in top]
    out += ["*NODE PRINT, NSET=NTOP, TOTALS=ONLY", "RF", "*END STEP"]
    with open(path, "w") as fh:
        fh.write("\n".join(out) + "\n")


def ccx_hertz(data, h, threads, approach):
    """(wall seconds, the force on the upper body's top) of CalculiX on the model."""
    with tempfile.TemporaryDirectory() as folder:
        hertz_deck(os.path.join(folder, "hertz.inp"), data, h, approach)
        wall, force = ccx_forces(folder, "hertz", threads)
        return wall, None if force is None else abs(force[1])  # the reaction points down


# CalculiX's contact slopes in the frictional rows, times E / h: the penetration its
# penalty leaves is about 1.3% of the punch's approach at 10 E / h (and so are its
# forces), 0.13% at 100 E / h; our augmentations leave none.
STIFF_SLOPE = 100.0

# CalculiX's face numbers by the corner nodes of each face (0-based cell columns).
C3D8_FACES = ((0, 1, 2, 3), (4, 7, 6, 5), (0, 4, 5, 1), (1, 5, 6, 2), (2, 6, 7, 3), (3, 7, 4, 0))
C3D10_FACES = ((0, 1, 2), (0, 3, 1), (1, 3, 2), (2, 3, 0))


def friction_deck(path, data, case, mu, h, increments):
    """The frictional model of `data` (the arrays our run saved) as a CalculiX deck: two
    steps with the top displacements of our two stages."""
    x = data["nodes"]
    cells = data["cells"].astype(np.int64)
    hexes = cells.shape[1] == 8
    if hexes:
        kind, faces, order = "C3D8I", C3D8_FACES, list(range(8))
    else:  # our tet10 edges (0-1, 1-2, 2-0, 0-3, 2-3, 1-3); CalculiX's end with 1-3, 2-3
        kind, faces, order = "C3D10", C3D10_FACES, [0, 1, 2, 3, 4, 5, 6, 7, 9, 8]
    cells = cells[:, order]
    corner = 4 if hexes else 3
    lookup = {}
    for e, c in enumerate(cells):
        for k, f in enumerate(faces):
            lookup[frozenset(int(c[i]) for i in f)] = (e + 1, k + 1)
    E, NU = float(data["E"]), float(data["NU"])
    out = ["*NODE, NSET=Nall"]
    out += [f"{i + 1}, {v[0]:.12e}, {v[1]:.12e}, {v[2]:.12e}" for i, v in enumerate(x)]
    out.append(f"*ELEMENT, TYPE={kind}, ELSET=Eall")
    for e, c in enumerate(cells):
        ids = [str(n + 1) for n in c]
        out.append(f"{e + 1}, " + ", ".join(ids[:8]) + ("," if len(ids) > 8 else ""))
        if len(ids) > 8:
            out.append(", ".join(ids[8:]))
    for name in ("slave", "master"):
        out.append(f"*SURFACE, NAME={name.upper()}")
        for f in data[name]:
            e, k = lookup[frozenset(int(n) for n in f[:corner])]
            out.append(f"{e}, S{k}")
    out.append("*NSET, NSET=NTOP")
    out += [f"{n + 1}," for n in data["top"]]
    slope = STIFF_SLOPE * E / h
    out += ["*MATERIAL, NAME=M", "*ELASTIC", f"{E}, {NU}", "*SOLID SECTION, ELSET=Eall, MATERIAL=M",
            "*SURFACE INTERACTION, NAME=SI", "*SURFACE BEHAVIOR, PRESSURE-OVERCLOSURE=LINEAR",
            f"{slope:.6e}", "*FRICTION", f"{mu}, {slope:.6e}",
            "*CONTACT PAIR, INTERACTION=SI, TYPE=SURFACE TO SURFACE", "SLAVE, MASTER", "*BOUNDARY"]
    out += [f"{n + 1}, 1, 3, 0" for n in data["base"]]
    if "sym" in data:
        out += [f"{n + 1}, 2, 2, 0" for n in data["sym"]]
    for dx, dz in data["steps"]:
        out += ["*STEP, NLGEOM=NO, INC=1000", "*STATIC", f"{1.0 / increments}, 1.0", "*BOUNDARY"]
        for n in data["top"]:
            out.append(f"{n + 1}, 1, 1, {dx:.12e}")
            if case == "punch":
                out.append(f"{n + 1}, 2, 2, 0")
            out.append(f"{n + 1}, 3, 3, {dz:.12e}")
        out += ["*NODE PRINT, NSET=NTOP, TOTALS=ONLY", "RF", "*END STEP"]
    with open(path, "w") as fh:
        fh.write("\n".join(out) + "\n")


def ccx_forces(folder, job, threads):
    """(wall seconds, last total force (fx, fy, fz) on NTOP or None) of CalculiX on job.inp."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), CCX_NPROC_EQUATION_SOLVER=str(threads),
               CCX_NPROC_STIFFNESS=str(threads), CCX_NPROC_RESULTS=str(threads),
               OMP_WAIT_POLICY="PASSIVE")
    t = time.monotonic()
    p = subprocess.run(["ccx", job], cwd=folder, env=env, capture_output=True, text=True)
    wall = time.monotonic() - t
    path = os.path.join(folder, job + ".dat")
    if p.returncode != 0 or not os.path.exists(path):
        return wall, None
    _ccx.check_threads(p.stdout, threads)
    force = None
    with open(path) as fh:
        lines = fh.read().splitlines()
    for i, line in enumerate(lines):
        if "total force" in line:  # the values follow the heading; the last increment wins
            values = [w for j in range(i + 1, min(i + 4, len(lines))) for w in lines[j].split()]
            if len(values) >= 3:
                force = tuple(float(v) for v in values[:3])
    return wall, force


def our_run(code, npz, env, title=None):
    """(seconds, the arrays it saved in npz) of our solve run by ``code`` in a process of its own,
    its line printed after ``title``; the bench stops with the child's output if it fails. The
    seconds are the whole process's (start-up, the package's import, the model's set-up, the
    solve and its exit), as CalculiX's are its whole process, less the meshing the child reports
    (CalculiX reads the mesh from its deck). The package runs from its bytecode, as installed."""
    _bytecode.compile_package()
    t0 = time.monotonic()
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    wall = time.monotonic() - t0
    if p.returncode != 0:
        sys.exit(p.stdout + p.stderr)
    seconds = wall - float(p.stdout.split(" meshing ")[1].split()[0])
    if title:
        print(f"{title}: {seconds:.3f} s in its process (less the meshing); {p.stdout.strip()}", flush=True)
    data = dict(np.load(npz))
    # The library's timing line of the contact set-up, where the child ran with QORVANE_TIMING.
    for line in p.stderr.splitlines():
        if line.startswith("[qorvane] contact set-up ("):
            data["setup_nodes"] = int(line.split("(")[1].split()[0])
            data["setup"] = float(line.rsplit(":", 1)[1].split()[0])
    return seconds, data


#: Goals a run missed, named as printed; any makes the bench exit 1.
MISSED = []


def goal(met, name):
    """``met``, noting ``name`` among the missed goals where it is not."""
    if not met:
        MISSED.append(name)
    return met


def judged(ours, theirs, agree=0.01, serial=None, threads=1):
    """Of a row's alternating runs, ``ours`` and ``theirs`` [(seconds, forces)] (CalculiX's
    forces None where a run failed): (our fastest seconds, CalculiX's fastest seconds, that
    run's forces, why there is no ratio or ""). Our forces must be the same in every run;
    CalculiX's time is its fastest run's, and so are the forces compared with ours. Where
    those are off ours, ``serial()`` (its run on one thread, (seconds, forces), or None; run
    once on more than one ``threads`` in any case) decides: its time is then that of its
    fastest run with the serial forces (a threaded run can answer otherwise than the one
    before it on a loaded machine), and where its serial run was faster than its runs on
    ``threads`` there is no ratio to them (a loaded machine)."""
    def close(f, g):
        # every force of both, finite, ours not all 0 (bodies that never touched answer nothing)
        return (len(f) == len(g) and any(f) and all(math.isfinite(v) for v in (*f, *g))
                and all(abs(a - b) <= agree * abs(a) for a, b in zip(f, g)))
    t_ours, mine = min(s for s, _ in ours), ours[0][1]
    if any(f != mine for _, f in ours):
        return t_ours, None, None, "our runs gave other forces"
    if not theirs or any(f is None for _, f in theirs):
        return t_ours, None, None, "CalculiX failed"
    wall, force = min(theirs, key=lambda run: run[0])
    asked = serial is not None and (threads > 1 or not close(mine, force))
    one = serial() if asked else None
    if asked and one is None and threads > 1:
        # no serial time: whether its threaded run was the faster is not known
        return t_ours, wall, force, "CalculiX's serial run failed"
    if not close(mine, force) and one is not None:
        sound = [run for run in theirs if close(one[1], run[1])]
        if sound:
            wall, force = min(sound, key=lambda run: run[0])
    if not close(mine, force):
        return t_ours, wall, force, "more than 1% apart"
    if one is not None and threads > 1 and one[0] < wall:
        return t_ours, wall, force, f"CalculiX ran slower on more threads than on one ({one[0]:.3f} s)"
    return t_ours, wall, force, ""


def no_ratio(why, name):
    """The row's words where ``judged`` gives no ratio, the goal ``name`` noted as missed."""
    goal(False, f"{name} ({'the forces differ' if why == 'more than 1% apart' else why})")
    if why == "more than 1% apart":
        return "more than 1% apart: no ratio of unlike answers (MISSED)"
    return f"{why}: no ratio (MISSED)"


def friction_row(case, mu, h, increments, threads, have_ccx, repeat):
    """Our run and CalculiX's of one frictional case, alternating ``repeat`` times (the
    fastest of each kept), printed."""
    env = dict(os.environ, QORVANE_THREADS=str(threads), QORVANE_TIMING="1")
    with tempfile.TemporaryDirectory() as folder:
        npz = os.path.join(folder, "run.npz")
        code = FRICTION_CHILD.format(root=ROOT, case=case, mu=mu, h=h, npz=npz)
        seconds, data = our_run(code, npz, env, f"{case} with friction mu {mu}")
        goal(float(data["per_increment"]) <= 20, f"{case}: linear solves per increment")
        if case == "sphere":
            goal(abs(float(data["stick_error"])) <= 0.05, "sphere: stick radius within 5% of Cattaneo-Mindlin")
            setup = float(data["setup"])
            print(f"  contact set-up {setup:.3f} s ({int(data['setup_nodes'])} slave nodes paired, {threads} threads; "
                  f"goal <= 0.2 s: {'met' if goal(setup <= 0.2, 'sphere: contact set-up') else 'MISSED'})",
                  flush=True)
        if not have_ccx:
            goal(False, f"{case}: time against CalculiX (not checked: no CalculiX)")
            return

        def forces(d):
            return float(d["fx"]), float(d["fz"])
        friction_deck(os.path.join(folder, "job.inp"), data, case, mu, h, increments)
        ours, theirs = [(seconds, forces(data))], []
        for k in range(max(1, repeat)):
            if k:
                seconds, again = our_run(code, npz, env)
                ours.append((seconds, forces(again)))
            wall, force = ccx_forces(folder, "job", threads)
            theirs.append((wall, None if force is None else (-force[0], -force[2])))
            if force is None:
                break
    def serial():
        with tempfile.TemporaryDirectory() as again:
            friction_deck(os.path.join(again, "job.inp"), data, case, mu, h, increments)
            wall, force = ccx_forces(again, "job", 1)
            return None if force is None else (wall, (-force[0], -force[2]))
    t_ours, wall, force, why = judged(ours, theirs, serial=serial, threads=threads)
    name = case + ": time against CalculiX"
    if why == "CalculiX failed":
        print(f"  CalculiX failed after {theirs[-1][0]:.2f} s: {no_ratio(why, name)}", flush=True)
        return
    mine = ours[0][1]
    text = (f"ratio {t_ours / wall:.3f} (goal <= {FRICTION_GOAL}: "
            f"{'met' if goal(t_ours / wall <= FRICTION_GOAL, name) else 'MISSED'})" if not why else no_ratio(why, name))
    cal = f"CalculiX {wall:.3f} s" if wall is not None else "CalculiX"
    got = f", CalculiX {force[0]:.6e}, {force[1]:.6e}" if force is not None else ""
    print(f"  fastest of {len(ours)} alternating runs: ours {t_ours:.3f} s, {cal}; force on the top "
          f"(tangential, normal) ours {mine[0]:.6e}, {mine[1]:.6e}{got}; {text}", flush=True)


#: Our time over CalculiX's on the frictional rows, at equal threads and equal forces.
FRICTION_GOAL = 0.1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=None)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--stages", type=int, default=3)
    ap.add_argument("--hertz", default="0.0012,0.0006,0.0003")
    ap.add_argument("--threads", type=int, default=8, help="worker threads of both codes in the Hertz runs")
    ap.add_argument("--hertz-only", action="store_true", help="skip the punch")
    ap.add_argument("--friction-only", action="store_true", help="only the frictional rows")
    ap.add_argument("--no-friction", action="store_true", help="skip the frictional rows")
    ap.add_argument("--sphere-h", type=float, default=0.25, help="the sphere's cell size at the contact")
    ap.add_argument("--repeat", type=int, default=3,
                    help="alternating runs of each code per row against CalculiX (the fastest kept)")
    a = ap.parse_args()
    have_ccx = shutil.which("ccx") is not None
    if not have_ccx:
        print("ccx (CalculiX) is not installed (scripts/install-deps --bench): no CalculiX rows and no ratios, "
              "so the goals against it are not checked")
    if not a.no_friction:
        friction_row("punch", 0.2, 0.1, 3, a.threads, have_ccx, a.repeat)
        if not a.quick:
            friction_row("sphere", 0.2, a.sphere_h, 1, a.threads, have_ccx, a.repeat)
        else:
            _skip.left_out("the sphere's frictional row")
        if a.friction_only:
            return
    if not a.hertz_only:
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
        hertz_row(h, a.threads, have_ccx, a.repeat)


def hertz_row(h, threads, have_ccx, repeat):
    """Our run and CalculiX's of the Hertz cylinders with cells ``h`` at the contact,
    alternating ``repeat`` times (the fastest of each kept), printed."""
    env = dict(os.environ, QORVANE_THREADS=str(threads))
    name = f"Hertz {h}: time against CalculiX"
    with tempfile.TemporaryDirectory() as folder:
        npz = os.path.join(folder, "hertz.npz")
        code = HERTZ_CHILD.format(root=ROOT, h=h, npz=npz, approach=APPROACH)
        seconds, data = our_run(code, npz, env, f"2D Hertz, cells {h} at the contact")
        if not have_ccx:
            goal(False, f"{name} (not checked: no CalculiX)")
            return
        ours, theirs = [(seconds, (float(data["force"]),))], []
        for k in range(max(1, repeat)):
            if k:
                seconds, again = our_run(code, npz, env)
                ours.append((seconds, (float(again["force"]),)))
            wall, force = ccx_hertz(data, h, threads, APPROACH)
            theirs.append((wall, None if force is None else (force,)))
            if force is None:
                break
    def serial():
        wall, force = ccx_hertz(data, h, 1, APPROACH)
        return None if force is None else (wall, (force,))
    t_ours, wall, force, why = judged(ours, theirs, serial=serial, threads=threads)
    if why == "CalculiX failed":
        print(f"  CalculiX failed after {theirs[-1][0]:.2f} s: {no_ratio(why, name)}", flush=True)
        return
    text = (f"ratio {t_ours / wall:.2f} (goal <= 1: {'met' if goal(t_ours / wall <= 1, name) else 'MISSED'})"
            if not why else no_ratio(why, name))
    cal = f"CalculiX {wall:.3f} s" if wall is not None else "CalculiX"
    got = f", CalculiX {force[0]:.6e}" if force is not None else ""
    print(f"  fastest of {len(ours)} alternating runs: ours {t_ours:.3f} s, {cal}; force on "
          f"the upper top ours {ours[0][1][0]:.6e}{got}; {text}", flush=True)

if __name__ == "__main__":
    main()
    if MISSED:
        sys.exit("missed goals: " + "; ".join(MISSED))
