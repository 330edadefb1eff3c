"""Whole QorDyn runs against physics: free fall, momentum through an impact, a bar
under sudden gravity, a spinning disk, the closed surface of a Gmsh cube and
repeatable runs."""

import math

import numpy as np
import pytest

from qorvane.qordyn import Scene, boundary_facets
from tests.test_qordyn import box_tets, rect_tris

SOFT = {"E": 1e6, "nu": 0.3, "density": 1000.0}


def disk_tris(radius, rings):
    """A disk of concentric rings of nodes (6k on ring k), Delaunay-triangulated."""
    from scipy.spatial import Delaunay

    pts = [[0.0, 0.0]]
    for k in range(1, rings + 1):
        a = 2 * np.pi * np.arange(6 * k) / (6 * k)
        r = radius * k / rings
        pts += np.stack([r * np.cos(a), r * np.sin(a)], 1).tolist()
    X = np.array(pts)
    return X, Delaunay(X).simplices


def test_free_fall_follows_the_parabola_without_strain():
    s = Scene(3).gravity()
    X, C = box_tets(2, 2, 2, size=(0.1, 0.1, 0.1), origin=(0, 0, 1.0))
    s.add_mesh("box", X, C, SOFT)
    duration = 600 * s.time_step()
    r = s.run(duration, frames=20)
    z = r.centre("box")[:, 2]
    z0 = z[0]
    g = 9.81
    exact = z0 - g * r.t ** 2 / 2 - g * r.t * r.dt / 2     # symplectic Euler lags by g t dt / 2
    assert np.all(np.abs(z - exact) <= 1e-3 * g * r.t ** 2 + 1e-6)
    assert np.all(np.abs(z - (z0 - g * r.t ** 2 / 2)) <= 0.6 * g * r.t * r.dt + 1e-6)
    assert r.max_stress() < 1e-3 and max(r.strain) < 1e-12
    f = s._internal(r.X[-1].astype(float), s._prepared)[0]
    assert np.abs(f).max() < 1e-3 * s.mass.max() * g
    assert r.kinetic[-1] == pytest.approx(0.5 * s.mass.sum() * (g * duration) ** 2, rel=2e-3)


class _Watch(Scene):
    """Keeps, every step, the total momentum and the net force of body contact."""

    def __init__(self, dim):
        super().__init__(dim)
        self.momentum, self.net = [], []

    def _contact(self, x, v, pr, cand, f, dt):
        before = f.copy()
        out = super()._contact(x, v, pr, cand, f, dt)
        self.momentum.append((pr["mass"][:, None] * v).sum(axis=0))
        self.net.append(np.abs((f - before).sum(axis=0)).max() / max(out, 1e-300))
        return out


@pytest.mark.parametrize("dim", [2, 3])
def test_momentum_is_kept_through_an_impact(dim):
    s = _Watch(dim)
    s.friction = 0.0
    s.damping = 0.0
    if dim == 3:
        X, C = box_tets(2, 2, 2, size=(0.1, 0.1, 0.1))
        shift = [0.102, 0.03, 0.02]
    else:
        X, C = rect_tris(4, 4, size=(0.1, 0.1))
        shift = [0.102, 0.03]
    s.add_mesh("a", X, C, SOFT, velocity=[2.0] + [0.0] * (dim - 1))
    s.add_mesh("b", X + shift, C, SOFT)
    r = s.run(0.02, frames=10)
    P = np.array(s.momentum)
    p0 = s.mass[:len(X)].sum() * 2.0
    assert max(r.contact) > 0
    assert np.abs(P - P[0]).max() <= 1e-9 * p0
    assert max(s.net) < 1e-9
    # b was struck and moves on; a slowed down
    assert r.centre("b")[-1, 0] - r.centre("b")[0, 0] > 1e-3
    assert P[0][0] == pytest.approx(p0)


def test_bar_under_sudden_gravity_overshoots_twice_the_static_stretch():
    E, rho, L, n = 1e6, 1000.0, 1.0, 40
    s = Scene(2).gravity()
    X, C = rect_tris(1, n, size=(0.025, L))
    top = np.flatnonzero(np.isclose(X[:, 1], L))
    s.add_mesh("bar", X, C, {"E": E, "nu": 0.0, "density": rho}, fixed=top)
    c = math.sqrt(E / rho)
    period = 4 * L / c
    r = s.run(1.25 * period, frames=500)
    tip = np.flatnonzero(np.isclose(X[:, 1], 0.0))
    u = -(r.X[:, tip, 1] - r.X[0, tip, 1]).mean(axis=1)
    static = rho * 9.81 * L ** 2 / (2 * E)
    k = int(np.argmax(u))
    assert u[k] == pytest.approx(2 * static, rel=0.05)
    # the tip is lowest half a period in, back up after a whole one
    assert 2 * r.t[k] == pytest.approx(period, rel=0.05)
    later = r.t > 0.75 * period
    j = np.flatnonzero(later)[np.argmin(u[later])]
    assert r.t[j] == pytest.approx(period, rel=0.05) and u[j] < 0.1 * static


def test_spinning_disk_keeps_its_energy():
    X, C = disk_tris(0.1, 4)
    s = Scene(2)
    w = 10.0
    s.add_mesh("disk", X, C, SOFT, spin=w)
    r = s.run(2 * math.pi / w, frames=40)
    ke = r.kinetic
    assert np.abs(ke / ke[0] - 1).max() < 0.01
    assert max(r.strain) < 0.01 * ke[0]
    # the disk has turned once: back to where it started
    assert np.abs(r.X[-1] - r.X[0]).max() < 0.05 * 0.1


def test_gmsh_cube_surface_is_closed_and_outward():
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("cube")
        gmsh.model.occ.addBox(0, 0, 0, 1, 1, 1)
        gmsh.model.occ.synchronize()
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.3)
        gmsh.model.mesh.generate(3)
        tags, coords, _ = gmsh.model.mesh.getNodes()
        types, _, conn = gmsh.model.mesh.getElements(3)
    finally:
        gmsh.finalize()
    X = np.asarray(coords).reshape(-1, 3)
    index = {int(t): i for i, t in enumerate(tags)}
    tets = np.array([index[int(t)] for t in conn[list(types).index(4)]]).reshape(-1, 4)
    tets[::2, [0, 1]] = tets[::2, [1, 0]]          # half of them given inside out
    fac = boundary_facets(tets, X)
    a, b, c = X[fac[:, 0]], X[fac[:, 1]], X[fac[:, 2]]
    n = np.cross(b - a, c - a)
    assert np.linalg.norm(n, axis=1).sum() / 2 == pytest.approx(6.0)
    assert np.einsum("ij,ij->i", a, n).sum() / 6 == pytest.approx(1.0)
    centre = (a + b + c) / 3 - 0.5
    assert np.all(np.einsum("ij,ij->i", n, centre) > 0)


def test_repeated_runs_give_identical_frames():
    def scene():
        s = Scene(3).gravity().ground(0.0, friction=0.4)
        X, C = box_tets(2, 2, 1, size=(0.1, 0.1, 0.05))
        s.add_mesh("low", X, C, SOFT, velocity=(0.5, 0, 0))
        s.add_mesh("high", X + [0.03, 0.02, 0.052], C, SOFT, spin=(0, 0, 3.0))
        s.rest_on_ground("low")
        return s

    s = scene()
    one = s.run(0.04, frames=8)
    two = s.run(0.04, frames=8)
    other = scene().run(0.04, frames=8)
    assert max(one.ground) > 0 and max(one.contact) > 0
    for r in (two, other):
        assert np.array_equal(one.X, r.X) and np.array_equal(one.vm, r.vm)
        assert one.kinetic.tolist() == r.kinetic.tolist() and one.contact == r.contact


def test_a_ball_bounces_off_a_held_wall():
    s = Scene(2)
    s.friction = 0.0
    X, C = rect_tris(4, 4, size=(0.1, 0.1))
    s.add_mesh("wall", X + [0.102, 0.0], C, SOFT, velocity=(5.0, 0.0), fixed="all")
    s.add_mesh("ball", X + [0.0, 0.02], C, SOFT, velocity=(2.0, 0.0))
    r = s.run(0.05, frames=10)
    wall = r.centre("wall")
    assert np.all(wall == wall[0]) and max(r.contact) > 0
    ball = r.centre("ball")[:, 0]
    assert ball[-1] < ball[np.argmax(ball)] - 1e-3          # came back
    held = Scene(2)
    held.add_mesh("wall", X, C, SOFT, velocity=(5.0, 0.0), fixed="all")
    assert not held.run(0.01, frames=4).kinetic.any()


def test_largest_stress_is_found_between_the_frames():
    E, rho, L = 1e6, 1000.0, 1.0
    X, C = rect_tris(1, 20, size=(0.05, L))
    top = np.flatnonzero(np.isclose(X[:, 1], L))

    def run(frames):
        s = Scene(2).gravity()
        s.add_mesh("bar", X, C, {"E": E, "nu": 0.0, "density": rho}, fixed=top)
        return s.run(1.25 * 4 * L / math.sqrt(E / rho), frames=frames)

    fine, coarse = run(400), run(3)
    truth = float(fine.vm.max())
    assert coarse.vm.max() < 0.9 * truth  # the three frames miss the peak
    assert coarse.max_stress() == pytest.approx(truth, rel=0.02)
    assert coarse.max_stress("bar") == coarse.max_stress()
    when, stress = coarse.peak("bar")
    assert stress == pytest.approx(coarse.max_stress(), rel=1e-6)
    assert when == pytest.approx(fine.t[np.argmax(fine.vm.max(axis=1))], rel=0.05)
    assert np.all(coarse.vm_peak >= coarse.vm.max(axis=0))


@pytest.mark.parametrize("against", ["floor", "held block"])
@pytest.mark.parametrize("damping", [0.0, 0.02])
def test_bar_striking_flat_reads_the_force_of_wave_theory(against, damping):
    """A bar (nu = 0) striking a rigid face end-on pushes on it with rho c v A while the
    wave runs up and back; the penalty springs' ringing at their own period (5 to 25 %
    over that, step by step) is no part of the force read."""
    E, rho, v, L, H = 1e6, 1000.0, 1.0, 0.2, 0.02
    c = math.sqrt(E / rho)
    mat = {"E": E, "nu": 0.0, "density": rho}
    s = Scene(2)
    s.damping, s.friction = damping, 0.0
    X, C = rect_tris(2, 20, size=(H, L))
    if against == "floor":
        s.ground(0.0, friction=0.0)
    else:  # wider than the bar: its top corners lie beside the bar's end
        Xw, Cw = rect_tris(4, 2, size=(2 * H, 0.02))
        s.add_mesh("block", Xw + [-H / 2, -0.02], Cw, mat, fixed="all")
    s.add_mesh("bar", X + [0.0, 1e-4], C, mat, velocity=(0.0, -v))
    r = s.run(1.5 * 2 * L / c, frames=10)
    force = max(r.ground) if against == "floor" else max(r.contact)
    assert force == pytest.approx(rho * c * v * H, rel=0.04)
    assert r.centre("bar")[-1, 1] > r.centre("bar")[0, 1]        # it has bounced


@pytest.mark.parametrize("ratio", [1.0, 10.0, 30.0])
def test_a_heavy_bar_striking_a_light_one_keeps_its_energy_and_force(ratio):
    """A bar striking a free bar end-on, ``ratio`` times denser: while the waves run the
    force is v Z1 Z2 / (Z1 + Z2) (Z = sqrt(E rho) H). Springs sized on the striking
    node's mass alone made the light facet nodes ring faster than the step follows:
    twice that force and energy from nowhere at a ratio of 10."""
    E, v, L, H = 1e6, 1.0, 0.2, 0.02
    light = {"E": E, "nu": 0.0, "density": 1000.0}
    s = Scene(2)
    s.damping, s.friction = 0.0, 0.0
    X, C = rect_tris(2, 20, size=(H, L))
    s.add_mesh("struck", X + [0.0, -L], C, light)
    s.add_mesh("bar", X + [0.0, 1e-4], C, dict(light, density=1000.0 * ratio),
               velocity=(0.0, -v))
    r = s.run(0.9 * 2 * L / math.sqrt(E / 1000.0), frames=10)
    z1, z2 = math.sqrt(E * 1000.0 * ratio) * H, math.sqrt(E * 1000.0) * H
    assert max(r.contact) == pytest.approx(v * z1 * z2 / (z1 + z2), rel=0.15)
    energy = np.asarray(r.kinetic) + np.asarray(r.strain)
    assert energy.max() <= energy[0] * (1 + 1e-3)
