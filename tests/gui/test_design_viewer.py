"""The workspace on the real viewer: the empty view's planes and a built part."""

import pytest

from qorvane import geometry
from qorvane.gui import design as D
from qorvane.gui.viewer import Viewer
from qorvane.gui.widgets import setup_style
from tests.gui import _design_app as A


@pytest.fixture(autouse=True)
def matplotlib_view(monkeypatch):
    """Matplotlib draws these views: real OpenGL contexts run only in the tests that
    run alone (test_glpane_glx.py), since many of them at once can crash llvmpipe."""
    monkeypatch.setenv("QORVANE_RENDERER", "matplotlib")


@pytest.fixture(scope="module")
def root(private_root):
    """The module's root on this process's own X server: OpenGL views of many
    test processes on the shared display can fail under load."""
    return private_root


pytestmark = pytest.mark.usefixtures("_restore_widget_state", "close_figures")


@pytest.fixture
def ws(root, monkeypatch):
    setup_style(root)
    A.install(monkeypatch)
    app = A.App(root)
    v = Viewer(app.stage_body)
    v.pack(fill="both", expand=True)
    app.viewer = v
    panel = A.Panel(app)
    w = panel.ws = D.Workspace(panel)
    w.open(None)
    yield w
    w.close()
    app.destroy()
    root.unbind("<Control-b>")


def test_the_empty_view_lays_the_three_planes_over_an_empty_scene(ws):
    ws.view()
    v = ws.app.viewer
    planes = v.stage.gl_overlay_args[0][0] if v.gl_active else list(v._overlay)
    assert v.design and v._solid is None and len(planes) == 3


@pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs the gmsh program")
def test_a_block_is_shown_shaded(ws):
    ws.feats.append(A.feature("block"))
    ws.view()
    ws.builder.wait(120)
    v = ws.app.viewer
    assert ws.error is None and v._solid is not None
    assert ws._shown_key == D.Builder.key(ws.geometry())
