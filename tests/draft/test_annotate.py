"""Annotation graphics: number format, text boxes, dimensions, leaders and hatches."""

import copy
import json
import math
import subprocess
import sys

import numpy as np
import pytest

from qorvane.draft import annotate, geom
from tests._support import ROOT

ANG = math.degrees(math.atan2(8, 6))  # 53.130102...


def close(a, b, tol=1e-12):
    return np.allclose(np.asarray(a, float), np.asarray(b, float), atol=tol, rtol=0)


def is_text(rec, s, p, h, ang, align="center"):
    """Whether ``rec`` is the text record of ``_txt(s, p, h, ang)`` within rounding."""
    want = annotate._txt(s, p, h, ang, align)
    assert {k: v for k, v in rec.items() if k != "p"} == {k: v for k, v in want.items() if k != "p"}
    assert close(rec["p"], want["p"])
    return True


def pointing(solid):
    """Tip and unit direction of an arrowhead."""
    tip, b1, b2 = np.asarray(solid, float)
    d = tip - (b1 + b2) / 2
    return tip, d / np.hypot(*d)


# --- numbers and texts -----------------------------------------------------------------------

@pytest.mark.parametrize("v, dec, want", [
    (3.0, 2, "3"), (2.50, 2, "2.5"), (0.125, 2, "0.12"), (0.375, 2, "0.38"), (-0.004, 2, "0"),
    (-0.006, 2, "-0.01"), (100, 0, "100"), (-0.4, 0, "0"), (0.0, 2, "0"), (2.25, 1, "2.2"),
    (1e20, 2, "100000000000000000000"), (float("nan"), 2, "nan"), (float("inf"), 2, "inf"),
    (float("-inf"), 2, "-inf"), (2.675, 2, "2.67"), (12.3456, 4, "12.3456"), (np.float64(1.5), 2, "1.5"),
])
def test_fmt(v, dec, want):
    assert annotate.fmt(v, dec) == want


@pytest.mark.parametrize("v, dec", [(1.25, 10 ** 9), (1.25, 2 ** 40), (5e-324, 10 ** 9),
                                    (-1 / 3, 5000), (2.0 ** -1074 * 3, 1074)])
def test_fmt_with_more_decimals_than_a_double_holds(v, dec):
    # a typed 1000000000 took a gigabyte and seconds on every drawing of the dimension, 2**40
    # raised 'Too many decimal digits in format string'
    import tracemalloc
    tracemalloc.start()
    got = annotate.fmt(v, dec)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    want = format(v, ".1074f").rstrip("0").rstrip(".")
    assert got == want and peak < 1_000_000
    assert float(got) == v


@pytest.mark.parametrize("v, dec, err", [(1.0, -1, ValueError), ("1", 2, TypeError),
                                         (None, 2, TypeError)])
def test_fmt_refuses(v, dec, err):
    with pytest.raises(err):
        annotate.fmt(v, dec)


def test_text_box_of_empty_text():
    box = annotate.text_box({"type": "text", "p": [10, 20], "h": 3.5})
    assert close(box, [(10, 19.125), (10, 19.125), (10, 23.5), (10, 23.5)])


def test_text_box_lines_align_and_angle():
    w = annotate.text_width("ABCD", 2)
    two = annotate.text_box({"type": "text", "p": [1, 5], "text": "AB\nABCD", "h": 2})
    assert close(two, [(1, 1.3), (1 + w, 1.3), (1 + w, 7), (1, 7)])
    tall = annotate.text_box({"type": "text", "p": [1, 5], "text": "AB\nABCD\n", "h": 2})
    assert close(tall[0], (1, 1.3 - 3.2)) and close(tall[2], (1 + w, 7))
    mid = annotate.text_box({"type": "text", "p": [0, 0], "text": "ABCD", "h": 2, "align": "center"})
    assert close(mid[:, 0].mean(), 0.0)
    odd = annotate.text_box({"type": "text", "p": [0, 0], "text": "ABCD", "h": 2, "align": "top"})
    assert close(odd[0], (0, -0.5))
    h, w = 3.0, annotate.text_width("HI", 3.0)
    up = annotate.text_box({"type": "text", "p": [2, 1], "text": "HI", "h": h, "angle": 90})
    assert close(up, [(2 + 0.25 * h, 1), (2 + 0.25 * h, 1 + w), (2 - h, 1 + w), (2 - h, 1)])


@pytest.mark.parametrize("base, shift", [("bottom", 0.0), ("middle", -2.0), ("top", -4.0),
                                         ("other", 0.0)])
def test_text_box_follows_base(base, shift):
    t = {"type": "text", "p": [0, 0], "text": "AB\nC", "h": 4, "angle": 30, "base": base}
    plain = annotate.text_box({k: v for k, v in t.items() if k != "base"})
    up = np.array([-math.sin(math.radians(30)), math.cos(math.radians(30))])
    assert close(annotate.text_box(t), plain + shift * up)
    lo, hi = geom.bbox(t)
    assert close(lo, annotate.text_box(t).min(axis=0))
    inside = (annotate.text_box(t)[0] + annotate.text_box(t)[2]) / 2
    assert geom.distance(t, inside) == 0.0


def test_text_box_needs_point():
    with pytest.raises(KeyError):
        annotate.text_box({"type": "text", "text": "A"})


@pytest.mark.parametrize("a, want", [(90, 90), (90.5, -89.5), (270, 90), (271, 271), (-90, 90),
                                     (180, 0), (450, 90), (0, 0)])
def test_readable(a, want):
    assert annotate._readable(a) == pytest.approx(want, abs=1e-12)


def test_arrow():
    want = [(0, 0), (-3, 0.5), (-3, -0.5)]
    assert close(annotate._arrow((0, 0), (1, 0), 3), want)
    assert close(annotate._arrow((0, 0), (2, 0), 3), want)
    assert close(annotate._arrow((1, 2), (0, 0), 3), [(1, 2)] * 3)


def test_txt():
    assert annotate._txt("A", (0, 0), 4, 0) == {"type": "text", "p": [0.0, 1.0], "text": "A",
                                                  "h": 4, "angle": 0, "align": "center"}
    assert annotate._txt("A", (0, 0), 4, 0, base="middle")["p"] == [0.0, -1.6]
    assert close(annotate._txt("A", (0, 0), 4, 90)["p"], (-1, 0))


def test_tables():
    assert list(annotate.PATTERNS) == ["lines", "cross", "steel", "dense", "horizontal", "solid", "dots"]


# --- style and dispatch ----------------------------------------------------------------------

def seen_style(monkeypatch, e, style):
    seen = {}
    monkeypatch.setattr(annotate, "_linear", lambda e, st: seen.update(st) or [])
    annotate.graphics(e, style)
    return seen


@pytest.mark.parametrize("style, own, arrow, text_h", [
    ({"arrow": 4, "text_h": 5}, {"arrow": 5}, 5, 5),
    ({"arrow": 5.0}, {"arrow": 2.0}, 2.0, 3.5),
    ({"text_h": 5.0}, {"arrow": 7}, 7, 5.0),
    (None, None, 3.0, 3.5),
    ({}, {}, 3.0, 3.5),
])
def test_style_layers(monkeypatch, style, own, arrow, text_h):
    e = {"type": "dim", "p1": [0, 0], "p2": [1, 0], "pos": [0, 1], "style": own}
    defaults = copy.deepcopy(annotate.DIMSTYLE)
    st = seen_style(monkeypatch, e, style)
    assert st["arrow"] == arrow and st["text_h"] == text_h and st["ext_over"] == 2.0
    assert annotate.DIMSTYLE == defaults  # the layers leave the default style alone


def test_a_dimension_without_a_style_is_drawn_in_the_default_one(monkeypatch):
    e = {"type": "dim", "p1": [0, 0], "p2": [1, 0], "pos": [0, 1]}
    assert seen_style(monkeypatch, e, None) == {"text_h": 3.5, "arrow": 3.0, "gap": 1.0,
                                                "ext_gap": 1.0, "ext_over": 2.0, "decimals": 2}


@pytest.mark.parametrize("style, own", [([("arrow", 5)], None), (None, "big"), (3, {})])
def test_style_must_be_a_record(style, own):
    with pytest.raises(TypeError, match="dimension style"):
        annotate.graphics({"type": "line", "p1": [0, 0], "p2": [1, 0], "style": own}, style)


@pytest.mark.parametrize("kind, builder", [(None, "_linear"), ("linear", "_linear"),
                                           ("angular", "_angular"), ("radius", "_radial"),
                                           ("diameter", "_radial"), ("other", "_radial")])
def test_dispatch(monkeypatch, kind, builder):
    for name in ("_linear", "_angular", "_radial"):
        monkeypatch.setattr(annotate, name, lambda e, st, name=name: [name])
    e = {"type": "dim"} if kind is None else {"type": "dim", "kind": kind}
    assert annotate.graphics(e) == [builder]


@pytest.mark.parametrize("t", ["line", "circle", "text", "bogus"])
def test_dispatch_of_other_entities(t):
    assert annotate.graphics({"type": t, "p": [0, 0]}) == []


def test_hatch_ignores_styles():
    h = {"type": "hatch", "loops": [[[0, 0], [10, 0], [10, 10], [0, 10]]], "style": {"arrow": 9}}
    a, b = annotate.graphics(h), annotate.graphics(h, {"text_h": 9})
    assert len(a) == len(b) and all(close(x[1], y[1]) for x, y in zip(a, b))


# --- dimension values ------------------------------------------------------------------------

@pytest.mark.parametrize("d, value, text", [
    ({"dir": "h", "p1": [0, 0], "p2": [30, 40]}, 30.0, "30"),
    ({"dir": "v", "p1": [30, 40], "p2": [0, 0]}, 40.0, "40"),
    ({"dir": "aligned", "p1": [0, 0], "p2": [30, 40]}, 50.0, "50"),
    ({"p1": [0, 0], "p2": [30, 40]}, 50.0, "50"),
    ({"dir": "H", "p1": [0, 0], "p2": [30, 40]}, 50.0, "50"),
    ({"kind": "angular", "c": [0, 0], "p1": [10, 0], "p2": [0, 10], "pos": [5, 5]}, 90.0, "90°"),
    ({"kind": "angular", "c": [0, 0], "p1": [10, 0], "p2": [0, 10], "pos": [-5, -5]}, 270.0, "270°"),
    ({"kind": "angular", "c": [0, 0], "p1": [10, 0], "p2": [0, 10], "pos": [10, 0]}, 90.0, "90°"),
    ({"kind": "angular", "c": [0, 0], "p1": [10, 0], "p2": [0, 10], "pos": [0, 7]}, 90.0, "90°"),
    ({"kind": "angular", "c": [0, 0], "p1": [10, 0], "p2": [5, 0], "pos": [0, -7]}, 360.0, "360°"),
    ({"kind": "radius", "r": 5}, 5.0, "R5"),
    ({"kind": "diameter", "r": 5}, 10.0, "\u230010"),
    ({"kind": "odd", "r": 5}, 0.0, "0"),
    ({"kind": "angular", "c": [0, 0], "p1": [10, 0], "p2": [0, 10], "pos": [5, 5],
      "text": "<> APPROX"}, 90.0, "90° APPROX"),
    ({"p1": [0, 0], "p2": [30, 40], "text": "<> TYP"}, 50.0, "50 TYP"),
    ({"p1": [0, 0], "p2": [30, 40], "text": ""}, 50.0, "50"),
    ({"p1": [0, 0], "p2": [30, 40], "text": "SEE NOTE"}, 50.0, "SEE NOTE"),
    ({"p1": [0, 0], "p2": [30, 40], "text": "<>/<>"}, 50.0, "50/50"),
    ({"kind": "odd", "text": "<> X"}, 0.0, "0 X"),
])
def test_dim_value_and_text(d, value, text):
    d = {"type": "dim", **d}
    assert annotate.dim_value(d) == pytest.approx(value, abs=1e-12)
    assert annotate.dim_text(d, {}) == text


@pytest.mark.parametrize("style, want", [({"decimals": 1}, "R2.2"), ({"decimals": 2.9}, "R2.25"),
                                         ({}, "R2.25"), ({"decimals": "3"}, "R2.25")])
def test_dim_text_decimals(style, want):
    assert annotate.dim_text({"type": "dim", "kind": "radius", "r": 2.25}, style) == want


@pytest.mark.parametrize("style", [{"decimals": -1}, {"decimals": "2.5"}, {"decimals": "x"}])
def test_dim_text_refuses_decimals(style):
    with pytest.raises(ValueError):
        annotate.dim_text({"type": "dim", "kind": "radius", "r": 2}, style)


@pytest.mark.parametrize("d, key", [({"kind": "linear", "p1": [0, 0]}, "p2"),
                                    ({"kind": "angular", "c": [0, 0], "p1": [1, 0], "p2": [0, 1]}, "pos"),
                                    ({"kind": "radius"}, "r")])
def test_dim_value_missing_key(d, key):
    with pytest.raises(KeyError, match=key):
        annotate.dim_value({"type": "dim", **d})


@pytest.mark.parametrize("p2, pos, want", [
    ((10, 5), (5, 20), "h"), ((10, 5), (20, 2), "v"), ((10, 5), (5, 2), "h"), ((10, 5), (20, 20), "h"),
    ((5, 10), (2, 5), "v"), ((5, 10), (20, 20), "v"), ((10, 5), (10, 20), "h"), ((4, 4), (2, 2), "h"),
])
def test_linear_dir(p2, pos, want):
    assert annotate.linear_dir((0, 0), p2, pos) == want


# --- linear dimensions -----------------------------------------------------------------------

def lin(**kw):
    return annotate.graphics({"type": "dim", "style": {}, **kw})


def test_linear_horizontal():
    g = lin(dir="h", p1=[0, 0], p2=[10, 5], pos=[3, 8])
    assert [k for k, _ in g] == ["line", "line", "line", "solid", "solid", "text"]
    assert close(g[0][1], [(0, 1), (0, 10)]) and close(g[1][1], [(10, 6), (10, 10)])
    assert close(g[2][1], [(0, 8), (10, 8)])
    assert close(pointing(g[3][1])[0], (0, 8)) and close(pointing(g[3][1])[1], (-1, 0))
    assert close(pointing(g[4][1])[0], (10, 8)) and close(pointing(g[4][1])[1], (1, 0))
    assert is_text(g[5][1], "10", (5, 8), 3.5, 0.0)


@pytest.mark.parametrize("p1, p2", [((0, 0), (0, 10)), ((0, 10), (0, 0))])
def test_linear_vertical(p1, p2):
    g = lin(dir="v", p1=list(p1), p2=list(p2), pos=[5, 3])
    ext = sorted(tuple(map(tuple, np.round(x[1], 12))) for x in g[:2])
    assert ext == [((1, 0), (7, 0)), ((1, 10), (7, 10))]
    tips = {tuple(np.round(pointing(x[1])[0], 12)): tuple(np.round(pointing(x[1])[1], 12))
            for x in g[3:5]}
    assert tips == {(5, 0): (0, -1), (5, 10): (0, 1)}
    text = g[5][1]
    assert text["angle"] == pytest.approx(90) and close(text["p"], (5 - 0.25 * 3.5, 5))


def test_linear_aligned():
    g = lin(p1=[0, 0], p2=[6, 8], pos=[-1, 7])
    assert close(g[0][1], [(-0.8, 0.6), (-5.6, 4.2)]) and close(g[1][1], [(5.2, 8.6), (0.4, 12.2)])
    assert close(g[2][1], [(-4, 3), (2, 11)])
    assert close(pointing(g[3][1])[1], (-0.6, -0.8)) and close(pointing(g[4][1])[1], (0.6, 0.8))
    assert g[5][1]["angle"] == pytest.approx(ANG, abs=1e-12)
    assert is_text(g[5][1], "10", (-1, 7), 3.5, g[5][1]["angle"])


def test_linear_outside_form():
    g = lin(dir="h", p1=[0, 0], p2=[5, 0], pos=[2, 4])
    assert close(g[2][1], [(-6, 4), (11, 4)])
    assert close(pointing(g[3][1])[0], (0, 4)) and close(pointing(g[3][1])[1], (1, 0))
    assert close(pointing(g[4][1])[0], (5, 4)) and close(pointing(g[4][1])[1], (-1, 0))
    assert is_text(g[5][1], "5", (2.5, 4), 3.5, 0.0)


@pytest.mark.parametrize("length, inside", [(5.5, False), (5.6, True)])
def test_linear_form_threshold(length, inside):
    g = lin(dir="h", p1=[0, 0], p2=[length, 0], pos=[1, 5], style={"arrow": 2.5})
    assert close(g[2][1][0], (0, 5)) is inside


@pytest.mark.parametrize("p2, count", [((10, 7.5), 5), ((10, 7.0), 5), ((10, 6.9), 6)])
def test_linear_short_extension_is_left_out(p2, count):
    assert len(lin(dir="h", p1=[0, 0], p2=list(p2), pos=[3, 8])) == count


def test_linear_special_placements():
    on = lin(p1=[0, 0], p2=[10, 0], pos=[4, 0])
    assert [k for k, _ in on] == ["line", "solid", "solid", "text"]
    below = lin(dir="h", p1=[0, 0], p2=[10, 0], pos=[5, -6])
    assert close(below[0][1], [(0, -1), (0, -8)])
    capital = lin(dir="H", p1=[0, 0], p2=[6, 8], pos=[-1, 7])
    assert close(capital[2][1], [(-4, 3), (2, 11)])
    same = lin(p1=[2, 3], p2=[2, 3], pos=[5, 5])
    assert [k for k, _ in same] == ["line", "solid", "solid", "text"]
    assert close(same[0][1], [(2, 3), (2, 3)]) and close(same[1][1], [(2, 3)] * 3)
    assert same[3][1]["text"] == "0" and same[3][1]["angle"] == 0.0


# --- angular dimensions ----------------------------------------------------------------------

def angular(pos, p1=(10, 0), p2=(0, 5), **style):
    return annotate.graphics({"type": "dim", "kind": "angular", "c": [0, 0], "p1": list(p1),
                              "p2": list(p2), "pos": list(pos), "style": style})


def test_angular_first_arc():
    g = angular((12, 16))
    assert [k for k, _ in g] == ["line", "line", "line", "solid", "solid", "text"]
    assert close(g[0][1], [(11, 0), (22, 0)]) and close(g[1][1], [(0, 6), (0, 22)])
    arc = g[2][1]
    assert len(arc) == 49 and close(arc[0], (20, 0)) and close(arc[-1], (0, 20))
    assert close(np.degrees(np.arctan2(arc[1][1], arc[1][0])), 1.875)
    assert close(pointing(g[3][1])[1], (0, -1)) and close(pointing(g[4][1])[1], (-1, 0))
    c = 20 / math.sqrt(2)
    assert is_text(g[5][1], "90°", (c, c), 3.5, g[5][1]["angle"])
    assert g[5][1]["angle"] == pytest.approx(315) and g[5][1]["p"][0] > c


def test_angular_explement():
    g = angular((-12, -16))
    assert close(g[0][1], [(11, 0), (22, 0)]) and close(g[1][1], [(0, 6), (0, 22)])
    arc = g[2][1]
    assert close(arc[0], (0, 20)) and close(arc[-1], (20, 0)) and close(arc[16], (-20, 0))
    assert close(pointing(g[3][1])[1], (1, 0)) and close(pointing(g[4][1])[1], (0, 1))
    assert g[5][1]["text"] == "270°" and g[5][1]["angle"] == pytest.approx(-45)
    assert math.hypot(*g[5][1]["p"]) < 20


@pytest.mark.parametrize("pos", [(0, 20), (20, 0)])
def test_angular_on_a_leg(pos):
    arc = angular(pos)[2][1]
    assert close(arc[0], (20, 0)) and close(arc[-1], (0, 20))


def test_angular_leg_points_beyond_arc():
    assert len(angular((12, 16), p1=(30, 0))) == 5
    assert len(angular((12, 16), p1=(20, 0))) == 5


def test_angular_full_turn():
    g = angular((0, 20), p1=(10, 0), p2=(5, 0))
    assert close(g[0][1], [(11, 0), (22, 0)]) and close(g[1][1], [(6, 0), (22, 0)])
    arc = g[2][1]
    assert close(arc[0], (20, 0)) and close(arc[-1], (20, 0), 1e-9)
    assert close(pointing(g[3][1])[1], (0, -1)) and close(pointing(g[4][1])[1], (0, 1), 1e-9)
    assert g[5][1]["text"] == "360°" and g[5][1]["angle"] == pytest.approx(90)
    assert g[5][1]["p"][0] < -20


def test_angular_degenerate_and_style():
    g = angular((0, 0))
    assert [k for k, _ in g] == ["line", "solid", "solid", "text"]
    assert close(g[0][1], [(0, 0)] * 49) and close(g[1][1][0], (0, 0))
    g = angular((12, 16), ext_gap=0, ext_over=0)
    assert close(g[0][1], [(10, 0), (20, 0)])


# --- radius and diameter dimensions ----------------------------------------------------------

def radial(kind, pos, **style):
    return annotate.graphics({"type": "dim", "kind": kind, "c": [0, 0], "r": 10, "pos": list(pos),
                              "style": style})


def test_radius_inside():
    g = radial("radius", (3, 4))
    assert [k for k, _ in g] == ["line", "solid", "text"]
    assert close(g[0][1], [(0, 0), (6, 8)])
    assert close(pointing(g[1][1])[0], (6, 8)) and close(pointing(g[1][1])[1], (0.6, 0.8))
    assert is_text(g[2][1], "R10", (3, 4), 3.5, g[2][1]["angle"])
    assert g[2][1]["angle"] == pytest.approx(ANG, abs=1e-12)
    back = radial("radius", (-3, -4))
    assert close(back[0][1], [(0, 0), (-6, -8)]) and back[2][1]["angle"] == pytest.approx(ANG)


def test_diameter_inside():
    g = radial("diameter", (3, 4))
    assert [k for k, _ in g] == ["line", "solid", "solid", "text"]
    assert close(g[0][1], [(-6, -8), (6, 8)])
    assert close(pointing(g[1][1])[0], (6, 8)) and close(pointing(g[1][1])[1], (0.6, 0.8))
    assert close(pointing(g[2][1])[0], (-6, -8)) and close(pointing(g[2][1])[1], (-0.6, -0.8))
    assert is_text(g[3][1], "\u230020", (0, 0), 3.5, g[3][1]["angle"])


def test_radial_edges():
    assert len(radial("radius", (6, 8))) == 3
    g = radial("radius", (0, 0))
    assert close(g[0][1], [(0, 0), (10, 0)]) and is_text(g[2][1], "R10", (5, 0), 3.5, 0.0)
    assert len(radial("weird", (3, 4))) == 4


def test_radius_outside():
    g = radial("radius", (20, 0))
    tw = annotate.text_width("R10", 3.5)
    assert [k for k, _ in g] == ["line", "solid", "line", "text"]
    assert close(g[0][1], [(0, 0), (20, 0)])
    assert close(pointing(g[1][1])[0], (10, 0)) and close(pointing(g[1][1])[1], (1, 0))
    assert close(g[2][1], [(20, 0), (22 + tw, 0)])
    assert is_text(g[3][1], "R10", (21 + tw / 2, 0), 3.5, 0)


def test_diameter_outside():
    g = radial("diameter", (-20, 0))
    tw = annotate.text_width("\u230020", 3.5)
    assert close(g[0][1], [(-10, 0), (-20, 0)])
    assert close(pointing(g[1][1])[0], (-10, 0)) and close(pointing(g[1][1])[1], (1, 0))
    assert close(g[2][1], [(-20, 0), (-22 - tw, 0)])
    assert is_text(g[3][1], "\u230020", (-21 - tw / 2, 0), 3.5, 0)


@pytest.mark.parametrize("pos", [(0, 20), (0, -20)])
def test_radial_shoulder_above_and_below_runs_right(pos):
    shoulder = radial("radius", pos)[2][1]
    assert shoulder[1][0] > shoulder[0][0]


def test_radial_gap_zero():
    g = radial("radius", (20, 0), gap=0)
    assert close(g[2][1][1][0] - 20, annotate.text_width("R10", 3.5))


# --- leaders ---------------------------------------------------------------------------------

def leader(pts, **kw):
    return annotate.graphics({"type": "leader", "pts": pts, **kw})


def test_leader_to_the_right():
    g = leader([[0, 0], [10, 10]], text="NOTE")
    assert [k for k, _ in g] == ["line", "solid", "line", "text"]
    assert close(g[0][1], [(0, 0), (10, 10)])
    tip, d = pointing(g[1][1])
    assert close(tip, (0, 0)) and close(d, (-math.sqrt(0.5), -math.sqrt(0.5)))
    assert close(g[2][1], [(10, 10), (13, 10)])
    assert g[3][1] == {"type": "text", "p": [14.0, 8.775], "text": "NOTE", "h": 3.5, "angle": 0.0,
                       "align": "left"}


@pytest.mark.parametrize("pts, shoulder, p, align", [
    ([[10, 10], [0, 0]], [(0, 0), (-3, 0)], [-4.0, -1.225], "right"),
    ([[0, 0], [5, 5], [5, 10]], [(5, 10), (8, 10)], [9.0, 8.775], "left"),
    ([[0, 0], [5, 5], [3, 5]], [(3, 5), (0, 5)], [-1.0, 3.775], "right"),
])
def test_leader_sides(pts, shoulder, p, align):
    g = leader(pts, text="A")
    assert close(g[2][1], shoulder) and close(g[3][1]["p"], p) and g[3][1]["align"] == align


def test_leader_texts_and_style():
    assert leader([[1, 1]], text="X") == [] and leader([], text="X") == []
    assert leader([[0, 0], [1, 1]])[3][1]["text"] == ""
    assert leader([[0, 0], [1, 1]], text=42)[3][1]["text"] == "42"
    g = leader([[0, 0], [1, 1]], text="A", style={"gap": 0})
    assert close(g[3][1]["p"][0], 4.0)
    g = leader([[0, 0], [1, 1]], text="A", style={"arrow": 5.0})
    assert close(g[2][1], [(1, 1), (6, 1)]) and close(g[3][1]["p"][0], 7.0)
    g = leader([[0, 0], [0, 0], [2, 0]])
    assert close(g[1][1], [(0, 0)] * 3)


# --- hatch loop area -------------------------------------------------------------------------

def square(x0, y0, s, first=0, cw=False):
    q = [[x0, y0], [x0 + s, y0], [x0 + s, y0 + s], [x0, y0 + s]]
    if cw:
        q = q[::-1]
    return q[first:] + q[:first]


@pytest.mark.parametrize("loops, want", [
    ([], 0.0),
    ([square(0, 0, 10)], 100.0),
    ([square(0, 0, 10, cw=True)], 100.0),
    ([square(0, 0, 10), square(3, 3, 4)], 84.0),
    ([square(3, 3, 4, cw=True), square(0, 0, 10)], 84.0),
    ([square(0, 0, 10), square(3, 3, 4), square(4, 4, 2, cw=True)], 88.0),
    ([square(0, 0, 10), square(20, 0, 10)], 200.0),
    ([square(0, 0, 10), square(5, 5, 10, first=2)], 200.0),
    ([square(0, 0, 10), square(5, 5, 10)], 0.0),
    ([square(0, 0, 10), [[20, 20], [30, 30]]], 100.0),
    ([[[0, 0], [4, 0], [0, 3]]], 6.0),
    ([square(0, 0, 10), [], square(3, 3, 4)], 84.0),
    ([[]], 0.0),
])
def test_loops_area(loops, want):
    assert annotate.loops_area(loops) == pytest.approx(want, abs=1e-12)
    assert annotate.loops_area(loops=loops) == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("loops, k, want", [
    # the outline's own area beyond the floats, the hatch's within: was inf, and nan where
    # the hole's area left them too
    ([square(0, 0, 1.25), square(0.0625, 0.0625, 0.875)], 512, math.ldexp(0.796875, 1024)),
    ([square(0, 0, 1.25), square(0.0625, 0.0625, 1.125)], 512, math.ldexp(0.296875, 1024)),
    ([square(0, 0, 10), square(3, 3, 4)], 520, math.inf),
    ([square(0, 0, 10), square(3, 3, 4), square(4, 4, 2, cw=True)], 500, math.ldexp(88.0, 1000)),
])
def test_the_area_of_far_loops_is_their_area_near_scaled(loops, k, want):
    with np.errstate(all="raise"):
        got = annotate.loops_area([np.ldexp(q, k).tolist() for q in loops])
    assert got == pytest.approx(want, rel=1e-12)


# --- hatch pattern lines ---------------------------------------------------------------------

SQ = square(0, 0, 10)
HOLE = square(4, 4, 2)


def hatch(**kw):
    return annotate.hatch_lines({"type": "hatch", **kw})


def pieces(g, nd=None):
    return [(np.asarray(d, float) if nd is None else np.round(np.asarray(d, float), nd)).tolist()
            for _, d in g]


@pytest.mark.parametrize("kw", [{}, {"loops": []}, {"loops": [[[0, 0], [1, 1]], [[2, 2]]]}])
@pytest.mark.parametrize("pattern", list(annotate.PATTERNS))
def test_hatch_without_loops(kw, pattern):
    assert hatch(pattern=pattern, **kw) == []


def _area(q):
    q = np.asarray(q, float)
    return 0.5 * float(np.dot(q[:, 0], np.roll(q[:, 1], -1)) - np.dot(q[:, 1], np.roll(q[:, 0], -1)))


@pytest.mark.parametrize("loops, area", [
    ([SQ, HOLE], 96.0),                                          # an island
    ([SQ, HOLE, square(4.5, 4.5, 1)], 97.0),                     # an island in the island
    ([square(0, 0, 4), square(2, 2, 4)], 24.0),                  # two overlapping squares
    ([SQ, [[5, -2], [12, 5], [5, 12], [-2, 5]]], 34.0),          # edges that cross
], ids=["island", "nested", "overlap", "crossing"])
def test_hatch_solid_fills_the_even_odd_region(loops, area):
    g = hatch(loops=loops, pattern="solid", scale=-3, angle=20)
    assert g and all(k == "fill" for k, _ in g)
    # convex pieces, counter-clockwise, that tile the region inside an odd number of loops
    assert all(_area(q) > 0 for _k, q in g)
    rng = np.random.default_rng(5)
    X = rng.uniform(-3, 13, (20000, 2))
    want = annotate._inside_count([np.asarray(lp, float) for lp in loops], X[:, 0], X[:, 1]) % 2
    got = sum(annotate._inside_count([q], X[:, 0], X[:, 1]) for _k, q in g)
    assert np.array_equal(got, want)
    assert sum(_area(q) for _k, q in g) == pytest.approx(area, abs=1e-9)


def test_hatch_solid_of_apart_loops_fills_each():
    g = hatch(loops=[SQ, square(20, 0, 2)], pattern="solid")
    assert [k for k, _ in g] == ["fill", "fill"]
    assert close(g[0][1], SQ + [SQ[0]]) and close(g[1][1], square(20, 0, 2) + [[20, 0]])


@pytest.mark.parametrize("kw, want", [
    ({"pattern": "horizontal"}, [[[0, 2.5], [10, 2.5]], [[0, 5], [10, 5]], [[0, 7.5], [10, 7.5]]]),
    ({"pattern": "horizontal", "angle": 90},
     [[[7.5, 0], [7.5, 10]], [[5, 0], [5, 10]], [[2.5, 0], [2.5, 10]]]),
    ({"pattern": "horizontal", "scale": 2}, [[[0, 5], [10, 5]]]),
    ({"pattern": "horizontal", "scale": 0}, None),
    ({"pattern": "horizontal", "scale": None, "angle": None}, None),
    ({"pattern": "horizontal", "scale": -1}, None),
])
def test_hatch_horizontal(kw, want):
    g = hatch(loops=[SQ], **kw)
    want = want or pieces(hatch(loops=[SQ], pattern="horizontal"))
    assert [k for k, _ in g] == ["line"] * len(want) and close(pieces(g), want, 1e-12)


@pytest.mark.parametrize("loops", [[SQ, HOLE], [square(0, 0, 10, cw=True), HOLE],
                                   [HOLE, square(0, 0, 10, cw=True)]])
def test_hatch_hole_stays_clear(loops):
    g = hatch(loops=loops, pattern="horizontal")
    assert close(pieces(g), [[[0, 2.5], [10, 2.5]], [[0, 5], [4, 5]], [[6, 5], [10, 5]],
                             [[0, 7.5], [10, 7.5]]], 1e-12)


def test_hatch_lines_pattern():
    g = hatch(loops=[SQ])
    r = 3 * math.sqrt(2)
    want = [[[2 * r, 0], [10, 10 - 2 * r]], [[r, 0], [10, 10 - r]], [[0, 0], [10, 10]],
            [[0, r], [10 - r, 10]], [[0, 2 * r], [10 - 2 * r, 10]]]
    assert close(pieces(g), want, 1e-12)
    assert close(pieces(hatch(loops=[SQ], pattern="no such")), want, 1e-12)


def test_hatch_cross_and_steel():
    lines = hatch(loops=[SQ])
    cross = hatch(loops=[SQ], pattern="cross")
    assert close(pieces(cross[:len(lines)]), pieces(lines))
    d = np.diff(np.asarray(cross[-1][1]), axis=0)[0]
    assert close(d / np.hypot(*d), (-math.sqrt(0.5), math.sqrt(0.5)))
    steel = hatch(loops=[SQ], pattern="steel")
    n = np.array([-math.sqrt(0.5), math.sqrt(0.5)])
    offsets = sorted({round(float(np.asarray(d)[0] @ n), 9) + 0.0 for _, d in steel})
    gaps = np.round(np.diff(offsets), 9)
    assert set(gaps) == {0.8, 2.2}


def test_hatch_dots():
    g = hatch(loops=[SQ], pattern="dots", angle=30)
    want = [[[x, y], [x + 0.05, y]] for x in (0, 2.5, 5, 7.5) for y in (0, 2.5, 5, 7.5)]
    assert close(pieces(g), want, 1e-12)
    holed = hatch(loops=[SQ, square(4, 4, 2)], pattern="dots")
    assert len(holed) == 15 and [[5, 5], [5.05, 5]] not in pieces(holed, 9)
    assert close(pieces(hatch(loops=[SQ], pattern="dots", scale=-1)), want, 1e-12)


def test_hatch_line_count_is_bounded():
    big = square(0, 0, 400)
    g = hatch(loops=[big], scale=0.001)
    assert 0 < len(g) <= annotate.MAX_HATCH_LINES
    spacing = abs(float(np.asarray(g[1][1])[0] @ [-math.sqrt(0.5), math.sqrt(0.5)]) -
                  float(np.asarray(g[0][1])[0] @ [-math.sqrt(0.5), math.sqrt(0.5)]))
    assert spacing >= 400 * math.sqrt(2) / annotate.MAX_HATCH_LINES
    covered = sum(np.hypot(*np.diff(np.asarray(d), axis=0)[0]) for _, d in g)
    assert covered == pytest.approx(400 * 400 / spacing, rel=0.01)
    dots = hatch(loops=[big], pattern="dots", scale=0.001)
    assert 0.5 * annotate.MAX_HATCH_DOTS < len(dots) <= annotate.MAX_HATCH_DOTS
    assert hatch(loops=[big], pattern="steel", scale=1e-9)
    within = hatch(loops=[SQ], scale=0.02)  # below the bound: spacing 0.06 as asked
    assert len(within) == 2 * int(math.sqrt(50) / 0.06) + 1


def star(rng, cx, cy, r0, n):
    angles = np.sort(rng.uniform(0, 2 * math.pi, n))
    radii = rng.uniform(0.4 * r0, r0, n)
    return np.column_stack((cx + radii * np.cos(angles), cy + radii * np.sin(angles))).tolist()


def crosses(p, q, a, b):
    """Whether segments p-q and a-b cross at interior points of both."""
    r, s = np.subtract(q, p), np.subtract(b, a)
    den = r[0] * s[1] - r[1] * s[0]
    if abs(den) < 1e-12:
        return False
    w = np.subtract(a, p)
    t = (w[0] * s[1] - w[1] * s[0]) / den
    u = (w[0] * r[1] - w[1] * r[0]) / den
    return 1e-7 < t < 1 - 1e-7 and 1e-7 < u < 1 - 1e-7


def test_hatch_on_random_outlines_with_holes():
    rng = np.random.default_rng(4711)
    checked = 0
    for _ in range(12):
        loops = [star(rng, 0, 0, 30, int(rng.integers(5, 12)))]
        for _ in range(int(rng.integers(1, 4))):
            loops.append(star(rng, *rng.uniform(-8, 8, 2), 6, int(rng.integers(3, 7))))
        e = {"type": "hatch", "loops": loops, "pattern": str(rng.choice(["lines", "cross", "dense"])),
             "scale": float(rng.uniform(0.5, 2)), "angle": float(rng.uniform(0, 180))}
        before = copy.deepcopy(e)
        g = annotate.hatch_lines(e)
        assert e == before and g
        edges = [(q[i], q[(i + 1) % len(q)]) for q in loops for i in range(len(q))]
        for kind, (p, q) in g:
            mid = (np.asarray(p) + np.asarray(q)) / 2
            assert sum(geom.inside_poly(loop, mid) for loop in loops) % 2 == 1
            assert not any(crosses(p, q, a, b) for a, b in edges)
            checked += 1
    assert checked > 200


def test_dots_on_random_outlines_lie_inside():
    rng = np.random.default_rng(17)
    loops = [star(rng, 0, 0, 20, 9), star(rng, 2, 1, 5, 5)]
    g = hatch(loops=loops, pattern="dots")
    assert g
    for _, (p, _q) in g:
        assert sum(geom.inside_poly(loop, p) for loop in loops) % 2 == 1


@pytest.mark.parametrize("pattern, angle", [("lines", 0.0), ("cross", 30.0), ("dots", 0.0)])
def test_a_hatch_far_out_draws_what_it_draws_near(pattern, angle):
    # an outline larger than 1e154: the crossings' products left the floats and the hatch
    # drew no line at all (nor a dot)
    square, hole = [[0, 0], [8, 0], [8, 8], [0, 8]], [[1.7, 2.1], [4.3, 2.6], [3.9, 4.8]]

    def drawn(k):
        return hatch(loops=[np.ldexp(square, k).tolist(), np.ldexp(hole, k).tolist()],
                     pattern=pattern, scale=math.ldexp(1.0, k), angle=angle)

    near = drawn(0)
    with np.errstate(all="raise"):
        far = drawn(996)
    assert len(near) == len(far) > 3
    assert all(np.allclose(np.ldexp(q, -996), p, rtol=0, atol=1e-12)
               for (_, p), (_, q) in zip(near, far))



@pytest.mark.parametrize("pattern, k, scale", [
    ("dots", 996, 0.01),    # more dots than the bound far out: the grid's area left the floats
    ("lines", 1020, 1.0),   # an outline wider than the floats reach: its box's sides left them
    ("cross", 1020, 0.5),
    ("dots", 1020, 0.01),
])
def test_a_hatch_beyond_the_plain_range_draws_what_it_draws_near(pattern, k, scale):
    square = [[-12.3, -11.1], [12.2, -11.9], [11.7, 12.4], [-11.8, 11.6]]
    hole = [[1.7, 2.1], [4.3, 2.6], [3.9, 4.8]]

    def drawn(k):
        return hatch(loops=[np.ldexp(square, k).tolist(), np.ldexp(hole, k).tolist()],
                     pattern=pattern, scale=math.ldexp(scale, k))

    near = drawn(0)
    with np.errstate(all="raise"):
        far = drawn(k)
    assert len(near) == len(far) > 3
    assert all(np.allclose(np.ldexp(q, -k), p, rtol=0, atol=1e-12)
               for (_, p), (_, q) in zip(near, far))


@pytest.mark.parametrize("pattern, scale, like", [
    # finer than the floats can divide: raised to the bound as 1e-300 is (the hatch raised
    # OverflowError and was not drawn)
    ("lines", 5e-324, 1e-300),
    ("steel", 1e-310, 1e-300),
    # coarser than the drawing: the line through the centre, as at 100 (none was drawn: the
    # products of the lines far off underflowed the crossings)
    ("lines", 1e200, 100.0),
    ("cross", 1.7976931348623157e308, 100.0),
])
def test_a_hatch_scale_beyond_the_plain_range(pattern, scale, like):
    with np.errstate(all="raise"):
        got = hatch(loops=[SQ, HOLE], pattern=pattern, scale=scale)
    assert got and pieces(got) == pieces(hatch(loops=[SQ, HOLE], pattern=pattern, scale=like))


@pytest.mark.parametrize("scale", [1e200, 1e308])
def test_dots_a_step_wider_than_the_outline_apart_are_its_corner(scale):
    # a step beyond the floats (2.5 x 1e308) made the grid's count nan: no dot was drawn
    with np.errstate(all="raise"):
        got = hatch(loops=[SQ, HOLE], pattern="dots", scale=scale)
    assert pieces(got) == [[[0, 0], [0.05 * scale, 0]]]

# --- module loading --------------------------------------------------------------------------

def test_modules_load_lazily():
    script = (
        "import json, sys\n"
        "import qorvane.draft.geom as g\n"
        "a = [m in sys.modules for m in ('qorvane.draft.annotate', 'qorvane.letterface')]\n"
        "import qorvane.draft.annotate as an\n"
        "b = 'qorvane.letterface' in sys.modules\n"
        "an.fmt(1.0); an.dim_value({'type': 'dim', 'p1': [0, 0], 'p2': [1, 0]})\n"
        "c = 'qorvane.letterface' in sys.modules\n"
        "g.bbox({'type': 'text', 'p': [0, 0], 'text': 'A'})\n"
        "print(json.dumps([a, b, c, 'qorvane.letterface' in sys.modules]))\n")
    out = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True, text=True,
                         check=True)
    assert json.loads(out.stdout) == [[False, False], False, False, True]
