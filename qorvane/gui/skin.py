"""The image theme: rounded controls painted with Pillow and installed as ttk
image elements.

Every painter draws its shape at :data:`SS` times the requested size on the
colour of the surface that the image will sit on, and reduces the result
with the Lanczos filter: the images are opaque, and their rounded corners
blend into that surface without transparency. Sizes given to the painters
are screen pixels.

:func:`install` is called by the shared widgets' style set-up at start-up
and after every change of theme, accent or interface size. An element, once
created in a Tk interpreter, can be neither replaced nor deleted, so every
installation creates a complete new set of elements named ``qor<N>.<name>``
(N the generation, one counter for the process) and points every layout at
them. An element shows a photo image that it does not hold: the images of
the last successful installation are kept per interpreter until the next
one, and those of dead interpreters are dropped then.

Canvases get cached photo images from :func:`photo`, :func:`card_photo` and
:func:`icon_tile_photo`; the view buttons over the 3D view get their glass
platter styles from :func:`floating_styles`.

Pillow is loaded only when something is painted: without it, :func:`install`
does nothing and the plain styles stay in force.

Everything here runs on the Tk main thread.
"""

import base64
import colorsys
import io
import tkinter as tk
from collections import OrderedDict
from tkinter import ttk

from qorvane.gui.widgets import PAL, PX, _mix

__all__ = ["SS", "install", "to_photo", "photo", "card_photo", "icon_tile_photo",
           "draw", "draw_glass", "draw_icon_tile", "white_glyph", "draw_chevron",
           "draw_search", "draw_switch", "draw_radio", "floating_styles"]

#: Supersampling factor of every painter.
SS = 4

#: The generation counter, in a cell: the last generation handed out.
_GEN = [0]
#: Interpreter (the tkapp object) -> photo images its elements may show.
#: Keyed by the object itself, which the entry keeps alive: a new root can
#: never take over the identity of an old one.
_KEEP = {}
#: Recipe key -> photo image, oldest first.
_PHOTOS = OrderedDict()
#: (interpreter, generation, surface text) -> floating platter style prefix.
_SURFACES = {}

#: The photo cache is trimmed by _TRIM entries when it holds more than _BOUND.
_BOUND = 400
_TRIM = 100
#: At most this many floating platter sets per interpreter and generation;
#: further surface colours share the set of the nearest colour made.
_SURFACE_SETS = 24


def _pil():
    from PIL import Image, ImageChops, ImageDraw, ImageFilter
    return Image, ImageDraw, ImageFilter, ImageChops


# ---------------------------------------------------------------------------
# Interpreters and image keeping

def _interp(master=None):
    """The Tcl interpreter of ``master`` (the default root's with None)."""
    if master is None:
        master = tk._get_default_root("draw an image")
    return master.tk


def _alive(t):
    """Whether the Tk application of the interpreter ``t`` still answers.

    A destroyed root leaves its Tcl interpreter running (the kept images
    hold it), but its Tk commands then fail."""
    try:
        t.call("winfo", "exists", ".")
    except (tk.TclError, RuntimeError):
        return False
    return True


def _forget_dead():
    """Drop the kept images, cached photos and platter entries of dead
    interpreters."""
    dead = [k for k, images in _KEEP.items() if images and not _alive(images[0].tk)]
    for k in dead:
        del _KEEP[k]
    gone = [k for k, image in _PHOTOS.items() if not _alive(image.tk)]
    for k in gone:
        del _PHOTOS[k]
    # The platter table is keyed by the interpreter object too: let dead ones go.
    stale = [k for k in _SURFACES if not _alive(k[0])]
    for k in stale:
        del _SURFACES[k]


# ---------------------------------------------------------------------------
# Element builder and photo conversion

def to_photo(img, master=None):
    """A Tk photo image of the Pillow image ``img`` (through in-memory PNG)."""
    buf = io.BytesIO()
    img.save(buf, format="PNG")
    return tk.PhotoImage(master=master, data=base64.b64encode(buf.getvalue()).decode("ascii"))


class _Builder:
    """Makes the image elements of one installation.

    ``gen`` is taken from the generation counter at creation and ``f`` is
    the pixel factor of that moment; ``images`` holds every photo image made,
    in order, so that they live as long as the builder's list is kept.
    """

    def __init__(self, root, style):
        self.root = root
        self.style = style
        _GEN[0] += 1
        self.gen = _GEN[0]
        self.f = PX["f"]
        self.images = []

    def px(self, n):
        """``n`` logical pixels in screen pixels: rounded half to even, at least 1."""
        return max(1, round(n * self.f))

    def img(self, p):
        photo_ = to_photo(p, self.root)
        self.images.append(photo_)
        return photo_

    def element(self, name, states, border, padding=None, sticky="nsew"):
        """Create the image element ``qor<gen>.<name>``; return its name.

        ``states``: (state specification, Pillow image) pairs, most specific
        first, the plain pair ("") last."""
        full = "qor%d.%s" % (self.gen, name)
        plain = None
        spec = []
        for state, image in states:
            p = self.img(image)
            if state == "":
                plain = p
            else:
                spec += [state, p]
        _create_image_element(self.style, full, plain, spec, border,
                              0 if padding is None else padding, sticky)
        return full


def _create_image_element(style, full, plain, spec, border, padding, sticky):
    images = [plain if plain is not None else ""] + list(spec)
    style.tk.call("ttk::style", "element", "create", full, "image", images,
                  "-border", border, "-sticky", sticky, "-padding", padding)


# ---------------------------------------------------------------------------
# Colour helpers and the rounded rectangle

def _rgb(c):
    """The (red, green, blue) channels of a colour text."""
    c = c.lstrip("#")
    return int(c[0:2], 16), int(c[2:4], 16), int(c[4:6], 16)


def _lift(c, t):
    """Lighter (t > 0, towards white) or deeper (t < 0, towards black)."""
    if t >= 0:
        return _mix(c, "#FFFFFF", t)
    return _mix(c, "#000000", -t)


def _size(w, h):
    return max(1, int(w)), max(1, int(h))


def _canvas(w, h, inset, r, surface):
    Image = _pil()[0]
    fw, fh = _size(w, h)
    W, H = fw * SS, fh * SS
    img = Image.new("RGB", (W, H), _rgb(surface))
    box = [inset * SS, inset * SS, W - 1 - inset * SS, H - 1 - inset * SS]
    L, T, R, B = box
    rr = max(0.0, min(r * SS, (R - L) / 2, (B - T) / 2))
    return img, box, rr, (fw, fh)


def draw(w, h, r, fill, surface, outline=None, width=1.0, shadow=0.0, inset=0.0):
    """A rounded rectangle w x h pixels (radius r) on the surface colour, as a Pillow image.
    shadow: a soft drop shadow of that strength (0 to 1) under it; inset: room left round it.
    """
    Image, ImageDraw, ImageFilter, _ = _pil()
    img, box, rr, final = _canvas(w, h, inset, r, surface)
    W, H = img.size
    L, T, R, B = box
    if shadow > 0:
        sh = Image.new("L", (W, H), 0)
        ImageDraw.Draw(sh).rounded_rectangle([L, T + 1.5 * SS, R, B + 1.5 * SS], rr,
                                             fill=min(255, int(255 * shadow)))
        sh = sh.filter(ImageFilter.GaussianBlur(2.2 * SS))
        img = Image.composite(Image.new("RGB", (W, H), (0, 0, 0)), img, sh)
    lw = round(width * SS) if outline else 0
    ImageDraw.Draw(img).rounded_rectangle(box, rr, fill=_rgb(fill),
                                          outline=_rgb(outline) if lw else None, width=lw)
    return img.resize(final, Image.LANCZOS)


# ---------------------------------------------------------------------------
# Glass

def draw_glass(w, h, r, fill, surface, outline=None, width=1.0, shadow=0.0, inset=0.0,
               lift=0.06, rim=0.6, sheen=0.0, glow=None, spread=1.0):
    """A rounded shape with depth on the surface colour, as a Pillow image.

    Layers, bottom up: a soft shadow (or a ``glow`` in that colour) moved
    down under the shape; the body running from ``fill`` lightened by
    ``lift`` at the top to ``fill`` deepened by 0.6 of it at the bottom; a
    white ``sheen`` fading out at 52 % of the height; a bright ``rim`` along
    the top edge; a hairline ``outline``. Strengths are 0 to 1; ``spread``
    scales the offset and the blur of the shadow.
    """
    Image, ImageDraw, ImageFilter, ImageChops = _pil()
    img, box, rr, final = _canvas(w, h, inset, r, surface)
    W, H = img.size
    L, T, R, B = box
    if shadow > 0 or glow:
        sh = Image.new("L", (W, H), 0)
        dy = 1.4 * SS * spread
        s = min(1.0, shadow if shadow != 0 else 0.35)
        ImageDraw.Draw(sh).rounded_rectangle([L, T + dy, R, B + dy], rr,
                                             fill=max(0, int(255 * s)))
        sh = sh.filter(ImageFilter.GaussianBlur(2.4 * SS * spread))
        tint = Image.new("RGB", (W, H), _rgb(glow) if glow else (0, 0, 0))
        img = Image.composite(tint, img, sh)
    mask = Image.new("L", (W, H), 0)
    ImageDraw.Draw(mask).rounded_rectangle(box, rr, fill=255)
    top = _rgb(_lift(fill, lift))
    bottom = _rgb(_lift(fill, -lift * 0.6))
    y0, y1 = int(T), int(B) + 1
    n = max(1, y1 - y0 - 1)
    rows = max(1, y1 - y0)
    grad = Image.new("RGB", (1, rows))
    grad.putdata([tuple(round(top[c] + (bottom[c] - top[c]) * k / n) for c in range(3))
                  for k in range(rows)])
    body = Image.new("RGB", (W, H), bottom)
    body.paste(grad.resize((W, rows), Image.NEAREST), (0, y0))
    img = Image.composite(body, img, mask)
    white = Image.new("RGB", (W, H), (255, 255, 255))
    if sheen > 0:
        mid = T + (B - T) * 0.52
        col = Image.new("L", (1, H))
        col.putdata([int(255 * sheen * max(0.0, 1.0 - (y - T) / max(1, mid - T))) if y < mid else 0
                     for y in range(H)])
        img = Image.composite(white, img,
                              ImageChops.multiply(col.resize((W, H), Image.NEAREST), mask))
    if rim > 0:
        d = max(1.0, 1.1 * SS)
        moved = Image.new("L", (W, H), 0)
        ImageDraw.Draw(moved).rounded_rectangle([L, T + d, R, B + d], rr, fill=255)
        edge = ImageChops.subtract(mask, moved).filter(ImageFilter.GaussianBlur(0.35 * SS))
        edge = edge.point([int(v * rim) for v in range(256)])
        img = Image.composite(white, img, edge)
    if outline:
        ImageDraw.Draw(img).rounded_rectangle(box, rr, outline=_rgb(outline),
                                              width=max(1, round(width * SS)))
    return img.resize(final, Image.LANCZOS)


# ---------------------------------------------------------------------------
# Icon tiles and white glyphs

def white_glyph(path, size):
    """The icon file ``path`` as a white glyph of ``size`` pixels square:
    dark strokes stay opaque, light faces become see-through."""
    Image = _pil()[0]
    s = int(size)
    icon = Image.open(path).convert("RGBA").resize((s, s), Image.LANCZOS)
    out = Image.new("RGBA", (s, s), (255, 255, 255, 0))
    data = []
    for r, g, b, a in icon.getdata():
        lum = (.2126 * r + .7152 * g + .0722 * b) / 255.0
        k = max(.32, min(1.0, 1.25 - .95 * lum))
        data.append((255, 255, 255, int(a * k)))
    out.putdata(data)
    return out


def _hexa(h, s_, v):
    r, g, b = colorsys.hsv_to_rgb(h, s_, v)
    return "#%02X%02X%02X" % (int(r * 255), int(g * 255), int(b * 255))


def _tile_colours(hue, dark):
    if .1 < hue < .22:
        top = _hexa(hue, .72 if dark else .7, .9 if dark else .96)
        bottom = _hexa(hue - .035, .95, .66 if dark else .8)
    else:
        top = _hexa(hue, .55 if dark else .5, .95 if dark else 1.0)
        bottom = _hexa(hue, .85 if dark else .82, .7 if dark else .86)
    return top, bottom


def draw_icon_tile(path, size, hue, surface, dark=False, glyph=.7):
    """A navigator step tile: a glass square in a gradient of ``hue`` (0 to
    1) with the icon ``path`` on it in white; ``glyph`` is the glyph's side
    as a fraction of ``size``."""
    Image, ImageDraw, _, _ = _pil()
    top, bottom = _tile_colours(hue, dark)
    base = _mix(top, bottom, .5)
    inset = max(1.0, size * .04)
    img = draw_glass(size, size, size * .27, base, surface, inset=inset, lift=0.0, rim=.45,
                     sheen=.16, shadow=.45 if dark else .16)
    W = int(size)
    mask = Image.new("L", (W * SS, W * SS), 0)
    ImageDraw.Draw(mask).rounded_rectangle(
        [inset * SS, inset * SS, (W - inset) * SS - 1, (W - inset) * SS - 1],
        size * .27 * SS, fill=255)
    mask = mask.resize((W, W), Image.LANCZOS)
    a, b = _rgb(top), _rgb(bottom)
    grad = Image.new("RGB", (1, W))
    grad.putdata([tuple(int(a[c] + (b[c] - a[c]) * y / max(W - 1, 1)) for c in range(3))
                  for y in range(W)])
    grad = grad.resize((W, W), Image.NEAREST)
    shaded = Image.blend(img, grad, .75)
    img = Image.composite(shaded, img, mask)
    g = white_glyph(path, max(4, round(size * glyph)))
    img = img.convert("RGBA")
    o = (W - g.width) // 2
    img.alpha_composite(g, (o, o))
    return img.convert("RGB")


# ---------------------------------------------------------------------------
# Chevron and search pill

def draw_chevron(w, h, colour, surface):
    """A small downward chevron in ``colour`` centred on a ``surface`` image."""
    Image, ImageDraw, _, _ = _pil()
    W, H = int(w) * SS, int(h) * SS
    img = Image.new("RGB", (W, H), _rgb(surface))
    cx, cy = W / 2, H / 2
    a = min(W, H) * .22
    ImageDraw.Draw(img).line([(cx - a, cy - a / 2), (cx, cy + a / 2), (cx + a, cy - a / 2)],
                             fill=_rgb(colour), width=int(1.6 * SS), joint="curve")
    return img.resize((int(w), int(h)), Image.LANCZOS)


def draw_search(w, h, fill, surface, glyph, outline=None, width=1.0):
    """A search pill of ``fill`` on ``surface`` with a magnifying glass in
    ``glyph`` at its left."""
    Image, ImageDraw, _, _ = _pil()
    pill = draw(w, h, h / 2, fill, surface, outline, width)
    img = pill.resize((int(w) * SS, int(h) * SS), Image.BICUBIC)
    H = int(h) * SS
    r = H * .17
    cx, cy = H * .52, H * .46
    lw = max(1, int(H * .055))
    d = ImageDraw.Draw(img)
    d.ellipse([cx - r, cy - r, cx + r, cy + r], outline=_rgb(glyph), width=lw)
    a = r * .72
    d.line([(cx + a, cy + a), (cx + 1.75 * r, cy + 1.75 * r)], fill=_rgb(glyph), width=lw)
    return img.resize((int(w), int(h)), Image.LANCZOS)


# ---------------------------------------------------------------------------
# Switch and radio

def _switch(w, h, on, track, knob, surface, ring):
    Image, ImageDraw, ImageFilter, ImageChops = _pil()
    w, h = int(w), int(h)
    W, H = w * SS, h * SS
    if ring:
        img = Image.new("RGB", (W, H), _rgb(surface))
        ImageDraw.Draw(img).rounded_rectangle([0, 0, W - 1, H - 1], H / 2, fill=_rgb(track),
                                              outline=_rgb(ring), width=SS)
    else:
        strength = (0.1, 0.3, 0.12) if on else (0.0, 0.0, 0.0)
        img = draw_glass(w, h, h / 2, track, surface, lift=strength[0], rim=strength[1],
                         sheen=strength[2]).resize((W, H), Image.BICUBIC)
    m = 2 * SS
    k = H - 2 * m
    x0 = W - m - k if on else m
    knob_box = [x0, m, x0 + k, m + k]
    black = Image.new("RGB", (W, H), (0, 0, 0))
    sh = Image.new("L", (W, H), 0)
    ImageDraw.Draw(sh).ellipse([x0, m + 0.9 * SS, x0 + k, m + k + 0.9 * SS], fill=80)
    img = Image.composite(black, img, sh.filter(ImageFilter.GaussianBlur(1.3 * SS)))
    ImageDraw.Draw(img).ellipse(knob_box, fill=_rgb(knob))
    if not ring:
        shade = Image.new("L", (W, H), 0)
        inner = Image.new("L", (W, H), 0)
        ImageDraw.Draw(shade).ellipse(knob_box, fill=255)
        ImageDraw.Draw(inner).ellipse([x0, m - 0.9 * SS, x0 + k, m + k - 0.9 * SS], fill=255)
        rim = ImageChops.subtract(shade, inner).filter(ImageFilter.GaussianBlur(0.4 * SS))
        img = Image.composite(black, img, rim.point([v // 6 for v in range(256)]))
    return img.resize((w, h), Image.LANCZOS)


def _pad_right(img, gap, surface):
    if not gap:
        return img
    Image = _pil()[0]
    out = Image.new("RGB", (img.width + int(gap), img.height), _rgb(surface))
    out.paste(img, (0, 0))
    return out


def draw_switch(w, h, on, track, knob, surface, ring=None, gap=0):
    """A switch w x h pixels: a pill track with a round knob, at the right
    when ``on``; a flat outlined track when ``ring`` is given, glass
    otherwise; ``gap`` columns of surface colour on the right."""
    return _pad_right(_switch(w, h, on, track, knob, surface, ring), gap, surface)


def _radio(s, on, accent, ring, fill, surface):
    Image, ImageDraw, _, _ = _pil()
    s = int(s)
    S_ = s * SS
    img = Image.new("RGB", (S_, S_), _rgb(surface))
    d = ImageDraw.Draw(img)
    if on:
        d.ellipse([0, 0, S_ - 1, S_ - 1], fill=_rgb(accent))
        q = 0.32 * S_
        d.ellipse([q, q, S_ - 1 - q, S_ - 1 - q], fill=(255, 255, 255))
    else:
        d.ellipse([0, 0, S_ - 1, S_ - 1], fill=_rgb(fill), outline=_rgb(ring),
                  width=int(1.4 * SS))
    return img.resize((s, s), Image.LANCZOS)


def draw_radio(s, on, accent, ring, fill, surface, gap=0):
    """A radio indicator s pixels square: an ``accent`` disc with a white dot
    when ``on``, a ``fill`` disc ringed in ``ring`` otherwise; ``gap``
    columns of surface colour on the right."""
    return _pad_right(_radio(s, on, accent, ring, fill, surface), gap, surface)


# ---------------------------------------------------------------------------
# Canvas photo images

def _trim_photos():
    if len(_PHOTOS) > _BOUND:
        for _ in range(_TRIM):
            _PHOTOS.popitem(last=False)


def photo(w, h, r, fill, surface, outline=None, width=1.0, shadow=0.0, inset=0.0, master=None):
    """A rounded rectangle as a Tk image for canvases (kept and reused by its recipe)."""
    key = (_interp(master), int(w), int(h), round(r, 1), fill, surface, outline, width,
           shadow, inset)
    hit = _PHOTOS.get(key)
    if hit is not None:
        return hit
    _trim_photos()
    image = to_photo(draw(w, h, r, fill, surface, outline, width, shadow, inset), master)
    _PHOTOS[key] = image
    return image


def card_photo(w, h, surface, fill=None, r=14.0, outline=None, shadow=0.1, master=None):
    """A raised card for canvases (the welcome window's choices)."""
    f = PX["f"]
    return photo(w, h, r * f, fill or PAL["panel"], surface, outline, 1.0 * f, shadow,
                 4.0 * f, master)


def icon_tile_photo(path, size, hue, surface, dark=False, master=None):
    """A navigator step tile as a Tk image, kept and reused by its recipe."""
    key = ("tile", _interp(master), path, int(size), round(hue, 3), surface, dark)
    hit = _PHOTOS.get(key)
    if hit is not None:
        return hit
    image = to_photo(draw_icon_tile(path, int(size), hue, surface, dark), master)
    _PHOTOS[key] = image
    return image


# ---------------------------------------------------------------------------
# Floating platter styles

def _nearest_surface(t, gen, surface):
    """The prefix made for the colour nearest ``surface`` when the sets of
    this interpreter and generation are at their bound, else None."""
    made = [(s, p) for (ti, g, s), p in _SURFACES.items() if ti is t and g == gen]
    if len(made) < _SURFACE_SETS:
        return None
    try:
        want = _rgb(surface)
    except ValueError:
        return None

    def distance(item):
        try:
            return sum((a - b) ** 2 for a, b in zip(_rgb(item[0]), want))
        except ValueError:
            return float("inf")
    return min(made, key=distance)[1]


def floating_styles(root, surface):
    """The glass platter styles of view buttons floating over a picture of
    colour ``surface``; return their prefix P: P.TFrame (the platter),
    P.TButton and P.TMenubutton (its buttons, without an arrow).

    Made once per interpreter, theme generation and surface colour. The sets
    of one generation are bounded: past the bound a new colour gets the set
    of the nearest colour already made.
    """
    t = root.tk
    key = (t, _GEN[0], surface)
    if key in _SURFACES:
        return _SURFACES[key]
    near = _nearest_surface(t, _GEN[0], surface)
    if near is not None:
        return near
    style = ttk.Style(root)
    theme = PAL.get("theme")
    contrast, dark = theme == "contrast", theme == "dark"
    prefix = "Float%dx%s" % (_GEN[0], surface.lstrip("#"))
    f = PX["f"]

    def p(n):
        return max(1, round(n * f))

    if contrast:
        fill = PAL["panel"]
        rim_ = PAL["ink"]
        glass = dict(shadow=0.0, lift=0.0, rim=0.0, sheen=0.0)
    elif dark:
        fill = _mix(surface, "#FFFFFF", 0.1)
        rim_ = _mix(fill, "#FFFFFF", 0.12)
        glass = dict(shadow=0.5, lift=0.05, rim=0.14, sheen=0.0)
    else:
        fill = _mix(surface, "#FFFFFF", 0.62)
        rim_ = _mix(fill, "#000000", 0.1)
        glass = dict(shadow=0.14, lift=0.0, rim=0.8, sheen=0.1)
    imgs = []

    def el(name, states, border, padding=0):
        full = prefix + "." + name
        plain, spec = None, []
        for state, image in states:
            ph = to_photo(image, root)
            imgs.append(ph)
            if state == "":
                plain = ph
            else:
                spec += [state, ph]
        _create_image_element(style, full, plain, spec, border, padding, "nsew")
        return full

    n = p(40)
    plat = el("platter", [("", draw_glass(n, n, p(12), fill, surface, rim_, f,
                                          inset=2.0 * f, **glass))], p(14) + 1, p(5))
    style.layout(prefix + ".TFrame", [(plat, {"sticky": "nswe"})])
    style.configure(prefix + ".TFrame", background=fill)
    m = p(24)
    hov = _mix(fill, PAL["ink"], 0.08)
    btn = el("button", [("pressed", draw(m, m, p(7), PAL["accent_soft"], fill)),
                        ("active", draw(m, m, p(7), hov, fill)),
                        ("", draw(m, m, p(7), fill, fill))], p(7) + 1, 0)
    for cls in ("TButton", "TMenubutton"):
        kind = cls[1:]
        name = prefix + "." + cls
        style.layout(name, [(btn, {"sticky": "nswe", "children": [
            (kind + ".padding", {"sticky": "nswe", "children": [
                (kind + ".label", {"sticky": "nswe"})]})]})])
        style.configure(name, background=fill, padding=p(3), relief="flat", borderwidth=0)
        style.map(name, background=[])
    _KEEP.setdefault(t, []).extend(imgs)
    _SURFACES[key] = prefix
    return prefix


# ---------------------------------------------------------------------------
# Installation

def install(root, style, family, size):
    """Rounded elements and layouts for the current palette and screen."""
    try:
        _pil()
    except ImportError:
        return
    b = _Builder(root, style)
    t = root.tk
    try:
        _install(b, root, style, family, size)
    except Exception:
        _KEEP.setdefault(t, []).extend(b.images)
        raise
    _forget_dead()
    _KEEP[t] = b.images


def _tree(element, kind, **top):
    """``element`` holding kind.padding holding kind.label, all stretched."""
    return [(element, dict(top, sticky="nswe", children=[
        (kind + ".padding", {"sticky": "nswe", "children": [
            (kind + ".label", {"sticky": "nswe"})]})]))]


def _install(b, root, style, family, size):
    """Register every image element, layout, option and state map of the
    themed widgets for the palette :data:`PAL` and the builder ``b``."""
    P = PAL
    contrast = P.get("theme") == "contrast"
    px = b.px
    panel, nav, chrome, bg = P["panel"], P["nav"], P["chrome"], P["bg"]
    fill, fill_hi, line = P["fill"], P["fill_hover"], P["line"]
    acc, soft = P["accent"], P["accent_soft"]
    edge = P["ink"] if contrast else None

    def rr(w, h, r, colour, surface, outline=None, width=1.0, shadow=0.0, inset=0.0):
        return draw(px(w), px(h), px(r), colour, surface, outline, width * b.f, shadow,
                    inset * b.f)

    def tile(colour, surface, outline=None, width=1.0, r=8.0, n=24):
        side = 2 * r + 8 if 2 * r + 8 > n else n
        return rr(side, side, r, colour, surface, outline or edge, width)

    R = 8.0
    dark = P.get("theme") == "dark"
    hair = _mix(fill, "#FFFFFF", 0.1) if dark else _mix(line, P["ink"], 0.1)
    if dark:
        lit = dict(shadow=0.38, lift=0.07, rim=0.14)
    else:
        lit = dict(shadow=0.1, lift=0.05, rim=0.85)
    gb = px(9.5) + 1
    brd = px(R) + 1

    def glass(colour, surface, outline=None, width=1.0, r=R, n=24, inset=1.5, **kw):
        if contrast:
            return tile(colour, surface, outline, width, r, n)
        side = 2 * (r + inset) + 8 if 2 * (r + inset) + 8 > n else n
        return draw_glass(px(side), px(side), px(r), colour, surface, outline, width * b.f,
                          inset=inset * b.f, **kw)

    # Push buttons
    for prefix, s in (("", panel), ("Bg.", bg), ("Nav.", nav)):
        el = b.element(prefix + "button", [
            ("disabled", glass(_mix(fill, s, 0.5), s)),
            ("pressed", glass(soft, s, acc if contrast else None, lift=0.0, rim=0.0)),
            ("focus active", glass(fill_hi, s, acc, 1.5, **lit)),
            ("active", glass(fill_hi, s, hair, **lit)),
            ("focus", glass(fill, s, acc, 1.5, **lit)),
            ("", glass(fill, s, hair, **lit))], gb)
        name = prefix + "TButton"
        style.layout(name, _tree(el, "Button"))
        style.configure(name, background=s,
                        padding=(px(7), px(4)) if prefix == "Nav." else (px(10), px(5)),
                        relief="flat", borderwidth=0, anchor="center")
        style.map(name, background=[], foreground=[("disabled", P["muted"]), ("pressed", acc)])
    shine = dict(lift=0.16, sheen=0.26, rim=0.45, shadow=0.3, glow=acc)
    el = b.element("primary", [
        ("disabled", glass(_mix(acc, panel, 0.55), panel)),
        ("pressed", glass(P["accent_active"], panel, lift=0.06, rim=0.2)),
        ("active", glass(P["accent_active"] if dark else _mix(acc, "#FFFFFF", 0.12), panel,
                         **shine)),
        ("", glass(acc, panel, **shine))], gb)
    style.layout("Primary.TButton", _tree(el, "Button"))
    style.configure("Primary.TButton", background=panel, foreground=P["on_accent"],
                    padding=(px(16), px(6)), font=(family, size, "bold"))
    style.map("Primary.TButton", background=[], foreground=[("disabled", panel)])
    el = b.element("tinted", [
        ("disabled", glass(_mix(soft, panel, 0.5), panel)),
        ("pressed", glass(_mix(soft, acc, 0.25), panel)),
        ("active", glass(_mix(soft, acc, 0.12), panel, lift=0.06, rim=0.5)),
        ("", glass(soft, panel, lift=0.06, rim=0.5))], gb)
    style.layout("Tinted.TButton", _tree(el, "Button"))
    style.configure("Tinted.TButton", background=panel, foreground=acc,
                    padding=(px(12), px(5)))
    style.map("Tinted.TButton", background=[], foreground=[("disabled", P["muted"])])

    def hover_buttons(name, surface, kinds=("TButton",), r=7.0, pressed_fill=None):
        hover = P.get("sel", soft)
        pressed = pressed_fill or soft
        el_ = b.element(name, [
            ("disabled", tile(surface, surface, r=r)),
            ("pressed", tile(pressed, surface, r=r)),
            ("selected", tile(pressed, surface, r=r)),
            ("active", tile(hover, surface, r=r)),
            ("", tile(surface, surface, r=r))], px(r) + 1)
        for k in kinds:
            style_name = name + "." + k
            style.layout(style_name, _tree(el_, k[1:]))
            style.configure(style_name, background=surface, relief="flat", borderwidth=0)
            style.map(style_name, background=[])

    # Platters and glass tool buttons
    P["platter"] = chrome
    el = b.element("platter", [("", tile(chrome, chrome, r=4))], px(5) + 1, (px(4), px(3)))
    style.layout("Platter.TFrame", [(el, {"sticky": "nswe"})])
    style.configure("Platter.TFrame", background=P["platter"])
    style.configure("PlatterRow.TFrame", background=P["platter"])
    style.configure("PlatterCaption.TLabel", background=P["platter"],
                    foreground=_mix(P["muted"], P["platter"], 0.15),
                    font=(family, max(size - 2, 7), "bold"), padding=(0, px(1), 0, 0))
    style.configure("RibbonRule.TFrame", background=line)
    plat = P["platter"]
    hover_buttons("Glass", plat, ("TButton", "TMenubutton"), 7.0,
                  _mix(soft, plat, 0.2) if dark else soft)
    for name in ("Glass.TButton", "Glass.TMenubutton"):
        style.configure(name, padding=(px(5), px(2), px(5), px(1)), foreground=P["muted"],
                        font=(family, max(size - 1, 7)), anchor="center", justify="center",
                        width=-4)
        style.map(name, foreground=[("pressed", acc), ("active", P["ink"]), ("disabled", line)])
    style.configure("Glass.TMenubutton", arrowsize=0)

    # Hover-button families and document tabs
    hover_buttons("Bar", chrome, ("TButton", "TMenubutton"))
    for name in ("Bar.TButton", "Bar.TMenubutton"):
        style.map(name, foreground=[("pressed", acc), ("active", P["ink"]), ("disabled", line)])
    hover_buttons("Quick", chrome)
    hover_buttons("NavFold", nav)
    hover_buttons("PanelFold", panel)
    hover_buttons("ViewBar", panel, ("TButton", "TMenubutton"), 6.0)
    hover_buttons("Tool", bg)
    hover_buttons("StatusButton", chrome, r=5.0)
    hover_buttons("Workspace", chrome, ("TMenubutton",), 5.0)
    style.configure("Workspace.TMenubutton", padding=(px(10), px(3), px(10), px(2)),
                    foreground=P["ink"], font=(family, max(size - 1, 7), "bold"),
                    anchor="center", justify="center", arrowsize=0)
    style.map("Workspace.TMenubutton", foreground=[("active", P["ink"])])
    el = b.element("doctab", [("", tile(panel, chrome, edge if contrast else line, 1.0, r=6))],
                   px(6) + 1, (px(10), px(2)))
    style.layout("DocTab.TFrame", [(el, {"sticky": "nswe"})])
    style.configure("DocTab.TFrame", background=panel)

    # Entry fields
    def field_element(name, surface, colour, r=R):
        return b.element(name, [
            ("disabled", tile(_mix(colour, surface, 0.5), surface, r=r)),
            ("invalid", tile(P["invalid"], surface, P["bad"], 1.2, r=r)),
            ("focus", tile(P["field_focus"], surface, P["accent"], 1.6, r=r)),
            ("", tile(colour, surface, edge, r=r))], px(r) + 1, (px(6), px(3)))

    def entry_tree(element):
        return [(element, {"sticky": "nswe", "children": [
            ("Entry.padding", {"sticky": "nswe", "children": [
                ("Entry.textarea", {"sticky": "nswe"})]})]})]

    field = field_element("field", panel, P["field"])
    field_element("bgfield", bg, P["field"])
    style.layout("TEntry", entry_tree(field))
    style.configure("TEntry", padding=(px(2), px(1)), background=panel,
                    fieldbackground=P["field"])
    style.map("TEntry", fieldbackground=[("focus", P["field_focus"])])
    v, w_ = P["invalid"], P["bad"]
    el = b.element("invalidfield", [("focus", tile(v, panel, w_, 1.6)),
                                    ("", tile(v, panel, w_, 1.0))], brd, (px(6), px(3)))
    style.layout("Invalid.TEntry", entry_tree(el))
    style.configure("Invalid.TEntry", fieldbackground=v, background=panel)
    style.map("Invalid.TEntry", fieldbackground=[])
    s = P["search"]
    el = b.element("pill", [("focus", tile(P["field_focus"], nav, acc, 1.6, r=12)),
                            ("", tile(s, nav, edge, r=12))], px(12) + 1, (px(10), px(4)))
    style.layout("Search.TEntry", entry_tree(el))
    style.configure("Search.TEntry", background=nav, fieldbackground=s, padding=(px(2), px(1)))
    style.map("Search.TEntry", fieldbackground=[("focus", P["field_focus"])])
    q = panel if contrast else _mix(chrome, P["ink"], 0.06)
    el = b.element("cpill", [("focus", tile(P["field_focus"], chrome, acc, 1.6, r=12)),
                             ("", tile(q, chrome, edge, r=12))], px(12) + 1, (px(10), px(4)))
    style.layout("Command.TEntry", entry_tree(el))
    style.configure("Command.TEntry", background=chrome,
                    fieldbackground=_mix(chrome, P["ink"], 0.06), padding=(px(2), px(1)))
    style.map("Command.TEntry", fieldbackground=[("focus", P["field_focus"])])

    # Drop-down fields, spin boxes and menu buttons
    chev = b.element("chevron", [
        ("disabled", draw_chevron(px(20), px(20), P["line"], P["field"])),
        ("", draw_chevron(px(20), px(20), P["muted"], P["field"]))], 0)
    b.element("chevronf", [("", draw_chevron(px(20), px(20), P["muted"], P["field_focus"]))], 0)
    style.layout("TCombobox", [(field, {"sticky": "nswe", "children": [
        (chev, {"side": "right", "sticky": "ns"}),
        ("Combobox.padding", {"expand": "1", "sticky": "nswe", "children": [
            ("Combobox.textarea", {"sticky": "nswe"})]})]})])
    style.configure("TCombobox", padding=(px(2), px(1)), background=panel,
                    fieldbackground=P["field"], arrowsize=px(12))
    style.map("TCombobox",
              fieldbackground=[("readonly", P["field"]), ("focus", P["field_focus"])],
              selectbackground=[("readonly", P["field"])],
              selectforeground=[("readonly", P["ink"])], background=[])
    try:
        style.layout("TSpinbox", [(field, {"sticky": "nswe", "children": [
            ("null", {"side": "right", "sticky": "ns", "children": [
                ("Spinbox.uparrow", {"side": "top", "sticky": "e"}),
                ("Spinbox.downarrow", {"side": "bottom", "sticky": "e"})]}),
            ("Spinbox.padding", {"sticky": "nswe", "children": [
                ("Spinbox.textarea", {"sticky": "nswe"})]})]})])
        style.configure("TSpinbox", padding=(px(2), px(1)), background=panel,
                        fieldbackground=P["field"], arrowcolor=P["muted"], arrowsize=px(10))
    except tk.TclError:
        pass
    style.layout("TMenubutton", [(field, {"sticky": "nswe", "children": [
        (chev, {"side": "right", "sticky": "ns"}),
        ("Menubutton.padding", {"expand": "1", "sticky": "nswe", "children": [
            ("Menubutton.label", {"sticky": "w"})]})]})])
    style.configure("TMenubutton", background=panel, padding=(px(2), px(1)), relief="flat")
    style.map("TMenubutton", background=[])

    # Cards, frames and label frames
    card = b.element("card", [("", glass(panel, panel, line, 1.0, r=12, n=44, inset=2.0,
                                         shadow=0.0 if dark else 0.06, lift=0.0,
                                         rim=0.08 if dark else 0.0))], px(14) + 1)
    for name, fill_ in (("NavCard", nav), ("PanelCard", panel)):
        el = b.element(name.lower(), [("", glass(
            fill_, bg, edge if contrast else line, 1.0, r=14, n=48, inset=4.0,
            shadow=0.5 if dark else 0.09, lift=0.0, rim=0.06 if dark else 0.0,
            spread=1.6))], px(18) + 1, px(9))
        style.layout(name + ".TFrame", [(el, {"sticky": "nswe"})])
        style.configure(name + ".TFrame", background=fill_)
    style.layout("TLabelframe", [(card, {"sticky": "nswe"})])
    style.configure("TLabelframe", background=panel, padding=(px(12), px(8)),
                    labelmargins=(px(2), 0, 0, px(6)))
    style.configure("TLabelframe.Label", background=panel, foreground=P["muted"],
                    font=(family, max(7, size - 1), "bold"))

    # Switch and radio indicators
    sw_w, sw_h = px(34), px(20)
    track_off = P["switch_off"]
    for prefix, s in (("", panel), ("Bg.", bg), ("Nav.", nav)):
        g = px(8)
        el = b.element(prefix + "switch", [
            ("disabled selected", draw_switch(sw_w, sw_h, True, _mix(acc, s, 0.5),
                                              _mix("#FFFFFF", s, 0.3), s, gap=g)),
            ("disabled", draw_switch(sw_w, sw_h, False, _mix(track_off, s, 0.5),
                                     _mix("#FFFFFF", s, 0.3), s, gap=g)),
            ("selected", draw_switch(sw_w, sw_h, True, P["switch_on"], "#FFFFFF", s, edge,
                                     gap=g)),
            ("", draw_switch(sw_w, sw_h, False, track_off, "#FFFFFF", s, edge, gap=g))],
            0, sticky="")
        name = prefix + "TCheckbutton"
        style.layout(name, [("Checkbutton.padding", {"sticky": "nswe", "children": [
            (el, {"side": "left", "sticky": ""}),
            ("Checkbutton.focus", {"side": "left", "sticky": "w", "children": [
                ("Checkbutton.label", {"sticky": "nswe"})]})]})])
        style.configure(name, background=s, focuscolor=s)
        style.map(name, background=[], indicatorbackground=[], indicatorforeground=[])
        k = P["muted"] if contrast else _mix(P["muted"], s, 0.35)
        f_ = panel if contrast else P["field"]
        el = b.element(prefix + "radio", [
            ("disabled selected", draw_radio(px(17), True, _mix(acc, s, 0.5), line, panel, s, g)),
            ("disabled", draw_radio(px(17), False, acc, _mix(line, s, 0.5), s, s, g)),
            ("selected", draw_radio(px(17), True, acc, line, panel, s, g)),
            ("", draw_radio(px(17), False, acc, k, f_, s, g))], 0, sticky="")
        name = prefix + "TRadiobutton"
        style.layout(name, [("Radiobutton.padding", {"sticky": "nswe", "children": [
            (el, {"side": "left", "sticky": ""}),
            ("Radiobutton.focus", {"side": "left", "sticky": "w", "children": [
                ("Radiobutton.label", {"sticky": "nswe"})]})]})])
        style.configure(name, background=s, focuscolor=s)
        style.map(name, background=[], indicatorbackground=[], indicatorforeground=[])
    for prefix in ("", "Bg.", "Nav."):
        for kind in ("TCheckbutton", "TRadiobutton"):
            style.configure(prefix + kind, compound="left")
    for kind in ("Checkbutton", "Radiobutton"):
        for prefix in ("", "Bg.", "Nav."):
            style.configure(prefix + "T" + kind, padding=(0, px(2), px(4), px(2)))
    style.configure("TCheckbutton", indicatormargin=px(6))

    # Segmented control
    seg_track = P["segment_track"]
    tr_el = b.element("segtrack", [("", rr(30, 30, 10, seg_track, nav))], px(10) + 1, px(3))
    style.layout("Segmented.TFrame", [(tr_el, {"sticky": "nswe"})])
    style.configure("Segmented.TFrame", background=nav)
    segon = P["segment_on"]
    el = b.element("segment", [
        ("selected", glass(segon, seg_track, edge or hair, 1.0, r=8, n=30, inset=1.0,
                           shadow=0.4 if dark else 0.13, lift=0.06 if dark else 0.0,
                           rim=0.16 if dark else 0.0)),
        ("active", rr(30, 30, 8, _mix(seg_track, segon, 0.45), seg_track, None, 1.0,
                      inset=1.0)),
        ("", rr(30, 30, 8, seg_track, seg_track, None, 1.0, inset=1.0))], px(9) + 1)
    style.layout("Segment.TRadiobutton", _tree(el, "Radiobutton"))
    style.configure("Segment.TRadiobutton", background=seg_track, padding=(px(6), px(4)),
                    anchor="center")
    style.map("Segment.TRadiobutton", background=[],
              foreground=[("selected", P["ink"]), ("disabled", line)])

    # Sketch tool buttons and scroll bars
    el = b.element("sktool", [("selected", tile(soft, panel)),
                              ("active", tile(P.get("sel", soft), panel)),
                              ("", tile(panel, panel))], brd)
    style.layout("SketchTool.TRadiobutton", _tree(el, "Radiobutton"))
    style.configure("SketchTool.TRadiobutton", background=panel)
    style.map("SketchTool.TRadiobutton", background=[], relief=[])
    for o, w, h, tb in (("Vertical", 10, 30, (px(4), px(6), px(4), px(6))),
                        ("Horizontal", 30, 10, (px(6), px(4), px(6), px(4)))):
        for s, prefix in ((panel, ""), (nav, "Nav.")):
            thumb = b.element(prefix + o + "thumb", [
                ("pressed", rr(w, h, 4, P["muted"], s, inset=2.0)),
                ("active", rr(w, h, 4, _mix(P["muted"], s, 0.25), s, inset=2.0)),
                ("", rr(w, h, 4, _mix(P["muted"], s, 0.5), s, inset=2.0))], tb)
            trough = b.element(prefix + o + "trough", [("", rr(w, h, 0, s, s))], 1)
            name = prefix + o + ".TScrollbar"
            style.layout(name, [(trough, {"sticky": "nswe", "children": [
                (thumb, {"expand": "1", "sticky": "nswe"})]})])
            style.configure(name, background=s, troughcolor=s, width=px(10), arrowsize=0)
            style.map(name, background=[])

    # Notebook tabs, progress bars and scales
    el = b.element("tab", [
        ("selected", glass(P["sel"] if dark else panel, bg, hair, 1.0, r=8, n=30, inset=1.5,
                           **lit)),
        ("active", glass(_mix(bg, P["sel"], 0.5), bg, r=8, n=30, inset=1.5)),
        ("", glass(bg, bg, r=8, n=30, inset=1.5))], gb)
    style.layout("TNotebook.Tab", [(el, {"sticky": "nswe", "children": [
        ("Notebook.padding", {"side": "top", "sticky": "nswe", "children": [
            ("Notebook.label", {"side": "top", "sticky": ""})]})]})])
    style.configure("TNotebook.Tab", background=bg, padding=(px(12), px(4)), borderwidth=0)
    style.map("TNotebook.Tab", background=[], expand=[])
    style.configure("TNotebook", background=bg, borderwidth=0,
                    tabmargins=(px(6), px(4), px(6), 0))
    try:
        el = b.element("client", [("", rr(20, 20, 0, panel, panel))], 1)
        style.layout("TNotebook", [(el, {"sticky": "nswe"})])
    except tk.TclError:
        pass
    off = P["switch_off"]
    o = "Horizontal"
    pb = (px(5), px(3), px(5), px(3))
    trough = b.element("ptrough", [("", rr(30, 8, 4, off, panel))], pb)
    bar = b.element("pbar", [("", rr(30, 8, 4, acc, off))], pb)
    style.layout(o + ".TProgressbar", [(trough, {"sticky": "nswe", "children": [
        (bar, {"side": "left", "sticky": "ns"})]})])
    style.configure(o + ".TProgressbar", thickness=px(8), background=panel)
    # The trough holds the knob and so is as tall as the knob: its pill sits
    # in the middle of a knob-high image, which keeps it thin.
    pill, kh = rr(30, 6, 3, off, panel), px(18)
    band = _pil()[0].new("RGB", (pill.width, max(kh, pill.height)), _rgb(panel))
    band.paste(pill, (0, (band.height - pill.height) // 2))
    trough = b.element("strough", [("", band)], (px(4), band.height // 2 - 1, px(4),
                                                 band.height // 2 - 1))
    white = "#FFFFFF"
    k = _mix(white, soft, 0.5)
    ring = edge if contrast else line
    knob = b.element("knob.slider", [
        ("pressed", draw_switch(px(18), px(18), False, panel, k, panel)),
        ("", draw_switch(px(18), px(18), False, panel, white, panel, ring))], 0, sticky="")
    style.layout("Horizontal.TScale", [("Horizontal.Scale.focus", {"sticky": "nswe", "children": [
        (trough, {"sticky": "ew", "children": [
            (knob, {"side": "left", "sticky": ""})]})]})])
    style.configure("Horizontal.TScale", background=panel, sliderlength=px(18))

    # Tree views
    style.configure("Treeview.Heading", background=panel, foreground=P["muted"], relief="flat",
                    borderwidth=0, font=(family, max(size - 1, 7), "bold"),
                    padding=(px(6), px(3)))
    style.map("Treeview.Heading", background=[("active", P["fill"])], relief=[])
    el = b.element("treefield", [("", rr(30, 30, 10, panel, panel, line, 1.0))], px(10) + 1,
                   px(4))
    style.layout("Treeview", [(el, {"sticky": "nswe", "children": [
        ("Treeview.padding", {"sticky": "nswe", "children": [
            ("Treeview.treearea", {"sticky": "nswe"})]})]})])
