"""The main window's commands: the module tables and shortcut texts, ribbon
contexts and fitting, the outline pane, workspaces, the Simulation ribbon,
key bindings, the menu bar, recent files and settings changes with the
rebuild, the view keys, the message log, the Python tab and the help windows."""

import copy
import re
import tkinter as tk

import numpy as np
import pytest

from qorvane.gui import _commandtable, _examples
from qorvane.gui import app as app_mod
from qorvane.gui import i18n
from qorvane.gui import settings as settings_mod
from qorvane.gui._commandtable import COMMAND, SHORTCUTS
from qorvane.gui._keytexts import keys, tip, with_keys
from qorvane.gui._session import _key
from qorvane.gui.app import App
from tests.gui._tk import KEY_NAMES, click, press_keys

pytestmark = pytest.mark.usefixtures("_restore_widget_state", "home", "boxes")


@pytest.fixture
def catalogue(monkeypatch):
    """``use(table)``: the translation catalogue in force for the test."""
    def use(table):
        monkeypatch.setattr(i18n, "_catalogue", dict(table))
    return use


def _press(a, widget, pattern, **kw):
    widget.focus_force()
    a.root.update()
    widget.event_generate(pattern, **kw)
    a.root.update()


def _entries(menu):
    """(type, label, accelerator) of every entry of a Tk menu."""
    out = []
    end = menu.index("end")
    for i in range(0 if end is None else end + 1):
        kind = menu.type(i)
        if kind == "separator":
            out.append(("separator", "", ""))
        else:
            out.append((kind, menu.entrycget(i, "label"), menu.entrycget(i, "accelerator")))
    return out


def _submenu(a, menu, label):
    i = next(i for i in range(menu.index("end") + 1)
             if menu.type(i) == "cascade" and menu.entrycget(i, "label") == label)
    return a.root.nametowidget(menu.entrycget(i, "menu"))


def _bar(a):
    return a.root.nametowidget(a.root["menu"])


# -- tables and shortcut texts -------------------------------------------------

@pytest.mark.parametrize("table, text, shown", [
    ({}, "Ctrl+Shift+S", "Ctrl+Shift+S"),
    ({"Ctrl": "Strg", "Shift": "Umschalt"}, "Ctrl+Y, Ctrl+Shift+Z", "Strg+Y, Strg+Umschalt+Z"),
    ({"Ctrl": "Strg", "Shift": "Umschalt"}, "Shift+Left, Shift+Right",
     "Umschalt+Left, Umschalt+Right"),
    ({"Shift": "Maj"}, "Ctrl+Shift+S", "Ctrl+Maj+S"),
    ({"Ctrl": "Strg"}, "Ctrl+left drag", "Strg+left drag"),
    ({"Ctrl": "Strg", "Shift": "Umschalt"}, "F5", "F5"),
    ({"Ctrl": "Strg", "Shift": "Umschalt"}, "I, X, Y, Z", "I, X, Y, Z"),
    ({"Ctrl": "Strg", "Shift": "Umschalt"}, "", ""),
])
def test_keys(catalogue, table, text, shown):
    catalogue(table)
    assert keys(text) == shown


@pytest.mark.parametrize("table, shown", [
    ({}, ["Save (Ctrl+S)", "Press Solve (F5); a 2D static run takes a second or two.",
          "Ctrl+Z undoes the last change and Ctrl+Y redoes it."]),
    ({"Ctrl": "Strg", "Save": "Speichern",
      "{undo} undoes the last change and {redo} redoes it.": "{undo} macht rückgängig, {redo} "
                                                             "wiederholt."},
     ["Speichern (Strg+S)", "Press Solve (F5); a 2D static run takes a second or two.",
      "Strg+Z macht rückgängig, Strg+Y wiederholt."]),
])
def test_tooltips_and_prose_show_the_keys_of_their_commands(catalogue, table, shown):
    from qorvane.gui import splash, tutorials
    catalogue(table)
    prose = next(s["text"] for t in tutorials.TUTORIALS for s in t["steps"]
                 if s["text"].startswith("Press Solve ({solve})"))
    undo = next(t for t in splash.TIPS if t.startswith("{undo}"))
    assert [tip("Save", "save"), with_keys(prose),
            with_keys(undo)] == shown


def test_keys_follow_the_language_at_the_call(catalogue):
    catalogue({"Ctrl": "Strg"})
    before = keys("Ctrl+S")
    catalogue({})
    assert (before, keys("Ctrl+S")) == ("Strg+S", "Ctrl+S")


def test_tables():
    assert all(len(s) == 4 and s[2] == s[0] for s in app_mod.STEPS)
    assert [w[0] for w in App.WORKSPACES] == ["design", "simulation", "drawing"]
    assert list(App.ANIM_SPEEDS) == ["slow", "normal", "fast"]


@pytest.mark.parametrize("group, row", [
    ("Files and editing", ("Ctrl+Y, Ctrl+Shift+Z", "Redo")),
    ("Workflow", ("Ctrl+1 ... Ctrl+7", "Go to a step (Analysis to Results)")),
    ("Workflow", ("Esc", "Leave full screen")),
    ("Design workspace (3D parts built from features)", ("Ctrl+Z, Ctrl+Y",
                                                         "In a sketch: undo and redo sketch steps")),
    ("Keys for the view (when no text field has the focus)",
     ("I, X, Y, Z", "Isometric view, or look along an axis (3D)")),
    ("Keys for the view (when no text field has the focus)", ("+, -", "Zoom in or out")),
])
def test_shortcut_rows_join_the_keys_of_their_commands(group, row):
    rows = dict(SHORTCUTS)[group]
    assert row in rows
    assert len({d for _k, d in rows}) == len(rows)   # every row says something of its own


# The calls that the window's commands end in, recorded instead of run:
# (owner attribute of the window or "" for the window, method names).
_ACTIONS = (
    ("", ("go_step", "quit", "toggle_fullscreen", "toggle_side_panel", "toggle_inspector",
          "toggle_bottom", "escape")),
    ("document", ("open", "save", "undo", "redo")),
    ("examples", ("new_project", "new_drawing", "start_window")),
    ("geometry_files", ("import_dialog", "open_geometry", "save_geometry", "name_faces")),
    ("mesher", ("generate", "show", "export")),
    ("runs", ("start", "stop")),
    ("results", ("save_image", "export_vtk", "export_csv", "toggle_animation")),
    ("live_settings", ("preferences",)),
    ("help", ("show_shortcuts", "show_tip", "show_doc", "show_cheatsheet", "credits", "about")),
    ("console", ("focus",)),
    ("commands", ("search_commands", "set_free_rotation", "view_change")),
    ("viewer", ("home", "view_preset", "zoom", "roll", "rotate", "pan_fraction",
                "toggle_particles", "toggle_projection")),
)

_KEYSYMS = {",": "comma", "Esc": "Escape", "+": "plus", "-": "minus", "Space": "space"}


def _key_event(text):
    """(keysym, state) of a key text: "Ctrl+Shift+S" is S with Control and Shift."""
    *mods, key = text.split("+") if text != "+" else ["+"]
    state = (4 if "Ctrl" in mods else 0) | (1 if "Shift" in mods else 0)
    if len(key) == 1 and key.isalpha():
        key = key.upper() if "Shift" in mods else key.lower()
    return _KEYSYMS.get(key, key), state


def _each_key(text):
    """The keys of one key text of the shortcut list."""
    if " ... " in text:
        first, last = text.split(" ... ")
        return ["Ctrl+%d" % n for n in range(int(first[-1]), int(last[-1]) + 1)]
    if text == "Arrow keys":
        return ["Left", "Right", "Up", "Down"]
    return text.split(", ")


@pytest.fixture
def recorded(make_app, _private_display, monkeypatch):
    """A window whose commands are recorded as "owner.method" in ``a.calls``,
    a 3D result in the Results step shown, and ``a.press(text)``."""
    from tkinter import ttk as themed

    from qorvane.gui import widgets
    tips = []
    real_tip = widgets.Tooltip.__init__

    def tooltip(self, widget, text, delay=500):
        tips.append((widget, text))
        real_tip(self, widget, text, delay)

    monkeypatch.setattr(widgets.Tooltip, "__init__", tooltip)
    a = make_app(screen=_private_display)
    a.calls, a.tips = [], tips

    for owner, names in _ACTIONS:
        # The view is made anew below: its class records.
        target = type(a.viewer) if owner == "viewer" else getattr(a, owner) if owner else a
        for name in names:
            monkeypatch.setattr(target, name, lambda *args, n=(owner + "." + name).lstrip("."),
                                **kw: a.calls.append(n))
    # The widgets are made again once the commands record: the buttons hold
    # the recorders.
    a.live_settings.rebuild()
    a.show_step("mesh")
    a.root.update()

    class Mesh3:
        dim = 3

    a.session.take_result(None, Mesh3(), None)
    a.viewer.dim = 3
    a.settings["view"]["orbit"] = "turntable"

    def press(text):
        keysym, state = _key_event(text)
        a.calls.clear()
        a.step = "results"
        _press(a, a.viewer, "<KeyPress>", keysym=keysym, state=state)
        return list(a.calls)

    a.press = press
    a.themed = themed
    return a


def _menu_entries(a, menu):
    """(menu, index, label, accelerator) of every command entry under ``menu``."""
    out = []
    end = menu.index("end")
    for i in range(0 if end is None else end + 1):
        kind = menu.type(i)
        if kind == "cascade":
            out += _menu_entries(a, a.root.nametowidget(menu.entrycget(i, "menu")))
        elif kind in ("command", "checkbutton"):
            out.append((menu, i, menu.entrycget(i, "label"), menu.entrycget(i, "accelerator")))
    return out


def test_every_menu_accelerator_runs_its_entry(recorded):
    a = recorded
    shown = [e for e in _menu_entries(a, _bar(a)) if e[3]]
    assert len(shown) >= 30
    for menu, i, label, accel in shown:
        a.calls.clear()
        menu.invoke(i)
        by_menu = list(a.calls)
        assert by_menu, label
        assert a.press(accel) == by_menu, (label, accel)


def test_every_key_in_a_tooltip_runs_its_button(recorded):
    a = recorded
    keyed = [(w, t) for w, t in a.tips if re.search(r" \([^()]+\)$", t)
             and isinstance(w, a.themed.Button) and w.winfo_exists()]
    assert {t for _w, t in keyed} >= {"Save (Ctrl+S)", "Run the solver (F5)",
                                      "Show or hide the browser (F9)",
                                      "Element size, type and refinement (Ctrl+3)",
                                      "Stop the animation (Space)"}
    for w, text in keyed:
        a.calls.clear()
        w.state(["!disabled"])  # Undo and Redo are off while there is nothing to take back
        w.invoke()
        by_button = list(a.calls)
        key = re.search(r" \(([^()]+)\)$", text).group(1)
        by_key = a.press(key)
        # A button of the view bar acts on the view itself: its key is bound.
        assert by_key and by_key[:1] == (by_button[:1] or by_key[:1]), text


@pytest.mark.parametrize("group", ["Files and editing", "Workflow",
                                   "Keys for the view (when no text field has the focus)"])
def test_every_key_in_the_shortcut_list_is_bound(recorded, group):
    a = recorded
    for text, description in dict(SHORTCUTS)[group]:
        for key in _each_key(text):
            assert a.press(key), (description, key)


# -- ribbon contexts and fitting -------------------------------------------------

def _without_design_workspace(a):
    """Load a 2D project: its Geometry step has no Design workspace."""
    from qorvane.gui.project import new_project
    a.load_project(new_project("static", 2), None)
    a.go_step("geometry")
    a.root.update()
    assert getattr(a.panel, "ws", None) is None


def test_the_design_workspace_brings_its_own_ribbon(make_app):
    a = make_app()
    a.go_step("geometry")
    a.root.update()
    r = a.ribbon
    assert getattr(a.panel, "ws", None) is not None
    assert (r.tab_names, r.shown_tab) == (["Solid", "Utilities"], "Solid")
    assert {"exit", "extrude", "fillet"} <= set(r.widgets)


def test_the_simulate_button_is_a_line_of_the_command_table():
    from types import SimpleNamespace

    from qorvane.gui import _commands, design
    c = COMMAND["simulate"]
    (t,) = c.at
    calls = []
    items = _commands.ribbon_items(SimpleNamespace(switch_workspace=calls.append),
                                   _commands.GEOMETRY_RIBBON)
    assert [it[:2] for it in items] == [("|group", "Insert"), ("import", "Import"),
                                        ("|group", "Simulation"), ("simulate", "Simulate")]
    assert items[-1][2] == "analysis" and items[-1][4] == i18n.tr(t.tip)
    items[-1][3]()
    assert calls == ["simulation"]
    entry = next(e for e in design._MODEL_ENTRIES if e[0] == "simulate")
    assert entry == ("simulate", t.label, c.icon, "simulate", None, t.tip)


def test_step_contexts(make_app):
    a = make_app()
    _without_design_workspace(a)
    a.root.update()
    r = a.ribbon
    # the Geometry step's own ribbon also goes on to the simulation steps
    assert (r.tab_names, r.shown_tab, list(r.widgets)) == (["Solid"], "Solid",
                                                           ["import", "simulate"])
    assert a.tool_buttons["import"] is r.widgets["import"]
    captions = [w.cget("text") for w in r._captions]
    assert captions[0].startswith("INSERT") and captions[1].startswith("SIMULATION")
    assert [w.cget("text") for w in a.tab_row.winfo_children()[0].winfo_children()
            if w.winfo_class() == "TLabel"] == ["SOLID"]
    a.go_step("results")
    assert (r.tab_names, r.shown_tab) == (["Setup", "Results"], "Results")
    a.choose_tab("Results")
    a.go_step("mesh")
    a.choose_tab("Results")
    a.go_step("material")
    assert r.shown_tab == "Setup"


@pytest.mark.parametrize("step, items, tabs", [
    ("geometry", [("|group", "G", "", None, ""), ("b", "B", "", lambda: None, "")], ["Solid"]),
    ("mesh", [("b", "B", "", lambda: None)], ["Setup"]),
    ("mesh", [None, None, ("|tab", "Mine", "", None, ""), ("b", "B", "", lambda: None, "")],
     ["Mine"]),
    ("mesh", [], []),
])
def test_set_context_adds_a_first_tab_only_when_none(make_app, step, items, tabs):
    a = make_app()
    a.show_step(step)
    before = list(items)
    a.set_context(items, owner="me")
    assert a.ribbon.tab_names == tabs and a.ribbon_contexts.owner == "me"
    assert items == before
    assert a.ribbon.shown_tab == (tabs[0] if tabs else "")


def test_ribbon_fits_its_row(make_app, monkeypatch):
    a = make_app()
    a.show_step("mesh")
    a.root.update()
    r = a.ribbon
    a.ribbon_contexts.full = None
    r.set_compact(False)
    a.ribbon_row.update_idletasks()
    full = r.winfo_reqwidth()
    # the workspace switcher left of the ribbon and the row's padding take their
    # share of the row
    off = a.ribbon_row.winfo_width() - r.master.winfo_width()
    assert off > 50
    for width, compact in ((full + 12 + off, False), (full + 11 + off, True),
                           (full + 12 + off, False), (full + 12, True),
                           (full + 12 + off, False), (40, False)):
        monkeypatch.setattr(a.ribbon_row, "winfo_width", lambda w=width: w)
        a._fit_ribbon()
        assert (width, r.compact) == (width, compact)
    monkeypatch.setattr(a.ribbon_row, "winfo_width", lambda: full - 100)
    a._fit_ribbon()
    assert r.compact
    monkeypatch.setattr(a.ribbon_row, "winfo_width", lambda: 30)
    a._fit_ribbon()
    assert r.compact


def test_a_ribbon_too_wide_even_as_icons_puts_its_last_platters_behind_more(make_app):
    # At 1024 pixels the Design ribbon's icons need more than the row: Measure and
    # Mass were cut off the window's edge, out of reach.
    import time

    def settle(width, fitted):
        """Pumps until the window is ``width`` wide and the ribbon is ``fitted``."""
        end = time.monotonic() + 10
        while time.monotonic() < end:
            a.root.update()
            if a.root.winfo_width() == width and fitted():
                return
            time.sleep(0.005)

    a = make_app()
    r = a.ribbon
    a.root.geometry("1024x700+0+0")
    settle(1024, lambda: bool(r.hidden))
    assert a.workspace() == "design" and r.compact
    assert r.winfo_reqwidth() <= r.master.winfo_width()
    assert r.hidden and r._more.winfo_ismapped()
    listed = [name for _heading, commands in r._more_groups for name, *_rest in commands]
    assert "measure" in listed and "mass" in listed
    assert not r.widgets["measure"].winfo_ismapped()
    # each platter of the tab is either in sight or behind the button
    hidden = [w for w, _kw in r.hidden]
    assert all(w.winfo_ismapped() != (w in hidden)
               for tab, w, _kw in r._parts if tab == r.shown_tab)
    a.root.geometry("1689x956+0+0")
    settle(1689, lambda: not r.hidden)
    assert not r.hidden and not r._more.winfo_ismapped()
    assert r.widgets["measure"].winfo_ismapped()


def test_toolbar_fit_levels_narrow_and_widen(make_app, monkeypatch):
    a = make_app()
    a.project["name"] = "A project name of thirty chars"
    a.update_title()
    levels = []
    search = a.command_search
    real = type(search).set_compact
    monkeypatch.setattr(search, "set_compact", lambda n: (levels.append(n), real(search, n)))
    undo, redo = a.tool_buttons["undo"], a.tool_buttons["redo"]
    table = {0: (True, 26, True), 1: (True, 26, True), 2: (True, 26, True),
             3: (False, 26, True), 4: (False, 14, True), 5: (False, 14, False)}

    def state():
        return (bool(a.title_sub.winfo_manager()), a.toolbar_fit.title_max,
                bool(undo.winfo_manager()) and bool(redo.winfo_manager()))

    a._fit_levels(10 ** 6)
    assert (levels, state()) == ([0], table[0])
    assert a.title_name.cget("text") == "A project name of thirty..."
    used = sum(w.winfo_reqwidth() for w in a.top_row.winfo_children() if w.winfo_manager())
    reached = []
    for have in range(used + 16, 0, -8):
        levels.clear()
        a._fit_levels(have)
        level = levels[-1]
        assert levels == list(range(level + 1))
        assert state() == table[level], (have, level)
        assert not reached or level >= reached[-1]
        reached.append(level)
    assert {3, 4, 5} <= set(reached)
    assert a.title_name.cget("text") == "A project na..."
    a._fit_levels(10 ** 6)
    assert state() == table[0] and search.level == 0
    order = undo.master.pack_slaves()
    assert order.index(undo) + 1 == order.index(redo) == order.index(a.undo_anchor) - 1


@pytest.mark.parametrize("width", [1280, 1100, 1600])
def test_the_title_in_the_middle_clears_the_tools_at_either_side(make_app, width):
    a = make_app()
    a.root.geometry("%dx720" % width)
    a.project["name"] = "A bracket for the left wing mount"
    a.update_title()
    for _ in range(5):
        a.root.update()
    a.toolbar_fit.fit()
    a.root.update()
    tab = a.title_tab
    lo, hi = tab.winfo_rootx(), tab.winfo_rootx() + tab.winfo_width()
    for w in a.top_row.winfo_children():
        if w is tab or w.winfo_manager() != "pack":
            continue
        wl, wh = w.winfo_rootx(), w.winfo_rootx() + w.winfo_width()
        assert wh <= lo or wl >= hi, (width, w)


def test_toolbar_fit_collapses_a_burst(make_app, monkeypatch):
    a = make_app()
    a.root.update()
    runs = []
    monkeypatch.setattr(a.toolbar_fit, "levels", lambda have: runs.append(have))
    for w in range(900, 920):
        a._schedule_fit(w)
    a.root.update()
    assert len(runs) == 1
    a._schedule_fit(a.toolbar_fit.width)
    a.root.update()
    assert len(runs) == 1


# -- outline pane --------------------------------------------------------------------

def test_search_field_hint_and_filter(make_app):
    a = make_app()
    a.show_step("analysis")
    assert a.search.get() == "Search the outline" and a.search_text() == ""
    assert str(a.search_entry.cget("foreground")) == app_mod.PAL["muted"]
    a._search_hint(False)
    assert a.search.get() == "" and str(a.search_entry.cget("foreground")) == app_mod.PAL["ink"]
    a.search.set("  Beam ")
    assert a.search_text() == "beam"
    a._search_hint(True)
    assert a.search.get() == "  Beam "


def test_outline_owner_protocol(make_app):
    a = make_app()
    a.show_step("analysis")
    seen = []

    class Owner:
        def filter_tree(self, text):
            seen.append(text)

    owner, other = Owner(), object()
    host = a.outline_frame(owner, "Feature tree")
    assert a.outline_title.cget("text") == "FEATURE TREE" and not host.winfo_children()
    ttk_label = tk.Label(host, text="tree")
    a._search_hint(False)
    a.search.set("Hole ")
    assert seen[-1] == "hole"
    a.changed()
    assert ttk_label.winfo_exists()
    a.release_outline(other)
    assert a.outline_owner is owner
    a.release_outline(owner)
    assert a.outline_owner is None and ttk_label.winfo_exists()
    a.refresh_outline()
    assert a.outline_title.cget("text") == "MODEL OUTLINE" and not ttk_label.winfo_exists()
    a.outline_frame(other, "Drafting tools")
    a.search.set("x")
    assert a.outline_owner is other


# -- workspaces -------------------------------------------------------------------------

def test_workspaces(make_app, monkeypatch):
    a = make_app()
    shown = []
    monkeypatch.setattr(app_mod.messagebox, "showinfo", lambda *args, **kw: shown.append(args))
    assert (a.step, a.workspace()) == ("geometry", "design")
    assert not a.rail.winfo_manager()
    a.switch_workspace("simulation")
    assert a.step == "analysis" and a.ws_button.cget("text") == "SIMULATION \u25be"
    packed = a.side.pack_slaves()
    assert packed.index(a.rail_head) + 1 == packed.index(a.rail)
    assert packed.index(a.rail_rule) + 1 == packed.index(a.outline_title)
    a.update_workspace()
    assert a.side.pack_slaves() == packed
    a.go_step("mesh")
    a.switch_workspace("design")
    a.switch_workspace("simulation")
    assert a.step == "mesh"
    a.switch_workspace("drawing")
    assert (a.step, a.workspace(), shown) == ("geometry", "drawing", [])
    assert a.ws_button.cget("text") == "DRAWING \u25be" and a._ws_var.get() == "drawing"
    a.switch_workspace("design")
    assert (a.workspace(), a.panel.ws.mode, shown) == ("design", "model", [])
    # Without a Design workspace there is no part to draw: the window says so.
    _without_design_workspace(a)
    a.go_step("mesh")
    a.switch_workspace("drawing")
    assert a.step == "geometry" and shown and shown[0][0] == "Drawing"
    assert a.ws_button.cget("text") == "DESIGN \u25be" and a._ws_var.get() == "design"
    n = len(shown)
    a.switch_workspace("design")
    assert len(shown) == n


@pytest.mark.parametrize("step", ["undo", "redo"])
def test_undo_and_redo_leave_the_drawing_workspace_open(make_app, step):
    # both rebuild the Geometry step, whose Design workspace opens on its Model tab: the
    # sheet went away under the user, who was thrown back into the Design workspace
    a = make_app()
    _new_design(a)
    a.switch_workspace("drawing")
    _pump(a)
    doc = a.document
    before = doc.project.get("name")
    doc.project["name"] = "Bracket"
    doc.remember()
    if step == "redo":
        a.undo()
        _pump(a)
        a.switch_workspace("drawing")
        _pump(a)
    getattr(a, step)()
    _pump(a)
    assert doc.project.get("name") == (before if step == "undo" else "Bracket")
    assert a.workspace() == "drawing" and a.workspaces.design.mode == "drawing"


def test_design_workspace_tabs_and_drawing(make_app):
    a = make_app()

    class Bar:
        def __init__(self):
            self.tab = tk.StringVar(a.root, "features")

    class Ws:
        mode = "model"

        def __init__(self):
            self.bar = Bar()

        def tab_changed(self, name):
            self.bar.tab.set(name)
            self.mode = "drawing" if name == "drawing" else "model"

    a.go_step("geometry")
    ws = Ws()
    a.workspaces.opened(ws)
    items = [("|tab", "Solid", "", None, ""), ("x", "X", "", lambda: None, ""),
             ("|tab", "Surface", "", None, ""), ("y", "Y", "", lambda: None, "")]
    a.set_context(items, owner=ws.bar)
    a.choose_tab("Surface")
    a.switch_workspace("drawing")
    assert a.workspace() == "drawing" and a.ws_button.cget("text") == "DRAWING \u25be"
    a.switch_workspace("design")
    assert a.workspace() == "design"
    a.set_context(items, owner=ws.bar)
    assert a.ribbon.shown_tab == "Surface"
    a.set_context(items[:2], owner=ws.bar)
    assert a.ribbon.shown_tab == "Solid"
    a.set_modes(None)
    assert not a.modes.winfo_children()


def test_set_command_bar_gives_the_ribbon_back(make_app):
    a = make_app()
    a.show_step("mesh")
    names = list(a.ribbon.widgets)
    a.set_command_bar(None)
    assert list(a.ribbon.widgets) == names
    a.set_context([("x", "X", "", lambda: None, "")], owner="bar")
    a.set_command_bar("bar")
    assert list(a.ribbon.widgets) == ["x"]
    a.set_command_bar(None)
    assert a.ribbon.widgets == {} and a.ribbon_contexts.owner is None


# -- Simulation ribbon ------------------------------------------------------------------

def test_simulation_ribbon(make_app, monkeypatch):
    a = make_app()
    items = a._simulation_items()
    assert len(items) == 28 and items is not a._simulation_items()
    names = [it[0] for it in items if not it[0].startswith("|")]
    assert len(names) == len(set(names))
    tabs = [it[1] for it in items if it[0] == "|tab"]
    groups = [it[1] for it in items if it[0] == "|group"]
    assert tabs == ["Setup", "Results"]
    assert groups == ["Study", "Model", "Materials", "Loads", "Mesh", "Solve", "Results",
                      "Animate", "Export"]
    a.toggle_inspector(False)
    a.show_step("analysis")
    a.ribbon.widgets["mesh_step"].invoke()
    assert a.step == "mesh" and a.inspector_shown()
    a.results.anim = {"kind": "deform", "k": 0, "after": None}  # playing
    a._sync_animation()
    assert a.ribbon.widgets["anim_play"].instate(["disabled"])
    assert not a.ribbon.widgets["anim_stop"].instate(["disabled"])
    a.stop_animation(redraw=False)
    assert not a.ribbon.widgets["anim_play"].instate(["disabled"])
    assert a.ribbon.widgets["anim_stop"].instate(["disabled"])


def test_simulation_ribbon_captions_follow_the_language(make_app, catalogue):
    a = make_app()
    catalogue({"Study": "Étude", "Materials": "Matériaux", "Loads": "Charges"})
    items = a._simulation_items()
    groups = [it[1] for it in items if it[0] == "|group"]
    assert groups[:4] == ["Étude", "Model", "Matériaux", "Charges"]
    a.show_step("mesh")
    a.root.update()
    captions = [str(c.cget("text")).split(" ")[0] for c in a.ribbon._captions]
    assert captions[:4] == ["ÉTUDE", "MODEL", "MATÉRIAUX", "CHARGES"]


def test_simulation_ribbon_is_the_same_in_every_state(make_app):
    a = make_app()
    first = [(it[0], it[1], it[2], it[4] if len(it) > 4 else "") for it in a._simulation_items()]
    a.set_analysis("cfd", 3, ask=False)
    a.session.take_result({"fields": {}}, None, None)
    again = [(it[0], it[1], it[2], it[4] if len(it) > 4 else "") for it in a._simulation_items()]
    assert again == first


# -- key bindings -------------------------------------------------------------------------

def test_step_keys_and_command_keys(make_app, _private_display, monkeypatch):
    a = make_app(screen=_private_display)
    calls = []
    for owner, name, seen in ((a.document, "undo", "undo"), (a.document, "redo", "redo"),
                              (a.document, "save", "save_project"),
                              (a.commands, "search_commands", "search_commands"),
                              (a.examples, "new_project", "new_project")):
        monkeypatch.setattr(owner, name, lambda *args, n=seen, **kw: calls.append((n, args, kw)))
    a._bind_keys()
    w = a.viewer
    _press(a, w, "<Control-Key-3>")
    assert a.step == "mesh"
    step = a.step
    _press(a, w, "<Control-Key-8>")
    assert a.step == step
    for pattern, state, want in (
            ("<Control-z>", 4, ("undo", (), {})),
            ("<Control-Z>", 4 | 1, ("redo", (), {})),
            ("<Control-Z>", 4 | 2, ("undo", (), {})),
            ("<Control-y>", 4, ("redo", (), {})),
            ("<Control-s>", 4, ("save_project", (), {})),
            ("<Control-S>", 4 | 1, ("save_project", (), {"as_new": True})),
            ("<Control-S>", 4 | 2, ("save_project", (), {})),
            ("<Control-N>", 4 | 2, ("new_project", (), {})),
            ("<Control-k>", 4, ("search_commands", (), {})),
            ("<Control-K>", 4 | 1, ("search_commands", (), {})),
            ("<Control-P>", 4 | 1, ("search_commands", (), {}))):
        calls.clear()
        _press(a, a.search_entry, pattern, state=state)
        assert calls == [want], pattern


def test_f10_toggles_the_bottom_panel_and_breaks(make_app, _private_display):
    a = make_app(screen=_private_display)
    seen = []
    a.root.bind_class("all", "<F10>", lambda e: seen.append("all"), add="+")
    for want in (not a.bottom_shown(), a.bottom_shown()):
        _press(a, a.viewer, "<F10>")
        assert a.bottom_shown() == want
    assert seen == []


def test_letters_in_text_fields_are_typed_not_view_keys(make_app, _private_display, monkeypatch):
    a = make_app(screen=_private_display)
    homes = []
    monkeypatch.setattr(a.viewer, "home", lambda: homes.append(1))
    a._search_hint(False)
    a.search_entry.focus_force()
    a.root.update()
    a.search_entry.event_generate("<KeyPress>", keysym="f")
    a.root.update()
    assert a.search.get() == "f" and homes == []
    _press(a, a.viewer, "<KeyPress>", keysym="f")
    assert homes == [1]


def test_keys_act_once_after_rebuilds(make_app, _private_display, monkeypatch):
    a = make_app(screen=_private_display)
    a.set_theme("dark")
    a.set_theme("light")
    a.root.update()         # the rebuild ends in the event loop
    from qorvane.gui._viewchoices import COLOURMAPS
    a.settings["view"]["cmap"] = list(COLOURMAPS)[0]
    _press(a, a.viewer, "<KeyPress>", keysym="c")
    assert a.settings["view"]["cmap"] == list(COLOURMAPS)[1]


# -- view keys ---------------------------------------------------------------------------

class _Event:
    def __init__(self, keysym, state=0):
        self.keysym, self.state = keysym, state


@pytest.fixture
def viewer_calls(make_app, monkeypatch):
    a = make_app()
    calls = []
    for name in ("home", "view_preset", "zoom", "roll", "rotate", "pan_fraction",
                 "toggle_particles", "toggle_projection"):
        monkeypatch.setattr(a.viewer, name, lambda *args, n=name: calls.append((n,) + args))
    monkeypatch.setattr(a.commands, "typing", lambda: False)
    return a, calls


@pytest.mark.parametrize("keysym, state, dim, call", [
    ("f", 0, 3, ("home",)), ("F", 1, 3, ("home",)), ("Home", 0, 2, ("home",)),
    ("i", 0, 3, ("view_preset", "iso")), ("Z", 2, 3, ("view_preset", "z")),
    ("equal", 0, 2, ("zoom", 0.8)), ("KP_Add", 0, 2, ("zoom", 0.8)),
    ("underscore", 1, 2, ("zoom", 1.25)), ("minus", 0, 2, ("zoom", 1.25)),
    ("Left", 1, 3, ("roll", 10)), ("Right", 1, 3, ("roll", -10)),
    ("Left", 1, 2, ("pan_fraction", -0.1, 0)), ("Up", 1, 3, ("rotate", 0, 10)),
    ("Down", 0, 2, ("pan_fraction", 0, -0.1)), ("o", 0, 3, ("toggle_projection",)),
    ("f", 4, 3, None), ("f", 8, 3, None), ("q", 0, 3, None), ("t", 0, 2, None),
])
def test_view_keys_move_the_view(viewer_calls, keysym, state, dim, call):
    a, calls = viewer_calls
    a.viewer.dim = dim
    got = a._view_key(_Event(keysym, state))
    assert calls == ([call] if call else [])
    assert got == ("break" if call else None)


def test_t_switches_to_free_rotation_and_checks_the_menu(viewer_calls):
    a, _calls = viewer_calls
    a.viewer.dim = 3
    a.settings["view"].pop("orbit", None)
    assert a._view_key(_Event("t")) == "break"
    assert a.settings["view"]["orbit"] == "free" and a.free_rotation.get()
    assert settings_mod.load()["view"]["orbit"] == "free"
    assert a.status_mid.cget("text").startswith("Free rotation: drag to turn")


def test_c_past_the_last_colour_scale_gives_the_first(viewer_calls):
    from qorvane.gui._viewchoices import COLOURMAPS
    a, _calls = viewer_calls
    # A step whose redraw writes no title of its own over the hint.
    a.go_step("mesh")
    keys_ = list(COLOURMAPS)
    for before, after in ((keys_[-1], keys_[0]), ("not a map", keys_[0]), (None, keys_[0])):
        if before is None:
            a.settings["view"].pop("cmap", None)
        else:
            a.settings["view"]["cmap"] = before
        a._view_key(_Event("c"))
        assert a.settings["view"]["cmap"] == after
    assert a.status_mid.cget("text") == "Colour scale: " + COLOURMAPS[keys_[0]]


@pytest.mark.parametrize("keysym", ["s", "e", "k", "space"])
def test_results_keys_do_nothing_elsewhere(viewer_calls, keysym):
    a, _calls = viewer_calls
    a.viewer.dim = 3
    a.show_step("mesh")
    view, state = dict(a.settings["view"]), dict(a.view_state)
    assert a._view_key(_Event(keysym)) is None
    assert (a.settings["view"], a.view_state) == (view, state)


def test_results_keys_in_results(viewer_calls):
    a, _calls = viewer_calls

    class Mesh3:
        dim = 3

    a.show_step("results")
    assert a._view_key(_Event("k")) is None
    a.session.take_result(None, Mesh3(), None)
    a._view_key(_Event("k"))
    assert a.view_state["section"] == {"on": True, "axis": "x", "value": None, "flat": False,
                                       "arrows": True}
    a._view_key(_Event("k"))
    assert a.view_state["section"]["on"] is False
    a._view_key(_Event("e"))
    assert a.view_state["edges"] is True
    assert settings_mod.load()["view"] == a.settings["view"]


# -- menus ------------------------------------------------------------------------------------

def test_menu_bar(make_app):
    a = make_app()
    bar = _bar(a)
    assert [e[1] for e in _entries(bar)] == ["File", "Edit", "Run", "View", "Help"]
    file_rows = _entries(_submenu(a, bar, "File"))
    assert [e[1] for e in file_rows if e[0] == "cascade"] == ["Open recent", "Examples",
                                                             "Tutorials"]
    assert file_rows[-1] == ("command", "Quit", "Ctrl+Q")
    view = _entries(_submenu(a, bar, "View"))
    assert [(e[1], e[2]) for e in view[:7]] == [
        (app_mod.tr(s[1]), "Ctrl+%d" % n) for n, s in enumerate(app_mod.STEPS, 1)]
    assert view[10][0] == "checkbutton" and view[10][2] == "T"


def test_menus_follow_the_language(make_app, catalogue):
    a = make_app()
    catalogue({"Ctrl": "Strg", "Shift": "Umschalt", "File": "Datei"})
    a._rebuild()
    bar = _bar(a)
    rows = _entries(_submenu(a, bar, "Datei"))
    assert rows[8][2] == "Strg+Umschalt+S"
    assert _entries(_submenu(a, bar, "View"))[0][2] == "Strg+1"
    assert _entries(_submenu(a, bar, "Run"))[3][2] == "F5"


def test_examples_by_dimension_and_category(make_app, monkeypatch):
    table = [("Beam (2D)",), ("Pipe flow (3D)",), ("Plate (2D)",)]
    cats = {"mechanical": "Mechanical", "fluid": "Fluid", "thermal": "Thermal",
            "dynamics": "Dynamics (QorDyn)"}
    where = {(2, "mechanical"): [0, 2], (3, "fluid"): [1]}
    monkeypatch.setattr(_examples, "example_tables",
                        lambda: (cats, table, lambda d, c: where.get((d, c), [])))
    monkeypatch.setattr(_examples, "tutorial_tables",
                        lambda: ([{"title": "First steps"}],
                                 lambda d, c: [0] if (d, c) == (2, "thermal") else []))
    a = make_app()
    opened = []
    monkeypatch.setattr(a.examples, "open_template", lambda i: opened.append(i))
    m = tk.Menu(a.root, tearoff=False)
    a._file_items(m)
    ex = _submenu(a, m, "Examples")
    assert [e[1] for e in _entries(ex)] == ["2D", "3D"]
    two = _submenu(a, ex, "2D")
    assert [e[1] for e in _entries(two)] == list(cats.values())
    mech = _submenu(a, two, "Mechanical")
    assert [e[1] for e in _entries(mech)] == ["Beam (2D)", "Plate (2D)"]
    assert _entries(_submenu(a, two, "Fluid")) == []
    mech.invoke(1)
    assert opened == [2]
    tut = _submenu(a, m, "Tutorials")
    assert [e[1] for e in _entries(_submenu(a, tut, "2D"))] == ["Thermal: First steps"]
    assert _entries(_submenu(a, tut, "3D")) == []


def test_title_popup_has_the_file_items(make_app, monkeypatch):
    a = make_app()
    posted = []
    monkeypatch.setattr(tk.Menu, "tk_popup",
                        lambda self, x, y: posted.append(_entries(self)))
    a._title_menu()
    assert posted == [_entries(_submenu(a, _bar(a), "File"))]


def test_free_rotation_mark_starts_from_the_settings(make_app):
    for orbit, on in (("free", True), ("turntable", False), ("other", False)):
        a = make_app(view=dict(settings_mod.DEFAULTS["view"], orbit=orbit))
        assert a.free_rotation.get() is on
    i = 10
    view = _submenu(a, _bar(a), "View")
    view.invoke(i)
    assert a.free_rotation.get() and a.settings["view"]["orbit"] == "free"
    view.invoke(i)
    assert not a.free_rotation.get() and a.settings["view"]["orbit"] == "turntable"


# -- recent files and settings changes ------------------------------------------------------

@pytest.fixture
def short_dir():
    """A folder with a short path, for exact path lengths."""
    import shutil
    import tempfile
    d = tempfile.mkdtemp(prefix="qv", dir="/tmp")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def test_recent_submenu(make_app, short_dir):
    import pathlib
    tmp_path = pathlib.Path(short_dir)
    a = make_app()
    m = tk.Menu(a.root, tearoff=False)
    a.settings["recent"] = []
    a._fill_recent(m)
    assert _entries(m) == [("command", "(none yet)", "")] and m.entrycget(0, "state") == "disabled"
    first, gone = tmp_path / "a.qorvane", tmp_path / "gone.qorvane"
    deep = tmp_path / ("d" * (70 - len(str(tmp_path)) - 1))
    first.write_text("{}")
    deep.write_text("{}")
    assert len(str(deep)) == 70
    a.settings["recent"] = [str(first), str(gone), str(deep)]
    a._fill_recent(m)
    assert [e[1] for e in _entries(m)] == ["1  " + str(first), "2  ..." + str(deep)[-67:], "",
                                           "Clear the list"]
    m.invoke(3)
    assert settings_mod.load()["recent"] == []
    a._fill_recent(m)
    assert _entries(m)[0][1] == "(none yet)"


def test_a_recent_path_with_line_breaks_is_listed_on_one_line(make_app, short_dir):
    import pathlib
    path = pathlib.Path(short_dir) / "two\nlines\x07.qorvane"
    path.write_text("{}")
    a = make_app()
    a.settings["recent"] = [str(path)]
    m = tk.Menu(a.root, tearoff=False)
    a._fill_recent(m)
    assert m.entrycget(0, "label") == "1  %s/two lines.qorvane" % short_dir


@pytest.mark.parametrize("length, shown", [(69, None), (70, 70)])
def test_recent_paths_are_cut_at_70(make_app, short_dir, length, shown):
    import pathlib
    tmp_path = pathlib.Path(short_dir)
    a = make_app()
    path = tmp_path / ("p" * (length - len(str(tmp_path)) - 1))
    path.write_text("")
    a.settings["recent"] = [str(path)]
    m = tk.Menu(a.root, tearoff=False)
    a._fill_recent(m)
    label = m.entrycget(0, "label")[3:]
    assert label == (str(path) if shown is None else "..." + str(path)[-67:])


def _runs(dump):
    """The dumped text as (text, tags) runs, "sel" left out, neighbours joined."""
    runs, tags = [], []
    for kind, value, _index in dump:
        if kind == "tagon" and value != "sel":
            tags.append(value)
        elif kind == "tagoff" and value in tags:
            tags.remove(value)
        elif kind == "text":
            if runs and runs[-1][1] == tuple(tags):
                runs[-1] = (runs[-1][0] + value, runs[-1][1])
            else:
                runs.append((value, tuple(tags)))
    return runs


def test_theme_change_rebuilds_and_keeps_the_state(make_app):
    a = make_app()
    a.log("plain")
    a.log("failed", "err")
    a.log("done", "ok")
    a.msg.tag_add("sel", "1.0", "1.5")
    before = _runs(a.msg.dump("1.0", "end-1c", text=True, tag=True))
    a.shell.ns["answer"] = 42
    a.shell.history.append("answer = 42")
    ns, history = a.shell.ns, a.shell.history
    a.show_step("results")
    a.session.take_result({"fields": {"t": {"label": "Temperature", "values": [0.0]}},
                           "default": "t"}, None, None)
    dialog = tk.Toplevel(a.root)
    old_viewer, old_msg = a.viewer, a.msg
    a.set_theme("dark")
    a.root.update()         # the rebuild ends in the event loop
    assert a.viewer is not old_viewer and not old_msg.winfo_exists()
    after = a.msg.dump("1.0", "end-1c", text=True, tag=True)
    assert _runs(after) == before and "sel" not in a.msg.tag_names("1.0")
    assert a.shell.ns is ns and a.shell.history is history
    assert (a.step, a.result["default"]) == ("results", "t")
    assert dialog.winfo_exists()
    assert settings_mod.load()["theme"] == "dark"


def test_a_theme_change_is_made_in_short_callbacks_of_its_own(make_app, monkeypatch):
    # The whole rebuild in the click's callback held the window 0.6 s on one CPU: the
    # click shows a note, and the look, the widgets and then the step and view are
    # each made in a callback of their own.
    a = make_app()
    a.show_step("mesh")
    a.root.update()
    live, seen = a.live_settings, []
    for name in ("_remake_widgets", "_show_again"):
        real = getattr(live, name)
        monkeypatch.setattr(live, name, lambda *args, real=real, name=name: (
            seen.append(name), real(*args))[1])
    real_next = live._next_stage
    monkeypatch.setattr(live, "_next_stage", lambda: (seen.append("callback"), real_next()))
    old_viewer = a.viewer
    a.set_theme("dark")
    assert seen == [] and a.viewer is old_viewer
    a.root.update()
    assert seen == ["callback", "callback", "_remake_widgets", "callback", "_show_again"]
    assert a.viewer is not old_viewer and a.step == "mesh" and a.panel is not None
    assert settings_mod.load()["theme"] == "dark"
    # a change asked for while one is being made finishes that one first
    a.set_theme("light")
    a.set_theme("dark")
    a.root.update()
    assert a.settings["theme"] == "dark" and a.panel is not None and not live._stages


def _zoom(v):
    """The view's zoom: the OpenGL pane's half height or the 3D axes' x range."""
    if v.gl_active:
        return v.gl.half
    lo, hi = v.ax.get_xlim()
    return hi - lo


@pytest.mark.parametrize("renderer", ["auto", "matplotlib"])
@pytest.mark.parametrize("change", [{"theme": "light"}, {"language": "de"}])
def test_a_rebuild_keeps_the_view_furniture_zoom_and_status(make_app, renderer, change):
    from qorvane.gui import templates as T
    a = make_app(theme="dark")
    a.settings["view"]["renderer"] = renderer
    a.root.geometry("1600x900+0+0")
    a.load_project(T.beam_modal_3d(), None)
    a.generate_mesh(wait=True)
    a.show_step("mesh", save=False)
    a.root.update()
    v = a.viewer
    v.zoom(0.5)
    a.root.update()
    zoom, w = _zoom(v), tuple(v.camera.w)
    try:
        a.apply_settings(dict(a.settings, **change))
        a.root.update()
        v = a.viewer
        bar = v.viewbar
        assert bar._shown == [bar.fit, bar.orient_button, bar.persp]
        assert all(b.winfo_ismapped() for b in bar._shown) and bar.cube.winfo_ismapped()
        assert _zoom(v) == pytest.approx(zoom) and tuple(v.camera.w) == pytest.approx(w)
        assert a.status_left.cget("text") == i18n.tr("Mesh ready.")
    finally:
        i18n.set_language("en")
    if "language" in change:
        assert a.status_left.cget("text") != "Mesh ready."


def _pump(a, n=30):
    for _ in range(n):
        a.root.update()


def _new_design(a):
    """The Design workspace of a new drawing, past its choice of a sketch plane."""
    a.new_drawing()
    _pump(a)
    ws = a.workspaces.design
    if ws is None:
        pytest.skip("no design workspace")
    ws.cancel_plane()
    _pump(a)
    return a.workspaces.design


@pytest.mark.parametrize("change", [{"language": "de"}, {"units": {"preset": "mm", "custom": {}}}])
def test_a_settings_change_keeps_an_open_sketch_and_the_drawing_workspace(make_app, change):
    # a change of language rebuilt the window into the Design workspace, and one of
    # units showed the step anew: the sketch being drawn and the feature being made
    # were gone
    from qorvane import sketch
    from qorvane.gui._designtree import new_feature
    a = make_app()
    flip = [dict(a.settings, **change), dict(a.settings)]

    def apply():
        a.apply_settings(copy.deepcopy(flip[0]))
        flip.reverse()
    ws = _new_design(a)
    ws.open_property(new_feature("extrude", "add", ws.feats, "XY"), len(ws.feats), True)
    ws.prop.v["name"].set("Boss")
    ws.prop.edit_sketch("sketch")
    ed = ws.editor
    made = []
    ed.change(lambda: made.append(sketch.add_line(
        ed.sk, sketch.add_point(ed.sk, 0.0, 0.0), sketch.add_point(ed.sk, 0.02, 0.01))))
    drawn = [e["id"] for e in ed.sk["entities"]]
    _pump(a)
    apply()
    _pump(a)
    ws = a.workspaces.design
    assert ws.mode == "sketch" and ws.prop.f["name"] == "Boss"
    assert [e["id"] for e in ws.editor.sk["entities"]] == drawn and made[0] in drawn
    assert ws.editor.changed() and len(ws.editor.undo_stack) == 1
    ws.editor.finish()
    _pump(a)
    assert ws.mode == "property"
    assert [e["id"] for e in ws.prop.get_sketch("sketch")["entities"]] == drawn
    ws.prop.v["name"].set("Boss 2")                   # a feature panel alone stays too
    apply()
    _pump(a)
    ws = a.workspaces.design
    assert ws.mode == "property" and ws.prop.v["name"].get() == "Boss 2"
    assert [e["id"] for e in ws.prop.get_sketch("sketch")["entities"]] == drawn
    ws.prop.cancel()
    _pump(a)
    assert ws.feats == []                              # nothing was made behind the user's back
    a.switch_workspace("drawing")
    _pump(a)
    try:
        apply()
        _pump(a)
        assert a.workspace() == "drawing"
    finally:
        i18n.set_language("en")


@pytest.mark.parametrize("before, after, typed, depth", [
    ("de", "en", "2,5", 0.0025),     # was lost: read as English, "2,5" is no number
    ("fr", "ja", "1,5e1", 0.015),
    ("en", "de", "7.5", 0.0075),
])
def test_a_feature_value_typed_before_a_language_change_is_kept(make_app, before, after,
                                                                typed, depth):
    from qorvane.gui._designtree import new_feature
    a = make_app(language=before, units={"preset": "mm", "custom": {}})
    try:
        ws = _new_design(a)
        ws.open_property(new_feature("extrude", "add", ws.feats, "XY"), len(ws.feats), True)
        _pump(a)
        entry = ws.prop.widgets["depth"]
        click(a.root, entry)
        press_keys(a.root, entry, ["Control-a"] + [KEY_NAMES.get(c, c) for c in typed])
        a.apply_settings(dict(copy.deepcopy(a.settings), language=after))
        _pump(a)
        ws = a.workspaces.design
        assert ws.mode == "property"
        assert ws.prop.q["depth"] == pytest.approx(depth)
        assert float(ws.prop.v["depth"].get()) == pytest.approx(depth * 1000)
    finally:
        i18n.set_language("en")


@pytest.mark.parametrize("before, after, typed, depth, shown", [
    ("mm", "si", "25", 0.025, 0.025),       # was read as 25 m once the form showed metres
    ("si", "mm", "0.02", 0.02, 20.0),       # was 0.02 mm
])
def test_a_feature_value_typed_before_a_units_change_is_kept(make_app, before, after, typed,
                                                             depth, shown):
    from qorvane.gui._designtree import new_feature
    a = make_app(units={"preset": before, "custom": {}})
    ws = _new_design(a)
    ws.open_property(new_feature("extrude", "add", ws.feats, "XY"), len(ws.feats), True)
    _pump(a)
    entry = ws.prop.widgets["depth"]
    click(a.root, entry)
    press_keys(a.root, entry, ["Control-a"] + [KEY_NAMES.get(c, c) for c in typed])
    a.apply_settings(dict(copy.deepcopy(a.settings), units={"preset": after, "custom": {}}))
    _pump(a)
    ws = a.workspaces.design
    assert ws.mode == "property"
    assert ws.prop.q["depth"] == pytest.approx(depth)
    assert float(ws.prop.v["depth"].get()) == pytest.approx(shown)


def test_the_toolbar_undo_and_redo_follow_the_sketch_being_drawn(make_app):
    # While a sketch is edited, Undo and Redo act on its own history: the toolbar's
    # buttons stayed greyed out (the project's stacks) and a click did nothing.
    from qorvane import sketch
    from qorvane.gui._designtree import new_feature
    a = make_app()
    ws = _new_design(a)
    ws.open_property(new_feature("extrude", "add", ws.feats, "XY"), len(ws.feats), True)
    ws.prop.edit_sketch("sketch")
    _pump(a)
    undo, redo = a.tool_buttons["undo"], a.tool_buttons["redo"]
    ed = ws.editor
    assert undo.instate(["disabled"]) and redo.instate(["disabled"])
    ed.change(lambda: sketch.add_line(
        ed.sk, sketch.add_point(ed.sk, 0.0, 0.0), sketch.add_point(ed.sk, 0.02, 0.01)))
    _pump(a)
    drawn = [e["id"] for e in ed.sk["entities"]]
    assert drawn and not undo.instate(["disabled"]) and redo.instate(["disabled"])
    undo.invoke()
    _pump(a)
    assert ed.sk["entities"] == []
    assert undo.instate(["disabled"]) and not redo.instate(["disabled"])
    redo.invoke()
    _pump(a)
    assert [e["id"] for e in ed.sk["entities"]] == drawn
    assert not undo.instate(["disabled"]) and redo.instate(["disabled"])
    ed.finish()
    _pump(a)
    # back in the feature: the buttons follow the project's stacks again
    assert ws.mode == "property"
    assert undo.instate(["disabled"]) == (not a.document.undo_stack)
    assert redo.instate(["disabled"]) == (not a.document.redo_stack)


@pytest.mark.parametrize("draw, leave, asked, quits", [
    (False, True, False, True),      # an untouched sketch goes without a question
    (True, False, True, False),      # kept: the window stays and so does the sketch
    (True, True, True, True),
])
def test_quitting_asks_about_a_sketch_being_drawn(make_app, boxes, draw, leave, asked,
                                                 quits):
    # the sketch is in no project until it is finished: Quit closed the window over it
    from qorvane import sketch
    from qorvane.gui._designtree import new_feature
    a = make_app()
    ws = _new_design(a)
    ws.open_property(new_feature("extrude", "add", ws.feats, "XY"), len(ws.feats), True)
    ws.prop.edit_sketch("sketch")
    ed = ws.editor
    if draw:
        ed.change(lambda: sketch.add_line(ed.sk, sketch.add_point(ed.sk, 0.0, 0.0),
                                          sketch.add_point(ed.sk, 0.02, 0.01)))
    a.document.saved_key = _key(a.project)     # nothing else is unsaved
    boxes.answers["askyesno"] = leave
    a.quit()
    question = ("askyesno", "Leave the sketch", "Leave the sketch without your changes?")
    assert (question in boxes.calls) is asked
    assert not boxes.titles("askyesnocancel")
    try:
        alive = bool(a.root.winfo_exists())
    except tk.TclError:
        alive = False
    assert alive is not quits
    if not quits:
        assert ws.mode == "sketch" and ws.editor is ed and ed.changed()


def _sketch_with_a_dimension(a, **settings):
    """The Design workspace editing the sketch of a new extrusion that holds a 20 mm
    line and its distance dimension (the editor opens unchanged); the editor and the
    dimension's id."""
    from qorvane import sketch
    from qorvane.gui._designtree import new_feature
    ws = _new_design(a)
    f = new_feature("extrude", "add", ws.feats, "XY")
    sk = f["params"]["sketch"]
    line = sketch.add_line(sk, sketch.add_point(sk, 0.0, 0.0), sketch.add_point(sk, 0.02, 0.0))
    did = sketch.dimension(sk, "distance", [line], pos=(0.01, 0.005))["id"]
    ws.open_property(f, len(ws.feats), True)
    ws.prop.edit_sketch("sketch")
    _pump(a)
    assert not ws.editor.changed()
    return ws.editor, did


def _type_into_entry(a, ed, did, text):
    """Open the dimension's entry and type ``text`` over it (None: left as it opens)."""
    ed.edit_dimension(did)
    _pump(a)
    if text is not None:
        ed._entry.delete(0, "end")
        ed._entry.insert(0, text)
    _pump(a)


@pytest.mark.parametrize("typed, leave, asked, quits", [
    (None, True, False, True),       # an entry left as it opened is no change
    ("25", False, True, False),      # kept: the sketch stays with the entry as typed
    ("25", True, True, True),
])
def test_quitting_asks_about_a_value_typed_into_the_sketch_entry(make_app, boxes, typed,
                                                                leave, asked, quits):
    # the entry was closed first and, the sketch otherwise untouched, the window quit over
    # the typed value without a question
    a = make_app(units={"preset": "mm", "custom": {}})
    ed, did = _sketch_with_a_dimension(a)
    _type_into_entry(a, ed, did, typed)
    a.document.saved_key = _key(a.project)
    boxes.answers["askyesno"] = leave
    a.quit()
    question = ("askyesno", "Leave the sketch", "Leave the sketch without your changes?")
    assert (question in boxes.calls) is asked
    try:
        alive = bool(a.root.winfo_exists())
    except tk.TclError:
        alive = False
    assert alive is not quits
    if not quits:
        ws = a.workspaces.design
        assert ws.mode == "sketch" and ws.editor is ed
        assert ed._entry is not None and ed._entry.get() == typed
        ed.finish()
        _pump(a)
        dims = ws.prop.get_sketch("sketch")["dims"]
        assert dims[0]["value"] == pytest.approx(0.025)


@pytest.mark.parametrize("leave, save, stays", [
    ("new", None, True),        # Cancel at the save question: nothing is left
    ("quit", None, True),
    ("open recent", None, True),
    ("new", False, False),      # not saved: the project goes, the sketch with it
])
def test_a_value_typed_into_the_sketch_entry_stays_when_the_save_question_is_cancelled(
        make_app, boxes, tmp_path, leave, save, stays):
    # "Leave the sketch?" answered Yes closed the entry before the save question, so its
    # Cancel kept the sketch open without the value typed
    a = make_app(units={"preset": "mm", "custom": {}})
    ed, did = _sketch_with_a_dimension(a)
    _type_into_entry(a, ed, did, "25")
    a.document.saved_key = None         # the project has unsaved changes too
    boxes.answers["askyesno"] = True
    boxes.answers["askyesnocancel"] = save
    if leave == "new":
        a.new_drawing()
    elif leave == "quit":
        a.quit()
    else:
        from qorvane.gui import project as P
        other = tmp_path / "other.qorvane"
        P.save(P.new_project(), str(other))
        a.open_project(str(other))
    _pump(a)
    assert boxes.titles("askyesnocancel") == ["Save changes?"]
    ws = a.workspaces.design
    if not stays:
        assert ws.mode != "sketch"
        return
    assert a.root.winfo_exists() and ws.mode == "sketch" and ws.editor is ed
    assert ed._entry is not None and ed._entry.get() == "25"
    ed.finish()
    _pump(a)
    dims = ws.prop.get_sketch("sketch")["dims"]
    assert dims[0]["value"] == pytest.approx(0.025)


@pytest.mark.parametrize("language, event, typed, value, entry", [
    # the language or units change: the text is read as it was typed
    ("de", "language en", "2,5", 0.0025, None),
    ("en", "units m", "25", 0.025, None),
    ("en", "units m", "w + 1", 0.005, None),
    # nothing changes the reading: the entry opens again as it was, nothing entered yet
    ("en", "theme", "2", 0.02, "2"),
    ("en", "step shown anew", "2", 0.02, "2"),
    ("en", "step shown anew, the Python prompt typed into", "2", 0.02, "2"),
    # refused as typed: it comes back, with its word
    ("de", "language en", "2.500", 0.02, "2.500"),
    ("en", "theme", "abc", 0.02, "abc"),
])
def test_a_value_being_typed_into_the_sketch_entry_stays_when_the_window_is_made_again(
        make_app, _private_display, language, event, typed, value, entry):
    # the entry was closed as the Design workspace was shown anew: the typed value was
    # gone without a word
    a = make_app(screen=_private_display, language=language,
                 units={"preset": "mm", "custom": {}})
    try:
        ed, did = _sketch_with_a_dimension(a)
        g = a.project["geometry"]
        g["parameters"] = [{"name": "w", "expr": {"text": "4 mm", "unit": "mm"},
                            "comment": ""}]
        a.root.focus_force()
        _type_into_entry(a, ed, did, typed)
        if "Python" in event:
            a.focus_console()
            _pump(a)
        keyboard = a.shell.entry if "Python" in event else ed._entry
        assert a.root.focus_get() is keyboard
        steps = len(ed.undo_stack)
        if event.startswith("language"):
            a.apply_settings(dict(copy.deepcopy(a.settings), language=event.split()[1]))
        elif event.startswith("units"):
            a.apply_settings(dict(copy.deepcopy(a.settings),
                                  units={"preset": "si", "custom": {}}))
        elif event == "theme":
            a.set_theme("dark" if a.settings.get("theme") != "dark" else "light")
        else:
            a.workspaces.show_step_anew(a.step)
        a.live_settings.settle()
        _pump(a)
        ws = a.workspaces.design
        ed = ws.editor
        assert ws.mode == "sketch" and ed is not None
        dim = next(d for d in ed.sk["dims"] if d["id"] == did)
        assert dim["value"] == pytest.approx(value)
        if entry is None:
            assert ed._entry is None and len(ed.undo_stack) == steps + 1
            return
        assert ed._entry is not None and ed._entry.get() == entry
        assert len(ed.undo_stack) == steps
        if "Python" in event:
            # the entry opened again does not take the keyboard from the prompt
            assert a.root.focus_get() is not ed._entry
        elif not event.startswith(("language", "theme")):
            assert a.root.focus_get() is ed._entry
        if typed == "2":
            # the user types on where the cursor was
            ed._entry.focus_force()
            ed._entry.insert("insert", "5")
            ed._entry.event_generate("<Return>")
            _pump(a)
            dim = next(d for d in ed.sk["dims"] if d["id"] == did)
            assert dim["value"] == pytest.approx(0.025)
        elif event.startswith("language"):
            assert "2.500" in ed.status_label.cget("text")
    finally:
        i18n.set_language("en")


@pytest.mark.parametrize("case, asked", [
    ("new, nothing drawn", False),     # as its Cancel: nothing of the user's is lost
    ("new, sketch drawn", True),       # the finished sketch lives in the form until OK
    ("edit, unchanged", False),
    ("edit, renamed", True),
    ("edit, sketch redrawn", True),    # the sketch left with its tick, the feature not OK'd
])
def test_quitting_asks_about_a_feature_form_holding_work(make_app, boxes, case, asked):
    from qorvane import sketch
    from qorvane.gui._designtree import new_feature
    a = make_app()
    ws = _new_design(a)
    f = new_feature("extrude", "add", ws.feats, "XY")
    f["name"] = "Boss"
    sk = f["params"]["sketch"]
    if case != "new, nothing drawn":
        sketch.add_line(sk, sketch.add_point(sk, 0.0, 0.0), sketch.add_point(sk, 0.02, 0.01))
    if case.startswith("edit"):
        ws.feats.append(copy.deepcopy(f))
        ws.open_property(copy.deepcopy(f), 0, False)
        if case == "edit, renamed":
            ws.prop.v["name"].set("Boss 2")
        if case == "edit, sketch redrawn":
            redrawn = copy.deepcopy(ws.prop.get_sketch("sketch"))
            sketch.add_point(redrawn, 0.05, 0.05)
            ws.prop.set_sketch("sketch", redrawn)
    else:
        ws.open_property(f, len(ws.feats), True)
    _pump(a)
    a.document.saved_key = _key(a.project)     # nothing else is unsaved
    boxes.answers["askyesno"] = False
    a.quit()
    questions = [c for c in boxes.calls if c[0] == "askyesno"]
    if asked:
        assert questions == [("askyesno", "Leave the feature",
                              "'%s' is not in the design until you press OK. Leave it without "
                              "your changes?" % ws.prop.v["name"].get())]
        assert a.root.winfo_exists() and ws.mode == "property"
    else:
        assert questions == []
        with pytest.raises(tk.TclError):
            a.root.winfo_exists()


def test_a_mesh_made_from_the_drawing_or_a_feature_edit_leaves_them_open(make_app):
    from qorvane.gui import templates as T
    from qorvane.gui._designtree import new_feature
    a = make_app()
    a.load_project(T.bracket_3d(), None)
    a.go_step("geometry")
    _pump(a)
    if a.workspaces.design is None:
        pytest.skip("no design workspace")
    a.switch_workspace("drawing")
    _pump(a)
    a.generate_mesh(wait=True)
    _pump(a)
    assert a.mesh is not None and a.workspace() == "drawing"
    a.switch_workspace("design")
    _pump(a)
    ws = a.workspaces.design
    ws.open_property(new_feature("extrude", "add", ws.feats, "XY"), len(ws.feats), True)
    ws.prop.v["name"].set("Boss")
    a.generate_mesh(wait=True)
    _pump(a)
    ws = a.workspaces.design
    assert ws.mode == "property" and ws.prop.v["name"].get() == "Boss"


def test_units_change_resets_the_range_without_rebuild(make_app):
    a = make_app()
    a.settings["view"].update(range="manual", vmin="1", vmax="5")
    viewer = a.viewer
    new = dict(a.settings, units={"preset": "mm", "custom": {}})
    new["view"] = dict(a.settings["view"])
    a.apply_settings(new)
    assert a.viewer is viewer and a.viewer.view is new["view"]
    assert (new["view"]["range"], new["view"]["vmin"], new["view"]["vmax"]) == ("auto", "", "")
    assert a.settings is new


@pytest.mark.parametrize("units", [
    # the Preferences window lists every unit of the preset it keeps: the units shown are
    # the same, and a language switched with it dropped the range typed
    {"preset": "si", "custom": {"length": "m", "stress": "Pa"}},
    # a custom unit of a preset that is not "custom" shows nowhere
    {"preset": "si", "custom": {"length": "mm"}},
])
def test_the_colour_range_stays_when_the_units_shown_stay(make_app, units):
    a = make_app()
    a.settings["view"].update(range="manual", vmin="1", vmax="5")
    new = dict(a.settings, units=units)
    new["view"] = dict(a.settings["view"])
    a.apply_settings(new)
    assert (new["view"]["range"], new["view"]["vmin"], new["view"]["vmax"]) == ("manual", "1",
                                                                                "5")


def test_same_theme_does_not_rebuild(make_app):
    a = make_app()
    viewer = a.viewer
    a.set_theme("light")
    assert a.viewer is viewer


# -- message log and Python tab --------------------------------------------------------------

def test_log_lines_and_tags(make_app):
    a = make_app()
    a.toggle_bottom(False)
    a.msg.configure(state="normal")
    a.msg.delete("1.0", "end")
    a._unread = 0
    a.log("one\n\n  ")
    a.log("two", "ok")
    a.log("three", "no such tag")
    assert a._unread == 3 and not a.bottom_shown()
    lines = a.msg.get("1.0", "end-1c").split("\n")
    assert lines[-1] == ""
    assert all(re.match(r"^\d\d:\d\d:\d\d  .+$", line) for line in lines[:-1])
    assert [line[10:] for line in lines[:-1]] == ["one", "two", "three"]
    a.toggle_bottom(True, 2)
    a.log("failed", "err")
    assert a.bottom_shown() and a.bottom.index("current") == 0 and a._unread == 0
    a.toggle_bottom(False)
    a.log("bad", "err")
    assert a.bottom_shown() and a._unread == 0


def test_python_tab_namespace(make_app):
    a = make_app()
    ns = a.shell_namespace()
    assert set(ns) == {"qv", "np", "app", "project", "mesh", "result", "Study", "mm",
                       "materials", "show", "here"}
    assert ns["project"] is a.project and ns["mm"] == 0.001
    study = ns["here"]()
    assert study.project == a.project and study.project is not a.project


def test_show_here_loads_a_copy_marked_unsaved(make_app):
    a = make_app()
    a.project["name"] = "Bracket"
    a.shell.entry.delete(0, "end")
    a.shell.entry.insert(0, "show(here())")
    a.shell.run()
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")
    assert a.project["name"] == "Bracket" and a.dirty
    assert a.root.title() == "Bracket * - Qorvane"


def test_a_shown_study_is_asked_about_before_it_is_replaced(make_app, monkeypatch):
    a = make_app()
    asked = []
    monkeypatch.setattr(app_mod.messagebox, "askyesnocancel",
                        lambda *args, **kw: asked.append(args) or None)
    a.shell_namespace()["show"]({"name": "From the console"})
    assert a.dirty and asked == []
    assert a.document.confirm_discard() is False
    assert len(asked) == 1 and a.project["name"] == "From the console"


def test_show_of_a_solved_study_shows_results(make_app):
    a = make_app()

    class Result:
        raw = {"fields": {"t": {"label": "Temperature", "values": [0.0] * 6}}, "default": "t",
               "summary": "ok"}

    class Mesh:
        n_nodes, n_cells, element, sets, facet_set_names = 6, 2, "quad4", ["left"], ["left"]

    class Solved:
        project = a.project
        meshed = (Mesh(), {"kind": "rectangle"})
        result = Result()

    a.document.dirty = False
    a.undo_stack.clear()
    a.shell_namespace()["show"](Solved())
    assert a.step == "results" and a.result is Result.raw
    assert a.solve_status == "Results ready." and a.status_left.cget("text") == "Results ready."
    assert a.mesh_key == a.current_mesh_key() and not a.result_stale()


def test_show_of_a_study_edited_since_its_solve_brings_only_what_is_still_its(make_app):
    # the result of the 1000 N pull, then also the mesh of the old size, were shown as up to
    # date for the project edited in the record
    from qorvane.study import Study

    a = make_app()
    s = Study("static", "Bar").box(0, 0, 0, 0.1, 0.01, 0.01).fix("left").force("right", fx=1000)
    s.mesh(0.005, "tet4")
    s.solve()
    s.project["bcs"]["right"]["fx"] = "3000"
    a.document.dirty = False
    a.shell_namespace()["show"](s)
    assert a.mesh is s._mesh and a.result is None and a.step != "results"
    s.project["mesh"]["size"] = 0.004
    a.document.dirty = False
    a.shell_namespace()["show"](s)
    assert a.mesh is None and a.project["mesh"]["size"] == 0.004
    s.solve()
    a.document.dirty = False
    a.shell_namespace()["show"](s)
    assert a.result is s.result.raw and a.step == "results" and not a.result_stale()
    s.close()


def test_show_asks_busy_and_unsaved_changes_first(make_app, monkeypatch):
    a = make_app()
    shown = []
    monkeypatch.setattr(app_mod.messagebox, "showinfo", lambda *args, **kw: shown.append(args))
    monkeypatch.setattr(app_mod.messagebox, "askyesnocancel", lambda *args, **kw: None)
    a.project["name"] = "Mine"
    a.mesher.running = True
    a.shell_namespace()["show"]({"name": "Other"})
    assert a.project["name"] == "Mine" and shown[0][0] == "Busy"
    a.mesher.running = False
    a.changed()
    a.shell_namespace()["show"]({"name": "Other"})
    assert a.project["name"] == "Mine"


def test_focus_console(make_app, _private_display):
    a = make_app(screen=_private_display)
    a.toggle_bottom(False)
    a.root.focus_force()
    a.focus_console()
    a.root.update()
    assert a.bottom_shown() and a.bottom.index("current") == 2
    assert a.root.focus_get() is a.shell.entry


# -- help windows ------------------------------------------------------------------------------

def _toplevels(a):
    return [w for w in a.root.winfo_children() if isinstance(w, tk.Toplevel) and w.winfo_exists()]


def test_f1_twice_leaves_one_window_and_esc_closes_it(make_app, _private_display):
    a = make_app(screen=_private_display)
    _press(a, a.viewer, "<F1>")
    _press(a, a.viewer, "<F1>")
    wins = _toplevels(a)
    assert len(wins) == 1
    w = wins[0]
    a.root.update()
    assert (w.winfo_width(), w.winfo_height()) == (720, 640)
    assert w.title() == "Mouse and keyboard shortcuts - Qorvane"
    w.focus_force()
    a.root.update()
    w.event_generate("<Escape>")
    a.root.update()
    assert not w.winfo_exists()
    a.show_shortcuts()
    assert len(_toplevels(a)) == 1


def test_the_shortcut_window_outlives_a_rebuild(make_app):
    a = make_app()
    a.show_shortcuts()
    (w,) = _toplevels(a)
    a.set_theme("dark")
    a.root.update()         # the rebuild ends in the event loop
    a.show_shortcuts()
    assert _toplevels(a) == [w] and a.help.shortcuts is w


def test_shortcut_list_texts(make_app, catalogue):
    a = make_app()
    catalogue({"Ctrl": "Strg", "Shift": "Umschalt", "Arrow keys": "Pfeiltasten"})
    a.show_shortcuts()
    texts = [w.cget("text") for w in a.help.shortcuts.winfo_children()[0].inner.winfo_children()]
    assert "Strg+Umschalt+S" in texts and "Pfeiltasten" in texts
    assert "Strg+left drag" in texts


def test_a_long_heading_of_the_shortcut_list_wraps_inside_the_window(make_app, catalogue):
    a = make_app()
    title = ("Mouse over the view (the Qorvane buttons; two other mouse schemes can be "
             "chosen in Preferences)")
    catalogue({title: "Maus über der Ansicht (die Qorvane-Belegung; zwei andere Mausschemata "
                      "lassen sich in den Voreinstellungen wählen)"})
    a.show_shortcuts()
    w = a.help.shortcuts
    a.root.update()
    inner = w.winfo_children()[0].inner
    head = next(c for c in inner.winfo_children()
                if str(c.cget("text")).startswith("Maus über der Ansicht"))
    assert head.winfo_rootx() + head.winfo_reqwidth() <= w.winfo_rootx() + w.winfo_width()


@pytest.mark.parametrize("find, top", [("## Topic 40", "first"), ("no such words here", 1)])
def test_show_doc_at_a_topic(make_app, monkeypatch, tmp_path, find, top):
    from qorvane import docs
    (tmp_path / "REFERENCES.md").write_text("".join(
        "## Topic %d\n\nText of topic %d.\n\n" % (i, i) for i in range(60)))
    monkeypatch.setattr(docs, "_HERE", str(tmp_path))
    a = make_app()
    a.show_doc("REFERENCES.md", "References", find=find)
    w = _toplevels(a)[-1]
    a.root.update()
    assert w.title() == "References - Qorvane"
    assert (w.winfo_width(), w.winfo_height()) == (860, 700)
    t = a.help.doc_text
    text = docs._read("REFERENCES.md")
    if top == "first":
        line = next(i for i, s in enumerate(text.split("\n"), 1) if find in s)
        assert t.index("@0,0").split(".")[0] == str(line)
        assert t.tag_ranges("found")[0].string == "%d.0" % line
    else:
        assert t.index("@0,0") == "1.0" and not t.tag_ranges("found")
    assert str(t.cget("state")) == "disabled"


def test_missing_document(make_app, monkeypatch):
    from qorvane import docs
    monkeypatch.setattr(docs, "_HERE", "/nonexistent")
    a = make_app()
    a.show_cheatsheet()
    assert a.help.doc_text.get("1.0", "end-1c") == (
        "(CHEATSHEET.md is not installed with this copy of qorvane)")


def test_about_box(make_app, monkeypatch):
    from qorvane.gui import splash
    a = make_app()
    shown = []
    monkeypatch.setattr(app_mod.messagebox, "showinfo", lambda *args, **kw: shown.append(args))
    a.about()
    title, text = shown[0]
    parts = text.split("\n\n")
    assert title == "About Qorvane" and len(parts) == 4
    assert parts[0] == "Qorvane %s\nCreated by %s" % (app_mod.__version__, getattr(splash, "MAKER_CREDIT", splash.AUTHOR))
    assert parts[3].startswith("Gmsh (used for meshing)")


def test_a_list_without_tabs_in_the_drawing_workspace(make_app):
    a = make_app()

    class Ws:
        mode, bar = "drawing", None

    a.go_step("geometry")
    a.workspaces.opened(Ws())
    a.set_context([("x", "X", "", lambda: None, "")], owner="sheet")
    assert a.ribbon.tab_names == ["Drawing"]


def test_p_plays_and_pauses_the_particles(viewer_calls, monkeypatch):
    a, calls = viewer_calls
    running = [False]
    monkeypatch.setattr(a.viewer, "toggle_particles",
                        lambda: running.__setitem__(0, not running[0]))
    monkeypatch.setattr(a.viewer, "particles_running", lambda: running[0])
    a.show_step("results")
    a.panel.play = tk.Button(a.root, text="Play particles (P)")
    a._view_key(_Event("p"))
    assert a.panel.play.cget("text") == "Pause particles (P)"
    a._view_key(_Event("P", 1))
    assert a.panel.play.cget("text") == "Play particles (P)"


def test_turntable_hint(viewer_calls):
    a, _calls = viewer_calls
    a.set_free_rotation(False)
    assert a.settings["view"]["orbit"] == "turntable" and not a.free_rotation.get()
    assert a.status_mid.cget("text").startswith("Turntable rotation:")


def test_messages_shown_again_end_at_the_newest_line(make_app):
    # Lines logged while the panel is hidden: showing it brings the last one into view.
    a = make_app()
    a.toggle_bottom(False)
    a.root.update()
    for i in range(60):
        a.log("line %d" % i)
    a.toggle_bottom(True, 0)
    a.root.update()
    assert a.msg.yview()[1] == 1.0
    assert a.msg.bbox("end-2l") is not None


def test_messages_rebuilt_by_a_settings_change_end_at_the_newest_line(make_app):
    # A new accent makes every widget again; the log, refilled before the window is
    # laid out, must still show its last line once the sash has its place (in the
    # Drawing workspace the layout settles after the refill).
    a = make_app()
    a.switch_workspace("drawing")
    a.toggle_bottom(True, 0)
    a.root.update()
    for i in range(40):
        a.log("line %d" % i)
    new = copy.deepcopy(a.settings)
    new["accent"] = "blue" if new.get("accent") != "blue" else "teal"
    a.apply_settings(new)
    a.root.update()
    assert a.msg.yview()[1] == 1.0
    assert a.msg.bbox("end-2l") is not None


def test_the_part_caption_leaves_the_status_line_with_the_design_workspace(make_app):
    # The Design workspace shows its view's caption in the status line; other steps
    # do not draw the part, so the caption must not stay behind there.
    a = make_app()
    caption = i18n.tr("No part yet: press Sketch and pick a plane")
    assert a.step == "geometry" and a.status_mid.cget("text") == caption
    a.go_step("analysis")
    a.root.update()
    assert a.status_mid.cget("text") == ""
    a.go_step("geometry")
    a.root.update()
    assert a.status_mid.cget("text") == caption


# One line added to the command table: a window command on a key, in the Run
# menu, the Mesh group of the ribbon, the toolbar and the shortcut list; and a
# single-key view command in the View menu and the list of view keys.
_NEW_LINES = (
    '    Command("refine", N_("Refine mesh"), ("Ctrl+R",), lambda app: app.calls.append("refine"),'
    ' N_("Refine the mesh once"), icon="quality", at=("run", "keys.workflow",'
    ' Tool("Setup/Mesh", "refine", N_("Refine"), N_("Refine the mesh once")),'
    ' Tool("tools.run", "refine", N_("Refine"), N_("Refine the mesh once")))),\n',
    '    _view("grid", ("G",), lambda app, e=None: app.calls.append("grid"),'
    ' N_("Show or hide the grid"), N_("Grid"), "fit", ("view.fit", "keys.view")),\n',
)


@pytest.fixture(params=_NEW_LINES, ids=("window", "view"))
def one_more_command(request, monkeypatch):
    """The command modules as if the table held one more line, ``line``."""
    import inspect
    import sys
    import types

    from qorvane.gui import _commandtable as _commands
    source = inspect.getsource(_commands)
    anchor = "    # The single-key view commands.\n"
    assert anchor in source
    module = types.ModuleType(_commands.__name__)
    module.__file__ = _commands.__file__
    exec(compile(source.replace(anchor, request.param + anchor), _commands.__file__, "exec"),
         module.__dict__)
    old = {id(v): k for k, v in vars(_commands).items() if not k.startswith("__")}
    for m in [m for name, m in sys.modules.items() if name.startswith("qorvane")]:
        for name, value in list(vars(m).items()):
            if id(value) in old and not name.startswith("__") and old[id(value)] in vars(module):
                monkeypatch.setattr(m, name, vars(module)[old[id(value)]])
    return request.param


def test_one_line_of_the_table_adds_a_command_everywhere(one_more_command, make_app,
                                                          _private_display):
    from qorvane.gui import palette
    window = "Ctrl+R" in one_more_command
    a = make_app(screen=_private_display)
    a.calls = []
    a.show_step("mesh")
    a.root.update()
    label, key, listed, menu, group, name = (
        ("Refine mesh", "Ctrl+R", "Refine the mesh once", "Run", "Workflow", "refine")
        if window else ("Grid", "G", "Show or hide the grid", "View",
                        "Keys for the view (when no text field has the focus)", None))
    bar = _bar(a)
    i = next(i for i in range(bar.index("end") + 1) if bar.entrycget(i, "label") == menu)
    entries = _entries(a.root.nametowidget(bar.entrycget(i, "menu")))
    assert ("command", label, key) in entries
    # read through the module: the fixture puts the longer table there
    assert (key, listed) in dict(_commandtable.SHORTCUTS)[group]
    records = palette.collect(a)
    assert any((r.label, r.path, r.accel, r.icon) == (label, menu, key,
                                                      "quality" if window else "fit")
               for r in records)
    assert any(r.label == listed and r.accel == key and r.help for r in records)
    if window:
        items = [it for it in a._simulation_items() if it[0] == name]
        assert [it[1:3] + it[4:] for it in items] == [("Refine", "quality",
                                                       "Refine the mesh once (Ctrl+R)")]
        assert any(r.key == "tool|refine" and r.label == "Refine" for r in records)
        a.ribbon.widgets["refine"].invoke()
        a.tool_buttons["refine"].invoke()
        assert a.calls == ["refine", "refine"]
        a.calls.clear()
        _press(a, a.viewer, "<Control-r>", state=4)
    else:
        _press(a, a.viewer, "<KeyPress>", keysym="g")
    assert a.calls == ["refine" if window else "grid"]


# (analysis, step, the field's variable on the panel, where the project stores it, typed,
# what the project then holds)
TAB_SEES = [
    # forms that store their fields only when saved: the number typed, the field left
    ("modal", "solve", lambda p: p.v["modes"], ("solver", "modes"), "12", 12),
    ("static", "mesh", lambda p: p.nx, ("mesh", "nx"), "25", 25),
    ("static", "analysis", lambda p: p.thick, (None, "thickness"), "10 mm", 0.01),
    # a refused text: the value the field says the project keeps
    ("modal", "solve", lambda p: p.v["modes"], ("solver", "modes"), "abc", 6),
]


@pytest.mark.parametrize("analysis, step, var_of, path, typed, seen", TAB_SEES)
def test_the_python_tab_sees_the_number_typed_in_the_step(make_app, analysis, step, var_of,
                                                          path, typed, seen):
    from tests.gui._appwin import new_at_step
    from tests.gui._tk import entry_of
    a = new_at_step(make_app(), step, analysis)
    entry = entry_of(a.form.inner, var_of(a.panel))
    click(a.root, entry)
    press_keys(a.root, entry, ["Control-a"] + [KEY_NAMES.get(c, c) for c in typed])
    # a click into the prompt takes the keyboard from the field, then a line is run
    a.toggle_bottom(True, 2)
    click(a.root, a.shell.entry)
    a.shell.entry.focus_force()
    a.root.update()
    section, key = path
    where = "[%r][%r]" % path if section else "[%r]" % key
    a.shell.entry.insert(0, "seen = (project%s, here().project%s)" % (where, where))
    a.shell.run()
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")
    assert a.shell.ns["seen"] == (seen, seen)
    # the run took the field in as a change of its own: undo gives back the value before
    if typed != "abc":
        assert a.dirty and "*" in a.root.title()
        a.document.undo()
        assert (a.project[section] if section else a.project)[key] != seen


# (analysis, step, the field's variable, where the project stores it, the value before, typed
# in the field first (None: nothing), the line run, the value the line leaves)
TAB_CHANGES = [
    ("modal", "solve", lambda p: p.v["modes"], ("solver", "modes"), 6, None,
     "project['solver']['modes'] = 9", 9),
    ("static", "mesh", lambda p: p.nx, ("mesh", "nx"), None, None,
     "project['mesh']['nx'] = 31", 31),
    # the number typed is taken first, then the line's change: two steps of undo
    ("modal", "solve", lambda p: p.v["modes"], ("solver", "modes"), 6, "12",
     "project['solver']['modes'] += 1", 13),
]


def _run_in_prompt(a, line):
    """Type ``line`` into the Python tab's prompt, as a user clicks into it, and run it."""
    a.toggle_bottom(True, 2)
    click(a.root, a.shell.entry)
    a.shell.entry.focus_force()
    a.root.update()
    a.shell.entry.insert(0, line)
    a.shell.run()
    a.root.update()


@pytest.mark.parametrize("analysis, step, var_of, path, before, typed, line, after",
                         TAB_CHANGES)
def test_a_python_tab_run_that_changes_the_project_is_shown_kept_and_undone(
        make_app, analysis, step, var_of, path, before, typed, line, after):
    from tests.gui._appwin import new_at_step
    from tests.gui._tk import entry_of
    a = new_at_step(make_app(), step, analysis)
    section, key = path
    if before is None:
        before = a.project[section][key]
    if typed is not None:
        entry = entry_of(a.form.inner, var_of(a.panel))
        click(a.root, entry)
        press_keys(a.root, entry, ["Control-a"] + [KEY_NAMES.get(c, c) for c in typed])
    _run_in_prompt(a, line)
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")
    # the form shows what the project holds, and taking the form in keeps it
    assert float(var_of(a.panel).get()) == after
    a.form_taken()
    assert a.project[section][key] == after
    assert a.dirty and "*" in a.root.title()
    # undo takes the line's change back as one step, then the number typed
    a.document.undo()
    assert a.project[section][key] == (int(typed) if typed else before)
    assert float(var_of(a.panel).get()) == a.project[section][key]
    if typed:
        a.document.undo()
        assert a.project[section][key] == before


def test_a_python_tab_run_that_changes_the_project_keeps_the_drawing_workspace(make_app):
    # the step shown anew for the change opened on the Design workspace's Model tab
    from qorvane.gui import project as P
    a = make_app()
    a.load_project(P.new_project("static", 3, blank=True), None)
    a.go_step("geometry")
    a.switch_workspace("drawing")
    a.root.update()
    a.shell.entry.insert(0, "project['name'] = 'renamed'")
    a.shell.run()
    a.root.update()
    assert a.workspaces.current() == "drawing" and a.project["name"] == "renamed"


# (the line run, the drafted point's record after it)
TAB_CHANGES_IN_PLACE = [
    ("project['drawing']['draft']['spaces']['model'][0]['layer'] = 'Other'",
     {"layer": "Other", "p": [1.0, 2.0]}),
    # a value inside a list of the record
    ("project['drawing']['draft']['spaces']['model'][0]['p'][0] = 5.0",
     {"layer": "0", "p": [5.0, 2.0]}),
]


@pytest.mark.parametrize("line, after", TAB_CHANGES_IN_PLACE)
def test_a_python_tab_run_that_changes_a_drafted_record_in_place_is_a_change(
        make_app, boxes, tmp_path, line, after):
    # the record was changed where the undo states held it too: the change key, which
    # keeps the text of each drafted record by its identity, saw nothing (no mark, a quit
    # that asked nothing lost the change) and undo could not take it back
    from qorvane.draft import doc as D
    from qorvane.gui import project as P
    p = P.new_project("static", 3, blank=True)
    d = D.ensure(None)
    D.add(d, "model", {"type": "point", "p": [1.0, 2.0]})
    p["drawing"] = dict(p.get("drawing") or {}, draft=d)
    path = str(tmp_path / "drafted.qorvane")
    P.save(p, path)
    a = make_app()
    a.document.open(path)
    a.go_step("geometry")
    a.switch_workspace("drawing")
    a.root.update()
    assert not a.dirty
    _run_in_prompt(a, line)
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")
    (rec,) = a.project["drawing"]["draft"]["spaces"]["model"]
    assert {k: rec[k] for k in after} == after
    assert a.dirty and "*" in a.root.title()
    boxes.answers["askyesnocancel"] = None           # Cancel: the window stays
    assert not a.document.confirm_discard() and boxes.titles() == ["Save changes?"]
    a.document.undo()
    a.root.update()
    (rec,) = a.project["drawing"]["draft"]["spaces"]["model"]
    assert (rec["layer"], rec["p"]) == ("0", [1.0, 2.0]) and not a.dirty
    a.document.redo()
    a.root.update()
    assert a.save_project()
    (rec,) = P.load(path)["drawing"]["draft"]["spaces"]["model"]
    assert {k: rec[k] for k in after} == after


@pytest.mark.parametrize("redo_key", ["<Control-y>", "<Control-Shift-Z>"])
def test_undo_keys_in_the_script_editor_act_on_its_text_alone(make_app, redo_key):
    # Ctrl+Z in the editor undid its typing and, through the window's binding, the run's
    # change of the project as well
    from tests.gui._appwin import new_at_step
    a = new_at_step(make_app(), "mesh")
    a.toggle_bottom(True, 2)
    a.shell.entry.insert(0, "project['mesh']['nx'] = 31")
    a.shell.run()
    a.root.update()
    ed = a.shell.editor
    ed.edit_separator()
    text = ed.get("1.0", "end-1c")
    ed.insert("end", "s = here()")
    stacks = len(a.undo_stack), len(a.redo_stack)
    _press(a, ed, "<Control-z>")
    assert ed.get("1.0", "end-1c") == text
    assert a.project["mesh"]["nx"] == 31 and not a.redo_stack
    _press(a, ed, redo_key)
    assert ed.get("1.0", "end-1c") == text + "s = here()"
    assert a.project["mesh"]["nx"] == 31 and float(a.panel.nx.get()) == 31
    assert (len(a.undo_stack), len(a.redo_stack)) == stacks
    # the prompt has no history of its own: there Ctrl+Z is the window's
    _press(a, a.shell.entry, "<Control-z>")
    assert a.project["mesh"]["nx"] != 31


@pytest.mark.parametrize("line, said", [
    ("project['analysis'] = 'nonsense'", "unknown analysis type 'nonsense'"),
    ("project['dim'] = 5", "5"),
    ("project['mesh'] = 7", "mesh"),
    ("del project['solver']", "solver"),
    # raised half-way, after the change
    ("project['analysis'] = 'heat'; 1 / 0", "unknown analysis type 'heat'"),
    # the state the mesh recorded half-way goes too (undo gave back nothing of it)
    ("project['mesh']['nx'] = 31; app.generate_mesh(wait=True); project['dim'] = 5", "5"),
])
def test_a_python_tab_run_that_leaves_a_project_the_window_cannot_show_is_taken_back(
        make_app, line, said):
    # every step of the window failed to build from then on (KeyError in the Tk callback)
    from tests.gui._appwin import new_at_step
    a = new_at_step(make_app(), "mesh")
    before = copy.deepcopy(a.project)
    stacks = len(a.undo_stack), len(a.redo_stack)
    a.toggle_bottom(True, 2)
    a.shell.entry.insert(0, line)
    a.shell.run()
    a.root.update()
    out = a.shell.out.get("1.0", "end")
    assert "it is back as it was before the run" in out and said in out, out
    assert a.project == before and not a.dirty
    assert (len(a.undo_stack), len(a.redo_stack)) == stacks
    for step in ("solve", "analysis", "mesh"):
        a.go_step(step)
        a.root.update()
    assert float(a.panel.nx.get()) == before["mesh"]["nx"]


# (the line run while the second of two features is edited, the depths after its OK, the
# log line of an edit closed)
EDITED_MEANWHILE = [
    ("del project['geometry']['features'][0]", [0.05], False),
    ("project['geometry']['features'].insert(0, dict(project['geometry']['features'][0], "
     "uid='other', name='Other'))", [0.01, 0.01, 0.05], False),
    ("del project['geometry']['features'][1]", [0.01], True),
]


@pytest.mark.parametrize("line, depths, closed", EDITED_MEANWHILE)
def test_a_python_tab_run_that_moves_the_feature_being_edited_keeps_the_edit_on_it(
        make_app, line, depths, closed):
    # the edit resumed at its old place: its OK replaced the feature now there, or failed
    # with an IndexError past the end of the list
    from qorvane.gui._designtree import new_feature
    from qorvane.gui import project as P
    a = make_app()
    p = P.new_project("static", 3, blank=True)
    first = new_feature("extrude", "add", [], "XY")
    second = new_feature("extrude", "add", [first], "XY")
    first["params"]["depth"], second["params"]["depth"] = 0.01, 0.02
    p["geometry"]["features"] = [first, second]
    a.load_project(p, None)
    a.go_step("geometry")
    a.root.update()
    a.workspaces.design.edit_feature(1)
    a.toggle_bottom(True, 2)
    a.shell.entry.insert(0, line)
    a.shell.run()
    a.root.update()
    ws = a.workspaces.design
    assert (ws.mode != "property") is closed
    if not closed:
        ws.prop.f["params"]["depth"] = 0.05
        ws.finish_property(ws.prop.f)           # the form's OK, once its fields are read
    assert [f["params"]["depth"] for f in a.project["geometry"]["features"]] == depths
    said = ("The feature 'Extrusion 2' being edited is no longer in the design: its edit was "
            "closed without its changes.")
    assert (said in a.msg.get("1.0", "end")) is closed


@pytest.mark.parametrize("then", ["app.generate_mesh(wait=True)", "app.go_step('solve')",
                                  "app.save_project()"])
def test_a_python_tab_run_that_changes_the_project_then_meshes_shows_or_saves_it_keeps_it(
        make_app, boxes, tmp_path, then):
    # the mesh, the step switch or the save the code asked for took the form in first, and
    # the form's old 40 went over the 31 the code had just set (a mesh of 40 divisions)
    from qorvane.gui import project as P
    from tests.gui._appwin import new_at_step
    a = new_at_step(make_app(), "mesh")
    path = tmp_path / "p.qorvane"
    boxes.answers["asksaveasfilename"] = str(path)
    a.toggle_bottom(True, 2)
    a.shell.entry.insert(0, "project['mesh']['nx'] = 31; " + then)
    a.shell.run()
    a.root.update()
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")
    assert a.project["mesh"]["nx"] == 31
    if "mesh" in then:
        assert a.mesh.n_cells == 31 * a.project["mesh"]["ny"]
        assert float(a.panel.nx.get()) == 31 and a.dirty
    if "save" in then:
        assert P.load(str(path))["mesh"]["nx"] == 31
    a.go_step("mesh")
    a.root.update()
    assert float(a.panel.nx.get()) == 31
    a.document.undo()
    assert a.project["mesh"]["nx"] == 40


# (the step shown, the line run in the Python tab, where it puts the value, the value saved)
PUT_BY_CODE = [
    ("loads", "project['material']['density'] = np.float32(7850.1)", ("material", "density"),
     float(np.float32(7850.1))),
    ("material", "project['solver']['modes'] = np.int64(9)", ("solver", "modes"), 9),
    ("solve", "from fractions import Fraction; project['material']['E'] = Fraction(21, 100) "
     "* 10**12", ("material", "E"), 2.1e11),
    ("mesh", "from decimal import Decimal; project['material']['nu'] = Decimal('0.3')",
     ("material", "nu"), 0.3),
    ("analysis", "project['solver']['contact_on'] = np.bool_(False)",
     ("solver", "contact_on"), False),
]


@pytest.mark.parametrize("step, line, where, saved", PUT_BY_CODE)
def test_a_value_the_python_tab_put_into_the_project_is_saved_as_its_value(
        make_app, boxes, tmp_path, step, line, where, saved):
    # the window's save ended in "Object of type float32 is not JSON serializable" and wrote
    # nothing, while the Solve ran with the value and a script's study saved it
    from qorvane.gui import project as P
    from tests.gui._appwin import new_at_step
    a = new_at_step(make_app(), step)
    path = tmp_path / "p.qorvane"
    boxes.answers["asksaveasfilename"] = str(path)
    _run_in_prompt(a, line)
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")
    assert a.save_project() and not a.dirty
    stored = P.load(str(path))[where[0]][where[1]]
    assert stored == saved and type(stored) is type(saved)
    # the project in the window keeps what the code put there
    assert type(a.project[where[0]][where[1]]) is not type(saved)


@pytest.mark.parametrize("edit_added", [False, True])
def test_undo_keeps_the_feature_form_open_in_the_design_workspace(make_app, edit_added):
    # the feature being filled in went without a word at an undo of another change
    from qorvane.gui._designtree import new_feature
    from qorvane.gui import project as P
    from tests.gui._appwin import reform
    a = make_app()
    p = P.new_project("static", 3, blank=True)
    p["geometry"]["features"] = [new_feature("extrude", "add", [], "XY")]
    a.load_project(p, None)
    a.go_step("geometry")
    _pump(a)
    feats = a.project["geometry"]["features"]
    if edit_added:
        feats.append(new_feature("extrude", "add", feats, "XY"))
    else:
        a.project["name"] = "Renamed"
    a.changed()
    reform(a)
    _pump(a)
    ws = a.workspaces.design
    if edit_added:
        ws.edit_feature(1)
    else:
        ws.open_property(new_feature("extrude", "add", ws.feats, "XY"), len(ws.feats), True)
        ws.prop.v["name"].set("Boss")
    _pump(a)
    a.document.undo()
    _pump(a)
    ws = a.workspaces.design
    assert a.project["name"] != "Renamed" and len(a.project["geometry"]["features"]) == 1
    said = ("The feature 'Extrusion 2' being edited is no longer in the design: its edit was "
            "closed without its changes.")
    if edit_added:
        assert ws.mode == "model" and said in a.msg.get("1.0", "end")
    else:
        assert ws.mode == "property" and ws.prop.v["name"].get() == "Boss"


# (the line run in a window holding the project 'Mine' with a change of its own, the
# project's name after it, whether it is marked changed, the undo depth, the words of a
# refusal)
RUN_BRINGS_IN = [
    ("app.open_project(%(other)r)", "Other", False, 0, None),
    ("show(Study.from_project(qv.gui.project.load(%(other)r)))", "Other", True, 0, None),
    ("app.open_project(%(other)r); app.project['name'] = 'Renamed'", "Renamed", True, 1, None),
    # the project the window shows is the one brought in, with its file: the one before
    # under the new file's name was saved over it
    ("app.open_project(%(other)r); app.project['dim'] = 5", "Other", False, 0,
     "it is back as the code brought it in"),
    ("app.examples.new_drawing(); app.project['analysis'] = 'nonsense'", "Untitled", False, 0,
     "it is back as the code brought it in"),
]


@pytest.mark.parametrize("line, name, dirty, depth, said", RUN_BRINGS_IN)
def test_a_python_tab_run_that_brings_in_another_project_is_judged_from_it(
        make_app, boxes, tmp_path, line, name, dirty, depth, said):
    # opening a project from the tab marked it changed; one that failed to show after it
    # put the project before the run back under the opened file's name
    from qorvane.gui import project as P
    from tests.gui._appwin import new_at_step
    other = str(tmp_path / "other.qorvane")
    p = P.new_project("modal", 2)
    p["name"] = "Other"
    P.save(p, other)
    a = new_at_step(make_app(), "mesh")
    a.project["name"] = "Mine"
    a.changed()
    boxes.answers["askyesnocancel"] = False          # the changes of 'Mine' are not saved
    a.toggle_bottom(True, 2)
    a.shell.entry.insert(0, line % {"other": other})
    a.shell.run()
    a.root.update()
    out = a.shell.out.get("1.0", "end")
    assert (said is not None and said in out) or not a.shell.out.tag_ranges("err"), out
    assert a.document.title() == name
    assert (a.dirty, "*" in a.root.title(), len(a.undo_stack)) == (dirty, dirty, depth)
    if a.path is not None:
        a.save_project()
        assert P.load(other)["name"] == name


# (the change made and saved before the line, the line run, the undo depth after it)
RUN_SAVED = [
    (None, "project['mesh']['nx'] = 31; app.save_project()", 1),
    (None, "project['mesh']['nx'] = 31; app.save_project(); 1 / 0", 1),
    # back at the state saved, by an undo of the code's own
    (31, "app.document.undo()", 0),
]


@pytest.mark.parametrize("saved_after, line, depth", RUN_SAVED)
def test_a_python_tab_run_that_leaves_the_project_as_saved_leaves_it_unmarked(
        make_app, boxes, tmp_path, saved_after, line, depth):
    # the run's end marked it changed, though the file held the project as it was
    from qorvane.gui import project as P
    from tests.gui._appwin import new_at_step, reform
    a = new_at_step(make_app(), "mesh")
    path = str(tmp_path / "p.qorvane")
    boxes.answers["asksaveasfilename"] = path
    assert a.save_project()
    if saved_after is not None:
        a.project["mesh"]["nx"] = saved_after
        a.changed()
        reform(a)
    a.toggle_bottom(True, 2)
    a.shell.entry.insert(0, line)
    a.shell.run()
    a.root.update()
    assert not a.dirty and "*" not in a.root.title()
    assert len(a.undo_stack) == depth
    assert P.load(path)["mesh"] == a.project["mesh"]
    assert float(a.panel.nx.get()) == a.project["mesh"]["nx"]


@pytest.mark.parametrize("where, key", [("editor", "<Control-Return>"), ("prompt", "<Return>")])
def test_a_run_asked_for_while_a_run_lets_the_window_handle_events_follows_it(
        make_app, where, key):
    # the second run started in the middle of the first (in its show() or update()): it gave
    # back the form the first held, whose old 40 went over the first's 31, and the first's
    # end was judged no more (33 in the project, 40 in the form)
    from tests.gui._appwin import new_at_step
    a = new_at_step(make_app(), "mesh")
    a.toggle_bottom(True, 2)
    second = "app.project['name'] = 'B'; order.append('second')"
    widget = a.shell.editor if where == "editor" else a.shell.entry
    if where == "editor":
        widget.delete("1.0", "end")
        widget.insert("1.0", second)
    a.shell.ns["order"] = []
    a.root.update()

    def press():
        if where == "prompt":
            widget.insert(0, second)
        widget.focus_force()
        widget.event_generate(key)
    a.root.after(0, press)
    a.shell.entry.insert(0, "project['mesh']['nx'] = 31; app.root.update(); "
                            "project['mesh']['nx'] = 33; order.append('first')")
    a.shell.run()
    for _ in range(5):
        a.root.update()
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")
    assert a.shell.ns["order"] == ["first", "second"]
    assert (a.project["mesh"]["nx"], a.project["name"]) == (33, "B")
    assert float(a.panel.nx.get()) == 33
    a.document.undo()
    assert (a.project["mesh"]["nx"], a.project["name"]) == (33, "Untitled")
    a.document.undo()
    assert a.project["mesh"]["nx"] == 40 and float(a.panel.nx.get()) == 40


def test_a_rebuild_keeps_the_script_the_output_and_the_line_of_the_python_tab(make_app):
    # another language made the tab anew with its greeting alone: the script being written,
    # the output and the line being typed were gone
    a = make_app()
    a.toggle_bottom(True, 2)
    sh = a.shell
    sh.editor.delete("1.0", "end")
    sh.editor.insert("1.0", "s = here()\nprint(s.project['name'])\n")
    sh.editor.mark_set("insert", "2.3")
    sh.entry.insert(0, "1 / 0")
    sh.run()
    sh.entry.insert(0, "r = s.sol")
    out = sh.out.dump("1.0", "end-1c", text=True, tag=True)
    new = copy.deepcopy(a.settings)
    new["language"] = "de"
    a.apply_settings(new)
    a.live_settings.settle()
    a.root.update()
    sh = a.shell
    assert sh.editor.get("1.0", "end-1c") == "s = here()\nprint(s.project['name'])\n"
    assert sh.editor.index("insert") == "2.3" and sh.entry.get() == "r = s.sol"
    assert _runs(sh.out.dump("1.0", "end-1c", text=True, tag=True)) == _runs(out)
    assert "ZeroDivisionError" in sh.out.get(*sh.out.tag_ranges("err"))
    # the editor's history starts anew: its undo does not take the script away
    _press(a, sh.editor, "<Control-z>")
    assert sh.editor.get("1.0", "end-1c") == "s = here()\nprint(s.project['name'])\n"


@pytest.mark.parametrize("tab", [1, 2])
def test_a_rebuild_keeps_the_tab_of_the_bottom_notebook(make_app, tab):
    # another language brought the notebook back on its Messages tab, the Python tab being
    # written in hidden
    a = make_app()
    a.toggle_bottom(True, tab)
    new = copy.deepcopy(a.settings)
    new["language"] = "de"
    a.apply_settings(new)
    a.live_settings.settle()
    a.root.update()
    assert a.bottom_shown() and a.bottom.index("current") == tab


@pytest.mark.parametrize("line, shown, logged", [
    ("project['mesh']['ny'] = 9", "40", True),
    # the run changes that very field
    ("project['mesh']['nx'] = 31", "31", True),
    # the form stays, and the text in it
    ("x = 1", "ten", False),
    # the code's undo builds the form anew (it went without a word)
    ("project['mesh']['ny'] = 9; app.document.undo()", "40", True),
    # the code's rebuild of the window takes the form, which logs it (it was logged twice)
    ("project['mesh']['ny'] = 9; app.apply_settings(dict(app.settings, theme='dark')); "
     "app.live_settings.settle()", "40", True),
])
def test_a_refused_text_left_for_the_prompt_is_logged_when_a_run_builds_the_form_anew(
        make_app, line, shown, logged):
    # the field was left for the prompt (its text marked as refused), and the form built
    # anew for the run's change dropped it without a word
    from tests.gui._appwin import new_at_step
    from tests.gui._tk import entry_of
    a = new_at_step(make_app(), "mesh")
    press_keys(a.root, entry_of(a.form.inner, a.panel.nx), ["Control-a", "t", "e", "n"])
    _run_in_prompt(a, line)
    assert entry_of(a.form.inner, a.panel.nx).get() == shown
    why = "Divisions along x: 'ten' is not a number. The project keeps 40."
    assert a.msg.get("1.0", "end").count(why) == int(logged)


@pytest.mark.parametrize("between", ["app.go_step('solve')", "app.generate_mesh(wait=True)"])
def test_a_python_tab_run_is_one_step_of_undo(make_app, between):
    # the state the step switch or the mesh recorded in the middle of the run was a step of
    # its own: an undo gave back the 7 the window never showed
    from tests.gui._appwin import new_at_step
    a = new_at_step(make_app(), "mesh")
    a.toggle_bottom(True, 2)
    a.shell.entry.insert(0, "project['mesh']['nx'] = 7; %s; project['mesh']['nx'] = 8" % between)
    a.shell.run()
    a.root.update()
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")
    assert a.project["mesh"]["nx"] == 8 and len(a.undo_stack) == 1
    a.document.undo()
    assert a.project["mesh"]["nx"] == 40
    a.document.redo()
    assert a.project["mesh"]["nx"] == 8


@pytest.mark.parametrize("line", [
    "app.go_step('solve'); app.go_step('mesh'); project['mesh']['nx'] = 8; "
    "app.generate_mesh(wait=True)",
    # the code's own undo shows the step anew
    "project['mesh']['ny'] = 7; app.document.undo(); app.project['mesh']['nx'] = 8; "
    "app.generate_mesh(wait=True)",
])
def test_a_step_the_python_tab_code_shows_keeps_its_later_change_for_the_mesh(make_app, line):
    # the form the code's step switch built held the 40 of then: the mesh the code started
    # took it in over the 8, and the mesh was made with 40 divisions
    from tests.gui._appwin import new_at_step
    a = new_at_step(make_app(), "mesh")
    _run_in_prompt(a, line)
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")
    assert a.project["mesh"]["nx"] == 8 and float(a.panel.nx.get()) == 8
    assert a.mesh is not None and a.mesh_key == a.current_mesh_key()


def _run_pumping(a, line, *actions):
    """Run ``line`` in the Python tab's prompt; ``actions`` (the user's) come while its code
    lets the window handle events (``app.root.update()``); ``order`` is a list it sees."""
    a.toggle_bottom(True, 2)
    a.shell.ns["order"] = []
    a.root.update()
    for act in actions:
        a.root.after(0, act)
    a.shell.entry.insert(0, line)
    a.shell.run()
    for _ in range(5):
        a.root.update()


def _asked_in_prompt(a, line):
    """Return pressed in the Python tab's prompt holding ``line``."""
    def press():
        a.shell.entry.insert(0, line)
        a.shell.entry.focus_force()
        a.shell.entry.event_generate("<Return>")
    return press


@pytest.mark.parametrize("key", ["<Control-z>", "undo button"])
def test_an_undo_asked_for_while_a_run_lets_the_window_handle_events_follows_it(make_app, key):
    # the undo took back half the run (the 31), and the code's later 33 went into a record
    # no longer the window's: the run's change lost, a redo giving back the 31
    from tests.gui._appwin import new_at_step
    a = new_at_step(make_app(), "mesh")
    _run_in_prompt(a, "project['mesh']['ny'] = 7")

    def undo():
        if key == "undo button":
            a.tool_buttons["undo"].invoke()
        else:
            a.root.focus_force()
            a.root.event_generate(key)
    _run_pumping(a, "project['mesh']['nx'] = 31; app.root.update(); project['mesh']['nx'] = 33",
                 undo)
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")
    # the whole run taken back, the change before it kept
    assert (a.project["mesh"]["nx"], a.project["mesh"]["ny"]) == (40, 7)
    assert float(a.panel.nx.get()) == 40
    a.document.redo()
    assert a.project["mesh"]["nx"] == 33 and float(a.panel.nx.get()) == 33


def test_python_tab_code_that_rebuilds_the_window_writes_on_in_the_new_tab(make_app):
    # the output after the rebuild went to the destroyed pane (its print raised a Tk error),
    # and the run asked for meanwhile was dropped
    from tests.gui._appwin import new_at_step
    a = new_at_step(make_app(), "mesh")
    line = ("s = copy.deepcopy(app.settings); s['language'] = 'de'; app.root.update(); "
            "app.apply_settings(s); app.live_settings.settle(); print('after'); "
            "project['mesh']['nx'] = 9; order.append('first')")
    a.shell.ns["copy"] = copy
    _run_pumping(a, line, _asked_in_prompt(a, "order.append('second'); print('two')"))
    out = a.shell.out.get("1.0", "end")
    assert not a.shell.out.tag_ranges("err"), out
    assert "\nafter\n" in out and "\ntwo\n" in out
    assert a.shell.ns["order"] == ["first", "second"]
    assert a.project["mesh"]["nx"] == 9 and float(a.panel.nx.get()) == 9
    a.document.undo()
    assert a.project["mesh"]["nx"] == 40


def test_a_window_closed_while_python_tab_code_runs_ends_the_run_quietly(make_app, boxes):
    # the code's next print met the destroyed pane, and its error line again; the run
    # asked for meanwhile would have run in a window that had gone
    from tests.gui._appwin import new_at_step
    a = new_at_step(make_app(), "mesh")
    _run_pumping(a, "project['mesh']['nx'] = 31; app.root.update(); print('x'); "
                    "order.append('first')",
                 _asked_in_prompt(a, "order.append('second')"), a.quit)
    assert a.shell.ns["order"] == ["first"]
    assert boxes.titles() == ["Save changes?"]


@pytest.mark.parametrize("how", ["undo button", "Ctrl+Z", "colour scale key"])
def test_a_refused_text_is_logged_when_an_undo_or_a_view_key_builds_the_form_anew(
        make_app, how):
    # the form built anew for the undo or the view change dropped the text without a word
    from tests.gui._appwin import new_at_step
    from tests.gui._tk import entry_of
    a = new_at_step(make_app(), "mesh")
    _run_in_prompt(a, "project['mesh']['ny'] = 7")
    entry = entry_of(a.form.inner, a.panel.nx)
    click(a.root, entry)
    press_keys(a.root, entry, ["Control-a", "t", "e", "n"])
    if how == "undo button":
        click(a.root, a.tool_buttons["undo"])
    elif how == "Ctrl+Z":
        entry.event_generate("<KeyPress>", keysym="z", state=4)
    else:
        a.root.focus_force()
        a.root.update()
        a.root.event_generate("<KeyPress>", keysym="c")
    a.root.update()
    assert entry_of(a.form.inner, a.panel.nx).get() == "40"
    assert a.project["mesh"]["ny"] == (8 if how != "colour scale key" else 7)
    why = "Divisions along x: 'ten' is not a number. The project keeps 40."
    assert a.msg.get("1.0", "end").count(why) == 1


_PUMPED = "project['mesh']['nx'] = 31; app.root.update(); "


_ROWS = "project['mesh']['nx'] = 33"


@pytest.mark.parametrize("step, field, typed, later, nx, entry, value, said", [
    ("mesh", "ny", ["1", "2"], _ROWS, 33, ("mesh", "ny"), 12, None),
    ("mesh", "ny", ["1", "2", "Tab"], _ROWS, 33, ("mesh", "ny"), 12, None),
    ("mesh", "ny", ["1", "2"], "app.go_step('solve'); " + _ROWS, 33, ("mesh", "ny"), 12, None),
    ("mesh", "ny", ["t", "e", "n"], _ROWS, 33, ("mesh", "ny"), 8,
     "Divisions along y: 'ten' is not a number. The project keeps 8."),
    # the material's fields, the run changing the mesh the form does not show
    ("material", "nu", ["0", "period", "2", "5"], _ROWS, 33, ("material", "nu"), 0.25, None),
    # a list choice (its second entry)
    ("mesh", "element", "choose", _ROWS, 33, ("mesh", "element"), "quad4", None),
    # a run the window cannot show: the project back as it was, with what was typed
    ("mesh", "ny", ["1", "2"], "project['dim'] = 5", 40, ("mesh", "ny"), 12,
     "The window cannot show the project as the code left it"),
    # ... as the code brought another in: what was typed went with the project left
    ("mesh", "ny", ["1", "2"], "import qorvane.gui.project as P; "
     "show(P.new_project('static', 2)); app.project['dim'] = 5", 40, ("mesh", "ny"), 8,
     "The window cannot show the project as the code left it"),
])
def test_what_is_typed_into_the_form_while_a_run_lets_the_window_handle_events_is_kept(
        make_app, step, field, typed, later, nx, entry, value, said):
    # the form the run held saved nothing: the 12 went without a word as the run's change
    # built the form anew, as the code showed another step or as the run was put back
    from tests.gui._appwin import new_at_step
    from tests.gui._tk import entry_of
    a = new_at_step(make_app(), step)
    was = a.project[entry[0]][entry[1]]

    def var():
        return getattr(a.panel, field, None) or a.panel.vars[field]

    def type_in():
        box = entry_of(a.form.inner, var())
        if typed == "choose":
            box.set(box.cget("values")[1])
            box.event_generate("<<ComboboxSelected>>")
            return
        click(a.root, box)
        press_keys(a.root, box, ["Control-a"] + typed)
    _run_pumping(a, _PUMPED + later, type_in)
    out = a.shell.out.get("1.0", "end")
    assert bool(a.shell.out.tag_ranges("err")) == (nx == 40), out
    section, key = entry
    assert (a.project["mesh"]["nx"], a.project[section][key]) == (nx, value)
    a.go_step(step)
    shown = var().get()
    assert shown.endswith("(%s)" % value) if typed == "choose" else float(shown) == value
    if said:
        assert (out + a.msg.get("1.0", "end")).count(said) == 1
    a.document.undo()
    assert (a.project["mesh"]["nx"], a.project[section][key]) == (40, was)


@pytest.mark.parametrize("key, line, after, undone", [
    # the run taken back, and the 12 typed after the Ctrl+Z over it
    ("<Control-z>", _PUMPED + _ROWS, (12, 7, 6), (40, 7, 6)),
    # a run that changed nothing: the change before it taken back
    ("<Control-z>", "app.root.update()", (12, 7, 4), (40, 7, 4)),
    ("<Control-y>", "app.root.update()", (12, 7, 6), (40, 7, 6)),
    # two undos waiting: each takes its change back (the second took back the 12 in place
    # of the one before it)
    ("<Control-z> <Control-z>", _PUMPED + _ROWS, (12, 7, 4), (40, 7, 4)),
    ("<Control-z> <Control-z>", "app.root.update()", (12, 8, 4), (40, 8, 4)),
])
def test_what_is_typed_after_an_undo_asked_for_while_a_run_lets_the_window_handle_events_stays(
        make_app, key, line, after, undone):
    # the undo waiting for the run took back the 12 typed after it was asked for, with the
    # run or as a change of its own in the place of the one before the run
    from tests.gui._appwin import new_at_step
    from tests.gui._tk import entry_of
    a = new_at_step(make_app(), "mesh")
    _run_in_prompt(a, "project['mesh']['ny'] = 7")
    _run_in_prompt(a, "project['mesh']['nz'] = 6")
    if key == "<Control-y>":
        a.document.undo()

    def press_then_type():
        a.root.focus_force()
        for k in key.split():
            a.root.event_generate(k)
        box = entry_of(a.form.inner, a.panel.nx)
        click(a.root, box)
        press_keys(a.root, box, ["Control-a", "1", "2"])
    _run_pumping(a, line, press_then_type)
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")

    def shown():
        return tuple(a.project["mesh"][k] for k in ("nx", "ny", "nz"))
    assert shown() == after and float(a.panel.nx.get()) == 12
    a.document.undo()
    assert shown() == undone


_ALUMINIUM = "Aluminium alloy 6061-T6"


@pytest.mark.parametrize("later, E", [
    (_ROWS, 69e9),
    # the code's change made after the choice is the later one
    ("project['material']['E'] = 5e9", 5e9),
])
def test_a_library_material_chosen_while_a_run_lets_the_window_handle_events_keeps_its_name(
        make_app, monkeypatch, later, E):
    # the held form judged the chosen material's values as typed over the steel it was
    # built with: the project named it "Custom", and the pick's E went over the code's later 5e9
    from qorvane import materials
    from qorvane.gui import library
    from tests.gui._appwin import new_at_step
    a = new_at_step(make_app(), "material")
    monkeypatch.setattr(library.LibraryDialog, "run",
                        lambda self: (self.destroy(), materials.find(_ALUMINIUM, "solid"))[1])
    _run_pumping(a, _PUMPED + later, a.panel.open_library)
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")
    m = a.project["material"]
    assert (m["name"], m["E"], m["nu"]) == (_ALUMINIUM, E, 0.33)
    a.go_step("loads")
    assert a.project["material"] == m
    a.document.undo()
    assert (a.project["material"]["name"], a.project["mesh"]["nx"]) == (
        "Structural steel (S275 / A36 type)", 40)


@pytest.mark.parametrize("line, after, undone", [
    # the run taken back, the choice over it
    (_PUMPED + _ROWS, (40, 7), (40, 7)),
    # a run that changed nothing: the change before it taken back
    ("app.root.update()", (40, 8), (40, 8)),
])
def test_a_library_material_chosen_after_an_undo_asked_for_while_a_run_lets_the_window_handle_events_stays(
        make_app, monkeypatch, line, after, undone):
    # the undo waiting for the run took the choice back, with the run or in the place of
    # the change before a run that changed nothing
    from qorvane import materials
    from qorvane.gui import library
    from tests.gui._appwin import new_at_step
    a = new_at_step(make_app(), "material")
    _run_in_prompt(a, "project['mesh']['ny'] = 7")
    monkeypatch.setattr(library.LibraryDialog, "run",
                        lambda self: (self.destroy(), materials.find(_ALUMINIUM, "solid"))[1])

    def undo_then_choose():
        a.root.focus_force()
        a.root.event_generate("<Control-z>")
        a.panel.open_library()
    _run_pumping(a, line, undo_then_choose)
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")

    def shown():
        return a.project["material"]["name"], a.project["mesh"]["nx"], a.project["mesh"]["ny"]
    assert shown() == (_ALUMINIUM,) + after and float(a.panel.vars["E"].get()) == 69e9
    a.document.undo()
    assert shown() == ("Structural steel (S275 / A36 type)",) + undone


@pytest.mark.parametrize("how", ["add", "remove"])
@pytest.mark.parametrize("line", [_PUMPED + _ROWS, "app.root.update()"])
def test_a_refinement_box_added_after_an_undo_asked_for_while_a_run_lets_the_window_handle_events_stays(
        make_app, monkeypatch, how, line):
    # the undo waiting for the run took the box added (or removed) back, with the run or in
    # the place of the change before a run that changed nothing
    from types import SimpleNamespace
    from qorvane.gui import panels, templates
    box = {"box": [0, 0, 0, 0.01, 0.01, 0], "size": 0.001}
    monkeypatch.setattr(panels, "BoxDialog", lambda *args, **kw: SimpleNamespace(result=box))
    a = make_app()
    p = templates.plate_with_hole_2d()
    before = [dict(box, size=0.002)] if how == "remove" else []
    p["mesh"]["boxes"] = [dict(b) for b in before]
    a.load_project(p, None)
    a.go_step("mesh")
    a.root.update()
    was = a.project["mesh"]["curvature"]
    _run_in_prompt(a, "project['mesh']['curvature'] = %d" % (was + 3))
    boxes = [box] if how == "add" else []

    def undo_then_change():
        a.root.focus_force()
        a.root.event_generate("<Control-z>")
        a.root.update()
        if how == "add":
            a.panel.add_box()
        else:
            a.panel.boxes.selection_set("0")
            a.panel.remove_box()
    _run_pumping(a, line, undo_then_change)
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")

    def shown():
        m = a.project["mesh"]
        return m["boxes"], m["curvature"], m["nx"]
    # the run taken back (nx), or the change before a run that changed nothing
    assert shown() == (boxes, was + 3 if line != "app.root.update()" else was, 40)
    a.document.undo()
    assert shown()[0] == before


def _remove_first_shape(a):
    a.panel.shapes.selection_set("1")
    a.panel.remove_shape()
    return lambda p: len(p["geometry"]["features"])


def _force_on_right(a):
    from qorvane.gui.i18n import tr
    a.panel.select("right")
    a.panel.type_var.set(tr(a.panel.cur_types["force"][0]))
    a.panel.type_changed()
    return lambda p: p["bcs"].get("right", {}).get("type")


@pytest.mark.parametrize("step, change", [("geometry", _remove_first_shape),
                                          ("loads", _force_on_right)])
@pytest.mark.parametrize("line", [_PUMPED + _ROWS, "app.root.update()"])
def test_a_step_change_made_after_an_undo_asked_for_while_a_run_lets_the_window_handle_events_stays(
        make_app, step, change, line):
    # the undo waiting for the run took back a shape removed, or a boundary's new type,
    # with the run or in the place of the change before a run that changed nothing
    from qorvane.gui import project as P, templates
    from qorvane.gui._session import project_copy
    a = make_app()
    a.load_project(templates.plate_with_hole_2d() if step == "geometry"
                   else P.new_project("static", 2), None)
    if step == "loads":
        # the Loads step lists the boundaries of a mesh
        a.show_step("mesh", save=False)
        a.generate_mesh(wait=True)
    a.go_step(step)
    a.root.update()
    was = a.project["solver"]["modes"] if "modes" in a.project["solver"] else None
    _run_in_prompt(a, "project['solver']['modes'] = 9")
    start = project_copy(a.project)
    seen = []

    def undo_then_change():
        a.root.focus_force()
        a.root.event_generate("<Control-z>")
        a.root.update()
        seen.append(change(a))
    _run_pumping(a, line, undo_then_change)
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")
    (of,) = seen
    assert of(a.project) != of(start)
    assert a.project["mesh"]["nx"] == start["mesh"]["nx"]
    assert a.project["solver"].get("modes") == (9 if line != "app.root.update()" else was)
    a.document.undo()
    assert of(a.project) == of(start)


@pytest.mark.parametrize("line, edges", [
    # the project left as it was: the form stays
    ("app.root.update()", False),
    # the run's change builds the form anew from the view's choices
    (_PUMPED + _ROWS, False),
    # a choice of the code's own made later stays beside the user's
    ("app.root.update(); app.session.set_view(edges=True)", True),
])
def test_a_results_choice_made_while_a_run_lets_the_window_handle_events_is_drawn_and_kept(
        make_app, line, edges):
    # the held form stored nothing: the view went on drawing the von Mises stress while the
    # list said "Displacement y", and the run's rebuild of the form took the choice back
    from qorvane.gui import project as P
    from tests.gui._tk import entry_of
    from tests.gui.test_app_results import _solve
    a = make_app()
    a.load_project(P.new_project("static", 2), None)
    _solve(a)
    a.go_step("results")
    a.root.update()
    assert a.view_state["field"] == "von_mises"
    drawn = []

    def choose():
        box = entry_of(a.form.inner, a.panel.field)
        box.set(a.results.field_label("uy"))
        box.event_generate("<<ComboboxSelected>>")
        a.root.update()
        drawn.append(a.results.current_unit())
    _run_pumping(a, line, choose)
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")
    assert drawn == ["m"]
    assert (a.view_state["field"], bool(a.view_state.get("edges"))) == ("uy", edges)
    assert a.panel.field.get() == a.results.field_label("uy")


@pytest.mark.parametrize("how", ["Ctrl+O", "Open recent", "another analysis",
                                 "a 3D geometry file"])
def test_another_project_asked_for_while_a_run_lets_the_window_handle_events_follows_it(
        make_app, boxes, tmp_path, monkeypatch, how):
    # the other record came in at once: the code's later 33 went into the project no
    # longer the window's, and the file saved on the question held the 31
    from qorvane.gui import project as P
    paths = []
    for name, nx in (("a.qvp", 40), ("b.qvp", 5)):
        p = P.new_project("static", 2)
        p["mesh"]["nx"] = nx
        paths.append(str(tmp_path / name))
        P.save(p, paths[-1])
    first, other = paths
    a = make_app()
    monkeypatch.setattr(a.mesher, "generate", lambda then=None, wait=False: None)
    a.document.open(first)
    a.root.update()
    a.go_step("analysis" if how == "another analysis" else "mesh")
    a.document.note_file(other)
    boxes.answers.update(askopenfilename=other, askyesnocancel=True)

    def ask():
        if how == "Ctrl+O":
            a.root.focus_force()
            a.root.event_generate("<Control-o>")
        elif how == "Open recent":
            menu = tk.Menu(a.root)
            a.document.fill_recent(menu)
            menu.invoke(next(i for i in range(menu.index("end") + 1)
                             if menu.type(i) == "command" and "b.qvp" in menu.entrycget(i, "label")))
        elif how == "a 3D geometry file":
            from qorvane.geostore import save_qvgeo
            box = {"name": "Box", "kind": "box", "op": "add",
                   "params": {"x": 0, "y": 0, "z": 0, "dx": 0.1, "dy": 0.04, "dz": 0.01}}
            path = str(tmp_path / "g.qvgeo")
            save_qvgeo(path, {"source": "build", "features": [box]}, 3)
            boxes.answers["askopenfilename"] = path
            COMMAND["open_geometry"].run(a)
        else:
            def radios(w):
                for c in w.winfo_children():
                    if c.winfo_class() == "TRadiobutton":
                        yield c
                    yield from radios(c)
            click(a.root, next(r for r in radios(a.form.inner) if str(r.cget("value")) == "thermal"))
    _run_pumping(a, _PUMPED + "project['mesh']['nx'] = 33", ask)
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")
    if how == "another analysis":
        assert (a.project["analysis"], a.project["mesh"]["nx"]) == ("thermal", 33)
        a.document.undo()
        assert (a.project["analysis"], a.project["mesh"]["nx"]) == ("static", 33)
        return
    if how == "a 3D geometry file":
        # the run's change is a state of its own before the switched study
        assert a.project["dim"] == 3
        assert [s["mesh"]["nx"] for s in a.document.undo_stack if s["dim"] == 2][-1] == 33
        return
    assert boxes.titles("askyesnocancel") == ["Save changes?"]
    assert P.load(first)["mesh"]["nx"] == 33
    assert a.document.path == other and a.project["mesh"]["nx"] == 5
