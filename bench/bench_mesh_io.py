"""Mesh input and output: a Gmsh MSH 2.2 file of about a million tetrahedra
read and written as legacy VTK (ASCII), against meshio doing the same.

Usage: /usr/bin/python3 bench/bench_mesh_io.py [--build DIR] [--quick]

The mesh is made in the run by the gmsh program (a unit box, HXT algorithm,
named faces) in a temporary folder and deleted afterwards. Ours is the user's
path, ``Mesh.read`` (the single-type mesh: node renumbering, named sets,
orientation check) and ``Mesh.write_vtk``, in a process of its own; meshio, in
a process of its own, reads the same file and writes the same tetrahedra to VTK
ASCII 4.2 (our layout), and in a second column at its defaults (binary). Each
side's best time over the repeats is kept, the sides alternating a run at a time
(each of our runs must write the same file, byte for byte);
both outputs are read back with
meshio and must hold the same points (matched by their coordinates) and the same
tetrahedra on them (any numbering, order and orientation) before any ratio is printed; the ratios are
ours / meshio's, and the goal (at most 0.3; a missed goal exits 1) is against the faster of
meshio's two ways to the same mesh in a file. Last, the same read and write by the library
alone (the driver DIR/bench/mesh_io).
"""

import argparse
import filecmp
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GOAL = 0.3

GEO = """SetFactory("OpenCASCADE");
Box(1) = {{0, 0, 0, 1, 1, 1}};
Mesh.MeshSizeMin = {h};
Mesh.MeshSizeMax = {h};
Mesh.Algorithm3D = 10;
General.NumThreads = {threads};
Physical Surface("xmin") = {{1}};
Physical Surface("xmax") = {{2}};
Physical Surface("walls") = {{3, 4, 5, 6}};
Physical Volume("solid") = {{1}};
"""


def make_mesh(folder, h):
    geo = os.path.join(folder, "box.geo")
    msh = os.path.join(folder, "box.msh")
    with open(geo, "w") as f:
        f.write(GEO.format(h=h, threads=min(8, os.cpu_count() or 1)))
    subprocess.run(["gmsh", geo, "-3", "-format", "msh22", "-v", "1", "-o", msh], check=True,
                   stdout=subprocess.DEVNULL)
    return msh


def run_driver(driver, msh, vtk, repeats):
    out = subprocess.run([driver, msh, vtk, str(repeats)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


# The user's path, in a process of its own: Mesh.read and Mesh.write_vtk of the package.
OURS = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import _default_call
_default_call._import_package(sys.argv[2])
from qorvane import Mesh
msh, vtk, repeats = sys.argv[3], sys.argv[4], int(sys.argv[5])
best = {"read": float("inf"), "write": float("inf"), "total": float("inf")}
for _ in range(repeats):
    t0 = time.perf_counter()
    mesh = Mesh.read(msh)
    t1 = time.perf_counter()
    mesh.write_vtk(vtk)
    t2 = time.perf_counter()
    best = {"read": min(best["read"], t1 - t0), "write": min(best["write"], t2 - t1),
            "total": min(best["total"], t2 - t0)}
print(json.dumps(dict(best, nodes=mesh.n_nodes, cells=len(mesh.cells))))
"""

# meshio, in a process of its own.
MESHIO = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from bench_mesh_io import run_meshio
print(json.dumps(run_meshio(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5] == "default")))
"""


def child(code, *args):
    out = subprocess.run([sys.executable, "-c", code, HERE, *map(str, args)], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_meshio(msh, vtk, repeats, default=False):
    """Best seconds of meshio's read and write; with default, the VTK at meshio's own defaults
    (binary, its newest legacy version) in place of the ASCII 4.2 layout we write."""
    import contextlib
    import io

    import meshio

    best = {"read": float("inf"), "write": float("inf"), "total": float("inf")}
    for _ in range(repeats):
        quiet = contextlib.redirect_stderr(io.StringIO())  # "ASCII files are only meant for debugging"
        t0 = time.perf_counter()
        mesh = meshio.read(msh)
        t1 = time.perf_counter()
        tets = meshio.Mesh(mesh.points, [c for c in mesh.cells if c.type == "tetra"])
        # Legacy format 4.2: the same CELLS layout as the files we write.
        with quiet:
            if default:
                meshio.write(vtk, tets, file_format="vtk")
            else:
                meshio.write(vtk, tets, file_format="vtk42", binary=False)
        t2 = time.perf_counter()
        best = {"read": min(best["read"], t1 - t0), "write": min(best["write"], t2 - t1),
                "total": min(best["total"], t2 - t0)}
    return best


def tetrahedra(vtk):
    """(points, tetrahedra) of a VTK file, as read back by meshio."""
    import meshio
    import numpy as np

    mesh = meshio.read(vtk, file_format="vtk")
    tets = [c.data for c in mesh.cells if c.type == "tetra"]
    return np.asarray(mesh.points, dtype=float), (np.vstack(tets) if tets else np.zeros((0, 4), int))


def mesh_difference(a, b, tol=1e-9):
    """None where two (points, tetrahedra) meshes are one mesh, whatever the numbering of
    their points and the order and orientation of their tetrahedra; else what differs.
    Points are matched by their coordinates, within ``tol`` of the box's size, one to one;
    points that coincide (Gmsh's meshes have a few) are one place, held as many times in each."""
    import numpy as np
    from scipy.spatial import cKDTree

    (pa, ta), (pb, tb) = a, b
    if pa.shape != pb.shape or ta.shape != tb.shape:
        return f"{len(pa)} points and {len(ta)} tetrahedra against {len(pb)} and {len(tb)}"
    if not len(pa):
        return None
    size = max(float(np.ptp(pb, axis=0).max()), 1e-300)
    tree = cKDTree(pb)
    place = np.arange(len(pb))  # the lowest index of the points of b at each point's place
    pairs = tree.query_pairs(tol * size, output_type="ndarray")
    while len(pairs):
        low = np.minimum(place[pairs[:, 0]], place[pairs[:, 1]])
        if np.array_equal(low, place[pairs[:, 0]]) and np.array_equal(low, place[pairs[:, 1]]):
            break
        np.minimum.at(place, pairs[:, 0], low)
        np.minimum.at(place, pairs[:, 1], low)
    dist, match = tree.query(pa)
    if not dist.max() <= tol * size:
        return f"a point {dist.max():.1e} from the nearest of the other"
    at = place[match]
    if not np.array_equal(np.bincount(at, minlength=len(pb)), np.bincount(place, minlength=len(pb))):
        return "two points match one"

    def rows(t):
        t = np.sort(t, axis=1)
        return t[np.lexsort(t.T[::-1])]
    mine, theirs = rows(at[ta]), rows(place[tb])
    if not np.array_equal(mine, theirs):
        from collections import Counter
        extra = Counter(map(tuple, mine.tolist())) - Counter(map(tuple, theirs.tolist()))
        return f"{sum(extra.values())} of {len(ta)} tetrahedra join other points"
    return None


def goal_ratio(ours, ascii_run, default_run):
    """(our total time over meshio's on its faster way to a file of the same mesh, which way):
    its ASCII file like ours or its defaults (binary)."""
    if default_run["total"] < ascii_run["total"]:
        return ours["total"] / default_run["total"], "its defaults, binary"
    return ours["total"] / ascii_run["total"], "ASCII like ours"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--quick", action="store_true", help="about 60 thousand tetrahedra, one repeat")
    args = ap.parse_args()
    driver = os.path.join(os.path.abspath(args.build), "bench", "mesh_io")
    if not os.path.exists(driver):
        print(f"missing driver {driver}: build with -DQOR_BENCH=ON", file=sys.stderr)
        return 1
    if shutil.which("gmsh") is None:
        print("the gmsh program is not installed", file=sys.stderr)
        return 1
    h, repeats = (0.04, 1) if args.quick else (0.0157, 2)
    folder = tempfile.mkdtemp(prefix="qor-bench-mesh-")
    try:
        t = time.perf_counter()
        msh = make_mesh(folder, h)
        made = time.perf_counter() - t
        ours_vtk = os.path.join(folder, "ours.vtk")
        ref_vtk = os.path.join(folder, "meshio.vtk")
        runs = {"ours": [], "ref": [], "plain": []}
        written = []  # each of our runs' file: the fastest is timed, every one must be the first's
        for k in range(repeats):        # the three alternating, each in a process of its own
            written.append(ours_vtk if k == 0 else os.path.join(folder, f"ours.{k}.vtk"))
            runs["ours"].append(child(OURS, os.path.abspath(args.build), msh, written[-1], 1))
            runs["ref"].append(child(MESHIO, msh, ref_vtk, 1, "same"))
            runs["plain"].append(child(MESHIO, msh, ref_vtk + ".default", 1, "default"))
        ours, ref, plain = ({k: min(r[k] for r in rs) if k in ("read", "write", "total") else rs[-1][k]
                             for k in rs[-1]} for rs in (runs["ours"], runs["ref"], runs["plain"]))
        lib = run_driver(driver, msh, os.path.join(folder, "driver.vtk"), repeats)
        size = os.path.getsize(msh) / 1e6
        print(f"mesh: {ours['cells']} tetrahedra, {ours['nodes']} nodes, {size:.1f} MB "
              f"(gmsh {made:.1f} s); best of {repeats}")
        other = next((p for p in written[1:] if not filecmp.cmp(ours_vtk, p, shallow=False)), None)
        if other is not None:
            print(f"outputs differ: our run {written.index(other) + 1} of {repeats} wrote another file than "
                  "our first", file=sys.stderr)
            return 1
        # no ratio of unlike outputs: the same points and the same tetrahedra on them
        want = tetrahedra(ref_vtk)
        for name, path in (("ours", ours_vtk), ("meshio's at its defaults", ref_vtk + ".default")):
            differ = mesh_difference(tetrahedra(path), want)
            if differ:
                print(f"outputs differ: {name} against meshio's ASCII file: {differ}", file=sys.stderr)
                return 1
        print(f"outputs agree: the same {len(want[0])} points and {len(want[1])} tetrahedra")
        print(f"{'stage':<22}{'qorvane s':>11}{'meshio s':>11}{'ratio':>8}{'meshio dflt s':>15}{'ratio':>8}")
        for stage, a, b, c in (("read + build mesh", ours["read"], ref["read"], plain["read"]),
                               ("write VTK", ours["write"], ref["write"], plain["write"]),
                               ("total", ours["total"], ref["total"], plain["total"])):
            print(f"{stage:<22}{a:>11.3f}{b:>11.3f}{a / b:>8.3f}{c:>15.3f}{a / c:>8.3f}")
        ratio, way = goal_ratio(ours, ref, plain)
        print(f"goal: total ratio <= {GOAL} against meshio's faster way ({way}): "
              f"{'met' if ratio <= GOAL else 'MISSED'} ({ratio:.3f})")
        print(f"the library alone (DIR/bench/mesh_io): read {lib['read'] + lib['parse']:.3f} s, "
              f"write {lib['write']:.3f} s, total {lib['total']:.3f} s")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0 if ratio <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
