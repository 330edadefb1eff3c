"""Entry fields of the main window as keys reach them: a refused text leaves
the project and the form as they were, a number out of range is refused when
the field is left, and Ctrl+A selects the whole text."""

import copy
from tkinter import ttk

import pytest

from qorvane.gui import project as P
from qorvane.gui import runner, templates
from qorvane.gui.widgets import keep_units
from tests.gui._appwin import new_at_step
from tests.gui._tk import KEY_NAMES, click, click_row, entry_of, problem_lines, retype

pytestmark = pytest.mark.usefixtures("home", "boxes")


@pytest.fixture
def app(make_app):
    return new_at_step(make_app(), "material")


def _layout(w, out=None, sizes=True):
    """Every mapped widget under ``w`` by path: its place on the screen (and
    its size with ``sizes``)."""
    out = {} if out is None else out
    for c in w.winfo_children():
        if c.winfo_ismapped():
            out[str(c)] = (c.winfo_rootx(), c.winfo_rooty()) + (
                (c.winfo_width(), c.winfo_height()) if sizes else ())
        _layout(c, out, sizes)
    return out


def _keys(app, entry, keys):
    """Give ``entry`` the focus and press ``keys`` (key symbols) in it."""
    entry.focus_force()
    app.root.update()
    for k in keys:
        state = 4 if k.startswith("Control-") else 1 if len(k) == 1 and k.isupper() else 0
        entry.event_generate("<KeyPress>", keysym=k.split("-")[-1], state=state)
        app.root.update()


def _leave(app):
    app.viewer.focus_force()
    app.root.update()


def test_a_refused_text_leaves_the_project_and_the_form_as_they_were(app):
    panel = app.panel
    var = panel.vars["E"]
    entry = entry_of(app.form.inner, var)
    record = copy.deepcopy(app.project)
    name = str(panel.name_label.cget("text"))
    before = _layout(app.form.inner)
    undo = len(app.document.undo_stack)
    _keys(app, entry, ["Control-a", "a", "b", "c"])
    assert var.get() == "abc"
    assert app.project == record and app.project["material"]["name"] != "Custom"
    assert app.panel is panel and _layout(app.form.inner) == before
    assert str(panel.name_label.cget("text")) == name
    assert len(app.document.undo_stack) == undo and not app.document.dirty
    _leave(app)
    assert problem_lines(app.form.inner) == [
        keep_units("Young's modulus: 'abc' is not a number. The project keeps 2e+11 Pa.")]
    assert app.project == record and app.panel is panel
    # the sentence stands under its form: nothing above it moved
    sentence = next(c for c in entry.master.winfo_children()
                    if isinstance(c, ttk.Label) and str(c.cget("style")) == "Bad.TLabel")
    top = sentence.winfo_rooty()
    placed = {k: v[:2] for k, v in before.items() if v[1] < top}
    assert {k: v for k, v in _layout(app.form.inner, sizes=False).items()
            if k in placed} == placed


def test_a_changed_value_typed_back_gives_the_library_name_back(app):
    panel = app.panel
    var = panel.vars["nu"]
    entry = entry_of(app.form.inner, var)
    name = app.project["material"]["name"]
    _keys(app, entry, ["Control-a", "0", "period", "2"])
    assert app.project["material"]["nu"] == 0.2 and app.project["material"]["name"] == "Custom"
    assert str(panel.name_label.cget("text")) == "Custom values"
    _keys(app, entry, ["BackSpace", "3"])
    assert app.project["material"]["nu"] == 0.3 and app.project["material"]["name"] == name
    assert str(panel.name_label.cget("text")) == name


def _project(analysis, build):
    return templates.plate_with_hole_2d() if build else P.new_project(analysis, 2)


def _run_refusals(p, step, tmp_path):
    """What the run (or, for the mesh settings, Generate) says of the project ``p``."""
    if step != "mesh":
        return "\n".join(P.check(p, []))
    try:
        runner.build_mesh(p, str(tmp_path / "mesh"))
    except (ValueError, MemoryError) as e:
        return str(e)
    return ""


RELAXATION = ("Velocity relaxation: enter a number above 0 and at most 1, or leave it blank "
              "for the adaptive relaxation")
# (analysis, a built plate with a hole, step, field, typed, the run's sentence, kept)
OUT_OF_RANGE = [
    ("static", False, "material", "Young's modulus", "-2e11",
     "Young's modulus: must be greater than zero", "2e+11 Pa"),
    ("static", False, "material", "Poisson's ratio", "2e11",
     "Poisson's ratio: must be between -1 and 0.5", "0.3"),
    ("static", False, "material", "Poisson's ratio", "0.5",
     "Poisson's ratio: must be between -1 and 0.5", "0.3"),
    ("modal", False, "material", "Density", "-7850", "Density: must be greater than zero",
     "7850 kg/m³"),
    ("plastic", False, "material", "Hardening modulus", "-1",
     "Hardening modulus: must be zero or more", "757575757.6 Pa"),
    ("static", True, "mesh", "Element size", "-0.004", "Element size: must be greater than zero",
     "0.006 m"),
    ("static", True, "mesh", "Element size", "0", "Element size: must be greater than zero",
     "0.006 m"),
    ("static", True, "mesh", "Element size", "1e-7", "meshing would make about", "0.006 m"),
    ("static", True, "mesh", "Elements per circle", "-3",
     "Elements per circle: must be zero or more", "0"),
    ("static", True, "mesh", "Elements per circle", "1e9",
     "Elements per circle: must be at most 1000", "0"),
    ("static", True, "mesh", "Elements per circle", "2.5",
     "Elements per circle: must be a whole number", "0"),
    ("static", False, "mesh", "Divisions along x", "-3", "Divisions x: must be greater than zero",
     "40"),
    ("static", False, "mesh", "Divisions along x", "2.5", "Divisions x: must be a whole number",
     "40"),
    ("static", False, "mesh", "Divisions along y", "1e9", "meshing would make about", "8"),
    ("static", False, "analysis", "Thickness (out of plane)", "-0.01",
     "Thickness: must be greater than zero", "1 m"),
    ("static", False, "analysis", "Thickness (out of plane)", "0",
     "Thickness: must be greater than zero", "1 m"),
    ("modal", False, "solve", "Number of modes", "0", "Number of modes: must be 1 or more", "6"),
    # the other settings of the Solve step: taken as typed, then refused by F5
    ("transient", False, "solve", "Number of steps", "0",
     "Number of steps: must be greater than zero", "200"),
    ("transient", False, "solve", "Time step", "-1", "Time step: must be greater than zero",
     "0.0001 s"),
    # settings the project's checks judge with the material of a QorDyn study
    ("dynamics", False, "solve", "Duration", "0", "Duration: must be greater than zero",
     "0.001 s"),
    ("dynamics", False, "solve", "Frames", "5000", "Frames: enter a whole number from 1 to 2000",
     "60"),
    # the flow solver's range, refused once its process had started
    ("cfd", False, "solve", "Velocity relaxation", "1.5", RELAXATION, "the field empty"),
    ("cfd", False, "solve", "Velocity relaxation", "-0.5", RELAXATION, "the field empty"),
]


@pytest.mark.parametrize("analysis, build, step, field, typed, why, kept", OUT_OF_RANGE)
def test_a_number_out_of_range_is_refused_when_left_and_the_project_keeps_its_value(
        app, tmp_path, analysis, build, step, field, typed, why, kept):
    app.load_project(_project(analysis, build), None)
    app.go_step(step)
    app.root.update()
    record = copy.deepcopy(app.project)
    entry = _entry_labelled(app.form.inner, field)
    _keys(app, entry, _press(typed))
    # typing neither marks the field nor changes the record (nor the library name)
    assert entry.get() == typed and problem_lines(app.form.inner) == []
    assert app.project == record
    _leave(app)
    app.panel.save()
    lines = problem_lines(app.form.inner)
    assert len(lines) == 1 and why in lines[0], lines
    assert lines[0].endswith(keep_units(" The project keeps %s." % kept))
    assert str(entry.cget("style")) == "Invalid.TEntry"
    assert app.project == record
    # the same sentence refuses the run of a project holding the number (units are SI)
    held = copy.deepcopy(app.project)
    section, key = _stored_at(field)
    (held[section] if section else held)[key] = float(typed)
    assert why in _run_refusals(held, step, tmp_path)


@pytest.mark.parametrize("typed, kept", [
    ("0.004", 0.004),
    # a size that alone needs more than the computer has is refused all the same (the
    # box's larger count hid it: the field took it)
    ("0.000001", 0.006),
])
def test_a_size_typed_beside_a_refinement_box_too_fine_is_taken_and_generate_names_the_box(
        app, tmp_path, typed, kept):
    """A refinement box whose size would need more memory than the computer has refuses
    the mesh in its own words; the element size typed meanwhile is judged on its own."""
    p = _project("static", True)
    p["mesh"]["boxes"] = [{"box": [-1, -1, -1, 1, 1, 1], "size": 1e-7}]
    app.load_project(p, None)
    app.go_step("mesh")
    app.root.update()
    entry = _entry_labelled(app.form.inner, "Element size")
    _keys(app, entry, _press(typed))
    _leave(app)
    app.panel.save()
    lines = problem_lines(app.form.inner)
    assert app.project["mesh"]["size"] == kept
    if kept != 0.004:
        assert len(lines) == 1 and lines[0].startswith("Element size: meshing would make "), lines
        assert lines[0].endswith("give a larger element size (or fewer divisions). "
                                 "The project keeps 0.006\xa0m.")
        return
    assert lines == []
    why = _run_refusals(app.project, "mesh", tmp_path)
    assert why.startswith("meshing would make about ") and why.endswith(
        "of this computer: give refinement box 1 a larger size")



def test_a_size_too_fine_is_refused_by_its_field_beside_a_refinement_box_finer_still(app):
    """The field judges the memory the size itself needs: a finer box does not let it
    take a size whose mesh would not fit."""
    p = _project("static", True)
    p["mesh"]["boxes"] = [{"box": [-1, -1, -1, 1, 1, 1], "size": 1e-9}]
    app.load_project(p, None)
    app.go_step("mesh")
    app.root.update()
    record = copy.deepcopy(app.project)
    entry = _entry_labelled(app.form.inner, "Element size")
    _keys(app, entry, _press("1e-7"))
    _leave(app)
    app.panel.save()
    lines = problem_lines(app.form.inner)
    assert len(lines) == 1 and lines[0].startswith("Element size: meshing would make about ")
    assert "give a larger element size" in lines[0] and app.project == record

@pytest.mark.parametrize("bore, rings, size, taken, cells", [
    (0.049, 1, "1e-5", True, None),
    (None, 1, "1e-5", False, "1.81e+08"),
    # two rings apart: each needs 18 GB, the two 35 GB (the first ring alone was counted)
    (0.049, 2, "4.5e-6", False, "7.07e+07"),
])
def test_a_size_a_thin_ring_fits_is_taken_by_its_field(app, monkeypatch, bore, rings, size,
                                                       taken, cells):
    """The field judges the memory by the part's own area: a ring of 1 mm wall fills a
    thirtieth of its box, whose area alone refused sizes the ring's mesh fits."""
    from qorvane import hostreport
    from qorvane.study import Study

    monkeypatch.setattr(hostreport, "total_ram", lambda: 23e9)
    s = Study("static", "Ring", dim=2)
    for x in (0.0, 0.2)[:rings]:
        s.disk(x, 0, 0.05)
        if bore:
            s.disk(x, 0, bore, cut=True)
    p = copy.deepcopy(s.project)
    s.close()
    app.load_project(p, None)
    app.go_step("mesh")
    app.root.update()
    entry = _entry_labelled(app.form.inner, "Element size")
    _keys(app, entry, _press(size))
    _leave(app)
    app.panel.save()
    lines = problem_lines(app.form.inner)
    if taken:
        # 7.2 million triangles in 3.6 GB; the box's 2.3e8 asked for 115 GB
        assert lines == [] and app.project["mesh"]["size"] == float(size)
    else:
        assert len(lines) == 1 and lines[0].startswith(
            "Element size: meshing would make about %s cells" % cells), lines
        assert app.project["mesh"]["size"] == p["mesh"]["size"]


def _stored_at(field):
    return {"Young's modulus": ("material", "E"), "Poisson's ratio": ("material", "nu"),
            "Density": ("material", "density"), "Hardening modulus": ("material", "hardening"),
            "Element size": ("mesh", "size"), "Elements per circle": ("mesh", "curvature"),
            "Divisions along x": ("mesh", "nx"), "Divisions along y": ("mesh", "ny"),
            "Thickness (out of plane)": (None, "thickness"),
            "Number of modes": ("solver", "modes"), "Number of steps": ("solver", "t_steps"),
            "Time step": ("solver", "t_dt"), "Duration": ("solver", "dyn_duration"),
            "Frames": ("solver", "dyn_frames"),
            "Velocity relaxation": ("solver", "alpha_u")}[field]


def test_a_number_in_range_is_taken_and_clears_the_mark(app):
    var = app.panel.vars["nu"]
    entry = entry_of(app.form.inner, var)
    _keys(app, entry, _press("0.6"))
    _leave(app)
    assert problem_lines(app.form.inner)
    _keys(app, entry, _press("0.25"))
    _leave(app)
    assert problem_lines(app.form.inner) == [] and str(entry.cget("style")) == "TEntry"
    assert app.project["material"]["nu"] == 0.25


def test_ctrl_a_selects_the_whole_text_of_any_entry(app):
    entry = ttk.Entry(app.root)
    entry.pack()
    entry.insert(0, "-1")
    _keys(app, entry, ["End", "Control-a", "minus", "2", "period", "5"])
    assert entry.get() == "-2.5"


def _press(text):
    names = {" ": "space", "-": "minus", ".": "period", "/": "slash", "(": "parenleft",
             ")": "parenright"}
    return ["Control-a"] + [names.get(c, c) for c in text]


@pytest.mark.parametrize("typed, problem", [
    ("1e400", "Young's modulus: must be finite. The project keeps 2e+11 Pa."),
    ("200 kg", "Young's modulus: 'kg' is not a unit of this field: type the value in Pa, or "
               "follow it with Pa, MPa, GPa, psi, ksi or Msi. The project keeps 2e+11 Pa."),
    ("100 x 100 GPa", "Young's modulus: '100 x 100 GPa' holds more than one number: type one "
                      "value. The project keeps 2e+11 Pa."),
])
def test_a_refused_text_keeps_the_value_from_before_the_edit(app, typed, problem):
    var = app.panel.vars["E"]
    entry = entry_of(app.form.inner, var)
    _keys(app, entry, _press(typed))
    _leave(app)
    assert var.get() == typed
    assert problem_lines(app.form.inner) == [keep_units(problem)]
    assert app.project["material"]["E"] == 2e11


# (analysis, a built plate, step, field, display units, typed, stored at, stored, shown after)
WITH_UNITS = [
    ("static", False, "material", "Young's modulus", "si", "200 GPa", ("material", "E"), 2e11,
     "2e+11"),
    ("static", False, "material", "Young's modulus", "si", "100 MPa", ("material", "E"), 1e8,
     "100000000"),
    ("thermal", False, "material", "Thermal conductivity", "si", "205 W/(m K)",
     ("material", "conductivity"), 205.0, "205"),
    ("static", False, "analysis", "Thickness (out of plane)", "si", "10 mm", (None, "thickness"),
     0.01, "0.01"),
    ("static", False, "analysis", "Thickness (out of plane)", "si", "1 m", (None, "thickness"),
     1.0, "1"),
    ("static", False, "analysis", "Thickness (out of plane)", "mm", "6 mm", (None, "thickness"),
     0.006, "6"),
    ("static", False, "analysis", "Thickness (out of plane)", "mm", "0.05 m", (None, "thickness"),
     0.05, "50"),
    ("static", True, "mesh", "Element size", "si", "50 mm", ("mesh", "size"), 0.05, "0.05"),
]


@pytest.mark.parametrize("analysis, build, step, field, system, typed, at, stored, shown",
                         WITH_UNITS)
def test_a_number_with_a_unit_of_its_quantity_is_stored_in_si(
        make_app, analysis, build, step, field, system, typed, at, stored, shown):
    app = make_app(units={"preset": system, "custom": {}})
    app.load_project(_project(analysis, build), None)
    app.go_step(step)
    app.root.update()
    entry = _entry_labelled(app.form.inner, field)
    _keys(app, entry, _press(typed))
    _leave(app)
    app.panel.save()
    assert problem_lines(app.form.inner) == []
    section, key = at
    assert (app.project[section] if section else app.project)[key] == pytest.approx(stored,
                                                                                    rel=1e-12)
    # the field shows the number in its own unit
    assert entry.get() == shown


@pytest.mark.parametrize("field, typed, problem", [
    ("Thickness (out of plane)", "5 kg",
     "Thickness (out of plane): 'kg' is not a unit of this field: type the value in m, or "
     "follow it with m, mm, cm, in or ft. The project keeps 1 m."),
    ("Thickness (out of plane)", "100 x 100 mm",
     "Thickness (out of plane): '100 x 100 mm' holds more than one number: type one value. "
     "The project keeps 1 m."),
])
def test_a_unit_of_another_quantity_is_refused_naming_the_fields_unit(app, field, typed,
                                                                      problem):
    app.go_step("analysis")
    app.root.update()
    record = copy.deepcopy(app.project)
    entry = _entry_labelled(app.form.inner, field)
    _keys(app, entry, _press(typed))
    _leave(app)
    app.panel.save()
    assert problem_lines(app.form.inner) == [keep_units(problem)]
    assert app.project == record


@pytest.mark.parametrize("analysis, step, field, key, kept", [
    ("static", "mesh", "Divisions along x", ("mesh", "nx"), 40),
    ("modal", "solve", "Number of modes", ("solver", "modes"), 6),
])
def test_a_count_field_keeps_its_count_when_its_text_is_refused(app, analysis, step, field,
                                                                 key, kept):
    app.load_project(P.new_project(analysis, 2), None)
    app.go_step(step)
    app.root.update()
    entry = _entry_labelled(app.form.inner, field)
    _keys(app, entry, _press("ten"))
    _leave(app)
    why = "%s: 'ten' is not a number. The project keeps %d." % (field, kept)
    assert problem_lines(app.form.inner) == [why]
    assert str(entry.cget("style")) == "Invalid.TEntry"
    app.panel.save()
    assert app.project[key[0]][key[1]] == kept
    _keys(app, entry, _press("12"))
    assert str(entry.cget("style")) == "TEntry"


def _entry_labelled(w, text):
    """The entry in the grid row of the label ``text`` under ``w``."""
    for c in w.winfo_children():
        if isinstance(c, ttk.Label) and str(c.cget("text")) == text and c.winfo_manager() == "grid":
            row = int(c.grid_info()["row"])
            return next(e for e in c.master.winfo_children() if isinstance(e, ttk.Entry)
                        and e.winfo_manager() == "grid" and int(e.grid_info()["row"]) == row)
        found = _entry_labelled(c, text) if c.winfo_children() else None
        if found is not None:
            return found
    return None



@pytest.mark.parametrize("example", [templates.plate_with_hole_2d, templates.swept_plate_3d,
                                     templates.natural_convection_cfd])
def test_steps_looked_at_in_us_units_keep_every_value(make_app, example):
    # each field shown in inches or degrees Fahrenheit wrote its value back through the
    # display unit: a mesh size of 0.006 m became 0.00599999999896 m, a thickness of
    # 0.01 m 0.00999999999996 m, an initial temperature of 0.5 degrees 0.4999999999999992
    from qorvane.gui._steps import STEPS
    a = make_app(units={"preset": "us", "custom": {}})
    a.load_project(example(), None)
    loaded = copy.deepcopy(a.project)
    for step in [s[0] for s in STEPS] + ["analysis"]:
        a.go_step(step)
        a.root.update()
    assert a.project == loaded


def test_a_temperature_typed_in_fahrenheit_reopens_as_typed(make_app, boxes, tmp_path):
    # its Celsius value was saved to ten digits, 20.55555556, which reopened as 69.00000001
    app = make_app(units={"preset": "us", "custom": {}})
    app.load_project(templates.plate_with_hole_2d(), None)
    app.mesher.generate(wait=True)
    app.go_step("loads")
    app.root.update()
    entry = _entry_labelled(app.form.inner, "Temperature of the body")
    _keys(app, entry, _press("69"))
    _leave(app)
    path = str(tmp_path / "warm.qorvane")
    boxes.answers["asksaveasfilename"] = path
    assert app.save_project() is True
    app.open_project(path)
    while app.mesher.running:   # the mesh an opened project is given
        app.root.update()
    app.go_step("loads")
    app.root.update()
    assert _entry_labelled(app.form.inner, "Temperature of the body").get() == "69"


def _fin(app):
    app.load_project(templates.cooling_fin_2d(), None)
    app.mesher.generate(wait=True)
    app.go_step("loads")
    app.root.update()
    return app.panel


def _bar_3d(app):
    p = P.new_project("static", 3)
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.2, "lz": 0.1}
    p["mesh"].update(nx=4, ny=1, nz=1)
    p["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fx": "0", "fy": "0",
                                                     "fz": "-2000"}}
    app.load_project(p, None)
    app.mesher.generate(wait=True)
    app.go_step("loads")
    app.root.update()
    return app.panel


# (the study, the boundary, a type chosen first, [(field, typed, stored)])
RETYPED = [
    (_fin, "top", None, [("h", "h", "25", 25.0), ("T ambient", "t_inf", "20", 20.0)]),
    (_fin, "left", "Convection", [("h", "h", "25", 25.0), ("T ambient", "t_inf", "20", 20.0)]),
    (_bar_3d, "right", None, [("Fz", "fz", "-2000", -2000.0)]),
    (_bar_3d, "right", None, [("Fz", "fz", "-2500", -2500.0), ("Fz", "fz", "-2000", -2000.0)]),
]


@pytest.mark.parametrize("study, name, kind, typed", RETYPED)
def test_a_condition_value_typed_over_the_shown_one_is_stored_as_typed(
        make_app, study, name, kind, typed):
    # the field shows what it was filled with after the last key, but the keys before it
    # had stored "2" (25 typed over 25 was kept as 2, -2000 N as -200 N)
    app = make_app()
    panel = study(app)
    click_row(app.root, panel.tree, name)
    assert panel.current == name
    if kind is not None:
        combo = next(c for c in _all(app.form.inner) if isinstance(c, ttk.Combobox))
        combo.set(kind)
        combo.event_generate("<<ComboboxSelected>>")
        app.root.update()
    for label, key, text, value in typed:
        entry = _entry_labelled(app.form.inner, label)
        retype(app.root, entry, text)
        assert entry.get() == text
        assert float(app.project["bcs"][name][key]) == value, app.project["bcs"][name]
    # what the solve reads is what the fields show
    assert P.check(app.project, list(app.mesh.sets)) == []
    app.go_step("solve")
    app.root.update()
    for _label, key, _text, value in typed[-1:]:
        assert float(app.project["bcs"][name][key]) == value


def _all(w):
    for c in w.winfo_children():
        yield c
        yield from _all(c)


def _solved_plate(app):
    p = P.new_project("static", 2)
    p["mesh"].update(nx=8, ny=2)
    p["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fy": "-1000"}}
    app.load_project(p, None)
    app.solve(wait=True)
    assert app.step == "results", app.msg.get("1.0", "end")
    app.root.update()


@pytest.mark.parametrize("typed", ["1e400", "abc"])
def test_a_refused_deformation_scale_saved_without_leaving_its_field_says_so(
        make_app, boxes, tmp_path, typed):
    # typed and saved with Ctrl+S while the field held the focus: the file took "auto"
    # while the field showed the text, unmarked
    from tests.gui._tk import click, press_keys
    app = make_app()
    _solved_plate(app)
    path = tmp_path / "plate.qorvane"
    boxes.answers["asksaveasfilename"] = str(path)
    entry = _entry_labelled(app.form.inner, "Deformation scale")
    click(app.root, entry)
    press_keys(app.root, entry, ["Control-a"] + [KEY_NAMES.get(c, c) for c in typed])
    press_keys(app.root, entry, ["Control-s"])
    app.root.update()
    assert path.exists() and app.view_state["scale"] == "auto"
    entry = _entry_labelled(app.form.inner, "Deformation scale")
    assert str(entry.cget("style")) == "Invalid.TEntry"
    assert problem_lines(app.form.inner) == [keep_units(
        "Deformation scale: '%s' is neither a number nor 'auto'. The view keeps auto." % typed)]


@pytest.mark.parametrize("step,label,typed,said", [
    ("material", "Young's modulus", "abc",
     "Young's modulus: 'abc' is not a number. The project keeps 2e+11 Pa."),
    ("results", "From", "1e400", "From: must be finite. The project keeps the field empty."),
    ("results", "To", "abc", "To: 'abc' is not a number. The project keeps the field empty."),
])
def test_a_refused_number_saved_without_leaving_its_field_says_so(
        make_app, boxes, tmp_path, step, label, typed, said):
    # Ctrl+S while the field held the focus: the file kept the old value while the
    # field showed the text, unmarked
    from tests.gui._tk import click, press_keys
    app = make_app()
    _solved_plate(app)
    app.go_step(step)
    app.root.update()
    record = copy.deepcopy((app.project, app.settings.get("view")))
    path = tmp_path / "plate.qorvane"
    boxes.answers["asksaveasfilename"] = str(path)
    entry = _entry_labelled(app.form.inner, label)
    click(app.root, entry)
    press_keys(app.root, entry, ["Control-a"] + [KEY_NAMES.get(c, c) for c in typed])
    press_keys(app.root, entry, ["Control-s"])
    app.root.update()
    assert path.exists() and (app.project, app.settings.get("view")) == record
    assert P.load(str(path))["material"] == record[0]["material"]
    assert str(entry.cget("style")) == "Invalid.TEntry"
    assert problem_lines(app.form.inner) == [keep_units(said)]
    # still the field being edited: a number met on the way to "200 GPa" is not taken
    assert app.root.focus_get() is entry
    press_keys(app.root, entry, ["Control-a", "2", "0", "0"])
    press_keys(app.root, entry, ["space", "G"])
    app.panel.save()
    assert (app.project, app.settings.get("view")) == record


@pytest.mark.parametrize("typed", ["abc", "1e400", "5 mm"])
def test_a_refused_deformation_scale_keeps_the_scale_before_it(make_app, typed):
    app = make_app()
    _solved_plate(app)
    entry = _entry_labelled(app.form.inner, "Deformation scale")
    retype(app.root, entry, "50")
    assert app.view_state["scale"] == "50" and problem_lines(app.form.inner) == []
    retype(app.root, entry, typed)
    assert problem_lines(app.form.inner) == [keep_units(
        "Deformation scale: '%s' is neither a number nor 'auto'. The view keeps 50." % typed)]
    assert app.view_state["scale"] == "50"
    d = app.result["displacement"]
    assert app.results.deform_scale(d) == 50.0
    # the panel built again (a step away and back) shows the scale the view draws
    app.go_step("solve")
    app.go_step("results")
    app.root.update()
    assert _entry_labelled(app.form.inner, "Deformation scale").get() == "50"


# (language, field, typed, stored, problem): a decimal comma where the language writes one
COMMAS = [
    ("de", "Poisson's ratio", "0,25", 0.25, None),
    ("fr", "Poisson's ratio", "0,3", 0.3, None),
    ("de", "Young's modulus", "2,1e11", 2.1e11, None),
    ("de", "Young's modulus", "200,5 GPa", 2.005e11, None),
    ("de", "Young's modulus", "1,000", 2e11,
     "Young's modulus: in '1,000' the comma may be the decimal mark or separate the "
     "thousands: type 1 or 1000"),
    ("en", "Young's modulus", "0,004", 2e11, "Young's modulus: '0,004' is not a number"),
]


@pytest.mark.parametrize("language, field, typed, stored, problem", COMMAS)
def test_a_decimal_comma_is_read_as_the_language_writes_numbers(
        make_app, language, field, typed, stored, problem):
    from qorvane.gui.i18n import tr
    app = new_at_step(make_app(language=language), "material")
    key = {"Poisson's ratio": "nu", "Young's modulus": "E"}[field]
    entry = entry_of(app.form.inner, app.panel.vars[key])
    retype(app.root, entry, typed)
    app.panel.save()
    assert app.project["material"][key] == pytest.approx(stored, rel=1e-12)
    lines = problem_lines(app.form.inner)
    if problem is None:
        assert lines == []
    else:
        assert len(lines) == 1
        assert lines[0].startswith(tr(field) + ":") and "'%s'" % typed in lines[0] \
            or "\u201e%s\u201c" % typed in lines[0], lines
        if language == "en":
            assert lines[0].startswith(keep_units(problem)), lines


# (language, typed, stored, problem, then typed): where the language writes a point between
# the thousands, "210.000 MPa" was 210 MPa, a modulus a thousand times too soft, unsaid
POINTS = [
    ("de", "210.000 MPa", 2e11,
     "Elastizitätsmodul: in „210.000“ kann der Punkt das Dezimalzeichen sein oder die "
     "Tausender trennen: geben Sie 210 oder 210000 ein", "210000 MPa", 2.1e11),
    ("it", "2.500", 2e11, None, "2500", 2500.0),
    ("de", "1,125", 2e11,
     "Elastizitätsmodul: in „1,125“ kann das Komma das Dezimalzeichen sein oder die "
     "Tausender trennen: geben Sie 1.125 oder 1125 ein", "1.125", 1.125),
    # decimals no field shows with a thousands point stay decimals
    ("de", "2.5 GPa", 2.5e9, "", None, None),
    ("de", "1.125 GPa", 1.125e9, "", None, None),
    ("es", "0.004 GPa", 4e6, "", None, None),
    ("de", "12.350e3", 12350.0, "", None, None),
    # French writes a space between the thousands: its point is a decimal
    ("fr", "210.000 MPa", 2.1e8, "", None, None),
]


@pytest.mark.parametrize("language, typed, stored, problem, then, then_stored", POINTS, ids=[
    "de-210.000 MPa", "it-2.500", "de-1,125 offers 1.125", "de-2.5 GPa", "de-1.125 GPa",
    "es-0.004 GPa", "de-12.350e3", "fr-210.000 MPa"])
def test_a_point_that_may_separate_thousands_is_refused_where_the_language_writes_one(
        make_app, language, typed, stored, problem, then, then_stored):
    app = new_at_step(make_app(language=language), "material")
    entry = entry_of(app.form.inner, app.panel.vars["E"])
    retype(app.root, entry, typed)
    app.panel.save()
    assert app.project["material"]["E"] == pytest.approx(stored, rel=1e-12)
    lines = problem_lines(app.form.inner)
    if problem == "":
        assert lines == [] and str(entry.cget("style")) != "Invalid.TEntry"
        return
    assert len(lines) == 1, lines
    if problem is not None:
        assert lines[0].startswith(keep_units(problem)), lines
    else:
        assert "2.500" in lines[0] and "2,5" in lines[0] and "2500" in lines[0], lines
    assert str(entry.cget("style")) == "Invalid.TEntry"
    # the number the sentence offers is taken
    retype(app.root, entry, then)
    app.panel.save()
    assert app.project["material"]["E"] == pytest.approx(then_stored, rel=1e-12)
    assert problem_lines(app.form.inner) == []


def _settled(app):
    for _n in range(200):
        app.root.update()
        if not app.live_settings.rebuilding:
            return
    raise AssertionError("the new settings were not applied")


@pytest.mark.parametrize("step, analysis, var_of, at, typed", [
    # "2,5" is no number in English: the form is live, and the field, judged as it went in
    # the German being switched to, took it as 2.5
    ("material", "thermal", lambda p: p.vars["density"], ("material", "density"), "2,5"),
    ("material", "static", lambda p: p.vars["E"], ("material", "E"), "2,1e11"),
])
def test_a_text_refused_in_the_language_it_was_typed_in_stays_refused_after_a_switch(
        make_app, step, analysis, var_of, at, typed):
    from qorvane.gui.prefs import Preferences
    app = new_at_step(make_app(), step, analysis)
    section, key = at
    kept = app.project[section][key]
    entry = entry_of(app.form.inner, var_of(app.panel))
    app.root.clipboard_clear()
    app.root.clipboard_append(typed)
    _keys(app, entry, ["Control-a", "Control-v"])
    assert entry.get() == typed
    # the keyboard stays in the field: the Preferences window takes none
    app.preferences()
    (d,) = [w for w in app.root.winfo_children() if isinstance(w, Preferences)]
    d.language.set(next(name for code, name in d.langs if code == "de"))
    d.ok()
    _settled(app)
    assert app.project[section][key] == kept


@pytest.mark.parametrize("typed, stored, said", [
    ("12", 12, None),
    ("abc", 6, "Number of modes: 'abc' is not a number. The project keeps 6."),
])
def test_new_units_take_the_text_being_typed_as_a_step_switch_does(make_app, typed, stored,
                                                                    said):
    # the form saved for new units made no change of the title or the undo history, and a
    # refused text went with its form without a word
    from qorvane.gui.prefs import Preferences
    app = new_at_step(make_app(), "solve", "modal")
    entry = entry_of(app.form.inner, app.panel.v["modes"])
    _keys(app, entry, _press(typed))
    app.preferences()
    (d,) = [w for w in app.root.winfo_children() if isinstance(w, Preferences)]
    d.preset.set(d._shown["preset"][d.preset_keys.index("mm")])
    d._preset_changed()
    d.ok()
    _settled(app)
    assert app.project["solver"]["modes"] == stored
    log = app.msg.get("1.0", "end")
    if said is None:
        assert app.dirty and "*" in app.root.title()
        app.document.undo()
        assert app.project["solver"]["modes"] == 6
    else:
        assert keep_units(said) in log and not app.dirty


@pytest.mark.parametrize("how", ["open", "recent", "new"])
def test_a_refused_text_left_for_another_project_is_logged(app, boxes, tmp_path, monkeypatch,
                                                          how):
    # the project opened (or a new one) took the form's place without a word of the text
    # typed, where a step switch logs what the project kept
    from qorvane.gui import projectwizard

    def wizard(dialog):
        # the dialog takes the keyboard from the field, which judges it as it is left
        app.viewer.focus_force()
        app.root.update()
        return ("blank", "thermal", 2)
    monkeypatch.setattr(projectwizard.ProjectWizardDialog, "run", wizard)
    other = tmp_path / "other.qorvane"
    P.save(P.new_project("thermal", 2), str(other))
    app.go_step("mesh")
    app.root.update()
    entry = _entry_labelled(app.form.inner, "Divisions along x")
    _keys(app, entry, _press("ten"))
    boxes.answers["askopenfilename"] = str(other)
    {"open": lambda: app.open_project(),
     "recent": lambda: app.document.open(str(other)),
     "new": lambda: app.examples.new_project()}[how]()
    app.root.update()
    why = "Divisions along x: 'ten' is not a number. The project keeps 40."
    assert app.msg.get("1.0", "end").count(why) == 1
    assert app.project["analysis"] == "thermal"


@pytest.mark.parametrize("change", ["language", "units"])
def test_a_refused_text_left_for_the_preferences_is_logged_as_the_form_goes(make_app, change):
    # the Preferences window took the keyboard from the field (a click into its choice),
    # and the form built anew in the new language or units dropped the text without a word
    from qorvane.gui.prefs import Preferences
    app = new_at_step(make_app(), "mesh")
    entry = _entry_labelled(app.form.inner, "Divisions along x")
    _keys(app, entry, _press("ten"))
    app.preferences()
    (d,) = [w for w in app.root.winfo_children() if isinstance(w, Preferences)]
    d.focus_force()
    app.root.update()
    if change == "language":
        d.language.set(next(name for code, name in d.langs if code == "de"))
    else:
        d.preset.set(d._shown["preset"][d.preset_keys.index("mm")])
        d._preset_changed()
    d.ok()
    _settled(app)
    why = "Divisions along x: 'ten' is not a number. The project keeps 40."
    assert app.msg.get("1.0", "end").count(why) == 1
    assert app.project["mesh"]["nx"] == 40 and not app.dirty


@pytest.mark.parametrize("leave", [["Tab"], []])
def test_a_refused_text_is_logged_when_another_analysis_builds_the_form_anew(make_app, leave):
    # the Analysis step built anew for the analysis clicked dropped the text without a word
    app = new_at_step(make_app(), "analysis")
    entry = _entry_labelled(app.form.inner, "Thickness (out of plane)")
    _keys(app, entry, _press("abc") + leave)
    (modal,) = [w for w in _widgets(app.form.inner)
                if isinstance(w, ttk.Radiobutton) and str(w.cget("value")) == "modal"]
    click(app.root, modal)
    assert app.project["analysis"] == "modal" and app.project["thickness"] == 1.0
    why = "Thickness (out of plane): 'abc' is not a number. The project keeps 1"
    assert app.msg.get("1.0", "end").count(why) == 1


def _widgets(w):
    for c in w.winfo_children():
        yield c
        yield from _widgets(c)


@pytest.mark.parametrize("leave", [["Tab"], []])
def test_a_refused_text_is_logged_when_a_choice_builds_the_form_anew(make_app, leave):
    # another material behaviour picked built the form anew (the rows of the new one) and
    # the text went without a word
    app = new_at_step(make_app(), "solve")

    def pick(label):
        (combo,) = [w for w in _widgets(app.form.inner) if isinstance(w, ttk.Combobox)
                    and str(w.cget("textvariable")) == str(app.panel.v["behaviour"])]
        combo.set(label)
        combo.event_generate("<<ComboboxSelected>>")
        app.root.update()
    pick("Large deflection (geometrically nonlinear)")
    entry = _entry_labelled(app.form.inner, "Load steps")
    _keys(app, entry, _press("abc") + leave)
    pick("Linear elastic")
    assert app.project["solver"]["load_steps"] == 10
    why = "Load steps: 'abc' is not a number. The project keeps 10."
    assert app.msg.get("1.0", "end").count(why) == 1
