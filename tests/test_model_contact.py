"""Contact of an elastic body with a rigid plane, from the scripting model."""

import math

import meshio
import numpy as np
import pytest

from qorvane.model import ContactResult, Elasticity, Mesh
from tests._support import run_script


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


@pytest.mark.parametrize("point, normal, error, message", [
    # the normal was scaled to unit length with its z: (0, 1, 1) gave forces 1.41 times
    # those of (0, 1)
    ((0.0, 1e-3), (0.0, 1.0, 1.0), ValueError, "the normal of the plane has the z component "
     "1, which a 2D mesh has no direction for: give 2 components, or 0 for z"),
    # a fourth component was left out unsaid
    ((0.0, 1e-3, 0.0, 5.0), (0.0, 1.0), ValueError, "the point of the plane has 4 components "
     "(0, 0.001, 0, 5), more than any mesh has directions for: give (x, y, z)"),
    ((0.0, 1e-3), np.array([0.0, 1.0, 0.0, 1.0]), ValueError, "the normal of the plane has 4 "
     "components (0, 1, 0, 1), more than any mesh has directions for: give (x, y)"),
    # the library's words: "'float' object cannot be converted to 'Sequence'"
    ("0", (0.0, 1.0), TypeError, "the point of the plane is a vector of components (x, y) or "
     "(x, y, z), not str '0'; for example (0.0, 0.0, 0.0)"),
    ((0.0, 1e-3), lambda x, y, z: (0.0, 1.0, 0.0), TypeError,
     "the normal of the plane is one vector (x, y) or (x, y, z), not a function of the position"),
])
def test_a_plane_of_components_the_mesh_has_no_direction_for_is_refused(block_mesh, point, normal,
                                                                       error, message):
    model = _block(block_mesh, 0.0)
    with pytest.raises(error) as e:
        model.contact("bottom", point, normal, tol=1e-10)
    assert str(e.value) == message
    # a z of 0 in the normal and a point off the plane of the mesh make the same plane
    same = model.contact("bottom", (0.0, 1e-3, 5.0), (0.0, 2.0, 0.0), tol=1e-10)
    given = model.contact("bottom", (0.0, 1e-3), (0.0, 1.0), tol=1e-10)
    assert same.total_force() == given.total_force() > 0.0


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
    # refused by the library as a normal of no length in the plane before it was refused at
    # the call
    ("bottom", (0.0, 0.0, 1.0), False, "the normal of the plane has the z component 1, which "
     "a 2D mesh has no direction for: give 2 components, or 0 for z"),
    ("bottom", (0.0, math.nan), False, "the contact plane normal must be non-zero and finite"),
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
    with pytest.raises(ValueError, match="the friction coefficient must be a finite number, zero or positive"):
        model.add_contact("bottom", "top", friction=-0.1)
    model.clear()
    assert len(model._contacts) == 2
    assert model.clear_contacts() is model and model._contacts == []


@pytest.mark.parametrize("friction, taken", [
    (True, "True"), (np.True_, "True"), (np.array(True), "True"),  # was 1
    (np.array(0.3), 0.3), (np.float32(0.25), 0.25),
])
def test_a_friction_coefficient_of_true_is_refused_and_numpy_numbers_are_read(block_mesh, friction,
                                                                             taken):
    model = Elasticity(block_mesh, 1000.0, 0.25)
    if isinstance(taken, str):
        with pytest.raises(ValueError) as err:
            model.add_contact("bottom", "top", friction=friction)
        assert str(err.value) == ("the friction coefficient must be a finite number, zero or "
                                  f"positive, not {taken}")
        assert model._contacts == []
    else:
        model.add_contact("bottom", "top", friction=friction)
        assert model._contacts == [("bottom", "top", taken)]


# --- deformable bodies -------------------------------------------------------------------

def _moved(mesh, dx, dy):
    fsets = {s: next(iter(mesh.facets(s).items())) for s in mesh.facet_set_names}
    return Mesh.from_arrays(mesh.nodes[:, :2] + [dx, dy], mesh.cells, mesh.element, fsets)


@pytest.fixture(scope="module")
def blocks():
    """A 2 x 0.5 block on a 2 x 1 block, both in plane stress; the lower one is clamped."""
    return Mesh.combine({"low": Mesh.rectangle(2.0, 1.0, 8, 4),
                         "up": _moved(Mesh.rectangle(2.0, 0.5, 6, 3), 0.0, 1.0)})


MU, N = 0.3, 10.0


def _clamped(mesh):
    return Elasticity(mesh, 1000.0, 0.3, model="plane_stress").fix("low.bottom", x=0.0, y=0.0)


def test_friction_below_the_limit_sticks(blocks):
    press = _clamped(blocks).traction("up.top", (0.0, -N / 2))
    push = _clamped(blocks).traction("up.top", (0.05 * N / 2, -N / 2))
    model = _clamped(blocks).add_contact("up.bottom", "low.top", MU)
    r = model.solve_contact(stages=[(press, 1), (push, 1)], tol=1e-10)
    assert r.converged
    assert r.status == ["stick"] * len(r.nodes)
    assert np.abs(r.slip).max() < 1e-10 * 2.0
    assert r.total_normal_force() == pytest.approx(N, rel=1e-9)
    np.testing.assert_allclose(r.total_friction_force(), [-0.05 * N, 0.0, 0.0], atol=1e-9 * N)


def test_prescribed_sliding_slips_at_the_coulomb_limit(blocks):
    press = _clamped(blocks).traction("up.top", (0.0, -N / 2))
    drag = _clamped(blocks).traction("up.top", (0.0, -N / 2)).fix("up.top", x=0.05)
    model = _clamped(blocks).add_contact("up.bottom", "low.top", MU)
    r = model.solve_contact(stages=[(press, 1), (drag, 2)])
    assert r.converged
    assert r.status == ["slip"] * len(r.nodes)
    fx = r.total_friction_force()[0]
    assert fx == pytest.approx(-MU * r.total_normal_force(), rel=1e-6)
    assert r.total_normal_force() == pytest.approx(N, rel=1e-6)
    assert np.all(r.slip[:, 0] > 0.0)
    # The dragged edge carries the friction force as its reaction.
    top = blocks.node_set("up.top")
    assert r.reactions[top, 0].sum() == pytest.approx(MU * N, rel=1e-6)


@pytest.mark.parametrize("mu", [0.0, MU])
def test_bodies_under_no_load_are_converged_at_rest(blocks, mu):
    # with friction the run said not converged: no Newton step was needed
    r = _clamped(blocks).traction("up.top", (0.0, 0.0)).add_contact("up.bottom", "low.top", mu) \
        .solve_contact(steps=2)
    assert r.converged
    assert not np.any(r.u) and r.total_normal_force() == 0.0


@pytest.mark.parametrize("mu, stages, force", [
    (0.0, "press off", 0.0), (MU, "press off", 0.0),
    (0.0, "press off press", N), (MU, "press off press", N),
    (MU, "press push off", 0.0),
])
def test_a_load_taken_off_in_a_later_stage_is_converged(blocks, mu, stages, force):
    # the unloaded increment's forces were round-off, against which its residual never fell
    # below the tolerance: 40 augmentations and "not converged"
    loads = {"press": _clamped(blocks).traction("up.top", (0.0, -N / 2)),
             "push": _clamped(blocks).traction("up.top", (0.05 * N / 2, -N / 2)),
             "off": _clamped(blocks)}
    model = _clamped(blocks).add_contact("up.bottom", "low.top", mu)
    r = model.solve_contact(stages=[(loads[name], 1) for name in stages.split()])
    assert r.converged and r.augmentations < 30
    assert r.total_normal_force() == pytest.approx(force, abs=1e-9 * N)
    if mu and not force:
        # held by friction the upper block is back where it started
        assert np.abs(r.u).max() < 1e-12


@pytest.mark.parametrize("stages", [
    [("press", 1), ("off", 2), ("press", 1)],
    [("press", 3), ("off", 3), ("press", 1)],
    [("push", 1), ("off", 2), ("press", 2)],
    [("press", 1), ("off", 2), ("lowered", 1)],
])
def test_a_load_put_back_after_it_was_ramped_off_is_the_load_alone(blocks, stages):
    # the increment without load left its pairings slipping on round-off pressures, and from
    # there the press slid the upper block sideways by metres: "not converged"
    loads = {"press": _clamped(blocks).traction("up.top", (0.0, -N / 2)),
             "push": _clamped(blocks).traction("up.top", (0.05 * N / 2, -N / 2)),
             "lowered": _clamped(blocks).fix("up.top", y=-0.01),
             "off": _clamped(blocks)}
    last = stages[-1][0]
    alone = _clamped(blocks).add_contact("up.bottom", "low.top", MU).solve_contact(stages=[(loads[last], 1)])
    model = _clamped(blocks).add_contact("up.bottom", "low.top", MU)
    r = model.solve_contact(stages=[(loads[name], n) for name, n in stages])
    assert r.converged and alone.converged and r.augmentations < 30
    np.testing.assert_allclose(r.u, alone.u, rtol=0, atol=1e-9 * np.abs(alone.u).max())
    assert r.total_normal_force() == pytest.approx(alone.total_normal_force(), rel=1e-9)
    assert r.total_normal_force() > 0.99 * N


@pytest.mark.parametrize("mu", [0.0, MU])
def test_a_dragged_edge_held_in_place_once_the_press_is_off_is_converged(blocks, mu):
    # the held displacement counted as a load of its own: its forces, round-off of a rigid
    # motion, were the residual's scale ("not converged" after 1618 Newton steps unfrictioned)
    press = _clamped(blocks).traction("up.top", (0.0, -N / 2))
    drag = _clamped(blocks).traction("up.top", (0.0, -N / 2)).fix("up.top", x=0.05)
    held = _clamped(blocks).fix("up.top", x=0.05)
    model = _clamped(blocks).add_contact("up.bottom", "low.top", mu)
    r = model.solve_contact(stages=[(press, 1), (drag, 2), (held, 1)])
    assert r.converged and r.augmentations < 30
    assert r.total_normal_force() == pytest.approx(0.0, abs=1e-9 * N)
    up = np.unique(blocks.cells[[c for c, n in enumerate(blocks.cells) if blocks.nodes[n, 1].min() >= 1.0]])
    np.testing.assert_allclose(r.u[up, 0], 0.05, rtol=0, atol=1e-6 * 0.05)


@pytest.mark.parametrize("stages", ["press small", "press off small"])
def test_a_small_load_after_a_larger_one_is_solved_as_that_load_alone(blocks, stages):
    # judged against the forces carried before, a load of 1e-9 of them was solved 0.2% off
    small = 1e-9
    loads = {"press": _clamped(blocks).traction("up.top", (0.0, -N / 2)),
             "small": _clamped(blocks).traction("up.top", (0.0, -small * N / 2)),
             "off": _clamped(blocks)}
    alone = _clamped(blocks).add_contact("up.bottom", "low.top", MU).solve_contact(stages=[(loads["small"], 1)])
    model = _clamped(blocks).add_contact("up.bottom", "low.top", MU)
    r = model.solve_contact(stages=[(loads[name], 1) for name in stages.split()])
    assert r.converged and alone.converged
    np.testing.assert_allclose(r.u, alone.u, rtol=0, atol=1e-6 * np.abs(alone.u).max())
    assert r.total_normal_force() == pytest.approx(small * N, rel=1e-6)


def test_body_contact_results(blocks, tmp_path):
    model = _clamped(blocks).traction("up.top", (0.0, -N / 2)).fix("up.top", x=0.0)
    model.add_contact("up.bottom", "low.top")
    r = model.solve_contact()
    assert r.status == ["slip"] * len(r.nodes)  # closed and frictionless
    np.testing.assert_array_equal(r.friction_force, 0.0)
    assert r.total_friction_force().shape == (3,)
    assert r.contact_area() == pytest.approx(2.0, rel=1e-9)
    np.testing.assert_allclose(r.normal, np.tile([0.0, 1.0, 0.0], (len(r.nodes), 1)), atol=1e-12)
    assert set(r.pair) == {0}
    pd = r.point_data()
    assert set(pd) == {"displacement", "contact_pressure", "contact_shear"}
    path = tmp_path / "bodies.vtk"
    r.write_vtk(str(path))
    back = meshio.read(path)
    np.testing.assert_allclose(back.point_data["contact_pressure"].ravel(), pd["contact_pressure"])
    np.testing.assert_allclose(back.point_data["contact_shear"].ravel(), pd["contact_shear"])


CYLINDERS_LOAD = A_TARGET**2 * math.pi * (E / (2 * (1 - NU**2))) / (4 * (R / 2))


@pytest.fixture(scope="module")
def cylinders(disc):
    """Two equal cylinders pressed together, quarter models that meet at y = 0 and share
    the symmetry line x = 0; the upper one carries the load."""
    upper = _moved(disc, 0.0, R)  # lowest point at the origin
    x = disc.nodes[:, :2] * [1.0, -1.0] + [0.0, -R]  # mirror: highest point at the origin
    fsets = {s: (el, conn[:, ::-1]) for s in disc.facet_set_names
             for el, conn in disc.facets(s).items()}
    lower = Mesh.from_arrays(x, disc.cells, disc.element, fsets)
    mesh = Mesh.combine({"up": upper, "low": lower})
    model = Elasticity(mesh, E, NU, model="plane_strain")
    model.fix("up.sym", x=0.0).fix("low.sym", x=0.0).fix("low.top", y=0.0)
    model.traction("up.top", (0.0, -CYLINDERS_LOAD / (2 * R)))
    return model.add_contact("up.arc", "low.arc")


def test_two_cylinders_frictionless(cylinders):
    """a = sqrt(4 P' R* / (pi E*)), R* = R / 2, E* = E / (2 (1 - nu^2))."""
    mesh, load = cylinders.mesh, CYLINDERS_LOAD
    r = cylinders.solve_contact(search=0.02)
    assert r.converged
    f = r.normal_force
    # The contact forces on the upper body balance its load.
    assert np.sum(f * r.normal[:, 1]) == pytest.approx(load / 2, rel=1e-6)
    xs = mesh.nodes[r.nodes, 0]
    a = 2.0 * math.sqrt(np.sum(f * xs * xs) / np.sum(f))
    a_hertz = math.sqrt(4 * load * (R / 2) / (math.pi * E / (2 * (1 - NU**2))))
    assert a == pytest.approx(a_hertz, rel=0.05)


@pytest.fixture(scope="module")
def cylinders_settled(cylinders):
    return cylinders.solve_contact(search=0.02, tol=1e-12, max_augmentations=200)


@pytest.mark.parametrize("augmentations", [2, 3, 40])
def test_pressure_error_says_how_far_a_run_is_from_converging(cylinders, cylinders_settled,
                                                             augmentations):
    assert cylinders_settled.converged and cylinders_settled.pressure_error < 1e-8
    r = cylinders.solve_contact(search=0.02, max_augmentations=augmentations)
    p = cylinders_settled.pressure
    distance = np.abs(r.pressure - p).max() / p.max()
    # Stopped early: unconverged, and the estimate within a small factor of the distance.
    assert r.converged == (augmentations == 40)
    assert 0.5 * distance <= r.pressure_error <= 5 * distance
    if r.converged:
        # The defaults stop once the pressures are settled to 0.1 %.
        assert r.pressure_error <= 1e-3 and distance <= 1e-3


@pytest.mark.parametrize("call, message", [
    (lambda m, s: m.solve_contact(steps="x"), "no contact pairs: call add_contact first"),
])
def test_solve_contact_without_pairs(blocks, call, message):
    with pytest.raises(ValueError, match=message):
        call(_clamped(blocks), None)


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"steps": 0}, ValueError, "contact options: steps, penalty and tolerance must be positive"),
    ({"penalty": 0.0}, ValueError, "contact options: steps, penalty and tolerance must be positive"),
    ({"search": -1.0}, ValueError, "the contact search distance must be positive"),
    ({"search": 1e-6}, ValueError, "no part of a slave surface lies over its master surface"),
    ({"adjust_to_touch": -1.0}, ValueError, "adjust_to_touch must be zero or positive"),
    ({"stages": [(None, 1)]}, ValueError, r"each stage is \(Elasticity on the same mesh, increments\)"),
    ({"stages": [(1, 2, 3)]}, ValueError, "too many values to unpack"),
])
def test_solve_contact_errors(blocks, kwargs, exc, message):
    model = _clamped(blocks).traction("up.top", (0.0, -1.0))
    # A gap of 1e-3 between the blocks keeps the search of 1e-6 from pairing.
    if "search" in kwargs and kwargs["search"] > 0:
        gapped = Mesh.combine({"low": Mesh.rectangle(2.0, 1.0, 2, 1),
                               "up": _moved(Mesh.rectangle(2.0, 0.5, 2, 1), 0.0, 1.001)})
        model = _clamped(gapped).traction("up.top", (0.0, -1.0))
    model.add_contact("up.bottom", "low.top")
    with pytest.raises(exc, match=message):
        model.solve_contact(**kwargs)


def test_stage_on_an_equal_but_other_mesh_is_refused(blocks):
    other = Mesh.combine({"low": Mesh.rectangle(2.0, 1.0, 8, 4),
                          "up": _moved(Mesh.rectangle(2.0, 0.5, 6, 3), 0.0, 1.0)})
    model = _clamped(blocks).add_contact("up.bottom", "low.top")
    with pytest.raises(ValueError, match="each stage is"):
        model.solve_contact(stages=[(_clamped(other), 1)])


def test_no_augmentation_solves_nothing(blocks):
    model = _clamped(blocks).traction("up.top", (0.0, -1.0)).add_contact("up.bottom", "low.top")
    r = model.solve_contact(max_augmentations=0)
    assert not r.converged
    assert r.augmentations == 0 and r.iterations == 0
    np.testing.assert_array_equal(r.u, 0.0)


def test_stage_load_functions_run_and_their_errors_reach_the_caller(blocks):
    calls = []

    def pressure(x, y, z):
        calls.append(1)
        return (0.0, -N / 2)

    def broken(x, y, z):
        raise ZeroDivisionError("broken load")

    model = _clamped(blocks).add_contact("up.bottom", "low.top")
    r = model.solve_contact(stages=[(_clamped(blocks).traction("up.top", pressure), 1)])
    assert calls and r.total_normal_force() == pytest.approx(N, rel=1e-6)
    with pytest.raises(ZeroDivisionError, match="broken load") as info:
        model.solve_contact(stages=[(_clamped(blocks).traction("up.top", broken), 1)])
    assert info.value.__context__ is None


def test_punch_on_block_in_3d():
    block = Mesh.cuboid(2.0, 2.0, 0.5, 4, 4, 2, "hex8")
    p = Mesh.cuboid(1.0, 1.0, 0.5, 3, 3, 2, "hex8")
    fsets = {s: next(iter(p.facets(s).items())) for s in p.facet_set_names}
    punch = Mesh.from_arrays(p.nodes + [0.5, 0.5, 0.5], p.cells, "hex8", fsets)
    mesh = Mesh.combine({"block": block, "punch": punch})
    # z = 0 is the set "back" of a cuboid, z = lz its "front".
    model = Elasticity(mesh, 1000.0, 0.3).fix("block.back", x=0.0, y=0.0, z=0.0)
    model.fix("punch.front", x=0.0, y=0.0, z=-1e-3).add_contact("punch.back", "block.front", 0.2)
    r = model.solve_contact()
    assert r.converged
    assert set(r.status) <= {"stick", "slip"}
    np.testing.assert_allclose(r.normal, np.tile([0.0, 0.0, 1.0], (len(r.nodes), 1)), atol=1e-12)
    top = mesh.node_set("punch.front")
    assert -r.reactions[top, 2].sum() == pytest.approx(r.total_normal_force(), rel=1e-6)
    assert r.contact_area() == pytest.approx(1.0, rel=1e-9)


# --- a sphere on a block (3D Hertz) ------------------------------------------------------

def _quarter_body(path, add, fine, coarse, near, name_of):
    """Tet10 quarter body x, y >= 0 made by add(occ); its faces named by name_of(centre);
    cells of size fine within near of the origin, growing to coarse over four times that;
    the mid-side nodes lie on the curved faces."""
    import gmsh

    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("quarter")
        volume = add(gmsh.model.occ)
        gmsh.model.occ.synchronize()
        faces = {}
        for dim, tag in gmsh.model.getBoundary([(3, volume)], oriented=False):
            faces.setdefault(name_of(gmsh.model.occ.getCenterOfMass(dim, tag)), []).append(tag)
        for group, (name, tags) in enumerate(sorted(faces.items()), start=1):
            gmsh.model.addPhysicalGroup(2, tags, group)
            gmsh.model.setPhysicalName(2, group, name)
        gmsh.model.addPhysicalGroup(3, [volume], 99)
        field = gmsh.model.mesh.field
        ball = field.add("Ball")
        for key, value in (("Radius", near), ("VIn", fine), ("VOut", coarse),
                           ("Thickness", 4 * near)):
            field.setNumber(ball, key, value)
        field.setAsBackgroundMesh(ball)
        for option in ("MeshSizeExtendFromBoundary", "MeshSizeFromPoints",
                       "MeshSizeFromCurvature"):
            gmsh.option.setNumber("Mesh." + option, 0)
        gmsh.option.setNumber("Mesh.MeshSizeMax", coarse)
        gmsh.option.setNumber("Mesh.MshFileVersion", 2.2)
        gmsh.model.mesh.generate(3)
        gmsh.model.mesh.setOrder(2)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()
    return Mesh.read(path)


def _faces(top):
    def name_of(c):
        return ("sym_x" if abs(c[0]) < 1e-9 else "sym_y" if abs(c[1]) < 1e-9
                else "top" if abs(c[2] - top) < 1e-9 else "other")
    return name_of


def test_sphere_on_block_converges_to_hertz_with_the_defaults(tmp_path):
    """A steel sphere of radius 10 mm pressed onto a steel block 10 mm deep, quarter models,
    0.2 mm tet10 cells at the contact (8.7k nodes): a = 1 mm, p0 = 3 F / (2 pi a^2),
    E* = E / (2 (1 - nu^2)). A penalty that only scales with the surface's mean facet size
    left this run unconverged after its 40 augmentations."""
    radius, depth, a_target = 10.0, 10.0, 1.0
    E3, NU3 = 210e3, 0.3
    e_star = E3 / (2 * (1 - NU3**2))
    load = 4 * e_star * a_target**3 / (3 * radius)
    sphere = _quarter_body(
        tmp_path / "sphere.msh",
        lambda occ: occ.addSphere(0, 0, radius, radius, -1, -math.pi / 2, 0, math.pi / 2),
        0.2, 2.5, 1.6, _faces(radius))
    block = _quarter_body(tmp_path / "block.msh",
                          lambda occ: occ.addBox(0, 0, -depth, depth, depth, depth),
                          0.2, 3.75, 1.6, _faces(0.0))
    mesh = Mesh.combine({"sphere": sphere, "block": block})
    model = Elasticity(mesh, E3, NU3)
    for body in ("sphere", "block"):
        model.fix(f"{body}.sym_x", x=0.0).fix(f"{body}.sym_y", y=0.0)
    model.fix(np.flatnonzero(mesh.nodes[:, 2] < -depth + 1e-9), z=0.0)
    model.traction("sphere.top", (0.0, 0.0, -load / (math.pi * radius**2)))
    model.add_contact("sphere.other", "block.top")
    r = model.solve_contact()
    assert r.converged and r.augmentations < 40
    assert r.max_gap_error <= 1e-6 * 2.5
    force = 4 * r.total_normal_force()
    assert force == pytest.approx(load, rel=1e-4)
    a = (3 * force * radius / (4 * e_star)) ** (1 / 3)
    p0 = 3 * force / (2 * math.pi * a * a)
    assert r.pressure.max() == pytest.approx(p0, rel=0.02)
    # The closed nodes reach to the Hertz radius, within a cell.
    xy = np.hypot(*mesh.nodes[r.nodes, :2].T)
    reach = xy[np.array([s != "open" for s in r.status])].max()
    assert a - 0.2 < reach <= a



@pytest.fixture(scope="module")
def punch_mesh():
    block = Mesh.cuboid(2.0, 2.0, 0.5, 8, 8, 3, "hex8")
    p = Mesh.cuboid(1.0, 1.0, 0.5, 5, 5, 3, "hex8")
    fsets = {s: next(iter(p.facets(s).items())) for s in p.facet_set_names}
    punch = Mesh.from_arrays(p.nodes + [0.5, 0.5, 0.5], p.cells, "hex8", fsets)
    return Mesh.combine({"block": block, "punch": punch})


@pytest.mark.parametrize("mu, augmentations", [(0.0, 40), (0.0, 2), (0.3, 40), (0.3, 3)])
def test_a_punch_run_says_converged_only_within_every_tolerance(punch_mesh, mu, augmentations):
    """Pressed in 3 increments, then sheared in 3. Stopped after 2 augmentations an increment,
    the frictionless run's gaps were within tolerance while its pressures were 5 % from
    converged, and it said converged."""
    def problem(dx):
        m = Elasticity(punch_mesh, 1000.0, 0.3).fix("block.back", x=0.0, y=0.0, z=0.0)
        return m.fix("punch.front", x=dx, y=0.0, z=-1e-3)

    model = problem(0.0).add_contact("punch.back", "block.front", mu)
    r = model.solve_contact(stages=[(problem(0.0), 3), (problem(2e-4), 3)],
                            max_augmentations=augmentations)
    assert r.converged == (augmentations == 40)
    # The defaults: gaps within 1e-6 of the cell size (0.2), pressures settled to 0.1 %.
    assert r.max_gap_error <= 1e-6 * 0.2
    assert r.converged == (r.pressure_error <= 1e-3)
    if mu > 0.0:
        assert set(r.status) == {"stick", "slip"}


FRICTION_SCRIPT = """
import hashlib, json
import numpy as np
from qorvane.model import Elasticity, Mesh
block = Mesh.cuboid(2.0, 2.0, 0.5, 8, 8, 3, "hex8")
p = Mesh.cuboid(1.0, 1.0, 0.5, 5, 5, 3, "hex8")
fsets = {s: next(iter(p.facets(s).items())) for s in p.facet_set_names}
mesh = Mesh.combine({"block": block, "punch": Mesh.from_arrays(p.nodes + [0.5, 0.5, 0.5], p.cells, "hex8", fsets)})
def problem(dx):
    m = Elasticity(mesh, 1000.0, 0.3).fix("block.back", x=0.0, y=0.0, z=0.0)
    return m.fix("punch.front", x=dx, y=0.0, z=-1e-3)
r = problem(0.0).add_contact("punch.back", "block.front", 0.3).solve_contact(
    stages=[(problem(0.0), 3), (problem(2e-4), 3)])
data = b"".join(np.ascontiguousarray(a).tobytes() for a in (r.u, r.reactions, r.normal_force, r.friction_force))
print(json.dumps({"converged": r.converged, "solves": r.iterations, "status": sorted(set(r.status)),
                  "hash": hashlib.sha1(data).hexdigest()}))
"""


def test_a_sheared_punch_takes_few_solves_and_the_same_bits_for_any_worker_count():
    """Stick and slip by Newton steps on displacements and multipliers together: a few
    linear solves an increment (the augmentations around penalty steps took 15-50). An
    increment after the first of its stage starts from the slips the one before ended with
    (from all sticking, its 6 increments took 30 solves)."""
    serial = run_script(FRICTION_SCRIPT, 1)
    assert serial["converged"] and serial["status"] == ["slip", "stick"]
    assert serial["solves"] <= 6 * 4
    for threads in (3, 8):
        assert run_script(FRICTION_SCRIPT, threads) == serial


def test_sheared_sphere_sticks_within_the_cattaneo_mindlin_radius(tmp_path):
    """The sphere and block above as half models (y >= 0, 0.3 mm cells at the contact, 7.9k
    nodes), mu 0.2: the sphere's top is moved down, then sideways with it held down.
    Cattaneo-Mindlin: the stick zone has radius c = a (1 - Q / (mu P))^(1/3); the nodes
    that stick reach it (a and c both measured by the nodes, within 5 %)."""
    radius, depth, mu = 10.0, 10.0, 0.2

    def name_of(top):
        def name(c):
            return "sym_y" if abs(c[1]) < 1e-9 else "top" if abs(c[2] - top) < 1e-9 else "other"
        return name

    sphere = _quarter_body(
        tmp_path / "sphere.msh",
        lambda occ: occ.addSphere(0, 0, radius, radius, -1, -math.pi / 2, 0, math.pi),
        0.3, 2.5, 1.6, name_of(radius))
    block = _quarter_body(tmp_path / "block.msh",
                          lambda occ: occ.addBox(-depth, 0, -depth, 2 * depth, depth, depth),
                          0.3, 3.75, 1.6, name_of(0.0))
    mesh = Mesh.combine({"sphere": sphere, "block": block})

    def moved(dx):
        m = Elasticity(mesh, 210e3, 0.3).fix("sphere.top", x=dx, z=-0.1)
        for body in ("sphere", "block"):
            m.fix(f"{body}.sym_y", y=0.0)
        return m.fix(np.flatnonzero(mesh.nodes[:, 2] < -depth + 1e-9), x=0.0, y=0.0, z=0.0)

    model = moved(0.0).add_contact("sphere.other", "block.top", mu)
    r = model.solve_contact(stages=[(moved(0.0), 1), (moved(0.011), 1)])
    assert r.converged
    p, q = 2 * r.total_normal_force(), -2 * r.total_friction_force()[0]
    assert 0.4 < q / (mu * p) < 0.6
    xy = np.hypot(*mesh.nodes[r.nodes, :2].T)
    closed = r.normal_force > 0.0
    stick = closed & (np.array(r.status) == "stick")
    assert np.all(closed[np.array(r.status) == "slip"])
    ratio = xy[stick].max() / xy[closed].max()
    assert ratio == pytest.approx((1 - q / (mu * p)) ** (1 / 3), rel=0.05)


@pytest.mark.parametrize("method", ["direct", "iterative"])
def test_plane_contact_of_a_part_held_by_nothing_is_refused_before_the_first_solve(method):
    # a frictionless plane holds the part along its normal only, so it can always slide: the
    # direct solve failed on a pivot of the stiffness, the iterative one ran to its limit
    model = Elasticity(Mesh.rectangle(1.0, 0.2, 12, 3), 1e9, 0.3).solver(method=method)
    model.traction("top", (0.0, -1e3))
    with pytest.raises(ValueError, match="^no displacement constraints: the stiffness matrix "
                                         "is singular$"):
        model.contact("bottom", (0.0, -0.001, 0.0), (0.0, 1.0, 0.0))
    # held in x on its left end and resting on the plane, the plane takes the rest
    result = model.fix("left", x=0.0).contact("bottom", (0.0, 0.0, 0.0), (0.0, 1.0, 0.0))
    assert 0.0 <= result.max_penetration < 1e-6


@pytest.mark.parametrize("method", ["direct", "iterative"])
@pytest.mark.parametrize("mu", [0.0, MU])
@pytest.mark.parametrize("shift", [700, -700])
def test_body_contact_of_a_modulus_far_from_one_is_the_scaled_contact(blocks, method, mu, shift):
    # pressed and dragged by prescribed displacements on 1000 x 2^700 (or 2^-700) Pa: no
    # increment converged in 120 augmentations; displacements do not change with the modulus,
    # forces go with it
    def run(f):
        def clamped():
            return Elasticity(blocks, 1000.0 * f, 0.3, model="plane_stress").fix(
                "low.bottom", x=0.0, y=0.0)
        press = clamped().fix("up.top", y=-1e-3)
        drag = clamped().fix("up.top", y=-1e-3, x=0.02)
        model = clamped().add_contact("up.bottom", "low.top", mu).solver(method=method)
        return model.solve_contact(stages=[(press, 1), (drag, 2)])

    one, far = run(1.0), run(2.0 ** shift)
    assert one.converged and far.converged
    assert np.abs(far.u - one.u).max() <= 1e-12 * np.abs(one.u).max()
    assert far.total_normal_force() == pytest.approx(one.total_normal_force() * 2.0 ** shift,
                                                     rel=1e-12)
    np.testing.assert_allclose(np.ldexp(far.reactions, -shift), one.reactions, rtol=1e-12,
                               atol=1e-12 * np.abs(one.reactions).max())


@pytest.mark.parametrize("method", ["direct", "iterative"])
@pytest.mark.parametrize("shift", [1, 300, -300, -700])
def test_plane_contact_of_a_modulus_far_from_one_is_the_scaled_contact(method, shift):
    # pressed onto the plane by a prescribed displacement on 1000 x 2^-300 Pa, the iterative
    # solve judged its residual against the prescribed value and stopped early: 4e-5 off, and
    # at 2^-700 no augmentation converged (6 % off); displacements do not change with the
    # modulus, forces go with it, to the same bits
    def run(f):
        model = Elasticity(Mesh.rectangle(2.0, 1.0, 4, 2), 1000.0 * f, 0.25, model="plane_stress")
        model.solver(method=method).fix("top", x=0.0, y=-1e-3)
        return model.contact("bottom", (0.0, -0.5e-3), (0.0, 1.0))

    one, far = run(1.0), run(2.0 ** shift)
    assert far.augmentations == one.augmentations < 50
    assert np.array_equal(far.u, one.u)
    assert np.array_equal(np.ldexp(far.forces, -shift), one.forces)


@pytest.mark.parametrize("method", ["direct", "iterative"])
@pytest.mark.parametrize("shift", [700, -700])
def test_body_contact_of_plies_of_moduli_far_from_one_is_the_scaled_contact(blocks, method, shift):
    # orthotropic plies of 1.4e3 x 2^700 (or 2^-700) Pa pressed and dragged: not converged,
    # the displacements all wrong; the same bits as the ordinary plies' contact
    def run(f):
        ply = {"E1": 1400.0 * f, "E2": 100.0 * f, "nu12": 0.3, "G12": 50.0 * f}

        def clamped():
            model = Elasticity(blocks, 1000.0 * f, 0.3, model="plane_stress").orthotropic(ply, 30.0)
            return model.fix("low.bottom", x=0.0, y=0.0)
        press = clamped().fix("up.top", y=-1e-3)
        drag = clamped().fix("up.top", y=-1e-3, x=0.02)
        model = clamped().add_contact("up.bottom", "low.top", MU).solver(method=method)
        return model.solve_contact(stages=[(press, 1), (drag, 2)])

    one, far = run(1.0), run(2.0 ** shift)
    assert one.converged and far.converged
    assert np.array_equal(far.u, one.u)
    assert np.array_equal(np.ldexp(far.reactions, -shift), one.reactions)


@pytest.mark.parametrize("setting", ["tol", "penalty"])
def test_a_body_contact_tolerance_or_penalty_that_is_infinite_is_refused(blocks, setting):
    # an infinite tolerance took every gap as closed: the first augmentation read as converged
    model = _clamped(blocks).fix("up.top", y=-1e-3).add_contact("up.bottom", "low.top", MU)
    with pytest.raises(ValueError) as err:
        model.solve_contact(**{setting: math.inf})
    assert str(err.value) == "contact options: the penalty and tolerance must be finite, not inf"
    assert model.solve_contact().converged


@pytest.mark.parametrize("kw, message", [
    ({"penalty": True}, "the contact penalty must be a number, not bool True"),
    ({"tol": True}, "the contact tolerance must be a number, not bool True"),
    ({"penalty": np.array(True)}, "the contact penalty must be a number, not bool_ True"),
    ({"penalty": np.complex128(5)}, "the contact penalty must be a number, not complex128 (5+0j)"),
])
def test_a_penalty_or_tolerance_of_a_plane_contact_that_is_no_number_is_refused(block_mesh, kw,
                                                                                message):
    # the library took True as a penalty of 1 N/m (a contact force of 0.23 N for 2 N) or a
    # tolerance of 1 m (one pass), and a complex penalty as its real part
    with pytest.raises(TypeError) as e:
        _block(block_mesh, -1.0).contact("bottom", (0.0, 0.0), (0.0, 1.0), **kw)
    assert str(e.value) == message
    # a text of a number is read as solve_contact reads it (the library refused it unnamed)
    by_text = _block(block_mesh, -1.0).contact("bottom", (0.0, 0.0), (0.0, 1.0), penalty="10",
                                               tol="1e-3")
    by_number = _block(block_mesh, -1.0).contact("bottom", (0.0, 0.0), (0.0, 1.0), penalty=10.0,
                                                 tol=1e-3)
    assert (by_text.u == by_number.u).all()
