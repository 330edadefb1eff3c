"""Interface language of one process.

Every user text is written in UK English in the code, and that English text is
the key under which a catalogue holds its translation. A catalogue is the
UTF-8 JSON object ``locale/<code>.json`` beside this module; whatever it lacks
is shown in English. A text whose translation depends on where it is used is
keyed ``"context|text"`` and looked up with :func:`trc`.

Module tables mark their texts with :func:`N_` / :func:`NC_` (which return them
unchanged) and the code that shows a text translates it at that moment, so a
change of language applies to every text produced afterwards. Placeholders
such as ``{n}`` are filled after translation: ``tr("{n} cells").format(n=3)``.

The state (language code and catalogue) belongs to the process. The catalogue
is replaced as a whole, first by the empty map and then by the complete new
one, never changed in place, so a look-up at any moment sees either the empty
catalogue or a complete one.

Only the codes of :data:`LANGUAGES` are ever looked up on disk: a code is
matched against that table and never used to build a path by itself, so a
code such as ``"../x"`` cannot make the module read an arbitrary file.
"""

import json
import os

__all__ = [
    "LANGUAGES",
    "LOCALE_DIR",
    "available",
    "set_language",
    "language",
    "tr",
    "trc",
    "N_",
    "NC_",
    "text_font",
    "font_candidates",
    "tk_font_family",
    "configure_matplotlib",
]

#: Interface languages (code, native name), in the order they are offered.
LANGUAGES = [
    ("en", "English (UK)"),
    ("fr", "Français"),
    ("de", "Deutsch"),
    ("es", "Español"),
    ("it", "Italiano"),
    ("pt", "Português"),
    ("hi", "हिन्दी"),
    ("kn", "ಕನ್ನಡ"),
    ("zh", "简体中文"),
    ("ja", "日本語"),
]

#: Absolute path of the catalogue folder beside this module.
LOCALE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "locale")

# Families that can show a language's script, most wanted first; the lists
# name families of several platforms and the first one installed wins.
# Latin-script languages need no font of their own.
_FONTS = {
    "zh": ("Microsoft YaHei UI", "Microsoft YaHei", "PingFang SC",
           "Noto Sans CJK SC", "Noto Sans SC", "Source Han Sans SC",
           "WenQuanYi Micro Hei", "SimHei"),
    "ja": ("Yu Gothic UI", "Meiryo UI", "Meiryo", "Hiragino Sans",
           "Hiragino Kaku Gothic ProN", "Noto Sans CJK JP", "Noto Sans JP",
           "Source Han Sans JP", "IPAexGothic", "TakaoPGothic"),
    "hi": ("Nirmala UI", "Kohinoor Devanagari", "Devanagari Sangam MN",
           "Noto Sans Devanagari", "Lohit Devanagari", "Mangal"),
    "kn": ("Nirmala UI", "Tunga", "Kannada Sangam MN", "Kannada MN",
           "Noto Sans Kannada", "Lohit Kannada"),
}

# Languages whose text areas use the proportional default font: a fixed font
# rarely carries their glyphs.
_PROPORTIONAL_TEXT = ("hi", "zh", "ja")

_KNOWN_CODES = frozenset(code for code, _name in LANGUAGES)

_language = "en"
_catalogue = {}


def _catalogue_path(code):
    """Path of the catalogue of a known, non-English code, else None."""
    if code == "en" or code not in _KNOWN_CODES:
        return None
    return os.path.join(LOCALE_DIR, code + ".json")


def available():
    """(code, native name) pairs offered: English and every language whose
    catalogue file exists, in :data:`LANGUAGES` order. Files are not read."""
    out = []
    for code, name in LANGUAGES:
        path = _catalogue_path(code)
        if code == "en" or (path is not None and os.path.exists(path)):
            out.append((code, name))
    return out


def set_language(code=""):
    """Use the language ``code``; return the code now in use.

    The previous catalogue is dropped first. English (``"en"`` or an empty
    code) means the empty catalogue and reads no file. A code that is not in
    :data:`LANGUAGES` (or is not text at all), or whose catalogue is missing, unreadable, not UTF-8,
    not JSON or not a JSON object, leaves English in use, silently. Members
    whose value is not a non-empty string are dropped one by one.
    """
    global _language, _catalogue
    _catalogue = {}
    _language = "en"
    if not isinstance(code, str) or not code or code == "en":
        return _language
    path = _catalogue_path(code)
    if path is None:
        return _language
    try:
        with open(path, "rb") as fh:
            raw = fh.read()
        # Strict UTF-8: a leading byte-order mark is not JSON and fails here.
        data = json.loads(raw.decode("utf-8"))
    except (OSError, UnicodeDecodeError, ValueError):
        return _language
    if not isinstance(data, dict):
        return _language
    _catalogue = {k: v for k, v in data.items() if isinstance(v, str) and v}
    _language = code
    return _language


def language():
    """The code of the language in use."""
    return _language


#: Languages whose users write a comma as the decimal mark ("0,004").
COMMA_DECIMAL = frozenset({"fr", "de", "es", "it", "pt"})


def decimal_comma():
    """Whether the users of the language in use write a comma as the decimal mark."""
    return _language in COMMA_DECIMAL


#: Languages whose users write a point between the thousands ("210.000"); French
#: writes a space there.
POINT_THOUSANDS = frozenset({"de", "es", "it", "pt"})


def thousands_point():
    """Whether the users of the language in use write a point between the thousands."""
    return _language in POINT_THOUSANDS


def tr(text):
    """The catalogue's translation of ``text``, else ``text`` itself."""
    return _catalogue.get(text, text)


def trc(context, text):
    """The translation of ``text`` under ``context`` (key ``"context|text"``),
    else the English ``text``; there is no look-up under the text alone."""
    return _catalogue.get(context + "|" + text, text)


def N_(text):
    """Mark ``text`` for the catalogues; return it unchanged."""
    return text


def NC_(context, text):
    """Mark ``text`` under ``context`` for the catalogues; return the text."""
    return text


def text_font():
    """Tk named font for blocks of text in the language in use."""
    return "TkDefaultFont" if _language in _PROPORTIONAL_TEXT else "TkFixedFont"


def font_candidates(code=""):
    """Families that can show the script of ``code`` (default: the language
    in use), most wanted first; an empty sequence when none is needed."""
    return _FONTS.get(code or _language, ())


def tk_font_family(root, code=""):
    """Font family for Tk text in ``code``'s script, or ``""`` to keep Tk's
    default font. Languages without script fonts take the interface family."""
    candidates = font_candidates(code)
    # the font lookup reaches the system's font library, which scripts taking texts never need
    from qorvane.gui import fonts
    if not candidates:
        return fonts.ui_family(root)
    try:
        import tkinter.font
        families = set(tkinter.font.families(root))
    except Exception:  # any Tk failure keeps Tk's default font
        return ""
    for name in candidates:
        if name in families:
            return name
    return fonts.ui_family(root)


def configure_matplotlib(code=""):
    """Set Matplotlib's "font.family" for ``code``'s script (default: the
    language in use). Does nothing when Matplotlib cannot be imported."""
    try:
        import matplotlib
        from matplotlib import font_manager
    except ImportError:
        return
    # the font lookup reaches the system's font library, which scripts taking texts never need
    from qorvane.gui import fonts
    plot = fonts.plot_families()
    known = {f.name for f in font_manager.fontManager.ttflist}
    kept = [name for name in font_candidates(code) if name in known]
    if kept:
        matplotlib.rcParams["font.family"] = ["DejaVu Sans"] + kept
    else:
        matplotlib.rcParams["font.family"] = list(plot) + ["DejaVu Sans"]
