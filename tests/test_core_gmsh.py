"""Mesh.read_gmsh: single-type and mixed files, and every way reading fails."""

import errno
import os
import pathlib
import struct

import pytest

from qorvane._core import Mesh

MIXED = """$MeshFormat
2.2 0 8
$EndMeshFormat
$PhysicalNames
2
1 1 "wall"
2 2 "fluid"
$EndPhysicalNames
$Nodes
6
1 0 0 0
2 1 0 0
3 2 0 0
4 0 1 0
5 1 1 0
6 2 1 0
$EndNodes
$Elements
5
1 3 2 2 1 1 2 5 4
2 2 2 2 1 2 3 5
3 2 2 2 1 3 6 5
4 1 2 1 1 1 2
5 1 2 1 1 2 3
$EndElements
"""

TRIANGLES = """$MeshFormat
2.2 0 8
$EndMeshFormat
$Nodes
4
1 0 0 0
2 1 0 0
3 1 1 0
4 0 1 0
$EndNodes
$Elements
3
1 2 2 5 1 1 2 3
2 2 2 5 1 1 3 4
3 1 2 7 1 4 1
$EndElements
"""


def u64_list(data):
    return list(struct.unpack(f"<{len(data) // 8}Q", data))


@pytest.fixture
def write(tmp_path):
    def write(text, name="m.msh", mode="w"):
        path = tmp_path / name
        if mode == "wb":
            path.write_bytes(text)
        else:
            path.write_text(text)
        return str(path)
    return write


def test_single_type_file(write):
    m = Mesh.read_gmsh(write(TRIANGLES))
    assert (m.dim, m.n_nodes, m.n_cells, m.element) == (2, 4, 2, "tri3")
    assert m.set_names() == ["tag7"]
    assert m.node_set("tag7") == [0, 3]
    assert repr(m) == 'Mesh(2D, 4 nodes, 2 cells, element=tri3, sets=["tag7"])'


def test_mixed_file_groups_cells_by_type_in_cell_type_order(write):
    m = Mesh.read_gmsh(write(MIXED))
    assert m.element == "mixed"
    assert (m.dim, m.n_nodes, m.n_cells) == (2, 6, 3)
    groups = m.cells_by_type()
    assert [(g[0], g[1]) for g in groups] == [("tri3", 3), ("quad4", 4)]
    assert u64_list(groups[0][3]) == [1, 2]
    assert u64_list(groups[1][3]) == [0]
    # The mixed view keeps each cell's node order from the file.
    xyz = struct.unpack(f"<{3 * m.n_nodes}d", m.nodes_bytes())
    quad = [xyz[3 * i:3 * i + 2] for i in u64_list(groups[1][2])]
    assert quad == [(0, 0), (1, 0), (1, 1), (0, 1)]
    assert m.set_names() == ["wall"]
    assert sorted(xyz[3 * i] for i in m.node_set("wall")) == [0, 1, 2]
    (name, ftype, k, conn), = m.facet_sets()
    assert (name, ftype, k) == ("wall", "line2", 2)
    assert [xyz[3 * i:3 * i + 2] for i in u64_list(conn)] == [(0, 0), (1, 0), (1, 0), (2, 0)]
    assert repr(m) == 'Mesh(2D, 6 nodes, 3 cells, element=mixed, sets=["wall"])'
    with pytest.raises(ValueError) as info:
        m.node_set("fluid")
    assert str(info.value) == "no set named 'fluid' (sets: [\"wall\"])"


def test_msh41_names_path_kind_and_message(write):
    path = write("$MeshFormat\n4.1 0 8\n$EndMeshFormat\n")
    with pytest.raises(ValueError) as info:
        Mesh.read_gmsh(path)
    assert str(info.value) == (f"Cannot read the mesh file {path}: MSH version 4.1; export with Gmsh "
                               "option -format msh22.")


def test_parse_error_names_the_path(write):
    path = write("$Elements\n0\n$EndElements\n")
    with pytest.raises(ValueError) as info:
        Mesh.read_gmsh(path)
    assert str(info.value) == (f"Cannot read the mesh file {path}: the file holds no elements; a mesh "
                               "needs an $Elements section with at least one.")


def test_mixed_reader_error_names_the_path(write):
    text = MIXED.replace("2 2 2 2 1 2 3 5\n", "2 2 2 2 1 2 3 9\n")
    path = write(text)
    with pytest.raises(ValueError) as info:
        Mesh.read_gmsh(path)
    assert str(info.value) == (f"Cannot read the mesh file {path}: an element uses node 9, which no "
                               "$Nodes line defines.")


@pytest.mark.parametrize("name, error, number, text", [
    ("none.msh", FileNotFoundError, errno.ENOENT, "No such file or directory (os error 2)"),
    ("", IsADirectoryError, errno.EISDIR, "Is a directory (os error 21)"),
], ids=["missing file", "folder as path"])
def test_file_failure_raises_its_oserror(tmp_path, name, error, number, text):
    # the OSError subclass of the failure, so that callers can tell it from a damaged file
    path = str(tmp_path / name) if name else str(tmp_path)
    with pytest.raises(error) as info:
        Mesh.read_gmsh(path)
    assert str(info.value) == f"{path}: {text}"
    assert info.value.errno == number


def test_not_utf8(write):
    path = write(b"$Nodes\n\xff\xfe\n", mode="wb")
    with pytest.raises(ValueError) as info:
        Mesh.read_gmsh(path)
    assert str(info.value).startswith(f"{path}: ")
    assert "UTF-8" in str(info.value)


def test_path_with_nul(tmp_path):
    with pytest.raises(ValueError) as info:
        Mesh.read_gmsh(str(tmp_path / "a\0b.msh"))
    assert str(info.value).startswith(str(tmp_path / "a\0b.msh") + ": ")
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_unreadable_file(write):
    path = write(TRIANGLES)
    os.chmod(path, 0)
    with pytest.raises(PermissionError) as info:
        Mesh.read_gmsh(path)
    assert str(info.value) == f"{path}: Permission denied (os error 13)"
    assert info.value.errno == errno.EACCES


def test_path_object_is_refused_by_the_conversion(write):
    path = pathlib.Path(write(TRIANGLES))
    with pytest.raises(TypeError) as info:
        Mesh.read_gmsh(path)
    assert info.value.__notes__ == ["while processing 'path'"]


@pytest.mark.parametrize("text", ["", "garbage", "$Nodes\n1\n1 x 0 0\n$EndNodes\n", "\0\0\0", "$Elements\n99999999999\n"])
def test_hostile_text_fails_cleanly(write, text):
    with pytest.raises(ValueError):
        Mesh.read_gmsh(write(text))


DATA = pathlib.Path(__file__).parent / "data" / "gmsh"
MESHIO_NAMES = {"triangle": "tri3", "triangle6": "tri6", "quad": "quad4", "quad9": "quad9", "tetra": "tet4",
                "tetra10": "tet10", "hexahedron": "hex8"}
DIM = {"tri3": 2, "tri6": 2, "quad4": 2, "quad9": 2, "tet4": 3, "tet10": 3, "hex8": 3}


@pytest.mark.parametrize("name", ["tri3", "tri6", "quad4", "quad9", "tet4", "tet10", "hex8", "mixed_tri_quad"])
def test_files_written_by_gmsh_agree_with_meshio_and_round_trip(tmp_path, name):
    meshio = pytest.importorskip("meshio")
    np = pytest.importorskip("numpy")
    path = DATA / f"{name}.msh"
    if not path.exists():
        pytest.skip("Gmsh fixtures are not in this tree")
    m = Mesh.read_gmsh(str(path))
    reference = meshio.read(str(path))
    counts = {}
    for block in reference.cells:
        ours = MESHIO_NAMES.get(block.type)
        if ours is not None and DIM[ours] == m.dim:
            counts[ours] = counts.get(ours, 0) + len(block.data)
    assert {t: len(u64_list(idx)) for t, _, _, idx in m.cells_by_type()} == counts
    assert m.element == (next(iter(counts)) if len(counts) == 1 else "mixed")
    assert m.n_cells == sum(counts.values())

    out = str(tmp_path / "out.vtk")
    m.write_vtk(out, cell_data=[("index", 1, np.arange(m.n_cells, dtype="<f8").tobytes())])
    back = meshio.read(out)
    xyz = np.frombuffer(m.nodes_bytes(), "<f8").reshape(-1, 3)
    np.testing.assert_allclose(back.points, xyz, rtol=1e-11, atol=1e-300)
    assert sum(len(b.data) for b in back.cells) == m.n_cells
