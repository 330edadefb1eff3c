"""The main window's workflow: change keys and staleness, undo of project
snapshots, the step display, title and status lines, project files, examples,
the analysis change and busy guard, geometry import, face naming and
geometry files."""

import json
import math
import os
import time

import pytest

from qorvane import geometry
from qorvane.gui import _examples, _geometryfiles
from qorvane.gui import project as P
from qorvane.gui import settings as settings_mod
from qorvane.gui import templates, tutorials, widgets
from qorvane.gui._filenames import _default_file_name
from qorvane.gui._session import _key
from qorvane.gui._session import study_key as _study_key
from tests.gui._appwin import (hold_mesh_build, line_in_new_sketch, menu_entry, probed,
                               python_line, reform)
from tests.gui._tk import click, entry_of, press_keys

pytestmark = pytest.mark.usefixtures("_restore_widget_state", "home", "boxes")

needs_gmsh = pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs Gmsh")


def F(kind, **params):
    return {"name": kind.title(), "kind": kind, "op": "add", "params": params}


BOX = F("box", x=0, y=0, z=0, dx=0.1, dy=0.04, dz=0.01)


class Alive:
    def is_alive(self):
        return True


# -- change keys -----------------------------------------------------------------

@pytest.mark.parametrize("a, b, same", [
    (50, 50.0, True), (50, "50", True), (50, " 50 ", True), ("1e3", 1000, True),
    (0.1 + 0.2, 0.3, True), (1.00000001, 1.0, True), (2.000000049, 2.0, True),
    (1.0000001, 1.0, False), (True, 1, False), (False, 0.0, False),
    (" steel ", "steel", True), ("nan", "NaN", True), ("inf", "1e400", True),
    ({"uid": "F123456", "r": 1}, {"r": 1.0}, True), ((1, 2), [1, 2], True),
    ({"a": [{"uid": "x", "b": 2}]}, {"a": [{"b": 2.0, "uid": "y"}]}, True),
    # names, labels and file names are texts, even where they read as numbers
    ({"name": "1e400"}, {"name": "inf"}, False), ({"name": "2"}, {"name": "2.0"}, False),
    ({"name": " 2 "}, {"name": "2"}, True), ({"name": 2}, {"name": 2.0}, True),
    ({"body_name": "1"}, {"body_name": "1.0"}, False), ({"label": "5"}, {"label": "5.0"}, False),
    ({"file": "1e3"}, {"file": "1000"}, False), ({"text": ["1", "2"]}, {"text": ["1.0", "2"]},
                                                  False),
    ({"names": [{"name": "3", "how": "faces"}]}, {"names": [{"name": "3.0", "how": "faces"}]},
     False),
    ({"size": "2"}, {"size": "2.0"}, True),
])
def test_change_keys(a, b, same):
    assert (_key({"v": a}) == _key({"v": b})) is same


@pytest.mark.parametrize("old, new", [("1e400", "inf"), ("2", "2.0"), ("Bracket", "Frame")])
def test_a_project_renamed_is_changed_saved_and_undone(app, old, new):
    # "1e400" renamed "inf" was no change: the key compared the names by value
    p = P.new_project("static", 2)
    p["name"] = old
    app.load_project(p, None)
    app.show_step("analysis")
    app.panel.name.set(new)
    app.show_step("geometry")
    assert app.project["name"] == new and app.dirty and len(app.undo_stack) == 1
    app.undo()
    assert app.project["name"] == old and not app.dirty
    app.redo()
    assert app.project["name"] == new and app.dirty


@pytest.fixture
def app(make_app):
    a = make_app()
    a.load_project(P.new_project("static", 2), None)
    return a


def test_rename_and_uid_keep_both_keys(app):
    mk, sk = app.current_mesh_key(), app.solve_key()
    app.project["name"] = "Renamed"
    app.project["geometry"]["uid"] = "F0a0b0c"
    assert (app.current_mesh_key(), app.solve_key()) == (mk, sk)


@pytest.mark.parametrize("to, mesh_same", [("modal", True), ("buckling", True), ("cfd", False)])
def test_analysis_change_and_keys(app, to, mesh_same):
    mk, sk = app.current_mesh_key(), app.solve_key()
    app.set_analysis(to, 2, ask=False)
    assert (app.current_mesh_key() == mk) is mesh_same
    assert app.solve_key() != sk


def test_face_names_in_the_mesh_key_only_when_the_mesh_uses_them(app):
    g = app.project["geometry"]
    g["source"] = "build"
    mk = app.current_mesh_key()
    g.setdefault("names", []).append({"name": "hole", "how": "faces", "faces": [3]})
    assert app.current_mesh_key() == mk
    app.project["mesh"].setdefault("refine", []).append({"name": "hole", "size": 0.001})
    assert app.current_mesh_key() != mk


def test_empty_dynamics_bodies_do_not_count(app):
    sk = app.solve_key()
    app.project["dyn_bodies"] = {"a": {"v": 0, "w": "", "x": None, "y": False}}
    assert app.solve_key() == sk
    app.project["dyn_bodies"] = {"a": {"v": 2}}
    assert app.solve_key() != sk


def test_result_stale(app):
    assert not app.result_stale()
    app.session.take_result({"fields": {}}, None, app.solve_key())
    assert not app.result_stale()
    app.project["material"]["E"] = 1.0
    assert app.result_stale()


# -- undo ---------------------------------------------------------------------------

def _buttons(app):
    return tuple(app.tool_buttons[n].instate(["disabled"]) for n in ("undo", "redo"))


def test_undo_depth_and_buttons(app):
    assert _buttons(app) == (True, True)
    for i in range(61):
        app.project["thickness"] = 0.001 * (i + 2)
        reform(app)
        app.changed()
    assert len(app.undo_stack) == 60 and _buttons(app) == (False, True)
    for _ in range(60):
        app.undo()
    assert app.project["thickness"] == pytest.approx(0.002)
    assert _buttons(app) == (True, False)
    app.undo()
    assert app.status_mid.cget("text") == "Nothing to undo."
    app.redo()
    assert app.status_mid.cget("text") == "Redone." and _buttons(app) == (False, False)


def test_no_undo_while_meshing_or_solving(app):
    # refused without a word, and neither stack moves
    from tests.gui._appwin import reform
    app.project["thickness"] = 0.5
    app.changed()
    reform(app)
    app.undo()
    app.redo()
    stacks = len(app.undo_stack), len(app.redo_stack)
    for meshing, proc in ((True, None), (False, Alive())):
        app.mesher.running, app.runs.proc = meshing, proc
        for command in (app.undo, app.redo):
            app.hint("")
            command()
            assert app.project["thickness"] == 0.5
            assert (len(app.undo_stack), len(app.redo_stack)) == stacks
            assert app.status_mid.cget("text") == ""
    app.mesher.running, app.runs.proc = False, None


def test_undo_after_an_analysis_change_brings_the_loads_back(app):
    app.project["bcs"] = {"left": {"type": "fixed"}}
    app.changed()
    app.set_analysis("cfd", 2, ask=False)
    assert app.project["bcs"] == {}
    app.undo()
    assert app.project["analysis"] == "static" and app.project["bcs"] == {"left": {"type":
                                                                                  "fixed"}}
    assert app.dirty


def test_undo_back_to_the_saved_state_leaves_nothing_unsaved(app):
    assert not app.dirty
    app.project["thickness"] = 0.25
    reform(app)
    app.changed()
    assert app.dirty and " * " in app.root.title()
    app.undo()
    assert not app.dirty and " * " not in app.root.title()
    app.redo()
    assert app.dirty and " * " in app.root.title()


def test_a_change_that_keeps_the_key_records_nothing(app):
    app.project["thickness"] = 0.25
    app.changed()
    app.undo()
    assert len(app.redo_stack) == 1
    app.document.dirty = False
    app.project["thickness"] = " %s " % app.project["thickness"]
    app.changed()
    assert len(app.redo_stack) == 1 and app.dirty


# -- step display -------------------------------------------------------------------

def test_show_step_keeps_the_simulation_step_and_reports_view_errors(app, monkeypatch):
    app.show_step("mesh")
    app.show_step("geometry")
    assert app._sim_step == "mesh"

    def broken(self):
        raise RuntimeError("no picture")

    from qorvane.gui import panels
    monkeypatch.setattr(panels.SolvePanel, "view", broken)
    app.show_step("solve")
    assert app.step == "solve" and app.ribbon.tab_names == ["Setup", "Results"]
    assert app.msg.get("end-2l", "end-1c").strip().endswith("Could not draw the view: no picture")


def test_show_step_without_save_keeps_a_replaced_project(app, monkeypatch):
    saved = []
    monkeypatch.setattr(app.panel, "save", lambda: saved.append(1))
    app.session.replace(P.new_project("modal", 3))
    app.show_step(app.step, save=False)
    assert saved == [] and app.project["analysis"] == "modal"


# -- title and status ----------------------------------------------------------------

@pytest.mark.parametrize("name, dirty, title, shown", [
    ("Bracket", True, "Bracket * - Qorvane", "Bracket *"),
    ("", False, "Untitled - Qorvane", "Untitled"),
    ("x" * 26, False, "x" * 26 + " - Qorvane", "x" * 26),
    ("abcdefghijklmnopqrstuvw yz0", False, "abcdefghijklmnopqrstuvw yz0 - Qorvane",
     "abcdefghijklmnopqrstuvw..."),
    ("abcdefghijklmnopqrstuvwxyz0", False, "abcdefghijklmnopqrstuvwxyz0 - Qorvane",
     "abcdefghijklmnopqrstuvwx..."),
])
def test_title(app, name, dirty, title, shown):
    app.project["name"], app.document.dirty = name, dirty
    app.update_title()
    assert (app.root.title(), app.title_name.cget("text")) == (title, shown)
    assert app.title_sub.cget("text") == "Static structural, 2D"


@pytest.mark.parametrize("name, offered", [("Untitled", "Sem título.qorvane"),
                                          ("Bracket", "Bracket.qorvane")])
def test_a_project_without_a_name_is_offered_under_untitled_in_the_users_language(
        app, monkeypatch, name, offered):
    import tkinter.filedialog as fd
    from qorvane.gui import i18n
    seen = []
    monkeypatch.setattr(fd, "asksaveasfilename", lambda **kw: seen.append(kw["initialfile"]))
    app.project["name"] = name
    reform(app)
    app.document.path = None
    i18n.set_language("pt")
    try:
        assert app.document.save() is False
    finally:
        i18n.set_language("en")
    assert seen == [offered]


def test_a_new_study_does_not_keep_the_last_runs_status(app):
    app.set_status("Solved in {t} s.", t="0.1")
    app.update_status()
    app.load_project(P.new_project("cfd", 2), None)
    assert app.solve_status == "Ready." and app.status_left.cget("text") == "Ready."


def test_status_and_mesh_info(app):
    app.update_status()
    assert app.status_right.cget("text") == "Static structural, 2D   |   No mesh"
    assert app.mesh_info() == "No mesh yet."
    app.generate_mesh(wait=True)
    assert app.status_right.cget("text").startswith("Static structural, 2D   |   Mesh: ")
    assert not app.status_right.cget("text").endswith(" - out of date")
    app.project["name"] = "Renamed"
    app.update_status()
    assert not app.status_right.cget("text").endswith(" - out of date")
    app.project["mesh"]["nx"] = 7
    app.update_status()
    assert app.status_right.cget("text").endswith(" - out of date")
    assert app.mesh_info().endswith("The geometry or mesh settings changed: generate the mesh "
                                    "again.")


# -- project files --------------------------------------------------------------------

@pytest.mark.parametrize("name, file", [
    ("Bracket mk II", "Bracket mk II"), ("a/b:c.d", "a_b_c_d"), ("  Träger-1_x ", "Träger-1_x"),
    (".x.", "_x_"), ("", "project"), ("   ", "project"),
])
def test_default_file_name(name, file):
    assert _default_file_name(name) == file


def test_save_reopen_save_gives_equal_json(app, boxes, tmp_path):
    path = str(tmp_path / "one.qorvane")
    boxes.answers["asksaveasfilename"] = path
    app.project["name"] = "One"
    assert app.save_project() is True
    first = open(path).read()
    app.open_project(path)
    assert app.path == path and not app.dirty
    assert app.save_project() is True
    assert open(path).read() == first
    assert settings_mod.load()["recent"][0] == os.path.abspath(path)
    assert settings_mod.load()["last_dir"] == str(tmp_path)
    assert app.msg.get("1.0", "end").count("Saved %s." % path) == 2


def _mapped_plate():
    """The plate with a hole meshed as a mapped grid, with a count of elements along
    two edges."""
    p = templates.plate_with_hole_2d()
    p["mesh"].update(method="mapped", element="quad4", local=[
        {"type": "divisions", "kind": "edges", "tags": [1, 3], "n": 12, "progression": 1.2}])
    return p


def _visit_every_step(app):
    from qorvane.gui._steps import STEPS
    for step in [s[0] for s in STEPS] + ["analysis"]:
        app.go_step(step)
        app.root.update()


def _as_saved(loaded, original):
    """``loaded`` cut down to the keys of ``original`` (the features' uids, which the
    window gives a study it opens, are left out)."""
    if isinstance(original, dict) and isinstance(loaded, dict):
        return {k: _as_saved(v, original[k]) for k, v in loaded.items() if k in original}
    if isinstance(original, list) and isinstance(loaded, list) and len(original) == len(loaded):
        return [_as_saved(a, b) for a, b in zip(loaded, original)]
    return loaded


@pytest.mark.parametrize("builder", [row[2] for row in templates.TEMPLATES] + [_mapped_plate],
                         ids=lambda b: b.__name__)
def test_an_example_looked_at_and_saved_keeps_its_record(make_app, boxes, tmp_path,
                                                         monkeypatch, builder):
    """Every step of an example shown and the project saved: each value is stored as it
    was (a count stays a whole number: the Mesh step stored 100 divisions as 100.0), and
    saving again after the same look at the reopened file writes the same bytes."""
    app = make_app()
    monkeypatch.setattr(app.mesher, "generate", lambda *a, **kw: None)
    first = tmp_path / "example.qorvane"
    P.save(builder(), str(first))
    stored = json.loads(first.read_text())
    written = []
    for _ in range(2):
        app.document.open(str(first if not written else tmp_path / "looked.qorvane"))
        _visit_every_step(app)
        assert not app.root.title().endswith("* - Qorvane")
        app.document.path = str(tmp_path / "looked.qorvane")
        assert app.document.save()
        written.append((tmp_path / "looked.qorvane").read_bytes())
    assert written[1] == written[0]
    looked = _as_saved(json.loads(written[0]), stored)
    assert json.dumps(looked, sort_keys=True) == json.dumps(
        _as_saved(P.load(str(first)), stored), sort_keys=True)


@pytest.mark.parametrize("builder", [templates.flange_features_3d,
                                     templates.qordyn_ball_cantilever_3d])
def test_an_example_saved_before_and_after_a_look_writes_the_same(make_app, boxes, tmp_path,
                                                                  monkeypatch, builder):
    """An example saved as it opened, then saved again after its Geometry and Solve steps
    were shown: the same bytes (the look gave the features their uids and the bodies
    their start values)."""
    app = make_app()
    monkeypatch.setattr(app.mesher, "generate", lambda *a, **kw: None)
    app.load_project(builder(), None)
    written = []
    for name in ("opened", "looked"):
        path = tmp_path / (name + ".qorvane")
        boxes.answers["asksaveasfilename"] = str(path)
        assert app.document.save(as_new=True)
        written.append(path.read_bytes())
        for step in ("geometry", "solve", "loads"):
            app.go_step(step)
            app.root.update()
    assert written[1] == written[0]


def test_a_value_typed_and_meshed_marks_the_title(app):
    """A field the mesh run takes into the project before it meshes: the title says the
    project has unsaved changes (it said nothing, and leaving the step no longer did)."""
    app.go_step("mesh")
    app.root.update()
    app.panel.nx.set("7")
    app.generate_mesh(wait=True)
    assert app.project["mesh"]["nx"] == 7 and app.document.dirty
    assert app.root.title() == "Untitled * - Qorvane"
    app.go_step("material")
    assert app.root.title() == "Untitled * - Qorvane"


@pytest.mark.parametrize("step, field, text", [("mesh", "nx", "7"), ("geometry", "lx", "2")])
def test_a_value_typed_and_left_marks_the_title(app, step, field, text):
    """A field that writes into the project only when its step is saved: leaving the
    step stores the value, and the title says the project has unsaved changes (it said
    nothing until the next question whether to save)."""
    app.go_step(step)
    app.root.update()
    getattr(app.panel, field).set(text)
    app.go_step("material")
    app.root.update()
    assert app.root.title() == "Untitled * - Qorvane"
    app.go_step(step)
    app.go_step("material")
    assert app.document.undo_stack and len(app.document.undo_stack) == 1


def _label_texts(w):
    out = [str(w.cget("text"))] if w.winfo_class() == "TLabel" else []
    for c in w.winfo_children():
        out += _label_texts(c)
    return out


def test_a_reopened_study_says_that_it_must_be_solved_again(app, boxes, tmp_path):
    note = ("Results are not saved with a project: solve this study again in the Solve step "
            "to see them.")
    app.project["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fy": -1000.0}}
    app.show_step("mesh", save=False)
    app.solve(wait=True)
    assert app.result is not None
    path = str(tmp_path / "solved.qorvane")
    boxes.answers["asksaveasfilename"] = path
    assert app.save_project() is True
    app.go_step("results")
    assert note not in _label_texts(app.form.inner)
    app.open_project(path)
    while app.mesher.running:   # the mesh an opened project is given
        app.root.update()
    assert app.result is None and note in app.msg.get("1.0", "end")
    app.go_step("results")
    app.root.update()
    assert note in _label_texts(app.form.inner)
    # solved again, the study has results of its own
    app.solve(wait=True)
    app.go_step("results")
    assert app.result is not None and note not in _label_texts(app.form.inner)


def test_looking_at_a_solved_2d_study_leaves_its_results_current(app, boxes):
    # a boundary selected in the Loads list, or the steps walked through, marked the
    # results "needs update" and closing asked to save changes
    app.load_project(templates.cantilever_2d(), None)
    app.solve(wait=True)
    assert app.result is not None and not app.result_stale()
    app.go_step("loads")
    for name in app.panel.sets:
        app.panel.tree.selection_set(name)
        app.root.update()
    for step in ("solve", "material", "mesh", "results"):
        app.go_step(step)
    assert not app.result_stale() and app.statuses()["results"] == "done"
    assert app.document.confirm_discard() and boxes.titles("askyesnocancel") == []


def test_the_solve_step_of_a_dynamics_study_looked_at_is_no_change(app, boxes):
    # its bodies' starts written back as shown (at rest, the Material step's
    # material) made an undo step, and closing asked to save changes
    app.load_project(templates.qordyn_disc_bar_2d(), None)
    app.go_step("solve")
    assert set(app.panel.bodyv) == {"bar", "disc"}
    app.go_step("loads")
    assert not app.document.undo_stack
    assert app.document.confirm_discard() and boxes.titles("askyesnocancel") == []
    app.go_step("solve")
    app.panel.bodyv["bar"]["vx"].set("2")
    app.go_step("loads")
    assert len(app.document.undo_stack) == 1
    boxes.answers["askyesnocancel"] = None          # Cancel
    assert not app.document.confirm_discard()
    assert boxes.titles("askyesnocancel") == ["Save changes?"]


def test_a_blank_name_looked_at_stays_blank(app):
    """The Analysis step shown and left with the name field blank, as a blank stored name
    shows: the project keeps its blank name and has no unsaved change (it became
    "Untitled" and the title showed a change)."""
    app.load_project(dict(P.new_project("static", 2), name=""), None)
    app.go_step("analysis")
    app.go_step("material")
    assert app.project["name"] == "" and not app.document.dirty


@pytest.mark.parametrize("name, file, title", [
    ("two\nlines", "p.qorvane", "two lines"),
    ("", "new\nline\x07.qorvane", "new line"),
])
def test_a_name_or_file_with_line_breaks_is_titled_on_one_line(app, boxes, tmp_path, name,
                                                              file, title):
    path = str(tmp_path / file)
    P.save(dict(P.new_project("static", 3), name=name), path)
    app.open_project(path)
    assert app.root.title() == title + " - Qorvane"
    assert app.title_name.cget("text") == title
    app.project["body"]["temperature"] = 30.0
    reform(app)
    app.changed()
    boxes.answers["askyesnocancel"] = None
    assert app.confirm_discard() is False
    assert boxes.calls[-1] == ("askyesnocancel", "Save changes?",
                               "Save changes to '%s' first?" % title)


@pytest.mark.parametrize("replace", [False, True])
def test_two_windows_on_one_file_ask_before_one_saves_over_the_other(make_app, boxes,
                                                                   tmp_path, replace):
    path = str(tmp_path / "shared.qorvane")
    first = make_app()
    boxes.answers["asksaveasfilename"] = path
    first.project["name"] = "First"
    assert first.save_project() is True
    second = make_app()
    second.open_project(path)
    second.project["name"] = "Second"
    reform(second)
    assert second.save_project() is True            # its own file as it read it: no question
    assert not boxes.titles("askyesno")
    first.project["name"] = "First again"
    reform(first)
    boxes.answers["askyesno"] = replace
    assert first.save_project() is replace
    (asked, title, message), = [c for c in boxes.calls if c[0] == "askyesno"]
    assert message.startswith("shared.qorvane was changed by another window or program")
    assert P.load(path)["name"] == ("First again" if replace else "Second")
    boxes.calls.clear()
    if replace:                                     # the file is the first window's again
        first.project["name"] = "First, third save"
        reform(first)
        assert first.save_project() is True and not boxes.titles("askyesno")


def test_two_windows_on_one_settings_file_keep_each_others_settings(make_app, boxes,
                                                                     tmp_path):
    # each window wrote its whole record: the first one's quit put back the settings
    # it had read at its start, and the project the second had opened left the recent
    # files, its panel choice undone
    first, second = make_app(), make_app()
    shown = first.bottom_shown()
    path = str(tmp_path / "second.qorvane")
    boxes.answers["asksaveasfilename"] = path
    assert second.save_project() is True
    second.toggle_bottom(not shown)
    first.project["name"] = "First"
    reform(first)
    boxes.answers["asksaveasfilename"] = str(tmp_path / "first.qorvane")
    assert first.save_project() is True
    first.quit()
    stored = settings_mod.load()
    assert stored["recent"][:2] == [str(tmp_path / "first.qorvane"), path]
    assert stored["bottom_panel"] is (not shown)
    assert stored["geometry"] == first.settings["geometry"]
    # preferences applied in the second window (its record made anew) keep the first
    # window's project in the list and its place
    changed = dict(second.settings, tips=not second.settings["tips"])
    second.live_settings.apply(changed)
    stored = settings_mod.load()
    assert stored["recent"][:2] == [str(tmp_path / "first.qorvane"), path]
    assert stored["geometry"] == first.settings["geometry"]
    assert stored["tips"] is changed["tips"]
    # the second window's list shows the first one's project once it saves again
    second.toggle_bottom(shown)
    assert second.settings["recent"][:2] == stored["recent"][:2]
    assert settings_mod.load()["bottom_panel"] is shown


@pytest.mark.parametrize("name", ["", "Untitled"])
def test_a_saved_project_quits_without_a_question_and_is_titled_by_its_file(app, boxes,
                                                                           tmp_path, name):
    app.project["name"] = name
    app.go_step("material")
    app.panel.vars["nu"].set("0.25")
    assert app.dirty and app.root.title() == "Untitled * - Qorvane"
    path = str(tmp_path / "my_bracket.qorvane")
    boxes.answers["asksaveasfilename"] = path
    assert app.save_project() is True
    assert (app.root.title(), app.title_name.cget("text")) == ("my_bracket - Qorvane",
                                                               "my_bracket")
    assert app.confirm_discard() is True and not boxes.titles("askyesnocancel")
    # an edit after the save is asked about, by the file's name; typing the saved
    # value back leaves nothing to ask
    app.panel.vars["nu"].set("0.2")
    boxes.answers["askyesnocancel"] = None
    assert app.confirm_discard() is False
    assert boxes.calls[-1] == ("askyesnocancel", "Save changes?",
                               "Save changes to 'my_bracket' first?")
    app.panel.vars["nu"].set("0.25")
    n = len(boxes.calls)
    app.quit()
    assert boxes.calls[n:] == []


_DEEP = '{"analysis": "static", "notes": ' + "[" * 550 + "]" * 550 + "}"


@pytest.mark.parametrize("text", ["not json {", "{}", '{"analysis": "nope"}', None,
                                  pytest.param(_DEEP, id="nested 550 deep")])
def test_a_file_that_cannot_be_opened_keeps_everything(app, boxes, tmp_path, text):
    bad = tmp_path / "bad.qorvane"
    if text is not None:
        bad.write_text(text)
    recent = list(app.settings.get("recent", []))
    app.generate_mesh(wait=True)
    app.session.take_result({"fields": {}}, app.mesh, app.solve_key())
    project, mesh, result = app.project, app.mesh, app.result
    app.document.dirty = False
    app.undo_stack.clear()
    app.open_project(str(bad))
    assert boxes.calls[-1][0] == "showerror"
    assert boxes.calls[-1][2].startswith("Could not open the project:\n")
    assert (app.project, app.mesh, app.result) == (project, mesh, result)
    assert app.settings.get("recent", []) == recent


@pytest.mark.parametrize("change, problem", [
    (lambda p: p.update(dim="3"), "the entry 'dim' is not the number 2 or 3"),
    (lambda p: p["mesh"].update(nx=math.nan), "the entry 'mesh.nx' is not a finite number"),
])
def test_a_damaged_dimension_or_division_count_is_refused_at_open(app, boxes, tmp_path,
                                                                  change, problem):
    # the dimension was refused only as "cannot show this project (TypeError)", the
    # count only when meshing
    path = tmp_path / "damaged.qorvane"
    p = P.new_project("static", 3)
    p["geometry"]["source"] = "simple"
    change(p)
    P.save(p, str(path))
    project = app.project
    app.open_project(str(path))
    assert boxes.calls[-1] == ("showerror", "Open project",
                               "Could not open the project:\ndamaged.qorvane: " + problem)
    assert app.project is project


def test_a_project_the_window_cannot_show_puts_the_last_one_back(app, boxes, tmp_path,
                                                                 monkeypatch):
    from qorvane.gui import panels
    other = tmp_path / "breaks.qorvane"
    p = P.new_project("modal", 3)
    p["name"] = "Breaks"
    P.save(p, str(other))
    build = panels.AnalysisPanel.build

    def build_or_break(panel, parent):
        if panel.app.project.get("name") == "Breaks":
            raise KeyError("drawn")
        return build(panel, parent)

    monkeypatch.setattr(panels.AnalysisPanel, "build", build_or_break)
    app.generate_mesh(wait=True)
    app.session.take_result({"fields": {}}, app.mesh, app.solve_key())
    app.runs.residuals = [(1.0, 0.5, 0.25, 0.125)]
    app.project["name"] = "Mine"
    app.changed()
    app.show_step("mesh")
    before = (app.project, app.mesh, app.result, app.path, app.dirty,
              list(app.undo_stack), list(app.runs.residuals))
    app.open_project(str(other))
    assert boxes.calls[-1][:2] == ("showerror", "Open project")
    assert boxes.calls[-1][2] == ("Could not open the project:\nbreaks.qorvane: the window "
                                  "cannot show this project (KeyError).")
    assert (app.project, app.mesh, app.result, app.path, app.dirty,
            list(app.undo_stack), list(app.runs.residuals)) == before
    assert app.step == "mesh" and app.panel is not None
    assert str(other) not in app.settings.get("recent", [])
    app.undo()
    assert app.project["name"] != "Mine"


def _settle(app, seconds=60):
    """Pump the window until the mesh an open started is done."""
    end = time.monotonic() + seconds
    while app.meshing and time.monotonic() < end:
        app.root.update()
        time.sleep(0.02)


def test_after_a_project_nested_too_deeply_the_next_opens_work(app, boxes, tmp_path):
    deep = tmp_path / "deep.qorvane"
    deep.write_text(_DEEP)
    app.open_project(str(deep))
    assert boxes.calls[-1][2] == ("Could not open the project:\ndeep.qorvane: its records are "
                                  "nested more than 64 levels deep")
    for analysis in ("modal", "thermal"):
        good = tmp_path / (analysis + ".qorvane")
        P.save(P.new_project(analysis, 3), str(good))
        app.open_project(str(good))
        assert app.project["analysis"] == analysis and app.path == str(good)
        _settle(app)
    # as deep as a project may be: it opens, and undo copies it
    at_limit = P.new_project("static", 2)
    v = []
    for _ in range(62):
        v = [v]
    at_limit["notes"] = v
    P.save(at_limit, str(deep))
    app.open_project(str(deep))
    assert app.path == str(deep)
    app.project["name"] = "Changed"
    app.changed()
    app.undo()
    assert app.project["notes"] == v


@pytest.mark.parametrize("answer, save_to", [(None, None), (True, "")])
def test_cancel_keeps_the_old_project(app, boxes, tmp_path, answer, save_to):
    other = tmp_path / "other.qorvane"
    P.save(P.new_project("modal", 3), str(other))
    app.project["name"] = "Edited"
    reform(app)
    app.changed()
    boxes.answers["askyesnocancel"] = answer
    boxes.answers["asksaveasfilename"] = save_to
    app.open_project(str(other))
    assert app.project["name"] == "Edited" and app.project["analysis"] == "static"
    assert "Save changes?" in boxes.titles()


def test_no_discards_and_opens(app, boxes, tmp_path):
    other = tmp_path / "other.qorvane"
    P.save(P.new_project("modal", 3), str(other))
    app.project["name"] = "Edited"
    app.changed()
    boxes.answers["askyesnocancel"] = False
    app.open_project(str(other))
    assert app.project["analysis"] == "modal" and not app.dirty and app.step == "analysis"
    assert app.undo_stack == [] and app.redo_stack == []


def test_busy_guard(app, boxes, examples):
    app.mesher.running = True
    for command in (app.open_project, app.new_project, app.new_drawing, app.import_dialog,
                    app.open_geometry, lambda: app.open_template(0)):
        n = len(boxes.calls)
        command()
        assert boxes.calls[n:] == [("showinfo", "Busy",
                                    "Wait for the mesh or the solver to finish, or press "
                                    "Stop.")]
    app.mesher.running = False
    assert app.busy() is False


# -- analysis change --------------------------------------------------------------------

@pytest.mark.parametrize("to, dim, keeps_mesh_settings, keeps_material", [
    ("modal", 2, True, True), ("cfd", 2, False, False), ("static", 3, False, True),
])
def test_set_analysis(app, to, dim, keeps_mesh_settings, keeps_material):
    p = app.project
    p["name"] = "Plate"
    p["mesh"]["nx"] = 17
    p["material"]["E"] = 123.0
    p["bcs"] = {"left": {"type": "fixed"}}
    reform(app)
    app.generate_mesh(wait=True)
    app.session.take_result({"fields": {}}, app.mesh, app.solve_key())
    app.set_analysis(to, dim, ask=False)
    q = app.project
    assert (q["analysis"], q["dim"], q["name"], q["bcs"]) == (to, dim, "Plate", {})
    assert (q["mesh"].get("nx") == 17) is keeps_mesh_settings
    assert (q["material"].get("E") == 123.0) is keeps_material
    assert app.result is None
    assert (app.mesh is not None) is (to == "modal")


def test_an_analysis_change_holds_what_the_file_reopens(app, tmp_path):
    """The record an analysis change leaves is the one its file reopens as: the parts
    carried over were not completed from the new analysis (a 3D part turned to dynamics
    lacked the "up" its file then gained)."""
    app.load_project(P.new_project("plastic", 3), None)
    app.set_analysis("dynamics", 3, ask=False)
    path = str(tmp_path / "changed.qorvane")
    P.save(app.project, path)
    assert json.dumps(P.load(path), sort_keys=True) == json.dumps(app.project, sort_keys=True)


def test_set_analysis_no_keeps_everything(app, boxes):
    app.project["bcs"] = {"left": {"type": "fixed"}}
    boxes.answers["askyesno"] = False
    app.set_analysis("modal", 2)
    assert app.project["analysis"] == "static" and app.project["bcs"]
    assert "Change analysis" in boxes.titles() and app.step == "analysis"


# -- examples ------------------------------------------------------------------------------

@pytest.fixture
def examples(monkeypatch):
    rows = [("Cantilever beam (2D)", "static", lambda: P.new_project("static", 2), "A beam.")]
    monkeypatch.setattr(_examples, "example_tables",
                        lambda: (templates.CATEGORY_LABEL, rows, lambda d, c: []))
    return rows


def _pump_until(app, test, seconds=20):
    import time
    end = time.monotonic() + seconds
    while not test() and time.monotonic() < end:
        app.root.update()
        time.sleep(0.01)


def test_open_template(app, examples, boxes):
    app.open_template(0)
    assert app.msg.get("1.0", "end").count("Opened the example 'Cantilever beam (2D)'.") == 1
    assert app.meshing
    n = len(boxes.calls)
    app.open_template(0)
    assert boxes.calls[n:][0][1] == "Busy"
    _pump_until(app, lambda: not app.meshing)
    assert app.mesh is not None and app.step == "loads" and app.path is None


@pytest.mark.parametrize("editing", [True, False])
def test_an_example_meshed_while_a_sketch_is_drawn_leaves_the_sketch_open(make_app, boxes,
                                                                         monkeypatch, editing):
    # an example opened, then its part edited in the Design workspace at once: the
    # example's mesh, once made, showed Loads and supports and the sketch drawn meanwhile
    # was gone without a word
    a = make_app()
    gate = hold_mesh_build(monkeypatch)
    a.open_template(next(i for i, t in enumerate(templates.TEMPLATES)
                         if t[2] is templates.bracket_design_3d))
    assert a.meshing
    a.go_step("geometry")
    _pump_until(a, lambda: a.workspaces.design is not None)
    ws = a.workspaces.design
    if editing:
        ed = line_in_new_sketch(ws, a.root)
    gate.set()
    _pump_until(a, lambda: not a.meshing, 120)
    a.root.update()
    assert a.mesh is not None and not boxes.calls
    if not editing:
        assert a.step == "loads"
        return
    assert a.step == "geometry" and a.workspaces.design is ws and ws.mode == "sketch"
    assert ws.editor is ed and ed.changed()


def test_open_template_with_a_bad_index(app, examples):
    project = app.project
    app.open_template(5)
    assert app.project is project
    assert "There is no example 6" in app.msg.get("1.0", "end")


@pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs Gmsh")
def test_a_step_example_is_probed_away_from_the_window_thread(app, monkeypatch):
    import threading
    from qorvane import geostore
    i = next(k for k, row in enumerate(templates.TEMPLATES) if row[2] is templates.step_beam_3d)
    geometry._CAD_INFO.clear()
    runs = []
    real = geometry._probed_info

    def probed(*a, **kw):
        runs.append(threading.current_thread() is threading.main_thread())
        return real(*a, **kw)

    monkeypatch.setattr(geometry, "_probed_info", probed)
    app.open_template(i)
    assert app.geometry_files.probing is not None and app.root.cget("cursor") == "watch"
    _pump_until(app, lambda: app.step == "loads" and not app.meshing, 120)
    assert runs == [False] and app.mesh is not None
    feature = app.project["geometry"]["features"][0]
    assert feature["params"] == geostore.import_feature(
        feature["params"]["file"], 3)["params"] and runs == [False]
    assert "Opened the example 'Cantilever imported from STEP (3D)'." in app.msg.get("1.0", "end")


@pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs Gmsh")
@pytest.mark.parametrize("key", ["<F5>", "<Control-m>"], ids=["solve", "mesh"])
def test_a_solve_or_mesh_asked_while_a_step_example_is_probed_waits_for_it(app, monkeypatch,
                                                                         key):
    # The example opens once its file is read: a run or mesh of the project shown
    # meanwhile went on under the example (the lid-driven cavity's flow shown in the
    # Results of the STEP cantilever, the 2D plate's mesh kept for it, never meshed).
    import threading
    cavity = next(k for k, row in enumerate(templates.TEMPLATES)
                  if row[2] is templates.cavity_cfd)
    beam = next(k for k, row in enumerate(templates.TEMPLATES) if row[2] is templates.step_beam_3d)
    app.open_template(cavity)
    _pump_until(app, lambda: app.step == "loads" and not app.meshing, 120)
    cavity_mesh = app.mesh
    geometry._CAD_INFO.clear()
    real, release = geometry._probed_info, threading.Event()

    def held(*a, **kw):
        release.wait(60)
        return real(*a, **kw)

    monkeypatch.setattr(geometry, "_probed_info", held)
    app.open_template(beam)
    assert app.geometry_files.probing is not None
    app.root.focus_force()
    app.root.update()
    app.viewer.event_generate(key)
    app.root.update()
    assert not app.runs.alive() and not app.meshing
    release.set()
    _pump_until(app, lambda: app.step == "loads" and not app.meshing
                and app.geometry_files.probing is None, 120)
    assert app.project["name"] == "Cantilever imported from STEP (3D)"
    assert app.mesh is not cavity_mesh and app.mesh.dim == 3
    assert not app.session.mesh_stale()
    assert not app.runs.alive() and app.result is None


def test_stop_while_a_step_example_is_probed_leaves_the_project(app, monkeypatch):
    i = next(k for k, row in enumerate(templates.TEMPLATES) if row[2] is templates.step_plate_2d)
    geometry._CAD_INFO.clear()

    def hang(path, units, heal, scale, cmd, opener=None):
        # the run a Stop kills: a stand-in that ends at the stop request
        while not geometry._CONTROL.value.stopped():
            time.sleep(0.01)
        raise geometry.GmshStopped("Meshing was stopped.")

    monkeypatch.setattr(geometry, "gmsh_command", lambda: ["gmsh"])
    monkeypatch.setattr(geometry, "_probed_info", hang)
    project = app.project
    app.open_template(i)
    assert app.busy()
    app.root.event_generate("<Shift-F5>")
    _pump_until(app, lambda: app.geometry_files.probing is None)
    assert app.project is project and not app.meshing
    assert "Import stopped." in app.msg.get("1.0", "end")
    assert app.root.cget("cursor") == "" and app.tool_buttons["stop"].instate(["disabled"])


# -- geometry import ----------------------------------------------------------------------

@pytest.fixture(scope="module")
def box_step(tmp_path_factory):
    gmsh = pytest.importorskip("gmsh")
    path = str(tmp_path_factory.mktemp("cad") / "box.step")
    gmsh.initialize(["-noenv"] if False else [])
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("box")
        gmsh.model.occ.addBox(0, 0, 0, 100, 50, 20)
        gmsh.model.occ.synchronize()
        gmsh.option.setString("Geometry.OCCTargetUnit", "MM")
        gmsh.write(path)
    finally:
        gmsh.finalize()
    return path


@needs_gmsh
def test_an_imported_plate_gets_the_size_a_study_fits_to_it(app, boxes, tmp_path, monkeypatch):
    gmsh = pytest.importorskip("gmsh")
    path = str(tmp_path / "plate.step")
    gmsh.initialize([])
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("plate")
        gmsh.model.occ.addBox(0, 0, 0, 100, 50, 2)
        gmsh.model.occ.synchronize()
        gmsh.option.setString("Geometry.OCCTargetUnit", "MM")
        gmsh.write(path)
    finally:
        gmsh.finalize()
    from qorvane.gui import panels
    from qorvane.study import Study
    app.set_analysis("static", 3, ask=False)
    monkeypatch.setattr(app.mesher, "generate", lambda then=None, wait=False: None)
    monkeypatch.setattr(panels.ImportDialog, "run", lambda self, modal=True: self.ok())
    app.import_geometry(path)
    assert probed(app)
    with Study() as s:
        s.import_cad(path)
        fitted = s.project["mesh"]
    m = app.project["mesh"]
    assert (m["size"], m["curvature"]) == (fitted["size"], fitted["curvature"])
    assert m["size"] == pytest.approx(0.001)  # half the 2 mm thickness, not 100 mm / 25


@needs_gmsh
def test_import_a_step_box_into_a_2d_project(app, boxes, box_step, monkeypatch):
    from qorvane.gui import widgets
    from qorvane.units import UnitSystem
    widgets.set_units(UnitSystem.preset("mm"))
    meshed = []
    monkeypatch.setattr(app.mesher, "generate", lambda then=None, wait=False: meshed.append(then))
    from qorvane.gui import panels
    monkeypatch.setattr(panels.ImportDialog, "run", lambda self, modal=True: self.ok())
    app.import_geometry(box_step)
    assert probed(app)
    ask = [c for c in boxes.calls if c[0] == "askyesno"]
    assert ask and ask[0][2] == ("box.step contains solids, so it needs a 3D project. "
                                 "Switch to 3D? (This clears the loads and supports.)")
    p = app.project
    assert p["dim"] == 3 and p["geometry"]["source"] == "build"
    assert [f["kind"] for f in p["geometry"]["features"]] == ["cad"]
    log = app.msg.get("1.0", "end")
    assert "Imported box.step: 1 solid, 6 faces, 12 edges; size 100 x 50 x 20 mm." in log
    assert p["mesh"]["element"] in P.element_choices("static", 3, "build",
                                                     p["mesh"].get("method", "free"))
    assert p["mesh"]["size"] == pytest.approx(0.004)
    assert len(meshed) == 1 and app.dirty


def test_import_with_no_element_choices_keeps_the_element(app, boxes, monkeypatch, tmp_path):
    path = str(tmp_path / "part.step")
    open(path, "w").close()
    monkeypatch.setattr(geometry, "cad_info", lambda p, **kw: {"volumes": 0})
    monkeypatch.setattr(_geometryfiles, "_import_options", lambda a, p, first, dim=None: {
        "kind": "cad", "name": "Part", "params": {"bbox": [0, 0, 0, 1, 2, 0], "info": "x"}})
    monkeypatch.setattr(P, "element_choices", lambda *args: [])
    monkeypatch.setattr(app.mesher, "generate", lambda then=None, wait=False: None)
    element = app.project["mesh"]["element"]
    app.import_geometry(path)
    assert probed(app)
    assert app.project["mesh"]["element"] == element
    assert "No element type suits a 2D Static structural analysis" in app.msg.get("1.0", "end")


def test_import_probe_failure(app, boxes, monkeypatch, tmp_path):
    def fail(path, **kw):
        raise RuntimeError("no solids or faces")

    monkeypatch.setattr(geometry, "cad_info", fail)
    project = json.dumps(app.project, sort_keys=True)
    app.import_geometry(str(tmp_path / "part.xyz"))
    assert probed(app)
    assert boxes.calls[-1] == ("showerror", "Import", "Could not read part.xyz:\n\nno solids or "
                                                      "faces")
    assert json.dumps(app.project, sort_keys=True) == project
    assert app.root.cget("cursor") == ""


def test_qvgeo_in_capitals_opens_as_a_geometry_file(app, monkeypatch):
    opened = []
    monkeypatch.setattr(app.geometry_files, "open_geometry", lambda path=None: opened.append(path))
    app.import_geometry("/tmp/PART.QVGEO")
    assert opened == ["/tmp/PART.QVGEO"]


# -- face naming ------------------------------------------------------------------------------

@pytest.fixture
def built_box(make_app):
    a = make_app()
    p = P.new_project("static", 3, blank=True)
    p["geometry"]["features"] = [dict(BOX)]
    p["mesh"].update(element="tet4", size=0.01)
    a.load_project(p, None)
    return a


@needs_gmsh
@pytest.mark.parametrize("auto, separate, mesh_first, dialog, logged, asked", [
    (False, True, False, True, False, False),
    (False, False, True, True, True, False),
    (True, True, True, False, False, True),
])
def test_name_faces(built_box, boxes, monkeypatch, auto, separate, mesh_first, dialog, logged,
                    asked):
    a = built_box
    opened = []
    monkeypatch.setattr(_geometryfiles, "_face_dialog", lambda app: opened.append(app))
    g = a.project["geometry"]
    g["auto_names"] = auto
    g["separate_faces"] = False
    if mesh_first:
        a.generate_mesh(wait=True)
        assert not any(n.startswith("face_") for n in a.mesh.sets)
    g["separate_faces"] = separate
    if a.mesh is not None:
        a.session.set_mesh(a.mesh, a.mesh_spec, a.current_mesh_key())
    # the project as set up here is the one last saved
    a.document.dirty = False
    a.document.saved_key = _study_key(a.project)
    real = a.mesher.generate
    monkeypatch.setattr(a.mesher, "generate", lambda then=None, wait=False: real(then, wait=True))
    a.name_faces()
    assert bool(opened) is dialog
    assert ("Unnamed faces now get one set each" in a.msg.get("1.0", "end")) is logged
    assert a.dirty is logged
    assert ("Every face of the mesh already has a name." in
            [c[2] for c in boxes.calls]) is asked
    if dialog:
        assert any(n.startswith("face_") for n in a.mesh.sets) and a.step == "geometry"


@needs_gmsh
def test_name_faces_from_the_menu_takes_the_size_being_typed(built_box, boxes, monkeypatch):
    # the menu's command leaves the field its text: the dialog opened on the mesh of the
    # size kept, the project holding it, the field showing another
    a = built_box
    opened = []
    monkeypatch.setattr(_geometryfiles, "_face_dialog",
                        lambda app: opened.append((app.project["mesh"]["size"], app.mesh_key)))
    a.project["geometry"].update(separate_faces=True, auto_names=False)
    a.generate_mesh(wait=True)
    a.go_step("mesh")
    a.root.update()
    entry = entry_of(a.form.inner, a.panel.size)
    press_keys(a.root, entry, ["Control-a", "0", "period", "0", "2"])
    real = a.mesher.generate
    monkeypatch.setattr(a.mesher, "generate", lambda then=None, wait=False: real(then, wait=True))
    menu_entry(a.root, ("Run",), "Name faces")
    assert opened == [(0.02, a.current_mesh_key())] and a.mesh_key == a.current_mesh_key()
    assert a.undo_stack and a.undo_stack[-1]["mesh"]["size"] == 0.01


@needs_gmsh
def test_apply_face_names_on_a_real_mesh(built_box, monkeypatch):
    a = built_box
    a.project["geometry"].update(separate_faces=True, auto_names=False)
    a.generate_mesh(wait=True)
    faces = sorted(n for n in a.mesh.sets if n.startswith("face_"))
    assert len(faces) == 6
    key = a.mesh_key
    a.project["geometry"].setdefault("names", []).append(
        {"name": "fixed", "how": "faces", "faces": [int(faces[0][5:])]})
    assert a.current_mesh_key() == key
    a.apply_face_names()
    assert "fixed" in a.mesh.sets and a.mesh_key == key
    assert "Boundary names: " in a.msg.get("end-2l", "end")
    mesh = a.mesh
    a.project["mesh"]["size"] = 0.02
    a.apply_face_names()
    assert a.mesh is mesh


def test_name_faces_refuses_simple_geometry(app, boxes):
    app.name_faces()
    assert boxes.calls[-1] == ("showinfo", "Name faces",
                               "Naming faces works for built or imported geometry.")


# -- geometry files ------------------------------------------------------------------------------

def _built(a, dim=3):
    p = P.new_project("static", dim, blank=True)
    p["geometry"]["features"] = [dict(BOX)] if dim == 3 else [
        F("rectangle", x=0, y=0, dx=0.1, dy=0.05)]
    p["geometry"]["names"] = [{"name": "end", "how": "faces", "faces": [2]}]
    p["geometry"]["separate_faces"] = True
    return p


@pytest.mark.parametrize("choice", [True, False, "auto"])
def test_a_saved_project_with_each_face_set_choice_opens_again(make_app, boxes, tmp_path,
                                                               monkeypatch, choice):
    """Each choice of the Geometry step's face sets ("One set per face" stores true, which
    Name faces sets too) is saved and opened again: true and false were refused as
    "the entry 'geometry.separate_faces' is not text", so the saved study could not be
    opened."""
    a = make_app()
    monkeypatch.setattr(a.mesher, "generate", lambda then=None, wait=False: None)
    a.load_project(_built(a), None)
    a.show_step("geometry")
    a.panel.sep.set(_panels().SEPARATE_LABEL[choice])
    a.panel.save()
    assert a.project["geometry"]["separate_faces"] == choice
    path = str(tmp_path / "faces.qorvane")
    boxes.answers["asksaveasfilename"] = path
    assert a.document.save(as_new=True)
    b = make_app()
    monkeypatch.setattr(b.mesher, "generate", lambda then=None, wait=False: None)
    b.document.open(path)
    assert not [c for c in boxes.calls if c[0] == "showerror"], boxes.calls
    assert b.path == path and b.project["geometry"]["separate_faces"] == choice


@pytest.mark.parametrize("layers", ["abc", "nan", "1e400", [4]])
def test_element_layers_that_are_no_number_open(
        make_app, boxes, tmp_path, monkeypatch, layers):
    """A hand-edited geometry file whose extrusion's element layers are no number opens
    (the build names the value when it meshes) instead of failing with float()'s or
    int()'s error while the meshing methods are listed, half way through opening; so
    does a project of such text (a project refuses a list there as of the wrong form)."""
    from qorvane.geostore import save_qvgeo
    g = _built(None)["geometry"]
    g["extrude"] = {"on": True, "depth": 0.01, "layers": layers}
    path = str(tmp_path / "g.qvgeo")
    save_qvgeo(path, g, 3)
    a = make_app()
    monkeypatch.setattr(a.mesher, "generate", lambda then=None, wait=False: None)
    a.load_project(P.new_project("static", 3, blank=True), None)
    caught = []
    a.root.report_callback_exception = lambda *exc: caught.append(exc)
    a.open_geometry(path)
    assert a.project["geometry"]["extrude"]["layers"] == layers
    assert not caught and not [c for c in boxes.calls if c[0] == "showerror"], boxes.calls
    if isinstance(layers, list):
        return
    project = str(tmp_path / "p.qorvane")
    P.save(a.project, project)
    b = make_app()
    monkeypatch.setattr(b.mesher, "generate", lambda then=None, wait=False: None)
    b.document.open(project)
    for step in ("geometry", "mesh"):
        b.show_step(step)
        b.root.update()
    assert b.path == project and not caught
    assert not [c for c in boxes.calls if c[0] == "showerror"], boxes.calls


def _panels():
    from qorvane.gui import panels
    return panels


def test_geometry_file_round_trip(make_app, boxes, tmp_path, monkeypatch):
    a = make_app()
    monkeypatch.setattr(a.mesher, "generate", lambda then=None, wait=False: None)
    a.load_project(_built(a), None)
    a.project["name"] = "Bracket mk II (copy)"
    path = str(tmp_path / "g.qvgeo")
    boxes.answers["asksaveasfilename"] = path
    a.save_geometry()
    save_call = [c for c in boxes.calls if c[0] == "asksaveasfilename"]
    assert save_call
    assert "Geometry saved to %s (imported files are embedded)." % path in a.msg.get("1.0", "end")
    g0 = a.project["geometry"]
    b = make_app()
    monkeypatch.setattr(b.mesher, "generate", lambda then=None, wait=False: None)
    b.load_project(P.new_project("static", 3, blank=True), None)
    b.project["geometry"]["tunnel"] = {"speed": 12.0}
    b.open_geometry(path)
    g = b.project["geometry"]
    for k in ("features", "names", "separate_faces", "extrude"):
        assert g[k] == g0[k], k
    assert g["source"] == "build" and g["tunnel"] == {"speed": 12.0}
    assert b.dirty


def test_proposed_geometry_file_name(make_app, boxes, monkeypatch):
    import tkinter.filedialog as fd
    a = make_app()
    a.load_project(_built(a), None)
    seen = []
    monkeypatch.setattr(fd, "asksaveasfilename", lambda **kw: seen.append(kw["initialfile"]))
    a.show_step("mesh")  # a form without the project's name
    for name in ("Bracket mk II (copy)", "?!", ""):
        a.project["name"] = name
        reform(a)
        a.save_geometry()
    assert seen == ["Bracket_mk_II__copy_.qvgeo", "__.qvgeo", "geometry.qvgeo"]


def test_a_3d_geometry_file_into_a_2d_project_asks(make_app, boxes, tmp_path, monkeypatch):
    from qorvane.geostore import save_qvgeo
    path = str(tmp_path / "g.qvgeo")
    save_qvgeo(path, _built(None)["geometry"], 3)
    a = make_app()
    monkeypatch.setattr(a.mesher, "generate", lambda then=None, wait=False: None)
    a.load_project(P.new_project("static", 2), None)
    a.open_geometry(path)
    asked = [c for c in boxes.calls if c[0] == "askyesno"]
    assert asked == [("askyesno", "Open geometry", "This is a 3D geometry. Switch the project "
                      "to 3D? (This clears the loads and supports.)")]
    assert a.project["dim"] == 3 and a.project["geometry"]["features"][0]["kind"] == "box"


@pytest.mark.parametrize("text, reason", [
    ('{"format": "qorvane-geometry", "dim": 3, "geometry": {"features": '
     '[{"name": "Box", "kind": "box", "params": "junk"}]}}',
     "feature 1 ('Box') has 'params' that are not a record of values"),
    ('{"format": "qorvane-geometry", "dim": [3], "geometry": {}}', "its dimension is not 2 or 3"),
    (None, "x.qvgeo is not a regular file"),
    ('{"format": "qorvane-geometry", "dim": 3, "geometry": {"features": [{"name": "P", '
     '"kind": "cad", "params": {"file": "../../../../../../proc/self/environ"}}]}}',
     "the referenced part '../../../../../../proc/self/environ' is not a STEP, IGES, BREP or "
     "STL file"),
    ('{"format": "qorvane-geometry", "dim": 3, "geometry": {"features": [{"name": "B", '
     '"kind": "box", "params": {"x": 0, "y": 0, "z": 0, "dx": 1, "dy": 1, "dz": 1}}], '
     '"separate_faces": [1]}}', "the geometry's 'separate_faces' is not a single value"),
    ('{"format": "qorvane-geometry", "dim": 3, "geometry": {"features": [{"name": "B", '
     '"kind": "box", "params": {"x": 0, "y": 0, "z": 0, "dx": 1, "dy": 1, "dz": 1}}], '
     '"separate_faces": {"on": true}}}', "the geometry's 'separate_faces' is not a single value"),
])
def test_a_damaged_geometry_file_is_refused_with_its_reason(make_app, boxes, tmp_path,
                                                            monkeypatch, text, reason):
    a = make_app()
    meshed = []
    monkeypatch.setattr(a.mesher, "generate", lambda then=None, wait=False: meshed.append(1))
    a.load_project(_built(a), None)
    before = json.dumps(a.project)
    caught = []
    a.root.report_callback_exception = lambda *exc: caught.append(exc)
    path = tmp_path / "x.qvgeo"
    if text is None:
        os.mkfifo(path)
    else:
        path.write_text(text)
    a.open_geometry(str(path))
    assert boxes.calls[-1] == ("showerror", "Open geometry",
                               "Could not open x.qvgeo:\n\n" + reason.replace("x.qvgeo", str(path)))
    assert json.dumps(a.project) == before and not meshed and not caught


def test_a_geometry_file_too_large_for_the_memory_says_so(make_app, boxes, tmp_path,
                                                          monkeypatch):
    from qorvane import geostore
    from qorvane.hostreport import NOT_ENOUGH_MEMORY

    def exhausted(path):
        raise MemoryError()

    monkeypatch.setattr(geostore, "_load_qvgeo", exhausted)
    a = make_app()
    a.load_project(_built(a), None)
    before = json.dumps(a.project)
    caught = []
    a.root.report_callback_exception = lambda *exc: caught.append(exc)
    a.open_geometry(str(tmp_path / "big.qvgeo"))
    assert boxes.calls[-1] == ("showerror", "Open geometry",
                               "Could not open big.qvgeo:\n\n" + NOT_ENOUGH_MEMORY)
    assert json.dumps(a.project) == before and not caught


def test_a_mesh_needing_more_memory_than_is_free_is_asked_for(app, boxes, monkeypatch):
    from qorvane.gui import _meshbuild
    started = []
    monkeypatch.setattr(_meshbuild, "_build_mesh", lambda *a: started.append(a))
    app.project["geometry"].update(source="build", features=[dict(BOX)])
    app.project["dim"] = 3
    app.project["mesh"]["size"] = 1e-7
    boxes.answers["askyesno"] = False
    app.mesher.generate(wait=True)
    asked = [c for c in boxes.calls if c[0] == "askyesno"]
    assert len(asked) == 1 and asked[0][1] == "Mesh"
    assert asked[0][2].startswith("This mesh would have about ")
    assert asked[0][2].endswith("is free: meshing may fail or make the computer very slow. "
                                "Mesh anyway?")
    assert started == [] and not app.meshing and app.mesh is None
    assert "Meshing not started: the mesh would need more memory than is free." in \
        app.msg.get("1.0", "end")


def test_a_project_the_steps_cannot_show_is_refused_with_a_sentence(app, boxes, tmp_path):
    bad = tmp_path / "bad.qorvane"
    record = P.new_project("static", 2)
    record["mesh"] = -1
    bad.write_text(json.dumps(record))
    project = app.project
    app.document.dirty = False
    app.open_project(str(bad))
    assert boxes.calls[-1] == ("showerror", "Open project", "Could not open the project:\n"
                               "bad.qorvane: the entry 'mesh' is not a record")
    assert app.project is project and app.path is None


def test_a_failed_geometry_save_keeps_the_old_file(make_app, boxes, tmp_path):
    a = make_app()
    p = _built(a)
    p["geometry"]["features"].append({"name": "Part", "kind": "cad", "op": "add",
                                      "params": {"file": str(tmp_path / "gone.step")}})
    a.load_project(p, None)
    path = tmp_path / "g.qvgeo"
    path.write_text("old")
    boxes.answers["asksaveasfilename"] = str(path)
    a.save_geometry()
    assert boxes.calls[-1][:2] == ("showerror", "Save geometry")
    assert boxes.calls[-1][2].startswith("Could not save:\n")
    assert path.read_text() == "old" and os.listdir(tmp_path) == ["g.qvgeo"]


def test_save_geometry_needs_a_built_geometry(app, boxes):
    app.save_geometry()
    assert boxes.calls[-1] == ("showinfo", "Save geometry", "Build or import a geometry first "
                               "(Geometry step, 'Build from shapes').")


# -- new projects, the welcome window and tutorials ------------------------------------------

@pytest.fixture
def dialogs(monkeypatch):
    """``answer[name]``: what the dialog ``name`` returns; ``shown``: the
    dialogs run, with their arguments."""
    answer, shown = {}, []

    from qorvane.gui import projectwizard, welcomewin

    def dialog(name):
        class Dialog:
            def __init__(self, app, *args):
                shown.append((name, args))

            def run(self):
                return answer.get(name)
        return Dialog

    monkeypatch.setattr(projectwizard, "ProjectWizardDialog", dialog("ProjectWizardDialog"))
    monkeypatch.setattr(welcomewin, "WelcomeWin", dialog("WelcomeWin"))
    return answer, shown


def test_new_blank_project(app, dialogs, boxes):
    answer, shown = dialogs
    answer["ProjectWizardDialog"] = ("blank", "modal", 3)
    app.project["name"] = "Old"
    reform(app)
    app.changed()
    boxes.answers["askyesnocancel"] = None
    app.new_project()
    assert app.project["name"] == "Old" and shown == [("ProjectWizardDialog", (False,))]
    assert os.path.exists(settings_mod.path())
    boxes.answers["askyesnocancel"] = False
    app.new_project()
    p = app.project
    assert (p["analysis"], p["dim"], app.step, app.path) == ("modal", 3, "geometry", None)
    assert "New project." in app.msg.get("1.0", "end")


def test_new_project_example_and_tutorial_choices(app, dialogs, monkeypatch):
    answer, _shown = dialogs
    called = []
    monkeypatch.setattr(app.examples, "open_template", lambda i: called.append(("example", i)))
    monkeypatch.setattr(app.examples, "start_tutorial", lambda i: called.append(("tutorial", i)))
    for choice in (("example", 2), ("tutorial", 1), None):
        answer["ProjectWizardDialog"] = choice
        app.new_project()
    assert called == [("example", 2), ("tutorial", 1)]


@pytest.mark.parametrize("choice, call", [
    ("draw", ("new_drawing", (), {})), ("import", ("new_drawing", (), {"import_cad": True})),
    ("example", ("new_project", (), {"first_run": True})), ("open", ("open_project", (), {})),
    (("recent", "/x/y.qorvane"), ("open_project", ("/x/y.qorvane",), {})), (None, None),
])
def test_start_window_choices(app, dialogs, monkeypatch, choice, call):
    answer, _shown = dialogs
    answer["WelcomeWin"] = choice
    called = []
    for owner, name, seen in ((app.examples, "new_drawing", "new_drawing"),
                              (app.examples, "new_project", "new_project"),
                              (app.document, "open", "open_project")):
        monkeypatch.setattr(owner, name, lambda *a, n=seen, **kw: called.append((n, a, kw)))
    app.start_window()
    assert called == ([call] if call else [])


@pytest.mark.parametrize("import_cad, line", [(False, "New drawing."),
                                              (True, "New project from a CAD part.")])
def test_new_drawing(app, monkeypatch, import_cad, line):
    after = []
    monkeypatch.setattr(app.root, "after", lambda ms, fn=None, *a: after.append((ms, fn)))
    app.new_drawing(import_cad=import_cad)
    p = app.project
    assert (p["analysis"], p["dim"], app.step) == ("static", 3, "geometry")
    assert app.msg.get("end-2l", "end-1c").strip().endswith(line)
    assert [ms for ms, _fn in after if _fn == app.geometry_files.import_dialog] == (
        [50] if import_cad else [])


def test_a_second_tutorial_closes_the_first(app, monkeypatch):
    made = []

    class Window:
        def __init__(self, a, i):
            self.i, self.closed = i, False
            made.append(self)

        def destroy(self):
            self.closed = True

    monkeypatch.setattr(tutorials, "TutorialWindow", Window)
    app.mesher.running = True
    app.start_tutorial(0)
    app.start_tutorial(1)
    assert [(w.i, w.closed) for w in made] == [(0, True), (1, False)] and app.examples.tutorial is made[1]
    app.mesher.running = False


def test_import_button_follows_the_solver_process(app):
    app.show_step("mesh")
    b = app.tool_buttons["import"]
    app.runs.proc = Alive()
    app.sync_running()
    assert b.instate(["disabled"]) and not app.tool_buttons["stop"].instate(["disabled"])
    app.runs.proc = None
    app.sync_running()
    assert not b.instate(["disabled"])


def _notes(root):
    import tkinter as tk
    return [str(w.winfo_children()[0].cget("text")) for w in root.winfo_children()
            if isinstance(w, tk.Toplevel) and w.winfo_ismapped() and w.wm_overrideredirect()
            and w.winfo_children()]


@pytest.mark.parametrize("work", ["theme", "language", "example", "reopen"])
def test_work_that_holds_the_window_shows_a_note_meanwhile(app, tmp_path, monkeypatch, work):
    seen = []

    def spying(owner, name):
        real = getattr(owner, name)

        def run(*args, **kw):
            seen.append((app.root.cget("cursor"), _notes(app.root)))
            return real(*args, **kw)
        monkeypatch.setattr(owner, name, run)

    if work in ("theme", "language"):
        spying(app.live_settings, "_remake_widgets")
        new = dict(app.settings)
        new.update({"theme": "dark"} if work == "theme" else {"language": "de"})
        app.apply_settings(new)
        app.root.update()       # the widgets are made again in the event loop
        want = ("Applying the new settings ..." if work == "theme"
                else "Die neuen Einstellungen werden angewendet ...")
    elif work == "example":
        spying(app, "load_project")
        app.open_template(0)
        want = "Opening the example 'Cantilever beam (2D)' ..."
    else:
        path = tmp_path / "bracket.qorvane"
        P.save(P.new_project("static", 2), str(path))
        spying(app, "load_project")
        app.document.open(str(path))
        want = "Opening bracket.qorvane ..."
    assert seen == [("watch", [want])] and _notes(app.root) == []
    end = time.monotonic() + 60
    while app.meshing and time.monotonic() < end:   # the mesh that follows has its own pointer
        app.root.update()
        time.sleep(0.02)
    assert app.root.cget("cursor") == ""


@needs_gmsh
def test_looking_at_the_drawing_of_an_unchanged_project_leaves_nothing_to_save(make_app,
                                                                               boxes):
    """The Drawing workspace's first visit stores default drawing settings in the
    project: that is no change of the user's, so quitting asks nothing, and undo has
    nothing to take back; a line drawn on the sheet is a change."""
    a = make_app()
    a.load_project(templates.bracket_3d(), None)
    a.switch_workspace("drawing")
    a.root.update()
    assert "drawing" in a.project
    assert a.confirm_discard() is True and not boxes.titles("askyesnocancel")
    assert not a.document.undo_stack
    a.switch_workspace("design")
    a.root.update()
    assert a.confirm_discard() is True and not boxes.titles("askyesnocancel")
    a.switch_workspace("drawing")
    a.root.update()
    sheet = a.workspaces.design.sheet
    sheet.surface.submit("line")
    for text in ("10,10", "60,10", ""):
        sheet.surface.submit(text)
    a.root.update()
    boxes.answers["askyesnocancel"] = None
    assert a.confirm_discard() is False
    assert boxes.titles("askyesnocancel") == ["Save changes?"]


def test_a_mesh_kept_when_a_larger_one_is_refused_is_marked_out_of_date(app, boxes,
                                                                        monkeypatch):
    # the settings of the refused mesh stay in the fields and the project: the mesh shown
    # is not theirs, and the status line says so at once
    from qorvane import hostreport
    app.project["geometry"]["source"] = "simple"
    app.go_step("mesh")
    app.mesher.generate(wait=True)
    assert app.mesh is not None and "out of date" not in app.status_right.cget("text")
    # a larger mesh than the memory free (within the computer's) is asked about
    monkeypatch.setattr(hostreport, "available_ram", lambda: 1)
    app.panel.nx.set("100")
    app.panel.ny.set("100")
    boxes.answers["askyesno"] = False
    app.mesher.generate(wait=True)
    assert [c[0] for c in boxes.calls] == ["askyesno"]
    assert app.status_right.cget("text").endswith(" - out of date")


def test_a_probe_that_hangs_leaves_the_window_going_and_stops(app, boxes, monkeypatch, tmp_path):
    import threading
    path = str(tmp_path / "locations.brep")
    open(path, "w").close()
    started = threading.Event()

    def hang(p, **kw):
        started.set()
        geometry._run(["sleep", "60"], str(tmp_path))
        return {"volumes": 1}

    monkeypatch.setattr(geometry, "cad_info", hang)
    project = json.dumps(app.project, sort_keys=True)
    app.import_geometry(path)
    assert started.wait(30)
    cpu = time.thread_time()
    for _ in range(20):
        app.root.update()
    # the window's thread answers while the probe runs
    assert time.thread_time() - cpu < 2.0
    assert app.status_left.cget("text") == "Reading locations.brep ..."
    assert app.tool_buttons["stop"].instate(["!disabled"]) and app.busy()
    app.root.event_generate("<Shift-F5>")
    assert probed(app)
    assert "Import stopped." in app.msg.get("1.0", "end")
    assert json.dumps(app.project, sort_keys=True) == project
    assert app.root.cget("cursor") == "" and app.tool_buttons["stop"].instate(["disabled"])


def test_saving_into_a_folder_removed_since_the_project_opened_says_so(app, boxes, tmp_path):
    folder = tmp_path / "job"
    folder.mkdir()
    path = str(folder / "plate.qorvane")
    boxes.answers["asksaveasfilename"] = path
    assert app.save_project() is True
    os.remove(path)
    os.rmdir(folder)
    assert app.save_project() is False
    assert boxes.calls[-1] == ("showerror", "Save project", "Could not save:\n" + path
                               + " could not be written: its folder " + str(folder)
                               + " does not exist (removed, renamed, or on a drive no longer "
                               "there); nothing was written")
    assert app.document.path == path and not os.path.exists(folder)


def _faced_box(analysis="static"):
    p = P.new_project(analysis, 3)
    g = p["geometry"]
    g.update(source="build", separate_faces=True, auto_names=False)
    g["features"] = [F("box", x=0, y=0, z=0, dx=0.1, dy=0.05, dz=0.02)]
    p["mesh"].update(size=0.02, element="tet4")
    return p


# (what the window does while the Local mesh control dialog is open, whether a face is then
# picked and OK pressed, whether the record joins the project)
LOCAL_MEANWHILE = [
    ("open", False, False),
    ("open", True, False),
    ("2D", True, False),
    ("loads", True, True),
    # an undo of a change the mesh does not depend on
    ("undo", True, True),
    # an undo of a face name: the mesh is renamed, its faces stay
    ("undo a face name", True, True),
]


@pytest.mark.parametrize("meanwhile, picked, joins", LOCAL_MEANWHILE)
def test_the_local_mesh_control_dialog_left_open_while_the_window_goes_on(
        make_app, monkeypatch, meanwhile, picked, joins):
    # the dialog does not hold the window: the form that opened it, gone meanwhile, was
    # saved into the project opened since (a 3D element in a 2D project), and a face picked
    # on the old mesh joined it
    from qorvane.gui import panels
    a = make_app()
    a.load_project(_faced_box(), None)
    a.mesher.generate(wait=True)
    a.show_step("mesh")
    if meanwhile == "undo":
        a.project["name"] = "renamed"
        a.changed()
    elif meanwhile == "undo a face name":
        a.project["geometry"]["names"] = [{"name": "top", "how": "faces", "faces": [2]}]
        a.changed()
        assert "top" in a.mesh.facet_set_names
    seen = {}

    def meanwhile_then_close(dialog, w=None):
        if meanwhile.startswith("undo"):
            a.document.undo()
        elif meanwhile == "open":
            a.load_project(P.new_project("thermal", 2), None)
        elif meanwhile == "2D":
            a.set_analysis("static", 2, ask=False)
        else:
            a.show_step(meanwhile)
        a.root.update()
        seen["mesh"] = json.loads(json.dumps(a.project["mesh"]))
        if picked:
            dialog.entities.list.selection_set(0)
            dialog.size.set("0.005")
            dialog.ok()
        else:
            dialog.cancel()
    monkeypatch.setattr(panels.LocalDialog, "wait_window", meanwhile_then_close)
    a.panel.add_local()
    a.root.update()
    local = a.project["mesh"]["local"]
    seen["mesh"].pop("local")
    assert {k: v for k, v in a.project["mesh"].items() if k != "local"} == seen["mesh"]
    assert len(local) == (1 if joins else 0)
    if picked and not joins:
        assert "The local mesh control was not added" in a.msg.get("1.0", "end")
    if joins:
        assert a.step == ("mesh" if meanwhile.startswith("undo") else meanwhile) and a.dirty
        if a.step == "mesh":
            assert len(a.panel.local.get_children()) == 1
        a.document.undo()
        assert a.project["mesh"]["local"] == []


@pytest.mark.parametrize("rename, listed, gone", [
    # face 2 was "top" when the dialog opened; the undo gives it its number back
    ("undo", "face_2", None),
    # face 3 named by a Python line: it is no longer a numbered face
    ('project["geometry"]["names"].append({"name": "end", "how": "faces", "faces": [3]})',
     None, "face_3"),
])
def test_the_local_mesh_control_dialog_left_open_lists_the_faces_of_the_mesh_renamed(
        make_app, monkeypatch, rename, listed, gone):
    # the dialog went on listing the faces of the mesh before the rename: a face whose name
    # was taken back could not be picked, a face named meanwhile still could, and the rows
    # selected no longer lit in the view
    from qorvane.gui import panels
    a = make_app()
    p = _faced_box()
    p["geometry"]["names"] = [{"name": "top", "how": "faces", "faces": [2]}]
    a.load_project(p, None)
    a.mesher.generate(wait=True)
    a.show_step("mesh")
    if rename == "undo":
        a.project["name"] = "named"
        a.changed()
        a.project["geometry"]["names"] = []
        a.changed()
        a.document.undo()
        assert "top" in a.mesh.facet_set_names
    seen = {}

    def rename_then_ok(dialog, w=None):
        rows = dialog.entities
        rows.list.selection_set(rows.rows.index("face_1"))
        rows.list.event_generate("<<ListboxSelect>>")
        a.root.update()
        if rename == "undo":
            a.document.redo()
        else:
            python_line(a, rename)
        a.root.update()
        seen["rows"], seen["selected"] = list(rows.rows), rows.selected()
        if listed:
            rows.list.selection_set(rows.rows.index(listed))
        # a row selected lights in the view, whose clicks pick in the list again
        rows.list.event_generate("<<ListboxSelect>>")
        a.root.update()
        seen["lit"] = rows.mesh is a.mesh and a.viewer.pick == rows.picked
        dialog.size.set("0.005")
        dialog.ok()
    monkeypatch.setattr(panels.LocalDialog, "wait_window", rename_then_ok)
    a.panel.add_local()
    a.root.update()
    assert set(seen["rows"]) == {n for n in a.mesh.facet_set_names if n.startswith("face_")}
    assert seen["selected"] == ["face_1"] and seen["lit"]
    assert gone is None or gone not in seen["rows"]
    faces = [1] + ([int(listed.split("_")[1])] if listed else [])
    assert [r["tags"] for r in a.project["mesh"]["local"]] == [faces]


@pytest.mark.parametrize("meanwhile, reselected", [("loads", False), ("mesh", False),
                                                   ("loads", True)])
def test_the_local_mesh_control_dialog_cancelled_ends_only_its_own_picking(make_app, monkeypatch,
                                                                           meanwhile, reselected):
    # the dialog leaves the window usable: the Loads step shown meanwhile picks boundaries in
    # the view, and the dialog's Cancel turned that picking off (clicks on the model did
    # nothing until the step was shown again); a row selected in the dialog after that takes
    # the view's picking back, and its Cancel gives the step shown its own picking again
    from qorvane.gui import panels
    a = make_app()
    a.load_project(_faced_box(), None)
    a.mesher.generate(wait=True)
    a.show_step("mesh")
    a.root.update()

    def meanwhile_then_cancel(d, w=None):
        assert a.viewer.pick == d.entities.picked
        a.go_step(meanwhile)
        a.root.update()
        if reselected:
            d.entities.list.selection_set(0)
            d.entities.list.event_generate("<<ListboxSelect>>")
            a.root.update()
            assert a.viewer.pick == d.entities.picked
        d.cancel()
    monkeypatch.setattr(panels.LocalDialog, "wait_window", meanwhile_then_cancel)
    a.panel.add_local()
    a.root.update()
    assert a.step == meanwhile
    if meanwhile == "loads":
        assert a.viewer.pick == a.panel.picked
    else:
        assert a.viewer.pick is None


@pytest.mark.parametrize("opened", ["unmeshed", "meshed"])
@pytest.mark.parametrize("dialog", ["local", "faces"])
def test_a_mesh_dialog_left_open_over_another_project_lists_the_mesh_it_was_opened_on(
        make_app, monkeypatch, opened, dialog):
    # another project opened while the dialog was open: a row selected in the dialog drew
    # the new project's mesh (an error where it had none) and took its Loads step's
    # picking with sets of the old one; another "Apply to" listed the new mesh's entities
    from qorvane.gui import panels
    a = make_app()
    a.load_project(_faced_box(), None)
    a.mesher.generate(wait=True)
    a.show_step("mesh")
    a.root.update()
    errors = []
    monkeypatch.setattr(a.root, "report_callback_exception", lambda *e: errors.append(e))
    if opened == "unmeshed":
        other = P.new_project("thermal", 2)
    else:
        other = _faced_box()
        other["mesh"]["size"] = 0.05

    def open_other_then_select(d):
        rows = list(d.entities.rows)
        a.load_project(other, None)
        if opened == "meshed":
            a.mesher.generate(wait=True)
        a.show_step("loads")
        a.root.update()
        shown = a.viewer.pick
        assert (shown is None) == (opened == "unmeshed")
        if dialog == "local":
            d.cat.set(d.cats[-1][1])        # Points
            d.recat()
            assert d.entities.rows and all(r.startswith("point_") for r in d.entities.rows)
            d.cat.set(d.cats[0][1])
            d.recat()
        assert d.entities.rows == rows
        d.entities.list.selection_set(0)
        d.entities.list.event_generate("<<ListboxSelect>>")
        a.root.update()
        assert a.viewer.pick == shown
        return d

    if dialog == "local":
        def meanwhile_then_cancel(d, w=None):
            open_other_then_select(d).cancel()
        monkeypatch.setattr(panels.LocalDialog, "wait_window", meanwhile_then_cancel)
        a.panel.add_local()
    else:
        open_other_then_select(_face_dialog_of(a)).close()
    a.root.update()
    assert not errors
    assert a.step == "loads"
    assert a.viewer.pick == (a.panel.picked if opened == "meshed" else None)


def test_the_fillet_dialog_cancelled_over_the_loads_step_keeps_its_picking(make_app, monkeypatch):
    # the fillet dialog leaves the window usable: the Loads step shown meanwhile picks
    # boundaries in the view, and the dialog's Cancel turned that picking off
    from qorvane.gui import features
    a = make_app()
    a.load_project(_faced_box(), None)
    a.mesher.generate(wait=True)
    a.show_step("geometry")
    a.root.update()

    def meanwhile_then_cancel(d, w=None):
        # the dialog lists its edges itself, shortly after it opens
        until = time.monotonic() + 60
        while d.mesh is None and time.monotonic() < until:
            a.root.update()
            time.sleep(0.01)
        assert a.viewer.pick == d.picked
        a.go_step("loads")
        a.root.update()
        assert a.viewer.pick == a.panel.picked
        d.cancel()
    monkeypatch.setattr(features.EdgeDialog, "wait_window", meanwhile_then_cancel)
    feats = a.project["geometry"]["features"]
    assert features.edit(a, features.default_feature("fillet", "modify", 3, 1, feats), 1) is None
    a.root.update()
    assert a.step == "loads" and a.viewer.pick == a.panel.picked


def _filleted_box(edited=True):
    """The faced box, with a fillet of no edges yet after its box when ``edited``."""
    from qorvane.gui import features
    p = _faced_box()
    if edited:
        p["geometry"]["features"].append(features.default_feature(
            "fillet", "modify", 3, 1, p["geometry"]["features"]))
    return p


def _open_fillet(a, edited):
    """Open the edge dialog of the Geometry step: of the project's fillet (feature 1) when
    ``edited``, else of a new one."""
    if edited:
        a.panel._edit_index = 1
        a.panel.edit_shape()
    else:
        a.panel.add_feature("fillet", "modify")
    a.root.update()


@pytest.mark.parametrize("meanwhile, end, joins, edited", [
    ("loads", "ok", True, False),
    ("loads", "cancel", False, False),
    ("open", "ok", False, False),
    ("open", "ok", False, True),
    # the box the fillet's edges were listed on made wider meanwhile
    ("wider", "ok", False, False),
])
def test_an_edge_picked_in_the_fillet_dialog_over_another_step_or_project(
        make_app, monkeypatch, meanwhile, end, joins, edited):
    # an edge selected after the Loads step was shown drew the dialog's part over that step
    # and took its picking, which stayed off after OK or Cancel; a fillet whose edges were
    # picked on one project was added to the project opened meanwhile (an edited one was
    # dropped without a word)
    from qorvane.gui import features
    a = make_app()
    a.load_project(_filleted_box(edited), None)
    a.mesher.generate(wait=True)
    a.show_step("geometry")
    a.root.update()
    other = _faced_box()
    other["name"] = "other"
    other["geometry"]["features"][0]["params"]["dx"] = 0.3

    def meanwhile_then_end(d, w=None):
        until = time.monotonic() + 60
        while d.mesh is None and time.monotonic() < until:
            a.root.update()
            time.sleep(0.01)
        if meanwhile == "open":
            a.load_project(other, None)
            a.show_step("geometry")
        elif meanwhile == "wider":
            a.project["geometry"]["features"][0]["params"]["dx"] = 0.3
            a.changed()
        else:
            a.go_step(meanwhile)
        a.root.update()
        d.list.selection_set(0)
        d.list.event_generate("<<ListboxSelect>>")
        a.root.update()
        assert a.viewer.pick == d.picked
        d.ok() if end == "ok" else d.cancel()
    monkeypatch.setattr(features.EdgeDialog, "wait_window", meanwhile_then_end)
    _open_fillet(a, edited)
    kinds = [f["kind"] for f in a.project["geometry"]["features"]]
    assert kinds == (["box", "fillet"] if joins else ["box"])
    if meanwhile in ("open", "wider"):
        assert a.project["name"] == ("other" if meanwhile == "open" else "Untitled")
        assert a.step == "geometry" and a.project["geometry"]["features"][0]["params"]["dx"] == 0.3
        assert "The fillet or chamfer was not stored" in a.msg.get("1.0", "end")
    else:
        assert a.step == "loads" and a.viewer.pick == a.panel.picked


def _meshed_faced_box(a):
    """Open the modal faced box in window ``a`` and mesh it, one set per face."""
    a.load_project(_faced_box("modal"), None)
    a.mesher.generate(wait=True)


def _name_first_face(d, name):
    """Name the first face listed in the Name faces dialog ``d`` with OK."""
    d.entities.list.selection_set(0)
    d.name.set(name)
    d.ok()


def _face_dialog_of(a):
    from qorvane.gui import panels
    a.geometry_files.name_faces()
    a.root.update()
    (d,) = [w for w in a.root.winfo_children() if isinstance(w, panels.FaceDialog)]
    return d


@pytest.mark.parametrize("meanwhile", ["open", "mesh"])
def test_the_face_dialog_names_no_faces_of_a_mesh_gone_meanwhile(make_app, meanwhile):
    # a project opened while the dialog stayed open: its OK met no mesh (an exception in a
    # Tk callback), or named faces of the old mesh in the project meshed since
    a = make_app()
    a.load_project(_faced_box(), None)
    a.mesher.generate(wait=True)
    d = _face_dialog_of(a)
    if meanwhile == "open":
        a.load_project(_faced_box("modal"), None)
    a.mesher.generate(wait=True)
    a.root.update()
    _name_first_face(d, "top")
    assert a.project["geometry"].get("names", []) == []
    assert "no longer the current one" in d.err.cget("text")
    d.close()


def test_the_face_dialog_closed_keeps_a_number_typed_meanwhile(make_app):
    # the step shown anew as the dialog closed dropped the text typed while it was open
    a = make_app()
    _meshed_faced_box(a)
    d = _face_dialog_of(a)
    _name_first_face(d, "top")
    a.show_step("solve")
    entry = entry_of(a.form.inner, a.panel.v["modes"])
    entry.focus_force()
    press_keys(a.root, entry, ["Control-a", "1", "2"])
    d.close()
    assert a.project["solver"]["modes"] == 12 and a.panel.v["modes"].get() == "12"
    assert [r["name"] for r in a.project["geometry"]["names"]] == ["top"]


@pytest.mark.parametrize("then, named", [
    (["Control-z"], False),
    (["Control-z", "Control-y"], True),
    ('project["geometry"]["names"] = []', False),
])
def test_face_names_taken_back_are_the_boundaries_of_the_mesh(make_app, then, named):
    # the mesh does not depend on face names, so an undo (or a Python line) that took a name
    # back left the mesh's face named: the Loads step listed "top", which the file lacks
    a = make_app()
    _meshed_faced_box(a)
    a.show_step("loads")
    d = _face_dialog_of(a)
    _name_first_face(d, "top")
    assert "top" in a.mesh.facet_set_names and "face_1" not in a.mesh.facet_set_names
    assert a.msg.get("1.0", "end").count("Boundary names: ") == 1
    if isinstance(then, str):
        python_line(a, then)
    else:
        press_keys(a.root, a.root, then)
    # the dialog left open lists the faces the mesh has now, and names them
    assert ("face_1" in d.entities.rows) is not named
    d.entities.list.selection_set(d.entities.rows.index("face_3"))
    d.name.set("side")
    d.ok()
    assert d.err.cget("text") == "" and "side" in a.mesh.facet_set_names
    d.close()
    a.document.undo()
    assert bool(a.project["geometry"].get("names")) is named
    assert ("top" in a.mesh.facet_set_names) is named
    assert ("face_1" in a.mesh.facet_set_names) is not named
    assert ("top" in a.known_names()) is named and not a.session.mesh_stale()
    assert a.step == "loads" and ("top" in a.panel.sets) is named


@pytest.mark.parametrize("then, listed, gone", [
    # "top" taken back: face 1 is listed again
    (["Control-z"], "face_1", None),
    # face 3 named by a Python line: it is no longer listed, nor selected
    ('project["geometry"]["names"].append({"name": "end", "how": "faces", "faces": [3]})',
     "face_3", "face_3"),
])
def test_the_face_dialog_left_open_keeps_its_selection_over_a_rename(make_app, then, listed,
                                                                     gone):
    # faces selected in Name faces, then a face name given or taken back elsewhere: the list
    # of the renamed mesh came up with nothing selected, and naming said to select faces
    a = make_app()
    _meshed_faced_box(a)
    a.show_step("loads")
    d = _face_dialog_of(a)
    _name_first_face(d, "top")
    rows = d.entities
    for name in ("face_3", "face_5"):
        rows.list.selection_set(rows.rows.index(name))
    rows.list.event_generate("<<ListboxSelect>>")
    a.root.update()
    if isinstance(then, str):
        python_line(a, then)
    else:
        press_keys(a.root, a.root, then)
    a.root.update()
    assert rows.mesh is a.mesh and (listed in rows.rows) is (gone is None)
    kept = [n for n in ("face_3", "face_5") if n != gone]
    assert rows.selected() == kept
    d.name.set("side")
    d.ok()
    assert d.err.cget("text") == ""
    side = next(r for r in a.project["geometry"]["names"] if r["name"] == "side")
    assert side["faces"] == [int(n.split("_")[1]) for n in kept]
    d.close()


def _click_face_in_view(a, rows):
    """Click, with real button events, the view where a face listed in ``rows`` is picked
    (the middle of a listed face, which a nearer face may hide); returns that face (None when
    no such place is found)."""
    v = a.viewer
    widget = v.stage.gl if v.stage.gl_active else v.canvas.get_tk_widget()
    a.root.update()
    for points in (v.candidates.get(name) for name in rows.rows):
        if points is None:
            continue
        x, y = v.picker._project_px(points.mean(axis=0, keepdims=True))[0]
        hit = v.pick_at(x, y)
        if hit in rows.rows:
            click(a.root, widget, int(round(x)), int(round(widget.winfo_height() - y)))
            return hit
    return None


@pytest.mark.parametrize("dialog", ["local", "faces"])
@pytest.mark.parametrize("then", [["Control-z"], 'project["name"] = "other"'])
def test_a_dialog_left_open_picks_faces_in_the_view_right_after_an_undo_or_a_line(
        make_app, monkeypatch, dialog, then):
    # the Mesh step shown anew by an undo or a Python line turned the view's picking off:
    # clicks on the model selected nothing in the open dialog until a row was selected there
    from qorvane.gui import panels
    a = make_app()
    a.load_project(_faced_box(), None)
    a.mesher.generate(wait=True)
    a.show_step("mesh")
    a.project["name"] = "renamed"
    a.changed()
    a.root.update()
    seen = {}

    def then_click(d, w=None):
        rows = d.entities
        assert a.viewer.pick == rows.picked
        if isinstance(then, str):
            python_line(a, then)
        else:
            # pressed in the window once the dialog has shown
            a.root.update()
            press_keys(a.root, a.root, then)
        a.root.update()
        assert a.step == "mesh" and a.project["name"] != "renamed"
        seen["face"] = _click_face_in_view(a, rows)
        seen["selected"] = rows.selected()
        d.close() if dialog == "faces" else d.cancel()

    if dialog == "local":
        monkeypatch.setattr(panels.LocalDialog, "wait_window", then_click)
        a.panel.add_local()
    else:
        then_click(_face_dialog_of(a))
    a.root.update()
    assert seen["face"] is not None
    assert seen["selected"] == [seen["face"]]


def test_faces_named_while_a_mesh_is_made_are_named_in_it(make_app, monkeypatch):
    # Name faces stays usable while a mesh is made: the mesh came from the project as it was,
    # so "top" named meanwhile was in the project and not in the mesh's boundaries
    a = make_app()
    _meshed_faced_box(a)
    d = _face_dialog_of(a)
    gate = hold_mesh_build(monkeypatch)
    a.mesher.generate()
    _name_first_face(d, "top")
    assert a.mesher.running and d.err.cget("text") == ""
    gate.set()
    _pump_until(a, lambda: not a.mesher.running, 60)
    a.root.update()
    assert "top" in a.mesh.facet_set_names and "face_1" not in a.mesh.facet_set_names
    assert not a.session.mesh_stale() and a.step == "mesh" and "top" in a.known_names()
    d.close()


@pytest.mark.parametrize("back", ["python line", "typed"])
def test_face_names_taken_back_while_the_mesh_is_out_of_date_rename_it_once_it_fits(
        make_app, back):
    # the rename was skipped while the mesh was out of date and never made after: with the
    # size set back, the mesh (up to date again) kept "top", which the project had lost
    a = make_app()
    _meshed_faced_box(a)
    d = _face_dialog_of(a)
    _name_first_face(d, "top")
    d.close()
    python_line(a, 'project["mesh"]["size"] = 0.03')
    assert a.session.mesh_stale()
    python_line(a, 'project["geometry"]["names"] = []')
    assert "top" in a.mesh.facet_set_names
    if back == "python line":
        python_line(a, 'project["mesh"]["size"] = 0.02')
    else:
        a.show_step("mesh")
        entry = entry_of(a.form.inner, a.panel.size)
        entry.focus_force()
        # the size as the field shows it (0.02 m)
        shown = widgets.to_display("0.02", "length")
        press_keys(a.root, entry, ["Control-a"] + ["period" if c == "." else c for c in shown]
                   + ["Tab"])
        # the mesh form is taken in as the step is left
        a.go_step("loads")
        a.root.update()
    assert not a.session.mesh_stale()
    assert "face_1" in a.mesh.facet_set_names and "top" not in a.mesh.facet_set_names
    assert "top" not in a.known_names()
    assert back == "python line" or "top" not in a.panel.sets


def _units_set(a, preset):
    s = json.loads(json.dumps(a.settings))
    s["units"] = {"preset": preset, "custom": {}}
    a.live_settings.apply(s)
    _pump_until(a, lambda: not a.live_settings.rebuilding)
    a.root.update()


@pytest.mark.parametrize("dialog", ["local", "fillet"])
@pytest.mark.parametrize("then", ["si", "us"])
def test_a_size_typed_in_a_dialog_left_open_is_read_in_the_units_beside_it(make_app,
                                                                         monkeypatch, dialog,
                                                                         then):
    # the dialogs leave the window usable: with the units switched meanwhile, the 3 typed
    # beside "mm" was read as 3 m (3 in in US units)
    from qorvane.gui import features, panels
    a = make_app()
    _units_set(a, "mm")
    _meshed_faced_box(a)
    a.show_step("mesh" if dialog == "local" else "geometry")
    a.root.update()

    def meanwhile_then_ok(d, w=None):
        if dialog == "fillet":
            _pump_until(a, lambda: d.mesh is not None, 60)
            d.list.selection_set(0)
        else:
            d.entities.list.selection_set(0)
        d.size.set("3")
        _units_set(a, then)
        d.ok()
    cls = panels.LocalDialog if dialog == "local" else features.EdgeDialog
    monkeypatch.setattr(cls, "wait_window", meanwhile_then_ok)
    if dialog == "local":
        a.panel.add_local()
        (rec,) = a.project["mesh"]["local"]
        size = rec["size"]
    else:
        a.panel.add_feature("fillet", "modify")
        a.root.update()
        assert [f["kind"] for f in a.project["geometry"]["features"]] == ["box", "fillet"]
        size = a.project["geometry"]["features"][-1]["params"]["radius"]
    assert size == pytest.approx(0.003, rel=1e-12)


def test_the_window_closed_while_the_local_mesh_control_dialog_is_open(make_app, monkeypatch):
    # the form that opened the dialog was shown anew in the window gone: a Tk error
    from qorvane.gui import panels
    a = make_app()
    a.load_project(_faced_box(), None)
    a.mesher.generate(wait=True)
    a.show_step("mesh")
    monkeypatch.setattr(panels.LocalDialog, "wait_window", lambda dialog, w=None: a.quit())
    a.panel.add_local()


@pytest.mark.parametrize("dialog", ["local", "local after a mesh", "faces", "faces after a mesh"])
def test_a_mesh_dialog_closed_while_a_sketch_is_drawn_leaves_the_sketch_open(make_app, boxes,
                                                                            monkeypatch, dialog):
    # the dialogs leave the window usable: a sketch begun in the Design workspace while one
    # was open (or while the mesh it needs was made) went without a word when its OK or
    # Close (or the mesh's end) showed the step anew
    from qorvane.gui import panels
    a = make_app()
    a.open_template(next(i for i, t in enumerate(templates.TEMPLATES)
                         if t[2] is templates.bracket_design_3d))
    _pump_until(a, lambda: not a.meshing, 120)
    # the dialogs pick numbered faces: one set per face
    a.project["geometry"]["separate_faces"] = True
    a.changed()
    a.mesher.generate(wait=True)
    a.go_step("mesh")
    a.root.update()
    held = {}

    def sketch_meanwhile():
        a.go_step("geometry")
        _pump_until(a, lambda: a.workspaces.design is not None)
        held["ws"] = a.workspaces.design
        held["ed"] = line_in_new_sketch(held["ws"], a.root)

    if dialog.startswith("local"):
        def meanwhile_then_ok(d, w=None):
            if dialog == "local":
                sketch_meanwhile()
            d.entities.list.selection_set(0)
            d.size.set("0.005")
            d.ok()
        monkeypatch.setattr(panels.LocalDialog, "wait_window", meanwhile_then_ok)
        if dialog == "local":
            a.panel.add_local()
        else:
            # the dialog picks on the current mesh: asked for, it is made first
            a.project["mesh"]["size"] = 0.9 * a.project["mesh"]["size"]
            a.changed()
            a.show_step("mesh", save=False)
            gate = hold_mesh_build(monkeypatch)
            a.panel.add_local()
            assert a.meshing and boxes.titles() == ["Local mesh control"]
            boxes.calls.clear()
            sketch_meanwhile()
            gate.set()
            _pump_until(a, lambda: not a.meshing, 120)
            a.root.update()
    elif dialog == "faces":
        d = _face_dialog_of(a)
        sketch_meanwhile()
        d.close()
    else:
        a.go_step("geometry")
        a.project["mesh"]["size"] = 0.9 * a.project["mesh"]["size"]
        a.changed()
        gate = hold_mesh_build(monkeypatch)
        a.geometry_files.name_faces()
        assert a.meshing
        sketch_meanwhile()
        gate.set()
        _pump_until(a, lambda: not a.meshing, 120)
        a.root.update()
        (d,) = [w for w in a.root.winfo_children() if isinstance(w, panels.FaceDialog)]
        d.close()
    a.root.update()
    ws = a.workspaces.design
    assert a.step == "geometry" and ws.mode == "sketch" and not boxes.calls
    assert ws.editor.changed() and len(ws.editor.sk["entities"]) == len(held["ed"].sk["entities"])
    if dialog.startswith("local"):
        assert [r["size"] for r in a.project["mesh"]["local"]] == [0.005]


@pytest.mark.parametrize("step", ["geometry", "mesh"])
def test_name_faces_from_a_step_separates_the_faces_it_meshes(make_app, monkeypatch, step):
    # pressed in the Geometry step, the choice "one set per face" made for the dialog was
    # put back by the save of the form as the mesh started: the dialog found no numbered face
    a = make_app()
    p = _faced_box()
    p["geometry"]["separate_faces"] = "auto"
    a.load_project(p, None)
    a.show_step(step)
    listed = []
    monkeypatch.setattr(_geometryfiles, "_face_dialog",
                        lambda app: listed.append(sorted(app.mesh.facet_set_names)))
    a.geometry_files.name_faces()
    t = time.monotonic()
    while a.mesher.running and time.monotonic() - t < 60:
        a.root.update()
        time.sleep(0.02)
    assert a.project["geometry"]["separate_faces"] is True
    assert listed == [["face_%d" % i for i in range(1, 7)]]


@pytest.mark.parametrize("step", ["geometry", "mesh"])
def test_a_geometry_file_opened_keeps_its_face_choices(make_app, tmp_path, step):
    # opened from the Geometry step, the file's "one set per face" and names choice were
    # put back to the form's as the mesh started
    from qorvane.geostore import save_qvgeo
    a = make_app()
    part = _faced_box()
    part["geometry"].update(separate_faces=True, auto_names=False)
    path = str(tmp_path / "part.qvgeo")
    save_qvgeo(path, part["geometry"], 3)
    p = _faced_box()
    p["geometry"].update(separate_faces="auto", auto_names=True)
    a.load_project(p, None)
    a.show_step(step)
    a.geometry_files.open_geometry(path)
    t = time.monotonic()
    while a.mesher.running and time.monotonic() - t < 60:
        a.root.update()
        time.sleep(0.02)
    g = a.project["geometry"]
    assert (g["separate_faces"], g["auto_names"]) == (True, False)
    assert "face_1" in a.mesh.facet_set_names


def test_a_part_imported_from_the_geometry_step_is_not_extruded(app, boxes, box_step,
                                                                 monkeypatch):
    # "switch off Extrude a 2D profile" answered Yes: the form's layers put the swept
    # method back as the mesh started
    from qorvane.gui import panels
    app.set_analysis("static", 3, ask=False)
    g = app.project["geometry"]
    g.update(source="build", features=[F("rectangle", x=0, y=0, w=0.1, h=0.05)])
    g["extrude"] = {"on": True, "depth": 0.02, "layers": 4}
    app.project["mesh"].update(method="swept", element="hex8")
    app.show_step("geometry")
    meshed = []
    monkeypatch.setattr(app.mesher, "generate", lambda then=None, wait=False: (
        app.panel.save(), meshed.append(json.loads(json.dumps(app.project)))))
    monkeypatch.setattr(panels.ImportDialog, "run", lambda self, modal=True: self.ok())
    app.import_geometry(box_step)
    assert probed(app)
    (p,) = meshed
    assert p["geometry"]["extrude"]["on"] is False and p["mesh"]["method"] == "free"


@pytest.mark.parametrize("editing", [True, False])
def test_a_part_imported_and_meshed_while_a_sketch_is_drawn_leaves_the_sketch_open(
        make_app, boxes, box_step, monkeypatch, editing):
    # a STEP part imported into the design, then a sketch begun while its mesh was made:
    # the mesh's end showed the Geometry step anew and the sketch was gone without a word
    from qorvane.gui import panels
    a = make_app()
    a.new_drawing()
    _pump_until(a, lambda: a.workspaces.design is not None)
    a.workspaces.design.cancel_plane()
    gate = hold_mesh_build(monkeypatch)
    monkeypatch.setattr(panels.ImportDialog, "run", lambda self, modal=True: self.ok())
    a.import_geometry(box_step)
    assert probed(a)
    _pump_until(a, lambda: a.meshing and a.workspaces.design is not None)
    ws = a.workspaces.design
    if editing:
        ed = line_in_new_sketch(ws, a.root)
    gate.set()
    _pump_until(a, lambda: not a.meshing, 120)
    a.root.update()
    assert a.mesh is not None and a.step == "geometry"
    if editing:
        assert a.workspaces.design is ws and ws.mode == "sketch"
        assert ws.editor is ed and ed.changed()


def test_name_faces_waits_for_a_refused_text_before_it_separates_the_faces(make_app, boxes):
    # the Geometry form shown anew for "one set per face" dropped the refused text, and the
    # mesh went on without the warning a refused text gives
    a = make_app()
    p = _faced_box()
    p["geometry"]["separate_faces"] = "auto"
    a.load_project(p, None)
    a.show_step("mesh")
    entry = entry_of(a.form.inner, a.panel.size)
    entry.focus_force()
    press_keys(a.root, entry, ["Control-a", "a", "b", "c"])
    a.geometry_files.name_faces()
    assert [c[1] for c in boxes.calls if c[0] == "showwarning"] == ["Mesh"]
    assert not a.mesher.running and a.project["geometry"]["separate_faces"] == "auto"
    assert a.panel.size.get() == "abc"


@pytest.mark.parametrize("separate, meshing", [("auto", True), ("auto", False),
                                               (True, True), (True, False)])
def test_name_faces_while_meshing_or_solving_says_why_it_waits(make_app, boxes, monkeypatch,
                                                               separate, meshing):
    # the mesh it needs was refused without a word while meshing; while solving it made one
    a = make_app()
    p = _faced_box()
    p["geometry"]["separate_faces"] = separate
    a.load_project(p, None)
    a.show_step("geometry")
    meshed = []
    monkeypatch.setattr(a.mesher, "generate", lambda then=None, wait=False: meshed.append(then))
    a.mesher.running, a.runs.proc = meshing, None if meshing else Alive()
    try:
        a.geometry_files.name_faces()
    finally:
        a.mesher.running, a.runs.proc = False, None
    assert boxes.calls == [("showinfo", "Busy",
                            "Wait for the mesh or the solver to finish, or press Stop.")]
    assert meshed == [] and a.project["geometry"]["separate_faces"] == separate


@pytest.mark.parametrize("then", [["Control-z"], 'project["name"] = "other"',
                                  'project["geometry"]["features"][0]["params"]["dz"] = 0.03',
                                  "units"])
def test_the_fillet_dialog_left_open_picks_edges_in_the_view_right_after_an_undo_or_a_line(
        make_app, monkeypatch, then):
    # the Geometry step shown anew by an undo or a Python line drew the part and took the
    # view's picking: clicks on the model selected no edge in the open dialog
    from qorvane.gui import features
    a = make_app()
    a.load_project(_faced_box(), None)
    a.show_step("geometry")
    a.project["name"] = "renamed"
    a.changed()
    a.root.update()
    seen = {}

    def then_click(d, w=None):
        _pump_until(a, lambda: d.mesh is not None, 60)
        assert a.viewer.pick == d.picked
        if then == "units":
            _units_set(a, "mm")
        elif isinstance(then, str):
            python_line(a, then)
        else:
            a.root.update()
            press_keys(a.root, a.root, then)
        # the part shown anew is built meanwhile
        _pump_until(a, lambda: not a.workspaces.design.builder.busy(), 60)
        a.root.update()
        assert a.step == "geometry"
        assert (a.project["name"] != "renamed") is (then != "units" and "dz" not in then)
        seen["edge"] = _click_face_in_view(a, d)
        seen["selected"] = d.selected()
        d.cancel()
    monkeypatch.setattr(features.EdgeDialog, "wait_window", then_click)
    a.panel.add_feature("fillet", "modify")
    a.root.update()
    assert seen["edge"] is not None
    assert seen["selected"] == [seen["edge"]]


@pytest.mark.parametrize("edited", [False, True])
def test_the_fillet_dialog_lists_the_edges_anew_on_a_part_changed_by_a_line(
        make_app, monkeypatch, edited):
    # a Python line made the box higher under the open dialog: the dialog and a Rebuild
    # after it kept picking the edges of the box as it was, so a new fillet's OK was
    # refused with a log line and an edited one stored edges of a part no longer there
    from qorvane.gui import features
    a = make_app()
    a.load_project(_filleted_box(edited), None)
    a.show_step("geometry")
    a.root.update()
    seen = {}

    def line_then_pick(d, w=None):
        _pump_until(a, lambda: d.mesh is not None, 60)
        python_line(a, 'project["geometry"]["features"][0]["params"]["dz"] = 0.03')
        _pump_until(a, lambda: d.mesh is not None, 60)
        press_keys(a.root, a.root, ["Control-b"])
        _pump_until(a, lambda: not a.workspaces.design.builder.busy(), 60)
        a.root.update()
        seen["top"] = max(float(node[2]) for node in d.mesh.nodes)
        seen["edge"] = _click_face_in_view(a, d)
        seen["box"] = d.boxes.get(seen["edge"])
        d.ok()
    monkeypatch.setattr(features.EdgeDialog, "wait_window", line_then_pick)
    _open_fillet(a, edited)
    assert seen["top"] == pytest.approx(0.03) and seen["edge"] is not None
    feats = a.project["geometry"]["features"]
    assert [f["kind"] for f in feats] == ["box", "fillet"]
    assert feats[1]["params"]["edges"] == [seen["box"]]
    assert "The fillet or chamfer was not stored" not in a.msg.get("1.0", "end")


def test_an_edited_fillet_picked_on_a_part_changed_meanwhile_is_not_stored(
        make_app, monkeypatch):
    # the box made wider under the open dialog, the step not shown anew: a new fillet was
    # refused with a log line, an edited one stored the edges of the old box without one
    from qorvane.gui import features
    a = make_app()
    a.load_project(_filleted_box(), None)
    a.show_step("geometry")
    a.root.update()

    def wider_then_ok(d, w=None):
        _pump_until(a, lambda: d.mesh is not None, 60)
        a.project["geometry"]["features"][0]["params"]["dx"] = 0.3
        a.changed()
        d.list.selection_set(0)
        d.ok()
    monkeypatch.setattr(features.EdgeDialog, "wait_window", wider_then_ok)
    _open_fillet(a, True)
    assert a.project["geometry"]["features"][1]["params"]["edges"] == []
    assert "The fillet or chamfer was not stored" in a.msg.get("1.0", "end")
