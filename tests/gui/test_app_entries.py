"""Entry fields of the main window as keys reach them: a refused text leaves
the project and the form as they were, a number out of range is refused when
the field is left, and Ctrl+A selects the whole text."""

import copy
from tkinter import ttk

import pytest

from qorvane.gui import project as P
from qorvane.gui.widgets import keep_units
from tests.gui._appwin import boxes, home, make_app, tkroot  # noqa: F401
from tests.gui._tk import entry_of, problem_lines


@pytest.fixture
def app(make_app):
    a = make_app()
    a.load_project(P.new_project("static", 2), None)
    a.go_step("material")
    a.root.update()
    return a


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


@pytest.mark.parametrize("analysis, key, typed, why", [
    ("static", "nu", "2e11", "Poisson's ratio: must be between -1 and 0.5"),
    ("static", "nu", "0.5", "Poisson's ratio: must be between -1 and 0.5"),
    ("static", "E", "-5", "Young's modulus: must be greater than zero"),
    ("plastic", "hardening", "-1", "Hardening modulus: must be zero or more"),
    ("static", "nu", "0.25", None),
])
def test_a_number_out_of_range_is_refused_when_the_field_is_left(app, analysis, key, typed,
                                                                 why):
    app.load_project(P.new_project(analysis, 2), None)
    app.go_step("material")
    app.root.update()
    var = app.panel.vars[key]
    entry = entry_of(app.form.inner, var)
    _keys(app, entry, ["Control-a"] + ["minus" if c == "-" else "period" if c == "." else c
                                       for c in typed])
    assert var.get() == typed and problem_lines(app.form.inner) == []
    _leave(app)
    assert problem_lines(app.form.inner) == ([why] if why else [])
    assert str(entry.cget("style")) == ("Invalid.TEntry" if why else "TEntry")
    if why:
        # the same sentence refuses the run
        assert why in P.check(app.project, [])


def test_ctrl_a_selects_the_whole_text_of_any_entry(app):
    entry = ttk.Entry(app.root)
    entry.pack()
    entry.insert(0, "-1")
    _keys(app, entry, ["End", "Control-a", "minus", "2", "period", "5"])
    assert entry.get() == "-2.5"


def _press(text):
    names = {" ": "space", "-": "minus", ".": "period"}
    return ["Control-a"] + [names.get(c, c) for c in text]


@pytest.mark.parametrize("typed, problem", [
    # the value from before the edit is kept, not the "200" met on the way to the unit
    ("200 GPa", "Young's modulus: '200 GPa' is not a number. The project keeps 2e+11 Pa."),
    ("1e400", "Young's modulus: must be finite. The project keeps 2e+11 Pa."),
])
def test_a_refused_text_keeps_the_value_from_before_the_edit(app, typed, problem):
    var = app.panel.vars["E"]
    entry = entry_of(app.form.inner, var)
    _keys(app, entry, _press(typed))
    _leave(app)
    assert var.get() == typed
    assert problem_lines(app.form.inner) == [keep_units(problem)]
    assert app.project["material"]["E"] == 2e11


@pytest.mark.parametrize("analysis, step, field, key", [
    ("static", "mesh", "Divisions along x", ("mesh", "nx")),
    ("modal", "solve", "Number of modes", ("solver", "modes")),
])
def test_a_count_field_says_why_its_text_is_refused(app, analysis, step, field, key):
    # the field says it when left; the text stays in the project for the run to refuse
    app.load_project(P.new_project(analysis, 2), None)
    app.go_step(step)
    app.root.update()
    entry = _entry_labelled(app.form.inner, field)
    _keys(app, entry, _press("ten"))
    _leave(app)
    why = "%s: 'ten' is not a number." % field
    assert problem_lines(app.form.inner) == [why]
    assert str(entry.cget("style")) == "Invalid.TEntry"
    app.panel.save()
    assert app.project[key[0]][key[1]] == "ten"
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
