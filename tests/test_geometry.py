"""The script builder without Gmsh: tables, builder core, primitives, names and
mesh controls, script assembly, sizes, fields and mesher options."""

import math
import random
import re
import struct

import numpy as np
import pytest

from qorvane import geometry
from qorvane.geometry import ALGORITHMS_2D, ALGORITHMS_3D, Geometry, Shape

TAIL_2D = """\
rest[] = {};
For i In {0:#bnd[]-1}
  tg = Abs(bnd[i]); fnd = 0;
  For j In {0:#named[]-1}
    If (Abs(named[j]) == tg) fnd = 1; EndIf
  EndFor
  If (fnd == 0) rest[] += tg; EndIf
EndFor
If (#rest[] > 0) Physical Curve("boundary") = {rest[]}; EndIf
"""

RECTANGLE_SCRIPT = """\
SetFactory("OpenCASCADE");
Geometry.Tolerance = 1e-06;
t = news; Rectangle(t) = {0.0, 0.0, 0.0, 2.0, 1.0}; s1[] = {t};
dom[] = Surface In BoundingBox{-1e+100, -1e+100, -1e+100, 1e+100, 1e+100, 1e+100};
If (#dom[] == 0) Error("the geometry has no regions"); EndIf
Physical Surface("domain") = {dom[]};
bnd[] = CombinedBoundary{ Surface{dom[]}; };
named[] = {};
""" + TAIL_2D + """\
Mesh.MeshSizeMax = 0.1; Mesh.MeshSizeFromPoints = 0;
Mesh.Smoothing = 5;
Mesh.MshFileVersion = 2.2; Mesh.Binary = 0;
"""


def rect2d():
    g = Geometry()
    g.rectangle(0, 0, 2, 1)
    return g


def block3d():
    g = Geometry(3)
    g.box(0, 0, 0, 1, 1, 1)
    return g


def added(g, before):
    return g._lines[before:]


# ---- module tables --------------------------------------------------------------------

ALGORITHM_LINES = [
    # dimension, algorithm, the line the script sets it with (none: Gmsh's own choice)
    (2, "auto", None), (2, "frontal_delaunay", "Mesh.Algorithm = 6;"),
    (2, "delaunay", "Mesh.Algorithm = 5;"), (2, "meshadapt", "Mesh.Algorithm = 1;"),
    (2, "frontal_quads", "Mesh.Algorithm = 8;"), (2, "packing", "Mesh.Algorithm = 9;"),
    (3, "auto", None), (3, "delaunay", "Mesh.Algorithm3D = 1;"),
    (3, "frontal", "Mesh.Algorithm3D = 4;"), (3, "hxt", "Mesh.Algorithm3D = 10;"),
]


@pytest.mark.parametrize("dim, algorithm, line", ALGORITHM_LINES)
def test_each_algorithm_sets_its_gmsh_number(dim, algorithm, line):
    g = rect2d() if dim == 2 else block3d()
    text = g.script(0.1, "tri3" if dim == 2 else "tet4", algorithm=algorithm)
    assert [l for l in options_of(text) if "Algorithm" in l] == ([line] if line else [])


def test_every_algorithm_offered_has_its_line():
    for dim, table in ((2, ALGORITHMS_2D), (3, ALGORITHMS_3D)):
        assert sorted(a for d, a, _l in ALGORITHM_LINES if d == dim) == sorted(table)


def test_tables_order_and_values():
    assert list(geometry.UNITS) == ["m", "mm", "cm", "in", "ft"] and "MM" not in geometry.UNITS
    assert ".stl" not in geometry.CAD_EXTENSIONS


@pytest.mark.parametrize("text, clean", [
    ("\x1b[1;31mError\x1b[0m: bad", "Error: bad"),
    ("a\x1b[?25lb", "ab"),
    ("lone \x1b escape", "lone \x1b escape"),
])
def test_ansi_pattern(text, clean):
    assert geometry._ANSI.sub("", text) == clean


def test_module_namespace_order():
    names = [n for n in vars(geometry) if n in (
        "Mesh", "_BIG", "_ELEMENTS_2D", "_ELEMENTS_3D", "METHODS", "ALGORITHMS_2D",
        "ALGORITHMS_3D", "CAD_EXTENSIONS", "UNITS", "Shape", "find_gmsh", "_is_python_script",
        "_run", "_ANSI", "gmsh_api_available", "gmsh_command", "Geometry", "regroup_msh",
        "cad_info")]
    assert names == ["Mesh", "_BIG", "_ELEMENTS_2D", "_ELEMENTS_3D", "METHODS", "ALGORITHMS_2D",
                     "ALGORITHMS_3D", "CAD_EXTENSIONS", "UNITS", "Shape", "find_gmsh",
                     "_is_python_script", "_run", "_ANSI", "gmsh_api_available", "gmsh_command",
                     "Geometry", "regroup_msh", "cad_info"]
    from qorvane.model import Mesh
    assert geometry.Mesh is Mesh


# ---- builder core ---------------------------------------------------------------------

def test_defaults_and_tolerances():
    g = Geometry()
    assert (g.dim, g.tol, g.sel_tol) == (2, 1e-6, 1e-6)
    assert g._lines == ['SetFactory("OpenCASCADE");', "Geometry.Tolerance = 1e-06;"]
    g = Geometry(3, 1e-9)
    assert g.sel_tol == 1e-9 and g._lines[1] == "Geometry.Tolerance = 1e-09;"
    assert Geometry(2, 1e-6, 0.001).sel_tol == 0.001
    assert Geometry(2, 0.0000123456789)._lines[1] == "Geometry.Tolerance = 1.23457e-05;"
    assert (g.notes, g._n, g._n_shapes, g._stl, g._swept, g._conformal) == ([], 0, 0, None, False, False)


@pytest.mark.parametrize("dim", [1, 4, 0])
def test_bad_dim(dim):
    with pytest.raises(ValueError, match="^dim must be 2 or 3$"):
        Geometry(dim)


def test_var_counts_per_geometry():
    g = Geometry()
    assert [g._var(), g._var(), g._var()] == ["s1", "s2", "s3"]
    assert Geometry()._var() == "s1"


def test_new_records_entry():
    g = Geometry()
    s = g._new(2, "Rectangle# = {0.0, 0.0, 0.0, 4.0, 2.0}")
    assert g._lines[2] == "t = news; Rectangle(t) = {0.0, 0.0, 0.0, 4.0, 2.0}; s1[] = {t};"
    assert repr(s) == "Shape(s1, dim=2)" and (g._n_shapes, g._n) == (1, 1)
    g3 = Geometry(3)
    g3._new(3, "A# = {#}")
    assert g3._lines[2] == "t = newv; A(t) = {(t)}; s1[] = {t};"
    assert repr(Shape("stl", 3)) == "Shape(stl, dim=3)"


def test_stl_guard_refuses_unchanged():
    g = Geometry(3)
    g._stl = {"file": "surface.stl"}
    before = (list(g._lines), g._n, g._n_shapes)
    for call in (lambda: g._new(3, "Box# = {}"), lambda: g.box(0, 0, 0, 1, 1, 1),
                 lambda: g.polygon([(0, 0), (1, 0), (0, 1)]), lambda: g.sphere((0, 0, 0), 1)):
        with pytest.raises(ValueError, match="^an STL surface cannot be combined with other "
                                             "shapes; use STEP for that$"):
            call()
    assert (g._lines, g._n, g._n_shapes) == before
    with pytest.raises(ValueError, match="^rectangle is a 2D primitive but this is a 3D geometry$"):
        g.rectangle(0, 0, 1, 1)


def test_need_and_kind():
    g = Geometry()
    with pytest.raises(ValueError, match="^box is a 3D primitive but this is a 2D geometry$"):
        g._need(3, "box")
    g._need(2, "disk")
    assert [Geometry._kind(d) for d in (1, 2, 3)] == ["Curve", "Surface", "Volume"]
    with pytest.raises(LookupError, match="0"):
        Geometry._kind(0)


@pytest.mark.parametrize("values, text", [
    ((), ""), ((1,), "1.0"), ((0.1, -2), "0.1, -2.0"), ((-0.0,), "-0.0"), ((1e16,), "1e+16"),
    ((1e15,), "1000000000000000.0"), ((0.00001,), "1e-05"), ((True,), "1.0"), ((0.0001,), "0.0001"),
    ((1 / 3,), "0.3333333333333333"), ((2.5e-7,), "2.5e-07"), ((123456,), "123456.0"),
    ((1e100,), "1e+100"), ((0, 0, 0, 4, 2), "0.0, 0.0, 0.0, 4.0, 2.0"), (("2.5",), "2.5"),
    ((np.float64(0.5), np.int32(3)), "0.5, 3.0"), ((math.inf, -math.inf, math.nan), "inf, -inf, nan"),
])
def test_f_examples(values, text):
    assert Geometry._f(*values) == text


def _shortest(x):
    """The shortest-exact-form rule written out on its own: fewest significant
    digits that read back, then positional for exponents -4..15."""
    if x == 0:
        return "-0.0" if math.copysign(1, x) < 0 else "0.0"
    for n in range(1, 18):
        s = "%.*e" % (n - 1, x)
        if float(s) == x:
            break
    mant, exp = s.split("e")
    sign = "-" if mant.startswith("-") else ""
    digits = mant.lstrip("-").replace(".", "").rstrip("0") or "0"
    e = int(exp)
    if -4 <= e <= 15:
        if e < 0:
            body = "0." + "0" * (-e - 1) + digits
        elif len(digits) <= e + 1:
            body = digits + "0" * (e + 1 - len(digits)) + ".0"
        else:
            body = digits[:e + 1] + "." + digits[e + 1:]
        return sign + body
    body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{sign}{body}e{'+' if e >= 0 else '-'}{abs(e):02d}"


def test_f_shortest_exact_form_random_doubles():
    rng = random.Random(20261226)
    values = [0.0, -0.0, 1e15, 1e16, -1e16, 5e-324, -5e-324, 2.2250738585072014e-308,
              1.7976931348623157e308, 1e-4, 9.999999999999999e-05, 1e-5, 9999999999999998.0]
    values += [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(3000)]
    values += [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(52)))[0] for _ in range(500)]
    values += [rng.uniform(-1e6, 1e6) for _ in range(1000)]
    values += [rng.choice([1, -1]) * 10 ** rng.uniform(-8, 20) for _ in range(1000)]
    values = [v for v in values if math.isfinite(v)]
    for v in values:
        text = Geometry._f(v)
        assert text == _shortest(v) == repr(float(v)), v
        assert float(text) == v and math.copysign(1, float(text)) == math.copysign(1, v)


# ---- primitives -----------------------------------------------------------------------

@pytest.mark.parametrize("call, entry", [
    (lambda g: g.rectangle(1, 2, 3, 4), "t = news; Rectangle(t) = {1.0, 2.0, 0.0, 3.0, 4.0}; s1[] = {t};"),
    (lambda g: g.rectangle(0, 0, 2, 1, 0.25), "t = news; Rectangle(t) = {0.0, 0.0, 0.0, 2.0, 1.0, 0.25}; s1[] = {t};"),
    (lambda g: g.rectangle(0, 0, 2, 1, 0), "t = news; Rectangle(t) = {0.0, 0.0, 0.0, 2.0, 1.0}; s1[] = {t};"),
    (lambda g: g.rectangle(0, 0, 2, 1, -1), "t = news; Rectangle(t) = {0.0, 0.0, 0.0, 2.0, 1.0}; s1[] = {t};"),
    (lambda g: g.disk(0, 0, 1), "t = news; Disk(t) = {0.0, 0.0, 0.0, 1.0, 1.0}; s1[] = {t};"),
    (lambda g: g.disk(0, 0, 2, 1), "t = news; Disk(t) = {0.0, 0.0, 0.0, 2.0, 1.0}; s1[] = {t};"),
    # Gmsh refuses a first semi-axis smaller than the second: the ellipse is built along x and turned
    (lambda g: g.disk(1, 2, 1, 2), "t = news; Disk(t) = {1.0, 2.0, 0.0, 2.0, 1.0}; s1[] = {t}; "
                                   "Rotate {{0.0, 0.0, 1.0}, {1.0, 2.0, 0.0}, 1.5707963267948966} "
                                   "{ Surface{s1[]}; }"),
    (lambda g: g.disk(0, 0, 1, 1), "t = news; Disk(t) = {0.0, 0.0, 0.0, 1.0, 1.0}; s1[] = {t};"),
])
def test_plane_primitives(call, entry):
    g = Geometry()
    s = call(g)
    assert g._lines[2:] == [entry] and (s.var, s.dim, g._n_shapes) == ("s1", 2, 1)


@pytest.mark.parametrize("call, entry", [
    (lambda g: g.box(0, 0, 0, 1, 2, 3), "Box(t) = {0.0, 0.0, 0.0, 1.0, 2.0, 3.0}"),
    (lambda g: g.cylinder((0, 0, 0), (0, 0, 2), 0.5), "Cylinder(t) = {0.0, 0.0, 0.0, 0.0, 0.0, 2.0, 0.5}"),
    (lambda g: g.cone((0, 0, 0), (0, 0, 1), 1, 0.5), "Cone(t) = {0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 1.0, 0.5}"),
    (lambda g: g.sphere((1, 2, 3), 4), "Sphere(t) = {1.0, 2.0, 3.0, 4.0}"),
    (lambda g: g.torus((0, 0, 0), 2, 0.5), "Torus(t) = {0.0, 0.0, 0.0, 2.0, 0.5}"),
])
def test_solid_primitives(call, entry):
    g = Geometry(3)
    s = call(g)
    assert g._lines[2:] == [f"t = newv; {entry}; s1[] = {{t}};"] and s.dim == 3


@pytest.mark.parametrize("name, call", [
    ("box", lambda g: g.box(0, 0, 0, 1, 1, 1)), ("cylinder", lambda g: g.cylinder((0, 0, 0), (0, 0, 1), 1)),
    ("cone", lambda g: g.cone((0, 0, 0), (0, 0, 1), 1, 0)), ("sphere", lambda g: g.sphere((0, 0, 0), 1)),
    ("torus", lambda g: g.torus((0, 0, 0), 2, 1)),
])
def test_solids_refused_in_2d(name, call):
    g = Geometry()
    with pytest.raises(ValueError, match=f"^{name} is a 3D primitive but this is a 2D geometry$"):
        call(g)
    assert len(g._lines) == 2 and g._n == 0


def test_plane_shapes_refused_in_3d_but_polygon_works():
    g = Geometry(3)
    with pytest.raises(ValueError, match="^disk is a 2D primitive but this is a 3D geometry$"):
        g.disk(0, 0, 1)
    assert g.polygon([(0, 0), (1, 0), (0, 1)]).dim == 2


def test_polygon_entry():
    g = Geometry()
    for _ in range(4):
        g._var()
    s = g.polygon([(0, 0), (1, 0), (0.5, 1)])
    assert s.var == "s5" and g._n_shapes == 1
    assert g._lines[2] == (
        "s5p[] = {}; s5c[] = {}; "
        "k = newp; Point(k) = {0.0, 0.0, 0.0}; s5p[] += k; "
        "k = newp; Point(k) = {1.0, 0.0, 0.0}; s5p[] += k; "
        "k = newp; Point(k) = {0.5, 1.0, 0.0}; s5p[] += k; "
        "k = newc; Line(k) = {s5p[0], s5p[1]}; s5c[] += k; "
        "k = newc; Line(k) = {s5p[1], s5p[2]}; s5c[] += k; "
        "k = newc; Line(k) = {s5p[2], s5p[0]}; s5c[] += k; "
        "k = newcl; Curve Loop(k) = {s5c[]}; t = news; Plane Surface(t) = {k}; s5[] = {t};")


def test_polygon_too_few_points_uses_no_variable():
    g = Geometry()
    with pytest.raises(ValueError, match="^a polygon needs at least 3 points$"):
        g.polygon([(0, 0), (1, 0)])
    assert g._n == 0 and len(g._lines) == 2


# ---- boundary names and local mesh controls -----------------------------------------------

@pytest.mark.parametrize("name", ["inlet", "wall", "a_b", "x1", "1st", "_a_", "face_inlet",
                                  "boundary_1", "Face_1", "domains", "face_", "point_1a"])
def test_names_accepted(name):
    Geometry._check_name(name)


@pytest.mark.parametrize("name", ["domain", "boundary", "face_1", "face_12", "edge_3", "point_40"])
def test_names_the_mesh_makes_itself_are_refused(name):
    g = Geometry(3, 1e-6)
    sentence = (f"^'{name}' is the name of a set the mesh makes itself \\(domain, boundary, "
                "face_<n>, edge_<n>, point_<n>\\): choose another boundary name$")
    with pytest.raises(ValueError, match=sentence):
        g.name_boundary(name, x=0)
    with pytest.raises(ValueError, match=sentence):
        g.name_faces(name, [1])
    assert g._names == {} and g._faces == {}


@pytest.mark.parametrize("name", ["", "__", "a-b", "a b", "a.b", "é", "wall\u0663", "a\"b",
                                  "a;Exit;", "x\n", None, 3])
def test_names_refused(name):
    with pytest.raises(ValueError, match="^boundary names may contain letters, digits and underscores only$"):
        Geometry._check_name(name)


def test_name_boundary_boxes():
    g = Geometry(2, 1e-6)
    g.name_boundary("left", x=0)
    assert g._names == {"left": ["-1e-06, -1e+100, -1e+100, 1e-06, 1e+100, 1e+100"]}
    assert g._required == {"left": True}
    g.name_boundary("bar", x=0, y=0, required=False)
    assert g._names["bar"] == ["-1e-06, -1e-06, -1e+100, 1e-06, 1e-06, 1e+100"]
    assert g._required["bar"] is False
    g.name_boundary("pt", x=1, y=2, z=3)
    assert g._names["pt"] == [Geometry._f(1 - 1e-6, 2 - 1e-6, 3 - 1e-6, 1 + 1e-6, 2 + 1e-6, 3 + 1e-6)]
    g.name_boundary("b", box=(5, 0, 0, 1, 1, 1), x=9)
    assert g._names["b"] == ["5.0, 0.0, 0.0, 1.0, 1.0, 1.0"]


def test_name_boundary_add_and_replace():
    g = Geometry()
    g.name_boundary("w", x=0, add=True, required=False)
    assert g._required["w"] is False and len(g._names["w"]) == 1
    g.name_boundary("w", y=0, add=True, required=True)
    assert len(g._names["w"]) == 2 and g._required["w"] is False
    g.name_boundary("other", x=1)
    g.name_boundary("w", y=1)
    assert list(g._names) == ["w", "other"] and len(g._names["w"]) == 1 and g._required["w"] is True


@pytest.mark.parametrize("kwargs, message", [
    ({}, "give a box or one of x, y, z"),
    ({"box": (0, 0, 0, 1, 1)}, r"box is \(xmin, ymin, zmin, xmax, ymax, zmax\)"),
    ({"box": (0, 0, 0, 1, 1, 1, 1)}, r"box is \(xmin, ymin, zmin, xmax, ymax, zmax\)"),
])
def test_name_boundary_errors(kwargs, message):
    g = Geometry()
    with pytest.raises(ValueError, match=f"^{message}$"):
        g.name_boundary("a", **kwargs)
    assert g._names == {} and g._required == {}


def test_name_faces():
    g = Geometry()
    g.name_faces("a", [3, -3, 2.0])
    assert g._faces == {"a": [2, 3]}
    g.name_faces("a", [7])
    assert g._faces == {"a": [7]}
    with pytest.raises(ValueError, match="^give at least one face number$"):
        g.name_faces("b", [])
    with pytest.raises(ValueError, match="^boundary names"):
        g.name_faces("b-c", [1])


def test_local_size_records():
    g2, g3 = Geometry(2), Geometry(3)
    g2.local_size("edges", [4, 2, 2], 0.1)
    g3.local_size("edges", [1], 0.1, 0.5)
    g3.local_size("points", [1], 1)
    assert g2._local == [{"kind": "faces", "tags": [2, 4], "size": 0.1, "distance": 0.0}]
    assert g3._local[0]["kind"] == "edges" and g3._local[1] == {"kind": "points", "tags": [1],
                                                                 "size": 1.0, "distance": 0.0}


@pytest.mark.parametrize("args, message", [
    (("lines", [1], 0), "kind must be 'faces', 'edges' or 'points'"),
    (("faces", [1], 0), "local size must be positive and the distance not negative"),
    (("faces", [1], math.nan), "local size must be positive and the distance not negative"),
    (("faces", [1], 0.1, -1), "local size must be positive and the distance not negative"),
    (("faces", [], 0.1), "give at least one entity number"),
])
def test_local_size_errors(args, message):
    g = Geometry()
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        g.local_size(*args)
    assert g._local == []


def test_edge_divisions():
    g = Geometry()
    g.edge_divisions([3, 1], 2.9, 1.2)
    assert g._divisions == [{"tags": [1, 3], "n": 2, "progression": 1.2}]
    for args, message in [(([1], 0.5), "divisions must be at least 1 and the progression positive"),
                          (([1], 3, 0), "divisions must be at least 1 and the progression positive"),
                          (([], 3), "give at least one curve number")]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            g.edge_divisions(*args)
    assert len(g._divisions) == 1


def test_boundary_layer():
    g3 = Geometry(3)
    with pytest.raises(ValueError, match="^boundary layers are available for 2D geometries$"):
        g3.boundary_layer("nope", 0.1, 1)
    g = Geometry()
    with pytest.raises(ValueError, match=r"^'wall' is not a named boundary \(call name_boundary first\)$"):
        g.boundary_layer("wall", 0.1, 1)
    g.name_faces("wall", [1])
    g.boundary_layer("wall", "0.001", 0.02, 0.99)
    assert g._layers == [{"name": "wall", "first": 0.001, "thickness": 0.02, "ratio": 0.99}]
    g.conformal()
    g.conformal()
    assert g._conformal is True


@pytest.mark.parametrize("first, thickness, ratio, layers", [
    (1e-5, 0.02, 1.0, 2000), (0.001, 0.02, 1.2, 9), (0.001, 0.02, 0.99, 23),
    (0.01, 0.011, 3.0, 2), (1e-9, 0.01, 1.0, 10 ** 7)])
def test_boundary_layer_count(first, thickness, ratio, layers):
    n = geometry.boundary_layer_count(first, thickness, ratio)
    assert math.ceil(n) == layers
    heights = [first * ratio ** k for k in range(min(layers, 10 ** 4))]
    if layers <= 10 ** 4:
        assert sum(heights[:-1]) < thickness * (1 - 1e-12) <= sum(heights)
    g = Geometry()
    g.name_faces("wall", [1])
    if layers <= geometry.MOST_BOUNDARY_LAYERS:
        g.boundary_layer("wall", first, thickness, ratio)
        assert len(g._layers) == 1


@pytest.mark.parametrize("first, thickness, ratio, message", [
    (0, 0.02, 1.15, "the first-cell height of a boundary layer must be a number greater than "
                    "zero, not 0"),
    (-0.001, 0.02, 1.15, "the first-cell height of a boundary layer must be a number greater "
                         "than zero, not -0.001"),
    (float("nan"), 0.02, 1.15, "the first-cell height of a boundary layer must be a number "
                               "greater than zero, not nan"),
    ("thin", 0.02, 1.15, "the first-cell height of a boundary layer must be a number greater "
                         "than zero, not 'thin'"),
    (None, 0.02, 1.15, "the first-cell height of a boundary layer must be a number greater "
                       "than zero, not None"),
    (0.001, float("inf"), 1.15, "the thickness of a boundary layer must be a number greater "
                                "than zero, not inf"),
    (0.001, 0.02, 0, "the growth ratio of a boundary layer must be a number greater than zero, "
                     "not 0"),
    (0.001, 0.02, -1, "the growth ratio of a boundary layer must be a number greater than "
                      "zero, not -1"),
    (0.001, 0.001, 1.15, "the thickness of a boundary layer must be greater than its "
                         "first-cell height 0.001, not 0.001"),
    (0.002, 0.001, 1.15, "the thickness of a boundary layer must be greater than its "
                         "first-cell height 0.002, not 0.001"),
    (0.002, 0.02, 0.5, "with the growth ratio 0.5 the layers of a boundary layer never reach "
                       "the thickness 0.02: give a ratio of 1 or more"),
    # counts Gmsh takes minutes or hours to make
    (1e-9, 0.01, 1.0, "a boundary layer of first-cell height 1e-09, thickness 0.01 and growth "
                      "ratio 1 has 10000000 layers, more than the 2000 Gmsh makes in a few "
                      "seconds: give a larger first-cell height or growth ratio, or a smaller "
                      "thickness"),
    (1e-7, 0.01, 1.001, "a boundary layer of first-cell height 1e-07, thickness 0.01 and "
                        "growth ratio 1.001 has 4618 layers, more than the 2000 Gmsh makes in "
                        "a few seconds: give a larger first-cell height or growth ratio, or a "
                        "smaller thickness"),
    (1e-300, 1e300, 1.0, "a boundary layer of first-cell height 1e-300, thickness 1e+300 and "
                         "growth ratio 1 has about inf layers, more than the 2000 Gmsh makes "
                         "in a few seconds: give a larger first-cell height or growth ratio, "
                         "or a smaller thickness"),
])
def test_boundary_layer_values_that_gmsh_never_finishes_are_refused(first, thickness, ratio,
                                                                    message):
    g = Geometry()
    g.name_faces("wall", [1])
    with pytest.raises(ValueError) as e:
        g.boundary_layer("wall", first, thickness, ratio)
    assert str(e.value) == message and g._layers == []


# ---- script assembly ----------------------------------------------------------------------

def test_rectangle_script_byte_for_byte():
    g = rect2d()
    lines = list(g._lines)
    assert g.script(0.1) == RECTANGLE_SCRIPT
    assert g.script(0.1) == RECTANGLE_SCRIPT and g._lines == lines


def test_script_3d_domain_line_and_conformal():
    g = block3d()
    g.conformal()
    text = g.script(0.1).splitlines()
    assert text[3:6] == [
        "Coherence;",
        "dom[] = Volume In BoundingBox{-1e+100, -1e+100, -1e+100, 1e+100, 1e+100, 1e+100};",
        'If (#dom[] == 0) Error("the geometry has no regions"); EndIf']
    assert "bnd[] = CombinedBoundary{ Volume{dom[]}; };" in text
    g._stl = {"file": "surface.stl"}
    assert "Coherence;" not in g.script(0.1)


@pytest.mark.parametrize("dim, element, size, message", [
    (2, "hex8", 0.1, "element 'hex8' not available in 2D (choose from ('tri3', 'tri6', 'quad4', 'quad9', 'quad_dominant'))"),
    (2, "tet4", 0, "element 'tet4' not available in 2D (choose from ('tri3', 'tri6', 'quad4', 'quad9', 'quad_dominant'))"),
    (3, "quad_dominant", 0.1, "element 'quad_dominant' not available in 3D (choose from ('tet4', 'tet10', 'hex8', 'prism6'))"),
    (3, "tri3", 0.1, "element 'tri3' not available in 3D (choose from ('tet4', 'tet10', 'hex8', 'prism6'))"),
    (2, None, 0, "size must be positive"),
    (2, "", -1, "size must be positive"),
    # written into the script as nan or inf, which Gmsh took for unknown variables
    (2, None, math.nan, "size must be positive"),
    (3, None, math.inf, "size must be positive"),
])
def test_script_argument_errors(dim, element, size, message):
    g = rect2d() if dim == 2 else block3d()
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        g.script(size, element)


def test_empty_geometry_and_swept_checks():
    with pytest.raises(ValueError, match="^the geometry is empty: add a shape or import a file$"):
        Geometry().script(0.1)
    with pytest.raises(ValueError, match="^size must be positive$"):
        Geometry().script(0)
    g = block3d()
    g._swept = True
    for method in ("free", "mapped"):
        with pytest.raises(ValueError, match=r"^an extrusion with layers must be meshed with method='swept'$"):
            g.script(0.1, "hex8", method=method)
    with pytest.raises(ValueError, match=r"^the swept method needs a 3D extrusion made with extrude\(\.\.\., layers=n\)$"):
        block3d().script(0.1, "hex8", method="swept")


def test_element_defaults():
    assert "Mesh.Algorithm3D" not in block3d().script(0.1, None)
    assert block3d()._script(0.1, "", None, None, 0, "free", "auto", 0, True, False)[1] == {"dim": 3}


def test_faces_block_inlet():
    g = rect2d()
    g.name_faces("inlet", [5, 3])
    text = g.script(0.1).splitlines()
    i = text.index("n_1[] = {3, 5};")
    assert text[i:i + 3] == ["n_1[] = {3, 5};", 'Physical Curve("name_1") = {n_1[]};',
                             "named[] += n_1[];"]
    assert "inlet" not in "\n".join(text)


def test_box_block_wall_3d():
    g = block3d()
    g.name_boundary("wall", box=(0, 0, 0, 1, 1, 0))
    text = g.script(0.1).splitlines()
    i = text.index("n_1[] = {};")
    assert text[i:i + 18] == [
        "n_1[] = {};",
        "n_1[] += Surface In BoundingBox{0.0, 0.0, 0.0, 1.0, 1.0, 0.0};",
        'If (#n_1[] == 0) Error("check 1"); EndIf',
        "keep[] = {};",
        "For i In {0:#n_1[]-1}",
        "  tg = Abs(n_1[i]); fnd = 0;",
        "  For j In {0:#named[]-1}",
        "    If (Abs(named[j]) == tg) fnd = 1; EndIf",
        "  EndFor",
        "  For j In {0:#keep[]-1}",
        "    If (keep[j] == tg) fnd = 1; EndIf",
        "  EndFor",
        "  If (fnd == 0) keep[] += tg; EndIf",
        "EndFor",
        "n_1[] = keep[];",
        'If (#n_1[] > 0) Physical Surface("name_1") = {n_1[]}; EndIf',
        "named[] += n_1[];",
        "rest[] = {};"]
    assert g.explain("Error   : check 1") == "Error   : boundary 'wall' selects nothing"


def test_required_names_first_and_optional_without_test():
    g = rect2d()
    g.name_boundary("a", x=0, required=False)
    g.name_boundary("b", x=2)
    g.name_boundary("b", y=0, add=True)
    text = g.script(0.1)
    assert text.index("n_2[] = {};") < text.index("n_1[] = {};")
    assert text.count("Error(\"check ") == 1 and 'If (#n_2[] == 0) Error("check 1"); EndIf' in text
    assert g.explain("check 1") == "boundary 'b' selects nothing"
    assert g.explain("check 2") == "check 2"
    assert text.count("n_2[] += Curve In BoundingBox") == 2


@pytest.mark.parametrize("dim, separate, entity, present, absent", [
    (3, True, False, ["For i In {0:#rest[]-1}",
                      '  Physical Surface(Sprintf("face_%g", rest[i])) = {rest[i]};'],
     ['Physical Surface("boundary")']),
    (2, False, True, ["ap[] = Point{:};", '  Physical Point(Sprintf("point_%g", ap[i])) = {ap[i]};'],
     ["ae[] = Curve{:};", "face_%g"]),
    (3, False, True, ["ae[] = Curve{:};", '  Physical Curve(Sprintf("edge_%g", ae[i])) = {ae[i]};',
                      "ap[] = Point{:};"], []),
    (3, False, False, ['If (#rest[] > 0) Physical Surface("boundary") = {rest[]}; EndIf'],
     ["ae[]", "ap[]", "face_%g"]),
])
def test_face_and_entity_sets(dim, separate, entity, present, absent):
    g = rect2d() if dim == 2 else block3d()
    text = g.script(0.1, separate_faces=separate, entity_sets=entity)
    lines = text.splitlines()
    for line in present:
        assert line in lines
    for piece in absent:
        assert piece not in text
    if dim == 3 and entity:
        assert lines.index("ae[] = Curve{:};") < lines.index("ap[] = Point{:};")


# ---- sizes, fields and mesher options -------------------------------------------------------

def options_of(text):
    """The lines after the physical groups."""
    lines = text.splitlines()
    return lines[lines.index("EndFor", lines.index("rest[] = {};")) + 2:]


@pytest.mark.parametrize("element, method, algorithm, size, lines", [
    ("tri3", "free", "auto", 0.1, ["Mesh.MeshSizeMax = 0.1; Mesh.MeshSizeFromPoints = 0;", "Mesh.Smoothing = 5;"]),
    ("quad4", "free", "auto", 0.1, [
        "Mesh.MeshSizeMax = 0.2; Mesh.MeshSizeFromPoints = 0;",
        "Mesh.RecombineAll = 1; Mesh.Algorithm = 8; Mesh.RecombinationAlgorithm = 1; Mesh.SubdivisionAlgorithm = 1;",
        "Mesh.Smoothing = 5;"]),
    ("quad9", "free", "delaunay", 0.1, [
        "Mesh.MeshSizeMax = 0.2; Mesh.MeshSizeFromPoints = 0;",
        "Mesh.RecombineAll = 1; Mesh.Algorithm = 5; Mesh.RecombinationAlgorithm = 1; Mesh.SubdivisionAlgorithm = 1;",
        "Mesh.ElementOrder = 2; Mesh.SecondOrderIncomplete = 0;", "Mesh.Smoothing = 5;"]),
    ("quad4", "free", "auto", 1, ["Mesh.MeshSizeMax = 2; Mesh.MeshSizeFromPoints = 0;",
                                  "Mesh.RecombineAll = 1; Mesh.Algorithm = 8; Mesh.RecombinationAlgorithm = 1; Mesh.SubdivisionAlgorithm = 1;",
                                  "Mesh.Smoothing = 5;"]),
    ("tri3", "free", "auto", 1, ["Mesh.MeshSizeMax = 1; Mesh.MeshSizeFromPoints = 0;", "Mesh.Smoothing = 5;"]),
    ("quad_dominant", "free", "packing", 0.1, [
        "Mesh.MeshSizeMax = 0.1; Mesh.MeshSizeFromPoints = 0;",
        "Mesh.RecombineAll = 1; Mesh.Algorithm = 8; Mesh.RecombinationAlgorithm = 1;", "Mesh.Smoothing = 5;"]),
    ("tri6", "mapped", "meshadapt", 0.1, ["Mesh.MeshSizeMax = 0.1; Mesh.MeshSizeFromPoints = 0;", "Mesh.Algorithm = 1;",
                                          "Mesh.ElementOrder = 2; Mesh.SecondOrderIncomplete = 0;",
                                          "Mesh.Smoothing = 5;"]),
    ("quad4", "mapped", "auto", 0.1, ["Mesh.MeshSizeMax = 0.1; Mesh.MeshSizeFromPoints = 0;",
                                      "Mesh.RecombineAll = 1; Mesh.Algorithm = 8; Mesh.RecombinationAlgorithm = 1;",
                                      "Mesh.Smoothing = 5;"]),
    ("tet10", "free", "hxt", 0.1, ["Mesh.MeshSizeMax = 0.1; Mesh.MeshSizeFromPoints = 0;", "Mesh.Algorithm3D = 10;",
                                   "Mesh.ElementOrder = 2; Mesh.SecondOrderIncomplete = 0;",
                                   "Mesh.Optimize = 1; Mesh.OptimizeNetgen = 1;"]),
    ("hex8", "free", "auto", 0.1, ["Mesh.MeshSizeMax = 0.2; Mesh.MeshSizeFromPoints = 0;", "Mesh.SubdivisionAlgorithm = 2;"]),
    ("hex8", "free", "delaunay", 0.1, ["Mesh.MeshSizeMax = 0.2; Mesh.MeshSizeFromPoints = 0;", "Mesh.SubdivisionAlgorithm = 2;",
                                       "Mesh.Algorithm3D = 1;"]),
    ("hex8", "mapped", "auto", 0.1, ["Mesh.MeshSizeMax = 0.1; Mesh.MeshSizeFromPoints = 0;"]),
])
def test_option_lines(element, method, algorithm, size, lines):
    g = rect2d() if element in geometry._ELEMENTS_2D else block3d()
    text = g.script(size, element, method=method, algorithm=algorithm)
    assert options_of(text) == lines + ["Mesh.MshFileVersion = 2.2; Mesh.Binary = 0;"]


def test_optimise_off_and_swept_lines():
    # Gmsh optimises tetrahedra by default: off is said, not left out
    assert options_of(block3d().script(0.1, "tet10", optimise=False))[-2:] == [
        "Mesh.Optimize = 0;", "Mesh.MshFileVersion = 2.2; Mesh.Binary = 0;"]
    assert "Optimize" not in block3d().script(0.1, "hex8", optimise=False)
    assert "Smoothing" not in rect2d().script(0.1, optimise=False)
    for algorithm, line in [("auto", "Mesh.Algorithm = 6;"), ("delaunay", "Mesh.Algorithm = 1;"),
                            ("frontal", "Mesh.Algorithm = 4;")]:
        g = block3d()
        g._swept = True
        assert options_of(g.script(0.1, "prism6", method="swept", algorithm=algorithm)) == [
            "Mesh.MeshSizeMax = 0.1; Mesh.MeshSizeFromPoints = 0;", line, "Mesh.MshFileVersion = 2.2; Mesh.Binary = 0;"]
    g = block3d()
    g._swept = True
    assert ("Mesh.RecombineAll = 1; Mesh.Algorithm = 8; Mesh.RecombinationAlgorithm = 2;"
            in g.script(0.1, "hex8", method="swept"))
    with pytest.raises(ValueError, match=r"^swept meshes are made of hexahedra \(hex8\) or prisms \(prism6\)$"):
        g.script(0.1, "tet4", method="swept")


@pytest.mark.parametrize("dim, optimise, smoothing, tail", [
    (3, True, 10, ["Mesh.Optimize = 1; Mesh.OptimizeNetgen = 1;", "Mesh.Smoothing = 10;"]),
    (3, False, 10, ["Mesh.Optimize = 0;", "Mesh.Smoothing = 10;"]),
    (2, True, 12, ["Mesh.Smoothing = 12;"]),  # in place of the default passes
    (2, True, 0, ["Mesh.Smoothing = 0;"]),
])
def test_smoothing_passes(dim, optimise, smoothing, tail):
    g = rect2d() if dim == 2 else block3d()
    text = g.script(0.1, optimise=optimise, smoothing=smoothing)
    assert options_of(text)[1:] == tail + ["Mesh.MshFileVersion = 2.2; Mesh.Binary = 0;"]


@pytest.mark.parametrize("face_algorithm, line", [("delaunay", "Mesh.Algorithm = 5;"),
                                                  ("meshadapt", "Mesh.Algorithm = 1;"),
                                                  ("auto", "Mesh.Algorithm = 6;")])
def test_face_mesher_of_a_3d_part(face_algorithm, line):
    text = block3d().script(0.1, optimise=False, smoothing=10, face_algorithm=face_algorithm)
    assert options_of(text)[1:] == ["Mesh.Optimize = 0;", "Mesh.Smoothing = 10;", line,
                                    "Mesh.MshFileVersion = 2.2; Mesh.Binary = 0;"]


@pytest.mark.parametrize("dim, face_algorithm", [(2, "delaunay"), (3, "hxt")])
def test_face_mesher_refused(dim, face_algorithm):
    g = rect2d() if dim == 2 else block3d()
    with pytest.raises(ValueError, match=r"^face_algorithm is the face mesher of a 3D part"):
        g.script(0.1, face_algorithm=face_algorithm)


@pytest.mark.parametrize("dim, element, method, algorithm, message", [
    (2, "tri3", "nope", "bad", "algorithm must be one of ['auto', 'delaunay', 'frontal_delaunay', 'frontal_quads', 'meshadapt', 'packing'] in 2D"),
    (3, "tet4", "free", "frontal_quads", "algorithm must be one of ['auto', 'delaunay', 'frontal', 'hxt'] in 3D"),
    (2, "tri3", "nope", "auto", "method must be one of ('free', 'mapped', 'swept')"),
    (3, "prism6", "free", "auto", "prism6 needs the swept method"),
    (3, "tet4", "mapped", "auto", "mapped meshing in 3D makes hexahedra: choose hex8 (or the free method for tetrahedra)"),
    (2, "quad_dominant", "mapped", "auto", "quad_dominant is not available with the mapped method"),
    (2, "quad4", "swept", "auto", "the swept method needs a 3D extrusion made with extrude(..., layers=n)"),
])
def test_option_errors(dim, element, method, algorithm, message):
    g = rect2d() if dim == 2 else block3d()
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        g.script(0.1, element, method=method, algorithm=algorithm)


@pytest.mark.parametrize("element, driver", [
    ("quad4", {"mapped": True, "recombine": True, "subdivide_fallback": 1, "dim": 2}),
    ("tri3", {"mapped": True, "recombine": False, "dim": 2}),
])
def test_driver_options(element, driver):
    g = rect2d()
    _, got = g._script(0.1, element, None, None, 0, "mapped", "auto", 0.0, True, False)
    assert got == driver and list(got) == list(driver)
    assert "Mesh.Algorithm" not in options_of(g.script(0.1, element, method="mapped")) or element == "quad4"


def test_refine_fields():
    g = rect2d()
    g.name_boundary("inlet", x=0)
    fields = [line for line in options_of(g.script(0.1, refine={"inlet": (0.01, 0.05)}))]
    assert fields[1:6] == [
        "Field[1] = Distance; Field[1].CurvesList = {n_1[]}; Field[1].Sampling = 200;",
        "Field[2] = Threshold; Field[2].InField = 1; Field[2].SizeMin = 0.01; Field[2].SizeMax = 0.1; "
        "Field[2].DistMin = 0; Field[2].DistMax = 0.05;",
        "Field[3] = Min; Field[3].FieldsList = {2};",
        "Background Field = 3;",
        "Mesh.MeshSizeExtendFromBoundary = 0; Mesh.MeshSizeFromPoints = 0;"]
    quad = options_of(g.script(0.1, "quad4", refine={"inlet": (0.01, 0.05)}))
    assert quad[2] == ("Field[2] = Threshold; Field[2].InField = 1; Field[2].SizeMin = 0.02; "
                       "Field[2].SizeMax = 0.2; Field[2].DistMin = 0; Field[2].DistMax = 0.05;")
    with pytest.raises(ValueError, match="^refine: 'outlet' is not a named boundary$"):
        g.script(0.1, refine={"outlet": (0.01, 0.05)})
    g.name_faces("outlet", [2])     # names by face numbers come first: n_1 is outlet's now
    assert "Field[1].CurvesList = {n_1[]}" in g.script(0.1, refine={"outlet": (0.01, 1)})
    with pytest.raises(ValueError):
        g.script(0.1, refine={"outlet": (0.01,)})


def test_field_numbering_and_local_sizes():
    g = block3d()
    g.name_boundary("a", z=0)
    g.name_boundary("b", z=1)
    g.local_size("points", [1, 2], 0.01)
    g.local_size("faces", [3], 0.02, 0.5)
    text = g.script(0.1, refine={"a": (0.02, 0.1), "b": (0.03, 0.2)},
                    refine_boxes=[((0, 0, 0, 1, 1, 1), 0.05)])
    lines = options_of(text)
    assert ("Field[5] = Distance; Field[5].PointsList = {1, 2}; Field[5].Sampling = 100;") in lines
    assert any(line.startswith("Field[6] = Threshold;") and "SizeMin = 0.01;" in line
               and line.endswith("DistMax = 0.03;") for line in lines)
    assert "Field[7] = Distance; Field[7].SurfacesList = {3}; Field[7].Sampling = 100;" in lines
    assert ("Field[9] = Box; Field[9].VIn = 0.05; Field[9].VOut = 0.1; Field[9].XMin = 0.0; "
            "Field[9].XMax = 1.0; Field[9].YMin = 0.0; Field[9].YMax = 1.0; Field[9].ZMin = 0.0; "
            "Field[9].ZMax = 1.0;") in lines
    assert "Field[10] = Min; Field[10].FieldsList = {2, 4, 6, 8, 9};" in lines
    with pytest.raises(ValueError, match="6 values"):
        g.script(0.1, refine_boxes=[((0, 0, 0, 1, 1), 0.05)])


@pytest.mark.parametrize("element, size_min", [("tet4", "0.01"), ("hex8", "0.02"),
                                               ("quad4", "0.02"), ("tri3", "0.01")])
def test_local_size_grows_over_three_sizes_as_typed(element, size_min):
    # a mesh made at twice every size and subdivided halves the sizes, not the distance:
    # its default grew over six times the size asked for
    g = rect2d() if element in geometry._ELEMENTS_2D else block3d()
    g.local_size("points", [1], 0.01)
    threshold = next(line for line in options_of(g.script(0.1, element))
                     if line.startswith("Field[2] = Threshold;"))
    assert f"SizeMin = {size_min};" in threshold and threshold.endswith("DistMax = 0.03;")


def test_boundary_layer_fields():
    g = rect2d()
    g.name_boundary("wall", y=0)
    g.boundary_layer("wall", 0.001, 0.02, 1.2)
    lines = options_of(g.script(0.1))
    assert lines[1] == ("Field[1] = BoundaryLayer; Field[1].CurvesList = {n_1[]}; Field[1].Size = 0.001; "
                        "Field[1].Ratio = 1.2; Field[1].Thickness = 0.02; Field[1].Quads = 1; "
                        "BoundaryLayer Field = 1;")
    assert "Background Field" not in "\n".join(lines)
    lines = options_of(g.script(0.1, refine={"wall": (0.01, 0.1)}, refine_boxes=[((0, 0, 0, 1, 1, 1), 1)]))
    assert lines[4] == "Field[4] = Min; Field[4].FieldsList = {2, 3};"
    assert lines[7].startswith("Field[5] = BoundaryLayer;")


@pytest.mark.parametrize("element, method, n, progression, line", [
    ("quad4", "free", 5, 1.2, "Transfinite Curve{1, 2} = 4 Using Progression 1.44;"),
    ("quad4", "free", 1, 1.0, "Transfinite Curve{1, 2} = 2 Using Progression 1.0;"),
    ("tri3", "free", 5, 1.2, "Transfinite Curve{1, 2} = 6 Using Progression 1.2;"),
    ("quad4", "mapped", 5, 1.2, "Transfinite Curve{1, 2} = 6 Using Progression 1.2;"),
])
def test_transfinite_curves(element, method, n, progression, line):
    g = rect2d()
    g.edge_divisions([2, 1], n, progression)
    text, driver = g._script(0.1, element, None, None, 0, method, "auto", 0.0, True, False)
    assert line in text.splitlines()
    if method == "mapped":
        assert driver["divisions"] == [[[1, 2], n, progression]]
    else:
        assert "divisions" not in driver


@pytest.mark.parametrize("element, curvature, min_size, lines", [
    # with a floor of a thousandth of the size: at the point of a cone the sizes from
    # curvature shrank to nothing and Gmsh ran until its time limit
    ("tri3", 12, 0, ["Mesh.MeshSizeMin = 0.0001;", "Mesh.MeshSizeFromCurvature = 12;"]),
    ("tri3", 12, 0.001, ["Mesh.MeshSizeMin = 0.001;", "Mesh.MeshSizeFromCurvature = 12;"]),
    ("tri3", 0.5, 0, ["Mesh.MeshSizeFromCurvature = 0;"]),
    ("quad4", 0, 0.001, ["Mesh.MeshSizeMin = 0.002;"]),
    ("tri3", 0, -1, []),
])
def test_global_size_lines(element, curvature, min_size, lines):
    got = options_of(rect2d().script(0.1, element, curvature=curvature, min_size=min_size))
    assert got[1:1 + len(lines)] == lines
    assert not any(line.startswith(("Mesh.MeshSizeMin", "Mesh.MeshSizeFromCurvature"))
                   for line in got[1 + len(lines):])


def test_names_edited_into_the_records_are_checked_too():
    g = rect2d()
    g._faces['a"); Exit; //'] = [1]
    with pytest.raises(ValueError, match="^boundary names may contain"):
        g.script(0.1)


def test_check_numbers_follow_the_modelling_lines_and_map_back_to_their_messages():
    g = block3d()
    g.fillet(Shape("s1", 3), [(0, 0, 0, 1, 0, 0)], 0.1, what="fillet 'EndIf'")
    g.name_boundary("EndIf", z=0)
    g.name_boundary("For", z=1, required=False)
    text = g.script(0.1)
    assert "EndIf'" not in text and '"EndIf"' not in text and "n_EndIf" not in text
    assert "For\"" not in text and 'If (#n_1[] == 0) Error("check 2"); EndIf' in text
    log = "Error   : check 1\nError   : check 2\nInfo    : check 3 of 12\nError   : recheck 2"
    assert g.explain(log).splitlines() == [
        "Error   : fillet 'EndIf': edge 1 was not found where it was picked; edit the fillet "
        "'EndIf' and pick the edges again",
        "Error   : boundary 'EndIf' selects nothing", "Info    : check 3 of 12", "Error   : recheck 2"]
