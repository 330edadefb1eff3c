"""Binding conventions of qorvane._core: documented signatures, argument
binding by position and keyword, conversion errors with their notes."""

import inspect
import math
import struct

import pytest

import qorvane._core as core
from qorvane._core import Mesh

# (member, signature line, description) of every documented entry point.
DOCUMENTED = [
    ("rectangle", 'rectangle(lx, ly, nx, ny, element="quad4", grading=0.0)',
     "Structured rectangle [0, lx] x [0, ly] with sets left, right, bottom, top."),
    ("cuboid", 'cuboid(lx, ly, lz, nx, ny, nz, element="hex8")',
     "Structured box [0, lx] x [0, ly] x [0, lz] with sets left, right, bottom, top, back, front."),
    ("read_gmsh", "read_gmsh(path)", "Read a Gmsh MSH 2.2 ASCII file; physical groups become named sets."),
    ("from_arrays", "from_arrays(dim, nodes, element, cells, facet_sets=None, node_sets=None)",
     "Build a single-type mesh from node coordinates (n x 3, float64 bytes), connectivity\n"
     "and named sets: facet_sets maps name -> (facet element, list of facets); node_sets maps\n"
     "name -> list of node indices. Element orientation is repaired automatically."),
    ("nodes_bytes", "nodes_bytes($self)", "Node coordinates, n x 3 float64 (bytes)."),
    ("cells_by_type", "cells_by_type($self)",
     "Connectivity grouped by cell type: list of (type, nodes per cell, uint64 bytes,\n"
     "uint64 bytes of the global cell indices)."),
    ("facet_sets", "facet_sets($self)",
     "Boundary facet sets: list of (name, facet type, nodes per facet, uint64 bytes)."),
    ("set_names", "set_names($self)", "Names of all facet and node sets."),
    ("node_set", "node_set($self, name)", "Sorted node indices of a facet or node set."),
    ("bounds", "bounds($self)", "(min corner, max corner)."),
    ("write_vtk", "write_vtk($self, path, point_data=..., cell_data=...)",
     "Write legacy VTK. Each field is (name, n_components (1 or 3), float64 bytes).\n"
     "Point data needs a single-type mesh."),
]

STATIC = {"rectangle", "cuboid", "read_gmsh", "from_arrays"}


def twin_class():
    """A pure-Python class with the documented signatures: the reference for
    the interpreter's binding behaviour and wording."""
    lines = ["class Mesh:"]
    for name, line, _ in DOCUMENTED:
        if name in STATIC:
            lines.append("    @staticmethod")
        lines.append(f"    def {line.replace('$self', 'self')}: return 'bound'")
    namespace = {}
    exec("\n".join(lines), namespace)
    return namespace["Mesh"]


TWIN = twin_class()


@pytest.mark.parametrize("name, line, description", DOCUMENTED)
def test_docstring_is_signature_then_description(name, line, description):
    # The interpreter splits "signature\n--\n\ndescription" into the two.
    member = getattr(Mesh, name)
    assert member.__doc__ == description
    assert member.__text_signature__ == line[len(name):]


@pytest.mark.parametrize("name, line, description", DOCUMENTED)
def test_introspection_reports_the_signature(name, line, description):
    ours = inspect.signature(getattr(Mesh, name))
    theirs = inspect.signature(getattr(TWIN, name))
    strip_self = [(p.name, p.default) for p in theirs.parameters.values() if p.name != "self"]
    assert [(p.name, p.default) for p in ours.parameters.values() if p.name != "self"] == strip_self
    assert all(p.kind == p.POSITIONAL_OR_KEYWORD for p in ours.parameters.values() if p.name != "self")


def test_static_constructors_are_static_methods():
    for name in STATIC:
        assert isinstance(inspect.getattr_static(Mesh, name), staticmethod)


def test_properties():
    props = {name: inspect.getattr_static(Mesh, name) for name in ("dim", "n_nodes", "n_cells", "element")}
    assert props["element"].__doc__ == 'Element type name, or "mixed" when the cells have more than one shape.'
    for p in props.values():
        assert inspect.isdatadescriptor(p)


QUAD = dict(dim=2, nodes=struct.pack("<12d", 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0), element="quad4",
            cells=[[0, 1, 2, 3]])

# Calls that do not fit the signature: (member, args, kwargs).
BAD_CALLS = [
    ("rectangle", (1, 1, 2), {}),
    ("rectangle", (1,), {}),
    ("rectangle", (), {}),
    ("rectangle", (1, 1, 2, 2, "quad4", 0.0, 7), {}),
    ("rectangle", (1, 1, 2, 2), {"lx": 1}),
    ("rectangle", (1, 1, 2, 2), {"colour": 1}),
    ("rectangle", (), {"lx": 1, "ly": 1, "nz": 1}),
    ("cuboid", (1, 1, 1, 1, 1, 1, "hex8", 0), {}),
    ("read_gmsh", (), {}),
    ("read_gmsh", ("a", "b"), {}),
    ("read_gmsh", (), {"file": "a"}),
    ("from_arrays", (2,), {"element": "quad4"}),
    ("from_arrays", (2, b"", "quad4", [], None, None, None), {}),
    ("nodes_bytes", (1,), {}),
    ("nodes_bytes", (), {"x": 1}),
    ("node_set", (), {}),
    ("node_set", ("a", "b"), {}),
    ("node_set", ("a",), {"name": "b"}),
    ("write_vtk", (), {}),
    ("write_vtk", ("p", [], [], []), {}),
    ("write_vtk", ("p",), {"point": []}),
]


@pytest.mark.parametrize("name, args, kwargs", BAD_CALLS)
def test_binding_errors_match_the_interpreter(name, args, kwargs):
    mesh = Mesh.rectangle(1, 1, 1, 1)
    twin = TWIN()
    with pytest.raises(TypeError) as expected:
        getattr(twin if name not in STATIC else TWIN, name)(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        getattr(mesh if name not in STATIC else Mesh, name)(*args, **kwargs)
    assert str(got.value) == str(expected.value)
    assert not hasattr(got.value, "__notes__")


def test_keywords_and_positions_bind_alike():
    a = Mesh.rectangle(2, 1, 3, 2, "tri3", 0.0)
    b = Mesh.rectangle(ny=2, nx=3, ly=1, lx=2, grading=0.0, element="tri3")
    c = Mesh.rectangle(2, 1, nx=3, ny=2, element="tri3")
    assert a.nodes_bytes() == b.nodes_bytes() == c.nodes_bytes()
    assert a.cells_by_type() == b.cells_by_type() == c.cells_by_type()
    m = Mesh.from_arrays(**QUAD, facet_sets=None, node_sets={"a": [1]})
    assert m.node_set(name="a") == [1]


class Floaty:
    def __float__(self):
        return 2.0


class Indexy:
    def __index__(self):
        return 2


def test_number_conversions_follow_the_interpreter():
    m = Mesh.rectangle(Floaty(), Indexy(), Indexy(), True)
    assert m.bounds()[1] == (2.0, 2.0, 0.0)
    assert m.n_cells == 2


# Arguments of the wrong kind: (member, args, kwargs, exception, parameter).
KIND_ERRORS = [
    ("rectangle", ("1", 1, 1, 1), {}, TypeError, "lx"),
    ("rectangle", (1, None, 1, 1), {}, TypeError, "ly"),
    ("rectangle", (1, 1, 1.5, 1), {}, TypeError, "nx"),
    ("rectangle", (1, 1, 1, -1), {}, OverflowError, "ny"),
    ("rectangle", (1, 1, 1, 2**64), {}, OverflowError, "ny"),
    ("rectangle", (1, 1, 1, 1, 4), {}, TypeError, "element"),
    ("rectangle", (1, 1, 1, 1, None), {}, TypeError, "element"),
    ("rectangle", (1, 1, 1, 1, "quad4", "0"), {}, TypeError, "grading"),
    ("cuboid", (1, 1, 1, 1, 1, "1"), {}, TypeError, "nz"),
    ("read_gmsh", (b"file.msh",), {}, TypeError, "path"),
    ("from_arrays", (), dict(QUAD, dim=-2), OverflowError, "dim"),
    ("from_arrays", (), dict(QUAD, dim=2.0), TypeError, "dim"),
    ("from_arrays", (), dict(QUAD, nodes=bytearray(QUAD["nodes"])), TypeError, "nodes"),
    ("from_arrays", (), dict(QUAD, nodes=memoryview(QUAD["nodes"])), TypeError, "nodes"),
    ("from_arrays", (), dict(QUAD, nodes=[0.0] * 12), TypeError, "nodes"),
    ("from_arrays", (), dict(QUAD, element=b"quad4"), TypeError, "element"),
    ("from_arrays", (), dict(QUAD, cells="0123"), TypeError, "cells"),
    ("from_arrays", (), dict(QUAD, cells=[[0, 1, 2, -3]]), OverflowError, "cells"),
    ("from_arrays", (), dict(QUAD, cells=[[0, 1, 2, 3.0]]), TypeError, "cells"),
    ("from_arrays", (), dict(QUAD, cells=[0, 1, 2, 3]), TypeError, "cells"),
    ("from_arrays", (), dict(QUAD, facet_sets=[("a", ("line2", []))]), TypeError, "facet_sets"),
    ("from_arrays", (), dict(QUAD, facet_sets={1: ("line2", [])}), TypeError, "facet_sets"),
    ("from_arrays", (), dict(QUAD, facet_sets={"a": "line2"}), TypeError, "facet_sets"),
    ("from_arrays", (), dict(QUAD, facet_sets={"a": ("line2",)}), TypeError, "facet_sets"),
    ("from_arrays", (), dict(QUAD, facet_sets={"a": (2, [])}), TypeError, "facet_sets"),
    ("from_arrays", (), dict(QUAD, facet_sets={"a": ("line2", [[0, -1]])}), OverflowError, "facet_sets"),
    ("from_arrays", (), dict(QUAD, node_sets={"a": "01"}), TypeError, "node_sets"),
    ("from_arrays", (), dict(QUAD, node_sets={"a": [-1]}), OverflowError, "node_sets"),
    ("from_arrays", (), dict(QUAD, node_sets=[1]), TypeError, "node_sets"),
    ("node_set", (3,), {}, TypeError, "name"),
]


@pytest.mark.parametrize("name, args, kwargs, kind, param", KIND_ERRORS)
def test_wrong_kinds_raise_the_interpreters_error_with_a_note(name, args, kwargs, kind, param):
    target = Mesh if name in STATIC else Mesh.rectangle(1, 1, 1, 1)
    with pytest.raises(kind) as info:
        getattr(target, name)(*args, **kwargs)
    assert type(info.value) is kind
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_conversions_come_before_value_checks():
    # dim 7 would fail its check, but the bad cells are converted first.
    with pytest.raises(TypeError) as info:
        Mesh.from_arrays(7, b"", "quad4", "cells")
    assert info.value.__notes__ == ["while processing 'cells'"]
    with pytest.raises(OverflowError):
        Mesh.rectangle(1, 1, 1, -1, "hex8")


def test_first_failing_conversion_ends_the_call():
    with pytest.raises(TypeError) as info:
        Mesh.rectangle("a", "b", -1, 1)
    assert info.value.__notes__ == ["while processing 'lx'"]


def test_string_subclasses_and_unicode_are_texts():
    class Name(str):
        pass
    assert Mesh.rectangle(1, 1, 1, 1, Name("TRI3")).element == "tri3"
    with pytest.raises(ValueError) as info:
        Mesh.rectangle(1, 1, 1, 1, "quäd4")
    assert str(info.value).startswith("unknown element 'quäd4' ")
    with pytest.raises(UnicodeEncodeError) as info:
        Mesh.rectangle(1, 1, 1, 1, "\ud800")
    assert info.value.__notes__ == ["while processing 'element'"]


def test_values_are_new_objects():
    m = Mesh.rectangle(1, 1, 1, 1)
    assert m.set_names() is not m.set_names()
    assert m.node_set("left") is not m.node_set("left")
    assert all(isinstance(v, float) for corner in m.bounds() for v in corner)
    assert math.isinf(Mesh.from_arrays(2, b"", "tri3", []).bounds()[0][0])


def test_module_functions_are_the_laminate_fatigue_and_stop_check_functions():
    assert [n for n in dir(core) if callable(getattr(core, n)) and not isinstance(getattr(core, n), type)] == [
        "fatigue_estimate", "fatigue_evaluate", "laminate_abd", "laminate_response", "set_stop_check"]


def test_conversions_survive_script_code_that_changes_the_arguments(tmp_path):
    class Clears:
        def __init__(self, target):
            self.target = target

        def __index__(self):
            self.target.clear()
            return 1

    sets = {}
    sets["a"] = [Clears(sets), 0]
    sets["b"] = [1, 2]
    Mesh.from_arrays(**QUAD, node_sets=sets)
    fields = []
    fields.extend([("a", 1, bytes(32)), ("b", Clears(fields), bytes(32))])
    m = Mesh.rectangle(1, 1, 1, 1)
    m.write_vtk(str(tmp_path / "x.vtk"), point_data=fields)
    assert (tmp_path / "x.vtk").read_text().count("SCALARS") == 2


def test_a_pair_or_field_whose_len_raises_keeps_that_error(tmp_path):
    class FailingLen(list):
        def __len__(self):
            raise ZeroDivisionError("no length")

    with pytest.raises(ZeroDivisionError) as info:
        Mesh.from_arrays(**QUAD, facet_sets={"a": FailingLen(["line2", []])})
    assert info.value.__notes__ == ["while processing 'facet_sets'"]
    with pytest.raises(ZeroDivisionError) as info:
        Mesh.rectangle(1, 1, 1, 1).write_vtk(str(tmp_path / "x.vtk"), point_data=[FailingLen(["a", 1, bytes(32)])])
    assert info.value.__notes__ == ["while processing 'point_data'"]
