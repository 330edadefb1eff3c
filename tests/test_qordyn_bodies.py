"""QorDyn bodies from study parts, STL files and primitive shapes, and frames as VTK files.

The study facade is replaced by a small stand-in that records what it is asked and meshes
structured rectangles and cuboids; only its interface matters here."""

import os
import sys
import types

import numpy as np
import pytest

from qorvane import qordyn
from qorvane.model import Mesh
from qorvane.qordyn import Scene

STEEL = {"name": "Structural steel (S275 / A36 type)", "E": 2.1e11, "nu": 0.3,
         "density": 7850.0}
SOFT = {"name": "soft", "E": 1e6, "nu": 0.25, "density": 1000.0}


class StandInStudy:
    """Records shapes, imports and meshing requests; meshes a unit-ish rectangle or cuboid."""
    made = []

    def __init__(self, analysis="static", name="Untitled", dim=3):
        self.args = (analysis, dim)
        self.project = {"material": dict(STEEL), "geometry": {"features": []},
                        "mesh": {"size": 0.05}}
        self.meshed = []
        StandInStudy.made.append(self)

    def _add(self, kind, params):
        n = len(self.project["geometry"]["features"]) + 1
        self.project["geometry"]["features"].append(
            {"name": f"{kind} {n}", "kind": kind, "op": "add", "params": params})
        return self

    def box(self, x, y, z, dx, dy, dz, name=None, cut=False):
        return self._add("box", dict(x=x, y=y, z=z, dx=dx, dy=dy, dz=dz))

    def rectangle(self, x, y, w, h, name=None, cut=False):
        return self._add("rectangle", dict(x=x, y=y, width=w, height=h))

    def sphere(self, x, y, z, r, name=None, cut=False):
        return self._add("sphere", dict(xc=x, yc=y, zc=z, r=r))

    def disk(self, xc, yc, r, name=None, cut=False):
        return self._add("disk", dict(xc=xc, yc=yc, r=r))

    def cylinder(self, x, y, z, r, h, axis=(0, 0, 1), name=None, cut=False):
        a = np.asarray(axis, dtype=float)
        a = a / np.linalg.norm(a) * h
        return self._add("cylinder", dict(x=x, y=y, z=z, ax=a[0], ay=a[1], az=a[2], r=r))

    def import_cad(self, path, units="auto", name=None):
        if path.lower().endswith(".stl") and self.args[1] != 3:
            raise ValueError("an STL file describes a closed surface: use a 3D project")
        scale = {"mm": 0.001, "m": 1.0, "auto": 1.0}[units]
        return self._add("stl", {"file": os.path.abspath(path),
                                 "bbox": [0, 0, 0, 24 * scale, 12 * scale, 6 * scale]})

    def mesh(self, size=None, element=None):
        if size is not None:
            self.project["mesh"]["size"] = float(size)
        self.meshed.append((size, element))
        kind = self.project["geometry"]["features"][0]["kind"]
        if element == "tri3" and kind == "cylinder":
            raise ValueError("the shape 'cylinder 1' (cylinder) cannot be used in a 2D model")
        if element == "tri3":
            return Mesh.rectangle(0.2, 0.1, 2, 1, "tri3")
        return Mesh.cuboid(0.2, 0.1, 0.1, 2, 1, 1, "tet4")


@pytest.fixture
def study(monkeypatch):
    StandInStudy.made = []
    monkeypatch.setattr(qordyn, "_Study", StandInStudy)
    return StandInStudy


def test_study_class_is_bound_on_first_use(monkeypatch):
    module = types.ModuleType("qorvane.study")
    module.Study = StandInStudy
    monkeypatch.setitem(sys.modules, "qorvane.study", module)
    monkeypatch.setattr(qordyn, "_Study", None)
    s = Scene(2)._study()
    assert isinstance(s, StandInStudy) and s.args == ("static", 2)
    assert qordyn._Study is StandInStudy


def test_mesh_bodies_need_no_study(monkeypatch):
    monkeypatch.setattr(qordyn, "_Study", None)
    monkeypatch.setitem(sys.modules, "qorvane.study", None)  # importing it would fail
    Scene(2).add_mesh("t", [[0, 0], [1, 0], [0, 1]], [[0, 1, 2]], SOFT)


# --- add_study --------------------------------------------------------------------------

def _held(scene, body):
    return (scene._fixed[scene.bodies.index(body)] - body.lo).tolist()


@pytest.mark.parametrize("fixed, expected", [
    ("left", "left"),
    (["left", "bottom"], "left+bottom"),
    (("right",), "right"),
    ("all", "all"),
    ([], []),
    (None, []),
    ([0, 5, 7], [0, 5, 7]),
])
def test_add_study_turns_face_names_into_held_nodes(study, fixed, expected):
    mesh = Mesh.cuboid(0.2, 0.1, 0.1, 2, 1, 1, "tet4")
    if expected == "all":
        expected = list(range(mesh.n_nodes))
    elif isinstance(expected, str):
        expected = sorted(set().union(*(mesh.node_set(n).tolist()
                                        for n in expected.split("+"))))
    scene = Scene(3)
    s = StandInStudy(dim=3)._add("box", {})
    body = scene.add_study("b", s, fixed=fixed)
    assert _held(scene, body) == expected
    assert s.meshed == [(None, "tet4")]
    assert body.material["name"] == STEEL["name"]


@pytest.mark.parametrize("material, name", [
    (None, "Structural steel (S275 / A36 type)"), ("", "Structural steel (S275 / A36 type)"),
    ({}, "Structural steel (S275 / A36 type)"), (SOFT, "soft"),
    ("Aluminium alloy 6061-T6", "Aluminium alloy 6061-T6"),
])
def test_add_study_material(study, material, name):
    s = StandInStudy(dim=2)._add("rectangle", {})
    body = Scene(2).add_study("b", s, material, size=0.003, velocity=[1.0, 0.0])
    assert body.material["name"] == name
    assert s.project["mesh"]["size"] == 0.003 and s.meshed == [(0.003, "tri3")]


def test_add_study_uses_the_studys_changed_material(study):
    s = StandInStudy(dim=2)._add("rectangle", {})
    s.project["material"] = dict(SOFT, name="rubbery")
    assert Scene(2).add_study("b", s).material["name"] == "rubbery"


def test_a_bad_face_name_leaves_the_scene_as_it_was(study):
    scene = Scene(3)
    with pytest.raises(ValueError, match="no set named 'nowhere'"):
        scene.add_study("b", StandInStudy(dim=3)._add("box", {}), fixed=["left", "nowhere"])
    assert scene.bodies == []


# --- primitive shapes --------------------------------------------------------------------

@pytest.mark.parametrize("dim, call, kind, params, size", [
    (3, lambda s: s.box("b", (0, 0, 0), (0.2, 0.04, 0.01), SOFT), "box",
     dict(x=0, y=0, z=0, dx=0.2, dy=0.04, dz=0.01), 0.01 / 3),
    (2, lambda s: s.box("b", (0, 0), (0.2, 0.05), SOFT), "rectangle",
     dict(x=0, y=0, width=0.2, height=0.05), 0.05 / 3),
    (2, lambda s: s.box("b", (0, 0, 0), (0.2, 0.05, 0.01), SOFT), "rectangle",
     dict(x=0, y=0, width=0.2, height=0.05), 0.01 / 3),
    (2, lambda s: s.sphere("b", (0.1, 0.3), 0.012, SOFT), "disk",
     dict(xc=0.1, yc=0.3, r=0.012), 0.004),
    (3, lambda s: s.sphere("b", (0.1, 0.3, 0.2), 0.012, SOFT), "sphere",
     dict(xc=0.1, yc=0.3, zc=0.2, r=0.012), 0.004),
    (3, lambda s: s.cylinder("b", (0, 0, 0), 0.015, 0.1, SOFT, axis=(0, 0, 5)), "cylinder",
     dict(x=0, y=0, z=0, ax=0, ay=0, az=0.1, r=0.015), 0.0075),
    (3, lambda s: s.box("b", (0, 0, 0), (1, 1, 1), SOFT, mesh_size=0), "box",
     dict(x=0, y=0, z=0, dx=1, dy=1, dz=1), 1 / 3),
    (3, lambda s: s.box("b", (0, 0, 0), (1, 1, 1), SOFT, mesh_size=0.002), "box",
     dict(x=0, y=0, z=0, dx=1, dy=1, dz=1), 0.002),
])
def test_primitive_shapes(study, dim, call, kind, params, size):
    scene = Scene(dim)
    body = call(scene)
    s, = StandInStudy.made
    assert s.args == ("static", dim)
    f, = s.project["geometry"]["features"]
    assert (f["kind"], f["name"], f["op"]) == (kind, kind + " 1", "add")
    assert f["params"] == pytest.approx(params)
    assert s.meshed == [(pytest.approx(size, rel=1e-15), "tet4" if dim == 3 else "tri3")]
    assert scene.bodies == [body] and body.name == "b"


def test_primitive_keywords_reach_add_mesh(study):
    scene = Scene(2)
    body = scene.box("b", (0, 0), (0.2, 0.1), SOFT, velocity=[2.0, 0.0], fixed="left")
    i = scene.bodies.index(body)
    assert np.allclose(scene._V[i], [2.0, 0.0])
    assert _held(scene, body) == Mesh.rectangle(0.2, 0.1, 2, 1, "tri3").node_set(
        "left").tolist()
    with pytest.raises(TypeError):
        scene.sphere("s", (0, 0), 0.1, SOFT, size=0.1)


def test_a_cylinder_in_2d_fails_without_a_body(study):
    scene = Scene(2)
    with pytest.raises(ValueError, match="cannot be used in a 2D model"):
        scene.cylinder("c", (0, 0, 0), 0.01, 0.1, SOFT)
    assert scene.bodies == []


# --- STL files ---------------------------------------------------------------------------

@pytest.mark.parametrize("mesh_size, size", [(None, 0.024 / 12), (0, 0.024 / 12),
                                             (0.005, 0.005)])
def test_stl_body_size_from_the_bounding_box(study, mesh_size, size):
    body = Scene(3).stl("part", "cube.STL", SOFT, mesh_size=mesh_size)
    s, = StandInStudy.made
    f = s.project["geometry"]["features"][-1]
    assert f["kind"] == "stl" and f["params"]["file"] == os.path.abspath("cube.STL")
    assert s.meshed == [(pytest.approx(size), "tet4")] and body.name == "part"


def test_stl_in_2d_fails_with_the_facade_error(study):
    scene = Scene(2)
    with pytest.raises(ValueError, match="an STL file describes a closed surface: use a 3D "
                                         "project"):
        scene.stl("part", "cube.stl", SOFT)
    assert scene.bodies == []


# --- VTK frames ----------------------------------------------------------------------------

def _fallen(dim, frames=4):
    scene = Scene(dim)
    if dim == 3:
        scene.add_mesh("t", [[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0], [0, 0, 0.1]], [[0, 1, 2, 3]],
                       SOFT, velocity=[1.0, 0, 0])
    else:
        scene.add_mesh("t", [[0, 0], [0.1, 0], [0, 0.1]], [[0, 1, 2]], SOFT,
                       velocity=[1.0, 0])
    return scene.run(0.05, frames=frames)


@pytest.mark.parametrize("dim, cell_type", [(3, "tetra"), (2, "triangle")])
def test_frames_read_back_by_meshio(tmp_path, dim, cell_type):
    import meshio
    r = _fallen(dim)
    n = len(r.t)
    paths = r.write_vtk(str(tmp_path / "out" / "deep"))
    assert paths == [str(tmp_path / "out" / "deep" / ("qordyn_%04d.vtk" % k))
                     for k in range(n)]
    for k in (0, n - 1):
        m = meshio.read(paths[k])
        assert list(m.point_data) == ["von_mises", "displacement"]
        assert m.cells[0].type == cell_type
        assert np.array_equal(m.cells[0].data, r.scene.cells)
        assert np.allclose(m.points[:, :dim], r.X[k], atol=1e-12)
        assert np.allclose(m.points[:, dim:], 0.0)
        d = m.point_data["displacement"]
        assert d.shape == (len(r.X[k]), 3) and np.allclose(d[:, dim:], 0.0)
        assert np.allclose(d[:, :dim], r.X[k] - r.X[0], atol=1e-12)
        assert np.allclose(m.point_data["von_mises"], r.vm[k], rtol=1e-6)
    assert not np.any(meshio.read(paths[0]).point_data["displacement"])


@pytest.mark.parametrize("every, written", [(2, "even"), (100, "first"), (-1, "none")])
def test_frame_stride(tmp_path, every, written):
    r = _fallen(2, frames=6)
    n = len(r.t)
    assert n >= 6
    names = {"even": ["qordyn_%04d.vtk" % k for k in range(0, n, 2)],
             "first": ["qordyn_0000.vtk"], "none": []}[written]
    paths = r.write_vtk(str(tmp_path / "f"), every=every)
    assert [os.path.basename(p) for p in paths] == names
    assert sorted(os.listdir(tmp_path / "f")) == names


def test_stride_zero_fails_after_making_the_folder(tmp_path):
    with pytest.raises(ValueError):
        _fallen(2).write_vtk(str(tmp_path / "z"), every=0)
    assert os.listdir(tmp_path / "z") == []


def test_writing_again_replaces_files_and_leaves_others(tmp_path):
    many = _fallen(2, frames=8)
    many.write_vtk(str(tmp_path))
    r = _fallen(2, frames=2)
    assert len(r.t) < len(many.t)
    r.write_vtk(str(tmp_path))
    assert sorted(os.listdir(tmp_path)) == ["qordyn_%04d.vtk" % k for k in range(len(many.t))]
    import meshio
    assert np.allclose(meshio.read(str(tmp_path / "qordyn_0001.vtk")).points[:, :2], r.X[1],
                       atol=1e-12)


def test_five_digit_frame_numbers(tmp_path):
    r = _fallen(2)
    r.t = np.zeros(10001)
    r.X = np.repeat(r.X[:1], 10001, axis=0)
    r.vm = np.repeat(r.vm[:1], 10001, axis=0)
    paths = r.write_vtk(str(tmp_path), every=10000)
    assert [os.path.basename(p) for p in paths] == ["qordyn_0000.vtk", "qordyn_10000.vtk"]
