import copy
import math
from fractions import Fraction as F

import numpy as np
import pytest

from qorvane import units
from qorvane.units import KINDS, KIND_LABELS, PRESETS, PRESET_LABELS, SI, UnitSystem

# Exact SI definitions, in rationals.
IN = F(254, 10000)
FT = 12 * IN
LB = F(45359237, 100000000)
G0 = F(980665, 100000)
LBF = LB * G0
BTU = F(105505585262, 100000000)
DEGF = F(5, 9)

EXACT = {
    ("length", "in"): IN, ("length", "ft"): FT, ("length", "mm"): F(1, 1000),
    ("length", "cm"): F(1, 100), ("displacement", "µm"): F(1, 10 ** 6),
    ("displacement", "in"): IN, ("displacement", "mm"): F(1, 1000),
    ("modulus", "MPa"): 10 ** 6, ("pressure", "kPa"): 1000,
    ("force", "kN"): 1000, ("force", "lbf"): LBF, ("force", "kip"): 1000 * LBF,
    ("stress", "kPa"): 1000, ("stress", "MPa"): 10 ** 6, ("stress", "GPa"): 10 ** 9,
    ("stress", "psi"): LBF / IN ** 2, ("stress", "ksi"): 1000 * LBF / IN ** 2,
    ("stress", "bar"): 10 ** 5,
    ("modulus", "psi"): LBF / IN ** 2, ("modulus", "ksi"): 1000 * LBF / IN ** 2,
    ("modulus", "Msi"): 10 ** 6 * LBF / IN ** 2, ("modulus", "GPa"): 10 ** 9,
    ("pressure", "psi"): LBF / IN ** 2, ("pressure", "bar"): 10 ** 5,
    ("density", "g/cm³"): 1000, ("density", "lb/in³"): LB / IN ** 3,
    ("density", "lb/ft³"): LB / FT ** 3,
    ("velocity", "km/h"): F(1000, 3600), ("velocity", "ft/s"): FT,
    ("velocity", "in/s"): IN, ("velocity", "mm/s"): F(1, 1000),
    ("acceleration", "ft/s²"): FT, ("acceleration", "g"): G0,
    ("viscosity", "mPa s"): F(1, 1000), ("viscosity", "cP"): F(1, 1000),
    ("viscosity", "lbf s/ft²"): LBF / FT ** 2,
    ("conductivity", "BTU/(h ft °F)"): BTU / (3600 * FT * DEGF),
    ("film", "BTU/(h ft² °F)"): BTU / (3600 * FT ** 2 * DEGF),
    ("heat_flux", "kW/m²"): 1000, ("heat_flux", "BTU/(h ft²)"): BTU / (3600 * FT ** 2),
    ("heat_source", "kW/m³"): 1000, ("heat_source", "BTU/(h ft³)"): BTU / (3600 * FT ** 3),
    ("power", "kW"): 1000, ("power", "BTU/h"): BTU / 3600,
    ("mass_flow", "g/s"): F(1, 1000), ("mass_flow", "lb/s"): LB,
    ("specific_heat", "kJ/(kg K)"): 1000, ("specific_heat", "BTU/(lb °F)"): BTU / (LB * DEGF),
    ("expansion", "1/°F"): 1 / DEGF,
    ("turbulence", "ft²/s²"): FT ** 2,
    ("time", "ms"): F(1, 1000), ("time", "min"): 60, ("time", "h"): 3600,
    ("temperature", "K"): 1, ("temperature", "°F"): DEGF,
}

# Factors as the doubles the module must hold.
DOUBLES = {
    ("force", "lbf"): 4.4482216152605, ("force", "kip"): 4.4482216152605e3,
    ("stress", "psi"): 6.894757293168361e3, ("stress", "ksi"): 6.894757293168361e6,
    ("modulus", "Msi"): 6.894757293168361e9, ("density", "lb/in³"): 2.7679904710203125e4,
    ("density", "lb/ft³"): 16.018463373960138, ("viscosity", "lbf s/ft²"): 47.88025898033584,
    ("conductivity", "BTU/(h ft °F)"): 1.730734666371391,
    ("film", "BTU/(h ft² °F)"): 5.678263341113487,
    ("heat_flux", "BTU/(h ft²)"): 3.1545907450630484,
    ("heat_source", "BTU/(h ft³)"): 10.349707168842022,
    ("power", "BTU/h"): 0.2930710701722222, ("specific_heat", "BTU/(lb °F)"): 4.186799999999999e3,
    ("expansion", "1/°F"): 1.7999999999999998, ("turbulence", "ft²/s²"): 0.09290304,
    ("velocity", "km/h"): 0.2777777777777778, ("temperature", "°F"): 0.5555555555555556,
}


def test_tables_shape():
    assert list(KINDS) == list(KIND_LABELS)
    for kind, table in KINDS.items():
        first = next(iter(table))
        assert table[first] == 1.0
        assert all(type(f) is float for f in table.values()), kind
    assert list(PRESETS) == list(PRESET_LABELS)
    for units_map in PRESETS.values():
        assert list(units_map) == list(KINDS)
        assert all(units_map[k] in KINDS[k] for k in KINDS)
    # Exact code points of the labels that settings store.
    assert "\u00b5m" in KINDS["displacement"]
    assert "m/s\u00b2" in KINDS["acceleration"] and "kg/m\u00b3" in KINDS["density"]
    assert "BTU/(h ft \u00b0F)" in KINDS["conductivity"]


def test_every_factor_is_covered():
    listed = {(k, u) for k, t in KINDS.items() for u in list(t)[1:]}
    assert listed == set(EXACT)


@pytest.mark.parametrize("kind,unit", sorted(EXACT))
def test_factor_agrees_with_exact_definition(kind, unit):
    got = KINDS[kind][unit]
    assert math.isclose(got, float(EXACT[(kind, unit)]), rel_tol=4e-16)
    if (kind, unit) in DOUBLES:
        assert got == DOUBLES[(kind, unit)]


def test_documentation_example():
    mm = UnitSystem.preset("mm")
    assert mm.unit("stress") == "MPa"
    assert mm.to_si(250.0, "stress") == 250000000.0
    assert mm.fmt(2.5e8, "stress") == "250 MPa"


@pytest.mark.parametrize("system,args,text", [
    (SI, (0.0254, "length"), "0.0254 m"),
    (SI, (1.23456e6, "force"), "1.235e+06 N"),
    (SI, (1e-5, "length"), "1e-05 m"),
    (SI, (0.0001, "length"), "0.0001 m"),
    (SI, (0.123456, "length", 2), "0.12 m"),
    (SI, (1.5, ""), "1.5"),
    (SI, ("1.5", "no kind"), "1.5 no kind"),
    (SI, (-0.0, "length"), "-0 m"),
    (SI, (float("inf"), "length"), "inf m"),
    (SI, (float("-inf"), "length"), "-inf m"),
    (SI, (float("nan"), "length"), "nan m"),
    (SI, (123456.0, "time", 6), "123456 s"),
    (SI, (1234567.0, "time", 6), "1.23457e+06 s"),
    (SI, (2.0, "time", 1), "2 s"),
    (UnitSystem.preset("us"), (20.0, "temperature"), "68 °F"),
    (UnitSystem.preset("us"), (200e9, "modulus"), "2.901e+04 ksi"),
    (UnitSystem({"temperature": "K"}), (26.850000000000023, "temperature"), "300 K"),
    (UnitSystem({"temperature": "K"}), (300 - 273.15, "temperature"), "300 K"),
])
def test_fmt(system, args, text):
    assert system.fmt(*args) == text


def test_fmt_of_kelvin_value():
    k = UnitSystem({"temperature": "K"})
    assert k.from_si(0.0, "temperature") == 273.15
    assert k.to_si(300, "temperature") == 26.85
    assert SI.fmt(k.to_si(300, "temperature"), "temperature") == "26.85 °C"


def test_temperature_offsets():
    us = UnitSystem.preset("us")
    assert us.from_si(20.0, "temperature") == 68.0
    assert us.to_si(68, "temperature") == 20.0
    assert us.to_si(32, "temperature") == 0.0
    assert us.to_si(-40.0, "temperature") == -40.0
    assert us.to_si(212.0, "temperature") == 100.0
    # one psi is the double nearest its exact value, not the table's double
    assert us.to_si(1.0, "stress") == 6.894757293168362e3 == float(LBF / IN ** 2)


def test_whole_numbers_become_floats_and_literal_labels_pass():
    r = SI.to_si(2, "length")
    assert r == 2.0 and type(r) is float
    assert type(SI.from_si(2, "temperature")) is float
    for name in PRESETS:
        system = UnitSystem.preset(name)
        assert system.unit("mm") == "mm"
        assert system.to_si(5, "mm") == 5 and type(system.to_si(5, "mm")) is int
        assert system.from_si("text", "mm") == "text"


ALL_UNITS = [(k, u) for k, t in KINDS.items() for u in t]


@pytest.mark.parametrize("kind,unit,typed,stored", [
    ("length", "mm", 2.5e-05, 2.5e-08),            # 2.5e-05 * 0.001 is 2.5000000000000002e-08
    ("length", "mm", 0.3, 0.0003),
    ("length", "in", 3.0, 0.0762),
    ("length", "ft", 0.1, 0.03048),
    ("displacement", "µm", 7.0, 7e-06),
    ("velocity", "km/h", 36.0, 10.0),
    ("force", "kip", 1.1, 4893.04377678655),
    ("temperature", "K", 300, 26.85),              # 300 - 273.15 is 26.850000000000023
    ("temperature", "K", 0.01, -273.14),
    ("temperature", "°F", 98.6, 37.0),
    ("temperature", "°F", 69, float(F(185, 9))),
    ("time", "min", 1.1, 66.0),
])
def test_a_typed_number_is_stored_as_the_double_nearest_its_si_value(kind, unit, typed, stored):
    system = UnitSystem({kind: unit})
    assert system.to_si(typed, kind) == stored
    assert SI.to_si(typed, kind, unit) == stored
    # and shown again as the number typed
    assert system.from_si(stored, kind) == typed


@pytest.mark.parametrize("kind,unit", sorted(EXACT))
def test_every_unit_converts_a_typed_decimal_exactly(kind, unit):
    system = UnitSystem({kind: unit})
    for typed in (2.5e-05, 0.1, 3.0, 1.2345678901, -47.25, 6.02e23):
        exact = F(repr(typed)) * EXACT[(kind, unit)]
        if kind == "temperature":
            exact = F(repr(typed)) - F(27315, 100) if unit == "K" else (F(repr(typed)) - 32) * DEGF
        assert system.to_si(typed, kind) == float(exact), typed


def test_a_zero_keeps_its_sign_and_infinities_pass():
    mm = UnitSystem.preset("mm")
    assert math.copysign(1.0, mm.to_si(-0.0, "length")) == -1.0
    assert mm.to_si(float("inf"), "length") == math.inf
    assert math.isnan(mm.to_si(float("nan"), "stress"))


@pytest.mark.parametrize("kind,unit", ALL_UNITS)
def test_round_trip(kind, unit):
    system = UnitSystem({kind: unit})
    assert system.unit(kind) == unit
    values = np.array([[-12.5, 0.0, 1e-7], [3.3, 250.0, 1.234e9]])
    shown = system.from_si(values, kind)
    assert shown.shape == values.shape
    np.testing.assert_allclose(system.to_si(shown, kind), values, rtol=1e-15, atol=1e-12)
    np.testing.assert_allclose(system.from_si(system.to_si(values, kind), kind), values,
                               rtol=1e-15, atol=1e-12)
    for v in (0.1, 20.0, 2.5e8, -7.0):
        assert math.isclose(system.to_si(system.from_si(v, kind), kind), v,
                            rel_tol=1e-15, abs_tol=1e-12)
        # What fmt shows, typed back in, gives the value to the digits shown.
        text = system.fmt(v, kind, 12)
        typed = float(text[:len(text) - len(unit)].strip())
        assert math.isclose(system.to_si(typed, kind), v, rel_tol=1e-11, abs_tol=1e-9)


def test_array_conversion_in_one_call():
    us = UnitSystem.preset("us")
    t = np.array([0.0, 100.0])
    np.testing.assert_array_equal(us.from_si(t, "temperature"), [32.0, 212.0])
    np.testing.assert_array_equal(us.to_si(np.array([1, 2]), "length"), [0.0254, 0.0508])


def test_constructor_checks_each_pair():
    s = UnitSystem({"length": "psi", "stress": "MPa", "colour": "red"})
    assert s.unit("length") == "m" and s.unit("stress") == "MPa"
    assert "colour" not in s.units
    assert list(s.units) == list(KINDS)
    assert UnitSystem({}).units == PRESETS["si"]


def test_labels_of_a_damaged_settings_file_are_skipped():
    # "units"/"custom" of the settings file may hold any JSON value per kind.
    custom = {"length": ["mm"], "stress": {"MPa": 1}, "force": None, "time": 60,
              "modulus": "GPa"}
    s = UnitSystem.preset("si", custom)
    assert s.unit("length") == "m" and s.unit("stress") == "Pa"
    assert s.unit("force") == "N" and s.unit("time") == "s"
    assert s.unit("modulus") == "GPa"


def test_preset_overrides():
    assert UnitSystem.preset("mm", {"stress": "psi"}).unit("stress") == "psi"
    assert UnitSystem.preset("mm", {"stress": "mm"}).unit("stress") == "Pa"
    assert UnitSystem.preset("mm", {"colour": "red"}).units == PRESETS["mm"]
    assert UnitSystem.preset("nope").units == SI.units
    assert UnitSystem.preset(name="us", overrides={"time": "h"}).unit("time") == "h"

    class Mine(UnitSystem):
        pass

    mm = UnitSystem.preset("mm")
    other = mm.preset("us")
    assert type(Mine.preset("mm")) is Mine
    assert mm.unit("length") == "mm" and other.unit("length") == "in"


def test_units_map_is_owned():
    before = copy.deepcopy(PRESETS)
    a = UnitSystem.preset("si")
    a.units["length"] = "mm"
    b = UnitSystem()
    assert PRESETS == before
    assert SI.unit("length") == "m" and b.unit("length") == "m"
    assert a.units is not PRESETS["si"]


def test_is_si():
    mm = UnitSystem.preset("mm")
    assert SI.is_si() and SI.is_si([])
    assert not mm.is_si() and not mm.is_si([])
    assert mm.is_si(["time", "force"])
    assert not mm.is_si(["length"])
    assert not UnitSystem.preset("us").is_si(["temperature"])
    with pytest.raises(KeyError, match="colour"):
        SI.is_si(["colour"])


def test_errors():
    with pytest.raises(TypeError):
        SI.to_si("5", "length")
    with pytest.raises(TypeError):
        SI.from_si(None, "stress")
    with pytest.raises(TypeError):
        SI.fmt(None, "length")
    with pytest.raises(TypeError):
        SI.fmt(None, "")
    damaged = UnitSystem()
    del damaged.units["length"]
    assert damaged.unit("length") == ""
    with pytest.raises(KeyError):
        damaged.to_si(1.0, "length")


def test_documentation_strings():
    assert units.__doc__.startswith("Units for input and display.")
    assert UnitSystem.__doc__ == "Display units for each kind of quantity."
    assert UnitSystem.to_si.__doc__.startswith(
        "Value typed in display units -> SI (works on NumPy arrays); with ``unit``")
    assert UnitSystem.from_si.__doc__ == "SI value -> display units (works on NumPy arrays)."
    assert UnitSystem.fmt.__doc__.startswith("'250 MPa'")


# digits of other scripts are read by float(): a field took them as numbers, and "1_000"
# was a number in a project file's text and bare in a field but not with a unit after it
@pytest.mark.parametrize("text, want", [
    ("1000", 1000.0), (" -2.5e3 ", -2500.0), (".5", 0.5), ("5.", 5.0), ("inf", math.inf),
    ("1_000", 1000.0), ("1e1_0", 1e10), ("1__000", None), ("1000_", None), ("1_.5", None),
    ("\u0661\u0662", None), ("\uff11\uff12", None), ("\u0661.\u0665", None),
    ("1e", None), ("", None), ("0x10", None),
])
def test_a_field_a_project_file_and_a_script_read_a_number_by_one_rule(text, want):
    from qorvane.gui import project as P
    from qorvane.gui import widgets
    from qorvane.study import _number

    assert units.read_number(text) == want
    problems = []
    assert P.num(text, "Force", problems, allow_blank=True) == (
        want if want is not None and math.isfinite(want) else None)
    field = widgets.number_problem(text, "Force")
    assert (field in ("", "Force: must be finite")) == (want is not None or not text.strip())
    if want is None and text.strip():
        assert field.startswith(f"Force: '{text.strip()}' ")
        with pytest.raises(TypeError):
            _number(text, "a force")
    elif want is not None:
        assert _number(text, "a force") == want


@pytest.mark.parametrize("text, metres", [("1_000 mm", 1.0), ("2_500.5 mm", 2.5005)])
def test_a_length_field_reads_a_grouped_number_with_its_unit_as_an_expression_does(text,
                                                                                metres):
    from qorvane.cad import params
    from qorvane.gui import widgets

    assert widgets.number_problem(text, "Size", "length") == ""
    assert widgets._read(text, "length")[0] == pytest.approx(metres)
    assert params.evaluate(text, {}).v == pytest.approx(metres)


@pytest.mark.parametrize("convert,value,kind,want", [
    ("from_si", 1e308, "length", math.inf),        # shown in mm
    ("from_si", -1e308, "displacement", -math.inf),
    ("to_si", 1e308, "stress", math.inf),          # typed in MPa
    ("to_si", -1.7e308, "modulus", -math.inf),     # typed in GPa
    pytest.param("to_si", 10 ** 400, "length", 1e397, id="to_si-10**400-length"),
    ("to_si", 1e-320, "length", 1e-323),           # a subnormal stays one
    ("to_si", 5e-324, "length", 0.0),
])
def test_a_conversion_beyond_the_doubles_is_an_infinity_as_double_arithmetic_gives(
        convert, value, kind, want):
    mm = UnitSystem.preset("mm")
    assert getattr(mm, convert)(value, kind) == want


def test_fmt_shows_a_value_too_large_for_the_display_unit():
    assert UnitSystem.preset("mm").fmt(1e308, "length") == "inf mm"


@pytest.mark.parametrize("preset,kind", [
    ("mm", "length"), ("us", "temperature"), ("us", "force"), ("us", "density"),
    ({"temperature": "K"}, "temperature"), ({"velocity": "km/h"}, "velocity"),
])
def test_an_array_element_converts_as_the_same_number_typed_alone(preset, kind):
    system = UnitSystem.preset(preset) if isinstance(preset, str) else UnitSystem(preset)
    typed = [2.5e-05, 98.6, 69.0, 300.0, -0.0, 1.1, 1.2345678901, -459.67, 0.0]
    values = np.array(typed).reshape(3, 3)
    got = system.to_si(values, kind)
    assert got.shape == (3, 3) and got.dtype == np.float64
    for element, t in zip(got.ravel(), typed):
        alone = system.to_si(t, kind)
        assert element == alone and math.copysign(1, element) == math.copysign(1, alone), t
    # whole numbers, a single element and infinities too
    assert system.to_si(np.array([3, 69]), kind).tolist() == [system.to_si(3, kind),
                                                              system.to_si(69, kind)]
    assert system.to_si(np.array(98.6), kind) == system.to_si(98.6, kind)
    assert np.isinf(system.to_si(np.array([np.inf]), kind)).all()


@pytest.mark.parametrize("preset,kind", [("mm", "length"), ("us", "temperature"),
                                         ({"temperature": "K"}, "temperature")])
def test_a_large_array_with_repeated_elements_converts_each_as_it_alone(preset, kind):
    # equal elements are converted once: bit for bit equal, so that -0.0 and 0.0, and every
    # float32 widened, stay apart
    system = UnitSystem.preset(preset) if isinstance(preset, str) else UnitSystem(preset)
    typed = [2.5e-05, 98.6, -0.0, 0.0, 69.0, 5e-324, -1e308, np.nan, np.inf, 1.2345678901]
    values = np.array(typed * 100)[np.random.default_rng(3).permutation(len(typed) * 100)]
    with np.errstate(over="ignore"):                      # -1e308 is -inf in float32
        narrow = values.astype(np.float32)
    for array in (values, narrow, values.reshape(50, 20)):
        got = system.to_si(array, kind)
        assert got.shape == array.shape and got.dtype == np.float64
        alone = [system.to_si(float(t), kind) for t in array.ravel()]
        assert np.array_equal(got.ravel(), alone, equal_nan=True)
        assert np.array_equal(np.signbit(got.ravel()), np.signbit(alone))


def test_a_masked_array_converts_and_keeps_its_mask():
    # the element-by-element conversion took the masked elements as None and raised
    # "unsupported operand type(s) for *: 'NoneType' and 'float'"
    mm = UnitSystem.preset("mm")
    got = mm.to_si(np.ma.array([2.5e-05, 7.0, 3.0], mask=[False, True, False]), "length")
    assert isinstance(got, np.ma.MaskedArray) and got.mask.tolist() == [False, True, False]
    assert got.compressed().tolist() == [mm.to_si(2.5e-05, "length"), 0.003]


@pytest.mark.parametrize("system,convert,value,kind,want", [
    # in SI units (and in °C) the number was taken as it is: float() raised OverflowError
    (SI, "to_si", 10 ** 400, "length", math.inf),
    (SI, "from_si", -10 ** 400, "force", -math.inf),
    (UnitSystem.preset("mm"), "to_si", 10 ** 400, "temperature", math.inf),
    (SI, "to_si", 10 ** 400, "temperature", math.inf),
    (SI, "to_si", 2 ** 53 + 1, "length", 2.0 ** 53),     # rounded as float() rounds
])
def test_a_whole_number_beyond_the_doubles_in_si_units_is_an_infinity_of_its_sign(
        system, convert, value, kind, want):
    got = getattr(system, convert)(value, kind)
    assert type(got) is float and got == want


@pytest.mark.parametrize("system", [SI, UnitSystem.preset("us")])
@pytest.mark.parametrize("convert", ["to_si", "from_si"])
@pytest.mark.parametrize("value", [[1.0, 2.0], (3,), "5"])
def test_a_list_or_text_is_refused_in_a_sentence(system, convert, value):
    # the arithmetic said "can't multiply sequence by non-int of type 'float'"
    with pytest.raises(TypeError) as e:
        getattr(system, convert)(value, "length")
    assert str(e.value) == (
        "%s converts a number or a NumPy array of numbers, not %s %r; convert a list with "
        "numpy.asarray(values) and read a text with split_number"
        % (convert, type(value).__name__, value))
    assert getattr(system, convert)(value, "not a kind") is value     # a literal label's value
