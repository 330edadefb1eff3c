"""A step form built anew after an edit made in it (a row added or removed) is
shown from the place the user had scrolled to, not from its top."""

import time
from types import SimpleNamespace

import pytest

from qorvane.gui import panels

pytestmark = pytest.mark.usefixtures("home", "boxes")


def _pump(root, seconds=0.3):
    end = time.time() + seconds
    while time.time() < end:
        root.update()


def _scrolled_down(a, step):
    a.root.geometry("1100x600+0+0")
    a.toggle_bottom(True)
    a.switch_workspace("simulation")
    a.go_step(step)
    _pump(a.root)
    form = a.form
    assert form.bar.winfo_manager(), "the form must be taller than the inspector"
    form.canvas.yview_moveto(1.0)
    _pump(a.root, 0.1)
    top = form.canvas.canvasy(0)
    assert top > 50
    return top


def _add_refine(a, monkeypatch):
    rec = {"name": "left", "size": 0.002, "distance": 0.01}
    monkeypatch.setattr(panels, "RefineDialog", lambda *args, **kw: SimpleNamespace(result=rec))
    a.panel.add_refine()
    return a.panel.refine.get_children()


def _add_box(a, monkeypatch):
    rec = {"box": [0.0, 0.0, 0.0, 0.01, 0.01, 0.01], "size": 0.002}
    monkeypatch.setattr(panels, "BoxDialog", lambda *args, **kw: SimpleNamespace(result=rec))
    a.panel.add_box()
    return a.panel.boxes.get_children()


def _remove_refine(a, monkeypatch):
    a.document.project["mesh"]["refine"] = [{"name": "left", "size": 0.002, "distance": 0.01}]
    a.panel.refresh()
    a.panel.refine.selection_set("0")
    a.panel.remove_refine()
    return ("gone",) if not a.panel.refine.get_children() else ()


def _add_name(a, monkeypatch):
    rec = {"name": "inner", "how": "x", "value": 0.0}
    monkeypatch.setattr(panels, "NameDialog", lambda *args, **kw: SimpleNamespace(result=rec))
    a.panel.add_name()
    return [n for n in a.document.project["geometry"]["names"] if n["name"] == "inner"]


def _rebuild_solve(a, monkeypatch):
    a.panel._rebuild()
    return ("rebuilt",)


@pytest.mark.parametrize("step, edit", [
    ("mesh", _add_refine), ("mesh", _add_box), ("mesh", _remove_refine),
    ("geometry", _add_name), ("solve", _rebuild_solve)])
def test_an_edit_that_rebuilds_the_form_keeps_the_scrolled_place(make_app, monkeypatch, step,
                                                                 edit):
    a = make_app()
    a.document.project["geometry"]["source"] = "box"
    top = _scrolled_down(a, step)
    old = a.panel
    assert edit(a, monkeypatch)
    assert a.panel is not old                       # the form was built anew
    _pump(a.root)
    assert abs(a.form.canvas.canvasy(0) - top) <= 2


def test_showing_another_step_still_starts_at_the_top(make_app):
    a = make_app()
    a.document.project["geometry"]["source"] = "box"
    _scrolled_down(a, "mesh")
    a.go_step("solve")
    _pump(a.root)
    assert a.form.canvas.canvasy(0) == 0
