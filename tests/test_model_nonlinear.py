"""Incremental analyses of Elasticity: the loading decision at the yield surface, steps
that fail past a limit load, and convergence of states that carry no force."""
import math

import numpy as np
import pytest

from qorvane.model import Elasticity, Mesh

E, NU, YIELD = 200.0, 0.3, 1.0


def bar_3d(traction):
    """A hex8 bar along x, pulled by an end traction, free to contract."""
    m = Mesh.cuboid(4.0, 1.0, 1.0, 4, 1, 1, element="hex8")
    e = Elasticity(m, E=E, nu=NU)
    e.fix("left", x=0.0)
    e.fix([m.nearest_node((0, 0, 0))], y=0.0, z=0.0)
    e.fix([m.nearest_node((0, 1, 0))], z=0.0)
    e.fix([m.nearest_node((0, 0, 1))], y=0.0)
    e.traction("right", (traction, 0.0, 0.0))
    return m, e


def bar_plane_strain(element, traction=1.0):
    m = Mesh.rectangle(4.0, 1.0, 4, 1, element=element)
    e = Elasticity(m, E=E, nu=NU, model="plane_strain")
    e.fix("left", x=0.0)
    e.fix([m.nearest_node((0, 0))], y=0.0)
    e.traction("right", (traction, 0.0))
    return m, e


def test_unloading_a_yielded_bar_is_elastic():
    # Uniaxial: yield at 1, then slope E H / (E + H); unloading follows E.
    m, e = bar_3d(1.0)
    tip = m.nearest_node((4.0, 0.0, 0.0))
    r = e.plastic(YIELD, [1.5, 0.5], hardening=20.0, monitor=[(tip, "x")])
    assert r.converged, r.message
    assert r.message == ""
    h = 20.0
    strain_peak = 1.0 / E + 0.5 * (E + h) / (E * h)
    expected = 4.0 * (strain_peak - 1.0 / E)  # elastic unloading by 1.0
    assert r.displacement_history[(tip, "x")][-1] == pytest.approx(expected, rel=1e-9)
    assert r.steps[-1][1] == 1  # one corrector: the unloading is linear


@pytest.mark.parametrize("hardening", [20.0, 0.0])
def test_a_homogeneous_state_is_the_same_on_every_cell_type(hardening):
    # Plane strain bar between first yield (1.126) and the limit traction (2 / sqrt 3).
    tips = {}
    for element in ("quad4", "quad9", "tri6"):
        m, e = bar_plane_strain(element)
        r = e.plastic(YIELD, [1.14, 0.5], hardening=hardening)
        assert r.converged, (element, r.message)
        tips[element] = r.u[:, 0].max()
    assert tips["quad9"] == pytest.approx(tips["quad4"], rel=1e-9)
    assert tips["tri6"] == pytest.approx(tips["quad4"], rel=1e-9)


@pytest.mark.parametrize("method", ["direct", "iterative"])
def test_a_load_past_the_limit_load_keeps_the_converged_steps(method):
    m, e = bar_plane_strain("quad4")
    e.solver(method=method)
    r = e.plastic(YIELD, [1.0, 1.1, 1.5, 2.0], hardening=0.0)
    assert r.converged is False
    assert list(r.load_factors) == [1.0, 1.1, 1.5]
    assert "load step 3 (load factor 1.5)" in r.message
    assert "limit load" in r.message
    assert np.isfinite(r.eq_plastic_strain).all()


def test_an_unconstrained_model_is_still_an_error():
    m = Mesh.rectangle(4.0, 1.0, 4, 1)
    e = Elasticity(m, E=E, nu=NU, model="plane_strain").traction("right", (1.0, 0.0))
    # refused before the first solve, as a static solve is: an iterative solve of the
    # singular tangent does not fail
    for method in ("auto", "iterative"):
        e.solver(method=method)
        with pytest.raises(ValueError, match="^no displacement constraints: the stiffness matrix "
                                             "is singular$"):
            e.plastic(YIELD, [1.0])


def test_a_traction_path_back_to_zero_converges():
    m, e = bar_3d(1.0)
    r = e.plastic(YIELD, [1.5, 0.0], hardening=20.0)
    assert r.converged, r.message
    assert np.abs(r.von_mises).max() < 1e-9
    assert r.eq_plastic_strain.min() > 0


def test_a_rigid_rotation_converges_under_large_deformation():
    m = Mesh.rectangle(2.0, 1.0, 4, 2, element="quad4")
    e = Elasticity(m, E=200e9, nu=0.3, model="plane_strain")
    c, s = math.cos(0.7), math.sin(0.7)
    for i in m.node_set("left"):
        x, y = m.nodes[i][:2]
        e.fix([int(i)], x=(c - 1) * x - s * y, y=s * x + (c - 1) * y)
    r = e.large_deformation([0.25, 0.5, 0.75, 1.0])
    assert r.converged, r.message
    x, y = m.nodes[:, 0], m.nodes[:, 1]
    assert r.u[:, 0] == pytest.approx((c - 1) * x - s * y, abs=1e-9)
    assert r.u[:, 1] == pytest.approx(s * x + (c - 1) * y, abs=1e-9)


@pytest.mark.parametrize("decades, steps, message", [
    (10 ** 9, 16, "has 16000000000 steps, more than the 100000 allowed"),
    (6, 0, "steps_per_decade must be a whole number of at least 1, not 0"),
    (2.5, 16, "decades must be a whole number of at least 1, not 2.5"),
])
def test_creep_refuses_a_time_grid_it_cannot_build(decades, steps, message):
    _, e = bar_3d(0.5)
    with pytest.raises(ValueError, match=message):
        e.creep(1e-6, 3.0, 100.0, decades=decades, steps_per_decade=steps)


def test_creep_builds_the_default_grid():
    _, e = bar_3d(0.5)
    r = e.creep(1e-6, 3.0, 100.0, decades=2, steps_per_decade=4)
    assert r.converged and len(r.times) == 2 * 4 + 2
    assert r.times[-1] == pytest.approx(100.0)


@pytest.mark.parametrize("model", ["plane_stress", "plane_strain"])
def test_creep_too_fast_for_its_time_steps_keeps_the_steps_before(model):
    # creep strains of thousands: a 2D run ends not converged with its converged steps and
    # the advice a 3D run gives (plane stress failed as "plane-stress iteration did not
    # reach sigma_zz = 0", with no result)
    m = Mesh.rectangle(2.0, 1.0, 4, 2, element="quad9")
    e = Elasticity(m, E=200e9, nu=0.3, model=model)
    e.fix("left", x=0.0).fix("bottom", y=0.0).traction("right", (100e6, 0.0))
    r = e.creep(1e-20, 3.0, 100.0, steps_per_decade=8, decades=4)
    assert not r.converged
    assert 2 <= r.converged_steps == len(r.times) < len(r.steps)
    assert r.message.endswith("the creep strain of the time step is likely too large; give "
                              "more, smaller time steps; the converged steps before it are kept")


def test_a_perfectly_plastic_bar_returned_to_zero_stress_converges():
    # Pulled to twice the yield strain, then back to its plastic elongation: no stress left.
    m = Mesh.cuboid(4.0, 1.0, 1.0, 4, 1, 1, element="hex8")
    e = Elasticity(m, E=E, nu=NU)
    e.fix("left", x=0.0)
    e.fix([m.nearest_node((0, 0, 0))], y=0.0, z=0.0)
    e.fix([m.nearest_node((0, 1, 0))], z=0.0)
    e.fix([m.nearest_node((0, 0, 1))], y=0.0)
    yield_elongation = 4.0 * YIELD / E
    e.fix("right", x=2 * yield_elongation)
    r = e.plastic(YIELD, [1.0, 0.5], hardening=0.0)
    assert r.converged, r.message
    assert np.abs(r.von_mises).max() < 1e-9


def quarter_plate_with_hole(n=6, length=0.05, height=0.025, radius=0.005):
    """Tri6 quarter of a plate with a central hole: the hole at the origin, two blocks
    graded from the arc to the square corner [0, height]^2 and a block beyond it."""
    index, nodes, cells = {}, [], []

    def node(p):
        key = (round(p[0] * 1e9), round(p[1] * 1e9))
        if key not in index:
            index[key] = len(nodes)
            nodes.append(p)
        return index[key]

    def block(f):
        g = [[node(f(i / (2 * n), j / (2 * n))) for j in range(2 * n + 1)]
             for i in range(2 * n + 1)]
        for i in range(0, 2 * n, 2):
            for j in range(0, 2 * n, 2):
                cells.append([g[i][j], g[i + 2][j], g[i + 2][j + 2],
                              g[i + 1][j], g[i + 2][j + 1], g[i + 1][j + 1]])
                cells.append([g[i][j], g[i + 2][j + 2], g[i][j + 2],
                              g[i + 1][j + 1], g[i + 1][j + 2], g[i][j + 1]])

    def from_arc(t0, t1, outer):
        def f(s, t):
            th = t0 + (t1 - t0) * t
            a = np.array([radius * math.cos(th), radius * math.sin(th)])
            return tuple(a + (np.asarray(outer(t)) - a) * s ** 1.5)
        return f

    block(from_arc(0.0, math.pi / 4, lambda t: (height, height * t)))
    block(from_arc(math.pi / 4, math.pi / 2, lambda t: (height * (1 - t), height)))
    block(lambda s, t: (height + (length - height) * s, height * t))
    return Mesh.from_arrays(np.array(nodes), cells, "tri6")


def pulled_plate(model, yield_strains=3.0):
    """The plate's right edge pulled to a multiple of the yield strain, symmetry on the
    left and bottom edges; steel-like, hardening 2 GPa."""
    m = quarter_plate_with_hole()
    x = m.nodes
    e = Elasticity(m, E=200e9, nu=0.3, model=model)
    e.fix(np.flatnonzero(np.abs(x[:, 0]) < 1e-12).tolist(), x=0.0)
    e.fix(np.flatnonzero(np.abs(x[:, 1]) < 1e-12).tolist(), y=0.0)
    e.fix(np.flatnonzero(np.abs(x[:, 0] - 0.05) < 1e-12).tolist(),
          x=yield_strains * 250e6 / 200e9 * 0.05)
    return m, e


@pytest.mark.parametrize("model", ["plane_strain", "plane_stress"])
def test_a_plate_with_a_hole_pulled_past_yield_converges_in_ten_steps(model):
    # An elastic predictor after the first plastic step overshot the plastic zone, and
    # full Newton iterations left for residuals near 1 at the third step.
    m, e = pulled_plate(model)
    r = e.plastic(250e6, [k / 10 for k in range(1, 11)], hardening=2e9)
    assert r.converged, r.message
    assert r.converged_steps == 10
    assert max(s[1] for s in r.steps) <= 12
    assert r.eq_plastic_strain.max() > 250e6 / 200e9
    assert r.u[:, 0].max() == pytest.approx(3 * 250e6 / 200e9 * 0.05, rel=1e-12)


def test_a_failed_displacement_step_keeps_the_last_converged_displacements():
    # One corrector cannot cross first yield, even in sub-steps: step 2 fails.
    m, e = pulled_plate("plane_strain")
    first = e.plastic(250e6, [0.1], hardening=2e9, max_newton=1)
    r = e.plastic(250e6, [k / 10 for k in range(1, 11)], hardening=2e9, max_newton=1)
    assert r.converged is False and r.converged_steps == 1
    assert list(r.load_factors) == [0.1, 0.2]
    assert np.array_equal(r.u, first.u)
    assert np.array_equal(r.von_mises, first.von_mises)
    assert r.message.startswith("load step 2 (load factor 0.2) did not converge in 1 Newton")
    assert "nor in sub-steps of 1/16 of its increment" in r.message
    assert "try more load steps" in r.message
    assert "limit load" not in r.message


@pytest.mark.parametrize("tol, text", [(0.0, "0"), (-1e-8, "-1e-08"), (math.nan, "NaN"),
                                       (1.0, "1"), (math.inf, "inf")])
@pytest.mark.parametrize("analysis", ["plastic", "creep", "large_deformation"])
def test_a_newton_tolerance_outside_zero_to_one_is_refused(analysis, tol, text):
    # At or below 0 no step converges (a "limit load" message on a converged state); at 1
    # or more an unconverged large-deformation step counted as converged.
    m, e = bar_plane_strain("quad4")
    run = {"plastic": lambda: e.plastic(YIELD, [0.5], tol=tol),
           "creep": lambda: e.creep(1e-6, 3.0, [1.0, 2.0], tol=tol),
           "large_deformation": lambda: e.large_deformation([0.5], tol=tol)}[analysis]
    with pytest.raises(ValueError) as err:
        run()
    assert str(err.value).startswith("tol must be a relative tolerance between 0 and 1, such as 1e-")
    assert str(err.value).endswith(", not " + text)


@pytest.mark.parametrize("analysis", ["creep", "large_deformation"])
def test_a_failed_step_keeps_the_displacements_of_the_last_converged_one(analysis):
    # The failed step's last Newton iterate lies far off (metres on a 10 m beam); the result
    # describes the last converged state, its u agreeing with its history and stresses.
    m = Mesh.rectangle(10.0, 1.0, 20, 2)
    tip = m.nearest_node((10.0, 0.5))

    def run(steps, max_newton=30):
        e = Elasticity(m, E=210e9, nu=0.3, model="plane_strain").clamp("left")
        e.traction("right", (0.0, -1e6))
        if analysis == "creep":
            return e.creep(1e-30, 3.0, steps, monitor=[(tip, "y")], max_newton=max_newton)
        return e.large_deformation(steps, monitor=[(tip, "y")], max_newton=max_newton)

    good, bad = ([1.0, 2.0], [1.0, 2.0, 1e12]) if analysis == "creep" else ([0.5], [0.5, 1e5])
    first, r = run(good), run(bad, max_newton=2 if analysis == "creep" else 5)
    assert first.converged and not r.converged
    assert r.converged_steps == len(first.steps) and len(r.steps) == len(first.steps) + 1
    assert np.array_equal(r.u, first.u)
    assert r.u[tip, 1] == r.displacement_history[(tip, "y")][-1]
    assert np.array_equal(r.stress, first.stress)


@pytest.mark.parametrize("analysis, name", [("plastic", "plastic analysis"), ("creep", "creep analysis"),
                                            ("large_deformation", "large-deformation analysis")])
@pytest.mark.parametrize("supports, sentence", [
    ({}, "no displacement constraints: the stiffness matrix is singular"),
    ({"x": 0.0}, "{} needs supports that hold the part: they leave a rigid-body motion free "
                 "(translation in y); add supports against it"),
])
def test_a_part_the_supports_do_not_hold_is_refused_naming_the_free_motions(analysis, name, supports,
                                                                             sentence):
    # The factorisation's pivot failure alone said nothing of the supports, and a tangent
    # that factorised on round-off pivots ended at "a limit (buckling) load".
    m = Mesh.rectangle(4.0, 1.0, 4, 1)
    e = Elasticity(m, E=E, nu=NU, model="plane_strain").traction("right", (0.0, -0.01))
    if supports:
        e.fix("left", **supports)
    run = {"plastic": lambda: e.plastic(YIELD, [1.0]), "creep": lambda: e.creep(1e-6, 3.0, [1.0]),
           "large_deformation": lambda: e.large_deformation([1.0])}[analysis]
    with pytest.raises(ValueError) as err:
        run()
    text = str(err.value)
    if supports:
        assert text == sentence.format(name)
    else:
        assert text == sentence


@pytest.mark.parametrize("load", [1e6, 1e10, 1e15])
def test_a_large_deformation_step_reported_converged_balances_its_load(load):
    # A tip load on a steel cantilever 1 m x 0.05 m, in one step: from 1e10 N on, Newton
    # correctors overshoot to forces many orders above the load. Measured against those, a
    # state far from balance read as converged (1e15 N: reactions of 1.8e21 N).
    m = Mesh.rectangle(1.0, 0.05, 20, 2, element="quad4")
    e = Elasticity(m, E=200e9, nu=0.3, model="plane_stress")
    e.clamp("left")
    e.traction("right", (0.0, -load / 0.05))
    left = [int(i) for i in m.node_set("left")]
    r = e.large_deformation([1.0], monitor=[(i, c) for i in left for c in "xy"])
    if load == 1e6:
        assert r.converged, r.message
    if r.converged:
        rx, ry = (sum(r.reaction_history[(i, c)][-1] for i in left) for c in "xy")
        assert ry == pytest.approx(load, rel=1e-9) and abs(rx) < 1e-9 * load
    else:
        assert "load step 1 (load factor 1)" in r.message


def _scaled_run(analysis, shift):
    """A steel cantilever given a tip deflection, its modulus (and for plasticity its yield
    stress and hardening) times 2**shift: the same strains, displacements and plastic strains."""
    f = 2.0 ** shift
    if analysis == "large_deformation":
        m = Elasticity(Mesh.cuboid(1.0, 0.2, 0.2, 6, 2, 2, element="hex8"), 2.1e11 * f, 0.3)
        m.clamp("left").fix("right", y=-0.2)
        return m.large_deformation([0.5, 1.0])
    if analysis == "creep":
        # rate A q t^0: A over the stress scale
        m = Elasticity(Mesh.cuboid(1.0, 0.2, 0.2, 6, 2, 2, element="hex8"), 2.1e11 * f, 0.3)
        m.clamp("left").fix("right", y=-3e-3)
        return m.creep(1e-12 / f, 1.0, 10.0, decades=2, steps_per_decade=3)
    model = analysis.split()[1]
    if model == "solid":
        m = Elasticity(Mesh.cuboid(1.0, 0.2, 0.2, 6, 2, 2, element="hex8"), 2.1e11 * f, 0.3)
    else:
        m = Elasticity(Mesh.rectangle(1.0, 0.2, 8, 2, element="quad4"), 2.1e11 * f, 0.3, model=model)
    m.clamp("left").fix("right", y=-3e-3)
    return m.plastic(1e8 * f, [0.5, 1.0], hardening=1e9 * f)


# Moduli far from 1 with a prescribed displacement (no load to refuse): at 2^700 times steel the
# sums of squares of the forces and stresses overflowed (no step converged; plane stress raised
# "pivot -inf"), at 2^-700 they underflowed and the first corrector was taken as converged,
# 1-3 % off the answer (4e-4 under large deformation, 7e-3 in creep).
@pytest.mark.parametrize("shift", [700, -700])
@pytest.mark.parametrize("analysis", ["plastic solid", "plastic plane_strain", "plastic plane_stress",
                                      "large_deformation", "creep"])
def test_incremental_answers_of_moduli_far_from_one(analysis, shift):
    ordinary = _scaled_run(analysis, 0)
    r = _scaled_run(analysis, shift)
    assert r.converged, r.message
    assert np.abs(r.u - ordinary.u).max() <= 1e-12 * np.abs(ordinary.u).max()
    if analysis == "creep":
        assert ordinary.eq_creep_strain.max() > 0
        assert np.abs(r.eq_creep_strain - ordinary.eq_creep_strain).max() <= 1e-9 * ordinary.eq_creep_strain.max()
    elif analysis != "large_deformation":
        assert np.count_nonzero(ordinary.eq_plastic_strain) > 0
        assert np.abs(r.eq_plastic_strain - ordinary.eq_plastic_strain).max() \
            <= 1e-9 * ordinary.eq_plastic_strain.max()
