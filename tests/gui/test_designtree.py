"""The feature tree of the Design workspace on stand-ins of the shell: rows, marks and the
filter, selection and menus, the edits of the list (each one undo step), the editing flow
through the property panel, the plane choice, overlays and planes made on faces."""

import copy
from tkinter import messagebox

import numpy as np
import pytest

from qorvane import sketch, sketch_settle
from qorvane.gui import design, widgets
from qorvane.gui.widgets import keep_units

from . import _design_stand_in as S
from ._tk import pump


@pytest.fixture(autouse=True)
def stand_in_panel(monkeypatch):
    monkeypatch.setattr(design, "PropertyPanel", S.PropertyPanel)


@pytest.fixture
def dialogs(monkeypatch):
    """Records message boxes; answers come from the lists."""
    seen = {"info": [], "ask": [], "answers": [], "names": []}
    monkeypatch.setattr(messagebox, "showinfo",
                        lambda title, text, **kw: seen["info"].append((title, text)))

    def ask(title, text, **kw):
        seen["ask"].append((title, text))
        return seen["answers"].pop(0)

    monkeypatch.setattr(messagebox, "askyesno", ask)
    monkeypatch.setattr(widgets, "ask_string",
                        lambda title, prompt, **kw: seen["names"].pop(0))
    return seen


def ext(name, plane="XY", op="add", **extra):
    q = {"sketch": sketch.new(plane), "depth": 0.01, "mode": "blind"}
    q.update(extra)
    return {"name": name, "kind": "extrude", "op": op, "params": q, "uid": name}


def datum(name, base="XY", distance=0.01):
    return {"name": name, "kind": "plane", "op": "ref",
            "params": {"how": "offset", "base": base, "distance": distance}, "uid": name}


def sweep(name):
    return {"name": name, "kind": "sweep", "op": "add",
            "params": {"sketch": sketch.new("XY"), "path": sketch.new("XZ")}, "uid": name}


def rows(tree, parent=""):
    out = []
    for iid in tree.get_children(parent):
        out.append((iid, tree.item(iid, "text"), tuple(tree.item(iid, "tags") or ())))
        out += rows(tree, iid)
    return out


@pytest.fixture
def app(root):
    made = []

    def factory(feats=(), builder=None, **geo):
        a = S.make(root, S.project(feats, **geo), builder)
        made.append(a)
        return a

    yield factory
    for a in made:
        a.close()


# ---- the tree

def test_new_project(app):
    a = app()
    t = a.ws.tree
    assert [r[:2] for r in rows(t)] == [
        ("part", "  Part"), ("params", "  Parameters"), ("origin", "  Origin"),
        ("plane:XY", "  Top plane (XY)"), ("plane:XZ", "  Front plane (XZ)"),
        ("plane:YZ", "  Right plane (YZ)")]
    assert not t.item("params", "open") and not t.item("origin", "open")
    assert a.ws.mode == "model"


@pytest.mark.parametrize("name, shown", [
    ("", "  Part"), ("Untitled", "  Part"),     # a new project's stored name is none of the user's
    ("Bracket", "  Bracket")])
def test_the_part_row_names_the_project(app, name, shown):
    a = app()
    a.ws.p["name"] = name
    a.ws.feature_tree.fill()
    assert rows(a.ws.tree)[0][:2] == ("part", shown)


def test_rollback_marker_fades_the_rolled_back(app):
    a = app([ext("A"), ext("B"), ext("C")], rollback=1, parameters=[{"name": "w", "expr": "2"}])
    r = [x for x in rows(a.ws.tree) if x[0].startswith(("f:", "marker", "s:", "param:"))]
    assert r == [("param:0", "  w = 2", ()),
                 ("f:0", "  A", ()), ("s:0:0", "  Sketch", ()),
                 ("marker", "  ── rolled back here ──", ("faded",)),
                 ("f:1", "  B", ("faded",)), ("s:1:0", "  Sketch", ("faded",)),
                 ("f:2", "  C", ("faded",)), ("s:2:0", "  Sketch", ("faded",))]
    assert a.ws.tree.item("params", "text") == "  Parameters (1)"


@pytest.mark.parametrize("rollback", [None, 3])
def test_no_marker_when_everything_is_built(app, rollback):
    geo = {} if rollback is None else {"rollback": rollback}
    a = app([ext("A"), ext("B"), ext("C")], **geo)
    assert not a.ws.tree.exists("marker")
    assert all(not r[2] for r in rows(a.ws.tree))


def test_suppressed_and_failed(app):
    a = app([ext("A", suppressed=None), ext("B")])
    a.project["geometry"]["features"][1]["suppressed"] = True
    a.ws.error_index = 1
    a.ws._fill_tree("")
    assert rows(a.ws.tree)[-2][1:] == ("  B  (suppressed)", ("failed",))


def test_search_opens_matches_and_keeps_indices(app):
    a = app([ext("Boss"), ext("Pocket"), sweep("Sweep 1")], rollback=2)
    ws = a.ws
    ws.filter_tree("path")
    assert [r[:2] for r in rows(ws.tree)] == [
        ("part", "  Part"), ("f:2", "  Sweep 1"), ("s:2:0", "  Profile"), ("s:2:1", "  Path")]
    assert ws.tree.item("f:2", "open")
    ws.filter_tree("extrusion")                       # the kind's label matches
    assert [r[0] for r in rows(ws.tree) if r[0].startswith("f:")] == ["f:0", "f:1"]
    ws.filter_tree("nothing here")
    assert [r[0] for r in rows(ws.tree)] == ["part"]
    a.project["geometry"]["features"][0]["suppressed"] = True
    ws.filter_tree("suppressed")
    assert [r[0] for r in rows(ws.tree)] == ["part"]


def test_folders_keep_the_users_state_across_fills(app):
    a = app([ext("A"), ext("B", op="new")])
    ws = a.ws
    t = ws.tree
    assert [r[0] for r in rows(t) if r[0].startswith(("body", "bodies"))] == [
        "bodies", "body:Body 1", "body:Body 2"]
    assert t.item("bodies", "open")
    for iid, opened in (("params", True), ("bodies", False)):
        t.focus(iid)
        t.item(iid, open=opened)
        ws._folder_state(opened)
    t.item("f:0", open=True)
    ws.filter_tree("a")
    ws.filter_tree("")
    assert t.item("params", "open") and not t.item("bodies", "open")
    assert not t.item("f:0", "open")


def test_hidden_body_shows_the_folder_and_no_undo_step(app):
    a = app([ext("A")])
    ws = a.ws
    assert not ws.tree.exists("bodies")
    from qorvane.geostore import body_names
    body = body_names(ws.feats)[0]
    ws.toggle_body(body)
    assert ws.tree.item("bodies", "text") == "  Bodies (1)"
    assert ws.tree.item("body:" + body, "text") == f"  {body} (hidden)"
    assert ws.tree.item("body:" + body, "tags") == ("faded",)
    assert ws.calls == ["show_model"] and a.changes == 0 and a.panel.refreshes == 0


def test_filter_before_the_tree_is_built(root):
    ws = S.Workspace(S.Panel(S.App(root, S.project()), S.Builder()), S.Builder())
    ws.filter_tree("x")
    assert ws._sel() is None
    ws.app.close()


def test_sketch_names(app):
    loft = {"name": "L", "kind": "loft", "op": "add",
            "params": {"sections": [sketch.new(), sketch.new(), sketch.new()]}}
    hole = {"name": "H", "kind": "hole", "op": "cut", "params": {"sketch": sketch.new()}}
    a = app([ext("A"), loft, hole])
    t = a.ws.tree
    assert [t.item(f"s:1:{k}", "text") for k in range(3)] == [
        "  Section 1", "  Section 2", "  Section 3"]
    assert t.item("s:2:0", "text") == "  Hole positions"


# ---- selection and menus

def test_selection_picks_planes_and_describes(app):
    a = app([ext("A", draft=2.5, depth=0.02), datum("Plane 1"), {"name": "W", "kind": "wedge"}])
    ws = a.ws
    for row, plane, text in [
            ("plane:XZ", "XZ", "Sketch on this plane: pick a sketch tool or a feature."),
            ("part", None, ""),
            ("f:1", "Plane 1", "Plane: Offset from a plane"),
            ("f:0", None, "Extrusion: 0.02 m, draft 2.5°"),
            ("s:0:0", None, "Sketch: Empty"),
            ("f:2", None, "wedge: ")]:
        ws.tree.selection_set(row)
        ws.tree.update()
        assert (ws.selected_plane, ws.info.cget("text")) == (plane, keep_units(text)), row


def _unsolvable(sk, drag=None):
    raise ArithmeticError("no convergence")


@pytest.mark.parametrize("solve, text", [
    (None, "Sketch: Under defined"),
    (_unsolvable, "Sketch: Cannot be solved"),
])
def test_a_selected_sketch_tells_its_state(app, monkeypatch, solve, text):
    f = ext("A")
    sketch.add_point(f["params"]["sketch"], 0.0, 0.0)
    if solve is not None:
        monkeypatch.setattr(sketch_settle, "solve", solve)
    ws = app([f]).ws
    ws.tree.selection_set("s:0:0")
    ws.tree.update()
    assert ws.info.cget("text") == text


def test_selection_shows_sketches_only_with_a_part_in_model_mode(app):
    a = app([sweep("S")])
    ws = a.ws
    v = a.viewer
    ws.tree.selection_set("f:0")
    ws.tree.update()
    assert not [c for c in v.calls if c[0] == "overlay"]
    v._solid = {"mm": S.box_mesh()}
    ws.tree.selection_set("s:0:1")
    ws.tree.update()
    planes = v.last("overlay")[1]
    assert [p[0] for p in planes] == ["current:0"] and planes[0][1] == "Front plane (XZ)"
    ws.tree.selection_set("f:0")
    ws.tree.update()
    assert [p[1] for p in v.last("overlay")[1]] == ["Top plane (XY)", "Front plane (XZ)"]


def menu_labels(menu):
    out = []
    for k in range(menu.index("end") + 1):
        out.append("-" if menu.type(k) == "separator" else menu.entrycget(k, "label"))
    return out


@pytest.mark.parametrize("rollback", [None, 1])
def test_feature_menu_entries(root, app, rollback):
    import tkinter as tk
    loft = {"name": "L", "kind": "loft", "op": "add",
            "params": {"sections": [sketch.new(), sketch.new()]}, "suppressed": True}
    a = app([ext("A"), loft], **({} if rollback is None else {"rollback": rollback}))
    m = tk.Menu(root, tearoff=False)
    a.ws.feature_menu(m, 1)
    want = ["Edit feature", "Edit sketch (Section 1)", "Edit sketch (Section 2)", "Rename ...",
            "-", "Unsuppress", "Roll back to here"]
    want += [] if rollback is None else ["Roll forward to the end"]
    assert menu_labels(m) == want + ["-", "Move up", "Move down", "Delete"]
    m2 = tk.Menu(root, tearoff=False)
    a.ws.feature_menu(m2, 0)
    assert menu_labels(m2)[1:3] == ["Edit sketch", "Rename ..."]


# ---- edits: one undo step each, the commit sequence

def test_each_edit_is_one_change(app, dialogs):
    a = app([ext("A"), ext("B"), ext("C")])
    dialogs["names"] = ["  Boss  "]
    steps = [
        lambda ws: ws.feature_tree.rename(0),
        lambda ws: ws.feature_tree.toggle_suppress(1),
        lambda ws: ws.set_rollback(2),
        lambda ws: (ws.select_feature(2), ws.feature_tree.move(-1)),
        lambda ws: (ws.select_feature(0), ws.feature_tree.delete_selected()),
    ]
    for k, step in enumerate(steps, start=1):
        step(a.ws)
        assert (a.changes, a.panel.refreshes, a.panel.saves) == (k, k, k)
    names = [f["name"] for f in a.ws.feats]
    assert names == ["C", "B"]
    assert a.ws.feats[1].get("suppressed") is True
    assert a.project["geometry"]["rollback"] == 1           # lowered with the deleted Boss
    assert a.ws.selected_feature() is None


def test_move_selects_the_moved_row_in_the_new_tree(app):
    a = app([ext("A"), ext("B"), ext("C"), ext("D")], rollback=3)
    a.ws.select_feature(2)
    a.ws.feature_tree.move(1)
    a.root.update()
    assert [f["name"] for f in a.ws.feats] == ["A", "B", "D", "C"]
    assert a.ws.selected_feature() == 3 and a.ws.info.cget("text").startswith("Extrusion")
    assert a.project["geometry"]["rollback"] == 3
    for i, d in ((0, -1), (3, 1)):
        a.ws.select_feature(i)
        a.ws.feature_tree.move(d)
    assert a.changes == 1


def test_rename_refusals_and_references(app, dialogs):
    a = app([datum("Plane 1"), ext("Boss", "Plane 1"), ext("Rib")])
    for answer in (None, "", "   ", " Plane 1 "):
        dialogs["names"] = [answer]
        a.ws.feature_tree.rename(0)
    assert a.changes == 0 and not dialogs["info"]
    dialogs["names"] = ["Boss"]
    a.ws.feature_tree.rename(0)
    assert dialogs["info"] == [("Rename ...", "Another feature is already called 'Boss'")]
    assert a.changes == 0
    dialogs["names"] = ["Datum"]
    a.ws.feature_tree.rename(0)
    f = a.ws.feats
    assert f[0]["name"] == "Datum" and f[0]["uid"] == "Plane 1"
    assert f[1]["params"]["sketch"]["plane"] == "Datum"



def test_rename_keeps_a_plane_off_the_principal_plane_names(app, dialogs):
    # the sketch on the plane would move onto the principal XY plane
    a = app([datum("Plane 1"), ext("Boss", "Plane 1")])
    dialogs["names"] = [" XY "]
    a.ws.feature_tree.rename(0)
    assert dialogs["info"] == [
        ("Rename ...", "'XY' is the name of a principal plane; choose another name.")]
    assert a.changes == 0 and a.ws.feats[1]["params"]["sketch"]["plane"] == "Plane 1"
    dialogs["names"] = ["XY"]
    a.ws.feature_tree.rename(1)
    assert a.ws.feats[1]["name"] == "XY" and len(dialogs["info"]) == 1

def test_delete_asks_when_later_features_use_it(app, dialogs):
    feats = [ext("Early", "Plane 1"), datum("Plane 1"), ext("Extrusion 2", "Plane 1"),
             ext("Extrusion 3", "Plane 1")]
    a = app(feats)
    dialogs["answers"] = [False]
    a.ws.select_feature(1)
    a.ws.feature_tree.delete_selected()
    assert dialogs["ask"] == [
        ("Delete", "'Plane 1' is used by Extrusion 2, Extrusion 3. Delete it anyway?")]
    assert a.changes == 0 and len(a.ws.feats) == 4
    dialogs["answers"] = [True]
    a.ws.tree.selection_set("s:2:0")
    a.ws.select_feature(1)
    a.ws.feature_tree.delete_selected()
    assert [f["name"] for f in a.ws.feats] == ["Early", "Extrusion 2", "Extrusion 3"]
    a.ws.select_feature(1)
    a.ws.tree.selection_set("s:1:0")
    a.ws.feature_tree.delete_selected()                              # a sketch row deletes its feature
    assert [f["name"] for f in a.ws.feats] == ["Early", "Extrusion 3"]
    assert a.changes == 2 and len(dialogs["ask"]) == 2


@pytest.mark.parametrize("rollback, i, after", [(3, 0, 3 - 1), (4, 1, 3), (2, 3, 2), (4, 4, 4)])
def test_delete_keeps_rolled_back_features_rolled_back(app, rollback, i, after):
    a = app([ext(n) for n in "ABCDE"], rollback=rollback)
    built = [f["name"] for f in a.ws.feats[:rollback]]
    a.ws.feature_tree.delete_index(i)
    assert a.project["geometry"]["rollback"] == after
    assert [f["name"] for f in a.ws.feats[:after]] == [n for n in built if n != "ABCDE"[i]]


def test_history_delete_under_a_search_removes_its_own_feature(root, app, dialogs):
    import tkinter as tk
    a = app([ext("Boss"), ext("Pocket"), ext("Rib")])
    ws = a.ws
    ws.tree.selection_set("f:0")
    ws.filter_tree("rib")
    ws.tree.selection_set("f:2")
    ws.filter_tree("boss")                              # the fill drops the selection
    ws.tree.selection_set("f:0")
    m = tk.Menu(root, tearoff=False)
    ws.feature_menu(m, 1)                               # Pocket has no row now
    m.invoke(menu_labels(m).index("Delete"))
    assert [f["name"] for f in a.ws.feats] == ["Boss", "Rib"]
    m = tk.Menu(root, tearoff=False)
    a.ws.feature_menu(m, 0)
    m.invoke(menu_labels(m).index("Move down"))
    assert [f["name"] for f in a.ws.feats] == ["Rib", "Boss"]


@pytest.mark.parametrize("n, stored, after, changes", [
    (None, None, None, 0), (-3, None, 0, 1), (5, None, None, 0), (5, 2, None, 1),
    (2, 2, 2, 0), (7, 3, None, 1)])
def test_set_rollback(app, n, stored, after, changes):
    geo = {} if stored is None else {"rollback": stored}
    a = app([ext(c) for c in "ABCDE"], **geo)
    a.ws.set_rollback(n)
    assert a.project["geometry"].get("rollback") == after
    assert a.changes == changes


@pytest.mark.parametrize("rollback, marker", [(None, 5), (7, 5), (-1, 0), (3, 3)])
def test_marker(app, rollback, marker):
    a = app([ext(c) for c in "ABCDE"], **({} if rollback is None else {"rollback": rollback}))
    assert a.ws.marker() == marker


@pytest.mark.parametrize("mode", ["sketch", "plane", "property", "measure"])
def test_mode_gate(app, dialogs, mode):
    a = app([ext("A"), ext("B")])
    ws = a.ws
    ws.select_feature(0)
    ws.mode = mode
    ws.feature_tree.delete_selected()
    ws.feature_tree.move(1)
    ws.set_rollback(1)
    ws.feature_tree.toggle_suppress(0)
    ws.feature_tree.edit_selected()
    dialogs["names"] = ["Renamed"]
    ws.feature_tree.rename(0)           # like the other list edits: the open mode stays
    assert a.changes == 0 and not S.PropertyPanel.made and ws.feats[0]["name"] == "A"
    ws.mode = "model"
    dialogs["names"] = ["Renamed"]
    ws.feature_tree.rename(0)
    assert a.changes == 1 and ws.feats[0]["name"] == "Renamed"


def test_suppress_removes_the_key(app):
    a = app([ext("A")])
    a.ws.feature_tree.toggle_suppress(0)
    assert a.ws.feats[0]["suppressed"] is True
    a.ws.feature_tree.toggle_suppress(0)
    assert "suppressed" not in a.ws.feats[0]


def test_edit_selected_dispatch(app):
    a = app([ext("A"), {"name": "B", "kind": "box", "params": {}}])
    ws = a.ws
    ws.tree.selection_set("params")
    ws.feature_tree.edit_selected()
    assert ws.calls == ["parameters_dialog"]
    ws.select_feature(1)
    ws.feature_tree.edit_selected()
    assert a.panel.shapes == [1] and not S.PropertyPanel.made
    ws.select_feature(0)
    ws.feature_tree.edit_selected()
    prop = S.PropertyPanel.made[-1]
    assert (prop.index, prop.new, prop.f == ws.feats[0], prop.f is ws.feats[0]) == (
        0, False, True, False)
    assert ws.mode == "property" and prop.built == 1


# ---- the editing flow

def test_material_check(app, dialogs):
    a = app([datum("Plane 1")])
    a.ws.start("fillet")
    assert dialogs["info"] == [("Fillet", "Start with a shape or a sketch feature that adds "
                                          "material.")]
    assert a.ws.mode == "model" and not S.PropertyPanel.made
    b = app([ext("A", suppressed=True)])
    b.ws.start("fillet")
    assert S.PropertyPanel.made[-1].f["kind"] == "fillet"


def test_start_at_the_marker_and_finish(app):
    feats = [ext("Extrusion 1"), ext("Extrusion 2"), ext("Extrusion 3"), ext("Extrusion 4")]
    a = app(feats, rollback=2)
    ws = a.ws
    ws.selected_plane = "XY"
    ws.start("extrude")
    prop = S.PropertyPanel.made[-1]
    assert prop.index == 2 and prop.new and prop.f["name"] == "Extrusion 5"
    a.root.update()
    ws.finish_property(prop.f)
    g = a.project["geometry"]
    assert [f["name"] for f in g["features"]][2] == "Extrusion 5" and g["rollback"] == 3
    assert a.changes == 1 and a.ws is not ws and ws.mode == "model"


def test_cancel_changes_nothing(app):
    a = app([ext("A")])
    before = copy.deepcopy(a.project)
    a.ws.edit_feature(0)
    a.ws.finish_property(None)
    assert a.project == before and a.changes == 0 and a.panel.refreshes == 1
    assert ("set_pick", False) in a.viewer.calls


def test_ok_with_a_new_name_renames_the_references(app):
    a = app([ext("Boss"), {"name": "P", "kind": "pattern_linear", "op": "pattern",
                           "params": {"source": "Boss"}}])
    a.ws.edit_feature(0)
    prop = S.PropertyPanel.made[-1]
    prop.f["name"] = "Boss 2"
    prop.ok()
    assert a.project["geometry"]["features"][1]["params"]["source"] == "Boss 2"


def test_plane_choice_then_editor(app, root):
    a = app()
    ws = a.ws
    ws.start("extrude_cut")
    assert ws.mode == "plane" and not S.PropertyPanel.made
    labels = [b.cget("text") for b in ws.plane_choice.buttons.values()]
    assert labels == ["  Top plane (XY)", "  Right plane (YZ)", "  Front plane (XZ)"]
    v = a.viewer
    assert v.last("scene3d")[1:] == ((-0.05,) * 3, (0.05,) * 3, "Click a plane to sketch on")
    planes = v.last("overlay")[1]
    assert [p[0] for p in planes] == ["plane:XY", "plane:YZ", "plane:XZ"]
    np.testing.assert_allclose(planes[0][2][0], (-0.04, -0.04, 0))
    callback, candidates, areas, hover = v.pick
    hover("plane:YZ")
    assert a.hints[-1] == "Right plane (YZ)"
    assert "pressed" in ws.plane_choice.buttons["YZ"].state()
    hover(None)
    assert a.hints[-1] == "" and "pressed" not in ws.plane_choice.buttons["YZ"].state()
    callback("plane:XZ", True)
    prop = S.PropertyPanel.made[-1]
    assert (ws.selected_plane, prop.f["op"], prop.f["params"]["mode"]) == ("XZ", "cut", "through")
    assert prop.f["params"]["sketch"]["plane"] == "XZ" and ws.mode == "property"
    pump(root, 0.05)
    assert prop.edited == ["sketch"] and ws.mode == "sketch" and ws.editor is not None
    assert ("enable_tabs", ["sketch"]) in ws.bar.calls
    ws.exit_sketch()
    assert ws.editor is None and ws.mode == "property" and a.staged[-1] is None
    assert ws.bar.calls[-1] == ("enable_tabs", None) and ws.calls[-1] == ("show_tab", "features")


def test_sweep_opens_at_once_without_the_editor(app, root):
    a = app()
    a.ws.start("sweep")
    prop = S.PropertyPanel.made[-1]
    pump(root, 0.05)
    assert prop.f["kind"] == "sweep" and not prop.edited


def test_cancelled_plane_choice_drops_the_waiting_tool(app):
    a = app()
    ws = a.ws
    ws.sketch_tool("line")
    assert ws.mode == "plane" and ws._tool_after == "line"
    ws.cancel_plane()
    assert ws._tool_after is None and a.panel.refreshes == 1 and ws.mode == "model"
    ws.cancel_plane()
    assert a.panel.refreshes == 1


def test_tool_waits_for_the_editor(app, root):
    a = app()
    ws = a.ws
    ws.sketch_tool("line")
    ws._plane_chosen("plane:XY")
    pump(root, 0.05)
    assert ws.editor.tool_name == "line" and ws._tool_after is None
    ws.sketch_tool("circle")
    assert ws.bar.calls[-1] == ("press", "circle")
    shown = ws.editor.show_relations
    ws.sketch_command("relations")
    ws.sketch_command("relations")
    ws.sketch_command("other")
    assert ws.editor.show_relations == shown
    ws.editor.finish()
    assert ws.editor is None


def test_references_from_the_part_before(app, root):
    builder = S.Builder(S.box_mesh())
    a = app([ext("A"), datum("Plane 1", "XY", 0.01)], builder=builder)
    ws = a.ws
    ws.mode = "property"
    got = []
    ws.edit_sketch(sketch.new("Plane 1"), "T", 2, got.append)
    refs = ws.editor.refs
    assert len(refs) == 2
    uv, p = refs[0]
    np.testing.assert_allclose(p, [(0, 0, 0), (0.02, 0, 0)])
    np.testing.assert_allclose(uv, [(0, 0), (0.02, 0)])
    ws.editor.cancel()
    assert got == [None]
    ws.edit_sketch(sketch.new(), "T", 0, got.append)     # nothing before: no build
    assert len(builder.asked) == 1 and ws.editor.refs == []


# ---- plane choice with a part, faces

def test_plane_choice_offers_faces(app):
    builder = S.Builder(S.box_mesh(hi=(0.02, 0.01, 0.01)))
    a = app([ext("A"), datum("Plane 1")], builder=builder)
    ws = a.ws
    ws.choose_plane(lambda name: None, upto=1)
    assert list(ws.plane_choice.buttons) == ["XY", "YZ", "XZ"]
    callback, candidates, areas, hover = a.viewer.pick
    assert sorted(k for k in candidates if k.startswith("face:")) == [
        f"face:{t}" for t in range(1, 7)]
    assert set(areas) == {"plane:XY", "plane:YZ", "plane:XZ"}
    assert areas["plane:XY"].shape == (2, 3, 3)
    assert a.viewer.last("solid")[1] == "Click a plane or a flat face to sketch on"
    chosen = []
    ws.plane_choice.then = chosen.append
    callback("face:2")                                  # the top face at z = 0.01
    assert ws.mode == "model" and chosen == ["Plane 2"]
    f = ws.feats[1]
    assert f["params"]["how"] == "points" and f["params"]["p1"] == [0.0, 0.0, 0.01]
    assert a.changes == 1


@pytest.mark.parametrize("n, p1, p2, p3", [
    ((0, 0, 1), (0, 0, 0.02), (0.001, 0, 0.02), (0, 0.001, 0.02)),
    ((0, 0, -1), (0, 0, 0.02), (-0.001, 0, 0.02), (0, 0.001, 0.02)),
    ((1, 0, 0), (0.02, 0, 0), (0.02, 0.001, 0), (0.02, 0, 0.001)),
    ((-1, 0, 0), (0.02, 0, 0), (0.02, -0.001, 0), (0.02, 0, 0.001)),
    ((0, 1, 0), (0, 0.02, 0), (-0.001, 0.02, 0), (0, 0.02, 0.001)),
    ((0, -1, 0), (0, 0.02, 0), (0.001, 0.02, 0), (0, 0.02, 0.001)),
])
def test_add_face_plane_on_axis_faces(app, n, p1, p2, p3):
    a = app([ext("A")])
    off = np.array([0.003, 0.004, 0.005]) * (1 - np.abs(n))     # anywhere on the face
    name = a.ws.add_face_plane(0.02 * np.abs(n) + off, n, 1, 0.1)
    f = a.ws.feats[1]
    q = f["params"]
    for key, want in (("p1", p1), ("p2", p2), ("p3", p3)):
        np.testing.assert_allclose(q[key], want, atol=1e-15, err_msg=key)
    assert name == f["name"] and f["kind"] == "plane" and f["op"] == "ref"
    assert np.dot(np.cross(np.subtract(q["p2"], q["p1"]), np.subtract(q["p3"], q["p1"])), n) > 0
    assert a.changes == 1 and a.project["geometry"].get("rollback") is None


def test_add_face_plane_tilted(app):
    a = app([ext("A")], rollback=1)
    a.ws.add_face_plane((0, 0, 0.05), (0, -0.6, 0.8), 1, 0.1)
    q = a.ws.feats[1]["params"]
    np.testing.assert_allclose(q["p1"], (0, -0.024, 0.032), atol=1e-15)
    np.testing.assert_allclose(q["p2"], (0.001, -0.024, 0.032), atol=1e-15)
    np.testing.assert_allclose(q["p3"], (0, -0.0232, 0.0326), atol=1e-15)
    assert a.project["geometry"]["rollback"] == 1
    for k in ("p1", "p2", "p3"):
        assert all(type(x) is float for x in q[k])


@pytest.mark.parametrize("tilt, snapped", [(1e-5, True), (1e-4, False)])
def test_nearly_axis_normals(app, tilt, snapped):
    a = app([ext("A")])
    a.ws.add_face_plane((0, 0, 0.02), (np.sin(tilt), 0, np.cos(tilt)), 1, 0.0)
    q = a.ws.feats[1]["params"]
    assert (q["p2"] == [0.01, 0.0, 0.02]) is snapped


def test_pick_face_plane(app, dialogs):
    a = app([datum("P")], builder=S.Builder(S.box_mesh()))
    got = []
    a.ws.pick_face_plane(1, got.append)
    assert dialogs["info"] == [("Sketch on a face",
                                "There is no part yet: sketch on one of the three planes.")]
    assert a.viewer.pick is None
    b = app([ext("A"), ext("B")], builder=S.Builder(S.box_mesh()))
    b.ws.mode = "property"
    b.ws.pick_face_plane(1, got.append)
    callback, candidates = b.viewer.pick[:2]
    assert b.hints[-1] == "Click a flat face to sketch on"
    assert candidates["face:1"].shape == (2 + 4, 3)
    callback("face:2", True)
    assert got == ["Plane 1"] and b.ws.feats[1]["name"] == "Plane 1"
    assert b.viewer.pick is None and b.hints[-1] == ""


# ---- overlays

def test_sketch_lines_and_overlay(app):
    sk = {"plane": "XY", "offset": 0.005, "entities": [
        {"id": "a", "type": "point", "x": 0, "y": 0},
        {"id": "b", "type": "point", "x": 0.01, "y": 0},
        {"id": "l", "type": "line", "p1": "a", "p2": "b"}]}
    a = app([ext("A"), {"name": "B", "kind": "fillet", "params": {}}])
    ws = a.ws
    ws.feats[0]["params"]["sketch"] = sk
    assert ws._sketch_lines(0) == []
    light = ws._sketch_lines()
    assert len(light) == 1 and light[0][1:] == ("#7FA6E6", 1.0, True)
    both = ws._sketch_lines(None, [sk, {"plane": "Nowhere", "entities": sk["entities"]}])
    assert [e[1:] for e in both] == [("#7FA6E6", 1.0, True), ("#2F6FD0", 2.2, False)]
    ws.show_sketches(current=[{"plane": "Nowhere"}, sk])
    planes = a.viewer.last("overlay")[1]
    assert [p[0] for p in planes] == ["current:1"]
    np.testing.assert_allclose(planes[0][2][0], (-0.06, -0.06, 0.005))
    a.viewer._solid = {"mm": S.box_mesh((0, 0, 0), (0.2, 0.1, 0.05))}
    ws.show_sketches(current=[sk])
    np.testing.assert_allclose(a.viewer.last("overlay")[1][0][2][0], (-0.02, -0.07, 0.005))
    n = len(a.viewer.calls)
    a.viewer.three_d = False
    ws.show_sketches(current=[sk])
    assert len(a.viewer.calls) == n


def plate(name, w=0.09, h=0.04, depth=0.019):
    sk = sketch.new("XY")
    sketch.rectangle(sk, 0, 0, w, h)
    return {"name": name, "kind": "extrude", "op": "add", "uid": name,
            "params": {"sketch": sk, "depth": depth, "mode": "blind"}}


def test_the_element_size_follows_the_part_until_the_user_sets_one(app):
    a = app()
    a.project["mesh"] = {"size": 0.05}
    ws = a.ws
    ws.selected_plane = "XY"
    ws.start("extrude")
    prop = S.PropertyPanel.made[-1]
    prop.f.update(plate(prop.f["name"]))
    ws.finish_property(prop.f)
    assert a.project["mesh"]["size"] == pytest.approx(0.0036)   # 90 mm / 25, not 50 mm
    a.ws.edit_feature(0)
    prop = S.PropertyPanel.made[-1]
    prop.f["params"]["sketch"] = plate("x", w=0.2)["params"]["sketch"]
    a.ws.finish_property(prop.f)
    assert a.project["mesh"]["size"] == pytest.approx(0.008)
    a.project["mesh"]["size"] = 0.002                           # the user's own
    a.ws.edit_feature(0)
    prop = S.PropertyPanel.made[-1]
    prop.f["params"]["depth"] = 0.5
    a.ws.finish_property(prop.f)
    assert a.project["mesh"]["size"] == 0.002
