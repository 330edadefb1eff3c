"""qorvane._core.Conduction: set-up, conventions, and the steady solve."""

import inspect
import math
import os

import pytest

from qorvane._core import Conduction, Mesh

from ._support import assert_other_threads_run, coords, f64, node_at, run_script


def square(n=2):
    return Mesh.rectangle(1, 1, n, n)


SET_SOLVER = "set_solver($self, method=None, rtol=None, max_iter=None, direct_mb=None, amg_mb=None)"
DOCUMENTED = [
    ("fix_set", "fix_set($self, set, value)", "Fixed temperature on a set (value or f(x, y, z))."),
    ("fix_nodes", "fix_nodes($self, nodes, value)", None),
    ("heat_flux", "heat_flux($self, set, q)", "Heat flux into the body through a facet set (value or f(x, y, z))."),
    ("convection", "convection($self, set, h, t_inf)", "Convection q = h (T_inf - T) on a facet set."),
    ("source", "source($self, q)", "Volumetric heat source (value or f(x, y, z))."),
    ("clear", "clear($self)", None),
    ("set_solver", SET_SOLVER, None),
    ("solve", "solve($self)", None),
]


def test_class_documentation_and_signature():
    assert Conduction.__doc__ == "Steady heat conduction, -div(k grad T) = q."
    assert str(inspect.signature(Conduction)) == "(mesh, conductivity)"
    assert Conduction.__module__ == "qorvane._core"


@pytest.mark.parametrize("name, line, description", DOCUMENTED)
def test_methods_document_their_signature(name, line, description):
    member = getattr(Conduction, name)
    assert member.__doc__ == description
    assert member.__text_signature__ == line[len(name):]


def twin():
    lines = ["class Conduction:"] + [f"    def {line.replace('$self', 'self')}: pass" for _, line, _ in DOCUMENTED]
    ns = {}
    exec("\n".join(lines), ns)
    return ns["Conduction"]()


TWIN = twin()

BAD_CALLS = [
    ("fix_set", ("left",), {}),
    ("fix_nodes", ([0], 1.0, 2.0), {}),
    ("heat_flux", ("left",), {"value": 1.0}),
    ("convection", ("left", 1.0), {}),
    ("source", (), {}),
    ("clear", (1,), {}),
    ("set_solver", ("auto", 1e-9, 10, 1.0, 1.0, 1.0), {}),
    ("set_solver", (), {"bubble": True}),
    ("solve", (), {"method": "direct"}),
]


@pytest.mark.parametrize("name, args, kwargs", BAD_CALLS)
def test_binding_errors_match_the_interpreter(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        getattr(TWIN, name)(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        getattr(Conduction(square(), 1.0), name)(*args, **kwargs)
    assert str(got.value) == str(expected.value)


KIND_ERRORS = [
    (None, (square().nodes_bytes(), 1.0), TypeError, "mesh"),
    (None, (square(), "1"), TypeError, "conductivity"),
    ("fix_set", (b"left", 1.0), TypeError, "set"),
    ("fix_set", ("left", "hot"), TypeError, None),
    ("fix_nodes", ([1.5], 1.0), TypeError, "nodes"),
    ("heat_flux", ("left", [1.0]), TypeError, None),
    ("convection", ("left", "h", 1.0), TypeError, "h"),
    ("convection", ("left", 1.0, lambda x, y, z: 1.0), TypeError, "t_inf"),
    ("source", (None,), TypeError, None),
    ("set_solver", (None, None, -5), OverflowError, "max_iter"),
    ("set_solver", (None, None, None, None, "0"), TypeError, "amg_mb"),
]


@pytest.mark.parametrize("name, args, kind, param", KIND_ERRORS)
def test_wrong_kinds_raise_the_interpreters_error(name, args, kind, param):
    target = Conduction if name is None else getattr(Conduction(square(), 1.0), name)
    with pytest.raises(kind) as info:
        target(*args)
    assert type(info.value) is kind
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{param}'"] if param else None)


@pytest.mark.parametrize("k", [0.0, -1.0, math.nan])
def test_conductivity_must_be_positive(k):
    with pytest.raises(ValueError) as info:
        Conduction(square(), k)
    assert str(info.value) == "conductivity must be positive"


def test_a_mixed_mesh_is_refused_after_the_conductivity():
    mixed = Mesh.read_gmsh(os.path.join(os.path.dirname(__file__), "data", "gmsh", "mixed_tri_quad.msh"))
    with pytest.raises(ValueError, match="conductivity must be positive"):
        Conduction(mixed, 0.0)
    with pytest.raises(ValueError) as info:
        Conduction(mixed, 1.0)
    assert str(info.value) == "this mesh mixes cell types; the finite element solvers need a single element type"


SETUP_ERRORS = [
    ("fix_set", ("middle", 1.0), """no set named 'middle' (sets: ["bottom", "left", "right", "top"])"""),
    ("fix_nodes", ([3, 9], 1.0), "node 9 out of range (n_nodes = 9)"),
    ("heat_flux", ("middle", 1.0), "no facet set named 'middle'"),
    ("convection", ("middle", 1.0, 20.0), "no facet set named 'middle'"),
    ("convection", ("right", -5.0, 20.0),
     "a heat transfer coefficient must be zero or positive (W/(m^2 K)), not -5"),
    ("set_solver", (None, -1.0), "rtol must be a relative tolerance between 0 and 1, such as 1e-10, not -1"),
    ("set_solver", (None, math.nan), "rtol must be a relative tolerance between 0 and 1, such as 1e-10, not NaN"),
    ("set_solver", (None, None, 0), "max_iter must be at least 1 iteration"),
    ("set_solver", ("Direct",), "unknown solver method 'Direct' (auto, direct, iterative)"),
    ("set_solver", (None, None, None, -1.0), "direct_mb must be a positive number of megabytes"),
    ("set_solver", (None, None, None, None, math.nan), "amg_mb must be zero or a positive number of megabytes"),
]


@pytest.mark.parametrize("name, args, message", SETUP_ERRORS)
def test_setup_checks_leave_the_record_unchanged(name, args, message):
    c = Conduction(square(), 2.0)
    c.fix_set("left", 10.0)
    c.heat_flux("right", 5.0)
    before = repr(c), c.solve()
    with pytest.raises(ValueError) as info:
        getattr(c, name)(*args)
    assert str(info.value) == message
    assert (repr(c), c.solve()) == before


def test_representation_counts_entries():
    c = Conduction(square(), 0.5)
    assert repr(c) == "Conduction(2D, k=0.5, 0 fixed sets, 0 flux sets, 0 convection sets)"
    c.fix_nodes([0], 1.0)
    c.fix_set("left", 1.0)
    c.heat_flux("top", 1.0)
    c.convection("right", 10.0, 20.0)
    c.convection("top", 10.0, 20.0)
    c.source(3.0)
    assert repr(c) == "Conduction(2D, k=0.5, 2 fixed sets, 1 flux sets, 2 convection sets)"
    c.set_solver(method="direct")
    c.clear()
    assert repr(c) == "Conduction(2D, k=0.5, 0 fixed sets, 0 flux sets, 0 convection sets)"
    with pytest.raises(ValueError) as info:
        c.solve()
    assert str(info.value) == "no temperature or convection condition: the problem is singular"
    assert repr(Conduction(Mesh.cuboid(1, 1, 1, 1, 1, 1), 1e-7)).startswith("Conduction(3D, k=0.0000001, ")


# ---- the bar with a source ----------------------------------------------------------

LENGTH, HEIGHT, K, Q = 2.0, 0.1, 3.0, 50.0


@pytest.fixture(scope="module", params=["source constant", "source function"])
def bar(request):
    m = Mesh.rectangle(LENGTH, HEIGHT, 8, 1, "quad9")
    c = Conduction(m, K)
    c.fix_set("left", 0.0)
    c.fix_set("right", 0.0)
    c.source(Q if request.param == "source constant" else (lambda x, y, z: Q))
    return m, c.solve()


def test_a_bar_with_a_source_has_the_parabolic_temperature(bar):
    m, d = bar
    t = f64(d["t"])
    peak = Q * LENGTH ** 2 / (8 * K)
    for i, (x, _, _) in enumerate(coords(m)):
        assert abs(t[i] - Q * x * (LENGTH - x) / (2 * K)) <= 1e-8 * peak


def test_the_heat_through_the_fixed_ends_balances_the_source(bar):
    m, d = bar
    r = f64(d["reactions"])
    ends = set(m.node_set("left")) | set(m.node_set("right"))
    assert all(r[i] == 0.0 for i in range(m.n_nodes) if i not in ends)
    total = Q * LENGTH * HEIGHT
    assert abs(sum(r) + total) <= 1e-9 * total
    left = sum(r[i] for i in m.node_set("left"))
    assert left == pytest.approx(-total / 2, rel=1e-9)


def test_result_layout(bar):
    m, d = bar
    assert list(d) == ["t", "reactions", "iterations", "residual", "converged", "solver", "preconditioner",
                       "solver_reason"]
    assert [type(v) for v in d.values()] == [bytes, bytes, int, float, bool, str, str, str]
    assert (d["solver"], d["preconditioner"]) == ("direct", "")
    assert len(d["t"]) == len(d["reactions"]) == 8 * m.n_nodes
    assert d["converged"] is True and d["iterations"] == 0


def test_a_bar_between_two_temperatures_has_opposite_reactions():
    m = Mesh.rectangle(1, 0.2, 5, 1)
    c = Conduction(m, 4.0)
    c.fix_set("left", 100.0)
    c.fix_set("right", 20.0)
    d = c.solve()
    t, r = f64(d["t"]), f64(d["reactions"])
    for i, (x, _, _) in enumerate(coords(m)):
        assert t[i] == pytest.approx(100.0 - 80.0 * x, abs=1e-9)
    left = sum(r[i] for i in m.node_set("left"))
    right = sum(r[i] for i in m.node_set("right"))
    assert left == pytest.approx(4.0 * 80.0 * 0.2, rel=1e-9)
    assert right == pytest.approx(-left, rel=1e-9)


def test_heat_flux_and_convection():
    # Flux q in at the left, convection h (T_inf - T) at the right: T(L) = T_inf + q / h,
    # slope -q / k.
    m = Mesh.rectangle(1, 0.5, 4, 2)
    c = Conduction(m, 2.0)
    c.heat_flux("left", lambda x, y, z: 30.0)
    c.convection("right", 10.0, 20.0)
    t = f64(c.solve()["t"])
    for i, (x, _, _) in enumerate(coords(m)):
        assert t[i] == pytest.approx(20.0 + 3.0 + 15.0 * (1.0 - x), rel=1e-9)


def test_the_later_fix_decides_a_node():
    m = square()
    corner = node_at(m, 0, 1)
    c = Conduction(m, 1.0)
    c.fix_set("left", 5.0)
    c.fix_nodes([corner], 7.0)
    c.fix_set("right", lambda x, y, z: 2.0 * y)
    t = f64(c.solve()["t"])
    assert t[corner] == 7.0 and t[node_at(m, 0, 0)] == 5.0 and t[node_at(m, 1, 1)] == 2.0


def test_a_flux_function_that_raises_once_finishes_on_zero_then_raises():
    calls = []

    def flux(x, y, z):
        calls.append((x, y))
        if len(calls) == 1:
            raise KeyError("first point")
        if len(calls) == 2:
            raise ZeroDivisionError("second point")
        return 1.0

    c = Conduction(square(), 1.0)
    c.fix_set("left", 0.0)
    c.heat_flux("right", flux)
    with pytest.raises(KeyError) as info:
        c.solve()
    assert info.value.args == ("first point",)
    assert len(calls) == 2 * 4  # two line facets, four points each


def test_a_fixed_temperature_function_error_comes_before_the_solver_error():
    c = Conduction(square(), 1.0)
    c.fix_set("left", lambda x, y, z: 1 / 0)
    c.heat_flux("right", lambda x, y, z: {}["never called"])
    with pytest.raises(ZeroDivisionError):
        c.solve()


def test_a_source_error_is_preferred_to_the_solver_failure():
    c = Conduction(Mesh.rectangle(1, 1, 6, 6), 1.0)
    c.fix_set("left", 0.0)
    c.set_solver(method="iterative", max_iter=1)
    c.source(lambda x, y, z: 1.0)
    with pytest.raises(ValueError) as info:
        c.solve()
    assert str(info.value).startswith("linear solver failed (1 iterations, relative residual ")
    assert str(info.value).endswith(" (NOT converged))")
    c.source(lambda x, y, z: [][0])
    with pytest.raises(IndexError):
        c.solve()


def test_a_function_called_during_solve_cannot_change_the_object():
    c = Conduction(square(), 1.0)
    c.fix_set("left", 0.0)
    c.source(lambda x, y, z: c.fix_set("right", 0.0) or 1.0)
    with pytest.raises(RuntimeError) as info:
        c.solve()
    assert str(info.value) == "Already borrowed"
    c.source(lambda x, y, z: len(repr(c)) + 0.0)
    c.solve()


def test_convection_alone_solves():
    c = Conduction(square(), 1.0)
    c.convection("top", 5.0, 30.0)
    assert f64(c.solve()["t"]) == pytest.approx([30.0] * 9, rel=1e-12)


def test_iterative_and_direct_agree():
    m = Mesh.cuboid(1, 1, 1, 4, 4, 4, "tet4")
    results = []
    for method in ("direct", "iterative"):
        c = Conduction(m, 1.0)
        c.fix_set("left", 0.0)
        c.source(1.0)
        c.set_solver(method=method, rtol=1e-13)
        results.append(c.solve())
    assert results[0]["iterations"] == 0 and results[1]["iterations"] > 0
    assert f64(results[1]["t"]) == pytest.approx(f64(results[0]["t"]), rel=1e-9, abs=1e-15)


# ---- threads ---------------------------------------------------------------------

THREAD_SCRIPT = """
import json, struct, threading
import qorvane._core as core
m = core.Mesh.cuboid(1, 1, 1, 6, 6, 6, "tet10")
c = core.Conduction(m, 2.0)
c.fix_set("left", lambda x, y, z: 10.0 * y)
c.heat_flux("right", lambda x, y, z: 5.0 * z)
c.source(lambda x, y, z: 100.0 * x)
t = struct.unpack(f"<{m.n_nodes}d", c.solve()["t"])
c.source(lambda x, y, z: 1 / 0)
try:
    c.solve()
    raised = None
except ZeroDivisionError as exc:
    raised = str(exc)
print(json.dumps([sum(t), max(t), raised]))
"""


@pytest.fixture(scope="module")
def serial_run():
    return run_script(THREAD_SCRIPT, 1)


@pytest.mark.parametrize("threads", [2, 8, 16])
def test_script_functions_work_with_any_worker_count(serial_run, threads):
    total, peak, raised = run_script(THREAD_SCRIPT, threads)
    assert raised == serial_run[2] == "division by zero"
    assert peak > 10.0
    assert total == pytest.approx(serial_run[0], rel=1e-10)


MULTIGRID_SCRIPT = """
import hashlib, json
import qorvane._core as core
m = core.Mesh.cuboid(1, 1, 1, 32, 32, 32, "hex8")
c = core.Conduction(m, 1.0)
c.fix_set("left", 0.0)
c.source(1.0)
c.set_solver(method="iterative", rtol=1e-10)
r = c.solve()
print(json.dumps([hashlib.sha256(bytes(r["t"])).hexdigest(), r["iterations"]]))
"""


def test_the_scalar_multigrid_gives_the_same_bits_on_any_worker_count():
    # 35937 rows: row parts of the smoother long enough on every count here
    # for each part's second products to follow its first within the part.
    one = run_script(MULTIGRID_SCRIPT, 1)
    assert one[1] > 0
    for threads in (3, 4):
        assert run_script(MULTIGRID_SCRIPT, threads) == one, threads


def test_other_threads_run_during_a_solve():
    c = Conduction(Mesh.cuboid(1, 1, 1, 24, 24, 24), 1.0)
    c.fix_set("left", 0.0)
    c.source(1.0)
    c.set_solver(method="iterative")
    assert_other_threads_run(c.solve)
