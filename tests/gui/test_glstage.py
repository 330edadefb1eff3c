"""The OpenGL side of the viewer: renderer choice, view switching, status and
log lines, the fall-back to Matplotlib, colour and triangle helpers."""

import numpy as np
import pytest

from qorvane.gui import glpane
from qorvane.gui import glstage as G
from qorvane.gui.viewer import Viewer
from qorvane.gui.widgets import PAL, Icons, make_palette, setup_style
from tests.gui._tk import _restore_widget_state, root  # noqa: F401  (fixtures)


@pytest.fixture
def viewer(root, monkeypatch):
    monkeypatch.delenv("QORVANE_RENDERER", raising=False)
    PAL.clear()
    PAL.update(make_palette("light"))
    root.geometry("800x600+0+0")
    setup_style(root)
    v = Viewer(root, view={}, icons=Icons(root))
    v.pack(fill="both", expand=True)
    v.log = []
    v.on_log = v.log.append
    root.update()
    yield v
    v.destroy()


def _avail(monkeypatch, ok, why=""):
    monkeypatch.setattr(glpane, "available", lambda: (ok, why))


def _twins(monkeypatch, v):
    for name in G._TWINS:
        if not hasattr(v, name):
            monkeypatch.setattr(v, name, lambda *a, **k: None, raising=False)


@pytest.mark.parametrize("failed, force, env, view, ok, want", [
    (None, False, None, {}, True, True),
    ("broken", False, None, {}, True, False),
    (None, True, None, {}, True, False),
    (None, False, None, {"renderer": "matplotlib"}, True, False),
    (None, False, " OpenGL ", {"renderer": "matplotlib"}, True, True),
    (None, False, "gl", {"renderer": "matplotlib"}, True, False),
    (None, False, None, {"axes3d": True}, True, False),
    (None, False, None, {}, False, False),
])
def test_gl_wanted(viewer, monkeypatch, failed, force, env, view, ok, want):
    _twins(monkeypatch, viewer)
    _avail(monkeypatch, ok, "" if ok else "no X display")
    if env is not None:
        monkeypatch.setenv("QORVANE_RENDERER", env)
    viewer.view.update(view)
    viewer._gl_failed = failed
    viewer._gl_force_mpl = force
    assert viewer.gl_wanted() is want


class _Pane:
    def __init__(self, ready, renderer=None):
        self._ready = ready
        if renderer:
            self.gl_renderer = renderer
        self.gl_version = "4.5"

    @property
    def ready(self):
        return self._ready


@pytest.mark.parametrize("pane, failed, ok, why, view, line", [
    (None, None, True, "", {}, "3D drawing: Matplotlib (software)"),
    (_Pane(False), None, True, "", {}, "3D drawing: Matplotlib (software)"),
    (None, None, True, "", {"renderer": "matplotlib"},
     "3D drawing: Matplotlib (software) (Matplotlib chosen in Preferences)"),
    (None, "no GLX", True, "", {}, "3D drawing: Matplotlib (software) (no GLX)"),
    (None, None, False, "no X display", {}, "3D drawing: Matplotlib (software) (no X display)"),
    (_Pane(True, "llvmpipe"), None, True, "", {}, "3D drawing: graphics card (llvmpipe, OpenGL 4.5)"),
    (_Pane(True), None, True, "", {}, "3D drawing: graphics card (?, OpenGL 4.5)"),
])
def test_gl_status(viewer, monkeypatch, pane, failed, ok, why, view, line):
    _avail(monkeypatch, ok, why)
    viewer.gl = pane
    viewer._gl_failed = failed
    viewer.view.update(view)
    assert viewer.gl_status() == line


def test_show_gl_and_back(viewer, root, monkeypatch):
    canvas = viewer.canvas.get_tk_widget()
    viewer._show_mpl()                       # canvas shown: nothing happens
    assert canvas.winfo_manager() == "pack" and viewer.gl is None
    gl = viewer._show_gl()
    root.update()
    assert viewer.gl is gl and viewer.gl_active and viewer.ax is None and viewer.dim == 3
    assert gl.winfo_manager() == "pack" and canvas.winfo_manager() == ""
    assert viewer.viewbar.winfo_manager() == "place"
    assert str(viewer.viewbar.place_info()["in"]) == str(gl)
    calls = []
    monkeypatch.setattr(viewer, "stop_particles", lambda: calls.append("stop"))
    assert viewer._show_gl() is gl and calls == []   # shown already: no repack
    viewer._gl_title.configure(text="A title")
    viewer._gl_title.place(x=0, y=0)
    viewer._show_mpl()
    root.update()
    assert not viewer.gl_active and viewer.gl is gl and gl.winfo_exists()
    assert canvas.winfo_manager() == "pack" and gl.winfo_manager() == ""
    assert viewer._gl_title.winfo_manager() == "" and viewer._gl_title.cget("text") == ""
    assert str(viewer.viewbar.place_info()["in"]) == str(canvas)


def test_fail_replays_picture_and_overlay(viewer, monkeypatch):
    calls = []
    monkeypatch.setattr(viewer, "mesh", lambda *a, **k: calls.append(("mesh", a, k)))
    monkeypatch.setattr(viewer, "overlay", lambda *a, **k: calls.append(("overlay", a, k)))
    viewer._show_gl()
    viewer._gl_last = ("mesh", ("M",), {"title": "T"})
    viewer._gl_overlay_args = (("P", "L"), {})
    viewer._gl_fail("no OpenGL configuration fits the window")
    assert viewer.log == ["3D drawing falls back to Matplotlib: "
                          "no OpenGL configuration fits the window"]
    assert calls == [("mesh", ("M",), {"title": "T"}), ("overlay", ("P", "L"), {})]
    assert not viewer.gl_active and viewer._gl_last is None and viewer._gl_overlay_args is None
    assert not viewer.gl_wanted()


def test_fail_without_picture_drops_overlay(viewer, monkeypatch):
    calls = []
    monkeypatch.setattr(viewer, "overlay", lambda *a, **k: calls.append("overlay"))
    viewer._gl_overlay_args = (((), ()), {})
    viewer._gl_fail("why")
    assert calls == [] and viewer._gl_failed == "why"


def test_fail_replay_error_shows_message(viewer, monkeypatch):
    def boom(*a, **k):
        raise ValueError("bad mesh")
    shown = []
    monkeypatch.setattr(viewer, "mesh", boom)
    monkeypatch.setattr(viewer, "message", lambda t, a="": shown.append((t, a)))
    viewer._gl_last = ("mesh", (), {})
    viewer._gl_fail("why")
    assert shown and shown[0][1] == "bad mesh"


def test_no_on_log_drops_lines(viewer):
    del viewer.on_log
    viewer._gl_log("a line")


@pytest.mark.parametrize("colour, rgb", [
    ("#AFC3DC", (175 / 255, 195 / 255, 220 / 255)),
    ((0.1, 0.2, 0.3, 0.5), (0.1, 0.2, 0.3)),
    ("white", (1.0, 1.0, 1.0)),
])
def test_rgb(colour, rgb):
    out = G._rgb(colour)
    assert out == pytest.approx(rgb) and all(type(c) is float for c in out)


def test_rgb_rejects_text():
    with pytest.raises(ValueError):
        G._rgb("not a colour")


@pytest.mark.parametrize("faces, tris", [
    ([], np.zeros((0, 3), int)),
    ([[0, 1, 2, 3]], [[0, 1, 2], [0, 2, 3]]),
    ([[0, 1, 2, 3], [4, 5, 6], [7, 8, 9, 10]],
     [[4, 5, 6], [0, 1, 2], [7, 8, 9], [0, 2, 3], [7, 9, 10]]),
    ([[0, 1], [0, 1, 2, 3, 4], [5, 6, 7]], [[5, 6, 7]]),
])
def test_triangulate(faces, tris):
    T = G._triangulate(faces)
    assert T.shape[1] == 3 and T.dtype.kind == "i"
    assert T.tolist() == np.asarray(tris).reshape(-1, 3).tolist()


@pytest.mark.parametrize("corners, normal", [
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], (0, 0, 1)),
    ([(0, 0, 0), (0, 1, 0), (1, 0, 0)], (0, 0, -1)),
    ([(0, 0, 0), (1, 1, 1), (2, 2, 2)], (0, 0, 0)),
])
def test_flat_normals(corners, normal):
    N = G._flat_normals(np.array([corners], float))
    assert N.shape == (1, 3, 3)
    assert np.allclose(N[0], [normal] * 3)
