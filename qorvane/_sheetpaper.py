"""The paper of a drawing sheet, shared by the drawing module and the drafting plot.

The sheet sizes (:data:`SHEETS`), the line widths and styles (:data:`WIDE`,
:data:`NARROW`, :data:`STYLES`), :func:`draw_on`, which draws a laid-out sheet on
Matplotlib axes, and :func:`_dxf_shape`, which tells what one sheet polyline stands for
(a line, a circle, an arc or a polyline), and the DXF layers, linetypes and entity order
of a sheet's file (:data:`DXF_LAYERS`, :data:`DXF_LTYPES`, :data:`DXF_ORDER`). ``qorvane.drawing`` builds sheets and writes
them; ``qorvane.draft.plot`` turns a sheet into drafting entities and plots it with the
drafting on top. Both import this module, which imports neither, and ``drawing``
re-exports its names.

Importing this module needs NumPy only; :func:`draw_on` loads Matplotlib.
"""

import math

import numpy as np

__all__ = ["SHEETS", "WIDE", "NARROW", "STYLES", "draw_on", "DXF_LAYERS", "DXF_LTYPES", "DXF_ORDER"]

#: sheet name -> (width, height) in paper mm, landscape (ISO 216)
SHEETS = {
    "A4": (297.0, 210.0),
    "A3": (420.0, 297.0),
    "A2": (594.0, 420.0),
    "A1": (841.0, 594.0),
    "A0": (1189.0, 841.0),
}


#: wide and narrow line widths, paper mm
WIDE = 0.5
NARROW = 0.25


#: line style -> (width in paper mm, dashes in paper mm or None)
STYLES = {
    "visible": (WIDE, None),
    "hidden": (NARROW, (3.0, 1.5)),
    "centre": (NARROW * 0.7, (12.0, 1.5, 1.0, 1.5)),
    "thin": (NARROW, None),
    "hatch": (NARROW * 0.7, None),
    "border": (0.7, None),
    "section": (WIDE, None),
}


_PT_PER_MM = 72 / 25.4


def draw_on(ax, sheet, colour="black", k=1.0):
    """Draw ``sheet`` on Matplotlib axes ``ax`` in paper mm: one line collection per line
    style, one polygon collection for the arrowheads, the texts in the lettering font.
    ``k`` scales widths and font sizes for a sheet shown ``k`` times its size."""
    # Matplotlib and the lettering load with the first drawing: the import needs NumPy only
    from matplotlib.collections import PolyCollection

    from qorvane import letterface
    from qorvane.plot import line_collection

    pt_per_mm = _PT_PER_MM * k
    by_style = {}
    for P, style in sheet.lines:
        by_style.setdefault(style, []).append(P)
    for style, polys in by_style.items():
        w, dash = STYLES.get(style, STYLES["thin"])
        lc = line_collection(polys, colors=colour, linewidths=w * pt_per_mm, capstyle="round",
                             joinstyle="round")
        if dash:
            lc.set_linestyle((0, tuple(x / w for x in dash)))
        ax.add_collection(lc)
    if sheet.solids:
        ax.add_collection(PolyCollection(sheet.solids, facecolors=colour, edgecolors="none"))
    family = letterface.matplotlib_families()
    cap = letterface.CAP if family[0] == letterface.FAMILY else 0.72
    for s, x, y, h, angle, align in sheet.texts:
        ax.text(x, y, letterface.printable(s), fontsize=h * pt_per_mm / cap, rotation=angle,
                rotation_mode="anchor", ha=align, va="center", color=colour, family=family,
                parse_math=False)
    return None


def _exact_circle(c, r, arcs, tol):
    """The (centre, radius) of ``arcs`` (rows of cx, cy, r) that the fitted circle (c,
    r) stands for: centre and radius within ``tol`` plus half a percent of the radius;
    the nearest such, else None."""
    if arcs is None or not len(arcs):
        return None
    A = np.asarray(arcs, dtype=float).reshape(-1, 3)
    near = np.hypot(A[:, 0] - c[0], A[:, 1] - c[1]) + np.abs(A[:, 2] - r)
    ok = near <= tol + 0.005 * A[:, 2]
    if not ok.any():
        return None
    k = int(np.argmin(np.where(ok, near, np.inf)))
    return A[k, :2], float(A[k, 2])


def _dxf_shape(P, tol=0.01, arcs=None):
    """What one sheet polyline (k x 2, paper mm) is written as: ("line", a, b) when
    straight, ("circle", c, r) or ("arc", c, r, a0, a1) (degrees, counter-clockwise)
    when it turns one way round a centre and its points and the middles of its
    chords all lie within ``tol`` plus half a percent of the radius of one circle
    (the short chords of a meshed curve; a hexagon's are far off its corners'
    circle), else ("pline", P, closed).

    The radius is the distance of the farthest point: a meshed curve's nodes lie on
    it and the points sampled between them on the chords, inside it. Where the fitted
    circle is one of ``arcs`` (rows of cx, cy, r: the model's own circles as the sheet
    shows them, :attr:`Sheet.arcs`), that circle's exact centre and radius are written
    in place of the fit's. A polyline with a
    number that is not finite is a "pline" as it stands (the writer refuses it)."""
    P = np.asarray(P, dtype=float).reshape(-1, 2)
    if not np.all(np.isfinite(P)):
        return ("pline", P, False)
    closed = len(P) > 3 and float(np.hypot(*(P[0] - P[-1]))) <= 1e-9
    a = P[0]
    far = np.hypot(*(P - a).T)
    b = P[int(np.argmax(far))]
    L = float(far.max())
    if L > 0:
        u = (b - a) / L
        if np.max(np.abs((P - a) @ np.array([-u[1], u[0]]))) <= tol:
            # straight, also when it runs there and back (a rim seen edge-on)
            t = (P - a) @ u
            return ("line", P[int(np.argmin(t))], P[int(np.argmax(t))])
    Q = P[:-1] if closed else P
    if len(Q) >= 5:
        A = np.column_stack([2 * Q, np.ones(len(Q))])
        sol, *_ = np.linalg.lstsq(A, (Q ** 2).sum(axis=1), rcond=None)
        c = sol[:2]
        if sol[2] + c @ c > 0:
            dist = np.hypot(*(P - c).T)
            r = float(dist.max())
            mids = np.hypot(*(0.5 * (P[:-1] + P[1:]) - c).T)
            off = r - min(float(dist.min()), float(mids.min()))
            ang = np.unwrap(np.arctan2(P[:, 1] - c[1], P[:, 0] - c[0]))
            steps = np.diff(ang)
            one_way = bool(np.all(steps > 0) or np.all(steps < 0))
            if one_way and r > 0 and off <= tol + 0.005 * r:
                exact = _exact_circle(c, r, arcs, tol)
                if exact is not None:
                    c, r = exact
                    ang = np.unwrap(np.arctan2(P[:, 1] - c[1], P[:, 0] - c[0]))
                sweep = float(ang[-1] - ang[0])
                if closed and abs(abs(sweep) - 2 * math.pi) < 1e-6:
                    return ("circle", c, r)
                if not closed and abs(sweep) < 2 * math.pi - 1e-6:
                    a0, a1 = math.degrees(ang[0]), math.degrees(ang[-1])
                    if sweep < 0:
                        a0, a1 = a1, a0
                    return ("arc", c, r, a0 % 360.0, a1 % 360.0)
    return ("pline", P[:-1] if closed else P, closed)


# ---- DXF R12 ---------------------------------------------------------------------------

#: Sheet line style -> (DXF layer name, linetype, colour index) of :func:`qorvane.drawing.save_dxf`,
#: in the file's order; another style goes on "THIN", as do arrowheads and texts.
DXF_LAYERS = {
    "visible": ("VISIBLE", "CONTINUOUS", 7),
    "hidden": ("HIDDEN", "DASHED", 8),
    "centre": ("CENTRE", "CENTER", 1),
    "thin": ("THIN", "CONTINUOUS", 7),
    "hatch": ("HATCH", "CONTINUOUS", 8),
    "border": ("BORDER", "CONTINUOUS", 7),
    "section": ("SECTION", "CONTINUOUS", 7),
}

#: The linetypes of :func:`qorvane.drawing.save_dxf`: (name, description, pattern elements in mm, a
#: dash positive and a gap negative), the dashes of the "hidden" and "centre" styles.
DXF_LTYPES = (
    ("CONTINUOUS", "Solid line", ()),
    ("DASHED", "Dashed __ __ __", (3.0, -1.5)),
    ("CENTER", "Center ____ _ ____", (12.0, -1.5, 1.0, -1.5)),
)

#: The order of the sheet's entities in :func:`qorvane.drawing.save_dxf`: lines, then arrowheads, then texts.
DXF_ORDER = {"hatch": 1, "text": 2}
