"""Regenerate the finite-volume mesh fixtures and their checkMesh figures.

Usage: /usr/bin/python3 tests/data/fv/regenerate.py [--meshes-only]

Writes five MSH 2.2 meshes of the box [0, 1] x [0, 0.6] x [0, 0.4] with the
physical surfaces "xmin", "xmax", "ymin", "ymax", "zmin", "zmax":
  tet.msh      tetrahedra (Gmsh, Delaunay)
  prism.msh    prisms (Gmsh, triangles extruded in z)
  hex.msh      hexahedra (Gmsh, recombined quadrilaterals extruded in z)
  pyramid.msh  pyramids (written here: every cube of a 4 x 3 x 2 grid split
               into six pyramids about its centre, the centres jiggled)
  mixed.msh    hexahedra and prisms (Gmsh: half the base recombined, extruded)
Then, with OpenFOAM installed (Debian package openfoam, sourced from
/usr/share/openfoam/etc/bashrc), converts each with gmshToFoam, runs
checkMesh and stores in checkmesh.txt what it printed: cells, faces,
internal faces, the faces of every patch, the total volume and the maximum
non-orthogonality.
"""

import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
LX, LY, LZ = 1.0, 0.6, 0.4
SIDES = ["xmin", "xmax", "ymin", "ymax", "zmin", "zmax"]


def gmsh_box(name, kind):
    import gmsh

    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("Mesh.MshFileVersion", 2.2)
    gmsh.model.add(name)
    g = gmsh.model.geo
    if kind == "tet":
        lc = 0.15
        pts = [g.addPoint(x, y, z, lc) for z in (0, LZ) for y in (0, LY) for x in (0, LX)]
        # Corner numbering: index = ix + 2 iy + 4 iz.
        def p(ix, iy, iz):
            return pts[ix + 2 * iy + 4 * iz]
        lines = {}

        def line(a, b):
            key = (a, b)
            if key not in lines:
                if (b, a) in lines:
                    return -lines[(b, a)]
                lines[key] = g.addLine(a, b)
            return lines[key]

        def face(a, b, c, d):
            loop = g.addCurveLoop([line(a, b), line(b, c), line(c, d), line(d, a)])
            return g.addPlaneSurface([loop])

        faces = {
            "xmin": face(p(0, 0, 0), p(0, 1, 0), p(0, 1, 1), p(0, 0, 1)),
            "xmax": face(p(1, 0, 0), p(1, 1, 0), p(1, 1, 1), p(1, 0, 1)),
            "ymin": face(p(0, 0, 0), p(1, 0, 0), p(1, 0, 1), p(0, 0, 1)),
            "ymax": face(p(0, 1, 0), p(1, 1, 0), p(1, 1, 1), p(0, 1, 1)),
            "zmin": face(p(0, 0, 0), p(1, 0, 0), p(1, 1, 0), p(0, 1, 0)),
            "zmax": face(p(0, 0, 1), p(1, 0, 1), p(1, 1, 1), p(0, 1, 1)),
        }
        sl = g.addSurfaceLoop(list(faces.values()))
        vol = g.addVolume([sl])
        g.synchronize()
        for side in SIDES:
            gmsh.model.addPhysicalGroup(2, [faces[side]], name=None) if False else None
            tag = gmsh.model.addPhysicalGroup(2, [faces[side]])
            gmsh.model.setPhysicalName(2, tag, side)
        tag = gmsh.model.addPhysicalGroup(3, [vol])
        gmsh.model.setPhysicalName(3, tag, "fluid")
    else:
        # Base rectangle in z = 0, extruded in three layers.
        lc = 0.12
        p = [g.addPoint(0, 0, 0, lc), g.addPoint(LX, 0, 0, lc), g.addPoint(LX, LY, 0, lc), g.addPoint(0, LY, 0, lc)]
        if kind == "mixed":
            q = [g.addPoint(0.5 * LX, 0, 0, lc), g.addPoint(0.5 * LX, LY, 0, lc)]
            l = [g.addLine(p[0], q[0]), g.addLine(q[0], q[1]), g.addLine(q[1], p[3]), g.addLine(p[3], p[0]),
                 g.addLine(q[0], p[1]), g.addLine(p[1], p[2]), g.addLine(p[2], q[1])]
            s1 = g.addPlaneSurface([g.addCurveLoop([l[0], l[1], l[2], l[3]])])
            s2 = g.addPlaneSurface([g.addCurveLoop([l[4], l[5], l[6], -l[1]])])
            for c in l:
                g.mesh.setTransfiniteCurve(c, 6)
            g.mesh.setTransfiniteSurface(s1)
            g.mesh.setRecombine(2, s1)
            base = [s1, s2]
        else:
            l = [g.addLine(p[0], p[1]), g.addLine(p[1], p[2]), g.addLine(p[2], p[3]), g.addLine(p[3], p[0])]
            s = g.addPlaneSurface([g.addCurveLoop(l)])
            if kind == "hex":
                for c, n in zip(l, (9, 6, 9, 6)):
                    g.mesh.setTransfiniteCurve(c, n)
                g.mesh.setTransfiniteSurface(s)
                g.mesh.setRecombine(2, s)
            base = [s]
        g.synchronize()
        out = g.extrude([(2, s) for s in base], 0, 0, LZ, numElements=[3], recombine=True)
        g.synchronize()
        vols = [t for (d, t) in out if d == 3]
        tops = [out[i - 1][1] for i, (d, t) in enumerate(out) if d == 3]
        groups = {s: [] for s in SIDES}
        groups["zmin"] = base
        groups["zmax"] = tops
        for d, t in gmsh.model.getBoundary([(3, v) for v in vols], oriented=False):
            lo = gmsh.model.getBoundingBox(2, t)
            x0, y0, z0, x1, y1, z1 = lo
            eps = 1e-9
            if abs(x1 - x0) < eps:
                groups["xmin" if abs(x0) < eps else "xmax"].append(t)
            elif abs(y1 - y0) < eps:
                groups["ymin" if abs(y0) < eps else "ymax"].append(t)
        for side in SIDES:
            tag = gmsh.model.addPhysicalGroup(2, sorted(set(groups[side])))
            gmsh.model.setPhysicalName(2, tag, side)
        tag = gmsh.model.addPhysicalGroup(3, vols)
        gmsh.model.setPhysicalName(3, tag, "fluid")
    gmsh.model.mesh.generate(3)
    path = os.path.join(HERE, name + ".msh")
    gmsh.write(path)
    gmsh.finalize()
    return path


def pyramid_mesh(path, nx=4, ny=3, nz=2, seed=7):
    """Every grid cube split into six pyramids, apex at its (jiggled) centre."""
    rnd = random.Random(seed)
    nodes = []
    index = {}
    for k in range(nz + 1):
        for j in range(ny + 1):
            for i in range(nx + 1):
                index[(i, j, k)] = len(nodes) + 1
                nodes.append((i * LX / nx, j * LY / ny, k * LZ / nz))
    hx, hy, hz = LX / nx, LY / ny, LZ / nz
    elements = []  # (gmsh type, physical, nodes)
    for k in range(nz):
        for j in range(ny):
            for i in range(nx):
                c = len(nodes) + 1
                nodes.append(((i + 0.5 + rnd.uniform(-0.15, 0.15)) * hx, (j + 0.5 + rnd.uniform(-0.15, 0.15)) * hy,
                              (k + 0.5 + rnd.uniform(-0.15, 0.15)) * hz))

                def v(a, b, d):
                    return index[(i + a, j + b, k + d)]
                # Bases as seen from outside the cube; Gmsh wants them seen from the apex.
                bases = [
                    (v(0, 0, 0), v(0, 1, 0), v(1, 1, 0), v(1, 0, 0)),  # z-
                    (v(0, 0, 1), v(1, 0, 1), v(1, 1, 1), v(0, 1, 1)),  # z+
                    (v(0, 0, 0), v(1, 0, 0), v(1, 0, 1), v(0, 0, 1)),  # y-
                    (v(0, 1, 0), v(0, 1, 1), v(1, 1, 1), v(1, 1, 0)),  # y+
                    (v(0, 0, 0), v(0, 0, 1), v(0, 1, 1), v(0, 1, 0)),  # x-
                    (v(1, 0, 0), v(1, 1, 0), v(1, 1, 1), v(1, 0, 1)),  # x+
                ]
                for b in bases:
                    elements.append((7, 7, [b[0], b[3], b[2], b[1], c]))

    def quad(side, a, b, c, d):
        elements.append((3, 1 + SIDES.index(side), [a, b, c, d]))
    for j in range(ny):
        for k in range(nz):
            quad("xmin", index[(0, j, k)], index[(0, j + 1, k)], index[(0, j + 1, k + 1)], index[(0, j, k + 1)])
            quad("xmax", index[(nx, j, k)], index[(nx, j + 1, k)], index[(nx, j + 1, k + 1)], index[(nx, j, k + 1)])
    for i in range(nx):
        for k in range(nz):
            quad("ymin", index[(i, 0, k)], index[(i + 1, 0, k)], index[(i + 1, 0, k + 1)], index[(i, 0, k + 1)])
            quad("ymax", index[(i, ny, k)], index[(i + 1, ny, k)], index[(i + 1, ny, k + 1)], index[(i, ny, k + 1)])
    for i in range(nx):
        for j in range(ny):
            quad("zmin", index[(i, j, 0)], index[(i + 1, j, 0)], index[(i + 1, j + 1, 0)], index[(i, j + 1, 0)])
            quad("zmax", index[(i, j, nz)], index[(i + 1, j, nz)], index[(i + 1, j + 1, nz)], index[(i, j + 1, nz)])
    with open(path, "w") as f:
        f.write("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$PhysicalNames\n7\n")
        for n, side in enumerate(SIDES):
            f.write(f'2 {n + 1} "{side}"\n')
        f.write('3 7 "fluid"\n$EndPhysicalNames\n$Nodes\n')
        f.write(f"{len(nodes)}\n")
        for n, (x, y, z) in enumerate(nodes):
            f.write(f"{n + 1} {x!r} {y!r} {z!r}\n")
        f.write(f"$EndNodes\n$Elements\n{len(elements)}\n")
        # Boundary elements first, as Gmsh writes them.
        ordered = [e for e in elements if e[0] == 3] + [e for e in elements if e[0] == 7]
        for n, (t, phys, ns) in enumerate(ordered):
            f.write(f"{n + 1} {t} 2 {phys} {phys} " + " ".join(map(str, ns)) + "\n")
        f.write("$EndElements\n")


def check_mesh(msh):
    """Figures checkMesh prints for the mesh converted by gmshToFoam."""
    case = tempfile.mkdtemp(prefix="qor-fv-checkmesh-")
    try:
        os.makedirs(os.path.join(case, "system"))
        os.makedirs(os.path.join(case, "constant"))
        with open(os.path.join(case, "system", "controlDict"), "w") as f:
            f.write("FoamFile { version 2.0; format ascii; class dictionary; object controlDict; }\n"
                    "application checkMesh; startFrom startTime; startTime 0; stopAt endTime; endTime 1;\n"
                    "deltaT 1; writeControl timeStep; writeInterval 1;\n")
        header = "FoamFile { version 2.0; format ascii; class dictionary; object %s; }\n"
        with open(os.path.join(case, "system", "fvSchemes"), "w") as f:
            f.write(header % "fvSchemes" + "ddtSchemes { default steadyState; } gradSchemes { default Gauss linear; }\n"
                    "divSchemes { default none; } laplacianSchemes { default Gauss linear corrected; }\n"
                    "interpolationSchemes { default linear; } snGradSchemes { default corrected; }\n")
        with open(os.path.join(case, "system", "fvSolution"), "w") as f:
            f.write(header % "fvSolution")
        shutil.copy(msh, os.path.join(case, "mesh.msh"))
        script = (". /usr/share/openfoam/etc/bashrc >/dev/null 2>&1; "
                  f"cd {case} && gmshToFoam mesh.msh >gmshToFoam.log 2>&1 && checkMesh -noFunctionObjects")
        out = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True).stdout
    finally:
        shutil.rmtree(case, ignore_errors=True)
    fig = {}
    fig["cells"] = int(re.search(r"^\s*cells:\s+(\d+)", out, re.M).group(1))
    fig["faces"] = int(re.search(r"^\s*faces:\s+(\d+)", out, re.M).group(1))
    fig["internal_faces"] = int(re.search(r"^\s*internal faces:\s+(\d+)", out, re.M).group(1))
    fig["total_volume"] = float(re.search(r"Total volume = (\S+)", out).group(1).rstrip("."))
    fig["max_non_orthogonality"] = float(re.search(r"non-orthogonality Max: (\S+)", out).group(1).rstrip("."))
    patches = {}
    block = out.split("Checking patch topology for multiply connected surfaces...")[1]
    for m in re.finditer(r"^\s+(\S+)\s+(\d+)\s+(\d+)\s+ok", block, re.M):
        patches[m.group(1)] = int(m.group(2))
    fig["patches"] = patches
    return fig


def main():
    paths = {kind: gmsh_box(kind, kind) for kind in ("tet", "prism", "hex", "mixed")}
    paths["pyramid"] = os.path.join(HERE, "pyramid.msh")
    pyramid_mesh(paths["pyramid"])
    if "--meshes-only" in sys.argv:
        return 0
    if not os.path.exists("/usr/share/openfoam/etc/bashrc"):
        print("OpenFOAM is not installed (scripts/install-deps --bench): meshes written, figures kept")
        return 1
    figures = {kind: check_mesh(path) for kind, path in sorted(paths.items())}
    with open(os.path.join(HERE, "checkmesh.txt"), "w") as f:
        f.write("# checkMesh (OpenFOAM v1912, Debian openfoam) of each mesh converted by gmshToFoam;\n"
                "# written by regenerate.py. Columns: mesh cells faces internal_faces total_volume\n"
                "# max_non_orthogonality, then patch=faces for every patch.\n")
        for kind, fig in figures.items():
            patches = " ".join(f"{name}={count}" for name, count in sorted(fig["patches"].items()))
            f.write(f"{kind} {fig['cells']} {fig['faces']} {fig['internal_faces']} {fig['total_volume']!r} "
                    f"{fig['max_non_orthogonality']!r} {patches}\n")
    print(json.dumps(figures, indent=2, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
