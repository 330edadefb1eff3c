"""The sketch editor with its inspector beside it, used as a user would: a
slot, relations from the panel, circles, radius and diameter dimensions, a
refused relation, a removed one, the driven switch and a polygon."""

import os
from tkinter import ttk

import pytest

from qorvane import sketch
from tests.gui._sketch_app import click, editor_with_panel, key, pump


def _shot(root, name):
    path = os.path.join(os.environ.get("QORVANE_SHOTS") or "/nonexistent", name)
    if not os.path.isdir(os.path.dirname(path)):
        return
    from PIL import ImageGrab
    ImageGrab.grab(xdisplay=root.winfo_screen()).crop((0, 0, 1400, 900)).save(path)


def _buttons(panel):
    out = {}

    def walk(w):
        for c in w.winfo_children():
            if isinstance(c, (ttk.Button, ttk.Checkbutton)):
                out.setdefault(c.cget("text"), []).append(c)
            walk(c)
    walk(panel)
    return out


def _unclipped(panel):
    """Every button of the panel lies inside its row."""
    panel.update()
    for texts in _buttons(panel).values():
        for b in texts:
            assert b.winfo_x() + b.winfo_width() <= b.master.winfo_width(), b.cget("text")
            assert b.winfo_width() >= b.winfo_reqwidth(), b.cget("text")


def _type(ed, text):
    pump(ed)
    ed._entry.delete(0, "end")
    ed._entry.insert(0, text)
    pump(ed)
    ed._entry.event_generate("<Return>")
    pump(ed)


def _dimension(ed, picks, where, value):
    ed.set_tool("dimension")
    for uv in picks:
        click(ed, uv)
    click(ed, where)
    _type(ed, value)


def test_walk_through_with_panel(private_root):  # noqa: F811
    root = private_root
    ed, panel, got = editor_with_panel(root)
    status = ed.status_label.cget

    # 1. a slot from the origin to (60, 0) mm, radius 10 mm
    ed.set_tool("slot")
    click(ed, (0, 0))
    click(ed, (0.06, 0))
    click(ed, (0.03, 0.01))
    assert status("text").startswith("Under defined  (3 degrees of freedom left)")
    right = next(r["items"][1] for r in ed.sk["relations"] if r["type"] == "equal")
    right_c = sketch.entity(ed.sk, right)["c"]
    left = next(r["items"][0] for r in ed.sk["relations"] if r["type"] == "equal")
    _shot(root, "panel1.png")

    # 2. the origin and the right centre: Horizontal from the panel
    ed.set_tool("select")
    ed.fit()
    pump(root)
    click(ed, (0, 0))
    click(ed, (0.06, 0), state=4)
    labels = [t for t in _buttons(panel) if t.startswith(("\u25cf", "H ", "V "))]
    assert labels == ["\u25cf  Coincident", "H  Horizontal", "V  Vertical"]
    _unclipped(panel)
    _buttons(panel)["H  Horizontal"][0].invoke()
    pump(root)
    assert ed.status["dof"] == 2
    ox, oy = ed.to_screen((0, 0))
    badge = [i for i, k in ed._items.items() if k == "rel:%d" % (len(ed.sk["relations"]) - 1)]
    texts = [i for i in badge if ed.canvas.type(i) == "text"]
    assert ed.canvas.itemcget(texts[0], "text") == "H"
    assert tuple(ed.canvas.coords(texts[0])) == pytest.approx((ox + 12, oy - 12))
    _shot(root, "panel2.png")

    # 3. a circle on the right centre, then R12, the circle 8 across and the centres 60
    ed.set_tool("circle")
    click(ed, (0.06, 0))
    click(ed, (0.065, 0.0))
    circle = ed.sk["entities"][-1]["id"]
    assert sketch.entity(ed.sk, circle)["c"] == right_c
    _dimension(ed, [(0.06 + 0.01 * 0.7071, 0.01 * 0.7071)], (0.08, 0.02), "12")
    assert ed._dim_text(ed.sk["dims"][-1]) == "R12"
    ed.set_tool("dim_d")
    click(ed, (0.06, -0.005))
    click(ed, (0.075, -0.02))
    _type(ed, "8")
    assert ed._dim_text(ed.sk["dims"][-1]) == "\u23008"
    ed.set_tool("dim_h")
    click(ed, (0, 0))
    click(ed, (0.06, 0))
    click(ed, (0.03, -0.025))
    _type(ed, "60")
    assert status("text").startswith("Fully defined")
    _shot(root, "panel3.png")

    lines = [e["id"] for e in ed.sk["entities"] if e["type"] == "line"]
    ed.selection = lines[:2]
    ed.build_panel(panel)
    _unclipped(panel)

    # 4. Equal on the circle and the left arc cannot be solved
    ed.set_tool("select")
    ed.fit()
    pump(root)
    n = len(ed.undo_stack)
    ed.selection = [circle, left]
    ed.add_relation("equal")
    assert ed.message == "That change cannot be solved, so it was undone." and len(ed.undo_stack) == n

    # 5. remove the right arc's "equal", then undo brings it back in its place
    ed.selection = [right]
    ed.build_panel(panel)
    position = next(k for k, r in ed.relations_of_selection() if r["type"] == "equal")
    rows = [b for b in _buttons(panel)["Remove"]]
    pairs = ed.relations_of_selection()
    rows[[k for k, _r in pairs].index(position)].invoke()
    pump(root)
    assert ed.status["dof"] == 1
    key(ed, "z", 4)
    assert ed.sk["relations"][position]["type"] == "equal"
    assert status("text").startswith("Fully defined")

    # 6. the radius dimension driven, then driving again
    radius = next(d for d in ed.sk["dims"] if d["type"] == "radius")
    ed.selection = ["dim:" + radius["id"]]
    ed.build_panel(panel)
    switch = _buttons(panel)["Driven (reference only)"][0]
    switch.invoke()
    pump(root)
    radius = next(d for d in ed.sk["dims"] if d["type"] == "radius")
    assert ed._dim_text(radius) == "(R12)" and ed.status["dof"] == 1
    _shot(root, "panel6.png")
    switch = _buttons(panel)["Driven (reference only)"][0]
    switch.invoke()
    pump(root)
    assert status("text").startswith("Fully defined")

    # 7. a pentagon centred at (-40, 0) with a corner at (-30, 0) mm
    ed.set_tool("polygon")
    field = [w for w in panel.winfo_children()[0].winfo_children()
             if isinstance(w, ttk.Frame)][0]
    entry = [w for w in field.winfo_children() if isinstance(w, ttk.Entry)][0]
    entry.delete(0, "end")
    entry.insert(0, "5")
    assert ed.opts["sides"] == 5
    lines = sum(e["type"] == "line" for e in ed.sk["entities"])
    dof = ed.status["dof"]
    click(ed, (-0.04, 0))
    click(ed, (-0.03, 0))
    assert sum(e["type"] == "line" for e in ed.sk["entities"]) == lines + 5
    assert ed.status["dof"] == dof + 4
    _shot(root, "panel7.png")
    ed.ok_button.invoke()
    assert got and got[0] == ed.sk and got[0] is not ed.sk
    ed.master.destroy()
