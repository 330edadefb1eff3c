import tkinter as tk

import numpy as np
import pytest

from qorvane.gui import orientcube, widgets
from qorvane.gui.orientcube import FACES, FACETS, OrientCube, _box, _grow, _inside, _lum, _span
from qorvane.gui.widgets import PAL, make_palette
from tests.gui._tk import After, pump
from tests.gui._viewer_stand_in import StandInViewer
from tests.gui._xserver import own_root

pytestmark = pytest.mark.usefixtures("_restore_widget_state")

FRONT = ((0, -1, 0), (0, 0, 1))
TOP = ((0, 0, 1), (0, 1, 0))


# ---- tables and plane geometry ----------------------------------------------

def test_facets_table():
    kinds = [sum(1 for c in region if c) for region, _n, _p in FACETS]
    assert kinds == [1] * 6 + [2] * 12 + [3] * 8
    assert len({region for region, _n, _p in FACETS}) == 26
    for region, n, pts in FACETS:
        assert all(type(c) is int and c in (-1, 0, 1) for c in region)
        assert all(str(c) != "-0" and np.copysign(1, c) > 0 for c in region if c == 0)
        assert np.linalg.norm(n) == pytest.approx(1, abs=1e-12)
        np.testing.assert_allclose(np.array(region) / np.linalg.norm(region), n, atol=1e-12)
        depth = pts @ n
        np.testing.assert_allclose(depth, depth[0], atol=1e-12)
        assert len(pts) == (3 if len([c for c in region if c]) == 3 else 4)
    region, n, pts = FACETS[0]
    assert region == (0, 0, 1)
    np.testing.assert_allclose(pts, [(-0.37, -0.37, 0.5), (0.37, -0.37, 0.5), (0.37, 0.37, 0.5),
                                     (-0.37, 0.37, 0.5)], atol=1e-12)
    edge = dict((r, (n, p)) for r, n, p in FACETS)[(1, 1, 0)]
    np.testing.assert_allclose(edge[0], (0.70711, 0.70711, 0), atol=1e-5)
    np.testing.assert_allclose(edge[1], [(0.5, 0.37, -0.37), (0.5, 0.37, 0.37), (0.37, 0.5, 0.37),
                                         (0.37, 0.5, -0.37)], atol=1e-12)
    region, n, pts = FACETS[-1]
    assert region == (1, 1, 1)
    np.testing.assert_allclose(pts, [(0.5, 0.37, 0.37), (0.37, 0.5, 0.37), (0.37, 0.37, 0.5)],
                               atol=1e-12)
    assert [r for r, _n, _p in FACETS[6:18]] == [
        (-1, -1, 0), (-1, 1, 0), (1, -1, 0), (1, 1, 0), (-1, 0, -1), (-1, 0, 1), (1, 0, -1),
        (1, 0, 1), (0, -1, -1), (0, -1, 1), (0, 1, -1), (0, 1, 1)]
    assert dict((n, up) for n, _l, up in FACES)[(0, -1, 0)] == (0, 0, 1)


@pytest.mark.parametrize("n, a, b", [
    ((0, 0, 1), (1, 0, 0), (0, 1, 0)),
    ((1, 0, 0), (0, 1, 0), (0, 0, 1)),
    ((0, 1, 0), (1, 0, 0), (0, 0, -1)),
])
def test_span(n, a, b):
    got_a, got_b = _span(np.array(n))
    np.testing.assert_allclose(got_a, a, atol=1e-12)
    np.testing.assert_allclose(got_b, b, atol=1e-12)


def test_grow_and_box():
    P = np.array([(0.0, 0.0), (3.0, 0.0), (0.0, 3.0), (1.0, 1.0)])  # the last corner is the centre
    G = _grow(P, 2.0)
    np.testing.assert_allclose(G[3], (1, 1))
    for p, g in zip(P[:3], G[:3]):
        assert np.linalg.norm(g - p) == pytest.approx(2.0)
        assert np.linalg.norm(g - (1, 1)) == pytest.approx(np.linalg.norm(p - (1, 1)) + 2)
    np.testing.assert_allclose(_box(np.array([(5.0, 7.0)]), 2), [(3, 5), (7, 5), (7, 9), (3, 9)])


SQUARE = np.array([(0.0, 0.0), (10.0, 0.0), (10.0, 10.0), (0.0, 10.0)])


@pytest.mark.parametrize("P, q, want", [
    (SQUARE, (5, 5), True),
    (SQUARE, (0, 5), True),      # left side
    (SQUARE, (5, 0), True),      # upper side
    (SQUARE, (10, 5), False),    # right side
    (SQUARE, (5, 10), False),    # lower side
    (SQUARE, (-1, 5), False),
    (np.zeros((0, 2)), (0, 0), False),
    (np.array([(1.0, 1.0)]), (1, 1), False),
])
def test_inside_is_half_open(P, q, want):
    assert _inside(P, q) is want


@pytest.mark.parametrize("colour, want", [
    ("#FFFFFF", 1.0), ("#000000", 0.0), ("#808080", 0.502), ("#727272", 0.447),
    ("#737373", 0.451), ("#FF0000", 0.2126), ("#00ff00", 0.7152), ("#0000FF", 0.0722),
    ("#E9EDF2", 0.927), ("#2A323C", 0.192), ("##000000", 0.0), ("#FFF", 1.0), ("white", 1.0),
    ("#0000000", 1.0),
])
def test_lum(colour, want):
    assert _lum(colour) == pytest.approx(want, abs=5e-4)


def test_lum_rejects_six_non_hex_characters():
    with pytest.raises(ValueError):
        _lum("#GGGGGG")


# ---- the widget ---------------------------------------------------------------

@pytest.fixture
def viewer(root):
    PAL.update(make_palette("light", "amber"))
    widgets.PX["f"] = 1.0
    v = StandInViewer(root, gradient=("#FFFFFF", "#AFC3DC"))
    v.place(x=0, y=0)
    yield v
    v.destroy()


def shown(viewer, view=None):
    """A cube placed like the view bar does it, painted, with ``view`` set first."""
    if view is not None:
        viewer.camera.w, viewer.camera.up = (np.array(x, float) for x in view)
    cube = OrientCube(viewer)
    cube.place(relx=1.0, x=-10, y=8, anchor="ne")
    viewer.update()
    cube.draw()
    return cube


def region_at(cube, region):
    """A pixel inside the target of ``region`` that hit testing gives it."""
    for P, r in cube._regions:
        if r == region:
            x, y = P.mean(axis=0)
            assert cube._target(x, y) == region
            return x, y
    raise AssertionError(f"{region} is not drawn")


def click(cube, region):
    x, y = region_at(cube, region)
    cube.event_generate("<Button-1>", x=int(round(x)), y=int(round(y)))


def test_construction(viewer):
    cube = OrientCube(viewer)
    assert cube.size == 150 and int(cube["width"]) == 150
    assert cube["background"] == viewer.corner
    assert cube._last is None and cube._hover is None and cube._tip is None
    assert cube._regions == [] and cube.find_all() == ()
    assert cube._target(75, 75) is None
    cube.event_generate("<Button-1>", x=75, y=75)
    assert viewer.calls == []


def test_size_scales_with_the_screen():
    r = own_root("-dpi", "144")
    try:
        widgets.set_pixel_scale(r)
        v = StandInViewer(r)
        v.place(x=0, y=0)
        cube = OrientCube(v)
        cube.place(relx=1.0, x=-10, y=8, anchor="ne")
        r.update()
        assert cube.size == 225 and cube.winfo_width() == 225
        cube.draw()
        assert cube._regions[6][1] == ("home",)
        np.testing.assert_allclose(cube._regions[6][0][0], (225 - 21 - 12, 21 - 12))
    finally:
        r.destroy()


def test_projection(viewer):
    cube = OrientCube(viewer)
    viewer.camera.w, viewer.camera.up = (np.array(x, float) for x in FRONT)
    R, U, W = cube._axes()
    np.testing.assert_allclose(R, (1, 0, 0), atol=1e-12)
    np.testing.assert_allclose(cube._project([(0.5, 0, 0), (0, 0, 0.5), (0, 0, 0)], R, U),
                               [(105, 75), (75, 45), (75, 75)], atol=1e-12)


def test_drawing_at_size_150(viewer):
    cube = shown(viewer)
    names = [r for _P, r in cube._regions[:8]]
    assert names == [("up",), ("down",), ("left",), ("right",), ("roll_l",), ("roll_r",),
                     ("home",), ("menu",)]
    up = cube.find_all()[76]                                  # first item after the bands
    np.testing.assert_allclose(np.reshape(cube.coords(up), (-1, 2)),
                               [(66, 15.1), (84, 15.1), (75, 7)], atol=1e-9)
    rects = [i for i in cube.find_all() if cube.type(i) == "rectangle"]
    assert len(rects) == 76
    roll_l = cube.find_all()[76 + 4]
    pts = np.reshape(cube.coords(roll_l), (-1, 2))
    np.testing.assert_allclose(pts[[0, -1]], [(38.06, 27.72), (60.48, 16.78)], atol=0.01)
    head = np.reshape(cube.coords(cube.find_all()[76 + 5]), (-1, 2))
    np.testing.assert_allclose(head[0], (33.25, 31.30), atol=0.01)
    items = [cube.coords(i) for i in cube.find_all()]
    regions = [(P.tolist(), r) for P, r in cube._regions]
    cube.draw()
    assert [cube.coords(i) for i in cube.find_all()] == items
    assert [(P.tolist(), r) for P, r in cube._regions] == regions


def test_from_the_top(viewer):
    cube = shown(viewer, TOP)
    facets = [r for _P, r in cube._regions[8:]]
    assert len(facets) == 9
    assert [sum(map(abs, r)) for r in facets] == [3, 3, 3, 3, 2, 2, 2, 2, 1]
    assert facets[4:8] == [(-1, 0, 1), (1, 0, 1), (0, -1, 1), (0, 1, 1)]   # table order
    letters = [cube.itemcget(i, "text") for i in cube.find_all() if cube.type(i) == "text"]
    assert letters == ["X", "Y"]


@pytest.mark.parametrize("background, design, gradient, bands", [
    ("gradient", False, None, 76),
    ("theme", True, ("#FFFFFF", "#AFC3DC"), 76),
    ("mesh", False, ("#FFFFFF", "#AFC3DC"), 0),
    ("theme", False, None, 0),
])
def test_backdrop_strip(viewer, background, design, gradient, bands):
    viewer.view["background"], viewer.design, viewer.gradient = background, design, gradient
    cube = shown(viewer)
    rects = [i for i in cube.find_all() if cube.type(i) == "rectangle"]
    assert len(rects) == bands
    if bands:
        # The cube sits 8 pixels below the top of a 400 pixel view.
        assert cube.itemcget(rects[0], "fill") == widgets._mix("#FFFFFF", "#AFC3DC", 8 / 400)


def test_dark_corner_draws_light_ink(viewer):
    viewer.corner = "#1E232A"
    cube = shown(viewer)
    menu = [i for i in cube.find_all() if cube.type(i) == "polygon" and
            cube.itemcget(i, "fill") == ""][0]
    assert cube.itemcget(menu, "outline") == widgets._mix("#1E232A", "#E9EDF2", 0.3)


def test_mini_cube(viewer):
    cube = OrientCube(viewer)
    cube._mini_cube((134, 134), 7, "#123456")
    outline, front, edge = cube.find_all()
    assert cube.coords(outline) == [127, 130.5, 130.5, 127, 141, 127, 141, 137.5, 137.5, 141,
                                    127, 141]
    assert cube.coords(front) == [127, 130.5, 137.5, 130.5, 137.5, 141]
    assert cube.coords(edge) == [137.5, 130.5, 141, 127]
    with pytest.raises((TypeError, ValueError)):
        cube._mini_cube((1, 2, 3), 7, "#123456")


# ---- targets -------------------------------------------------------------------

def test_home_square_is_half_open(viewer):
    cube = shown(viewer)
    cx, cy, h = 150 - 14, 14, 6 + 3
    assert cube._target(cx - h, cy) == ("home",)
    assert cube._target(cx, cy - h) == ("home",)
    assert cube._target(cx + h, cy) is None
    assert cube._target(cx, cy + h) is None


def test_arrow_target_reaches_beyond_the_tip(viewer):
    cube = shown(viewer)
    assert cube._target(75, 7 - 3.5) == ("up",)      # tip (75, 7), centre below it
    assert cube._target(75, 7 - 4.5) is None


def test_facet_wins_over_an_overlapping_control(viewer):
    cube = shown(viewer)
    P, region = cube._regions[-1]
    cube._regions[0] = (_grow(P, 4), ("up",))     # an arrow target over the nearest facet
    x, y = P.mean(axis=0)
    assert cube._target(x, y) == region


def test_edge_on_facet_is_no_target(viewer):
    cube = shown(viewer, FRONT)
    regions = [r for _P, r in cube._regions[8:]]
    assert len(regions) == 9 and regions[-1] == (0, -1, 0)
    assert all(r[1] == -1 for r in regions)         # the sides seen edge-on are left out


# ---- clicks --------------------------------------------------------------------

@pytest.mark.parametrize("control, want", [
    ("up", ((0, 0, 1), (0, 1, 0))),
    ("down", ((0, 0, -1), (0, -1, 0))),
    ("right", ((1, 0, 0), (0, 0, 1))),
    ("left", ((-1, 0, 0), (0, 0, 1))),
    ("roll_r", ((0, -1, 0), (-1, 0, 0))),
    ("roll_l", ((0, -1, 0), (1, 0, 0))),
])
def test_arrows_from_the_front(viewer, control, want):
    cube = shown(viewer, FRONT)
    click(cube, (control,))
    (name, w, up), = viewer.calls
    assert name == "orient"
    np.testing.assert_allclose(w, want[0], atol=1e-12)
    np.testing.assert_allclose(up, want[1], atol=1e-12)


@pytest.mark.parametrize("view, region, want", [
    (None, (0, 0, 1), ((0.0, 0.0, 1.0), (0, 1, 0))),
    (((0.3, -0.8, 0.52), (0, 0.545, 0.838)), (0, -1, 0), ((0.0, -1.0, 0.0), (0, 0, 1))),
    (((0.69, 0.69, 0.2), (-0.14, -0.14, 0.98)), (1, 1, 0), ((1.0, 1.0, 0.0), (0.0, 0.0, 1.0))),
    (((-0.577, 0.577, -0.577), (-0.408, 0.408, 0.816)), (-1, 1, -1),
     ((-1.0, 1.0, -1.0), (0.0, 0.0, 1.0))),
])
def test_facet_clicks(viewer, view, region, want):
    if view is not None:
        w = np.array(view[0]) / np.linalg.norm(view[0])
        up = np.array(view[1]) - w * np.dot(view[1], w)
        view = (w, up / np.linalg.norm(up))
    cube = shown(viewer, view)
    click(cube, region)
    (name, d, up), = viewer.calls
    assert name == "orient"
    assert isinstance(d, np.ndarray) and d.tolist() == list(want[0])
    assert tuple(up) == want[1]


@pytest.mark.parametrize("control", ["up", "down", "left", "right", "roll_l", "roll_r"])
def test_four_clicks_come_back(viewer, control):
    cube = shown(viewer)
    w0, up0 = viewer.camera.w.copy(), viewer.camera.up.copy()
    for _ in range(4):
        click(cube, (control,))
        pump(viewer)
    np.testing.assert_allclose(viewer.camera.w, w0, atol=1e-12)
    np.testing.assert_allclose(viewer.camera.up, up0, atol=1e-12)


def test_home_click(viewer):
    cube = shown(viewer)
    click(cube, ("home",))
    assert viewer.calls == [("view_preset", "iso")]


# ---- hover and tips ------------------------------------------------------------

def counting(cube):
    calls = []
    draw = cube.draw
    cube.draw = lambda: (calls.append(1), draw())
    return calls


def test_hover_repaints_only_on_a_change(viewer):
    cube = shown(viewer)
    draws = counting(cube)
    P, facet = cube._regions[-1]
    x, y = P.mean(axis=0)
    for dx in (0, 1, -1, 0.5):
        cube.event_generate("<Motion>", x=int(x + dx), y=int(y))
    assert len(draws) == 1 and cube._hover == facet
    cube.event_generate("<Motion>", x=75, y=cube._regions[0][0][:, 1].mean())
    assert len(draws) == 2 and cube._hover == ("up",)
    cube.event_generate("<Motion>", x=3, y=140)          # an empty spot
    cube.event_generate("<Motion>", x=4, y=141)
    assert len(draws) == 3 and cube._hover is None
    fill = [cube.itemcget(i, "fill") for i in cube.find_all()]
    cube._set_hover(facet)
    assert sum(a != b for a, b in zip(fill, [cube.itemcget(i, "fill") for i in
                                             cube.find_all()])) == 1


def test_tip_after_450_ms_and_one_tooltip(viewer):
    cube = shown(viewer)
    timers = After(cube)
    cube._set_hover(("home",))
    tip = cube._tip
    assert tip is not None and tip.text == "Isometric view" and tip.delay == 450
    assert [ms for ms, func, _a in timers.calls if func == tip._show] == [450]
    cube._set_hover(("menu",))
    assert cube._tip is tip and tip.text == "View menu"
    assert [ms for ms, func, _a in timers.calls if func == tip._show] == [450, 450]
    cube._set_hover(FACETS[0][0])
    assert cube._tip is tip and tip.text == "" and tip.job is None
    assert len(timers.calls) == 2
    cube._set_hover(None)
    assert tip.text == ""


@pytest.mark.parametrize("control, text", [
    ("left", "Turn the view 90 degrees to the left"),
    ("right", "Turn the view 90 degrees to the right"),
    ("up", "Turn the view 90 degrees up"),
    ("down", "Turn the view 90 degrees down"),
    ("roll_l", "Roll the view 90 degrees anticlockwise"),
    ("roll_r", "Roll the view 90 degrees clockwise"),
])
def test_each_turning_control_tells_what_it_does(viewer, control, text):
    cube = shown(viewer)
    After(cube)
    cube._set_hover((control,))
    assert cube._tip.text == text


def test_tip_is_translated(viewer, monkeypatch):
    monkeypatch.setattr(orientcube, "tr", lambda t: "<" + t + ">")
    cube = shown(viewer)
    After(cube)
    cube._set_hover(("roll_l",))
    assert cube._tip.text == "<Roll the view 90 degrees anticlockwise>"


def test_leaving_clears_hover_and_hides_tip(viewer):
    cube = shown(viewer)
    After(cube)
    cube._set_hover(("left",))
    cube.event_generate("<Leave>")
    assert cube._hover is None and cube._tip.job is None


def test_tooltip_error_is_ignored(viewer, monkeypatch):
    cube = shown(viewer)

    def broken(self, e=None):
        raise tk.TclError("window closing")
    monkeypatch.setattr(widgets.Tooltip, "_hide", broken)
    cube._set_hover(("up",))
    assert cube._hover == ("up",)


# ---- menu ----------------------------------------------------------------------

@pytest.fixture
def popups(monkeypatch):
    calls = []
    monkeypatch.setattr(tk.Menu, "tk_popup", lambda self, x, y, entry="": calls.append((x, y)))
    return calls


def menu_of(cube):
    m = cube._view_menu
    return [(m.type(i), m.entrycget(i, "label") if m.type(i) != "separator" else None)
            for i in range(m.index("end") + 1)]


@pytest.mark.parametrize("projection, marked", [
    (None, "ortho"), ("ortho", "ortho"), ("persp", "persp"), ("fisheye", None),
])
def test_menu_mark_follows_projection(viewer, popups, projection, marked):
    if projection is not None:
        viewer.view["projection"] = projection
    cube = shown(viewer)
    click(cube, ("menu",))
    assert len(popups) == 1
    m = cube._view_menu
    assert menu_of(cube) == [("command", "Isometric view"), ("command", "Fit the model in the view"),
                             ("separator", None),
                             ("radiobutton", "Orthographic (parallel, as in drawings)"),
                             ("radiobutton", "Perspective")]
    values = {m.entrycget(i, "value"): i for i in (3, 4)}
    selected = [v for v in values if m.projection.get() == v]
    assert selected == ([marked] if marked else [])


@pytest.mark.parametrize("index, call", [
    (0, ("view_preset", "iso")), (1, ("home",)), (3, ("set_projection", "ortho")),
    (4, ("set_projection", "persp")),
])
def test_menu_entries_call_the_viewer(viewer, popups, index, call):
    viewer.view["projection"] = "ortho"
    cube = shown(viewer)
    click(cube, ("menu",))
    cube._view_menu.invoke(index)
    assert viewer.calls == [call]


def test_menu_opened_a_hundred_times_leaves_one(viewer, popups):
    cube = shown(viewer)
    for _ in range(100):
        click(cube, ("menu",))
    assert len(popups) == 100
    assert len([w for w in cube.winfo_children() if isinstance(w, tk.Menu)]) == 1
    assert len(cube.tk.call("winfo", "children", str(cube))) == 1


def test_menu_releases_grab_when_posting_fails(viewer, monkeypatch):
    released = []

    def fail(self, x, y, entry=""):
        raise tk.TclError("cannot post")
    monkeypatch.setattr(tk.Menu, "tk_popup", fail)
    monkeypatch.setattr(tk.Menu, "grab_release", lambda self: released.append(self))
    cube = shown(viewer)
    with pytest.raises(tk.TclError):
        cube._menu(type("E", (), {"x_root": 5, "y_root": 6})())
    assert released == [cube._view_menu]


def test_menu_labels_follow_the_language(viewer, popups, monkeypatch):
    cube = shown(viewer)
    monkeypatch.setattr(orientcube, "tr", lambda t: t.upper())
    click(cube, ("menu",))
    assert menu_of(cube)[4] == ("radiobutton", "PERSPECTIVE")


# ---- the watch -----------------------------------------------------------------

def test_watch(viewer):
    cube = OrientCube.__new__(OrientCube)
    timers = []
    cube.after = lambda ms, func=None, *a: timers.append((ms, func)) or "after#1"
    OrientCube.__init__(cube, viewer)
    assert timers == [(80, cube._poll)]            # the constructor's run armed one timer
    draws = counting(cube)
    cube._poll()
    assert draws == [] and cube._last is None       # not mapped: nothing drawn
    cube.place(relx=1.0, x=-10, y=8, anchor="ne")
    viewer.update()
    cube._poll()
    assert len(draws) == 1 and cube._last is not None
    cube._poll()
    assert len(draws) == 1
    viewer.camera.roll(1e-4)                        # well below the rounding
    cube._poll()
    assert len(draws) == 1
    viewer.corner = "#F4F6FA"
    cube._poll()
    assert len(draws) == 2
    cube.place_forget()
    viewer.update()
    viewer.camera.orbit(30, 0)
    cube._poll()
    assert len(draws) == 2
    cube.place(relx=1.0, x=-10, y=8, anchor="ne")
    viewer.update()
    cube._poll()
    assert len(draws) == 3
    assert all(t == (80, cube._poll) for t in timers) and len(timers) == 8
    cube.destroy()
    cube._poll()
    assert len(timers) == 8


def test_watch_ends_on_a_missing_attribute(viewer):
    cube = shown(viewer)
    timers = After(cube)
    del viewer.camera
    cube._poll()
    assert timers.calls == []


def test_watch_redraws_mapped_cube_in_the_event_loop(viewer):
    viewer.update()
    cube = OrientCube(viewer)
    cube.place(relx=1.0, x=-10, y=8, anchor="ne")
    pump(viewer, 0.2)
    assert len(cube._regions) > 8
    viewer.camera.orbit(100, 0)
    before = [P.tolist() for P, _r in cube._regions[8:]]
    pump(viewer, 0.2)
    assert [P.tolist() for P, _r in cube._regions[8:]] != before
