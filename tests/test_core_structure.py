"""_core.Structure: construction, sections, member checks and their messages,
supports, loads and settings, result dictionaries and the borrow during a
solve."""

import math
import threading

import numpy as np
import pytest

from qorvane import _core

from ._support import f64

S = _core.Structure
RECT = S.section_rectangle(0.1, 0.05)
PLY = {"E1": 140e9, "E2": 10e9, "nu12": 0.3, "G12": 5e9}


def xyz(*points):
    return np.array(points, dtype="<f8").tobytes()


def square():
    return S(xyz((0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 0)))


@pytest.mark.parametrize("coords, exc, message", [
    (b"", ValueError, "node coordinates must be a non-empty (n, 3) array"),
    (b"\0" * 16, ValueError, "node coordinates must be a non-empty (n, 3) array"),
    (xyz((0, float("nan"), 0)), ValueError, "node coordinates must be finite"),
    (bytearray(24), TypeError, None),
])
def test_construction_refusals(coords, exc, message):
    with pytest.raises(exc) as err:
        S(coords)
    if message:
        assert str(err.value) == message


def test_sections():
    a, iy, iz, j, ky, kz = RECT
    assert (a, iy, iz) == pytest.approx((0.005, 0.1 * 0.05 ** 3 / 12, 0.05 * 0.1 ** 3 / 12))
    assert j == pytest.approx(0.05 ** 3 * 0.1 * (1 / 3 - 0.105 * (1 - 0.0625 / 12)))
    swapped = S.section_rectangle(0.05, 0.1)
    assert swapped[1] == pytest.approx(iz) and swapped[3] == j
    assert S.section_tube(0.1, 0.05)[:4] == pytest.approx(S.section_circle(0.1)[:4])
    assert S.section_tube(0.1, 0.04)[0] == pytest.approx(np.pi * (0.05 ** 2 - 0.01 ** 2))


@pytest.mark.parametrize("section, args, message", [
    ("section_rectangle", (-0.1, 0.05), "the section dimension h must be a positive length, not -0.1"),
    ("section_rectangle", (0.1, math.nan), "the section dimension b must be a positive length, not NaN"),
    ("section_circle", (0.0,), "the section dimension d must be a positive length, not 0"),
    ("section_tube", (0.1, 0.06), "the tube wall thickness t = 0.06 is more than half the outer "
                                  "diameter d = 0.1"),
    ("section_tube", (0.1, -0.01), "the section dimension t must be a positive length, not -0.01"),
    ("section_i", (0.1, 0.1, 0.2, 0.01), "in an I-section the flanges (2 tf) must be thinner than the height h "
                                         "and the web tw no wider than the flange width b"),
    ("section_i", (0.1, 0.1, 0.01, 0.05), "in an I-section the flanges (2 tf) must be thinner than the height h "
                                          "and the web tw no wider than the flange width b"),
    ("section_i", (0.1, math.inf, 0.01, 0.01), "the section dimension b must be a positive length, not inf"),
])
def test_section_dimensions_that_give_no_section_are_refused(section, args, message):
    with pytest.raises(ValueError) as err:
        getattr(S, section)(*args)
    assert str(err.value) == message


@pytest.mark.parametrize("args, kwargs, message", [
    ((0, 9, RECT, 210e9, 0.3), {}, "node 9 does not exist (5 nodes)"),
    ((0, 0, RECT, 210e9, 0.3), {}, "a beam needs two different nodes"),
    ((0, 1, (-RECT[0],) + RECT[1:], 210e9, 0.3), {},
     "section area, second moments and torsion constant must be positive"),
    ((0, 1, RECT, 0.0, 0.3), {}, "Young's modulus must be positive"),
    ((0, 1, RECT, 210e9, -1.0), {}, "Poisson's ratio must lie between -1 and 0.5"),
    ((0, 1, RECT, 210e9, 0.5), {}, "Poisson's ratio must lie between -1 and 0.5"),
    ((0, 1, RECT, 210e9, 0.3), {"density": -1.0}, "density must be zero or positive"),
    ((0, 1, RECT[:5], 210e9, 0.3), {}, "expected tuple of length 6, but got tuple of length 5"),
])
def test_add_beam_refusals(args, kwargs, message):
    s = square()
    with pytest.raises(ValueError) as err:
        s.add_beam(*args, **kwargs)
    assert str(err.value) == message


def test_add_beam_accepts_edges():
    s = square()
    assert s.add_beam(0, 1, RECT, 210e9, 0.49, density=-0.0) == 0
    assert s.add_beam(0, 2, RECT[:4] + (0.0, 0.0), 210e9, 0.3) == 1
    with pytest.raises(TypeError):
        s.add_beam(0, 1, list(RECT), 210e9, 0.3)
    t = S(xyz((0, 0, 0), (0, 0, 0)))
    with pytest.raises(ValueError, match="beam between nodes 0 and 1 has zero length"):
        t.add_beam(0, 1, RECT, 210e9, 0.3)


@pytest.mark.parametrize("args, kwargs, message", [
    (([0, 1, 2, 7], 1e-3, 70e9, 0.3), {}, "node 7 does not exist (5 nodes)"),
    (([0, 1, 2], 1e-3, 70e9, 0.3), {}, "expected a sequence of length 4 (got 3)"),
    (([0, 1, 2, 3], 0.0, 70e9, 0.3), {}, "shell thickness must be positive"),
    (([0, 1, 2, 3], 1e-3, 70e9, 0.5), {}, "Poisson's ratio must lie between -1 and 0.5"),
    (([0, 1, 4, 1], 1e-3, 70e9, 0.3), {}, "degenerate shell element on nodes [0, 1, 4, 1]"),
    (([0, 1, 2, 3], 1e-3, 70e9, 0.3), {"layup": [(PLY, 0.5e-3, 0.0), (PLY, 0.5e-3, 90.0)]},
     "shells take symmetric laminates only"),
    (([0, 1, 2, 3], 1.1e-3, 70e9, 0.3), {"layup": [(PLY, 0.5e-3, 0.0), (PLY, 0.5e-3, 0.0)]},
     "the plies add up to 0.001 but the shell is 0.0011 thick"),
    (([0, 1, 2, 3], 1e-3, 70e9, 0.3), {"layup": []}, "a laminate needs at least one ply"),
])
def test_add_shell_refusals(args, kwargs, message):
    s = square()
    with pytest.raises(ValueError) as err:
        s.add_shell(*args, **kwargs)
    assert str(err.value) == message


def test_symmetric_layup_passes():
    s = square()
    lay = [(PLY, 0.25e-3, a) for a in (0.0, 90.0, 90.0, 0.0)]
    assert s.add_shell([0, 1, 2, 3], 1e-3, 70e9, 0.3, layup=lay) == 0


@pytest.mark.parametrize("call, message", [
    (lambda s: s.fix(3, 6), "dof must be 0 to 5 (ux, uy, uz, rx, ry, rz)"),
    (lambda s: s.fix(9, 6), "node 9 does not exist (5 nodes)"),
    (lambda s: s.load(3, 6, 1.0), "dof must be 0 to 5 (fx, fy, fz, mx, my, mz)"),
    (lambda s: s.set_solver(direct_mb=0.0), "direct_mb must be a positive number of megabytes"),
    (lambda s: s.set_gravity((0, 0)), "expected a sequence of length 3 (got 2)"),
])
def test_setup_refusals(call, message):
    with pytest.raises(ValueError) as err:
        call(square())
    assert str(err.value) == message


def cantilever():
    s = S(xyz((0, 0, 0), (2, 0, 0)))
    s.add_beam(0, 1, RECT, 210e9, 0.3, density=7850.0)
    for d in range(6):
        s.fix(0, d)
    return s


def test_static_dictionary_and_accumulated_loads():
    s = cantilever()
    s.load(1, 2, -5e3)
    s.load(1, 2, -5e3)
    d = s.solve()
    assert list(d) == ["u", "reactions", "beam_forces", "shell_n", "shell_m", "shell_vm_top",
                       "shell_vm_bottom", "shell_tsai_wu_ratio"]
    r = f64(d["reactions"])
    assert r[2] == pytest.approx(1e4) and not any(r[6:])
    assert f64(d["u"])[:6] == (0.0,) * 6
    assert all(d[k] == b"" for k in ("shell_n", "shell_m", "shell_vm_top"))
    s.fix(1, 0, 0.001)
    assert f64(s.solve()["u"])[6] == 0.001 and f64(d["u"])[6] == 0.0


def test_modal_dictionary_and_refusals():
    s = cantilever()
    m = s.modal()
    assert list(m) == ["frequency_hz", "shapes", "converged"] and len(m["shapes"]) == 6
    with pytest.raises(ValueError, match="n_modes must be at least 1"):
        s.modal(0)
    light = S(xyz((0, 0, 0), (2, 0, 0)))
    light.add_beam(0, 1, RECT, 210e9, 0.3)
    with pytest.raises(ValueError, match="modal analysis needs a density on the members"):
        light.modal(0 + 1)


@pytest.mark.parametrize("fixes, free", [
    # clamped at one end: 3 nodes of 6 dofs, 6 of them held
    ([(0, d) for d in range(6)], 12),
    # pinned at one end: its rotations stay free (three zero-frequency motions among them)
    ([(0, 0), (0, 1), (0, 2)], 15),
])
def test_modal_refuses_more_modes_than_free_dofs(fixes, free):
    s = free_beam(3, fixes)
    assert len(s.modal(free)["frequency_hz"]) == free
    with pytest.raises(ValueError) as err:
        s.modal(free + 1)
    assert str(err.value) == ("cannot compute %d modes: the model has only %d free degrees of freedom"
                              % (free + 1, free))


def test_modal_iteration_that_breaks_down_on_inexact_solves_is_refused():
    # It returned infinite frequencies, with only converged False to tell.
    s = free_beam(21, [(0, d) for d in range(6)])
    s.set_solver(method="iterative", rtol=0.1)
    with pytest.raises(ValueError) as err:
        s.modal(4)
    assert str(err.value) == ("modal analysis: the subspace iteration broke down at iteration 1, its "
                              "stiffness solves too inexact for it; use the direct solver or a smaller rtol")
    s.set_solver(rtol=1e-4)
    assert s.modal(4)["converged"] is True


def free_beam(n_nodes, fixes):
    """A 2 m steel beam along x in n_nodes - 1 members, held only at the given (node, dof)."""
    s = S(xyz(*[(2.0 * i / (n_nodes - 1), 0, 0) for i in range(n_nodes)]))
    for i in range(n_nodes - 1):
        s.add_beam(i, i + 1, RECT, 210e9, 0.3, density=7800.0)
    for node, dof in fixes:
        s.fix(node, dof)
    return s


@pytest.mark.parametrize("fixes, zeros, beta", [
    # held in x at one end: the bending modes are those of the free beam
    ([(0, 0)], 5, 4.730041),
    # pinned at one end: free to turn about it
    ([(0, 0), (0, 1), (0, 2)], 3, 3.926602),
])
def test_modal_of_a_structure_that_can_still_move_starts_with_its_free_motions(fixes, zeros, beta):
    d = free_beam(11, fixes).modal(zeros + 2)
    f = d["frequency_hz"]
    assert d["converged"] is True and f[:zeros] == [0.0] * zeros
    # Euler-Bernoulli bending about the section's weak axis (I = 0.1 x 0.05^3 / 12).
    ei, rho_a = 210e9 * 0.1 * 0.05 ** 3 / 12, 7800.0 * 0.1 * 0.05
    assert f[zeros] == pytest.approx(beta ** 2 / (2 * math.pi) * math.sqrt(ei / (rho_a * 2.0 ** 4)), rel=1e-3)
    shapes = [np.array(f64(x)) for x in d["shapes"]]
    for i, a in enumerate(shapes):
        assert all(a[6 * n + k] == 0.0 for n, k in fixes)
    # A single member has too few dofs for the iteration beside its free motions; its
    # coarser (Rayleigh-Ritz) answer lies above the finer one.
    small = free_beam(2, fixes).modal(zeros + 1)
    assert small["frequency_hz"][:zeros] == [0.0] * zeros and small["frequency_hz"][zeros] > f[zeros]


def test_modal_of_a_plate_held_at_one_point():
    n = 6
    pts = [(i * 0.2, j * 0.2, 0.0) for j in range(n + 1) for i in range(n + 1)]
    s = S(xyz(*pts))
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i
            s.add_shell([a, a + 1, a + n + 2, a + n + 1], 0.01, 70e9, 0.3, density=2700.0)
    for dof in range(3):
        s.fix(0, dof)
    d = s.modal(5)
    assert d["converged"] is True
    assert d["frequency_hz"][:3] == [0.0, 0.0, 0.0] and d["frequency_hz"][3] > 1.0


def test_changes_during_a_solve_meet_the_borrow():
    n = 40
    pts = [(i * 0.05, j * 0.05, 0.0) for j in range(n + 1) for i in range(n + 1)]
    s = S(xyz(*pts))
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i
            s.add_shell([a, a + 1, a + n + 2, a + n + 1], 0.01, 70e9, 0.3)
    for i in range(n + 1):
        for d in range(6):
            s.fix(i, d)
    s.load(len(pts) - 1, 2, -1.0)
    errors, done = [], threading.Event()

    def poke():
        while not done.is_set():
            try:
                s.load(0, 0, 1.0)
            except RuntimeError as e:
                errors.append(str(e))
                return

    t = threading.Thread(target=poke)
    t.start()
    try:
        for _ in range(5):
            s.solve()
            if errors:
                break
    finally:
        done.set()
        t.join()
    assert errors == ["Already borrowed"]
    assert s.n_nodes == len(pts)
