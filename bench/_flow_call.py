"""The user's call on the flow bench's steady cases, in a Python process of its own.

DIR/bench/flow solves its cases in C++ with settings it fixes (a residual of 1e-10, the
profile kept after every outer iteration). A user builds a study, ``Study("cfd", ...)``
or a project of the window, and presses Run: ``Study.solve()`` reaches the solver through
the window's own runner with the project's default solver settings (linear upwind, the
adaptive relaxation, a residual of 1e-6, at most 2000 outer iterations). ``run`` times that
call on the bench's case in a process of its own, pinned to the given processors (the
process's wall time: start-up, import, mesh and solve) and ``solve_s`` the call alone, and
returns the profile of the answer (the one DIR/bench/flow keeps) for the check against the
driver's converged answer.

    /usr/bin/python3 bench/_flow_call.py JSON     (the child; see ``run``)

An installed package carries its compiled bytecode; a process started with
PYTHONDONTWRITEBYTECODE (as on the bench machines) would compile every module of the
package again in each timed run. ``user_env`` gives the child a bytecode cache of its own
(PYTHONPYCACHEPREFIX, a folder removed at exit) that ``warm`` fills once before the timed
runs, so that the start-up timed is the one a user's installed package has.

Cases ("kind"): "quad" the n x n cavity (the simple rectangle of quadrilaterals), "hex" the
cube cavity of n^3 hexahedra, "tri" the cavity on a Gmsh file whose lid is the patch "lid",
"step" the backward-facing step on a Gmsh file with k-omega SST (the profile at the cells
nearest to the points of "points"). Lid speed 1 along x, viscosity 1 / Re, density 1.
"""

import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_CACHE = []
_WARMED = set()


def user_env(threads):
    """The environment of a user's process on `threads` workers, with the bytecode cache."""
    if not _CACHE:
        _CACHE.append(tempfile.mkdtemp(prefix="qor-bench-pycache-"))
        atexit.register(shutil.rmtree, _CACHE[0], True)
    env = dict(os.environ, QORVANE_THREADS=str(threads), PYTHONPYCACHEPREFIX=_CACHE[0])
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


def warm(build):
    """Compile the modules a user's call imports into the cache of ``user_env`` (once a build):
    the package's scripting modules, and a call on a 4 x 4 cavity for those its run loads."""
    build = os.path.abspath(build)
    if build in _WARMED:
        return
    _WARMED.add(build)
    code = ("import sys; sys.path.insert(0, sys.argv[1]); from _default_call import _import_package; "
            "_import_package(sys.argv[2]); import numpy, qorvane, qorvane.study, qorvane.flows, "
            "qorvane.gui.runner, qorvane.gui.project")
    subprocess.run([sys.executable, "-c", code, HERE, build], env=user_env(1), check=True)
    tiny = {"build": build, "kind": "quad", "n": 4, "re": 100, "mesh": None, "points": None}
    # unchecked: a call that fails says why in the timed run's own row
    subprocess.run([sys.executable, os.path.abspath(__file__), json.dumps(tiny)], env=user_env(1),
                   capture_output=True)


def run(build, kind, n, re_, threads, cpus, mesh=None, points=None):
    """Record of one default call: {"wall", "solve_s", "iterations", "converged", "cells",
    "profile"}, or {"error": text}."""
    spec = {"build": os.path.abspath(build), "kind": kind, "n": n, "re": re_, "mesh": mesh,
            "points": points}
    warm(build)
    env = user_env(threads)
    from _default_call import child_record
    return child_record(["taskset", "-c", cpus, sys.executable, os.path.abspath(__file__), json.dumps(spec)],
                        env)[0]


def project(kind, n, re_, mesh):
    """The study's project: the window's new CFD project with the case's geometry, mesh,
    fluid and conditions; every solver setting at its default."""
    from qorvane.gui.project import new_project

    p = new_project("cfd", 3 if kind == "hex" else 2)
    p["fluid"] = {"name": "Custom", "density": 1.0, "viscosity": 1.0 / re_, "conductivity": 1.0,
                  "specific_heat": 1.0, "expansion": 0.0, "reference_temperature": 0.0}
    if kind in ("quad", "hex"):
        p["geometry"]["simple"] = {"lx": 1.0, "ly": 1.0, "lz": 1.0}
        p["mesh"].update(element="quad4" if kind == "quad" else "hex8", nx=n, ny=n, nz=n)
    else:
        p["geometry"]["source"] = "file"
        p["geometry"]["file"] = mesh
    lid = {"type": "wall", "vx": "1", "vy": "0", "vz": "0", "t": "", "q": ""}
    if kind == "step":
        p["bcs"] = {"inlet": {"type": "inlet", "vx": "1", "vy": "0", "vz": "0", "t": "", "intensity": "0.05",
                              "profile": "uniform"},
                    "outlet": {"type": "outlet", "p": "0"}}
        p["solver"]["turbulence"] = "sst"
    else:
        p["bcs"] = {"lid" if kind == "tri" else "top": lid}
    return p


def profile(kind, n, centres, velocity, points=None):
    """The bench's profile of the answer (as DIR/bench/flow takes it)."""
    import numpy as np

    if kind in ("quad", "hex"):
        ijk = np.floor(centres * n).astype(int)
        h = n // 2
        mid = lambda a: (a == h - 1) | (a == h)
        u, v = np.zeros(n), np.zeros(n)
        w = 0.5 if kind == "quad" else 0.25
        # u on x = 0.5 (and z = 0.5), v on y = 0.5 (and z = 0.5): the mean of the cells around the line
        around = mid(ijk[:, 0]) if kind == "quad" else mid(ijk[:, 0]) & mid(ijk[:, 2])
        np.add.at(u, ijk[around, 1], w * velocity[around, 0])
        around = mid(ijk[:, 1]) if kind == "quad" else mid(ijk[:, 1]) & mid(ijk[:, 2])
        np.add.at(v, ijk[around, 0], w * velocity[around, 1])
        return list(u) + list(v)
    if kind == "tri":
        k = 64
        pts = [(0.5, (j + 0.5) / k) for j in range(k)] + [((i + 0.5) / k, 0.5) for i in range(k)]
        comps = [0] * k + [1] * k
    else:
        pts = [tuple(map(float, line.split())) for line in open(points) if line.strip()]
        comps = [0] * len(pts)
    out = []
    for (x, y), c in zip(pts, comps):
        d = (centres[:, 0] - x) ** 2 + (centres[:, 1] - y) ** 2
        out.append(float(velocity[int(np.argmin(d)), c]))
    return out


def child(spec):
    import numpy as np

    from _default_call import _import_package
    _import_package(spec["build"])
    from qorvane.study import Study

    kind = spec["kind"]
    study = Study.from_project(project(kind, spec["n"], spec["re"], spec["mesh"]))
    t0 = time.monotonic()
    r = study.solve()
    solve_s = time.monotonic() - t0
    raw = r.raw
    centres = np.asarray(raw["centres"], dtype=float)
    velocity = np.asarray(raw["velocity"], dtype=float)
    rec = {"solve_s": solve_s, "iterations": int(len(raw["residuals"])),
           "converged": bool(raw["values"]["converged"]), "cells": int(len(centres)),
           "profile": profile(kind, spec["n"], centres, velocity, spec.get("points"))}
    study.close()
    print(json.dumps(rec))
    return 0


if __name__ == "__main__":
    sys.exit(child(json.loads(sys.argv[1])))
