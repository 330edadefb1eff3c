"""Frame structures from scripts: degree-of-freedom specs, sections, members,
supports and loads, textbook beam and shell answers, modes, results and plots."""

import decimal
import fractions
import math
import types

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np
import pytest

import qorvane as qv
from qorvane.structure import BeamSection, Structure, _dofs, _f64

from ._support import assert_other_threads_run

pytestmark = pytest.mark.usefixtures("close_figures")

E, NU = 210e9, 0.3


def cantilever(n=1, length=2.0, section=None, **beam):
    s = Structure()
    ids = s.beam_line((0, 0, 0), (length, 0, 0), n, section or BeamSection.rectangle(0.1, 0.05), E,
                      NU, **beam)
    s.fix(ids[0], "all")
    return s, ids


@pytest.mark.parametrize("spec, expected", [
    ("all", (0, 1, 2, 3, 4, 5)), ("clamped", (0, 1, 2, 3, 4, 5)), ("pinned", (0, 1, 2)),
    ("rotations", (3, 4, 5)), ("uz", (2,)), (5, (5,)), ([4], (4,)),
    (["ux", "rotations", 0], (0, 3, 4, 5, 0)), ([], ()), ((2.7,), (2,)),
    # one NumPy number failed as "'numpy.int64' object is not iterable" or "iteration over a
    # 0-d array"
    (np.int64(2), (2,)), (np.array(3), (3,)), (2.0, (2,)),
])
def test_dofs(spec, expected):
    assert _dofs(spec) == expected


@pytest.mark.parametrize("spec, message", [
    (6, "degrees of freedom are 0 to 5 (ux, uy, uz, rx, ry, rz)"),
    ([-1], "degrees of freedom are 0 to 5 (ux, uy, uz, rx, ry, rz)"),
    ("UX", "unknown degree of freedom 'UX' (use ux, uy, uz, rx, ry, rz, all, pinned)"),
    ("3", "unknown degree of freedom '3' (use ux, uy, uz, rx, ry, rz, all, pinned)"),
    # read as the numbers of its letters: "degrees of freedom are 0 to 5"
    (b"uz", "a degree of freedom must be a whole number, not bytes b'uz'"),
])
def test_dofs_refused(spec, message):
    with pytest.raises(ValueError) as err:
        _dofs(spec)
    assert str(err.value) == message


def test_f64_copies():
    raw = np.arange(6.0).astype("<f8").tobytes()
    assert _f64(raw, 6).shape == (1, 6) and _f64(raw).shape == (6,)
    assert _f64(b"", 3).shape == (0, 3)
    a = _f64(raw)
    a[0] = 9
    assert _f64(raw)[0] == 0


@pytest.mark.parametrize("make, expected", [
    (lambda: BeamSection.rectangle(0.1, 0.05), (0.005, 1.04167e-06, 4.16667e-06, 2.861e-06, 0.833333, 0.833333)),
    (lambda: BeamSection.circle(0.1), (0.00785398, 4.90874e-06, 4.90874e-06, 9.81748e-06, 0.9, 0.9)),
    (lambda: BeamSection.tube(0.1, 0.01), (0.00282743, 2.89812e-06, 2.89812e-06, 5.79624e-06, 0.5, 0.5)),
    (lambda: BeamSection.i_section(0.2, 0.1, 0.006, 0.01),
     (0.00308, 1.66991e-06, 2.09827e-05, 8.03467e-08, 0.350649, 0.541126)),
])
def test_sections(make, expected):
    assert make().as_tuple() == pytest.approx(expected, rel=5e-5)


@pytest.mark.parametrize("make, message", [
    (lambda: BeamSection.tube(0.1, 0.05), "tube wall thickness must be between 0 and half the diameter"),
    (lambda: BeamSection.tube(0.1, 0), "tube wall thickness must be between 0 and half the diameter"),
    (lambda: BeamSection.i_section(0.2, 0.1, 0.1, 0.01), "I-section dimensions are inconsistent"),
    (lambda: BeamSection.i_section(0.2, 0.1, 0.006, 0.1), "I-section dimensions are inconsistent"),
    (lambda: BeamSection.rectangle(-0.1, 0.1), "the section dimension h must be a positive length, not -0.1"),
    (lambda: BeamSection.circle(float("nan")), "the section dimension d must be a positive length, not NaN"),
])
def test_sections_refused(make, message):
    with pytest.raises(ValueError) as err:
        make()
    assert str(err.value) == message


def test_section_record():
    s = BeamSection(1e-3, 2e-7, 3e-7, 4e-7)
    assert s.as_tuple() == (0.001, 2e-07, 3e-07, 4e-07, 0.0, 0.0)
    assert hash(s) == hash(BeamSection(1e-3, 2e-7, 3e-7, 4e-7))
    with pytest.raises(AttributeError):
        s.area = 1
    assert BeamSection.rectangle(1, 1).area == 1.0
    assert qv.BeamSection is BeamSection and qv.Structure is Structure


@pytest.mark.parametrize("up", [(0.0, 1e200, 1e200), (0.0, 3e-200, 3e-200), (0.0, 1e-320, 1e-320)])
def test_only_the_direction_of_the_up_vector_counts(up):
    # an up vector whose squared length overflowed gave zero displacements, reported solved
    def tip(up):
        s, (a, b) = cantilever(up=up)
        s.load(b, force=(0.0, 3e3, -1e4), moment=(50.0, 0.0, 0.0))
        return s.solve().u[b]

    expected = tip((0.0, 1.0, 1.0))
    assert np.all(expected[1:] != 0.0)
    assert np.array_equal(tip(up), expected)


def test_documented_cantilever():
    s, (a, b) = cantilever()
    s.load(b, force=(0, 0, -1e4))
    r = s.solve()
    sec = BeamSection.rectangle(0.1, 0.05)
    g = E / (2 * (1 + NU))
    expected = -(1e4 * 8 / (3 * E * sec.iz) + 1e4 * 2 / (sec.ky * g * sec.area))
    assert r.displacement[b, 2] == pytest.approx(expected, rel=1e-9)
    assert r.beam_stress() == pytest.approx([2.4e8], rel=1e-12)
    np.testing.assert_allclose(r.reactions[a], [0, 0, 1e4, 0, -2e4, 0], atol=1e-6)
    assert not r.reactions[b].any() and not r.u[a].any()
    np.testing.assert_allclose(r.beam_forces[0], [[0, -1e4, 0, 0, 0, -2e4], [0, -1e4, 0, 0, 0, 0]],
                               atol=1e-6)


def test_clamped_beam_frequencies_match_euler_bernoulli():
    # A flat bar: its weak-plane bending modes come below every other mode.
    h, b, rho = 0.02, 0.2, 7850.0
    rect = BeamSection.rectangle(h, b)
    sec = BeamSection(rect.area, rect.iy, rect.iz, rect.j)
    s, ids = cantilever(20, 2.0, sec, density=rho)
    m = s.modal(2)
    assert m.converged
    beta = np.array([1.8751040687, 4.6940911330])
    f_eb = beta ** 2 / (2 * np.pi * 2.0 ** 2) * np.sqrt(E * sec.iz / (rho * sec.area))
    np.testing.assert_allclose(m.frequency_hz, f_eb, rtol=1e-2)
    for shape in m.shapes:
        assert np.abs(shape[:, 2]).max() > 10 * np.abs(shape[:, 1]).max()  # in the plane of up (z)


@pytest.mark.parametrize("method", ["direct", "iterative"])
@pytest.mark.parametrize("e_factor, loaded", [   # a tip force, or a prescribed tip deflection
    (1e20, True), (1e140, True), (1e-100, True), (1e-250, True),
    (1e20, False), (1e140, False), (1e-100, False), (1e-250, False),
    (1e250, True), (1e250, False), (1e290, False),
])
def test_static_answers_of_moduli_far_from_one(method, e_factor, loaded):
    # the direct solve of a modulus of 2e-89 Pa was refused as "the stiffness matrix is
    # singular; check the supports for mechanisms", the iterative one of a deflection
    # prescribed at 2e-239 Pa left every free displacement 0, at 2e261 Pa it ended on NaN
    # ("linear solver failed ... NaN"): displacements under a force go
    # with 1 / E, reactions to a prescribed displacement with E
    def solve(E):
        s = Structure()
        ids = s.beam_line((0, 0, 0), (2, 0, 0), 8, BeamSection.rectangle(0.1, 0.05), E)
        s.set_solver(method).fix(ids[0])
        if loaded:
            s.load(ids[-1], (0, 0, -1e3))
        else:
            s.fix(ids[-1], "uz", value=-0.01)
        return s.solve()

    one, far = solve(2e11), solve(2e11 * e_factor)
    u, r = (far.u * e_factor, far.reactions) if loaded else (far.u, far.reactions / e_factor)
    np.testing.assert_allclose(u, one.u, rtol=1e-9, atol=1e-9 * np.abs(one.u).max())
    np.testing.assert_allclose(r, one.reactions, rtol=1e-9, atol=1e-9 * np.abs(one.reactions).max())


@pytest.mark.parametrize("method", ["direct", "iterative"])
def test_a_modulus_below_the_normal_doubles_is_refused_naming_it(method):
    # its stiffness underflowed: "matrix is not positive definite (pivot inf) at column 0", or
    # "linear solver failed (... NaN ...); check the supports for mechanisms"
    s = Structure()
    ids = s.beam_line((0, 0, 0), (2, 0, 0), 8, BeamSection.rectangle(0.1, 0.05), 1e-310)
    s.set_solver(method).fix(ids[0]).fix(ids[-1], "uz", value=0.0)
    with pytest.raises(ValueError) as err:
        s.solve()
    assert str(err.value) == ("the stiffness matrix underflows the range of a double (its largest "
                              "entry 4e-312)")


def test_modes_asked_by_the_hundred_of_a_small_frame_are_its_lowest():
    # 120 modes of a 40-beam cantilever (240 free dofs): the iteration's subspace filled the
    # free dofs and it ran 194 s to "converged = False" with modes from 4e-5 to 9e8 Hz
    def modes(n):
        s = Structure()
        ids = s.beam_line((0, 0, 0), (2, 0, 0), 40, BeamSection.rectangle(0.1, 0.05), 2e11,
                          density=7850.0)
        return s.fix(ids[0], "all").modal(n)

    few, many = modes(10), modes(120)
    assert many.converged and len(many.frequency_hz) == 120
    assert np.asarray(many.frequency_hz)[:10] == pytest.approx(few.frequency_hz, rel=1e-9)
    assert np.all(np.diff(many.frequency_hz) >= 0)


@pytest.mark.parametrize("method", ["direct", "iterative"])
@pytest.mark.parametrize("held", ["all", ["ux", "uy", "uz"]])   # pinned: three free rotations
@pytest.mark.parametrize("e_factor, rho_factor", [(1e20, 1.0), (1e140, 1.0), (1.0, 1e40)])
def test_modes_of_moduli_and_densities_far_from_one(method, held, e_factor, rho_factor):
    # E = 2e31 Pa broke the iterative solve down ("stiffness solves too inexact"), 2e151 Pa
    # gave infinite frequencies read as converged: frequencies go with sqrt(E / density),
    # mass-normalised shapes with 1 / sqrt(density)
    def modes(E, rho):
        s = Structure()
        ids = s.beam_line((0, 0, 0), (2, 0, 0), 8, BeamSection.rectangle(0.1, 0.05), E,
                          density=rho)
        return s.set_solver(method).fix(ids[0], held).modal(5)

    one, far = modes(2e11, 7850.0), modes(2e11 * e_factor, 7850.0 * rho_factor)
    assert far.converged
    np.testing.assert_allclose(far.frequency_hz, one.frequency_hz * np.sqrt(e_factor / rho_factor),
                               rtol=1e-8)
    for a, b in zip(one.shapes, far.shapes):
        sign = np.sign(np.vdot(a, b))
        np.testing.assert_allclose(b * sign, a / np.sqrt(rho_factor),
                                   atol=1e-8 * np.abs(a).max() / np.sqrt(rho_factor))


def test_l_frame_combines_bending_and_torsion():
    # Out-of-plane tip load on an L of two members: bending of both plus torsion of the first.
    a, b, p = 2.0, 1.5, 1e3
    rect = BeamSection.rectangle(0.1, 0.05)
    sec = BeamSection(rect.area, rect.iy, rect.iz, rect.j)
    s = Structure([(0, 0, 0), (a, 0, 0), (a, b, 0)])
    s.add_beam(0, 1, sec, E, NU)
    s.add_beam(1, 2, sec, E, NU)
    s.fix(0, "all").load(2, force=(0, 0, -p))
    r = s.solve()
    g = E / (2 * (1 + NU))
    expected = p * b ** 3 / (3 * E * sec.iz) + p * a ** 3 / (3 * E * sec.iz) + p * b ** 2 * a / (g * sec.j)
    assert -r.displacement[2, 2] == pytest.approx(expected, rel=1e-9)
    # Reactions balance the load in force and moment about the support.
    np.testing.assert_allclose(r.reactions[0, :3], [0, 0, p], atol=1e-6)
    np.testing.assert_allclose(r.reactions[0, 3:], -np.cross(s.nodes[2], [0, 0, -p]), atol=1e-6)


def test_fixed_fixed_uniform_load_and_tension():
    s = Structure([(0, 0, 0), (2, 0, 0)])
    s.add_beam(0, 1, BeamSection.rectangle(0.1, 0.05), E, NU, load=(0, 0, -500))
    s.fix([0, 1], "all")
    r = s.solve()
    np.testing.assert_allclose(r.reactions[:, 2], [500, 500])
    np.testing.assert_allclose(r.reactions[:, 4], [-500 * 4 / 12, 500 * 4 / 12])
    np.testing.assert_allclose(r.beam_forces[0], [[0, -500, 0, 0, 0, -500 * 4 / 12],
                                                  [0, 500, 0, 0, 0, -500 * 4 / 12]], atol=1e-9)
    t = Structure([(0, 0, 0), (2, 0, 0)])
    t.add_beam(0, 1, BeamSection.rectangle(0.1, 0.05), E, NU)
    t.fix(0, "all").load(1, force=(1e3, 0, 0))
    f = t.solve().beam_forces[0]
    assert f[0, 0] == pytest.approx(1e3) and f[1, 0] == pytest.approx(1e3)


def test_prescribed_rotation_turns_a_beam_rigidly():
    s = Structure([(0, 0, 0), (3, 0, 0)])
    s.add_beam(0, 1, BeamSection.rectangle(0.1, 0.05), E, NU)
    s.fix(0, ["ux", "uy", "uz", "rx", "ry"]).fix(0, "rz", 0.001)
    r = s.solve()
    assert r.u[1, 1] == pytest.approx(0.003, rel=1e-9)
    assert np.abs(r.reactions).max() < 1e-6
    assert r.u[0, 5] == 0.001


def test_unused_node_and_gravity():
    s = Structure([(0, 0, 0), (2, 0, 0), (5, 5, 5)])
    s.add_beam(0, 1, BeamSection.rectangle(0.1, 0.05), E, NU, density=7850.0)
    s.fix(0, "all").load(2, force=(1, 2, 3))
    r = s.solve()
    assert not r.u[2].any() and r.max_displacement == 0.0
    r = s.gravity().solve()
    w = 7850 * 0.005 * 9.81 * 2
    assert r.reactions[0, 2] == pytest.approx(w)


def test_repeated_solves_reflect_changes():
    s, (a, b) = cantilever()
    s.load(b, force=(0, 0, -1e4))
    first = s.solve()
    s.load(b, force=(0, 0, -1e4))
    second = s.solve()
    assert second.u[b, 2] == pytest.approx(2 * first.u[b, 2])
    assert first.u[b, 2] == pytest.approx(second.u[b, 2] / 2)


def test_load_refuses_short_vectors():
    s, (a, b) = cantilever()
    with pytest.raises(ValueError) as err:
        s.load(b, force=(0, -1e4))
    assert str(err.value) == ("a nodal force and a nodal moment need three components each "
                              "(got 2 and 3)")
    assert s._loads == {}


def test_supports_and_loads_tables():
    s = Structure([(0, 0, 0), (1, 0, 0), (2, 0, 0), (3, 0, 0), (4, 0, 0)])
    s.fix(3)
    assert list(s._fixed) == [(3, d) for d in range(6)]
    s.fix(4, [5, "ux"]).fix(2, "uz", 0.01)
    assert list(s._fixed)[6:] == [(4, 5), (4, 0), (2, 2)] and s._fixed[(2, 2)] == 0.01
    s.fix([], "nonsense")
    with pytest.raises(ValueError) as err:
        s.fix([0, 9])
    assert str(err.value) == "node 9 does not exist (5 nodes)"
    # a refused call records none of its supports
    assert (0, 5) not in s._fixed and len(s._fixed) == 9
    s.load(1, force=(5, 0, 0)).load(1, force=(-5, 0, 0)).load(1, moment=(0, 5, 0))
    assert s._loads == {(1, 0): 0.0, (1, 4): 5.0}
    assert s.gravity()._gravity == (0.0, 0.0, -9.81)
    assert s.set_solver("direct").set_solver(direct_mb=500)._solver == {"method": "direct",
                                                                        "direct_mb": 500.0}


def test_nodes_and_members():
    s = Structure([(0, 0), (1, 0)])
    assert s.nodes.tolist() == [[0, 0, 0], [1, 0, 0]]
    for bad in ((1,), (1, 2, 3, 4), (0, float("nan"), 0)):
        with pytest.raises(ValueError, match="a node needs two or three finite coordinates"):
            s.add_node(bad)
    assert s._check(1.9) == 1
    with pytest.raises(ValueError, match=r"node -1 does not exist \(2 nodes\)"):
        s._check(-1)
    ids = s.beam_line((0, 0, 0), (2, 0, 0), 4, BeamSection.rectangle(0.1, 0.1), E,
                      start_node=0, end_node=1)
    assert ids[0] == 0 and ids[-1] == 1 and len(s._nodes) == 5 and s.n_beams == 4
    with pytest.raises(ValueError, match="a beam line needs at least one element"):
        s.beam_line((0, 0, 0), (1, 0, 0), 0, BeamSection.rectangle(0.1, 0.1), E)
    with pytest.raises(ValueError, match="a shell needs four different nodes"):
        s.add_shell([0, 1, 2, 2], 0.01, E)
    # read letter by letter: a shell on the nodes 0, 2, 3 and 4
    with pytest.raises(ValueError, match=r"^a shell needs four different nodes, a list of their "
                                         r"numbers, not str '0234'$"):
        s.add_shell("0234", 0.01, E)
    i = s.add_shell([0, 2, 3, 4], 0.01, E)
    assert s._shells[i][7] == [1.0, 0.0, 0.0] and s._shells[i][6] is None and i == 0


def test_shell_layup_record_takes_e1():
    ply = {"E1": 140e9, "E2": 10e9, "nu12": 0.3, "G12": 5e9}
    s = Structure([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)])
    s.add_shell([0, 1, 2, 3], 0.002, layup=[(ply, 0.001, 0), (ply, 0.001, 0)])
    rec = s._shells[0]
    assert rec[2] == 140e9 and rec[6][0] == (ply, 0.001, 0.0)


@pytest.mark.parametrize("build, message", [
    (lambda s: None, "the structure has no beams or shells"),
    (lambda s: s.add_beam(0, 1, BeamSection.rectangle(0.1, 0.1), E), 
     "no supports: the structure can move as a rigid body"),
    (lambda s: s.add_beam(0, 0, BeamSection.rectangle(0.1, 0.1), E), "a beam needs two different nodes"),
    (lambda s: s.add_beam(0, 1, BeamSection(-0.01, 1e-6, 1e-6, 1e-6, 5 / 6, 5 / 6), E),
     "section area, second moments and torsion constant must be positive"),
    (lambda s: s.add_beam(0, 1, BeamSection.rectangle(0.1, 0.1), E, nu=0.5),
     "Poisson's ratio must lie between -1 and 0.5"),
    (lambda s: s.add_beam(0, 2, BeamSection.rectangle(0.1, 0.1), E),
     "beam between nodes 0 and 2 has zero length"),
    (lambda s: s.add_beam(0, 1, BeamSection.rectangle(0.1, 0.1), E).__class__ and s.set_solver("cholesky"),
     "unknown solver method 'cholesky' (auto, direct, iterative)"),
])
def test_build_refusals(build, message):
    s = Structure([(0, 0, 0), (1, 0, 0), (0, 0, 0)])
    build(s)
    with pytest.raises(ValueError) as err:
        s.solve()
    assert str(err.value) == message


@pytest.mark.parametrize("build, error, message", [
    # stored, each failed every later solve in the words "expected a sequence of length 3 (got
    # 2)", and a member cannot be taken out of a structure
    (lambda s: s.add_beam(0, 1, BeamSection.rectangle(0.1, 0.1), E, up=(0, 1)), ValueError,
     "the up vector is a vector of three components (x, y, z), not 2: (0.0, 1.0)"),
    (lambda s: s.add_beam(0, 1, BeamSection.rectangle(0.1, 0.1), E, load=(0, 0, -1, 7)),
     ValueError, "the load per length is a vector of three components (x, y, z), not 4: "
     "(0.0, 0.0, -1.0, 7.0)"),
    (lambda s: s.add_shell([0, 1, 2, 3], 0.01, E, reference=(1, 0)), ValueError,
     "the reference direction is a vector of three components (x, y, z), not 2: (1.0, 0.0)"),
    (lambda s: s.gravity((0, 0)), ValueError,
     "gravity is a vector of three components (x, y, z), not 2: (0.0, 0.0)"),
    # the text was read letter by letter: up="001" solved as (0, 0, 1)
    (lambda s: s.add_beam(0, 1, BeamSection.rectangle(0.1, 0.1), E, up="001"), ValueError,
     "the up vector is a vector of three components (x, y, z), not str '001'"),
    (lambda s: s.gravity(-9.81), TypeError,
     "gravity is a vector of three components (x, y, z), not float -9.81"),
    (lambda s: s.load(1, force="001"), ValueError, "a nodal force and a nodal moment are vectors "
     "of three components (x, y, z), not str '001'"),
    (lambda s: s.add_node("12"), ValueError,
     "a node needs two or three finite coordinates (x, y, z), not str '12'"),
])
def test_a_vector_of_other_than_three_components_is_refused_at_the_call(build, error, message):
    s = Structure([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)])
    with pytest.raises(error) as err:
        build(s)
    assert str(err.value) == message
    assert (s.n_beams, s.n_shells, s._gravity, s._loads, len(s.nodes)) == (0, 0, (0.0, 0.0, 0.0),
                                                                           {}, 4)


def test_modal_refusals():
    s = Structure([(0, 0, 0), (1, 0, 0)])
    s.add_beam(0, 1, BeamSection.rectangle(0.1, 0.1), E)
    with pytest.raises(ValueError, match="modal analysis needs a density on the members"):
        s.modal()
    with pytest.raises(ValueError, match="n_modes must be at least 1"):
        s.modal(0)
    # the solver library's unsigned conversion and int() refused these in their own words
    for n in (-1, math.nan, "six"):
        with pytest.raises(ValueError, match=r"^n_modes must be a whole number of at least 1, not "):
            s.modal(n)
    t = Structure([(0, 0, 0), (1, 0, 0)])
    t.add_beam(0, 1, BeamSection.rectangle(0.1, 0.1), E, density=1.0)
    with pytest.raises(ValueError, match="modal analysis without supports would return rigid-body modes"):
        t.modal(2.9)


def test_mechanism_is_reported():
    s = Structure([(0, 0, 0), (1, 0, 0)])
    s.add_beam(0, 1, BeamSection.rectangle(0.1, 0.1), E)
    s.fix(0, "pinned").fix(1, ["uy", "uz"])  # free to spin about its own axis
    s.load(1, moment=(1.0, 0, 0))
    with pytest.raises(ValueError) as err:
        s.solve()
    text = str(err.value)
    assert text.startswith("linear solver failed (") and text.endswith("); check the supports for mechanisms")
    s.set_solver("iterative")
    with pytest.raises(ValueError, match=r"^linear solver failed \(.*NOT converged\)\); check the supports"):
        s.solve()


# ---- shells ------------------------------------------------------------------------


def plate(n=16, a=1.0, t=0.01, q=1e3):
    s = Structure()
    s.shells_from_mesh(qv.Mesh.rectangle(a, a, n, n, "quad4"), t, E, NU, pressure=-q)
    edge = s.nodes_where(lambda x, y, z: min(x, y, a - x, a - y) < 1e-9)
    s.fix(edge, "uz").fix(0, ["ux", "uy"]).fix(s.nearest_node((a, 0)), "uy")
    return s


def test_simply_supported_plate_under_pressure():
    r = plate().solve()
    D = E * 0.01 ** 3 / (12 * (1 - NU ** 2))
    assert -r.displacement[:, 2].min() == pytest.approx(0.00406 * 1e3 / D, rel=2e-2)
    assert r.shell_membrane.shape == (256, 3) and np.isinf(r.shell_tsai_wu_ratio).all()
    assert (r.shell_von_mises >= r.shell_von_mises_top).all()
    assert r.beam_forces.shape == (0, 2, 6) and r.beam_stress().shape == (0,)


@pytest.mark.parametrize("shift", [900, -600])
def test_shell_stresses_past_the_squares_range_solve_as_scaled_ones(shift):
    # the von Mises sum of squares overflowed past about 1e154: the plate's answer was
    # refused as "beyond the largest number (about 1.8e308)"; below about 1e-150 it
    # underflowed, the von Mises stresses 0 beside the right membrane stresses
    one, far = plate(n=4, q=1.5).solve(), plate(n=4, q=np.ldexp(1.5, shift)).solve()
    assert np.array_equal(far.displacement, np.ldexp(one.displacement, shift))
    assert np.array_equal(far.shell_von_mises, np.ldexp(one.shell_von_mises, shift))
    assert np.array_equal(far.shell_von_mises_top, np.ldexp(one.shell_von_mises_top, shift))


@pytest.mark.parametrize("method", ["direct", "iterative"])
@pytest.mark.parametrize("shift", [1, 700, -700])
def test_a_shell_of_a_modulus_a_power_of_two_times_another_solves_to_the_same_bits(method, shift):
    # a deflection prescribed on 2^700 E solved 2.5e-14 off the one on E (direct)
    def solved(f):
        s = Structure()
        s.shells_from_mesh(qv.Mesh.rectangle(1.0, 1.0, 4, 4, "quad4"), 0.01, E * f, NU)
        edge = s.nodes_where(lambda x, y, z: min(x, y, 1.0 - x, 1.0 - y) < 1e-9)
        s.fix(edge, "uz").fix(0, ["ux", "uy"]).fix(s.nearest_node((1.0, 0)), "uy")
        return s.fix(s.nearest_node((0.5, 0.5)), "uz", value=-1e-3).set_solver(method).solve()

    one, far = solved(1.0), solved(2.0 ** shift)
    assert np.array_equal(far.displacement, one.displacement)
    assert np.array_equal(np.ldexp(far.reactions, -shift), one.reactions)
    assert np.array_equal(np.ldexp(far.shell_von_mises, -shift), one.shell_von_mises)


def test_scordelis_lo_roof():
    R, L, t, n = 25.0, 50.0, 0.25, 16
    phi = np.radians(np.linspace(-40, 40, n + 1))
    y = np.linspace(0, L, n + 1)
    nodes = np.array([(R * np.sin(p), yy, R * np.cos(p)) for p in phi for yy in y])
    cells = np.array([[i * (n + 1) + j, (i + 1) * (n + 1) + j, (i + 1) * (n + 1) + j + 1,
                       i * (n + 1) + j + 1] for i in range(n) for j in range(n)])
    s = Structure()
    ids = s.shells_from_mesh(types.SimpleNamespace(element="quad4", nodes=nodes, cells=cells),
                             t, 4.32e8, 0.0, density=90 / t)
    ends = s.nodes_where(lambda x, yy, z: yy < 1e-9 or yy > L - 1e-9)
    s.fix(ends, ["ux", "uz"]).fix(int(ids[0]), "uy")
    r = s.gravity((0, 0, -1)).solve()
    mid_edge = s.nearest_node((R * np.sin(phi[0]), L / 2, R * np.cos(phi[0])))
    assert -r.displacement[mid_edge, 2] == pytest.approx(0.3024, rel=3e-2)


def test_laminated_shell_results():
    ply = {"E1": 140e9, "E2": 10e9, "nu12": 0.3, "G12": 5e9}
    strong = dict(ply, Xt=1.5e9, Xc=1.2e9, Yt=5e7, Yc=2e8, S=7e7)
    s = Structure([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)])
    lay = [(strong, 0.0005, 0), (strong, 0.001, 90), (strong, 0.0005, 0)]
    s.add_shell([0, 1, 2, 3], 0.002, layup=lay)
    s.add_shell([0, 1, 2, 3], 0.002, layup=[(ply, 0.001, 0), (ply, 0.001, 0)])
    s.fix([0, 3], "all").load(1, force=(1e3, 0, 0)).load(2, force=(1e3, 0, 0))
    r = s.solve()
    assert 0 < r.shell_tsai_wu_ratio[0] < np.inf and np.isinf(r.shell_tsai_wu_ratio[1])


def test_shells_from_mesh_refuses_other_elements(rect):
    s = Structure([(0, 0, 0)])
    with pytest.raises(ValueError, match="shells need a quad4 mesh"):
        s.shells_from_mesh(qv.Mesh.rectangle(1, 1, 1, 1, "tri3"), 0.01, E)
    assert len(s._nodes) == 1
    ids = Structure([(9, 9, 9)] * 3).shells_from_mesh(rect, 0.01, E)
    assert ids.tolist() == [3, 4, 5, 6, 7, 8]


def test_solve_releases_the_interpreter_lock():
    s = plate(48)
    assert_other_threads_run(s.solve)


# ---- plots -------------------------------------------------------------------------


@pytest.mark.parametrize("n, message", [
    (0, "a beam line needs at least one element"),
    # a text, None, NaN or infinity failed the comparison, int() or range() in their words
    ("4", "n must be a whole number of at least 1, not str '4'"),
    (None, "n must be a whole number of at least 1, not NoneType None"),
    (math.nan, "n must be a whole number of at least 1, not nan"),
    (math.inf, "n must be a whole number of at least 1, not inf"),
    (2.5, "n must be a whole number of at least 1, not 2.5"),
])
def test_beam_line_counts_are_refused_with_a_sentence(n, message):
    s = Structure()
    with pytest.raises(ValueError) as e:
        s.beam_line((0, 0, 0), (1, 0, 0), n, BeamSection.rectangle(0.1, 0.1), E)
    assert str(e.value) == message and len(s.nodes) == 0
    assert s.beam_line((0, 0, 0), (1, 0, 0), 2.0, BeamSection.rectangle(0.1, 0.1), E) == [0, 1, 2]


def test_nearest_node_refuses_a_nan_point_and_an_empty_structure():
    with pytest.raises(ValueError, match=r"^the structure has no nodes yet: add nodes before looking for one$"):
        Structure().nearest_node((0, 0, 0))
    # the NaN distances made argmin answer node 0
    with pytest.raises(ValueError, match=r"^the point must have finite coordinates \(got \(1.0, nan\)\)$"):
        Structure([(0, 0, 0), (1, 0, 0)]).nearest_node((1.0, math.nan))


def test_static_and_mode_plots(tmp_path):
    s, ids = cantilever(4, density=7850.0)
    b = ids[-1]
    s.load(b, force=(0, 0, -1e4))
    r = s.solve()
    ax = r.plot()
    assert ax.get_title().startswith("Deformed shape (x")
    assert len(ax.lines) == 8
    m = s.modal(2)
    ax2 = m.plot(1)
    assert ax2.get_title().startswith("Mode 2: ")
    # -1 drew the last mode titled "Mode 0", 2 failed with IndexError
    for mode in (-1, 2):
        with pytest.raises(IndexError) as e:
            m.plot(mode)
        assert str(e.value) == f"mode must be from 0 to 1, the modes of this result, not {mode}"
    ax.figure.savefig(tmp_path / "frame.png")
    assert (tmp_path / "frame.png").stat().st_size > 0


def test_plot_scale_and_shells():
    s = Structure([(0, 0, 0), (2, 0, 0)])
    s.add_beam(0, 1, BeamSection.rectangle(0.1, 0.05), E)
    disp = np.array([[0, 0, 0], [0, 0, 0.01]])
    assert s._plot(disp, None, None, False, "Deformed shape").get_title() == "Deformed shape (x20)"
    assert s._plot(np.zeros((2, 3)), None, None, False, "T").get_title() == "T (x1)"
    assert s._plot(disp, 12345.6, None, False, "T").get_title() == "T (x1.23e+04)"
    assert s._plot(disp, -5, None, False, "T").get_title() == "T (x-5)"
    # refused before a figure is made (Matplotlib's "Axis limits cannot be NaN or Inf")
    for scale, message in ((math.inf, "scale must be a finite number (the displacement "
                                      "magnification), not inf"),
                           (math.nan, "scale must be a finite number (the displacement "
                                      "magnification), not nan"),
                           (1e308, "the displacement times the scale 1e+308 leaves the range "
                                   "of the numbers; give a smaller scale")):
        figures = plt.get_fignums()
        with pytest.raises(ValueError) as e:
            s._plot(disp * 1000, scale, None, False, "T")
        assert str(e.value) == message and plt.get_fignums() == figures
    # each point in the range, the shape wider than it: Matplotlib's axis-limit error
    with pytest.raises(ValueError) as e:
        s._plot(np.array([[0, 0, -1.0], [0, 0, 1.0]]), 1e308, None, False, "T")
    assert str(e.value) == ("the displacement times the scale 1e+308 moves the nodes further "
                            "apart than the range of the numbers; give a smaller scale")
    assert plt.get_fignums() == figures
    assert s._plot(np.array([[0, 0, -1.0], [0, 0, 1.0]]), 5e307, None, False, "T")
    r = plate(4).solve()
    ax = r.plot()
    assert len(ax.collections) == 2 and not ax.lines
    ax.figure.canvas.draw()


@pytest.mark.parametrize("scale, error, message", [
    # Matplotlib's words: "Axis limits cannot be NaN or Inf"
    (float("inf"), ValueError,
     "scale must be a finite number (the displacement magnification), not inf"),
    (np.float64("nan"), ValueError,
     "scale must be a finite number (the displacement magnification), not nan"),
    # a whole number beyond the floats is the infinity it is read as
    pytest.param(10 ** 400, ValueError,
                 "scale must be a finite number (the displacement magnification), not inf",
                 id="beyond-the-floats"),
    # drawn at 1, or failed in NumPy's words
    (True, TypeError, "scale must be a number (the displacement magnification), not bool True"),
    ("20", TypeError, "scale must be a number (the displacement magnification), not str '20'"),
])
def test_a_plot_scale_that_is_no_finite_number_is_refused(scale, error, message):
    s, ids = cantilever(2, density=7850.0)
    s.load(ids[-1], force=(0, 0, -1e4))
    r, m = s.solve(), s.modal(1)
    for plot in (r.plot, lambda scale: m.plot(0, scale)):
        with pytest.raises(error) as e:
            plot(scale=scale)
        assert str(e.value) == message
    assert r.plot(scale=np.float32(20)).get_title() == "Deformed shape (x20)"


@pytest.mark.parametrize("scale", [
    20, np.float32(20), np.array(20.0),
    # a Fraction failed in NumPy's words at the product, a Decimal was refused as no number
    fractions.Fraction(40, 2), decimal.Decimal("20"),
])
def test_a_plot_scale_of_any_kind_of_number_draws_at_that_number(scale):
    s, ids = cantilever(2, density=7850.0)
    s.load(ids[-1], force=(0, 0, -1e4))
    r, m = s.solve(), s.modal(1)
    expected = r.plot(scale=20.0)
    ax = r.plot(scale=scale)
    assert ax.get_title() == "Deformed shape (x20)"
    assert [line.get_data_3d()[2].tolist() for line in ax.lines] == \
        [line.get_data_3d()[2].tolist() for line in expected.lines]
    assert m.plot(0, scale).get_title().endswith("(x20)")


@pytest.mark.parametrize("point, expected", [((0.4, 0), 0), ((0.5, 0, 0), 0), ((2,), 1)])
def test_nearest_node(point, expected):
    assert Structure([(0, 0, 0), (1, 0, 0)]).nearest_node(point) == expected


def test_node_queries_on_an_empty_structure():
    s = Structure()
    assert s.nodes.shape == (0, 3) and s.n_beams == 0 and s.n_shells == 0
    assert s.nodes_where(lambda x, y, z: 1 / 0) == []
    with pytest.raises(ValueError):
        s.nearest_node((0, 0, 0))
    t = Structure([(0, 0, 0), (1, 0, 0), (0, 1, 0)])
    assert t.nodes_where(lambda x, y, z: x == 0) == [0, 2]


def test_a_beam_line_beyond_the_free_memory_is_refused_before_a_node_is_added(monkeypatch):
    # 10^9 elements took the memory record by record until the machine ran out
    monkeypatch.setattr("qorvane.hostreport.available_ram", lambda: 4e9)
    s = Structure()
    with pytest.raises(MemoryError, match=r"^a beam line of 1000000000 elements needs about 420 GB of memory, "
                                          r"more than the 4 GB free on this computer: give fewer elements$"):
        s.beam_line((0, 0, 0), (1, 0, 0), 10 ** 9, BeamSection.circle(0.01), 2e11)
    assert len(s.nodes) == 0 and s.n_beams == 0
    assert len(s.beam_line((0, 0, 0), (1, 0, 0), 1000, BeamSection.circle(0.01), 2e11)) == 1001


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("spoil, message", [
    (lambda s: s.fix(1, "uz", value=NAN), "the prescribed uz at node 1 is not finite (NaN or infinite)"),
    (lambda s: s.gravity((0, NAN, 0)), "the gravity vector is not finite (NaN or infinite)"),
])
def test_a_value_that_is_not_finite_is_refused_by_solve_naming_it(spoil, message):
    # each gave a "solved" structure whose displacements were all NaN
    s = Structure()
    a, b = s.add_node((0, 0, 0)), s.add_node((1, 0, 0))
    s.add_beam(a, b, BeamSection.circle(0.01), 2e11, density=7800.0)
    s.fix(a).load(b, (0, 0, -1.0))
    spoil(s)
    with pytest.raises(ValueError) as e:
        s.solve()
    assert str(e.value) == message


@pytest.mark.parametrize("force, moment", [((0, 0, NAN), (0, 0, 0)), ((0, 0, 0), (0, INF, 0))])
def test_a_load_that_is_not_finite_is_refused_at_the_call(force, moment):
    # loads add up and none can be taken back: the NaN stayed on the node and every later
    # solve failed
    s = Structure()
    a, b = s.add_node((0, 0, 0)), s.add_node((1, 0, 0))
    s.add_beam(a, b, BeamSection.circle(0.01), 2e11)
    s.fix(a).load(b, (0, 0, -1.0))
    want = s.solve().u
    with pytest.raises(ValueError, match=r"^a component of the force or moment must be a finite "
                                         r"number, not (nan|inf)$"):
        s.load(b, force, moment)
    assert np.array_equal(s.solve().u, want)


@pytest.mark.parametrize("spoil, message", [
    (lambda c: c.add_beam(0, 1, BeamSection.circle(0.01).as_tuple(), 2e11, 0.3, 0.0, [0, 0, 1],
                          [0, 0, -INF]),
     "the load per length of beam 1 is not finite (NaN or infinite)"),
    (lambda c: c.add_shell([2, 3, 4, 5], 0.01, 2e11, 0.3, 0.0, NAN, None, [1, 0, 0]),
     "the pressure on shell 0 is not finite (NaN or infinite)"),
])
def test_the_solver_library_refuses_a_member_value_that_is_not_finite(spoil, message):
    from qorvane import _core
    xyz = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0), (1, 2, 0), (0, 2, 0)]
    c = _core.Structure(np.ascontiguousarray(xyz, dtype="<f8").tobytes())
    c.add_beam(0, 1, BeamSection.circle(0.01).as_tuple(), 2e11, 0.3, 7800.0, [0, 0, 1], [0, 0, 0])
    for d in range(6):
        c.fix(0, d, 0.0)
    spoil(c)
    with pytest.raises(ValueError) as e:
        c.solve()
    assert str(e.value) == message


QUAD = [(0, 1, 0), (1, 1, 0), (1, 2, 0), (0, 2, 0)]


@pytest.mark.parametrize("add, message", [
    (lambda s: s.add_beam(0, 1, BeamSection.circle(0.01), NAN), "Young's modulus E .* nan"),
    (lambda s: s.add_beam(0, 1, BeamSection.circle(0.01), 2e11, nu=INF), "Poisson's ratio nu .* inf"),
    (lambda s: s.add_beam(0, 1, BeamSection.circle(0.01), 2e11, density=NAN), "the density .* nan"),
    (lambda s: s.add_beam(0, 1, BeamSection.circle(0.01), 2e11, up=(NAN, 0, 1)), "up vector .* nan"),
    (lambda s: s.add_beam(0, 1, BeamSection.circle(0.01), 2e11, load=(0, 0, -INF)),
     "load per length .* -inf"),
    (lambda s: s.beam_line((0, 0, 0), (1, 0, 0), 4, BeamSection.circle(0.01), INF), "Young's .* inf"),
    (lambda s: s.add_shell(s.add_nodes(QUAD), NAN, 2e11), "the shell thickness .* nan"),
    (lambda s: s.add_shell(s.add_nodes(QUAD), 0.01, 2e11, pressure=NAN), "the pressure .* nan"),
    (lambda s: s.add_shell(s.add_nodes(QUAD), 0.01, 2e11, reference=(INF, 0, 0)),
     "reference direction .* inf"),
    (lambda s: s.shells_from_mesh(qv.Mesh.rectangle(1, 1, 2, 2, element="quad4"), 0.01, NAN),
     "Young's modulus E .* nan"),
    # the library's range check took an infinite second moment: "pivot NaN at column 8"
    (lambda s: s.add_beam(0, 1, BeamSection(1e-4, INF, 1e-8, 1e-8), 2e11),
     "the section's iy .* inf"),
    (lambda s: s.beam_line((0, 0, 0), (1, 0, 0), 4, BeamSection(NAN, 1e-8, 1e-8, 1e-8), 2e11),
     "the section's area .* nan"),
    (lambda s: s.add_beam(0, 1, BeamSection(1e-4, 1e-8, 1e-8, 1e-8, kz=INF), 2e11),
     "the section's kz .* inf"),
])
def test_a_member_value_that_is_not_finite_is_refused_at_the_call(add, message):
    # no member can be taken out of a structure: one stored with a NaN or infinite value
    # failed every later solve
    s = Structure()
    a, b = s.add_node((0, 0, 0)), s.add_node((1, 0, 0))
    s.add_beam(a, b, BeamSection.circle(0.01), 2e11)
    s.fix(a).load(b, (0, 0, -1.0))
    want = s.solve().u
    nodes = len(s.nodes)
    with pytest.raises(ValueError, match="must be a finite number, not") as e:
        add(s)
    assert e.match(message)
    assert (s.n_beams, s.n_shells) == (1, 0)
    if len(s.nodes) == nodes:   # an add_shell's own nodes were added before it
        assert np.array_equal(s.solve().u, want)


def test_a_section_that_is_no_beam_section_is_refused_at_the_call():
    # a tuple was stored and every later solve failed on its missing as_tuple
    s = Structure()
    a, b = s.add_node((0, 0, 0)), s.add_node((1, 0, 0))
    with pytest.raises(TypeError, match=r"^a beam's section is a BeamSection, such as "
                                        r"BeamSection.rectangle\(h, b\), not tuple \(0.0001, "):
        s.add_beam(a, b, (1e-4, 1e-8, 1e-8, 1e-8), 2e11)
    assert s.n_beams == 0
    s.add_beam(a, b, BeamSection(1, "2e-8", 2e-8, 1e-8), 2e11)      # numbers as a float() reads
    assert s._beams[0][2] == BeamSection(1.0, 2e-8, 2e-8, 1e-8)


@pytest.mark.parametrize("method", ["direct", "iterative"])
@pytest.mark.parametrize("shift, set_up", [
    (1000, lambda s, q: s.load(2, (0.0, q, -q), (q, 0.0, 0.0))),
    (1000, lambda s, q: s.fix(2, "uz", value=q * 1e-9)),
])
def test_loads_near_the_largest_number_solve_as_scaled_ones(method, shift, set_up):
    # the iterative solve of a 1e300 N load failed after 50000 iterations ("relative residual
    # NaN") and a prescribed 1e308 m gave NaN displacements read as solved; displacements
    # are linear in the loads: 2^shift times the loads give 2^shift times the answer
    def solve(q):
        s = Structure()
        ids = s.beam_line((0, 0, 0), (2, 0, 0), 2, BeamSection.rectangle(0.1, 0.05), 2e11)
        s.set_solver(method).fix(ids[0])
        return set_up(s, q).solve()

    one, big = solve(1.5), solve(1.5 * 2.0 ** shift)
    assert np.array_equal(big.u, np.ldexp(one.u, shift))
    assert np.array_equal(big.beam_forces, np.ldexp(one.beam_forces, shift))


def test_an_answer_beyond_the_largest_number_is_refused_in_a_sentence():
    s = Structure()
    a, b = s.add_node((0, 0, 0)), s.add_node((1, 0, 0))
    s.add_beam(a, b, BeamSection.circle(0.01), 2e11)
    s.fix(a).fix(b, "uz", value=1e308)
    with pytest.raises(ValueError, match=r"^the displacements or the forces they give are beyond "
                                         r"the largest number \(about 1.8e308\): the loads or "
                                         r"prescribed values are too large to solve; give them "
                                         r"in SI units \(N, N m, m, rad\)$"):
        s.solve()


def test_shells_from_mesh_refused_adds_none_of_the_mesh_nodes():
    s = Structure()
    mesh = qv.Mesh.rectangle(1, 1, 2, 2, element="quad4")
    with pytest.raises(ValueError, match="the shell thickness must be a number, not str 'thin'"):
        s.shells_from_mesh(mesh, "thin", 2e11)
    assert len(s.nodes) == 0


def test_set_solver_refused_records_neither_setting():
    s = Structure()
    s.set_solver("direct", 100)
    with pytest.raises(ValueError, match="direct_mb must be a number, not str 'lots'"):
        s.set_solver("iterative", "lots")
    assert s._solver == {"method": "direct", "direct_mb": 100.0}


def test_loads_that_add_up_beyond_the_largest_number_are_refused():
    # each was finite, their sum infinite: the node's load stayed inf whatever was added after
    s = Structure()
    a, b = s.add_node((0, 0, 0)), s.add_node((1, 0, 0))
    s.add_beam(a, b, BeamSection.circle(0.01), 2e11)
    s.fix(a).load(b, (0, 0, 1e308), (1.0, 0, 0))
    with pytest.raises(ValueError, match=r"^node 1: this load brings its fz to inf, beyond the "
                                         r"largest number: give loads that add up to a finite "
                                         r"total$"):
        s.load(b, (0, 0, 1e308), (2.0, 0, 0))
    assert s._loads == {(1, 2): 1e308, (1, 3): 1.0}    # nothing of the refused call added
    s.load(b, (0, 0, -1e308))
    assert s._loads[(1, 2)] == 0.0


@pytest.mark.parametrize("call", [
    lambda: Structure().add_node(("\u0661", 0, 0)),
    lambda: BeamSection.rectangle("\u0661", 0.1),
    lambda: BeamSection.tube("\u0664\u0660e-3", 2e-3),
    lambda: Structure([(0, 0, 0), (1, 0, 0)]).add_beam(0, 1, BeamSection.circle(0.01), "\u0662e11"),
    # NumPy's conversion of the rows read them as float() did
    lambda: Structure().add_nodes([(0, 0, 0), ("\u0661", 0, 0)]),
    lambda: Structure([(0, 0, 0), (0, "\u0664", 0)]),
    lambda: Structure().beam_line((0, 0, 0), ("\u0661", 0, 0), 2, BeamSection.circle(0.01), 2e11),
    lambda: Structure([(0, 0, 0), (1, 0, 0)]).nearest_node(("\u0661", 0)),
    # node numbers: int() read them (a load on "\u0661" went on node 1)
    lambda: Structure([(0, 0, 0), (1, 0, 0)]).load("\u0661", force=(0, 0, -1e4)),
    lambda: Structure([(0, 0, 0), (1, 0, 0)]).add_beam(0, "\u0661", BeamSection.circle(0.01), 2e11),
])
def test_digits_of_other_scripts_are_no_number(call):
    # float() read "\u0661" as 1, where a field of the window and a project's check refuse it
    with pytest.raises((TypeError, ValueError), match="\u0661|\u0664|\u0662"):
        call()


@pytest.mark.parametrize("rows, nodes", [
    # failed in NumPy's words: "cannot reshape array of size 0", "inhomogeneous shape"
    ([], []), (np.zeros((0, 3)), []),
    ([(0, 1), (1, 0, 2)], [[0.0, 1.0, 0.0], [1.0, 0.0, 2.0]]),
])
def test_rows_of_nodes_none_or_of_two_and_three_coordinates(rows, nodes):
    s = Structure([(5, 5, 5)])
    assert s.add_nodes(rows) == list(range(1, 1 + len(nodes)))
    assert s.nodes.tolist() == [[5.0, 5.0, 5.0]] + nodes
    with pytest.raises(ValueError, match=r"^a node needs two or three finite coordinates \(x, y, "
                                         r"z\), not int 0$"):
        s.add_nodes([0, 0, 0])                            # one node, not a list of them
    assert len(s.nodes) == 1 + len(nodes)


def test_rows_of_nodes_read_texts_and_whole_numbers_as_add_node_does():
    s = Structure([("1.5", " 2 ", 0), (1, 0, 0)])
    assert s.nodes.tolist() == [[1.5, 2.0, 0.0], [1.0, 0.0, 0.0]]
    with pytest.raises(ValueError, match="a node needs two or three finite coordinates"):
        s.add_nodes([(0, 0, 0), (10 ** 400, 0, 0)])          # OverflowError in NumPy's words
    assert len(s.nodes) == 2


@pytest.mark.parametrize("call, message", [
    (lambda s: s.fix(s.nodes[:, 0] == 0.0, "all"),
     "the nodes: True and False are no node numbers; give the numbers of the nodes a mask "
     "selects (numpy.flatnonzero(mask))"),
    (lambda s: s.fix(True, "all"),
     "the nodes: True and False are no node numbers; give the numbers of the nodes a mask "
     "selects (numpy.flatnonzero(mask))"),
    (lambda s: s.fix(np.array(True), "all"),
     "the nodes: True and False are no node numbers; give the numbers of the nodes a mask "
     "selects (numpy.flatnonzero(mask))"),
    (lambda s: s.fix(None, "all"), "a node number must be a whole number, not NoneType None"),
    (lambda s: s.fix(0, True), "a degree of freedom must be a whole number, not bool True"),
    (lambda s: s.fix(0, [b"2"]), "a degree of freedom must be a whole number, not bytes b'2'"),
    (lambda s: s.fix(0, [math.nan]), "a degree of freedom must be a whole number, not float nan"),
    (lambda s: s.load(b"1", force=(0, 0, -1e4)), "a node number must be a whole number, not bytes b'1'"),
    (lambda s: s.load(math.inf, force=(0, 0, -1e4)), "a node number must be a whole number, not float inf"),
    (lambda s: s.add_shell([0, 1, 2, np.True_], 0.01, 2e11), "a node number must be a whole number, not bool True"),
    # float() read True as 1: a support displaced by 1 m
    (lambda s: s.fix(0, "all", value=True), "the prescribed value must be a number, not bool True"),
    (lambda s: s.load(1, force=(True, 0, 0)),
     "a component of the force or moment must be a number, not bool True"),
])
def test_true_bytes_and_nan_are_no_node_number_or_freedom(call, message):
    # int() read a mask as the nodes 1 and 0 (the clamp went on the tip, not the root), True
    # as uy and b"1" as node 1; NaN and infinity failed in int()'s words
    s = Structure([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)])
    with pytest.raises((TypeError, ValueError)) as e:
        call(s)
    assert str(e.value) == message
    assert s._fixed == {} and s._loads == {} and s.n_shells == 0


def test_a_node_given_as_an_array_of_no_dimensions_is_that_node():
    # iterating it failed: "iteration over a 0-d array"
    s = Structure([(0, 0, 0), (1, 0, 0)])
    assert s.fix(np.array(1), "uz")._fixed == s.fix(1, "uz")._fixed == {(1, 2): 0.0}
