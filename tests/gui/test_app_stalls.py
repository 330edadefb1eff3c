"""The window's own callbacks stay short: a step change or an example opened
forces no idle work of the whole window (``update_idletasks``) into one
callback, and the view draws once per change."""

import time
import tkinter as tk

import pytest
from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg

from qorvane import geometry
from tests.gui._appwin import boxes, home, make_app, tkroot  # noqa: F401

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
