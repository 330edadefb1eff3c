"""Annotation graphics of the drafting layer: dimensions, leaders, hatches and texts.

:func:`graphics` turns a dimension, leader or hatch entity into drawable
pieces (``Graphic``), pairs ``(kind, data)``:

- ("line", points): an open polyline through two or more points;
- ("solid", points): a filled triangle (an arrowhead, :func:`_arrow`);
- ("fill", points): a filled outline, a loop with its first point repeated;
- ("text", record): a text record with the keys "type", "p", "text", "h",
  "angle", "align" of a text entity, drawn with base "bottom".

The drafting canvas draws from these pieces, the DXF writer writes them,
explode replaces an annotation with them, and the extents and pick distances
of :mod:`qorvane.draft.geom` measure them. They are made afresh on every call.

The dimension style in force is a copy of :data:`DIMSTYLE`, overlaid key by
key by the caller's style record (the drafting document's "dimstyle") and
then by the entity's own "style". Texts are lettered in the ISO 3098
typeface of :mod:`qorvane.letterface`, which is loaded by the first text
width; a text's lines lie 1.6 h apart below its first baseline, and its box
reaches h above the first baseline and h/4 below the last.

Hatches: :func:`hatch_lines` clips the line families of :data:`PATTERNS`
to the loops by the even-odd rule, and :func:`loops_area` gives the even-odd
area of the loops. A family draws at most :data:`MAX_HATCH_LINES` lines and a
dot grid at most :data:`MAX_HATCH_DOTS` points: a scale too fine for the
outline is raised until the hatch keeps within the bound (the pattern keeps
its proportions, only coarser), so such a hatch is drawn coarser rather than
freezing every redraw. A negative scale counts as its size.

Every function is pure: nothing is kept between calls and no input changes.

>>> fmt(0.125), fmt(-0.004), fmt(2.5)
('0.12', '0', '2.5')
>>> [k for k, _ in graphics({"type": "leader", "pts": [[0, 0], [10, 10]], "text": "A"})]
['line', 'solid', 'line', 'text']
"""

import math
from collections.abc import Mapping
from numbers import Real

import numpy as np

from qorvane.draft import geom
from qorvane.draft.geom import P

__all__ = ["DIMSTYLE", "PATTERNS", "MAX_HATCH_LINES", "MAX_HATCH_DOTS", "fmt", "text_width",
           "text_box", "dim_value", "dim_text", "linear_dir", "graphics", "hatch_lines",
           "loops_area"]

#: Default dimension style.
DIMSTYLE = {
    "text_h": 3.5,    # cap height of dimension and leader texts
    "arrow": 3.0,     # arrowhead length (a third of it wide); also a leader's shoulder
    "gap": 1.0,       # clearance between a shoulder and its text
    "ext_gap": 1.0,   # gap between a measured point and its extension line
    "ext_over": 2.0,  # extension line past the dimension line
    "decimals": 2,    # decimals of dimension values
}

#: Hatch patterns: name -> line families (angle in degrees, spacing, offset);
#: spacing and offset scale with the hatch's "scale". "solid" fills each loop,
#: "dots" draws a grid of dots.
PATTERNS = {
    "lines": [(45.0, 3.0, 0.0)],
    "cross": [(45.0, 3.0, 0.0), (135.0, 3.0, 0.0)],
    "steel": [(45.0, 3.0, 0.0), (45.0, 3.0, 0.8)],
    "dense": [(45.0, 1.5, 0.0)],
    "horizontal": [(0.0, 2.5, 0.0)],
    "solid": [],
    "dots": [],
}

#: Most lines of one hatch line family.
MAX_HATCH_LINES = 2001
#: Most grid points of one dotted hatch.
MAX_HATCH_DOTS = 40000

_DOT_STEP = 2.5
_DOT_LENGTH = 0.05
_LINE_SPACING = 1.6
# vertical shift of a text's box by its "base", in cap heights
_BASE_SHIFT = {"middle": 0.5, "top": 1.0}


# --- numbers and texts -----------------------------------------------------------------------

#: Decimals that write every binary fraction of a double exactly (2**-1074 needs 1074).
_ALL_DECIMALS = 1100


def fmt(v, decimals=2):
    """``v`` with at most ``decimals`` decimals, trailing zeros and a bare point removed.

    Rounded correctly from the binary value, exact ties to even; "-0" shows as "0".
    """
    if not isinstance(v, Real):
        raise TypeError(f"A number to format must be a real number, not {v!r}.")
    decimals = int(decimals)
    if decimals < 0:
        raise ValueError(f"The number of decimals must be 0 or more, not {decimals}.")
    # A double's decimal expansion ends within 1074 places: more write only zeros, which
    # are stripped, so they are not written (a typed 1000000000 made a gigabyte of them
    # on every drawing of the dimension; 2**31 and more raised 'Too many decimal digits').
    s = format(float(v), f".{min(decimals, _ALL_DECIMALS)}f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return "0" if s == "-0" else s


def text_width(s, h):
    """Width of the widest line of ``s`` lettered with cap height ``h``."""
    from qorvane import letterface

    return letterface.text_width(s, h)


def text_box(t):
    """The four corners of the box of the text entity ``t`` as a 4 x 2 array.

    Lower left, lower right, upper right, upper left in the text's own frame,
    turned by its "angle" and placed at "p". The box reaches h above the first
    baseline and h/4 below the last; "align" shifts it along the baseline, and
    a "base" of "middle" or "top" lowers it by h/2 or h, as the text is drawn.
    """
    h = float(t.get("h", 3.5))
    s = t.get("text", "")
    s = s if isinstance(s, str) else str(s)
    from qorvane import letterface

    n = len(letterface.lines(s))
    w = text_width(s, h)
    H = h * (1.0 + _LINE_SPACING * (n - 1))
    dx = {"center": -w / 2.0, "right": -w}.get(t.get("align", "left"), 0.0)
    dy = -_BASE_SHIFT.get(t.get("base", "bottom"), 0.0) * h
    y0 = -0.25 * h - (H - h) + dy
    y1 = h + dy
    box = np.array([(dx, y0), (dx + w, y0), (dx + w, y1), (dx, y1)])
    a = math.radians(float(t.get("angle", 0.0)))
    R = np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])
    return box @ R.T + P(t["p"])


def _readable(ang):
    """``ang`` turned half a turn where needed so that a text reads from below or the right."""
    a = geom.norm_deg(ang)
    return a - 180.0 if 90.0 < a <= 270.0 else a


def _arrow(tip, direction, size):
    """A filled arrowhead ``size`` long and ``size``/3 wide, its point at ``tip``, pointing
    along ``direction``; a zero direction gives three copies of ``tip``."""
    tip = P(tip)
    d = P(direction)
    u = d / max(math.hypot(*d), 1e-12)
    n = np.array([-u[1], u[0]])
    b = tip - size * u
    return np.array([tip, b + (size / 6.0) * n, b - (size / 6.0) * n])


def _txt(s, p, h, ang, align="center", base="bottom"):
    """A text record placed at ``p``: with base "bottom" its box stands on ``p``; with any
    other base its baseline lies 0.4 h below ``p``."""
    a = math.radians(ang)
    n = np.array([-math.sin(a), math.cos(a)])
    k = 0.25 if base == "bottom" else -0.4
    q = P(p) + (k * h) * n
    return {"type": "text", "p": [float(q[0]), float(q[1])], "text": s, "h": h,
            "angle": ang, "align": align}


# --- dimension values ------------------------------------------------------------------------

def dim_value(d):
    """The measured value of a dimension: a distance, an angle in degrees, a radius or a diameter."""
    kind = d.get("kind", "linear")
    if kind == "linear":
        p1, p2 = P(d["p1"]), P(d["p2"])
        direction = d.get("dir", "aligned")
        if direction == "h":
            return abs(float(p2[0] - p1[0]))
        if direction == "v":
            return abs(float(p2[1] - p1[1]))
        return float(math.hypot(*(p2 - p1)))
    if kind == "angular":
        c = d["c"]
        a0, a1 = geom.angle_of(c, d["p1"]), geom.angle_of(c, d["p2"])
        s = geom.sweep(a0, a1)
        return s if geom.on_arc(geom.angle_of(c, d["pos"]), a0, a1) else 360.0 - s
    if kind == "radius":
        return float(d["r"])
    if kind == "diameter":
        return 2.0 * float(d["r"])
    return 0.0


def dim_text(d, style):
    """The text a dimension shows: its value with the style's decimals and its sign
    ("°", "R", "⌀"), put for every "<>" of the entity's own text when it has one."""
    t = fmt(dim_value(d), int(style.get("decimals", 2)))
    kind = d.get("kind", "linear")
    if kind == "angular":
        t += "\u00b0"
    elif kind == "radius":
        t = "R" + t
    elif kind == "diameter":
        t = "\u2300" + t
    own = d.get("text")
    return str(own).replace("<>", t) if own else t


def linear_dir(p1, p2, pos):
    """"h" or "v": the direction of a linear dimension between p1 and p2 through pos.

    Above or below the box of the two points gives "h", left or right of it
    "v"; inside it or beyond a corner the longer side wins, a tie "h".
    """
    p1, p2, pos = P(p1), P(p2), P(pos)
    lo, hi = np.minimum(p1, p2), np.maximum(p1, p2)
    in_x = lo[0] <= pos[0] <= hi[0]
    in_y = lo[1] <= pos[1] <= hi[1]
    if in_x and not in_y:
        return "h"
    if in_y and not in_x:
        return "v"
    return "h" if abs(p2[0] - p1[0]) >= abs(p2[1] - p1[1]) else "v"


# --- dimensions and leaders ------------------------------------------------------------------

def _linear(e, st):
    """A horizontal, vertical or aligned dimension: extension lines, dimension line,
    arrowheads (outside when the line is at most 2.2 arrows long) and the text."""
    p1, p2, pos = P(e["p1"]), P(e["p2"]), P(e["pos"])
    ar = st["arrow"]
    direction = e.get("dir", "aligned")
    if direction == "h":
        u = np.array([1.0, 0.0])
    elif direction == "v":
        u = np.array([0.0, 1.0])
    else:
        u = (p2 - p1) / max(math.hypot(*(p2 - p1)), 1e-12)
    n = np.array([-u[1], u[0]])
    a = p1 + float((pos - p1) @ n) * n
    b = p2 + float((pos - p2) @ n) * n
    t = float(pos @ n)
    a = a + (t - float(a @ n)) * n
    b = b + (t - float(b @ n)) * n
    out = []
    for s, d in ((p1, a), (p2, b)):
        v = d - s
        L = math.hypot(*v)
        if L > st["ext_gap"]:
            w = v / L
            out.append(("line", np.array([s + st["ext_gap"] * w, d + st["ext_over"] * w])))
    L = math.hypot(*(b - a))
    if L > 2.2 * ar:
        out += [("line", np.array([a, b])),
                ("solid", _arrow(a, a - b, ar)),
                ("solid", _arrow(b, b - a, ar))]
    else:
        w = (b - a) / max(L, 1e-12)
        out += [("line", np.array([a - 2.0 * ar * w, b + 2.0 * ar * w])),
                ("solid", _arrow(a, w, ar)),
                ("solid", _arrow(b, -w, ar))]
    ang = _readable(math.degrees(math.atan2(b[1] - a[1], b[0] - a[0])))
    out.append(("text", _txt(dim_text(e, st), geom._middle(a, b), st["text_h"], ang)))
    return out


def _tangent(a_deg):
    a = math.radians(a_deg)
    return np.array([-math.sin(a), math.cos(a)])


def _angular(e, st):
    """An angular dimension: extension lines of legs that stop short of the arc, the
    arc through "pos" between the legs, arrowheads at its ends and the text at its middle."""
    c, p1, p2, pos = P(e["c"]), P(e["p1"]), P(e["p2"]), P(e["pos"])
    b1, b2 = geom.angle_of(c, p1), geom.angle_of(c, p2)
    a0, a1 = (b1, b2) if geom.on_arc(geom.angle_of(c, pos), b1, b2) else (b2, b1)
    r = math.hypot(*(pos - c))
    out = []
    for p, b in ((p1, b1), (p2, b2)):
        L = math.hypot(*(p - c))
        if L < r:
            u = np.array([math.cos(math.radians(b)), math.sin(math.radians(b))])
            out.append(("line", np.array([c + (L + st["ext_gap"]) * u,
                                          c + (r + st["ext_over"]) * u])))
    s = geom.sweep(a0, a1)
    arc = np.array([geom.polar(c, r, a0 + s * k / 48) for k in range(49)])
    out += [("line", arc),
            ("solid", _arrow(arc[0], -_tangent(a0), st["arrow"])),
            ("solid", _arrow(arc[-1], _tangent(a1), st["arrow"]))]
    m = a0 + s / 2.0
    out.append(("text", _txt(dim_text(e, st), geom.polar(c, r, m), st["text_h"],
                             _readable(m - 90.0))))
    return out


def _radial(e, st):
    """Radius: a line from the centre with its arrow on the arc. A diameter placed inside
    runs across the circle with arrowheads at both ends; placed outside it is a leader to
    the circle from outside; outside, the value sits on a short shoulder at the line's end."""
    c, pos = P(e["c"]), P(e["pos"])
    r = float(e["r"])
    d = pos - c
    L = math.hypot(*d)
    w = d / L if L > 1e-12 else np.array([1.0, 0.0])
    edge = c + r * w
    txt = dim_text(e, st)
    ar = st["arrow"]
    radius = e.get("kind") == "radius"
    if r >= L:
        if radius:
            out = [("line", np.array([c, edge])), ("solid", _arrow(edge, w, ar))]
            anchor = geom._middle(c, edge)
        else:
            far = c - r * w
            out = [("line", np.array([far, edge])), ("solid", _arrow(edge, w, ar)),
                   ("solid", _arrow(far, -w, ar))]
            anchor = c
        ang = _readable(math.degrees(math.atan2(w[1], w[0])))
        out.append(("text", _txt(txt, anchor, st["text_h"], ang)))
        return out
    if radius:
        out = [("line", np.array([c, pos])), ("solid", _arrow(edge, w, ar))]
    else:
        out = [("line", np.array([edge, pos])), ("solid", _arrow(edge, -w, ar))]
    sh = np.array([1.0, 0.0]) if w[0] >= 0.0 else np.array([-1.0, 0.0])
    tw = text_width(txt, st["text_h"])
    g = st["gap"]
    out.append(("line", np.array([pos, pos + (tw + 2.0 * g) * sh])))
    out.append(("text", _txt(txt, pos + (tw / 2.0 + g) * sh, st["text_h"], 0)))
    return out


def _leader(e, st):
    """A leader: its polyline, an arrowhead at the first vertex, a horizontal shoulder
    at the last running on the way the last segment runs, and the note beyond it."""
    pts = P(e["pts"])
    if len(pts) < 2:
        return []
    pts = pts.reshape(-1, 2)
    ar = st["arrow"]
    out = [("line", pts), ("solid", _arrow(pts[0], pts[0] - pts[1], ar))]
    right = pts[-1][0] >= pts[-2][0]
    d = np.array([1.0, 0.0]) if right else np.array([-1.0, 0.0])
    txt = e.get("text", "")
    txt = txt if isinstance(txt, str) else str(txt)
    out.append(("line", np.array([pts[-1], pts[-1] + ar * d])))
    tp = pts[-1] + (ar + st["gap"]) * d
    out.append(("text", {"type": "text", "p": [float(tp[0]), float(tp[1] - 0.35 * st["text_h"])],
                         "text": txt, "h": st["text_h"], "angle": 0.0,
                         "align": "left" if right else "right"}))
    return out


def _style(style, own):
    st = dict(DIMSTYLE)
    for layer in (style, own):
        if layer:
            if not isinstance(layer, Mapping):
                raise TypeError(f"A dimension style must be a record of style values, "
                                f"not {layer!r}.")
            st.update(layer)
    return st


def graphics(e, style=None):
    """What an annotation entity draws.

    A "dim" by its "kind" (linear by default; "angular"; any other the
    radius and diameter form), a "leader" and a "hatch" give their pieces
    under the style in force; any other entity an empty list.
    """
    st = _style(style, e.get("style"))
    t = e["type"]
    if t == "dim":
        kind = e.get("kind", "linear")
        if kind == "linear":
            return _linear(e, st)
        if kind == "angular":
            return _angular(e, st)
        return _radial(e, st)
    if t == "leader":
        return _leader(e, st)
    if t == "hatch":
        return hatch_lines(e)
    return []


# --- hatches ---------------------------------------------------------------------------------

def loops_area(loops):
    """Area of hatch loops under the even-odd rule, never negative.

    Each loop's shoelace area is added, or subtracted when its first point
    lies inside an odd number of the other loops; loops are not intersected
    with one another. A loop without points is skipped. Loops beyond the plain range are
    worked out scaled by a power of two, so that a hole's area is taken off before the
    sum leaves the floats (inf minus inf gave nan).
    """
    Q = [q for q in (P(loop) for loop in loops) if q.size]
    k = geom._far_exponent(*Q) if Q else 0
    if k:
        a = loops_area([np.ldexp(q, -k) for q in Q])
        try:
            return math.ldexp(a, 2 * k)
        except OverflowError:
            return math.inf
    total = 0.0
    for i, qi in enumerate(Q):
        a = geom._shoelace(qi)
        depth = sum(1 for j, qj in enumerate(Q) if j != i and geom.inside_poly(qj, qi[0]))
        total += -a if depth % 2 else a
    return abs(total)


def _inside_count(loops, x, y):
    """How many loops contain each point (x[i], y[i]): the even-odd rule of
    :func:`geom.inside_poly`, for many points at once."""
    k = geom._far_exponent(x, y, *loops)
    if k:                       # scaled exactly, so that no product leaves the floats
        return _inside_count([np.ldexp(Q, -k) for Q in loops], np.ldexp(x, -k),
                             np.ldexp(y, -k))
    count = np.zeros(x.shape, dtype=int)
    for Q in loops:
        inside = np.zeros(x.shape, dtype=bool)
        for i in range(len(Q)):
            xi, yi = Q[i]
            xj, yj = Q[i - 1]
            crosses = (yi > y) != (yj > y)
            if not crosses.any():
                continue
            with np.errstate(divide="ignore", invalid="ignore"):
                xs = xi + (xj - xi) * (y - yi) / (yj - yi)
            inside ^= crosses & (x < xs)
        count += inside
    return count


def _overlapping(loops):
    """Whether the boxes of any two of ``loops`` overlap (one may hold the other)."""
    boxes = [(q.min(axis=0), q.max(axis=0)) for q in loops]
    for i, (a0, a1) in enumerate(boxes):
        for b0, b1 in boxes[i + 1:]:
            if np.all(a0 <= b1) and np.all(b0 <= a1):
                return True
    return False


def _even_odd_pieces(loops):
    """The region inside an odd number of ``loops`` as convex pieces (trapezoids and
    triangles, each a 3 or 4 x 2 array, counter-clockwise), which tile it exactly: the
    plane is cut into slabs at the y of every corner, and in each slab the edges that
    cross it, ordered along x, bound the region between alternate pairs."""
    a = np.vstack(loops)
    b = np.vstack([np.roll(q, -1, axis=0) for q in loops])
    keep = a[:, 1] != b[:, 1]
    a, b = a[keep], b[keep]
    up = a[:, 1] < b[:, 1]
    lo = np.where(up[:, None], a, b)
    hi = np.where(up[:, None], b, a)
    slope = (hi[:, 0] - lo[:, 0]) / (hi[:, 1] - lo[:, 1])
    ys = np.unique(np.concatenate([lo[:, 1], hi[:, 1]]))
    out = []
    for y0, y1 in zip(ys[:-1], ys[1:]):
        on = (lo[:, 1] <= y0) & (hi[:, 1] >= y1)
        if np.count_nonzero(on) < 2:
            continue
        ex, ey, es = lo[on, 0], lo[on, 1], slope[on]
        cuts = [y0, y1]
        x0, x1 = ex + es * (y0 - ey), ex + es * (y1 - ey)
        if not np.array_equal(np.argsort(x0, kind="stable"), np.argsort(x1, kind="stable")):
            # edges of loops that cross one another: the slab is cut at the crossings too
            c0 = ex - es * ey
            with np.errstate(divide="ignore", invalid="ignore"):
                yc = (c0[None, :] - c0[:, None]) / (es[:, None] - es[None, :])
            yc = yc[np.isfinite(yc) & (yc > y0) & (yc < y1)]
            cuts = [y0] + sorted(set(yc.tolist())) + [y1]
        for s0, s1 in zip(cuts[:-1], cuts[1:]):
            x0, x1 = ex + es * (s0 - ey), ex + es * (s1 - ey)
            order = np.argsort(x0 + x1, kind="stable")
            x0, x1 = x0[order], x1[order]
            for k in range(0, len(order) - 1, 2):
                pts = [(x0[k], s0), (x0[k + 1], s0), (x1[k + 1], s1), (x1[k], s1)]
                if pts[0][0] == pts[1][0]:
                    del pts[0]
                elif pts[2][0] == pts[3][0]:
                    del pts[3]
                if len(pts) >= 3:
                    out.append(np.array(pts, dtype=float))
    return out


def _grid_count(lo, hi, g):
    """Number of values lo + k g below hi + g."""
    n = max(int(math.ceil((hi - lo + g) / g)), 1)
    while n > 1 and lo + (n - 1) * g >= hi + g:
        n -= 1
    while lo + n * g < hi + g:
        n += 1
    return n


def _dots(loops, lo, hi, s):
    w, h = float(hi[0] - lo[0]), float(hi[1] - lo[1])
    if (w / (_DOT_STEP * s) + 2.0) * (h / (_DOT_STEP * s) + 2.0) > MAX_HATCH_DOTS:
        area = w * h
        # beyond the floats (sides of 1e154) the root of each side
        root = (math.sqrt(area / MAX_HATCH_DOTS) if area < math.inf
                else math.sqrt(w) * math.sqrt(h / MAX_HATCH_DOTS))
        s = max(s, root / _DOT_STEP, (w + h) / MAX_HATCH_DOTS)
    while True:
        g = _DOT_STEP * s
        if g == math.inf:       # a step beyond the floats: the grid's first corner alone
            nx = ny = 1
            break
        nx, ny = _grid_count(lo[0], hi[0], g), _grid_count(lo[1], hi[1], g)
        if nx * ny <= MAX_HATCH_DOTS:
            break
        s *= 1.02
    gx = lo[0] + np.arange(nx) * g if nx > 1 else lo[:1]
    gy = lo[1] + np.arange(ny) * g if ny > 1 else lo[1:]
    X, Y = np.repeat(gx, ny), np.tile(gy, nx)
    keep = _inside_count(loops, X, Y) % 2 == 1
    return [("line", np.array([(x, y), (x + _DOT_LENGTH * s, y)])) for x, y in zip(X[keep], Y[keep])]


def _family(edges_a, edges_e, c, half, phi, spacing, offset, far=0):
    """The pieces of one line family: lines ``spacing`` apart across the box around ``c``,
    each cut at its crossings with every loop edge and hatched between alternate ones;
    ``far``: the figure is one scaled by 2**-far (see :func:`hatch_lines`)."""
    d = np.array([math.cos(phi), math.sin(phi)])
    n = np.array([-math.sin(phi), math.cos(phi)])
    k = int(half / spacing) + 2
    i = np.arange(-k, k + 1)
    with np.errstate(invalid="ignore"):
        offs = i * spacing + offset
    offs[k] = offset            # the line through the centre, whatever the spacing
    # a line farther from the centre than ``half`` meets no loop (a spacing beyond the
    # floats' plain range made the products of those lines underflow the crossings)
    offs = offs[np.abs(offs) <= half]
    if not len(offs):
        return []
    o = c + np.outer(offs, n)
    p = o - d * half
    r = (o + d * half) - p
    # beyond the plain range the products are taken of the figure scaled by 2**-k about
    # its centre (exact), so that none leaves the floats; t and u are ratios
    k2 = geom._far_exponent(edges_e, r, p - c, edges_a - c)
    es = np.ldexp(edges_e, -k2) if k2 else edges_e
    ex, ey = es[None, :, 0], es[None, :, 1]
    ea = np.ldexp(edges_a - c, -k2) if k2 else edges_a
    ps = np.ldexp(p - c, -k2) if k2 else p
    rs = np.ldexp(r, -k2) if k2 else r
    tiny = max(math.ldexp(1e-14, -2 * (k2 + far)), math.ulp(0.0))
    out = []
    # blocks of lines keep the line x edge arrays small
    block = max(1, 1_000_000 // len(edges_e))
    for start in range(0, len(p), block):
        pb, rb = p[start:start + block, None, :], rs[start:start + block, None, :]
        den = rb[..., 0] * ey - rb[..., 1] * ex
        ap = ea[None, :, :] - ps[start:start + block, None, :]
        with np.errstate(divide="ignore", invalid="ignore"):
            t = (ap[..., 0] * ey - ap[..., 1] * ex) / den
            u = (ap[..., 0] * rb[..., 1] - ap[..., 1] * rb[..., 0]) / den
        hit = ~(np.abs(den) < tiny) & (u >= 0.0) & (u < 1.0) & (t >= 0.0) & (t <= 1.0)
        rb = r[start:start + block, None, :]
        for row in range(len(pb)):
            ts = np.sort(t[row][hit[row]])
            a, v = pb[row, 0], rb[row, 0]
            for j in range(0, len(ts) - 1, 2):
                out.append(("line", np.array([a + v * ts[j], a + v * ts[j + 1]])))
    return out


def hatch_lines(e):
    """What a hatch draws: its pattern lines clipped even-odd to its loops, so that holes
    stay clear; for "dots" a grid of short strokes inside the loops; for "solid" one
    ("fill", outline) per loop when no two loops' boxes overlap, else the even-odd
    region of the loops (islands clear) as convex pieces (:func:`_even_odd_pieces`).

    Loops of fewer than three points are dropped. "scale" (zero or absent 1.0;
    a negative scale counts as its size) multiplies spacings and offsets;
    "angle" turns the line families (not the dot grid). A family draws at most
    :data:`MAX_HATCH_LINES` lines and the dot grid at most :data:`MAX_HATCH_DOTS`
    points: a finer scale is raised until the hatch keeps within that bound. Loops beyond
    the plain range (1e150) are hatched scaled by a power of two and the pieces scaled
    back, so that no side, area or end leaves the floats; a step wider than the floats
    draws the line through the centre, or the dot at the grid's first corner.
    """
    loops = [P(loop) for loop in (e.get("loops") or []) if len(loop) >= 3]
    if not loops:
        return []
    name = e.get("pattern", "lines")
    if name == "solid":
        if not _overlapping(loops):
            return [("fill", np.vstack((q, q[:1]))) for q in loops]
        return [("fill", q) for q in _even_odd_pieces(loops)]
    families = PATTERNS.get(name, PATTERNS["lines"])
    s = abs(float(e.get("scale") or 1.0))
    theta = float(e.get("angle") or 0.0)
    allpts = np.vstack(loops)
    lo, hi = allpts.min(axis=0), allpts.max(axis=0)
    far = geom._far_exponent(lo, hi)
    if far:
        # the hatch of the figure scaled by 2**-far (exact), scaled back: the box's sides,
        # the dot grid's area and the lines' ends stay within the floats
        with np.errstate(under="ignore"):
            loops = [np.ldexp(q, -far) for q in loops]
            lo, hi = np.ldexp(lo, -far), np.ldexp(hi, -far)
            # a scale below the floats there is as fine: the bound on the lines raises it
            s = max(math.ldexp(s, -far), math.ulp(0.0))
    if name == "dots":
        out = _dots(loops, lo, hi, s)
    else:
        out = _line_families(loops, lo, hi, s, theta, families, far)
    if far:
        with np.errstate(over="ignore"):
            out = [(kind, np.ldexp(data, far)) for kind, data in out]
    return out


def _line_families(loops, lo, hi, s, theta, families, far):
    """The pattern lines of a hatch of ``loops`` (box ``lo``-``hi``) at scale ``s``, the
    figure scaled by 2**-far: each family clipped even-odd to the loops."""
    c = (lo + hi) / 2.0
    half = math.hypot(*(hi - lo)) / 2.0 + math.ldexp(1.0, -far)
    kmax = (MAX_HATCH_LINES - 1) // 2
    for _, sp, _ in families:
        # compared as a ratio: the whole number of an infinite one (a scale of 5e-324) raised
        if half / (sp * s) >= kmax - 1:
            s = max(s, half / ((kmax - 2.5) * sp))
    edges_a = np.vstack(loops)
    edges_e = np.vstack([np.roll(q, -1, axis=0) - q for q in loops])
    out = []
    for a, sp, off in families:
        phi = math.radians(a + theta)
        out += _family(edges_a, edges_e, c, half, phi, sp * s, off * s, far)
    return out
