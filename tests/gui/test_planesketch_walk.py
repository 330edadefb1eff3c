"""The sketch editor used as a user would: a dimensioned rectangle with a
line on it, drawn, sized, dragged and left with OK."""

import copy
import os

import pytest

from qorvane import sketch
from qorvane.gui import planesketch as ps
from tests.gui._sketch_app import App, click, drag, key, light_mm, pump


def _shot(path, display=None):
    """A screenshot of the screen's top-left 1400 x 900 (for looking at)."""
    try:
        from PIL import ImageGrab
        ImageGrab.grab(xdisplay=display).crop((0, 0, 1400, 900)).save(path)
    except Exception:  # a screenshot is only an aid
        pass


def _type(ed, text):
    ed._entry.delete(0, "end")
    ed._entry.insert(0, text)
    pump(ed)
    ed._entry.event_generate("<Return>")
    pump(ed)


def _points(ed):
    return {e["id"]: (e["x"], e["y"]) for e in ed.sk["entities"] if e["type"] == "point"}


def _line_colours(ed):
    lines = {e["id"] for e in ed.sk["entities"] if e["type"] == "line"}
    return {ed.canvas.itemcget(i, "fill") for i, k in ed._items.items() if k in lines}


def test_walk_through(private_root, tmp_path, monkeypatch):  # noqa: F811
    root = private_root
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path / "home"))
    shots = os.environ.get("QORVANE_SHOTS") or str(tmp_path)
    light_mm(root)
    root.geometry("1400x900+0+0")
    sk = sketch.new()
    kept = copy.deepcopy(sk)
    got = []
    ed = ps.SketchEditor(root, App(root), sk, title="Sketch1", on_finish=got.append)
    ed.pack(fill="both", expand=True)
    pump(root, 5)
    status = ed.status_label.cget
    assert status("text") == "Fully defined    Lengths in mm"

    # 1. a corner rectangle from the origin to (40, 20) mm
    ed.set_tool("rectangle")
    click(ed, (0, 0))
    click(ed, (0.04, 0.02))
    ed.hover = None
    ed.redraw()
    assert status("text").startswith("Under defined  (2 degrees of freedom left)    Lengths in mm")
    assert _line_colours(ed) == {"#1F5FD0"}
    _shot(display=root.winfo_screen(), path=os.path.join(shots, "sketch1.png"))

    # 2. bottom 60 below it, left side 25 beside it
    ed.set_tool("dimension")
    click(ed, (0.02, 0))
    click(ed, (0.02, -0.008))
    _type(ed, "60")
    click(ed, (0, 0.01))
    click(ed, (-0.01, 0.01))
    _type(ed, "25")
    ed.hover = None
    ed.redraw()
    assert status("text").startswith("Fully defined")
    assert _line_colours(ed) == {"#14191F"}
    _shot(display=root.winfo_screen(), path=os.path.join(shots, "sketch2.png"))

    # 3. a line from the top side's midpoint up to v = 50 mm, dragged and undone
    ed.set_tool("line")
    click(ed, (0.03, 0.025))
    click(ed, (0.0302, 0.05))
    key(ed, "Escape")
    top = [e for e in ed.sk["entities"] if e["type"] == "line"][2]["id"]
    new = ed.sk["entities"][-1]
    assert new["type"] == "line"
    kinds = {r["type"]: r["items"] for r in ed.sk["relations"][-2:]}
    assert kinds["midpoint"] == [new["p1"], top] and kinds["vertical"] == [new["id"]]
    ed.set_tool("select")
    before = _points(ed)
    x, y = (int(round(v)) for v in ed.to_screen((0.03, 0.05)))
    drag(ed, (x, y), (x + 80, y - 40))
    pump(root)
    end = _points(ed)[new["p2"]]
    assert end[0] == pytest.approx(0.03, abs=1e-9) and end[1] > 0.051
    _shot(display=root.winfo_screen(), path=os.path.join(shots, "sketch3.png"))
    key(ed, "z", 4)
    after = _points(ed)
    for k, v in before.items():
        assert after[k] == pytest.approx(v, abs=1e-9)

    # 4. the line 15 long
    ed.set_tool("dimension")
    click(ed, (0.03, 0.035))
    click(ed, (0.04, 0.035))
    _type(ed, "15")
    pts = _points(ed)
    corners = sorted(v for k, v in pts.items() if k != new["p1"] and k != new["p2"])
    want = sorted([(0.06, 0.0), (0.06, 0.025), (0.0, 0.025)])
    for have, w in zip(corners, want):
        assert have == pytest.approx(w, abs=1e-9)
    assert pts[new["p2"]] == pytest.approx((0.03, 0.04), abs=1e-9)
    assert status("text").startswith("Fully defined")
    _shot(display=root.winfo_screen(), path=os.path.join(shots, "sketch4.png"))

    # 5. the top side is already fixed: a driven "(60)"
    n = len(ed.undo_stack)
    click(ed, (0.045, 0.025))
    click(ed, (0.045, 0.033))
    d = ed.sk["dims"][-1]
    assert d.get("driven") and ed._dim_text(d) == "(60)" and ed._entry is None
    assert status("text").endswith(
        "That size is already fixed; the dimension is kept as a reference (driven).")
    _shot(display=root.winfo_screen(), path=os.path.join(shots, "sketch5.png"))
    key(ed, "z", 4)
    assert len(ed.sk["dims"]) == 3 and len(ed.undo_stack) == n

    # 6. OK hands over a copy; the caller's record is untouched
    ed.ok_button.invoke()
    assert got and got[0] == ed.sk and got[0] is not ed.sk and sk == kept
    ed.destroy()
