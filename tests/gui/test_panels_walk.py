"""A new user's road through the step panels alone: a new 2D project, a
beam fixed on the left and pulled down on the right, meshed and solved, to
a shown result. Only widgets are driven (``invoke``, ``event_generate``,
typed keys) on the window as start-up builds it. Set QORVANE_SHOTS to a
folder to keep a screenshot of each step."""

import os
import subprocess
import time
import tkinter as tk
from tkinter import ttk

import numpy as np
import pytest

from qorvane.gui import settings as settings_mod

pytestmark = pytest.mark.usefixtures("_restore_widget_state", "close_figures")


@pytest.fixture
def window(tmp_path, monkeypatch):
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path / "home"))
    from qorvane.gui import planesketch
    # The window sets the sketch editor's pick radius from its screen.
    monkeypatch.setattr(planesketch, "PICK_PX", planesketch.PICK_PX)
    s = settings_mod.load()
    s["splash"], s["start_window"] = False, False
    try:
        root = tk.Tk()
    except tk.TclError:
        pytest.skip("no display")
    root.withdraw()
    from qorvane.gui.look import apply_look
    apply_look(root, s)
    import matplotlib
    matplotlib.use("TkAgg")
    from qorvane.gui.app import App
    app = App(root, s, styled=True)
    root.deiconify()
    root.update()
    yield app
    root.destroy()


def pump_until(root, ready, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        root.update()
        if ready():
            return True
        time.sleep(0.02)
    return ready()


def shot(app, name):
    folder = os.environ.get("QORVANE_SHOTS")
    app.root.update()
    if folder:
        subprocess.run(["import", "-window", "root", os.path.join(folder, name + ".png")],
                       check=False)


def find(widget, kind, text=None):
    """The first widget of ``kind`` under ``widget`` (with ``text``), depth first."""
    for c in widget.winfo_children():
        if isinstance(c, kind) and (text is None or str(c.cget("text")) == text):
            return c
        hit = find(c, kind, text)
        if hit is not None:
            return hit
    return None


def entry_after(widget, label):
    """The entry in the form row labelled ``label``."""
    lab = find(widget, ttk.Label, label)
    row = int(lab.grid_info()["row"])
    return next(w for w in lab.master.grid_slaves(row=row, column=1))


def type_text(entry, text):
    entry.focus_force()
    entry.selection_range(0, "end")
    entry.update()
    names = {"-": "minus", ".": "period"}
    for ch in text:
        entry.event_generate("<KeyPress>", keysym=names.get(ch, ch))
    entry.update()


def choose(combo, text):
    combo.set(text)
    combo.event_generate("<<ComboboxSelected>>")
    combo.update()


def test_new_2d_project_to_a_shown_result(window):
    app = window
    root = app.root
    inner = app.form.inner
    app.go_step("analysis")
    root.update()
    choose(find(inner, ttk.Combobox), "2D")
    assert app.project["dim"] == 2 and app.step == "analysis"
    shot(app, "1-analysis")

    app.go_step("geometry")
    root.update()
    type_text(entry_after(inner, "Length (x)"), "1")
    type_text(entry_after(inner, "Height (y)"), "0.2")
    assert find(inner, ttk.Label, "Starts at the origin. Boundaries are named left, right, "
                                  "bottom, top.") is not None
    shot(app, "2-geometry")

    app.go_step("mesh")
    root.update()
    assert app.project["geometry"]["simple"] == {"lx": 1.0, "ly": 0.2, "lz": 0.1}
    find(inner, ttk.Button, "Generate mesh").invoke()
    assert pump_until(root, lambda: app.mesh is not None, 60)
    assert (app.mesh.n_cells, app.mesh.element) == (320, "quad9")
    assert app.solve_status == "Mesh ready." and "Mesh quality: " in app.msg.get("1.0", "end")
    shot(app, "3-mesh")

    app.go_step("material")
    root.update()
    assert app.panel.name_label.cget("text") == "Structural steel (S275 / A36 type)"
    shot(app, "4-material")

    app.go_step("loads")
    root.update()
    tree = app.panel.tree
    assert {i: tree.item(i, "values")[0] for i in ("left", "right", "bottom", "top")} == dict.fromkeys(
        ("left", "right", "bottom", "top"), "Free (no condition)")
    tree.selection_set("left")
    root.update()
    choose(find(app.panel.form_box, ttk.Combobox), "Fixed support")
    tree.selection_set("right")
    root.update()
    choose(find(app.panel.form_box, ttk.Combobox), "Force (total over the boundary)")
    type_text(entry_after(app.panel.form_box, "Fy"), "-1000")
    assert app.project["bcs"] == {"left": {"type": "fixed"},
                                  "right": {"type": "force", "fx": "0", "fy": "-1000"}}
    assert tree.item("right", "values")[0] == "Force: Fx 0, Fy -1000 N"
    shot(app, "5-loads")

    app.go_step("solve")
    root.update()
    find(inner, ttk.Button, "Solve").invoke()
    assert pump_until(root, lambda: app.step == "results", 120)
    assert app.solve_status.startswith("Solved in ") and app.solve_status.endswith(" s.")
    summary = app.panel.summary.get("1.0", "end")
    assert summary.startswith("Maximum displacement:")
    nodes = np.asarray(app.result_mesh.nodes)
    tip = int(np.argmin(np.hypot(nodes[:, 0] - 1.0, nodes[:, 1] - 0.1)))
    u = np.asarray(app.result["displacement"]).reshape(len(nodes), -1)
    assert u[tip, 1] < 0
    shot(app, "6-results")


def test_geometry_step_and_face_naming_on_the_window(window, monkeypatch):
    """A 3D part of three features with two extra names, meshed with one set
    per face; two faces picked in the face dialog light up in the view."""
    from qorvane.gui import panels
    from qorvane.gui.project import new_project
    app = window
    root = app.root
    p = new_project("static", 3)
    g = p["geometry"]
    g.update(source="build", separate_faces=True, auto_names=False)
    g["features"] = [
        {"name": "block", "kind": "box", "op": "add",
         "params": {"x": 0, "y": 0, "z": 0, "dx": 0.1, "dy": 0.05, "dz": 0.02}},
        {"name": "hole", "kind": "cylinder", "op": "cut",
         "params": {"x": 0.05, "y": 0.025, "z": -0.01, "ax": 0, "ay": 0, "az": 0.04, "r": 0.01}},
        {"name": "corner", "kind": "box", "op": "cut",
         "params": {"x": 0.08, "y": 0.0, "z": 0.0, "dx": 0.03, "dy": 0.02, "dz": 0.03}}]
    g["names"] = [{"name": "fixed", "how": "x", "value": 0.0},
                  {"name": "zone", "how": "box", "box": [0.075, -0.001, -0.001, 0.101, 0.021, 0.021]}]
    p["mesh"].update(size=0.008, element="tet4")
    app.session.replace(p)
    # The project is replaced outside the form: the shown form is not saved over it.
    app.show_step("geometry", save=False)
    root.update()
    panel = app.panel
    # The Design workspace lists the features in its tree; the names stay in the panel.
    rows = panel.ws.tree.get_children("part")
    assert [r for r in rows if r.startswith("f:")] == ["f:0", "f:1", "f:2"]
    assert [panel.names.item(i, "text") for i in panel.names.get_children()] == ["fixed", "zone"]
    shot(app, "7-geometry-features")
    app.generate_mesh()
    assert pump_until(root, lambda: app.mesh is not None, 60)
    d = panels.FaceDialog(app)
    faces = d.entities.rows
    assert len(faces) >= 6 and all(f.startswith("face_") for f in faces)
    d.entities.list.selection_set(0)
    d.entities.list.selection_set(2)
    d.entities.show()
    root.update()
    shot(app, "8-face-dialog")
    d.name.set("Clamp")
    d.ok()
    assert any(r.get("how") == "faces" and r["name"] == "clamp" for r in g["names"])
    assert "clamp" in app.mesh.facet_set_names
    d.close()


def _box_part_in_window(app, monkeypatch, name, size, element_size):
    """A project of one box ``name`` of ``size`` (dx, dy, dz) at the origin shown at the
    Geometry step; the list that collects the meshing's error boxes."""
    from qorvane.gui import _meshing
    from qorvane.gui.project import new_project
    failed = []
    monkeypatch.setattr(_meshing.messagebox, "showerror",
                        lambda title, text, **kw: failed.append(text))
    p = new_project("static", 3)
    p["geometry"].update(source="build")
    dx, dy, dz = size
    p["geometry"]["features"] = [
        {"name": name, "kind": "box", "op": "add",
         "params": {"x": 0, "y": 0, "z": 0, "dx": dx, "dy": dy, "dz": dz}}]
    p["mesh"].update(size=element_size, element="tet4")
    app.session.replace(p)
    app.show_step("geometry", save=False)
    return failed


def test_a_pin_under_a_millimetre_meshed_in_the_window_keeps_its_face_names(window,
                                                                           monkeypatch):
    """Generate on a 0.5 mm pin: its mesh had no "left" or "right" (Gmsh's boxes of faces
    are 1e-7 m larger than the faces, more than the slab of a plane on so small a part),
    and the supports on them were boundaries the mesh did not have."""
    app = window
    root = app.root
    failed = _box_part_in_window(app, monkeypatch, "pin", (5e-4, 1e-4, 1e-4), 5e-5)
    root.update()
    app.generate_mesh()
    assert pump_until(root, lambda: app.mesh is not None or failed, 60)
    assert failed == []
    x = np.asarray(app.mesh.nodes)[:, 0]
    for name, value in (("left", 0.0), ("right", 5e-4)):
        on = np.flatnonzero(np.abs(x - value) < 1e-12)
        assert len(on) > 2 and np.array_equal(app.mesh.node_set(name), on), name


def test_a_box_typed_flat_on_a_face_in_the_name_dialog_names_that_face(window, monkeypatch):
    """Name a boundary with a box typed flat on the end face, then Generate: Gmsh's boxes of
    faces are larger than the faces, and the name selected nothing."""
    from qorvane.gui import panels
    app = window
    root = app.root
    failed = _box_part_in_window(app, monkeypatch, "bar", (0.1, 0.02, 0.02), 0.01)
    root.update()
    typed = []

    def fill():
        d = next((w for w in root.winfo_children() if isinstance(w, panels.NameDialog)), None)
        if d is None:
            root.after(50, fill)
            return
        try:
            d.name.set("fixed end")
            d.how.set(d.hows[-1][1])
            for var, text in zip(d.box, ("0", "0", "0", "0", "0.02", "0.02")):
                var.set(text)
            d.ok()
            typed.append(d.result)
        finally:
            if d.winfo_exists():
                d.destroy()

    root.after(50, fill)
    app.panel.add_name()
    assert typed == [{"name": "fixed_end", "how": "box", "box": [0.0, 0.0, 0.0, 0.0, 0.02, 0.02]}]
    app.generate_mesh()
    assert pump_until(root, lambda: app.mesh is not None or failed, 60)
    assert failed == []
    x = np.asarray(app.mesh.nodes)[:, 0]
    assert np.array_equal(app.mesh.node_set("fixed_end"), np.flatnonzero(np.abs(x) < 1e-9))
