"""Sheet tools of the Drawing workspace on a stand-in workspace: arming and ending,
letters, section and view-dimension clicks, preview, snapping, view-dimension
picking and dragging, and the detail tool."""

import numpy as np
import pytest

from qorvane.gui._sheettools import LETTERS
from tests.gui._sheettools_host import GHOST, Host, laid_out, projection

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture
def ws(root):  # noqa: F811
    h = Host(root)
    yield h
    h.canvas.destroy()
    h.status.destroy()


def pressed(ws):
    """(last palette key, last ribbon key) pressed."""
    return ws.palette.calls[-1][1][0], ws.ws.bar.calls[-1][1][0]


def ghost_items(ws):
    return ws.canvas.find_withtag("ghostitem")


# ---- modes ---------------------------------------------------------------------------------

@pytest.mark.parametrize("start, tool, key, prompt", [
    (lambda w: w.tools.start_section(), "section", "sheet:section",
     "Click a front, top or side view"),
    (lambda w: w.tools.start_dimension(), "dimension", "sheet:dimension", "Click two corners"),
    (lambda w: w.tools.start_detail("rect"), "detail_rect", "sheet:detail_rect",
     "Detail view: drag across"),
    (lambda w: w.tools.start_detail("free"), "detail_free", "sheet:detail_free",
     "Detail view: draw round"),
    (lambda w: w.tools.start_detail("circle"), "detail_circle", "sheet:detail_circle",
     "Detail view: press at the middle"),
])
def test_arming_ends_the_command_shows_the_sheet_and_presses_one_button(ws, start, tool, key,
                                                                        prompt):
    ws.space = "model"
    start(ws)
    assert ws.tools.tool == tool
    assert ws.engine.escapes == [True]
    assert ("set_space", "sheet") in ws.log and "cancel_grip" in ws.log
    assert pressed(ws) == (key, tool)
    assert ws.text().startswith(prompt) and ws.text().endswith("  (Esc or a right click to stop.)")
    assert ws.cmdline.calls[-1][1][0].startswith(prompt)


def test_nothing_arms_before_the_first_layout(ws):
    ws.sheet = None
    assert ws.tools._begin("section", "x") is False
    assert ws.tools.tool is None and ws.engine.escapes == [] and ws.palette.calls == []


def test_esc_brings_back_the_scale_and_prompt_and_releases_the_buttons(ws):
    ws.tools.start_dimension()
    ws.tools.click(ws.at("front", (0, -0.02)))
    ws.tools.cancel_tool()
    assert ws.tools.tool is None and ws.tools.clicks == []
    assert ws.log[-1] == "draw" and ws.text() == "A3, 1:1"
    assert ws.cmdline.calls[-1][1][0] == "Type a command"
    assert pressed(ws) == (None, None)


def test_arming_again_drops_the_points_without_a_redraw(ws):
    ws.tools.start_dimension()
    ws.tools.click(ws.at("front", (0, -0.02)))
    assert len(ws.tools.clicks) == 1
    ws.tools.start_section()
    assert ws.tools.clicks == [] and "draw" not in ws.log and ws.tools.tool == "section"
    assert ws.text().startswith("Click a front, top or side view")


def test_quiet_cancel_with_nothing_active_redraws_nothing(ws):
    ws.tools.cancel_tool()
    assert "draw" not in ws.log


# ---- letters -------------------------------------------------------------------------------

@pytest.mark.parametrize("sections, details, expected", [
    (["A", "B"], ["C"], "D"),
    (["A", "C"], [], "B"),
    ([], [], "A"),
    (["I", "A"], [], "B"),
    (list("ABCDEFGH"), [], "J"),
    (list("ABCDEFGHJKLMN"), [], "P"),
    (list("ABCDEFGHJKLMNP"), [], "R"),
    (list("ABCDEFGHJKLMNPRSTUVWXY"), [], "Z"),
    (list("ABCDEFGHJKLM"), list("NPRSTUVWXYZ"), None),
])
def test_next_label(ws, sections, details, expected):
    ws.spec["sections"] = [{"label": s} for s in sections] + [{"view": "front"}]
    ws.spec["details"] = [{"label": d} for d in details]
    assert ws.tools._next_label() == expected


def test_missing_lists_count_as_empty(ws):
    del ws.spec["sections"], ws.spec["details"]
    assert ws.tools._next_label() == "A"


def fill_letters(ws):
    ws.spec["sections"] = [{"label": s, "view": "front", "axis": "h", "at": 0.0}
                           for s in LETTERS]


def test_every_letter_in_use_refuses_a_section(ws):
    fill_letters(ws)
    ws.tools.start_section()
    ws.tools.click(ws.at("front", (0.02, 0.0)))
    assert len(ws.spec["sections"]) == 23 and ws.tools.tool == "section"
    assert ws.text() == "Every letter is in use: remove a section or a detail first."


def test_every_letter_in_use_refuses_a_detail(ws):
    fill_letters(ws)
    ws.tools.start_detail("circle")
    c = ws.at("front", (0.02, 0.0))
    ws.tools._detail_press(c)
    ws.tools._detail_release(c + (5, 0), False)
    assert ws.spec["details"] == [] and ws.tools.tool == "detail_circle"
    assert ws.text() == "Every letter is in use: remove a section or a detail first."


# ---- section clicks ------------------------------------------------------------------------

@pytest.mark.parametrize("shift, axis, at", [(False, "v", 0.02), (True, "h", -0.01)])
def test_section_click(ws, shift, axis, at):
    ws.spec["sections"] = [{"label": "A", "view": "top", "axis": "h", "at": 0.0}]
    ws.tools.start_section()
    ws.tools.click(ws.at("front", (0.02, -0.01)), horizontal=shift)
    s = ws.spec["sections"][-1]
    assert list(s) == ["label", "view", "axis", "at"]
    assert s["label"] == "B" and s["view"] == "front" and s["axis"] == axis
    assert s["at"] == pytest.approx(at) and type(s["at"]) is float
    assert ws.tools.tool is None and ws.cmdline.calls[-1][1][0] == "Type a command"
    assert ws.app.calls == [("changed", (), {})] and ws.log[-1] == "update_sheet"


@pytest.mark.parametrize("q", [(320, 110), (600, 20)])
def test_section_click_outside_a_cuttable_view(ws, q):
    ws.tools.start_section()
    ws.tools.click(np.array(q, dtype=float))
    assert ws.spec["sections"] == [] and ws.tools.tool == "section"
    assert ws.text() == "Click inside a front, top or side view."


@pytest.mark.parametrize("view, cut", [
    ("front", True), ("top", True), ("right", True), ("back", True), ("left", True),
    ("bottom", True), ("iso", False)])
def test_a_section_cuts_every_standard_view_but_the_isometric(ws, view, cut):
    ws.sheet.views.clear()
    ws.sheet.views[view] = {"origin": np.array((100.0, 100.0)), "scale": 1000.0,
                            "projection": projection()}
    ws.tools.start_section()
    ws.tools.click(ws.at(view, (0.02, 0.0)))
    assert [s["view"] for s in ws.spec["sections"]] == ([view] if cut else [])


def test_commit_rebuilds_the_panel(ws):
    ws.panel_parent = object()
    ws.tools.start_section()
    ws.tools.click(ws.at("front", (0.01, 0)))
    assert ws.log[-2:] == ["build_panel", "update_sheet"]


def test_flip_section_toggles(ws):
    ws.spec["sections"] = [{"label": "A", "view": "front", "axis": "h", "at": 0.0}]
    ws.tools.flip_section(0)
    assert ws.spec["sections"][0]["flip"] is True
    ws.tools.flip_section(0)
    assert ws.spec["sections"][0]["flip"] is False
    assert len(ws.app.calls) == 2


# ---- view-dimension clicks -----------------------------------------------------------------

@pytest.mark.parametrize("shift_first, shift_place, kind", [
    (True, False, "radius"), (False, True, "diameter"), (False, False, "diameter")])
@pytest.mark.parametrize("offset, angle", [((20, 0), 0.0), ((0, 20), 90.0), ((-20, 0), 180.0)])
def test_circle_dimension(ws, shift_first, shift_place, kind, offset, angle):
    ws.tools.start_dimension()
    centre = ws.at("front", (0.02, 0.0))
    ws.tools.click(centre + (5.5, 0), horizontal=shift_first)
    assert ws.tools.clicks[0][2][0] == "circle"
    ws.tools.click(centre + offset, horizontal=shift_place)
    d = ws.spec["dims"][-1]
    assert list(d) == ["view", "kind", "p1", "r", "angle"]
    assert d["kind"] == kind and d["p1"] == pytest.approx([0.02, 0.0])
    assert d["r"] == pytest.approx(0.005) and d["angle"] == pytest.approx(angle)
    assert ws.tools.tool is None


def test_linear_dimension_from_two_corners_then_below(ws):
    ws.tools.start_dimension()
    ws.tools.click(ws.at("front", (0, -0.02)) + (1, 1), horizontal=True)
    assert ws.tools._pending_dim(np.array([0.0, 0.0])) is None
    ws.tools.click(ws.at("front", (0.04, -0.02)) + (-1, 0.5))
    assert len(ws.tools.clicks) == 2
    ws.tools.click(ws.at("front", (0.02, -0.02)) - (0, 12))
    d = ws.spec["dims"][-1]
    assert d["kind"] == "linear" and d["dir"] == "h" and d["view"] == "front"
    assert d["p1"] == pytest.approx([0, -0.02]) and d["p2"] == pytest.approx([0.04, -0.02])
    assert d["offset"] == pytest.approx(-12)


@pytest.mark.parametrize("second, why", [
    (("top", (0.04, -0.02)), "another view"),
    (("front", (0.02, 0.005)), "a circle's rim, not a point"),
    (("front", (0.02, -0.005)), "nothing near"),
])
def test_second_click_refused(ws, second, why):
    ws.tools.start_dimension()
    ws.tools.click(ws.at("front", (0, -0.02)))
    ws.tools.click(ws.at(*second))
    assert len(ws.tools.clicks) == 1, why
    assert ws.text() == "Click the second point in the same view.", why


def test_first_click_far_from_everything(ws):
    ws.tools.start_dimension()
    ws.tools.click(np.array([600.0, 20.0]))
    assert ws.tools.clicks == []
    assert ws.text() == "Click near a corner, an end or a circle of a view."


def test_a_layout_that_drops_the_first_view_lets_go_of_the_points(ws):
    ws.tools.start_dimension()
    ws.tools.click(ws.at("top", (0, -0.02)))
    ws.sheet = laid_out(("front", "iso"))
    ws.tools.preview(np.array([110.0, 110.0]), False)
    assert ws.tools.clicks == [] and ws.text() == "The view has gone: click the first point again."
    assert ghost_items(ws) == ()
    ws.tools.click(ws.at("front", (0, -0.02)))
    assert len(ws.tools.clicks) == 1 and ws.tools.clicks[0][0] == "front"


def test_a_click_after_the_view_went_is_dropped_too(ws):
    ws.tools.start_dimension()
    ws.tools.click(ws.at("top", (0, -0.02)))
    ws.sheet = laid_out(("front", "iso"))
    ws.tools.click(np.array([100.0, 80.0]))
    assert ws.tools.clicks == [] and ws.text() == "The view has gone: click the first point again."
    assert "dims" not in ws.spec or ws.spec["dims"] == []


# ---- preview -------------------------------------------------------------------------------

def colours(ws):
    c = ws.canvas
    out = set()
    for i in ghost_items(ws):
        for opt in ("fill", "outline"):
            try:
                v = c.itemcget(i, opt)
            except Exception:
                continue
            if v:
                out.add(v)
    return out


def test_section_preview_and_its_removal(ws):
    ws.tools.start_section()
    ws.tools.preview(ws.at("front", (0.02, 0)), False)
    items = ghost_items(ws)
    assert items and set(items) == set(ws.surface._ghosts) and colours(ws) == {GHOST}
    assert all("overlay" in ws.canvas.gettags(i) for i in items)
    ws.tools.preview(np.array([320.0, 110.0]), False)
    assert ghost_items(ws) == ()


def test_dimension_preview_rubber_line_and_kept_marker(ws):
    ws.tools.start_dimension()
    ws.tools.preview(ws.at("front", (0.02, 0.0)) + (5.2, 0), False)
    ring = ghost_items(ws)
    assert len(ring) == 1
    x0, y0, x1, y1 = ws.canvas.coords(ring[0])
    assert x1 - x0 == pytest.approx(2 * 5 * 2.0)
    ws.tools.click(ws.at("front", (0, -0.02)))
    kept = ws.canvas.find_withtag("scene")
    assert len(kept) == 1 and "ghostitem" not in ws.canvas.gettags(kept[0])
    ws.tools.preview(np.array([120.0, 60.0]), False)
    items = ghost_items(ws)
    assert [ws.canvas.type(i) for i in items] == ["line"]
    assert ws.canvas.itemcget(items[0], "dash") != ""
    assert ws.canvas.find_withtag("scene") == kept
    ws.tools.preview(ws.at("front", (0.04, -0.02)), False)
    assert sorted(ws.canvas.type(i) for i in ghost_items(ws)) == ["line", "oval"]


def test_detail_tools_clear_the_tool_preview(ws):
    ws.tools.start_section()
    ws.tools.preview(ws.at("front", (0.02, 0)), False)
    ws.tools.tool = "detail_circle"
    ws.tools.preview(ws.at("front", (0.02, 0)), False)
    assert ghost_items(ws) == () and ws.surface._ghosts == []


# ---- snapping ------------------------------------------------------------------------------

@pytest.mark.parametrize("s, dist, hit", [(1.0, 7.9, True), (1.0, 8.0, False),
                                          (2.0, 3.9, True), (2.0, 4.0, False),
                                          (10.0, 3.9, True)])
def test_snap_capture_radius(ws, s, dist, hit):
    ws.canvas.s = s
    q = ws.at("front", (0.04, 0.02)) + (dist, 0)
    assert (ws.tools._snap("front", q) is not None) == hit


def test_snap_points_win_over_circles_and_circles_give_their_centre(ws):
    c = ws.at("front", (0.02, 0.0))
    corner = ws.at("front", (0.0, -0.02))
    ws.sheet.views["front"]["projection"].circles.append(((0.0, -0.017), 0.002, True))
    got = ws.tools._snap("front", corner + (3, 0))
    assert got[1][0] == "point" and got[1][1] == pytest.approx([0, -0.02])
    got = ws.tools._snap("front", c + (6, 0))
    assert got[1][0] == "circle" and got[0] == pytest.approx(c) and got[1][2] == 0.005
    assert ws.tools._snap("front", c + (5, 0), points_only=True) is None


def test_snap_ties_and_missing_views(ws):
    p = ws.sheet.views["front"]["projection"]
    p.snap = [[0.0, 0.0], [0.002, 0.0]]
    got = ws.tools._snap("front", ws.at("front", (0.001, 0.0)))
    assert got[1][1] == pytest.approx([0, 0])
    assert ws.tools._snap("right", ws.at("front", (0, 0))) is None
    assert ws.tools._snap(None, ws.at("front", (0, 0))) is None
    ws.sheet = None
    assert ws.tools._snap("front", np.zeros(2)) is None


# ---- view-dimension picking and dragging -----------------------------------------------------

def with_dims(ws, *dims):
    """Draw each dim as a 10 mm line at y = 50 + 10 i and record its span."""
    ws.spec["dims"] = list(dims)
    for i, _d in enumerate(dims):
        m = ws.sheet.mark()
        ws.sheet.line([(50, 50 + 10 * i), (60, 50 + 10 * i)])
        ws.sheet.dim_items[i] = ws.sheet.since(m)


@pytest.mark.parametrize("s, dist, hit", [(2.0, 2.99, True), (2.0, 3.0, False),
                                          (10.0, 1.19, True), (10.0, 1.2, False),
                                          (10.0, 0.7, True)])
def test_pick_distance(ws, s, dist, hit):
    ws.canvas.s = s
    with_dims(ws, {"kind": "note"})
    assert (ws.tools.dim_at((55, 50 - dist)) == 0) == hit


def test_pick_prefers_the_earlier_and_skips_stale_spans(ws):
    ws.canvas.s = 1.0
    with_dims(ws, {"kind": "note"}, {"kind": "note"})
    assert ws.tools.dim_at((55, 55)) == 0
    ws.spec["dims"].pop()
    assert ws.tools.dim_at((55, 60)) is None
    assert ws.tools.dim_at(None) is None
    ws.sheet.dim_items = {}
    assert ws.tools.dim_at((55, 50)) is None


def test_selection_is_shown_and_let_go(ws):
    with_dims(ws, {"kind": "note"})
    ws.tools.select_dim(0)
    assert ghost_items(ws) and ws.text().startswith("Dimension selected")
    ws.tools.select_dim(None)
    assert ghost_items(ws) == () and ws.tools._sel is None
    ws.space = "model"
    ws.tools._sel = 0
    ws.tools._show_selection()
    assert ghost_items(ws) == ()


LINEAR = {"view": "front", "kind": "linear", "p1": [0.0, -0.02], "p2": [0.04, 0.0],
          "dir": "h", "offset": -10.0, "text": "kept"}


@pytest.mark.parametrize("d, q, expect", [
    (LINEAR, ("front", (0.06, -0.01)), {"dir": "v"}),
    (LINEAR, ("front", (0.02, 0.03)), {"dir": "h"}),
    (LINEAR, ("front", (0.06, 0.03)), {"dir": "aligned"}),
    ({"view": "front", "kind": "diameter", "p1": [0.02, 0.0], "r": 0.005, "angle": 45.0},
     ("front", (0.02, -0.03)), {"angle": -90.0}),
    ({"view": "front", "kind": "note", "p1": [0.0, 0.0], "text": "N", "dx": 3.0, "dy": 3.0},
     ("front", (0.01, 0.005)), {"dx": 10.0, "dy": 5.0}),
])
def test_moved_dim(ws, d, q, expect):
    before = dict(d)
    out = ws.tools._moved_dim(d, ws.at(*q))
    assert d == before
    for k, v in expect.items():
        assert out[k] == pytest.approx(v) if isinstance(v, float) else out[k] == v
    assert {k: out[k] for k in d if k not in expect and k != "offset"} == \
        {k: d[k] for k in d if k not in expect and k != "offset"}


def test_moved_dim_in_a_view_not_placed(ws):
    d = dict(LINEAR, view="right")
    assert ws.tools._moved_dim(d, (0, 0)) == d


def drag(ws, path):
    with_dims(ws, dict(LINEAR))
    start = np.array(path[0], dtype=float)
    ws.tools.select_dim(0)
    ws.tools._dimdrag = {"i": 0, "q": start, "moved": False}
    for p in path[1:]:
        ws.tools._dim_drag_to(np.array(p, dtype=float))
    ws.tools._end_dim_drag(np.array(path[-1], dtype=float))


def test_a_short_drag_changes_nothing(ws):
    q = ws.at("front", (0.02, -0.03))
    drag(ws, [q, q + (0.9, 0)])
    assert ws.spec["dims"][0] == LINEAR and ws.tools._sel == 0 and ws.app.calls == []
    assert ws.tools._dimdrag is None


def test_a_drag_past_the_threshold_and_back_moves_the_line_through_the_press(ws):
    q = ws.at("front", (0.02, -0.03))
    drag(ws, [q, q + (1.0, 0), q])
    d = ws.spec["dims"][0]
    assert d["dir"] == "h" and d["offset"] == pytest.approx(-10.0) and d["text"] == "kept"
    q2 = ws.at("front", (0.02, 0.04))
    drag(ws, [q, q2])
    assert ws.spec["dims"][0]["offset"] == pytest.approx(40.0)
    assert ws.tools._sel == 0 and ws.log[-1] == "update_sheet" and len(ws.app.calls) == 2


def test_delete(ws):
    with_dims(ws, {"kind": "note", "n": 0}, {"kind": "note", "n": 1})
    ws.tools.delete_selected()
    assert len(ws.spec["dims"]) == 2
    ws.tools.select_dim(0)
    ws.engine.selection = [7]
    ws.tools.delete_selected()
    assert ws.log[-1] == ("run", "ERASE") and len(ws.spec["dims"]) == 2 and ws.tools._sel == 0
    ws.engine.busy = True
    ws.tools.delete_selected()
    assert ws.spec["dims"] == [{"kind": "note", "n": 1}] and ws.tools._sel is None
    assert ws.app.calls == [("changed", (), {})]


# ---- detail tool ---------------------------------------------------------------------------

def outline(ws, tool, a, b, square=False, path=()):
    ws.tools.tool = tool
    ws.tools._detail_press(np.array(a, dtype=float))
    for p in path:
        ws.tools._detail_drag(np.array(p, dtype=float), square)
    ws.tools._shape["end"] = np.array(b, dtype=float)
    return ws.tools._shape_poly(square)


@pytest.mark.parametrize("a, b, corners", [
    ((110, 110), (114, 111), [(110, 110), (114, 110), (114, 114), (110, 114)]),
    ((110, 110), (106, 110), [(110, 110), (106, 110), (106, 114), (110, 114)]),
])
def test_shift_squares_a_rectangle(ws, a, b, corners):
    assert outline(ws, "detail_rect", a, b, square=True) == pytest.approx(np.array(corners))


def test_circle_outline_and_degenerate_shapes(ws):
    P = outline(ws, "detail_circle", (110, 100), (113, 100))
    assert P.shape == (72, 2) and P[0] == pytest.approx([113, 100])
    assert P[18] == pytest.approx([110, 103])
    assert outline(ws, "detail_circle", (110, 100), (110, 100)) is None
    assert outline(ws, "detail_free", (110, 100), (120, 100)) is None


@pytest.mark.parametrize("r, kept", [(1.0, False), (1.2, True)])
def test_detail_circle_size_limit(ws, r, kept):
    ws.tools.start_detail("circle")
    c = ws.at("front", (0.02, 0.0))
    ws.tools._detail_press(c)
    ws.tools._detail_drag(c + (r, 0), False)
    assert ghost_items(ws)
    ws.tools._detail_release(c + (r, 0), False)
    assert ghost_items(ws) == () and ws.tools._shape is None
    if kept:
        d = ws.spec["details"][0]
        assert list(d) == ["label", "view", "shape", "centre", "r", "mag"]
        assert d["label"] == "A" and d["view"] == "front" and d["shape"] == "circle"
        assert d["centre"] == pytest.approx([0.02, 0.0]) and d["r"] == pytest.approx(r / 1000)
        assert ws.tools.tool is None
    else:
        assert ws.spec["details"] == [] and ws.tools.tool == "detail_circle"
        assert ws.text() == "The outline is too small: drag further."


@pytest.mark.parametrize("side, mag", [(11.0, 5.0), (20.0, 2.5), (60.0, 1.5)])
def test_detail_magnification_from_the_outline(ws, side, mag):
    ws.spec["sections"] = [{"label": "A"}, {"label": "B"}]
    ws.tools.start_detail("rect")
    a = ws.at("front", (0.0, -0.02))
    ws.tools._detail_press(a)
    ws.tools._detail_release(a + (side, 4.0), False)
    d = ws.spec["details"][0]
    assert d["label"] == "C" and d["mag"] == mag and d["shape"] == "rect"
    assert d["rect"] == pytest.approx([0.0, -0.02, side / 1000, -0.016])


def test_freehand_keeps_points_0_8_mm_apart(ws):
    ws.tools.start_detail("free")
    a = ws.at("front", (0.01, 0.0))
    ws.tools._detail_press(a)
    for p in [(0.5, 0), (1, 0), (5, 0), (5, 5), (0, 5)]:
        ws.tools._detail_drag(a + p, False)
    assert len(ws.tools._shape["points"]) == 5
    ws.tools._detail_release(None, False)
    d = ws.spec["details"][0]
    assert d["shape"] == "free" and len(d["points"]) == 5
    assert d["points"][-1] == pytest.approx([0.01, 0.005])


def test_freehand_that_never_moved_is_too_small(ws):
    ws.tools.start_detail("free")
    a = ws.at("front", (0.01, 0.0))
    ws.tools._detail_press(a)
    ws.tools._detail_drag(a + (0.3, 0), False)
    ws.tools._detail_release(a, False)
    assert ws.spec["details"] == [] and ws.text() == "The outline is too small: drag further."


@pytest.mark.parametrize("q", [(600, 20), (300, 250)])
def test_detail_press_outside_a_view_or_in_a_detail(ws, q):
    ws.sheet = laid_out(("front", "det_C"))
    ws.tools.start_detail("circle")
    ws.tools._detail_press(np.array(q, dtype=float))
    assert ws.tools._shape is None and ws.tools.tool == "detail_circle"
    assert ws.text() == "Start the outline inside a view (not inside a detail view)."


def test_set_detail_mag(ws):
    ws.spec["details"] = [{"label": "A", "view": "front", "mag": 2.0}]
    ws.tools.set_detail_mag(0, "2.5")
    assert ws.spec["details"][0]["mag"] == 2.5 and len(ws.app.calls) == 1
    with pytest.raises(ValueError):
        ws.tools.set_detail_mag(0, "big")
    assert ws.spec["details"][0]["mag"] == 2.5 and len(ws.app.calls) == 1
