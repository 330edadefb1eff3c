"""Sequences of real events that cross the window's workspaces and its files: a field
half typed when the workspace changes, undo and redo across a switch, the language
switched with each workspace showing, a project with a drawing saved and opened."""

import time

import pytest

from qorvane import geometry
from qorvane.gui import templates

pytestmark = pytest.mark.usefixtures("_restore_widget_state", "home", "boxes")

needs_gmsh = pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs Gmsh")


def _bracket(make_app):
    a = make_app()
    a.load_project(templates.bracket_3d(), None)
    a.root.update()
    return a


def _settle(a, seconds=60):
    end = time.monotonic() + seconds
    while (a.meshing or a.mesher.running) and time.monotonic() < end:
        a.root.update()
        time.sleep(0.02)


def _draw_line(a, start, end):
    sheet = a.workspaces.design.sheet
    sheet.surface.submit("line")
    for text in (start, end, ""):
        sheet.surface.submit(text)
    a.root.update()


def _lines(a):
    spaces = a.project["drawing"]["draft"]["spaces"]
    return [e for ents in spaces.values() for e in ents if e.get("type") == "line"]


@needs_gmsh
@pytest.mark.parametrize("to", ["design", "drawing"])
def test_a_size_half_typed_in_the_mesh_step_goes_with_a_switch_and_undo_takes_it_back(
        make_app, to):
    a = _bracket(make_app)
    a.go_step("mesh")
    old = a.project["mesh"]["size"]
    a.panel.size.set("0.007")
    a.switch_workspace(to)
    a.root.update()
    assert a.workspace() == to and a.project["mesh"]["size"] == 0.007
    a.switch_workspace("simulation")
    a.root.update()
    assert a.step == "mesh" and a.panel.size.get() == "0.007"
    a.undo()
    a.root.update()
    assert a.project["mesh"]["size"] == old and float(a.panel.size.get()) == old
    a.redo()
    a.root.update()
    assert a.project["mesh"]["size"] == 0.007 and a.panel.size.get() == "0.007"


@needs_gmsh
@pytest.mark.parametrize("ws", ["design", "drawing", "simulation"])
def test_the_language_switched_with_each_workspace_showing_keeps_it(make_app, ws):
    a = _bracket(make_app)
    a.switch_workspace(ws)
    a.root.update()
    new = dict(a.settings)
    new["language"] = "de"
    a.apply_settings(new)
    for _ in range(5):
        a.root.update()
    assert a.workspace() == ws


@needs_gmsh
def test_a_line_drawn_then_undone_from_the_simulation_workspace_is_gone_from_the_sheet(
        make_app):
    a = _bracket(make_app)
    a.switch_workspace("drawing")
    a.root.update()
    _draw_line(a, "10,10", "60,10")
    assert len(_lines(a)) == 1
    a.switch_workspace("simulation")
    a.root.update()
    a.undo()
    a.root.update()
    assert _lines(a) == []
    a.switch_workspace("drawing")
    a.root.update()
    assert _lines(a) == []
    a.redo()
    a.root.update()
    assert len(_lines(a)) == 1


@needs_gmsh
def test_a_solved_project_with_a_drawing_saved_and_opened_has_every_piece_back(make_app,
                                                                               boxes, tmp_path):
    a = _bracket(make_app)
    a.solve(wait=True)
    assert a.result is not None
    a.switch_workspace("drawing")
    a.root.update()
    _draw_line(a, "10,10", "60,10")
    views = a.project["drawing"].get("views")
    path = str(tmp_path / "bracket.qorvane")
    boxes.answers["asksaveasfilename"] = path
    assert a.save_project() is True
    b = make_app()
    b.open_project(path)
    _settle(b)
    assert b.project["geometry"] == a.project["geometry"]
    assert b.project["drawing"] == a.project["drawing"]
    assert b.project["drawing"].get("views") == views
    b.switch_workspace("drawing")
    b.root.update()
    assert b.workspace() == "drawing" and len(_lines(b)) == 1
    assert b.result is None
    b.solve(wait=True)
    assert b.result is not None and not b.result_stale()
