"""qorvane._core.Elasticity: set-up, binding and borrowing conventions, the
value-or-function arguments and their errors, and the linear static solve."""

import gc
import inspect
import math
import struct
import weakref

import pytest

import qorvane._core as core
from qorvane._core import Elasticity, Mesh

from ._support import coords, f64, node_at

E, NU = 210e9, 0.3


def square(n=2, element="quad4"):
    return Mesh.rectangle(1, 1, n, n, element)


def clamped(mesh=None, **kwargs):
    """A unit square clamped on the left."""
    e = Elasticity(mesh or square(), E, NU, **kwargs)
    e.fix_set("left", 0, 0.0)
    e.fix_set("left", 1, 0.0)
    return e


SET_SOLVER_DOC = (
    "Solver settings: method (auto | direct | iterative), relative tolerance, iteration\n"
    "limit, incompatible modes for quad4/hex8, the memory the direct solver's factor may\n"
    "take under `auto` (megabytes; larger systems are solved iteratively), and the memory\n"
    "a multigrid preconditioner may take for iterative solves (megabytes, 0: never), and\n"
    "conforming bubble enrichment for quad4, hex8, tri6 and tet10.")
SET_TEMPERATURE_DOC = (
    "Thermal load: free thermal strain alpha * dT with `alpha` the coefficient of linear\n"
    "expansion (1/K) and `delta_t` the temperature minus the stress-free reference\n"
    "temperature, as a number, f(x, y, z) or one value per node (for example the \"t\" of a\n"
    "Conduction solution on the same mesh minus the reference). Used by the linear static\n"
    "and buckling analyses; the others refuse it. With `alpha = 0` an isotropic body takes no\n"
    "thermal strain; an orthotropic material uses its own expansion coefficients.")
SET_ORTHOTROPIC_DOC = (
    "Orthotropic material (dict as for laminates: E1, E2, nu12, G12 and optionally E3,\n"
    "nu13, nu23, G13, G23, alpha1..3) with its axis 1 turned `angle` degrees about z from x.\n"
    "`None` returns to the isotropic E and nu.")

# (member, signature line, description; None: no description).
DOCUMENTED = [
    ("fix_set", "fix_set($self, set, comp, value)",
     "Prescribe displacement component `comp` on a named set (value or f(x, y, z))."),
    ("fix_nodes", "fix_nodes($self, nodes, comp, value)",
     "Prescribe displacement component `comp` on a list of node indices."),
    ("traction", "traction($self, set, t)",
     "Surface traction (force per unit area) on a facet set: vector or f(x, y, z) -> vector."),
    ("body_force", "body_force($self, b)", "Body force per unit volume: vector or f(x, y, z) -> vector."),
    ("point_load", "point_load($self, node, force)", None),
    ("set_temperature", "set_temperature($self, alpha, delta_t)", SET_TEMPERATURE_DOC),
    ("set_orthotropic", "set_orthotropic($self, material=None, angle=0.0)", SET_ORTHOTROPIC_DOC),
    ("clear", "clear($self)", "Remove all constraints and loads."),
    ("set_solver", "set_solver($self, method=None, rtol=None, max_iter=None, incompatible_modes=None, "
     "direct_mb=None, amg_mb=None, bubble=None)", SET_SOLVER_DOC),
    ("solve", "solve($self)", "Linear static solution."),
]


def test_class_documentation_and_signature():
    assert Elasticity.__doc__ == (
        "Linear elasticity on a single-type mesh, plus modal, buckling, transient, plastic,\n"
        "large-deformation and contact analyses built on the same model.")
    assert Elasticity.__text_signature__ == "(mesh, youngs_modulus, poisson_ratio, model=None, thickness=1.0)"
    assert str(inspect.signature(Elasticity)) == "(mesh, youngs_modulus, poisson_ratio, model=None, thickness=1.0)"
    assert Elasticity.__module__ == "qorvane._core"


@pytest.mark.parametrize("name, line, description", DOCUMENTED)
def test_methods_document_their_signature(name, line, description):
    member = getattr(Elasticity, name)
    assert member.__doc__ == description
    assert member.__text_signature__ == line[len(name):]
    params = list(inspect.signature(getattr(clamped(), name)).parameters.values())
    assert all(p.kind == p.POSITIONAL_OR_KEYWORD for p in params)


def twins():
    """Pure-Python functions and methods with the documented signatures: the
    reference for the interpreter's binding errors."""
    lines = ["def Elasticity(mesh, youngs_modulus, poisson_ratio, model=None, thickness=1.0): pass",
             "class Elasticity_:"]
    lines += [f"    def {line.replace('$self', 'self')}: pass" for _, line, _ in DOCUMENTED]
    ns = {}
    exec("\n".join(lines).replace("Elasticity_", "Elasticity_cls"), ns)
    ns["Elasticity_cls"].__qualname__ = "Elasticity"
    for f in vars(ns["Elasticity_cls"]).values():
        if inspect.isfunction(f):
            f.__qualname__ = "Elasticity." + f.__name__
    return ns["Elasticity"], ns["Elasticity_cls"]()


TWIN_CTOR, TWIN = twins()

BAD_CALLS = [
    (None, (square(),), {}),
    (None, (square(), E, NU, None, 1.0, 7), {}),
    (None, (square(), E), {"youngs_modulus": E}),
    (None, (square(), E, NU), {"density": 1}),
    ("fix_set", ("left", 0), {}),
    ("fix_set", ("left", 0, 0, 0), {}),
    ("fix_set", ("left", 0), {"val": 0}),
    ("fix_set", ("left",), {"set": "left", "comp": 0, "value": 0}),
    ("fix_nodes", (), {}),
    ("traction", ("right",), {}),
    ("point_load", (0, [1], 2), {}),
    ("set_temperature", (0.0,), {}),
    ("set_orthotropic", (None, 0.0, 1), {}),
    ("clear", (1,), {}),
    ("set_solver", ("auto", 1e-9, 10, True, 1.0, 1.0, False, 0), {}),
    ("set_solver", (), {"tol": 1e-9}),
    ("solve", (1,), {}),
    ("solve", (), {"x": 1}),
]


@pytest.mark.parametrize("name, args, kwargs", BAD_CALLS)
def test_binding_errors_match_the_interpreter(name, args, kwargs):
    ours = Elasticity if name is None else getattr(clamped(), name)
    theirs = TWIN_CTOR if name is None else getattr(TWIN, name)
    with pytest.raises(TypeError) as expected:
        theirs(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        ours(*args, **kwargs)
    assert str(got.value) == str(expected.value)
    assert not hasattr(got.value, "__notes__")


def test_keywords_and_positions_bind_alike():
    a = Elasticity(square(), E, NU, "plane_strain", 0.5)
    b = Elasticity(thickness=0.5, model="plane_strain", poisson_ratio=NU, youngs_modulus=E, mesh=square())
    assert repr(a) == repr(b)
    a.fix_set("left", 0, 0.0)
    b.fix_set(value=0.0, comp=0, set="left")
    assert repr(a) == repr(b)


class Floaty:
    def __float__(self):
        return 0.25


class Indexy:
    def __index__(self):
        return 1


# Arguments of the wrong kind: (member, args, exception, parameter noted or None).
KIND_ERRORS = [
    (None, ("mesh", E, NU), TypeError, "mesh"),
    (None, (square(), "E", NU), TypeError, "youngs_modulus"),
    (None, (square(), E, None), TypeError, "poisson_ratio"),
    (None, (square(), E, NU, 2), TypeError, "model"),
    (None, (square(), E, NU, None, "1"), TypeError, "thickness"),
    ("fix_set", (1, 0, 0.0), TypeError, "set"),
    ("fix_set", ("left", -1, 0.0), OverflowError, "comp"),
    ("fix_set", ("left", 1.0, 0.0), TypeError, "comp"),
    ("fix_set", ("left", 0, "0"), TypeError, None),
    ("fix_nodes", ("012", 0, 0.0), TypeError, "nodes"),
    ("fix_nodes", ([0, -1], 0, 0.0), OverflowError, "nodes"),
    ("traction", ("right", "abc"), TypeError, None),
    ("traction", ("right", [1, "x"]), TypeError, None),
    ("traction", ("right", 5.0), TypeError, None),
    ("body_force", (None,), TypeError, None),
    ("point_load", (-1, [1.0]), OverflowError, "node"),
    ("point_load", (0, "12"), TypeError, "force"),
    ("set_temperature", ("a", 1.0), TypeError, "alpha"),
    ("set_temperature", (1e-5, "abc"), TypeError, None),
    ("set_orthotropic", ([("E1", 1.0)],), TypeError, "material"),
    ("set_orthotropic", (None, "0"), TypeError, "angle"),
    ("set_solver", (1,), TypeError, "method"),
    ("set_solver", (None, "1e-9"), TypeError, "rtol"),
    ("set_solver", (None, None, -1), OverflowError, "max_iter"),
    ("set_solver", (None, None, None, 1), TypeError, "incompatible_modes"),
    ("set_solver", (None, None, None, None, "8"), TypeError, "direct_mb"),
    ("set_solver", (None, None, None, None, None, [0]), TypeError, "amg_mb"),
    ("set_solver", (None, None, None, None, None, None, 0), TypeError, "bubble"),
]


@pytest.mark.parametrize("name, args, kind, param", KIND_ERRORS)
def test_wrong_kinds_raise_the_interpreters_error(name, args, kind, param):
    target = Elasticity if name is None else getattr(clamped(), name)
    with pytest.raises(kind) as info:
        target(*args)
    assert type(info.value) is kind
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{param}'"] if param else None)


def test_number_conversions_follow_the_interpreter():
    e = Elasticity(square(), 2e11, Floaty(), thickness=True)
    assert repr(e) == "Elasticity(2D plane_stress, E=200000000000, nu=0.25, 0 constraints, 0 tractions)"
    e.fix_set("left", Indexy(), 0)
    e.fix_nodes((0, Indexy()), True, Floaty())
    assert repr(e).endswith("2 constraints, 0 tractions)")


def test_first_failing_conversion_ends_the_call():
    with pytest.raises(TypeError) as info:
        clamped().fix_set(1, -1, "x")
    assert info.value.__notes__ == ["while processing 'set'"]
    # Conversions come before value checks.
    with pytest.raises(OverflowError):
        clamped().fix_set("nowhere", -1, 0.0)


CONSTRUCTOR_ERRORS = [
    ((Mesh.rectangle(1, 1, 1, 1), E, NU, "solid"),
     "model 'solid' does not fit a 2D mesh (2D: plane_stress, plane_strain; 3D: solid)"),
    ((Mesh.rectangle(1, 1, 1, 1), E, NU, "3d"),
     "model '3d' does not fit a 2D mesh (2D: plane_stress, plane_strain; 3D: solid)"),
    ((Mesh.cuboid(1, 1, 1, 1, 1, 1), E, NU, "plane_strain"),
     "model 'plane_strain' does not fit a 3D mesh (2D: plane_stress, plane_strain; 3D: solid)"),
    ((Mesh.cuboid(1, 1, 1, 1, 1, 1), E, NU, "Solid"),
     "model 'Solid' does not fit a 3D mesh (2D: plane_stress, plane_strain; 3D: solid)"),
    ((Mesh.rectangle(1, 1, 1, 1), 0.0, NU), "need E > 0, -1 < nu < 0.5 and thickness > 0"),
    ((Mesh.rectangle(1, 1, 1, 1), math.nan, NU), "need E > 0, -1 < nu < 0.5 and thickness > 0"),
    ((Mesh.rectangle(1, 1, 1, 1), E, 0.5), "need E > 0, -1 < nu < 0.5 and thickness > 0"),
    ((Mesh.rectangle(1, 1, 1, 1), E, -1.0), "need E > 0, -1 < nu < 0.5 and thickness > 0"),
    ((Mesh.rectangle(1, 1, 1, 1), E, math.nan), "need E > 0, -1 < nu < 0.5 and thickness > 0"),
    ((Mesh.rectangle(1, 1, 1, 1), E, NU, None, 0.0), "need E > 0, -1 < nu < 0.5 and thickness > 0"),
    ((Mesh.cuboid(1, 1, 1, 1, 1, 1), E, NU, None, -1.0), "need E > 0, -1 < nu < 0.5 and thickness > 0"),
    # The model is checked before the material.
    ((Mesh.rectangle(1, 1, 1, 1), -1.0, NU, "solid"),
     "model 'solid' does not fit a 2D mesh (2D: plane_stress, plane_strain; 3D: solid)"),
]


@pytest.mark.parametrize("args, message", CONSTRUCTOR_ERRORS)
def test_constructor_checks(args, message):
    with pytest.raises(ValueError) as info:
        Elasticity(*args)
    assert str(info.value) == message


MIXED = "this mesh mixes cell types; the finite element solvers need a single element type"
PRISM_MSH = """$MeshFormat
2.2 0 8
$EndMeshFormat
$Nodes
6
1 0 0 0
2 1 0 0
3 0 1 0
4 0 0 1
5 1 0 1
6 0 1 1
$EndNodes
$Elements
1
1 6 2 0 1 1 2 3 4 5 6
$EndElements
"""


def gmsh_data(name):
    import os
    return os.path.join(os.path.dirname(__file__), "data", "gmsh", name)


def test_mixed_meshes_and_prisms_are_refused(tmp_path):
    mixed = Mesh.read_gmsh(gmsh_data("mixed_tri_quad.msh"))
    with pytest.raises(ValueError) as info:
        Elasticity(mixed, -1.0, NU, "solid")  # the mixed check comes first
    assert str(info.value) == MIXED
    path = tmp_path / "prism.msh"
    path.write_text(PRISM_MSH)
    prism = Mesh.read_gmsh(str(path))
    assert prism.element == "prism6"
    with pytest.raises(ValueError) as info:
        Elasticity(prism, E, NU)
    assert str(info.value) == "prism and pyramid cells are not available in the FEM solvers"


@pytest.mark.parametrize("mesh, model, expected", [
    (Mesh.rectangle(1, 1, 1, 1), None, "plane_stress"),
    (Mesh.rectangle(1, 1, 1, 1), "plane_stress", "plane_stress"),
    (Mesh.rectangle(1, 1, 1, 1), "plane_strain", "plane_strain"),
    (Mesh.cuboid(1, 1, 1, 1, 1, 1), None, "solid"),
    (Mesh.cuboid(1, 1, 1, 1, 1, 1), "solid", "solid"),
    (Mesh.cuboid(1, 1, 1, 1, 1, 1), "3d", "solid"),
])
def test_models_and_properties(mesh, model, expected):
    e = Elasticity(mesh, E, NU, model)
    assert e.model == expected
    assert e.dim == mesh.dim
    assert repr(e) == f"Elasticity({mesh.dim}D {expected}, E=210000000000, nu=0.3, 0 constraints, 0 tractions)"


@pytest.mark.parametrize("nu", [0.49, -0.99])
def test_poisson_ratio_limits_are_open(nu):
    assert Elasticity(square(), E, nu).model == "plane_stress"


def test_representation_writes_floats_in_positional_notation():
    e = Elasticity(square(), 1e-7, 0.1 + 0.2)
    assert repr(e) == "Elasticity(2D plane_stress, E=0.0000001, nu=0.30000000000000004, 0 constraints, 0 tractions)"


def node_set_mesh():
    """A unit square of one quad4 with a node set and a facet set."""
    nodes = struct.pack("<12d", 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0)
    return Mesh.from_arrays(2, nodes, "quad4", [[0, 1, 2, 3]],
                            facet_sets={"edge": ("line2", [[0, 1]]), "both": ("line2", [[1, 2]])},
                            node_sets={"corner": [3], "both": [0]})


SETS = '["bottom", "left", "right", "top"]'

SETUP_ERRORS = [
    ("fix_set", ("middle", 0, 0.0), f"no set named 'middle' (sets: {SETS})"),
    ("fix_set", ('a"b\\c\n', 0, 0.0), f"no set named 'a\"b\\c\n' (sets: {SETS})"),
    ("fix_nodes", ([0, 9, 12, 9], 0, 0.0), "node 9 out of range (n_nodes = 9)"),
    ("traction", ("middle", (1, 0)), f"no facet set named 'middle' (facet sets: {SETS})"),
    ("point_load", (9, [1.0]), "node 9 out of range"),
    ("set_temperature", (math.nan, 1.0), "thermal expansion must be finite"),
    ("set_temperature", (math.inf, 1.0), "thermal expansion must be finite"),
    ("set_temperature", (1e-5, [0.0] * 8), "temperature field has 8 values for 9 nodes"),
    ("set_temperature", (1e-5, []), "temperature field has 0 values for 9 nodes"),
    ("set_orthotropic", ({"E1": 1.0, "E2": 1.0, "nu12": 0.3},), "orthotropic material needs 'G12'"),
    ("set_solver", ("Direct",), "unknown solver method 'Direct' (auto, direct, iterative)"),
    ("set_solver", (" auto",), "unknown solver method ' auto' (auto, direct, iterative)"),
    ("set_solver", (None, None, None, None, 0.0), "direct_mb must be a positive number of megabytes"),
    ("set_solver", (None, None, None, None, math.nan), "direct_mb must be a positive number of megabytes"),
    ("set_solver", (None, None, None, None, None, -1.0), "amg_mb must be zero or a positive number of megabytes"),
    ("set_solver", (None, None, None, None, None, math.inf),
     "amg_mb must be zero or a positive number of megabytes"),
]


@pytest.mark.parametrize("name, args, message", SETUP_ERRORS)
def test_setup_checks_leave_the_record_unchanged(name, args, message):
    e = clamped()
    e.traction("right", (1.0, 0.0))
    before = repr(e), e.solve()
    with pytest.raises(ValueError) as info:
        getattr(e, name)(*args)
    assert str(info.value) == message
    assert (repr(e), e.solve()) == before


def test_traction_lists_only_facet_sets():
    e = Elasticity(node_set_mesh(), E, NU)
    with pytest.raises(ValueError) as info:
        e.traction("corner", (1, 0))
    assert str(info.value) == """no facet set named 'corner' (facet sets: ["both", "edge"])"""
    e.fix_set("corner", 0, 0.0)
    with pytest.raises(ValueError) as info:
        e.fix_set("nowhere", 0, 0.0)
    assert str(info.value) == """no set named 'nowhere' (sets: ["both", "corner", "edge"])"""


def test_a_name_of_both_kinds_fixes_the_node_set():
    # "both" is node 0 as a node set and nodes 1, 2 as a facet set.
    e = Elasticity(node_set_mesh(), E, NU)
    e.fix_set("both", 0, 0.5)
    e.fix_set("both", 1, 0.0)
    e.fix_nodes([3], 0, 0.5)
    e.fix_nodes([3], 1, 0.0)
    # Without a load the free nodes would follow the rigid shift to 0.5.
    e.point_load(2, [1e6, 0.0])
    u = f64(e.solve()["u"])
    assert u[0] == 0.5 and u[6] == 0.5
    assert u[2] != 0.5 and u[4] != 0.5


# ---- borrowing --------------------------------------------------------------------


def test_a_function_may_read_the_object_but_not_change_it():
    e = clamped()
    seen = []

    def reads(x, y, z):
        seen.append((e.dim, e.model, repr(e)))
        return (0.0, -1.0)

    e.traction("right", reads)
    e.solve()
    assert seen and seen[0] == (2, "plane_stress", repr(e))

    def changes(x, y, z):
        e.fix_set("left", 0, 0.0)
        return (0.0, 0.0)

    e.clear()
    e.fix_set("left", 0, 0.0)
    e.fix_set("left", 1, 0.0)
    e.traction("right", changes)
    with pytest.raises(RuntimeError) as info:
        e.solve()
    assert str(info.value) == "Already borrowed"
    assert repr(e).endswith("2 constraints, 1 tractions)")


def test_a_function_may_start_another_solve_on_the_object():
    e = clamped()
    inner = []

    def nested(x, y, z):
        if not inner:
            inner.append(None)
            inner[0] = e.solve()["u"]
        return (0.0, 1.0)

    e.traction("right", nested)
    outer = e.solve()["u"]
    assert inner[0] == outer


def test_a_conversion_that_reads_the_object_meets_the_exclusive_borrow():
    e = clamped()

    class ReadsDim:
        def __float__(self):
            return float(e.dim)

    with pytest.raises(RuntimeError) as info:
        e.fix_set("left", 0, ReadsDim())
    assert str(info.value) == "Already mutably borrowed"
    assert repr(e).endswith("2 constraints, 0 tractions)")
    e.fix_set("left", 0, 0.0)  # the borrow was given back


def test_a_setup_call_fails_with_already_borrowed_before_converting():
    e = clamped()

    def changes(x, y, z):
        e.fix_set(1, -1, "not converted")
        return 0.0

    e.fix_set("right", 0, changes)
    with pytest.raises(RuntimeError) as info:
        e.solve()
    assert str(info.value) == "Already borrowed"


# ---- value-or-function arguments and script errors ---------------------------------


def tip_load_u(t):
    e = clamped(Mesh.rectangle(4, 1, 4, 2))
    e.traction("right", t)
    return e.solve()["u"]


def test_vector_values_take_three_components():
    assert tip_load_u([5.0]) == tip_load_u((5.0, 0.0, 0.0))
    assert tip_load_u([1.0, 2.0, 3.0, 4.0]) == tip_load_u((1.0, 2.0))
    assert tip_load_u([]) == tip_load_u(lambda x, y, z: (0.0, 0.0, 0.0))
    assert tip_load_u(lambda x, y, z: [1.0, 2.0, 3.0, 4.0]) == tip_load_u((1.0, 2.0))


def test_a_callable_that_is_also_a_number_is_a_function():
    class Both:
        def __call__(self, x, y, z):
            return 0.01 * y

        def __float__(self):
            return 1.0

    e = clamped()
    e.fix_set("right", 0, Both())
    u = f64(e.solve()["u"])
    top_right = node_at(square(), 1, 1)
    assert u[2 * top_right] == pytest.approx(0.01)


def test_function_supports_are_called_at_the_nodes():
    calls = []
    e = clamped()
    e.fix_set("right", 0, lambda x, y, z: calls.append((x, y, z)) or -1.0)
    u = f64(e.solve()["u"])
    assert sorted(calls) == [(1.0, 0.0, 0.0), (1.0, 0.5, 0.0), (1.0, 1.0, 0.0)]
    assert u[2 * node_at(square(), 1, 0.5)] == -1.0


def raise_at_first_call(first, later):
    calls = []

    def f(x, y, z):
        calls.append(1)
        raise (first if len(calls) == 1 else later)

    return f, calls


def test_a_support_function_that_raises_makes_solve_raise_it():
    boom = KeyError("first")
    f, calls = raise_at_first_call(boom, ZeroDivisionError("later"))
    e = clamped()
    e.fix_set("right", 1, f)
    with pytest.raises(KeyError) as info:
        e.solve()
    assert info.value is boom
    assert len(calls) == 3  # every node of the set was still evaluated
    assert info.traceback[-1].name == "f"


def test_the_first_of_two_raising_functions_wins():
    e = clamped()
    e.traction("right", lambda x, y, z: 1 / 0)
    e.traction("top", lambda x, y, z: {}["missing"])
    with pytest.raises(ZeroDivisionError):
        e.solve()
    # Body forces are assembled before tractions.
    e.body_force(lambda x, y, z: {}["missing"])
    with pytest.raises(KeyError):
        e.solve()


def test_a_function_returning_none_raises_the_float_conversion_error_after_the_solve():
    e = clamped()
    e.fix_set("right", 0, lambda x, y, z: None)
    with pytest.raises(TypeError, match="NoneType"):
        e.solve()
    e = clamped()
    e.traction("right", lambda x, y, z: "abc")
    with pytest.raises(TypeError):
        e.solve()


def test_a_script_error_is_preferred_to_the_solver_error():
    e = Elasticity(square(), E, NU)
    e.traction("right", lambda x, y, z: 1 / 0)
    with pytest.raises(ValueError):
        e.solve()  # without supports: the library's error, no function called
    e.fix_set("left", 2, lambda x, y, z: 1 / 0)
    with pytest.raises(ValueError) as info:
        e.solve()  # the component check comes before any evaluation
    assert str(info.value) == "component 2 invalid for a 2D mesh"


def test_replaced_and_dropped_functions_are_released():
    class Fn:
        def __call__(self, x, y, z):
            return (0.0, 0.0)

    f = Fn()
    ref = weakref.ref(f)
    e = clamped()
    e.body_force(f)
    del f
    e.solve()
    assert ref() is not None
    e.body_force((0.0, 0.0))
    assert ref() is None


def test_a_function_that_refers_to_its_own_model_is_collected():
    class Fn:
        def __call__(self, x, y, z):
            return (self.model.dim, 0.0)

    f = Fn()
    ref = weakref.ref(f)
    f.model = clamped()
    f.model.body_force(f)
    del f
    gc.collect()
    assert ref() is None


# ---- build errors ----------------------------------------------------------------------


def test_a_component_beyond_the_dimension_fails_at_the_analysis():
    e = clamped()
    e.fix_set("right", 2, 0.0)  # accepted here
    with pytest.raises(ValueError) as info:
        e.solve()
    assert str(info.value) == "component 2 invalid for a 2D mesh"


def test_a_temperature_function_giving_infinity_fails_the_build():
    e = clamped()
    e.set_temperature(1e-5, lambda x, y, z: math.inf if x == 1 else 0.0)
    with pytest.raises(ValueError) as info:
        e.solve()
    assert str(info.value) == "thermal expansion and temperatures must be finite"


def test_clear_keeps_material_and_settings():
    e = clamped()
    e.traction("right", (0, -1))
    e.set_solver(method="iterative", max_iter=1)
    e.clear()
    assert repr(e) == "Elasticity(2D plane_stress, E=210000000000, nu=0.3, 0 constraints, 0 tractions)"
    with pytest.raises(ValueError) as info:
        e.solve()
    assert str(info.value) == "no displacement constraints: the stiffness matrix is singular"
    e.fix_set("left", 0, 0.0)
    e.fix_set("left", 1, 0.0)
    e.traction("right", (0, -1))
    with pytest.raises(ValueError, match=r"\(NOT converged\)\): the iterative solver stopped at its limit of 1 "):
        e.solve()


# ---- solver settings --------------------------------------------------------------------


def loaded(**kwargs):
    e = clamped(Mesh.rectangle(4, 1, 8, 2), **kwargs)
    e.traction("right", (0.0, -1e6))
    return e


def test_direct_and_iterative_solves():
    e = loaded()
    e.set_solver(method="direct")
    d = e.solve()
    assert d["iterations"] == 0 and d["converged"] is True and d["residual"] < 1e-10
    e.set_solver(method="iterative", rtol=1e-13)
    d2 = e.solve()
    assert d2["iterations"] > 0 and d2["residual"] <= 1e-13
    assert f64(d2["u"]) == pytest.approx(f64(d["u"]), rel=1e-9, abs=1e-15)
    e.set_solver(max_iter=2)
    with pytest.raises(ValueError) as info:
        e.solve()
    assert str(info.value).startswith("linear solver failed (2 iterations, relative residual ")
    assert str(info.value).endswith(" (NOT converged)): the iterative solver stopped at its limit of 2 "
                                    "iterations; raise max_iter or choose the direct solver")


def test_set_solver_refused_stores_none_of_its_values():
    e = loaded()
    e.set_solver(method="iterative", max_iter=1)
    # the method given beside a refused direct_mb is not stored
    with pytest.raises(ValueError, match="direct_mb"):
        e.set_solver(method="direct", direct_mb=0.0)
    with pytest.raises(ValueError, match="NOT converged"):
        e.solve()
    # nor the iteration limit
    with pytest.raises(ValueError, match="direct_mb"):
        e.set_solver(max_iter=100000, direct_mb=-1.0)
    with pytest.raises(ValueError, match="NOT converged"):
        e.solve()
    # nor the bubbles or the method given beside a refused amg_mb
    plain = loaded().solve()
    e = loaded()
    with pytest.raises(ValueError, match="amg_mb"):
        e.set_solver(bubble=True, amg_mb=math.inf, method="iterative")
    again = e.solve()
    assert again["u"] == plain["u"] and again["iterations"] == 0


def test_a_small_direct_budget_switches_auto_to_iterations_and_none_keeps_settings():
    e = loaded()
    e.set_solver(direct_mb=1e-9)
    assert e.solve()["iterations"] > 0
    e.set_solver(None, None, None, None, None, None, None)
    assert e.solve()["iterations"] > 0
    e.set_solver(direct_mb=1e300)  # saturates
    assert e.solve()["iterations"] == 0
    e.set_solver(amg_mb=0.0)


def test_incompatible_modes_switch():
    on = loaded().solve()["u"]
    e = loaded()
    e.set_solver(incompatible_modes=False)
    off = e.solve()["u"]
    # Without the enrichment quad4 bends too stiffly.
    assert min(f64(off)) > min(f64(on))


# ---- static solve --------------------------------------------------------------------


@pytest.fixture(scope="module")
def cantilever():
    m = Mesh.rectangle(10, 1, 40, 4, "quad9")
    e = Elasticity(m, E, NU)
    e.fix_set("left", 0, 0.0)
    e.fix_set("left", 1, 0.0)
    e.traction("right", (0.0, -1e6))
    return m, e.solve()


def test_cantilever_tip_deflection_is_the_timoshenko_value(cantilever):
    m, d = cantilever
    u = f64(d["u"])
    h = 1.0
    inertia, length, load = h ** 3 / 12, 10.0, 1e6 * h
    shear = E / (2 * (1 + NU))
    expected = load * length ** 3 / (3 * E * inertia) + load * length / (5 / 6 * shear * h)
    assert expected == pytest.approx(0.01918, abs=5e-5)
    tip = node_at(m, 10, 0.5)
    assert -u[2 * tip + 1] == pytest.approx(expected, rel=0.01)


def test_cantilever_reactions_balance_the_load(cantilever):
    m, d = cantilever
    r = f64(d["reactions"])
    assert abs(sum(r[1::2]) - 1e6) <= 1e-9 * 1e6
    assert abs(sum(r[0::2])) <= 1e-9 * 1e6
    left = set(m.node_set("left"))
    assert all(r[2 * n] == 0.0 and r[2 * n + 1] == 0.0 for n in range(m.n_nodes) if n not in left)


def test_result_layout(cantilever):
    m, d = cantilever
    assert list(d) == ["u", "reactions", "stress", "von_mises", "iterations", "residual", "converged", "solver",
                       "preconditioner", "solver_reason"]
    assert [type(v) for v in d.values()] == [bytes, bytes, bytes, bytes, int, float, bool, str, str, str]
    assert (d["solver"], d["preconditioner"]) == ("direct", "")
    n = m.n_nodes
    assert (len(d["u"]), len(d["reactions"]), len(d["stress"]), len(d["von_mises"])) == (16 * n, 16 * n, 48 * n, 8 * n)
    s = f64(d["stress"])
    vm = f64(d["von_mises"])
    for i in range(n):
        xx, yy, zz, yz, xz, xy = s[6 * i:6 * i + 6]
        assert (zz, yz, xz) == (0.0, 0.0, 0.0)
        assert vm[i] == pytest.approx(math.sqrt(0.5 * ((xx - yy) ** 2 + yy ** 2 + xx ** 2) + 3 * xy ** 2))
    # bending stress at the root, top fibre: M c / I = 1e6 * 10 * 0.5 / (1/12)
    root_top = node_at(m, 0.25, 1.0)
    assert s[6 * root_top] == pytest.approx(6e7 * 9.75 / 10, rel=0.05)


def test_two_solves_of_an_unchanged_record_agree():
    e = loaded()
    first = e.solve()
    # the first solve leaves nothing behind that a second one, or another record, would not see
    assert e.solve() == first == loaded().solve()


def test_plane_strain_zz_stress():
    e = clamped(model="plane_strain")
    e.traction("right", (1e6, 3e5))
    s = f64(e.solve()["stress"])
    for i in range(len(s) // 6):
        assert s[6 * i + 2] == pytest.approx(NU * (s[6 * i] + s[6 * i + 1]), rel=1e-9, abs=1e-3)


def test_point_loads_add_and_drop_components_beyond_the_dimension():
    m = square()
    corner = node_at(m, 1, 1)

    def with_loads(*loads):
        e = clamped(m)
        for f in loads:
            e.point_load(corner, f)
        return e.solve()

    a = with_loads([1e6, 2e6, 5e6])
    b = with_loads([5e5], [5e5, 2e6])
    assert f64(a["u"]) == pytest.approx(f64(b["u"]), rel=1e-12)
    r = f64(a["reactions"])
    assert sum(r[0::2]) == pytest.approx(-1e6) and sum(r[1::2]) == pytest.approx(-2e6)
    # 3D: a two-component force has no z part
    c = Mesh.cuboid(1, 1, 1, 1, 1, 1)
    e = Elasticity(c, E, NU)
    for k in range(3):
        e.fix_set("left", k, 0.0)
    e.point_load(node_at(c, 1, 1, 1), [0.0, 1e6])
    r3 = f64(e.solve()["reactions"])
    assert sum(r3[2::3]) == pytest.approx(0.0, abs=1e-6) and sum(r3[1::3]) == pytest.approx(-1e6)


def test_thickness_scales_distributed_loads_but_not_point_loads():
    def tip(thickness, point):
        m = Mesh.rectangle(4, 1, 4, 2)
        e = clamped(m, thickness=thickness)
        if point:
            e.point_load(node_at(m, 4, 1), [0.0, -1e6])
        else:
            e.traction("right", (0.0, -1e6))
        return f64(e.solve()["u"])

    assert tip(2.0, False) == pytest.approx(tip(1.0, False), rel=1e-9)
    assert tip(2.0, True) == pytest.approx([v / 2 for v in tip(1.0, True)], rel=1e-9)


def test_body_force_balances_the_reactions():
    m = Mesh.rectangle(2, 1, 4, 2, "tri6")
    e = clamped(m)
    e.body_force(lambda x, y, z: (0.0, -7800 * 9.81 * (1 + x)))
    r = f64(e.solve()["reactions"])
    # integral of rho g (1 + x) over [0, 2] x [0, 1]
    assert sum(r[1::2]) == pytest.approx(7800 * 9.81 * 4, rel=1e-12)


def test_later_fixes_overwrite_earlier_ones():
    e = clamped()
    e.fix_set("right", 0, 0.1)
    e.fix_set("right", 0, 0.2)
    e.fix_nodes([node_at(square(), 1, 1)], 0, 0.3)
    u = f64(e.solve()["u"])
    assert u[2 * node_at(square(), 1, 0)] == 0.2
    assert u[2 * node_at(square(), 1, 1)] == 0.3


# ---- thermal load and orthotropic material ----------------------------------------------


def free_bar(mesh=None):
    """A body held against rigid motion only."""
    m = mesh or Mesh.rectangle(2, 1, 4, 2)
    e = Elasticity(m, E, NU)
    origin = node_at(m, 0, 0)
    e.fix_nodes([origin], 0, 0.0)
    e.fix_nodes([origin], 1, 0.0)
    e.fix_nodes([node_at(m, 2, 0)], 1, 0.0)
    return m, e


@pytest.mark.parametrize("delta_t", [50.0, lambda x, y, z: 50.0, "per node"])
def test_uniform_heating_expands_freely(delta_t):
    m, e = free_bar()
    e.set_temperature(1e-5, [50.0] * m.n_nodes if delta_t == "per node" else delta_t)
    d = e.solve()
    u = f64(d["u"])
    for i, (x, y, _) in enumerate(coords(m)):
        assert u[2 * i] == pytest.approx(5e-4 * x, abs=1e-12)
        assert u[2 * i + 1] == pytest.approx(5e-4 * y, abs=1e-12)
    assert max(abs(s) for s in f64(d["stress"])) < 1e-3


def test_zero_alpha_takes_no_thermal_strain_and_clear_removes_the_load():
    m, e = free_bar()
    e.set_temperature(0.0, 50.0)
    assert max(abs(v) for v in f64(e.solve()["u"])) == 0.0
    e.set_temperature(1e-5, 50.0)
    e.clear()
    _, fresh = free_bar()
    assert repr(e) == repr(Elasticity(m, E, NU))
    assert fresh.solve()["u"] == bytes(len(fresh.solve()["u"]))


ISOTROPIC_PLY = {"E1": E, "E2": E, "E3": E, "nu12": NU, "nu13": NU, "nu23": NU,
                 "G12": E / 2.6, "G13": E / 2.6, "G23": E / 2.6}


def loaded_cube():
    m = Mesh.cuboid(2, 1, 1, 2, 1, 1)
    e = Elasticity(m, E, NU)
    for k in range(3):
        e.fix_set("left", k, 0.0)
    e.traction("right", (1e6, 2e6, -5e5))
    return e


def test_an_isotropic_ply_gives_the_isotropic_solution_and_none_returns_to_it():
    iso = f64(loaded_cube().solve()["u"])
    e = loaded_cube()
    e.set_orthotropic(ISOTROPIC_PLY, 30.0)
    assert f64(e.solve()["u"]) == pytest.approx(iso, rel=1e-9, abs=1e-18)
    e.set_orthotropic(dict(ISOTROPIC_PLY, E1=3 * E))
    assert f64(e.solve()["u"]) != pytest.approx(iso, rel=1e-3)
    e.set_orthotropic(None)
    assert f64(e.solve()["u"]) == pytest.approx(iso, rel=1e-12, abs=1e-18)


def test_a_rejected_ply_keeps_the_previous_material():
    e = loaded_cube()
    e.set_orthotropic(dict(ISOTROPIC_PLY, E1=3 * E))
    before = e.solve()
    with pytest.raises(ValueError):
        e.set_orthotropic({"E1": 1.0})
    e.clear()
    for k in range(3):
        e.fix_set("left", k, 0.0)
    e.traction("right", (1e6, 2e6, -5e5))
    assert e.solve() == before  # clear keeps the orthotropic material


def test_the_module_registers_elasticity_after_mesh():
    names = [n for n in vars(core) if not n.startswith("__")]
    assert names.index("Elasticity") == names.index("Mesh") + 1


def degenerate_mesh():
    """Two quad4 cells, the second folded flat onto one edge."""
    nodes = struct.pack("<18d", 0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 1, 0, 1, 1, 0, 2, 1, 0)
    return Mesh.from_arrays(2, nodes, "quad4", [[0, 1, 4, 3], [1, 2, 2, 1]],
                            facet_sets={"left": ("line2", [[0, 3]]), "right": ("line2", [[2, 5]])})


def test_an_assembly_error_of_a_worker_is_a_value_error_after_the_check_point():
    e = Elasticity(degenerate_mesh(), E, NU)
    e.fix_set("left", 0, 0.0)
    e.fix_set("left", 1, 0.0)
    with pytest.raises(ValueError) as info:
        e.solve()
    assert str(info.value) == "non-positive Jacobian (0.000e0) in a Quad4 element: check node ordering"
    e.traction("right", lambda x, y, z: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        e.solve()
