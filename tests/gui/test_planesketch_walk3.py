"""The sketch editor's editing tools used as a user would, with the inspector
beside it: a fillet, a mirror, offsets, a linear pattern, a merge and a
projected edge of the model."""

import math
from tkinter import ttk

import numpy as np

from qorvane.gui import planesketch as ps
from tests.gui._sketch_app import click, editor_with_panel, key, pump
from tests.gui.test_planesketch_walk2 import _buttons, _dimension, _shot, _unclipped


def _entries(panel):
    found = []

    def walk(w):
        for c in w.winfo_children():
            if isinstance(c, ttk.Entry) and not isinstance(c, ttk.Combobox):
                found.append(c)
            walk(c)
    walk(panel)
    return found


def _set_entry(root, entry, text):
    entry.delete(0, "end")
    entry.insert(0, text)
    pump(root)


def _circles(ed):
    return {e["id"]: (ps.point_xy(ed.sk, e["c"]), e["r"]) for e in ed.sk["entities"]
            if e["type"] == "circle"}


def _canvas_texts(ed):
    return [ed.canvas.itemcget(i, "text") for i in ed.canvas.find_all()
            if ed.canvas.type(i) == "text"]


def test_walk_through_editing_tools(private_root):  # noqa: F811
    root = private_root
    t = np.linspace(0, math.pi / 2, 5)
    uv = np.c_[0.08 + 0.02 * np.cos(t), 0.02 * np.sin(t)]
    ed, panel, got = editor_with_panel(root, references=[(uv, np.c_[uv, np.zeros(5)])])
    status = ed.status_label.cget

    # 1. a rectangle from the origin, 60 by 30 mm, dimensioned
    ed.set_tool("rectangle")
    click(ed, (0, 0))
    click(ed, (0.06, 0.03))
    _dimension(ed, [(0.015, 0)], (0.015, -0.008), "60")
    _dimension(ed, [(0, 0.02)], (-0.008, 0.02), "30")
    assert status("text").startswith("Fully defined")
    pump(root, 4)
    _shot(root, "edit1.png")

    # 2. fillet of the top right corner, radius 5 mm from the inspector
    ed.set_tool("fillet")
    ed.build_panel(panel)
    _set_entry(root, _entries(panel)[0], "5")
    assert math.isclose(ed.opts["fillet"], 0.005)
    click(ed, (0.06, 0.03))
    texts = _canvas_texts(ed)
    assert "R5" in texts and texts.count("T") == 2
    assert status("text").startswith("Fully defined")
    pump(root, 4)
    _shot(root, "edit2.png")

    # 3. a centreline, a circle and its mirror image
    ed.set_tool("centreline")
    click(ed, (0.03, 0))
    click(ed, (0.03, 0.04))
    ed.escape()
    ed.set_tool("circle")
    click(ed, (0.015, 0.015))
    click(ed, (0.02, 0.015))
    (left, _), = _circles(ed).items()
    ed.set_tool("select")
    click(ed, (0.015, 0.01))
    assert ed.selection == [left]
    ed.set_tool("mirror")
    click(ed, (0.03, 0.036))
    right = next(i for i in _circles(ed) if i != left)
    assert np.allclose(_circles(ed)[right][0], (0.045, 0.015), atol=1e-9)
    pump(root, 4)
    _shot(root, "edit3.png")

    # 4. offsets: 2 mm into the left circle, reversed out of the right one
    ed.set_tool("offset")
    ed.build_panel(panel)
    _set_entry(root, _entries(panel)[0], "2")
    click(ed, (0.015, 0.01))
    _buttons(panel)["Reverse direction"][0].invoke()
    pump(root)
    assert ed.opts["reverse"] is True
    click(ed, (0.045, 0.02))
    radii = sorted(round(r, 9) for _c, r in _circles(ed).values())
    assert radii == [0.003, 0.005, 0.005, 0.007]
    small = next(i for i, (_c, r) in _circles(ed).items() if math.isclose(r, 0.003))
    _unclipped(panel)
    pump(root, 4)
    _shot(root, "edit4.png")

    # 5. a linear pattern of the 3 mm circle, three instances, 8 mm apart
    ed.set_tool("pattern_linear")
    click(ed, (0.015, 0.018))
    assert ed.selection == [small]
    key(ed, "Return")
    assert ed.state == {"phase": "place"}
    click(ed, (0.015, 0.015))
    click(ed, (0.023, 0.015))
    copies = sorted(round(float(c[0]), 9) for i, (c, r) in _circles(ed).items()
                    if math.isclose(r, 0.003) and i != small)
    assert copies == [0.023, 0.031]
    pump(root)
    assert ed.selection == [] and "Remove" not in _buttons(panel)
    pump(root, 4)
    _shot(root, "edit5.png")
    key(ed, "z", state=4)
    assert len(_circles(ed)) == 4

    # 6. a point merged into the centreline's top end
    ed.set_tool("point")
    click(ed, (0.03, 0.045))
    ed.set_tool("merge")
    click(ed, (0.03, 0.045))
    click(ed, (0.03, 0.04))
    cl = next(e for e in ed.sk["entities"] if e["type"] == "line" and e.get("construction"))
    a, b = ps.point_xy(ed.sk, cl["p1"]), ps.point_xy(ed.sk, cl["p2"])
    assert np.allclose(sorted([a[1], b[1]]), [0.0, 0.045], atol=1e-9)
    assert math.isclose(a[0], b[0], abs_tol=1e-12) and math.isclose(a[0], 0.03)
    pump(root, 4)
    _shot(root, "edit6.png")

    # 7. the model's edge brought into the sketch
    ed.set_tool("project")
    x, y = ed.to_screen(uv[2])
    ed.click(x + 3, y)
    arc = next(e for e in ed.sk["entities"] if e["type"] == "arc" and
               np.allclose(ps.point_xy(ed.sk, e["c"]), (0.08, 0.0), atol=1e-9))
    assert arc["c"] not in ("O",)
    pump(root, 4)
    _shot(root, "edit7.png")
    ed.finish()
    assert len(got) == 1 and any(e.get("id") == arc["id"] for e in got[0]["entities"])
