"""Runs of values at the ends of the range of a double: solved right, or refused in a sentence."""

import numpy as np
import pytest

from qorvane.gui import runner as R
from qorvane.gui.project import new_project


def beam(analysis="static", scale=1.0):
    p = new_project(analysis, 2)
    p["geometry"]["simple"] = {"lx": 1.0 * scale, "ly": 0.2 * scale, "lz": 0.1 * scale}
    p["mesh"].update(nx=6, ny=2)
    if analysis == "thermal":
        p["bcs"] = {"left": {"type": "temperature", "t": "100"},
                    "right": {"type": "temperature", "t": "20"}}
    else:
        p["bcs"] = {"left": {"type": "fixed"},
                    "right": {"type": "force", "fx": "0", "fy": "-1000", "fz": "0"}}
    p["solver"]["t_steps"] = 5
    return p


def run(p, tmp_path):
    _mesh, spec = R.build_mesh(p, str(tmp_path))
    return R.solve(p, spec)


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    return run(beam(), tmp_path_factory.mktemp("reference"))["values"]["max_displacement"]


@pytest.mark.parametrize("analysis", ["static", "transient"])
@pytest.mark.parametrize("E", [1e180, 1e300])
def test_a_stiff_material_reports_its_small_displacement(tmp_path, reference, E, analysis):
    # the magnitude's squares underflowed: "Maximum displacement: 0 m at (0, 0 m)", and the
    # transient run followed the first node, "peak displacement 0 m at t = 0 s"
    p = beam(analysis)
    steel = float(p["material"]["E"])
    p["material"]["E"] = E
    values = run(p, tmp_path)["values"]
    key = "max_displacement" if analysis == "static" else "static"
    assert values[key] == pytest.approx(reference * steel / E, rel=1e-6)
    if analysis == "transient":
        assert values["peak"] > values["static"]


@pytest.mark.parametrize("analysis", ["static", "transient"])
def test_a_part_1e100_m_long_is_not_called_folded(tmp_path, reference, analysis):
    # its cells' squared areas overflowed the quality: "20 cells of the mesh are folded"; in
    # 2D the deflection under the same force does not depend on the scale
    res = run(beam(analysis, 1e100), tmp_path)
    if analysis == "static":
        assert res["values"]["max_displacement"] == pytest.approx(reference, rel=1e-6)


@pytest.mark.parametrize("analysis, key, value, solver_words", [
    ("static", "E", 1e308, "the stiffness times the prescribed displacements and thermal "
                           "strains is not finite (NaN or infinite)"),
    ("static", "E", 5e-324, "the stiffness matrix underflows the range of a double"),
    ("modal", "E", 1e308, "(pivot inf)"),
    ("transient", "density", 1e308, "(pivot inf)"),
])
def test_arithmetic_past_the_range_of_a_double_is_refused_in_a_sentence(tmp_path, analysis, key,
                                                                        value, solver_words):
    # the solvers' own words reached the user, with their advice on supports and loads
    p = beam(analysis)
    p["material"][key] = value
    with pytest.raises(ValueError) as err:
        run(p, tmp_path)
    text = str(err.value)
    assert text.startswith(R.tr(R._OUT_OF_RANGE).split("(")[0]) and solver_words in text
    assert "check constraints" not in text and ": check" not in text


def test_a_conductivity_whose_heat_flows_pass_the_largest_double_is_refused(tmp_path):
    # the temperatures of 1e308 W/m K are solved; its heat flows are past the doubles (it was
    # refused as "the heat load at node 1 is not finite", a load the model did not have)
    p = beam("thermal")
    p["material"]["conductivity"] = 1e308
    with pytest.raises(ValueError) as err:
        run(p, tmp_path)
    assert str(err.value) == R.tr(R._OVERFLOW).format(what=R.tr(R._SUMMARY_VALUE))


def test_a_modulus_below_the_normal_doubles_is_refused_as_a_script_refuses_it(tmp_path):
    # "The model's values are too large ... (the stiffness times the prescribed displacements
    # and thermal strains is not finite ...)" though the model prescribed none
    p = beam("static")
    p["material"]["E"] = 1e-310
    with pytest.raises(ValueError) as err:
        run(p, tmp_path)
    assert str(err.value) == R.tr(R._OUT_OF_RANGE).format(detail=(
        "the stiffness matrix underflows the range of a double (the elastic modulus of 1e-310 Pa "
        "is below the smallest normal double, about 2.2e-308)"))


def test_a_force_on_a_face_so_large_its_traction_reads_as_zero_is_refused(tmp_path):
    # the traction's own rule read 5e-147 Pa as zero: a result of no deflection, reported done
    with pytest.raises(ValueError) as err:
        run(beam("static", 1e150), tmp_path)
    assert str(err.value) == R.tr(R._OUT_OF_RANGE).format(detail=(
        "Force on 'right': spread over 2e+149 m², it is a traction below 1e-100 Pa in size"))


@pytest.mark.parametrize("scale, force, area", [(1.0, "-1e308", "0.2"), (1e-60, "-1e40", "2e-61")])
def test_a_force_on_a_face_so_small_its_traction_leaves_the_numbers_is_refused(
        tmp_path, scale, force, area):
    # named as the traction alone: "the traction y is inf, not a finite number. Give a number."
    p = beam("static", scale)
    p["bcs"]["right"]["fy"] = force
    with pytest.raises(ValueError) as err:
        run(p, tmp_path)
    assert str(err.value) == R.tr(R._OUT_OF_RANGE).format(detail=(
        "Force on 'right': spread over " + area + " m², it is a traction above 1e+100 Pa in "
        "size"))


def test_a_weight_beyond_the_numbers_is_refused_as_a_script_refuses_it(tmp_path):
    # named as the body force alone: "Whole part: the body force y is -inf, not a finite number"
    p = beam()
    p["body"].update({"gravity_on": True, "gravity": [0.0, -1e308, 0.0]})
    with pytest.raises(ValueError) as err:
        run(p, tmp_path)
    assert str(err.value) == ("the weight of a density of %g kg/m^3 under a gravity component "
                              "of -1e+308 m/s^2 is beyond the largest number: give the density "
                              "and the gravity in SI units" % p["material"]["density"])


def test_a_force_below_the_bound_of_zero_still_reads_as_zero(tmp_path):
    p = beam()
    p["bcs"]["right"]["fy"] = "5e-324"
    assert run(p, tmp_path)["values"]["max_displacement"] == 0.0


def test_a_solve_failure_of_other_words_passes_unchanged():
    with pytest.raises(ValueError, match="^matrix is not positive definite \\(pivot 0"):
        with R._out_of_range_refused():
            raise ValueError("matrix is not positive definite (pivot 0.000e0) at column 2")


@pytest.mark.parametrize("rows, lengths", [
    ([[3e-180, 4e-180, 0.0]], [5e-180]),
    ([[3e200, 4e200, 0.0]], [5e200]),
    ([[0.0, 0.0, 0.0], [5e-324, 0.0, 0.0]], [0.0, 5e-324]),
    ([[np.inf, 1.0, 0.0], [np.nan, 1.0, 0.0]], [np.inf, np.nan]),
])
def test_magnitude_of_rows_far_from_one(rows, lengths):
    assert R._magnitude(np.array(rows)) == pytest.approx(lengths, rel=1e-15, nan_ok=True)


def test_magnitude_is_the_norm_to_the_bit_in_the_ordinary_range():
    v = np.random.default_rng(3).standard_normal((1000, 3)) * 1e-3
    assert np.array_equal(R._magnitude(v), np.linalg.norm(v, axis=1))


@pytest.mark.parametrize("level, right, heat_in", [
    # a fixed temperature alone: no heat flows (it read -1.3e288 W at 1e300, -1.4e8 W at 1e20)
    (1e300, None, 0.0),
    (1e20, None, 0.0),
    # 1000 W/m^2 through the 0.2 m right edge leaves by the left one (it read -1.3e288 W)
    (1e300, {"type": "heat_flux", "q": "1000"}, -200.0),
    (1000.0, {"type": "heat_flux", "q": "1000"}, -200.0),
])
def test_heat_flows_keep_their_digits_at_any_level_of_temperature(tmp_path, level, right,
                                                                  heat_in):
    p = beam("thermal")
    p["bcs"] = {"left": {"type": "temperature", "t": repr(level)}}
    if right:
        p["bcs"]["right"] = right
    res = run(p, tmp_path)
    assert res["values"]["heat_in"]["left"] == pytest.approx(heat_in, rel=1e-9, abs=1e-9)
    assert res["fields"]["temperature"]["values"].min() >= level


def test_convection_far_above_zero_balances_the_fixed_temperature(tmp_path):
    p = beam("thermal")
    p["bcs"]["left"]["t"] = "1e300"
    p["bcs"]["right"] = {"type": "convection", "h": "25", "t_inf": "20"}
    heat = run(p, tmp_path)["values"]["heat_in"]
    assert heat["left"] > 1e300 and heat["left"] == pytest.approx(-heat["right"], rel=1e-9)


@pytest.mark.parametrize("scale", [1.0, 1e100, 1e-100])
def test_face_areas_of_a_part_of_any_size(scale):
    # the squares of a 1e100 m box's face normals overflowed: "spread over inf m²"
    from qorvane.model import Mesh

    mesh = Mesh.cuboid(1.0 * scale, 0.2 * scale, 0.1 * scale, 2, 1, 1, "hex8")
    assert R.boundary_measure(mesh, "right") == pytest.approx(0.02 * scale * scale, rel=1e-9)
    assert R.facet_geometry(mesh, "right")[2].sum() == pytest.approx(0.02 * scale * scale,
                                                                     rel=1e-9)


def modal_run(tmp_path, scale=1.0, **material):
    p = beam("modal", scale)
    p["material"].update(material)
    return run(p, tmp_path)


def buckling_run(tmp_path, fx=-1000.0, **material):
    p = beam("buckling")
    p["bcs"]["right"].update(fx=repr(fx), fy="0")
    p["material"].update(material)
    return run(p, tmp_path)


@pytest.fixture(scope="module")
def steel(tmp_path_factory):
    p = beam()
    return float(p["material"]["E"]), float(p["material"]["density"])


@pytest.fixture(scope="module")
def modal_reference(tmp_path_factory):
    return np.array(modal_run(tmp_path_factory.mktemp("modal"))["values"]["frequencies"])


@pytest.fixture(scope="module")
def buckling_reference(tmp_path_factory):
    return np.array(buckling_run(tmp_path_factory.mktemp("buckling"))["values"]["load_factors"])


@pytest.mark.parametrize("scale, E, density", [
    # the subspace iteration "broke down", its advice a smaller rtol or the direct solver
    (1.0, 1e200, None),
    (1.0, 1e300, None),
    (1.0, None, 1e-300),
    (1e-100, None, None),
    (1.0, 1e-200, 1e-200),
])
def test_natural_frequencies_of_values_far_from_one(tmp_path, steel, modal_reference, scale, E,
                                                    density):
    E0, rho0 = steel
    material = {}
    if E is not None:
        material["E"] = E
    if density is not None:
        material["density"] = density
    res = modal_run(tmp_path, scale, **material)
    # in 2D, the frequencies go as sqrt(E / density) / length
    ratio = np.sqrt((E or E0) / E0) * np.sqrt(rho0 / (density or rho0)) / scale
    assert np.array(res["values"]["frequencies"]) == pytest.approx(modal_reference * ratio,
                                                                    rel=1e-6)
    for mode in res["modes"]:
        assert np.all(np.isfinite(mode["shape"])) and np.abs(mode["shape"]).max() > 0.0


@pytest.mark.parametrize("fx, E", [
    # 1e-99 N read factors of 6.6e105, 8e122, ... as done; E = 1e200 and 1e-100 read "no
    # positive buckling load factor"
    (-1e-99, None),
    (-1e90, None),
    (-1000.0, 1e200),
    (-1000.0, 1e-100),
])
def test_buckling_factors_of_values_far_from_one(tmp_path, steel, buckling_reference, fx, E):
    E0, _rho0 = steel
    material = {} if E is None else {"E": E}
    factors = np.array(buckling_run(tmp_path, fx, **material)["values"]["load_factors"])
    ratio = 1000.0 / -fx * (E or E0) / E0
    assert factors == pytest.approx(buckling_reference * ratio, rel=1e-6)


@pytest.mark.parametrize("analysis", ["modal", "buckling"])
def test_a_stiffness_that_underflows_is_refused_in_a_sentence(tmp_path, analysis):
    # buckling read "matrix is not positive definite (pivot 0.000e0)"
    p = beam(analysis)
    p["material"]["E"] = 5e-324
    with pytest.raises(ValueError) as err:
        run(p, tmp_path)
    assert str(err.value) == R.tr(R._OUT_OF_RANGE).format(
        detail="the stiffness matrix underflows the range of a double (its largest entry 1.98e-323)")


@pytest.mark.parametrize("E", [2.1e11, 1e300, 1e308])
def test_a_stiff_solid_solved_iteratively(tmp_path, E):
    # the conjugate gradients' products left the range: "linear solver failed (1 iterations,
    # relative residual 1.000e0 (NOT converged))" at 1e308, 375 iterations at 1e300
    p = new_project("static", 3)
    p["bcs"] = {"left": {"type": "fixed"},
                "right": {"type": "force", "fx": "0", "fy": "-1000", "fz": "0"}}
    p["solver"]["method"] = "direct"
    reference = run(p, tmp_path)["values"]
    p["solver"]["method"] = "iterative"
    p["material"]["E"] = E
    values = run(p, tmp_path)["values"]
    E0 = float(new_project("static", 3)["material"]["E"])
    assert values["max_displacement"] == pytest.approx(
        reference["max_displacement"] * E0 / E, rel=1e-6)
    assert values["max_von_mises"] == pytest.approx(reference["max_von_mises"], rel=1e-6)


def test_strains_past_the_largest_double_are_refused_in_a_sentence(tmp_path):
    # E = 1e-300 deflects the solid by 5e305 m, whose strains overflow; the principal
    # stresses of their NaN read "Eigenvalues did not converge"
    p = new_project("static", 3)
    p["bcs"] = {"left": {"type": "fixed"},
                "right": {"type": "force", "fx": "0", "fy": "-1000", "fz": "0"}}
    p["material"]["E"] = 1e-300
    with pytest.raises(ValueError) as err:
        run(p, tmp_path)
    assert str(err.value) == R.tr(R._OVERFLOW).format(what="Von Mises stress")


@pytest.mark.parametrize("E", [1e60, 1e-40])
def test_a_prescribed_displacement_on_a_stiffness_far_from_one(tmp_path, E):
    # the same E * u as steel's 1 mm: the same reaction; the solve scales K by a power of two
    # and the prescribed values with it
    p = beam()
    p["bcs"]["right"] = {"type": "displacement", "ux": "", "uy": "-1e-3", "uz": ""}
    reference = run(p, tmp_path)["values"]
    steel = float(p["material"]["E"])
    p["material"]["E"] = E
    p["bcs"]["right"]["uy"] = repr(-1e-3 * steel / E)
    values = run(p, tmp_path)["values"]
    assert values["reactions"]["left"] == pytest.approx(reference["reactions"]["left"], rel=1e-9,
                                                         abs=1e-3)
    assert values["max_displacement"] == pytest.approx(
        reference["max_displacement"] * steel / E, rel=1e-9)


@pytest.mark.parametrize("density, speed", [(1.0, 1e99), (1e300, 1.0)])
def test_a_flow_whose_first_iteration_overflows_is_refused_in_a_sentence(density, speed):
    # it read "diverged at iteration 1 ... choose the upwind scheme", advice that does not fit
    p = new_project("cfd", 2)
    p["fluid"] = {"density": density, "viscosity": 0.01}
    p["bcs"] = {"left": {"type": "inlet", "vx": repr(speed), "vy": "0"},
                "right": {"type": "outlet", "p": ""}}
    mesh = {"kind": "rectangle", "lx": 1.0, "ly": 0.1, "nx": 20, "ny": 5, "element": "quad4",
            "grading": 0.0}
    with pytest.raises(ValueError) as err:
        R.solve(p, mesh)
    assert str(err.value) == R.tr(R._OUT_OF_RANGE).format(
        detail="the residuals of the first iteration are not finite")
