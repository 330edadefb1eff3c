"""qorvane._core.Flow: set-up, runs, results and their messages."""

import _thread
import errno
import inspect
import math
import os
import re
import threading
import warnings

import meshio
import numpy as np
import pytest

from qorvane._core import Flow, Mesh

from ._support import assert_other_threads_run

SETUP_CLOSED = "boundary conditions and the turbulence model must be set before the first solve or advance"
NO_SOLUTION = "no solution yet: call solve() or advance() first"


def channel(nx=24, ny=8, mu=0.01):
    f = Flow(Mesh.rectangle(3.0, 1.0, nx, ny), 1.0, mu)
    f.inlet("left", lambda x, y, z: (6 * y * (1 - y), 0, 0))
    f.outlet("right")
    return f


def cavity(n=8, re=100.0):
    f = Flow(Mesh.rectangle(1.0, 1.0, n, n), 1.0, 1.0 / re)
    f.wall("top", velocity=[1])
    return f


def velocity(f):
    return np.frombuffer(f.field("velocity")).reshape(-1, 3)


def test_documentation_and_signatures():
    assert str(inspect.signature(Flow)) == (
        "(mesh, density, viscosity, conductivity=0.0, specific_heat=1.0, expansion=0.0, "
        "reference_temperature=0.0, periodic=Ellipsis)")
    assert Flow.__doc__.startswith("Incompressible flow with optional heat transfer")
    assert Flow.advance.__text_signature__ == (
        '($self, dt, steps, scheme="bdf2", max_outer=20, report_every=0, callback=None, monitor_forces=...)')
    assert Flow.patches.__doc__ == "Boundary patch names (periodic pairs become internal and are not listed)."


def test_new_object_repr_settings_and_state():
    f = Flow(Mesh.rectangle(2, 1, 20, 20), 1.2, 1.8e-5)
    assert repr(f) == 'Flow(400 cells, rho=1.2, mu=0.000018, patches=["bottom", "left", "right", "top"], not started)'
    assert f.get_settings() == {
        "scheme": "linear_upwind", "algorithm": "simplec", "alpha_u": 0.9, "alpha_p": 1.0, "alpha_t": 0.9,
        "tol": 1e-06, "max_iter": 5000, "energy": False, "gravity": [0.0, 0.0, 0.0],
        "body_force": [0.0, 0.0, 0.0], "reference_velocity": 0.0, "non_orthogonal_correctors": None}
    assert (f.n_cells, f.max_non_orthogonality, f.time, f.converged, f.history()) == (400, 0.0, 0.0, False, [])


@pytest.mark.parametrize("call, message", [
    (lambda f: f.wall("nope"), 'no patch named \'nope\' (patches: ["bottom", "left", "right", "top"])'),
    (lambda f: f.wall("top", temperature=1, heat_flux=2), "give either temperature or heat_flux, not both"),
    (lambda f: f.turbulence("k_omega"), "unknown turbulence model 'k_omega' (laminar, sst)"),
    (lambda f: f.solid([0], 0, 1, 1), "solid conductivity, density and specific heat must be positive"),
    (lambda f: f.solid([3, 16], 1, 1, 1), "cell 16 does not exist (16 cells)"),
    (lambda f: f.set_settings(scheme="quick"), "unknown scheme 'quick' (upwind, central, linear_upwind)"),
    (lambda f: f.set_settings(algorithm="piso"), "unknown algorithm 'piso' (simple, simplec)"),
    (lambda f: f.set_settings(alpha_t=float("nan")), "alpha_t must be in (0, 1]"),
    (lambda f: f.set_settings(alpha_u=0.0), "alpha_u must be in (0, 1]"),
    (lambda f: f.advance(0.0, 1), "dt must be positive"),
    (lambda f: f.advance(0.1, 1, scheme="BDF2"), "unknown time scheme 'BDF2' (bdf2, euler)"),
    (lambda f: f.force("top"), NO_SOLUTION),
    (lambda f: f.probe((0.5, 0.5)), NO_SOLUTION),
    (lambda f: f.mass_flow(), NO_SOLUTION),
    (lambda f: f.solid_heat_flow(), NO_SOLUTION),
    (lambda f: f.write_vtk("/tmp/never.vtk"), NO_SOLUTION),
    # Values that used to be kept and gave a converged answer to another problem, NaN fields
    # or a "diverged" message.
    (lambda f: f.inlet("left", [1, 0], turbulence_intensity=-0.05),
     "the turbulence intensity on patch 'left' must be a positive fraction such as 0.05, not -0.05"),
    (lambda f: f.inlet("left", [1, 0], viscosity_ratio=float("nan")),
     "the eddy viscosity ratio on patch 'left' must be positive, not NaN"),
    (lambda f: f.set_settings(gravity=[0, float("nan")]), "the gravity vector must be finite, not NaN or infinite"),
    (lambda f: f.set_settings(body_force=[float("inf")]), "the body force must be finite, not NaN or infinite"),
    (lambda f: f.set_settings(tol=-1.0), "tol must be zero or a positive residual such as 1e-6, not -1"),
    (lambda f: f.initial(velocity=[float("nan"), 0]), "the initial velocity must be finite, not NaN or infinite"),
    (lambda f: f.initial(temperature=float("inf")), "the initial temperature must be finite, not NaN or infinite"),
])
def test_refused_calls_leave_the_set_up(call, message):
    f = Flow(Mesh.rectangle(1, 1, 4, 4), 1.0, 0.01)
    with pytest.raises(ValueError) as err:
        call(f)
    assert str(err.value) == message
    assert repr(f).endswith("not started)")


@pytest.mark.parametrize("args", [(0, 1), (1, 0), (-1, 1)])
def test_properties_must_be_positive(args):
    with pytest.raises(ValueError, match="^density and viscosity must be positive$"):
        Flow(Mesh.rectangle(1, 1, 2, 2), *args)


@pytest.mark.parametrize("kwargs, message", [
    ({"conductivity": -1.0}, "conductivity must be zero or positive, not -1"),
    ({"specific_heat": 0.0}, "specific_heat must be positive, not 0"),
    ({"expansion": float("nan")}, "the thermal expansion coefficient must be finite, not NaN or infinite"),
    ({"reference_temperature": float("inf")}, "the reference temperature must be finite, not NaN or infinite"),
])
def test_thermal_properties_without_a_meaning_are_refused(kwargs, message):
    with pytest.raises(ValueError) as err:
        Flow(Mesh.rectangle(1, 1, 2, 2), 1.0, 0.01, **kwargs)
    assert str(err.value) == message


def test_a_velocity_field_that_is_not_finite_is_refused():
    f = channel(4, 2)
    v = np.zeros((f.n_cells, 3))
    v[3, 1] = np.nan
    with pytest.raises(ValueError) as err:
        f.set_field("velocity", v.tobytes())
    assert str(err.value) == "the velocity must be finite, not NaN or infinite (cell 3 has NaN)"


def _inf_at_cell_2(values):
    def f(x, y, z):
        f.calls += 1
        return values(f.calls == 3)
    f.calls = 0
    return f


@pytest.mark.parametrize("solved", [False, True])
@pytest.mark.parametrize("set_up, message", [
    (lambda f: f.set_field("temperature", np.where(np.arange(f.n_cells) == 2, np.inf, 1.0).tobytes()),
     "the temperature must be finite, not NaN or infinite (cell 2 has inf)"),
    (lambda f: f.initial(temperature=_inf_at_cell_2(lambda bad: np.inf if bad else 1.0)),
     "the initial temperature must be finite, not NaN or infinite (cell 2 has inf)"),
    (lambda f: f.initial(velocity=_inf_at_cell_2(lambda bad: (np.nan if bad else 0.5, 0.0))),
     "the initial velocity must be finite, not NaN or infinite (cell 2 has NaN)"),
])
def test_a_temperature_or_initial_field_that_is_not_finite_is_refused(set_up, message, solved):
    # A NaN temperature was taken and solved into a NaN energy field; the fields stay as
    # they were.
    f = channel(4, 2)
    f.set_settings(energy=True)
    if solved:
        f.solve(0)
    before = [f.field(k) for k in ("velocity", "temperature")] if solved else None
    with pytest.raises(ValueError) as err:
        set_up(f)
        f.solve(0)
    assert str(err.value) == message
    if solved:
        assert [f.field(k) for k in ("velocity", "temperature")] == before


def test_settings_rules():
    f = Flow(Mesh.rectangle(1, 1, 2, 2), 1, 1)
    # SIMPLE chosen without relaxation factors takes its own: 0.8 for velocity, 0.3 for pressure
    f.set_settings(algorithm="simple")
    assert (f.get_settings()["alpha_u"], f.get_settings()["alpha_p"]) == (0.8, 0.3)
    f.set_settings(algorithm="simple", alpha_u=0.6, alpha_p=0.5)
    f.set_settings(algorithm="simplec")
    assert (f.get_settings()["alpha_u"], f.get_settings()["alpha_p"]) == (0.6, 0.5)
    with pytest.raises(ValueError, match="alpha_u must be in"):
        f.set_settings(scheme="central", alpha_u=1.5)
    # a refused call stores none of its settings, the scheme before the bad factor included
    assert f.get_settings()["scheme"] == "linear_upwind" and f.get_settings()["alpha_u"] == 0.6
    f.set_settings(alpha_u=1.0, gravity=[0, -9.81], non_orthogonal_correctors=2)
    assert f.get_settings()["gravity"] == [0.0, -9.81, 0.0]
    assert f.get_settings()["non_orthogonal_correctors"] == 2


def test_set_up_closes_at_the_first_field_read():
    f = cavity(4)
    assert len(f.field("velocity")) == 24 * 16 and len(f.field("volumes")) == 8 * 16
    assert f.field("centers") == f.field("centres")
    with pytest.raises(ValueError, match="^unknown field 'Velocity'"):
        f.field("Velocity")
    with pytest.raises(ValueError, match="^no turbulence model active"):
        f.field("k")
    for call in (lambda: f.wall("top"), lambda: f.turbulence("sst"), lambda: f.solid([0], 1, 1, 1)):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == SETUP_CLOSED
    assert repr(f).endswith(", started)")


def test_set_field_checks_and_recomputes_fluxes():
    f = channel(6, 2)
    n = f.n_cells
    with pytest.raises(ValueError, match="^float64 buffer length is not a multiple of 8$"):
        f.set_field("velocity", b"1234567")
    with pytest.raises(ValueError) as err:
        f.set_field("temperature", bytes(24 * n))
    assert str(err.value) == (f"set_field: 'temperature' with {3 * n} values not accepted "
                              "(velocity: 3 per cell; temperature, heat_source: 1 per cell)")
    with pytest.raises(TypeError):
        f.set_field("velocity", [0.0] * 3 * n)
    before = f.mass_flow()["right"]
    f.set_field("velocity", np.tile([2.0, 0, 0], n).tobytes())
    assert f.mass_flow()["right"] != before


def test_poiseuille_profile_and_pressure_drop_within_one_percent():
    f = channel(30, 16)
    r = f.solve(report_every=0)
    assert r["converged"] and r["iteration"] == len(f.history())
    c = np.frombuffer(f.field("centres")).reshape(-1, 3)
    u = velocity(f)
    far = np.abs(c[:, 0] - c[:, 0].max()) < 0.06
    exact = 6 * c[far, 1] * (1 - c[far, 1])
    assert np.max(np.abs(u[far, 0] - exact)) < 0.01 * exact.max()
    # dp/dx = -12 mu U / h^2 with mean speed 1
    p1, p2 = f.probe((1.0, 0.5))["p"], f.probe((2.0, 0.5))["p"]
    assert (p1 - p2) == pytest.approx(12 * 0.01, rel=0.01)
    flows = f.mass_flow()
    assert flows["right"] == pytest.approx(-flows["left"], rel=1e-6)
    assert flows["right"] == pytest.approx(1.0, rel=0.01)
    assert set(f.probe((1, 0.5))) == {"u", "v", "p"}


@pytest.mark.parametrize("point, shown", [
    ((float("nan"), 0.5), "(NaN, 0.5, 0)"),
    ((0.5, float("inf"), 0.0), "(0.5, inf, 0)"),
    ((-1e400, 0.5), "(-inf, 0.5, 0)"),
])
def test_a_probe_point_that_is_not_finite_is_refused_naming_it(point, shown):
    # it was an internal check's RuntimeError
    f = channel(6, 2)
    f.solve(report_every=0)
    with pytest.raises(ValueError) as e:
        f.probe(point)
    assert str(e.value) == "a probe point needs finite coordinates, not " + shown
    assert set(f.probe((1.0, 0.5))) == {"u", "v", "p"}


@pytest.mark.parametrize("make, moved", [
    (lambda: channel(30, 16), lambda a: a < 0.9),  # a channel converges faster relaxed more
    (lambda: cavity(64), lambda a: a > 0.95),  # a driven cavity faster relaxed less
])
def test_default_velocity_relaxation_adapts_and_an_explicit_one_stays(make, moved):
    adaptive = make()
    r = adaptive.solve(report_every=0)
    fixed = make()
    fixed.set_settings(alpha_u=fixed.get_settings()["alpha_u"])
    q = fixed.solve(report_every=0)
    assert r["converged"] and q["converged"]
    assert r["alpha_u_adaptive"] and moved(r["alpha_u"])
    assert (q["alpha_u_adaptive"], q["alpha_u"]) == (False, 0.9)
    assert r["iteration"] < 0.85 * q["iteration"]
    # the same flow to 1% of the driving speed (both stop at the tolerance)
    assert np.max(np.abs(velocity(adaptive) - velocity(fixed))) < 1e-2
    simple = make()
    simple.set_settings(algorithm="simple")
    assert (simple.solve(report_every=0)["alpha_u"], simple.get_settings()["alpha_u"]) == (0.8, 0.8)


def lid_cavity(mesh, re=100.0):
    f = Flow(mesh, 1.0, 1.0 / re)
    f.wall("top", velocity=[1])
    return f


def converged_velocity(make, runs, tol=1e-10):
    """The velocity after the steady solves of ``runs`` (the settings of each), each converged."""
    f = make()
    for settings in runs:
        f.set_settings(**{"tol": tol, "max_iter": 20000, **settings})
        assert f.solve(report_every=0)["converged"]
    return velocity(f)


def sst_channel():
    f = Flow(Mesh.rectangle(3.0, 1.0, 24, 8), 1.0, 1e-4)
    f.inlet("left", [1, 0])
    f.outlet("right")
    f.turbulence("sst")
    return f


MESHES = {
    "quads": lambda: cavity(8),
    "triangles": lambda: lid_cavity(Mesh.rectangle(1.0, 1.0, 6, 6, "tri3")),
    "hexahedra": lambda: lid_cavity(Mesh.cuboid(1.0, 1.0, 1.0, 4, 4, 4)),
    "channel": lambda: channel(12, 4),
    "sst channel": sst_channel,
}
CONVERGED = {}  # per mesh, the velocity at the default settings (SIMPLEC, adaptive relaxation)


# A reference speed far above the flow's puts the momentum diagonals' floor into every cell
# (a pseudo time step); converged, it must drop out as the relaxation does.
FLOOR = {"reference_velocity": 1e4, "tol": 1e-14}


@pytest.mark.parametrize("mesh, runs", [
    *[(mesh, runs) for mesh in ("quads", "triangles", "hexahedra") for runs in (
        [{"alpha_u": 0.5}], [{"alpha_u": 0.7}], [{"alpha_u": 0.9}],
        [{"algorithm": "simple"}], [{"algorithm": "simple", "alpha_u": 0.5}],
        # SIMPLEC after a converged SIMPLE run goes on to SIMPLEC's own answer, not SIMPLE's
        [{"algorithm": "simple"}, {"algorithm": "simplec"}])],
    ("channel", [{"alpha_u": 0.7}]), ("channel", [FLOOR]), ("channel", [{**FLOOR, "alpha_u": 1.0}]),
    ("channel", [{**FLOOR, "algorithm": "simple"}]),
    ("sst channel", [{"alpha_u": 0.7}]), ("sst channel", [{"algorithm": "simple"}]),
], ids=lambda v: v if isinstance(v, str) else " then ".join(
    ",".join(f"{k}={x}" for k, x in run.items()) for run in v))
def test_the_converged_flow_does_not_depend_on_the_relaxation_or_the_algorithm(mesh, runs):
    if mesh not in CONVERGED:
        CONVERGED[mesh] = converged_velocity(MESHES[mesh], [{}])
    u = converged_velocity(MESHES[mesh], runs)
    assert np.max(np.abs(u - CONVERGED[mesh])) < 1e-8


def skewed_tunnel(nx=48, ny=16, density=1000.0, viscosity=1e-3):
    """Water (unless other properties are given) at 1 m/s through a 6 x 2 channel of triangles
    round a square body, the nodes moved at random by up to a quarter of a cell (those of the
    outline along it; skewed faces): inlet left, outlet right, symmetry at the top and bottom."""
    h = 6.0 / nx
    x, y = np.meshgrid(np.linspace(0, 6.0, nx + 1), np.linspace(0, 2.0, ny + 1), indexing="ij")
    node = lambda i, j: i * (ny + 1) + j  # noqa: E731
    i0, i1, j0, j1 = nx // 4, nx // 4 + nx // 12, ny // 2 - ny // 10, ny // 2 + ny // 10
    rng = np.random.default_rng(1)
    dx, dy = (rng.uniform(-0.25, 0.25, x.shape) * h for _ in range(2))
    dx[[0, -1], :] = dy[:, [0, -1]] = 0
    dx[i0:i1 + 1, j0:j1 + 1] = dy[i0:i1 + 1, j0:j1 + 1] = 0  # the body's outline stays straight
    x, y = x + dx, y + dy
    cells = []
    for i in range(nx):
        for j in range(ny):
            if i0 <= i < i1 and j0 <= j < j1:
                continue
            a, b, c, d = node(i, j), node(i + 1, j), node(i + 1, j + 1), node(i, j + 1)
            cells += [[a, b, c], [a, c, d]] if (i + j) % 2 else [[a, b, d], [b, c, d]]
    line = lambda i, j, di, dj: [node(i, j), node(i + di, j + dj)]  # noqa: E731
    sides = {"left": [line(0, j, 0, 1) for j in range(ny)],
             "right": [line(nx, j, 0, 1) for j in range(ny)],
             "bottom": [line(i, 0, 1, 0) for i in range(nx)],
             "top": [line(i, ny, 1, 0) for i in range(nx)],
             "body": [line(i, j, 1, 0) for i in range(i0, i1) for j in (j0, j1)] +
                     [line(i, j, 0, 1) for i in (i0, i1) for j in range(j0, j1)]}
    nodes = np.column_stack([x.ravel(), y.ravel(), np.zeros(x.size)])
    f = Flow(Mesh.from_arrays(2, nodes.tobytes(), "tri3", cells, {k: ("line2", v) for k, v in sides.items()}),
             density, viscosity)
    f.inlet("left", [1.0, 0.0])
    f.outlet("right")
    for side in ("top", "bottom"):
        f.symmetry(side)
    return f


def test_a_start_from_rest_keeps_no_old_flux_part_the_steps_did_not_form():
    # At rest the face fluxes are zero and the interpolation of the velocity is not: the
    # skewness correction takes the inlet's speed into the gradients next to it. Kept as the
    # old level's part of the momentum interpolation, that difference stayed in the fluxes the
    # longer the shorter the step, and the flow after 10 ms moved by 1.2e-2 m/s when the step
    # was halved (now 8.7e-4).
    def after(dt):
        f = skewed_tunnel()
        f.set_settings(tol=1e-6)
        f.advance(dt, round(0.01 / dt), max_outer=20, report_every=0)
        return velocity(f)
    assert np.max(np.abs(after(1e-3) - after(5e-4))) < 3e-3


@pytest.mark.parametrize("scheme, dt", [("euler", 0.05), ("bdf2", 0.05), ("bdf2", 0.5)])
def test_time_steps_from_the_steady_answer_keep_it_whatever_the_step(scheme, dt):
    # A laminar flow at its steady answer is at rest in time: the steps' fluxes must be the
    # steady iterations' ones. Weighted by d_f rho / dt on the face, the old level's part left
    # them off it: 2.6e-3 m/s after four steps of 0.05 s (6e-4 of 0.5 s), each at the outer limit.
    f = skewed_tunnel(30, 10, density=1.0, viscosity=0.05)
    f.set_settings(tol=1e-11, max_iter=5000)
    assert f.solve(report_every=0)["converged"]
    steady = velocity(f).copy()
    f.set_settings(tol=1e-10)
    assert f.advance(dt, 4, scheme=scheme, max_outer=50)["unconverged_steps"] == 0
    assert np.max(np.abs(velocity(f) - steady)) < 1e-9


def started_plate(ny=100, nu=0.01):
    """Stokes' first problem: a wall at y = 0 started at 1 m/s and heated to 1 K under fluid at
    rest at 0 K (rho 1, cp 1, Prandtl number 1), one column of ny cells over a height of 1 m,
    periodic in x, symmetry at the top."""
    f = Flow(Mesh.rectangle(0.05, 1.0, 1, ny), 1.0, nu, conductivity=nu, periodic=[("left", "right")])
    f.wall("bottom", velocity=[1.0], temperature=1.0)
    f.symmetry("top")
    f.set_settings(tol=1e-11, energy=True)
    return f


def plate_error(f, nu=0.01):
    """The larger distance of the velocity and the temperature from erfc(y / 2 sqrt(nu t))."""
    y = np.frombuffer(f.field("centres")).reshape(-1, 3)[:, 1]
    exact = np.array([math.erfc(v / (2 * math.sqrt(nu * f.time))) for v in y])
    temperature = np.frombuffer(f.field("temperature"))
    return max(np.max(np.abs(velocity(f)[:, 0] - exact)), np.max(np.abs(temperature - exact)))


@pytest.mark.parametrize("steps", [
    [(0.05, 10), (0.025, 20)], [(0.01, 50), (0.1, 5)], [(0.1, 5), (0.01, 50)]])
def test_a_changed_time_step_keeps_the_backward_differences_right(steps):
    # Backward differences on levels 0.01 s apart taken as if 0.1 s apart misjudge a steady
    # trend by half: the plate's profile at t = 1 s came out 2.7e-3 to 1.3e-2 from erfc, nine
    # times the error of the coarser step's steps throughout.
    f = started_plate()
    for dt, n in steps:
        assert f.advance(dt, n, max_outer=50)["unconverged_steps"] == 0
    assert f.time == pytest.approx(1.0)
    coarse = started_plate()
    coarse.advance(max(dt for dt, _ in steps), round(1.0 / max(dt for dt, _ in steps)), max_outer=50)
    assert plate_error(f) < 1.5 * plate_error(coarse)


def test_started_plate_steps_meet_the_analytic_transient_at_their_order():
    errors = {}
    for scheme in ("euler", "bdf2"):
        for dt in (0.2, 0.1):
            f = started_plate()
            f.advance(dt, round(1.0 / dt), scheme=scheme, max_outer=50)
            errors[scheme, dt] = plate_error(f)
    assert 1.8 < errors["euler", 0.2] / errors["euler", 0.1] < 2.2
    assert errors["bdf2", 0.2] / errors["bdf2", 0.1] > 3.5
    assert errors["bdf2", 0.1] < 2e-3


@pytest.mark.parametrize("scheme", ["euler", "bdf2"])
@pytest.mark.parametrize("how", ["solve", "set_field"])
def test_time_steps_after_a_new_level_take_no_older_one(scheme, how):
    # Steps, then the steady answer solved on the same flow, or a saved velocity set on it (a
    # restart): that is the new level, and the one the steps left before is no older level of
    # it. Taken as one, the next BDF2 steps moved the velocity by 0.23 m/s (inlet 1 m/s) and
    # Euler's did not converge in 50 outer iterations (started from levels extrapolated across).
    def tunnel():
        f = skewed_tunnel(30, 10, density=1.0, viscosity=0.05)
        f.set_settings(tol=1e-11, max_iter=5000)
        return f
    f, saved = tunnel(), tunnel()
    assert saved.solve(report_every=0)["converged"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # steps at the outer limit: not what is judged
        f.advance(0.05, 5, scheme=scheme, max_outer=50)
    if how == "solve":
        assert f.solve(report_every=0)["converged"]
        expected = velocity(f).copy()
    else:
        f.set_field("velocity", saved.field("velocity"))
        fresh = tunnel()  # the same restart on a flow that took no step
        fresh.set_field("velocity", saved.field("velocity"))
        assert fresh.advance(0.05, 4, scheme=scheme, max_outer=200)["unconverged_steps"] == 0
        expected = velocity(fresh)
    f.set_settings(tol=1e-10)
    assert f.advance(0.05, 4, scheme=scheme, max_outer=200)["unconverged_steps"] == 0
    assert np.max(np.abs(velocity(f) - expected)) < 1e-8


@pytest.mark.parametrize("setup", [
    lambda f: None,  # laminar SIMPLEC: adaptive
    lambda f: f.turbulence("sst"),  # turbulent: a fixed value of its own
    lambda f: f.set_settings(algorithm="simple"),
], ids=["simplec", "sst", "simple"])
def test_settings_give_the_velocity_relaxation_in_force(setup):
    first, f = channel(30, 16), channel(30, 16)
    for flow, iterations in ((first, 1), (f, 80)):
        setup(flow)
        flow.set_settings(max_iter=iterations)
    # before a run: the value the first iteration runs with; after one: the last iteration's
    assert first.get_settings()["alpha_u"] == first.solve(report_every=0)["alpha_u"]
    r = f.solve(report_every=0)
    assert f.get_settings()["alpha_u"] == r["alpha_u"]


def test_report_lines_are_throttled_and_numbering_continues(capsys):
    f = cavity(6)
    f.set_settings(max_iter=25, tol=0.0)
    f.solve(report_every=10)
    f.solve(report_every=10)
    lines = capsys.readouterr().out.splitlines()
    assert [int(line.split()[1]) for line in lines] == [10, 20, 30, 40, 50]
    assert lines[0].startswith("iter     10  continuity ")
    f.advance(0.01, 4, max_outer=2, report_every=2)
    lines = capsys.readouterr().out.splitlines()
    assert [line[:28] for line in lines] == ["step      2 t = 2.00000e-2  ", "step      4 t = 4.00000e-2  "]


def test_callbacks_stop_and_raise():
    f = cavity(6)
    f.set_settings(tol=0.0, max_iter=50)
    seen = []
    r = f.solve(report_every=0, callback=lambda d: seen.append(d) or (False if d["iteration"] == 5 else None))
    assert r["iteration"] == 5 and r["converged"] is False and list(seen[0]) == [
        "iteration", "continuity", "momentum", "energy"]

    def boom(d):
        raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        f.solve(report_every=0, callback=boom)
    assert f.history()[-1][0] == 6
    r = f.advance(0.01, 10, max_outer=2, callback=lambda k, t: k != 3, monitor_forces=["top"])
    assert len(r["forces"]["top"]) == 3 and r["forces"]["top"][2][0] == pytest.approx(0.03)
    r = f.advance(0.01, 0, monitor_forces=["top"])
    assert r == {"iteration": 0, "continuity": 0.0, "momentum": 0.0, "energy": 0.0, "unconverged_steps": 0,
                 "forces": {"top": []}}
    with pytest.raises(ValueError, match="^no patch named 'lid'$"):
        f.advance(0.01, 1, monitor_forces=["lid"])


DIVERGED = r"^the solution diverged at iteration (\d+) \(try smaller alpha_u, the upwind scheme or a finer mesh\)$"


@pytest.mark.parametrize("max_iter", [10, 300])
def test_a_run_that_blows_up_is_reported_as_diverged_before_it_overflows(max_iter):
    # undamped central differences at Re 1e6 grow by ten orders of magnitude in a few
    # iterations; with 10 iterations the residuals are still finite when the run ends
    f = cavity(8, 1e6)
    f.set_settings(scheme="central", algorithm="simple", alpha_u=1.0, alpha_p=1.0, max_iter=max_iter)
    with pytest.raises(RuntimeError, match=DIVERGED) as caught:
        f.solve(report_every=0)
    n = int(re.match(DIVERGED, str(caught.value)).group(1))
    h = np.array(f.history())
    assert n == len(h) < 10 and f.converged is False
    assert np.isfinite(h).all() and h[-1, 1:3].max() > 1e8 * max(1.0, h[0, 1:3].max())


@pytest.mark.parametrize("make, settings, converged", [
    (lambda: cavity(16, 1e4), {"max_iter": 60}, False),  # stalls below its first residuals
    # momentum residual from rest rises over 3000 times its first value on the way
    (lambda: channel(48, 16, 1e-4), {"max_iter": 400}, True),
    # a reference velocity far too small: every residual is a million times larger
    (lambda: channel(), {"max_iter": 400, "reference_velocity": 1e-3}, True),
])
def test_slow_stalled_and_badly_scaled_runs_are_not_diverged(make, settings, converged):
    f = make()
    f.set_settings(**settings)
    assert f.solve(report_every=0)["converged"] is converged


def test_consecutive_advances_continue_in_time():
    f = channel(12, 4)
    a = f.advance(0.05, 2, max_outer=5, monitor_forces=["bottom"])["forces"]["bottom"]
    b = f.advance(0.05, 2, max_outer=5, monitor_forces=["bottom"])["forces"]["bottom"]
    assert [row[0] for row in a + b] == pytest.approx([0.05, 0.1, 0.15, 0.2])
    assert f.time == pytest.approx(0.2)


def test_inlet_function_error_reaches_the_caller_once_and_a_retry_works():
    f = channel(6, 2)
    threads, calls = set(), []

    def bad(x, y, z):
        calls.append(1)
        raise ZeroDivisionError("profile")

    f.inlet("left", bad)
    with pytest.raises(ZeroDivisionError):
        f.solve(report_every=0)
    assert repr(f).endswith("not started)")

    def good(x, y, z):
        threads.add(threading.get_ident())
        return (1.0, 0.0)

    f.inlet("left", good)  # the set-up is still open
    f.set_settings(max_iter=3)
    assert f.solve(report_every=0)["iteration"] == 3
    assert threads == {threading.get_ident()}


def test_initial_values_and_restart():
    f = cavity(4)
    f.initial(velocity=lambda x, y, z: (x, 0, 0), temperature=5.0)
    u = velocity(f)
    c = np.frombuffer(f.field("centres")).reshape(-1, 3)
    assert np.allclose(u[:, 0], c[:, 0])
    assert np.all(np.frombuffer(f.field("temperature")) == 5.0)
    f.initial(temperature=lambda x, y, z: y)
    assert np.allclose(np.frombuffer(f.field("temperature")), c[:, 1])
    with pytest.raises(RuntimeError, match="oops"):
        f.initial(temperature=lambda x, y, z: (_ for _ in ()).throw(RuntimeError("oops")))


def test_conjugate_heat_and_heat_flows():
    f = Flow(Mesh.rectangle(1, 1, 8, 8), 1.0, 0.05, conductivity=0.1, specific_heat=1.0)
    f.wall("left", temperature=1.0)
    f.wall("right", temperature=0.0)
    f.solid(list(range(8)), 1.0, 1.0, 1.0)  # the bottom row
    f.set_settings(energy=True, max_iter=200)
    f.solve(report_every=0)
    q_in, q_out = f.heat_flow("left"), f.heat_flow("right")
    assert q_in > 0 and q_out < 0 and q_in == pytest.approx(-q_out, rel=0.02)
    assert isinstance(f.solid_heat_flow(), float)
    with pytest.raises(ValueError, match="^patch 'top' does not exist or has no fixed temperature$"):
        f.heat_flow("top")


@pytest.mark.parametrize("query", [lambda f: f.heat_flow("left"), lambda f: f.solid_heat_flow()])
def test_heat_flows_of_a_run_without_the_energy_equation_are_refused(query):
    # They came from the initial temperatures, never solved: 3.4 W through the heated wall.
    f = Flow(Mesh.rectangle(1, 1, 8, 8), 1.0, 0.05, conductivity=0.1, specific_heat=1.0)
    f.wall("left", temperature=1.0)
    f.wall("right", temperature=0.0)
    f.solid(list(range(8)), 1.0, 1.0, 1.0)
    f.set_settings(max_iter=200)
    f.solve(report_every=0)
    f.set_settings(energy=True)  # taken by the next run, not by this one's answer
    with pytest.raises(ValueError) as err:
        query(f)
    assert str(err.value) == ("heat flows need the energy equation, which was off in the last run: "
                              "turn on the setting energy and solve again")
    f.solve(report_every=0)
    assert query(f) != 0.0


def test_write_vtk_fields_read_back(tmp_path):
    f = channel(6, 2)
    f.turbulence("SST")
    f.set_settings(max_iter=3, energy=True)
    f.solve(report_every=0)
    path = str(tmp_path / "flow.vtk")
    f.write_vtk(path)
    data = meshio.read(path).cell_data
    assert list(data) == ["velocity", "pressure", "temperature", "k", "omega", "eddy_viscosity"]
    assert len(f.field("wall_distance")) == 8 * f.n_cells


@pytest.mark.parametrize("name, error, number, text", [
    ("no/x.vtk", FileNotFoundError, errno.ENOENT, ": No such file or directory (os error 2)"),
    ("", IsADirectoryError, errno.EISDIR, " is not a regular file; nothing was written"),
], ids=["missing folder", "folder as path"])
def test_write_vtk_file_failure_raises_its_oserror(tmp_path, name, error, number, text):
    # the same error as Mesh.write_vtk: the OSError subclass, the path, the system's text
    # (a folder: the refusal of every writer)
    f = cavity(4)
    f.set_settings(max_iter=1)
    f.solve(report_every=0)
    path = str(tmp_path / name) if name else str(tmp_path)
    with pytest.raises(error) as info:
        f.write_vtk(path)
    assert str(info.value) == path + text
    assert info.value.errno == number
    assert os.listdir(tmp_path) == []


@pytest.mark.usefixtures("python_sigint_handler")
def test_ctrl_c_stops_solve_keeps_the_partial_solution_and_other_threads_run():
    f = cavity(48)
    f.set_settings(tol=0.0, max_iter=3000)  # bounded should the interrupt be lost
    timer = threading.Timer(0.4, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            f.solve(report_every=0)
    finally:
        timer.cancel()
    done = len(f.history())
    assert 0 < done < 3000 and not f.converged
    f.set_settings(max_iter=2)
    assert f.solve(report_every=0)["iteration"] == done + 2

    g = cavity(40)
    g.set_settings(tol=0.0, max_iter=40)
    assert_other_threads_run(lambda: g.solve(report_every=0))
