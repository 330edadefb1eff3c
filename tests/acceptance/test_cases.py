"""The figures of the acceptance cases, read from records shaped as the runs make them."""

import numpy as np
import pytest

from qorvane.gui import templates as T
from tests.acceptance import cases as C


def test_theory_figures_match_the_descriptions():
    # the figures the descriptions quote, from the theories they name
    assert C.TIP == pytest.approx(0.403e-3, rel=1e-3)
    assert C.BEAM_F1 == pytest.approx(16.3, rel=5e-3)
    assert C.EULER == pytest.approx(3290.0, rel=5e-4)
    assert C.fin_heat(25.0, 205.0, 0.003, 0.05, 80.0) == pytest.approx(192.0, rel=3e-3)
    assert C.PLASTIC_STRESS == pytest.approx(252.08e6, rel=1e-4)
    assert C.PLASTIC_STRAIN == pytest.approx(0.002740, rel=1e-3)
    assert C.CREEP_STRAIN == pytest.approx(0.036)
    # the struck cantilever's energy estimate: F = sqrt(m v^2 k), M = F a, sigma = M c / I
    m, k, inertia = 7850 * 4 / 3 * np.pi * 0.012 ** 3, 3 * 69e9 * 5.4e-10 / 0.18 ** 3, 5.4e-10
    assert C.CANTILEVER_STRESS == pytest.approx(
        np.sqrt(m * 36.0 * k) * 0.18 * 0.003 / inertia, rel=1e-3)
    assert C.CANTILEVER_STRESS == pytest.approx(198.0e6, rel=2e-3)


def test_ball_impact_figures_bound_the_plate_force():
    assert C.HERTZ_BALL == pytest.approx(9.1e3, rel=5e-3)          # the description's Hertz
    # the series model with a body that does not give way is Hertz's impact
    assert C.ball_impact_force(*C._BALL, impedance=1e9) == pytest.approx(C.HERTZ_BALL, rel=1e-3)
    # Zener's thin plate; a clamped square plate of finite differences gives 3794 N
    assert C.ZENER_BALL == pytest.approx(3.79e3, rel=5e-3)
    # the plate's force is checked against Zener's, within 15 %: not Hertz's
    check = {c.index: c for c in C.CASES}[23].checks[0]
    assert check.expected == C.ZENER_BALL
    assert [check.passes(f) for f in (3.2e3, 3.3e3, 4.3e3, 4.4e3, 6.7e3, 9.1e3)] == [
        False, True, True, False, False, False]


def test_rod_heat_uses_the_section_of_the_mesh():
    from qorvane.model import Mesh

    # a box of six tetrahedra, 0.1 long in x, section 1 x 1
    corners = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], float)
    corners[:, 0] *= 0.1
    cells = [[0, 1, 3, 7], [0, 1, 7, 5], [0, 4, 5, 7], [0, 2, 7, 3], [0, 2, 6, 7], [0, 4, 7, 6]]
    mesh = Mesh.from_arrays(corners, cells, "tet4")
    p = {"material": {"conductivity": 170.0}}
    ideal = 170.0 * 1.0 * 100.0 / 0.1
    r = {"values": {"heat_in": {"left": 1.001 * ideal}}}
    assert C.rod_heat_ratio(r, mesh, p) == pytest.approx(1.001, rel=1e-12)


def test_flow_figures():
    # the line x = 0.5 runs between the cells at 0.49 and 0.51: the mean at each height
    centres = np.array([[0.49, 0.2, 0], [0.51, 0.2, 0], [0.49, 0.5, 0], [0.51, 0.5, 0],
                        [0.7, 0.5, 0], [0.49, 0.9, 0], [0.51, 0.9, 0]])
    velocity = np.array([[-0.2, 0.0], [-0.1, 0.0], [-0.25, 0.0], [-0.05, 0.0], [-0.5, 0.0],
                         [0.6, 0.0], [0.5, 0.0]])
    r = {"centres": centres, "velocity": velocity,
         "values": {"forces": {"cylinder": [0.011159, 0.0]}}}
    assert C.cavity_centre_line_min_u(r, None, None) == pytest.approx(-0.15)
    assert C.cylinder_drag(r, None, None) == pytest.approx(5.5795)


def test_thermal_and_dynamics_figures():
    p = T.heat_sink_3d()
    r = {"values": {"heat_in": {"bottom": 48.0, "left": -10.0, "top": -30.0, "boundary": -8.0}}}
    assert C.heat_lost_by_convection(r, None, p) == 48.0
    p = T.qordyn_ball_cantilever_3d()
    r = {"values": {"peak_stress": {"beam": 2.1e8, "ball": 9e8}, "kinetic": [2.0, 1.0],
                    "strain_energy": [0.0, 0.98]},
         "summary": "QorDyn ...\n  largest contact force between the bodies 8812 N\n"}
    assert C.struck_body_stress(r, None, p) == 210.0
    assert C.energy_kept(r, None, p) == pytest.approx(99.0)
    assert C.summary_number(r"between the bodies (\S+) N")(r, None, p) == 8812.0
    with pytest.raises(AssertionError, match="no figure"):
        C.summary_number(r"floor (\S+) N")(r, None, p)


def test_check_tolerance_is_relative():
    c = C.Check("x", None, -2.0, 0.01)
    assert c.passes(-2.019) and not c.passes(-2.03) and not c.passes(2.0)


def test_aerofoil_is_checked_against_the_published_figures_its_description_quotes():
    import re

    text = T.TEMPLATES[21][3]
    m = re.search(r"within about (\d+) % of the ([\d.]+) and ([\d.]+) read from", text)
    assert m is not None
    lift, drag = {c.index: c for c in C.CASES}[21].checks
    assert (lift.expected, drag.expected) == (float(m.group(2)), float(m.group(3)))
    assert lift.rel == drag.rel == int(m.group(1)) / 100


@pytest.mark.parametrize("rel, shown, figure", [
    (2e-5, "0.002%", "0.9999731"), (5e-4, "0.05%", "0.999973"), (0.003, "0.3%", "0.99997"),
    (0.0015, "0.15%", "0.99997"), (0.15, "15%", "0.99997"), (0.0123456, "1.23%", "0.99997")])
def test_report_lines_print_bands_and_figures_with_the_digits_they_need(rel, shown, figure):
    from tests.acceptance._run import line

    case = C.Case(13, [C.Check("heat flow / k A dT / L of the mesh", None, 1.0, rel)])
    text = line(case, "ok", [(case.checks[0], 0.99997313)], 12.3, "")
    assert f"heat flow / k A dT / L of the mesh {figure} (expected 1 \u00b1{shown})" in text
    assert text.endswith("  12.3 s  OK")


def test_shedding_is_checked_against_the_published_figures_its_description_quotes():
    import re

    text = T.TEMPLATES[20][3]
    m = re.search(r"Strouhal number of about ([\d.]+) and a mean drag coefficient of about "
                  r"([\d.]+), within ([\d.]+) % of published values", text)
    assert m is not None
    st, cd = {c.index: c for c in C.CASES}[20].checks
    assert (st.expected, cd.expected) == (float(m.group(1)), float(m.group(2))) == (0.164, 1.34)
    assert st.rel == cd.rel == float(m.group(3)) / 100
