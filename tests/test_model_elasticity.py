"""qorvane.model.Elasticity: set-up, argument handling of the analyses, and solved cases."""

import matplotlib

matplotlib.use("Agg")

import meshio  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from PIL import Image  # noqa: E402

from qorvane import Conduction, Elasticity, Mesh, _core, model  # noqa: E402
from qorvane.model import _bytes  # noqa: E402

from ._support import assert_refused_unchanged  # noqa: E402
from .test_core_gmsh import MIXED  # noqa: E402

E, NU = 210e9, 0.3


pytestmark = pytest.mark.usefixtures("close_figures")


def counts(el):
    # "... 2 constraints, 1 tractions)"
    text = repr(el)
    parts = text.rsplit(", ", 2)
    return int(parts[1].split()[0]), int(parts[2].split()[0])


def needs(*names):
    missing = [n for n in names if not hasattr(_core.Elasticity, n)]
    return pytest.mark.skipif(bool(missing), reason=f"solver library lacks {missing}")


# --- worked examples -----------------------------------------------------------------------

def test_documented_cantilever():
    """The class documentation's example: a 10 x 1 plane-stress cantilever of 40 x 4 quad9
    cells, clamped on the left, loaded by a downward traction on the right end."""
    mesh = Mesh.rectangle(10.0, 1.0, 40, 4, element="quad9")
    el = Elasticity(mesh, E=210e9, nu=0.3)
    assert el.fix("left", x=0.0, y=0.0).traction("right", (0.0, -1e6)) is el
    r = el.solve()
    assert isinstance(r, model.StaticResult) and r.converged
    # Timoshenko beam: P L^3 / (3 E I) + P L / (k G A), P = 1e6 N per unit thickness
    P, L, I, A = 1e6, 10.0, 1.0 / 12.0, 1.0
    G = E / (2 * (1 + NU))
    tip = P * L ** 3 / (3 * E * I) + P * L / (5 / 6 * G * A)
    assert -r.u[:, 1].min() == pytest.approx(tip, rel=0.01)
    assert r.reaction("left") == pytest.approx([0.0, 1e6], abs=1e-3 * 1e6)
    # bending stress at mid-span: M c / I, compression in the bottom fibre
    mid = mesh.nearest_node((5.0, 0.0))
    assert r.stress_component("xx")[mid] == pytest.approx(-P * 5.0 * 0.5 / I, rel=0.02)
    assert repr(el) == ("Elasticity(2D plane_stress, E=210000000000, nu=0.3, "
                        "2 constraints, 1 tractions)")


def test_cantilever_3d_clamped_hex8():
    mesh = Mesh.cuboid(10.0, 1.0, 1.0, 20, 2, 2)
    r = Elasticity(mesh, E, NU).clamp("left").traction("right", [0.0, -1e6, 0.0]).solve()
    tip = 1e6 * 1000 / (3 * E / 12) + 1e6 * 10 / (5 / 6 * E / 2.6)
    assert -r.u[:, 1].min() == pytest.approx(tip, rel=0.03)
    assert r.reaction("left") == pytest.approx([0, 1e6, 0], abs=1e3)
    assert r.u.shape == (mesh.n_nodes, 3)


def test_uniform_heating_free_and_restrained():
    mesh = Mesh.rectangle(2.0, 1.0, 4, 2)
    alpha, dt = 12e-6, 50.0
    free = (Elasticity(mesh, E, NU).fix("left", x=0.0).fix([0], y=0.0)
            .temperature(alpha, dt).solve())
    assert free.u[:, 0].max() == pytest.approx(alpha * dt * 2.0, rel=1e-9)
    assert np.abs(free.stress).max() < 1e-3 * E * alpha * dt
    # restrained in x at both ends, free in y: sigma_xx = -E alpha dT
    held = (Elasticity(mesh, E, NU).fix("left", x=0.0).fix("right", x=0.0).fix([0], y=0.0)
            .temperature(alpha, np.full((mesh.n_nodes, 1), dt)).solve())
    assert held.stress_component("xx") == pytest.approx(-E * alpha * dt, rel=1e-6)


def test_uniform_heating_in_plane_strain_is_held_out_of_plane():
    """Plane strain keeps eps_zz = 0: a free strip grows by (1 + nu) alpha dT and carries
    sigma_zz = -E alpha dT; held in x as well, sigma_xx = -E alpha dT / (1 - nu) and
    sigma_zz = nu sigma_xx - E alpha dT."""
    mesh = Mesh.rectangle(2.0, 1.0, 4, 2)
    alpha, dt = 12e-6, 50.0
    free = (Elasticity(mesh, E, NU, model="plane_strain").fix("left", x=0.0).fix([0], y=0.0)
            .temperature(alpha, dt).solve())
    assert free.u[:, 0].max() == pytest.approx((1 + NU) * alpha * dt * 2.0, rel=1e-9)
    assert free.stress_component("zz") == pytest.approx(-E * alpha * dt, rel=1e-9)
    held = (Elasticity(mesh, E, NU, model="plane_strain").fix("left", x=0.0)
            .fix("right", x=0.0).fix([0], y=0.0).temperature(alpha, dt).solve())
    sxx = -E * alpha * dt / (1 - NU)
    assert held.stress_component("xx") == pytest.approx(sxx, rel=1e-9)
    assert held.stress_component("yy") == pytest.approx(0.0, abs=1e-9 * abs(sxx))
    assert held.stress_component("zz") == pytest.approx(NU * sxx - E * alpha * dt, rel=1e-9)


@pytest.mark.parametrize("element, stress_rel", [("quad9", 0.01), ("tri6", 0.01)])
def test_thick_cylinder_under_inner_pressure_in_plane_strain(element, stress_rel):
    """Lamé: a quarter of a tube a = 1, b = 2 under inner pressure p, symmetry planes on the
    axes. With A = p a^2 / (b^2 - a^2), B = A b^2: u_r = (1 + nu) / E ((1 - 2 nu) A r + B / r),
    sigma_theta = A + B / r^2, sigma_zz = 2 nu A."""
    a, b, p = 1.0, 2.0, 1e6
    square = Mesh.rectangle(1.0, 1.0, 12, 12, element)
    r_ = a + (b - a) * square.nodes[:, 0]
    th = 0.5 * np.pi * square.nodes[:, 1]
    sets = {n: next(iter(square.facets(n).items())) for n in ("left", "bottom", "top")}
    mesh = Mesh.from_arrays(np.c_[r_ * np.cos(th), r_ * np.sin(th)], square.cells, element, sets)
    tube = Elasticity(mesh, E, NU, model="plane_strain").fix("bottom", y=0.0).fix("top", x=0.0)
    res = tube.traction("left", lambda x, y, z: (p * x / np.hypot(x, y), p * y / np.hypot(x, y)))
    res = res.solve()
    A = p * a * a / (b * b - a * a)
    B = A * b * b
    for r in (a, b):
        node = mesh.nearest_node((r, 0.0))
        assert res.u[node, 0] == pytest.approx((1 + NU) / E * ((1 - 2 * NU) * A * r + B / r),
                                               rel=1e-4)
        assert res.stress_component("yy")[node] == pytest.approx(A + B / r ** 2, rel=stress_rel)
    inner = mesh.nearest_node((0.0, a))
    assert res.stress_component("xx")[inner] == pytest.approx(A + B / a ** 2, rel=stress_rel)
    assert res.stress_component("zz")[inner] == pytest.approx(2 * NU * A, rel=2 * stress_rel)


def test_gravity_reaction_balances_weight():
    mesh = Mesh.rectangle(2.0, 1.0, 4, 2)
    r = Elasticity(mesh, E, NU, thickness=0.1, density=7850.0).clamp("bottom").gravity().solve()
    assert r.reaction("bottom") == pytest.approx([0.0, 7850 * 9.81 * 2.0 * 0.1], rel=1e-9)


def test_point_load_and_node_fix():
    mesh = Mesh.rectangle(1.0, 1.0, 1, 1)
    tip = mesh.nearest_node((1.0, 1.0))
    r = (Elasticity(mesh, E, NU).fix(np.array([0, 2]), x=0.0, y=0.0)
         .point_load(tip, np.array([1e3, 0.0])).solve())
    assert r.reactions.sum(axis=0) == pytest.approx([-1e3, 0.0], abs=1e-6)


@pytest.mark.parametrize("make", [lambda ids: iter(ids), lambda ids: (i for i in ids),
                                  lambda ids: map(int, ids)], ids=["iter", "generator", "map"])
def test_fix_nodes_given_once_as_an_iterator_hold_every_component(make):
    # the node list is used for x and for y: an iterator must not run dry after x
    mesh = Mesh.rectangle(2.0, 1.0, 2, 1)
    left = mesh.node_set("left").tolist()
    tip = mesh.nearest_node((2.0, 1.0))
    ref = Elasticity(mesh, E, NU).clamp(left).point_load(tip, (0.0, -1e3)).solve()
    r = Elasticity(mesh, E, NU).fix(make(left), x=0.0, y=0.0).point_load(tip, (0.0, -1e3)).solve()
    assert np.array_equal(r.u, ref.u)
    assert r.reactions[left].sum(axis=0) == pytest.approx([0.0, 1e3], abs=1e-6)


@pytest.mark.parametrize("where", [3, np.int64(3), 2.0])
def test_fix_single_node_number_is_refused_with_a_sentence(rect, where):
    el = Elasticity(rect, E, NU)
    with pytest.raises(TypeError) as e:
        el.fix(where, x=0.0)
    assert str(e.value) == (f"where is a set name or a list of node indices, not "
                            f"{type(where).__name__} {where!r}; for one node give [{where!r}]")
    assert counts(el) == (0, 0)
    with pytest.raises(TypeError) as e:
        Conduction(rect, 1.0).fix(where, 20.0)
    assert str(e.value).startswith("where is a set name or a list of node indices")


def test_static_result_files_and_plot(tmp_path):
    mesh = Mesh.rectangle(10.0, 1.0, 20, 2)
    r = Elasticity(mesh, E, NU).clamp("left").traction("right", (0.0, -1e6)).solve()
    r.write_vtk(tmp_path / "s.vtk")
    back = meshio.read(str(tmp_path / "s.vtk"))
    assert list(back.point_data) == ["displacement", "stress_xx", "stress_yy", "stress_zz",
                                     "stress_yz", "stress_xz", "stress_xy", "von_mises"]
    # the file holds eleven significant digits
    assert np.allclose(back.point_data["displacement"][:, :2], r.u, rtol=1e-9, atol=1e-18)
    assert np.allclose(np.ravel(back.point_data["von_mises"]), r.von_mises, rtol=1e-9)
    png = tmp_path / "s.png"
    ax = r.plot("uy", deformed=20, save=str(png))
    art = ax.collections[0]
    lo, hi = r.u[:, 1].min(), r.u[:, 1].max()
    assert (art.norm.vmin, art.norm.vmax) == pytest.approx((lo, hi))
    with Image.open(png) as im:
        assert im.format == "PNG" and im.info["dpi"] == pytest.approx((150, 150), abs=0.1)
    # deformed by 20 times u: the lowest drawn point is 20 times the tip deflection down
    assert ax.dataLim.intervaly[0] == pytest.approx(20 * lo)


# --- set-up --------------------------------------------------------------------------------

def test_constructor_keeps_values(rect):
    el = Elasticity(rect, 70e9, 0.33, model="plane_strain", thickness=2.0, density=2700)
    assert el.mesh is rect and (el.E, el.nu, el.density) == (70e9, 0.33, 2700)
    assert el.model == "plane_strain" and el._contacts == []
    assert Elasticity(rect, 1, 0).model == "plane_stress"
    assert Elasticity(Mesh.cuboid(1, 1, 1, 1, 1, 1), 1, 0, model="3d").model == "solid"
    core = Elasticity(rect._m, 1, 0)
    assert core.mesh is rect._m


@pytest.mark.parametrize("make, exc, message", [
    (lambda m, b, x: Elasticity("m", E, NU), TypeError, "expected a qorvane.Mesh"),
    (lambda m, b, x: Elasticity(x, E, NU), ValueError,
     "this mesh mixes cell types; the finite element solvers need a single element type"),
    (lambda m, b, x: Elasticity(m, E, NU, model="solid"), ValueError,
     "model 'solid' does not fit a 2D mesh (2D: plane_stress, plane_strain; 3D: solid)"),
    (lambda m, b, x: Elasticity(b, E, NU, model="plane_stress"), ValueError,
     "model 'plane_stress' does not fit a 3D mesh (2D: plane_stress, plane_strain; 3D: solid)"),
    (lambda m, b, x: Elasticity(m, -1.0, NU), ValueError,
     "need E > 0, -1 < nu < 0.5 and thickness > 0"),
    (lambda m, b, x: Elasticity(m, E, 0.5), ValueError,
     "need E > 0, -1 < nu < 0.5 and thickness > 0"),
    (lambda m, b, x: Elasticity(m, E, NU, thickness=0), ValueError,
     "need E > 0, -1 < nu < 0.5 and thickness > 0"),
    (lambda m, b, x: Elasticity(m, "stiff", NU), ValueError, None),
])
def test_constructor_errors(tmp_path, rect, box, make, exc, message):
    path = tmp_path / "mixed.msh"
    path.write_text(MIXED)
    with pytest.raises(exc) as e:
        make(rect, box, Mesh.read(path))
    if message is not None:
        assert str(e.value) == message


def test_fix_records(rect, box):
    el = Elasticity(rect, E, NU)
    assert el.fix("left", y=0.0) is el and counts(el) == (1, 0)
    assert el.fix("left") is el and counts(el) == (1, 0)
    el.fix((0, 1), x=lambda x, y, z: 0.0).fix(range(2), y=np.float32(0))
    el.fix(np.array([3]), x=0, y=0)
    assert counts(el) == (5, 0)
    assert counts(Elasticity(rect, E, NU).clamp("left")) == (2, 0)
    assert counts(Elasticity(box, E, NU).clamp([0, 1])) == (3, 0)


def test_fix_accepts_node_set_or_facet_set():
    m = Mesh.from_arrays([(0, 0), (1, 0), (1, 1), (0, 1)], [[0, 1, 2, 3]], "quad4",
                         facet_sets={"left": ("line2", [[3, 0]])}, node_sets={"pin": [1]})
    r = Elasticity(m, E, NU).fix("left", x=0.0, y=0.0).fix("pin", y=0.0).solve()
    assert r.converged


@pytest.mark.parametrize("load, message", [
    (lambda el: el.traction("right", (0.0, 0.0, -1e6)), "the traction has the z component "
     "-1e+06, which a 2D mesh has no direction for: give 2 components, or 0 for z"),
    (lambda el: el.point_load(5, np.array([1.0, 0.0, 2.5e3])), "the force has the z "
     "component 2500, which a 2D mesh has no direction for: give 2 components, or 0 for z"),
    (lambda el: el.body_force([0.0, 0.0, 7.0]), "the body force has the z component 7, which "
     "a 2D mesh has no direction for: give 2 components, or 0 for z"),
    (lambda el: el.gravity((0.0, 0.0, -9.81), density=1000.0), "the body force has the z "
     "component -9810, which a 2D mesh has no direction for: give 2 components, or 0 for z"),
    # a fourth component was left out unsaid
    (lambda el: el.gravity((0.0, -9.81, 0.0, 5.0), density=1000.0), "the body force has 4 "
     "components (0, -9810, 0, 5000), more than any mesh has directions for: give (x, y)"),
    (lambda el: el.traction("right", [0.0, -1e6, 0.0, 0.0, 1e6]), "the traction has 5 components "
     "(0, -1e+06, 0, 0, 1e+06), more than any mesh has directions for: give (x, y)"),
])
def test_a_load_component_a_2d_mesh_has_no_direction_for_is_refused(rect, load, message):
    # it was dropped: the solve gave the result of no load at all
    el = Elasticity(rect, E, NU).clamp("left")
    with pytest.raises(ValueError) as e:
        load(el)
    assert str(e.value) == message
    assert counts(el) == (2, 0)


def test_a_zero_load_component_beyond_the_dimension_is_accepted(rect):
    def tip(*loads):
        el = Elasticity(rect, E, NU).clamp("left")
        for t, f, b in loads:
            el.traction("right", t).point_load(5, f).body_force(b)
        return el.solve().u.ravel().tolist()

    assert tip(((0.0, -1e6, 0.0), [2e5, 0.0, -0.0], (0.0, 3e4, 0.0))) == pytest.approx(
        tip(((0.0, -1e6), [2e5, 0.0], (0.0, 3e4))), rel=1e-12)


def test_component_beyond_dimension_fails_at_solve(rect):
    el = Elasticity(rect, E, NU).fix("left", z=0.0)
    assert counts(el) == (1, 0)
    with pytest.raises(ValueError) as e:
        el.solve()
    assert str(e.value) == "component 2 invalid for a 2D mesh"


@pytest.mark.parametrize("call, exc, message", [
    (lambda el: el.fix("nope", x=0.0), ValueError,
     "no set named 'nope' (sets: [\"bottom\", \"left\", \"right\", \"top\"])"),
    (lambda el: el.fix([6], x=0.0), ValueError, "node 6 out of range (n_nodes = 6)"),
    (lambda el: el.fix(["a"], x=0.0), ValueError, None),
    (lambda el: el.fix("left", x=None, y="soft"), ValueError, None),
    (lambda el: el.traction("nope", (0.0, 1.0)), ValueError,
     "no facet set named 'nope' (facet sets: [\"bottom\", \"left\", \"right\", \"top\"])"),
    (lambda el: el.point_load(6, (0.0, 1.0)), ValueError, "node 6 out of range"),
    (lambda el: el.point_load(1, lambda x, y, z: (0.0, 1.0)), TypeError, None),
    (lambda el: el.gravity(), ValueError, "give a density (here or in the constructor)"),
    (lambda el: el.temperature(float("inf"), 10.0), ValueError,
     "thermal expansion must be finite"),
    (lambda el: el.temperature(1e-5, [1.0] * 5), ValueError,
     "temperature field has 5 values for 6 nodes"),
    (lambda el: el.orthotropic({"E1": 1e11, "E2": 1e10, "nu12": 0.3}), ValueError,
     "a composite ply needs G12"),
    (lambda el: el.orthotropic({"E1": 1e11, "E2": 1e10, "nu12": 0.3, "G12": 5e9, "Xt": 1e9}),
     ValueError, "give all five ply strengths (Xt, Xc, Yt, Yc, S) or none"),
    (lambda el: el.solver(method="lu"), ValueError,
     "unknown solver method 'lu' (auto, direct, iterative)"),
    (lambda el: el.solver(direct_mb=0), ValueError,
     "direct_mb must be a positive number of megabytes"),
    (lambda el: el.solver(direct_mb=float("inf")), ValueError,
     "direct_mb must be a positive number of megabytes"),
    (lambda el: el.solver(amg_mb=-1), ValueError,
     "amg_mb must be zero or a positive number of megabytes"),
    (lambda el: el.modal(), ValueError, "give a density (here or in the constructor)"),
    (lambda el: el.transient(0.1, 2), ValueError, "give a density (here or in the constructor)"),
    (lambda el: el.transient(0.1, 2, monitor=[(1, "w")]), KeyError, None),
], ids=["no-set", "node-range", "node-text", "value-text", "traction-set", "load-node",
        "load-callable", "gravity", "alpha", "temperature-count", "ply-key", "ply-strengths",
        "method", "direct-zero", "direct-inf", "amg", "modal-density", "transient-density",
        "monitor-first"])
def test_setup_errors(rect, call, exc, message):
    assert_refused_unchanged(Elasticity(rect, E, NU), call, exc, message)


def test_fix_refused_keeps_none_of_its_components(rect):
    el = Elasticity(rect, E, NU)
    for bad in ({"x": 0.0, "y": "soft"}, {"x": 0.0, "y": float("nan")}):
        with pytest.raises(ValueError):
            el.fix("left", **bad)
        assert counts(el) == (0, 0)
    with pytest.raises(ValueError):
        el.fix([0, rect.n_nodes], x=0.0, y=0.0)
    assert counts(el) == (0, 0)


# The supports are sound: a run cut off by its iteration limit named rigid-body modes.
def test_linear_solver_stopped_at_its_limit_names_the_limit(rect):
    el = Elasticity(rect, E, NU).fix("left", x=0.0, y=0.0).traction("right", (0.0, 1.0))
    el.solver(method="iterative", max_iter=2, rtol=1e-30)
    with pytest.raises(ValueError, match=r"^linear solver failed \(2 iterations, .*\(NOT converged\)\): "
                                         r"the iterative solver stopped at its limit of 2 iterations; "
                                         r"raise max_iter or choose the direct solver$"):
        el.solve()


@pytest.mark.parametrize("load, where", [
    (None, "for the initial acceleration"),
    (lambda t: 1.0 if t > 0.0 else 0.0, r"at step 1 \(t = 0\.0001\)"),
], ids=["start", "first-step"])
def test_transient_solve_at_its_limit_is_refused_not_stepped_on(rect, load, where):
    # the displacement of an unfinished solve came back as the transient answer
    el = Elasticity(rect, E, NU, density=7800.0).fix("left", x=0.0, y=0.0)
    el.traction("right", (0.0, -1e6)).solver(method="iterative", max_iter=2)
    with pytest.raises(ValueError, match=r"^linear solver failed " + where + r" of the transient "
                                         r"analysis \(2 iterations, .*NOT converged\)\); allow "
                                         r"more iterations or solve directly$"):
        el.transient(1e-4, 5, load=load)


@pytest.mark.parametrize("method", ["auto", "direct"])
def test_a_slender_beam_is_solved_by_its_factor_alone(method):
    # Aspect 100: the factor's answer is backward stable, yet its relative
    # residual (3e-8) stays above what a residual test would accept.
    el = Elasticity(Mesh.cuboid(100.0, 1.0, 1.0, 100, 2, 2), 200e3, NU)
    el.fix("left", x=0.0, y=0.0, z=0.0).traction("right", (0.0, -1.0, 0.0)).solver(method=method)
    r = el.solve()
    assert (r.solver, r.preconditioner, r.iterations, r.converged) == ("direct", "", 0, True)
    assert r.residual > 1e-8
    # tip deflection of a clamped beam under its end load, F L^3 / (3 E I)
    assert r.u[:, 1].min() == pytest.approx(-1.0 * 100.0 ** 3 / (3 * 200e3 / 12), rel=0.05)


def test_clear_keeps_material(rect):
    ply = {"E1": 140e9, "E2": 10e9, "nu12": 0.3, "G12": 5e9}
    el = Elasticity(rect, E, NU).orthotropic(ply, 30.0).clamp("left").traction("right", (1e6, 0))
    stiff_iso = Elasticity(rect, E, NU).clamp("left").traction("right", (1e6, 0)).solve()
    ortho = el.solve()
    assert el.clear() is el
    assert repr(el).endswith("0 constraints, 0 tractions)")
    again = el.clamp("left").traction("right", (1e6, 0)).solve()
    assert np.allclose(again.u, ortho.u) and not np.allclose(again.u, stiff_iso.u)
    back = el.orthotropic(None, 30.0).solve()
    assert np.allclose(back.u, stiff_iso.u)


def test_gravity_and_body_force(rect):
    el = Elasticity(rect, E, NU, density=1000.0).clamp("bottom")
    a = el.gravity().solve().reaction("bottom")
    b = el.gravity(density=2000.0).solve().reaction("bottom")
    assert b == pytest.approx(2 * a)
    el.density = 500.0
    assert el.gravity((0.0, -10.0)).solve().reaction("bottom")[1] == pytest.approx(500 * 10 * 2)
    none = Elasticity(rect, E, NU, density=1000.0).clamp("bottom").gravity().body_force((0, 0))
    assert np.allclose(none.solve().u, 0.0)


def test_solver_settings_chain(rect):
    el = Elasticity(rect, E, NU)
    assert el.solver() is el
    assert el.solver(method="direct", incompatible_modes=False, bubble=True) is el


def test_repeated_solves_are_equal(rect):
    el = Elasticity(rect, E, NU).clamp("left").traction("right", lambda x, y, z: (0.0, -y))
    assert np.array_equal(el.solve().u, el.solve().u)


def test_callable_error_propagates(rect):
    el = Elasticity(rect, E, NU).clamp("left").traction("right", lambda x, y, z: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        el.solve()


# --- argument handling of the analyses (recorded, no solver) -------------------------------

class Recorder:
    """Stands in for the solver-library problem and records every call."""

    def __init__(self, mesh):
        self.calls = []
        self.n, self.dim = mesh.n_nodes, mesh.dim

    def _zeros(self, *shape):
        return _bytes(np.zeros(shape))

    def modal(self, *a):
        self.calls.append(("modal", a))
        return {"frequency_hz": [1.0], "omega": [6.28], "shapes": [self._zeros(self.n, self.dim)],
                "iterations": 1, "converged": True}

    def buckling(self, *a):
        self.calls.append(("buckling", a))
        return {"load_factors": [2.0], "shapes": [self._zeros(self.n, self.dim)],
                "iterations": 1, "converged": True}

    def transient(self, *a):
        self.calls.append(("transient", a))
        return {"times": [0.0], "history": [[0.0]] * len(a[5]), "u": self._zeros(self.n, self.dim),
                "v": self._zeros(self.n, self.dim), "frame_times": [], "frames": b""}

    def _incremental(self, name, a):
        self.calls.append((name, a))
        return {"u": self._zeros(self.n, self.dim), "steps": [], "converged": True, "history": []}

    def plastic(self, *a):
        return self._incremental("plastic", a)

    def creep(self, *a):
        return self._incremental("creep", a)

    def large_deformation(self, *a):
        return self._incremental("large_deformation", a)

    def set_orthotropic(self, *a):
        self.calls.append(("set_orthotropic", a))


@pytest.fixture
def recorded(rect):
    el = Elasticity(rect, E, NU, density=7850)
    el._p = Recorder(rect)
    return el


def test_modal_and_buckling_arguments(recorded):
    r = recorded.modal()
    assert isinstance(r, model.ModalResult) and r.mesh is recorded.mesh
    assert recorded._p.calls[-1] == ("modal", (7850.0, 6))
    recorded.modal(3.0, density=1000)
    assert recorded._p.calls[-1] == ("modal", (1000.0, 3))
    assert isinstance(recorded.buckling(), model.BucklingResult)
    assert recorded._p.calls[-1] == ("buckling", (4,))


def test_transient_arguments(recorded):
    load = lambda t: 1.0  # noqa: E731
    r = recorded.transient(1e-3, 10.0, rayleigh=[0.1, 0.2], load=load,
                           monitor=[(2, "y"), (3, 0)], snapshots=5.0)
    name, a = recorded._p.calls[-1]
    assert name == "transient"
    assert a == (7850.0, 1e-3, 10, (0.1, 0.2), load, [5, 6], 5)
    assert type(a[2]) is int and type(a[6]) is int
    assert list(r.history) == [(2, 1), (3, 0)]
    recorded.transient(1e-3, 1)
    assert recorded._p.calls[-1][1][3:] == ((0.0, 0.0), None, [], 0)


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("run, message", [
    (lambda el: el.modal(3, density=NAN), "the density must be a positive finite number (got nan)"),
    (lambda el: el.modal(3, density=-7850), "the density must be a positive finite number (got -7850.0)"),
    (lambda el: el.modal(3, density=0), "the density must be a positive finite number (got 0.0)"),
    (lambda el: el.transient(1e-3, 5, density=INF),
     "the density must be a positive finite number (got inf)"),
    (lambda el: el.transient(NAN, 5), "the time step dt must be a positive finite number (got nan)"),
    (lambda el: el.transient(0, 5), "the time step dt must be a positive finite number (got 0.0)"),
    (lambda el: el.transient(-1e-3, 5), "the time step dt must be a positive finite number (got -0.001)"),
    (lambda el: el.transient("1e400", 5), "the time step dt must be a positive finite number (got inf)"),
])
def test_a_density_or_time_step_that_gives_no_motion_is_refused_naming_it(recorded, run, message):
    # NaN frequencies, infinite ones and times running backwards were returned as results
    with pytest.raises(ValueError) as e:
        run(recorded)
    assert str(e.value) == message
    assert recorded._p.calls == []


def test_a_zero_or_negative_density_of_the_constructor_is_refused_at_the_dynamic_run(rect):
    el = Elasticity(rect, E, NU, density=0.0)
    el._p = Recorder(rect)
    with pytest.raises(ValueError, match=r"^the density must be a positive finite number \(got 0.0\)$"):
        el.modal()
    assert el._p.calls == []
    el.modal(2, density=1000)
    assert el._p.calls == [("modal", (1000.0, 2))]


@pytest.mark.parametrize("kw, message", [
    ({"yield_stress": NAN}, "the yield stress must be finite, not NaN or infinite (got nan)"),
    ({"yield_stress": "1e400"}, "the yield stress must be finite, not NaN or infinite (got inf)"),
    ({"hardening": NAN}, "the hardening modulus must be finite, not NaN or infinite (got nan)"),
    ({"hardening": -INF}, "the hardening modulus must be finite, not NaN or infinite (got -inf)"),
])
def test_a_plastic_run_with_a_yield_stress_or_hardening_that_is_not_finite_is_refused(
        recorded, kw, message):
    # a NaN yield stress never yields: the elastic answer was returned as converged
    args = dict({"yield_stress": 250e6, "load_factors": [1.0]}, **kw)
    with pytest.raises(ValueError) as e:
        recorded.plastic(**args)
    assert str(e.value) == message
    assert recorded._p.calls == []


def test_nonlinear_arguments(recorded):
    recorded.plastic(250e6, (np.float64(0.5), 1), hardening=1e9, monitor=[(5, "y")])
    assert recorded._p.calls[-1] == ("plastic", (250e6, [0.5, 1.0], 1e9, [11], 1e-08, 30))
    assert all(type(f) is float for f in recorded._p.calls[-1][1][1])
    recorded.large_deformation([0.5, 1.0], monitor=[(5, "y")], max_newton=5.0)
    assert recorded._p.calls[-1] == ("large_deformation", ([0.5, 1.0], [11], 1e-09, 5))
    with pytest.raises(TypeError):
        recorded.plastic(250e6)
    with pytest.raises(TypeError):
        recorded.plastic(250e6, 1.0)


@pytest.mark.parametrize("times, spd, decades, expected", [
    (100, 4, 2, [100 * 10 ** (-2 + j / 4) for j in range(9)]),
    ([1, 2.5, 7], 16, 6, [1.0, 2.5, 7.0]),
])
def test_creep_time_grid(recorded, times, spd, decades, expected):
    recorded.creep(1e-20, 3, times, steps_per_decade=spd, decades=decades)
    passed = recorded._p.calls[-1][1][2]
    assert passed == pytest.approx(expected) and all(type(t) is float for t in passed)


@pytest.mark.parametrize("times", [1000.0, np.float64(1000.0)])
def test_creep_default_grid(recorded, times):
    recorded.creep(1e-20, 3.0, times, m=0.5)
    a = recorded._p.calls[-1][1]
    grid = a[2]
    assert len(grid) == 97 and grid[0] == pytest.approx(1e-3) and grid[-1] == 1000.0
    assert grid[1] / grid[0] == pytest.approx(10 ** (1 / 16))
    assert a[:2] == (1e-20, 3.0) and a[3:] == (0.5, [], 1e-09, 30)


def test_orthotropic_passes_the_ply_dict(recorded):
    recorded.orthotropic({"E1": "1.4e11", "E2": 1e10, "nu12": 0.3, "G12": 5e9, "E3": None}, 15)
    name, (ply, angle) = recorded._p.calls[-1]
    assert ply == {"E1": 1.4e11, "E2": 1e10, "nu12": 0.3, "G12": 5e9} and angle == 15.0
    recorded.orthotropic(None, 30)
    assert recorded._p.calls[-1] == ("set_orthotropic", (None, 0.0))


# --- analyses on the solver library --------------------------------------------------------

# the run of the old code never returned to Python: the ini's time limit ends it by a thread
@pytest.mark.timeout(300, method="thread")
@pytest.mark.parametrize("analysis", ["modal", "buckling"])
def test_a_thousand_modes_of_a_small_part_are_its_lowest_modes(analysis):
    """1000 modes of a part of 2,160 free dofs: LOBPCG's Rayleigh-Ritz on
    thousands of vectors never ended; the modes come densely, the first as
    the iteration finds them."""
    mesh = Mesh.cuboid(2.4, 0.5, 0.4, 24, 5, 4, element="hex8")
    el = Elasticity(mesh, E, NU, density=7850.0).clamp("left")
    if analysis == "modal":
        r, few = el.modal(1000), el.modal(20)
        values, first = r.frequencies, few.frequencies
        assert len(values) == 1000
    else:
        el.traction("right", (-1e6, 0.0, 0.0))
        r, few = el.buckling(1000), el.buckling(20)
        values, first = r.load_factors, few.load_factors
        assert 20 < len(values) <= 1000 and np.all(values > 0)
    assert r.converged and len(r.shapes) == len(values)
    assert np.all(np.isfinite(values)) and np.all(np.diff(values) >= 0)
    assert values[:20] == pytest.approx(first, rel=1e-9)
    assert np.abs(r.shapes[0]).max() == pytest.approx(np.abs(few.shapes[0]).max(), rel=1e-7)
    assert np.all(np.isfinite(r.shapes[-1]))


def test_many_modes_of_a_slender_held_part_keep_the_lowest_frequencies_digits():
    """150 modes of a slender bar (1,200 free dofs, f_max / f_1 about 6,500) come densely:
    on the mass's factor the first frequency lost the digits of (f_max / f_1)^2 (1.6e-7
    from the iteration's); on the stiffness's it keeps them as the iteration does."""
    mesh = Mesh.cuboid(10.0, 0.1, 0.1, 100, 1, 1, element="hex8")
    el = Elasticity(mesh, E, NU, density=7850.0).clamp("left")
    many, few = el.modal(150), el.modal(10)
    assert many.converged and len(many.frequencies) == 150
    assert many.frequencies[:10] == pytest.approx(few.frequencies, rel=5e-8)


# the old code's rotations on 2,220 rows ran past ten minutes
@pytest.mark.timeout(300, method="thread")
def test_modes_beyond_the_iteration_beside_free_motions_are_the_lowest_modes():
    """1200 modes of a part held by one component on one face (2,220 free dofs, three
    free motions): the iteration's subspace does not fit beside the motions, and the
    modes come densely by Householder and QL, the first as the iteration finds them."""
    mesh = Mesh.cuboid(2.4, 0.5, 0.4, 24, 5, 4, element="hex8")
    el = Elasticity(mesh, E, NU, density=7850.0).fix("left", x=0.0)
    r, few = el.modal(1200), el.modal(23)
    assert r.converged and len(r.frequencies) == 1200 and len(r.shapes) == 1200
    assert len(r.free_motions) == 3 and np.all(r.frequencies[:3] == 0.0)
    assert r.frequencies[3:23] == pytest.approx(few.frequencies[3:], rel=1e-9)
    assert np.all(np.isfinite(r.frequencies)) and np.all(np.diff(r.frequencies) >= 0)
    assert np.all(np.isfinite(r.shapes[-1]))


@needs("modal")
def test_modal_cantilever_first_frequency(tmp_path):
    mesh = Mesh.rectangle(10.0, 1.0, 40, 4, element="quad9")
    el = Elasticity(mesh, E, NU, density=7850.0).clamp("left")
    r = el.modal(3)
    # Euler-Bernoulli: f1 = (1.8751^2 / 2 pi) sqrt(E I / (rho A L^4)), a little above Timoshenko
    f1 = 1.8751 ** 2 / (2 * np.pi) * np.sqrt(E / 12 / (7850 * 10 ** 4))
    assert r.frequencies[0] == pytest.approx(f1, rel=0.03)
    assert len(r.shapes) == 3 and r.shapes[0].shape == (mesh.n_nodes, 2)
    r.write_vtk(tmp_path / "m.vtk")
    back = meshio.read(str(tmp_path / "m.vtk"))
    assert list(back.point_data) == ["mode_1", "mode_2", "mode_3"]
    assert np.allclose(back.point_data["mode_2"][:, :2], r.shapes[1], rtol=1e-9,
                       atol=1e-12 * np.abs(r.shapes[1]).max())
    png = tmp_path / "m.png"
    ax = r.plot(save=str(png))
    mag = np.linalg.norm(r.shapes[0], axis=1)
    art = ax.collections[0]
    assert (art.norm.vmin, art.norm.vmax) == pytest.approx((mag.min(), mag.max()))
    assert ax.get_title() == f"mode 1: {r.frequencies[0]:.6g} Hz"
    # drawn with its tip moved by a tenth of the beam length
    assert ax.dataLim.height == pytest.approx(1.0 + 1.0, rel=0.05)
    with Image.open(png) as im:
        assert im.format == "PNG" and im.info["dpi"] == pytest.approx((150, 150), abs=0.1)
    with pytest.raises(ValueError) as e:
        Elasticity(mesh, E, NU, density=1.0).modal()
    assert str(e.value) == ("modal analysis without constraints would return rigid-body "
                            "modes; fix at least one set")


@needs("buckling")
def test_buckling_needs_compression(rect):
    el = Elasticity(rect, E, NU).clamp("left").traction("right", (1e6, 0.0))
    with pytest.raises(ValueError) as e:
        el.buckling()
    assert str(e.value) == ("no positive buckling load factor: the reference load produces "
                            "no compression")


@needs("transient")
def test_transient_refuses_thermal_strain(rect):
    el = Elasticity(rect, E, NU, density=7850).clamp("left").temperature(12e-6, 10.0)
    with pytest.raises(ValueError) as e:
        el.transient(1e-4, 2)
    assert str(e.value) == ("thermal strain is available in linear static and buckling "
                            "analyses, not in transient analysis")
    ok = Elasticity(rect, E, NU, density=7850).clamp("left").temperature(0.0, 10.0)
    assert ok.transient(1e-4, 2, monitor=[(2, "y")]).times.shape == (3,)
    with pytest.raises(ValueError, match=r"^expected tuple of length 2, but got tuple of length 3$"):
        ok.transient(1e-4, 2, rayleigh=(0, 0, 0))
    with pytest.raises(ValueError, match=r"^monitored dof 12 out of range \(12 dofs\)$"):
        ok.transient(1e-4, 2, monitor=[(6, 0)])


@needs("buckling")
def test_buckling_of_a_clamped_column(tmp_path):
    # clamped at the bottom, free on top: P_cr = pi^2 E I / (4 L^2)
    h, L = 0.2, 10.0
    mesh = Mesh.rectangle(h, L, 2, 40, "quad9")
    el = Elasticity(mesh, E, NU).clamp("bottom").traction("top", (0.0, -1e6))
    r = el.buckling(2)
    p_cr = np.pi ** 2 * E * h ** 3 / 12 / (4 * L ** 2)
    assert r.load_factors[0] * 1e6 * h == pytest.approx(p_cr, rel=0.03)
    assert len(r.shapes) == 2 and r.shapes[0].shape == (mesh.n_nodes, 2)
    r.write_vtk(tmp_path / "b.vtk")
    assert list(meshio.read(str(tmp_path / "b.vtk")).point_data) == [
        "buckling_mode_1", "buckling_mode_2"]


@needs("transient")
def test_transient_step_load_doubles_the_static_deflection():
    mesh = Mesh.rectangle(10.0, 1.0, 20, 2, "quad9")
    el = Elasticity(mesh, E, NU, density=7850.0).clamp("left").traction("right", (0.0, -1e5))
    static = -el.solve().u[:, 1].min()
    tip = mesh.nearest_node((10.0, 0.5))
    period = 1.0 / (1.8751 ** 2 / (2 * np.pi) * np.sqrt(E / 12 / (7850 * 10 ** 4)))
    r = el.transient(period / 60, 60, monitor=[(tip, "y")], snapshots=6)
    h = r.history[(tip, "y")]
    assert h[0] == 0.0 and len(h) == len(r.times) == 61
    assert -h.min() == pytest.approx(2 * static, rel=0.1)
    assert r.frames.shape == (len(r.frame_times), mesh.n_nodes, 2) and r.frame_times[0] == 0.0


@needs("plastic")
def test_plastic_bar_carries_the_yield_force():
    sy, L, h = 250e6, 1.0, 0.1
    mesh = Mesh.rectangle(L, h, 10, 2)
    right = mesh.node_set("right")
    el = Elasticity(mesh, E, NU).fix("left", x=0.0).fix([0], y=0.0).fix("right", x=3e-3)
    r = el.plastic(sy, np.linspace(0.1, 1.0, 10), monitor=[(n, "x") for n in right])
    assert r.converged and len(r.steps) == 10
    force = sum(r.reaction_history[(n, "x")][-1] for n in right)
    assert force == pytest.approx(sy * h, rel=1e-3)
    first = sum(r.reaction_history[(n, "x")][0] for n in right)
    assert first == pytest.approx(E * 3e-4 * h, rel=1e-3)        # still elastic
    assert r.eq_plastic_strain.shape == (mesh.n_cells,) and r.eq_creep_strain is None
    assert r.eq_plastic_strain == pytest.approx(3e-3 - sy / E, rel=1e-2)


@needs("creep")
def test_creep_of_a_bar_under_constant_stress():
    A, n, s, t_end = 1e-30, 3.0, 100e6, 1000.0
    mesh = Mesh.rectangle(1.0, 0.1, 10, 2)
    tip = mesh.nearest_node((1.0, 0.0))
    el = Elasticity(mesh, E, NU).fix("left", x=0.0).fix([0], y=0.0).traction("right", (s, 0))
    r = el.creep(A, n, t_end, monitor=[(tip, "x")], steps_per_decade=4, decades=3)
    assert r.converged and r.times[-1] == pytest.approx(t_end)
    assert r.displacement_history[(tip, 0)][-1] == pytest.approx(s / E + A * s ** n * t_end,
                                                                 rel=1e-3)
    assert r.eq_creep_strain == pytest.approx(A * s ** n * t_end, rel=1e-3)


@needs("large_deformation")
def test_large_deformation_agrees_with_linear_for_small_loads():
    mesh = Mesh.rectangle(10.0, 1.0, 20, 2, "quad9")
    # a tip deflection of 1/5000 of the length: geometric effects far below the tolerance
    el = Elasticity(mesh, E, NU).clamp("left").traction("right", (0.0, -1e5))
    tip = mesh.nearest_node((10.0, 0.5))
    lin = el.solve().u[tip, 1]
    root = [int(n) for n in mesh.node_set("left")]
    r = el.large_deformation([0.5, 1.0], monitor=[(tip, "y")] + [(n, "y") for n in root])
    assert r.converged and r.load_factors.tolist() == [0.5, 1.0]
    assert r.displacement_history[(tip, "y")][-1] == pytest.approx(lin, rel=1e-3)
    # a free dof carries no reaction; the clamped root carries the whole load
    assert abs(r.reaction_history[(tip, "y")][-1]) < 1e-6 * 1e5
    assert sum(r.reaction_history[(n, "y")][-1] for n in root) == pytest.approx(1e5, rel=1e-8)
    assert sum(r.reaction_history[(n, "y")][0] for n in root) == pytest.approx(0.5e5, rel=1e-8)
    assert r.stress.shape == (mesh.n_cells, 6) and r.von_mises.shape == (mesh.n_cells,)


PLY = {"E1": 140e9, "E2": 10e9, "nu12": 0.3, "G12": 5e9}


@needs("modal", "buckling", "transient", "plastic", "creep", "large_deformation")
@pytest.mark.parametrize("setup, run, message", [
    ("thermal", lambda el: el.transient(1e-4, 2),
     "thermal strain is available in linear static and buckling analyses, not in transient "
     "analysis"),
    ("thermal", lambda el: el.plastic(250e6, [1.0]),
     "thermal strain is available in linear static and buckling analyses, not in plastic "
     "analysis"),
    ("thermal", lambda el: el.creep(1e-30, 3, [1.0]),
     "thermal strain is available in linear static and buckling analyses, not in creep "
     "analysis"),
    ("thermal", lambda el: el.large_deformation([1.0]),
     "thermal strain is available in linear static and buckling analyses, not in "
     "large-deformation analysis"),
    ("ortho", lambda el: el.plastic(250e6, [1.0]), "plastic analysis needs an isotropic material"),
    ("ortho", lambda el: el.creep(1e-30, 3, [1.0]), "creep analysis needs an isotropic material"),
    ("ortho", lambda el: el.large_deformation([1.0]),
     "large-deflection analysis needs an isotropic material"),
    ("ortho-thermal", lambda el: el.plastic(250e6, [1.0]),
     "thermal strain is available in linear static and buckling analyses, not in plastic "
     "analysis"),
    ("plain", lambda el: el.plastic(250e6, [1.0], monitor=[(6, "x")]),
     "monitored dof 12 out of range (12 dofs)"),
    ("plain", lambda el: el.creep(1e-30, 3, [1.0], monitor=[(7, 1)]),
     "monitored dof 15 out of range (12 dofs)"),
    ("plain", lambda el: el.large_deformation([1.0], monitor=[(6, 0)]),
     "monitored dof 12 out of range (12 dofs)"),
    ("plain", lambda el: el.transient(1e-4, 2, rayleigh=[0.0, 0.0, 0.0]),
     "expected tuple of length 2, but got tuple of length 3"),
    ("free", lambda el: el.modal(), "modal analysis without constraints would return "
     "rigid-body modes; fix at least one set"),
    ("z", lambda el: el.modal(), "component 2 invalid for a 2D mesh"),
], ids=["transient-thermal", "plastic-thermal", "creep-thermal", "large-thermal",
        "plastic-ortho", "creep-ortho", "large-ortho", "thermal-before-ortho",
        "plastic-dof", "creep-dof", "large-dof", "rayleigh", "modal-free", "component"])
def test_analysis_errors(rect, setup, run, message):
    el = Elasticity(rect, E, NU, density=7850.0)
    if setup != "free":
        el.clamp("left").traction("right", (1e6, 0.0))
    if setup == "z":
        el.fix("left", z=0.0)
    if setup in ("thermal", "ortho-thermal"):
        el.temperature(12e-6, 10.0)
    if setup in ("ortho", "ortho-thermal"):
        el.orthotropic(PLY)
    before = repr(el)
    with pytest.raises(ValueError) as e:
        run(el)
    assert str(e.value) == message
    assert repr(el) == before


@needs("modal", "buckling", "transient")
def test_one_setup_serves_every_analysis(rect):
    el = Elasticity(rect, E, NU, density=7850.0).clamp("left").traction("right", (-1e6, 0.0))
    a, b = el.solve(), el.solve()
    assert np.array_equal(a.u, b.u)
    assert len(el.modal().frequencies) <= 6 and isinstance(el.buckling(1), model.BucklingResult)
    assert el.transient(1e-5, 3, rayleigh=[0.0, 1e-6]).times.shape == (4,)
    el.temperature(12e-6, 10.0)
    heated = el.buckling(1).load_factors[0]
    assert heated != pytest.approx(el.temperature(0.0, 0.0).buckling(1).load_factors[0])
    el.orthotropic(PLY).orthotropic(None)
    assert el.plastic(250e6, [1.0]).converged


@needs("transient")
def test_transient_load_callable_error_propagates(rect):
    el = Elasticity(rect, E, NU, density=7850.0).clamp("left").traction("right", (0.0, 1e3))

    def load(t):
        raise RuntimeError("load table ends")

    with pytest.raises(RuntimeError, match="load table ends"):
        el.transient(1e-4, 3, load=load)


@pytest.mark.parametrize("young, traction, words", [
    # solved at the stiffness's own scale, the displacement of 1e314 m overflows scaled back
    (1e-308, 1e6, r"^the displacement is not finite \(NaN or infinite\)"),
])
def test_a_solution_beyond_double_precision_is_an_error_not_a_result(young, traction, words):
    # the factor's answer (NaN, or A x overflowing) cannot be judged: no result
    # full of NaN is handed back as converged (a function's values pass by the refusal of
    # constant loads past the arithmetic's range)
    mesh = Mesh.rectangle(1.0, 1.0, 4, 4, "quad4")
    p = Elasticity(mesh, young, 0.3, model="plane_stress")
    p.fix("left", x=0.0, y=0.0)
    p.traction("right", lambda x, y, z: (traction, 0.0))
    with pytest.raises(ValueError, match=words):
        p.solve()


def test_a_traction_near_the_largest_double_is_solved_as_a_scaled_one():
    # a function's traction of 1e308 Pa failed as "linear solver failed (0 iterations, ..."
    # (its right-hand side's squares overflowed); its displacement of 5e296 m is within the
    # doubles (the stresses at the corners are not: the window refuses them as overflowing)
    def solved(traction):
        p = Elasticity(Mesh.rectangle(1.0, 1.0, 4, 4, "quad4"), 210e9, 0.3, model="plane_stress")
        p.fix("left", x=0.0, y=0.0)
        p.traction("right", lambda x, y, z: (traction, 0.0))
        return p.solve().u
    one, far = solved(1e6), solved(1e308)
    assert np.all(np.isfinite(far))
    assert np.abs(far / 1e302 - one).max() <= 1e-12 * np.abs(one).max()


@pytest.mark.parametrize("call, what", [
    (lambda el: el.traction("right", -1e6), "the traction"),
    (lambda el: el.traction("right", np.float64(-1e6)), "the traction"),
    (lambda el: el.traction("right", "0, -1e6"), "the traction"),
    (lambda el: el.body_force(9.81), "the body force"),
    (lambda el: el.point_load(3, -1e3), "the force"),
])
def test_a_number_for_a_vector_is_refused_with_a_sentence(call, what):
    el = Elasticity(Mesh.rectangle(1.0, 1.0, 2, 2), E, NU)
    with pytest.raises(TypeError, match="^" + what + r" is a vector of components \(x, y\) or "
                       r"\(x, y, z\), not .*; for example \(0.0, -1e6\)$"):
        call(el)
    assert counts(el) == (0, 0)


def _bar_fixed_left():
    return Elasticity(Mesh.rectangle(1.0, 0.1, 20, 2, element="quad4"), 2e11, 0.3).fix(
        "left", x=0.0, y=0.0)


# Values past the arithmetic's range failed the solve as "linear solver failed ... NaN ...;
# check constraints for rigid-body modes", the supports being sound.
@pytest.mark.parametrize("load, sentence", [
    (lambda m: m.fix("right", x=1e300),
     "Set 'right': the prescribed displacement x of 1e+300 is too large to compute with"),
    (lambda m: m.traction("right", (0.0, -1.7e308)),
     "Set 'right': the traction y of -1.7e+308 is too large to compute with"),
    (lambda m: m.point_load(3, (1e200, 0.0)),
     "Node 3: the force x of 1e+200 is too large to compute with"),
    (lambda m: m.body_force((float("nan"), 0.0)),
     "Whole part: the body force x is nan, not a finite number"),
])
def test_loads_past_the_arithmetic_are_refused_naming_value_and_boundary(load, sentence):
    with pytest.raises(ValueError) as err:
        load(_bar_fixed_left())
    assert str(err.value).startswith(sentence)


@pytest.mark.parametrize("load, most", [
    (lambda m: m.traction("right", (1e-300, 0.0)), 0.0),  # underflows: no load
    # a function's loads reach the solver, which scales them (5e-301 m under 1e-300 Pa)
    (lambda m: m.traction("right", lambda x, y, z: (1e-300, 0.0)), 4.99e-312),
    (lambda m: m.fix("right", x=1e-12), 1e-12),
    (lambda m: m.traction("right", (1e12, 0.0)), None),
])
def test_tiny_and_ordinary_loads_solve(load, most):
    m = _bar_fixed_left()
    load(m)
    try:
        u = np.abs(m.solve().u).max()
    except ValueError as e:
        pytest.fail(str(e))
    assert np.isfinite(u)
    if most is not None:
        assert u == pytest.approx(most, rel=1e-3 if most < 1e-300 else 1e-9, abs=0.0)


# A column 2e-5 wide and 10 km tall in one row of cells: round-off in the stiffness of cells
# of aspect ratio 2.5e7 failed the factorisation with its pivot text alone (the static solve
# with its iteration's limit and the advice to check the supports).
@pytest.mark.parametrize("analysis, detail", [
    (lambda m: m.solve(), r"\(linear solver failed \(50000 iterations, .*\(NOT converged\)\)\)"),
    (lambda m: m.modal(4), r"\(matrix is not positive definite \(pivot .*\) at column \d+\)"),
    (lambda m: m.buckling(2), r"\(matrix is not positive definite \(pivot .*\) at column \d+\)"),
    # the window's plastic, creep and large-deformation runs showed the pivot text alone
    (lambda m: m.plastic(2.5e8, [1.0]),
     r"\(matrix is not positive definite \(pivot .*\) at column \d+\)"),
    (lambda m: m.creep(1e-20, 3.0, 10.0, decades=1, steps_per_decade=2),
     r"\(matrix is not positive definite \(pivot .*\) at column \d+\)"),
    (lambda m: m.large_deformation([1.0]),
     r"\(matrix is not positive definite \(pivot .*\) at column \d+\)"),
])
def test_a_failed_solve_on_stretched_cells_names_the_mesh(analysis, detail):
    mesh = Mesh.rectangle(2e-5, 1e4, 1, 20, element="quad9")
    m = Elasticity(mesh, 2e11, 0.3, density=8000.0).clamp("bottom").fix("left", x=0.0)
    m.traction("top", (0.0, -1e6)).solver(method="direct")
    with pytest.raises(ValueError, match="^The stiffness of this mesh could not be solved "
                       + detail + r": its most stretched cell has an aspect ratio of 2.5e\+07 "
                       r"\(longest over shortest edge\) and its worst shape quality is 1 .*"
                       r"Mesh again with cells of more equal sides"):
        analysis(m)


# A thermal strain or a prescribed displacement is no load to refuse, and on a modulus of 2^900
# times steel its right-hand side (1e279 with the stiffness brought near 1) overflowed the
# conjugate gradients' sums of squares: "linear solver failed (50000 iterations, relative
# residual NaN ...)".
@pytest.mark.parametrize("method", ["direct", "iterative"])
@pytest.mark.parametrize("given", ["thermal strain", "prescribed displacement"])
@pytest.mark.parametrize("shift", [900, -1000])
def test_strains_and_displacements_given_on_moduli_far_from_one(given, method, shift):
    def solved(f):
        m = Elasticity(Mesh.cuboid(1.0, 0.2, 0.2, 6, 2, 2, element="hex8"), 2.1e11 * f, 0.3)
        m.clamp("left").solver(method=method)
        if given == "thermal strain":
            m.temperature(1.2e-5, 100.0)
        else:
            m.fix("right", y=-1e-4)
        return m.solve().u
    ordinary = solved(1.0)
    u = solved(2.0 ** shift)
    assert np.abs(u - ordinary).max() <= 1e-12 * np.abs(ordinary).max()


SUBNORMAL_MODULUS = ("the stiffness matrix underflows the range of a double (the elastic modulus "
                     "of 1e-310 Pa is below the smallest normal double, about 2.2e-308)")


@pytest.mark.parametrize("load", [
    lambda m: m.traction("right", (1e-3, 0.0)),
    lambda m: m.fix("right", x=1e-3),
])
def test_a_modulus_below_the_normal_doubles_is_refused_naming_it(load):
    # refused as "the stiffness times the prescribed displacements and thermal strains is not
    # finite" though none was given (as modal and buckling refuse it); a normal one solves
    with pytest.raises(ValueError) as err:
        load(Elasticity(Mesh.rectangle(1.0, 0.2, 4, 2), 1e-310, 0.3).fix("left", x=0.0, y=0.0)).solve()
    assert str(err.value) == SUBNORMAL_MODULUS
    u = load(Elasticity(Mesh.rectangle(1.0, 0.2, 4, 2), 2.3e-308, 0.3).fix("left", x=0.0, y=0.0)).solve().u
    assert np.all(np.isfinite(u)) and np.abs(u).max() > 0.0


@pytest.mark.parametrize("shift", [600, -600])
@pytest.mark.parametrize("solid", [False, True])
def test_an_orthotropic_ply_of_moduli_far_from_one_is_the_scaled_ply(solid, shift):
    # its compliance's products underflowed (overflowed): refused as "the Poisson ratios give a
    # stiffness that is not positive definite", the Poisson ratios being those of PLY
    def solved(f):
        ply = {"E1": 140e9 * f, "E2": 10e9 * f, "nu12": 0.3, "G12": 5e9 * f}
        if solid:
            m = Elasticity(Mesh.cuboid(1.0, 0.2, 0.2, 6, 2, 2, element="hex8"), E, NU).clamp("left")
        else:
            m = Elasticity(Mesh.rectangle(1.0, 0.2, 8, 2), E, NU, model="plane_stress").fix(
                "left", x=0.0, y=0.0)
        return m.orthotropic(ply, 30.0).fix("right", y=-1e-3).solve().u
    ordinary = solved(1.0)
    assert np.abs(solved(2.0 ** shift) - ordinary).max() <= 1e-12 * np.abs(ordinary).max()


@pytest.mark.parametrize("shift", [-600, -700])
@pytest.mark.parametrize("analysis", ["direct", "iterative", "plastic"])
def test_von_mises_stresses_of_moduli_far_below_one_are_the_scaled_ones(analysis, shift):
    # the sum of squares of stresses near 1e-180 underflowed: a von Mises stress of 0 (or of
    # a few digits) beside the right stresses
    def solved(f):
        m = Elasticity(Mesh.cuboid(1.0, 0.2, 0.2, 6, 2, 2, element="hex8"), E * f, NU)
        m.clamp("left").fix("right", y=-1e-4)
        if analysis == "plastic":
            return m.plastic(1e6 * f, [1.0], hardening=1e9 * f)
        return m.solver(method=analysis).solve()

    ordinary, far = solved(1.0), solved(2.0 ** shift)
    np.testing.assert_allclose(np.ldexp(far.stress, -shift), ordinary.stress, rtol=1e-9,
                               atol=1e-9 * np.abs(ordinary.stress).max())
    assert ordinary.von_mises.min() > 0.0
    np.testing.assert_allclose(np.ldexp(far.von_mises, -shift), ordinary.von_mises, rtol=1e-9)


@pytest.mark.parametrize("shift", [1, 700, -700])
@pytest.mark.parametrize("method", ["direct", "iterative"])
@pytest.mark.parametrize("solid", [True, False])
def test_a_modulus_a_power_of_two_times_another_solves_to_the_same_bits(solid, method, shift):
    # the direct solve of 2 E (or 2^700 E) differed from that of E in the last digits (1e-14):
    # its supports' unit rows sat elsewhere beside the scaled stiffness
    def solved(f):
        if solid:
            m = Elasticity(Mesh.cuboid(1.0, 0.2, 0.2, 6, 2, 2, element="hex8"), E * f, NU).clamp("left")
        else:
            m = Elasticity(Mesh.rectangle(1.0, 0.2, 8, 2), E * f, NU, model="plane_stress").fix(
                "left", x=0.0, y=0.0)
        return m.solver(method=method).fix("right", y=-1e-4).temperature(1.2e-5, 10.0).solve()

    ordinary, far = solved(1.0), solved(2.0 ** shift)
    assert np.array_equal(far.u, ordinary.u)
    assert np.array_equal(np.ldexp(far.reactions, -shift), ordinary.reactions)
    assert np.array_equal(np.ldexp(far.stress, -shift), ordinary.stress)
