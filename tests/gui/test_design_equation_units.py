"""Equations kept in the unit they were typed in, in the window as the launcher starts it
(a new user's display shows metres): a design whose equations were typed in millimetres
(by a script, or before the display unit changed) is edited, its equations left as they
were. The form's OK and the Parameters window's rename wrote metres beside the same text."""

import time

import pytest

from qorvane import geostore
from qorvane.gui import widgets
from qorvane.gui._designprops import PREVIEW_DELAY
from qorvane.gui.parameters import ParametersDialog
from tests.gui import _appwin
from tests.gui.test_random_design_sessions import DESIGNS, DesignSession
from tests.gui import test_random_sessions as _sessions
from tests.gui.test_random_sessions import _key

boxes, home = _appwin.boxes, _appwin.home
window = _sessions.window


@pytest.mark.parametrize("edit", ["feature form", "feature form, typed back after a preview",
                                  "parameter rename"])
def test_an_edit_that_leaves_an_equation_keeps_the_part_size(window, tmp_path, boxes, edit):
    s = DesignSession(window, 0, tmp_path, boxes)
    app = s.app
    _appwin.menu_entry(app.root, *DESIGNS[1])          # the angle bracket
    s.settle()
    s.geometry_step()
    ws = s.ws
    assert widgets.units().unit("length") == "m"
    g = ws.p["geometry"]
    g["parameters"] = [{"name": "h", "expr": {"text": "8 mm + 1", "unit": "mm"}, "comment": ""}]
    ws.feats[0]["expr"] = {"depth": {"text": "h + 1", "unit": "mm"}}
    geostore._apply_parameters(g)
    app.changed()
    ws.panel.refresh()
    s.settle()
    assert ws.feats[0]["params"]["depth"] == pytest.approx(0.010)
    if edit.startswith("feature form"):
        ws.edit_feature(0)
        app.root.update()
        s.settle()
        assert ws.prop.v["depth"].get() == "h + 1"
        ws.prop.v["name"].set("plate")
        if edit != "feature form":
            # another depth, previewed (the form is read), then the equation as it was
            ws.prop.v["depth"].set("h + 2")
            end = time.monotonic() + (PREVIEW_DELAY + 300) / 1000.0
            while time.monotonic() < end:
                app.root.update()
                time.sleep(0.02)
            s.settle()
            assert ws.prop.f["expr"]["depth"] == {"text": "h + 2", "unit": "m"}
            ws.prop.v["depth"].set("h + 1")
        ws.prop.ok()
        name = "h"
    else:
        d = ParametersDialog(app, ws)
        app.root.update()
        d.table.selection_set("0")
        d._load_selected()
        assert d.v_expr.get() == "8 mm + 1"
        d.v_name.set("t")
        d.change()
        d.ok()
        name = "t"
    app.root.update()
    s.settle()
    s.caught()
    f = s.ws.feats[0]
    assert f["expr"]["depth"] == {"text": name + " + 1", "unit": "mm"}
    assert f["params"]["depth"] == pytest.approx(0.010)
    assert geostore._apply_parameters(s.ws.p["geometry"]) == []


def _preview(s):
    """Wait for the form's preview timer (the form is read) and what it starts."""
    end = time.monotonic() + (PREVIEW_DELAY + 300) / 1000.0
    while time.monotonic() < end:
        s.app.root.update()
        time.sleep(0.02)
    s.settle()


def _bracket_of_h(window, tmp_path, boxes, h_text):
    """The angle bracket in the Design workspace, its plate's depth the equation "h + 1"
    in mm of a parameter h of ``h_text``."""
    s = DesignSession(window, 0, tmp_path, boxes)
    _appwin.menu_entry(s.app.root, *DESIGNS[1])        # the angle bracket
    s.settle()
    s.geometry_step()
    g = s.ws.p["geometry"]
    g["parameters"] = [{"name": "h", "expr": {"text": h_text, "unit": "mm"}, "comment": ""}]
    s.ws.feats[0]["expr"] = {"depth": {"text": "h + 1", "unit": "mm"}}
    geostore._apply_parameters(g)
    s.app.changed()
    return s


@pytest.mark.parametrize("event", ["a theme change", "Ctrl+Z of an earlier change"])
def test_a_feature_form_made_again_keeps_its_equation_units_and_its_edit(window, tmp_path,
                                                                         boxes, event):
    """The form is made again while it is open (the step shown anew: a settings change, an
    undo, a mesh that ends). An equation typed back as it opened keeps the unit it was
    typed in, and leaving the edit still asks about the change made before."""
    s = _bracket_of_h(window, tmp_path, boxes, "8 mm + 1")
    app = s.app
    s.ws.feats[-1]["name"] = "last one"                 # a change for Ctrl+Z to take back
    app.changed()
    s.ws.panel.refresh()
    s.settle()
    s.ws.edit_feature(0)
    app.root.update()
    s.settle()
    s.ws.prop.v["depth"].set("h + 2")
    _preview(s)
    if event == "a theme change":
        app.set_theme("dark" if app.settings.get("theme") != "dark" else "light")
        app.live_settings.settle()
    else:
        _key(app, "z", ctrl=True, widget=app.root)
        assert s.ws.feats[-1]["name"] != "last one"
    app.root.update()
    s.settle()
    s.caught()
    prop = s.ws.prop
    assert s.ws.mode == "property" and prop.v["depth"].get() == "h + 2"
    boxes.answers["askyesno"] = False                   # stay in the form
    assert not app.document.leave_editing()
    assert boxes.titles("askyesno") == ["Leave the feature"]
    prop.v["depth"].set("h + 1")
    prop.ok()
    app.root.update()
    s.settle()
    s.caught()
    f = s.ws.feats[0]
    assert f["expr"]["depth"] == {"text": "h + 1", "unit": "mm"}
    assert f["params"]["depth"] == pytest.approx(0.010)


def test_a_rename_undone_then_the_window_list_put_back_builds_the_part(window, tmp_path,
                                                                       boxes):
    """Rename, Apply, Edit > Undo in the main window, a comment changed in the Parameters
    window still open, Apply twice (the second puts its list in place of the undone one):
    the features kept the undone name, unknown in the list put back."""
    s = _bracket_of_h(window, tmp_path, boxes, "9")
    app = s.app
    g = s.ws.p["geometry"]
    s.ws.panel.refresh()
    s.settle()
    d = ParametersDialog(app, s.ws)
    app.root.update()
    d.table.selection_set("0")
    d._load_selected()
    d.v_name.set("k")
    d.change()
    assert d.apply()
    s.settle()
    _appwin.menu_entry(app.root, ["Edit"], "Undo")
    s.settle()
    assert s.ws.feats[0]["expr"]["depth"]["text"] == "h + 1"
    d.table.selection_set("0")
    d._load_selected()
    d.v_comment.set("plate")
    d.change()
    assert not d.apply() and "changed elsewhere" in d.msg.cget("text")
    d.ok()
    app.root.update()
    s.settle()
    s.caught()
    g = s.ws.p["geometry"]
    assert [(r["name"], r["comment"]) for r in g["parameters"]] == [("k", "plate")]
    assert s.ws.feats[0]["expr"]["depth"] == {"text": "k + 1", "unit": "mm"}
    assert geostore._apply_parameters(g) == []
    assert s.ws.feats[0]["params"]["depth"] == pytest.approx(0.010)


@pytest.mark.parametrize("clicks, event, asked", [
    (0, None, False),
    (1, None, True),                      # an edge added to the fillet
    (2, None, False),                     # added, then clicked off again
    (1, "a theme change", True),          # the form made again after the click
])
def test_leaving_a_fillet_edit_asks_after_an_edge_clicked(window, tmp_path, boxes, clicks,
                                                           event, asked):
    """A fillet edited: an edge clicked in the view is an edit of the form as a changed
    radius is; leaving it (New, Open, quitting) asked about neither case before the
    picks counted."""
    s = DesignSession(window, 0, tmp_path, boxes)
    app = s.app
    _appwin.menu_entry(app.root, *DESIGNS[1])          # the angle bracket
    s.settle()
    s.geometry_step()
    at = len(s.ws.feats)
    s.ws.start("fillet")
    app.root.update()
    s.settle()
    edges = sorted(s.ws.prop._candidates())
    app.viewer.pick(edges[0], False)
    s.ws.prop.ok()
    app.root.update()
    s.settle()
    s.caught()
    s.ws.edit_feature(at)
    app.root.update()
    s.settle()
    prop = s.ws.prop
    assert prop.picked == [int(edges[0].split(":")[1])] and not prop.edited()
    for _ in range(clicks):
        app.viewer.pick(edges[1], False)
    if event == "a theme change":
        app.set_theme("dark" if app.settings.get("theme") != "dark" else "light")
        app.live_settings.settle()
        app.root.update()
        s.settle()
        s.caught()
        assert s.ws.prop is not prop and len(s.ws.prop.picked) == 2
    boxes.answers["askyesno"] = False                   # stay in the form
    assert app.document.leave_editing() is not asked
    assert boxes.titles("askyesno") == (["Leave the feature"] if asked else [])
