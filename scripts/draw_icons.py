#!/usr/bin/python3
"""Draw the window's icons into qorvane/gui/icons.

Every icon is a line glyph on a 24-unit grid (2-unit margin, 1.7-unit
strokes with round ends and joins), painted four times larger than its final
size with Pillow and reduced with a Lanczos filter. Each name is written at
24, 32 and 40 pixels, dark-on-light and light-on-dark ("_dark"):

    name.png  name_dark.png  name_32.png  name_32_dark.png  name_40.png  name_40_dark.png

It also draws the splash ground splash.png (600 x 400, the brand mesh on
near black), the window icons qorvane.png (256 px) and qorvane_64.png,
the unversioned Windows icon qorvane.ico (16 to 256 px),
the product mark on a rounded dark tile, the mark alone as the start
window's logo mark_48.png and mark_96.png, and the two wide logos of the view's message screen,
logo_wide_clear.png (dark lettering) and logo_wide_clear_dark.png (white
lettering), on a transparent ground in the package's Archivo font.

Run it again after adding or changing a glyph; the output depends on nothing
but this file, the package's fonts and Pillow.

    /usr/bin/python3 scripts/draw_icons.py [folder]
"""

import math
import os
import sys

from PIL import Image, ImageDraw, ImageFont

INK_LIGHT = (38, 48, 66)      # glyphs for light themes
INK_DARK = (226, 233, 242)    # glyphs for the dark theme
SIZES = ((24, ""), (32, "_32"), (40, "_40"))
SS = 4                        # supersampling
STROKE = 1.7                  # stroke width in grid units


class Pen:
    """Draws on a square RGBA canvas in 24-unit grid coordinates."""

    def __init__(self, size, ink):
        self.n = size * SS
        self.k = self.n / 24.0
        self.ink = ink + (255,)
        self.img = Image.new("RGBA", (self.n, self.n), (0, 0, 0, 0))
        self.d = ImageDraw.Draw(self.img)
        self.w = max(1, round(STROKE * self.k))

    def _p(self, x, y):
        return (x * self.k, y * self.k)

    def _dot(self, x, y, r):
        cx, cy = self._p(x, y)
        self.d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=self.ink)

    def line(self, *pts, width=None):
        """A polyline with round ends and joins."""
        w = self.w if width is None else max(1, round(width * self.k))
        xy = [self._p(x, y) for x, y in pts]
        self.d.line(xy, fill=self.ink, width=w)
        for x, y in pts:
            self._dot(x, y, w / 2.0)

    def poly(self, *pts, fill=False):
        """A closed polygon, outlined (and filled when asked)."""
        if fill:
            self.d.polygon([self._p(x, y) for x, y in pts], fill=self.ink)
        self.line(*(pts + (pts[0],)))

    def rect(self, x0, y0, x1, y1, r=1.5, fill=False):
        box = (*self._p(x0, y0), *self._p(x1, y1))
        if fill:
            self.d.rounded_rectangle(box, radius=r * self.k, fill=self.ink)
        else:
            self.d.rounded_rectangle(box, radius=r * self.k, outline=self.ink, width=self.w)

    def circle(self, x, y, r, fill=False):
        box = (*self._p(x - r, y - r), *self._p(x + r, y + r))
        if fill:
            self.d.ellipse(box, fill=self.ink)
        else:
            self.d.ellipse(box, outline=self.ink, width=self.w)

    def arc(self, x, y, r, a0, a1, steps=24):
        """An arc from angle a0 to a1 (degrees, counter-clockwise, y up)."""
        pts = []
        for i in range(steps + 1):
            a = math.radians(a0 + (a1 - a0) * i / steps)
            pts.append((x + r * math.cos(a), y - r * math.sin(a)))
        self.line(*pts)
        return pts

    def dot(self, x, y, r=1.3):
        self.circle(x, y, r, fill=True)

    def arrow_head(self, x, y, angle, size=3.5):
        """Two strokes meeting at (x, y), pointing along ``angle`` (degrees, y up)."""
        a = math.radians(angle)
        for da in (150, -150):
            b = a + math.radians(da)
            self.line((x, y), (x + size * math.cos(b), y - size * math.sin(b)))

    def image(self, size):
        return self.img.resize((size, size), Image.LANCZOS)


# -- glyphs ------------------------------------------------------------------

def g_analysis(p):
    p.rect(5, 4, 19, 21)
    p.rect(9, 2.5, 15, 5.5, r=1, fill=True)
    for y in (10, 14, 18):
        p.line((8, y), (9, y + 1), (11, y - 1))
        p.line((13, y), (16, y))


def g_geometry(p):
    top = ((12, 3), (20, 7.5), (12, 12), (4, 7.5))
    p.poly(*top)
    p.line((4, 7.5), (4, 16.5), (12, 21), (20, 16.5), (20, 7.5))
    p.line((12, 12), (12, 21))


def g_mesh(p):
    p.poly((3, 20), (21, 20), (12, 4))
    p.line((7.5, 12), (16.5, 12))
    p.line((7.5, 12), (12, 20), (16.5, 12))


def g_material(p):
    p.poly((12, 3), (21, 7.5), (12, 12), (3, 7.5))
    p.line((3, 12), (12, 16.5), (21, 12))
    p.line((3, 16.5), (12, 21), (21, 16.5))


def g_loads(p):
    for x in (7, 12, 17):
        p.line((x, 3), (x, 12))
        p.arrow_head(x, 12.5, -90, 3)
    p.line((3, 16), (21, 16))
    for x in (5, 9, 13, 17, 21):
        p.line((x, 16), (x - 2.5, 20.5))


def g_solve(p):
    p.poly((7, 4), (20, 12), (7, 20), fill=True)


def g_results(p):
    p.rect(3, 3, 21, 21)
    p.line((3, 16), (8, 13), (13, 15), (21, 9))
    p.line((3, 10.5), (9, 7.5), (15, 9), (21, 5))
    p.d.polygon([p._p(3, 16), p._p(8, 13), p._p(13, 15), p._p(21, 9), p._p(21, 21), p._p(3, 21)],
                fill=p.ink)


def g_new(p):
    p.line((14, 3), (6, 3), (6, 21), (18, 21), (18, 7), (14, 3), (14, 7), (18, 7))
    p.line((12, 11), (12, 17))
    p.line((9, 14), (15, 14))


def g_open(p):
    p.line((3, 19), (3, 5), (9, 5), (11, 7.5), (19, 7.5), (19, 10))
    p.poly((3, 19), (6.5, 10), (22, 10), (18.5, 19))


def g_save(p):
    p.line((4, 4), (17, 4), (20, 7), (20, 20), (4, 20), (4, 4))
    p.rect(8, 4, 15, 9, r=0.5)
    p.rect(7, 13, 17, 20, r=0.5)


def g_undo(p):
    p.arc(12, 13, 7, 160, -70)
    p.arrow_head(5.4, 10.6, 115, 4)


def g_redo(p):
    p.arc(12, 13, 7, 20, 250)
    p.arrow_head(18.6, 10.6, 65, 4)


def g_import(p):
    p.line((4, 14), (4, 20), (20, 20), (20, 14))
    p.line((12, 3), (12, 14.5))
    p.arrow_head(12, 15, -90, 4.5)


def g_export(p):
    p.line((4, 14), (4, 20), (20, 20), (20, 14))
    p.line((12, 15), (12, 3.5))
    p.arrow_head(12, 3, 90, 4.5)


def g_stop(p):
    p.rect(5.5, 5.5, 18.5, 18.5, r=2, fill=True)


def g_ok(p):
    p.line((4, 12.5), (9.5, 18), (20, 6.5), width=2.2)


def g_cancel(p):
    p.line((5.5, 5.5), (18.5, 18.5), width=2.2)
    p.line((18.5, 5.5), (5.5, 18.5), width=2.2)


def g_fold_left(p):
    p.line((15, 5), (8, 12), (15, 19), width=2.2)


def g_fold_right(p):
    p.line((9, 5), (16, 12), (9, 19), width=2.2)


def g_faces(p):
    g_geometry(p)
    p.d.polygon([p._p(12, 12), p._p(20, 7.5), p._p(20, 16.5), p._p(12, 21)], fill=p.ink)


def g_modal(p):
    pts = [(3 + i * 18 / 40, 12 - 6 * math.sin(2 * math.pi * i / 40)) for i in range(41)]
    p.line(*pts)
    p.line((3, 12), (21, 12), width=0.9)


def g_layers(p):
    p.poly((12, 3), (21, 8), (12, 13), (3, 8), fill=True)
    p.line((3, 12.5), (12, 17.5), (21, 12.5))
    p.line((3, 16.5), (12, 21.5), (21, 16.5))


def g_drawing(p):
    p.rect(3, 4, 21, 20, r=1)
    p.line((13, 15.5), (21, 15.5))
    p.line((13, 15.5), (13, 20))
    p.circle(8.5, 10, 3)
    p.line((4.5, 10), (12.5, 10), width=0.9)


def g_sketch(p):
    p.poly((4, 20), (5, 15.5), (16, 4.5), (19.5, 8), (8.5, 19))
    p.line((13.5, 7), (17, 10.5))


def g_part(p):
    p.rect(3, 6, 21, 18, r=2)
    p.circle(12, 12, 3.2)
    p.dot(6.5, 9.5, 0.9)
    p.dot(17.5, 14.5, 0.9)


def g_measure(p):
    p.poly((2.5, 16), (16, 2.5), (21.5, 8), (8, 21.5))
    for i, t in enumerate((0.2, 0.35, 0.5, 0.65, 0.8)):
        x, y = 2.5 + 13.5 * t, 16 - 13.5 * t
        n = 3.2 if i % 2 == 0 else 2
        p.line((x, y), (x + n * 0.7, y + n * 0.7))


def g_image(p):
    p.rect(3, 4, 21, 20)
    p.circle(15.5, 9, 1.8)
    p.line((3.5, 18), (9, 11.5), (13.5, 16), (16, 13.5), (20.5, 18))


def g_detail(p):
    p.circle(10, 10, 6.5)
    p.line((14.8, 14.8), (20.5, 20.5), width=2.4)
    p.rect(7.5, 7.5, 12.5, 12.5, r=0.5)


def g_cfd(p):
    for dy, amp in ((-6, 1.2), (0, 2.4), (6, 1.2)):
        pts = [(3 + i * 18 / 30, 12 + dy - amp * math.sin(math.pi * i / 30)) for i in range(31)]
        p.line(*pts)
    p.arrow_head(21, 12, 0, 3)


def g_examples(p):
    p.rect(6, 3, 20, 17, r=1.5)
    p.line((3.5, 6.5), (3.5, 20.5), (17, 20.5))
    p.line((10, 8), (16, 8))
    p.line((10, 12), (14, 12))


def g_static(p):
    p.line((3, 7), (18, 7))
    p.line((3, 4), (3, 20))
    for y in (6, 10, 14, 18):
        p.line((3, y), (1.5, y + 1.5), width=0.9)
    p.line((3, 7), (10, 11), (19, 14))
    p.line((19, 14), (19, 20))
    p.arrow_head(19, 20, -90, 3)


def g_buckling(p):
    # a column bowed under the load pressing on its top
    pts = [(12 + 4.5 * math.sin(math.pi * i / 24), 20 - i * 13 / 24) for i in range(25)]
    p.line(*pts)
    p.line((6, 20.5), (18, 20.5))
    p.line((12, 1.5), (12, 5.5))
    p.arrow_head(12, 6.5, -90, 3)


def g_thermal(p):
    p.line((10, 4), (10, 14))
    p.arc(10, 4, 2.5, 0, 180, steps=12)
    p.line((12.5, 4), (12.5, 14))
    p.circle(11.25, 17.5, 3.5)
    p.dot(11.25, 17.5, 1.6)
    for y in (6, 9, 12):
        p.line((16, y), (19, y), width=1.1)


def g_quality(p):
    p.arc(12, 15, 8.5, 0, 180)
    p.line((3.5, 15), (5.5, 15))
    p.line((18.5, 15), (20.5, 15))
    p.line((12, 15), (16.5, 9))
    p.dot(12, 15, 1.8)
    p.line((7, 20), (17, 20))


def g_properties(p):
    for y, x in ((6, 15), (12, 8), (18, 13)):
        p.line((3, y), (21, y))
        p.circle(x, y, 2.3, fill=True)


def g_point(p):
    p.circle(12, 12, 6)
    p.dot(12, 12, 1.8)
    for a, b in (((12, 2.5), (12, 5)), ((12, 19), (12, 21.5)), ((2.5, 12), (5, 12)),
                 ((19, 12), (21.5, 12))):
        p.line(a, b)


def g_sk_fillet(p):
    p.line((4, 20), (4, 13))
    p.arc(13, 13, 9, 180, 90)
    p.line((13, 4), (20, 4))
    p.dot(4, 20, 1.5)
    p.dot(20, 4, 1.5)


def g_sk_chamfer(p):
    p.line((4, 20), (4, 10), (10, 4), (20, 4))
    p.dot(4, 20, 1.5)
    p.dot(20, 4, 1.5)


def g_sk_mirror(p):
    _dashes(p, (12, 2), (12, 22), 5)
    p.line((3, 18), (9, 8))
    p.line((21, 18), (15, 8))
    for x, y in ((3, 18), (9, 8), (21, 18), (15, 8)):
        p.dot(x, y, 1.4)


def g_select(p):
    p.poly((6, 3), (6, 19), (10, 15), (13, 21), (15.5, 20), (12.5, 14), (18, 14), fill=True)


def g_centreline(p):
    for a, b in (((3, 20), (7, 16.5)), ((9.5, 14.3), (10.8, 13.2)), ((13.2, 10.8), (14.5, 9.7)),
                 ((17, 7.5), (21, 4))):
        p.line(a, b)


def g_construction(p):
    _dashes(p, (4, 20), (20, 4), 4)
    p.dot(4, 20, 1.5)
    p.dot(20, 4, 1.5)


def g_rect_centre(p):
    p.rect(3.5, 6, 20.5, 18, r=0.3)
    _dashes(p, (3.5, 18), (20.5, 6), 3)
    p.dot(12, 12, 1.8)


def g_rect_3pt(p):
    a, b, c = (3, 15), (15, 3.5), (21, 9.5)
    d = (a[0] + c[0] - b[0], a[1] + c[1] - b[1])
    p.poly(a, b, c, d)
    for x, y in (a, b, c):
        p.dot(x, y, 1.6)


def g_circle_2pt(p):
    p.circle(12, 12, 8.5)
    _dashes(p, (6, 18), (18, 6), 3)
    p.dot(6, 18, 1.7)
    p.dot(18, 6, 1.7)


def g_circle_3pt(p):
    p.circle(12, 12, 8.5)
    for a in (150, 30, 270):
        p.dot(12 + 8.5 * math.cos(math.radians(a)), 12 - 8.5 * math.sin(math.radians(a)), 1.7)


def g_slot(p):
    p.arc(7, 12, 5, 90, 270)
    p.arc(17, 12, 5, -90, 90)
    p.line((7, 7), (17, 7))
    p.line((7, 17), (17, 17))
    p.dot(7, 12, 1.2)
    p.dot(17, 12, 1.2)


def g_merge(p):
    p.dot(4, 6, 1.6)
    p.dot(4, 18, 1.6)
    p.line((6, 7), (14, 11))
    p.line((6, 17), (14, 13))
    p.arrow_head(15, 11.5, -25, 3)
    p.arrow_head(15, 12.5, 25, 3)
    p.circle(19, 12, 2.5, fill=True)


def g_project(p):
    p.poly((4, 8), (14, 4), (20, 7), (10, 11))
    _dashes(p, (10, 11), (10, 18), 2)
    _dashes(p, (20, 7), (20, 14), 2)
    p.line((3, 20), (21, 16))
    p.dot(10, 18.5, 1.5)
    p.dot(20, 16.2, 1.5)


def g_relations(p):
    p.line((5, 19), (13, 5))
    p.line((11, 19), (19, 5))
    p.rect(14, 14, 21, 21, r=1)
    p.line((15.8, 17.5), (17.2, 19), (19.5, 15.8), width=1.1)


def g_settings(p):
    cx = cy = 12
    pts = []
    for i in range(48):
        a = 2 * math.pi * i / 48
        r = 9 if (i // 3) % 2 == 0 else 6.8
        pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    p.poly(*pts)
    p.circle(cx, cy, 3)


def g_search(p):
    p.circle(10.5, 10.5, 6.5)
    p.line((15.3, 15.3), (20.5, 20.5), width=2.4)


def g_help(p):
    p.circle(12, 12, 9)
    p.arc(12, 9.5, 3, 160, -60)
    p.line((13.5, 12.1), (12, 13.5), (12, 14.5))
    p.dot(12, 17.5, 1.2)


def g_plus(p):
    p.line((12, 5), (12, 19), width=2.2)
    p.line((5, 12), (19, 12), width=2.2)


def g_minus(p):
    p.line((5, 12), (19, 12), width=2.2)


def g_delete(p):
    p.line((4, 6.5), (20, 6.5))
    p.line((9.5, 6.5), (9.5, 3.5), (14.5, 3.5), (14.5, 6.5))
    p.line((6, 6.5), (7, 20.5), (17, 20.5), (18, 6.5))
    p.line((10, 10), (10, 17))
    p.line((14, 10), (14, 17))


def g_view(p):
    pts_top = [(2.5 + 19 * i / 24, 12 - 6.5 * math.sin(math.pi * i / 24)) for i in range(25)]
    pts_bot = [(2.5 + 19 * i / 24, 12 + 6.5 * math.sin(math.pi * i / 24)) for i in range(25)]
    p.line(*pts_top)
    p.line(*pts_bot)
    p.circle(12, 12, 3.3, fill=True)


def g_fit(p):
    for (x, y), (dx, dy) in (((3, 3), (1, 1)), ((21, 3), (-1, 1)), ((3, 21), (1, -1)),
                             ((21, 21), (-1, -1))):
        p.line((x + 5 * dx, y), (x, y), (x, y + 5 * dy))
    p.rect(8, 8, 16, 16, r=1)


def g_orient(p):
    # a cube seen from a corner, with a turning arrow over it
    p.poly((12, 9), (19, 12.5), (12, 16), (5, 12.5))
    p.line((5, 12.5), (5, 18), (12, 21.5), (19, 18), (19, 12.5))
    p.line((12, 16), (12, 21.5))
    p.arc(12, 8, 7, 160, 20, steps=16)
    p.arrow_head(18.6, 5.6, -60, 3)


def g_display(p):
    # a cube with one face shaded and its edges drawn
    top = ((12, 3), (20, 7.5), (12, 12), (4, 7.5))
    p.poly(*top, fill=True)
    p.line((4, 7.5), (4, 16.5), (12, 21), (20, 16.5), (20, 7.5))
    p.line((12, 12), (12, 21))
    p.d.polygon([p._p(12, 12), p._p(20, 7.5), p._p(20, 16.5), p._p(12, 21)],
                fill=p.ink[:3] + (110,))


def g_persp(p):
    # a floor grid running away to the horizon
    p.line((2.5, 20), (21.5, 20))
    p.line((6, 12.5), (18, 12.5))
    p.line((4.3, 16), (19.7, 16), width=1.2)
    for x0, x1 in ((2.5, 6), (8.8, 10), (15.2, 14), (21.5, 18)):
        p.line((x0, 20), (x1, 12.5), width=1.2 if 6 < x0 < 18 else None)
    p.line((9, 8.5), (12, 4), (15, 8.5))


def g_sidebar(p):
    # a window with its left pane
    p.rect(3, 4.5, 21, 19.5)
    p.line((9, 4.5), (9, 19.5))
    p.line((5, 8.5), (7, 8.5), width=1.2)
    p.line((5, 11.5), (7, 11.5), width=1.2)


def g_sidebar_right(p):
    # a window with its right pane
    p.rect(3, 4.5, 21, 19.5)
    p.line((15, 4.5), (15, 19.5))
    p.line((17, 8.5), (19, 8.5), width=1.2)
    p.line((17, 11.5), (19, 11.5), width=1.2)


def g_messages(p):
    # a speech bubble with two lines of text
    p.poly((3.5, 5), (20.5, 5), (20.5, 16), (11, 16), (6.5, 20), (6.5, 16), (3.5, 16))
    p.line((7, 9), (17, 9), width=1.3)
    p.line((7, 12.3), (14, 12.3), width=1.3)


def g_hist_first(p):
    p.line((6, 6), (6, 18))
    p.poly((18, 6), (18, 18), (9, 12), fill=True)


def g_hist_prev(p):
    p.poly((16, 6), (16, 18), (7, 12), fill=True)


def g_hist_next(p):
    p.poly((8, 6), (8, 18), (17, 12), fill=True)


def g_hist_last(p):
    p.line((18, 6), (18, 18))
    p.poly((6, 6), (6, 18), (15, 12), fill=True)


# ---- feature tree rows

def g_parameters(p):
    p.line((4, 7), (20, 7))
    p.line((4, 12), (20, 12))
    p.line((4, 17), (20, 17))
    p.circle(9, 7, 1.8, fill=True)
    p.circle(15, 12, 1.8, fill=True)
    p.circle(7, 17, 1.8, fill=True)


def g_origin(p):
    p.line((12, 12), (12, 3.5))
    p.line((12, 12), (20.5, 16.5))
    p.line((12, 12), (3.5, 16.5))
    p.dot(12, 12, 1.6)


def g_plane(p):
    p.poly((3, 15), (9, 7), (21, 7), (15, 15))
    p.line((12, 11), (12, 21))


def g_body(p):
    p.poly((12, 3), (20, 7.5), (20, 16.5), (12, 21), (4, 16.5), (4, 7.5), fill=True)
# -- drafting tools ------------------------------------------------------------

def g_line(p):
    p.line((4, 19), (20, 5))
    p.dot(4, 19, 1.8)
    p.dot(20, 5, 1.8)


def g_polyline(p):
    p.line((3, 18), (9, 7), (15, 15), (21, 5))
    for x, y in ((3, 18), (9, 7), (15, 15), (21, 5)):
        p.dot(x, y, 1.5)


def g_circle(p):
    p.circle(12, 12, 8.5)
    p.dot(12, 12, 1.4)


def g_arc(p):
    p.arc(12, 16, 8.5, 0, 180)
    p.dot(3.5, 16, 1.5)
    p.dot(20.5, 16, 1.5)
    p.dot(12, 16, 1.1)


def g_rectangle(p):
    p.rect(3.5, 6, 20.5, 18, r=0.3)
    p.dot(3.5, 18, 1.6)
    p.dot(20.5, 6, 1.6)


def g_polygon(p):
    pts = tuple((12 + 9 * math.cos(math.radians(90 + 60 * i)),
                 12 - 9 * math.sin(math.radians(90 + 60 * i))) for i in range(6))
    p.poly(*pts)
    p.dot(12, 12, 1.1)


def g_ellipse(p):
    pts = [(12 + 9.5 * math.cos(2 * math.pi * i / 48), 12 + 5.5 * math.sin(2 * math.pi * i / 48))
           for i in range(49)]
    p.line(*pts)
    p.dot(12, 12, 1.1)


def g_spline(p):
    pts = [(3 + 18 * i / 40, 12 - 6 * math.sin(2 * math.pi * i / 40)) for i in range(41)]
    p.line(*pts)
    for x, y in ((3, 12), (7.5, 6), (16.5, 18), (21, 12)):
        p.dot(x, y, 1.3)


def g_move(p):
    p.line((12, 3), (12, 21))
    p.line((3, 12), (21, 12))
    for x, y, a in ((12, 3, 90), (12, 21, 270), (3, 12, 180), (21, 12, 0)):
        p.arrow_head(x, y, a, 3.2)


def g_d_copy(p):
    p.rect(3, 3, 14, 14, r=1)
    p.rect(10, 10, 21, 21, r=1, fill=False)


def g_trim(p):
    p.line((14, 3), (14, 21))
    p.line((3, 9), (14, 9))
    p.line((17, 9), (21, 9), width=0.9)
    p.line((16.5, 14.5), (21, 19))
    p.line((21, 14.5), (16.5, 19))


def g_offset(p):
    p.arc(20, 20, 15, 90, 180)
    p.arc(20, 20, 9, 90, 180)
    p.line((8, 14), (8, 19), width=0.9)
    p.arrow_head(8, 14, 90, 2.5)


def g_fillet(p):
    p.line((4, 21), (4, 12))
    p.arc(13, 12, 9, 180, 90)
    p.line((13, 3), (21, 3))


def g_d_rotate(p):
    pts = p.arc(12, 12, 8, 60, 330)
    p.arrow_head(*pts[-1], 60, 3.4)
    p.dot(12, 12, 1.6)


def g_d_scale(p):
    p.rect(3, 11, 13, 21, r=0.5)
    p.line((3, 3), (21, 3), (21, 21), (13, 21), width=1.1)
    p.line((10, 14), (19, 5))
    p.arrow_head(19, 5, 45, 3)


def g_mirror(p):
    p.line((12, 2.5), (12, 5.5))
    p.line((12, 9), (12, 12))
    p.line((12, 15.5), (12, 18.5))
    p.poly((3, 19), (9, 19), (9, 6))
    p.poly((21, 19), (15, 19), (15, 6), fill=True)


def g_d_stretch(p):
    p.line((3, 17), (9, 17), (9, 8), (21, 8))
    p.line((9, 17), (21, 17), width=1.1)
    p.rect(14, 4, 21.5, 20.5, r=0.5)
    p.arrow_head(20, 12.5, 0, 2.5)
    p.line((15, 12.5), (20, 12.5), width=1.1)


def g_d_array(p):
    for x in (3, 10, 17):
        for y in (3, 10, 17):
            p.rect(x, y, x + 4.5, y + 4.5, r=0.6, fill=(x, y) == (3, 17))


def g_d_extend(p):
    p.line((20, 3), (20, 21))
    p.line((3, 12), (11, 12))
    p.line((13, 12), (17, 12), width=1.1)
    p.arrow_head(17.5, 12, 0, 3)


def g_chamfer(p):
    p.line((4, 21), (4, 10), (10, 4), (21, 4))
    p.line((4, 4), (7, 4), width=0.8)
    p.line((4, 4), (4, 7), width=0.8)


def g_d_break(p):
    p.line((3, 15), (9, 9))
    p.line((15, 15), (21, 9))
    p.line((9.5, 16.5), (12, 14), width=0.9)
    p.line((12, 10), (14.5, 7.5), width=0.9)


def g_d_join(p):
    p.line((3, 17), (11, 9))
    p.line((13, 11), (21, 3))
    p.line((11, 9), (13, 11), width=0.9)
    p.dot(12, 10, 1.8)


def g_d_explode(p):
    p.rect(8, 8, 16, 16, r=0.5)
    for (x0, y0), (x1, y1) in (((6, 6), (3, 3)), ((18, 6), (21, 3)), ((6, 18), (3, 21)),
                               ((18, 18), (21, 21))):
        p.line((x0, y0), (x1, y1))


def g_matchprop(p):
    p.line((4, 20), (11, 13))
    p.poly((11, 13), (17, 4), (20, 7), fill=True)
    p.line((13, 21), (21, 21))
    p.line((16, 17), (21, 17))


def g_d_erase(p):
    p.poly((3, 15), (11, 7), (19, 15), (14, 20), (8, 20))
    p.line((7, 11), (15, 19))
    p.line((14, 20), (21, 20))


def g_text(p):
    p.line((5, 4), (19, 4))
    p.line((12, 4), (12, 20))
    p.line((9, 20), (15, 20))


def g_mtext(p):
    p.line((3, 4.5), (21, 4.5))
    p.line((3, 9.5), (21, 9.5))
    p.line((3, 14.5), (21, 14.5))
    p.line((3, 19.5), (14, 19.5))


def g_leader(p):
    p.line((4, 20), (13, 8), (21, 8))
    p.arrow_head(4, 20, 233, 4)
    p.line((15, 4), (21, 4), width=1.1)


def g_hatch(p):
    p.rect(3, 3, 21, 21, r=0.5)
    for k in (9, 15, 21, 27, 33):
        p.line((3 + max(0, k - 21), min(21, k)), (min(21, k), 3 + max(0, k - 21)), width=1.1)


def _dim(p, a, b):
    """A dimension line from a to b with an arrowhead at each end."""
    (x0, y0), (x1, y1) = a, b
    ang = math.degrees(math.atan2(y0 - y1, x1 - x0))
    p.line(a, b)
    p.arrow_head(x0, y0, ang + 180, 3)
    p.arrow_head(x1, y1, ang, 3)


def g_dim_h(p):
    p.line((4, 20), (4, 8), width=1.1)
    p.line((20, 20), (20, 8), width=1.1)
    _dim(p, (4, 11), (20, 11))
    p.line((9, 5), (15, 5), width=1.1)


def g_dim_v(p):
    p.line((20, 4), (8, 4), width=1.1)
    p.line((20, 20), (8, 20), width=1.1)
    _dim(p, (11, 4), (11, 20))
    p.line((5, 9), (5, 15), width=1.1)


def g_dim_a(p):
    p.line((4, 21), (10, 15), width=1.1)
    p.line((14, 11), (20, 5), width=1.1)
    p.line((10, 15), (14, 11), width=1.1)
    _dim(p, (5, 14), (15, 4))


def g_dim_angle(p):
    p.line((3, 20), (21, 20))
    p.line((3, 20), (17, 6))
    pts = p.arc(3, 20, 12, 0, 45)
    p.arrow_head(*pts[0], 90, 2.6)
    p.arrow_head(*pts[-1], 315, 2.6)


def g_dim_r(p):
    p.circle(11, 13, 8)
    p.line((11, 13), (16.7, 7.3))
    p.arrow_head(16.7, 7.3, 45, 3)
    p.line((17, 4), (21, 4), width=1.1)
    p.dot(11, 13, 1.1)


def g_dim_d(p):
    p.circle(12, 12, 8.5)
    _dim(p, (6, 18), (18, 6))


def g_section(p):
    p.rect(6, 5, 18, 19, r=0.5)
    for y in (9, 13, 17):
        p.line((7, y), (11, y - 4), width=0.9)
        p.line((12, y), (16, y - 4), width=0.9)
    p.line((2, 12), (22, 12), width=1.1)
    p.arrow_head(2.5, 12, 90, 2.5)
    p.arrow_head(21.5, 12, 90, 2.5)


def g_dimension(p):
    p.rect(5, 12, 19, 21, r=0.5)
    p.line((5, 10), (5, 4), width=1.1)
    p.line((19, 10), (19, 4), width=1.1)
    _dim(p, (5, 7), (19, 7))


def g_rebuild(p):
    pts = p.arc(12, 12, 8, 100, 350)
    p.arrow_head(*pts[-1], 260, 3.2)
    p.rect(9, 9, 15, 15, r=0.5)


def g_detail_rect(p):
    p.rect(3, 3, 14, 14, r=0.5)
    p.line((14, 14), (20.5, 20.5), width=2.4)
    p.dot(8.5, 8.5, 1.3)


def g_detail_free(p):
    pts = [(9 + (6 + 1.3 * math.sin(5 * 2 * math.pi * i / 40)) * math.cos(2 * math.pi * i / 40),
            9 + (6 + 1.3 * math.sin(5 * 2 * math.pi * i / 40)) * math.sin(2 * math.pi * i / 40))
           for i in range(41)]
    p.line(*pts)
    p.line((14.5, 14.5), (20.5, 20.5), width=2.4)


def g_d_dist(p):
    p.line((4, 20), (20, 4))
    p.dot(4, 20, 1.8)
    p.dot(20, 4, 1.8)
    p.line((9, 21), (21, 9), width=0.9)


def g_d_area(p):
    p.poly((4, 19), (7, 5), (18, 4), (20, 15), (12, 20))
    for y in (9, 13, 17):
        p.line((7, y), (17, y), width=0.9)


def g_zoom_extents(p):
    for (x, y), (dx, dy) in (((3, 3), (1, 1)), ((21, 3), (-1, 1)), ((3, 21), (1, -1)),
                             ((21, 21), (-1, -1))):
        p.line((x + 5 * dx, y), (x, y), (x, y + 5 * dy))
    p.circle(11, 11, 4)
    p.line((14, 14), (17, 17), width=2)



def _dashes(p, a, b, n=4):
    """A dashed line from a to b in n dashes."""
    (x0, y0), (x1, y1) = a, b
    for i in range(n):
        t0, t1 = (2 * i) / (2 * n - 1), (2 * i + 1) / (2 * n - 1)
        p.line((x0 + (x1 - x0) * t0, y0 + (y1 - y0) * t0),
               (x0 + (x1 - x0) * t1, y0 + (y1 - y0) * t1))


def _ellipse(p, x, y, rx, ry, a0=0, a1=360, steps=32):
    pts = [(x + rx * math.cos(math.radians(a0 + (a1 - a0) * i / steps)),
            y - ry * math.sin(math.radians(a0 + (a1 - a0) * i / steps))) for i in range(steps + 1)]
    p.line(*pts)
    return pts


def _cut(p):
    """The minus mark of the cutting variants, top right."""
    p.line((16.5, 3.5), (21.5, 3.5), width=2.3)

# -- the Design workspace's commands ------------------------------------------

def g_extrude(p):
    p.poly((3, 17), (12, 21), (21, 17), (12, 13))
    p.line((12, 15), (12, 4))
    p.arrow_head(12, 3.5, 90, 4)


def g_extrude_cut(p):
    p.poly((3, 10), (11, 14), (19, 10), (11, 6))
    p.line((3, 10), (3, 16), (11, 20), (19, 16), (19, 10))
    p.line((11, 14), (11, 20))
    _ellipse(p, 11, 10, 3.2, 1.6)
    _cut(p)


def g_revolve(p):
    _dashes(p, (12, 2), (12, 22), 5)
    p.line((12, 5), (6, 5), (6, 13), (12, 13))
    pts = _ellipse(p, 12, 17, 8, 3, 200, 500)
    p.arrow_head(*pts[-1], 0, 3)


def g_revolve_cut(p):
    _dashes(p, (10, 4), (10, 22), 5)
    p.line((10, 7), (5, 7), (5, 14), (10, 14))
    pts = _ellipse(p, 10, 18, 7, 2.6, 200, 500)
    p.arrow_head(*pts[-1], 0, 3)
    _cut(p)


def g_sweep(p):
    p.circle(6, 17, 3)
    pts = [(6 + 14 * t, 17 - 12 * t * (2 - t)) for t in (i / 20 for i in range(21))]
    p.line(*pts)
    p.arrow_head(20, 5, 5, 3)


def g_sweep_cut(p):
    p.circle(5, 18, 2.6)
    pts = [(5 + 12 * t, 18 - 10 * t * (2 - t)) for t in (i / 20 for i in range(21))]
    p.line(*pts)
    _cut(p)


def g_loft(p):
    p.poly((8, 5), (12, 3), (16, 5), (12, 7))
    p.poly((3, 17), (12, 21), (21, 17), (12, 13))
    p.line((8, 5), (3, 17))
    p.line((16, 5), (21, 17))
    p.line((12, 7), (12, 21))


def g_loft_cut(p):
    p.poly((7, 7), (10.5, 5.5), (14, 7), (10.5, 8.5))
    p.poly((3, 17), (10.5, 20.5), (18, 17), (10.5, 13.5))
    p.line((7, 7), (3, 17))
    p.line((14, 7), (18, 17))
    _cut(p)


def g_hole(p):
    p.poly((2, 10), (12, 5), (22, 10), (12, 15))
    _ellipse(p, 12, 10, 4, 2)
    p.line((8, 10), (8, 18))
    p.line((16, 10), (16, 18))
    _ellipse(p, 12, 18, 4, 2, 180, 360, 16)


def g_rib(p):
    p.line((3, 3), (3, 21), (21, 21))
    p.poly((3, 8), (3, 21), (16, 21), fill=True)


def g_shell(p):
    p.line((3, 5), (3, 20), (21, 20), (21, 5), (18, 5), (18, 17), (6, 17), (6, 5), (3, 5))


def g_pattern_linear(p):
    p.rect(2, 15, 8, 21, r=1, fill=True)
    p.rect(9, 9, 15, 15, r=1)
    p.rect(16, 3, 22, 9, r=1)


def g_pattern_circular(p):
    for i in range(6):
        a = math.radians(90 + 60 * i)
        x, y = 12 + 7.5 * math.cos(a), 12 - 7.5 * math.sin(a)
        if i == 0:
            p.dot(x, y, 2.4)
        else:
            p.circle(x, y, 1.9)
    p.line((11, 12), (13, 12))
    p.line((12, 11), (12, 13))


def g_axis(p):
    _dashes(p, (4, 20), (20, 4), 4)
    p.arrow_head(20.5, 3.5, 45, 3.5)
    p.dot(12, 12, 1.6)


def g_draft(p):
    p.poly((7, 4), (17, 4), (21, 20), (3, 20))
    _dashes(p, (7, 4), (7, 20), 4)
    p.arc(7, 20, 6, 90, 104, 6)


def g_thread(p):
    p.line((8, 3), (8, 21))
    p.line((16, 3), (16, 21))
    for y in (6, 10, 14, 18):
        p.line((8, y + 1.5), (16, y - 1.5))


def g_coil(p):
    p.line((12, 2), (12, 4), (5, 6.5), (19, 9.5), (5, 12.5), (19, 15.5), (5, 18.5), (12, 20),
           (12, 22))


def g_combine(p):
    p.circle(9, 12, 6)
    p.circle(15, 12, 6)


def g_split(p):
    p.rect(2, 6, 10, 18, r=1)
    p.rect(14, 6, 22, 18, r=1)
    _dashes(p, (12, 2), (12, 22), 5)


def g_export_cad(p):
    p.poly((3, 13), (8, 10.5), (13, 13), (8, 15.5))
    p.line((3, 13), (3, 18.5), (8, 21), (13, 18.5), (13, 13))
    p.line((8, 15.5), (8, 21))
    p.line((13, 10), (20, 3))
    p.arrow_head(20.5, 2.5, 45, 4)


def g_mass(p):
    p.poly((5, 21), (19, 21), (16.5, 9), (7.5, 9))
    p.arc(12, 8, 3.5, 0, 180)

GLYPHS = {name[2:]: fn for name, fn in sorted(globals().items()) if name.startswith("g_")}


def draw(folder):
    os.makedirs(folder, exist_ok=True)
    count = 0
    for name, glyph in GLYPHS.items():
        for size, size_part in SIZES:
            for ink, variant in ((INK_LIGHT, ""), (INK_DARK, "_dark")):
                pen = Pen(size, ink)
                glyph(pen)
                pen.image(size).save(os.path.join(folder, name + size_part + variant + ".png"),
                                     optimize=True)
                count += 1
    return count


LOGO_INK = {"": (31, 43, 55), "_dark": (255, 255, 255)}
# brown, orange, pink and violet of the product mark
LOGO_MARK = ((150, 84, 52), (236, 138, 46), (226, 92, 146), (132, 88, 196))
LOGO_SIZE = (480, 120)   # the splash places it unscaled; the view scales it


def _logo(ink):
    """The wide logo: a ring of four arcs in the mark's colours, then the name."""
    w, h = LOGO_SIZE
    img = Image.new("RGBA", (w * SS, h * SS), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    k = SS * h / 240.0
    cx, cy, r, t = 120 * k, 120 * k, 84 * k, round(30 * k)
    for i, colour in enumerate(LOGO_MARK):
        a0 = -90 + 90 * i + 6
        d.arc((cx - r, cy - r, cx + r, cy + r), a0, a0 + 78, fill=colour + (255,), width=t)
    d.line((cx + 40 * k, cy + 40 * k, cx + 92 * k, cy + 92 * k), fill=LOGO_MARK[3] + (255,),
           width=t)
    here = os.path.dirname(os.path.abspath(__file__))
    font_path = os.path.join(here, "..", "qorvane", "gui", "fonts", "Archivo-SemiBold.ttf")
    font = ImageFont.truetype(font_path, round(150 * k))
    x, y = 250 * k, cy
    d.text((x, y), "Qorvane", font=font, fill=ink + (255,), anchor="lm")
    return img.resize((w, h), Image.LANCZOS)


def _mark(size, ground=None):
    """The product mark alone, square, on a rounded dark tile when ``ground``."""
    n = size * SS
    img = Image.new("RGBA", (n, n), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    if ground is not None:
        d.rounded_rectangle((0, 0, n - 1, n - 1), radius=n * 0.22, fill=ground + (255,))
    k = n / 240.0
    cx = cy = 112 * k
    r, t = 70 * k, 26 * k
    for i, colour in enumerate(LOGO_MARK):
        a0 = -90 + 90 * i + 6
        d.arc((cx - r, cy - r, cx + r, cy + r), a0, a0 + 78, fill=colour + (255,),
              width=round(t))
    d.line((cx + 34 * k, cy + 34 * k, cx + 80 * k, cy + 80 * k), fill=LOGO_MARK[3] + (255,),
           width=round(t))
    return img.resize((size, size), Image.LANCZOS)


# brand ramp stops: (t, (R, G, B)), brown through orange and pink to violet
RAMP = ((0.0, (150, 82, 40)), (0.14, (196, 96, 30)), (0.3, (255, 122, 26)),
        (0.48, (255, 92, 96)), (0.62, (255, 61, 154)), (0.78, (214, 61, 232)),
        (1.0, (146, 56, 247)))
SPLASH_SIZE = (600, 400)
SPLASH_GROUND = (4, 3, 4)


def _ramp(t):
    t = min(max(t, 0.0), 1.0)
    for (t0, c0), (t1, c1) in zip(RAMP, RAMP[1:]):
        if t <= t1:
            f = (t - t0) / (t1 - t0)
            return tuple(round(a + (b - a) * f) for a, b in zip(c0, c1))
    return RAMP[-1][1]


def _splash():
    """The splash ground: a triangle mesh in the brand ramp on near black,
    rising from the lower right and fading out towards the text on the left."""
    w, h = SPLASH_SIZE
    k = SS
    img = Image.new("RGB", (w * k, h * k), SPLASH_GROUND)
    d = ImageDraw.Draw(img, "RGBA")
    cols, rows = 17, 12
    pts = {}
    for j in range(rows + 1):
        for i in range(cols + 1):
            # a fixed jitter, so the picture is the same on every run
            jx = math.sin(i * 12.9898 + j * 78.233) * 43758.5453 % 1.0 - 0.5
            jy = math.sin(i * 39.346 + j * 11.135) * 24634.6345 % 1.0 - 0.5
            x = (i + 0.55 * jx) / cols * (w + 80) - 40
            y = (j + 0.55 * jy) / rows * (h + 60) - 30
            # a swell that lifts the mesh towards the upper right
            y -= 38 * math.sin(math.pi * x / w) * (x / w)
            pts[i, j] = (x, y)

    def strength(x, y):
        a = min(max((x / w - 0.25) / 0.6, 0.0), 1.0)
        b = min(max(1.0 - abs(y / h - 0.45) * 1.2, 0.15), 1.0)
        return a * a * b

    for j in range(rows):
        for i in range(cols):
            quad = (pts[i, j], pts[i + 1, j], pts[i + 1, j + 1], pts[i, j + 1])
            tris = (quad[0], quad[1], quad[2]), (quad[0], quad[2], quad[3])
            for tri in tris:
                cx = sum(p[0] for p in tri) / 3
                cy = sum(p[1] for p in tri) / 3
                a = strength(cx, cy)
                if a <= 0.01:
                    continue
                colour = _ramp(cx / w * 0.9 + cy / h * 0.15)
                d.polygon([(x * k, y * k) for x, y in tri], fill=colour + (round(34 * a),))
                d.line([(x * k, y * k) for x, y in tri + (tri[0],)],
                       fill=colour + (round(150 * a),), width=k)
    for (x, y) in pts.values():
        a = strength(x, y)
        if a > 0.05:
            r = 1.6 * k
            d.ellipse((x * k - r, y * k - r, x * k + r, y * k + r),
                      fill=_ramp(x / w * 0.9 + y / h * 0.15) + (round(220 * a),))
    return img.resize((w, h), Image.LANCZOS)


APP_ICONS = (("qorvane.png", 256), ("qorvane_64.png", 64))
# the start window's logo: the mark alone on a clear ground, at two densities
MARKS = (("mark_48.png", 48), ("mark_96.png", 96))
ICON_GROUND = (22, 28, 40)
ICO_SIZES = [(16, 16), (24, 24), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)]


def draw_logos(folder):
    for variant, ink in LOGO_INK.items():
        _logo(ink).save(os.path.join(folder, "logo_wide_clear" + variant + ".png"), optimize=True)
    for name, size in APP_ICONS:
        _mark(size, ICON_GROUND).save(os.path.join(folder, name), optimize=True)
    for name, size in MARKS:
        _mark(size).save(os.path.join(folder, name), optimize=True)
    _mark(256, ICON_GROUND).save(os.path.join(folder, "qorvane.ico"), sizes=ICO_SIZES)
    _splash().save(os.path.join(folder, "splash.png"), optimize=True)
    return len(LOGO_INK) + len(APP_ICONS) + len(MARKS) + 2


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "qorvane", "gui", "icons")
    n = draw(out) + draw_logos(out)
    print(f"{n} icon files written to {os.path.normpath(out)}")
