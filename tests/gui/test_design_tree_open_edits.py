"""The tree's right-click menu while a feature's form or sketch is open, in the window as
the launcher starts it: entries that would make the workspace anew (Rename) or open another
form over the open sketch leave what is open as it was."""

import pytest

from qorvane.gui import planesketch, widgets
from tests.gui import _appwin
from tests.gui.test_random_design_sessions import DesignSession, _plain, posted_menu
from tests.gui import test_random_sessions as _sessions

boxes, home = _appwin.boxes, _appwin.home
window = _sessions.window


def _menu_of_row(app, tree, row):
    """The menu a real Button-3 on the row posts."""
    tree.see(row)
    app.root.update()
    menu = posted_menu(app, tree, tree.bbox(row))
    assert menu is not None, "a right-click on %r posted no menu" % row
    return menu


def _editors(app):
    return [w for w in app.stage_body.winfo_children()
            if isinstance(w, planesketch.SketchEditor)]


@pytest.mark.parametrize("opened, entry", [
    ("sketch", "Edit feature"),
    ("sketch", "Edit sketch"),
    ("sketch", "Rename ..."),
    ("form", "Rename ..."),
])
def test_the_tree_menu_leaves_an_open_form_or_sketch(window, tmp_path, boxes, monkeypatch,
                                                     opened, entry):
    s = DesignSession(window, 0, tmp_path, boxes)
    app = s.app
    s.rng.seed(1)                         # the heat sink: base, fin, fins
    s.open_design()
    ws = s.ws
    assert [f["name"] for f in ws.feats][:2] == ["base", "fin"]
    before = _plain(app.project)
    if opened == "sketch":
        ws.edit_feature_sketch(1, 0)
    else:
        ws.edit_feature(1)
    app.root.update()
    s.settle()
    mode, prop, editor = ws.mode, ws.prop, ws.editor
    assert mode == ("sketch" if opened == "sketch" else "property")
    monkeypatch.setattr(widgets, "ask_string", lambda *a, **k: "Knob")
    menu = _menu_of_row(app, ws.tree, "f:0")
    found = [k for k in range(menu.index("end") + 1)
             if menu.type(k) == "command" and menu.entrycget(k, "label") == entry]
    assert found, "the menu has no %r" % entry
    menu.invoke(found[0])
    menu.destroy()
    app.root.update()
    s.settle()
    s.caught()
    assert s.ws is ws and ws.mode == mode and ws.prop is prop and ws.editor is editor
    assert prop.f["name"] == "fin" and prop.index == 1
    assert _editors(app) == ([editor] if editor is not None else [])
    assert _plain(app.project) == before
    if editor is not None:
        editor.finish()
        app.root.update()
        assert ws.mode == "property" and ws.editor is None and not _editors(app)
