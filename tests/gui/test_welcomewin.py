"""The start window: its painters, layout, recent rows, hover, every way out
and its placement over the main window."""

import types

import pytest
from PIL import Image, ImageDraw, ImageFilter

from qorvane.gui import welcomewin as W
from qorvane.gui import widgets
from qorvane.gui.look import apply_look
from qorvane.gui.widgets import Icons

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


# ---- wallpaper ----------------------------------------------------------------------

def test_wallpaper_same_pixels_every_call():
    a = W.wallpaper(120, 90, False, "#E8ECF2")
    b = W.wallpaper(120, 90, False, "#E8ECF2")
    assert a.size == (120, 90) and a.mode == "RGB" and a.tobytes() == b.tobytes()
    assert W.wallpaper(120, 90, True, "#E8ECF2").tobytes() != a.tobytes()


@pytest.fixture
def painted(monkeypatch):
    """Records the ellipses, blur radii and composite masks of the painters."""
    rec = {"ellipses": [], "blurs": [], "masks": []}
    ellipse, blur, composite = ImageDraw.ImageDraw.ellipse, ImageFilter.GaussianBlur, Image.composite

    def ellipse_(self, xy, fill=None, *a, **k):
        rec["ellipses"].append((self.im.size, tuple(xy), fill))
        return ellipse(self, xy, fill, *a, **k)

    def blur_(radius=2):
        rec["blurs"].append(radius)
        return blur(radius)

    def composite_(a, b, mask):
        rec["masks"].append(mask.copy())
        return composite(a, b, mask)
    monkeypatch.setattr(ImageDraw.ImageDraw, "ellipse", ellipse_)
    monkeypatch.setattr(ImageFilter, "GaussianBlur", blur_)
    monkeypatch.setattr(Image, "composite", composite_)
    return rec


@pytest.mark.parametrize("dark, first", [(False, (255, 147, 147)), (True, (140, 63, 63))])
def test_wallpaper_spots(painted, dark, first):
    W.wallpaper(800, 600, dark, "#202020")
    spots = painted["ellipses"]
    assert [s[0] for s in spots] == [(200, 150)] * 6
    assert spots[0][2] == first
    factors = [(xy[2] - xy[0]) / 2 / 200 for _size, xy, _f in spots]
    assert factors == pytest.approx([0.2946, 0.2989, 0.3639, 0.3341, 0.3081, 0.3135], abs=1e-4)
    (x0, y0, x1, y1) = spots[0][1]
    assert ((x0 + x1) / 2, (y0 + y1) / 2) == pytest.approx((20.0, 22.5))
    assert (y1 - y0) == pytest.approx(0.8 * (x1 - x0))
    assert painted["blurs"] == [pytest.approx(32.0)]


def test_wallpaper_fade_rows(painted):
    W.wallpaper(800, 600, False, "#FFFFFF")
    fade = painted["masks"][-1]
    assert fade.size == (800, 600)
    column = [fade.getpixel((5, y)) for y in range(600)]
    assert set(column[:433]) == {0} and column[433] == 1 and column[599] == 253
    assert fade.getpixel((799, 599)) == 253


def test_wallpaper_floor_size(painted):
    W.wallpaper(20, 20, False, "#FFFFFF")
    assert painted["ellipses"][0][0] == (8, 8) and painted["blurs"] == [pytest.approx(1.28)]


# ---- frosted glass ------------------------------------------------------------------

@pytest.fixture(scope="module")
def wall():
    return W.wallpaper(400, 300, False, "#E8ECF2")


@pytest.mark.parametrize("x, y, r, size, offset", [
    (100, 100, 16, (134, 94), (7, 7)),
    (100, 100, 4, (128, 88), (4, 4)),
    (100, 100, 0, (120, 80), (0, 0)),
    (3, 3, 16, (130, 90), (3, 3)),
    (290, 230, 16, (117, 77), (7, 7)),        # cut at the right and bottom edges
])
def test_frosted_margin_and_offset(wall, x, y, r, size, offset):
    card = W.frosted(wall, x, y, 120, 80, r, False)
    assert card.size == size and card.offset == offset and card.mode == "RGB"


@pytest.mark.parametrize("dark", [False, True])
def test_frosted_edges_and_tiles(wall, dark):
    plain = W.frosted(wall, 50, 50, 160, 110, 16, dark)
    assert W.frosted(wall, 50, 50, 160, 110, 16, dark, outline="").tobytes() == plain.tobytes()
    ringed = W.frosted(wall, 50, 50, 160, 110, 16, dark, outline="#FF0000")
    assert ringed.tobytes() != plain.tobytes()
    edge = ringed.getpixel((7 + 80, 7))                 # top edge, half way along
    assert edge[0] > edge[1] + 60
    missing = W.frosted(wall, 50, 50, 160, 110, 16, dark, tile=("no-such-icon", 0.1, 20, 46))
    assert missing.tobytes() == plain.tobytes()
    tiled = W.frosted(wall, 50, 50, 160, 110, 16, dark, tile=("sketch", 0.085, 20, 46))
    assert tiled.tobytes() != plain.tobytes()
    inside = plain.crop((7 + 10, 7 + 10, 7 + 150, 7 + 100)).convert("L").getextrema()
    under = wall.crop((60, 60, 200, 150)).convert("L").getextrema()
    if dark:
        assert inside[1] < under[1]            # darkened glass
    else:
        assert inside[0] > under[0]            # lightened glass


# ---- the window -----------------------------------------------------------------------

def _app(root, tmp_path, n_recent=0, missing=0, theme="light", **settings):
    files = []
    for i in range(missing + n_recent):
        p = tmp_path / ("project%d.qorvane" % i)
        if i >= missing:
            p.write_text("{}")
        files.append(str(p))
    s = {"theme": theme, "accent": "amber", "recent": files}
    s.update(settings)
    apply_look(root, s)
    return types.SimpleNamespace(root=root, settings=s, icons=Icons(root))


def _maker(root, tmp_path, made):
    def make_(before=None, **kw):
        app = _app(root, tmp_path, **kw)
        if before is not None:
            before()
        w = W.WelcomeWin(app)
        made.append(w)
        root.update()
        return w
    return make_


@pytest.fixture
def private_make(private_root, tmp_path):
    """Windows on a display of the test's own: hover follows the pointer, which
    other tests' windows on the shared display would take."""
    made = []
    yield _maker(private_root, tmp_path, made)
    for w in made:
        if w.winfo_exists():
            w.destroy()


@pytest.fixture
def make(root, tmp_path):
    made = []
    yield _maker(root, tmp_path, made)
    for w in made:
        if w.winfo_exists():
            w.destroy()


def _row_names(w):
    c = w.canvas
    out = []
    for k in range(8):
        texts = [c.itemcget(i, "text") for i in c.find_withtag("recent%d" % k)
                 if c.type(i) == "text"]
        if texts:
            out.append(texts[0])
    return out


@pytest.mark.parametrize("rows, height", [(0, 302), (1, 372), (2, 408), (3, 444), (4, 480),
                                          (6, 480)])
def test_canvas_size(make, rows, height):
    w = make(n_recent=rows, theme="contrast")       # quick: no wallpaper to paint
    # four cards of 232 with 14 between them and 28 at each side
    assert (int(w.canvas["width"]), int(w.canvas["height"])) == (1026, height)
    assert len(_row_names(w)) == min(rows, 4)


@pytest.fixture
def painting(monkeypatch):
    """The frosted pictures painted, from an empty store: (keywords, on the Tk thread)."""
    import threading
    from collections import OrderedDict

    monkeypatch.setattr(W, "_PAINTED", OrderedDict())
    monkeypatch.setattr(W, "_AHEAD", {})
    calls, real = [], W.frosted

    def frosted(*a, **k):
        calls.append((k, threading.current_thread() is threading.main_thread()))
        return real(*a, **k)
    monkeypatch.setattr(W, "frosted", frosted)
    return calls


def _settled(w):
    """Keep the window going until the pictures shown under the pointer are in."""
    import time
    end = time.monotonic() + 30
    while w._todo and time.monotonic() < end:
        w.update()
        time.sleep(0.005)
    assert not w._todo


def test_pictures_are_painted_on_workers(make, painting):
    # painted on the Tk thread, the four frosted cards held the first showing 0.2-0.3 s
    # and the pictures lit under the pointer as long again in the second after it
    w = make(n_recent=2)
    _settled(w)
    assert len(painting) == 12 and not any(main for _k, main in painting)
    # what is shown is what the painters paint
    shown = w.canvas.itemcget(w.canvas.find_withtag("card_import")[0], "image")
    image = [i for i in w._images if str(i) == shown][0]
    args, kw = W._card_picture(w.wall, "import", "import", 28 + 246, 112, 232, 168, False)
    assert image.pil.tobytes() == W.frosted(w.wall.image, *args[1:], **kw).tobytes()


def test_no_collection_runs_on_a_picture_worker(make, painting, monkeypatch):
    # A collection falling on a worker freed earlier windows' Tk images there: with no
    # main loop running each release waited 1 s for the Tk thread ("main thread is not
    # in main loop"), which meanwhile waited for that worker's picture (10-40 s windows).
    import gc
    import time
    collecting, real = [], W.frosted
    monkeypatch.setattr(W, "frosted", lambda *a, **k: (collecting.append(gc.isenabled()),
                                                       real(*a, **k))[1])
    w = make(n_recent=2)
    _settled(w)
    assert len(collecting) == 12 and not any(collecting)
    end = time.monotonic() + 10
    while not gc.isenabled() and time.monotonic() < end:   # the last worker is ending
        time.sleep(0.01)
    assert gc.isenabled()


def test_painted_ahead_the_window_takes_the_pictures_at_rest(root, tmp_path, painting):
    app = _app(root, tmp_path, n_recent=3)
    W.paint_ahead(app)
    for ahead in list(W._AHEAD.values()):
        ahead.result()
    assert len(painting) == 7
    w = W.WelcomeWin(app)
    try:
        root.update()
        _settled(w)
        # the window painted only the lit pictures, none of those painted ahead
        assert len(painting) == 7 + 7 and all(k.get("outline") for k, _m in painting[7:])
        assert not W._AHEAD
    finally:
        w.destroy()


def test_missing_recent_files_take_no_place(make):
    w = make(n_recent=4, missing=2)
    assert _row_names(w) == ["project%d.qorvane" % i for i in (2, 3, 4, 5)]


def test_recent_entries_that_are_no_paths_are_passed_over(make, tmp_path):
    # A hand-edited settings file: 1 is an open file descriptor to os.path.exists.
    p = tmp_path / "kept.qorvane"
    p.write_text("{}")
    w = make(theme="contrast", recent=[None, 1, 2.5, ["x"], {"a": 1}, "", str(p)])
    assert _row_names(w) == ["kept.qorvane"]


@pytest.mark.parametrize("theme, walled, dark", [("light", True, False), ("dark", True, True),
                                                 ("contrast", False, False)])
def test_theme_wallpaper(make, monkeypatch, theme, walled, dark):
    flags = []
    real = W.frosted
    monkeypatch.setattr(W, "frosted", lambda *a, **k: (flags.append(a[6]), real(*a, **k))[1])
    w = make(n_recent=1, theme=theme)
    assert (w.wall is not None) is walled
    assert set(flags) == ({dark} if walled else set())


def test_failed_wallpaper_gives_flat_cards(make, monkeypatch):
    def broken(*a):
        raise OSError("no memory")
    monkeypatch.setattr(W, "wallpaper", broken)
    w = make(n_recent=1)
    assert w.wall is None
    tiles = [i for i in w.canvas.find_withtag("card_draw") if w.canvas.type(i) == "image"]
    assert len(tiles) == 3                              # body, tile and icon


@pytest.mark.parametrize("f, logo, present", [(1.0, 48, True), (1.3, 48, True), (1.31, 96, True),
                                              (1.0, None, False)])
def test_logo_and_header_column(make, monkeypatch, f, logo, present):
    if not present:
        monkeypatch.setattr(W, "ICON_DIR", "/nonexistent")
    w = make(before=lambda: widgets.PX.update(f=f))
    pad = widgets.px(28)
    title = [i for i in w.canvas.find_all() if w.canvas.type(i) == "text"
             and w.canvas.itemcget(i, "text") == "Welcome to Qorvane"][0]
    x = w.canvas.coords(title)[0]
    if present:
        assert w._images[1].width() == logo          # after the wallpaper
        assert x == pad + logo + widgets.px(14)
    else:
        assert x == pad


def test_small_font_floor(make, root):
    from tkinter import font as tkfont
    f = tkfont.nametofont("TkDefaultFont")
    old = f.cget("size")
    try:
        w = make(before=lambda: f.configure(size=8))
        assert w.f_small.cget("size") == 7 and w.f_title.cget("size") == 17
    finally:
        f.configure(size=old)


def _hover(w, x, y):
    w.canvas.event_generate("<Motion>", x=x, y=y)
    w.update()


@pytest.mark.parametrize("theme", ["light", "contrast"])
def test_card_and_row_light_under_pointer(private_make, theme):
    w = private_make(n_recent=2, theme=theme)
    c = w.canvas
    base = c.find_withtag("card_import")[0]
    row = c.find_withtag("recent1")[0]
    rest_card, rest_row = c.itemcget(base, "image"), c.itemcget(row, "image")
    _hover(w, 28 + 232 + 14 + 100, 112 + 100)
    assert c.itemcget(base, "image") != rest_card and c["cursor"] == "hand2"
    _hover(w, 200, 112 + 168 + 22 + 24 + 36 + 16)
    assert c.itemcget(base, "image") == rest_card
    assert c.itemcget(row, "image") != rest_row and c["cursor"] == "hand2"
    _hover(w, 5, 5)
    assert c.itemcget(row, "image") == rest_row and c["cursor"] == ""


def _press(w, how):
    kind, what = how
    if kind == "key":
        w.event_generate(what)
    elif kind == "button":
        [b for b in _buttons(w) if b.cget("text") == what][0].invoke()
    elif kind == "close":
        w.tk.call(w.protocol("WM_DELETE_WINDOW"))
    elif kind == "click":
        w.canvas.event_generate("<Motion>", x=what[0], y=what[1])
        w.canvas.event_generate("<Button-1>", x=what[0], y=what[1])
    w.update()


def _buttons(w):
    out, todo = [], [w]
    while todo:
        x = todo.pop()
        todo += x.winfo_children()
        if x.winfo_class() == "TButton":
            out.append(x)
    return out


@pytest.mark.parametrize("how, result", [
    (("key", "1"), "draw"), (("key", "2"), "import"), (("key", "3"), "example"),
    (("key", "4"), "simulation"), (("click", (28 + 3 * 246 + 100, 200)), "simulation"),
    (("key", "<Escape>"), None), (("button", "Close"), None), (("close", None), None),
    (("button", "Open a project ..."), "open"),
    (("click", (28 + 2 * 246 + 100, 200)), "example"),
])
def test_ways_out_store_the_switch(make, how, result):
    w = make(start_window=True, theme="contrast")
    w.at_start.set(False)
    w.focus_force()
    w.update()
    _press(w, how)
    assert not w.winfo_exists() and w.result == result
    assert w.app.settings["start_window"] is False


def test_recent_row_click_gives_its_path(make):
    w = make(n_recent=2)
    path = w.app.settings["recent"][1]
    _press(w, ("click", (300, 112 + 168 + 22 + 24 + 36 + 16)))
    assert w.result == ("recent", path)


@pytest.mark.parametrize("stored, ticked", [(None, True), (True, True), (False, False)])
def test_switch_starts_from_setting(make, stored, ticked):
    w = make(theme="contrast") if stored is None else make(start_window=stored, theme="contrast")
    assert w.at_start.get() is ticked


def test_a_recent_file_with_line_breaks_takes_one_line(make, tmp_path):
    folder = tmp_path / "in\nside"
    folder.mkdir()
    p = folder / "two\nlines\x07.qorvane"
    p.write_text("{}")
    w = make(theme="contrast", recent=[str(p)])
    texts = [w.canvas.itemcget(i, "text") for i in w.canvas.find_withtag("recent0")
             if w.canvas.type(i) == "text"]
    assert texts[0] == "two lines.qorvane"
    assert "\n" not in texts[1] and texts[1].endswith("in side")


@pytest.mark.parametrize("path, shown", [
    ("/home/u/projects/a.qorvane", "~/projects"),
    ("/home/u/a.qorvane", "~"),
    ("/home/user2/x/a.qorvane", "/home/user2/x"),
    ("/data/" + "d" * 42 + "/a.qorvane", "/data/" + "d" * 42),
    ("/data/" + "d" * 43 + "/a.qorvane", "..." + ("/data/" + "d" * 43)[-45:]),
    ("/home/u/" + "e" * 46 + "/a.qorvane", "~/" + "e" * 46),
    ("/home/u/" + "e" * 47 + "/a.qorvane", "..." + ("~/" + "e" * 47)[-45:]),
])
def test_short_dir(monkeypatch, path, shown):
    monkeypatch.setenv("HOME", "/home/u")
    assert W.WelcomeWin._short_dir(path) == shown
    assert len(shown) <= 48


@pytest.mark.parametrize("extra, dx, dy", [(300, 150, 100), (-200, 0, 0)])
def test_run_places_over_master(make, root, monkeypatch, extra, dx, dy):
    w = make()
    root.geometry("%dx%d+40+30" % (w.winfo_reqwidth() + extra, w.winfo_reqheight() + extra))
    root.update()
    seen = []
    monkeypatch.setattr(w, "wait_window", lambda win: seen.append(w.geometry()))
    monkeypatch.setattr(w, "geometry", lambda g=None: seen.append(g) or "")
    assert w.run() is None
    assert seen[0] == "+%d+%d" % (root.winfo_rootx() + dx, root.winfo_rooty() + dy)
    root.geometry("200x100+0+0")


def test_run_waits_for_a_choice(make, root):
    w = make()
    w.after(50, lambda: w.event_generate("2"))
    assert w.run() == "import"
    assert w.app.settings["start_window"] is True


def test_pictures_are_painted_once_per_recipe(make, monkeypatch):
    calls = []
    real_wall, real_frosted = W.wallpaper, W.frosted
    monkeypatch.setattr(W, "wallpaper", lambda *a: (calls.append("wall"), real_wall(*a))[1])
    monkeypatch.setattr(W, "frosted", lambda *a, **k: (calls.append(k.get("strength")),
                                                       real_frosted(*a, **k))[1])

    def painted_shown(w):
        kept = {str(image) for image in W._PAINTED.values()}
        return [w.canvas.itemcget(i, "image") for i in w.canvas.find_all()
                if w.canvas.type(i) == "image" and w.canvas.itemcget(i, "image") in kept]
    first = make(n_recent=1)
    # the wallpaper first; the cards and rows at rest and under the pointer on workers
    assert calls[0] == "wall"
    _wait(first, lambda: not first._todo)
    painted = list(calls)
    assert sorted(painted[1:], key=str) == [0.35, 0.75] + [0.8] * 4 + [None] * 4
    shown = painted_shown(first)
    assert len(shown) == 1 + 4 + 1                      # wallpaper, cards, row at rest
    first.destroy()
    again = make(n_recent=1)
    assert calls == painted                             # nothing painted the second time
    assert painted_shown(again) == shown
    _wait(again, lambda: not again._todo)
    assert calls == painted
    dark = make(n_recent=1, theme="dark")               # another theme paints its own
    _wait(dark, lambda: not dark._todo)
    assert calls.count("wall") == 2 and len(calls) == 2 * len(painted)


def _wait(w, ready, seconds=10.0):
    import time
    end = time.monotonic() + seconds
    while not ready() and time.monotonic() < end:
        w.update()
        time.sleep(0.005)
    assert ready()
