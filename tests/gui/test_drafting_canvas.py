"""The drafting canvas on a bare Tk canvas: names, transform, grid, drawing,
lettering, snaps, tracking, overlays and grips."""

import copy
import math
import random

import numpy as np
import pytest

from qorvane.draft import annotate
from qorvane.draft import doc as D
from qorvane.gui import drafting as G
from qorvane.gui import i18n, widgets

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture
def canvas(root):  # noqa: F811
    root.geometry("900x600+0+0")
    c = G.DraftCanvas(root, width=900, height=600)
    c.pack()
    root.update()
    yield c
    c.destroy()
    root.geometry("200x100+0+0")


@pytest.fixture
def bare(root):  # noqa: F811
    """A canvas that is never mapped: 900 x 600, origin at (40, 400), s 2."""
    c = G.DraftCanvas(root)
    yield c
    c.destroy()


@pytest.fixture
def catalogue(monkeypatch):
    cat = {}
    monkeypatch.setattr(i18n, "_catalogue", cat)
    return cat


def lines(c, tag):
    return [tuple(c.coords(i)) for i in c.find_withtag(tag) if c.type(i) == "line"]


# --- names ------------------------------------------------------------------------------

def test_kind_label_dimension_only_in_cad_context(catalogue):
    catalogue["Dimension"] = "Abmessung"
    assert G.kind_label("dim") == "Dimension"
    catalogue["cad|Dimension"] = "Bemaßung"
    assert G.kind_label("dim") == "Bemaßung"
    catalogue["Hatch"] = "Schraffur"
    assert G.kind_label("hatch") == "Schraffur"
    assert G.kind_label("solid") == "solid"


@pytest.mark.parametrize("text, value", [
    ("Red", 1), ("red", 7), ("42", 42), (" 42 ", 42), ("0", 7), ("256", 7), ("-3", 7),
    ("#2EB872", "#2EB872"), ("#FFF", 7), ("#1234567", 7), ("By layer", None),
    ("White / black", 7), ("Purple", 200), ("1_0", 7),
])
def test_colour_from_name(text, value):
    assert G.colour_from_name(text) == value


@pytest.mark.parametrize("c, text", [
    (None, "By layer"), ("bylayer", "By layer"), (7, "White / black"), (42, "42"),
    ("#2EB872", "#2EB872"), ("1", "1"),
])
def test_colour_name(c, text):
    assert G.colour_name(c) == text


def test_colour_names_read_back():
    for c in [None] + list(range(1, 256)) + ["#2EB872"]:
        assert G.colour_from_name(G.colour_name(c)) == c


@pytest.mark.parametrize("text, value", [
    ("0.35 mm", 0.35), ("0.35mm", 0.35), (" 0.35 ", 0.35), ("2", 2.0), ("", None),
    ("mm", None), ("thick", None), ("1 MM", None), ("By layer", None), ("nan", None),
    ("inf", None),
])
def test_lw_from_text(text, value):
    assert G.lw_from_text(text) == value


def test_lw_text_and_back():
    assert [G.lw_text(v) for v in (0.5, "0.35", 0, None)] == [
        "0.50 mm", "0.35 mm", "0.00 mm", "By layer"]
    for v in D.LINEWEIGHTS:
        assert G.lw_from_text(G.lw_text(v)) == v


def test_tables():
    assert [n for n, _ in G.ACI_CHOICES] == sorted(n for n, _ in G.ACI_CHOICES)
    views = [k for k, _i, _m in G.PALETTE[3][1]]
    assert all(k in views or k == "zoom" for k in G.SHEET_TOOL_LABEL)
    from qorvane.draft import commands
    keys = [k for _t, tools in G.PALETTE for k, _i, _m in tools]
    assert all(k in commands.REGISTRY or k in G.SHEET_TOOL_LABEL for k in keys)


# --- transform ------------------------------------------------------------------------

def test_new_canvas_transform(bare):
    assert bare.size() == (900, 600)
    assert tuple(bare.to_screen((0, 0))) == (40, 400)
    assert tuple(bare.to_screen((10, 10))) == (60, 380)
    assert tuple(bare.to_model(60, 380)) == (10, 10)
    assert bare.to_screen(np.zeros((3, 4, 2))).shape == (3, 4, 2)


def test_fit_and_reserve(canvas):
    assert canvas.size() == (900, 600)
    canvas.fit((0, 0), (100, 50), 0.06)
    assert (canvas.s, canvas.ox, canvas.oy) == pytest.approx((7.92, 54, 498))
    canvas.reserve = (28, 84)
    canvas.fit((0, 0), (100, 50), 0.06)
    assert canvas.to_screen((50, 25))[1] == pytest.approx(272)
    canvas.fit((3, 4), (3, 4))
    assert tuple(canvas.to_screen((3, 4))) == pytest.approx((450, 272))
    with pytest.raises(ValueError, match="margin"):
        canvas.fit((0, 0), (1, 1), 0.5)


@pytest.mark.parametrize("lo, hi", [
    ((-1.7e308, -1.0), (1.7e308, 1.0)), ((1e308, 0.0), (1.7e308, 1e307)),
], ids=["span beyond the floats", "middle beyond the floats"])
def test_fit_of_a_box_whose_span_or_middle_leaves_the_floats(canvas, lo, hi):
    # zoom extents of a line from -1.7e308 to 1.7e308: the scale came out 0 (every pixel
    # the same point) or the origin inf
    canvas.fit(lo, hi, 0.06)
    a, b = canvas.to_screen(lo), canvas.to_screen(hi)
    assert canvas.s > 0 and 0 <= a[0] < b[0] <= 900 and 0 <= b[1] <= a[1] <= 600
    assert b[0] - a[0] == pytest.approx(900 * 0.88, rel=1e-9)      # the width, less margins


def test_zoom_restores_and_pan_moves_scene_only(canvas):
    canvas.fit((0, 0), (100, 50))
    view = (canvas.s, canvas.ox, canvas.oy)
    under = canvas.to_model(300, 200)
    canvas.zoom_at(300, 200, 1.2)
    assert canvas.to_model(300, 200) == pytest.approx(under)
    canvas.zoom_at(300, 200, 1 / 1.2)
    assert (canvas.s, canvas.ox, canvas.oy) == pytest.approx(view)
    scene = canvas.create_line(10, 10, 20, 20, tags=("scene",))
    canvas.crosshair(100, 100, "#000000", 3)
    cross = [canvas.coords(i) for i in canvas._cursor_items]
    canvas.pan(5, -3)
    assert canvas.coords(scene) == [15, 7, 25, 17]
    assert [canvas.coords(i) for i in canvas._cursor_items] == cross
    canvas.s = 100000.0
    canvas.zoom_at(1, 1, 2)
    assert canvas.s == 100000.0 and canvas.coords(scene) == [15, 7, 25, 17]
    canvas.clear_scene()
    assert not canvas.find_withtag("scene") and len(canvas.find_withtag("overlay")) == 5


# --- colours and dashes -----------------------------------------------------------------

@pytest.mark.parametrize("a, b, t, out", [
    ("#000000", "#FFFFFF", 0.5, "#808080"), ("#000000", "#010101", 0.5, "#000000"),
    ("#000000", "#030303", 0.5, "#020202"), ("#abcdef", "#000000", 0, "#ABCDEF"),
    ("#FFF", "#000000", 0.5, "#FFF"), ("white", "#000000", 0.5, "white"),
    ("#000000", "black", 0.5, "#000000"),
])
def test_mix(a, b, t, out):
    assert G.mix(a, b, t) == out


@pytest.mark.parametrize("pat, s, w, win, out", [
    ((3, 1.5), 2, 1, False, (6, 3)),
    ((3, 1.5), 0.5, 1, False, None),
    ((2.5, 1.25), 2, 1, False, (5, 2)),
    ((12, 1.5, 1, 1.5), 0.5, 1, False, (6, 2, 2, 2)),
    ((0, 1), 4, 1, False, None),
    ((0, 1), 5, 1, False, (2, 5)),
    ((3, 1.5), 6, 3, False, (6, 3)),
    ((3, 1.5), 6, 0.4, False, (18, 9)),
    ((12, 1.5, 1), 2, 1, False, (24, 3, 2, 24, 3, 2)),
    ((300, 1), 2, 1, False, (255, 2)),
    ((), 2, 1, False, None),
    ((3, 1.5), 4, 1, True, "-"),
    ((12, 1.5, 1, 1.5), 4, 1, True, "-."),
    ((6, 1.5, 0, 1.5), 4, 1, True, "-."),
    ((6, 1.5, 0, 1.5, 0, 1.5), 4, 1, True, "-.."),
    ((0.2, 2), 4, 1, True, "."),
    ((0, 1), 4, 1, True, None),
])
def test_tk_dash(pat, s, w, win, out):
    assert G.tk_dash(pat, s, w, win) == out


# --- paper and grid ---------------------------------------------------------------------

@pytest.mark.parametrize("s, step", [(2, 10), (0.5, 20), (0.1, 100), (0.05, 200)])
def test_grid_step(bare, s, step):
    bare.grid_on, bare.s, bare.ox, bare.oy = True, s, 0.0, 600.0
    bare.draw_grid("#3A424C")
    xs = sorted({c[0] for c in lines(bare, "grid") if c[0] == c[2]})
    assert xs[1] - xs[0] == pytest.approx(step * s)


def test_grid_on_a3_paper(bare):
    bare.paper, bare.grid_on = (420, 297), True
    bare.s, bare.ox, bare.oy = 2.0, 10.0, 600.0
    bare.draw_paper("#2A3038")
    bare.draw_grid("#D7DCE2")
    papers = bare.find_withtag("paper")
    assert len(papers) == 2 and bare.itemcget(papers[0], "outline") == ""
    assert bare.coords(papers[1]) == [10, 6, 850, 600]
    assert bare.coords(papers[0]) == [14, 10, 854, 604]
    grid = [i for i in bare.find_withtag("grid")]
    vert = [i for i in grid if bare.coords(i)[0] == bare.coords(i)[2]]
    horiz = [i for i in grid if i not in vert]
    assert (len(vert), len(horiz)) == (43, 30)
    majors = [bare.to_model(bare.coords(i)[0], 0)[0] for i in vert
              if bare.itemcget(i, "fill").upper() == "#D7DCE2"]
    assert majors == pytest.approx([0, 100, 200, 300, 400])
    assert set(bare.find_withtag("grid")) <= set(bare.find_withtag("scene"))


@pytest.mark.parametrize("nx, ny, drawn", [(201, 200, False), (200, 200, True)])
def test_grid_limit(bare, nx, ny, drawn):
    # Positions 0 .. (n - 1) steps of 10 mm at 2 px/mm in a 900 x 600 view.
    bare.grid_on, bare.paper = True, ((nx - 1) * 10, (ny - 1) * 10)
    bare.s, bare.ox, bare.oy = 2.0, 0.0, 600.0
    bare.size = lambda: (4020, 4000)
    bare.oy = 4000.0
    bare.draw_grid("#000000")
    assert bool(bare.find_withtag("grid")) == drawn


@pytest.mark.parametrize("step", [0.0, -5.0, float("nan")])
def test_grid_without_a_positive_step_draws_nothing(bare, step):
    bare.grid_on, bare.grid_step = True, step
    bare.draw_grid("#000000")
    assert not bare.find_all()


# --- entity drawing ---------------------------------------------------------------------

def doc_with(**layer):
    d = D.new_doc()
    d["layers"][0].update(layer)
    return d


def test_point_cross_and_tags(bare):
    d = D.new_doc()
    bare.draw_entities(d, [{"type": "point", "p": [10, 20], "id": 12, "grp": "grp3"},
                           {"type": "point", "p": [1, 1]}], "#FFFFFF", tags=("own",))
    a, b, c, e = bare.find_all()
    assert bare.coords(a) == [56, 360, 65, 360] and bare.coords(b) == [60, 356, 60, 365]
    assert bare.gettags(a) == ("scene", "own", "e12", "grp3")
    assert bare.gettags(c) == ("scene", "own", "e")


def test_lineweights(bare):
    bare.s = 4
    d = D.new_doc()
    ents = [{"type": "line", "p1": [0, 0], "p2": [10, 0], "lineweight": w}
            for w in (0.25, 0.7, 5)]
    bare.draw_entities(d, ents, "#FFFFFF")
    assert [float(bare.itemcget(i, "width")) for i in bare.find_all()] == [1.0, 2.8, 12.0]
    bare.clear_scene()
    bare.lwt = False
    bare.draw_entities(d, ents, "#FFFFFF")
    assert {float(bare.itemcget(i, "width")) for i in bare.find_all()} == {1.0}
    bare.clear_scene()
    bare.draw_entities(d, ents, "#FFFFFF", width=2)
    assert {float(bare.itemcget(i, "width")) for i in bare.find_all()} == {2.0}


def test_prepare_patterns_and_colours(bare):
    d = doc_with(linetype="Hidden", colour=1)
    d["ltscale"] = 2
    line = {"type": "line", "p1": [0, 0], "p2": [10, 0]}
    p = bare.prepare(d, [dict(line, linetype="Dashed"), dict(line, linetype="bylayer")],
                     "#FFFFFF")
    assert [it[4] for it in p["items"]] == [(6.0, 3.0), (5.0, 2.5)]
    assert p["items"][0][2] == D.colour_hex(1)
    p = bare.prepare(d, [line], "#FFFFFF", colour="#123456")
    assert p["items"][0][2] == "#123456" and p["items"][0][4] == ()
    assert bare.prepare(d, [line], "#ffffff", mono=True)["items"][0][2] == "#000000"
    assert bare.prepare(d, [line], "#202020", mono=True)["items"][0][2] == D.colour_hex(1)
    empty = bare.prepare(d, [], "#FFFFFF")
    assert empty["boxes"].shape == (0, 4) and len(bare.visible(empty)) == 0


def test_prepared_lines_among_other_pieces_are_the_keyword_form_items(bare):
    # the lines of a call take their pixels from one transform of all their points
    bare.s, bare.ox, bare.oy = 3.5, 12.25, 401.5
    d = D.new_doc()
    ents = [{"type": "line", "p1": [0, 0], "p2": [10, 1], "linetype": "Dashed"},
            {"type": "point", "p": [4, 4]},
            {"type": "pline", "pts": [[1, 1], [2, 5], [7, 3], [9, 9]], "lineweight": 0.7},
            {"type": "pline", "pts": [[0, 0], [4, 0], [4, 4]], "width": 1.0},
            {"type": "line", "p1": [-3, 2], "p2": [5, 8]},
            {"type": "text", "p": [20, 20], "text": "AB", "h": 3.5},
            {"type": "circle", "c": [30, 10], "r": 4, "linetype": "Centre"}]
    prep = bare.prepare(d, ents, "#FFFFFF", tags=("part", "a b{"))
    lines = [it for it in prep["items"] if it[0] == "line"]
    assert len(lines) >= 4 and {it[0] for it in prep["items"]} > {"line"}
    for width, dash in ((None, None), (2, None), (None, (6, 3))):
        bare.delete("all")
        bare.draw_prepared(prep, range(len(prep["items"])), width=width, dash=dash)
        got = [i for i in bare.find_all() if bare.type(i) == "line"]
        twins = []
        for kind, data, fill, lw, pat, etags in lines:
            wpx = width if width is not None else min(max(lw * bare.s, 1.0), 12.0)
            dd = dash or (G.tk_dash(pat, bare.s, wpx, False) if pat else None)
            twins.append(bare.create_line(*bare.to_screen(data).ravel().tolist(), fill=fill,
                                          width=wpx, capstyle="round", joinstyle="round",
                                          tags=etags, **({"dash": dd} if dd else {})))
        found = []
        for t in twins:
            match = [i for i in got if bare.coords(i) == bare.coords(t)]
            assert len(match) == 1, bare.coords(t)
            found.append(match[0])
            for opt in ("fill", "width", "dash", "capstyle", "joinstyle"):
                assert bare.itemcget(match[0], opt) == bare.itemcget(t, opt), opt
            assert bare.gettags(match[0]) == bare.gettags(t) and "a b{" in bare.gettags(t)
        assert found == sorted(found) and any(bare.itemcget(t, "dash") for t in twins)


def test_dash_replaces_patterns(bare):
    d = D.new_doc()
    line = {"type": "line", "p1": [0, 0], "p2": [10, 0], "linetype": "Centre"}
    bare.draw_entities(d, [line], "#FFFFFF", dash=(6, 3))
    bare.draw_entities(d, [line], "#FFFFFF", dash=())
    a, b = bare.find_all()
    assert bare.itemcget(a, "dash") == "6 3" and bare.itemcget(b, "dash") == ""


def test_bad_entities_are_left_out(bare):
    """One entity with a bad style or bad geometry never stops the drawing."""
    d = D.new_doc()
    d["layers"].append({"name": "nolw", "colour": 1, "linetype": "Continuous", "on": True})
    d["layers"].append({"name": "off", "colour": 1, "linetype": "Continuous",
                        "lineweight": 0.25, "on": False})
    good = {"type": "line", "p1": [0, 0], "p2": [10, 0]}
    bad = [
        dict(good, layer="nolw"), dict(good, lineweight="thick"), dict(good, layer="off"),
        {"type": "dim", "kind": "linear"}, {"type": "pline", "pts": [[0, 0]]},
        {"type": "point"}, {"p1": [0, 0]}, {"type": "pline", "pts": None},
        {"type": "dim", "kind": "linear", "p1": [0, 0], "p2": [5, 0], "pos": [2, 2],
         "style": "big"}, {"type": "hatch", "loops": [[[0, 0], [1, 1]]],
                                            "pattern": "SOLID"},
        # Tk's 'invalid color name' and UTF-8's 'surrogates not allowed' stopped the drawing
        dict(good, colour="#zz0000"), dict(good, colour="#12"),
        {"type": "text", "p": [0, 0], "text": "A\ud800", "h": 3.5},
        # OverflowError of a whole number beyond the floats
        {"type": "circle", "c": [0, 0], "r": 10 ** 400}, dict(good, lineweight=10 ** 400),
    ]
    G.SnapIndex(bad + [good])
    bare.s = 20
    bare.draw_entities(d, bad + [good], "#FFFFFF")
    assert len(bare.find_all()) == 1
    # a name the platform could not decode holds escapes Tk takes
    bare.draw_entities(d, [{"type": "text", "p": [0, 0], "text": "M\udcfcller", "h": 3.5}],
                       "#FFFFFF")
    assert len(bare.find_all()) == 2


def test_visible_boxes(bare):
    d = D.new_doc()
    p = bare.prepare(d, [{"type": "line", "p1": [-5, 0], "p2": [0, 0]},
                         {"type": "line", "p1": [-5, 0], "p2": [-1, 0]}], "#FFFFFF")
    assert list(bare.visible(p, ((0, -1), (10, 10)))) == [0]


# --- lettering --------------------------------------------------------------------------

@pytest.fixture
def family(monkeypatch):
    def use(name):
        monkeypatch.setattr(G, "_FAMILY", name)
    return use


def test_native_lettering(bare, family):
    family(None)
    if G.drawing_family(bare) != "osifont":
        pytest.skip("Tk does not list osifont")
    bare.s = 4
    bare._text({"p": [10, 10], "text": "AB\n\nCD", "h": 5, "angle": 30}, "#000000", ("scene",))
    items = bare.find_all()
    assert [bare.type(i) for i in items] == ["text", "text"]
    assert float(bare.itemcget(items[0], "angle")) == pytest.approx(30)
    # The third line lies 16 mm from the first along "down".
    a = math.radians(30)
    d = np.subtract(bare.coords(items[1]), bare.coords(items[0])) / bare.s
    assert d == pytest.approx([16 * math.sin(a), 16 * math.cos(a)])


@pytest.mark.parametrize("native", [None, ""], ids=["font", "image"])
@pytest.mark.parametrize("align, base, angle", [("left", "bottom", 0.0),
                                                ("center", "middle", 30.0)])
def test_letters_beyond_a_glyph_are_drawn_as_outlines(bare, family, monkeypatch, native, align,
                                                      base, angle):
    # a 3.5 mm text zoomed in to 2000 px a millimetre asked for a glyph of 9500 px, which
    # an X server refuses with BadLength in RenderCreateGlyphSet, ending the program
    family(native)
    asked = []
    monkeypatch.setattr(G, "_font", lambda root, px_, *a: asked.append(px_))
    monkeypatch.setattr(G, "text_image", lambda root, s, em, *a: asked.append(em))
    bare.s, bare.ox, bare.oy = 2000.0, 0.0, 0.0
    t = {"type": "text", "p": [1.0, 2.0], "text": "Hg 1\nAB", "h": 3.5, "angle": angle,
         "align": align, "base": base}
    bare._text(t, "#102030", ("scene",))
    assert asked == []
    items = bare.find_all()
    assert len(items) >= 6 and {bare.type(i) for i in items} == {"line"}
    pts = np.concatenate([np.reshape(bare.coords(i), (-1, 2)) for i in items])
    mm = np.column_stack([(pts[:, 0] - bare.ox) / bare.s, (bare.oy - pts[:, 1]) / bare.s])
    box = annotate.text_box(t)
    lo, hi = box.min(axis=0), box.max(axis=0)
    assert (mm >= lo - 1.0).all() and (mm <= hi + 1.0).all()
    assert np.ptp(mm, axis=0).max() > 0.8 * np.ptp(box, axis=0).max()


def test_glyph_outlines_scale_with_the_em():
    # the curves' pieces followed the size asked for: an em of 1e30 never ended
    small, huge = G._glyph_outlines("Ab", 2.0), G._glyph_outlines("Ab", 1e30)
    assert [len(P) for P in small] == [len(P) for P in huge] and len(small) >= 3
    for P, Q in zip(small, huge):
        np.testing.assert_allclose(Q, P * 5e29, rtol=1e-12)


def test_image_lettering_and_cache(bare, family, monkeypatch):
    family("")
    monkeypatch.setattr(G, "_IMAGES", {})
    bare.s = 4
    t = {"p": [10, 10], "text": "HELLO", "h": 3.5, "angle": 90.001}
    bare._text(t, "#102030", ("scene",))
    bare._text(dict(t, angle=90.004), "#102030", ("scene",))
    a, b = bare.find_all()
    assert bare.type(a) == "image" and bare.itemcget(a, "anchor") == "nw"
    assert bare.itemcget(a, "image") == bare.itemcget(b, "image") and len(G._IMAGES) == 1
    bare._text(dict(t, text=7), "#FF0000", ("scene",))
    assert len(G._IMAGES) == 2


def test_image_cache_bound_keeps_scene_images(bare, family, monkeypatch):
    family("")
    full = {("x", i): None for i in range(2001)}
    monkeypatch.setattr(G, "_IMAGES", full)
    bare.s = 4
    bare._text({"p": [0, 0], "text": "A"}, "#000000", ("scene",))
    assert len(G._IMAGES) == 1
    bare._text({"p": [0, 0], "text": "B"}, "#000000", ("scene",))
    G._IMAGES.clear()
    # The images stay alive while their items are on the canvas.
    names = [bare.itemcget(i, "image") for i in bare.find_all()]
    assert all(bare.tk.call("image", "width", n) > 0 for n in names)
    bare.clear_scene()
    assert not bare._scene_images


def test_image_anchor_offsets(bare, family):
    """The insertion point of an image lies where align and base say."""
    family("")
    e = [G.text_image(bare, "HH", 40, "#000000", 0, al, "bottom") for al in
         ("left", "center", "right")]
    assert e[0][1] - e[1][1] == pytest.approx(e[1][1] - e[2][1])
    top = G.text_image(bare, "HH", 40, "#000000", 0, "left", "top")
    assert top[2] - e[0][2] == pytest.approx(40 * G.letterface.CAP)


@pytest.mark.parametrize("s, kind", [(2.99 / 3.5, "line"), (3 / 3.5, "text")])
def test_small_texts_become_bars(bare, family, s, kind):
    family(None)
    if G.drawing_family(bare) != "osifont":
        pytest.skip("Tk does not list osifont")
    bare.s = s
    bare._text({"p": [10, 10], "text": "HELLO\n\nX", "align": "center"}, "#000000",
               ("scene",))
    items = bare.find_all()
    assert [bare.type(i) for i in items] == [kind, kind]
    if kind == "line":
        w = G.annotate.text_width("HELLO", 3.5)
        x0, _y0, x1, _y1 = bare.coords(items[0])
        assert (x0, x1) == pytest.approx(tuple(bare.to_screen((10 - w / 2, 0))[:1]) +
                                         tuple(bare.to_screen((10 + w / 2, 0))[:1]))
        assert bare.itemcget(items[0], "fill").upper() == "#808080"


# --- snaps and tracking -----------------------------------------------------------------

def L(a, b):
    return {"type": "line", "p1": list(a), "p2": list(b)}


def test_snap_endpoint_beats_intersection_and_nearer_wins():
    ix = G.SnapIndex([L((0, 0), (10, 0)), L((0, -5), (0, 5))])
    assert ix.snap((0.1, 0.1), 1, G.geom.SNAPS)[0] == "endpoint"
    ix = G.SnapIndex([L((0, 0), (10, 0)), L((10.5, -3), (10.5, 3))])
    kind, p = ix.snap((11, 0), 1.2, ["endpoint", "midpoint"])
    assert kind == "midpoint" and tuple(p) == (10.5, 0)
    assert ix.snap((11, 0), 0.5, ["midpoint"]) is None


CIRCLE = {"type": "circle", "c": [0, 0], "r": 2}
SNAP_CASES = [
    # kind, entities, pointer, base, the point found
    ("endpoint", [L((0, 0), (10, 0))], (0.2, 0.1), None, (0, 0)),
    ("midpoint", [L((0, 0), (10, 0))], (5.1, 0.1), None, (5, 0)),
    ("center", [CIRCLE], (0.1, 0.1), None, (0, 0)),
    ("quadrant", [CIRCLE], (0.1, 2.1), None, (0, 2)),
    ("intersection", [L((0, 0), (10, 0)), L((3, -5), (3, 5))], (3.1, 0.1), None, (3, 0)),
    ("perpendicular", [L((0, 0), (10, 0))], (4.1, 0.2), (4, 3), (4, 0)),
    ("tangent", [CIRCLE], (1.1, 1.8), (4, 0), (1, math.sqrt(3))),
    ("nearest", [L((0, 0), (10, 0))], (3.3, 0.2), None, (3.3, 0)),
    ("node", [{"type": "point", "p": [1, 2]}], (1.1, 2.1), None, (1, 2)),
]


@pytest.mark.parametrize("kind, ents, q, base, want", SNAP_CASES, ids=[c[0] for c in SNAP_CASES])
def test_each_snap_kind_on_its_own_finds_its_point(kind, ents, q, base, want):
    found, p = G.SnapIndex(ents).snap(q, 0.5, [kind], base=base)
    assert found == kind and tuple(p) == pytest.approx(want)
    others = [k for k in G.geom.SNAPS if k != kind]
    hit = G.SnapIndex(ents).snap(q, 0.5, others, base=base)
    assert hit is None or hit[0] != kind


def test_every_snap_kind_offered_is_tried():
    assert sorted(c[0] for c in SNAP_CASES) == sorted(G.geom.SNAPS)


def test_snap_intersections_only_for_2_to_40_near():
    crossing = [L((-5, 0), (5, 0)), L((0, -5), (0, 5))]
    for n, found in ((38, True), (39, False)):
        far = [L((-5 + 0.01 * i, 3), (5, 3)) for i in range(n)]
        ix = G.SnapIndex(crossing + far)
        hit = ix.snap((0.2, 0.2), 6, ["intersection"])
        assert (hit is not None) == found, n


def test_pick_and_empty_index():
    ix = G.SnapIndex([L((0, 0), (10, 0)), L((0, 2), (10, 2)), {"type": "line"}],
                     extra_ents=[L((0, 1), (10, 1))])
    assert ix.pick((5, 1), 1) == 1
    assert ix.pick((5, 1), 1, own_only=False) == 3
    assert ix.pick((5, 5), 1) is None
    assert not np.isfinite(ix.lo[2]).any()
    e = G.SnapIndex([])
    assert e.near((0, 0), 1) == [] and e.pick((0, 0), 1) is None
    assert e.snap((0, 0), 1, G.geom.SNAPS, base=(1, 1)) is None


def test_an_index_takes_known_boxes_and_measures_only_the_rest(monkeypatch):
    a, b = L((0, 0), (10, 0)), L((0, 2), (10, 2))
    measured = []
    bbox = G.geom.bbox
    monkeypatch.setattr(G.geom, "bbox", lambda e: measured.append(e) or bbox(e))
    circle = {"type": "circle", "c": [5.0, 9.0], "r": 1.0}
    ix = G.SnapIndex([b, a], extra_ents=[circle], boxes=([[0, 2], [0, 0]], [[10, 2], [10, 0]]))
    assert measured == [circle]
    assert ix.lo.tolist() == [[0, 2], [0, 0], [4, 8]]
    assert [ix.pick(q, 0.5) for q in ((5, 0), (5, 2), (5, 4))] == [1, 0, None]


def test_snap_extra_points_nearest_and_base():
    ix = G.SnapIndex([L((0, 0), (10, 0))], extra_points=[("endpoint", (5, 0.5))])
    assert ix.snap((5, 0.4), 1, ["endpoint"])[0] == "endpoint"
    assert ix.snap((5, 0.4), 1, ["midpoint"])[0] == "midpoint"
    assert ix.snap((3, 0.4), 1, ["perpendicular"]) is None
    kind, p = ix.snap((3, 0.4), 1, ["perpendicular"], base=(3, 5))
    assert kind == "perpendicular" and tuple(p) == pytest.approx((3, 0))
    kind, p = ix.snap((3, 0.4), 1, ["nearest"])
    assert kind == "nearest" and tuple(p) == pytest.approx((3, 0))


@pytest.mark.parametrize("q, ortho, step, point, angle", [
    ((3, -3), True, None, (3, 0), 0.0), ((-5, 1), True, 15, (-5, 0), 180.0),
    ((-2, 5), True, None, (0, 5), 90.0), ((1, -5), True, None, (0, -5), 270.0),
    ((math.cos(math.radians(52.5)), math.sin(math.radians(52.5))), False, 15, None, None),
    ((math.cos(math.radians(358)), math.sin(math.radians(358))), False, 15,
     (math.cos(math.radians(2)), 0), 0.0),
    ((math.cos(math.radians(41)), math.sin(math.radians(41))), False, 15,
     (math.cos(math.radians(4)) * math.sqrt(0.5),) * 2, 45.0),
    ((1, 1), False, 0, (1, 1), None), ((0, 0), True, 15, (0, 0), None),
])
def test_track(q, ortho, step, point, angle):
    p, a = G.track((0, 0), q, ortho, step)
    assert a == angle
    assert tuple(p) == pytest.approx(point if point is not None else q)
    marker = object()
    assert G.track(None, marker, True, 15) == (marker, None)


# --- overlays ---------------------------------------------------------------------------

def test_crosshair(canvas):
    canvas.config(width=800)
    canvas.master.update()
    canvas.crosshair(50, 40, "#4A5560", 3)
    assert [canvas.coords(i) for i in canvas._cursor_items] == [
        [0, 40, 46, 40], [54, 40, 800, 40], [50, 0, 50, 36], [50, 44, 50, 600],
        [47, 37, 53, 43]]
    canvas.crosshair(500, 300, "#4A5560", 3, size=40)
    assert canvas.coords(canvas._cursor_items[0]) == [460, 300, 496, 300]
    canvas.crosshair(10, 300, "#4A5560", 0, size=40)
    assert canvas.coords(canvas._cursor_items[0]) == [0, 300, 9, 300]
    assert canvas.gettags(canvas._cursor_items[4]) == ("overlay", "cursor")
    canvas.hide_crosshair()
    canvas.hide_crosshair()
    assert canvas._cursor_items == [] and not canvas.find_all()


@pytest.mark.parametrize("kind, n", [
    ("endpoint", 1), ("midpoint", 1), ("center", 1), ("quadrant", 1), ("intersection", 2),
    ("perpendicular", 2), ("tangent", 2), ("nearest", 1), ("node", 3), ("grid", 2),
    ("other", 0)])
def test_snap_marker_shapes(bare, kind, n):
    bare.snap_marker("endpoint", (0, 0))
    bare.snap_marker(kind, (30, -150), label="L")
    items = bare.find_withtag("snapmark")
    assert len(items) == n + 1 and bare.type(items[-1]) == "text"
    assert bare.coords(items[-1]) == [100 + 6 + 6, 700 + 12]


def test_endpoint_marker_box(bare):
    widgets.PX["f"] = 1.0
    bare.snap_marker("endpoint", bare.to_model(100, 100), label="Endpoint")
    box, text = bare.find_withtag("snapmark")
    assert bare.coords(box) == [94, 94, 106, 106] and float(bare.itemcget(box, "width")) == 2
    assert bare.coords(text) == [112, 112] and bare.itemcget(text, "anchor") == "nw"
    widgets.PX["f"] = 0.7
    bare.snap_marker("endpoint", bare.to_model(100, 100))
    assert bare.coords(bare.find_withtag("snapmark")[0]) == [95, 95, 105, 105]
    bare.snap_marker("other", (0, 0))
    assert not bare.find_all()


def test_tooltip(bare):
    widgets.PX["f"] = 1.0
    bare.tooltip(100, 100, ["12.5", "< 30"], "#FFFFFF", "#202020")
    frame, text = bare._dyn_items
    assert bare.coords(text) == [118, 118] and "\n" in bare.itemcget(text, "text")
    x0, y0, x1, y1 = bare.bbox(text)
    assert bare.coords(frame) == [x0 - 5, y0 - 3, x1 + 5, y1 + 3]
    assert bare.find_all()[0] == frame
    assert bare.itemcget(frame, "outline").upper() == G.mix("#202020", "#FFFFFF", 0.3)
    bare.tooltip(0, 0, [], "#FFFFFF", "#202020")
    assert bare._dyn_items == [] and not bare.find_all()


# --- grips ------------------------------------------------------------------------------

SAMPLES = [
    {"type": "line", "p1": [0, 0], "p2": [10, 4], "id": 3, "layer": "0"},
    {"type": "pline", "pts": [[0, 0], [5, 5], [10, 0]], "closed": True},
    {"type": "spline", "pts": [[0, 0], [5, 5], [10, 0]]},
    {"type": "leader", "pts": [[0, 0], [5, 5]], "text": "A"},
    {"type": "circle", "c": [1, 2], "r": 3},
    {"type": "arc", "c": [1, 2], "r": 3, "a0": 350, "a1": 10},
    {"type": "ellipse", "c": [0, 0], "major": [10, 0], "ratio": 0.5},
    {"type": "text", "p": [1, 1], "text": "T"},
    {"type": "point", "p": [1, 1]},
    {"type": "dim", "kind": "linear", "p1": [0, 0], "p2": [10, 0], "pos": [5, 5]},
    {"type": "dim", "kind": "radius", "pos": [5, 5]},
]


@pytest.mark.parametrize("e", SAMPLES, ids=[e["type"] for e in SAMPLES])
def test_grip_previews_never_change_the_input(e):
    rnd = random.Random(7)
    before = copy.deepcopy(e)
    keys = [k for k, _p in G.grips(e)]
    assert keys
    for _ in range(1000):
        k = rnd.choice(keys)
        out = G.apply_grip(e, k, (rnd.uniform(-50, 50), rnd.uniform(-50, 50)))
        assert out is not e and out.get("id") == e.get("id")
    assert e == before


def test_grip_rules():
    line, circle, arc, ell = SAMPLES[0], SAMPLES[4], SAMPLES[5], SAMPLES[6]
    assert [k for k, _ in G.grips(line)] == ["p1", "p2", "mid"]
    assert tuple(G.grips(line)[2][1]) == (5, 2)
    moved = G.apply_grip(dict(line, p2=[10, 0]), "mid", (20, 20))
    assert moved["p1"] == [15, 20] and moved["p2"] == [25, 20]
    assert G.apply_grip(line, "p2", np.array([3, 3]))["p2"] == [3.0, 3.0]
    assert len(G.grips(circle)) == 5
    assert G.apply_grip(circle, ("r", 90), (8, 2))["r"] == pytest.approx(7)
    assert G.apply_grip(circle, ("r", 90), (1, 2))["r"] == 1e-6
    assert tuple(dict(G.grips(arc))["rm"]) == pytest.approx((4, 2))
    full = dict(arc, a0=30, a1=30)
    assert tuple(dict(G.grips(full))["rm"]) == pytest.approx(G.geom.polar((1, 2), 3, 210))
    a = G.apply_grip(arc, "a1", (1, 50))
    assert (a["a1"], a["r"], a["a0"]) == (90, 3, 350)
    assert [tuple(p) for _k, p in G.grips(ell)] == [(0, 0), (10, 0), (0, 5)]
    m = G.apply_grip(ell, "M", (0, 20))
    assert m["major"] == [0, 20] and m["ratio"] == pytest.approx(0.25)
    assert G.apply_grip(ell, "M", (0, 2))["ratio"] == pytest.approx(2.5)
    assert G.apply_grip(ell, "M", (0, 0))["ratio"] == pytest.approx(5e9)
    assert G.apply_grip(ell, "m", (0, 3))["ratio"] == pytest.approx(0.3)
    assert G.apply_grip(ell, "m", (0, 0))["ratio"] == 1e-6
    assert [k for k, _ in G.grips(SAMPLES[9])] == ["pos", "p1", "p2"]
    assert [k for k, _ in G.grips(SAMPLES[10])] == ["pos"]
    assert G.grips({"type": "hatch", "loops": []}) == []
    assert G.apply_grip(circle, "zz", (0, 0)) == circle


def test_the_middle_grip_of_a_line_whose_ends_sum_beyond_the_floats():
    # the grip stood at (inf, inf), and dragging it moved the line by -inf (refused)
    top = 2.0 ** 1023
    line = {"type": "line", "p1": [top, 0.0], "p2": [1.5 * top, 0.0]}
    with np.errstate(all="raise"):
        assert tuple(dict(G.grips(line))["mid"]) == (1.25 * top, 0.0)
        moved = G.apply_grip(line, "mid", (1.25 * top, 10.0))
    assert moved["p1"] == [top, 10.0] and moved["p2"] == [1.5 * top, 10.0]


def test_a_wide_polyline_is_drawn_its_width_wide(bare):
    # a 200 mm wall at 0.5 px/mm is a band 100 px wide, mitred at its corner
    bare.s = 0.5
    d = D.new_doc()
    wall = {"type": "pline", "pts": [[0, 0], [1000, 0], [1000, 600]], "width": 200.0}
    bare.draw_entities(d, [wall, {"type": "pline", "pts": [[0, 0], [10, 0]]}], "#FFFFFF")
    kinds = [bare.type(i) for i in bare.find_all()]
    assert kinds == ["polygon", "polygon", "line"]
    first = np.array(bare.coords(bare.find_all()[0])).reshape(-1, 2)
    assert np.ptp(first[:, 1]) == pytest.approx(100.0)
    assert first.tolist()[:2] == [list(bare.to_screen([0, 100])), list(bare.to_screen([900, 100]))]
