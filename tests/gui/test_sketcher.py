"""The shape sketcher: size texts, the view transform, snapping, drawing tools,
picking and moving, the shape list and the property panel, OK and Cancel."""

from tkinter import ttk
from types import SimpleNamespace

import numpy as np
import pytest

from qorvane.gui import widgets
from qorvane.gui.sketcher import SketchEditor, describe
from qorvane.gui.widgets import PAL, setup_style
from qorvane.units import UnitSystem
from tests.gui._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")

MM = UnitSystem.preset("mm")


@pytest.fixture
def mm():
    widgets.set_units(MM)


@pytest.fixture
def editor(root):
    """Factory of editors laid out on a 600 x 400 canvas; destroyed after the test."""
    setup_style(root)
    made = []

    def make(sk=None, dim=3, refs=(), allow_plane=True):
        ed = SketchEditor(root, sk, dim=dim, references=refs, allow_plane=allow_plane)
        ed.canvas.configure(width=598, height=398)   # plus the 1-pixel border
        pump(root)
        made.append(ed)
        return ed

    yield make
    for ed in made:
        if ed.winfo_exists():
            ed.destroy()


def ev(x, y, delta=0):
    return SimpleNamespace(x=x, y=y, delta=delta)


def rect(x, y, w, h):
    return {"type": "rectangle", "x": x, "y": y, "w": w, "h": h, "radius": 0.0}


def circle(xc, yc, r):
    return {"type": "circle", "xc": xc, "yc": yc, "r": r}


def px_of(ed, p):
    x, y = ed.to_screen(p)
    return round(x), round(y)


# ---------------------------------------------------------------- describe


@pytest.mark.parametrize("shape, text", [
    (rect(0, 0, 0.1, 0.05), "100 mm x 50 mm"),
    (circle(0, 0, 0.01), "diameter 20 mm"),
    ({"type": "regular", "xc": 0, "yc": 0, "r": 0.02, "n": 6}, "6 sides, 40 mm across corners"),
    ({"type": "regular", "xc": 0, "yc": 0, "r": 0.02, "n": 6.7}, "6 sides, 40 mm across corners"),
    ({"type": "slot", "x1": 0, "y1": 0, "x2": 0.05, "y2": 0, "r": 0.005}, "60 mm x 10 mm"),
    ({"type": "polygon", "points": [[0, 0], [1, 0], [1, 1], [0, 1], [0.5, 2]]}, "5 corners"),
    ({"type": "polygon", "points": [[0, 0], [1, 0], [1, 1], [0, 0]]}, "4 corners"),
    ({"type": "line", "id": "l1"}, "0 corners"),
    (rect(0, 0, 0.0123456, 20.0), "12.35 mm x 2e+04 mm"),
])
def test_describe_in_millimetres(mm, shape, text):
    assert describe(shape) == text


def test_describe_missing_key_fails_and_the_list_shows_a_question_mark(mm, editor):
    with pytest.raises(KeyError):
        describe({"type": "rectangle", "w": 0.1})
    ed = editor({"entities": [{"type": "rectangle", "x": 0, "y": 0, "w": 0.1}, circle(0, 0, 0.01)]})
    rows = [ed.list.item(i) for i in ed.list.get_children()]
    assert [r["text"] for r in rows] == ["1. Rectangle", "2. Circle"]
    assert [r["values"][0] for r in rows] == ["?", "diameter 20 mm"]


# ------------------------------------------------------------ lifecycle, OK


def test_new_sketch_starts_with_rectangle_and_ok_refuses_empty(editor):
    ed = editor(None)
    assert ed.sk == {"plane": "XY", "offset": 0.0, "entities": []}
    assert ed.tool.get() == "rectangle"
    assert ed.status.cget("text") == ""
    hint = ed.props.winfo_children()[0]
    assert hint.cget("text") == "Select a shape to type its exact size."
    ed.ok()
    assert ed.winfo_exists() and ed.result is None
    assert ed.status.cget("text") == "the sketch is empty: draw at least one closed shape"


def test_ok_stores_offset_and_plane_and_cancel_keeps_the_callers_sketch(mm, editor):
    original = {"entities": [rect(0, 0, 0.01, 0.01)], "plane": "XY", "offset": 0.0}
    ed = editor(original)
    assert ed.tool.get() == "select"
    ed.plane.set("YZ")
    ed._plane_changed()
    ed.add(circle(0.05, 0.05, 0.01))
    ed.destroy()                                   # Cancel
    assert ed.result is None
    assert original == {"entities": [rect(0, 0, 0.01, 0.01)], "plane": "XY", "offset": 0.0}

    ed = editor(original)
    ed.offset.set("abc")
    ed.plane.set("XZ")
    ed.ok()
    assert ed.status.cget("text") == "The offset must be a number."
    assert ed.sk["offset"] == 0.0 and ed.sk["plane"] == "XY"
    ed.offset.set("12.5")
    ed.ok()
    assert not ed.winfo_exists()
    assert ed.result["offset"] == pytest.approx(0.0125) and ed.result["plane"] == "XZ"
    assert ed.result is ed.sk


@pytest.mark.parametrize("typed, kept, open_after", [
    # a size typed and OK pressed without Return or Apply: the sketch kept the old size
    ({"w": "50"}, {"w": 0.05}, False),
    ({"points": "0 0\n30 0\n30 30"}, {"points": [[0, 0], [0.03, 0], [0.03, 0.03]]}, False),
    # a refused text keeps the sketcher open, saying why, as Apply does
    ({"w": "abc"}, {"w": 0.0123456}, True),
    # texts left as shown change nothing, not even by their rounding
    ({}, {"w": 0.0123456}, False),
])
def test_ok_takes_the_sizes_typed_into_the_property_panel(mm, editor, typed, kept, open_after):
    shape = rect(0, 0, 0.0123456, 0.01) if "points" not in typed else \
        {"type": "polygon", "points": [[0, 0], [0.01, 0], [0.01, 0.01]], "radius": 0.0}
    ed = editor({"entities": [shape], "plane": "XY", "offset": 0.0})
    ed.sel = 0
    ed.show_props()
    for key, text in typed.items():
        if key == "points":
            ed.points_text.delete("1.0", "end")
            ed.points_text.insert("1.0", text)
        else:
            ed.vars[key].set(text)
    ed.ok()
    assert bool(ed.winfo_exists()) is open_after
    got = ed.sk["entities"][0]
    for key, value in kept.items():
        assert np.allclose(got[key], value, rtol=0, atol=1e-12), (key, got[key])
    if open_after:
        assert ed.result is None and ed.status.cget("text").startswith("Not applied: ")
    else:
        assert ed.result is ed.sk


def test_2d_ok_leaves_plane_and_offset_alone_and_joins_problems(editor):
    ed = editor({"entities": [rect(0, 0, 1, 1)]}, dim=2)
    ed.ok()
    assert ed.result == {"entities": [rect(0, 0, 1, 1)]}

    bad = {"type": "slot", "x1": 0, "y1": 0, "x2": 0, "y2": 0, "r": 0.01}
    ed = editor({"entities": [rect(0, 0, 1, 1), bad, {"type": "circle", "xc": 0, "yc": 0, "r": 0}]},
                dim=2)
    ed.ok()
    text = ed.status.cget("text")
    assert text.startswith("entity 2: slot: the two centres coincide (use a circle); entity 3: ")


def test_3d_without_allow_plane_has_no_plane_row_but_ok_writes_plane(editor):
    ed = editor({"entities": [rect(0, 0, 1, 1)]}, allow_plane=False)
    top = ed.winfo_children()[0].winfo_children()[0]
    assert top.winfo_children()[0].cget("text") == "Snap to grid"
    ed.ok()
    assert ed.result["plane"] == "XY" and ed.result["offset"] == 0.0


def test_ok_classifies_shapes():
    assert not SketchEditor._ok(circle(0, 0, 0))
    assert SketchEditor._ok(circle(0, 0, 0.01))
    assert not SketchEditor._ok({"type": "rectangle", "x": 0, "y": 0, "h": 1})


def test_run_places_a_large_window_at_the_masters_corner(editor, root):
    ed = editor({"entities": [rect(0, 0, 1, 1)]})
    root.after(50, ed.ok)
    assert ed.run() is ed.sk
    pump(root)


@pytest.mark.parametrize("key, clicks, shapes", [
    ("Escape", 0, 0),       # the corners clicked so far are dropped
    ("Return", 0, 1),       # the line tool's outline is closed
])
def test_run_takes_the_keyboard_from_the_window_behind(editor, root, key, clicks, shapes):
    behind = []
    field = ttk.Entry(root)
    field.pack()
    field.bind("<Escape>", lambda e: behind.append(e.keysym))
    field.bind("<Return>", lambda e: behind.append(e.keysym))
    root.update()
    field.focus_force()
    ed = editor(None)
    ed.tool.set("line")
    ed.clicks = [np.array(p) for p in ((0.0, 0.0), (0.02, 0.0), (0.0, 0.02))]
    seen = []

    def press():
        w = root.focus_get()
        seen.append(w is not None and w.winfo_toplevel() is ed)
        (w or root).event_generate("<KeyPress>", keysym=key)
        root.update()
        seen.append((len(ed.clicks), len(ed.sk["entities"])))
        ed.destroy()
    root.after(100, press)
    ed.run()
    back = root.focus_get()
    field.destroy()
    assert seen == [True, (clicks, shapes)] and behind == [] and back is field


# ----------------------------------------------------------------- the view


def test_extent_default_grid_and_fit(editor):
    ed = editor(None)
    lo, hi = ed._extent()
    assert list(lo) == [-0.05, -0.05] and list(hi) == [0.05, 0.05]
    assert ed._default_grid() == pytest.approx(0.001)
    ed.sk["entities"] = [rect(0, 0, 0.2, 0.1)]
    ed.fit()
    assert ed.scale == pytest.approx(2400)
    assert list(ed.centre) == pytest.approx([0.1, 0.05])
    assert ed.to_screen((0, 0)) == pytest.approx((60, 320))
    assert ed.to_world(*ed.to_screen((0.03, -0.2))) == pytest.approx([0.03, -0.2])


@pytest.mark.parametrize("w, h, grid", [(1.0, 0.4, 0.01), (25.0, 1.0, 1.0), (3.0, 3.0, 0.1)])
def test_default_grid_from_the_span(editor, w, h, grid):
    ed = editor({"entities": [rect(0, 0, w, h)]})
    assert ed._default_grid() == pytest.approx(grid)


@pytest.mark.parametrize("text, step", [("5", 0.005), ("0", 0.001), ("-2", 0.001), ("", 0.001),
                                        ("abc", 0.001), ("inf", 0.001)])
def test_grid_step_reads_display_units(mm, editor, text, step):
    ed = editor(None)
    ed.grid.set(text)
    assert ed.grid_step() == pytest.approx(step)


def test_zoom_keeps_the_point_under_the_pointer_and_pan_follows_the_press(editor):
    ed = editor(None)
    s0, c0 = ed.scale, ed.centre.copy()
    under = ed.to_world(100, 50)
    ed._zoom(1.2, 100, 50)
    assert ed.scale == pytest.approx(1.2 * s0)
    assert ed.to_world(100, 50) == pytest.approx(under)
    ed._zoom(1 / 1.2, 100, 50)
    assert ed.scale == pytest.approx(s0) and ed.centre == pytest.approx(c0)
    ed.canvas.event_generate("<Button-5>", x=10, y=10)
    assert ed.scale == pytest.approx(s0 / 1.2)

    ed.scale = 1000.0
    ed.centre = np.array([0.0, 0.0])
    ed._pan_start(ev(200, 200))
    for k in range(1, 11):
        ed._pan_move(ev(200 + 5 * k, 200 + 2 * k))
    assert ed.centre == pytest.approx([-0.05, 0.02])


# ----------------------------------------------------------------- snapping


def test_snapping_to_key_points_grid_and_none(editor):
    ed = editor(None)
    ed.scale, ed.centre = 100.0, np.zeros(2)
    ox, oy = ed.to_screen((0, 0))
    assert list(ed.snapped(ox + 5, oy)) == [0.0, 0.0]
    ed.grid.set("0.5")
    for u, want in ((0.25, 0.0), (0.75, 1.0), (0.3, 0.5)):
        x, _ = ed.to_screen((u, 0.9))
        assert list(ed.snapped(x, oy - 90)) == pytest.approx([want, 1.0])
    # 9 pixels exactly: not captured
    assert list(ed.snapped(ox + 9, oy)) == pytest.approx([0.0, 0.0])  # grid point (0, 0)
    ed.snap.set(False)
    assert list(ed.snapped(ox + 9, oy)) == pytest.approx([0.09, 0.0])


def test_key_points_order_and_bad_shapes(editor):
    ed = editor({"entities": [
        {"type": "circle", "xc": "x", "yc": 0, "r": 1},
        {"type": "regular", "xc": 1, "yc": 1, "r": 1, "n": 2},
        {"type": "slot", "x1": 0, "y1": 0, "x2": 2, "y2": 0, "r": 0.5},
        rect(0, 0, 1, 2),
    ]})
    ed.clicks = [np.array([5.0, 5.0])]
    pts = [tuple(p) for p in ed.key_points()]
    assert pts == [(0, 0), (1, 1), (0, 0), (2, 0), (0, 0), (1, 0), (1, 2), (0, 2), (5, 5)]
    p = ed.snapped(*ed.to_screen((5.0, 5.0)))
    p[0] = 99
    assert list(ed.clicks[0]) == [5.0, 5.0]


# ---------------------------------------------------------------- drawing


def canvas_items(ed, kind):
    return [i for i in ed.canvas.find_all() if ed.canvas.type(i) == kind]


def test_nesting_fills_and_drawing_order(editor):
    outer, hole, island = rect(0, 0, 0.1, 0.1), circle(0.05, 0.05, 0.03), circle(0.05, 0.05, 0.01)
    ed = editor({"entities": [island, outer, hole]})
    polys = canvas_items(ed, "polygon")
    fills = [ed.canvas.itemcget(i, "fill") for i in polys]
    assert fills == [PAL["accent_soft"], PAL["panel"], PAL["accent_soft"]]
    # one more shape that cannot be outlined: every drawn shape is solid
    ed.sk["entities"].append({"type": "circle", "xc": 0, "yc": 0, "r": -1})
    ed.redraw()
    fills = [ed.canvas.itemcget(i, "fill") for i in canvas_items(ed, "polygon")]
    assert fills == [PAL["accent_soft"]] * 3


def test_grid_coarsening_and_axis_names(editor):
    ed = editor({"entities": []}, dim=3)
    ed.grid.set("0.001")
    ed.scale, ed.centre = 4000.0, np.zeros(2)
    ed.redraw()
    xs = sorted({ed.canvas.coords(i)[0] for i in canvas_items(ed, "line")
                 if ed.canvas.itemcget(i, "fill") == PAL["bg"] and ed.canvas.coords(i)[1] == 0})
    assert np.diff(xs) == pytest.approx(20)
    ed.plane.set("YZ")
    ed.redraw()
    texts = {ed.canvas.itemcget(i, "fill"): ed.canvas.itemcget(i, "text")
             for i in canvas_items(ed, "text")}
    assert texts["#D2504B"] == "y" and texts["#3E9B5B"] == "z"


def test_dimension_labels_of_the_selected_shape(mm, editor):
    ed = editor({"entities": [rect(0, 0, 0.04, 0.025)]})
    ed.select(0)
    labels = sorted(ed.canvas.itemcget(i, "text") for i in canvas_items(ed, "text")
                    if ed.canvas.itemcget(i, "fill") == "#E8833A")
    assert labels == ["25 mm", "40 mm"]
    ed.sk["entities"][0] = circle(0, 0, 0.01)
    ed.redraw()
    assert "Ø 20 mm" in [ed.canvas.itemcget(i, "text") for i in canvas_items(ed, "text")]


def test_redraw_before_layout_draws_nothing(root):
    setup_style(root)
    ed = SketchEditor.__new__(SketchEditor)
    ed.canvas = SimpleNamespace(delete=lambda *a: None, winfo_width=lambda: 1,
                                winfo_height=lambda: 1,
                                create_line=pytest.fail, create_oval=pytest.fail)
    SketchEditor.redraw(ed)


# ---------------------------------------------------------------- tools


def drag(ed, a, b):
    ed._press(ev(*px_of(ed, a)))
    ed._drag(ev(*px_of(ed, b)))
    ed._release(ev(*px_of(ed, b)))


@pytest.fixture
def open_view(editor):
    ed = editor(None)
    ed.scale, ed.centre = 1000.0, np.array([0.05, 0.05])
    ed.grid.set("0.01")
    return ed


def test_drag_tools(open_view):
    ed = open_view
    drag(ed, (0.08, 0.07), (0.02, 0.03))
    (e,) = ed.sk["entities"]
    assert e == {"type": "rectangle", "x": pytest.approx(0.02), "y": pytest.approx(0.03),
                 "w": pytest.approx(0.06), "h": pytest.approx(0.04), "radius": 0.0}
    assert ed.sel == 0 and ed.tool.get() == "rectangle"
    drag(ed, (0.02, 0.02), (0.06, 0.02))          # zero height
    assert len(ed.sk["entities"]) == 1
    ed.tool.set("circle")
    drag(ed, (0.02, 0.02), (0.06, 0.02))
    assert ed.sk["entities"][-1] == circle(0.02, 0.02, pytest.approx(0.04))
    ed.tool.set("regular")
    for sides, n in (("2", 3), ("", 6), ("7.5", 6), ("100", 100)):
        ed.sides.set(sides)
        drag(ed, (0.0, 0.0), (0.0, 0.01))
        e = ed.sk["entities"][-1]
        assert (e["n"], e["angle"], e["r"]) == (n, 90.0, pytest.approx(0.01))


def test_escape_during_a_drag_drops_the_shape(open_view):
    ed = open_view
    ed._press(ev(*px_of(ed, (0.02, 0.02))))
    ed.cancel_drawing()
    ed._release(ev(*px_of(ed, (0.08, 0.08))))
    assert ed.sk["entities"] == []


def test_line_tool_closes_on_first_corner_and_refuses_crossing(open_view):
    ed = open_view
    ed.tool.set("line")
    for p in ((0.0, 0.0), (0.05, 0.0), (0.05, 0.0), (0.05, 0.05)):
        ed._press(ev(*px_of(ed, p)))
    assert len(ed.clicks) == 3
    ed.snap.set(False)
    fx, fy = px_of(ed, (0.0, 0.0))
    ed._press(ev(fx + 9, fy))
    assert ed.sk["entities"] == [{"type": "polygon", "radius": 0.0,
                                  "points": [[0.0, 0.0], [0.05, 0.0], [0.05, 0.05]]}]
    ed.snap.set(True)
    for p in ((0.1, 0.1), (0.12, 0.1)):
        ed._press(ev(*px_of(ed, p)))
    ed.close_line()                                 # two corners: nothing
    assert len(ed.clicks) == 2
    for p in ((0.1, 0.12), (0.12, 0.12)):
        ed._press(ev(*px_of(ed, p)))
    ed.close_line()
    assert len(ed.sk["entities"]) == 1 and ed.clicks == []
    assert ed.status.cget("text") == "Not added: polygon: the sides cross each other"


def test_slot_tool(open_view):
    ed = open_view
    ed.tool.set("slot")
    for p in ((0.0, 0.0), (0.0, 0.0), (0.1, 0.0), (0.05, 0.02)):
        ed._press(ev(*px_of(ed, p)))
    assert ed.sk["entities"] == [{"type": "slot", "x1": 0.0, "y1": 0.0, "x2": 0.1, "y2": 0.0,
                                  "r": pytest.approx(0.02)}]
    assert SketchEditor._slot((0, 0), (0.1, 0), (0.5, 0.02))["r"] == pytest.approx(0.02)
    for p in ((0.0, 0.05), (0.1, 0.05), (0.05, 0.05)):      # third point on the axis
        ed._press(ev(*px_of(ed, p)))
    assert len(ed.sk["entities"]) == 1 and ed.clicks == []


def test_preview_items(open_view):
    ed = open_view
    ed.tool.set("line")
    ed._press(ev(*px_of(ed, (0.0, 0.0))))
    ed._press(ev(*px_of(ed, (0.05, 0.0))))
    ed._motion(ev(*px_of(ed, (0.05, 0.05))))
    c = ed.canvas
    hot = [i for i in c.find_all()
           if "#E8833A" in [c.itemcget(i, o) for o in ("fill", "outline") if o in c.itemconfigure(i)]]
    kinds = [ed.canvas.type(i) for i in hot]
    assert kinds == ["line", "oval", "oval", "oval"]
    assert len(ed.canvas.coords(hot[0])) == 6           # p1, p2, pointer: not closed
    assert ed.status.cget("text").startswith(
        widgets.keep_units("x = 0.05 m   y = 0.05 m     Click corner"))


# -------------------------------------------------------- picking, moving


def test_pick_prefers_small_shapes_and_misses_long_sides(open_view):
    ed = open_view
    ed.sk["entities"] = [rect(0, 0, 0.1, 0.1), circle(0.05, 0.05, 0.01), rect(0, 0, 0.1, 0.1)]
    assert ed.pick(*px_of(ed, (0.05, 0.05))) == 1
    assert ed.pick(*px_of(ed, (0.02, 0.08))) == 0
    x, y = px_of(ed, (0.05, 0.0))
    assert ed.pick(x, y + 5) is None
    assert ed.pick(*px_of(ed, (0.3, 0.3))) is None
    cx, cy = px_of(ed, (0.1, 0.1))
    assert ed.pick(cx + 9, cy) == 0


def test_moved_copies_and_shifts():
    slot = {"type": "slot", "x1": 0, "y1": 0, "x2": 1, "y2": 0, "r": 0.3}
    m = SketchEditor._moved(slot, (0.01, -0.02))
    assert m == {"type": "slot", "x1": 0.01, "y1": -0.02, "x2": 1.01, "y2": -0.02, "r": 0.3}
    poly = {"type": "polygon", "points": [[0, 0], [1, 0], [0, 1]], "radius": 0.1}
    m = SketchEditor._moved(poly, (1, 1))
    assert m["points"] == [[1.0, 1.0], [2.0, 1.0], [1.0, 2.0]] and m["radius"] == 0.1
    assert poly["points"][0] == [0, 0]


def test_move_snaps_the_grabbed_corner_and_back_to_start(open_view):
    ed = open_view
    ed.tool.set("select")
    ed.sk["entities"] = [rect(0.0, 0.0, 0.02, 0.02)]
    start = px_of(ed, (0.0, 0.0))
    ed._press(ev(*start))
    ed._drag(ev(*px_of(ed, (0.0312, 0.0188))))
    assert (ed.sk["entities"][0]["x"], ed.sk["entities"][0]["y"]) == pytest.approx((0.03, 0.02))
    ed._drag(ev(*start))
    ed._release(ev(*start))
    assert ed.sk["entities"][0] == rect(0.0, 0.0, 0.02, 0.02)
    assert ed.drag is None and ed.vars["x"].get() == "0"


# ------------------------------------------------------- list, selection


def test_delete_renumbers_and_ignores_text_fields(open_view, root):
    ed = open_view
    for e in (rect(0, 0, 0.01, 0.01), circle(0, 0, 0.01), rect(0.02, 0, 0.01, 0.01)):
        ed.add(e)
    ed.select(1)
    entry = ed.props.winfo_children()[0].winfo_children()[1]
    entry.focus_force()
    pump(root)
    ed.delete()
    assert len(ed.sk["entities"]) == 3
    ed.canvas.focus_force()
    pump(root)
    ed.delete()
    assert ed.sel is None
    assert [ed.list.item(i)["text"] for i in ed.list.get_children()] == ["1. Rectangle", "2. Rectangle"]
    assert list(ed.list.get_children()) == ["0", "1"] and ed.list.selection() == ()
    pump(root)                                       # the list's echo changes nothing
    assert ed.sel is None


def test_clicking_the_selected_row_keeps_the_typed_text(open_view, root):
    ed = open_view
    ed.add(rect(0, 0, 0.01, 0.01))
    pump(root)
    ed.vars["w"].set("0.5")
    ed._list_selected()
    assert ed.vars["w"].get() == "0.5"


def _leave_by(ed, root, how):
    """Leave the property panel of shape 1 of two (the second at (0.05, 0.05)) by ``how``."""
    if how == "row":
        ed.list.selection_set("1")
        pump(root)
        return
    ed.tool.set("rectangle" if how == "drawn" else "select")
    a, b = {"shape": ((0.06, 0.06),) * 2, "space": ((0.04, 0.09),) * 2,
            "drawn": ((0.0, 0.05), (0.02, 0.07))}[how]
    drag(ed, a, b)


@pytest.mark.parametrize("how, sel, shapes", [
    ("row", 1, 2),          # another shape picked in the list
    ("shape", 1, 2),        # another shape clicked in the view
    ("space", None, 2),     # a click beside every shape
    ("drawn", 2, 3),        # a new shape drawn
])
@pytest.mark.parametrize("typed", ["50", "abc"])
def test_a_size_typed_then_another_shape_chosen_or_drawn_is_the_size_kept(
        mm, open_view, root, how, sel, shapes, typed):
    # the panel was rebuilt for the next shape and the width typed was gone without a word
    ed = open_view
    for e in (rect(0, 0, 0.02, 0.02), rect(0.05, 0.05, 0.02, 0.02)):
        ed.add(e)
    ed.select(0)
    pump(root)
    ed.vars["w"].set(typed)
    _leave_by(ed, root, how)
    pump(root)
    first = ed.sk["entities"][0]
    if typed == "50":
        assert first["w"] == pytest.approx(0.05) and ed.status.cget("text") == ""
        assert (ed.sel, len(ed.sk["entities"])) == (sel, shapes)
    else:
        # a refused text keeps its shape chosen, the text there to mend, and does nothing else
        assert first == rect(0, 0, 0.02, 0.02)
        assert (ed.sel, len(ed.sk["entities"]), ed.list.selection()) == (0, 2, ("0",))
        assert ed.vars["w"].get() == "abc"
        assert ed.status.cget("text").startswith("Not applied: ")
    assert ed.sk["entities"][1] == rect(0.05, 0.05, 0.02, 0.02)


# -------------------------------------------------------- property panel


def test_apply_outline_corners(mm, open_view):
    ed = open_view
    ed.add({"type": "polygon", "points": [[0, 0], [1, 0], [1, 1]], "radius": 0.0})
    ed.points_text.delete("1.0", "end")
    ed.points_text.insert("1.0", "0 0\n10 0\n\n10,10")
    ed.apply_props()
    np.testing.assert_allclose(ed.sk["entities"][0]["points"], [[0, 0], [0.01, 0], [0.01, 0.01]])
    assert ed.status.cget("text") == ""
    ed.points_text.insert("end", "\n1,5 2")
    ed.apply_props()
    assert ed.status.cget("text") == "Not applied: each corner needs two numbers"
    assert len(ed.sk["entities"][0]["points"]) == 3


@pytest.mark.parametrize("sides, stored", [("4.5", 4), ("5.5", 6), ("6.0", 6), ("2", None),
                                           ("abc", None), ("inf", None)])
def test_apply_sides(open_view, sides, stored):
    ed = open_view
    ed.add({"type": "regular", "xc": 0.0, "yc": 0.0, "r": 0.01, "n": 5, "angle": 30.0})
    ed.vars["n"].set(sides)
    ed.apply_props()
    n = ed.sk["entities"][0]["n"]
    if stored is None:
        assert n == 5 and ed.status.cget("text").startswith("Not applied: ")
    else:
        assert n == stored and isinstance(n, int)


def test_apply_writes_missing_radius_and_lengths_in_display_units(mm, open_view):
    ed = open_view
    ed.add({"type": "rectangle", "x": 0.0, "y": 0.0, "w": 0.04, "h": 0.02})
    assert ed.vars["radius"].get() == "0" and ed.vars["w"].get() == "40"
    ed.vars["h"].set("25")
    ed.apply_props()
    assert ed.sk["entities"][0] == {"type": "rectangle", "x": 0.0, "y": 0.0, "w": 0.04,
                                    "h": 0.025, "radius": 0.0}
    assert ed.list.item("0")["values"][0] == "40 mm x 25 mm" and ed.list.selection() == ("0",)
