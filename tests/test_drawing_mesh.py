"""qorvane.drawing meshing and cut views without the real gmsh: the script model_mesh writes,
its errors, work folder and time limit (through a stand-in gmsh program), part_geometry,
and the planes and boxes of section and half-section views."""

import math
import os
import sys
import tempfile
import types

import numpy as np
import pytest

from qorvane import _gmshcompat, drawing as D, geometry
from qorvane.drawing import Projection

from tests.test_drawing import cube

GEO = ['SetFactory("OpenCASCADE");', "Geometry.Tolerance = 1e-06;"]
TAIL = [
    "Mesh.MshFileVersion = 2.2; Mesh.Binary = 0; Mesh.SaveAll = 0;",
    "Mesh.MeshSizeMax = 0.002; Mesh.MeshSizeMin = 0.0001; Mesh.MeshSizeFromCurvature = 36;",
    "Mesh.Algorithm = 6;",
    "cv[] = Curve{:};\nFor i In {0:#cv[]-1}\n  tg = cv[i]; Physical Curve(tg) = {tg};\nEndFor",
    "sf[] = Surface{:};\nFor i In {0:#sf[]-1}\n  tg = sf[i]; Physical Surface(100000 + tg) = {tg};\nEndFor",
    'Mesh 2; Save "view.msh";',
]
BOX = "bodies[] = Volume{:}; cutbox = newv; Box(cutbox) = {-0.4, -0.4, -0.8, 0.8, 0.8, 0.8};"
INTERSECT = "BooleanIntersection{ Volume{bodies[]}; Delete; }{ Volume{cutbox}; Delete; }"


def geo(conformal=False):
    return types.SimpleNamespace(_lines=list(GEO), _conformal=conformal, _assets={},
                                 _write_assets=lambda folder: None, explain=str)


def test_cut_statements_byte_for_byte():
    lines = D._mesh_statements(geo(), 0.002, cut=((0, 0.01, 0), (0, -1, 0)))
    assert lines == GEO + [
        BOX, "Rotate {{1.0, 0.0, 0.0}, {0, 0, 0}, 1.5707963267948966} { Volume{cutbox}; }",
        "Translate {0.0, 0.01, 0.0} { Volume{cutbox}; }", INTERSECT] + TAIL


@pytest.mark.parametrize("normal, rotation", [
    ((0, 0, 1), None),
    ((0, 0, -2), "Rotate {{1, 0, 0}, {0, 0, 0}, Pi} { Volume{cutbox}; }"),
    ((0, -1, 0), "Rotate {{1.0, 0.0, 0.0}, {0, 0, 0}, 1.5707963267948966} { Volume{cutbox}; }"),
    ((0, -5, 0), "Rotate {{1.0, 0.0, 0.0}, {0, 0, 0}, 1.5707963267948966} { Volume{cutbox}; }"),
    ((1e-13, 0, -1), "Rotate {{1, 0, 0}, {0, 0, 0}, Pi} { Volume{cutbox}; }"),
    ((1e-13, 0, 1), None),
    ((1, 0, 0), "Rotate {{-0.0, 1.0, 0.0}, {0, 0, 0}, 1.5707963267948966} { Volume{cutbox}; }"),
])
def test_cut_rotation(normal, rotation):
    lines = D._cut_statements(((0, 0, 0), normal), 0.002)
    assert lines[0] == BOX and lines[-1] == INTERSECT
    assert lines[-2] == "Translate {0.0, 0.0, 0.0} { Volume{cutbox}; }"
    assert lines[1:-2] == ([] if rotation is None else [rotation])


def test_cut_then_removal_conformal_and_curvature():
    lines = D._mesh_statements(geo(conformal=True), 0.002, cut=((0, 0, 0), (0, 0, 1)), curvature=36.7,
                               remove=((0, -1, 0.5), (1, 2, 3)))
    assert lines[:3] == GEO + ["Coherence;"]
    assert lines[3] == BOX
    assert lines[6:8] == ["bodies[] = Volume{:}; rmbox = newv; Box(rmbox) = {0.0, -1.0, 0.5, 1.0, 3.0, 2.5};",
                          "BooleanDifference{ Volume{bodies[]}; Delete; }{ Volume{rmbox}; Delete; }"]
    assert lines[9].endswith("Mesh.MeshSizeFromCurvature = 36;")


# ---- runs through a stand-in gmsh program ---------------------------------------------------------

FAKE = r'''
import os, shutil, sys, time
mode = os.environ["FAKE_GMSH"]
assert sys.argv[1:] == ["view.geo", "-"], sys.argv
shutil.copyfile("view.geo", os.environ["FAKE_OUT"])
msh = ("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n$EndNodes\n"
       "$Elements\n2\n1 1 2 4 4 1 2\n2 2 2 100001 1 1 2 3\n$EndElements\n")
if mode == "ok":
    open("view.msh", "w").write(msh)
elif mode == "empty":
    open("view.msh", "w").write("$Nodes\n0\n$EndNodes\n$Elements\n0\n$EndElements\n")
elif mode.startswith("say:"):
    open("view.msh", "w").write(msh)
    sys.stdout.write(mode[4:].replace("|", "\n"))
elif mode == "sleep":
    open(os.environ["FAKE_PID"], "w").write(str(os.getpid()))
    time.sleep(3600)
'''


@pytest.fixture
def fake(tmp_path, monkeypatch):
    """A stand-in gmsh whose behaviour FAKE_GMSH picks; work folders go into tmp_path/temp."""
    script = tmp_path / "fakegmsh.py"
    script.write_text(FAKE)
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    monkeypatch.setattr(geometry, "gmsh_command", lambda: [sys.executable, str(script)])
    monkeypatch.setattr(_gmshcompat, "capabilities", lambda cmd, run: {})
    monkeypatch.setenv("FAKE_OUT", str(tmp_path / "seen.geo"))
    monkeypatch.setenv("FAKE_PID", str(tmp_path / "pid"))

    def run(mode, **kw):
        monkeypatch.setenv("FAKE_GMSH", mode)
        return D.model_mesh(geo(), 0.002, **kw)

    run.temp, run.seen = temp, tmp_path / "seen.geo"
    return run


def test_model_mesh_writes_the_script_and_reads_the_mesh(fake):
    mm = fake("ok", cut=((0, 0.01, 0), (0, -1, 0)))
    assert fake.seen.read_text() == "\n".join(D._mesh_statements(
        geo(), 0.002, cut=((0, 0.01, 0), (0, -1, 0)))) + "\n"
    assert mm.nodes.shape == (3, 3) and list(mm.curves) == [4] and list(mm.faces) == [1]
    assert mm.curvature == 36
    assert os.listdir(fake.temp) == []


@pytest.mark.parametrize("output, tail", [
    ("Error   : the surface is bad\n", "the surface is bad"),
    ("Error: a|Error: b|Error: c|Error: d|Error: e: f\n", "c; d; e: f"),
    ("Error without a colon  \n", "Error without a colon"),
])
def test_error_lines_fail_even_with_a_mesh(fake, output, tail):
    with pytest.raises(RuntimeError) as e:
        fake("say:" + output)
    assert str(e.value) == "Gmsh could not mesh the part for the drawing: " + tail
    assert os.listdir(fake.temp) == []


@pytest.mark.parametrize("mode", ["none", "empty", "say:  Error: indented|Warning: Error: no\n"])
def test_no_mesh_or_no_nodes_is_no_output(fake, mode):
    if mode.startswith("say:"):
        assert len(fake(mode).nodes) == 3        # those lines are no error texts
        return
    with pytest.raises(RuntimeError, match="^Gmsh could not mesh the part for the drawing: no output$"):
        fake(mode)
    assert os.listdir(fake.temp) == []


def test_missing_gmsh_and_bad_removal_make_no_folder(fake, monkeypatch):
    with pytest.raises(ValueError, match="two opposite corners"):
        fake("ok", remove=((0, 0, 0), (1, 1, 1), (2, 2, 2)))
    monkeypatch.setattr(geometry, "gmsh_command", lambda: None)
    with pytest.raises(RuntimeError, match=r"^drawings need the gmsh program: .*apt install gmsh"):
        fake("ok")
    assert os.listdir(fake.temp) == [] and not fake.seen.exists()


def test_time_limit_stops_gmsh_and_removes_the_folder(fake, monkeypatch, tmp_path):
    # 5 s: a loaded machine took over 1 s to start the stand-in far enough to write its pid
    monkeypatch.setattr(geometry, "_time_limit", lambda: 5.0)
    with pytest.raises(RuntimeError, match="did not finish within 5 s"):
        fake("sleep")
    pid = int((tmp_path / "pid").read_text())
    with pytest.raises(OSError):
        os.kill(pid, 0)
    assert os.listdir(fake.temp) == []


# ---- part_geometry ------------------------------------------------------------------------------------

def test_part_geometry_builds_a_copy_without_tunnel_or_names(monkeypatch):
    seen = []

    def geometry_from_spec(g, dim, face_names=True, swept_layers=0, hooks=None):
        seen.append((g, dim))
        return "the geometry", ["left"]

    fake = types.ModuleType("qorvane.geostore")
    fake.geometry_from_spec = geometry_from_spec
    monkeypatch.setitem(sys.modules, "qorvane.geostore", fake)
    spec = {"features": [{"name": "a"}], "didari": {"on": True, "speed": 3}, "auto_names": True,
            "names": [{"name": "left"}]}
    assert D.part_geometry(spec) == "the geometry"
    g, dim = seen[0]
    assert dim == 3 and g["didari"] == {"on": False, "speed": 3}
    assert g["auto_names"] is False and g["names"] == []
    assert spec["didari"] == {"on": True, "speed": 3} and spec["auto_names"] is True
    assert spec["names"] == [{"name": "left"}] and g["features"] is not spec["features"]
    D.part_geometry({"features": []}, 2)
    assert seen[1][0]["didari"] == {"on": False} and seen[1][1] == 2


# ---- section and half-section views -------------------------------------------------------------------

@pytest.fixture
def meshes(monkeypatch):
    """model_mesh replaced by a recorder that returns the unit cube."""
    calls = []

    def model_mesh(geo, size, cut=None, curvature=36, remove=None):
        calls.append({"cut": cut, "remove": remove})
        return cube((0, 0, 0), (1, 3, 1))

    monkeypatch.setattr(D, "model_mesh", model_mesh)
    return calls


@pytest.mark.parametrize("view, axis, flip, plane, towards, right, up", [
    ("front", "h", False, (0, 0, 1), (0, 0, 1), (1, 0, 0), (0, 1, 0)),
    ("front", "h", True, (0, 0, 1), (0, 0, -1), (1, 0, 0), (0, -1, 0)),
    ("front", "v", False, (1, 0, 0), (-1, 0, 0), (0, -1, 0), (0, 0, 1)),
    ("front", "v", True, (1, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)),
    ("top", "h", False, (0, 1, 0), (0, 1, 0), (-1, 0, 0), (0, 0, 1)),
    ("top", "h", True, (0, 1, 0), (0, -1, 0), (1, 0, 0), (0, 0, 1)),
    ("top", "v", False, (1, 0, 0), (-1, 0, 0), (0, -1, 0), (0, 0, 1)),
    ("top", "x", True, (1, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)),
])
def test_section_table(meshes, view, axis, flip, plane, towards, right, up):
    s = {"label": "A", "view": view, "axis": axis, "at": 0.25}
    if flip:
        s["flip"] = True
    pr = D._section(s, geo(), None, 0.01, True)
    p, n = meshes[0]["cut"]
    assert np.allclose(n, towards) and np.allclose(np.abs(n), plane)
    assert np.allclose(p, 0.25 * np.asarray(plane, float))
    assert np.allclose(pr.axes[0], right) and np.allclose(pr.axes[1], up) and np.allclose(pr.axes[2], towards)
    assert pr.cut[1] is n and pr.hidden == []


def test_empty_section_entry_cuts_the_front_view_at_the_origin(meshes):
    pr = D._section({}, geo(), None, 0.01, True)
    p, n = meshes[0]["cut"]
    assert np.allclose(p, 0) and np.allclose(n, (0, 0, 1))
    assert np.allclose(pr.axes[1], (0, 1, 0))


def test_half_section_refuses_iso_before_meshing(meshes):
    message = "^half sections are made of the front, top, side, back and bottom views$"
    with pytest.raises(ValueError, match=message):
        D._half_section("iso", {}, geo(), 0.01, True)
    assert meshes == []


@pytest.mark.parametrize("name, at, depth, lo, hi, plane", [
    ("front", 0.0, 0.0, (-1, -1, 0), (1, 0, 1), (0, 0, 0)),
    ("front", 0.2, 0.5, (-1, -1, 0.2), (1, -0.5, 1), (0, -0.5, 0)),
    ("top", 0.1, 0.3, (-1, 0.1, 0.3), (1, 1, 1), (0, 0, 0.3)),
    ("bottom", 0.1, 0.3, (-1, -1, -1), (1, -0.1, -0.3), (0, 0, -0.3)),
    ("right", 0.0, None, (0.5, -1, 0), (1, 1, 1), (0.5, 0, 0)),
    ("front", 0.0, None, (-1, -1, 0), (1, 1.5, 1), (0, 1.5, 0)),
])
def test_half_section_box_and_plane(meshes, name, at, depth, lo, hi, plane):
    size, big = 0.01, 200 * 0.01 * 50
    pr = D._half_section(name, {"half_section": True, "at": at}, geo(), size, True, depth=depth)
    assert len(meshes) == (2 if depth is None else 1)
    assert meshes[0]["remove"] is None or depth is not None
    got_lo, got_hi = meshes[-1]["remove"]
    want_lo = [big * v if abs(v) == 1 else v for v in lo]
    want_hi = [big * v if abs(v) == 1 else v for v in hi]
    assert np.allclose(got_lo, want_lo) and np.allclose(got_hi, want_hi)
    assert np.allclose(pr.cut[0], plane) and np.allclose(pr.cut[1], D.view_axes(name)[2])


def test_half_section_keeps_hidden_lines_below_the_axis(meshes, monkeypatch):
    size = 0.01
    lines = [np.array([[0, -2], [0, -1], [0, 1], [0, 2]], float),
             np.array([[1, -1], [1, 1], [1, 2]], float),
             np.array([[2, 1], [2, 2]], float),
             np.array([[3, -2], [3, -1.0]]),
             np.array([[4, -1], [4, 1e-6 * size], [4, 1]])]

    def project(mm, view, up=None, hidden=True, cut_plane=None):
        pr = Projection()
        pr.hidden = list(lines) if hidden else []
        pr.cut = cut_plane
        return pr

    monkeypatch.setattr(D, "project", project)
    pr = D._half_section("front", {}, geo(), size, True, depth=0.0)
    assert [h.tolist() for h in pr.hidden] == [[[0, -2], [0, -1]], [[3, -2], [3, -1]],
                                               [[4, -1], [4, 1e-6 * size]]]
    assert D._half_section("front", {}, geo(), size, False, depth=0.0).hidden == []


@pytest.mark.parametrize("nz, up", [(0.9, (0, 1, 0)), (-0.9, (0, -1, 0)), (0.899, (0, 0, 1))])
def test_section_up_vector_near_horizontal_planes(meshes, monkeypatch, nz, up):
    axes = D.view_axes
    frame = (np.array([1.0, 0, 0]), np.array([0.0, math.sqrt(1 - nz * nz), nz]), None)
    seen = []
    monkeypatch.setattr(D, "view_axes", lambda v, u=None: frame if v == "tilt" else axes(v, u))
    monkeypatch.setattr(D, "project", lambda mm, view, up=None, **kw: seen.append(up))
    D._section({"view": "tilt"}, geo(), None, 0.01, True)
    assert seen == [up]
