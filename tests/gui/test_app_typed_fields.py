"""Fields of the Design and Drawing workspaces typed into and not left, then a ribbon
button or a key: each acts on what was typed, as leaving the field first would, driven
with real events on a shown window."""

import os
import time

import numpy as np
import pytest

from qorvane import geometry
from qorvane.gui import project as P
from qorvane.gui import sheetdesk, widgets
from tests.gui._appwin import python_line
from tests.gui._tk import click, entry_of, press_keys

pytestmark = [pytest.mark.usefixtures("_restore_widget_state", "home", "boxes"),
              pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs Gmsh")]


def _pump_until(a, test, seconds=60):
    end = time.monotonic() + seconds
    while not test() and time.monotonic() < end:
        a.root.update()
        time.sleep(0.01)


def _box_project():
    p = P.new_project("static", 3)
    p["geometry"].update(source="build")
    p["geometry"]["features"] = [{"name": "Box", "kind": "box", "op": "add",
                                  "params": {"x": 0, "y": 0, "z": 0, "dx": 0.1, "dy": 0.05,
                                             "dz": 0.02}}]
    return p


@pytest.fixture
def drawing(make_app):
    """A window showing the Drawing workspace of a box, its sheet laid out and the Sheet
    tab of the inspector open."""
    a = make_app()
    a.load_project(_box_project(), None)
    a.show_step("geometry")
    a.switch_workspace("drawing")
    sheet = a.workspaces.design.sheet
    _pump_until(a, lambda: sheet.sheet is not None and not sheet.surface.busy)
    assert sheet.sheet is not None
    sheet.book.select(1)
    a.root.update()
    return a


def _sheet(a):
    return a.workspaces.design.sheet


def _laid_out_texts(a):
    sheet = _sheet(a)
    _pump_until(a, lambda: not sheet.surface.busy and not sheet.surface._again)
    a.root.update()
    return repr(sheet.sheet.texts)


def _type_into(a, field, text):
    """Click the Sheet tab's ``field`` ("notes" or a title block key) and type ``text``
    without leaving it; returns the field."""
    sheet = _sheet(a)
    w = sheet.notes if field == "notes" else entry_of(a.form.inner, sheet.v["t_" + field])
    click(a.root, w)
    press_keys(a.root, w, (["Control-a"] if field != "notes" else [])
               + [{" ": "space"}.get(c, c) for c in text])
    assert a.root.focus_get() is w
    return w


def _export_menu_entry(a, label):
    menu = a.root.nametowidget(a.ribbon.widgets["menu:Export"].cget("menu"))
    labels = [str(menu.entrycget(i, "label")).strip() for i in range(menu.index("end") + 1)]
    return menu, labels.index(label)


@pytest.mark.parametrize("field, text", [("title", "Bracket"), ("notes", "Deburr")])
def test_a_sheet_field_typed_then_exported_from_the_ribbon(drawing, tmp_path, monkeypatch,
                                                            field, text):
    # the file was written from the sheet laid out before the typing, and named by the
    # title before it
    a = drawing
    asked = {}

    def ask(**options):
        asked.update(options)
        return str(tmp_path / "out.dxf")
    monkeypatch.setattr(sheetdesk.filedialog, "asksaveasfilename", ask)
    _type_into(a, field, text)
    menu, i = _export_menu_entry(a, "DXF")
    menu.invoke(i)
    _pump_until(a, lambda: _sheet(a)._saving is None and os.path.exists(tmp_path / "out.dxf"))
    assert asked["initialfile"] == ("Bracket.dxf" if field == "title" else "Untitled.dxf")
    with open(tmp_path / "out.dxf", encoding="utf-8", errors="replace") as f:
        assert text in f.read()
    assert a.document.dirty


@pytest.mark.parametrize("then", ["update", "save"])
def test_a_sheet_title_typed_then_updated_or_saved_is_on_the_sheet(drawing, tmp_path, then):
    # Update laid the title out as no change of the project (nothing to save, no undo);
    # Ctrl+S stored it, and leaving the field after found nothing changed: the sheet kept
    # the title before
    a = drawing
    entry = _type_into(a, "title", "Bracket")
    if then == "update":
        click(a.root, a.ribbon.widgets["update"])
    else:
        a.document.path = str(tmp_path / "box.qorvane")
        press_keys(a.root, entry, ["Control-s", "Tab"])
        assert P.load(str(tmp_path / "box.qorvane"))["drawing"]["title"]["title"] == "Bracket"
    assert "Bracket" in _laid_out_texts(a)
    assert a.document.dirty is (then == "update")


def test_a_sheet_title_typed_then_the_model_tab_is_a_change_undo_takes_back(drawing):
    # the switch stored the title without a word to the window: no change was marked, and
    # an undo took back the change before it
    a = drawing
    _type_into(a, "title", "Bracket")
    click(a.root, a.modes.buttons["model"])
    a.root.update()
    assert a.workspace() == "design" and a.document.dirty
    assert a.project["drawing"]["title"]["title"] == "Bracket"
    press_keys(a.root, a.root, ["Control-z"])
    assert a.project["drawing"]["title"]["title"] == "Untitled"


@pytest.fixture
def moved_box(make_app):
    """A window showing the Design workspace of a box moved by a Move feature, the Move
    feature's form open."""
    a = make_app()
    p = _box_project()
    p["geometry"]["features"].append(
        {"name": "Shift", "kind": "move", "op": "modify",
         "params": {"body": "", "copy": False, "dx": 0.0, "dy": 0.0, "dz": 0.0, "angle": 0.0,
                    "x": 0.0, "y": 0.0, "z": 0.0, "ax": 0.0, "ay": 0.0, "az": 1.0}})
    a.load_project(p, None)
    a.show_step("geometry")
    ws = a.workspaces.design
    _pump_until(a, lambda: not ws.builder.busy())
    ws.edit_feature(1)
    _pump_until(a, lambda: ws.prop is not None and not ws.builder.busy())
    assert ws.mode == "property"
    return a


def _shown_lowest_x(a, then):
    """The smallest x of the part the view shows once ``then()`` has run and its builds
    have ended (None when it shows none)."""
    ws = a.workspaces.design
    shown = []
    solid = a.viewer.solid

    def spy(mm, *args, **kw):
        shown.append(float(np.asarray(mm.nodes)[:, 0].min()))
        return solid(mm, *args, **kw)
    a.viewer.solid = spy
    try:
        then()
        _pump_until(a, lambda: shown and not ws.builder.busy(), 20)
        a.root.update()
    finally:
        del a.viewer.solid
    return shown[-1] if shown else None


def test_a_move_typed_then_rebuilt_shows_the_part_as_typed(moved_box):
    # Rebuild (Ctrl+B) with the form open showed the part without the form's values: the
    # box stood where the design had it, not where the typed move put it
    a = moved_box
    ws = a.workspaces.design
    entry = entry_of(a.form.inner, ws.prop.shift[0])
    shown = widgets.to_display("0.05", "length")

    def typed_then_rebuilt():
        press_keys(a.root, entry, ["Control-a"] + [{".": "period"}.get(c, c) for c in shown]
                   + ["Control-b"])
    assert _shown_lowest_x(a, typed_then_rebuilt) == pytest.approx(0.05, abs=1e-6)
    assert ws.mode == "property" and a.project["geometry"]["features"][1]["params"]["dx"] == 0


@pytest.mark.parametrize("leave", [False, True])
def test_a_feature_value_typed_then_the_part_exported_asks_first(moved_box, boxes, leave):
    # the STEP file was the part without the form's values, without a word (Solve asks);
    # a move typed was no edit of the form at all, and leaving it asked nothing
    a = moved_box
    ws = a.workspaces.design
    entry = entry_of(a.form.inner, ws.prop.shift[0])
    press_keys(a.root, entry, ["Control-a", "3"])
    menu = a.root.nametowidget(a.ribbon.widgets["menu:Export"].cget("menu"))
    labels = [str(menu.entrycget(i, "label")).strip() for i in range(menu.index("end") + 1)]
    boxes.answers["askyesno"] = leave
    menu.invoke(labels.index("STEP (.step)"))
    a.root.update()
    assert boxes.titles() == ["Leave the feature"] + (["Export"] if leave else [])
    assert ws.mode == "property" and ws.prop.shift[0].get() == "3"


def _mass_windows(a):
    from qorvane.gui.design import MassDialog
    return [w for w in a.root.winfo_children() if isinstance(w, MassDialog)]


@pytest.mark.parametrize("leave", [False, True])
def test_a_feature_value_typed_then_mass_asks_first(moved_box, boxes, leave):
    # the window gave the part without the form's values, without a word (the part
    # export asks)
    a = moved_box
    ws = a.workspaces.design
    entry = entry_of(a.form.inner, ws.prop.shift[0])
    press_keys(a.root, entry, ["Control-a", "3"])
    boxes.answers["askyesno"] = leave
    click(a.root, a.ribbon.widgets["mass"])
    _pump_until(a, lambda: not leave or _mass_windows(a))
    assert boxes.titles() == ["Leave the feature"]
    assert len(_mass_windows(a)) == int(leave)
    assert ws.mode == "property" and ws.prop.shift[0].get() == "3"


@pytest.fixture
def mass_open(make_app):
    """A window showing the Design workspace of a box made 30 mm high, its mass
    properties window open."""
    a = make_app()
    a.load_project(_box_project(), None)
    a.show_step("geometry")
    ws = a.workspaces.design
    _pump_until(a, lambda: not ws.builder.busy())
    a.project["geometry"]["features"][0]["params"]["dz"] = 0.03
    a.changed()
    a.show_step("geometry", save=False)
    _pump_until(a, lambda: not ws.builder.busy())
    click(a.root, a.ribbon.widgets["mass"])
    _pump_until(a, lambda: _mass_windows(a))
    dlg, = _mass_windows(a)
    assert dlg.result["volume"] == pytest.approx(0.1 * 0.05 * 0.03)
    return a


@pytest.mark.parametrize("then, closes", [
    (["Control-z"], True),
    ('project["geometry"]["features"][0]["params"]["dx"] = 0.2', True),
    ('project["material"]["density"] = 2700.0', True),
    ('project["name"] = "other"', False),
    ("new", True),
    ("open", True),
])
def test_the_mass_window_never_shows_an_old_part(mass_open, boxes, tmp_path, then, closes):
    # the window stayed over an undo, a Python line, New and Open, its volume and mass
    # those of a part the design no longer held
    a = mass_open
    if then == "new":
        a.load_project(P.new_project("static", 3), None)
    elif then == "open":
        path = str(tmp_path / "box.qorvane")
        P.save(_box_project(), path)
        boxes.answers["askyesnocancel"] = False
        boxes.answers["askopenfilename"] = path
        press_keys(a.root, a.root, ["Control-o"])
    elif isinstance(then, str):
        python_line(a, then)
    else:
        press_keys(a.root, a.root, then)
    a.root.update()
    assert len(_mass_windows(a)) == int(not closes)
