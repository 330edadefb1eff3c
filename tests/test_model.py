"""qorvane.model: module frame, array conversions and the scripting Mesh."""

import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest

import qorvane
from qorvane import _core, model
from qorvane.model import Mesh, _bytes, _f64, _mesh_core, _u64, _value

from .test_core_gmsh import MIXED

ROOT = pathlib.Path(__file__).resolve().parents[1]


def f64(*values):
    return struct.pack(f"<{len(values)}d", *values)


@pytest.fixture
def rect():
    return Mesh.rectangle(2.0, 1.0, 4, 2)


@pytest.fixture
def mixed(tmp_path):
    path = tmp_path / "mixed.msh"
    path.write_text(MIXED)
    return Mesh.read(path)


# --- module frame --------------------------------------------------------------------------

ALL = ["Mesh", "Elasticity", "Conduction", "Flow", "StaticResult", "ModalResult", "BucklingResult",
       "TransientResult", "IncrementalResult", "ContactResult", "BodyContactResult", "ThermalResult",
       "parabolic", "drag_lift", "reynolds", "VOIGT"]


def test_star_import_sees_exactly_the_exported_names():
    ns = {}
    exec("from qorvane.model import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(ALL)
    assert model.__all__ == ALL
    assert model.DofDict is not None and model._Result is not None


def test_package_exports_the_scripting_classes():
    assert qorvane.Mesh is Mesh and qorvane.Elasticity is model.Elasticity
    assert qorvane.Conduction is model.Conduction
    assert qorvane.__version__ == "0.9.1"
    assert set(ALL) <= set(qorvane.__all__)


def test_package_import_loads_the_scripting_names_on_first_use():
    code = ("import sys, qorvane, qorvane.units\n"
            "print('numpy' in sys.modules, 'qorvane._core' in sys.modules)\n"
            "from qorvane import Mesh\n"
            "print(Mesh.__module__, 'qorvane._core' in sys.modules, 'Mesh' in dir(qorvane))\n"
            "try:\n"
            "    qorvane.Nothing\n"
            "except AttributeError as e:\n"
            "    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True,
                         text=True, check=True).stdout
    assert out == ("False False\nqorvane.model True True\n"
                   "module 'qorvane' has no attribute 'Nothing'\n")


def test_a_history_is_found_by_component_letter_or_number():
    x, z = np.zeros(3), np.ones(3)
    h = model.DofDict({(4, 0): x, (4, 2): z})
    assert h[(4, "z")] is z and h[(4, 2)] is z and h[("4", "x")] is x
    assert (4, "z") in h and (4, "y") not in h and (4, "w") not in h and (4, 3) not in h
    for bad in ("w", 3):
        with pytest.raises(KeyError):
            h[(4, bad)]
    # int() read "\u0664" as node 4 and True as node 1, the table took True for y
    h = model.DofDict({(1, 0): x, (4, 1): z})
    assert ("\u0664", "y") not in h and (True, "x") not in h and (4, True) not in h
    with pytest.raises(ValueError, match="^a node number must be a whole number, not str '\u0664'$"):
        h[("\u0664", "y")]
    with pytest.raises(KeyError):
        h[(4, True)]


def test_module_docstring_and_class_docstrings():
    assert model.__doc__.startswith("High-level Python interface to the Qorvane solvers.")
    firsts = {
        Mesh: "A 2D or 3D mesh with named boundary sets.",
        model.StaticResult: "Linear static solution.",
        model.ModalResult: "frequencies (Hz), omega (rad/s), shapes: list of (n, dim) "
                           "mass-normalised mode shapes.",
        model.BucklingResult: "load_factors: multipliers of the applied loads; shapes: list of "
                              "(n, dim) mode shapes.",
        model.DofDict: "Histories keyed by (node, component); the component may be 0, 1, 2 or "
                       "'x', 'y', 'z'.",
        model.Conduction: "Steady heat conduction -div(k grad T) = q on a single-type mesh.",
    }
    for cls, first in firsts.items():
        assert cls.__doc__.splitlines()[0] == first
    assert model._Result.__doc__ is None


def test_module_loads_without_matplotlib_and_plot_then_fails():
    code = (
        "import sys, builtins\n"
        "real = builtins.__import__\n"
        "def imp(name, *a, **k):\n"
        "    if name.split('.')[0] in ('matplotlib', 'mpl_toolkits'):\n"
        "        raise ImportError('No module named ' + repr(name))\n"
        "    return real(name, *a, **k)\n"
        "builtins.__import__ = imp\n"
        "from qorvane import Mesh, plot\n"
        "m = Mesh.rectangle(1, 1, 2, 2)\n"
        "assert not plot.available()\n"
        "try:\n"
        "    m.plot()\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "print(m._nodes is None, 'matplotlib' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True,
                         text=True, check=True).stdout
    assert out == "plotting needs matplotlib: pip install matplotlib\nTrue False\n"


# --- conversions ---------------------------------------------------------------------------

def test_f64_and_u64_shapes():
    assert _f64(bytes(8)).tolist() == [0.0]
    assert _f64(b"").shape == (0,) and _f64(b"", 3).shape == (0, 3)
    buf = f64(1, 2, 3, 4, 5, 6)
    a = _f64(buf, 3)
    assert a.shape == (2, 3) and a[0].tolist() == [1, 2, 3]
    assert _f64(buf, 0).shape == (6,) and _u64(bytes(16), 0).shape == (2,)
    with pytest.raises(ValueError):
        _f64(buf, 5)
    with pytest.raises(ValueError):
        _f64(bytes(7))
    i = _u64(struct.pack("<3Q", 1, 2, 3))
    assert i.dtype == np.int64 and i.tolist() == [1, 2, 3]


def test_f64_returns_an_owned_writable_copy():
    buf = f64(1, 2)
    a = _f64(buf)
    a[0] = 9.0
    assert a.flags.writeable and _f64(buf)[0] == 1.0


@pytest.mark.parametrize("a, cols, expected", [
    ([[1, 2], [3, 4]], 3, [1, 2, 0, 3, 4, 0]),
    ([[1, 2], [3, 4]], 2, [1, 2, 3, 4]),
    ([[1, 2], [3, 4]], None, [1, 2, 3, 4]),
    ([[1, 2, 3, 4]], 3, [1, 2, 3, 4]),
    ([1, 2], 3, [1, 2]),
    (5, None, [5]),
    (np.array([1, 2], dtype=np.int32), None, [1, 2]),
    (np.asfortranarray([[1.0, 2.0], [3.0, 4.0]]), None, [1, 2, 3, 4]),
    (np.array([[1, 2]], dtype=">f8"), 3, [1, 2, 0]),
], ids=["pad", "wide-enough", "no-cols", "not-cut", "1d-not-padded", "number", "int",
        "fortran", "big-endian"])
def test_bytes(a, cols, expected):
    out = _bytes(a, cols)
    assert out == f64(*expected)


def test_value_conversions():
    def fn(x, y, z):
        return x

    assert _value(fn) is fn
    assert _value(np.array([1, 2])) == [1.0, 2.0]
    assert _value((1, 2, 3)) == [1.0, 2.0, 3.0]
    assert _value(np.float32(0.5)) == 0.5 and type(_value(np.float32(0.5))) is float
    assert _value(3) == 3.0 and type(_value(3)) is float
    assert _value("2.5") == 2.5
    assert _value(np.array(2)) == 2.0 and type(_value(np.array(2))) is float
    assert _value(np.eye(2)) == [[1.0, 0.0], [0.0, 1.0]]
    for bad in ([[1, 2]], None, {"a": 1}):
        with pytest.raises(TypeError):
            _value(bad)
    with pytest.raises(ValueError):
        _value("abc")


def test_mesh_core(rect):
    core = _core.Mesh.rectangle(1, 1, 1, 1)
    assert _mesh_core(core) is core
    assert _mesh_core(rect) is rect._m is _mesh_core(rect)
    with pytest.raises(TypeError, match=r"^expected a qorvane\.Mesh$"):
        _mesh_core("mesh")


# --- mesh construction ---------------------------------------------------------------------

SQUARE = [(0, 0), (1, 0), (1, 1), (0, 1)]


def test_from_arrays_2d_nodes_get_zero_z():
    m = Mesh.from_arrays(SQUARE, [[0, 1, 2, 3]], "quad4")
    assert m.dim == 2 and m.nodes.shape == (4, 3) and not m.nodes[:, 2].any()
    assert m.facet_set_names == [] and m.sets == []


def test_from_arrays_sets():
    m = Mesh.from_arrays(SQUARE, [[0, 1, 2, 3]], "quad4",
                         facet_sets={"left": ("line2", np.array([[3, 0]]))},
                         node_sets={"a": np.array([2, 1]), "b": range(2), "c": [2.0]})
    assert m.facet_set_names == ["left"] and m.node_set_names == ["a", "b", "c"]
    assert m.node_set("a").tolist() == [1, 2] and m.node_set("c").tolist() == [2]
    assert m.facets("left")["line2"].tolist() == [[3, 0]]


@pytest.mark.parametrize("nodes", [np.zeros(4), np.zeros((4, 1)), np.zeros((4, 4)),
                                   np.zeros((4, 3, 1))], ids=["1d", "1col", "4col", "3d"])
def test_from_arrays_refuses_node_shapes_first(nodes):
    with pytest.raises(ValueError, match=r"^nodes must be an \(n, 2\) or \(n, 3\) array$"):
        Mesh.from_arrays(nodes, "not cells", "nonsense", facet_sets=5)


CUBE = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]


@pytest.mark.parametrize("kwargs, message", [
    (dict(nodes=CUBE, cells=[list(range(8))], element="HEX8"),
     "element 'HEX8' is not a 2D cell"),
    (dict(nodes=SQUARE, cells=[[0, 1, 2]], element="quad4"),
     "cell 0: 3 nodes given, 4 expected for quad4"),
    (dict(nodes=SQUARE, cells=[[0, 1, 2, 7]], element="quad4"),
     "cell 0: node index 7 out of range (n_nodes = 4)"),
    (dict(nodes=SQUARE, cells=[[0, 1, 2, 3]], element="brick"),
     "unknown element 'brick' (tri3, tri6, quad4, quad9, tet4, tet10, hex8, prism6, "
     "pyramid5, line2, line3)"),
    (dict(nodes=SQUARE, cells=[[0, 1, 2, 3]], element="quad4", node_sets={"n": [9]}),
     "node set 'n': index 9 out of range"),
    (dict(nodes=SQUARE, cells=[[0, 1, 2, 3]], element="quad4",
          facet_sets={"f": ("tri3", [[0, 1, 2]])}),
     "facet set 'f': 'tri3' is not a facet of a 2D mesh"),
], ids=["caps-hex8", "node-count", "node-index", "unknown", "node-set", "facet-type"])
def test_from_arrays_passes_solver_errors(kwargs, message):
    with pytest.raises(ValueError) as e:
        Mesh.from_arrays(**kwargs)
    assert str(e.value) == message


def test_from_arrays_hex8_builds_3d():
    m = Mesh.from_arrays(CUBE, [list(range(8))], "hex8")
    assert m.dim == 3 and m.element == "hex8"


@pytest.mark.parametrize("facet_sets, exc", [
    ({"f": ("line2", [[0, 1]], "x")}, ValueError),
    ({"f": ("line2",)}, ValueError),
])
def test_from_arrays_facet_set_value_must_be_a_pair(facet_sets, exc):
    with pytest.raises(exc):
        Mesh.from_arrays(SQUARE, [[0, 1, 2, 3]], "quad4", facet_sets=facet_sets)


@pytest.mark.parametrize("call, message", [
    (lambda: Mesh.rectangle(1, 1, 2, 2, "hex8"), "rectangle supports tri3, tri6, quad4 and quad9"),
    (lambda: Mesh.rectangle(1, 1, 2, 2, "quad9", 0.5),
     "grading is available for tri3 and quad4 only"),
    (lambda: Mesh.rectangle(0, 1, 2, 2), "sizes and divisions must be positive"),
    (lambda: Mesh.cuboid(1, 1, 1, 1, 1, 1, "quad4"), "cuboid supports hex8, tet4 and tet10"),
    (lambda: Mesh.cuboid(1, 1, 1, 0, 1, 1), "sizes and divisions must be positive"),
], ids=["rect-type", "rect-grading", "rect-size", "cuboid-type", "cuboid-size"])
def test_structured_meshers_pass_solver_errors(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


def test_read_path_object_and_failure(tmp_path, mixed):
    assert mixed.element == "mixed" and mixed.dim == 2
    missing = tmp_path / "none.msh"
    with pytest.raises(FileNotFoundError) as e:
        Mesh.read(missing)
    assert str(e.value) == f"{missing}: No such file or directory (os error 2)"


@pytest.mark.parametrize("kind", ["fifo", "link to /dev/zero"])
def test_read_and_write_refuse_a_pipe_or_a_device(tmp_path, kind, rect):
    import os
    path = tmp_path / "m.msh"
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/zero")
    # neither waits for the other end of a pipe nor reads a device to the end
    with pytest.raises(ValueError) as e:
        Mesh.read(path)
    assert str(e.value) == f"{path} is not a regular file"
    with pytest.raises(ValueError) as e:
        rect.write_vtk(path)
    assert str(e.value) == f"{path} is not a regular file; nothing was written"
    assert os.listdir(tmp_path) == ["m.msh"]


@pytest.mark.parametrize("node, message", [
    ("2 nan 0 0", "line 7: node 2 has a coordinate that is not a finite number"),
    ("2 1 -inf 0", "line 7: node 2 has a coordinate that is not a finite number"),
    ("1 1 0 0", "line 7: node 1 is defined twice"),
])
def test_read_names_the_line_of_a_damaged_node(tmp_path, node, message):
    path = tmp_path / "m.msh"
    path.write_text("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n3\n1 0 0 0\n" + node
                    + "\n3 0 1 0\n$EndNodes\n$Elements\n1\n1 2 0 1 2 3\n$EndElements\n")
    with pytest.raises(ValueError) as e:
        Mesh.read(path)
    assert str(e.value) == f"Cannot read the mesh file {path}: {message}."


@pytest.mark.parametrize("body, message", [
    # headers announcing more than the file holds
    ("$Nodes\n99999999999999\n1 0 0 0\n$EndNodes\n",
     "line 7: the $Nodes section ends after 1 of the 99999999999999 nodes it announces"),
    ("$Nodes\n1\n1 0 0 0\n$EndNodes\n$Elements\n4000000000\n1 15 0 1\n",
     "the file ends after 1 of the 4000000000 elements that its $Elements section announces"),
    ("$Nodes\n184467440737095516160\n",
     "line 5: the number of nodes of the $Nodes section, '184467440737095516160', is not a whole number"),
    ("$PhysicalNames\n123456789012\n1 1 \"a\"\n$EndPhysicalNames\n",
     "line 7: the $PhysicalNames section ends after 1 of the 123456789012 physical names it announces"),
    ("", "the file holds no elements; a mesh needs an $Elements section with at least one"),
    # a physical name cut by a line break, quoted or not; one with a control character
    ("$PhysicalNames\n1\n2 1 \"le\nft\"\n$EndPhysicalNames\n",
     "line 6: the physical name of group (2, 1) has a double quote at one end only; write the "
     "whole name in double quotes on one line"),
    ("$PhysicalNames\n1\n2 1 le\nft\n$EndPhysicalNames\n",
     "line 7: 'ft' follows the 1 physical names that the $PhysicalNames section announces; a "
     "physical name must stay on one line, and the count must match the names"),
    ("$PhysicalNames\n1\n2 1 \"le\x1bft\"\n$EndPhysicalNames\n",
     "line 6: the physical name of group (2, 1) holds the control character U+001B; rename the "
     "group without it"),
])
def test_read_says_in_a_sentence_what_is_wrong_with_the_file(tmp_path, body, message):
    path = tmp_path / "big head.msh"
    path.write_text("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n" + body)
    with pytest.raises(ValueError) as e:
        Mesh.read(path)
    assert str(e.value) == f"Cannot read the mesh file {path}: {message}."


# fourteen nodes and two triangles, the last one naming node 14
_FOURTEEN = ("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n14\n"
             + "".join(f"{i} {i % 3} {i // 3} 0\n" for i in range(1, 15))
             + "$EndNodes\n$Elements\n2\n1 2 2 1 1 1 2 5\n2 2 2 1 1 2 5 14\n$EndElements\n")


@pytest.mark.parametrize("cut, end, piece", [
    (lambda t: t[:t.rindex("14")] + "1", "\n", None),
    (lambda t: t[:t.rindex("14")] + "1", "\r", None),
    (lambda t: t[:t.rindex("14")] + "1", "\r\n", 16),
    # the line cut after its last digit: it cannot be told whole
    (lambda t: t[:t.rindex("14") + 2], "\n", 16),
], ids=["lf", "cr", "crlf in pieces", "after its last digit"])
def test_read_refuses_a_file_that_ends_inside_an_element_line(tmp_path, monkeypatch, cut, end,
                                                             piece):
    """The element came in with node 14 read as node 1, without a word."""
    import qorvane.model
    if piece:
        monkeypatch.setattr(qorvane.model, "_PIECE", piece)
    path = tmp_path / "cut.msh"
    text = cut(_FOURTEEN).replace("\n", end)
    path.write_bytes(text.encode())
    with pytest.raises(ValueError) as e:
        Mesh.read(path)
    assert str(e.value) == (
        f"Cannot read the mesh file {path}: it ends in the middle of its last line, "
        f"'{text.rsplit(end, 1)[1]}', inside its $Elements section (no $EndElements follows): "
        f"the file was cut short; copy or save the mesh again.")
    # the whole file without its last line end, or cut in its $EndElements line, reads
    whole = _FOURTEEN.replace("\n", end)
    for whole in (whole[:-len(end)], whole[:-len(end) - 4]):
        path.write_bytes(whole.encode())
        assert Mesh.read(path).n_cells == 2


# a plate whose names follow its elements, and one whose nodes follow them (both read)
_HEAD = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n"
_PLATE_NODES = "$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 1 1 0\n4 0 1 0.25\n"
_PLATE_CELLS = "$Elements\n3\n1 1 2 7 1 1 2\n2 2 2 1 1 1 2 3\n3 2 2 1 1 1 3 4\n$EndElements\n"
_NAMES_LAST = (_HEAD + _PLATE_NODES + "$EndNodes\n" + _PLATE_CELLS
               + '$PhysicalNames\n2\n2 1 "plate"\n1 7 "bottom"\n')
_NODES_LAST = _HEAD + _PLATE_CELLS + _NAMES_LAST[_NAMES_LAST.index("$Phys"):] + _PLATE_NODES


@pytest.mark.parametrize("text, section", [
    # the group came in with an empty name, and the bottom edge's set was ''
    (_NAMES_LAST[:_NAMES_LAST.rindex(' "bottom"')], "PhysicalNames"),
    # the last node came in at z = 0
    (_NODES_LAST[:_NODES_LAST.rindex("25")], "Nodes"),
], ids=["name", "node"])
def test_read_refuses_a_file_that_ends_inside_a_name_or_node_line(tmp_path, text, section):
    path = tmp_path / "cut.msh"
    path.write_text(text)
    with pytest.raises(ValueError) as e:
        Mesh.read(path)
    assert str(e.value) == (
        f"Cannot read the mesh file {path}: it ends in the middle of its last line, "
        f"'{text.rsplit(chr(10), 1)[1]}', inside its ${section} section (no $End{section} "
        f"follows): the file was cut short; copy or save the mesh again.")
    for whole in (_NAMES_LAST + "$EndPhysicalNames\n", _NODES_LAST + "$EndNodes\n"):
        path.write_text(whole)
        mesh = Mesh.read(path)
        assert mesh.sets == ["bottom"] and mesh.nodes[3].tolist() == [0.0, 1.0, 0.25]


def test_read_bytes_path(tmp_path):
    path = tmp_path / "m.msh"
    path.write_text(MIXED)
    assert Mesh.read(bytes(path)).element == "mixed"


class MyMesh(Mesh):
    pass


def test_class_methods_return_the_subclass(tmp_path):
    path = tmp_path / "m.msh"
    path.write_text(MIXED)
    r = MyMesh.rectangle(1, 1, 2, 2)
    made = [r, MyMesh.cuboid(1, 1, 1, 1, 1, 1), MyMesh.read(path),
            MyMesh.from_arrays(SQUARE, [[0, 1, 2, 3]], "quad4"), MyMesh.combine({"a": r})]
    assert all(type(m) is MyMesh for m in made)


@pytest.mark.parametrize("parts, message", [
    ({}, "no meshes to combine"),
    ({"a": "quad", "b": "tri"}, "the parts must share one element type (got ['quad4', 'tri3'])"),
    ({"b": "tri", "a": "quad"}, "the parts must share one element type (got ['quad4', 'tri3'])"),
    ({"a": "quad", "m": "mixed"}, "the parts must share one element type (got ['mixed', 'quad4'])"),
    ({"m": "mixed"}, "the parts must share one element type (got ['mixed'])"),
    ({"a.b": "quad"}, "part names must be non-empty and contain no '.'"),
    ({"": "quad"}, "part names must be non-empty and contain no '.'"),
], ids=["empty", "types", "types-swapped", "with-mixed", "only-mixed", "dot", "blank"])
def test_combine_errors(parts, message, mixed):
    made = {"quad": Mesh.rectangle(1, 1, 1, 1), "tri": Mesh.rectangle(1, 1, 1, 1, "tri3"),
            "mixed": mixed}
    with pytest.raises(ValueError) as e:
        Mesh.combine({k: made[v] for k, v in parts.items()})
    assert str(e.value) == message


def test_combine_refuses_a_set_of_two_facet_types():
    # single-type meshes hold one facet type per set, so such a part is a stand-in
    part = Mesh.from_arrays(CUBE, [list(range(8))], "hex8",
                            facet_sets={"s": ("quad4", [[4, 5, 6, 7]])})
    part.facets = lambda name: {"tri3": np.zeros((1, 3), int), "quad4": np.zeros((1, 4), int)}
    with pytest.raises(ValueError, match=r"^set 's' of part 'p' mixes facet types$"):
        Mesh.combine({"p": part})


def test_combine_two_copies(rect):
    n = rect.n_nodes
    c = Mesh.combine({"a": rect, "b": rect})
    assert c.n_nodes == 2 * n and c.n_cells == 2 * rect.n_cells
    assert c.node_set("b").tolist() == list(range(n, 2 * n))
    assert c.node_set("a").tolist() == list(range(n))
    assert np.array_equal(c.facets("b.left")["line2"], rect.facets("left")["line2"] + n)
    assert np.array_equal(c.facets("a.left")["line2"], rect.facets("left")["line2"])
    assert c.facet_set_names == ["a.bottom", "a.left", "a.right", "a.top",
                                 "b.bottom", "b.left", "b.right", "b.top"]
    assert {"a", "b"} <= set(c.node_set_names)
    assert np.array_equal(c.nodes[n:], rect.nodes)


def test_combine_order_and_domain_set():
    small = Mesh.from_arrays(SQUARE, [[0, 1, 2, 3]], "quad4",
                             node_sets={"domain": [0, 1, 2, 3], "corner": [2]})
    big = Mesh.rectangle(2, 1, 2, 1)
    c = Mesh.combine({"big": big, "small": small})
    assert c.node_set("small").tolist() == [6, 7, 8, 9]
    assert c.node_set("small.corner").tolist() == [8]
    assert "small.domain" not in c.sets
    swapped = Mesh.combine({"small": small, "big": big})
    assert swapped.node_set("small").tolist() == [0, 1, 2, 3]
    assert swapped.node_set("big").tolist() == list(range(4, 10))


def test_combine_keeps_a_node_set_that_shares_its_name_with_a_facet_set():
    # node_set of such a name gives the node set; the combined mesh must too
    part = Mesh.from_arrays(SQUARE, [[0, 1, 2, 3]], "quad4",
                            facet_sets={"w": ("line2", [[0, 1]])}, node_sets={"w": [3]})
    assert part.node_set("w").tolist() == [3]
    c = Mesh.combine({"big": Mesh.rectangle(2, 1, 2, 1), "p": part})
    assert c.node_set("p.w").tolist() == [9]
    assert np.array_equal(c.facets("p.w")["line2"], [[6, 7]])


def test_combine_single_part(rect):
    c = Mesh.combine({"p": rect})
    assert np.array_equal(c.nodes, rect.nodes) and np.array_equal(c.cells, rect.cells)
    assert c.sets == ["p", "p.bottom", "p.left", "p.right", "p.top"]


# --- mesh queries --------------------------------------------------------------------------

def test_counts_element_repr(rect):
    assert (rect.dim, rect.n_nodes, rect.n_cells, rect.element) == (2, 15, 8, "quad4")
    assert repr(Mesh.rectangle(1, 1, 4, 4)) == (
        'Mesh(2D, 25 nodes, 16 cells, element=quad4, sets=["bottom", "left", "right", "top"])')
    assert repr(Mesh.cuboid(1, 1, 1, 2, 2, 2)) == (
        'Mesh(3D, 27 nodes, 8 cells, element=hex8, '
        'sets=["back", "bottom", "front", "left", "right", "top"])')


def test_nodes_are_cached_and_read_only(rect):
    a = rect.nodes
    assert rect.nodes is a and a.dtype == np.float64
    with pytest.raises(ValueError):
        a[0, 0] = 5.0
    with pytest.raises(ValueError):
        a[:, 1][0] = 5.0
    assert rect.nodes[0, 0] == 0.0
    lo, hi = rect.bounds
    assert lo.tolist() == [0, 0, 0] and hi.tolist() == [2, 1, 0]


def test_cells_are_fresh_copies(rect):
    (conn, ids), = rect.cells_by_type().values()
    assert np.array_equal(rect.cells, conn) and ids.tolist() == list(range(8))
    c = rect.cells
    c[:] = -1
    assert rect.cells.min() >= 0 and rect.cells.dtype == np.int64


def test_mixed_mesh_queries(mixed):
    with pytest.raises(ValueError, match=r"^mixed mesh: use cells_by_type\(\)$"):
        mixed.cells
    groups = mixed.cells_by_type()
    assert list(groups) == ["tri3", "quad4"]
    ids = np.concatenate([g[1] for g in groups.values()])
    assert sorted(ids.tolist()) == list(range(mixed.n_cells))
    assert mixed.facet_set_names == ["wall"]
    centres = mixed.cell_centres()
    assert centres[groups["quad4"][1][0]].tolist() == [0.5, 0.5, 0.0]


def test_set_lists_and_domain():
    m = Mesh.from_arrays(SQUARE, [[0, 1, 2, 3]], "quad4",
                         facet_sets={"top": ("line2", [[2, 3]]), "bottom": ("line2", [[0, 1]])},
                         node_sets={"domain": [0, 1, 2, 3], "pin": [0]})
    assert m.facet_set_names == ["bottom", "top"]
    assert m.sets == ["bottom", "domain", "pin", "top"]
    assert m.node_set_names == ["pin"]
    assert m.node_set("domain").tolist() == [0, 1, 2, 3]


def test_set_lookup_errors(rect):
    with pytest.raises(ValueError) as e:
        rect.node_set("nope")
    assert str(e.value) == 'no set named \'nope\' (sets: ["bottom", "left", "right", "top"])'
    m = Mesh.from_arrays(SQUARE, [[0, 1, 2, 3]], "quad4",
                         facet_sets={"left": ("line2", [[3, 0]])}, node_sets={"pin": [1]})
    with pytest.raises(ValueError) as e:
        m.facets("pin")
    assert str(e.value) == "no facet set named 'pin' (sets: ['left', 'pin'])"


def test_node_set_of_a_facet_set(rect):
    assert rect.node_set("left").tolist() == [0, 5, 10]


@pytest.mark.parametrize("points, kind, centre", [
    # the middle node off-centre: the mean of all nine nodes would not be (1, 1)
    ([(0, 0), (2, 0), (2, 2), (0, 2), (1, 0), (2, 1), (1, 2), (0, 1), (1.5, 1.5)], "quad9",
     [1.0, 1.0, 0.0]),
    ([(0, 0), (3, 0), (0, 3), (2, 0), (2, 2), (0, 2)], "tri6", [1.0, 1.0, 0.0]),
    # midside nodes all pulled towards the first corner
    ([(0, 0, 0), (4, 0, 0), (0, 4, 0), (0, 0, 4), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1),
      (1, 0, 1), (0, 1, 1)], "tet10", [1.0, 1.0, 1.0]),
])
def test_cell_centres_use_corners_only(points, kind, centre):
    skew = Mesh.from_arrays(points, [list(range(len(points)))], kind)
    assert skew.cell_centres()[0].tolist() == centre


def test_nodes_where(rect):
    assert rect.nodes_where(lambda x, y, z: x < 0.5).tolist() == [0, 5, 10]
    assert rect.nodes_where(lambda x, y, z: True).tolist() == list(range(15))
    none = rect.nodes_where(lambda x, y, z: False)
    assert none.dtype == np.int64 and none.size == 0
    with pytest.raises(ZeroDivisionError):
        rect.nodes_where(lambda x, y, z: 1 / 0)
    with pytest.raises(ValueError):
        rect.nodes_where(lambda x, y, z: np.ones(3, bool))


def test_nearest_node():
    m = Mesh.rectangle(4.0, 1.0, 4, 1)   # nodes 0..4 on y=0, x = 0..4
    assert m.nearest_node((2.5, 0.0)) == 2
    assert m.nearest_node(np.array([3.9, 0.1, 0.0])) == 4
    box = Mesh.cuboid(1, 1, 1, 1, 1, 1)
    assert box.nodes[box.nearest_node([1.0, 1.0])].tolist() == [1.0, 1.0, 0.0]
    with pytest.raises(ValueError):
        m.nearest_node([0, 0, 0, 0])
    with pytest.raises(TypeError):
        m.nearest_node(1.0)


@pytest.mark.parametrize("point, message", [
    ((float("nan"), 0.0), "the point must have finite coordinates (got (nan, 0.0))"),
    ([3.9, 0.0, float("inf")], "the point must have finite coordinates (got (3.9, 0.0, inf))"),
])
def test_nearest_node_of_a_point_that_is_not_finite_is_refused(point, message):
    # every distance is NaN or infinite: node 0 was returned as the nearest
    m = Mesh.rectangle(4.0, 1.0, 4, 1)
    with pytest.raises(ValueError) as e:
        m.nearest_node(point)
    assert str(e.value) == message


@pytest.mark.parametrize("point", ["11", b"11", "1.2"])
@pytest.mark.parametrize("nodes", ["mesh", "structure"])
def test_nearest_node_of_a_text_is_refused(nodes, point):
    # a mesh took "11" as the point (11, 11, 0), a structure read it letter by letter
    # as (1, 1, 0): each answered a node no one asked for
    from qorvane.structure import Structure

    found = (Mesh.rectangle(12.0, 12.0, 12, 12) if nodes == "mesh"
             else Structure([(0, 0, 0), (1, 1, 0), (1.2, 1.2, 1.2)]))
    with pytest.raises(ValueError) as e:
        found.nearest_node(point)
    assert str(e.value) == ("the point is two or three coordinates (x, y, z), not %s %r"
                            % (type(point).__name__, point))
    assert found.nearest_node(np.array([1.0, 1.0])) == found.nearest_node((1, 1, 0))


def test_plot_forwards_keywords(monkeypatch, rect):
    from qorvane import plot

    seen = {}

    def fake(m, **kw):
        seen.update(kw, m=m)
        return "axes"

    monkeypatch.setattr(plot, "mesh", fake)
    assert rect.plot(title="T", sets=False) == "axes"
    assert seen == {"title": "T", "sets": False, "m": rect}
    with pytest.raises(TypeError):
        rect.plot("T")


def doc_example(obj):
    """The indented block after '::' in a documentation string, dedented."""
    import textwrap

    doc = obj.__doc__
    block = doc[doc.index("::") + 2:]
    return textwrap.dedent(block).strip() + "\n"


def test_elasticity_documentation_example_runs():
    ns = {"Mesh": Mesh, "Elasticity": model.Elasticity}
    exec(doc_example(model.Elasticity), ns)
    r = ns["result"]
    assert isinstance(r, model.StaticResult)
    # 10 x 1 cantilever, 1 MN/m^2 on its end: Timoshenko tip deflection within 1 %
    tip = 1e6 * 1000 / (3 * 210e9 / 12) + 1e6 * 10 / (5 / 6 * 210e9 / 2.6)
    assert -r.u[:, 1].min() == pytest.approx(tip, rel=0.01)


def test_conduction_documentation_example_runs():
    ns = {"Mesh": Mesh, "Conduction": model.Conduction}
    exec(doc_example(model.Conduction), ns)
    r = ns["result"]
    assert r.t.min() == pytest.approx(20.0) and r.t.max() == pytest.approx(100.0)
    assert r.heat_in("left") == pytest.approx(45.0 * 80.0)
