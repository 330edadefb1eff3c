"""Unions of surfaces with the real Gmsh: regions that touch, overlap, nest or stand
apart come out as the faces of their union, once each, whatever the release keeps
of the faces it merges."""

import math

import numpy as np
import pytest

from qorvane import _gmshcompat, geometry
from qorvane.geometry import Geometry

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None or not geometry.gmsh_api_available(),
                                reason="needs the gmsh program and the gmsh Python package")


def opened(g, tmp_path):
    """(surface areas, number of curves) of the modelling statements of ``g``,
    adapted to the installed Gmsh, as its gmsh module opens them."""
    path = tmp_path / "g.geo"
    path.write_text(_gmshcompat.adapt("\n".join(g._lines) + "\n", caps()))
    import gmsh

    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.open(str(path))
        areas = sorted(gmsh.model.occ.getMass(2, t) for _, t in gmsh.model.getEntities(2))
        return areas, len(gmsh.model.getEntities(1))
    finally:
        gmsh.finalize()


def caps():
    return _gmshcompat.capabilities(geometry.gmsh_command(), geometry._run)


def rects(*boxes):
    g = Geometry()
    s = [g.rectangle(*b) for b in boxes]
    g.fuse(s[0], s[1:])
    return g


def holed():
    g = Geometry()
    g.cut(g.fuse(g.rectangle(0, 0, 1, 1), g.rectangle(1, 0, 1, 1)), g.disk(1, 0.5, 0.25))
    return g


def upright():
    # two faces in planes at right angles that share an edge stay two faces
    g = Geometry(3)
    a, b = g.profile_rectangle(0, 0, 1, 1), g.profile_rectangle(0, 0, 1, 1)
    g.rotate(b, (0, 0, 0), (1, 0, 0), math.pi / 2)
    g.fuse(a, b)
    return g


@pytest.mark.parametrize("make, areas, curves", [
    (lambda: rects((0, 0, 1, 1), (1, 0, 1, 1)), [2.0], 4),
    (lambda: rects((0, 0, 3, 1), (1, 1, 1, 2)), [5.0], 8),
    (lambda: rects((0, 0, 1, 1), (1, 0, 1, 1), (0, 1, 1, 1)), [3.0], 6),
    (lambda: rects((0, 0, 3, 3), (1, 1, 1, 1)), [9.0], 4),
    (lambda: rects((0, 0, 3, 1), (0, 2, 3, 1), (0, 1, 1, 1), (2, 1, 1, 1)), [8.0], 8),
    (lambda: rects((0, 0, 1, 1), (0.5, 0.5, 1, 1)), [1.75], 8),
    (lambda: rects((0, 0, 1, 1), (2, 0, 1, 1)), [1.0, 1.0], 8),
    (lambda: rects((0, 0, 1, 1), (1, 1, 1, 1)), [1.0, 1.0], 8),
    (lambda: rects((0, 0, 1, 1), (1, 0, 1, 1), (5, 0, 1, 1), (5.5, 0.5, 1, 1)), [1.75, 2.0], 12),
    (holed, [2.0 - math.pi / 16], 5),
    (upright, [1.0, 1.0], 7),
], ids=["touching", "T junction", "three", "nested", "ring", "overlapping", "apart", "corner",
        "touching and overlapping", "touching with a hole", "at right angles"])
def test_union_of_surfaces_gives_each_face_once(make, areas, curves, tmp_path):
    got, n_curves = opened(make(), tmp_path)
    assert got == pytest.approx(areas, rel=1e-9)
    assert n_curves == curves


def test_touching_regions_mesh_to_their_area():
    m = rects((0, 0, 1, 1), (1, 0, 1, 1)).mesh(0.25)
    x, t = np.asarray(m.nodes)[:, :2], np.asarray(m.cells)
    a, b = x[t[:, 1]] - x[t[:, 0]], x[t[:, 2]] - x[t[:, 0]]
    assert 0.5 * np.abs(a[:, 0] * b[:, 1] - a[:, 1] * b[:, 0]).sum() == pytest.approx(2.0)


def test_apart_regions_keep_the_tags_of_the_union(tmp_path):
    """Where the union merges nothing its faces keep the tags it gives them."""
    g = rects((0, 0, 1, 1), (2, 0, 1, 1), (4, 0, 1, 1))
    text = "\n".join(g._lines) + '\nPrintf("QOR %g %g %g", s4[0], s4[1], s4[2]);\n'
    outs = []
    for c in (dict(caps(), union_unify=True), dict(caps(), union_unify=False)):
        path = tmp_path / "t.geo"
        path.write_text(_gmshcompat.adapt(text, c))
        r = geometry._run(geometry.gmsh_command() + [str(path), "-0"], str(tmp_path), timeout=60)
        outs.append([line for line in (r.stdout + r.stderr).splitlines() if "QOR" in line])
    assert outs[0] == outs[1] and outs[0]
