"""The modelling operations without Gmsh: extrusions, revolutions, sweeps and
lofts, shells and planar profiles, boolean operations and transforms, edge
selection, fillets and chamfers, and CAD and STL import, as script text."""

import math
import os

import numpy as np
import pytest

from qorvane.geometry import Geometry, Shape
from qorvane import stl

STL_MESSAGE = "^an STL surface cannot be combined with other shapes; use STEP for that$"


def solid3d(n=3):
    """A 3D geometry whose next variable is s<n + 1>, with a profile in s<n>."""
    g = Geometry(3)
    for _ in range(n - 1):
        g._var()
    return g, g.profile_rectangle(0, 0, 1, 1)


def state(g):
    return list(g._lines), g._n_shapes, g._swept


def next_var(g):
    return g._var()


# ---- extrusions, revolutions, sweeps and lofts -------------------------------------------

EXTRUDE = ("s4[] = {}; For i In {0:#s3[]-1} ex[] = Extrude {0.0, 0.0, 2.0} { Surface{s3[i]};%s }; "
           "s4[] += ex[1]; EndFor")


@pytest.mark.parametrize("layers, layer_text, swept", [
    (None, "", False),
    (5, " Layers{5}; Recombine;", True),
    (2.9, " Layers{2}; Recombine;", True),
    (1, " Layers{1}; Recombine;", True),
])
def test_extrude_entry(layers, layer_text, swept):
    g, p = solid3d()
    n = g._n_shapes
    s = g.extrude(p, (0, 0, 2), layers=layers)
    assert g._lines[-1] == EXTRUDE % layer_text
    assert (s.var, s.dim, g._swept, g._n_shapes) == ("s4", 3, swept, n)


def test_swept_stays_set_after_an_extrusion_without_layers():
    g, p = solid3d()
    g.extrude(p, (0, 0, 1), layers=3)
    g.extrude(p, (0, 0, 1))
    assert g._swept


@pytest.mark.parametrize("angle, full", [
    (math.pi / 2, False), (math.pi, False), (6.2832, False),
    (2 * math.pi, True), (-2 * math.pi, True), (6.283185307179586, True), (2 * math.pi + 5e-13, True),
])
def test_revolve_entries(angle, full):
    g, p = solid3d()
    before = len(g._lines)
    s = g.revolve(p, (0, 0, 0), (0, 1, 0), angle)
    new = g._lines[before:]
    assert new[0] == ("s4[] = {}; For i In {0:#s3[]-1} ex[] = Extrude {{0.0, 1.0, 0.0}, "
                      f"{{0.0, 0.0, 0.0}}, {float(angle)!r}}} {{ Surface{{s3[i]}}; }}; "
                      "s4[] += ex[1]; EndFor")
    assert new[1:] == (["Recursive Delete { Surface{s3[]}; }"] if full else [])
    assert (s.var, s.dim) == ("s4", 3)


def test_revolve_writes_the_axis_before_the_point():
    g, p = solid3d()
    g.revolve(p, (1, 2, 3), (0, 0, 1), 1)
    assert "Extrude {{0.0, 0.0, 1.0}, {1.0, 2.0, 3.0}, 1.0}" in g._lines[-1]


def test_sweep_writes_the_wire_unchanged_and_adds_every_output():
    g, p = solid3d()
    s = g.sweep(p, "sk2_wire")
    assert g._lines[-1] == ("s4[] = {}; For i In {0:#s3[]-1} ex[] = Extrude { Surface{s3[i]}; } "
                            "Using Wire {sk2_wire}; s4[] += ex[]; EndFor")
    assert (s.var, s.dim) == ("s4", 3)


@pytest.mark.parametrize("ruled, head", [(True, "Ruled ThruSections"), (False, "ThruSections"),
                                         (1, "Ruled ThruSections"), (0, "ThruSections")])
def test_loft_entry(ruled, head):
    g, _ = solid3d()
    n = g._n_shapes
    s = g.loft(["a", "b"], ruled=ruled)
    assert g._lines[-1] == f"t = newv; {head}(t) = {{a, b}}; s4[] = {{t}};"
    assert (s.var, s.dim, g._n_shapes) == ("s4", 3, n + 1)


@pytest.mark.parametrize("call, message", [
    (lambda g, p: g.extrude(p, (0, 0, 1)), "extrude is a 3D primitive but this is a 2D geometry"),
    (lambda g, p: g.revolve(p, (0, 0, 0), (0, 1, 0), 1), "revolve is a 3D primitive but this is a 2D geometry"),
    (lambda g, p: g.sweep(p, "w"), "sweep is a 3D primitive but this is a 2D geometry"),
    (lambda g, p: g.loft(["a"]), "loft is a 3D primitive but this is a 2D geometry"),
])
def test_sweeping_operations_need_a_3d_geometry_first(call, message):
    g = Geometry(2)
    solid = Shape("s9", 3)      # the wrong profile too: the geometry check comes first
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(g, solid)
    assert g._n == 0 and len(g._lines) == 2


@pytest.mark.parametrize("call, message, used_var", [
    (lambda g, s: g.extrude(s, (0, 0, 1)), "extrude needs a surface", False),
    (lambda g, s: g.revolve(s, (0, 0, 0), (0, 1, 0), 1), "revolve needs a surface", False),
    (lambda g, s: g.sweep(s, "w"), "sweep needs a surface", False),
    (lambda g, s: g.loft(["a"]), "a loft needs at least two sections", False),
    (lambda g, s: g.loft([]), "a loft needs at least two sections", False),
    (lambda g, s: g.extrude(Shape("s1", 2), (0, 0, 1), layers=0), "layers must be at least 1", True),
    (lambda g, s: g.extrude(Shape("s1", 2), (0, 0, 1), layers=0.5), "layers must be at least 1", True),
])
def test_sweeping_operation_refusals(call, message, used_var):
    g = Geometry(3)
    s = g.box(0, 0, 0, 1, 1, 1)
    before = state(g)
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(g, s)
    assert state(g) == before
    assert next_var(g) == ("s3" if used_var else "s2")


@pytest.mark.parametrize("call, error", [
    (lambda g, p: g.extrude(p, (0, "x", 1)), ValueError),
    (lambda g, p: g.extrude(p, (0, 0, 1), layers="many"), ValueError),
    (lambda g, p: g.revolve(p, (0, 0, 0), (0, 1, 0), "half"), ValueError),
    (lambda g, p: g.sweep(p, 7), TypeError),
    (lambda g, p: g.loft(["a", 7]), TypeError),
])
def test_unconvertible_values_append_nothing(call, error):
    g, p = solid3d()
    before = state(g)
    with pytest.raises(error):
        call(g, p)
    assert state(g) == before


def test_sweeping_operations_still_write_after_an_stl_import():
    g = Geometry(3)
    g._stl = {"angle": 40.0}
    p = Shape("s1", 2)
    g.extrude(p, (0, 0, 1))
    g.revolve(p, (0, 0, 0), (0, 1, 0), 1)
    g.sweep(p, "w")
    g.loft(["a", "b"])
    assert len(g._lines) == 6


# ---- shells and planar profiles ------------------------------------------------------------

SINGLE = 'If (#s2[] != 1) Error("check 1"); EndIf'
THICK = "t = newv; ThickSolid(t) = {s2[0], %s, s5f[]};"
OPEN = "If (s5o) Recursive Delete { Volume{s2[0]}; } s5[] = {t}; EndIf"
# walls grown outwards: the solid made again from its faces, turned the right way round
GROWN = ("If (s5o) Recursive Delete { Volume{s2[0]}; } s5l = newsl; Surface Loop(s5l) = {s5s[]}; "
         "s5n = newv; Volume(s5n) = {s5l}; Delete { Volume{t}; } s5[] = {s5n}; EndIf")


@pytest.mark.parametrize("make, words, said", [
    # each read OpenCASCADE's words alone, after the feature's label; walls of 100 mm
    # fit across the box of 1 m: its offset failed, which says nothing of the part's thickness
    (lambda g, s: g.shell(s, [7], 0.1, what="shell 'Wall'"),
     "OpenCASCADE exception BRep_API: command not done",
     "shell 'Wall': OpenCASCADE could not offset the part's faces by 100 mm to make walls of "
     "100 mm (its offset fails on some parts at some thicknesses, and where faces that meet lie "
     "in one plane); try another thickness, or make them thinner where the part is thin or an "
     "edge is rounded by less"),
    (lambda g, s: g.chamfer(s, [3], 0.002, what="chamfer 'Bevel'"),
     "OpenCASCADE exception ChFiDS_Builder:only 2 faces",
     "chamfer 'Bevel': the edges cannot be bevelled by 2 mm (the bevel would run past the faces "
     "next to them); make the distance smaller or pick other edges"),
    (lambda g, s: g.fillet(s, [3], 0.002, what="fillet 'Round'"),
     "OpenCASCADE exception There are no suitable edges for chamfer or fillet",
     "fillet 'Round': none of the picked edges can be rounded (there the faces meet smoothly, "
     "as a line meets a tangent arc, or along the seam of a round face); pick other edges"),
    # another part's exception stays as it was
    (lambda g, s: g.part("Next"), "OpenCASCADE exception BRep_API: command not done",
     "OpenCASCADE exception BRep_API: command not done")])
def test_an_exception_of_opencascade_in_a_feature_gives_its_sentence(make, words, said):
    g = Geometry(3)
    g.part("Feature")
    s = g.box(0, 0, 0, 1, 1, 1)
    make(g, s)
    assert g.explain(words) == said


def shell_geometry():
    g = Geometry(3)
    g._var()
    s = g.box(0, 0, 0, 1, 1, 1)     # s2
    g._var()
    g._var()                        # the shell takes s5
    return g, s


@pytest.mark.parametrize("faces, outward, middle, offset", [
    ([7, 9], False, ["s5f[] = {7, 9};"], "-0.1"),
    ([7, 9], True, ["s5f[] = {7, 9};"], "0.1"),
    ([np.int64(3), -3, 3, True], False, ["s5f[] = {3, -3, 3, 1};"], "-0.1"),
    ([(0, 0, 1, 1, 1, 1)], False, [
        "s5q[] = Surface In BoundingBox{0.0, 0.0, 1.0, 1.0, 1.0, 1.0};",
        'If (#s5q[] == 0) Error("check 2"); EndIf',
        "s5f[] += s5q[];"], "-0.1"),
])
def test_shell_entry(faces, outward, middle, offset):
    g, s = shell_geometry()
    n = g._n_shapes
    r = g.shell(s, faces, 0.1, outward=outward)
    lines = g._lines[-1].split("\n")
    assert lines[:2 + len(middle)] == [SINGLE, "s5f[] = {};", *middle]
    assert THICK % offset in lines and lines[-1] == (GROWN if outward else OPEN)
    assert (r.var, r.dim, g._n_shapes) == ("s5", 3, n)
    assert g.explain("check 1") == "shell: the body must be a single solid"
    if middle and "q[]" in middle[0]:
        assert g.explain("Error   : check 2") == ("Error   : shell: face 1 was not found where it "
                                                   "was picked; edit the shell and pick the faces again")


def test_shell_without_open_faces_is_the_solid_less_its_shrunk_copy():
    # OpenCASCADE's thick solid of no open face is the shrunk solid alone: the part was a
    # smaller full box, not a hollow one
    g, s = shell_geometry()
    r = g.shell(s, [], 0.1)
    lines = g._lines[-1].split("\n")
    assert lines[:2] == [SINGLE, "s5f[] = {};"] and THICK % "-0.1" in lines
    assert ("If (s5o) s5[] = BooleanDifference{ Volume{s2[0]}; Delete; }{ Volume{t}; Delete; }; "
            "EndIf") in lines and OPEN not in lines
    assert (r.var, r.dim) == ("s5", 3)


def test_shell_boxes_in_order_and_the_feature_name_stays_in_python():
    g, s = shell_geometry()
    what = 'shell "Shell 1"\r\nx EndIf'
    g.shell(s, [(0, 0, 0, 1, 1, 0), (0, 0, 1, 1, 1, 1)], 0.2, what=what)
    lines = g._lines[-1].split("\n")
    assert lines[0] == 'If (#s2[] != 1) Error("check 1"); EndIf'
    assert [line.split(" ")[0] for line in lines[2:8]] == ["s5q[]", "If", "s5f[]"] * 2
    assert lines[6] == 'If (#s5q[] == 0) Error("check 3"); EndIf'
    assert "Shell" not in g._lines[-1]
    assert g.explain("check 1") == what + ": the body must be a single solid"
    assert g.explain("check 3") == (what + ": face 2 was not found where it was picked; edit the "
                                    + what + " and pick the faces again")


@pytest.mark.parametrize("dim, faces, thickness, error, message", [
    (3, [], 0, ValueError, "the wall thickness must be greater than zero"),
    (3, [], -1, ValueError, "the wall thickness must be greater than zero"),
    (3, [], float("nan"), ValueError, "the wall thickness must be greater than zero"),
    (2, [], 0, ValueError, "shell is a 3D primitive but this is a 2D geometry"),
    (3, [(0, 0, 0, 1, 1, 1), (0, 0, 0, 1, 1)], 0.1, ValueError,
     'shell "S": each face is given by a box of six numbers'),
    (3, [3, (0, 0, 0, 1, 1, 1)], 0.1, TypeError, None),
    (3, [3.0], 0.1, TypeError, None),
])
def test_shell_refusals(dim, faces, thickness, error, message):
    g = Geometry(dim)
    before = state(g)
    with pytest.raises(error, match=None if message is None else f"^{message}$"):
        g.shell(Shape("s1", 3), faces, thickness, what='shell "S"')
    assert state(g) == before
    used = dim == 3 and thickness == 0.1        # the name is taken before the faces are read
    assert next_var(g) == ("s2" if used else "s1")


def test_outward_shell_without_open_faces_is_refused():
    # OpenCASCADE grew the solid inside out: a part of volume -1.3e-4 m^3 reported built
    g = Geometry(3)
    before = state(g)
    with pytest.raises(ValueError, match="^shell 'S': walls that grow outwards need a face to "
                                         "leave open; pick one, or let the walls grow inwards$"):
        g.shell(Shape("s1", 3), [], 0.1, outward=True, what="shell 'S'")
    assert state(g) == before and g._checks == [] and next_var(g) == "s1"


@pytest.mark.parametrize("dim", [2, 3])
def test_profiles(dim):
    g = Geometry(dim)
    g._var()
    g._var()
    r = g.profile_rectangle(0, 0, 2, 1)
    d = g.profile_disk(1, 2, 0.5)
    assert g._lines[2:] == ["t = news; Rectangle(t) = {0.0, 0.0, 0.0, 2.0, 1.0}; s3[] = {t};",
                            "t = news; Disk(t) = {1.0, 2.0, 0.0, 0.5, 0.5}; s4[] = {t};"]
    assert (r.dim, d.dim, g._n_shapes) == (2, 2, 2)


def test_after_an_stl_import_profiles_fail_and_shell_writes():
    g = Geometry(3)
    g._stl = {"angle": 40.0}
    for call in (lambda: g.profile_rectangle(0, 0, 1, 1), lambda: g.profile_disk(0, 0, 1)):
        with pytest.raises(ValueError, match=STL_MESSAGE):
            call()
    g.shell(Shape("stl", 3), [], 0.1)
    assert len(g._lines) == 3


# ---- boolean operations and transforms ------------------------------------------------------

def two_solids():
    g = Geometry(3)
    return g, g.box(0, 0, 0, 1, 1, 1), g.sphere((0, 0, 0), 1)


@pytest.mark.parametrize("call, entry", [
    (lambda g, a, b: g.cut(a, b), "s3[] = BooleanDifference{ Volume{s1[]}; Delete; }{ Volume{s2[]}; Delete; };"),
    (lambda g, a, b: g.fuse(a, b), "s3[] = BooleanUnion{ Volume{s1[]}; Delete; }{ Volume{s2[]}; Delete; };"),
    (lambda g, a, b: g.intersect(a, b),
     "s3[] = BooleanIntersection{ Volume{s1[]}; Delete; }{ Volume{s2[]}; Delete; };"),
    (lambda g, a, b: g._boolean("BooleanDifference", a, b, keep_tool=True),
     "s3[] = BooleanDifference{ Volume{s1[]}; Delete; }{ Volume{s2[]}; };"),
])
def test_boolean_entries(call, entry):
    g, a, b = two_solids()
    n = g._n_shapes
    r = call(g, a, b)
    assert g._lines[-1] == entry and entry.count("Delete;") == 2 - ("{ Volume{s2[]}; };" in entry)
    assert (r.var, r.dim, g._n_shapes) == ("s3", 3, n)


def test_boolean_of_several_tools_in_one_statement():
    g, a, b = two_solids()
    c = g.box(2, 0, 0, 1, 1, 1)
    before = state(g)
    with pytest.raises(ValueError, match="^boolean operands must have the same dimension$"):
        g._boolean("BooleanUnion", a, [b, Shape("s9", 2)])
    assert state(g) == before
    r = g._boolean("BooleanUnion", a, [b, c])
    assert g._lines[-1] == ("s4[] = BooleanUnion{ Volume{s1[]}; Delete; }"
                            "{ Volume{s2[]}; Volume{s3[]}; Delete; };")
    assert (r.var, r.dim) == ("s4", 3)


@pytest.mark.parametrize("dim, kind", [(2, "Surface"), (1, "Curve")])
def test_boolean_kind_follows_the_dimension(dim, kind):
    g = Geometry(2)
    r = g.fuse(Shape("s1", dim), Shape("s2", dim))
    assert g._lines[-1] == f"s1[] = BooleanUnion{{ {kind}{{s1[]}}; Delete; }}{{ {kind}{{s2[]}}; Delete; }};"
    assert r.dim == dim


def test_operands_of_different_dimension_use_no_name():
    g, a, _ = two_solids()
    before = state(g)
    with pytest.raises(ValueError, match="^boolean operands must have the same dimension$"):
        g.cut(a, Shape("s9", 2))
    with pytest.raises(KeyError):
        g.fuse(Shape("x", 0), Shape("y", 0))
    assert state(g) == before and next_var(g) == "s3"


S4 = Shape("s4", 3)


@pytest.mark.parametrize("call, entry, copies", [
    (lambda g: g.translate(S4, (0.1, 0, 0)), "Translate {0.1, 0.0, 0.0} { Volume{s4[]}; }", False),
    (lambda g: g.translate(S4, (0.1, 0, 0), copy=True),
     "s5[] = Translate {0.1, 0.0, 0.0} { Duplicata { Volume{s4[]}; } };", True),
    (lambda g: g.rotate(S4, (0, 0, 0), (0, 0, 1), 0.5),
     "Rotate {{0.0, 0.0, 1.0}, {0.0, 0.0, 0.0}, 0.5} { Volume{s4[]}; }", False),
    (lambda g: g.rotate(S4, (1, 2, 3), (0, 0, 1), 1, copy=True),
     "s5[] = Rotate {{0.0, 0.0, 1.0}, {1.0, 2.0, 3.0}, 1.0} { Duplicata { Volume{s4[]}; } };", True),
    (lambda g: g.scale(S4, (0, 0, 0), (2, 2, 2)), "Dilate {{0.0, 0.0, 0.0}, {2.0, 2.0, 2.0}} { Volume{s4[]}; }",
     False),
    (lambda g: g.scale(S4, (0, 0, 0), (2, 1, 1)), "Dilate {{0.0, 0.0, 0.0}, {2.0, 1.0, 1.0}} { Volume{s4[]}; }",
     False),
    (lambda g: g.mirror(S4, (1, 0, 0, 0)), "Symmetry {1.0, 0.0, 0.0, 0.0} { Volume{s4[]}; }", False),
    (lambda g: g.mirror(S4, (1, 0, 0, 0), copy=True),
     "s5[] = Symmetry {1.0, 0.0, 0.0, 0.0} { Duplicata { Volume{s4[]}; } };", True),
    (lambda g: g.translate(Shape("s4", 2), (1, 1, 0)), "Translate {1.0, 1.0, 0.0} { Surface{s4[]}; }", False),
])
def test_transform_entries(call, entry, copies):
    g = Geometry(3)
    for _ in range(4):
        g._var()
    n = g._n_shapes
    r = call(g)
    assert g._lines[2:] == [entry] and g._n_shapes == n
    if copies:
        assert r is not S4 and (r.var, r.dim) == ("s5", S4.dim)
    else:
        assert next_var(g) == "s5"


def test_translate_takes_its_name_before_the_vector_rotate_and_mirror_after():
    g = Geometry(3)
    for call in (lambda: g.rotate(S4, (0, 0, 0), (0, 0, 1), "x", copy=True),
                 lambda: g.mirror(S4, (1, "x", 0, 0), copy=True)):
        with pytest.raises(ValueError):
            call()
    assert g._n == 0
    with pytest.raises(ValueError):
        g.translate(S4, ("x", 0, 0), copy=True)
    assert g._n == 1 and len(g._lines) == 2


def test_all_eight_refuse_an_stl_geometry_first():
    g = Geometry(3)
    g._stl = {"angle": 40.0}
    bad = Shape("s1", 7)            # unknown dimension: the STL test still comes first
    for call in (lambda: g.cut(bad, S4), lambda: g.fuse(bad, S4), lambda: g.intersect(bad, S4),
                 lambda: g._boolean("BooleanUnion", bad, S4), lambda: g.translate(bad, (1, 0, 0)),
                 lambda: g.rotate(bad, (0, 0, 0), (0, 0, 1), 1), lambda: g.scale(bad, (0, 0, 0), (1, 1, 1)),
                 lambda: g.mirror(bad, (1, 0, 0, 0))):
        with pytest.raises(ValueError, match=STL_MESSAGE):
            call()
    assert len(g._lines) == 2 and g._n == 0


# ---- edge selection, fillets and chamfers ---------------------------------------------------

def test_edges_as_numbers():
    g = Geometry(3)
    assert g._edges_in_boxes("s5", [3, 7], "fillet") == "s5e[] = {3, 7};"
    assert g._edges_in_boxes("s5", (np.int32(3), np.int64(12)), "fillet") == "s5e[] = {3, 12};"
    assert g._edges_in_boxes("s5", [], "fillet") == "s5e[] = {};"
    assert len(g._lines) == 2


def test_edges_in_two_boxes():
    g = Geometry(3)
    text = g._edges_in_boxes("s5", [(0, 0, 0, 1, 0, 0), [0, 1, 0, 1, 1, 0]], 'fillet "F"\n')
    assert text.split("\n") == [
        "s5e[] = {};",
        "s5q[] = Curve In BoundingBox{0.0, 0.0, 0.0, 1.0, 0.0, 0.0};",
        'If (#s5q[] == 0) Error("check 1"); EndIf',
        "s5e[] += s5q[];",
        "s5q[] = Curve In BoundingBox{0.0, 1.0, 0.0, 1.0, 1.0, 0.0};",
        'If (#s5q[] == 0) Error("check 2"); EndIf',
        "s5e[] += s5q[];"]
    assert g.explain("check 2") == ('fillet "F"\n: edge 2 was not found where it was picked; edit '
                                    'the fillet "F"\n and pick the edges again')


@pytest.mark.parametrize("boxes, error, message", [
    ([(0, 0, 0, 1, 1)], ValueError, 'fillet "F": each edge is given by a box of six numbers'),
    ([(0, 0, 0, 1, 1, 1), 3], TypeError, None),
    ([3, (0, 0, 0, 1, 1, 1)], TypeError, None),
    ([3.0], TypeError, None),
    ([("a", 0, 0, 1, 1, 1)], ValueError, None),
])
def test_edge_box_errors(boxes, error, message):
    with pytest.raises(error, match=None if message is None else f"^{message}$"):
        Geometry(3)._edges_in_boxes("s5", boxes, 'fillet "F"')


def test_fillet_appends_selection_and_statement():
    g = Geometry(3)
    for _ in range(4):
        g._var()
    r = g.fillet(S4, [3, 7], 0.002)
    assert g._lines[2:] == ["s5e[] = {3, 7};", "s5[] = Fillet{s4[]}{s5e[]}{0.002};"]
    assert (r.var, r.dim, g._n_shapes) == ("s5", 3, 0)


def test_chamfer_appends_one_entry_with_the_face_search():
    g = Geometry(3)
    for _ in range(4):
        g._var()
    r = g.chamfer(S4, [3], 0.5)
    assert g._lines[2:] == ["\n".join([
        "s5e[] = {3};",
        "s5b[] = Boundary{ Volume{s4[]}; }; s5f[] = {};",
        "For s5i In {0:#s5e[]-1}",
        "  s5fd = 0;",
        "  For s5j In {0:#s5b[]-1}",
        "    If (s5fd == 0)",
        "      s5cb[] = Boundary{ Surface{Abs(s5b[s5j])}; };",
        "      For s5k In {0:#s5cb[]-1}",
        "        If (Abs(s5cb[s5k]) == Abs(s5e[s5i])) s5fd = Abs(s5b[s5j]); EndIf",
        "      EndFor",
        "    EndIf",
        "  EndFor",
        "  s5f[] += s5fd;",
        "EndFor",
        "s5[] = Chamfer{s4[]}{s5e[]}{s5f[]}{0.5};"])]
    assert (r.var, r.dim) == ("s5", 3)


@pytest.mark.parametrize("dim, call, message", [
    (3, lambda g: g.fillet(S4, [1], 0), "the fillet radius must be greater than zero"),
    (3, lambda g: g.fillet(S4, [1], -1), "the fillet radius must be greater than zero"),
    (3, lambda g: g.fillet(S4, [1], float("nan")), "the fillet radius must be greater than zero"),
    (2, lambda g: g.fillet(S4, [1], 0, what="Round 1"), "fillet is a 3D primitive but this is a 2D geometry"),
    (3, lambda g: g.chamfer(S4, [1], 0), "the chamfer distance must be greater than zero"),
    (2, lambda g: g.chamfer(S4, [1], 1), "chamfer is a 3D primitive but this is a 2D geometry"),
    (3, lambda g: g.chamfer(S4, [(0, 0, 0, 1, 1)], 1), "chamfer: each edge is given by a box of six numbers"),
])
def test_fillet_and_chamfer_refusals(dim, call, message):
    g = Geometry(dim)
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(g)
    assert len(g._lines) == 2


def test_a_bad_box_uses_up_a_name():
    g = Geometry(3)
    with pytest.raises(ValueError):
        g.fillet(S4, [(0, 0, 0, 1, 1)], 0.1)
    assert next_var(g) == "s2"


def test_fillet_and_chamfer_still_write_after_an_stl_import():
    g = Geometry(3)
    g._stl = {"angle": 40.0}
    g.fillet(Shape("stl", 3), [1], 0.1)
    g.chamfer(Shape("stl", 3), [1], 0.1)
    assert len(g._lines) == 5


# ---- CAD and STL import ---------------------------------------------------------------------

def cad_file(tmp_path, name):
    path = tmp_path / name
    path.write_bytes(b"ISO-10303-21;\n")
    return path


HEAL = ["Geometry.OCCFixDegenerated = %s;", "Geometry.OCCFixSmallEdges = %s;",
        "Geometry.OCCFixSmallFaces = %s;", "Geometry.OCCSewFaces = %s;", "Geometry.OCCMakeSolids = %s;"]


@pytest.mark.parametrize("name, kwargs, unit, dilate", [
    ("bracket.step", {}, "M", None),
    ("bracket.step", {"scale": 0.5}, "M", "0.5, 0.5, 0.5"),
    ("BRACKET.STEP", {}, "M", None),
    ("part.igs", {}, "M", None),
    ("part.brep", {}, "", None),
    ("part.brep", {"units": "mm"}, "", "0.001, 0.001, 0.001"),
    ("part.brp", {"units": "mm", "scale": 1000}, "", None),
    ("part.brep", {"units": "in", "scale": 2}, "", "0.0508, 0.0508, 0.0508"),
    ("part.brep", {"units": "m"}, "", None),
])
def test_cad_import_entry(tmp_path, name, kwargs, unit, dilate):
    path = cad_file(tmp_path, name)
    g = Geometry(3)
    s = g.import_cad(str(path), **kwargs)
    ext = os.path.splitext(name)[1].lower()
    load = f's1[] = ShapeFromFile("part_1{ext}");'
    # a file whose healed import brings no solid is read again without sewing its faces
    lines = ["s1_v[] = Volume{:}; s1_s[] = Surface{:};", f'Geometry.OCCTargetUnit = "{unit}";',
             *(h % 1 for h in HEAL), load, "s1_w[] = Volume{:};", "If (#s1_w[] == #s1_v[])",
             "s1_n[] = Surface{:}; s1_n[] -= s1_s[];", "Recursive Delete { Surface{s1_n[]}; }",
             f'Geometry.OCCTargetUnit = "{unit}";', "Geometry.OCCSewFaces = 0;", load,
             "Geometry.OCCSewFaces = 1;", "EndIf", 'Geometry.OCCTargetUnit = "";']
    if dilate:
        lines.append(f"Dilate {{{{0, 0, 0}}, {{{dilate}}}}} {{ Volume{{s1[]}}; }}")
    lines.append('If (#s1[] == 0) Error("check 1"); EndIf')
    assert g._lines[2:] == ["\n".join(lines)]
    assert g._assets == {f"part_1{ext}": ("copy", str(path))}
    assert (s.var, s.dim, g._n_shapes) == ("s1", 3, 1)
    assert g.explain("check 1") == f"{name} contains no volumes"


def test_cad_import_in_2d_without_healing_and_a_quoted_name(tmp_path):
    path = cad_file(tmp_path, 'my "plate"\\.stp')
    g = Geometry(2)
    s = g.import_cad(str(path), heal=False, scale=2)
    lines = g._lines[-1].split("\n")
    assert lines[1:6] == [h % 0 for h in HEAL]
    assert lines[-2] == "Dilate {{0, 0, 0}, {2.0, 2.0, 2.0}} { Surface{s1[]}; }"
    assert lines[-1] == 'If (#s1[] == 0) Error("check 1"); EndIf'
    assert g.explain("check 1") == 'my "plate"\\.stp contains no surfaces'
    assert s.dim == 2


def test_cad_imports_are_numbered_in_order_and_mix_with_shapes(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    a, b = cad_file(tmp_path, "a.step"), cad_file(tmp_path, "b.BREP")
    g = Geometry(3)
    g.box(0, 0, 0, 1, 1, 1)
    g.import_cad("a.step")
    g.import_cad(str(b))
    assert g._assets == {"part_1.step": ("copy", str(a)), "part_2.brep": ("copy", str(b))}
    assert 'ShapeFromFile("part_2.brep")' in g._lines[-1] and g._n_shapes == 3


@pytest.mark.parametrize("name, kwargs, error, message", [
    ("part.stl", {}, ValueError, "unsupported CAD file type '.stl' (use .step, .stp, .iges, .igs, .brep, "
                                 ".brp; STL: import_stl)"),
    ("part", {}, ValueError, "unsupported CAD file type '' (use .step, .stp, .iges, .igs, .brep, .brp; "
                             "STL: import_stl)"),
    ("part.step", {"units": "mm"}, ValueError, "STEP and IGES files carry their own unit (use scale= to resize)"),
    ("part.iges", {"units": "m"}, ValueError, "STEP and IGES files carry their own unit (use scale= to resize)"),
    ("part.brep", {"units": "km"}, ValueError, "units must be 'auto' or one of ['cm', 'ft', 'in', 'm', 'mm']"),
    ("part.brep", {"scale": 0}, ValueError, "scale must be positive"),
    ("part.step", {"scale": -1}, ValueError, "scale must be positive"),
])
def test_cad_import_refusals(tmp_path, name, kwargs, error, message):
    path = cad_file(tmp_path, name)
    g = Geometry(3)
    with pytest.raises(error) as e:
        g.import_cad(str(path), **kwargs)
    assert str(e.value) == message
    assert (g._lines[2:], g._assets, g._n, g._n_shapes) == ([], {}, 0, 0)


def test_missing_cad_file_and_stl_geometry(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    g = Geometry(3)
    with pytest.raises(FileNotFoundError) as e:
        g.import_cad("nothing.step")
    assert str(e.value) == str(tmp_path / "nothing.step")
    g._stl = {"angle": 40.0}
    with pytest.raises(ValueError, match=STL_MESSAGE):
        g.import_cad("nothing.txt")


CUBE_CORNERS = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0],
                         [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], float)
CUBE_FACES = [(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7), (0, 1, 5), (0, 5, 4),
              (1, 2, 6), (1, 6, 5), (2, 3, 7), (2, 7, 6), (3, 0, 4), (3, 4, 7)]


def cube_stl(tmp_path, drop=0, name="cube.stl"):
    path = tmp_path / name
    stl.write_stl(str(path), CUBE_CORNERS[np.array(CUBE_FACES[drop:])])
    return path


@pytest.mark.parametrize("remesh, digit, create", [(True, 1, "CreateGeometry;"), (False, 0, "CreateTopology;")])
def test_stl_import_replaces_the_script(tmp_path, remesh, digit, create):
    g = Geometry(3, tolerance=1e-5)
    s = g.import_stl(str(cube_stl(tmp_path)), scale=2, angle=30, remesh=remesh)
    assert g._lines == ["Geometry.Tolerance = 1e-05;", "\n".join([
        'Merge "surface.stl";',
        f"ClassifySurfaces{{30.0 * Pi / 180, 1, {digit}, Pi}};",
        create,
        "sl = newsl; Surface Loop(sl) = Surface{:}; t = newv; Volume(t) = {sl}; stl[] = {t};"])]
    assert (s.var, s.dim, g._n_shapes) == ("stl", 3, 1)
    kind, triangles = g._assets["surface.stl"]
    assert kind == "stl" and triangles.shape == (12, 3, 3) and triangles.max() == 2.0
    assert g._stl["angle"] == 30.0 and g._stl["remesh"] is remesh
    assert g._stl["info"]["watertight"] and g._stl["info"]["volume"] == pytest.approx(8.0)
    with pytest.raises(ValueError, match=STL_MESSAGE):
        g.box(0, 0, 0, 1, 1, 1)


@pytest.mark.parametrize("setup, error, message", [
    (lambda g: None, ValueError, "cube.stl is not a closed surface (3 open edges, 0 non-manifold edges); "
                                 "repair it in a CAD or mesh tool first"),
    (lambda g: g.box(0, 0, 0, 1, 1, 1), ValueError,
     "an STL surface cannot be combined with other shapes; use STEP for that"),
])
def test_stl_import_refusals(tmp_path, setup, error, message):
    g = Geometry(3)
    setup(g)
    before = (list(g._lines), dict(g._assets), g._n_shapes, g._stl)
    with pytest.raises(error) as e:
        g.import_stl(str(cube_stl(tmp_path, drop=1)))
    assert str(e.value) == message
    assert (g._lines, g._assets, g._n_shapes, g._stl) == before


def test_stl_import_needs_3d_and_only_once(tmp_path):
    with pytest.raises(ValueError, match="^STL import is a 3D primitive but this is a 2D geometry$"):
        Geometry(2).import_stl("missing.stl")
    g = Geometry(3)
    with pytest.raises(FileNotFoundError):
        g.import_stl(str(tmp_path / "missing.stl"))
    g.import_stl(str(cube_stl(tmp_path)))
    with pytest.raises(ValueError, match=STL_MESSAGE):
        g.import_stl(str(cube_stl(tmp_path)))
