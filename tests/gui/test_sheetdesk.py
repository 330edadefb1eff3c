"""Drawing workspace: tables, drawing settings, construction, aids, spaces, inspector,
Sheet tab and drawing files.

The methods of the workspace's surface and tools that the panels call are replaced by
recorders (``Rec``) on the part that owns them, so that these tests see what the panels
ask of them; the main window and the Design workspace are small stand-ins with the
attributes the workspace reads.
"""

import copy
import datetime
import os
import re
import subprocess
import tkinter as tk
from tkinter import ttk
from types import SimpleNamespace

import numpy as np
import pytest

from qorvane import drawing as D
from qorvane.draft import geom as G
from qorvane.gui import sheetdesk, widgets
from qorvane.gui._filenames import open_types
from qorvane.gui._sheetcanvas import SheetSurface
from qorvane.gui._sheettools import SheetTools
from qorvane.gui.i18n import tr
from qorvane.gui.sheetdesk import (AIDS, KEYWORD_NAMES, MODEL_BG, OSNAP_DEFAULT, PROJECTIONS,
                                   TITLE_FIELDS, VIEW_LABEL, DrawingSheet, _scale_text, spec_of)
from tests.gui._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")

# ---- stand-ins -------------------------------------------------------------------------

RECORDED = [
    "_schedule", "_press_event", "_tk_ev", "_motion", "_release", "_leave", "_double",
    "zoom_extents", "_wheel", "_key", "escape", "delete_selected", "_submit", "redo", "run",
    "_keyword", "prompt_changed", "draw", "cancel_tool", "_reindex", "_status_scale",
    "reset_moves", "update_sheet", "start_section", "start_dimension", "start_detail",
    "flip_section", "set_detail_mag", "layers_changed", "entities_changed"]


#: Names of the sheet that its tools own; the rest of its forwarded names the surface owns.
TOOLS_OWN = set((
    "tool clicks _dimdrag _shape _sel _radius _used_letters _next_label _begin _press_tool "
    "start_section start_dimension start_detail cancel_tool _ghost _marker _tool_preview click "
    "_commit flip_section _pending_dim _add_dim _dim_at select_dim _show_selection "
    "delete_selected _moved_dim _dim_drag_to _end_dim_drag _detail_press _shape_poly "
    "_detail_drag _detail_release set_detail_mag _snap").split())

#: Names of the sheet whose owner calls them otherwise.
RENAMED = {"_reindex": "reindex", "_submit": "submit", "_keyword": "keyword",
           "_cancel_grip": "cancel_grip", "_view_at": "view_at", "_status_scale": "status_scale",
           "_clear_ghost": "clear_preview", "_press_tool": "press_tool",
           "_tool_preview": "preview", "_dim_at": "dim_at"}


def owner(name):
    """(part class, attribute of the sheet holding it, its own name) of a sheet name."""
    if name in TOOLS_OWN:
        return SheetTools, "tools", RENAMED.get(name, name)
    return SheetSurface, "surface", RENAMED.get(name, name)


def _calls(self):
    return getattr(self, "ds", self).__dict__.setdefault("calls", [])


def _recorder(name):
    def record(self, *a, **kw):
        _calls(self).append((name,) + a + tuple(sorted(kw.items())))
        if name == "_tk_ev":
            return a
        return None
    return record


def _before_change(self):
    _calls(self).append(("before_change",))
    self._undo.append(copy.deepcopy(self.ds.doc))
    if len(self._undo) > 100:
        del self._undo[0]
    self._redo.clear()


def _undo(self):
    _calls(self).append(("undo",))
    if not self._undo:
        return
    snap = self._undo.pop()
    self._redo.append(copy.deepcopy(self.ds.doc))
    self.ds.doc.clear()
    self.ds.doc.update(snap)


def _message(self, text, values=None, translated=False):
    t = text if translated else tr(text)
    try:
        t = t.format(**(values or {}))
    except (KeyError, IndexError, ValueError):
        pass
    self.ds.__dict__.setdefault("messages", []).append(t)
    self.ds.cmdline.add(t, "muted")


def _find(self, eid):
    for e in self.ds.doc["spaces"][self.ds.space]:
        if e.get("id") == eid:
            return e
    return None


class App:
    def __init__(self, root, project):
        self.root = root
        self.document = SimpleNamespace(project=project)
        self.settings = {"last_dir": ""}
        self.icons = widgets.Icons(root)
        self.logs = []
        self.order = []

    @property
    def project(self):
        return self.document.project

    def changed(self):
        self.order.append("changed")

    def log(self, message, tag=None):
        self.logs.append((message, tag))

    def toggle_inspector(self, show=None):
        pass


class Ws:
    def __init__(self, app):
        self.app = app


def project(**kw):
    p = {"name": "Bracket", "material": {"name": "Steel S235"}, "geometry": {}}
    p.update(kw)
    return p


@pytest.fixture(scope="module")
def styled(root):
    widgets.setup_style(root)
    return root


def _sheet_maker(styled, monkeypatch, made):
    for name in RECORDED:
        cls, _part, own = owner(name)
        monkeypatch.setattr(cls, own, _recorder(name))
    monkeypatch.setattr(SheetSurface, "before_change", _before_change)
    monkeypatch.setattr(SheetSurface, "undo", _undo)
    monkeypatch.setattr(SheetSurface, "message", _message)
    monkeypatch.setattr(SheetSurface, "find", _find)

    def make_sheet(p=None):
        app = App(styled, project() if p is None else p)
        top = tk.Toplevel(styled)
        top.geometry("1200x800+0+0")
        ds = DrawingSheet(top, Ws(app))
        ds.pack(fill="both", expand=True)
        made.append(top)
        return ds
    return make_sheet


@pytest.fixture
def make(styled, monkeypatch):
    made = []
    yield _sheet_maker(styled, monkeypatch, made)
    for top in made:
        top.destroy()


@pytest.fixture(scope="module")
def private_styled(private_root):
    widgets.setup_style(private_root)
    return private_root


@pytest.fixture
def private_make(private_styled, monkeypatch):
    """Sheets on a display of the test's own: keys go where the focus is."""
    made = []
    yield _sheet_maker(private_styled, monkeypatch, made)
    for top in made:
        top.destroy()


def names(ds):
    return [c[0] for c in _calls(ds)]


# ---- tables --------------------------------------------------------------------------

def test_tables():
    assert [k for k, _ in PROJECTIONS] == ["first", "third"]
    assert [k for k, _ in TITLE_FIELDS] == list(D.new_spec()["title"])[:7]
    assert [(k, f) for k, _l, f, _t in AIDS] == [("grid", "F7"), ("snap", "F9"), ("ortho", "F8"),
                                                 ("polar", "F10"), ("osnap", "F3"), ("lwt", "")]


def test_the_catalogued_keywords_are_those_the_drafting_prompts_offer():
    draft = os.path.join(os.path.dirname(D.__file__), "draft")
    offered = set()
    for name in os.listdir(draft):
        if name.endswith(".py"):
            with open(os.path.join(draft, name), encoding="utf-8") as f:
                for line in f:
                    if "keywords=[" in line or "kws = " in line:
                        offered |= set(re.findall(r'"([A-Z][a-z]+)"', line))
    assert "Close" in offered and "Diameter" in offered
    assert sorted(KEYWORD_NAMES) == sorted(offered)


OWN_METHODS = [
    "__init__", "build_palette", "palette_tool", "_frame_colour", "_bg", "_status_bar",
    "_refresh_aids", "toggle", "set_space", "save_spec", "changed", "_tab_state",
    "typed_taken", "build_panel", "_draft_panel",
    "_fill_layer_menu", "set_current_layer", "_sheet_panel", "_notes_left", "_title_left",
    "remove", "_refresh_palettes", "export", "laid_out", "destroy", "_write_file", "save_file", "import_dxf"]

CANVAS_METHODS = (
    "update_sheet _work _poll wait entities find _draw_doc _reindex draw _draw_part _view_label "
    "_view_menu _redraw_own _schedule _draw_selection _wheel zoom_extents _tk_ev _rawq _q _shift "
    "_screen to_screen _aperture _press_event _motion _release _leave _key _double "
    "_edit_in_place _crosshair _wants_pick _coords _effective run _submit _keyword "
    "_command_click _after_input _command_preview _prompt_text before_change message "
    "prompt_changed command_ended action _text_dialog entities_changed layers_changed "
    "selection_changed undo redo _restore escape _context_menu").split()

TOOL_METHODS = (
    "_window_preview _window_select _touches_box _grip_at _start_grip _grip_preview _end_grip "
    "_cancel_grip _hover _movable _group_at _group_box _carry _cancel_carry _drop_objects "
    "_drop_annotation _carried _start_drag _draw_drag _drag_to _end_drag move_view reset_moves "
    "_view_at _used_letters _next_label _status_scale _begin _press_tool start_section "
    "start_dimension start_detail cancel_tool _clear_ghost _ghost _marker _tool_preview click "
    "_commit flip_section _pending_dim _add_dim _dim_at select_dim _show_selection "
    "delete_selected _moved_dim _dim_drag_to _end_dim_drag _detail_press _shape_poly "
    "_detail_drag _detail_release set_detail_mag _snap").split()


def _defined(cls):
    return [k for k, v in vars(cls).items()
            if callable(v) or isinstance(v, (staticmethod, classmethod))]


def test_own_methods_in_order():
    assert _defined(DrawingSheet) == OWN_METHODS


def test_no_class_mixes_in_another_files_methods():
    assert DrawingSheet.__mro__[1:] == ttk.Frame.__mro__
    assert SheetSurface.__mro__ == (SheetSurface, object)
    assert SheetTools.__mro__ == (SheetTools, object)


def test_all_139_methods():
    every = OWN_METHODS + CANVAS_METHODS + TOOL_METHODS
    assert len(every) == 139
    # the static _q is renamed: the instance attribute _q would hide it
    missing = [n for n in every if n != "_q" and not hasattr(DrawingSheet, n)]
    assert missing == []
    assert not callable(getattr(DrawingSheet, "_q", None))
    assert DrawingSheet._shift is SheetSurface._shift
    assert DrawingSheet._touches_box is SheetSurface._touches_box


STATE = (
    "results busy _again _mm_cache _fitted _press _drag _objdrag _annodrag _part_prep _slices "
    "_grip _ghosts _part _index _q _mouse _undo _redo _redraw_job tool clicks _dimdrag _shape "
    "_sel _radius").split()


def test_sheet_names_reach_the_part_that_owns_them(make):
    ds = make()
    for name in CANVAS_METHODS + TOOL_METHODS:
        if name == "_q":
            continue
        _cls, part, own = owner(name)
        assert getattr(ds, name) == getattr(getattr(ds, part), own), name
    for name in STATE:
        _cls, part, own = owner(name)
        mark = object()
        setattr(ds, name, mark)
        assert getattr(getattr(ds, part), own) is mark and name not in vars(ds), name
        setattr(getattr(ds, part), own, name)
        assert getattr(ds, name) == name


def test_parts_set_their_own_state(make):
    ds = make()
    tools = set(STATE) & TOOLS_OWN
    assert tools <= set(vars(ds.tools)) and not (set(STATE) - tools) & set(vars(ds.tools))
    assert set(STATE) - tools <= set(vars(ds.surface))
    assert not tools & set(vars(ds.surface))


# ---- drawing settings ------------------------------------------------------------------

TODAY = datetime.date.today().isoformat()


@pytest.mark.parametrize("p, title, material", [
    ({"name": "Bracket", "material": {"name": "Steel"}}, "Bracket", "Steel"),
    ({"name": "Bracket", "material": {"name": "Steel"}, "drawing": None}, "Bracket", "Steel"),
    ({"name": "Bracket", "drawing": [1, 2]}, "Bracket", ""),
    ({"name": "", "material": None}, "", ""),
    ({"material": {}}, "", ""),
    ({"name": "X", "material": {"density": 7850}}, "X", ""),
])
def test_spec_of_makes_settings(p, title, material):
    spec = spec_of(p)
    assert p["drawing"] is spec
    assert list(spec) == list(D.new_spec()) + ["draft"]
    assert spec["title"]["title"] == title and spec["title"]["material"] == material
    assert spec["title"]["date"] == TODAY and spec["title"]["tolerance"] == "ISO 2768-m"
    assert spec["draft"]["spaces"] == {"sheet": [], "model": []}


def test_spec_of_completes_stored_settings():
    draft = {"spaces": {"sheet": [{"type": "point", "p": [1.0, 2.0], "id": 1}]}}
    stored = {"sheet": "A2", "scale": [1, 2], "views": ["top"], "title": {"title": "Old"},
              "draft": draft}
    p = {"name": "New name", "drawing": stored}
    spec = spec_of(p)
    assert spec is stored and spec["draft"] is draft
    assert spec["moves"] == {} and spec["text_moves"] == {}
    assert spec["scale"] == [1, 2] and spec["views"] == ["top"] and spec["sheet"] == "A2"
    assert spec["title"]["title"] == "Old" and spec["title"]["units"] == "mm"
    assert "layers" in draft and draft["spaces"]["model"] == []
    before = copy.deepcopy(spec)
    assert spec_of(p) is spec and spec == before
    del stored["title"]
    assert spec_of({"name": "Named", "drawing": stored})["title"]["title"] == ""


@pytest.mark.parametrize("sc, text", [
    ("auto", "Automatic"), (None, "Automatic"), ("", "Automatic"), ([1, 50], "1:50"),
    ((5, 1), "5:1"), ([1, 2, 3], "1:2"), ([1, 2.5], "1:2.5"), (5, "5")])
def test_scale_text(sc, text):
    assert _scale_text(sc) == text


# ---- construction, aids and spaces --------------------------------------------------------

def test_construction(make):
    p = project()
    ds = make(p)
    assert ds.spec is p["drawing"] and ds.doc is ds.spec["draft"] is ds.engine.doc
    assert ds.space == "sheet" and ds.sheet is None and ds.panel_parent is None
    assert ds.aids == {"grid": False, "snap": False, "ortho": False, "polar": True,
                       "osnap": True, "lwt": True}
    assert ds.polar_step == 15.0 and ds.canvas.reserve == (widgets.px(28), widgets.px(84))
    # a sheet starts with every object snap on but the nearest point, its own list
    assert ds.osnap_modes == [k for k in G.SNAPS if k != "nearest"]
    ds.osnap_modes.remove("node")
    assert "node" in OSNAP_DEFAULT and make().osnap_modes == OSNAP_DEFAULT
    assert "prompt_changed" in names(ds)
    assert str(ds.aid_buttons["polar"].cget("style")) == "AidOn.TButton"
    assert str(ds.tabs["sheet"].cget("style")) == "AidOn.TButton"


def test_f8_keys_and_tips(private_make, private_styled):
    styled = private_styled
    ds = private_make()
    fired = []
    styled.bind_all("<Control-z>", lambda e: fired.append(str(e.widget)))
    try:
        pump(styled, 0.05)
        ds.canvas.focus_force()
        pump(styled, 0.05)
        ds.canvas.event_generate("<F8>")
        ds.canvas.event_generate("<Control-z>")
        pump(styled)
    finally:
        styled.unbind_all("<Control-z>")
    assert ds.aids["ortho"] and not ds.aids["polar"]
    assert ds.messages[-1] == "ORTHO on"
    assert str(ds.aid_buttons["ortho"].cget("style")) == "AidOn.TButton"
    assert str(ds.aid_buttons["polar"].cget("style")) == "Aid.TButton"
    assert "undo" in names(ds) and fired == []
    assert ds.aid_buttons["lwt"].tooltip.text == "LWT: Show lineweights"
    assert ds.aid_buttons["grid"].tooltip.text.endswith("(F7)")


def test_a_long_status_wraps_left_of_the_aids(make):
    ds = make()
    top = ds.winfo_toplevel()
    text = ("Click a front, top or side view where it should be cut (a vertical cut; hold "
            "Shift for a horizontal one).  (Esc or a right click to stop.)")
    for width in (1400, 1100):
        top.geometry("%dx800" % width)
        ds.status.configure(text="A3, 1:1")
        pump(ds)
        line = ds.status.winfo_height()
        ds.status.configure(text=text)
        pump(ds)
        aids = min(b.winfo_x() for b in ds.aid_buttons.values())
        assert ds.status.winfo_x() + ds.status.winfo_width() <= aids
        assert ds.status.winfo_height() > line
        assert ds.status.cget("text") == text


def test_the_aids_keep_whole_labels_in_a_narrow_window(make):
    # The room a narrow main window, or a wide inspector, leaves the workspace.
    ds = make()
    ds.winfo_toplevel().geometry("750x800")
    ds.coords.configure(text="%10.3f, %10.3f" % (-123.456, 78.9))
    pump(ds)
    # the new size and the layout can come a few passes later on a loaded display
    for _ in range(200):
        if ds.winfo_toplevel().winfo_width() == 750 and min(
                b.winfo_x() for b in ds.aid_buttons.values()) > 0:
            break
        pump(ds, 0.01)
    buttons = sorted(ds.aid_buttons.values(), key=lambda b: b.winfo_x())
    assert buttons[0].winfo_x() >= ds.coords.winfo_x() + ds.coords.winfo_width()
    for b in buttons:
        assert b.winfo_width() >= b.winfo_reqwidth(), b.cget("text")
    assert [b.cget("text") for b in buttons] == [tr(row[1]) for row in AIDS]


@pytest.mark.parametrize("start, key, after, redraw", [
    ({"ortho": False, "polar": True}, "ortho", {"ortho": True, "polar": False}, False),
    ({"ortho": True, "polar": False}, "polar", {"ortho": False, "polar": True}, False),
    ({"ortho": True, "polar": False}, "ortho", {"ortho": False, "polar": False}, False),
    ({"ortho": False, "polar": True}, "polar", {"ortho": False, "polar": False}, False),
    ({"grid": False}, "grid", {"grid": True}, True),
    ({"lwt": True}, "lwt", {"lwt": False}, True),
    ({"snap": False}, "snap", {"snap": True}, False),
])
def test_toggle(make, start, key, after, redraw):
    ds = make()
    ds.aids.update(start)
    _calls(ds).clear()
    ds.toggle(key)
    assert {k: ds.aids[k] for k in after} == after
    assert ("draw" in names(ds)) == redraw
    assert ds.canvas.grid_on == ds.aids["grid"] and ds.canvas.lwt == ds.aids["lwt"]


def test_colours(make):
    ds = make()
    widgets.PAL["bg"] = "#EDEDF2"
    first = ds._frame_colour()
    widgets.PAL["bg"] = "#202020"
    assert ds._frame_colour() != first
    del widgets.PAL["bg"]
    assert ds._frame_colour() == first
    assert ds._bg() == "#FFFFFF"
    ds.set_space("model")
    assert ds._bg() == MODEL_BG


def _log_lines(ds):
    return [t for t in ds.cmdline.log.get("1.0", "end-1c").splitlines() if t]


def test_set_space(make):
    ds = make()
    before = _log_lines(ds)
    _calls(ds).clear()
    ds.set_space("sheet")
    assert names(ds) == [] and _log_lines(ds) == before
    ds.set_space("model")
    assert ds.engine.space == "model" and ds.engine.selection == [] and ds.surface._fitted is None
    assert ("escape", ("quiet", True)) in _calls(ds)
    assert ("cancel_tool", ("quiet", True)) in _calls(ds)
    assert ds.aids["grid"] and str(ds.aid_buttons["grid"].cget("style")) == "AidOn.TButton"
    assert str(ds.tabs["model"].cget("style")) == "AidOn.TButton"
    assert str(ds.canvas.cget("background")).upper() == "#1F242B"  # the model space is dark
    ds.set_space("sheet")
    assert ds.aids["grid"]
    assert _log_lines(ds)[len(before):] == [
        "Model space: drawings of their own, not printed on the sheet",
        "Sheet: drafting here prints with the part's views"]


# ---- palette -------------------------------------------------------------------------

def test_build_palette(make, styled):
    ds = make()
    frame = ttk.Frame(styled)
    ds.build_palette(frame)
    assert ds.app.settings["draft_palette_folded"] == {}
    heads = [w for w in _descendants(ds.palette) if _text_of(w) == "Modify"]
    heads[0].event_generate("<Button-1>")
    ds.build_palette(frame)
    assert len(frame.winfo_children()) == 1
    inner = frame.winfo_children()[0].inner
    assert [type(w).__name__ for w in inner.winfo_children()] == ["DraftPalette", "Label"]
    assert ds.app.settings["draft_palette_folded"] == {"Modify": True}
    assert ds.palette.folded is ds.app.settings["draft_palette_folded"]
    frame.destroy()


@pytest.mark.parametrize("key, call", [
    ("zoom", ("zoom_extents",)), ("sheet:section", ("start_section",)),
    ("sheet:dimension", ("start_dimension",)), ("sheet:update", ("update_sheet",)),
    ("sheet:detail_rect", ("start_detail", "rect")),
    ("sheet:detail_free", ("start_detail", "free")),
    ("sheet:detail_circle", ("start_detail", "circle")), ("LAYER", ("run", "LAYER")),
    ("LINE", ("run", "LINE"))])
def test_palette_tool(make, key, call):
    ds = make()
    _calls(ds).clear()
    ds.palette_tool(key)
    assert _calls(ds) == [call]


# ---- inspector -------------------------------------------------------------------------

def test_build_panel_keeps_one_and_the_tab(make, styled):
    ds = make()
    frame = ttk.Frame(styled)
    ttk.Label(frame, text="someone else's").pack()
    ds.build_panel(frame)
    assert ds.book.index(ds.book.select()) == 0
    ds.book.select(1)
    ds.build_panel(frame)
    kids = frame.winfo_children()
    assert [type(w).__name__ for w in kids] == ["Frame", "Notebook"]
    assert ds.panel_parent is frame and ds.book.index(ds.book.select()) == 1
    head = kids[0].winfo_children()[0]
    assert head.cget("text") == " " + tr("Drawing")
    for w in frame.winfo_children():
        w.destroy()
    ds._refresh_palettes()
    ds.build_panel(frame)
    assert ds.book.index(ds.book.select()) == 0
    assert [ds.book.tab(i, "text") for i in (0, 1)] == ["Drafting", "Sheet"]
    frame.destroy()


def test_current_layer(make, styled):
    ds = make()
    frame = ttk.Frame(styled)
    ds.build_panel(frame)
    assert ds.cur_layer.cget("text") == "  Current layer: 0"
    _calls(ds).clear()
    ds.set_current_layer("0")
    assert _calls(ds) == []
    ds.set_current_layer("Hidden")
    assert ds.doc["current"] == "Hidden" and len(ds.surface._undo) == 1
    assert names(ds) == ["before_change", "layers_changed"]
    ds._refresh_palettes()
    assert ds.cur_layer.cget("text") == "  Current layer: Hidden"
    ds.doc["layers"].append({"name": "Mine", "colour": "#112233"})
    ds._fill_layer_menu()
    m = ds._layer_menu
    labels = [m.entrycget(i, "label") for i in range(m.index("end") + 1)]
    assert labels == ["  " + lay["name"] for lay in ds.doc["layers"]]
    m.invoke(labels.index("  Mine"))
    assert ds.doc["current"] == "Mine"
    frame.destroy()


def _descendants(w):
    out = []
    for c in w.winfo_children():
        out += [c] + _descendants(c)
    return out


def _text_of(w):
    try:
        return w.cget("text")
    except Exception:       # noqa: BLE001 - widgets without a text
        return None


def test_properties_show_the_selection(make, styled):
    ds = make()
    frame = ttk.Frame(styled)
    ds.build_panel(frame)
    ds.doc["spaces"]["sheet"].append({"type": "line", "p1": [0, 0], "p2": [1, 0], "id": 7})
    ds.engine.selection = [7, 99]
    ds._refresh_palettes()
    assert _text_of(ds.props.body.winfo_children()[0]) == "1 selected (Line)"
    ds.engine.selection = [99]
    ds._refresh_palettes()
    assert _text_of(ds.props.body.winfo_children()[0]).startswith("Nothing selected.")
    frame.destroy()


def test_layer_list_fold_survives(make, styled, monkeypatch):
    monkeypatch.delattr(DrawingSheet, "_layer_list", raising=False)
    ds = make()
    frame = ttk.Frame(styled)
    ds.build_panel(frame)
    tog = [w for w in ds.book.nametowidget(ds.book.tabs()[0]).winfo_children()
           if isinstance(w, ttk.Label)][0]
    assert tog.cget("text") == "▸ Show the layer list"
    ds._show_layer_list()
    assert tog.cget("text") == "▾ Hide the layer list"
    ds.build_panel(frame)
    other = make()
    other.build_panel(frame)
    tog = [w for w in other.book.nametowidget(other.book.tabs()[0]).winfo_children()
           if isinstance(w, ttk.Label)][0]
    assert tog.cget("text") == "▾ Hide the layer list"
    frame.destroy()


# ---- Sheet tab -------------------------------------------------------------------------

@pytest.fixture
def panel(make, styled):
    frames = []

    def build(p=None):
        ds = make(p)
        frame = ttk.Frame(ds.winfo_toplevel(), width=400)
        frames.append(frame)
        ds.build_panel(frame)
        return ds

    yield build
    for f in frames:
        f.destroy()


def test_new_project_saved_unchanged(panel):
    ds = panel()
    v = ds.v
    assert v["sheet"].get() == "A3" and v["scale"].get() == "Automatic"
    assert v["projection"].get() == "First angle (ISO E)"
    assert [n for n in VIEW_LABEL if v["view_" + n].get()] == ["front", "top", "right", "iso"]
    ds.save_spec()
    assert ds.spec["views"] == [{"type": "front", "half_section": False}, "top", "right", "iso"]
    assert ds.spec["notes"] == [] and ds.spec["scale"] == "auto"
    assert ds.spec["hidden"] is True and ds.spec["projection"] == "first"


def test_the_views_group_offers_the_standard_views_in_order(panel):
    ds = panel()
    boxes = [w for w in _descendants(ds.book) if w.winfo_class() == "TCheckbutton"]
    shown = {str(w.cget("text")): bool(ds.getvar(str(w.cget("variable")))) for w in boxes}
    views = ["Front", "Top", "Right", "Isometric", "Back", "Left", "Bottom"]
    assert [t for t in shown if t in views] == views
    assert [t for t in views if shown[t]] == ["Front", "Top", "Right", "Isometric"]


def test_the_scale_box_offers_automatic_then_the_standard_scales(panel):
    ds = panel()
    box, = [w for w in _descendants(ds.book) if w.winfo_class() == "TCombobox"
            and str(w.cget("textvariable")) == str(ds.v["scale"])]
    assert list(box.cget("values")) == [
        "Automatic", "50:1", "20:1", "10:1", "5:1", "2:1", "1:1", "1:2", "1:5", "1:10", "1:20",
        "1:50", "1:100", "1:200", "1:500", "1:1000"]
    ds.v["scale"].set("1:20")
    ds.save_spec()
    assert ds.spec["scale"] == [1, 20]


def test_title_that_is_no_record_is_written_as_one(panel):
    ds = panel(project(drawing={"title": "old"}))
    ds.v["t_number"].set("N-1")
    ds.save_spec()
    assert ds.spec["title"]["number"] == "N-1" and ds.spec["title"]["title"] == ""


def test_save_spec_before_tab_changes_nothing(make):
    ds = make(project(drawing={"sheet": "A1", "views": ["back"]}))
    before = copy.deepcopy(ds.spec)
    ds.save_spec()
    assert ds.spec == before


@pytest.mark.parametrize("text, stored", [("1:50", [1, 50]), ("2:1", [2, 1]),
                                          ("Automatic", "auto")])
def test_scale_box(panel, text, stored):
    ds = panel()
    ds.v["scale"].set(text)
    seen = []
    ds.app.changed = lambda: seen.append((ds.spec["scale"], "update_sheet" in names(ds)))
    _calls(ds).clear()
    ds.changed(object())
    assert ds.spec["scale"] == stored
    assert seen == [(stored, False)] and names(ds) == ["update_sheet"]


def test_fractional_scale_keeps_the_other_edits(panel):
    ds = panel(project(drawing={"scale": [1, 2.5]}))
    assert ds.v["scale"].get() == "1:2.5"
    ds.v["view_left"].set(True)
    ds.v["hidden"].set(False)
    ds.v["t_title"].set("  Spaced  ")
    ds.notes.insert("1.0", "  Break sharp edges\n\n   \nDeburr  ")
    ds.v["projection"].set("Third angle (ISO A)")
    ds.save_spec()
    # the layout takes whole numbers: the fraction goes to the nearest standard scale, in words
    assert ds.spec["scale"] == [1, 2] and ds.spec["projection"] == "third"
    assert ds.v["scale"].get() == "1:2"
    assert ds.messages[-1] == "The scale 1:2.5 was rounded to the nearest standard scale, 1:2"
    assert "left" in ds.spec["views"] and ds.spec["hidden"] is False
    assert ds.spec["title"]["title"] == "  Spaced  " and ds.spec["title"]["units"] == "mm"
    assert ds.spec["notes"] == ["  Break sharp edges", "Deburr  "]
    for refused in ("1:x", "0:1", "-1:2", "1:0"):  # no positive number: the scale stays
        ds.v["scale"].set(refused)
        ds.v["sheet"].set("A0")
        ds.save_spec()
        assert ds.spec["scale"] == [1, 2] and ds.spec["sheet"] == "A0", refused
    ds.v["scale"].set("1:3.7")
    ds.save_spec()
    assert ds.spec["scale"] == [1, 5] and ds.messages[-1].endswith("standard scale, 1:5")


def test_views_saved(panel):
    views = [{"type": "front", "half_section": True}, {"type": "right", "depth": 0.01},
             "unknown"]
    ds = panel(project(drawing={"views": views}))
    assert ds.v["half_front"].get() and ds.v["view_right"].get()
    for n in VIEW_LABEL:
        ds.v["view_" + n].set(True)
    ds.save_spec()
    assert ds.spec["views"] == [{"type": "front", "half_section": True}, "top",
                                {"type": "right", "depth": 0.01}, "iso", "back", "left",
                                "bottom"]
    ds.v["view_front"].set(False)
    ds.save_spec()
    assert "front" not in [D._view_name(e) for e in ds.spec["views"]]


def test_focus_commits_only_changes(panel):
    ds = panel()
    ds._notes_left()
    ds._title_left()
    assert ds.app.order == []
    ds.notes.insert("1.0", "Note one")
    ds._notes_left()
    assert ds.app.order == ["changed"] and ds.spec["notes"] == ["Note one"]
    ds.v["t_number"].set("QV-1")
    ds._title_left()
    assert ds.app.order == ["changed", "changed"]


def test_reset_positions_button(panel):
    def buttons(ds):
        out = []

        def walk(w):
            for c in w.winfo_children():
                if isinstance(c, ttk.Button):
                    out.append(c.cget("text"))
                walk(c)
        walk(ds.panel_parent)
        return out

    assert "Reset positions" not in buttons(panel())
    assert "Reset positions" in buttons(panel(project(drawing={"text_moves": {"x": [1, 2]}})))


def _rows(ds):
    group = [w for w in ds.book.nametowidget(ds.book.tabs()[1]).winfo_children()
             if isinstance(w, ttk.Labelframe)][-1]
    out = []
    for r in group.winfo_children():
        if not isinstance(r, ttk.Frame):
            out.append(r.cget("text"))
            continue
        kids = r.winfo_children()
        out.append([kids[0].cget("text")] + [
            k.get() if isinstance(k, ttk.Combobox) else k.cget("text") for k in kids[1:]])
    return out


def test_sections_and_dimensions_rows(panel):
    ds = panel(project(drawing={
        "sections": [{"label": "A", "view": "front"}, {"label": "B", "view": "top"}],
        "details": [{"label": "C", "view": "sec_B", "shape": "free", "mag": 5},
                    {"label": "D", "view": "right", "mag": 3}],
        "dims": [{"kind": "linear", "view": "top"}, {"view": "top"},
                 {"kind": "note", "view": "front"}, {"kind": "radius", "view": "right"},
                 {"kind": "diameter", "view": "sec_A"}, {"view": "det_C"}]}))
    assert _rows(ds) == [
        ["Section A-A of the front view", "Remove", "Flip"],
        ["Section B-B of the top view", "Remove", "Flip"],
        ["Detail C of the section B-B view (freehand)", "Remove", "5×"],
        ["Detail D of the right view (circle)", "Remove", "3×"],
        ["Length (top)", "Remove"], ["Length (top)", "Remove"], ["Note (front)", "Remove"],
        ["Radius (right)", "Remove"], ["Diameter (section A-A)", "Remove"],
        ["Length (detail C)", "Remove"]]
    ds.v["mag1"].set("4×")
    combo = [k for r in _rows_widgets(ds) for k in r if isinstance(k, ttk.Combobox)][1]
    combo.event_generate("<<ComboboxSelected>>")
    assert ("set_detail_mag", 1, 4.0) in _calls(ds)


def _rows_widgets(ds):
    group = [w for w in ds.book.nametowidget(ds.book.tabs()[1]).winfo_children()
             if isinstance(w, ttk.Labelframe)][-1]
    return [r.winfo_children() for r in group.winfo_children() if isinstance(r, ttk.Frame)]


def test_help_text_and_remove(panel):
    ds = panel()
    assert _rows(ds)[0].startswith("Add them with Section view")
    ds = panel(project(drawing={"dims": [{"view": "front", "n": 1}, {"view": "top", "n": 2},
                                         {"view": "right", "n": 3}]}))
    ds.book.select(1)
    ds.tools._sel = 1
    shown = ds.canvas.create_line(0, 0, 5, 5, tags=("overlay", "ghostitem"))
    ds.surface.add_preview([shown])             # the selected dimension's highlight
    _calls(ds).clear()
    ds.remove("dims", 1)
    assert [d["n"] for d in ds.spec["dims"]] == [1, 3] and ds.tools._sel is None
    assert ds.canvas.find_withtag("ghostitem") == ()
    assert ds.app.order == ["changed"] and names(ds)[-1] == "update_sheet"
    assert len(_rows(ds)) == 2 and ds.book.index(ds.book.select()) == 1


# ---- drawing files -----------------------------------------------------------------------

@pytest.mark.parametrize("title, space, ext, name", [
    ({"number": "A-100"}, "sheet", ".pdf", "A-100.pdf"),
    ({"number": "A-100"}, "model", ".pdf", "A-100-model.pdf"),
    ({"number": "", "title": " Bracket "}, "sheet", ".dxf", "Bracket.dxf"),
    ({"number": "   ", "title": "Bracket"}, "sheet", ".svg", "drawing.svg"),
    ({}, "sheet", ".png", "drawing.png"),
    ({}, "model", ".png", "drawing-model.png"),
    ({"number": "QV/BR\\001"}, "sheet", ".pdf", "QV-BR-001.pdf"),
    ({"number": ".bracket"}, "sheet", ".dxf", "bracket.dxf"),     # offered as a hidden file
    ({"number": "...", "title": "Bracket"}, "sheet", ".pdf", "drawing.pdf"),
])
def test_proposed_names(make, monkeypatch, title, space, ext, name):
    ds = make()
    ds.spec["title"] = title
    ds.space = space
    ds.sheet = object()
    asked = {}
    monkeypatch.setattr(sheetdesk.filedialog, "asksaveasfilename",
                        lambda **kw: asked.update(kw) or "")
    ds.export(ext)
    assert asked["initialfile"] == name and asked["initialdir"] is None
    assert asked["filetypes"] == [(ext[1:].upper(), "*" + ext)]


@pytest.mark.parametrize("title, name", [
    ({"number": "", "title": "Untitled"}, "Sem título.pdf"),     # a project without a name
    ({"number": "", "title": "Bracket"}, "Bracket.pdf"),
    ({"number": "A-100", "title": "Untitled"}, "A-100.pdf"),
])
def test_a_drawing_without_a_name_is_offered_in_the_window_language(make, monkeypatch, title,
                                                                     name):
    # a Portuguese window offered 'Untitled.pdf'
    from qorvane.gui import i18n
    ds = make()
    ds.spec["title"] = title
    ds.sheet = object()
    asked = {}
    monkeypatch.setattr(sheetdesk.filedialog, "asksaveasfilename",
                        lambda **kw: asked.update(kw) or "")
    i18n.set_language("pt")
    try:
        ds.export(".pdf")
    finally:
        i18n.set_language("en")
    assert asked["initialfile"] == name


def test_export_waits_for_no_layout_and_reports_errors(make, monkeypatch, tmp_path):
    ds = make()
    asked = []
    monkeypatch.setattr(sheetdesk.filedialog, "asksaveasfilename",
                        lambda **kw: asked.append(kw) or str(tmp_path / "none" / "x.pdf"))
    errors = []
    monkeypatch.setattr(sheetdesk.messagebox, "showerror",
                        lambda title, msg, **kw: errors.append((title, msg)))
    exported(ds, ".pdf")
    assert asked == [] and errors == []
    ds.space = "model"
    exported(ds, ".pdf")
    assert len(errors) == 1 and errors[0][0] == "Save the drawing" and ds.app.logs == []


def test_export_is_written_on_a_worker_from_the_drawing_as_asked(make, monkeypatch,
                                                                  tmp_path):
    # the file was written inside the button's callback: a PNG of the bracket's sheet
    # held the window 0.26 s of CPU, a PDF up to 0.17 s
    import threading

    import ezdxf

    from qorvane.draft import plot

    ds = make()
    ds.space = "model"
    ds.doc["spaces"]["model"].append({"type": "line", "p1": [0.0, 0.0], "p2": [40.0, 0.0],
                                      "id": 900})
    path = str(tmp_path / "m.dxf")
    monkeypatch.setattr(sheetdesk.filedialog, "asksaveasfilename", lambda **kw: path)
    go, on_main, real = threading.Event(), [], plot.save

    def save(path, doc, space, sheet=None, mono=False, **kw):
        on_main.append(threading.current_thread() is threading.main_thread())
        go.wait(30)
        return real(path, doc, space, sheet, mono, **kw)

    monkeypatch.setattr(sheetdesk.PL, "save", save)
    ds.export(".dxf")
    assert ds._saving == path and ds.messages[-1] == "Exporting m.dxf ..."
    ds.doc["spaces"]["model"][0]["p2"] = [80.0, 0.0]     # an edit while it is written
    ds.export(".dxf")
    assert ds.messages[-1] == "Wait for the export of m.dxf to finish."
    go.set()
    _written(ds)
    assert on_main == [False]
    assert ds.app.logs == [("Drawing saved: " + os.path.abspath(path), "ok")]
    ends = [tuple(e.dxf.end)[:2] for e in ezdxf.readfile(path).modelspace()
            if e.dxftype() == "LINE"]
    assert ends == [(40.0, 0.0)]


@pytest.fixture(scope="module")
def bracket_sheet():
    from qorvane.gui import templates

    p = templates.bracket_design_3d()
    try:
        return p, D.render(p["drawing"], p["geometry"])
    except Exception as e:  # a machine without gmsh or the CAD kernel
        pytest.skip("the bracket cannot be laid out here: %s" % e)


@pytest.fixture
def bracket(make, bracket_sheet, monkeypatch, tmp_path):
    p, sheet = bracket_sheet
    ds = make(copy.deepcopy(p))
    ds.sheet = sheet
    ds.doc["spaces"]["sheet"].append({"type": "line", "p1": [10.0, 10.0], "p2": [50.0, 10.0],
                                      "id": 900})
    answers = []
    monkeypatch.setattr(sheetdesk.filedialog, "asksaveasfilename",
                        lambda **kw: str(tmp_path / answers.pop(0)))
    return ds, answers, tmp_path


def _run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True, timeout=60).stdout


def test_an_export_asked_for_during_a_layout_is_written_from_it(bracket, bracket_sheet,
                                                                 monkeypatch):
    # the sheet was being laid out after a change of the part (a new Drawing tab has no
    # sheet until then): Export did nothing and said nothing
    ds, answers, tmp = bracket
    errors = []
    monkeypatch.setattr(sheetdesk.messagebox, "showerror",
                        lambda title, msg, **kw: errors.append((title, msg)))
    ds.sheet = None
    ds.surface.busy = True
    answers += ["a.pdf", "b.pdf"]
    ds.export(".pdf")
    assert ds.messages[-1] == "Exporting a.pdf once the drawing is laid out ..."
    ds.export(".pdf")
    assert ds.messages[-1] == "Wait for the export of a.pdf to finish." and answers == ["b.pdf"]
    assert not os.path.exists(tmp / "a.pdf")
    ds.surface.results.put(bracket_sheet[1])
    ds.surface._poll()
    _written(ds)
    assert ds.sheet is bracket_sheet[1] and errors == []
    assert "QV-BR-001" in _run("pdftotext", str(tmp / "a.pdf"), "-")
    assert ds.app.logs == [("Drawing saved: " + os.path.abspath(tmp / "a.pdf"), "ok")]
    # a layout that fails writes nothing and says why
    ds.surface.busy = True
    ds.export(".pdf")
    ds.surface.results.put(ValueError("The part has no material to draw: add a feature "
                                      "that makes a solid, then update the drawing."))
    ds.surface._poll()
    assert ds._saving is None and not os.path.exists(tmp / "b.pdf")
    assert errors == [("Save the drawing", "The drawing could not be made: The part has no "
                       "material to draw: add a feature that makes a solid, then update the "
                       "drawing. b.pdf was not written.")]
    # with no sheet and no layout running, the command line says why nothing is asked
    ds.sheet = None
    ds.export(".pdf")
    assert ds.messages[-1] == ("There is no sheet to export: the drawing could not be made "
                               "from the part (the status bar says why).")
    # a sheet closed while its export waits says the file was not written
    ds.surface.busy = True
    answers.append("c.pdf")
    ds.export(".pdf")
    ds.destroy()
    assert ds.app.logs[-1] == ("c.pdf was not written: the drawing was closed before it "
                               "was laid out.", "warn")
    assert not os.path.exists(tmp / "c.pdf")


def test_pdf_and_svg_files(bracket):
    ds, answers, tmp = bracket
    answers += ["a.pdf", "b.svg", "c.png"]
    exported(ds, ".pdf")
    info = _run("pdfinfo", str(tmp / "a.pdf"))
    assert re.search(r"^Pages:\s+1$", info, re.M) and "1190.55 x 841.89 pts" in info
    text = _run("pdftotext", str(tmp / "a.pdf"), "-")
    for s in ("QV-BR-001", "ISO 2768-m", "SECTION A-A"):
        assert s in text
    exported(ds, ".pdf")  # the answer ends in .svg: SVG is written
    head = (tmp / "b.svg").read_text()[:2000]
    assert 'width="1190.551181pt"' in head
    exported(ds, ".png")
    from PIL import Image
    w, h = Image.open(tmp / "c.png").size
    assert abs(w / h - 420 / 297) < 2e-3
    assert ds.app.logs[0] == ("Drawing saved: " + os.path.abspath(tmp / "a.pdf"), "ok")
    assert len(ds.app.logs) == 3


def test_dxf_file(bracket):
    import ezdxf
    from ezdxf import bbox

    ds, answers, tmp = bracket
    answers.append("d.dxf")
    exported(ds, ".dxf")
    doc = ezdxf.readfile(str(tmp / "d.dxf"))
    assert doc.dxfversion == "AC1009"
    auditor = doc.audit()
    assert not auditor.has_errors and not auditor.has_fixes
    box = bbox.extents(doc.modelspace())
    assert box.extmin.x >= -1e-6 and box.extmin.y >= -1e-6
    assert box.extmax.x <= 420 + 1e-6 and box.extmax.y <= 297 + 1e-6
    lines = [(tuple(e.dxf.start)[:2], tuple(e.dxf.end)[:2]) for e in doc.modelspace()
             if e.dxftype() == "LINE"]
    assert ((10.0, 10.0), (50.0, 10.0)) in lines


def _dxf_entities(path):
    """Every entity of a DXF file as ezdxf reads it: type, layer and its attributes."""
    import ezdxf

    doc = ezdxf.readfile(str(path))
    assert not doc.audit().has_errors
    out = []
    for e in doc.modelspace():
        attrs = {k: (tuple(v) if hasattr(v, "__iter__") and not isinstance(v, str) else v)
                 for k, v in e.dxfattribs().items() if k not in ("handle", "owner")}
        if e.dxftype() == "POLYLINE":
            attrs["vertices"] = [tuple(v.dxf.location) for v in e.vertices]
        out.append((e.dxftype(), attrs))
    return doc, out


def test_the_windows_dxf_is_the_scripts(bracket):
    from qorvane.draft import doc as Doc
    from qorvane.draft import plot

    ds, answers, tmp = bracket
    # a drafted line on a layer that is off is written, its layer written off
    Doc.layer(ds.doc, "Hidden")["on"] = False
    ds.doc["spaces"]["sheet"].append({"type": "line", "p1": [10.0, 20.0], "p2": [50.0, 20.0],
                                      "layer": "Hidden", "id": 901})
    answers.append("window.dxf")
    exported(ds, ".dxf")
    plot.write_dxf(str(tmp / "script.dxf"), copy.deepcopy(ds.doc), "sheet", ds.sheet)
    assert (tmp / "window.dxf").read_bytes() == (tmp / "script.dxf").read_bytes()
    doc, ents = _dxf_entities(tmp / "window.dxf")
    lines = [a for t, a in ents if t == "LINE"]
    # the drafting's layer "Hidden" keeps its own layer beside the sheet's HIDDEN, and the
    # export says so
    assert any(a["layer"] == "HIDDEN_2" and a["start"][:2] == (10.0, 20.0) for a in lines)
    assert not doc.layers.get("HIDDEN_2").is_on() and doc.layers.get("HIDDEN").is_on()
    assert ds.app.logs[-1] == ("Layers renamed in the file: 'Hidden' as HIDDEN_2.", "warn")
    kinds = {t for t, _a in ents}
    assert {"CIRCLE", "ARC", "LINE", "TEXT", "SOLID"} <= kinds
    # the 6.6 mm mounting holes are circles another program snaps by their centres
    holes = [a for t, a in ents if t == "CIRCLE" and abs(2 * a["radius"] - 6.6) < 0.01]
    assert len(holes) == 2
    texts = [a["text"] for t, a in ents if t == "TEXT"]
    assert "2\u00d7 %%c6.6" in texts and "2\u00d7 %%c11" in texts
    # a drawing without drafting: the window writes what the drafting plot module
    # writes, and the entities drawing.save writes on the sheet's own layers
    ds.doc.clear()
    ds.doc.update(Doc.new_doc())
    answers.append("plain.dxf")
    exported(ds, ".dxf")
    plot.save(str(tmp / "plain-script.dxf"), Doc.new_doc(), "sheet", sheet=ds.sheet, mono=True)
    assert (tmp / "plain.dxf").read_bytes() == (tmp / "plain-script.dxf").read_bytes()
    D.save(ds.sheet, str(tmp / "plain-sheet.dxf"))
    assert (tmp / "plain.dxf").read_bytes() == (tmp / "plain-sheet.dxf").read_bytes()
    _doc, ents = _dxf_entities(tmp / "plain.dxf")
    assert {a["layer"] for _t, a in ents} >= {"VISIBLE", "HIDDEN", "THIN"}


NO_UNIT = "; the drawing names no unit: its lengths were read as millimetres"


@pytest.fixture
def r12(tmp_path):
    import ezdxf

    doc = ezdxf.new("R12")
    doc.layers.add("WALLS", color=3)
    doc.layers.add("HOLES", color=1)
    msp = doc.modelspace()
    msp.add_line((0, 0), (10, 0), dxfattribs={"layer": "WALLS"})
    msp.add_circle((5, 5), 2, dxfattribs={"layer": "HOLES"})
    msp.add_arc((0, 0), 3, 0, 90)
    msp.add_text("Hello", dxfattribs={"insert": (1, 1), "height": 2.5})
    msp.add_polyline2d([(0, 0, 0, 0, 0.5), (10, 0, 0, 0, 0)], format="xyseb")
    path = tmp_path / "x.dxf"
    doc.saveas(path)
    doc.saveas(tmp_path / "binary.dxf", fmt="bin")
    return path


def _keep_going(ds, busy, timeout):
    """Keep the window going while ``busy()`` holds, for at most ``timeout`` seconds."""
    import time

    t0 = time.time()
    while busy() and time.time() - t0 < timeout:
        ds.update()
        time.sleep(0.01)
    assert not busy()


def _written(ds, timeout=60.0):
    """Keep the window going until the export that runs has been written."""
    _keep_going(ds, lambda: ds._saving is not None, timeout)


def exported(ds, ext):
    """Export the space shown as ``ext`` and keep the window going until it is written."""
    ds.export(ext)
    _written(ds)


def imported(ds, path, timeout=30.0):
    """Import ``path`` and keep the window going until the drawing is in."""
    ds.import_dxf(path)
    _keep_going(ds, lambda: ds._importing is not None, timeout)


def test_import_dxf(make, r12):
    ds = make()
    doc = ds.doc
    before = copy.deepcopy(doc)
    imported(ds, str(r12))
    assert ds.doc is doc is ds.engine.doc is ds.spec["draft"]
    # an R12 file names no unit: it is read as millimetres, and said
    assert ds.messages[-1] == "5 objects brought in from x.dxf" + NO_UNIT
    assert len(doc["spaces"]["sheet"]) == 5
    assert {"WALLS", "HOLES"} <= {lay["name"] for lay in doc["layers"]}
    # the window kept going while the file was read: redraws it asked for aside, the
    # import's last step is the change
    assert [n for n in names(ds) if n != "_schedule"][-1] == "entities_changed"
    assert len(ds.surface._undo) == 1
    ds.surface.undo()
    assert ds.doc is doc and doc == before


def test_import_dxf_names_what_it_left_out(make, tmp_path):
    import ezdxf

    doc = ezdxf.new("R2000", units=4)
    msp = doc.modelspace()
    msp.add_line((0, 0), (10, 0))
    for x in (0, 20):
        pat = msp.add_hatch()
        pat.paths.add_polyline_path([(x, 20), (x + 5, 20), (x + 5, 25)], is_closed=True)
        pat.set_pattern_fill("ANSI31")
    msp.add_ray((0, 0), (1, 0))
    path = tmp_path / "{odd}.dxf"
    doc.saveas(path)
    ds = make()
    imported(ds, str(path))
    assert ds.messages[-1] == ("1 objects brought in from {odd}.dxf; 2 pattern hatches left out; "
                               "1 RAY entities left out")


def _references_file(path, dims, refs, frozen):
    import ezdxf

    doc = ezdxf.new("R2000", units=4)
    block = doc.blocks.new("B")
    block.add_line((0, 0), (1, 0))
    block.add_text("A")
    for i in range(frozen):
        doc.layers.add(f"Frozen {i}").freeze()
    msp = doc.modelspace()
    for i in range(refs):
        msp.add_blockref("B", (10 * i, 0))
    for i in range(dims):
        msp.add_linear_dim(base=(0, 20 + 5 * i), p1=(0, 0), p2=(50, 0)).render()
    msp.add_line((0, 0), (5, 5))
    doc.saveas(path)
    return str(path)


@pytest.mark.parametrize("dims, refs, frozen, said", [
    (5, 3, 0, "; 5 dimensions and 3 block references were exploded into lines and texts"),
    (2, 0, 2, "; 2 dimensions were exploded into lines and texts; 2 frozen layers came in "
              "turned off"),
    (0, 1, 0, "; 1 block references were exploded into lines and texts"),
    (0, 0, 1, "; 1 frozen layers came in turned off"),
])
def test_import_dxf_says_what_it_exploded_and_turned_off(make, tmp_path, dims, refs, frozen,
                                                         said):
    path = _references_file(tmp_path / "refs.dxf", dims, refs, frozen)
    ds = make()
    imported(ds, path)
    n = len(ds.doc["spaces"]["sheet"])
    assert ds.messages[-1] == f"{n} objects brought in from refs.dxf" + said
    assert all(not lay["on"] for lay in ds.doc["layers"] if lay["name"].startswith("Frozen"))


def test_an_import_onto_a_sheet_that_could_not_be_laid_out_leaves_the_status_saying_why(
        make, monkeypatch, tmp_path):
    import ezdxf

    doc = ezdxf.new("R2000", units=4)
    for i in range(250):
        doc.modelspace().add_line((i, 0), (i, 10))
    path = tmp_path / "lines.dxf"
    doc.saveas(path)
    monkeypatch.setattr(SheetSurface, "TAKE_IN_SLICE", 0.0)
    ds = make()
    # the layout fails: the paper is blank and the status bar says why
    ds.surface.busy = True
    ds.surface.results.put(ValueError("The part has no material to draw: add a feature "
                                      "that makes a solid, then update the drawing."))
    ds.surface._poll()
    why = ds.status.cget("text")
    assert ds.sheet is None and why.startswith("The drawing could not be made")
    said = []
    real = ds.status.configure
    monkeypatch.setattr(ds.status, "configure",
                        lambda **kw: (said.append(kw.get("text")), real(**kw))[1])
    imported(ds, str(path))
    assert len(ds.doc["spaces"]["sheet"]) == 250
    assert "Adding the drawing: 200 of 250 objects ..." in said
    # the count went with the slices: the status bar says again why there is no layout
    assert ds.status.cget("text") == why


def test_import_into_model_fits_again(make, r12):
    ds = make()
    ds.set_space("model")
    ds.surface._fitted = ("model", "")
    imported(ds, str(r12))
    assert ds.surface._fitted is None and len(ds.doc["spaces"]["model"]) == 5


def test_failed_import_keeps_every_undo_copy(make, monkeypatch, r12):
    from qorvane.draft import dxf

    ds = make()
    binary = r12.parent / "binary.dxf"
    ds.surface._undo.extend({"n": i} for i in range(100))
    ds.surface._redo.append({"r": 1})
    errors = []
    monkeypatch.setattr(sheetdesk.messagebox, "showerror",
                        lambda title, msg, **kw: errors.append((title, msg)))
    imported(ds, str(binary))
    assert [u["n"] for u in ds.surface._undo] == list(range(100))
    with pytest.raises(dxf.DXFError) as err:
        dxf.read(str(binary))
    assert errors == [("Import a DXF drawing", str(err.value))]
    assert ds.doc["spaces"]["sheet"] == [] and "entities_changed" not in names(ds)
    assert "binary DXF files are not read" in errors[0][1]


def test_a_slow_import_keeps_the_window_going(make, monkeypatch, r12):
    import threading
    import time

    from qorvane.draft import dxf

    ds = make()
    gate = threading.Event()
    read = dxf.read
    threads = []

    def slow(*a, **kw):
        threads.append(threading.current_thread())
        assert gate.wait(30)
        return read(*a, **kw)

    monkeypatch.setattr(sheetdesk.DX, "read", slow)
    # each turn of the Tk thread's look for the read drawing is counted
    turns, real_after = [], ds.after
    monkeypatch.setattr(ds, "after", lambda ms, fn=None, *a: (
        turns.append(ms) if getattr(fn, "__name__", "") == "take" else None,
        real_after(ms, fn, *a))[1])
    ds.import_dxf(str(r12))
    # the file is read on a worker while the window answers; a second import waits
    assert ds.messages[-1] == "Reading x.dxf ..."
    t0 = time.time()
    while not threads and time.time() - t0 < 10:
        ds.update()
    assert threads and threads[0] is not threading.main_thread()
    ds.import_dxf(str(r12))
    assert ds.messages[-1] == "A DXF drawing is being read: wait until it is in."
    # the window looks twice more while the worker still reads: nothing comes in
    seen = len(turns)
    t0 = time.time()
    while len(turns) < seen + 2 and time.time() - t0 < 10:
        ds.update()
        time.sleep(0.005)
    assert len(turns) >= seen + 2
    assert ds.doc["spaces"]["sheet"] == [] and ds.surface._undo == []
    ds.set_space("model")  # the drawing goes where the import was asked for
    gate.set()
    t0 = time.time()
    while ds._importing is not None and time.time() - t0 < 30:
        ds.update()
        time.sleep(0.01)
    assert len(ds.doc["spaces"]["sheet"]) == 5 and ds.doc["spaces"]["model"] == []
    assert ds.messages[-1] == "5 objects brought in from x.dxf" + NO_UNIT and len(ds.surface._undo) == 1


def test_import_cancelled(make, monkeypatch):
    ds = make()
    ds.app.settings["last_dir"] = "/some/folder"
    asked = {}
    monkeypatch.setattr(sheetdesk.filedialog, "askopenfilename",
                        lambda **kw: asked.update(kw) or "")
    ds.import_dxf()
    assert ds.surface._undo == [] and "before_change" not in names(ds)
    assert asked["title"] == "Import a DXF drawing" and asked["initialdir"] == "/some/folder"
    assert asked["filetypes"] == open_types([("DXF", "*.dxf"), ("All files", "*.*")])
    assert ds.app.settings["last_dir"] == "/some/folder"


# ---- a look at it --------------------------------------------------------------------------

def test_screenshot_of_each_tab(panel, styled, tmp_path):
    ds = panel(project(drawing={"sections": [{"label": "A", "view": "front"}],
                                "details": [{"label": "B", "view": "front", "mag": 2.5}],
                                "dims": [{"kind": "diameter", "view": "top"}]}))
    ds.pack_forget()
    ds.panel_parent.pack(side="right", fill="y")
    ds.pack(side="left", fill="both", expand=True)
    for i in (0, 1):
        ds.book.select(i)
        pump(styled, 0.2)
        from PIL import ImageGrab
        try:
            img = ImageGrab.grab(xdisplay="")
        except Exception:
            pytest.skip("no screen grab here")
        out = os.environ.get("SHEETDESK_SHOTS")
        img.save(os.path.join(out, "tab%d.png" % i) if out else tmp_path / ("tab%d.png" % i))
        assert np.asarray(img).std() > 0


def test_import_dxf_names_paper_space_and_a_file_that_ended_early(make, tmp_path):
    import ezdxf

    doc = ezdxf.new("R2010", units=4)
    doc.modelspace().add_line((0, 0), (32000, 0))
    doc.modelspace().add_line((0, 0), (0, 100))
    doc.layouts.get("Layout1").add_line((0, 0), (420, 0))
    path = tmp_path / "plan.dxf"
    doc.saveas(path)
    text = path.read_text()
    # cut short after the first LINE of the model space (the second one is lost)
    cut = tmp_path / "cut.dxf"
    ents = text.index("ENTITIES")
    second = text.index("\nLINE\n", text.index("\nLINE\n", ents) + 1)
    cut.write_text(text[:text.rindex("\n  0", 0, second) + 1])
    ds = make()
    ds.set_space("model")
    imported(ds, str(path))
    assert ds.messages[-1] == ("2 objects brought in from plan.dxf; 1 objects of the "
                               "paper-space layout \"Layout1\" left out")
    assert all(abs(e.get("p2", [0, 0])[0]) != 420 for e in ds.doc["spaces"]["model"])
    imported(ds, str(cut))
    assert ds.messages[-1] == ("1 objects brought in from cut.dxf; the file ended early, "
                               "inside its ENTITIES section: what followed is missing")


@pytest.mark.parametrize("short", ["free", "ran out"])
def test_import_dxf_beyond_the_memory_says_so(make, monkeypatch, r12, short):
    from qorvane.draft import dxf

    ds = make()
    errors = []
    monkeypatch.setattr(sheetdesk.messagebox, "showerror",
                        lambda title, msg, **kw: errors.append((title, msg)))
    size = os.path.getsize(r12)
    if short == "free":
        # a machine with less memory free than reading the file can take
        monkeypatch.setattr(dxf, "_free_memory", lambda: 10 * size)
        said = (f"x.dxf ({size / 1e6:.1f} MB) can take up to {20 * size / 1e6:.0f} MB of memory "
                f"to read, and about {10 * size / 1e6:.0f} MB are free: it is not read; close "
                f"other programs, or split the drawing into smaller files.")
    else:
        def run_out(*a):
            raise MemoryError()
        monkeypatch.setattr(dxf, "_reading", run_out)
        said = (f"The memory ran out while x.dxf ({size / 1e6:.1f} MB) was read: nothing was "
                f"brought in; close other programs, or split the drawing into smaller files.")
    imported(ds, str(r12))
    assert errors == [("Import a DXF drawing", said)]
    assert ds.doc["spaces"]["sheet"] == [] and ds._importing is None


@pytest.mark.parametrize("units, line_mm, said", [
    (0, 10.0, NO_UNIT), (1, 254.0, ""), (2, 3048.0, ""), (5, 100.0, ""), (6, 10000.0, ""),
])
def test_import_dxf_turns_the_drawing_units_into_millimetres_or_says_it_names_none(
        make, tmp_path, units, line_mm, said):
    import ezdxf

    doc = ezdxf.new("R2010")
    doc.header["$INSUNITS"] = units
    doc.modelspace().add_line((0, 0), (10, 0))
    path = tmp_path / "u.dxf"
    doc.saveas(path)
    ds = make()
    imported(ds, str(path))
    (line,) = ds.doc["spaces"]["sheet"]
    assert line["p2"][0] - line["p1"][0] == pytest.approx(line_mm)
    assert ds.messages[-1] == "1 objects brought in from u.dxf" + said
