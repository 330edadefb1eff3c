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
