"""Read the VTK files that test_vtk_meshio.cpp wrote with meshio and check them.

Usage: /usr/bin/python3 vtk_meshio_check.py DIR

DIR holds CASE.vtk and CASE.json pairs. The JSON gives what the writer was
asked to write: points, cells as [VTK type, node indices in VTK order], point
and cell fields by name, and optionally the Gmsh file the mesh came from.
Checked for each case:
- meshio reads the same points, cells and fields;
- geometry, independently of the writer's node order: linear and quadratic
  tetrahedra and hexahedra have positive volume in VTK's order, and every
  mid-edge node of a quadratic cell lies at the midpoint of the edge that
  VTK's order assigns to it (this catches a missing tet10 swap);
- for a Gmsh case, meshio's own reading of the .msh file gives the same cells
  as coordinates (meshio converts Gmsh's tet10 order to VTK's itself).
Prints one line per problem; exit status 1 if there was any.
"""

import glob
import json
import os
import sys

import meshio
import numpy as np
from meshio._vtk_common import vtk_to_meshio_type

# Mid-edge nodes in VTK order: position -> (corner a, corner b).
MID_EDGES = {
    "line3": {2: (0, 1)},
    "triangle6": {3: (0, 1), 4: (1, 2), 5: (2, 0)},
    "quad9": {4: (0, 1), 5: (1, 2), 6: (2, 3), 7: (3, 0)},
    "tetra10": {4: (0, 1), 5: (1, 2), 6: (2, 0), 7: (0, 3), 8: (1, 3), 9: (2, 3)},
}
VOLUME_CORNERS = {"tetra": (0, 1, 2, 3), "tetra10": (0, 1, 2, 3), "hexahedron": (0, 1, 3, 4)}
DIM = {"vertex": 0, "line": 1, "line3": 1, "triangle": 2, "triangle6": 2, "quad": 2, "quad9": 2,
       "tetra": 3, "tetra10": 3, "hexahedron": 3, "wedge": 3, "pyramid": 3}


def flat_cells(mesh):
    return [(block.type, list(map(int, row))) for block in mesh.cells for row in block.data]


def flat_cell_data(mesh, name):
    return np.concatenate([np.asarray(a) for a in mesh.cell_data[name]])


def check_case(case):
    problems = []
    with open(case + ".json") as f:
        want = json.load(f)
    mesh = meshio.read(case + ".vtk", file_format="vtk")
    pts = np.asarray(want["points"], dtype=float).reshape(-1, 3)
    if mesh.points.shape != pts.shape or not np.allclose(mesh.points, pts, rtol=1e-11, atol=1e-300):
        problems.append("points differ")
    cells = flat_cells(mesh)
    want_cells = [(vtk_to_meshio_type[t], ids) for t, ids in want["cells"]]
    if cells != want_cells:
        problems.append("cells differ")
    for kind, data in (("point", mesh.point_data), ("cell", None)):
        for name, values in want[kind + "_data"].items():
            try:
                got = data[name] if kind == "point" else flat_cell_data(mesh, name)
            except KeyError:
                problems.append(f"{kind} field {name!r} missing")
                continue
            if not np.allclose(np.asarray(got).reshape(-1), np.asarray(values, dtype=float).reshape(-1),
                               rtol=1e-9, atol=1e-300):
                problems.append(f"{kind} field {name!r} differs")
    for t, ids in cells:
        p = mesh.points[ids]
        if t in VOLUME_CORNERS:
            a, b, c, d = (p[k] for k in VOLUME_CORNERS[t])
            if np.dot(b - a, np.cross(c - a, d - a)) <= 0:
                problems.append(f"{t} cell {ids} has no positive volume")
        for k, (i, j) in MID_EDGES.get(t, {}).items():
            if not np.allclose(p[k], (p[i] + p[j]) / 2, atol=1e-9):
                problems.append(f"{t} cell {ids}: node {k} is not the midpoint of {i}-{j}")
                break
    if want.get("msh"):
        ref = meshio.read(want["msh"])
        top = max(DIM[b.type] for b in ref.cells)
        ref_cells = [(t, ref.points[ids]) for t, ids in flat_cells(ref) if DIM[t] == top]
        ours = [(t, mesh.points[ids]) for t, ids in cells]
        same = len(ref_cells) == len(ours) and all(
            t == u and np.allclose(p, q, rtol=1e-11, atol=1e-12) for (t, p), (u, q) in zip(ref_cells, ours))
        if not same:
            problems.append("cells differ from meshio's reading of " + os.path.basename(want["msh"]))
    if len(problems) > 5:
        problems = problems[:5] + [f"... {len(problems) - 5} more"]
    return [f"{os.path.basename(case)}: {p}" for p in problems]


def main():
    cases = sorted(p[:-5] for p in glob.glob(os.path.join(sys.argv[1], "*.json")))
    problems = [p for case in cases for p in check_case(case)]
    for p in problems:
        print(p)
    print(f"{len(cases)} cases, {len(problems)} problems")
    return 1 if problems or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
