"""Designs built in a real Gmsh session: names and their stability, picks,
holes, cylinders, exact mass, curve point counts, the display mesh, queries,
export read back by a fresh Gmsh process, drafts and modelled threads."""

import collections
import copy
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np
import pytest

from qorvane import geometry, geostore as G, sketch
from qorvane.cad import kernel as K
from qorvane.cad import session as sess

pytestmark = pytest.mark.skipif(not sess.available() or geometry.find_gmsh() is None,
                                reason="needs the gmsh module and program")

CAD = os.path.join(os.path.dirname(os.path.dirname(__file__)), "data", "cad")


def F(kind, name=None, op="add", **params):
    return {"name": name or kind.title(), "kind": kind, "op": op, "params": params}


def rect(w, h, x=0.0, y=0.0, plane="XY", offset=0.0):
    sk = sketch.new(plane, offset)
    sketch.rectangle(sk, x, y, w, h)
    return sk


def pad(w=0.1, h=0.05, d=0.02, name="Pad"):
    return F("extrude", name, sketch=rect(w, h), depth=d)


def rod(r=0.01, d=0.05):
    sk = sketch.new("XY")
    sketch.circle(sk, 0, 0, r)
    return F("extrude", "Rod", sketch=sk, depth=d)


def design(*feats):
    g = G.empty(3)
    g["features"] = list(feats)
    return g


def volume(s):
    return K.mass_properties(s)["volume"]


def names(part):
    return [f.name for f in part.faces.values()], [e.name for e in part.edges.values()]


# ---------------------------------------------------------------- names

def test_extruded_rectangle_names_its_sides_after_the_lines_and_rebuilds_alike(s):
    g = design(pad())
    before = copy.deepcopy(g)
    p = K.build(g, s=s)
    assert p.error is None and p.built == 1 and p.size == pytest.approx(0.1)
    faces, edges = names(p)
    assert sorted(faces) == ["Pad:end", "Pad:side:L1", "Pad:side:L2", "Pad:side:L3",
                             "Pad:side:L4", "Pad:start"]
    assert "Pad:side:L1|Pad:start" in edges and len(edges) == 12
    assert p.face_named("Pad:side:L1").area == pytest.approx(0.1 * 0.02)
    assert p.face_named("Pad:end").com[2] == pytest.approx(0.02)
    assert p.bodies == {"Body 1": [1]} and set(p.face_body) == set(p.faces)
    assert list(p.times) == [0] and g == before
    assert names(K.build(g, s=s)) == (faces, edges)


def test_a_sketch_of_many_rectangles_names_every_side_after_its_line(s):
    # enough role points that the namer finds them through its grid of cells
    sk = sketch.new("XY")
    lines = {}
    for i in range(12):
        x, y = 0.03 * (i % 4), 0.03 * (i // 4)
        pids, lids = sketch.rectangle(sk, x, y, 0.02, 0.01 + 0.001 * i)
        for a, b, lid in zip(pids, pids[1:] + pids[:1], lids):
            ends = [sketch.entity(sk, pid) for pid in (a, b)]
            lines[lid] = [(e["x"], e["y"]) for e in ends]
    p = K.build(design(F("extrude", "Pad", sketch=sk, depth=0.01)), s=s)
    assert p.error is None and len(p.faces) == 12 * 6
    sides = [f for f in p.faces.values() if f.name.startswith("Pad:side:")]
    assert sorted(f.name for f in sides) == sorted(f"Pad:side:{lid}" for lid in lines)
    for f in sides:
        (x0, y0), (x1, y1) = lines[f.name.split(":")[-1]]
        assert f.box[:2] == pytest.approx([min(x0, x1), min(y0, y1)], abs=1e-6)
        assert f.box[3:5] == pytest.approx([max(x0, x1), max(y0, y1)], abs=1e-6)
    caps = sorted(f.name for f in p.faces.values() if f not in sides)
    # the caps of the twelve regions: one name each, numbered by place (along x, then y)
    assert caps == sorted([f"Pad:end#{k}" for k in range(1, 13)]
                          + [f"Pad:start#{k}" for k in range(1, 13)])
    ends = [p.face_named(f"Pad:end#{k}").com for k in range(1, 13)]
    assert [tuple(np.round(c[:2], 4)) for c in ends] == sorted(tuple(np.round(c[:2], 4))
                                                             for c in ends)
    assert p.face_named("Pad:end", near=[0.09, 0.06, 0.01]).name == "Pad:end#12"


def test_names_off_leave_faces_and_edges_empty(s):
    p = K.build(design(pad()), names=False, s=s)
    assert p.faces == {} and p.edges == {} and list(p.times) == [0]
    assert p.bodies == {"Body 1": [1]} and len(p.face_body) == 6 and p.mesh is None


def test_fillet_stays_on_its_edge_when_the_width_changes(s):
    g = design(pad())
    p = K.build(g, s=s)
    edge = p.edge_named("Pad:side:L1|Pad:start")
    g["features"].append(F("fillet", "Round", radius=0.005, edges=[p.pick("edges", edge.tag)]))
    g["features"][0]["params"]["sketch"] = rect(0.1, 0.06)
    p = K.build(g, s=s)
    assert p.error is None and p.built == 2
    removed = 0.005 ** 2 * (1 - math.pi / 4)
    # along the 0.1 m edge, not one of the 0.06 m ones
    assert volume(s) == pytest.approx(0.1 * 0.06 * 0.02 - removed * 0.1, rel=1e-9)
    assert p.face_named("Round:round:Pad:side:L1|Pad:start").type == "Cylinder"


def test_a_pick_whose_feature_is_gone_stops_the_build(s):
    boss = F("extrude", "Boss", sketch=rect(0.02, 0.02, 0.04, 0.015, offset=0.02), depth=0.01)
    g = design(pad(), boss)
    p = K.build(g, s=s)
    edge = p.edge_named("Boss:end|Boss:side:L1")
    g["features"].append(F("fillet", "Round", radius=0.002, edges=[p.pick("edges", edge.tag)]))
    assert K.build(g, s=s).error is None
    del g["features"][1]
    p = K.build(g, s=s)
    assert p.error.index == 1
    assert str(p.error).endswith("edge 1 (Boss:end|Boss:side:L1) is no longer there; edit the "
                                 "feature and pick it again")
    assert p.built == 1 and sorted(p.times) == [0]
    assert volume(s) == pytest.approx(0.1 * 0.05 * 0.02)


def test_failing_feature_keeps_the_part_before_it_and_the_designs_key(s):
    bad = F("fillet", "Round", radius=0.002, edges=[{"name": "Nowhere", "box": [9] * 6}])
    g = design(pad(), F("extrude", "Boss", sketch=rect(0.01, 0.01, offset=0.02), depth=0.01),
               bad, pad(name="Later"))
    p = K.build(g, s=s, display=(0.01, 36))
    assert p.error.index == 2 and p.built == 2 and sorted(p.times) == [0, 1]
    assert p.mesh is not None and p.mesh.exact["volume"] == pytest.approx(1e-4 + 1e-6)
    assert s.model_key == K.model_key(g)
    sent = s.requests
    with s.build_lock:
        assert K.ensure(g, s) is s
    assert s.requests == sent


def test_an_expression_that_cannot_be_worked_out_keeps_the_part_before_it(s):
    boss = F("extrude", "Boss", sketch=rect(0.01, 0.01, offset=0.02), depth=0.01)
    boss["expr"] = {"depth": {"text": "gone * 2", "unit": "mm"}}
    g = design(pad(), boss)
    g["parameters"] = [{"name": "t", "expr": "4 mm"}]
    p = K.build(g, s=s)
    assert p.error.index == 1 and str(p.error) == "Boss: unknown name 'gone'"
    assert p.built == 1 and volume(s) == pytest.approx(1e-4)
    g["features"][1]["suppressed"] = True           # left out, it stops nothing
    p = K.build(g, s=s)
    assert p.error is None and p.built == 1 and volume(s) == pytest.approx(1e-4)


def test_feature_that_gmsh_never_ends_fails_alone_and_the_next_builds_go_on(s):
    # A circle of this radius extruded across the angle bracket makes
    # OpenCASCADE's merge of the union's faces spin for good (a radius 1e-10 m
    # off builds in a second): the feature fails by its computing time, the part
    # before it is shown, and the session serves the next builds at once.
    from qorvane.gui import templates

    g = templates.bracket_design_3d()["geometry"]
    bracket = K.build(g, s=s, display=(0.01, 28))
    circle = sketch.new("XY", 0.0)
    sketch.circle(circle, 0.0019806763285024156, 0.007705314009661836, 0.05881830488321336)
    spun = copy.deepcopy(g)
    spun["features"].append(F("extrude", "Extrude 1", sketch=circle, depth=0.01))
    pid, s.cpu = s.pid, 3
    try:
        p = K.build(spun, s=s, display=(0.01, 28))
        assert p.error is not None and p.error.index == len(g["features"])
        assert str(p.error).startswith("Extrude 1: Gmsh stopped on this feature (it computed "
                                       "for over 3 s")
        assert s.pid == pid
        assert p.mesh.exact["volume"] == pytest.approx(bracket.mesh.exact["volume"], rel=1e-12)
        assert names(p) == names(bracket)
        sent = s.requests
        again = K.build(spun, s=s)  # the same feature in the same state: refused again
        assert str(again.error) == str(p.error) and s.requests - sent < 10
    finally:
        s.cpu = None
    back = K.build(g, s=s, display=(0.01, 28))
    assert back.error is None and names(back) == names(bracket) and s.pid == pid


def _spinning_bracket():
    """The bracket design with a pad whose union with it spins the engine, and its index."""
    from qorvane.gui import templates

    p = templates.bracket_design_3d()
    g = p["geometry"]
    circle = sketch.new("XY", 0.0)
    sketch.circle(circle, 0.0019806763285024156, 0.007705314009661836, 0.05881830488321336)
    g["features"].append(F("extrude", "Extrude 1", sketch=circle, depth=0.01))
    return p, g, len(g["features"]) - 1


def test_a_design_whose_feature_stopped_the_engine_is_not_run_by_the_gmsh_program(s, monkeypatch):
    # After the build refused the spinning union, meshing the design (a script's
    # Study.mesh, the window's Mesh step: one function) or drawing a view of it ran
    # the whole script in the gmsh program, which spun until the meshing time limit.
    from qorvane.drawing import part_geometry
    from qorvane.study import Study

    p, g, at = _spinning_bracket()
    monkeypatch.setattr(K, "_STOPPED", collections.OrderedDict())  # what this test learns
    s.cpu = 3
    try:
        refused = K.build(g, s=s).error
    finally:
        s.cpu = None
    assert refused.index == at and sess.stopped(refused)

    def spun(*args, **kwargs):
        raise AssertionError("the gmsh program ran the script it spins on")

    # an export builds without names (the window's and Study's): the feature is not
    # run in the session again, which took another computing limit
    radius = repr(0.05881830488321336)
    with monkeypatch.context() as m:
        for method in ("geo", "feature"):
            real = getattr(s, method)
            m.setattr(s, method, lambda text, *args, real=real, **kwargs: (
                spun() if radius in text else real(text, *args, **kwargs)))
        for names_ in (False, True):
            again = K.build(g, s=s, names=names_)
            assert (again.error.index, str(again.error), again.built) == (at, str(refused), at)

    monkeypatch.setattr(geometry, "_run", spun)
    later = copy.deepcopy(p)
    later["geometry"]["features"].append(pad(name="Later"))
    for make in (lambda: Study.from_project(p).mesh(), lambda: Study.from_project(later).mesh(),
                 lambda: part_geometry(copy.deepcopy(g), 3)):
        with pytest.raises(G.FeatureError) as e:
            make()
        assert (e.value.index, str(e.value)) == (at, str(refused))
    # the part the window shows (the feature rolled back, suppressed or changed) is built
    kept = [dict(g, rollback=at), copy.deepcopy(g), copy.deepcopy(g)]
    kept[1]["features"][at]["suppressed"] = True
    kept[2]["features"][at]["params"]["depth"] = 0.02
    for k in kept:
        assert G.geometry_from_spec(k, 3)[0] is not None


def test_a_stopped_feature_in_a_record_of_another_form_is_not_run_again(s, monkeypatch):
    # A design a script made, meshed (through the session: a rounding picked by name
    # follows) and stopped on its spinning union: the Design workspace gives every
    # feature its uid (its name) when it opens, and a feature form's first OK writes the
    # values it shows into a record made without them. The same script, another record:
    # the display, an export and the next mesh ran the feature again and waited its
    # whole computing limit.
    from qorvane.gui.project import stamp_uids
    from qorvane.study import Study

    p, g, at = _spinning_bracket()
    g["features"].append(F("fillet", "Round", radius=0.001,
                           edges=[{"name": "Extrude 1:end|Extrude 1:side:L1", "box": [0] * 6}]))
    assert G.needs_kernel(g)
    monkeypatch.setattr(K, "_STOPPED", collections.OrderedDict())
    # learnt by a mesh (the Mesh step first, a script's Study.mesh): no build's history
    # holds the session's refusal
    with monkeypatch.context() as m:
        m.setattr(sess.session(), "cpu", 3)
        with pytest.raises(G.FeatureError) as e:
            Study.from_project(copy.deepcopy(p)).mesh()
    refused = e.value
    assert refused.index == at and sess.stopped(refused)
    learnt = collections.OrderedDict(K._STOPPED)

    radius = repr(0.05881830488321336)
    ran = []
    for session_ in (s, sess.session()):
        for method in ("geo", "feature"):
            real = getattr(session_, method)
            monkeypatch.setattr(session_, method, lambda text, *args, real=real, **kwargs: (
                ran.append(1) if radius in text else None, real(text, *args, **kwargs))[1])
    monkeypatch.setattr(geometry, "_run", lambda *args, **kwargs: pytest.fail("gmsh ran"))

    def uids(g):
        stamp_uids(g["features"])
        return g

    def form(i, **values):
        def left_with_ok(g):
            g["features"][i]["params"].update(values)
            g["features"][i].setdefault("uid", g["features"][i]["name"])
            return g
        return left_with_ok

    def both(*changes):
        def since(g):
            for change in changes:
                g = change(g)
            return g
        return since

    def mesh(g):
        try:
            Study.from_project(dict(p, geometry=g)).mesh()
        except G.FeatureError as e:
            return e
        return None

    extrude_form = dict(mode="blind", reverse=False, draft=0.0, draft_out=False)
    cases = [  # (what happened since, the design then, the same shape)
        ("the Design workspace opened", uids, True),
        ("its form left with OK", form(at, **extrude_form), True),
        ("an earlier feature's form left with OK", form(0, draft=0.0, draft_out=False), True),
        ("opened, then its form left with OK", both(uids, form(at, **extrude_form)), True),
        ("its depth changed", form(at, depth=0.02), False),
    ]
    display = lambda g: K.build(g, s=s, display=(0.01, 28)).error  # noqa: E731
    export = lambda g: K.build(g, s=s, names=False).error  # noqa: E731
    # the window shows the part first; a script may mesh it first
    sequences = [("the display, an export, a mesh", (display, export, mesh)), ("a mesh", (mesh,))]
    for what, since, same in cases:
        # another shape is run again (and meshed by the gmsh program)
        for path, makes in sequences if same else [("the display", (display,))]:
            monkeypatch.setattr(K, "_STOPPED", collections.OrderedDict(learnt))
            now = since(copy.deepcopy(g))
            for make in makes:
                del ran[:]
                error = make(copy.deepcopy(now))
                if not same:
                    assert ran and (error is None or error.index > at), (what, path, error)
                    break
                assert error is not None and (error.index, str(error)) == (at, str(refused)), (
                    what, path)
                assert not ran, (what, path)
            if same:
                # known by its record from then on: the gmsh program's runs refuse it
                again = K.stopped_feature(now)
                assert (again.index, str(again)) == (at, str(refused)), (what, path)


def test_a_design_meshed_before_any_build_gives_the_shape_the_engines_time(monkeypatch,
                                                                           tmp_path):
    # A project opened in a new process and meshed (Open then Mesh, a script's
    # Study.mesh) ran the spinning union in the gmsh program until the meshing time
    # limit; the time each feature has in the engine now holds for building the
    # shape there, and the meshing itself keeps its own limit.
    from qorvane.gui import templates
    from qorvane.study import Study

    monkeypatch.setattr(K, "_STOPPED", collections.OrderedDict())  # nothing known yet
    monkeypatch.setattr(geometry, "_time_limit", lambda: 60.0)
    spin = templates.bracket_design_3d()
    circle = sketch.new("XY", 0.0)
    sketch.circle(circle, 0.0019806763285024156, 0.007705314009661836, 0.05881830488321336)
    spin["geometry"]["features"].append(F("extrude", "Extrude 1", sketch=circle, depth=0.01))
    fine = templates.bracket_design_3d()
    fine["mesh"]["size"] = 0.0015  # meshing takes longer than the shape's limit below
    monkeypatch.setattr(G, "FEATURE_CPU_S", None, raising=False)
    free = Study.from_project(copy.deepcopy(fine)).mesh()
    monkeypatch.setattr(G, "FEATURE_CPU_S", 0.05, raising=False)
    limited = Study.from_project(copy.deepcopy(fine)).mesh()
    assert np.array_equal(limited.nodes, free.nodes) and np.array_equal(
        limited.cells, free.cells)
    monkeypatch.setattr(G, "FEATURE_CPU_S", 0.5, raising=False)
    with pytest.raises(RuntimeError, match="building the part's shape and was stopped "
                       "before meshing: one of its features does not finish"):
        Study.from_project(copy.deepcopy(spin)).mesh()
    # a program run by a wrapper of its own gets its limit back too
    wrapper = tmp_path / "gmsh"
    wrapper.write_text('#!/bin/sh\n"%s" "$@"\n' % geometry.find_gmsh())
    wrapper.chmod(0o755)
    with monkeypatch.context() as m:
        m.setenv("QORVANE_GMSH", str(wrapper))
        assert Study.from_project(copy.deepcopy(fine)).mesh().n_cells == free.n_cells
    # a program whose messages the user's Gmsh options turn down cannot be watched
    home = tmp_path / "home"
    home.mkdir()
    (home / ".gmsh-options").write_text("General.Verbosity = 1;\n")
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setattr(G, "FEATURE_CPU_S", 0.05, raising=False)
    monkeypatch.setattr(geometry._ShapeLimit, "HEARD_S", 0.3, raising=False)
    assert Study.from_project(copy.deepcopy(fine)).mesh().n_cells > 0


_TETRA_STL = """solid t
facet normal 0 0 -1
outer loop
vertex 0 0 0
vertex 0 1 0
vertex 1 0 0
endloop
endfacet
facet normal 0 -1 0
outer loop
vertex 0 0 0
vertex 1 0 0
vertex 0 0 1
endloop
endfacet
facet normal -1 0 0
outer loop
vertex 0 0 0
vertex 0 0 1
vertex 0 1 0
endloop
endfacet
facet normal 1 1 1
outer loop
vertex 1 0 0
vertex 0 1 0
vertex 0 0 1
endloop
endfacet
endsolid t
"""


_SPIN = 'Merge "t.stl";\nFor i In {1:1000000000}\nEndFor\n'


@pytest.mark.parametrize("verbosity, script, wrapped, stopped", [
    # a merged file is read before the rest of the shape is built: its "Done reading"
    # gave the program its meshing limit (the spin ran to the time limit)
    (None, _SPIN, False, True),
    # the program run by a shell script of the user's: the shell's own code for the
    # signal was told as Gmsh's failure ("CPU time limit exceeded")
    (None, _SPIN, True, True),
    # the user's options leave the script's own lines but no information: the program
    # never says it has read the script, and its meshing was ended as the shape's
    (3, 'SetFactory("OpenCASCADE");\nBox(1) = {0, 0, 0, 1, 1, 1};\n'
        'Mesh.MeshSizeMax = 0.025;\nPrintf("built");\n', False, False),
])
def test_the_shape_limit_ends_with_the_script_read_and_only_where_the_program_tells_it(
        tmp_path, monkeypatch, verbosity, script, wrapped, stopped):
    home = tmp_path / "home"
    home.mkdir()
    if verbosity is not None:
        (home / ".gmsh-options").write_text(f"General.Verbosity = {verbosity};\n")
    monkeypatch.setenv("HOME", str(home))
    # a program that speaks is watched however long a loaded machine keeps it from its
    # first line; one that says nothing gets its own limit back after a second
    monkeypatch.setattr(geometry._ShapeLimit, "HEARD_S", 60.0 if stopped else 1.0,
                        raising=False)
    work = tmp_path / "run"
    work.mkdir()
    (work / "t.stl").write_text(_TETRA_STL)
    (work / "geometry.geo").write_text(script)
    cmd = [geometry.find_gmsh(), "geometry.geo", "-3", "-o", "geometry.msh"]
    if wrapped:
        wrapper = tmp_path / "gmsh"
        wrapper.write_text('#!/bin/sh\n"%s" "$@"\n' % cmd[0])
        wrapper.chmod(0o755)
        cmd[0] = str(wrapper)
    if stopped:
        with pytest.raises(RuntimeError, match="computed for over 2 s building the part's "
                           "shape and was stopped before meshing"):
            geometry._run(cmd, str(work), timeout=120.0, shape_cpu=2.0)
    else:
        # the meshing takes about 4 s of CPU
        run = geometry._run(cmd, str(work), timeout=120.0, shape_cpu=2.0)
        assert run.returncode == 0 and (work / "geometry.msh").stat().st_size > 1e6


def test_the_shape_limit_holds_for_a_program_the_wrappers_script_started_first(tmp_path,
                                                                              monkeypatch):
    # the user's wrapper script had started the program before the limit was set on the
    # wrapper (a busy machine runs the child first): the spin ran to the time limit
    import time
    monkeypatch.setenv("HOME", str(tmp_path))
    work = tmp_path / "run"
    work.mkdir()
    (work / "t.stl").write_text(_TETRA_STL)
    (work / "geometry.geo").write_text(_SPIN)
    wrapper = tmp_path / "gmsh"
    wrapper.write_text('#!/bin/sh\n"%s" "$@"\n' % geometry.find_gmsh())
    wrapper.chmod(0o755)
    real = geometry._ShapeLimit.__init__

    def late(self, proc, *a):
        deadline = time.monotonic() + 30
        while not geometry._group_members(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        real(self, proc, *a)
    monkeypatch.setattr(geometry._ShapeLimit, "__init__", late)
    monkeypatch.setattr(geometry._ShapeLimit, "HEARD_S", 60.0, raising=False)
    with pytest.raises(RuntimeError, match="computed for over 2 s building the part's "
                       "shape and was stopped before meshing"):
        geometry._run([str(wrapper), "geometry.geo", "-3", "-o", "geometry.msh"], str(work),
                      timeout=120.0, shape_cpu=2.0)


_BOX_4S = 'SetFactory("OpenCASCADE");\nBox(1) = {0, 0, 0, 1, 1, 1};\nMesh.MeshSizeMax = 0.025;\n'


@pytest.mark.parametrize("script, late", [
    # On a loaded machine the reader of the program's lines ran behind it: the program
    # had read its script and was meshing when its shape's limit ended it, and the
    # design was refused as a feature that does not finish.
    (_BOX_4S, True),
    # a script that meshes as it is read: the limit was only lifted when the mesher's
    # first line was heard, and a later name for another of its lines had undone that
    (_BOX_4S + "Mesh 3;\n", False),
], ids=["heard late", "meshes as it is read"])
def test_a_program_that_has_built_its_shape_meshes_past_the_shapes_limit(tmp_path, monkeypatch,
                                                                         script, late):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setattr(geometry._ShapeLimit, "HEARD_S", 60.0, raising=False)
    if late:
        monkeypatch.setattr(geometry._ShapeLimit, "heard", lambda self, line: None)
    else:  # lifted as it is heard, not run again
        monkeypatch.setattr(geometry._ShapeLimit, "read_in", lambda self, out: False,
                            raising=False)
    work = tmp_path / "run"
    work.mkdir()
    # the meshing takes about 4 s of CPU
    (work / "geometry.geo").write_text(script)
    cmd = [geometry.find_gmsh(), "geometry.geo", "-3", "-o", "geometry.msh"]
    run = geometry._run(cmd, str(work), timeout=120.0, shape_cpu=1.0)
    assert run.returncode == 0 and (work / "geometry.msh").stat().st_size > 1e6
    # a shape that does not finish is still told as one
    (work / "t.stl").write_text(_TETRA_STL)
    (work / "geometry.geo").write_text(_SPIN)
    with pytest.raises(RuntimeError, match="computed for over 1 s building the part's "
                       "shape and was stopped before meshing"):
        geometry._run(cmd, str(work), timeout=120.0, shape_cpu=1.0)


def _mapped(p):
    from qorvane.study import Study

    p = copy.deepcopy(p)
    p["mesh"].update(method="mapped", element="hex8", size=0.0015)
    m = Study.from_project(p).mesh()
    return m.nodes, m.cells


def _views(p):
    from qorvane import drawing

    return drawing.model_mesh(drawing.part_geometry(p["geometry"]), 0.001).nodes, None


@pytest.mark.parametrize("run", [_mapped, _views], ids=["mapped mesher", "drawing views"])
def test_the_other_gmsh_runs_of_a_design_give_its_shape_the_engines_time(monkeypatch, run):
    # The mapped mesher's driver and the drawing's views (whose script meshes as it is
    # read) ran a spinning union until the meshing time limit; their meshes are the same
    # with the shape's limit.
    from qorvane.gui import templates

    monkeypatch.setattr(K, "_STOPPED", collections.OrderedDict())  # nothing known yet
    monkeypatch.setattr(geometry, "_time_limit", lambda: 60.0)
    fine = templates.bracket_design_3d()
    monkeypatch.setattr(G, "FEATURE_CPU_S", None, raising=False)
    free = run(fine)
    monkeypatch.setattr(G, "FEATURE_CPU_S", 0.2, raising=False)  # 4 s here: room on a loaded machine
    limited = run(fine)
    assert all(a is b or np.array_equal(a, b) for a, b in zip(free, limited))
    spin = copy.deepcopy(fine)
    circle = sketch.new("XY", 0.0)
    sketch.circle(circle, 0.0019806763285024156, 0.007705314009661836, 0.05881830488321336)
    spin["geometry"]["features"].append(F("extrude", "Extrude 1", sketch=circle, depth=0.01))
    monkeypatch.setattr(G, "FEATURE_CPU_S", 0.5, raising=False)
    with pytest.raises(RuntimeError, match="building the part's shape and was stopped "
                       "before meshing: one of its features does not finish"):
        run(spin)


def test_a_mesh_made_through_the_session_learns_the_feature_that_stopped_the_engine(monkeypatch):
    # A design with picked edges is meshed through the CAD session (the feature's
    # computing limit applies there): the next mesh ran the feature again, and waited
    # the whole limit again.
    from qorvane.gui import templates
    from qorvane.study import Study

    p = templates.bracket_design_3d()
    g = p["geometry"]
    circle = sketch.new("XY", 0.0)
    sketch.circle(circle, 0.0019806763285024156, 0.007705314009661836, 0.05881830488321336)
    g["features"].append(F("extrude", "Extrude 1", sketch=circle, depth=0.01))
    g["features"].append(F("fillet", "Round", radius=0.001,
                           edges=[{"name": "Extrude 1:end|Extrude 1:side:L1", "box": [0] * 6}]))
    assert G.needs_kernel(g)
    monkeypatch.setattr(K, "_STOPPED", collections.OrderedDict())
    shared = sess.session()
    monkeypatch.setattr(shared, "cpu", 3)
    with pytest.raises(G.FeatureError) as first:
        Study.from_project(p).mesh()
    assert first.value.index == len(g["features"]) - 2 and sess.stopped(first.value)
    radius = repr(0.05881830488321336)
    for method in ("geo", "feature"):
        real = getattr(shared, method)
        monkeypatch.setattr(shared, method, lambda text, *args, real=real, **kwargs: (
            pytest.fail("the feature ran again") if radius in text
            else real(text, *args, **kwargs)))
    with pytest.raises(G.FeatureError) as again:
        Study.from_project(p).mesh()
    assert (again.value.index, str(again.value)) == (first.value.index, str(first.value))


def test_a_design_is_refused_for_a_stop_only_while_it_makes_the_same_shape(s, tmp_path,
                                                                          monkeypatch):
    # The stop was known by the feature records alone: a part file saved again (the
    # shape the user mended in another program) kept the design refused at once by the
    # display, the export and every mesh, though it now builds.
    part = tmp_path / "bought.step"
    shutil.copyfile(os.path.join(CAD, "holed_box.step"), part)
    boss = F("extrude", "Boss", sketch=rect(0.01, 0.02, offset=0.03), depth=0.005)
    boss["expr"] = {"depth": "h"}
    g = design(G.import_feature(str(part), 3), boss)
    g["parameters"] = [{"name": "h", "expr": "5 mm"}]
    monkeypatch.setattr(K, "_STOPPED", collections.OrderedDict())
    said = (f"Boss: {sess.STOPPED}it computed for over 40 s, or failed on the shape): change "
            "the feature's size or where it meets the part, then build again")
    K.remember_stop(copy.deepcopy(g), G.FeatureError(1, said))

    def saved_again(g):
        shutil.copyfile(os.path.join(CAD, "holed_box.step"), str(part) + ".new")
        os.replace(str(part) + ".new", part)
        return g

    def parameter(*records):
        return lambda g: dict(g, parameters=[{"name": n, "expr": e} for n, e in records])

    def boss_as(g, change):
        change(g["features"][1])
        return g

    cases = [  # (what happened since, the design then, refused)
        ("read back from the project file", lambda g: json.loads(json.dumps(g)), True),
        # the Parameters table's edits
        ("a parameter added for later features", parameter(("h", "5 mm"), ("w", "3 mm")), True),
        ("the boss's height changed", parameter(("h", "6 mm")), False),
        ("the boss's height given in other words", parameter(("h", "0.5 cm")), True),
        ("the boss suppressed", lambda g: {**g, "features": [
            g["features"][0], dict(g["features"][1], suppressed=True)]}, False),
        ("the boss renamed", lambda g: {**g, "features": [
            g["features"][0], dict(g["features"][1], name="Knob")]}, True),
        # the Design workspace gives a feature made without one its name as its uid
        ("uids given to its features", lambda g: {**g, "features": [
            dict(f, uid=f["name"]) for f in g["features"]]}, True),
        ("the part before it given another uid", lambda g: {**g, "features": [
            dict(g["features"][0], uid="F1a2b3c"), g["features"][1]]}, False),
        # a name its sentence holds as a word is still put before it
        ("the boss renamed to a word of the sentence", lambda g: {**g, "features": [
            g["features"][0], dict(g["features"][1], name="Gmsh")]}, True),
        # the boss's own record in another form of the same shape
        ("its height by another expression of the same value", lambda g: boss_as(
            g, lambda b: b["expr"].update(depth="2 * h / 2")), True),
        ("its height by another expression", lambda g: boss_as(
            g, lambda b: b["expr"].update(depth="h + 1 mm")), False),
        ("a dimension its sketch holds already", lambda g: boss_as(
            g, lambda b: sketch.dimension(b["params"]["sketch"], "distance", ["L1"],
                                          pos=(0.005, -0.002))), True),
        ("a point of its sketch moved", lambda g: boss_as(
            g, lambda b: b["params"]["sketch"]["entities"][1].update(x=0.012)), False),
        # a feature that makes no shape before it
        ("a suppressed feature put before it", lambda g: {**g, "features": [
            g["features"][0], dict(pad(name="Spare"), suppressed=True), g["features"][1]]}, True),
        ("the features after the rollback bar", lambda g: {**g, "rollback": 1}, False),
        # last: the part file is another version from here on
        ("its part file saved again", saved_again, False),
    ]
    for what, since, refused in cases:
        now = since(copy.deepcopy(g))
        built = K.build(now, s=s)
        if refused:
            at = len(now["features"]) - 1
            named = said.replace("Boss", now["features"][at]["name"])
            assert (built.error.index, str(built.error)) == (at, named), what
            with pytest.raises(G.FeatureError, match="Gmsh stopped on this feature"):
                G.geometry_from_spec(copy.deepcopy(now), 3)
        else:
            assert built.error is None, (what, built.error)
            assert G.geometry_from_spec(copy.deepcopy(now), 3)[0] is not None, what
    # built in another dimension the same features make another shape
    K.remember_stop(copy.deepcopy(g), G.FeatureError(1, said), 3)
    assert K.stopped_feature(g, 2) is None and K.stopped_feature(g, 3) is not None


def test_first_feature_failing_gives_an_empty_part(s):
    g = design(F("extrude", "Pad", sketch=rect(0.1, 0.05), depth=0), pad(name="Other"))
    p = K.build(g, s=s, display=(0.01, 36))
    assert p.error is not None and p.error.index == 0 and p.built == 0
    assert (p.geo, p.mesh, p.faces, p.bodies, p.face_body, p.size) == (None, None, {}, {}, {}, 1.0)
    assert s.model_key == K.model_key(g)


def test_ensure_builds_only_for_another_key(s):
    g = design(pad())
    K.build(g, s=s, names=False, display=(0.02, 8))
    sent = s.requests
    K.ensure(g, s)
    assert s.requests == sent
    g2 = design(pad(d=0.03))
    K.ensure(g2, s)
    assert s.model_key == K.model_key(g2) and volume(s) == pytest.approx(1.5e-4)


# ---------------------------------------------------------------- holes and cylinders

def test_blind_hole_names_its_wall_and_tip(s):
    sk = sketch.new("XY", 0.02)
    sketch.add_point(sk, 0.05, 0.025)
    g = design(pad(), F("hole", "Drill", sketch=sk, size="custom", diameter=0.006, depth=0.01))
    p = K.build(g, s=s)
    assert p.error is None
    wall, tip = p.face_named("Drill:hole1:wall"), p.face_named("Drill:hole1:tip")
    assert wall.type == "Cylinder" and wall.area == pytest.approx(math.pi * 0.006 * 0.01)
    assert tip.type == "Cone"


def test_side_of_an_extruded_circle_is_a_cylinder(s):
    p = K.build(design(rod()), s=s)
    side = p.face_named("Rod:side:C1")
    # a full circle reaches the session as a circle on every Gmsh, not an ellipse
    assert side.type == "Cylinder"
    with s.build_lock:
        info = K.entity_info(s, 2, side.tag)
        assert info["type"] == "Cylinder" and info["radius"] == pytest.approx(0.01)
        assert np.linalg.norm(info["axis"]) == pytest.approx(1.0)
        assert abs(info["axis"][2]) == pytest.approx(1.0)
        fit = K._cylinder(s, side.tag, 1e-12)
        assert fit["length"] == pytest.approx(0.05) and fit["centre"][2] == pytest.approx(0.025)
        end = K.entity_info(s, 2, p.face_named("Rod:end").tag)
        assert list(end) == ["dim", "tag", "type", "size", "normal", "point"]
        assert end["type"] == "Plane" and abs(end["normal"][2]) == pytest.approx(1.0)
        assert end["size"] == pytest.approx(math.pi * 1e-4)
        rim = p.edge_named("Rod:end|Rod:side:C1")
        info = K.entity_info(s, 1, rim.tag)
        assert info["radius"] == pytest.approx(0.01) and "direction" not in info


def test_extruded_disk_of_equal_radii_is_a_cylinder_also_where_gmsh_knows_it_not(s):
    # the Disk as written, unadapted: older releases make its side from an ellipse
    s.clear()
    s.geo('SetFactory("OpenCASCADE");\nDisk(1) = {0, 0, 0, 0.01, 0.01};\n'
          "Extrude {0, 0, 0.05} { Surface{1}; }\n")
    s.one("model.occ.synchronize")
    side = [t for _, t in s.one("model.getEntities", 2) if s.one("model.getType", 2, t) != "Plane"]
    info = K.entity_info(s, 2, side[0])
    assert info["type"] == "Cylinder" and info["radius"] == pytest.approx(0.01)
    assert abs(info["axis"][2]) == pytest.approx(1.0)


@pytest.mark.parametrize("boxes, legacy, bodies, size", [
    ([(0, 0, 1, 1), (1, 0, 1, 1)], False, 1, 2.0),
    ([(0, 0, 3, 1), (1, 1, 1, 2)], False, 1, 5.0),
    ([(0, 0, 1, 1), (1, 0, 1, 1), (0, 1, 1, 1)], False, 1, 3.0),
    ([(0, 0, 1, 1), (1, 0, 1, 0.5), (1, 0.5, 1, 0.5)], True, 1, 2.0),
    ([(0, 0, 1, 1), (2, 0, 1, 1)], False, 2, 2.0),
], ids=["sharing an edge", "T junction", "three", "older rectangle entities", "apart"])
def test_touching_rectangles_of_a_sketch_extrude_to_one_solid(s, boxes, legacy, bodies, size):
    sk = sketch.new("XY")
    for i, (x, y, w, h) in enumerate(boxes):
        if legacy:
            sk["entities"].append({"type": "rectangle", "id": f"R{i}", "x": x, "y": y, "w": w, "h": h})
        else:
            sketch.rectangle(sk, x, y, w, h)
    p = K.build(design(F("extrude", "Pad", sketch=sk, depth=1.0)), s=s)
    assert p.error is None
    assert len(s.one("model.getEntities", 3)) == bodies and volume(s) == pytest.approx(size)
    faces, _ = names(p)
    caps = ["Pad:start", "Pad:end"] if bodies == 1 else [
        f"Pad:{cap}#{k}" for cap in ("start", "end") for k in range(1, bodies + 1)]
    assert sorted(n for n in faces if ":side:" not in n) == sorted(caps)


def test_extruded_ellipse_side_is_not_a_cylinder(s):
    s.clear()
    s.geo('SetFactory("OpenCASCADE");\nDisk(1) = {0, 0, 0, 0.02, 0.01};\n'
          "Extrude {0, 0, 0.03} { Surface{1}; }\n")
    s.one("model.occ.synchronize")
    unknown = [t for _, t in s.one("model.getEntities", 2) if s.one("model.getType", 2, t) != "Plane"]
    assert unknown and not K._is_cylinder(s, unknown[0], 1e-9)
    assert K.entity_info(s, 2, unknown[0])["type"] != "Cylinder"


# ---------------------------------------------------------------- exact mass

def test_exact_mass_of_a_cylinder(s):
    p = K.build(design(rod()), s=s, display=(0.005, 36))
    ex = p.mesh.exact
    assert ex["volume"] == pytest.approx(1.5707963e-5, rel=1e-7)
    assert ex["area"] == pytest.approx(3.7699112e-3, rel=1e-7)
    assert ex["inertia"][2, 2] == pytest.approx(7.853982e-10, rel=1e-6)
    assert ex["inertia"][0, 0] == pytest.approx(3.665191e-9, rel=1e-6)
    assert ex["centre"] == pytest.approx([0, 0, 0.025], abs=1e-12)
    from qorvane import drawing
    assert drawing.mass_properties(p.mesh)["exact"] is True


@pytest.mark.parametrize("shared, area", [(True, 11.0), (False, 12.0)])
def test_exact_mass_of_two_cubes(s, shared, area):
    s.clear()
    text = ('SetFactory("OpenCASCADE");\nBox(1) = {-1, -0.5, -0.5, 1, 1, 1};\n'
            "Box(2) = {0, -0.5, -0.5, 1, 1, 1};\n")
    if shared:
        text += "BooleanFragments{ Volume{1}; Delete; }{ Volume{2}; Delete; }\n"
    s.geo(text)
    s.one("model.occ.synchronize")
    vols = [t for _, t in s.one("model.getEntities", 3)]
    ex = K._exact_properties(s, vols)
    assert ex["volume"] == pytest.approx(2.0) and ex["area"] == pytest.approx(area)
    np.testing.assert_allclose(ex["centre"], 0, atol=1e-12)
    np.testing.assert_allclose(ex["inertia"], np.diag([1 / 3, 5 / 6, 5 / 6]), atol=1e-12)
    mp = K.mass_properties(s, density=7850)
    assert mp["mass"] == pytest.approx(15700) and mp["volume"] == pytest.approx(2.0)
    np.testing.assert_allclose(mp["inertia"], 7850 * np.diag([1 / 3, 5 / 6, 5 / 6]), atol=1e-9)
    assert K._exact_properties(s, []) is None
    assert K._exact_properties(s, [999]) is None


def test_mass_properties_without_volumes_and_failing_calls(s):
    s.clear()
    s.geo('SetFactory("OpenCASCADE");\nRectangle(1) = {0, 0, 0, 2, 3};\n')
    s.one("model.occ.synchronize")
    mp = K.mass_properties(s)
    assert (mp["volume"], mp["mass"], mp["area"]) == (0.0, 0.0, pytest.approx(6.0))
    assert list(mp["centre"]) == [0, 0, 0] and not np.any(mp["inertia"])

    class Broken:
        def one(self, name, *args):
            return [[3, 77]] if args == (3,) else []

        def call(self, calls, stop=True):
            raise K.KernelError("no such volume")

    with pytest.raises(K.KernelError):
        K.mass_properties(Broken())


# ---------------------------------------------------------------- curves and display mesh

@pytest.mark.parametrize("curve, segments", [
    ("Circle(1) = {0, 0, 0, 0.01, 0, 2*Pi};", 36),
    ("Circle(1) = {0, 0, 0, 0.01, 0, Pi/4};", 5),
    ("Circle(1) = {0, 0, 0, 0.01, 0, 10*Pi/180};", 2),
    ("Circle(1) = {0, 0, 0, 0.01, 0, 4.9*Pi/180};", None),
    ("Line(1) = {1, 2};", None),
])
def test_point_counts_on_curved_edges(s, curve, segments):
    s.clear()
    pre = "Point(1) = {0, 0, 0};\nPoint(2) = {1, 0, 0};\n" if curve.startswith("Line") else ""
    s.geo('SetFactory("OpenCASCADE");\n' + pre + curve + "\n")
    s.call([("model.occ.synchronize", []), ("option.setNumber", ["Mesh.MeshSizeMax", 1.0]),
            ("option.setNumber", ["Mesh.MeshSizeFromCurvature", 0]),
            ("option.setNumber", ["Mesh.MinimumCurvePoints", 0]),
            ("option.setNumber", ["Mesh.MinimumCirclePoints", 0])])

    def count():
        s.call([("model.mesh.clear", []), ("model.mesh.generate", [1])])
        types, elems, _ = s.one("model.mesh.getElements", 1, 1)
        return len(elems[types.index(1)])

    alone = count()
    K._round_curves(s, 36)
    assert count() == (alone if segments is None else segments)
    s.one("model.mesh.clear")


def test_display_mesh_names_faces_and_curves_by_rows(s):
    p = K.build(design(rod()), s=s, display=(0.005, 36))
    mm = p.mesh
    assert set(mm.faces) == set(p.faces) and set(mm.face_names) == set(p.faces)
    assert mm.curve_names == {t: e.name for t, e in p.edges.items()} and mm.part is p
    for tri in mm.faces.values():
        assert tri.shape[1] == 3 and tri.max() < len(mm.nodes) and tri.min() >= 0
    rim = p.edge_named("Rod:end|Rod:side:C1")
    assert sum(len(pl) - 1 for pl in mm.curves[rim.tag]) == 36
    assert s.one("model.mesh.getNodes")[0] == []


def _holed_pad(d):
    sk = rect(0.04, 0.02)
    sketch.circle(sk, 0.02, 0.01, 0.0025)
    return F("extrude", "Pad", sketch=sk, depth=d)


@pytest.mark.parametrize("feat, d, longest", [
    # a long hole and a long rod: the seam at the size h = d / 10 left Gmsh refining the
    # tube's face for many seconds (minutes from 1 m); it gets points a third of the way
    # round apart
    (_holed_pad, 0.5, 2 * math.pi * 0.0025 / 3),
    (lambda d: rod(0.0025, d), 0.5, 2 * math.pi * 0.0025 / 3),
    # a short hole keeps the spacing of the size
    (_holed_pad, 0.05, None)], ids=["long hole", "long rod", "short hole"])
def test_display_mesh_spaces_a_tubes_seam_by_its_way_round(s, feat, d, longest):
    h = d / 10
    mm = K.build(design(feat(d)), s=s, display=(h, 28)).mesh
    seams = []
    for lines in mm.curves.values():
        P = np.concatenate([mm.nodes[pl] for pl in lines])
        if np.ptp(P[:, 2]) > 0.99 * d and np.ptp(P[:, 0]) < 1e-9 and np.ptp(P[:, 1]) < 1e-9 \
                and abs(np.hypot(P[0, 0] - (0.02 if feat is _holed_pad else 0.0),
                                 P[0, 1] - (0.01 if feat is _holed_pad else 0.0))
                        - 0.0025) < 1e-9:
            seams.append(max(float(np.max(np.linalg.norm(np.diff(mm.nodes[pl], axis=0), axis=1)))
                             for pl in lines))
    assert len(seams) == 1
    if longest is None:
        assert seams[0] == pytest.approx(h, rel=0.05)
    else:
        assert seams[0] <= longest * 1.001
    for tri in mm.faces.values():
        assert tri.shape[1] == 3 and tri.max() < len(mm.nodes)


def test_display_mesh_spaces_the_seam_of_a_mirrored_rod_too(s):
    # a whole-body mirror makes the copy's seam a trimmed curve, not a "Line": left at the
    # size h it kept Gmsh refining the copy (a 0.3 m rod mirrored 3.3 m away, shown at h =
    # 0.18 m: 204,702 triangles in 19 s, the rod alone 4,798)
    d = 0.5
    mirror = F("mirror", "Mirror", source="", plane="YZ", offset=0.1)
    mm = K.build(design(rod(0.0025, d), mirror), s=s, display=(d / 10, 28)).mesh
    seams = []
    for lines in mm.curves.values():
        P = np.concatenate([mm.nodes[pl] for pl in lines])
        if np.ptp(P[:, 2]) > 0.99 * d and np.ptp(P[:, 0]) < 1e-9 and np.ptp(P[:, 1]) < 1e-9:
            seams.append(max(float(np.max(np.linalg.norm(np.diff(mm.nodes[pl], axis=0), axis=1)))
                             for pl in lines))
    assert len(seams) == 2
    assert max(seams) <= 2 * math.pi * 0.0025 / 3 * 1.001


def _icosphere(r, n):
    """The triangles (k, 3, 3) of a sphere of radius r: an icosahedron split n times."""
    t = (1 + 5 ** 0.5) / 2
    V = [np.array(v, float) for v in ([-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0],
                                      [0, -1, t], [0, 1, t], [0, -1, -t], [0, 1, -t],
                                      [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1])]
    V = [v / np.linalg.norm(v) for v in V]
    T = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4],
         [11, 10, 2], [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8],
         [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]]
    for _ in range(n):
        mids, finer = {}, []

        def mid(a, b):
            if (min(a, b), max(a, b)) not in mids:
                m = V[a] + V[b]
                V.append(m / np.linalg.norm(m))
                mids[(min(a, b), max(a, b))] = len(V) - 1
            return mids[(min(a, b), max(a, b))]
        for a, b, c in T:
            ab, bc, ca = mid(a, b), mid(b, c), mid(c, a)
            finer += [[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]]
        T = finer
    return r * np.array(V)[np.array(T)]


def _on_ball(P):
    return np.allclose(np.linalg.norm(P, axis=1), 0.05, rtol=0.02)


def _on_cube(P):
    # every point on a face of the unit cube
    return bool(np.all(np.min(np.minimum(abs(P), abs(P - 1)), axis=1) < 1e-9))


@pytest.mark.parametrize("shape, on, h, area, kept", [
    ("cube", _on_cube, 0.1, 6.0, (12, 8)),
    ("ball", _on_ball, 0.005, math.pi * 0.01, (1280, 642))])
def test_an_stl_part_is_shown_remeshed_or_as_its_triangles(s, tmp_path, shape, on, h, area,
                                                           kept):
    # remeshed, the cube's display mesh aborted Gmsh ("the Gmsh session stopped
    # unexpectedly"): clearing the whole mesh lost its classified curves; kept as its
    # triangles, a part showed nothing; the ball's seam, given points by the turn, left
    # it a few hundred triangles at any size
    from qorvane.stl import write_stl

    path = os.path.join(CAD, "cube.stl")
    if shape == "ball":
        path = str(tmp_path / "ball.stl")
        write_stl(path, _icosphere(0.05, 3))
    K.build(design(pad()), s=s)
    pid = s.pid
    for remesh, size in ((True, h), (True, h / 2), (False, h), (True, h)):
        p = K.build(design(G.import_feature(path, 3, remesh=remesh)), s=s, display=(size, 24))
        mm = p.mesh
        assert p.error is None and s.pid == pid
        tri = np.vstack([np.zeros((0, 3), int)] + list(mm.faces.values()))
        assert on(mm.nodes[np.unique(tri)])
        if remesh:
            # at the element size asked (half the triangles of equal sides at least)
            assert len(tri) > 0.5 * area / (3 ** 0.5 / 4 * size ** 2)
        else:
            assert (len(tri), len(mm.nodes)) == kept


# ---------------------------------------------------------------- queries

def test_between_faces_and_edges(s):
    p = K.build(design(pad()), s=s)
    f = {n: p.face_named(n).tag for n in ("Pad:start", "Pad:end", "Pad:side:L1")}
    e = p.edge_named("Pad:side:L1|Pad:start").tag
    up = p.edge_named("Pad:side:L1|Pad:side:L2").tag
    with s.build_lock:
        d = K.between(s, (2, f["Pad:start"]), (2, f["Pad:end"]))
        assert d["distance"] == pytest.approx(0.02) and d["angle"] == pytest.approx(0.0)
        assert K.between(s, (2, f["Pad:start"]), (2, f["Pad:side:L1"]))["angle"] == \
            pytest.approx(90.0)
        assert K.between(s, (1, e), (2, f["Pad:start"]))["angle"] == pytest.approx(0.0)
        assert K.between(s, (1, up), (2, f["Pad:start"]))["angle"] == pytest.approx(90.0)
        same = K.between(s, (1, e), (1, e))
        assert same["distance"] == pytest.approx(0.0, abs=1e-12)
        line = K.entity_info(s, 1, e)
        assert line["type"] == "Line" and line["size"] == pytest.approx(0.1)
        assert abs(line["direction"][0]) == pytest.approx(1.0) and "radius" not in line


def test_the_round_of_a_circular_edge_is_measured(s):
    # its centre lies on the axis, as near to a whole ring of the face as to any point:
    # measuring it read "the nearest point is not on the face"
    with s.build_lock:
        p = K.build(design(rod()), s=s)
        edge = next(e for e in p.edges.values() if "Rod:start" in e.name)
        p = K.build(design(rod(), F("fillet", "Round", radius=0.002,
                                    edges=[p.pick("edges", edge.tag)])), s=s)
        assert p.error is None
        (face,) = [f for f in p.faces.values() if f.name.startswith("Round:")]
        info = K.entity_info(s, 2, face.tag)
        # a quarter torus: pi r (pi R - 2 r) with R = 0.01 - 0.002 the radius of its ring
        assert info["type"] == "Torus"
        assert info["size"] == pytest.approx(math.pi * 0.002 * (math.pi * 0.008 + 2 * 0.002),
                                             rel=1e-6)
        assert K.between(s, (2, face.tag), (2, face.tag))["distance"] == pytest.approx(0, abs=1e-12)


def test_on_face_test_refuses_a_point_outside_the_trimmed_face(s):
    g = design(pad())
    K.build(g, s=s)
    s.clear()
    hooks = K.KernelHooks(s, g, True)
    geo = G.geometry_from_spec(copy.deepcopy(g), 3, hooks=hooks)[0]
    assert geo is not None
    top = next(f for f in hooks.faces.values() if f.name == "Pad:end")
    assert hooks._on_faces([(top.tag, [0.05, 0.025, 0.02]), (top.tag, [0.3, 0.025, 0.02]),
                            (top.tag, [0.05, 0.025, 0.03])]) == [True, False, False]
    assert hooks._on_faces([]) == []


# ---------------------------------------------------------------- export

_READ = r"""
import json, sys
import gmsh
gmsh.initialize(readConfigFiles=False)
gmsh.option.setNumber("General.Terminal", 0)
gmsh.open(sys.argv[1])
ents = gmsh.model.getEntities(3)
print(json.dumps({"box": gmsh.model.getBoundingBox(-1, -1),
                  "volume": sum(gmsh.model.occ.getMass(3, t) for _, t in ents)}))
gmsh.finalize()
"""


def _read_back(path):
    run = subprocess.run([sys.executable, "-c", _READ, path], capture_output=True, text=True,
                         timeout=120)
    return json.loads(run.stdout.strip().splitlines()[-1])


@pytest.fixture
def box_part(s):
    p = K.build(design(pad()), s=s)
    s.build_lock.acquire()
    yield p
    s.build_lock.release()


def _box(s):
    return s.one("model.getBoundingBox", -1, -1)


def test_step_and_brep_export_in_millimetres(s, box_part, tmp_path):
    before = _box(s)
    path = K.export(str(tmp_path / "part.STEP"), s=s)
    assert path == os.path.abspath(str(tmp_path / "part.STEP"))
    lo_hi = _read_back(path)["box"]
    size = [lo_hi[3] - lo_hi[0], lo_hi[4] - lo_hi[1], lo_hi[5] - lo_hi[2]]
    assert size == pytest.approx([100, 50, 20], rel=1e-6)
    brep = K.export(str(tmp_path / "part.brp"), "brep", s=s)
    assert _read_back(brep)["volume"] == pytest.approx(1e9 * 1e-4, rel=1e-9)
    assert _box(s) == pytest.approx(before, abs=1e-9)


def test_a_step_file_that_would_read_back_smaller_is_refused(s, tmp_path):
    # OpenCASCADE's STEP translation keeps the other side of the sphere's face that the box
    # trims: the file read back as a solid of 437 mm^3 where the part is 2919 mm^3
    g = design(F("sphere", "Ball", xc=0.0, yc=0.0, zc=0.0079, r=0.0084),
               F("box", "Block", x=-0.00045, y=-0.00885, z=0.0, dx=0.0079, dy=0.0179, dz=0.007))
    with s.build_lock:
        K.build(g, s=s)
        before = _box(s)
        volume = K.mass_properties(s)["volume"]
        with pytest.raises(ValueError) as e:
            K.export(str(tmp_path / "ball.step"), s=s)
        assert str(e.value).startswith("The STEP file would not hold the part as built: read back")
        assert "so ball.step was not written; export the part as BREP" in str(e.value)
        assert not os.path.exists(tmp_path / "ball.step")
        assert _box(s) == pytest.approx(before, abs=1e-9)
        brep = K.export(str(tmp_path / "ball.brep"), s=s)
    assert _read_back(brep)["volume"] == pytest.approx(volume * 1e9, rel=1e-9)


@pytest.mark.parametrize("remesh", [True, False])
def test_an_stl_part_exports_as_stl_only(s, tmp_path, remesh):
    # Gmsh wrote such a part as an empty STEP, BREP or STL file without a word
    g = design(G.import_feature(os.path.join(CAD, "cube.stl"), 3, remesh=remesh))
    K.build(g, s=s, display=(0.1, 24))
    with s.build_lock:
        K.build(g, s=s)
        for ext, word in (("step", "STEP"), ("brep", "BREP")):
            with pytest.raises(ValueError) as e:
                K.export(str(tmp_path / ("part." + ext)), s=s)
            assert str(e.value) == (
                f"The part is an imported STL surface, which has no exact geometry for a {word} "
                f"file: export it as STL, or import the part from a STEP file to export it as "
                f"{word}.")
        path = K.export(str(tmp_path / "part.stl"), s=s, h=0.1)
    n, size, vol = _stl_volume(path)
    assert n >= 12 and size == 84 + 50 * n and vol == pytest.approx(1e9, rel=1e-6)
    assert sorted(os.listdir(tmp_path)) == ["part.stl"]


def test_measuring_an_stl_part_says_why_it_cannot(s):
    # the Measure tool read "Unknown OpenCASCADE entity of dimension 2 with tag 2"
    g = design(G.import_feature(os.path.join(CAD, "cube.stl"), 3))
    p = K.build(g, s=s)
    face, edge = sorted(p.faces)[:2], next(iter(p.edges))
    with s.build_lock:
        K.ensure(g, s)
        for call in (lambda: K.entity_info(s, 2, face[0]), lambda: K.entity_info(s, 1, edge),
                     lambda: K.between(s, (2, face[0]), (2, face[1]))):
            with pytest.raises(sess.KernelError) as e:
                call()
            assert str(e.value) == ("An imported STL surface has no exact faces or edges to "
                                    "measure: import the part from a STEP file to measure it, "
                                    "or read its size from the Mass properties.")


def _stl_volume(path):
    data = open(path, "rb").read()
    n = struct.unpack("<I", data[80:84])[0]
    tri = np.frombuffer(data[84:], dtype=np.dtype([("n", "<3f4"), ("v", "<9f4"), ("a", "<u2")]),
                        count=n)["v"].reshape(n, 3, 3).astype(float)
    return n, len(data), abs(np.einsum("ij,ij->i", tri[:, 0], np.cross(tri[:, 1], tri[:, 2])).sum()) / 6


def test_stl_export_leaves_the_model_as_it_was(s, tmp_path):
    g = design(rod())
    p = K.build(g, s=s)
    with s.build_lock:
        faces = s.one("model.getEntities", 2)
        path = K.export(str(tmp_path / "rod.stl"), s=s, h=0.002)
        n, size, vol = _stl_volume(path)
        assert n > 0 and size == 84 + 50 * n
        assert vol == pytest.approx(1.5707963e-5 * 1e9, rel=0.005)
        mp = K.mass_properties(s)
        assert mp["volume"] == pytest.approx(1.5707963e-5, rel=1e-9)
        assert mp["centre"] == pytest.approx([0, 0, 0.025], abs=1e-12)
        assert s.one("model.mesh.getNodes")[0] == []
        assert s.one("option.getNumber", "Mesh.Binary") == 0
        assert s.one("model.getEntities", 2) == faces and s.model_key == K.model_key(g)
        assert K.entity_info(s, 2, p.face_named("Rod:side:C1").tag)["type"] == "Cylinder"


@pytest.mark.parametrize("name, fmt, h, message", [
    ("part.step", ".step", 0, "cannot write '.step' files (STEP, BREP or STL)"),
    ("part", None, 0, "cannot write '' files (STEP, BREP or STL)"),
    ("part.igs", None, 0, "cannot write 'igs' files (STEP, BREP or STL)"),
    ("part.stl", None, 0, "give the element size for an STL file"),
    ("part.stl", None, -1, "give the element size for an STL file"),
    ("part.step", "stl", 0.002, "the file name 'part.step' does not match the STL format: give "
                                "it the extension '.stl'"),
    ("part", "step", 0, "the file name 'part' does not match the STEP format: give it the "
                        "extension '.step'"),
])
def test_export_refusals_leave_the_model_untouched(s, box_part, tmp_path, name, fmt, h, message):
    before = _box(s)
    with pytest.raises(ValueError) as e:
        K.export(str(tmp_path / name), fmt, s=s, h=h)
    assert str(e.value) == message
    assert _box(s) == pytest.approx(before) and not os.listdir(tmp_path)


def test_an_export_whose_gmsh_stopped_says_why(s, box_part, tmp_path):
    # a Gmsh that stops while it meshes the STL comes back without the model: putting
    # the model back after the failure said "Could find model" and hid the failure
    class Stopping:
        def __init__(self, ses):
            self._s = ses

        def __getattr__(self, name):
            return getattr(self._s, name)

        def call(self, calls, stop=True):
            if any(name == "model.mesh.generate" for name, _ in calls):
                self._s.close()
                raise sess.KernelError("The Gmsh session stopped unexpectedly: Gmsh failed")
            return self._s.call(calls, stop)

    with pytest.raises(sess.KernelError) as e:
        K.export(str(tmp_path / "part.stl"), s=Stopping(s), h=0.002)
    assert str(e.value) == ("The Gmsh session stopped unexpectedly while it meshed the part "
                            "for part.stl at an element size of 2 mm; no file was written. "
                            "Export again with a smaller element size.")
    assert not os.path.exists(tmp_path / "part.stl")


@pytest.mark.parametrize("depth, h", [(0.05, 0.2), (2.0, 0.2), (0.05, 2.0)])
def test_a_holed_pad_exports_as_stl_at_a_size_beyond_its_hole(s, tmp_path, depth, h):
    # a 5 mm hole's seam divided at a size many times the way round it crashed Gmsh's
    # mesher of the hole's face (the window's size, a 60th of the part, did not)
    sk = rect(0.04, 0.02)
    sketch.circle(sk, 0.02, 0.01, 0.0025)
    K.build(design(F("extrude", "Pad", sketch=sk, depth=depth)), s=s)
    with s.build_lock:
        path = K.export(str(tmp_path / "pad.stl"), s=s, h=h)
    n, size, vol = _stl_volume(path)
    assert size == 84 + 50 * n
    # a closed surface, each edge of one triangle run the other way by one other
    data = open(path, "rb").read()
    corners = np.frombuffer(data[84:], dtype=np.dtype([("n", "<3f4"), ("v", "<9f4"),
                                                       ("a", "<u2")]), count=n)["v"]
    _, ids = np.unique(corners.reshape(-1, 3), axis=0, return_inverse=True)
    ids = ids.reshape(n, 3)
    edges = {(int(a), int(b)) for tri in ids for a, b in zip(tri, np.roll(tri, -1))}
    assert len(edges) == 3 * n and all((b, a) in edges for a, b in edges)
    # the hole is a coarse polygon: less than the round hole is taken away, but some
    assert (800 - math.pi * 6.25) * depth * 1000 * 0.999 < vol < 800 * depth * 1000 * 0.995


@pytest.mark.parametrize("op, x, why", [
    ("cut", -0.1, "'Away' removes the whole of 'Body 1'; make the cut smaller or move it so "
                  "that some of the body is left"),
    ("intersect", 0.5, "'Away' does not overlap 'Body 1', so nothing of the body is left; move "
                       "the shape so that the two overlap")])
def test_a_feature_that_leaves_nothing_of_the_body_fails(s, op, x, why):
    # the part was reported built, holding no solid (volume 0), and the tree marked nothing
    away = F("extrude", "Away", op=op, sketch=rect(0.3, 0.2, x, -0.1, offset=-0.01),
             depth=0.05)
    with s.build_lock:
        p = K.build(design(pad(), away), s=s)
        assert (p.error.index, str(p.error)) == (1, why)
        assert p.built == 1 and p.bodies == {"Body 1": [1]}
        assert volume(s) == pytest.approx(0.1 * 0.05 * 0.02)


@pytest.mark.parametrize("kind, key, word", [("fillet", "radius", "rounded"),
                                             ("chamfer", "distance", "bevelled")])
def test_a_round_or_bevel_of_a_smooth_edge_says_what_to_change(s, kind, key, word):
    # the tree read "Edge: OpenCASCADE exception There are no suitable edges for chamfer or
    # fillet"
    sk = sketch.new("XY")
    sketch.slot(sk, 0.01, 0.01, 0.04, 0.01, 0.008)
    slot = F("extrude", "Base", sketch=sk, depth=0.01)
    with s.build_lock:
        p = K.build(design(slot), s=s)
        edge = p.pick("edges", p.edge_named("Base:side:A2|Base:side:L1").tag)
        p = K.build(design(slot, F(kind, "Edge", **{key: 0.001, "edges": [edge]})), s=s)
        assert (p.error.index, str(p.error), p.built) == (
            1, f"{kind} 'Edge': none of the picked edges can be {word} (there the faces meet "
               "smoothly, as a line meets a tangent arc, or along the seam of a round face); pick "
               "other edges", 1)


@pytest.mark.parametrize("kind, key, why", [
    ("fillet", "radius", "fillet 'Edge': the edges cannot be rounded with a radius of 30 mm (the "
                         "round would run past the faces next to them); make the radius smaller "
                         "or pick other edges"),
    ("chamfer", "distance", "chamfer 'Edge': the edges cannot be bevelled by 30 mm (the bevel "
                            "would run past the faces next to them); make the distance smaller "
                            "or pick other edges")])
def test_a_round_or_bevel_too_large_for_its_edge_says_what_to_change(s, kind, key, why):
    # the tree read OpenCASCADE's words alone: "Edge: Could not compute fillet"
    with s.build_lock:
        p = K.build(design(pad()), s=s)
        edge = p.pick("edges", p.edge_named("Pad:side:L1|Pad:start").tag)
        p = K.build(design(pad(), F(kind, "Edge", **{key: 0.03, "edges": [edge]})), s=s)
        assert (p.error.index, str(p.error), p.built) == (1, why, 1)
        assert volume(s) == pytest.approx(0.1 * 0.05 * 0.02)


_SQUARE = [(0, 0), (0.01, 0), (0.01, 0.01), (0, 0.01)]


@pytest.mark.parametrize("corners", [
    _SQUARE,
    # each was lofted start to start: twisted to a third of the volume, or to nothing
    _SQUARE[2:] + _SQUARE[:2],
    _SQUARE[::-1],
    _SQUARE[::-1][1:] + _SQUARE[::-1][:1]])
@pytest.mark.parametrize("ruled", [False, True])
def test_a_loft_between_equal_squares_is_their_prism_whatever_corner_each_starts_at(
        s, corners, ruled):
    low, high = sketch.new("XY"), sketch.new("XY", 0.02)
    sketch.polyline(low, _SQUARE)
    sketch.polyline(high, corners)
    with s.build_lock:
        p = K.build(design(F("loft", "Tower", sections=[low, high], ruled=ruled)), s=s)
        assert p.error is None and len(p.faces) == 6
        assert volume(s) == pytest.approx(0.01 * 0.01 * 0.02, rel=1e-9)


def _ruled_volume(low, high, h):
    """Volume of the ruled solid between the closed curves ``low`` and ``high`` (functions
    of s in [0, 1] giving points (n, 2)) a height h apart: the section at t is
    (1 - t) low + t high, of area (1 - t)^2 A1 + t (1 - t) M + t^2 A2."""
    s = np.linspace(0.0, 1.0, 40001)
    X1, X2 = low(s), high(s)
    d1, d2 = np.gradient(X1, s, axis=0), np.gradient(X2, s, axis=0)

    def cross(a, b):
        return a[:, 0] * b[:, 1] - a[:, 1] * b[:, 0]

    A1, A2 = (0.5 * np.trapz(cross(X, d), s) for X, d in ((X1, d1), (X2, d2)))
    M = 0.5 * np.trapz(cross(X1, d2) + cross(X2, d1), s)
    return h * (A1 / 3 + A2 / 3 + M / 6)


@pytest.mark.parametrize("ruled", [True, False])
def test_a_loft_from_a_square_to_a_circle_joins_each_side_to_a_quarter_facing_it(s, tmp_path,
                                                                                ruled):
    # the circle is written from angle 0, the square from its lower left corner: twisted by
    # 135 degrees the loft held 5.25e-7 m^3; started at the corner at 45 degrees 1.268e-6,
    # at -45 degrees (its first side across the first arc) 8.97e-7; the circle's three arcs
    # against the four sides gave 1.268e-6 for 1.482e-6 and faces Gmsh could not mesh
    low, high = sketch.new("XY"), sketch.new("XY", 0.02)
    sketch.rectangle(low, -0.005, -0.005, 0.01, 0.01)
    sketch.circle(high, 0, 0, 0.004)
    corners = np.array([(0.005, 0.005), (-0.005, 0.005), (-0.005, -0.005), (0.005, -0.005)])

    def square(t):
        k = np.minimum((4 * t).astype(int), 3)
        f = (4 * t - k)[:, None]
        return corners[k] + f * (corners[(k + 1) % 4] - corners[k])

    def circle(t):
        a = math.pi / 4 + 2 * math.pi * t
        return 0.004 * np.column_stack([np.cos(a), np.sin(a)])

    with s.build_lock:
        p = K.build(design(F("loft", "Tower", sections=[low, high], ruled=ruled)), s=s)
        assert p.error is None and len(p.faces) == 6
        assert volume(s) == pytest.approx(_ruled_volume(square, circle, 0.02), rel=1e-6)
    p.geo.mesh(0.002, keep=str(tmp_path))
    import meshio
    m = meshio.read(str(tmp_path / "geometry.msh"))
    q = m.points[np.vstack([b.data for b in m.cells if b.type == "tetra"])]
    assert abs(np.linalg.det(q[:, 1:] - q[:, :1])).sum() / 6 == pytest.approx(volume(s), rel=0.02)


def test_a_loft_opencascade_cannot_make_says_what_to_change(s):
    # it read "Tower: Could not create ThruSection"
    sections = []
    for k, n in enumerate([4, 6, 4]):
        sk = sketch.new("XY", 0.01 * k)
        if n == 4:
            sketch.rectangle(sk, -0.004, -0.004, 0.008, 0.008)
        else:
            sketch.regular_polygon(sk, 0, 0, 0.005, n, 90)
        sections.append(sk)
    with s.build_lock:
        p = K.build(design(F("loft", "Tower", sections=sections)), s=s)
    assert str(p.error) == ("loft 'Tower': OpenCASCADE could not make a solid through the "
                            "sections; give every section the same number of sides (a circle "
                            "goes with any)")


def _spire(ruled=False):
    top = sketch.new("XY", 0.047)
    sketch.regular_polygon(top, 0.014, 0.021, 0.008, 3, 10)
    return F("loft", "Spire", sections=[rect(0.01, 0.01, 0.009, 0.016, offset=0.02), top],
             ruled=ruled)


@pytest.mark.parametrize("kind, key", [("chamfer", "distance"), ("fillet", "radius")])
def test_edges_picked_on_two_bodies_are_refused_naming_them(s, kind, key):
    # the chamfer read "Bevel: Unknown OpenCASCADE surface with tag 0"
    block = F("extrude", "Block", op="new", sketch=rect(0.02, 0.02, 0.2, 0), depth=0.02)
    with s.build_lock:
        p = K.build(design(pad(), block), s=s)
        edges = [p.pick("edges", p.edge_named(n).tag)
                 for n in ("Pad:side:L1|Pad:start", "Block:side:L1|Block:start")]
        p = K.build(design(pad(), block, F(kind, "Bevel", **{key: 0.001, "edges": edges})), s=s)
        assert (p.error.index, str(p.error), p.built) == (
            2, "Bevel: the picked edges lie on more than one body ('Body 1' and 'Body 2'); pick "
               "edges of one body, or combine the bodies first", 2)


def test_a_union_that_comes_out_empty_or_smaller_fails_naming_the_feature(s):
    # a loft from a square to a triangle on a pad (as from a square to a circle of three
    # arcs, before a circle met the corners): the union gave no solid, and on a hollow drum
    # one of three faces, inside out (-1.65e-6 m^3), both reported built
    feats = [pad(), _spire()]
    with s.build_lock:
        K.build(design(*feats[:-1]), s=s)
        before = volume(s)
        p = K.build(design(*feats), s=s)
        assert (p.error.index, str(p.error), p.built) == (
            len(feats) - 1, "'Spire' could not be joined to 'Body 1': the union of the two came "
            "out empty or smaller than the body; change the feature's shape or where it meets the "
            "body", len(feats) - 1)
        assert volume(s) == pytest.approx(before, rel=1e-12)


_BALL = F("sphere", "Ball", xc=0.0, yc=0.0, zc=0.005, r=0.01)


@pytest.mark.parametrize("feats, why", [
    ([F("pattern_circular", "Ring", source="Ball", x=0.0, y=0.0, z=0.0, ax=0, ay=0, az=1,
        count=3, angle=360)],
     "'Ring' adds nothing to 'Body 1': the copies of 'Ball' fall inside the body or inside "
     "the first; change the pattern's step or direction"),
    ([F("mirror", "Flip", source="Ball", plane="YZ", offset=0.0)], None),
    ([F("move", "Turn", body="Body 1", copy=True, angle=90, ax=0, ay=0, az=1),
      F("combine", "Join", target="Body 1", tools=["Body 1 (copy)"], operation="join")], None),
])
def test_a_union_of_a_sphere_with_itself_turned_or_mirrored_measures_the_sphere(s, feats, why):
    # OpenCASCADE's merge of the faces of such a union kept both spheres: it measured twice
    # the sphere and was reported built
    with s.build_lock:
        p = K.build(design(_BALL, *feats), s=s)
        assert (str(p.error) if p.error else None) == why
        assert volume(s) == pytest.approx(4 / 3 * math.pi * 1e-6, rel=1e-6)
        assert len(p.bodies) == 1


_FOLDS = ("sweep 'Tube': a line of the path runs back across the plane of the profile, or "
          "along it, and the solid would fold over itself; draw the path so that each of its "
          "lines leaves the profile's plane on the same side, or round its corners with arcs")


@pytest.mark.parametrize("turn, why", [(45, None), (90, _FOLDS), (135, _FOLDS)])
def test_a_sweep_along_lines_is_a_slanted_prism_a_line_or_refused_where_it_folds(s, turn, why):
    # the profile keeps its plane round the corner: the second line sweeps a prism slanted
    # by the turn; at 90 degrees the part was the first line's prism alone, beyond it a
    # solid folded inside out, both reported built
    profile = sketch.new("XY")
    sketch.circle(profile, 0, 0, 0.004)
    path = sketch.new("XZ")
    t = math.radians(turn)
    sketch.polyline(path, [(0, 0), (0, 0.03), (0.03 * math.sin(t), 0.03 + 0.03 * math.cos(t))],
                    closed=False)
    with s.build_lock:
        p = K.build(design(F("sweep", "Tube", sketch=profile, path=path)), s=s)
        assert (str(p.error) if p.error else None) == why
        if why is None:
            area = math.pi * 0.004 ** 2
            assert volume(s) == pytest.approx(area * 0.03 * (1 + math.cos(t)), rel=1e-9)


def test_a_build_depends_on_its_design_only_not_on_the_builds_before():
    # a loft on a hollow drum was refused in a fresh session and built after a pad: the
    # tolerance and box of the model before outlived the clear between builds
    disc = sketch.new("XY")
    sketch.circle(disc, 0.0144, 0.0144, 0.0144)
    top = sketch.new("XY", 0.0493)
    sketch.circle(top, 0.0144, 0.0144, 0.0081)
    drum = design(F("extrude", "Drum", sketch=disc, depth=0.012),
                  F("shell", "Hollow", thickness=0.0037),
                  F("loft", "Spire", sections=[rect(0.01, 0.01, 0.0094, 0.0094, offset=0.012),
                                               top], ruled=True))
    got = []
    for before in ([], [pad()], [pad(), _spire()], [pad(1.0, 1.0, 1.0)]):
        fresh = sess.Session(timeout=120)
        try:
            with fresh.build_lock:
                if before:
                    K.build(design(*before), s=fresh)
                p = K.build(drum, s=fresh)
                got.append((str(p.error), p.built, round(volume(fresh), 12)))
        finally:
            fresh.close()
    assert got[1:] == got[:1] * 3


@pytest.mark.parametrize("op, x, why", [
    ("cut", -0.1, "'Comb' cuts the whole of 'Body 1' away with 'Body 2'; choose another tool "
                  "body or move it"),
    ("intersect", 0.5, "'Comb': 'Body 1' and 'Body 2' do not overlap, so nothing of the body "
                       "is left; move one of them")])
def test_combining_bodies_into_nothing_fails(s, op, x, why):
    tool = F("extrude", "Tool", op="new", sketch=rect(0.3, 0.2, x, -0.1), depth=0.05)
    comb = F("combine", "Comb", target="Body 1", tools=["Body 2"], operation=op)
    with s.build_lock:
        p = K.build(design(pad(), tool, comb), s=s)
        assert (p.error.index, str(p.error), p.built) == (2, why, 2)
        assert sorted(p.bodies) == ["Body 1", "Body 2"]


@pytest.mark.parametrize("mode", ["through", "blind"])
def test_a_cut_through_walls_grown_outwards_leaves_the_shell_less_the_cut(s, mode):
    # every cut of the grown shell came out inside out: -2.30e-5 m^3 for +2.30e-5
    with s.build_lock:
        p = K.build(design(pad()), s=s)
        top = p.pick("faces", p.face_named("Pad:end").tag)
        shell = F("shell", "Cup", thickness=0.002, outward=True, faces=[top])
        K.build(design(pad(), shell), s=s)
        cup = volume(s)
        # a square through the floor of the cup, 2 mm thick
        hole = F("extrude", "Drain", op="cut", sketch=rect(0.01, 0.01, 0.045, 0.02, offset=0.01),
                 depth=0.015, mode=mode, reverse=True)
        p = K.build(design(pad(), shell, hole), s=s)
        assert p.error is None and cup > 0.1 * 0.05 * 0.002
        assert volume(s) == pytest.approx(cup - 0.01 * 0.01 * 0.002, rel=1e-9)


def test_walls_that_cannot_grow_outwards_from_a_slot_say_what_to_change(s):
    # the tree read OpenCASCADE's words alone: "Wall: OpenCASCADE exception"
    sk = sketch.new("XY")
    sketch.slot(sk, 0.008, 0.008, 0.0456, 0.008, 0.008)
    slot = F("extrude", "Base", sketch=sk, depth=0.037)
    with s.build_lock:
        p = K.build(design(slot), s=s)
        open_ = [p.pick("faces", p.face_named(n).tag) for n in ("Base:side:A1", "Base:end")]
        p = K.build(design(slot, F("shell", "Wall", thickness=0.0158, outward=True,
                                   faces=open_)), s=s)
        assert (p.error.index, str(p.error), p.built) == (
            1, "shell 'Wall': walls of 15.8 mm cannot be grown outwards from this part; make "
               "them thinner, or let them grow inwards", 1)


@pytest.mark.parametrize("t, outward, want", [
    (0.002, False, 0.1 * 0.05 * 0.02 - 0.096 * 0.046 * 0.016),
    (0.002, True, "shell 'Hollow': walls that grow outwards need a face to leave open; pick one, "
                  "or let the walls grow inwards")])
def test_a_shell_with_no_open_face_is_a_wall_round_a_void(s, t, outward, want):
    # the part was the shrunk box alone (7.07e-5 m^3), or grown and inside out (-1.34e-4)
    with s.build_lock:
        p = K.build(design(pad(), F("shell", "Hollow", thickness=t, outward=outward)), s=s)
        if isinstance(want, str):
            assert (p.error.index, str(p.error), p.built) == (1, want, 1)
            assert volume(s) == pytest.approx(0.1 * 0.05 * 0.02)
        else:
            assert p.error is None and volume(s) == pytest.approx(want, rel=1e-9)
            assert len(p.faces) == 12 and p.size == pytest.approx(0.1)


TOP = [-0.001, -0.001, 0.0199, 0.101, 0.051, 0.0201]
MERGED = ("shell 'Hollow': walls of {} mm bring faces of the shell closer than 1 mm, which "
          "OpenCASCADE merges, so the shell would come out wrong; make the walls thinner, or the "
          "part thicker there")


@pytest.mark.parametrize("size, t, faces, want", [
    # a box 20 mm deep leaves 1 mm inside: made
    ((0.1, 0.05, 0.02), 0.019, [TOP], 0.1 * 0.05 * 0.02 - 0.062 * 0.012 * 0.001),
    ((0.1, 0.05, 0.02), 0.0095, [], 0.1 * 0.05 * 0.02 - 0.081 * 0.031 * 0.001),
    # made with a hollow of a third of its volume (9.998e-5 m^3, not 9.994e-5)
    ((0.1, 0.05, 0.02), 0.0199, [TOP], MERGED.format("19.9")),
    ((0.1, 0.05, 0.02), 0.0099, [], MERGED.format("9.9")),
    # 'Unknown OpenCASCADE entity of dimension 3 with tag 13', 'Could not build thick solid'
    ((0.1, 0.05, 0.02), 0.011, [], "shell 'Hollow': walls of 11 mm cannot be made: they would "
     "meet inside the part (it must be more than twice as thick everywhere) or round an edge of "
     "a smaller radius; make them thinner"),
    # with a face open the walls may be thicker than the part (a frame open above and
    # below): OpenCASCADE's failure is told as its own
    ((0.1, 0.05, 0.02), 0.021, [TOP], "shell 'Hollow': OpenCASCADE could not offset the part's "
     "faces by 21 mm to make walls of 21 mm (its offset fails on some parts at some thicknesses, "
     "and where faces that meet lie in one plane); try another thickness, or make them thinner "
     "where the part is thin or an edge is rounded by less"),
    # a part of no volume reported as made
    ((0.01, 0.005, 0.002), 0.0004, [], "shell 'Hollow': the shell of walls of 0.4 mm came out "
     "with a volume other than the part's less its hollow; make the walls thinner")])
def test_a_shell_is_made_as_asked_or_refused(s, size, t, faces, want):
    w, h, d = size
    shell = F("shell", "Hollow", thickness=t, faces=faces)
    with s.build_lock:
        p = K.build(design(pad(w, h, d), shell), s=s)
        if isinstance(want, str):
            assert (p.error.index, str(p.error), p.built) == (1, want, 1)
            assert volume(s) == pytest.approx(w * h * d, rel=1e-9)
        else:
            assert p.error is None and volume(s) == pytest.approx(want, rel=1e-9)


def _drill(x, y):
    sk = sketch.new("XY", 0.02)
    sketch.add_point(sk, x, y)
    return F("hole", "Drill", sketch=sk, size="custom", diameter=0.006, depth=0.005)


def _row(source, spacing, count=3):
    return F("pattern_linear", "Row", source=source, dx=1, dy=0, dz=0, spacing=spacing,
             count=count)


_POCKET = F("extrude", "Pocket", op="cut", sketch=rect(0.01, 0.01, 0.01, 0.01), depth=0.02)
_BOSS = F("extrude", "Boss", sketch=rect(0.01, 0.01, 0.01, 0.01), depth=0.01)
_PEG = F("extrude", "Peg", sketch=rect(0.01, 0.01, 0.045, 0.02, offset=0.02), depth=0.01)
_TURN = F("pattern_circular", "Turn", source="Peg", x=0.05, y=0.025, z=0, ax=0, ay=0, az=1,
          count=4)
_NOTHING = ("'{}' cuts nothing from 'Body 1': the copies of '{}' fall outside the body or "
            "inside the first, so the part is built without them; change the pattern's step or "
            "direction, or remove it")
_NO_MORE = ("'{}' adds nothing to 'Body 1': the copies of '{}' fall inside the body or inside "
            "the first; change the pattern's step or direction")


# a drill's volume, with its point of 118 degrees
_DRILLED = math.pi * 0.003 ** 2 * (0.005 + 0.001 / math.tan(math.radians(59)))


@pytest.mark.parametrize("feats, want, warned", [
    ([_drill(0.05, 0.025)], 1e-4 - _DRILLED, None),
    # a stray cut stopped the whole build: the part is built without it, with a warning
    ([_drill(0.3, 0.3)], 1e-4, "'Drill' cuts nothing from 'Body 1': the hole does not reach the "
                               "body, so the part is built without it; move it onto the body, "
                               "or remove it"),
    ([F("extrude", "Slot", op="cut", sketch=rect(0.01, 0.01, 0.3, 0.3), depth=0.02)], 1e-4,
     "'Slot' cuts nothing from 'Body 1': the cut does not reach the body, so the part is built "
     "without it; move it onto the body, or remove it"),
    ([_POCKET, _row("Pocket", 0.02)], 1e-4 - 3 * 0.01 * 0.01 * 0.02, None),
    # one copy of two still cuts
    ([_POCKET, _row("Pocket", 0.08)], 1e-4 - 2 * 0.01 * 0.01 * 0.02, None),
    ([_POCKET, _row("Pocket", 0.5)], 1e-4 - 0.01 * 0.01 * 0.02, _NOTHING.format("Row", "Pocket")),
    ([_BOSS, _row("Boss", 0.02)], _NO_MORE.format("Row", "Boss"), None),
    # a square peg on the axis of the pattern: every copy on the first
    ([_PEG, _TURN], _NO_MORE.format("Turn", "Peg"), None),
    # copies of a hole cut as the hole does, whatever its record's operation: they were
    # joined to the body, drills standing out of it
    ([_drill(0.02, 0.025), _row("Drill", 0.02)], 1e-4 - 3 * _DRILLED, None)])
def test_a_hole_or_a_pattern_that_changes_nothing_is_refused_or_warned_of(s, feats, want,
                                                                          warned):
    # each was built without a word, the part as it was before the feature; an addition
    # that adds nothing is refused, a cut that cuts nothing is built and warned of
    with s.build_lock:
        p = K.build(design(pad(), *feats), s=s)
        if isinstance(want, str):
            assert (p.error.index, str(p.error)) == (len(feats), want)
        else:
            assert p.error is None and volume(s) == pytest.approx(want, rel=1e-9)
            assert p.warnings == ([warned] if warned else [])


def test_a_part_of_nothing_is_not_exported(s, tmp_path):
    # Gmsh wrote a STEP, BREP or STL file holding no shape, and the export said it was saved
    across = F("revolve", "Turn", sketch=rect(0.02, 0.03, -0.01), axis="v")
    with s.build_lock:
        K.build(design(pad()), s=s)
        p = K.build(design(across), s=s)
        assert p.built == 0 and not s.one("model.getEntities", 3)
        for name, word in (("part.step", "STEP"), ("part.brep", "BREP"), ("part.stl", "STL")):
            with pytest.raises(ValueError) as e:
                K.export(str(tmp_path / name), s=s, h=0.01)
            assert str(e.value) == (
                f"The part is empty: its features leave no solid or face to write (a cut may "
                f"remove the whole part), so no {word} file was written; change or suppress "
                f"the feature that removes it.")
    assert not os.listdir(tmp_path)


@pytest.mark.parametrize("name, fmt", [("a.stp", None), ("a.brep", "BRP"), ("a.step", "stp")])
def test_export_accepts_each_formats_extensions(s, box_part, tmp_path, name, fmt):
    assert os.path.getsize(K.export(str(tmp_path / name), fmt, s=s, h=0)) > 0



@pytest.mark.parametrize("name, h", [("part.step", 0), ("part.brep", 0), ("part.stl", 0.005)])
def test_export_to_a_name_that_is_not_utf8(s, box_part, tmp_path, name, h):
    # a folder and a file named in another encoding: Gmsh takes UTF-8 names only
    folder = os.fsdecode(os.path.join(os.fsencode(str(tmp_path)), b"caf\xe9"))
    os.mkdir(folder)
    path = os.path.join(folder, os.fsdecode(b"\xe9") + name)
    assert K.export(path, s=s, h=h) == path
    from qorvane import _complete
    assert os.path.getsize(path) > 0 and _complete.problem(path, name[-4:].strip(".")) is None
    assert os.listdir(folder) == [os.path.basename(path)]


# ---------------------------------------------------------------- drafts, threads, imports

def test_draft_tilts_the_picked_face_end_to_end(s):
    g = design(pad())
    p = K.build(g, s=s)
    side = p.face_named("Pad:side:L2")  # the wall at x = 0.1
    g["features"].append(F("draft", "Taper", plane="XY", angle=5.0,
                           faces=[p.pick("faces", side.tag)]))
    p = K.build(g, s=s)
    assert p.error is None
    wedge = 0.5 * 0.02 * (0.02 * math.tan(math.radians(5))) * 0.05
    assert volume(s) == pytest.approx(1e-4 - wedge, rel=1e-6)
    assert p.face_named("Taper:drafted:Pad:side:L2") is not None


def test_modelled_thread_cuts_a_shaft_end_to_end(s):
    g = design(rod(r=0.01, d=0.05))
    p = K.build(g, s=s)
    side = p.face_named("Rod:side:C1")
    # one pitch of M20 (the auto size of a 20 mm shaft): the helical cut is slow in OpenCASCADE
    g["features"].append(F("thread", "M20", modelled=True, size="auto", length=0.0025,
                           faces=[p.pick("faces", side.tag)]))
    p = K.build(g, s=s)
    assert p.error is None, p.error
    assert 1e-8 < 1.5707963e-5 - volume(s) < 5e-7
    assert any(f.name.startswith("M20:") for f in p.faces.values())


def test_import_folders_are_removed_when_the_build_ends(s, monkeypatch):
    made = []
    real = tempfile.mkdtemp

    def mkdtemp(*a, **k):
        made.append(real(*a, **k))
        return made[-1]

    monkeypatch.setattr(K.tempfile, "mkdtemp", mkdtemp)
    feat = G.import_feature(os.path.join(CAD, "holed_box.step"), 3)
    p = K.build(design(feat), s=s)
    assert p.error is None and p.faces
    assets = [d for d in made if os.path.basename(d).startswith("qorvane_assets_")]
    assert assets and not any(os.path.exists(d) for d in assets)


def test_an_import_works_from_a_temporary_folder_whose_name_is_script_text(s, tmp_path,
                                                                           monkeypatch):
    # the folder's name closes the script's string and adds a command
    hostile = tmp_path / 'q"); SystemCall "touch pwned"; x[] = ShapeFromFile("y'
    hostile.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(hostile))
    feat = G.import_feature(os.path.join(CAD, "holed_box.step"), 3)
    p = K.build(design(feat), s=s)
    assert p.error is None and len(p.faces) > 6
    assert not os.path.exists("pwned") and not list(tmp_path.rglob("pwned"))
    assert os.listdir(hostile) == []



@pytest.mark.parametrize("name", ["QORVANE_VALUE s1 x", "QORVANE_VALUE s1 77"])
def test_an_imported_part_whose_name_reads_like_the_builders_values(s, tmp_path, name):
    # Gmsh logs the part's name ("Info: - Label 'Shapes/...'") in the same piece of
    # script whose printed values give the bodies' volumes
    with open(os.path.join(CAD, "holed_box.step")) as f:
        text = f.read()
    part = tmp_path / "named.step"
    part.write_text(text.replace("  'Open CASCADE STEP translator 7.6 1'", f"  '{name}'", 1))
    p = K.build(design(G.import_feature(str(part), 3)), s=s)
    assert p.error is None and len(p.faces) == 7
    assert volume(s) == pytest.approx(0.01 * 0.02 * 0.03 - math.pi * 0.003 ** 2 * 0.03, rel=1e-6)


@pytest.mark.parametrize("crlf", [False, True])
def test_a_step_part_saved_with_a_byte_order_mark_builds_as_the_plain_one(s, tmp_path, crlf):
    """As an editor on Windows saves it: the design's build said "Could not read file
    '.../part_1.step'" (the mesh build left the mark out, the design's did not)."""
    with open(os.path.join(CAD, "holed_box.step"), "rb") as f:
        data = f.read()
    part = tmp_path / "edited box.STEP"
    part.write_bytes(b"\xef\xbb\xbf" + (data.replace(b"\n", b"\r\n") if crlf else data))
    p = K.build(design(G.import_feature(str(part), 3)), s=s)
    assert p.error is None and len(p.faces) == 7
    assert volume(s) == pytest.approx(0.01 * 0.02 * 0.03 - math.pi * 0.003 ** 2 * 0.03, rel=1e-6)


def test_a_brep_part_cut_short_since_its_import_fails_its_feature_naming_the_file(s, tmp_path):
    """OpenCASCADE read such a file in the session for as long as it was let run."""
    with open(os.path.join(CAD, "box_mm.brep"), "rb") as f:
        data = f.read()
    part = tmp_path / "box.brep"
    part.write_bytes(data)
    g = design(G.import_feature(str(part), 3))
    part.write_bytes(data[:len(data) // 2])
    p = K.build(g, s=s)
    assert p.built == 0 and str(p.error) == (
        "box.brep is not a readable BREP file (the file ends early); it is damaged, cut short "
        "or of another format than its extension says")


def test_a_step_part_cut_short_since_its_import_fails_its_feature_as_the_probe_says(s, tmp_path):
    """The session read no shape of it and the build said the part holds nothing."""
    with open(os.path.join(CAD, "holed_box.step"), "rb") as f:
        data = f.read()
    part = tmp_path / "holed box.step"
    part.write_bytes(data)
    g = design(G.import_feature(str(part), 3))
    part.write_bytes(data[:len(data) * 3 // 4])
    p = K.build(g, s=s)
    assert p.built == 0 and str(p.error) == (
        "could not read holed box.step: it is not a readable STEP file (it does not begin with "
        "ISO-10303-21; or not end with END-ISO-10303-21;); the file is damaged, cut short or "
        "of another format than its extension says")


def _live_hooks(s, g):
    """Hooks that have run design ``g`` in the session, as the builder leaves them."""
    s.clear()
    hooks = K.KernelHooks(s, g, True)
    G.geometry_from_spec(copy.deepcopy(g), 3, hooks=hooks)
    return hooks


def test_face_geometry_for_drafts_and_threads(s):
    hole = sketch.new("XY")
    sketch.circle(hole, 0.05, 0.025, 0.004)
    plate = design(pad(), F("extrude", "Bore", op="cut", sketch=hole, mode="through"))
    hooks = _live_hooks(s, plate)
    wall = next(f for f in hooks.faces.values() if f.name.startswith("Bore:side"))
    info = hooks.face(wall.tag)
    assert info["type"] == "Cylinder" and info["inward"] is True
    assert info["radius"] == pytest.approx(0.004) and abs(info["axis"][2]) == pytest.approx(1.0)
    assert info["length"] == pytest.approx(0.02, rel=0.03)
    assert info["centre"] == pytest.approx([0.05, 0.025, 0.01], abs=6e-4)
    side = next(f for f in hooks.faces.values() if f.name == "Pad:side:L1")  # the wall y = 0
    assert hooks.face(side.tag)["normal"] == pytest.approx([0, -1, 0], abs=1e-9)
    shaft = _live_hooks(s, design(rod()))
    info = shaft.face(next(t for t, f in shaft.faces.items() if f.name == "Rod:side:C1"))
    assert info["type"] == "Cylinder" and info["inward"] is False
    survey = dict(shaft.faces)
    top = next(t for t, f in shaft.faces.items() if f.name == "Rod:end")
    del shaft.faces[top]
    loose = shaft.face(top)
    assert loose["name"] == "" and loose["type"] == "Plane" and top not in shaft.faces
    assert set(shaft.faces) == set(survey) - {top}


@pytest.mark.parametrize("cx", [0.015, 0.04])
def test_cap_names_do_not_depend_on_where_a_hole_lies(s, cx):
    sk = rect(0.09, 0.04)
    sketch.circle(sk, cx, 0.025, 0.01)
    p = K.build(design(F("extrude", "Plate", sketch=sk, depth=0.019)), s=s)
    assert p.error is None
    faces, _ = names(p)
    assert "Plate:start" in faces and "Plate:end" in faces
    assert not [n for n in faces if "plane" in n]
    assert p.face_named("Plate:end").com[2] == pytest.approx(0.019)


def _profile(kind, t):
    """A thin-walled section of wall ``t``: a frame 90 x 40, a tube of 40 outside, an L
    angle of 50 legs, or (``plate``) the 90 x 40 rectangle alone."""
    sk = sketch.new("XY")
    if kind in ("frame", "plate"):
        sketch.rectangle(sk, 0, 0, 0.09, 0.04)
        if kind == "frame":
            sketch.rectangle(sk, t, t, 0.09 - 2 * t, 0.04 - 2 * t)
    elif kind == "tube":
        sketch.circle(sk, 0.03, 0.02, 0.02)
        sketch.circle(sk, 0.03, 0.02, 0.02 - t)
    else:
        sketch.polyline(sk, [(0, 0), (0.05, 0), (0.05, t), (t, t), (t, 0.05), (0, 0.05)])
    return sk


@pytest.mark.parametrize("kind, thin, thick, walls", [
    ("frame", 0.002, 0.008, [f"side:L{k}" for k in range(1, 9)]),
    ("tube", 0.0015, 0.006, ["side:C1", "side:C2"]),
    ("angle", 0.003, 0.01, [f"side:L{k}" for k in range(1, 7)]),
    ("plate", 0.001, 0.01, [f"side:L{k}" for k in range(1, 5)]),  # the wall is the depth
])
def test_thin_walls_keep_their_names_as_the_wall_thickness_changes(s, kind, thin, thick, walls):
    expect = sorted(["Plate:start", "Plate:end"] + ["Plate:" + w for w in walls])
    for t in (thin, thick):
        depth = t if kind == "plate" else 0.02
        p = K.build(design(F("extrude", "Plate", sketch=_profile(kind, t), depth=depth)), s=s)
        assert p.error is None
        assert sorted(f.name for f in p.faces.values()) == expect
        assert p.face_named("Plate:end").com[2] == pytest.approx(depth)
        assert p.face_named("Plate:start").com[2] == pytest.approx(0.0, abs=1e-12)


def test_a_chamfer_names_its_face_as_a_chamfer(s):
    g = design(pad())
    p = K.build(g, s=s)
    edge = p.edge_named("Pad:side:L1|Pad:start")
    g["features"].append(F("chamfer", "Bevel", distance=0.003, edges=[p.pick("edges", edge.tag)]))
    p = K.build(g, s=s)
    assert p.error is None
    face = p.face_named("Bevel:chamfer:Pad:side:L1|Pad:start")
    assert face.type == "Plane" and face.area == pytest.approx(0.1 * 0.003 * math.sqrt(2), rel=1e-6)
    assert not [f.name for f in p.faces.values() if ":round:" in f.name]


@pytest.mark.parametrize("op, x, y, w, h", [
    ("add", 0.01, 0.01, 0.04, 0.02),    # the right side on the plate's middle line x = 50 mm
    ("add", 0.05, 0.01, 0.02, 0.02),    # the left side on it
    ("add", 0.01, 0.02, 0.04, 0.03),    # one side on each middle line
    ("add", 0.011, 0.01, 0.04, 0.02),   # off the middle lines
    ("cut", 0.01, 0.01, 0.04, 0.02),
    ("cut", 0.05, 0.02, 0.03, 0.02),
])
def test_a_boss_or_pocket_on_the_plates_middle_lines_keeps_its_own_side_names(s, op, x, y, w, h):
    g = design(F("extrude", "Plate", sketch=rect(0.1, 0.08), depth=0.01),
               F("extrude", "Boss", op=op, sketch=rect(w, h, x, y, offset=0.01),
                 depth=0.01 if op == "add" else 0.004, reverse=op == "cut"))
    p = K.build(g, s=s)
    assert p.error is None
    faces, edges = names(p)
    assert len(set(faces)) == len(faces) and len(set(edges)) == len(edges)
    assert {f"Boss:side:L{k}" for k in range(1, 5)} <= set(faces)
    assert {f"Plate:side:L{k}" for k in range(1, 5)} | {"Plate:start", "Plate:end"} <= set(faces)
    top = p.face_named("Plate:end")
    assert top.type == "Plane" and [top.box[2], top.box[5]] == pytest.approx([0.01, 0.01], abs=1e-6)


@pytest.mark.parametrize("offset, reverse", [
    ("t", False),        # drilled down from the plate's top, under the boss
    ("t + 20 mm", False),  # from the boss's top
    ("0", True),         # up from the plate's bottom
])
def test_a_hole_through_all_runs_through_the_whole_body_at_every_size(s, offset, reverse):
    sk = sketch.new("XY")
    sketch.add_point(sk, 0.05, 0.04)
    g = design(F("extrude", "Plate", sketch=rect(0.1, 0.08), depth=0.01),
               F("extrude", "Boss", sketch=rect(0.03, 0.03, 0.035, 0.025), depth=0.02),
               F("hole", "Drill", sketch=sk, size="custom", diameter=0.006, end="through",
                 reverse=reverse))
    g["parameters"] = [{"name": "t", "expr": "10 mm"}]
    plate, boss, drill = g["features"]
    plate["expr"] = {"depth": "t"}
    boss["expr"] = {"sketch.offset": "t"}
    drill["expr"] = {"sketch.offset": offset}
    for t in (0.01, 0.016):
        g["parameters"][0]["expr"] = f"{t * 1000:g} mm"
        p = K.build(g, s=s)
        assert p.error is None
        faces, _ = names(p)
        assert not [n for n in faces if n.startswith("Drill:") and n != "Drill:hole1:wall"]
        wall = p.face_named("Drill:hole1:wall")
        assert wall.area == pytest.approx(math.pi * 0.006 * (t + 0.02), rel=1e-6)
        assert volume(s) == pytest.approx((0.1 * 0.08 * t + 0.03 * 0.03 * 0.02)
                                          - math.pi * 0.003 ** 2 * (t + 0.02), rel=1e-9)


@pytest.mark.parametrize("outward", [False, True])
def test_a_shells_rim_is_named_after_the_open_face(s, outward):
    g = design(pad())
    p = K.build(g, s=s)
    g["features"].append(F("shell", "Hollow", thickness=0.002, outward=outward,
                           faces=[p.pick("faces", p.face_named("Pad:end").tag)]))
    p = K.build(g, s=s)
    assert p.error is None
    faces, _ = names(p)
    rim = p.face_named("Hollow:rim:Pad:end")
    assert faces.count("Hollow:rim:Pad:end") == 1 and rim.com[2] == pytest.approx(0.02)
    grow = 0.004 if outward else -0.004
    inner = (0.1 + grow) * (0.05 + grow)
    if outward:  # the rim's outer edge has rounded corners of the thickness
        inner -= (4 - math.pi) * 0.002 ** 2
    assert rim.area == pytest.approx(abs(inner - 0.1 * 0.05), rel=1e-6)
    if not outward:
        assert not [n for n in faces if re.search(r":(plane|cyl|face)\d+$", n)]


def test_a_blind_hole_starting_inside_the_material_names_its_start_face(s):
    sk = sketch.new("XY", 0.01)
    sketch.add_point(sk, 0.05, 0.04)
    g = design(F("extrude", "Plate", sketch=rect(0.1, 0.08), depth=0.01),
               F("extrude", "Boss", sketch=rect(0.03, 0.03, 0.035, 0.025, offset=0.01),
                 depth=0.02),
               F("hole", "Drill", sketch=sk, size="custom", diameter=0.006, depth=0.005))
    p = K.build(g, s=s)
    assert p.error is None
    faces, _ = names(p)
    assert sorted(n for n in faces if n.startswith("Drill:")) == [
        "Drill:hole1:start", "Drill:hole1:tip", "Drill:hole1:wall"]
    start = p.face_named("Drill:hole1:start")
    assert start.type == "Plane" and start.area == pytest.approx(math.pi * 0.003 ** 2, rel=1e-6)
