"""Plotting a drafting space: the laid-out sheet with the drafting on it, or the model space.

The Drawing workspace writes what it shows through :func:`save`, and draws the sheet
space from the entities of :func:`sheet_entities` with the layers of
:func:`with_part_layers`.

Pages:

- The sheet space is one page of the paper of the laid-out ``Sheet`` (A3 is
  420 x 297 mm) at 1:1: the part's views, annotations, border and title block as the
  drawing module draws them, with the drafted entities of the sheet space on top, in
  paper millimetres from the lower-left corner.
- The model space has no paper of its own. Its page is the smallest ISO sheet in
  landscape (A4 to A0) that holds the extents of the visible model entities with
  10 mm all round, at 1:1 with the drawing centred on it; a drawing too large for A0
  gets a page of its extents plus the margin. An empty model space gives an A4 page.
- DXF files (AutoCAD R12, millimetres) hold the entities themselves with their layers,
  those on layers that are off included (:func:`write_dxf`); on the sheet the part's
  pieces lie on the part's layers (:data:`PART_LAYERS`) and the extents are the paper.

``mono`` draws every line and text in black (a paper drawing); otherwise each entity
takes its colour as shown on white paper. Every file is written beside the target and
renamed over it, so a failed save leaves the earlier file as it was.
"""

import io
import math
import os

import numpy as np

from qorvane import _atomic
from qorvane import _sheetpaper as SP
from qorvane.draft import annotate
from qorvane.draft import doc as Doc
from qorvane.draft import dxf as DX
from qorvane.draft import geom as G

__all__ = ["PART_LAYERS", "KINDS", "sheet_entities", "with_part_layers", "extents",
           "model_page", "write_dxf", "save"]

#: Line style of a laid-out sheet -> its part layer (name, colour, linetype, lineweight mm).
PART_LAYERS = {
    "visible": ("Part outlines", 7, "Continuous", 0.5),
    "hidden": ("Part hidden lines", 8, "Dashed", 0.25),
    "centre": ("Part centre lines", 1, "Centre", 0.18),
    "thin": ("Part thin lines", 7, "Continuous", 0.25),
    "hatch": ("Part hatching", 8, "Continuous", 0.18),
    "border": ("Part border", 7, "Continuous", 0.7),
    "section": ("Part section lines", 7, "Continuous", 0.5),
}

#: The layer of the sheet's texts and arrowheads.
PART_TEXT = ("Part text", 7, "Continuous", 0.25)

#: File kinds :func:`save` writes, by extension.
KINDS = (".pdf", ".dxf", ".svg", ".png")

_MARGIN = 10.0
_PNG_DPI = 200
_PT_PER_MM = 72 / 25.4


def _groups_by_item(sheet):
    """(lines, texts, solids) index -> "grp{j}" of the annotation whose span holds it."""
    lines, texts, solids = {}, {}, {}
    for j, g in enumerate(getattr(sheet, "groups", []) or []):
        l0, l1, t0, t1, s0, s1 = g["span"]
        tag = "grp%d" % j
        for i in range(l0, l1):
            lines.setdefault(i, tag)
        for i in range(t0, t1):
            texts.setdefault(i, tag)
        for i in range(s0, s1):
            solids.setdefault(i, tag)
    return lines, texts, solids


def _shape_entity(P, layer, arcs=None):
    """The entity a sheet polyline (k x 2, paper mm) stands for: a "line" when straight,
    a "circle" or an "arc" when it is one (``_sheetpaper._dxf_shape``; with the exact centre
    and radius of a model circle of ``arcs``), else a "pline"."""
    shape = SP._dxf_shape(P, arcs=arcs)
    kind = shape[0]
    if kind == "line":
        a, b = shape[1], shape[2]
        return {"type": "line", "p1": [float(a[0]), float(a[1])],
                "p2": [float(b[0]), float(b[1])], "layer": layer}
    if kind in ("circle", "arc"):
        e = {"type": kind, "c": [float(shape[1][0]), float(shape[1][1])], "r": float(shape[2]),
             "layer": layer}
        if kind == "arc":
            e["a0"], e["a1"] = float(shape[3]), float(shape[4])
        return e
    return {"type": "pline", "pts": [[float(x), float(y)] for x, y in shape[1]],
            "closed": bool(shape[2]), "layer": layer}


def sheet_entities(sheet, layers=None, text_layer=None):
    """The laid-out ``sheet`` as drafting entities on the part's layers.

    Each polyline of the sheet becomes a "line" when straight, a "circle" or an "arc"
    when its points lie on one (an edge meshed in chords; a circle of the model, of
    ``sheet.arcs``, with its exact centre and radius), else a "pline"; each text a
    "text" centred vertically on its anchor, each arrowhead a solid "hatch". Pieces of
    annotation j of ``sheet.groups`` carry "grp": "grp{j}". Ids are the texts
    "part{n}", apart from the drafting document's numbers. The window draws the sheet
    from these entities and every DXF file of it is written from them.

    ``layers`` (sheet style -> layer name) and ``text_layer`` (the layer of texts and
    arrowheads) name other layers than the part's, as ``drawing.save_dxf`` does; a
    style that ``layers`` lacks goes on the layer of "thin".
    """
    if layers is None:
        layers = {style: row[0] for style, row in PART_LAYERS.items()}
    if text_layer is None:
        text_layer = PART_TEXT[0]
    g_lines, g_texts, g_solids = _groups_by_item(sheet)
    out = []
    arcs = [(float(c[0]), float(c[1]), float(r)) for c, r in getattr(sheet, "arcs", ())]

    def put(e, tag):
        e["id"] = "part%d" % len(out)
        if tag:
            e["grp"] = tag
        out.append(e)

    for i, (P, style) in enumerate(sheet.lines):
        layer = layers.get(style, layers["thin"])
        pts = np.asarray(P, dtype=float).reshape(-1, 2)
        if len(pts) < 2:
            continue
        put(_shape_entity(pts, layer, arcs), g_lines.get(i))
    for i, (s, x, y, h, angle, align) in enumerate(sheet.texts):
        put({"type": "text", "p": [float(x), float(y)], "text": str(s), "h": float(h),
             "angle": float(angle), "align": align, "base": "middle", "layer": text_layer},
            g_texts.get(i))
    for i, poly in enumerate(sheet.solids):
        Q = np.asarray(poly, dtype=float).reshape(-1, 2)
        put({"type": "hatch", "pattern": "solid", "loops": [[[float(x), float(y)] for x, y in Q]],
             "layer": text_layer}, g_solids.get(i))
    return out


def _part_layer_records():
    recs = []
    for name, colour, linetype, weight in list(PART_LAYERS.values()) + [PART_TEXT]:
        recs.append({"name": name, "colour": colour, "linetype": linetype, "lineweight": weight,
                     "on": True, "locked": True, "plot": True, "part": True})
    return recs


def with_part_layers(doc):
    """A copy of ``doc`` whose "layers" also hold the part's layers (locked, "part" true).

    The copy shares the spaces with ``doc``; only its layer list is new. A layer of the
    document with a part layer's name keeps the document's record."""
    d = dict(Doc.ensure(doc))
    have = {lay["name"] for lay in d["layers"]}
    d["layers"] = list(d["layers"]) + [r for r in _part_layer_records() if r["name"] not in have]
    return d


def extents(entities):
    """(lo, hi) corners in mm of the box round ``entities``; (0, 0)-(1, 1) for none."""
    boxes = [G.bbox(e) for e in entities]
    if not boxes:
        return np.zeros(2), np.ones(2)
    lo = np.min([b[0] for b in boxes], axis=0).astype(float)
    hi = np.max([b[1] for b in boxes], axis=0).astype(float)
    return lo, hi


def model_page(lo, hi):
    """(width, height, x0, y0) of the model-space page for extents lo-hi: the smallest
    ISO landscape sheet holding them with 10 mm all round, else their box plus the
    margin; (x0, y0) is the model point at the page's lower-left corner."""
    w = (float(hi[0]) - float(lo[0])) + 2 * _MARGIN
    h = (float(hi[1]) - float(lo[1])) + 2 * _MARGIN
    for pw, ph in SP.SHEETS.values():
        if w <= pw and h <= ph:
            w, h = pw, ph
            break
    cx, cy = (float(lo[0]) + float(hi[0])) / 2, (float(lo[1]) + float(hi[1])) / 2
    return w, h, cx - w / 2, cy - h / 2


def _dashes(linetype, weight):
    pattern = Doc.LINETYPES.get(linetype) or []
    if not pattern:
        return None
    w = max(weight, 0.13)
    # a dot (0) is drawn as a stroke as long as the line is wide; widths are in points
    seq = [max(abs(x), w) for x in pattern]
    return (0, tuple(x / w for x in seq))


def _draw_entities(ax, d, ents, mono, background="#FFFFFF", numbers=None, path=None):
    """Draw drafted entities on Matplotlib axes in drawing mm (1 mm = one unit).

    With ``numbers`` (each entity's number in its space) an entity whose values have the
    wrong form is refused naming it and ``path`` (:func:`qorvane.draft.dxf.damaged`)."""
    from matplotlib.collections import PolyCollection
    from matplotlib.colors import to_rgba

    from qorvane import letterface
    from qorvane.plot import line_collection

    family = letterface.matplotlib_families()
    widest = 2.0 * 25.4 * math.hypot(*ax.figure.get_size_inches())
    cap = letterface.CAP if family[0] == letterface.FAMILY else 0.72
    style = d.get("dimstyle")

    def ink(e):
        if mono:
            return "#000000"
        return Doc.colour_hex(Doc.effective(d, e)[0], background)

    def text(t, colour):
        s = str(t.get("text", ""))
        if not s:
            return
        h = float(t.get("h", 3.5))
        ang = float(t.get("angle", 0.0))
        a = math.radians(ang)
        up = np.array([-math.sin(a), math.cos(a)])
        p0 = G.P(t["p"])
        base = t.get("base", "bottom")
        align = t.get("align", "left")
        if align not in ("left", "center", "right"):
            align = "left"                  # as the canvas letters a misspelt one
        for k, line in enumerate(letterface.lines(letterface.printable(s))):
            p = p0 - 1.6 * h * k * up
            if base == "middle":
                va = "center"
            elif base == "top":
                va = "top"
            else:
                va = "baseline"
            ax.text(float(p[0]), float(p[1]), line, fontsize=h * _PT_PER_MM / cap, rotation=ang,
                    rotation_mode="anchor", ha=align, va=va, color=colour,
                    family=family, parse_math=False)

    # Strokes of one look that follow one another go into one line collection:
    # Matplotlib draws a collection's paths in order, and lines and point
    # markers in the order they were added (fills below them, texts above), so
    # the page is the same as with a collection per entity, and a drawing of
    # many lines is written in a fraction of the time.
    run = {"look": None, "paths": []}

    def flush():
        if run["paths"]:
            colour, lw, rounded, dash = run["look"]
            ends = {"capstyle": "round", "joinstyle": "round"} if rounded else {}
            lc = line_collection(run["paths"], colors=colour, linewidths=lw, **ends)
            if dash:
                lc.set_linestyle(dash)
            # the page's limits are set: the data limits would be measured for nothing
            ax.add_collection(lc, autolim=False)
        run["paths"] = []

    def stroke(pts, look):
        if look != run["look"]:
            flush()
            run["look"] = look
        run["paths"].append(pts)

    def appearance(e):
        """None for an entity on a layer that is off, else (colour, linetype, weight)."""
        if not Doc.visible(d, e):
            return None
        colour = ink(e)
        to_rgba(colour)  # a colour text that is none fails here, not in a later collection
        _c, linetype, weight = Doc.effective(d, e)
        # a line twice as wide as the page's diagonal covers the page whatever its ends;
        # far wider ones (a file's lineweight of 1e306 mm) made the PNG renderer crash
        weight = min(weight, widest)
        # the last item is the look of its strokes, made on the first stroke
        return [colour, linetype, weight, max(weight, 0.13) * _PT_PER_MM, None]

    # An entity's look depends only on its layer and its own colour, linetype and weight:
    # it is worked out once for each such combination (the layer lookups and colour checks
    # took a third of the time of a drawing of many lines). A combination that cannot be
    # a key (a damaged record) is worked out on its own.
    looks = {}

    def look_of(e):
        try:
            key = (e.get("layer", "0"), e.get("colour"), e.get("linetype"), e.get("lineweight"))
            return looks[key]
        except KeyError:
            looks[key] = appearance(e)
            return looks[key]
        except (TypeError, AttributeError):
            return appearance(e)

    def draw(e):
        look = look_of(e)
        if look is None:
            return
        colour, linetype, weight, lw, _s = look
        t = e["type"]
        if t == "text":
            text(e, colour)
            return
        if t in ("dim", "leader", "hatch"):
            for kind, data in annotate.graphics(e, style):
                if kind == "line":
                    stroke(G.P(data).reshape(-1, 2), (colour, lw, False, None))
                elif kind in ("solid", "fill"):
                    ax.add_collection(PolyCollection([G.P(data).reshape(-1, 2)],
                                                     facecolors=colour, edgecolors="none"))
                elif kind == "text":
                    text(data, colour)
            return
        if t == "point":
            flush()  # a point's marker is drawn among the lines, in turn
            p = G.P(e["p"])
            ax.plot([p[0]], [p[1]], marker="o", markersize=lw, color=colour)
            return
        pts = None
        if t == "line":   # the usual case, converted at once; anything odd as points() does
            try:
                pts = np.array((e["p1"], e["p2"]), dtype=float)
            except DX.DAMAGE:
                pass
        if pts is None or pts.shape != (2, 2):
            pts = np.asarray(G.points(e), dtype=float).reshape(-1, 2)
        if len(pts) < 2:
            return
        if look[4] is None:
            look[4] = (colour, lw, True, _dashes(linetype, weight))
        stroke(pts, look[4])

    for i, e in enumerate(ents):
        if numbers is None:
            draw(e)
            continue
        try:
            draw(e)
        except DX.DAMAGE:
            raise DX.damaged(path, e, numbers[i]) from None
    flush()


def _figure(width, height, x0, y0):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(width / 25.4, height / 25.4))
    FigureCanvasAgg(fig)
    ax = fig.add_axes([0, 0, 1, 1])
    ax.set_xlim(x0, x0 + width)
    ax.set_ylim(y0, y0 + height)
    ax.set_aspect("equal")
    ax.axis("off")
    return fig, ax


def _kind(path):
    ext = os.path.splitext(os.path.basename(os.fspath(path)))[1].lower()
    if ext not in KINDS:
        raise ValueError("Save the drawing as a .pdf, .svg, .png or .dxf file.")
    return ext


def write_dxf(path, doc, space, sheet=None, renamed=None):
    """Write ``space`` of drafting document ``doc`` to ``path`` as a DXF drawing; returns
    the number of drafted entities written.

    The one writer of a drawing's DXF files: the window's export, :func:`save` and
    ``drawing.save_dxf`` come here. On the sheet with a laid-out ``sheet``, the part's
    pieces (:func:`sheet_entities`) go on the sheet's layers, one per line style
    (``drawing.DXF_LAYERS``: VISIBLE, HIDDEN, CENTRE, THIN, HATCH, BORDER, SECTION,
    the texts and arrowheads on THIN), lines first, then arrowheads, then texts; the
    drafted entities follow on their own layers, the file takes the sheet's plain
    form and its extents are the paper. So a sheet gives the same file from the window
    and from a script. Every entity of the space is written, those on layers that are
    off too (the layer is written off). ``renamed``, a list, takes the layers written
    under another name than their own (see ``dxf.write``).
    """
    d = Doc.ensure(doc)
    own = list(d["spaces"].get(space, []))
    if space == "sheet" and sheet is not None:
        from qorvane import _sheetpaper as DR   # the sheet's layer tables

        part = sheet_entities(sheet, {k: v[0] for k, v in DR.DXF_LAYERS.items()},
                              DR.DXF_LAYERS["thin"][0])
        part.sort(key=lambda e: DR.DXF_ORDER.get(e["type"], 0))
        tables = ([(name, colour, linetype) for name, linetype, colour in DR.DXF_LAYERS.values()],
                  DR.DXF_LTYPES)
        DX.write(d, space, path, entities=part + own,
                 extents=((0.0, 0.0), (float(sheet.w), float(sheet.h))), own_from=len(part),
                 tables=tables, renamed=renamed)
    else:
        DX.write(d, space, path, entities=own, renamed=renamed)
    return len(own)


def save(path, doc, space, sheet=None, mono=False, renamed=None):
    """Write ``space`` ("sheet" or "model") of drafting document ``doc`` to ``path``.

    The format follows the extension of ``path`` (.pdf, .svg, .png at 200 dpi, or .dxf
    as R12 in mm with the layers); another extension raises ValueError, a file that
    cannot be written OSError. On the sheet ``sheet`` is the laid-out ``Sheet`` drawn
    under the drafting; without one only the drafting is drawn, on an A3 page. Returns
    the number of drafted entities written (the part's pieces not counted). A DXF file
    fills the list ``renamed`` when given with its renamed layers (:func:`write_dxf`).
    """
    ext = _kind(path)
    d = _completed(doc)
    if space not in ("sheet", "model"):
        raise ValueError("The space to save is 'sheet' or 'model', not %r." % (space,))
    if ext == ".dxf":
        return write_dxf(path, d, space, sheet, renamed=renamed)
    # the hidden entities stand as None, so that a refusal counts entities as the space does
    ents = d["spaces"].get(space, [])
    shown = [_shown(path, d, e, n) for n, e in enumerate(ents, 1)]
    DX.check_finite(path, [e if v else None for e, v in zip(ents, shown)])
    numbered = [(n, e) for n, (e, v) in enumerate(zip(ents, shown), 1) if v]
    own = [e for _n, e in numbered]
    if space == "sheet":
        if sheet is not None:
            fig, ax = _figure(float(sheet.w), float(sheet.h), 0.0, 0.0)
            SP.draw_on(ax, sheet)
        else:
            w, h = SP.SHEETS["A3"]
            fig, ax = _figure(w, h, 0.0, 0.0)
    else:
        for n, e in numbered:
            try:
                DX.box(e)
            except DX.DAMAGE:
                raise DX.damaged(path, e, n) from None
        lo, hi = extents(own) if own else (np.zeros(2), np.zeros(2))
        if not own:
            w, h = SP.SHEETS["A4"]
            fig, ax = _figure(w, h, -w / 2, -h / 2)
        else:
            page = model_page(lo, hi)
            # measured in the unit the format counts its page in: points, or a picture's pixels
            unit = _PNG_DPI / 25.4 if ext == ".png" else _PT_PER_MM
            if not all(math.isfinite(v * unit) for v in page):
                raise DX.refusal(path, "the model space reaches from (%.6g, %.6g) to (%.6g, "
                                 "%.6g) mm, farther than a page can be measured"
                                 % (lo[0], lo[1], hi[0], hi[1]))
            fig, ax = _figure(*page)
    _draw_entities(ax, d, own, mono, numbers=[n for n, _e in numbered], path=path)
    buf = io.BytesIO()
    if ext == ".png":
        _save_png(fig, buf, path)
    else:
        try:
            fig.savefig(buf, format=ext[1:], dpi=72)
        except RuntimeError as err:
            if not _too_large_for_freetype(err):
                raise
            raise DX.refusal(path, "a text of the drawing is too large for its letters to be "
                                   "set (FreeType sets at most 65535 pixels to the em); make "
                                   "the text smaller") from None
    _atomic.write_bytes(path, buf.getvalue())
    return len(own)


def _completed(doc):
    """``Doc.ensure`` of a copy of ``doc`` that shares its entities and records: the keys,
    spaces and layer "0" the completion adds go to the copy, and nothing that writes a file
    changes an entity (a deep copy of 50,000 lines took 0.37 s of their export)."""
    if not isinstance(doc, dict):
        return Doc.ensure(doc)
    d = dict(doc)
    for key, kind in (("spaces", dict), ("layers", list)):
        if isinstance(d.get(key), kind):
            d[key] = kind(d[key])
    return Doc.ensure(d)


def _too_large_for_freetype(err):
    """Whether ``err`` is FreeType's refusal of a size: a glyph too large to render
    ("raster overflow") or a size it cannot set ("invalid pixel size")."""
    return "raster overflow" in str(err) or "invalid pixel size" in str(err)


def _shown(path, d, e, n):
    """Whether entity number ``n`` is drawn (its layer is on); one that is no record, or
    whose layer's flag cannot be read, is refused naming it."""
    try:
        return Doc.visible(d, e)
    except DX.DAMAGE:
        raise DX.damaged(path, e, n) from None


#: The most pixels a side of a picture Matplotlib draws may have.
_PNG_SIDE = 2 ** 16 - 1


def _save_png(fig, buf, path):
    """The page of ``fig`` as PNG data at :data:`_PNG_DPI` into ``buf``. A page of more than
    :data:`_PNG_SIDE` pixels a side (a model space over 8 m across), or a text too large to
    be drawn at that density, raises ValueError naming the file, before it is touched."""
    path = os.fspath(path)
    kept = "the old file is kept" if os.path.lexists(path) else "nothing was written"
    w, h = (float(x) * _PNG_DPI for x in fig.get_size_inches())
    if not (w < _PNG_SIDE + 1 and h < _PNG_SIDE + 1):  # Agg draws int(w) x int(h) pixels
        raise ValueError("%s could not be written: the picture of the drawing at %d dpi would be "
                         "%d x %d pixels, more than the %d a side a picture may have; save "
                         "it as PDF or SVG instead; %s"
                         % (path, _PNG_DPI, w, h, _PNG_SIDE, kept))
    try:
        fig.savefig(buf, format="png", dpi=_PNG_DPI)
    except RuntimeError as err:
        if not _too_large_for_freetype(err):
            raise
        raise ValueError("%s could not be written: a text of the drawing is too large to be "
                         "drawn in a picture at %d dpi; save it as PDF or SVG instead, or make "
                         "the text smaller or shorter; %s" % (path, _PNG_DPI, kept)) from None
