"""Tutorial windows over the real main window: placement, the save question
and the busy guard of a first step, real meshing, and every step of the
tutorials done for the user with the window's own step panels."""

import copy
import time

import pytest

from qorvane.gui import project as P
from qorvane.gui.tutorials import TUTORIALS
from tests.gui._appwin import hold_mesh_build, line_in_new_sketch

pytestmark = pytest.mark.usefixtures("_restore_widget_state", "home", "boxes")


@pytest.fixture(autouse=True)
def no_design_stand_in(monkeypatch):
    """While the tree has only the Design workspace's stand-in (a class that
    takes no panel), Geometry panels go without a workspace; with the real
    workspace in the tree this does nothing."""
    from qorvane.gui import design, panels
    if design.Workspace.__init__ is object.__init__:
        monkeypatch.setattr(panels, "find_gmsh", lambda: None)


@pytest.fixture
def app(make_app):
    a = make_app()
    a.root.geometry("1500x950+60+40")
    a.root.update()
    a.load_project(P.new_project("static", 2), None)
    yield a
    w = a.examples.tutorial
    if w is not None and w.winfo_exists():
        w.destroy()


def pump(app, until, seconds=60):
    end = time.monotonic() + seconds
    while not until():
        assert time.monotonic() < end, "timed out"
        app.root.update()
        time.sleep(0.02)


def _tutorial_windows(app):
    from qorvane.gui.tutorials import TutorialWindow
    return [w for w in app.root.winfo_children()
            if isinstance(w, TutorialWindow) and w.winfo_exists()]


def test_a_tutorial_found_by_the_command_search_replaces_the_open_one(app):
    from qorvane.gui import palette
    app.start_tutorial(0)
    app.examples.tutorial.go(1)
    topic = next(c for c in palette.help_topics(app) if c.key == "help|tutorial|2")
    topic.run()
    app.root.update()
    # one card beside the window, as the File menu leaves it, not a second over the first
    assert _tutorial_windows(app) == [app.examples.tutorial]
    assert app.examples.tutorial.tut is TUTORIALS[2]
    assert app.examples.tutorial.counter.cget("text") == "Step 1 of %d" % len(
        TUTORIALS[2]["steps"])


def test_opened_from_the_main_window(app):
    app.show_step("mesh")
    app.start_tutorial(0)
    w = app.examples.tutorial
    w.update()
    assert w.counter.cget("text") == "Step 1 of 7" and w.back.instate(["disabled"])
    assert w.next.cget("text") == "Next" and w.title() == "Tutorial: " + TUTORIALS[0]["title"]
    assert app.step == "mesh"                   # a first step leaves the main window be
    root = app.root
    assert w.winfo_rootx() == root.winfo_rootx() + 24
    assert w.winfo_rooty() + w.winfo_reqheight() == \
        root.winfo_rooty() + root.winfo_height() - 40
    w.next.invoke()
    assert app.step == "geometry"


def _changed(app):
    app.project["name"] = "My plate"
    app.changed()
    app.show_step("analysis", save=False)     # the form shows the edit
    app.root.update()
    return copy.deepcopy(app.project)


@pytest.mark.parametrize("answer", [None, True])
def test_cancelling_the_save_question_changes_nothing(app, boxes, monkeypatch, answer):
    before = _changed(app)
    monkeypatch.setattr(app.document, "save", lambda *a, **k: False)   # a cancelled save
    boxes.answers["askyesnocancel"] = answer
    app.start_tutorial(3)
    w = app.examples.tutorial
    w.do_btn.invoke()
    assert boxes.titles("askyesnocancel") == ["Save changes?"]
    assert app.project == before and app.dirty and w.done.cget("text") == ""


def test_no_gives_a_fresh_project_with_the_listed_sections(app, boxes):
    _changed(app)
    boxes.answers["askyesnocancel"] = False
    app.start_tutorial(0)
    w = app.examples.tutorial
    w.do_btn.invoke()
    fresh = P.upgrade(P.new_project("static", 2))
    for k in fresh:
        want = w.final[k] if k in ("thickness", "model2d", "name") else fresh[k]
        assert app.project[k] == want, k
    assert app.step == "analysis" and app.dirty and app.undo_stack
    assert w.done.cget("text") == "Done. Read what changed, then press Next."


def test_a_first_step_done_again_asks_nothing_until_the_project_is_edited(app, boxes):
    app.start_tutorial(0)
    w = app.examples.tutorial
    w.do_btn.invoke()
    made = copy.deepcopy(app.project)
    assert app.dirty and not boxes.titles("askyesnocancel")
    w.do_btn.invoke()                          # pressed again, unsure it worked
    assert not boxes.titles("askyesnocancel") and app.project == made
    _changed(app)                              # the user's own edit is asked about
    boxes.answers["askyesnocancel"] = None
    w.do_btn.invoke()
    assert boxes.titles("askyesnocancel") == ["Save changes?"]
    assert app.project["name"] == "My plate"


def test_a_running_mesh_makes_a_first_step_wait(app, boxes):
    before = _changed(app)
    app.mesher.running = True
    try:
        app.start_tutorial(1)
        w = app.examples.tutorial
        w.do_btn.invoke()
    finally:
        app.mesher.running = False
    assert boxes.titles() == ["Busy"]
    assert app.project == before and w.done.cget("text") == ""


@pytest.mark.parametrize("step, going, refused", [
    ("mesh", "mesh", True), ("solve", "mesh", True), ("solve", "run", True),
    ("mesh", "run", False)])
def test_a_mesh_or_solve_step_whose_work_would_be_refused_says_busy(app, boxes, monkeypatch,
                                                                    step, going, refused):
    # "Do this step for me" pressed through the fin's steps faster than its mesh is
    # made: the run or the new mesh was refused without a word, under a "Done." (a mesh
    # made while a run goes on is still made)
    app.start_tutorial(2)
    w = app.examples.tutorial
    steps = [s["step"] for s in TUTORIALS[2]["steps"]]
    for _ in range(steps.index(step)):
        w.go(1)
    before = _changed(app)
    meshes = []
    if going == "run":
        monkeypatch.setattr(app.runs, "alive", lambda: True)
        monkeypatch.setattr(app.mesher, "generate",
                            lambda then=None, wait=False: meshes.append(then))
    app.mesher.running = going == "mesh"
    try:
        w.do_btn.invoke()
        app.root.update()
    finally:
        app.mesher.running = False
    if refused:
        assert boxes.titles() == ["Busy"]
        assert app.project == before and w.done.cget("text") == ""
    else:
        assert boxes.titles() == [] and len(meshes) == 1
        assert app.project["mesh"] == w.final["mesh"] and w.done.cget("text")


def test_a_mesh_step_meshes_with_the_final_settings(app):
    app.start_tutorial(2)                       # the fin: a structured mesh, no Gmsh
    w = app.examples.tutorial
    w.do_step()
    w.go(1)
    w.do_step()
    w.go(1)
    seen = []
    real = app.mesher.generate

    def mesh(then=None, wait=False):
        app.panel.save()                        # what the Mesh form shows
        seen.append((app.step, copy.deepcopy(app.project["mesh"])))
        real(then=then, wait=wait)

    app.mesher.generate = mesh
    w.do_step()
    assert seen == [("mesh", w.final["mesh"])]
    app.show_step("material")
    pump(app, lambda: app.mesh is not None and not app.meshing)
    app.root.update()
    assert app.step == "mesh" and app.mesh.n_cells == 600


def _no_uids(section):
    """A section without the features' uids, which the Design workspace stamps on
    features stored without one (their name)."""
    section = copy.deepcopy(section)
    if isinstance(section, dict):
        for f in section.get("features") or []:
            f.pop("uid", None)
    return section


@pytest.mark.parametrize("index", [0, 1, 2, 6])
def test_every_step_done_in_the_window(app, monkeypatch, index):
    """Step panels build and save around every copy; meshing and solving are
    recorded (the acceptance suite runs them)."""
    meshes, solves = [], []
    monkeypatch.setattr(app.mesher, "generate",
                        lambda then=None, wait=False: meshes.append(then))
    monkeypatch.setattr(app.runs, "start", lambda wait=False: solves.append(
        copy.deepcopy(app.project["solver"])))
    app.start_tutorial(index)
    w, t = app.examples.tutorial, TUTORIALS[index]
    for j, s in enumerate(t["steps"]):
        w.do_step()
        assert app.step == s["step"], j
        if meshes:
            meshes.pop()()
            assert app.step == "mesh"
        if j < len(t["steps"]) - 1:
            w.go(1)
            assert app.step == t["steps"][j + 1]["step"]
    final = t["template"]()
    for k in {k for s in t["steps"] for k in s.get("copy", ())}:
        assert _no_uids(P.upgrade(copy.deepcopy(app.project))[k]) == \
            _no_uids(P.upgrade(final)[k]), k
    assert solves == [final["solver"]]
    assert app.view_state["field"] == t["steps"][-1]["view"]["field"]
    w.next.invoke()
    assert not w.winfo_exists()


def test_undo_takes_a_step_back(app):
    app.start_tutorial(0)
    w = app.examples.tutorial
    w.do_step()
    w.go(1)
    before = copy.deepcopy(app.project)
    w.do_step()
    assert app.project["geometry"] == w.final["geometry"]
    app.undo()
    assert app.project["geometry"] == before["geometry"]
    app.redo()
    assert app.project["geometry"] == w.final["geometry"]


@pytest.mark.parametrize("press, leave", [
    ("next", False), ("back", False), ("do", False), ("next", True), ("do", True)])
def test_a_sketch_being_drawn_is_asked_about_before_a_step_drops_it(app, boxes, press, leave):
    # the flange followed by hand: a sketch drawn and not yet finished went without a
    # word when the card's Next, Back or "Do this step for me" showed the step anew
    app.new_drawing()
    pump(app, lambda: app.workspaces.design is not None, 10)
    app.workspaces.design.cancel_plane()
    app.root.update()
    app.start_tutorial(3)
    w = app.examples.tutorial
    w.go(1)
    w.go(1)                                     # "Add the hub", a step of the Design part
    ws = app.workspaces.design
    ed = line_in_new_sketch(ws, app.root)
    before = copy.deepcopy(app.project["geometry"])
    boxes.answers["askyesno"] = leave
    {"next": w.next, "back": w.back, "do": w.do_btn}[press].invoke()
    app.root.update()
    assert ("askyesno", "Leave the sketch", "Leave the sketch without your changes?") \
        in boxes.calls
    moved = {"next": 3, "back": 1, "do": 2}[press]
    if leave:
        assert w.i == moved and app.workspaces.design.mode != "sketch"
        if press == "do":
            assert len(app.project["geometry"]["features"]) == 2
    else:
        assert w.i == 2 and w.done.cget("text") == ""
        assert ws.mode == "sketch" and ws.editor is ed and ed.changed()
        assert app.project["geometry"] == before


def test_a_tutorial_mesh_made_while_a_sketch_is_drawn_leaves_the_sketch_open(app, boxes,
                                                                            monkeypatch):
    # the flange's Mesh step done, then Geometry chosen in the main window and a sketch
    # begun while the mesh was made: its end showed the Mesh step and dropped the sketch
    gate = hold_mesh_build(monkeypatch)
    app.start_tutorial(3)
    w = app.examples.tutorial
    steps = TUTORIALS[3]["steps"]
    mesh = next(j for j, s in enumerate(steps) if s.get("mesh"))
    for j in range(mesh + 1):
        w.do_step()
        app.root.update()
        if j < mesh:
            w.go(1)
    assert app.meshing
    app.go_step("geometry")
    pump(app, lambda: app.workspaces.design is not None, 30)
    ws = app.workspaces.design
    ed = line_in_new_sketch(ws, app.root)
    gate.set()
    pump(app, lambda: not app.meshing, 120)
    app.root.update()
    assert app.mesh is not None and w.i == mesh
    assert app.step == "geometry" and app.workspaces.design is ws and ws.mode == "sketch"
    assert ws.editor is ed and ed.changed()
