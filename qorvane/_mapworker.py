"""Mapped-mesh driver: meshes a geometry script with the gmsh Python package.

    python _mapworker.py geometry.geo geometry.msh '{"mapped": true, ...}'

Run by Geometry.mesh in its work folder, as a separate process. The script
and its imported files are in the working folder; the mesh file is written
there as the script asks (MSH 2.2 ASCII with its physical groups).

Options (one JSON object): "dim" (2 or 3), and for mapped meshing "mapped",
"recombine" (quadrilaterals or hexahedra), "subdivide_fallback" (1 or 2: the
subdivision that makes the unmappable rest into quadrilaterals or
hexahedra), "half" (the script of the same model at twice every size, in the
working folder, which the run to be subdivided meshes) and "divisions"
([curve tags, elements, progression] each).
Without "mapped" the script is meshed as the gmsh program would.

Mapped meshing puts transfinite constraints on every four-sided face and
six-sided block (Gmsh picks their point counts from the sizes), then the
edge divisions, carried across each four-sided face to the side facing a
divided edge. When other regions leave cells of another kind and a
subdivision fallback is given, the model is meshed again at twice the size
and subdivided once, so that every cell is of the wanted kind; a line
"QORVANE note:" says so. A mapped run that Gmsh refuses (the sides of a
block that it took for six-sided do not match) is meshed in that way too,
with the note FREE_INSTEAD after Gmsh's error lines.

Exit code 0 and the mesh file mean success; failures print a line holding
"Error" and exit with 1.
"""

import json
import sys

#: The note of a mapped run that Gmsh refused and that was meshed freely instead: Gmsh has
#: printed its error lines before it, which the caller then passes over.
FREE_INSTEAD = ("the part could not be given a structured grid; it was meshed freely and the "
                "whole mesh was subdivided once.")


def _mesh(gmsh, geo, options, halve, transfinite=True):
    # the run to be subdivided reads the script of twice every size ("half") when there
    # is one; else only the largest size is doubled
    gmsh.open(options["half"] if halve and options.get("half") else geo)
    dim = int(options.get("dim", 2))
    if options.get("mapped"):
        if halve:
            if not options.get("half"):
                size = gmsh.option.getNumber("Mesh.MeshSizeMax")
                gmsh.option.setNumber("Mesh.MeshSizeMax", 2 * size)
            gmsh.option.setNumber("Mesh.SubdivisionAlgorithm", options["subdivide_fallback"])
        if not transfinite:
            gmsh.model.mesh.generate(dim)
            return dim
        gmsh.model.mesh.setTransfiniteAutomatic(recombine=bool(options.get("recombine")))
        fixed = {}
        for tags, n, progression in options.get("divisions", []):
            n = int(n)
            if halve:
                n, progression = max(1, -(-n // 2)), progression * progression
            for tag in tags:
                fixed[abs(int(tag))] = (n + 1, progression)
        for tag, (points, progression) in _opposite_sides(gmsh, fixed).items():
            gmsh.model.mesh.setTransfiniteCurve(tag, points, "Progression", progression)
    gmsh.model.mesh.generate(dim)
    return dim


def _opposite_sides(gmsh, fixed):
    """The edge divisions ``fixed`` ({curve: (points, progression)}) with the side facing
    each divided curve on a four-sided face given the same count, face after face: a
    structured face whose opposite sides differ in count made Gmsh abort. The facing
    side runs the other way round the face when both sides have the same sign in its
    loop, and is graded by the inverse progression then. A side that the divisions set
    themselves keeps its count."""
    counts = dict(fixed)
    faces = []
    for _dim, face in gmsh.model.getEntities(2):
        sides = [t for _d, t in gmsh.model.getBoundary([(2, face)], combined=False,
                                                        oriented=True)]
        if len(sides) == 4:
            faces.append(sides)
    changed = True
    while changed:
        changed = False
        for sides in faces:
            for i in range(4):
                a, b = sides[i], sides[(i + 2) % 4]
                if abs(a) in counts and abs(b) not in counts:
                    points, progression = counts[abs(a)]
                    if (a > 0) == (b > 0):
                        progression = 1.0 / progression
                    counts[abs(b)] = (points, progression)
                    changed = True
    return counts


def _only_wanted(gmsh, dim, fallback):
    types = set(gmsh.model.mesh.getElementTypes(dim))
    first_order = set()
    for t in types:
        name = gmsh.model.mesh.getElementProperties(t)[0]
        first_order.add(name.split()[0].lower())
    return first_order <= ({"quadrilateral"} if fallback == 1 else {"hexahedron"})


def main(argv):
    if len(argv) != 4:
        print("Error: usage: _mapworker.py GEO MSH OPTIONS_JSON", file=sys.stderr)
        return 2
    geo, msh, options = argv[1], argv[2], json.loads(argv[3])
    import gmsh

    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 1)
        fallback = options.get("subdivide_fallback")
        try:
            dim = _mesh(gmsh, geo, options, halve=False)
        except Exception:  # noqa: BLE001 - Gmsh reports every failure as a bare Exception
            if not (options.get("mapped") and fallback):
                raise
            # Blocks that Gmsh took for six-sided (or faces for four-sided) whose sides do
            # not match, as on a faceted part: no structured grid can be made there.
            print("QORVANE note: " + FREE_INSTEAD, file=sys.stderr, flush=True)
            # a new session: the failed generate leaves Gmsh "busy", refusing every later call
            gmsh.finalize()
            gmsh.initialize()
            gmsh.option.setNumber("General.Terminal", 1)
            _mesh(gmsh, geo, options, halve=True, transfinite=False)
            gmsh.write(msh)
            return 0
        if options.get("mapped") and fallback and not _only_wanted(gmsh, dim, fallback):
            print("QORVANE note: some regions are not four-sided faces or six-sided blocks; "
                  "they were meshed freely and the whole mesh was subdivided once.", flush=True)
            gmsh.clear()
            _mesh(gmsh, geo, options, halve=True)
        gmsh.write(msh)
    except Exception as e:  # Gmsh reports every failure as a bare Exception
        print(f"Error: {e}", file=sys.stderr, flush=True)
        return 1
    finally:
        gmsh.finalize()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
