"""The OpenGL surface on a real X server: Mesa's software renderer through
GLX, a server without GLX, snapshots and many surfaces in one process."""

import os
import re
import shutil
import subprocess

import numpy as np
import pytest

from qorvane.gui import glpane
from qorvane.gui.camera import Camera
from qorvane.gui.glpane import GLPane, polyline_segments
from tests.gui._xserver import own_root
from tests.gui._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")

pytest.importorskip("OpenGL.GLX")


def shown(root, pane, w=300, h=200):
    """Places the pane and runs the event loop until it is mapped and has made its
    context or failed (at most 10 s: a busy machine maps windows late)."""
    import time
    pane.place(x=0, y=0, width=w, height=h)
    end = time.monotonic() + 10
    pump(root)
    while not (pane.winfo_ismapped() and (pane.ready or pane.failed)) and time.monotonic() < end:
        pump(root, 0.02)
    return pane


def make(root, background=("plain", (0.5, 0.25, 1.0)), events=None):
    p = GLPane(root, Camera(), lambda: background)
    if events is not None:
        p.on_ready = lambda: events.append("ready")
        p.on_fail = events.append
    return p


@pytest.fixture
def big_root(root):
    root.geometry("400x300+0+0")
    root.update()
    yield root
    root.geometry("200x100+0+0")


def test_context_on_first_map(big_root):
    events = []
    p = make(big_root, events=events)
    assert not p.ready
    shown(big_root, p)
    assert events == ["ready"] and p.ready and p.failed is None and p.frames >= 1
    p.place_forget()
    pump(big_root)
    shown(big_root, p)
    assert events == ["ready"]
    if shutil.which("glxinfo"):
        info = subprocess.run(["glxinfo", "-B"], capture_output=True, text=True,
                              env=dict(os.environ, DISPLAY=big_root.winfo_screen()), timeout=30)
        assert re.search(r"^OpenGL version string: (.*)$", info.stdout, re.M).group(1) == \
            p.gl_version
        assert re.search(r"^OpenGL renderer string: (.*)$", info.stdout, re.M).group(1) == \
            p.gl_renderer
    p.destroy()


def test_snapshot_of_a_plain_background(big_root):
    p = shown(big_root, make(big_root))
    p.triad = False
    img = p.snapshot()
    assert img.shape == (200, 300, 3) and img.dtype == np.uint8
    assert np.abs(img.astype(int) - (128, 64, 255)).max() <= 1
    assert p.failed is None and p._capture is None
    p.destroy()


def test_snapshot_has_the_top_row_first(big_root):
    p = shown(big_root, make(big_root, background=("plain", (1, 1, 1))))
    p.camera.w, p.camera.up = np.array([0.0, -1.0, 0.0]), np.array([0.0, 0.0, 1.0])
    p.centre, p.half = np.zeros(3), 1.0
    y = p.half - 1.0 * 2 * p.half / 200              # model height of pixel row 1
    p.scene.lines = [{"segs": polyline_segments([[(-5, 0, y), (5, 0, y)]]),
                      "colour": (1, 0, 0), "width": 4, "on_top": True}]
    p.changed("lines")
    img = p.snapshot()
    assert img.shape == (200, 300, 3)
    assert (img[0, 20:280, 0] > 200).all() and (img[0, 20:280, 1] < 90).all()
    assert (img[100, 20:280] > 240).all()             # the middle stays white
    assert p.failed is None
    p.destroy()


def screen_pixels(pane):
    """What the X server shows of the pane, H x W x 3 (not the back buffer)."""
    from PIL import ImageGrab
    x, y = pane.winfo_rootx(), pane.winfo_rooty()
    im = ImageGrab.grab(bbox=(x, y, x + pane.winfo_width(), y + pane.winfo_height()),
                        xdisplay=pane.winfo_screen())
    return np.asarray(im.convert("RGB"), dtype=int)


def test_shrunk_pane_is_drawn_whole(private_root):
    """A frame drawn right after Tk shrinks the pane fills the new size: the
    context's own connection must not read the window's old, larger size
    (the upper part of the view stayed black, the picture shifted down)."""
    r = private_root
    r.geometry("900x700+0+0")
    r.update()
    try:
        p = shown(r, make(r, background=("gradient", ((1, 1, 1), (0.5, 0.25, 1.0)))), 880, 680)
        p.triad = False
        pump(r, 0.2)
        # A frame asked for after the new size: both run in one idle pass,
        # before Tk's resize request has left its connection.
        p.place_configure(width=300, height=200)
        p.redraw()
        pump(r, 0.3)
        assert p.failed is None and (p.winfo_width(), p.winfo_height()) == (300, 200)
        img = screen_pixels(p)
        assert (img[0] >= 240).all()                     # the backdrop's top at the top
        assert np.abs(img[-1] - (128, 64, 255)).max() <= 4
        assert img.sum(axis=2).min() > 300                # nothing left black
        p.destroy()
    finally:
        r.geometry("200x100+0+0")
        r.update()


def box(lo, hi):
    """Triangles, normals and edge strips of an axis-aligned box."""
    c = np.array([[x, y, z] for x in (lo[0], hi[0]) for y in (lo[1], hi[1])
                  for z in (lo[2], hi[2])], float)
    faces = [((0, 1, 3, 2), (-1, 0, 0)), ((4, 6, 7, 5), (1, 0, 0)), ((0, 4, 5, 1), (0, -1, 0)),
             ((2, 3, 7, 6), (0, 1, 0)), ((0, 2, 6, 4), (0, 0, -1)), ((1, 5, 7, 3), (0, 0, 1))]
    tris, normals, strips = [], [], []
    for (a, b, d, e), n in faces:
        tris += [(c[a], c[b], c[d]), (c[a], c[d], c[e])]
        normals += [(n, n, n)] * 2
        strips.append(c[[a, b, d, e, a]])
    return np.array(tris), np.array(normals, float), strips


def test_lit_box_with_edges(big_root):
    p = shown(big_root, make(big_root, background=("gradient", ((1, 1, 1), (0.69, 0.76, 0.86)))))
    t, n, strips = box((-1, -0.5, 0), (1, 0.5, 0.6))
    s = p.scene
    s.tris, s.normals = t, n
    s.colours = np.tile((0.72, 0.76, 0.82), (len(t), 1))
    s.lines = [{"segs": polyline_segments(strips), "strips": strips, "colour": (0.1, 0.1, 0.1),
                "width": 1.4, "name": "edges"}]
    s.refresh_bounds()
    p.fit()
    p.changed()
    img = p.snapshot().astype(int)
    assert p.failed is None
    top, front = p.project([(0, 0, 0.6), (0, -0.5, 0.3)]).astype(int)
    top_px, front_px = img[top[1], top[0]], img[front[1], front[0]]
    assert (top_px != front_px).any()                # faces turned apart are shaded apart
    assert top_px.sum() > front_px.sum()              # the light comes from above
    assert (img[5, 5] > 240).all()                    # the backdrop's top is white
    p.destroy()


def test_a_compiled_scene_draws_the_pixels_of_its_arrays(big_root, monkeypatch):
    p = shown(big_root, make(big_root, background=("gradient", ((1, 1, 1), (0.69, 0.76, 0.86)))))
    t, n, strips = box((-1, -0.5, 0), (1, 0.5, 0.6))
    s = p.scene
    s.tris, s.normals = t, n
    s.values = np.tile((0.1, 0.5, 0.9), (len(t), 1))
    s.cmap = np.linspace((0.0, 0.2, 1.0), (1.0, 0.3, 0.0), 256)
    s.lines = [{"segs": polyline_segments(strips), "colour": (0.1, 0.1, 0.1), "width": 1.4}]
    s.refresh_bounds()
    p.camera.set_view(35.0, 25.0)
    p.fit()
    p.changed()
    loose = p.snapshot()
    assert set(p._loose) == {"solid", "lines_lines"}
    monkeypatch.setattr(p, "_changed_at", glpane.time.monotonic() - 1.0)
    p._compile_still()
    assert not p._loose and {"solid", "lines_lines"} <= set(p._lists)
    assert np.array_equal(p.snapshot(), loose) and p.failed is None
    p.destroy()


def test_failing_step_on_a_real_context(big_root, monkeypatch):
    events = []
    p = shown(big_root, make(big_root, events=events))

    def broken(GL):
        raise ValueError("bad normals")
    monkeypatch.setattr(p, "_solid", broken)
    p.draw_now()
    assert p.failed == "drawing failed: bad normals" and p.ctx is None
    assert events == ["ready", p.failed]
    assert p.snapshot() is None
    p.destroy()


@pytest.fixture(scope="module")
def no_glx_root():
    """A root on a server started without GLX."""
    r = own_root("-extension", "GLX")
    yield r
    r.destroy()


@pytest.fixture(scope="module")
def few_clients_root():
    """A root on a server that takes 64 clients at most."""
    r = own_root("-maxclients", "64")
    yield r
    r.destroy()


def test_without_glx(no_glx_root):
    assert glpane._linux_visual(no_glx_root) is None
    events = []
    p = shown(no_glx_root, make(no_glx_root, events=events))
    assert p.failed == "no OpenGL configuration fits the window"
    assert p.ctx is None and events == [p.failed]
    p.place_forget()
    pump(no_glx_root)
    shown(no_glx_root, p)
    assert events == [p.failed] and p.snapshot() is None
    p.destroy()


def test_many_surfaces_in_one_process(few_clients_root):
    """Each surface gives back its X connections when destroyed: far more
    surfaces than the server has client slots come and go (surfaces that
    kept one connection each would exhaust them after some 60)."""
    r = few_clients_root
    for i in range(70):
        p = GLPane(r, Camera(), lambda: ("plain", (0.2, 0.3, 0.4)))
        p.place(x=0, y=0, width=64, height=48)
        r.update()
        assert p.ready, (i, p.failed)
        p.destroy()
    p = shown(r, GLPane(r, Camera(), lambda: ("plain", (0.2, 0.3, 0.4))), 64, 48)
    img = p.snapshot()
    assert img is not None and np.abs(img[10, 10].astype(int) - (51, 76, 102)).max() <= 1
    p.destroy()


def test_configurations_outlive_the_list_they_come_in(root, monkeypatch):
    """The list GLX gives the configurations in is freed before a context is made: the
    configurations handed out are copies. Read from the freed list, a context was made
    from whatever took its memory, and the X server's GLXBadFBConfig ended the program
    when a 3D example opened."""
    import ctypes

    from OpenGL import GLX
    x = glpane._xlib()
    real_choose, real_free = GLX.glXChooseFBConfig, x.XFree
    lists = {}

    def choose(dpy, screen, attrs, count):
        found = real_choose(dpy, screen, attrs, count)
        n = ctypes.cast(count, ctypes.POINTER(ctypes.c_int)).contents.value
        at = ctypes.cast(found, ctypes.c_void_p).value
        lists[at] = [ctypes.cast(found[i], ctypes.c_void_p).value for i in range(n)]
        return found

    def free(ptr):
        at = ctypes.cast(ptr, ctypes.c_void_p).value
        if at in lists:          # the memory reused at once
            ctypes.memset(at, 0, len(lists[at]) * ctypes.sizeof(ctypes.c_void_p))
        return real_free(ptr)

    monkeypatch.setattr(GLX, "glXChooseFBConfig", choose)
    monkeypatch.setattr(x, "XFree", free)
    dpy, configs = glpane._GLXContext.configs(root.winfo_screen())
    try:
        assert configs and len(lists) == 1
        given = [ctypes.cast(cfg, ctypes.c_void_p).value for cfg, _vid in configs]
        assert all(given) and set(given) <= set(next(iter(lists.values())))
    finally:
        glpane._close_display(dpy)
