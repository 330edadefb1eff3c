"""A tet10 part solved through ``Study``, in a Python process of its own, and the same
mesh as a CalculiX C3D10 deck.

The part is a plate 4 x 2 x 0.2 m with a through hole of radius 0.3 m at (1, 1),
steel (E = 210 GPa, nu = 0.3, 7850 kg/m^3), meshed once by Gmsh in tet10 at a
given element size (``make``), held on its face x = 0; static: a pressure of
1 MPa on its face x = 4 (which pulls it towards -x, flat: the consistent nodal
loads of each six-node face are a third of its force on each edge node, none
on its corners, which the deck gives CalculiX as *CLOAD); modal: its lowest
modes. ``run`` times the user's call in a process of its own, as the window
runs a project that reads the kept mesh file: ``Study.from_project(p).solve()``
(the process's wall time: start-up, import, the mesh read, assembly, solve,
stresses and the result), and ``solve_s`` the call alone; ``factored_runs`` keeps
the runs of a row that solved with the factor.

    /usr/bin/python3 bench/_part_call.py JSON     (the child; see ``run``)
"""

import json
import os
import re
import sys
import time

import numpy as np

from _default_call import _import_package, child_record, save_u, timing_lines

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
E, NU, RHO, P = 210e9, 0.3, 7850.0, 1e6
LX = 4.0
# Gmsh's tet10 edge nodes lie on 0-1, 1-2, 2-0, 0-3, 2-3, 1-3; CalculiX's C3D10 ends with 1-3, 2-3.
C3D10_ORDER = [0, 1, 2, 3, 4, 5, 6, 7, 9, 8]
C3D10_FACES = ((0, 1, 2), (0, 3, 1), (1, 3, 2), (2, 3, 0))


def _study(analysis, modes):
    from qorvane import Study

    s = Study(analysis).box(0, 0, 0, LX, 2, 0.2).cylinder(1, 1, -0.1, 0.3, 0.4, cut=True)
    s.name("held", (-1e-6, -1, -1, 1e-6, 3, 1)).name("pulled", (LX - 1e-6, -1, -1, LX + 1e-6, 3, 1))
    s.material({"name": "steel", "E": E, "nu": NU, "density": RHO}).fix("held")
    if analysis == "static":
        s.pressure("pulled", P)
    else:
        s.modes(modes)
    return s


def make(build, size, folder):
    """Meshes the part in tet10 at ``size`` into ``folder``; the path of the kept MSH file."""
    _import_package(build)
    from qorvane import _atomic

    s = _study("static", 10)
    s.mesh(size, element="tet10")
    path = os.path.join(folder, "part.msh")
    _atomic.copy_file(s.meshed[1]["path"], path)
    s.close()
    return path


def deck(build, msh, path, analysis, modes=10):
    """The CalculiX C3D10 deck of the part on the mesh ``msh`` (see the module's docstring)."""
    _import_package(build)
    from qorvane import Mesh

    m = Mesh.read(msh)
    x = np.asarray(m.nodes, dtype=float)
    cells = np.asarray(m.cells, dtype=np.int64)[:, C3D10_ORDER]
    mid = 0.5 * (x[cells[:, [0, 1, 2, 0, 1, 2]]] + x[cells[:, [1, 2, 0, 3, 3, 3]]])
    if np.abs(mid - x[cells[:, 4:]]).max() > 0.05:  # curved edges move their nodes a little
        raise RuntimeError("the mesh's tet10 edge nodes are not in the order this deck assumes")
    held = np.flatnonzero(np.abs(x[:, 0]) < 1e-9)
    out = ["*NODE, NSET=Nall"] + [f"{i + 1}, {v[0]!r}, {v[1]!r}, {v[2]!r}" for i, v in enumerate(x)]
    out.append("*ELEMENT, TYPE=C3D10, ELSET=Eall")
    for e, c in enumerate(cells + 1):
        out.append(f"{e + 1}, " + ", ".join(map(str, c[:8])) + ",")
        out.append(f"{c[8]}, {c[9]}")
    out += ["*MATERIAL, NAME=STEEL", "*ELASTIC", f"{E!r}, {NU!r}", "*DENSITY", f"{RHO!r}",
            "*SOLID SECTION, ELSET=Eall, MATERIAL=STEEL", "*BOUNDARY"]
    out += [f"{n + 1}, 1, 3, 0." for n in held]
    if analysis == "static":
        load = np.zeros((len(x), 3))
        edges = {(0, 1, 2): (4, 5, 6), (0, 3, 1): (7, 8, 4), (1, 3, 2): (8, 9, 5), (2, 3, 0): (9, 7, 6)}
        on = np.abs(x[:, 0] - LX) < 1e-9
        for corners, mids in edges.items():
            f = cells[:, list(corners)]
            pick = on[f].all(axis=1)
            a, b, c = (x[f[pick, k]] for k in range(3))
            area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1)
            for k in mids:
                np.add.at(load[:, 0], cells[pick, k], -P * area / 3.0)  # pressure pushes into +x face
        out += ["*STEP", "*STATIC", "*CLOAD"]
        out += [f"{n + 1}, 1, {load[n, 0]!r}" for n in np.flatnonzero(load[:, 0])]
        out += ["*NODE PRINT, NSET=Nall", "U", "*END STEP"]
    else:
        out += ["*STEP", "*FREQUENCY", f"{modes}", "*END STEP"]
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    return int(3 * (len(x) - len(held)))


def run(build, analysis, msh, threads, out=None, modes=10):
    """Record of the user's call on the kept mesh: {"wall", "solve_s", "solver", "unknowns",
    "peak_mb", "free_mb", "timing"} and "freqs" (modal); u written to ``out`` (static, one
    node a line), or {"error": text}. free_mb: the system's free memory (MemAvailable) at
    the call's start; timing: the library's timing lines, stage to seconds."""
    spec = {"build": os.path.abspath(build), "analysis": analysis, "msh": msh, "out": out, "modes": modes}
    env = dict(os.environ, QORVANE_THREADS=str(threads), QORVANE_TIMING="")
    rec, proc = child_record([sys.executable, os.path.abspath(__file__), json.dumps(spec)], env)
    if "error" not in rec:
        rec["timing"] = timing_lines(proc.stderr)
    return rec


def factored(rec):
    """Whether the run's solves went through the factorisation (its timing line says so)."""
    return "numeric factorisation" in rec.get("timing", {})


def factored_runs(recs):
    """(the runs that solved with the factor, or all of them where none did; a note on the
    others for the row, "" where every run did). The automatic choice leaves the factor when
    the free memory at the call is short of it, as when other processes hold the machine's
    memory: such a run is not the default path of a quiet machine, its answer is another
    solver's and its time no figure of the factor's path."""
    kept = [r for r in recs if factored(r)]
    if len(kept) == len(recs):
        return recs, ""

    def mb(runs):
        lo, hi = min(r["free_mb"] for r in runs), max(r["free_mb"] for r in runs)
        return f"{lo} MB" if lo == hi else f"{lo}-{hi} MB"
    note = (f"  ({len(recs) - len(kept)} of {len(recs)} runs solved without the factor, "
            f"{mb([r for r in recs if not factored(r)])} free at their start")
    if not kept:
        return recs, (note + ": no run of the factor's path; the automatic choice leaves it where the free "
                      "memory is short)")
    return kept, note + f" against {mb(kept)} at the factored runs': left out)"


def child(spec):
    import resource

    _import_package(spec["build"])
    from qorvane import Study, hostreport

    p = _study(spec["analysis"], spec["modes"]).project
    p["geometry"]["source"] = "file"
    p["geometry"]["file"] = spec["msh"]
    free = hostreport.available_ram()
    t0 = time.monotonic()
    s = Study.from_project(p)
    r = s.solve()
    said = re.search(r"(?m)^Linear solver: (\w+)", r.summary())
    rec = {"solve_s": time.monotonic() - t0, "solver": said.group(1) if said else "-",
           "peak_mb": round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0),
           "free_mb": round(free / 1e6) if free else 0}
    if spec["analysis"] == "modal":
        rec["freqs"] = [float(f) for f in r.value("frequencies")]
    elif spec.get("out"):
        u = np.column_stack([r.field(k) for k in ("ux", "uy", "uz")])
        save_u(spec["out"], u)
    print(json.dumps(rec))
    return 0


if __name__ == "__main__":
    sys.exit(child(json.loads(sys.argv[1])))
