import math
import types

import numpy as np

import pytest

from qorvane import fatigue, materials

KEYS = ["E", "Su", "Sy", "sf", "b", "ef", "c", "Kp", "np", "Se"]


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    """Library lookups read the custom materials file: point them at an empty folder."""
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path / "qhome"))


@pytest.fixture
def calls(monkeypatch):
    """A stand-in solver library that records what estimate hands it."""
    seen = []

    def fatigue_estimate(family, e, su, sy):
        seen.append((family, e, su, sy))
        return dict(zip(KEYS, [e, su, sy] + [0.0] * 7))

    monkeypatch.setattr(fatigue, "_core",
                        types.SimpleNamespace(fatigue_estimate=fatigue_estimate))
    return seen


def test_every_mean_stress_correction_shortens_a_life_under_tension():
    # a load pulsating from 0 to 600 MPa: its 300 MPa mean costs life, by each correction's
    # amount (its 300 MPa amplitude is above the line's 254.8 MPa at the knee, with no mean too)
    lives = [fatigue.life([600e6, 0, 0, 0, 0, 0], STEEL, mean=mean, load_ratio=0.0).life[0]
             for mean in ("none", "goodman", "gerber", "soderberg", "morrow", "swt")]
    assert all(life < lives[0] for life in lives[1:]) and len(set(lives)) == 6


@pytest.mark.parametrize("equivalent, amplitude", [
    ("signed_von_mises", math.sqrt(300 ** 2 + 100 ** 2 + 300 * 100) * 1e6),
    ("max_principal", 300e6),
    ("signed_tresca", 400e6),
])
def test_each_equivalent_stress_of_a_plane_state(equivalent, amplitude):
    f = fatigue.life([300e6, -100e6, 0, 0, 0, 0], STEEL, equivalent=equivalent)
    assert f.amplitude[0] == pytest.approx(amplitude, rel=1e-12) and f.mean[0] == 0


def test_estimate_converts_before_calling(calls):
    r = fatigue.estimate("steel", "210e9", 600e6, 350_000_000)
    assert calls == [("steel", 210e9, 600e6, 350e6)]
    assert all(type(v) is float for v in calls[0][1:])
    assert list(r) == KEYS and type(r) is dict
    with pytest.raises(ValueError):
        fatigue.estimate("steel", "stiff", 1.0, 1.0)
    assert len(calls) == 1


@pytest.mark.parametrize("record, family, expected", [
    ({"category": "steel"}, None, "steel"),
    ({}, None, "steel"),
    ({"category": "aluminium"}, None, "aluminium"),
    ({"category": "other_metal"}, None, "aluminium"),
    ({"category": "polymer"}, None, "aluminium"),
    ({"category": "custom"}, None, "aluminium"),
    ({"category": "polymer"}, "steel", "steel"),
])
def test_from_library_family(calls, record, family, expected):
    m = dict(record, E=2e11, yield_stress=3e8, ultimate=5e8)
    before = dict(m)
    fatigue.from_library(m, family)
    assert calls == [(expected, 2e11, 5e8, 3e8)]
    assert m == before


def test_from_library_of_a_library_solid(calls):
    fatigue.from_library(materials.find("Aluminium alloy 6061-T6"))
    assert calls == [("aluminium", 6.9e10, 3.1e8, 2.7e8)]


@pytest.mark.parametrize("record, key", [
    ({"E": 2e11, "yield_stress": 0, "ultimate": 5e8}, "yield_stress"),
    ({"yield_stress": 3e8}, "E"),
    ({"E": 2e11, "yield_stress": 3e8, "ultimate": None}, "ultimate"),
])
def test_from_library_needs_tensile_data(calls, record, key):
    with pytest.raises(ValueError) as err:
        fatigue.from_library(record)
    assert str(err.value) == ("the material has no " + key
                              + "; fatigue estimates need E, yield and tensile strength")
    assert calls == []


@pytest.mark.parametrize("family, args, expected", [
    ("steel", (210e9, 600e6, 350e6),
     [210e9, 600e6, 350e6, 900e6, -0.087, 0.59, -0.58, 990e6, 0.15, 300e6]),
    ("steel", (200e9, 1600e6, 1400e6),
     [200e9, 1600e6, 1400e6, 2400e6, -0.087, 0.22125, -0.58, 2640e6, 0.15, 700e6]),
    ("aluminium", (70e9, 310e6, 275e6),
     [70e9, 310e6, 275e6, 517.7e6, -0.095, 0.35, -0.69, 499.1e6, 0.11, None]),
    ("titanium", (70e9, 310e6, 275e6),
     [70e9, 310e6, 275e6, 517.7e6, -0.095, 0.35, -0.69, 499.1e6, 0.11, None]),
    ("aluminum", (70e9, 310e6, 275e6),
     [70e9, 310e6, 275e6, 517.7e6, -0.095, 0.35, -0.69, 499.1e6, 0.11, None]),
])
def test_estimate_with_the_solver_library(family, args, expected):
    r = fatigue.estimate(family, *args)
    assert list(r) == KEYS
    for k, v in zip(KEYS, expected):
        assert r[k] == (None if v is None else pytest.approx(v)), k


def test_unknown_family_with_the_solver_library():
    with pytest.raises(ValueError) as err:
        fatigue.estimate("Steel", 210e9, 600e6, 350e6)
    assert str(err.value) == "unknown material family 'Steel' (steel, aluminium)"


@pytest.mark.parametrize("material", ["Structural steel S235", None, 42])
def test_from_library_needs_a_record(material):
    with pytest.raises(TypeError) as e:
        fatigue.from_library(material)
    assert "material record" in str(e.value)


# ---- life -------------------------------------------------------------------

STEEL = dict(zip(KEYS, [210e9, 600e6, 350e6, 900e6, -0.087, 0.59, -0.58, 990e6, 0.15, 300e6]))


def test_estimate_gives_the_basquin_life():
    mat = fatigue.estimate("steel", E=210e9, Su=600e6, Sy=350e6)
    f = fatigue.life([400e6, 0, 0, 0, 0, 0], mat, mean="none")
    assert f.life[0] == pytest.approx(0.5 * (400e6 / mat["sf"]) ** (1 / mat["b"]), rel=1e-6)
    assert f.amplitude[0] == 400e6 and f.mean[0] == 0


def test_result_object_and_bare_array_agree():
    stress = np.array([[300e6, 0, 0, 0, 0, 0], [500e6, 100e6, 0, 0, 0, 50e6]])
    res = types.SimpleNamespace(stress=stress)
    a, b = fatigue.life(res, STEEL), fatigue.life(stress, STEEL)
    assert all(np.array_equal(getattr(a, k), getattr(b, k))
               for k in ("life", "damage", "safety", "amplitude", "mean"))
    assert a.critical_node == 1
    a.life[0] = 0
    assert b.life[0] != 0


def test_static_load_and_zero_stress():
    f = fatigue.life(np.zeros(12), STEEL)
    assert np.isinf(f.life).all() and (f.damage == 0).all() and np.isinf(f.safety).all()
    assert f.critical_node == 0
    g = fatigue.life([500e6, 0, 0, 0, 0, 0], STEEL, load_ratio=1)
    assert np.isinf(g.life[0])


def test_aluminium_estimate_passes_none_for_the_endurance_limit():
    mat = fatigue.estimate("aluminium", 70e9, 310e6, 275e6)
    assert mat["Se"] is None
    assert np.isfinite(fatigue.life([100e6, 0, 0, 0, 0, 0], dict(mat, name="x")).life[0])


@pytest.mark.parametrize("kwargs, message", [
    ({"mean": "Goodman"},
     "mean must be one of ('none', 'goodman', 'gerber', 'soderberg', 'morrow', 'swt')"),
    ({"equivalent": "von_mises"},
     "equivalent must be one of ('signed_von_mises', 'max_principal', 'signed_tresca')"),
    ({"approach": "basquin"}, "unknown approach 'basquin' (stress, strain)"),
])
def test_life_refusals(kwargs, message):
    with pytest.raises(ValueError) as err:
        fatigue.life([1e6] * 6, STEEL, **kwargs)
    assert str(err.value) == message


def test_library_record_without_tensile_strength():
    with pytest.raises(ValueError) as err:
        fatigue.life([1e6] * 6, {"E": 2e11})
    assert str(err.value) == "fatigue material needs 'Su'"


def test_empty_and_ragged_stress():
    f = fatigue.life(np.zeros((0, 6)), STEEL)
    assert f.life.shape == (0,)
    with pytest.raises(ValueError):
        f.critical_node
    with pytest.raises(ValueError):
        fatigue.life(np.zeros((3, 3)), STEEL)


@pytest.mark.parametrize("shape", [(4, 3), (3, 4), (2, 12), (12, 1)])
def test_stress_rows_of_another_length_are_refused(shape):
    # read six numbers at a time: four plane stresses (xx, yy, xy) gave the lives of two points
    with pytest.raises(ValueError) as err:
        fatigue.life(np.full(shape, 100e6), STEEL)
    assert str(err.value) == ("the stresses are six components a point (xx, yy, zz, yz, xz, "
                              "xy), not an array of shape %s; give a plane stress as (xx, yy, "
                              "0, 0, 0, xy)" % (shape,))


def test_life_of_a_static_solid_result():
    from qorvane import Elasticity, Mesh

    mesh = Mesh.cuboid(1.0, 0.1, 0.1, 10, 2, 2)
    r = Elasticity(mesh, 210e9, 0.3).clamp("left").traction("right", (0, 0, -2e7)).solve()
    mat = fatigue.estimate("steel", 210e9, 600e6, 350e6)
    f = fatigue.life(r, mat, load_ratio=0, design_cycles=1e6)
    g = fatigue.life(r.stress, mat, load_ratio=0, design_cycles=1e6)
    assert np.array_equal(f.life, g.life) and len(f.life) == len(mesh.nodes)
    assert np.isfinite(f.life.min()) and f.life[f.critical_node] == f.life.min()
    assert np.isinf(f.life[np.argmin(np.abs(r.von_mises))])


@pytest.mark.parametrize("amplitude, cycles", [
    (486e6, 5.12e5), (537e6, 1.62e5), (540e6, 1.52e5), (545.4e6, 1.36e5)])
def test_lives_either_side_of_the_knee_follow_the_line(amplitude, cycles):
    # AISI 4140: S_e = 0.5 Su = 540 MPa, where its Basquin line gives 1.5e5 cycles
    mat = fatigue.from_library(materials.find("Alloy steel AISI 4140 (quenched and tempered)"))
    f = fatigue.life([amplitude, 0, 0, 0, 0, 0], mat, design_cycles=1e6)
    line = 0.5 * (amplitude / mat["sf"]) ** (1 / mat["b"])
    assert f.life[0] == pytest.approx(line, rel=1e-12)
    assert f.life[0] == pytest.approx(cycles, rel=0.01)
    assert f.damage[0] == pytest.approx(1e6 / line, rel=1e-12)
    at_design = mat["sf"] * (2e6) ** mat["b"]  # 458.5 MPa lasts 1e6 cycles
    assert f.safety[0] == pytest.approx(at_design / amplitude, rel=1e-9)
    assert f.safety[0] < 1


_KNEE = 2e6  # reversals: the stress-life curve flattens at 1e6 cycles


@pytest.mark.parametrize("share, se, infinite", [
    # the line's stress at the knee (458.5 MPa) is below S_e (540 MPa): it is the limit
    (378e6 / 458.5e6, None, True),  # 9.2e6 cycles by the line, though below S_e
    (0.999, None, True), (1.0, None, True), (1.001, None, False),
    # an S_e below the line's stress at the knee is the limit
    (0.999 * 300e6 / 458.5e6, 300e6, True), (1.001 * 300e6 / 458.5e6, 300e6, False)])
def test_infinite_life_at_or_below_the_lower_of_the_endurance_limit_and_the_knee(share, se,
                                                                                 infinite):
    # 378 MPa, below S_e, gave 9.2e6 cycles: no amplitude of practice had an infinite life
    mat = fatigue.from_library(materials.find("Alloy steel AISI 4140 (quenched and tempered)"))
    assert mat["Se"] == pytest.approx(540e6)
    if se is not None:
        mat = dict(mat, Se=se)
    knee = mat["sf"] * _KNEE ** mat["b"]
    assert knee == pytest.approx(458.5e6, rel=1e-3)
    a = share * knee
    f = fatigue.life([a, 0, 0, 0, 0, 0], mat, design_cycles=1e6)
    line = 0.5 * (a / mat["sf"]) ** (1 / mat["b"])
    if infinite:
        assert np.isinf(f.life[0]) and f.damage[0] == 0
    else:
        assert f.life[0] == pytest.approx(line, rel=1e-12)


@pytest.mark.parametrize("stress, material, message", [
    # a NaN stress gave NaN life, damage and safety; critical_node pointed at it as the worst
    ([[100e6, 0, 0, 0, 0, 0], [math.nan, 0, 0, 0, 0, 0]], {},
     "the stress at point 1 is not finite (NaN or infinite): check the stresses given"),
    ([[0, 0, 0, 0, 0, math.inf]], {},
     "the stress at point 0 is not finite (NaN or infinite): check the stresses given"),
    # a NaN or negative endurance limit never compared true: the life was that of no limit
    ([[100e6, 0, 0, 0, 0, 0]], {"Se": math.nan},
     "the endurance limit S_e must be a positive number, or absent for none"),
    ([[100e6, 0, 0, 0, 0, 0]], {"Se": -300e6},
     "the endurance limit S_e must be a positive number, or absent for none"),
])
def test_a_stress_or_endurance_limit_that_is_no_number_is_refused(stress, material, message):
    mat = dict(fatigue.estimate("steel", 210e9, 600e6, 400e6), **material)
    with pytest.raises(ValueError) as err:
        fatigue.life(np.array(stress), mat)
    assert str(err.value) == message
    # the same record with its own endurance limit: 100 MPa lies below it
    assert np.isinf(fatigue.life([100e6, 0, 0, 0, 0, 0],
                                 fatigue.estimate("steel", 210e9, 600e6, 400e6)).life[0])
