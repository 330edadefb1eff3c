"""The window's own callbacks stay short: a step change or an example opened
forces no idle work of the whole window (``update_idletasks``) into one
callback, the view draws once per change, and starting a worker makes no full
garbage collection on the Tk thread."""

import gc
import threading
import time
import tkinter as tk

import pytest
from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg

from qorvane import geometry
from tests.gui._appwin import lid_cavity

pytestmark = pytest.mark.usefixtures("home", "boxes")

needs_gmsh = pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs Gmsh")


def pump(app, test, seconds=120):
    end = time.monotonic() + seconds
    while not test() and time.monotonic() < end:
        app.root.update()
        time.sleep(0.005)
    assert test()


def settle(app, rounds=40):
    for _ in range(rounds):
        app.root.update()
        time.sleep(0.005)


@pytest.fixture
def counted(monkeypatch):
    """Counts of forced idle passes and of Matplotlib view draws."""
    seen = {"idle": 0, "draw": 0}
    real_idle = tk.Misc.update_idletasks
    real_draw = FigureCanvasTkAgg.draw

    def idle(self):
        seen["idle"] += 1
        return real_idle(self)

    def draw(self):
        seen["draw"] += 1
        return real_draw(self)

    monkeypatch.setattr(tk.Misc, "update_idletasks", idle)
    monkeypatch.setattr(FigureCanvasTkAgg, "draw", draw)
    return seen


@needs_gmsh
def test_step_changes_force_no_idle_pass_and_draw_the_view_once(make_app, boxes, counted):
    a = make_app()
    a.examples.open_template(5)
    pump(a, lambda: a.mesh is not None and not a.meshing)
    settle(a)
    for step in ("analysis", "geometry", "material", "mesh", "loads", "solve", "loads"):
        counted.update(idle=0, draw=0)
        a.go_step(step)
        settle(a)
        assert (step, counted["idle"]) == (step, 0)
        assert counted["draw"] <= 1, step


def test_a_tutorial_step_forces_no_idle_pass(make_app, boxes, counted):
    a = make_app()
    a.start_tutorial(2)                     # the cooling fin
    card = a.examples.tutorial
    card.do_step()
    settle(a)
    for _ in range(len(card.tut["steps"]) - 1):
        counted.update(idle=0, draw=0)
        card.go(1)
        settle(a)
        assert (card.i, counted["idle"]) == (card.i, 0)
        assert counted["draw"] <= 1, card.i


def test_starting_the_mesher_and_an_export_collects_only_young_garbage(make_app, boxes,
                                                                      tmp_path):
    from qorvane.gui import project as P
    a = make_app()
    a.load_project(P.new_project("static", 2), None)
    settle(a)
    full = []

    def seen(phase, info):
        if phase == "start" and info["generation"] == 2 \
                and threading.current_thread() is threading.main_thread():
            full.append(info)

    a.project["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fy": -1e3}}
    thresholds = gc.get_threshold()
    gc.set_threshold(10 ** 6)           # no collection of Python's own choosing meanwhile
    gc.callbacks.append(seen)
    try:
        a.generate_mesh()
        pump(a, lambda: a.mesh is not None and not a.meshing)
        started = len(full)
        a.solve(wait=True)
        assert a.result is not None, a.msg.get("1.0", "end")
        boxes.answers["asksaveasfilename"] = str(tmp_path / "r.csv")
        a.export_csv()
        pump(a, lambda: a.exports.running is None)
    finally:
        gc.callbacks.remove(seen)
        gc.set_threshold(*thresholds)
    assert (started, len(full)) == (0, 0)
    assert (tmp_path / "r.csv").exists()


def test_a_result_with_warnings_opens_the_messages_without_drawing_the_old_view(
        make_app, boxes, counted, monkeypatch):
    """The message pane opened for a result's warnings resizes the view: the Loads
    view about to be replaced was laid out and painted again at the new size inside the
    callback that takes the result (0.26 s of a stopped tunnel run); now that callback
    paints nothing, and the result is painted afterwards at the view's final size."""
    from qorvane.gui import _runs
    a = make_app()
    p = lid_cavity(6, steady=False, dt=0.05, steps=3, max_outer=1)
    a.load_project(p, None)
    a.generate_mesh(wait=True)
    a.go_step("loads")
    settle(a)
    assert not a.bottom_shown()
    inside = []
    real = _runs.Runs._take_result

    def take(self, data, key):
        counted.update(draw=0)
        real(self, data, key)
        inside.append(counted["draw"])

    monkeypatch.setattr(_runs.Runs, "_take_result", take)
    a.solve(wait=True)
    settle(a)
    assert a.result["warnings"] and a.bottom_shown() and a.step == "results"
    assert inside == [0]
    widget = a.viewer.canvas.get_tk_widget()
    w, h = a.viewer.fig.get_size_inches() * a.viewer.fig.dpi
    assert (round(w), round(h)) == (widget.winfo_width(), widget.winfo_height())
