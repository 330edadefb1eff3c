"""The workspace's lifecycle and tabs: what open takes over and close gives
back, the tab table, the Model, sketch and Drawing command sets, the Drawing
tab's sheet, and the parameters and measuring entries."""

import sys
import types
from tkinter import ttk

import pytest

from qorvane.gui import design as D
from qorvane.gui import i18n
from tests.gui import _design_app as A


class Sheet(ttk.Frame):
    """The drawing sheet, recording what the workspace asks of it."""
    made = []

    def __init__(self, parent, ws):
        super().__init__(parent)
        self.ws, self.calls = ws, []
        Sheet.made.append(self)

    def __getattr__(self, name):
        if name in ("build_palette", "build_panel", "save_spec", "update_sheet", "run",
                    "start_section", "start_dimension", "start_detail", "export"):
            return lambda *a: self.calls.append((name,) + a)
        raise AttributeError(name)


@pytest.fixture
def sheetdesk(monkeypatch):
    mod = types.ModuleType("qorvane.gui.sheetdesk")
    mod.DrawingSheet = Sheet
    monkeypatch.setitem(sys.modules, "qorvane.gui.sheetdesk", mod)
    import qorvane.gui
    monkeypatch.setattr(qorvane.gui, "sheetdesk", mod, raising=False)
    Sheet.made = []
    return mod


@pytest.fixture
def app(root, monkeypatch, sheetdesk):
    A.install(monkeypatch)
    a = A.App(root)
    a.project["geometry"]["features"] = [A.feature("base"), {"kind": "fillet", "op": "modify",
                                                             "uid": "", "params": {}},
                                         dict(A.feature("boss"), uid="Fkeep")]
    yield a
    a.destroy()
    root.unbind("<Control-b>")


def make(app):
    panel = A.Panel(app)
    panel.ws = D.Workspace(panel)
    return panel.ws


@pytest.fixture
def ws(app):
    w = make(app)
    w.open(None)
    return w


def test_a_new_workspace_touches_nothing(app):
    w = make(app)
    assert w.mode == "model" and w.hidden_bodies == set()
    for name in ("prop", "editor", "sheet", "bar", "tree", "selected_plane", "error",
                 "error_index", "history", "_shown_key"):
        assert getattr(w, name) is None, name
    assert app.calls == [] and "uid" not in app.project["geometry"]["features"][0]
    w.feats.append({"kind": "plane"})
    assert app.project["geometry"]["features"][-1] == {"kind": "plane"}
    app.project = {"geometry": {"features": []}}
    assert w.feats == [] and w.p is app.project


def test_open_takes_the_ribbon_tree_and_stage(ws, app):
    assert app.viewer.design and app.viewer.viewbar.modes == [True]
    assert [f["uid"] for f in ws.feats] == ["base", "fillet", "Fkeep"]
    assert app.outline_owner is ws and app.outline_title == "Feature tree"
    assert ws.bar.tab.get() == "features" and app.modes.selected == "model"
    packed = app.stage.pack_slaves()
    assert [type(w).__name__ for w in packed] == ["Separator", "HistoryBar", "Frame"]
    assert str(packed[2]) == str(app.stage_body)
    # top to bottom: the view, the history bar, the separator
    app.root.update()
    ys = [w.winfo_y() for w in (app.stage_body, ws.history, packed[0])]
    assert ys == sorted(ys)


def test_the_model_tab_commands(ws, app):
    cmds = app.context.commands()
    assert len(cmds) == 33
    # the way on to the simulation steps
    assert cmds["simulate"][:2] == ("Simulate", "analysis")
    label, icon, command, tip = cmds["extrude"]
    assert (label, icon, tip) == ("Extrude", "extrude",
                                  "Extruded boss: Extrude a sketch to add material")
    assert cmds["mass"][3] == "Volume, surface area, mass, centre of mass and moments of inertia"
    cmds["revolve_cut"][2]()
    assert ws.calls[-1] == ("start", "revolve_cut")
    seen = []
    ws.export_part = seen.append
    cmds["export_stl"][2]()
    assert seen == ["stl"]
    ws.show_tab("features")
    assert len(app.context.commands()) == 33


def test_close_gives_everything_back(ws, app):
    app.root.bind("<Control-b>", lambda e: None)
    ws.close()
    assert [str(w) for w in app.stage.pack_slaves()] == [str(app.stage_body)]
    assert not app.root.bind("<Control-b>") and not app.viewer.design
    assert app.viewer.pick is None and app.outline_owner is None
    assert app.context.items == [] and app.modes.buttons == {}
    assert not ws.builder.alive and ws.history is None
    ws.close()                                 # a second close is harmless


def test_close_works_on_a_workspace_never_opened(app):
    w = make(app)
    w.close()
    assert [str(x) for x in app.stage.pack_slaves()] == [str(app.stage_body)]


@pytest.mark.parametrize("mode, key, tab, opened", [
    ("sketch", "drawing", "sketch", 0),
    ("sketch", "model", "sketch", 0),
    ("model", "model", "features", 0),
    ("model", "evaluate", "features", 0),
    ("model", "reference", "features", 0),
    ("property", "other", "other", 0),
    ("model", "drawing", "drawing", 1),
])
def test_tab_changed_by_mode_and_key(ws, app, mode, key, tab, opened):
    ws.mode = mode
    before = list(app.context.items)
    ws.tab_changed(key)
    assert ws.bar.tab.get() == tab and len(Sheet.made) == opened
    if tab in ("sketch", "other"):
        assert app.context.items == before
    if tab == "other":
        assert app.modes.selected == "model"


def test_the_drawing_tab_twice_makes_one_sheet_and_leaving_rebuilds_the_step(ws, app):
    ws.tab_changed("drawing")
    sheet = ws.sheet
    assert ws.mode == "drawing" and app.in_stage is sheet and ws.tree is None
    assert app.outline_owner is sheet and app.outline_title == "Drafting tools"
    assert not ws.history.winfo_manager()
    assert [c[0] for c in sheet.calls] == ["build_palette", "build_panel", "update_sheet"]
    assert len(app.context.commands()) == 48
    ws.tab_changed("drawing")
    assert Sheet.made == [sheet]
    ws.tab_changed("features")
    assert sheet.calls[-1] == ("save_spec",) and ws.sheet is None and ws.mode == "model"
    new = app.panel.ws
    assert new is not ws and new.bar.tab.get() == "features" and new.mode == "model"
    assert app.outline_owner is new and app.outline_title == "Feature tree"
    assert not sheet.winfo_exists()


def test_open_drawing_drops_the_property_panel_and_not_in_sketch_mode(ws, app):
    ws.prop = object()
    feats = list(ws.feats)
    ws.open_drawing()
    assert ws.prop is None and app.viewer.pick is None and ws.feats == feats
    ws2 = make(app)
    ws2.open(None)
    ws2.mode = "sketch"
    ws2.open_drawing()
    assert ws2.sheet is None and ws2.mode == "sketch"


def test_close_drawing_without_a_sheet_still_rebuilds_the_step(ws, app):
    panel = app.panel
    ws.close_drawing()
    assert panel.refreshed == 1 and ws.mode == "model" and app.panel.ws is not ws


class Editor:
    tool_name = "select"

    def destroy(self):
        self.gone = True


def test_the_sketch_set(ws, app, monkeypatch):
    monkeypatch.setattr(i18n, "_catalogue", {"cad|Dimension": "Cote", "Dimension": "Maß"})
    ws.mode, ws.editor = "sketch", Editor()
    ws.show_tab("sketch")
    cmds = app.context.commands()
    assert len(cmds) == 34 and app.context.pressed == "select"
    assert cmds["dimension"][0] == "Cote"
    assert {n: cmds[n][1] for n in ("fillet", "chamfer", "mirror", "dim_r")} == {
        "fillet": "sk_fillet", "chamfer": "sk_chamfer", "mirror": "sk_mirror", "dim_r": "dim_r"}
    assert cmds["exit"][0] == "Exit sketch"
    cmds["line"][2]()
    cmds["relations"][2]()
    cmds["exit"][2]()
    assert ws.calls[-3:] == [("sketch_tool", "line"), ("sketch_command", "relations"),
                             ("exit_sketch",)]
    ws.editor.tool_name = "line"
    ws.show_tab("sketch")
    assert app.context.pressed == "line"


def test_the_sketch_set_without_an_editor_presses_nothing(ws, app):
    ws.bar.press(None)
    ws._sketch_commands()
    cmds = app.context.commands()
    assert app.context.pressed is None and cmds["exit"][0] == "Sketch"
    cmds["exit"][2]()
    assert ws.calls[-1] == ("new_sketch",)


def test_the_drawing_set(ws, app):
    ws.open_drawing()
    sheet = ws.sheet
    cmds = app.context.commands()
    assert len(cmds) == 48 and app.context.pressed is None
    assert "DIST" not in cmds and "LAYERS" not in cmds
    assert cmds["LAYER"][1] == "layers"
    tip = app.context.item("LAYER")[4]
    assert tip.endswith("  (LAYERS, LA, LAYER)")
    line_tip = app.context.item("LINE")[4]
    assert line_tip == "Straight lines from point to point  (LINE, L)"
    assert {n: cmds[n][1] for n in ("pdf", "png", "detail_circle", "detail_free")} == {
        "pdf": "export", "png": "image", "detail_circle": "detail", "detail_free": "detail_free"}
    for name in ("LAYER", "detail_rect", "png", "update"):
        cmds[name][2]()
    assert sheet.calls[-4:] == [("run", "LAYERS"), ("start_detail", "rect"),
                                ("export", ".png"), ("update_sheet",)]
    ws.sheet = None
    for name, c in cmds.items():
        c[2]()                                 # nothing happens, nothing raises


@pytest.fixture
def windows(monkeypatch):
    made = []
    from qorvane.gui import measure, parameters

    def tool(ws):
        made.append("measure")
        ws.mode = "measure"
    monkeypatch.setattr(parameters, "ParametersDialog", lambda app, ws: made.append("params"))
    monkeypatch.setattr(measure, "MeasureTool", tool)
    return made


@pytest.mark.parametrize("mode, made", [
    ("model", ["params", "measure"]), ("drawing", ["params"]), ("sketch", []),
    ("plane", []), ("property", []),
])
def test_parameters_and_measure_by_mode(app, windows, mode, made):
    w = make(app)
    w.mode = mode
    w.parameters_dialog()
    w.measure()
    assert windows == made


def test_measure_twice_gives_one_tool_and_parameters_twice_two_windows(app, windows):
    w = make(app)
    w.measure()
    w.measure()
    w.parameters_dialog()
    assert windows == ["measure"]
    w.mode = "model"
    w.parameters_dialog()
    w.parameters_dialog()
    assert windows == ["measure", "params", "params"]
