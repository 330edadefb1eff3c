"""The grid-converged answer of the flow bench's triangle cavity, in a Python process of its own.

The cavity on triangles samples its profiles at the cells nearest to 64 points on each centre
line (as DIR/bench/flow profile-mesh takes them); their centres lie off the lines. The reference
is the lid-driven cavity solved on n x n squares (the same Re, a residual of 1e-10), its
velocity interpolated bilinearly between the squares' centres to those cells' centres, for
each n given: two grids give the finer one's own error (Richardson, second order: a third
of their distance).

    /usr/bin/python3 bench/_flow_reference.py JSON     (the child; see ``run``)
"""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
POINTS = 64


def probe_cells(centres):
    """The cells nearest to the profile points: u on x = 0.5, then v on y = 0.5."""
    import numpy as np

    pts = [(0.5, (j + 0.5) / POINTS) for j in range(POINTS)] + [((i + 0.5) / POINTS, 0.5) for i in range(POINTS)]
    return [int(np.argmin((centres[:, 0] - x) ** 2 + (centres[:, 1] - y) ** 2)) for x, y in pts]


def bilinear(field, n, x, y):
    """The value at (x, y) of a field given at the centres of n x n unit squares (field[i, j] at
    ((i + 0.5) / n, (j + 0.5) / n)), extrapolated linearly in the outer half cells."""
    gx, gy = x * n - 0.5, y * n - 0.5
    i = min(max(int(gx // 1), 0), n - 2)
    j = min(max(int(gy // 1), 0), n - 2)
    tx, ty = gx - i, gy - j
    return float((1 - tx) * (1 - ty) * field[i, j] + tx * (1 - ty) * field[i + 1, j]
                 + (1 - tx) * ty * field[i, j + 1] + tx * ty * field[i + 1, j + 1])


def child(spec):
    import numpy as np

    sys.path.insert(0, HERE)
    from _default_call import _import_package
    _import_package(spec["build"])
    from qorvane import Flow, Mesh

    viscosity = 1.0 / spec["re"]
    tri = Flow(Mesh.read(spec["mesh"]), density=1.0, viscosity=viscosity)
    at = np.asarray(tri.centres)[probe_cells(np.asarray(tri.centres))]
    out = {}
    for n in spec["grids"]:
        flow = Flow(Mesh.rectangle(1, 1, n, n), density=1.0, viscosity=viscosity)
        flow.wall("top", velocity=[1, 0])
        flow.settings(tol=1e-10, max_iter=40000)
        r = flow.solve(report_every=0)
        if not r.get("converged"):
            raise RuntimeError(f"the {n} x {n} reference cavity did not converge")
        c, u = np.asarray(flow.centres), np.asarray(flow.velocity)
        ij = np.floor(c[:, :2] * n).astype(int)
        grid = np.zeros((n, n, 2))
        grid[ij[:, 0], ij[:, 1]] = u[:, :2]
        out[str(n)] = [bilinear(grid[:, :, 0 if k < POINTS else 1], n, x, y) for k, (x, y) in enumerate(at[:, :2])]
    return out


def run(build, mesh, re_, grids, cpus, threads):
    """{str(n): the profile of the n x n squares at the triangle cavity's probe cells} for each n
    of ``grids``, computed in a process of its own pinned to ``cpus``."""
    spec = {"build": os.path.abspath(build), "mesh": mesh, "re": re_, "grids": list(grids)}
    env = dict(os.environ, QORVANE_THREADS=str(threads))
    out = subprocess.run(["taskset", "-c", cpus, sys.executable, os.path.abspath(__file__), json.dumps(spec)],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


if __name__ == "__main__":
    print(json.dumps(child(json.loads(sys.argv[1]))))
