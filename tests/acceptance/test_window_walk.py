"""A new user's first session in the window, started as ``qorvane-gui
--no-splash`` starts it and driven by menu entries and keys only: a worked
example is opened from the File menu, meshed, solved in its own process,
shown and exported, and the exported numbers are checked against beam and
fin theory. Set QORVANE_SHOTS to a folder to keep a screenshot of each step.

Nothing here depends on how fast the machine or the solver is: the window's
answers are measured as the Tk thread's CPU time between heartbeats, and the
flow runs are stopped on events (the first time step, ten residual rows taken
in; the cavity is given a tolerance it never reaches), never after a delay."""

import csv
import math
import os
import time

import numpy as np
import pytest

from tests.acceptance._window import Heartbeat, close, started

pytestmark = pytest.mark.slow

# The longest the window's own work may hold its loop between two heartbeats, in CPU
# seconds of the Tk thread (waiting for a processor on a loaded machine is not counted).
HELD_S = 0.5
# Longest wait for a mesh, a run or a key press to arrive; only a hung window reaches it.
HANG_S = 240


def _pump(root, ready, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        root.update()
        if ready():
            return True
        time.sleep(0.02)
    return ready()


def _invoke(root, path):
    """Invoke the menu entry at ``path`` (labels from the menu bar down)."""
    menu = root.nametowidget(root.cget("menu"))
    for label in path[:-1]:
        i = next(i for i in range(menu.index("end") + 1)
                 if menu.type(i) == "cascade" and menu.entrycget(i, "label") == label)
        menu = root.nametowidget(menu.entrycget(i, "menu"))
    i = next(i for i in range(menu.index("end") + 1)
             if menu.type(i) == "command" and menu.entrycget(i, "label") == path[-1])
    menu.invoke(i)


def _shot(name):
    folder = os.environ.get("QORVANE_SHOTS")
    if folder:
        from PIL import ImageGrab
        ImageGrab.grab(xdisplay="").save(os.path.join(folder, name + ".png"))


@pytest.fixture
def window(tmp_path, monkeypatch):
    """The window as ``main`` builds it, with the settings of a new user
    (welcome window off), handed to the test in place of the main loop."""
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path / "home"))
    from qorvane.gui import settings as S
    s = S.load()
    s["start_window"] = False
    S.save(s)
    from tkinter import filedialog, messagebox
    answers = {}
    shown = []
    for name in ("showinfo", "showerror", "showwarning"):
        monkeypatch.setattr(messagebox, name, lambda *a, n=name, **k: shown.append((n,) + a))
    monkeypatch.setattr(filedialog, "asksaveasfilename",
                        lambda **kw: answers.pop("save", ""))
    app = started(monkeypatch)
    yield app, answers, shown, tmp_path
    close(app)


def _solve_by_key(app):
    app.root.focus_force()
    app.root.update()
    app.viewer.event_generate("<F5>")
    assert _pump(app.root, lambda: app.proc is None and app.result is not None, HANG_S)


def test_cantilever_and_fin(window):
    import meshio
    app, answers, shown, tmp = window
    root = app.root
    _invoke(root, ["File", "Examples", "2D", "Mechanical", "Cantilever beam (2D)"])
    assert _pump(root, lambda: app.mesh is not None and not app.meshing, HANG_S)
    assert app.step == "loads"
    _shot("1-cantilever-meshed")
    _solve_by_key(app)
    assert app.step == "results" and app.current_field() == "von_mises"
    assert "Results ready." in app.msg.get("1.0", "end") and not shown
    _shot("2-cantilever-results")
    p = app.project
    E, nu = float(p["material"]["E"]), float(p["material"]["nu"])
    L, h, t = 1.0, 0.1, float(p["thickness"])
    P_load, I, A = 1000.0, t * h ** 3 / 12, t * h
    G = E / (2 * (1 + nu))
    want = P_load * L ** 3 / (3 * E * I) + P_load * L / (5 / 6 * G * A)
    answers["save"] = str(tmp / "beam.vtk")
    _invoke(root, ["File", "Export results to VTK (ParaView) ..."])
    assert _pump(root, lambda: app.exports.running is None, HANG_S)  # written in the background
    m = meshio.read(str(tmp / "beam.vtk"))
    uy = np.abs(m.point_data["displacement"][:, 1]).max()
    assert uy == pytest.approx(want, rel=0.005)
    answers["save"] = str(tmp / "beam.csv")
    _invoke(root, ["File", "Export results to CSV ..."])
    assert _pump(root, lambda: app.exports.running is None, HANG_S)  # written in the background
    rows = list(csv.reader(open(tmp / "beam.csv", newline="", encoding="utf-8")))
    head, data = rows[0], np.array(rows[1:], dtype=float)
    vm_col = next(i for i, c in enumerate(head) if c.startswith("Von Mises"))
    x, y = data[:, 0], data[:, 1]
    top = np.isclose(y, y.max()) & np.isclose(x, x[np.argmin(np.abs(x - x.max() / 2))])
    assert data[top, vm_col].max() == pytest.approx(6.0 * _to_display_mpa(head[vm_col]),
                                                    rel=0.02)

    _invoke(root, ["File", "Examples", "2D", "Thermal", "Cooling fin (2D)"])
    assert _pump(root, lambda: app.mesh is not None and not app.meshing
                 and app.result is None, HANG_S)
    _solve_by_key(app)
    _shot("3-fin-results")
    answers["save"] = str(tmp / "fin.csv")
    _invoke(root, ["File", "Export results to CSV ..."])
    assert _pump(root, lambda: app.exports.running is None, HANG_S)  # written in the background
    rows = list(csv.reader(open(tmp / "fin.csv", newline="", encoding="utf-8")))
    head, data = rows[0], np.array(rows[1:], dtype=float)
    tip = data[np.isclose(data[:, 0], data[:, 0].max())]
    t_col = next(i for i, c in enumerate(head) if c.startswith("Temperature"))
    base = data[np.isclose(data[:, 0], data[:, 0].min()), t_col].mean()
    assert tip[:, t_col].mean() == pytest.approx(_fin_tip(app.project, base), abs=0.1)


def _to_display_mpa(title):
    """Display value of 1 MPa in the unit named in the column ``title``."""
    unit = title[title.rindex("(") + 1:-1]
    return {"MPa": 1.0, "Pa": 1e6, "kPa": 1e3, "GPa": 1e-3, "N/mm²": 1.0}[unit]


def _fin_tip(p, base_shown):
    """Tip temperature of the one-dimensional fin with a convective tip, in
    the unit of ``base_shown`` (the base temperature as exported)."""
    g = p["geometry"]["simple"]
    L, th = float(g["lx"]), float(g["ly"])
    k = float(p["material"]["conductivity"])
    conv = p["bcs"]["right"]
    hc, t_inf, t_base = float(conv["h"]), float(conv["t_inf"]), float(p["bcs"]["left"]["t"])
    m = math.sqrt(2 * hc / (k * th))
    ratio = 1.0 / (math.cosh(m * L) + hc / (m * k) * math.sinh(m * L))
    return base_shown - (t_base - t_inf) * (1 - ratio)


def test_cantilever_frequencies_play_and_a_responsive_window(window):
    import re
    app, answers, shown, tmp = window
    root = app.root
    _invoke(root, ["File", "Examples", "3D", "Mechanical", "Cantilever natural frequencies (3D)"])
    assert _pump(root, lambda: app.mesh is not None and not app.meshing, HANG_S)
    beat = Heartbeat(root)
    _solve_by_key(app)
    beat.stop()
    assert beat.cpu_gaps() and beat.longest() < HELD_S, beat.longest()
    _shot("4-modes")
    p = app.project
    E, rho = float(p["material"]["E"]), float(p["material"]["density"])
    b, h, L = 0.04, 0.02, 1.0
    I, A = b * h ** 3 / 12, b * h
    f1 = 1.875 ** 2 / (2 * math.pi) * math.sqrt(E * I / (rho * A * L ** 4))
    label = app.result["modes"][0]["label"]
    shown_f = float(re.findall(r"[-+]?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?", label.split(":")[-1])[0])
    assert shown_f == pytest.approx(f1, rel=0.005), label
    root.focus_force()
    root.update()
    app.viewer.event_generate("<space>")
    root.update()
    assert app.animating
    _pump(root, lambda: app.results.anim["k"] > 3, 5)
    _shot("5-mode-playing")
    app.viewer.event_generate("<space>")
    root.update()
    assert not app.animating and not shown


def _stop_by_key(app):
    app.root.focus_force()
    app.root.update()
    app.viewer.event_generate("<Shift-F5>")


def _solve_by_key_start(app):
    app.root.focus_force()
    app.root.update()
    app.viewer.event_generate("<F5>")
    assert _pump(app.root, lambda: app.proc is not None, HANG_S)


def _handled(app, monkeypatch, beat=None):
    """The run's messages as the window handles them: a list that grows by
    (kind, data, heartbeat count at that moment) with each one."""
    seen = []
    real = app.runs.handle

    def handle(kind, data, key):
        seen.append((kind, data, beat.count if beat is not None else 0))
        real(kind, data, key)

    monkeypatch.setattr(app.runs, "handle", handle)
    return seen


def test_a_stopped_flow_run_shows_its_partial_result(window, monkeypatch):
    app, answers, shown, tmp = window
    root = app.root
    _invoke(root, ["File", "Examples", "2D", "Fluid",
                   "Cylinder in QorDidari, Re = 100, vortex shedding (2D CFD)"])
    assert _pump(root, lambda: app.mesh is not None and not app.meshing, HANG_S)
    seen = _handled(app, monkeypatch)
    _solve_by_key_start(app)
    # Stop once the run has taken its first time steps, however long they took
    assert _pump(root, lambda: any(kind == "progress" for kind, _d, _n in seen), HANG_S)
    _stop_by_key(app)
    assert _pump(root, lambda: app.proc is None, HANG_S)
    assert app.result is not None and app.step == "results", app.msg.get("1.0", "end")
    # the partial solution is on show, and neither the record nor the status calls
    # the run solved
    assert app.result.get("stopped") is True
    assert app.solve_status.startswith("Stopped") and not shown, app.solve_status
    assert "Results ready." in app.msg.get("1.0", "end")
    _shot("7-cylinder-partial")


def test_the_window_answers_while_a_steady_flow_reports(window, monkeypatch):
    app, answers, shown, tmp = window
    root = app.root
    _invoke(root, ["File", "Examples", "2D", "Fluid", "Lid-driven cavity (2D CFD)"])
    assert _pump(root, lambda: app.mesh is not None and not app.meshing, HANG_S)
    # A tolerance the run never reaches: it reports until Stop, however fast the solver.
    app.document.project["solver"].update(tol=1e-300, max_iter=10 ** 7)
    # only while the residuals flow in: the first beat waits on the run's start, the
    # last on the result's display
    beat = Heartbeat(root, counting=lambda: app.proc is not None and app.result is None)
    seen = _handled(app, monkeypatch, beat)
    _solve_by_key_start(app)

    def live():
        return [(data, n) for kind, data, n in seen if kind == "residual"]

    # ten residual rows taken in, the loop beating between them
    assert _pump(root, lambda: len(live()) >= 10 and len({n for _d, n in live()}) >= 3,
                 HANG_S), len(live())
    _stop_by_key(app)
    assert _pump(root, lambda: app.proc is None, HANG_S)
    beat.stop()
    assert beat.longest() < HELD_S, beat.longest()
    assert app.step == "results" and app.result.get("stopped") is True and not shown
    # the plot holds the run's whole history: every outer iteration, the live rows' too
    its = [int(row[0]) for row in app.residuals]
    assert its == list(range(its[0], its[0] + len(its))), its[:5]
    assert its[-1] >= max(int(data[0]) for data, _n in live())
    assert app.res_fig.axes[0].get_legend() is not None
    _shot("8-cavity-residuals")


@pytest.mark.skipif(not __import__("shutil").which("xdotool"), reason="needs xdotool")
def test_the_window_answers_while_meshing_and_solving(window):
    import subprocess
    app, answers, shown, tmp = window
    root = app.root
    _invoke(root, ["File", "Examples", "3D", "Mechanical", "Bracket with a bolt hole (3D)"])
    assert app.meshing
    # The beat starts once the opened example is laid out: that layout is the window's
    # own work; the meshing runs beside it.
    root.update_idletasks()
    beat = Heartbeat(root)
    assert _pump(root, lambda: app.mesh is not None and not app.meshing, HANG_S)
    assert beat.longest() < HELD_S, beat.longest()
    _solve_by_key_start(app)
    beat.clear()
    app.search_entry.focus_force()
    root.update()
    # keys typed while the loop runs, as a user types them during the run
    typing = subprocess.Popen(["xdotool", "type", "--delay", "20", "bolt"])
    try:
        assert _pump(root, lambda: app.search.get() == "bolt", HANG_S), app.search.get()
    finally:
        assert typing.wait(HANG_S) == 0
    assert _pump(root, lambda: app.proc is None, HANG_S)
    beat.stop()
    assert beat.longest() < HELD_S, beat.longest()
    assert app.result is not None and not shown
