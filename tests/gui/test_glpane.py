"""The OpenGL surface without graphics: renderer choice, availability, the
scene, the visual choice, the view matrices and, with a recording fake of the
bindings, the life cycle and the drawing steps of a frame."""

import doctest
import os
import subprocess
import sys
import tkinter as tk

import numpy as np
import pytest

from qorvane.gui import glpane
from qorvane.gui.camera import Camera
from qorvane.gui.glpane import GLPane, Scene, polyline_segments, renderer_choice
from tests.gui._fakegl import FakeContext, FakeGL

pytestmark = pytest.mark.usefixtures("_restore_widget_state")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_docstring_examples_run():
    assert doctest.testmod(glpane).failed == 0


# ---- renderer choice and availability ---------------------------------------

@pytest.mark.parametrize("env, view, want", [
    (" OpenGL ", {"renderer": "matplotlib"}, "opengl"),
    ("MATPLOTLIB", {}, "matplotlib"),
    ("auto", {"renderer": "opengl"}, "auto"),
    ("gl", {"renderer": "matplotlib"}, "matplotlib"),
    ("", {"renderer": "opengl"}, "opengl"),
    (None, {"renderer": "OpenGL"}, "OpenGL"),
    (None, {}, "auto"),
])
def test_renderer_choice(monkeypatch, env, view, want):
    if env is None:
        monkeypatch.delenv("QORVANE_RENDERER", raising=False)
    else:
        monkeypatch.setenv("QORVANE_RENDERER", env)
    assert renderer_choice(view) == want


@pytest.fixture
def fresh_state(monkeypatch):
    monkeypatch.setattr(glpane, "_STATE", {"checked": False, "ok": False, "why": ""})


def test_available_on_macos(fresh_state, monkeypatch):
    monkeypatch.setattr(glpane, "_PLATFORM", "darwin")
    assert glpane.available() == (False, "OpenGL drawing is used on Windows and Linux")


def test_available_without_glx_module(fresh_state, monkeypatch):
    monkeypatch.setattr(glpane, "_PLATFORM", "linux")
    monkeypatch.setenv("DISPLAY", ":99")
    monkeypatch.setitem(sys.modules, "OpenGL.GLX", None)
    ok, why = glpane.available()
    assert not ok and why.startswith("PyOpenGL is not available (") and why.endswith(")")
    assert "OpenGL.GLX" in why
    assert glpane.available() == (ok, why)


def test_available_on_windows_needs_no_glx(fresh_state, monkeypatch):
    monkeypatch.setattr(glpane, "_PLATFORM", "win32")
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.setitem(sys.modules, "OpenGL.GLX", None)
    assert glpane.available() == (True, "")


def test_available_success_is_kept(fresh_state, monkeypatch):
    monkeypatch.setattr(glpane, "_PLATFORM", "linux")
    monkeypatch.setenv("DISPLAY", ":99")
    assert glpane.available() == (True, "")
    monkeypatch.setitem(sys.modules, "OpenGL.GLX", None)
    assert glpane.available() == (True, "")


def _child(code, **env):
    e = dict(os.environ, **env)
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=e, capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip().splitlines()


def test_no_display_is_remembered_in_a_new_process():
    lines = _child("import os\nfrom qorvane.gui import glpane\nprint(glpane.available())\n"
                   "os.environ['DISPLAY'] = ':0'\nprint(glpane.available())", DISPLAY="")
    want = str((False, "no X display (Wayland without XWayland?)"))
    assert lines == [want, want]


def test_module_imports_without_pyopengl():
    lines = _child("import sys\nsys.modules['OpenGL'] = None\n"
                   "from qorvane.gui import glpane\nprint(glpane.available()[0])\n"
                   "print(glpane.available()[1])\nprint(glpane.Scene().bounds()[0])",
                   DISPLAY=":99")
    assert lines[0] == "False"
    assert lines[1].startswith("PyOpenGL is not available (") and lines[1].endswith(")")


# ---- visual choice -----------------------------------------------------------

class _Root:
    def __init__(self, visualid):
        self.visualid = visualid

    def winfo_screen(self):
        return ":42.0"

    def winfo_visualid(self):
        return self.visualid


@pytest.mark.parametrize("tk_visual, ids, want", [
    ("0x21", [34, 33], None),
    ("0x21", [33, 34], None),
    ("0x21", [39, 40], "39"),
    ("0x21", [], None),
])
def test_linux_visual(monkeypatch, tk_visual, ids, want):
    closed = []
    monkeypatch.setattr(glpane._GLXContext, "configs",
                        classmethod(lambda cls, name: ("dpy", [(object(), i) for i in ids])))
    monkeypatch.setattr(glpane, "_close_display", closed.append)
    assert glpane._linux_visual(_Root(tk_visual)) == want
    assert closed == ["dpy"]


def test_linux_visual_when_the_query_fails(monkeypatch):
    def fail(cls, name):
        raise RuntimeError("cannot open the X display " + name)
    monkeypatch.setattr(glpane._GLXContext, "configs", classmethod(fail))
    assert glpane._linux_visual(_Root("0x21")) is None


def test_glx_attributes():
    from OpenGL import GLX
    a = glpane._GLXContext._attrs()
    assert len(a) == 17 and a[-1] == 0
    pairs = dict(zip(a[0:16:2], a[1:16:2]))
    assert pairs == {GLX.GLX_X_RENDERABLE: 1, GLX.GLX_DRAWABLE_TYPE: GLX.GLX_WINDOW_BIT,
                     GLX.GLX_RENDER_TYPE: GLX.GLX_RGBA_BIT, GLX.GLX_RED_SIZE: 8,
                     GLX.GLX_GREEN_SIZE: 8, GLX.GLX_BLUE_SIZE: 8, GLX.GLX_DEPTH_SIZE: 16,
                     GLX.GLX_DOUBLEBUFFER: 1}


def test_unknown_display():
    with pytest.raises(RuntimeError, match="^cannot open the X display :987$"):
        glpane._GLXContext._display(":987")


# ---- scene -------------------------------------------------------------------

TRI = np.array([[(0, 0, 0), (1, 0, 0), (0, 2, 0)]], float)
PLANE = {"corners": [(-5, -5, 1), (5, -5, 1), (5, 5, 1), (-5, 5, 1)], "colour": (0, 0, 1)}


def test_new_scene():
    s = Scene()
    lo, hi = s.bounds()
    assert lo.tolist() == [-0.05] * 3 and hi.tolist() == [0.05] * 3
    assert s.lines == [] and s.planes == [] and s.shading == 1.0 and s.bands == 0
    assert all(getattr(s, k) is None for k in ("tris", "normals", "colours", "values", "cmap",
                                               "tags"))
    assert Scene().lo is not s.lo


@pytest.mark.parametrize("fill, lo, hi", [
    (dict(tris=TRI, planes=[PLANE]), (0, 0, 0), (1, 2, 0)),
    (dict(planes=[PLANE]), (-5, -5, 1), (5, 5, 1)),
    (dict(lines=[{"segs": np.zeros((0, 2, 3)), "strips": [[(9, 9, 9), (8, 8, 8)]],
                  "colour": (1, 0, 0)}]), (-0.05,) * 3, (0.05,) * 3),
    (dict(tris=TRI, lines=[{"segs": [[(0, 0, -3), (0, 0, 4)]], "colour": (1, 0, 0),
                            "visible": False}]), (0, 0, -3), (1, 2, 4)),
    (dict(tris=np.zeros((0, 3, 3))), (-0.05,) * 3, (0.05,) * 3),
])
def test_refresh_bounds(fill, lo, hi):
    s = Scene()
    for k, v in fill.items():
        setattr(s, k, v)
    s.refresh_bounds()
    np.testing.assert_allclose(s.bounds()[0], lo)
    np.testing.assert_allclose(s.bounds()[1], hi)


def test_bounds_are_stored_not_computed():
    s = Scene()
    s.tris = TRI
    s.refresh_bounds()
    s.tris = TRI * 10
    assert s.bounds()[1].tolist() == [1, 2, 0]
    s.tris = None
    s.lo, s.hi = np.array([-3.0] * 3), np.array([3.0] * 3)
    s.refresh_bounds()
    assert s.bounds()[1].tolist() == [0.05] * 3


def test_failing_bounds_keep_the_box():
    s = Scene()
    s.lines = [{"colour": (1, 0, 0)}]
    with pytest.raises(KeyError):
        s.refresh_bounds()
    assert s.bounds()[0].tolist() == [-0.05] * 3


@pytest.mark.parametrize("polys, want", [
    ([], []),
    ([[(0, 0, 0)]], []),
    ([[(0, 0, 0), (1, 0, 0), (1, 1, 0)]], [[(0, 0, 0), (1, 0, 0)], [(1, 0, 0), (1, 1, 0)]]),
    ([[(0, 0, 0), (1, 0, 0)], [(5, 5, 5)], [(2, 0, 0), (3, 0, 0), (3, 1, 0)]],
     [[(0, 0, 0), (1, 0, 0)], [(2, 0, 0), (3, 0, 0)], [(3, 0, 0), (3, 1, 0)]]),
])
def test_polyline_segments(polys, want):
    got = polyline_segments(polys)
    assert got.dtype == np.float64 and got.shape == (len(want), 2, 3)
    np.testing.assert_array_equal(got, np.array(want, float).reshape(-1, 2, 3))


# ---- view: matrices, projection, fit, zoom and pan ---------------------------

FRONT = ((0, -1, 0), (0, 0, 1))


@pytest.fixture
def pane(root, monkeypatch):
    monkeypatch.setattr(glpane, "_linux_visual", lambda master: None)
    p = GLPane(root, Camera(), lambda: ("plain", (1, 1, 1)))
    p.size_px = lambda: (400, 200)
    yield p
    p.destroy()


@pytest.mark.parametrize("platform, visual", [("linux", True), ("linux", False),
                                              ("win32", True)])
def test_frame_visual(root, monkeypatch, platform, visual):
    own = str(int(root.winfo_visualid(), 16))
    monkeypatch.setattr(glpane, "_PLATFORM", platform)
    monkeypatch.setattr(glpane, "_linux_visual", lambda master: own if visual else None)
    p = GLPane(root, Camera(), lambda: ("plain", (1, 1, 1)))
    chosen = platform == "linux" and visual
    assert p.cget("colormap") == ("new" if chosen else "")
    assert p.cget("visual") == (own if chosen else "")
    p.destroy()


@pytest.mark.parametrize("persp", [False, True])
def test_projection_landmarks(pane, persp):
    pane.persp = persp
    pane.centre = np.array([0.3, -0.2, 0.5])
    pane.half = 0.7
    cam = pane.camera
    pts = [pane.centre, pane.centre + pane.half * cam.up,
           pane.centre + 2.0 * pane.half * cam.right]
    np.testing.assert_allclose(pane.project(pts), [(200, 100), (200, 0), (400, 100)],
                               atol=1e-9)
    assert pane.project(pane.centre).shape == (1, 2)


def test_persp_moves_no_point_of_the_centre_plane(pane):
    pane.centre = np.array([1.0, 2.0, 3.0])
    pane.half = 0.4
    rng = np.random.default_rng(1)
    ab = rng.uniform(-1, 1, (20, 2))
    pts = pane.centre + ab[:, :1] * pane.camera.right + ab[:, 1:] * pane.camera.up
    flat = pane.project(pts)
    pane.persp = True
    np.testing.assert_allclose(pane.project(pts), flat, atol=1e-9)


def test_span_and_parallel_planes(pane):
    assert pane._span() == pytest.approx(2 * np.sqrt(0.03))
    pane.scene.lo = pane.scene.hi = np.array([1.0, 1.0, 1.0])
    assert pane._span() == 0.2
    for lo, hi in (((1.0, 1.0, 1.0), (1.0, 1.0, 1.0)), ((0, 0, 0), (3.0, 4.0, 12.0))):
        pane.scene.lo, pane.scene.hi = np.array(lo), np.array(hi)
        span, half = pane._span(), pane.half
        P, _M = pane.matrices()
        depth = -2 / P[2, 2]                      # far - near
        near = (-P[2, 3] * depth - depth) / 2
        assert near == pytest.approx(2 * half) and near + depth == pytest.approx(2 * span + 6 * half)


def test_one_pixel_window_has_aspect_one(pane):
    pane.size_px = lambda: (1, 1)
    P, _M = pane.matrices()
    assert P[0, 0] == P[1, 1]


@pytest.mark.parametrize("ext_r, ext_u, want", [(2.0, 0.5, 1.12), (0.6, 0.5, 0.56)])
def test_fit_in_a_wide_window(pane, ext_r, ext_u, want):
    pane.camera.w, pane.camera.up = (np.array(v, float) for v in FRONT)
    pane.fit((1 - ext_r, -3, 2 - ext_u), (1 + ext_r, 3, 2 + ext_u))
    assert pane.half == pytest.approx(want)
    np.testing.assert_allclose(pane.centre, (1, 0, 2))


def test_fit_edge_cases(pane):
    pane.fit((2, 3, 4), (2, 3, 4))
    assert pane.half == pytest.approx(1.12e-9) and pane.centre.tolist() == [2, 3, 4]
    pane.scene.tris = TRI
    pane.scene.refresh_bounds()
    pane.fit(lo=(100, 100, 100))
    np.testing.assert_allclose(pane.centre, (0.5, 1, 0))


@pytest.mark.parametrize("persp", [False, True])
def test_zoom_and_back(pane, persp):
    pane.persp = persp
    pane.centre = np.array([0.1, 0.2, 0.3])
    pane.half = 0.5
    c, h = pane.centre.copy(), pane.half
    model = pane.centre + 0.3 * pane.camera.right - 0.1 * pane.camera.up
    x, y = pane.project(model)[0]
    pane.zoom_at(0.37, x, y)
    np.testing.assert_allclose(pane.project(model)[0], (x, y), atol=1e-9)
    pane.zoom_at(1 / 0.37, x, y)
    np.testing.assert_allclose(pane.centre, c, atol=1e-12)
    assert pane.half == pytest.approx(h)
    pane.zoom_at(2.0, 200, 100)
    np.testing.assert_allclose(pane.centre, c, atol=1e-12)
    pane.zoom_at(0.5)
    np.testing.assert_allclose(pane.centre, c, atol=1e-12)


def test_pan(pane):
    c = pane.centre.copy()
    pane.pan(0, 0)
    assert pane._pending
    np.testing.assert_allclose(pane.centre, c)
    pane.pan(400, 0)
    np.testing.assert_allclose(pane.centre, c - pane.camera.right * 400 * 2 * 0.06 / 200)


@pytest.mark.parametrize("factor", [1e-3, 1e3])
def test_zoom_keeps_half_within_the_span(pane, factor):
    span = pane._span()
    for _ in range(200):
        pane.zoom_at(factor, 123, 45)
    assert 1e-9 * span * (1 - 1e-12) <= pane.half <= 1e9 * span * (1 + 1e-12)
    for persp in (False, True):
        pane.persp = persp
        P, M = pane.matrices()
        assert np.isfinite(P).all() and np.isfinite(M).all()
        assert np.isfinite(pane.project(pane.centre)).all()


# ---- life cycle and frames with fake bindings --------------------------------

PLAIN = ("plain", (0.5, 0.25, 1.0))


@pytest.fixture
def fake(monkeypatch):
    gl = FakeGL()
    monkeypatch.setattr(glpane, "_gl", lambda: gl)
    monkeypatch.setattr(glpane, "_linux_visual", lambda master: None)
    monkeypatch.setattr(GLPane, "_make_context", lambda self: FakeContext())
    return gl


def make(root, background=PLAIN, ready=None, fail=None):
    p = GLPane(root, Camera(), background if callable(background) else (lambda: background))
    p.on_ready = ready
    p.on_fail = fail
    return p


def shown(root, pane, w=120, h=80):
    pane.place(x=0, y=0, width=w, height=h)
    root.update()
    return pane


def test_life_cycle_with_fakes(root, fake):
    events = []
    p = make(root, ready=lambda: events.append("ready"), fail=events.append)
    assert not p.ready and p.size_px() == (1, 1)
    shown(root, p)
    assert p.ready and p.failed is None and events == ["ready"]
    assert p.gl_version == "1.1 Fake" and p.gl_renderer == "Fake renderer"
    assert p.frames >= 1
    p.place_forget()
    root.update()
    shown(root, p)
    assert events == ["ready"]
    ctx = p.ctx
    p.destroy()
    assert ctx.calls[-1] == "release" and p.ctx is None


@pytest.mark.parametrize("version, error", [
    (b"", "the OpenGL context does not work"),
    (None, "the OpenGL context does not work"),
])
def test_context_that_does_not_work(root, fake, version, error):
    fake.version = version
    events = []
    p = shown(root, make(root, ready=lambda: events.append("ready"), fail=events.append))
    assert p.failed == error and p.ctx is None and events == [error]
    p.place_forget()
    root.update()
    shown(root, p)
    assert events == [error]
    p.destroy()


def test_failure_without_message_gives_type_name(root, fake, monkeypatch):
    class Odd(Exception):
        pass

    def boom(self):
        raise Odd()
    monkeypatch.setattr(GLPane, "_make_context", boom)
    p = shown(root, make(root))
    assert p.failed == "Odd"
    p.destroy()


def test_version_text_is_decoded(root, fake):
    fake.version = b"2.1 \xff"
    p = shown(root, make(root))
    assert p.gl_version == "2.1 \ufffd"
    p.destroy()


def test_requests_make_one_frame(root, fake):
    p = shown(root, make(root))
    frames = p.frames
    for _ in range(10):
        p.changed("solid")
    p.redraw()
    assert p._dirty["solid"] is True
    root.update()
    assert p.frames == frames + 1 and not p._pending
    p.changed()
    assert {k: p._dirty[k] for k in ("solid", "lines", "planes")} == dict.fromkeys(
        ("solid", "lines", "planes"), True)
    p.destroy()


def test_redraw_when_tk_refuses(root, fake, monkeypatch):
    p = make(root)

    def refuse(*a):
        raise tk.TclError("going away")
    monkeypatch.setattr(p, "after_idle", refuse)
    p.redraw()
    assert p._pending is False
    monkeypatch.undo()
    p.destroy()


def test_frame_without_context_or_map(root, fake):
    p = make(root)
    p._pending = True
    p.draw_now()
    assert p.frames == 0 and not p._pending and fake.calls == []
    p.ctx = FakeContext()
    p.draw_now()
    assert p.frames == 0 and fake.calls == []
    p.destroy()


def box_scene(s):
    s.tris = np.array([[(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(1, 0, 0), (1, 1, 0), (0, 1, 0)]], float)
    s.normals = np.tile((0.0, 0.0, 2.0), (2, 3, 1))
    s.colours = np.array([(1.0, 0.0, 0.0), (0.0, 1.0, 0.0)])
    s.lines = [{"segs": polyline_segments([[(0, 0, 0), (1, 1, 0)]]), "colour": (0, 0, 0)},
               {"segs": polyline_segments([[(0, 1, 0), (1, 0, 0)]]), "colour": (1, 0, 0, 0.5, 9),
                "on_top": 1}]
    s.planes = [{"corners": [(0, 0, 0.5), (1, 0, 0.5), (1, 1, 0.5), (0, 1, 0.5)],
                 "colour": (0, 0, 1, 0.3)}]
    s.refresh_bounds()


def recording(p, names):
    order = []
    for name in names:
        original = getattr(p, name)

        def step(*a, _o=original, _n=name, **k):
            order.append(_n + ("_top" if k.get("on_top") else ""))
            return _o(*a, **k)
        setattr(p, name, step)
    return order


def test_frame_order(root, fake):
    p = shown(root, make(root))
    box_scene(p.scene)
    p.overlay2d = (10, 10, 50, 40)
    order = recording(p, ["_background", "_lights", "_solid", "_lines", "_planes", "_triad",
                          "_band"])
    after = []
    p.after_draw = lambda: after.append(p.frames)
    frames = p.frames
    p.draw_now()
    assert order == ["_background", "_lights", "_solid", "_lines", "_planes", "_lines_top",
                     "_triad", "_band"]
    assert p.frames == frames + 1 and after == [p.frames] and p.failed is None
    assert p.ctx.calls[-2:] == ["make_current", "swap"]
    order.clear()
    p.triad, p.overlay2d = False, None
    p.draw_now()
    assert "_triad" not in order and "_band" not in order
    p.destroy()


def still(p, monkeypatch, seconds=1.0):
    """Run the pane's compile job as if the scene had not changed for ``seconds``."""
    monkeypatch.setattr(p, "_changed_at", glpane.time.monotonic() - seconds)
    p._compile_still()


def test_solid_is_compiled_once_it_stays_the_same(root, fake, monkeypatch):
    p = shown(root, make(root))
    box_scene(p.scene)
    lists = lambda: [a[0] for a in fake.of("glNewList")]    # noqa: E731
    solids = lambda: [a for a in fake.of("glDrawArrays") if a[0] == fake.GL_TRIANGLES]  # noqa
    for _ in range(3):                  # an animation: changed before every frame
        p.changed("solid")
        p.draw_now()
    assert lists() == [] and len(solids()) == 3 and p._still_job is not None
    still(p, monkeypatch, seconds=0.1)  # changed too lately: asked again, nothing compiled
    assert lists() == [] and p._still_job is not None
    still(p, monkeypatch)
    solid = p._lists["solid"]
    assert lists().count(solid) == 1 and not p._loose
    assert len(solids()) == 4                             # the compile
    for _ in range(5):
        p.draw_now()
    assert fake.of("glCallList").count((solid,)) == 5 and len(solids()) == 4
    p.changed("solid")
    p.draw_now()
    still(p, monkeypatch)
    assert lists().count(solid) == 2 and p._lists["solid"] == solid
    assert p.failed is None
    p.destroy()


def test_a_part_too_large_is_never_compiled(root, fake, monkeypatch):
    p = shown(root, make(root))
    box_scene(p.scene)
    p.changed()
    p.draw_now()
    still(p, monkeypatch)
    solid = p._lists["solid"]
    monkeypatch.setattr(p, "COMPILE_MAX", 5)            # the box's solid has 6 corners
    p.changed("solid")
    p.draw_now()
    assert fake.of("glDeleteLists") == [(solid, 1)] and "solid" not in p._lists
    still(p, monkeypatch)
    p.draw_now()
    assert "solid" not in p._lists and fake.of("glCallList").count((solid,)) == 0
    p.destroy()


def test_per_triangle_colours_reach_every_corner(root, fake):
    p = shown(root, make(root))
    box_scene(p.scene)
    p.draw_now()
    (size, kind, stride, cols), = fake.of("glColorPointer")
    assert cols.dtype == np.float32 and cols.shape == (6, 3) and cols.flags.c_contiguous
    assert cols[:3].tolist() == [[1, 0, 0]] * 3 and cols[3:].tolist() == [[0, 1, 0]] * 3
    p.destroy()


def filters1d(fake):
    return [a[2] for a in fake.of("glTexParameteri") if a[0] == fake.GL_TEXTURE_1D
            and a[1] in (fake.GL_TEXTURE_MIN_FILTER, fake.GL_TEXTURE_MAG_FILTER)]


def test_values_through_the_colour_map(root, fake):
    p = shown(root, make(root))
    box_scene(p.scene)
    p.scene.values = np.array([(1.3, -0.2, 0.5), (0.0, 1.0, 0.25)])
    p.scene.cmap = np.linspace(0, 0.999, 256)[:, None].repeat(3, axis=1)
    p.draw_now()
    (_n, _k, _s, coords), = fake.of("glTexCoordPointer")
    assert coords.tolist() == [1.0, 0.0, 0.5, 0.0, 1.0, 0.25]
    assert fake.of("glColorPointer") == []
    (_t, _l, _f, width, _b, _fmt, _ty, px), = fake.of("glTexImage1D")
    assert width == 256 and px[-3:] == bytes([254, 254, 254])
    filters = [a[2] for a in fake.of("glTexParameteri") if a[1] == fake.GL_TEXTURE_MIN_FILTER]
    assert filters == [fake.GL_LINEAR]
    p.draw_now()
    assert len(fake.of("glTexImage1D")) == 1
    p.scene.bands = 8
    p.draw_now()
    assert len(fake.of("glTexImage1D")) == 2
    assert filters1d(fake)[-2:] == [fake.GL_NEAREST, fake.GL_NEAREST]
    p.scene.bands = 0
    p.draw_now()
    assert filters1d(fake)[-2:] == [fake.GL_LINEAR, fake.GL_LINEAR]
    assert len({a[1] for a in fake.of("glBindTexture") if a[0] == fake.GL_TEXTURE_1D}) == 1
    p.destroy()


def test_values_without_map_use_colours(root, fake):
    p = shown(root, make(root))
    box_scene(p.scene)
    p.scene.values = np.zeros((2, 3))
    p.draw_now()
    assert fake.of("glTexCoordPointer") == [] and len(fake.of("glColorPointer")) == 1
    p.destroy()


def test_unchanged_image_uploads_once(root, fake):
    img = np.zeros((4, 2, 3))
    img[0] = (1, 0, 0)
    holder = {"img": img}
    p = shown(root, make(root, background=lambda: ("image", holder["img"])))
    for _ in range(5):
        p.draw_now()
    uploads = fake.of("glTexImage2D")
    assert len(uploads) == 1
    _t, _l, _f, w, h, _b, _fmt, _ty, px = uploads[0]
    assert (w, h) == (2, 4) and px[:6] == bytes([255, 0, 0, 255, 0, 0])
    holder["img"] = img.copy()
    p.draw_now()
    assert len(fake.of("glTexImage2D")) == 2
    assert len({a[1] for a in fake.of("glBindTexture") if a[0] == fake.GL_TEXTURE_2D}) == 1
    p.destroy()


@pytest.mark.parametrize("background, clear", [
    (("plain", (1, 1, 1)), (1.0, 1.0, 1.0, 1.0)),
    (("gradient", ((1, 1, 1), (0.7, 0.8, 0.9))), None),
    (("anything", ((1, 1, 1), (0.7, 0.8, 0.9))), None),
])
def test_background_kinds(root, fake, background, clear):
    p = shown(root, make(root, background=background))
    fake.calls.clear()
    p._background(fake, 10, 10)
    assert fake.of("glClearColor") == ([clear] if clear else [])
    assert len(fake.of("glBegin")) == (0 if clear else 1)
    if not clear:
        colours = fake.of("glColor3f")
        assert colours == [(0.7, 0.8, 0.9), (1.0, 1.0, 1.0)]      # bottom first, then top
    p.destroy()


def test_lines_lists_follow_the_change_flag(root, fake, monkeypatch):
    p = shown(root, make(root))
    box_scene(p.scene)
    p.draw_now()
    still(p, monkeypatch)
    compiled = lambda: [a[0] for a in fake.of("glNewList")]    # noqa: E731
    assert p._dirty["lines"] is False
    n = len(compiled())
    p.changed("lines")
    top = p.scene.lines.pop()
    p.draw_now()
    still(p, monkeypatch)
    assert compiled()[n:] == [p._lists["lines_lines"]]
    assert p._dirty["lines_top"] is True
    p.scene.lines.append(top)
    p.draw_now()
    still(p, monkeypatch)
    assert compiled()[n + 1:] == [p._lists["lines_top"]]
    p.destroy()


def test_line_groups_draw_as_asked(root, fake):
    p = shown(root, make(root))
    s = p.scene
    seg = polyline_segments([[(0, 0, 0), (1, 0, 0)]])
    s.lines = [
        {"segs": seg, "colour": (0.1, 0.2, 0.3), "width": 2},
        {"segs": seg, "colour": (0.1, 0.2, 0.3, 0.4, 0.5), "strips": [[(0, 0, 0), (1, 0, 0),
                                                                      (1, 1, 0)]], "width": 3},
        {"segs": seg, "colour": (1, 1, 1), "visible": False},
        {"segs": np.zeros((0, 2, 3)), "colour": (1, 1, 1), "strips": [[(0, 0, 0), (1, 0, 0)]]},
        {"segs": seg, "colour": (0.5, 0.5, 0.5), "strips": []},
    ]
    fake.calls.clear()
    p._lines(fake, on_top=False)
    assert fake.of("glColor4f") == [(0.1, 0.2, 0.3, 1.0), (0.1, 0.2, 0.3, 0.4),
                                    (0.5, 0.5, 0.5, 1.0)]
    draws = fake.of("glDrawArrays")
    assert draws == [(fake.GL_LINES, 0, 2), (fake.GL_LINE_STRIP, 0, 3), (fake.GL_LINE_STRIP, 0, 3),
                     (fake.GL_LINES, 0, 2)]
    widths = fake.of("glLineWidth")
    assert widths == [(2.0,), (3.0,), (1.0,), (3.0,), (1.0,)]
    assert fake.names()[-3:] == ["glDisable", "glDisable", "glEnable"]
    fake.calls.clear()
    p._lines(fake, on_top=True)
    assert fake.calls == []
    p.destroy()


def test_planes(root, fake):
    p = shown(root, make(root))
    fake.calls.clear()
    p._planes(fake)
    assert fake.calls == []
    p.scene.planes = [{"corners": np.array(PLANE["corners"], float), "colour": (0, 0, 1, 0.7)}]
    p._planes(fake)
    assert fake.of("glColor4f") == [(0.0, 0.0, 1.0, 0.1), (0.0, 0.0, 1.0, 0.9)]
    assert fake.of("glLineWidth") == [(1.2,)]
    assert len(fake.of("glVertex3d")) == 8
    assert fake.of("glDepthMask") == [(fake.GL_FALSE,), (fake.GL_TRUE,)]
    p.destroy()


@pytest.mark.parametrize("size, side", [((400, 300), 48), ((1000, 800), 88), ((1200, 1000), 110),
                                        ((500, 1), 48)])
def test_triad_square(root, fake, size, side):
    p = shown(root, make(root))
    fake.calls.clear()
    p._triad(fake, *size)
    assert fake.of("glViewport") == [(4, 4, side, side), (0, 0) + size]
    p.destroy()


def test_triad_letters_face_the_viewer(root, fake):
    p = shown(root, make(root))
    p.camera.w, p.camera.up = np.array([0.0, 0.0, 1.0]), np.array([0.0, 1.0, 0.0])
    p.camera.roll(33)
    fake.calls.clear()
    p._letter(fake, "x", np.zeros(3))
    v = np.array(fake.of("glVertex3d"))
    # Every stroke point lies in the screen plane: no component along w.
    np.testing.assert_allclose(v @ p.camera.w, 0, atol=1e-12)
    with pytest.raises(KeyError):
        p._letter(fake, "q", np.zeros(3))
    p.destroy()


@pytest.mark.parametrize("band", [(200, 150, 100, 50), (100, 50, 200, 150)])
def test_band_is_the_same_either_way(root, fake, band):
    p = shown(root, make(root))
    p.overlay2d = band
    fake.calls.clear()
    p._band(fake, 300, 200)
    assert sorted(fake.of("glVertex2f")) == [(100.0, 50.0), (100.0, 150.0), (200.0, 50.0),
                                             (200.0, 150.0)]
    assert fake.of("glOrtho") == [(0, 300, 200, 0, -1, 1)]
    p.destroy()


def test_failing_step(root, fake):
    events, after = [], []
    p = shown(root, make(root, fail=events.append))
    p.after_draw = lambda: after.append(1)
    box_scene(p.scene)
    ctx = p.ctx
    fake.fail_on = "glDrawArrays"
    frames = p.frames
    p.draw_now()
    assert p.failed == "drawing failed: glDrawArrays failed"
    assert p.ctx is None and events == [p.failed] and after == [] and p.frames == frames
    assert ctx.calls[-1] == "release"
    fake.fail_on = None
    n = len(fake.calls)
    p.draw_now()
    assert len(fake.calls) == n and events == [p.failed]
    p.place_forget()
    root.update()
    shown(root, p)
    assert p.ctx is None and events == [p.failed]
    p.destroy()


def test_after_draw_tk_error_is_ignored(root, fake):
    p = shown(root, make(root))

    def gone():
        raise tk.TclError("label gone")
    p.after_draw = gone
    frames = p.frames
    p.draw_now()
    assert p.frames == frames + 1 and p.failed is None
    p.destroy()


def test_snapshot_with_fakes(root, fake):
    p = make(root)
    assert p.snapshot() is None                  # no context yet
    shown(root, p, 30, 20)
    img = p.snapshot()
    assert img.shape == (20, 30, 3) and img.dtype == np.uint8 and p._capture is None
    p.place_forget()
    root.update()
    assert p.snapshot() is None and p._capture is None
    p.destroy()
