"""What the main window's result display hands the viewer: arrow choices, the
automatic arrow set, sections and mode shapes, on small records."""

import numpy as np
import pytest

from qorvane.gui import project as P
from qorvane.gui import widgets
from qorvane.model import Mesh
from qorvane.units import UnitSystem

pytestmark = pytest.mark.usefixtures("home")


class Calls:
    """A viewer stand-in that keeps its last drawing call."""

    def __init__(self):
        self.last = None

    def result(self, mesh, values, title, **kw):
        self.last = ("result", np.asarray(values), title, kw)

    def section(self, mesh, values, title, cut, **kw):
        self.last = ("section", np.asarray(values), title, dict(kw, cut=cut))

    def message(self, title, text):
        self.last = ("message", None, title, {"text": text})


@pytest.fixture
def app(make_app):
    a = make_app()
    a.load_project(P.new_project("static", 3), None)
    a.viewer = Calls()
    old = widgets.units()
    widgets.set_units(UnitSystem.preset("mm"))
    yield a
    widgets.set_units(old)


MESH = Mesh.cuboid(1.0, 1.0, 1.0, 1, 1, 1)
N = MESH.n_nodes


def give(app, result, mesh=MESH, **view):
    """The window takes ``result`` solved on ``mesh``, shown with the choices ``view``."""
    app.session.take_result(result, mesh, app.solve_key())
    app.view_state.update(view)


def record(**keys):
    """A result record on MESH with a stress and a temperature field."""
    r = {"fields": {"vm": {"label": "von Mises stress", "kind": "stress",
                           "values": np.full(N, 2e6)},
                    "t": {"label": "Temperature", "kind": "temperature",
                          "values": np.full(N, 300.0)},
                    "plain": {"label": "Ratio", "values": np.arange(N, dtype=float)}},
         "default": "vm", "modes": []}
    r.update(keys)
    return r


DISP = np.tile([0.0, 0.0, -0.01], (N, 1))
STRESS = np.tile([3e6, -1e6, 0.0, 0.0, 0.0, 0.0], (N, 1))
VEL = np.array([[1.0, 0.0, 0.0], [0.0, 2.0, 0.0]])
CENTRES = np.array([[0.2, 0.2, 0.2], [0.8, 0.8, 0.8]])
MODES = [{"label": "Mode 1", "shape": DISP}, {"label": "Mode 2", "shape": 2 * DISP},
         {"label": "Mode 3", "shape": 3 * DISP}]


@pytest.mark.parametrize("keys, choices", [
    ({"displacement": None}, []),                                      # thermal
    ({"velocity": VEL, "centres": CENTRES}, ["auto", "velocity"]),    # flow
    ({"displacement": DISP, "stress": STRESS}, ["auto", "displacement", "principal"]),
    ({"modes": MODES, "stress": STRESS}, ["auto", "displacement"]),  # modal: no principal
])
def test_vector_choices(app, keys, choices):
    give(app, record(**keys))
    assert app.vector_choices() == choices


@pytest.mark.parametrize("want, field, keys, kind, label", [
    ("auto", "vm", {"displacement": DISP, "stress": STRESS}, "principal",
     "Principal stress directions"),
    ("auto", "t", {"displacement": DISP, "stress": STRESS}, "vector", "Displacement (mm)"),
    ("auto", "vm", {"velocity": VEL, "centres": CENTRES}, "vector", "Velocity (m/s)"),
    ("velocity", "vm", {"displacement": DISP}, "vector", "Displacement (mm)"),  # not offered
    ("displacement", "vm", {"displacement": DISP, "stress": STRESS}, "vector",
     "Displacement (mm)"),
])
def test_automatic_and_chosen_arrows(app, want, field, keys, kind, label):
    give(app, record(**keys))
    app.settings["view"]["vectors"] = want
    a = app._vectors(MESH, field, None, 0.0)
    assert (a["kind"], a["label"]) == (kind, label)
    if "velocity" in keys:
        assert np.array_equal(a["points"], CENTRES)
        assert np.allclose(a["vectors"], VEL)          # m/s in the mm system too
    elif kind == "vector":
        assert np.array_equal(a["points"], MESH.nodes)
        assert np.allclose(a["vectors"][:, 2], -10.0)  # mm
    else:
        s1, d1, s3, d3 = a["principal"]
        assert np.allclose(s1, 3.0) and np.allclose(s3, -1.0)   # MPa
        assert np.allclose(np.abs(d1[:, 0]), 1.0) and np.allclose(np.abs(d3[:, 1]), 1.0)


def test_arrows_follow_the_deformed_shape(app):
    give(app, record(displacement=DISP, stress=STRESS))
    a = app._vectors(MESH, "vm", DISP, 5.0)
    assert np.allclose(a["points"], MESH.nodes + 5.0 * DISP)


@pytest.mark.parametrize("style, arrows", [("contours", False), ("arrows", True),
                                           ("streamlines", True), ("dots", False)])
def test_arrows_only_for_the_arrow_styles(app, style, arrows):
    give(app, record(displacement=DISP, stress=STRESS))
    app.settings["view"]["style"] = style
    app.draw_result()
    what, values, title, kw = app.viewer.last
    assert what == "result"
    assert (kw["vectors"] is not None) == arrows
    assert np.allclose(values, 2.0)                    # MPa
    assert title.startswith("von Mises stress (MPa), deformation x ")


@pytest.mark.parametrize("section, axis, arrows", [
    ({"on": True, "value": None}, "x", True),
    ({"on": True, "axis": "z", "value": 0.5, "flat": True, "arrows": False}, "z", False),
])
def test_a_section_is_drawn_in_3d(app, section, axis, arrows):
    give(app, record(displacement=DISP, field=None), section=section, field="t")
    app.draw_result()
    what, values, title, kw = app.viewer.last
    assert what == "section"
    assert (kw["axis"], title) == (axis, "Temperature (°C)")
    assert kw["flat"] == bool(section.get("flat", False))
    assert (kw["vectors"] is DISP) == arrows and (kw["vectors"] is None) == (not arrows)


def test_a_section_on_a_2d_result_is_ignored(app):
    m2 = Mesh.rectangle(1.0, 1.0, 2, 2)
    give(app, {"fields": {"plain": {"label": "Ratio", "values": np.zeros(m2.n_nodes)}},
               "default": "plain", "modes": []}, m2, section={"on": True})
    app.draw_result()
    what, _values, title, _kw = app.viewer.last
    assert (what, title) == ("result", "Ratio")


def test_a_mode_past_the_end_shows_the_last(app):
    give(app, record(modes=MODES), mode=7)
    app.draw_result()
    what, values, title, kw = app.viewer.last
    assert (what, title, kw["label"]) == ("result", "Mode 3", "relative amplitude")
    assert np.allclose(values, 0.03)
    assert kw["vectors"] is None


@pytest.mark.parametrize("result, mesh", [(None, None), ("record", None)])
def test_nothing_to_show(app, result, mesh):
    if result:
        give(app, record(), mesh)
    else:
        app.session.clear_result()
    app.draw_result()
    assert app.viewer.last == ("message", None, "No results yet",
                               {"text": "Run the solver in the Solve step."})


def test_a_field_without_kind_is_shown_as_stored(app):
    give(app, record(), field="plain")
    app.draw_result()
    _what, values, title, _kw = app.viewer.last
    assert title == "Ratio"
    assert np.array_equal(values, np.arange(N, dtype=float))


def test_a_2d_study_without_shapes_shows_no_orientation_cube(make_app):
    # After a 3D part the view shows "No shapes yet" for a new 2D study: the cube and
    # the 3D view buttons of the part before must not stay over it.
    from qorvane.gui import project as P
    a = make_app()
    bar = a.viewer.viewbar
    assert a.viewer.dim == 3 and bar.cube.winfo_manager() == "place"
    p = P.new_project("thermal", 2)
    p["geometry"]["source"] = "build"
    p["geometry"]["features"] = []
    a.load_project(p, None)
    a.go_step("geometry")
    a.root.update()
    assert a.viewer.dim == 2 and bar.cube.winfo_manager() == ""
    assert bar._shown == [bar.fit]
