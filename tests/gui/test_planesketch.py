"""The sketch editor: tables, item support, dimension choice, the shell,
keys, the change cycle, rectangles, value entry and the walk-through."""

import copy
import math
import tkinter as tk
from tkinter import ttk

import numpy as np
import pytest

from qorvane import sketch, sketch_settle
from qorvane.gui import _sketchitems, planesketch as ps
from qorvane.gui.design import SKETCH_LAYOUT
from qorvane.gui.toolbar import layout_names
from qorvane.gui import widgets
from qorvane.sketch_settle import SketchError
from qorvane.units import UnitSystem
from tests.gui._sketch_app import App, click, key, light_mm, pump


def test_tables():
    offered = [row[0] for row in ps.TOOLS + ps.DIMENSION_TOOLS + ps.COMMANDS]
    assert len(set(offered)) == len(offered)
    assert set(layout_names(SKETCH_LAYOUT)) == set(offered) | {"exit"}   # each on the ribbon
    assert set(ps.RELATION_LABEL) == set(ps.BADGE)
    assert all(len(r) == 4 for r in ps.TOOLS + ps.DIMENSION_TOOLS + ps.COMMANDS)
    icons = {k: i for k, _l, i, _t in ps.TOOLS}
    assert [icons[k] for k in ("fillet", "chamfer", "mirror")] == ["sk_fillet", "sk_chamfer", "sk_mirror"]
    assert all(i == k for k, i in icons.items() if k not in ("fillet", "chamfer", "mirror"))
    assert set(ps.DIMENSION_KIND) == {r[0] for r in ps.DIMENSION_TOOLS}
    assert "dimension" not in ps.DIMENSION_KIND


@pytest.mark.parametrize("theme, bg", [("dark", "#1E242B"), ("light", "#FBFCFD"),
                                       ("contrast", "#FBFCFD"), (None, "#FBFCFD")])
def test_theme_colours(theme, bg):
    pal = dict(widgets.PAL)
    try:
        widgets.PAL.pop("theme", None)
        if theme:
            widgets.PAL["theme"] = theme
        a, b = ps.theme_colours(), ps.theme_colours()
        assert a["bg"] == bg and len(a) == 15 and a == b and a is not b
        a["bg"] = "#000000"
        assert ps.theme_colours()["bg"] == bg
        assert a["preview"] == a["hover"] and a["driven"] == "#8A96A3"
    finally:
        widgets.PAL.clear()
        widgets.PAL.update(pal)


@pytest.mark.parametrize("a, b, c, want", [
    ((0, 0), (1, 0), (0, 1), ((0.5, 0.5), math.sqrt(0.5))),
    ((0, 0), (2, 0), (1, 1), ((1, 0), 1.0)),
    ((1, 1), (2, 2), (3, 3), None),
    ((1, 1), (1, 1), (3, 0), None),
    ((1, 1), (1, 1), (1, 1), None),
    ((0, 0), (1, 0), (2, 1e-13), None),
])
def test_circle_through(a, b, c, want):
    got = ps.circle_through(a, b, c)
    if want is None:
        assert got is None
    else:
        assert np.allclose(got[0], want[0]) and got[1] == pytest.approx(want[1])


def test_circle_through_far_centre():
    centre, _r = ps.circle_through((0, 0), (1, 0), (2, 1e-11))
    assert centre[0] == pytest.approx(0.5) and centre[1] > 1e10


def _two_lines():
    sk = ps.ensure_lists(sketch.new())
    p, q, r = (sketch.add_point(sk, *xy) for xy in ((0, 0), (1, 0), (2, 0)))
    sketch.add_line(sk, p, q)
    sketch.add_line(sk, q, r)
    return sk, p, q, r


def test_merge_point():
    sk = ps.ensure_lists(sketch.new())
    p, q, s = (sketch.add_point(sk, *xy) for xy in ((0, 0), (1, 0), (3, 0)))
    a = sketch.add_line(sk, p, s)
    b = sketch.add_line(sk, q, s)
    sketch.relate(sk, "coincident", p, q)
    sketch.relate(sk, "coincident", p, q, s)
    sketch.relate(sk, "horizontal", q)
    sk["dims"].append({"id": "D1", "type": "distance", "items": [p, q], "value": 1.0})
    sp = sketch.add_spline(sk, [q, s, q])
    ps.merge_point(sk, q, p)
    assert sketch.entity(sk, b)["p1"] == p and sketch.entity(sk, a)["p1"] == p
    assert all(e["id"] != q for e in sk["entities"])
    assert [r["items"] for r in sk["relations"]] == [[p, p, s], [p]]
    assert sk["dims"][0]["items"] == [p, p]
    assert sketch.entity(sk, sp)["pts"] == [p, s, p]
    single = {"type": "coincident", "items": ["X"]}
    sk["relations"].append(single)
    ps.merge_point(sk, p, p)
    assert single in sk["relations"]


@pytest.mark.parametrize("e, want", [
    ({"type": "line", "p1": "A", "p2": "B"}, ["A", "B"]),
    ({"type": "circle", "c": "A", "r": 1}, []),
    ({"type": "spline", "pts": ["A", "B", "C"], "closed": True}, []),
    ({"type": "spline", "pts": ["A", "B", "C"]}, ["A", "C"]),
    ({"type": "point", "x": 0, "y": 0}, []),
])
def test_endpoints(e, want):
    assert ps.endpoints(e) == want


def test_point_xy_and_kind_of():
    assert ps.point_xy({}, "O").tolist() == [0.0, 0.0]
    sk = {"entities": [{"type": "point", "id": "P1", "x": 3, "y": 4},
                       {"type": "circle", "id": "C1", "c": "P1", "r": 1}], "dims": [{"id": "D1"}]}
    assert ps.point_xy(sk, "P1").tolist() == [3.0, 4.0]
    assert ps.kind_of(sk, "O") == "point" and ps.kind_of(sk, "C1") == "circle"
    with pytest.raises(KeyError):
        ps.kind_of(sk, "D1")


def _slanted():
    sk = ps.ensure_lists(sketch.new())
    a, b = sketch.add_point(sk, 0, 0), sketch.add_point(sk, 4, 3)
    ln = sketch.add_line(sk, a, b)
    h1, h2 = sketch.add_point(sk, 0, 5), sketch.add_point(sk, 4, 5)
    flat = sketch.add_line(sk, h1, h2)
    c = sketch.add_circle(sk, a, 1.0)
    arc = sketch.add_arc(sk, a, b, h1)
    sp = sketch.add_spline(sk, [a, b, h1])
    return sk, dict(a=a, b=b, ln=ln, flat=flat, h1=h1, c=c, arc=arc, sp=sp)


@pytest.mark.parametrize("picks, place, want", [
    (["ln"], (2, 5), ("hdistance", ["a", "b"])),
    (["ln"], (6, 1), ("vdistance", ["a", "b"])),
    (["ln"], (2, 1), ("distance", ["ln"])),
    (["ln"], (6, 5), ("distance", ["ln"])),
    (["flat"], (2, 5.001), ("distance", ["flat"])),
    (["a", "b"], (4, 5), ("hdistance", ["a", "b"])),
    (["a", "ln"], (2, 5), ("hdistance", ["a", "b"])),
    (["ln", "a"], (9, 9), ("distance", ["ln"])),
    (["h1", "ln"], (9, 9), ("distance", ["h1", "ln"])),
    (["ln", "h1"], (9, 9), ("distance", ["h1", "ln"])),
    (["ln", "flat"], (9, 9), ("angle", ["ln", "flat"])),
    (["c", "flat"], (9, 9), ("distance", ["a", "flat"])),
    (["c"], (9, 9), ("diameter", ["c"])),
    (["arc"], (9, 9), ("radius", ["arc"])),
])
def test_infer_dimension(picks, place, want):
    sk, ids = _slanted()
    kind, items = ps.infer_dimension(sk, [ids.get(p, p) for p in picks], place)
    assert (kind, items) == (want[0], [ids.get(p, p) for p in want[1]])


@pytest.mark.parametrize("picks, kind, message", [
    ([], None, "Pick one or two items"),
    (["a", "b", "h1"], None, "Pick one or two items"),
    (["a"], None, "Pick a line, an arc or a circle, or two items"),
    (["sp", "a"], None, "These items cannot be dimensioned together"),
    (["a", "ln"], "hdistance", "Pick two points or a line"),
    (["a", "ln"], "angle", "Pick two lines"),
    (["ln"], "radius", "Pick an arc or a circle"),
])
def test_dimension_refusals(picks, kind, message):
    sk, ids = _slanted()
    items = [ids[p] for p in picks]
    with pytest.raises(SketchError, match=message):
        if kind is None:
            ps.infer_dimension(sk, items, (0, 0))
        else:
            ps.forced_dimension(sk, items, kind)


def test_pick_defaults():
    p, q = ps.Pick([1, 2]), ps.Pick([1, 2])
    assert p.uv.tolist() == [1.0, 2.0] and p.point is None and p.on is None and p.mid is None
    assert p.guides == [] and p.guides is not q.guides and p.grid is False
    uv = np.array([1.0, 2.0])
    assert ps.Pick(uv).uv is uv


# --------------------------------------------------------------------------
# The editor


@pytest.fixture
def editor(private_root):  # noqa: F811
    """Editors on an X server of this process: key events go to the focus,
    which windows of other test processes must not take. The server is the
    process's for all its tests, so each editor's window takes the focus first,
    as the window a user works in has it: a dialog of an earlier test can have
    left it nowhere."""
    root = private_root
    light_mm(root)
    root.geometry("1000x700+0+0")
    made = []

    def make(sk=None, project=None, **kw):
        ed = ps.SketchEditor(root, App(root, project=project),
                             sk if sk is not None else sketch.new(), **kw)
        ed.pack(fill="both", expand=True)
        pump(root, 4)
        root.focus_force()
        pump(root)
        made.append(ed)
        return ed
    yield make
    for ed in made:
        ed.destroy()
    root.update()


def test_construction(editor):
    original = sketch.new()
    sketch.rectangle(original, 0, 0, 0.02, 0.01)
    kept = copy.deepcopy(original)
    ed = editor(original)
    assert ed.tool == ed.tool_name == "select" and ed.undo_stack == [] == ed.redo_stack
    assert list(ed.opts) == ["fillet", "chamfer", "offset", "sides", "reverse", "dim_kind",
                             "count", "count_c", "angle"]
    assert ed.sk["relations"] and ed.sk["dims"] == []
    assert ed._fitted and ed.status["status"] == "under defined"
    ed.sk["entities"].clear()
    assert original == kept
    ed.on_finish(None)
    ed.on_change()


def _drawn_x(ed):
    """Screen columns (first, last) of the sketch's drawn items."""
    c = ed.canvas
    boxes = [c.bbox(i) for i in ed._items if c.bbox(i)]
    return (c.winfo_rootx() + min(b[0] for b in boxes),
            c.winfo_rootx() + max(b[2] for b in boxes))


def test_the_sketch_opens_fitted_beside_the_inspector(private_root):  # noqa: F811
    root = private_root
    light_mm(root)
    root.geometry("1000x700+0+0")
    app = App(root)
    # The window's inspector floating over the right of the editor's canvas.
    app.inspector = tk.Frame(root, background="#888888")
    sk = sketch.new()
    sketch.rectangle(sk, -0.05, -0.02, 0.1, 0.04)
    ed = ps.SketchEditor(root, app, sk)
    ed.place(x=0, y=0, width=1000, height=700)
    app.inspector.place(x=640, y=8, width=352, height=500)
    app.inspector.lift()
    try:
        pump(root, 6)
        first, last = _drawn_x(ed)
        assert 0 <= first and last <= app.inspector.winfo_rootx()
        assert ed.visible_span() == (0, 640)
    finally:
        ed.destroy()
        app.inspector.destroy()


def test_the_fit_follows_the_canvas_until_the_view_is_moved(editor):
    sk = sketch.new()
    sketch.rectangle(sk, 0, 0, 0.1, 0.04)
    ed = editor(sk)
    root = ed.winfo_toplevel()
    root.geometry("700x500+0+0")
    pump(root, 6)
    first, last = _drawn_x(ed)
    assert last - ed.canvas.winfo_rootx() <= ed.canvas.winfo_width()
    fitted = ed.scale
    ed._zoom_at(10, 10, 2.0)
    root.geometry("1000x700+0+0")
    pump(root, 6)
    assert ed.scale == pytest.approx(2.0 * fitted)



def test_the_fit_gathers_the_point_table_once(editor, monkeypatch):
    sk = sketch.new()
    for i in range(30):
        sketch.rectangle(sk, 0.01 * i, 0, 0.005, 0.004)
    ed = editor(sk)
    calls = []
    gather = sketch.points
    monkeypatch.setattr(sketch, "points", lambda s: (calls.append(1), gather(s))[1])
    ed.fit()
    assert len(calls) == 1

def test_fit_empty_unmapped(root):  # noqa: F811
    ed = ps.SketchEditor(root, App(root), sketch.new())
    try:
        ed.fit()
        assert ed.scale == pytest.approx(800) and (ed.ox, ed.oy) == pytest.approx((50, 50))
    finally:
        ed.destroy()


def test_keys_run_their_own_commands(editor, private_root):  # noqa: F811
    ed = editor()
    root = private_root
    outer = []
    root.bind_all("<Control-z>", lambda e: outer.append("z"))
    try:
        ed.set_tool("rectangle")
        click(ed, (0.001, 0.001))
        click(ed, (0.02, 0.01))
        assert len(ed.undo_stack) == 1
        key(ed, "z", 4)
        assert ed.undo_stack == [] and len(ed.redo_stack) == 1 and outer == []
        key(ed, "y", 4)
        assert len(ed.undo_stack) == 1
        key(ed, "z", 4)
        key(ed, "Z", 5)          # Ctrl+Shift+Z redoes
        assert len(ed.undo_stack) == 1
        key(ed, "Z", 4)          # Caps Lock: a capital without Shift undoes
        assert ed.undo_stack == []
        key(ed, "Y", 4)
        assert len(ed.undo_stack) == 1
        key(ed, "Escape")
        assert ed.tool == "select"
        key(ed, "A", 4)
        assert len(ed.selection) == 4
        key(ed, "a", 4)
        assert len(ed.selection) == 4
        ed.scale *= 3
        key(ed, "F")
        s = ed.scale
        ed.scale *= 3
        key(ed, "f")
        assert ed.scale == pytest.approx(s)
        key(ed, "Delete")
        assert not [e for e in ed.sk["entities"] if e["type"] == "line"]
        key(ed, "z", 4)
        ed.selection = [ed.sk["entities"][-1]["id"]]
        key(ed, "BackSpace")
        assert len([e for e in ed.sk["entities"] if e["type"] == "line"]) == 3
        ed.set_tool("line")
        click(ed, (0.03, 0.03))
        assert ed.state
        key(ed, "Return")
        assert ed.state == {}
    finally:
        root.unbind_all("<Control-z>")


def _rels(ed):
    return [r["type"] for r in ed.sk["relations"]]


def test_corner_rectangle(editor):
    ed = editor()
    ed.set_tool("rectangle")
    click(ed, (0.011, 0.013))
    click(ed, (0.031, 0.027))
    pts = [e for e in ed.sk["entities"] if e["type"] == "point"]
    assert len(pts) == 4 and all(p["_auto"] for p in pts)
    assert _rels(ed) == ["horizontal", "vertical", "horizontal", "vertical"]
    assert ed.status["dof"] == 4 and ed.state == {} and ed.tool == "rectangle"


def test_centre_rectangle(editor):
    ed = editor()
    ed.set_tool("rect_centre")
    click(ed, (0.011, 0.013))
    click(ed, (0.031, 0.027))
    lines = [e for e in ed.sk["entities"] if e["type"] == "line"]
    assert [bool(e.get("construction")) for e in lines] == [False] * 4 + [True, True]
    d1 = lines[4]["id"]
    mid = ed.sk["relations"][-1]
    assert mid["type"] == "midpoint" and mid["items"][1] == d1
    centre = sketch.entity(ed.sk, mid["items"][0])
    assert centre["_auto"] and (centre["x"], centre["y"]) == pytest.approx((0.011, 0.013), abs=2e-4)


def test_three_point_rectangle_at_30_degrees(editor):
    ed = editor()
    ed.set_tool("rect_3pt")
    a = np.array([0.005, 0.007])
    b = a + 0.03 * np.array([math.cos(math.pi / 6), math.sin(math.pi / 6)])
    ed.opts  # snapping may round the clicks; turn it off for an exact angle
    ed.app.settings["sketch_snap"] = False
    click(ed, a)
    click(ed, b)
    click(ed, b + 0.01 * np.array([-0.5, math.cos(math.pi / 6)]))
    assert _rels(ed) == ["perpendicular", "parallel", "parallel"]
    assert ed.status["dof"] == 5


@pytest.mark.parametrize("language, unit, typed, value, expr", [
    ("en", "mm", "12,5", 0.0125, None),
    ("fr", "mm", "12,5", 0.0125, None),
    ("en", "cm", "2*3", 0.06, {"text": "2*3", "unit": "cm"}),
    ("en", "mm", "w + 1", 0.005, {"text": "w + 1", "unit": "mm"}),  # a parameter of the design
    # a decimal comma in an equation is stored as a point; within parentheses it
    # still separates the arguments
    ("de", "mm", "w + 0,5", 0.0045, {"text": "w + 0.5", "unit": "mm"}),
    ("de", "mm", "max(w,5) + 0,5", 0.0055, {"text": "max(w,5) + 0.5", "unit": "mm"}),
])
def test_value_entry(editor, monkeypatch, language, unit, typed, value, expr):
    from qorvane.gui import i18n
    monkeypatch.setattr(i18n, "_language", language)
    widgets.set_units(UnitSystem.preset("si", {"length": unit}))
    ed = editor(project={"geometry": {"features": [], "parameters": [
        {"name": "w", "expr": {"text": "4 mm", "unit": "mm"}, "comment": ""}]}})
    ed.set_tool("line")
    click(ed, (0.001, 0.002))
    click(ed, (0.021, 0.017))
    ln = [e for e in ed.sk["entities"] if e["type"] == "line"][0]["id"]
    ed.set_tool("dim_a")
    click(ed, (0.011, 0.0095))
    click(ed, (0.005, 0.02))
    assert ed._entry is not None
    ed._entry.delete(0, "end")
    ed._entry.insert(0, typed)
    pump(ed)
    ed._entry.event_generate("<Return>")
    pump(ed)
    d = ed.sk["dims"][0]
    assert d["items"] == [ln] and d["value"] == pytest.approx(value)
    assert d.get("expr") == expr
    ed.edit_dimension(d["id"])
    assert ed._entry.get() == (expr["text"] if expr else "12.5")
    ed._close_entry()


def _tick(ed):
    b = ed.ok_button
    x, y = b.winfo_width() // 2, b.winfo_height() // 2
    b.event_generate("<Enter>", x=x, y=y)
    b.event_generate("<ButtonPress-1>", x=x, y=y)
    b.event_generate("<ButtonRelease-1>", x=x, y=y)


def _click_on_the_line(ed):
    click(ed, (0.011, 0.0095))


@pytest.mark.parametrize("leave", [
    _tick,                                       # the tick pressed without Return
    _click_on_the_line,                          # a click elsewhere in the view
    lambda ed: ed.set_tool("line"),              # another tool chosen
], ids=["tick", "view", "tool"])
@pytest.mark.parametrize("typed, value", [
    ("25", 0.025),
    ("w + 1", 0.005),
    (None, None),           # the entry as it opened changes nothing
    ("abc", None),          # refused: the sketch stays open and says why
])
def test_a_dimension_value_typed_and_left_without_return_is_the_size_kept(
        editor, leave, typed, value):
    # the entry was closed and the sketch kept the size it was drawn with, without a word
    ed = editor(project={"geometry": {"features": [], "parameters": [
        {"name": "w", "expr": {"text": "4 mm", "unit": "mm"}, "comment": ""}]}})
    got = []
    ed.on_finish = got.append
    ed.set_tool("line")
    click(ed, (0.001, 0.002))
    click(ed, (0.021, 0.017))
    ed.set_tool("dim_a")
    click(ed, (0.011, 0.0095))
    click(ed, (0.005, 0.02))
    drawn, steps = ed.sk["dims"][0]["value"], len(ed.undo_stack)
    if typed is not None:
        ed._entry.delete(0, "end")
        ed._entry.insert(0, typed)
    pump(ed)
    leave(ed)
    pump(ed)
    assert ed._entry is None
    if typed == "abc":
        assert got == [] and ed.sk["dims"][0]["value"] == drawn
        assert "Not a value or an equation" in ed.status_label.cget("text")
        return
    kept = got[0] if leave is _tick else ed.sk
    assert len(kept["dims"]) == 1
    if leave is _click_on_the_line:
        # a click that takes a value does nothing more (what it aimed at may have moved
        # with the value); one that only closes the entry picks as before
        assert bool(ed.state) == (value is None)
    assert kept["dims"][0]["value"] == pytest.approx(drawn if value is None else value,
                                                     rel=1e-12)
    assert len(ed.undo_stack) == steps + (value is not None)


@pytest.mark.parametrize("opened, steps, dims, kept", [
    ("placed", 1, 0, None),         # the dimension just placed is undone: its entry goes too
    ("placed", 2, 1, "drawn"),      # undone and redone: the dimension is back, as drawn
    ("double-click", 1, 1, 0.025),  # an earlier edit undone: the entry stays, as typed
])
def test_a_value_being_typed_when_the_sketch_is_undone(editor, opened, steps, dims, kept):
    # the entry of a dimension the undo took away stayed open over nothing: the tick and
    # every click refused it ("That dimension no longer exists.") until Escape
    ed = editor()
    got = []
    ed.on_finish = got.append
    ed.set_tool("line")
    click(ed, (0.001, 0.002))
    click(ed, (0.021, 0.017))
    ed.set_tool("dim_a")
    click(ed, (0.011, 0.0095))
    click(ed, (0.005, 0.02))
    pump(ed)
    drawn = ed.sk["dims"][0]["value"]
    if opened == "double-click":
        ed._close_entry()
        ed.set_tool("select")
        ed.change(lambda: sketch.add_point(ed.sk, 0.04, 0.04))
        ed.edit_dimension(ed.sk["dims"][0]["id"])
    ed._entry.delete(0, "end")
    ed._entry.insert(0, "25")
    ed.undo()
    if steps == 2:
        ed.redo()
    pump(ed)
    _tick(ed)
    pump(ed)
    assert len(got) == 1 and len(got[0]["dims"]) == dims
    if dims:
        assert got[0]["dims"][0]["value"] == pytest.approx(drawn if kept == "drawn" else kept)


def _press_button(b):
    x, y = b.winfo_width() // 2, b.winfo_height() // 2
    b.event_generate("<Enter>", x=x, y=y)
    b.event_generate("<ButtonPress-1>", x=x, y=y)
    b.event_generate("<ButtonRelease-1>", x=x, y=y)


@pytest.mark.parametrize("first, second", [
    ("25", "30"),           # both kept: the first entered as the second opens
    ("25", None),           # the second left as it opened
    (None, "30"),           # the first left as it opened changes nothing
    ("abc", None),          # refused: the second does not open, the status line says why
])
def test_a_value_typed_then_another_dimension_opened_from_the_panel_is_kept(
        editor, first, second):
    # the panel's Edit value closed the open entry and its typed size was gone without a word
    ed = editor()
    got = []
    ed.on_finish = got.append
    for a, b, at, place in (((0.001, 0.002), (0.021, 0.017), (0.011, 0.0095), (0.005, 0.02)),
                            ((0.03, -0.01), (0.05, -0.03), (0.04, -0.02), (0.05, -0.005))):
        ed.set_tool("line")
        click(ed, a)
        click(ed, b)
        ed.set_tool("dim_a")
        click(ed, at)
        click(ed, place)
        pump(ed)
    ed._close_entry()
    one, two = (d["id"] for d in ed.sk["dims"])
    drawn = [d["value"] for d in ed.sk["dims"]]
    ed.set_tool("select")
    ed.edit_dimension(one)
    if first is not None:
        ed._entry.delete(0, "end")
        ed._entry.insert(0, first)
    ed.selection = ["dim:" + two]
    panel = ttk.Frame(ed)
    ed.build_panel(panel)
    panel.place(x=0, y=0)
    pump(ed)
    button = next(b for b in _all_buttons(panel) if b.cget("text") == "Edit value ...")
    _press_button(button)
    pump(ed)
    if first == "abc":
        assert ed._entry is None and [d["value"] for d in ed.sk["dims"]] == drawn
        assert "Not a value or an equation" in ed.status_label.cget("text")
        return
    assert ed._entry is not None
    if second is not None:
        ed._entry.delete(0, "end")
        ed._entry.insert(0, second)
    _tick(ed)
    pump(ed)
    want = [drawn[0] if first is None else float(first) / 1000,
            drawn[1] if second is None else float(second) / 1000]
    assert [d["value"] for d in got[0]["dims"]] == pytest.approx(want, rel=1e-12)


def _all_buttons(w):
    for c in w.winfo_children():
        if isinstance(c, ttk.Button):
            yield c
        yield from _all_buttons(c)


def test_an_equation_entered_again_as_it_was_keeps_its_unit(editor):
    """A dimension's equation typed in centimetres, opened again in a millimetre display
    and entered as it was: 4 mm + 1 cm became 4 mm + 1 mm. One typed anew takes the
    display unit."""
    widgets.set_units(UnitSystem.preset("si", {"length": "cm"}))
    ed = editor(project={"geometry": {"features": [], "parameters": [
        {"name": "w", "expr": {"text": "4 mm", "unit": "mm"}, "comment": ""}]}})
    ed.set_tool("line")
    click(ed, (0.001, 0.002))
    click(ed, (0.021, 0.017))
    ed.set_tool("dim_a")
    click(ed, (0.011, 0.0095))
    click(ed, (0.005, 0.02))
    widgets.set_units(UnitSystem.preset("si", {"length": "mm"}))
    d = ed.sk["dims"][0]
    for typed, value, unit in (("w + 1", 0.014, "cm"), ("w + 1", 0.014, "cm"),
                               ("w + 2", 0.006, "mm")):
        if ed._entry is None:
            ed.edit_dimension(d["id"])
        if typed != ed._entry.get():
            ed._entry.delete(0, "end")
            ed._entry.insert(0, typed)
        pump(ed)
        ed._entry.event_generate("<Return>")
        pump(ed)
        d = ed.sk["dims"][0]
        assert d["value"] == pytest.approx(value) and d["expr"] == {"text": typed, "unit": unit}


@pytest.mark.parametrize("language, typed, message", [
    # "1,000" was read as 1 mm in every language
    ("en", "1,000", "Dimension: in '1,000' the comma may be the decimal mark or separate "
                    "the thousands: type 1 or 1000"),
    ("de", "1,000", "Dimension: in '1,000' the comma may be the decimal mark or separate "
                    "the thousands: type 1 or 1000"),
    ("de", "2 * 1,500", "Dimension: in '1,500' the comma may be the decimal mark or separate "
                        "the thousands: type 1,5 or 1500"),
    ("de", "2 * 1.500", "Dimension: in '1.500' the point may be the decimal mark or separate "
                        "the thousands: type 1,5 or 1500"),
])
def test_a_comma_that_may_separate_thousands_is_refused(editor, monkeypatch, language,
                                                         typed, message):
    from qorvane.gui import i18n
    monkeypatch.setattr(i18n, "_language", language)
    monkeypatch.setattr(i18n, "_catalogue", {})    # the sentences as written
    widgets.set_units(UnitSystem.preset("si", {"length": "mm"}))
    sk = sketch.new()
    _pids, lids = sketch.rectangle(sk, 0, 0, 0.03, 0.02)
    ed = editor(sk)
    rec = ed.place_dimension(lids[:1], (0.02, 0.03), edit=True)
    before = copy.deepcopy(ed.sk)
    ed._entry.delete(0, "end")
    ed._entry.insert(0, typed)
    pump(ed)
    ed._entry.event_generate("<Return>")
    pump(ed)
    assert ed.sk == before and rec["value"] == pytest.approx(0.03)
    assert ed.message.startswith(message), ed.message


@pytest.mark.parametrize("stored, typed, value", [
    ("2 * 15.000", None, 0.03),                 # entered again as it was stored in English
    ("15.000 * 2", None, 0.03),
    ("2 * 15.000", "2 * 15.000 + 1", None),     # typed anew in German
    ("2 * 15.000", "15.000", None),
])
def test_a_dimension_equation_stored_in_english_is_entered_as_it_is(editor, monkeypatch,
                                                                    stored, typed, value):
    from qorvane.gui import i18n
    monkeypatch.setattr(i18n, "_language", "de")
    monkeypatch.setattr(i18n, "_catalogue", {})    # the sentences as written
    widgets.set_units(UnitSystem.preset("si", {"length": "mm"}))
    sk = sketch.new()
    _pids, lids = sketch.rectangle(sk, 0, 0, 0.04, 0.02)
    ed = editor(sk)
    rec = ed.place_dimension(lids[:1], (0.02, 0.03), edit=True)
    ed._close_entry()
    rec["expr"] = {"text": stored, "unit": "mm"}
    ed.edit_dimension(rec["id"])
    assert ed._entry.get() == stored
    if typed is not None:
        ed._entry.delete(0, "end")
        ed._entry.insert(0, typed)
    pump(ed)
    ed._entry.event_generate("<Return>")
    pump(ed)
    rec = next(d for d in ed.sk["dims"] if d["id"] == rec["id"])
    if value is None:
        assert rec["value"] == pytest.approx(0.04)
        assert ed.message.startswith("Dimension: in '15.000' the point may"), ed.message
    else:
        assert rec["value"] == pytest.approx(value)
    assert rec["expr"] == {"text": stored, "unit": "mm"}


@pytest.mark.parametrize("angle", [False, True])
def test_a_value_beyond_any_size_is_taken_back(editor, angle):
    # 1e400 reads as infinity: the solve raised LinAlgError (or a SystemError for an
    # angle) out of the Return binding and left the infinite value in the sketch
    widgets.set_units(UnitSystem.preset("si", {"length": "mm"}))
    sk = sketch.new()
    _pids, lids = sketch.rectangle(sk, 0, 0, 0.03, 0.02)
    if angle:
        a, b = sketch.add_point(sk, 0.05, 0.0), sketch.add_point(sk, 0.07, 0.01)
        lids = [lids[0], sketch.add_line(sk, a, b)]
    ed = editor(sk)
    rec = ed.place_dimension(lids if angle else lids[:1], (0.02, 0.03), edit=True)
    assert rec is not None and (rec["type"] == "angle") == angle
    before, undo = copy.deepcopy(ed.sk), len(ed.undo_stack)
    ed._entry.delete(0, "end")
    ed._entry.insert(0, "1e400")
    pump(ed)
    ed._entry.event_generate("<Return>")
    pump(ed)
    assert ed.sk == before and len(ed.undo_stack) == undo
    assert ed.message == "That change cannot be solved, so it was undone."


def test_a_refused_value_says_why_in_the_window_language(editor):
    # a German sketch read 'Weder Wert noch Gleichung: unknown name 'zwei''
    from qorvane.gui import i18n
    widgets.set_units(UnitSystem.preset("si", {"length": "mm"}))
    ed = editor()
    ed.set_tool("line")
    click(ed, (0.001, 0.002))
    click(ed, (0.021, 0.017))
    ed.set_tool("dim_a")
    click(ed, (0.011, 0.0095))
    i18n.set_language("de")
    try:
        click(ed, (0.005, 0.02))
        ed._entry.delete(0, "end")
        ed._entry.insert(0, "zwei")
        pump(ed)
        ed._entry.event_generate("<Return>")
        pump(ed)
        assert ed.message == "Weder Wert noch Gleichung: unbekannter Name „zwei“"
    finally:
        i18n.set_language("en")


def test_change_cycle(editor):
    ed = editor()
    assert not ed.change(lambda: (_ for _ in ()).throw(SketchError("No such thing.")))
    assert ed.status_label.cget("text").endswith("    No such thing.") and ed.undo_stack == []
    for k in range(81):
        ed.change(lambda k=k: sketch.add_point(ed.sk, k * 1e-3, 0))
    assert len(ed.undo_stack) == 80 and len(ed.undo_stack[0]["entities"]) == 1


def test_unsolvable_edit_is_taken_back(editor):
    ed = editor()
    ed.change(lambda: sketch.add_point(ed.sk, 0.01, 0.0))
    before = copy.deepcopy(ed.sk)

    def clash():
        sketch.relate(ed.sk, "coincident", "P1", "O")
        sketch.dimension(ed.sk, "distance", ["P1", "O"], value=0.01)
    assert not ed.change(clash)
    assert ed.sk == before and ed.message == "That change cannot be solved, so it was undone."


def test_driven_only_when_named_redundant(editor):
    """An over-defined sketch keeps a sound new dimension driving."""
    sk = sketch.new()
    p, q = sketch.add_point(sk, 0, 0), sketch.add_point(sk, 0.02, 0.0)
    ln = sketch.add_line(sk, p, q)
    sketch.relate(sk, "horizontal", ln)
    sketch.relate(sk, "horizontal", ln)
    ed = editor(sk)
    assert ed.status["status"] == "over defined"
    rec = ed.place_dimension([ln], (0.01, -0.005), edit=False)
    assert rec is not None and not rec.get("driven")


def test_value_for_a_dimension_gone_is_refused(editor):
    ed = editor()
    ed.set_tool("line")
    click(ed, (0.001, 0.002))
    click(ed, (0.021, 0.017))
    ln = ed.sk["entities"][-1]["id"]
    rec = ed.place_dimension([ln], (0.011, 0.0095))
    entry = ed._entry
    ed.sk["dims"].clear()
    ed._apply_entry(entry, rec["id"], False, widgets.units())
    assert ed.message == "That dimension no longer exists."


@pytest.mark.parametrize("height, angle, error", [
    ("inf", "0", "Type numbers for the height and the angle."),
    ("5", "nan", "Type numbers for the height and the angle."),
    ("5", "1e999", "Type numbers for the height and the angle."),
    ("0", "0", "Type the text and a height greater than zero."),
    ("5,5", "", None),
])
def test_text_dialog(editor, private_root, monkeypatch, height, angle, error):  # noqa: F811
    ed = editor()
    shown = []
    monkeypatch.setattr(ps.messagebox, "showerror", lambda title, msg, parent=None: shown.append(msg))
    answer = []

    def fill():
        top = [w for w in ed.winfo_children() if isinstance(w, tk.Toplevel)][0]
        entries, ok = [], []

        def walk(w):
            for c in w.winfo_children():
                if isinstance(c, ttk.Entry) and not isinstance(c, ttk.Combobox):
                    entries.append(c)
                if isinstance(c, ttk.Button) and c.cget("text") == "OK":
                    ok.append(c)
                walk(c)
        walk(top)
        for e, text in zip(entries, ("Ab", height, angle)):
            e.delete(0, "end")
            e.insert(0, text)
        ok[0].invoke()
        if top.winfo_exists():
            top.destroy()
    private_root.after(100, fill)
    answer.append(ed.text_dialog())
    if error:
        assert shown == [error] and answer == [None]
    else:
        assert shown == [] and answer[0] == {"text": "Ab", "height": pytest.approx(0.0055),
                                             "angle": 0.0, "font": "sans"}


@pytest.mark.parametrize("focus, key, placed", [
    ("Text", "Return", True),
    ("Text", "KP_Enter", True),
    ("Cancel", "Return", False),     # Tab to Cancel, then Return, cancels
    ("Text", "Escape", False),
])
def test_text_dialog_keys(editor, private_root, focus, key, placed):  # noqa: F811
    ed = editor()
    seen = []

    def press():
        top = [w for w in ed.winfo_children() if isinstance(w, tk.Toplevel)][0]
        found = {}

        def walk(w):
            for c in w.winfo_children():
                if isinstance(c, ttk.Button):
                    found[c.cget("text")] = c
                walk(c)
        walk(top)
        w = private_root.focus_get()
        seen.append(w is not None and w.winfo_toplevel() is top)
        if focus == "Cancel":
            found["Cancel"].focus_set()
            private_root.update()
            w = found["Cancel"]
        w.event_generate("<KeyPress>", keysym=key)
        private_root.update()
        if top.winfo_exists():
            seen.append("open")
            top.destroy()
    ed.canvas.focus_force()
    private_root.update()
    private_root.after(100, press)
    answer = ed.text_dialog({"text": "Ab", "height": 0.005})
    assert seen == [True] and (answer is not None) == placed
    assert private_root.focus_get() is ed.canvas    # the keyboard is given back


def test_text_dialog_offers_the_fonts_and_answers_the_key(editor, private_root):  # noqa: F811
    ed = editor()
    seen = []

    def fill():
        top = [w for w in ed.winfo_children() if isinstance(w, tk.Toplevel)][0]
        found = {}

        def walk(w):
            for c in w.winfo_children():
                if isinstance(c, (ttk.Combobox, ttk.Button)):
                    found.setdefault(type(c), []).append(c)
                walk(c)
        walk(top)
        box, = found[ttk.Combobox]
        seen.append(list(box.cget("values")))
        box.set("Monospaced")
        next(b for b in found[ttk.Button] if b.cget("text") == "OK").invoke()
    private_root.after(100, fill)
    answer = ed.text_dialog({"text": "Ab", "height": 0.005})
    assert seen == [["Sans serif", "Sans serif, bold", "Serif", "Monospaced"]]
    assert answer["font"] == "mono"


@pytest.mark.parametrize("status, text", [
    ({"status": "fully defined"}, "Fully defined"),
    ({"status": "under defined", "dof": 3}, "Under defined  (3 degrees of freedom left)"),
    ({"status": "over defined"}, "Over defined"),
    ({"status": "not solved"}, "Cannot be solved"),
])
def test_status_text_names_each_verdict(editor, status, text):
    ed = editor()
    ed.status = status
    assert ed.status_text() == text


@pytest.mark.parametrize("edit, answer, want_calls", [
    (False, None, [None]),
    (True, False, []),
    (True, True, [None]),
    ("entry opened", None, [None]),       # left as it opened: nothing to lose
    ("entry typed", False, []),           # was closed first, and the sketch left unasked
    ("entry typed", True, [None]),
])
def test_cancel(editor, monkeypatch, edit, answer, want_calls):
    sk = sketch.new()
    line = sketch.add_line(sk, sketch.add_point(sk, 0.0, 0.0), sketch.add_point(sk, 0.02, 0.0))
    did = sketch.dimension(sk, "distance", [line], pos=(0.01, 0.005))["id"]
    ed = editor(sk)
    calls, asked = [], []
    ed.on_finish = calls.append
    monkeypatch.setattr(ps.messagebox, "askyesno",
                        lambda title, q, parent=None: asked.append(q) or answer)
    if edit is True:
        ed.change(lambda: sketch.add_point(ed.sk, 0.01, 0.01))
    elif edit:
        ed.edit_dimension(did)
        if edit == "entry typed":
            ed._entry.delete(0, "end")
            ed._entry.insert(0, "25")
    ed.cancel()
    assert calls == want_calls and bool(asked) == (edit not in (False, "entry opened"))
    if edit == "entry typed" and not calls:
        # staying keeps the entry as typed
        assert ed._entry is not None and ed._entry.get() == "25"


def test_view_zoom_and_pan(editor):
    ed = editor()
    uv = ed.to_sketch(300, 200)
    s = ed.scale
    ed.canvas.event_generate("<Button-4>", x=300, y=200)
    ed.canvas.update()
    assert ed.scale == pytest.approx(s / 0.85) and ed.to_sketch(300, 200) == pytest.approx(uv)
    ed.canvas.event_generate("<Button-5>", x=300, y=200)
    ed.canvas.update()
    assert ed.scale == pytest.approx(s)
    ox, oy = ed.ox, ed.oy
    c = ed.canvas
    c.event_generate("<ButtonPress-2>", x=100, y=100)
    c.event_generate("<B2-Motion>", x=150, y=130, state=512)
    c.update()
    assert (ed.ox, ed.oy) == pytest.approx((ox + 50, oy + 30))
    c.event_generate("<B2-Motion>", x=100, y=100, state=512)
    c.update()
    assert (ed.ox, ed.oy) == (ox, oy)
    assert ed.to_screen(ed.to_sketch(123.5, 45.25)) == pytest.approx((123.5, 45.25))


def test_select_press_and_double_click(editor):
    sk = sketch.new()
    pids, lids = sketch.rectangle(sk, 0, 0, 0.02, 0.01)
    ed = editor(sk)
    ed.place_dimension([lids[0]], (0.01, -0.004), edit=False)
    d = ed.sk["dims"][0]
    click(ed, (0.01, 0.01))
    assert ed.selection == [lids[2]]
    click(ed, (0, 0.005), state=4)
    assert ed.selection == [lids[2], lids[3]]
    click(ed, (0, 0.005), state=1)
    assert ed.selection == [lids[2]]
    x, y = (int(round(v)) for v in ed._dim_text_xy(d))
    for t in (5000, 5100):
        ed.canvas.event_generate("<ButtonPress-1>", x=x, y=y, time=t)
        ed.canvas.event_generate("<ButtonRelease-1>", x=x, y=y, time=t + 20)
    ed.canvas.update()
    assert ed._entry is not None and ed._entry.get() == "20"
    key(ed, "Escape")
    assert ed._entry is None


def test_driven_value_refused(editor):
    sk = sketch.new()
    pids, lids = sketch.rectangle(sk, 0, 0, 0.02, 0.01)
    ed = editor(sk)
    rec = ed.place_dimension([lids[0]], (0.01, -0.004), edit=False)
    ed.sk["dims"][0]["driven"] = True
    assert not ed.set_dimension(rec["id"], 0.03)
    assert ed.message == "A driven dimension shows a size; it cannot change it."
    ed.sk["dims"][0].pop("driven")
    assert not ed.set_dimension(rec["id"], 0)
    assert ed.message == "Enter a size greater than zero"


def test_point_tool(editor):
    sk = sketch.new()
    pids, lids = sketch.rectangle(sk, 0, 0, 0.02, 0.01)
    ed = editor(sk)
    ed.set_tool("point")
    n = len(ed.sk["entities"])
    click(ed, (0.02, 0.01))
    assert len(ed.sk["entities"]) == n
    click(ed, (0.01, 0.0))
    assert ed.sk["relations"][-1]["type"] == "coincident"
    assert ed.sk["relations"][-1]["items"][1] == lids[0]


def test_find_order_and_pick_tolerance(editor, monkeypatch):
    sk = sketch.new()
    pids, lids = sketch.rectangle(sk, 0, 0, 0.02, 0.01)
    ed = editor(sk)
    ed.place_dimension([lids[0]], (0.01, 4 / ed.scale), edit=False)
    d = ed.sk["dims"][0]
    ed.redraw()
    px, py = ed.to_screen((0.02, 0.0))
    assert ed.find(px + 3, py) == pids[1]
    tx, ty = ed._dim_text_xy(d)
    assert ed.find(tx, ty) == "dim:" + d["id"]
    assert ed.find(tx, ty, dims=False) == lids[0]
    mx, my = ed.to_screen((0.02, 0.005))
    assert ed.find(mx + 10, my) is None
    monkeypatch.setattr(ps, "PICK_PX", 12.0)
    assert ed.find(mx + 10, my) == lids[1]


@pytest.mark.parametrize("scale, step", [(4000, 0.01), (3000, 0.02), (1000, 0.05), (400, 0.1),
                                         (40000, 0.001)])
def test_grid_step_is_at_least_40_pixels(editor, scale, step):
    ed = editor()
    ed.scale = scale
    assert ed.grid_step() == pytest.approx(step)
    assert 40 <= ed.grid_step() * scale < 100


def test_grid_lines_and_snapping_use_the_same_step(editor):
    sk = sketch.new()
    sketch.circle(sk, 0, 0, 0.01)
    ed = editor(sk)
    ed.scale, ed.ox, ed.oy = 4000.0, 500.0, 350.0
    ed.redraw()
    c = ed.canvas
    grid = [i for i in c.find_all() if c.type(i) == "line"
            and c.itemcget(i, "fill") == ed.col["grid"]]
    xs = sorted({round(c.coords(i)[0], 6) for i in grid if c.coords(i)[0] == c.coords(i)[2]})
    assert np.allclose(np.diff(xs), 40.0)                      # 10 mm apart, not 5 mm
    x, y = ed.to_screen((0.0051, 0.0151))
    p = ed.pick(x, y)
    assert not p.grid and p.uv[0] == pytest.approx(0.0051)     # 5 mm is no grid line
    x, y = ed.to_screen((0.0101, 0.0151))
    p = ed.pick(x, y)
    assert p.grid and p.uv == pytest.approx([0.01, 0.0151])


def test_curve_widths_and_construction_dash(editor):
    sk = sketch.new()
    sketch.rectangle(sk, 0, 0, 0.02, 0.01)
    ed = editor(sk)
    lines = [e for e in ed.sk["entities"] if e["type"] == "line"]
    lines[1]["construction"] = True
    ed.selection = [lines[2]["id"]]
    ed.hover = lines[3]["id"]
    ed.redraw()
    c = ed.canvas
    drawn = {ed._items[i]: i for i in c.find_all() if ed._items.get(i) in
             {e["id"] for e in lines}}
    width = {e["id"]: float(c.itemcget(drawn[e["id"]], "width")) for e in lines}
    dash = {e["id"]: c.itemcget(drawn[e["id"]], "dash") for e in lines}
    assert [width[e["id"]] for e in lines] == [1.7, 1.7, 2.4, 2.4]
    assert dash[lines[1]["id"]] in ("8 4 2 4", (8, 4, 2, 4)) and dash[lines[0]["id"]] in ("", ())


@pytest.mark.parametrize("t, want", [
    (15, (0, 30)), (105, (30, 150)), (195, (180, 30)), (285, (210, 150)),
    (0, (0, 30)),                                  # on an edge: the smaller sector
])
def test_angle_arc_takes_the_sector_of_its_text(t, want):
    start, ext = _sketchitems._angle_sector(0.0, 30.0, t)
    assert (start % 360, ext) == pytest.approx(want)
    assert (t - start) % 360 <= ext


def _corner_of_30_degrees():
    """A sketch of two 20 mm lines from the origin, along x and at 30 degrees; the lines."""
    sk = sketch.new()
    o = sketch.add_point(sk, 0, 0)
    a = sketch.add_line(sk, o, sketch.add_point(sk, 0.02, 0))
    b = sketch.add_line(sk, o, sketch.add_point(sk, 0.02 * math.cos(math.radians(30)),
                                                0.02 * math.sin(math.radians(30))))
    return sk, a, b


def test_angle_dimension_arc_passes_through_its_text(editor):
    sk, a, b = _corner_of_30_degrees()
    sketch.dimension(sk, "angle", [a, b], pos=[0.01 * math.cos(math.radians(105)),
                                             0.01 * math.sin(math.radians(105))])
    ed = editor(sk)
    ed.redraw()
    c = ed.canvas
    (arc,) = [i for i in c.find_all() if c.type(i) == "arc"]
    assert (float(c.itemcget(arc, "start")) % 360, float(c.itemcget(arc, "extent"))) == \
        pytest.approx((30, 150))


@pytest.mark.parametrize("unit, typed, stored, degrees", [
    ("mm", "atan(h / (w + 5))", None, 45.0),                  # w + 5 mm
    ("cm", "atan(h / (w + 0.5))", None, 45.0),                # w + 0.5 cm
    ("m", "atan(h / (w + 0.005))", None, 45.0),
    ("mm", "30 + 15", None, 45.0),                           # no length: plain degrees
    # an equation stored with "deg" (bare numbers as millimetres), entered as it was
    ("cm", "atan(h / (w + 5))", "deg", 45.0),
])
def test_an_angle_equation_of_lengths_is_worked_out_as_the_build_does(editor, unit, typed,
                                                                     stored, degrees):
    """An angle dimension typed as an equation of lengths with a bare number among them:
    the entry took that number as metres whatever the display showed, and the build (each
    change of the design) as millimetres, so the sketch showed 0.11 degrees where the part
    was built at 45."""
    from qorvane.cad import params
    widgets.set_units(UnitSystem.preset("si", {"length": unit}))
    sk, a, b = _corner_of_30_degrees()
    g = {"features": [], "parameters": [
        {"name": "h", "expr": {"text": "10 mm", "unit": "mm"}, "comment": ""},
        {"name": "w", "expr": {"text": "5 mm", "unit": "mm"}, "comment": ""}]}
    ed = editor(sk, project={"geometry": g})
    ed.place_dimension([a, b], (0.01, 0.004), edit=False)
    did = ed.sk["dims"][-1]["id"]
    if stored:
        ed.sk["dims"][-1]["expr"] = {"text": typed, "unit": stored}
    ed.edit_dimension(did)
    if ed._entry.get() != typed:
        ed._entry.delete(0, "end")
        ed._entry.insert(0, typed)
    pump(ed)
    ed._entry.event_generate("<Return>")
    pump(ed)
    d = ed.sk["dims"][-1]
    assert d["value"] == pytest.approx(degrees), ed.message
    assert d["expr"] == {"text": typed, "unit": stored or unit}
    built = {"features": [{"name": "E", "kind": "extrude",
                           "params": {"sketch": copy.deepcopy(ed.sk)}}],
             "parameters": g["parameters"]}
    params.apply_parameters(built)
    assert built["features"][0]["params"]["sketch"]["dims"][-1]["value"] == pytest.approx(
        degrees)


def test_an_angle_typed_in_turns_the_line_and_keeps_its_length(editor):
    # the two 20 mm lines shrank to 10 mm on a turn from 30 to 120 degrees
    sk, a, b = _corner_of_30_degrees()
    ed = editor(sk)
    ed.place_dimension([a, b], (0.01, 0.004), value=120.0, edit=False)
    assert ed.sk["dims"][-1]["type"] == "angle" and ed.status["converged"]

    def length(ln):
        e = sketch.entity(ed.sk, ln)
        p, q = (sketch.entity(ed.sk, k) for k in (e["p1"], e["p2"]))
        return math.hypot(q["x"] - p["x"], q["y"] - p["y"])

    assert (length(a), length(b)) == (pytest.approx(0.02, abs=1e-9),) * 2
    assert sketch_settle.measure(sketch_settle.Model(ed.sk), ed.sk["dims"][-1]) == \
        pytest.approx(120.0, abs=1e-7)


def test_a_dimension_made_a_reference_refreshes_the_inspector_too(private_root):  # noqa: F811
    from tests.gui._sketch_app import editor_with_panel
    ed, panel, _got = editor_with_panel(private_root)
    try:
        a = sketch.add_point(ed.sk, 0, 0)
        b = sketch.add_point(ed.sk, 0.03, 0.01)
        line = sketch.add_line(ed.sk, a, b)
        sketch.relate(ed.sk, "fix", a)
        ed.place_dimension([line], (0.015, 0.02), value=None, edit=False)
        ed.place_dimension([line], (0.015, 0.03), value=None, edit=False)   # fixed already
        assert ed.sk["dims"][-1].get("driven") and ed.status["status"] == "under defined"
        shown = [w.cget("text") for w in panel.winfo_children()[0].winfo_children()
                 if isinstance(w, ttk.Label)]
        assert shown[1] == widgets.keep_units("Under defined  (1 degrees of freedom left)")
        assert widgets.keep_units(ed.status_label.cget("text")).startswith(shown[1])
    finally:
        ed.destroy()


@pytest.mark.parametrize("step, closed, value", [
    ("undo the value", True, "drawn"),        # the entry showed 30 over a 20 taken back
    ("redo the value", True, 0.03),
    ("undo another edit", False, 0.03),       # the value it shows is still the sketch's
])
def test_an_entry_left_as_it_opened_after_an_undo_enters_nothing_back(editor, step, closed,
                                                                       value):
    # Return in an entry left showing the value an undo took back entered that value
    # again, over the undo, and the redo went
    ed = editor()
    ed.set_tool("line")
    click(ed, (0.001, 0.002))
    click(ed, (0.021, 0.017))
    ed.set_tool("dim_a")
    click(ed, (0.011, 0.0095))
    click(ed, (0.005, 0.02))
    pump(ed)
    ed._close_entry()
    ed.set_tool("select")
    did = ed.sk["dims"][0]["id"]
    drawn = ed.sk["dims"][0]["value"]
    assert ed.set_dimension(did, 0.03)
    if step == "redo the value":
        ed.undo()
    elif step == "undo another edit":
        ed.change(lambda: sketch.add_point(ed.sk, 0.04, 0.04))
    ed.edit_dimension(did)
    pump(ed)
    redo = len(ed.redo_stack)
    (ed.redo if step.startswith("redo") else ed.undo)()
    pump(ed)
    assert (ed._entry is None) is closed
    assert ed.sk["dims"][0]["value"] == pytest.approx(drawn if value == "drawn" else value)
    assert len(ed.redo_stack) == redo + (-1 if step.startswith("redo") else 1)
    if ed._entry is not None:
        # still the sketch's value, to type over
        assert ed._entry.get() == "30"
