"""Shared widgets of every window: palette, display units, pixels and styles.

Colours
    :data:`PAL` is the one live palette of the process (colour key to a
    ``#RRGGBB`` text with upper-case digits, plus ``theme``). It is filled
    with the dark theme and the amber accent when the module loads and only
    ever cleared and refilled in place (by the look), never rebound, so every
    module that imported the object reads the current colours. Palettes are
    made by :func:`make_palette` from a base palette per theme and an accent;
    :func:`_mix` is their colour arithmetic, shared by every painter.

Display units
    The model is SI. A Tk variable behind an entry field that carries a
    quantity kind in its attribute ``_kind`` holds display units of the
    current :class:`~qorvane.units.UnitSystem` (:func:`set_units`,
    :func:`units`); :func:`value_si`, :func:`text_si` and :func:`set_si`
    convert between its text and SI values; untagged variables hold SI.

Pixels and icons
    Lengths are designed for a 96-dpi screen at interface size 1 and pass
    through :func:`px`, whose factor :data:`PX` ``["f"]`` is set by
    :func:`set_pixel_scale`. :class:`Icons` hands out the package's PNG
    icons (folder :data:`ICON_DIR`) by size and theme.

Styles
    :func:`setup_style` sets the ttk theme, the interface fonts and every
    named style from the palette at the time of the call, then hands the
    style database to the theme painter when it is installed. Calling it
    again after the palette changed restyles every open themed widget.

Window utilities
    :class:`WheelRouter` sends wheel turns to the view under the pointer;
    :func:`safe_tk_deletion` queues Tk objects released on worker threads,
    and what garbage collections there find, for the Tk thread;
    :func:`timers_end_with_widgets` cancels a destroyed widget's timers;
    :func:`fade_in` and :func:`fade_dialogs` bring windows
    in by their opacity; :class:`Tooltip`, :func:`style_text`,
    :class:`ScrollFrame` (and :func:`wheel_scrolls` for a canvas of one's
    own), :class:`Form`, :class:`WrapLabel`, :func:`wrap_to`, :func:`wrap_all`,
    :func:`section`, :func:`group` and :func:`mark` are the building blocks
    of panels and dialogs.

Everything here belongs to the Tk main thread, except the release
operations of :func:`safe_tk_deletion`, which run wherever a Tk object is
released, and its collector callback, which runs wherever a garbage
collection does.
"""

import gc
import itertools
import math
import os
import re
import sys
import threading
import tkinter as tk
import tkinter.font as tkfont
from tkinter import ttk

from qorvane.gui.i18n import N_, decimal_comma, thousands_point, tr
from qorvane._shown import shown
from qorvane.units import KINDS, SI, number_of, split_number, unit_label

__all__ = [
    # colours
    "PAL", "ACCENTS", "ACCENT_LABELS", "THEME_LABELS", "make_palette",
    # display units
    "set_units", "units", "num_text", "to_display", "value_si", "text_si", "si_text",
    "set_si",
    "number_problem", "field_problem", "stored_si", "stored_text_si", "judge_focus",
    "refused_fields",
    # pixels and icons
    "ICON_DIR", "Icons", "PX", "dpi_factor", "set_pixel_scale", "px",
    # wheel routing
    "WheelRouter", "wheel_router",
    # styles
    "base_size", "setup_style",
    # window utilities
    "entry_keys", "return_presses", "safe_tk_deletion", "timers_end_with_widgets", "fade_in", "fade_dialogs", "style_text", "Tooltip",
    "CellTip", "ChoiceTip", "BusyNote",
    "ScrollFrame", "wheel_scrolls", "Form", "WrapLabel", "wrap_to", "wrap_all", "section",
    "group", "mark",
    "fit_width", "fit_columns", "laid_out_size", "laid_out_width", "column_needs", "flow",
    "scroll_when_needed", "heading_row",
]


# ---------------------------------------------------------------------------
# Colour palettes and accents

_BASE_KEYS = ("bg", "panel", "chrome", "nav", "sel", "fill", "fill_hover", "field",
              "field_focus", "switch_off", "segment_track", "segment_on", "ink", "muted",
              "line", "ok", "bad", "warn", "invalid", "tip_bg", "tip_fg")

_BASE = {
    theme: dict(zip(_BASE_KEYS, colours))
    for theme, colours in (
        ("light", ("#E6EAF0", "#FFFFFF", "#F4F6F9", "#F0F3F7", "#F7E3CC", "#ECEFF4",
                   "#E0E5ED", "#F0F3F7", "#FFFFFF", "#D3D9E2", "#E1E6ED", "#FFFFFF",
                   "#0A111F", "#4E5B70", "#D3D9E2", "#257A4B", "#B8392C", "#8F5300",
                   "#FBE6E4", "#0A111F", "#E9EFF6")),
        ("dark", ("#050A15", "#131C2C", "#0A111F", "#0C1424", "#361D0A", "#18233A",
                  "#202D47", "#0E1626", "#162135", "#2A3550", "#0E1626", "#26334D",
                  "#E9EFF6", "#97A6BB", "#222B3D", "#5CC48C", "#F07C72", "#E7AE57",
                  "#3A1A1A", "#E9EFF6", "#0A111F")),
        ("contrast", ("#FFFFFF", "#FFFFFF", "#FFFFFF", "#FFFFFF", "#D0D0D0", "#FFFFFF",
                      "#E6E6E6", "#FFFFFF", "#FFFFFF", "#BDBDBD", "#E6E6E6", "#FFFFFF",
                      "#000000", "#1A1A1A", "#000000", "#005A1E", "#A00000", "#7A4100",
                      "#FFD6D6", "#000000", "#FFFFFF")),
    )
}

#: Accent key -> colour, in the order the preferences offer them.
ACCENTS = {
    "amber": "#B45A00",
    "blue": "#1F7AE0",
    "teal": "#1C8389",
    "green": "#2F8A55",
    "purple": "#7656C2",
    "orange": "#C9692A",
    "red": "#C7484A",
}

#: Accent key -> untranslated label.
ACCENT_LABELS = {
    "amber": N_("Amber"),
    "blue": N_("Blue"),
    "teal": N_("Teal"),
    "green": N_("Green"),
    "purple": N_("Purple"),
    "orange": N_("Orange"),
    "red": N_("Red"),
}

#: Theme key -> untranslated label, in the order the preferences offer them.
THEME_LABELS = {
    "light": N_("Light"),
    "dark": N_("Dark"),
    "contrast": N_("High contrast"),
}

_HEX = frozenset("0123456789abcdefABCDEF")


def _channels(colour):
    out = []
    for i in (1, 3, 5):
        pair = colour[i:i + 2]
        if len(pair) != 2 or not _HEX.issuperset(pair):
            raise ValueError(f"{colour!r} is not a colour of the form #RRGGBB.")
        out.append(int(pair, 16))
    return out


def _mix(a, b, t):
    """Colour a mixed with colour b by fraction t.

    ``t`` is the way from ``a`` (0) to ``b`` (1). Each channel is
    x + (y - x) * t rounded half to even and written as two upper-case
    hexadecimal digits; a value outside 0-255 (t outside 0-1) is clamped.

    >>> _mix("#FFFFFF", "#B45A00", 0.14)
    '#F4E8DB'
    """
    out = "#"
    for x, y in zip(_channels(a), _channels(b)):
        v = round(x + (y - x) * t)
        out += "%02X" % min(255, max(0, v))
    return out


def make_palette(theme="dark", accent="amber"):
    """A new palette for ``theme`` and ``accent``; never fails on a name.

    The base colours of ``theme`` (dark for an unknown theme) with the accent
    entries ``accent``, ``accent_soft``, ``accent_active``, ``on_accent``,
    ``switch_on``, ``search`` (and ``sel`` where the accent tints it) derived
    from the accent colour (amber's for an unknown accent); ``platter`` is
    the chrome colour; ``theme`` holds the name exactly as passed.
    """
    p = dict(_BASE.get(theme, _BASE["dark"]))
    a = ACCENTS.get(accent, ACCENTS["amber"])
    if theme == "dark" and accent == "amber":
        p["accent"] = "#FFA746"
        p["accent_soft"] = "#361D0A"
        p["accent_active"] = "#FFBC6E"
        p["on_accent"] = "#080F1C"
        p["switch_on"] = "#FFA746"
    elif theme == "dark":
        p["sel"] = _mix(p["panel"], a, 0.32)
        p["accent"] = _mix(a, "#FFFFFF", 0.3)
        p["accent_soft"] = _mix(p["panel"], a, 0.38)
        p["accent_active"] = _mix(p["accent"], "#FFFFFF", 0.15)
        p["on_accent"] = "#111114"
        p["switch_on"] = _mix(a, "#FFFFFF", 0.12)
    elif theme == "contrast":
        p["accent"] = _mix(a, "#000000", 0.25)
        p["accent_soft"] = _mix("#FFFFFF", a, 0.25)
        p["accent_active"] = _mix(p["accent"], "#000000", 0.2)
        p["on_accent"] = "#FFFFFF"
        p["switch_on"] = p["accent"]
    else:
        p["accent"] = a
        p["accent_soft"] = _mix("#FFFFFF", a, 0.14)
        p["accent_active"] = _mix(a, "#000000", 0.12)
        p["on_accent"] = "#FFFFFF"
        p["switch_on"] = _mix(a, "#FFFFFF", 0.08)
        if accent != "amber":
            p["sel"] = _mix(p["sel"], p["accent_soft"], 0.35)
    if theme == "dark":
        p["search"] = _mix(p["nav"], "#FFFFFF", 0.07)
    else:
        p["search"] = _mix(p["nav"], "#000000", 0.045)
    # The ribbon and the main window read the platter colour; the image theme
    # sets it again, but without it (no Pillow) the palette must carry it.
    p["platter"] = p["chrome"]
    p["theme"] = theme
    return p


#: The live palette; cleared and refilled in place, never rebound.
PAL = {}
PAL.update(make_palette())


# ---------------------------------------------------------------------------
# Display units of entry variables

_units = {"system": SI}


def set_units(system):
    """Make ``system`` (a UnitSystem) the display unit system of the process."""
    _units["system"] = system


def units():
    """The current display unit system (SI until :func:`set_units`)."""
    return _units["system"]


def num_text(v):
    """``v`` as field text: ten significant digits, no float noise.

    >>> num_text(0.1 + 0.2)
    '0.3'
    >>> num_text(12345678901.0)
    '1.23456789e+10'
    """
    return format(float(v), ".10g")


# Unit labels that stay on the line of the number before them when a text wraps; "L" is
# the body length in which the tunnel of QorDidari is measured ("20 L ahead").
_UNITS_KEPT = sorted({u for table in KINDS.values() for u in table}
                     | {"%", "°", "Hz", "kHz", "degrees", "kg", "g", "m²", "m³", "mm²", "mm³",
                        "N m", "kN m", "J", "kJ", "rad", "rad/s", "rpm", "L"},
                     key=len, reverse=True)
_NUMBER_UNIT = re.compile(r"(?<![\w.])([-+]?\d[\d.]*(?:[eE][-+]?\d+)?) (%s)(?![\w/²³(])"
                          % "|".join(re.escape(u) for u in _UNITS_KEPT))


#: The most characters of a typed text that a refusal quotes.
QUOTED_MOST = 40


def quoted(text):
    """The start of a typed ``text`` as a refusal quotes it (:func:`shown` to
    ``QUOTED_MOST`` characters)."""
    return shown(text, QUOTED_MOST)


def keep_units(text):
    """``text`` with no-break spaces between each number and the unit after it, and
    inside that unit, so a wrapped line never ends between them.

    >>> keep_units("at 100 °C, 25 W/(m² K)") == "at 100\u00a0°C, 25\u00a0W/(m²\u00a0K)"
    True
    """
    return _NUMBER_UNIT.sub(lambda m: m.group(1) + "\u00a0" + m.group(2).replace(" ", "\u00a0"),
                            str(text))


def to_display(text, kind):
    """SI text (or number) -> text in the display unit of ``kind``.

    ``text`` comes back unchanged when ``kind`` is no quantity kind or the
    text is not a number (blank text included). Of the numbers in the display unit
    whose SI value has the same ten digits as a text of at most ten (:func:`num_text`),
    the one with the fewest digits is shown: 20.55555556 °C, as a project stores 69 °F
    typed, shows as 69 °F, not 69.00000001.

    >>> from qorvane.units import UnitSystem
    >>> set_units(UnitSystem.preset("us"))
    >>> to_display("20.55555556", "temperature"), to_display("0.0254", "length")
    ('69', '1')
    >>> set_units(SI)
    """
    if kind not in KINDS:
        return text
    try:
        v = number_of(text)
    except (TypeError, ValueError):
        return text
    u = units()
    shown = u.from_si(v, kind)
    stored = num_text(v)
    if shown != v and math.isfinite(shown) and float(stored) == v:
        for digits in range(1, 10):
            short = float(format(shown, ".%dg" % digits))
            if num_text(u.to_si(short, kind)) == stored:
                return num_text(short)
    return num_text(shown)


# A number written with a decimal comma ("0,004", "-2,5e3"), and one whose comma may
# also be read as a thousands separator ("1,000", "12,500": no leading zero, three digits).
_COMMA_NUMBER = re.compile(r"([-+]?\d+),(\d+(?:[eE][-+]?\d+)?)(?![\d.]|,\d)")
_GROUPED = re.compile(r"[-+]?[1-9]\d{0,2},\d{3}(?![\d,.eE])")
# A number whose point may separate thousands where the language writes it there
# ("210.000", "2.500"): three digits ending in a zero, which no field shows for a
# decimal (num_text drops trailing zeros), so "1.125" and "0.004" stay decimals.
_POINT_GROUPED = re.compile(r"[-+]?[1-9]\d{0,2}\.\d\d0(?![\d,.eE])")


def _decimal_point(text):
    """``text`` with the decimal comma of its first number as a point, where the
    language in use writes a comma as the decimal mark (else ``text`` itself)."""
    if not decimal_comma():
        return text
    m = _COMMA_NUMBER.match(text)
    return text if m is None else m.group(1) + "." + m.group(2) + text[m.end():]


def _read(text, kind=None, unit=""):
    """A field's text as (SI value, problem): the value is None and the problem a
    code when the text is no one number in the field's unit ("" for blank text).
    In a language whose users write a decimal comma, "0,004" is 0.004; a text such as
    "1,000", which may also mean a thousand, is refused ("comma"), and so is "210.000"
    where they also write a point between the thousands ("point")."""
    text = str(text).strip()
    if not text:
        return None, ""
    if decimal_comma():
        if _GROUPED.match(text):
            return None, "comma"
        if thousands_point() and _POINT_GROUPED.match(text):
            return None, "point"
        text = _decimal_point(text)
    parts = split_number(text)
    if parts is None:
        return None, "text"
    v, rest = parts
    if not rest:
        return (units().to_si(v, kind) if kind in KINDS else v), ""
    if _MORE_NUMBERS.match(rest):
        return None, "numbers"
    if kind in KINDS:
        label = unit_label(rest, kind)
        if label is not None:
            return units().to_si(v, kind, label), ""
    elif unit and " ".join(rest.split()) == " ".join(str(unit).split()):
        return v, ""
    if any(unit_label(rest, k) for k in KINDS) or rest in _UNITS_KEPT:
        return None, "unit"
    return None, "text"


def typed_number(text):
    """A typed plain number as (value, problem), as a field of no quantity reads it
    (see ``_read``): the value None where the text is no number."""
    return _read(text)


class CommaRefused(ValueError):
    """A typed number refused because its comma (or point) may be the decimal mark
    or separate the thousands ("1,000", "210.000" in German); its text is the
    sentence for the user."""


def plain_number(text, name, any_language=False):
    """The plain number (no unit) typed as ``text`` in the field ``name``, as a
    float, read as every number field reads it: with a decimal comma in a language
    whose users write one ("0,004"); with ``any_language`` (the fields that have
    always taken "4,5") in every language. A number too large for a float is
    infinite, for the caller's range check. ValueError with a sentence the user can
    act on when the text is no one number ("abc"), and, wherever a comma is read
    as the decimal mark, for a number whose comma (or, in German, point) may
    separate thousands ("1,000", "210.000")."""
    text = str(text).strip()
    if any_language and not decimal_comma():
        if _GROUPED.match(text):
            raise CommaRefused(_comma_problem(_GROUPED.match(text).group(0), name))
        m = _COMMA_NUMBER.match(text)
        if m is not None:
            text = m.group(1) + "." + m.group(2) + text[m.end():]
    v, why = _read(text)
    if why in ("comma", "point"):
        raise CommaRefused(number_problem(text, name))
    if v is None:
        raise ValueError(number_problem(text, name) or
                         tr("{name}: '{value}' is not a number").format(
                             name=name, value=quoted(text)))
    return v


# a comma between two digits, and a number whose comma may separate thousands
_DIGIT_COMMA = re.compile(r"(?<=\d),(?=\d)")
_GROUPED_IN = re.compile(r"(?<![\w.,])[1-9]\d{0,2},\d{3}(?![\w.,])")
# a number whose point may separate thousands ("2.500"), anywhere in an equation
_POINT_GROUPED_IN = re.compile(r"(?<![\w.,])[1-9]\d{0,2}\.\d\d0(?![\d,.eE])")


def equation_text(text, name, kept=()):
    """The equation ``text`` typed in the field ``name`` as it is stored: where the
    language in use writes a decimal comma, a comma between digits outside
    parentheses is the decimal mark ("2,5 mm" is "2.5 mm"; within "max(1,5)" the
    comma still separates the arguments). :class:`CommaRefused` for a number whose
    comma may also separate thousands ("1,000"), and, where the language writes a
    point between the thousands, for one whose point may ("h * 2.500"), unless the
    text is one of ``kept`` (the equation as it is stored, typed maybe in another
    language, left as it was)."""
    text = str(text).strip()
    if thousands_point() and text not in {str(k).strip() for k in kept}:
        grouped = _POINT_GROUPED_IN.search(text)
        if grouped is not None:
            raise CommaRefused(_point_problem(grouped.group(0), name))
    if not decimal_comma() or "," not in text:
        return text
    out, depth, start = [], 0, 0
    for i, c in enumerate(text + "("):
        if c in "()" or i == len(text):
            part = text[start:i]
            if depth == 0:
                grouped = _GROUPED_IN.search(part)
                if grouped is not None:
                    raise CommaRefused(_comma_problem(grouped.group(0), name))
                part = _DIGIT_COMMA.sub(".", part)
            out.append(part)
            if i < len(text):
                out.append(c)
                depth += 1 if c == "(" else -1 if depth else 0
            start = i + 1
    return "".join(out)


# What follows a first number that starts a second one: "x 100 mm", "by 50", ", 3", " 7".
_MORE_NUMBERS = re.compile(r"(?:(?:[x×*;]|,(?=\s)|by|and)\s*)?[-+]?(?:\d|\.\d)(?<!^\.\d)")


def value_si(var):
    """The SI value of a field: a float, or the stripped text when the field
    holds no number (so that the checks can report it). A number may carry a
    unit of the field's quantity ("10 mm" in a length field)."""
    text = var.get()
    if not isinstance(text, str):
        text = str(text)
    kind = getattr(var, "_kind", None)
    shown = getattr(var, "_shown", None)
    if shown is not None and text == shown[0]:
        # a field left as it was filled gives back the SI text it was filled from, not
        # that text through the display unit and back (0.006 m shown as 0.2362204724 in
        # came back as 0.00599999999896 m), nor its ten digits (0.30000000000000004
        # shown as 0.3)
        text, kind = shown[1], None
    v, _why = _read(text, kind, getattr(var, "_unit", ""))
    return text.strip() if v is None else v


def text_si(var):
    """As :func:`value_si`, but a number as text (blank stays blank); a field left as
    it was filled gives all the digits of its value where ten would change it."""
    v = value_si(var)
    if isinstance(v, float):
        return _kept_text(var, v)
    return v


def _kept_text(var, v):
    text = si_text(v, var_kind(var))
    if float(text) != v and (_left_as_shown(var) or _typed_with_unit(var, v)):
        return repr(v)
    return text


def _left_as_shown(var):
    shown = getattr(var, "_shown", None)
    return shown is not None and str(var.get()) == shown[0]


def _typed_with_unit(var, v):
    """Whether ``v`` is the value of a number typed with a unit ("100 °F") in ``var``: the
    field keeps all its digits, as once it is left (:func:`_own_unit`)."""
    parts = split_number(str(var.get()))
    return parts is not None and bool(parts[1]) and value_si(var) == v


def si_text(v, kind=None):
    """The SI value ``v`` of a field of the quantity ``kind`` as the text a project
    stores: :func:`num_text`, or all the digits of ``v`` where those ten would show
    (:func:`to_display`) another number in the display unit than ``v`` is there
    (763.2470697 °F typed is 406.2483721 °C to ten digits, which shows as 763.2470698).

    >>> si_text(0.0254, "length"), si_text(1 / 3)
    ('0.0254', '0.3333333333')
    """
    text = num_text(v)
    if kind in KINDS and float(text) != v \
            and to_display(text, kind) != num_text(units().from_si(v, kind)):
        return repr(float(v))
    return text


def number_problem(text, name, kind=None, unit=""):
    """Why the text of the number field ``name`` is refused, or "" when it is a
    finite number or blank (blank fields are judged by the project's checks).
    The number may be followed by a unit of the quantity ``kind`` (by the unit
    text ``unit`` of a field of no kind); a field of a kind stores the value in
    SI, so "200 GPa" in a modulus field is 2e11 Pa.

    >>> [number_problem(t, "E", "modulus") for t in ("2.1e11", " ", "200 GPa", "abc", "inf")]
    ['', '', '', "E: 'abc' is not a number", 'E: must be finite']
    >>> number_problem("5 kg", "Size", "length")
    "Size: 'kg' is not a unit of this field: type the value in m, or follow it with m, mm, cm, in or ft"
    """
    text = str(text).strip()
    v, why = _read(text, kind, unit)
    if why == "comma":
        return _comma_problem(_GROUPED.match(text).group(0), name)
    if why == "point":
        return _point_problem(_POINT_GROUPED.match(text).group(0), name)
    if why == "text":
        return tr("{name}: '{value}' is not a number").format(name=name, value=quoted(text))
    if why == "numbers":
        return tr("{name}: '{value}' holds more than one number: type one value").format(
            name=name, value=quoted(text))
    if why == "unit":
        rest = quoted(split_number(_decimal_point(text))[1])
        if kind in KINDS:
            names = list(KINDS[kind])
            listed = tr("{units} or {last}").format(units=", ".join(names[:-1]), last=names[-1])
            return tr("{name}: '{unit}' is not a unit of this field: type the value in "
                      "{field_unit}, or follow it with {units}").format(
                name=name, unit=rest, field_unit=units().unit(kind), units=listed)
        if unit:
            return tr("{name}: '{unit}' is not a unit of this field: type the value in "
                      "{field_unit}").format(name=name, unit=rest, field_unit=unit)
        return tr("{name}: '{unit}' is not a unit of this field: type a plain number").format(
            name=name, unit=rest)
    if v is not None and not math.isfinite(v):
        return tr("{name}: must be finite").format(name=name)
    return ""


def _comma_problem(number, name):
    """The refusal of ``number`` ("1,000") whose comma may be the decimal mark or
    separate the thousands; the decimal offered is one the fields take ("1.125" for
    "1,125", which they refuse)."""
    return tr("{name}: in '{value}' the comma may be the decimal mark or separate the "
              "thousands: type {decimal} or {whole}").format(
        name=name, value=quoted(number), decimal=_decimal_offered(number.replace(",", ".")),
        whole=number.replace(",", ""))


def _point_problem(number, name):
    """The refusal of ``number`` ("210.000") whose point may be the decimal mark or
    separate the thousands."""
    return tr("{name}: in '{value}' the point may be the decimal mark or separate the "
              "thousands: type {decimal} or {whole}").format(
        name=name, value=quoted(number), decimal=_decimal_offered(number),
        whole=number.replace(".", ""))


def _decimal_offered(number):
    """The decimal ``number`` (a text with a point) as a refusal offers it: with a
    comma ("2,5", "210"), or with its point where the comma would be refused again."""
    text = num_text(float(number))
    comma = text.replace(".", ",")
    return text if _GROUPED.fullmatch(comma) else comma


def field_problem(var, name=""):
    """Why the number field ``var`` refuses its text: :func:`number_problem`, or the
    first sentence of the range check the form gave the field; "" when it takes it."""
    text = var.get()
    why = number_problem(text, name, getattr(var, "_kind", None), getattr(var, "_unit", ""))
    check = getattr(var, "_check", None)
    if why or check is None or not str(text).strip():
        return why
    problems = check(value_si(var))
    return str(problems[0]) if problems else ""


def stored_si(var):
    """The SI value a form stores for the field ``var``: :func:`value_si`, except
    that a number field (one made with ``number`` by :class:`Form`) whose text is
    refused, for its form or by its range check, gives its last accepted text's
    value, so the project keeps it."""
    text = var.get()
    if not getattr(var, "_number", False):
        return value_si(var)
    if not field_problem(var):
        # a number met while typing ("200" of "200 GPa") is not kept in place of the old value
        if not getattr(var, "_editing", False):
            var._accepted = text
        return value_si(var)
    return value_si(_accepted_field(var))


def _accepted_field(var):
    """A field holding the last accepted text of the number field ``var``, as it was
    filled (``var`` itself when it has none)."""
    kept = getattr(var, "_accepted", None)
    if kept is None:
        return var
    probe = tk.StringVar(value=kept)
    probe._kind = getattr(var, "_kind", None)
    probe._unit = getattr(var, "_unit", "")
    probe._shown = getattr(var, "_shown", None)
    return probe


def var_kind(var):
    """The quantity kind a form gave the field ``var``, or None."""
    return getattr(var, "_kind", None)


def _own_unit(var):
    """Put the number of a text typed with a unit ("10 mm") back into ``var`` in the
    field's own unit, so the field shows what the project stores. The text shown has
    ten digits; the field keeps the value typed with it (:func:`value_si` of the text
    unchanged), not the ten digits read back (1.23456789 in came back as 0.03135802441 m
    in place of 0.031358024406)."""
    parts = split_number(var.get())
    if parts is None or not parts[1]:
        return
    v = value_si(var)
    if isinstance(v, float):
        kind = var_kind(var)
        text = num_text(units().from_si(v, kind) if kind in KINDS else v)
        # a field of a unit text of its own ("MPa" beside a colour range) keeps them too
        if kind in KINDS or float(text) != v:
            var._shown = (text, repr(v))
        var.set(text)


def stored_text_si(var):
    """As :func:`stored_si`, but a number as text (blank stays blank); a refused text
    keeps all the digits of the value kept, as the field left with it did."""
    v = stored_si(var)
    if isinstance(v, float):
        if getattr(var, "_number", False) and field_problem(var):
            var = _accepted_field(var)
        return _kept_text(var, v)
    return v


def set_si(var, value):
    """Put the SI ``value`` (None, a number or a text) into a field, in the
    field's display unit."""
    kind = getattr(var, "_kind", None)
    if value is None:
        text = ""
    elif isinstance(value, (int, float)):
        text = num_text(value)
    elif isinstance(value, str):
        text = value
    else:
        text = str(value)
    # all the digits of a number that ten do not give back, for the field left as shown
    si = repr(float(value)) if isinstance(value, (int, float)) and float(text) != value \
        and math.isfinite(value) else text
    if kind:
        text = _show(var, text, kind, si)
    else:
        var._shown = (text, si) if si != text else None
    var.set(text)


def _show(var, text, kind, si=None):
    """``text`` (SI) in the display unit of ``kind``, remembered on ``var`` with the SI
    text ``si`` (``text`` by default), so that :func:`value_si` of the field left
    unchanged is that SI value exactly."""
    shown = to_display(text, kind)
    si = text if si is None else si
    var._shown = (shown, si) if kind in KINDS or si != text else None
    return shown


# ---------------------------------------------------------------------------
# Icons and pixel scaling

#: Folder of the package's icon and picture files.
ICON_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icons")

#: The pixel factor under "f": screen pixels per designed pixel.
PX = {"f": 1.0}


def dpi_factor(root):
    """How much larger than at 96 dpi the screen of ``root`` makes things.

    1.0 on macOS (the system scales itself) and for screens within 5 % of
    96 dpi; otherwise the factor rounded to two decimals."""
    if sys.platform == "darwin":
        return 1.0
    try:
        if sys.platform == "win32":
            f = float(root.tk.call("tk", "scaling")) / (4.0 / 3.0)
        else:
            f = float(root.winfo_fpixels("1i")) / 96.0
    except (tk.TclError, ValueError):
        return 1.0
    if f > 1.05:
        return round(f, 2)
    return 1.0


def set_pixel_scale(root, ui_scale=1.0):
    """Set :data:`PX` from the screen of ``root`` and the interface size;
    return the factor (never below 0.5)."""
    f = float(ui_scale) * dpi_factor(root)
    PX["f"] = f if f > 0.5 else 0.5
    return PX["f"]


def px(n):
    """Screen pixels for ``n`` pixels designed at 96 dpi and interface size 1."""
    return round(n * PX["f"])


class Icons:
    """The package's PNG icons as Tk photo images, each file decoded once.

    A file stem is the icon name, a size part ("" for 24 px, "_32" for the
    ribbon, "_40" for large interfaces) and a variant part ("_dark" for the
    light-on-dark icons of the dark theme). The large set is used when Tk's
    scaling times ``scale`` exceeds 1.7 (above 122.4 dpi at size 1).
    """

    def __init__(self, root, scale=1.0):
        self.root = root
        self.cache = {}
        try:
            scaling = float(root.tk.call("tk", "scaling"))
        except tk.TclError:
            scaling = 1.33
        self.large = scaling * scale > 1.7

    def get(self, name, big=False, ribbon=False):
        """The photo image of icon ``name``, or None when no file serves.

        ``big`` forces the 40-pixel icon, ``ribbon`` asks for the 32-pixel
        one (40 on a large interface). In the dark theme a missing "_dark"
        file falls back to the plain icon of the same size."""
        if big or self.large:
            size = "_40"
        elif ribbon:
            size = "_32"
        else:
            size = ""
        variant = "_dark" if PAL.get("theme") == "dark" else ""
        for stem in (name + size + variant, name + size):
            image = self.cache.get(stem)
            if image is not None:
                return image
            path = os.path.join(ICON_DIR, stem + ".png")
            if not os.path.exists(path):
                continue
            try:
                image = tk.PhotoImage(master=self.root, file=path)
            except tk.TclError:
                return None
            self.cache[stem] = image
            return image
        return None


# ---------------------------------------------------------------------------
# Mouse-wheel routing

def _alive(w):
    """Whether the widget ``w`` still exists."""
    try:
        return bool(w.winfo_exists())
    except tk.TclError:
        return False


class WheelRouter:
    """Hands each ``<MouseWheel>`` turn of a window to the registered view
    under the pointer, whatever has the keyboard focus, and stops it there.

    A callback takes (event, steps, x, y): steps > 0 away from the user, at
    most 5 in size (one notch is 1.0 where Tk counts 120 per notch); x, y
    inside the view. Linux
    sends buttons 4 and 5 instead, which the views handle themselves."""

    def __init__(self, top):
        self.views = []
        self._seen = None
        top.bind("<MouseWheel>", self._event, add="+")

    def register(self, widget, callback):
        """Route turns over ``widget`` to ``callback`` (replacing an earlier one)."""
        self.views = [(w, cb) for w, cb in self.views if w is not widget and _alive(w)]
        self.views.append((widget, callback))
        widget.bind("<MouseWheel>", self._event, add="+")

    def _event(self, e):
        key = (e.time, e.x_root, e.y_root, e.delta)
        if key == self._seen:
            return "break"
        try:
            under = e.widget.winfo_containing(e.x_root, e.y_root)
        except (tk.TclError, KeyError, AttributeError):
            return None
        for w, callback in list(self.views):
            if w is under and _alive(w):
                break
        else:
            return None
        self._seen = key
        if e.delta == 0:
            return "break"
        # Windows (and Tk 8.7 on X11) count 120 per notch; older X11 Tk counts 1.
        if sys.platform == "win32" or e.delta % 120 == 0:
            steps = e.delta / 120.0
        else:
            steps = float(e.delta)
        steps = max(-5.0, min(5.0, steps))
        callback(e, steps, e.x_root - w.winfo_rootx(), e.y_root - w.winfo_rooty())
        return "break"


def wheel_router(widget):
    """The :class:`WheelRouter` of the window holding ``widget``."""
    top = widget.winfo_toplevel()
    router = getattr(top, "_qor_wheel", None)
    if router is None:
        router = WheelRouter(top)
        top._qor_wheel = router
    return router


# ---------------------------------------------------------------------------
# Styles

_NAMED_FONTS = ("TkDefaultFont", "TkTextFont", "TkMenuFont", "TkHeadingFont",
                "TkCaptionFont", "TkTooltipFont")

#: Named font -> the family it had when :func:`setup_style` first met it.
_ORIGINAL_FAMILY = {}


def base_size(scale=1.0):
    """Base font size in points: 13 on macOS, 10 elsewhere, times ``scale``,
    rounded half to even, at least 8."""
    base = 13 if sys.platform == "darwin" else 10
    return max(8, round(base * scale))


def _fonts(fam, fixed, size):
    small = max(size - 1, 7)
    tiny = max(size - 2, 7)
    return {
        "heading": (fam, size + 5, "bold"),
        "bold": (fam, size, "bold"),
        "small": (fam, small),
        "small_bold": (fam, small, "bold"),
        "tiny": (fam, tiny),
        "tiny_bold": (fam, tiny, "bold"),
        "prompt_bold": (fam, size + 3, "bold"),
        "title_bold": (fam, size + 1, "bold"),
        "fixed_small": (fixed, small),
    }


def _panel_styles(style, f, size, chrome):
    P = PAL
    for name, bg, fg, font in (
            ("TFrame", P["bg"], None, None),
            ("Panel.TFrame", P["panel"], None, None),
            ("TLabel", P["bg"], P["ink"], None),
            ("Panel.TLabel", P["panel"], P["ink"], None),
            ("Heading.TLabel", P["panel"], P["ink"], f["heading"]),
            ("Sub.TLabel", P["panel"], P["ink"], f["bold"]),
            ("Muted.TLabel", P["panel"], P["muted"], f["small"]),
            ("Status.TLabel", chrome, P["muted"], f["small"]),
            ("Bad.TLabel", P["panel"], P["bad"], None),
            ("Ok.TLabel", P["panel"], P["ok"], None)):
        opts = {"background": bg}
        if fg is not None:
            opts["foreground"] = fg
        if font is not None:
            opts["font"] = font
        style.configure(name, **opts)
    for name in ("TCheckbutton", "TRadiobutton"):
        style.configure(name, background=P["panel"], foreground=P["ink"],
                        indicatorbackground=P["panel"], indicatorforeground=P["ink"],
                        upperbordercolor=P["muted"], lowerbordercolor=P["muted"])
        style.map(name,
                  background=[("active", P["panel"])],
                  indicatorbackground=[("pressed", P["accent_soft"]), ("disabled", P["bg"])],
                  indicatorforeground=[("disabled", P["muted"]), ("selected", P["accent"])])
    style.configure("Bg.TCheckbutton", background=P["bg"], foreground=P["ink"],
                    indicatorbackground=P["panel"])
    style.configure("TLabelframe", background=P["panel"], bordercolor=P["line"])
    style.configure("TLabelframe.Label", background=P["panel"], foreground=P["muted"],
                    font=f["bold"])
    style.configure("TEntry", fieldbackground=P["panel"], foreground=P["ink"])
    style.configure("TCombobox", fieldbackground=P["panel"], foreground=P["ink"],
                    arrowcolor=P["ink"])
    style.map("TCombobox",
              fieldbackground=[("readonly", P["panel"])],
              foreground=[("readonly", P["ink"])],
              selectbackground=[("readonly", P["panel"])],
              selectforeground=[("readonly", P["ink"])])
    style.configure("Invalid.TEntry", fieldbackground=P["invalid"])
    style.configure("Treeview", background=P["panel"], fieldbackground=P["panel"],
                    foreground=P["ink"], rowheight=int(size * 2.4 * PX["f"]))
    style.map("Treeview", background=[("selected", P["accent_soft"])],
              foreground=[("selected", P["ink"])])
    style.configure("Treeview.Heading", font=f["bold"], background=P["bg"], foreground=P["ink"])
    style.configure("TNotebook", background=P["bg"], borderwidth=0)
    style.configure("TNotebook.Tab", padding=(12, 4), background=P["bg"], foreground=P["ink"])
    style.map("TNotebook.Tab", background=[("selected", P["panel"])])
    style.configure("Horizontal.TProgressbar", background=P["accent"], troughcolor=P["bg"])
    style.configure("TScrollbar", background=P["line"], troughcolor=P["panel"],
                    arrowcolor=P["muted"], bordercolor=P["panel"], lightcolor=P["line"],
                    darkcolor=P["line"], arrowsize=11)
    style.configure("TPanedwindow", background=P["bg"])
    style.configure("TSeparator", background=P["line"])
    style.configure("TScale", background=P["panel"], troughcolor=P["bg"])


def _button_styles(style, f):
    P = PAL
    flat = {"borderwidth": 0, "relief": "flat"}
    style.configure("TButton", padding=(8, 4), background=P["panel"], foreground=P["ink"])
    style.map("TButton", background=[("active", P["accent_soft"]), ("disabled", P["bg"])],
              foreground=[("disabled", P["muted"])])
    style.configure("Tool.TButton", padding=(6, 3), background=P["bg"], foreground=P["ink"],
                    width=-6, font=f["small"], **flat)
    style.map("Tool.TButton", background=[("active", P["accent_soft"]), ("disabled", P["bg"])],
              foreground=[("disabled", P["line"])])
    style.configure("Top.TFrame", background=P["bg"])
    style.configure("Quick.TButton", padding=(4, 3), background=P["bg"], foreground=P["ink"],
                    **flat)
    style.map("Quick.TButton", background=[("pressed", P["accent_soft"]),
                                           ("active", P["accent_soft"]), ("disabled", P["bg"])])
    style.configure("StatusButton.TButton", padding=(6, 0), background=P["bg"],
                    foreground=P["muted"], font=f["small"], **flat)
    style.map("StatusButton.TButton", background=[("active", P["accent_soft"])],
              foreground=[("active", P["ink"])])
    style.configure("Primary.TButton", padding=(14, 6), background=P["accent"],
                    foreground=P["on_accent"], font=f["bold"])
    style.map("Primary.TButton", background=[("active", P["accent_active"]), ("disabled", P["line"])],
              foreground=[("disabled", P["panel"])])
    style.configure("TMenubutton", background=P["panel"], foreground=P["ink"])
    style.configure("ViewBar.TFrame", background=P["panel"], relief="flat")
    style.configure("ViewBar.TButton", padding=2, background=P["panel"], **flat)
    style.map("ViewBar.TButton", background=[("active", P["accent_soft"])])
    style.configure("ViewBar.TMenubutton", padding=2, background=P["panel"], arrowsize=0, **flat)
    style.map("ViewBar.TMenubutton", background=[("active", P["accent_soft"])])
    style.configure("SketchTool.TRadiobutton", padding=(8, 5), background=P["panel"],
                    foreground=P["ink"], indicatorsize=0, borderwidth=1, relief="flat",
                    anchor="w")
    style.map("SketchTool.TRadiobutton", background=[("selected", P["accent_soft"]), ("active", P["bg"])],
              relief=[("selected", "sunken")])
    layout = style.layout("Toolbutton") or style.layout("TButton")
    style.layout("SketchTool.TRadiobutton", layout)


def _chrome_styles(style, f, chrome, nav):
    P = PAL
    sel = P.get("sel", P["accent_soft"])
    flat = {"borderwidth": 0, "relief": "flat"}
    for name, bg, fg, font, other in (
            ("Chrome.TFrame", chrome, None, None, {}),
            ("Chrome.TLabel", chrome, P["ink"], None, {}),
            ("ChromeHead.TLabel", chrome, P["muted"], f["small_bold"], {}),
            ("Cmd.TFrame", P["panel"], None, None, {}),
            ("CmdPrompt.TLabel", P["panel"], P["accent"], f["prompt_bold"], {}),
            ("Cmd.TEntry", None, None, None,
             {"fieldbackground": P.get("field", P["panel"]), "padding": (4, 2)}),
            ("Aid.TButton", chrome, P["muted"], f["tiny_bold"], dict(padding=(6, 1), **flat)),
            ("AidOn.TButton", P["accent_soft"], P["accent"], f["tiny_bold"],
             dict(padding=(6, 1), **flat)),
            ("Palette.TButton", nav, None, None,
             dict(padding=(2, 2), **flat)),
            ("PaletteHead.TLabel", nav, P["ink"], f["small_bold"], {}),
            ("PaletteHint.TLabel", nav, P["muted"], f["tiny"], {}),
            ("Coords.TLabel", chrome, P["muted"], f["fixed_small"], {}),
            ("Title.TLabel", chrome, P["ink"], f["title_bold"], {}),
            ("DocTab.TFrame", P["panel"], None, None, {}),
            ("DocTitle.TLabel", P["panel"], P["ink"], f["bold"], {}),
            ("DocSub.TLabel", P["panel"], P["muted"], f["small"], {}),
            ("RibbonTab.TLabel", chrome, P["muted"], f["small_bold"], {"padding": (10, 3, 10, 1)}),
            ("RibbonTabOn.TLabel", chrome, P["accent"], f["small_bold"],
             {"padding": (10, 3, 10, 1)}),
            ("TabLine.TFrame", P["accent"], None, None, {}),
            ("Workspace.TMenubutton", chrome, P["ink"], f["small_bold"],
             dict(padding=(10, 2, 10, 2), anchor="center", justify="center", **flat)),
            ("Subtitle.TLabel", chrome, P["muted"], f["small"], {})):
        opts = dict(other)
        if bg is not None:
            opts["background"] = bg
        if fg is not None:
            opts["foreground"] = fg
        if font is not None:
            opts["font"] = font
        style.configure(name, **opts)
    style.map("Aid.TButton", background=[("active", sel)])
    style.map("AidOn.TButton", background=[("active", P["accent_soft"])])
    style.map("Palette.TButton", background=[("pressed", P["accent_soft"]), ("active", sel)])
    style.map("Workspace.TMenubutton", background=[("active", sel)])
    for cls in ("TButton", "TMenubutton"):
        name = "Bar." + cls
        style.configure(name, background=chrome, foreground=P["muted"], font=f["small"],
                        padding=(5, 2, 5, 1), anchor="center", justify="center", **flat)
        style.map(name,
                  background=[("pressed", P["accent_soft"]), ("active", sel), ("disabled", chrome)],
                  foreground=[("pressed", P["accent"]), ("active", P["ink"]), ("disabled", P["line"])])
    style.configure("Bar.TButton", width=-4)
    style.configure("Bar.TMenubutton", arrowsize=0, width=-4)
    try:
        style.layout("Bar.TMenubutton", [
            ("Menubutton.border", {"sticky": "nswe", "children": [
                ("Menubutton.focus", {"sticky": "nswe", "children": [
                    ("Menubutton.padding", {"sticky": "nswe", "children": [
                        ("Menubutton.label", {"sticky": "nswe"})]})]})]})])
    except tk.TclError:
        pass
    style.configure("Chrome.TSeparator", background=P["line"])


def _nav_styles(style, f, size, nav):
    P = PAL
    sel = P.get("sel", P["accent_soft"])
    flat = {"borderwidth": 0, "relief": "flat"}
    style.configure("Nav.TFrame", background=nav)
    style.configure("Nav.TLabel", background=nav, foreground=P["ink"])
    style.configure("NavHead.TLabel", background=nav, foreground=P["muted"], font=f["small_bold"])
    style.configure("NavMuted.TLabel", background=nav, foreground=P["muted"], font=f["small"])
    style.configure("Nav.Bad.TLabel", background=nav, foreground=P["bad"], font=f["small"])
    for prefix, bg in (("NavFold", nav), ("PanelFold", P["panel"])):
        name = prefix + ".TButton"
        style.configure(name, background=bg, padding=(2, 2), **flat)
        style.map(name, background=[("pressed", sel), ("active", sel)])
    style.configure("Nav.TButton", background=nav, foreground=P["ink"], padding=(6, 2))
    style.map("Nav.TButton", background=[("active", sel)])
    style.configure("Segment.TRadiobutton", background=nav, foreground=P["muted"], font=f["small"],
                    padding=(6, 3), indicatorsize=0, borderwidth=0, anchor="center",
                    justify="center")
    style.map("Segment.TRadiobutton", background=[("selected", sel), ("active", P["panel"])],
              foreground=[("selected", P["ink"]), ("disabled", P["line"])])
    try:
        style.layout("Segment.TRadiobutton", style.layout("Toolbutton"))
    except tk.TclError:
        pass
    style.configure("Search.TEntry", foreground=P["ink"], fieldbackground=P.get("sel", P["panel"]),
                    bordercolor=nav, lightcolor=nav, darkcolor=nav, padding=(6, 3))
    style.configure("Nav.Treeview", background=nav, foreground=P["ink"], fieldbackground=nav,
                    borderwidth=0, rowheight=int(size * 2.7 * PX["f"]))
    style.map("Nav.Treeview", background=[("selected", P["accent_soft"])],
              foreground=[("selected", P["ink"])])
    style.layout("Nav.Treeview", [("Treeview.treearea", {"sticky": "nswe"})])


def _install_theme(root, style, family, size):
    """Hand the styles to the theme painter."""
    # the theme painter builds on the widgets: a load at run time
    from qorvane.gui import skin
    try:
        skin.install(root, style, family, size)
    except tk.TclError:
        pass


def setup_style(root, scale=1.0, family=""):
    """Configure the ttk theme, fonts and every named style; return the Style.

    ``scale`` is the interface size (1 is normal), ``family`` the interface
    font family ("" keeps, or gives back, the families Tk's named fonts had
    before the first call). Colours are read from :data:`PAL` now, so a call
    after the palette changed restyles open widgets in place; the image
    theme of the theme painter, where present, is installed last.
    """
    style = ttk.Style(root)
    if "clam" in style.theme_names():
        style.theme_use("clam")
    size = base_size(scale)
    for name in _NAMED_FONTS:
        try:
            font = tkfont.nametofont(name, root=root)
            _ORIGINAL_FAMILY.setdefault(name, font.actual("family"))
            font.configure(size=size, family=family or _ORIGINAL_FAMILY[name])
        except tk.TclError:
            continue
    fam = tkfont.nametofont("TkDefaultFont", root=root).actual("family")
    # A font description names a family, not a named font: the fixed-width
    # family is the one Tk resolved for its fixed font.
    try:
        fixed = tkfont.nametofont("TkFixedFont", root=root).actual("family")
    except tk.TclError:
        fixed = "TkFixedFont"
    f = _fonts(fam, fixed, size)
    P = PAL
    chrome = P.get("chrome", P["bg"])
    nav = P.get("nav", P["bg"])
    style.configure(".", background=P["bg"], foreground=P["ink"], fieldbackground=P["panel"],
                    bordercolor=P["line"], lightcolor=P["panel"], darkcolor=P["line"],
                    troughcolor=P["bg"], focuscolor=P["accent"], selectbackground=P["accent"],
                    selectforeground=P["on_accent"], insertcolor=P["ink"])
    _panel_styles(style, f, size, chrome)
    _button_styles(style, f)
    _chrome_styles(style, f, chrome, nav)
    _nav_styles(style, f, size, nav)
    root.option_add("*TCombobox*Listbox.background", P["panel"])
    root.option_add("*TCombobox*Listbox.foreground", P["ink"])
    root.option_add("*TCombobox*Listbox.selectBackground", P["accent"])
    root.option_add("*TCombobox*Listbox.selectForeground", P["on_accent"])
    root.configure(background=P["bg"])
    _install_theme(root, style, fam, size)
    return style


# ---------------------------------------------------------------------------
# Editing keys of entry fields

#: Entry classes whose Ctrl+A selects the whole text.
_SELECT_ALL_CLASSES = ("TEntry", "Entry", "TCombobox", "TSpinbox", "Spinbox")


def _select_all(e, tkapp):
    w = str(e.widget)
    try:
        tkapp.call(w, "selection", "range", 0, "end")
        tkapp.call(w, "icursor", "end")
    except tk.TclError:
        return None
    return "break"


def _editable(w):
    try:
        return not (w.instate(["disabled"]) or w.instate(["readonly"]))
    except tk.TclError:
        return False


def _replace_selection(w, text):
    """Put ``text`` in place of the selection of the entry ``w`` with one
    write of its variable; False when there is no selection to replace."""
    if not text or not _editable(w):
        return False
    try:
        if not w.selection_present():
            return False
        first, last = w.index("sel.first"), w.index("sel.last")
        name = str(w.cget("textvariable"))
    except tk.TclError:
        return False
    if not name:
        return False
    old = w.get()
    w.setvar(name, old[:first] + text + old[last:])
    w.selection_clear()
    w.icursor(first + len(text))
    w.xview("insert")
    return True


# Both stand in for the class's own binding and, like it, let the key go on
# to the window's bindings (Ctrl+Y is also a paste key on X11).

# An entry that Tcl made (the file dialogs' name field) comes as its path
# only: it keeps Tk's own insert and paste.

def _typed_over(e, tkapp):
    w = e.widget
    if isinstance(w, str) or not (e.char and e.char.isprintable()
                                  and _replace_selection(w, e.char)):
        tkapp.call("ttk::entry::Insert", str(w), e.char)


def _pasted_over(e, tkapp):
    w = e.widget
    if isinstance(w, str):
        tkapp.call("ttk::entry::Paste", w)
        return
    try:
        text = w.clipboard_get()
    except tk.TclError:
        text = ""
    if not _replace_selection(w, text):
        tkapp.call("ttk::entry::Paste", str(w))


def return_presses(window, default):
    """Bind Return and the keypad's Enter on ``window``: a themed button that has
    the keyboard is pressed (Tab to Cancel, then Return, cancels), anywhere else
    ``default`` is called. A widget that binds the keys itself and ends with
    "break" (a list opening its chosen line) keeps them."""
    def pressed(_e=None):
        w = window.focus_get()
        if isinstance(w, ttk.Button) and not w.instate(["disabled"]):
            w.invoke()
        elif not isinstance(w, ttk.Button):
            default()
    for key in ("<Return>", "<KP_Enter>"):
        window.bind(key, pressed)


def hand_back_focus(top):
    """Give the keyboard back, when the dialog ``top`` closes, to the field or view that
    had it before it opened (without a window manager nobody else does, and the keys
    typed next reach no window).

    The focus moves before the dialog goes (Tk gives no window the keyboard when the
    window that has it is destroyed): ``top.destroy`` is wrapped; a close by other
    means (the window manager) still hands it back on the way out. A dialog that
    closes while another window has the keyboard leaves it there; where the field it
    came from has gone with its own window (two dialogs open, closed in the order
    they opened), the keyboard goes where that window would have handed it, and
    where no field of that chain is left (the main window's widgets made again for
    another language), to the window the first of them was in."""
    try:
        before = top.focus_get()
    except (KeyError, tk.TclError):      # a Tcl-made widget, or nothing has the keyboard
        before = None
    if before is None or before.winfo_toplevel() is top:
        return
    chain = [before, *getattr(before.winfo_toplevel(), "_hands_back_to", ())]
    top._hands_back_to = chain
    # the windows the keyboard may be in as the dialog closes (its own, or where a
    # dialog puts it on its way out: Tk's queries focus their parent)
    homes = [top, *(w.winfo_toplevel() for w in chain)]

    handed = []

    def give_back():
        if handed:
            # once, as the dialog goes: Python destroys a stale object of a window the
            # window manager closed when a new window takes its name
            return
        handed.append(True)
        try:
            now = top.focus_get()
        except (KeyError, tk.TclError):
            now = None
        try:
            if now is not None and now.winfo_toplevel() not in homes:
                return                  # another window has the keyboard: it keeps it
        except tk.TclError:
            pass
        # where every field of the chain has gone (the window's widgets made again
        # for another language) its window takes the keyboard
        for w in [*chain, *homes[1:]]:
            try:
                if w.winfo_exists():
                    # the application has the keyboard in the closing window: another
                    # of its windows takes it over, which a plain focus does not do
                    w.focus_force()
                    return
            except tk.TclError:
                pass

    plain = top.destroy

    def destroy():
        give_back()
        plain()

    top.destroy = destroy
    top.bind("<Destroy>", lambda e: give_back() if str(e.widget) == str(top) else None,
             add="+")


def ask_string(title, prompt, initialvalue="", parent=None):
    """The modal string query: the text typed (OK), or None (Cancel, Escape, closing).

    Tk's own query has English buttons, presses OK on Return even with Cancel
    focused and ignores the keypad's Enter; this one has the window's language and
    keys (``return_presses``)."""
    from tkinter import simpledialog

    class _Query(simpledialog._QueryString):
        def body(self, master):
            hand_back_focus(self)       # Tk's query gives it to the parent window only
            return super().body(master)

        def buttonbox(self):
            box = ttk.Frame(self)
            ttk.Button(box, text=tr("OK"), style="Primary.TButton", command=self.ok,
                       default="active").pack(side="left", padx=5, pady=5)
            ttk.Button(box, text=tr("Cancel"), command=self.cancel).pack(
                side="left", padx=5, pady=5)
            return_presses(self, self.ok)
            self.bind("<Escape>", self.cancel)
            box.pack()

    return _Query(title, prompt, initialvalue=initialvalue, parent=parent).result


def entry_keys(root):
    """The editing keys of every entry field of ``root``'s application.

    Ctrl+A selects the whole text (Tk moves the cursor to the start of the
    line). Typing or pasting over a selection of a themed entry with a
    variable replaces the selection with one write of the variable, where Tk
    deletes and then inserts: a form that reads every write never sees the
    empty text in between. The bindings belong to the widget classes, so
    they hold for every entry made before and after the call."""
    tkapp = root.tk
    for cls in _SELECT_ALL_CLASSES:
        for seq in ("<Control-a>", "<Control-A>"):
            root.bind_class(cls, seq, lambda e: _select_all(e, tkapp))
    root.bind_class("TEntry", "<KeyPress>", lambda e: _typed_over(e, tkapp))
    root.bind_class("TEntry", "<<Paste>>", lambda e: _pasted_over(e, tkapp))


# ---------------------------------------------------------------------------
# Thread-safe release of Tk objects

#: Release records queued by threads other than the Tk thread.
_PENDING = []
#: Whether the release operations have been replaced (once per process).
_SAFE = [False]
#: What garbage collections on other threads found: (generation, objects), kept for the
#: Tk thread to free.
_FOUND = []
#: The collection running on another thread: the collector's debug flags before it and
#: the length of ``gc.garbage`` at its start.
_OFF_THREAD = {}


def _collection_elsewhere(phase, info):
    """Garbage collector callback: a collection on a thread other than the main one
    frees nothing. Its unreachable objects are saved (``gc.DEBUG_SAVEALL``) and moved
    to ``_FOUND``; their finalizers have run, but the reference cycles are broken, and
    every Tk object they hold freed, on the Tk thread (``_free_found``, or the next
    collection there)."""
    if threading.get_ident() == threading.main_thread().ident:
        if phase == "start" and _FOUND:
            # a collection on the Tk thread takes in what was kept: where no drain runs
            # (a window without its event loop) it would otherwise be kept for good
            _FOUND.clear()
        return
    if phase == "start":
        flags = gc.get_debug()
        if not flags & gc.DEBUG_SAVEALL:       # else whoever set it keeps what is saved
            _OFF_THREAD.update(flags=flags, start=len(gc.garbage))
            gc.set_debug(flags | gc.DEBUG_SAVEALL)
    elif _OFF_THREAD:
        flags, start = _OFF_THREAD.pop("flags"), _OFF_THREAD.pop("start")
        gc.set_debug(flags)
        found = gc.garbage[start:]
        del gc.garbage[start:]
        if found:
            _FOUND.append((info.get("generation", 2), found))


def _free_found():
    """On the Tk thread: free what collections on other threads found, with one
    collection of the generation it was moved to. Kept while automatic collection is
    off (a worker runs, or long work holds it), which the collection would defeat."""
    if not _FOUND or not gc.isenabled():
        return
    generation = min(2, max(g for g, _found in _FOUND) + 1)
    _FOUND.clear()
    gc.collect(generation)


def safe_tk_deletion(root):
    """Release Tk variables, images and named fonts, and free what garbage
    collections find, on the Tk thread only.

    The first call replaces the release (``__del__``) of ``tk.Variable``,
    ``tk.Image`` and ``tkinter.font.Font``: on the main thread the binding's
    own release runs as before; on any other thread a record of the Tcl
    names is queued and no Tcl call is made. It also makes a garbage
    collection that runs on another thread (a worker's end, a reader of a
    child process's output) free nothing: the objects it found wait for the
    Tk thread. Every call starts a drain on ``root`` that every 1000 ms frees
    those objects and carries the queued releases out, newest first; it ends
    quietly when ``root`` no longer takes timers.
    """
    main = threading.main_thread()
    if not _SAFE[0]:
        _SAFE[0] = True
        gc.callbacks.append(_collection_elsewhere)
        var_del = tk.Variable.__del__
        img_del = tk.Image.__del__
        font_del = tkfont.Font.__del__

        def variable_del(var):
            if threading.current_thread() is main:
                var_del(var)
                return
            _PENDING.append(("var", getattr(var, "_tk", None), getattr(var, "_name", ""),
                             getattr(var, "_tclCommands", None)))

        def image_del(image):
            if threading.current_thread() is main:
                img_del(image)
                return
            _PENDING.append(("image", getattr(image, "tk", None), getattr(image, "name", "")))

        def named_font_del(font):
            if threading.current_thread() is main:
                font_del(font)
                return
            if getattr(font, "delete_font", False):
                _PENDING.append(("font", getattr(font, "_tk", None), getattr(font, "name", "")))

        tk.Variable.__del__ = variable_del
        tk.Image.__del__ = image_del
        tkfont.Font.__del__ = named_font_del

    def drain():
        _free_found()
        while _PENDING:
            record = _PENDING.pop()
            try:
                _release(record)
            except (tk.TclError, RuntimeError):
                pass
        try:
            root.after(1000, drain)
        except tk.TclError:
            pass

    root.after(1000, drain)


def _release(record):
    kind, interp, name = record[0], record[1], record[2]
    if interp is None:
        return
    if kind == "var":
        if interp.getboolean(interp.call("info", "exists", name)):
            interp.globalunsetvar(name)
        for command in record[3] or ():
            interp.deletecommand(command)
    elif kind == "image" and name:
        interp.call("image", "delete", name)
    elif kind == "font" and name:
        interp.call("font", "delete", name)


# ---------------------------------------------------------------------------
# Timers that end with their widget

#: Whether ``after`` and the widgets' destruction have been replaced (once per process).
_TIMERS = [False]
#: Serial numbers that make every timer's command name new for the process.
_TIMER_SERIAL = itertools.count(1)
#: The widget that set each timer that has not fired, by interpreter and timer id.
_TIMER_SETTER = {}


def timers_end_with_widgets():
    """Make a timer (``after``, ``after_idle``) end with the widget that set it.

    Tkinter names a timer's Tcl command after the address of a Python
    object. A widget destroyed before its timer fires deletes the command,
    but the Tcl timer stays, and a callback made later at the same address
    (a list's selection handler, a button's command) gets the same name:
    the stale timer then calls it. From the first call on, every timer's
    command has a name used once in the process (it starts with the
    function's own name), a widget's destruction cancels the timers it set
    that have not fired, and a timer cancelled through another widget is
    forgotten by the one that set it (whose destruction would otherwise fail
    on the command already deleted).
    """
    if _TIMERS[0]:
        return
    _TIMERS[0] = True
    plain_after = tk.Misc.after
    plain_cancel = tk.Misc.after_cancel
    plain_destroy = tk.Misc.destroy

    def forget(setter, ident):
        _TIMER_SETTER.pop((id(setter.tk), ident), None)
        return setter.__dict__.get("_pending_timers", {}).pop(ident, None)

    def after(self, ms, func=None, *args):
        if func is None:
            return plain_after(self, ms)
        ident = None

        def callit():
            forget(self, ident)
            try:
                func(*args)
            finally:
                try:
                    self.deletecommand(name)
                except tk.TclError:
                    pass
        base = getattr(func, "__name__", None) or type(func).__name__
        callit.__name__ = "%s_%d" % (base, next(_TIMER_SERIAL))
        name = self._register(callit)
        ident = self.tk.call("after", ms, name)
        self.__dict__.setdefault("_pending_timers", {})[ident] = name
        _TIMER_SETTER[(id(self.tk), ident)] = self
        return ident

    def after_cancel(self, ident):
        setter = _TIMER_SETTER.get((id(self.tk), ident))
        if setter is None:
            plain_cancel(self, ident)
            return
        name = forget(setter, ident)
        self.tk.call("after", "cancel", ident)
        if name is not None:
            try:
                setter.deletecommand(name)
            except tk.TclError:
                pass

    def destroy(self):
        for ident in list(self.__dict__.get("_pending_timers", {})):
            forget(self, ident)
            try:
                self.tk.call("after", "cancel", ident)
            except tk.TclError:
                pass
        plain_destroy(self)

    tk.Misc.after = after
    tk.Misc.after_cancel = after_cancel
    tk.Misc.destroy = destroy


# ---------------------------------------------------------------------------
# Window fade-in

def fade_in(win, steps=6, ms=18):
    """Fade ``win`` in from transparent to opaque: opacity k/steps at
    10 + (k - 1) * ms milliseconds. Where the system draws no window
    opacity the window simply shows."""
    try:
        win.attributes("-alpha", 0.0)
    except tk.TclError:
        return

    def step(k):
        try:
            win.attributes("-alpha", min(1.0, k / steps))
            if k < steps:
                win.after(ms, step, k + 1)
        except tk.TclError:
            pass

    win.after(10, step, 1)


def fade_dialogs(root):
    """Fade every window of Tk class Toplevel in the first time it is mapped."""

    def mapped(e):
        try:
            w = e.widget
            if w.winfo_toplevel() is not w or getattr(w, "_qor_faded", False):
                return
            w._qor_faded = True
        except (tk.TclError, AttributeError):
            return
        fade_in(w, steps=5, ms=16)

    root.bind_class("Toplevel", "<Map>", mapped, add="+")


# ---------------------------------------------------------------------------
# Tooltips and text styling

def style_text(widget):
    """Theme colours for a plain Tk Text widget."""
    widget.configure(background=PAL["panel"], foreground=PAL["ink"],
                     insertbackground=PAL["ink"], selectbackground=PAL["accent"],
                     selectforeground=PAL["on_accent"])


def _tip_label(tip, text, wrap):
    """The label of a tip window: ``text`` in the tip colours, wrapped at ``wrap``
    pixels, cut to a length a label holds, each number kept on the line of its unit."""
    tk.Label(tip, text=keep_units(shown(text)), background=PAL["tip_bg"], foreground=PAL["tip_fg"],
             padx=8, pady=4, justify="left", wraplength=wrap).pack()


class Tooltip:
    """A tip that opens below ``widget`` after the pointer rests ``delay`` ms.

    The tip shows ``text`` (read at each opening, each number kept on the line
    of its unit); a click or the pointer leaving closes it. The handlers are
    added beside the widget's own bindings. Hand-driven use: ``_hide()``, set
    ``text``, ``_schedule()``.
    """

    def __init__(self, widget, text, delay=500):
        self.widget = widget
        self.text = text
        self.delay = delay
        self.tip = None
        self.job = None
        widget.bind("<Enter>", self._schedule, add="+")
        widget.bind("<Leave>", self._hide, add="+")
        widget.bind("<ButtonPress>", self._hide, add="+")

    def _schedule(self, e=None):
        # A second Enter (a menu's grab handing the pointer back) replaces
        # the pending opening: one left behind would open after the pointer left.
        self._cancel()
        self.job = self.widget.after(self.delay, self._show)

    def _cancel(self):
        if self.job is not None:
            try:
                self.widget.after_cancel(self.job)
            except tk.TclError:
                pass
            self.job = None

    def _show(self):
        if self.tip is not None or not self.text:
            return
        try:
            x = self.widget.winfo_rootx() + 12
            y = self.widget.winfo_rooty() + self.widget.winfo_height() + 4
        except tk.TclError:
            return
        tip = tk.Toplevel(self.widget)
        tip.wm_overrideredirect(True)
        tip.wm_geometry(f"+{x}+{y}")
        _tip_label(tip, self.text, px(340))
        self.tip = tip

    def _hide(self, e=None):
        self._cancel()
        if self.tip is not None:
            self.tip.destroy()
            self.tip = None


class CellTip:
    """Shows the whole text of a tree cell that its column cuts: while the
    pointer rests on such a cell of ``tree`` a tip under the pointer holds
    the full text; leaving the cell, pressing a button or leaving the tree
    closes it. Cells whose text fits show nothing.

    A cell set with :meth:`set` keeps its whole text here and shows it cut
    with "…" where its column is narrower, again whenever the tree's size
    changes."""

    def __init__(self, tree, delay=400):
        self.tree = tree
        self.delay = delay
        self.cell = None
        self.job = None
        self.tip = None
        # (item, column name) -> the whole text of a cell set with ``set``
        self.texts = {}
        # the idle job of the next elide of every cell: the sizes a tree takes while
        # its window is laid out are cut for once, at the last of them
        self._elide_job = None
        # (item, column name) -> (text, room, font) the cell was last cut for
        self._shown = {}
        tree.bind("<Motion>", self._moved, add="+")
        tree.bind("<Leave>", self._hide, add="+")
        tree.bind("<ButtonPress>", self._hide, add="+")
        tree.bind("<Configure>", lambda e: self._elide_later(), add="+")

    def _elide_later(self):
        if self._elide_job is None:
            self._elide_job = self.tree.after_idle(self._elide_all)

    def _elide_all(self):
        self._elide_job = None
        self.elide()

    def set(self, item, column, text):
        """Show ``text`` in the cell (item, column name), cut with "…" when the
        column is narrower than the text."""
        self.texts[(item, column)] = shown(text)
        self._shown.pop((item, column), None)
        self.elide(((item, column),))

    def elide(self, cells=None):
        """Show each cell set with :meth:`set` (those of ``cells`` only, when given)
        in the width of its column. A cell whose text, column width and font are
        those it was last shown with is left as it is."""
        tree = self.tree
        font = self._font()
        face = _face(font, tree)
        for (item, column) in list(cells or self.texts):
            text = self.texts.get((item, column), "")
            try:
                if not tree.exists(item):
                    self.texts.pop((item, column), None)
                    self._shown.pop((item, column), None)
                    continue
                room = int(tree.column(column, "width")) - px(8)
                if self._shown.get((item, column)) == (text, room, face):
                    continue
                tree.set(item, column, _elided(text, room, font, face))
                self._shown[(item, column)] = (text, room, face)
            except tk.TclError:
                return

    def _font(self):
        tree = self.tree
        name = ttk.Style(tree).lookup(str(tree.cget("style")) or "Treeview", "font")
        return tkfont.Font(font=name or "TkDefaultFont")

    def clipped(self, item, column):
        """The text of the cell (item, column) when its column (a display number
        "#n" or a column name) cuts it, else ""."""
        tree = self.tree
        try:
            if column == "#0":
                text = str(tree.item(item, "text"))
                depth, parent = 0, tree.parent(item)
                while parent:
                    depth, parent = depth + 1, tree.parent(parent)
                image = px(20) if tree.item(item, "image") else 0
                used = px(20) * (depth + 1) + image
            else:
                names = list(tree["displaycolumns"])
                if names == ["#all"]:
                    names = list(tree["columns"])
                # a display number "#n" or a column's name
                name = names[int(column[1:]) - 1] if column.startswith("#") else column
                values = list(tree.item(item, "values"))
                key = list(tree["columns"]).index(name)
                text = str(values[key]) if key < len(values) else ""
                used = px(8)
                whole = self.texts.get((item, name))
                if whole is not None:
                    return whole if whole != text else ""
            room = int(tree.column(column, "width"))
            bbox = tree.bbox(item, column)
            if bbox:
                # the part of the column the tree shows
                room = min(room, tree.winfo_width() - int(bbox[0]))
        except (tk.TclError, ValueError, IndexError):
            return ""
        return text if text and self._font().measure(text) + used > room else ""

    def _moved(self, e):
        tree = self.tree
        cell = (tree.identify_row(e.y), tree.identify_column(e.x))
        if cell == self.cell:
            return
        self._hide()
        self.cell = cell
        if cell[0]:
            self.job = tree.after(self.delay, lambda: self._show(e.x_root, e.y_root))

    def _show(self, x, y):
        self.job = None
        item, column = self.cell or ("", "")
        text = self.clipped(item, column) if item else ""
        if not text:
            return
        tip = tk.Toplevel(self.tree)
        tip.wm_overrideredirect(True)
        tip.wm_geometry(f"+{x + 12}+{y + 16}")
        _tip_label(tip, text, px(420))
        self.tip = tip

    def _hide(self, e=None):
        if self.job is not None:
            try:
                self.tree.after_cancel(self.job)
            except tk.TclError:
                pass
            self.job = None
        if e is not None:
            self.cell = None
        if self.tip is not None:
            self.tip.destroy()
            self.tip = None


# (font description, text) -> width in pixels: a measure takes most of a millisecond,
# and a long tree's cells repeat their texts in every pass of fitting and cutting
_WIDTHS = {}
_WIDTHS_KEEP = 20000


def _face(font, widget):
    """The description of ``font`` (a font object, which keeps the attributes it was
    made with) that its widths on the display of ``widget`` are kept under."""
    return tuple(sorted(font.configure().items())), str(widget.tk.call("tk", "scaling"))


def _width(font, text, face):
    """The width of ``text`` in ``font`` (whose :func:`_face` is ``face``) in pixels."""
    key = (face, text)
    w = _WIDTHS.get(key)
    if w is None:
        if len(_WIDTHS) >= _WIDTHS_KEEP:
            _WIDTHS.clear()
        w = _WIDTHS[key] = font.measure(text)
    return w


def _elided(text, room, font, face):
    """``text`` cut to the longest start that fits ``room`` pixels in ``font``
    (whose :func:`_face` is ``face``) with "…" after it; the whole text when it
    fits.

    The cut is first guessed from the widths of its characters and then measured
    whole, a step at a time from the guess."""
    if _width(font, text, face) <= room:
        return text

    def fits(k):
        return _width(font, text[:k].rstrip() + "\u2026", face) <= room

    k, used = 0, _width(font, "\u2026", face)
    while k < len(text) and used + _width(font, text[k], face) <= room:
        used += _width(font, text[k], face)
        k += 1
    # the longest start that fits, whatever the guess: starts are measured whole
    if fits(k):
        while k < len(text) - 1 and fits(k + 1):
            k += 1
    else:
        while k > 0 and not fits(k - 1):
            k -= 1
        k = max(k - 1, 0)
    return text[:k].rstrip() + "\u2026"


class ChoiceTip(Tooltip):
    """The tip of a drop-down field: the whole of the value chosen when the
    field cuts it, the field's own ``text`` (may be empty) otherwise; the
    list that drops down is made wide enough for its longest choice."""

    def __init__(self, combo, text="", delay=500):
        super().__init__(combo, text, delay)
        self.own = text
        combo.configure(postcommand=self._widen)

    def _font(self):
        w = self.widget
        return tkfont.Font(font=str(w.cget("font")) or ttk.Style(w).lookup("TCombobox", "font")
                           or "TkDefaultFont")

    def _cut(self):
        w = self.widget
        value = str(w.get())
        try:
            room = w.winfo_width() - px(28)
        except tk.TclError:
            return ""
        return value if value and self._font().measure(value) > room else ""

    def _widen(self):
        w = self.widget
        values = [str(v) for v in w.tk.splitlist(w.cget("values"))]
        if not values:
            return
        need = max(self._font().measure(v) for v in values) + px(30)
        if need <= w.winfo_width():
            return

        def wider():
            # Tk places the list at the field's width after this command (and
            # after a pass over the idle tasks): a timer comes after both
            try:
                pop = str(w.tk.call("ttk::combobox::PopdownWindow", w))
                size, x, y = str(w.tk.call("wm", "geometry", pop)).replace("+", " +").split()
                height = size.split("x")[1]
                room = w.winfo_screenwidth() - int(x)
                width = min(need, max(room, w.winfo_width()))
                w.tk.call("wm", "geometry", pop, "%dx%s%s%s" % (width, height, x, y))
            except (tk.TclError, ValueError, IndexError):
                pass
        w.after(0, wider)

    def _show(self):
        cut = self._cut()
        self.text = cut + ("\n\n" + self.own if cut and self.own else "") if cut else self.own
        super()._show()


def _show_now(window, seconds=0.5):
    """Map and paint ``window`` before the caller goes on: window events (the
    server's map and expose) and idle tasks are handled, timers and files are
    not, so no other work of the window runs in between."""
    import _tkinter
    import time
    window.update_idletasks()
    end = time.monotonic() + seconds
    while time.monotonic() < end and not window.winfo_viewable():
        if not window.tk.dooneevent(_tkinter.WINDOW_EVENTS | _tkinter.DONT_WAIT):
            time.sleep(0.005)
    while window.tk.dooneevent(_tkinter.WINDOW_EVENTS | _tkinter.DONT_WAIT):
        pass
    window.update_idletasks()


class BusyNote:
    """A note over the window ``root`` while work that cannot be made shorter
    holds the Tk loop: used as ``with BusyNote(root, text): ...``, it shows
    ``text`` in a small frameless window at the middle of ``root`` and the
    watch pointer, both on the screen before the work starts, and takes them
    away after it, also when the work fails. A window of its own, it outlives
    a rebuild of every widget of ``root``. ``shown`` is the note's window
    while it is up (None otherwise)."""

    def __init__(self, root, text):
        self.root = root
        self.text = text
        self.shown = None

    def __enter__(self):
        root = self.root
        try:
            note = tk.Toplevel(root)
            note.wm_overrideredirect(True)
            tk.Label(note, text=self.text, background=PAL["tip_bg"], foreground=PAL["tip_fg"],
                     padx=px(16), pady=px(10)).pack()
            note.update_idletasks()
            x = root.winfo_rootx() + (root.winfo_width() - note.winfo_reqwidth()) // 2
            y = root.winfo_rooty() + (root.winfo_height() - note.winfo_reqheight()) // 2
            note.wm_geometry(f"+{max(x, 0)}+{max(y, 0)}")
            root.configure(cursor="watch")
            note.lift()
            _show_now(note)
            self.shown = note
        except tk.TclError:
            self.shown = None
        return self

    def __exit__(self, *exc):
        note, self.shown = self.shown, None
        try:
            self.root.configure(cursor="")
        except tk.TclError:
            pass
        if note is not None:
            try:
                note.destroy()
            except tk.TclError:
                pass
        return False


# ---------------------------------------------------------------------------
# Scroll frame

# Fields whose own wheel bindings step their value: Tk turns the value of the field under
# the pointer even while the wheel scrolls the panel around it.
_STEPPED_BY_WHEEL = ("TCombobox", "TSpinbox")
_WHEEL_SEQUENCES = ("<MouseWheel>", "<Button-4>", "<Button-5>")


def _in_scroll_frame(w):
    while w is not None:
        if isinstance(w, ScrollFrame) or getattr(w, "_wheel_scrolls", False):
            return True
        w = w.master
    return False


def _field_wheel(e, step, root):
    """A wheel turn over a choice or spin field: inside a scroll frame it only scrolls the
    frame (the field's value stays); elsewhere the field steps its value as Tk does
    (``step``, Tk's own binding as a Tcl lambda of the widget W and the delta D, so the
    widget's path goes in as a value, never as script text)."""
    try:
        w = root.nametowidget(str(e.widget))
        if not _in_scroll_frame(w):
            root.tk.call("apply", step, str(w), int(e.delta))
    except (tk.TclError, KeyError):
        pass


def _wheel_leaves_fields(root):
    """Route the wheel of the choice and spin fields of ``root``'s interpreter
    through :func:`_field_wheel` (once per interpreter)."""
    if getattr(root, "_qor_field_wheel", False):
        return
    root._qor_field_wheel = True
    for cls in _STEPPED_BY_WHEEL:
        for sequence in _WHEEL_SEQUENCES:
            script = root.bind_class(cls, sequence)
            if script:
                step = ("W D", script.replace("%W", "$W").replace("%D", "$D"))
                root.bind_class(cls, sequence, lambda e, s=step: _field_wheel(e, s, root))


class ScrollFrame(ttk.Frame):
    """A vertically scrolling frame; put content in `.inner`."""

    def __init__(self, parent, **kw):
        super().__init__(parent, style="Panel.TFrame", **kw)
        _wheel_leaves_fields(self._root())
        self.canvas = tk.Canvas(self, background=PAL["panel"], highlightthickness=0,
                                borderwidth=0)
        self.bar = ttk.Scrollbar(self, orient="vertical", command=self.canvas.yview)
        self.inner = ttk.Frame(self.canvas, style="Panel.TFrame", padding=(14, 12))
        self.win = self.canvas.create_window(0, 0, window=self.inner, anchor="nw")
        self.canvas.configure(yscrollcommand=self._scrolled)
        self.canvas.pack(side="left", fill="both", expand=True)
        self.on_content = None
        #: Called with the visible fractions (first, last) whenever they change.
        self.on_scroll = None
        self.inner.bind("<Configure>", self._inner_changed)
        self.canvas.bind("<Configure>", self._canvas_changed)
        self.canvas.bind("<Map>", self._mapped)
        self.canvas.bind("<Enter>", lambda e: self._bind_wheel(True))
        self.canvas.bind("<Leave>", lambda e: self._bind_wheel(False))

    #: Whether the content is kept inside the visible width (``fit_width``).
    fits = False

    def _scrolled(self, first, last):
        self.bar.set(first, last)
        if self.on_scroll is not None:
            self.on_scroll(float(first), float(last))

    def _inner_changed(self, e):
        self._fit()
        self.schedule_fit_width()
        if self.on_content is not None:
            self.on_content()

    def _mapped(self, e):
        # A width given to the content while the canvas could not draw (its window
        # withdrawn) is recorded but not applied: the content would stay as wide as
        # before, cut off at the right, until the next change of width.
        width = self.canvas.winfo_width()
        if width > 1:
            self.canvas.itemconfigure(self.win, width=width)

    def _canvas_changed(self, e):
        self.canvas.itemconfigure(self.win, width=e.width)
        self._fit()
        self.schedule_fit_width()

    def schedule_fit_width(self):
        """With ``fits``: keep the content inside the visible width once the
        event loop is idle (see :func:`fit_width`). A widget the fit finds laid
        out but not yet mapped brings another fit when it is: new content is
        mapped one level of nesting per idle round, and no later change of size
        need follow."""
        if not self.fits or getattr(self, "_fit_pending", None) is not None:
            return

        def run():
            self._fit_pending = None
            try:
                width = self.canvas.winfo_width()
                if width <= 1 or self.inner.winfo_width() != width:
                    # not laid out yet, or the content not yet as wide as the canvas
                    # (a scroll bar came or went): rows would look cut off that are
                    # not; the content's new size brings a fit of its own
                    return
                pad = int(float(str(self.inner.tk.splitlist(self.inner.cget("padding"))[-2]))) \
                    if str(self.inner.cget("padding")) else 0
                right = self.canvas.winfo_rootx() + self.canvas.winfo_width() - pad
                unshown = []
                fit_width(self.inner, right, unshown)
                for w in unshown:
                    if not getattr(w, "_fit_when_mapped", False):
                        w._fit_when_mapped = True
                        w.bind("<Map>", lambda e: self.schedule_fit_width(), add="+")
            except (tk.TclError, ValueError, IndexError):
                pass

        try:
            self._fit_pending = self.after_idle(run)
        except tk.TclError:
            self._fit_pending = None

    def view_top(self):
        """The content's pixel row shown at the top of the view."""
        return self.canvas.canvasy(0)

    def show_from(self, top):
        """Lay the content out now and scroll it so that its pixel row ``top`` is at
        the top of the view again (as far as the content reaches)."""
        self.update_idletasks()
        self._fit()
        box = self.canvas.bbox("all")
        if not box or box[3] <= box[1] or not self.bar.winfo_manager():
            return
        self.canvas.yview_moveto((top - box[1]) / float(box[3] - box[1]))

    def clear(self):
        """Destroy the content and scroll back to the top."""
        for child in self.inner.winfo_children():
            child.destroy()
        self.canvas.yview_moveto(0)

    def recolour(self):
        """Give the canvas the panel colour again (after a theme change)."""
        self.canvas.configure(background=PAL["panel"])

    def _fit(self):
        """The scroll region follows the content; the bar shows only when it is needed."""
        try:
            self.canvas.configure(scrollregion=self.canvas.bbox("all"))
            needed = self.inner.winfo_reqheight() > self.canvas.winfo_height() + 2
            shown = bool(self.bar.winfo_manager())
            if needed and not shown:
                self.bar.pack(side="right", fill="y", before=self.canvas)
            elif not needed and shown:
                self.bar.pack_forget()
                self.canvas.yview_moveto(0)
        except tk.TclError:
            pass

    def _bind_wheel(self, on):
        _take_wheel(self.canvas, on)

    def _wheel(self, e):
        _wheel_turn(self.canvas, e)


def _take_wheel(canvas, on):
    """While ``on``: the wheel scrolls ``canvas``, wherever the pointer is inside it."""
    if on:
        canvas.bind_all("<MouseWheel>", lambda e: _wheel_turn(canvas, e))
        canvas.bind_all("<Button-4>", lambda e: canvas.yview_scroll(-2, "units"))
        canvas.bind_all("<Button-5>", lambda e: canvas.yview_scroll(2, "units"))
    else:
        for sequence in _WHEEL_SEQUENCES:
            canvas.unbind_all(sequence)


def _wheel_turn(canvas, e):
    step = -1 if e.delta > 0 else 1
    if sys.platform == "darwin":
        step = -e.delta
        canvas.yview_scroll(step, "units")
    else:
        canvas.yview_scroll(step * 2, "units")


def wheel_scrolls(canvas):
    """Let the wheel scroll ``canvas`` (a canvas that scrolls a frame of fields) while
    the pointer is over it, as a :class:`ScrollFrame` does: the choice and spin
    fields on it keep their values."""
    _wheel_leaves_fields(canvas._root())
    canvas._wheel_scrolls = True
    canvas.bind("<Enter>", lambda e: _take_wheel(canvas, True), add="+")
    canvas.bind("<Leave>", lambda e: _take_wheel(canvas, False), add="+")


# ---------------------------------------------------------------------------
# Keeping content inside a width

def _squeezed(w, right):
    """Whether ``w`` is cut: it reaches past ``right`` (a screen x) or is given
    less width than it asks for."""
    return (w.winfo_rootx() + w.winfo_width() > right + 1
            or w.winfo_width() + 1 < w.winfo_reqwidth())


def _wrap_style(w, width):
    """A style of ``w``'s own style that wraps its text at ``width`` pixels."""
    base = str(w.cget("style")) or w.winfo_class()
    if base.startswith("Wrap"):
        base = base.split(".", 1)[1]
    name = "Wrap%d.%s" % (width, base)
    ttk.Style(w).configure(name, wraplength=width)
    return name


def flow(row, gap=None):
    """Lay the children that ``row`` packs side by side out in lines, as many
    to a line as fit its width; once they fit on one line again (the row was
    flowed while the window was being laid out) they are packed as before."""
    if getattr(row, "_flowing", False):
        return
    gap = px(4) if gap is None else gap
    # in the order they read: those packed from the left as packed, then those packed
    # from the right, which read right to left in packing order
    packed = [(c, c.pack_info()) for c in row.pack_slaves() if c.winfo_manager() == "pack"]
    ends = [c for c, info in packed if info.get("side") in ("right", "bottom")]
    kids = [c for c, _info in packed if c not in ends] + ends[::-1]
    # the width it flowed at: only a wider row goes back to one line, so a row that
    # flowed for reaching past the visible edge does not flow and unflow in turn
    flowed_at = row.winfo_width()
    for c in kids:
        c.pack_forget()
    row._flowing = True
    token = row._flow_token = object()

    def lay(_e=None):
        if not row._flowing or row._flow_token is not token:
            return
        width = row.winfo_width()
        if width < 2:
            return
        try:
            line = sum(c.winfo_reqwidth() + _pad_sum(info.get("padx", 0))
                       + 2 * _int(info.get("ipadx", 0)) for c, info in packed)
        except tk.TclError:
            return
        if flowed_at < width and line <= width:
            row._flowing = False
            for c, info in packed:
                try:
                    c.place_forget()
                    c.pack(**{k: v for k, v in info.items() if k != "in"})
                except tk.TclError:
                    pass
            return
        x = y = h = 0
        for c in kids:
            try:
                w, ch = c.winfo_reqwidth(), c.winfo_reqheight()
            except tk.TclError:
                continue
            if x and x + w > width:
                x, y, h = 0, y + h + gap, 0
            c.place(x=x, y=y)
            x, h = x + w + gap, max(h, ch)
        if _int(row.cget("height") or 0) != y + h:
            row.configure(height=y + h)

    row.bind("<Configure>", lay, add="+")
    lay()


def column_needs(tree):
    """The width each column of ``tree`` ("#0" first) needs to show its cell texts
    whole: the tree column with the indent of each row's depth and its image."""
    font = tkfont.Font(font=ttk.Style(tree).lookup(str(tree.cget("style")) or "Treeview",
                                                   "font") or "TkDefaultFont")
    face = _face(font, tree)
    cols = ["#0"] + list(tree["columns"])
    need = {c: 0 for c in cols}
    indent = px(20)

    def walk(parent, depth):
        for i in tree.get_children(parent):
            texts = [tree.item(i, "text")] + list(tree.item(i, "values"))
            for k, (c, t) in enumerate(zip(cols, texts)):
                if k == 0:
                    image = px(20) if tree.item(i, "image") else 0
                    extra = indent * (depth + 1) + image + px(10)
                else:
                    extra = px(14)
                need[c] = max(need[c], _width(font, str(t), face) + extra)
            walk(i, depth + 1)

    walk("", 0)
    return need


def _pad_sum(value):
    """The pixels a pack ``-padx``/``-pady`` value adds: both sides."""
    parts = [int(float(str(v))) for v in (value if isinstance(value, (tuple, list)) else
                                          str(value or 0).split())]
    return sum(parts) if len(parts) > 1 else 2 * (parts[0] if parts else 0)


def _inner_border(w):
    """The (left + right, top + bottom) internal border of the frame ``w`` (its
    padding, its border and its highlight ring), or None for a widget that is
    not a frame."""
    if isinstance(w, ttk.Frame):
        pad = [int(float(str(v))) for v in w.tk.splitlist(w.cget("padding"))] or [0]
        left, top = pad[0], pad[1] if len(pad) > 1 else pad[0]
        right, bottom = (pad[2], pad[3]) if len(pad) > 3 else (left, top)
        # a flat frame's border takes no room inside it
        style = ttk.Style(w)
        name = str(w.cget("style")) or "TFrame"
        relief = str(w.cget("relief") or style.lookup(name, "relief") or "flat")
        border = 0 if relief == "flat" else \
            2 * _int(w.cget("borderwidth") or style.lookup(name, "borderwidth") or 0)
        return left + right + border, top + bottom + border
    if isinstance(w, (tk.Frame, tk.Toplevel)):
        ring = _int(w.cget("borderwidth")) + _int(w.cget("highlightthickness"))
        return 2 * (ring + _int(w.cget("padx"))), 2 * (ring + _int(w.cget("pady")))
    return None


def laid_out_size(w):
    """The (width, height) ``w`` asks for once Tk has packed what changed in it,
    computed now from its slaves' requests the way the packer computes them.

    Tk lays frames out at idle time; ``update_idletasks`` would run every
    other pending idle job with it (the views' drawing included), so a fit
    inside a callback measures with this instead. A frame that packs nothing,
    does not propagate, or lays out its content otherwise (grid, place) gives
    its current request."""
    try:
        slaves = w.pack_slaves() if w.winfo_children() else []
        border = _inner_border(w) if slaves else None
        if border is None or not w.tk.getboolean(w.tk.call("pack", "propagate", w._w)):
            return w.winfo_reqwidth(), w.winfo_reqheight()
        width = height = widest = tallest = 0
        for s in slaves:
            info = s.pack_info()
            sw, sh = laid_out_size(s)
            sw += _pad_sum(info.get("padx", 0)) + 2 * _int(info.get("ipadx", 0))
            sh += _pad_sum(info.get("pady", 0)) + 2 * _int(info.get("ipady", 0))
            if info.get("side") in ("top", "bottom"):
                widest = max(widest, width + sw)
                height += sh
            else:
                tallest = max(tallest, height + sh)
                width += sw
        return max(widest, width) + border[0], max(tallest, height) + border[1]
    except tk.TclError:
        return 0, 0


def laid_out_width(w):
    """The width of :func:`laid_out_size`."""
    return laid_out_size(w)[0]


def fit_columns(tree):
    """Widen the columns of ``tree`` to their texts; when they no longer fit,
    a horizontal scroll bar under the tree shows the rest. Columns named in
    the tree's ``clip_columns`` are not widened: they fill the room the
    others leave, and cut texts are for a :class:`CellTip` to show."""
    need = column_needs(tree)
    if "tree" not in str(tree.cget("show")):
        need.pop("#0")
    # columns the tree names in ``clip_columns`` keep to the room left to them
    clip = set(getattr(tree, "clip_columns", ()))
    for c, n in need.items():
        if c not in clip and n > int(tree.column(c, "width")):
            tree.column(c, width=n, stretch=False)
    # Columns that may stretch give up what the tree lacks, down to their texts, once
    # the tree has laid out its new columns, and again whenever its size changes: not
    # by forcing the window's whole idle work (the views' drawing) into this call.
    tree._column_needs = need
    if not getattr(tree, "_gives_back", False):
        tree._gives_back = True
        tree.bind("<Configure>", lambda e: tree.after_idle(_give_back, tree), add="+")
    tree.after_idle(_give_back, tree)
    if getattr(tree, "_xbar", None) is not None:
        return

    def show(bar):
        if tree.winfo_manager() == "pack":
            bar.pack(fill="x", after=tree)
        elif tree.winfo_manager() == "grid":
            info = tree.grid_info()
            bar.grid(row=int(info["row"]) + 1, column=info["column"],
                     columnspan=info.get("columnspan", 1), sticky="ew")

    tree._xbar = _bar_when_needed(tree, "horizontal", show)


def _give_back(tree):
    """Narrow the stretching columns of ``tree`` by what its view lacks, each down
    to the width its texts need (:func:`fit_columns`), and elide its cut cells."""
    need = getattr(tree, "_column_needs", None)
    try:
        if need is None or not tree.winfo_exists():
            return
        first, last = (float(v) for v in tree.xview())
        total = sum(int(tree.column(c, "width")) for c in need)
        over = int(math.ceil(total * (1.0 - (last - first)))) + 1 if last - first < 1.0 else 0
        for c in reversed(list(need)):
            if over <= 0:
                break
            if tree.column(c, "stretch"):
                width = int(tree.column(c, "width"))
                give = min(over, width - max(need[c], px(40)))
                if give > 0:
                    tree.column(c, width=width - give)
                    over -= give
        tip = getattr(tree, "cell_tip", None)
        if tip is not None:
            tip.elide()
    except tk.TclError:
        pass


def heading_row(parent):
    """The heading row of an inspector form, packed across ``parent`` but
    short of the fold button the window keeps at the inspector's top right,
    so buttons packed at the row's right stay in sight and reach."""
    head = ttk.Frame(parent, style="Panel.TFrame")
    head.pack(fill="x", padx=(0, px(44)))
    return head


def scroll_when_needed(tree):
    """Give ``tree`` (packed) a vertical scroll bar at its right that shows
    only while some of its rows lie outside the view, so rows the pane cuts
    off are never hidden without a sign."""
    tree._ybar = _bar_when_needed(
        tree, "vertical", lambda bar: bar.pack(side="right", fill="y", before=tree))
    return tree._ybar


def _bar_when_needed(tree, orient, show):
    """A scroll bar of ``tree`` along ``orient``, placed by ``show(bar)`` while
    part of the tree lies outside the view and taken out while all of it shows."""
    horizontal = orient == "horizontal"
    bar = ttk.Scrollbar(tree.master, orient=orient,
                        command=tree.xview if horizontal else tree.yview)

    def moved(first, last):
        bar.set(first, last)
        whole = float(first) <= 0.0 and float(last) >= 1.0
        try:
            if whole and bar.winfo_manager():
                bar.pack_forget() if bar.winfo_manager() == "pack" else bar.grid_remove()
            elif not whole and not bar.winfo_manager():
                show(bar)
        except tk.TclError:
            pass

    tree.configure(**{"xscrollcommand" if horizontal else "yscrollcommand": moved})
    return bar


def fit_width(container, right, unshown=None):
    """Keep the content of ``container`` left of the screen position ``right``:
    texts of labels, check and radio buttons wrap at the width left to them,
    rows of widgets side by side that do not fit flow onto more lines, and
    tree columns widen to their texts and scroll. Widgets not on the screen
    are left as they are; those laid out but not yet mapped (new content is
    mapped one level of nesting per idle round) are added to the list
    ``unshown`` when one is given."""
    for w in container.winfo_children():
        try:
            if not w.winfo_ismapped():
                if unshown is not None and w.winfo_manager() not in ("", "wm"):
                    unshown.append(w)
                continue
            room = right - w.winfo_rootx()
            if isinstance(w, ttk.Treeview):
                fit_columns(w)
                continue
            if isinstance(w, (ttk.Label, ttk.Checkbutton, ttk.Radiobutton, ttk.Button,
                              ttk.Menubutton)) and _squeezed(w, right):
                room = min(room, w.winfo_width())
                side = w.pack_info().get("side") if w.winfo_manager() == "pack" else None
                if side in ("left", "right") and len(w.master.winfo_children()) > 1:
                    flow(w.master)
                elif isinstance(w, ttk.Label) and str(w.cget("text")) and room > px(60):
                    wrap = _int(w.cget("wraplength") or 0)
                    over = w.winfo_reqwidth() - w.winfo_width()
                    if not 0 < wrap <= room:
                        w.configure(wraplength=room - 2)
                    elif over > 0:
                        # Wrapping inside the room already: narrower by what is cut.
                        w.configure(wraplength=wrap - over - 2)
                elif isinstance(w, (ttk.Checkbutton, ttk.Radiobutton)) and room > px(80):
                    style = str(w.cget("style"))
                    wrap = _int(ttk.Style(w).lookup(style, "wraplength") or 0) \
                        if style.startswith("Wrap") else 0
                    over = w.winfo_reqwidth() - w.winfo_width()
                    if not 0 < wrap <= room:
                        wrap = room - px(30)
                        w.configure(style=_wrap_style(w, wrap))
                        # an indicator wider than the allowance (a switch) still cuts
                        # the text: narrower at once, as no new size brings a second fit
                        over = w.winfo_reqwidth() - room
                    if over > 0:
                        w.configure(style=_wrap_style(w, wrap - over - 2))
                continue
            fit_width(w, right, unshown)
        except (tk.TclError, ValueError):
            continue


# ---------------------------------------------------------------------------
# Form builder

def _refusal(var, label, unit):
    """What a number field says when it is left with its text refused: why, and the
    value the project keeps; "" when the text is taken."""
    why = field_problem(var, label)
    if not why:
        return ""
    kept = (getattr(var, "_accepted", "") or "").strip()
    if kept:
        return tr("{problem}. The project keeps {value}.").format(
            problem=why, value=kept + (" " + unit if unit else ""))
    return tr("{problem}. The project keeps the field empty.").format(problem=why)


def judge_focus(root):
    """Judge the number field that holds the keyboard focus of ``root`` as leaving it
    does where its text is refused (marked, and its form says why): a save, a run or a
    step switched to while a text is being typed reads the field without its being
    left. Returns the refusal ("" when the field takes its text or no number field
    holds the focus); a text taken is left as typed."""
    try:
        w = root.focus_get()
    except (tk.TclError, KeyError):
        return ""
    if getattr(w, "_refused", None) is None:
        return ""
    try:
        why = w._refused()
        if why:
            getattr(w, "_judge_in_place", w._check_number)()
        return why
    except tk.TclError:
        return ""


def keep_focus_text(root):
    """The number field that holds the keyboard focus of ``root`` keeps the text it takes
    as leaving it keeps it: a save writes that text, so a text refused later in the same
    visit keeps the value saved (and says so), not the one before the field was entered."""
    try:
        w = root.focus_get()
    except (tk.TclError, KeyError):
        return
    var = getattr(w, "_var", None)
    if var is None or not getattr(var, "_number", False):
        return
    try:
        if not field_problem(var):
            var._accepted = var.get()
    except tk.TclError:
        pass


def refused_fields(w):
    """The refusals of the number fields under ``w`` whose text shown is refused and
    stands in place of the value the project keeps, in the order of the form."""
    out = []
    for c in w.winfo_children():
        refused = getattr(c, "_refused", None)
        if refused is not None:
            try:
                text = refused()
            except tk.TclError:
                text = ""
            if text:
                out.append(text)
        out.extend(refused_fields(c))
    return out


class Form:
    """A grid of labelled rows: label, field and display unit.

    A row whose unit is a quantity kind (a key of ``KINDS``) tags its
    variables with that kind, converting their text from SI to display
    units once; :func:`value_si` reads them back in SI. Any other unit text
    is shown as it is and leaves the variables untagged.
    """

    #: Grid row of the line that says why a number field's text is refused.
    PROBLEM_ROW = 999

    def __init__(self, parent, label_width=18):
        self.frame = ttk.Frame(parent, style="Panel.TFrame")
        self.frame.columnconfigure(1, weight=1)
        self.row = 0
        self.label_width = label_width
        self.entries = {}
        self.problem = None

    def _number(self, entry, var, label, unit, check=None):
        """Make ``entry`` a number field. It reads a number, or a number followed
        by a unit of its quantity (:func:`number_problem`); left with such a text
        it shows the number in its own unit. ``check``, when given, takes the
        field's SI value and returns the sentences of the project's checks that
        refuse it. Left with a text that is refused, for its form or by the
        check, the field is marked and the form says why and what the project
        keeps: :func:`stored_si` keeps the text accepted before the field was
        entered, not a number met on the way to the one typed. The mark goes as
        soon as the text is a number again or the field is emptied, and leaving
        the field judges it again."""
        var._number = True
        var._unit = "" if var_kind(var) else unit
        var._check = check
        # the text the field is built with is what the project holds, also where the
        # check refuses it (a clustering kept from a linear element): a refused edit
        # keeps it, as it says
        var._accepted = var.get()

        def entered(_e=None):
            if not field_problem(var, label):
                var._accepted = var.get()
            var._editing = True
            # each visit of the field is one edit (the undo history takes it as one change)
            entry._edit_serial = getattr(entry, "_edit_serial", 0) + 1
            entry._entered_text = str(var.get())

        def left(_e=None):
            var._editing = False
            text = _refusal(var, label, unit)
            if not text:
                _own_unit(var)
                var._accepted = var.get()
            mark(entry, not text)
            if text:
                self._say(text, entry)
            elif self.problem is not None and self.problem.owner is entry:
                self._say("", None)

        def typed(*_a):
            if not number_problem(var.get(), label, var_kind(var), var._unit):
                try:
                    mark(entry, True)
                except tk.TclError:
                    return
                if self.problem is not None and self.problem.owner is entry:
                    self._say("", None)

        def refused():
            # a text kept in place of the one shown is refused; one the project holds
            # (a chosen material's value out of range) is the project checks' to say
            if (var.get() or "").strip() == (getattr(var, "_accepted", "") or "").strip():
                return ""
            return _refusal(var, label, unit)

        def judged_in_place():
            # read while it keeps the focus: judged as leaving it, still being edited
            left()
            var._editing = True

        entry.bind("<FocusIn>", entered, add="+")
        entry.bind("<FocusOut>", left, add="+")
        var.trace_add("write", typed)
        entry._check_number = left
        entry._var = var
        entry._refused = refused
        entry._judge_in_place = judged_in_place

    def _say(self, text, owner):
        if self.problem is None:
            if not text:
                return
            self.problem = WrapLabel(self.frame, style="Bad.TLabel", wraplength=px(330),
                                     justify="left")
            self.problem.grid(row=self.PROBLEM_ROW, column=0, columnspan=3, sticky="w",
                              pady=(2, 4))
            wrap_to(self.problem, self.frame)
        self.problem.owner = owner
        self.problem.configure(text=text)
        if text:
            self.problem.grid()
        else:
            self.problem.grid_remove()

    def refuse(self, entry, text):
        """Mark ``entry`` and say ``text`` under the form; an empty ``text``
        takes the mark and the sentence of ``entry`` away."""
        mark(entry, not text)
        if text:
            self._say(text, entry)
        elif self.problem is not None and self.problem.owner is entry:
            self._say("", None)

    def pack(self, **kw):
        """Pack the form across its parent; return the form."""
        self.frame.pack(fill="x", **kw)
        return self

    def _label(self, text):
        ttk.Label(self.frame, text=shown(text), style="Panel.TLabel", wraplength=px(165),
                  justify="left").grid(row=self.row, column=0, sticky="w", pady=3, padx=(0, 8))

    def _unit(self, var_list, unit):
        if unit not in KINDS:
            return unit
        for var in var_list:
            if getattr(var, "_kind", None) != unit:
                var._kind = unit
                var.set(_show(var, var.get(), unit))
        return units().unit(unit)

    def _unit_label(self, text):
        if text:
            ttk.Label(self.frame, text=text, style="Muted.TLabel").grid(
                row=self.row, column=2, sticky="w", padx=(6, 0))

    def entry(self, label, var, unit="", tip="", width=14, number=None, check=None):
        """An entry row for ``var``; ``unit`` a kind, a unit text or "".
        ``number`` makes it a number field (see ``_number``, which also takes
        the range ``check``); by default a row with a quantity kind is one."""
        self._label(label)
        text = self._unit([var], unit)
        e = ttk.Entry(self.frame, textvariable=var, width=width)
        e.grid(row=self.row, column=1, sticky="ew", pady=3)
        self._unit_label(text)
        if tip:
            Tooltip(e, tip)
        if number or (number is None and unit in KINDS):
            self._number(e, var, label, text if unit in KINDS else unit, check)
        self.entries[label] = e
        self.row += 1
        return e

    def combo(self, label, var, values, tip="", command=None, below=False):
        """A read-only choice row; ``command`` runs on each pick. With ``below``
        the field stands under its label across the whole form, for choices too
        long for the room beside a label. A choice the field cuts shows whole in
        the field's tip and in the list (:class:`ChoiceTip`)."""
        self._label(label)
        c = ttk.Combobox(self.frame, textvariable=var, values=list(values), state="readonly")
        if below:
            self.row += 1
            c.grid(row=self.row, column=0, columnspan=3, sticky="ew", pady=(0, 3))
        else:
            c.grid(row=self.row, column=1, columnspan=2, sticky="ew", pady=3)
        if command is not None:
            c.bind("<<ComboboxSelected>>", lambda e: command())
        c.choice_tip = ChoiceTip(c, tip)
        self.row += 1
        return c

    def check(self, label, var, tip="", command=None):
        """A check button row across the form."""
        b = ttk.Checkbutton(self.frame, text=label, variable=var, command=command)
        b.grid(row=self.row, column=0, columnspan=3, sticky="w", pady=3)
        if tip:
            Tooltip(b, tip)
        self.row += 1
        return b

    def vector(self, label, vars_, unit="", tip="", number=None):
        """One row of entries, one per component variable; ``number`` as for
        :meth:`entry`."""
        self._label(label)
        text = self._unit(vars_, unit)
        holder = ttk.Frame(self.frame, style="Panel.TFrame")
        holder.grid(row=self.row, column=1, sticky="ew", pady=3)
        out = []
        for i, var in enumerate(vars_):
            # Equal shares of the row, however narrow it gets.
            holder.columnconfigure(i, weight=1, uniform="component")
            e = ttk.Entry(holder, textvariable=var, width=4)
            e.grid(row=0, column=i, sticky="ew", padx=(0 if i == 0 else 4, 0))
            out.append(e)
            if tip:
                Tooltip(e, tip)
            if number or (number is None and unit in KINDS):
                self._number(e, var, label, text if unit in KINDS else unit)
        self._unit_label(text)
        self.row += 1
        return out

    def note(self, text, style="Muted.TLabel", wrap=330):
        """A text row across the form whose lines follow the form's width."""
        lab = WrapLabel(self.frame, text=text, style=style, wraplength=wrap, justify="left")
        lab.grid(row=self.row, column=0, columnspan=3, sticky="w", pady=(2, 6))
        self.row += 1
        wrap_to(lab, self.frame)
        return lab

    def widget(self, w, pady=4):
        """Place the caller's widget ``w`` (a child of ``frame``) across the form."""
        w.grid(row=self.row, column=0, columnspan=3, sticky="ew", pady=pady)
        self.row += 1
        return w


# ---------------------------------------------------------------------------
# Label wrapping and panel headings

def _int(value):
    return int(float(str(value)))


class WrapLabel(ttk.Label):
    """A themed label for text that wraps: every text it is given, when made
    and by ``configure``, is cut to a length a label holds (:func:`shown`) and
    shows each number on the line of its unit (:func:`keep_units`)."""

    def __init__(self, master=None, **kw):
        if "text" in kw:
            kw["text"] = keep_units(shown(kw["text"]))
        super().__init__(master, **kw)

    def configure(self, cnf=None, **kw):
        if isinstance(cnf, dict) and "text" in cnf:
            cnf = dict(cnf, text=keep_units(shown(cnf["text"])))
        if "text" in kw:
            kw["text"] = keep_units(shown(kw["text"]))
        return super().configure(cnf, **kw)

    config = configure


def wrap_to(label, container, margin=6):
    """Keep ``label``'s lines inside ``container`` as its width changes.

    A container has one resize handler for all its labels (`_WrappedLabels`): a panel
    made again in a container that stays added a handler per label each time, each
    holding its destroyed label and run at every resize."""
    wrapped = getattr(container, "_wrapped_labels", None)
    if wrapped is None:
        wrapped = container._wrapped_labels = _WrappedLabels(container)
        container.bind("<Configure>", wrapped.fit, add="+")
    wrapped.add(label, margin)


class _WrappedLabels:
    """The labels a container keeps inside its width (see :func:`wrap_to`); labels
    destroyed since are dropped at the next add or resize."""

    def __init__(self, container):
        self.container = container
        self.labels = []

    def add(self, label, margin):
        self.labels = [(lab, m) for lab, m in self.labels if _alive(lab)]
        self.labels.append((label, margin))

    def padding(self):
        try:
            parts = [int(float(str(p))) for p in
                     self.container.tk.splitlist(self.container.cget("padding"))]
        except (tk.TclError, ValueError):
            return 0
        if not parts:
            return 0
        if len(parts) > 2:
            return parts[0] + parts[2]
        return 2 * parts[0]

    def fit(self, e):
        self.labels = [(lab, m) for lab, m in self.labels if _alive(lab)]
        pad = self.padding() if self.labels else 0
        for label, margin in self.labels:
            w = e.width - margin - pad
            try:
                if w > 60 and abs(_int(label.cget("wraplength")) - w) > 2:
                    label.configure(wraplength=w)
            except (tk.TclError, ValueError):
                pass


def wrap_all(parent):
    """Apply :func:`wrap_to` to every wrapped label stacked in ``parent``."""
    for child in parent.winfo_children():
        if isinstance(child, ttk.Label):
            try:
                if (_int(child.cget("wraplength")) > 0 and child.winfo_manager() == "pack"
                        and child.pack_info().get("side") in ("top", "bottom")):
                    wrap_to(child, child.master, 4)
            except (tk.TclError, ValueError):
                pass
        else:
            wrap_all(child)


def section(parent, title, subtitle=""):
    """A panel heading with an optional muted subtitle; returns ``parent``."""
    ttk.Label(parent, text=title, style="Heading.TLabel").pack(anchor="w")
    if subtitle:
        WrapLabel(parent, text=subtitle, style="Muted.TLabel", wraplength=px(340),
                  justify="left").pack(anchor="w", pady=(2, 10))
    return parent


def group(parent, title):
    """A captioned group frame, packed across ``parent``; callers fill it."""
    g = ttk.Labelframe(parent, text=title, padding=(10, 6))
    g.pack(fill="x", pady=(8, 4))
    return g


def mark(entry, ok):
    """Show ``entry`` normal (``ok``) or as holding an invalid value."""
    entry.configure(style="TEntry" if ok else "Invalid.TEntry")
