"""Viewer navigation: 3D framing, pan and zoom, quick frames, commands,
pointer input under every mouse scheme, the zoom box, the value probe and
picking with hover."""

import math
import time
from types import SimpleNamespace

import numpy as np
import pytest
from mpl_toolkits.mplot3d.art3d import Poly3DCollection

from qorvane.gui import widgets
from qorvane.gui.viewer import HOVER_COLOUR, ORIENTATIONS, Viewer
from qorvane.gui.widgets import PAL, make_palette
from qorvane.units import UnitSystem

pytestmark = pytest.mark.usefixtures("_restore_widget_state", "close_figures")


@pytest.fixture
def v(root):
    PAL.clear()
    PAL.update(make_palette("light"))
    root.geometry("800x600+0+0")
    viewer = Viewer(root, view={})
    viewer.pack(fill="both", expand=True)
    root.update()
    yield viewer
    viewer.destroy()


class Calls:
    """Counts calls of a patched method and keeps their arguments."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kw):
        self.calls.append((args, kw))
        return self.result


class Timers:
    """Records ``after`` and ``after_cancel`` of a widget."""

    def __init__(self, widget):
        self.after, self.cancelled = [], []
        widget.after = self._after
        widget.after_cancel = self.cancelled.append

    def _after(self, ms, func=None, *args):
        self.after.append((ms, func))
        self.all = getattr(self, "all", []) + [(ms, func)]
        return "after#%d" % len(self.all)


def box3d(v, lims=((-1, 1), (-0.5, 0.5), (-0.25, 0.25)), draw=True):
    ax = v._axes(3)
    (x0, x1), (y0, y1), (z0, z1) = lims
    c = np.array([[x, y, z] for x in (x0, x1) for y in (y0, y1) for z in (z0, z1)], float)
    faces = [[0, 1, 3, 2], [4, 5, 7, 6], [0, 1, 5, 4], [2, 3, 7, 6], [0, 2, 6, 4], [1, 3, 7, 5]]
    ax.add_collection3d(Poly3DCollection([c[f] for f in faces], facecolor="#9FB4CC",
                                         edgecolor="k", linewidths=1.5))
    ax.set_xlim(x0, x1)
    ax.set_ylim(y0, y1)
    ax.set_zlim(z0, z1)
    if draw:
        v.draw()
        v.canvas.draw()          # the axes take their square box when drawn
    return ax


def plot2d(v, xlim=(0, 10), ylim=(0, 5)):
    ax = v._axes(2)
    ax.plot([0, 10], [0, 5])
    v.draw()
    v.canvas.draw()
    ax.set_xlim(*xlim)
    ax.set_ylim(*ylim)
    return ax


def L(v):
    return np.array(v._limits3d())


def pump(root, seconds=0.0):
    end = time.monotonic() + seconds
    root.update()
    while time.monotonic() < end:
        root.update()
        time.sleep(0.005)


# ---- 3D axes, camera and limits -----------------------------------------------------

@pytest.mark.filterwarnings("ignore:Attempting to set identical")
@pytest.mark.parametrize("lims,fit", [
    (((-1, 1), (-0.5, 0.5), (-0.25, 0.25)), [(-1.1, 1.1)] * 3),
    (((5, 5), (5, 5), (5, 5)), [(4.45, 5.55)] * 3),
    (((0, 10), (0, 4), (0, 0.01)), [(-0.5, 10.5), (-3.5, 7.5), (-5.495, 5.505)]),
])
def test_setup_fits_a_cube(v, monkeypatch, lims, fit):
    ax = box3d(v, lims, draw=False)
    for i, name in enumerate(("get_xlim", "get_ylim", "get_zlim")):
        monkeypatch.setattr(ax, name, lambda _l=lims[i]: _l)     # even a zero range
    v.draw()
    monkeypatch.undo()
    assert v._fit == pytest.approx(fit)
    assert L(v) == pytest.approx(np.array(fit))
    assert v.home_state == pytest.approx(fit)


def test_zoom_kept_for_same_model_not_another(v):
    box3d(v)
    v._zoom3d(0.5)
    zoomed = v._limits3d()
    box3d(v)                                   # the same model drawn again
    assert L(v) == pytest.approx(np.array(zoomed))
    v.home()
    assert v._cam_limits is None and L(v) == pytest.approx(np.array([[-1.1, 1.1]] * 3))
    box3d(v)
    assert L(v) == pytest.approx(np.array([[-1.1, 1.1]] * 3))
    v._zoom3d(0.5)
    box3d(v, ((0, 4), (0, 1), (0, 1)))         # another box: the fit
    assert L(v) == pytest.approx(np.array([[-0.2, 4.2], [-1.7, 2.7], [-1.7, 2.7]]))


@pytest.mark.parametrize("shown", [False, True])
def test_axes_shown_or_hidden(v, shown):
    v.view["axes3d"] = shown
    ax = box3d(v)
    assert np.linalg.norm(ax._box_aspect) == pytest.approx(1.8294640721620434 *
                                                           (1.0 if shown else 1.25))
    assert ax._axis3don == shown
    (poly,) = [c for c in ax.collections if isinstance(c, Poly3DCollection)]
    assert poly.get_clip_on() == shown
    assert v._triad in v.fig.axes and v._triad.get_label() == "<triad>"


@pytest.mark.parametrize("kind,focal", [("persp", 1.0), ("ortho", np.inf), (None, np.inf),
                                        ("odd", np.inf)])
def test_projection_setting(v, kind, focal):
    if kind is not None:
        v.view["projection"] = kind
    ax = box3d(v)
    assert ax._focal_length == focal


def test_triad_from_above(v):
    box3d(v)
    v.orient((0, 0, 1), (0, 1, 0))
    lines = v._triad.get_lines()
    ends = [tuple(np.round(line.get_xydata()[1], 9)) for line in lines]
    assert ends == [(1, 0), (0, 1), (0, 0)]
    assert [t.get_position() for t in v._triad.texts][2] == pytest.approx((0, 0))


@pytest.mark.filterwarnings("ignore:Attempting to set identical")
def test_limits_round_trip_and_scale(v):
    box3d(v)
    v._set_limits3d([(0, 1), (2, 3), (4, 5)])
    assert v._limits3d() == [[0, 1], [2, 3], [4, 5]]
    assert v._cam_limits == [(0, 1), (2, 3), (4, 5)]
    assert v._pixels_per_unit() > 1
    v.ax.set_xlim(1, 1)
    assert v._pixels_per_unit() >= 1e-12


def test_apply_camera_in_2d_does_nothing(v, monkeypatch):
    plot2d(v)
    idle = Calls()
    monkeypatch.setattr(v.canvas, "draw_idle", idle)
    v._apply_camera(draw=True)
    assert idle.calls == []


# ---- pan and zoom --------------------------------------------------------------------

@pytest.mark.parametrize("call,xlim,ylim", [
    (lambda v: v.zoom(0.8), (1, 9), (0.5, 4.5)),
    (lambda v: v.zoom(2, centre=(10, 5)), (-10, 10), (-5, 5)),
    (lambda v: v.zoom(0.5, centre=(0,)), (0, 5), (1.25, 3.75)),
    (lambda v: v.pan_fraction(0.1, 0), (1, 11), (0, 5)),
    (lambda v: v.pan_fraction(0, -0.2), (0, 10), (-1, 4)),
    (lambda v: v.rotate(10, -5), (-1, 9), (0.25, 5.25)),
])
def test_2d_pan_and_zoom(v, call, xlim, ylim):
    ax = plot2d(v)
    call(v)
    assert ax.get_xlim() == pytest.approx(xlim) and ax.get_ylim() == pytest.approx(ylim)


def test_3d_zoom_and_pan(v):
    box3d(v)
    before = v._limits3d()
    v._zoom3d(0.5)
    assert L(v) == pytest.approx(np.array([[-0.55, 0.55]] * 3))
    v._set_limits3d(before)
    middle = v._screen(np.zeros(3))
    v._zoom3d(0.5, *middle)
    assert L(v) == pytest.approx(np.array([[-0.55, 0.55]] * 3), abs=1e-9)
    v._set_limits3d(before)
    v._pan3d(37, -12)
    assert L(v) != pytest.approx(np.array(before))
    v._pan3d(-37, 12)
    assert L(v) == pytest.approx(np.array(before), abs=1e-12)


def test_3d_pan_moves_the_model_by_pixels(v):
    box3d(v)
    p = v._screen(np.zeros(3))
    v._pan3d(20, 10)
    assert v._screen(np.zeros(3)) - p == pytest.approx((20, 10), abs=0.05)


def test_3d_zoom_about_pixel_keeps_point(v):
    box3d(v)
    q = np.array([0.4, 0.0, 0.0])
    px = v._screen(q)
    v._zoom3d(0.5, *px)
    v.ax.get_proj()
    assert v._screen(q) == pytest.approx(px, abs=0.5)


@pytest.mark.parametrize("pixel,axes,timer", [(None, False, False), ((400, 300), True, False),
                                              ((400, 300), False, True)])
def test_3d_zoom_redraw_or_settle(v, monkeypatch, pixel, axes, timer):
    box3d(v)
    v.view["axes3d"] = axes
    idle = Calls()
    monkeypatch.setattr(v.canvas, "draw_idle", idle)
    timers = Timers(v)
    v.zoom(0.8, pixel=pixel)
    assert bool(timers.after) == timer
    assert bool(idle.calls) != timer


class Pane:
    """A recording stand-in of the OpenGL surface, 400 x 300 pixels."""

    def __init__(self):
        self.calls = []
        self.persp = False

    def size_px(self):
        return (400, 300)

    def __getattr__(self, name):
        return lambda *a: self.calls.append((name,) + a)

    def project(self, P):
        P = np.asarray(P, float)
        return np.column_stack((P[:, 0], P[:, 1]))


@pytest.fixture
def gl(v, monkeypatch):
    pane = Pane()
    v.stage.gl, v.stage.gl_active, v.ax, v.dim = pane, True, None, 3
    yield pane
    v.stage.gl, v.stage.gl_active = None, False


def test_gl_pan_zoom(v, gl):
    v.zoom(0.8, pixel=(10, 20))
    v.zoom(1.25)
    v.pan_fraction(0.1, 0.1)
    assert gl.calls == [("zoom_at", 0.8, 10, 280), ("zoom_at", 1.25), ("pan", -40.0, 30.0)]


def test_gl_commands(v, gl, monkeypatch):
    glide, fit = Calls(), Calls()
    monkeypatch.setattr(v.stage, "gl_glide", glide)
    monkeypatch.setattr(v.stage, "gl_fit_home", fit)
    v.home()
    v.view_preset("x")
    v.orient((0, 0, 2), (0, 1, 0))
    v.set_projection("persp")
    v.roll(10)
    assert len(fit.calls) == 1
    (w, up), _ = glide.calls[0]
    assert w == pytest.approx((1, 0, 0)) and up == pytest.approx((0, 0, 1))
    assert glide.calls[1][0][0] == pytest.approx((0, 0, 1))
    assert gl.persp and v.view["projection"] == "persp"
    assert gl.calls.count(("redraw",)) == 2
    px = v._project_px(np.array([[10.0, 20.0, 0.0]]))
    assert px.tolist() == [[10.0, 280.0]]


# ---- fast redraw ------------------------------------------------------------------

def test_ten_requests_one_frame(v, root, monkeypatch):
    box3d(v)
    pump(root)
    blits = Calls()
    monkeypatch.setattr(v.canvas, "blit", blits)
    assert all(v._fast_request() for _ in range(10))
    assert v._fast["pending"]
    pump(root)
    frames = [c for c in blits.calls if c[0]]       # a full drawing blits without a box
    assert len(frames) == 1 and not v._fast["pending"]
    (poly,) = v._fast["widths"].values()
    assert poly[0].get_linewidths().tolist() == [0.0]
    v._fast_end(draw=False)
    assert poly[0].get_linewidths().tolist() == [1.5]


def test_wheel_burst_one_settle(v, root, monkeypatch):
    box3d(v)
    timers = Timers(v)
    for _ in range(4):
        v.zoom(0.9, pixel=(400, 300))
    timers.after = [t for t in timers.after if t[0] != "idle"]
    assert [ms for ms, _f in timers.after] == [300] * 4
    names = ["after#%d" % (i + 1) for i, t in enumerate(timers.all) if t[0] == 300]
    assert timers.cancelled == names[:3]
    idle = Calls()
    monkeypatch.setattr(v.canvas, "draw_idle", idle)
    ms, settle = timers.after[-1]
    settle()
    assert v._fast is None and v._fast_timer is None and len(idle.calls) == 1


def test_error_in_frame_restores(v, root, monkeypatch):
    box3d(v)
    pump(root)
    assert v._fast_request()

    def fail(_bg):
        raise RuntimeError("no region")

    monkeypatch.setattr(v.canvas, "restore_region", fail)
    idle = Calls()
    monkeypatch.setattr(v.canvas, "draw_idle", idle)
    poly = list(v._fast["widths"].values())[0][0]
    v._fast_frame()
    assert v._fast is None and len(idle.calls) == 1
    assert poly.get_linewidths().tolist() == [1.5]


@pytest.mark.parametrize("case", ["2d", "axes3d", "particles"])
def test_fast_refused(v, monkeypatch, case):
    if case == "2d":
        plot2d(v)
    else:
        box3d(v)
    if case == "axes3d":
        v.view["axes3d"] = True
    if case == "particles":
        v._particles = {"running": True}
    idle = Calls()
    monkeypatch.setattr(v.canvas, "draw_idle", idle)
    assert not v._fast_request() and not v._fast_request()
    assert v._fast is None and len(idle.calls) == 2
    v._particles = None


def test_frame_after_resize_makes_new_background(v, root):
    box3d(v)
    pump(root)
    assert v._fast_request()
    old = v._fast
    v._fast_timer = "after#x"
    cancelled = []
    v.after_cancel = cancelled.append
    v._fast["size"] = (1, 1)
    v._fast_frame()
    assert cancelled == ["after#x"] and v._fast is not old and v._fast["pending"]


# ---- commands ------------------------------------------------------------------------

def test_orient(v):
    box3d(v)
    v.orient((0, 0, 5), (1, 0, 1))
    assert v.camera.w == pytest.approx((0, 0, 1)) and v.camera.up == pytest.approx((1, 0, 0))


@pytest.mark.parametrize("towards,up", [((0, 0, 0), (0, 0, 1)), ((0, 0, 2), (0, 0, 3)),
                                        ((1, 0, 0), (0, 0, 0)), ((np.nan, 0, 1), (0, 1, 0))])
def test_orient_ignores_degenerate(v, towards, up):
    box3d(v)
    w, u = np.array(v.camera.w, float), np.array(v.camera.up, float)
    v.orient(towards, up)
    assert np.array(v.camera.w) == pytest.approx(w) and np.array(v.camera.up) == pytest.approx(u)
    assert np.isfinite(v.camera.w).all() and np.isfinite(v.camera.up).all()


@pytest.mark.parametrize("orbit,turntable", [(None, True), ("turntable", True), ("free", False)])
def test_rotate_3d(v, monkeypatch, orbit, turntable):
    box3d(v)
    if orbit:
        v.view["orbit"] = orbit
    calls = Calls()
    monkeypatch.setattr(v.camera, "orbit", calls)
    v.rotate(10, 0)
    assert calls.calls == [((25.0, 0.0, turntable), {})]


def test_rotate_2d_pans(v, monkeypatch):
    plot2d(v)
    calls = Calls()
    monkeypatch.setattr(v, "pan_fraction", calls)
    v.rotate(10, -5)
    assert calls.calls == [((-0.1, 0.05), {})]


@pytest.mark.parametrize("design,name,w", [
    (False, "iso", None), (True, "iso", np.array((1, -1, 1)) / math.sqrt(3)),
    (False, "front", (0, -1, 0)), (True, "front", (0, -1, 0)), (False, "x", (1, 0, 0)),
])
def test_view_preset(v, design, name, w):
    box3d(v)
    v.design = design
    v.orient((0, 0, 1), (0, 1, 0))
    v.view_preset(name)
    if w is None:
        e = math.radians(25)
        a = math.radians(-60)
        w = (math.cos(e) * math.cos(a), math.cos(e) * math.sin(a), math.sin(e))
    assert v.camera.w == pytest.approx(w)


def test_commands_without_picture(v, monkeypatch):
    idle = Calls()
    monkeypatch.setattr(v.canvas, "draw_idle", idle)
    w = np.array(v.camera.w)
    v.home()
    v.rotate(10, 0)
    v.roll(10)
    v.set_projection("persp")
    v.view_preset("nowhere")
    assert idle.calls == [] and v.view["projection"] == "persp"
    assert np.array(v.camera.w) == pytest.approx(w)
    plot2d(v)
    idle.calls.clear()
    v.roll(10)
    assert np.array(v.camera.w) == pytest.approx(w)
    v.view_preset("x")
    assert v.camera.w == pytest.approx((1, 0, 0)) and idle.calls == []


def test_home_2d(v):
    ax = v._axes(2)
    ax.plot([0, 3], [0, 2])
    v.draw()
    limits = (ax.get_xlim(), ax.get_ylim())
    v.zoom(0.5)
    v.home()
    assert (ax.get_xlim(), ax.get_ylim()) == limits


# ---- pointer input --------------------------------------------------------------------

STATES = {"": 0, "shift": 0x1, "ctrl": 0x4, "alt": 0x8}


_CLOCK = [10_000]


def _time():
    _CLOCK[0] += 1000          # far apart: no press makes a double click
    return _CLOCK[0]


def press(v, button, state, x=400, y=300):
    w = v.canvas.get_tk_widget()
    w.event_generate("<ButtonPress-%d>" % button, x=x, y=y, state=state, time=_time())
    w.update()


def release(v, button, x=400, y=300):
    w = v.canvas.get_tk_widget()
    w.event_generate("<ButtonRelease-%d>" % button, x=x, y=y, time=_time())
    w.update()


@pytest.mark.parametrize("scheme", list(Viewer.NAVIGATION))
@pytest.mark.parametrize("dim", [2, 3])
def test_scheme_actions_by_pointer(v, scheme, dim):
    v.view["navigation"] = scheme
    box3d(v) if dim == 3 else plot2d(v)
    v.update()
    for button, (mod, state) in ((b, m) for b in (1, 2, 3) for m in STATES.items()):
        press(v, button, state)
        want = Viewer.NAVIGATION[scheme].get((button, mod))
        if dim == 2 and want in ("orbit", "roll", "tumble"):
            want = "pan"
        assert v._press is not None and v._press["action"] == want, (button, mod)
        release(v, button)
        assert v._press is None


def test_unknown_scheme_is_qorvane(v):
    v.view["navigation"] = "nonesuch"
    box3d(v)
    press(v, 1, 0)
    assert v._press["action"] == "orbit"
    release(v, 1)


@pytest.mark.parametrize("key,state,mod", [(None, 0x5, "ctrl"), (None, 0x20000, "alt"),
                                           (None, 0x10, ""), ("control", 0, "ctrl"),
                                           ("shift", 0, "shift"), (None, None, ""),
                                           (None, "odd", ""), ("alt+x", 0, "alt")])
def test_modifier(key, state, mod):
    gui = SimpleNamespace(state=state)
    assert Viewer._modifier(SimpleNamespace(key=key, guiEvent=gui)) == mod
    if state in (0, None):
        assert Viewer._modifier(SimpleNamespace(key=key, guiEvent=None)) == mod


def ev(x, y, button=1, key=None, state=0, dblclick=False, **kw):
    base = dict(x=x, y=y, button=button, key=key, guiEvent=SimpleNamespace(state=state, delta=0),
                dblclick=dblclick, xdata=None, ydata=None, inaxes=None)
    base.update(kw)
    return SimpleNamespace(**base)


@pytest.mark.parametrize("dx,acts,picks", [(2.9, False, True), (3.0, True, True),
                                           (4.0, True, False)])
def test_click_thresholds(v, monkeypatch, dx, acts, picks):
    box3d(v)
    picked, moved = [], Calls()
    v.set_pick(lambda name, add: picked.append((name, add)), {"a": [[0, 0, 0]]})
    monkeypatch.setattr(v, "pick_at", lambda x, y: "a")
    monkeypatch.setattr(v, "_camera_moved", moved)
    w0 = np.array(v.camera.w)
    v._on_press(ev(400, 300))
    v._on_motion(ev(400 + dx, 300))
    assert (np.array(v.camera.w) != pytest.approx(w0)) == acts
    v._on_release(ev(400 + dx, 300, key="shift"))
    assert picked == ([("a", True)] if picks else [])
    assert bool(moved.calls) == acts


def test_drag_away_and_back_does_not_pick(v, monkeypatch):
    box3d(v)
    picked = []
    v.set_pick(lambda name, add: picked.append(name), {"a": [[0, 0, 0]]})
    monkeypatch.setattr(v, "pick_at", lambda x, y: "a")
    v._on_press(ev(400, 300))
    v._on_motion(ev(410, 300))
    v._on_motion(ev(400, 300))
    assert v._press["moved"] == 10
    v._on_release(ev(400, 300))
    assert picked == []


def test_roll_drag(v, monkeypatch):
    box3d(v)
    rolls = Calls()
    monkeypatch.setattr(v.camera, "roll", rolls)
    v._on_press(ev(400, 300, state=0x8))
    assert v._press["action"] == "roll"
    v._on_motion(ev(410, 300))
    assert rolls.calls == [((pytest.approx(-4.0),), {})]


def test_zoom_drag_3d(v, monkeypatch):
    box3d(v)
    zooms = Calls()
    monkeypatch.setattr(v.nav, "_zoom3d", zooms)
    v._on_press(ev(400, 300, button=3))
    v._on_motion(ev(400, 450))
    assert zooms.calls == [((pytest.approx(math.exp(-1)), 400, 300), {})]


def test_2d_drags(v):
    ax = plot2d(v)
    bb = ax.get_window_extent()
    v._on_press(ev(bb.x0 + 10, bb.y0 + 10, button=2))
    v._on_motion(ev(bb.x0 + 10 + bb.width, bb.y0 + 10))
    assert ax.get_xlim() == pytest.approx((-10, 0)) and ax.get_ylim() == pytest.approx((0, 5))
    v._on_release(ev(0, 0, button=2))
    ax.set_xlim(0, 10)
    x, y = ax.transData.transform((4, 2))
    v._on_press(ev(x, y, button=3))
    v._on_motion(ev(x, y + 150))
    lo, hi = ax.get_xlim()
    assert hi - lo == pytest.approx(10 / math.e)
    assert ax.transData.transform((4, 2)) == pytest.approx((x, y))
    v._on_motion(ev(x, y))
    assert ax.get_xlim() == pytest.approx((0, 10))


def test_trackball_radius(v, monkeypatch):
    balls = Calls()
    monkeypatch.setattr(v.camera, "trackball", balls)
    v._turn("tumble", 10, 10, 20, 20, 400, 300, 600)
    assert balls.calls == [((-390, -290, -380, -280, 270.0), {})]
    orbits = Calls()
    monkeypatch.setattr(v.camera, "orbit", orbits)
    v._turn("orbit", 10, 10, 20, 25, 400, 300, 600)
    assert orbits.calls == [((10, 15, True), {})]
    v.view["orbit"] = "free"
    v._turn("orbit", 10, 10, 20, 20, 400, 300, 600)
    assert len(balls.calls) == 2


def test_double_click_fits(v, monkeypatch):
    box3d(v)
    homes = Calls()
    monkeypatch.setattr(v, "home", homes)
    w = v.canvas.get_tk_widget()
    for t in (500_000, 500_100):
        w.event_generate("<ButtonPress-1>", x=400, y=300, time=t)
        w.event_generate("<ButtonRelease-1>", x=400, y=300, time=t + 20)
    w.update()
    assert len(homes.calls) == 1 and v._press is None


def test_wheel_routes(v, monkeypatch):
    box3d(v)
    zooms = Calls()
    monkeypatch.setattr(v, "zoom", zooms)
    h = v.canvas.get_tk_widget().winfo_height()
    v._tk_wheel(None, 2.0, 100, 50)
    assert zooms.calls[-1] == ((pytest.approx(0.7225),), {"pixel": (100, h - 50)})
    v._on_scroll(SimpleNamespace(guiEvent=SimpleNamespace(delta=120), button="up", x=1, y=1))
    assert len(zooms.calls) == 1
    v._on_scroll(SimpleNamespace(guiEvent=None, button="down", x=5, y=6))
    assert zooms.calls[-1] == ((pytest.approx(1 / 0.85),), {"pixel": (5, 6)})
    plot2d(v)
    x, y = v.ax.transData.transform((4, 2))
    v._tk_wheel(None, 1.0, x, h - y)
    (factor,), kw = zooms.calls[-1]
    assert factor == pytest.approx(0.85) and kw["centre"] == pytest.approx((4, 2))


def test_router_notch_of_120_zooms_once(v, monkeypatch):
    """A Tk 8.7 notch of 120 on X11 is one step, not five."""
    box3d(v)
    monkeypatch.setattr(widgets.sys, "platform", "linux")
    zooms = Calls()
    monkeypatch.setattr(v, "zoom", zooms)
    w = v.canvas.get_tk_widget()
    router = widgets.wheel_router(w)
    e = SimpleNamespace(widget=w, delta=120, x_root=w.winfo_rootx() + 50,
                        y_root=w.winfo_rooty() + 40, time=77)
    monkeypatch.setattr(w, "winfo_containing", lambda x, y: w)
    assert router._event(e) == "break"
    assert zooms.calls[0][0][0] == pytest.approx(0.85)


def test_toolbar_mode_leaves_the_pointer(v, monkeypatch):
    box3d(v)
    monkeypatch.setattr(v.toolbar, "mode", "zoom rect", raising=False)
    zooms = Calls()
    monkeypatch.setattr(v, "zoom", zooms)
    v._on_press(ev(400, 300))
    v._tk_wheel(None, 1.0, 10, 10)
    assert v._press is None and zooms.calls == []


# ---- zoom box -----------------------------------------------------------------------

@pytest.mark.parametrize("w,h,zooms", [(4, 200, False), (5, 5, True), (200, 4, False)])
def test_zoom_box_sizes(v, w, h, zooms):
    ax = plot2d(v)
    x, y = ax.transData.transform((2, 1))
    v._on_press(ev(x, y, button=3, state=0x4))
    v._on_motion(ev(x + w / 2, y + h / 2))
    v._on_motion(ev(x + w, y + h))
    box = v._press["box"]
    assert box is not None and box in v.fig.artists and len(v.fig.artists) == 1
    x1, y1 = ax.transData.inverted().transform((x + w, y + h))
    v._on_release(ev(x + w, y + h, button=3))
    assert box not in v.fig.artists
    if zooms:
        assert ax.get_xlim() == pytest.approx((2, x1)) and ax.get_ylim() == pytest.approx((1, y1))
    else:
        assert ax.get_xlim() == (0, 10) and ax.get_ylim() == (0, 5)


def test_zoom_box_2d_either_direction(v):
    ax = plot2d(v)
    (x0, y0), (x1, y1) = ax.transData.transform([(2, 1), (6, 4)])
    v._zoom_box({"x": x1, "y": y1}, SimpleNamespace(x=x0, y=y0))
    assert ax.get_xlim() == pytest.approx((2, 6)) and ax.get_ylim() == pytest.approx((1, 4))


def test_zoom_box_3d(v):
    box3d(v)
    c = v._screen(np.zeros(3))
    bb = v.ax.get_window_extent()
    v._zoom_box({"x": c[0] - bb.width / 4, "y": c[1] - bb.height / 8},
                SimpleNamespace(x=c[0] + bb.width / 4, y=c[1] + bb.height / 8))
    assert L(v) == pytest.approx(np.array([[-0.55, 0.55]] * 3), abs=1e-9)


# ---- value probe ----------------------------------------------------------------------

def test_probe_text(v):
    widgets.set_units(UnitSystem({"length": "mm"}))
    assert v._probe_text(0.0125, 0.003) == "x = 12.5, y = 3 mm"
    v.probe = {"points": np.array([[0.0, 0.0], [0.0125, 0.0031], [0.0125, 0.0029]]),
               "values": [1.0, 293.2, 5.0], "label": "T"}
    assert v._probe_text(0.0125, 0.003) == "x = 12.5, y = 3 mm    T = 293.2"
    v.probe["values"][1] = 12345.6
    assert v._probe_text(0.0125, 0.003).endswith("T = 1.235e+04")
    assert v._probe_text(9.0, 9.0).endswith("T = 1.235e+04")     # outside: the nearest


def test_the_probe_of_a_deformed_cell_field_reads_the_cell_under_the_pointer(v):
    # a cell field shown on the deformed shape was probed at the cells' places before
    # the deformation: the pointer over one cell read the value of another
    from qorvane import Mesh
    widgets.set_units(UnitSystem({"length": "m"}))
    mesh = Mesh.rectangle(1.0, 0.1, 10, 1, "quad4")
    values = np.arange(mesh.n_cells, dtype=float)
    shift = np.zeros((mesh.n_nodes, 2))
    shift[:, 0] = 0.03
    centres = mesh.cell_centres()[:, :2]
    for scale, cell in ((10.0, 2), (0.0, 2), (10.0, 9)):
        v.result(mesh, values, "s", displacement=shift, scale=scale)
        x, y = centres[cell] + scale * shift[0]
        assert v._probe_text(x, y).endswith("s = %d" % cell), (scale, cell)


def test_probe_on_motion(v):
    widgets.set_units(UnitSystem({"length": "mm"}))
    seen = []
    v.on_status = seen.append
    ax = plot2d(v)
    v._on_motion(ev(10, 10, xdata=0.0125, ydata=0.003, inaxes=ax))
    assert seen == ["x = 12.5, y = 3 mm"]


# ---- picking and hover ------------------------------------------------------------------

def flat(v):
    """A 3D picture whose view pixels are the points' x, y and whose depth is z."""
    box3d(v)
    v.camera.w, v.camera.up = np.array([0.0, 0.0, 1.0]), np.array([0.0, 1.0, 0.0])
    v.picker._project_px = lambda P: np.asarray(P, float)[:, :2].copy()


def brute(cands, areas, px, py, radius=14.0):
    def nearest(skip):
        best = None
        for name, pts in cands.items():
            if name in skip:
                continue
            for p in pts:
                d = math.hypot(p[0] - px, p[1] - py)
                if d <= radius:
                    key = p[2] - 1e-9 * d
                    if best is None or key > best[0]:
                        best = (key, name, d)
        return best

    first = nearest(set(areas))
    if first is not None and first[2] <= 8.0:
        return first[1]
    under = []
    for name, tris in areas.items():
        for t in tris:
            (ax_, ay, _), (bx, by, _), (cx, cy, _) = t
            s = [(bx - ax_) * (py - ay) - (by - ay) * (px - ax_),
                 (cx - bx) * (py - by) - (cy - by) * (px - bx),
                 (ax_ - cx) * (py - cy) - (ay - cy) * (px - cx)]
            if not (min(s) < 0 < max(s)):
                under.append((np.mean([c[2] for c in t]), name))
    faces = [u for u in under if u[1].startswith("face:")]
    under = faces or under
    if under:
        best = under[0]
        for u in under[1:]:
            if u[0] > best[0]:
                best = u
        return best[1]
    second = nearest(set())
    return None if second is None else second[1]


def test_pick_against_brute_force(v):
    flat(v)
    rng = np.random.default_rng(7)
    for trial in range(30):
        cands = {"p%d" % i: rng.uniform(0, 100, (rng.integers(1, 5), 3)) for i in range(6)}
        areas = {"plane:%d" % i: rng.uniform(0, 100, (2, 3, 3)) for i in range(3)}
        cands["plane:0"] = areas["plane:0"].reshape(-1, 3)
        v.set_pick(lambda *a: None, cands, areas)
        for _ in range(20):
            px, py = rng.uniform(0, 100, 2)
            assert v.pick_at(px, py) == brute(cands, areas, px, py), (trial, px, py)


def test_pick_rules(v):
    flat(v)
    square = np.array([[[0, 0, 50], [100, 0, 50], [100, 100, 50]],
                       [[0, 0, 50], [100, 100, 50], [0, 100, 50]]], float)
    v.set_pick(lambda *a: None, {"edge": [[58.0, 50.0, 0.0]]}, {"plane:a": square})
    assert v.pick_at(50, 50) == "edge"                     # exactly 8.0 px
    v.set_pick(lambda *a: None, {"edge": [[58.01, 50.0, 0.0]]}, {"plane:a": square})
    assert v.pick_at(50, 50) == "plane:a"
    v.set_pick(lambda *a: None, {"near": [[51, 50, 0]], "far": [[55, 50, 10]]})
    assert v.pick_at(50, 50) == "far"                      # nearer the eye wins
    face = square.copy()
    face[:, :, 2] = 10
    v.set_pick(lambda *a: None, None, {"plane:a": square, "face:3": face})
    assert v.pick_at(50, 50) == "face:3"                   # a face beats a nearer plane
    v.set_pick(lambda *a: None, {"a": [[50, 50 + 14.0, 0]]})
    assert v.pick_at(50, 50) == "a"                        # exactly the radius
    v.set_pick(None)
    assert v.pick_at(50, 50) is None


def test_pick_2d_ignores_areas(v):
    ax = plot2d(v)
    v.set_pick(lambda *a: None, {"a": [[1, 1, 0]], "b": [[3, 3, 0]]},
               {"plane:x": np.zeros((1, 3, 3))})
    x, y = ax.transData.transform((2.9, 2.9))
    assert v.pick_at(x, y) == "b"


def solid_viewer(v):
    flat(v)
    nodes = np.array([[0, 0, 5], [100, 0, 5], [100, 100, 5], [0, 100, 5]], float)
    v._solid = {"mm": {"nodes": nodes, "faces": {3: np.array([[0, 1, 2], [0, 2, 3]]),
                                                 4: np.zeros((0, 3), int)}},
                "faces": {3: "#112233"}}


def test_face_areas_and_hover_lighting(v, monkeypatch):
    solid_viewer(v)
    shades, hovered = Calls(), []
    monkeypatch.setattr(v, "_shade", shades)
    v.set_pick(lambda *a: None, {"face:3": [[0, 0, 5]], "face:4": [[1, 1, 5]]},
               hover=hovered.append)
    T, tags = v._areas
    assert tags == ["face:3", "face:3"] and T.shape == (2, 3, 3)
    assert v.pick_at(60, 40) == "face:3"
    v._set_hover("face:3")
    assert v._solid["faces"][3] == HOVER_COLOUR and v._solid["hover_keep"] == {3: "#112233"}
    v._set_hover("face:3")
    assert hovered == ["face:3"]
    v._set_hover(None)
    assert v._solid["faces"][3] == "#112233" and hovered == ["face:3", None]
    assert len(shades.calls) == 2
    v._set_hover("face:9")
    v.set_pick(None)
    assert 9 not in v._solid["faces"] and v._hover_cb is None and hovered[-1] == "face:9"


def test_hover_plane_overlay(v):
    flat(v)
    item = {"alpha": 0.1, "width": 1.2}
    v._overlay = {"plane:xy": (item, "#336699")}
    v._set_hover("plane:xy")
    assert item == {"alpha": 0.3, "width": 2.2}
    v._set_hover(None)
    assert item == {"alpha": 0.1, "width": 1.2}


def test_motions_make_one_hover_test(v, root, monkeypatch):
    flat(v)
    v.set_pick(lambda *a: None, {"a": [[0, 0, 0]]}, hover=lambda n: None)
    looks = []
    monkeypatch.setattr(v, "pick_at", lambda x, y: looks.append((x, y)) or "a")
    for i in range(5):
        v._on_motion(ev(10 + i, 20))
    root.update()
    assert looks == [(14, 20)] and v._hover_name == "a"
    v._hover_motion(1, 1)
    v._press = {"x": 0}
    root.update()
    assert len(looks) == 1
    v._press = None


def test_is_3d(v):
    assert not v.is_3d()
    box3d(v)
    assert v.is_3d()
    plot2d(v)
    assert not v.is_3d()


def test_orientations_used_by_preset(v):
    box3d(v)
    v.view_preset("top")
    w, up = ORIENTATIONS["top"]
    assert v.camera.w == pytest.approx(w) and v.camera.up == pytest.approx(up)


@pytest.mark.parametrize("name, elev, azim", [("iso", 25, -60), ("z", 90, -90)])
def test_a_result_view_looks_from_its_elevation_and_azimuth(v, name, elev, azim):
    box3d(v)
    v.view_preset(name)
    e, a = math.radians(elev), math.radians(azim)
    eye = (math.cos(e) * math.cos(a), math.cos(e) * math.sin(a), math.sin(e))
    assert v.camera.w == pytest.approx(eye, abs=1e-12)


def test_new_picture_keeps_the_highlight_of_the_face_under_the_pointer(v, monkeypatch):
    # A click on a face draws the part again with that face highlighted; the hover
    # of the old picture must not take the new highlight away.
    solid_viewer(v)
    monkeypatch.setattr(v, "_shade", Calls())
    cands = {"face:3": [[0, 0, 5]]}
    v.set_pick(lambda *a: None, cands)
    v._set_hover("face:3")
    v._solid = dict(v._solid, faces={3: "#E0731F"})
    v._solid.pop("hover_keep")
    v.set_pick(lambda *a: None, cands)
    assert v._solid["faces"] == {3: "#E0731F"} and v._hover_name is None
