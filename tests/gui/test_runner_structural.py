"""Structural model set-up of projects: material, supports, loads and their problems."""

from decimal import Decimal

import numpy as np
import pytest

from qorvane.gui import runner as R
from qorvane.gui import project as P
from qorvane.gui.project import new_project


class Spy:
    """Stands in for the elasticity problem and records what the set-up asks of it."""

    def __init__(self, mesh, E, nu, model=None, thickness=1.0, density=None):
        self.args = dict(E=E, nu=nu, model=model, thickness=thickness, density=density)
        self.calls = []

    def __getattr__(self, name):
        def call(*args, **kw):
            self.calls.append((name, args, kw))
            return self
        return call

    def named(self, name):
        return [c for c in self.calls if c[0] == name]


class FakeMesh:
    def __init__(self, dim=2, facets=("left", "right"), nodes=None):
        self.dim = dim
        self.facet_set_names = list(facets)
        self._nodes = nodes or {}

    def node_set(self, name):
        return np.array(self._nodes.get(name, []), dtype=np.int64)


@pytest.fixture
def spy(monkeypatch):
    monkeypatch.setattr(R, "Elasticity", Spy)
    monkeypatch.setattr(R, "boundary_measure", lambda mesh, name: {"right": 2.0}.get(name, 0.0))


def project(bcs, analysis="static", **top):
    p = new_project(analysis, 2)
    p["bcs"] = bcs
    p.update(top)
    return p


def test_force_on_an_edge_becomes_a_traction(spy):
    problems = []
    prob, supports = R._structural_model(
        project({"left": {"type": "fixed"}, "right": {"type": "force", "fx": "", "fy": -100}},
                thickness=0.01), FakeMesh(), problems)
    assert problems == [] and supports == ["left"]
    (_, (name, t), _), = prob.named("traction")
    assert name == "right" and t == pytest.approx([0.0, -5000.0])
    assert prob.args["model"] == "plane_stress" and prob.args["thickness"] == 0.01
    (_, _, kw), = prob.named("solver")
    assert kw["direct_mb"] >= 96 and kw["amg_mb"] > 0


def test_force_on_a_node_set_is_shared(spy):
    mesh = FakeMesh(3, facets=(), nodes={"edge": [7, 3, 5, 1]})
    prob, _ = R._structural_model(
        project({"edge": {"type": "force", "fy": -100}, "pin": {"type": "fixed"}},
                thickness=5.0), mesh, [])
    assert [c[1] for c in prob.named("point_load")] == [(n, [0.0, -25.0, 0.0])
                                                         for n in (1, 3, 5, 7)]
    assert prob.args["model"] is None and prob.args["thickness"] == 1.0


@pytest.mark.parametrize("name, mesh, text", [
    ("left", FakeMesh(), "Force on 'left': the face has no length or area to carry the force"),
    ("pt", FakeMesh(3, facets=()), "Force on 'pt': the set has no nodes to carry the force"),
])
def test_force_on_an_empty_or_zero_measure_set_is_a_problem(spy, name, mesh, text):
    problems = []
    prob, _ = R._structural_model(
        project({name: {"type": "force", "fx": 1}, "right": {"type": "fixed"}}), mesh, problems)
    assert problems == [text]
    assert not prob.named("traction") and not prob.named("point_load")


def test_modal_takes_given_displacements_as_zero_and_no_loads(spy):
    problems = []
    prob, supports = R._structural_model(
        project({"left": {"type": "displacement", "ux": 0.002, "uy": ""},
                 "pt": {"type": "traction", "tx": 1}, "right": {"type": "force", "fx": 1}},
                "modal"), FakeMesh(), problems)
    assert problems == [] and supports == ["left"]
    assert prob.named("fix") == [("fix", ("left",), {"x": 0.0})]
    assert not prob.named("traction")


@pytest.mark.parametrize("given, refused", [
    ({"ux": 0.002, "uy": ""}, True),
    ({"ux": "", "uy": -1e-3}, True),
    ({"ux": 0, "uy": ""}, False),
    ({"ux": "", "uy": ""}, False),
])
def test_transient_refuses_a_support_that_moves(spy, given, refused):
    # the solve holds supports at rest: a peak of 0 came back against a static
    # displacement that applied the value ("dynamic amplification 0.000")
    problems = []
    R._structural_model(
        project({"left": dict({"type": "displacement"}, **given), "pin": {"type": "fixed"},
                 "right": {"type": "force", "fx": 1}}, "transient"), FakeMesh(), problems)
    assert problems == ([R.tr(R._MOVING_SUPPORT_TRANSIENT).format(name="left")] if refused
                        else [])


def test_problems_are_collected(spy):
    problems = []
    bcs = {"left": {"type": "displacement", "ux": "", "uy": ""},
           "edge": {"type": "pressure", "p": 1e5},
           "right": {"type": "pressure", "p": ""}}
    p = project(bcs)
    p["body"].update(gravity_on=True)
    p["material"]["density"] = 0
    R._structural_model(p, FakeMesh(), problems)
    assert problems == [
        "'edge' is an edge or a point: tractions and pressures need a face",
        "Pressure on 'right': enter a number",
        "Density (needed for gravity): must be greater than zero",
        "Add at least one support (fixed or prescribed displacement); otherwise the body is "
        "free to move and the solution is undefined"]


def _no_direction(name, key, value):
    return (f"{name} {key}: a 2D study has no direction for the value {value}. Give 0 or "
            "leave it blank, or make the study 3D (in the window, enter the condition again "
            "in Loads and supports).")


@pytest.mark.parametrize("bc, expected", [
    # these were dropped without a word: the run reported the result of a zero load
    ({"type": "force", "fx": "", "fy": "", "fz": "-1e6"},
     [_no_direction("Force on 'right'", "fz", "-1e+06")]),
    ({"type": "traction", "tx": 1, "ty": 0, "tz": 2.5},
     [_no_direction("Traction on 'right'", "tz", "2.5")]),
    ({"type": "displacement", "ux": 0, "uy": "", "uz": "0.001"},
     [_no_direction("Displacement on 'right'", "uz", "0.001")]),
    # zeros, blanks and what is no number past the plane are not read
    ({"type": "force", "fx": 0, "fy": -100, "fz": "0"}, []),
    ({"type": "traction", "tx": 0, "ty": -1, "tz": -0.0}, []),
    ({"type": "displacement", "ux": 0, "uy": "", "uz": " "}, []),
    ({"type": "force", "fx": 0, "fy": -100, "fz": "abc"}, []),
])
def test_a_component_a_2d_study_has_no_direction_for_is_a_problem(spy, bc, expected):
    problems = []
    R._structural_model(project({"left": {"type": "fixed"}, "right": bc}), FakeMesh(),
                        problems)
    assert problems == expected


@pytest.mark.parametrize("gravity, expected, force", [
    # float() of each stopped the set-up: 'could not convert string to float', or a TypeError
    (["x", None], ["Gravity x: 'x' is not a number"], None),
    ([{"g": 1}, "-9.81", 0], ["Gravity x: '{'g': 1}' is not a number"], None),
    ([" ", None], [], [([0.0, 0.0],)]),
    # a z component was dropped: the run took no gravity at all
    ([0, 0, -9.81], ["Gravity z: a 2D study has no direction for the value -9.81. Give 0, or "
                     "make the study 3D (in the window, enter Gravity again)."], None),
    ([0, -9.81, 0], [], [([0.0, -9.81],)]),
])
def test_gravity_components_that_are_no_numbers_are_problems(spy, gravity, expected, force):
    problems = []
    p = project({"left": {"type": "fixed"}})
    p["material"]["density"] = 1.0
    p["body"].update(gravity_on=True, gravity=gravity)
    prob, _ = R._structural_model(p, FakeMesh(), problems)
    assert problems == expected
    if force is not None:  # with problems the caller stops the run
        assert [c[1] for c in prob.named("body_force")] == force


NOT_A_LIST = "the entry 'body.gravity' is not a list"


@pytest.mark.parametrize("analysis", ["static", "plastic", "buckling"])
@pytest.mark.parametrize("gravity", [5, 2.5, True, 0, np.array(2.5)])
def test_a_gravity_of_no_components_in_a_file_leaves_the_check_its_list(analysis, gravity):
    # the check of a solve raised TypeError ("'int' object is not iterable"): F5 did nothing
    # and a script's check() failed, where both gave the list of the check; then the run
    # ended in that TypeError (a 0 was solved with the standard gravity)
    p = project({"left": {"type": "fixed"}}, analysis)
    p["body"].update(gravity_on=True, gravity=gravity)
    assert R.solve_problems(p) == P.check(p) + [NOT_A_LIST]
    p["body"]["gravity"] = [0, -9.81, 2]
    assert R.solve_problems(p) == P.check(p) + [
        "Gravity z: a 2D study has no direction for the value 2. Give 0, or make the study "
        "3D (in the window, enter Gravity again)."]


@pytest.mark.parametrize("analysis, gravity_read", [
    ("cfd", True), ("dynamics", True), ("transient", True), ("modal", False)])
@pytest.mark.parametrize("gravity", [5, 0])
def test_a_gravity_of_one_number_is_refused_as_the_window_refuses_its_file(
        analysis, gravity_read, gravity):
    p = new_project(analysis, 2)
    p["body"].update(gravity_on=True, gravity=gravity)
    assert P.form_problems(p) == [NOT_A_LIST]
    assert (NOT_A_LIST in R.solve_problems(p)) == gravity_read
    p["body"]["gravity_on"] = False
    assert NOT_A_LIST not in R.solve_problems(p)


@pytest.mark.parametrize("analysis, solver, key, value, said", [
    ("static", {}, "temperature", "", "Temperature of the body: enter a number"),
    ("buckling", {}, "temperature", "abc", "Temperature of the body: 'abc' is not a number"),
    ("static", {}, "reference_temperature", None, "Stress-free temperature: enter a number"),
    # the fatigue run is a linear static one
    ("plastic", {"inelastic": "fatigue"}, "temperature", " ",
     "Temperature of the body: enter a number"),
    # runs that do not read the temperatures
    ("plastic", {"inelastic": "elastoplastic"}, "temperature", "", None),
    ("transient", {}, "temperature", "abc", None),
    ("modal", {}, "reference_temperature", None, None),
])
def test_a_thermal_loads_temperature_the_run_refuses_is_named_by_the_check(
        spy, analysis, solver, key, value, said):
    # the check said ready, and the run then refused the temperature after meshing
    p = project({"left": {"type": "fixed"}}, analysis)
    p["solver"].update(solver)
    p["material"]["thermal_expansion"] = 1.2e-5
    p["body"].update(thermal_on=True, **{key: value})
    assert R.solve_problems(p) == P.check(p) + ([said] if said else [])
    run = dict(p, analysis="static") if solver.get("inelastic") == "fatigue" else p
    problems = []
    R._structural_model(run, FakeMesh(), problems)
    assert problems == ([said] if said else [])
    p["body"]["thermal_on"] = False
    assert R.solve_problems(p) == P.check(p)


@pytest.mark.parametrize("analysis", ["static", "buckling", "plastic", "modal"])
@pytest.mark.parametrize("density, said", [
    ("abc", "Density: 'abc' is not a number"), (float("nan"), "Density: must be finite"),
    ("1,5", "Density: '1,5' is not a number"),
    # what the run takes where it needs no density
    ("", None), (None, None), (-1.0, None), (0, None)])
def test_a_density_the_structural_run_refuses_is_named_by_the_check(spy, analysis, density,
                                                                    said):
    # a static, buckling or plastic study said ready, and the run then refused the density
    # it reads without needing it
    p = project({"left": {"type": "fixed"}}, analysis)
    p["material"]["density"] = density
    problems = []
    R._structural_model(p, FakeMesh(), problems)
    if analysis == "modal":  # needs one: the material stage names every refusal
        assert R.solve_problems(p) == P.check(p) and P.check(p)
        assert said is None or said in P.check(p)
        return
    assert problems == ([said] if said else [])
    assert R.solve_problems(p) == problems


_FATIGUE = {"inelastic": "fatigue"}


@pytest.mark.parametrize("analysis, solver, density, gravity, said", [
    ("static", {}, "", None, ["Density (needed for gravity): enter a number"]),
    ("buckling", {}, 0, None, ["Density (needed for gravity): must be greater than zero"]),
    ("plastic", {}, -1.0, None, ["Density (needed for gravity): must be greater than zero"]),
    # the fatigue run's linear static solve carries the weight
    ("plastic", _FATIGUE, None, None, ["Density (needed for gravity): enter a number"]),
    ("plastic", _FATIGUE, 7850.0, ["abc", -9.81], ["Gravity x: 'abc' is not a number"]),
    ("plastic", _FATIGUE, 7850.0, [0, -9.81, 2],
     ["Gravity z: a 2D study has no direction for the value 2. Give 0, or make the study 3D "
      "(in the window, enter Gravity again)."]),
    ("plastic", _FATIGUE, 7850.0, [0, -9.81], []),
    # a modal run carries no weight
    ("modal", {}, 7850.0, ["abc", 0], []),
])
def test_gravity_the_structural_run_refuses_is_named_by_the_check(
        spy, analysis, solver, density, gravity, said):
    # the check said ready, and the run then refused the density or the gravity after
    # meshing (for fatigue, after the set-up under "plastic" had passed)
    p = project({"left": {"type": "fixed"}}, analysis)
    p["solver"].update(solver)
    p["material"]["density"] = density
    p["body"].update(gravity_on=True, gravity=gravity)
    assert R.solve_problems(p) == P.check(p) + said
    run = dict(p, analysis="static") if solver else p
    problems = []
    R._structural_model(run, FakeMesh(), problems)
    assert problems == said
    p["body"]["gravity_on"] = False
    assert R.solve_problems(p) == P.check(p)


def test_a_fatigue_runs_gravity_of_one_number_is_named_by_the_check(spy):
    # the run ended in "'int' object is not iterable" after the set-up under "plastic"
    p = project({"left": {"type": "fixed"}}, "plastic")
    p["solver"].update(_FATIGUE)
    p["body"].update(gravity_on=True, gravity=5)
    assert R.solve_problems(p) == P.check(p) + [NOT_A_LIST]
    with pytest.raises(TypeError, match="not iterable"):
        R._structural_model(dict(p, analysis="static"), FakeMesh(), [])


@pytest.mark.parametrize("analysis, solver", [("static", {}), ("buckling", {}),
                                              ("plastic", {}), ("plastic", _FATIGUE)])
@pytest.mark.parametrize("gravity, said", [
    ([0.0, -9.81], []),
    ([0, -9, 0], []),
    ([0.0, -9.81, 2.0],
     ["Gravity z: a 2D study has no direction for the value 2. Give 0, or make the study 3D "
      "(in the window, enter Gravity again)."]),
])
def test_a_scripts_array_of_gravity_is_read_as_its_list(spy, analysis, solver, gravity, said):
    # the check and the run ended in "The truth value of an array with more than one element
    # is ambiguous"
    p = project({"left": {"type": "fixed"}}, analysis)
    p["solver"].update(solver)
    p["material"]["density"] = 7850.0
    run = dict(p, analysis="static") if solver else p
    read = []
    for given in (gravity, np.array(gravity), np.array(gravity, dtype=np.float32)):
        p["body"].update(gravity_on=True, gravity=given)
        assert R.solve_problems(p) == P.check(p) + said
        problems = []
        prob, _ = R._structural_model(run, FakeMesh(), problems)
        assert problems == said
        read.append(prob.named("body_force"))
    (_, (weight,), _), = read[0]
    assert read[1] == read[0] and read[2][0][1][0] == pytest.approx(weight, rel=1e-7)


@pytest.mark.parametrize("density", ["", -1.0])
def test_a_transient_runs_density_for_its_weight_is_named_once(density):
    # the material check of a transient run names the density; gravity adds no second line
    p = project({"left": {"type": "fixed"}}, "transient")
    p["material"]["density"] = density
    p["body"].update(gravity_on=True)
    assert R.solve_problems(p) == P.check(p)
    assert sum("Density" in m for m in R.solve_problems(p)) == 1


def test_pressure_presses_along_the_nearest_facet_normal():
    fn = R._pressure_fn([[0, 0, 0], [1, 0, 0]], [[1, 0, 0], [0, 1, 0]], 1e5)
    assert fn(0.1, 0, 0) == [-1e5, 0.0, 0.0]
    assert fn(0.9, 0, 0) == [0.0, -1e5, 0.0]
    assert fn(0.5, 0, 0) == [-1e5, 0.0, 0.0]


def test_pressure_on_many_facets_takes_the_nearest_normal_as_the_whole_array_rule():
    # 30 x 30 centres on a plane with normals of their own: the grid of cubes must give the
    # facet the whole-array argmin gives (ties to the first), near the face and far from it
    g = np.arange(30) * 0.1
    centres = np.array([[x, y, 0.0] for y in g for x in g])
    normals = np.array([[np.sin(k), np.cos(k), 0.5] for k in range(len(centres))])
    fn = R._pressure_fn(centres, normals, 2e5)
    rng = np.random.default_rng(7)
    points = np.concatenate([centres + rng.uniform(-0.06, 0.06, centres.shape),
                             centres[:50] + [0.05, 0.05, 0.0],  # equally near to four centres
                             rng.uniform(-3, 6, (40, 3))])
    for x, y, z in points.tolist():
        k = int(np.argmin(np.sum((centres - np.array([x, y, z])) ** 2, axis=1)))
        assert fn(x, y, z) == [float(v) for v in -2e5 * normals[k]]


def cantilever(dim=2, element="quad9", **mesh):
    p = new_project("static", dim)
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.05, "lz": 0.05}
    p["mesh"].update(element=element, **mesh)
    p["mesh"].pop("grading", None)
    p["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fx": 0, "fy": -100}}
    return p


def test_plane_stress_cantilever_through_solve(tmp_path):
    p = cantilever(nx=40, ny=4)
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    log = []
    res = R.solve(p, spec, lambda k, d: log.append(d))
    E, nu, t = float(p["material"]["E"]), float(p["material"]["nu"]), float(p["thickness"])
    h = 0.05
    ref = 100 / (3 * E * t * h ** 3 / 12) + 100 / (5 / 6 * E / (2 * (1 + nu)) * t * h)
    assert res["values"]["max_displacement"] == pytest.approx(ref, rel=0.01)
    Rx, Ry = res["values"]["reactions"]["left"]
    assert Ry == pytest.approx(100.0, rel=1e-9) and abs(Rx) < 1e-6
    assert list(res["fields"]) == ["displacement", "ux", "uy", "von_mises", "sxx", "syy", "sxy",
                                   "s1", "s3"]
    assert res["default"] == "von_mises" and res["modes"] == []
    assert res["displacement"].shape == (729, 2) and res["stress"].shape == (729, 6)
    lines = res["summary"].split("\n")
    assert lines[0].startswith("Maximum displacement: ") and lines[0].endswith(" m)")
    assert lines[2:4] == ["Reactions at supports (N):",
                          "  left: Rx = %.4e, Ry = %.4e" % (Rx, Ry)]
    assert lines[4].startswith("Linear solver: ")
    assert log[1] == "Solving the linear static problem ..."


@pytest.mark.parametrize("analysis, E, refused", [
    ("static", 1e-220, True),
    ("transient", 1e-220, True),
    # a deflection of 2e291 m is a number: only its squares overflowed ("Total displacement
    # overflows"; the transient run's static deflection, "a value of the summary")
    ("static", 1e-200, False),
    ("transient", 1e-200, False),
])
def test_a_load_that_overflows_the_results_is_refused(tmp_path, analysis, E, refused):
    # the run was reported done with "Maximum displacement: inf m" and a residual of nan
    # (a load that can be computed with, on a material as soft as a double can be)
    p = cantilever(nx=6, ny=2)
    p["analysis"] = analysis
    p["solver"]["t_steps"] = 5
    p["material"]["E"] = E
    p["bcs"]["right"]["fx"] = 1e90
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    if not refused:
        # F L / (E A), the beam 1 m long and 0.05 m^2 in section
        values = R.solve(p, spec)["values"]
        key = "max_displacement" if analysis == "static" else "static"
        assert values[key] == pytest.approx(2e291, rel=0.01)
        return
    with pytest.raises(ValueError) as err:
        R.solve(p, spec)
    # the solve's own arithmetic overflows
    assert str(err.value).startswith(R.tr(R._OUT_OF_RANGE).split("(")[0])


@pytest.mark.parametrize("fields, values, refused", [
    ({"temperature": R._field("Temperature", "temperature", "node", [1.0, np.nan])}, {},
     "Temperature"),
    ({"ux": R._field("Displacement {c}", "displacement", "node", [0.0, -np.inf], c="x")}, {},
     "Displacement x"),
    ({}, {"reactions": {"left": [0.0, np.inf]}}, "a value of the summary"),
    ({}, {"max_von_mises": np.nan}, "a value of the summary"),
    # limits of a fatigue run: no stress, or a stress past the strength
    ({"fatigue_damage": R._field("Fatigue damage at the design life", None, "node",
                                 [np.inf])},
     {"min_safety": np.inf, "max_damage": np.inf, "min_life": "no failure"}, None),
])
def test_results_that_are_not_finite_are_refused(fields, values, refused):
    res = {"fields": fields, "values": values}
    if refused is None:
        R._refuse_overflow(res)
        return
    with pytest.raises(ValueError) as err:
        R._refuse_overflow(res)
    assert str(err.value) == R.tr(R._OVERFLOW).format(what=refused)


def test_box_static_fields_and_reaction_line(tmp_path):
    p = cantilever(3, "hex8", nx=4, ny=1, nz=1)
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    res = R.solve(p, spec)
    assert list(res["fields"]) == ["displacement", "ux", "uy", "uz", "von_mises", "sxx", "syy",
                                   "szz", "syz", "sxz", "sxy", "s1", "s3"]
    assert ", Rz = " in res["summary"].split("\n")[3]
    assert res["fields"]["uz"]["args"] == {"c": "z"}


@pytest.mark.parametrize("analysis, solver, run", [
    ("plastic", {"inelastic": "creep"}, "_solve_creep"),
    ("plastic", {}, "_solve_plastic"),
    ("static", {"plastic": True, "contact_on": True}, "_solve_plastic"),
    ("static", {"contact_on": True, "large_deflection": True}, "_solve_contact"),
    ("static", {"large_deflection": True}, "_solve_large"),
    ("transient", {"plastic": True, "contact_on": True}, "_solve_transient"),
    ("static", {}, "_solve_static"),
    ("modal", {}, "_solve_modes"),
    ("buckling", {}, "_solve_modes"),
    ("plastic", {"inelastic": "fatigue", "contact_on": True, "plastic": True}, "_add_fatigue"),
])
def test_structural_dispatch(monkeypatch, spy, analysis, solver, run):
    calls = []
    for name in ("_solve_creep", "_solve_plastic", "_solve_contact", "_solve_large",
                 "_solve_transient", "_solve_static", "_solve_modes", "_add_fatigue"):
        monkeypatch.setattr(R, name, lambda *a, _n=name: calls.append((_n, a)) or {"n": _n})
    p = project({"left": {"type": "fixed"}}, analysis)
    p["solver"] = solver
    assert R._solve_structural(p, FakeMesh(), lambda k, d: None, None)["n"] == run
    if run == "_add_fatigue":
        assert [c[0] for c in calls] == ["_solve_static", "_add_fatigue"]
        assert calls[1][1][0] is p and calls[1][1][1] == {"n": "_solve_static"}
    else:
        assert [c[0] for c in calls] == [run]


def test_structural_problems_stop_before_any_log(spy):
    log = []
    with pytest.raises(ValueError, match="^Add at least one support"):
        R._solve_structural(project({}), FakeMesh(), lambda k, d: log.append(d), None)
    assert log == []


def steel_bar(analysis, fx=-1000.0, **solver):
    p = new_project(analysis, 3)
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.05, "lz": 0.05}
    p["mesh"].update(element="tet10", nx=20, ny=1, nz=1)
    p["mesh"].pop("grading", None)
    p["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fx": fx}}
    p["solver"].update(solver)
    return p


def test_tet10_bar_first_frequency(tmp_path):
    p = steel_bar("modal", modes=3.0)
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    log = []
    res = R.solve(p, spec, lambda k, d: log.append(d))
    E, rho, h = float(p["material"]["E"]), float(p["material"]["density"]), 0.05
    f1 = 1.875104 ** 2 / (2 * np.pi) * np.sqrt(E * h ** 4 / 12 / (rho * h * h))
    f = res["values"]["frequencies"]
    assert len(f) == 3 and f[0] == pytest.approx(f1, rel=0.02)
    assert res["modes"][0]["label"] == "Mode 1: %.6g Hz" % f[0]
    lines = res["summary"].split("\n")
    assert lines[0] == "Natural frequencies:" and len(lines) == 5
    assert lines[1] == "  mode 1: %.6g Hz  (%.6g rad/s)" % (f[0], 2 * np.pi * f[0])
    assert lines[4].startswith("Subspace iterations: ")
    assert res["displacement"] is None and "stress" not in res
    assert list(res["fields"]) == ["amplitude"] and res["default"] == "amplitude"
    assert log[1] == "Computing 3 natural frequencies ..."


def test_tet10_bar_buckling_and_tension(tmp_path):
    p = steel_bar("buckling", modes=2)
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    res = R.solve(p, spec)
    E, h = float(p["material"]["E"]), 0.05
    lam = np.pi ** 2 * E * h ** 4 / 12 / 4 / 1000.0
    assert res["values"]["load_factors"][0] == pytest.approx(lam, rel=0.03)
    assert res["modes"][1]["label"].startswith("Mode 2: factor ")
    with pytest.raises(ValueError, match="no positive buckling load factor"):
        R.solve(steel_bar("buckling", fx=1000.0), spec)


def test_modes_default_counts(monkeypatch):
    asked = []

    class Model:
        def modal(self, n):
            asked.append(n)
            return type("R", (), {"frequencies": [12.5], "load_factors": [12.5],
                                  "shapes": [np.ones((2, 2))],
                                  "iterations": 3, "converged": True})()
        buckling = modal

    for modal in (True, False):
        res = R._solve_modes({"solver": {}}, Model(), None, lambda k, d: None, None, [], modal)
    assert asked == [6, 4]
    assert res["values"] == {"load_factors": [12.5]}


def test_sudden_load_doubles_the_static_deflection(tmp_path):
    p = cantilever(nx=20, ny=2)
    p["analysis"] = "transient"
    E, rho, h = float(p["material"]["E"]), float(p["material"]["density"]), 0.05
    period = 2 * np.pi / (1.875104 ** 2 * np.sqrt(E * h ** 3 / 12 / (rho * h)))
    p["solver"].update(t_dt=period / 40, t_steps=80, load_history="step")
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    log = []
    res = R.solve(p, spec, lambda k, d: log.append(d))
    amp = res["values"]["peak"] / res["values"]["static"]
    assert 1.90 <= amp <= 2.05
    lines = res["summary"].split("\n")
    assert lines[4] == "  dynamic amplification %.3f" % amp and len(lines) == 6
    assert list(res["fields"]) == ["displacement", "ux", "uy", "speed"]
    assert res["frames"]["u"].shape == (41, res["displacement"].shape[0], 2)
    assert res["frames"]["t"][0] == 0.0
    assert log[1] == "Static solution to choose the point to follow ..."


def test_blank_damping_coefficients_are_no_damping(tmp_path, monkeypatch):
    # the check lets blank text pass; the run's float() failed on ' '
    from qorvane import model
    asked = []
    real = model.Elasticity.transient
    monkeypatch.setattr(model.Elasticity, "transient",
                        lambda self, *a, **k: asked.append(k["rayleigh"]) or real(self, *a, **k))
    p = cantilever(nx=4, ny=1)
    p["analysis"] = "transient"
    p["solver"].update(t_dt=1e-4, t_steps=2, rayleigh_a=" ", rayleigh_b="")
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    R.solve(p, spec)
    assert asked == [(0.0, 0.0)]


@pytest.mark.parametrize("sv, t, factor", [
    ({}, 0.3, 1.0),
    ({"load_history": "odd"}, 0.0, 1.0),
    # a step load's time is a hidden field the check lets be: float() of it failed the run
    ({"load_history": "step", "load_time": "later"}, 0.2, 1.0),
    ({"load_history": "ramp", "load_time": 2.0}, 0.5, 0.25),
    ({"load_history": "ramp", "load_time": 2.0}, 3.0, 1.0),
    ({"load_history": "ramp", "load_time": 0}, 0.5, 0.5),
    ({"load_history": "sine", "load_time": 4.0}, 1.0, 1.0),
    ({"load_history": "sine", "load_time": 4.0}, 3.0, -1.0),
])
def test_load_history(sv, t, factor):
    assert R._load_history(sv)(t) == pytest.approx(factor)


@pytest.mark.parametrize("steps, message", [
    (0, "Load steps: must be greater than zero"),
    (0.5, "Load steps: enter a whole number from 1 to 1000"),
    ("", "Load steps: enter a number"),
    (5, None),
])
def test_large_deformation_load_steps_are_checked(steps, message):
    from qorvane.gui.project import check
    p = new_project("static", 2)
    p["solver"].update(large_deflection=True, load_steps=steps)
    problems = check(p)
    assert (message in problems) if message else not any("Load steps" in m for m in problems)


def test_large_deflection_run(tmp_path):
    p = cantilever(nx=10, ny=2)
    p["solver"].update(large_deflection=True, load_steps=3)
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    log = []
    res = R.solve(p, spec, lambda k, d: log.append(d))
    lines = res["summary"].split("\n")
    assert "Load steps: 3 (converged)" in lines and res["values"]["converged"] is True
    assert res["values"]["max_displacement"] > 0
    assert log[1] == "Solving with large deflections in 3 load steps ..."
    # the final state's stresses and the supports' reactions, as every structural run gives
    assert list(res["fields"]) == ["displacement", "ux", "uy", "von_mises", "sxx", "syy", "szz",
                                   "sxy"]
    vm = res["fields"]["von_mises"]
    assert res["values"]["max_von_mises"] == pytest.approx(float(np.max(vm["values"])))
    assert any(line.startswith("Maximum von Mises stress (cell mean): ") for line in lines)
    Rx, Ry = res["values"]["reactions"]["left"][:2]
    assert Ry == pytest.approx(100.0, rel=1e-6) and abs(Rx) < 1e-6 * 100


def _crushed_block(tmp_path, share, steps):
    """A square block held on its left side and pushed on its right one by ``share`` times
    E times its section, with large deflections in ``steps`` load steps: past about 0.15 E the
    Saint Venant-Kirchhoff law has no state to carry the push, so a step there fails."""
    p = cantilever(nx=4, ny=4)
    p["geometry"]["simple"] = {"lx": 0.1, "ly": 0.1, "lz": 0.1}
    E, t = float(p["material"]["E"]), float(p["thickness"])
    p["bcs"]["right"] = {"type": "force", "fx": -share * E * 0.1 * t, "fy": 0}
    p["solver"].update(large_deflection=True, load_steps=steps)
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    return R.solve(p, spec)


@pytest.mark.parametrize("share, steps, converged, reached", [
    (0.05, 2, True, 1.0), (0.2, 2, False, 0.5), (0.4, 4, False, 0.25), (2.0, 2, False, 0.0)])
def test_a_large_deflection_run_that_stops_short_keeps_the_load_it_reached(
        tmp_path, share, steps, converged, reached):
    # the record kept no load reached: Play grew the last converged step's shape to "100 %
    # of the load"
    res = _crushed_block(tmp_path, share, steps)
    v = res["values"]
    assert (v["converged"], v["load_reached"]) == (converged, reached)
    held = ("The run stopped at load step %d of %d, which did not converge: the results shown "
            "are those of step %d, the last converged one." % (
                round(reached * steps) + 1, steps, round(reached * steps)))
    assert (held in res["summary"].split("\n")) == (not converged), res["summary"]
    if 0 < reached < 1:  # the shape held is that of the load reached, solved in one step
        whole = _crushed_block(tmp_path, share * reached, 1)["values"]
        assert whole["converged"]
        assert v["max_displacement"] == pytest.approx(whole["max_displacement"], rel=1e-9)
    elif not reached:
        assert v["max_displacement"] == 0.0


class ContactModel:
    """Stands in for the problem of a contact run; `points` contact points, all sticking."""

    def __init__(self, points, n_nodes=4):
        self.points, self.n_nodes, self.pair = points, n_nodes, None

    def add_contact(self, a, b, friction=0.0):
        self.pair = (a, b, friction)

    def solve_contact(self, steps=1, adjust_to_touch=0.0):
        k, n = self.points, self.n_nodes
        u = np.zeros((n, 2))
        u[1, 1] = -1e-3
        return type("R", (), {
            "u": u, "status": ["stick"] * k, "pressure": np.full(k, 2e6), "augmentations": 3,
            "converged": True, "steps": steps,
            "total_normal_force": lambda self: 10.0 * k,
            "total_friction_force": lambda self: np.array([3.0 * k, 4.0 * k, 0.0]),
            "point_data": lambda self: {"contact_pressure": np.zeros(n),
                                        "contact_shear": np.zeros(n)}})()


@pytest.mark.parametrize("points, friction", [(2, 0.3), (0, 0.3), (2, ""), (0, 0)])
def test_contact_run(points, friction):
    from qorvane.units import UnitSystem
    model = ContactModel(points)
    p = {"solver": {"contact_slave": "a", "contact_master": "b", "friction": friction}}
    mesh = type("M", (), {"dim": 2, "nodes": np.zeros((4, 3))})()
    log = []
    res = R._solve_contact(p, model, [], mesh, lambda k, d: log.append(d), UnitSystem())
    mu = 0.3 if friction else 0.0
    assert log == ["Solving with contact between 'a' and 'b' (friction %g) ..." % mu]
    assert ("contact_shear" in res["fields"]) == (mu > 0)
    lines = res["summary"].split("\n")
    assert lines[0] == "Contact solution (converged, 3 augmentations)."
    if points:
        assert lines[4] == "Contact points: 2 sticking, 0 sliding, 0 open"
        assert res["values"]["peak_pressure"] == 2e6
    else:
        assert lines[3].startswith("No contact points were found between 'a' and 'b'")
        assert res["values"]["peak_pressure"] == 0.0
    assert any(line.startswith("Total friction force") for line in lines) == (mu > 0)
    assert lines[-1] == "Stresses are not shown for contact runs; the contact pressure is."
    assert res["default"] == "contact_pressure"


@pytest.mark.parametrize("steps, said", [
    (2.5, "Load steps: enter a whole number"),     # solved in 2 steps without a word
    ("x", "Load steps: 'x' is not a number"),      # refused only after meshing
    (-1, "Load steps: must be greater than zero"),
    (1e30, "Load steps: must be at most 18446744073709549568"),  # refused after meshing
    (0, None), ("", None), (None, None), (4, None), ("3", None),
    # as the saved file's list: NumPy's "truth value of an array ... is ambiguous" before,
    # and [0] read as one step
    (np.array([2.0, 3.0]), "Load steps: '[2.0, 3.0]' is not a number"),
    (np.array([0]), "Load steps: '[0]' is not a number"), (np.array([]), None)])
def test_the_load_steps_of_a_contact_run_are_checked_as_the_run_reads_them(steps, said):
    p = new_project("static", 2)
    p["bcs"] = {"left": {"type": "fixed"}}
    p["solver"].update(contact_on=True, contact_slave="top", contact_master="bottom",
                       contact_steps=steps)
    assert R.solve_problems(p, ["left", "top", "bottom"]) == ([said] if said else [])
    # another run does not read them
    p["solver"]["contact_on"] = False
    assert R.solve_problems(p, ["left", "top", "bottom"]) == []


@pytest.mark.parametrize("load, finite", [(-100.0, False), (-400000.0, True)])
def test_fatigue_run_values_stay_standard_json(tmp_path, load, finite):
    import json
    p = cantilever(nx=10, ny=2)
    p["analysis"] = "plastic"
    p["bcs"]["right"]["fy"] = load
    p["solver"].update(inelastic="fatigue", contact_on=True)
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    res = R.solve(p, spec)
    assert res["default"] == "fatigue_safety"
    assert list(res["fields"])[-3:] == ["fatigue_life", "fatigue_damage", "fatigue_safety"]
    json.dumps(res["values"], allow_nan=False)
    fatigue_part = res["summary"].split("\n\n")[1].split("\n")
    assert len(fatigue_part) == 6
    life = res["fields"]["fatigue_life"]["values"]
    if finite:
        assert isinstance(res["values"]["min_life"], float) and life.min() < 15.0
        assert fatigue_part[2].startswith("Shortest life: ")
    else:
        assert res["values"]["min_life"] == fatigue_part[2] == (
            "Every node is below the endurance limit: no fatigue failure is predicted.")
        assert np.all(life == 15.0)


@pytest.mark.parametrize("yield_stress, ultimate, said", [
    (300e6, 250e6, "Yield strength: must be at most the tensile strength"),
    ("3.0e8", "2.5e8", "Yield strength: must be at most the tensile strength"),
    (250e6, 250e6, None),
    # equal but for the roundings of a value typed in another unit, as the library takes it
    (250e6 * (1 + 1e-13), 250e6, None),
])
def test_a_fatigue_runs_yield_above_its_tensile_strength_is_named_by_the_check(
        tmp_path, yield_stress, ultimate, said):
    # the check said ready; the run refused it after the static solve, in its library's
    # words ("the yield strength cannot exceed the tensile strength")
    p = cantilever(nx=4, ny=1)
    p["analysis"] = "plastic"
    p["solver"].update(inelastic="fatigue")
    p["material"].update(yield_stress=yield_stress, ultimate=ultimate)
    assert R.solve_problems(p) == ([said] if said else [])
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    if said:
        with pytest.raises(ValueError) as e:
            R.solve(p, spec)
        assert said in str(e.value)
    else:
        assert R.solve(p, spec)["default"] == "fatigue_safety"
    # another inelastic run does not read the tensile strength
    p["solver"]["inelastic"] = "elastoplastic"
    assert R.solve_problems(p) == []


@pytest.mark.parametrize("ultimate, said", [
    (0, "Tensile strength: must be greater than zero"),
    (-250e6, "Tensile strength: must be greater than zero"),
    ("", "Tensile strength: enter a number"),
])
def test_a_fatigue_runs_tensile_strength_the_material_check_refuses_is_named_once(ultimate,
                                                                                  said):
    # the comparison with the yield strength added "Yield strength: must be at most the
    # tensile strength" to a tensile strength of 0 or below, which no yield strength mends
    p = cantilever(nx=4, ny=1)
    p["analysis"] = "plastic"
    p["solver"].update(inelastic="fatigue")
    p["material"].update(yield_stress=300e6, ultimate=ultimate)
    assert R.solve_problems(p) == [said]


@pytest.mark.parametrize("name, family, noted", [
    ("Structural steel (S275 / A36 type)", "steel", False),
    ("My TITANIUM grade", "aluminium", False),
    ("", "steel", True),
    (None, "steel", True),
])
def test_fatigue_family(name, family, noted):
    fam, note = R._fatigue_family({"name": name})
    assert fam == family and bool(note) == noted


@pytest.mark.parametrize("analysis, solver", [("static", {}),
                                              ("plastic", {"inelastic": "elastoplastic",
                                                           "load_steps": 2})])
def test_reactions_of_symmetry_planes_balance_the_load(tmp_path, analysis, solver):
    # three faces each holding one direction meet at edges: a face's reaction is the force
    # in the direction it holds, and a node held in x by two faces counts once
    p = cantilever(3, "hex8", nx=4, ny=2, nz=2)
    p["analysis"] = analysis
    p["solver"].update(solver)
    p["bcs"] = {"left": {"type": "displacement", "ux": "0", "uy": "", "uz": ""},
                "front": {"type": "displacement", "ux": "", "uy": "0", "uz": ""},
                "bottom": {"type": "displacement", "ux": "", "uy": "", "uz": "0"},
                "back": {"type": "fixed"},
                "right": {"type": "force", "fx": 1000.0, "fy": 0, "fz": 0}}
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    reactions = R.solve(p, spec)["values"]["reactions"]
    assert list(reactions) == ["left", "front", "bottom", "back"]
    for name, free in {"left": (1, 2), "front": (0, 2), "bottom": (0, 1)}.items():
        assert [reactions[name][c] for c in free] == [0.0, 0.0], name
    total = np.sum([reactions[n][:3] for n in reactions], axis=0)
    assert total == pytest.approx([-1000.0, 0.0, 0.0], abs=1e-6)


def test_elastoplastic_run_reactions_and_yield(tmp_path):
    p = cantilever(nx=10, ny=2)
    p["analysis"] = "plastic"
    p["bcs"]["right"]["fy"] = -1000.0
    p["material"]["yield_stress"] = 1e6
    p["material"]["hardening"] = 1e9
    p["solver"].update(inelastic="elastoplastic", load_steps=4)
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    res = R.solve(p, spec)
    v = res["values"]
    assert v["load_reached"] == 1.0 and len(v["steps"]) == 4
    assert v["reactions"]["left"][1] == pytest.approx(1000.0, rel=1e-6)
    assert v["reactions"]["left"][2] == 0.0
    assert res["default"] == "eq_plastic_strain" and v["max_plastic_strain"] > 0
    assert res["stress"] is None
    assert list(res["fields"]) == ["displacement", "ux", "uy", "von_mises", "eq_plastic_strain",
                                   "sxx", "syy", "szz", "sxy"]
    lines = res["summary"].split("\n")
    assert lines[1] == "Load reached: 100% of the applied loads (converged)."
    assert lines[6] == "Reactions at supports at the last step (N):"
    assert lines[7].startswith("  left: Rx = ") and "Rz" not in lines[7]


def test_an_elastoplastic_run_reads_what_the_check_passes(tmp_path):
    # a blank hardening and load steps of '2.0' pass the check; the run's float() and int()
    # failed on them ('could not convert string to float: ' '', 'invalid literal for int()')
    p = cantilever(nx=4, ny=1)
    p["analysis"] = "plastic"
    p["material"].update(yield_stress=1e6, hardening=" ")
    p["solver"].update(inelastic="elastoplastic", load_steps="2.0")
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    assert len(R.solve(p, spec)["values"]["steps"]) == 2


def test_creep_run(tmp_path):
    p = cantilever(nx=10, ny=2)
    p["analysis"] = "plastic"
    p["solver"].update(inelastic="creep", creep_A=1e-20, creep_n=3.0, creep_m=0.0,
                       creep_time=3600.0, creep_steps=2)
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    log = []
    res = R.solve(p, spec, lambda k, d: log.append(d))
    assert log[1].endswith(" in 13 time steps ...")
    assert res["values"]["time_reached"] == pytest.approx(3600.0)
    assert res["default"] == "eq_creep_strain" and res["stress"] is None
    assert list(res["fields"]) == ["displacement", "ux", "uy", "von_mises", "eq_creep_strain",
                                   "sxx", "syy", "szz", "sxy"]
    assert "converged" not in res["values"]
    assert res["summary"].split("\n")[1].endswith("(converged).")


def test_spawned_worker_sends_the_static_record(tmp_path):
    import multiprocessing as mp
    p = cantilever(nx=10, ny=2)
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    ctx = mp.get_context("spawn")
    q, stop = ctx.Queue(), ctx.Event()
    proc = ctx.Process(target=R.worker, args=(p, spec, q, stop), daemon=True)
    proc.start()
    try:
        msgs = [q.get(timeout=60)]
        while msgs[-1][0] == "log":
            msgs.append(q.get(timeout=60))
        proc.join(timeout=30)
    finally:
        if proc.is_alive():
            proc.terminate()
        proc.join(timeout=5)
    kinds = [k for k, _ in msgs]
    assert kinds == ["log", "log", "log", "done"]
    res = msgs[-1][1]
    assert res["analysis"] == "static" and res["dim"] == 2
    assert res["values"]["reactions"]["left"][1] == pytest.approx(100.0, rel=1e-9)
    assert not proc.is_alive()


def _stacked_blocks(w, h1, h2):
    from qorvane.model import Mesh
    lower = Mesh.rectangle(w, h1, 4, 2, "quad4")
    top = Mesh.rectangle(w, h2, 5, 2, "quad4")  # a different division: the faces do not match
    upper = Mesh.from_arrays(np.asarray(top.nodes) + [0.0, h1, 0.0], top.cells, "quad4",
                             facet_sets={n: ("line2", top.facets(n)["line2"])
                                         for n in top.facet_set_names})
    return Mesh.combine({"lower": lower, "upper": upper})


def test_contact_run_of_two_stacked_blocks_is_uniaxial():
    """Frictionless blocks on rollers pressed together: uniform contact pressure p, the whole
    load through the contact, and the top moving by p (h1 + h2) / E."""
    from qorvane.units import UnitSystem
    w, h1, h2, E, pr, th = 0.1, 0.05, 0.03, 1e9, 1e6, 0.01
    mesh = _stacked_blocks(w, h1, h2)
    p = project({"lower.bottom": {"type": "displacement", "ux": "", "uy": "0"},
                 "lower.left": {"type": "displacement", "ux": "0", "uy": ""},
                 "upper.left": {"type": "displacement", "ux": "0", "uy": ""},
                 "upper.top": {"type": "pressure", "p": str(pr)}}, thickness=th)
    p["material"].update(E=E, nu=0.3)
    p["solver"].update(contact_on=True, contact_slave="upper.bottom",
                       contact_master="lower.top", friction="")
    res = R._solve_structural(p, mesh, R._no_emit, UnitSystem())
    uy = res["displacement"][mesh.node_set("upper.top"), 1]
    assert np.allclose(uy, -pr * (h1 + h2) / E, rtol=0.01)
    cp = res["fields"]["contact_pressure"]["values"][mesh.node_set("upper.bottom")]
    assert np.allclose(cp, pr, rtol=0.01)
    assert res["values"]["contact_force"] == pytest.approx(pr * w * th, rel=1e-6)
    lines = res["summary"].split("\n")
    assert lines[2] == "Total contact force: 1e+05 N per unit depth"
    assert lines[3] == "Peak contact pressure: 1e+06 Pa"


def test_an_elastoplastic_run_past_collapse_shows_its_last_converged_step(tmp_path):
    # Tip load 2.2 times the collapse load sigma_y t h^2 / (4 L) of the cantilever, no
    # hardening, 4 steps: step 2 cannot converge; what is shown is step 1.
    def run(fraction, steps):
        p = cantilever(nx=10, ny=2)
        p["analysis"] = "plastic"
        t = float(p["thickness"])
        p["material"].update(yield_stress=1e6, hardening=0.0)
        p["bcs"]["right"]["fy"] = -2.2 * fraction * 1e6 * t * 0.05 ** 2 / 4
        p["solver"].update(inelastic="elastoplastic", load_steps=steps)
        _mesh, spec = R.build_mesh(p, str(tmp_path))
        return R.solve(p, spec)

    res = run(1.0, 4)
    v = res["values"]
    assert (v["converged"], v["converged_steps"], len(v["steps"])) == (False, 1, 2)
    assert v["load_reached"] == 0.25
    lines = res["summary"].split("\n")
    assert lines[1] == "Load reached: 25% of the applied loads (not converged)."
    assert ("The run stopped at load step 2 of 4, which did not converge: the results shown "
            "are those of step 1, the last converged one.") in lines
    first = run(0.25, 1)["values"]
    assert first["converged"]
    assert v["max_displacement"] == pytest.approx(first["max_displacement"], rel=1e-9)
    assert v["max_von_mises"] == pytest.approx(first["max_von_mises"], rel=1e-9)


@pytest.mark.parametrize("section, key", [("body", "thermal_on"), ("solver", "large_deflection"),
                                          ("mesh", "optimise")])
def test_a_switch_holding_a_text_is_refused_by_the_mesh_and_the_run(tmp_path, section, key):
    # bool("false") is True: a thermal strain, a large-deflection run were solved for "false"
    p = cantilever(nx=4, ny=1)
    p["body"]["temperature"] = 120.0
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    p[section][key] = "false"
    damaged = ("The project's setting '%s.%s' is damaged: it is not true or false. Mend the "
               "file or set it again." % (section, key))
    with pytest.raises(ValueError) as solved:
        R.solve(p, spec)
    with pytest.raises(ValueError) as meshed:
        R.build_mesh(p, str(tmp_path))
    assert str(solved.value) == str(meshed.value) == damaged
    p[section][key] = False
    assert R.solve(p, spec)["values"]["max_displacement"] > 0


@pytest.mark.parametrize("section, key", [("body", "thermal_on"), ("solver", "large_deflection"),
                                          ("solver", "contact_on"), ("mesh", "optimise")])
@pytest.mark.parametrize("value", [np.array([False, False]), np.array([]), np.array("false"),
                                   Decimal("NaN")])
def test_a_switch_code_put_a_value_of_no_truth_in_is_refused_as_its_saved_file(
        tmp_path, section, key, value):
    # NumPy's "truth value of an array ... is ambiguous" from the check, the mesh and the run,
    # or (an empty array, a text or NaN held so) a run with the switch read as off or on; the
    # file saved from the record (a list, "false", NaN) is refused as damaged
    p = cantilever(nx=4, ny=1)
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    p[section][key] = value
    damaged = ("The project's setting '%s.%s' is damaged: it is not true or false. Mend the "
               "file or set it again." % (section, key))
    P.save(p, str(tmp_path / "p.qorvane"))
    saved = P.load(str(tmp_path / "p.qorvane"))
    assert R.solve_problems(saved, None)[0] == damaged
    assert R.solve_problems(p, None) == R.solve_problems(saved, None)
    for run in (lambda: R.solve(p, spec), lambda: R.build_mesh(p, str(tmp_path))):
        with pytest.raises(ValueError) as err:
            run()
        assert str(err.value) == damaged


@pytest.mark.parametrize("analysis, solver, said", [
    # counts the check passes as whole numbers; int() refused the texts
    ("static", {"large_deflection": True, "load_steps": "3.0"},
     "Solving with large deflections in 3 load steps ..."),
    ("static", {"large_deflection": True, "load_steps": " 3 "},
     "Solving with large deflections in 3 load steps ..."),
    ("plastic", {"load_steps": "2e0"}, "Solving the elastoplastic problem in 2 load steps"),
    ("plastic", {"inelastic": "creep", "creep_A": 1e-30, "creep_steps": "1.0"},
     "Solving creep to"),
    ("transient", {"t_dt": 1e-4, "t_steps": "2.0"}, "Advancing 2 time steps of"),
    ("modal", {"modes": "2.0"}, "Computing 2 natural frequencies ..."),
    ("modal", {"modes": 2.5}, "Computing 2 natural frequencies ..."),
])
def test_a_count_the_check_passes_is_the_count_solved(tmp_path, analysis, solver, said):
    p = cantilever(nx=4, ny=1)
    p["analysis"] = analysis
    p["solver"].update(solver)
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    log = []
    res = R.solve(p, spec, lambda k, d: log.append(d) if k == "log" else None)
    assert any(line.startswith(said) for line in log), log
    if analysis == "modal":
        assert len(res["values"]["frequencies"]) == 2
    if "creep_steps" in solver:
        assert "in 7 time steps ..." in log[1]


@pytest.mark.parametrize("solver, said, steps, refused", [
    # blanks the check lets pass: float(" ") failed the run
    ({"friction": " ", "contact_adjust": " "}, 0.0, 1, None),
    ({"friction": 0.2, "contact_steps": "3.0"}, 0.2, 3, None),
    ({"contact_steps": "\u0663"}, 0.0, None, "Load steps: '\u0663' is not a number"),
    ({"contact_steps": float("nan")}, 0.0, None, "Load steps: must be finite"),
])
def test_contact_settings_are_read_as_the_check_reads_them(solver, said, steps, refused):
    from qorvane.units import UnitSystem
    asked = []

    class Model(ContactModel):
        def solve_contact(self, steps=1, adjust_to_touch=0.0):
            asked.append((steps, adjust_to_touch))
            return ContactModel.solve_contact(self, steps, adjust_to_touch)

    model = Model(1)
    p = {"solver": dict({"contact_slave": "a", "contact_master": "b"}, **solver)}
    mesh = type("M", (), {"dim": 2, "nodes": np.zeros((4, 3))})()
    if refused:
        with pytest.raises(ValueError) as e:
            R._solve_contact(p, model, [], mesh, lambda k, d: None, UnitSystem())
        assert str(e.value) == refused and asked == []
        return
    R._solve_contact(p, model, [], mesh, lambda k, d: None, UnitSystem())
    assert model.pair == ("a", "b", said) and asked == [(steps, 0.0)]


@pytest.mark.parametrize("density, given, problem", [
    (" ", None, None),   # blank, as the check lets it be where no density is needed
    ("7850", 7850.0, None),
    ("abc", None, "Density: 'abc' is not a number"),
])
def test_the_density_is_read_as_its_field_reads_it(spy, density, given, problem):
    # float() failed a static run on a blank or a text in its own words
    problems = []
    p = project({"left": {"type": "fixed"}})
    p["material"]["density"] = density
    prob, _supports = R._structural_model(p, FakeMesh(), problems)
    assert prob.args["density"] == given and problems == ([problem] if problem else [])


def _quarter_ring(a, b, n_arc, n_rad, element):
    """Quadratic cells of the quarter ring a <= r <= b, 0 <= angle <= 90 degrees, every node
    on its arc: sets inner and outer (the arcs), left (x = 0) and bottom (y = 0)."""
    from qorvane.model import Mesh
    nt, nr = 2 * n_arc + 1, 2 * n_rad + 1
    r = np.linspace(a, b, nr)
    t = np.linspace(0.0, np.pi / 2, nt)
    nodes = [[ri * np.cos(tj), ri * np.sin(tj)] for tj in t for ri in r]

    def at(i, j):  # i along the radius, j along the arc
        return j * nr + i

    cells = []
    for j in range(0, nt - 1, 2):
        for i in range(0, nr - 1, 2):
            c = [at(i, j), at(i + 2, j), at(i + 2, j + 2), at(i, j + 2), at(i + 1, j),
                 at(i + 2, j + 1), at(i + 1, j + 2), at(i, j + 1), at(i + 1, j + 1)]
            cells += ([c] if element == "quad9" else
                      [[c[0], c[1], c[2], c[4], c[5], c[8]], [c[0], c[2], c[3], c[8], c[6], c[7]]])
    arc = {name: [[at(i, j), at(i, j + 2), at(i, j + 1)] for j in range(0, nt - 1, 2)]
           for name, i in (("inner", 0), ("outer", nr - 1))}
    side = {name: [[at(i, j), at(i + 2, j), at(i + 1, j)] for i in range(0, nr - 1, 2)]
            for name, j in (("bottom", 0), ("left", nt - 1))}
    return Mesh.from_arrays(nodes, cells, element,
                            facet_sets={k: ("line3", v) for k, v in {**arc, **side}.items()})


@pytest.mark.parametrize("element", ["quad9", "tri6"])
def test_pressure_on_a_curved_face_pushes_square_to_it(element):
    """A quarter of a thick ring under inner pressure, on rollers: each support carries the
    pressure times the projected length of the inner arc, and the bore opens as the thick
    cylinder does. The arcs' cells are few, so their edges bend: a pressure along each edge's
    chord normal loaded the bore with its arc length (0.6 % too much)."""
    from qorvane.units import UnitSystem
    a, b, E, nu, pr, th = 0.1, 0.2, 200e9, 0.3, 1e6, 0.01
    mesh = _quarter_ring(a, b, 4, 2, element)
    p = project({"left": {"type": "displacement", "ux": "0", "uy": ""},
                 "bottom": {"type": "displacement", "ux": "", "uy": "0"},
                 "inner": {"type": "pressure", "p": str(pr)}},
                thickness=th, model2d="plane_strain")
    p["material"].update(E=E, nu=nu)
    res = R._solve_structural(p, mesh, R._no_emit, UnitSystem())
    reactions = res["values"]["reactions"]
    assert reactions["left"][0] == pytest.approx(-pr * a * th, rel=1e-9)
    assert reactions["bottom"][1] == pytest.approx(-pr * a * th, rel=1e-9)
    bore = mesh.node_set("inner")
    u = np.hypot(*res["displacement"][bore].T)
    lame = (1 + nu) / E * pr * a * a / (b * b - a * a) * ((1 - 2 * nu) * a + b * b / a)
    assert np.allclose(u, lame, rtol=2e-3)



def _moved(mesh, shift):
    """The mesh with every node moved by `shift` along each axis."""
    from qorvane.model import Mesh
    sets = {k: next((ty, np.asarray(C).tolist()) for ty, C in mesh.facets(k).items())
            for k in mesh.facet_set_names}
    (cells, _ids), = mesh.cells_by_type().values()
    nodes = np.asarray(mesh.nodes, dtype=float)[:, :mesh.dim] + shift
    return Mesh.from_arrays(nodes.tolist(), np.asarray(cells).tolist(), mesh.element,
                            facet_sets=sets)


@pytest.mark.parametrize("element, face, curved, shift", [
    ("quad9", "left", "inner", 0.0),
    ("tri6", "bottom", "inner", 0.0),
    ("tet10", "top", None, 0.0),
    # far from the origin the corners' normal and the facet's differ by their rounding
    ("tet10", "top", None, 1e5),
    ("quad9", "left", "inner", 1000.0),
    # and the flat quad4 faces of hex8 cells
    ("hex8", "top", None, 0.0),
    ("hex8", "top", None, 1e5),
])
def test_a_flat_face_of_quadratic_cells_keeps_its_corner_normal(element, face, curved, shift):
    # the pressure on a flat face is the traction along the facets' corner normal, as before
    from qorvane.model import Mesh
    mesh = _moved(Mesh.cuboid(1, 1, 1, 2, 2, 2, element) if element in ("tet10", "hex8")
                  else _quarter_ring(0.1, 0.2, 2, 2, element), shift)
    assert R.curved_facet_normals(mesh, face, R.facet_geometry(mesh, face)[1]) == {}
    if curved:  # the bore beside it bends
        normals = R.facet_geometry(mesh, curved)[1]
        assert sorted(R.curved_facet_normals(mesh, curved, normals)) == [0, 1]


def test_pressure_on_a_curved_face_of_long_triangles_pushes_square_to_it():
    """A quarter tube of tet10 cells under bore pressure, on rollers: each support carries the
    pressure times the bore's projected area. The bore's triangles are long, so a quarter of
    its rule points lie nearer another facet's centre: those took the normal of that other
    facet (0.12 % too much load on one support)."""
    from qorvane.model import Mesh
    from qorvane.units import UnitSystem
    a, b, L, pr = 0.1, 0.2, 0.05, 1e6
    box = Mesh.cuboid(b - a, np.pi / 2, L, 3, 6, 1, "tet10")
    X = np.asarray(box.nodes, dtype=float)
    r, t = a + X[:, 0], X[:, 1]  # every node mapped onto the tube, mid-side ones too
    nodes = np.stack([r * np.cos(t), r * np.sin(t), X[:, 2]], axis=1)
    sets = {k: next((ty, np.asarray(C).tolist()) for ty, C in box.facets(k).items())
            for k in box.facet_set_names}
    (cells, _ids), = box.cells_by_type().values()
    mesh = Mesh.from_arrays(nodes.tolist(), np.asarray(cells).tolist(), "tet10",
                            facet_sets=sets)
    p = project({"bottom": {"type": "displacement", "ux": "", "uy": "0", "uz": ""},
                 "top": {"type": "displacement", "ux": "0", "uy": "", "uz": ""},
                 "front": {"type": "displacement", "ux": "", "uy": "", "uz": "0"},
                 "back": {"type": "displacement", "ux": "", "uy": "", "uz": "0"},
                 "left": {"type": "pressure", "p": str(pr)}})
    p["material"].update(E=200e9, nu=0.3)
    res = R._solve_structural(p, mesh, R._no_emit, UnitSystem())
    reactions = res["values"]["reactions"]
    assert reactions["top"][0] == pytest.approx(-pr * a * L, rel=1e-9)
    assert reactions["bottom"][1] == pytest.approx(-pr * a * L, rel=1e-9)


@pytest.mark.parametrize("element", ["quad9", "tri6", "tet10"])
def test_a_force_on_a_curved_face_is_the_force_its_supports_carry(element):
    """A force spread over a curved face (a quarter arc of one quadratic edge, a quarter bore
    of few tet10 faces) is carried whole by the fixed end: its traction was the force over
    the face's three-point measure, but the solver spreads it by its own rule (1000.25 N
    for 1000 N on the arc)."""
    from qorvane.units import UnitSystem
    from tests.gui.test_runner_thermal import _quarter_tube
    if element == "tet10":
        mesh, face = _quarter_tube(0.1, 0.2, 0.05), "left"
    else:
        mesh, face = _quarter_ring(0.1, 0.2, 1, 1, element), "inner"
    given = [1000.0, -300.0, 200.0][:mesh.dim]
    force = {"type": "force", **{"f" + c: str(v) for c, v in zip("xyz", given)}}
    p = project({"bottom": {"type": "fixed"}, face: force})
    p["dim"] = mesh.dim
    res = R._solve_structural(p, mesh, R._no_emit, UnitSystem())
    assert res["values"]["reactions"]["bottom"] == pytest.approx([-c for c in given], rel=1e-12)


def test_pressure_on_a_warped_face_of_hex8_cells_pushes_square_to_it():
    """A block of hex8 cells whose front is the warped surface z = 1 + 0.6 x y (each face of
    a cell a bilinear patch of it), fixed at the back, with a pressure on the front: the back
    carries the pressure times the front's vector area, (-0.3, -0.3, 1). The pressure along
    each facet's corner normal over its bilinear area loaded it 0.57 % too much."""
    from qorvane.model import Mesh
    from qorvane.units import UnitSystem
    c, pr = 0.6, 1e6
    box = Mesh.cuboid(1, 1, 1, 2, 2, 2, "hex8")
    nodes = np.asarray(box.nodes, dtype=float).copy()
    nodes[:, 2] *= 1 + c * nodes[:, 0] * nodes[:, 1]
    sets = {k: next((ty, np.asarray(C).tolist()) for ty, C in box.facets(k).items())
            for k in box.facet_set_names}
    (cells, _ids), = box.cells_by_type().values()
    mesh = Mesh.from_arrays(nodes.tolist(), np.asarray(cells).tolist(), "hex8",
                            facet_sets=sets)
    p = project({"back": {"type": "fixed"}, "front": {"type": "pressure", "p": str(pr)}})
    p["dim"] = 3
    res = R._solve_structural(p, mesh, R._no_emit, UnitSystem())
    assert res["values"]["reactions"]["back"] == pytest.approx(
        [-pr * c / 2, -pr * c / 2, pr], rel=1e-12)
