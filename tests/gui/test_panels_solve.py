"""The Solve panel's settings of every analysis: rows, rebuilds and the
record its save writes, on the recording stand-in window."""

import json
from tkinter import ttk

import pytest

from qorvane import fatigue
from qorvane.gui import i18n, panels, widgets
from qorvane.gui import project as P
from qorvane.gui import runner
from qorvane.gui.project import new_project
from qorvane.units import UnitSystem
from tests.gui._panel_app import StandInApp
from tests.gui.test_panels import group_texts, groups
from tests.gui.test_panels import shown as _shown

pytestmark = pytest.mark.usefixtures("_restore_widget_state")

E, B = "Enhanced quad4 and hex8 (no shear locking)", "Bubble-enriched elements (conforming)"
TRANSIENT_NOTE = ("Starts from rest. Loads from the Loads step are scaled by the load history; "
                  "the density comes from the Material step.")
GRAVITY_NOTE = ("Gravity is set in the Loads and supports step; faces set Fixed there are held "
                "still. The time step is chosen for stability from the smallest element.")
NO_BODIES = "Add shapes (or import STL files) in the Geometry step: each separate shape is a body."


def shown(app, step, project=None):
    """The step shown afresh: the panel before is not saved into ``project``."""
    if project is not None and project is not app.project:
        app.panel = None
    return _shown(app, step, project)


@pytest.fixture
def app(root):
    a = StandInApp(root)
    yield a
    a.close()


class _Catalogue(dict):
    """A catalogue that translates every text."""

    def get(self, text, default=None):
        return "<" + text + ">"


@pytest.fixture
def catalogue(monkeypatch):
    monkeypatch.setattr(i18n, "_catalogue", _Catalogue())


def combo(app, label):
    """The combobox of the form row labelled ``label`` (the first such row)."""
    for lab in _all(app.form.inner, ttk.Label):
        if str(lab.cget("text")) == label:
            info = lab.grid_info()
            for w in lab.master.grid_slaves(row=int(info["row"]), column=1):
                if isinstance(w, ttk.Combobox):
                    return w
    raise LookupError(label)


def check(app, label):
    return next(w for w in _all(app.form.inner, ttk.Checkbutton) if str(w.cget("text")) == label)


def _all(w, cls):
    for c in w.winfo_children():
        if isinstance(c, cls):
            yield c
        yield from _all(c, cls)


def pick(app, label, value):
    c = combo(app, label)
    c.set(value)
    c.event_generate("<<ComboboxSelected>>")
    app.root.update()


# --- rows per analysis --------------------------------------------------------------------

@pytest.mark.parametrize("analysis, inelastic, rows, extra", [
    ("static", None, ["Equation solver", E, B, "Material behaviour"], ["Contact"]),
    ("plastic", None, ["Equation solver", "Method", "Load steps",
                       "Yield strength and hardening come from the Material step. Results: "
                       "displacement, von Mises stress and equivalent plastic strain "
                       "(cell means)."],
     []),
    ("plastic", "fatigue", ["Equation solver", E, B, "Method", "Approach", "Mean-stress correction",
                            "Load ratio R", "Design life", "Strength factor",
                            "The applied loads are the peak of each cycle. Material constants are "
                            "estimated from the tensile strength (uniform material law)."], []),
    ("plastic", "creep", ["Equation solver", "Method", "Creep coefficient A", "Creep exponent n",
                          "Time exponent m", "Creep time", "Steps per decade of time",
                          "Results: equivalent creep strain, displacement and stress at the end "
                          "time."], []),
    ("modal", None, ["Number of modes", "Equation solver", E, B], []),
    ("buckling", None, ["Number of modes", "Equation solver", E, B], []),
    ("transient", None, ["Equation solver", E, B, "Time step", "Number of steps", "Load history",
                         "Mass damping coefficient", "Stiffness damping coefficient",
                         TRANSIENT_NOTE], []),
    ("thermal", None, ["Equation solver"], []),
    ("cfd", None, ["Time", "Turbulence", "Solve the energy equation (temperature)",
                   "Convection scheme", "Maximum iterations", "Convergence tolerance",
                   "Velocity relaxation", "Reference velocity"], ["Initial conditions"]),
    ("dynamics", None, ["Duration", "Frames", "Rigid floor", "Floor level (z in 3D, y in 2D)",
                        "Friction coefficient", "Contact damping ratio", GRAVITY_NOTE],
     ["Bodies"])])
def test_rows_per_analysis(app, analysis, inelastic, rows, extra):
    p = new_project(analysis, 2)
    if inelastic:
        p["solver"]["inelastic"] = inelastic
    shown(app, "solve", p)
    assert group_texts(app, "Settings") == rows
    assert groups(app.form.inner) == ["Settings"] + extra


@pytest.mark.parametrize("analysis, values", [
    ("transient", {"t_dt": "0.1", "t_steps": "200", "load_history": "Step (applied at once)",
                   "rayleigh_a": "0", "rayleigh_b": "0"}),
    ("plastic", {"inelastic": "Elastoplastic (von Mises yield)", "load_steps": "10"}),
    ("dynamics", {"dyn_duration": "1", "dyn_frames": "60", "dyn_ground": True,
                  "dyn_ground_level": "0", "dyn_friction": "0.3", "dyn_damping": "0.05"}),
    ("cfd", {"steady": "Steady", "turbulence": "Laminar", "energy": False,
             "scheme": "Linear upwind (second order)", "max_iter": "2000", "tol": "1e-06",
             "alpha_u": "", "reference_velocity": "0"})])
def test_new_project_values_in_display_units(app, analysis, values):
    widgets.set_units(UnitSystem.preset("mm", {"time": "ms"}))
    panel = shown(app, "solve", new_project(analysis, 2))
    got = {k: panel.v[k].get() for k in values}
    assert got == values


def test_stored_values_and_fallbacks(app):
    p = new_project("plastic", 2)
    s = p["solver"]
    s["inelastic"] = "creep"
    for k in ("creep_A", "creep_n", "creep_time"):
        s.pop(k)
    panel = shown(app, "solve", p)
    assert [panel.v[k].get() for k in ("creep_A", "creep_n", "creep_m", "creep_time",
                                        "creep_steps")] == ["", "", "0", "", "12"]
    p = new_project("cfd", 3)
    p["solver"].update(turbulence="kepsilon", scheme="upwind")
    p["initial"]["velocity"] = [1.0, 2.0, 3.0, 4.0]
    panel = shown(app, "solve", p)
    # a turbulence text the list lacks is shown as it is (the run solves it as laminar)
    assert panel.v["turbulence"].get() == "kepsilon" and "wall_functions" not in panel.v
    assert [v.get() for v in panel.iv] == ["1", "2", "3"] and panel.it.get() == ""
    assert panel.v["scheme"].get() == "Upwind (first order)"
    p = new_project("cfd", 2)
    p["initial"].pop("velocity")
    panel = shown(app, "solve", p)
    assert [v.get() for v in panel.iv] == ["0", "0"]


# --- contact ------------------------------------------------------------------------------

class _FacetMesh:
    facet_set_names = ["face_10", "outer", "face_2"]


@pytest.mark.parametrize("mesh, bcs, faces", [
    (_FacetMesh(), {"b": {}}, ["face_10", "outer", "face_2"]),
    (None, {"wall2": {}, "wall10": {}, "Top": {}}, ["Top", "wall10", "wall2"]),
    (None, {}, [])])
def test_contact_face_choices(app, mesh, bcs, faces):
    widgets.set_units(UnitSystem.preset("mm"))
    p = new_project("static", 3)
    p["bcs"] = bcs
    p["solver"].update(contact_on=True, contact_slave=None, contact_master="gone",
                       contact_adjust=0.002)
    app.mesh = mesh
    panel = shown(app, "solve", p)
    for label in ("Contact face (finer mesh)", "Target face"):
        assert list(combo(app, label).cget("values")) == faces
    assert (panel.v["contact_slave"].get(), panel.v["contact_master"].get()) == ("", "gone")
    assert panel.v["contact_adjust"].get() == "2"
    assert group_texts(app, "Contact")[-1] == ("Results: displacement, contact pressure and "
                                               "friction stress on the contact face.")


def test_large_deflection_load_steps(app):
    p = new_project("static", 2)
    p["solver"].update(large_deflection=True, plastic=True)
    shown(app, "solve", p)
    assert "Load steps" not in group_texts(app, "Settings")
    p["solver"].update(plastic=False)
    p["solver"].pop("load_steps")
    panel = shown(app, "solve", p)
    assert panel.v["behaviour"].get() == "Large deflection (geometrically nonlinear)"
    assert group_texts(app, "Settings")[-1] == "Load steps" and panel.v["load_steps"].get() == "10"


# --- rebuild commands ---------------------------------------------------------------------

def _tick(app, label):
    check(app, label).invoke()
    app.root.update()


@pytest.mark.parametrize("analysis, act, stored, appears", [
    ("plastic", lambda a: pick(a, "Method", "Creep (Norton law)"), ("inelastic", "creep"),
     "Creep time"),
    ("static", lambda a: pick(a, "Material behaviour",
                              "Large deflection (geometrically nonlinear)"),
     ("large_deflection", True), "Load steps"),
    ("static", lambda a: _tick(a, "Contact between two faces"), ("contact_on", True),
     "Target face"),
    ("transient", lambda a: pick(a, "Load history", "Sine"), ("load_history", "sine"),
     "Ramp time or sine period"),
    ("cfd", lambda a: pick(a, "Time", "Transient"), ("steady", False), "Iterations per step"),
    ("cfd", lambda a: pick(a, "Turbulence", "k-omega SST"), ("turbulence", "sst"),
     "Wall functions (first cell in the log layer, y+ 30 to 300)")])
def test_rebuild_saves_marks_changed_and_shows_saved(app, analysis, act, stored, appears):
    p = new_project(analysis, 2)
    first = shown(app, "solve", p)
    # A typed value elsewhere in the panel survives the rebuild.
    key = "tol" if analysis == "cfd" else "method"
    typed = "0.5" if analysis == "cfd" else "Iterative"
    first.v[key].set(typed)
    act(app)
    assert app.panel is not first and app.count("changed") == 1
    assert p["solver"][stored[0]] == stored[1]
    assert appears in [str(w.cget("text")) for w in _all(app.form.inner, (ttk.Label,
                                                                         ttk.Checkbutton))]
    assert app.panel.v[key].get() == typed


def test_hidden_rows_keep_their_stored_values(app):
    p = new_project("transient", 2)
    shown(app, "solve", p)
    pick(app, "Load history", "Ramp, then held")
    assert app.panel.v["load_time"].get() == "0.005"
    app.panel.v["load_time"].set("0.25")
    pick(app, "Load history", "Step (applied at once)")
    assert "load_time" not in app.panel.v and p["solver"]["load_time"] == 0.25
    app.panel.save()
    pick(app, "Load history", "Sine")
    assert app.panel.v["load_time"].get() == "0.25"


# --- save rules ---------------------------------------------------------------------------

@pytest.mark.parametrize("analysis, key, text, stored", [
    ("dynamics", "dyn_frames", "60", 60), ("dynamics", "dyn_frames", "60.0", 60),
    ("dynamics", "dyn_frames", " 6e1 ", 60), ("cfd", "max_iter", "2.5", 2.5),
    # text that is not a number leaves the stored number, and so does a number the
    # project's checks refuse (frames are whole)
    ("dynamics", "dyn_frames", "abc", 60), ("dynamics", "dyn_frames", "2.5", 60), ("dynamics", "dyn_duration", "2", 0.002),
    ("dynamics", "dyn_friction", "0.2", 0.2), ("modal", "modes", "6", 6),
    ("plastic", "load_steps", "12", 12), ("cfd", "max_iter", "2000", 2000),
    ("cfd", "max_iter", "3e3", 3000),
    ("transient", "t_dt", "0.5", 0.0005), ("transient", "t_steps", "1e3", 1000)])
def test_save_rules_through_rows(app, analysis, key, text, stored):
    widgets.set_units(UnitSystem.preset("mm", {"time": "ms"}))
    p = new_project(analysis, 2)
    panel = shown(app, "solve", p)
    panel.v[key].set(text)
    panel.save()
    assert p["solver"][key] == stored and type(p["solver"][key]) is type(stored)


def test_save_creep_and_flow_initial(app):
    p = new_project("plastic", 2)
    p["solver"]["inelastic"] = "creep"
    panel = shown(app, "solve", p)
    assert panel.v["creep_A"].get() == ""
    panel.save()
    # the blank field shows the stored null: looking at it keeps it null
    assert p["solver"]["creep_A"] is None
    p = new_project("cfd", 2)
    p["initial"]["temperature"] = 300.0
    panel = shown(app, "solve", p)
    before = {k: v for k, v in p["solver"].items() if k not in panel.v}
    panel.iv[0].set("1")
    panel.iv[1].set("2")
    panel.it.set("  ")
    panel.v["turbulence"].set("k-omega SST")
    panel.save()
    assert p["initial"] == {"velocity": [1.0, 2.0, 0.0], "temperature": None}
    assert p["solver"]["turbulence"] == "sst"
    assert {k: v for k, v in p["solver"].items() if k in before} == before
    panel.it.set(" 25 ")
    panel.save()
    assert p["initial"]["temperature"] == pytest.approx(
        widgets.units().to_si(25.0, "temperature"))


_CHOICES = [
    ("static", None, "method", "methods", ["auto", "direct", "iterative"]),
    ("static", None, "behaviour", "behaviours", ["linear", "large"]),
    ("plastic", "fatigue", "inelastic", "methods_inel", ["elastoplastic", "fatigue", "creep"]),
    ("plastic", "fatigue", "fatigue_approach", "approaches", ["stress", "strain"]),
    ("plastic", "fatigue", "fatigue_mean", "means",
     ["none", "goodman", "gerber", "soderberg", "morrow", "swt"]),
    ("transient", None, "load_history", "histories", ["step", "ramp", "sine"]),
    ("cfd", None, "scheme", "schemes", ["linear_upwind", "central", "upwind"]),
    ("cfd", None, "steady", None, [True, False]),
    ("cfd", None, "turbulence", None, ["laminar", "sst"])]


@pytest.mark.parametrize("analysis, inelastic, key, attr, keys", _CHOICES)
def test_choices_round_trip_under_a_catalogue(app, catalogue, analysis, inelastic, key, attr,
                                              keys):
    p = new_project(analysis, 2)
    if inelastic:
        p["solver"]["inelastic"] = inelastic
    panel = shown(app, "solve", p)
    labels = list(combo(app, panel_label(key)).cget("values"))
    assert len(labels) == len(keys)
    if attr:
        assert [k for k, _lab in getattr(panel, attr)] == keys
        assert [lab for _k, lab in getattr(panel, attr)] == labels
    assert all(lab.startswith("<") for lab in labels if lab != "k-omega SST")
    for label, k in zip(labels, keys):
        panel.v[key].set(label)
        panel.save()
        stored = p["solver"]["large_deflection"] if key == "behaviour" else p["solver"][key]
        assert stored == (k == "large" if key == "behaviour" else k)
        # A rebuilt panel shows the label of what was stored.
        if key != "behaviour":
            panel = shown(app, "solve", p)
            assert panel.v[key].get() == label


@pytest.mark.parametrize("analysis, label, listed", [
    ("plastic", "Method",
     ["Elastoplastic (von Mises yield)", "Fatigue life", "Creep (Norton law)"]),
    ("plastic", "Approach", ["Stress-life (Basquin)", "Strain-life (Coffin-Manson, Neuber)"]),
    ("plastic", "Mean-stress correction",
     ["None", "Goodman", "Gerber", "Soderberg", "Morrow", "Smith-Watson-Topper"]),
    ("transient", "Load history", ["Step (applied at once)", "Ramp, then held", "Sine"]),
])
def test_a_choice_lists_its_labels_in_order(app, analysis, label, listed):
    p = new_project(analysis, 2)
    p["solver"]["inelastic"] = "fatigue"
    shown(app, "solve", p)
    assert list(combo(app, label).cget("values")) == listed


def test_every_mean_stress_correction_offered_is_one_the_fatigue_life_takes(app):
    p = new_project("plastic", 2)
    p["solver"]["inelastic"] = "fatigue"
    panel = shown(app, "solve", p)
    assert sorted(k for k, _lab in panel.means) == sorted(fatigue.MEAN_STRESS)


def panel_label(key):
    return "<" + {"method": "Equation solver", "behaviour": "Material behaviour",
                  "inelastic": "Method", "fatigue_approach": "Approach",
                  "fatigue_mean": "Mean-stress correction", "load_history": "Load history",
                  "scheme": "Convection scheme", "steady": "Time",
                  "turbulence": "Turbulence"}[key] + ">"


@pytest.mark.parametrize("analysis, solver, key", [
    ("plastic", {"inelastic": "fatigue"}, "fatigue_mean"),
    ("plastic", {}, "inelastic"),
    ("transient", {}, "load_history"),
    ("cfd", {}, "turbulence"),
])
def test_stored_key_outside_a_table_is_kept(app, analysis, solver, key):
    p = new_project(analysis, 2)
    p["solver"].update(solver, **{key: "walker"})
    panel = shown(app, "solve", p)
    assert panel.v[key].get() == "walker"
    panel.save()
    assert p["solver"][key] == "walker"
    # kept, it is named by the check of Solve (the runs solved it as the first choice)
    assert ("The project's setting 'solver.%s' is damaged: it is not one of its choices. Mend "
            "the file or choose it again." % key) in runner.solve_problems(p)


# --- multibody bodies ---------------------------------------------------------------------

def _bodies(monkeypatch, names):
    monkeypatch.setattr(panels, "dynamics_bodies", lambda p: [(n, None, None) for n in names])


@pytest.mark.parametrize("dim, velocities", [
    (2, ["Velocity x", "Velocity y"]), (3, ["Velocity x", "Velocity y", "Velocity z"])])
def test_body_rows(app, monkeypatch, dim, velocities):
    _bodies(monkeypatch, ["left", "right"])
    solid = next(iter(P.SOLIDS))
    p = new_project("dynamics", dim)
    p["dyn_bodies"] = {"right": {"vz": -5.0, "material": solid}, "gone": {"vx": 1.0}}
    panel = shown(app, "solve", p)
    rows = ["Material"] + velocities + ["Spin (about z)", "Material"]
    assert group_texts(app, "Bodies") == ["left"] + rows[1:] + ["right"] + rows[1:]
    assert list(combo(app, "Material").cget("values")) == ["(the Material step's)"] + list(P.SOLIDS)
    left, right = ({k: v.get() for k, v in panel.bodyv[n].items()} for n in ("left", "right"))
    zeros = {"v" + c: "0" for c in "xyz"[:dim]}
    assert left == dict(zeros, spin="0", material="(the Material step's)")
    assert right == dict(zeros, **({"vz": "-5"} if dim == 3 else {}), spin="0", material=solid)
    panel.bodyv["left"]["vx"].set("2")
    panel.save()
    assert p["dyn_bodies"]["left"] == dict({k: 0.0 for k in zeros}, vx=2.0, spin=0.0, material="")
    assert p["dyn_bodies"]["gone"] == {"vx": 1.0}
    assert p["dyn_bodies"]["right"]["vz"] == -5.0 and p["dyn_bodies"]["right"]["material"] == solid


def test_bodies_of_other_geometries(app, monkeypatch):
    p = new_project("dynamics", 2)
    p["geometry"]["source"] = "simple"
    p["dyn_bodies"] = {"body 1": {"material": ""}}
    panel = shown(app, "solve", p)
    assert list(panel.bodyv) == ["body 1"]
    assert panel.bodyv["body 1"]["material"].get() == "(the Material step's)"
    _bodies(monkeypatch, [])
    p = new_project("dynamics", 2)
    del p["dyn_bodies"]
    panel = shown(app, "solve", p)
    assert group_texts(app, "Bodies") == [NO_BODIES] and panel.bodyv == {}
    panel.save()
    assert "dyn_bodies" not in p
    _bodies(monkeypatch, ["a", "a"])
    panel = shown(app, "solve", p)
    assert list(panel.bodyv) == ["a"]


def test_body_material_under_a_catalogue(app, monkeypatch, catalogue):
    _bodies(monkeypatch, ["ball"])
    p = new_project("dynamics", 2)
    p["dyn_bodies"] = {"ball": {"material": "my alloy"}}
    panel = shown(app, "solve", p)
    var = panel.bodyv["ball"]["material"]
    assert var.get() == "my alloy"
    panel.save()
    assert p["dyn_bodies"]["ball"]["material"] == "my alloy"
    var.set("<(the Material step's)>")
    panel.save()
    assert p["dyn_bodies"]["ball"]["material"] == ""


@pytest.mark.parametrize("stored", [{"ball": {"vz": -5.0, "material": "my alloy"}}, None],
                         ids=["one-body-stored", "none-stored"])
def test_bodies_only_looked_at_keep_their_record(app, monkeypatch, stored):
    """The step shown and saved stores no start values the bodies lack (their fields show
    0 and the Material step's material): an example saved before that look and saved
    again after it wrote other files."""
    _bodies(monkeypatch, ["ball", "beam"])
    p = new_project("dynamics", 3)
    p.pop("dyn_bodies", None)
    if stored is not None:
        p["dyn_bodies"] = stored
    before = json.dumps(p, sort_keys=True)
    panel = shown(app, "solve", p)
    panel.save()
    assert json.dumps(p, sort_keys=True) == before
    panel.bodyv["beam"]["spin"].set("2")
    panel.save()
    assert p["dyn_bodies"]["beam"] == {"vx": 0.0, "vy": 0.0, "vz": 0.0, "spin": 2.0,
                                       "material": ""}


@pytest.mark.parametrize("stored", [{"ball": {"vz": -5.0}}, None],
                         ids=["with-a-record", "without"])
def test_an_emptied_body_velocity_shows_empty_again(app, monkeypatch, stored):
    # a body without a record of its own took the emptied field's blank as no value, and
    # the step shown again said 0 where the user had left the field empty
    _bodies(monkeypatch, ["ball"])
    p = new_project("dynamics", 3)
    p.pop("dyn_bodies", None)
    if stored is not None:
        p["dyn_bodies"] = stored
    panel = shown(app, "solve", p)
    panel.bodyv["ball"]["vz"].set("")
    panel.save()
    panel = shown(app, "solve", p)
    assert panel.bodyv["ball"]["vz"].get() == ""
    assert P.check(p) == P.check(dict(p, dyn_bodies={"ball": dict(p["dyn_bodies"]["ball"],
                                                                   vz=0.0)}))


@pytest.mark.parametrize("language", ["en", "fr", "de"])
@pytest.mark.parametrize("analysis, key, typed", [("modal", "modes", "0.5"),
                                                  ("transient", "t_steps", "0")])
def test_a_setting_the_checks_refuse_is_refused_in_every_language(app, language, analysis,
                                                                  key, typed):
    # French writes "Nombre de modes : ..." with a space before the colon: the field,
    # looking for "Nombre de modes:", took what F5 then refused
    i18n.set_language(language)
    panel = shown(app, "solve", new_project(analysis, 2))
    var = panel.v[key]
    var.set(typed)
    why = widgets.field_problem(var)
    assert why and why in P.check(dict(panel.p, solver=dict(panel.p["solver"],
                                                           **{key: float(typed)})))
