import math

import pytest

from qorvane.gui.widgets import (Form, keep_units, num_text, set_si, set_units, si_text, stored_si,
                                 stored_text_si, text_si, to_display, units, value_si)
from qorvane.units import SI, UnitSystem

MM = UnitSystem.preset("mm")


class Var:
    """A stand-in for a Tk variable: ``get`` and ``set`` of one value."""

    def __init__(self, value="", kind=None):
        self.value = value
        if kind is not None:
            self._kind = kind

    def get(self):
        return self.value

    def set(self, value):
        self.value = value


@pytest.fixture
def mm():
    set_units(MM)
    yield
    set_units(SI)


@pytest.mark.parametrize("v, text", [
    (12345678901.0, "1.23456789e+10"),
    (1234567890.0, "1234567890"),
    (0.00001, "1e-05"),
    (1 / 3, "0.3333333333"),
    (0.1 + 0.2, "0.3"),
    (3, "3"),
    (True, "1"),
    (float("inf"), "inf"),
    (float("-inf"), "-inf"),
    (float("nan"), "nan"),
    (-0.0, "-0"),
])
def test_num_text(v, text):
    assert num_text(v) == text


def test_units_start_as_si_and_follow_set_units(mm):
    assert units() is MM
    set_units(SI)
    assert units() is SI
    assert to_display("0.012", "length") == "0.012"
    set_units(MM)
    assert to_display("0.012", "length") == "12"


@pytest.mark.parametrize("text, kind, out", [
    ("0.25", "length", "250"),
    (0.25, "length", "250"),
    ("", "length", ""),
    ("1,5", "length", "1,5"),
    (None, "length", None),
    ("0.25", "colour", "0.25"),
    ("0.25", None, "0.25"),
    ("2.5e8", "stress", "250"),
])
def test_to_display(mm, text, kind, out):
    assert to_display(text, kind) == out


@pytest.mark.parametrize("value, kind, si, text", [
    (" 250 ", "stress", 250000000.0, "250000000"),
    ("12", "length", 0.012, "0.012"),
    ("", "length", "", ""),
    ("  ", None, "", ""),
    ("1,5", "length", "1,5", "1,5"),
    ("1,5", None, "1,5", "1,5"),
    ("1_000", "length", 1.0, "1"),
    ("1_000 mm", "length", 1.0, "1"),           # as an expression reads it, and the file
    ("\u0661\u0662", "length", "\u0661\u0662", "\u0661\u0662"),
    ("1__000", "length", "1__000", "1__000"),
    ("0x10", None, "0x10", "0x10"),
    ("12", None, 12.0, "12"),
    ("12", "", 12.0, "12"),             # an empty tag is no tag
    ("12", "colour", 12.0, "12"),       # a tag that is no kind converts nothing
    (12, "length", 0.012, "0.012"),     # a double variable gives a number
])
def test_value_si_and_text_si(mm, value, kind, si, text):
    var = Var(value, kind)
    assert value_si(var) == si
    assert text_si(var) == text


def test_value_si_of_inf_is_infinite(mm):
    assert math.isinf(value_si(Var("inf", "length")))


@pytest.mark.parametrize("value, kind, text", [
    (None, "length", ""),
    (0.25, "length", "250"),
    (0.1 + 0.2, None, "0.3"),
    (True, None, "1"),
    (False, "length", "0"),
    ("soft", "length", "soft"),
    ("0.5", "length", "500"),
    ([1, 2], None, "[1, 2]"),
    (2.5e8, "stress", "250"),
])
def test_set_si(mm, value, kind, text):
    var = Var("old", kind)
    set_si(var, value)
    assert var.value == text


@pytest.fixture
def root():
    tk = pytest.importorskip("tkinter")
    try:
        r = tk.Tk()
    except tk.TclError:
        pytest.skip("no display")
    yield r
    r.destroy()


def test_tk_variable_round_trip(mm, root):
    tk = pytest.importorskip("tkinter")
    var = tk.StringVar(root)
    var._kind = "length"
    set_si(var, 0.25)
    assert var.get() == "250"
    assert value_si(var) == 0.25
    d = tk.DoubleVar(root, value=12.0)
    d._kind = "length"
    assert value_si(d) == 0.012


US = UnitSystem.preset("us")


@pytest.mark.parametrize("value, kind", [
    (0.006, "length"), (1.0, "length"), (0.05, "displacement"), (-6.0, "velocity"),
    (2.1e11, "modulus"), (100.0, "stress"), (0.5, "temperature"), ("0.01", "length"),
])
def test_a_field_left_as_shown_gives_back_its_si_value(root, value, kind):
    # in inches, 0.006 m showed as 0.2362204724 and came back as 0.00599999999896 m
    tk = pytest.importorskip("tkinter")
    set_units(US)
    try:
        var = tk.StringVar(root)
        var._kind = kind
        set_si(var, value)
        assert value_si(var) == float(value)
        typed = tk.StringVar(root, num_text(value))
        f = Form(root)
        f.entry("x", typed, kind)
        assert typed.get() != num_text(value) and value_si(typed) == float(value)
        assert stored_si(typed) == float(value)
        # a text typed in the field is read in the display unit
        typed.set("1")
        assert value_si(typed) == US.to_si(1.0, kind)
    finally:
        set_units(SI)


@pytest.mark.parametrize("system, value, kind", [
    (SI, 0.1 + 0.2, None),                      # shown as 0.3, stored 0.30000000000000004
    (MM, 0.1 + 0.2, "length"),
    (SI, 2.5000000000000002e-08, "length"),     # shown as 2.5e-08
    (US, 1 / 3, "temperature"),
    (MM, 2.5e-08, "length"),
])
def test_a_stored_number_shown_and_left_is_stored_again_to_the_last_digit(root, system, value,
                                                                           kind):
    tk = pytest.importorskip("tkinter")
    set_units(system)
    try:
        var = tk.StringVar(root)
        var._kind = kind
        set_si(var, value)
        assert value_si(var) == value and float(text_si(var)) == value
        assert stored_si(var) == value and float(stored_text_si(var)) == value
        # typed over, the field reads what is typed
        var.set(var.get() + "1")
        assert value_si(var) != value
    finally:
        set_units(SI)


def test_a_number_typed_with_its_unit_is_the_double_nearest_its_si_value(root):
    # "2.5e-05 mm" in a field shown in metres was 2.5000000000000002e-08 m
    tk = pytest.importorskip("tkinter")
    for text in ("2.5e-05 mm", "2.5e-08"):
        var = tk.StringVar(root, "")
        Form(root).entry("x", var, "length")
        var.set(text)
        assert value_si(var) == 2.5e-08 and text_si(var) == "2.5e-08"


@pytest.mark.parametrize("typed, kind, stored", [
    ("69", "temperature", "20.55555556"),   # read back as 69.00000001
    ("50.35", "temperature", None),
    ("763.2470697", "temperature", "406.24837205555554"),   # read back as 763.2470698
    ("495.4442169", "temperature", None),
    ("2.718281828", "stress", None),
    ("-40", "temperature", "-40"),
    ("123.4567891", "stress", None),
    ("1", "length", "0.0254"),
    ("0.25", "velocity", "0.0762"),
])
def test_a_value_typed_in_other_units_reads_back_as_typed(root, typed, kind, stored):
    tk = pytest.importorskip("tkinter")
    set_units(US)
    try:
        var = tk.StringVar(root, "")
        Form(root).entry("x", var, kind)
        var.set(typed)
        text = text_si(var)
        assert text == stored_text_si(var)
        if stored is not None:
            assert text == stored
        back = tk.StringVar(root)
        back._kind = kind
        set_si(back, text)
        assert back.get() == typed
    finally:
        set_units(SI)


def test_si_text_keeps_ten_digits_where_they_show_the_same(mm):
    assert si_text(0.1234567890123, "length") == "0.123456789"
    assert si_text(1 / 3) == "0.3333333333"
    assert si_text(float("nan"), "temperature") == "nan"
    set_units(SI)
    assert si_text(20.555555555555557, "temperature") == "20.55555556"


NB = "\u00a0"


@pytest.mark.parametrize("text, kept", [
    ("base at 100 °C and 20 °C", "base at 100" + NB + "°C and 20" + NB + "°C"),
    ("25 W/(m² K), about -0.213 m/s", "25" + NB + "W/(m²" + NB + "K), about -0.213" + NB + "m/s"),
    ("1e8 Pa, 0.4 % strain, 16.3 Hz", "1e8" + NB + "Pa, 0.4" + NB + "% strain, 16.3" + NB + "Hz"),
    ("100 degrees, 3 ms, 1 min", "100" + NB + "degrees, 3" + NB + "ms, 1" + NB + "min"),
    ("a tunnel 20 L ahead, 40 L behind", "a tunnel 20" + NB + "L ahead, 40" + NB + "L behind"),
    # no unit after the number, or a word only starting like one: left as it is
    ("Re = 100 (CFD), 10 000, in 2 metres, x100 m, 5 mmHg, 2 Lines", None),
    ("", None),
])
def test_keep_units_binds_a_number_to_its_unit(text, kept):
    assert keep_units(text) == (text if kept is None else kept)


def test_a_wrapped_label_keeps_the_number_and_its_unit_on_one_line(root):
    tk = pytest.importorskip("tkinter")
    from tkinter import font as tkfont
    text = "Base at 100 °C"
    f = tkfont.nametofont("TkDefaultFont")
    short, long = f.measure("Base at 100"), f.measure(text)
    width = (short + long) // 2

    def first_line(t):
        label = tk.Label(root, text=t, wraplength=width, font=f, padx=0, pady=0, bd=0)
        root.update_idletasks()
        return label.winfo_reqwidth()

    assert first_line(text) >= short                 # plain spaces: '100' ends line one
    assert first_line(keep_units(text)) < short      # '100 °C' moves down together


def test_a_word_wrapped_text_widget_keeps_the_number_and_its_unit_on_one_line(root):
    tk = pytest.importorskip("tkinter")

    def first_line(t):                 # 19 columns: 'range: 20.1 to 100' fits, '°C' not
        w = tk.Text(root, width=19, wrap="word", font="TkFixedFont")
        w.pack()
        w.insert("1.0", t)
        root.update()
        return w.get("1.0", "1.0 display lineend")

    assert first_line("range: 20.1 to 100 °C") == "range: 20.1 to 100"
    assert first_line(keep_units("range: 20.1 to 100 °C")) == "range: 20.1 to"


@pytest.mark.parametrize("typed, kind", [
    ("1.23456789 in", "length"),              # 0.031357624406 m: eleven digits
    ("470 BTU/(lb °F)", "specific_heat"),
    ("3.3333333 mm", "length"),
    ("68.123456789 °F", "temperature"),
    ("100°F", "temperature"),                 # 37.77777777777778 °C
    ("1 psi", "stress"),
    # a unit text of the field's own, no quantity (the colour range beside "MPa")
    ("123.456789012 MPa", "MPa"),
])
def test_a_value_typed_with_a_unit_keeps_its_digits_when_the_field_shows_it_in_its_own(
        root, typed, kind):
    # leaving the field put the number back in the display unit to ten digits, and the
    # form then stored those ten digits instead of the value typed; stored while the text
    # was still being typed (Ctrl+S, a step's key, F5), it was those ten digits, and all of
    # them once the field was left
    tk = pytest.importorskip("tkinter")
    var = tk.StringVar(root, "")
    entry = Form(root).entry("x", var, kind, number=True)
    var.set(typed)
    typed_si = value_si(var)
    typing = (text_si(var), stored_text_si(var))
    entry._check_number()          # the field left
    assert var.get() != typed and value_si(var) == typed_si
    assert stored_si(var) == typed_si
    assert typing == (text_si(var), stored_text_si(var))
    assert float(typing[0]) == typed_si


@pytest.mark.parametrize("held, typed, kind, refused", [
    ("", "100 °F", "temperature", "abc"),                    # typed with its unit, left
    ("", "1.23456789 in", "length", "1 2"),
    ("37.77777777777778", None, "temperature", "abc"),       # as the project holds it
    ("0.031358024406", None, "length", "1e400"),
])
def test_a_refused_text_keeps_all_the_digits_of_the_value_kept(root, held, typed, kind,
                                                                 refused):
    # a refused text stored the value kept to ten digits (37.77777778 for
    # 37.77777777777778): a change the project showed, with the field saying it kept it
    tk = pytest.importorskip("tkinter")
    var = tk.StringVar(root, held)
    entry = Form(root).entry("x", var, kind, number=True)
    want = float(held) if held else None
    if typed is not None:
        var.set(typed)
        want = value_si(var)
        entry._check_number()          # the field left
    kept = stored_text_si(var)
    assert float(kept) == want
    entry.event_generate("<FocusIn>")
    var.set(refused)
    assert stored_text_si(var) == kept          # while typed
    entry._check_number()
    assert str(entry.cget("style")) == "Invalid.TEntry"
    assert stored_text_si(var) == kept          # left


@pytest.mark.parametrize("text, kind, unit", [
    ("1e308", "stress", ""),          # in MPa: beyond the doubles in Pa
    ("1.7e308", "modulus", ""),       # in GPa
    ("-1e308 GPa", "stress", ""),
    ("1e308 kip", "force", ""),
])
def test_a_number_too_large_in_si_is_refused_as_not_finite(mm, text, kind, unit):
    from qorvane.gui.widgets import number_problem
    assert number_problem(text, "Value", kind, unit) == "Value: must be finite"


def test_an_si_value_too_large_for_the_display_unit_shows_as_infinite(mm):
    assert to_display("1e308", "length") == "inf"
    var = Var(kind="length")
    set_si(var, -1e308)
    assert var.get() == "-inf"
