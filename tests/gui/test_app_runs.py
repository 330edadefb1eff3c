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
from qorvane.gui._meshing import _QUALITY_VIEW, _boundary_list
from qorvane.gui import project as P
from qorvane.model import Mesh
from tests.gui._appwin import exported, lid_cavity

pytestmark = pytest.mark.usefixtures("home", "boxes")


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
    assert _boundary_list(names) == text


@pytest.mark.parametrize("poor, inverted, advice", [
    (0, 0, None), (3, 0, "Poor cells lower"), (3, 2, "Inverted cells make"), (0, 2, "Inverted")])
def test_quality_text_advice(app, monkeypatch, poor, inverted, advice):
    import qorvane.quality as quality
    monkeypatch.setattr(quality, "report", lambda m: {
        "min_quality": 0.1234, "mean_quality": 0.8, "poor_cells": poor,
        "inverted_cells": inverted, "max_aspect_ratio": 12.345, "cells": 9})
    app.generate_mesh(wait=True)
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


def test_the_end_of_meshing_work_that_needs_no_tk_runs_on_the_worker(app, monkeypatch):
    import threading
    import qorvane.quality as quality
    from qorvane.gui import glstage
    p = P.new_project("static", 3)
    p["mesh"].update(element="tet10", nx=4, ny=2, nz=2)
    app.load_project(p, None)
    calls = []
    real = {}
    for module, name in ((quality, "report"), (glstage, "warm_mesh_skin")):
        real[name] = getattr(module, name)

        def spy(mesh, name=name):
            calls.append((name, threading.current_thread()))
            return real[name](mesh)

        monkeypatch.setattr(module, name, spy)
    app.generate_mesh()
    assert pump(app, lambda: app.mesh is not None and not app.meshing)
    main = threading.main_thread()
    assert sorted(n for n, _t in calls) == ["report", "warm_mesh_skin"]
    assert all(t is not main for _n, t in calls)
    # what is stored and shown is what the Tk thread would have measured and drawn
    mesh = app.mesh
    assert app.quality() == real["report"](mesh) and len(calls) == 2
    assert app.quality_text(short=True) in app.msg.get("1.0", "end")
    warmed = glstage._SKIN.pop(mesh)
    assert set(warmed["facets"]) == set(mesh.facet_set_names)
    fresh = glstage.mesh_skin(mesh)
    for key in ("T", "normals", "sides"):
        assert np.array_equal(warmed[key], fresh[key]), key
    for name, blocks in warmed["facets"].items():
        again = glstage._skin_facets(mesh, fresh, name)
        assert all(np.array_equal(a, b) for a, b in zip(blocks, again)), name


def test_with_view_restores_and_drops_absent_keys(app):
    view = app.settings["view"]
    view.pop("vmin", None)
    view["cmap"] = "viridis"
    before = dict(view)

    def broken():
        assert view["cmap"] == "RdYlGn" and view["vmin"] == 0.0
        raise RuntimeError("no picture")

    with pytest.raises(RuntimeError):
        app._with_view(dict(_QUALITY_VIEW), broken)
    assert view == before and "vmin" not in view


@pytest.mark.parametrize("state, want", [
    ({}, "auto"), ({"scale": " 2 "}, 2.0), ({"scale": "0"}, 0.0), ({"scale": "-1"}, -1.0),
    ({"scale": "abc"}, "auto"), ({"scale": "nan"}, "auto"), ({"scale": "inf"}, "auto"),
    ({"deform": False, "scale": "5"}, 0.0),
])
def test_deform_scale(app, state, want):
    app.generate_mesh(wait=True)
    app.session.take_result({"fields": {}}, app.mesh, app.solve_key())
    lo, hi = app.mesh.bounds
    disp = np.zeros((app.mesh.n_nodes, 2))
    disp[3, 1] = -0.004
    app.view_state.update(state)
    auto = 0.1 * float(np.max(np.asarray(hi) - np.asarray(lo))) / 0.004
    assert app._deform_scale(disp) == pytest.approx(auto if want == "auto" else want)
    assert app._deform_scale(None) == 0.0
    app.view_state.clear()
    assert app._deform_scale(np.zeros((app.mesh.n_nodes, 2))) == 0.0
    # a displacement below the normal doubles: the auto scale overflowed to inf
    assert app._deform_scale(np.full((app.mesh.n_nodes, 2), 1e-320)) == 0.0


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


@pytest.mark.parametrize("editing", ["sketch", "property", None])
def test_a_run_ending_while_a_feature_is_edited_leaves_the_edit_open(make_app, boxes, monkeypatch,
                                                                    editing):
    # a solve started, then the next feature begun in the Design workspace: the run's end
    # showed the Results step, and the sketch drawn meanwhile went without a word
    from qorvane import sketch
    from qorvane.gui import templates as T
    from qorvane.gui._designtree import new_feature
    app = make_app()
    app.load_project(T.bracket_design_3d(), None)
    app.generate_mesh(wait=True)
    # the run's messages wait until the edit is open, however fast the run
    held, real_poll = [True], app.runs.poll
    monkeypatch.setattr(app.runs, "poll", lambda: app.root.after(50, app.runs.poll)
                        if held[0] else real_poll())
    app.solve()
    assert pump(app, lambda: app.runs.alive(), 30)
    app.go_step("geometry")
    pump(app, lambda: app.workspaces.design is not None, 30)
    ws = app.workspaces.design
    if ws is None:
        pytest.skip("no design workspace")
    ed = None
    if editing:
        ws.open_property(new_feature("extrude", "add", ws.feats, "XY"), len(ws.feats), True)
    if editing == "sketch":
        ws.prop.edit_sketch("sketch")
        app.root.update()
        ed = ws.editor
        ed.change(lambda: sketch.add_line(ed.sk, sketch.add_point(ed.sk, 0.0, 0.0),
                                          sketch.add_point(ed.sk, 0.02, 0.01)))
    held[0] = False
    assert pump(app, lambda: app.proc is None, 90)
    app.root.update()
    assert app.result is not None and not app.result_stale() and not boxes.calls
    assert app.solve_status.startswith("Solved in ")
    if editing is None:
        assert app.step == "results"
        return
    assert app.step == "geometry" and app.workspaces.design is ws and ws.mode == editing
    if ed is not None:
        assert ws.editor is ed and ed.changed()
    app.go_step("results")                      # the result is there when asked for
    assert app.step == "results" and app.current_field() == "von_mises"


def test_a_dynamics_run_in_its_own_process_ends_with_its_animation(app, boxes):
    from qorvane.gui import templates as T
    p = T.qordyn_disc_bar_2d()
    p["solver"].update(dyn_duration=1e-4, dyn_frames=4)
    app.load_project(p, None)
    app.generate_mesh(wait=True)
    app.solve()
    assert pump(app, lambda: app.proc is None, 90)
    assert not boxes.titles("showerror"), boxes.calls
    assert app.step == "results" and app.animation_kind() == "transient"
    assert app.solve_status.startswith("Solved in ")


def test_an_error_while_taking_the_result_in_ends_the_run(app, boxes, monkeypatch):
    _ready_static(app)
    real = app_mod.App.show_step

    def show_step(self, step, save=True):
        if step == "results":
            raise ValueError("no picture today")
        return real(self, step, save=save)

    monkeypatch.setattr(app_mod.App, "show_step", show_step)
    app.solve()
    assert pump(app, lambda: app.proc is None, 60)
    text = ("The solver finished, but its result could not be shown (ValueError: no picture "
            "today).")
    assert boxes.calls[-1] == ("showerror", "Solve", text) and text in app.msg.get("1.0", "end")
    assert app.solve_status == "Showing the result failed."
    assert app.status_left.cget("text") == "Showing the result failed."
    assert app.tool_buttons["stop"].instate(["disabled"])
    assert app.tool_buttons["solve"].instate(["!disabled"])


def test_a_stopped_run_has_no_box_and_says_so_once(app, boxes, monkeypatch):
    from qorvane.gui import runner
    _ready_static(app)
    monkeypatch.setattr(runner, "worker", sleeper)
    app.solve()
    proc = app.proc
    assert pump(app, lambda: proc.pid is not None and proc.is_alive())
    app.hint("x = 1.5    stress = 3.2e+07")
    app.stop()
    assert pump(app, lambda: app.proc is None)
    log = app.msg.get("1.0", "end")
    assert app.solve_status == "Stopped." and log.count("The solver stopped.") == 1
    assert "Solver stopped." not in log.replace("The solver stopped.", "")
    assert not boxes.titles("showerror") and not app.runs.stopping
    assert app.status_mid.cget("text") == ""


@pytest.mark.parametrize("sig, name", [(signal.SIGKILL, "SIGKILL"), (signal.SIGTERM, "SIGTERM")])
def test_a_solver_killed_from_outside_is_not_called_stopped(app, boxes, monkeypatch, sig, name):
    from qorvane.gui import runner
    _ready_static(app)
    monkeypatch.setattr(runner, "worker", sleeper)
    app.solve()
    proc = app.proc
    assert pump(app, lambda: proc.pid is not None and proc.is_alive())
    os.kill(proc.pid, sig)
    assert pump(app, lambda: app.proc is None)
    text = ("The solver process ended unexpectedly (signal %s): the computer may have run out "
            "of memory. Close other programs or use a coarser mesh, then solve again." % name)
    assert app.solve_status == "Solve failed." and text in app.msg.get("1.0", "end")
    assert "The solver stopped." not in app.msg.get("1.0", "end")
    assert boxes.calls[-1] == ("showerror", "Solve", text)


def test_a_run_in_the_window_thread_solves_on_the_mesh_in_hand(app, monkeypatch):
    from qorvane.gui import runner
    _ready_static(app)
    meshed = app.mesh
    monkeypatch.setattr(runner, "load_mesh", lambda spec: pytest.fail("the mesh was read again"))
    app.solve(wait=True)
    assert app.result is not None and app.result_mesh is meshed and app.step == "results"


@pytest.mark.parametrize("worker, status", [(exit_three, "Solve failed."), (sleeper, "Stopped.")])
def test_a_run_after_a_remesh_that_fails_or_stops_keeps_the_result_on_its_mesh(
        app, boxes, monkeypatch, worker, status):
    from qorvane.gui import runner
    _ready_static(app)
    app.solve(wait=True)
    solved_on, result = app.mesh, app.result
    assert app.result_mesh is solved_on and app.step == "results"
    app.project["mesh"].update(nx=20, ny=4)
    app.show_step("solve", save=False)
    monkeypatch.setattr(runner, "worker", worker)
    app.solve()
    # Solve meshes first: the run starts on the new mesh.
    assert pump(app, lambda: app.runs.mesh is app.mesh and app.mesh is not solved_on, 60)
    assert app.mesh.n_nodes != solved_on.n_nodes
    if worker is sleeper:
        proc = app.proc
        assert pump(app, lambda: proc.pid is not None and proc.is_alive())
        app.stop()
    assert pump(app, lambda: app.proc is None)
    assert app.solve_status == status
    assert app.result is result and app.result_mesh is solved_on
    app.show_step("results")
    assert "Could not draw the view" not in app.msg.get("1.0", "end")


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


# -- background meshing and mesh export -------------------------------------------------

class FakeMesh:
    n_cells, n_nodes, element, dim = 4, 9, "quad4", 2

    def __init__(self, facets=(), node_sets=()):
        self.facet_set_names = list(facets)
        self.node_set_names = list(node_sets)
        self.sets = self.facet_set_names + self.node_set_names


@pytest.mark.parametrize("node_sets, line", [
    ((), None),
    (("edge_1", "edge_2", "point_1", "other"),
     "Selectable for local mesh controls and loads: 2 edges and 1 points."),
    (("other",), "Selectable for local mesh controls and loads: 0 edges and 0 points."),
])
def test_a_finished_meshing_logs_its_sets_and_notes(app, monkeypatch, node_sets, line):
    from qorvane.gui import runner
    folders = []

    def build(p, folder):
        folders.append(folder)
        return FakeMesh(["domain", "left"], node_sets), {"kind": "rectangle", "notes": ["n1"]}

    monkeypatch.setattr(runner, "build_mesh", build)
    app.generate_mesh(then=lambda: None, wait=True)
    app.generate_mesh(then=lambda: None, wait=True)
    log = app.msg.get("1.0", "end")
    assert "Mesh: 4 cells, 9 nodes (quad4); boundaries left." in log and "Note: n1" in log
    assert (line in log) if line else "Selectable" not in log
    # The stand-in mesh cannot be measured: logged, and the mesh stays.
    assert "Could not measure the mesh quality: " in log and app.mesh is not None
    assert len(set(folders)) == 2 and all(os.path.basename(f).startswith("mesh_")
                                          for f in folders)


def test_a_mesh_of_a_part_with_a_stray_cut_is_made_and_the_cut_warned_of(app):
    # the window's meshing stopped: "Gmsh failed: Error : 'Drill' removes nothing from ..."
    from qorvane.study import Study
    with Study("static", "Stray cut") as s:
        s.box(0, 0, 0, 0.1, 0.04, 0.01).cylinder(0.05, 0.08, 0, 0.002, 0.01, cut=True,
                                                 name="Drill")
        s.project["mesh"]["size"] = 0.01
        project = s.project
    app.load_project(project, None)
    app.generate_mesh(then=lambda: None, wait=True)
    assert app.mesh is not None
    log = app.msg.get("1.0", "end")
    assert ("Warning: 'Drill' cuts nothing from 'Body 1': the cut does not reach the body, so "
            "the part is built without it; move it onto the body, or remove it") in log
    assert "Gmsh failed" not in log


@pytest.mark.parametrize("error, local, advice", [
    ("Could not RECOVER the boundary", [{"size": 0.001}], True),
    ("Could not recover the boundary", [], False),
    ("Gmsh failed", [{"size": 0.001}], False),
])
def test_a_failed_meshing_keeps_the_old_mesh(app, boxes, monkeypatch, error, local, advice):
    from qorvane.gui import runner
    app.generate_mesh(wait=True)
    mesh, key, quality = app.mesh, app.mesh_key, app.quality()

    def fail(p, folder):
        raise RuntimeError(error)

    monkeypatch.setattr(runner, "build_mesh", fail)
    app.project["mesh"]["local"] = local
    app.show_step(app.step, save=False)
    ran = []
    app.generate_mesh(then=lambda: ran.append(1), wait=True)
    text = "Local sizes or edge divisions very different"
    assert boxes.calls[-1][:2] == ("showerror", "Mesh")
    assert (text in boxes.calls[-1][2]) is advice
    assert (text in app.msg.get("1.0", "end")) is advice
    assert (app.mesh, app.mesh_key, app.mesh_quality) == (mesh, key, quality) and not ran
    assert app.solve_status == "Meshing failed." and not app.meshing
    assert app.root.cget("cursor") == ""


def test_a_second_meshing_request_is_ignored(app):
    app.mesher.running = True
    ran = []
    app.generate_mesh(then=lambda: ran.append(1), wait=True)
    assert not ran and "Generating the mesh" not in app.msg.get("1.0", "end")


def test_mesh_export_of_a_structured_mesh_is_vtk_with_quality(app, boxes, tmp_path, monkeypatch):
    import meshio
    app.generate_mesh(wait=True)
    seen = {}
    path = str(tmp_path / "out.vtk")
    from tkinter import filedialog
    monkeypatch.setattr(filedialog, "asksaveasfilename",
                        lambda **kw: seen.update(kw) or path)
    app.project["name"] = ""
    app.export_mesh()
    assert exported(app)
    assert seen["initialfile"] == "mesh.vtk" and [t[1] for t in seen["filetypes"]] == ["*.vtk"]
    q = np.concatenate(meshio.read(path).cell_data["quality"])
    assert len(q) == app.mesh.n_cells and q.max() <= 1.0 + 1e-12
    assert "Mesh written to %s." % path in app.msg.get("1.0", "end")
    monkeypatch.setattr(filedialog, "asksaveasfilename", lambda **kw: str(tmp_path / "typed.MSH"))
    app.export_mesh()
    assert exported(app)
    assert boxes.calls[-1][:2] == ("showerror", "Export mesh")


def _plate_meshed(app, name=None):
    """A 2D static plate drawn in the Design workspace, meshed by the window."""
    p = P.new_project("static", 2, blank=True)
    p["geometry"]["features"] = [{"name": "Plate", "kind": "rectangle", "op": "add",
                                  "params": {"x": 0, "y": 0, "width": 0.1, "height": 0.05,
                                             "radius": 0}}]
    if name is not None:
        p["name"] = name
    app.load_project(p, None)
    app.generate_mesh(wait=True)


@pytest.mark.skipif(not __import__("shutil").which("gmsh"), reason="needs gmsh")
def test_mesh_export_copies_the_msh_file(app, boxes, tmp_path):
    import filecmp
    import subprocess
    _plate_meshed(app, "Bracket plate 2.1")
    assert app.mesh_spec is not None, app.msg.get("1.0", "end")
    assert app.mesh_spec["kind"] == "file"
    out = str(tmp_path / "copy.Msh")
    boxes.answers["asksaveasfilename"] = out
    app.export_mesh()
    assert exported(app)
    assert filecmp.cmp(app.mesh_spec["path"], out, shallow=False)
    run = subprocess.run(["gmsh", "-0", out, "-o", str(tmp_path / "again.msh")],
                         capture_output=True, timeout=60)
    assert run.returncode == 0


@pytest.mark.skipif(not __import__("shutil").which("gmsh"), reason="needs gmsh")
def test_mesh_export_of_an_msh41_file_writes_msh22(app, boxes, tmp_path):
    # the export offers "Gmsh mesh (MSH 2.2)" and copied the file the mesh was read from,
    # an MSH 4.1 binary one as it came
    import subprocess
    _plate_meshed(app)
    source = str(tmp_path / "plate.msh")
    subprocess.run(["gmsh", "-0", app.mesh_spec["path"], "-format", "msh41", "-bin", "-o",
                    source], capture_output=True, timeout=60, check=True)
    p = P.new_project("static", 2)
    p["geometry"].update(source="file", file=source)
    app.load_project(p, None)
    app.generate_mesh(wait=True)
    assert app.mesh_spec["path"] == source, app.msg.get("1.0", "end")
    out = str(tmp_path / "out.msh")
    boxes.answers["asksaveasfilename"] = out
    app.export_mesh()
    assert exported(app)
    with open(out, "rb") as f:
        assert f.read().startswith(b"$MeshFormat\n2.2 0 8\n")
    assert Mesh.read(out).n_cells == app.mesh.n_cells


def test_a_mesh_file_with_a_blank_element_choice_is_meshed_in_the_window(app, tmp_path):
    # the Mesh step of a mesh file shows no element to choose: the mesh was refused, the
    # blank choice named as damaged, with no way to choose it again
    import shutil
    source = str(tmp_path / "plate.msh")
    shutil.copy(os.path.join(os.path.dirname(__file__), "..", "data", "gmsh", "quad4.msh"),
                source)
    p = P.new_project("static", 2)
    p["geometry"].update(source="file", file=source)
    p["mesh"]["element"] = ""
    app.load_project(p, None)
    app.show_step("mesh")
    app.generate_mesh(wait=True)
    assert app.mesh_spec == {"kind": "file", "path": source}, app.msg.get("1.0", "end")
    assert app.mesh.n_cells == Mesh.read(source).n_cells


# -- stopping flow runs and quitting ------------------------------------------------------

def wait_for_stop(project, spec, queue, stop_event):
    """A flow run stand-in that ends soon after it is asked to stop."""
    stop_event.wait(30)
    queue.put(("log", "stopped early"))


def test_an_old_grace_timer_never_ends_a_new_run(app, monkeypatch):
    from qorvane.gui import runner
    _ready_static(app)
    app.project["analysis"] = "cfd"
    monkeypatch.setattr(runner, "worker", wait_for_stop)
    monkeypatch.setattr(P, "check", lambda p, s: [])
    monkeypatch.setattr(runner, "setup_problems", lambda p: [])
    from multiprocessing.context import SpawnProcess
    terminated, real_terminate = [], SpawnProcess.terminate
    monkeypatch.setattr(SpawnProcess, "terminate", lambda proc: terminated.append(proc))
    later = []
    real_after = app.root.after
    monkeypatch.setattr(app.root, "after",
                        lambda ms, fn=None, *a: later.append(fn) if ms == 8000
                        else real_after(ms, fn, *a))
    app.session.set_mesh(app.mesh, app.mesh_spec, app.current_mesh_key())
    app.solve()
    first = app.proc
    assert pump(app, lambda: first.pid is not None and first.is_alive())
    app.stop()
    assert "Stopping after the current iteration" in app.msg.get("1.0", "end")
    assert pump(app, lambda: app.proc is None) and len(later) == 1
    monkeypatch.setattr(runner, "worker", sleeper)
    app.solve()
    second = app.proc
    assert pump(app, lambda: second.pid is not None and second.is_alive())
    later[0]()
    assert terminated == []
    app.stop()  # the stand-in ignores the request: its own grace timer ends it
    assert len(later) == 2 and terminated == []
    later[1]()
    assert terminated == [second]
    real_terminate(second)
    assert pump(app, lambda: app.proc is None)


def test_quit_leaves_no_solver_process(app, boxes, monkeypatch):
    from qorvane.gui import runner
    _ready_static(app)
    monkeypatch.setattr(runner, "worker", sleeper)
    app.solve()
    proc = app.proc
    assert pump(app, lambda: proc.pid is not None and proc.is_alive())
    boxes.answers["askyesno"] = True
    app.quit()
    assert not proc.is_alive() and proc.exitcode is not None


# -- solver messages and the residual plot ------------------------------------------------

@pytest.mark.parametrize("rows, curves", [
    ([(1, 1.0, 0.5, 0.0), (2, 0.0, 0.25, 0.0)], ["continuity", "momentum"]),
    ([(1, 1.0, 0.5, 0.0), (2, 0.0, 0.25, 1e-3)], ["continuity", "momentum", "energy"]),
])
def test_residual_plot_curves(app, rows, curves):
    app.runs.residuals = rows
    app._draw_residuals(force=True)
    ax = app.res_fig.axes[0]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == curves
    assert ax.get_yscale() == "log" and min(ax.lines[0].get_ydata()) == 1e-300


def _hue(colour):
    import colorsys

    from matplotlib.colors import to_rgb
    return colorsys.rgb_to_hsv(*to_rgb(colour))[0] * 360.0


@pytest.mark.parametrize("theme, accent", [("dark", "amber"), ("light", "amber"),
                                           ("dark", "green"), ("light", "blue")])
def test_residual_curves_have_their_own_colours_in_the_legend(make_app, theme, accent):
    from matplotlib.colors import to_hex
    a = make_app(theme=theme, accent=accent)
    a.runs.residuals = [(1, 1.0, 0.5, 0.1), (2, 0.5, 0.25, 1e-3)]
    a._draw_residuals(force=True)
    ax = a.res_fig.axes[0]
    lines = [to_hex(line.get_color()) for line in ax.lines]
    box = ax.get_legend()
    handles = getattr(box, "legend_handles", None) or box.legendHandles
    legend = [to_hex(h.get_color()) for h in handles]
    assert legend == lines and len(lines) == 3
    hues = [_hue(c) for c in lines]
    for i in range(3):
        for j in range(i):
            gap = abs(hues[i] - hues[j])
            assert min(gap, 360 - gap) >= 60, (lines[i], lines[j])


def test_residual_messages_are_kept_and_drawn_at_most_every_0_3_s(app, monkeypatch):
    from types import SimpleNamespace

    from qorvane.gui import _runs
    # a clock of the test's own, and timers that fire when it passes their time
    now, timers, draws = [100.0], [], []
    monkeypatch.setattr(_runs, "time", SimpleNamespace(time=lambda: now[0],
                                                       monotonic=lambda: now[0]))
    monkeypatch.setattr(app.root, "after", lambda ms, fn, *a: timers.append(
        (now[0] + ms / 1000.0, fn, a)) or "timer%d" % len(timers))
    monkeypatch.setattr(app.root, "after_cancel", lambda job: None)
    real_draw = app.runs._draw_now
    monkeypatch.setattr(app.runs, "_draw_now", lambda: draws.append(now[0]) or real_draw())

    def advance(seconds):
        now[0] += seconds
        for timer in sorted(t for t in timers if t[0] <= now[0]):
            timers.remove(timer)
            timer[1](*timer[2])

    app.runs.drawn = 0.0
    for i in range(10):
        app._handle("residual", (i, 1.0 / (i + 1), 0.5, 0.0), "k")
        advance(0.07)
    advance(1.0)
    # every message is kept and shown; draws come during the flood, 0.3 s apart at least
    assert len(app.residuals) == 10 and len(app.res_fig.axes[0].lines[0].get_ydata()) == 10
    assert len(draws) >= 3 and all(b - a >= 0.3 for a, b in zip(draws, draws[1:]))


@pytest.fixture(scope="module")
def cavity_messages(tmp_path_factory):
    """The messages of a real steady flow run (the lid-driven cavity example),
    every residual row unthinned, as a solver process would queue them."""
    from qorvane.gui import runner, templates
    p = templates.cavity_cfd()
    # a tighter tolerance than the example's and a fixed relaxation: 761 rows (at 1e-6 the
    # relaxation 0.9 converges in 410, the adaptive one at 1e-10 in 425: too few for a flood of
    # ten batches)
    p["solver"]["tol"] = 1e-10
    p["solver"]["alpha_u"] = 0.9
    _mesh, spec = runner.build_mesh(p, str(tmp_path_factory.mktemp("cavity")))
    messages = []
    result = runner.solve(p, spec, lambda kind, data: messages.append((kind, data)))
    return p, messages + [("done", result)]


class _Queued:
    """A finished solver process whose messages all wait in the queue."""
    exitcode = 0

    def __init__(self, messages):
        import queue
        self.queue = queue.Queue()
        for m in messages:
            self.queue.put(m)

    def is_alive(self):
        return not self.queue.empty()


def test_a_flood_of_flow_messages_is_handled_in_short_slices(app, cavity_messages,
                                                             monkeypatch):
    from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg

    from qorvane.gui import _runs
    project, messages = cavity_messages
    rows = sum(1 for kind, _d in messages if kind == "residual")
    assert rows > 10 * _runs.POLL_BATCH
    app.load_project(project, None)
    app.toggle_bottom(True, 1)
    runs = app.runs
    slices, renders, made = [], [], []
    count = {"n": 0}
    real_poll, real_handle = runs.poll, runs.handle
    real_make, real_draw = runs._make_plot, FigureCanvasTkAgg.draw

    def handle(kind, data, key):
        count["n"] += 1
        real_handle(kind, data, key)

    # the loop's own work in CPU seconds of this thread: a loaded machine that
    # makes the test wait for a processor does not count
    def poll():
        count["n"] = 0
        t = time.thread_time()
        real_poll()
        slices.append((count["n"], time.thread_time() - t, runs.proc is None))

    def draw(canvas):
        t = time.thread_time()
        real_draw(canvas)
        if canvas is runs.canvas:
            renders.append((time.monotonic(), time.thread_time() - t))

    monkeypatch.setattr(runs, "handle", handle)
    monkeypatch.setattr(runs, "poll", poll)
    monkeypatch.setattr(runs, "_make_plot", lambda r: made.append(r is None) or real_make(r))
    monkeypatch.setattr(FigureCanvasTkAgg, "draw", draw)
    proc = _Queued(messages)
    runs.proc, runs.msgq, runs.key = proc, proc.queue, "key"
    start = time.monotonic()
    app.root.after(1, runs.poll)
    assert pump(app, lambda: runs.proc is None, 120)
    spent = time.monotonic() - start
    # every message is handled, never more than a batch between two turns of the loop
    assert sum(n for n, _t, _end in slices) == len(messages)
    assert max(n for n, _t, _end in slices) <= _runs.POLL_BATCH
    assert len(runs.residuals) == rows and app.step == "results"
    # the figure is made once for the first rows; later rows only move the curves
    assert made == [False]
    # at most one drawing a period, besides the first and the result's: the result is
    # shown a turn after the last rows, and a timed drawing due meanwhile paints them
    assert 1 <= len(renders) <= 3 + spent / _runs.RESIDUAL_PERIOD
    # no slice of the run's messages and no drawing of the plot holds the loop 0.3 s
    # (the last slice shows the result)
    assert max(t for _n, t, end in slices if not end) < 0.3
    assert max(t for _at, t in renders) < 0.3


@pytest.mark.parametrize("before, slow", [(2, False), (0, True)])
def test_the_result_is_shown_in_a_turn_after_the_one_that_read_it(app, cavity_messages,
                                                                   monkeypatch, before, slow):
    # A 200k-cell modal result took 0.13-0.15 s to read off the queue and as long again
    # to show, in one turn of the loop: the window held 0.29 s.
    project, messages = cavity_messages
    app.load_project(project, None)
    runs = app.runs
    turns, read, shown = [0], [], []
    proc = _Queued(messages[-1 - before:])
    real_get = proc.queue.get_nowait

    def get_nowait():
        kind, data = real_get()
        if kind == "done":
            if slow:                    # a large result: reading it takes a slice's time
                end = time.monotonic() + 0.06
                while time.monotonic() < end:
                    pass
            read.append(turns[0])
        return kind, data
    monkeypatch.setattr(proc.queue, "get_nowait", get_nowait)
    real_poll, real_handle = runs.poll, runs.handle

    def poll():
        turns[0] += 1
        real_poll()

    def handle(kind, data, key):
        if kind == "done":
            shown.append(turns[0])
        real_handle(kind, data, key)
    monkeypatch.setattr(runs, "poll", poll)
    monkeypatch.setattr(runs, "handle", handle)
    runs.proc, runs.msgq, runs.key = proc, proc.queue, "key"
    app.root.after(1, runs.poll)
    assert pump(app, lambda: runs.proc is None, 60)
    assert len(read) == 1 and len(shown) == 1 and shown[0] > read[0]
    assert app.step == "results" and app.result is not None


def test_stop_answers_while_a_flood_of_flow_messages_waits(app, cavity_messages,
                                                          monkeypatch):
    import threading
    project, messages = cavity_messages
    app.load_project(project, None)
    runs = app.runs
    monkeypatch.setattr(runs, "stop_event", threading.Event())
    proc = _Queued(messages)
    runs.proc, runs.msgq, runs.key = proc, proc.queue, "key"
    app.sync_running()
    stop = app.tool_buttons["stop"]
    assert stop.instate(["!disabled"])
    left = []
    real_poll = runs.poll

    def poll():
        real_poll()
        if not left:
            # the user presses Stop once the first slice has been handled
            app.root.after_idle(lambda: (left.append(proc.queue.qsize()), stop.invoke()))
    monkeypatch.setattr(runs, "poll", poll)
    app.root.after(1, runs.poll)
    assert pump(app, lambda: runs.stop_event.is_set(), 60)
    # Stop was heard with most of the run's messages still waiting
    assert left and left[0] > len(messages) // 2
    assert proc.queue.qsize() > 0 and runs.stopping


def test_a_run_with_warnings_says_so_in_the_log_status_and_summary(app, boxes):
    p = lid_cavity(6, steady=False, dt=0.05, steps=3, max_outer=1)
    app.load_project(p, None)
    app.generate_mesh(wait=True)
    app.solve(wait=True)
    # the third step starts from the first two extrapolated and meets the tolerance at once
    warned = ("2 of 3 time steps ended at the limit of 1 outer iterations with residuals "
              "above the tolerance 1e-06, so the flow lags in those steps: raise the outer "
              "iterations per step or take a smaller time step (Solve step).")
    assert app.result["warnings"] == [warned]
    assert app.solve_status.endswith(", with warnings (see the messages).")
    assert app.status_left.cget("text") == app.solve_status
    log = app.msg
    at = log.search(warned, "1.0", stopindex="end")
    assert at and "warn" in log.tag_names(at)
    assert app.bottom_shown() and app.bottom.index("current") == 0
    summary = app.panel.summary
    at = summary.search(warned, "1.0", stopindex="end")
    assert at and "warn" in summary.tag_names(at) and not boxes.calls


def test_done_and_error_messages(app, boxes):
    app.view_state["field"] = "x"
    result = {"fields": {}, "default": None, "elapsed": 12.345,
              "residuals": np.array([[1, 1.0, 1.0, 0.0], [2, 0.5, 0.5, 0.0]])}
    shown = []
    app.show_step = lambda step, save=True: shown.append(step)
    app._handle("done", result, "key-1")
    assert (app.result, app.result_key, app.view_state) == (result, "key-1", {})
    assert app.solve_status == "Solved in 12.3 s." and shown == ["results"]
    assert app.residuals == [(1, 1.0, 1.0, 0.0), (2, 0.5, 0.5, 0.0)]
    long = "x" * 500 + "y" * 2500
    app._handle("error", long, "key-2")
    assert app.solve_status == "Solve failed." and boxes.calls[-1] == ("showerror", "Solve",
                                                                       "y" * 2500)
    assert long in app.msg.get("1.0", "end") and app.result is result
    n = len(boxes.calls)
    app._handle("error", "The solver stopped.", "key-2")
    app._handle("nonsense", None, "key-2")
    assert len(boxes.calls) == n


@pytest.mark.parametrize("warnings", [[], ["1 of 9 time steps ended at the limit."]])
def test_a_stopped_run_says_so_in_the_status_line(app, boxes, warnings):
    # a flow run stopped by the user read "Solved in 6.4 s."
    result = {"fields": {}, "default": None, "elapsed": 6.43, "stopped": True,
              "warnings": warnings}
    shown = []
    app.show_step = lambda step, save=True: shown.append(step)
    app._handle("done", result, "key-1")
    assert app.solve_status == "Stopped after 6.4 s; the partial solution is shown."
    assert app.result is result and shown == ["results"] and not boxes.calls


@pytest.mark.parametrize("step", ["mesh", "solve"])
def test_a_solve_that_meshes_first_shows_the_new_mesh_while_it_runs(app, boxes, monkeypatch,
                                                                     step):
    from qorvane.gui import runner
    _ready_static(app)
    old = app.mesh
    app.project["mesh"].update(nx=20, ny=4)
    app.show_step(step, save=False)
    shown = []
    real = app.viewer.mesh
    monkeypatch.setattr(app.viewer, "mesh", lambda m, *a, **k: (shown.append(m), real(m, *a, **k)))
    monkeypatch.setattr(runner, "worker", sleeper)
    app.solve()
    assert pump(app, lambda: app.runs.mesh is app.mesh and app.mesh is not old, 60)
    assert shown and shown[-1] is app.mesh and app.step == step
    proc = app.proc
    assert pump(app, lambda: proc.pid is not None and proc.is_alive())
    app.stop()
    assert pump(app, lambda: app.proc is None)


def test_a_meshing_declined_for_memory_replaces_a_former_failure_in_the_status(
        app, boxes, monkeypatch):
    from qorvane import hostreport
    from qorvane.gui import runner
    app.set_status("Meshing failed.")
    monkeypatch.setattr(runner, "mesh_estimate", lambda p, limit=None: (1e9, 1e12))
    monkeypatch.setattr(hostreport, "available_ram", lambda: 1e9)
    boxes.answers["askyesno"] = False
    app.generate_mesh()
    assert not app.meshing
    assert app.status_left.cget("text") == ("Meshing not started: the mesh would need more "
                                            "memory than is free.")


def test_a_flow_run_start_lays_the_window_out_once(app, monkeypatch):
    # Solve opens the residual pane: the view is laid out and drawn once, at the size
    # the pane's sash leaves it (not first at the size it has before the sash moves),
    # and the empty residual plot that already shows is not made again.
    from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg

    from qorvane.gui import runner
    from qorvane.gui import templates as T
    app.load_project(T.cavity_cfd(), None)
    app.generate_mesh(wait=True)
    app.toggle_bottom(False)
    app.root.update()
    monkeypatch.setattr(runner, "worker", sleeper)
    view = app.viewer.canvas
    drawn, laid = [], []
    real = FigureCanvasTkAgg.draw
    monkeypatch.setattr(FigureCanvasTkAgg, "draw", lambda self: (
        drawn.append((self, self.get_tk_widget().winfo_height())), real(self)))
    real_layout = type(app.viewer)._layout
    monkeypatch.setattr(type(app.viewer), "_layout",
                        lambda self: (laid.append(1), real_layout(self)))
    app.solve()
    assert app.bottom_shown() and app.proc is not None
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        app.root.update()
    height = view.get_tk_widget().winfo_height()
    assert [h for c, h in drawn if c is view] == [height] and len(laid) == 1
    # what was painted is the view's picture at that size
    shown = np.asarray(view.buffer_rgba()).copy()
    real(view)
    assert np.array_equal(shown, np.asarray(view.buffer_rgba()))
    app.stop()
    assert pump(app, lambda: app.proc is None)


@pytest.mark.parametrize("steady, sentence", [
    (True, "The flow solution diverged at iteration "),
    (False, "The flow solution diverged in time step "),
])
def test_a_flow_that_diverges_ends_with_a_sentence_not_a_traceback(app, boxes, steady,
                                                                   sentence):
    # a lid at 1e15 m/s: the velocities overflow within a few iterations or steps (at 1e8 m/s
    # and steps of 1 s, a Courant number of 1e9, whether 20 steps overflow is chance)
    p = lid_cavity(16, "1e15", steady=steady, dt=1.0, steps=20)
    app.load_project(p, None)
    app.generate_mesh(wait=True)
    app.solve()
    assert pump(app, lambda: app.proc is None, 90)
    [(kind, title, text)] = boxes.calls
    assert (kind, title) == ("showerror", "Solve") and text.startswith(sentence), text
    assert "Traceback" not in text and "\n(the solution diverged at " in text
    assert app.solve_status == "Solve failed." and app.result is None


@pytest.mark.parametrize("alpha_u", [1.5, 0.0, -0.2])
def test_a_velocity_relaxation_out_of_range_is_refused_by_its_label(app, boxes, alpha_u):
    p = lid_cavity(6, alpha_u=alpha_u)
    app.load_project(p, None)
    app.generate_mesh(wait=True)
    app.solve(wait=True)
    # the solver's own words named its keyword: 'alpha_u must be in (0, 1]'; then the run
    # refused it only once its process had started: F5's check names it
    [(kind, _title, text)] = boxes.calls
    assert kind == "showwarning" and text == (
        "Please fix these first:\n\n- Velocity relaxation: enter a number above 0 and at most "
        "1, or leave it blank for the adaptive relaxation"), text
    assert app.result is None and app.proc is None


def crasher(project, spec, queue, stop_event):
    os.kill(os.getpid(), signal.SIGSEGV)


@pytest.mark.parametrize("worker, text", [
    (exit_three, "The solver process ended unexpectedly (exit code 3)."),
    # a crash is not blamed on memory
    (crasher, "The solver process ended unexpectedly (exit code -11, SIGSEGV)."),
])
def test_a_solver_that_ends_unexpectedly_is_a_failure_with_a_box(app, boxes, monkeypatch,
                                                                  worker, text):
    from qorvane.gui import runner
    _ready_static(app)
    monkeypatch.setattr(runner, "worker", worker)
    app.solve()
    assert pump(app, lambda: app.proc is None)
    assert app.solve_status == "Solve failed." and text in app.msg.get("1.0", "end")
    assert "memory" not in app.msg.get("1.0", "end")
    assert boxes.calls[-1] == ("showerror", "Solve", text)


@pytest.mark.parametrize("solver, body, sentences", [
    # a plastic run's bad load-step count was listed twice
    ({"load_steps": 2.5}, {}, ["Load steps: enter a whole number from 1 to 1000"]),
    # the solver's refusal came only after the run started
    ({"large_deflection": True}, {"thermal_on": True, "temperature": 80.0},
     ["thermal strain is available in linear static and buckling analyses, not in "
      "large-deformation analysis"]),
])
def test_solve_warns_of_the_set_up_problems_each_once(app, boxes, monkeypatch, solver, body,
                                                      sentences):
    from qorvane.gui import runner
    _ready_static(app)
    if "load_steps" in solver:
        app.project["analysis"] = "plastic"
    app.project["solver"].update(solver)
    app.project["body"].update(body)
    monkeypatch.setattr(runner, "solve", lambda *a, **k: pytest.fail("solved"))
    app.solve(wait=True)
    (name, _title, message), = boxes.calls
    assert name == "showwarning"
    assert message.split("\n\n- ", 1)[1].split("\n- ") == sentences


def _gmsh_children():
    """The processes this one started that run Gmsh now (their own sessions)."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == os.getpid() and fields[0] != "Z" \
                and any(b"gmsh" in os.path.basename(w) for w in words):
            out.append(int(pid))
    return out


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_quit_while_meshing_leaves_no_gmsh_run(app, boxes):
    # the window went, its Gmsh run went on meshing (in a session of its own, so past
    # the process's end too) into the work folder the quit had removed
    from qorvane import geometry
    if geometry.find_gmsh() is None:
        pytest.skip("needs Gmsh")
    p = P.new_project("static", 3, blank=True)
    p["geometry"]["features"] = [{"name": "Box", "kind": "box", "op": "add", "params": {
        "x": 0, "y": 0, "z": 0, "dx": 0.1, "dy": 0.04, "dz": 0.02}}]
    p["mesh"].update(element="tet4", size=0.0006)
    app.load_project(p, None)
    app.mesher.generate()
    assert pump(app, lambda: _gmsh_children() or not app.mesher.running)
    running = _gmsh_children()
    if not running:
        pytest.skip("Gmsh ended before the window was closed")
    boxes.answers["askyesnocancel"] = False
    app.quit()
    end = time.monotonic() + 2
    while time.monotonic() < end and set(running) & set(_gmsh_children()):
        time.sleep(0.05)
    assert not set(running) & set(_gmsh_children())


# (analysis, the step gone to while the mesh is made, its field, where the project keeps it,
# typed, and whether the mesh is asked for with the Geometry step to show next, as Name faces
# and the geometry files ask for it)
TYPED_WHILE_MESHING = [
    ("static", "mesh", lambda p: p.nx, ("mesh", "nx"), "23", ""),
    ("modal", "solve", lambda p: p.v["modes"], ("solver", "modes"), "12", ""),
    ("modal", "solve", lambda p: p.v["modes"], ("solver", "modes"), "12", "geometry"),
]


def _mesh_held(monkeypatch):
    """An event the window's mesh waits for (30 s at most) before it is made."""
    import threading
    from qorvane.gui import _meshing
    typed_in = threading.Event()
    build = _meshing.runner.build_mesh

    def held(*args, **kw):
        typed_in.wait(30)
        return build(*args, **kw)
    monkeypatch.setattr(_meshing.runner, "build_mesh", held)
    return typed_in


@pytest.mark.parametrize("analysis, step, var_of, path, typed, how", TYPED_WHILE_MESHING)
def test_a_number_typed_while_the_mesh_is_made_is_kept_when_it_is_ready(
        make_app, monkeypatch, analysis, step, var_of, path, typed, how):
    # the step built anew for the new mesh dropped the text typed meanwhile
    from tests.gui._appwin import new_at_step
    from tests.gui._tk import KEY_NAMES, click, entry_of, press_keys
    typed_in = _mesh_held(monkeypatch)
    a = new_at_step(make_app(), "mesh", analysis)
    a.mesher.request(then=(lambda: a.show_step("geometry", save=False)) if how else None)
    assert a.mesher.running, a.msg.get("1.0", "end")
    a.show_step(step)
    entry = entry_of(a.form.inner, var_of(a.panel))
    click(a.root, entry)
    press_keys(a.root, entry, ["Control-a"] + [KEY_NAMES.get(c, c) for c in typed])
    typed_in.set()
    assert pump(a, lambda: not a.mesher.running, 60)
    a.root.update()
    section, key = path
    assert a.project[section][key] == int(typed)
    assert a.dirty and "*" in a.root.title()
    a.show_step(step)
    assert var_of(a.panel).get() == typed


@pytest.mark.parametrize("leave", [["Tab"], []])
def test_a_refused_text_typed_while_the_mesh_is_made_is_logged_when_it_is_ready(
        make_app, monkeypatch, leave):
    # the field left meanwhile (its text marked as refused), the step built anew for the new
    # mesh dropped the text without a word
    from tests.gui._appwin import new_at_step
    from tests.gui._tk import click, entry_of, press_keys
    typed_in = _mesh_held(monkeypatch)
    a = new_at_step(make_app(), "mesh")
    a.mesher.request()
    assert a.mesher.running, a.msg.get("1.0", "end")
    entry = entry_of(a.form.inner, a.panel.nx)
    click(a.root, entry)
    press_keys(a.root, entry, ["Control-a", "t", "e", "n"] + leave)
    typed_in.set()
    assert pump(a, lambda: not a.mesher.running, 60)
    a.root.update()
    assert a.project["mesh"]["nx"] == 40 and a.panel.nx.get() == "40"
    why = "Divisions along x: 'ten' is not a number. The project keeps 40."
    assert a.msg.get("1.0", "end").count(why) == 1
