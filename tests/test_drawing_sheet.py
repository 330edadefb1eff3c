"""The drawing sheet: module tables, value texts, the item store and every primitive."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest
from numpy.testing import assert_allclose

from qorvane import drawing as D
from qorvane import letterface
from tests._support import ROOT


def W(s, h=D.TEXT_H):
    return D._text_width(s, h)


def lines(sheet):
    return [P for P, _style in sheet.lines]


# ---- tables and value texts ---------------------------------------------------------------

def test_tables():
    with pytest.raises(ValueError, match=r"^unknown sheet size 'A5' \(use A4, A3, A2, A1, A0\)$"):
        D.Sheet("A5")


@pytest.mark.parametrize("size, width, height", [
    ("A4", 297, 210), ("A3", 420, 297), ("A2", 594, 420), ("A1", 841, 594), ("A0", 1189, 841)])
def test_a_sheet_is_its_size_in_landscape_millimetres(size, width, height):
    sheet = D.Sheet(size)
    assert (sheet.size, sheet.w, sheet.h) == (size, width, height)


@pytest.mark.parametrize("v, text", [
    (2.675, "2.67"), (10.005, "10.01"), (-0.004, "0"), (-0.0, "0"), (0.0, "0"), (-0.006, "-0.01"),
    (12.5, "12.5"), (100, "100"), (100.0, "100"), (3.10, "3.1"), (1 / 3, "0.33"), (1e6, "1000000"),
    (np.float64(25.4), "25.4"), (math.inf, "inf")])
def test_fmt_mm(v, text):
    assert D.fmt_mm(v) == text


@pytest.mark.parametrize("scale, mag, text", [
    ((1, 1), 1.0, "1:1"), ((2, 1), 1.0, "2:1"), ((1, 2), 2.5, "5:4"), ((1, 2), 5, "5:2"),
    ((1, 5), 2, "2:5"), ((1, 2), 0.4, "1:5"), ((1, 20), 1 / 3, "1:60"), ((1, 1000), 1.5, "1:667"),
    ((1, 500), 2.5, "1:200"), ((5, 1), 20, "100:1"), ((2, 4), 1.0, "1:2"), ((2.9, 1), 1.0, "2:1")])
def test_scale_text(scale, mag, text):
    assert D.scale_text(scale, mag) == text


def test_scale_text_errors():
    with pytest.raises(ZeroDivisionError):
        D.scale_text((1, 0))
    with pytest.raises(ValueError):
        D.scale_text((1, 1), math.nan)


@pytest.mark.parametrize("extent, room, scale", [
    ((400, 200), (250, 170), (1, 2)), ((10, 5), (250, 170), (20, 1)),
    ((5, 3.4), (250, 170), (50, 1)), ((0, 0), (250, 170), (50, 1)),
    ((1e7, 1), (250, 170), (1, 1000)), ((math.nan, 1), (250, 170), (1, 1000))])
def test_choose_scale(extent, room, scale):
    assert D.choose_scale(extent, room) == scale


def test_text_width():
    assert W("") == 0.0
    assert W("M20", 7.0) == pytest.approx(2 * W("M20", 3.5))
    assert W("A\nB") == pytest.approx(W("A") + W("\n") + W("B"))
    assert W("⌀20") == letterface.width("⌀20", 3.5)


def test_import_loads_no_matplotlib():
    script = ("import sys, json; import qorvane.drawing; "
              "print(json.dumps([m for m in sys.modules if m.split('.')[0] == 'matplotlib']))")
    out = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True, text=True,
                         check=True)
    assert json.loads(out.stdout) == []


# ---- the item store -----------------------------------------------------------------------

def test_new_sheet():
    s = D.Sheet("A3")
    assert (s.size, s.w, s.h) == ("A3", 420.0, 297.0)
    assert s.lines == s.texts == s.solids == s.groups == [] and s.views == s.dim_items == {}
    assert not hasattr(s, "scale")


def test_unknown_size():
    with pytest.raises(ValueError) as e:
        D.Sheet("a3")
    assert str(e.value) == "unknown sheet size 'a3' (use A4, A3, A2, A1, A0)"


def test_mark_since_line_text():
    s = D.Sheet("A4")
    assert s.mark() == (0, 0, 0)
    s.line([(1, 1)])
    s.line([])
    assert s.lines == []
    s.line([(0, 0), (10, 0)])
    s.text("A", 10, 20)
    s.text("B", 1, 2, 2.5, 90, "left")
    D._arrow(s, (0, 0), (1, 0))
    assert s.since((0, 0, 0)) == (0, 1, 0, 2, 0, 1)
    P, style = s.lines[0]
    assert P.dtype == np.float64 and P.shape == (2, 2) and style == "thin"
    assert s.texts[0] == ("A", 10.0, 20.0, 3.5, 0.0, "center")
    with pytest.raises(ValueError):
        s.text("C", "x", 0)
    assert len(s.texts) == 2


@pytest.mark.parametrize("align, angle, x0", [
    ("center", 0, lambda w: 99 - w / 2), ("right", 0, lambda w: 99 - w), ("left", 0, lambda w: 99),
    ("left", 90, lambda w: 99)])
def test_close_group_box(align, angle, x0):
    s = D.Sheet("A3")
    m = s.mark()
    s.text("12.5", 100, 50, 3.5, angle, align)
    s.close_group("dim:a", m, tip=np.array([1, 2]))
    w = W("12.5")
    g = s.groups[0]
    assert g["key"] == "dim:a" and g["span"] == (0, 0, 0, 1, 0, 0) and g["tip"] == [1.0, 2.0]
    assert_allclose(g["box"], (x0(w), 47.25, x0(w) + w + 2, 52.75))
    assert list(g) == ["key", "span", "box", "tip"]


def test_close_group_without_texts_and_bad_tip():
    s = D.Sheet("A3")
    m = s.mark()
    s.line([(0, 0), (1, 1)])
    D._arrow(s, (0, 0), (1, 0))
    s.close_group("x", m)
    assert s.groups == []
    s.text("A", 0, 0)
    with pytest.raises(IndexError):
        s.close_group("x", m, tip=[1])
    assert s.groups == []
    s.close_group("x", m)
    assert s.groups[0]["tip"] is None


def test_items_bbox_and_distance():
    s = D.Sheet("A3")
    assert s.items_bbox((0, 0, 0, 0, 0, 0)) is None
    s.text("AB", 100, 50, 3.5, 0, "left")
    w = W("AB")
    lo, hi = s.items_bbox(s.since((0, 0, 0)))
    assert_allclose([*lo, *hi], [100 - w / 2, 48.25, 100 + w / 2, 51.75])
    assert s.items_distance((0, 0, 0, 1, 0, 0), (100, 51)) == 0.0
    assert s.items_distance((0, 0, 0, 1, 0, 0), (100, 53.75)) == pytest.approx(2.0)
    m = s.mark()
    s.line([(0, 0), (10, 0), (10, 10)])
    s.line([(20, 20), (20, 20)])
    span = s.since(m)
    assert s.items_distance(span, (5, 0)) == 0.0
    assert s.items_distance(span, (13, 5)) == pytest.approx(3.0)
    assert s.items_distance(span, (23, 24)) == pytest.approx(min(5.0, math.hypot(13, 14)))
    m = s.mark()
    D._arrow(s, (0, 0), (1, 0))
    assert s.items_distance(s.since(m), (0, 0)) == math.inf
    assert_allclose(np.concatenate(s.items_bbox(s.since(m))), [-3, -0.54, 0, 0.54])


# ---- arrowheads and linear dimensions -----------------------------------------------------

def test_arrow():
    s = D.Sheet("A4")
    D._arrow(s, (0, 0), (0, 2))
    assert_allclose(s.solids[0], [(0, 0), (-0.54, -3), (0.54, -3)])
    D._arrow(s, (0, 0), (0, 0))
    assert len(s.solids) == 1


def dim(p1, p2, direction, offset, **kw):
    s = D.Sheet("A3")
    D.linear_dimension(s, p1, p2, direction, offset, kw.pop("value", 30.0), **kw)
    return s


def test_linear_dimension_worked():
    s = dim((10, 20), (40, 25), "h", 10)
    assert_allclose(lines(s), [[(10, 21), (10, 37)], [(40, 26), (40, 37)], [(10, 35), (40, 35)]])
    assert_allclose(s.solids[0], [(10, 35), (13, 34.46), (13, 35.54)])
    assert_allclose(s.solids[1][0], (40, 35))
    assert s.solids[1][1][0] == pytest.approx(37)
    assert s.texts == [("30", 25.0, pytest.approx(37.55), 3.5, 0.0, "center")]
    assert all(style == "thin" for _P, style in s.lines)


@pytest.mark.parametrize("p1, p2, direction, offset, dim_line, mid, ang", [
    ((10, 20), (40, 25), "h", -10, [(10, 10), (40, 10)], (25, 12.55), 0.0),
    ((0, 0), (0, 50), "v", 15, [(15, 0), (15, 50)], (12.45, 25), 90.0),
    ((40, 0), (0, 0), "aligned", 10, [(40, -10), (0, -10)], (20, -7.45), 0.0),
    ((0, 50), (0, 0), "aligned", 10, [(10, 50), (10, 0)], (7.45, 25), 90.0),
])
def test_linear_dimension_sides(p1, p2, direction, offset, dim_line, mid, ang):
    s = dim(p1, p2, direction, offset)
    assert_allclose(lines(s)[-1], dim_line, atol=1e-12)
    _label, x, y, _h, a, _align = s.texts[0]
    assert_allclose((x, y), mid, atol=1e-12)
    assert a == pytest.approx(ang)


def test_linear_dimension_negative_offset_extension_lines():
    s = dim((10, 20), (40, 25), "h", -10)
    assert_allclose(lines(s)[:2], [[(10, 19), (10, 8)], [(40, 24), (40, 8)]])


def test_linear_dimension_zero_offset_and_short_and_coincident():
    s = dim((0, 0), (30, 5), "h", 0)
    assert len(s.lines) == 2  # the farther point gets no extension line
    s = dim((0, 0), (4, 0), "h", 10)
    assert len(s.solids) == 2 and s.texts[0][1] == pytest.approx(2.0)
    s = dim((5, 5), (5, 5), "aligned", 10)
    assert len(s.lines) == 1 and s.solids == []
    assert s.texts[0][1:3] == (5.0, 5.0) and s.texts[0][4] == 0.0


def test_linear_dimension_label_and_tolerances():
    s = dim((0, 0), (30, 0), "h", 10, prefix="⌀", value=20.0)
    assert s.texts[0][0] == "⌀20"
    s = dim((0, 0), (30, 0), "h", 10, prefix="⌀", text="A/F 13")
    assert s.texts[0][0] == "A/F 13"
    s = dim((0, 0), (30, 0), "h", 10, tol=("+0.1", -0.2))
    label, up, low = s.texts
    wt = max(W("+0.1", 2.45), W("-0.2", 2.45))
    w = W("30")
    assert label[1] == pytest.approx(15 - (wt + 1) / 2)
    assert up[:2] == ("+0.1", pytest.approx(label[1] + w / 2 + 1))
    assert up[2] == pytest.approx(label[2] + 1.575) and low[2] == pytest.approx(label[2] - 1.575)
    assert low[0] == "-0.2" and up[3] == low[3] == pytest.approx(2.45) and up[5] == "left"


@pytest.mark.parametrize("deg, ang", [
    (90.00005, 90.00005), (90.0002, -89.9998), (-90.0, 90.0), (180.0, 0.0), (-45.0, -45.0)])
def test_reading_angle(deg, ang):
    a = math.radians(deg)
    s = dim((0, 0), (100 * math.cos(a), 100 * math.sin(a)), "aligned", 5)
    assert s.texts[0][4] == pytest.approx(ang, abs=1e-9)


@pytest.mark.parametrize("b, overlap", [((1, 0, 2, 1), True), ((1.01, 0, 2, 1), False),
                                        ((0.5, 0.5, 3, 3), True), ((0, 1.5, 1, 2), False)])
def test_boxes_overlap(b, overlap):
    assert D._boxes_overlap((0, 0, 1, 1), b) is overlap
    assert D._boxes_overlap(b, (0, 0, 1, 1)) is overlap


# ---- diameter dimensions and leader notes -------------------------------------------------

def test_diameter_worked():
    s = D.Sheet("A3")
    D.diameter_dimension(s, (100, 100), 10, 20.0)
    assert_allclose(lines(s)[0], [(107.0711, 107.0711), (112.7279, 112.7279), (118.7279, 112.7279)],
                    atol=1e-4)
    label, x, y, h, ang, align = s.texts[0]
    assert (label, align) == ("⌀20", "left")
    assert_allclose((x, y), (119.7279, 115.2779), atol=1e-4)
    u = np.array([1, 1]) / math.sqrt(2)
    assert_allclose(s.solids[0][0], (100, 100) + 10 * u)
    assert_allclose(s.solids[0][0] - s.solids[0][1:].mean(axis=0), -3 * u)


def test_diameter_avoid_records_boxes():
    s = D.Sheet("A3")
    avoid = []
    D.diameter_dimension(s, (100, 100), 10, 20.0, avoid=avoid)
    assert len(avoid) == 3
    w = W("⌀20")
    assert_allclose(avoid[0], (119.7279, 112.7279, 119.7279 + w, 117.8279), atol=1e-4)
    assert_allclose(avoid[1], (106.5711, 106.5711, 113.2279, 113.2279), atol=1e-4)


def placed_angle(sheet):
    P = lines(sheet)[-1]
    d = P[1] - P[0]
    return round(math.degrees(math.atan2(d[1], d[0])), 6), round(float(np.hypot(*d)), 6)


def test_diameter_search_order():
    s = D.Sheet("A3")
    first = []
    D.diameter_dimension(D.Sheet("A3"), (100, 100), 10, 20.0, avoid=first)
    touching = (first[0][2], first[0][1] - 5, first[0][2] + 5, first[0][1])  # shares one corner
    avoid = [touching]
    D.diameter_dimension(s, (100, 100), 10, 20.0, avoid=avoid)
    assert placed_angle(s) == (65.0, 8.0)
    assert len(avoid) == 4


def test_diameter_no_fit_and_radius_and_left():
    s = D.Sheet("A3")
    avoid = [(-1e9, -1e9, 1e9, 1e9)]
    D.diameter_dimension(s, (100, 100), 10, 6.0, radius=True, avoid=avoid)
    assert avoid == [(-1e9, -1e9, 1e9, 1e9)]
    assert placed_angle(s) == (45.0, 8.0) and s.texts[0][0] == "R6"
    s = D.Sheet("A3")
    D.diameter_dimension(s, (100, 100), 10, 8.0, 180.0, prefix="4× ")
    label, x, _y, _h, _a, align = s.texts[0]
    assert (label, align) == ("4× ⌀8", "right") and x == pytest.approx(100 - 10 - 8 - 6 - 1)
    s = D.Sheet("A3")
    D.diameter_dimension(s, (100, 100), 10, 8.0, 90.0)
    assert s.texts[0][5] == "left"


KNEE0 = np.array([100.0, 100.0]) + 18 / math.sqrt(2)  # at 45 degrees, 8 mm out of r 10


@pytest.mark.parametrize("target, knee", [
    (None, None),                          # move (0, 0)
    ((132.7279, 95.0), (132.7279, 95.0)),  # dragged freely, not tested against avoid
    ((100.0, 105.0), (100.0, 113.0)),      # too close: kept 3 mm outside the circle
    ((100.0, 100.0), None),                # onto the centre: ignored
])
def test_diameter_move(target, knee):
    s0 = D.Sheet("A3")
    D.diameter_dimension(s0, (100, 100), 10, 20.0)
    move = (0, 0) if target is None else tuple(np.array(target) - KNEE0)
    s = D.Sheet("A3")
    avoid = [(0, 0, 1, 1)]
    D.diameter_dimension(s, (100, 100), 10, 20.0, avoid=avoid, move=move)
    if knee is None:
        assert_allclose(lines(s)[0], lines(s0)[0], atol=1e-6)
        return
    assert_allclose(lines(s)[0][1], knee, atol=1e-6)
    assert np.hypot(*(lines(s)[0][0] - (100, 100))) == pytest.approx(10)
    assert len(avoid) == 4 and avoid[3][1] == pytest.approx(lines(s)[0][1][1] - 0.5)  # moved shoulder


def test_leader_note_worked():
    s = D.Sheet("A3")
    D.leader_note(s, (50, 50), "M6\nthrough\n6H", 10, 5)
    w = max(W(t) for t in ("M6", "through", "6H"))
    assert_allclose(lines(s)[0], [(50, 50), (60, 55), (62 + w, 55)])
    assert [t[0] for t in s.texts] == ["M6", "through", "6H"]
    assert {t[1] for t in s.texts} == {61.0}
    assert s.texts[2][2] == pytest.approx(57.55) and s.texts[0][2] == pytest.approx(68.05)
    assert_allclose(s.solids[0][0], (50, 50))
    s = D.Sheet("A3")
    D.leader_note(s, (50, 50), "", -10, 5)
    assert s.texts == [("", 39.0, pytest.approx(57.55), 3.5, 0.0, "right")]
    assert lines(s)[0][2][0] == pytest.approx(38.0)
    s = D.Sheet("A3")
    D.leader_note(s, (50, 50), 7, 0, 0)  # no length: no arrowhead to orient
    assert s.solids == [] and s.texts[0][0] == "7"


# ---- ruled tables, tables and notes ------------------------------------------------------

@pytest.mark.parametrize("title, rows, n_lines, n_texts, height", [
    ("", [["a", 1, 2.0], ["bb", 3, 4]], 5, 9, 18.0),
    ("Holes", [["a", 1, 2.0], ["bb", 3, 4]], 6, 10, 24.0),
    (None, [], 3, 3, 6.0),
])
def test_table_counts(title, rows, n_lines, n_texts, height):
    s = D.Sheet("A3")
    w, h = D.table(s, 30, 200, title, ["Tag", "X", "Y"], rows)
    assert (len(s.lines), len(s.texts), h) == (n_lines, n_texts, height)
    assert w == pytest.approx(sum(max(W(str(c), 2.5) for c in col) + 3 for col in
                                  zip(*([["Tag", "X", "Y"]] + [list(r) for r in rows]))))
    assert all(t[3] == 2.5 and t[5] == "center" for t in s.texts)


def test_table_geometry():
    s = D.Sheet("A3")
    w, h = D.table(s, 300, 200, "A very long table title", ["A", "B"], [["x"], [1, 2, 3]],
                   align_right=True)
    assert w == pytest.approx(W("A very long table title", 2.5) + 4)
    assert h == 24.0
    assert_allclose(lines(s)[0], [(300 - w, 176), (300, 176), (300, 200), (300 - w, 200), (300 - w, 176)])
    assert s.texts[0][:3] == ("A very long table title", pytest.approx(300 - w / 2), 197.0)
    vertical = lines(s)[-1]
    wa = max(W("A", 2.5), W("x", 2.5), W("1", 2.5)) + 3
    assert_allclose(vertical, [(300 - w + wa, 176), (300 - w + wa, 194)])
    cells = [t[0] for t in s.texts[1:]]
    assert cells == ["A", "B", "x", "", "1", "2"]
    last = s.texts[2]
    assert last[1] == pytest.approx((300 - w + wa + 300) / 2) and last[2] == pytest.approx(191)


def test_table_single_and_no_columns():
    s = D.Sheet("A3")
    D.table(s, 0, 100, "", ["only"], [["a"]])
    assert len(s.lines) == 2
    s = D.Sheet("A3")
    assert D.table(s, 0, 100, "", [], [["a"], ["b"]]) == (0, 18.0)
    assert s.texts == []
    s = D.Sheet("A3")
    w, h = D.table(s, 0, 100, "T", [], [["a"]])
    assert h == D._table_height({"title": "T", "rows": [["a"]]}) == 18.0


def test_tables_and_notes():
    s = D.Sheet("A3")
    assert D._tables_and_notes(s, {}) == (0.0, 0.0)
    assert s.lines == s.texts == []
    spec = {"tables": [{"columns": ["a", "b"], "rows": [[1, 2], [3, 4]]},
                       {"corner": "top left", "columns": ["c"], "rows": [[5]]},
                       {"corner": "top right", "title": "R", "columns": ["r"]},
                       {"corner": "title", "columns": ["q"], "rows": [[1]]},
                       {"corner": "", "columns": ["p"]}],
            "notes": ["First note", 42, "Third"]}
    res = D._tables_and_notes(s, spec)
    frames = [P for P in lines(s) if len(P) == 5]
    assert_allclose(frames[0][[0, 2]], [(20, 269), (20 + frames[0][1][0] - 20, 287)])
    assert frames[1][2][1] == pytest.approx(269) and frames[1][0][1] == pytest.approx(257)
    assert frames[2][2] == pytest.approx((410, 287))
    assert frames[3][0][1] == pytest.approx(42) and frames[3][1][0] == pytest.approx(410)
    assert frames[4][0][1] == pytest.approx(42 + 12) and frames[4][2][1] == pytest.approx(42 + 18)
    notes = s.texts[-3:]
    assert [n[0] for n in notes] == ["First note", "42", "Third"]
    assert_allclose([n[2] for n in notes], [287 - 30 - 5, 287 - 30 - 9.5, 287 - 30 - 14])
    assert all(n[1] == 22.0 and n[3] == 2.5 and n[5] == "left" for n in notes)
    assert res == (30.0, pytest.approx(W("First note", 2.5) + 4))


def test_notes_without_top_left_table():
    s = D.Sheet("A4")
    res = D._tables_and_notes(s, {"tables": [{"corner": "top right", "columns": ["a"],
                                              "rows": [[1], [2], [3]]}], "notes": ["N"]})
    assert s.texts[-1][2] == pytest.approx(200 - 5) and res[0] == 24.0
    assert D._tables_and_notes(D.Sheet("A4"), {"notes": None}) == (0.0, 0.0)
    assert D._table_height({}) == 6.0


# ---- hatching ---------------------------------------------------------------------------

def test_hatch_split_square():
    s = D.Sheet("A3")
    sq = np.array([[(0, 0), (10, 0), (10, 10)], [(0, 0), (10, 10), (0, 10)]], dtype=float)
    D._hatch(s, sq, 2)
    assert len(s.lines) == 7 and all(style == "hatch" for _P, style in s.lines)
    n = np.array([-1, 1]) / math.sqrt(2)
    assert_allclose([P[0] @ n for P in lines(s)], [-6, -4, -2, 0, 2, 4, 6], atol=1e-9)
    assert_allclose(lines(s)[3], [(0, 0), (10, 10)], atol=1e-9)
    assert_allclose(lines(s)[0], [(8.485, 0), (10, 1.515)], atol=1e-3)


def test_hatch_cases():
    s = D.Sheet("A3")
    D._hatch(s, np.zeros((0, 3, 2)), 2)
    assert s.lines == []
    # two overlapping triangles: one run per line, never two on top of each other
    D._hatch(s, [[(0, 0), (10, 0), (0, 10)], [(1, 0), (10, 0), (1, 9)]], 2, angle=0)
    assert_allclose([P[0][1] for P in lines(s)], [0, 2, 4, 6, 8])
    assert_allclose(lines(s)[1], [(0, 2), (8, 2)])
    # two separate pieces give separate runs with the gap left open
    s = D.Sheet("A3")
    D._hatch(s, [[(0, 0), (4, 0), (0, 4)], [(10, 0), (14, 0), (10, 4)]], 2, angle=0)
    assert len(s.lines) == 4
    # faces hatched apart share their lines
    a, b = D.Sheet("A3"), D.Sheet("A3")
    D._hatch(a, [[(0, 0), (5, 0), (5, 5)]], 1.5)
    D._hatch(b, [[(5, 0), (9, 0), (9, 5)]], 1.5)
    n = np.array([-1, 1]) / math.sqrt(2)
    offs = [round(float(P[0] @ n) / 1.5, 9) for P in lines(a) + lines(b)]
    assert all(o == round(o) for o in offs)


# ---- title block and projection symbol --------------------------------------------------

def test_title_block_a3():
    s = D.Sheet("A3")
    D.title_block(s, {}, (1, 2), "first")
    assert len(s.lines) == 12 and len(s.texts) == 22
    assert_allclose(lines(s)[0], [(230, 10), (230, 42), (410, 42)])
    assert s.lines[0][1] == "border"
    texts = {t[0] for t in s.texts}
    assert {"Title", "Drawing number", "Units", "mm", "A3", "First angle", "1:2", "Scale",
            "General tolerances"} <= texts
    allp = np.vstack(lines(s))
    assert allp[:, 0].min() == pytest.approx(230) and allp[:, 1].max() == pytest.approx(42)
    scale = next(t for t in s.texts if t[0] == "1:2")
    assert scale[1:4] == (390.0, 36.0, 3.5)


@pytest.mark.parametrize("record, units", [({"units": None}, ""), ({"units": ""}, ""),
                                           ({"units": 0}, ""), ({"units": 25}, "25")])
def test_title_block_values(record, units):
    s = D.Sheet("A4")
    D.title_block(s, record, (5, 2), "third")
    i = next(i for i, t in enumerate(s.texts) if t[0] == "Units")
    assert s.texts[i + 1][0] == units
    assert any(t[0] == "Third angle" for t in s.texts) and any(t[0] == "5:2" for t in s.texts)
    assert lines(s)[0][0][0] == pytest.approx(107)


def test_title_block_labels_in_the_language_in_use(catalogue):
    catalogue("de", {"Title": "Titel", "Date": "Datum", "Sheet": "Blatt", "Units": "Einheiten",
                     "Scale": "Skalieren", "title block|Scale": "Maßstab",
                     "Third angle": "Dritter Winkel"})
    s = D.Sheet("A4")
    D.title_block(s, {"title": "Date", "date": "Title", "units": "Sheet"}, (1, 1), "third")
    texts = [t[0] for t in s.texts]
    # each label is followed by its value, which is written as stored
    for label, value in (("Titel", "Date"), ("Datum", "Title"), ("Einheiten", "Sheet"),
                         ("Blatt", "A4"), ("Projection", "Dritter Winkel")):
        assert texts[texts.index(label) + 1] == value
    assert "Maßstab" in texts and "Skalieren" not in texts and "Scale" not in texts


@pytest.mark.parametrize("projection, cone, circle, centre", [
    ("first", (-8.15, -1.85), (5.65, 12.65), (-9.65, 14.15)),
    ("third", (1.85, 8.15), (-12.65, -5.65), (-14.15, 9.65)),
    (None, (1.85, 8.15), (-12.65, -5.65), (-14.15, 9.65))])
def test_projection_symbol(projection, cone, circle, centre):
    s = D.Sheet("A4")
    D.projection_symbol(s, 0, 0, projection)
    (c, _), (big, _), (small, _), (axis, style) = s.lines
    assert_allclose((c[:, 0].min(), c[:, 0].max()), cone, atol=1e-9)
    assert c[0][0] == pytest.approx(cone[0]) and c[0][1] == pytest.approx(-1.75)  # small end left
    assert_allclose((big[:, 0].min(), big[:, 0].max()), circle, atol=1e-9)
    assert len(big) == len(small) == 49 and np.hypot(*(small[0] - small.mean(0)))
    assert_allclose(axis[:, 0], centre) and style == "centre"


# ---- cutting lines ----------------------------------------------------------------------

def placed(bounds=((-0.02, -0.01), (0.03, 0.01)), origin=(200, 150), scale=1000.0):
    p = D.Projection()
    if bounds is not None:
        p.bounds = (np.array(bounds[0]), np.array(bounds[1]))
    return {"origin": np.array(origin, dtype=float), "scale": scale, "projection": p}


@pytest.mark.parametrize("entry, chain, n", [
    ({}, [(174, 150), (236, 150)], (0, -1)),
    ({"flip": True, "label": "B"}, [(174, 150), (236, 150)], (0, 1)),
    ({"axis": "v", "at": "0.01"}, [(210, 134), (210, 166)], (1, 0)),
    ({"axis": None, "at": 0.05, "flip": 1}, [(250, 134), (250, 166)], (-1, 0)),
])
def test_cutting_line(entry, chain, n):
    s = D.Sheet("A3")
    D.cutting_line(s, placed(), entry)
    assert [style for _P, style in s.lines] == ["centre", "section", "thin", "section", "thin"]
    assert_allclose(lines(s)[0], chain)
    n = np.array(n, dtype=float)
    for q, (mark, shaft), arrow, text in zip(chain, (lines(s)[1:3], lines(s)[3:5]), s.solids, s.texts):
        assert_allclose(mark, [q, q + 0.001 * n])
        assert_allclose(shaft, [q, q + 7 * n])
        assert_allclose(arrow[0], q + 7 * n)
        assert np.hypot(*(arrow[0] - arrow[1:].mean(0))) == pytest.approx(3.5)
        assert text[0] == entry.get("label", "A") and text[1:3] == pytest.approx(tuple(q + 10 * n))


def test_cutting_line_empty_view_and_bad_input():
    s = D.Sheet("A3")
    D.cutting_line(s, placed(bounds=None), {"at": 0.01})
    assert_allclose(lines(s)[0], [(194, 160), (206, 160)])
    s = D.Sheet("A3")
    with pytest.raises(ValueError):
        D.cutting_line(s, placed(), {"at": "x"})
    with pytest.raises(KeyError):
        D.cutting_line(s, {"projection": D.Projection()}, {})
    assert s.lines == s.texts == s.solids == []


# ---- dimensions of the drawing specification --------------------------------------------

def drawn(entry, v=None):
    s = D.Sheet("A3")
    D._manual_dimension(s, entry, v or placed(origin=(100, 100), scale=2000.0))
    return s


@pytest.mark.parametrize("entry, label, dim_line", [
    ({"p1": [0, 0], "p2": [0.03, 0]}, "30", [(100, 110), (160, 110)]),
    ({"p1": [0, 0], "p2": [0.02, 0.01], "dir": "h"}, "20", [(100, 130), (140, 130)]),
    ({"p1": [0, 0], "p2": [0.02, 0.01], "dir": "v", "offset": 5}, "10", [(145, 100), (145, 120)]),
    ({"kind": "linear", "p1": [0, 0], "p2": [0.01, 0], "prefix": "⌀"}, "⌀10", None),
    ({"p1": [0, 0], "p2": [0.01, 0], "text": "A/F 10", "tol": None}, "A/F 10", None),
])
def test_manual_linear(entry, label, dim_line):
    s = drawn(entry)
    assert s.texts[0][0] == label
    if dim_line:
        assert_allclose(lines(s)[-1], dim_line, atol=1e-9)


def test_manual_kinds():
    s = drawn({"kind": "note", "p1": [0.01, 0.0], "text": "Polish"})
    assert_allclose(lines(s)[0][:2], [(120, 100), (130, 110)])
    s = drawn({"kind": "line", "p1": [0, 0], "p2": [0.01, 0.01]})
    assert s.lines[0][1] == "thin" and len(s.lines) == 1
    assert drawn({"kind": "line", "p1": [0, 0], "p2": [0.01, 0], "style": "visible"}).lines[0][1] == "visible"
    s = drawn({"kind": "centreline", "p1": [0, 0], "p2": [0.01, 0]})
    assert s.lines[0][1] == "centre"
    assert_allclose(lines(s)[0], [(97, 100), (123, 100)])
    s = drawn({"kind": "centreline", "p1": [0, 0], "p2": [0, 0]})
    assert_allclose(lines(s)[0], [(100, 100), (100, 100)])
    s = drawn({"kind": "radius", "p1": [0, 0], "r": 0.005})
    assert s.texts[0][0] == "R5" and np.hypot(*(lines(s)[0][0] - (100, 100))) == pytest.approx(10)
    s = drawn({"kind": "diameter", "p1": [0, 0], "r": 0.005, "angle": 180})
    assert s.texts[0][0] == "⌀10" and s.texts[0][5] == "right"
    s = drawn({"kind": "hole", "p1": [0, 0], "r": 0.005})
    assert s.texts[0][0] == "⌀10"


def test_manual_errors_and_public_name():
    s = D.Sheet("A3")
    v = placed()
    for entry in ({"p1": [0, 0]}, {"kind": "radiu", "p1": [0, 0]}, {"kind": "note"}):
        with pytest.raises(KeyError):
            D._manual_dimension(s, entry, v)
    with pytest.raises(ValueError):
        D._manual_dimension(s, {"p1": [0, 0], "p2": [1, 0], "offset": "far"}, v)
    assert s.lines == s.texts == s.solids == []
    a, b = D.Sheet("A3"), D.Sheet("A3")
    entry = {"p1": [0, 0], "p2": [0.01, 0.02], "tol": ("+0.1", "0")}
    D._manual_dimension(a, entry, v)
    D.manual_dimension(b, entry, v)
    assert a.texts == b.texts and len(a.lines) == len(b.lines)
