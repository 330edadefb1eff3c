"""Mesh input and output: a Gmsh MSH 2.2 file of about a million tetrahedra
read and written as legacy VTK (ASCII), against meshio doing the same.

Usage: /usr/bin/python3 bench/bench_mesh_io.py [--build DIR] [--quick]

The mesh is made in the run by the gmsh program (a unit box, HXT algorithm,
named faces) in a temporary folder and deleted afterwards. The driver
DIR/bench/mesh_io reads the file, builds the single-type mesh (node
renumbering, named sets, orientation check) and writes the VTK file; meshio
reads the same file and writes the same tetrahedra to VTK ASCII. Each side
reports its best time over the repeats; the ratio is ours / meshio's (goal:
at most 0.3). Both outputs are read back with meshio and must hold the same
number of points and tetrahedra.
"""

import argparse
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


def run_ours(driver, msh, vtk, repeats):
    out = subprocess.run([driver, msh, vtk, str(repeats)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def run_meshio(msh, vtk, repeats):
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
            meshio.write(vtk, tets, file_format="vtk42", binary=False)
        t2 = time.perf_counter()
        best = {"read": min(best["read"], t1 - t0), "write": min(best["write"], t2 - t1),
                "total": min(best["total"], t2 - t0)}
    return best


def counts(vtk):
    import meshio

    mesh = meshio.read(vtk, file_format="vtk")
    return len(mesh.points), sum(len(c.data) for c in mesh.cells if c.type == "tetra")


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
        ours = run_ours(driver, msh, ours_vtk, repeats)
        ref = run_meshio(msh, ref_vtk, repeats)
        size = os.path.getsize(msh) / 1e6
        print(f"mesh: {ours['cells']} tetrahedra, {ours['nodes']} nodes, {size:.1f} MB "
              f"(gmsh {made:.1f} s); best of {repeats}")
        print(f"{'stage':<22}{'qorvane s':>11}{'meshio s':>11}{'ratio':>8}")
        ours_read = ours["read"] + ours["parse"]
        for stage, a, b in (("read + build mesh", ours_read, ref["read"]),
                            ("write VTK", ours["write"], ref["write"]),
                            ("total", ours["total"], ref["total"])):
            print(f"{stage:<22}{a:>11.3f}{b:>11.3f}{a / b:>8.3f}")
        ratio = ours["total"] / ref["total"]
        print(f"goal: total ratio <= {GOAL}: {'met' if ratio <= GOAL else 'MISSED'} ({ratio:.3f})")
        got, want = counts(ours_vtk), counts(ref_vtk)
        if got != want:
            print(f"outputs differ: ours {got} points/tetrahedra, meshio's {want}", file=sys.stderr)
            return 1
        print(f"outputs agree: {got[0]} points, {got[1]} tetrahedra")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
