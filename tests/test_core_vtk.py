"""Mesh.write_vtk: field checks, file layout, round trips through meshio."""

import errno
import os
import struct

import meshio
import numpy as np
import pytest

from qorvane import _atomic
from qorvane._core import Mesh

from .test_core_gmsh import MIXED


def f64(*values):
    return struct.pack(f"<{len(values)}d", *values)


def unit_quad():
    nodes = f64(0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0)
    return Mesh.from_arrays(2, nodes, "quad4", [[0, 1, 3, 2]])


@pytest.fixture
def mixed(tmp_path):
    path = tmp_path / "mixed.msh"
    path.write_text(MIXED)
    return Mesh.read_gmsh(str(path))


def test_single_quad_without_fields(tmp_path):
    path = str(tmp_path / "q.vtk")
    assert unit_quad().write_vtk(path) is None
    assert open(path).read() == (
        "# vtk DataFile Version 3.0\nQorvane output\nASCII\nDATASET UNSTRUCTURED_GRID\n"
        "POINTS 4 double\n"
        "0.000000000000e0 0.000000000000e0 0.000000000000e0\n"
        "1.000000000000e0 0.000000000000e0 0.000000000000e0\n"
        "0.000000000000e0 1.000000000000e0 0.000000000000e0\n"
        "1.000000000000e0 1.000000000000e0 0.000000000000e0\n"
        "CELLS 1 5\n4 0 1 3 2\nCELL_TYPES 1\n9\n")


def test_fields_are_written_in_order_with_names_underscored(tmp_path):
    path = str(tmp_path / "f.vtk")
    unit_quad().write_vtk(path, point_data=[("von Mises stress", 1, f64(0.1, 0, 0, 0))],
                          cell_data=[("u", 3, f64(1, -2, 0))])
    text = open(path).read()
    assert text.endswith(
        "POINT_DATA 4\nSCALARS von_Mises_stress double 1\nLOOKUP_TABLE default\n"
        "1.0000000000e-1\n0.0000000000e0\n0.0000000000e0\n0.0000000000e0\n"
        "CELL_DATA 1\nVECTORS u double\n1.0000000000e0 -2.0000000000e0 0.0000000000e0\n")


@pytest.mark.parametrize("element", ["tri3", "tri6", "quad4", "quad9"])
def test_rectangle_round_trip_through_meshio(tmp_path, element):
    m = Mesh.rectangle(2, 1, 3, 2, element)
    n, c = m.n_nodes, m.n_cells
    temperature = np.arange(n, dtype="<f8")
    velocity = np.arange(3 * c, dtype="<f8")
    path = str(tmp_path / f"{element}.vtk")
    m.write_vtk(path, point_data=[("T", 1, temperature.tobytes())], cell_data=[("v", 3, velocity.tobytes())])
    back = meshio.read(path)
    xyz = np.frombuffer(m.nodes_bytes(), "<f8").reshape(-1, 3)
    np.testing.assert_allclose(back.points, xyz, rtol=1e-12)
    (_, k, conn, _), = m.cells_by_type()
    assert len(back.cells) == 1
    np.testing.assert_array_equal(back.cells[0].data, np.frombuffer(conn, "<u8").reshape(-1, k))
    np.testing.assert_allclose(np.ravel(back.point_data["T"]), temperature)
    np.testing.assert_allclose(back.cell_data["v"][0], velocity.reshape(-1, 3))


def test_tet10_round_trip_swaps_into_vtk_order(tmp_path):
    m = Mesh.cuboid(1, 1, 1, 1, 1, 1, "tet10")
    path = str(tmp_path / "t.vtk")
    m.write_vtk(path)
    back = meshio.read(path)
    (_, _, conn, _), = m.cells_by_type()
    ours = np.frombuffer(conn, "<u8").reshape(-1, 10)
    np.testing.assert_array_equal(back.cells[0].data, ours[:, [0, 1, 2, 3, 4, 5, 6, 7, 9, 8]])


def test_mixed_mesh_writes_cell_data_with_each_cells_type(tmp_path, mixed):
    path = str(tmp_path / "mixed.vtk")
    mixed.write_vtk(path, cell_data=[("p", 1, f64(1, 2, 3))])
    assert open(path).read().splitlines()[1] == "Qorvane finite-volume output"
    back = meshio.read(path)
    assert sorted((b.type, len(b.data)) for b in back.cells) == [("quad", 1), ("triangle", 2)]


def field(name="f", k=1, n=4):
    return (name, k, bytes(8 * k * n))


BAD_FIELDS = [
    (dict(point_data=[("f", 1, bytes(12))]), "float64 buffer length is not a multiple of 8"),
    (dict(point_data=[("f", 2, bytes(12))]), "float64 buffer length is not a multiple of 8"),
    (dict(point_data=[("f", 2, bytes(64))]), "field 'f': 1 or 3 components expected"),
    (dict(point_data=[("f", 0, b"")]), "field 'f': 1 or 3 components expected"),
    (dict(point_data=[("T", 1, bytes(24))]), "field 'T': 3 values for 4 entities with 1 components"),
    (dict(point_data=[("u", 3, bytes(8 * 4))]), "field 'u': 4 values for 4 entities with 3 components"),
    (dict(cell_data=[("c", 1, bytes(16))]), "field 'c': 2 values for 1 entities with 1 components"),
    # Point fields are checked before cell fields, each list in order.
    (dict(point_data=[field(), ("second", 1, b"")], cell_data=[("c", 2, b"")]),
     "field 'second': 0 values for 4 entities with 1 components"),
]


@pytest.mark.parametrize("kwargs, message", BAD_FIELDS)
def test_bad_fields_refused_before_any_file_is_made(tmp_path, kwargs, message):
    path = tmp_path / "x.vtk"
    with pytest.raises(ValueError) as info:
        unit_quad().write_vtk(str(path), **kwargs)
    assert str(info.value) == message
    assert os.listdir(tmp_path) == []


def test_point_data_on_mixed_mesh(tmp_path, mixed):
    out = tmp_path / "out"
    out.mkdir()
    path = out / "x.vtk"
    with pytest.raises(ValueError) as info:
        mixed.write_vtk(str(path), point_data=[field(n=6)])
    assert str(info.value) == "point data needs a single-type mesh; use cell data"
    # An invalid cell field is reported first.
    with pytest.raises(ValueError) as info:
        mixed.write_vtk(str(path), point_data=[field(n=6)], cell_data=[("c", 1, b"")])
    assert str(info.value) == "field 'c': 0 values for 3 entities with 1 components"
    assert os.listdir(out) == []


def test_empty_field_lists_write_nothing_after_cell_types(tmp_path):
    path = str(tmp_path / "e.vtk")
    unit_quad().write_vtk(path, point_data=[], cell_data=[])
    assert open(path).read().endswith("CELL_TYPES 1\n9\n")


def test_scalar_field_on_mesh_without_cells(tmp_path):
    m = Mesh.from_arrays(3, f64(0, 0, 0), "tet4", [])
    path = str(tmp_path / "n.vtk")
    m.write_vtk(path, cell_data=[("c", 1, b"")])
    assert open(path).read().endswith("CELLS 0 0\nCELL_TYPES 0\nCELL_DATA 0\nSCALARS c double 1\nLOOKUP_TABLE default\n")


def test_missing_directory(tmp_path):
    # the OSError subclass of the failure, so that callers can tell it from a bad value
    path = str(tmp_path / "no" / "x.vtk")
    with pytest.raises(FileNotFoundError) as info:
        unit_quad().write_vtk(path)
    assert str(info.value) == f"{path}: No such file or directory (os error 2)"
    assert info.value.errno == errno.ENOENT


def test_directory_as_path(tmp_path):
    # refused like a pipe, in the words of the Python writers, and still a folder's error
    with pytest.raises(IsADirectoryError) as info:
        unit_quad().write_vtk(str(tmp_path))
    assert str(info.value) == f"{tmp_path} is not a regular file; nothing was written"
    assert info.value.errno == errno.EISDIR


def _refusal_fixture(tmp_path, case):
    """The path of ``case`` in tmp_path, made for a writer that must refuse it."""
    if case.endswith("read-only file"):
        (tmp_path / "plate.vtk").write_text("old")
        (tmp_path / "plate.vtk").chmod(0o444)
    else:
        (tmp_path / "plate.vtk").mkdir()
    if case.startswith("link"):
        (tmp_path / "link.vtk").symlink_to(tmp_path / "plate.vtk")
        return tmp_path / "link.vtk"
    return tmp_path / "plate.vtk"


@pytest.mark.parametrize("case", ["read-only file", "link to a read-only file", "folder",
                                  "link to a folder"])
def test_a_target_the_python_writers_refuse_is_refused_in_their_words(tmp_path, case):
    # the superuser passes every access() test: the mode bits decide
    outcome = {}
    for name, write in (("core", lambda p: unit_quad().write_vtk(p)),
                        ("python", lambda p: _atomic.write_text(p, "new"))):
        folder = tmp_path / name
        folder.mkdir()
        path = str(_refusal_fixture(folder, case))
        kind = IsADirectoryError if "folder" in case else PermissionError
        with pytest.raises(kind) as info:
            write(path)
        outcome[name] = (str(info.value).replace(str(folder), ""), sorted(os.listdir(folder)))
        if "read-only" in case:
            assert info.value.errno == errno.EACCES
            assert (folder / "plate.vtk").read_text() == "old"
    assert outcome["core"] == outcome["python"]
    assert outcome["core"][0].endswith(" nothing was written" if "folder" in case else
                                       "save under another name, or make it writable first")


@pytest.mark.parametrize("links", [
    [("link.vtk", "out/r.vtk")],                              # dangling, relative
    [("link.vtk", "{dir}/out/r.vtk")],                        # dangling, absolute
    [("link.vtk", "next.vtk"), ("next.vtk", "out/r.vtk")],    # a chain that dangles
])
def test_a_dangling_link_is_written_through_as_the_python_writers_do(tmp_path, links):
    made = {}
    for name, write in (("core", lambda p: unit_quad().write_vtk(p)),
                        ("python", lambda p: _atomic.write_text(p, "new"))):
        folder = tmp_path / name
        (folder / "out").mkdir(parents=True)
        for link, target in links:
            (folder / link).symlink_to(target.format(dir=folder))
        write(str(folder / "link.vtk"))
        assert all((folder / link).is_symlink() for link, _ in links)
        assert (folder / "out" / "r.vtk").stat().st_size > 0
        made[name] = sorted(os.listdir(folder)), os.listdir(folder / "out")
    assert made["core"] == made["python"]
    assert made["core"][1] == ["r.vtk"]


def test_path_with_nul_creates_no_file(tmp_path):
    path = str(tmp_path / "a\0b.vtk")
    with pytest.raises(ValueError) as info:
        unit_quad().write_vtk(path)
    assert str(info.value).startswith(path + ": ")
    assert os.listdir(tmp_path) == []


KIND_ERRORS = [
    (dict(path=b"x.vtk"), TypeError, "path"),
    (dict(path="x.vtk", point_data="abc"), TypeError, "point_data"),
    (dict(path="x.vtk", point_data=[("f", 1)]), TypeError, "point_data"),
    (dict(path="x.vtk", point_data=[("f", -1, b"")]), OverflowError, "point_data"),
    (dict(path="x.vtk", cell_data=[("f", 1, bytearray(8))]), TypeError, "cell_data"),
    (dict(path="x.vtk", cell_data=[(1, 1, b"")]), TypeError, "cell_data"),
]


@pytest.mark.parametrize("kwargs, kind, param", KIND_ERRORS)
def test_wrong_kinds_carry_the_parameter_note(tmp_path, monkeypatch, kwargs, kind, param):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(kind) as info:
        unit_quad().write_vtk(**kwargs)
    assert type(info.value) is kind
    assert info.value.__notes__ == [f"while processing '{param}'"]
    assert os.listdir(tmp_path) == []
