import math

import numpy as np
import pytest
from scipy import integrate

from qorvane import naca


# --- designations ---------------------------------------------------------

@pytest.mark.parametrize("code", ["naca 2412", "NACA-2412", "  24 12 ", 2412, "2412"])
def test_parse_forms_of_2412(code):
    assert naca.parse(code) == {"series": 4, "m": 0.02, "p": 0.4, "t": 0.12, "code": "2412"}


def test_parse_key_order():
    assert list(naca.parse("2412")) == ["series", "m", "p", "t", "code"]
    assert list(naca.parse("23012")) == ["series", "r", "k1", "t", "code"]


def test_parse_symmetric_and_five_digit():
    s = naca.parse("0012")
    assert (s["m"], s["p"], s["t"], s["code"]) == (0.0, 0.0, 0.12, "0012")
    assert naca.parse("23012") == {"series": 5, "r": 0.2025, "k1": 15.957, "t": 0.12,
                                   "code": "23012"}


@pytest.mark.parametrize("code, message", [
    ("2012", "NACA 2012: camber needs its position (and the other way round)"),
    ("0412", "NACA 0412: camber needs its position (and the other way round)"),
    ("23112", "NACA 23112: Qorvane knows the 5-digit mean lines 210 to 250"),
    ("26012", "NACA 26012: Qorvane knows the 5-digit mean lines 210 to 250"),
    ("NA CA 2412",
     "'NA CA 2412' is not a NACA 4- or 5-digit designation (2412, 0012, 23012 ...)"),
    ("2412x", "'2412x' is not a NACA 4- or 5-digit designation (2412, 0012, 23012 ...)"),
    ("241", "'241' is not a NACA 4- or 5-digit designation (2412, 0012, 23012 ...)"),
    ("24\t12", "'24\t12' is not a NACA 4- or 5-digit designation (2412, 0012, 23012 ...)"),
    (12, "'12' is not a NACA 4- or 5-digit designation (2412, 0012, 23012 ...)"),
    ("\u0662\u0664\u0661\u0662",
     "'\u0662\u0664\u0661\u0662' is not a NACA 4- or 5-digit designation "
     "(2412, 0012, 23012 ...)"),
])
def test_parse_refusals(code, message):
    with pytest.raises(ValueError) as err:
        naca.parse(code)
    assert str(err.value) == message


# --- outlines -------------------------------------------------------------

@pytest.mark.parametrize("code", ["0000", "0050", "0060"])
def test_coordinates_refuses_thickness(code):
    with pytest.raises(ValueError) as err:
        naca.coordinates(code)
    assert str(err.value) == (
        "NACA " + code + ": the thickness must be between 0 and 50 % of the chord")


@pytest.mark.parametrize("code", ["0001", "0049"])
def test_coordinates_accepts_thickness_inside(code):
    assert naca.coordinates(code).shape == (158, 2)


def test_three_stations_of_0012():
    pts = naca.coordinates("0012", 1.0, 3, 0.0)
    np.testing.assert_allclose(
        pts, [[1, 0], [0.5, 0.0528615], [0, 0], [0.5, -0.0528615]], atol=1e-7)


def test_default_outline_order_and_size():
    pts = naca.coordinates("2412")
    assert pts.shape == (158, 2)
    np.testing.assert_allclose(pts[0], [1.0, 0.0], atol=1e-12)   # trailing edge
    np.testing.assert_allclose(pts[79], [0.0, 0.0], atol=1e-12)  # nose
    # anticlockwise: positive signed area
    x, y = pts[:, 0], pts[:, 1]
    assert 0.5 * (np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1))) > 0


def test_turning_about_quarter_chord():
    pts = naca.coordinates("0012", 1.0, 80, 10.0)
    np.testing.assert_allclose(pts[79], [0.003798, 0.043412], atol=1e-6)
    np.testing.assert_allclose(pts[0], [0.988606, -0.130236], atol=1e-6)
    # the quarter-chord point is the pivot at any angle and chord
    for aoa in (-7.0, 33.0):
        a = naca.coordinates("0012", 2.0, 80, 0.0)
        b = naca.coordinates("0012", 2.0, 80, aoa)
        np.testing.assert_allclose(np.linalg.norm(a - [0.5, 0], axis=1),
                                   np.linalg.norm(b - [0.5, 0], axis=1), atol=1e-12)


@pytest.mark.parametrize("n, rows", [(2, 2), (1, 1), (0, 0)])
def test_few_stations(n, rows):
    assert naca.coordinates("0012", 1.0, n).shape == (rows, 2)


def test_negative_station_count_refused():
    with pytest.raises(ValueError):
        naca.coordinates("0012", 1.0, -1)


def test_0012_area_against_exact_integral():
    # area = integral of 2 y_t over the chord, term by term
    t = 0.12
    exact = 2 * 5 * t * (0.2969 * 2 / 3 - 0.1260 / 2 - 0.3516 / 3 + 0.2843 / 4 - 0.1036 / 5)
    assert exact == pytest.approx(0.0817, abs=1e-4)
    pts = naca.coordinates("0012")
    x, y = pts[:, 0], pts[:, 1]
    shoelace = 0.5 * abs(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1)))
    assert abs(shoelace - exact) < 1e-3


@pytest.mark.parametrize("code", ["2412", "23012"])
def test_surfaces_straddle_the_mean_line(code):
    # station i of the upper surface is row n-1-i, of the lower row n-1+i;
    # their mid-point is (x_i, y_c(x_i)) since the thickness is square to it
    n = 41
    pts = naca.coordinates(code, 1.0, n)
    i = np.arange(1, n - 1)
    mid = 0.5 * (pts[n - 1 - i] + pts[n - 1 + i])
    x = 0.5 * (1 - np.cos(np.pi * i / (n - 1)))
    np.testing.assert_allclose(mid[:, 0], x, atol=1e-12)
    if code == "2412":
        m, p = 0.02, 0.4
        yc = np.where(x < p, m / p**2 * (2 * p * x - x**2),
                      m / (1 - p)**2 * (1 - 2 * p + 2 * p * x - x**2))
    else:
        r, k1 = 0.2025, 15.957
        yc = np.where(x < r, k1 / 6 * (x**3 - 3 * r * x**2 + r**2 * (3 - r) * x),
                      k1 * r**3 / 6 * (1 - x))
    np.testing.assert_allclose(mid[:, 1], yc, atol=1e-12)


# --- thin-aerofoil lift ---------------------------------------------------

def _reference_alpha0(s):
    """Zero-lift angle by adaptive quadrature, split at the mean-line kink."""
    def slope(x):
        if s["series"] == 4:
            m, p = s["m"], s["p"]
            if m == 0:
                return 0.0
            return 2 * m / p**2 * (p - x) if x < p else 2 * m / (1 - p)**2 * (p - x)
        r, k1 = s["r"], s["k1"]
        return k1 / 6 * (3 * x * x - 6 * r * x + r * r * (3 - r)) if x < r else -k1 * r**3 / 6

    kink = s["p"] if s["series"] == 4 else s["r"]
    th_k = math.acos(1 - 2 * kink) if kink > 0 else 0.0
    f = lambda th: slope(0.5 * (1 - math.cos(th))) * (math.cos(th) - 1)
    val = sum(integrate.quad(f, a, b, epsabs=1e-13)[0]
              for a, b in ((0.0, th_k), (th_k, math.pi)) if b > a)
    return -val / math.pi


@pytest.mark.parametrize("code", ["2412", "4415", "23012", "21012", "25012", "6409"])
def test_thin_airfoil_against_quadrature(code):
    a0 = _reference_alpha0(naca.parse(code))
    for aoa in (0.0, 4.0, -3.0):
        ref = 2 * math.pi * (math.radians(aoa) - a0)
        assert naca.thin_airfoil_cl(code, aoa) == pytest.approx(ref, abs=2e-6)


def test_thin_airfoil_known_values():
    # 2412: alpha0 = -2.077 degrees
    cl0 = naca.thin_airfoil_cl("2412", 0)
    assert math.degrees(-cl0 / (2 * math.pi)) == pytest.approx(-2.077, abs=5e-4)
    assert cl0 == pytest.approx(0.2278, abs=5e-5)
    assert naca.thin_airfoil_cl("2412", 4) == pytest.approx(0.6664, abs=5e-5)
    assert naca.thin_airfoil_cl("23012", 0) == pytest.approx(0.1199, abs=5e-5)
    # symmetric: exactly 2 pi alpha, 0.10966 per degree
    assert naca.thin_airfoil_cl("0012", 0) == 0.0
    assert naca.thin_airfoil_cl("0012", 1) == pytest.approx(0.10966, abs=5e-6)
    assert naca.thin_airfoil_cl("0012", 5) == pytest.approx(0.5483, abs=5e-5)
    assert naca.thin_airfoil_cl("0009", -5) == -naca.thin_airfoil_cl("0009", 5)


def test_thin_airfoil_ignores_thickness_and_form():
    ref = naca.thin_airfoil_cl("2412", 3)
    for code in ("2418", "NACA 2412", "naca-2412", " 2412 "):
        assert naca.thin_airfoil_cl(code, 3) == ref


@pytest.mark.parametrize("code", ["2", "26012"])
def test_thin_airfoil_refuses_bad_designation(code):
    with pytest.raises(ValueError):
        naca.thin_airfoil_cl(code, 0)


def test_thin_airfoil_angle_must_be_number():
    with pytest.raises(TypeError):
        naca.thin_airfoil_cl("0012", "4")
