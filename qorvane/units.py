"""Units for input and display.

The model always computes in SI (m, kg, s, N, Pa, W) and stores temperatures in
degrees Celsius; kelvin and degrees Fahrenheit exist only for typing and
reading. Temperature differences, as in conductivities, film coefficients,
expansion coefficients and specific heats, are the same in K and °C, so those
kinds are plain scalings. A :class:`UnitSystem` converts what people type and
read to and from SI one quantity kind at a time, so lengths can be in
millimetres while stresses are in megapascals::

    >>> mm = UnitSystem.preset("mm")
    >>> mm.unit("stress")
    'MPa'
    >>> mm.to_si(250.0, "stress")
    250000000.0
    >>> mm.fmt(2.5e8, "stress")
    '250 MPa'

Only entry (:meth:`UnitSystem.to_si`) and display (:meth:`UnitSystem.from_si`,
:meth:`UnitSystem.fmt`) convert; both take a number or a NumPy array of
numbers. A text that is not a kind key is a
literal unit label of the caller's own and passes through unconverted.

The conversion factors are exact by definition where a definition exists: the
inch, the foot, the pound, the pound-force and the International Table BTU.

A single number converts in exact arithmetic: the decimal it was typed as (the
shortest text of its double) times the unit's exact factor, rounded once, so
"2.5e-05 mm" is the double nearest 2.5e-08 m and 300 K is 26.85 °C. A result
beyond the largest double is an infinity of its sign, as in double arithmetic.
:meth:`UnitSystem.to_si` converts each element of an array of numbers in the same
way, so a value typed alone and the same value in an array give one double;
:meth:`UnitSystem.from_si` converts an array (computed values to show) with one
double operation over all its elements.
"""

import decimal
import itertools
import math
import numbers
import re
from fractions import Fraction

__all__ = ["KINDS", "KIND_LABELS", "PRESETS", "PRESET_LABELS", "UnitSystem", "SI",
           "split_number", "unit_label"]

_IN = 0.0254                 # m in one inch
_FT = 0.3048                 # m in one foot
_LB = 0.45359237             # kg in one pound
_LBF = _LB * 9.80665         # N in one pound-force (standard gravity)
_BTU = 1055.05585262         # J in one International Table BTU
_DEGF = 5.0 / 9.0            # K (or °C) in one degree Fahrenheit
_ZERO_C = 273.15             # K at 0 °C


# The same units as exact rationals, for converting single numbers.
_IN_X = Fraction("0.0254")
_FT_X = Fraction("0.3048")
_LB_X = Fraction("0.45359237")
_G_X = Fraction("9.80665")
_LBF_X = _LB_X * _G_X
_BTU_X = Fraction("1055.05585262")
_DEGF_X = Fraction(5, 9)
_ZERO_C_X = Fraction("273.15")
_PSI_X = _LBF_X / _IN_X ** 2


def N_(s):
    """Mark a user text for translation; returns it unchanged."""
    return s


# Kind key -> unit label -> SI value of one unit; the first unit is SI.
KINDS = {
    "length": {"m": 1.0, "mm": 0.001, "cm": 0.01, "in": _IN, "ft": _FT},
    "displacement": {"m": 1.0, "mm": 0.001, "µm": 1e-6, "in": _IN},
    "force": {"N": 1.0, "kN": 1000.0, "lbf": _LBF, "kip": 1000.0 * _LBF},
    "stress": {"Pa": 1.0, "kPa": 1000.0, "MPa": 1e6, "GPa": 1e9,
               "psi": _LBF / _IN ** 2, "ksi": (1000.0 * _LBF) / _IN ** 2,
               "bar": 1e5},
    "modulus": {"Pa": 1.0, "MPa": 1e6, "GPa": 1e9, "psi": _LBF / _IN ** 2,
                "ksi": (1000.0 * _LBF) / _IN ** 2,
                "Msi": (1e6 * _LBF) / _IN ** 2},
    "pressure": {"Pa": 1.0, "kPa": 1000.0, "bar": 1e5, "psi": _LBF / _IN ** 2},
    "density": {"kg/m³": 1.0, "g/cm³": 1000.0, "lb/in³": _LB / _IN ** 3,
                "lb/ft³": _LB / _FT ** 3},
    "velocity": {"m/s": 1.0, "mm/s": 0.001, "km/h": 1.0 / 3.6, "ft/s": _FT,
                 "in/s": _IN},
    "acceleration": {"m/s²": 1.0, "ft/s²": _FT, "g": 9.80665},
    "viscosity": {"Pa s": 1.0, "mPa s": 0.001, "cP": 0.001,
                  "lbf s/ft²": _LBF / _FT ** 2},
    "conductivity": {"W/(m K)": 1.0,
                     "BTU/(h ft °F)": _BTU / (3600.0 * _FT * _DEGF)},
    "film": {"W/(m² K)": 1.0,
             "BTU/(h ft² °F)": _BTU / (3600.0 * _FT ** 2 * _DEGF)},
    "heat_flux": {"W/m²": 1.0, "kW/m²": 1000.0,
                  "BTU/(h ft²)": _BTU / (3600.0 * _FT ** 2)},
    "heat_source": {"W/m³": 1.0, "kW/m³": 1000.0,
                    "BTU/(h ft³)": _BTU / (3600.0 * _FT ** 3)},
    "power": {"W": 1.0, "kW": 1000.0, "BTU/h": _BTU / 3600.0},
    "mass_flow": {"kg/s": 1.0, "g/s": 0.001, "lb/s": _LB},
    "specific_heat": {"J/(kg K)": 1.0, "kJ/(kg K)": 1000.0,
                      "BTU/(lb °F)": _BTU / (_LB * _DEGF)},
    "expansion": {"1/K": 1.0, "1/°F": 1.0 / _DEGF},
    "turbulence": {"m²/s²": 1.0, "ft²/s²": _FT ** 2},
    "time": {"s": 1.0, "ms": 0.001, "min": 60.0, "h": 3600.0},
    # Size of one degree in °C; temperatures convert through offsets instead.
    "temperature": {"°C": 1.0, "K": 1.0, "°F": _DEGF},
}

# KINDS with each factor exact; the doubles of KINDS are these evaluated in doubles.
_EXACT = {
    "length": {"m": 1, "mm": Fraction("0.001"), "cm": Fraction("0.01"), "in": _IN_X,
               "ft": _FT_X},
    "displacement": {"m": 1, "mm": Fraction("0.001"), "µm": Fraction("1e-6"), "in": _IN_X},
    "force": {"N": 1, "kN": 1000, "lbf": _LBF_X, "kip": 1000 * _LBF_X},
    "stress": {"Pa": 1, "kPa": 1000, "MPa": 10 ** 6, "GPa": 10 ** 9, "psi": _PSI_X,
               "ksi": 1000 * _PSI_X, "bar": 10 ** 5},
    "modulus": {"Pa": 1, "MPa": 10 ** 6, "GPa": 10 ** 9, "psi": _PSI_X, "ksi": 1000 * _PSI_X,
                "Msi": 10 ** 6 * _PSI_X},
    "pressure": {"Pa": 1, "kPa": 1000, "bar": 10 ** 5, "psi": _PSI_X},
    "density": {"kg/m³": 1, "g/cm³": 1000, "lb/in³": _LB_X / _IN_X ** 3,
                "lb/ft³": _LB_X / _FT_X ** 3},
    "velocity": {"m/s": 1, "mm/s": Fraction("0.001"), "km/h": Fraction(1000, 3600),
                 "ft/s": _FT_X, "in/s": _IN_X},
    "acceleration": {"m/s²": 1, "ft/s²": _FT_X, "g": _G_X},
    "viscosity": {"Pa s": 1, "mPa s": Fraction("0.001"), "cP": Fraction("0.001"),
                  "lbf s/ft²": _LBF_X / _FT_X ** 2},
    "conductivity": {"W/(m K)": 1, "BTU/(h ft °F)": _BTU_X / (3600 * _FT_X * _DEGF_X)},
    "film": {"W/(m² K)": 1, "BTU/(h ft² °F)": _BTU_X / (3600 * _FT_X ** 2 * _DEGF_X)},
    "heat_flux": {"W/m²": 1, "kW/m²": 1000, "BTU/(h ft²)": _BTU_X / (3600 * _FT_X ** 2)},
    "heat_source": {"W/m³": 1, "kW/m³": 1000, "BTU/(h ft³)": _BTU_X / (3600 * _FT_X ** 3)},
    "power": {"W": 1, "kW": 1000, "BTU/h": _BTU_X / 3600},
    "mass_flow": {"kg/s": 1, "g/s": Fraction("0.001"), "lb/s": _LB_X},
    "specific_heat": {"J/(kg K)": 1, "kJ/(kg K)": 1000, "BTU/(lb °F)": _BTU_X / (_LB_X * _DEGF_X)},
    "expansion": {"1/K": 1, "1/°F": 1 / _DEGF_X},
    "turbulence": {"m²/s²": 1, "ft²/s²": _FT_X ** 2},
    "time": {"s": 1, "ms": Fraction("0.001"), "min": 60, "h": 3600},
    "temperature": {"°C": 1, "K": 1, "°F": _DEGF_X},
}

# English labels of the kinds; whoever shows one translates it.
KIND_LABELS = {
    "length": N_("Length"),
    "displacement": N_("Displacement"),
    "force": N_("Force"),
    "stress": N_("Stress and traction"),
    "modulus": N_("Elastic modulus"),
    "pressure": N_("Fluid pressure"),
    "density": N_("Density"),
    "velocity": N_("Velocity"),
    "acceleration": N_("Acceleration"),
    "viscosity": N_("Viscosity"),
    "conductivity": N_("Thermal conductivity"),
    "film": N_("Film coefficient"),
    "heat_flux": N_("Heat flux"),
    "heat_source": N_("Heat source"),
    "power": N_("Heat flow"),
    "mass_flow": N_("Mass flow"),
    "specific_heat": N_("Specific heat"),
    "expansion": N_("Expansion coefficient"),
    "turbulence": N_("Turbulent kinetic energy"),
    "time": N_("Time"),
    "temperature": N_("Temperature"),
}


def _preset(**changes):
    units = {kind: next(iter(table)) for kind, table in KINDS.items()}
    units.update(changes)
    return units


PRESETS = {
    "si": _preset(),
    "mm": _preset(length="mm", displacement="mm", stress="MPa", modulus="GPa"),
    "us": _preset(length="in", displacement="in", force="lbf", stress="psi",
                  modulus="ksi", pressure="psi", density="lb/in³",
                  velocity="ft/s", acceleration="ft/s²", viscosity="cP",
                  conductivity="BTU/(h ft °F)", film="BTU/(h ft² °F)",
                  heat_flux="BTU/(h ft²)", heat_source="BTU/(h ft³)",
                  power="BTU/h", mass_flow="lb/s", specific_heat="BTU/(lb °F)",
                  expansion="1/°F", turbulence="ft²/s²", temperature="°F"),
}

PRESET_LABELS = {
    "si": N_("SI (m, N, Pa)"),
    "mm": N_("Engineering (mm, N, MPa)"),
    "us": N_("US customary (in, lbf, psi, °F)"),
}


def _general(v, digits):
    """``v`` with ``digits`` significant digits in general notation, trailing
    zeros and a bare point removed (the "g" presentation)."""
    if math.isnan(v):
        return "nan"
    return format(v, ".%dg" % digits)


#: A number as typed or stored as text: ASCII digits (in groups joined by single "_", as
#: Python writes 1_000) with an optional point and exponent, or one of the words float()
#: reads for infinity and NaN, so that a check can say "must be finite". Digits of other
#: scripts (Arabic, full-width), which float() also reads, are no number here.
_DIGITS = r"[0-9]+(?:_[0-9]+)*"
_NUMBER = r"[-+]?(?:{d}(?:\.(?:{d})?)?|\.{d})(?:[eE][-+]?{d})?".format(d=_DIGITS)
_WHOLE_NUMBER = re.compile(r"\s*(?:%s|[-+]?(?:inf|infinity|nan))\s*" % _NUMBER,
                           re.IGNORECASE | re.ASCII)
_LEADING_NUMBER = re.compile(r"\s*(%s)(.*)$" % _NUMBER, re.S | re.ASCII)


def read_number(text):
    """The number the text ``text`` is, or None: the one rule of a number typed in a
    field and of a number a project file holds as text (:data:`_NUMBER`).

    >>> [read_number(t) for t in ("1e3", " -2.5 ", "1_000", "1__0", "\u0661\u0662", "x")]
    [1000.0, -2.5, 1000.0, None, None, None]
    """
    text = str(text)
    return float(text) if _WHOLE_NUMBER.fullmatch(text) else None


def number_of(value):
    """float(value) for the readers of typed fields: a number as it is, a text by
    :func:`read_number`; ValueError "'{text}' is not a number" otherwise (as float()
    raises it, so a reader's handling stays). A whole number beyond the doubles is an
    infinity of its sign, as the text "1e400" is (float() raised OverflowError)."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return _rounded(value)
    x = read_number(value)
    if x is None:
        raise ValueError("'%s' is not a number" % value)
    return x


# The interpreter's own scalars: no array of no dimensions, read as they are.
_PLAIN = frozenset((float, int, bool, str, bytes, type(None)))


def _lone(value, what: str, give: str = "a number"):
    """The scalar a NumPy array of no dimensions holds, else ``value``: float() and int()
    read array(True) as 1 and array(b"2") or array("\u0663") as a number, which their scalar
    forms are refused as. A masked lone value is refused: float() read it as 0.0 or NaN and
    int() failed in the words of NumPy's MaskError."""
    if type(value) in _PLAIN:
        return value
    np = _numpy()
    if not isinstance(value, np.ndarray) or value.ndim != 0:
        return value
    if isinstance(value, np.ma.MaskedArray):
        if np.ma.getmaskarray(value).any():
            raise ValueError(f"{what} is masked (numpy.ma.masked), which holds no value: give "
                             f"{give} (numpy.ma.filled(values, x))")
        value = value.data
    return value[()]


def _complex(value) -> bool:
    """Whether ``value`` is a complex number (NumPy's, which float() and int() cut to its real
    part with a warning, or the interpreter's)."""
    if type(value) in _PLAIN:
        return False
    np = _numpy()
    if isinstance(value, np.generic):
        return isinstance(value, np.complexfloating)
    return isinstance(value, numbers.Complex) and not isinstance(value, numbers.Real)


_NUMPY = []


def _numpy():
    """NumPy, imported at the first call (this module loads without it)."""
    if not _NUMPY:
        import numpy

        _NUMPY.append(numpy)
    return _NUMPY[0]


def _float(v) -> float:
    """float(v), a text read by the window fields' rule (read_number): float() read
    digits of other scripts ("\u0661e9" as 1e9) and bytes, which a field or a project's
    check refuses. A text that is no number fails as float() fails; a whole number beyond
    the doubles is an infinity of its sign."""
    if isinstance(v, float):   # NumPy's float64 among them
        return float(v)
    v = _lone(v, "the value")
    if isinstance(v, (str, bytes)):
        x = read_number(v) if isinstance(v, str) else None
        if x is None:
            raise ValueError(f"could not convert string to float: {v!r}")
        return x
    if isinstance(v, bool) or type(v).__name__ == "bool_" or _complex(v):
        # float() read True as 1 (a modulus of 1 Pa, a traction of 1 Pa), which no field
        # takes, and NumPy's complex numbers as their real part
        raise TypeError(f"a number is needed, not {type(v).__name__} {v!r}")
    try:
        return float(v)
    except OverflowError:
        # a whole number beyond the doubles: infinite, for the callers' finiteness checks
        # (float() said "int too large to convert to float", naming no argument)
        return math.inf if v > 0 else -math.inf
    except ValueError:
        # a Decimal's signalling NaN is NaN to the finiteness checks too (float() said
        # "cannot convert signaling NaN to float")
        if isinstance(v, decimal.Decimal) and v.is_snan():
            return math.nan
        raise


def _real(value, what: str) -> float:
    """``value`` as a float for the argument ``what``; a text, None or a sequence failed with
    float()'s or the interpreter's own words ("could not convert string to float"). The
    error classes stay float()'s."""
    value = _lone(value, what)
    try:
        return _float(value)
    except (TypeError, ValueError) as e:
        raise type(e)(f"{what} must be a number, not {type(value).__name__} {value!r}") from None


def _float_array(value, what=None):
    """``value`` as an array of float64 (numbers as NumPy converts them), each text read as
    :func:`_float` reads it (NumPy's conversion read digits of other scripts and bytes, as
    float() did) and a whole number beyond the doubles infinite; with ``what``, a refused
    element is named as :func:`_real` names it."""
    import numpy as np

    _unmasked(value, what or "an array of numbers")
    convert = _float if what is None else (lambda v: _real(v, what))
    if isinstance(_lone(value, what or "the value"), (bool, np.bool_)):
        # a lone True is no number, as for _float, also in an array of no dimensions (an
        # array of them is kept)
        convert(True)
    a = np.asarray(value)
    if a.dtype.kind in "iuf" and _holds_truth(value):
        # NumPy's conversion read velocity=(True, 0) as 1 m/s: a list of numbers holding True
        # is no mask (whose entries are all True or False)
        convert(True)
    if a.dtype.kind in "biuf":
        return a.astype(np.float64, copy=False)
    return np.vectorize(convert, otypes=[np.float64])(a.astype(object))


def _holds_truth(value) -> bool:
    """Whether the list or tuple ``value``, at any depth, holds True or False (or a NumPy array
    of them); arrays are not looked into, their type says what they hold."""
    np = _numpy()
    items = value if isinstance(value, (list, tuple)) else ()
    while items:
        kinds = set(map(type, items))
        if bool in kinds or np.bool_ in kinds:
            return True
        if np.ndarray in kinds and any(isinstance(x, np.ndarray) and x.dtype.kind == "b"
                                       for x in items):
            return True
        if list not in kinds and tuple not in kinds:
            return False
        rows = items if kinds <= {list, tuple} else [x for x in items
                                                      if isinstance(x, (list, tuple))]
        items = list(itertools.chain.from_iterable(rows))
    return False


def _unmasked(value, what):
    """Refuse a masked array with masked entries: NumPy's conversion dropped the mask, and
    each entry left out was taken at the value hidden under it."""
    import numpy as np

    if isinstance(value, np.ma.MaskedArray) and np.ma.count_masked(value):
        raise ValueError(f"{what} has {np.ma.count_masked(value)} masked entries, which hold "
                         f"no value: give every entry a number (numpy.ma.filled(values, x))")


def _flag(value, what: str) -> bool:
    """The truth value of ``value`` for the switch ``what``; a text, bytes or NaN is refused:
    the truth value of "False" or "0" is True (wall functions, a modelled thread, plasticity
    or a floor switched on by the word for off)."""
    value = _lone(value, what, "True or False")
    if isinstance(value, (str, bytes, bytearray)) or isinstance(value, numbers.Real) \
            and value != value or isinstance(value, decimal.Decimal) and value.is_nan():
        # the truth value of NaN (a missing entry of a table) is True too
        raise TypeError(f"{what} must be True or False, not {type(value).__name__} {value!r}")
    return bool(value)


def _whole(value, what: str) -> int:
    """``value`` as a whole number for the argument ``what`` (a node number, a count): int()
    of a number (a float cut toward zero) or of an ASCII text such as "8". Refused with a
    sentence: True and False (a mask's entries, which int() read as nodes 1 and 0), bytes
    and digits of other scripts (which int() read), complex numbers (NumPy's, which int()
    cut to their real part), NaN, infinity, a NumPy array of one or more dimensions and
    anything int() refuses in its own words. A NumPy array of no dimensions is read as the
    scalar it holds (:func:`_lone`)."""
    import numpy as np

    value = _lone(value, what)
    try:
        if isinstance(value, (bool, np.bool_, bytes, bytearray, np.ndarray)) \
                or _complex(value) or (isinstance(value, str) and not value.isascii()):
            # an array of one entry (a mask's [True]) was read as the number it holds, where
            # a list of it is refused
            raise ValueError(value)
        return int(value)
    except (TypeError, ValueError, OverflowError):
        kind = "bool" if isinstance(value, np.bool_) else type(value).__name__
        raise ValueError(f"{what} must be a whole number, not {kind} {value!r}") from None


def _no_mask(value, what: str, kind: str = "node"):
    """Refuse True and False where node (or ``kind``) numbers belong (``value`` a list or
    array): NumPy's conversion and int() took a mask of the nodes for the nodes 1 and 0."""
    import numpy as np

    if isinstance(value, np.ndarray) and value.dtype.kind != "O":
        found = value.dtype.kind == "b"
    else:
        found = _holds_truth(value if isinstance(value, (list, tuple))
                             else np.asarray(value, dtype=object).ravel().tolist())
    if found:
        raise ValueError(f"{what}: True and False are no {kind} numbers; give the numbers of "
                         f"the {kind}s a mask selects (numpy.flatnonzero(mask))")


def _whole_array(value, what: str):
    """``value`` as an array of int64 (the node numbers of cells, sets or held nodes: ``what``,
    such as "the held nodes"), each entry read as :func:`_whole` reads it. True and False are
    refused: NumPy's conversion took a mask for the nodes 1 and 0."""
    import numpy as np

    _unmasked(value, what)
    a = np.asarray(value)
    # the list itself: NumPy's conversion read [True, 5] as the nodes 1 and 5
    _no_mask(value if isinstance(value, (list, tuple)) else a, what)
    if a.dtype.kind == "i" or a.dtype.kind == "u" and (a.size == 0 or a.max() < 2 ** 63):
        return a.astype(np.int64, copy=False)
    if a.dtype.kind == "f" and np.isfinite(a).all() and (a.size == 0
                                                         or np.abs(a).max() < 2.0 ** 63):
        return a.astype(np.int64)
    item = "a number of " + what

    def one(v):
        n = _whole(v, item)
        if not -2 ** 63 <= n < 2 ** 63:
            # the cast said "node index -9223372036854775808", a number never given, or
            # failed in the words "Python int too large to convert to C long"
            raise ValueError(f"{item} must be a whole number below 2**63 in size, not {n}")
        return n

    return np.vectorize(one, otypes=[np.int64])(a.astype(object))


def split_number(text):
    """A typed text as (number, rest): the number it starts with and the stripped text
    after it; None when it starts with no number.

    >>> split_number("10 mm"), split_number(" 2.5e3"), split_number("100 x 100 mm")
    ((10.0, 'mm'), (2500.0, ''), (100.0, 'x 100 mm'))
    >>> split_number("abc") is None
    True
    """
    text = str(text).strip()
    whole = read_number(text)
    if whole is not None:
        return whole, ""
    m = _LEADING_NUMBER.match(text)
    if m is None:
        return None
    return float(m.group(1)), m.group(2).strip()


def _spelling(unit):
    """``unit`` as it compares: runs of spaces as one, "^2" and "m2" as "m²" (and 3)."""
    unit = " ".join(str(unit).split())
    unit = unit.replace("^2", "²").replace("^3", "³")
    unit = re.sub(r"(?<=[A-Za-z])2", "²", unit)
    return re.sub(r"(?<=[A-Za-z])3", "³", unit)


def unit_label(unit, kind):
    """The unit label of the quantity ``kind`` that ``unit`` spells, or None when
    it is none of that kind's units.

    >>> unit_label("GPa", "modulus"), unit_label("kg/m3", "density"), unit_label("kg", "length")
    ('GPa', 'kg/m³', None)
    """
    table = KINDS.get(kind, {})
    typed = _spelling(unit)
    for label in table:
        if _spelling(label) == typed:
            return label
    # "205 W/(mK)": a typed unit may leave out the spaces of the label
    for label in table:
        if _spelling(label).replace(" ", "") == typed.replace(" ", ""):
            return label
    return None


def _single(value):
    """``value`` as the exact decimal it was typed as, when it is one finite real
    number other than zero (the shortest text of its double); None otherwise (an
    array, inf, nan, and a zero, whose sign the double arithmetic keeps)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not value:
        return None
    if isinstance(value, numbers.Integral):
        return Fraction(int(value))
    v = float(value)
    return Fraction(repr(v)) if math.isfinite(v) else None


def _rounded(x):
    """The double nearest the rational ``x``; beyond the largest double an infinity of
    its sign, as the double arithmetic of the same conversion gives."""
    try:
        return float(x)
    except OverflowError:
        return math.inf if x > 0 else -math.inf


def _affine(kind, u):
    """(a_n, a_d, p, q): a value x of unit ``u`` of ``kind`` is (x + a_n / a_d) * p / q in SI."""
    factor = Fraction(_EXACT[kind][u])
    offset = Fraction(0)
    if kind == "temperature":
        factor = Fraction(1) if u == "K" else factor
        offset = {"°F": Fraction(-32), "K": -_ZERO_C_X}.get(u, Fraction(0))
    return offset.numerator, offset.denominator, factor.numerator, factor.denominator


# kind -> unit -> the exact conversion to SI as whole numbers, for converting typed values
_TO_SI = {kind: {u: _affine(kind, u) for u in table} for kind, table in KINDS.items()}


def _typed(value):
    """``value`` as the decimal it was typed as, (n, d) with the value n / d, when it is one
    finite real number other than zero (the shortest text of its double); None otherwise
    (an array, inf, nan, and a zero, whose sign the double arithmetic keeps)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not value:
        return None
    if isinstance(value, numbers.Integral):
        return int(value), 1
    v = float(value)
    if not math.isfinite(v):
        return None
    mantissa, _, exponent = repr(v).partition("e")
    whole, _, fraction = mantissa.partition(".")
    e = (int(exponent) if exponent else 0) - len(fraction)
    n = int(whole + fraction)
    return (n * 10 ** e, 1) if e >= 0 else (n, 10 ** -e)


def _exact_to_si(typed, kind, u):
    """The double nearest the typed decimal in SI: one correctly rounded division of whole
    numbers; beyond the largest double an infinity of its sign."""
    n, d = typed
    a_n, a_d, p, q = _TO_SI[kind][u]
    num, den = (n * a_d + a_n * d) * p, d * a_d * q
    try:
        return num / den
    except OverflowError:
        return math.inf if num > 0 else -math.inf


def _typed_list_to_si(values, kind, u):
    """The numbers ``values`` (floats and ints) each converted as :func:`_to_si` converts it
    alone, with the unit's whole numbers looked up once."""
    a_n, a_d, p, q = _TO_SI[kind][u]
    out = []
    add = out.append
    finite = math.isfinite
    for v in values:
        if type(v) is not float or not v or not finite(v):
            add(float(_to_si(v, kind, u)))  # whole numbers, zeros (their sign), inf and nan
            continue
        mantissa, _, exponent = repr(v).partition("e")
        whole, _, fraction = mantissa.partition(".")
        e = (int(exponent) if exponent else 0) - len(fraction)
        n = int(whole + fraction)
        if e >= 0:
            num, den = (n * 10 ** e * a_d + a_n) * p, a_d * q
        else:
            d = 10 ** -e
            num, den = (n * a_d + a_n * d) * p, d * a_d * q
        try:
            add(num / den)
        except OverflowError:
            add(math.inf if num > 0 else -math.inf)
    return out


# From this many elements on, equal ones are converted once.
_UNIQUE_FROM = 256


def _each_to_si(value, kind, u):
    """A real array converted element by element as each number alone converts; equal
    elements (bit for bit: -0.0 is not 0.0) once, as a table of one value or a mesh's
    repeated coordinates has them."""
    import numpy as np
    if isinstance(value, np.ma.MaskedArray):
        return np.ma.array(_each_to_si(np.ma.getdata(value), kind, u), mask=np.ma.getmask(value))
    a = np.asarray(value)
    if a.dtype.kind == "f":
        a = a.astype(np.float64)
    flat = a.ravel()
    if flat.size >= _UNIQUE_FROM:
        keys, inverse = np.unique(flat.view(np.uint64) if flat.dtype.kind == "f" else flat,
                                  return_inverse=True)
        distinct = keys.view(np.float64) if flat.dtype.kind == "f" else keys
        out = np.array(_typed_list_to_si(distinct.tolist(), kind, u), dtype=float)[inverse]
    else:
        out = np.array(_typed_list_to_si(flat.tolist(), kind, u), dtype=float)
    out = out.reshape(a.shape)
    return out if out.ndim else out[()]


def _as_it_is(value):
    """``value`` as a float or array of floats, unchanged in value; a whole number beyond the
    doubles an infinity of its sign, as in any other unit (float() raised OverflowError)."""
    if isinstance(value, int) and not isinstance(value, bool):
        return _rounded(value)
    return value * 1.0


def _not_a_sequence(value, what):
    """Refuse a list, tuple or text, which the arithmetic refused in its own words ("can't
    multiply sequence by non-int of type 'float'")."""
    if isinstance(value, (list, tuple, str, bytes)):
        import reprlib
        raise TypeError(f"{what} converts a number or a NumPy array of numbers, not "
                        f"{type(value).__name__} {reprlib.repr(value)}; convert a list with "
                        f"numpy.asarray(values) and read a text with split_number")


def _to_si(value, kind, u):
    if KINDS[kind][u] == 1.0 and (kind != "temperature" or u == "°C"):
        return _as_it_is(value)  # exact as it is (and fast, in SI units)
    x = _typed(value)
    if x is not None:
        return _exact_to_si(x, kind, u)
    if getattr(getattr(value, "dtype", None), "kind", None) in ("i", "u", "f") \
            and hasattr(value, "ravel"):
        # typed values handed over as an array convert as each one typed alone does
        return _each_to_si(value, kind, u)
    if kind == "temperature":
        if u == "°F":
            return (value - 32) * _DEGF
        if u == "K":
            return value - _ZERO_C
    return value * KINDS[kind][u]


def _from_si(value, kind, u):
    if KINDS[kind][u] == 1.0 and (kind != "temperature" or u == "°C"):
        return _as_it_is(value)
    x = _single(value)
    if x is not None:
        if kind == "temperature":
            if u == "°F":
                return _rounded(x / _DEGF_X + 32)
            if u == "K":
                return _rounded(x + _ZERO_C_X)
        return _rounded(x / _EXACT[kind][u])
    if kind == "temperature":
        if u == "°F":
            return value / _DEGF + 32
        if u == "K":
            return value + _ZERO_C
    return value / KINDS[kind][u]


class UnitSystem:
    """Display units for each kind of quantity."""

    def __init__(self, units=None):
        self.units = dict(PRESETS["si"])
        for kind, label in (units or {}).items():
            # A label that is no text (a damaged settings file) is skipped too.
            if kind in KINDS and isinstance(label, str) and label in KINDS[kind]:
                self.units[kind] = label

    @classmethod
    def preset(cls, name, overrides=None):
        """A new system from preset ``name`` ("si" when unknown) with the
        labels of ``overrides`` (kind -> label) replacing the preset's."""
        units = dict(PRESETS.get(name, PRESETS["si"]))
        units.update(overrides or {})
        return cls(units)

    def unit(self, kind):
        """Unit label shown for ``kind``; any other text is returned as is."""
        if kind in KINDS:
            return self.units.get(kind, "")
        return kind

    def to_si(self, value, kind, unit=None):
        """Value typed in display units -> SI (works on NumPy arrays); with ``unit``
        (a label of the kind) the value is in that unit instead.

        >>> UnitSystem.preset("mm").to_si(1.0, "length", "m"), SI.to_si(68.0, "temperature", "°F")
        (1.0, 20.0)
        """
        if kind not in KINDS:
            return value
        if unit is not None and unit not in KINDS[kind]:
            # the table's bare KeyError named neither the kind nor its units
            raise ValueError("%r is not a unit of %s; its units are %s"
                             % (unit, kind, ", ".join(KINDS[kind])))
        _not_a_sequence(value, "to_si")
        return _to_si(value, kind, self.units[kind] if unit is None else unit)

    def from_si(self, value, kind):
        """SI value -> display units (works on NumPy arrays)."""
        if kind not in KINDS:
            return value
        _not_a_sequence(value, "from_si")
        return _from_si(value, kind, self.units[kind])

    def fmt(self, value_si, kind, digits=4):
        """'250 MPa': a value in SI shown in display units with `digits` significant figures."""
        if value_si is None:
            raise TypeError("A value is needed to show it in display units, not None.")
        v = float(self.from_si(value_si, kind))
        return (_general(v, digits) + " " + self.unit(kind)).strip()

    def is_si(self, kinds=()):
        """Whether the kinds named (all kinds when none are) show SI units."""
        for kind in (kinds or KINDS):
            if self.units.get(kind) != next(iter(KINDS[kind])):
                return False
        return True


SI = UnitSystem()
