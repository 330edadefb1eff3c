"""The Drawing workspace canvas: layout job, sheet drawing, index, label, selection display,
pointer input and the effective point, on a stand-in workspace."""

import math
import threading
import types

import numpy as np
import pytest

from qorvane.gui import _sheetcanvas as SC
from qorvane.gui import widgets

from . import _sheet_stand_in as S
from ._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture
def ws(root):  # noqa: F811
    root.geometry("900x640+0+0")
    widgets.PX["f"] = 1.0
    w = S.StandInSheet(root, S.App(root))
    w.pack(fill="both", expand=True)
    root.update()
    w.canvas.unbind("<Configure>")
    if w.surface._redraw_job is not None:
        w.after_cancel(w.surface._redraw_job)
        w.surface._redraw_job = None
    w.canvas.s, w.canvas.ox, w.canvas.oy = 2.0, 0.0, 600.0
    yield w
    w.surface._slices += 1
    w.destroy()


def line(eid, a, b, layer="0"):
    return {"id": eid, "type": "line", "p1": list(a), "p2": list(b), "layer": layer}


def add(ws, *ents):
    ws.surface.entities().extend(ents)
    ws.doc["next_id"] = max(e["id"] for e in ws.surface.entities()) + 1
    ws.surface.reindex()


def ev(x, y, state=0, **kw):
    return types.SimpleNamespace(x=x, y=y, state=state, x_root=x, y_root=y, **kw)


# ---- sheet-tool helpers ----------------------------------------------------------------------

VIEW = {"origin": (100.0, 100.0), "scale": 500.0}


@pytest.mark.parametrize("q, d, off", [
    ((110, 130), "h", 25.0), ((110, 80), "h", -20.0), ((140, 102), "v", 20.0),
    ((90, 103), "v", -10.0), ((130, 120), "aligned", None), ((110, 102), "aligned", None),
    ((100, 130), "h", 25.0), ((120, 105), "aligned", None)])
def test_linear_from_direction_and_offset(q, d, off):
    r = SC.linear_from("front", VIEW, (0, 0), (0.04, 0.01), q)
    assert r["dir"] == d
    assert r["p1"] == [0.0, 0.0] and r["p2"] == [0.04, 0.01] and r["kind"] == "linear"
    if off is not None:
        assert r["offset"] == pytest.approx(off)


def test_linear_from_aligned_sign_follows_direction():
    left = SC.linear_from("front", VIEW, (0, 0), (0.04, 0.01), (105, 104))["offset"]
    swapped = SC.linear_from("front", VIEW, (0.04, 0.01), (0, 0), (105, 104))["offset"]
    assert left > 0 and swapped == pytest.approx(-left)


@pytest.mark.parametrize("extent, target, mag", [
    (20, 55.0, 2.5), (55, 55.0, 1.5), (100, 55.0, 1.5), (12, 55.0, 5.0), (5, 55.0, 10.0),
    (1, 55.0, 20.0), (0, 55.0, 20.0), (20, 110.0, 5.0), (55 / math.sqrt(3), 55.0, 1.5)])
def test_auto_mag(extent, target, mag):
    assert SC.auto_mag(extent, target) == mag


# ---- background layout job -------------------------------------------------------------------

class Layout:
    """Stubs of meshing and laying out: counts meshes, can hold or fail a job."""

    def __init__(self, monkeypatch, extent=0.1):
        from qorvane import drawing, geostore
        self.meshes, self.renders, self.fail, self.extent = 0, 0, None, extent
        self.gate = None
        monkeypatch.setattr(drawing, "part_geometry", lambda g, dim=3: "geo")
        monkeypatch.setattr(geostore, "body_bbox",
                            lambda g, dim: (np.zeros(3), np.full(3, self.extent)))
        monkeypatch.setattr(drawing, "model_mesh", self.mesh)
        monkeypatch.setattr(drawing, "render", self.render)

    def mesh(self, geo, size):
        self.meshes += 1
        self.size = size
        return "mesh"

    def render(self, spec, g, dim=3, mm=None, geo=None):
        if self.gate is not None:
            self.gate.wait(5)
        self.renders += 1
        if self.fail:
            raise RuntimeError(self.fail)
        return S.Sheet(scale=tuple(spec.get("scale", (1, 2))))


def test_requests_during_a_job_give_one_more_job(ws, monkeypatch):
    lay = Layout(monkeypatch)
    lay.gate = threading.Event()
    ws.surface.update_sheet()
    assert ws.surface.busy and ws.status.cget("text") == "Laying out the drawing ..."
    for _ in range(3):
        ws.surface.update_sheet()
    assert ws.surface._again
    lay.gate.set()
    ws.surface.wait(10)
    assert lay.renders == 2 and not ws.surface.busy and not ws.surface._again
    assert ws.status.cget("text") == "A3, 1:2"
    assert lay.meshes == 1 and lay.size == pytest.approx(0.1 / 50)


def test_failure_keeps_the_sheet_and_says_why(ws, monkeypatch):
    lay = Layout(monkeypatch)
    ws.surface.update_sheet()
    ws.surface.wait(10)
    first = ws.sheet
    lay.fail = "the extrusion depth must be greater than zero"
    ws.surface.update_sheet()
    ws.surface.wait(10)
    assert ws.sheet is first and not ws.surface.busy
    assert ws.status.cget("text") == ("The drawing could not be made: the extrusion depth must "
                                      "be greater than zero")


def test_a_failure_says_why_in_the_window_language(ws, monkeypatch):
    # a German sheet of a project without a part read '... nicht erstellt werden: add at
    # least one shape with the operation 'add''
    from qorvane.gui import i18n
    lay = Layout(monkeypatch)
    lay.fail = "add at least one shape with the operation 'add'"
    i18n.set_language("de")
    try:
        ws.surface.update_sheet()
        ws.surface.wait(10)
        assert ws.status.cget("text") == ("Die Zeichnung konnte nicht erstellt werden: "
                                          "mindestens eine Form mit der Operation „add“ "
                                          "hinzufügen")
    finally:
        i18n.set_language("en")


def test_a_new_scale_alone_meshes_nothing(ws, monkeypatch):
    lay = Layout(monkeypatch)
    ws.surface.update_sheet()
    ws.surface.wait(10)
    ws.spec["scale"] = (1, 5)
    ws.surface.update_sheet()
    ws.surface.wait(10)
    assert lay.meshes == 1 and ws.sheet.scale == (1, 5)
    ws.app.project["geometry"] = {"features": [{"type": "box", "w": 1.0}]}
    ws.surface.update_sheet()
    ws.surface.wait(10)
    assert lay.meshes == 2 and len(ws.surface._mm_cache) == 1


@pytest.mark.parametrize("extent", [0.0, float("inf"), float("nan")])
def test_a_part_without_material_fails_with_a_sentence(ws, monkeypatch, extent):
    lay = Layout(monkeypatch, extent=extent)
    ws.surface.update_sheet()
    ws.surface.wait(10)
    assert lay.meshes == 0 and not ws.surface.busy and ws.sheet is None
    assert ws.status.cget("text").startswith("The drawing could not be made: The part has no "
                                             "material to draw")


@pytest.mark.parametrize("size, paper", [
    ("A4", (297.0, 210.0)), ("A1", (841.0, 594.0)), (None, (420.0, 297.0)),
    ("B5", (420.0, 297.0))])
def test_drafting_without_a_part_is_shown_on_a_blank_sheet(ws, monkeypatch, size, paper):
    # a new project without geometry: lines drawn on the sheet were stored but never shown
    lay = Layout(monkeypatch)
    lay.fail = "add at least one shape with the operation 'add'"
    if size is not None:
        ws.spec["sheet"] = size
    add(ws, line(1, (10, 10), (200, 150)))
    ws.surface.draw()
    assert ws.canvas.find_withtag("own") == ()          # no layout asked for yet
    ws.surface.update_sheet()
    ws.surface.wait(10)
    assert ws.sheet is None and ws.canvas.paper == paper
    assert len(ws.canvas.find_withtag("paper")) == 1 and len(ws.canvas.find_withtag("own")) == 1
    lo, hi = ws.canvas.to_model(0, 640), ws.canvas.to_model(900, 0)
    assert lo[0] < 0 and lo[1] < 0 and hi[0] > paper[0] and hi[1] > paper[1]
    add(ws, line(2, (10, 20), (50, 20)))
    ws.surface._redraw_own()
    assert len(ws.canvas.find_withtag("own")) == 2
    ws.canvas.s = 9.0
    ws.surface.zoom_extents()
    assert ws.canvas.s < 9.0 and ws.canvas.to_model(0, 640)[0] < 0
    lay.fail = None                                     # the part is there now
    ws.surface.update_sheet()
    ws.surface.wait(10)
    assert ws.sheet is not None and ws.canvas.paper == (ws.sheet.w, ws.sheet.h)
    assert len(ws.canvas.find_withtag("own")) == 2


def test_a_hung_gmsh_fails_the_layout(ws, monkeypatch):
    lay = Layout(monkeypatch)

    def stopped(geo, size):
        raise RuntimeError("Gmsh did not finish within 1 s and was stopped")
    monkeypatch.setattr("qorvane.drawing.model_mesh", stopped)
    ws.surface.update_sheet()
    ws.surface.wait(10)
    assert not ws.surface.busy and lay.renders == 0
    assert "Gmsh did not finish" in ws.status.cget("text")


def test_a_result_waits_while_something_is_carried(ws, monkeypatch, root):  # noqa: F811
    Layout(monkeypatch)
    ws.surface._annodrag = {"j": 0, "q": np.zeros(2), "x": 0, "y": 0, "moved": True,
                            "d": np.zeros(2), "px": (0.0, 0.0)}
    ws.surface.update_sheet()
    pump(root, 0.4)
    assert ws.surface.busy and ws.sheet is None and ws.surface.results.qsize() == 1
    ws.surface._annodrag = None
    ws.surface.wait(5)
    assert not ws.surface.busy and ws.sheet is not None


def test_wait_returns_at_once_when_idle(ws, monkeypatch):
    turns = []
    monkeypatch.setattr(ws.surface.ds.app.root, "update", lambda: turns.append(1))
    ws.surface.wait(5)
    assert turns == []


# ---- drawing ---------------------------------------------------------------------------------

def part_sheet(n):
    ents = [{"type": "line", "p1": [10 + (i % 100) * 0.5, 10 + i // 100],
             "p2": [11 + (i % 100) * 0.5, 10 + i // 100], "layer": "part"} for i in range(n)]
    return S.Sheet(entities=ents)


def test_part_is_drawn_in_slices_and_a_new_draw_stops_the_old_chain(ws, root):  # noqa: F811
    slices = []
    real = ws.canvas.draw_prepared

    def record(prep, which, **kw):
        if ws.surface._part_prep is not None and prep is ws.surface._part_prep[1]:
            slices.append(len(which))
        real(prep, which, **kw)
    ws.canvas.draw_prepared = record
    ws.sheet = part_sheet(3000)
    ws.surface._part = S.sheet_entities(ws.sheet)
    ws.surface.draw()
    assert slices == [1200]
    pump(root, 0.2)
    assert slices == [1200, 1200, 600]
    assert len(ws.canvas.find_withtag("part")) == 3000
    slices.clear()
    ws.surface.draw()
    ws.surface.draw()
    pump(root, 0.2)
    assert slices == [1200, 1200, 1200, 600]
    assert len(ws.canvas.find_withtag("part")) == 3000


def stacking(c):
    """The canvas items bottom to top as (rank, id): paper 0, grid 1, part 2, the rest 3."""
    def rank(tags):
        return next((r for r, t in enumerate(("paper", "grid", "part")) if t in tags), 3)
    return [(rank(c.gettags(i)), i) for i in c.find_all()]


def test_each_slice_of_the_part_goes_under_the_drafting_moving_only_its_own_items(ws, root):  # noqa: F811
    # every slice lowered the paper, the grid and the whole part again: Tk then drew
    # the whole sheet again after each slice (0.04-0.05 s with 50,000 drafted lines)
    add(ws, *[line(i + 1, (5 + i, 5), (6 + i, 300)) for i in range(40)])
    c = ws.canvas
    moved, seen = [], []
    for name in ("tag_lower", "tag_raise"):
        def rec(*a, real=getattr(c, name), name=name):
            moved.append((len(seen), name, a[0]))
            return real(*a)
        setattr(c, name, rec)
    real = c.draw_prepared

    def record(prep, which, **kw):
        if ws.surface._part_prep is not None and prep is ws.surface._part_prep[1]:
            seen.append(stacking(c))
        real(prep, which, **kw)
    c.draw_prepared = record
    ws.sheet = part_sheet(3000)
    ws.surface._part = S.sheet_entities(ws.sheet)
    ws.surface.draw()
    pump(root, 0.2)
    seen.append(stacking(c))
    assert len(seen) == 4 and len(c.find_withtag("part")) == 3000
    for k, order in enumerate(seen):
        ranks = [r for r, _ in order]
        part = [i for r, i in order if r == 2]
        assert ranks == sorted(ranks) and part == sorted(part), k
        assert len(part) == [0, 1200, 2400, 3000][k] and ranks.count(3) >= 40
    assert ranks.count(0) == 1
    late = [(name, what) for k, name, what in moved if k >= 2]
    assert not [m for m in late if m[1] in ("paper", "grid", "part")], late


def test_a_timer_due_while_a_slice_is_drawn_runs_before_the_next_slice(ws, root):  # noqa: F811
    # the next slice was on a 1 ms timer from the slice before, so it ran ahead of a
    # timer that fell due while Tk drew: a 50 ms heartbeat waited 130-160 ms
    import time
    events = []
    real = ws.canvas.draw_prepared

    def record(prep, which, **kw):
        if ws.surface._part_prep is not None and prep is ws.surface._part_prep[1]:
            events.append("slice")
        real(prep, which, **kw)
    ws.canvas.draw_prepared = record
    ws.sheet = part_sheet(3000)
    ws.surface._part = S.sheet_entities(ws.sheet)
    ws.surface.draw()
    time.sleep(0.01)                     # the timer below falls due after the slice's
    root.after(0, events.append, "timer")
    pump(root, 0.2)
    assert events == ["slice", "timer", "slice", "slice"]
    assert len(ws.canvas.find_withtag("part")) == 3000


def test_ten_wheel_notches_one_redraw(ws, root):  # noqa: F811
    ws.sheet = S.Sheet()
    ws.surface.draw()
    draws = []
    ws.surface.draw = lambda: draws.append("full")
    ws.surface._refresh_view = lambda: draws.append("view")
    under = ws.canvas.to_model(300, 200)
    for _ in range(10):
        ws.surface._wheel(ev(300, 200), 1)
    assert draws == []
    pump(root, 0.3)
    assert draws == ["view"]
    assert ws.canvas.to_model(300, 200) == pytest.approx(under)


def test_first_draws_fit_the_paper_and_the_empty_model_space(ws):
    ws.surface.draw()
    assert ws.surface._fitted is None
    ws.sheet = S.Sheet(size="A3", w=420, h=297)
    ws.surface.draw()
    assert ws.surface._fitted == ("sheet", "A3") and ws.canvas.paper == (420, 297)
    ws.canvas.s = 0.5
    ws.surface.draw()
    assert ws.canvas.s == 0.5
    ws.space = "model"
    ws.surface.draw()
    lo, hi = ws.canvas.to_model(0, 640), ws.canvas.to_model(900, 0)
    assert lo[0] < 0 < 297 < hi[0] and ws.surface._fitted == ("model", "")


@pytest.mark.parametrize("space, box, margin", [
    ("sheet", ((0, 0), (420, 297)), 0.04), ("model", ((0.0, 0.0), (297.0, 210.0)), 0.1)])
def test_a_fitted_view_follows_the_canvas_size_until_the_user_zooms(ws, root, space, box,
                                                                    margin):
    c = ws.canvas

    def view():
        return (c.s, c.ox, c.oy)

    def fitted():
        kept = view()
        c.fit(box[0], box[1], margin=margin)
        fit = view()
        c.s, c.ox, c.oy = kept
        return fit

    ws.sheet = S.Sheet(size="A3", w=420, h=297)
    ws.space = space
    ws.surface.draw()
    assert view() == pytest.approx(fitted())
    root.geometry("900x420+0+0")        # a panel opened below the canvas
    pump(root, 0.1)
    ws.surface.draw()
    assert c.size()[1] <= 420 and view() == pytest.approx(fitted())
    c.zoom_at(300, 200, 1.2)
    zoomed = view()
    root.geometry("900x640+0+0")
    pump(root, 0.1)
    ws.surface.draw()
    assert view() == zoomed             # the user's zoom is kept
    ws.surface.zoom_extents()           # a fit too: the view follows the size again
    extents = view()
    root.geometry("900x500+0+0")
    pump(root, 0.1)
    ws.surface.draw()
    assert view() != pytest.approx(extents)


@pytest.mark.parametrize("space, sheet, text", [
    ("model", None, "Model space"), ("sheet", S.Sheet(size="A1", scale=(1, 5)), "A1, 1:5"),
    ("sheet", None, "kept")])
def test_status_scale(ws, space, sheet, text):
    ws.status.configure(text="kept")
    ws.space, ws.sheet = space, sheet
    ws.surface.status_scale()
    assert ws.status.cget("text") == text


# ---- index, label, selection -----------------------------------------------------------------

def test_index_takes_the_views_corners_and_circles(ws):
    view = {"origin": (100, 50), "scale": 2.0,
            "projection": S.Projection(snap=[(1, 1)], circles=[((0, 0), 5.0, True)])}
    ws.doc["layers"].append({"name": "Off", "on": False, "locked": False, "colour": 7,
                             "linetype": "continuous", "lineweight": 0.25})
    add(ws, line(1, (0, 0), (10, 0)), line(2, (0, 5), (10, 5), layer="Off"))
    assert ws.surface._index.n_own == 1 and ws.surface._index.points == []
    ws.sheet = S.Sheet(views={"front": view})
    ws.surface.reindex()
    idx = ws.surface._index
    assert idx.ents[idx.n_own:] == [{"type": "circle", "c": [100.0, 50.0], "r": 10.0,
                                     "layer": "0"}]
    assert [k for k, _ in idx.points] == ["endpoint"]
    assert idx.points[0][1] == pytest.approx((102, 52))
    assert idx.pick(np.array([100.0, 40.0]), 1.0) is None
    ws.space = ws.engine.space = "model"
    ws.surface.reindex()
    index = ws.surface._index
    assert index.n_own == 0 and index.points == [] and "model" in ws.doc["spaces"]


@pytest.mark.parametrize("space, sheet, text", [
    ("sheet", None, "Sheet"),
    ("sheet", S.Sheet(size="A4", scale=(2, 1)), "[\u2212]  Sheet  |  A4  |  2:1"),
    ("model", None, "[\u2212]  Model  |  Top  |  2D")])
def test_view_label(ws, space, sheet, text):
    ws.space, ws.sheet = space, sheet
    ws.surface._view_label()
    (item,) = ws.canvas.find_withtag("vplabel")
    assert ws.canvas.itemcget(item, "text") == text
    assert bool(ws.canvas.find_withtag("ucs")) == (space == "model")


def test_axis_icon_sits_at_the_bottom_left(ws):
    ws.canvas.size = lambda: (400, 300)
    ws.space = "model"
    ws.surface._view_label()
    box = [ws.canvas.coords(i) for i in ws.canvas.find_withtag("ucs")
           if ws.canvas.type(i) == "rectangle"]
    assert box == [[23.0, 267.0, 29.0, 273.0]]


def test_view_menu_offers_the_other_space(ws, monkeypatch):
    menus = []
    monkeypatch.setattr("tkinter.Menu.tk_popup", lambda m, x, y: menus.append(m))
    for space, last in (("sheet", "Model space"), ("model", "Sheet")):
        ws.space = space
        assert ws.surface._view_menu(ev(5, 5)) == "break"
        m = menus[-1]
        assert m.entrycget(m.index("end"), "label") == last


def test_selection_outline_and_at_most_200_grips(ws):
    add(ws, *[line(i, (i, 0), (i, 5)) for i in range(1, 251)])
    ws.engine.selection = list(range(1, 251)) + [999]
    ws.surface._draw_selection()
    c = ws.canvas
    outline = [i for i in c.find_withtag("selection") if "grip" not in c.gettags(i)]
    assert len(outline) == 250 and len(c.find_withtag("grip")) == 600
    assert {c.itemcget(i, "fill") for i in outline} == {"#3874D8"} or widgets.PAL.get("accent")
    ws.engine.gen = iter(())
    ws.surface._draw_selection()
    assert not c.find_withtag("grip") and c.find_withtag("selection")
    ws.engine.gen = None
    ws.engine.selection = [999]
    ws.surface._draw_selection()
    assert not c.find_withtag("selection")


# ---- pointer input ---------------------------------------------------------------------------

def press(ws, x, y, n=1, state=0):
    ws.surface._press_event(ws.surface._tk_ev(ev(x, y, state), n))


def move(ws, x, y, state=0):
    ws.surface._motion(ws.surface._tk_ev(ev(x, y, state), 0))


def release(ws, x, y, n=1, state=0):
    ws.surface._release(ws.surface._tk_ev(ev(x, y, state), n))


@pytest.mark.parametrize("dx, window", [(4, False), (5, True), (2, False)])
def test_drag_threshold_between_click_and_window(ws, dx, window):
    seen = []
    ws.surface._window_select = lambda pr, x, y: seen.append((x, y))
    press(ws, 400, 300)
    assert ws.surface._press["kind"] == "window"
    move(ws, 400 + dx - 1, 301)
    release(ws, 400 + dx - 1, 301)
    assert bool(seen) == window and ws.surface._press is None


def test_click_on_nothing_clears_the_selection_without_shift(ws):
    add(ws, line(1, (0, 0), (10, 0)))
    ws.engine.selection = [1]
    press(ws, 400, 100, state=1)
    release(ws, 400, 100, state=1)
    assert ws.engine.selection == [1]
    press(ws, 400, 100)
    release(ws, 400, 100)
    assert ws.engine.selection == [] and ws.cmdline.prompt[0] == "Type a command"


def test_press_on_an_entity_selects_and_arms_a_carry(ws):
    ws.doc["layers"].append({"name": "L", "on": True, "locked": True, "colour": 7,
                             "linetype": "continuous", "lineweight": 0.25})
    add(ws, line(1, (0, 100), (100, 100)), line(2, (0, 150), (100, 150), layer="L"))
    x, y = ws.surface.to_screen((50, 100))
    press(ws, x, y)
    assert ws.engine.selection == [1] and ws.surface._objdrag["ids"] == [1]
    release(ws, x, y)
    assert ws.surface._objdrag is None
    x, y = ws.surface.to_screen((50, 150))
    press(ws, x, y)
    assert ws.engine.selection == [1] and ws.surface._objdrag is None
    release(ws, x, y)
    x, y = ws.surface.to_screen((25, 100))
    press(ws, x, y, state=1)
    assert ws.engine.selection == [] and ws.surface._objdrag is None


def test_left_press_pans_while_the_layout_runs(ws):
    add(ws, line(1, (0, 100), (100, 100)))
    ws.surface.busy = True
    x, y = ws.surface.to_screen((50, 100))
    press(ws, x, y)
    assert ws.surface._press["kind"] == "pan" and ws.engine.selection == []
    move(ws, x + 10, y)
    assert ws.canvas.ox == 10.0


@pytest.mark.parametrize("setup, effect", [
    (lambda w: setattr(w.tools, "tool", "section"), "cancel_tool"),
    (lambda w: w.surface._start_grip(1, "p1", np.zeros(2)), "grip"),
    (lambda w: w.surface.run("LINE"), "enter"),
])
def test_right_press_order(ws, setup, effect, monkeypatch):
    add(ws, line(1, (0, 0), (10, 0)))
    menus = []
    monkeypatch.setattr(ws.surface, "_context_menu", lambda e: menus.append(e))
    setup(ws)
    press(ws, 300, 300, n=3)
    assert menus == []
    if effect == "cancel_tool":
        assert ws.tools.tool is None
    elif effect == "grip":
        assert ws.surface._grip is None
    else:
        assert ws.engine.name == "LINE"  # Enter at the first point prompt: nothing to accept
    press(ws, 300, 300, n=3) if effect != "enter" else None
    assert menus or effect == "enter"


def test_aperture_follows_zoom_and_floor(ws):
    assert ws.surface._aperture() == pytest.approx(4.5)
    widgets.PX["f"] = 0.5
    assert ws.surface._aperture() == pytest.approx(3.0)


def test_readout_from_a_base_and_without(ws):
    ws.surface.run("LINE")
    ws.surface._coords(np.array([12.5, -3.25]))
    assert ws.coords.cget("text") == "    12.500,     -3.250"
    ws.engine.input_point((0, 0))
    ws.surface._coords(np.array([0.0, -10.0]))
    assert ws.coords.cget("text") == "10.000 < 270.0°"


def test_key_goes_to_the_command_line(ws):
    assert ws.surface._key(ev(0, 0, char="l", keysym="l")) == "break"
    assert ws.surface._key(ev(0, 0, char=" ", keysym="space")) is None
    assert ws.surface._key(ev(0, 0, state=4, char="a", keysym="a")) is None
    assert ws.surface._key(ev(0, 0, char="", keysym="Shift_L")) is None
    assert ws.cmdline.entry.get() == "l" and ws.cmdline.suggested == ["l"]


def test_crosshair_by_state(ws):
    calls = []
    ws.canvas.crosshair = lambda x, y, colour, box, size=None: calls.append((colour, box, size))
    ws.surface._crosshair(10, 10)
    ws.surface.run("LINE")
    ws.surface._crosshair(10, 10)
    ws.space = "model"
    ws.surface.run("ERASE")
    ws.surface._crosshair(10, 10)
    assert calls == [("#4A5560", 5, 40), ("#4A5560", 0, None), ("#C9D1DA", 5, None)]


def test_leave_clears_the_overlays(ws):
    ws.canvas.crosshair(5, 5, "#000000", 3)
    ws.canvas.tooltip(5, 5, ["x"], "#000000", "#FFFFFF")
    ws.canvas.create_line(0, 0, 1, 1, tags=("snapmark",))
    ws.surface._leave()
    assert not any(ws.canvas.find_withtag(t) for t in ("cursor", "dyn", "snapmark"))


# ---- effective point -------------------------------------------------------------------------

def at_point_prompt(ws, base=(0.0, 0.0)):
    ws.surface.run("LINE")
    if base is not None:
        ws.engine.input_point(base)


@pytest.mark.parametrize("deg, locked", [(47, 45.0), (42, 45.0), (52.6, None)])
def test_polar_tracking_locks_within_four_degrees(ws, deg, locked):
    at_point_prompt(ws)
    q = 50 * np.array([math.cos(math.radians(deg)), math.sin(math.radians(deg))])
    p = ws.surface._effective(q)
    labels = [ws.canvas.itemcget(i, "text") for i in ws.canvas.find_withtag("snapmark")
              if ws.canvas.type(i) == "text"]
    if locked is None:
        assert p == pytest.approx(q) and labels == []
    else:
        u = np.array([math.cos(math.radians(locked)), math.sin(math.radians(locked))])
        assert p == pytest.approx(u * (q @ u))
        assert labels == ["Polar: %.3f < 45°" % (q @ u)]


def test_object_snap_beats_ortho(ws):
    add(ws, line(1, (30, 20), (60, 60)))
    ws.aids.update(ortho=True, polar=False)
    at_point_prompt(ws)
    p = ws.surface._effective(np.array([31.0, 21.0]))
    assert p == pytest.approx((30, 20))
    ws.aids["osnap"] = False
    assert ws.surface._effective(np.array([31.0, 21.0])) == pytest.approx((31, 0))


@pytest.mark.parametrize("busy, q, want", [
    (False, (13.0, 26.0), (13.0, 26.0)), (True, (13.0, 26.0), (10.0, 30.0))])
def test_grid_snap_only_at_point_prompts(ws, busy, q, want):
    ws.aids["snap"] = True
    if busy:
        at_point_prompt(ws, base=None)
    assert ws.surface._effective(np.array(q)) == pytest.approx(want)
    assert bool(ws.canvas.find_withtag("snapmark")) == busy


@pytest.mark.parametrize("aids, pointer, want", [
    ({"ortho": True}, (30.0, 40.0), (0.0, 50.0)),
    ({"polar": True}, (30.0, 31.0), (50 * math.cos(math.radians(45)),
                                     50 * math.sin(math.radians(45)))),
    ({}, (30.0, 40.0), (30.0, 40.0)),
], ids=["ortho", "polar", "free"])
@pytest.mark.parametrize("moved_after", [False, True])
def test_a_distance_typed_after_a_typed_point_goes_as_the_pointer_is_held(ws, aids, pointer,
                                                                         want, moved_after):
    """ORTHO on, the pointer moved before the first point was typed, then 50 typed: the line
    went towards the pointer as the first prompt had held it (free), a diagonal of 50."""
    ws.aids.update({"osnap": False, "snap": False, "ortho": False, "polar": False, **aids})
    ws.surface.run("LINE")
    x, y = ws.canvas.to_screen(np.array(pointer))[:2]
    ws.surface._motion(ws.surface._tk_ev(ev(x, y), 0))
    ws.surface.submit("0,0")
    if moved_after:             # the pointer moved at the second prompt: held as it was
        ws.surface._motion(ws.surface._tk_ev(ev(x, y), 0))
    ws.surface.submit("50")
    (e,) = ws.surface.entities()
    assert e["p1"] == [0.0, 0.0] and e["p2"] == pytest.approx(want, abs=1e-9)


def _ghost_line(ws):
    """The ends of the ghost line shown, in drawing millimetres."""
    (g,) = [i for i in ws.canvas.find_withtag("ghostitem") if ws.canvas.type(i) == "line"]
    xy = ws.canvas.coords(g)
    return ws.canvas.to_model(*xy[:2]), ws.canvas.to_model(*xy[2:4])


@pytest.mark.parametrize("aids, end, after", [
    ({"ortho": True}, (0.0, 31.0), ((0.0, 50.0), (30.0, 50.0))),
    ({"polar": True}, (30.5, 30.5), ((50 * math.cos(math.radians(45)),) * 2, (30.0, 31.0))),
    ({}, (30.0, 31.0), ((50 * 30 / math.hypot(30, 31), 50 * 31 / math.hypot(30, 31)),
                        (30.0, 31.0))),
], ids=["ortho", "polar", "free"])
def test_the_ghost_after_a_typed_point_goes_where_a_typed_distance_would(ws, root, aids, end,  # noqa: F811
                                                                         after):
    """ORTHO on, the pointer still, a point typed: the ghost line ran to the pointer as the
    prompt before had held it (a diagonal), where a distance typed then goes straight up.
    After a typed distance (a segment drawn) the ghost follows once the window is idle."""
    ws.aids.update({"osnap": True, "snap": False, "ortho": False, "polar": False, **aids})
    ws.surface.run("LINE")
    x, y = ws.canvas.to_screen(np.array((30.0, 31.0)))[:2]
    ws.surface._motion(ws.surface._tk_ev(ev(x, y), 0))
    ws.surface.submit("0,0")
    a, b = _ghost_line(ws)
    assert a == pytest.approx((0.0, 0.0), abs=1e-9) and b == pytest.approx(end, abs=1e-9)
    ws.surface.submit("50")
    pump(root, 0.05)
    a, b = _ghost_line(ws)
    assert a == pytest.approx(after[0], abs=1e-9) and b == pytest.approx(after[1], abs=1e-9)


def test_grip_drag_tracks_from_the_grip(ws):
    add(ws, line(1, (0, 0), (10, 0)))
    ws.aids.update(osnap=False, ortho=True, polar=False)
    ws.surface._start_grip(1, "p2", np.array([10.0, 0.0]))
    assert ws.surface._effective(np.array([30.0, 3.0])) == pytest.approx((30, 0))


def test_the_drawing_of_a_part_file_saved_again_meshes_it_anew(tmp_path, monkeypatch):
    """The drawing's part mesh was kept by the feature list alone: a part file saved again
    (here with its size and time of change) was drawn as it was."""
    import os
    import queue
    from qorvane import drawing
    part = tmp_path / "part.step"
    part.write_bytes(b"first version")
    g = {"features": [{"kind": "cad", "op": "add",
                       "params": {"file": str(part), "bbox": [0, 0, 0, 1, 1, 1]}}]}
    meshed = []
    monkeypatch.setattr(drawing, "part_geometry", lambda g, dim: "geo")
    monkeypatch.setattr(drawing, "model_mesh", lambda geo, size: meshed.append(size) or "mesh")
    monkeypatch.setattr(drawing, "render", lambda spec, g, dim, mm, geo: mm)
    surface = types.SimpleNamespace(_mm_cache={}, results=queue.Queue(),
                                    _mesh_key=SC.SheetSurface._mesh_key)
    for _ in range(2):
        SC.SheetSurface._work(surface, {}, g)
    assert len(meshed) == 1 and surface.results.get_nowait() == "mesh"
    stamp = os.stat(part).st_mtime_ns
    part.write_bytes(b"First version")
    os.utime(part, ns=(stamp, stamp))
    SC.SheetSurface._work(surface, {}, g)
    assert len(meshed) == 2
