"""Flat faces of parts meshed by the real Gmsh: a box has six, a cylinder only its two
end discs, each normal pointing out of the part at the face's centre."""

import numpy as np
import pytest

from qorvane import drawing as D
from qorvane import geometry
from qorvane.geometry import Geometry
from qorvane.gui import design

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs the gmsh program")


def test_box_has_six_flat_faces_at_their_centres():
    g = Geometry(3)
    g.box(0.0, 0.0, 0.0, 0.04, 0.02, 0.01)
    table = design.flat_faces(D.model_mesh(g, 0.004))
    assert len(table) == 6
    got = sorted((tuple(np.round(n, 9)), tuple(np.round(c, 9))) for c, n in table.values())
    want = sorted([((-1, 0, 0), (0, 0.01, 0.005)), ((1, 0, 0), (0.04, 0.01, 0.005)),
                   ((0, -1, 0), (0.02, 0, 0.005)), ((0, 1, 0), (0.02, 0.02, 0.005)),
                   ((0, 0, -1), (0.02, 0.01, 0)), ((0, 0, 1), (0.02, 0.01, 0.01))])
    for (n, c), (wn, wc) in zip(got, want):
        np.testing.assert_allclose(n, wn, atol=1e-9)
        np.testing.assert_allclose(c, wc, atol=2e-3)      # mean of the face's nodes


def test_cylinder_has_only_its_end_discs():
    g = Geometry(3)
    g.cylinder((0.0, 0.0, 0.0), (0.0, 0.0, 0.03), 0.01)
    mm = D.model_mesh(g, 0.003)
    table = design.flat_faces(mm)
    assert len(mm.faces) == 3 and len(table) == 2
    ends = sorted((float(n[2]), float(c[2])) for c, n in table.values())
    np.testing.assert_allclose(ends, [(-1.0, 0.0), (1.0, 0.03)], atol=1e-9)
    for c, n in table.values():
        np.testing.assert_allclose(c[:2], (0, 0), atol=1e-3)
