"""The drafting canvas and its palettes.

They draw entities on a Tk canvas with lineweights, linetypes and layer
colours; they zoom about the pointer and pan. They show the crosshair with
its pick box, object snaps (end, middle, centre, quadrant, intersection,
perpendicular, tangent, nearest, node) with their markers, ortho, polar
tracking and grid snap, window and crossing selection with grips, the
floating command line, the status bar of drafting aids, and the Layers and
Properties palettes.

Everything here works on a drafting document (:mod:`qorvane.draft.doc`) in
millimetres; the drawing workspace (:mod:`qorvane.gui.sheetdesk`) puts it
together with the part's sheet. Everything runs on the Tk main thread,
including the module's font, image and family caches.
"""

import copy
import math
import re
import tkinter as tk
import tkinter.font as tkfont
from tkinter import ttk

import numpy as np

from qorvane import letterface
from qorvane.draft import annotate, doc as D, geom
from qorvane.gui.i18n import N_, NC_, tr, trc
from qorvane.gui.widgets import PAL, Tooltip, px

__all__ = [
    "GHOST", "SNAP_COLOUR", "SNAP_LABEL", "KIND_NAME", "ACI_CHOICES", "PALETTE",
    "SHEET_TOOL_LABEL", "Entity", "kind_label", "drawing_family", "text_image", "mix",
    "tk_dash", "grips", "apply_grip", "DraftCanvas", "SnapIndex", "track",
    "colour_name", "colour_from_name", "lw_text", "lw_from_text",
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

# Errors of a malformed entity: such an entity is left out of one question.
_BAD = (KeyError, ValueError, IndexError, TypeError, ZeroDivisionError)
_BAD_GEOM = (KeyError, ValueError, IndexError, ZeroDivisionError)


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
        return [("p1", a), ("p2", b), ("mid", (a + b) / 2.0)]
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
        return geom.move(out, q - (P(e["p1"]) + P(e["p2"])) / 2.0)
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
        span = np.maximum(hi - lo, 0.001)
        self.s = float(min(w * (1 - 2 * margin) / span[0], H * (1 - 2 * margin) / span[1]))
        c = (lo + hi) / 2.0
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
        style = doc.get("dimstyle")
        ltscale = float(doc.get("ltscale", 1.0))
        white = isinstance(background, str) and background.upper() == "#FFFFFF"
        items, boxes = [], []
        for e in ents:
            try:
                lay = D.layer(doc, e.get("layer", "0"))
                if not lay.get("on", True):
                    continue
                col, lt, lw = D.effective(doc, e)
                lw = float(lw)
            except _BAD:
                continue
            if colour:
                fill = colour
            elif mono and white:
                fill = "#000000"
            else:
                fill = D.colour_hex(col, background)
            if colour is not None or plain:
                pat = ()
            else:
                pat = tuple(abs(v) * ltscale for v in D.LINETYPES.get(lt, ()))
            etags = ("scene",) + tuple(tags) + ("e%s" % e.get("id", ""),)
            if e.get("grp"):
                etags += (e["grp"],)
            try:
                pieces = self._pieces(e, style)
            except _BAD_GEOM:
                continue
            for kind, data in pieces:
                try:
                    B = annotate.text_box(data) if kind == "text" else data
                    B = np.asarray(B, dtype=float).reshape(-1, 2)
                except (KeyError, ValueError, TypeError):
                    continue
                if not len(B):
                    continue
                items.append((kind, data if kind == "text" else B, fill, lw, pat, etags))
                boxes.append((B[:, 0].min(), B[:, 1].min(), B[:, 0].max(), B[:, 1].max()))
        return {"items": items, "boxes": np.array(boxes, dtype=float).reshape(-1, 4)}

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
        for i in which:
            kind, data, fill, lw, pat, etags = items[i]
            if kind == "line":
                if len(data) < 2:
                    continue
                S = self.to_screen(data)
                if width is not None:
                    wpx = width
                elif self.lwt:
                    wpx = min(max(lw * s, 1.0), 12.0)
                else:
                    wpx = 1.0
                opts = {}
                if dash:
                    opts["dash"] = dash
                elif pat:
                    d = tk_dash(pat, s, wpx, win)
                    if d:
                        opts["dash"] = d
                self.create_line(*S.ravel().tolist(), fill=fill, width=wpx, capstyle="round",
                                 joinstyle="round", tags=etags, **opts)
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
        return [("line", geom.points(e))]

    def _text(self, t, fill, tags):
        """Letter the text piece ``t`` line by line, or bars where it is too small."""
        h = float(t.get("h", 3.5))
        hp = h * self.s
        lines = str(t.get("text", "")).split("\n")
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
                self.create_line(A[0], A[1], B[0], B[1], fill=bar, width=max(hp * 0.6, 1.0),
                                 tags=tags)
            return
        em_px = max(1, round(letterface.em(hp)))
        if align not in ("left", "center", "right"):
            align = "left"
        base = t.get("base", "bottom")
        if base not in ("bottom", "middle", "top"):
            base = "bottom"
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
                self.create_text(S[0] - up * math.sin(a), S[1] - up * math.cos(a), text=line,
                                 font=f, fill=fill, anchor=anchor, angle=ang, tags=tags)
            else:
                image, dx, dy = text_image(self, line, em_px, fill, ang, align, base)
                self._scene_images[str(image)] = image
                self.create_image(S[0] + dx, S[1] + dy, image=image, anchor="nw", tags=tags)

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
# Snapping

_RANK = {"endpoint": 0, "intersection": 0, "center": 1, "midpoint": 1, "quadrant": 1,
         "node": 1, "perpendicular": 2, "tangent": 2, "nearest": 3}


class SnapIndex:
    """Entities' boxes in arrays, for finding what is near the pointer quickly."""

    def __init__(self, ents, extra_points=(), extra_ents=()):
        own = list(ents)
        self.ents = own + list(extra_ents)
        self.n_own = len(own)
        lo, hi = [], []
        for e in self.ents:
            try:
                a, b = geom.bbox(e)
                a, b = geom.P(a).reshape(2), geom.P(b).reshape(2)
            except (KeyError, ValueError, IndexError, TypeError):
                a, b = np.array([np.inf, np.inf]), np.array([-np.inf, -np.inf])
            lo.append(a)
            hi.append(b)
        self.lo = np.array(lo, dtype=float).reshape(-1, 2)
        self.hi = np.array(hi, dtype=float).reshape(-1, 2)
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
