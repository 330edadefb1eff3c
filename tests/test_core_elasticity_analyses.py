"""qorvane._core.Elasticity analyses beyond the static solve: modal, buckling,
transient, plastic, creep and large deformation."""

import collections
import inspect
import math

import numpy as np
import pytest

from qorvane._core import Elasticity, Mesh

from ._support import coords, f64, node_at

E, NU, RHO = 210e9, 0.3, 7800.0
MAX_FLOAT = 1.7976931348623157e308


def beam(nx=20, ny=2, length=10.0, element="quad9", **kwargs):
    m = Mesh.rectangle(length, 1, nx, ny, element)
    e = Elasticity(m, E, NU, **kwargs)
    e.fix_set("left", 0, 0.0)
    e.fix_set("left", 1, 0.0)
    return m, e


TRANSIENT_DOC = (
    "Newmark (average acceleration) transient analysis from rest. `load(t)` scales the\n"
    "applied loads (default 1). `monitor` lists degrees of freedom (node * dim + comp).\n"
    "`snapshots`: about how many copies of the whole displacement field to keep, evenly\n"
    "spaced in time (`frame_times`, `frames`), for animating the response.")

DOCUMENTED = [
    ("modal", "modal($self, density, n_modes=6)", "Natural frequencies and mass-normalised mode shapes."),
    ("buckling", "buckling($self, n_modes=4)", "Linear buckling load factors of the applied (reference) loads."),
    ("transient", "transient($self, density, dt, steps, rayleigh=..., load=None, monitor=..., snapshots=0)",
     TRANSIENT_DOC),
    ("plastic", "plastic($self, yield_stress, load_factors, hardening=0.0, monitor=..., tol=1e-8, max_newton=30)",
     "Incremental J2 (von Mises) plasticity with linear isotropic hardening (3D and plane\n"
     "strain). Loads and prescribed displacements are scaled by `load_factors`."),
    ("creep", "creep($self, a, n, times, m=0.0, monitor=..., tol=1e-9, max_newton=30)",
     "Creep under the loads held from t = 0 (Norton-Bailey law, rate A q^n t^m, von Mises\n"
     "flow, backward Euler), at the times `times` (increasing, > 0). 3D, plane strain and\n"
     "plane stress."),
    ("large_deformation", "large_deformation($self, load_factors, monitor=..., tol=1e-9, max_newton=30)",
     "Geometrically nonlinear static solution (Total Lagrangian, Saint Venant-Kirchhoff)."),
]


@pytest.mark.parametrize("name, line, description", DOCUMENTED)
def test_methods_document_their_signature(name, line, description):
    member = getattr(Elasticity, name)
    assert member.__doc__ == description
    assert member.__text_signature__ == line[len(name):]
    params = list(inspect.signature(member).parameters.values())
    assert params[0].name == "self"
    assert all(p.kind == p.POSITIONAL_OR_KEYWORD for p in params[1:])


KIND_ERRORS = [
    ("modal", ("heavy",), {}, TypeError, "density"),
    ("modal", (RHO, -1), {}, OverflowError, "n_modes"),
    ("buckling", (2.5,), {}, TypeError, "n_modes"),
    ("transient", (RHO, "dt", 1), {}, TypeError, "dt"),
    ("transient", (RHO, 1e-3, -1), {}, OverflowError, "steps"),
    ("transient", (RHO, 1e-3, 1), {"rayleigh": [0.1, 0.0]}, TypeError, "rayleigh"),
    ("transient", (RHO, 1e-3, 1), {"rayleigh": None}, TypeError, "rayleigh"),
    ("transient", (RHO, 1e-3, 1), {"rayleigh": (0.1, "b")}, TypeError, "rayleigh"),
    ("transient", (RHO, 1e-3, 1), {"rayleigh": (0.1,)}, ValueError, "rayleigh"),
    ("transient", (RHO, 1e-3, 1), {"monitor": None}, TypeError, "monitor"),
    ("transient", (RHO, 1e-3, 1), {"monitor": [-1]}, OverflowError, "monitor"),
    ("transient", (RHO, 1e-3, 1), {"snapshots": 1.0}, TypeError, "snapshots"),
    ("plastic", (1e8, None), {}, TypeError, "load_factors"),
    ("plastic", (1e8, "12"), {}, TypeError, "load_factors"),
    ("plastic", (1e8, [1.0]), {"monitor": None}, TypeError, "monitor"),
    ("plastic", (1e8, [1.0]), {"max_newton": -1}, OverflowError, "max_newton"),
    ("creep", (1e-20, 3.0, None), {}, TypeError, "times"),
    ("creep", (1e-20, 3.0, [1.0]), {"m": "0"}, TypeError, "m"),
    ("large_deformation", ([1.0],), {"tol": None}, TypeError, "tol"),
]


@pytest.mark.parametrize("name, args, kwargs, kind, param", KIND_ERRORS)
def test_wrong_kinds_raise_the_interpreters_error(name, args, kwargs, kind, param):
    _, e = beam(4, 1)
    with pytest.raises(kind) as info:
        getattr(e, name)(*args, **kwargs)
    assert type(info.value) is kind
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_rayleigh_length_message():
    _, e = beam(4, 1)
    with pytest.raises(ValueError) as info:
        e.transient(RHO, 1e-3, 1, rayleigh=(0.1, 0.0, 0.0))
    assert str(info.value) == "expected tuple of length 2, but got tuple of length 3"
    Pair = collections.namedtuple("Pair", "a b")
    assert e.transient(RHO, 1e-3, 1, rayleigh=Pair(0.1, 1e-5))["times"] == [0.0, 1e-3]


@pytest.mark.parametrize("name, args", [
    ("transient", (RHO, 1e-3, 2)),
    ("plastic", (1e8, [1.0])),
    ("creep", (1e-20, 3.0, [1.0])),
    ("large_deformation", ([1.0],)),
])
def test_a_monitored_dof_out_of_range_is_refused_before_any_script_function(name, args):
    m, e = beam(4, 1, element="quad4")
    calls = []
    e.fix_set("right", 0, lambda x, y, z: calls.append(1) or 0.0)
    n_dofs = 2 * m.n_nodes
    with pytest.raises(ValueError) as info:
        getattr(e, name)(*args, monitor=[0, n_dofs])
    assert str(info.value) == f"monitored dof {n_dofs} out of range ({n_dofs} dofs)"
    assert calls == []


# ---- modal -------------------------------------------------------------------------


def test_modal_needs_a_support():
    e = Elasticity(Mesh.rectangle(1, 1, 2, 2), E, NU)
    with pytest.raises(ValueError) as info:
        e.modal(RHO)
    assert str(info.value) == "modal analysis without constraints would return rigid-body modes; fix at least one set"


def test_modal_of_a_cantilever():
    m, e = beam()
    d = e.modal(density=RHO, n_modes=3)
    assert list(d) == ["frequency_hz", "omega", "shapes", "iterations", "converged", "solver", "preconditioner",
                       "solver_reason", "free_motions"]
    assert d["free_motions"] == []  # held all round: no zero mode
    assert d["converged"] is True and isinstance(d["iterations"], int)
    assert len(d["omega"]) == len(d["frequency_hz"]) == len(d["shapes"]) == 3
    for f, w in zip(d["frequency_hz"], d["omega"]):
        assert f == w / (2 * math.pi)
    assert d["omega"] == sorted(d["omega"])
    assert all(len(s) == 8 * 2 * m.n_nodes for s in d["shapes"])
    # Euler-Bernoulli first bending frequency of a slender cantilever.
    inertia, area, length = 1 / 12, 1.0, 10.0
    f1 = 1.875104 ** 2 / (2 * math.pi) * math.sqrt(E * inertia / (RHO * area * length ** 4))
    assert d["frequency_hz"][0] == pytest.approx(f1, rel=0.02)
    left = m.node_set("left")
    shape = f64(d["shapes"][0])
    assert all(shape[2 * n] == 0.0 and shape[2 * n + 1] == 0.0 for n in left)


def held_in_x(dim=3):
    """A bar along x held in x on its left face only: in 3D both lateral translations and
    the rotation about x stay free, in the plane the translation in y."""
    if dim == 3:
        m = Mesh.cuboid(10, 1, 1, 20, 2, 2, "hex8")
    else:
        m = Mesh.rectangle(10, 1, 20, 2)
    e = Elasticity(m, E, NU)
    e.fix_set("left", 0, 0.0)
    return m, e


def modal_on(solver, n_modes):
    m, e = held_in_x()
    if solver:
        e.set_solver(solver)
    return m, e.modal(RHO, n_modes)


def test_modal_of_a_part_that_can_still_move_starts_with_its_free_motions():
    m, d = modal_on(None, 12)
    assert d["converged"] is True
    assert d["frequency_hz"][:3] == d["omega"][:3] == [0.0, 0.0, 0.0]
    assert all(f > 10.0 for f in d["frequency_hz"][3:]) and d["omega"] == sorted(d["omega"])
    # Each zero mode is a rigid motion u = (0, a - w z, b + w y) and the three are independent.
    xyz = np.array(coords(m))
    fits = []
    for raw in d["shapes"][:3]:
        s = np.array(f64(raw)).reshape(-1, 3)
        assert np.abs(s[:, 0]).max() == 0.0
        n = len(xyz)
        a = np.zeros((2 * n, 3))
        a[:n, 0], a[:n, 2] = 1.0, -xyz[:, 2]
        a[n:, 1], a[n:, 2] = 1.0, xyz[:, 1]
        rhs = np.concatenate([s[:, 1], s[:, 2]])
        c = np.linalg.lstsq(a, rhs, rcond=None)[0]
        assert np.abs(a @ c - rhs).max() < 1e-12 * np.abs(rhs).max()
        fits.append(c)
    assert np.linalg.matrix_rank(np.array(fits), tol=1e-9) == 3


@pytest.mark.parametrize("solver, n_modes", [("iterative", 12), ("direct", 33)])
def test_modal_of_a_part_that_can_still_move_alike_on_every_eigensolver(solver, n_modes):
    # 30 elastic modes or more on a factor, and any count without one, run LOBPCG.
    _, ref = modal_on(None, 12)
    _, d = modal_on(solver, n_modes)
    assert d["converged"] is True and d["frequency_hz"][:3] == [0.0, 0.0, 0.0]
    assert d["frequency_hz"][3:12] == pytest.approx(ref["frequency_hz"][3:12], rel=1e-6)


def test_modal_of_a_part_that_can_still_move_in_the_plane():
    _, e = held_in_x(2)
    d = e.modal(RHO, 4)
    assert d["converged"] is True
    assert d["frequency_hz"][0] == 0.0 and d["frequency_hz"][1] > 1.0
    s = f64(d["shapes"][0])
    assert max(abs(v) for v in s[0::2]) < 1e-12
    assert max(s[1::2]) == pytest.approx(min(s[1::2]), rel=1e-12)


def test_modal_of_a_small_part_that_can_still_move():
    # 10 free dofs and the free translation in y: one elastic mode fits the iteration's
    # subspace beside the motion, two need the dense solve; both give the same first mode.
    e = Elasticity(Mesh.rectangle(2, 1, 2, 1), E, NU)
    e.fix_set("left", 0, 0.0)
    one, two = e.modal(RHO, 2), e.modal(RHO, 3)
    assert one["frequency_hz"][0] == two["frequency_hz"][0] == 0.0
    assert two["frequency_hz"][1] == pytest.approx(one["frequency_hz"][1], rel=1e-9)
    assert one["converged"] is two["converged"] is True and two["frequency_hz"][2] > two["frequency_hz"][1]
    assert len(two["shapes"]) == 3


def _left_y(m, e):
    e.fix_set("left", 1, 0.0)


def _corner(m, e):
    for k in range(3):
        e.fix_nodes([node_at(m, 0, 0, 0)], k, 0.0)


def _edge(m, e, pick=lambda p: p[1] == p[2] == 0.0):
    nodes = [i for i, p in enumerate(coords(m)) if pick(p)]
    for k in range(3):
        e.fix_nodes(nodes, k, 0.0)


FREE_MOTIONS = [
    ("held_in_x_3d", "3 rigid-body motions free (translation in y, translation in z and rotation about x); "
                     "add supports against them"),
    ("held_in_x_2d", "a rigid-body motion free (translation in y); add supports against it"),
    (_left_y, "4 rigid-body motions free (translation in x, translation in z, rotation about y and rotation "
              "about z); add supports against them"),
    (_corner, "3 rigid-body motions free (rotation about x, rotation about y and rotation about z); add supports "
              "against them"),
    (_edge, "a rigid-body motion free (rotation about x); add supports against it"),
    (lambda m, e: _edge(m, e, lambda p: p[0] == 0.0 and abs(p[1] - p[2]) < 1e-12),
     "a rigid-body motion free (rotation about an oblique axis); add supports against it"),
]


@pytest.mark.parametrize("supports, free", FREE_MOTIONS)
def test_buckling_of_a_part_that_can_still_move_names_the_free_motions(supports, free):
    if isinstance(supports, str):
        m, e = held_in_x(2 if supports.endswith("2d") else 3)
    else:
        m = Mesh.cuboid(4, 1, 1, 4, 2, 2, "hex8")
        e = Elasticity(m, E, NU)
        supports(m, e)
    e.traction("right", (-1e6,) + (0.0,) * (m.dim - 1))
    with pytest.raises(ValueError) as info:
        e.buckling(3)
    assert str(info.value) == "buckling analysis needs supports that hold the part: they leave " + free
    # The modal analysis of the same part returns as many zero modes.
    count = 1 if free.startswith("a ") else int(free.split()[0])
    d = e.modal(RHO, count + 2)
    assert d["frequency_hz"][:count] == [0.0] * count and min(d["frequency_hz"][count:]) > 1.0


def test_supports_close_together_on_a_long_part_hold_its_rotations():
    # A 1 km column 10 mm wide clamped at its foot alone: the supports' lever arms are 1e-5 of
    # the part's length, and still they hold its rotation.
    length = 1000.0
    m = Mesh.rectangle(length, 0.01, 1, 1, "quad4")
    e = Elasticity(m, E, NU)
    foot = [i for i, p in enumerate(coords(m)) if p[0] == 0.0]
    for k in range(2):
        e.fix_nodes(foot, k, 0.0)
    e.traction("right", (-1e3, 0.0))
    u = f64(e.solve()["u"])
    # Compression alone: the free end shortens by about sigma L / E.
    tip = [u[2 * n] for n, p in enumerate(coords(m)) if p[0] == length]
    assert tip == pytest.approx([-1e3 * length / E] * 2, rel=0.1)
    # One foot node alone leaves the rotation about it free.
    e.clear()
    e.traction("right", (-1e3, 0.0))
    for k in range(2):
        e.fix_nodes(foot[:1], k, 0.0)
    with pytest.raises(ValueError, match=r"free \(rotation in the plane\)"):
        e.solve()


def test_a_rotation_about_the_long_axis_of_a_thin_strip_is_held_by_its_faces():
    # A strip 0.1 m x 10 km x 0.02 m on rollers on three faces: against the supports' spread
    # along the strip (1e4), the lever arms across it held the rotation about y by 4e-11 of
    # the largest figure, and the run was refused as free to turn.
    length = 1e4
    m = Mesh.cuboid(0.1, length, 0.02, 2, 30, 1, "hex8")
    e = Elasticity(m, E, NU)
    for k, face in enumerate(("left", "bottom", "back")):
        e.fix_set(face, k, 0.0)
    e.traction("top", (0.0, 1e6, 0.0))
    u = f64(e.solve()["u"])
    tip = [u[3 * n + 1] for n, p in enumerate(coords(m)) if p[1] == length]
    assert tip == pytest.approx([1e6 * length / E] * len(tip), rel=1e-6)
    # Held along the edge x = z = 0 alone, it does turn about that edge.
    e.clear()
    e.traction("top", (0.0, 1e6, 0.0))
    edge = [n for n, p in enumerate(coords(m)) if p[0] == 0.0 and p[2] == 0.0]
    for k in range(3):
        e.fix_nodes(edge, k, 0.0)
    with pytest.raises(ValueError, match=r"free \(rotation about y\)"):
        e.solve()


def test_modal_ignores_the_thermal_load_and_buckling_uses_it():
    _, e = beam(8, 2)
    plain = e.modal(RHO, 2)
    e.set_temperature(1e-5, 100.0)
    assert e.modal(RHO, 2)["omega"] == plain["omega"]
    # Heating a bar held at both ends compresses it.
    e.fix_set("right", 0, 0.0)
    assert e.buckling(1)["load_factors"][0] > 0


# ---- buckling ----------------------------------------------------------------------


def test_buckling_of_a_column_and_of_a_bar_in_tension():
    m, e = beam(40, 2)
    p = 1e6
    e.traction("right", (-p, 0.0))
    d = e.buckling(2)
    assert list(d) == ["load_factors", "shapes", "iterations", "converged", "solver", "preconditioner",
                       "solver_reason"]
    euler = math.pi ** 2 * E * (1 / 12) / (4 * 10.0 ** 2) / p
    assert d["load_factors"][0] == pytest.approx(euler, rel=0.03)
    assert d["load_factors"] == sorted(d["load_factors"])
    assert max(abs(v) for v in f64(d["shapes"][0])) == pytest.approx(1.0)
    e.clear()
    e.fix_set("left", 0, 0.0)
    e.fix_set("left", 1, 0.0)
    e.traction("right", (p, 0.0))
    with pytest.raises(ValueError) as info:
        e.buckling()
    assert str(info.value) == "no positive buckling load factor: the reference load produces no compression"


@pytest.mark.parametrize("settings, iteration", [({"rtol": 1e-2}, 2), ({"max_iter": 1}, 2),
                                                 ({"max_iter": 5}, 1)])
def test_a_modal_iteration_that_breaks_down_on_inexact_solves_is_refused(settings, iteration):
    # It returned the estimates of the iteration before: 1686 Hz for 8.3 Hz, or infinite
    # frequencies, with only converged False to tell.
    m = Mesh.rectangle(10.0, 1.0, 40, 4, "quad4")
    e = Elasticity(m, E, NU)
    e.fix_set("left", 0, 0.0)
    e.fix_set("left", 1, 0.0)
    e.set_solver(method="iterative", **settings)
    with pytest.raises(ValueError) as err:
        e.modal(7800.0, 4)
    assert str(err.value) == ("modal analysis: the subspace iteration broke down at iteration %d, its "
                              "stiffness solves too inexact for it; use the direct solver, a smaller rtol "
                              "or a larger max_iter" % iteration)
    e.set_solver(rtol=1e-4, max_iter=50000)
    d = e.modal(7800.0, 4)
    assert d["converged"] is True and d["frequency_hz"][0] == pytest.approx(8.3328, rel=1e-4)


@pytest.mark.parametrize("method", ["iterative", "direct"])
@pytest.mark.parametrize("modulus", [2e31, 2e151, 2e-250])
def test_buckling_factors_follow_a_modulus_far_from_one(method, modulus):
    # the iterative eigen solve of a modulus of 2e31 or 2e151 Pa stopped unconverged at
    # 12 and 26 times the column's factors, and one of 2e-250 Pa found no compression
    def column(e_modulus):
        m = Mesh.rectangle(10.0, 1, 40, 2, "quad9")
        e = Elasticity(m, e_modulus, NU)
        e.fix_set("left", 0, 0.0)
        e.fix_set("left", 1, 0.0)
        e.traction("right", (-1e6, 0.0))
        e.set_solver(method=method)
        return e.buckling(2)

    plain, far = column(E), column(modulus)
    assert far["converged"]
    assert np.allclose(np.array(far["load_factors"]) / modulus, np.array(plain["load_factors"]) / E,
                       rtol=1e-9, atol=0.0)
    for a, b in zip(far["shapes"], plain["shapes"]):  # each shape of largest |value| 1, of either sign
        a, b = np.array(f64(a)), np.array(f64(b))
        assert min(np.abs(a - b).max(), np.abs(a + b).max()) <= 1e-7


def test_zero_buckling_modes_give_an_empty_result_as_zero_modal_modes_do():
    # Asked for no factor, the column was said to carry no compression.
    m, e = beam(40, 2)
    e.traction("right", (-1e6, 0.0))
    d = e.buckling(0)
    assert d["load_factors"] == [] and d["shapes"] == [] and d["converged"] is True
    assert e.modal(7800.0, 0)["frequency_hz"] == []


# ---- transient -----------------------------------------------------------------------


@pytest.fixture
def tip_loaded():
    m, e = beam(10, 1, element="quad4")
    e.traction("right", (0.0, -1e5))
    return m, e


def test_transient_snapshots_and_layout(tip_loaded):
    m, e = tip_loaded
    dt, n_dofs = 1e-4, 2 * m.n_nodes
    tip = 2 * node_at(m, 10, 1) + 1
    d = e.transient(RHO, dt, 10, monitor=[tip, 0, tip], snapshots=3)
    assert list(d) == ["times", "history", "u", "v", "frame_times", "frames"]
    assert d["times"] == [n * dt for n in range(11)]
    assert d["frame_times"] == [0.0, 4 * dt, 8 * dt, 10 * dt]
    assert len(d["frames"]) == 4 * n_dofs * 8
    assert len(d["u"]) == len(d["v"]) == n_dofs * 8
    assert len(d["history"]) == 3 and d["history"][0] == d["history"][2]
    assert all(len(h) == 11 and h[0] == 0.0 for h in d["history"])
    assert d["history"][1] == [0.0] * 11  # a supported dof
    assert d["history"][0][-1] == f64(d["u"])[tip] < 0
    assert f64(d["frames"])[:n_dofs] == (0.0,) * n_dofs
    assert f64(d["frames"])[3 * n_dofs:] == f64(d["u"])


@pytest.mark.parametrize("steps, snapshots, frames", [(10, 0, []), (4, 9, [0, 1, 2, 3, 4]), (7, 2, [0, 4, 7])])
def test_transient_frame_selection(tip_loaded, steps, snapshots, frames):
    m, e = tip_loaded
    d = e.transient(RHO, 1e-4, steps, snapshots=snapshots)
    assert d["frame_times"] == [k * 1e-4 for k in frames]
    assert len(d["frames"]) == len(frames) * 2 * m.n_nodes * 8


def test_transient_without_steps(tip_loaded):
    m, e = tip_loaded
    d = e.transient(RHO, 1e-3, 0, monitor=[5], snapshots=2)
    assert d["times"] == [0.0] and d["history"] == [[0.0]]
    assert d["u"] == d["v"] == bytes(16 * m.n_nodes)
    assert d["frame_times"] == [0.0] and d["frames"] == bytes(16 * m.n_nodes)


def test_the_load_function_scales_the_loads_over_time(tip_loaded):
    m, e = tip_loaded
    times = []
    d = e.transient(RHO, 1e-4, 5, load=lambda t: times.append(t) or 2.0)
    assert times == pytest.approx([0.0, 1e-4, 2e-4, 3e-4, 4e-4, 5e-4])
    assert f64(d["u"]) == pytest.approx([2 * v for v in f64(e.transient(RHO, 1e-4, 5)["u"])], rel=1e-9)
    assert f64(e.transient(RHO, 1e-4, 5, load=lambda t: 0.0)["u"]) == (0.0,) * (2 * m.n_nodes)


def test_a_load_function_returning_text_raises_after_the_run(tip_loaded):
    _, e = tip_loaded
    calls = []
    with pytest.raises(TypeError):
        e.transient(RHO, 1e-4, 5, load=lambda t: calls.append(t) or "one")
    assert len(calls) == 6
    with pytest.raises(KeyError):
        e.transient(RHO, 1e-4, 5, load={}.__getitem__)


def test_transient_holds_prescribed_displacements_at_zero():
    m, e = beam(6, 1, element="quad4")
    e.fix_set("right", 1, 0.001)
    d = e.transient(RHO, 1e-4, 3, monitor=[2 * n + 1 for n in m.node_set("right")])
    assert all(h == [0.0] * 4 for h in d["history"])


def test_transient_refuses_a_thermal_load(tip_loaded):
    _, e = tip_loaded
    e.set_temperature(1e-5, 10.0)
    with pytest.raises(ValueError) as info:
        e.transient(RHO, 1e-4, 2)
    assert str(info.value) == ("thermal strain is available in linear static and buckling analyses, "
                               "not in transient analysis")


# ---- incremental analyses --------------------------------------------------------------


def pulled_block(model="plane_strain", displacement=0.004):
    """A unit square pulled at its right edge by a prescribed displacement."""
    m = Mesh.rectangle(1, 1, 3, 3)
    e = Elasticity(m, 200e9, 0.3, model)
    e.fix_set("left", 0, 0.0)
    e.fix_set("bottom", 1, 0.0)
    e.fix_set("right", 0, displacement)
    return m, e


def von_mises(s):
    xx, yy, zz, yz, xz, xy = s
    return math.sqrt(0.5 * ((xx - yy) ** 2 + (yy - zz) ** 2 + (zz - xx) ** 2) + 3 * (yz ** 2 + xz ** 2 + xy ** 2))


def check_cell_fields(d, n_cells, strain_key):
    assert len(d[strain_key]) == 8 * n_cells and len(d["stress"]) == 48 * n_cells
    s, vm = f64(d["stress"]), f64(d["von_mises"])
    for c in range(n_cells):
        assert vm[c] == pytest.approx(von_mises(s[6 * c:6 * c + 6]), rel=1e-12, abs=1e-9)


def test_plastic_flow_caps_the_stress_at_the_yield_stress():
    m, e = pulled_block()
    corner = 2 * node_at(m, 1, 1)
    d = e.plastic(250e6, [0.25, 0.5, 1.0], monitor=[corner, 0])
    assert list(d) == ["u", "steps", "reaction_history", "displacement_history", "eq_plastic_strain", "stress",
                       "von_mises", "converged", "converged_steps", "message"]
    assert d["converged"] is True and d["converged_steps"] == 3
    assert [s[0] for s in d["steps"]] == [0.25, 0.5, 1.0]
    assert all(isinstance(s[1], int) and s[2] < 1e-8 for s in d["steps"])
    assert len(d["reaction_history"]) == len(d["displacement_history"]) == 3
    assert [h[0] for h in d["displacement_history"]] == pytest.approx([0.001, 0.002, 0.004])
    check_cell_fields(d, m.n_cells, "eq_plastic_strain")
    assert all(v <= 250e6 * (1 + 1e-6) for v in f64(d["von_mises"]))
    assert all(v > 0 for v in f64(d["eq_plastic_strain"]))
    # The reaction at the pulled corner is the nodal share of the yield stress, zero at a free dof.
    assert d["reaction_history"][-1][0] > 0


def test_plastic_hardening_raises_the_stress():
    _, e = pulled_block()
    perfect = max(f64(e.plastic(250e6, [1.0])["von_mises"]))
    hardened = max(f64(e.plastic(250e6, [1.0], hardening=20e9)["von_mises"]))
    assert hardened > perfect * 1.01


@pytest.mark.parametrize("name, args, key", [
    ("plastic", (250e6, []), "eq_plastic_strain"),
    ("large_deformation", ([],), None),
])
def test_an_empty_list_of_load_factors_returns_at_once(name, args, key):
    m, e = pulled_block()
    d = getattr(e, name)(*args, monitor=[1])
    assert d["steps"] == [] and d["converged"] is True
    assert d["u"] == bytes(16 * m.n_nodes)
    if key:
        assert d["reaction_history"] == d["displacement_history"] == []
        assert d[key] == bytes(8 * m.n_cells) and d["stress"] == bytes(48 * m.n_cells)
    else:
        assert d["history"] == []


@pytest.mark.parametrize("name, args", [
    ("plastic", (250e6, [0.5, 1.0])),
    ("creep", (1e-30, 3.0, [1.0, 2.0])),
    ("large_deformation", ([0.5, 1.0],)),
])
def test_max_newton_zero_gives_one_unconverged_step(name, args):
    _, e = pulled_block()
    d = getattr(e, name)(*args, monitor=[1], max_newton=0)
    assert d["converged"] is False
    factor = 1.0 if name == "creep" else 0.5
    assert d["steps"] == [(factor, 0, MAX_FLOAT)]
    histories = [d["history"]] if name == "large_deformation" else [d["reaction_history"], d["displacement_history"]]
    assert all(h == [] for h in histories)  # one step more than converged histories


def test_creep_steps_and_times():
    m, e = pulled_block("plane_stress", 0.0005)
    d = e.creep(1e-30, 3.0, [1, 10, 100], monitor=[1])
    assert list(d) == ["u", "times", "steps", "reaction_history", "displacement_history", "eq_creep_strain",
                       "stress", "von_mises", "converged", "message"]
    assert d["converged"] is True
    assert d["times"] == [0.0, 1.0, 10.0, 100.0]
    assert len(d["steps"]) == 4 and all(s[0] == 1.0 for s in d["steps"])
    assert len(d["reaction_history"]) == len(d["displacement_history"]) == 4
    check_cell_fields(d, m.n_cells, "eq_creep_strain")
    # Under a held displacement the stress relaxes as creep strain grows.
    relaxed = e.creep(1e-30, 3.0, [1e6])
    assert max(f64(relaxed["von_mises"])) < max(f64(d["von_mises"]))
    assert min(f64(relaxed["eq_creep_strain"])) > 0


CREEP_ERRORS = [
    ((1e-30, 3.0, []), "creep times must be positive and increasing"),
    ((1e-30, 3.0, [0.0, 1.0]), "creep times must be positive and increasing"),
    ((1e-30, 3.0, [2.0, 1.0]), "creep times must be positive and increasing"),
    ((-1.0, 3.0, [1.0]), "creep coefficient A must be zero or positive"),
    ((1e-30, 0.5, [1.0]), "creep exponent n must be 1 or more"),
    ((1e-30, 3.0, [1.0], 0.5), "time exponent m must satisfy -1 < m <= 0"),
]


@pytest.mark.parametrize("args, message", CREEP_ERRORS)
def test_creep_checks(args, message):
    _, e = pulled_block()
    with pytest.raises(ValueError) as info:
        e.creep(*args)
    assert str(info.value) == message


ORTHOTROPIC = {"E1": 140e9, "E2": 10e9, "nu12": 0.3, "G12": 5e9}


@pytest.mark.parametrize("name, args, message", [
    ("plastic", (250e6, [1.0]), "plastic analysis needs an isotropic material"),
    ("creep", (1e-30, 3.0, [1.0]), "creep analysis needs an isotropic material"),
    ("large_deformation", ([1.0],), "large-deflection analysis needs an isotropic material"),
])
def test_incremental_analyses_need_an_isotropic_material(name, args, message):
    _, e = pulled_block()
    e.set_orthotropic(ORTHOTROPIC)
    with pytest.raises(ValueError) as info:
        getattr(e, name)(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("name, args, what", [
    ("plastic", (250e6, [1.0]), "plastic analysis"),
    ("creep", (1e-30, 3.0, [1.0]), "creep analysis"),
    ("large_deformation", ([1.0],), "large-deformation analysis"),
])
def test_incremental_analyses_refuse_a_thermal_load(name, args, what):
    _, e = pulled_block()
    e.set_temperature(1e-5, 10.0)
    with pytest.raises(ValueError) as info:
        getattr(e, name)(*args)
    assert str(info.value) == f"thermal strain is available in linear static and buckling analyses, not in {what}"


def test_large_deformation_of_a_small_load_matches_the_linear_solve():
    m, e = beam(10, 2)
    e.traction("right", (0.0, -1e3))
    tip = 2 * node_at(m, 10, 1) + 1
    d = e.large_deformation([0.5, 1.0], monitor=[tip], tol=1e-7)
    assert list(d) == ["u", "steps", "history", "reaction_history", "stress", "von_mises", "converged", "message"]
    assert d["converged"] is True and [s[0] for s in d["steps"]] == [0.5, 1.0]
    linear = f64(e.solve()["u"])[tip]
    assert d["history"][-1][0] == pytest.approx(linear, rel=1e-4)
    assert d["history"][0][0] == pytest.approx(linear / 2, rel=1e-4)


def pulled_bar(dim):
    """A bar along x held in x at its left face (and just enough more to stop rigid motion,
    none of it against the lateral contraction), pulled at its right face by E / 20."""
    if dim == 2:
        m = Mesh.rectangle(4, 1, 4, 2)
        e = Elasticity(m, E, NU, "plane_stress", thickness=0.5)
        e.fix_nodes([node_at(m, 0, 0)], 1, 0.0)
    else:
        m = Mesh.cuboid(4, 1, 1, 4, 2, 2, "hex8")
        e = Elasticity(m, E, NU)
        e.fix_nodes([node_at(m, 0, 0, 0)], 1, 0.0)
        e.fix_nodes([node_at(m, 0, 0, 0), node_at(m, 0, 1, 0)], 2, 0.0)
        e.fix_nodes([node_at(m, 0, 0, 1)], 1, 0.0)
    e.fix_set("left", 0, 0.0)
    p = E / 20
    e.traction("right", (p,) + (0.0,) * (dim - 1))
    return m, e, p


@pytest.mark.parametrize("dim", [2, 3])
def test_large_deformation_reactions_balance_the_load_and_the_stress_is_the_true_stress(dim):
    m, e, p = pulled_bar(dim)
    area = 0.5 if dim == 2 else 1.0
    left = sorted(m.node_set("left"))
    x_dofs = [dim * n for n in left]
    side_dofs = [dim * node_at(m, 0, 0, 0) + 1] if dim == 3 else [dim * node_at(m, 0, 0) + 1]
    d = e.large_deformation([0.5, 1.0], monitor=x_dofs + side_dofs, tol=1e-11)
    assert d["converged"] is True
    assert len(d["reaction_history"]) == 2
    for factor, row in zip([0.5, 1.0], d["reaction_history"]):
        assert sum(row[:len(x_dofs)]) == pytest.approx(-factor * p * area, rel=1e-9)
        assert abs(row[-1]) < 1e-9 * p * area
    # Uniaxial Saint Venant-Kirchhoff: P = F S with S = E (F^2 - 1) / 2; the lateral strain
    # E_yy = -nu E_xx; the Cauchy stress is the force over the deformed cross-section.
    fxx = 1.0
    for _ in range(60):
        fxx -= (E * fxx * (fxx ** 2 - 1) / 2 - p) / (E * (3 * fxx ** 2 - 1) / 2)
    fyy = math.sqrt(1 - NU * (fxx ** 2 - 1))
    sigma = p / fyy ** (dim - 1)
    stress = f64(d["stress"])
    assert len(stress) == 6 * m.n_cells
    for c in range(m.n_cells):
        row = stress[6 * c:6 * c + 6]
        assert row[0] == pytest.approx(sigma, rel=1e-9)
        assert max(abs(v) for v in row[1:]) < 1e-9 * sigma
        assert f64(d["von_mises"])[c] == pytest.approx(von_mises(row), rel=1e-12)
    # The tip moved by (F_xx - 1) times the length: far from the linear answer.
    assert f64(d["u"])[dim * node_at(m, *([4.0] + [0.0] * (dim - 1)))] == pytest.approx(4 * (fxx - 1), rel=1e-9)


def test_large_deformation_plane_strain_stress_across_the_thickness():
    m = Mesh.rectangle(4, 1, 4, 2)
    e = Elasticity(m, E, NU, "plane_strain")
    e.fix_set("left", 0, 0.0)
    e.fix_nodes([node_at(m, 0, 0)], 1, 0.0)
    e.fix_set("right", 0, 0.2)
    d = e.large_deformation([1.0], tol=1e-11)
    fxx = 1.05
    # In-plane S_yy = 0 with E_zz = 0 gives E_yy = -nu / (1 - nu) E_xx.
    exx = (fxx ** 2 - 1) / 2
    eyy = -NU / (1 - NU) * exx
    fyy = math.sqrt(1 + 2 * eyy)
    lam = E * NU / ((1 + NU) * (1 - 2 * NU))
    mu = E / (2 * (1 + NU))
    sxx = (lam + 2 * mu) * exx + lam * eyy
    szz = lam * (exx + eyy)
    stress = f64(d["stress"])
    for c in range(m.n_cells):
        row = stress[6 * c:6 * c + 6]
        assert row[0] == pytest.approx(fxx * sxx / fyy, rel=1e-9)
        assert row[2] == pytest.approx(szz / (fxx * fyy), rel=1e-9)
        assert abs(row[1]) < 1e-9 * row[0]


def test_a_failing_load_function_is_raised_by_every_analysis():
    def calls(name, *args, **kwargs):
        _, e = pulled_block()
        e.traction("top", lambda x, y, z: (0.0, 1 / 0))
        with pytest.raises(ZeroDivisionError):
            getattr(e, name)(*args, **kwargs)

    calls("plastic", 250e6, [1.0])
    calls("creep", 1e-30, 3.0, [1.0])
    calls("large_deformation", [1.0])
    calls("transient", RHO, 1e-4, 2)
    calls("buckling")


def test_a_load_that_is_not_callable_is_kept_and_fails_when_called(tip_loaded):
    _, e = tip_loaded
    with pytest.raises(TypeError, match="not callable"):
        e.transient(RHO, 1e-4, 2, load=5)


def test_mode_counts_at_the_edges():
    m = Mesh.rectangle(1, 1, 1, 1)
    e = Elasticity(m, E, NU)
    e.fix_set("left", 0, 0.0)
    e.fix_set("left", 1, 0.0)
    d = e.modal(RHO, 0)
    assert d["omega"] == d["frequency_hz"] == d["shapes"] == []
    with pytest.raises(ValueError) as info:
        e.modal(RHO, 5)
    assert str(info.value) == "cannot compute 5 modes: the model has only 4 free degrees of freedom"


# Inputs that used to run to a NaN field, a contact that is never felt, or a pivot message.
ANALYSIS_INPUT_ERRORS = [
    ("transient", (RHO, 1e-4, 3), {"load": lambda t: math.nan},
     "the load factor load(t) is NaN at t = 0: it must be a finite number"),
    ("transient", (RHO, 1e-4, 3), {"rayleigh": (-1.0, 0.0)},
     "the Rayleigh damping coefficients (a, b) must be zero or positive and finite, not (-1, 0)"),
    ("plastic", (0.0, [1.0]), {}, "the yield stress must be positive, not 0"),
    ("plastic", (250e6, [0.5, math.nan]), {}, "every load factor must be a finite number, not NaN"),
    ("large_deformation", ([math.inf],), {}, "every load factor must be a finite number, not inf"),
    ("contact", ("right", [10.0, 0.0], [-1.0, 0.0]), {"penalty": 0.0},
     "the contact penalty must be positive and finite, not 0"),
    ("contact", ("right", [math.nan, 0.0], [-1.0, 0.0]), {}, "the point of the contact plane must be finite"),
    ("contact", ("right", [10.0, 0.0], [-1.0, 0.0]), {"tol": -1.0},
     "the contact tolerance must be zero or positive and finite, not -1"),
]


@pytest.mark.parametrize("name, args, kwargs, message", ANALYSIS_INPUT_ERRORS)
def test_analysis_inputs_without_a_meaning_are_refused(name, args, kwargs, message):
    _, e = beam(10, 1, element="quad4")
    e.traction("right", (-1e5, 0.0))
    with pytest.raises(ValueError) as info:
        getattr(e, name)(*args, **kwargs)
    assert str(info.value) == message
