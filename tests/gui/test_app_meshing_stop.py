"""Meshing in the real window with a real Gmsh: its stage in the status line,
Stop (which kills Gmsh and keeps the former mesh), and a Gmsh killed from
outside."""

import os
import signal
import subprocess
import time

import pytest

from qorvane import geometry
from qorvane.gui import templates as T

pytestmark = [pytest.mark.skipif(geometry.find_gmsh() is None, reason="no gmsh program"),
              pytest.mark.usefixtures("home", "boxes")]


def _spinning_bracket():
    """The bracket with a circle extruded across it on which Gmsh's union spins."""
    from qorvane import sketch

    p = T.bracket_design_3d()
    circle = sketch.new("XY", 0.0)
    sketch.circle(circle, 0.0019806763285024156, 0.007705314009661836, 0.05881830488321336)
    p["geometry"]["features"].append({"name": "Extrude 1", "kind": "extrude", "op": "add",
                                      "params": {"sketch": circle, "depth": 0.01}})
    return p


def pump(app, ready, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end and not ready():
        app.root.update()
        time.sleep(0.02)
    return ready()


@pytest.fixture
def started(make_app, monkeypatch):
    """A window with a meshed bracket and the Gmsh processes it starts
    from then on: (app, processes)."""
    app = make_app()
    p = T.bracket_3d()
    p["mesh"].update(element="tet4", refine=[])
    app.load_project(p, None)
    app.show_step("mesh", save=False)
    app.generate_mesh(wait=True)
    assert app.mesh is not None
    procs = []
    real = subprocess.Popen

    def popen(*args, **kw):
        proc = real(*args, **kw)
        procs.append(proc)
        return proc

    monkeypatch.setattr(geometry.subprocess, "Popen", popen)
    app.project["mesh"]["size"] = 0.0007
    app.show_step("mesh", save=False)
    return app, procs


def test_stop_ends_gmsh_and_keeps_the_former_mesh(started, boxes):
    app, procs = started
    mesh, key = app.mesh, app.mesh_key
    app.generate_mesh()
    assert app.meshing
    # Gmsh's stage shows while it meshes, and Stop is offered
    assert pump(app, lambda: app.solve_status in ("Meshing: faces ...", "Meshing: volumes ..."))
    assert app.tool_buttons["stop"].instate(["!disabled"])
    app.root.event_generate("<Shift-F5>")
    assert pump(app, lambda: not app.meshing)
    assert app.solve_status == "Meshing stopped; the former mesh is kept."
    assert (app.mesh, app.mesh_key) == (mesh, key)
    assert not boxes.titles("showerror") and procs
    assert all(p.returncode is not None for p in procs)
    assert app.tool_buttons["stop"].instate(["disabled"])
    assert "Meshing stopped; the former mesh is kept." in app.msg.get("1.0", "end")


def test_a_gmsh_killed_from_outside_is_named_in_a_sentence(started, boxes):
    app, procs = started
    mesh = app.mesh
    app.generate_mesh()
    assert pump(app, lambda: app.solve_status in ("Meshing: faces ...", "Meshing: volumes ..."))
    os.killpg(procs[-1].pid, signal.SIGKILL)
    assert pump(app, lambda: not app.meshing)
    assert app.solve_status == "Meshing failed." and app.mesh is mesh
    title, text = boxes.calls[-1][1:]
    assert title == "Mesh" and "Gmsh ended unexpectedly (signal SIGKILL)" in text
    assert "run out of memory" in text and "Info" not in text


def test_a_design_whose_feature_the_build_refused_is_meshed_by_no_gmsh_run(make_app, boxes,
                                                                           monkeypatch):
    # The bracket with a circle whose union OpenCASCADE spins on: the Design build
    # refuses the feature after its computing limit; the Mesh step then ran the whole
    # script in the gmsh program, which spun until the meshing time limit.
    import collections
    import copy

    from qorvane.cad import kernel, session

    if not session.available():
        pytest.skip("needs the gmsh module")
    a = make_app()
    p = _spinning_bracket()
    a.load_project(p, None)
    monkeypatch.setattr(kernel, "_STOPPED", collections.OrderedDict())
    monkeypatch.setattr(session.session(), "cpu", 3)
    # the build the Design workspace shows
    refused = kernel.build(copy.deepcopy(a.document.project["geometry"])).error
    assert session.stopped(refused)
    monkeypatch.setattr(geometry, "_run", lambda *args, **kwargs: pytest.fail("gmsh ran"))
    a.mesher.generate(wait=True)
    a.root.update()
    assert a.session.mesh is None
    assert boxes.calls[-1] == ("showerror", "Mesh", "Meshing failed:\n\n" + str(refused))


def test_a_spinning_design_opened_and_meshed_stops_on_the_time_of_its_shape(make_app, boxes,
                                                                             monkeypatch):
    # Opened in a new window and meshed before any Design build: the gmsh program
    # spun on the union until the meshing time limit; the status line's progress
    # still hears the program.
    from qorvane import geostore

    monkeypatch.setattr(geometry, "_time_limit", lambda: 60.0)
    monkeypatch.setattr(geostore, "FEATURE_CPU_S", 0.5, raising=False)
    a = make_app()
    p = _spinning_bracket()
    a.load_project(p, None)
    a.mesher.generate(wait=True)
    a.root.update()
    assert a.session.mesh is None
    assert boxes.calls[-1][:2] == ("showerror", "Mesh")
    assert ("Meshing failed:\n\nGmsh computed for over 4 s building the part's shape and was "
            "stopped before meshing: one of its features does not finish") in boxes.calls[-1][2]


def test_a_spinning_feature_whose_sketch_is_opened_and_kept_is_refused_at_once(make_app, boxes,
                                                                            monkeypatch):
    # The feature's sketch (made by a script, without relations or dimensions) opened in
    # the editor and kept, then OK: the editor gives every sketch those lists, the same
    # shape, and the display ran the feature again for its whole computing limit.
    import collections
    import copy

    from qorvane.cad import kernel, session
    from qorvane.gui import _background

    if not session.available():
        pytest.skip("needs the gmsh module")
    a = make_app()
    p = _spinning_bracket()
    # the values the form writes when it is left with OK
    p["geometry"]["features"][-1]["params"].update(mode="blind", reverse=False, draft=0.0,
                                                   draft_out=False)
    p["geometry"]["features"][-1]["uid"] = "Extrude 1"
    a.load_project(p, None)
    monkeypatch.setattr(kernel, "_STOPPED", collections.OrderedDict())
    monkeypatch.setattr(session.session(), "cpu", 3)
    refused = kernel.build(copy.deepcopy(a.document.project["geometry"])).error
    assert session.stopped(refused)
    a.show_step("geometry", save=False)
    ws = a.panel.ws
    at = refused.index
    ws.edit_feature_sketch(at, 0)
    assert pump(a, lambda: ws.editor is not None and ws.editor._fitted)
    ws.exit_sketch()
    assert pump(a, lambda: ws.mode == "property")
    ws.prop.ok()
    # the window's builds after it have ended (each refused at once)
    assert pump(a, lambda: not ws.builder.busy() and _background._workers == 0, 20)
    g = a.document.project["geometry"]
    assert g["features"][at]["params"]["sketch"]["relations"] == []
    again = kernel.stopped_feature(g)
    assert (again.index, str(again)) == (at, str(refused))


def test_a_design_meshed_into_a_stop_is_refused_at_once_by_the_design_workspace(make_app, boxes,
                                                                              monkeypatch):
    # Opened and meshed first (through the CAD session: a rounding picked by name follows
    # the spinning union), then the Design workspace: it gives every feature its uid, and
    # the feature's form left with OK writes its values in; each made the display run
    # the feature again for its whole computing limit.
    import collections

    from qorvane.cad import kernel, session
    from qorvane.gui import _background

    if not session.available():
        pytest.skip("needs the gmsh module")
    a = make_app()
    p = _spinning_bracket()
    at = len(p["geometry"]["features"]) - 1
    p["geometry"]["features"].append({
        "name": "Round", "kind": "fillet", "op": "modify", "params": {
            "radius": 0.001, "edges": [{"name": "Extrude 1:end|Extrude 1:side:L1",
                                        "box": [0] * 6}]}})
    a.load_project(p, None)
    monkeypatch.setattr(kernel, "_STOPPED", collections.OrderedDict())
    shared = session.session()
    with monkeypatch.context() as m:
        m.setattr(shared, "cpu", 3)
        a.mesher.generate(wait=True)
        a.root.update()
    said = boxes.calls[-1]
    assert said[:2] == ("showerror", "Mesh") and session.STOPPED in said[2]
    radius = repr(0.05881830488321336)
    ran = []
    for method in ("geo", "feature"):
        real = getattr(shared, method)
        monkeypatch.setattr(shared, method, lambda text, *args, real=real, **kwargs: (
            ran.append(1) if radius in text else None, real(text, *args, **kwargs))[1])

    def settled():
        return pump(a, lambda: not ws.builder.busy() and _background._workers == 0, 120)

    a.show_step("geometry", save=False)
    ws = a.panel.ws
    assert settled()
    g = a.document.project["geometry"]
    assert all(f.get("uid") for f in g["features"]) and not ran
    ws.edit_feature(at)
    assert pump(a, lambda: ws.mode == "property")
    ws.prop.ok()
    assert settled()
    g = a.document.project["geometry"]
    assert g["features"][at]["params"]["mode"] == "blind" and not ran
    again = kernel.stopped_feature(g)
    assert again.index == at and session.STOPPED in str(again)
