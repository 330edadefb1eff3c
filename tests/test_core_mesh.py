"""The Mesh class of qorvane._core: constructors, queries and their messages."""

import math
import struct

import pytest

from qorvane._core import Mesh

UNKNOWN = "unknown element '{}' (tri3, tri6, quad4, quad9, tet4, tet10, hex8, prism6, pyramid5, line2, line3)"


def f64(*values):
    return struct.pack(f"<{len(values)}d", *values)


def u64_list(data):
    return list(struct.unpack(f"<{len(data) // 8}Q", data))


def unit_square_nodes():
    return f64(0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0)


def test_class_has_no_constructor_and_no_settable_attribute():
    with pytest.raises(TypeError):
        Mesh()
    m = Mesh.rectangle(1, 1, 1, 1)
    for name in ("dim", "n_nodes", "element", "other"):
        with pytest.raises(AttributeError):
            setattr(m, name, 1)
    with pytest.raises(TypeError):
        Mesh.rectangle = None
    assert Mesh.__doc__ == ("A 2D or 3D mesh. Single-element-type meshes can be used by every solver; meshes with\n"
                            "several cell types (from Gmsh) only by the finite-volume `Flow` solver.")


def test_rectangle_default_is_quad4_with_four_sets():
    m = Mesh.rectangle(1, 1, 2, 2)
    assert (m.dim, m.n_nodes, m.n_cells, m.element) == (2, 9, 4, "quad4")
    assert repr(m) == 'Mesh(2D, 9 nodes, 4 cells, element=quad4, sets=["bottom", "left", "right", "top"])'
    assert str(m) == repr(m)
    assert m.set_names() == ["bottom", "left", "right", "top"]
    assert m.bounds() == ((0.0, 0.0, 0.0), (1.0, 1.0, 0.0))


def test_one_cell_prints_one_cells():
    assert repr(Mesh.rectangle(1, 1, 1, 1)).startswith("Mesh(2D, 4 nodes, 1 cells, element=quad4")


@pytest.mark.parametrize("element, nodes, cells", [("QUAD9", 25, 4), ("tri3", 9, 8), ("Tri6", 25, 8)])
def test_rectangle_element_name_is_case_insensitive(element, nodes, cells):
    m = Mesh.rectangle(1, 1, 2, 2, element)
    assert (m.n_nodes, m.n_cells, m.element) == (nodes, cells, element.lower())


def test_rectangle_grading_minus_zero_is_no_grading():
    plain = Mesh.rectangle(2, 1, 4, 3, grading=0.0).nodes_bytes()
    assert Mesh.rectangle(2, 1, 4, 3, grading=-0.0).nodes_bytes() == plain
    graded = Mesh.rectangle(2, 1, 4, 3, "tri3", 1.5)
    assert graded.nodes_bytes() != plain
    lo, hi = graded.bounds()
    assert lo + hi == pytest.approx((0, 0, 0, 2, 1, 0))


@pytest.mark.parametrize("make", [
    lambda scale: Mesh.rectangle(1e308 * scale, 1e308 * scale, 2, 2),
    lambda scale: Mesh.rectangle(1.5e308 * scale, 1, 3, 1, "quad9"),
    lambda scale: Mesh.cuboid(1, 1, 1.7e308 * scale, 1, 1, 3, "tet10"),
])
def test_a_side_near_the_largest_number_has_nodes_where_a_smaller_side_scales_to(make):
    # i * length passed the largest double: the far nodes were at infinity; a side 2^-64 as
    # long, scaled up by 2^64, gives each node exactly
    def nodes(scale):
        data = make(scale).nodes_bytes()
        return struct.unpack(f"<{len(data) // 8}d", data)

    big, small = nodes(1.0), nodes(2.0 ** -64)
    assert all(math.isfinite(v) for v in big)
    assert big == tuple(math.ldexp(v, 64) if v > 1.0 else v for v in small)


def test_cuboid_one_division_tet4_has_six_cells():
    m = Mesh.cuboid(1, 2, 3, 1, 1, 1, "tet4")
    assert (m.dim, m.n_cells, m.element) == (3, 6, "tet4")
    assert m.set_names() == ["back", "bottom", "front", "left", "right", "top"]
    assert m.bounds() == ((0, 0, 0), (1, 2, 3))
    assert repr(Mesh.cuboid(1, 1, 1, 2, 2, 2)) == (
        'Mesh(3D, 27 nodes, 8 cells, element=hex8, sets=["back", "bottom", "front", "left", "right", "top"])')


BAD_STRUCTURED = [
    (lambda: Mesh.rectangle(1, 1, 2, 2, "brick"), UNKNOWN.format("brick")),
    (lambda: Mesh.rectangle(1, 1, 2, 2, "Brick"), UNKNOWN.format("brick")),
    (lambda: Mesh.rectangle(1, 1, 2, 2, ""), UNKNOWN.format("")),
    (lambda: Mesh.rectangle(1, 1, 2, 2, " quad4"), UNKNOWN.format(" quad4")),
    (lambda: Mesh.rectangle(1, 1, 2, 2, "hex8"), "rectangle supports tri3, tri6, quad4 and quad9"),
    (lambda: Mesh.rectangle(0, -1, 0, 2, "hex8"), "rectangle supports tri3, tri6, quad4 and quad9"),
    (lambda: Mesh.rectangle(0, 1, 2, 2), "sizes and divisions must be positive"),
    (lambda: Mesh.rectangle(1, -1, 2, 2), "sizes and divisions must be positive"),
    (lambda: Mesh.rectangle(1, 1, 0, 2), "sizes and divisions must be positive"),
    (lambda: Mesh.rectangle(1, 1, 2, 0), "sizes and divisions must be positive"),
    (lambda: Mesh.rectangle(1, 1, 2, 2, "tri6", 0.5), "grading is available for tri3 and quad4 only"),
    (lambda: Mesh.rectangle(1, 1, 2, 2, "quad9", math.nan), "grading is available for tri3 and quad4 only"),
    (lambda: Mesh.cuboid(1, 1, 1, 1, 1, 1, "quad4"), "cuboid supports hex8, tet4 and tet10"),
    (lambda: Mesh.cuboid(1, 1, 1, 1, 1, 1, "pyramid"), UNKNOWN.format("pyramid")),
    (lambda: Mesh.cuboid(1, 1, 0, 1, 1, 1), "sizes and divisions must be positive"),
    (lambda: Mesh.cuboid(1, 1, 1, 1, 1, 0, "tet10"), "sizes and divisions must be positive"),
    # Sizes that are not finite would build nodes at NaN.
    (lambda: Mesh.rectangle(math.nan, 1, 2, 2), "sizes and divisions must be positive"),
    (lambda: Mesh.rectangle(1, math.inf, 2, 2), "sizes and divisions must be positive"),
    (lambda: Mesh.cuboid(1, 1, math.nan, 1, 1, 1), "sizes and divisions must be positive"),
    (lambda: Mesh.cuboid(math.inf, 1, 1, 1, 1, 1), "sizes and divisions must be positive"),
    (lambda: Mesh.rectangle(1, 1, 2, 2, "quad4", math.nan), "grading must be a finite number"),
    (lambda: Mesh.rectangle(1, 1, 2, 2, "tri3", -math.inf), "grading must be a finite number"),
]


@pytest.mark.parametrize("make, message", BAD_STRUCTURED)
def test_structured_meshers_refuse_with_their_sentence(make, message):
    with pytest.raises(ValueError) as info:
        make()
    assert str(info.value) == message


def test_huge_division_counts_raise_memory_error_not_crash():
    with pytest.raises(MemoryError):
        Mesh.rectangle(1, 1, 2**40, 2**40)
    with pytest.raises(MemoryError):
        Mesh.cuboid(1, 1, 1, 2**33, 1, 1)
    # Beyond the meshers' unsigned range even where the node count would fit.
    with pytest.raises(MemoryError):
        Mesh.rectangle(1, 1, 2**32 + 1, 1)


# ---- from_arrays -------------------------------------------------------------

def quad_args(**override):
    args = dict(dim=2, nodes=unit_square_nodes(), element="quad4", cells=[[0, 1, 2, 3]])
    args.update(override)
    return args


BAD_ARRAYS = [
    (dict(dim=1, nodes=b"x"), "dim must be 2 or 3"),
    (dict(dim=4), "dim must be 2 or 3"),
    (dict(nodes=bytes(20)), "float64 buffer length is not a multiple of 8"),
    (dict(nodes=bytes(16)), "nodes must have 3 columns"),
    (dict(element="brick"), UNKNOWN.format("brick")),
    (dict(element="tet4"), "element 'tet4' is not a 2D cell"),
    (dict(element="Tet4"), "element 'Tet4' is not a 2D cell"),
    (dict(element="line2"), "element 'line2' is not a 2D cell"),
    (dict(dim=3, element="point1"), "element 'point1' is not a 3D cell"),
    (dict(dim=3, element="prism6"),
     "prism6 and pyramid5 cells are only available from Gmsh files (finite-volume use)"),
    (dict(dim=3, element="PYRAMID5"),
     "prism6 and pyramid5 cells are only available from Gmsh files (finite-volume use)"),
    (dict(cells=[[0, 1, 2, 3]] * 5 + [[0, 1, 2]]), "cell 5: 3 nodes given, 4 expected for quad4"),
    (dict(cells=[[0, 1, 2, 4]]), "cell 0: node index 4 out of range (n_nodes = 4)"),
    (dict(cells=[[0, 9, 2, 4]]), "cell 0: node index 9 out of range (n_nodes = 4)"),
    (dict(facet_sets={"left": ("tri3", [[0, 1, 2]])}), "facet set 'left': 'tri3' is not a facet of a 2D mesh"),
    (dict(facet_sets={"left": ("brick", [])}), UNKNOWN.format("brick")),
    (dict(facet_sets={"left": ("line2", [[0, 1], [1]])}), "facet 1 of set 'left': 1 nodes given, 2 expected for line2"),
    (dict(facet_sets={"left": ("line2", [[0, 7]])}),
     "facet 0 of set 'left': node index 7 out of range (n_nodes = 4)"),
    (dict(node_sets={"pins": [1, 4, 9]}), "node set 'pins': index 4 out of range"),
]


@pytest.mark.parametrize("override, message", BAD_ARRAYS)
def test_from_arrays_refuses_with_its_sentence(override, message):
    with pytest.raises(ValueError) as info:
        Mesh.from_arrays(**quad_args(**override))
    assert str(info.value) == message


def test_from_arrays_checks_cells_before_sets():
    with pytest.raises(ValueError, match="^cell 0"):
        Mesh.from_arrays(**quad_args(cells=[[0, 1, 2]], node_sets={"a": [99]}))


def test_from_arrays_node_sets_are_sorted_and_unique():
    m = Mesh.from_arrays(**quad_args(node_sets={"pins": [3, 1, 3, 0]}))
    assert m.node_set("pins") == [0, 1, 3]
    nodes = f64(*range(18))
    m = Mesh.from_arrays(2, nodes, "tri3", [], node_sets={"s": [5, 1, 5, 3]})
    assert m.node_set("s") == [1, 3, 5]
    assert m.facet_sets() == []
    assert m.set_names() == ["s"]


def test_from_arrays_repairs_clockwise_cells():
    m = Mesh.from_arrays(**quad_args(cells=[[0, 3, 2, 1]]))
    (name, k, conn, idx), = m.cells_by_type()
    assert (name, k) == ("quad4", 4)
    assert u64_list(conn) == [0, 1, 2, 3]
    assert u64_list(idx) == [0]


def test_from_arrays_keeps_coordinates_and_z():
    nodes = f64(0, 0, 0.5, 1, 0, 0.5, 1, 1, 0.5, 0, 1, -0.25)
    m = Mesh.from_arrays(2, nodes, "quad4", [[0, 1, 2, 3]])
    assert m.nodes_bytes() == nodes
    assert m.bounds() == ((0, 0, -0.25), (1, 1, 0.5))


def test_empty_mesh_bounds_and_lists():
    m = Mesh.from_arrays(3, b"", "tet4", [])
    inf = math.inf
    assert m.bounds() == ((inf, inf, inf), (-inf, -inf, -inf))
    assert m.cells_by_type() == []
    assert m.nodes_bytes() == b""
    assert m.element == "tet4"
    assert repr(m) == "Mesh(3D, 0 nodes, 0 cells, element=tet4, sets=[])"


def test_bounds_ignore_nan():
    nodes = f64(math.nan, 0, 0, 2, 1, 0, 0, math.nan, 0)
    m = Mesh.from_arrays(2, nodes, "tri3", [[0, 1, 2]])
    assert m.bounds() == ((0, 0, 0), (2, 1, 0))


def test_facet_set_without_facets_is_listed_but_gives_no_tuple():
    m = Mesh.from_arrays(**quad_args(facet_sets={"empty": ("line2", []), "edge": ("LINE2", [[1, 2], [0, 1]])},
                                     node_sets={"corner": [2]}))
    assert m.set_names() == ["corner", "edge", "empty"]
    assert m.node_set("empty") == []
    assert m.node_set("edge") == [0, 1, 2]
    sets = m.facet_sets()
    assert [(s[0], s[1], s[2]) for s in sets] == [("edge", "line2", 2)]
    assert u64_list(sets[0][3]) == [1, 2, 0, 1]


def test_node_set_of_unknown_name_lists_the_sets():
    with pytest.raises(ValueError) as info:
        Mesh.rectangle(1, 1, 1, 1).node_set("middle")
    assert str(info.value) == "no set named 'middle' (sets: [\"bottom\", \"left\", \"right\", \"top\"])"


@pytest.mark.parametrize("name, shown", [
    ('a"b', r'"a\"b"'), ("a\\b", r'"a\\b"'), ("a\nb", r'"a\nb"'), ("a\rb", r'"a\rb"'), ("a\tb", r'"a\tb"'),
    ("a\0b", r'"a\0b"'), ("a\x07b", r'"a\u{7}b"'), ("a\u200bb", r'"a\u{200b}b"'), ("é ü", '"é ü"'),
    ("Z", '"Z"'),
])
def test_set_names_are_escaped_in_repr(name, shown):
    m = Mesh.from_arrays(**quad_args(node_sets={name: [0]}))
    assert repr(m) == f"Mesh(2D, 4 nodes, 1 cells, element=quad4, sets=[{shown}])"


def test_set_names_sort_bytewise():
    m = Mesh.from_arrays(**quad_args(node_sets={"a": [0], "Z": [1], "b": [2]},
                                     facet_sets={"b": ("line2", [[0, 1]])}))
    assert m.set_names() == ["Z", "a", "b"]
    # A name both a facet set and a node set resolves to the node set.
    assert m.node_set("b") == [2]


def test_cells_by_type_of_structured_mesh():
    m = Mesh.rectangle(2, 1, 2, 1, "tri3")
    (name, k, conn, idx), = m.cells_by_type()
    assert (name, k) == ("tri3", 3)
    assert len(conn) == 8 * 3 * 4
    assert u64_list(idx) == [0, 1, 2, 3]
    assert len(m.nodes_bytes()) == 8 * 3 * m.n_nodes


def test_messages_keep_nul_characters_of_names():
    m = Mesh.from_arrays(**quad_args(node_sets={"a\0b": [0]}))
    with pytest.raises(ValueError) as info:
        m.node_set("x\0y")
    assert str(info.value) == 'no set named \'x\0y\' (sets: ["a\\0b"])'
    with pytest.raises(ValueError) as info:
        Mesh.rectangle(1, 1, 1, 1, "quad\0")
    assert str(info.value) == UNKNOWN.format("quad\0")
