"""qorvane.model.Conduction and ThermalResult on the solver library."""

import matplotlib

matplotlib.use("Agg")

import meshio  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from PIL import Image  # noqa: E402

from qorvane import Conduction, Elasticity, Mesh, model  # noqa: E402

from ._support import assert_refused_unchanged, run_script  # noqa: E402
from .test_core_gmsh import MIXED  # noqa: E402


pytestmark = pytest.mark.usefixtures("close_figures")


@pytest.fixture
def plate():
    return Mesh.rectangle(1.0, 1.0, 20, 20)


def test_documented_thermal_plate(plate):
    """The class documentation's example: a square plate held at 100 on the left and 20 on
    the right conducts k * 80 / 1 W per unit depth; the temperature falls linearly."""
    c = Conduction(plate, 45.0)
    assert c.fix("left", 100.0).fix("right", 20.0) is c
    r = c.solve()
    assert isinstance(r, model.ThermalResult) and r.converged
    x = plate.nodes[:, 0]
    assert r.t == pytest.approx(100.0 - 80.0 * x, abs=1e-9)
    assert r.heat_in("left") == pytest.approx(45.0 * 80.0, rel=1e-9)
    assert r.heat_in("right") == pytest.approx(-45.0 * 80.0, rel=1e-9)
    assert r.heat_in("top") == pytest.approx(0.0, abs=1e-6)    # corner nodes only
    assert repr(r) == "ThermalResult(T min 20, max 100)"
    assert repr(c) == "Conduction(2D, k=45, 2 fixed sets, 0 flux sets, 0 convection sets)"


def test_source_gives_the_parabola():
    # slab 0 <= x <= L at T = 0 on both sides with source q: T_max = q L^2 / (8 k)
    mesh = Mesh.rectangle(2.0, 0.2, 40, 2, "quad9")
    r = Conduction(mesh, 4.0).fix("left", 0.0).fix("right", 0.0).source(1000.0).solve()
    assert r.t.max() == pytest.approx(1000.0 * 4.0 / 32.0, rel=1e-6)
    # the heat made inside leaves through the two sides
    assert r.heat_in("left") + r.heat_in("right") == pytest.approx(-1000.0 * 2.0 * 0.2,
                                                                   rel=1e-9)


@pytest.mark.parametrize("method", ["direct", "iterative"])
@pytest.mark.parametrize("load, shift", [
    (lambda c, q: c.fix("left", 0.0).source(q), 1023),
    (lambda c, q: c.fix("left", 0.0).heat_flux("right", q), 1023),
    (lambda c, q: c.fix("left", q).fix("right", -q), 1000),
    (lambda c, q: c.convection("left", 2.0, q).heat_flux("right", q), 1000),
    # a fixed temperature times the conductances left the numbers before the solve: "the heat
    # load at node 1 is not finite (NaN or infinite): check the fluxes, sources and convection"
    (lambda c, q: c.fix("left", q).fix("right", -q), 1023),
    (lambda c, q: c.convection("left", 2.0, q).fix("right", -q), 1023),
])
def test_loads_near_the_largest_number_solve_as_scaled_ones(method, load, shift):
    # a source of 1e160 failed the iterative solve after 50000 iterations and one of 1e308
    # the direct one ("relative residual NaN"); temperatures are linear in the loads, so
    # loads 2^shift times as large give temperatures and reactions 2^shift times as large
    mesh = Mesh.rectangle(1.0, 0.5, 8, 4)

    def solve(q):
        return load(Conduction(mesh, 3.0).solver(method=method), q).solve()

    one, big = solve(1.5), solve(1.5 * 2.0 ** shift)
    assert big.converged and big.iterations == one.iterations
    assert np.array_equal(big.t, np.ldexp(one.t, shift))
    assert np.array_equal(big.reactions, np.ldexp(one.reactions, shift))


@pytest.mark.parametrize("method", ["direct", "iterative"])
@pytest.mark.parametrize("shift", [1000, -1000])
@pytest.mark.parametrize("load, t_power, q_power", [
    (lambda c: c.fix("left", 0.0).source(1.5), -1, 0),          # T = q L^2 / k: T / 2^shift
    (lambda c: c.fix("left", 100.0).fix("right", 20.0), 0, 1),   # T alike, heat flows k times
])
def test_a_conductivity_far_from_one_solves_as_a_scaled_one(method, shift, load, t_power, q_power):
    # a conductivity of 2^1000 (about 1e301) broke the iterative solve down on its first step:
    # "linear solver failed (1 iterations, relative residual 1.000e0 (NOT converged))"
    mesh = Mesh.rectangle(1.0, 0.5, 8, 4)

    def solve(k):
        return load(Conduction(mesh, k).solver(method=method)).solve()

    one, far = solve(3.0), solve(3.0 * 2.0 ** shift)
    assert far.converged
    t, q = np.ldexp(far.t, -t_power * shift), np.ldexp(far.reactions, -q_power * shift)
    assert np.allclose(t, one.t, rtol=1e-12, atol=1e-12 * np.abs(one.t).max())
    assert np.allclose(q, one.reactions, rtol=1e-12, atol=1e-12 * np.abs(one.reactions).max())


@pytest.mark.parametrize("method", ["direct", "iterative"])
@pytest.mark.parametrize("load", [
    lambda c, f: c.fix("left", 2.0).fix("right", 1.0),
    lambda c, f: c.fix("left", 2.0).convection("right", 0.5 * f, 1.0),   # h with k
])
def test_a_conductivity_near_the_largest_number_solves_as_a_scaled_one(method, load):
    # at 2^1020 (about 1.1e307) the conductances times the fixed temperatures, or h times the
    # ambient one, left the doubles before the solve: "linear solver failed (50000
    # iterations, relative residual NaN (NOT converged))", or "the heat load at node 6 is not
    # finite ...: check the fluxes, sources and convection values" though none was
    mesh = Mesh.rectangle(1.0, 0.5, 8, 4)

    def solve(f):
        return load(Conduction(mesh, 1.0 * f).solver(method=method), f).solve()

    one, far = solve(1.0), solve(2.0 ** 1020)
    assert far.converged
    assert np.allclose(far.t, one.t, rtol=1e-12, atol=0.0)
    q = np.ldexp(far.reactions, -1020)
    assert np.allclose(q, one.reactions, rtol=1e-12, atol=1e-12 * np.abs(one.reactions).max())


def test_temperatures_beyond_the_largest_number_are_refused_in_a_sentence():
    c = Conduction(Mesh.rectangle(100.0, 1.0, 8, 2), 1.0).fix("left", 0.0).source(1e306)
    with pytest.raises(ValueError) as e:
        c.solve()
    assert str(e.value).startswith("the temperature at node ")
    assert str(e.value).endswith(" is beyond the largest number (about 1.8e308): the heat loads "
                                 "are too large to solve; give the loads in SI units (W, W/m^2, "
                                 "W/m^3)")


def test_flux_and_convection_balance():
    mesh = Mesh.rectangle(1.0, 0.5, 10, 5)
    r = (Conduction(mesh, 10.0).heat_flux("left", 500.0).convection("right", 25.0, 20.0)
         .solve())
    # 1D: all heat in on the left leaves by convection, T_right = t_inf + q / h
    right = mesh.node_set("right")
    assert r.t[right] == pytest.approx(20.0 + 500.0 / 25.0, rel=1e-9)
    assert r.t[mesh.node_set("left")] == pytest.approx(40.0 + 500.0 / 10.0, rel=1e-9)
    assert r.heat_in("left") == 0.0           # no fixed temperature there


def test_callable_values_and_node_route(rect):
    r = Conduction(rect, 1.0).fix("left", lambda x, y, z: 10.0 + y).fix([2, 5], 0.0).solve()
    left = rect.node_set("left")
    assert r.t[left] == pytest.approx(10.0 + rect.nodes[left, 1])
    r2 = Conduction(rect, 1.0).fix(np.array([0, 3]), 5.0).fix(range(2, 3), 1.0).fix([5.7], 1.0)
    assert r2.solve().t[[2, 5]] == pytest.approx([1.0, 1.0])


def test_later_fix_wins_and_source_replaced(rect):
    r = Conduction(rect, 1.0).fix("left", 10.0).fix("bottom", 0.0).fix("right", 0.0).solve()
    assert r.t[0] == 0.0 and r.t[3] == 10.0
    once = Conduction(rect, 1.0).fix("left", 0.0).source(5.0).solve()
    twice = Conduction(rect, 1.0).fix("left", 0.0).source(99.0).source(5.0).solve()
    assert np.array_equal(once.t, twice.t)


def test_text_form_counts_calls(rect):
    c = Conduction(rect, 0.5).fix([], 1.0).fix("left", 1.0).heat_flux("top", 1.0)
    c.convection("right", 1.0, 2.0).convection("right", 1.0, 2.0)
    assert repr(c) == "Conduction(2D, k=0.5, 2 fixed sets, 1 flux sets, 2 convection sets)"
    assert c.clear() is c
    assert repr(c) == "Conduction(2D, k=0.5, 0 fixed sets, 0 flux sets, 0 convection sets)"


def test_solver_settings_survive_clear(rect):
    c = Conduction(rect, 1.0)
    assert c.solver() is c
    c.solver(method="iterative", max_iter=1, rtol=1e-30).fix("left", 1.0).source(1.0)
    with pytest.raises(ValueError, match=r"^linear solver failed \(1 iterations, "):
        c.solve()
    c.clear().fix("left", 1.0).source(1.0)
    with pytest.raises(ValueError, match=r"^linear solver failed \("):
        c.solve()


@pytest.mark.parametrize("make, exc, message", [
    (lambda m, x: Conduction("m", 1.0), TypeError, "expected a qorvane.Mesh"),
    (lambda m, x: Conduction(m, "hot"), ValueError, None),
    (lambda m, x: Conduction(m, None), TypeError, None),
    (lambda m, x: Conduction(m, 0.0), ValueError, "conductivity must be positive"),
    (lambda m, x: Conduction(x, -1.0), ValueError, "conductivity must be positive"),
    (lambda m, x: Conduction(x, 1.0), ValueError,
     "this mesh mixes cell types; the finite element solvers need a single element type"),
])
def test_constructor_errors(tmp_path, rect, make, exc, message):
    path = tmp_path / "mixed.msh"
    path.write_text(MIXED)
    with pytest.raises(exc) as e:
        make(rect, Mesh.read(path))
    if message is not None:
        assert str(e.value) == message


@pytest.mark.parametrize("call, exc, message", [
    (lambda c: c.fix("nope", 1.0), ValueError,
     "no set named 'nope' (sets: [\"bottom\", \"left\", \"right\", \"top\"])"),
    (lambda c: c.fix([6], 1.0), ValueError, "node 6 out of range (n_nodes = 6)"),
    (lambda c: c.fix(["a"], 1.0), ValueError, None),
    (lambda c: c.fix("left", "warm"), ValueError, None),
    (lambda c: c.fix("left", [1.0, 2.0]), TypeError, None),
    (lambda c: c.heat_flux("nope", 1.0), ValueError, "no facet set named 'nope'"),
    (lambda c: c.convection("nope", 1.0, 2.0), ValueError, "no facet set named 'nope'"),
    (lambda c: c.convection("left", "h", 2.0), ValueError, None),
    (lambda c: c.source(np.array([1.0])), TypeError, None),
    # each said the library's "must be real number, not list"
    (lambda c: c.fix([0, 5], np.array([1.0, 2.0])), TypeError,
     "the fixed temperature is one number or a function f(x, y, z) of the position, not a "
     "sequence of 2 values; give a function for a value that varies from place to place"),
    (lambda c: c.heat_flux("right", [1.0]), TypeError,
     "the heat flux is one number or a function f(x, y, z) of the position, not a sequence of "
     "1 value; give a function for a value that varies from place to place"),
    (lambda c: c.source((1.0, 2.0)), TypeError,
     "the heat source is one number or a function f(x, y, z) of the position, not a sequence "
     "of 2 values; give a function for a value that varies from place to place"),
    (lambda c: c.solver(method="cg"), ValueError,
     "unknown solver method 'cg' (auto, direct, iterative)"),
    (lambda c: c.solver(direct_mb=float("nan")), ValueError,
     "direct_mb must be a positive number of megabytes"),
    (lambda c: c.solver(direct_mb=-5), ValueError,
     "direct_mb must be a positive number of megabytes"),
    (lambda c: c.solver(amg_mb=float("inf")), ValueError,
     "amg_mb must be zero or a positive number of megabytes"),
], ids=["set", "node", "node-text", "value-text", "value-list", "flux-set", "conv-set",
        "h-text", "source-array", "node-values-array", "flux-list", "source-tuple", "method",
        "direct-nan", "direct-neg", "amg"])
def test_setup_errors_add_nothing(rect, call, exc, message):
    assert_refused_unchanged(Conduction(rect, 1.0), call, exc, message)


def test_solve_errors(rect):
    with pytest.raises(ValueError):
        Conduction(rect, 1.0).solve()            # nothing holds the temperature
    with pytest.raises(ZeroDivisionError):
        Conduction(rect, 1.0).fix("left", lambda x, y, z: 1 / 0).solve()
    with pytest.raises(ValueError, match=r"^no set named 'x'"):
        Conduction(rect, 1.0).fix("left", 1.0).solve().heat_in("x")


def test_convection_that_takes_no_heat_away_is_refused_as_singular(rect):
    # h = 0 on every convection set and no fixed temperature: the factorisation of the
    # singular matrix gave about 1e17 K as a solved result
    c = Conduction(rect, 1.0).convection("right", 0.0, 20.0).convection("top", 0.0, 20.0).source(100.0)
    with pytest.raises(ValueError) as e:
        c.solve()
    assert str(e.value) == ("no temperature condition and every heat transfer coefficient is zero: the "
                            "problem is singular (fix a temperature or give a convection set a "
                            "coefficient above zero)")
    # with heat taken away on the left edge (length 1), its mean temperature rises by the
    # source (100 W/m^3 on 2 m^2) over h L
    r = c.convection("left", 10.0, 20.0).solve()
    left = rect.node_set("left")
    assert r.t[left].mean() == pytest.approx(20.0 + 200.0 / 10.0)


def test_convection_on_sets_without_facets_alone_is_refused_as_singular():
    # the convection tied no temperature: the solve returned about 2e15 K everywhere
    m = Mesh.rectangle(1.0, 1.0, 4, 4)
    sets = {name: ("line2", m.facets(name)["line2"]) for name in ("left", "right")}
    sets.update({"gap": ("line2", np.zeros((0, 2), dtype=np.int64)),
                 "slot": ("line2", np.zeros((0, 2), dtype=np.int64))})
    m = Mesh.from_arrays(m.nodes, m.cells, "quad4", sets)
    c = Conduction(m, 1.0).heat_flux("left", 5.0).convection("gap", 10.0, 20.0)
    c.convection("slot", 10.0, 20.0)
    with pytest.raises(ValueError) as e:
        c.solve()
    assert str(e.value) == ("no temperature condition, and the convection sets 'gap', 'slot' with "
                            "a coefficient above zero hold no facets: the problem is singular (fix "
                            "a temperature or give convection to a set that holds facets)")
    r = c.convection("right", 10.0, 20.0).solve()
    assert r.t.min() == pytest.approx(20.5) and r.t.max() == pytest.approx(25.5)


def test_thermal_result_files_and_plot(tmp_path, plate):
    r = Conduction(plate, 45.0).fix("left", 100.0).fix("right", 20.0).solve()
    assert r.point_data()["temperature"] is r.t
    r.write_vtk(tmp_path / "t.vtk")
    back = meshio.read(str(tmp_path / "t.vtk"))
    assert list(back.point_data) == ["temperature"]
    assert np.allclose(np.ravel(back.point_data["temperature"]), r.t, rtol=1e-9)
    png = tmp_path / "t.png"
    ax = r.plot(save=str(png))
    assert ax.get_title() == "temperature"
    art = ax.collections[0]
    assert (art.norm.vmin, art.norm.vmax) == pytest.approx((20.0, 100.0))
    assert art.get_cmap().name == "viridis"
    cbar = ax.figure.axes[-1]
    assert cbar.get_ylabel() == "temperature"
    with Image.open(png) as im:
        assert im.format == "PNG" and im.info["dpi"] == pytest.approx((150, 150), abs=0.1)
        assert im.size[0] > 400 and im.size[1] > 300
    ax = r.plot(title="T", clim=(0, 200), cmap="magma")
    art = ax.collections[0]
    assert ax.get_title() == "T" and (art.norm.vmin, art.norm.vmax) == (0, 200)
    with pytest.raises(TypeError):
        r.plot(colour="red")


def test_temperatures_drive_a_thermal_load(plate):
    # the nodal temperatures of a conduction solution as the temperature change of an
    # elastic body on the same mesh: a linear temperature field leaves a plate on
    # statically determinate supports unstressed
    t = Conduction(plate, 45.0).fix("left", 100.0).fix("right", 20.0).solve()
    alpha = 12e-6
    top_left = plate.nearest_node((0.0, 1.0))
    r = (Elasticity(plate, 210e9, 0.3).fix([0], x=0.0, y=0.0).fix([top_left], x=0.0)
         .temperature(alpha, t.t - 20.0).solve())
    assert np.abs(r.von_mises).max() < 1e-6 * 210e9 * alpha * 80
    # free expansion of dT = 80 (1 - x) with u_x(0, 0) = u_x(0, 1) = 0: u_x(1, 0) = 40 alpha
    assert r.u[plate.nearest_node((1.0, 0.0)), 0] == pytest.approx(40 * alpha, rel=1e-6)


SOURCE_THREADS_SCRIPT = """
import json, threading
from qorvane import Conduction, Mesh
callers = set()
def q(x, y, z):
    callers.add(threading.get_ident())
    return 1e3 * (1 + x)
m = Mesh.cuboid(1.0, 1.0, 1.0, 12, 12, 12, "hex8")
t = Conduction(m, 50.0).fix("back", 0.0).source(q).solve().t
print(json.dumps({"callers": len(callers), "max": float(max(t))}))
"""


def test_a_script_source_is_called_on_one_thread_with_the_same_answer():
    # Workers calling a script's function would only queue for the interpreter's lock.
    serial = run_script(SOURCE_THREADS_SCRIPT, 1)
    four = run_script(SOURCE_THREADS_SCRIPT, 4)
    assert (four["callers"], four["max"]) == (1, serial["max"])
