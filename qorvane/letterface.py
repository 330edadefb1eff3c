"""Lettering of the drawings: osifont, an ISO 3098 type B (vertical) typeface.

ISO 3098 sizes lettering by the height ``h`` of its capitals; the lines of a
paragraph are 1.6 h apart. This module is the one place that defines the
drawings' lettering: the font file (:data:`FONT_PATH`), the em that gives
capitals ``h`` high (:func:`em`) and the true width of a text from the font's
own advance widths (:func:`width`, :func:`text_width`), so that a callout's
shoulder or a dimension's gap fits its text exactly.

The advance widths are read with fontTools once per process (lazy table
loading) and kept; a failure to read them (fontTools missing, file missing or
unreadable) is kept too, and every width is then estimated from the class of
each character (:data:`_FALLBACK`), so a missing font is never an error.
:func:`register_matplotlib` makes the font known to Matplotlib for the sheet
exports. Both fontTools and Matplotlib are optional at run time.

>>> em(3.5) == 3.5 / CAP
True
>>> text_width("", 3.5)
0.0
"""

import functools
import os
import re
import unicodedata

__all__ = ["FONT_PATH", "FAMILY", "CAP", "LINE_BREAKS", "lines", "one_line", "em", "width",
           "fitting_prefix", "printable", "text_width", "available", "register_matplotlib",
           "matplotlib_families"]

#: The lettering font's TrueType file, shipped in the package's gui/fonts folder.
FONT_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gui", "fonts", "osifont.ttf")

#: The family name under which the lettering is asked for.
FAMILY = "osifont"

#: Capital height of the shipped font as a fraction of its em (755/1024).
CAP = 0.7373046875

#: Estimated advances per character class, in ems of a font whose capitals are
#: 0.72 em high; used when the font's own widths cannot be read.
_FALLBACK = {"upper": 0.7, "digit": 0.64, "narrow": 0.32, "other": 0.57}

_NARROW = frozenset(" !',.:;il|")

# capital height per em of the estimates of _FALLBACK
_FALLBACK_CAP = 0.72

#: What ends a line of a text: CR LF, LF, CR and the other line and paragraph breaks.
LINE_BREAKS = re.compile(r"\r\n|[\n\r\v\f\x1c-\x1e\x85\u2028\u2029]")


def lines(s):
    """The lines of the text ``s``, split at every line break (:data:`LINE_BREAKS`);
    a break at the end gives a last, empty line.

    >>> lines("a\\r\\nb\\rc")
    ['a', 'b', 'c']
    """
    return LINE_BREAKS.split(s if isinstance(s, str) else str(s))


def one_line(s):
    """The text ``s`` as one line of lettering: line breaks and tabs as spaces, the other
    control characters dropped.

    >>> one_line("title\\n0\\tLINE\\x00")
    'title 0 LINE'
    """
    s = s if isinstance(s, str) else str(s)
    if s.isprintable():
        return s
    s = LINE_BREAKS.sub(" ", s).replace("\t", " ")
    return "".join(c for c in s if unicodedata.category(c) != "Cc")


_SURROGATE = re.compile("[\ud800-\udfff]")


def printable(s):
    """``s`` with every lone surrogate (an undecodable byte's escape, a hand-edited
    \\ud800) as the replacement character U+FFFD: no page or picture holds one, and
    the SVG writer's UTF-8 refuses it."""
    return s if s.isascii() else _SURROGATE.sub("\ufffd", s)


def em(h):
    """The em (font size) that makes capitals ``h`` high, in the unit of ``h``."""
    return h / CAP


@functools.lru_cache(maxsize=1)
def _advances():
    """The font's advance table ``(table, missing)``, or None when it cannot be read.

    ``table`` maps a code point to the advance of its glyph in ems; ``missing``
    is the advance of ".notdef" (0.6 when the font has none), used for code
    points the font lacks. Read at the first call and kept for the process;
    a failure is kept as well and not retried.
    """
    try:
        from fontTools.ttLib import TTFont

        font = TTFont(FONT_PATH, lazy=True)
        try:
            upm = float(font["head"].unitsPerEm)
            hmtx = font["hmtx"]
            table = {code: hmtx[name][0] / upm for code, name in font.getBestCmap().items()}
            missing = hmtx[".notdef"][0] / upm if ".notdef" in hmtx.metrics else 0.6
        finally:
            font.close()
        return table, missing
    except Exception:  # any failure to read the font means estimated widths
        return None


def _char_class(ch):
    if ch.isupper():
        return "upper"
    if ch.isdigit():
        return "digit"
    if ch in _NARROW:
        return "narrow"
    return "other"


def width(s, h):
    """Width of the one-line text ``s`` lettered with capitals ``h`` high.

    Every character counts, spaces, tabs and line feeds included; a character
    the font lacks adds the ".notdef" advance. Without the font's widths the
    class estimates of :data:`_FALLBACK` are summed instead.
    """
    s = s if isinstance(s, str) else str(s)
    adv = _advances()
    if adv is None:
        total = 0.0
        for ch in s:
            total += _FALLBACK[_char_class(ch)]
        return total * h / _FALLBACK_CAP
    table, missing = adv
    total = 0.0
    for ch in s:
        total += table.get(ord(ch), missing)
    return total * em(h)


def fitting_prefix(s, h, room, tail=""):
    """The length of the longest start ``s[:m]`` of ``s`` for which
    ``width(s[:m] + tail, h) <= room``, or -1 when not even ``tail`` alone fits.

    The same numbers as :func:`width` (its sums in its order), read only as far as
    the first start that is too wide: widths grow with the text, so a cell of a
    few centimetres costs a few dozen characters of a text of any length."""
    s = s if isinstance(s, str) else str(s)
    adv = _advances()
    if adv is None:
        def step(ch):
            return _FALLBACK[_char_class(ch)]

        def scaled(total):
            return total * h / _FALLBACK_CAP
    else:
        table, missing = adv
        e = em(h)

        def step(ch):
            return table.get(ord(ch), missing)

        def scaled(total):
            return total * e
    ends = [step(ch) for ch in tail]

    def fits(total):
        for a in ends:
            total += a
        return scaled(total) <= room

    total = 0.0
    if not fits(total):
        return -1
    for m, ch in enumerate(s):
        total += step(ch)
        if not fits(total):
            return m
    return len(s)


def text_width(s, h):
    """Width of the widest line of ``s`` (lines as :func:`lines` splits them) at capital
    height ``h``."""
    return max((width(part, h) for part in lines(s)), default=0.0)


def available():
    """Whether the lettering font file exists at :data:`FONT_PATH`."""
    return os.path.exists(FONT_PATH)


def register_matplotlib():
    """Make the lettering font known to Matplotlib and return the family to ask for.

    The file is added to Matplotlib's font manager only while it knows no font
    named :data:`FAMILY`, so repeated calls add it once. Returns
    :data:`FAMILY`, or "DejaVu Sans" when the font cannot be registered
    (Matplotlib missing, file missing or unreadable).
    """
    try:
        from matplotlib import font_manager

        names = {f.name for f in font_manager.fontManager.ttflist}
        if FAMILY not in names:
            font_manager.fontManager.addfont(FONT_PATH)
        return FAMILY
    except Exception:  # the caller falls back to Matplotlib's default font
        return "DejaVu Sans"


def matplotlib_families():
    """The family list for drawing text in Matplotlib: the lettering font first,
    then the installed fonts of other scripts (the interface language's first),
    which Matplotlib takes for the characters the lettering font lacks, so a
    translated label or a note in Chinese never prints as empty boxes."""
    first = register_matplotlib()
    try:
        from matplotlib import font_manager

        from qorvane.gui import i18n
    except ImportError:
        return [first]
    known = {f.name for f in font_manager.fontManager.ttflist}
    wanted = list(i18n.font_candidates()) + [f for fams in i18n._FONTS.values() for f in fams]
    out = [first]
    for f in wanted:
        if f in known and f not in out:
            out.append(f)
    return out
