"""The main window's runs and results: mesh summaries and quality, the view
settings of one picture, the deformation scale, and real solver processes
(finished, failed, killed)."""

import os
import signal
import sys
import time

import numpy as np
import pytest

from qorvane.gui import app as app_mod
from qorvane.gui import project as P
from tests.gui._appwin import boxes, home, make_app, tkroot  # noqa: F401


@pytest.fixture
def app(make_app):
    a = make_app()
    a.load_project(P.new_project("static", 2), None)
    return a


def exit_three(project, spec, queue, stop_event):
    """A solver entry that ends its process at once with exit code 3."""
    sys.exit(3)


def sleeper(project, spec, queue, stop_event):
    """A solver entry that never reports."""
    time.sleep(60)


def pump(app, ready, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end and not ready():
        app.root.update()
        time.sleep(0.02)
    return ready()


@pytest.mark.parametrize("names, text", [
    (["domain"], ""),
    (["s%d" % i for i in range(12)], ", ".join("s%d" % i for i in range(12))),
    (["s%d" % i for i in range(13)], ", ".join("s%d" % i for i in range(12)) + " and 1 more"),
    (["domain", "a", "b"], "a, b"),
])
def test_boundary_list(names, text):
    assert app_mod._boundary_list(names) == text


@pytest.mark.parametrize("poor, inverted, advice", [
    (0, 0, None), (3, 0, "Poor cells lower"), (3, 2, "Inverted cells make"), (0, 2, "Inverted")])
def test_quality_text_advice(app, poor, inverted, advice):
    app.generate_mesh(wait=True)
    app.mesh_quality = {"min_quality": 0.1234, "mean_quality": 0.8, "poor_cells": poor,
                        "inverted_cells": inverted, "max_aspect_ratio": 12.345, "cells": 9}
    long, short = app.quality_text(), app.quality_text(short=True)
    first = ("Element quality (1 = ideal): minimum 0.123, mean 0.800; %d cells below 0.2, %d "
             "inverted; largest aspect ratio 12.3." % (poor, inverted))
    assert short == "Mesh quality: " + first
    lines = long.split("\n")
    assert lines[0] == first and len(lines) == (1 if advice is None else 2)
    if advice:
        assert lines[1].startswith(advice)


def test_quality_is_measured_once_per_mesh(app, monkeypatch):
    import qorvane.quality as quality
    calls = []
    real = quality.report
    monkeypatch.setattr(quality, "report", lambda m: calls.append(m) or real(m))
    app.generate_mesh(wait=True)
    app.quality()
    app.quality()
    assert len(calls) == 1
    app.generate_mesh(wait=True)
    assert len(calls) == 2 and app.quality()["inverted_cells"] == 0


def test_with_view_restores_and_drops_absent_keys(app):
    view = app.settings["view"]
    view.pop("vmin", None)
    view["cmap"] = "viridis"
    before = dict(view)

    def broken():
        assert view["cmap"] == "RdYlGn" and view["vmin"] == 0.0
        raise RuntimeError("no picture")

    with pytest.raises(RuntimeError):
        app._with_view(dict(app_mod._QUALITY_VIEW), broken)
    assert view == before and "vmin" not in view


@pytest.mark.parametrize("state, want", [
    ({}, "auto"), ({"scale": " 2 "}, 2.0), ({"scale": "0"}, 0.0), ({"scale": "-1"}, -1.0),
    ({"scale": "abc"}, "auto"), ({"scale": "nan"}, "auto"), ({"scale": "inf"}, "auto"),
    ({"deform": False, "scale": "5"}, 0.0),
])
def test_deform_scale(app, state, want):
    app.generate_mesh(wait=True)
    app.result_mesh = app.mesh
    lo, hi = app.mesh.bounds
    disp = np.zeros((app.mesh.n_nodes, 2))
    disp[3, 1] = -0.004
    app.view_state = state
    auto = 0.1 * float(np.max(np.asarray(hi) - np.asarray(lo))) / 0.004
    assert app._deform_scale(disp) == pytest.approx(auto if want == "auto" else want)
    assert app._deform_scale(None) == 0.0
    app.view_state = {}
    assert app._deform_scale(np.zeros((app.mesh.n_nodes, 2))) == 0.0


def _ready_static(app):
    p = app.project
    p["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fy": -1000.0}}
    app.show_step("mesh", save=False)
    app.generate_mesh(wait=True)


def test_a_static_run_in_its_own_process_ends_with_results(app, boxes):
    _ready_static(app)
    app.solve()
    assert app.proc is not None and app.tool_buttons["stop"].instate(["!disabled"])
    assert pump(app, lambda: app.proc is None, 60)
    assert app.result is not None and app.step == "results"
    assert "Results ready." in app.msg.get("1.0", "end")
    assert app.solve_status.startswith("Solved in ") and not boxes.titles("showerror")
    assert app.tool_buttons["stop"].instate(["disabled"])


def test_an_exit_code_3_is_a_failure_with_a_box(app, boxes, monkeypatch):
    from qorvane.gui import runner
    _ready_static(app)
    monkeypatch.setattr(runner, "worker", exit_three)
    app.solve()
    assert pump(app, lambda: app.proc is None)
    text = "The solver process ended unexpectedly (exit code 3)."
    assert app.solve_status == "Solve failed." and text in app.msg.get("1.0", "end")
    assert boxes.calls[-1] == ("showerror", "Solve", text)


@pytest.mark.parametrize("how, status", [("kill", "Solve failed."), ("stop", "Stopped.")])
def test_a_run_ended_from_outside_or_stopped_has_no_box(app, boxes, monkeypatch, how, status):
    from qorvane.gui import runner
    _ready_static(app)
    monkeypatch.setattr(runner, "worker", sleeper)
    app.solve()
    proc = app.proc
    assert pump(app, lambda: proc.pid is not None and proc.is_alive())
    if how == "kill":
        os.kill(proc.pid, signal.SIGKILL)
    else:
        app.stop()
    assert pump(app, lambda: app.proc is None)
    assert app.solve_status == status and "The solver stopped." in app.msg.get("1.0", "end")
    assert not boxes.titles("showerror") and not app._stopping


def test_a_process_that_cannot_start_ends_the_run(app, boxes, monkeypatch):
    import multiprocessing.context as ctx
    _ready_static(app)

    def refuse(self):
        raise OSError("no processes left")

    monkeypatch.setattr(ctx.SpawnProcess, "start", refuse)
    app.solve()
    assert app.proc is None and app.solve_status == "Solve failed."
    assert "no processes left" in app.msg.get("1.0", "end")


def test_the_pick_radius_comes_back_with_the_window(make_app):
    from qorvane.gui import planesketch
    before = planesketch.PICK_PX
    a = make_app(ui_scale=2.0)
    assert planesketch.PICK_PX != before
    a.root.destroy()
    assert planesketch.PICK_PX == before
