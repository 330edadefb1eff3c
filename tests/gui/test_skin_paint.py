"""The image theme's painters, as Pillow images: no display needed."""

import pytest

Image = pytest.importorskip("PIL.Image")

from qorvane.gui import skin  # noqa: E402
from qorvane.gui.skin import (_hexa, _lift, _rgb, _tile_colours, draw, draw_chevron,  # noqa: E402
                              draw_glass, draw_icon_tile, draw_radio, draw_search, draw_switch,
                              white_glyph)

RED, BLUE, WHITE = (255, 0, 0), (0, 0, 255), (255, 255, 255)


def lum(p):
    return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]


def near(a, b, tol=2):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


@pytest.mark.parametrize("c, rgb", [("#1F7AE0", (31, 122, 224)), ("1F7AE0", (31, 122, 224)),
                                    ("##1f7ae0", (31, 122, 224)), ("#1F7AE0FF", (31, 122, 224))])
def test_rgb(c, rgb):
    assert _rgb(c) == rgb


def test_rgb_refuses_a_short_text():
    with pytest.raises(ValueError):
        _rgb("#12")


@pytest.mark.parametrize("t, want", [(0, "#336699"), (1, "#FFFFFF"), (-1, "#000000"),
                                     (0.5, "#99B2CC"), (-0.5, "#1A334C")])
def test_lift(t, want):
    assert _lift("#336699", t) == want


def test_draw_corner_is_the_surface_and_centre_the_fill():
    img = draw(100, 40, 8, "#FF0000", "#0000FF")
    assert img.size == (100, 40) and img.mode == "RGB"
    assert img.getpixel((0, 0)) == BLUE
    assert img.getpixel((50, 20)) == RED


@pytest.mark.parametrize("w, h, size", [(0, 5, (1, 5)), (-3, 5, (1, 5)), (0.5, 5, (1, 5)),
                                        (10.9, 7.2, (10, 7))])
def test_draw_size_is_the_integer_part_at_least_one(w, h, size):
    assert draw(w, h, 2, "#FF0000", "#0000FF").size == size


def test_shadow_darkens_below_more_than_above():
    img = draw(60, 40, 6, "#FFFFFF", "#FFFFFF", shadow=0.6, inset=6)
    assert lum(img.getpixel((30, 36))) < lum(img.getpixel((30, 3))) < 255
    flat = draw(60, 40, 6, "#FFFFFF", "#FFFFFF", shadow=0.0, inset=6)
    assert set(flat.getdata()) == {WHITE}


def test_large_radius_makes_a_pill_and_negative_square_corners():
    pill = draw(60, 20, 50, "#FF0000", "#0000FF")
    assert pill.getpixel((1, 1)) == BLUE and pill.getpixel((30, 1)) == RED
    square = draw(60, 20, -4, "#FF0000", "#0000FF")
    assert square.getpixel((0, 0)) == RED


@pytest.mark.parametrize("outline", [None, ""])
def test_no_outline_whatever_the_width(outline):
    a = draw(40, 30, 6, "#FF0000", "#0000FF", outline, 3.0)
    assert a.tobytes() == draw(40, 30, 6, "#FF0000", "#0000FF").tobytes()


def test_outline_lies_inside_the_edge():
    img = draw(40, 30, 6, "#FF0000", "#0000FF", "#00FF00", 2.0)
    assert near(img.getpixel((20, 0)), (0, 255, 0)) and img.getpixel((20, 15)) == RED


def test_flat_glass_is_the_rounded_rectangle():
    args = (48, 32, 9, "#3366CC", "#EEEEEE")
    flat = draw_glass(*args, lift=0.0, rim=0.0, sheen=0.0, shadow=0.0)
    assert flat.tobytes() == draw(*args).tobytes()


def test_glass_lift_runs_from_lighter_to_deeper():
    img = draw_glass(40, 40, 0, "#808080", "#000000", rim=0.0)
    assert near(img.getpixel((20, 0)), _rgb(_lift("#808080", 0.06)))
    assert near(img.getpixel((20, 39)), _rgb(_lift("#808080", -0.036)))
    turned = draw_glass(40, 40, 0, "#808080", "#000000", rim=0.0, lift=-0.1)
    assert lum(turned.getpixel((20, 0))) < lum(turned.getpixel((20, 39)))


def test_glass_rim_and_sheen_brighten_the_top():
    plain = draw_glass(40, 40, 6, "#404040", "#000000", rim=0.0)
    rim = draw_glass(40, 40, 6, "#404040", "#000000", rim=1.0)
    sheen = draw_glass(40, 40, 6, "#404040", "#000000", rim=0.0, sheen=0.5)
    assert lum(rim.getpixel((20, 0))) > lum(plain.getpixel((20, 0))) + 40
    assert lum(sheen.getpixel((20, 4))) > lum(plain.getpixel((20, 4))) + 40
    assert sheen.getpixel((20, 30)) == plain.getpixel((20, 30))


def test_glow_takes_the_shadow_colour():
    def below(**kw):
        return draw_glass(60, 40, 6, "#FFFFFF", "#FFFFFF", inset=8, **kw).getpixel((30, 33))
    alone, half = below(glow="#FF0000"), below(glow="#FF0000", shadow=0.5)
    assert alone[0] == half[0] == 255 and half[1] < alone[1] < 240 and alone[1] == alone[2]
    assert below(glow="#FF0000", shadow=1.5) == below(glow="#FF0000", shadow=1.0)
    black = below(shadow=0.5)
    assert black[0] == black[1] < 240


def test_glass_outline_is_at_least_one_working_pixel():
    img = draw_glass(40, 30, 0, "#FFFFFF", "#FFFFFF", "#000000", 0.0, rim=0.0, lift=0.0)
    assert img.getpixel((20, 0))[0] < 255


@pytest.mark.parametrize("rgba, alpha", [
    ((0, 0, 0, 255), 255), ((255, 0, 0, 255), 255), ((128, 128, 128, 255), 197),
    ((200, 200, 200, 255), 128), ((0, 255, 0, 255), 145), ((255, 255, 255, 255), 81),
    ((0, 0, 255, 200), 200), ((0, 0, 0, 0), 0)])
def test_white_glyph_alpha(tmp_path, rgba, alpha):
    path = tmp_path / "icon.png"
    Image.new("RGBA", (1, 1), rgba).save(path)
    glyph = white_glyph(str(path), 1)
    assert glyph.mode == "RGBA" and glyph.getpixel((0, 0)) == (255, 255, 255, alpha)


@pytest.mark.parametrize("h, s, v, want", [(0, .5, 1.0, "#FF7F7F"), (0, 0, .5, "#7F7F7F"),
                                           (1 / 3, 1, 1, "#00FF00")])
def test_hexa_truncates(h, s, v, want):
    assert _hexa(h, s, v) == want


@pytest.mark.parametrize("hue, dark, top, bottom", [
    (0, False, "#FF7F7F", "#DB2727"), (0, True, "#F26D6D", "#B21A1A"),
    (.6, False, "#7FB2FF", "#276FDB"), (.15, False, "#F4E349", "#CC8F0A"),
    (1.0, False, "#FF7F7F", "#DB2727")])
def test_tile_colours(hue, dark, top, bottom):
    assert _tile_colours(hue, dark) == (top, bottom)


@pytest.mark.parametrize("hue", [.1, .22])
def test_tile_band_bounds_take_the_general_colours(hue):
    top, _ = _tile_colours(hue, False)
    assert top == _hexa(hue, .5, 1.0)


@pytest.mark.parametrize("size, glyph, side, offset", [(48, .7, 34, 7), (40, .7, 28, 6),
                                                       (25, .5, 12, 6), (27, .5, 14, 6),
                                                       (5, .5, 4, 0)])
def test_icon_tile_glyph_size_and_place(monkeypatch, tmp_path, size, glyph, side, offset):
    path = tmp_path / "icon.png"
    Image.new("RGBA", (8, 8), (0, 0, 0, 255)).save(path)
    sizes = []
    real = skin.white_glyph

    def spy(p, n):
        sizes.append(n)
        return real(p, n)
    monkeypatch.setattr(skin, "white_glyph", spy)
    img = draw_icon_tile(str(path), size, .6, "#202020", glyph=glyph)
    assert img.mode == "RGB" and img.size == (size, size) and sizes == [side]
    # The glyph is white: its top left corner sits at the offset.
    assert img.getpixel((offset, offset)) == WHITE
    if offset > 1:
        assert img.getpixel((offset - 2, offset - 2)) != WHITE


def test_icon_tile_corner_sits_on_the_surface(tmp_path):
    path = tmp_path / "icon.png"
    Image.new("RGBA", (8, 8), (0, 0, 0, 0)).save(path)
    img = draw_icon_tile(str(path), 48, .3, "#F0F0F0")
    assert near(img.getpixel((0, 0)), (240, 240, 240), 3)


def test_chevron_points_down_in_the_middle():
    img = draw_chevron(20, 20, "#000000", "#FFFFFF")
    assert img.size == (20, 20) and img.getpixel((0, 0)) == WHITE
    assert lum(img.getpixel((10, 12))) < 128
    assert lum(img.getpixel((10, 6))) > 200


def test_search_pill_has_its_lens_left():
    img = draw_search(120, 28, "#DDDDDD", "#FFFFFF", "#000000")
    assert img.size == (120, 28) and img.getpixel((0, 0)) == WHITE
    assert near(img.getpixel((100, 14)), (221, 221, 221))
    lens = [lum(img.getpixel((x, 12))) for x in range(8, 22)]
    assert min(lens) < 128


@pytest.mark.parametrize("on, knob_x", [(False, 12), (True, 32)])
def test_switch_knob_sits_inside_its_end(on, knob_x):
    img = draw_switch(44, 24, on, "#3060C0", "#FFFFFF", "#101010")
    assert img.size == (44, 24)
    assert near(img.getpixel((knob_x, 10)), WHITE, 4)
    other = 32 if knob_x == 12 else 12
    assert not near(img.getpixel((other, 10)), WHITE, 40)


def test_switch_gap_is_surface_and_ring_flat():
    img = draw_switch(44, 24, False, "#3060C0", "#FFFFFF", "#101010", gap=8)
    assert img.size == (52, 24)
    assert {img.getpixel((x, y)) for x in range(44, 52) for y in range(24)} == {(16, 16, 16)}
    assert draw_switch(44.9, 24, False, "#3060C0", "#FFFFFF", "#101010").size == (44, 24)
    assert (draw_switch(44, 24, True, "#3060C0", "#FFFFFF", "#101010", "").tobytes()
            == draw_switch(44, 24, True, "#3060C0", "#FFFFFF", "#101010").tobytes())
    ringed = draw_switch(44, 24, False, "#3060C0", "#FFFFFF", "#101010", "#FF0000")
    r, g, b = ringed.getpixel((22, 0))
    assert r > 150 and g < 100


def test_radio_on_and_off():
    on = draw_radio(16, True, "#2050D0", "#888888", "#EEEEEE", "#FFFFFF")
    assert on.size == (16, 16) and near(on.getpixel((8, 8)), WHITE, 8)
    assert near(on.getpixel((2, 8)), (32, 80, 208), 30)
    off = draw_radio(16, False, "#2050D0", "#888888", "#EEEEEE", "#FFFFFF", 6)
    assert off.size == (22, 16) and near(off.getpixel((8, 8)), (238, 238, 238))
    assert {off.getpixel((x, 5)) for x in range(16, 22)} == {WHITE}
