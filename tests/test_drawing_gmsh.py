"""Drawing views of parts meshed by the real gmsh program: a 60 x 40 x 20 mm block centred
on the origin with a 10 mm hole along z, and a block with fillets and a 15-degree kink."""

import math
import os
import tempfile

import meshio
import numpy as np
import pytest

from qorvane import drawing as D, geometry
from qorvane.geometry import Geometry

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs the gmsh program")

SIZE = 0.0012
R = 0.005


def block():
    g = Geometry(3)
    b = g.box(-0.03, -0.02, -0.01, 0.06, 0.04, 0.02)
    g.cut(b, g.cylinder((0, 0, -0.02), (0, 0, 0.04), R))
    return g


@pytest.fixture(scope="module")
def part(tmp_path_factory):
    """The block meshed once; meshio reads the very view.msh that the reader reads."""
    temp = tmp_path_factory.mktemp("temp")
    read = D.read_msh_surface
    seen = {}

    def reading(path):
        m = meshio.read(path)
        seen["meshio"] = (len(m.points), sum(len(c.data) for c in m.cells if c.type == "triangle"))
        return read(path)

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(tempfile, "tempdir", str(temp))
        mp.setattr(D, "read_msh_surface", reading)
        g = block()
        mm = D.model_mesh(g, SIZE)
    seen["left"] = os.listdir(temp)
    return g, mm, seen


def area(hatch):
    return sum(0.5 * np.abs(np.cross(h[:, 1] - h[:, 0], h[:, 2] - h[:, 0])).sum() for h in hatch)


def test_meshio_reads_the_same_mesh_and_the_folder_is_gone(part):
    _, mm, seen = part
    assert seen["meshio"] == (len(mm.nodes), len(mm.triangles()))
    assert seen["left"] == []
    assert len(mm.faces) == 7 and mm.curvature == 36
    kinds = [mm.edge_kind(p) for polys in mm.curves.values() for p in polys]
    assert kinds.count("seam") == 1 and kinds.count("sharp") == 14


def test_top_view_shows_both_rims_as_visible_circles(part):
    pr = D.project(part[1], "top")
    assert pr.hidden == []
    assert len(pr.circles) == 2
    for c, r, visible in pr.circles:
        assert visible and r == pytest.approx(R, abs=1e-6) and np.allclose(c, 0, atol=1e-9)


def test_front_view_hides_the_hole_walls_only(part):
    pr = D.project(part[1], "front")
    assert pr.hidden
    for x0 in (-R, R):
        pieces = [h for h in pr.hidden if np.all(np.abs(h[:, 0] - x0) < 1e-4)]
        z = np.concatenate([h[:, 1] for h in pieces])
        assert z.min() <= -0.009 and z.max() >= 0.009
        # the pieces cover the whole range without gaps
        spans = sorted((h[:, 1].min(), h[:, 1].max()) for h in pieces)
        reach = spans[0][1]
        for lo, hi in spans[1:]:
            assert lo <= reach + 1e-9
            reach = max(reach, hi)
    assert all(np.all(np.abs(np.abs(h[:, 0]) - R) < 1e-4) for h in pr.hidden)
    lo, hi = pr.bbox()
    assert np.allclose(lo, (-0.03, -0.01)) and np.allclose(hi, (0.03, 0.01))


def test_section_through_the_hole(part):
    g, mm, _ = part
    pr = D._section({"label": "A", "view": "front", "axis": "v", "at": 0.0}, g, mm, SIZE, True)
    assert np.allclose(pr.axes[2], (-1, 0, 0)) and pr.hidden == []
    assert area(pr.hatch) == pytest.approx(6.0e-4, rel=1e-6)
    assert len(pr.hatch) == 2
    # the cut splits the hole's wall along its seam: a smooth edge, drawn thin
    assert not [p for p in pr.visible if np.all(np.abs(p[:, 0]) < 1e-4)]
    assert [p for p in pr.tangent if np.all(np.abs(p[:, 0]) < 1e-4)]


def test_front_half_section(part):
    g, mm, _ = part
    depth = 0.5 * sum(f(mm.nodes @ D.view_axes("front")[2]) for f in (np.min, np.max))
    pr = D._half_section("front", {"type": "front", "half_section": True, "at": 0.0}, g, SIZE, True,
                         depth=depth)
    assert area(pr.hatch) == pytest.approx(5.0e-4, rel=1e-6)
    assert pr.hidden and all(np.all(h[:, 1] <= 1e-6 * SIZE) for h in pr.hidden)


def test_half_section_cuts_the_middle_of_a_part_off_the_origin():
    g = Geometry(3)
    g.box(0.0, 0.0, 0.0, 0.04, 0.02, 0.01)
    pr = D._half_section("front", {"at": 0.005}, g, 0.001, True)
    assert np.allclose(pr.cut[0], (0, 0.01, 0))
    assert area(pr.hatch) == pytest.approx(0.04 * 0.005, rel=1e-6)


def test_detail_round_the_hole_keeps_both_circles(part):
    parent = D.project(part[1], "top")
    poly = D.detail_boundary({"label": "B", "view": "top", "centre": [0.0, 0.0], "r": 0.008})
    det = D.detail_projection(parent, poly)
    assert len(det.circles) == 2 and all(c[1] == pytest.approx(R, abs=1e-6) for c in det.circles)
    lo, hi = det.bbox()
    assert np.allclose(lo, poly.min(axis=0)) and np.allclose(hi, poly.max(axis=0))
    assert det.visible and all(np.all(np.hypot(*p.T) <= 0.008 + 1e-9) for p in det.visible)


def test_volume_of_the_faceted_part(part):
    mp = D.mass_properties(part[1], 7850.0)
    assert mp["volume"] == pytest.approx((48000 - 500 * math.pi) * 1e-9, rel=5e-3)
    assert np.allclose(mp["centre"], 0, atol=1e-6)
    assert mp["mass"] == pytest.approx(7850.0 * mp["volume"])


def test_fillets_are_tangent_and_a_kink_of_15_degrees_is_sharp():
    g = Geometry(3)
    b = g.box(-0.03, -0.03, -0.02, 0.06, 0.06, 0.04)
    b = g.fillet(b, [(-0.04, -0.031, 0.019, 0.04, -0.029, 0.021)], 0.005)
    b = g.fillet(b, [(-0.04, 0.029, 0.019, 0.04, 0.031, 0.021)], 0.02)
    k = g.rotate(g.box(0.0, -0.04, 0.02, 0.1, 0.08, 0.1), (0.0, 0.0, 0.02), (0, 1, 0), math.radians(15))
    g.cut(b, k)
    mm = D.model_mesh(g, 0.06 / 50)
    fillet_lines = {(-0.025, 0.02), (-0.03, 0.015), (0.01, 0.02), (0.03, 0.0)}
    kinks = 0
    for polys in mm.curves.values():
        for p in polys:
            X = mm.nodes[p]
            yz = X[:, 1:]
            along_x = np.ptp(yz, axis=0).max() < 1e-9
            line = tuple(np.round(yz[0], 6)) if along_x else None
            kind = mm.edge_kind(p)
            assert kind == ("tangent" if line in fillet_lines else "sharp"), (X.min(0), X.max(0))
            # the edge of the 15-degree kink: along y at x = 0 on the top face
            if np.abs(X[:, [0, 2]] - (0.0, 0.02)).max() < 1e-9:
                kinks += 1
    assert kinks == 1
    pr = D.project(mm, "front")
    assert len(pr.tangent) >= 2


def test_a_script_gmsh_cannot_mesh_reports_its_errors(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    g = Geometry(3)
    g._lines.append("Box(1) = {0, 0};")
    with pytest.raises(RuntimeError) as e:
        D.model_mesh(g, 0.01)
    assert str(e.value).startswith("Gmsh could not mesh the part for the drawing: ")
    assert "Box requires 6 parameters" in str(e.value)
    assert not [n for n in os.listdir(tmp_path) if n.startswith("qorvane_draw_")]


def test_fillets_seen_end_on_are_written_to_dxf_with_the_models_radius_and_centre(tmp_path):
    import ezdxf

    g = Geometry(3)
    b = g.box(0, 0, 0, 0.06, 0.04, 0.01)
    corners = [(x, y) for x in (0, 0.06) for y in (0, 0.04)]
    g.fillet(b, [(x - 0.001, y - 0.001, -0.001, x + 0.001, y + 0.001, 0.011) for x, y in corners],
             0.004)
    sheet = D.render({"views": ["top"], "scale": [1, 1], "auto_dims": False}, {},
                     mm=D.model_mesh(g, 0.002), geo=g)
    path = tmp_path / "fillets.dxf"
    D.save_dxf(sheet, str(path))
    view = sheet.views["top"]
    arcs = [e for e in ezdxf.readfile(str(path)).modelspace() if e.dxftype() == "ARC"]
    assert len(arcs) == 4 and all(a.dxf.radius == pytest.approx(4.0, abs=1e-9) for a in arcs)
    # the centres lie 4 mm in from the corners (the top view shows x right, y up)
    want = sorted(tuple(view["origin"] + np.array([x + (0.004 if x == 0 else -0.004),
                                                   y + (0.004 if y == 0 else -0.004)]) * 1000)
                  for x, y in corners)
    got = sorted(tuple(a.dxf.center)[:2] for a in arcs)
    assert np.allclose(got, want, atol=1e-9)
