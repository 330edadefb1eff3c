"""Applying the look: the user settings turned into the look of the window.

:func:`apply_look` sets, in this order, the interface language, the live
palette (refilled in place), the display units, the colours of the classic
Tk menus, list boxes and text areas in the option database, the package's
fonts, the pixel scale, the themed-widget styles and the editing keys of
entry fields. It runs on the Tk main thread at start-up (before Matplotlib
is loaded, ``matplotlib`` false) and again whenever the window applies
changed preferences. It catches nothing:
a failing step leaves the steps before it applied.

The module keeps no state of its own.
"""

from qorvane.gui.i18n import configure_matplotlib, language, set_language, tk_font_family
from qorvane.gui.widgets import (ACCENTS, PAL, THEME_LABELS, entry_keys, make_palette,
                                 set_pixel_scale, set_units, setup_style)
from qorvane.units import UnitSystem
from qorvane.gui.fonts import register_bundled

__all__ = ["apply_look", "unit_system"]

# Option database entries of the classic widgets: pattern -> palette key, or
# a fixed value given as a one-element tuple.
_OPTIONS = (
    ("*Menu.background", "panel"),
    ("*Menu.foreground", "ink"),
    ("*Menu.activeBackground", "accent_soft"),
    ("*Menu.activeForeground", "ink"),
    ("*Menu.disabledForeground", "muted"),
    ("*Menu.relief", ("flat",)),
    ("*Menu.activeBorderWidth", (0,)),
    ("*Menu.borderWidth", (1,)),
    ("*Listbox.background", "panel"),
    ("*Listbox.foreground", "ink"),
    ("*Listbox.selectBackground", "accent"),
    ("*Listbox.selectForeground", "on_accent"),
    ("*Text.background", "panel"),
    ("*Text.foreground", "ink"),
    ("*Text.insertBackground", "ink"),
)


def unit_system(s):
    """The display unit system that the settings record ``s`` describes.

    The preset "custom" is SI with the record's own unit per kind laid over
    it; any other preset name is that preset (SI when unknown). ``s`` is
    not changed."""
    u = s.get("units", {})
    preset = u.get("preset", "si")
    if preset == "custom":
        return UnitSystem.preset("si", dict(u.get("custom", {})))
    return UnitSystem.preset(preset)


#: Tk's own catalogue for a language where its name differs from ours.
_TK_LOCALES = {"zh": "zh_cn"}


def tk_dialog_language(root, code):
    """Have Tk's own dialogs (open and save files, colours) speak ``code``:
    Tk's message catalogue follows it; where Tk has no catalogue for the
    language they stay in English."""
    root.tk.call("::msgcat::mclocale", _TK_LOCALES.get(code, code))


def apply_look(root, settings, matplotlib=False):
    """Apply the look of ``settings`` to the Tk ``root``; return the ttk.Style.

    With ``matplotlib`` true the plot fonts for the language are set too;
    with it false nothing here imports Matplotlib."""
    set_language(settings.get("language", "en"))
    tk_dialog_language(root, language())
    if matplotlib:
        configure_matplotlib(language())
    # A name this version does not know (a newer version's settings, a hand edit) is the
    # default: the palette would take its name while its colours were dark.
    theme, accent = settings.get("theme", "dark"), settings.get("accent", "amber")
    palette = make_palette(theme if theme in THEME_LABELS else "dark",
                           accent if accent in ACCENTS else "amber")
    PAL.clear()
    PAL.update(palette)
    set_units(unit_system(settings))
    scale = float(settings.get("ui_scale", 1.0))
    for pattern, value in _OPTIONS:
        root.option_add(pattern, value[0] if isinstance(value, tuple) else PAL[value])
    register_bundled()
    set_pixel_scale(root, scale)
    family = tk_font_family(root, language())
    style = setup_style(root, scale, family)
    entry_keys(root)
    return style
