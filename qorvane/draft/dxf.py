"""DXF drawings in and out.

Export writes an AutoCAD R12 ASCII DXF (the version every CAD program reads): the layers with
their colours and linetypes, then lines, circles, arcs, polylines, points and text. Texts are
in the Windows-1252 code page the header declares ($DWGCODEPAGE ANSI_1252), every other
character as its \\U+XXXX escape, and no group value spans more than one line.
Ellipses and splines go out as polylines through points along them; dimensions, leaders
and hatches as the lines, filled triangles and text they are drawn with, so the drawing
looks the same anywhere.

Import reads the common entities of any ASCII DXF (R12 to current): LINE, CIRCLE, ARC,
LWPOLYLINE, POLYLINE (2D; a spline-fit one through its curve, not its frame), POINT, TEXT,
MTEXT, ELLIPSE, SPLINE (through its fit points, or its control points, weighted when
rational), SOLID, solid HATCH (polyline and edge boundaries, curved edges as points
along them), INSERT (block references, placed, scaled and turned) and DIMENSION (through the
block that draws it). What could not be brought in is counted by kind, and so are the
dimensions and block references that came in exploded; a frozen layer, a state the drafting
document has no room for, comes in off and is named. MTEXT stacks (fractions, tolerances)
read as "upper/lower". The drawing units
($INSUNITS) are turned into millimetres; a drawing that names none is read as millimetres,
and the reading says so (and when it measures in imperial units). Bytes that are UTF-8
are read as UTF-8; others, before release 2007, in the code page the file declares, else
as Windows-1252; names written with \\U+XXXX escapes (layers, layouts) are read as the
letters they stand for. A drawing whose block references would place, or merely
expand, more than :data:`MAX_ENTITIES` copies is refused before it is expanded, and one whose
B-splines take more than :data:`MAX_SPLINE_STEPS` steps to sample before they are sampled.
Paper space (group 67, the "*Paper_Space" blocks) never comes into the model: the objects of
each layout are counted by the layout's name. Polyline widths (LWPOLYLINE 43, 40, 41; POLYLINE
and VERTEX 40, 41) stay on the "pline" as "width" or "widths" and are written back on POLYLINE
and VERTEX. Records are converted as they are read, so that reading takes at most about
:data:`MEMORY_FACTOR` times the file's size; a file cut short keeps what it holds up to the
cut, with a note.

Written from the DXF reference's group codes; no code from other programs.
"""

import codecs
import math
import os
import re
import unicodedata
import warnings

import numpy as np

from qorvane import _atomic, _filekind, letterface
from qorvane.draft import annotate
from qorvane.draft import commands
from qorvane.draft import doc as Doc
from qorvane.draft import geom

__all__ = ["UNITS_MM", "DXFError", "MAX_ENTITIES", "MAX_SPLINE_STEPS", "CODE_PAGE", "write",
           "read", "import_into", "add_drawing", "CutShort", "MEMORY_FACTOR", "MIN_ROOM"]

#: $INSUNITS code to millimetres per drawing unit.
UNITS_MM = {0: 1.0, 1: 25.4, 2: 304.8, 3: 1609344.0, 4: 1.0, 5: 10.0, 6: 1000.0, 7: 1000000.0,
            8: 0.0000254, 9: 0.0254, 10: 914.4, 11: 0.0000001, 12: 0.000001, 13: 0.001,
            14: 100.0}

_LT_NAMES = {"Continuous": "CONTINUOUS", "Dashed": "DASHED", "Hidden": "HIDDEN",
             "Centre": "CENTER", "Phantom": "PHANTOM", "Dotted": "DOT", "Dash-dot": "DASHDOT",
             "Border": "BORDER"}

_LT_BACK = {v: k for k, v in _LT_NAMES.items()}
_LT_BACK.update({"BYLAYER": None, "BYBLOCK": None, "CENTRE": "Centre", "DOTTED": "Dotted",
                 "DASHED2": "Dashed", "HIDDEN2": "Hidden", "CENTER2": "Centre"})

#: The most entities one reading may place (block references and arrays included).
MAX_ENTITIES = 1_000_000

#: The largest DXF file :func:`read` reads, in bytes.
SIZE_LIMIT = 512_000_000


class DXFError(ValueError):
    """A file that cannot be read as a DXF drawing."""


# --- writing ---------------------------------------------------------------------------------

#: The code page the writer declares ($DWGCODEPAGE) and encodes texts in.
CODE_PAGE = ("ANSI_1252", "cp1252")

# a backslash a reader takes for the start of a \\U+XXXX or \\M+nXXXX character
_LOOKS_ESCAPED = re.compile(r"\\(?=U\+[0-9A-Fa-f]{4}|M\+[1-5][0-9A-Fa-f]{4})")

def _one_line(s):
    """``s`` as one group value: one line (:func:`letterface.one_line`), every
    character outside the code page as its \\U+XXXX escape (one per UTF-16 unit, so
    a character beyond the basic plane takes two). A backslash that would start an
    escape for a reader ("\\U+00E9" typed as such) is itself written as one."""
    if s.isascii() and s.isprintable() and "\\" not in s:
        return s
    s = letterface.one_line(s)
    if "\\" in s:
        s = _LOOKS_ESCAPED.sub(r"\\U+005C", s)
    out = []
    for c in s:
        if " " <= c < "\x7f":
            out.append(c)
            continue
        try:
            c.encode(CODE_PAGE[1])
        except UnicodeEncodeError:
            n = ord(c)
            if n > 0xFFFF:
                n -= 0x10000
                out.append("\\U+%04X\\U+%04X" % (0xD800 + (n >> 10), 0xDC00 + (n & 0x3FF)))
            else:
                out.append("\\U+%04X" % n)
        else:
            out.append(c)
    return "".join(out)


class _W:
    """The groups of one DXF file, in order. Every text value is written as one line
    in the declared code page (:func:`_one_line`), so no value can start a group of
    its own.

    ``sheet`` selects the drawing sheet's plain form (:func:`write` with ``tables``):
    group codes without padding, floats in their shortest form ("0.0", "4.5"), and
    the values of :meth:`fixed4` and :meth:`fixed3` with 4 and 3 decimals. Otherwise
    codes are right-aligned in three places and floats have up to 10 digits."""

    def __init__(self, sheet=False, layers=None):
        self.out = []
        self.sheet = sheet
        # document layer name -> the DXF name it is written under
        self.layers = layers or {}

    def layer(self, name):
        """The DXF name of the document layer ``name``."""
        got = self.layers.get(name)
        return got if got is not None else _layer_name(name)

    def g(self, code, value):
        if isinstance(value, float):
            value = repr(float(value)) if self.sheet else format(value, ".10g")
        elif isinstance(value, str):
            value = _one_line(value)
        self.out.append(f"{code}\n{value}\n" if self.sheet else f"{code:>3}\n{value}\n")

    def fixed4(self, code, v):
        """A coordinate, length or arc angle: fixed point with 4 decimals on the sheet."""
        self.g(code, "%.4f" % float(v) if self.sheet else float(v))

    def fixed3(self, code, v):
        """A text height or angle: fixed point with 3 decimals on the sheet."""
        self.g(code, "%.3f" % float(v) if self.sheet else float(v))

    def text(self):
        return "".join(self.out)


_BAD_LAYER_CHARS = re.compile(r"[^A-Za-z0-9$_\-]")

# Cyrillic and Greek letters in Latin ones, for layer names.
_LATIN = dict(zip(
    "абвгдеёжзийклмнопрстуфхцчшщъыьэюяєіїґўαβγδεζηθικλμνξοπρσςτυφχψω",
    "a b v g d e e zh z i i k l m n o p r s t u f kh ts ch sh shch - y - e yu ya ye i yi g u "
    "a b g d e z i th i k l m n x o p r s s t y f ch ps o".split()))
_LATIN.update({"ß": "ss", "æ": "ae", "ø": "o", "œ": "oe", "ł": "l", "đ": "d", "þ": "th",
               "ð": "d"})


def _layer_name(name):
    """Layer names in R12 are letters, digits, $, - and _ only: other letters in Latin
    ones where they have them (accents dropped, Cyrillic and Greek spelt out), the rest
    as "_", all in capitals."""
    text = str(name)
    if not text.isascii():
        out = []
        for c in unicodedata.normalize("NFKD", text):
            if unicodedata.combining(c):
                continue
            low = c.lower()
            latin = _LATIN.get(low)
            if latin is not None:
                out.append("" if latin == "-" else latin)
            else:
                out.append(c)
        text = "".join(out)
    s = _BAD_LAYER_CHARS.sub("_", text).upper()
    return s or "0"


def layer_names(names):
    """The DXF layer name of each document layer name of ``names`` (in order), none
    two alike (DXF layer names are the same whatever their case): :func:`_layer_name`,
    with "_2", "_3", ... after one that an earlier layer already holds, and "LAYER"
    for a name of no letter or digit. Returns (name -> DXF name, the names written
    otherwise than in their own letters: those of other letters than A-Z, digits, $,
    - and _ and blanks, and those that took a number)."""
    out, taken, renamed = {}, set(), []
    for name in names:
        if name in out:
            continue
        plain = _layer_name(name)
        base = plain if plain.strip("_$-") else "LAYER"
        dxf_name, k = base, 1
        while dxf_name in taken:
            k += 1
            dxf_name = "%s_%d" % (base, k)
        taken.add(dxf_name)
        out[name] = dxf_name
        own = str(name).replace(" ", "_").upper()
        if dxf_name != own and dxf_name != "0":
            renamed.append(name)
    return out, renamed


def _hex3(s):
    return int(s[1:3], 16), int(s[3:5], 16), int(s[5:7], 16)


def _colour_no(colour):
    """The colour index 1-255 of a document colour: the nearest index colour of an RGB
    text "#rrggbb", else the whole number when it lies in 1-255, else 7."""
    if isinstance(colour, str) and len(colour) == 7 and colour[0] == "#":
        r, g, b = _hex3(colour)
        best, best_d = 1, None
        for n in range(1, 256):
            R, G, B = _hex3(Doc.aci(n))
            d = (R - r) ** 2 + (G - g) ** 2 + (B - b) ** 2
            if best_d is None or d < best_d:
                best, best_d = n, d
        return best
    try:
        n = int(colour.strip()) if isinstance(colour, str) else int(colour)
    except (TypeError, ValueError, OverflowError):
        return 7
    return n if 1 <= n <= 255 else 7


def _common(w, doc, e):
    w.g(8, w.layer(e.get("layer", "0")))
    lt = e.get("linetype")
    if lt is not None and lt != "bylayer":
        w.g(6, _LT_NAMES.get(lt, "CONTINUOUS"))
    c = e.get("colour")
    if c is not None and c != "bylayer":
        w.g(62, _colour_no(c))


def _xyz(w, base, p):
    w.fixed4(base, p[0])
    w.fixed4(base + 10, p[1])
    w.g(base + 20, 0.0)


def _pline(w, doc, e, pts, closed, widths=None):
    """A POLYLINE; ``widths`` (one (start, end) pair a vertex, mm) go out as the default
    widths of the polyline when they are all the same, else on each VERTEX."""
    w.g(0, "POLYLINE")
    _common(w, doc, e)
    w.g(66, 1)
    _xyz(w, 10, (0.0, 0.0))
    w.g(70, 1 if closed else 0)
    each = widths is not None and len(set(widths)) > 1
    if widths is not None and not each:
        w.fixed4(40, widths[0][0])
        w.fixed4(41, widths[0][1])
    for i, p in enumerate(pts):
        w.g(0, "VERTEX")
        w.g(8, w.layer(e.get("layer", "0")))
        _xyz(w, 10, p)
        if each:
            w.fixed4(40, widths[i][0])
            w.fixed4(41, widths[i][1])
    w.g(0, "SEQEND")
    w.g(8, w.layer(e.get("layer", "0")))


def _turn(a):
    r = math.fmod(float(a), 360.0)
    return r + 360.0 if r < 0 else r


def _solid(w, doc, e, q):
    w.g(0, "SOLID")
    _common(w, doc, e)
    for i, p in enumerate(q):
        _xyz(w, 10 + i, p)


def _convex(Q):
    """Whether the polygon ``Q`` is convex: it turns the same way at every corner and
    once round in all (a star turns one way but twice)."""
    n = len(Q)
    signs = set()
    turn = 0.0
    for i in range(n):
        a, b, c = Q[i], Q[(i + 1) % n], Q[(i + 2) % n]
        u = (b[0] - a[0], b[1] - a[1])
        v = (c[0] - b[0], c[1] - b[1])
        z = u[0] * v[1] - u[1] * v[0]
        if abs(z) > 1e-12:
            signs.add(z > 0)
        turn += math.atan2(z, u[0] * v[0] + u[1] * v[1])
    return len(signs) <= 1 and abs(abs(turn) - 2.0 * math.pi) < 1e-6


def _triangles(Q):
    """Ear-clipping triangulation of a simple polygon, as index triples into ``Q``."""
    idx = list(range(len(Q)))
    area = sum(Q[i][0] * Q[(i + 1) % len(Q)][1] - Q[(i + 1) % len(Q)][0] * Q[i][1]
               for i in range(len(Q)))
    ccw = area >= 0

    def cross(o, a, b):
        return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])

    def inside(p, a, b, c):
        d1, d2, d3 = cross(a, b, p), cross(b, c, p), cross(c, a, p)
        return (d1 >= 0 and d2 >= 0 and d3 >= 0) if ccw else (d1 <= 0 and d2 <= 0 and d3 <= 0)

    out = []
    guard = 0
    while len(idx) > 3 and guard < 10 * len(Q) * len(Q):
        guard += 1
        n = len(idx)
        for k in range(n):
            i0, i1, i2 = idx[k - 1], idx[k], idx[(k + 1) % n]
            a, b, c = Q[i0], Q[i1], Q[i2]
            z = cross(a, b, c)
            if (z > 0) != ccw or z == 0:
                continue
            if any(inside(Q[j], a, b, c) for j in idx if j not in (i0, i1, i2)):
                continue
            out.append((i0, i1, i2))
            del idx[k]
            break
        else:
            # No ear (a self-touching outline): fan out what is left.
            out += [(idx[0], idx[j], idx[j + 1]) for j in range(1, len(idx) - 1)]
            return out
    if len(idx) == 3:
        out.append(tuple(idx))
    return out


def _fill(w, doc, e, Q):
    """A filled region as SOLID entities: one for a triangle or a convex quadrilateral,
    else one per triangle of the region."""
    Q = [tuple(map(float, q[:2])) for q in Q]
    if len(Q) > 3 and math.hypot(Q[0][0] - Q[-1][0], Q[0][1] - Q[-1][1]) < 1e-12:
        Q = Q[:-1]
    n = len(Q)
    if n < 3:
        if n:
            _solid(w, doc, e, [Q[min(i, n - 1)] for i in (0, 1, 2, 2)])
        return
    if n == 3:
        _solid(w, doc, e, [Q[0], Q[1], Q[2], Q[2]])
    elif n == 4 and _convex(Q):
        _solid(w, doc, e, [Q[0], Q[1], Q[3], Q[2]])
    elif _convex(Q):
        for j in range(1, n - 1):
            _solid(w, doc, e, [Q[0], Q[j], Q[j + 1], Q[j + 1]])
    else:
        for i, j, k in _triangles(Q):
            _solid(w, doc, e, [Q[i], Q[j], Q[k], Q[k]])


def _entity(w, doc, e):
    t = e["type"]
    if t == "line":
        w.g(0, "LINE")
        _common(w, doc, e)
        _xyz(w, 10, e["p1"])
        _xyz(w, 11, e["p2"])
    elif t == "circle":
        w.g(0, "CIRCLE")
        _common(w, doc, e)
        _xyz(w, 10, e["c"])
        w.fixed4(40, e["r"])
    elif t == "arc":
        w.g(0, "ARC")
        _common(w, doc, e)
        _xyz(w, 10, e["c"])
        w.fixed4(40, e["r"])
        w.fixed4(50, _turn(e["a0"]))
        w.fixed4(51, _turn(e["a1"]))
    elif t == "pline":
        _pline(w, doc, e, geom.P(e["pts"]).reshape(-1, 2), bool(e.get("closed", False)),
               geom.widths(e))
    elif t in ("ellipse", "spline"):
        pts = geom.points(e, 144)
        with np.errstate(over="ignore"):    # ends 2e308 apart are no closed curve
            closed = len(pts) > 2 and math.hypot(*(pts[0] - pts[-1])) < 1e-9
        _pline(w, doc, e, pts[:-1] if closed else pts, closed)
    elif t == "point":
        w.g(0, "POINT")
        _common(w, doc, e)
        _xyz(w, 10, e["p"])
    elif t == "text":
        _text(w, doc, e, e)
    elif t in ("dim", "leader", "hatch"):
        for piece in annotate.graphics(e, doc.get("dimstyle")):
            kind, data = piece[0], piece[1]
            if kind == "line":
                pts = geom.P(data).reshape(-1, 2)
                if len(pts) == 2:
                    _entity(w, doc, {**e, "type": "line", "p1": list(pts[0]), "p2": list(pts[1])})
                elif len(pts) > 2:
                    _pline(w, doc, e, pts, False)
            elif kind == "solid":
                Q = geom.P(data).reshape(-1, 2)
                n = len(Q)
                order = (0, 1, 2, 2) if n == 3 else (0, 1, 3, 2)
                _solid(w, doc, e, [Q[min(i, n - 1)] for i in order])
            elif kind == "fill":
                _fill(w, doc, e, geom.P(data).reshape(-1, 2))
            elif kind == "text":
                _text(w, doc, e, data)


_R12_SIGNS = {"\u2300": "%%c", "\u00b0": "%%d", "\u00b1": "%%p"}
_JUSTIFY = {"left": 0, "center": 1, "right": 2}


def _r12_text(s):
    """A text line as R12 writes it: the diameter, degree and plus-minus signs as their
    %% codes, a percent sign just before one as "%%%" (a reader took "5%%%c" for "5%c");
    the other characters as they are (the group writer encodes them)."""
    out = []
    for c in s:
        code = _R12_SIGNS.get(c)
        if code is None:
            out.append(c)
            continue
        n = 0
        while out and out[-1] == "%":
            out.pop()
            n += 1
        out.append("%%%" * n + code)
    return "".join(out)


def _text(w, doc, e, t):
    s = str(t.get("text", ""))
    if not s:
        return
    h = float(t.get("h", 3.5))
    ang = float(t.get("angle", 0.0))
    j = _JUSTIFY.get(t.get("align", "left"), 0)
    base = t.get("base", "bottom")
    a = math.radians(ang)
    up = np.array([-math.sin(a), math.cos(a)])
    p0 = geom.P(t["p"])
    for k, line in enumerate(letterface.lines(s)):
        p = p0 - 1.6 * h * k * up
        if base == "middle":
            p = p - 0.5 * h * up
        elif base == "top":
            p = p - h * up
        w.g(0, "TEXT")
        _common(w, doc, e)
        _xyz(w, 10, p)
        w.fixed3(40, h)
        w.g(1, _r12_text(line))
        if ang != 0 or w.sheet:
            w.fixed3(50, ang)
        if j != 0:
            w.g(72, j)
            _xyz(w, 11, p)


def _not_finite(v):
    """Whether the record or list ``v`` holds a number that is not finite, at any depth."""
    todo = [v]
    while todo:
        v = todo.pop()
        if isinstance(v, float):
            if not math.isfinite(v):
                return True
        elif isinstance(v, dict):
            todo.extend(v.values())
        elif isinstance(v, (list, tuple)):
            todo.extend(v)
    return False


_PLAIN = (str, int, bool, type(None))


def _plainly_finite(e):
    """True when ``e`` is a record of texts, whole numbers, finite floats and flat lists of
    numbers with a finite sum: then it holds no number that is not finite. False means
    only that :func:`_not_finite` must look (a nested list, a sum that overflows, a value of
    another kind); a usual entity is passed five times faster than by that walk."""
    if type(e) is not dict:
        return False
    for v in e.values():
        t = type(v)
        if t is list or t is tuple:
            try:
                if not math.isfinite(sum(v)):
                    return False
            except (TypeError, OverflowError):
                return False
        elif t is float:
            if not math.isfinite(v):
                return False
        elif t not in _PLAIN:
            return False
    return True


def check_finite(path, entities):
    """Refuse, before anything is written to ``path``, entities of which one holds a
    number that is not finite (a typed 1e400, a hand-edited NaN): no drawing file can
    hold it, and a picture would leave the entity out. Raises ValueError "{path} could
    not be written: the {type} (entity {n} of the drawing) holds a number that is not
    finite; the old file is kept" (or "nothing was written")."""
    for n, e in enumerate(entities, 1):
        if not _plainly_finite(e) and _not_finite(e):
            raise refusal(path, "the %s (entity %d of the drawing) holds a number that is not "
                          "finite" % (_kind_of(e), n))


#: What a damaged record of a document raises while it is drawn or written: a value of
#: another kind than its key holds (a text for a number, a list for a point, a colour
#: text that is none), a key missing, a whole number beyond the floats.
DAMAGE = (KeyError, ValueError, TypeError, IndexError, AttributeError, OverflowError)


def _kind_of(e):
    kind = e.get("type") if isinstance(e, dict) else None
    return kind if isinstance(kind, str) else "entity"


def box(e):
    """``geom.bbox`` of entity ``e`` as two points (a list of numbers where a list of
    points belongs gives no box of two points and raises ValueError)."""
    lo, hi = geom.bbox(e)
    return np.asarray(lo, dtype=float).reshape(2), np.asarray(hi, dtype=float).reshape(2)


def refusal(path, what):
    """The ValueError of a drawing file not written: "{path} could not be written:
    {what}; the old file is kept" (or "nothing was written")."""
    path = os.fspath(path)
    kept = "the old file is kept" if os.path.lexists(path) else "nothing was written"
    return ValueError("%s could not be written: %s; %s" % (path, what, kept))


def damaged(path, e, n):
    """The refusal of entity number ``n`` (from 1) that could not be drawn or written."""
    return refusal(path, "the %s (entity %d of the drawing) cannot be drawn: it or its layer "
                   "holds a value of the wrong form" % (_kind_of(e), n))


def write(doc, space, path, entities=None, extents=None, own_from=0, tables=None,
          renamed=None):
    """Write a space of a document (or the given entities) to an R12 DXF file in
    millimetres; returns the number of entities written.

    Entities on layers that are off are written too: the layer's flag keeps them
    hidden. ``extents`` ((x0, y0), (x1, y1)), when given, are written as the
    drawing's extents (a sheet's paper), else the box round the entities. Texts go
    out in the code page :data:`CODE_PAGE` declares, characters outside it as
    \\U+XXXX escapes (every letter beyond ASCII when the bytes would read as UTF-8),
    each group value on one line. Entities from ``own_from`` on are
    the document's own (those before, the part's pieces of a sheet): one whose values
    have the wrong form is refused naming it (:func:`damaged`), a layer so too, before
    the file is touched.

    ``tables``, when given, is ``(layers, linetypes)``: the fixed tables of a drawing
    sheet written on its own (``drawing.save_dxf``), rows of (name, colour index,
    linetype name) and of (name, description, pattern elements in mm), written in
    place of the document's layers and linetypes. The file then takes the sheet's
    plain form: $INSBASE first in the header after the version, group codes without
    padding, line feeds, floats in their shortest form ("0.0"), coordinates, lengths
    and arc angles with 4 decimals, text heights and angles with 3 (every text with
    its angle). Otherwise lines end in CR LF. The drafted entities' layers then follow
    the sheet's own, those the entities use.

    Every layer keeps a name of its own in the file (:func:`layer_names`); a list given
    as ``renamed`` is filled with (layer name, name in the file) of the document's layers
    written otherwise than in their own letters.
    """
    d = Doc.ensure(doc)
    ents = list(d["spaces"].get(space, [])) if entities is None else list(entities)
    check_finite(path, ents[own_from:])   # counted as the document's own are
    check_finite(path, ents[:own_from])
    if extents is not None:
        lo, hi = (np.asarray(x, dtype=float).reshape(2) for x in extents)
    elif ents:
        boxes = []
        for i, e in enumerate(ents):
            try:
                with np.errstate(over="ignore", invalid="ignore"):
                    b = box(e)
            except DAMAGE:
                if i < own_from:
                    raise
                raise damaged(path, e, i - own_from + 1) from None
            if not (np.isfinite(b[0]).all() and np.isfinite(b[1]).all()):
                # finite numbers whose extent is none (a text of a huge height)
                n = i - own_from + 1 if i >= own_from else i + 1
                raise refusal(path, "the %s (entity %d of the drawing) reaches beyond the range "
                              "of numbers" % (_kind_of(e), n))
            boxes.append(b)
        lo = np.min([b[0] for b in boxes], axis=0)
        hi = np.max([b[1] for b in boxes], axis=0)
    else:
        lo, hi = np.zeros(2), np.ones(2)
    sheet = tables is not None
    if sheet:
        # the sheet's own layers first; then the document's that its drafted entities use
        fixed = [str(row[0]) for row in tables[0]]
        used = {e.get("layer", "0") for e in ents[own_from:] if isinstance(e, dict)}
        doc_layers = [lay for lay in d["layers"] if isinstance(lay, dict)
                      and lay.get("name") in used]
    else:
        fixed, doc_layers = [], d["layers"]
    try:
        names = fixed + [lay["name"] for lay in doc_layers]
        names += sorted({str(e.get("layer", "0")) for e in ents if isinstance(e, dict)}
                        - set(names))
        dxf_names, renamed_now = layer_names(names)
    except DAMAGE:
        bad = next((lay for lay in doc_layers if not isinstance(lay, dict) or "name" not in lay),
                   None)
        raise refusal(path, "the layer %r holds a value of the wrong form" % (bad,)) from None
    if renamed is not None:
        renamed[:] = [(name, dxf_names[name]) for name in renamed_now if name not in fixed]
    w = _W(sheet, dxf_names)
    g = w.g
    head = [(0, "SECTION"), (2, "HEADER"), (9, "$ACADVER"), (1, "AC1009")]
    units = [(9, "$INSUNITS"), (70, 4), (9, "$MEASUREMENT"), (70, 1)]
    box_of = [(9, "$EXTMIN"), (10, float(lo[0])), (20, float(lo[1])), (9, "$EXTMAX"),
              (10, float(hi[0])), (20, float(hi[1]))]
    if sheet:
        head += [(9, "$INSBASE"), (10, 0.0), (20, 0.0), (30, 0.0)] + box_of + units
    else:
        head += units + box_of
    head += [(9, "$LTSCALE"), (40, float(d.get("ltscale", 1.0))), (9, "$DWGCODEPAGE"),
             (3, CODE_PAGE[0]), (0, "ENDSEC")]
    for code, value in head:
        g(code, value)
    layers = []
    if sheet:
        linetypes = list(tables[1])
        layers = [(dxf_names[str(name)], int(colour), linetype, 0)
                  for name, colour, linetype in tables[0]]
        if doc_layers:
            have = {row[0] for row in linetypes}
            linetypes += [(_LT_NAMES[name], name, items) for name, items in Doc.LINETYPES.items()
                          if _LT_NAMES[name] not in have]
    else:
        linetypes = [(_LT_NAMES[name], name, items) for name, items in Doc.LINETYPES.items()]
    for lay in doc_layers:
        try:
            name = dxf_names[lay["name"]]
            c = _colour_no(lay.get("colour", 7))
            lt = _LT_NAMES.get(lay.get("linetype", "Continuous"), "CONTINUOUS")
        except DAMAGE:
            raise refusal(path, "the layer %r holds a value of the wrong form"
                          % (lay.get("name") if isinstance(lay, dict) else lay,)) from None
        # a layer that is off has its colour negative; 4 is the flag of a locked one
        layers.append((name, c if lay.get("on", True) else -c, lt,
                       4 if lay.get("locked", False) else 0))
    g(0, "SECTION")
    g(2, "TABLES")
    g(0, "TABLE")
    g(2, "LTYPE")
    g(70, len(linetypes))
    for name, description, items in linetypes:
        g(0, "LTYPE")
        g(2, name)
        g(70, 0)
        g(3, description)
        g(72, 65)
        g(73, len(items))
        # a continuous line's pattern length is the whole number 0
        g(40, float(sum(abs(x) for x in items)) if items else 0)
        for x in items:
            g(49, float(x))
    g(0, "ENDTAB")
    g(0, "TABLE")
    g(2, "LAYER")
    g(70, len(layers))
    for name, colour, linetype, flags in layers:
        g(0, "LAYER")
        g(2, name)
        g(70, flags)
        g(62, colour)
        g(6, linetype)
    g(0, "ENDTAB")
    for code, value in ((0, "TABLE"), (2, "STYLE"), (70, 1), (0, "STYLE"), (2, "STANDARD"),
                        (70, 0), (40, 0.0), (41, 1.0), (50, 0.0), (71, 0), (42, 3.5),
                        (3, "isocp.shx"), (4, ""), (0, "ENDTAB")):
        g(code, value)
    g(0, "ENDSEC")
    g(0, "SECTION")
    g(2, "ENTITIES")
    for i, e in enumerate(ents):
        if i < own_from:
            _entity(w, d, e)
            continue
        mark = len(w.out)
        try:
            _entity(w, d, e)
        except DAMAGE:
            del w.out[mark:]
            raise damaged(path, e, i - own_from + 1) from None
    g(0, "ENDSEC")
    g(0, "EOF")
    text = w.text()
    data = (text if sheet else text.replace("\n", "\r\n")).encode(CODE_PAGE[1])
    if not data.isascii() and _is_utf8(data):
        # readers take bytes that are UTF-8 as UTF-8 whatever the header says ("\xc2\xa9"
        # would read as one letter): such a file gets its letters as escapes
        data = "".join(c if c < "\x80" else "\\U+%04X" % ord(c)
                       for c in data.decode(CODE_PAGE[1])).encode("ascii")
    _atomic.write_bytes(path, data)
    return len(ents)


# --- reading: groups, records, sections -------------------------------------------------------

#: The characters of text :func:`_pairs` splits into lines at a time: the lines of the
#: whole file at once cost some 25 times the file's size.
_CHUNK = 1 << 18


def _pairs(text):
    """(code, value) group pairs of a DXF text; lines end at CR LF, LF or CR.

    The text is split a part of about :data:`_CHUNK` characters at a time, each part
    ending at a line end, so that only the lines of one part are held at once."""
    n_text = len(text)
    start = 0
    carry = []      # a code line whose value line is in the next part
    first = 1       # the number of the first line of this part, counted from 1
    codes = {}
    while start < n_text:
        end = text.find("\n", start + _CHUNK) + 1
        if end <= 0:
            end = text.find("\r", start + _CHUNK) + 1
        if end <= 0:
            end = n_text
        part = text[start:end]
        start = end
        lines = part.replace("\r\n", "\n").replace("\r", "\n").split("\n")
        del part
        if lines[-1] == "" and (start < n_text or text.endswith(("\n", "\r"))):
            lines.pop()
        if carry:
            lines[:0] = carry
        n = len(lines) - len(lines) % 2
        carry = lines[n:]
        for i in range(0, n, 2):
            s = lines[i]
            code = codes.get(s)
            if code is None:
                try:
                    code = int(s)
                except ValueError:
                    raise DXFError("line " + str(first + i) + ": a group code was expected, "
                                   "not '" + s[:30] + "'") from None
                if len(codes) < 1024:
                    codes[s] = code
            yield code, lines[i + 1]
        first += n


class _Raw:
    """One DXF entity: its type and its group codes in order."""

    __slots__ = ("kind", "codes")

    def __init__(self, kind):
        self.kind = kind
        self.codes = []

    def get(self, code, default=None):
        for c, v in self.codes:
            if c == code:
                return v
        return default

    def f(self, code, default=0.0):
        """Group ``code`` as a number; absent or blank gives ``default``, a text that is no
        finite number ("0,5", "1.#INF") fails naming the record, as :func:`_num`."""
        v = self.get(code)
        if v is None or not v.strip():
            return default
        return _num(self, v)

    def all(self, code):
        return [v for c, v in self.codes if c == code]


def _records(text, unclosed=None):
    """The records of a DXF text as (section name, record) pairs in file order, each
    given once it is complete (its next group 0 read, or the text ended); a section's
    opening comes as (its name, None). When the text runs out inside a section (no
    ENDSEC, no EOF) and ``unclosed`` is a list, that section's name is appended to it:
    the records read up to there have been given all the same, but for one the cut
    falls inside (:func:`_cut_inside`)."""
    sec = None
    cur = None
    cur_sec = None
    expect_name = False
    shared = {}     # one copy of each short pair (a z of 0, a flag) for all records
    for pair in _pairs(text):
        code, value = pair
        if code == 0:
            if cur is not None:
                yield cur_sec, cur
                cur = None
            v = value.strip()
            if v == "SECTION":
                expect_name = True
            elif v == "ENDSEC":
                sec = None
            elif v == "EOF":
                return
            elif sec is not None:
                cur, cur_sec = _Raw(v), sec
            continue
        if code == 2 and expect_name:
            sec = value.strip()
            expect_name = False
            yield sec, None
            if sec == "HEADER":
                cur, cur_sec = _Raw("HEADER"), sec
            continue
        if cur is not None:
            if len(value) < 4:
                pair = shared.setdefault(pair, pair)
            cur.codes.append(pair)
    if cur is not None and not (sec is not None and _cut_inside(text, cur)):
        yield cur_sec, cur
    if sec is not None and unclosed is not None:
        unclosed.append(sec)


#: The groups a whole record of each kind the reader takes holds (its points, sizes,
#: angles, text, block name); the reader's defaults stand in for any it lacks.
_NEEDED = {
    "LINE": (10, 20, 11, 21),
    "CIRCLE": (10, 20, 40),
    "ARC": (10, 20, 40, 50, 51),
    "POINT": (10, 20),
    "VERTEX": (10, 20),
    "LWPOLYLINE": (90,),
    "TEXT": (10, 20, 40, 1),
    "ATTRIB": (10, 20, 40, 1, 2),
    "MTEXT": (10, 20, 40, 1),
    "ELLIPSE": (10, 20, 11, 21, 40, 41, 42),
    "SPLINE": (70, 71, 72, 73, 74),
    "SOLID": (10, 20, 11, 21, 12, 22, 13, 23),
    "TRACE": (10, 20, 11, 21, 12, 22, 13, 23),
    "3DFACE": (10, 20, 11, 21, 12, 22, 13, 23),
    "HATCH": (2, 70, 91, 98),
    "INSERT": (2, 10, 20),
    "DIMENSION": (2, 10, 20, 70),
}

#: (count group, counted group) pairs of the kinds whose points a count announces.
_COUNTED = {
    "LWPOLYLINE": ((90, 10), (90, 20)),
    "SPLINE": ((72, 40), (73, 10), (73, 20), (74, 11), (74, 21)),
}


def _cut_inside(text, r):
    """Whether the text, cut short inside a section, broke off inside its last record
    ``r``: its last line ended by no line end (a number cut to its first digits, or a
    group code without its value), the record's last group the x of a point whose y
    never came, or the record without a group of :data:`_NEEDED` or fewer points than a
    count of :data:`_COUNTED` announces (a cut between two groups). Such a record came in
    with the rest of a value, a point or a size at 0, or some of its points."""
    if not text.endswith(("\n", "\r")):
        return True
    if r.codes and 10 <= r.codes[-1][0] <= 18:
        return True
    codes = [c for c, _ in r.codes]
    if any(c not in codes for c in _NEEDED.get(r.kind, ())):
        return True
    for count, counted in _COUNTED.get(r.kind, ()):
        try:
            n = int(r.get(count))
        except (TypeError, ValueError):
            return True
        if codes.count(counted) < n:
            return True
    return False


def _sections(text, unclosed=None):
    """Section name to its raw records, in file order (:func:`_records`)."""
    out = {}
    for sec, r in _records(text, unclosed):
        recs = out.setdefault(sec, [])
        if r is not None:
            recs.append(r)
    return out


#: the sections :func:`read` takes records from; a file that ends inside one is cut short
_READ_SECTIONS = ("HEADER", "TABLES", "BLOCKS", "ENTITIES")


def _header_var(raw, name):
    """The stripped value of a header variable, or None."""
    take = False
    for c, v in raw.codes:
        if c == 9:
            take = v.strip() == name
        elif take:
            return v.strip()
    return None


def _xy(r, k=10):
    """The point of groups k and k + 10 (0.0 for a missing coordinate)."""
    return np.array([r.f(k), r.f(k + 10)])


def _ocs_flip(r):
    """Whether the extrusion direction points down (group 230 below 0)."""
    return r.f(230, 1.0) < 0


_MT_ARG = re.compile(r"\\[ACFHQTWfhcqtwaSp][^;]*;")
# "\\", "\{" and "\}" stand for a backslash and braces; they are set aside while the
# codes are taken out
_MT_ESCAPE = re.compile(r"\\([\\{}])")
_ESCAPED = {"\\": "\x01", "{": "\x02", "}": "\x03"}
# a stack: "\S", its upper part, "/" (a fraction), "#" (a diagonal one) or "^" (a
# tolerance), its lower part, ";"; "\/", "\#" and "\^" stand for themselves. Like
# every code with an argument it ends at the first semicolon, so that no try to match
# it reads further than that.
_MT_STACK = re.compile(r"\\S([^;]*);")
_MT_PARTS = re.compile(r"((?:\\.|[^\\/#^])*)[/#^](.*)", re.S)
_MT_LITERAL = re.compile(r"\\([/#^])")
_STACK_MARK = "\x00"
_AFTER_DIGIT = re.compile(r"(?<=\d)\x00")
_MT_FLAG = re.compile(r"\\[LlOoKk]")
# the %% codes of a text: the diameter, degree and plus-minus signs, a percent sign, and
# underline, overline and strike-through switched on and off (which a plain text drops)
_PERCENT = re.compile(r"%%([cCdDpPuUoOkK%])")
_PERCENT_CODES = {"c": "\u00d8", "d": "\u00b0", "p": "\u00b1", "%": "%", "u": "", "o": "", "k": ""}


# one UTF-16 unit, a surrogate pair of two (a character beyond the basic plane), or a
# character of a multi-byte code page; in one pattern, so that what one escape gives (a
# backslash written "\\U+005C") never starts another
_ESCAPED_CHAR = re.compile(
    r"\\U\+([dD][89abAB][0-9A-Fa-f]{2})\\U\+([dD][c-fC-F][0-9A-Fa-f]{2})"
    r"|\\U\+([0-9A-Fa-f]{4})|\\M\+([1-5])([0-9A-Fa-f]{4})")
_MBCS_CODEC = {1: "cp932", 2: "cp950", 3: "cp949", 4: "johab", 5: "gb2312"}


def _char(m):
    if m.group(4) is not None:
        try:
            return bytes.fromhex(m.group(5)).decode(_MBCS_CODEC[int(m.group(4))])
        except (UnicodeDecodeError, LookupError):
            return m.group(0)
    if m.group(3) is not None:
        n = int(m.group(3), 16)
        # half of a surrogate pair alone is no character: no window, picture or file can
        # show it, so the escape stays as written
        return m.group(0) if 0xD800 <= n <= 0xDFFF else chr(n)
    hi, lo = int(m.group(1), 16), int(m.group(2), 16)
    return chr(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00))


def _chars(s):
    """``s`` with its characters written as \\U+XXXX or \\M+nXXXX decoded."""
    return _ESCAPED_CHAR.sub(_char, s) if "\\" in s else s


def _name_value(s):
    """A table entry's name, or the name a record refers to, without surrounding blanks and
    with its characters written as \\U+XXXX or \\M+nXXXX (outside the file's code page)
    decoded."""
    s = (s or "").strip()
    if "\\" in s:
        s = _chars(s)
    return s


def _stack(m):
    """A stack in plain text: "upper/lower" (a part left empty, as in a superscript, gives
    the other alone), after a mark that :func:`_text_value` makes a space after a digit;
    nothing for a stack without a separator."""
    parts = _MT_PARTS.fullmatch(m.group(1))
    if parts is None:
        return ""
    top, bottom = (_MT_LITERAL.sub(r"\1", g).strip() for g in parts.groups())
    return _STACK_MARK + (top + "/" + bottom if top and bottom else top + bottom)


def _single_line_value(s):
    """The value of a TEXT or ATTRIB record: characters written as \\U+XXXX or \\M+nXXXX
    decoded and the %% codes read; such a record knows no MTEXT codes, so braces,
    backslashes and "\\P" stand for themselves (a path "C:\\temp\\Plan" or a text
    "Bore {A}" came back from an exported drawing changed)."""
    s = _chars(s)
    if "%%" in s:
        s = _PERCENT.sub(lambda m: _PERCENT_CODES[m.group(1).lower()], s)
    return s


def _text_value(s):
    """MTEXT codes taken out: characters written as \\U+XXXX or \\M+nXXXX (files
    in a code page) decoded (a backslash or brace so written stands for itself),
    paragraphs and column breaks as line breaks, stacks (fractions and tolerances) as
    "upper/lower", set off by a space after a digit ("1 1/2"), formatting (paragraph
    indents and alignment included) dropped, and an escaped backslash or brace as that
    character."""
    s = _MT_ESCAPE.sub(lambda m: _ESCAPED[m.group(1)], s)
    if "\\" in s:
        # a backslash or brace written as its escape is that character, no code
        s = _ESCAPED_CHAR.sub(lambda m: "".join(_ESCAPED.get(c, c) for c in _char(m)), s)
    s = s.replace("\\P", "\n").replace("\\N", "\n").replace("\\~", " ")
    # a code with an argument ends at a semicolon: none starts after the last one, and
    # trying each code there to the end of the text took a time growing with its square
    end = s.rfind(";") + 1
    s = _MT_STACK.sub(_stack, s[:end]) + s[end:]
    end = s.rfind(";") + 1
    s = _MT_ARG.sub("", s[:end]) + s[end:]
    s = _MT_FLAG.sub("", s)
    s = s.replace("{", "").replace("}", "")
    if _STACK_MARK in s:
        s = _AFTER_DIGIT.sub(" ", s).replace(_STACK_MARK, "")
    if "%%" in s:
        s = _PERCENT.sub(lambda m: _PERCENT_CODES[m.group(1).lower()], s)
    for c, mark in _ESCAPED.items():
        s = s.replace(mark, c)
    return s


def _num(r, text):
    """A finite number read without fall-back; a text that is none (an infinity or NaN
    included) fails naming the record."""
    try:
        x = float(text)
        if math.isfinite(x):
            return x
    except (TypeError, ValueError):
        pass
    raise DXFError(f"A {r.kind} record holds '{str(text).strip()[:30]}' where a number "
                   f"belongs: the file is damaged or not a DXF drawing.")


def _int(r, code, default=0):
    """A flag group read as an integer; absent or empty gives ``default``."""
    v = r.get(code)
    if v is None or not v.strip():
        return default
    try:
        return int(v)
    except ValueError:
        raise DXFError(f"A {r.kind} record holds '{v.strip()[:30]}' in group {code} where a "
                       f"whole number belongs: the file is damaged or not a DXF drawing.") from None


def _vertex_flags(r):
    """A VERTEX record's flags (group 70); 0 when absent or not a whole number."""
    try:
        return int(r.get(70) or 0)
    except ValueError:
        return 0


class _Beyond(ArithmeticError):
    """A record whose numbers give a result beyond the float range; :func:`read` tells
    the file and the record's kind (given here, or by the record being converted)."""


def _finite(v, far):
    """Whether every number in ``v`` (an entity, or a value of one) is finite, and the
    sweep of an entity from its angle a0 to a1 too; a finite number too large for the
    drawing's sums to stay finite is put into the list ``far``."""
    t = type(v)
    if t is dict:
        if "a0" in v and "a1" in v and not math.isfinite(v["a1"] - v["a0"]):
            return False
        items = v.values()
    elif t is list or t is tuple:
        items = v
    elif isinstance(v, float):
        items = (float(v),)
    else:
        return True
    for x in items:
        tx = type(x)
        if tx is float or tx is int:
            if not -_SAFE <= x <= _SAFE:
                try:
                    x = float(x)
                except OverflowError:   # a whole number beyond the floats (a colour)
                    return False
                if not math.isfinite(x):
                    return False
                far.append(x)
        elif tx is not str and tx is not bool and not _finite(x, far):
            return False
    return True


_SAFE = commands._SAFE


def _fits(e):
    """Whether entity ``e`` has finite numbers and draws within the floats: a text's box
    (a huge height or a place near the end of the float range gives one beyond it) and,
    where a number is large, the extent of every other kind by the drawing's own rule, so
    that a project saved with what was brought in opens again (a circle at 1e308 of
    radius 1e308 reaches beyond the floats)."""
    far = []
    if not _finite(e, far):
        return False
    if e.get("type") == "text":
        return bool(np.isfinite(annotate.text_box(e)).all())
    return not far or commands.finite_geometry(e)


# --- reading: entity conversion --------------------------------------------------------------

def _wide(props, pts, bulges, closed, widths, per_turn=72):
    """A polyline with widths ((start, end) of each vertex's segment, mm) as one "pline"
    that keeps them: "width" when every width is the same, else "widths"; its arc
    segments (bulges) become points along them, ``per_turn`` a turn, their widths
    running evenly from the segment's start to its end."""
    n = len(pts)
    out_pts, out_w = [], []
    for j in range(n):
        w0, w1 = widths[j] if j < len(widths) else (0.0, 0.0)
        bu = bulges[j] if j < len(bulges) else 0.0
        last = j == n - 1 and not closed
        arc = [] if last or abs(bu) < 1e-12 else _bulged({}, [pts[j], pts[(j + 1) % n]], [bu],
                                                         False)
        if arc and arc[0]["type"] == "arc":
            a = arc[0]
            along = _arc_points(a["c"], a["r"], a["a0"], a["a1"], True, per_turn) if bu > 0 \
                else _arc_points(a["c"], a["r"], a["a1"], a["a0"], False, per_turn)
            m = len(along) - 1
            for i, p in enumerate(along[:-1]):
                # the vertex as it stands, then the points along the arc
                out_pts.append(pts[j] if i == 0 else [float(p[0]), float(p[1])])
                out_w.append([w0 + (w1 - w0) * i / m, w0 + (w1 - w0) * (i + 1) / m])
        else:
            out_pts.append(pts[j])
            out_w.append([w0, w1])
    e = {**props, "type": "pline", "pts": out_pts, "closed": closed}
    if all(a == out_w[0][0] and b == a for a, b in out_w):
        e["width"] = out_w[0][0]
    else:
        e["widths"] = out_w
    return [e]


def _bulged(props, pts, bulges, closed, widths=None, per_turn=72):
    """A polyline; one with arc segments (bulges) becomes lines and arcs, unless it has
    widths (:func:`_wide`, its arcs ``per_turn`` points a turn)."""
    if len(pts) < 2:
        return []
    if widths and any(a > 0 or b > 0 for a, b in widths):
        return _wide(props, pts, bulges, closed, widths, per_turn)
    if not any(abs(b) > 1e-12 for b in bulges):
        return [{**props, "type": "pline", "pts": pts, "closed": closed}]
    n = len(pts)
    out = []
    for j in range(n if closed else n - 1):
        a = np.array(pts[j], dtype=float)
        b = np.array(pts[(j + 1) % n], dtype=float)
        bu = bulges[j] if j < len(bulges) else 0.0
        chord = math.hypot(*(b - a))
        if abs(bu) < 1e-12 or chord < 1e-12:
            out.append({**props, "type": "line", "p1": geom.as_pts(a), "p2": geom.as_pts(b)})
            continue
        th = 4.0 * math.atan(bu)
        r = chord / (2.0 * math.sin(abs(th) / 2.0))
        m = (a + b) / 2.0
        u = (b - a) / chord
        nrm = np.array([-u[1], u[0]])
        h = r * abs(math.cos(abs(th) / 2.0))
        s = 1.0 if (th > 0) == (abs(th) < math.pi) else -1.0
        c = m + nrm * h * s
        a0, a1 = geom.angle_of(c, a), geom.angle_of(c, b)
        if th < 0:
            a0, a1 = a1, a0
        out.append({**props, "type": "arc", "c": geom.as_pts(c), "r": float(r), "a0": a0, "a1": a1})
    return out


def _bspline_array(ctrl, deg, knots, n=12, weights=None):
    """Points along the B-spline of ``ctrl`` (de Boor), ``n`` per knot span, as an array
    of rows x, y.

    The points are found together, a block of them at a time: each blending step of de
    Boor's algorithm is one array operation over the block (the same arithmetic, point by
    point, as the scalar algorithm). With ``weights`` (one for each control point) the
    curve is rational: the weighted points x w, y w, w are blended so, then divided by
    their weight."""
    P = ctrl if isinstance(ctrl, np.ndarray) else np.array([[float(c[0]), float(c[1])] for c in ctrl])
    if weights is not None:
        w = np.asarray(weights, dtype=np.float64)[:, None]
        P = np.hstack((P * w, w))
    m = len(P)
    p = max(1, min(int(deg), m - 1))
    if len(knots) == m + p + 1:
        U = [float(x) for x in knots]
    else:
        U = [0.0] * (p + 1) + [i / (m - p) for i in range(1, m - p)] + [1.0] * (p + 1)
    t0, t1 = U[p], U[m]
    count = max(2, n * (m - p))
    U = np.array(U)
    t = t0 + (t1 - t0) * np.arange(count, dtype=np.float64) / (count - 1)
    t[-1] = t1
    s = np.minimum(np.maximum(np.searchsorted(U, t, side="right") - 1, p), m - 1)
    out = np.empty((count, P.shape[1]))
    j = np.arange(p + 1)[:, None]
    block = max(1, _BSPLINE_BLOCK // (p + 1))
    for lo in range(0, count, block):
        sb, tb = s[lo:lo + block], t[lo:lo + block]
        d = P[j + (sb - p)]                  # (p + 1, points, 2): d[j] = P[j + s - p]
        for r in range(1, p + 1):
            jr = j[r:]
            left = U[jr + (sb - p)]
            den = U[jr + 1 + (sb - r)] - left
            zero = den == 0
            a = np.where(zero, 0.0, (tb - left) / np.where(zero, 1.0, den))[:, :, None]
            d[r:] = (1.0 - a) * d[r - 1:-1] + a * d[r:]
        out[lo:lo + block] = d[p]
    if weights is not None:
        return out[:, :2] / out[:, 2:]
    return out


def _bspline(ctrl, deg, knots, n=12, weights=None):
    """Points (x, y) along the B-spline of ``ctrl`` (de Boor), ``n`` per knot span, rational
    with ``weights`` (:func:`_bspline_array`)."""
    xs, ys = _bspline_array(ctrl, deg, knots, n, weights).T.tolist()
    return list(zip(xs, ys))


#: The points that the curves of one drawing are sampled with in full, however small its
#: file is (:func:`_resolution`).
SAMPLE_POINTS = 200_000


def _resolution(r, spent, full):
    """The share (at most 1) of the ``full`` points of record ``r``'s curves that they are
    sampled with. The drawing's curves take their points in full from a store of
    :data:`SAMPLE_POINTS`, or one point for 24 bytes of the file if that is more
    (``spent[1]``, which this takes from); once it is used up, each record takes as many
    as one for 32 bytes of its own (8 at least), so that the points take memory in
    proportion to the file's size."""
    if len(spent) < 2 or full <= 0:
        return 1.0
    if full <= spent[1]:
        spent[1] -= full
        return 1.0
    return min(1.0, max(8, _record_size(r) // 32) / full)


def _per_span(r, spans, n, spent):
    """The points a knot span of the record ``r``'s B-splines is sampled with: ``n``, or
    fewer (:func:`_resolution`), one at least."""
    return max(1, int(n * _resolution(r, spent, n * max(1, spans))))


#: The control points times parameters that one array step of :func:`_bspline` holds.
_BSPLINE_BLOCK = 1 << 18

#: The most blending steps of de Boor's algorithm that the B-splines of one drawing may
#: take to sample: a spline of degree p costs p (p + 1) / 2 steps a point, so a few
#: thousand control points of a high degree would hold the reader for hours.
MAX_SPLINE_STEPS = 200_000_000


def _spline_cost(r, m, deg, n, spent):
    """Count against ``spent`` (a one-item list) the steps that sampling ``m`` control
    points of degree ``deg`` with ``n`` points a span takes; refuse the drawing beyond
    :data:`MAX_SPLINE_STEPS`."""
    p = max(1, min(deg, m - 1))
    spent[0] += max(2, n * (m - p)) * p * (p + 1) // 2
    if spent[0] > MAX_SPLINE_STEPS:
        raise DXFError(f"The drawing's B-splines take more than {MAX_SPLINE_STEPS} steps to "
                       f"sample (a {r.kind} record among them has a spline of degree {p} "
                       f"with {m} control points): it is not read.")


def _convert(r, k, layers, recs, i, spent=None):
    """The entities one raw record stands for (and how many records it used); ``spent``
    counts the drawing's B-spline steps (see :func:`_spline_cost`)."""
    if spent is None:
        spent = [0]
    kind = r.kind
    name = (r.get(8) or "0").strip()
    layer = layers[name] if name in layers else (_name_value(name) or "0")
    props = {"layer": layer}
    c62 = r.get(62)
    if c62 is not None:
        try:
            n = int(c62)
        except ValueError:
            n = None
        if n is not None and n not in (0, 256):
            props["colour"] = abs(n)
    lt = r.get(6)
    if lt is not None:
        got = _LT_BACK.get(lt.strip().upper())
        if got is not None:
            props["linetype"] = got
    flip = _ocs_flip(r)

    def X(p):
        x, y = float(p[0]) * k, float(p[1]) * k
        return [-x if flip else x, y]

    def ang(a):
        return (180.0 - a) % 360.0 if flip else a

    def ent(t, **geo):
        return {**props, "type": t, **geo}

    if kind == "LINE":
        return [ent("line", p1=[r.f(10) * k, r.f(20) * k], p2=[r.f(11) * k, r.f(21) * k])], 1
    if kind == "CIRCLE":
        return [ent("circle", c=X(_xy(r)), r=r.f(40) * k)], 1
    if kind == "ARC":
        a0, a1 = ang(r.f(50)), ang(r.f(51))
        if flip:
            a0, a1 = a1, a0
        return [ent("arc", c=X(_xy(r)), r=r.f(40) * k, a0=a0, a1=a1)], 1
    if kind == "POINT":
        return [ent("point", p=[r.f(10) * k, r.f(20) * k])], 1
    if kind == "LWPOLYLINE":
        xs, bulges, widths = [], [], []
        wide = False
        for c, v in r.codes:
            if c == 10:
                xs.append(v)
                bulges.append(0.0)
                widths.append(None)
            elif c == 42 and bulges:
                bulges[-1] = _num(r, v)
            elif (c == 40 or c == 41) and widths:
                w = abs(_num(r, v)) * k
                s, e = widths[-1] or (0.0, 0.0)
                widths[-1] = (w, e) if c == 40 else (s, w)
                wide = wide or w > 0
        pts = [X((_num(r, x), _num(r, y))) for x, y in zip(xs, (v for c, v in r.codes if c == 20))]
        del xs
        const = abs(r.f(43)) * k
        if wide or const > 0:
            widths = [w or (const, const) for w in widths]
        else:
            widths = None
        closed = bool(_int(r, 70) & 1)
        per_turn = 72
        if widths:
            arcs = sum(1 for b in bulges if abs(b) > 1e-12)
            # a point and its widths: twice the memory of a point
            per_turn = max(16, int(72 * _resolution(r, spent, 2 * 73 * arcs)))
        return _bulged(props, pts, [-b if flip else b for b in bulges], closed, widths,
                       per_turn), 1
    if kind == "POLYLINE":
        flags = _int(r, 70)
        pts, bulges, widths = [], [], []
        s0, e0 = abs(r.f(40)) * k, abs(r.f(41)) * k
        j = i + 1
        while j < len(recs) and recs[j].kind == "VERTEX":
            j += 1
        vertices = recs[i + 1:j]
        # a spline-fit polyline keeps its spline's frame (vertices flagged 16) beside the
        # curve's own vertices: the frame is not drawn
        frame = [_vertex_flags(v) & 16 for v in vertices]
        if not all(frame):
            vertices = [v for v, f in zip(vertices, frame) if not f]
        for v in vertices:
            pts.append(X(_xy(v)))
            b = v.f(42)
            bulges.append(-b if flip else b)
            ws, we = v.f(40, None), v.f(41, None)
            widths.append((s0 if ws is None else abs(ws) * k, e0 if we is None else abs(we) * k))
        if j < len(recs) and recs[j].kind == "SEQEND":
            j += 1
        used = j - i
        if flags & 80:
            return [], used
        return _bulged(props, pts, bulges, bool(flags & 1), widths), used
    if kind in ("TEXT", "ATTRIB"):
        if kind == "ATTRIB" and _int(r, 70) & 1:
            # an invisible attribute (a part number, a code) is data of the block, not drawn
            return [], 1
        h = r.f(40, 2.5) * k
        s = _single_line_value(r.get(1) or "")
        h_al = _int(r, 72)
        v_al = _int(r, 73 if kind == "TEXT" else 74)
        p = _xy(r, 11) if (h_al or v_al) and r.get(11) is not None else _xy(r)
        align = {0: "left", 1: "center", 2: "right", 4: "center"}.get(h_al, "left")
        base = {2: "middle", 3: "top"}.get(v_al, "bottom")
        if h_al == 4:
            base = "middle"
        a = r.f(50)
        if h_al in (3, 5) and r.get(11) is not None:
            # aligned or fitted: the text runs along its baseline from the first point to
            # the second; it is kept centred between them, along their direction
            p0, p1 = _xy(r), _xy(r, 11)
            p = [p0[0] * 0.5 + p1[0] * 0.5, p0[1] * 0.5 + p1[1] * 0.5]
            dx, dy = p1[0] * 0.5 - p0[0] * 0.5, p1[1] * 0.5 - p0[1] * 0.5
            if dx or dy:
                a = math.degrees(math.atan2(dy, dx))
            align = "center"
        e = ent("text", p=X(p), text=s, h=h, angle=ang(a), align=align)
        if base != "bottom":
            e["base"] = base
        return ([e] if s else []), 1
    if kind == "MTEXT":
        h = r.f(40, 2.5) * k
        s = _text_value("".join(r.all(3)) + (r.get(1) or ""))
        att = _int(r, 71, 1)
        align = ("left", "center", "right")[(att - 1) % 3]
        base = ("top", "middle", "bottom")[(att - 1) // 3] if 1 <= att <= 9 else "top"
        # the insertion point and the direction (group 11) are world coordinates; only
        # the rotation (group 50) is measured in the object's own plane
        a = ang(r.f(50))
        if r.get(11) is not None:
            a = math.degrees(math.atan2(r.f(21), r.f(11)))
        e = ent("text", p=[r.f(10) * k, r.f(20) * k], text=s, h=h, angle=a, align=align,
                base=base)
        return ([e] if s else []), 1
    if kind == "ELLIPSE":
        # Centre and axis are world coordinates; a downward extrusion only reverses the
        # direction in which the parameter runs.
        a0 = math.degrees(r.f(41, 0.0))
        a1 = math.degrees(r.f(42, 2.0 * math.pi))
        if not (math.isfinite(a0) and math.isfinite(a1)):
            raise _Beyond(kind)
        if flip:
            a0, a1 = -a1, -a0
        e = ent("ellipse", c=[r.f(10) * k, r.f(20) * k], major=[r.f(11) * k, r.f(21) * k],
                ratio=r.f(40, 1.0))
        if abs(geom.sweep(a0, a1) - 360.0) > 1e-6:
            e["a0"], e["a1"] = a0, a1
        return [e], 1
    if kind == "SPLINE":
        # Spline points are world coordinates, whatever the normal.
        fit = list(zip(r.all(11), r.all(21)))
        closed = bool(_int(r, 70) & 1)
        if len(fit) >= 2:
            pts = [[x * k, y * k] for x, y in ((_num(r, a), _num(r, b)) for a, b in fit)]
            return [ent("spline", pts=pts, closed=closed)], 1
        xs = r.all(10)
        m = min(len(xs), sum(1 for c, _ in r.codes if c == 20))
        if m >= 2:
            deg = _int(r, 71, 3)
            P = np.empty((m, 2))
            P[:, 0] = [_num(r, v) for v in xs[:m]]
            del xs
            P[:, 1] = [_num(r, v) for v in r.all(20)[:m]]
            knots = [_num(r, v) for v in r.all(40)]
            # a rational spline (a circle or conic made a spline) weighs its control points
            # (group 41, one each); no weight, or all the same, is the plain B-spline
            weights = [_num(r, v) for v in r.all(41)]
            if len(weights) != m or len(set(weights)) == 1 or min(weights) <= 0:
                weights = None
            n = _per_span(r, m - max(1, min(deg, m - 1)), 12, spent)
            _spline_cost(r, m, deg, n, spent)
            pts = (_bspline_array(P, deg, knots, n, weights) * k).tolist()
            return [ent("pline", pts=pts, closed=closed)], 1
        return [], 1
    if kind in ("SOLID", "TRACE", "3DFACE"):
        q = [X(_xy(r, c)) for c in (10, 11, 12, 13)]
        # a solid's or trace's corners go across it in turn (the third beside the first);
        # a face's go round it
        uniq = []
        for p in (q if kind == "3DFACE" else (q[0], q[1], q[3], q[2])):
            if not uniq or math.hypot(p[0] - uniq[-1][0], p[1] - uniq[-1][1]) > 1e-12:
                uniq.append(p)
        return ([ent("hatch", loops=[uniq], pattern="solid")] if len(uniq) >= 3 else []), 1
    if kind == "HATCH":
        if _int(r, 70) != 1:
            return [], 1
        loops = [[X(p) for p in lp] for lp in _hatch_loops(r, spent) if len(lp) >= 3]
        return ([ent("hatch", loops=loops, pattern="solid")] if loops else []), 1
    return [], 1


def _arc_points(c, rad, a0, a1, ccw, n_per_turn=72):
    """Points along an arc from angle a0 to a1 (degrees), counter-clockwise or not."""
    if not math.isfinite(a1 - a0):
        raise _Beyond()
    sw = (a1 - a0) % 360.0 if ccw else -((a0 - a1) % 360.0)
    if abs(sw) < 1e-12 and abs(a1 - a0) > 1e-12:
        sw = 360.0 if ccw else -360.0
    n = max(2, int(math.ceil(abs(sw) / 360.0 * n_per_turn)) + 1)
    t = np.radians(a0 + sw * np.linspace(0.0, 1.0, n))
    return [(c[0] + rad * math.cos(a), c[1] + rad * math.sin(a)) for a in t]


def _chain(edges):
    """One loop's points from its edges' point lists, each turned to run on from the
    one before (files do not always keep the edges' directions), the end point of
    each edge left to the next."""
    if not edges:
        return []
    E = [list(e) for e in edges if e]

    def d(p, q):
        return math.hypot(p[0] - q[0], p[1] - q[1])
    if len(E) > 1 and min(d(E[0][0], E[1][0]), d(E[0][0], E[1][-1])) < \
            min(d(E[0][-1], E[1][0]), d(E[0][-1], E[1][-1])):
        E[0].reverse()
    out = []
    for j, e in enumerate(E):
        if j and d(E[j - 1][-1], e[-1]) < d(E[j - 1][-1], e[0]):
            e.reverse()
        out += e[:-1]
    return out


def _hatch_loops(r, spent=None):
    """The boundary loops of a HATCH record as point lists (drawing units, OCS); ``spent``
    counts B-spline steps as in :func:`_convert`.

    Polyline paths give their vertices (bulges sampled as arcs); edge paths
    chain their edges, lines by their starts and arcs, ellipses and splines
    by points along them. Reading stops at the pattern data after the paths.

    Curves take 72 points a turn (arcs, ellipses, bulges) and 32 a knot span (splines),
    or fewer (:func:`_resolution`), down to 16 a turn and two a span."""
    if spent is None:
        spent = [0]
    codes = r.codes
    n = len(codes)
    curves = spans = 0
    for c, v in codes:
        if (c == 72 and v.strip() in ("2", "3")) or c == 42:
            curves += 1
        elif c == 96:
            try:
                spans += max(0, int(v))
            except ValueError:
                pass
    res = _resolution(r, spent, 73 * curves + 32 * spans)
    per_turn = max(16, int(72 * res))
    per_span = max(2, int(32 * res))
    i = 0
    while i < n and codes[i][0] != 91:
        i += 1
    if i >= n:
        return []
    try:
        count = int(codes[i][1])
    except ValueError:
        return []
    i += 1

    def take(code, default=None):
        nonlocal i
        if i < n and codes[i][0] == code:
            v = codes[i][1]
            i += 1
            return v
        return default

    def num(code, default=0.0):
        v = take(code)
        return default if v is None else _num(r, v)

    def many(code):
        # a count of items to come, each of which takes at least one group: a count
        # beyond the groups left is damage, read only as far as the groups go
        return max(0, min(int(num(code, 0)), n - i))

    def skip_to(*wanted):
        nonlocal i
        while i < n and codes[i][0] not in wanted:
            i += 1

    loops = []
    for _ in range(count):
        skip_to(92)
        if i >= n:
            break
        flags = int(_num(r, take(92)))
        pts = []
        if flags & 2:
            has_bulge = int(num(72, 0))
            closed = int(num(73, 1))
            m = many(93)
            verts, bulges = [], []
            for _ in range(m):
                skip_to(10)
                if i >= n:
                    break
                x = num(10)
                y = num(20)
                verts.append((x, y))
                bulges.append(num(42) if has_bulge and i < n and codes[i][0] == 42 else 0.0)
            for j, a in enumerate(verts):
                if j == len(verts) - 1 and not closed:
                    pts.append(a)
                    break
                b = verts[(j + 1) % len(verts)]
                bu = bulges[j]
                if abs(bu) < 1e-12:
                    pts.append(a)
                    continue
                for e in _bulged({}, [list(a), list(b)], [bu], False):
                    if e["type"] != "arc":  # a bulge between two points in one place
                        pts.append(a)
                        continue
                    pts += _arc_points(e["c"], e["r"], e["a0"], e["a1"], True, per_turn)[:-1] \
                        if bu > 0 else _arc_points(e["c"], e["r"], e["a1"], e["a0"], False,
                                                   per_turn)[:-1]
        else:
            m = many(93)
            edges = []
            for _ in range(m):
                skip_to(72)
                if i >= n:
                    break
                kind = int(num(72, 0))
                if kind == 1:
                    x0, y0 = num(10), num(20)
                    edges.append([(x0, y0), (num(11), num(21))])
                elif kind == 2:
                    c = (num(10), num(20))
                    rad = num(40)
                    a0, a1 = num(50), num(51)
                    ccw = int(num(73, 1))
                    if not ccw:
                        a0, a1 = 360.0 - a0, 360.0 - a1
                    edges.append(_arc_points(c, rad, a0, a1, bool(ccw), per_turn))
                elif kind == 3:
                    c = np.array([num(10), num(20)])
                    M = np.array([num(11), num(21)])
                    ratio = num(40, 1.0)
                    a0, a1 = num(50), num(51, 360.0)
                    ccw = int(num(73, 1))
                    if not ccw:
                        a0, a1 = 360.0 - a0, 360.0 - a1
                    minor = ratio * np.array([-M[1], M[0]])
                    edges.append([tuple(float(x) for x in c + u * M + v * minor)
                                  for u, v in _arc_points((0.0, 0.0), 1.0, a0, a1, bool(ccw),
                                                                   per_turn)])
                elif kind == 4:
                    deg = int(num(94, 3))
                    rational = int(num(73, 0))
                    num(74, 0)
                    nk = many(95)
                    nc = many(96)
                    knots = [num(40) for _ in range(nk)]
                    ctrl, weights = [], []
                    for _ in range(nc):
                        ctrl.append((num(10), num(20)))
                        if i < n and codes[i][0] == 42:
                            try:
                                weights.append(float(take(42)))
                            except ValueError:
                                rational = 0    # a weight that is no number: read unweighted
                    # a rational edge weighs its control points, as a SPLINE does
                    if not (rational and len(weights) == len(ctrl) >= 2
                            and len(set(weights)) > 1
                            and all(math.isfinite(w) and w > 0 for w in weights)):
                        weights = None
                    # fit data (R2010 on) starts with its own group 97, which the
                    # count of source objects after the edges also uses
                    nf = 0
                    if i + 1 < n and codes[i][0] == 97:
                        nxt = codes[i + 1][0]
                        if nxt == 11 or (nxt == 97 and int(_num(r, codes[i][1])) == 0):
                            nf = many(97)
                    fit = [(num(11), num(21)) for _ in range(nf)]
                    if len(ctrl) >= 2:
                        _spline_cost(r, len(ctrl), deg, 32, spent)
                        edges.append(_bspline(ctrl, deg, knots, n=per_span, weights=weights))
                    elif len(fit) >= 2:
                        edges.append(fit)
            pts = _chain(edges)
        skip_to(97)
        refs = many(97)
        for _ in range(refs):
            take(330)
        loops.append([[float(x), float(y)] for x, y in pts])
    return loops


# --- reading: files and blocks ---------------------------------------------------------------

def _lw(v):
    """A DXF lineweight (hundredths of a millimetre) in millimetres; 0.25 by default."""
    try:
        n = int(v)
    except (TypeError, ValueError):
        return 0.25
    try:
        return n / 100.0 if n > 0 else 0.25
    except OverflowError:
        raise _Beyond("LAYER") from None


def _scale_xy(p, sx, sy):
    return [float(p[0]) * sx, float(p[1]) * sy]


def _place(e, base, at, sx, sy, rot):
    """A block's entity placed by an INSERT: shifted by -base, scaled, turned, moved to at."""
    e1 = geom.move(e, -geom.P(base))
    if abs(sx - sy) < 1e-12:
        if abs(sx - 1.0) > 1e-12:
            e1 = geom.scale(e1, (0.0, 0.0), abs(sx))
        if sx < 0:
            e1 = geom.mirror(geom.mirror(e1, (0.0, 0.0), (0.0, 1.0)), (0.0, 0.0), (1.0, 0.0))
            if e1["type"] == "text":
                # the two mirrors turn the block half a turn; a mirror keeps a text's angle
                e1["angle"] = (float(e.get("angle", 0.0)) + 180.0) % 360.0
    else:
        e1 = _scale_apart(e1, sx, sy)
    if rot != 0:
        e1 = geom.rotate(e1, (0.0, 0.0), rot)
    return geom.move(e1, at)


def _flip_x(e):
    """``e`` seen from below its plane: mirrored in the y axis, a text's direction too."""
    out = geom.mirror(e, (0.0, 0.0), (0.0, 1.0))
    if out["type"] == "text":
        out["angle"] = (180.0 - float(e.get("angle", 0.0))) % 360.0
    return out


_KEEP = ("layer", "colour", "linetype", "lineweight")


def _scaled_angle(a, sx, sy):
    """The direction (degrees, 0 to 360) of a text's baseline at angle ``a`` once scaled by
    ``sx`` along x and ``sy`` along y: it runs along the lines drawn with it. A baseline
    along an axis stays on it (reversed where that scale is negative)."""
    t = math.radians(a)
    c, s = math.cos(t), math.sin(t)
    if abs(c) < 1e-15:
        c = 0.0
    if abs(s) < 1e-15:
        s = 0.0
    return math.degrees(math.atan2(sy * s, sx * c)) % 360.0


def _scale_apart(e, sx, sy):
    """``e`` scaled by ``sx`` along x and ``sy`` along y about the origin.

    Lines and polylines stay lines and polylines (a closed polyline comes back
    open, its first point repeated at its end); texts and points move, a
    text's height taking |sy| and its baseline the scaled direction; hatches
    keep their loops scaled; circles, arcs, ellipses and splines become
    polylines through their scaled samples.
    """
    t = e["type"]
    if t == "line":
        return {**e, "p1": _scale_xy(e["p1"], sx, sy), "p2": _scale_xy(e["p2"], sx, sy)}
    if t == "pline":
        lines = geom.to_lines(e)
        for ln in lines:
            ln["p1"] = _scale_xy(ln["p1"], sx, sy)
            ln["p2"] = _scale_xy(ln["p2"], sx, sy)
        if len(lines) == 1:
            return lines[0]
        if not lines:
            return {**e, "pts": [_scale_xy(p, sx, sy) for p in e["pts"]]}
        return {**e, "type": "pline", "pts": [lines[0]["p1"]] + [ln["p2"] for ln in lines],
                "closed": False}
    if t in ("text", "point"):
        out = {**e, "p": _scale_xy(e["p"], sx, sy)}
        if t == "text":
            out["h"] = float(e.get("h", 3.5)) * abs(sy)
            out["angle"] = _scaled_angle(float(e.get("angle", 0.0)), sx, sy)
        return out
    if t == "hatch":
        return {**e, "loops": [[_scale_xy(p, sx, sy) for p in lp] for lp in e["loops"]]}
    pts = geom.points(e)
    whole = abs(geom.sweep(e.get("a0", 0.0), e.get("a1", 360.0)) - 360.0) < 1e-9
    closed = t == "circle" or (t == "ellipse" and whole) or bool(e.get("closed", False))
    if closed and len(pts) > 2:
        pts = pts[:-1]
    return {**{k: e[k] for k in _KEEP if k in e}, "type": "pline",
            "pts": [_scale_xy(p, sx, sy) for p in pts], "closed": closed}


#: Records that draw nothing themselves (parts of others, or not shown).
_SILENT = frozenset(("VERTEX", "SEQEND", "ATTDEF", "VIEWPORT", "BLOCK", "ENDBLK"))

#: The record kinds :func:`_convert` reads.
_READ = frozenset(("LINE", "CIRCLE", "ARC", "POINT", "LWPOLYLINE", "POLYLINE", "TEXT", "ATTRIB",
                   "MTEXT", "ELLIPSE", "SPLINE", "SOLID", "TRACE", "3DFACE", "HATCH"))


def _left_out_kind(r):
    """What a record that gave no entity counts as when the drawing is read: "pattern
    hatch", "mesh" (a polygon or polyface mesh), the record's kind for kinds not read,
    or None (nothing drawn was lost: an empty text, a degenerate shape, a part of
    another record)."""
    kind = r.kind
    if kind == "HATCH":
        return "pattern hatch" if _int(r, 70) != 1 else None
    if kind == "POLYLINE":
        return "mesh" if _int(r, 70) & 80 else None
    if kind in _READ or kind in _SILENT:
        return None
    return kind if re.fullmatch(r"[A-Z0-9_]{1,40}", kind) else "unknown"


# a line ends at CR LF, LF or CR, as in :func:`_pairs`
_HEAD_VERSION = re.compile(rb"\$ACADVER[ \t]*(?:\r\n|\r|\n)[ \t]*1[ \t]*(?:\r\n|\r|\n)[ \t]*AC(\d{4})")
_HEAD_PAGE = re.compile(rb"\$DWGCODEPAGE[ \t]*(?:\r\n|\r|\n)[ \t]*3[ \t]*(?:\r\n|\r|\n)"
                        rb"[ \t]*([A-Za-z0-9_-]{1,20})")
_BOM = b"\xef\xbb\xbf"


def _code_page(name):
    """The Python codec of a $DWGCODEPAGE name (ANSI_1252, DOS850, ISO8859-2), or None."""
    name = name.upper()
    special = {"ANSI_936": "gbk", "ANSI_1361": "johab"}
    m = re.fullmatch(r"(ANSI_|DOS)(\d{3,4})|ISO8859-(\d{1,2})", name)
    if name in special:
        codec = special[name]
    elif m and m.group(2):
        codec = "cp" + m.group(2)
    elif m:
        codec = "iso8859_" + m.group(3)
    else:
        return None
    try:
        codecs.lookup(codec)
    except LookupError:
        return None
    return codec


def _is_utf8(data):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def _decode(data):
    """The text of a DXF file's bytes: UTF-8 when they are that, whatever the header
    says (programs write UTF-8 under a declared ANSI_1252 as often as not). Bytes that
    are not UTF-8 are read, for a release before 2007 (AC1021), in the code page the
    header names ($DWGCODEPAGE), else, or when it names none or one not known, as
    Windows-1252. A UTF-8 byte order mark before bytes that are not UTF-8 is dropped."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        pass
    if data.startswith(_BOM):
        data = data[len(_BOM):]
    head = data[:262144]
    ver = _HEAD_VERSION.search(head)
    page = _HEAD_PAGE.search(head)
    codec = None
    if page and not (ver and int(ver.group(1)) >= 1021):
        codec = _code_page(page.group(1).decode("ascii"))
    return data.decode(codec or "cp1252", errors="replace")


#: The most memory one reading takes, as a multiple of the file's size: records are
#: converted as they are read, each sampled curve takes points in proportion to the
#: size of its record, and block copies are counted against :data:`MIN_ROOM` or this
#: many times the file's size, whichever is larger.
MEMORY_FACTOR = 20

#: The memory (bytes) that the copies of blocks one drawing places may take however
#: small its file is.
MIN_ROOM = 64_000_000

_MB = 1_000_000


def _free_memory():
    """About how many bytes this process may still take (the free memory of the machine,
    and the room left under its address-space limit), or None when neither is known."""
    free = []
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    free.append(int(line.split()[1]) * 1024)
                    break
    except (OSError, ValueError, IndexError):
        pass
    try:
        import resource
        soft = resource.getrlimit(resource.RLIMIT_AS)[0]
    except (ImportError, OSError, ValueError):
        soft = -1
    if soft not in (-1, getattr(resource, "RLIM_INFINITY", -1)):
        used = 0
        try:
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmSize:"):
                        used = int(line.split()[1]) * 1024
                        break
        except (OSError, ValueError, IndexError):
            pass
        free.append(max(0, soft - used))
    return min(free) if free else None


def _check_room(path, size):
    """Refuse, before it is read, a file that the memory free now cannot hold the reading of
    (:data:`MEMORY_FACTOR` times its size)."""
    need = MEMORY_FACTOR * size
    free = _free_memory()
    if free is not None and need > free:
        raise DXFError(f"{os.path.basename(os.fspath(path))} ({size / _MB:.1f} MB) can take up "
                       f"to {need / _MB:.0f} MB of memory to read, and about {free / _MB:.0f} "
                       f"MB are free: it is not read; close other programs, or split the "
                       f"drawing into smaller files.")


def _out_of_memory(path, size):
    return DXFError(f"The memory ran out while {os.path.basename(os.fspath(path))} "
                    f"({size / _MB:.1f} MB) was read: nothing was brought in; close other "
                    f"programs, or split the drawing into smaller files.")


_ENTITIES_AT = re.compile(r"\n[ \t]*2[ \t]*\r?\n[ \t]*ENTITIES[ \t]*\r?\n")
_ENDSEC_AT = re.compile(r"\n[ \t]*0[ \t]*\r?\n[ \t]*ENDSEC[ \t]*(?:\r?\n|$)")


def _declared(text):
    """Refuse, before the records are read, a drawing whose SPLINE entities declare
    (degree, group 71; control points, 73; fit points, 74) more B-spline steps than
    :data:`MAX_SPLINE_STEPS` even at one point a span: found by their AcDbSpline
    part in the ENTITIES section, without reading the rest."""
    m = _ENTITIES_AT.search(text)
    if m is None:
        return
    e = _ENDSEC_AT.search(text, m.end())
    end = e.start() if e else len(text)
    spent = 0
    at = text.find("AcDbSpline", m.end(), end)
    while at >= 0:
        lines = text[at:at + 800].splitlines()[1:41]
        got = {}
        for c, v in zip(lines[::2], lines[1::2]):
            c = c.strip()
            if c == "0":
                break
            if c in ("71", "73", "74") and c not in got:
                try:
                    got[c] = int(v)
                except ValueError:
                    break
        deg, count, fit = got.get("71", 3), got.get("73", 0), got.get("74", 0)
        if count >= 2 and fit < 2 and deg >= 1:
            p = max(1, min(deg, count - 1))
            spent += max(2, count - p) * p * (p + 1) // 2
            if spent > MAX_SPLINE_STEPS:
                raise DXFError(f"The drawing's B-splines take more than {MAX_SPLINE_STEPS} "
                               f"steps to sample (a SPLINE record among them has a spline of "
                               f"degree {p} with {count} control points): it is not read.")
        at = text.find("AcDbSpline", at + 10, end)


def _record_size(r):
    """About the bytes a record takes in its file."""
    return sum(len(v) for _, v in r.codes) + 6 * len(r.codes) + len(r.kind) + 4


def _cost(e):
    """About the bytes an entity record takes in memory."""
    n = 0
    pts = e.get("pts")
    if pts is not None:
        n = len(pts)
    loops = e.get("loops")
    if loops is not None:
        n = sum(len(lp) for lp in loops)
    return 600 + 120 * n


class _Restart(Exception):
    """A section that the entities need (HEADER, TABLES, BLOCKS) stands after the ENTITIES
    section: the file is read again, its entities converted once all is known."""


#: The records that belong to the record before them in the ENTITIES section.
_FOLLOWERS = frozenset(("VERTEX", "SEQEND"))


def _paper_space(block):
    return block.upper().startswith("*PAPER_SPACE")


def read(path, max_depth=8, left_out=None, exploded=None, frozen=None, paper=None, cut=None,
         unit=None):
    """The entities (mm), layers and unit size (mm per drawing unit) of a DXF file.

    Returns ``(entities, layers, k)``. Block references are placed as copies
    of their blocks' entities, nested up to ``max_depth`` levels; dimensions
    likewise as their drawing blocks ("*D..."). A drawing that would place more
    than :data:`MAX_ENTITIES` entities, or expand more block copies (every array
    cell of every reference, nested ones included, whether it draws anything or
    not), or whose copies would take more memory than :data:`MEMORY_FACTOR` times the
    file's size (at least :data:`MIN_ROOM`), is refused before it is expanded.

    When ``left_out`` is a dict, it counts the drawn records that could not be brought
    in, by kind (see :func:`_left_out_kind`; a dimension without its block is
    "DIMENSION", a block reference whose block is missing or nested deeper than
    ``max_depth`` "INSERT"), those inside blocks once for every copy placed.
    When ``exploded`` is a dict, it counts the dimensions ("DIMENSION") and block
    references ("INSERT") of the drawing that came in as the loose entities of
    their blocks (nested references go with the one they are in). A frozen layer
    (group 70 bit 1), which the document cannot hold as such, comes in off, and
    when ``frozen`` is a list its name is appended to it.

    When ``unit`` is a list, the drawing's unit is appended to it: its $INSUNITS code
    (1 inches, 4 millimetres, 6 metres, ...; an imperial drawing without one, $MEASUREMENT
    0, counts as inches, a metric one as millimetres), or None when the drawing names no
    unit it is read in (its numbers are then taken as millimetres); 0 when it names none
    so but says it measures in imperial units ($INSUNITS 0, or a code not known, with
    $MEASUREMENT 0: its numbers are taken as millimetres all the same).

    Paper space (group 67 set, and the blocks "*Paper_Space...") is never placed in the
    model: when ``paper`` is a dict, it counts the objects of each layout left out, by
    the layout's name.

    A file whose text runs out inside a section (neither ENDSEC nor EOF follows) is
    cut short: the records up to the cut are read, and the record it falls inside (its
    last line without a line end, a point's x without its y, or a group a whole record of
    its kind holds missing, :func:`_cut_inside`) is left out, as is a polyline whose
    vertices no SEQEND ends. When ``cut`` is a list, the section's
    name is appended to it; else a :class:`CutShort` warning names the file and the
    section ("{file} ended early, inside its {section} section ..."). A file cut before
    its ENTITIES section is refused.

    Records are converted as they are read, so that the reading takes at most about
    :data:`MEMORY_FACTOR` times the file's size; a file that the memory free now cannot
    hold so is refused before it is read, and a reading that runs out of memory all the
    same is refused in a DXFError. Only a regular file of at most :data:`SIZE_LIMIT` bytes
    is read (a pipe or a device raises "{path} is not a regular file").
    """
    # a bytes path is the file it names (its name was said as b'...')
    path = os.fsdecode(path)
    name = os.path.basename(path)
    try:
        size = os.stat(path).st_size
    except OSError:
        size = 0        # read_bytes tells what is wrong
    if size <= SIZE_LIMIT:
        _check_room(path, size)
    data = _atomic.read_bytes(path, SIZE_LIMIT)
    if data.startswith(b"AutoCAD Binary DXF"):
        raise DXFError("binary DXF files are not read: save the drawing as an ASCII DXF")
    packed = _filekind.refusal(name, data[:_filekind.HEAD], "a DXF drawing")
    if packed:
        raise DXFError(packed)
    if _DWG.match(data[:6]):
        raise DXFError(f"{name} is a DWG drawing, not a DXF file: save it as DXF in the "
                       f"program that made it, and open that file.")
    size = len(data)
    out_of_memory = False
    try:
        text = _decode(data)
        del data
        if text.startswith("\ufeff"):
            text = text[1:]
        _declared(text)
        again = False
        try:
            got = _read_text(text, name, max_depth, True)
        except _Restart:
            again = True    # read again once the first reading is let go
        if again:
            got = _read_text(text, name, max_depth, False)
    except MemoryError:
        out_of_memory = True
    if out_of_memory:
        # raised here, so that nothing of the reading is held by the error
        raise _out_of_memory(path, size)
    entities, layers, k, counts = got
    for into, key in ((left_out, "left_out"), (exploded, "exploded"), (paper, "paper")):
        if into is not None:
            for what, n in counts[key].items():
                into[what] = into.get(what, 0) + n
    if frozen is not None:
        frozen.extend(counts["frozen"])
    if unit is not None:
        unit.append(counts["unit"])
    if counts["cut"]:
        if cut is not None:
            cut.append(counts["cut"])
        else:
            warnings.warn(f"{name} ended early, inside its {counts['cut']} section (no ENDSEC "
                          f"or EOF follows): the records up to the cut were read, what "
                          f"followed is missing.", CutShort, stacklevel=2)
    return entities, layers, k


#: The version mark that starts a DWG file ("AC1015", "AC1032", ...).
_DWG = re.compile(rb"AC1\d\d\d\Z")


class CutShort(UserWarning):
    """A DXF file whose text ended inside a section: what it held up to there was read."""


def _read_text(text, name, max_depth, stream):
    """The reading of :func:`read` of the decoded ``text``: (entities, layers, k, counts).
    With ``stream`` the records of the ENTITIES section are converted as they come, and
    a section they need that follows them raises :class:`_Restart`; without it they are
    kept and converted at the end. A record whose numbers reach beyond the floats is
    refused naming the file."""
    try:
        with np.errstate(over="ignore", invalid="ignore"):
            return _reading(text, name, max_depth, stream)
    except _Beyond as e:
        kind = e.args[0]
        article = "An" if kind[:1] in "AEIOU" else "A"
        raise DXFError(f"{article} {kind} record in {name} gives a coordinate, size or angle "
                       f"beyond the range of numbers: the file is damaged or not a DXF "
                       f"drawing.") from None


class _LayerNames(dict):
    """The names of a file's LAYER table (stripped) to the layer names its entities are
    to carry. DXF layer names are one whatever their capitals: an entity that names its
    layer otherwise ("WALLS" for the table's "Walls") finds it, the first so written in
    the table."""

    def __init__(self):
        super().__init__()
        self._folded = {}

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        self._folded.setdefault(key.lower(), value)

    def __contains__(self, key):
        return super().__contains__(key) or key.lower() in self._folded

    def __getitem__(self, key):
        try:
            return super().__getitem__(key)
        except KeyError:
            return self._folded[key.lower()]


def _reading(text, name, max_depth, stream):
    """:func:`_read_text` within the float-error state it sets."""
    counts = {"left_out": {}, "exploded": {}, "paper": {}, "frozen": [], "cut": None,
              "unit": None}
    left_out, exploded = counts["left_out"], counts["exploded"]
    k = 1.0
    layers, names = [], _LayerNames()
    blocks = {}
    open_ = None
    records = {}          # block record handle -> its block's name
    layouts = {}          # block record handle -> layout name
    paper_blocks = {}     # paper-space block name -> objects it holds
    paper_active = [0]
    entities = []
    pending = []          # the records of the ENTITIES section not yet converted
    held = []             # without ``stream``: every ENTITIES record
    seen_entities = False
    header_done = False
    unclosed = []
    placed = [0]
    limit = max(MEMORY_FACTOR * len(text), MIN_ROOM)
    room = [limit]
    spent = [0, max(SAMPLE_POINTS, len(text) // 24)]

    def count(n, memory=0):
        placed[0] += n
        room[0] -= memory
        if placed[0] > MAX_ENTITIES:
            raise DXFError(f"The drawing places more than {MAX_ENTITIES} entities (block "
                           f"references arrayed or nested too deeply): it is not read.")
        if room[0] < 0:
            raise DXFError(f"The copies of blocks that {name} places would take more than "
                           f"{limit / _MB:.0f} MB of memory (block references arrayed or "
                           f"nested too deeply): it is not read.")

    # (block name, depth) -> (its entities, the expansions that placing it costs: one
    # per array cell of every reference inside it, nested ones counted through, the
    # memory its entities take, what it leaves out); each block is expanded once per
    # depth, and every placing of it counts in full against the limits, so that a
    # reference arrayed or nested into millions of copies is refused before anything is
    # placed, whether the block draws or not
    made = {}

    def lose(into, what, n=1):
        into[what] = into.get(what, 0) + n

    def expand(recs, depth):
        out = []
        cost = 0
        lost = {}
        i = 0
        while i < len(recs):
            r = recs[i]
            if r.kind not in ("INSERT", "DIMENSION"):
                try:
                    got, used = _convert(r, k, names, recs, i, spent)
                except _Beyond:
                    raise _Beyond(r.kind) from None
                if not all(_fits(e) for e in got):
                    raise _Beyond(r.kind)
                if not got:
                    what = _left_out_kind(r)
                    if what:
                        lose(lost, what)
                count(len(got))
                out += got
                i += max(used, 1)
                continue
            i += 1
            bname = (r.get(2) or "").strip()
            if bname not in blocks or depth >= max_depth:
                lose(lost, r.kind)
                continue
            base, brecs = blocks[bname]
            if r.kind == "DIMENSION":
                # a dimension's drawing is its block, in place, moved by group 12
                base = np.zeros(2)
                sx = sy = 1.0
                rot = 0.0
                cols = rows = 1
                dx = dy = 0.0
                ins = _xy(r, 12)
            else:
                sx, sy, rot = r.f(41, 1.0), r.f(42, 1.0), r.f(50, 0.0)
                cols, rows = max(_int(r, 70, 1), 1), max(_int(r, 71, 1), 1)
                dx, dy = r.f(44, 0.0), r.f(45, 0.0)
                ins = _xy(r)
            # a reference whose extrusion points down is placed in its own plane, whose x
            # axis is the world's -x: the copies placed there are mirrored in the y axis
            flip = r.kind == "INSERT" and _ocs_flip(r)
            if (bname, depth) not in made:
                sub, inner, _memory, inner_lost = expand(_block_records(brecs), depth + 1)
                made[bname, depth] = sub, inner, sum(_cost(e) for e in sub), inner_lost
            sub, inner, memory, inner_lost = made[bname, depth]
            cells = cols * rows
            if depth == 0 and sub and exploded is not None:
                lose(exploded, r.kind)
            for what, n in inner_lost.items():
                lose(lost, what, cells * n)
            count(cells * (1 + inner))
            cost += cells * (1 + inner)
            count(cells * len(sub), cells * memory)
            lay = (r.get(8) or "0").strip() or "0"
            lay = names[lay] if lay in names else _name_value(lay)
            cr, sr = math.cos(math.radians(rot)), math.sin(math.radians(rot))
            for c in range(cols):
                for j in range(rows):
                    ox = c * dx * cr - j * dy * sr
                    oy = c * dx * sr + j * dy * cr
                    at = ins * k + np.array([ox, oy]) * k
                    for e in sub:
                        q = _place(e, base * k, at, sx, sy, rot)
                        if flip:
                            q = _flip_x(q)
                        if not _fits(q):
                            raise _Beyond(r.kind)
                        if q.get("layer") == "0":
                            q["layer"] = lay
                        out.append(q)
        return out, cost, None, lost

    def flush():
        """Convert the ENTITIES records held: a record and those that follow it."""
        if not pending:
            return
        head = pending[0]
        if head.kind != "VIEWPORT" and (head.get(67) or "").strip() == "1":
            # paper space: never in the model
            if head.kind not in _SILENT:
                paper_active[0] += 1
        else:
            got, _cost_, _memory, lost = expand(pending, 0)
            entities.extend(got)
            for what, n in lost.items():
                lose(left_out, what, n)
        pending.clear()

    def take_layer(r):
        v = r.get(2)
        raw = "0" if not v else v.strip()
        lname = _name_value(raw)
        c = r.get(62, "7")
        try:
            cn = int(c) if c.strip() else 7
        except ValueError:
            cn = 7
        lt = (r.get(6) or "CONTINUOUS").strip().upper() or "CONTINUOUS"
        names[raw] = lname
        flags = _int(r, 70)
        if flags & 1:
            counts["frozen"].append(lname)
        layers.append({"name": lname, "colour": abs(cn) or 7,
                       "linetype": _LT_BACK.get(lt) or "Continuous",
                       "lineweight": _lw(r.get(370)), "on": cn >= 0 and not flags & 1,
                       "locked": bool(flags & 4), "plot": (r.get(290) or "").strip() != "0"})

    for sec, r in _records(text, unclosed):
        if sec in ("HEADER", "TABLES", "BLOCKS") and seen_entities and stream:
            raise _Restart()
        if r is None:
            if sec == "ENTITIES":
                seen_entities = True
            continue
        if sec == "ENTITIES":
            seen_entities = True
            if not stream:
                held.append(r)
            elif r.kind in _FOLLOWERS:
                pending.append(r)
            else:
                flush()
                pending.append(r)
            continue
        flush()
        if sec == "HEADER":
            if header_done:
                continue
            header_done = True
            v = _header_var(r, "$INSUNITS")
            if v is not None:
                try:
                    code = int(v)
                except ValueError:
                    code = 0
                k = UNITS_MM.get(code, 1.0)
                if code in UNITS_MM and code != 0:
                    counts["unit"] = code
                elif _header_var(r, "$MEASUREMENT") == "0":
                    counts["unit"] = 0      # unitless, yet measured in imperial units
            elif _header_var(r, "$MEASUREMENT") == "0":
                k = 25.4
                counts["unit"] = 1
            elif _header_var(r, "$MEASUREMENT") == "1":
                counts["unit"] = 4
        elif sec == "TABLES":
            if r.kind == "LAYER":
                take_layer(r)
            elif r.kind == "BLOCK_RECORD":
                records[(r.get(5) or "").strip()] = (r.get(2) or "").strip()
        elif sec == "BLOCKS":
            if r.kind == "BLOCK":
                open_ = ((r.get(2) or "").strip(), _xy(r), [])
            elif r.kind == "ENDBLK":
                if open_ is not None:
                    if _paper_space(open_[0]):
                        paper_blocks[open_[0]] = len(open_[2])
                    else:
                        blocks[open_[0]] = (open_[1], "".join(open_[2]))
                open_ = None
            elif open_ is not None:
                if _paper_space(open_[0]):
                    if r.kind not in _SILENT:
                        open_[2].append(None)
                else:
                    open_[2].append(_record_text(r))
        elif sec == "OBJECTS" and r.kind == "LAYOUT":
            handle, title = _layout(r)
            if handle:
                layouts[handle] = title
    if unclosed and unclosed[0] == "ENTITIES":
        # a polyline the cut falls inside (no SEQEND after its vertices) is left out, as a
        # record cut inside is: it came in without its last vertices
        _drop_cut_polyline(pending if stream else held)
    flush()
    if unclosed and unclosed[0] in _READ_SECTIONS:
        counts["cut"] = unclosed[0]
    if not seen_entities:
        if counts["cut"]:
            raise DXFError(f"{name} ends inside its {counts['cut']} section, before its "
                           f"ENTITIES section: the file is cut short, and nothing was brought "
                           f"in; save or copy the drawing again")
        raise DXFError("no ENTITIES section: this does not look like a DXF drawing")
    if held:
        pending[:] = []
        for r in held:
            if r.kind not in _FOLLOWERS:
                flush()
            pending.append(r)
        held.clear()
        flush()
    # the layouts' names: the LAYOUT objects name the block records of their blocks
    by_block = {blk.upper(): layouts[h] for h, blk in records.items() if h in layouts}
    for blk, n in [("*Paper_Space", paper_active[0])] + list(paper_blocks.items()):
        if n:
            title = by_block.get(blk.upper()) or blk.lstrip("*")
            counts["paper"][title] = counts["paper"].get(title, 0) + n
    return entities, layers, k, counts


def _drop_cut_polyline(recs):
    """Remove from ``recs``, the last ENTITIES records of a file cut short, a POLYLINE
    record and its VERTEX records when no SEQEND ends them."""
    at = len(recs)
    while at > 0 and recs[at - 1].kind == "VERTEX":
        at -= 1
    if at > 0 and recs[at - 1].kind == "POLYLINE":
        del recs[at - 1:]


def _layout(r):
    """(the handle of its block record, its name as one line) of a LAYOUT object: groups
    330 and 1 of its AcDbLayout part."""
    handle = title = None
    part = False
    for c, v in r.codes:
        if c == 100:
            part = v.strip() == "AcDbLayout"
        elif part and c == 1 and title is None:
            title = letterface.one_line(_name_value(v))[:60]
        elif part and c == 330:
            handle = v.strip()
    return handle, title


def _record_text(r):
    """A record as the DXF text of its groups."""
    return "0\n%s\n%s" % (r.kind, "".join("%d\n%s\n" % cv for cv in r.codes))


def _block_records(text):
    """The records of a block kept by :func:`_record_text`: whole records, of a section
    closed after them (a record lacking groups is no cut one there)."""
    return [r for _, r in _records("0\nSECTION\n2\nBLOCK\n" + text + "0\nENDSEC\n")
            if r is not None]


def import_into(doc, space, path, at=(0.0, 0.0), left_out=None, exploded=None, frozen=None,
                paper=None, cut=None, unit=None):
    """Bring a DXF file's entities into ``space`` of ``doc``, adding the file's layers
    that the document lacks; returns the number of entities added. ``left_out``,
    ``exploded``, ``frozen``, ``paper``, ``cut`` and ``unit`` are filled as by
    :func:`read`."""
    entities, layers, _ = read(path, left_out=left_out, exploded=exploded, frozen=frozen,
                               paper=paper, cut=cut, unit=unit)
    return add_drawing(doc, space, entities, layers, at, frozen=frozen)


def add_drawing(doc, space, entities, layers, at=(0.0, 0.0), frozen=None):
    """Add what :func:`read` gave (its entities and layers) to ``space`` of ``doc``,
    moved by ``at``: the file's layers that the document lacks come first, and a
    layer an entity names that neither has is made (white, continuous). Returns the
    number of entities added. The reading can so run on another thread and this
    step on the one that owns the document. ``frozen``, the list of frozen layer
    names :func:`read` filled, is cut down in place to the layers added, those the
    document now has turned off. A shift that takes an entity beyond the floats is
    refused before anything is added (the project saved with it would not open again)."""
    doc = Doc.ensure(doc)
    shift = at is not None and (float(at[0]) != 0.0 or float(at[1]) != 0.0)
    if shift:
        with np.errstate(over="ignore", invalid="ignore"):
            entities = [geom.move(e, at) for e in entities]
        if not all(_fits(e) for e in entities):
            raise ValueError(f"Moved to ({at[0]!r}, {at[1]!r}), the drawing would reach beyond "
                             f"the range of numbers: give a point nearer the origin.")
    have = {lay["name"] for lay in doc["layers"]}
    added = {}
    for lay in layers:
        if lay["name"] not in have:
            doc["layers"].append(lay)
            have.add(lay["name"])
            added[lay["name"]] = lay
    if frozen is not None:
        frozen[:] = [n for n in dict.fromkeys(frozen) if n in added and not added[n]["on"]]
    for e in entities:
        if e["layer"] not in have:
            doc["layers"].append({"name": e["layer"], "colour": 7, "linetype": "Continuous",
                                  "lineweight": 0.25, "on": True, "locked": False, "plot": True})
            have.add(e["layer"])
        Doc.add(doc, space, e)
    return len(entities)
