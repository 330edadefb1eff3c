"""The main window's result display, animation and export, on real solved
results and on small records built in the test."""

import copy
import csv
import time
from types import SimpleNamespace

import matplotlib.figure
import meshio
import numpy as np
import pytest
from tkinter import ttk

from qorvane import plot
from qorvane.gui import project as P
from qorvane.gui import settings as settings_mod
from qorvane.gui import widgets
from qorvane.gui.i18n import tr
from qorvane.gui.panels import STYLES
from qorvane.units import UnitSystem
from tests.gui._appwin import exported

pytestmark = pytest.mark.usefixtures("home", "boxes")


@pytest.fixture
def app(make_app):
    a = make_app()
    a.load_project(P.new_project("static", 2), None)
    return a


@pytest.fixture
def units_mm():
    old = widgets.units()
    widgets.set_units(UnitSystem.preset("mm"))
    yield
    widgets.set_units(old)


def _solve(app, analysis="static"):
    if analysis != "static":
        app.set_analysis(analysis, 2, ask=False)
    p = app.project
    if analysis == "transient":
        p["solver"]["t_steps"] = 10  # a short run
    p["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fy": -1000.0}}
    if analysis == "modal":
        p["bcs"] = {"left": {"type": "fixed"}}
    app.show_step("mesh", save=False)
    app.solve(wait=True)
    assert app.result is not None, app.msg.get("1.0", "end")
    return app.result


class Frames:
    """A viewer stand-in that records what each frame draws."""

    probe_said = False  # no reading under the pointer to follow the frames

    def __init__(self):
        self.calls = []
        self.anim_clim = None

    def result(self, mesh, values, title, **kw):
        self.calls.append((np.asarray(values), title, kw))

    def message(self, title, text):
        self.calls.append((None, title, {"text": text}))


def _played_in_arrows(app):
    """The Results step in the Arrows style, Play pressed and its timer taken back (frames are
    drawn by the test): the animation's record and the keywords of each picture drawn."""
    app.go_step("results")
    app.panel.style.set(tr(STYLES["arrows"]))
    app.panel.redraw()
    drawn = []
    result = app.viewer.result
    app.viewer.result = lambda *args, **kw: (drawn.append(kw), result(*args, **kw))[1]
    app.toggle_animation(True)
    a = app.results.anim
    app.root.after_cancel(a["after"])
    a["after"] = None
    return a, drawn


@pytest.mark.parametrize("result, kind", [
    (None, ""),
    ({"displacement": np.zeros((2, 3)), "modes": []}, "deform"),
    ({"modes": [{"shape": np.zeros((2, 3)), "label": "Mode 1"}], "displacement": None}, "mode"),
    ({"frames": {"t": [0.0]}, "modes": [], "displacement": np.zeros((2, 3))}, "deform"),
    ({"frames": {"t": [0.0, 1.0]}, "modes": [{"shape": 0}], "displacement": 0}, "transient"),
    ({"modes": [], "displacement": None}, ""),
])
def test_animation_kind(app, result, kind):
    if result is not None:
        app.session.take_result(result, object(), None)
    assert app.animation_kind() == kind


@pytest.mark.parametrize("kind, n, speed, ms", [
    ("deform", 20, "slow", 105), ("deform", 20, "normal", 52), ("deform", 20, "fast", 26),
    ("deform", 40, "fast", 20), ("mode", 20, "nonsense", 52), ("transient", 61, "slow", 131),
    ("transient", 61, "fast", 32), ("deform", 20, ["fast"], 52), ("deform", 20, {"a": 1}, 52),
])
def test_frame_delay(app, kind, n, speed, ms):
    app.settings["view"]["anim_speed"] = speed
    app.results.anim = {"kind": kind, "k": 0, "after": None}
    assert app.results.delay(n, 0.0) == ms
    assert app.results.delay(n, 10.0) == 20


@pytest.mark.parametrize("steps, n", [(None, 20), (15, 20), (10, 10), (40, 40), ("x", 20),
                                      (float("inf"), 20), (float("nan"), 20), (10**400, 20)])
def test_frame_count(app, steps, n):
    if steps is not None:
        app.settings["view"]["anim_steps"] = steps
    app.results.anim = {"kind": "deform"}
    assert app._anim_frames() == n
    app.session.take_result({"frames": {"t": list(range(61))}}, None, None)
    app.results.anim = {"kind": "transient"}
    assert app._anim_frames() == 61


def _played(app, monkeypatch, field):
    """Play started in the Results step of ``app``'s result with ``field`` chosen in the
    Quantity list (Play takes in the Results form first), its frames recorded by a
    ``Frames`` viewer coloured over each frame's own range: (the viewer, the animation)."""
    app.go_step("results")
    app.panel.field.set(app.results.field_label(field))
    app.panel.save()
    assert app.view_state["field"] == field
    v = Frames()
    monkeypatch.setattr(app, "viewer", v)
    v.colour_map = lambda values: (None, float(np.min(values)), float(np.max(values)))
    v.stop_particles = lambda: None
    app.toggle_animation(True)
    return v, app.results.anim


def test_deform_animation_plays_the_load_up_and_down(app, monkeypatch):
    r = _solve(app)
    v = Frames()
    monkeypatch.setattr(app, "viewer", v)
    v.colour_map = lambda values: (None, 3.0, 10.0)
    v.stop_particles = lambda: None
    app.toggle_animation(True)
    a = app.results.anim
    assert a["clim"] == (0.0, 10.0) and v.anim_clim == (0.0, 10.0) and app.animating
    for k in range(1, 39):
        app._anim_draw(a, k, 20)
    titles = [c[1].rsplit(", ", 1)[1] for c in v.calls]
    p = [int(t.split(" ")[0]) for t in titles]
    assert p[:5] == [0, 5, 11, 16, 21] and p[19] == 100 and p[37] == 5 and p[38] == 0
    assert v.calls[19][2]["displacement"] is not None and v.calls[0][2]["scale"] > 0
    np.testing.assert_allclose(v.calls[19][0], a["values"])
    after = a["after"]
    app.toggle_animation()
    assert app.results.anim is None and v.anim_clim is None
    assert app.root.tk.call("after", "info").count(after) == 0
    assert v.calls[-1][1].startswith(app.field_label(app.current_field()) + ", deformation x ")
    assert r is app.result


@pytest.mark.parametrize("field, held", [
    ("fatigue_safety", True), ("fatigue_life", True), ("fatigue_damage", True),
    ("von_mises", False)])
def test_play_of_a_fatigue_result_shows_its_fatigue_fields_as_solved(app, monkeypatch, field,
                                                                     held):
    # the frames scaled every field with the load: the safety factor fell to 0 and the life
    # to one cycle as the load went to 0 ("Fatigue safety factor, 5 % of the load" read 0.05)
    app.set_analysis("plastic", 2, ask=False)
    app.project["solver"]["inelastic"] = "fatigue"
    app.project["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fy": -1e6}}
    app.show_step("mesh", save=False)
    app.solve(wait=True)
    r = app.result
    assert r is not None and field in r["fields"], app.msg.get("1.0", "end")
    solved = np.asarray(r["fields"][field]["values"], dtype=float)
    v, a = _played(app, monkeypatch, field)
    for k in (1, 10, 19):
        app._anim_draw(a, k, 20)
    frames = v.calls[-3:]
    assert [kw["displacement"] is not None for _v, _t, kw in frames] == [True] * 3
    moved = [float(np.abs(kw["displacement"]).max()) for _v, _t, kw in frames]
    assert moved[0] < moved[1] < moved[2]  # the shape grows with the load in both cases
    if held:
        for values, title, _kw in frames:
            np.testing.assert_array_equal(values, solved)
            assert title == app.field_label(field) + ", deformation x %.3g" % a["scale"]
        assert a["clim"] == (float(solved.min()), float(solved.max()))
    else:
        np.testing.assert_allclose(frames[0][0], solved * 1 / 19)
        assert frames[0][1].endswith(", 5 % of the load") and a["clim"][0] == 0.0
    app.toggle_animation(False)


def _stacked_blocks_record():
    """A real contact run: a block pressed down onto another by a pressure on its top; the
    record and its mesh."""
    from qorvane.gui import runner as R
    from qorvane.model import Mesh
    w, h1, h2 = 0.1, 0.05, 0.03
    lower = Mesh.rectangle(w, h1, 4, 2, "quad4")
    top = Mesh.rectangle(w, h2, 5, 2, "quad4")
    upper = Mesh.from_arrays(np.asarray(top.nodes) + [0.0, h1, 0.0], top.cells, "quad4",
                             facet_sets={n: ("line2", top.facets(n)["line2"])
                                         for n in top.facet_set_names})
    mesh = Mesh.combine({"lower": lower, "upper": upper})
    p = P.new_project("static", 2)
    p["thickness"] = 0.01
    p["bcs"] = {"lower.bottom": {"type": "displacement", "ux": "", "uy": "0"},
                "lower.left": {"type": "displacement", "ux": "0", "uy": ""},
                "upper.left": {"type": "displacement", "ux": "0", "uy": ""},
                "upper.top": {"type": "pressure", "p": "1e6"}}
    p["material"].update(E=1e9, nu=0.3)
    p["solver"].update(contact_on=True, contact_slave="upper.bottom",
                       contact_master="lower.top", friction="")
    return R._solve_structural(p, mesh, R._no_emit, UnitSystem()), mesh


def _plastic(app, solver, fy=-1000.0, hardening=1e9):
    app.set_analysis("plastic", 2, ask=False)
    p = app.project
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.05, "lz": 0.05}
    p["material"].update(yield_stress=1e6, hardening=hardening)
    p["solver"].update(solver)
    p["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fy": fy}}
    app.show_step("mesh", save=False)
    app.solve(wait=True)
    assert app.result is not None, app.msg.get("1.0", "end")


@pytest.mark.parametrize("run, field, held", [
    ("plastic", "eq_plastic_strain", True), ("plastic", "von_mises", False),
    ("creep", "eq_creep_strain", True), ("creep", "uy", False),
    ("contact", "contact_pressure", True), ("contact", "displacement", False)])
def test_play_holds_the_fields_that_are_no_multiple_of_the_load(app, monkeypatch, run, field,
                                                                held):
    # scaled with the load, a yielded part showed plastic strain at 5 % of a load that had
    # not yet reached yield, and a contact a pressure before the faces had touched
    if run == "plastic":
        _plastic(app, {"inelastic": "elastoplastic", "load_steps": 2})
    elif run == "creep":
        _plastic(app, {"inelastic": "creep", "creep_A": 1e-20, "creep_n": 3.0,
                       "creep_m": 0.0, "creep_time": 3600.0, "creep_steps": 1})
    else:
        record, mesh = _stacked_blocks_record()
        app.session.take_result(record, mesh, None)
    r = app.result
    solved = np.asarray(r["fields"][field]["values"], dtype=float)
    assert np.abs(solved).max() > 0
    v, a = _played(app, monkeypatch, field)
    app._anim_draw(a, 1, 20)
    values, title, kw = v.calls[-1]
    assert kw["displacement"] is not None
    if held:
        np.testing.assert_array_equal(values, solved)
        assert title == app.field_label(field) + ", deformation x %.3g" % a["scale"]
        assert a["clim"] == (float(solved.min()), float(solved.max()))
    else:
        np.testing.assert_allclose(values, solved / 19)
        assert title == app.field_label(field) + ", 5 % of the load"
    app.toggle_animation(False)
    np.testing.assert_array_equal(v.calls[-1][0], solved)  # Stop: the field as solved


def test_play_of_a_run_that_stopped_short_grows_to_the_load_it_reached(app, monkeypatch):
    # a collapse at the second of four steps holds the first step's fields: its full frame
    # is a quarter of the applied load, which the titles called "100 % of the load"
    t, h = float(app.project["thickness"]), 0.05
    _plastic(app, {"inelastic": "elastoplastic", "load_steps": 4},
             fy=-2.2 * 1e6 * t * h ** 2 / 4, hardening=0.0)
    assert app.result["values"]["load_reached"] == 0.25, app.result["summary"]
    v, a = _played(app, monkeypatch, "von_mises")
    for k in (1, 19):
        app._anim_draw(a, k, 20)
    titles = [c[1].rsplit(", ", 1)[1] for c in v.calls[-2:]]
    assert titles == ["1 % of the load", "25 % of the load"]
    np.testing.assert_allclose(v.calls[-1][0], a["values"])
    app.toggle_animation(False)


def test_play_of_a_large_deflection_run_that_stopped_short_grows_to_the_load_it_reached(
        app, monkeypatch):
    # a block pushed to 0.2 E over its section in two steps: the law carries no more than
    # about 0.15 E, so the second step fails and the first is held; Play's titles went to
    # "100 % of the load"
    p = app.project
    p["geometry"]["simple"] = {"lx": 0.1, "ly": 0.1, "lz": 0.1}
    E, t = float(p["material"]["E"]), float(p["thickness"])
    p["solver"].update(large_deflection=True, load_steps=2)
    p["bcs"] = {"left": {"type": "fixed"},
                "right": {"type": "force", "fx": -0.2 * E * 0.1 * t, "fy": 0.0}}
    app.show_step("mesh", save=False)
    app.solve(wait=True)
    r = app.result
    assert r is not None and r["values"]["load_reached"] == 0.5, app.msg.get("1.0", "end")
    v, a = _played(app, monkeypatch, "displacement")
    for k in (1, 19):
        app._anim_draw(a, k, 20)
    titles = [c[1].rsplit(", ", 1)[1] for c in v.calls[-2:]]
    assert titles == ["3 % of the load", "50 % of the load"]
    np.testing.assert_allclose(v.calls[-1][0], a["values"])
    app.toggle_animation(False)


@pytest.mark.parametrize("analysis", ["static", "modal", "transient"])
def test_animation_frames_in_the_arrows_style_carry_arrows_on_the_frames_shape(app, analysis):
    # the frames were contours titled "this result has no vectors; showing contours"
    _solve(app, analysis)
    a, drawn = _played_in_arrows(app)
    app._anim_draw(a, 5, app._anim_frames())
    ax = app.viewer.ax
    assert "vectors" not in ax.get_title()
    # a stress field's arrows are its principal directions: a quiver of each
    arrows = [c for c in ax.collections if type(c).__name__ == "Quiver"]
    assert len(arrows) == (2 if analysis == "static" else 1)
    shape = plot.deformed_points(app.result_mesh, drawn[-1]["displacement"],
                                 drawn[-1]["scale"])[:, :2]
    at = np.vstack([q.get_offsets() for q in arrows])
    assert len(at) > 10
    assert np.abs(at[:, None, :] - shape[None, :, :]).sum(axis=2).min(axis=1).max() < 1e-9
    app.toggle_animation(False)


@pytest.mark.parametrize("analysis, choice, small, big", [
    ("static", "auto", 2, 19), ("static", "displacement", 2, 19), ("modal", "auto", 1, 9),
    ("transient", "auto", 2, 10)])
def test_animation_arrows_grow_with_the_load_against_one_scale(app, analysis, choice, small,
                                                                big):
    # each frame's arrows were drawn against the frame's own largest: as long and as
    # coloured at 10 % of the load as at all of it, their colour bar's top changing
    _solve(app, analysis)
    app.settings["view"]["vectors"] = choice
    a, drawn = _played_in_arrows(app)
    seen = []
    for k in (small, big):
        app._anim_draw(a, k, app._anim_frames())
        quivers = [c for c in app.viewer.ax.collections if type(c).__name__ == "Quiver"]
        given = drawn[-1]["vectors"]
        if given["kind"] == "principal":
            # bars of the largest principal stress: their lengths follow it
            largest = float(np.abs(given["principal"][0]).max())
            length = np.hypot(quivers[0].U, quivers[0].V)
            seen.append((float(np.median(length[length > 0])) / largest, largest, None))
        else:
            (q,) = quivers
            per_unit = np.hypot(q.U, q.V) / np.asarray(q.get_array())
            largest = float(np.linalg.norm(given["vectors"], axis=1).max())
            seen.append((float(np.median(per_unit)), largest, q.norm.vmax))
    app.toggle_animation(False)
    (s_small, m_small, top_small), (s_big, m_big, top_big) = seen
    assert m_small < 0.5 * m_big
    # a length stands for one magnitude in both frames (the frame's extent sets the
    # arrows' room, within a few per cent), and so does the top colour
    assert s_small == pytest.approx(s_big, rel=0.25)
    assert top_small == top_big


def test_animation_principal_bars_at_the_full_load_are_the_still_pictures(app):
    # the frames' bar scale was the 95th percentile over every node, the still picture's
    # over the nodes it draws: at the full load the bars were a few per cent longer
    _solve(app, "static")
    app.go_step("results")
    app.panel.style.set(tr(STYLES["arrows"]))
    app.panel.redraw()

    def bars():
        return [np.hypot(c.U, c.V) for c in app.viewer.ax.collections
                if type(c).__name__ == "Quiver"]

    still = bars()
    assert len(still) == 2
    app.toggle_animation(True)
    a = app.results.anim
    app.root.after_cancel(a["after"])
    a["after"] = None
    n = app._anim_frames()
    app._anim_draw(a, n - 1, n)
    full = bars()
    app.toggle_animation(False)
    for s, f in zip(still, full):
        assert np.allclose(f, s, rtol=1e-9)
    for s, f in zip(still, bars()):  # Stop brings the still picture back
        assert np.array_equal(f, s)


@pytest.mark.parametrize("analysis, choice, frames", [
    ("static", "displacement", (3, 10, 19)), ("static", "principal", (3, 10, 19)),
    ("modal", "auto", (2, 5, 9, 29)), ("transient", "auto", (2, 5, 10))])
def test_animation_arrows_stay_on_their_nodes_at_one_length_per_magnitude(
        app, analysis, choice, frames):
    # each frame sampled its arrows anew on its own shape: on a mesh with more nodes than
    # the arrow density they hopped from node to node, their number changed (401 to 534
    # over a mode's swing) and with it the length a magnitude is drawn at
    _solve(app, analysis)
    app.settings["view"].update(vectors=choice, arrow_density=60)
    assert app.result_mesh.n_nodes > 4 * 60
    a, drawn = _played_in_arrows(app)
    nodes, per_unit = [], []
    for k in frames:
        app._anim_draw(a, k, app._anim_frames())
        kw = drawn[-1]
        shape = plot.deformed_points(app.result_mesh, kw["displacement"], kw["scale"])[:, :2]
        q = next(c for c in app.viewer.ax.collections if type(c).__name__ == "Quiver")
        at = q.get_offsets()
        gap = np.abs(at[:, None, :] - shape[None, :, :]).sum(axis=2)
        assert gap.min(axis=1).max() < 1e-9
        idx = gap.argmin(axis=1)
        nodes.append(idx.tolist())
        given = kw["vectors"]
        size = (np.abs(given["principal"][0]) if given["kind"] == "principal"
                else np.linalg.norm(given["vectors"], axis=1))[idx]
        per_unit.append(float(np.max(np.hypot(q.U, q.V) / size)))
    app.toggle_animation(False)
    assert all(n == nodes[0] for n in nodes)
    assert per_unit == pytest.approx([per_unit[0]] * len(frames), rel=1e-9)


@pytest.mark.parametrize("analysis, style, overlay", [
    ("static", "contours", True), ("modal", "contours", True), ("transient", "contours", True),
    ("static", "arrows", True), ("transient", "arrows", True), ("modal", "arrows", True),
    ("static", "streamlines", False), ("modal", "particles", False)])
def test_a_2d_animation_holds_the_part_in_one_place_and_size(app, analysis, style, overlay):
    # each frame was framed on its own shape: the fixed end slid up and down the view, the
    # plot grew and shrank as the part moved, and on a part 0.5 x 0.3 the colour bar jumped
    # from the bottom to the side as the shape grew taller; in the Arrows style the frame
    # without motion (no load, the start of a run) lost the arrows' bar and the plot widened;
    # Play pressed over the still on screen, a mode's frames (tick labels below zero the
    # still has not) crept sideways by 1.4 % of the figure over their first frames
    app.project["geometry"]["simple"].update(lx=0.5, ly=0.3)
    app.settings["view"].update(style=style, anim_steps=10, vectors="displacement",
                                overlay=overlay)
    _solve(app, analysis)
    app.go_step("results")
    app.root.update()
    drawn = []
    result = app.viewer.result
    app.viewer.result = lambda *args, **kw: (drawn.append(kw), result(*args, **kw))[1]
    app.toggle_animation(True)
    ax_views, layouts, shapes = [], [], []
    for _ in range(24):
        app.root.after_cancel(app.results.anim["after"])
        app.results.tick()
        app.root.update()
        ax = app.viewer.ax
        ax_views.append((ax.get_xlim(), ax.get_ylim()))
        layouts.append([tuple(a.get_position().bounds) for a in app.viewer.fig.axes])
        kw = drawn[-1]
        shapes.append(plot.deformed_points(app.result_mesh, kw["displacement"], kw["scale"]))
    app.toggle_animation(False)
    assert getattr(app.viewer, "anim_box", None) is None
    assert ax_views == [ax_views[0]] * len(ax_views)
    for boxes in layouts:  # the plot and its colour bar, to a thousandth of the figure
        assert len(boxes) == len(layouts[0])
        assert np.asarray(boxes) == pytest.approx(np.asarray(layouts[0]), abs=1e-3)
    (x0, x1), (y0, y1) = ax_views[0]
    every = np.vstack(shapes)
    assert x0 <= every[:, 0].min() and every[:, 0].max() <= x1
    assert y0 <= every[:, 1].min() and every[:, 1].max() <= y1
    assert not any(q in app.msg.get("1.0", "end") for q in ("Could not", "Traceback"))


@pytest.mark.parametrize("analysis", ["static", "transient"])
def test_a_2d_frame_whose_layout_cycles_takes_one_turn_of_it(app, analysis):
    # a part 1.2 x 0.5 in Arrows in a window of 1000 x 700: one layout's height gives the
    # y axis the ticks of the other's (-0.25 ... 0.75 against -0.5 ... 1.0), so the margins
    # never hold; every frame took all six passes allowed and the Play ran at half speed
    app.root.geometry("1000x700")
    app.root.update()
    app.project["geometry"]["simple"].update(lx=1.2, ly=0.5)
    app.settings["view"].update(style="arrows", anim_steps=10, vectors="displacement")
    _solve(app, analysis)
    app.go_step("results")
    app.root.update()
    fig = app.viewer.fig
    layout, passes = fig.tight_layout, []
    fig.tight_layout = lambda *a, **kw: (passes.append(1), layout(*a, **kw))[1]
    app.toggle_animation(True)
    counts, boxes = [], []
    for _ in range(8):
        app.root.after_cancel(app.results.anim["after"])
        passes.clear()
        app.results.tick()
        app.root.update()
        counts.append(len(passes))
        boxes.append(np.asarray([a.get_position().bounds for a in fig.axes]))
    app.toggle_animation(False)
    assert max(counts) <= 2, counts
    for b in boxes:
        assert b == pytest.approx(boxes[0], abs=1e-3)


@pytest.mark.parametrize("analysis, style, window, part", [
    ("modal", "contours", None, (0.5, 0.3)), ("modal", "arrows", None, (0.5, 0.3)),
    ("static", "contours", None, (0.5, 0.3)), ("transient", "arrows", None, (0.5, 0.3)),
    ("static", "arrows", "1000x700", (1.2, 0.5))])
def test_stop_gives_back_the_2d_still_where_it_stood_before_play(
        app, analysis, style, window, part):
    # the still after Stop was laid out from the frames' margins, not its own: a mode's
    # still came back 4 % of the view to the side and a few points smaller; laid out from
    # its own, a still whose layout cycles between two tick spacings (the last row) came
    # back in the other, 2.6 % of the view to the side
    if window:
        app.root.geometry(window)
        app.root.update()
    app.project["geometry"]["simple"].update(lx=part[0], ly=part[1])
    app.settings["view"].update(style=style, anim_steps=10, vectors="displacement")
    _solve(app, analysis)
    app.go_step("results")
    app.root.update()

    def layout():
        app.viewer.canvas.draw()
        app.root.update()
        return np.asarray([a.get_position().bounds for a in app.viewer.fig.axes])

    still = layout()
    app.toggle_animation(True)
    for _ in range(8):
        app.root.after_cancel(app.results.anim["after"])
        app.results.tick()
        app.root.update()
    app.toggle_animation(False)
    app.root.update()
    # the same still, laid out from the same margins at the same size, stands where it stood
    assert layout() == pytest.approx(still, abs=1e-6)


@pytest.mark.parametrize("window, part", [("1200x800", (0.5, 0.3)), ("1000x700", (1.2, 0.5))])
def test_a_2d_still_whose_layout_cycles_stands_still_at_each_redraw(app, window, part):
    # the y tick labels need margins of the other size: each redraw of the still (a field,
    # the edges, a resize) moved the plot 4 % of the view sideways and the next one back,
    # and every other one cut the y label at the view's left side
    app.root.geometry(window)
    app.root.update()
    app.project["geometry"]["simple"].update(lx=part[0], ly=part[1])
    app.settings["view"].update(style="arrows", vectors="displacement")
    _solve(app)
    app.go_step("results")
    app.root.update()
    v = app.viewer
    boxes = []
    for _ in range(4):
        app.results.draw()
        app.root.update()
        v.canvas.draw()
        renderer, fig = v.fig.canvas.get_renderer(), v.fig.bbox
        bar, = [a.get_tightbbox(renderer) for a in v.fig.axes if a.get_label() == "<colorbar>"]
        plot = v.ax.get_tightbbox(renderer)
        assert fig.x0 <= plot.x0 and plot.x1 <= bar.x0 and bar.x1 <= fig.x1
        boxes.append(np.asarray([a.get_position().bounds for a in v.fig.axes]))
    for b in boxes[1:]:
        assert b == pytest.approx(boxes[0], abs=1e-6)


@pytest.mark.parametrize("analysis", ["static", "transient"])
def test_a_long_title_in_a_narrow_view_is_broken_to_fit_it(app, analysis):
    # in a 1000 x 700 window the 2D view is 346 px wide: "Von Mises stress (Pa),
    # deformation x 3.89e+04" ran off both sides of it, the frames' titles off its right
    app.root.geometry("1000x700")
    app.root.update()
    _solve(app, analysis)
    app.go_step("results")
    app.root.update()
    v = app.viewer

    def shown():
        v.canvas.draw()
        app.root.update()
        box = v.ax.title.get_window_extent(v.fig.canvas.get_renderer())
        fig = v.fig.bbox
        assert fig.x0 <= box.x0 and box.x1 <= fig.x1 and box.y1 <= fig.y1, v.ax.get_title()
        return v.ax.get_title(), np.asarray([a.get_position().bounds for a in v.fig.axes])

    title, _ = shown()
    assert title.startswith(app.results.field_label(app.current_field()) + ",\n")
    app.toggle_animation(True)
    frames = []
    for _ in range(8):
        app.root.after_cancel(app.results.anim["after"])
        app.results.tick()
        frames.append(shown())
    app.toggle_animation(False)
    # the frames' titles change their numbers, not their lines: the plot holds still (each
    # fits the view, see shown; whether the shorter frame titles need a break depends on the
    # fonts' widths to a few pixels)
    assert len({t.count("\n") for t, _ in frames}) == 1, [t for t, _ in frames]
    for _, axes in frames[1:]:
        assert axes == pytest.approx(frames[1][1], abs=1e-3)
    # a view wide enough for the title shows it whole again
    app.root.geometry("1800x1000")
    app.root.update()
    wide, _ = shown()
    assert wide == title.replace("\n", " ")


@pytest.mark.parametrize("language, comma", [("en", ","), ("ja", "、"), ("zh", "，")])
def test_a_title_in_chinese_or_japanese_breaks_after_its_comma(make_app, monkeypatch,
                                                               language, comma):
    # the comma of these titles has no blank after it: the title broke at its last blank,
    # "ミーゼス応力 (Pa)、変形 x" over "3.89e+04"
    import matplotlib
    from qorvane.gui.i18n import configure_matplotlib
    app = make_app(language=language)
    monkeypatch.setitem(matplotlib.rcParams, "font.family", matplotlib.rcParams["font.family"])
    configure_matplotlib(language)   # as the program's start does
    app.load_project(P.new_project("static", 2), None)
    app.root.geometry("1000x700")
    app.root.update()
    _solve(app)
    app.go_step("results")
    app.root.update()
    v = app.viewer
    v.canvas.draw()
    field = app.results.field_label(app.current_field())
    lines = v.ax.get_title().split("\n")
    assert len(lines) == 2 and lines[0] == field + comma, lines
    box = v.ax.title.get_window_extent(v.fig.canvas.get_renderer())
    assert v.fig.bbox.x0 <= box.x0 and box.x1 <= v.fig.bbox.x1


def _arrows_3d_results(make_app, size):
    """A window of `size` showing a solved 3D static study as arrows in its Results step."""
    app = make_app()
    app.root.geometry(size)
    app.load_project(P.new_project("static", 3), None)
    app.settings["view"].update(style="arrows")
    _solve(app)
    app.go_step("results")
    app.root.update()
    return app


def test_the_title_and_colour_bar_of_a_narrow_3d_view_lie_inside_it(make_app):
    # in a 346 px view, the title a 3D picture drawn by Matplotlib pins at the top ran off
    # both sides, and its colour bar's numbers and label off the right side
    app = _arrows_3d_results(make_app, "1000x700")
    v = app.viewer

    def pinned():
        app.root.update()
        v.canvas.draw()
        t, renderer, fig = v._title3d, v.fig.canvas.get_renderer(), v.fig.bbox
        box = t.get_window_extent(renderer)
        assert fig.x0 <= box.x0 and box.x1 <= fig.x1 and box.y1 <= fig.y1, t.get_text()
        bars = [a.get_tightbbox(renderer) for a in v.fig.axes if a.get_label() == "<colorbar>"]
        assert len(bars) == 1 and fig.x0 <= bars[0].x0 and bars[0].x1 <= fig.x1
        return t.get_text()

    narrow = pinned()
    assert narrow.startswith(app.results.field_label(app.current_field()) + ",\n")
    assert v.fig.subplotpars.right < 0.9
    app.root.geometry("1800x1000")
    assert pinned() == narrow.replace("\n", " ")
    # the margin pulled in for the bar comes back where the view has room
    assert v.fig.subplotpars.right > 0.9
    app.root.geometry("1000x700")
    assert pinned() == narrow


@pytest.mark.parametrize("titled", [True, False])
def test_a_3d_view_resized_is_laid_out_as_drawn_with_room_for_its_title(make_app, titled):
    # the relayout for a new size left the title off: the plot and its legend rose under
    # the title pinned at the top of the view; a picture drawn after it without a title
    # gets no room for that title
    app = _arrows_3d_results(make_app, "1800x1000")
    v = app.viewer

    def shown():
        app.root.update()
        v.canvas.draw()
        renderer = v.fig.canvas.get_renderer()
        if titled:
            assert v._title3d.get_window_extent(renderer).y0 >= v.ax.get_tightbbox(renderer).y1
        return np.asarray([a.get_position().bounds for a in v.fig.axes])

    if titled:
        app.results.draw()
    else:
        with v.stage.matplotlib_forced():
            v.scene3d(np.zeros(3), np.ones(3))
    drawn = shown()
    app.root.geometry("1300x850")
    shown()
    app.root.geometry("1800x1000")
    assert shown() == pytest.approx(drawn, abs=1e-6)


@pytest.mark.parametrize("a, top", [
    ({"kind": "mode", "shape": np.array([[0.0, 2.0], [np.nan, 0.0], [0.0, -3.0]])}, 3.0),
    ({"kind": "deform", "vectors": {"kind": "vector",
                                    "vectors": np.array([[3.0, 4.0], [np.nan, 1.0]])}}, 5.0),
    ({"kind": "deform", "vectors": {"kind": "principal", "principal": (
        np.array([2.0, np.nan]), None, np.array([-1.0, np.nan]), None)}}, 1.95),
    ({"kind": "deform", "vectors": None}, None),
])
def test_animation_arrow_scale_passes_over_a_node_without_a_number(app, a, top):
    # a NaN row took the frames' common scale away: each frame fell back to its own
    got = app.results._arrow_top(a)
    assert got == (None if top is None else pytest.approx(top))

@pytest.mark.parametrize("lo, hi, clim", [(-5.0, 10.0, (-5.0, 10.0)), (3.0, 10.0, (0.0, 10.0)),
                                          (-8.0, -2.0, (-8.0, 0.0))])
def test_deform_colour_range_holds_zero(app, monkeypatch, lo, hi, clim):
    _solve(app)
    v = Frames()
    v.colour_map = lambda values: (None, lo, hi)
    monkeypatch.setattr(app, "viewer", v)
    app.results.anim = {"kind": "deform", "k": 0, "after": None}
    app._anim_prepare()
    assert app.results.anim["clim"] == clim


def test_mode_animation_swings_the_chosen_mode(app, monkeypatch):
    _solve(app, "modal")
    v = Frames()
    monkeypatch.setattr(app, "viewer", v)
    app.view_state["mode"] = 7
    app.results.anim = {"kind": "mode", "k": 0, "after": None}
    app._anim_prepare()
    a = app.results.anim
    last = app.result["modes"][-1]
    for k in (0, 9, 19, 28):
        app._anim_draw(a, k, 20)
    amp = [c[0].max() for c in v.calls]
    top = np.linalg.norm(np.asarray(last["shape"]).reshape(len(last["shape"]), -1), axis=1).max()
    assert amp[0] == pytest.approx(0, abs=1e-12) and amp[2] == pytest.approx(0, abs=1e-9 * top)
    assert amp[1] > 0.99 * top and amp[3] > 0.99 * top
    assert {c[1] for c in v.calls} == {last["label"]}
    assert v.calls[0][2]["label"] == "relative amplitude"


def test_a_frame_that_fails_stops_and_logs(app, monkeypatch):
    _solve(app)
    monkeypatch.setattr(app.results, "draw_frame", lambda a, k, n: 1 / 0)
    app.show_step("results")
    app.toggle_animation(True)
    assert app.results.anim is None
    assert "Could not draw the animation: division by zero" in app.msg.get("1.0", "end")
    assert not app.context.widgets["anim_play"].instate(["disabled"])


def test_nothing_to_animate_or_export_says_so(app, boxes):
    app.toggle_animation(True)
    app.export_csv()
    assert exported(app)
    app.export_vtk()
    assert exported(app)
    assert [c[1:] for c in boxes.calls] == [
        ("Animate", "There is nothing to animate yet: solve a structural analysis (static, "
                    "modal, buckling or transient) first."),
        ("Results", "There are no results yet. Solve the model first."),
        ("Results", "There are no results yet. Solve the model first.")]


def test_static_result_exports(app, boxes, tmp_path, units_mm):
    r = _solve(app)
    mesh = app.result_mesh
    vtk, table = str(tmp_path / "r.vtk"), str(tmp_path / "r.csv")
    boxes.answers["asksaveasfilename"] = vtk
    app.export_vtk()
    assert exported(app)
    m = meshio.read(vtk)
    assert m.point_data["displacement"].shape == (mesh.n_nodes, 3)
    np.testing.assert_allclose(m.point_data["displacement"][:, :2],
                               np.asarray(r["displacement"])[:, :2], rtol=1e-6, atol=1e-15)
    boxes.answers["asksaveasfilename"] = table
    app.export_csv()
    assert exported(app)
    raw = open(table, "rb").read()
    assert raw.count(b"\r\n") == mesh.n_nodes + 1 and b"\n" not in raw.replace(b"\r\n", b"")
    rows = list(csv.reader(open(table, newline="", encoding="utf-8")))
    assert rows[0][:3] == ["x (mm)", "y (mm)", "z (mm)"]
    nodes = np.asarray(mesh.nodes)
    i = int(np.argmax(nodes[:, 0]))
    assert float(rows[1 + i][0]) == pytest.approx(nodes[i, 0] * 1000, rel=1e-8)
    assert all(c == "%.9g" % float(c) for c in rows[1 + i])
    assert "Exported %s." % table in app.msg.get("1.0", "end")


def test_modal_csv_ends_with_the_mode_columns(app, boxes, tmp_path):
    _solve(app, "modal")
    app.result["modes"] = app.result["modes"][:3]
    path = str(tmp_path / "m.csv")
    boxes.answers["asksaveasfilename"] = path
    app.export_csv()
    assert exported(app)
    header = next(csv.reader(open(path, newline="", encoding="utf-8")))
    assert header[-6:] == ["mode 1 ux", "mode 1 uy", "mode 2 ux", "mode 2 uy", "mode 3 ux",
                           "mode 3 uy"]


def test_a_label_with_a_comma_is_quoted_and_a_failed_csv_keeps_the_old_file(
        app, boxes, tmp_path, monkeypatch):
    _solve(app)
    k = app.current_field()
    app.result["fields"][k]["label"] = "Stress, von Mises"
    path = tmp_path / "r.csv"
    boxes.answers["asksaveasfilename"] = str(path)
    app.export_csv()
    assert exported(app)
    assert open(path, encoding="utf-8").readline().count('"Stress, von Mises') == 1
    path.write_text("old")
    import os

    def full(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", full)
    app.export_csv()
    assert exported(app)
    monkeypatch.undo()
    assert path.read_text() == "old" and boxes.calls[-1][:2] == ("showerror", "Export to CSV")


def test_a_failed_image_save_is_reported(app, boxes, monkeypatch):
    boxes.answers["asksaveasfilename"] = "/nonexistent/folder/x.png"
    app.save_image()
    assert exported(app)
    assert boxes.calls[-1][:2] == ("showerror", "Save image")
    assert boxes.calls[-1][2].startswith("Could not save the image:\n")
    assert "Saved image" not in app.msg.get("1.0", "end")


# -- 3D results in the OpenGL view --------------------------------------------------------

@pytest.fixture
def solved_3d(make_app):
    """A shown window with the result of a cantilever block in the OpenGL view."""
    pytest.importorskip("OpenGL.GLX")
    a = make_app()
    p = P.new_project("static", 3)
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.2, "lz": 0.1}
    p["mesh"].update(nx=20, ny=4, nz=2)
    p["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fy": -1000.0}}
    a.load_project(p, None)
    a.solve(wait=True)
    assert a.step == "results", a.msg.get("1.0", "end")
    gl = a.viewer.stage.gl
    end = time.monotonic() + 20
    while time.monotonic() < end and not (gl is not None and gl.ready):
        a.root.update()
        time.sleep(0.02)
    if not (gl is not None and gl.ready and a.viewer.stage.gl_active):
        pytest.skip("no OpenGL view on this display")
    a.root.update()
    return a


def _near(pixels, colour, tol=12):
    rgb = np.asarray(colour[:3], dtype=float) * 255
    return np.abs(pixels[..., :3].astype(float) - rgb).max(axis=-1) <= tol


def test_an_exported_3d_picture_has_the_title_and_the_colour_legend(solved_3d, boxes,
                                                                    tmp_path):
    from PIL import Image
    a = solved_3d
    path = tmp_path / "view.png"
    boxes.answers["asksaveasfilename"] = str(path)
    a.save_image()
    assert exported(a)
    assert not boxes.titles("showerror")
    image = Image.open(path)
    title = a.viewer.stage.gl_texts["title"]
    assert image.info["Title"] == title
    assert title.startswith("Von Mises stress (Pa), deformation x ")
    px = np.asarray(image.convert("RGB"))
    H, W = px.shape[:2]
    cm, lo, hi, label = a.viewer.stage.gl_texts["colourbar"]
    assert label == "Von Mises stress (Pa)" and lo < hi
    # the bar's colours from bottom to top stand in a column at the right edge
    column = px[:, W - 110:W - 92]
    rows = [np.nonzero(_near(column, cm(f)).any(axis=1))[0] for f in (0.0, 0.5, 1.0)]
    assert all(len(r) for r in rows)
    assert rows[0].mean() > rows[1].mean() > rows[2].mean()
    # the title's chip: ink on the chip's colour at the top middle
    top = px[:30, W // 2 - 150:W // 2 + 150]
    ink = tuple(int(a.viewer.ink()[i:i + 2], 16) / 255 for i in (1, 3, 5))
    assert _near(top, ink, 40).sum() > 30


@pytest.mark.parametrize("language, field, first", [
    ("en", "Von Mises stress (Pa)", "Von Mises stress (Pa),"),
    ("de", "Von-Mises-Spannung (Pa)", "Von-Mises-Spannung"),
    ("ja", "ミーゼス応力 (Pa)", "ミーゼス応力 (Pa)、")])
def test_the_texts_of_a_narrow_3d_view_and_of_its_picture_lie_inside_them(
        make_app, boxes, tmp_path, monkeypatch, language, field, first):
    # the OpenGL view broke its title at blanks only ("Von Mises stress (Pa), deformation"
    # over "x 3.92e+03"), and the picture saved from it drew the title on one line running
    # off both of its sides; the colour bar's box, sized by the label's length, cut a
    # Japanese label
    import tkinter.font as tkfont
    import matplotlib
    from PIL import Image
    from qorvane.gui.i18n import configure_matplotlib
    pytest.importorskip("OpenGL.GLX")
    a = make_app(language=language)
    monkeypatch.setitem(matplotlib.rcParams, "font.family", matplotlib.rcParams["font.family"])
    configure_matplotlib(language)   # as the program's start does
    a.root.geometry("1000x700")
    p = P.new_project("static", 3)
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.2, "lz": 0.1}
    p["mesh"].update(nx=20, ny=4, nz=2)
    p["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fy": -1000.0}}
    a.load_project(p, None)
    a.solve(wait=True)
    stage = a.viewer.stage
    end = time.monotonic() + 20
    while time.monotonic() < end and not (stage.gl is not None and stage.gl.ready):
        a.root.update()
        time.sleep(0.02)
    if not (stage.gl is not None and stage.gl.ready and stage.gl_active):
        pytest.skip("no OpenGL view on this display")
    a.root.update()
    title, label = stage.gl_texts["title"], stage._gl_title
    assert title.startswith(field + (", " if language != "ja" else "、"))
    lines = str(label.cget("text"))
    assert lines.split("\n")[0] == first
    assert lines.replace("、\n", "、").replace("\n", " ") == title
    font = tkfont.Font(root=label, font=label.cget("font"))
    assert max(font.measure(t) for t in lines.split("\n")) <= int(str(label.cget("wraplength")))
    bar = stage._gl_cbar
    assert stage.gl_texts["colourbar"][3] == field
    assert max(bar.bbox(i)[2] for i in bar.find_all()) <= int(bar.cget("width"))
    # the picture draws the lines the view shows, inside its sides
    path = tmp_path / "view.png"
    boxes.answers["asksaveasfilename"] = str(path)
    a.save_image()
    assert exported(a) and not boxes.titles("showerror")
    shot = stage.gl_picture(np.zeros((stage.gl.winfo_height(), stage.gl.winfo_width(), 3),
                                     dtype=np.uint8))
    chip = shot.texts[0]
    assert chip.get_text() == lines
    box = chip.get_window_extent(shot.canvas.get_renderer())
    assert 0 <= box.x0 and box.x1 <= shot.bbox.width
    px = np.asarray(Image.open(path).convert("RGB"))
    ink = tuple(int(a.viewer.ink()[i:i + 2], 16) / 255 for i in (1, 3, 5))
    assert not _near(px[:60, :3], ink, 60).any() and not _near(px[:60, -3:], ink, 60).any()


def test_a_3d_picture_is_encoded_and_written_in_the_background(solved_3d, boxes, tmp_path,
                                                              monkeypatch):
    import errno
    import os
    a = solved_3d
    path = tmp_path / "view.png"
    boxes.answers["asksaveasfilename"] = str(path)
    # the pixels were read here; the picture is drawn, encoded and written by the worker
    assert _drawn_off_the_tk_thread(a, path, monkeypatch)
    assert a.status_left.cget("text") == "Exported view.png." and path.stat().st_size > 0
    # a read-only folder: a sentence, the old file kept
    path.write_text("old")
    real_open = os.open

    def refuse(name, *args, **kw):
        if os.path.dirname(os.fspath(name)) == str(tmp_path):
            raise OSError(errno.EROFS, "Read-only file system", name)
        return real_open(name, *args, **kw)

    monkeypatch.setattr(os, "open", refuse)
    a.save_image()
    assert exported(a)
    assert path.read_text() == "old"
    assert boxes.calls[-1][0] == "showerror"
    assert "its folder is on a read-only file system; the old file is kept" in \
        boxes.calls[-1][2]
    assert a.status_left.cget("text") == "Export failed."


def _drawn_off_the_tk_thread(a, path, monkeypatch):
    """Save the view of ``a`` to ``path`` through the window and return the threads
    that drew a figure into a file; while the worker runs, the status line names the
    file."""
    import threading
    real_savefig = matplotlib.figure.Figure.savefig
    drawn_on = []

    def savefig(fig, *args, **kw):
        drawn_on.append(threading.current_thread())
        return real_savefig(fig, *args, **kw)

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", savefig)
    a.save_image()
    assert a.exports.running == str(path)
    assert a.status_left.cget("text") == f"Exporting {path.name} ..."
    assert exported(a)
    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", real_savefig)
    assert not any(t is threading.main_thread() for t in drawn_on), drawn_on
    return drawn_on


@pytest.mark.parametrize("size", ["1000x700", "1800x1000"])
def test_a_vector_picture_of_the_opengl_view_has_the_shape_of_the_view(solved_3d, boxes,
                                                                      tmp_path, size):
    # the scene was drawn again on the hidden figure at the size it had when it was made
    # (1035 x 713 px): a tall narrow view came out as a wide page, its title fitted to it
    import xml.etree.ElementTree as ET
    a = solved_3d
    a.root.geometry(size)
    for _ in range(5):
        a.root.update()
    gl, fig = a.viewer.stage.gl, a.viewer.fig
    kept = tuple(fig.get_size_inches())
    path = tmp_path / "view.svg"
    boxes.answers["asksaveasfilename"] = str(path)
    a.save_image()
    assert exported(a) and not boxes.titles("showerror")
    page = ET.parse(path).getroot()
    w, h = (float(page.get(k).rstrip("pt")) for k in ("width", "height"))
    # the tight box trims the margins, not the shape
    assert w / h == pytest.approx(gl.winfo_width() / gl.winfo_height(), rel=0.15)
    assert "\n" in a.viewer._title3d.get_text() or gl.winfo_width() > 800
    assert tuple(fig.get_size_inches()) == kept and a.viewer.stage.gl_active


@pytest.mark.parametrize("ext", [".pdf", ".svg"])
@pytest.mark.parametrize("view", ["opengl", "matplotlib"])
def test_a_vector_picture_of_a_result_is_drawn_in_the_background(request, make_app, boxes,
                                                                tmp_path, monkeypatch, view,
                                                                ext):
    """PDF and SVG of a result view (the OpenGL view's scene drawn by Matplotlib, or
    the 2D view's contours) are drawn by the export worker from a copy of the figure,
    and the file is the one the view's own save writes."""
    import matplotlib
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "0")
    monkeypatch.setitem(matplotlib.rcParams, "svg.hashsalt", "fixed")
    if view == "opengl":
        a = request.getfixturevalue("solved_3d")
    else:
        a = make_app()
        a.load_project(P.new_project("static", 2), None)
        _solve(a)
        assert not a.viewer.stage.gl_active
    for _ in range(20):
        a.root.update()
        time.sleep(0.01)
    here = tmp_path / ("here" + ext)
    a.viewer.save(str(here))
    path = tmp_path / ("view" + ext)
    boxes.answers["asksaveasfilename"] = str(path)
    assert _drawn_off_the_tk_thread(a, path, monkeypatch)
    assert not boxes.titles("showerror")
    assert path.read_bytes() == here.read_bytes()
    # the OpenGL view is back, and its hidden canvas is not painted for the copy
    if view == "opengl":
        assert a.viewer.stage.gl_active
        assert not a.viewer.canvas._idle_draw_id


def test_a_vector_picture_of_a_3d_view_with_colours_for_most_holds_the_peak_once(
        solved_3d, boxes, tmp_path):
    # the view was drawn again for the file from its title with the peak line added: each
    # export added another line to the file and to the view's title
    a = solved_3d
    a.panel.range_most.set(True)
    a.panel.redraw()
    a.root.update()
    title = a.viewer.stage.gl_texts["title"]
    assert title.count("Colours for most of the field; peak ") == 1
    for name in ("a.svg", "b.svg"):
        boxes.answers["asksaveasfilename"] = str(tmp_path / name)
        a.save_image()
        assert exported(a)
        assert (tmp_path / name).read_text().count("Colours for most of the field") == 1
        assert a.viewer.stage.gl_texts["title"] == title
    a.viewer.stage.gl_fail("a test")
    from matplotlib.text import Text
    texts = "".join(t.get_text() for t in a.viewer.fig.findobj(Text))
    assert texts.count("Colours for most of the field") == 1


def _box(w):
    """A mapped widget's screen rectangle (x0, y0, x1, y1)."""
    x, y = w.winfo_rootx(), w.winfo_rooty()
    return (x, y, x + w.winfo_width(), y + w.winfo_height())


def _meet(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


@pytest.mark.parametrize("step", ["results", "mesh"])
def test_at_1024_by_700_the_3d_view_keeps_its_texts_apart_and_the_model_in_sight(
        solved_3d, step):
    # The narrow view kept the model framed for a wider pane, the colour bar over the
    # view's tool bar, the sets' legend over the mesh caption and the caption under the cube.
    a = solved_3d
    a.root.geometry("1024x700+0+0")
    a.show_step(step)
    end = time.monotonic() + 3
    while time.monotonic() < end:
        a.root.update()
        time.sleep(0.01)
    stage = a.viewer.stage
    gl = stage.gl
    assert stage.gl_active and gl.winfo_width() < 420
    x = gl.project(np.asarray(a.result_mesh.nodes if step == "results" else a.mesh.nodes,
                              dtype=float))
    assert 0 <= x[:, 0].min() and x[:, 0].max() <= gl.winfo_width()
    assert 0 <= x[:, 1].min() and x[:, 1].max() <= gl.winfo_height()
    bar, cube = a.viewer.viewbar, a.viewer.viewbar.cube
    shown = [w for w in (stage._gl_title, stage._gl_legend, stage._gl_cbar)
             if w.winfo_ismapped()]
    assert stage._gl_title in shown
    assert (stage._gl_cbar if step == "results" else stage._gl_legend) in shown
    for w in shown:
        assert not _meet(_box(w), _box(bar)), w
        assert not _meet(_box(w), _box(cube)), w
        for other in shown:
            assert other is w or not _meet(_box(w), _box(other)), (w, other)


def test_a_3d_view_zoomed_keeps_its_zoom_through_play_and_stop(solved_3d):
    # each frame whose deformed box differed refitted the view: Play undid a zoom, a zoom
    # made while playing snapped back within a frame or two, and Stop left the last fit
    a = solved_3d
    gl = a.viewer.stage.gl

    def wheel():
        for _ in range(4):
            gl.event_generate("<Button-4>", x=200, y=200)
        a.root.update()
        return float(gl.half), tuple(np.asarray(gl.centre, dtype=float))

    def frames(k):
        for _ in range(k):
            a.root.after_cancel(a.results.anim["after"])
            a.results.tick()
        a.root.update()
        return float(gl.half), tuple(np.asarray(gl.centre, dtype=float))

    held = wheel()
    a.toggle_animation(True)
    assert frames(8) == held
    held = wheel()
    assert frames(12) == held
    a.toggle_animation(False)
    a.root.update()
    assert (float(gl.half), tuple(np.asarray(gl.centre, dtype=float))) == held
    assert not any(q in a.msg.get("1.0", "end") for q in ("Could not", "Traceback"))


def test_a_3d_animation_shown_after_another_mesh_is_fitted_to_its_own_model(solved_3d):
    # the view was held for frames of the mesh whose field was drawn last, also when the pane
    # showed another model since: after a re-mesh to a 5 m bar the 1 m result played in a
    # view fitted to the 5 m mesh, a fifth of its size
    a = solved_3d
    gl = a.viewer.stage.gl

    def frames(k):
        for _ in range(k):
            a.root.after_cancel(a.results.anim["after"])
            a.results.tick()
        a.root.update()
        return float(gl.half), np.asarray(gl.centre, dtype=float)

    a.panel.style.set(tr(STYLES["dots"]))
    a.panel.redraw()
    a.project["geometry"]["simple"]["lx"] = 5.0
    a.show_step("mesh", save=False)
    a.generate_mesh(wait=True)
    a.root.update()
    assert a.result is not None and float(gl.half) > 1.2
    a.go_step("results")
    a.toggle_animation(True)
    a.panel.style.set(tr(STYLES["contours"]))
    a.panel.redraw()
    half, centre = frames(6)
    a.toggle_animation(False)
    a.root.update()
    fitted = float(gl.half), np.asarray(gl.centre, dtype=float)
    assert half == pytest.approx(fitted[0], rel=0.1)
    assert centre == pytest.approx(fitted[1], abs=0.1)
    assert fitted[0] < 0.7
    assert not any(q in a.msg.get("1.0", "end") for q in ("Could not", "Traceback"))


@pytest.mark.parametrize("analysis", ["static", "modal", "transient"])
def test_a_3d_matplotlib_view_holds_its_view_through_play_and_stop(make_app, analysis):
    # the Dots style draws 3D results with Matplotlib: each frame fitted the view to its own
    # moving box (the part slid about the view as it played), and a zoom was dropped in the
    # frames whose box differed by a tenth, and by Stop after a transient run
    a = make_app()
    a.settings["view"]["style"] = "dots"
    p = P.new_project(analysis, 3)
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.2, "lz": 0.1}
    p["mesh"].update(nx=20, ny=4, nz=2)
    p["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fy": -1000.0}}
    if analysis == "modal":
        p["bcs"] = {"left": {"type": "fixed"}}
    if analysis == "transient":
        p["solver"]["t_steps"] = 10
    a.load_project(p, None)
    a.solve(wait=True)
    a.root.update()
    v = a.viewer
    assert a.step == "results" and v.ax is not None and v.dim == 3

    def view():
        return [tuple(float(x) for x in pair) for pair in v.nav._limits3d()]

    def frames(k):
        shown = []
        for _ in range(k):
            a.root.after_cancel(a.results.anim["after"])
            a.results.tick()
            a.root.update()
            shown.append(view())
        return shown

    def wheel():
        w = v.canvas.get_tk_widget()
        for _ in range(3):
            w.event_generate("<Button-4>", x=w.winfo_width() // 2, y=w.winfo_height() // 2)
        a.root.update()
        return view()

    still = view()
    a.toggle_animation(True)
    assert frames(12) == [still] * 12
    a.toggle_animation(False)
    a.root.update()
    assert view() == still
    held = wheel()
    assert held != still
    a.toggle_animation(True)
    assert frames(12) == [held] * 12
    held = wheel()
    assert frames(6) == [held] * 6
    a.toggle_animation(False)
    a.root.update()
    assert view() == held
    assert not any(q in a.msg.get("1.0", "end") for q in ("Could not", "Traceback"))


@pytest.mark.parametrize("fit", [False, True])
def test_the_3d_colour_legend_stands_beside_the_model(solved_3d, fit):
    a = solved_3d
    stage = a.viewer.stage
    if fit:
        stage.gl.half *= 0.5
        a.viewer.home()
        end = time.monotonic() + 2
        while time.monotonic() < end:
            a.root.update()
    mesh = a.result_mesh
    x = stage.gl.project(np.asarray(mesh.nodes, dtype=float))[:, 0]
    bar = stage._gl_cbar
    left = bar.winfo_rootx() - stage.gl.winfo_rootx()
    assert bar.winfo_ismapped() and x.max() < left


def test_the_pointer_over_a_3d_result_shows_the_value_under_it(solved_3d, monkeypatch):
    a = solved_3d
    v, gl = a.viewer, a.viewer.stage.gl
    said = []
    monkeypatch.setattr(v, "on_status", said.append)
    mesh, values = a.result_mesh, v.probe["values"]
    # the free end's top corner: nearest the eye in the default view, so on top
    lo, hi = (np.asarray(b, dtype=float) for b in mesh.bounds)
    X = np.asarray(mesh.nodes, dtype=float)
    faces = v.stage.gl_faces
    shown = np.unique(faces["T"])
    z = faces["X"][shown] @ gl.matrices()[1][2, :3]
    node = int(shown[int(np.argmax(z))])
    px, py = gl.project(faces["X"][node])[0]
    gl.event_generate("<Motion>", x=int(round(px)), y=int(round(py)))
    end = time.monotonic() + 2
    while time.monotonic() < end and not said:
        a.root.update()
    assert said, "no probe text"
    text = said[-1]
    x, y, zc = X[node]
    assert text.startswith("x = %.4g, y = %.4g, z = %.4g m" % (x, y, zc))
    assert "Von Mises stress (Pa) = %.4g  (node %d)" % (values[node], node) in text
    # off the model nothing is said
    said.clear()
    gl.event_generate("<Motion>", x=2, y=2)
    a.root.update()
    a.root.update()
    assert said == []


def test_the_pointer_over_a_3d_result_reads_each_frame_of_play(solved_3d, monkeypatch):
    # each frame's picture cleared the reading until the pointer moved again
    a = solved_3d
    v, gl = a.viewer, a.viewer.stage.gl
    said = []
    monkeypatch.setattr(v, "on_status", said.append)
    faces = v.stage.gl_faces
    shown = np.unique(faces["T"])
    px, py = gl.project(faces["X"][shown].mean(axis=0))[0]
    gl.event_generate("<Motion>", x=int(round(px)), y=int(round(py)))
    end = time.monotonic() + 5
    while time.monotonic() < end and not said:
        a.root.update()
    assert said and "Von Mises stress (Pa) = " in said[-1], said
    a.toggle_animation(True)
    for _ in range(4):
        anim = a.results.anim
        a.root.after_cancel(anim["after"])
        a.results.tick()
        a.root.update_idletasks()
        assert "Von Mises stress (Pa) = " in said[-1], said[-3:]
    a.toggle_animation(False)


def test_new_units_with_a_result_shown_restyle_nothing(app, monkeypatch):
    # the styles were painted again for a change of units: 0.2 s of the Tk thread
    from qorvane.gui import skin
    _solve(app)
    installs, titles = [], []
    real_install, real_result = skin.install, app.viewer.result
    monkeypatch.setattr(skin, "install", lambda *a: (installs.append(a), real_install(*a)))
    monkeypatch.setattr(app.viewer, "result", lambda mesh, values, title, **kw: (
        titles.append((float(np.max(values)), kw.get("label"))),
        real_result(mesh, values, title, **kw)))
    style = app.root.tk.call("ttk::style", "theme", "use")
    new = copy.deepcopy(app.settings)
    new["units"] = {"preset": "mm", "custom": {}}
    try:
        app.live_settings.apply(new)
        assert installs == [] and app.root.tk.call("ttk::style", "theme", "use") == style
        assert widgets.units().unit("stress") == "MPa"
        assert app.step == "results" and titles and "MPa" in titles[-1][1]
        assert settings_mod.load()["units"]["preset"] == "mm"
    finally:
        widgets.set_units(UnitSystem.preset("si"))


def test_the_results_step_offers_colours_for_most_of_the_field(app):
    _solve(app)
    panel = app.panel
    assert panel.range_most.get() is False
    values = np.asarray(app.result["fields"][app.current_field()]["values"], dtype=float)
    panel.range_most.set(True)
    panel.redraw()
    assert app.settings["view"]["range_most"] is True
    v = app.viewer
    _cm, lo, hi = v.colour_map(values / 1e6 if app.current_unit() == "MPa" else values)
    title = v.ax.get_title()
    first, second = title.split("\n")
    assert first.startswith("Von Mises stress (")
    assert second.startswith("Colours for most of the field; peak ")
    assert hi < values.max() / (1e6 if app.current_unit() == "MPa" else 1.0)


def _all_widgets(w):
    yield w
    for c in w.winfo_children():
        yield from _all_widgets(c)


def test_the_colour_range_units_follow_the_quantity_chosen(app):
    _solve(app)
    panel = app.panel

    def range_units():
        # the texts beside the From and To entries of the colour range
        boxes = [w for w in _all_widgets(app.root) if isinstance(w, ttk.Entry)
                 and str(w.cget("textvariable")) in (str(panel.vmin), str(panel.vmax))]
        assert len(boxes) == 2
        return {str(w.cget("text")) for e in boxes
                for w in e.master.grid_slaves(row=int(e.grid_info()["row"]), column=2)}

    assert range_units() == {app.current_unit()}
    shown = app.current_unit()
    other = next(k for k in panel.field_ids
                 if (app.result["fields"][k].get("kind") or "") not in
                 ("", app.result["fields"][app.current_field()].get("kind")))
    panel.field.set(app.results.field_label(other))
    panel.redraw()
    assert app.current_field() == other
    assert app.current_unit() != shown
    assert range_units() == {app.current_unit()}


@pytest.mark.parametrize("field, typed, why", [
    ("Deformation scale", "big",
     "Deformation scale: 'big' is neither a number nor 'auto'. The view keeps auto."),
    ("Deformation scale", "-20", None),
    ("Deformation scale", "auto", None),
    ("From", "low", "From: 'low' is not a number. The project keeps the field empty."),
])
def test_a_view_setting_the_view_cannot_draw_is_said_when_left(app, field, typed, why):
    from tests.gui._tk import problem_lines
    from tests.gui.test_app_entries import _entry_labelled, _keys, _leave, _press
    _solve(app, "modal")
    app.show_step("results", save=False)
    app.root.update()
    entry = _entry_labelled(app.form.inner, field)
    _keys(app, entry, _press(typed))
    _leave(app)
    assert problem_lines(app.form.inner) == ([why] if why else [])
    assert (str(entry.cget("style")) == "Invalid.TEntry") == bool(why)
    if field == "Deformation scale":
        # a refused scale leaves the view at the scale it had
        assert app.view_state["scale"] == ("auto" if why else typed)


# -- exports in the background ------------------------------------------------------------

@pytest.mark.parametrize("method, ext", [("save_image", ".png"), ("export_vtk", ".vtk"),
                                         ("export_csv", ".csv")])
def test_export_dialogs_propose_the_project_name_and_folder(app, boxes, tmp_path, method, ext):
    _solve(app)
    folder = tmp_path / "studies"
    folder.mkdir()
    app.project["name"] = "Bracket: plate"
    app.document.path = str(folder / "saved.qorvane")
    seen = {}
    boxes.answers["asksaveasfilename"] = lambda *a, **kw: seen.update(kw) or ""
    getattr(app, method)()
    assert seen["initialfile"] == "Bracket_ plate" + ext
    assert seen["initialdir"] == str(folder)


def test_an_export_runs_in_the_background_and_names_its_file(app, boxes, tmp_path):
    _solve(app)
    path = tmp_path / "table.csv"
    boxes.answers["asksaveasfilename"] = str(path)
    app.export_csv()
    assert app.exports.running == str(path)
    assert app.status_left.cget("text") == "Exporting table.csv ..."
    assert exported(app)
    assert app.status_left.cget("text") == "Exported table.csv." and path.stat().st_size > 0
    assert "Exported %s." % path in app.msg.get("1.0", "end")
    assert "The model has changed" not in app.msg.get("1.0", "end")
    # a stale result says so before it is written
    app.project["mesh"]["nx"] = 31
    app.export_csv()
    assert exported(app)
    assert "The model has changed since these results were computed" in app.msg.get("1.0", "end")


SHORT_NOTE = ("The run stopped at 25 % of the applied loads: the file holds the results "
              "of that load, not those of the full load.")
STOPPED_NOTE = ("The run was stopped by the user: the file holds the results it had reached, "
                "not those of its end.")


@pytest.mark.parametrize("run, method, note", [
    ("short", "export_vtk", SHORT_NOTE), ("short", "export_csv", SHORT_NOTE),
    ("stopped", "export_csv", STOPPED_NOTE), ("full", "export_vtk", None)])
def test_an_export_of_a_run_that_stopped_short_says_what_the_file_holds(
        app, boxes, tmp_path, run, method, note):
    # the file of a run that stopped at a quarter of its load, or was stopped, was said to
    # be exported as any other: nothing told that it is not the run's full answer
    if run == "short":  # a collapse at the second of four steps
        t, h = float(app.project["thickness"]), 0.05
        _plastic(app, {"inelastic": "elastoplastic", "load_steps": 4},
                 fy=-2.2 * 1e6 * t * h ** 2 / 4, hardening=0.0)
        assert app.result["values"]["load_reached"] == 0.25
    else:
        _solve(app)
        if run == "stopped":  # as a response in time stopped before its end keeps it
            app.result["stopped"] = True
    path = tmp_path / ("result" + (".vtk" if method == "export_vtk" else ".csv"))
    boxes.answers["asksaveasfilename"] = str(path)
    getattr(app, method)()
    assert exported(app) and path.stat().st_size > 0
    log = app.msg.get("1.0", "end")
    for text in (SHORT_NOTE, STOPPED_NOTE):
        assert (text in log) is (text == note), log[-400:]


# (the solver library's VTK writer on a real read-only file system: tests/test_full_disk.py)
@pytest.mark.parametrize("method", ["export_csv"])
def test_an_export_into_a_read_only_folder_says_so_and_keeps_the_old_file(
        app, boxes, tmp_path, monkeypatch, method):
    import errno
    import os
    _solve(app)
    path = tmp_path / ("r" + method[-4:].replace("_", "."))
    path.write_text("old")
    boxes.answers["asksaveasfilename"] = str(path)
    real = os.open

    def refuse(name, *args, **kw):
        if os.path.dirname(os.fspath(name)) == str(tmp_path) and os.path.basename(
                os.fspath(name)).startswith("."):
            raise OSError(errno.EROFS, "Read-only file system", name)
        return real(name, *args, **kw)

    monkeypatch.setattr(os, "open", refuse)
    getattr(app, method)()
    assert exported(app)
    assert path.read_text() == "old"
    text = "%s could not be written: its folder is on a read-only file system; the old " \
           "file is kept" % path
    assert boxes.calls[-1][:2][0] == "showerror" and text in boxes.calls[-1][2]
    assert app.status_left.cget("text") == "Export failed."


@pytest.mark.parametrize("ext", [".pdf", ".svg", ".png"])
def test_an_image_is_written_in_the_background_from_a_copy_of_the_view(
        app, boxes, tmp_path, monkeypatch, ext):
    _solve(app)
    app.show_step("results")
    app.root.update()
    # drawn into the file by the worker, from its copy: never the view's own figure here
    monkeypatch.setattr(app.viewer.export, "_save_figure",
                        lambda path: pytest.fail("the view was saved on the window's thread"))
    path = tmp_path / ("view" + ext)
    boxes.answers["asksaveasfilename"] = str(path)
    app.save_image()
    assert app.exports.running == str(path)
    assert app.status_left.cget("text") == "Exporting view%s ..." % ext
    assert exported(app)
    assert path.stat().st_size > 1000 and not boxes.titles("showerror")
    assert "Saved image %s." % path in app.msg.get("1.0", "end")
    assert app.status_left.cget("text") == "Exported view%s." % ext


def _point_at(app, x, y):
    """The pointer moved over the 2D view to model point (x, y)."""
    v = app.viewer
    v._on_motion(SimpleNamespace(x=None, y=None, inaxes=v.ax, xdata=x, ydata=y))


@pytest.mark.parametrize("change", ["quantity", "units", "run"])
def test_the_value_under_the_pointer_goes_when_the_picture_changes(app, change):
    # the status line kept the probe's "Von Mises stress (Pa) = ..." of the picture
    # before, while the view showed another quantity, unit or run
    _solve(app)
    lo, hi = app.result_mesh.bounds
    _point_at(app, 0.5 * (lo[0] + hi[0]), 0.5 * (lo[1] + hi[1]))
    said = app.status_mid.cget("text")
    assert app.field_label(app.current_field()) + " = " in said
    if change == "quantity":
        app.panel.field.set(app.results.field_label("ux"))
        app.panel.redraw()
    elif change == "units":
        new = copy.deepcopy(app.settings)
        new["units"] = {"preset": "mm", "custom": {}}
        app.apply_settings(new)
    else:
        app.project["bcs"]["right"]["fy"] = -2000.0
        app.solve(wait=True)
    assert app.status_mid.cget("text") == ""
    _point_at(app, 0.5 * (lo[0] + hi[0]), 0.5 * (lo[1] + hi[1]))
    now = app.status_mid.cget("text")
    assert app.field_label(app.current_field()) + " = " in now and now != said


def _frames_played(app, n):
    """The next ``n`` frames of the animation in play drawn by its timer's own call, each
    followed by what the status line reads then."""
    read = []
    for _ in range(n):
        a = app.results.anim
        app.root.after_cancel(a["after"])
        app.results.tick()
        app.root.update_idletasks()
        read.append(app.status_mid.cget("text"))
    return read


@pytest.mark.parametrize("leave", [False, True])
def test_the_value_under_the_pointer_follows_the_frames_of_play(app, leave):
    # each frame's new picture cleared the reading: a pointer held still over the part
    # read nothing while the load grew
    _solve(app)
    app.go_step("results")
    app.root.update()
    v = app.viewer
    lo, hi = app.result_mesh.bounds
    x, y = hi[0], 0.5 * (lo[1] + hi[1])  # the loaded end: its stress changes with the load
    px, py = v.ax.transData.transform((x, y))
    v._on_motion(SimpleNamespace(x=px, y=py, inaxes=v.ax, xdata=x, ydata=y))
    label = app.field_label(app.current_field()) + " = "
    assert label in app.status_mid.cget("text")
    app.toggle_animation(True)
    if leave:  # the pointer gone, the frames' pictures clear the reading as any does
        v._on_leave(SimpleNamespace())
        assert _frames_played(app, 3) == ["", "", ""]
        return
    read = [app.status_mid.cget("text")] + _frames_played(app, 6)
    assert all(label in t for t in read), read
    values = [t.split(label)[1] for t in read]
    assert values[0] == "0" and len(set(values)) == len(values), values
    app.toggle_animation(False)
    # the still it stops at is read at the pointer too
    assert label in app.status_mid.cget("text")


@pytest.mark.parametrize("with_stress, label, scale", [
    (True, "von Mises stress (MPa)", 1e-6), (False, "Displacement (mm)", 1e3)])
def test_a_response_in_time_names_the_unit_of_its_colours(app, monkeypatch, units_mm,
                                                          with_stress, label, scale):
    # the colours of a played response in time were in the display unit (MPa here) under
    # a bar that named none: 'von Mises stress', 'Displacement'
    _solve(app)
    mesh = app.result_mesh
    n = mesh.n_nodes
    u = np.zeros((3, n, 2))
    u[:, :, 1] = np.array([0.0, -1e-3, -2e-3])[:, None]
    frames = {"t": np.array([0.0, 1e-3, 2e-3]), "u": u}
    if with_stress:
        frames["vm"] = np.outer([0.0, 1e6, 2e6], np.ones(n))
    app.session.take_result({"fields": {}, "modes": [], "displacement": u[-1],
                             "frames": frames}, mesh, None)
    v = Frames()
    monkeypatch.setattr(app, "viewer", v)
    app.results.anim = {"kind": "transient", "k": 0, "after": None}
    app._anim_prepare()
    a = app.results.anim
    app._anim_draw(a, 2, 3)
    values, title, kw = v.calls[-1]
    assert kw["label"] == label and title == label + ", t = 0.002 s"
    np.testing.assert_allclose(values, 2e-3 * 1e3 if not with_stress else 2e6 * scale)
    assert a["clim"][1] == pytest.approx(2.0)


@pytest.mark.parametrize("export, ext", [("export_csv", ".csv"), ("export_vtk", ".vtk")])
def test_an_export_into_a_folder_gone_says_so(app, boxes, tmp_path, export, ext):
    # the folder chosen was removed before the file was written: the box gave the
    # system's "No such file or directory" of the temporary file
    _solve(app)
    folder = tmp_path / "gone"
    folder.mkdir()
    path = str(folder / ("r" + ext))
    folder.rmdir()
    boxes.answers["asksaveasfilename"] = path
    getattr(app, export)()
    assert exported(app)
    (call,) = [c for c in boxes.calls if c[0] == "showerror"]
    assert call[2] == ("Could not export:\n%s could not be written: its folder %s does not "
                       "exist (removed, renamed, or on a drive no longer there); nothing was "
                       "written" % (path, folder))


@pytest.mark.parametrize("analysis, later", [
    ("static", ""),
    # the code's change builds the form anew after the run
    ("static", "; project['material']['E'] = 1.5e11"),
    ("modal", ""),
])
def test_a_quantity_chosen_while_a_run_lets_the_window_handle_events_is_drawn(
        app, analysis, later):
    # the run held the form's saves back: the view drew the quantity chosen before while
    # the list showed the one chosen, and the picture saved was that one
    from tests.gui._tk import entry_of
    from tests.gui.test_app_commands import _run_pumping
    _solve(app, analysis)
    app.go_step("results")
    app.root.update()
    panel = app.panel
    var = panel.mode if analysis == "modal" else panel.field
    offered = entry_of(app.form.inner, var).cget("values")
    chosen = offered[2]

    def pick():
        box = entry_of(app.form.inner, var)
        box.set(chosen)
        box.event_generate("<<ComboboxSelected>>")
    _run_pumping(app, "app.root.update()" + later, pick)
    assert not app.shell.out.tag_ranges("err"), app.shell.out.get("1.0", "end")
    if analysis == "modal":
        assert app.view_state["mode"] == 2
    else:
        assert app.field_label(app.current_field()) == chosen
    assert app.viewer.ax.get_title().startswith(chosen.split(" (")[0])
    assert (app.panel.mode if analysis == "modal" else app.panel.field).get() == chosen
