"""The measuring tool: opening on a built part, candidates, clicks, the readout
from a kernel stand-in, late answers, closing and the Escape key."""

import sys
import types
from types import SimpleNamespace

import numpy as np
import pytest

from qorvane.gui import measure, widgets
from qorvane.gui.measure import MeasureTool, _area
from qorvane.gui.widgets import ScrollFrame, setup_style
from qorvane.units import UnitSystem

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


class Viewer:
    def __init__(self):
        self.candidates = {}
        self.callback = None
        self.shown = []

    def solid(self, mm, title=None, faces=None, curves=None):
        self.shown.append((title, faces, curves))

    def set_pick(self, callback, candidates=None):
        self.callback = callback
        self.candidates = candidates or {}


class Builder:
    def __init__(self, result, cached=True):
        self.result, self.cached, self.waiting = result, cached, []

    def get(self, g, callback):
        if self.cached:
            callback(self.result)
        else:
            self.waiting.append(callback)


class Mesh:
    """Two faces and two curves; curve 7 is a cylinder seam."""

    def __init__(self):
        self.nodes = np.arange(15, dtype=float).reshape(5, 3)
        self.faces = {3: np.array([[0, 1, 2], [1, 2, 3]]), 4: np.array([[2, 3, 4]])}
        self.curves = {5: [np.array([0, 1]), np.array([1, 2])], 7: [np.array([3, 4])]}
        self.part = object()
        self.face_names = {3: "top"}

    def edge_kind(self, pl):
        return "seam" if list(pl) == [3, 4] else "sharp"


@pytest.fixture
def design(monkeypatch):
    """run_then that answers at once, and later when asked to."""
    pending = []
    mod_state = SimpleNamespace(pending=pending, hold=False)

    def run_then(root, work, done):
        if mod_state.hold:
            pending.append((work, done))
        else:
            try:
                done(work())
            except Exception as e:       # noqa: BLE001
                done(e)
    monkeypatch.setattr(measure, "run_then", run_then)
    return mod_state


@pytest.fixture
def kernel(monkeypatch):
    """The CAD kernel and session, stood in."""
    calls = []
    k = types.ModuleType("qorvane.cad.kernel")
    infos = {(2, 3): {"dim": 2, "tag": 3, "type": "Plane", "size": 1e-4, "normal": (0, 0, 1.0)},
             (1, 5): {"dim": 1, "tag": 5, "type": "Circle", "size": 0.0314159, "radius": 0.005},
             (2, 4): {"dim": 2, "tag": 4, "type": "Plane", "size": 2e-4}}
    k.ensure = lambda g, s: calls.append("ensure") or s
    k.entity_info = lambda s, d, t: dict(infos[(d, t)])
    k.between = lambda s, a, b: {"distance": 0.006, "p1": np.zeros(3),
                                 "p2": np.array([0.006, -0.001, 0.0]), "angle": 90.0}
    monkeypatch.setitem(sys.modules, "qorvane.cad.kernel", k)
    import qorvane.cad
    monkeypatch.setattr(qorvane.cad, "kernel", k, raising=False)
    from qorvane.cad import session as sess
    import threading
    monkeypatch.setattr(sess, "session", lambda: SimpleNamespace(build_lock=threading.RLock()))
    return calls


@pytest.fixture
def tool(root, design, kernel):
    setup_style(root)
    widgets.set_units(UnitSystem.preset("mm"))
    made = []

    def make(result="mesh", cached=True):
        form = ScrollFrame(root)
        form.pack()
        app = SimpleNamespace(root=root, form=form, icons=None, viewer=Viewer(),
                              toggle_inspector=lambda show=None: None)
        panel = SimpleNamespace(refreshed=0)
        panel.refresh = lambda: setattr(panel, "refreshed", panel.refreshed + 1)
        ws = SimpleNamespace(app=app, mode="model", panel=panel, _shown_key="k",
                             builder=Builder(Mesh() if result == "mesh" else result, cached),
                             geometry=lambda: {"features": []})
        t = MeasureTool(ws)
        made.append((t, form))
        return t

    yield make
    for t, form in made:
        t.close()
        form.destroy()


def text(t):
    return t.out.get("1.0", "end-1c")


def test_open_on_a_cached_part(tool):
    t = tool()
    assert t.ws.mode == "measure" and t.ws._shown_key is None
    assert text(t) == "Click a face or an edge."
    cands = t.app.viewer.candidates
    assert list(cands) == ["curve:5", "face:3", "face:4"]        # the seam curve 7 is left out
    assert cands["face:3"].shape == (4, 3) and cands["curve:5"].shape == (4, 3)
    assert t.app.viewer.callback == t.clicked


@pytest.mark.parametrize("result", [None, RuntimeError("failed"), SimpleNamespace(part=None)])
def test_no_kernel_part_refuses(tool, result):
    t = tool(result=result)
    assert text(t).startswith("Measuring needs the part built by the design kernel")
    assert t.app.viewer.callback is None and t.mm is None


def test_two_clicks_readout(tool):
    t = tool()
    t.clicked("face:3")
    assert text(t) == "1. Face: Plane\n   top\n   area 100 mm²\n   normal (0, 0, 1)"
    t.clicked("curve:5", True)
    assert text(t) == ("1. Face: Plane\n   top\n   area 100 mm²\n   normal (0, 0, 1)\n"
                       "2. Edge: Circle\n   length 31.42 mm\n   radius 5 mm, diameter 10 mm\n"
                       "\nLeast distance 6 mm\n   Δx 6 mm   Δy -1 mm   Δz 0 mm\nAngle 90°")
    assert t.app.viewer.shown[-1][1:] == ({3: "#E0731F"}, {5: "#E0731F"})
    t.clicked("face:4")
    assert t.picked == [(2, 4)] and "Least distance" not in text(t)
    assert t.app.viewer.callback == t.clicked and "face:3" in t.app.viewer.candidates


def test_bad_pick_name_changes_nothing(tool):
    t = tool()
    with pytest.raises(ValueError):
        t.clicked("face:x")
    assert t.picked == []


def test_older_answer_does_not_overwrite_the_newer(tool, design):
    t = tool()
    design.hold = True
    t.clicked("face:3")
    t.clicked("face:3")
    (w1, d1), (w2, d2) = design.pending
    d2(w2())
    newest = text(t)
    d1(w1())                                   # the slow first answer
    assert text(t) == newest and newest.count("Face: Plane") == 2


def test_close_restores_and_escape_handler_goes(tool, root):
    t = tool()
    own = root.bind("<Escape>", lambda e: None, add="+")
    assert t._escape in root.bind("<Escape>")
    t.close()
    assert t.ws.mode == "model" and t.ws.panel.refreshed == 1 and t.app.viewer.callback is None
    script = root.bind("<Escape>")
    assert t._escape not in script and own in script
    t.close()
    assert t.ws.panel.refreshed == 1
    t.write("late")                            # the box is gone: no error
    t._show(([], None))
    root.unbind("<Escape>")


def test_late_build_after_done(tool):
    t = tool(cached=False)
    t.close()
    t.ws.builder.waiting[0](Mesh())
    assert t.mm is None and t.app.viewer.callback is None


def test_copy_strips_the_readout(tool, root):
    t = tool()
    t.write("  a\nb \n")
    t.copy()
    assert root.clipboard_get() == "a\nb"


def test_area_in_the_square_of_the_length_unit():
    assert _area(UnitSystem.preset("mm"), 0.0001) == "100 mm²"
    assert _area(UnitSystem(), 2.5) == "2.5 m²"


@pytest.mark.parametrize("normal, p2, shown", [
    ((1.0, -0.0, -0.0), (0.006, -3.253e-15, 0.0),
     ["   normal (1, 0, 0)", "   Δx 6 mm   Δy 0 mm   Δz 0 mm"]),
    ((-1e-17, 0.0, -1.0), (-0.006, 0.0, -2e-16),
     ["   normal (0, 0, -1)", "   Δx -6 mm   Δy 0 mm   Δz 0 mm"]),
    ((0.6, -0.8, 0.0), (0.0, -1e-6, 0.0),            # a micrometre is a length, not noise
     ["   normal (0.6, -0.8, 0)", "   Δx 0 mm   Δy -0.001 mm   Δz 0 mm"]),
])
def test_readout_without_rounding_noise(tool, kernel, monkeypatch, normal, p2, shown):
    """The kernel's answers carry signed zeros and 1e-15 noise: the readout shows neither."""
    import qorvane.cad
    k = qorvane.cad.kernel
    monkeypatch.setattr(k, "entity_info", lambda s, d, t: {"dim": 2, "tag": t, "type": "Plane",
                                                           "size": 1e-4, "normal": normal})
    monkeypatch.setattr(k, "between", lambda s, a, b: {
        "distance": float(np.linalg.norm(p2)), "p1": np.zeros(3), "p2": np.array(p2),
        "angle": 0.0})
    t = tool()
    t.clicked("face:3")
    t.clicked("face:4", True)
    lines = text(t).splitlines()
    assert shown[0] in lines and shown[1] in lines and "Angle 0°" in lines


class Box:
    """A closed unit cube of two triangles a face, faces 1 (z = 0) to 6; the kernel's
    normal of face 1 points into it."""

    def __init__(self):
        from qorvane.drawing import ModelMesh
        X = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], dtype=float)
        quads = {1: (0, 1, 3, 2), 2: (4, 5, 7, 6), 3: (0, 1, 5, 4), 4: (2, 3, 7, 6),
                 5: (0, 2, 6, 4), 6: (1, 3, 7, 5)}
        faces = {t: np.array([[a, b, c], [a, c, d]]) for t, (a, b, c, d) in quads.items()}
        self.mesh = ModelMesh(X, {}, faces)
        self.mesh.part = object()
        self.mesh.face_names = {1: "F0f767e:start", 2: "F0f767e:end"}


def test_outward_normal_and_the_feature_label(tool, kernel, monkeypatch):
    import qorvane.cad
    k = qorvane.cad.kernel
    monkeypatch.setattr(k, "entity_info", lambda s, d, t: {"dim": 2, "tag": t, "type": "Plane",
                                                           "size": 1.0, "normal": (0, 0, 1.0)})
    t = tool(result=Box().mesh)
    t.ws.geometry = lambda: {"features": [{"name": "Extrusion 1", "uid": "F0f767e", "kind": "extrude"}]}
    t.clicked("face:1")
    assert text(t).splitlines() == ["1. Face: Plane", "   Extrusion 1:start", "   area 1e+06 mm²",
                                    "   normal (0, 0, -1)"]
    t.clicked("face:2", True)
    assert text(t).splitlines()[4:8] == ["2. Face: Plane", "   Extrusion 1:end", "   area 1e+06 mm²",
                                         "   normal (0, 0, 1)"]


@pytest.mark.parametrize("name, want", [
    ("F1:end", "Pad:end"),
    ("R2:round:F1:side:L1|F1:start", "Round:round:Pad:side:L1|Pad:start"),
    ("F1:hole1:wall@2", "Pad:hole1:wall@2"),
    ("Plate:end", "Plate:end"),          # a feature whose uid is its name
    ("F10:end", "F10:end"),              # no partial words
])
def test_labelled(name, want):
    feats = [{"name": "Pad", "uid": "F1"}, {"name": "Round", "uid": "R2"},
             {"name": "Plate", "uid": "Plate"}]
    assert measure.labelled(name, feats) == want
