"""Texts of any length, typed or read from a file, in the main window: each shows
cut to a length a label holds, a refusal quotes only the start of what was typed,
and the window goes on (X ends a client given a label of about 100,000
characters; Matplotlib fails to draw a text of 10,000)."""

import json
import tkinter as tk
from tkinter import ttk

import pytest

from qorvane._shown import SHOWN_MOST
from qorvane.gui import templates
from tests.gui._appwin import new_at_step
from tests.gui._tk import click, press_keys, problem_lines

pytestmark = pytest.mark.usefixtures("home", "boxes")

LONG = 100_000


def _all(w):
    for c in w.winfo_children():
        yield c
        yield from _all(c)


def _longest_shown(app):
    """The longest text a label, button or tree row of the window shows."""
    most = 0
    for w in _all(app.root):
        try:
            most = max(most, len(str(w.cget("text"))))
        except tk.TclError:
            pass
        if isinstance(w, ttk.Treeview):
            stack = list(w.get_children())
            while stack:
                item = stack.pop()
                most = max(most, len(str(w.item(item, "text"))))
                stack.extend(w.get_children(item))
    return most


@pytest.fixture
def errors(make_app):
    def watch(app):
        app.errors = []
        app.root.report_callback_exception = lambda kind, e, tb: app.errors.append(repr(e)[:300])
        return app
    return watch


@pytest.mark.parametrize("step, label", [("material", "Young's modulus"),
                                         ("mesh", "Divisions along x")])
def test_a_pasted_long_text_is_refused_quoting_its_start(make_app, errors, step, label):
    app = errors(new_at_step(make_app(), step))
    entry = next(e for e in _all(app.form.inner) if isinstance(e, ttk.Entry)
                 and _label_of(e) == label)
    app.root.clipboard_clear()
    app.root.clipboard_append("7" + "x" * (LONG - 1))
    click(app.root, entry)
    press_keys(app.root, entry, ["Control-a"])
    entry.event_generate("<<Paste>>")
    app.root.update()
    assert len(entry.get()) == LONG
    app.viewer.focus_force()                    # the field is left
    app.root.update()
    app.panel.save()
    lines = problem_lines(app.form.inner)
    assert len(lines) == 1 and lines[0].startswith(label + ": '7xxx"), lines[0][:80]
    assert "\u2026'" in lines[0] and len(lines[0]) < 200
    assert _longest_shown(app) <= SHOWN_MOST and app.errors == []


def _label_of(entry):
    row = entry.grid_info().get("row") if entry.winfo_manager() == "grid" else None
    for c in entry.master.winfo_children():
        if isinstance(c, ttk.Label) and c.winfo_manager() == "grid" \
                and c.grid_info().get("row") == row:
            return str(c.cget("text"))
    return None


def _received(tmp_path, change):
    p = templates.plate_with_hole_2d()
    change(p)
    path = tmp_path / "received.qorvane"
    path.write_text(json.dumps(p))
    return str(path)


def _face_name(p):
    p["geometry"]["names"] = [{"name": "f" * 10_000, "how": "box", "box": [-1, -1, -1, 1, 1, 1]}]


def _material_name(p):
    p["material"]["name"] = "m" * LONG


@pytest.mark.parametrize("change", [_face_name, _material_name])
def test_a_received_project_with_long_names_opens_and_shows_them_cut(
        make_app, errors, boxes, tmp_path, change):
    app = errors(make_app())
    boxes.answers["askopenfilename"] = _received(tmp_path, change)
    press_keys(app.root, app.viewer, ["Control-o"])
    while app.mesher.running:
        app.root.update()
    for step in ("geometry", "material", "mesh", "loads"):
        app.go_step(step)
        app.root.update()
        app.viewer.canvas.draw() if hasattr(app.viewer, "canvas") else None
        app.root.update()
        assert _longest_shown(app) <= SHOWN_MOST, step
    assert app.errors == []


@pytest.mark.parametrize("name", ["Träger " * 60, "\u8f74" * 120])
def test_a_long_project_name_offers_file_names_the_system_takes(
        make_app, errors, boxes, tmp_path, name):
    # the name offered whole was more than the 255 bytes a file name may have: saving
    # under it, as offered, failed
    app = errors(make_app())
    project = templates.TEMPLATES[0][2]()
    project["name"] = name
    app.load_project(project, None)
    offered = []

    def accept(*_a, **kw):
        offered.append(kw["initialfile"])
        return str(tmp_path / kw["initialfile"])
    boxes.answers["asksaveasfilename"] = accept
    press_keys(app.root, app.viewer, ["Control-s"])      # a project without a file
    app.root.update()
    press_keys(app.root, app.viewer, ["Control-m"])      # the mesh, then its export
    while app.mesher.running:
        app.root.update()
    app.mesher.export()
    app.root.update()
    assert len(offered) == 2 and app.errors == []
    for file in offered:
        assert len(file.encode("utf-8")) <= 255
        assert file.replace("_", " ").startswith(name.strip()[:20])
        assert (tmp_path / file).is_file(), file
    assert app.document.path == str(tmp_path / offered[0])


def test_received_names_of_one_mesh_set_are_told_apart_and_meshed_apart(
        make_app, errors, boxes, tmp_path):
    # "Left End" after "left end" made the same set "left_end": the mesh merged the two
    # planes' faces into one set, and a load on either landed on both
    import numpy as np

    def names(p):
        p["geometry"]["names"] = [{"name": "left end", "how": "x", "value": 0.0},
                                  {"name": "Left End", "how": "x", "value": 0.1},
                                  {"name": "Left End 2", "how": "y", "value": 0.1}]
    app = errors(make_app())
    boxes.answers["askopenfilename"] = _received(tmp_path, names)
    press_keys(app.root, app.viewer, ["Control-o"])
    while app.mesher.running:
        app.root.update()
    assert app.errors == [] and app.mesh is not None
    assert [n["name"] for n in app.project["geometry"]["names"]] == [
        "left end", "Left End 3", "Left End 2"]
    log = app.msg.get("1.0", "end")
    assert "The boundary name 'Left End' made the same mesh set as a name before it: it is " \
           "now 'Left End 3', so that each names its own faces." in log
    xy = np.asarray(app.mesh.nodes)
    for set_name, axis, at in (("left_end", 0, 0.0), ("left_end_3", 0, 0.1),
                               ("left_end_2", 1, 0.1)):
        nodes = np.unique(np.concatenate([np.ravel(f) for f in
                                          app.mesh.facets(set_name).values()]))
        assert len(nodes) > 1 and np.allclose(xy[nodes, axis], at), set_name
