"""The tutorial table, its steps, the tutorial window and "Do this step for me".

The walk-throughs of every tutorial drive the window against a small main
window of their own (``Main``: the ``App`` methods the tutorials call, meshing
and solving recorded); the window tests at the end use the real main window.
"""

import copy
import json
import os
import re
import tkinter as tk
import types

import pytest

from qorvane.gui import i18n, templates
from qorvane.gui import tutorials as T
from qorvane.gui._session import Session
from qorvane.gui.project import new_project
from qorvane.gui.tutorials import TUTORIALS, TutorialWindow, _s, open_tutorial, tutorials_for

STEP_KEYS = {"analysis", "geometry", "mesh", "material", "loads", "solve", "results"}
EXTRAS = ["new", "copy", "features", "no_didari", "view", "mesh", "solve", "open_drawing"]


# -- the table ---------------------------------------------------------------------------

@pytest.mark.parametrize("dim, category, expected", [
    (2, "mechanical", [0]), (3, "mechanical", [3, 4]), (2, "fluid", [1]), (3, "fluid", [5]),
    (2, "thermal", [2]), (3, "thermal", [6]), (2, "dynamics", []), (3, "dynamics", []),
    (1, "mechanical", []), (3, "Mechanical", []), ("2", "mechanical", []),
    (2.0, "mechanical", [0]),
])
def test_tutorials_for(dim, category, expected):
    assert tutorials_for(dim, category) == expected


@pytest.mark.parametrize("kw, keys", [
    ({}, ["step", "title", "text"]),
    ({"copy": ["mesh"], "mesh": True}, ["step", "title", "text", "copy", "mesh"]),
    ({"mesh": True, "copy": ["mesh"]}, ["step", "title", "text", "mesh", "copy"]),
])
def test_step_keys_keep_their_order(kw, keys):
    values = list(kw.values())
    s = _s("mesh", "T", "X", **kw)
    assert list(s) == keys and s["step"] == "mesh"
    assert all(s[k] is v for k, v in zip(kw, values))      # stored, not copied


def test_step_takes_its_three_texts_by_name():
    assert _s(text="X", title="T", step="loads") == {"step": "loads", "title": "T", "text": "X"}
    with pytest.raises(TypeError):
        _s("loads", "T")


def test_records():
    assert [t["id"] for t in TUTORIALS] == ["plate_hole", "cylinder_didari", "fin", "flange",
                                           "bracket_design", "sphere_didari", "heat_sink"]
    assert [len(t["steps"]) for t in TUTORIALS] == [7, 7, 7, 10, 12, 7, 8]
    assert [t["template"] for t in TUTORIALS] == [
        templates.plate_with_hole_2d, templates.cylinder_didari_2d, templates.cooling_fin_2d,
        templates.flange_features_3d, templates.bracket_design_3d, templates.sphere_didari_3d,
        templates.heat_sink_3d]
    for t in TUTORIALS:
        assert list(t) == ["id", "dim", "category", "template", "title", "summary", "steps"]


def _all_steps():
    return [(t, j, s) for t in TUTORIALS for j, s in enumerate(t["steps"])]


def test_invariants_of_every_step():
    """The rules the window relies on, over all 58 steps."""
    assert len(_all_steps()) == 58
    for t in TUTORIALS:
        steps, final = t["steps"], t["template"]()
        first, last = steps[0], steps[-1]
        assert first["step"] == "analysis" and first["new"][1] == t["dim"]
        assert "name" in first["copy"]
        assert last["step"] == "results" and list(last)[3:] == ["view"]
        counts = [s["features"] for s in steps if "features" in s]
        assert counts == sorted(set(counts))
        assert all(c <= len(final["geometry"]["features"]) for c in counts)
        for j, s in enumerate(steps):
            assert s["step"] in STEP_KEYS and s["title"] and s["text"]
            assert list(s)[:3] == ["step", "title", "text"]
            extras = list(s)[3:]
            assert set(extras) <= set(EXTRAS), (t["id"], j)
            assert ("new" in s) == (j == 0)
            assert ("copy" in s) == (j < len(steps) - 1)
            assert all(k in final for k in s.get("copy", ())), (t["id"], j)
            assert not (s.get("mesh") and s.get("solve"))
            if s.get("mesh"):
                assert s["step"] == "mesh" and s["copy"] == ["mesh"]
            if s.get("solve"):
                assert s["step"] == "solve" and s["copy"] == ["solver"]


@pytest.mark.parametrize("index, j, extras", [
    (0, 0, {"new": ("static", 2), "copy": ["thickness", "model2d", "name"]}),
    (0, 4, {"copy": ["bcs", "body"]}),
    (1, 1, {"copy": ["geometry"], "features": 1, "no_didari": True}),
    (1, 2, {"copy": ["geometry", "bcs"]}),
    (2, 0, {"new": ("thermal", 2), "copy": ["thickness", "name"]}),
    (3, 9, {"view": {"field": "von_mises", "section": {
        "on": True, "axis": "y", "value": 0.0, "flat": True, "arrows": False}}}),
    (4, 5, {"copy": ["geometry"], "features": 6}),
    (4, 6, {"copy": ["drawing"], "open_drawing": True}),
    (5, 6, {"view": {"field": "speed", "section": {
        "on": True, "axis": "z", "value": 0.0, "flat": True, "arrows": True}}}),
    (6, 7, {"view": {"field": "temperature", "section": {
        "on": True, "axis": "x", "value": 0.026, "flat": True, "arrows": False}}}),
])
def test_extras(index, j, extras):
    s = TUTORIALS[index]["steps"][j]
    assert {k: s[k] for k in list(s)[3:]} == extras and list(s)[3:] == list(extras)


def test_the_heat_sink_section_cuts_through_a_fin():
    # The last step says the section shows the heat spreading up the fins: its plane
    # must lie inside one, not in a gap between two.
    t = next(t for t in TUTORIALS if t["id"] == "heat_sink")
    section = t["steps"][-1]["view"]["section"]
    features = {f["name"]: f for f in t["template"]()["geometry"]["features"]}
    fin = features["fin"]["params"]["sketch"]["entities"][0]
    pattern = features["fins"]["params"]
    starts = [fin["x"] + k * pattern["spacing"] for k in range(pattern["count"])]
    assert section["axis"] == "x"
    assert any(x < section["value"] < x + fin["w"] for x in starts)


@pytest.mark.parametrize("index, j, start", [
    (0, 0, "In the Analysis step choose Static structural and 2D, plane stress, with a "
           "thickness of 10 mm."),
    (0, 2, "Element Quad9, size 6 mm."),
    (1, 6, "The summary gives Cd, about 2.11, against 2.045 for a cylinder in open air ("),
    (3, 1, "Choose 'Build from shapes': the feature tree appears in the navigator and the "
           "part's commands in the toolbar."),
    (5, 6, "The summary gives Cd, about 2.70, within 1.5 % of 2.735 from "),
    (6, 5, "bottom (the underside): heat flux 20 000 W/m\u00b2, which is 48 W."),
])
def test_texts_start_as_written(index, j, start):
    assert TUTORIALS[index]["steps"][j]["text"].startswith(start)


def _temperatures(p):
    return {float(c[k]) for c in p["bcs"].values() for k in ("t", "t_inf")
            if c.get(k) not in (None, "")}


# the values a step's text asks the user to type: (section the step copies, quantity,
# the values of the tutorial's own project)
_TYPED = [
    ("bcs", "temperature", _temperatures),
    ("fluid", "density", lambda p: {float(p["fluid"]["density"])}),
    ("fluid", "viscosity", lambda p: {float(p["fluid"]["viscosity"])}),
]


@pytest.mark.parametrize("preset", ["si", "us"])
@pytest.mark.parametrize("index, j, kind", [
    (i, j, kind) for i, t in enumerate(TUTORIALS) for j, s in enumerate(t["steps"])
    for section, kind, values in _TYPED
    if section in s.get("copy", ()) and values(t["template"]())])
def test_a_value_typed_as_a_step_says_is_the_one_its_example_holds(index, j, kind, preset):
    # "temperature 100 degrees" typed by a user whose fields read degrees Fahrenheit set
    # 100 degF (37.8 degC), and "density 1" 1 lb/in3, where "Do this step for me" puts
    # 100 degC and 1 kg/m3
    from qorvane.units import UnitSystem, unit_label
    shown = UnitSystem.preset(preset)
    text = TUTORIALS[index]["steps"][j]["text"]
    typed = set()
    for m in re.finditer(r"(?<![\d.])(-?\d+(?:\.\d+)?)(?=[\s.,;:]|$)", text):
        # the unit is the one or two words after the number ("Pa s"); a number the text
        # gives no unit of is typed as it stands, in the field's unit
        words = re.split(r"[\s.,;:]+", text[m.end():].strip())[:2]
        label = next((unit_label(u, kind) for u in (" ".join(words), words[0])
                      if u and unit_label(u, kind)), None) or shown.unit(kind)
        typed.add(round(shown.to_si(float(m.group(1)), kind, label), 9))
    expected = next(v for _s, k, v in _TYPED if k == kind)(TUTORIALS[index]["template"]())
    assert expected <= typed, text


@pytest.mark.parametrize("code", [code for code, _name in i18n.LANGUAGES if code != "en"])
def test_every_tutorial_text_is_translated_in_each_catalogue(code):
    """The texts are catalogue keys: a change of a word loses its translations."""
    with open(os.path.join(i18n.LOCALE_DIR, code + ".json"), encoding="utf-8") as f:
        catalogue = json.load(f)
    texts = [t[k] for t in TUTORIALS for k in ("title", "summary")]
    texts += [step["text"] for t in TUTORIALS for step in t["steps"]]
    assert [text for text in texts if not catalogue.get(text)] == []


# -- a main window of the tutorials' own ------------------------------------------------

class Panel:
    def __init__(self, main, key, fail=False):
        self.main, self.key, self.fail, self.ws = main, key, fail, None
        self.shown = copy.deepcopy(main.project)   # what the form shows

    def save(self):
        self.main.saves.append(self.key)
        if self.fail:
            raise tk.TclError("gone")


class Workspace:
    def __init__(self):
        self.tabs = []

    def tab_changed(self, tab):
        self.tabs.append(tab)


class Main:
    """The window and its collaborators as the tutorial window calls them, with
    meshing and solving recorded instead of run."""

    def __init__(self, root, project=None):
        self.root = root
        self.document = types.SimpleNamespace(project=project or new_project("static", 2),
                                              confirm_discard=self.confirm_discard,
                                              leave_editing=lambda: True)
        self.mesher = types.SimpleNamespace(generate=self.generate_mesh)
        self.runs = types.SimpleNamespace(start=self.solve, alive=lambda: False)
        self.workspaces = types.SimpleNamespace(design=None, editing=lambda: False)
        self.session = Session(self.document.project)
        self.step, self.panel = "analysis", None
        self.busy_now, self.discard, self.dirty = False, True, False
        self.calls, self.saves, self.undo, self.meshes, self.solves = [], [], 0, [], []
        self.with_ws = False

    @property
    def project(self):
        return self.document.project

    @property
    def view_state(self):
        # read-only, as the session is the one writer of the view choices
        return types.MappingProxyType(self.session.view_state)

    @project.setter
    def project(self, p):
        self.document.project = p

    def busy(self):
        self.calls.append("busy")
        return self.busy_now

    def confirm_discard(self):
        self.calls.append("confirm_discard")
        return self.discard

    def load_project(self, p, path):
        self.calls.append("load_project")
        self.project, self.undo = p, 0
        self.session.load(p)
        self.show_step("analysis", save=False)

    def changed(self):
        self.dirty, self.undo = True, self.undo + 1

    def show_step(self, key, save=True):
        self.calls.append(("show_step", key, save))
        if save and self.panel is not None:
            self.panel.save()
        self.step = key
        self.panel = Panel(self, key)
        self.workspaces.design = None
        if self.with_ws and key == "geometry":
            self.panel.ws = self.workspaces.design = Workspace()

    def generate_mesh(self, then=None):
        self.meshes.append((copy.deepcopy(self.panel.shown["mesh"]), then))

    def solve(self):
        self.solves.append(copy.deepcopy(self.project["solver"]))


@pytest.fixture
def tkroot():
    """The main window's root, made and destroyed for each test: no window
    of these tests outlives it to meet the next module's windows."""
    try:
        r = tk.Tk()
    except tk.TclError:
        pytest.skip("no display")
    r.geometry("1400x900+100+50")
    r.update()
    yield r
    r.destroy()


@pytest.fixture
def main(tkroot):
    m = Main(tkroot)
    made = []
    m.open = lambda index: made.append(TutorialWindow(m, index)) or made[-1]
    yield m
    for w in made:
        if w.winfo_exists():
            w.destroy()


def walk(main, index, upto=None):
    """Do the steps of tutorial ``index`` one after the other for the user."""
    w = main.open(index)
    steps = TUTORIALS[index]["steps"]
    seen = []
    for j in range(len(steps) if upto is None else upto):
        assert w.i == j
        w.do_step()
        seen.append(copy.deepcopy(main.project))
        for _mesh, then in main.meshes:
            then()
        main.meshes.clear()
        if j < len(steps) - 1:
            w.go(1)
    return w, seen


@pytest.mark.parametrize("index", range(7))
def test_every_step_of_a_tutorial_builds_its_example(main, index):
    main.with_ws = True
    main.project["name"] = "Something else"
    t = TUTORIALS[index]
    w, seen = walk(main, index)
    final = t["template"]()
    copied = {k for s in t["steps"] for k in s.get("copy", ())}
    for k in copied:
        assert main.project[k] == final[k], k
    assert w.final == final                     # the walk changed nothing of it
    assert main.view_state == t["steps"][-1]["view"]
    counts = [len(p["geometry"]["features"]) for p in seen]
    if index == 3:
        assert counts == [0, 1, 2, 3, 6, 6, 6, 6, 6, 6]
    if index == 4:
        assert counts == [0, 1, 2, 3, 4, 6] + [6] * 6
    mesh_steps = [j for j, s in enumerate(t["steps"]) if s.get("mesh")]
    assert len(mesh_steps) == 1
    # the model type stays the new default project's where a tutorial copies none
    if index == 2:
        assert main.project["model2d"] == new_project("thermal", 2)["model2d"]


@pytest.mark.parametrize("index", [1, 5])
def test_the_body_stands_alone_until_the_tunnel_step(main, index):
    w, seen = walk(main, index, upto=3)
    final = TUTORIALS[index]["template"]()
    g = seen[1]["geometry"]
    assert g["features"] == final["geometry"]["features"][:1] and len(g["features"]) == 1
    assert g["didari"] == dict(final["geometry"]["didari"], on=False)
    assert list(g["didari"]) == list(final["geometry"]["didari"])
    assert {k: v for k, v in g.items() if k != "didari"} == \
        {k: v for k, v in final["geometry"].items() if k != "didari"}
    assert seen[2]["geometry"] == final["geometry"] and seen[2]["bcs"] == final["bcs"]
    assert final["geometry"]["didari"]["on"] is True


def test_step_one_replaces_the_project_and_copies_its_sections(main):
    main.project["bcs"] = {"left": {"type": "fixed"}}
    w = main.open(0)
    assert main.calls == []                     # a step with `new` leaves the main window be
    w.do_step()
    fresh = new_project("static", 2)
    final = w.final
    for k, v in main.project.items():
        want = final[k] if k in ("thickness", "model2d", "name") else fresh[k]
        assert v == want, k
    assert main.calls[:3] == ["busy", "confirm_discard", "load_project"]
    assert main.step == "analysis" and main.undo == 1
    assert w.done.cget("text") == "Done. Read what changed, then press Next."


@pytest.mark.parametrize("busy, discard", [(True, True), (False, False)])
def test_a_refused_first_step_changes_nothing(main, busy, discard):
    main.busy_now, main.discard = busy, discard
    main.project["name"] = "Mine"
    before = copy.deepcopy(main.project)
    w = main.open(3)
    w.do_step()
    assert main.project == before and main.undo == 0 and main.view_state == {}
    assert w.done.cget("text") == ""
    assert "load_project" not in main.calls and ("confirm_discard" in main.calls) is not busy


def test_later_steps_check_nothing_and_save_the_form_first(main):
    w = main.open(0)
    w.go(3)                                     # Material
    main.calls.clear()
    main.saves.clear()
    w.do_step()
    assert "busy" not in main.calls and "confirm_discard" not in main.calls
    assert main.saves == ["material"]           # the form saved before the copy, not after
    assert main.calls[-1] == ("show_step", "material", False)
    main.panel.fail = True                      # a panel whose widgets are gone
    w.do_step()
    assert main.project["material"] == w.final["material"]


def test_a_step_done_twice_equals_it_done_once(main):
    w = main.open(4)
    w.do_step()
    for j in range(1, 6):
        w.go(1)
        w.do_step()
        once = copy.deepcopy(main.project)
        w.do_step()
        assert main.project == once, j


def test_the_mesh_step_meshes_with_the_final_settings_and_shows_mesh_again(main):
    w = main.open(0)
    w.go(2)
    assert TUTORIALS[0]["steps"][2]["mesh"]
    main.calls.clear()
    w.do_step()
    (shown_mesh, then), = main.meshes
    assert shown_mesh == w.final["mesh"]        # the Mesh panel showed them before meshing
    assert main.calls == ["busy", ("show_step", "mesh", False)]
    main.step = "material"
    then()
    assert main.calls[-1] == ("show_step", "mesh", True) and main.step == "mesh"


@pytest.mark.parametrize("after", ["next", "back", "close"])
def test_a_late_mesh_leaves_the_main_window_be(main, after):
    """The mesh callback acts only while the tutorial still shows the step."""
    w = main.open(0)
    w.go(2)
    w.do_step()
    (_m, then), = main.meshes
    {"next": lambda: w.go(1), "back": lambda: w.go(-1), "close": w.destroy}[after]()
    main.calls.clear()
    then()
    assert main.calls == []


def test_the_solve_step_solves_with_the_final_settings(main):
    w = main.open(1)
    w.go(5)
    main.project["solver"]["tol"] = 0.5
    w.do_step()
    assert main.solves == [w.final["solver"]] and main.meshes == []


def test_views_replace_keys_not_the_whole_state(main):
    main.session.set_view(field="ux", section={"on": True, "axis": "x", "value": 2.0,
                                               "offset": 1}, scale=3)
    w = main.open(3)
    w.go(9)
    w.do_step()
    assert main.view_state == {"field": "von_mises", "scale": 3, "section": {
        "on": True, "axis": "y", "value": 0.0, "flat": True, "arrows": False}}
    main.view_state["section"]["value"] = 9.0   # a deep copy: the table keeps its value
    assert TUTORIALS[3]["steps"][9]["view"]["section"]["value"] == 0.0
    w2 = main.open(4)
    w2.go(11)
    w2.do_step()
    assert main.view_state["section"]["value"] == 9.0 and main.view_state["field"] == "von_mises"


@pytest.mark.parametrize("with_ws, tabs", [(True, ["drawing"]), (False, None)])
def test_the_drawing_step_opens_the_drawing_sheet(main, with_ws, tabs):
    main.with_ws = with_ws
    w = main.open(4)
    w.go(6)
    w.do_step()
    assert main.project["drawing"] == w.final["drawing"]
    assert main.step == "geometry"
    assert (main.panel.ws.tabs if main.panel.ws else None) == tabs


# -- the window ------------------------------------------------------------------------

def test_buttons_and_counter(main):
    w = main.open(0)
    assert w.counter.cget("text") == "Step 1 of 7"
    assert w.back.instate(["disabled"]) and w.next.cget("text") == "Next"
    assert w.heading.cget("text") == "Start the project"
    # the words as written; a thickness of '10 mm' never splits over two lines
    assert w.text.cget("text").endswith("with a thickness of 10\u00a0mm.")
    w.go(-1)
    assert w.i == 0 and w.counter.cget("text") == "Step 1 of 7"
    w.go(1)
    assert not w.back.instate(["disabled"]) and main.step == "geometry"
    assert main.calls[-1] == ("show_step", "geometry", True)
    w.go(5)
    assert w.counter.cget("text") == "Step 7 of 7" and w.next.cget("text") == "Finish"
    before = copy.deepcopy(main.project)
    w.next.invoke()
    assert not w.winfo_exists() and main.project == before


def test_go_past_the_end_closes(main):
    w = main.open(0)
    w.go(2)
    w.go(5)
    assert not w.winfo_exists()


@pytest.mark.parametrize("how", ["button", "escape"])
def test_the_close_button_and_escape_close_the_card(main, how):
    # the card had no close of its own: without a window manager nothing closed it
    w = main.open(0)
    w.go(2)
    before = copy.deepcopy(main.project)
    if how == "button":
        w.close_btn.invoke()
    else:
        w.update()
        w.next.focus_force()
        w.update()
        w.next.event_generate("<Escape>")
    assert not w.winfo_exists() and main.project == before


def test_two_windows_are_independent(main):
    a, b = open_tutorial(main, 2), open_tutorial(main, 2)
    try:
        a.go(2)
        assert (a.i, b.i) == (2, 0) and a.final is not b.final and a.final == b.final
    finally:
        a.destroy()
        b.destroy()


def test_a_failing_panel_switch_is_ignored(main, monkeypatch):
    w = main.open(0)

    def fail(key, save=True):
        raise tk.TclError("gone")

    monkeypatch.setattr(main, "show_step", fail)
    w.go(1)
    assert w.counter.cget("text") == "Step 2 of 7"


def _place(w):
    w.update()
    return w.winfo_rootx(), w.winfo_rooty()


def test_first_placement(main, tkroot):
    w = main.open(0)
    x, y = _place(w)
    assert x == tkroot.winfo_rootx() + 24
    assert y + w.winfo_reqheight() == tkroot.winfo_rooty() + tkroot.winfo_height() - 40


def test_a_moved_window_stays_and_only_lifts(main, tkroot):
    w = main.open(3)                            # short and long texts alternate
    _place(w)
    w.geometry("+300+200")
    assert _place(w) == (300, 200)
    line = tkroot.winfo_rooty() + tkroot.winfo_height() - 40
    for j in range(1, 10):
        w.go(1)
        assert _place(w) == (300, 200), j      # room enough: never moved
    w.go(-7)
    h = w.winfo_reqheight()
    w.geometry("+300+%d" % (line - h + 5))     # dragged 5 px past the line
    _place(w)
    w.go(-1)
    x, y = _place(w)
    assert x == 300 and y + w.winfo_reqheight() == line      # lifted just enough
    w.geometry("+300+%d" % (y - 50))           # dragged higher: never moved down
    _place(w)
    w.go(1)
    assert _place(w) == (300, y - 50)


def _buttons(w):
    w.update()
    return [(b.winfo_rootx(), b.winfo_rooty(), b.winfo_width()) for b in
            (w.back, w.do_btn, w.next)]


@pytest.mark.parametrize("index", range(len(TUTORIALS)))
def test_the_buttons_stay_in_place_from_step_to_step(main, index):
    """Texts of every length, and the confirmation, leave the buttons where
    the user's pointer found them."""
    w = main.open(index)
    first = _buttons(w)
    for j in range(len(TUTORIALS[index]["steps"]) - 1):
        w.do_step()
        for _mesh, then in main.meshes:
            then()
        assert _buttons(w) == first, ("done", j)
        w.go(1)
        assert _buttons(w) == first, j
    for _ in range(3):
        w.go(-1)
        assert _buttons(w) == first


def test_a_title_bar_does_not_make_it_creep(main, monkeypatch):
    """Content-area coordinates sit below the frame under a window manager."""
    w = main.open(0)
    _place(w)
    w.geometry("+300+200")
    w.update()
    real_x, real_y = tk.Misc.winfo_rootx, tk.Misc.winfo_rooty
    monkeypatch.setattr(tk.Misc, "winfo_rooty", lambda self: real_y(self) + 30)
    monkeypatch.setattr(tk.Misc, "winfo_rootx", lambda self: real_x(self) + 4)
    for _ in range(10):
        w.show()
        w.update()
    assert T._split_geometry(w.wm_geometry())[1:] == (300, 200)


@pytest.mark.parametrize("geometry, where", [("600x400+-300+-200", "top left"),
                                             ("600x400+1500+800", "bottom right")])
def test_the_window_stays_on_the_screen(main, tkroot, geometry, where):
    tkroot.geometry(geometry)
    tkroot.update()
    w = main.open(0)
    x, y = _place(w)
    sw, sh = w.winfo_screenwidth(), w.winfo_screenheight()
    assert 0 <= x <= sw - w.winfo_reqwidth() and 0 <= y <= sh - w.winfo_reqheight()
    if where == "top left":
        assert y == 0


def test_a_window_on_a_second_monitor_stays_there(main, tkroot, monkeypatch):
    """Room past the screen's edge where the main window itself reaches."""
    monkeypatch.setattr(tk.Misc, "winfo_screenwidth", lambda self: 700)
    w = main.open(0)
    x, _y = _place(w)
    assert x == tkroot.winfo_rootx() + 24
    w.geometry("+5000+300")
    w.update()      # the move takes effect through the event loop, as a user's does
    w.go(1)
    x, _y = _place(w)
    assert x == tkroot.winfo_rootx() + tkroot.winfo_width() - w.winfo_reqwidth()


def test_split_geometry():
    assert T._split_geometry("300x200+10+-4") == ("300x200", 10, -4)
    with pytest.raises(ValueError):
        T._split_geometry("300x200")


def test_a_shape_of_the_shape_dialog_is_given_by_its_fields():
    """The Rectangle dialog has a Width and a Height field, each taking one value: a
    step that gives a rectangle as "100 x 100 mm" cannot be typed as written."""
    texts = [s["text"] for t in TUTORIALS for s in t["steps"] if "Add shape > " in s["text"]]
    assert texts
    assert [t for t in texts if re.search(r"\d\s*x\s*\d", t)] == []
