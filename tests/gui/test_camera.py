import doctest
import math

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

from qorvane.gui import camera
from qorvane.gui.camera import Camera


def close(a, b, tol=1e-6):
    np.testing.assert_allclose(np.asarray(a, float), np.asarray(b, float), atol=tol, rtol=0)


def test_docstring_examples_run():
    assert doctest.testmod(camera).failed == 0


def test_default_camera():
    c = Camera()
    close(c.w, (0.453154, -0.784886, 0.422618))
    close(c.up, (-0.211309, 0.365998, 0.906308))
    close(c.right, (0.866025, 0.5, 0))
    close(c.angles(), (25, -60, 0), 1e-9)
    close(c.screen((1, 0, 0)), (0.866025, -0.211309))
    close(c.screen([0, 1, 0]), (0.5, 0.365998))
    close(c.screen(np.array((0, 0, 1))), (0, 0.906308))
    with pytest.raises(TypeError):
        c.screen(np.eye(3)[:2])


@pytest.mark.parametrize("view, w, up, right, angles", [
    ((0, 0), (1, 0, 0), (0, 0, 1), (0, 1, 0), (0, 0, 0)),
    ((120, 30), (-0.433013, -0.25, 0.866025), (-0.75, -0.433013, -0.5), None, (60, -150, 180)),
    ((90, 0), None, (-1, 0, 0), (0, 1, 0), (89.99992, 45, 45)),
    ((90, 77), None, (-1, 0, 0), (0, 1, 0), (89.99992, 45, 45)),
    ((90, -123), None, (-1, 0, 0), (0, 1, 0), (89.99992, 45, 45)),
    ((-90, 0), None, (1, 0, 0), None, (-89.99992, 45, -45)),
    ((30, 45, 20), None, None, None, (30, 45, 20)),
    ((-30, 170, -45), None, None, None, (-30, 170, -45)),
    ((45, 0, 180), None, None, None, (45, 0, 180)),
    ((45, 0, -180), None, None, None, (45, 0, -180)),
])
def test_set_view_and_angles(view, w, up, right, angles):
    c = Camera()
    c.set_view(*view)
    for got, want in ((c.w, w), (c.up, up), (c.right, right)):
        if want is not None:
            close(got, want)
    close(c.angles(), angles, 1e-5)


def test_roll_180_either_way_is_one_picture():
    a, b = Camera(45, 0, 180), Camera(45, 0, -180)
    close(a.w, b.w, 1e-12)
    close(a.up, b.up, 1e-12)


@pytest.mark.parametrize("fn, args, want", [
    (camera._unit, ((0, 0, 0),), (0, 0, 0)),
    (camera._unit, ((0, 3, 4),), (0, 0.6, 0.8)),
    (camera.rotate, ((1, 0, 0), (0, 0, 2), math.pi / 2), (0, 1, 0)),
    (camera.rotate, ((1, 0, 0), (0, 0, 0), math.pi / 3), (0.5, 0, 0)),
])
def test_vector_functions(fn, args, want):
    close(fn(*args), want, 1e-12)


@pytest.mark.parametrize("w, elev, right0, up0", [
    ((0, 0, 1), 90, (0, 1, 0), (-1, 0, 0)),
    ((0, 0, -1), -90, (0, 1, 0), (1, 0, 0)),
    ((1, 0, 0), 0, (0, 1, 0), (0, 0, 1)),
    ((1, 0, 0), 180, (0, -1, 0), (0, 0, -1)),
])
def test_unrolled(w, elev, right0, up0):
    r, u = camera._unrolled(w, elev)
    close(r, right0, 1e-12)
    close(u, up0, 1e-12)


# Turns from the default camera, read back as (elevation, azimuth, roll).
@pytest.mark.parametrize("turns, want", [
    ([("orbit", (10, 0))], (25, -64, 0)),
    ([("orbit", (225, 0))], (25, -150, 0)),
    ([("orbit", (0, 10))], (21, -60, 0)),
    ([("orbit", (0, 200))], (-55, -60, 0)),
    ([("orbit", (0, -200))], (75, 120, -180)),
    ([("orbit", (0, -200)), ("orbit", (10, 0))], (75, 124, -180)),
    ([("orbit", (3, 4))], (23.4, -61.2, 0)),
    ([("orbit", (10, 0, False))], (24.9349, -64.4120, -1.8631)),
    ([("orbit", (0, 0))], (25, -60, 0)),
    ([("trackball", (0, 0, 3, 4, 100))], (23.3943, -61.3073, -0.5359)),
    ([("trackball", (75, 0, 75, 10, 100))], (21, -60, 0)),
    ([("trackball", (90, 0, 90, 10, 100))], (22.5743, -60, 2.4954)),
    ([("trackball", (110, 0, 110, 10, 100))], (25, -60, 5.1944)),
    ([("trackball", (120, 0, 120 * math.cos(0.1), 120 * math.sin(0.1), 100))], (25, -60, 5.7296)),
    ([("trackball", (-120, 0, -120 * math.cos(0.1), -120 * math.sin(0.1), 100))], (25, -60, 5.7296)),
    ([("trackball", (5, 0, 5, 1, 0))], (25, -60, 11.3099)),
    ([("trackball", (0, 0, 0, 0, 100))], (25, -60, 0)),
    ([("roll", (30,))], (25, -60, 30)),
    ([("roll", (-30,)), ("roll", (30,))], (25, -60, 0)),
])
def test_turning_table(turns, want):
    c = Camera()
    for name, args in turns:
        getattr(c, name)(*args)
    assert [round(x, 4) + 0.0 for x in c.angles()] == pytest.approx(want, abs=1e-4)


def test_free_orbit_keeps_up_and_trackball_matches_it():
    a, b = Camera(), Camera()
    up = a.up.copy()
    a.orbit(10, 0, turntable=False)
    close(a.up, up, 1e-12)
    b.trackball(0, 0, 10, 0, 100)
    close(a.w, b.w, 1e-12)
    close(a.up, b.up, 1e-12)


def _turned(v, axis, degrees):
    return Rotation.from_rotvec(np.radians(degrees) * camera._unit(axis)).apply(v)


@pytest.mark.parametrize("dx", [1, 17.5, -40, 300])
def test_orbit_across_turns_about_vertical(dx):
    c = Camera(10, 33, 12)
    w, up = c.w.copy(), c.up.copy()
    c.orbit(dx, 0)
    close(c.w, _turned(w, (0, 0, 1), -0.4 * dx), 1e-12)
    close(c.up, _turned(up, (0, 0, 1), -0.4 * dx), 1e-12)


@pytest.mark.parametrize("deg", [30, -75, 190])
def test_roll_turns_up_about_w(deg):
    c = Camera(-20, 140)
    w, up = c.w.copy(), c.up.copy()
    c.roll(deg)
    close(c.w, w, 0)
    close(c.up, _turned(up, w, -deg), 1e-12)


def test_many_random_turns_keep_the_frame():
    rng = np.random.default_rng(7)
    c = Camera()
    for i in range(10000):
        k = i % 4
        if k == 0:
            c.orbit(*rng.uniform(-80, 80, 2), turntable=bool(rng.integers(2)))
        elif k == 1:
            c.trackball(*rng.uniform(-150, 150, 4), rng.uniform(0, 120))
        elif k == 2:
            c.roll(rng.uniform(-180, 180))
        else:
            c.orbit(rng.uniform(-5, 5), 0)
        assert abs(np.linalg.norm(c.w) - 1) < 1e-12
        assert abs(np.linalg.norm(c.up) - 1) < 1e-12
        assert abs(np.dot(c.w, c.up)) < 1e-12
        assert np.allclose(np.cross(c.right, c.up), c.w, atol=1e-12)
