"""The laminate and fatigue functions of the solver module: result keys,
textbook values, strength ratios and every refusal."""

import struct

import numpy as np
import pytest
from scipy.optimize import brentq

from qorvane import _core

from ._support import assert_other_threads_run

GRAPHITE = {"E1": 181e9, "E2": 10.3e9, "nu12": 0.28, "G12": 7.17e9}
STRENGTHS = {"Xt": 1500e6, "Xc": 1500e6, "Yt": 40e6, "Yc": 246e6, "S": 68e6}
QI = (0, 45, -45, 90, 90, -45, 45, 0)


def plies(angles, material=GRAPHITE, t=0.125e-3):
    return [(material, t, float(a)) for a in angles]


def test_abd_keys_and_textbook_qbar():
    d = _core.laminate_abd(plies([60], t=1.0))
    assert list(d) == ["A", "B", "D", "shear", "thickness", "symmetric", "Ex", "Ey", "Gxy", "nuxy"]
    a = np.array(d["A"]) / 1e9
    expected = [[23.65, 32.46, 20.05], [32.46, 109.4, 54.19], [20.05, 54.19, 36.74]]
    np.testing.assert_allclose(a, expected, rtol=5e-4)


def test_single_ply_constants_and_symmetry():
    d = _core.laminate_abd(plies([0], t=1e-3))
    assert d["symmetric"] is True
    for key, v in zip(("Ex", "Ey", "Gxy", "nuxy"), (181e9, 10.3e9, 7.17e9, 0.28)):
        assert d[key] == pytest.approx(v, rel=1e-12)
    assert _core.laminate_abd(plies([0, 90, 90, 0]))["symmetric"] is True
    assert _core.laminate_abd(plies([0, 90]))["symmetric"] is False


def test_response_without_load():
    m = dict(GRAPHITE, **STRENGTHS)
    r = _core.laminate_response(plies(QI, m))
    assert list(r) == ["eps0", "kappa", "first_ply_failure", "plies"]
    assert r["eps0"] == [0.0, 0.0, 0.0] and r["first_ply_failure"] == float("inf")
    p = r["plies"][0]
    assert list(p) == ["z", "strain", "stress", "stress_12", "failure"]
    assert list(p["failure"][0]) == ["max_stress", "tsai_hill", "tsai_wu", "ratio_max_stress",
                                     "ratio_tsai_hill", "ratio_tsai_wu"]
    assert _core.laminate_response(plies(QI))["first_ply_failure"] is None


def test_tsai_wu_ratio_reaches_the_index_one():
    m = dict(GRAPHITE, **dict(STRENGTHS, Xc=1200e6))
    n, mo = [100e3, -20e3, 15e3], [1.0, 0.0, 0.5]
    r = _core.laminate_response(plies(QI, m), n=n, m=mo)["first_ply_failure"]
    s = _core.laminate_response(plies(QI, m), n=[r * v for v in n], m=[r * v for v in mo])
    worst = max(f["tsai_wu"] for p in s["plies"] for f in p["failure"])
    assert worst == pytest.approx(1.0, abs=1e-12)


def test_mixed_layup_takes_the_plies_with_strengths():
    strong = dict(GRAPHITE, **STRENGTHS)
    lay = [(strong, 1e-3, 0.0), (GRAPHITE, 1e-3, 90.0), (strong, 1e-3, 0.0)]
    r = _core.laminate_response(lay, n=[1e5, 0, 0])
    assert r["plies"][1]["failure"] == [None, None]
    ratios = [f["ratio_tsai_wu"] for k in (0, 2) for f in r["plies"][k]["failure"]]
    assert r["first_ply_failure"] == min(ratios)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: _core.laminate_abd(()), TypeError, None),
    (lambda: _core.laminate_abd([]), ValueError, "a laminate needs at least one ply"),
    (lambda: _core.laminate_abd(plies([0]) + [(GRAPHITE, 0.0, 0.0)] + plies([0])), ValueError,
     "ply 2 needs a positive thickness"),
    (lambda: _core.laminate_response(plies([0]), n=[1, 2]), ValueError,
     "expected a sequence of length 3 (got 2)"),
    (lambda: _core.laminate_response(plies([0]), m=None), TypeError, None),
])
def test_laminate_refusals(call, exc, message):
    with pytest.raises(exc) as err:
        call()
    if message:
        assert str(err.value) == message


STEEL = _core.fatigue_estimate("steel", 210e9, 600e6, 350e6)


def rows(*r):
    return struct.pack("<%dd" % (6 * len(r)), *[v for row in r for v in row])


def column(d, key):
    return np.frombuffer(d[key], "<f8")


def test_basquin_life_fully_reversed():
    d = _core.fatigue_evaluate(rows((400e6, 0, 0, 0, 0, 0)), STEEL, mean="none")
    assert list(d) == ["life", "damage", "safety", "amplitude", "mean"]
    n = 0.5 * (400e6 / STEEL["sf"]) ** (1 / STEEL["b"])
    assert column(d, "life")[0] == pytest.approx(n, rel=1e-6)
    assert column(d, "damage")[0] == pytest.approx(1e6 / n)


def test_endurance_limit_and_static_load():
    # infinite only at or below both the endurance limit and the line's 1e20 reversals
    below = 0.99 * min(STEEL["Se"], STEEL["sf"] * 1e20 ** STEEL["b"])
    d = _core.fatigue_evaluate(rows((below, 0, 0, 0, 0, 0), (0,) * 6), STEEL)
    assert np.isinf(column(d, "life")).all() and (column(d, "damage") == 0).all()
    d = _core.fatigue_evaluate(rows((500e6, 0, 0, 0, 0, 0)), STEEL, load_ratio=1.0)
    assert column(d, "amplitude")[0] == 0 and np.isinf(column(d, "safety")[0])


@pytest.mark.parametrize("amplitude", [250e6, 400e6, 550e6])
def test_strain_life_matches_an_independent_root_solve(amplitude):
    m = STEEL
    d = _core.fatigue_evaluate(rows((amplitude, 0, 0, 0, 0, 0)), m, approach="strain_life", mean="none")

    def curve(s):
        return s / m["E"] + (s / m["Kp"]) ** (1 / m["np"])

    sigma = brentq(lambda s: s * curve(s) - amplitude ** 2 / m["E"], 1.0, amplitude, xtol=1e-6, rtol=1e-15)
    eps = curve(sigma)
    x = brentq(lambda x: m["sf"] / m["E"] * (10 ** x) ** m["b"] + m["ef"] * (10 ** x) ** m["c"] - eps,
               0.0, 20.0, xtol=1e-15)
    assert column(d, "life")[0] == pytest.approx(0.5 * 10 ** x, rel=1e-9)


@pytest.mark.parametrize("stress, kwargs, message", [
    (b"\0" * 13, {}, "float64 buffer length is not a multiple of 8"),
    (b"\0" * 56, {}, "stress must hold 6 values per point"),
    (rows((1,) * 6), {"approach": "Stress", "mean": "bad"}, "unknown approach 'Stress' (stress, strain)"),
    (rows((1,) * 6), {"mean": "Goodman", "equivalent": "x"}, "unknown mean-stress correction 'Goodman'"),
    (rows((1,) * 6), {"equivalent": "von_mises"}, "unknown equivalent stress 'von_mises'"),
    (rows((1,) * 6), {"load_ratio": 1.5}, "load ratio R must be at most 1"),
    (rows((1,) * 6), {"strength_factor": 1.2},
     "fatigue: design life > 0, a finite load factor and 0 < strength factor <= 1"),
    (rows((1,) * 6), {"design_cycles": 0.0},
     "fatigue: design life > 0, a finite load factor and 0 < strength factor <= 1"),
])
def test_fatigue_refusals(stress, kwargs, message):
    with pytest.raises(ValueError) as err:
        _core.fatigue_evaluate(stress, STEEL, **kwargs)
    assert str(err.value) == message


def test_fatigue_refuses_a_bytearray_and_gives_empty_columns():
    with pytest.raises(TypeError):
        _core.fatigue_evaluate(bytearray(48), STEEL)
    d = _core.fatigue_evaluate(b"", STEEL)
    assert all(v == b"" for v in d.values())


def test_fatigue_evaluation_releases_the_lock():
    big = np.tile([300e6, 100e6, 0, 10e6, 0, 50e6], (1_000_000, 1)).astype("<f8").tobytes()
    assert_other_threads_run(lambda: _core.fatigue_evaluate(big, STEEL, mean="swt"))
