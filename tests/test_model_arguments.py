"""Counts, node numbers and names given to the scripting classes of ``model``: a value
the analyses cannot use is refused with a sentence that names the argument, where the
conversions of int() and of the solver library raised OverflowError or TypeError in
their own words, or a run of nothing read as a success."""

import math

from decimal import Decimal

import numpy as np
import pytest

from qorvane import composites, fatigue, section
from qorvane.flows import CompressibleFlow, TwoPhaseFlow
from qorvane.model import Elasticity, Flow, Mesh, Conduction, parabolic
from qorvane.qordyn import Scene
from qorvane.structure import BeamSection, Structure


def loaded(mesh):
    e = Elasticity(mesh, 210e9, 0.3, density=7800.0)
    return e.fix("left", x=0.0, y=0.0).traction("right", (0.0, -1e3))


def lid(mesh):
    return Flow(mesh, 1.0, 0.01).wall("top", velocity=(1.0, 0.0))


AIR = {"density": 1.2, "viscosity": 1.8e-5}
PLY = {"E1": 140e9, "E2": 10e9, "nu12": 0.3, "G12": 5e9}
STEEL = fatigue.estimate("steel", 210e9, 600e6, 350e6)


@pytest.mark.parametrize("call, message", [
    (lambda m: loaded(m).transient(1e-3, -1), "steps must be a whole number of at least 0, not -1"),
    (lambda m: loaded(m).transient(1e-3, 2 ** 64),
     "steps must be a whole number below 2**64, not 18446744073709551616"),
    (lambda m: loaded(m).transient(1e-3, math.nan), "steps must be a whole number of at least 0, not nan"),
    (lambda m: loaded(m).transient(1e-3, "10"), "steps must be a whole number of at least 0, not str '10'"),
    # an array of one entry was read as that entry: a mask's [True] as one step
    (lambda m: loaded(m).transient(1e-3, np.array([True])),
     "steps must be a whole number of at least 0, not ndarray array([ True])"),
    (lambda m: loaded(m).modal(np.array([4])),
     "n_modes must be a whole number of at least 1, not ndarray array([4])"),
    (lambda m: loaded(m).transient(1e-3, 2, snapshots=-2),
     "snapshots must be a whole number of at least 0, not -2"),
    (lambda m: loaded(m).modal(-1), "n_modes must be a whole number of at least 1, not -1"),
    (lambda m: loaded(m).modal(0), "n_modes must be at least 1"),
    (lambda m: loaded(m).buckling(math.inf), "n_modes must be a whole number of at least 1, not inf"),
    (lambda m: loaded(m).plastic(250e6, [1.0], max_newton=-1),
     "max_newton must be a whole number of at least 0, not -1"),
    (lambda m: loaded(m).plastic(250e6, []),
     "load_factors is empty: give the factors of the applied loads to reach in turn, such as [0.5, 1.0]"),
    (lambda m: loaded(m).large_deformation(()),
     "load_factors is empty: give the factors of the applied loads to reach in turn, such as [0.5, 1.0]"),
    (lambda m: loaded(m).contact("bottom", (0, -1), (0, 1), max_augmentations=-1),
     "max_augmentations must be a whole number of at least 0, not -1"),
    (lambda m: loaded(m).add_contact("top", "bottom").solve_contact(steps=-1),
     "steps must be a whole number of at least 0, not -1"),
    (lambda m: loaded(m).solver(max_iter=-5), "max_iter must be a whole number of at least 1, not -5"),
    (lambda m: Conduction(m, 1.0).solver(max_iter=-5), "max_iter must be a whole number of at least 1, not -5"),
    (lambda m: loaded(m).point_load(-1, (0, 1)), "node -1 out of range"),
    (lambda m: loaded(m).fix([0, 2 ** 64], x=0.0), "node 18446744073709551616 out of range (n_nodes = 6)"),
    (lambda m: Conduction(m, 1.0).fix([-3], 1.0), "node -3 out of range (n_nodes = 6)"),
    (lambda m: loaded(m).transient(1e-3, 2, monitor=[(-1, "y")]), "monitored dof -1 out of range (12 dofs)"),
    (lambda m: Mesh.rectangle(1, 1, -1, 2), "nx must be a whole number of at least 1, not -1"),
    # the solver library refused a float count in its own words; a fraction is not cut off
    (lambda m: Mesh.rectangle(1, 1, 4, 2.5), "ny must be a whole number of at least 1, not 2.5"),
    (lambda m: Mesh.cuboid(1, 1, 1, 2, 2, 2 ** 70),
     "nz must be a whole number below 2**64, not 1180591620717411303424"),
    (lambda m: lid(m).solve(report_every=-1), "report_every must be a whole number of at least 0, not -1"),
    (lambda m: lid(m).advance(0.01, -1), "steps must be a whole number of at least 0, not -1"),
    # no outer iteration advanced the time without solving and reported every step converged
    (lambda m: lid(m).advance(0.01, 3, max_outer=0), "max_outer must be a whole number of at least 1, not 0"),
    (lambda m: lid(m).settings(max_iter=-1), "max_iter must be a whole number of at least 0, not -1"),
    (lambda m: lid(m).solid(cells=[0, -1]), "cell -1 does not exist (2 cells)"),
])
def test_unusable_arguments_are_refused_with_a_sentence(rect, call, message):
    with pytest.raises(ValueError) as e:
        call(rect)
    assert str(e.value) == message


def test_an_unknown_flow_setting_names_the_settings(rect):
    f = lid(rect)
    with pytest.raises(ValueError) as e:
        f.settings(tolerance=1e-8)
    assert str(e.value) == ("unknown flow setting 'tolerance' (settings: " + ", ".join(f.settings()) + ")")


def test_counts_in_range_still_run(rect):
    e = loaded(rect)
    # a float count is cut toward zero, as int() does
    r = e.transient(1e-4, 3.0, monitor=[(5, "y")], snapshots=0)
    assert len(r.times) == 4
    assert len(e.modal(2.9).frequencies) == 2
    with pytest.raises(IndexError) as err:
        e.modal(2).plot(3)
    assert str(err.value) == "mode must be from 1 to 2, the modes of this result, not 3"


TRIANGLE = dict(nodes=[[0.0, 0.0], [1.0, 0.0], [1.0, 1.0]], cells=[[0, 1, 2]], element="tri3")


@pytest.mark.parametrize("change, message", [
    (dict(cells=[[0, 1, -1]]), "cell 0: node index -1 out of range (n_nodes = 3)"),
    (dict(facet_sets={"a": ("line2", [[0, 1], [0, -2]])}),
     "facet 1 of set 'a': node index -2 out of range (n_nodes = 3)"),
    (dict(node_sets={"b": [0, -1]}), "node set 'b': index -1 out of range"),
    # a NaN node was taken, and every result on the mesh came out NaN
    (dict(nodes=[[0.0, 0.0], [1.0, math.nan], [1.0, 1.0]]), "node 1 has a coordinate that is not a finite number"),
])
def test_from_arrays_refuses_negative_indices_and_nonfinite_nodes(change, message):
    with pytest.raises(ValueError) as e:
        Mesh.from_arrays(**dict(TRIANGLE, **change))
    assert str(e.value) == message


def test_a_stress_component_or_plot_field_that_does_not_exist_is_named(rect):
    r = loaded(rect).solve()
    with pytest.raises(ValueError) as e:
        r.stress_component("ww")
    assert str(e.value) == "unknown stress component 'ww' (xx, yy, zz, yz, xz, xy)"
    f = lid(rect)
    fields = "speed, u, v, pressure, temperature, k, omega or eddy_viscosity"
    # getattr's bare "'Flow' object has no attribute", or a method handed to the plot
    for name in ("vorticity", "solve"):
        with pytest.raises(AttributeError) as e:
            f.plot(name)
        assert str(e.value) == f"a flow has no cell field '{name}' to plot: plot {fields}"
    with pytest.raises(IndexError) as e:
        f.plot("w")
    assert str(e.value) == f"a 2D flow has no velocity component w: plot {fields}"


ARABIC_ONE = "\u0661"                 # the digit one of Arabic-Indic script
FULL_WIDTH_45 = "\uff14\uff15"        # 45 in full-width digits


@pytest.mark.parametrize("call", [
    lambda m: Elasticity(m, ARABIC_ONE + "e9", 0.3),
    lambda m: Elasticity(m, 2e11, "0." + "\u0663"),
    lambda m: Conduction(m, FULL_WIDTH_45),
    lambda m: Conduction(m, 45.0).convection("right", ARABIC_ONE + "0", 20.0),
    lambda m: loaded(m).traction("top", (ARABIC_ONE, 0.0)),
    lambda m: loaded(m).temperature(ARABIC_ONE + "e-5", 10.0),
    lambda m: lid(m).outlet("bottom", ARABIC_ONE),
    lambda m: CompressibleFlow(m).supersonic_inlet("left", ARABIC_ONE + "e5", 300.0, (694.0, 0.0)),
    lambda m: CompressibleFlow(m).outlet("right", FULL_WIDTH_45),
    lambda m: CompressibleFlow(m).wall("top", temperature=ARABIC_ONE + "00"),
    lambda m: TwoPhaseFlow(m, {"density": ARABIC_ONE + "000", "viscosity": 1e-3}, AIR),
    lambda m: fatigue.estimate("steel", 2.1e11, ARABIC_ONE + "e9", 3.5e8),
    lambda m: fatigue.life([3e8, 0, 0, 0, 0, 0], STEEL, scale=FULL_WIDTH_45),
    lambda m: fatigue.life([3e8, 0, 0, 0, 0, 0], dict(STEEL, Se=ARABIC_ONE + "e8")),
    lambda m: composites.ply_dict(dict(PLY, E1=ARABIC_ONE + "e11")),
    lambda m: composites.Laminate([(PLY, "0." + "\u0663e-3", 0.0)]),
    lambda m: composites.Laminate([(PLY, 1e-3, 0.0)]).response(N=(FULL_WIDTH_45, 0, 0)),
    lambda m: loaded(m).plastic(250e6, [0.5, ARABIC_ONE]),
    # arrays: NumPy's conversion read them as float() did
    lambda m: Mesh.from_arrays([[0, 0], [1, 0], [0, ARABIC_ONE]], [[0, 1, 2]], "tri3"),
    lambda m: loaded(m).temperature(1e-5, [ARABIC_ONE] * m.n_nodes),
    lambda m: loaded(m).temperature(1e-5, np.array([FULL_WIDTH_45] * m.n_nodes)),
    lambda m: lid(m).heat_source(ARABIC_ONE + "e3"),
    lambda m: (lambda f: f.set_temperature([ARABIC_ONE] * len(f.centres)))(lid(m)),
    lambda m: (lambda f: f.set_alpha([FULL_WIDTH_45] * len(f.centres)))(TwoPhaseFlow(m, AIR, AIR)),
    lambda m: fatigue.life([ARABIC_ONE + "e8", 0, 0, 0, 0, 0], STEEL),
    lambda m: section.cut(Mesh.cuboid(1.0, 1.0, 1.0, 2, 2, 2), "x", "0." + FULL_WIDTH_45),
    lambda m: section.cut(Mesh.cuboid(1.0, 1.0, 1.0, 2, 2, 2), point=("0." + FULL_WIDTH_45, 0, 0),
                          normal=(1, 0, 0)),
    lambda m: m.nearest_node((ARABIC_ONE, 0.0)),
    lambda m: Mesh.rectangle(ARABIC_ONE, 1.0, 2, 2),
    lambda m: CompressibleFlow(m).initial(where=lambda x, y, z: (ARABIC_ONE + "e5", 300.0, (1, 0))),
    # whole numbers: int() read them (a monitored node "\u0661" as node 1)
    lambda m: loaded(m).transient(1e-4, 2, monitor=[(ARABIC_ONE, "y")]),
    lambda m: Mesh.from_arrays([[0, 0], [1, 0], [0, 1]], [[0, ARABIC_ONE, 2]], "tri3"),
    lambda m: Mesh.from_arrays([[0, 0], [1, 0], [0, 1]], [[0, 1, 2]], "tri3",
                               node_sets={"a": [ARABIC_ONE]}),
])
def test_digits_of_other_scripts_are_no_number(rect, call):
    # float() read them (the modulus "\u0661e9" as 1e9), where a field of the window and a
    # project's check refuse them
    with pytest.raises(ValueError) as e:
        call(rect)
    assert "\u0661" in str(e.value) or "\uff14" in str(e.value) or "\u0663" in str(e.value)


def test_texts_of_ascii_numbers_are_still_read(rect):
    def stretch(E, nu, tx):
        e = Elasticity(rect, E, nu).fix("left", x=0.0, y=0.0).traction("right", (tx, 0.0))
        return e.solve().u

    assert (stretch("2.1e11", " 0.3 ", "1_000") == stretch(2.1e11, 0.3, 1000.0)).all()


@pytest.mark.parametrize("call, message", [
    (lambda m: Elasticity(m, 10 ** 400, 0.3), "E must be a finite number, not inf"),
    (lambda m: loaded(m).traction("top", (-10 ** 400, 0.0)),
     "Set 'top': the traction x is -inf, not a finite number. Give a number."),
    (lambda m: CompressibleFlow(m).outlet("right", 10 ** 400),
     "the pressure on patch 'right' must be finite, not NaN or infinite"),
    (lambda m: TwoPhaseFlow(m, AIR, {"density": 10 ** 400, "viscosity": 1e-3}),
     "the density of fluid2 must be a finite number, not inf"),
    (lambda m: fatigue.life([3e8, 0, 0, 0, 0, 0], STEEL, scale=10 ** 400),
     "fatigue: design life > 0, a finite load factor and 0 < strength factor <= 1"),
    (lambda m: composites.Laminate([(PLY, 1e-3, 0.0)]).response(M=(0, -10 ** 400, 0)),
     "the load M must be finite numbers, not 0.0, -inf, 0.0"),
    (lambda m: section.cut(Mesh.cuboid(1.0, 1.0, 1.0, 2, 2, 2), "y", 10 ** 400),
     "the value of the plane y = value must be a finite number, not inf"),
    (lambda m: Mesh.cuboid(1.0, 10 ** 400, 1.0, 2, 2, 2), "ly must be a finite number, not inf"),
])
def test_a_whole_number_beyond_the_doubles_is_refused_in_a_sentence(rect, call, message):
    # float() said "int too large to convert to float", naming no argument
    with pytest.raises(ValueError) as e:
        call(rect)
    assert str(e.value) == message


MASK = ": True and False are no node numbers; give the numbers of the nodes a mask selects " \
       "(numpy.flatnonzero(mask))"


@pytest.mark.parametrize("call, message", [
    (lambda m, right: loaded(m).fix(right, x=1e-3), "the nodes" + MASK),
    (lambda m, right: loaded(m).fix(list(right), x=1e-3), "the nodes" + MASK),
    (lambda m, right: Conduction(m, 45.0).fix(right, 20.0), "the nodes" + MASK),
    (lambda m, right: Mesh.from_arrays(m.nodes, m.cells, "quad4", node_sets={"right": right}),
     "node set 'right'" + MASK),
    (lambda m, right: lid(m).solid(m.cell_centres()[:, 0] > 1.0),
     "the cells: True and False are no cell numbers; give the numbers of the cells a mask "
     "selects (numpy.flatnonzero(mask))"),
])
def test_a_mask_of_the_nodes_is_no_list_of_node_numbers(rect, call, message):
    # int() and NumPy's conversion took the mask for the nodes 1 and 0: the support went on
    # the two nodes at the left end, not on the right end the mask picks
    right = rect.nodes[:, 0] == 2.0
    with pytest.raises(ValueError) as e:
        call(rect, right)
    assert str(e.value) == message
    # the nodes the mask selects are taken as the set of those nodes is
    by_numbers = loaded(rect).fix(np.flatnonzero(right), x=1e-3).solve().u
    assert (by_numbers == loaded(rect).fix("right", x=1e-3).solve().u).all()


@pytest.mark.parametrize("call, message", [
    (lambda m: loaded(m).point_load(True, (0.0, -1.0)),
     "a node number must be a whole number of at least 0, not True"),
    (lambda m: loaded(m).transient(1e-4, 2, monitor=[(b"5", "y")]),
     "the node of a monitored pair is a node number, not bytes b'5'"),
    (lambda m: loaded(m).transient(1e-4, 2, monitor=[(math.inf, "y")]),
     "the node of a monitored pair is a node number, not float inf"),
    (lambda m: loaded(m).modal(True), "n_modes must be a whole number of at least 1, not True"),
    (lambda m: Mesh.rectangle(1.0, 1.0, np.True_, 2), "nx must be a whole number of at least 1, not True"),
    (lambda m: Mesh.from_arrays([[0, 0], [1, 0], [0, 1]], [[0, 1, math.nan]], "tri3"),
     "a number of the cells must be a whole number, not float nan"),
    (lambda m: Mesh.from_arrays([[0, 0], [1, 0], [0, 1]], [[b"0", b"1", b"2"]], "tri3"),
     "a number of the cells must be a whole number, not bytes b'0'"),
    # the cast to int64 named "node index -9223372036854775808", a number never given, or
    # failed in the words "Python int too large to convert to C long"
    (lambda m: Mesh.from_arrays([[0, 0], [1, 0], [0, 1]], [[0, 1, 1e20]], "tri3"),
     "a number of the cells must be a whole number below 2**63 in size, not "
     "100000000000000000000"),
    (lambda m: Mesh.from_arrays([[0, 0], [1, 0], [0, 1]], [[0, 1, 10 ** 20]], "tri3"),
     "a number of the cells must be a whole number below 2**63 in size, not "
     "100000000000000000000"),
    (lambda m: Mesh.from_arrays(m.nodes, m.cells, "quad4",
                                node_sets={"a": np.array([2 ** 63 + 5], dtype=np.uint64)}),
     "a number of node set 'a' must be a whole number below 2**63 in size, not "
     "9223372036854775813"),
])
def test_true_bytes_and_nan_are_no_whole_number(rect, call, message):
    # int() read True as node 1 or one mode and b"5" as node 5; NaN and infinity failed in
    # its own words ("cannot convert float NaN to integer")
    with pytest.raises(ValueError) as e:
        call(rect)
    assert str(e.value) == message


def test_a_masked_array_with_masked_entries_is_refused(rect):
    # NumPy's conversion dropped the mask: each entry left out was solved at the value under it
    dt = np.ma.array(np.full(rect.n_nodes, 100.0), mask=[False] * (rect.n_nodes - 1) + [True])
    with pytest.raises(ValueError) as e:
        loaded(rect).temperature(1e-5, dt)
    assert str(e.value) == ("a temperature change has 1 masked entries, which hold no value: "
                            "give every entry a number (numpy.ma.filled(values, x))")
    whole = np.ma.array(np.full(rect.n_nodes, 100.0), mask=False)
    assert (loaded(rect).temperature(1e-5, whole).solve().u
            == loaded(rect).temperature(1e-5, 100.0).solve().u).all()


def test_a_temperature_change_in_an_array_of_no_dimensions_is_the_number_it_holds(rect):
    # taken as one node's value for every node: "temperature field has 1 values for 15 nodes"
    plain = loaded(rect).temperature(1e-5, 100.0).solve().u
    for dt in (np.array(100.0), np.array(100, dtype=np.int32), np.float32(100.0)):
        assert (loaded(rect).temperature(1e-5, dt).solve().u == plain).all()
    # so is a creep run's end time ("iteration over a 0-d array")
    grid = {"decades": 1, "steps_per_decade": 2}
    plain = loaded(rect).creep(1e-20, 3.0, 10.0, **grid).u
    assert (loaded(rect).creep(1e-20, 3.0, np.array(10.0), **grid).u == plain).all()
    # times that are iterated, not held, are times still, not an end time
    times = [1.0, 3.0, 10.0]
    plain = loaded(rect).creep(1e-20, 3.0, times).u
    for given in ((t for t in times), map(float, times), dict.fromkeys(times).keys()):
        assert (loaded(rect).creep(1e-20, 3.0, given).u == plain).all()


VALUE = "a value is a number, a list of numbers or a function f(x, y, z), not "


# NumPy kept an array of truth values as the numbers 0 and 1: a normal of (0, 1) and a force
# of 1 N, where the tuple (0.0, True) is refused
@pytest.mark.parametrize("call", [
    lambda m, v: loaded(m).traction("top", v),
    lambda m, v: loaded(m).point_load(0, v),
    lambda m, v: loaded(m).contact("bottom", (0.0, -1e-4), v),
    lambda m, v: lid(m).inlet("left", v),
    lambda m, v: lid(m).settings(gravity=v),
])
def test_an_array_of_truth_values_is_no_vector(rect, call):
    given = np.array([False, True])
    with pytest.raises(TypeError) as e:
        call(rect, given)
    assert str(e.value) == VALUE + "ndarray " + repr(given)


@pytest.mark.parametrize("call, message", [
    (lambda m: Elasticity(m, True, 0.3), "E must be a number, not bool True"),
    (lambda m: loaded(m).fix("right", x=True), VALUE + "bool True"),
    (lambda m: Conduction(m, 45.0).fix("left", np.True_), VALUE + "bool_ True"),
    (lambda m: Flow(m, True, 0.01), "density must be a number, not bool True"),
    (lambda m: Mesh.rectangle(True, 1.0, 2, 2), "lx must be a number, not bool True"),
    # the truth value of the text "False" is True: wall functions were switched on
    (lambda m: lid(m).turbulence("sst", "False"), "wall_functions must be True or False, not str 'False'"),
    (lambda m: Mesh.cuboid(1.0, 1.0, np.True_, 2, 2, 2), "lz must be a number, not bool_ True"),
    (lambda m: composites.Laminate([(PLY, 1e-3, True)]), "a ply's angle must be a number, not bool True"),
    (lambda m: fatigue.life([3e8, 0, 0, 0, 0, 0], STEEL, scale=True),
     "scale must be a number, not bool True"),
])
def test_true_is_no_number(rect, call, message):
    # float() read True as 1: fix("right", x=True), meant as a support in x, prescribed a
    # displacement of 1 m; a modulus of 1 Pa, a ply at 1 degree
    with pytest.raises(TypeError) as e:
        call(rect)
    assert str(e.value) == message



def _channel(profile):
    f = Flow(Mesh.rectangle(2.0, 1.0, 8, 4), 1.0, 0.1).inlet("left", profile).outlet("right")
    f.settings(max_iter=3)
    return f


def _started(mesh, velocity):
    f = lid(mesh).initial(velocity=velocity)
    f.settings(max_iter=3)
    return f


# float() reads True as 1: a profile of True was a 1 m/s inlet, a prescribed temperature of
# True 1 K, as True given at the call was (refused there)
@pytest.mark.parametrize("call", [
    lambda m: _channel(lambda x, y, z: (True, 0.0)).solve(report_every=0),
    lambda m: Flow(m, 1.0, 0.1).initial(velocity=lambda x, y, z: (1.0, np.True_)).solve(report_every=0),
    lambda m: loaded(m).traction("top", lambda x, y, z: (0.0, True)).solve(),
    lambda m: Conduction(m, 1.0).fix("left", lambda x, y, z: True).solve(),
])
def test_a_function_giving_true_for_a_number_is_refused(call):
    with pytest.raises(TypeError) as err:
        call(Mesh.rectangle(2.0, 1.0, 8, 4))
    assert str(err.value).endswith(", not bool True")


@pytest.mark.parametrize("gives", [0.25, None, "1, 0"])
@pytest.mark.parametrize("call", [
    lambda m, fn: _channel(fn).solve(report_every=0),
    lambda m, fn: loaded(m).traction("top", fn).solve(),
])
def test_a_vector_function_giving_no_sequence_is_refused_in_a_sentence(call, gives):
    # said "'float' object cannot be converted to 'Sequence'"
    with pytest.raises(TypeError) as err:
        call(Mesh.rectangle(2.0, 1.0, 8, 4), lambda x, y, z: gives)
    assert str(err.value) == ("a function f(x, y, z) of a vector gives its components (x, y) or "
                              f"(x, y, z), not {gives!r}")


_NO_Z = ("f(x, y, z) gives the z component 500 at ({x:g}, {y:g}), which a 2D mesh has no "
         "direction for: give 2 components, or 0 for z")


@pytest.mark.parametrize("call, error, message", [
    # the z component of a function's vector on a 2D mesh, and a fourth component anywhere,
    # were left out unsaid, where those of a constant vector are refused
    (lambda m: loaded(m).traction("top", lambda x, y, z: (0.0, -1e3, 500.0)).solve(),
     ValueError, "the traction " + _NO_Z),
    (lambda m: loaded(m).body_force(lambda x, y, z: (0.0, -1e3, 500.0)).solve(),
     ValueError, "the body force " + _NO_Z),
    (lambda m: loaded(m).traction("top", lambda x, y, z: (0.0, -1e3, 0.0, 7.0)).solve(),
     TypeError, "a function f(x, y, z) of a vector gives its components (x, y) or (x, y, z), "
                "not (0.0, -1000.0, 0.0, 7.0)"),
    (lambda m: _channel(lambda x, y, z: [1.0, 0.0, 0.0, 2.0]).solve(report_every=0),
     TypeError, "a function f(x, y, z) of a vector gives its components (x, y) or (x, y, z), "
                "not [1.0, 0.0, 0.0, 2.0]"),
    # a flow's initial velocity as a function: a fourth component was dropped too
    (lambda m: _started(m, lambda x, y, z: (1.0, 0.0, 0.0, 7.0)).solve(report_every=0),
     TypeError, "a function f(x, y, z) of a vector gives its components (x, y) or (x, y, z), "
                "not (1.0, 0.0, 0.0, 7.0)"),
    (lambda m: _started(Mesh.cuboid(1.0, 1.0, 1.0, 2, 2, 2),
                        lambda x, y, z: np.array([1.0, 0.0, 0.5, 7.0])).solve(report_every=0),
     TypeError, "a function f(x, y, z) of a vector gives its components (x, y) or (x, y, z), "
                "not array([1. , 0. , 0.5, 7. ])"),
])
def test_a_vector_function_giving_a_component_the_mesh_has_no_direction_for_is_refused(
        call, error, message):
    with pytest.raises(error) as err:
        call(Mesh.rectangle(2.0, 1.0, 8, 4))
    text = str(err.value)
    if "{x:g}" in message:
        # named at the point the function was asked for first, one of the mesh
        where = text[text.index(" at (") + 5:text.index("), ")]
        x, y = (float(c) for c in where.split(", "))
        assert 0 <= x <= 2 and 0 <= y <= 1
        message = message.replace("{x:g}, {y:g}", where)
    assert text == message


def test_a_vector_function_of_no_z_or_a_3d_mesh_is_solved_as_it_gives():
    two = loaded(Mesh.rectangle(2.0, 1.0, 8, 4))
    u = two.traction("top", lambda x, y, z: (0.0, -1e3, -0.0)).solve().u
    assert np.array_equal(u, loaded(Mesh.rectangle(2.0, 1.0, 8, 4)).traction(
        "top", (0.0, -1e3)).solve().u)
    cube = Elasticity(Mesh.cuboid(1.0, 1.0, 1.0, 2, 2, 2), 210e9, 0.3).fix(
        "left", x=0.0, y=0.0, z=0.0)
    assert np.abs(cube.traction("right", lambda x, y, z: (0.0, 0.0, 500.0)).solve().u).max() > 0


# float() read an array of no dimensions holding True as 1 (a prescribed temperature of 1 K, a
# 1 m/s inlet), a NumPy complex number as its real part and a NumPy text as the number it spells;
# the refusals of the others were the interpreter's "must be real number, not list"
@pytest.mark.parametrize("gives, named", [
    (np.array(True), "bool array(True)"),
    (np.array([True]), "bool array([ True])"),
    (np.complex128(2 + 1j), "complex128 (2+1j)"),
    (np.array("7"), "ndarray array('7', dtype='<U1')"),
    ([1.0, 2.0], "list [1.0, 2.0]"),
    ("7", "str '7'"),
    (None, "NoneType None"),
])
@pytest.mark.parametrize("call, wanted", [
    (lambda m, v: Conduction(m, 1.0).fix("left", lambda x, y, z: v).solve(),
     "a function f(x, y, z) gives a number"),
    (lambda m, v: loaded(m).fix("right", y=lambda x, y, z: v).solve(),
     "a function f(x, y, z) gives a number"),
    (lambda m, v: loaded(m).traction("top", lambda x, y, z: (0.0, v)).solve(),
     "a component of a vector is a number"),
    (lambda m, v: _channel(lambda x, y, z: (v, 0.0)).solve(report_every=0),
     "a component of a vector is a number"),
    # called by the flow itself: a text was read as the number it spells, None and a list were
    # refused in the interpreter's words
    (lambda m, v: lid(m).heat_source(lambda x, y, z: v), "a function f(x, y, z) gives a number"),
])
def test_a_function_giving_what_is_no_number_is_refused_naming_it(call, wanted, gives, named):
    with pytest.raises(TypeError) as err:
        call(Mesh.rectangle(2.0, 1.0, 8, 4), gives)
    assert str(err.value) == f"{wanted}, not {named}"


@pytest.mark.parametrize("gives", [np.array(2.5), np.int64(2), np.float32(2.5), np.array([2.5])])
def test_a_function_giving_a_numpy_number_solves_as_that_number(gives):
    # np.where and np.interp give arrays of no dimensions or of one value
    rect = Mesh.rectangle(2.0, 1.0, 8, 4)
    t = Conduction(rect, 1.0).fix("left", lambda x, y, z: gives).solve().t
    assert np.allclose(t, float(gives.reshape(())), rtol=1e-12, atol=0.0)


# float() and the solver library refused them in their own words ("float() argument must be a
# string or a real number, not 'function'", "'function' object cannot be converted to 'Sequence'")
@pytest.mark.parametrize("call, message", [
    (lambda m: Conduction(m, 1.0).convection("top", lambda x, y, z: 10.0, 20.0),
     "the heat transfer coefficient h is one number (W/(m^2 K)), not a function of the position"),
    (lambda m: Conduction(m, 1.0).convection("top", 10.0, lambda x, y, z: 20.0),
     "the ambient temperature t_inf is one number (K), not a function of the position"),
    (lambda m: Conduction(m, 1.0).convection("top", None, 20.0),
     "the heat transfer coefficient h must be a number, not NoneType None"),
    (lambda m: lid(m).settings(body_force=lambda x, y, z: (0.0, -9.81)),
     "the body force of a flow, for the whole fluid, is one vector (x, y) or (x, y, z), not a "
     "function of the position"),
    (lambda m: lid(m).settings(gravity=lambda x, y, z: (0.0, -9.81)),
     "the gravity of a flow, for the whole fluid, is one vector (x, y) or (x, y, z), not a "
     "function of the position"),
    (lambda m: loaded(m).contact("bottom", lambda x, y, z: (0.0, -1e-4), (0.0, 1.0)),
     "the point of the plane is one vector (x, y) or (x, y, z), not a function of the "
     "position"),
    (lambda m: loaded(m).contact("bottom", (0.0, -1e-4), lambda x, y, z: (0.0, 1.0)),
     "the normal of the plane is one vector (x, y) or (x, y, z), not a function of the "
     "position"),
    (lambda m: lid(m).outlet("right", pressure=lambda x, y, z: 1e5),
     "the outlet pressure is one number (Pa), not a function of the position"),
    (lambda m: lid(m).outlet("right", pressure=None), "the outlet pressure must be a number, not NoneType None"),
    (lambda m: lid(m).wall("bottom", temperature=lambda x, y, z: 300.0),
     "the wall temperature is one number (K), not a function of the position"),
    (lambda m: lid(m).wall("bottom", heat_flux=lambda x, y, z: 10.0),
     "the wall heat flux is one number (W/m^2), not a function of the position"),
    (lambda m: lid(m).wall("bottom", velocity=lambda x, y, z: (1.0, 0.0)),
     "the velocity of a wall, for the whole wall, is one vector (x, y) or (x, y, z), not a function "
     "of the position"),
    (lambda m: lid(m).inlet("left", (1.0, 0.0), temperature=lambda x, y, z: 300.0),
     "the inlet temperature is one number (K), not a function of the position"),
    (lambda m: loaded(m).point_load(0, lambda x, y, z: (0.0, -1.0)),
     "the force at a node is one vector (x, y) or (x, y, z), not a function of the position"),
    (lambda m: parabolic(lambda x, y, z: (1.0, 0.0), 0.0, 1.0),
     "the peak velocity is one vector (x, y) or (x, y, z), not a function of the position"),
    (lambda m: Elasticity(m, lambda x, y, z: 1e9, 0.3), "E is one number, not a function of the position"),
    (lambda m: Elasticity(m, 1e9, lambda x, y, z: 0.3), "nu is one number, not a function of the position"),
    (lambda m: Conduction(m, lambda x, y, z: 1.0),
     "conductivity is one number, not a function of the position"),
    (lambda m: Flow(m, 1.0, lambda x, y, z: 0.01), "viscosity is one number, not a function of the position"),
    (lambda m: Flow(m, 1.0, 0.01, expansion=lambda x, y, z: 1e-3),
     "expansion is one number, not a function of the position"),
    (lambda m: lid(m).inlet("left", (1.0, 0.0), turbulence_intensity=lambda x, y, z: 0.05),
     "turbulence_intensity is one number, not a function of the position"),
    (lambda m: lid(m).solid(cells=[0], conductivity=lambda x, y, z: 1.0),
     "the solid conductivity is one number, not a function of the position"),
    (lambda m: TwoPhaseFlow(m, AIR, AIR).set_alpha(lambda x, y, z: 1.0),
     "alpha is one value per cell, not a function of the position: give fill(inside) a function"),
])
def test_a_function_where_one_number_or_vector_is_taken_is_refused_in_a_sentence(call, message):
    with pytest.raises(TypeError) as err:
        call(Mesh.rectangle(2.0, 1.0, 8, 4))
    assert str(err.value) == message


# True was taken as a contact penalty of 1 N/m or a tolerance of 1 m; the other refusals named
# nothing ("a number is needed, not bool True", "dt must be positive" for NaN, "'bool' object
# cannot be converted to 'str'")
@pytest.mark.parametrize("call, error, message", [
    (lambda m: loaded(m).contact("bottom", (0.0, -1e-3), (0.0, 1.0), penalty=True), TypeError,
     "the contact penalty must be a number, not bool True"),
    (lambda m: loaded(m).contact("bottom", (0.0, -1e-3), (0.0, 1.0), tol=np.True_), TypeError,
     "the contact tolerance must be a number, not bool_ True"),
    (lambda m: loaded(m).plastic(1e5, [1.0], tol=True), TypeError, "tol must be a number, not bool True"),
    (lambda m: lid(m).advance(float("nan"), 1), ValueError,
     "the time step dt must be finite, not NaN or infinite"),
    (lambda m: lid(m).advance(True, 1), TypeError, "the time step dt must be a number, not bool True"),
    (lambda m: lid(m).advance(0.01, 1, scheme=True), TypeError, "scheme is 'bdf2' or 'euler', not bool True"),
    (lambda m: loaded(m).transient(1e-5, 2, load=lambda t: True), TypeError,
     "the load factor load(t) must give a number, not bool True"),
    (lambda m: loaded(m).transient(1e-5, 2, load=lambda t: np.array(True)), TypeError,
     "the load factor load(t) must give a number, not bool array(True)"),
    (lambda m: loaded(m).transient(1e-5, 2, load=lambda t: np.complex128(1 + 1j)), TypeError,
     "the load factor load(t) must give a number, not complex128"),
    (lambda m: loaded(m).orthotropic(PLY, True), TypeError, "the fibre angle must be a number, not bool True"),
    # read letter by letter: the factors 1 and 2, twice the load solved
    (lambda m: loaded(m).plastic(1e5, "12"), TypeError, "load_factors is a list of the factors of "
     "the applied loads to reach in turn, such as [0.5, 1.0], not str '12'"),
    # "'float' object is not iterable", "iteration over a 0-d array"
    (lambda m: loaded(m).large_deformation(1.0), TypeError, "load_factors is a list of the factors "
     "of the applied loads to reach in turn, such as [0.5, 1.0], not float 1.0"),
    (lambda m: loaded(m).plastic(1e5, np.array(1.0)), TypeError, "load_factors is a list of the "
     "factors of the applied loads to reach in turn, such as [0.5, 1.0], not ndarray array(1.)"),
])
def test_a_contact_tolerance_or_time_setting_of_the_wrong_kind_is_named(call, error, message):
    with pytest.raises(error) as err:
        call(Mesh.rectangle(2.0, 1.0, 8, 4))
    assert str(err.value) == message


MASKED = " is masked (numpy.ma.masked), which holds no value: give a number " \
         "(numpy.ma.filled(values, x))"


@pytest.mark.parametrize("call, error, message", [
    # an array of no dimensions holding True, bytes or digits of other scripts
    (lambda m: Elasticity(m, np.array(True), 0.3), TypeError, "E must be a number, not bool_ True"),
    (lambda m: Elasticity(m, np.array(b"2e11"), 0.3), ValueError,
     "could not convert string to float: b'2e11'"),
    (lambda m: Elasticity(m, np.array("\u0662e11"), 0.3), ValueError,
     "could not convert string to float: '\u0662e11'"),
    (lambda m: loaded(m).fix("right", x=np.array(True)), TypeError, VALUE + "ndarray array(True)"),
    (lambda m: loaded(m).fix([np.array(True), 2], x=0.0), ValueError, "the nodes" + MASK),
    (lambda m: loaded(m).point_load(np.array(True), (0.0, -1.0)), ValueError,
     "a node number must be a whole number of at least 0, not True"),
    (lambda m: loaded(m).modal(np.array(True)), ValueError,
     "n_modes must be a whole number of at least 1, not True"),
    (lambda m: lid(m).turbulence("sst", np.array("False")), TypeError,
     "wall_functions must be True or False, not str_ 'False'"),
    # NumPy's complex numbers, which float() and int() cut to their real part
    (lambda m: Elasticity(m, np.complex128(2e11 + 5e9j), 0.3), TypeError,
     "E must be a number, not complex128 (200000000000+5000000000j)"),
    (lambda m: loaded(m).transient(np.complex128(1e-4), 2), TypeError,
     "the time step dt must be a number, not complex128 (0.0001+0j)"),
    (lambda m: loaded(m).modal(np.complex128(3)), ValueError,
     "n_modes must be a whole number of at least 1, not complex128 (3+0j)"),
    # a masked entry taken alone out of a masked array
    (lambda m: Elasticity(m, np.ma.masked, 0.3), ValueError, "E" + MASKED),
    (lambda m: loaded(m).point_load(np.ma.masked, (0.0, -1.0)), ValueError, "a node number" + MASKED),
    # the truth value of NaN, a missing entry of a table, is True
    (lambda m: lid(m).turbulence("sst", math.nan), TypeError,
     "wall_functions must be True or False, not float nan"),
    (lambda m: lid(m).turbulence("sst", Decimal("NaN")), TypeError,
     "wall_functions must be True or False, not Decimal Decimal('NaN')"),
])
def test_a_lone_value_is_read_as_the_scalar_it_holds(rect, call, error, message):
    # float() and int() read array(True) as 1 (a modulus of 1 Pa, a support moved by 1 m,
    # node 1, one mode) and array(b"2e11") as a number where True and bytes are refused; a
    # complex modulus was solved at its real part with a warning; np.ma.masked was a modulus
    # of NaN (refused in the library's words about the range) and a MaskError as a node
    with pytest.raises(error) as e:
        call(rect)
    assert str(e.value) == message


def test_an_array_of_no_dimensions_holding_a_number_is_that_number(rect):
    u = loaded(rect).fix("right", x=np.array(1e-3)).solve().u
    assert (u == loaded(rect).fix("right", x=1e-3).solve().u).all()
    assert len(loaded(rect).modal(np.array(2)).frequencies) == 2


SOFT = {"E": 1e6, "nu": 0.25, "density": 1000.0}


@pytest.mark.parametrize("call, error, message", [
    (lambda m: Scene(2).add_mesh("b", [[0, 0], [1, 0], [0, 1]], [[0, 1, 2]], SOFT,
                                 velocity=(True, 0.0)), TypeError, "a number is needed, not bool True"),
    (lambda m: Scene(2).add_mesh("b", [[0, 0], [1, 0], [0, 1]], [[0, 1, 2]], SOFT,
                                 fixed=[True, 2]), ValueError, "the held nodes of b" + MASK),
    (lambda m: Mesh.from_arrays(m.nodes, m.cells, "quad4", node_sets={"right": [True, 5]}),
     ValueError, "node set 'right'" + MASK),
    (lambda m: Mesh.from_arrays(m.nodes, [[0, 1, 4, np.True_]], "quad4"), ValueError,
     "the cells" + MASK),
    (lambda m: lid(m).set_velocity([[True, 0.0]] * m.n_cells), TypeError,
     "a cell velocity must be a number, not bool True"),
    (lambda m: Structure().beam_line((True, 0.0, 0.0), (1.0, 0.0, 0.0), 4,
                                     BeamSection.circle(0.01), 210e9), TypeError,
     "a coordinate of start must be a number, not bool True"),
    (lambda m: section.cut(Mesh.cuboid(1, 1, 1, 2, 2, 2), point=[0.5, 0.5, np.True_],
                           normal=(0, 0, 1)), TypeError,
     "a coordinate of the plane point must be a number, not bool True"),
])
def test_true_beside_numbers_in_a_list_is_refused(rect, call, error, message):
    # NumPy's conversion read the list as numbers, True as 1: a body moving at 1 m/s, node 1
    # held or in the set, a member starting at x = 1; a list of True and False alone is a
    # mask, refused where node numbers belong and kept as 1 and 0 where values go
    with pytest.raises(error) as e:
        call(rect)
    assert str(e.value) == message
