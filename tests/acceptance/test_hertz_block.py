"""QorDyn's contact where Hertz's impact holds: the steel ball of the ball-plate example, at
its speed, on an aluminium block thick enough to be a half-space for the contact, meshed
with Gmsh finely under the first touch and coarsely away from it."""


import numpy as np
import pytest

from qorvane import qordyn
from tests.acceptance import cases as C

R, GAP, SPEED = 0.01, 1e-4, 5.0


def _tets(add_shape, fine, coarse, centre, radius):
    """Nodes and tetrahedra of one OpenCASCADE shape, of size fine within radius of
    centre, growing to coarse over six radii."""
    import gmsh

    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("body")
        add_shape(gmsh.model.occ)
        gmsh.model.occ.synchronize()
        field = gmsh.model.mesh.field
        ball = field.add("Ball")
        for key, value in (("Radius", radius), ("VIn", fine), ("VOut", coarse),
                           ("Thickness", 6 * radius), ("XCenter", centre[0]),
                           ("YCenter", centre[1]), ("ZCenter", centre[2])):
            field.setNumber(ball, key, value)
        field.setAsBackgroundMesh(ball)
        for option in ("MeshSizeExtendFromBoundary", "MeshSizeFromPoints",
                       "MeshSizeFromCurvature"):
            gmsh.option.setNumber("Mesh." + option, 0)
        gmsh.option.setNumber("Mesh.MeshSizeMax", coarse)
        gmsh.model.mesh.generate(3)
        tags, xyz, _ = gmsh.model.mesh.getNodes()
        _, _, corners = gmsh.model.mesh.getElements(3)
    finally:
        gmsh.finalize()
    X = xyz.reshape(-1, 3)
    number = np.zeros(int(tags.max()) + 1, dtype=np.int64)
    number[tags.astype(np.int64)] = np.arange(len(tags))
    cells = number[corners[0].astype(np.int64)].reshape(-1, 4)
    used = np.unique(cells)
    renumber = np.zeros(len(X), dtype=np.int64)
    renumber[used] = np.arange(len(used))
    return X[used], renumber[cells]


@pytest.mark.slow
@pytest.mark.timeout(1800)     # 4 min on a loaded machine, too near the 300 s default
def test_ball_on_a_thick_block_strikes_with_hertz_force():
    # Linear tetrahedra are stiff: the force comes down toward Hertz's on finer meshes
    # (+4.6 % at 0.5 mm, +2.9 % at 0.35 mm and +2.7 % at 0.25 mm; contact 61-62 us).
    fine, side, depth = 0.0005, 0.024, 0.012
    X, cells = _tets(lambda occ: occ.addBox(-side / 2, -side / 2, -depth, side, side, depth),
                     fine, 0.003, (0.0, 0.0, 0.0), 0.002)
    Xb, cells_b = _tets(lambda occ: occ.addSphere(0.0, 0.0, R + GAP, R),
                        fine, 0.004, (0.0, 0.0, GAP), 0.002)
    s = qordyn.Scene(3)
    s.friction, s.damping = 0.2, 0.02
    s.add_mesh("block", X, cells, "Aluminium alloy 6061-T6",
               fixed=np.flatnonzero(X[:, 2] < -depth + 1e-9))
    s.add_mesh("ball", Xb, cells_b, "Structural steel (S275 / A36 type)",
               velocity=(0.0, 0.0, -SPEED))
    r = s.run(9e-5, frames=30)
    assert max(r.contact) == pytest.approx(C.HERTZ_BALL, rel=0.06)
    # the ball leaves as fast as it came, the Hertz contact time after the gap closed
    z = r.centre("ball")[:, 2]
    assert (z[-1] - z[-2]) / (r.t[-1] - r.t[-2]) == pytest.approx(SPEED, rel=0.01)
    left = r.t[1:][np.asarray(r.contact) > 0].max()
    m = C._BALL[0]
    E_star = 1 / ((1 - C.STEEL["nu"] ** 2) / C.STEEL["E"] + (1 - C.ALU["nu"] ** 2) / C.ALU["E"])
    hertz_time = 2.87 * (m * m / (R * E_star ** 2 * SPEED)) ** 0.2
    assert left - GAP / SPEED == pytest.approx(hertz_time, rel=0.1)
