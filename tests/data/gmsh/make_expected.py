"""Write <name>.expected for every <name>.msh here, from what meshio reads.

Run with Debian's interpreter: /usr/bin/python3 make_expected.py

The expectation is numbering-free, so it does not depend on how a reader
numbers its nodes: every node is written as its coordinates ("%.17g"), every
cell and facet as the coordinates of its nodes in the file's node order.

    dim D
    element T            single cell type, or "mixed"
    nodes N              nodes used by cells
    cell T x,y,z x,y,z ...             cells in file order
    facet NAME T x,y,z ...             elements one dimension lower, in file order
    nodeset NAME x,y,z x,y,z ...       elements two or more dimensions lower:
                                       their nodes, sorted as text, each once

Set names come from the physical names of the element's own dimension, else
"tag{physical tag}". meshio reorders tetra10 to VTK's order: it is put back in
Gmsh's (the file's) order here.
"""

import glob
import os

import meshio
from meshio.gmsh.common import _meshio_to_gmsh_order

TYPES = {
    "vertex": ("point1", 0), "line": ("line2", 1), "line3": ("line3", 1),
    "triangle": ("tri3", 2), "triangle6": ("tri6", 2), "quad": ("quad4", 2),
    "quad9": ("quad9", 2), "tetra": ("tet4", 3), "tetra10": ("tet10", 3),
    "hexahedron": ("hex8", 3), "wedge": ("prism6", 3), "pyramid": ("pyramid5", 3),
}


def xyz(points, i):
    return ",".join("%.17g" % float(v) for v in points[i])


def expected(path):
    mesh = meshio.read(path)
    names = {(int(tag), int(d)): name for name, (tag, d) in mesh.field_data.items()}
    elements = []  # (type, dim, physical, node indices) in file order
    for block, phys in zip(mesh.cells, mesh.cell_data["gmsh:physical"]):
        ours, d = TYPES[block.type]
        data = _meshio_to_gmsh_order(block.type, block.data)
        for row, tag in zip(data, phys):
            elements.append((ours, d, int(tag), [int(i) for i in row]))
    dim = max(e[1] for e in elements)
    cell_types = sorted({e[0] for e in elements if e[1] == dim})
    used = {i for e in elements if e[1] == dim for i in e[3]}
    out = [f"dim {dim}", "element " + (cell_types[0] if len(cell_types) == 1 else "mixed"),
           f"nodes {len(used)}"]
    for t, d, _, nodes in elements:
        if d == dim:
            out.append("cell " + t + " " + " ".join(xyz(mesh.points, i) for i in nodes))
    facets, nodesets = {}, {}
    for t, d, tag, nodes in elements:
        if d == dim or not all(i in used for i in nodes):
            continue
        name = names.get((tag, d), f"tag{tag}")
        if d == dim - 1:
            facets.setdefault(name, []).append(
                "facet " + name + " " + t + " " + " ".join(xyz(mesh.points, i) for i in nodes))
        else:
            nodesets.setdefault(name, set()).update(xyz(mesh.points, i) for i in nodes)
    for name in sorted(facets, key=lambda s: s.encode()):
        out.extend(facets[name])
    for name in sorted(nodesets, key=lambda s: s.encode()):
        out.append("nodeset " + name + " " + " ".join(sorted(nodesets[name])))
    return "\n".join(out) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for path in sorted(glob.glob(os.path.join(here, "*.msh"))):
        with open(path[:-4] + ".expected", "w") as f:
            f.write(expected(path))


if __name__ == "__main__":
    main()
