"""Meshing with the real Gmsh (the gmsh program and the gmsh Python package),
checked by reading the mesh files with meshio."""

import math
import os
import struct
import tempfile

import meshio
import numpy as np
import pytest

from qorvane import _gmshcompat, geometry
from qorvane.geometry import Geometry

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None or not geometry.gmsh_api_available(),
                                reason="needs the gmsh program and the gmsh Python package")


@pytest.fixture
def temp(tmp_path, monkeypatch):
    """Temporary work folders go into tmp_path, so that a test sees what stays behind."""
    folder = tmp_path / "temp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def groups(m):
    """Physical group name -> (dim, number of cells)."""
    tags = {tag: (name, dim) for name, (tag, dim) in m.field_data.items()}
    out = {}
    for block, phys in zip(m.cells, m.cell_data["gmsh:physical"]):
        for t in np.unique(phys):
            name, dim = tags[t]
            n = out.get(name, (dim, 0))[1]
            out[name] = (dim, n + int((phys == t).sum()))
    return out


def gauss(n):
    x, w = np.polynomial.legendre.leggauss(n)
    return x, w


def quad9_area(points, cells):
    # node order: corners, mid-sides of 01 12 23 30, centre
    xi = np.array([-1, 1, 1, -1, 0, 1, 0, -1, 0.0])
    eta = np.array([-1, -1, 1, 1, -1, 0, 1, 0, 0.0])

    def l(t, a):
        return {-1: t * (t - 1) / 2, 0: 1 - t * t, 1: t * (t + 1) / 2}[a]

    def dl(t, a):
        return {-1: t - 0.5, 0: -2 * t, 1: t + 0.5}[a]

    x, w = gauss(4)
    area = 0.0
    p = points[cells][:, :, :2]
    for s, ws in zip(x, w):
        for t, wt in zip(x, w):
            dns = np.array([dl(s, int(a)) * l(t, int(b)) for a, b in zip(xi, eta)])
            dnt = np.array([l(s, int(a)) * dl(t, int(b)) for a, b in zip(xi, eta)])
            js, jt = p.transpose(0, 2, 1) @ dns, p.transpose(0, 2, 1) @ dnt
            area += ws * wt * np.abs(js[:, 0] * jt[:, 1] - js[:, 1] * jt[:, 0]).sum()
    return area


def line3_length(points, cells):
    x, w = gauss(5)
    p = points[cells]
    length = 0.0
    for s, ws in zip(x, w):
        d = np.outer([s - 0.5, s + 0.5, -2 * s], [1]).ravel()
        tangent = np.einsum("k,ekc->ec", d, p)
        length += ws * np.linalg.norm(tangent, axis=1).sum()
    return length


def tet10_volume(points, cells):
    p = points[cells]
    # which corner pair each mid-edge node sits between, from the first cell
    pairs = []
    for k in range(4, 10):
        cands = [(i, j) for i in range(4) for j in range(i + 1, 4)]
        pairs.append(min(cands, key=lambda ij: np.linalg.norm(p[0, k] - (p[0, ij[0]] + p[0, ij[1]]) / 2)))
    assert len(set(pairs)) == 6
    x, w = gauss(4)
    x, w = (x + 1) / 2, w / 2
    vol = 0.0
    for u, wu in zip(x, w):
        for v, wv in zip(x, w):
            for t, wt in zip(x, w):
                a, b, c = u, v * (1 - u), t * (1 - u) * (1 - v)
                weight = wu * wv * wt * (1 - u) ** 2 * (1 - v)
                L = np.array([1 - a - b - c, a, b, c])
                dL = np.array([[-1, -1, -1], [1, 0, 0], [0, 1, 0], [0, 0, 1.0]])
                dn = [(4 * L[i] - 1) * dL[i] for i in range(4)]
                dn += [4 * (L[i] * dL[j] + L[j] * dL[i]) for i, j in pairs]
                jac = np.einsum("ka,ekc->eca", np.array(dn), p)
                vol += weight * np.abs(np.linalg.det(jac)).sum()
    return vol


def test_module_example(tmp_path, temp):
    g = Geometry(2)
    g.cut(g.rectangle(0, 0, 4, 2), g.disk(1, 1, 0.3))
    g.name_boundary("left", x=0)
    g.name_boundary("right", x=4)
    g.name_boundary("hole", box=(0.6, 0.6, -1, 1.4, 1.4, 1))
    keep = tmp_path / "k"
    mesh = g.mesh(0.1, element="quad9", refine={"hole": (0.03, 0.3)}, keep=str(keep))
    assert mesh.element == "quad9"
    m = meshio.read(keep / "geometry.msh")
    assert {b.type for b in m.cells} == {"quad9", "line3"}
    gr = groups(m)
    assert set(gr) == {"domain", "left", "right", "hole", "boundary"} and gr["domain"][0] == 2
    quads = np.vstack([b.data for b in m.cells if b.type == "quad9"])
    assert quad9_area(m.points, quads) == pytest.approx(8 - 0.09 * math.pi, rel=1e-4)
    tag = m.field_data["hole"][0]
    hole = np.vstack([b.data[phys == tag] for b, phys in zip(m.cells, m.cell_data["gmsh:physical"])
                      if b.type == "line3"])
    assert line3_length(m.points, hole) == pytest.approx(2 * math.pi * 0.3, rel=1e-3)
    assert gr["hole"][1] > 2 * math.pi * 0.3 / 0.1     # refined near the hole
    assert os.listdir(temp) == []


@pytest.mark.parametrize("method", ["free", "mapped"])
@pytest.mark.parametrize("where", ["HOME", "GMSH_HOME"])
def test_option_files_of_the_users_own_gmsh_do_not_change_a_mesh(tmp_path, monkeypatch, where,
                                                                method):
    """Gmsh reads the option files of its home folder as it starts: a size factor and an
    algorithm saved there by Gmsh's own window changed every mesh the program made."""
    def mesh():
        g = Geometry(2)
        if method == "free":
            g.cut(g.rectangle(0, 0, 4, 2), g.disk(1, 1, 0.3))
        else:
            g.rectangle(0, 0, 4, 2)
        m = g.mesh(0.25, element="tri3" if method == "free" else "quad4", method=method)
        return m.n_cells, m.n_nodes, sorted(m.sets)

    want = mesh()
    home = tmp_path / "home"
    home.mkdir()
    (home / ".gmsh-options").write_text("Mesh.MeshSizeFactor = 0.5;\nMesh.Algorithm = 1;\n"
                                        "Mesh.RecombineAll = 1;\nMesh.SaveParametric = 1;\n")
    monkeypatch.setenv(where, str(home))
    assert mesh() == want


def plate_with_hole_3d():
    g = Geometry(3)
    g.cut(g.box(0, 0, 0, 1, 0.2, 0.1), g.cylinder((0.5, 0.1, 0), (0, 0, 0.1), 0.04))
    return g


def test_box_minus_cylinder_tet10_volume(tmp_path):
    keep = tmp_path / "k"
    mesh = plate_with_hole_3d().mesh(0.03, "tet10", keep=str(keep))
    assert mesh.element == "tet10"
    m = meshio.read(keep / "geometry.msh")
    tets = np.vstack([b.data for b in m.cells if b.type == "tetra10"])
    assert tet10_volume(m.points, tets) == pytest.approx(0.02 - math.pi * 0.04 ** 2 * 0.1, rel=1e-4)
    text = (keep / "geometry.geo").read_text()
    assert "Mesh.Optimize = 1;" in text and "OptimizeNetgen" not in text


def test_tetrahedra_without_optimisation_are_the_mesher_s_own(tmp_path):
    # Gmsh's default pass moved the nodes of a mesh asked for without it
    made = [plate_with_hole_3d().mesh(0.03, "tet4", optimise=o).nodes for o in (True, False)]
    assert not (made[0].shape == made[1].shape and np.array_equal(made[0], made[1]))
    again = plate_with_hole_3d().mesh(0.03, "tet4", optimise=False).nodes
    assert np.array_equal(again, made[1])


def test_separate_faces_and_entity_sets(tmp_path):
    keep = tmp_path / "k"
    plate_with_hole_3d().mesh(0.05, separate_faces=True, entity_sets=True, keep=str(keep))
    m = meshio.read(keep / "geometry.msh")
    gr = groups(m)
    for prefix, dim in (("face_", 2), ("edge_", 1), ("point_", 0)):
        sets = [n for n in gr if n.startswith(prefix)]
        assert sets and all(gr[n][0] == dim for n in sets)
    assert len([n for n in gr if n.startswith("face_")]) == 7
    assert "boundary" not in gr
    assert gr["domain"] == (3, sum(len(b.data) for b in m.cells if b.type == "tetra"))


@pytest.mark.parametrize("dim, element, edges", [(2, "tri3", 4), (2, "quad4", 4), (2, "quad9", 4),
                                                 (3, "tet4", None), (3, "hex8", None)])
def test_an_element_size_above_a_tenth_of_the_part_is_kept(dim, element, edges):
    # Gmsh's own size of the corner points, a tenth of the diagonal (0.22 here), capped any
    # coarser size: 0.5 gave nine (tri3) or twenty (quad4) segments along a 2 m edge
    g = Geometry(dim)
    if dim == 2:
        g.rectangle(0, 0, 2, 1)
        g.name_boundary("bottom", y=0)
    else:
        g.box(0, 0, 0, 2, 1, 1)
        g.name_boundary("bottom", z=0)
    mesh = g.mesh(0.5, element)
    facets, = mesh.facets("bottom").values()
    if edges is not None:
        assert len(facets) == edges
    else:
        x = mesh.nodes
        longest = np.linalg.norm(x[facets[:, 1]] - x[facets[:, 0]], axis=1).max()
        assert 0.4 < longest < 0.75


def test_mapped_touching_boxes_give_hexahedra_only():
    g = Geometry(3)
    g.box(0, 0, 0, 1, 1, 1)
    g.box(1, 0, 0, 1, 1, 1)
    g.conformal()
    mesh = g.mesh(0.25, "hex8", method="mapped")
    assert mesh.element == "hex8" and mesh.n_cells % 2 == 0
    assert np.allclose(mesh.bounds[1], [2, 1, 1])


def test_mapped_block_that_is_not_six_sided_is_subdivided():
    g = Geometry(3)
    g.sphere((0, 0, 0), 1)
    assert g.mesh(0.6, "hex8", method="mapped").element == "hex8"
    assert g.notes == ["some regions are not four-sided faces or six-sided blocks; they were meshed "
                       "freely and the whole mesh was subdivided once."]


def _median_edge_below(mesh, x):
    """The median edge length of the hexahedra whose centres lie below ``x``."""
    c, X = mesh.cells, mesh.nodes
    c = c[X[c].mean(axis=1)[:, 0] < x]
    edges = ((0, 1), (1, 2), (2, 3), (3, 0), (4, 5), (5, 6), (6, 7), (7, 4), (0, 4), (1, 5),
             (2, 6), (3, 7))
    return float(np.median(np.concatenate([np.linalg.norm(X[c[:, a]] - X[c[:, b]], axis=1)
                                           for a, b in edges])))


def test_a_refinement_box_of_a_subdivided_mapped_mesh_refines_its_box_only():
    # the run to be subdivided doubled the largest size alone: the box's field, whose
    # size outside it is the element size, held the whole part at half the size typed
    plain = Geometry(3)
    plain.sphere((0, 0, 0), 1)
    alone = plain.mesh(0.6, "hex8", method="mapped")
    g = Geometry(3)
    g.sphere((0, 0, 0), 1)
    boxed = g.mesh(0.6, "hex8", method="mapped", refine_boxes=[([0.7, -2, -2, 2, 2, 2], 0.3)])
    assert g.notes == plain.notes == ["some regions are not four-sided faces or six-sided "
                                      "blocks; they were meshed freely and the whole mesh "
                                      "was subdivided once."]
    assert set(boxed.cells_by_type()) == {"hex8"}
    assert alone.n_cells < boxed.n_cells < 2 * alone.n_cells
    assert _median_edge_below(boxed, 0.0) > 0.9 * _median_edge_below(alone, 0.0)



@pytest.mark.parametrize("element, first", [("tri3", 0.001), ("quad4", 0.001), ("quad4", 0.0004)])
def test_a_boundary_layer_has_the_first_cell_height_typed(element, first):
    # quadrilaterals are meshed at twice the size and subdivided once: the layers were
    # split too, so the first cell came out half as high as typed
    g = Geometry()
    g.rectangle(0, 0, 0.1, 0.05)
    g.name_boundary("wall", y=0)
    g.boundary_layer("wall", first, 0.01, 1.2)
    y = g.mesh(0.005, element).nodes[:, 1]
    assert np.min(y[y > 1e-9]) == pytest.approx(first, rel=1e-6)

@pytest.mark.parametrize("dim, element, method", [
    (2, "tri3", "free"), (2, "quad4", "free"), (2, "quad9", "free"), (3, "hex8", "free"),
    (3, "hex8", "mapped"),
])
def test_a_hole_gets_the_elements_per_circle_typed(dim, element, method):
    # quadrilaterals and hexahedra are meshed at twice the size and subdivided once: the
    # count per circle was kept, so 24 typed gave 48 elements round the hole
    g = Geometry(dim)
    if dim == 2:
        g.cut(g.rectangle(0, 0, 0.1, 0.04), g.disk(0.05, 0.02, 0.005))
    else:
        g.cut(g.box(0, 0, 0, 0.1, 0.04, 0.004),
              g.cylinder((0.05, 0.02, 0), (0, 0, 0.004), 0.005))
    mesh = g.mesh(0.004, element, curvature=24, method=method)
    x = mesh.nodes
    on = np.abs(np.hypot(x[:, 0] - 0.05, x[:, 1] - 0.02) - 0.005) < 1e-7
    if dim == 3:
        on &= np.abs(x[:, 2]) < 1e-9
    # nodes on the circle: 24 elements, with mid-side nodes for quad9; Gmsh rounds each
    # curve's count up, by an element at most
    want = 48 if element == "quad9" else 24
    assert want <= np.count_nonzero(on) <= want + 2


@pytest.mark.parametrize("dim, element", [(2, "tri3"), (2, "quad4"), (3, "tet4"), (3, "hex8")])
def test_a_refinement_elsewhere_keeps_the_sizes_beside_a_hole(dim, element):
    # with elements per circle on, any refinement or box left the faces and volume beside
    # a hole at the element size (only the hole's edge kept its sizes); keeping the sizes
    # spreading from the boundary instead carried a refinement over the whole part
    def part():
        g = Geometry(dim)
        if dim == 2:
            g.cut(g.rectangle(0, 0, 0.1, 0.05), g.disk(0.05, 0.025, 0.004))
        else:
            g.cut(g.box(0, 0, 0, 0.1, 0.05, 0.01),
                  g.cylinder((0.05, 0.025, -0.01), (0, 0, 0.03), 0.004))
        g.name_boundary("far", y=0.05)
        return g

    def near(mesh, within=0.01):
        x = mesh.nodes
        return np.count_nonzero(np.hypot(x[:, 0] - 0.05, x[:, 1] - 0.025) < within)

    def beyond(mesh):
        # more than three distances of the refinement below the refined face
        return np.count_nonzero(mesh.nodes[:, 1] < 0.05 - 3 * 0.005)

    alone = part().mesh(0.005, element, curvature=24)
    boxed = part().mesh(0.005, element, curvature=24,
                        refine_boxes=[((0.2, 0.2, -1, 0.3, 0.3, 1), 0.002)])
    refined = part().mesh(0.005, element, curvature=24, refine={"far": (0.001, 0.005)})
    assert near(boxed) >= 0.7 * near(alone)
    assert near(refined) >= 0.7 * near(alone)
    assert boxed.n_nodes <= alone.n_nodes
    assert beyond(refined) <= 1.1 * beyond(boxed)
    if dim == 2:
        # the hole keeps the elements per circle typed
        assert near(boxed, 0.004 + 1e-7) == near(alone, 0.004 + 1e-7) == 24


def test_a_box_off_a_sphere_adds_no_sizes_at_its_seam_or_poles():
    # a sphere's seam and its degenerate pole curves are curves the part has no edge for
    def part():
        g = Geometry(3)
        g.cut(g.box(-0.1, -0.1, -0.1, 0.2, 0.2, 0.2), g.sphere((0, 0, 0), 0.03))
        return g

    alone = part().mesh(0.02, "tet4", curvature=24)
    boxed = part().mesh(0.02, "tet4", curvature=24, refine_boxes=[((1, 1, 1, 2, 2, 2), 0.005)])
    assert boxed.n_nodes <= alone.n_nodes


@pytest.mark.parametrize("shape", ["cone cut", "cone on top", "drill point",
                                   # halves and quarters by planes of symmetry
                                   "half cone cut", "quarter drill point",
                                   # a profile revolved with two corners on the axis
                                   "spindle"])
def test_a_box_beside_a_cone_point_keeps_the_tetrahedra_sound(shape):
    # Gmsh's sizes from curvature shrink to the smallest size at a cone's point; with a
    # box, a refinement or a local size the volume beside it took only the fields' sizes
    # and was filled with flat tetrahedra (and a taller cone took minutes)
    from qorvane.quality import cell_quality
    g = Geometry(3)
    block = g.box(-0.1, -0.1, -0.1, 0.2, 0.2, 0.2)
    if shape == "half cone cut":
        block = g.box(0, -0.1, -0.1, 0.1, 0.2, 0.2)
    elif shape == "quarter drill point":
        block = g.box(0, 0, -0.1, 0.1, 0.1, 0.2)
    if shape in ("cone cut", "half cone cut"):
        g.cut(block, g.cone((0, 0, -0.05), (0, 0, 0.02), 0.05, 0))
    elif shape == "cone on top":
        g.fuse(block, g.cone((0, 0, 0.1), (0, 0, 0.05), 0.03, 0))
    elif shape == "spindle":
        g = Geometry(3)
        g.revolve(g.polygon([(0, 0), (0.06, 0.04), (0, 0.1), (0.02, 0.04)]), (0, 0, 0),
                  (0, 1, 0), 2 * math.pi)
    else:
        g.cut(block, g.fuse(g.cylinder((0, 0, 0.1), (0, 0, -0.1), 0.01),
                            g.cone((0, 0, 0), (0, 0, -0.006), 0.01, 0)))
    mesh = g.mesh(0.01, "tet4", curvature=24, refine_boxes=[((1, 1, 1, 2, 2, 2), 0.005)])
    assert np.count_nonzero(cell_quality(mesh) < 0.1) == 0


@pytest.mark.parametrize("path", [
    ["Line(k) = {sp[0], sp[1]};"],
    # a bent pipe: line, quarter arc, line
    ["Line(k) = {sp[0], sp[1]};", "Circle(k) = {sp[1], sp[4], sp[2]};",
     "Line(k) = {sp[2], sp[3]};"]])
def test_the_path_a_sweep_leaves_has_no_cone_points_at_its_ends(path):
    # the path stays in the model as free curves: its straight ends, where no other curve
    # ends, were taken for cones' points and sized at a hundredth of the element size
    def part():
        g = Geometry(3)
        s = g.profile_disk(0, 0, 0.01)
        g._lines.append("sp[] = {}; For i In {0:4} sp[] += newp; Point(sp[i]) = {0, 0, 0}; EndFor")
        g._lines += [f"Translate {{{x}, 0, {z}}} {{ Point{{sp[{i}]}}; }}"
                     for i, (x, z) in enumerate([(0, 0.05), (0.03, 0.08), (0.08, 0.08), (0.03, 0.05)], 1)]
        g._lines.append("sc[] = {};")
        g._lines += [f"k = newc; {c} sc[] += k;" for c in path]
        g._lines.append("sw = newcl; Wire(sw) = {sc[]};")
        g.sweep(s, "sw")
        return g

    box = dict(curvature=24, refine_boxes=[((1, 1, 1, 2, 2, 2), 0.005)])
    mesh = part().mesh(0.01, "tet4", **box)
    # the smallest size the part had before cones' points were looked for
    assert mesh.n_nodes == part().mesh(0.01, "tet4", min_size=1e-5, **box).n_nodes


def test_a_box_finer_than_the_smallest_size_beside_a_cone_point_keeps_its_size():
    # the smallest size raised for a cone's point (a hundredth of the element size) also
    # bound a box of a two-hundredth typed elsewhere in the part
    g = Geometry(3)
    g.cut(g.box(-0.1, -0.1, -0.1, 0.2, 0.2, 0.2), g.cone((0, 0, -0.05), (0, 0, 0.02), 0.05, 0))
    mesh = g.mesh(0.01, "tet4", curvature=24,
                  refine_boxes=[((0.099, 0.099, 0.099, 0.1, 0.1, 0.1), 5e-5)])
    tets = mesh.cells_by_type()["tet4"][0]
    inside = tets[np.all(mesh.nodes[tets] > 0.0992, axis=(1, 2))]
    x = mesh.nodes[inside]
    edges = np.linalg.norm(x[:, [0, 0, 0, 1, 1, 2]] - x[:, [1, 2, 3, 2, 3, 3]], axis=2)
    assert len(inside) > 0 and np.median(edges) < 7e-5


def test_a_sphere_cut_to_an_octant_has_no_cone_point_at_its_pole():
    # the pole ends a degenerate curve and a straight edge, but arcs too: no cone's point,
    # so the smallest size stays that of any part without one
    def part():
        g = Geometry(3)
        g.intersect(g.sphere((0, 0, 0), 0.03), g.box(0, 0, 0, 0.1, 0.1, 0.1))
        return g

    box = dict(curvature=24, refine_boxes=[((1, 1, 1, 2, 2, 2), 0.005)])
    mesh = part().mesh(0.01, "tet4", **box)
    assert mesh.n_nodes == part().mesh(0.01, "tet4", min_size=1e-5, **box).n_nodes


def test_a_surface_mesh_read_in_takes_a_box_with_elements_per_circle():
    # the sizes from curvature beside curved curves come from the curves' lengths, which
    # the curves of a surface mesh read in do not have
    from qorvane.gui.templates import CAD_DIR
    g = Geometry(3)
    g.import_stl(os.path.join(CAD_DIR, "rod_mm.stl"), scale=0.001)
    boxed = g.mesh(0.0106, "tet4", curvature=24, refine_boxes=[((-1, -1, -1, 1, 1, 1), 0.005)])
    assert set(boxed.cells_by_type()) == {"tet4"} and boxed.n_cells > 0


def test_mapped_part_that_gmsh_refuses_is_meshed_freely_and_subdivided():
    # Gmsh takes a faceted rod for a six-sided block whose sides do not match; the run
    # failed with its "Incompatible surface 3 in transfinite volume 18"
    from qorvane.gui.templates import CAD_DIR
    g = Geometry(3)
    g.import_stl(os.path.join(CAD_DIR, "rod_mm.stl"), scale=0.001)
    mesh = g.mesh(0.0106, "hex8", method="mapped")
    assert mesh.element == "hex8" and set(mesh.cells_by_type()) == {"hex8"}
    assert g.notes == ["the part could not be given a structured grid; it was meshed freely and "
                       "the whole mesh was subdivided once."]


def test_mapped_2d_quads():
    g = Geometry()
    g.rectangle(0, 0, 2, 1)
    g.edge_divisions([1, 3], 8)
    mesh = g.mesh(0.25, "quad4", method="mapped")
    assert mesh.element == "quad4" and mesh.n_cells % 8 == 0
    g = Geometry()
    g.polygon([(0, 0), (1, 0), (0.5, 0.8)])
    mesh = g.mesh(0.2, "quad4", method="mapped")
    assert mesh.element == "quad4"


@pytest.mark.parametrize("element, kinds", [("hex8", {"hex8"}), ("prism6", {"prism6"})])
def test_swept_layers(element, kinds):
    g = Geometry(3)
    s = g.polygon([(0, 0), (1, 0), (1, 0.5), (0, 0.5)])
    g.extrude(s, (0, 0, 0.3), layers=5)
    mesh = g.mesh(0.2, element, method="swept")
    assert set(mesh.cells_by_type()) == kinds
    assert mesh.n_cells % 5 == 0



_NOT_PROFILE = (r"^a number of elements along edges names edge {}, which is not an edge of "
                r"the extruded profile: in a mesh swept")
_ODD_ROUND = r"^The numbers of elements along the edges round a face .* add up to an odd number"


@pytest.mark.parametrize("edges, n, said", [
    ([1], 10, None), ([1, 3], 12, None), ([2], 6, None),
    *[([tag], 8, _NOT_PROFILE.format(tag)) for tag in range(5, 13)],
    ([1, 99], 4, "^a number of elements along edges names edge 99, which the part does not "
                 "have [^\n]*$"),
    ([2], 7, _ODD_ROUND), ([1], 9, _ODD_ROUND),
])
def test_swept_divisions_on_the_profile_only(edges, n, said):
    # a count on an edge along the extrusion or at its far end was passed over without a
    # word (the layers and the profile decide), and an odd count round the profile was
    # said as "give a smaller element size"
    g = Geometry(3)
    g.extrude(g.polygon([(0, 0), (1, 0), (1, 0.5), (0, 0.5)]), (0, 0, 0.3), layers=5)
    g.edge_divisions(edges, n)
    if said is not None:
        with pytest.raises(RuntimeError, match=said):
            g.mesh(0.2, "hex8", method="swept")
        return
    x = g.mesh(0.2, "hex8", method="swept").nodes
    bottom = np.abs(x[:, 2]) < 1e-9
    along = {1: np.abs(x[:, 1]) < 1e-9, 2: np.abs(x[:, 0] - 1) < 1e-9,
             3: np.abs(x[:, 1] - 0.5) < 1e-9}
    for tag in edges:
        assert np.count_nonzero(bottom & along[tag]) == n + 1
    assert len(np.unique(np.round(x[:, 2], 9))) == 6

def test_quad_dominant_and_frontal_3d_run_on_this_gmsh():
    g = Geometry()
    g.cut(g.rectangle(0, 0, 2, 1), g.disk(0.5, 0.5, 0.2))
    assert g.mesh(0.1, "quad_dominant").n_cells > 0
    g = Geometry(3)
    g.box(0, 0, 0, 1, 1, 1)
    assert g.mesh(0.3, algorithm="frontal").element == "tet4"
    caps = _gmshcompat.capabilities(geometry.gmsh_command(), geometry._run)
    if not caps["frontal_3d"]:
        assert g.notes == ["this Gmsh has no 3D frontal mesher (it needs Netgen); the HXT mesher was used instead."]


def test_probe_of_the_installed_gmsh():
    caps = _gmshcompat.probe(geometry.gmsh_command(), geometry._run)
    assert _gmshcompat.capabilities(geometry.gmsh_command(), geometry._run) == caps
    if caps["version"] == "4.8.4":
        assert caps == {"version": "4.8.4", "newcl": False, "sampling": False, "crossfield_option": True,
                        "quad_frontal": False, "optimize_netgen": False, "frontal_3d": False,
                        "oneline_for": False, "brp_import": False, "iges_unit": False,
                        "circle_disk": False, "union_unify": False}
    assert _gmshcompat.capabilities(geometry._mapworker_command(), geometry._run)["version"]


def test_error_of_the_script_reaches_the_caller_once(temp):
    g = Geometry()
    g.rectangle(0, 0, 1, 1)
    g.name_boundary("nothing", x=5)
    with pytest.raises(RuntimeError) as e:
        g.mesh(0.2)
    # a check of the script's own says its sentence alone, not after "Gmsh failed"
    assert str(e.value) == "boundary 'nothing' selects nothing"
    assert os.listdir(temp) == []
    with pytest.raises(RuntimeError, match="^boundary 'nothing' selects nothing$"):
        g.mesh(0.2, "quad4", method="mapped")
    assert os.listdir(temp) == []


def test_mapped_needs_no_gmsh_program(tmp_path, monkeypatch):
    import sysconfig

    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.delenv("QORVANE_GMSH", raising=False)
    monkeypatch.setattr(sysconfig, "get_paths", lambda: {"scripts": str(tmp_path)})
    assert geometry.gmsh_command() is None
    g = Geometry()
    g.rectangle(0, 0, 1, 1)
    assert g.mesh(0.25, "quad4", method="mapped").element == "quad4"


def test_save_geo_opens_in_this_gmsh(tmp_path, monkeypatch):
    g = Geometry()
    g.polygon([(0, 0), (1, 0), (0, 1)])
    g.name_boundary("wall", x=0)
    src = tmp_path / "src" / "PART.STEP"
    src.parent.mkdir()
    src.write_bytes(b"ISO-10303-21;\nEND-ISO-10303-21;\n")
    g._assets["part_1.step"] = ("copy", str(src))
    g._assets["surface.stl"] = ("stl", np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0]]], float))
    out = tmp_path / "out"
    out.mkdir()
    g.save_geo(str(out / "model.geo"), 0.1, element="quad4", refine={"wall": (0.02, 0.1)})
    assert sorted(os.listdir(out)) == ["model.geo", "part_1.step", "surface.stl"]
    assert (out / "part_1.step").read_bytes() == b"ISO-10303-21;\nEND-ISO-10303-21;\n"
    stl = (out / "surface.stl").read_bytes()
    assert len(stl) == 84 + 50 and struct.unpack("<I", stl[80:84]) == (1,)
    assert struct.unpack("<3f", stl[84:96]) == (0.0, 0.0, 1.0)
    run = geometry._run(geometry.gmsh_command() + ["model.geo", "-2", "-o", "m.msh"], str(out))
    assert run.returncode == 0 and "Error" not in run.stdout + run.stderr
    monkeypatch.chdir(tmp_path)
    g._assets.clear()
    g.save_geo("bare.geo", 0.1)
    assert (tmp_path / "bare.geo").read_text().startswith('SetFactory("OpenCASCADE");')


def test_save_geo_writes_nothing_when_the_script_fails(tmp_path):
    with pytest.raises(ValueError, match="empty"):
        Geometry().save_geo(str(tmp_path / "x.geo"), 0.1)
    assert os.listdir(tmp_path) == []


_WHOLE_STEP = b"ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\nENDSEC;\nEND-ISO-10303-21;\n"


@pytest.mark.parametrize("name, data, error, said", [
    ("part_2.step", _WHOLE_STEP[:-20], RuntimeError, "not a readable STEP file"),
    ("part_2.iges", _gmshcompat._IGES_PLATE.encode()[:-80], RuntimeError,
     "not a readable IGES file"),
    ("part_2.brep", b"DBRep_DrawableShape\n\nCASCADE Topology V3, (c) Open Cascade\nLocations 0\n",
     ValueError, "not a readable BREP file"),
    ("part_2.step", None, FileNotFoundError, "No such file"),
], ids=["step cut", "iges cut", "brep cut", "part missing"])
def test_save_geo_refusing_a_part_leaves_the_folder_as_it_was(tmp_path, monkeypatch, name, data,
                                                                error, said):
    """The script and the whole first part were written before the second was refused."""
    monkeypatch.setattr(geometry, "gmsh_command", lambda: None)
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.step").write_bytes(_WHOLE_STEP)
    if data is not None:
        (src / ("b" + os.path.splitext(name)[1])).write_bytes(data)
    g = Geometry(3)
    g.box(0, 0, 0, 1, 1, 1)
    g._assets["part_1.step"] = ("copy", str(src / "a.step"))
    g._assets[name] = ("copy", str(src / ("b" + os.path.splitext(name)[1])))
    out = tmp_path / "out"
    out.mkdir()
    (out / "model.geo").write_text("previous")
    (out / "part_1.step").write_bytes(b"old part")
    with pytest.raises(error, match=said):
        g.save_geo(str(out / "model.geo"), 0.1)
    assert sorted(os.listdir(out)) == ["model.geo", "part_1.step"]
    assert (out / "model.geo").read_text() == "previous"
    assert (out / "part_1.step").read_bytes() == b"old part"


def test_save_geo_into_the_folder_of_a_part_writes_no_script(tmp_path, monkeypatch):
    """Saving beside the part it imports under the name it would be copied to."""
    import shutil
    monkeypatch.setattr(geometry, "gmsh_command", lambda: None)
    g = Geometry(3)
    g.box(0, 0, 0, 1, 1, 1)
    (tmp_path / "part_1.step").write_bytes(_WHOLE_STEP)
    g._assets["part_1.step"] = ("copy", str(tmp_path / "part_1.step"))
    with pytest.raises(shutil.SameFileError):
        g.save_geo(str(tmp_path / "model.geo"), 0.1)
    assert os.listdir(tmp_path) == ["part_1.step"]
    assert (tmp_path / "part_1.step").read_bytes() == _WHOLE_STEP


def test_names_take_faces_in_order(tmp_path):
    g = Geometry()
    g.rectangle(0, 0, 2, 1)
    g.name_boundary("opt", y=0, required=False)     # optional: handled after the required ones
    g.name_boundary("a", x=0)
    g.name_boundary("b", x=0)                       # covers only what "a" took: passes, no set
    g.name_boundary("b", y=0, add=True)             # ... and the bottom, before "opt"
    g.name_faces("top", [3])
    g.name_boundary("c", y=1)                       # the top is taken by the face number
    g.name_boundary("none", x=5, required=False)    # selects nothing: skipped
    keep = tmp_path / "k"
    g.mesh(0.25, keep=str(keep))
    m = meshio.read(keep / "geometry.msh")
    assert set(groups(m)) == {"domain", "a", "b", "top", "boundary"}

    def where(name):
        tag = m.field_data[name][0]
        cells = np.concatenate([b.data[phys == tag].ravel()
                                for b, phys in zip(m.cells, m.cell_data["gmsh:physical"])])
        return m.points[np.unique(cells)]

    assert np.allclose(where("a")[:, 0], 0) and np.allclose(where("b")[:, 1], 0)
    assert np.allclose(where("top")[:, 1], 1) and np.allclose(where("boundary")[:, 0], 2)


def test_asset_already_in_the_folder_is_not_destroyed(tmp_path):
    g = Geometry(3)
    g.box(0, 0, 0, 1, 1, 1)
    part = tmp_path / "part_1.step"
    part.write_bytes(b"keep me")
    g._assets["part_1.step"] = ("copy", str(part))
    with pytest.raises(OSError):
        g._write_assets(str(tmp_path))
    assert part.read_bytes() == b"keep me"


def test_save_geo_replaces_the_file_in_one_step_and_refuses_a_pipe(tmp_path, monkeypatch):
    from qorvane import _atomic
    g = Geometry()
    g.rectangle(0, 0, 1, 1)
    monkeypatch.setattr(geometry, "gmsh_command", lambda: None)
    pipe = tmp_path / "pipe.geo"
    os.mkfifo(pipe)
    with pytest.raises(_atomic.NotRegularFile, match="pipe.geo is not a regular file"):
        g.save_geo(str(pipe), 0.1)  # a pipe without a reader must not block
    target = tmp_path / "model.geo"
    target.write_text("previous")

    def full(*args):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", full)
    with pytest.raises(OSError):
        g.save_geo(str(target), 0.1)
    assert target.read_text() == "previous"
    assert sorted(os.listdir(tmp_path)) == ["model.geo", "pipe.geo"]


@pytest.mark.parametrize("dim, element, axis, sides", [
    (2, "quad4", 0, [(1, 0.0), (1, 0.5)]),  # edge 1 is the bottom: the top faces it
    (3, "hex8", 2, [(0, 0.0, 1, 0.0), (0, 1.0, 1, 0.0), (0, 0.0, 1, 0.5), (0, 1.0, 1, 0.5)]),
])
def test_mapped_divisions_on_one_edge_carry_to_the_facing_sides(dim, element, axis, sides):
    # a structured face whose facing sides had other counts made Gmsh abort (SIGABRT,
    # reported as memory run out)
    g = Geometry(dim)
    g.box(0, 0, 0, 1, 0.5, 0.2) if dim == 3 else g.rectangle(0, 0, 1, 0.5)
    g.edge_divisions([1], 6, 1.3)
    mesh = g.mesh(0.1, element, method="mapped")
    assert mesh.element == element
    found = []
    for side in sides:
        on = np.ones(len(mesh.nodes), dtype=bool)
        for k, x in zip(side[::2], side[1::2]):
            on &= np.abs(mesh.nodes[:, k] - x) < 1e-9
        found.append(np.sort(mesh.nodes[on, axis]))
    # six elements graded alike on every side facing the divided edge
    assert len(found[0]) == 7 and found[0][1] < found[0][-1] - found[0][-2]
    for other in found[1:]:
        np.testing.assert_allclose(other, found[0], atol=1e-9)


@pytest.mark.parametrize("dim, element", [(2, "quad4"), (3, "hex8")])
def test_mapped_divisions_that_facing_sides_cannot_share_are_named(dim, element):
    # Gmsh aborted, said as memory run out: the sentence names the divisions instead
    g = Geometry(dim)
    g.box(0, 0, 0, 1, 0.5, 0.2) if dim == 3 else g.rectangle(0, 0, 1, 0.5)
    g.edge_divisions([1], 6)
    g.edge_divisions(range(2, 13) if dim == 3 else [3], 8)
    with pytest.raises(RuntimeError, match=r"^Facing edges of a four-sided face were given "
                                           r"different numbers of elements .*\(Gmsh: "
                                           r"(Surface|Volume) \d+ cannot be meshed"):
        g.mesh(0.1, element, method="mapped")


@pytest.mark.parametrize("dim, kind, word", [(3, "faces", "face"), (3, "edges", "edge"),
                                             (3, "points", "point"), (2, "faces", "edge"),
                                             (3, None, "edge")])
def test_local_controls_on_entities_the_part_lacks_are_named(dim, kind, word):
    # a face number of a part edited since was passed over: no refinement, no word
    g = Geometry(dim)
    g.box(0, 0, 0, 1, 0.5, 0.2) if dim == 3 else g.rectangle(0, 0, 1, 0.5)
    if kind is None:
        g.edge_divisions([1, 99], 4)
    else:
        g.local_size(kind, [1, 99], 0.02)
    with pytest.raises(RuntimeError, match=rf"^a (local mesh size|number of elements along "
                                           rf"edges) names {word} 99, which the part does not "
                                           rf"have \(its entities are numbered anew"):
        g.mesh(0.1)
    coarse = Geometry(dim)
    coarse.box(0, 0, 0, 1, 0.5, 0.2) if dim == 3 else coarse.rectangle(0, 0, 1, 0.5)
    g = Geometry(dim)
    g.box(0, 0, 0, 1, 0.5, 0.2) if dim == 3 else g.rectangle(0, 0, 1, 0.5)
    g.local_size(kind or "edges", [1], 0.02)
    assert g.mesh(0.1).n_nodes > coarse.mesh(0.1).n_nodes


@pytest.mark.parametrize("turn, z", [
    ((1, 0, 0), "0 to 0.5"),          # about the x axis: the face stands in the xz plane
    ((0, 1, 0), "-1 to 0"),           # about the y axis
    ((0, 0, 1), None),                # about the z axis: still in the plane
    (None, None),                     # moved to z = 5: a plane of constant z
])
def test_a_2d_part_turned_out_of_the_xy_plane_is_refused_naming_the_part(turn, z):
    # it was solved as cells of no area, then refused naming the run's own file in a
    # temporary folder and telling the user to draw the face in Gmsh
    g = Geometry(dim=2)
    r = g.rectangle(0, 0, 1, 0.5)
    if turn is None:
        g.translate(r, (0, 0, 5))
    else:
        g.rotate(r, (0, 0, 0), turn, math.pi / 2)
    if z is None:
        m = g.mesh(0.25)
        assert m.dim == 2 and np.ptp(m.nodes[:, 2]) == 0.0
        return
    with pytest.raises(ValueError) as err:
        g.mesh(0.25)
    assert str(err.value) == (
        f"The 2D part does not lie in the xy plane (its z runs from {z}), and 2D analyses "
        f"are solved in that plane: build it of shapes that lie in a plane of constant z, "
        f"turned about the z axis only.")
