"""The flow run: set-up from the project, callbacks, stop, summary, and against known flows."""

import re
from decimal import Decimal

import numpy as np
import pytest

from qorvane.gui import runner as R
from qorvane.gui.project import load, new_project, save
from qorvane.model import Flow, Mesh
from qorvane.units import UnitSystem

DRIVER = ("Nothing drives the flow: add a velocity inlet, a moving wall, or gravity with the "
          "energy equation and heated walls (Loads and supports, Solve)")


def rect(lx, ly, nx, ny):
    return {"kind": "rectangle", "lx": lx, "ly": ly, "nx": nx, "ny": ny, "element": "quad4",
            "grading": 0.0}


def flow_project(bcs, **solver):
    p = new_project("cfd", 2)
    p["fluid"] = {"density": 1.0, "viscosity": 0.01}
    p["bcs"] = bcs
    p["solver"].update(solver)
    return p


CAVITY = {"top": {"type": "wall", "vx": "1", "vy": ""}}


# --- against known flows ------------------------------------------------------------------

def test_poiseuille_pressure_drop_and_mass_balance():
    L, H, umax, mu = 1.0, 0.1, 0.1, 0.01
    p = flow_project({"left": {"type": "inlet", "vx": umax, "vy": 0, "profile": "parabolic"},
                      "right": {"type": "outlet", "p": ""}}, tol=1e-7, alpha_u=0.9)
    res = R.solve(p, rect(L, H, 40, 10))
    c = res["centres"]
    first = np.isclose(c[:, 0], c[:, 0].min())
    dp = float(np.mean(res["fields"]["pressure"]["values"][first]))
    expected = 12 * mu * (2 * umax / 3) * (L - c[first, 0].min()) / H ** 2
    assert dp == pytest.approx(expected, rel=0.03)
    mass = res["values"]["mass_flow"]
    assert abs(sum(mass.values())) <= 1e-6 * abs(mass["left"])
    assert mass["top"] == 0.0 and mass["bottom"] == 0.0
    lines = res["summary"].split("\n")
    i = lines.index("Mass flow out of each boundary (kg/s per unit depth; negative = in):")
    assert [ln.split(":")[0] for ln in lines[i + 1:i + 3]] == ["  left", "  right"]
    assert lines[i + 3] == "Force of the fluid on each wall (N per unit depth):"
    assert [ln.split(":")[0] for ln in lines[i + 4:]] == ["  bottom", "  top"]


# The turbulence residual held an SST run past its cap, yet the window neither plotted nor named
# it: "Solution not converged after 2000 iterations." under continuity and momentum below 1e-6.
@pytest.mark.parametrize("turbulence, names", [("sst", ["continuity", "momentum", "turbulence"]),
                                               ("laminar", ["continuity", "momentum"])])
def test_a_run_stopped_at_its_cap_plots_and_names_every_residual_of_its_test(turbulence, names):
    log = []
    p = flow_project({"left": {"type": "inlet", "vx": "1", "vy": "0"}, "right": {"type": "outlet", "p": ""}},
                     turbulence=turbulence, max_iter=5)
    res = R.solve(p, rect(2.0, 0.5, 16, 4), lambda k, d: log.append((k, d)))
    rows = res["residuals"]
    assert rows.shape == (5, 1 + len(names) + 1)  # iteration, continuity, momentum, energy (, turbulence)
    assert [d for k, d in log if k == "residual"] == [tuple(r) for r in rows.tolist()]
    last = dict(zip(["iteration", "continuity", "momentum", "energy", "turbulence"], rows[-1]))
    named = ", ".join(f"{n} {last[n]:.3g}" + (" (above)" if last[n] >= 1e-6 else "") for n in names)
    line = (f"Residuals at the last iteration: {named}, against the tolerance 1e-06; raise the maximum "
            f"iterations (Solve step) to go on.")
    assert res["summary"].split("\n")[:2] == ["Solution not converged after 5 iterations.", line]
    assert line in [d for k, d in log if k == "log"] and line in res["warnings"]


# Ghia, Ghia and Shin (1982), Re 100: extremes of u on x = 0.5 and of v on y = 0.5.
GHIA = {"u_min": -0.21090, "v_max": 0.17527, "v_min": -0.24533}


def _centreline(c, values, axis):
    sel = np.abs(c[:, axis] - 0.5) < 1.0 / 64
    along = c[sel, 1 - axis]
    order = np.argsort(along, kind="stable")
    return values[sel][order].reshape(-1, 2).mean(axis=1)


@pytest.mark.parametrize("scheme, iterations", [("linear_upwind", 60), ("upwind", 40)])
def test_first_3d_tunnel_of_an_imported_beam_stays_bounded(tmp_path, scheme, iterations):
    # A 1 m STEP beam in water at 10 m/s, the tunnel's defaults: cell Reynolds numbers up to
    # 1e7, where a cell without flux through its faces (at rest at the start) has only a
    # viscous momentum diagonal. The first pressure correction put 4e5 m/s next to the inlet,
    # and the run diverged at iteration 3 (linear upwind) or 5 (upwind); past that, linear
    # upwind's limiter margin let the speeds at the end of the wake refinement grow to 865 m/s
    # by iteration 50.
    from qorvane import didari
    from qorvane.gui import templates
    from qorvane.gui._meshbuild import build_mesh
    from qorvane.gui.qortunnel import DidariDialog
    p = new_project("cfd", 3)
    templates._imported(p, "beam_mm.step")
    t = didari.settings(p["geometry"])
    t["on"] = True
    p["geometry"]["didari"] = t
    p["bcs"] = {k: v for k, v in didari.boundary_conditions(t, 3).items() if k != "floor"}
    DidariDialog._far_field(p)
    p["solver"].update(scheme=scheme, max_iter=iterations)
    mesh, spec = build_mesh(p, str(tmp_path))
    assert p["mesh"]["element"] == "tet4" and mesh.n_cells > 20000
    res = R.solve(p, spec, mesh=mesh)
    r = np.array(res["residuals"])
    assert len(r) == iterations and np.isfinite(r).all()
    assert max(res["fields"]["speed"]["values"]) < 20.0
    assert r[-1, 1] < 0.05 * r[:, 1].max()
    assert res["summary"].startswith(f"Solution not converged after {iterations} iterations.")


@pytest.mark.parametrize("lid", ["1e3", "1e8"])
def test_a_lid_the_mesh_cannot_resolve_is_never_reported_converged(lid):
    # Water under a lid at 1e3 or 1e8 m/s on 16 x 16 cells: the lid drags the fluid by
    # viscosity alone, at a cell Reynolds number of 6e7 or 6e12. Against the reference flux
    # rho u_lid^2 the fluid at rest has a momentum residual of 1e-13; with a floor on the
    # momentum diagonal at the lid's speed the run read 'converged after 4 iterations' with
    # at most 3.3 m/s inside (lid 1e3: after 401 iterations with 2.6 m/s).
    from qorvane.gui import project as P
    p = P.new_project("cfd", 2)
    p["bcs"] = {"top": {"type": "wall", "vx": lid, "vy": ""}}
    try:
        res = R.solve(p, rect(1.0, 1.0, 16, 16))
    except ValueError as e:
        assert str(e).startswith("The flow solution diverged at iteration "), e
        return
    assert res["summary"].startswith("Solution not converged after "), res["summary"]


def test_ghia_cavity_at_re_100_and_its_messages():
    log = []
    res = R.solve(flow_project(CAVITY, tol=1e-4, alpha_u=0.9), rect(1.0, 1.0, 64, 64),
                  lambda k, d: log.append((k, d)))
    c, v = res["centres"], res["velocity"]
    u_mid = _centreline(c, v[:, 0], 0)
    v_mid = _centreline(c, v[:, 1], 1)
    assert u_mid.min() == pytest.approx(GHIA["u_min"], rel=0.03)
    assert v_mid.max() == pytest.approx(GHIA["v_max"], rel=0.03)
    assert v_mid.min() == pytest.approx(GHIA["v_min"], rel=0.03)
    n = len(res["residuals"])
    assert res["residuals"].shape == (n, 4) and res["values"]["converged"] is True
    residuals = [d for k, d in log if k == "residual"]
    assert residuals == [tuple(r) for r in res["residuals"].tolist()]  # no worker, no thinning
    logs = [d for k, d in log if k == "log"]
    assert logs[1:3] == ["Solving steady flow ...",
                         "Steady solution converged after %d iterations." % n]
    assert res["summary"].split("\n")[0] == "Solution converged after %d iterations." % n
    assert list(res["fields"]) == ["speed", "vx", "vy", "pressure"]
    assert res["fields"]["vx"]["args"] == {"c": "x"}
    assert res["values"]["heat_flow"] == {} and set(res["values"]["forces"]) == {
        "bottom", "left", "right", "top"}
    assert all(len(f) == 2 for f in res["values"]["forces"].values())


# --- stop and the time loop ---------------------------------------------------------------

def test_a_stopped_steady_run_returns_the_partial_solution():
    calls = []

    def stop():
        calls.append(1)
        return len(calls) >= 3
    log = []
    res = R.solve(flow_project(CAVITY), rect(1.0, 1.0, 8, 8), lambda k, d: log.append(d), stop)
    assert res["summary"].startswith("Solution stopped by the user after 3 iterations.\n")
    # the window's status line read "Solved in 6.4 s." from a record that did not say
    assert res["stopped"] is True and log[-1].startswith("Stopped after ")
    assert log[-1].endswith(" s; the partial solution is shown.")
    assert res["values"]["converged"] is False
    assert len(res["residuals"]) == 3 and len(res["fields"]["speed"]["values"]) == 64


@pytest.mark.parametrize("steps, stop_at, logged", [
    (45, None, list(range(2, 46, 2))),
    (10, None, list(range(1, 11))),
    (100, 37, list(range(5, 36, 5))),
])
def test_time_loop_progress_logs_and_stop(steps, stop_at, logged):
    log = []

    def stop():
        return stop_at is not None and len([k for k, _ in log if k == "progress"]) >= stop_at
    p = flow_project(CAVITY, steady=False, dt=0.01, steps=steps, max_outer=3)
    res = R.solve(p, rect(1.0, 1.0, 4, 4), lambda k, d: log.append((k, d)), stop)
    done = stop_at or steps
    progress = [d for k, d in log if k == "progress"]
    assert progress == [i / steps for i in range(1, done + 1)]
    step_lines = [d for k, d in log if k == "log" and d.startswith("  step ")]
    assert step_lines == ["  step %d/%d, t = %s s" % (i, steps, format(i * 0.01, ".4g"))
                          for i in logged]
    headline = "Solution stopped by the user at t = %s s." if stop_at else \
        "Solution advanced to t = %s s."
    assert res["summary"].split("\n")[0] == headline % format(done * 0.01, ".6g")
    assert res["residuals"].shape == (0, 4)
    assert res.get("stopped", False) is (stop_at is not None)
    assert log[-1][1].startswith("Stopped after " if stop_at else "Finished in ")


# --- set-up against a stand-in of the flow model -------------------------------------------

class FakeFlow:
    """Records the set-up calls; solves nothing."""
    made = []

    def __init__(self, mesh, density, viscosity, **kw):
        self.mesh, self.args, self.calls = mesh, (density, viscosity, kw), []
        self.patches = list(mesh.facet_set_names)
        FakeFlow.made.append(self)

    def __getattr__(self, name):
        if name in ("wall", "inlet", "outlet", "symmetry", "turbulence", "settings", "initial"):
            return lambda *a, **k: self.calls.append((name, a, k))
        raise AttributeError(name)


@pytest.fixture
def fake(monkeypatch):
    FakeFlow.made = []
    monkeypatch.setattr(R, "Flow", FakeFlow)

    def run(p, mesh=None):
        mesh = mesh or R.load_mesh(rect(1.0, 1.0, 2, 2))
        try:
            R._solve_cfd(p, mesh, R._no_emit, R._no_stop, UnitSystem())
        except AttributeError:
            pass  # the stand-in has nothing to solve
        return FakeFlow.made[-1]
    return run


def calls(f, name):
    return [(a, k) for n, a, k in f.calls if n == name]


def test_setup_defaults_and_conversions(fake):
    p = flow_project({"left": {"type": "inlet", "vx": "2", "vy": "", "intensity": 0},
                      "right": {"type": "outlet"}, "top": {"note": "no type"},
                      "elsewhere": {"type": "outlet", "p": "abc"}},
                     turbulence="SST")
    p["fluid"] = {"density": "1.2", "viscosity": 1.8e-5, "specific_heat": "",
                  "expansion": None}
    f = fake(p)
    assert f.args == (1.2, 1.8e-5, {"conductivity": 0.0, "specific_heat": 1.0,
                                    "expansion": 0.0, "reference_temperature": 0.0})
    (a, k), = calls(f, "inlet")
    assert a == ("left", [2.0, 0.0]) and k == {"temperature": None,
                                                "turbulence_intensity": 0.05}
    assert calls(f, "outlet") == [(("right", 0.0), {})]
    assert calls(f, "wall") == [] and calls(f, "turbulence") == []
    (_, k), = calls(f, "settings")
    assert k == {"scheme": "linear_upwind", "alpha_u": None, "tol": 1e-6, "max_iter": 2000,
                 "energy": False, "gravity": [0.0, 0.0, 0.0], "reference_velocity": 0.0}
    assert calls(f, "initial") == []


def test_setup_energy_gravity_turbulence_and_initial_state(fake):
    p = flow_project({"bottom": {"type": "wall", "t": "60", "q": ""},
                      "top": {"type": "wall", "t": "", "q": " "}},
                     energy=True, turbulence="sst", wall_functions=1)
    p["fluid"].update(expansion=3e-3, reference_temperature=20.0)
    p["body"].update(gravity_on=True, gravity=["0", -9.81, 0])
    p["initial"] = {"velocity": [1, 0, 0]}
    f = fake(p)
    assert calls(f, "wall")[0] == (("bottom",), {"velocity": [0.0, 0.0], "temperature": 60.0,
                                                 "heat_flux": None})
    assert calls(f, "turbulence") == [(("sst",), {"wall_functions": True})]
    assert calls(f, "settings")[0][1]["gravity"] == [0.0, -9.81, 0.0]
    assert calls(f, "initial") == [((), {"temperature": 20.0}), ((), {"velocity": [1.0, 0.0]})]


@pytest.mark.parametrize("bcs, extra, expected", [
    ({"right": {"type": "outlet", "p": "abc"}}, {},
     ["Outlet pressure on 'right': 'abc' is not a number", DRIVER]),
    ({"top": {"type": "wall", "t": 1, "q": 2}, "left": {"type": "inlet", "vx": ""}}, {},
     ["Wall 'top': give a temperature or a heat flux, not both"]),
    ({"left": {"type": "inlet", "intensity": "  "}}, {},
     ["Turbulence intensity on 'left': enter a number"]),
    ({"top": {"type": "wall", "vx": "0.0 "}, "bottom": {"type": "wall", "vx": 0}}, {}, [DRIVER]),
    ({"nowhere": {"type": "wall", "vy": "0.00"}}, {}, []),
    ({}, {"gravity": True, "energy": True, "expansion": 0.0}, [DRIVER]),
    ({}, {"gravity": True, "energy": False, "expansion": 1e-3}, [DRIVER]),
    ({}, {"gravity": True, "energy": True, "expansion": 1e-3}, []),
    # outlets at different pressures drive the flow between them (refused, where a script solves it)
    ({"left": {"type": "outlet", "p": "0.1"}, "right": {"type": "outlet", "p": ""}}, {}, []),
    ({"left": {"type": "outlet", "p": "0"}, "right": {"type": "outlet", "p": ""}}, {}, [DRIVER]),
    # components a 2D flow has no direction for were dropped
    ({"left": {"type": "inlet", "vx": 1, "vz": "2"}}, {},
     ["Inlet velocity on 'left' vz: a 2D study has no direction for the value 2. Give 0 or "
      "leave it blank, or make the study 3D (in the window, enter the condition again in "
      "Loads and supports)."]),
    ({"left": {"type": "inlet", "vx": 1}}, {"gravity": True, "g": [0, 0, -9.81]},
     ["Gravity z: a 2D study has no direction for the value -9.81. Give 0, or make the "
      "study 3D (in the window, enter Gravity again)."]),
    ({"left": {"type": "inlet", "vx": 1}}, {"initial": [1, 0, 0.5]},
     ["Initial velocity z: a 2D study has no direction for the value 0.5. Give 0, or make "
      "the study 3D (in the window, enter Initial velocity again)."]),
    ({"left": {"type": "inlet", "vx": 1, "vz": 0}},
     {"gravity": True, "g": [0, -9.81, 0.0], "initial": [1, 0, -0.0]}, []),
    # gravity read as the other analyses read it (the run ended in "could not convert
    # string to float: ''")
    ({"left": {"type": "inlet", "vx": 1}}, {"gravity": True, "g": ["", 342.0, 0.0]}, []),
    ({"left": {"type": "inlet", "vx": 1}}, {"gravity": True, "g": ["abc", -9.81, 0.0]},
     ["Gravity x: 'abc' is not a number"]),
])
def test_setup_problems_and_drivers(fake, bcs, extra, expected):
    p = flow_project(bcs, energy=extra.get("energy", False))
    p["body"]["gravity_on"] = extra.get("gravity", False)
    if "g" in extra:
        p["body"]["gravity"] = extra["g"]
    if "initial" in extra:
        p["initial"] = {"velocity": extra["initial"]}
    p["fluid"]["expansion"] = extra.get("expansion", 0.0)
    mesh = R.load_mesh(rect(1.0, 1.0, 2, 2))
    if expected:
        with pytest.raises(ValueError) as err:
            R._solve_cfd(p, mesh, R._no_emit, R._no_stop, UnitSystem())
        assert str(err.value).split("\n") == expected
    else:
        fake(p, mesh)


_NOT_A_CHOICE = ("The project's setting 'solver.scheme' is damaged: it is not one of its "
                 "choices. Mend the file or choose it again.")


@pytest.mark.parametrize("where, value, said", [
    (("bcs", "top", "vx"), "abc", "Wall velocity on 'top' vx: 'abc' is not a number"),
    (("bcs", "top", "t"), "abc", "Wall temperature on 'top': 'abc' is not a number"),
    (("bcs", "left", "t"), "1,5", "Inlet temperature on 'left': '1,5' is not a number"),
    (("bcs", "left", "intensity"), "abc",
     "Turbulence intensity on 'left': 'abc' is not a number"),
    (("bcs", "right", "p"), "abc", "Outlet pressure on 'right': 'abc' is not a number"),
    (("fluid", "conductivity"), "abc", "Fluid thermal conductivity: 'abc' is not a number"),
    (("initial", "temperature"), "abc", "Initial temperature: 'abc' is not a number"),
    (("initial", "velocity"), ["abc", 0.0, 0.0], "Initial velocity x: 'abc' is not a number"),
    (("initial", "velocity"), 5, "the entry 'initial.velocity' is not a list"),
    (("initial", "velocity"), "abc", "the entry 'initial.velocity' is not a list"),
    (("body", "gravity"), [0.0, "abc", 0.0], "Gravity y: 'abc' is not a number"),
    (("solver", "tol"), "", "Convergence tolerance: enter a number"),
    (("solver", "max_iter"), 10.5, "Maximum iterations: enter a whole number"),
    (("solver", "reference_velocity"), "abc", "Reference velocity: 'abc' is not a number"),
    # the library's refusal: "unknown scheme 'quick' (upwind, central, linear_upwind)"
    (("solver", "scheme"), "quick", _NOT_A_CHOICE),
])
def test_a_flow_setting_the_run_refuses_is_named_by_the_check(where, value, said):
    # the check said ready, and the run then refused it once the mesh was made
    p = flow_project({"top": {"type": "wall", "vx": "1", "vy": ""},
                      "left": {"type": "inlet", "vx": 1}, "right": {"type": "outlet"}})
    p["body"]["gravity_on"] = True
    p["body"]["gravity"] = [0.0, -9.81, 0.0]
    mesh = R.load_mesh(rect(1.0, 1.0, 2, 2))
    assert R.solve_problems(p, mesh.sets) == []
    rec = p
    for key in where[:-1]:
        rec = rec[key]
    rec[where[-1]] = value
    assert R.solve_problems(p, mesh.sets) == [said]
    with pytest.raises((ValueError, TypeError)) as err:
        R._solve_cfd(p, mesh, R._no_emit, R._no_stop, UnitSystem())
    assert str(err.value) == said or said == _NOT_A_CHOICE and "unknown scheme" in str(err.value) \
        or "not a list" in said  # ended in "'int' object is not iterable"


@pytest.mark.parametrize("where, label", [
    (("fluid", "conductivity"), "Fluid thermal conductivity"),
    (("fluid", "expansion"), "Expansion coefficient"),
    (("solver", "reference_velocity"), "Reference velocity"),
    (("bcs", "left", "intensity"), "Turbulence intensity on 'left'"),
    (("bcs", "right", "p"), "Outlet pressure on 'right'"),
])
@pytest.mark.parametrize("value", [Decimal("sNaN"), np.array("")])
def test_a_value_code_put_into_a_flow_is_checked_and_run_as_its_saved_file(tmp_path, where,
                                                                            label, value):
    # the check and the run ended in "InvalidOperation" at a signalling NaN (the saved file:
    # "must be finite"), and refused a blank text in an array of no dimensions as "'' is not
    # a number" (the saved file: blank, the setting's default)
    p = flow_project({"top": {"type": "wall", "vx": "1", "vy": ""},
                      "left": {"type": "inlet", "vx": 1}, "right": {"type": "outlet"}},
                     max_iter=3)
    rec = p
    for key in where[:-1]:
        rec = rec[key]
    rec[where[-1]] = value
    save(p, str(tmp_path / "flow.qorvane"))
    saved = load(str(tmp_path / "flow.qorvane"))
    mesh = R.load_mesh(rect(1.0, 1.0, 2, 2))
    said = R.solve_problems(saved, mesh.sets)
    assert said == ([] if isinstance(value, np.ndarray) else [label + ": must be finite"])
    assert R.solve_problems(p, mesh.sets) == said
    if said:
        with pytest.raises(ValueError) as err:
            R._solve_cfd(p, mesh, R._no_emit, R._no_stop, UnitSystem())
        assert str(err.value) == said[0]
    else:
        ran = [R._solve_cfd(q, mesh, R._no_emit, R._no_stop, UnitSystem())["values"]
               for q in (p, saved)]
        assert ran[0] == ran[1]


@pytest.mark.parametrize("where, said", [
    (("bcs", "right", "p"), "Outlet pressure on 'right': '[1.0, 2.0]' is not a number"),
    (("solver", "reference_velocity"), "Reference velocity: '[1.0, 2.0]' is not a number"),
    (("fluid", "expansion"), "The project's setting 'fluid.expansion' is damaged: it is not a "
                             "number. Mend the file or enter it again.")])
def test_an_array_of_several_values_in_a_flow_setting_is_named_by_the_check(tmp_path, where,
                                                                              said):
    # the check of an outlet pressure ended in NumPy's "truth value of an array ... is
    # ambiguous"; it now names the setting as the saved file's check does
    p = flow_project({"top": {"type": "wall", "vx": "1", "vy": ""},
                      "left": {"type": "inlet", "vx": 1}, "right": {"type": "outlet"}})
    rec = p
    for key in where[:-1]:
        rec = rec[key]
    rec[where[-1]] = np.array([1.0, 2.0])
    sets = R.load_mesh(rect(1.0, 1.0, 2, 2)).sets
    save(p, str(tmp_path / "flow.qorvane"))
    assert R.solve_problems(p, sets) == [said]
    assert R.solve_problems(load(str(tmp_path / "flow.qorvane")), sets) == [said]


@pytest.mark.parametrize("key, value, said", [
    ("dt", "", "Time step: enter a number"),
    ("dt", 0, "Time step: must be greater than zero"),
    ("dt", -0.01, "Time step: must be greater than zero"),
    ("steps", 2.5, "Time steps: enter a whole number"),
    ("steps", -3, "Time steps: must be zero or more"),
    ("max_outer", "x", "Outer iterations per step: 'x' is not a number"),
    ("max_outer", 0, "Outer iterations per step: must be greater than zero"),
    ("steps", 2 ** 64, "Time steps: must be at most 18446744073709549568"),
    ("max_outer", 1e30, "Outer iterations per step: must be at most 18446744073709549568"),
])
def test_a_time_loop_setting_the_run_refuses_is_named_by_the_check(key, value, said):
    # the check said ready; the run refused it after the mesh and the flow were set up
    p = flow_project(dict(CAVITY), steady=False, dt=0.01, steps=2, max_outer=3)
    mesh = R.load_mesh(rect(1.0, 1.0, 2, 2))
    assert R.solve_problems(p, mesh.sets) == []
    p["solver"][key] = value
    assert R.solve_problems(p, mesh.sets) == [said]
    with pytest.raises(ValueError):
        R._solve_cfd(p, mesh, R._no_emit, R._no_stop, UnitSystem())
    # a steady flow does not read them
    p["solver"]["steady"] = True
    assert R.solve_problems(p, mesh.sets) == []


@pytest.mark.parametrize("steady", [True, False])
@pytest.mark.parametrize("key, value, said", [
    ("max_iter", -5, "Maximum iterations: must be zero or more"),
    ("max_iter", 1e30, "Maximum iterations: must be at most 18446744073709549568"),
    ("max_iter", 2 ** 64 - 1, "Maximum iterations: must be at most 18446744073709549568"),
    ("tol", -1e-6, "Convergence tolerance: must be zero or more"),
    ("reference_velocity", "-1", "Reference velocity: must be zero or more"),
    ("max_iter", 0, None),
    ("max_iter", 2 ** 64 - 2 ** 11, None),
    ("tol", 0, None),
    ("reference_velocity", "", None),
])
def test_an_iteration_setting_the_flow_library_refuses_is_named_by_the_check(steady, key, value, said):
    # the check said ready; the run refused it after meshing, in its library's words
    # ("max_iter must be a whole number of at least 0, not -5", "... below 2**64, not ...")
    p = flow_project(dict(CAVITY), steady=steady, dt=0.01, steps=2, max_outer=3)
    mesh = R.load_mesh(rect(1.0, 1.0, 2, 2))
    p["solver"][key] = value
    assert R.solve_problems(p, mesh.sets) == ([said] if said else [])
    if said:
        with pytest.raises(ValueError):
            R._solve_cfd(p, mesh, R._no_emit, R._no_stop, UnitSystem())


@pytest.mark.parametrize("key, value, energy, said", [
    ("conductivity", -1, False, "Fluid thermal conductivity: must be zero or more"),
    ("specific_heat", "-4180", False, "Fluid specific heat: must be zero or more"),
    ("conductivity", 0, False, None),
    ("specific_heat", "", False, None),
    # with the energy equation the material check names it, once
    ("conductivity", -1, True, "Fluid thermal conductivity: must be greater than zero"),
])
def test_a_fluid_property_the_flow_library_refuses_is_named_by_the_check(key, value, energy,
                                                                         said):
    # without the energy equation the check said ready; the run refused it after meshing
    # ("conductivity must be zero or positive, not -1")
    p = flow_project(dict(CAVITY), energy=energy)
    p["fluid"].update(conductivity=0.6, specific_heat=4180.0)
    p["fluid"][key] = value
    mesh = R.load_mesh(rect(1.0, 1.0, 2, 2))
    assert R.solve_problems(p, mesh.sets) == ([said] if said else [])
    if said and not energy:
        with pytest.raises(ValueError):
            R._solve_cfd(p, mesh, R._no_emit, R._no_stop, UnitSystem())


@pytest.mark.parametrize("turbulence, said", [
    ("laminar", []),
    ("sst", []),
    # the window shows a stored text its list lacks as it is; the run solved it laminar
    ("k-epsilon", ["The project's setting 'solver.turbulence' is damaged: it is not one of its "
                   "choices. Mend the file or choose it again."]),
])
def test_a_turbulence_model_the_run_does_not_know_is_named_by_the_check(fake, turbulence, said):
    p = flow_project({"left": {"type": "inlet", "vx": 1}, "right": {"type": "outlet"}},
                     turbulence=turbulence)
    mesh = R.load_mesh(rect(1.0, 1.0, 2, 2))
    assert R.solve_problems(p, mesh.sets) == said
    if said:
        with pytest.raises(ValueError, match="^" + re.escape(said[0]) + "$"):
            R.solve(p, rect(1.0, 1.0, 2, 2), mesh=mesh)
    else:
        assert len(calls(fake(p, mesh), "turbulence")) == (turbulence == "sst")


@pytest.mark.parametrize("velocity, said", [
    ([0.0, 1.0, 0.0], []),
    ([0.0, 1.0, 0.5], ["Initial velocity z: a 2D study has no direction for the value 0.5. "
                       "Give 0, or make the study 3D (in the window, enter Initial velocity "
                       "again)."]),
    ([float("nan"), 1.0], ["Initial velocity x: must be finite"]),
])
def test_a_scripts_array_of_an_initial_velocity_is_read_as_its_list(fake, velocity, said):
    # the check refused the array as no list, where the run solved it unchecked
    p = flow_project({"left": {"type": "inlet", "vx": 1}, "right": {"type": "outlet"}})
    mesh = R.load_mesh(rect(1.0, 1.0, 2, 2))
    for given in (velocity, np.array(velocity)):
        p["initial"] = {"velocity": given}
        assert R.solve_problems(p, mesh.sets) == said
        if said:
            with pytest.raises(ValueError, match="^" + re.escape(said[0]) + "$"):
                R._solve_cfd(p, mesh, R._no_emit, R._no_stop, UnitSystem())
        else:
            f = fake(p, mesh)
            assert calls(f, "initial") == [((), {"velocity": [0.0, 1.0]})]
            assert all(type(c) is float for c in calls(f, "initial")[0][1]["velocity"])


@pytest.mark.parametrize("gravity, said", [
    ([0.0, -9.81, 0.0], []),
    ([0.0, 0.0, -9.81], ["Gravity z: a 2D study has no direction for the value -9.81. Give 0, "
                         "or make the study 3D (in the window, enter Gravity again)."]),
])
def test_a_scripts_array_of_gravity_is_read_as_its_list(fake, gravity, said):
    # the check and the run ended in "The truth value of an array with more than one element
    # is ambiguous"
    p = flow_project({"left": {"type": "inlet", "vx": 1}, "right": {"type": "outlet"}})
    mesh = R.load_mesh(rect(1.0, 1.0, 2, 2))
    for given in (gravity, np.array(gravity), np.array(gravity, dtype=np.int64) * 0):
        p["body"].update(gravity_on=True, gravity=given)
        want = said if any(given) else []
        assert R.solve_problems(p, mesh.sets) == want
        if want:
            with pytest.raises(ValueError, match="^" + re.escape(want[0]) + "$"):
                R._solve_cfd(p, mesh, R._no_emit, R._no_stop, UnitSystem())
        else:
            read = calls(fake(p, mesh), "settings")[0][1]["gravity"]
            assert read == [float(g) for g in given]


def test_a_flow_driven_by_outlets_alone_is_the_scripts_flow():
    # the window refused it as driven by nothing
    p = flow_project({"left": {"type": "outlet", "p": "0.1"}, "right": {"type": "outlet", "p": ""}},
                     max_iter=40)
    res = R.solve(p, rect(2.0, 0.5, 16, 4))
    f = Flow(Mesh.rectangle(2.0, 0.5, 16, 4), 1.0, 0.01).outlet("left", 0.1).outlet("right", 0.0)
    f.settings(scheme="linear_upwind", max_iter=40)
    with pytest.warns(RuntimeWarning):
        f.solve(report_every=0)
    assert res["values"]["mass_flow"] == f.mass_flow()
    assert f.mass_flow()["right"] > 0.01


def test_a_flow_condition_on_an_edge_or_a_point_is_refused():
    # the flow has patches of faces only: an inlet on a point set was passed over and the
    # run went on without it
    from qorvane.model import Mesh
    m = Mesh.rectangle(1.0, 1.0, 2, 2)
    sets = {name: ("line2", m.facets(name)["line2"]) for name in m.facet_set_names}
    mesh = Mesh.from_arrays(m.nodes, m.cells, "quad4", sets, {"point_1": [0]})
    p = flow_project({"left": {"type": "inlet", "vx": 1}, "right": {"type": "outlet"},
                      "point_1": {"type": "inlet", "vx": 5}})
    with pytest.raises(ValueError) as err:
        R._solve_cfd(p, mesh, R._no_emit, R._no_stop, UnitSystem())
    assert str(err.value) == "'point_1' is an edge or a point: flow conditions need a face"


@pytest.mark.parametrize("bcs, moving", [
    ({"a": {"type": "wall", "vx": 0, "vy": "", "vz": " 0.0 "}}, False),
    ({"a": {"type": "wall", "vy": "0.00"}}, True),
    ({"a": {"type": "wall", "vy": "-0"}}, True),
    ({"a": {"type": "inlet", "vx": 2}}, False),
    ({"a": {"type": "wall"}}, False),
])
def test_moving_wall(bcs, moving):
    assert R._moving_wall(bcs) is moving


@pytest.mark.parametrize("vel, nonzero", [
    ([0, 0, 0], False), ([0, "0", 0], False), ([0, 1e-12, 0], True), ([float("nan"), 0], True),
])
def test_initial_velocity(vel, nonzero):
    assert R._initial_velocity(vel) is nonzero


def test_force_items():
    assert R._force_items([12.5, -1.0], UnitSystem()) == ["Fx = 1.2500e+01", "Fy = -1.0000e+00"]
    assert R._force_items([1000.0, 0, 2], UnitSystem({"force": "kN"})) == [
        "Fx = 1.0000e+00", "Fy = 0.0000e+00", "Fz = 2.0000e-03"]


# --- inlet profiles -----------------------------------------------------------------------

class Nodes:
    def __init__(self, pts, dim):
        self.nodes = np.array(pts, dtype=float)
        self.dim = dim

    def node_set(self, name):
        return np.arange(len(self.nodes))


def test_uniform_profile_is_the_vector_itself():
    vel = [1.0, 0.0]
    assert R._inlet_profile(None, "x", vel, "uniform") is vel
    assert R._inlet_profile(None, "x", vel, "Parabolic") is vel


@pytest.mark.parametrize("point, factor", [
    ((0, 0.5, 0), 1.0), ((0, 0.25, 0), 0.75), ((0, 0.75, 0), 0.75), ((0, 0.0, 0), 0.0),
    ((0, 1.0, 0), 0.0), ((0, 1.5, 0), 0.0), ((0, -2, 0), 0.0),
])
def test_parabolic_profile_2d(point, factor):
    f = R._inlet_profile(Nodes([[0, 0, 0], [0, 0.5, 0], [0, 1, 0]], 2), "in", [2.0, 0.0],
                         "parabolic")
    assert f(*point) == pytest.approx([2.0 * factor, 0.0])


@pytest.mark.parametrize("pts, point, expected", [
    ([[0, 0, 0], [0, 2, 1]], (0, 1, 0.5), [1.0, 2.0, 3.0]),
    ([[0, 0, 0], [0, 2, 1]], (0, 1, 0.0), [0.0, 0.0, 0.0]),
    ([[0, 0, 0], [0, 2, 1]], (0, 2, 0.5), [0.0, 0.0, 0.0]),
    ([[0, 0, 0], [0, 0, 4]], (0, 7, 1.0), [0.75, 1.5, 2.25]),  # a line: one direction only
    ([[1, 1, 1], [1, 1, 1]], (5, 5, 5), [1.0, 2.0, 3.0]),     # a point: no directions
])
def test_parabolic_profile_3d(pts, point, expected):
    f = R._inlet_profile(Nodes(pts, 3), "in", [1.0, 2.0, 3.0], "parabolic")
    got = f(*point)
    assert got == pytest.approx(expected) and len(got) == 3


# --- wind-tunnel report -------------------------------------------------------------------

class TunnelMesh:
    """A 2D or 3D mesh stand-in: "body" is a rectangle 0.1 long and 0.02 high (and deep)."""

    def __init__(self, dim):
        self.dim = dim
        if dim == 2:
            self.nodes = np.array([[0, 0, 0], [0.1, 0, 0], [0.1, 0.02, 0], [0, 0.02, 0.0]])
        else:
            self.nodes = np.array([[0, 0, 0], [0, 0.02, 0], [0, 0.02, 0.02], [0, 0, 0.02]])

    def node_set(self, name):
        return np.arange(4)

    def facets(self, name):
        return {"quad4": np.array([[0, 1, 2, 3]])}


class SolvedFlow:
    pressure = np.array([60.0, -30.0])


RECT = {"name": "plate", "kind": "rectangle", "op": "add",
        "params": {"x": 0, "y": 0, "width": 0.1, "height": 0.02}}
BOX = {"name": "block", "kind": "box", "op": "add",
       "params": {"x": 0, "y": 0, "z": 0, "dx": 0.1, "dy": 0.02, "dz": 0.02}}
AIR = {"density": 1.2, "viscosity": 1.8e-5}


def report(features, dim=2, force=(0.3, 0.06), vx="10", history=None, rollback=None, **tunnel):
    from qorvane import didari
    p = new_project("cfd", dim)
    p["geometry"].update(source="build", features=features, rollback=rollback)
    p["geometry"]["didari"].update(on=True, speed=20.0, **tunnel)
    p["bcs"] = {"inlet": {"type": "inlet", "vx": vx}}
    lines, fields = [], {}
    out = R._didari_report(p, TunnelMesh(dim), SolvedFlow(), list(force), AIR,
                           didari.settings(p["geometry"]), lines, fields, UnitSystem(),
                           history)
    return out, lines, fields


def test_tunnel_reynolds_coefficients_blockage_and_cp():
    out, lines, fields = report([RECT])
    q = 0.5 * 1.2 * 10.0 ** 2
    assert out["reynolds"] == pytest.approx(1.2 * 10 * 0.1 / 1.8e-5)
    assert list(out) == ["coefficients", "reynolds", "reference_area", "blockage"]
    assert out["reference_area"] == pytest.approx(0.02)
    assert out["coefficients"] == pytest.approx({"Cd": 0.3 / (q * 0.02),
                                                 "Cl": 0.06 / (q * 0.02)})
    assert out["blockage"] == pytest.approx(0.02 / (0.02 + 6 * 0.1))
    assert lines[:4] == ["QorDidari (flow along +x at 10 m/s):",
                         "  Reynolds number on the body length 0.1 m: 6.667e+04",
                         "  reference: frontal height 0.02 m per unit depth",
                         "  Cd = 0.2500, Cl = 0.0500"]
    assert lines[4] == "  blockage (frontal area / tunnel section): 3.2%"
    assert lines[-1].startswith("  Cp = p / (rho U² / 2)")
    cp = fields["cp"]
    assert (cp["label"], cp["kind"], cp["loc"]) == ("Pressure coefficient Cp", None, "cell")
    assert cp["values"] == pytest.approx([1.0, -0.5])


@pytest.mark.parametrize("vx, speed", [("-15", 15.0), ("0", 20.0), ("abc", 20.0), (None, 20.0)])
def test_tunnel_reference_speed(vx, speed):
    out, lines, _ = report([RECT], vx=vx)
    assert lines[0] == "QorDidari (flow along +x at %g m/s):" % speed


def test_single_naca_wing_gets_thin_aerofoil_lift():
    wing = {"name": "wing", "kind": "naca", "op": "add",
            "params": {"code": "0012", "chord": 0.3, "aoa": 4}}
    out, lines, _ = report([wing], force=(0.5, 2.0))
    assert out["reference_area"] == 0.3
    assert out["reynolds"] == pytest.approx(1.2 * 10 * 0.3 / 1.8e-5)
    assert out["thin_airfoil_cl"] == pytest.approx(2 * np.pi * 4 * np.pi / 180, rel=1e-6)
    assert lines[2] == "  NACA 0012 at 4 degrees: coefficients on the chord 0.3 m"
    assert lines[4] == "  lift to drag ratio L/D = 4"
    assert lines[5].startswith("  thin-airfoil theory (inviscid, 2D): Cl = 0.4386;")
    second = dict(wing, name="other")
    suppressed = dict(second, suppressed=True)
    assert "thin_airfoil_cl" in report([wing, suppressed])[0]
    assert "thin_airfoil_cl" not in report([wing, second])[0]
    assert "thin_airfoil_cl" not in report([wing], area=0.5)[0]


@pytest.mark.parametrize("suppressed, rollback", [
    (1, None),                        # as older files wrote the switch
    (1.0, None),
    (False, 1),                       # the second foil past the rollback bar
], ids=["suppressed 1", "suppressed 1.0", "rollback"])
def test_a_foil_the_build_leaves_out_leaves_the_other_the_wing(suppressed, rollback):
    """The coefficients were taken on the frontal height, as for two wings, where the
    second foil was suppressed by a 1 or stood past the rollback bar."""
    wing = {"name": "wing", "kind": "naca", "op": "add",
            "params": {"code": "0012", "chord": 0.3, "aoa": 4}}
    second = dict(wing, name="other", suppressed=suppressed)
    out, lines, _ = report([wing, second], force=(0.5, 2.0), rollback=rollback)
    assert out["reference_area"] == 0.3
    assert lines[2] == "  NACA 0012 at 4 degrees: coefficients on the chord 0.3 m"
    assert "thin_airfoil_cl" in out


@pytest.mark.parametrize("suppressed, rollback", [(True, None), (1, None), (False, 1)],
                         ids=["suppressed", "suppressed 1", "past the rollback bar"])
def test_a_shape_the_build_leaves_out_leaves_the_blockage_of_the_tunnel_it_built(suppressed,
                                                                                 rollback):
    """The tunnel's section was that of a tunnel round every feature: a suppressed plate
    four times as tall as the body made the blockage a fifth of the built tunnel's."""
    spare = {"name": "spare", "kind": "rectangle", "op": "add", "suppressed": suppressed,
             "params": {"x": 0.5, "y": 0, "width": 0.02, "height": 0.08}}
    got, lines, _ = report([RECT, spare], rollback=rollback)
    want, want_lines, _ = report([RECT])
    assert got["blockage"] == want["blockage"] == pytest.approx(0.02 / (0.02 + 6 * 0.1))
    assert lines == want_lines


def test_tunnel_3d_area_and_blockage_warning():
    out, lines, _ = report([BOX], dim=3, force=(1.0, 0.0, 2.0), area=0.5, side=0.1)
    assert list(out["coefficients"]) == ["Cd", "Cs", "Cl"]
    assert out["reference_area"] == 0.5
    assert lines[2] == "  reference: frontal area 0.5 m²"
    assert lines[3].startswith("  Cd = ") and ", Cs = " in lines[3]
    assert out["blockage"] > 0.05
    assert "  Warning: above 5 % the tunnel walls raise the drag noticeably; make the tunnel " \
           "wider." in lines
    out, lines, _ = report([BOX], dim=3, force=(1.0, 0.0, 2.0))
    assert lines[2] == "  reference: frontal area 0.0004 m² (projected from the mesh)"
    assert not any("Warning" in ln for ln in lines)


def test_tunnel_shedding_from_a_force_history():
    t = np.linspace(0, 1, 401)
    rows = [(ti, 0.3 + 0.01 * np.sin(40 * np.pi * ti), 0.06 * np.sin(20 * np.pi * ti))
            for ti in t]
    out, lines, _ = report([RECT], history=rows)
    qa = 0.5 * 1.2 * 100 * 0.02
    assert out["force_history"]["Cd"] == pytest.approx(np.array(rows)[:, 1] / qa)
    assert out["shedding"]["period"] == pytest.approx(0.1, rel=1e-3)
    assert out["shedding"]["strouhal"] == pytest.approx(0.1 / (10 * 0.1), rel=1e-3)
    assert lines[-1].startswith("  Shedding over the last ")
    out, lines, _ = report([RECT], history=rows[:20])
    assert "shedding" not in out and "force_history" in out
    assert lines[-1].startswith("  No periodic shedding found in the second half")


def test_tunnel_length_is_the_body_as_meshed():
    # the features' box leaves cuts out: a plate 0.2 long with its back half cut away had its
    # Reynolds and Strouhal numbers on 0.2
    long = dict(RECT, params=dict(RECT["params"], width=0.2))
    cut = {"name": "cut", "kind": "rectangle", "op": "cut",
           "params": {"x": 0.1, "y": -1, "width": 1, "height": 2}}
    t = np.linspace(0, 1, 401)
    rows = [(ti, 0.3, 0.06 * np.sin(20 * np.pi * ti)) for ti in t]
    out, lines, _ = report([long, cut], history=rows)
    assert out["reynolds"] == pytest.approx(1.2 * 10 * 0.1 / 1.8e-5)
    assert lines[1] == "  Reynolds number on the body length 0.1 m: 6.667e+04"
    assert out["shedding"]["strouhal"] == pytest.approx(0.1 / (10 * 0.1), rel=1e-3)
    # a mesh whose body has no extent along the flow keeps the features' box
    out, _, _ = report([BOX], dim=3, force=(1.0, 0.0, 2.0))
    assert out["reynolds"] == pytest.approx(1.2 * 10 * 0.1 / 1.8e-5)


def test_tunnel_with_zero_viscosity_fails_after_adding_cp():
    from qorvane import didari
    p = new_project("cfd", 2)
    p["geometry"].update(source="build", features=[RECT])
    fields, lines = {}, []
    with pytest.raises(ZeroDivisionError):
        R._didari_report(p, TunnelMesh(2), SolvedFlow(), [1.0, 0.0],
                         {"density": 1.2, "viscosity": 0.0}, didari.settings(p["geometry"]),
                         lines, fields, UnitSystem(), None)
    assert "cp" in fields and lines == []


def _tunnel_mesh(body="body"):
    from qorvane.model import Mesh
    m = R.load_mesh(rect(1.0, 0.5, 6, 3))
    names = {"left": "inlet", "right": "outlet", "bottom": "sides", "top": body}
    return Mesh.from_arrays(np.asarray(m.nodes)[:, :2], m.cells, "quad4",
                            facet_sets={names[n]: ("line2", m.facets(n)["line2"])
                                        for n in m.facet_set_names})


@pytest.mark.parametrize("on, source, body, steady, called", [
    (True, "build", "body", True, "steady"),
    (True, "build", "body", False, "transient"),
    (False, "build", "body", True, None),
    (True, "simple", "body", True, None),
    (True, "build", "roof", True, None),
])
def test_tunnel_report_is_called_only_for_a_built_tunnel_with_a_body(
        monkeypatch, on, source, body, steady, called):
    seen = []

    def spy(p, mesh, f, force, fl, t, lines, fields, U, history, settled=True):
        seen.append(history)
        lines.append("tunnel line")
        return {"reynolds": 1.0, "converged": "replaced"}
    monkeypatch.setattr(R, "_didari_report", spy)
    p = flow_project({"inlet": {"type": "inlet", "vx": 1}, "outlet": {"type": "outlet"},
                      "sides": {"type": "symmetry"}}, steady=steady, steps=3, max_outer=2,
                     max_iter=5)
    p["geometry"].update(source=source)
    p["geometry"]["didari"]["on"] = on
    res = R._solve_cfd(p, _tunnel_mesh(body), R._no_emit, R._no_stop, UnitSystem())
    if called is None:
        assert seen == [] and "reynolds" not in res["values"]
        return
    assert res["summary"].endswith("\ntunnel line")
    assert res["values"]["converged"] == "replaced" and res["values"]["reynolds"] == 1.0
    if called == "steady":
        assert seen == [None]
    else:
        assert len(seen[0]) == 3 and all(len(row) == 3 for row in seen[0])


def _tunnel_project(speed=10.0, vx="0", **tunnel):
    p = flow_project({"inlet": {"type": "inlet", "vx": vx}, "outlet": {"type": "outlet"},
                      "sides": {"type": "symmetry"}}, max_iter=5)
    p["geometry"].update(source="build", features=[RECT])
    p["geometry"]["didari"].update(on=True, speed=speed, **tunnel)
    return p


@pytest.mark.parametrize("speed, message", [
    ("fast", "QorDidari: the speed must be a number"),
    (None, "QorDidari: the speed must be a number"),
    (0, "QorDidari: the speed must be greater than zero"),
    (-3.0, "QorDidari: the speed must be greater than zero"),
])
def test_a_tunnel_speed_the_report_cannot_use_is_refused_before_the_solve(
        monkeypatch, speed, message):
    # a still inlet leaves the report the tunnel's own speed
    monkeypatch.setattr(R.Flow, "solve", lambda *a, **k: pytest.fail("solved"))
    with pytest.raises(ValueError) as e:
        R._solve_cfd(_tunnel_project(speed), _tunnel_mesh(), R._no_emit, R._no_stop,
                     UnitSystem())
    assert str(e.value) == message


def test_a_tunnel_speed_the_report_does_not_use_is_not_checked():
    res = R._solve_cfd(_tunnel_project("fast", vx="2"), _tunnel_mesh(), R._no_emit,
                       R._no_stop, UnitSystem())
    assert "QorDidari (flow along +x at 2 m/s):" in res["summary"].split("\n")


@pytest.mark.parametrize("tunnel, reason", [
    ({"area": "big"}, "could not convert string to float: 'big'"),
    ({"upstream": 0}, "QorDidari: the upstream distance must be greater than zero"),
])
def test_a_failed_tunnel_report_keeps_the_solution(tunnel, reason):
    res = R._solve_cfd(_tunnel_project(**tunnel), _tunnel_mesh(), R._no_emit, R._no_stop,
                       UnitSystem())
    lost = ("The wind-tunnel report could not be made (%s); the flow solution is kept. "
            "Correct the QorDidari settings and solve again for the report." % reason)
    assert res["summary"].split("\n")[-1] == lost and lost in res["warnings"]
    assert {"speed", "vx", "vy", "pressure"} <= set(res["fields"])
    assert len(res["fields"]["speed"]["values"]) == 18
    assert "body" in res["values"]["forces"] and "reynolds" not in res["values"]


def test_heated_walls_report_their_heat_and_a_temperature_field():
    p = flow_project({"top": {"type": "wall", "vx": "1", "t": "0"},
                      "bottom": {"type": "wall", "t": "10", "q": ""}},
                     energy=True, max_iter=50)
    p["fluid"].update(conductivity=0.1, specific_heat=1000.0)
    res = R.solve(p, rect(1.0, 1.0, 6, 6))
    assert list(res["fields"]) == ["speed", "vx", "vy", "pressure", "temperature"]
    heat = res["values"]["heat_flow"]
    assert list(heat) == ["top", "bottom"] and heat["bottom"] > 0 > heat["top"]
    lines = res["summary"].split("\n")
    assert lines[-2:] == ["Heat flow from '%s' into the fluid: %s W" % (n, format(heat[n], ".4g"))
                          for n in ("top", "bottom")]


def test_a_3d_duct_has_three_velocity_components_and_no_depth_text():
    p = flow_project({"left": {"type": "inlet", "vx": "0.01", "vy": "", "vz": ""},
                      "right": {"type": "outlet"}}, max_iter=30)
    p["dim"] = 3
    res = R.solve(p, {"kind": "cuboid", "lx": 1.0, "ly": 0.2, "lz": 0.2, "nx": 5, "ny": 2,
                      "nz": 2, "element": "hex8"})
    assert list(res["fields"])[:4] == ["speed", "vx", "vy", "vz"]
    assert res["velocity"].shape == (20, 3) and res["centres"].shape == (20, 3)
    lines = res["summary"].split("\n")
    assert "Mass flow out of each boundary (kg/s; negative = in):" in lines
    assert "Force of the fluid on each wall (N):" in lines
    assert all(len(f) == 3 for f in res["values"]["forces"].values())
    assert sum(1 for ln in lines if ln.count("F") == 3 and "Fz = " in ln) == 4


@pytest.mark.parametrize("solver, warned", [
    ({"steady": False, "dt": 0.05, "steps": 4, "max_outer": 1},
     "4 of 4 time steps ended at the limit of 1 outer iterations with residuals above the "
     "tolerance 1e-06, so the flow lags in those steps: raise the outer iterations per step or "
     "take a smaller time step (Solve step)."),
    ({"max_iter": 3}, "Solution not converged after 3 iterations."),
    ({"steady": False, "dt": 0.01, "steps": 2, "max_outer": 50}, None),
])
def test_a_run_that_falls_short_says_so_in_its_warnings_and_summary(recwarn, solver, warned):
    res = R.solve(flow_project(CAVITY, **solver), rect(1.0, 1.0, 8, 8))
    steady = solver.get("steady", True)
    assert res.get("warnings", [])[:1] == ([warned] if warned else [])
    if steady:  # then the residuals that held it, named
        assert len(res["warnings"]) == 2
        assert res["warnings"][1].startswith("Residuals at the last iteration: continuity ")
    else:
        assert len(res.get("warnings", [])) <= 1
    lines = res["summary"].split("\n")
    assert (warned in lines[:2]) if warned else "warnings" not in res
    # the solver's own English warning is not repeated beside the record's
    assert not [w for w in recwarn if "time steps ended" in str(w.message)
                or "steady flow did not converge" in str(w.message)]


NOT_CONVERGED = ("  These coefficients are of a flow that has not converged, so they are not "
                 "the answer yet: solve again until it converges (more iterations in the "
                 "Solve step).")


@pytest.mark.parametrize("max_iter, stop_at, marked", [(2, None, True), (5000, None, False),
                                                       (5000, 2, True)])
def test_tunnel_coefficients_of_an_unconverged_flow_say_so(max_iter, stop_at, marked):
    # the coefficients stood in the report as the tunnel's answer; only the headline said
    # that the flow had not converged
    p = _tunnel_project()
    p["solver"].update(max_iter=max_iter, tol=1e-12)
    calls = []

    def stop():
        calls.append(1)
        return stop_at is not None and len(calls) >= stop_at
    res = R._solve_cfd(p, _tunnel_mesh(), R._no_emit, stop, UnitSystem())
    lines = res["summary"].split("\n")
    at = next(i for i, line in enumerate(lines) if line.startswith("  Cd = "))
    assert res["values"]["converged"] is not marked
    assert (lines[at + 1] == NOT_CONVERGED) is marked
    assert lines.count(NOT_CONVERGED) == int(marked)


@pytest.mark.parametrize("steady", [True, False])
def test_a_folded_mesh_file_is_refused_in_the_windows_words_and_language(tmp_path, steady):
    # The flow solver's refusal came through in English whatever the window's language, with
    # no word of the Mesh step.
    from qorvane.gui.i18n import language, set_language
    from tests.test_model_flow import triangle_channel_msh

    path = triangle_channel_msh(tmp_path / "folded.msh", moved=((4, 2), (2.7, 0.5)))
    p = flow_project({"left": {"type": "inlet", "vx": 1, "vy": 0}, "right": {"type": "outlet", "p": ""}},
                     steady=steady, dt=0.01, steps=3)
    before = language()
    try:
        for code, start in (("en", "The mesh is folded: cells there are turned over"),
                            ("de", "Das Netz ist gefaltet: Zellen dort sind auf ihre Nachbarn umgeklappt")):
            p["_display"] = {"language": code}
            with pytest.raises(ValueError) as refused:
                R.solve(p, {"kind": "file", "path": path})
            text = str(refused.value)
            assert text.startswith(start)
            # the solver's own words name where
            assert text.splitlines()[-1].startswith("(The mesh is folded near (2.35, 0.375, 0): 4 faces")
    finally:
        set_language(before)


@pytest.mark.parametrize("solver, settings, refused", [
    # read as the fields read them: float() took other scripts' digits a field refuses
    ({"tol": "1e-4", "max_iter": "30.0", "reference_velocity": " "},
     {"tol": 1e-4, "max_iter": 30, "reference_velocity": 0.0}, None),
    ({"tol": "\u0661e-3"}, None, "Convergence tolerance: '\u0661e-3' is not a number"),
    ({"max_iter": "abc"}, None, "Maximum iterations: 'abc' is not a number"),
    ({"max_iter": 10 ** 400}, None, "Maximum iterations: must be finite"),
    ({"reference_velocity": "\uff12"}, None, "Reference velocity: '\uff12' is not a number"),
])
def test_flow_settings_are_read_as_the_fields_read_them(fake, solver, settings, refused):
    p = flow_project(CAVITY, **solver)
    if refused:
        with pytest.raises(ValueError) as e:
            fake(p)
        assert str(e.value) == refused
        return
    (_, k), = calls(fake(p), "settings")
    assert {key: k[key] for key in settings} == settings


def test_the_time_step_of_a_time_loop_is_read_as_its_field_reads_it(monkeypatch):
    p = flow_project(CAVITY, steady=False, dt="\u0660.01", steps=2)
    with pytest.raises(ValueError, match="^Time step: '\u0660.01' is not a number$"):
        R.solve(p, rect(1.0, 1.0, 4, 4))


@pytest.mark.parametrize("fluid, initial, refused", [
    ({"conductivity": " ", "expansion": "3e-3"}, {"velocity": [" ", "1"]}, None),
    ({"conductivity": "abc"}, {}, "Fluid thermal conductivity: 'abc' is not a number"),
    ({"reference_temperature": "\u0662\u0660"}, {},
     "Reference temperature: '\u0662\u0660' is not a number"),
    ({}, {"velocity": ["abc", 0, 0]}, "Initial velocity x: 'abc' is not a number"),
    ({}, {"temperature": "\u0663\u0660\u0660"},
     "Initial temperature: '\u0663\u0660\u0660' is not a number"),
])
def test_fluid_properties_and_the_initial_velocity_are_read_as_their_fields(fake, fluid,
                                                                              initial, refused):
    # float() failed on a blank or a text in its own words, and read other scripts' digits
    p = flow_project(CAVITY)
    p["fluid"].update(fluid)
    p["initial"].update(initial)
    if refused:
        with pytest.raises(ValueError) as e:
            fake(p)
        assert str(e.value) == refused
        return
    f = fake(p)
    assert f.args[2]["conductivity"] == 0.0 and f.args[2]["expansion"] == 3e-3
    assert calls(f, "initial") == [((), {"velocity": [0.0, 1.0]})]
    # a blank initial temperature is the fluid's reference temperature (float(" ") failed)
    p["initial"]["temperature"] = " "
    p["solver"]["energy"] = True
    p["fluid"].update(conductivity=0.6, specific_heat=4180.0, reference_temperature=15.0)
    assert calls(fake(p), "initial")[0] == ((), {"temperature": 15.0})
