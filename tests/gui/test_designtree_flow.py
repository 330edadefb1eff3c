"""The Design workspace's flow around the tree, on stand-ins of the shell: bindings and
right-click menus, starts refused or deferred by the mode, and builds that finish after
the workspace has moved on."""

import tkinter as tk
from tkinter import messagebox

import pytest

from qorvane import sketch
from qorvane.gui import design

from . import _design_stand_in as S
from ._tk import pump


@pytest.fixture(autouse=True)
def stand_in_panel(monkeypatch):
    monkeypatch.setattr(design, "PropertyPanel", S.PropertyPanel)


class LaterBuilder(S.Builder):
    """Keeps the callbacks; the test answers them when it likes."""

    def __init__(self, result=None):
        super().__init__(result)
        self.waiting = []

    def get(self, g, callback, fine=False):
        self.asked.append(g)
        self.waiting.append(callback)

    def finish(self):
        for cb in self.waiting:
            cb(self.result)
        self.waiting = []


def ext(name, plane="XY"):
    return {"name": name, "kind": "extrude", "op": "add", "uid": name,
            "params": {"sketch": sketch.new(plane), "depth": 0.01, "mode": "blind"}}


@pytest.fixture
def app(root):
    made = []

    def factory(feats=(), builder=None, **geo):
        a = S.make(root, S.project(feats, **geo), builder)
        made.append(a)
        return a

    yield factory
    for a in made:
        if a.ws.editor is not None:
            a.ws.editor.destroy()
        a.close()


@pytest.fixture
def menus(monkeypatch):
    """The labels of each menu posted, instead of posting it."""
    posted = []

    def popup(menu, x, y, entry=""):
        end = menu.index("end")
        posted.append([menu.entrycget(k, "label") for k in range(end + 1)
                       if menu.type(k) != "separator"])

    monkeypatch.setattr(tk.Menu, "tk_popup", popup)
    return posted


def right_click(ws, row):
    t = ws.tree
    t.see(row)
    t.update()
    x, y, w, h = t.bbox(row)
    ev = type("E", (), {"y": y + h // 2, "x_root": 10, "y_root": 10})()
    ws.tree_menu(ev)
    t.update()


def test_menus_by_row(app, menus):
    a = app([ext("A"), ext("B", "XY")])
    a.project["geometry"]["features"][1]["op"] = "new"
    a.panel.refresh()
    ws = a.ws
    right_click(ws, "body:Body 2")
    right_click(ws, "params")
    right_click(ws, "plane:XZ")
    assert ws.selected_plane == "XZ"
    ws.tree.item("f:0", open=True)
    right_click(ws, "s:0:0")
    assert ws._sel() == "s:0:0"
    for row in ("part", "origin"):
        right_click(ws, row)
    assert menus[:3] == [["Hide"], ["Parameters ..."], ["Sketch on this plane"]]
    assert menus[3][:2] == ["Edit feature", "Edit sketch"] and len(menus) == 4
    ws.toggle_body("Body 2")
    right_click(ws, "body:Body 2")
    assert menus[-1] == ["Show"]
    ev = type("E", (), {"y": 10000, "x_root": 0, "y_root": 0})()
    ws.tree_menu(ev)
    assert len(menus) == 5


def test_bindings(app, monkeypatch):
    a = app([ext("A")])
    ws = a.ws
    ws.select_feature(0)
    asked = []
    monkeypatch.setattr(messagebox, "askyesno", lambda *x, **k: asked.append(x) or True)
    t = ws.tree
    t.focus_force()
    t.update()
    x, y, w, h = t.bbox("f:0")
    for k in range(2):                            # two clicks make the double-click
        t.event_generate("<ButtonPress-1>", x=x + 5, y=y + 2, time=5000 + 50 * k)
        t.event_generate("<ButtonRelease-1>", x=x + 5, y=y + 2, time=5020 + 50 * k)
    t.update()
    assert S.PropertyPanel.made and S.PropertyPanel.made[-1].index == 0
    ws.mode = "model"
    t.event_generate("<Delete>")
    t.update()
    assert a.ws.feats == [] and a.changes == 1
    a.root.focus_force()
    a.root.update()
    a.root.event_generate("<Control-b>")
    a.root.update()
    assert "rebuild" in a.ws.calls


def test_start_refusals_and_detours(app):
    a = app([ext("A")])
    ws = a.ws
    ws.mode = "sketch"
    ws.start("extrude")
    ws.new_sketch()
    assert ws.mode == "sketch" and not S.PropertyPanel.made and a.panel.saves == 0
    ws.mode = "plane"
    ws.new_sketch()
    assert ws.mode == "plane"
    ws.mode = "drawing"
    ws.start("fillet")                         # closes the drawing, starts in the new one
    assert "close_drawing" in ws.calls and a.ws is not ws
    assert a.ws.calls[0] == ("show_tab", "features")
    assert S.PropertyPanel.made[-1].ws is a.ws and S.PropertyPanel.made[-1].f["kind"] == "fillet"


def test_a_command_during_the_plane_choice_replaces_it(app):
    a = app([ext("A")])
    ws = a.ws
    ws.start("revolve")
    assert ws.mode == "plane"
    ws.start("loft")
    assert ws.mode == "property" and a.panel.refreshes == 0
    assert S.PropertyPanel.made[-1].f["kind"] == "loft"
    ws.start("revolve")
    assert ws.mode == "plane"
    n = len(a.viewer.calls)
    ws.edit_feature(0)                          # from the tree's or the history bar's menu
    assert ws.mode == "property" and ("set_pick", False) in a.viewer.calls[n:]
    assert S.PropertyPanel.made[-1].index == 0


def test_edit_feature_sketch(app, root):
    loft = {"name": "L", "kind": "loft", "op": "add",
            "params": {"sections": [sketch.new("XY"), sketch.new("XY", 0.02)]}}
    a = app([ext("A"), loft, {"name": "Box", "kind": "box", "params": {}}])
    ws = a.ws
    ws.edit_feature_sketch(2, 0)
    assert not S.PropertyPanel.made and a.panel.shapes == []
    ws.edit_feature_sketch(1, 1)
    prop = S.PropertyPanel.made[-1]
    assert prop.edited == ["sections.2"] and ws.mode == "sketch"
    pump(root, 0.05)
    assert not prop.f["name"] == "" and ws.editor is not None
    ws.editor.cancel()
    assert ws.mode == "property" and ws.editor is None


def test_late_builds_are_dropped(app, root):
    builder = LaterBuilder(S.box_mesh())
    a = app([ext("A")], builder=builder)
    ws = a.ws
    ws.start("extrude")                            # plane choice waits for its part
    assert a.hints[-1] == "Building the part ..."
    ws.cancel_plane()
    builder.finish()
    assert a.hints[-1] == "" and not [c for c in a.viewer.calls if c[0] in ("solid", "overlay")]

    ws = a.ws
    ws.mode = "property"
    got = []
    ws.edit_sketch(sketch.new(), "S", 1, got.append)
    first = ws.editor
    first.finish()
    ws.mode = "property"
    ws.edit_sketch(sketch.new(), "S", 1, got.append)
    builder.waiting[0](builder.result)              # the first editor's build, late
    assert ws.editor.refs == []
    builder.waiting[1](builder.result)
    assert len(ws.editor.refs) == 2
    ws.editor.finish()
    builder.waiting = []

    ws.mode = "model"
    ws.pick_face_plane(1, got.append)
    ws.mode = "sketch"
    builder.finish()
    assert a.viewer.pick is None and len(got) == 2


def test_failed_build_offers_planes_only(app):
    a = app([ext("A")], builder=S.Builder(RuntimeError("no part")))
    ws = a.ws
    ws.choose_plane(lambda name: None)
    assert a.viewer.last("scene3d")[3] == "Click a plane to sketch on"
    cands = a.viewer.pick[1]
    assert sorted(cands) == ["plane:XY", "plane:XZ", "plane:YZ"]
    got = []
    ws.pick_face_plane(1, got.append)
    assert a.viewer.pick is not None and a.viewer.pick[1] is cands and got == []


def test_plane_names_with_colons_and_planes_after_the_position(app):
    planes = [{"name": "Datum:1", "kind": "plane", "op": "ref",
               "params": {"how": "offset", "base": "XY", "distance": 0.01}},
              {"name": "Later", "kind": "plane", "op": "ref",
               "params": {"how": "offset", "base": "XY", "distance": 0.02}}]
    a = app([ext("A")] + planes)
    ws = a.ws
    got = []
    ws.choose_plane(got.append, upto=2)
    assert list(ws.plane_choice.buttons) == ["XY", "YZ", "XZ", "Datum:1"]
    assert [p[0] for p in a.viewer.last("overlay")[1]][-1] == "plane:Datum:1"
    ws.plane_choice.buttons["Datum:1"].invoke()
    assert got == ["Datum:1"] and ws.mode == "model"
    ws._plane_chosen("plane:XY")                   # after the choice: nothing
    assert got == ["Datum:1"]
