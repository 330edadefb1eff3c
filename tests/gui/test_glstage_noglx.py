"""The viewer on an X server without GLX: its first 3D picture tries the
OpenGL pane, the pane finds no configuration and the viewer draws the
picture and its overlay again with Matplotlib."""

import pytest

from qorvane.gui.viewer import Viewer
from qorvane.gui.widgets import PAL, Icons, make_palette, setup_style
from tests.gui._xserver import own_root


@pytest.fixture(scope="module")
def no_glx_root():
    r = own_root("-extension", "GLX")
    yield r
    r.destroy()


def _pump(root, until, rounds=100):
    for _ in range(rounds):
        root.update()
        if until():
            return
        root.after(10)


def test_mesh_and_overlay_fall_back_to_matplotlib(no_glx_root, monkeypatch):
    from qorvane.model import Mesh
    monkeypatch.delenv("QORVANE_RENDERER", raising=False)
    PAL.clear()
    PAL.update(make_palette("light"))
    root = no_glx_root
    setup_style(root)
    v = Viewer(root, view={}, icons=Icons(root))
    v.pack(fill="both", expand=True)
    v.log = []
    v.on_log = v.log.append
    root.update()
    assert v.gl_wanted()
    v.mesh(Mesh.cuboid(1.0, 1.0, 1.0, 2, 2, 2, element="hex8"), title="Block")
    v.overlay([], [([[(0, 0, 0), (1, 1, 1)]], "red", 2.0, False)])
    _pump(root, lambda: v.stage._gl_failed)
    assert v.log == ["3D drawing falls back to Matplotlib: "
                     "no OpenGL configuration fits the window"]
    assert not v.gl_active and not v.gl_wanted() and v.ax is not None
    titles = [v.ax.get_title(loc) for loc in ("left", "center", "right")]
    titles += [t.get_text() for t in v.fig.texts]
    assert any("Block" in t for t in titles)
    assert v._overlay_artists
    assert v.canvas.get_tk_widget().winfo_manager() == "pack"
    v.destroy()
