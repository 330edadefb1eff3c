#!/usr/bin/python3
"""Write the CAD files of the imported-CAD examples into qorvane/examples/cad.

The three STEP parts are modelled in millimetres with Gmsh's OpenCASCADE
kernel through its Python module (Gmsh writes STEP files in millimetres); the
rod is triangulated here and written by the package's own binary STL writer.

    beam_mm.step        the 3D cantilever: a box 1000 x 100 x 50 mm (x, y, z)
    plate_hole_mm.step  one flat face in z = 0: a 100 mm square from the origin
                        less a quarter circle of radius 10 mm about the origin
    bracket_mm.step     an L-bracket: a base 120 x 80 x 10 mm with two bolt holes
                        of radius 5 mm along z at (30, 30) and (90, 30), an upright
                        120 x 10 x 100 mm at y = 70..80 with a load hole of radius
                        5 mm along y at x = 60, z = 60
    rod_mm.stl          a rod 100 mm long along x, its section the regular 24-gon
                        of circumradius 10 mm about the x axis

Run with ``/usr/bin/python3 scripts/make_example_cad.py`` from the repository.
"""

import math
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
OUT = os.path.join(ROOT, "qorvane", "examples", "cad")


def _step(name, build):
    import gmsh

    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add(name)
        build(gmsh.model.occ)
        gmsh.model.occ.synchronize()
        gmsh.write(os.path.join(OUT, name))
    finally:
        gmsh.finalize()


def _beam(occ):
    occ.addBox(0, 0, 0, 1000, 100, 50)


def _plate(occ):
    square = occ.addRectangle(0, 0, 0, 100, 100)
    disk = occ.addDisk(0, 0, 0, 10, 10)
    occ.cut([(2, square)], [(2, disk)])


def _bracket(occ):
    base = occ.addBox(0, 0, 0, 120, 80, 10)
    upright = occ.addBox(0, 70, 0, 120, 10, 100)
    body, _ = occ.fuse([(3, base)], [(3, upright)])
    holes = [(3, occ.addCylinder(x, 30, -5, 0, 0, 20, 5)) for x in (30, 90)]
    holes.append((3, occ.addCylinder(60, 60, 60, 0, 30, 0, 5)))
    occ.cut(body, holes)


def rod_triangles(n=24, radius=10.0, length=100.0):
    """Closed triangulation of the prism, corners ordered for outward normals."""
    a = 2 * math.pi * np.arange(n) / n
    ring = np.stack([np.cos(a), np.sin(a)], axis=1) * radius
    tris = []
    for i in range(n):
        j = (i + 1) % n
        y0, z0 = ring[i]
        y1, z1 = ring[j]
        p00, p01 = (0.0, y0, z0), (0.0, y1, z1)
        p10, p11 = (length, y0, z0), (length, y1, z1)
        tris += [(p00, p01, p11), (p00, p11, p10)]
        tris.append(((0.0, 0.0, 0.0), p01, p00))           # end at x = 0, normal -x
        tris.append(((length, 0.0, 0.0), p10, p11))        # end at x = length, normal +x
    return np.array(tris, dtype=float)


def main():
    from qorvane import stl

    os.makedirs(OUT, exist_ok=True)
    _step("beam_mm.step", _beam)
    _step("plate_hole_mm.step", _plate)
    _step("bracket_mm.step", _bracket)
    t = rod_triangles()
    record = stl.check(t)
    if not record["watertight"] or record["volume"] <= 0:
        raise SystemExit("the rod surface is not closed with outward normals")
    stl.write_stl(os.path.join(OUT, "rod_mm.stl"), t)


if __name__ == "__main__":
    main()
