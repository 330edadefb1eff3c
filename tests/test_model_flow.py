"""qorvane.model.Flow and the flow helpers parabolic, drag_lift and reynolds."""

import _thread
import math
import os
import threading
import warnings

import meshio
import numpy as np
import pytest

import qorvane
from qorvane.model import Flow, Mesh, drag_lift, parabolic, reynolds
from tests._support import step_mesh

# Ghia, Ghia and Shin (1982), Re 100: u on the vertical centre line
GHIA_Y = [0.0547, 0.0625, 0.0703, 0.1016, 0.1719, 0.2813, 0.4531, 0.5, 0.6172, 0.7344, 0.8516, 0.9531,
          0.9609, 0.9688, 0.9766]
GHIA_U = [-0.03717, -0.04192, -0.04775, -0.06434, -0.10150, -0.15662, -0.21090, -0.20581, -0.13641,
          0.00332, 0.23151, 0.68717, 0.73722, 0.78871, 0.84123]


def channel(nx=30, ny=16):
    f = Flow(Mesh.rectangle(3.0, 1.0, nx, ny), 1, 0.01)
    return f.inlet("left", parabolic([1.5, 0], 0.0, 1.0)).outlet("right")


def test_module_helpers():
    assert drag_lift((3, 1, 0), 1, 2, 0.25) == (6.0, 2.0)
    assert reynolds(1000, 2, 0.5, 0.25) == 4000.0
    p = parabolic([2, 0], 0.0, 1.0)
    assert p(0, 0.5, 0) == [2.0, 0.0] and p(0, 0.25, 0) == [1.5, 0.0]
    assert p(0, 0, 0) == p(0, 1, 0) == p(0, -3, 0) == p(0, 7, 0) == [0.0, 0.0]
    assert parabolic([1], 0, 2, axis=0)(1, 9, 9) == [1.0]
    with pytest.raises(ZeroDivisionError):
        parabolic([1], 1, 1)(0, 1, 0)
    assert {"Flow", "parabolic", "drag_lift", "reynolds"} <= set(qorvane.__all__)
    assert qorvane.Flow is Flow and qorvane.parabolic is parabolic


def test_set_up_chains_and_keeps_arguments():
    f = Flow(Mesh.rectangle(1, 1, 4, 4), 1, 0.01)
    assert f.density == 1 and type(f.density) is int
    assert f.wall("top", velocity=[1, 0]).symmetry("left").initial(temperature=2.0) is f
    assert (f.dim, f.n_cells, f.patches) == (2, 16, ["bottom", "left", "right", "top"])
    assert f.settings(gravity=(0, -9.81))["gravity"] == [0.0, -9.81, 0.0]
    assert list(f.settings()) == ["scheme", "algorithm", "alpha_u", "alpha_p", "alpha_t", "tol", "max_iter",
                                  "energy", "gravity", "body_force", "reference_velocity",
                                  "non_orthogonal_correctors"]
    assert (f.time, f.converged, f.history.shape) == (0.0, False, (0, 4))
    assert repr(f).endswith(", not started)")


@pytest.mark.parametrize("kw, message", [
    ({}, "give either cells or where"),
    ({"cells": [0], "where": lambda x, y, z: x > 0}, "give either cells or where"),
    ({"where": lambda x, y, z: x > 5}, "the solid region selects no cells"),
    ({"cells": [0], "conductivity": 0}, "solid conductivity, density and specific heat must be positive"),
])
def test_solid_selection_errors(kw, message):
    f = Flow(Mesh.rectangle(1, 1, 4, 4), 1, 0.01)
    with pytest.raises(ValueError) as err:
        f.solid(**kw)
    assert str(err.value) == message


@pytest.mark.parametrize("call, what", [
    (lambda f: f.wall("top", velocity=[1, 0, 2]), "the wall velocity"),
    (lambda f: f.inlet("left", velocity=(1, 0, 2)), "the inlet velocity"),
    (lambda f: f.initial(velocity=np.array([1.0, 0.0, 2.0])), "the initial velocity"),
    (lambda f: f.settings(gravity=[0, 0, 2]), "the gravity"),
    (lambda f: f.settings(body_force=[0, 0, 2]), "the body force"),
])
def test_a_component_a_2d_flow_has_no_direction_for_is_refused(call, what):
    # the z component was dropped: the flow ran without it
    f = Flow(Mesh.rectangle(1, 1, 4, 4), 1, 0.01)
    with pytest.raises(ValueError) as err:
        call(f)
    assert str(err.value) == (what + " has the z component 2, which a 2D mesh has no "
                              "direction for: give 2 components, or 0 for z")
    assert f.settings()["gravity"] == f.settings()["body_force"] == [0.0, 0.0, 0.0]
    # zero there is no direction at all
    f.wall("top", velocity=[1, 0, 0.0]).inlet("left", velocity=[1, 0, -0.0])
    f.initial(velocity=[1, 0, 0]).settings(gravity=[0, -9.81, 0], body_force=(1, 0, 0))


@pytest.mark.parametrize("scale", [math.inf, math.nan, -1.0])
def test_a_reference_velocity_that_is_no_velocity_scale_is_refused(scale):
    # an infinite scale ended a cavity's iterations at 74 in place of 87, before the flow had
    # converged; NaN and a negative one ran as 0.0 unsaid
    f = Flow(Mesh.rectangle(1, 1, 4, 4), 1, 0.01)
    with pytest.raises(ValueError) as err:
        f.settings(reference_velocity=scale)
    assert str(err.value) == ("reference_velocity must be 0.0 (the scale taken from the boundary "
                              "velocities) or a positive finite velocity, not %r" % scale)
    assert f.settings()["reference_velocity"] == 0.0
    assert f.settings(reference_velocity=2.5)["reference_velocity"] == 2.5


def test_periodic_pairs_are_not_patches():
    f = Flow(Mesh.rectangle(1, 1, 4, 4), 1, 0.01, periodic=[("left", "right")])
    assert f.patches == ["bottom", "top"]


def test_plane_poiseuille_within_one_percent():
    f = channel()
    assert f.solve(report_every=0)["converged"]
    c, u = f.centres, f.velocity
    assert u.shape == (f.n_cells, 2)
    far = np.abs(c[:, 0] - c[:, 0].max()) < 0.06
    exact = 6 * c[far, 1] * (1 - c[far, 1])
    assert np.max(np.abs(u[far, 0] - exact)) < 0.01 * 1.5
    dp = f.probe([1.0, 0.5])["p"] - f.probe([2.0, 0.5])["p"]
    assert dp == pytest.approx(12 * 0.01, rel=0.01)
    fb = f.force("bottom")
    assert list(fb) == ["pressure", "viscous", "total"] and np.array_equal(fb["total"], fb["pressure"] + fb["viscous"])
    # wall shear 6 mu U / h over the length of the wall, less the entry
    assert fb["viscous"][0] == pytest.approx(0.06 * 3.0, rel=0.05)


def test_lid_driven_cavity_re100_within_three_percent_of_ghia():
    f = Flow(Mesh.rectangle(1, 1, 40, 40), 1.0, 0.01)
    f.wall("top", velocity=[1, 0])
    f.settings(tol=1e-5)
    f.solve(report_every=0)
    u = [f.probe([0.5, y])["u"] for y in GHIA_Y]
    assert np.max(np.abs(np.array(u) - GHIA_U)) < 0.03 * max(np.abs(GHIA_U))


def test_heated_cavity_and_conjugate_case():
    f = Flow(Mesh.rectangle(1, 1, 16, 16), 1.0, 0.01, conductivity=0.01, specific_heat=1.0, expansion=0.01,
             reference_temperature=0.5)
    f.wall("left", temperature=1.0).wall("right", temperature=0.0)
    f.settings(energy=True, gravity=[0, -100], max_iter=400, tol=1e-5)
    f.solve(report_every=0)
    assert f.heat_flow("left") == pytest.approx(-f.heat_flow("right"), rel=0.02)
    assert f.heat_flow("left") > 1.0 * 0.01  # convection beats pure conduction (k dT / L)
    assert np.abs(f.velocity).max() > 1e-3

    g = Flow(Mesh.rectangle(1, 1, 12, 12), 1.0, 0.05, conductivity=0.1)
    g.wall("bottom", temperature=1.0).wall("top", temperature=0.0)
    g.solid(where=lambda x, y, z: y < 0.25, conductivity=1.0)
    g.settings(energy=True, max_iter=300)
    g.solve(report_every=0)
    assert np.all(g.speed[g.centres[:, 1] < 0.25] == 0.0)
    assert g.solid_heat_flow() == pytest.approx(g.heat_flow("bottom"), rel=0.05)


def test_heat_put_into_a_cavity_without_a_fixed_temperature_is_refused():
    # the singular energy equation gave NaN temperatures, returned as a run that had merely
    # not converged
    f = Flow(Mesh.rectangle(1, 1, 8, 8), 1.0, 0.1, conductivity=1.0).wall("top", velocity=[1, 0])
    f.settings(energy=True)
    f.heat_source(100.0)
    with pytest.raises(ValueError) as e:
        f.solve(report_every=0)
    assert str(e.value) == (
        "the steady temperature came out not a number: with the energy equation on and no fixed temperature "
        "on a wall or an inlet, the temperature has no level to settle at (give a wall or the inlet a "
        "temperature, or turn the setting energy off)")
    f.settings(energy=False)
    assert f.solve(report_every=0)["converged"]


_NO_OUTLET = ("the boundary has no outlet: an incompressible flow cannot do that; make the boundary "
              "where the fluid leaves a pressure outlet, or give the inlets velocities whose flows "
              "add up to zero")


@pytest.mark.parametrize("run", [lambda f: f.solve(report_every=0), lambda f: f.advance(0.01, 2)])
def test_an_inflow_into_a_closed_box_is_refused_before_any_iteration(run):
    # a steady run went to its iteration limit with the continuity residual at 1 and reported
    # only "not converged"; a transient one returned the steps with a warning about outer
    # iterations
    f = Flow(Mesh.rectangle(2.0, 1.0, 8, 4), 1.0, 0.01).inlet("left", (1.0, 0.0))
    with pytest.raises(ValueError) as e:
        run(f)
    assert str(e.value) == ("more fluid enters through the inlet 'left' than leaves, and " + _NO_OUTLET)
    f.outlet("right")  # the set-up is kept and takes the mend
    run(f)
    assert f.mass_flow()["right"] == pytest.approx(1.0, rel=1e-6)


@pytest.mark.parametrize("refused, message", [
    (lambda f: f.initial(velocity=lambda x, y, z: [float("nan"), 0.0]), "the initial velocity must be finite"),
    (lambda f: f.inlet("top", (0.0, -1.0)), "more fluid enters through the inlet 'top'"),
])
def test_a_set_up_refused_after_the_solver_is_built_gives_the_same_answer_once_mended(refused, message):
    # the solver takes the set-up's mesh instead of a copy: a refusal after that must give it
    # back whole, so that the mended run is the one a fresh flow makes
    def lid():
        return Flow(Mesh.rectangle(1, 1, 8, 8), 1.0, 0.01).wall("top", velocity=[1, 0])

    fresh = lid()
    fresh.settings(max_iter=40)
    fresh.solve(report_every=0)
    f = Flow(Mesh.rectangle(1, 1, 8, 8), 1.0, 0.01)
    refused(f)
    with pytest.raises(ValueError, match="^" + message):
        f.solve(report_every=0)
    if "inlet" in message:
        f.wall("top", velocity=[1, 0])
    else:
        f.initial(velocity=[0.0, 0.0]).wall("top", velocity=[1, 0])
    f.settings(max_iter=40)
    f.solve(report_every=0)
    assert f.n_cells == 64 and np.array_equal(f.velocity, fresh.velocity)
    assert np.array_equal(f.centres, fresh.centres) and np.array_equal(f.pressure, fresh.pressure)


@pytest.mark.parametrize("second, balanced", [((1.0, 0.0), True), ((0.5, 0.0), False)])
def test_inlets_whose_flows_add_up_to_zero_need_no_outlet(second, balanced):
    f = Flow(Mesh.rectangle(2.0, 1.0, 8, 4), 1.0, 0.1)
    f.inlet("left", (1.0, 0.0)).inlet("right", second)
    if balanced:
        assert f.solve(report_every=0)["converged"]
        assert f.mass_flow()["right"] == pytest.approx(1.0, rel=1e-9)
    else:
        with pytest.raises(ValueError, match="^more fluid enters through the inlets 'left', 'right' "):
            f.solve(report_every=0)


def test_a_lid_sliding_along_a_slanted_wall_is_no_inflow():
    # a cavity turned by 17 degrees: the lid's velocity lies along its faces, and the round-off
    # of u . S on them must not count as an inflow
    m = Mesh.rectangle(1.0, 1.0, 8, 8)
    c, s = np.cos(np.radians(17)), np.sin(np.radians(17))
    turned = m.nodes[:, :2] @ np.array([[c, s], [-s, c]])
    sets = {name: ("line2", m.facets(name)["line2"]) for name in ("left", "right", "bottom", "top")}
    f = Flow(Mesh.from_arrays(turned, m.cells, "quad4", sets), 1.0, 0.1)
    f.wall("top", velocity=(c, s))
    assert f.solve(report_every=0)["converged"]


def test_advance_histories_continue_in_time():
    f = Flow(Mesh.rectangle(1, 1, 8, 8), 1.0, 0.01).wall("top", velocity=[1, 0])
    a = f.advance(0.01, 10, max_outer=3, monitor_forces=["top", "top"])
    assert list(a["forces"]) == ["top"] and a["forces"]["top"].shape == (10, 4)
    assert a["forces"]["top"][:, 0] == pytest.approx(np.arange(1, 11) * 0.01)
    b = f.advance(0.01, 10, max_outer=3, monitor_forces=["top"])
    assert b["forces"]["top"][0, 0] == pytest.approx(0.11)
    assert f.advance(0.01, 0, monitor_forces=["top"])["forces"]["top"].shape == (0, 4)
    seen = []
    r = f.advance(0.01, 10, max_outer=2, callback=lambda k, t: seen.append(f.probe([0.5, 0.5])) or k != 3,
                  monitor_forces=["top"])
    assert len(r["forces"]["top"]) == 3 and len(seen) == 3
    with pytest.raises(ValueError, match="^no patch named 'w'$"):
        f.advance(0.01, 1, monitor_forces="wall")


def start_up_speed(y, t, nu, h=1.0, force=1.0, terms=50):
    """Plane channel started from rest by a body force: the Fourier series solution."""
    u = force / (2 * nu) * y * (h - y)
    for k in range(terms):
        m = 2 * k + 1
        u -= (4 * force * h * h / (nu * np.pi ** 3 * m ** 3) * np.sin(m * np.pi * y / h)
              * np.exp(-m * m * np.pi ** 2 * nu * t / (h * h)))
    return u


def start_up_channel():
    f = Flow(Mesh.rectangle(0.1, 1.0, 1, 40), 1.0, 0.01, periodic=[("left", "right")])
    f.settings(body_force=(1.0, 0.0))  # the steady velocity relaxation (0.8) stays on
    return f


@pytest.mark.parametrize("scheme, dt, rel", [("bdf2", 1.0, 0.004), ("bdf2", 0.25, 2e-4),
                                             ("euler", 0.25, 0.015)])
def test_channel_start_up_follows_the_series_solution(scheme, dt, rel):
    f = start_up_channel()
    r = f.advance(dt, int(round(10.0 / dt)), scheme=scheme)
    assert r["unconverged_steps"] == 0
    c = int(np.argmin(np.abs(f.centres[:, 1] - 0.5)))
    exact = start_up_speed(f.centres[c, 1], 10.0, 0.01)
    assert exact == pytest.approx(7.6878, abs=1e-4)
    assert f.velocity[c, 0] == pytest.approx(exact, rel=rel)


# A steady run cut short at max_iter said nothing but "converged": False.
def test_a_steady_run_stopped_at_max_iter_says_so_naming_its_residuals():
    f = channel()
    f.settings(max_iter=5)
    with pytest.warns(RuntimeWarning) as seen:
        r = f.solve(report_every=0)
    assert not r["converged"] and r["iteration"] == 5
    assert [str(w.message) for w in seen] == [
        f"the steady flow did not converge within max_iter = 5 iterations: residuals continuity "
        f"{r['continuity']:.3g} (above), momentum {r['momentum']:.3g} (above) against the tolerance 1e-06; "
        f"raise max_iter in settings(), or call solve() again to go on from this flow"]
    # a run the callback stops, and a converged one, stay silent
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f = channel()
        f.settings(max_iter=50)
        assert not f.solve(report_every=0, callback=lambda d: d["iteration"] < 3)["converged"]
        assert channel().solve(report_every=0)["converged"]


@pytest.mark.parametrize("drive", [None, lambda f: f.outlet("left").outlet("right")])
def test_a_flow_nothing_drives_started_moving_comes_to_rest_converged(drive):
    # it ran its 5000 iterations down to residuals of 1e-149 and warned "did not converge"
    f = Flow(Mesh.rectangle(1.0, 1.0, 16, 16), 1.0, 0.01)
    if drive:
        drive(f)
    f.initial(velocity=lambda x, y, z: (math.sin(math.pi * x) * math.cos(math.pi * y),
                                        -math.cos(math.pi * x) * math.sin(math.pi * y)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = f.solve(report_every=0)
    assert r["converged"] and r["iteration"] < 500
    assert f.speed.max() < 1e-4


@pytest.mark.parametrize("vortex", [False, True])
def test_a_turbulent_flow_nothing_drives_is_converged_at_rest(vortex):
    # k decays to its floor in every cell, whose rows kept the turbulence residual near 0.5: the
    # run went on for its 5000 iterations and warned that it did not converge
    f = Flow(Mesh.rectangle(1.0, 1.0, 16, 16), 1.0, 0.01).turbulence("sst")
    if vortex:
        f.initial(velocity=lambda x, y, z: (math.sin(math.pi * x) * math.cos(math.pi * y),
                                            -math.cos(math.pi * x) * math.sin(math.pi * y)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = f.solve(report_every=0)
    assert r["converged"] and r["iteration"] < 1000
    assert f.speed.max() < 1e-4


def _tank(density, viscosity, top=None, periodic=()):
    f = Flow(Mesh.rectangle(2.0, 1.0, 20, 10), density, viscosity, periodic=periodic)
    return f.outlet("top", pressure=top) if top is not None else f


def _solved_first(f, force):
    f.settings(body_force=force)
    f.solve(report_every=0)
    return f


# the residuals were round-off from the first iterations, yet the run went on for its 5000 and
# said it did not converge; water under its weight diverged (at iteration 6 closed, 700 open)
@pytest.mark.parametrize("make, force", [
    (lambda: _tank(1.0, 0.1), (1.0, 0.0)),
    (lambda: _tank(1.0, 0.1), (0.0, -9.81)),
    (lambda: _tank(1000.0, 1e-3), (0.0, -9810.0)),
    (lambda: _tank(1000.0, 1e-3, top=1e5), (0.0, -9810.0)),
    (lambda: _tank(1.0, 0.1, top=0.0), (0.0, -9.81)),
    # a second run starts from the pressure of the first force, the change's added
    (lambda: _solved_first(_tank(1.0, 0.1), (1.0, 0.0)), (0.0, -9.81)),
    (lambda: _solved_first(_tank(1.0, 0.1, top=0.0), (0.0, -1.0)), (0.0, -9.81)),
    # water, its weight set, changed or taken off after a first run: the change alone went into
    # the cells with only their viscous diagonal and the run diverged (or took 1200 iterations)
    (lambda: _solved_first(_tank(1000.0, 1e-3, top=0.0), (0.0, 0.0)), (0.0, -9810.0)),
    (lambda: _solved_first(_tank(1000.0, 1e-3), (0.0, 0.0)), (0.0, -9810.0)),
    (lambda: _solved_first(_tank(1000.0, 1e-3, top=0.0), (0.0, -9810.0)), (0.0, -19620.0)),
    (lambda: _solved_first(_tank(1000.0, 1e-3), (0.0, -9810.0)), (0.0, 0.0)),
    # open at the top and the bottom, whose pressures hold the weight: diverged to 1e5 m/s
    (lambda: _tank(1000.0, 1e-3, top=0.0).outlet("bottom", pressure=9810.0), (0.0, -9810.0)),
    # periodic across the weight: did not converge (2.8e-4 m/s after 500 iterations in 3D)
    (lambda: _tank(1000.0, 1e-3, periodic=[("left", "right")]), (0.0, -9810.0)),
    (lambda: _tank(1000.0, 1e-3, top=1e5, periodic=[("left", "right")]), (0.0, -9810.0)),
])
def test_a_fluid_at_rest_under_a_body_force_is_converged_with_the_pressure_holding_it(make, force):
    f = make()
    f.settings(body_force=force)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = f.solve(report_every=0)
    assert r["converged"] and r["iteration"] < 600
    slope = np.linalg.lstsq(np.c_[f.centres[:, :2], np.ones(f.n_cells)], f.pressure, rcond=None)[0]
    np.testing.assert_allclose(slope[:2], force, atol=1e-5 * max(np.abs(force).max(), 1.0))
    assert f.speed.max() < 1e-5


def _driven_channel(dim, weight, tol):
    if dim == 2:
        f = Flow(Mesh.rectangle(1.0, 1.0, 10, 40), 1000.0, 1.0, periodic=[("left", "right")])
        force = (1.0, weight)
    else:
        f = Flow(Mesh.cuboid(1.0, 1.0, 0.5, 4, 16, 2), 1000.0, 1.0,
                 periodic=[("left", "right"), ("back", "front")])
        force = (1.0, weight, 0.0)
    f.settings(body_force=force, tol=tol, max_iter=20000)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = f.solve(report_every=0)
    assert r["converged"]
    return f.velocity


# driven along its periodic ends, under its weight across them a channel stopped 0.14 % short
# of its answer at tol 1e-6 (without the weight 2.5e-5): the weight the pressure holds hid the
# residual along the drive
@pytest.mark.parametrize("dim", [2, 3])
def test_a_channel_driven_along_its_periodic_ends_stops_as_close_under_its_weight(dim):
    exact = _driven_channel(dim, 0.0, 1e-11)
    size = np.abs(exact).max()
    plain = np.abs(_driven_channel(dim, 0.0, 1e-6) - exact).max()
    assert plain < 1e-4 * size
    assert np.abs(_driven_channel(dim, -9810.0, 1e-6) - exact).max() < 2 * plain


# (density, viscosity, inlet speed or None for two outlets 0.1 Pa apart, time step or None,
# steady solve before the steps, body force set after that solve or None)
_OUTLET_FLOWS = {"inlet_to_outlet": (1000.0, 0.01, 0.01, None, False, None),
                 "between_outlets": (1000.0, 1.0, None, None, False, None),
                 "creeping": (1.0, 1.0, 1e-4, None, False, None),
                 "creeping_in_steps": (1.0, 1.0, 1e-4, 1e-4, False, None),
                 "creeping_solved_then_in_steps": (1.0, 1.0, 1e-4, 0.1, True, None),
                 "creeping_solved_then_forced_in_steps": (1.0, 1.0, 1e-4, 0.1, True, (1e-3, 0.0))}


def _outlet_flow(level, kind):
    density, viscosity, speed, dt, solved_first, force = _OUTLET_FLOWS[kind]
    f = Flow(Mesh.rectangle(2.0, 0.2, 40, 8), density, viscosity)
    if speed:
        f.inlet("left", velocity=[speed, 0.0]).outlet("right", pressure=level)
    else:
        f.outlet("left", pressure=level + 0.1).outlet("right", pressure=level)
    seen = []
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # also each step's: one at its outer limit warns
        if solved_first:
            assert f.solve(report_every=0)["converged"]
        if force:
            f.settings(body_force=force)
        if dt:
            f.advance(dt, 3, max_outer=50, callback=lambda step, time: seen.append(f.pressure.copy()))
        else:
            assert f.solve(report_every=0, callback=lambda res: seen.append(f.pressure.copy()))["converged"]
    # the callback reads the pressure as it is set, and the last one read is the answer
    np.testing.assert_array_equal(seen[-1], f.pressure)
    return f


# an outlet's pressure level drives nothing: into 1 Pa a channel ran at 6 m/s for its inlet's
# 0.01 m/s without converging, at 101325 Pa it diverged; between outlets at 101325.1 and
# 101325 Pa some 17794 kg/s went through for 0.034; creeping flow (1e-4 m/s, viscosity 1) into
# 101325 Pa ran all its iterations (in steps of 1e-4 s each step to its outer limit), its
# momentum residual held at 5e-3 by the pressure's spacing; converged, the steps after it
# ended unconverged (the pressure rounded at its level between the runs), and so did they
# with a force set between (its pressure added at the level)
@pytest.mark.parametrize("kind", list(_OUTLET_FLOWS))
@pytest.mark.parametrize("level", [1.0, 101325.0])
def test_an_outlets_pressure_level_is_solved_as_at_zero(level, kind):
    at0, f = _outlet_flow(0.0, kind), _outlet_flow(level, kind)
    np.testing.assert_allclose(f.velocity, at0.velocity, rtol=0, atol=1e-6 * np.abs(at0.velocity).max())
    np.testing.assert_allclose(f.pressure - level, at0.pressure, rtol=0, atol=1e-6 * np.ptp(at0.pressure))
    assert abs(f.probe((1.9, 0.1))["p"] - level - at0.probe((1.9, 0.1))["p"]) < 1e-6 * np.ptp(at0.pressure)


# periodic across its span, a channel into 101325 Pa ran at 868 m/s for its inlet's 0.01 m/s
def test_a_channel_periodic_across_its_span_into_an_outlets_pressure_level_flows_as_at_zero():
    def run(level):
        f = Flow(Mesh.cuboid(1.0, 0.2, 0.2, 20, 6, 4), 1000.0, 0.01, periodic=[("front", "back")])
        f.inlet("left", velocity=[0.01, 0.0, 0.0]).outlet("right", pressure=level)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert f.solve(report_every=0)["converged"]
        return f

    at0, f = run(0.0), run(101325.0)
    np.testing.assert_allclose(f.velocity, at0.velocity, rtol=0, atol=1e-6 * np.abs(at0.velocity).max())
    np.testing.assert_allclose(f.pressure - 101325.0, at0.pressure, rtol=0, atol=1e-6 * np.ptp(at0.pressure))


def _ribbed_channel(at):
    f = Flow(Mesh.rectangle(1.0, 0.2, 20, 10), 1.0, 0.01, conductivity=0.1, periodic=[("left", "right")])
    f.settings(energy=True, body_force=(1.0, 0.0))
    f.solid(where=lambda x, y, z: (x > at) & (x < at + 0.1) & (y < 0.08))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert f.solve(report_every=0)["converged"]
    c = f.centres
    # the cells ordered along the channel from the rib's start
    return f.velocity[np.lexsort((c[:, 1], np.round((c[:, 0] - at) % 1.0, 9)))]


# a rib on the floor touching a periodic end held the channel back as if slip at that end (the
# old code), or ran it 20 % faster under the force carried over the channel's length
@pytest.mark.parametrize("at", [0.0, 0.9])
def test_a_rib_touching_a_periodic_end_flows_as_one_inside(at):
    inside = _ribbed_channel(0.5)
    np.testing.assert_allclose(_ribbed_channel(at), inside, rtol=0, atol=1e-5 * np.abs(inside).max())


def _turbulent_ribbed_channel(at):
    f = Flow(Mesh.rectangle(1.0, 0.2, 20, 10), 1.0, 1e-4, periodic=[("left", "right")])
    f.turbulence("sst").settings(body_force=(1.0, 0.0))
    f.solid(where=lambda x, y, z: (x > at) & (x < at + 0.1) & (y < 0.08))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert f.solve(report_every=0)["converged"]
    c = f.centres
    order = np.lexsort((c[:, 1], np.round((c[:, 0] - at) % 1.0, 9)))
    return f.velocity[order], f.wall_distance[order]


# the rib's walls were not seen across the periodic pair: the wall distance upstream of a rib at
# the left end was the distance along the channel, and the flow 0.5 % off (32 % on 40 x 20 cells)
@pytest.mark.parametrize("at", [0.0, 0.9])
def test_a_turbulent_flow_past_a_rib_touching_a_periodic_end_flows_as_one_inside(at):
    inside, inside_distance = _turbulent_ribbed_channel(0.5)
    velocity, distance = _turbulent_ribbed_channel(at)
    np.testing.assert_allclose(distance, inside_distance, rtol=0, atol=1e-12)
    np.testing.assert_allclose(velocity, inside, rtol=0, atol=1e-5 * np.abs(inside).max())


def _slab_or_plane(slab, kind):
    mesh = Mesh.cuboid(1.0, 0.5, 0.1, 20, 10, 1) if slab else Mesh.rectangle(1.0, 0.5, 20, 10)
    f = Flow(mesh, 1.0, 0.01, periodic=[("front", "back")] if slab else ())
    dim = 3 if slab else 2
    if kind == "lid":
        f.wall("top", velocity=[1.0, 0.0, 0.0][:dim])
    else:  # from an inlet into an outlet over a solid block, under the weight
        f.inlet("left", velocity=[0.05, 0.0, 0.0][:dim]).outlet("right")
        f.solid(where=lambda x, y, z: (x > 0.4) & (x < 0.5) & (y < 0.2))
        f.settings(body_force=(0.0, -9.81, 0.0)[:dim])
    f.settings(tol=1e-10, max_iter=3000)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = f.solve(report_every=0)
    c = f.centres
    return r, f.velocity[np.lexsort((np.round(c[:, 1], 9), np.round(c[:, 0], 9)))][:, :2]


# one layer of cells across a periodic pair is the plane flow: the cells' faces with themselves
# stood in their momentum diagonals (a cavity under a lid at 1 m/s 3.8e-3 m/s off the plane one)
# and in the pressure correction's (the slab under its weight did not converge, 2 to 3 m/s off)
@pytest.mark.parametrize("kind", ["lid", "weight"])
def test_a_slab_one_cell_thick_between_a_periodic_pair_flows_as_the_plane(kind):
    plane_run, plane = _slab_or_plane(False, kind)
    slab_run, slab = _slab_or_plane(True, kind)
    assert plane_run["converged"] and slab_run["converged"]
    assert slab_run["iteration"] < 2 * plane_run["iteration"]
    np.testing.assert_allclose(slab, plane, rtol=0, atol=1e-8 * np.abs(plane).max())


def test_a_closed_box_at_one_temperature_away_from_the_reference_is_converged_at_rest():
    # the buoyancy is a uniform force the pressure holds: the run went on for its 5000
    # iterations at 1e-18 m/s and warned that it did not converge
    f = Flow(Mesh.rectangle(1.0, 1.0, 16, 16), 1.0, 0.01, conductivity=0.1, expansion=1e-3)
    f.settings(energy=True, gravity=(0.0, -9.81))
    f.wall("bottom", temperature=1.0).wall("top", temperature=1.0).initial(temperature=1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = f.solve(report_every=0)
    assert r["converged"] and r["iteration"] < 600
    assert f.speed.max() < 1e-6


def _slow_cavity(reference, tol=None):
    f = Flow(Mesh.rectangle(1.0, 1.0, 16, 16), 1.0, 0.01, conductivity=0.1, expansion=1e-3,
             reference_temperature=reference)
    f.settings(energy=True, gravity=(0.0, -9.81), **({"tol": tol, "max_iter": 20000} if tol else {}))
    return f.wall("left", temperature=301.0).wall("right", temperature=300.0).initial(temperature=300.5)


@pytest.fixture(scope="module")
def slow_cavity_converged():
    f = _slow_cavity(300.5, tol=1e-10)
    assert f.solve(report_every=0)["converged"]
    return f


@pytest.mark.parametrize("reference", [300.5, 300.0, 0.0])
def test_natural_convection_slow_beside_its_reference_speed_is_converged_whatever_the_reference(
        slow_cavity_converged, reference):
    # at 4e-3 m/s the momentum balance judges the run; with the buoyancy the pressure holds
    # counted in its scale it stopped at 2 to 5 times the error of the tolerance
    exact = slow_cavity_converged
    f = _slow_cavity(reference)
    r = f.solve(report_every=0)
    assert r["converged"]
    error = np.abs(f.velocity - exact.velocity).max() / np.abs(exact.velocity).max()
    assert error < 2.5e-6


def _stepped_first(f, force):
    f.settings(body_force=force)
    f.advance(1000.0, 2)
    return f


# with steps of 1000 s water under its weight diverged from rest ("diverged at t = 2000"), and
# after its weight was changed between runs reached 1e6 m/s (warning only of steps at the limit)
@pytest.mark.parametrize("make, force", [
    (lambda: _tank(1000.0, 1e-3), (0.0, -9810.0)),
    (lambda: _tank(1000.0, 1e-3, top=0.0), (0.0, -9810.0)),
    (lambda: _solved_first(_tank(1000.0, 1e-3), (0.0, -9810.0)), (0.0, -19620.0)),
    (lambda: _solved_first(_tank(1000.0, 1e-3, top=0.0), (0.0, -9810.0)), (0.0, -19620.0)),
    (lambda: _stepped_first(_tank(1000.0, 1e-3), (0.0, -19620.0)), (0.0, -9810.0)),
    (lambda: _tank(1000.0, 1e-3, top=0.0).outlet("bottom", pressure=9810.0), (0.0, -9810.0)),
    # periodic across the weight: did not converge (2.8e-4 m/s after 500 iterations in 3D)
    (lambda: _tank(1000.0, 1e-3, periodic=[("left", "right")]), (0.0, -9810.0)),
    (lambda: _tank(1000.0, 1e-3, top=1e5, periodic=[("left", "right")]), (0.0, -9810.0)),
])
def test_water_at_rest_under_its_weight_stays_at_rest_in_long_time_steps(make, force):
    f = make()
    f.settings(body_force=force)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = f.advance(1000.0, 3)
    assert r["unconverged_steps"] == 0
    slope = np.linalg.lstsq(np.c_[f.centres[:, :2], np.ones(f.n_cells)], f.pressure, rcond=None)[0]
    np.testing.assert_allclose(slope[:2], force, atol=1e-5 * np.abs(force).max())
    assert f.speed.max() < 1e-5


def test_steps_ended_at_the_outer_limit_warn_once():
    f = start_up_channel()
    with pytest.warns(RuntimeWarning) as seen:
        r = f.advance(1.0, 5, max_outer=1)
    assert [str(w.message) for w in seen] == [
        "5 of 5 time steps ended at the limit of 1 outer iterations with residuals above the tolerance "
        "1e-6, so the flow lags those steps: raise max_outer or take a smaller time step."]
    assert r["unconverged_steps"] == 5


def slab_temperature(x, t, length, diffusivity, wall, terms=100):
    """Slab at 0 from t = 0, its face x = 0 held at `wall`, the other adiabatic: the series solution."""
    theta = np.zeros_like(x)
    for k in range(terms):
        m = (2 * k + 1) * np.pi / 2
        theta += 4 / ((2 * k + 1) * np.pi) * np.sin(m * x / length) * np.exp(-m * m * diffusivity * t / length ** 2)
    return wall * (1 - theta)


@pytest.mark.parametrize("cells", [10, 80])
def test_transient_conduction_at_the_defaults_follows_the_series_solution(cells):
    # Steel, 0.1 m, to Fourier number 0.5; the fluid stays at rest, so continuity and momentum
    # are zero from the first outer iteration on.
    k, rho, cp, length = 50.0, 7800.0, 500.0, 0.1
    f = Flow(Mesh.rectangle(length, 0.01, cells, 1), rho, 1e-3, conductivity=k, specific_heat=cp)
    f.wall("left", temperature=100.0)
    f.settings(energy=True)
    t = 0.5 * length ** 2 * rho * cp / k
    r = f.advance(t / 50, 50)
    exact = slab_temperature(f.centres[:, 0], t, length, k / (rho * cp), 100.0)
    assert np.max(np.abs(f.temperature - exact)) < 0.5
    assert r["unconverged_steps"] == 0 and r["energy"] < 1e-6


def conduction_plate():
    f = Flow(Mesh.rectangle(1, 1, 20, 20), 1.0, 1e-3, conductivity=1.0)
    return f.wall("left", temperature=1.0).wall("bottom", temperature=0.0)


def heated_channel():
    f = Flow(Mesh.rectangle(3.0, 1.0, 30, 16), 1, 0.01, conductivity=0.01)
    f.inlet("left", parabolic([1.5, 0], 0.0, 1.0), temperature=0.0).outlet("right").wall("bottom", temperature=1.0)
    f.solve(report_every=0)  # the developed flow: continuity and momentum start below the tolerance
    return f


def solid_layer():
    f = Flow(Mesh.rectangle(1, 1, 12, 12), 1.0, 0.05, conductivity=0.1)
    f.wall("bottom", temperature=1.0).wall("top", temperature=0.0)
    return f.solid(where=lambda x, y, z: y < 0.25, conductivity=1.0, density=7800, specific_heat=500)


@pytest.mark.parametrize("make, dt", [(conduction_plate, 0.05), (heated_channel, 0.05)])
def test_each_step_runs_until_its_energy_residual_is_below_the_tolerance(make, dt):
    f = make()
    f.settings(energy=True)
    ends = []
    r = f.advance(dt, 5, callback=lambda k, t: ends.append(f.history[-1]))
    assert r["unconverged_steps"] == 0 and len(ends) == 5
    assert max(row[1:].max() for row in ends) < 1e-6


@pytest.mark.parametrize("make", [solid_layer, heated_channel])
def test_a_step_left_with_its_energy_above_the_tolerance_counts_as_unconverged(make):
    f = make()
    f.settings(energy=True)
    with pytest.warns(RuntimeWarning, match="^3 of 3 time steps ended at the limit of 1 outer iterations"):
        r = f.advance(1.0, 3, max_outer=1)
    assert r["continuity"] < 1e-6 and r["momentum"] < 1e-6 and r["energy"] > 1e-6
    assert r["unconverged_steps"] == 3



def turbulent_channel():
    f = Flow(Mesh.rectangle(4.0, 1.0, 40, 20, grading=2.0), 1.0, 1e-4).inlet("left", [1.0, 0.0]).outlet("right")
    return f.turbulence("sst")


TURBULENT_KEYS = ("continuity", "momentum", "turbulence")


def test_a_turbulent_time_step_runs_until_k_and_omega_are_below_the_tolerance_or_counts_as_unconverged():
    f = turbulent_channel()
    done, outers = 0, []
    for _ in range(10):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            r = f.advance(0.05, 1)
        outers.append(r["iteration"] - done)
        done = r["iteration"]
        below = all(r[k] < 1e-6 for k in TURBULENT_KEYS)
        assert below == (r["unconverged_steps"] == 0) and (below or outers[-1] == 20)
    assert below and min(outers) < 20


def graded(a, b, n, ratio):
    """n + 1 points from a to b whose last spacing is `ratio` times the first."""
    w = np.concatenate([[0.0], np.cumsum(ratio ** (np.arange(n) / (n - 1)))])
    return a + (b - a) * w / w[-1]


def backward_facing_step():
    """Step of height 1 under a channel of height 1: inlet 4 upstream, outlet 20 downstream."""
    xs = np.concatenate([graded(-4.0, 0.0, 16, 0.2)[:-1], graded(0.0, 20.0, 60, 8.0)])
    half = lambda a, b: np.concatenate([graded(a, (a + b) / 2, 8, 6.0)[:-1], graded((a + b) / 2, b, 8, 1 / 6)])
    ys = np.concatenate([half(0.0, 1.0)[:-1], half(1.0, 2.0)])
    mesh = step_mesh(xs, ys)
    f = Flow(mesh, 1.0, 1e-5).inlet("inlet", [1.0, 0.0]).outlet("outlet")
    return f.turbulence("sst")


def test_over_relaxed_steady_run_stops_as_diverged_and_the_default_start_from_rest_falls():
    f = backward_facing_step()
    # SIMPLE with too little pressure relaxation: the residuals climb by nine orders
    f.settings(algorithm="simple", alpha_p=0.5, max_iter=300)
    with pytest.raises(RuntimeError, match=r"^the solution diverged at iteration \d+ \(try smaller alpha_u, "
                                           r"the upwind scheme or a finer mesh\)$"):
        f.solve(report_every=0)
    assert len(f.history) < 100
    # The default relaxation: the start from rest jumps by hundreds of times, then falls.
    g = backward_facing_step()
    g.settings(max_iter=250)
    r = g.solve(report_every=0)
    assert r["momentum"] < 1e-2 * g.history[:, 2].max()


def test_solve_callback_reads_the_flow_between_iterations():
    f = Flow(Mesh.rectangle(1, 1, 6, 6), 1.0, 0.01).wall("top", velocity=[1, 0])
    f.settings(max_iter=4)
    seen = []
    f.solve(report_every=0, callback=lambda d: seen.append(
        (d["iteration"], len(f.history), f.velocity.copy(), f.pressure.copy(), f.probe([0.5, 0.5])["u"],
         f.force("top")["total"], f.patches)))
    assert [s[:2] for s in seen] == [(1, 1), (2, 2), (3, 3), (4, 4)]
    assert not np.array_equal(seen[0][2], seen[-1][2])
    last = seen[-1]
    assert np.array_equal(last[2], f.velocity) and np.array_equal(last[3], f.pressure)
    assert last[4] == f.probe([0.5, 0.5])["u"] and np.array_equal(last[5], f.force("top")["total"])
    assert last[6] == f.patches


@pytest.mark.parametrize("change", [lambda f: f.wall("top"), lambda f: f.settings(alpha_u=0.5),
                                    lambda f: f.set_velocity(np.zeros((36, 2))), lambda f: f.solve()])
def test_solve_callback_cannot_change_the_flow(change):
    f = Flow(Mesh.rectangle(1, 1, 6, 6), 1.0, 0.01).wall("top", velocity=[1, 0])
    before = f.settings()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        f.solve(report_every=0, callback=lambda d: change(f))
    assert f.history.shape == (1, 4) and f.settings() == before
    assert f.solve(report_every=0, callback=lambda d: None)["converged"]


def test_fields_writes_and_heat_source():
    f = Flow(Mesh.rectangle(1, 1, 10, 10), 1.0, 0.01)
    f.set_velocity(np.tile([1.0, 2.0], (100, 1)))
    assert np.array_equal(f.velocity, np.tile([1.0, 2.0], (100, 1)))
    with pytest.raises(ValueError, match="'velocity' with 3 values not accepted"):
        f.set_velocity([1.0, 0.0])
    f.heat_source(2.5)
    f.heat_source(lambda x, y, z: x)
    with pytest.raises(ValueError):
        f.heat_source(np.ones(99))
    with pytest.raises(ValueError, match="must be set before the first solve"):
        f.wall("top")
    f.set_temperature(np.arange(100.0))
    assert np.array_equal(f.temperature, np.arange(100.0))


def test_inlet_function_runs_on_the_calling_thread_and_its_error_leaves_the_flow_usable():
    f = Flow(Mesh.rectangle(2, 1, 8, 4), 1.0, 0.01).outlet("right")
    threads = set()

    def bad(x, y, z):
        raise ArithmeticError("profile")

    f.inlet("left", bad)
    with pytest.raises(ArithmeticError):
        f.solve(report_every=0)

    def good(x, y, z):
        threads.add(threading.get_ident())
        return [1.0, 0.0]

    f.inlet("left", good).settings(max_iter=5)
    assert f.solve(report_every=0)["iteration"] == 5
    assert threads == {threading.get_ident()}


@pytest.mark.usefixtures("python_sigint_handler")
def test_ctrl_c_keeps_the_partial_result():
    f = Flow(Mesh.rectangle(1, 1, 48, 48), 1.0, 0.001).wall("top", velocity=[1, 0])
    f.settings(tol=0.0, max_iter=3000)  # bounded should the interrupt be lost
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            f.solve(report_every=0)
    finally:
        timer.cancel()
    assert 0 < len(f.history) < 3000 and np.abs(f.velocity).max() > 0


def test_vtk_of_a_flow_to_a_bytes_path_names_that_file(tmp_path):
    # the path was written as its repr, b'...', a file in a folder that is not there
    f = channel(6, 3)
    f.settings(max_iter=5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # not converged in 5 iterations
        f.solve(report_every=0)
    path = os.path.join(os.fsencode(tmp_path), b"r\xe9sultat.vtk")
    f.write_vtk(path)
    assert os.listdir(os.fsencode(tmp_path)) == [b"r\xe9sultat.vtk"]
    assert list(meshio.read(os.fsdecode(path)).cell_data) == ["velocity", "pressure"]


def test_vtk_and_plot_with_arrows_saved(tmp_path):
    f = channel(12, 6)
    f.settings(max_iter=20)
    f.solve(report_every=0)
    path = tmp_path / "flow.vtk"
    f.write_vtk(path)
    m = meshio.read(str(path))
    assert list(m.cell_data) == ["velocity", "pressure"]
    assert m.cell_data["velocity"][0].shape == (f.n_cells, 3)
    png = tmp_path / "v.png"
    ax = f.plot("u", title="u", vectors=True, save=str(png))
    assert ax.get_title() == "u" and len(ax.collections) >= 2
    assert png.stat().st_size > 0
    from PIL import Image
    img = np.asarray(Image.open(png).convert("L"))
    plain = tmp_path / "p.png"
    f.plot("u", title="u", save=str(plain))
    assert not np.array_equal(img, np.asarray(Image.open(plain).convert("L")))  # arrows are in the file


def test_arrows_over_a_long_channel_keep_the_field_not_to_scale(tmp_path):
    from PIL import Image
    f = Flow(Mesh.rectangle(2.0, 0.1, 20, 2), 1, 0.01).inlet("left", (0.1, 0.0)).outlet("right")
    f.settings(max_iter=5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # not converged in 5 iterations
        f.solve(report_every=0)
    png = tmp_path / "v.png"
    ax = f.plot("speed", vectors=True, save=str(png))
    # the arrows set equal axes: a thin strip under a title saying it is not to scale
    assert ax.get_title() == "speed (axes not to scale)" and ax.get_aspect() == "auto"
    assert ax.get_aspect() == f.plot("speed").get_aspect()
    with Image.open(png) as image:
        width, height = image.size
    assert height > 0.3 * width


def test_arrows_over_a_3d_flow_are_refused_before_drawing():
    import matplotlib.pyplot as plt
    f = Flow(Mesh.cuboid(1.0, 1.0, 1.0, 2, 2, 2), 1, 0.01)
    figures = plt.get_fignums()
    with pytest.raises(ValueError) as e:
        f.plot("speed", vectors=True)
    assert str(e.value) == ("velocity arrows (vectors=True) are drawn over a 2D flow only; "
                            "plot this 3D flow without them, or write_vtk and show its "
                            "velocity in ParaView")
    assert plt.get_fignums() == figures


@pytest.mark.parametrize("peak", [1.5, "1.5"])
def test_parabolic_refuses_a_number_for_the_peak_vector(peak):
    with pytest.raises(TypeError, match=r"^the peak velocity is a vector of components"):
        parabolic(peak, 0.0, 1.0)


def test_the_history_of_a_turbulent_run_carries_its_turbulence_residual():
    f = channel().turbulence("sst")
    f.settings(max_iter=4)
    seen = []
    with pytest.warns(RuntimeWarning, match="turbulence "):
        f.solve(report_every=0, callback=seen.append)
    assert f.history.shape == (4, 5)
    assert f.history[:, 4].tolist() == [d["turbulence"] for d in seen]
    assert channel().history.shape == (0, 4)


def triangle_channel_msh(path, moved=None, clockwise=False, nx=8, ny=4):
    """A 4 x 1 channel of triangles as MSH 2.2 text ("left" inlet, "right" outlet, "wall" the
    rest), with node (i, j) of the grid moved to `moved` = ((i, j), (x, y)) when given, the
    triangles' nodes numbered clockwise when asked."""
    x, y = np.meshgrid(np.linspace(0, 4.0, nx + 1), np.linspace(0, 1.0, ny + 1), indexing="ij")
    x, y = x.ravel(), y.ravel()
    node = lambda i, j: i * (ny + 1) + j + 1  # noqa: E731
    if moved:
        (i, j), (x[node(i, j) - 1], y[node(i, j) - 1]) = moved
    elements = []
    for i in range(nx):
        for j in range(ny):
            a, b, c, d = node(i, j), node(i + 1, j), node(i + 1, j + 1), node(i, j + 1)
            elements += [(2, 4, c, b, a), (2, 4, d, c, a)] if clockwise else [(2, 4, a, b, c), (2, 4, a, c, d)]
    elements += [(1, 1, node(0, j), node(0, j + 1)) for j in range(ny)]
    elements += [(1, 2, node(nx, j), node(nx, j + 1)) for j in range(ny)]
    elements += [(1, 3, node(i, j), node(i + 1, j)) for i in range(nx) for j in (0, ny)]
    lines = ["$MeshFormat", "2.2 0 8", "$EndMeshFormat", "$PhysicalNames", "4",
             '1 1 "left"', '1 2 "right"', '1 3 "wall"', '2 4 "fluid"', "$EndPhysicalNames",
             "$Nodes", str(x.size)] + [f"{k + 1} {x[k]!r} {y[k]!r} 0" for k in range(x.size)]
    lines += ["$EndNodes", "$Elements", str(len(elements))]
    lines += [f"{k + 1} {e[0]} 2 {e[1]} {e[1]} " + " ".join(map(str, e[2:])) for k, e in enumerate(elements)]
    path.write_text("\n".join(lines + ["$EndElements", ""]))
    return str(path)


FOLDED = ("The mesh is folded near (2.35, 0.375, 0): 4 faces there have both their cells on the same side "
          "(cells turned over onto their neighbours), so no flow can be solved on it. Mesh the part again "
          "(with triangles or tetrahedra, or another quadrilateral algorithm), or mend the cells there in "
          "the mesh file.")


@pytest.mark.parametrize("start", [
    lambda m: Flow(m, 1.0, 0.01).inlet("left", [1, 0]).outlet("right").solve(report_every=0),
    lambda m: qorvane.CompressibleFlow(m).solve(max_iter=2),
    lambda m: qorvane.TwoPhaseFlow(m, {"density": 1000, "viscosity": 1e-3}, {"density": 1, "viscosity": 1e-5}),
], ids=["Flow", "CompressibleFlow", "TwoPhaseFlow"])
def test_a_folded_mesh_file_is_refused_naming_where_before_any_solve(tmp_path, start):
    # A node moved past its neighbour turns two triangles over onto theirs: the flow diverged at
    # iteration 5 and said to try a finer mesh.
    folded = Mesh.read(triangle_channel_msh(tmp_path / "folded.msh", moved=((4, 2), (2.7, 0.5))))
    with pytest.raises(ValueError) as refused:
        start(folded)
    assert str(refused.value) == FOLDED
    # Triangles numbered clockwise, or a moved node that turns nothing over: sound meshes.
    for name, kw in (("clockwise", {"clockwise": True}), ("moved", {"moved": ((4, 2), (2.2, 0.6))})):
        start(Mesh.read(triangle_channel_msh(tmp_path / f"{name}.msh", **kw)))


# A z velocity given cell by cell on a 2D mesh was kept untouched by the 2D solver: out of the
# velocity a script reads, in every VTK file written. Refused as a constant one is (a function
# when the solver is built, at the solve), and the mended flow solves as a fresh one.
@pytest.mark.parametrize("give, mend, words", [
    (lambda f: f.set_velocity(np.tile([0.0, 0.0, 5.0], (16, 1))), lambda f: None,
     "the velocity has the z component 5 in cell 0, which a 2D mesh has no direction for: give 2 "
     "components, or 0 for z"),
    (lambda f: f.initial(velocity=lambda x, y, z: [0.0, 0.0, 2.5 if x > 0.5 else 0.0]).solve(report_every=0),
     lambda f: f.initial(velocity=[0.0, 0.0]),
     "the initial velocity has the z component 2.5 in cell 2, which a 2D mesh has no direction for: "
     "give 2 components, or 0 for z"),
])
def test_a_velocity_per_cell_out_of_a_2d_mesh_is_refused_and_changes_nothing(give, mend, words):
    def lid():
        f = Flow(Mesh.rectangle(1, 1, 4, 4), 1.0, 0.1).wall("top", velocity=[1, 0])
        f.settings(max_iter=5)
        return f

    f = lid()
    with pytest.raises(ValueError) as err:
        give(f)
    assert str(err.value) == words
    mend(f)
    fresh = lid()
    for flow in (f, fresh):
        with pytest.warns(RuntimeWarning):
            flow.solve(report_every=0)
    assert np.array_equal(f.velocity, fresh.velocity)
    assert not np.frombuffer(f._f.field("velocity"), "<f8").reshape(-1, 3)[:, 2].any()
    # on a 3D mesh the z component is the flow's own
    g = Flow(Mesh.cuboid(1, 1, 1, 2, 2, 2), 1.0, 0.1)
    g.set_velocity(np.tile([0.0, 0.0, 5.0], (8, 1)))
    assert np.all(g.velocity[:, 2] == 5.0)


def test_an_inlet_profile_out_of_a_2d_mesh_is_refused_at_the_build_and_the_mended_flow_solves():
    # the profile's z went nowhere (a constant one is refused when given)
    def channel(profile):
        f = Flow(Mesh.rectangle(2, 1, 8, 4), 1.0, 0.1).inlet("left", profile).outlet("right")
        f.settings(max_iter=5)
        return f

    f = channel(lambda x, y, z: [1.0, 0.0, 3.0 * y])
    with pytest.raises(ValueError) as err:
        f.solve(report_every=0)
    assert str(err.value) == ("the inlet velocity on patch 'left' has the z component 0.375, which a 2D mesh "
                              "has no direction for: give 2 components, or 0 for z")
    f.inlet("left", lambda x, y, z: [1.0, 0.0])
    fresh = channel(lambda x, y, z: [1.0, 0.0])
    for flow in (f, fresh):
        with pytest.warns(RuntimeWarning):
            flow.solve(report_every=0)
    assert np.array_equal(f.velocity, fresh.velocity)
