"""The start window: a greeting over a painted wallpaper, four frosted cards
for the ways to begin, the recent projects that still exist, and a bottom bar
with the show-at-start switch, "Open a project ..." and "Close".

``WelcomeWin(app)`` builds the window; ``run`` places it over the main
window, makes it modal and returns the user's choice: "draw", "import",
"example", "simulation", "open", ("recent", path) or None. The window writes only the
setting "start_window" into ``app.settings`` (in memory); the caller saves.

``wallpaper`` and ``frosted`` are pure Pillow painters: the soft patches of
the background, and a card of frosted glass cut out of them with its
shadow, rim, edge and optional icon tile. ``frosted`` images carry an
``offset``, the card's corner inside the image, so a card meant for (x, y)
is drawn at (x - ox, y - oy).

The window's pictures are painted once per recipe (size, theme colours,
painter) and their Tk images kept for the next showing in the same
interpreter, so that opening the window again paints nothing. They are
painted on worker threads (Pillow lets the interpreter go while it blurs and
scales), those at rest from :func:`paint_ahead` on, and the Tk thread only
makes the photos of them.
"""

import colorsys
import os
import random
import threading
import tkinter as tk
from collections import OrderedDict
from tkinter import font as tkfont
from tkinter import ttk

from qorvane.gui import skin
from qorvane.gui._background import background
from qorvane.gui.i18n import N_, tr
from qorvane.gui.toolbar import STEP_HUES, hue_colour
from qorvane.gui.widgets import ICON_DIR, PAL, PX, _mix, px
from qorvane.letterface import one_line

__all__ = ["CHOICES", "WelcomeWin", "wallpaper", "frosted"]

#: The cards: (key returned, icon name, title, explanation); key i + 1 picks card i.
CHOICES = [
    ("draw", "sketch", N_("Start a new drawing"),
     N_("Design a part in 3D: pick a plane, sketch, extrude.")),
    ("import", "import", N_("Import CAD"),
     N_("Bring in a STEP, IGES, BREP or STL part to analyse.")),
    ("example", "examples", N_("See an example"),
     N_("Ready-made models and step-by-step tutorials.")),
    ("simulation", "analysis", N_("Start a new simulation"),
     N_("Pick 2D or 3D and the physics, then go through the steps from geometry to results.")),
]

# Wallpaper patches: centre as fractions of the working image, hue.
_SPOTS = ((0.10, 0.15, 0.00), (0.42, 0.05, 0.12), (0.80, 0.18, 0.60),
          (0.95, 0.70, 0.76), (0.20, 0.80, 0.33), (0.60, 0.65, 0.50))
_SEED = 87          # one-word key of the MT19937 array seeding
_REDUCE = 4         # the wallpaper is painted at a quarter of the window size
_SS = 3             # supersampling of a frosted card

# (light, dark) theme constants of the painters.
_SAT = (0.42, 0.55)
_VAL = (1.0, 0.55)
_PATCH_WEIGHT = (0.55, 0.45)
_SHADOW = (int(255 * 0.16), int(255 * 0.45))
_VEIL = ((255, 255, 255), (28, 28, 32))
_RIM = (0.9, 0.35)
_HAIR = ((0, 0, 0), (255, 255, 255))


#: (painter, arguments) -> Tk image, for the one interpreter in ``_PAINTED_IN``.
_PAINTED = OrderedDict()
_PAINTED_IN = [None]
#: Pictures kept: a showing with four recent rows makes 17.
_PAINTED_BOUND = 60


def _key(painter, args, kw):
    """The key of ``painter(*args, **kw)``'s picture in :data:`_PAINTED` and :data:`_AHEAD`."""
    return (painter, args, tuple(sorted(kw.items())))


def _images(args):
    """A painter's arguments with each :class:`_Wall` replaced by its image."""
    return [a.image if isinstance(a, _Wall) else a for a in args]


def _paint_aside(painter, args, kw):
    """Start painting ``painter(*args, **kw)`` on a worker thread unless it is painted
    or being painted already. The caller holds :data:`_AHEAD_LOCK`."""
    key = _key(painter, args, kw)
    if key not in _PAINTED and key not in _AHEAD:
        _AHEAD[key] = _Ahead(painter, args, kw)
    return key


def _painted(master, painter, *args, **kw):
    """The Tk image of ``painter(*args, **kw)`` (a Pillow image, its
    ``offset`` copied), painted on the first call and reused after. The
    painter itself is part of the key; ``args`` must be hashable, a
    :class:`_Wall` standing for its image."""
    t = master.tk
    if _PAINTED_IN[0] is not t:
        _PAINTED.clear()
        _PAINTED_IN[0] = t
    key = _key(painter, args, kw)
    hit = _PAINTED.get(key)
    if hit is not None:
        _PAINTED.move_to_end(key)
        return hit
    with _AHEAD_LOCK:
        ahead = _AHEAD.pop(key, None)
    pil = ahead.result() if ahead is not None else None
    if pil is None:
        pil = painter(*_images(args), **kw)
    image = skin.to_photo(pil, master=master)
    image.offset = getattr(pil, "offset", (0, 0))
    image.pil = pil
    _PAINTED[key] = image
    while len(_PAINTED) > _PAINTED_BOUND:
        _PAINTED.popitem(last=False)
    return image


#: key of :func:`_painted` -> :class:`_Ahead` of the picture painted for it on a worker
#: thread, until a window takes it (:func:`paint_ahead` drops those not taken).
_AHEAD = {}
_AHEAD_LOCK = threading.Lock()


class _Ahead:
    """A picture painted on a worker thread: ``result()`` waits for it and gives the
    Pillow image, or None where the painter failed (it is painted again where it is
    wanted, and fails there as it would have). Made on the Tk thread; the worker is one
    of :func:`background`'s, so no collection runs on it: one there freed Tk images of
    earlier windows on the worker, each release waiting for the Tk thread (1 s outside
    a main loop) while the Tk thread waited for the picture."""

    def __init__(self, painter, args, kw):
        self._done = threading.Event()
        self._image = None
        background(self._paint, painter, args, kw)

    def _paint(self, painter, args, kw):
        try:
            self._image = painter(*_images(args), **kw)
        except Exception:  # painted again on the Tk thread, which reports it
            self._image = None
        finally:
            self._done.set()

    def result(self):
        self._done.wait()
        return self._image

    def ready(self):
        return self._done.is_set()


def _fonts(master):
    """The window's fonts, over the default font: (title, subtitle, card title,
    text, small)."""
    base = tkfont.nametofont("TkDefaultFont", root=master).actual()
    family, size = base["family"], abs(int(base["size"]))
    return (tkfont.Font(master, family=family, size=size + 9, weight="bold"),
            tkfont.Font(master, family=family, size=size + 1),
            tkfont.Font(master, family=family, size=size + 1, weight="bold"),
            tkfont.Font(master, family=family, size=size),
            tkfont.Font(master, family=family, size=max(size - 1, 7)))


def _text_height(canvas, text, font, width):
    """The height of ``text`` in ``font`` wrapped at ``width`` pixels."""
    item = canvas.create_text(0, 0, text=text, font=font, width=width, anchor="nw")
    box = canvas.bbox(item)
    canvas.delete(item)
    line = font.metrics("linespace")
    return line * max(1, round((box[3] - box[1]) / line) if box else 1)


def _card_height(master, card_font, text_font):
    """The height the cards need for their texts in the language in use, at
    least their height in English: a title wider than the card wraps in it."""
    card_w, m, t = px(232), px(20), px(46)
    canvas = tk.Canvas(master)
    try:
        need = max(m + t + px(14) + _text_height(canvas, tr(title), card_font, card_w - 2 * m)
                   + px(4) + _text_height(canvas, tr(text), text_font, card_w - 2 * m) + m
                   for _key, _icon, title, text in CHOICES)
    finally:
        canvas.destroy()
    return max(px(168), need)


def _layout(n_recent, card_h=None):
    """(width, height, pad, head_h, card_w, card_h, gap) of the window with
    ``n_recent`` recent rows, in screen pixels (``card_h``: the cards' height
    for their texts, :func:`_card_height`)."""
    card_w, gap, pad = px(232), px(14), px(28)
    card_h = card_h or px(168)
    width = len(CHOICES) * (card_w + gap) - gap + 2 * pad
    head_h = px(112)
    rec_h = px(34) + px(36) * n_recent if n_recent else 0
    height = head_h + card_h + px(22) + rec_h
    return width, height, pad, head_h, card_w, card_h, gap


def _recent(settings):
    """The recent projects the window lists: the first four that still exist."""
    return [p for p in settings.get("recent", []) or []
            if isinstance(p, str) and os.path.exists(p)][:4]


def _card_picture(wall, key, icon, x, y, w, h, dark):
    """(args, keywords) of the frosted picture of a card at rest."""
    return (wall, x, y, w, h, px(16), dark), {"tile": (icon, _card_hue(key), px(20), px(46))}


def _row_picture(wall, pad, y, row_w, dark):
    """(args, keywords) of the frosted picture of a recent row at rest."""
    return (wall, pad, y, row_w, px(32), px(10), dark), {"strength": 0.35}


def _pictures_at_rest(wall, width, pad, head_h, card_w, card_h, gap, rows, dark):
    """(args, keywords) of every frosted picture the window shows at rest: the
    cards, then the ``rows`` recent rows."""
    out = [_card_picture(wall, key, icon, pad + i * (card_w + gap), head_h, card_w, card_h,
                         dark) for i, (key, icon, _t, _x) in enumerate(CHOICES)]
    y = head_h + card_h + px(22) + px(24)
    for _k in range(rows):
        out.append(_row_picture(wall, pad, y, width - 2 * pad, dark))
        y += px(36)
    return out


def paint_ahead(app):
    """Start painting the pictures the start window shows at rest on worker threads,
    for the window to take when it is built (the main window calls it when it
    schedules the start window). The cards' frosted glass is most of the window's
    first showing: painted on the Tk thread it held the window 0.15-0.3 s. Pictures
    already painted in this interpreter are not painted again, and those of an
    earlier call that were not taken are dropped."""
    theme = PAL.get("theme")
    if theme == "contrast":
        return
    dark = theme == "dark"
    rows = len(_recent(app.settings))
    fonts = _fonts(app.root)
    width, height, pad, head_h, card_w, card_h, gap = _layout(
        rows, _card_height(app.root, fonts[2], fonts[3]))
    recipe = (width, height, dark, PAL["bg"])
    wall_key = (wallpaper, recipe, ())
    with _AHEAD_LOCK:
        _AHEAD.clear()
    if wall_key in _PAINTED and _PAINTED_IN[0] is app.root.tk:
        wall = _Wall(_PAINTED[wall_key].pil, (wallpaper,) + recipe)
    else:
        try:
            image = wallpaper(*recipe)
        except Exception:  # the window paints it again, and draws flat cards without one
            return
        wall = _Wall(image, (wallpaper,) + recipe)
        with _AHEAD_LOCK:
            _AHEAD[wall_key] = _Painted(image)
    pictures = _pictures_at_rest(wall, width, pad, head_h, card_w, card_h, gap, rows, dark)
    with _AHEAD_LOCK:
        for args, kw in pictures:
            key = _key(frosted, args, kw)
            if key not in _PAINTED or _PAINTED_IN[0] is not app.root.tk:
                _AHEAD[key] = _Ahead(frosted, args, kw)


class _Painted:
    """A picture painted already, in the place of an :class:`_Ahead`."""

    def __init__(self, image):
        self._image = image

    def result(self):
        return self._image

    def ready(self):
        return True


class _Wall:
    """The wallpaper as a painter's argument that compares by its recipe."""

    def __init__(self, image, recipe):
        self.image = image
        self.recipe = recipe

    def __hash__(self):
        return hash(self.recipe)

    def __eq__(self, other):
        return isinstance(other, _Wall) and other.recipe == self.recipe


def _shown(image):
    """``image``, or what it gives when it is a function."""
    return image() if callable(image) else image


def _veil_weight(dark, strength):
    if dark:
        return 0.35 + 0.3 * strength
    return min(0.45 + 0.4 * strength, 0.92)


def wallpaper(w, h, dark, ground):
    """The window's background, ``w`` x ``h`` RGB: six blurred patches in the
    logo's colours on ``ground`` (#RRGGBB), fading into ``ground`` over the
    bottom 28 %. Painted at a quarter size (at least 8 x 8) and scaled up;
    the same arguments always give the same pixels."""
    from PIL import Image, ImageDraw, ImageFilter
    d = 1 if dark else 0
    sw, sh = max(w // _REDUCE, 8), max(h // _REDUCE, 8)
    base = skin._rgb(ground)
    img = Image.new("RGB", (sw, sh), base)
    draw = ImageDraw.Draw(img)
    # random.Random seeds MT19937 by init_by_array of the integer's 32-bit
    # words and draws with genrand_res53
    rng = random.Random(_SEED)
    for x, y, hue in _SPOTS:
        r, g, b = colorsys.hsv_to_rgb(hue, _SAT[d], _VAL[d])
        fill = (int(r * 255), int(g * 255), int(b * 255))
        rad = (0.28 + 0.1 * rng.random()) * max(sw, sh)
        cx, cy = x * sw, y * sh
        draw.ellipse((cx - rad, cy - 0.8 * rad, cx + rad, cy + 0.8 * rad), fill=fill)
    img = img.filter(ImageFilter.GaussianBlur(max(sw, sh) * 0.16))
    img = Image.blend(Image.new("RGB", (sw, sh), base), img, _PATCH_WEIGHT[d])
    img = img.resize((w, h), Image.BICUBIC)
    start = int(h * 0.72)
    fade = Image.new("L", (1, h))
    fade.putdata([0 if y < start else int(255 * min(1.0, (y - start) / max(1, h - start)))
                  for y in range(h)])
    fade = fade.resize((w, h), Image.NEAREST)
    return Image.composite(Image.new("RGB", (w, h), base), img, fade)


def frosted(wall, x, y, w, h, r, dark, strength=0.55, outline=None, tile=None):
    """A card of frosted glass ``w`` x ``h`` at (``x``, ``y``) of ``wall``,
    corner radius ``r``: the wallpaper blurred and veiled by ``strength``,
    a bright rim on top, a hairline edge (or an ``outline`` colour) and a
    soft shadow in a margin of at most 7 pixels, cut at the wallpaper's
    edges. ``tile`` = (icon, hue, m, t) puts the icon tile of side ``t`` at
    margin ``m``; a missing icon file leaves it out. The image's ``offset``
    is the card's corner inside it."""
    from PIL import Image, ImageChops, ImageDraw, ImageFilter
    d = 1 if dark else 0
    S = _SS
    pad = int(min(r, 7))
    x0, y0 = max(x - pad, 0), max(y - pad, 0)
    x1, y1 = min(x + w + pad, wall.width), min(y + h + pad, wall.height)
    under = wall.crop((x0, y0, x1, y1))
    ox, oy = x - x0, y - y0
    W, H = under.width * S, under.height * S
    big = under.resize((W, H), Image.BICUBIC)
    box = (ox * S, oy * S, (ox + w) * S - 1, (oy + h) * S - 1)
    R = r * S

    def moved(dy):
        return (box[0], box[1] + dy, box[2], box[3] + dy)

    mask = Image.new("L", (W, H), 0)
    ImageDraw.Draw(mask).rounded_rectangle(box, R, fill=255)
    shade = Image.new("L", (W, H), 0)
    ImageDraw.Draw(shade).rounded_rectangle(moved(3 * S), R, fill=_SHADOW[d])
    shade = shade.filter(ImageFilter.GaussianBlur(6 * S))
    out = Image.composite(Image.new("RGB", (W, H), (0, 0, 0)), big, shade)
    glass = big.filter(ImageFilter.GaussianBlur(10 * S))
    glass = Image.blend(glass, Image.new("RGB", (W, H), _VEIL[d]), _veil_weight(dark, strength))
    out = Image.composite(glass, out, mask)
    down = Image.new("L", (W, H), 0)
    ImageDraw.Draw(down).rounded_rectangle(moved(1.5 * S), R, fill=255)
    rim = ImageChops.subtract(mask, down).filter(ImageFilter.GaussianBlur(0.6 * S))
    factor = _RIM[d]
    out = Image.composite(Image.new("RGB", (W, H), (255, 255, 255)), out,
                          rim.point(lambda v: int(v * factor)))
    if outline:
        ImageDraw.Draw(out).rounded_rectangle(box, R, outline=skin._rgb(outline),
                                              width=int(1.6 * S))
    else:
        hair = Image.new("L", (W, H), 0)
        ImageDraw.Draw(hair).rounded_rectangle(box, R, outline=255, width=S)
        out = Image.composite(Image.new("RGB", (W, H), _HAIR[d]), out,
                              hair.point(lambda v: v // 12))
    out = out.resize(under.size, Image.LANCZOS)
    if tile is not None:
        icon, hue, m, t = tile
        path = os.path.join(ICON_DIR, icon + "_40.png")
        if os.path.exists(path):
            sx, sy = ox + m, oy + m
            px_ = out.getpixel((min(sx + 2, out.width - 1), min(sy + t // 2, out.height - 1)))
            ground = "#%02X%02X%02X" % tuple(px_[:3])
            out.paste(skin.draw_icon_tile(path, t, hue, ground, dark, glyph=0.62), (sx, sy))
    out.offset = (ox, oy)
    return out


def _card_hue(key):
    return {"draw": STEP_HUES[1], "import": STEP_HUES[4],
            "example": STEP_HUES[6], "simulation": STEP_HUES[2]}.get(key, 0.6)


class WelcomeWin(tk.Toplevel):
    """The start window over ``app.root``; ``result`` is the user's choice."""

    def __init__(self, app):
        super().__init__(app.root)
        self.app = app
        self.title(tr("Welcome to Qorvane"))
        self.transient(app.root)
        self.configure(background=PAL["bg"])
        self.resizable(False, False)
        self.result = None
        self._images = []
        self._todo = []
        f = PX["f"]
        self.f_title, self.f_sub, self.f_card, self.f_text, self.f_small = _fonts(self)

        recent = _recent(app.settings)
        width, height, pad, head_h, card_w, card_h, gap = _layout(
            len(recent), _card_height(self, self.f_card, self.f_text))
        self.canvas = c = tk.Canvas(self, width=width, height=height, background=PAL["bg"],
                                    highlightthickness=0, borderwidth=0)
        c.pack(fill="both", expand=True)
        self.wall = None
        theme = PAL.get("theme")
        dark = theme == "dark"
        if theme != "contrast":
            try:
                recipe = (width, height, dark, PAL["bg"])
                shown = self._keep(_painted(self, wallpaper, *recipe))
                self.wall = _Wall(shown.pil, (wallpaper,) + recipe)
                c.create_image(0, 0, image=shown, anchor="nw")
            except Exception:
                self.wall = None
        if self.wall is not None:
            # the pictures at rest not painted ahead are painted side by side
            with _AHEAD_LOCK:
                for args, kw in _pictures_at_rest(self.wall, width, pad, head_h, card_w,
                                                  card_h, gap, len(recent), dark):
                    _paint_aside(frosted, args, kw)

        tx = pad
        try:
            logo = tk.PhotoImage(master=self, file=os.path.join(
                ICON_DIR, "mark_96.png" if f > 1.3 else "mark_48.png"))
            self._images.append(logo)
            c.create_image(pad, pad + px(4), image=logo, anchor="nw")
            tx = pad + logo.width() + px(14)
        except tk.TclError:
            tx = pad
        c.create_text(tx, pad + px(2), text=tr("Welcome to Qorvane"), anchor="nw",
                      fill=PAL["ink"], font=self.f_title)
        c.create_text(tx, pad + px(2) + self.f_title.metrics("linespace") + px(2),
                      text=tr("What would you like to do?"), anchor="nw", fill=PAL["muted"],
                      font=self.f_sub)
        for i, (key, icon, title, text) in enumerate(CHOICES):
            self._card(key, icon, tr(title), tr(text), pad + i * (card_w + gap), head_h,
                       card_w, card_h)

        y = head_h + card_h + px(22)
        if recent:
            c.create_text(pad + px(4), y, text=tr("Recent projects"), anchor="nw",
                          fill=PAL["muted"], font=self.f_small)
            y += px(24)
            row_w = width - 2 * pad
            for k, path in enumerate(recent):
                self._recent_row(k, path, y, pad, width, row_w, dark)
                y += px(36)

        bar = ttk.Frame(self, style="TFrame",
                        padding=(pad - px(4), px(4), pad - px(4), px(20)))
        bar.pack(fill="x")
        self.at_start = tk.BooleanVar(self, bool(app.settings.get("start_window", True)))
        ttk.Checkbutton(bar, text=tr("Show this window when Qorvane starts"),
                        variable=self.at_start, style="Bg.TCheckbutton").pack(side="left")
        ttk.Button(bar, text=tr("Close"), style="Bg.TButton",
                   command=lambda: self._done(None)).pack(side="right")
        ttk.Button(bar, text=tr("Open a project ..."), style="Bg.TButton",
                   command=lambda: self._done("open")).pack(side="right", padx=(0, px(8)))
        self.bind("<Escape>", lambda e: self._done(None))
        for i, (key, _icon, _title, _text) in enumerate(CHOICES):
            self.bind(str(i + 1), lambda e, k=key: self._done(k))
        self.protocol("WM_DELETE_WINDOW", lambda: self._done(None))
        if self._todo:
            self.app.root.after(50, self._paint_next)

    def _recent_row(self, k, path, y, pad, width, row_w, dark):
        """One recent-project row at height ``y``: its two pictures, its
        texts and its hover and click bindings under the tag "recent<k>"."""
        c = self.canvas
        tag = "recent%d" % k
        if self.wall is not None:
            args, kw = _row_picture(self.wall, pad, y, row_w, dark)
            plain = self._keep(_painted(self, frosted, *args, **kw))
            lit = self._later(frosted, self.wall, pad, y, row_w, px(32), px(10), dark,
                              strength=0.75, outline=PAL["accent"])
        else:
            plain = skin.photo(row_w, px(32), px(9), PAL["bg"], PAL["bg"], master=self)
            lit = skin.photo(row_w, px(32), px(9), PAL["sel"], PAL["bg"], master=self)
        dx, dy = getattr(plain, "offset", (0, 0))
        item = c.create_image(pad - dx, y - dy, image=plain, anchor="nw", tags=(tag,))
        c.create_text(pad + px(14), y + px(16), text=one_line(os.path.basename(path)), anchor="w",
                      fill=PAL["accent"], font=self.f_text, tags=(tag,))
        c.create_text(width - pad - px(14), y + px(16), text=self._short_dir(path), anchor="e",
                      fill=PAL["muted"], font=self.f_small, tags=(tag,))

        def light(on):
            c.itemconfigure(item, image=_shown(lit) if on else plain)
            c.configure(cursor="hand2" if on else "")
        c.tag_bind(tag, "<Enter>", lambda e: light(True))
        c.tag_bind(tag, "<Leave>", lambda e: light(False))
        c.tag_bind(tag, "<Button-1>", lambda e: self._done(("recent", path)))

    def _card(self, key, icon, title, text, x, y, w, h):
        """One choice card at (x, y), w x h: frosted over the wallpaper, a
        raised flat card with an icon tile without one; it lights under the
        pointer and a click ends the window with ``key``."""
        c = self.canvas
        hue = _card_hue(key)
        t, m = px(46), px(20)
        tag = "card_" + key
        dark = PAL.get("theme") == "dark"
        tile = lit_tile = None
        if self.wall is None:
            bg, panel = PAL["bg"], PAL["panel"]
            lit_fill = _mix(panel, PAL["accent_soft"], 0.4 if dark else 0.55)
            normal = skin.card_photo(w, h, bg, master=self)
            lit = skin.card_photo(w, h, bg, fill=lit_fill,
                                  outline=_mix(PAL["accent"], panel, 0.45), shadow=0.16,
                                  master=self)
            s, v = (0.45, 0.52) if dark else (0.2, 1.0)
            tile = skin.photo(t, t, px(12), hue_colour(hue, s, v), panel, master=self)
            lit_tile = skin.photo(t, t, px(12), hue_colour(hue, s, v), lit_fill, master=self)
        else:
            args, kw = _card_picture(self.wall, key, icon, x, y, w, h, dark)
            normal = self._keep(_painted(self, frosted, *args, **kw))
            lit = self._later(frosted, self.wall, x, y, w, h, px(16), dark, strength=0.8,
                              outline=PAL["accent"], tile=(icon, hue, m, t))
        dx, dy = getattr(normal, "offset", (0, 0))
        base = c.create_image(x - dx, y - dy, image=normal, anchor="nw", tags=(tag,))
        tile_item = None
        if tile is not None:
            tile_item = c.create_image(x + m, y + m, image=tile, anchor="nw", tags=(tag,))
            get = getattr(getattr(self.app, "icons", None), "get", None)
            img = get(icon, big=True) if get is not None else None
            if img is not None:
                c.create_image(x + m + t / 2, y + m + t / 2, image=img, tags=(tag,))
        ty = y + m + t + px(14)
        # a title wider than the card wraps in it, its text below it
        head = c.create_text(x + m, ty, text=title, anchor="nw", fill=PAL["ink"],
                             font=self.f_card, width=w - 2 * m, tags=(tag,))
        box = c.bbox(head)
        line = self.f_card.metrics("linespace")
        below = ty + line * max(1, round((box[3] - box[1]) / line) if box else 1)
        c.create_text(x + m, below + px(4), text=text,
                      anchor="nw", fill=PAL["muted"], font=self.f_text, width=w - 2 * m,
                      tags=(tag,))

        def light(on):
            c.itemconfigure(base, image=_shown(lit) if on else normal)
            if tile_item is not None:
                c.itemconfigure(tile_item, image=lit_tile if on else tile)
            c.configure(cursor="hand2" if on else "")
        c.tag_bind(tag, "<Enter>", lambda e: light(True))
        c.tag_bind(tag, "<Leave>", lambda e: light(False))
        c.tag_bind(tag, "<Button-1>", lambda e: self._done(key))

    @staticmethod
    def _short_dir(path):
        """The folder of ``path`` as the recent list shows it: the home folder
        as "~" (only where it ends at a separator), cut to its last 45
        characters after "..." when longer than 48, on one line."""
        d = os.path.dirname(os.path.abspath(path))
        home = os.path.expanduser("~").rstrip(os.sep)
        if home and (d == home or d.startswith(home + os.sep)):
            d = "~" + d[len(home):]
        d = one_line(d)
        return d if len(d) <= 48 else "..." + d[-45:]

    def _later(self, painter, *args, **kw):
        """A picture shown only under the pointer: painted on a worker thread
        while the window shows and taken in by a timer job once painted, or
        at the first hover if that comes first (which waits for it). Return a
        function giving its Tk image."""
        made = []
        with _AHEAD_LOCK:
            key = _paint_aside(painter, args, kw)

        def image():
            if not made:
                made.append(self._keep(_painted(self, painter, *args, **kw)))
            return made[0]

        def ready():
            with _AHEAD_LOCK:
                ahead = _AHEAD.get(key)
            return ahead is None or ahead.ready()
        image.ready = ready
        self._todo.append(image)
        return image

    def _paint_next(self):
        """Paint the first picture still waiting, then give the loop back."""
        try:
            if not self.winfo_exists():
                return
            if self._todo and self._todo[0].ready():
                self._todo.pop(0)()
            if self._todo:
                self.app.root.after(10, self._paint_next)
        except tk.TclError:             # the window went while the job waited
            pass

    def _keep(self, image):
        """The Tk image ``image`` of :func:`_painted`, held by this window."""
        self._images.append(image)
        return image

    def _done(self, result):
        """Store the show-at-start switch, keep ``result`` and close."""
        self.app.settings["start_window"] = bool(self.at_start.get())
        self.result = result
        try:
            self.grab_release()
        except tk.TclError:
            pass
        self.destroy()

    def run(self):
        """Place the window over its master (centred across, a third of the
        spare height down), hold the input until it closes, return the
        choice."""
        self.update_idletasks()
        m = self.master
        x = m.winfo_rootx() + max(0, (m.winfo_width() - self.winfo_reqwidth()) // 2)
        y = m.winfo_rooty() + max(0, (m.winfo_height() - self.winfo_reqheight()) // 3)
        self.geometry("+%d+%d" % (x, y))
        try:
            self.grab_set()
        except tk.TclError:
            pass
        self.focus_force()
        self.wait_window(self)
        return self.result
