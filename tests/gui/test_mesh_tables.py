"""A row added to a table of the Mesh step (local controls, refinements near
boundaries, refinement boxes) is selected and scrolled into the table's view,
and a table with more rows than it shows has a scroll bar."""

import time
from tkinter import font as tkfont
from tkinter import ttk
from types import SimpleNamespace

import pytest

from qorvane import Mesh
from qorvane.gui import panels

pytestmark = pytest.mark.usefixtures("home")


def _pump(root, seconds=0.2):
    end = time.time() + seconds
    while time.time() < end:
        root.update()


def _refine(a, monkeypatch, i):
    rec = {"name": "left", "size": 0.001 * (i + 1), "distance": 0.01}
    monkeypatch.setattr(panels, "RefineDialog", lambda *args, **kw: SimpleNamespace(result=rec))
    a.panel.add_refine()


def _box(a, monkeypatch, i):
    rec = {"box": [0.0, 0.0, 0.0, 0.01 * (i + 1), 0.01, 0.01], "size": 0.002}
    monkeypatch.setattr(panels, "BoxDialog", lambda *args, **kw: SimpleNamespace(result=rec))
    a.panel.add_box()


def _local(a, monkeypatch, i):
    # picks are made on the current mesh (each added control changes the mesh's settings)
    a.session.set_mesh(Mesh.rectangle(1.0, 1.0, 2, 2), {"kind": "rectangle"}, a.current_mesh_key())
    rec = {"kind": "points", "tags": [i + 1], "type": "size", "size": 0.002}
    monkeypatch.setattr(panels, "LocalDialog", lambda *args, **kw: SimpleNamespace(result=rec))
    a.panel._open_local()


@pytest.mark.parametrize("key, add", [("refine", _refine), ("boxes", _box), ("local", _local)])
def test_an_added_row_is_selected_and_in_view(make_app, monkeypatch, key, add):
    a = make_app()
    a.root.geometry("1300x900+0+0")
    a.document.project["geometry"]["source"] = "box"
    a.switch_workspace("simulation")
    a.go_step("mesh")
    _pump(a.root)
    for i in range(6):
        add(a, monkeypatch, i)
        _pump(a.root, 0.1)
        tree = getattr(a.panel, key)
        last = str(i)
        assert tree.get_children()[-1] == last
        assert tree.selection() == (last,)
        assert tree.bbox(last), "row %d is out of the table's view" % i
    assert len(a.document.project["mesh"][key]) == 6
    bar = getattr(tree, "_ybar", None)
    assert bar is not None and bar.winfo_ismapped(), "six rows and no scroll bar"


def _texts_fit(tree):
    """The headings of ``tree`` cut by their columns, the columns' total width and
    the tree's."""
    font = tkfont.Font(font=ttk.Style(tree).lookup("Treeview.Heading", "font"))
    cols = (["#0"] if "tree" in str(tree.cget("show")) else []) + list(tree["columns"])
    widths = {c: int(tree.column(c, "width")) for c in cols}
    cut = [tree.heading(c, "text") for c in cols
           if font.measure(tree.heading(c, "text")) + 8 > widths[c]]
    return cut, sum(widths.values()), tree.winfo_width()


@pytest.mark.parametrize("theme", ["light", "dark"])
@pytest.mark.parametrize("key", ["local", "refine", "boxes"])
def test_table_headings_are_not_cut(make_app, key, theme):
    a = make_app(theme=theme)
    a.root.geometry("1300x900+0+0")
    p = a.document.project
    p["geometry"]["source"] = "box"
    p["mesh"]["refine"] = [{"name": "left", "size": 0.002, "distance": 0.01}]
    p["mesh"]["boxes"] = [{"box": [0.0, 0.0, 0.0, 0.01, 0.01, 0.0], "size": 0.002}]
    a.switch_workspace("simulation")
    a.go_step("mesh")
    _pump(a.root)
    tree = getattr(a.panel, key)
    cut, total, shown = _texts_fit(tree)
    assert cut == []
    assert total <= shown
