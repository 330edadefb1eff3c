"""The sheet tools in the real Drawing workspace, driven by its pointer and key handlers
on a hand-laid-out sheet: the real drafting canvas draws the previews, the canvas
input hands the pointer to the tools. The background layout is replaced by a
recorder, so no part is meshed."""

import tkinter as tk

import numpy as np
import pytest

from qorvane import drawing as D
from qorvane.gui import sheetdesk, widgets
from qorvane.gui._sheetcanvas import PointerEvent, SheetSurface
from tests.gui._sheettools_host import GHOST, App, laid_out
from tests.gui._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


class Bar:
    def __init__(self):
        self.pressed = []

    def press(self, key):
        self.pressed.append(key)


@pytest.fixture
def ds(root, monkeypatch):  # noqa: F811
    widgets.setup_style(root)
    layouts = []
    monkeypatch.setattr(SheetSurface, "update_sheet", lambda self: layouts.append(1))
    top = tk.Toplevel(root)
    top.geometry("1200x800+0+0")
    app = App(root)
    ws = type("Ws", (), {})()
    ws.app, ws.bar = app, Bar()
    d = sheetdesk.DrawingSheet(top, ws)
    d.pack(fill="both", expand=True)
    pump(root, 0.05)
    d.sheet = laid_out()
    d.sheet.scale = (1, 1)
    d.canvas.fit(np.zeros(2), np.array([420.0, 297.0]))
    d.layouts = layouts
    yield d
    top.destroy()


def ev(d, q, button=0, shift=False):
    x, y = d.canvas.to_screen(q)
    return PointerEvent(x, y, button, "shift" if shift else None)


def at(d, view, p):
    v = d.sheet.views[view]
    return v["origin"] + np.asarray(p, dtype=float) * v["scale"]


def ghosts(d):
    return d.canvas.find_withtag("ghostitem")


def test_section_by_pointer(ds):
    ds.tools.start_section()
    assert ds.tools.tool == "section" and ds.ws.bar.pressed[-1] == "section"
    q = at(ds, "front", (0.02, -0.01))
    ds.surface._motion(ev(ds, q, shift=True))
    items = ghosts(ds)
    assert items and all(ds.canvas.itemcget(i, "fill") in (GHOST, "") for i in items)
    ds.surface._press_event(ev(ds, q, 1, shift=True))
    ds.surface._release(ev(ds, q, 1, shift=True))
    s = ds.spec["sections"][-1]
    assert s == {"label": "A", "view": "front", "axis": "h", "at": pytest.approx(-0.01)}
    assert ds.tools.tool is None and ghosts(ds) == () and ds.app.changes == 1 and ds.layouts


def test_dimension_by_pointer_then_esc_on_the_next(ds):
    ds.tools.start_dimension()
    for p in [(0, -0.02), (0.04, -0.02)]:
        q = at(ds, "front", p)
        ds.surface._press_event(ev(ds, q, 1))
        ds.surface._release(ev(ds, q, 1))
    below = at(ds, "front", (0.02, -0.02)) - (0, 12)
    ds.surface._motion(ev(ds, below))
    assert ghosts(ds)
    ds.surface._press_event(ev(ds, below, 1))
    d = ds.spec["dims"][-1]
    assert d["kind"] == "linear" and d["dir"] == "h"
    assert d["p1"] == pytest.approx([0, -0.02]) and d["p2"] == pytest.approx([0.04, -0.02])
    ds.tools.start_dimension()
    ds.surface.escape()
    assert ds.tools.tool is None and ds.status.cget("text") == "A3, 1:1"
    assert ds.ws.bar.pressed[-1] is None


def test_right_click_ends_the_tool_without_a_menu(ds, monkeypatch):
    menus = []
    monkeypatch.setattr(ds.surface, "_context_menu", lambda e: menus.append(e))
    ds.tools.start_detail("rect")
    ds.surface._press_event(ev(ds, at(ds, "front", (0, 0)), 3))
    assert ds.tools.tool is None and menus == []


def test_detail_by_pointer(ds):
    ds.tools.start_detail("circle")
    c = at(ds, "front", (0.02, 0.0))
    ds.surface._press_event(ev(ds, c, 1))
    ds.surface._motion(ev(ds, c + (11.0 / 2, 0), 0))
    assert ghosts(ds)
    ds.surface._release(ev(ds, c + (11.0 / 2, 0), 1))
    d = ds.spec["details"][-1]
    assert d["shape"] == "circle" and d["r"] == pytest.approx(0.0055) and d["mag"] == 5.0
    assert ds.tools.tool is None and ghosts(ds) == ()


def test_view_dimension_picked_and_dragged(ds):
    d = {"view": "front", "kind": "linear", "p1": [0.0, -0.02], "p2": [0.04, -0.02],
         "dir": "h", "offset": -10.0}
    ds.spec["dims"] = [d]
    m = ds.sheet.mark()
    D.manual_dimension(ds.sheet, d, ds.sheet.views["front"])
    ds.sheet.dim_items[0] = ds.sheet.since(m)
    q = at(ds, "front", (0.01, -0.03))
    ds.surface._press_event(ev(ds, q, 1))
    assert ds.tools._sel == 0 and ghosts(ds)
    ds.surface._motion(ev(ds, q - (0, 8), 0))
    ds.surface._release(ev(ds, q - (0, 8), 1))
    assert ds.spec["dims"][0]["offset"] == pytest.approx(-18.0, abs=0.3)
    assert ds.tools._sel == 0 and ds.app.changes == 1


def test_arming_ends_a_running_command_and_presses_one_palette_button(ds):
    ds.build_palette(tk.Frame(ds))
    ds.surface.run("LINE")
    assert ds.engine.busy
    log = ds.cmdline.log.get("1.0", "end")
    ds.tools.start_section()
    assert not ds.engine.busy and ds.tools.tool == "section"
    assert "*Cancel*" not in ds.cmdline.log.get("1.0", "end")[len(log) - 1:]
    pressed = [k for k, b in ds.palette.buttons.items() if b.instate(["pressed"])]
    assert pressed == ["sheet:section"]
    ds.palette_tool("sheet:detail_rect")
    pressed = [k for k, b in ds.palette.buttons.items() if b.instate(["pressed"])]
    assert ds.tools.tool == "detail_rect" and pressed == ["sheet:detail_rect"]
    ds.surface.escape()
    assert [k for k, b in ds.palette.buttons.items() if b.instate(["pressed"])] == []
