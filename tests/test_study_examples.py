"""The study's example scripts run as written and print figures that hand calculations confirm.

The bracket example exports a STEP file through the CAD kernel; it is run in test_study_cad.py."""

import ast
import math
import re

import numpy as np
import pytest
import scipy.linalg

from qorvane.gui.project import SOLIDS
from qorvane.study import EXAMPLES

from ._study_support import run_example

TITLES = list(EXAMPLES)


@pytest.mark.parametrize("title, analysis, name", [
    (TITLES[0], "static", "Plate with a hole"),
    (TITLES[1], "static", "Pylon tube, elastoplastic"),
    (TITLES[2], "static", "L-bracket from an outline"),
    (TITLES[3], "modal", "Turned shaft"),
])
def test_scripts_share_one_form(title, analysis, name):
    text = EXAMPLES[title]
    lines = text.splitlines()
    assert lines[:2] == ["from qorvane.study import Study, mm", ""]
    assert 's = Study("%s", "%s")' % (analysis, name) in lines
    assert lines[-1].startswith("show(s)") and "r = s.solve()" in lines
    ast.parse(text)
    # End-of-line comments share one column.
    columns = {line.index("  #") for line in lines if "  #" in line and not line.startswith("#")}
    assert len(columns) == 1


def test_plate_with_a_hole(tmp_path):
    ns, out = run_example(TITLES[0], str(tmp_path))
    first, second = out.strip().split("\n")
    m = re.fullmatch(r"peak von Mises (\d+) MPa, (\d\.\d\d) x the net-section stress", first)
    peak, ratio = float(m.group(1)), float(m.group(2))
    assert ns["nominal"] == pytest.approx(20e3 / (24e-3 * 10e-3))
    assert round(ns["nominal"] / 1e5) == 833  # 83.3 MPa
    assert 165 <= peak <= 200
    assert ratio == pytest.approx(ns["peak"] / ns["nominal"], abs=0.006)
    assert second == "Heywood: Kt = 2 + (1 - d/W)^3 = 2.22"


def test_pylon_tube_yields_at_the_root(tmp_path):
    ns, out = run_example(TITLES[1], str(tmp_path))
    lines = out.strip().split("\n")
    assert lines[0].startswith("Elastoplastic solution")
    r = ns["r"]
    assert "\n".join(lines[:-1]) == r.summary()
    label, value = lines[-1].split(": ")
    assert label == "largest equivalent plastic strain"
    eps = float(value)
    assert eps == r.value("max_plastic_strain") and 0 < eps < 0.05
    # The elastic root stress (935 MPa) is past the yield stress, which the run caps near it.
    yield_stress = SOLIDS["Ti-6Al-4V ELI (ASTM F136, annealed)"]["yield_stress"]
    z = math.pi * (30 ** 4 - 26 ** 4) / (32 * 30) * 1e-9
    assert 9000 * 0.12 / z > yield_stress
    assert len(r.mesh.nodes) == pytest.approx(18000, rel=0.15)


def stepped_beam(segments, E, rho, n=3, per_segment=100):
    """Natural frequencies (Hz) of a clamped-free Euler-Bernoulli beam of round segments
    (length, diameter) from the clamp, by cubic Hermite elements."""
    lengths = [length / per_segment for length, d in segments for _ in range(per_segment)]
    diameters = [d for length, d in segments for _ in range(per_segment)]
    size = 2 * (len(lengths) + 1)
    K, M = np.zeros((size, size)), np.zeros((size, size))
    for e, (h, d) in enumerate(zip(lengths, diameters)):
        EI, rA = E * math.pi * d ** 4 / 64, rho * math.pi * d ** 2 / 4
        hh = h * h
        k = EI / h ** 3 * np.array([[12, 6 * h, -12, 6 * h], [6 * h, 4 * hh, -6 * h, 2 * hh],
                                    [-12, -6 * h, 12, -6 * h], [6 * h, 2 * hh, -6 * h, 4 * hh]])
        m = rA * h / 420 * np.array([[156, 22 * h, 54, -13 * h],
                                     [22 * h, 4 * hh, 13 * h, -3 * hh],
                                     [54, 13 * h, 156, -22 * h],
                                     [-13 * h, -3 * hh, -22 * h, 4 * hh]])
        K[2 * e:2 * e + 4, 2 * e:2 * e + 4] += k
        M[2 * e:2 * e + 4, 2 * e:2 * e + 4] += m
    w2 = scipy.linalg.eigh(K[2:, 2:], M[2:, 2:], eigvals_only=True, subset_by_index=[0, n - 1])
    return np.sqrt(w2) / (2 * math.pi)


def test_stepped_beam_reference_matches_a_uniform_cantilever():
    E, rho, L, d = 200e9, 8000.0, 0.5, 0.02
    f = stepped_beam([(0.2, d), (0.3, d)], E, rho)
    c = math.sqrt(E * d ** 2 / 16 / rho)
    roots = (1.8751, 4.6941, 7.8548)  # of cos(b) cosh(b) = -1
    assert f == pytest.approx([b ** 2 / (2 * math.pi * L ** 2) * c for b in roots], rel=1e-4)


def test_turned_shaft_bends_as_a_stepped_beam(tmp_path):
    ns, out = run_example(TITLES[3], str(tmp_path))
    prefix, listed = out.strip().split(": ")
    assert prefix == "natural frequencies (Hz)"
    printed = ast.literal_eval(listed)
    f = ns["r"].value("frequencies")
    assert printed == [round(x) for x in f] and len(f) == 4
    steel = SOLIDS["Alloy steel AISI 4140 (quenched and tempered)"]
    beam = stepped_beam([(0.08, 0.04), (0.12, 0.024)], steel["E"], steel["density"])
    # The first two modes are the first bending mode in two planes square to each other; the
    # solid's root and step make it softer than the beam (811 Hz converged, 4.5 % under it).
    assert 0.94 * beam[0] < printed[0] <= printed[1] < beam[0]
    assert printed[1] == pytest.approx(printed[0], rel=0.005)
    # The second bending mode: shear and the step make the solid a little softer than the beam.
    assert 0.9 * beam[1] < printed[2] < beam[1]
