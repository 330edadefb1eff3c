import math

import numpy as np
import pytest

from qorvane import composites, materials


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    """Library lookups read the custom materials file: point them at an empty folder."""
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path / "qhome"))


def test_a_ply_keeps_every_ply_property_in_order_and_nothing_else():
    keys = ["E1", "E2", "E3", "nu12", "nu13", "nu23", "G12", "G13", "G23",
            "alpha1", "alpha2", "alpha3", "Xt", "Xc", "Yt", "Yc", "S"]
    material = {k: float(i + 1) for i, k in enumerate(reversed(keys))}
    material.update(name="CFRP", density=1600.0, E=70e9)
    assert list(composites.ply_dict(material)) == keys


def test_minimal_ply():
    p = composites.ply_dict({"G12": 5e9, "nu12": 0.3, "E2": 10e9, "E1": 140e9})
    assert list(p) == ["E1", "E2", "nu12", "G12"]
    assert p == {"E1": 140e9, "E2": 10e9, "nu12": 0.3, "G12": 5e9}


def test_integers_and_numeric_text_become_floats():
    p = composites.ply_dict({"E1": 140_000_000_000, "E2": "10e9", "nu12": 0, "G12": "5e9",
                             "Xt": ""})
    assert all(type(v) is float for v in p.values())
    assert p == {"E1": 140e9, "E2": 10e9, "nu12": 0.0, "G12": 5e9}


def test_library_ply_keeps_only_ply_keys():
    cf = materials.composite("Carbon/epoxy T300/5208 (UD ply)")
    before = dict(cf)
    p = composites.ply_dict(cf)
    assert list(p) == ["E1", "E2", "nu12", "nu23", "G12", "alpha1", "alpha2",
                       "Xt", "Xc", "Yt", "Yc", "S"]
    assert p["E1"] == 1.81e11 and p["nu23"] == 0.4 and p["S"] == pytest.approx(6.8e7)
    assert cf == before


@pytest.mark.parametrize("material, missing", [
    ({"E1": None, "E2": 1.0, "nu12": 0.3, "G12": 1.0}, "E1"),
    ({"E1": "", "E2": 1.0, "nu12": 0.3, "G12": 1.0}, "E1"),
    ({"E1": 1.0, "nu12": 0.3}, "E2"),
    ({"E1": 1.0, "E2": 1.0, "G12": 1.0}, "nu12"),
    ({"E1": 1.0, "E2": 1.0, "nu12": 0.3}, "G12"),
])
def test_required_keys(material, missing):
    with pytest.raises(ValueError) as err:
        composites.ply_dict(material)
    assert str(err.value) == "a composite ply needs " + missing


def test_conversion_errors_and_unchecked_values():
    with pytest.raises(ValueError):
        composites.ply_dict({"E1": "stiff", "E2": 1.0, "nu12": 0.3, "G12": 1.0})
    with pytest.raises(TypeError):
        composites.ply_dict({"E1": [1.0], "E2": 1.0, "nu12": 0.3, "G12": 1.0})
    with pytest.raises(AttributeError):
        composites.ply_dict([("E1", 1.0)])
    odd = composites.ply_dict({"E1": -1, "E2": 0, "nu12": 0.3, "G12": 1.0, "Xt": 5})
    assert odd == {"E1": -1.0, "E2": 0.0, "nu12": 0.3, "G12": 1.0, "Xt": 5.0}


# ---- Laminate ---------------------------------------------------------------

GRAPHITE = {"E1": 181e9, "E2": 10.3e9, "nu12": 0.28, "G12": 7.17e9}
STRONG = dict(GRAPHITE, Xt=1500e6, Xc=1200e6, Yt=40e6, Yc=246e6, S=68e6)
QI = (0, 45, -45, 90, 90, -45, 45, 0)


def test_documented_example():
    cf = materials.composite("Carbon/epoxy T300/5208 (UD ply)")
    lam = composites.Laminate([(cf, 0.125e-3, a) for a in QI])
    assert lam.thickness == pytest.approx(0.001)
    assert lam.symmetric is True
    assert repr(lam) == "Laminate([0/45/-45/90/90/-45/45/0], h = 0.001 m)"
    factor, ply = lam.first_ply_failure(N=[100e3, 0, 0])
    assert 0 < factor < float("inf") and 0 <= ply <= 7
    assert lam.response(N=[100e3, 0, 0])["first_ply_failure"] == pytest.approx(factor)


def test_single_ply_and_quasi_isotropic_stiffness():
    one = composites.Laminate([(GRAPHITE, 1e-3, 0)])
    ec = one.engineering_constants()
    assert list(ec) == ["Ex", "Ey", "Gxy", "nuxy"]
    for k, v in zip(ec, (181e9, 10.3e9, 7.17e9, 0.28)):
        assert ec[k] == pytest.approx(v, rel=1e-12)
    assert not one.B.any()
    qi = composites.Laminate.from_layup(GRAPHITE, 0.125e-3, [0, 45, -45, 90], symmetric=True)
    A = qi.A
    assert A[0, 0] == pytest.approx(A[1, 1], rel=1e-12)
    assert abs(A[0, 2]) < 1e-12 * A[0, 0] and abs(A[1, 2]) < 1e-12 * A[0, 0]
    assert A[2, 2] == pytest.approx((A[0, 0] - A[0, 1]) / 2, rel=1e-12)
    A[0, 0] = 0
    assert qi.A[0, 0] != 0


def test_two_ply_stack_is_coupled():
    lam = composites.Laminate([[GRAPHITE, "1e-3", 0], (GRAPHITE, 1e-3, 90)])
    assert lam.symmetric is False and lam.B.any()
    assert len(lam.engineering_constants()) == 4
    assert all(type(p) is tuple and type(p[1]) is float for p in lam.plies)


def test_from_layup_repeats_the_middle_angle():
    lam = composites.Laminate.from_layup(GRAPHITE, 1e-3, [0, 90, 0], symmetric=True)
    assert [p[2] for p in lam.plies] == [0, 90, 0, 0, 90, 0]
    assert repr(composites.Laminate([(GRAPHITE, 0.75e-3, 22.5)])) == "Laminate([22.5], h = 0.00075 m)"


@pytest.mark.parametrize("plies, message", [
    ([], "a laminate needs at least one ply"),
    ([(GRAPHITE, 1e-3, 0), (GRAPHITE, 0, 0)], "ply 2 needs a positive thickness"),
    ([(GRAPHITE, 1e-3, float("inf"))], "ply 1 angle is not a number"),
    ([(GRAPHITE, 0, 0), (dict(GRAPHITE, Xt=1e9), 1e-3, 0)],
     "give all five ply strengths (Xt, Xc, Yt, Yc, S) or none"),
    # NaN strains at any load, and first_ply_failure (inf, -1): a ply that never fails
    ([(GRAPHITE, 1e-3, 0), (dict(STRONG, alpha2=float("nan")), 1e-3, 90)],
     "ply 2: thermal expansion coefficients must be finite numbers"),
])
def test_laminate_refusals(plies, message):
    with pytest.raises(ValueError) as err:
        composites.Laminate(plies)
    assert str(err.value) == message


def test_first_ply_failure_scaling_and_criteria():
    lam = composites.Laminate.from_layup(STRONG, 0.125e-3, [0, 45, -45, 90], symmetric=True)
    f1, k1 = lam.first_ply_failure(N=(100e3, 20e3, 0))
    f2, k2 = lam.first_ply_failure(N=(200e3, 40e3, 0))
    assert f2 == pytest.approx(f1 / 2, rel=1e-12) and k1 == k2
    for c in ("max_stress", "tsai_hill"):
        assert lam.first_ply_failure(N=(100e3, 0, 0), criterion=c)[0] > 0
    assert lam.first_ply_failure() == (float("inf"), -1)
    for bad in ("hashin", "ratio_tsai_wu", "", None):
        with pytest.raises(KeyError) as err:
            lam.first_ply_failure(N=(1, 0, 0), criterion=bad)
        assert err.value.args[0] == ("criterion must be one of tsai_wu, tsai_hill or max_stress, "
                                     "not " + repr(bad))
    with pytest.raises(ValueError) as err:
        lam.response(N=(1, 2))
    assert str(err.value) == "expected a sequence of length 3 (got 2)"


def test_first_ply_failure_needs_strengths():
    lam = composites.Laminate([(STRONG, 1e-3, 0), (STRONG, 1e-3, 90), (GRAPHITE, 1e-3, 0)])
    assert lam.response(N=(1e3, 0, 0))["plies"][2]["failure"] == [None, None]
    with pytest.raises(ValueError) as err:
        lam.first_ply_failure(N=(1e3, 0, 0))
    assert str(err.value) == "ply 3 has no strengths (Xt, Xc, Yt, Yc, S)"


def test_thermal_load_alone():
    hot = dict(STRONG, alpha1=-0.5e-6, alpha2=30e-6)
    lam = composites.Laminate([(hot, 1e-3, 0), (hot, 1e-3, 90)])
    r = lam.response(dT=-150)
    assert any(r["kappa"]) and r["plies"][0]["stress"][0] != [0.0, 0.0, 0.0]
    faces = [f for p in r["plies"] for f in p["failure"]]
    assert all(f["ratio_tsai_wu"] == float("inf") and f["ratio_max_stress"] == float("inf")
               for f in faces)


def _qbar(ply, angle):
    """Transformed reduced stiffness of a ply, written out from the textbook formulas."""
    E1, E2, n12, G12 = ply["E1"], ply["E2"], ply["nu12"], ply["G12"]
    d = 1 - n12 * n12 * E2 / E1
    Q11, Q12, Q22, Q66 = E1 / d, n12 * E2 / d, E2 / d, G12
    c, s = math.cos(math.radians(angle)), math.sin(math.radians(angle))
    return np.array([
        [Q11 * c**4 + 2 * (Q12 + 2 * Q66) * s * s * c * c + Q22 * s**4,
         (Q11 + Q22 - 4 * Q66) * s * s * c * c + Q12 * (s**4 + c**4),
         (Q11 - Q12 - 2 * Q66) * s * c**3 + (Q12 - Q22 + 2 * Q66) * s**3 * c],
        [0, Q11 * s**4 + 2 * (Q12 + 2 * Q66) * s * s * c * c + Q22 * c**4,
         (Q11 - Q12 - 2 * Q66) * s**3 * c + (Q12 - Q22 + 2 * Q66) * s * c**3],
        [0, 0, (Q11 + Q22 - 2 * Q12 - 2 * Q66) * s * s * c * c + Q66 * (s**4 + c**4)]])


@pytest.mark.parametrize("angles", [(0, 90, 90, 0), (45, -45, -45, 45), (0, 90), (45, -45)])
def test_abd_against_hand_sums(angles):
    h = 0.125e-3
    lam = composites.Laminate([(GRAPHITE, h, a) for a in angles])
    z = np.linspace(-len(angles) * h / 2, len(angles) * h / 2, len(angles) + 1)
    A, B, D = np.zeros((3, 3)), np.zeros((3, 3)), np.zeros((3, 3))
    for k, a in enumerate(angles):
        q = _qbar(GRAPHITE, a)
        q = np.triu(q) + np.triu(q, 1).T
        A += q * (z[k + 1] - z[k])
        B += q * (z[k + 1] ** 2 - z[k] ** 2) / 2
        D += q * (z[k + 1] ** 3 - z[k] ** 3) / 3
    assert np.allclose(lam.A, A, rtol=1e-12, atol=1e-9 * abs(A).max())
    assert np.allclose(lam.D, D, rtol=1e-12, atol=1e-9 * abs(D).max())
    assert np.allclose(lam.B, B, rtol=1e-12, atol=1e-9 * abs(A).max() * h)
    assert lam.symmetric is (len(angles) == 4)


def test_first_ply_failure_of_cross_ply_against_hand_ratios():
    # [0/90]s under Nx: the 90 plies carry s2 in tension and fail first, at Yt
    lam = composites.Laminate.from_layup(STRONG, 0.125e-3, [0, 90], symmetric=True)
    N = np.array([100e3, 0.0, 0.0])
    eps = np.linalg.solve(lam.A, N)
    q90 = _qbar(STRONG, 0)
    q90 = np.triu(q90) + np.triu(q90, 1).T
    # in its own axes the 90 ply sees eps_1 = eps_y and eps_2 = eps_x
    s1, s2 = q90[0, 0] * eps[1] + q90[0, 1] * eps[0], q90[0, 1] * eps[1] + q90[1, 1] * eps[0]
    X, Y = STRONG["Xc"] if s1 < 0 else STRONG["Xt"], STRONG["Yt"]
    hill = 1 / math.sqrt(s1**2 / X**2 - s1 * s2 / X**2 + s2**2 / Y**2)
    F1 = 1 / STRONG["Xt"] - 1 / STRONG["Xc"]
    F2 = 1 / STRONG["Yt"] - 1 / STRONG["Yc"]
    F11, F22 = 1 / (STRONG["Xt"] * STRONG["Xc"]), 1 / (STRONG["Yt"] * STRONG["Yc"])
    a = F11 * s1**2 + F22 * s2**2 - math.sqrt(F11 * F22) * s1 * s2
    b = F1 * s1 + F2 * s2
    wu = (-b + math.sqrt(b * b + 4 * a)) / (2 * a)
    for criterion, expected in (("max_stress", Y / s2), ("tsai_hill", hill), ("tsai_wu", wu)):
        factor, ply = lam.first_ply_failure(N=N, criterion=criterion)
        assert ply == 1 and factor == pytest.approx(expected, rel=1e-6), criterion


@pytest.mark.parametrize("load", [dict(N=(float("nan"), 0, 0)), dict(M=(0, float("inf"), 0)),
                                  dict(N=(1e3, 0, 0), dT=float("nan"))])
def test_a_load_that_is_not_a_number_is_refused(load):
    # NaN ratios were passed over: the laminate was reported never to fail
    lam = composites.Laminate.from_layup(STRONG, 0.125e-3, [0, 90], symmetric=True)
    for call in (lam.response, lam.first_ply_failure):
        with pytest.raises(ValueError, match="must be finite numbers"):
            call(**load)


@pytest.mark.parametrize("shift", [600, -600])
def test_a_laminate_of_moduli_far_from_one_is_the_scaled_laminate(shift):
    # the cofactors of A left the doubles: no engineering constants (and the ply's compliance
    # check refused the moduli as Poisson ratios giving no positive definite stiffness)
    def laminate(f):
        ply = {"E1": 140e9 * f, "E2": 10e9 * f, "nu12": 0.3, "G12": 5e9 * f}
        return composites.Laminate.from_layup(ply, 0.125e-3, [0, 45, -45, 90], symmetric=True)
    f = 2.0 ** shift
    one, far = laminate(1.0), laminate(f)
    ec, ef = one.engineering_constants(), far.engineering_constants()
    assert set(ef) == {"Ex", "Ey", "Gxy", "nuxy"}
    for key in ("Ex", "Ey", "Gxy"):
        assert ef[key] == pytest.approx(ec[key] * f, rel=1e-12)
    assert ef["nuxy"] == pytest.approx(ec["nuxy"], rel=1e-12)
    r1, rf = one.response(N=(1e5, 0.0, 0.0)), far.response(N=(1e5 * f, 0.0, 0.0))
    np.testing.assert_allclose(rf["eps0"], r1["eps0"], rtol=1e-12, atol=1e-12 * np.abs(r1["eps0"]).max())
