"""Full disks with the real Gmsh: every disk of equal radii reaches the program
as a circle, whatever its release makes of a Disk, with the tags, meshes and
fillets of a current Gmsh."""

import math
import re

import numpy as np
import pytest

from qorvane import _gmshcompat, geometry, quality
from qorvane.geometry import Geometry

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None or not geometry.gmsh_api_available(),
                                reason="needs the gmsh program and the gmsh Python package")


def caps():
    return _gmshcompat.capabilities(geometry.gmsh_command(), geometry._run)


def opened(g, tmp_path):
    """(curve types, surface areas, bounding box of the model) of the saved script of ``g``
    as the installed gmsh module opens it."""
    path = tmp_path / "g.geo"
    g.save_geo(str(path), 1.0)
    import gmsh  # imported here: importing it sets Ctrl+C to the default action until finalize

    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.open(str(path))
        types = [gmsh.model.getType(1, t) for _, t in gmsh.model.getEntities(1)]
        areas = [gmsh.model.occ.getMass(2, t) for _, t in gmsh.model.getEntities(2)]
        return types, areas, gmsh.model.getBoundingBox(-1, -1)
    finally:
        gmsh.finalize()


@pytest.mark.parametrize("make, kind, area, box", [
    (lambda g: g.disk(0, 0, 1), "Circle", math.pi, (-1, -1, 1, 1)),
    (lambda g: g.disk(3.5, -2, 0.25), "Circle", math.pi / 16, (3.25, -2.25, 3.75, -1.75)),
    (lambda g: g.disk(0, 0, 1e-3, 1e-3), "Circle", math.pi * 1e-6, (-1e-3, -1e-3, 1e-3, 1e-3)),
    (lambda g: g.disk(1e3, 0, 1e4), "Circle", math.pi * 1e8, (-9e3, -1e4, 1.1e4, 1e4)),
    (lambda g: g.disk(0, 0, 2, 1), "Ellipse", 2 * math.pi, (-2, -1, 2, 1)),
    # the larger semi-axis along y: made along x and turned
    (lambda g: g.disk(1, 2, 1, 2), "Ellipse", 2 * math.pi, (0, 0, 2, 4)),
])
def test_disks_open_as_circles_and_ellipses_stay_ellipses(tmp_path, make, kind, area, box):
    g = Geometry()
    make(g)
    types, areas, bb = opened(g, tmp_path)
    assert types == [kind]
    assert areas == [pytest.approx(area, rel=1e-9)]
    lo, hi = np.array(box[:2]), np.array(box[2:])
    assert np.allclose([bb[0], bb[1], bb[3], bb[4]], [*lo, *hi], rtol=1e-9, atol=1e-6)


def counters(text, flags, tmp_path):
    """The lines "QOR ..." that the gmsh program prints for ``text`` adapted to ``flags``."""
    path = tmp_path / "c.geo"
    path.write_text(_gmshcompat.adapt(text, flags))
    r = geometry._run(list(geometry.gmsh_command()) + [path.name, "-0"], str(tmp_path), timeout=120)
    assert r.returncode == 0 and "Error" not in r.stdout + r.stderr
    return re.findall(r"QOR [^\n]*", r.stdout)


def test_tags_after_a_rewritten_disk_are_those_after_the_disk(tmp_path):
    """The statements after a disk get the tags they would get after the Disk
    statement: booleans, polygons, physical groups and the next Disk# tag."""
    real = caps()
    if real["circle_disk"]:
        pytest.skip("this Gmsh makes circles from Disk: nothing is rewritten")
    g = Geometry()
    plate = g.rectangle(0, 0, 4, 4)
    g.disk(1, 1, 0.5)
    g.polygon([(2, 2), (3, 2), (2, 3)])
    g.cut(plate, g.disk(3, 1, 0.5))
    g.disk(1, 3, 0.4)
    g.name_boundary("hole", box=(2.4, 0.4, -1, 3.6, 1.6, 1))
    counts = "newp, newl, newcl, news, newv"
    out = []
    for line in g.script(0.5).splitlines():
        if line.startswith("Mesh.MeshSizeMax"):
            out.append('Printf("QOR end %g %g %g %g %g %g %g %g %g %g", n_1[0], #n_1[], #rest[], '
                       f"dom[0], #dom[], {counts});")
        out.append(line)
        v = re.search(r"\b(s\d+)\[\] = (\{t\}|Boolean)", line)
        if v:
            out.append(f'Printf("QOR {v.group(1)} %g %g %g %g %g %g", {v.group(1)}[0], {counts});')
    text = "\n".join(out) + "\n"
    before = counters(text, dict(real, circle_disk=True), tmp_path)
    after = counters(text, real, tmp_path)
    assert len(before) == 7 and before[-1].startswith("QOR end") and after == before


def test_mesh_of_a_plate_with_disk_holes_is_exact_on_the_circles(tmp_path):
    g = Geometry()
    g.cut(g.rectangle(0, 0, 4, 2), g.fuse(g.disk(1, 1, 0.3), g.disk(3, 1, 0.3)))
    g.name_boundary("holes", box=(0.6, 0.6, -1, 3.4, 1.4, 1))
    mesh = g.mesh(0.1, "tri6", refine={"holes": (0.02, 0.2)})
    r = np.hypot(mesh.nodes[:, 0] - np.where(mesh.nodes[:, 0] < 2, 1, 3), mesh.nodes[:, 1] - 1)
    on = mesh.node_set("holes")
    assert len(on) > 2 * 2 * math.pi * 0.3 / 0.02
    assert np.allclose(r[on], 0.3, atol=1e-9)
    rep = quality.report(mesh)
    assert rep["inverted_cells"] == 0 and rep["min_quality"] > 0.5


@pytest.fixture(scope="module")
def flange():
    from qorvane.cad import kernel, session as sess
    from qorvane.gui import templates

    if not sess.available():
        pytest.skip("needs the CAD session")
    s = sess.Session(timeout=120)
    try:
        g = templates.flange_features_3d()["geometry"]
        yield kernel, s, g
    finally:
        s.close()


def _curves(s):
    tags = [t for _, t in s.one("model.getEntities", 1)]
    return [s.one("model.getType", 1, t) for t in tags]


def test_hub_fillet_of_the_flange_is_a_torus_between_circles(flange):
    kernel, s, g = flange
    hub = dict(g, features=g["features"][:3])
    part = kernel.build(hub, s=s)
    assert part.error is None
    with s.build_lock:
        curves = _curves(s)
        faces = [s.one("model.getType", 2, t) for _, t in s.one("model.getEntities", 2)]
    assert len(curves) == 8 and "BSpline" not in curves
    assert sorted(faces) == ["Cylinder", "Cylinder", "Plane", "Plane", "Plane", "Torus"]


def test_flange_meshes_without_poor_cells(flange):
    kernel, s, g = flange
    part = kernel.build(g, s=s)
    assert part.error is None
    mesh = part.geo.mesh(0.004, "tet10")
    rep = quality.report(mesh)
    assert rep["inverted_cells"] == 0 and rep["poor_cells"] == 0 and rep["min_quality"] > 0.2
