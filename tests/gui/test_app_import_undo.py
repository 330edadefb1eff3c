"""A CAD import in the main window as a user walks it: a cancelled import leaves
the study as it was before the import began, the switch of dimension included,
and the probe counts the solids of the file as it is."""

import copy
import os
import time
import tkinter as tk

import pytest

from qorvane import geometry
from qorvane.gui import project as P
from tests.gui._appwin import probed
from tests.gui._tk import click, press_keys

pytestmark = pytest.mark.usefixtures("home", "boxes")

needs_gmsh = pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs Gmsh")


def _write_step(path, build):
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize([])
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("part")
        build(gmsh.model.occ)
        gmsh.model.occ.synchronize()
        gmsh.option.setString("Geometry.OCCTargetUnit", "MM")
        gmsh.write(str(path))
    finally:
        gmsh.finalize()
    return str(path)


def _flat_plate(occ):
    occ.addRectangle(0, 0, 0, 100, 50)


@pytest.fixture
def solved(make_app):
    """A window at the Results step of a solved 3D block; errors in Tk callbacks kept."""
    a = make_app()
    a.errors = []
    a.root.report_callback_exception = lambda kind, e, tb: a.errors.append(repr(e))
    p = P.new_project("static", 3)
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.2, "lz": 0.1}
    p["mesh"].update(nx=8, ny=2, nz=2)
    p["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fy": -1000.0}}
    a.load_project(p, None)
    a.solve(wait=True)
    assert a.step == "results", a.msg.get("1.0", "end")
    a.root.update()
    return a


def _dialogs(app):
    return [w for w in app.root.winfo_children()
            if isinstance(w, tk.Toplevel) and w.winfo_exists() and w.winfo_ismapped()]


def _answer_when_shown(app, seen, button_text="Cancel"):
    """Click ``button_text`` in the import options as soon as they show."""
    from tkinter import ttk

    def look():
        for d in _dialogs(app):
            if str(d.title()).startswith("Import "):
                button = next(b for b in _all(d) if isinstance(b, ttk.Button)
                              and str(b.cget("text")) == button_text)
                seen.append(str(d.title()))
                click(app.root, button)
                if d.winfo_exists():        # refused: the walk fails instead of waiting
                    seen.append(" ".join(str(getattr(w, "cget", lambda k: "")("text"))
                                         for w in _all(d) if isinstance(w, ttk.Label)))
                    d.destroy()
                return
        app.root.after(50, look)

    app.root.after(50, look)


def _all(w):
    for c in w.winfo_children():
        yield c
        yield from _all(c)


def _ctrl(app, letter):
    press_keys(app.root, app.viewer, ["Control-" + letter])


@needs_gmsh
def test_a_cancelled_import_leaves_the_solved_study_as_it_was(solved, boxes, tmp_path):
    app = solved
    flat = _write_step(tmp_path / "flat.step", _flat_plate)
    before = copy.deepcopy(app.project)
    result = app.result
    undo = len(app.document.undo_stack)
    boxes.answers["askopenfilename"] = flat
    seen = []
    _answer_when_shown(app, seen)
    _ctrl(app, "i")
    assert probed(app)
    end = time.monotonic() + 20
    while not seen and time.monotonic() < end:
        app.root.update()
    assert seen == ["Import flat.step"]
    asked = [c[2] for c in boxes.calls if c[0] == "askyesno"]
    assert asked and asked[0].startswith("flat.step contains flat faces only, so it needs a 2D")
    # the study as before the import: 3D, its supports, its result, its step and history
    assert app.project == before and app.project["dim"] == 3
    assert app.result is result and app.step == "results"
    assert len(app.document.undo_stack) == undo and not app.document.dirty
    # undo, a step change and a save go on as before
    _ctrl(app, "z")
    app.go_step("loads")
    app.root.update()
    boxes.answers["asksaveasfilename"] = str(tmp_path / "kept.qorvane")
    assert app.save_project() is True
    assert app.errors == []
    assert not [c for c in boxes.calls if c[0] == "showerror"]


@needs_gmsh
def test_an_import_that_switches_the_dimension_is_one_undo_step(solved, boxes, tmp_path):
    app = solved
    flat = _write_step(tmp_path / "flat.step", _flat_plate)
    before = copy.deepcopy(app.project)
    boxes.answers["askopenfilename"] = flat
    seen = []
    _answer_when_shown(app, seen, "OK")
    _ctrl(app, "i")
    assert probed(app)
    end = time.monotonic() + 60
    while (not seen or app.mesher.running) and time.monotonic() < end:
        app.root.update()
    assert seen and app.project["dim"] == 2
    assert [f["kind"] for f in app.project["geometry"]["features"]] == ["cad"]
    assert app.step == "geometry" and app.mesh is not None
    _ctrl(app, "z")
    assert app.project == before
    _ctrl(app, "y")
    assert app.project["dim"] == 2
    assert app.errors == []


def _plate_with_a_dome(occ):
    # a valid solid that the importer's healing (sewing, making solids) turns into faces
    plate = occ.addBox(0, 0, 0, 20, 20, 2)
    occ.fuse([(3, plate)], [(3, occ.addSphere(10, 10, 2, 2))])


@needs_gmsh
def test_a_valid_solid_is_imported_as_a_solid_where_healing_would_lose_it(make_app, boxes,
                                                                           tmp_path):
    from tkinter import ttk
    app = make_app()
    app.load_project(P.new_project("static", 3), None)
    app.go_step("geometry")
    app.root.update()
    path = _write_step(tmp_path / "dome.step", _plate_with_a_dome)
    # the repair no longer loses it; switched off, the solid comes in as it is
    assert geometry.cad_info(path, heal=True)["volumes"] == 1
    boxes.answers["askopenfilename"] = path
    shown = []

    def answer():
        # the options appear without a question of 2D; repair switched off, then OK
        d = next((w for w in _dialogs(app) if str(w.title()) == "Import dome.step"), None)
        if d is None:
            app.root.after(50, answer)
            return
        heal = next(b for b in _all(d) if isinstance(b, ttk.Checkbutton))
        click(app.root, heal)
        shown.append(str(heal.cget("text")))
        ok = next(b for b in _all(d) if isinstance(b, ttk.Button) and str(b.cget("text")) == "OK")
        click(app.root, ok)
        if d.winfo_exists():
            shown.append("refused")
            d.destroy()

    app.root.after(50, answer)
    _ctrl(app, "i")
    assert probed(app)
    end = time.monotonic() + 30
    while not shown and time.monotonic() < end:
        app.root.update()
    assert [c for c in boxes.calls if c[0] == "askyesno"] == []
    assert shown == ["Repair small edges and faces, sew faces into solids"]
    feature = app.project["geometry"]["features"][-1]
    assert app.project["dim"] == 3 and feature["kind"] == "cad"
    assert feature["params"]["heal"] is False and feature["params"]["volumes"] == 1


def _two_bodies(occ):
    occ.addBox(0, 0, 0, 20, 10, 5)
    occ.addBox(40, 0, 0, 10, 10, 10)


@needs_gmsh
def test_a_file_of_two_bodies_comes_in_as_two_solids_with_the_repair_on(make_app, boxes,
                                                                        tmp_path):
    app = make_app()
    app.errors = []
    app.root.report_callback_exception = lambda kind, e, tb: app.errors.append(repr(e))
    app.load_project(P.new_project("static", 3), None)
    app.go_step("geometry")
    app.root.update()
    written = _write_step(tmp_path / "two parts.step", _two_bodies)
    path = str(tmp_path / "two parts.STEP")
    os.rename(written, path)
    boxes.answers["askopenfilename"] = path
    seen = []
    _answer_when_shown(app, seen, "OK")      # the options as offered: repair on
    _ctrl(app, "i")
    assert probed(app)
    end = time.monotonic() + 60
    while (not seen or app.mesher.running) and time.monotonic() < end:
        app.root.update()
    assert seen == ["Import two parts.STEP"]
    assert not [c for c in boxes.calls if c[0] in ("showerror", "askyesno")]
    feature = app.project["geometry"]["features"][-1]
    assert feature["params"]["heal"] is True and feature["params"]["volumes"] == 2
    assert feature["params"]["bbox"] == pytest.approx([0, 0, 0, 0.05, 0.01, 0.01], abs=1e-6)
    assert app.mesh is not None and app.errors == []


@needs_gmsh
def test_a_name_typed_before_a_cancelled_import_is_marked_and_undone(make_app, boxes, tmp_path):
    # the import stores the open form first: the name typed went into the project with no
    # mark in the title, and undo took it back only with the next change
    from tests.gui._appwin import new_at_step
    from tests.gui._tk import entry_of
    app = new_at_step(make_app(), "analysis", "static", dim=3)
    flat = _write_step(tmp_path / "flat.step", _flat_plate)
    entry = entry_of(app.form.inner, app.panel.name)
    click(app.root, entry)
    press_keys(app.root, entry, ["Control-a", "B", "r", "a", "c", "k", "e", "t"])
    assert not app.document.dirty
    boxes.answers["askopenfilename"] = flat
    boxes.answers["askyesno"] = False                # no switch to 2D: nothing imported
    _ctrl(app, "i")
    assert probed(app)
    app.root.update()
    assert app.project["name"] == "Bracket" and app.project["dim"] == 3
    assert app.document.dirty and app.root.title() == "Bracket * - Qorvane"
    _ctrl(app, "z")
    app.root.update()
    assert app.project["name"] != "Bracket" and not app.document.dirty
