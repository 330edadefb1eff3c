"""The modelling operations, CAD and STL import, the CAD probe and regrouping
with the real Gmsh. Every solid is meshed by Geometry.mesh; its volume is
measured twice, independently of the script builder: by Gmsh's OpenCASCADE
kernel (occ.getMass through the Python module, on the very script that was
meshed) and as the sum of the tetrahedron volumes of the mesh read by meshio."""

import math
import re
import shutil
from pathlib import Path

import meshio
import numpy as np
import pytest

from qorvane import _gmshcompat, geometry, stl
from qorvane.geometry import Geometry, cad_info, regroup_msh
from qorvane.model import Mesh

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None or not geometry.gmsh_api_available(),
                                reason="needs the gmsh program and the gmsh Python package")

CAD = Path(__file__).parent / "data" / "cad"


def occ_volume(geo):
    """Total volume of the OpenCASCADE model that the script ``geo`` builds."""
    import gmsh

    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.open(str(geo))
        return sum(gmsh.model.occ.getMass(3, tag) for _, tag in gmsh.model.getEntities(3))
    finally:
        gmsh.finalize()


def tet_volume(m):
    total = 0.0
    for block in m.cells:
        if block.type == "tetra":
            p = m.points[block.data]
            total += np.abs(np.einsum("ij,ij->i", np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]),
                                      p[:, 3] - p[:, 0])).sum() / 6
    return total


def meshed(g, tmp_path, size, occ=True, **options):
    """Mesh ``g`` and return (meshio mesh, tetrahedron volume, OpenCASCADE volume)."""
    keep = tmp_path / "k"
    mesh = g.mesh(size, keep=str(keep), **options)
    assert mesh.n_cells > 0
    m = meshio.read(keep / "geometry.msh")
    return m, tet_volume(m), occ_volume(keep / "geometry.geo") if occ else None


def wire_arc(g, name):
    """A quarter circle of radius 2 from the origin, leaving it along +z, as the sketch
    profiles write a wire: a script variable holding the wire's tag."""
    g._lines.append(f"a1 = newp; Point(a1) = {{0, 0, 0}}; a2 = newp; Point(a2) = {{2, 0, 0}}; "
                    f"a3 = newp; Point(a3) = {{2, 0, 2}}; a4 = newc; Circle(a4) = {{a1, a2, a3}}; "
                    f"{name} = newll; Wire({name}) = {{a4}};")


def circle_loop(g, name, z, r):
    g._lines.append(f"c_{name} = newc; Circle(c_{name}) = {{0, 0, {z}, {r}}}; "
                    f"{name} = newll; Curve Loop({name}) = {{c_{name}}};")


def extruded(g):
    return g.extrude(g.profile_rectangle(0, 0, 2, 1), (0, 0, 2))


def two_strips(g):
    both = g.fuse(g.profile_rectangle(0, 0, 1, 1), g.profile_rectangle(2, 0, 1, 1))
    return g.extrude(both, (0, 0, 1))


def full_turn(g):
    return g.revolve(g.profile_rectangle(3, 0, 1, 1), (0, 0, 0), (0, 1, 0), 2 * math.pi)


def quarter_turn(g):
    return g.revolve(g.profile_disk(3, 0, 0.5), (0, 0, 0), (0, 1, 0), math.pi / 2)


def swept(g):
    wire_arc(g, "path")
    return g.sweep(g.profile_disk(0, 0, 0.25), "path")


def lofted(g):
    circle_loop(g, "low", 0, 1)
    circle_loop(g, "high", 2, 0.5)
    return g.loft(["low", "high"], ruled=True)


def shelled(g):
    return g.shell(g.box(0, 0, 0, 1, 1, 1), [(-0.1, -0.1, 0.9, 1.1, 1.1, 1.1)], 0.1)


def boolean(op):
    def make(g):
        return getattr(g, op)(g.box(0, 0, 0, 2, 2, 2), g.sphere((0, 0, 0), 1))
    return make


def fillet_by_box(g):
    return g.fillet(g.box(0, 0, 0, 1, 1, 1), [(-0.1, -0.1, -0.1, 1.1, 0.1, 0.1)], 0.2, what="fillet 'F1'")


def chamfer_two_edges(g):
    box = g.box(0, 0, 0, 1, 1, 1)
    return g.chamfer(box, [(-0.1, -0.1, -0.1, 1.1, 0.1, 0.1), (-0.1, 0.9, 0.9, 1.1, 1.1, 1.1)], 0.2)


A1, A2 = math.pi, math.pi / 4

SOLIDS = [
    ("extrude", extruded, 0.3, 4.0),
    ("extrude two surfaces", two_strips, 0.3, 2.0),
    ("revolve a full turn (Pappus)", full_turn, 0.3, 2 * math.pi * 3.5 * 1.0),
    ("revolve a quarter turn", quarter_turn, 0.2, math.pi / 2 * 3 * math.pi * 0.25),
    ("sweep along an arc", swept, 0.1, math.pi * 0.25 ** 2 * math.pi),
    ("ruled loft (frustum)", lofted, 0.2, 2 / 3 * (A1 + A2 + math.sqrt(A1 * A2))),
    ("shell", shelled, 0.1, 1 - 0.8 * 0.8 * 0.9),
    ("cut", boolean("cut"), 0.25, 8 - math.pi / 6),
    ("fuse", boolean("fuse"), 0.25, 8 + 4 / 3 * math.pi - math.pi / 6),
    ("intersect", boolean("intersect"), 0.15, math.pi / 6),
    ("fillet", fillet_by_box, 0.1, 1 - (1 - math.pi / 4) * 0.2 ** 2),
    ("chamfer", chamfer_two_edges, 0.1, 1 - 2 * 0.2 ** 2 / 2),
]


@pytest.mark.parametrize("name, build, size, volume", SOLIDS, ids=[s[0] for s in SOLIDS])
def test_solid_volumes(tmp_path, name, build, size, volume):
    g = Geometry(3)
    shape = build(g)
    assert shape.dim == 3
    m, tets, occ = meshed(g, tmp_path, size)
    assert occ == pytest.approx(volume, rel=1e-6)
    assert tets == pytest.approx(volume, rel=0.03)


def test_full_turn_leaves_no_profile_and_loft_sections_stay_apart(tmp_path):
    g = Geometry(3)
    full_turn(g)
    m, _, _ = meshed(g, tmp_path, 0.3, occ=False, separate_faces=True)
    # a ring of a rectangle: inner and outer cylinder, two annuli; the profile is gone
    assert len([n for n in m.field_data if n.startswith("face_")]) == 4


def test_fillet_and_chamfer_by_curve_numbers(tmp_path):
    g = Geometry(3)
    box = g.box(0, 0, 0, 1, 1, 1)
    rounded = g.fillet(box, [1, 3], 0.1)                            # the vertical edges at x = 0
    g.chamfer(rounded, [(0.9, 0.9, -0.1, 1.1, 1.1, 1.1)], 0.1)       # the one at x = y = 1
    _, tets, occ = meshed(g, tmp_path, 0.1)
    volume = 1 - 2 * (1 - math.pi / 4) * 0.1 ** 2 - 0.1 ** 2 / 2
    assert occ == pytest.approx(volume, rel=1e-6) and tets == pytest.approx(volume, rel=0.02)
    g = Geometry(3)
    g.fillet(g.box(0, 0, 0, 1, 1, 1), [(5, 5, 5, 6, 6, 6)], 0.1, what="fillet 'Round 2'")
    with pytest.raises(RuntimeError, match="fillet 'Round 2': edge 1 was not found where it was picked"):
        g.mesh(0.2)


@pytest.mark.parametrize("point", ["drill", "cone"])
def test_a_point_of_a_cone_meshes_with_sizes_from_curvature(tmp_path, monkeypatch, point):
    # Gmsh meshed the face at the point until its time limit, an hour by default
    monkeypatch.setattr(geometry, "GMSH_TIME_LIMIT", 60.0)
    g = Geometry(3)
    if point == "drill":
        drill = g.fuse(g.cylinder([0.03, 0.006, 0.0001], [0, 0, -0.0097], 0.00165),
                       g.cone([0.03, 0.006, -0.0096], [0, 0, -0.001], 0.00165, 0.0))
        g.cut(g.box(0, 0, -0.032, 0.043, 0.018, 0.032), drill)
    else:
        g.cone([0, 0, 0], [0, 0, 0.02], 0.01, 0.0)
    _m, tets, occ = meshed(g, tmp_path, 0.0077 if point == "drill" else 0.005, curvature=24)
    assert tets == pytest.approx(occ, rel=0.03)


def test_shell_of_several_solids_stops_with_its_message():
    g = Geometry(3)
    two = g.fuse(g.box(0, 0, 0, 1, 1, 1), g.box(3, 0, 0, 1, 1, 1))
    g.shell(two, [], 0.1, what="shell 'S'")
    with pytest.raises(RuntimeError, match="shell 'S': the body must be a single solid"):
        g.mesh(0.3)


@pytest.mark.parametrize("add, line", [
    # the error named the generated script line: "'geometry.geo', line 8: Could not fillet
    # shapes", then OpenCASCADE's words alone ("Round: Could not fillet shapes")
    (lambda s, mm: s.fillet((-1, -1, -1, 1, 1, 1), 50 * mm, name="Round"),
     "Error   : fillet 'Round': the edges cannot be rounded with a radius of 50 mm (the round "
     "would run past the faces next to them); make the radius smaller or pick other edges")])
def test_a_feature_the_mesh_fails_on_is_named_as_in_the_tree(add, line):
    from qorvane.study import Study, mm
    with Study() as s:
        s.box(0, 0, 0, 100 * mm, 40 * mm, 10 * mm)
        add(s, mm)
        with pytest.raises(RuntimeError) as e:
            s.mesh(5 * mm)
    assert line in str(e.value).splitlines() and "line " not in str(e.value)


@pytest.mark.parametrize("add, message", [
    (lambda s, mm: s.hole(300 * mm, 0, 6 * mm, 5 * mm, offset=10 * mm, name="Drill"),
     "'Drill' cuts nothing from 'Body 1': the cut does not reach the body, so the part is built "
     "without it; move it onto the body, or remove it"),
    (lambda s, mm: s.cylinder(50 * mm, 80 * mm, 0, 2 * mm, 10 * mm, cut=True),
     "'cylinder 2' cuts nothing from 'Body 1': the cut does not reach the body, so the part is "
     "built without it; move it onto the body, or remove it")])
def test_a_cut_that_misses_the_body_is_built_without_it_and_warned_of(add, message):
    # the whole build stopped: "Gmsh failed: Error : 'cylinder 2' removes nothing from ..."
    from qorvane.study import Study, mm
    with Study() as s:
        s.box(0, 0, 0, 100 * mm, 40 * mm, 10 * mm)
        add(s, mm)
        with pytest.warns(UserWarning) as got:
            m = s.mesh(5 * mm)
        assert [str(w.message) for w in got] == [message]
        assert s.meshed[1]["notes"][0] == message
        lo, hi = np.min(m.nodes, axis=0), np.max(m.nodes, axis=0)
        assert lo.tolist() == [0, 0, 0] and hi == pytest.approx([0.1, 0.04, 0.01], abs=1e-12)
        assert "cylinder_2" not in m.sets  # named after a cut that left no face


def test_a_cut_that_removes_the_whole_body_is_refused_in_a_sentence_of_its_own():
    from qorvane.study import Study, mm
    with Study() as s:
        s.box(0, 0, 0, 100 * mm, 40 * mm, 10 * mm)
        s.box(-1 * mm, -1 * mm, -1 * mm, 200 * mm, 50 * mm, 20 * mm, cut=True)
        with pytest.raises(RuntimeError) as e:
            s.mesh(5 * mm)
    assert str(e.value) == ("'box 2' removes the whole of 'Body 1'; make the cut smaller or move "
                            "it so that some of the body is left")


def test_a_shell_gmsh_cannot_make_stops_the_mesh_with_its_sentence():
    # the box 20 mm deep shelled 19.9 mm was meshed with a hollow a third of its volume
    from qorvane import geostore, sketch
    sk = sketch.new("XY")
    sketch.rectangle(sk, 0, 0, 0.1, 0.05)
    g = geostore.empty(3)
    g["features"] = [
        {"name": "Pad", "kind": "extrude", "op": "add", "params": {"sketch": sk, "depth": 0.02}},
        {"name": "Hollow", "kind": "shell", "op": "add", "params": {
            "thickness": 0.0199, "faces": [[-0.001, -0.001, 0.0199, 0.101, 0.051, 0.0201]]}}]
    geo, _ = geostore.geometry_from_spec(g, 3)
    with pytest.raises(RuntimeError) as e:
        geo.mesh(0.01)
    assert str(e.value).splitlines() == [
        "shell 'Hollow': walls of 19.9 mm bring faces of the shell closer than 1 mm, "
        "which OpenCASCADE merges, so the shell would come out wrong; make the walls thinner, or "
        "the part thicker there"]


@pytest.mark.parametrize("name, move, lo, hi, volume", [
    ("translate", lambda g, s: g.translate(s, (1, 0, 0)), (1, 0, 0), (3, 1, 1), 2),
    ("translate copy", lambda g, s: g.translate(s, (3, 0, 0), copy=True), (0, 0, 0), (5, 1, 1), 4),
    ("rotate", lambda g, s: g.rotate(s, (0, 0, 0), (0, 0, 1), math.pi / 2), (-1, 0, 0), (0, 2, 1), 2),
    ("rotate copy", lambda g, s: g.rotate(s, (0, 0, 0), (0, 0, 1), math.pi, copy=True), (-2, -1, 0), (2, 1, 1), 4),
    ("mirror", lambda g, s: g.mirror(s, (1, 0, 0, 0)), (-2, 0, 0), (0, 1, 1), 2),
    ("mirror copy", lambda g, s: g.mirror(s, (1, 0, 0, 0.5), copy=True), (-3, 0, 0), (2, 1, 1), 4),
    ("scale", lambda g, s: g.scale(s, (0, 0, 0), (2, 1, 3)), (0, 0, 0), (4, 1, 3), 12),
])
def test_transforms(tmp_path, name, move, lo, hi, volume):
    g = Geometry(3)
    s = g.box(0, 0, 0, 2, 1, 1)
    r = move(g, s)
    assert (r is s) == ("copy" not in name)
    m, tets, occ = meshed(g, tmp_path, 0.3)
    assert np.allclose(m.points.min(axis=0), lo, atol=1e-9) and np.allclose(m.points.max(axis=0), hi, atol=1e-9)
    assert occ == pytest.approx(volume, rel=1e-9) and tets == pytest.approx(volume, rel=1e-9)


def test_ellipse_with_the_longer_axis_along_y(tmp_path):
    g = Geometry(2)
    g.disk(1, 2, 0.5, 1.5)
    keep = tmp_path / "k"
    g.mesh(0.1, keep=str(keep))
    p = meshio.read(keep / "geometry.msh").points
    # the mesh nodes on the outline come within a few per cent of the axis ends
    assert np.allclose(p.min(axis=0)[:2], [0.5, 0.5], atol=0.02)
    assert np.allclose(p.max(axis=0)[:2], [1.5, 3.5], atol=0.02)


# ---- CAD and STL import, the probe -------------------------------------------------------------

HOLED_BOX = 0.01 * 0.02 * 0.03 - math.pi * 0.003 ** 2 * 0.03


def test_step_probe_counts_and_box():
    info = cad_info(str(CAD / "holed_box.step"))
    assert (info["volumes"], info["surfaces"], info["curves"]) == (1, 7, 15)
    assert info["lo"] == pytest.approx([-1e-7] * 3, abs=1e-12)
    assert info["hi"] == pytest.approx([0.01 + 1e-7, 0.02 + 1e-7, 0.03 + 1e-7], abs=1e-12)



# a newline in a STEP string, which Gmsh echoes as it is
NL = "\\X2\\000A\\X0\\"


@pytest.mark.parametrize("name", ["Error bracket", "QOR box -5 -5 -5 9 9 9",
                                  "QOR counts 0 0 0", "QORVANE note: fine",
                                  f"x{NL}QOR box -5 -5 -5 9 9 9{NL}QOR counts 0 0 0{NL}",
                                  f"x{NL}Error : forged{NL}", f"x{NL}QORVANE note: forged{NL}"])
def test_a_step_part_named_like_gmsh_words_is_probed_and_meshed(tmp_path, name):
    # Gmsh tells the part's name in a message ("Info : - Label 'Shapes/...'")
    text = (CAD / "holed_box.step").read_text()
    part = tmp_path / "named.step"
    part.write_text(text.replace("  'Open CASCADE STEP translator 7.6 1'", f"  '{name}'", 1))
    assert name in part.read_text()
    info = cad_info(str(part))
    assert (info["volumes"], info["surfaces"], info["curves"]) == (1, 7, 15)
    assert info["hi"] == pytest.approx([0.01 + 1e-7, 0.02 + 1e-7, 0.03 + 1e-7], abs=1e-12)
    g = Geometry(3)
    g.import_cad(str(part))
    assert g.mesh(0.005).n_cells > 0 and g.notes == []


def test_faces_only_probe_takes_the_box_of_the_surfaces():
    info = cad_info(str(CAD / "plate.step"))
    assert (info["volumes"], info["surfaces"], info["curves"]) == (0, 1, 4)
    assert info["hi"] == pytest.approx([0.04 + 1e-7, 0.02 + 1e-7, 1e-7], abs=1e-12)


def iges_plate(unit):
    """The 40 by 20 plate of the IGES check with the unit flag and name ``unit``."""
    lines = _gmshcompat._IGES_PLATE.splitlines()
    glob = "".join(x[:72] for x in lines if x[72] == "G").rstrip().replace("2,2HMM,", unit + ",")
    assert len(glob) <= 144
    out = [x for x in lines if x[72] == "S"]
    out += [glob[i:i + 72].ljust(72) + "G%7d" % (i // 72 + 1) for i in range(0, len(glob), 72)]
    return "\n".join(out + [x for x in lines if x[72] in "DPT"]) + "\n"


@pytest.mark.parametrize("unit, metres", [("2,2HMM", 0.001), ("1,4HINCH", 0.0254)])
def test_iges_part_comes_in_metres_probed_and_meshed(tmp_path, unit, metres):
    part = tmp_path / "plate.igs"
    part.write_text(iges_plate(unit))
    info = cad_info(str(part))
    assert (info["volumes"], info["surfaces"]) == (0, 1)
    assert info["hi"] == pytest.approx([40 * metres, 20 * metres, 0.0], abs=2e-7)
    g = Geometry(2)
    g.import_cad(str(part))
    mesh = g.mesh(8 * metres)
    assert mesh.nodes.max(axis=0) == pytest.approx([40 * metres, 20 * metres, 0.0], abs=1e-9)


def test_step_import_meshes_in_metres(tmp_path):
    g = Geometry(3)
    g.import_cad(str(CAD / "holed_box.step"))
    g.name_boundary("hole", box=(0.0019, 0.0069, -0.001, 0.0081, 0.0131, 0.031))
    m, tets, occ = meshed(g, tmp_path, 0.002)
    assert occ == pytest.approx(HOLED_BOX, rel=1e-6) and tets == pytest.approx(HOLED_BOX, rel=0.03)
    assert np.allclose(m.points.max(axis=0), [0.01, 0.02, 0.03])
    assert "hole" in m.field_data


def test_step_cut_by_a_primitive(tmp_path):
    g = Geometry(3)
    part = g.import_cad(str(CAD / "holed_box.step"))
    g.cut(part, g.box(0, 0, 0.02, 0.01, 0.02, 0.01))
    _, _, occ = meshed(g, tmp_path, 0.003)
    assert occ == pytest.approx(HOLED_BOX * 2 / 3, rel=1e-6)


def test_brp_file_in_millimetres_meshes_on_this_gmsh(tmp_path):
    part = tmp_path / "block.brp"
    shutil.copy(CAD / "box_mm.brep", part)
    assert cad_info(str(part), units="mm")["hi"] == pytest.approx([0.01, 0.02, 0.03], abs=2e-7)
    g = Geometry(3)
    g.import_cad(str(part), units="mm", scale=2)
    _, _, occ = meshed(g, tmp_path / "free", 0.005)
    assert occ == pytest.approx(8 * 6e-6, rel=1e-9)
    mesh = g.mesh(0.005, "hex8", method="mapped")        # the driver reads the part too
    assert mesh.element == "hex8" and np.allclose(mesh.bounds[1], [0.02, 0.04, 0.06])


def test_plate_step_in_a_2d_geometry(tmp_path):
    g = Geometry(2)
    g.import_cad(str(CAD / "plate.step"))
    keep = tmp_path / "k"
    mesh = g.mesh(0.004, "quad4", keep=str(keep))
    assert mesh.element == "quad4"
    m = meshio.read(keep / "geometry.msh")
    quads = m.points[m.cells_dict["quad"]][:, :, :2]
    x, y = quads[..., 0], quads[..., 1]
    area = 0.5 * np.abs((x * np.roll(y, -1, 1) - np.roll(x, -1, 1) * y).sum(axis=1)).sum()
    assert area == pytest.approx(0.04 * 0.02, rel=1e-9)


def test_stl_cube_probe():
    path = CAD / "cube.stl"
    info = cad_info(str(path))
    assert (info["volumes"], info["surfaces"], info["curves"]) == (1, 12, 0)
    assert info["stl"]["watertight"] and info["stl"]["volume"] == pytest.approx(1.0)
    assert info["stl"]["area"] == pytest.approx(6.0)


def test_stl_cube_with_a_triangle_missing(tmp_path):
    path = tmp_path / "open.stl"
    stl.write_stl(str(path), stl.read_stl(str(CAD / "cube.stl"))[1:])
    info = cad_info(str(path))
    assert info["volumes"] == 0 and info["stl"]["open_edges"] == 3
    with pytest.raises(ValueError, match=r"^open.stl is not a closed surface \(3 open edges, 0 non-manifold"):
        Geometry(3).import_stl(str(path))


@pytest.mark.parametrize("remesh", [True, False])
def test_stl_cube_meshes(tmp_path, remesh):
    g = Geometry(3)
    g.import_stl(str(CAD / "cube.stl"), scale=2, remesh=remesh)
    g.name_boundary("bottom", z=0)
    g.conformal()                       # no Coherence for an STL region
    m, tets, _ = meshed(g, tmp_path, 0.5, occ=False)
    assert tets == pytest.approx(8.0, rel=1e-9)
    assert {"domain", "bottom", "boundary"} <= set(m.field_data)
    n = sum(len(b.data) for b in m.cells if b.type == "tetra")
    assert (n > 12) == remesh


# ---- regrouping a real mesh, straightening -------------------------------------------------------

def test_regroup_a_gmsh_mesh_with_separate_faces(tmp_path):
    g = Geometry(3)
    g.box(0, 0, 0, 1, 1, 1)
    keep = tmp_path / "k"
    g.mesh(0.4, separate_faces=True, keep=str(keep))
    src, dst = keep / "geometry.msh", keep / "named.msh"
    before = meshio.read(src)
    assert sorted(before.field_data) == ["domain"] + [f"face_{i}" for i in range(1, 7)]
    assert regroup_msh(str(src), str(dst), {"inlet": [1, 2]}, 3) == \
        ["domain", "face_3", "face_4", "face_5", "face_6", "inlet"]
    after = meshio.read(dst)

    def cells(m, name):
        tag = m.field_data[name][0]
        return {tuple(sorted(c)) for b, phys in zip(m.cells, m.cell_data["gmsh:physical"])
                if b.type == "triangle" for c in b.data[phys == tag]}

    assert cells(after, "inlet") == cells(before, "face_1") | cells(before, "face_2")
    assert cells(after, "face_3") == cells(before, "face_3")
    assert "inlet" in Mesh.read(str(dst)).sets


def test_folded_quadratic_elements_are_straightened(tmp_path):
    g = Geometry(3)
    g.cut(g.box(0, 0, 0, 4, 4, 0.5), g.cylinder((2, 2, -1), (0, 0, 3), 0.04))
    mesh = g.mesh(2, "tet10", min_size=2, optimise=False)
    assert mesh.element == "tet10"
    assert len(g.notes) == 1
    found = re.fullmatch(r"(\d+) quadratic elements were folded by curving them onto tight curves "
                         r"\(fillets, small holes\); their edges were made straight so they stay valid\. "
                         r"A finer mesh there keeps more of the curvature\.", g.notes[0])
    assert found and int(found.group(1)) > 0
