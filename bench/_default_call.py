"""The user's default call on the drivers' cantilevers, in a Python process of its own.

The bench drivers (``elasticity``, ``modal``) solve their problems in C++ with a
method and element they fix. A user writes ``Elasticity(mesh, E, nu).solve()`` or
``.modal(k)``: the default element (hex8 with incompatible modes; tet10 as it is)
and the automatic solver choice, behind the Python package. ``run`` times that
call on the same cantilever in a process of its own (the process's wall time:
start-up, import, mesh and solve) and ``solve_s`` the call alone; ``timing`` holds
the library's own timing lines of the call (stage: seconds), as QORVANE_TIMING
prints them, so that a row can give the assembly rate of the user's path.

    /usr/bin/python3 bench/_default_call.py JSON     (the child; see ``run``)

The cantilever is the drivers': NX/NY x 1 x NZ/NY, cells of edge 1/NY, clamped at
x = 0, E = 210000, nu = 0.3; static: a total load of -1 along z shared equally by
the nodes of the far end; modal: density 7.85e-9. ``ccx_deck`` turns a driver's
deck into CalculiX's element of the same formulation (C3D8I for the default hex8).
"""

import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DENSITY = 7.85e-9
TIMING = re.compile(r"^\[qorvane\] (.+): (\d+\.\d{3}) s$")


def run(build, case, size, threads, out=None, modes=10, element="hex8"):
    """Record of one default call: {"wall", "solve_s", "solver", "iterations", "unknowns",
    "peak_mb", "timing"} and "freqs" (modal); u written to ``out`` (static, one node a
    row; ``read_u`` reads it), or {"error": text}. case: "static" or "modal". timing: the library's timing
    lines, stage (the text before " (") to seconds."""
    spec = {"build": os.path.abspath(build), "case": case, "size": list(size), "out": out,
            "modes": modes, "element": element}
    env = dict(os.environ, QORVANE_THREADS=str(threads), QORVANE_TIMING="")
    rec, proc = child_record([sys.executable, os.path.abspath(__file__), json.dumps(spec)], env)
    if "error" not in rec:
        rec["timing"] = timing_lines(proc.stderr)
    return rec


def timing_lines(stderr):
    """The library's timing lines of a child's standard error: stage (the text before
    " (") to seconds."""
    timing = {}
    for line in stderr.splitlines():
        m = TIMING.match(line)
        if m:
            timing[m.group(1).split(" (")[0]] = float(m.group(2))
    return timing


def ccx_deck(deck, element):
    """The driver's deck ``deck`` rewritten in place for the default ``element``'s formulation:
    C3D8I (incompatible modes) for hex8; tet10 stays C3D10."""
    if element != "hex8":
        return
    with open(deck) as f:
        text = f.read()
    with open(deck, "w") as f:
        f.write(text.replace("*ELEMENT, TYPE=C3D8,", "*ELEMENT, TYPE=C3D8I,"))


def child_record(cmd, env):
    """Run the child process ``cmd`` and give back (its record, the completed process): the
    JSON of its last output line with "wall", its whole run's wall time, or {"error": the
    end of its error output} when it failed. The package runs from its bytecode, as installed."""
    # imported here: the timed children import this module, and neither compileall nor
    # subprocess is part of a user's start-up
    import subprocess

    import _bytecode
    _bytecode.compile_package()
    t0 = time.monotonic()
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    wall = time.monotonic() - t0
    if proc.returncode != 0:
        return {"error": proc.stderr.strip()[-300:]}, proc
    rec = json.loads(proc.stdout.strip().splitlines()[-1])
    rec["wall"] = wall
    return rec, proc


def save_u(path, u):
    """Write the displacements ``u`` to ``path`` in NumPy's binary format: inside the timed
    process, and a user's call writes no text of them (``np.savetxt`` of 350k nodes took 0.42 s
    there, 8 ms this way)."""
    import numpy as np
    with open(path, "wb") as f:
        np.save(f, np.asarray(u, dtype=float))


def read_u(path):
    """The displacements a child wrote with ``save_u``."""
    import numpy as np
    return np.load(path)


def _import_package(build):
    module = os.path.join(build, "module", "_core.abi3.so")
    if os.path.exists(module):  # the build's module in place of the package's own
        import importlib.util
        s = importlib.util.spec_from_file_location("qorvane._core", module)
        core = importlib.util.module_from_spec(s)
        s.loader.exec_module(core)
        sys.modules["qorvane._core"] = core
    sys.path.insert(0, ROOT)


def child(spec):
    import resource

    import numpy as np
    _import_package(spec["build"])
    from qorvane import Elasticity, Mesh

    nx, ny, nz = spec["size"]
    h = 1.0 / ny
    mesh = Mesh.cuboid(nx * h, 1.0, nz * h, nx, ny, nz, element=spec["element"])
    t0 = time.monotonic()
    if spec["case"] == "modal":
        model = Elasticity(mesh, E=210000.0, nu=0.3, density=DENSITY).clamp("left")
        r = model.modal(spec["modes"])
        rec = {"freqs": [float(f) for f in r.frequencies], "iterations": int(r.iterations),
               "solver": getattr(r, "solver", "")}
    else:
        model = Elasticity(mesh, E=210000.0, nu=0.3).clamp("left")
        end = np.flatnonzero(mesh.nodes[:, 0] == nx * h)
        for node in end:
            model.point_load(int(node), (0.0, 0.0, -1.0 / len(end)))
        r = model.solve()
        rec = {"iterations": int(r.iterations), "solver": r.solver}
        if spec.get("out"):
            save_u(spec["out"], r.u)
    rec["solve_s"] = time.monotonic() - t0
    rec["unknowns"] = 3 * mesh.n_nodes - 3 * len(mesh.node_set("left"))
    rec["peak_mb"] = round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)
    print(json.dumps(rec))
    return 0


if __name__ == "__main__":
    sys.exit(child(json.loads(sys.argv[1])))
