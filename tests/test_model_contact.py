"""Contact of an elastic body with a rigid plane, from the scripting model."""

import math

import meshio
import numpy as np
import pytest

from qorvane.model import ContactResult, Elasticity, Mesh


def _quarter_disc(path, radius, h_near, h_far):
    """Quarter disc below its centre (0, 0): arc from (0, -R) to (R, 0), top edge y = 0,
    symmetry edge x = 0; cells of size h_near near the contact point (0, -R)."""
    import gmsh

    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("quarter")
        g = gmsh.model.geo
        c, b, r = g.addPoint(0, 0, 0), g.addPoint(0, -radius, 0), g.addPoint(radius, 0, 0)
        curves = {"arc": g.addCircleArc(b, c, r), "top": g.addLine(r, c), "sym": g.addLine(c, b)}
        surface = g.addPlaneSurface([g.addCurveLoop(list(curves.values()))])
        g.synchronize()
        for tag, (name, curve) in enumerate(curves.items(), start=1):
            gmsh.model.addPhysicalGroup(1, [curve], tag)
            gmsh.model.setPhysicalName(1, tag, name)
        gmsh.model.addPhysicalGroup(2, [surface], 9)
        f = gmsh.model.mesh.field
        d = f.add("Distance")
        f.setNumbers(d, "PointsList", [b])
        t = f.add("Threshold")
        f.setNumber(t, "InField", d)
        f.setNumber(t, "SizeMin", h_near)
        f.setNumber(t, "SizeMax", h_far)
        f.setNumber(t, "DistMin", 0.06 * radius)
        f.setNumber(t, "DistMax", 0.2 * radius)
        f.setAsBackgroundMesh(t)
        gmsh.option.setNumber("Mesh.MeshSizeExtendFromBoundary", 0)
        gmsh.option.setNumber("Mesh.MshFileVersion", 2.2)
        gmsh.model.mesh.generate(2)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()
    return Mesh.read(path)


E, NU, R = 200e3, 0.3, 1.0
E_STAR = E / (1 - NU**2)
A_TARGET = 0.05  # contact half-width the load is chosen for
LOAD = A_TARGET**2 * math.pi * E_STAR / (4 * R)  # P' per unit length


@pytest.fixture(scope="module")
def disc(tmp_path_factory):
    return _quarter_disc(tmp_path_factory.mktemp("hertz") / "q.msh", R, 0.004, 0.1)


def _pressed(mesh):
    model = Elasticity(mesh, E, NU, model="plane_strain")
    # Half the cylinder's load on the quarter model.
    return model.fix("sym", x=0.0).traction("top", (0.0, -LOAD / (2 * R)))


def test_hertz_cylinder_on_rigid_plane(disc):
    r = _pressed(disc).contact("arc", (0.0, -R), (0.0, 1.0))
    assert isinstance(r, ContactResult)
    assert r.max_penetration <= 1e-7 * math.sqrt(2.0) * R
    assert r.total_force() == pytest.approx(LOAD / 2, rel=1e-6)
    x = disc.nodes[r.nodes, 0]
    f = r.forces
    assert np.all(f >= 0.0)
    # Hertz pressure p0 sqrt(1 - x^2/a^2) has sum F x^2 / sum F = a^2 / 4.
    a = 2.0 * math.sqrt(np.sum(f * x * x) / np.sum(f))
    a_hertz = math.sqrt(4 * LOAD * R / (math.pi * E_STAR))
    assert a == pytest.approx(a_hertz, rel=0.05)
    order = np.argsort(x)
    # The node on the symmetry line carries half of its tributary length.
    p0 = f[order[0]] / (x[order[1]] / 2)
    assert p0 == pytest.approx(2 * LOAD / (math.pi * a_hertz), rel=0.05)
    # Nodes far from the contact point carry nothing.
    assert np.all(f[x > 2 * a_hertz] == 0.0)


def test_defaults_and_normal_scaling(disc):
    model = _pressed(disc)
    default = model.contact("arc", [0.0, -R], np.array([0.0, 2.0]))
    diag = math.sqrt(2.0) * R
    explicit = model.contact("arc", (0.0, -R, 0.0), (0.0, 1.0, 0.0), penalty=1000.0 * E,
                             tol=1e-7 * diag)
    np.testing.assert_array_equal(default.u, explicit.u)
    np.testing.assert_array_equal(default.forces, explicit.forces)
    assert default.augmentations == explicit.augmentations


def test_soft_penalty_needs_augmentations(disc):
    r = _pressed(disc).contact("arc", (0.0, -R), (0.0, 1.0), penalty=E, tol=1e-9)
    assert r.augmentations > 1
    assert r.max_penetration <= 1e-9
    assert r.total_force() == pytest.approx(LOAD / 2, rel=1e-6)


def _block(rect_mesh, pull):
    model = Elasticity(rect_mesh, 1000.0, 0.25, model="plane_stress")
    return model.fix("top", x=0.0, y=0.0).traction("bottom", (0.0, pull))


@pytest.fixture
def block_mesh():
    return Mesh.rectangle(2.0, 1.0, 4, 2)


def test_body_loaded_away_from_plane_stays_free(block_mesh):
    # Plane at y = 0 under the bottom edge, load pulls up: one pass, no force.
    r = _block(block_mesh, 1.0).contact("bottom", (0.0, 0.0), (0.0, 1.0))
    assert r.augmentations == 1
    assert r.max_penetration == 0.0
    assert np.all(r.forces == 0.0)
    assert len(r.nodes) == 5


def test_nodes_behind_plane_are_pushed_out(block_mesh):
    # The plane lies 1e-3 above the bottom edge: the nodes start behind it.
    r = _block(block_mesh, 0.0).contact("bottom", (0.0, 1e-3), (0.0, 1.0), tol=1e-10)
    uy = r.u[r.nodes, 1]
    assert np.all(uy >= 1e-3 - 1e-10)
    assert np.all(r.forces > 0.0)


def test_no_augmentation(block_mesh):
    r = _block(block_mesh, -1.0).contact("bottom", (0.0, 0.0), (0.0, 1.0), max_augmentations=0)
    assert r.augmentations == 0
    assert r.max_penetration == np.finfo(np.float64).max
    assert np.all(r.u == 0.0) and np.all(r.forces == 0.0)


@pytest.mark.parametrize("surface, normal, thermal, message", [
    ("nowhere", (0.0, 1.0), False, "no set 'nowhere'"),
    ("bottom", (0.0, 0.0), False, "normal must be non-zero"),
    ("bottom", (0.0, 0.0, 1.0), False, "normal must be non-zero"),  # z ignored in 2D
    ("bottom", (0.0, 1.0), True,
     "thermal strain is available in linear static and buckling analyses, not in contact analysis"),
])
def test_errors(block_mesh, surface, normal, thermal, message):
    model = _block(block_mesh, -1.0)
    if thermal:
        model.temperature(1e-5, 10.0)
    with pytest.raises(ValueError) as info:
        model.contact(surface, (0.0, 0.0), normal)
    assert str(info.value) == message


def test_point_data_and_vtk(block_mesh, tmp_path):
    r = _block(block_mesh, -1.0).contact("bottom", (0.0, 0.0), (0.0, 1.0))
    pd = r.point_data()
    assert set(pd) == {"displacement", "contact_force"}
    assert pd["contact_force"].shape == (block_mesh.n_nodes,)
    assert pd["contact_force"].sum() == pytest.approx(r.total_force(), rel=1e-14)
    assert r.total_force() == pytest.approx(2.0, rel=1e-6)  # traction 1 on length 2
    path = tmp_path / "contact.vtk"
    r.write_vtk(str(path))
    back = meshio.read(path)
    np.testing.assert_allclose(back.point_data["contact_force"].ravel(), pd["contact_force"])


def test_contact_pairs(block_mesh):
    model = Elasticity(block_mesh, 1000.0, 0.25)
    assert model.add_contact("bottom", "top") is model
    model.add_contact("bottom", "top", friction=0.3)
    assert model._contacts == [("bottom", "top", 0.0), ("bottom", "top", 0.3)]
    with pytest.raises(ValueError, match="no facet set named 'nope'"):
        model.add_contact("nope", "top")
    with pytest.raises(ValueError, match="the friction coefficient must be zero or positive"):
        model.add_contact("bottom", "top", friction=-0.1)
    model.clear()
    assert len(model._contacts) == 2
    assert model.clear_contacts() is model and model._contacts == []
