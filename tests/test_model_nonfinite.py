"""NaN or infinite loads and prescribed values are refused with a sentence: constants
when they are set, function values when the analysis evaluates them."""
import math

import numpy as np
import pytest

from qorvane.model import Conduction, Elasticity, Flow, Mesh

NAN, INF = float("nan"), math.inf


@pytest.fixture
def square():
    return Mesh.rectangle(1.0, 1.0, 2, 2)


@pytest.mark.parametrize("setup, message", [
    (lambda e: e.traction("right", (NAN, 0.0)),
     "Set 'right': the traction x is nan, not a finite number. Give a number."),
    (lambda e: e.body_force((0.0, INF)),
     "Whole part: the body force y is inf, not a finite number. Give a number."),
    (lambda e: e.point_load(3, (NAN, 0.0)),
     "Node 3: the force x is nan, not a finite number. Give a number."),
    (lambda e: e.fix("right", x=-INF),
     "Set 'right': the prescribed displacement x is -inf, not a finite number. Give a number."),
    (lambda e: e.fix([3], y=NAN),
     "The given nodes: the prescribed displacement y is nan, not a finite number. Give a number."),
])
def test_elasticity_refuses_a_non_finite_constant_at_set_up(square, setup, message):
    e = Elasticity(square, 1.0, 0.3).fix("left", x=0.0, y=0.0)
    with pytest.raises(ValueError) as err:
        setup(e)
    assert str(err.value) == message
    assert e.solve().u.max() == 0.0  # nothing was recorded


@pytest.mark.parametrize("setup, analysis, message", [
    (lambda e: e.traction("right", lambda x, y, z: (NAN, 0.0)), "solve", "the load at node 2 is not finite"),
    (lambda e: e.body_force(lambda x, y, z: (0.0, INF)), "plastic", "the load at node 0 is not finite"),
    (lambda e: e.fix("right", x=lambda x, y, z: NAN), "solve",
     "the prescribed displacement at node 2 is not finite"),
])
def test_elasticity_refuses_non_finite_function_values(square, setup, analysis, message):
    e = Elasticity(square, 1.0, 0.3).fix("left", x=0.0, y=0.0)
    setup(e)
    run = {"solve": e.solve, "plastic": lambda: e.plastic(1.0, [1.0])}[analysis]
    with pytest.raises(ValueError, match=message):
        run()


@pytest.mark.parametrize("setup, message", [
    (lambda t: t.heat_flux("right", NAN), "a heat flux must be finite, not NaN or infinite"),
    (lambda t: t.source(INF), "a heat source must be finite, not NaN or infinite"),
    (lambda t: t.fix("right", NAN), "a fixed temperature must be finite, not NaN or infinite"),
    (lambda t: t.convection("right", 10.0, INF), "an ambient temperature must be finite, not NaN or infinite"),
])
def test_conduction_refuses_a_non_finite_constant_at_set_up(square, setup, message):
    t = Conduction(square, 1.0).fix("left", 0.0)
    with pytest.raises(ValueError) as err:
        setup(t)
    assert str(err.value) == message


@pytest.mark.parametrize("setup, message", [
    (lambda t: t.source(lambda x, y, z: NAN), "the heat load at node 0 is not finite"),
    (lambda t: t.fix("right", lambda x, y, z: INF), "the fixed temperature at node 2 is not finite"),
])
def test_conduction_refuses_non_finite_function_values(square, setup, message):
    t = Conduction(square, 1.0).fix("left", 0.0)
    setup(t)
    with pytest.raises(ValueError, match=message):
        t.solve()


@pytest.mark.parametrize("make, message", [
    (lambda m: Elasticity(m, INF, 0.3), "E must be a finite number, not inf"),
    (lambda m: Elasticity(m, 210e9, 0.3, thickness=INF), "thickness must be a finite number, not inf"),
    (lambda m: Conduction(m, INF), "conductivity must be a finite number, not inf"),
    (lambda m: Flow(m, INF, 0.01), "density must be a finite number, not inf"),
    (lambda m: Flow(m, 1.0, -INF), "viscosity must be a finite number, not -inf"),
])
def test_an_infinite_material_property_is_refused_when_the_model_is_made(square, make, message):
    # each passed the "must be positive" check and failed the solve as a singular matrix, a
    # diverged flow or a heat load that is not finite
    with pytest.raises(ValueError) as err:
        make(square)
    assert str(err.value) == message


@pytest.mark.parametrize("make", [
    lambda m: Elasticity(m, 5e-324, 0.3, thickness=1e300),   # tiny and huge, but finite
    lambda m: Conduction(m, 1e-300),
    lambda m: Flow(m, 1e300, 1e-300),
])
def test_extreme_but_finite_material_properties_are_taken(square, make):
    make(square)


@pytest.mark.parametrize("factor, text", [(1e308, "1e308"), (-1e306, "-1e306"), (1e300, "1e300")])
def test_a_refused_load_factor_is_named_in_a_few_digits(square, factor, text):
    # the factor was written out positionally: 309 digits for 1e308
    e = Elasticity(square, 1e9, 0.3, density=1000.0).fix("left", x=0.0, y=0.0)
    e.traction("right", (0.0, -1e9))
    with pytest.raises(ValueError) as err:
        e.transient(1e-3, 3, load=lambda t: factor)
    assert str(err.value) == ("the load factor load(t) is " + text + " at t = 0: times the "
                              "applied loads it leaves the range of numbers")


@pytest.mark.parametrize("load, message", [
    (2.0, "load is a function of the time t that gives the load factor, such as lambda t: "
          "min(t / 0.01, 1.0), not float 2.0"),
    (lambda t: None, "the load factor load(t) must give a number, not NoneType"),
    (lambda t: "2", "the load factor load(t) must give a number, not str"),
])
def test_a_load_factor_that_is_no_number_is_refused_in_a_sentence(square, load, message):
    # the library said "'float' object is not callable" and "must be real number, not str"
    e = Elasticity(square, 1e9, 0.3, density=1000.0).fix("left", x=0.0, y=0.0)
    e.traction("right", (0.0, -1e3))
    with pytest.raises(TypeError) as err:
        e.transient(1e-3, 3, load=load)
    assert str(err.value) == message
    # NumPy numbers and one-element arrays are numbers
    assert e.transient(1e-3, 3, load=lambda t: np.array([0.5])).u.shape


@pytest.mark.parametrize("factor", [1e308, -1e306])
def test_a_transient_load_factor_whose_loads_leave_the_numbers_is_refused(square, factor):
    # the factor is finite but times the traction it is not: every displacement came back
    # NaN and the run read as solved
    e = Elasticity(square, 1e9, 0.3, density=1000.0).fix("left", x=0.0, y=0.0)
    e.traction("right", (0.0, -1e3))
    with pytest.raises(ValueError, match=r"^the load factor load\(t\) is .* at t = 0: times the "
                                         r"applied loads it leaves the range of numbers$"):
        e.transient(1e-3, 3, load=lambda t: factor)
    # a large factor whose loads stay finite is a load like any other
    assert math.isfinite(abs(e.transient(1e-3, 3, load=lambda t: 1e90).u).max())


@pytest.mark.parametrize("kw, message", [
    ({"conductivity": INF}, "the solid conductivity must be a finite number, not inf"),
    ({"density": INF}, "the solid density must be a finite number, not inf"),
    ({"specific_heat": INF}, "the solid specific heat must be a finite number, not inf"),
])
def test_an_infinite_solid_property_is_refused_at_the_call(square, kw, message):
    # a solid region cannot be taken out again; an infinite conductivity gave NaN temperatures
    f = Flow(square, 1.0, 0.01, conductivity=0.1, specific_heat=1000.0)
    with pytest.raises(ValueError) as err:
        f.solid(cells=[0], **kw)
    assert str(err.value) == message
    assert f.solid(cells=[0], conductivity=1e300) is f


@pytest.mark.parametrize("element", ["quad4", "tri3"])
def test_stresses_past_the_squares_range_give_their_von_mises_stress(element):
    # a stress past about 1e154 overflowed the squares of the von Mises sum: inf was read as
    # solved (a study refused the representable answer as "not finite"); the stresses are
    # E times the strain of the prescribed stretch: 2^600 times E gives 2^600 times them
    def solve(E):
        e = Elasticity(Mesh.rectangle(1.0, 0.2, 4, 2, element), E, 0.3, model="plane_stress")
        return e.fix("left", x=0.0, y=0.0).fix("right", x=1e-3).solve()

    one, big = solve(2e11), solve(np.ldexp(2e11, 600))
    assert np.allclose(big.u, one.u, rtol=0, atol=1e-12)
    assert np.allclose(big.von_mises, np.ldexp(one.von_mises, 600), rtol=1e-9, atol=0)
    assert 1e188 < big.von_mises.max() < 1e190


@pytest.mark.parametrize("setup", [
    lambda e: e.temperature(1e10, 1e50),               # a free strain of 1e60
    lambda e: e.fix("right", y=1e100),
])
def test_a_stiffness_times_a_strain_beyond_the_numbers_is_named(square, setup):
    # each value in range, their product not: "linear solver failed (0 iterations, relative
    # residual NaN); check constraints for rigid-body modes"
    e = Elasticity(square, 1e250, 0.3).fix("left", x=0.0, y=0.0)
    with pytest.raises(ValueError) as err:
        setup(e).solve()
    assert str(err.value) == (
        "the stiffness times the prescribed displacements and thermal strains is not finite "
        "(NaN or infinite): the elastic modulus, or its product with them, passes the largest "
        "double")
