"""The drafting canvas and its palettes.

They draw entities on a Tk canvas with lineweights, linetypes and layer
colours; they zoom about the pointer and pan. They show the crosshair with
its pick box, object snaps (end, middle, centre, quadrant, intersection,
perpendicular, tangent, nearest, node) with their markers, ortho, polar
tracking and grid snap, window and crossing selection with grips, the
floating command line, the status bar of drafting aids, and the Layers and
Properties palettes.

A :class:`Scene` keeps the canvas items of one entity list between redraws, so
that a pan, a zoom or a change costs what it changes, not the whole drawing.

Everything here works on a drafting document (:mod:`qorvane.draft.doc`) in
millimetres; the drawing workspace (:mod:`qorvane.gui.sheetdesk`) puts it
together with the part's sheet. Everything runs on the Tk main thread,
including the module's font, image and family caches.
"""

import copy
import math
import operator
import os
import re
import time
import tkinter as tk
import tkinter.font as tkfont
from tkinter import ttk

import numpy as np

from qorvane import letterface
from qorvane.draft import annotate, doc as D, geom
from qorvane.gui import widgets
from qorvane.gui.i18n import N_, NC_, decimal_comma, tr, trc
from qorvane.gui.widgets import PAL, Tooltip, WrapLabel, plain_number, px

__all__ = [
    "GHOST", "SNAP_COLOUR", "SNAP_LABEL", "KIND_NAME", "ACI_CHOICES", "PALETTE",
    "SHEET_TOOL_LABEL", "Entity", "kind_label", "drawing_family", "text_image", "mix",
    "tk_dash", "grips", "apply_grip", "DraftCanvas", "Scene", "SnapIndex", "track",
    "CommandLine", "colour_name", "colour_from_name", "lw_text", "lw_from_text",
    "LayersPalette", "PropertiesPalette", "DraftPalette",
]

# ---------------------------------------------------------------------------
# Display tables

#: Preview colour of the drawing workspace (rubber bands, dragged grips, ghosts).
GHOST = "#E0731F"
#: Default colour of the snap marker.
SNAP_COLOUR = "#2EB872"

#: Object snap kind to its label (untranslated).
SNAP_LABEL = {
    "endpoint": N_("Endpoint"),
    "midpoint": N_("Midpoint"),
    "center": N_("Centre"),
    "quadrant": N_("Quadrant"),
    "intersection": N_("Intersection"),
    "perpendicular": N_("Perpendicular"),
    "tangent": N_("Tangent"),
    "nearest": N_("Nearest"),
    "node": N_("Node"),
    "grid": N_("Grid"),
}

#: Entity type to display name; "dim" is translated in the context "cad".
KIND_NAME = {
    "line": N_("Line"),
    "pline": N_("Polyline"),
    "circle": N_("Circle"),
    "arc": N_("Arc"),
    "ellipse": N_("Ellipse"),
    "spline": N_("Spline"),
    "point": N_("Point"),
    "text": N_("Text"),
    "dim": NC_("cad", "Dimension"),
    "leader": N_("Leader"),
    "hatch": N_("Hatch"),
}

# The linetype names, for the catalogue: the palettes show them through tr().
_SHOWN = (N_("Continuous"), N_("Dashed"), N_("Hidden"), N_("Centre"), N_("Phantom"),
          N_("Dotted"), N_("Dash-dot"), N_("Border"))

#: The named colours of colour menus and lists: (ACI number, name).
ACI_CHOICES = [
    (1, N_("Red")), (2, N_("Yellow")), (3, N_("Green")), (4, N_("Cyan")), (5, N_("Blue")),
    (6, N_("Magenta")), (7, N_("White / black")), (8, N_("Dark grey")), (9, N_("Light grey")),
    (30, N_("Orange")), (140, N_("Sky blue")), (200, N_("Purple")),
]

#: The tool palette: (section title, [(key, icon, main), ...]).
PALETTE = [
    (N_("Draw"), [
        ("LINE", "line", True), ("PLINE", "polyline", True), ("CIRCLE", "circle", True),
        ("ARC", "arc", True), ("RECTANG", "rectangle", True), ("POLYGON", "polygon", False),
        ("ELLIPSE", "ellipse", False), ("SPLINE", "spline", False), ("POINT", "point", False),
    ]),
    (N_("Modify"), [
        ("MOVE", "move", True), ("COPY", "d_copy", True), ("TRIM", "trim", True),
        ("OFFSET", "offset", True), ("FILLET", "fillet", True), ("ROTATE", "d_rotate", False),
        ("SCALE", "d_scale", False), ("MIRROR", "mirror", False),
        ("STRETCH", "d_stretch", False), ("ARRAY", "d_array", False),
        ("EXTEND", "d_extend", False), ("CHAMFER", "chamfer", False),
        ("BREAK", "d_break", False), ("JOIN", "d_join", False),
        ("EXPLODE", "d_explode", False), ("MATCHPROP", "matchprop", False),
        ("ERASE", "d_erase", False),
    ]),
    (N_("Annotate"), [
        ("TEXT", "text", True), ("MTEXT", "mtext", True), ("LEADER", "leader", True),
        ("HATCH", "hatch", True), ("DIMLINEAR", "dim_h", False),
        ("DIMALIGNED", "dim_a", False), ("DIMANGULAR", "dim_angle", False),
        ("DIMRADIUS", "dim_r", False), ("DIMDIAMETER", "dim_d", False),
    ]),
    (N_("Part views"), [
        ("sheet:section", "section", True), ("sheet:detail_circle", "detail", True),
        ("sheet:dimension", "dimension", True), ("sheet:update", "rebuild", True),
        ("sheet:detail_rect", "detail_rect", False), ("sheet:detail_free", "detail_free", False),
    ]),
    (N_("Inquiry"), [
        # "LAYERS" is the command's name: the alias "LAYER" has no registry row.
        ("DIST", "d_dist", False), ("AREA", "d_area", False), ("ID", "point", False),
        ("LAYERS", "layers", False), ("PROPERTIES", "properties", False),
        ("zoom", "zoom_extents", False),
    ]),
]

#: Label and help of the palette keys that are not drafting commands.
SHEET_TOOL_LABEL = {
    "sheet:section": (N_("Section view"),
                      N_("Click a view where it should be cut (Shift for a horizontal cut)")),
    "sheet:detail_circle": (N_("Detail view"),
                            N_("Drag out a circle round part of a view: it is drawn again, "
                               "larger")),
    "sheet:detail_rect": (N_("Square or rectangle"),
                          N_("Drag a rectangle round part of a view (Shift for a square)")),
    "sheet:detail_free": (N_("Freehand"), N_("Draw round part of a view with the mouse")),
    "sheet:dimension": (N_("View dimension"),
                        N_("Click two points (or a circle) of a view, then where the dimension "
                           "goes. It follows the part when the part changes")),
    "sheet:update": (N_("Update"), N_("Lay the views out again from the part as it is now")),
    "zoom": (N_("Zoom extents"), N_("Fit everything in the window")),
}

#: The drafting entity record: a mapping of text keys (points as [x, y] in mm).
Entity = dict

# Module state of the lettering, on the Tk main thread only.
_FONT_CACHE = {}
_FAMILY = None
_IMAGES = {}
_PIL_FONTS = {}

# Errors of a malformed entity: such an entity is left out of one question
# (OverflowError: a whole number beyond the floats where a number belongs).
_BAD = (KeyError, ValueError, IndexError, TypeError, ZeroDivisionError, OverflowError)
_BAD_GEOM = (KeyError, ValueError, IndexError, ZeroDivisionError, OverflowError)


def kind_label(kind):
    """The name of a kind of object, translated."""
    if kind == "dim":
        return trc("cad", "Dimension")
    return tr(KIND_NAME.get(kind, kind))


# ---------------------------------------------------------------------------
# Lettering

def drawing_family(root):
    """The family Tk letters drawings with: "osifont", or "" when Tk cannot
    use the font file (texts are then lettered as images). Decided once."""
    global _FAMILY
    if _FAMILY is not None:
        return _FAMILY
    try:
        families = tkfont.families(root)
    except tk.TclError:
        families = ()
    _FAMILY = letterface.FAMILY if letterface.FAMILY in families else ""
    return _FAMILY


def _font(root, size_px, weight="normal"):
    """A cached Tk font of the lettering family, ``size_px`` pixels per em."""
    family = drawing_family(root) or "TkDefaultFont"
    key = (id(root.tk), family, size_px, weight)
    f = _FONT_CACHE.get(key)
    if f is not None:
        return f
    if len(_FONT_CACHE) > 256:
        _FONT_CACHE.clear()
    f = tkfont.Font(root=root, family=family, size=-max(1, int(size_px)), weight=weight)
    _FONT_CACHE[key] = f
    return f


#: The largest em, in pixels, lettered from glyphs; larger letters are drawn as outlines.
LETTER_EM_MAX = 2048

_OUTLINES = {}


def _glyph_outlines(s, em):
    """The closed outlines of the letters of the line ``s`` at an em of ``em`` (drawing
    units), from the baseline's start: a list of k x 2 arrays. They are worked out once
    per text at an em of 100 and scaled (the curves' pieces follow the size asked for:
    at an em of 1e12 they took seconds, at 1e30 for ever)."""
    return [P * (em / 100.0) for P in _glyph_outlines_100(s)]


def _glyph_outlines_100(s):
    hit = _OUTLINES.get(s)
    if hit is not None:
        return hit
    from matplotlib.font_manager import FontProperties
    from matplotlib.textpath import TextPath

    if os.path.isfile(letterface.FONT_PATH):
        prop = FontProperties(fname=letterface.FONT_PATH)
    else:
        prop = FontProperties(family="DejaVu Sans")
    loops = [np.asarray(P, dtype=float) for P in
             TextPath((0.0, 0.0), s, size=100.0, prop=prop).to_polygons(closed_only=True)]
    if len(_OUTLINES) > 256:
        _OUTLINES.clear()
    _OUTLINES[s] = loops
    return loops


def text_image(root, s, em_px, colour, angle, align, base):
    """One line ``s`` lettered from the font file: ``(image, dx, dy)``.

    The image is transparent round the letters and turned by ``angle``
    degrees; an image item anchored "nw" at the insertion point plus
    ``(dx, dy)`` puts the line where ``align`` and ``base`` say. Cached by
    interpreter, text, size, colour, angle to 2 decimals, align and base.
    """
    key = (id(root.tk), s, em_px, colour, round(float(angle), 2), align, base)
    hit = _IMAGES.get(key)
    if hit is not None:
        return hit
    import base64
    import io

    from PIL import Image, ImageDraw, ImageFont

    font = _PIL_FONTS.get(em_px)
    if font is None:
        font = ImageFont.truetype(letterface.FONT_PATH, em_px)
        _PIL_FONTS[em_px] = font
    x0, y0, x1, y1 = font.getbbox(s, anchor="ls")
    w = max(1, int(math.ceil(x1 - x0)) + 4)
    h = max(1, int(math.ceil(y1 - y0)) + 4)
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    ox, oy = 2 - x0, 2 - y0
    ImageDraw.Draw(img).text((ox, oy), s, fill=colour, font=font, anchor="ls")
    adv = font.getlength(s)
    cap = em_px * letterface.CAP
    x = ox + {"center": adv / 2.0, "right": adv}.get(align, 0.0)
    y = oy - {"middle": cap / 2.0, "top": cap}.get(base, 0.0)
    if abs(float(angle)) > 1e-6:
        cx, cy = w / 2.0, h / 2.0
        img = img.rotate(float(angle), resample=Image.BICUBIC, expand=True)
        W, H = img.size
        r = math.radians(float(angle))
        u, v = x - cx, y - cy
        x = W / 2.0 + u * math.cos(r) + v * math.sin(r)
        y = H / 2.0 - u * math.sin(r) + v * math.cos(r)
    buf = io.BytesIO()
    img.save(buf, format="PNG")
    image = tk.PhotoImage(master=root, data=base64.b64encode(buf.getvalue()).decode("ascii"),
                          format="png")
    if len(_IMAGES) > 2000:
        _IMAGES.clear()
    entry = (image, -x, -y)
    _IMAGES[key] = entry
    return entry


# ---------------------------------------------------------------------------
# Colours and dashes

_HEX = frozenset("0123456789abcdefABCDEF")


def mix(a, b, t):
    """Colour ``a`` moved the fraction ``t`` of the way towards ``b``.

    Both are "#rrggbb" texts; the result has upper-case digits, each channel
    rounded half to even. A colour that cannot be read gives ``a`` back.
    """
    chans = []
    for c in (a, b):
        if not isinstance(c, str):
            return a
        for i in (1, 3, 5):
            pair = c[i:i + 2]
            if len(pair) != 2 or not _HEX.issuperset(pair):
                return a
            chans.append(int(pair, 16))
    return "#" + "".join("%02X" % round(p + (q - p) * t) for p, q in zip(chans[:3], chans[3:]))


def tk_dash(pattern_mm, scale, width_px, windows):
    """The Tk dash value of a pattern in mm on paper at ``scale`` px/mm.

    None when the pattern is empty or too fine to see (continuous). On
    Windows (``windows`` true) one of Tk's presets "-", "-.", "-..", ".";
    elsewhere a tuple of integers 1-255 in multiples of the line width.
    """
    pat = [float(v) for v in pattern_mm]
    pxs = [max(v * scale, 1.5) for v in pat]
    if not pat or sum(pxs) < 6.0:
        return None
    if windows:
        if len(pat) > 2:
            short = sum(1 for v in pat[0::2] if v < 0.5)
            return "-." if short <= 1 else "-.."
        return "." if pat[0] < 0.5 else "-"
    w = max(float(width_px), 1.0)
    out = tuple(int(min(255, max(1, round(p / w)))) for p in pxs)
    return out + out if len(out) % 2 else out


# ---------------------------------------------------------------------------
# Grips

def grips(e):
    """The handles of an entity (key, point): dragging one changes the entity."""
    P = geom.P
    t = e["type"]
    if t == "line":
        a, b = P(e["p1"]), P(e["p2"])
        return [("p1", a), ("p2", b), ("mid", geom._middle(a, b))]
    if t in ("pline", "spline", "leader"):
        return [(("v", i), row) for i, row in enumerate(P(e["pts"]).reshape(-1, 2))]
    if t == "circle":
        c, r = P(e["c"]), float(e["r"])
        return [("c", c)] + [(("r", a), geom.polar(c, r, a)) for a in (0, 90, 180, 270)]
    if t == "arc":
        c, r = P(e["c"]), float(e["r"])
        a0, a1 = float(e["a0"]), float(e["a1"])
        return [("c", c), ("a0", geom.polar(c, r, a0)), ("a1", geom.polar(c, r, a1)),
                ("rm", geom.polar(c, r, a0 + geom.sweep(a0, a1) / 2.0))]
    if t == "ellipse":
        c, M = P(e["c"]), P(e["major"])
        k = float(e.get("ratio", 1.0))
        return [("c", c), ("M", c + M), ("m", c + np.array([-M[1], M[0]]) * k)]
    if t in ("text", "point"):
        return [("p", P(e["p"]))]
    if t == "dim":
        out = [("pos", P(e["pos"]))]
        if e.get("kind") == "linear":
            out += [("p1", P(e["p1"])), ("p2", P(e["p2"]))]
        return out
    return []


def apply_grip(e, key, q):
    """The entity with a grip dragged to q."""
    P = geom.P
    q = P(q)
    t = e["type"]
    out = copy.deepcopy(e)
    pair = isinstance(key, tuple)
    if key == "mid" and t == "line":
        return geom.move(out, q - geom._middle(P(e["p1"]), P(e["p2"])))
    if key == "c" and t in ("circle", "arc", "ellipse"):
        return geom.move(out, q - P(e["c"]))
    if pair and key[0] == "v":
        out["pts"][key[1]] = [float(q[0]), float(q[1])]
        return out
    if pair and key[0] == "r":
        out["r"] = max(1e-6, float(np.hypot(*(q - P(e["c"])))))
        return out
    if t == "arc" and key in ("a0", "a1"):
        out[key] = geom.angle_of(e["c"], q)
        return out
    if t == "arc" and key == "rm":
        out["r"] = max(1e-6, float(np.hypot(*(q - P(e["c"])))))
        return out
    if t == "ellipse" and key == "M":
        L0 = float(np.hypot(*P(e["major"])))
        M = q - P(e["c"])
        k = float(e.get("ratio", 1.0))
        out["major"] = [float(M[0]), float(M[1])]
        out["ratio"] = L0 * k / max(float(np.hypot(*M)), 1e-9)
        return out
    if t == "ellipse" and key == "m":
        L0 = float(np.hypot(*P(e["major"])))
        out["ratio"] = max(1e-6, float(np.hypot(*(q - P(e["c"])))) / max(L0, 1e-9))
        return out
    if not pair and key in ("p", "p1", "p2", "pos"):
        out[key] = [float(q[0]), float(q[1])]
        return out
    return out


# ---------------------------------------------------------------------------
# The canvas

class DraftCanvas(tk.Canvas):
    """Draws entities in model millimetres; x right, y up. s: pixels per millimetre."""

    def __init__(self, parent, background="#FFFFFF", **kw):
        super().__init__(parent, background=background, highlightthickness=0, borderwidth=0,
                         takefocus=1, **kw)
        self.s = 2.0
        self.ox = 40.0
        self.oy = 400.0
        self.lwt = True
        self.paper = None
        self.paper_colour = "#FFFFFF"
        self.grid_on = False
        self.grid_step = 10.0
        self.reserve = (0, 0)
        self._cursor_items = []
        self._dyn_items = []
        # Lettering images shown by scene items, kept until clear_scene: the
        # module cache may be emptied while they are on the canvas.
        self._scene_images = {}
        self._scenes = {}

    # -- view transform --------------------------------------------------

    def to_screen(self, q):
        """Canvas (X, Y) of model point(s) ``q`` (any array whose last axis is x, y)."""
        q = np.asarray(q, dtype=float)
        out = np.empty(q.shape)
        out[..., 0] = self.ox + self.s * q[..., 0]
        out[..., 1] = self.oy - self.s * q[..., 1]
        return out

    def to_model(self, x, y):
        """The model point under canvas pixel (x, y)."""
        return np.array([(x - self.ox) / self.s, (self.oy - y) / self.s])

    def size(self):
        """(width, height) in pixels; 900 x 600 while the widget is not mapped."""
        w, h = self.winfo_width(), self.winfo_height()
        return (w if w > 10 else 900, h if h > 10 else 600)

    def visible_box(self):
        """The model points (lo, hi) at the lower-left and upper-right corners."""
        w, h = self.size()
        return self.to_model(0, h), self.to_model(w, 0)

    def fit(self, lo, hi, margin=0.06):
        """Show the model box lo..hi whole, in the band the reserve leaves free."""
        if not 0 <= margin < 0.5:
            raise ValueError("The fit margin must be at least 0 and below 0.5, not %r." % margin)
        lo, hi = np.asarray(lo, dtype=float), np.asarray(hi, dtype=float)
        w, h = self.size()
        top, bottom = self.reserve
        H = max(h - top - bottom, 40)
        # halves: the box's span and middle stay within the floats for any two corners
        half = np.maximum(hi * 0.5 - lo * 0.5, 0.0005)
        self.s = float(min(w * (1 - 2 * margin) / 2.0 / half[0],
                           H * (1 - 2 * margin) / 2.0 / half[1]))
        c = lo * 0.5 + hi * 0.5
        self.ox = float(w / 2.0 - self.s * c[0])
        self.oy = float(top + H / 2.0 + self.s * c[1])

    def zoom_at(self, x, y, f):
        """Zoom by ``f`` about canvas pixel (x, y); scene items follow at once."""
        s2 = min(max(self.s * f, 0.0001), 100000.0)
        k = s2 / self.s
        self.ox = x - (x - self.ox) * k
        self.oy = y - (y - self.oy) * k
        self.s = s2
        self.scale("scene", x, y, k, k)

    def pan(self, dx, dy):
        """Move the view by (dx, dy) pixels."""
        self.ox += dx
        self.oy += dy
        self.move("scene", dx, dy)

    def clear_scene(self):
        """Delete the drawn scene; overlays stay."""
        self.delete("scene")
        self._scene_images = {}
        for sc in self._scenes.values():
            sc.forget()

    def set_view(self, s, ox, oy):
        """Take the view transform (s, ox, oy); scene items follow at once."""
        k = s / self.s
        dx, dy = ox - k * self.ox, oy - k * self.oy
        self.s, self.ox, self.oy = float(s), float(ox), float(oy)
        if k != 1.0:
            self.scale("scene", 0, 0, k, k)
        if dx or dy:
            self.move("scene", dx, dy)

    def scene(self, tag):
        """The retained :class:`Scene` of the entities drawn under ``tag``."""
        sc = self._scenes.get(tag)
        if sc is None:
            sc = self._scenes[tag] = Scene(self, tag)
        return sc

    def refresh_scenes(self):
        """Bring every retained scene up to the view after a pan or zoom."""
        for sc in self._scenes.values():
            sc.refresh()

    # -- paper and grid --------------------------------------------------

    def draw_paper(self, frame):
        """The sheet as a paper with a drop shadow, on the colour ``frame`` round it."""
        if self.paper is None:
            return
        w, h = self.paper
        A = self.to_screen((0.0, 0.0))
        B = self.to_screen((float(w), float(h)))
        d = max(px(4), 2)
        self.create_rectangle(A[0] + d, B[1] + d, B[0] + d, A[1] + d,
                              fill=mix(frame, "#000000", 0.35), outline="",
                              tags=("scene", "paper"))
        self.create_rectangle(A[0], B[1], B[0], A[1], fill=self.paper_colour,
                              outline=mix(frame, "#000000", 0.5), tags=("scene", "paper"))

    @staticmethod
    def _grid_positions(a, b, step):
        start = math.ceil(a / step) * step
        stop = b + 1e-9
        n = math.ceil((stop - start) / step) if stop > start else 0
        return [start + i * step for i in range(n)]

    def draw_grid(self, colour):
        """The drafting grid: lines at least 8 px apart, every tenth in ``colour``."""
        if not self.grid_on:
            return
        step = float(self.grid_step)
        # A step that is not a positive number would never grow: no grid.
        if not (step > 0 and math.isfinite(step) and self.s > 0):
            return
        lo, hi = self.visible_box()
        while step * self.s < 8:
            step *= 5 if repr(step).startswith("2") else 2
        if self.paper is not None:
            lo = np.maximum(lo, (0.0, 0.0))
            hi = np.minimum(hi, np.asarray(self.paper, dtype=float))
        xs = self._grid_positions(lo[0], hi[0], step)
        ys = self._grid_positions(lo[1], hi[1], step)
        if not xs or not ys or len(xs) * len(ys) > 40000:
            return
        M = 10 * step
        major, minor = mix(colour, "#808080", 0.0), mix(colour, "#808080", 0.45)

        def fill(v):
            return major if abs(v / M - round(v / M)) < 1e-6 else minor

        y0, y1 = self.oy - self.s * lo[1], self.oy - self.s * hi[1]
        for x in xs:
            X = self.ox + self.s * x
            self.create_line(X, y0, X, y1, fill=fill(x), tags=("scene", "grid"))
        x0, x1 = self.ox + self.s * lo[0], self.ox + self.s * hi[0]
        for y in ys:
            Y = self.oy - self.s * y
            self.create_line(x0, Y, x1, Y, fill=fill(y), tags=("scene", "grid"))

    # -- entities --------------------------------------------------------

    def draw_entities(self, doc, ents, background, tags=(), colour=None, width=None,
                      mono=False, only_box=None, dash=None):
        """Draw ``ents`` at once: :meth:`prepare`, :meth:`visible`, :meth:`draw_prepared`."""
        prep = self.prepare(doc, ents, background, tags=tags, colour=colour, mono=mono,
                            plain=dash is not None)
        self.draw_prepared(prep, self.visible(prep, only_box), width=width, dash=dash)

    def prepare(self, doc, ents, background, tags=(), colour=None, mono=False, plain=False):
        """Everything of drawing ``ents`` that does not depend on the zoom.

        Returns {"items": [(kind, data, fill, lw, pat, etags), ...],
        "boxes": n x 4 array of (xmin, ymin, xmax, ymax)}. Entities on layers
        that are off, and entities whose style or pieces cannot be made, are
        left out.
        """
        ctx = self._context(doc, background, tags, colour, mono, plain)
        items, boxes = [], []
        for e in ents:
            got = self._prepare_one(ctx, e)
            if got:
                items.extend(got[0])
                boxes.extend(got[1])
        return {"items": items, "boxes": np.array(boxes, dtype=float).reshape(-1, 4)}

    @staticmethod
    def _context(doc, background, tags=(), colour=None, mono=False, plain=False):
        """What :meth:`_prepare_one` reads besides the entity, worked out once per call."""
        return {"doc": doc, "style": doc.get("dimstyle"),
                "ltscale": float(doc.get("ltscale", 1.0)), "background": background,
                "white": isinstance(background, str) and background.upper() == "#FFFFFF",
                "tags": tuple(tags), "colour": colour, "mono": mono, "plain": plain}

    def _prepare_one(self, ctx, e):
        """The pieces and their boxes of one entity ([], []), or None when it is left out."""
        doc = ctx["doc"]
        try:
            lay = D.layer(doc, e.get("layer", "0"))
            if not lay.get("on", True):
                return None
            col, lt, lw = D.effective(doc, e)
            lw = float(lw)
        except _BAD:
            return None
        colour = ctx["colour"]
        if colour:
            fill = colour
        elif ctx["mono"] and ctx["white"]:
            fill = "#000000"
        else:
            fill = D.colour_hex(col, ctx["background"])
        if not self._known_colour(fill):
            return None  # a colour text Tk has no colour for ("#zz0000", "#12")
        if colour is not None or ctx["plain"]:
            pat = ()
        else:
            ltscale = ctx["ltscale"]
            pat = tuple(abs(v) * ltscale for v in D.LINETYPES.get(lt, ()))
        etags = ("scene",) + ctx["tags"] + ("e%s" % e.get("id", ""),)
        if e.get("grp"):
            etags += (e["grp"],)
        try:
            pieces = self._pieces(e, ctx["style"])
        except _BAD:
            # A malformed record (a style that is no record included)
            # is left out; the others are drawn.
            return None
        items, boxes = [], []
        for kind, data in pieces:
            try:
                if kind == "text":
                    # Tk takes the escapes of undecodable bytes, no other lone
                    # surrogate (UnicodeEncodeError, a ValueError)
                    str(data.get("text", "")).encode("utf-8", "surrogateescape")
                B = annotate.text_box(data) if kind == "text" else data
                B = np.asarray(B, dtype=float).reshape(-1, 2)
            except (KeyError, ValueError, TypeError, OverflowError):
                continue
            if not len(B):
                continue
            items.append((kind, data if kind == "text" else B, fill, lw, pat, etags))
            if len(B) == 2:
                (x0, y0), (x1, y1) = B.tolist()
                boxes.append((min(x0, x1), min(y0, y1), max(x0, x1), max(y0, y1)))
            else:
                boxes.append((B[:, 0].min(), B[:, 1].min(), B[:, 0].max(), B[:, 1].max()))
        return items, boxes

    def _known_colour(self, fill):
        """Whether Tk draws with the colour text ``fill`` (asked once per text)."""
        known = self.__dict__.setdefault("_colours", {})
        ok = known.get(fill)
        if ok is None:
            try:
                self.winfo_rgb(fill)
                ok = True
            except (tk.TclError, TypeError, UnicodeEncodeError):
                ok = False
            if len(known) < 4096:
                known[fill] = ok
        return ok

    def visible(self, prep, only_box=None):
        """Indices of the prepared pieces whose boxes touch the view (or ``only_box``)."""
        lo, hi = only_box if only_box is not None else self.visible_box()
        B = prep["boxes"]
        if not len(B):
            return np.zeros(0, dtype=int)
        keep = (B[:, 2] >= lo[0]) & (B[:, 3] >= lo[1]) & (B[:, 0] <= hi[0]) & (B[:, 1] <= hi[1])
        return np.nonzero(keep)[0]

    def draw_prepared(self, prep, which, width=None, dash=None):
        """Create the canvas items of the pieces ``which`` at the current zoom."""
        s = self.s
        if getattr(self, "_win", None) is None:
            try:
                self._win = self.tk.call("tk", "windowingsystem") == "win32"
            except tk.TclError:
                self._win = False
        win = self._win
        items = prep["items"]
        which = list(which)
        # the pixels of all the lines at once, one list per line
        lines = [items[i][1] for i in which if items[i][0] == "line" and len(items[i][1]) >= 2]
        if lines:
            S = self.to_screen(np.concatenate(lines)).ravel().tolist()
            ends = np.cumsum([2 * len(d) for d in lines]).tolist()
            pixels = iter([S[a:b] for a, b in zip([0] + ends[:-1], ends)])
        call, w = self.tk.call, self._w
        for i in which:
            kind, data, fill, lw, pat, etags = items[i]
            if kind == "line":
                if len(data) < 2:
                    continue
                xy = next(pixels)
                if width is not None:
                    wpx = width
                elif self.lwt:
                    wpx = min(max(lw * s, 1.0), 12.0)
                else:
                    wpx = 1.0
                d = dash or (tk_dash(pat, s, wpx, win) if pat else None)
                # the canvas command itself: the keyword form's option handling is most
                # of the time of a line
                call(w, "create", "line", *xy, "-fill", fill, "-width", wpx,
                     "-capstyle", "round", "-joinstyle", "round", "-tags", etags,
                     *(("-dash", d) if d else ()))
            elif kind in ("solid", "fill"):
                if len(data) < 3:
                    continue
                self.create_polygon(*self.to_screen(data).ravel().tolist(), fill=fill,
                                    outline="", tags=etags)
            elif kind == "text":
                self._text(data, fill, etags)
            elif kind == "point":
                x, y = self.to_screen(data.reshape(-1, 2)[0])
                self.create_line(x - 4, y, x + 5, y, fill=fill, tags=etags)
                self.create_line(x, y - 4, x, y + 5, fill=fill, tags=etags)

    @staticmethod
    def _pieces(e, style):
        """What one entity is drawn as: [(kind, data), ...]."""
        t = e["type"]
        if t in ("dim", "leader", "hatch"):
            return [(g[0], g[1]) for g in annotate.graphics(e, style)]
        if t == "text":
            return [("text", e)]
        if t == "point":
            return [("point", geom.P(e["p"]))]
        if t == "pline" and ("width" in e or "widths" in e):
            # a wide polyline is filled, its width in mm at every zoom
            wide = geom.wide_outline(e)
            if wide:
                return [("fill", q) for q in wide]
        return [("line", geom.points(e))]

    def _text(self, t, fill, tags, out=None):
        """Letter the text piece ``t`` line by line, or bars where it is too small; the
        ids of the items made are appended to the list ``out`` when one is given."""
        made = out.append if out is not None else (lambda i: None)
        h = float(t.get("h", 3.5))
        hp = h * self.s
        lines = letterface.lines(t.get("text", ""))
        ang = float(t.get("angle", 0.0))
        a = math.radians(ang)
        down = np.array([math.sin(a), -math.cos(a)])
        align = t.get("align", "left")
        p0 = None
        if hp < 3:
            d = np.array([math.cos(a), math.sin(a)])
            bar = mix(fill, self.cget("background"), 0.5)
            for i, line in enumerate(lines):
                if not line:
                    continue
                if p0 is None:
                    p0 = geom.P(t["p"])
                p = p0 + down * 1.6 * h * i
                w = annotate.text_width(line, h)
                off = {"center": -w / 2.0, "right": -w}.get(align, 0.0)
                A = self.to_screen(p + d * off)
                B = self.to_screen(p + d * (off + w))
                made(self.create_line(A[0], A[1], B[0], B[1], fill=bar,
                                      width=max(hp * 0.6, 1.0), tags=tags))
            return
        em_px = max(1, round(letterface.em(hp)))
        if align not in ("left", "center", "right"):
            align = "left"
        base = t.get("base", "bottom")
        if base not in ("bottom", "middle", "top"):
            base = "bottom"
        if em_px > LETTER_EM_MAX:
            self._outlined_text(t, lines, h, ang, align, base, fill, tags, out)
            return
        native = drawing_family(self) != ""
        if native:
            f = _font(self, em_px)
            anchor = {"left": "w", "center": "center", "right": "e"}[align]
            shift = {"bottom": 0.0, "middle": em_px * letterface.CAP / 2.0,
                     "top": em_px * letterface.CAP}[base]
            up = (f.metrics("ascent") - f.metrics("descent")) / 2.0 - shift
        for i, line in enumerate(lines):
            if not line:
                continue
            if p0 is None:
                p0 = geom.P(t["p"])
            S = self.to_screen(p0 + down * 1.6 * h * i)
            if native:
                made(self.create_text(S[0] - up * math.sin(a), S[1] - up * math.cos(a),
                                      text=line, font=f, fill=fill, anchor=anchor, angle=ang,
                                      tags=tags))
            else:
                image, dx, dy = text_image(self, line, em_px, fill, ang, align, base)
                self._scene_images[str(image)] = image
                made(self.create_image(S[0] + dx, S[1] + dy, image=image, anchor="nw",
                                       tags=tags))

    def _outlined_text(self, t, lines, h, ang, align, base, fill, tags, out=None):
        """Letters larger than :data:`LETTER_EM_MAX` pixels, drawn as the outlines of their
        glyphs: the window system letters a text from glyph images, and an X server
        refuses one of some ten thousand pixels a side with an error that ends the
        program (a 3.5 mm text zoomed in to 2000 pixels a millimetre)."""
        a = math.radians(ang)
        right = np.array([math.cos(a), math.sin(a)])
        up = np.array([-math.sin(a), math.cos(a)])
        drop = {"middle": h / 2.0, "top": h}.get(base, 0.0)
        p0 = None
        for i, line in enumerate(lines):
            if not line:
                continue
            if p0 is None:
                p0 = geom.P(t["p"])
            w = annotate.text_width(line, h)
            off = {"center": -w / 2.0, "right": -w}.get(align, 0.0)
            at = p0 - up * (1.6 * h * i + drop) + right * off
            for loop in _glyph_outlines(line, letterface.em(h)):
                P = at + loop[:, :1] * right + loop[:, 1:] * up
                i = self.create_line(*self.to_screen(P).ravel().tolist(), fill=fill, tags=tags)
                if out is not None:
                    out.append(i)

    # -- pointer overlays ------------------------------------------------

    def snap_marker(self, kind, q, colour=SNAP_COLOUR, label=None):
        """The marker of an object snap at q."""
        self.delete("snapmark")
        x, y = self.to_screen(q)
        x, y = float(x), float(y)
        s = max(5, px(6))
        tags = ("overlay", "snapmark")
        line = {"fill": colour, "width": 2, "tags": tags}
        hollow = {"outline": colour, "width": 2, "tags": tags}
        if kind == "endpoint":
            self.create_rectangle(x - s, y - s, x + s, y + s, **hollow)
        elif kind == "midpoint":
            self.create_polygon(x, y - s - 1, x + s + 1, y + s, x - s - 1, y + s, fill="",
                                **hollow)
        elif kind == "center":
            self.create_oval(x - s, y - s, x + s, y + s, **hollow)
        elif kind == "quadrant":
            self.create_polygon(x, y - s - 1, x + s + 1, y, x, y + s + 1, x - s - 1, y, fill="",
                                **hollow)
        elif kind == "intersection":
            self.create_line(x - s, y - s, x + s + 1, y + s + 1, **line)
            self.create_line(x - s, y + s, x + s + 1, y - s - 1, **line)
        elif kind == "perpendicular":
            self.create_line(x - s, y - s, x - s, y + s, x + s, y + s, **line)
            self.create_line(x - s, y, x, y, x, y + s, **line)
        elif kind == "tangent":
            self.create_oval(x - s + 2, y - s + 2, x + s - 2, y + s - 2, **hollow)
            self.create_line(x - s - 2, y - s + 1, x + s + 2, y - s + 1, **line)
        elif kind == "nearest":
            self.create_line(x - s, y - s, x + s, y - s, x - s, y + s, x + s, y + s, x - s, y - s,
                             **line)
        elif kind == "node":
            self.create_oval(x - s, y - s, x + s, y + s, **hollow)
            self.create_line(x - s + 2, y - s + 2, x + s - 1, y + s - 1, **line)
            self.create_line(x - s + 2, y + s - 2, x + s - 1, y - s + 1, **line)
        elif kind == "grid":
            self.create_line(x - s, y, x + s + 1, y, **line)
            self.create_line(x, y - s, x, y + s + 1, **line)
        if label:
            self.create_text(x + s + 6, y + s + 6, text=label, anchor="nw", fill=colour,
                             font=("TkDefaultFont", 9), tags=tags)

    def crosshair(self, x, y, colour, box, size=None):
        """The crosshair at canvas pixel (x, y) with a pick box of half-size ``box``."""
        for i in self._cursor_items:
            self.delete(i)
        w, h = self.size()
        if size is None:
            size = max(w, h)
        tags = ("overlay", "cursor")
        self._cursor_items = [
            self.create_line(max(x - size, 0), y, x - box - 1, y, fill=colour, tags=tags),
            self.create_line(x + box + 1, y, min(x + size, w), y, fill=colour, tags=tags),
            self.create_line(x, max(y - size, 0), x, y - box - 1, fill=colour, tags=tags),
            self.create_line(x, y + box + 1, x, min(y + size, h), fill=colour, tags=tags),
            self.create_rectangle(x - box, y - box, x + box, y + box, outline=colour, tags=tags),
        ]

    def hide_crosshair(self):
        """Remove the crosshair."""
        for i in self._cursor_items:
            self.delete(i)
        self._cursor_items = []

    def tooltip(self, x, y, lines, fg, bg):
        """The dynamic input box beside the pointer."""
        for i in self._dyn_items:
            self.delete(i)
        self._dyn_items = []
        if not lines:
            return
        tags = ("overlay", "dyn")
        text = self.create_text(x + px(18), y + px(18), text="\n".join(lines), anchor="nw",
                                fill=fg, font=("TkDefaultFont", 9), tags=tags)
        bb = self.bbox(text)
        if bb:
            x0, y0, x1, y1 = bb
            frame = self.create_rectangle(x0 - 5, y0 - 3, x1 + 5, y1 + 3, fill=bg,
                                          outline=mix(bg, fg, 0.3), tags=tags)
            self.tag_lower(frame, text)
            self._dyn_items = [frame, text]
        else:
            self._dyn_items = [text]


# ---------------------------------------------------------------------------
# Retained scenes

_NO_BOX = (np.inf, np.inf, -np.inf, -np.inf)


def _line_starts(t, h, sa, ca):
    """(line, x, y) of each non-empty line of the text piece ``t`` of height ``h`` at the
    angle of sine ``sa`` and cosine ``ca``: its start in model units, 1.6 h a line along
    the text's own down direction, as `DraftCanvas._text` places them."""
    x0 = y0 = None
    for i, line in enumerate(letterface.lines(t.get("text", ""))):
        if not line:
            continue
        if x0 is None:
            p0 = geom.P(t["p"])
            x0, y0 = float(p0[0]), float(p0[1])
        yield line, x0 + sa * 1.6 * h * i, y0 - ca * 1.6 * h * i



def shared_ends(new, old):
    """(p, q): how many records the lists ``new`` and ``old`` share, the same objects,
    at their start and at their end; the ends do not overlap."""
    n, m = len(new), len(old)
    p = 0
    for a, b in zip(new, old):
        if a is not b:
            break
        p += 1
    q = 0
    for a, b in zip(reversed(new), reversed(old)):
        if a is not b or q >= min(n, m) - p:
            break
        q += 1
    return p, q


class Scene:
    """The drawing of one entity list on a :class:`DraftCanvas`, kept between redraws.

    A scene remembers per entity record (by identity) its prepared pieces and
    box, and the canvas items that show it, under the tag ``tag``:

    - :meth:`draw` makes the items of the entities in view afresh;
    - :meth:`update` takes the list after a change and deletes and makes only
      the items of the records that came or went, or whose layer's look
      changed; records are replaced, never changed in place, once drawn;
    - :meth:`refresh` follows a pan or zoom, after the canvas moved or scaled
      the items with the view: it restyles what depends on the zoom
      (lineweights and dashes, lettering, point marks) by style groups, one Tk
      call per group, and makes the entities that came into view.

    Items made later take their place in the drawing order beside the items of
    their neighbours in the list, so the stacking is the list's. Runs on the
    Tk thread.
    """

    def __init__(self, canvas, tag):
        self.c = canvas
        self.tag = tag
        self._key = None
        self._looks = None       # the looks of the layers the pieces were made for
        self._names = None       # and their names
        self._cache = {}         # id(record) -> (record, layer look, pieces, box)
        self.order = []          # the records in drawing order
        self._boxes = np.zeros((0, 4))
        self.items = {}          # id(record) -> its canvas item ids, for those drawn
        self._ctx = None
        self._s = None           # the zoom the drawn items are styled for
        self._lines = {}         # (lineweight, pattern) -> [tag, (width, dash)]
        self._texts = {}         # (h, angle, align, base) -> its lettering group
        self._points = set()     # id(record) of the drawn entities with point marks
        self._bars = {}          # (colour, background) -> the colour of a text's bar
        self._bar_segs = {}      # id(text piece) -> [piece, its bars in mm ...]
        self._chain = None       # the slices of a full draw still to make
        self._epoch = 0          # raised by every making or deleting of items but a slice's
        self.prepared = 0        # records whose pieces `_prepare` made, since the scene was made

    # -- preparing --

    def _layer_look(self, doc, name, memo):
        got = memo.get(name)
        if got is None:
            try:
                lay = D.layer(doc, name)
                got = (lay.get("colour"), lay.get("linetype"), lay.get("lineweight"),
                       bool(lay.get("on", True)))
            except _BAD:
                got = ()
            memo[name] = got
        return got

    def _same_order(self, ents):
        """Whether ``ents`` holds the very records of the list drawn, in its order."""
        return len(ents) == len(self.order) and all(map(operator.is_, ents, self.order))

    def _prepare(self, doc, ents, background, whole=True):
        """Make sure every record of ``ents`` has its pieces; the records whose pieces
        were made again (their layer's look changed) as a set of ids, or None when
        every piece was made again (the background, the dimension style, the linetype
        scale or the lineweight display changed). ``whole``: ``ents`` is the whole list
        (the same records in the same order with layers that look the same need no
        look at each record)."""
        c = self.c
        key = (background, _json_key(doc.get("dimstyle")), doc.get("ltscale", 1.0), c.lwt)
        anew = key != self._key
        if anew:
            self._key = key
            self._cache = {}
            self._lines = {}
        ctx = c._context(doc, background, (self.tag,))
        self._ctx = ctx
        memo = {}
        if whole:
            try:
                looks = [self._layer_look(doc, lay.get("name"), memo) for lay in doc["layers"]]
            except (KeyError, TypeError, AttributeError):
                looks = None
            names = self._layer_names(doc)
            if (not anew and looks is not None and looks == self._looks
                    and names == self._names and self._same_order(ents)):
                return set()
            self._looks, self._names = looks, names
        cache = self._cache
        redone = set()
        made = 0
        for e in ents:
            k = id(e)
            try:
                name = e.get("layer", "0")
            except AttributeError:
                continue
            look = self._layer_look(doc, name, memo)
            hit = cache.get(k)
            if hit is not None and hit[0] is e and hit[1] == look:
                continue
            if hit is not None:
                redone.add(k)
            made += 1
            got = c._prepare_one(ctx, e)
            if got and got[0]:
                B = np.asarray(got[1], dtype=float)
                box = (B[:, 0].min(), B[:, 1].min(), B[:, 2].max(), B[:, 3].max())
                cache[k] = (e, look, [self._piece(*p) for p in got[0]], box)
            else:
                cache[k] = (e, look, (), _NO_BOX)
        self.prepared += made
        return None if anew else redone

    def make_ahead(self, recs, below=None):
        """Make now the items of the prepared records ``recs`` that are in view, to be
        added at the end of the list drawn: a large addition makes them in slices, and
        the `update` that takes the records in finds them made (they stack on top, where
        the end of the list goes, or just below the item ``below``)."""
        if self._ctx is None or self._s is None or self._s != self.c.s:
            return
        lo, hi = self.c.visible_box()
        cache, items = self._cache, self.items
        todo = []
        for e in recs:
            hit = cache.get(id(e))
            if hit is None or hit[0] is not e or id(e) in items:
                continue
            b = hit[3]
            if b[2] >= lo[0] and b[3] >= lo[1] and b[0] <= hi[0] and b[1] <= hi[1]:
                todo.append(e)
        if todo and below is None:
            self._make(todo)
        elif todo:
            made = self._make(todo, ("~ahead",))
            if any(made):
                call, w = self.c.tk.call, self.c._w
                call(w, "lower", "~ahead", below)
                call(w, "dtag", "~ahead")

    def take_ahead(self, doc, ents, start, stop, background, end=None):
        """Take the records ``ents[start:stop]`` of a large addition that ends at ``end``
        in the list ``ents`` (its end when None) in now, one slice of it: their pieces are
        worked out, the items of those in view made (on top, below the items of the
        records after the addition) and, where the list drawn is ``ents[:start]`` and the
        records after the addition (those drawn meanwhile), they join the list drawn in
        their place, so that the `update` that takes ``ents`` in finds nothing left to
        do. The first slice first brings the drawing of the list drawn up to the layers
        of ``doc`` (the addition may have brought layers). Where the list drawn is another
        one, or nothing is drawn at this zoom, the pieces alone are worked out (`update`
        does the rest)."""
        recs = ents[start:stop]
        end = len(ents) if end is None else end
        after = len(ents) - end

        def drawn_head():
            order = self.order
            return (self._ctx is not None and self._s is not None and self._s == self.c.s
                    and after >= 0 and len(order) == start + after
                    and (start == 0 or order[start - 1] is ents[start - 1])
                    and (after == 0 or (order[start] is ents[end] and order[-1] is ents[-1])))
        drawn = drawn_head()
        if drawn and (self._layer_names(doc) != self._names
                      or [self._layer_look(doc, lay.get("name"), {})
                          for lay in doc.get("layers", [])] != self._looks):
            self.update(doc, list(self.order), background)
            drawn = drawn_head()
        self._prepare(doc, recs, background, whole=False)
        if not drawn:
            self.make_ahead(recs)
            return
        cache = self._cache
        box = np.array([cache[id(e)][3] if id(e) in cache else _NO_BOX for e in recs],
                       dtype=float).reshape(-1, 4)
        self.order[start:start] = recs
        self._epoch += 1
        self._boxes = np.concatenate([self._boxes[:start], box, self._boxes[start:]])
        self.make_ahead(recs, self.lowest_item(ents[end:]))

    def lowest_item(self, recs):
        """The lowest canvas item of the records ``recs`` (in list order) that are drawn,
        or None."""
        items = self.items
        return next((items[id(e)][0] for e in recs if items.get(id(e))), None)

    @staticmethod
    def _layer_names(doc):
        try:
            return [lay.get("name") for lay in doc["layers"]]
        except (KeyError, TypeError, AttributeError):
            return None

    def prepare_ahead(self, doc, ents, background):
        """Work out the pieces of the records ``ents`` now, so that a later :meth:`update`
        taking them in only makes their items (a large addition, in slices)."""
        self._prepare(doc, ents, background, whole=False)

    def _piece(self, kind, data, fill, lw, pat, etags):
        """A prepared piece as :meth:`_make` takes it: the Tk options that do not
        depend on the zoom worked out once."""
        if kind == "line":
            st = self._line_style(lw, pat)
            # Tk joins lines round by default
            return ("line", data, st, ("-fill", fill, "-capstyle", "round", "-tags",
                                       etags + (st[0],)))
        if kind in ("solid", "fill"):
            return (kind, data, None, ("-fill", fill, "-outline", "", "-tags", etags))
        return (kind, data, fill, etags)

    def _set_order(self, ents, changed=True):
        if not changed and self._same_order(ents):
            return
        self._epoch += 1
        self.order = list(ents)
        cache = self._cache
        self._boxes = np.array([cache[id(e)][3] if id(e) in cache else _NO_BOX
                                for e in self.order], dtype=float).reshape(-1, 4)
        if len(cache) > 2 * len(self.order) + 64:
            keep = {id(e) for e in self.order}
            self._cache = {k: v for k, v in cache.items() if k in keep}
            self._bar_segs = {}

    def _in_view(self):
        lo, hi = self.c.visible_box()
        B = self._boxes
        if not len(B):
            return np.zeros(0, dtype=int)
        keep = (B[:, 2] >= lo[0]) & (B[:, 3] >= lo[1]) & (B[:, 0] <= hi[0]) & (B[:, 1] <= hi[1])
        return np.flatnonzero(keep)

    # -- drawing --

    def forget(self):
        """The canvas dropped every item: nothing is drawn any more."""
        self._chain = None
        self._epoch += 1
        self.items = {}
        self._texts = {}
        self._points = set()
        self._s = None

    def delete(self):
        """Delete the scene's items."""
        self.c.delete(self.tag)
        self.forget()

    #: Seconds of the Tk thread's CPU a full draw spends making items in one callback;
    #: the rest are made in slices as long on 1 ms timers, in the list's order.
    DRAW_SLICE = 0.025
    #: Records made in one go between looks at the clock.
    DRAW_BLOCK = 500

    @property
    def pending(self):
        """Whether a full draw is still making the items of entities in view (never once
        the canvas is gone: the timer of its next slice went with it)."""
        if self._chain is None:
            return False
        try:
            alive = bool(self.c.winfo_exists())
        except tk.TclError:
            alive = False
        if not alive:
            self._chain = None
        return alive

    def draw(self, doc, ents, background):
        """Make the items of the entities of ``ents`` that are in view, afresh: as many
        as `DRAW_SLICE` allows at once, the rest in slices after it, each stacked above
        the slice before, so that the window answers while a large drawing is made.
        Anything else that makes or deletes items of the scene in between (a change, a
        pan or zoom) finds the records not yet made as records not drawn, and the slices
        go on with what is still missing."""
        self.delete()
        redone = self._prepare(doc, ents, background)
        self._set_order(ents, redone != set())
        self._s = self.c.s
        for (lw, pat), st in self._lines.items():
            st[1] = self._line_look(lw, pat)
        todo = self._in_view()
        done = self._make_slice(todo, 0, None)
        if done < len(todo):
            self._chain = {"todo": todo, "pos": done, "epoch": self._epoch}
            self._next_slice(self._chain)

    def _make_slice(self, todo, pos, ref):
        """Make the items of the list positions ``todo[pos:]`` in blocks until
        `DRAW_SLICE` is spent, stacked just above item ``ref`` (on top with None);
        the position reached."""
        t0 = time.thread_time()
        order, call, w = self.order, self.c.tk.call, self.c._w
        while pos < len(todo):
            block = todo[pos:pos + self.DRAW_BLOCK]
            if ref is None:
                self._make([order[i] for i in block])
            else:
                made = self._make([order[i] for i in block], ("~slice",))
                if any(made):
                    call(w, "raise", "~slice", ref)
                    call(w, "dtag", "~slice")
            pos += len(block)
            last = self._last_item(block)
            if last is not None:
                ref = last
            if time.thread_time() - t0 >= self.DRAW_SLICE:
                break
        return pos

    def _last_item(self, block):
        """The topmost item made for the list positions ``block``, or None."""
        order, items = self.order, self.items
        for i in reversed(block):
            ids = items.get(id(order[int(i)]))
            if ids:
                return ids[-1]
        return None

    def _next_slice(self, chain):
        # asked for once Tk has drawn this slice: events and timers that fell due while it
        # was made run before the next one
        try:
            self.c.after_idle(self.c.after, 1, self._slice, chain)
        except tk.TclError:
            self._chain = None

    def _slice(self, chain):
        if chain is not self._chain:
            return          # a newer draw, or the scene was dropped
        try:
            if self._s is None or self._s != self.c.s:
                self._chain = None      # a zoom: its refresh makes what is in view
                return
            if chain["epoch"] == self._epoch:
                todo, pos = chain["todo"], chain["pos"]
                ref = self._last_item(todo[max(0, pos - self.DRAW_BLOCK):pos]) if pos \
                    else chain.get("ref")
                if ref is None:
                    # nothing of the slices before is drawn: the neighbours decide
                    chain["epoch"] = -1
            if chain["epoch"] != self._epoch:
                # something else made or deleted items of the scene: what is still missing
                missing = self._place_missing()
                self._epoch += 1
                if not missing:
                    self._chain = None
                    return
                chain.update(todo=np.asarray(missing), pos=0, epoch=self._epoch)
                self._next_slice(chain)
                return
            chain["pos"] = self._make_slice(todo, pos, ref)
            chain["epoch"] = self._epoch
            if chain["pos"] >= len(todo):
                self._chain = None
                return
            self._next_slice(chain)
        except tk.TclError:
            self._chain = None      # the canvas went

    def update(self, doc, ents, background):
        """Follow a change of the list: only what came, went or looks different is
        deleted or made. Returns the number of records whose items were made."""
        done = self._update_middle(doc, ents, background)
        if done is not None:
            return done
        old = self.order
        redone = self._prepare(doc, ents, background)
        if redone is None or self._s is None or self._s != self.c.s:
            self.draw(doc, ents, background)
            return len(self.items)
        if not redone and self._same_order(ents):
            return 0
        now = {id(e) for e in ents}
        before = {id(e) for e in old}
        gone = [k for k in before if k not in now] + [k for k in redone if k in before]
        kept_old = [id(e) for e in old if id(e) in now and id(e) not in redone]
        kept_new = [id(e) for e in ents if id(e) in before and id(e) not in redone]
        if kept_old != kept_new:
            # the records that stayed changed places: the stacking follows the list
            self.draw(doc, ents, background)
            return len(self.items)
        self._drop(gone)
        self._set_order(ents)
        fresh = [i for i, e in enumerate(self.order) if id(e) not in self.items]
        view = set(self._in_view().tolist())
        todo = [i for i in fresh if i in view and (id(self.order[i]) not in before
                                                    or id(self.order[i]) in redone)]
        self._place(todo)
        return len(todo)

    #: Most records that came or went for which `_update_middle` does the work.
    SMALL_CHANGE = 256

    def _update_middle(self, doc, ents, background):
        """`update` of a small change, at the cost of what changed: when the styles, the
        zoom and the layers (names and looks) are as drawn, the records ``ents`` shares
        with the list drawn at both ends keep their pieces and items, and only those
        between are looked at. The number of records whose items were made, or None
        when the change is none of that kind (`update` then does the whole work)."""
        c = self.c
        if self._ctx is None or self._s is None or self._s != c.s:
            return None
        key = (background, _json_key(doc.get("dimstyle")), doc.get("ltscale", 1.0), c.lwt)
        if key != self._key:
            return None
        memo = {}
        try:
            looks = [self._layer_look(doc, lay.get("name"), memo) for lay in doc["layers"]]
        except (KeyError, TypeError, AttributeError):
            return None
        if looks != self._looks or self._layer_names(doc) != self._names:
            return None
        old = self.order
        n, m = len(ents), len(old)
        p, q = shared_ends(ents, old)
        came, went = ents[p:n - q], old[p:m - q]
        if len(came) + len(went) > self.SMALL_CHANGE:
            return None
        new_ids, old_ids = {id(e) for e in came}, {id(e) for e in went}
        if ([id(e) for e in went if id(e) in new_ids]
                != [id(e) for e in came if id(e) in old_ids]):
            return None     # records that stayed changed places
        ctx = c._context(doc, background, (self.tag,))
        self._ctx = ctx
        cache = self._cache
        for e in came:
            try:
                name = e.get("layer", "0")
            except AttributeError:
                continue
            look = self._layer_look(doc, name, memo)
            hit = cache.get(id(e))
            if hit is not None and hit[0] is e and hit[1] == look:
                continue
            got = c._prepare_one(ctx, e)
            if got and got[0]:
                B = np.asarray(got[1], dtype=float)
                box = (B[:, 0].min(), B[:, 1].min(), B[:, 2].max(), B[:, 3].max())
                cache[id(e)] = (e, look, [self._piece(*pc) for pc in got[0]], box)
            else:
                cache[id(e)] = (e, look, (), _NO_BOX)
        self._drop([k for k in old_ids if k not in new_ids])
        mid = np.array([cache[id(e)][3] if id(e) in cache else _NO_BOX for e in came],
                       dtype=float).reshape(-1, 4)
        self._boxes = np.concatenate([self._boxes[:p], mid, self._boxes[m - q:]])
        self.order = list(ents)
        self._epoch += 1
        if len(cache) > 2 * len(self.order) + 64:
            keep = {id(e) for e in self.order}
            self._cache = {k: v for k, v in cache.items() if k in keep}
            self._bar_segs = {}
        lo, hi = c.visible_box()
        todo = [p + k for k, e in enumerate(came)
                if id(e) not in old_ids and id(e) not in self.items
                and mid[k, 2] >= lo[0] and mid[k, 3] >= lo[1]
                and mid[k, 0] <= hi[0] and mid[k, 1] <= hi[1]]
        self._place(todo)
        return len(todo)

    def refresh(self):
        """Follow a pan or zoom (the items were moved or scaled with the view): restyle
        what depends on the zoom and make the entities that came into view, as many as
        `DRAW_SLICE` allows at once and the rest in slices after it (a pan or zoom while
        a full draw is still made finds most of the drawing missing)."""
        if self._ctx is None or self._s is None:
            return
        if self.c.s != self._s:
            self._restyle()
        missing = self._place_missing()
        if not missing:
            self._chain = None      # everything in view is made: the slices have nothing left
            return
        order, items = self.order, self.items
        top = next((i for i in range(len(order) - 1, -1, -1) if items.get(id(order[i]))), -1)
        if top < missing[0]:
            # all that is missing lies above what is drawn (the rest of a full draw): the
            # slices stack it on the topmost item, as a full draw's slices do
            chain = {"todo": np.asarray(missing), "pos": 0, "epoch": self._epoch,
                     "ref": items[id(order[top])][-1] if top >= 0 else None}
        else:
            # the slices look for what is still missing and stack it between its neighbours
            chain = {"todo": np.asarray(missing), "pos": 0, "epoch": -1}
        self._chain = chain
        self._next_slice(chain)

    def _place_missing(self):
        """Make the entities in view that have no items, as many as `DRAW_SLICE` allows;
        the list positions still missing after it."""
        missing = [i for i in self._in_view().tolist() if id(self.order[i]) not in self.items]
        t0 = time.thread_time()
        while missing:
            step, missing = missing[:self.DRAW_BLOCK], missing[self.DRAW_BLOCK:]
            self._place(step)
            if time.thread_time() - t0 >= self.DRAW_SLICE:
                break
        return missing

    def _drop(self, keys):
        self._epoch += 1
        ids = []
        for k in keys:
            ids.extend(self.items.pop(k, ()))
            self._points.discard(k)
            for g in self._texts.values():
                g["members"].discard(k)
        if ids:
            self.c.tk.call(self.c._w, "delete", *ids)

    def _place(self, idx):
        """Make the items of the entities at the list positions ``idx`` (ascending) and
        stack them between their drawn neighbours."""
        if not len(idx):
            return
        order = self.order
        prev, nxt = self._neighbours(idx)
        # runs of new entities with no drawn one between them share one neighbour; a long
        # run is stacked by a passing tag in one call, a short one item by item (a tag
        # is looked for in every item)
        runs = []
        for i in idx:
            p = int(prev[i - 1]) if i > 0 else -1
            if runs and runs[-1][0] == p:
                runs[-1][1].append(i)
            else:
                runs.append((p, [i]))
        call, w = self.c.tk.call, self.c._w
        for p, run in runs:
            long = len(run) > 32
            made = self._make([order[i] for i in run], ("~place",) if long else ())
            ids = [j for m in made for j in m]
            if not ids:
                continue
            n = int(nxt[run[0]])
            if p >= 0:
                op, ref = "raise", self.items[id(order[p])][-1]
            elif n < len(order):
                op, ref = "lower", self.items[id(order[n])][0]
            else:
                op, ref = None, None
            if long:
                if op is not None:
                    call(w, op, "~place", ref)
                call(w, "dtag", "~place")
            elif op == "raise":
                for j in ids:
                    call(w, "raise", j, ref)
                    ref = j
            elif op == "lower":
                for j in ids:
                    call(w, "lower", j, ref)

    def _neighbours(self, idx):
        """(prev, nxt): for the list positions of ``idx`` (ascending) and the one before
        each, the position of the nearest drawn record at or before (-1 for none) and at
        or after it (the list's length for none), as mappings. A few positions are walked
        from; many are worked out over the whole list at once."""
        order, items = self.order, self.items
        n = len(order)
        if len(idx) <= 32:
            prev, nxt = {}, {}
            budget = 4096       # steps of the walks, before the whole list is cheaper
            for i in idx:
                for start in (i - 1, i):
                    if start < 0 or start in prev:
                        continue
                    j = start
                    while j >= 0 and id(order[j]) not in items and budget > 0:
                        j -= 1
                        budget -= 1
                    prev[start] = j
                    k = start
                    while k < n and id(order[k]) not in items and budget > 0:
                        k += 1
                        budget -= 1
                    nxt[start] = k
            if budget > 0:
                return prev, nxt
        drawn = np.zeros(n, dtype=bool)
        for i, e in enumerate(order):
            if id(e) in items:
                drawn[i] = True
        ar = np.arange(n)
        return (np.maximum.accumulate(np.where(drawn, ar, -1)),
                np.minimum.accumulate(np.where(drawn, ar, n)[::-1])[::-1])

    def _make(self, recs, extra=()):
        """Create the items of the records ``recs`` (with the tags ``extra`` as well);
        their id lists, in order."""
        c = self.c
        self._epoch += 1
        s, ox, oy = c.s, c.ox, c.oy
        cache = self._cache
        arrays = [p[1] for e in recs for p in cache[id(e)][2] if p[0] != "text"]
        if arrays:
            A = np.concatenate(arrays)
            S = np.empty(A.shape)
            S[:, 0] = ox + s * A[:, 0]
            S[:, 1] = oy - s * A[:, 1]
            XY = S.ravel().tolist()
        pos = 0
        call, w = c.tk.call, c._w
        items = self.items
        out = []
        for e in recs:
            k = id(e)
            ids = []
            for kind, data, st, tail in cache[k][2]:
                if kind == "text":
                    self._make_text(data, st, tail + extra, k, ids)
                    continue
                n = len(data)
                a = 2 * pos
                pos += n
                if kind == "line":
                    if n < 2:
                        continue
                    wpx, dash = st[1]
                    if extra:
                        tail = tail[:-1] + (tail[-1] + extra,)
                    if dash:
                        ids.append(call(w, "create", "line", XY[a:a + 2 * n], "-width", wpx,
                                        "-dash", dash, *tail))
                    elif wpx != 1.0:
                        ids.append(call(w, "create", "line", XY[a:a + 2 * n], "-width", wpx,
                                        *tail))
                    else:   # Tk's own width
                        ids.append(call(w, "create", "line", XY[a:a + 2 * n], *tail))
                elif kind in ("solid", "fill"):
                    if n < 3:
                        continue
                    if extra:
                        tail = tail[:-1] + (tail[-1] + extra,)
                    ids.append(call(w, "create", "polygon", XY[a:a + 2 * n], *tail))
                elif kind == "point":
                    x, y = XY[a], XY[a + 1]
                    tags = tail + extra
                    ids.append(call(w, "create", "line", x - 4, y, x + 5, y, "-fill", st,
                                    "-tags", tags))
                    ids.append(call(w, "create", "line", x, y - 4, x, y + 5, "-fill", st,
                                    "-tags", tags))
                    self._points.add(k)
            if ids:
                items[k] = ids
            out.append(ids)
        return out

    def _line_style(self, lw, pat):
        key = (lw, pat)
        st = self._lines.get(key)
        if st is None:
            st = [self.tag + "~l%d" % len(self._lines), self._line_look(lw, pat)]
            self._lines[key] = st
        return st

    def _line_look(self, lw, pat):
        c = self.c
        if c.lwt:
            wpx = min(max(lw * c.s, 1.0), 12.0)
        else:
            wpx = 1.0
        if getattr(c, "_win", None) is None:
            try:
                c._win = c.tk.call("tk", "windowingsystem") == "win32"
            except tk.TclError:
                c._win = False
        d = tk_dash(pat, c.s, wpx, c._win) if pat else None
        return (wpx, d)

    @staticmethod
    def _text_key(t):
        return (float(t.get("h", 3.5)), float(t.get("angle", 0.0)), t.get("align", "left"),
                t.get("base", "bottom"))

    def _make_text(self, t, fill, etags, k, ids):
        try:
            gk = self._text_key(t)
        except (TypeError, ValueError, OverflowError):
            return
        g = self._texts.get(gk)
        if g is None:
            g = {"tag": self.tag + "~t%d" % len(self._texts), "members": set()}
            self._group_at_zoom(gk, g)
            self._texts[gk] = g
        g["members"].add(k)
        if g["mode"] == "bar":
            self._bar_text(t, fill, etags + (g["tag"],), gk, ids)
            return
        if g["mode"] != "native":
            self.c._text(t, fill, etags + (g["tag"],), ids)
            return
        # the native lettering of DraftCanvas._text, with what the group shares worked
        # out once per zoom
        c = self.c
        h, ang = gk[0], gk[1]
        a = math.radians(ang)
        sa, ca = math.sin(a), math.cos(a)
        up = g["up"]
        tags = etags + (g["tag"],)
        call, w = c.tk.call, c._w
        for line, px_, py_ in _line_starts(t, h, sa, ca):
            x = c.ox + c.s * px_
            y = c.oy - c.s * py_
            ids.append(call(w, "create", "text", x - up * sa, y - up * ca, "-text", line,
                            "-font", g["font"], "-fill", fill, "-anchor", g["anchor"],
                            "-angle", ang, "-tags", tags))

    def _bar_text(self, t, fill, tags, gk, ids):
        """The bars of DraftCanvas._text for letters too small to read."""
        c = self.c
        h, ang, align = gk[0], gk[1], gk[2]
        key = (fill, c.cget("background"))
        bar = self._bars.get(key)
        if bar is None:
            bar = self._bars[key] = mix(fill, key[1], 0.5)
        segs = self._bar_segs.get(id(t))
        if segs is None or segs[0] is not t:
            a = math.radians(ang)
            ca, sa = math.cos(a), math.sin(a)
            segs = [t]
            for line, px_, py_ in _line_starts(t, h, sa, ca):
                tw = annotate.text_width(line, h)
                off = {"center": -tw / 2.0, "right": -tw}.get(align, 0.0)
                segs.append((px_ + ca * off, py_ + sa * off,
                             px_ + ca * (off + tw), py_ + sa * (off + tw)))
            self._bar_segs[id(t)] = segs
        width = max(h * c.s * 0.6, 1.0)
        call, w = c.tk.call, c._w
        s, ox, oy = c.s, c.ox, c.oy
        for ax, ay, bx, by in segs[1:]:
            ids.append(call(w, "create", "line", ox + s * ax, oy - s * ay, ox + s * bx,
                            oy - s * by, "-fill", bar, "-width", width, "-tags", tags))

    def _group_at_zoom(self, gk, g):
        """Set the lettering group ``g`` of the texts ``gk`` up for the zoom."""
        c = self.c
        h, _ang, align, base = gk
        hp = h * c.s
        g["s"] = c.s
        g["up"] = 0.0
        if hp < 3:
            g["mode"] = "bar"
            return
        em_px = max(1, round(letterface.em(hp)))
        if em_px > LETTER_EM_MAX:
            g["mode"] = "outline"
        elif drawing_family(c) == "":
            g["mode"] = "image"
        else:
            g["mode"] = "native"
            if align not in ("left", "center", "right"):
                align = "left"
            if base not in ("bottom", "middle", "top"):
                base = "bottom"
            f = _font(c, em_px)
            shift = {"bottom": 0.0, "middle": em_px * letterface.CAP / 2.0,
                     "top": em_px * letterface.CAP}[base]
            g["font"] = f
            g["anchor"] = {"left": "w", "center": "center", "right": "e"}[align]
            g["up"] = (f.metrics("ascent") - f.metrics("descent")) / 2.0 - shift

    def _restyle(self):
        c = self.c
        call, w = c.tk.call, c._w
        for (lw, pat), st in self._lines.items():
            look = self._line_look(lw, pat)
            if look != st[1]:
                call(w, "itemconfigure", st[0], "-width", look[0], "-dash", look[1] or "")
                st[1] = look
        again = set(self._points)
        for gk, g in self._texts.items():
            mode, k, up = g["mode"], c.s / g["s"], g["up"]
            self._group_at_zoom(gk, g)
            if not g["members"]:
                continue
            if g["mode"] != mode or mode == "image":
                again |= g["members"]
            elif mode == "native":
                call(w, "itemconfigure", g["tag"], "-font", g["font"])
                r = math.radians(gk[1])
                d = k * up - g["up"]
                if d:
                    call(w, "move", g["tag"], d * math.sin(r), d * math.cos(r))
            elif mode == "bar":
                call(w, "itemconfigure", g["tag"], "-width", max(gk[0] * c.s * 0.6, 1.0))
        self._s = c.s
        if again:
            self._remake(again)

    def _remake(self, keys):
        """Make the items of the drawn records ``keys`` again in their places; those out
        of view are only deleted."""
        lo, hi = self.c.visible_box()
        call, w = self.c.tk.call, self.c._w
        byid = {id(e): e for e in self.order}
        for k in keys:
            old = self.items.get(k)
            e = byid.get(k)
            if not old or e is None:
                continue
            x0, y0, x1, y1 = self._cache[k][3]
            self._points.discard(k)
            for g in self._texts.values():
                g["members"].discard(k)
            if x1 < lo[0] or y1 < lo[1] or x0 > hi[0] or y0 > hi[1]:
                del self.items[k]
                call(w, "delete", *old)
                continue
            ids = self._make([e])[0]
            for j in ids:
                call(w, "lower", j, old[0])
            call(w, "delete", *old)
            if not ids:
                self.items.pop(k, None)


def _json_key(v):
    """A hashable stand-in of a JSON-able value, equal where the values are."""
    if isinstance(v, dict):
        return tuple(sorted((str(k), _json_key(x)) for k, x in v.items()))
    if isinstance(v, (list, tuple)):
        return tuple(_json_key(x) for x in v)
    return v


# ---------------------------------------------------------------------------
# Snapping

_RANK = {"endpoint": 0, "intersection": 0, "center": 1, "midpoint": 1, "quadrant": 1,
         "node": 1, "perpendicular": 2, "tangent": 2, "nearest": 3}


class SnapIndex:
    """Entities' boxes in arrays, for finding what is near the pointer quickly."""

    def __init__(self, ents, extra_points=(), extra_ents=(), boxes=None):
        """``boxes``: the boxes (lo, hi: n x 2 arrays) of ``ents`` when they are known."""
        own = list(ents)
        self.ents = own + list(extra_ents)
        self.n_own = len(own)
        lo, hi = [], []
        for e in (self.ents if boxes is None else list(extra_ents)):
            try:
                a, b = geom.bbox(e)
                a, b = geom.P(a).reshape(2), geom.P(b).reshape(2)
            except _BAD:
                a, b = np.array([np.inf, np.inf]), np.array([-np.inf, -np.inf])
            lo.append(a)
            hi.append(b)
        self.lo = np.array(lo, dtype=float).reshape(-1, 2)
        self.hi = np.array(hi, dtype=float).reshape(-1, 2)
        if boxes is not None:
            self.lo = np.vstack([np.asarray(boxes[0], dtype=float).reshape(-1, 2), self.lo])
            self.hi = np.vstack([np.asarray(boxes[1], dtype=float).reshape(-1, 2), self.hi])
        self.extra = [(k, p) for k, p in extra_points]
        self.extra_xy = np.array([p for _k, p in self.extra], dtype=float).reshape(-1, 2)
        self._snaps = {}

    def near(self, q, r, own_only=False):
        """Indices of the entities whose box grown by ``r`` holds ``q``."""
        if not len(self.ents):
            return []
        q = np.asarray(q, dtype=float)
        ok = np.all(self.lo <= q + r, axis=1) & np.all(self.hi >= q - r, axis=1)
        if own_only:
            ok[self.n_own:] = False
        return [int(i) for i in np.nonzero(ok)[0]]

    def snaps_of(self, i):
        """The snap points of entity ``i``, computed once."""
        hit = self._snaps.get(i)
        if hit is None:
            try:
                hit = list(geom.snap_points(self.ents[i]))
            except (KeyError, ValueError, IndexError):
                hit = []
            self._snaps[i] = hit
        return hit

    def pick(self, q, r, own_only=True):
        """The entity nearest q within r (an index)."""
        best, bd = None, r
        for i in self.near(q, r, own_only):
            try:
                d = geom.distance(self.ents[i], q)
            except _BAD_GEOM:
                continue
            if d <= bd:
                best, bd = i, d
        return best

    def snap(self, q, r, modes, base=None):
        """The best object snap within r of q (model units)."""
        q = np.asarray(q, dtype=float)
        modes = set(modes)
        state = {"best": None, "bd": float(r)}

        def consider(kind, p):
            p = np.asarray(p, dtype=float).reshape(2)
            d = float(math.hypot(p[0] - q[0], p[1] - q[1]))
            best, bd = state["best"], state["bd"]
            if d < bd - 1e-12 or (best is not None and abs(d - bd) < 1e-9
                                  and _RANK[kind] < _RANK[best[0]]):
                state["best"], state["bd"] = (kind, p), d

        cand = self.near(q, r)
        for i in cand:
            for kind, p in self.snaps_of(i):
                if kind in modes:
                    consider(kind, p)
        if len(self.extra) and "endpoint" in modes:
            dist = np.hypot(*(self.extra_xy - q).T)
            j = int(np.argmin(dist))
            if dist[j] < state["bd"]:
                state["best"] = (self.extra[j][0], self.extra_xy[j].copy())
                state["bd"] = float(dist[j])
        if "intersection" in modes and 2 <= len(cand) <= 40:
            for a in range(len(cand)):
                for b in range(a + 1, len(cand)):
                    try:
                        for p in geom.intersections(self.ents[cand[a]], self.ents[cand[b]]):
                            consider("intersection", p)
                    except _BAD_GEOM:
                        continue
        best = state["best"]
        if best is not None and _RANK.get(best[0], 0) <= 1:
            return best
        if base is not None:
            for i in cand:
                e = self.ents[i]
                try:
                    if "perpendicular" in modes:
                        for p in geom.perpendicular_foot(e, base):
                            consider("perpendicular", p)
                    if "tangent" in modes and e.get("type") in ("circle", "arc"):
                        for p in geom.tangent_points(e, base):
                            consider("tangent", p)
                except _BAD_GEOM:
                    continue
        if state["best"] is None and "nearest" in modes:
            i = self.pick(q, r, own_only=False)
            if i is not None:
                try:
                    state["best"] = ("nearest", geom.P(geom.nearest(self.ents[i], q)))
                except (KeyError, ValueError, IndexError):
                    pass
        return state["best"]


def track(base, q, ortho, polar_step, tol_deg=4.0):
    """The pointer held by ortho or polar tracking from ``base``: (point, angle or None)."""
    if base is None:
        return q, None
    b = np.asarray(base, dtype=float).reshape(2)
    p = np.asarray(q, dtype=float).reshape(2)
    d = p - b
    if math.hypot(d[0], d[1]) < 1e-12:
        return p, None
    if ortho:
        if abs(d[0]) >= abs(d[1]):
            return np.array([b[0] + d[0], b[1]]), (0.0 if d[0] >= 0 else 180.0)
        return np.array([b[0], b[1] + d[1]]), (90.0 if d[1] >= 0 else 270.0)
    if polar_step:
        step = float(polar_step)
        a = math.degrees(math.atan2(d[1], d[0])) % 360.0
        t = round(a / step) * step
        if abs(a - t) <= tol_deg:
            rad = math.radians(t)
            u = np.array([math.cos(rad), math.sin(rad)])
            return b + u * float(d @ u), float(t % 360.0)
    return p, None


# ---------------------------------------------------------------------------
# The command line

def _pal(name, fallback):
    return PAL.get(name) or fallback


def _wrapped_lines(font, text, width):
    """How many lines ``text`` takes wrapped at blanks in ``width`` pixels, as
    a word-wrapped Text lays it out: a word longer than a line is broken
    between its letters."""
    lines, line = 1, ""
    for word in text.split(" "):
        trial = word if not line else line + " " + word
        if font.measure(trial) <= width:
            line = trial
            continue
        if line:
            lines, line = lines + 1, ""
        for ch in word:
            if line and font.measure(line + ch) > width:
                lines, line = lines + 1, ch
            else:
                line += ch
    return lines


class CommandLine(ttk.Frame):
    """The command line: what happened (a few lines that fold away) and the
    prompt with the field to type in; keywords of the prompt are links.

    ``on_submit(text)`` gets every line entered, ``on_keyword(keyword)``
    every keyword link clicked, ``on_escape()`` Escape in the field (which
    first empties the field: what was typed goes with what it cancels);
    ``commands()`` lists the commands as (name, label, help, aliases) for
    completion. The owner sets ``busy`` (a command waits for input: no
    completion) and ``text_mode`` (free text: the space bar types a blank).
    """

    def __init__(self, parent, on_submit, on_keyword, on_escape, commands):
        super().__init__(parent, style="Cmd.TFrame", padding=(px(10), px(3), px(10), px(4)))
        self.on_submit = on_submit
        self.on_keyword = on_keyword
        self.on_escape = on_escape
        self.commands = commands
        self.typed = []
        self._hist_i = None
        self.log = tk.Text(self, height=2, relief="flat", borderwidth=0, highlightthickness=0,
                           wrap="word", font=("TkDefaultFont", 9), state="disabled",
                           cursor="arrow")
        self._log_shown = False
        self._hide_job = None
        row = ttk.Frame(self, style="Cmd.TFrame")
        row.pack(fill="x", side="bottom", pady=(px(3), 0))
        self.chevron = ttk.Label(row, text="\u203a", style="CmdPrompt.TLabel")
        self.chevron.pack(side="left")
        self.prompt = tk.Text(row, height=1, relief="flat", borderwidth=0, highlightthickness=0,
                              wrap="none", font=("TkDefaultFont", 10), state="disabled",
                              cursor="arrow", width=10)
        self.prompt.pack(side="left", padx=(px(4), px(6)))
        self._fit_job = None
        row.bind("<Configure>", self._refit_prompt, add="+")
        self.var = tk.StringVar(self)
        self.entry = ttk.Entry(row, textvariable=self.var, style="Cmd.TEntry")
        self.entry.pack(side="left", fill="x", expand=True)
        self.entry.bind("<Return>", self._submit)
        self.entry.bind("<KP_Enter>", self._submit)
        self.entry.bind("<space>", self._space)
        self.entry.bind("<Escape>", self._escape)
        self.entry.bind("<Up>", lambda e: self._recall(-1))
        self.entry.bind("<Down>", lambda e: self._recall(1))
        self.entry.bind("<Tab>", self._complete)
        self.entry.bind("<KeyRelease>", self._suggest)
        # the suggestions follow the field as the line is laid out (made again with them)
        self._place_job = None
        for w in (parent, self, self.entry):
            w.bind("<Configure>", self._replace_popup, add="+")
        self.text_mode = False
        self.popup = None
        self.recolour()

    def held(self, text=True):
        """What the line keeps while it is made again (a settings change, a finished
        mesh): the lines entered before, for Up and Down, and the text typed into the
        field and not entered (unless ``text`` is false) with its cursor, whether the
        field has the keyboard and the suggestions shown for it (the command chosen
        among them, which Enter takes); None when there is neither."""
        recall = list(self.typed)
        text = self.var.get() if text else ""
        if not text:
            return {"recall": recall} if recall else None
        try:
            cursor = self.entry.index("insert")
        except tk.TclError:
            cursor = len(text)
        try:
            focus = self.entry.focus_get() is self.entry
        except (tk.TclError, KeyError):
            focus = False
        pick = None
        if self.popup is not None:
            try:
                sel = self.list.curselection()
            except tk.TclError:
                sel = ()
            pick = self._ms[sel[0]][0] if sel else ""
        return {"text": text, "cursor": cursor, "focus": focus, "pick": pick,
                "recall": recall}

    def restore(self, held):
        """Put back into the field what ``held`` kept; the keyboard goes to the field
        only when it had it, and with it the suggestions shown for the text, the command
        chosen among them chosen again, so Enter runs what it ran before."""
        if not held:
            return
        self.typed[:] = held.get("recall", ())
        if not held.get("text"):
            return
        self.var.set(held["text"])
        self.entry.icursor(held["cursor"])
        if held.get("focus"):
            self.entry.focus_set()
        # the suggestions come back with the keyboard (over a settings window they
        # would stand in its way; the next key in the field lists them)
        pick = held.get("pick") if held.get("focus") else None
        ms = (self.matches(held["text"]) if pick is not None and not getattr(self, "busy", False)
              else [])
        if not ms:
            return
        # listed now, for Enter; placed over the field as it is laid out
        self._show_popup(ms, place=False)
        names = [m[0] for m in ms]
        if pick in names or not pick:
            self.list.selection_clear(0, "end")
        if pick in names:
            self.list.selection_set(names.index(pick))

    def _escape(self, e=None):
        self.var.set("")
        self._hide_popup()
        self.on_escape()
        return "break"

    def recolour(self):
        """Apply the palette's colours to the log and the prompt."""
        bg = _pal("panel", "#FFFFFF")
        for w in (self.log, self.prompt):
            w.configure(background=bg, foreground=_pal("ink", "#000000"),
                        selectbackground=bg, inactiveselectbackground=bg,
                        insertbackground=bg)
        self.log.tag_configure("muted", foreground=_pal("muted", "#777777"))
        self.log.tag_configure("cmd", foreground=_pal("accent", "#3874D8"))
        self.log.tag_configure("bad", foreground=_pal("bad", "#C9433A"))
        self.prompt.tag_configure("kw", foreground=_pal("accent", "#3874D8"), underline=True)
        self.prompt.tag_bind("kw", "<Enter>", lambda e: self.prompt.configure(cursor="hand2"))
        self.prompt.tag_bind("kw", "<Leave>", lambda e: self.prompt.configure(cursor="arrow"))

    # -- log ---------------------------------------------------------------

    def add(self, text, tag="muted"):
        """Append a line to the log (the last 200 are kept) and show the log."""
        log = self.log
        log.configure(state="normal")
        if log.index("end-1c") != "1.0":
            log.insert("end", "\n")
        log.insert("end", text, tag)
        n = int(log.index("end-1c").split(".")[0])
        if n > 200:
            log.delete("1.0", "%d.0" % (n - 200 + 1))
        log.see("end")
        log.configure(state="disabled")
        self.show_log()

    def show_log(self, ms=7000):
        """Show the log; fold it away after ``ms`` unless the field has the focus then."""
        if not self._log_shown:
            self.log.pack(fill="x", side="top")
            self._log_shown = True
        if self._hide_job is not None:
            try:
                self.after_cancel(self._hide_job)
            except tk.TclError:
                pass
        self._hide_job = self.after(ms, self.hide_log)

    def hide_log(self):
        """Fold the log away, or look again in 3 s while the user types."""
        self._hide_job = None
        try:
            focus = self.focus_get()
        except (KeyError, tk.TclError):
            focus = None
        if focus is self.entry:
            self._hide_job = self.after(3000, self.hide_log)
            return
        if self._log_shown:
            self.log.pack_forget()
            self._log_shown = False

    # -- prompt ------------------------------------------------------------

    def set_prompt(self, text, keywords=(), default=None):
        """Show ``text`` [kw1/kw2] <default>: with the keywords as links."""
        p = self.prompt
        p.configure(state="normal")
        p.delete("1.0", "end")
        p.insert("end", text)
        keywords = list(keywords)
        if keywords:
            p.insert("end", " [")
            for i, (shown, kw) in enumerate(keywords):
                if i:
                    p.insert("end", "/")
                p.insert("end", shown, ("kw", "kw%d" % i))
                p.tag_bind("kw%d" % i, "<Button-1>", lambda e, k=kw: self.on_keyword(k))
            p.insert("end", "]")
        if default is not None and default != "":
            p.insert("end", " <%s>" % (default,))
        # A prompt that is a whole sentence keeps its own stop.
        if not p.get("1.0", "end-1c").endswith((".", "\u3002", ":", "\uff1a")):
            p.insert("end", ":")
        p.configure(state="disabled")
        self._fit_prompt()

    def _refit_prompt(self, e=None):
        if self._fit_job is None:
            self._fit_job = self.after_idle(self._fit_prompt)

    def _fit_prompt(self):
        """The prompt on one line when the row has room for it and the field;
        a longer one wraps at words in what the field leaves it."""
        self._fit_job = None
        p = self.prompt
        whole = p.get("1.0", "end-1c")
        # Width counts average characters; wide scripts (CJK) need more of them.
        font = tkfont.Font(font=p.cget("font"))
        zero = max(font.measure("0"), 1)
        one_line = max(len(whole) + 1, -(-font.measure(whole) // zero) + 1, 4)
        row = p.master.winfo_width()
        room = (row - self.chevron.winfo_width() - px(10)
                - max(px(160), row // 3)) // zero
        if row <= 1 or one_line <= room:
            fit = {"width": one_line, "height": 1, "wrap": "none"}
        else:
            # Words stay whole where the row allows (a narrow sheet left room
            # for a few letters and broke 'Escreva' into 'Escr' and 'eva').
            longest = max(-(-font.measure(w) // zero) + 1 for w in whole.split(" "))
            width = max(room, min(longest, max(row // zero // 2, 4)), 4)
            fit = {"width": width, "wrap": "word",
                   "height": _wrapped_lines(font, whole, (width - 1) * zero)}
        changed = {k: v for k, v in fit.items() if str(p.cget(k)) != str(v)}
        if changed:
            p.configure(**changed)

    # -- typing ------------------------------------------------------------

    def _submit(self, e=None):
        text = self.var.get()
        if self.popup is not None and text.strip():
            sel = self.list.curselection()
            if sel:
                # loaded on first use, not with the window (start-up time)
                from qorvane.draft.commands import resolve
                if resolve(text) is None:
                    text = self._ms[sel[0]][0]
        self.var.set("")
        self._hide_popup()
        if text.strip():
            self.typed.append(text.strip())
        self._hist_i = None
        self.on_submit(text)
        return "break"

    def _space(self, e):
        if self.text_mode:
            return None
        return self._submit()

    def _recall(self, step):
        if self.popup is not None:
            self._move_popup(step)
            return "break"
        if not self.typed:
            return "break"
        n = len(self.typed)
        i = self._hist_i if self._hist_i is not None else n
        i = min(max(i + step, 0), n)
        self._hist_i = i
        self.var.set(self.typed[i] if i < n else "")
        self.entry.icursor("end")
        return "break"

    def matches(self, text):
        """Up to 8 commands (name, label, aliases) whose name, an alias or the
        translated label begins with ``text``; those named so first, shorter first."""
        t = text.strip().upper()
        if not t or self.text_mode:
            return []
        out = []
        for name, label, _help, aliases in self.commands():
            shown = tr(label)
            words = [name] + list(aliases) + [shown.upper()]
            if any(w.startswith(t) for w in words):
                out.append((name, shown, ", ".join(aliases)))
        out.sort(key=lambda m: (not m[0].startswith(t), len(m[0])))
        return out[:8]

    _QUIET = frozenset(("Return", "KP_Enter", "Escape", "Up", "Down", "Tab", "space"))

    def _suggest(self, e):
        if getattr(e, "keysym", None) in self._QUIET:
            return
        if getattr(self, "busy", False):
            self._hide_popup()
            return
        ms = self.matches(self.var.get())
        if ms:
            self._show_popup(ms)
        else:
            self._hide_popup()

    def _show_popup(self, ms, place=True):
        if self.popup is None:
            pop = tk.Toplevel(self)
            pop.wm_overrideredirect(True)
            pop.configure(background=_pal("line", "#CCCCCC"))
            self.list = tk.Listbox(pop, activestyle="none", relief="flat", borderwidth=0,
                                   highlightthickness=0, font=("TkDefaultFont", 9),
                                   background=_pal("panel", "#FFFFFF"),
                                   foreground=_pal("ink", "#000000"),
                                   selectbackground=_pal("accent", "#3874D8"),
                                   selectforeground=_pal("on_accent", "#FFFFFF"))
            self.list.pack(fill="both", expand=True, padx=1, pady=1)
            self.list.bind("<ButtonRelease-1>", lambda e: self._take_popup())
            self.popup = pop
        self._ms = ms
        lb = self.list
        lb.delete(0, "end")
        rows = []
        for name, label, aliases in ms:
            row = "  " + name.ljust(12) + " " + label
            if aliases:
                row += "   (" + aliases + ")"
            rows.append(row)
            lb.insert("end", row)
        lb.selection_clear(0, "end")
        lb.selection_set(0)
        lb.configure(height=len(rows), width=max(len(r) for r in rows) + 2)
        if place:
            self._place_popup()

    def _replace_popup(self, e=None):
        """Place the suggestions again once the window has laid out what moved."""
        if self.popup is not None and self._place_job is None:
            self._place_job = self.after_idle(self._place_popup)

    def _place_popup(self):
        """Put the suggestions just over the field."""
        self._place_job = None
        if self.popup is None:
            return
        try:
            # the field's place once what is pending is laid out (a line made again
            # moves with the panels around it, which tell the field nothing)
            self.update_idletasks()
            x, y = self.entry.winfo_rootx(), self.entry.winfo_rooty()
            h = self.popup.winfo_reqheight()
            self.popup.wm_geometry("+%d+%d" % (x, y - h - 2))
            self.popup.lift()
        except tk.TclError:
            pass

    def _move_popup(self, step):
        sel = self.list.curselection()
        i = sel[0] if sel else 0
        i = min(max(i + step, 0), self.list.size() - 1)
        self.list.selection_clear(0, "end")
        self.list.selection_set(i)

    def _take_popup(self):
        sel = self.list.curselection()
        if not sel:
            return
        name = self._ms[sel[0]][0]
        self.var.set("")
        self._hide_popup()
        self.on_submit(name)

    def _complete(self, e):
        if self.popup is not None:
            sel = self.list.curselection()
            if sel:
                self.var.set(self._ms[sel[0]][0])
                self.entry.icursor("end")
        return "break"

    def _hide_popup(self):
        if self.popup is not None:
            try:
                self.popup.destroy()
            except tk.TclError:
                pass
            self.popup = None


# ---------------------------------------------------------------------------
# Colour and lineweight names

_INT = re.compile(r"\s*[+-]?[0-9]+\s*")
_FLOAT = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


def colour_name(c):
    """The text of the colour list for an entity colour (None: "By layer")."""
    if c is None or c == "bylayer":
        return tr("By layer")
    for n, name in ACI_CHOICES:
        if not isinstance(c, str) and c == n:
            return tr(name)
    return str(c)


def colour_from_name(s):
    """The colour a text of the colour list stands for; 7 for what cannot be read."""
    if s == tr("By layer"):
        return None
    for n, name in ACI_CHOICES:
        if s == tr(name):
            return n
    if _INT.fullmatch(s):
        n = int(s)
        return n if 1 <= n <= 255 else 7
    return s if s.startswith("#") and len(s) == 7 else 7


def lw_text(v):
    """A lineweight as shown: "0.25 mm", or "By layer"."""
    if v is None or v == "bylayer":
        return tr("By layer")
    return "%.2f mm" % float(v)


def lw_from_text(s):
    """The lineweight in mm a text stands for; None for "By layer" or no number."""
    if s == tr("By layer"):
        return None
    t = s.replace("mm", "").strip()
    return float(t) if _FLOAT.fullmatch(t) else None


class NumberRefused(ValueError):
    """A typed number refused in a sentence for the user."""


def _number(text):
    """The decimal number a typed text stands for; ValueError for anything else.

    Blanks round it are ignored; words for infinity or not-a-number and
    numbers too large for a float are refused, so that no non-finite value
    reaches the document.
    """
    t = text.strip()
    if decimal_comma() and not _FLOAT.fullmatch(t):
        # "0,5" where the language writes a decimal comma; "1,000" refused as the
        # window's number fields refuse it, in their words
        try:
            v = plain_number(t, tr("Value"))
        except ValueError as exc:
            raise NumberRefused(str(exc)) from None
        if not math.isfinite(v):
            raise ValueError("%r is too large." % text)
        return v
    if not _FLOAT.fullmatch(t):
        raise ValueError("%r is not a number." % text)
    v = float(t)
    if not math.isfinite(v):
        raise ValueError("%r is too large." % text)
    return v


# ---------------------------------------------------------------------------
# Layers palette

_ON, _OFF = "\u25cf", "\u25cb"
_LOCKED, _UNLOCKED = "\u25a0", "\u25a1"


def _named_font(name, fallback):
    """The Tk font of a style's font option (a named font or a description)."""
    try:
        return tkfont.nametofont(name or fallback)
    except tk.TclError:
        try:
            return tkfont.Font(font=name)
        except tk.TclError:
            return tkfont.nametofont(fallback)


class LayersPalette(ttk.Frame):
    """The layers: current one, on or off, locked, printed; colour, linetype,
    lineweight; a click on a cell changes it, a double-click on a name renames.

    Every row is rebuilt from the host's document by :meth:`refresh`; every
    change is one undo step between the host's ``before_change`` and
    ``layers_changed``.
    """

    COLS = ("cur", "on", "lock", "plot", "lt", "lw")

    _HEAD = {"cur": ("", 16), "on": (N_("On"), 30), "lock": (N_("Lock"), 42),
             "plot": (N_("Print"), 42), "lt": (N_("Linetype"), 76), "lw": (N_("Weight"), 54)}

    def __init__(self, parent, host):
        super().__init__(parent, style="Panel.TFrame")
        self.host = host
        bar = ttk.Frame(self, style="Panel.TFrame")
        bar.pack(fill="x", pady=(0, px(4)))
        for text, cmd in ((N_("New"), self.new), (N_("Current"), self.set_current),
                          (N_("Delete"), self.delete_layer)):
            ttk.Button(bar, text=tr(text), command=cmd).pack(side="left", padx=(0, px(4)))
        self.tree = ttk.Treeview(self, columns=self.COLS, show="tree headings", height=9,
                                 selectmode="browse")
        self.tree.heading("#0", text=tr("Name"), anchor="w")
        self.tree.column("#0", width=px(104), minwidth=px(80), stretch=True)
        for c in self.COLS:
            head, width = self._HEAD[c]
            self.tree.heading(c, text=tr(head) if head else "", anchor="w")
            self.tree.column(c, width=px(width), stretch=False, anchor="w")
        # the columns fit their widest value; what the panel cannot show scrolls
        self.xscroll = ttk.Scrollbar(self, orient="horizontal", command=self.tree.xview)
        self.tree.configure(xscrollcommand=self.xscroll.set)
        self.xscroll.pack(side="bottom", fill="x")
        self.tree.pack(fill="both", expand=True)
        self.tree.bind("<ButtonRelease-1>", self._click)
        self.tree.bind("<Double-1>", self._double)
        self.tree.bind("<Button-3>", self._menu)
        self._swatches = {}
        self.refresh()

    @property
    def doc(self):
        """The host's drafting document, read at every use."""
        return self.host.doc

    def refresh(self):
        """Rebuild every row from the document."""
        t = self.tree
        t.delete(*t.get_children())
        d = self.doc
        cur = d.get("current", "0")
        for i, lay in enumerate(d["layers"]):
            values = (
                "\u2713" if lay["name"] == cur else "",
                _ON if lay.get("on", True) else _OFF,
                _LOCKED if lay.get("locked", False) else _UNLOCKED,
                _ON if lay.get("plot", True) else _OFF,
                tr(lay.get("linetype", "Continuous")),
                "%.2f" % float(lay.get("lineweight", 0.25)),
            )
            t.insert("", "end", iid=str(i), text=" " + lay["name"],
                     image=self._swatch(lay.get("colour", 7)), values=values)
        self._fit_columns()

    def _fit_columns(self):
        """Size each value column to its widest heading or value, so that no weight
        or linetype is cut and the list is no wider than it needs to be."""
        t = self.tree
        style = ttk.Style(self)
        cell = _named_font(style.lookup("Treeview", "font"), "TkDefaultFont")
        head = _named_font(style.lookup("Treeview.Heading", "font"), "TkHeadingFont")
        pad = px(12)
        rows = [t.item(i, "values") for i in t.get_children()]
        for j, c in enumerate(self.COLS):
            label, width = self._HEAD[c]
            need = head.measure(tr(label)) if label else 0
            for values in rows:
                if j < len(values):
                    need = max(need, cell.measure(str(values[j])))
            t.column(c, width=max(need + pad, px(16)))

    def _swatch(self, colour):
        """A 12 x 12 image of the colour as drawn on the panel, cached."""
        hexc = D.colour_hex(colour, PAL.get("panel", "#FFFFFF"))
        img = self._swatches.get(hexc)
        if img is None:
            img = tk.PhotoImage(master=self, width=12, height=12)
            img.put(hexc, to=(0, 0, 12, 12))
            self._swatches[hexc] = img
        return img

    def _layer(self, iid):
        try:
            i = int(iid)
        except (TypeError, ValueError):
            return None
        layers = self.doc["layers"]
        return layers[i] if 0 <= i < len(layers) else None

    def _click(self, e):
        row, col = self.tree.identify_row(e.y), self.tree.identify_column(e.x)
        lay = self._layer(row)
        if lay is None:
            return
        key = None
        if col == "#0":
            if e.x < px(46):
                key = "colour"
        elif col.startswith("#") and col[1:].isdigit() and 1 <= int(col[1:]) <= len(self.COLS):
            key = self.COLS[int(col[1:]) - 1]
        if key is None:
            return
        if key in ("colour", "lt", "lw"):
            self._choose(e, lay, key)
            return
        if key == "lock" and not lay.get("locked", False):
            _leave_command(self.host, lay)
        self.host.before_change()
        if key == "cur":
            self.doc["current"] = lay["name"]
        elif key == "on":
            lay["on"] = not lay.get("on", True)
        elif key == "lock":
            lay["locked"] = not lay.get("locked", False)
        else:
            lay["plot"] = not lay.get("plot", True)
        self.host.layers_changed()

    def _fill_menu(self, m, lay, c):
        if c == "colour":
            for n, name in ACI_CHOICES:
                m.add_command(label=tr(name), image=self._swatch(n), compound="left",
                              command=lambda n=n: self._set(lay, "colour", n))
        elif c == "lt":
            for name in D.LINETYPES:
                m.add_command(label=tr(name),
                              command=lambda name=name: self._set(lay, "linetype", name))
        else:
            for v in D.LINEWEIGHTS:
                m.add_command(label="%.2f mm" % v,
                              command=lambda v=v: self._set(lay, "lineweight", v))

    def _choose(self, e, lay, c):
        m = tk.Menu(self, tearoff=0)
        self._fill_menu(m, lay, c)
        m.tk_popup(e.x_root, e.y_root)

    def _set(self, lay, key, value):
        self.host.before_change()
        lay[key] = value
        self.host.layers_changed()

    # -- layer commands ----------------------------------------------------

    def _menu(self, e):
        row = self.tree.identify_row(e.y)
        lay = self._layer(row)
        if lay is None:
            return
        self.tree.selection_set(row)
        m = tk.Menu(self, tearoff=0)
        for label, c in ((N_("Colour"), "colour"), (N_("Linetype"), "lt"),
                         (N_("Lineweight"), "lw")):
            sub = tk.Menu(m, tearoff=0)
            self._fill_menu(sub, lay, c)
            m.add_cascade(label=tr(label), menu=sub)
        m.add_separator()
        m.add_command(label=tr("Make current"), command=self.set_current)
        m.add_command(label=tr("Delete"), command=self.delete_layer)
        try:
            m.tk_popup(e.x_root, e.y_root)
        finally:
            m.grab_release()

    def _double(self, e):
        if self.tree.identify_column(e.x) != "#0":
            return
        lay = self._layer(self.tree.identify_row(e.y))
        if lay is None or lay["name"] == "0":
            return
        name = widgets.ask_string(tr("Rename layer"), tr("New name:"),
                                  initialvalue=lay["name"], parent=self)
        d = self.doc
        if not name or name == lay["name"] or name in [la["name"] for la in d["layers"]]:
            return
        _leave_command(self.host)
        self.host.before_change()
        old = lay["name"]
        lay["name"] = name
        for ents in d["spaces"].values():
            for k, ent in enumerate(ents):
                if ent.get("layer") == old:
                    # a changed copy: the undo history shares the stored records
                    ents[k] = dict(ent, layer=name)
        if d.get("current") == old:
            d["current"] = name
        self.host.layers_changed()

    def new(self):
        """Append a new layer under the first free name "Layer n"."""
        d = self.doc
        names = {la["name"] for la in d["layers"]}
        n = 1
        while "%s %d" % (tr("Layer"), n) in names:
            n += 1
        self.host.before_change()
        d["layers"].append({"name": "%s %d" % (tr("Layer"), n), "colour": 7,
                            "linetype": "Continuous", "lineweight": 0.25, "on": True,
                            "locked": False, "plot": True})
        self.host.layers_changed()

    def _selected(self):
        sel = self.tree.selection()
        return self._layer(sel[0]) if sel else None

    def set_current(self):
        """Make the selected layer current."""
        lay = self._selected()
        if lay is None:
            return
        self.host.before_change()
        self.doc["current"] = lay["name"]
        self.host.layers_changed()

    def delete_layer(self):
        """Delete the selected layer unless it is "0", current or in use."""
        lay = self._selected()
        d = self.doc
        if lay is None or lay["name"] == "0" or lay["name"] == d.get("current"):
            self.host.message(N_("Layer 0 and the current layer cannot be deleted"))
            return
        if any(ent.get("layer") == lay["name"] for ents in d["spaces"].values()
               for ent in ents):
            self.host.message(N_("The layer has objects on it: move or erase them first"))
            return
        self.host.before_change()
        d["layers"].remove(lay)
        self.host.layers_changed()


# ---------------------------------------------------------------------------
# Properties palette

_MIXED = "*"


def _printed(v):
    return repr(v)


def _leave_command(host, layer=None):
    """Have the host leave a running command before a palette rewrites entity records (the
    command would store the records it holds over the change), or before ``layer`` is
    locked when the command holds objects of it to change; a host without commands has
    nothing to leave."""
    leave = getattr(host, "leave_command", None)
    if leave is not None:
        if layer is None:
            leave()
        else:
            leave(layer)


class PropertiesPalette(ttk.Frame):
    """The selected objects' properties: layer, colour, linetype, lineweight
    for all; their geometry for one.

    :meth:`refresh` rebuilds every row from the entities given; a change is
    one undo step through the host, which refreshes the palette again.
    """

    def __init__(self, parent, host):
        super().__init__(parent, style="Panel.TFrame")
        self.host = host
        self.body = ttk.Frame(self, style="Panel.TFrame")
        self.body.pack(fill="both", expand=True)
        self._vars = []
        self.refresh([])

    def refresh(self, ents):
        """Show the properties of the entities ``ents`` (the stored records)."""
        for w in self.body.winfo_children():
            w.destroy()
        self._vars = []
        ents = list(ents)
        if not ents:
            WrapLabel(self.body, style="Muted.TLabel", wraplength=px(300), justify="left",
                      text=tr("Nothing selected. Click objects, or drag a window round them "
                              "(left to right: those inside; right to left: those touched).")
                      ).pack(anchor="w")
            return
        kinds = sorted({e.get("type", "") for e in ents})
        ttk.Label(self.body, style="Sub.TLabel",
                  text=tr("{n} selected ({kinds})").format(
                      n=len(ents), kinds=", ".join(kind_label(k) for k in kinds))
                  ).pack(anchor="w", pady=(0, px(4)))
        grid = ttk.Frame(self.body, style="Panel.TFrame")
        grid.pack(fill="x")
        grid.columnconfigure(1, weight=1)
        count = [0]

        def common(key):
            first = _printed(ents[0].get(key))
            if all(_printed(e.get(key)) == first for e in ents):
                return ents[0].get(key)
            return _MIXED

        def row(label, widget):
            ttk.Label(grid, text=label, style="Panel.TLabel").grid(
                row=count[0], column=0, sticky="w", pady=1, padx=(0, px(8)))
            widget.grid(row=count[0], column=1, sticky="ew", pady=1)
            count[0] += 1

        def combo(label, values, current, apply):
            var = tk.StringVar(self, value=current)
            self._vars.append(var)
            box = ttk.Combobox(grid, textvariable=var, values=list(values), state="readonly",
                               width=16)
            box.bind("<<ComboboxSelected>>", lambda e: apply(var.get()))
            row(label, box)

        by = tr("By layer")
        d = self.host.doc
        lay = common("layer")
        combo(tr("Layer"), [la["name"] for la in d["layers"] if not la.get("part")],
              _MIXED if lay == _MIXED else (lay or "0"),
              lambda v: self._set_all(ents, "layer", v))
        col = common("colour")
        combo(tr("Colour"), [by] + [tr(name) for _n, name in ACI_CHOICES],
              _MIXED if col == _MIXED else colour_name(col),
              lambda v: self._set_all(ents, "colour", colour_from_name(v)))
        lt = common("linetype")
        combo(tr("Linetype"), [by] + [tr(n) for n in D.LINETYPES],
              _MIXED if lt == _MIXED else (by if lt in (None, "bylayer") else tr(lt)),
              lambda v: self._set_all(ents, "linetype", self._linetype(v)))
        lw = common("lineweight")
        combo(tr("Lineweight"), [by] + ["%.2f mm" % v for v in D.LINEWEIGHTS],
              _MIXED if lw == _MIXED else lw_text(lw),
              lambda v: self._set_all(ents, "lineweight", lw_from_text(v)))
        if len(ents) != 1:
            return
        ttk.Separator(self.body, orient="horizontal").pack(fill="x", pady=px(6))
        geo = ttk.Frame(self.body, style="Panel.TFrame")
        geo.pack(fill="x")
        geo.columnconfigure(1, weight=1)
        self._geometry(ents[0], geo)

    @staticmethod
    def _linetype(v):
        if v == tr("By layer"):
            return None
        for name in D.LINETYPES:
            if tr(name) == v:
                return name
        return "Continuous"

    def _set_all(self, ents, key, value):
        """Write ``value`` under ``key`` into every stored entity (None removes it).

        Entities whose layer was locked since they were selected are left as they are, as
        a command leaves them; with only such entities nothing changes, the command
        line says why and the rows show the entities as they are again (not the choice)."""
        doc = self.host.doc
        free = [e for e in ents if not D.locked(doc, e)]
        if not free:
            self._say_locked(ents)
            return
        ents = free
        _leave_command(self.host)
        self.host.before_change()
        for e in ents:
            # looked up after the change is opened: the host hands out a copy to change
            rec = self.host.find(e.get("id"))
            if rec is None:
                continue
            if value is None:
                rec.pop(key, None)
            else:
                rec[key] = value
        self.host.entities_changed()

    def _say_locked(self, ents):
        """Say that the locked ``ents`` keep their properties, and show them again as they
        are (a choice made in a box stayed shown until the next refresh)."""
        # loaded on first use, not with the window (start-up time)
        from qorvane.draft import commands
        self.host.message(commands.LOCKED)
        recs = [self.host.find(e.get("id")) for e in ents]
        self.refresh([r for r in recs if r is not None])

    def _update(self, e, kw):
        """Write the values ``kw`` into the stored record of ``e`` (None removes a key).

        A record whose geometry would not be finite is refused as a command refuses it:
        nothing changes and the command line says why. Returns whether it was written."""
        # loaded on first use, not with the window (start-up time)
        from qorvane.draft import commands

        def put(rec):
            for key, value in kw.items():
                if value is None:
                    rec.pop(key, None)
                elif isinstance(value, (list, np.ndarray)):
                    with np.errstate(all="ignore"):
                        rec[key] = [float(v) for v in np.asarray(value, dtype=float).ravel()]
                else:
                    rec[key] = value
            return rec

        rec = self.host.find(e.get("id"))
        if rec is None:
            return False
        if D.locked(self.host.doc, rec):
            self._say_locked([rec])
            return False
        if not commands.finite_geometry(put(dict(rec))):
            self.host.message(commands.TOO_FAR)
            return False
        _leave_command(self.host)
        self.host.before_change()
        rec = self.host.find(e.get("id"))
        put(rec)
        self.host.entities_changed()
        return True

    def _geometry(self, e, geo):
        """The geometry rows of the one selected entity."""
        P = geom.P
        rr = [0]

        def upd(**kw):
            self._update(e, kw)

        def field(label, value, apply=None, fmt="{:.4g}"):
            ttk.Label(geo, text=label, style="Panel.TLabel").grid(
                row=rr[0], column=0, sticky="w", pady=1, padx=(0, px(8)))
            shown = fmt.format(value) if isinstance(value, (int, float, np.number)) \
                and not isinstance(value, bool) else str(value)
            var = tk.StringVar(self, value=shown)
            self._vars.append(var)
            ent = ttk.Entry(geo, textvariable=var, width=14)
            ent.grid(row=rr[0], column=1, sticky="ew", pady=1)
            if apply is None:
                ent.state(["readonly"])
            else:
                def go(_event=None):
                    text = var.get()
                    # An unedited row commits nothing: the shown text is rounded.
                    if text == shown:
                        return
                    try:
                        apply(text)
                    except NumberRefused as exc:
                        self.host.message(str(exc), translated=True)
                    except (ValueError, ZeroDivisionError):
                        self.host.message(N_("Type a number"))
                ent.bind("<Return>", go)
                ent.bind("<FocusOut>", go)
            rr[0] += 1

        def point_rows(key, lx, ly):
            q = P(e[key])
            field(lx, float(q[0]), lambda s: upd(**{key: [_number(s), q[1]]}))
            field(ly, float(q[1]), lambda s: upd(**{key: [q[0], _number(s)]}))

        t = e.get("type")
        if t == "line":
            a, b = P(e["p1"]), P(e["p2"])
            half = b * 0.5 - a * 0.5            # within the floats for any two ends
            with np.errstate(over="ignore"):
                L = 2.0 * float(np.hypot(*half))
            # the unit direction, a line of no length none: one shorter than 1e-12 mm
            # divided by that floor took a typed length of 10 as 0.5 for 1e-13 mm
            h = float(np.hypot(*half))
            u = half / h if h > 0.0 else half
            field(tr("Start X"), float(a[0]), lambda s: upd(p1=[_number(s), a[1]]))
            field(tr("Start Y"), float(a[1]), lambda s: upd(p1=[a[0], _number(s)]))
            field(tr("End X"), float(b[0]), lambda s: upd(p2=[_number(s), b[1]]))
            field(tr("End Y"), float(b[1]), lambda s: upd(p2=[b[0], _number(s)]))

            def length(s):
                with np.errstate(all="ignore"):
                    upd(p2=a + u * _number(s))

            field(tr("Length"), L, length)

            def turn(s):
                r = math.radians(_number(s))
                step = float(np.hypot(*half)) * np.array([math.cos(r), math.sin(r)])
                with np.errstate(all="ignore"):
                    upd(p2=a + step + step)

            field(tr("Angle (\u00b0)"), math.degrees(math.atan2(half[1], half[0])), turn)
        elif t in ("circle", "arc"):
            c, r = P(e["c"]), float(e["r"])
            field(tr("Centre X"), float(c[0]), lambda s: upd(c=[_number(s), c[1]]))
            field(tr("Centre Y"), float(c[1]), lambda s: upd(c=[c[0], _number(s)]))
            field(tr("Radius"), r, lambda s: upd(r=abs(_number(s))))
            field(tr("Diameter"), 2 * r, lambda s: upd(r=abs(_number(s)) * 0.5))
            if t == "arc":
                field(tr("Start angle (\u00b0)"), e["a0"], lambda s: upd(a0=_number(s)))
                field(tr("End angle (\u00b0)"), e["a1"], lambda s: upd(a1=_number(s)))
                field(tr("Arc length"), geom.length(e))
            else:
                field(tr("Area"), math.pi * r * r)
                field(tr("Circumference"), 2 * math.pi * r)
        elif t in ("pline", "spline"):
            field(tr("Vertices"), len(e["pts"]), fmt="{}")
            field(tr("Length"), geom.length(e))
            if e.get("closed", False):
                field(tr("Area"), geom.area(e))
            was = bool(e.get("closed", False))
            closed = tk.BooleanVar(self, value=was)
            self._vars.append(closed)

            def close():
                # a refused tick (the closed curve beyond the floats) is taken off again
                if not self._update(e, {"closed": closed.get()}):
                    closed.set(was)

            ttk.Checkbutton(geo, text=tr("Closed"), variable=closed, command=close).grid(
                row=rr[0], column=0, columnspan=2, sticky="w")
        elif t == "ellipse":
            c = P(e["c"])
            field(tr("Centre X"), float(c[0]), lambda s: upd(c=[_number(s), c[1]]))
            field(tr("Centre Y"), float(c[1]), lambda s: upd(c=[c[0], _number(s)]))
            field(tr("Major radius"), float(np.hypot(*P(e["major"]))))
            field(tr("Ratio"), e.get("ratio", 1.0),
                  lambda s: upd(ratio=min(max(_number(s), 1e-6), 1.0)))
        elif t == "text":
            field(tr("Text"), str(e.get("text", "")).replace("\n", "\\n"),
                  lambda s: upd(text=s.replace("\\n", "\n")), fmt="{}")
            field(tr("Height"), e.get("h", 3.5), lambda s: upd(h=abs(_number(s))))
            field(tr("Angle (\u00b0)"), e.get("angle", 0.0), lambda s: upd(angle=_number(s)))
            point_rows("p", "X", "Y")
        elif t == "dim":
            field(tr("Measured"), annotate.dim_value(e))

            def text(s):
                upd(text=None if s.strip() in ("", "<>") else s)

            field(tr("Text (<> for the value)"), e.get("text", "<>"), text, fmt="{}")
            own = e.get("style") if isinstance(e.get("style"), dict) else {}
            style = dict(annotate.DIMSTYLE)
            style.update(self.host.doc.get("dimstyle") or {})
            shown = own.get("decimals", style.get("decimals", 2))

            def decimals(s):
                if not _INT.fullmatch(s) or int(s) < 0:
                    raise ValueError("%r is no number of decimals." % s)
                # The drawing reads the decimals from the entity's own style.
                upd(style=dict(own, decimals=int(s)))

            field(tr("Decimals"), int(shown), decimals, fmt="{}")
        elif t == "hatch":
            var = tk.StringVar(self, value=e.get("pattern", "lines"))
            self._vars.append(var)
            ttk.Label(geo, text=tr("Pattern"), style="Panel.TLabel").grid(
                row=rr[0], column=0, sticky="w")
            box = ttk.Combobox(geo, textvariable=var, values=list(annotate.PATTERNS),
                               state="readonly", width=12)
            box.grid(row=rr[0], column=1, sticky="ew")
            box.bind("<<ComboboxSelected>>", lambda _e: upd(pattern=var.get()))
            rr[0] += 1

            def scale(s):
                v = abs(_number(s))
                upd(scale=v if v != 0 else 1.0)

            field(tr("Scale"), e.get("scale", 1.0), scale)
            field(tr("Angle (\u00b0)"), e.get("angle", 0.0), lambda s: upd(angle=_number(s)))
            field(tr("Area"), annotate.loops_area(e["loops"]))
        elif t == "point":
            point_rows("p", "X", "Y")


# ---------------------------------------------------------------------------
# Tool palette

class DraftPalette(ttk.Frame):
    """The drafting tools in the navigator: named sections that fold, each
    with its main tools as large buttons and the rest as small ones;
    ``on_tool(key)`` runs one.

    ``folded`` maps an untranslated section title to whether it is folded;
    the palette changes the mapping it is given in place.
    """

    def __init__(self, parent, icons, on_tool, folded=None):
        super().__init__(parent, style="Nav.TFrame")
        # loaded on first use, not with the window (start-up time)
        from qorvane.draft.commands import ALIASES, REGISTRY
        self.on_tool = on_tool
        self.icons = icons
        self.folded = folded if folded is not None else {}
        self.buttons = {}
        for title, tools in PALETTE:
            head = ttk.Frame(self, style="Nav.TFrame")
            head.pack(fill="x", pady=(px(6), px(2)))
            body = ttk.Frame(self, style="Nav.TFrame")
            arrow = ttk.Label(head, text="", style="PaletteHead.TLabel", cursor="hand2")
            arrow.pack(side="left")
            label = ttk.Label(head, text=tr(title), style="PaletteHead.TLabel", cursor="hand2")
            label.pack(side="left", padx=(px(2), 0))
            ttk.Separator(head, orient="horizontal").pack(side="left", fill="x", expand=True,
                                                          padx=(px(6), 0))
            large = ttk.Frame(body, style="Nav.TFrame")
            large.pack(fill="x")
            small = ttk.Frame(body, style="Nav.TFrame")
            small.pack(fill="x", pady=(px(2), 0))
            n_large = n_small = 0
            for key, icon, main in tools:
                if key in REGISTRY:
                    _gen, lab, help_ = REGISTRY[key]
                    aliases = sorted(a for a, name in ALIASES.items() if name == key)
                    tip = tr(lab) + ": " + tr(help_) + "  (" + ", ".join([key] + aliases) + ")"
                else:
                    lab, help_ = SHEET_TOOL_LABEL.get(key, (key, ""))
                    tip = tr(lab) + ": " + (tr(help_) if help_ else "")
                image = icons.get(icon, big=main) if icons is not None else None
                if image is None and main and icons is not None:
                    image = icons.get(icon)
                b = ttk.Button(large if main else small, image=image or "",
                               text="" if image is not None else tr(lab)[:3],
                               style="Palette.TButton", takefocus=False,
                               command=lambda k=key: self.on_tool(k))
                if main:
                    b.grid(row=n_large // 4, column=n_large % 4, padx=1, pady=1)
                    n_large += 1
                else:
                    b.grid(row=n_small // 6, column=n_small % 6, padx=1, pady=1)
                    n_small += 1
                Tooltip(b, tip)
                self.buttons[key] = b

            def show(t=title, body=body, arrow=arrow, head=head):
                if self.folded.get(t, False):
                    body.pack_forget()
                    arrow.configure(text="\u25b8")
                else:
                    body.pack(fill="x", after=head)
                    arrow.configure(text="\u25be")

            def toggle(_e=None, t=title, show=show):
                self.folded[t] = not self.folded.get(t, False)
                show()

            arrow.bind("<Button-1>", toggle)
            label.bind("<Button-1>", toggle)
            show()

    def press(self, key):
        """Show the tool ``key`` as running (None: none runs)."""
        for k, b in self.buttons.items():
            try:
                b.state(["pressed" if k == key else "!pressed"])
            except tk.TclError:
                pass
