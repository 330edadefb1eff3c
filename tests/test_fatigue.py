import types

import pytest

import qorvane
from qorvane import fatigue, materials

KEYS = ["E", "Su", "Sy", "sf", "b", "ef", "c", "Kp", "np", "Se"]


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    """Library lookups read the custom materials file: point them at an empty folder."""
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path / "qhome"))


def _real_core():
    try:
        from qorvane import _core
    except ImportError:
        return None
    return _core if hasattr(_core, "fatigue_estimate") else None


needs_core = pytest.mark.skipif(_real_core() is None,
                                reason="the solver library has no fatigue_estimate yet")


@pytest.fixture
def calls(monkeypatch):
    """A stand-in solver library that records what estimate hands it."""
    seen = []

    def fatigue_estimate(family, e, su, sy):
        seen.append((family, e, su, sy))
        return dict(zip(KEYS, [e, su, sy] + [0.0] * 7))

    monkeypatch.setattr(qorvane, "_core",
                        types.SimpleNamespace(fatigue_estimate=fatigue_estimate),
                        raising=False)
    return seen


def test_tables():
    assert fatigue.MEAN_STRESS == ("none", "goodman", "gerber", "soderberg", "morrow", "swt")
    assert fatigue.EQUIVALENT == ("signed_von_mises", "max_principal", "signed_tresca")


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


@needs_core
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


@needs_core
def test_unknown_family_with_the_solver_library():
    with pytest.raises(ValueError) as err:
        fatigue.estimate("Steel", 210e9, 600e6, 350e6)
    assert str(err.value) == "unknown material family 'Steel' (steel, aluminium)"


def test_estimate_without_the_library_function_says_so(monkeypatch):
    monkeypatch.setattr(qorvane, "_core", types.SimpleNamespace(), raising=False)
    with pytest.raises(RuntimeError) as e:
        fatigue.estimate("steel", 210e9, 600e6, 350e6)
    assert "fatigue functions" in str(e.value)


@pytest.mark.parametrize("material", ["Structural steel S235", None, 42])
def test_from_library_needs_a_record(material):
    with pytest.raises(TypeError) as e:
        fatigue.from_library(material)
    assert "material record" in str(e.value)
