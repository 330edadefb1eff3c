"""The drawing layout without gmsh: the drawing specification, drags, the arrangement and
the scale, the placement of the views, labels, centre lines, hatching, thread notes,
detail callouts, cutting lines, automatic and own dimensions, the border and title, the
cylinder fit, cosmetic threads on hand-made meshes, thread lines and the near-lines test.

Layouts run on hand-made projections: ``project``, ``_section`` and ``_half_section``
are replaced by functions that return rectangles of given extents (model mm) centred on
the view's origin, so every position on the sheet can be worked out by hand."""

import datetime
import json
import math

import numpy as np
import pytest
from numpy.testing import assert_allclose

from qorvane import drawing as D
from qorvane.drawing import ModelMesh, Projection

EMPTY = ModelMesh(np.zeros((0, 3)), {}, {})  # size 1.0: element size of cut parts 0.02
GEO = object()


# ---- hand-made projections ---------------------------------------------------------------------

def rectangle(w, h, cx=0.0, cy=0.0):
    x0, x1, y0, y1 = cx - w / 2000, cx + w / 2000, cy - h / 2000, cy + h / 2000
    return np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]])


def rect_projection(axes, w, h, circles=()):
    pr = Projection()
    pr.axes = axes
    pr.visible = [rectangle(w, h)]
    pr.circles = [(np.asarray(c, dtype=float), r, seen) for c, r, seen in circles]
    return pr


@pytest.fixture
def views(monkeypatch):
    """Stand-ins for the projections: ``ext`` maps a view name (or "sec_" + label) to its
    (width, height) in model mm, ``circles`` a view name to its circle entries; ``calls``
    records every projection made."""
    state = {"ext": {}, "circles": {}, "calls": []}

    def project(mm, view, up=None, hidden=True, cut_plane=None):
        state["calls"].append(("project", view, hidden))
        w, h = state["ext"][view]
        return rect_projection(D.view_axes(view), w, h, state["circles"].get(view, ()))

    def section(s, geo, mm, size, hidden):
        state["calls"].append(("section", s.get("label", "A"), geo, size))
        w, h = state["ext"]["sec_" + str(s.get("label", "A"))]
        right, up, towards = D.view_axes(s.get("view", "front"))
        n = -right if s.get("axis", "h") != "h" else up
        pr = rect_projection(D.view_axes(n, (0, 0, 1) if abs(n[2]) < 0.9 else (0, 1, 0)), w, h)
        pr.cut = (float(s.get("at", 0.0)) * (right if s.get("axis", "h") != "h" else up), n)
        pr.hatch = [np.array([[[-w / 2000, -h / 2000], [w / 2000, -h / 2000], [w / 2000, h / 2000]]])]
        return pr

    def half_section(name, v, geo, size, hidden, depth=None):
        state["calls"].append(("half", name, size, hidden, depth))
        w, h = state["ext"][name]
        return rect_projection(D.view_axes(name), w, h)

    monkeypatch.setattr(D, "project", project)
    monkeypatch.setattr(D, "_section", section)
    monkeypatch.setattr(D, "_half_section", half_section)
    return state


def lay(views, spec, g=None, **ext):
    views["ext"].update(ext)
    return D.render(spec, g if g is not None else {}, mm=EMPTY, geo=GEO)


def paper_box(sheet, key):
    v = sheet.views[key]
    lo, hi = (np.asarray(x, dtype=float) for x in v["projection"].bbox())
    return v["origin"] + lo * v["scale"], v["origin"] + hi * v["scale"]


def texts(sheet):
    return [t[0] for t in sheet.texts]


def group(sheet, key):
    found = [g for g in sheet.groups if g["key"] == key]
    assert len(found) == 1, [g["key"] for g in sheet.groups]
    return found[0]


def group_texts(sheet, key):
    span = group(sheet, key)["span"]
    return sheet.texts[span[2]:span[3]]


def styled(sheet, style):
    return [P for P, s in sheet.lines if s == style]


THREE = {"front": (60, 20), "top": (60, 40), "right": (40, 20)}


# ---- the drawing specification ---------------------------------------------------------------

def test_new_spec_defaults_and_fresh_records():
    a, b = D.new_spec(), D.new_spec("Bracket")
    assert list(a) == ["sheet", "projection", "scale", "views", "sections", "details", "dims",
                       "auto_dims", "hidden", "centre_lines", "moves", "text_moves", "title"]
    assert (a["sheet"], a["projection"], a["scale"]) == ("A3", "first", "auto")
    assert a["views"] == ["front", "top", "right", "iso"]
    assert a["auto_dims"] is a["hidden"] is a["centre_lines"] is True
    assert a["title"] == {"title": "", "number": "", "material": "", "drawn": "",
                          "date": datetime.date.today().isoformat(), "revision": "A",
                          "tolerance": "ISO 2768-m", "units": "mm"}
    assert b["title"]["title"] == "Bracket"
    a["views"].append("left")
    a["moves"]["top"] = [1, 2]
    assert b["views"] == ["front", "top", "right", "iso"] and b["moves"] == {}


@pytest.mark.parametrize("entry, name", [
    ("left", "left"), ({"type": "top", "half_section": True}, "top"), ({"half_section": True}, "front")])
def test_view_name(entry, name):
    assert D._view_name(entry) == name


def test_reader_defaults_of_a_bare_specification(views):
    sheet = lay(views, {"sheet": "A3"})
    assert sheet.views == {} and sheet.dim_items == {} and sheet.groups == []
    assert "First angle" in texts(sheet) and sheet.scale == (50, 1)
    assert views["calls"] == []


def test_unknown_sheet_fails_before_any_geometry(monkeypatch):
    def refuse(*a, **k):
        raise AssertionError("no geometry work for an unknown sheet")

    monkeypatch.setattr(D, "part_geometry", refuse)
    monkeypatch.setattr(D, "model_mesh", refuse)
    with pytest.raises(ValueError) as e:
        D.render({"sheet": "A5"}, {})
    assert str(e.value) == "unknown sheet size 'A5' (use A4, A3, A2, A1, A0)"


def test_given_mesh_makes_the_geometry_but_does_not_mesh(views, monkeypatch):
    made = object()
    monkeypatch.setattr(D, "part_geometry", lambda g, dim=3: made)
    monkeypatch.setattr(D, "model_mesh", lambda *a, **k: pytest.fail("meshed"))
    views["ext"]["sec_A"] = (10, 10)
    D.render({"sections": [{"label": "A"}]}, {}, mm=EMPTY)
    assert views["calls"] == [("section", "A", made, 0.02)]


# ---- drags ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, moved", [("top", (0.0, 4.0)), ("right", (3.0, 0.0)), ("iso", (3.0, 4.0)),
                                         ("sec_A", (3.0, 4.0))])
def test_aligned_move(name, moved):
    assert D.aligned_move(name, 3, "4") == moved


@pytest.mark.parametrize("moves, expected", [
    ({"front": [10, 5], "top": [6, 7]}, {"front": (10, 5), "top": (10, 12), "right": (10, 5)}),
    ({"top": [5, 7], "right": [3, 4]}, {"front": (0, 0), "top": (0, 7), "right": (3, 0)}),
    ({"sec_A": [3, -4], "iso": ["1.5", 2, 9]}, {"front": (0, 0), "top": (0, 0), "right": (0, 0),
                                               "sec_A": (3, -4), "iso": (1.5, 2)}),
    ({"iso": "x", "front": [1], "top": ["a", 2], "right": {"0": 1, "1": 2}, "det_B": "12"},
     {"front": (0, 0), "top": (0, 0), "right": (0, 0)}),
    # texts that read as numbers but are none: no NaN and no infinity reach the sheet
    ({"front": ["nan", 1], "top": [0, "inf"], "iso": [float("-inf"), 0]},
     {"front": (0, 0), "top": (0, 0), "right": (0, 0)}),
    ([["front", [1, 2]]], {"front": (0, 0), "top": (0, 0), "right": (0, 0)}),
    (None, {"front": (0, 0), "top": (0, 0), "right": (0, 0)}),
])
def test_view_moves(moves, expected):
    assert D.view_moves({"moves": moves}) == expected


@pytest.mark.parametrize("entry, drag", [
    (None, (0, 0)), ([], (0, 0)), ([4], (0, 0)), (["x", 1], (0, 0)), (["nan", 1], (0, 0)),
    ([1, "inf"], (0, 0)), ([2, "-3.5", 7], (2, -3.5))])
def test_moved(entry, drag):
    text_moves = {} if entry is None else {"k": entry}
    assert list(D._moved(text_moves, "k")) == list(drag)


def test_view_drags_move_views_and_nothing_becomes_nan(views):
    spec = {"views": ["front", "top", "right", "iso"], "scale": [1, 1]}
    ext = dict(THREE, iso=(30, 30))
    base = lay(views, spec, **ext)
    for moves, shift in (({"top": [5, 7]}, {"top": (0, 7)}),
                         ({"iso": [-4, 2], "right": [3, 9]}, {"iso": (-4, 2), "right": (3, 0)}),
                         ({"front": ["nan", "inf"], "iso": ["1e999", 0]}, {})):
        sheet = lay(views, dict(spec, moves=moves, text_moves={"label:iso": ["nan", 0]}))
        for key in base.views:
            assert_allclose(sheet.views[key]["origin"],
                            base.views[key]["origin"] + np.array(shift.get(key, (0, 0))))
        assert all(np.isfinite(P).all() for P, _s in sheet.lines)
        assert all(math.isfinite(t[1]) and math.isfinite(t[2]) for t in sheet.texts)


def test_a_drag_of_a_view_not_on_the_sheet_changes_nothing(views):
    spec = {"views": ["front"], "scale": [1, 1]}
    a = lay(views, spec, front=(60, 20))
    b = lay(views, dict(spec, moves={"top": [0, 50], "sec_Z": [9, 9]}))
    assert_allclose(a.views["front"]["origin"], b.views["front"]["origin"])


# ---- arrangement and scale ------------------------------------------------------------------------

Z = np.zeros(2)


def arrange(extra, ext, fr=Z, tp=Z, rt=Z, col_limit=197.0, f=1.0):
    ext = {k: np.asarray(v, dtype=float) for k, v in ext.items()}
    return D._arrange(f, extra, ext, np.asarray(fr, float), np.asarray(tp, float),
                      np.asarray(rt, float), D.GAP, col_limit)


@pytest.mark.parametrize("fr, tp, rt, size", [
    ((100, 60), Z, Z, (100, 60)), ((100, 60), (100, 40), (50, 60), (175, 125)),
    ((100, 60), (100, 0), Z, (100, 85)), (Z, Z, Z, (0, 0))])
def test_arrange_without_extra_views_is_the_cross(fr, tp, rt, size):
    out, w, h = arrange([], {}, fr, tp, rt)
    assert out == {} and (w, h) == size


def test_shelf_passes_a_wide_view_and_takes_a_narrower_one():
    out, w, h = arrange(["a", "b"], {"a": (150, 20), "b": (50, 20)}, fr=(100, 60))
    assert out["b"] == (25, 95)  # on the shelf, 25 under the cross
    assert out["a"] == (200, 10)  # first column, right of the cross
    assert (w, h) == (275, 105)


@pytest.mark.parametrize("heights, col_limit, columns", [
    ((80, 80, 80), 197.0, [0, 0, 1]),     # 80 + 25 + 80 = 185 fits, a third does not
    ((250, 10), 197.0, [0, 1]),           # a view taller than the limit stands alone
    ((10, 10), -5.0, [0, 1]),             # no room: every view in a column of its own
])
def test_columns(heights, col_limit, columns):
    names = ["v%d" % i for i in range(len(heights))]
    out, w, h = arrange(names, {n: (40, hh) for n, hh in zip(names, heights)}, col_limit=col_limit)
    xs = sorted({out[n][0] for n in names})
    assert [xs.index(out[n][0]) for n in names] == columns
    assert xs[0] == 20  # no cross: the first column starts at x = 0


def test_auto_scale_picks_the_largest_iso_scale_that_fits(views):
    spec = {"views": ["front", "top", "right"]}
    sheet = lay(views, spec, front=(200, 100), top=(200, 80), right=(60, 100))
    assert sheet.scale == (1, 2) and "1:2" in texts(sheet)
    assert sheet.views["front"]["scale"] == 500.0


@pytest.mark.parametrize("value, scale", [
    ([1, 2], (1, 2)), ([2, 1], (2, 1)), ([2.7, 1], (2, 1)), (["1", "5"], (1, 5)), ((1, 10, 99), (1, 10)),
    (None, (1, 2)), ("", (1, 2)), ([], (1, 2)), ("auto", (1, 2)), (False, (1, 2))])
def test_fixed_and_automatic_scales(views, value, scale):
    spec = {"views": ["front", "top", "right"], "scale": value}
    sheet = lay(views, spec, front=(200, 100), top=(200, 80), right=(60, 100))
    assert sheet.scale == scale
    assert sheet.views["front"]["scale"] == pytest.approx(1000 * scale[0] / scale[1])


@pytest.mark.parametrize("value", [[1, 0], [-1, 2], [0, 1], [0.5, 1], [1], ["a", 1], "1:2",
                                   [float("nan"), 1], [1, float("inf")]])
def test_bad_fixed_scales_are_refused_naming_the_value(views, value):
    with pytest.raises(ValueError) as e:
        lay(views, {"views": ["front"], "scale": value}, front=(10, 10))
    assert str(e.value).startswith("the drawing scale %r must be two whole numbers greater than "
                                   "zero" % (value,))


def test_no_room_falls_back_to_the_smallest_scale(views, monkeypatch):
    monkeypatch.setattr(D, "_tables_and_notes", lambda sheet, spec: (300.0, 0.0))
    assert lay(views, {"views": ["front"]}, front=(1, 1)).scale == (1, 1000)


# ---- placement --------------------------------------------------------------------------------------

@pytest.mark.parametrize("projection, first", [
    ("first", True), ("First", True), ("FIRST", True), ("third", False), ("Third", False),
    ("isometric", False)])
def test_first_and_third_angle(views, projection, first):
    sheet = lay(views, {"views": ["front", "top", "right"], "scale": [1, 1], "projection": projection},
                **THREE)
    (fl, fh), (tl, th), (rl, rh) = (paper_box(sheet, k) for k in ("front", "top", "right"))
    # room 340 x 227 on A3; arrangement 125 x 85 centred in 340 x 197 from (45, 262)
    left, top = 45 + (340 - 125) / 2, 262 - (197 - 85) / 2
    if first:
        assert rh[0] + 25 == pytest.approx(fl[0]) and rl[0] == pytest.approx(left)
        assert th[1] + 25 == pytest.approx(fl[1]) and fh[1] == pytest.approx(top)
    else:
        assert fh[0] + 25 == pytest.approx(rl[0]) and fl[0] == pytest.approx(left)
        assert fh[1] + 25 == pytest.approx(tl[1]) and th[1] == pytest.approx(top)
    assert_allclose([fl[0], fh[0]], [tl[0], th[0]])  # top view in projection with the front
    assert_allclose([fl[1], fh[1]], [rl[1], rh[1]])
    assert ("First angle" if first else "Third angle") in texts(sheet)
    assert ("Third angle" if first else "First angle") not in texts(sheet)


def test_a_front_view_alone_sits_at_the_arrangement_corner(views):
    sheet = lay(views, {"views": ["front"], "scale": [1, 1]}, front=(100, 60))
    lo, hi = paper_box(sheet, "front")
    assert_allclose(lo, (45 + (340 - 100) / 2, 262 - (197 - 60) / 2 - 60))
    assert_allclose(hi - lo, (100, 60))


@pytest.mark.parametrize("front, hatch_mm", [((50, 20), 2.0), ((120, 20), 3.6), ((300, 20), 5.0),
                                             (None, 2.0)])
def test_hatch_pitch_follows_the_front_view(views, front, hatch_mm):
    names = ["front"] if front else []
    ext = {"sec_A": (40, 40)}
    if front:
        ext["front"] = front
    sheet = lay(views, {"views": names, "sections": [{"label": "A"}], "scale": [1, 1]}, **ext)
    n = np.array([-1.0, 1.0]) / math.sqrt(2)
    offsets = sorted({round(float(P[0] @ n), 6) for P in styled(sheet, "hatch")})
    assert len(offsets) > 3
    assert_allclose(np.diff(offsets), hatch_mm, atol=1e-6)


def test_a_zero_top_view_gets_no_centre_and_is_left_out(views):
    sheet = lay(views, {"views": ["front", "top"], "scale": [1, 1]}, front=(40, 20), top=(0, 0))
    assert list(sheet.views) == ["front"]


# ---- views, labels, centre lines -------------------------------------------------------------------

def test_labels_of_the_views(views):
    spec = {"views": ["front", "top", "right", "back", "bottom", "left", "iso"],
            "sections": [{"label": "A", "view": "front", "axis": "v"}], "scale": [1, 1],
            "text_moves": {"label:iso": [5, -3]}}
    ext = {n: (20, 10) for n in spec["views"]}
    sheet = lay(views, spec, sec_A=(10, 10), **ext)
    assert [g["key"] for g in sheet.groups if g["key"].startswith("label:")] == ["label:iso",
                                                                                "label:sec_A"]
    for key, text, drag in (("label:iso", "ISOMETRIC", (5, -3)), ("label:sec_A", "SECTION A-A", (0, 0))):
        (s, x, y, h, _a, align), = group_texts(sheet, key)
        lo, hi = paper_box(sheet, key[6:])
        assert (s, h, align) == (text, D.TEXT_H, "center")
        assert (x, y) == pytest.approx(((lo[0] + hi[0]) / 2 + drag[0], lo[1] - 8 + drag[1]))


@pytest.mark.parametrize("entry, label", [
    ({"type": "front", "half_section": True}, None),
    ({"type": "front", "half_section": True, "label": ""}, None),
    ({"type": "front", "half_section": True, "label": "C"}, "SECTION C-C"),
    ({"type": "front", "half_section": False, "label": "C"}, None)])
def test_half_section_label(views, entry, label):
    sheet = lay(views, {"views": [entry], "scale": [1, 1]}, front=(30, 20))
    labels = [t[0] for g in sheet.groups if g["key"].startswith("label:")
              for t in group_texts(sheet, g["key"])]
    assert labels == ([label] if label else [])
    halved = [c for c in views["calls"] if c[0] == "half"]
    assert bool(halved) == bool(entry["half_section"])


def test_half_sections_and_hidden_lines_by_view(views):
    spec = {"views": [{"type": "front", "half_section": True, "at": 0.01}, "top",
                      {"type": "iso", "half_section": True, "label": "Q"}], "hidden": False}
    sheet = lay(views, spec, front=(30, 20), top=(30, 20), iso=(30, 20))
    assert views["calls"] == [("half", "front", 0.02, False, 0.0), ("project", "top", False),
                              ("project", "iso", False)]
    assert "SECTION Q-Q" not in texts(sheet) and "ISOMETRIC" in texts(sheet)
    views["calls"].clear()
    lay(views, {"views": ["front", "iso", "front"]})
    assert views["calls"] == [("project", "front", True), ("project", "iso", False)]


@pytest.mark.parametrize("centre_lines", [True, None, False])
def test_centre_lines(views, centre_lines):
    views["circles"]["front"] = [((0.01, 0.0), 0.01, True), ((-0.01, 0.0), 0.002, False)]
    spec = {"views": ["front"], "scale": [1, 1], "auto_dims": False}
    if centre_lines is not None:
        spec["centre_lines"] = centre_lines
    sheet = lay(views, spec, front=(60, 30))
    got = styled(sheet, "centre")[:-1]  # the last is the projection symbol's
    if centre_lines is False:
        assert got == []
        return
    o = sheet.views["front"]["origin"]
    assert len(got) == 4
    assert_allclose(got[0], [o + (10 - 13, 0), o + (10 + 13, 0)])
    assert_allclose(got[1], [o + (10, -13), o + (10, 13)])
    assert_allclose(got[3], [o + (-10, -5), o + (-10, 5)])  # hidden circles get them too


def test_lines_by_style_in_view_order(views, monkeypatch):
    plain = rect_projection(D.view_axes("front"), 20, 10)
    plain.tangent = [np.array([[0.0, 0.0], [0.001, 0.0]]), np.array([[0.0, 0.0]])]
    plain.hidden = [np.array([[0.0, 0.001], [0.002, 0.001]])]
    monkeypatch.setattr(D, "project", lambda mm, v, up=None, hidden=True, cut_plane=None:
                        plain if v == "front" else rect_projection(D.view_axes(v), 5, 5))
    sheet = D.render({"views": ["front", "right"], "scale": [1, 1], "auto_dims": False}, {},
                     mm=EMPTY, geo=GEO)
    assert [s for _P, s in sheet.lines[:4]] == ["visible", "thin", "hidden", "visible"]
    o = sheet.views["front"]["origin"]
    assert_allclose(sheet.lines[1][0], [o, o + (1, 0)])


# ---- details ---------------------------------------------------------------------------------------

def circle_detail(**extra):
    return dict({"label": "B", "view": "front", "centre": [0.002, 0.0], "r": 0.002}, **extra)


@pytest.mark.parametrize("scale, mag, text, rel", [
    ([1, 5], 2, "DETAIL B (1:2)", 2.5), ([1, 1], 2, "DETAIL B (2:1)", 2.0),
    ([50, 1], 2, "DETAIL B (50:1)", 1.0), ([1, 1], 0, "DETAIL B (2:1)", 2.0),
    ([1, 1], None, "DETAIL B (2:1)", 2.0), ([1, 1], "4", "DETAIL B (5:1)", 5.0),
    ([1, 2], 10, "DETAIL B (5:1)", 10.0)])
def test_detail_scales_and_labels(views, scale, mag, text, rel):
    sheet = lay(views, {"views": ["front"], "details": [circle_detail(mag=mag)], "scale": scale},
                front=(40, 20))
    f = 1000 * scale[0] / scale[1]
    assert sheet.views["det_B"]["scale"] == pytest.approx(f * rel)
    (s, *_rest), = group_texts(sheet, "label:det_B")
    assert s == text
    # the outline, closed, round the enlarged view and at the parent's scale on the front view
    outlines = [P for P in styled(sheet, "thin") if len(P) == 73]
    assert len(outlines) == 2
    widths = sorted(float(np.ptp(P[:, 0])) for P in outlines)
    assert widths == pytest.approx(sorted([4 * f / 1000, 4 * f * rel / 1000]))
    assert all(np.allclose(P[0], P[-1]) for P in outlines)


def test_detail_letter_and_its_drag(views):
    spec = {"views": ["front"], "details": [circle_detail(), circle_detail(view="top")], "scale": [1, 1],
            "text_moves": {"letter:B": [1, 2]}}
    sheet = lay(views, spec, front=(40, 20))
    assert "det_B" in sheet.views and [g["key"] for g in sheet.groups].count("letter:B") == 1
    (s, x, y, *_rest), = group_texts(sheet, "letter:B")
    o = sheet.views["front"]["origin"]
    assert (s, x, y) == ("B", pytest.approx(o[0] + 4 + 2.5 + 1), pytest.approx(o[1] + 2 + 2.5 + 2))


def test_detail_of_a_section_view(views):
    spec = {"views": [], "sections": [{"label": "A"}], "scale": [1, 1],
            "details": [{"label": 7, "view": "sec_A", "shape": "rect",
                         "rect": [0.006, 0.002, -0.006, -0.004]}]}
    sheet = lay(views, spec, sec_A=(20, 20))
    assert list(sheet.views) == ["sec_A", "det_7"]
    assert "7" in texts(sheet) and "DETAIL 7 (2:1)" in texts(sheet)
    assert sheet.views["det_7"]["projection"].hatch  # the cut face comes along, hatched
    o = sheet.views["sec_A"]["origin"]
    assert any(np.allclose(P, o + 1000 * np.array([[-0.006, -0.004], [0.006, -0.004], [0.006, 0.002],
                                                   [-0.006, 0.002], [-0.006, -0.004]]))
               for P in styled(sheet, "thin"))


@pytest.mark.parametrize("detail, message", [
    (circle_detail(shape="free", points=[[0, 0], [1, 1]]),
     "a freehand detail outline needs three points or more round an area"),
    (circle_detail(r=0), "a detail circle needs a radius greater than zero"),
    (circle_detail(mag=-2), "the enlargement of detail B must be a number greater than zero, not -2"),
    (circle_detail(mag="nan"), "the enlargement of detail B must be a number greater than zero, not 'nan'"),
    # "could not convert string to float: 'x'", "float() argument must be ... not 'list'"
    (circle_detail(mag="x"), "the enlargement of detail B must be a number greater than zero, not 'x'"),
    (circle_detail(mag=[2]), "the enlargement of detail B must be a number greater than zero, not [2]")])
def test_bad_details_stop_the_layout(views, detail, message):
    with pytest.raises(ValueError) as e:
        lay(views, {"views": ["front"], "details": [detail]}, front=(40, 20))
    assert str(e.value) == message


def test_a_detail_of_a_view_not_drawn_is_left_out(views):
    sheet = lay(views, {"views": ["front"], "details": [circle_detail(view="left")], "scale": [1, 1]},
                front=(40, 20))
    assert list(sheet.views) == ["front"] and "B" not in texts(sheet)


# ---- sections and cutting lines ------------------------------------------------------------------

@pytest.mark.parametrize("parent, drawn", [("front", True), ("top", False)])
def test_cutting_line_on_its_parent_view_only(views, parent, drawn):
    spec = {"views": ["front"], "sections": [{"label": "A", "view": parent}], "scale": [1, 1]}
    sheet = lay(views, spec, front=(40, 20), sec_A=(20, 10))
    assert len(styled(sheet, "section")) == (2 if drawn else 0)
    assert "SECTION A-A" in texts(sheet)


def test_a_section_label_must_be_text(views):
    with pytest.raises(TypeError) as e:
        lay(views, {"sections": [{"label": 5}]}, **{"sec_5": (1, 1)})
    assert str(e.value) == "the label of a section must be text, not 5"


# ---- automatic dimensions -----------------------------------------------------------------------

def dimension_run(circles=(), sections=(), text_moves=None, auto_dims=True, views_=("front",)):
    """A run with the 120 x 60 mm front view at 1:1 placed at origin (160, 110)."""
    spec = {"sections": list(sections), "auto_dims": auto_dims}
    run = D._Run(spec, {}, 3, EMPTY, GEO)
    run.sheet = D.Sheet("A3")
    run.text_moves = text_moves or {}
    for n in views_:
        axes = D.view_axes(n) if n in D.VIEWS else None
        pr = rect_projection(axes, 120, 60, circles if n == views_[0] else ())
        run.sheet.views[n] = {"origin": np.array([160.0, 110.0]), "scale": 1000.0, "projection": pr}
    run.auto_dims()
    return run.sheet


def line_at(sheet, key, axis, level, span):
    """Whether the group holds a two-point line at x (axis 0) or y (axis 1) = level across span."""
    l0, l1 = group(sheet, key)["span"][:2]
    for P, _s in sheet.lines[l0:l1]:
        if len(P) == 2 and np.allclose(P[:, axis], level) and np.allclose(sorted(P[:, 1 - axis]), span):
            return True
    return False


@pytest.mark.parametrize("sections, moves, h_level, v_level", [
    ((), {}, 150, 230), (({"view": "front"},), {}, 158, 238), (({},), {}, 158, 238),
    (({"view": "top"},), {}, 150, 230),
    ((), {"size:front:h": [5, -20], "size:front:v": [3, 7]}, 144, 233)])
def test_overall_sizes(sections, moves, h_level, v_level):
    sheet = dimension_run(sections=sections, text_moves=moves)
    assert [t[0] for t in group_texts(sheet, "size:front:h")] == ["120"]
    assert [t[0] for t in group_texts(sheet, "size:front:v")] == ["60"]
    assert line_at(sheet, "size:front:h", 1, h_level, (100, 220))
    assert line_at(sheet, "size:front:v", 0, v_level, (80, 140))


FOUR = [((x, y), 0.004, True) for x in (-0.04, 0.04) for y in (-0.02, 0.02)]


@pytest.fixture
def callouts(monkeypatch):
    """The diameter callouts asked for: (centre, paper radius, value, angle, prefix, boxes to
    avoid at the call, move); each is still drawn."""
    asked = []
    real = D.diameter_dimension

    def record(sheet, centre, r_paper, value_mm, angle_deg=45.0, radius=False, prefix="", avoid=None,
               move=None):
        asked.append((tuple(centre), r_paper, value_mm, angle_deg, prefix, list(avoid), tuple(move)))
        return real(sheet, centre, r_paper, value_mm, angle_deg, radius, prefix, avoid, move)

    monkeypatch.setattr(D, "diameter_dimension", record)
    return asked


def test_four_equal_holes_get_one_callout(callouts):
    sheet = dimension_run(FOUR + [((0.04, 0.02), 0.004, True), ((0.0, 0.0), 0.004, False)])
    assert [g["key"] for g in sheet.groups] == ["size:front:h", "size:front:v", "dia:front:8"]
    assert [t[0] for t in group_texts(sheet, "dia:front:8")] == ["4× ⌀8"]
    assert group(sheet, "dia:front:8")["tip"] == pytest.approx([200.0, 130.0])
    (centre, r, value, angle, prefix, avoid, move), = callouts
    assert centre == pytest.approx((200, 130)) and (r, value, prefix) == pytest.approx((4, 8, "4× "))
    assert angle == pytest.approx(math.degrees(math.atan2(0.02, 0.04)))
    assert avoid == [pytest.approx((98, 141, 222, 156.5)), pytest.approx((221, 78, 236.5, 142))]
    assert move == (0, 0)


def test_callouts_in_the_middle_turn_by_their_place(callouts):
    dimension_run([((0.0, 0.0), 0.003, True), ((0.0, 0.0), 0.002, True), ((0.0, 0.0), 0.001, True),
                   ((0.01, 0.01), 0.0005, True)], views_=("top",))
    assert [c[3] for c in callouts] == pytest.approx([45, 65, 85, 45])
    assert [c[4] for c in callouts] == ["", "", "", ""]
    # each callout keeps clear of the size's box and of the callouts before it
    assert [len(c[5]) for c in callouts] == [1, 4, 7, 10]


def test_callouts_without_overall_sizes_start_clear(callouts):
    dimension_run([((0.0, 0.0), 0.003, True)], views_=("top", "right"))
    assert [len(c[5]) for c in callouts] == [1]
    callouts.clear()
    dimension_run([((0.0, 0.0), 0.003, True)], views_=("right", "top"))
    assert [len(c[5]) for c in callouts] == [0]


@pytest.mark.parametrize("radii, keys", [
    ((0.004, 0.004007), ["dia:front:8"]), ((0.004, 0.004009), ["dia:front:8.02", "dia:front:8"]),
    ((0.00625, 0.006), ["dia:front:12.5", "dia:front:12"]),
    (tuple(0.001 * k for k in range(1, 11)), ["dia:front:%d" % (2 * k) for k in range(10, 2, -1)])])
def test_diameter_groups_by_radius(radii, keys):
    circles = [((0.005 * i - 0.02, 0.0), r, True) for i, r in enumerate(radii)]
    sheet = dimension_run(circles)
    assert [g["key"] for g in sheet.groups][2:] == keys


@pytest.mark.parametrize("present, keys", [
    (("front", "top", "right"), ["size:front:h", "size:front:v", "size:top:v"]),
    (("front", "right"), ["size:front:h", "size:front:v", "size:right:h"]),
    (("top", "right"), ["size:top:v"]), (("back", "iso", "sec_A"), [])])
def test_which_views_get_overall_sizes(present, keys):
    assert [g["key"] for g in dimension_run(views_=present).groups] == keys


@pytest.mark.parametrize("auto_dims", [False, 0, None])
def test_automatic_dimensions_off(auto_dims):
    assert dimension_run(FOUR, auto_dims=auto_dims).groups == []


def test_callout_drag_is_handed_on(callouts):
    dimension_run(FOUR, text_moves={"dia:front:8": [10, "-2"], "dia:front:4": [9, 9]})
    assert callouts[0][6] == (10, -2)


# ---- own dimensions, border and title -------------------------------------------------------------

def test_own_dimensions_border_and_title(views):
    dims = [{"view": "front", "p1": [-0.01, 0], "p2": [0.01, 0], "dir": "h"},
            {"view": "left", "kind": "note", "p1": [0, 0], "text": "never"},
            {"kind": "diameter", "p1": [0, 0], "r": 0.005}]
    sheet = lay(views, {"views": ["front"], "dims": dims, "scale": [1, 1], "auto_dims": False,
                        "title": {"title": "Plate"}}, front=(40, 20))
    assert sorted(sheet.dim_items) == [0, 2]
    a, c = sheet.dim_items[0], sheet.dim_items[2]
    assert a[1] == c[0] and a[3] == c[2] and a[5] == c[4]
    assert [t[0] for t in sheet.texts[a[2]:a[3]]] == ["20"]
    assert [t[0] for t in sheet.texts[c[2]:c[3]]] == ["⌀10"]
    border, = styled(sheet, "border")[:1]
    assert_allclose(border, [(20, 10), (410, 10), (410, 287), (20, 287), (20, 10)])
    assert "never" not in texts(sheet) and "Plate" in texts(sheet) and sheet.scale == (1, 1)


def test_a_malformed_dimension_stops_the_layout(views):
    with pytest.raises(KeyError):
        lay(views, {"views": ["front"], "dims": [{"kind": "linear", "p1": [0, 0]}]}, front=(4, 4))


@pytest.mark.parametrize("spec, message", [
    ({"dims": [{}]}, "dimension 1 of the drawing lacks the value 'p1'"),
    ({"dims": [{"p1": [0, 0], "p2": [0.01, 0]}, {"kind": "radius", "p1": [0, 0]}]},
     "dimension 2 of the drawing lacks the value 'r'"),
    ({"dims": [{"kind": "note"}]}, "dimension 1 of the drawing lacks the value 'p1'"),
    ({"details": [{}]}, "detail B of the drawing lacks the value 'centre'"),
    ({"details": [{"label": "C", "shape": "rect"}]},
     "detail C of the drawing lacks the value 'rect'"),
    ({"details": [{"centre": [0, 0]}]}, "detail B of the drawing lacks the value 'r'"),
], ids=["dimension {}", "radius without r", "note without tip", "detail {}",
        "rectangle without corners", "circle without radius"])
def test_an_entry_without_a_value_it_needs_is_named_in_a_sentence(views, spec, message):
    # a script's entry and a damaged file's alike: the layout ended in a bare KeyError 'p1'
    spec = dict(spec, views=["front"])
    for given in (spec, json.loads(json.dumps(spec))):
        with pytest.raises(KeyError) as e:
            lay(views, given, front=(40, 20))
        assert str(e.value) == message + ": add it to the entry, or remove the entry"


@pytest.mark.parametrize("key", ["dims", "details"])
def test_an_entry_that_is_no_record_is_refused_in_a_sentence(views, key):
    # "'str' object has no attribute 'get'"
    with pytest.raises(ValueError) as e:
        lay(views, {"views": ["front"], key: ["p1"]}, front=(40, 20))
    what = "dimension" if key == "dims" else "detail"
    assert str(e.value) == f"{what} 1 of the drawing is not a record of names and values " \
                           "(it holds str 'p1')"


@pytest.mark.parametrize("spec, message", [
    # "could not convert string to float: 'x'"
    ({"dims": [{"p1": [0, 0], "p2": [0, 0.01], "offset": "x"}]},
     "dimension 1 of the drawing holds a value of the wrong form (could not convert string to "
     "float: 'x')"),
    # "'int' object is not iterable"
    ({"dims": [{"p1": [0, 0], "p2": [0, 0.01], "tol": 5}]},
     "dimension 1 of the drawing holds a value of the wrong form"),
    ({"details": [{"label": "C", "centre": [0, 0], "r": None}]},
     "detail C of the drawing holds a value of the wrong form"),
    ({"tables": [{"rows": 5}]}, "table 1 of the drawing holds a value of the wrong form"),
    ({"tables": [{"columns": ["a"], "rows": [["b"]], "corner": []}]},
     "table 1 of the drawing names its corner by list [], not by its name"),
    # "unhashable type: 'list'"
    ({"dims": [{"view": ["front"], "p1": [0, 0], "p2": [0, 1]}]},
     "dimension 1 of the drawing names its view by list ['front'], not by its name"),
    ({"details": [{"view": {}, "centre": [0, 0], "r": 1}]},
     "detail B of the drawing names its view by dict {}, not by its name"),
    ({"sections": [{"label": "C", "at": "x"}]},
     "section C of the drawing holds a value of the wrong form (could not convert string to "
     "float: 'x')"),
], ids=["offset a text", "tolerance a number", "radius None", "rows a number", "corner a list",
        "dimension view a list", "detail view a record", "section at a text"])
def test_an_entry_holding_a_value_of_the_wrong_form_is_named_in_a_sentence(views, spec, message):
    spec = dict(spec, views=["front"])
    for given in (spec, json.loads(json.dumps(spec))):
        with pytest.raises(ValueError) as e:
            lay(views, given, front=(40, 20))
        assert str(e.value).startswith(message)
        assert str(e.value).endswith(": mend the entry, or remove it")


@pytest.mark.parametrize("spec, message", [
    ({"views": ["front", "Top"]}, "view 2 of the drawing is seen from 'Top'"),
    ({"views": [{"type": "side"}]}, "view 1 of the drawing is seen from 'side'"),
    ({"views": ["front"], "sections": [{"label": "A", "view": "sec_B"}]},
     "section A of the drawing is seen from 'sec_B'"),
], ids=["letter case", "no such view", "section of a section"])
def test_a_view_name_of_no_view_is_refused_naming_the_choices(views, spec, message):
    # the projection's bare KeyError 'Top'
    with pytest.raises(ValueError) as e:
        lay(views, spec, front=(40, 20), top=(40, 10), sec_A=(20, 20))
    assert str(e.value) == (message + ", which is no view: choose one of front, back, top, "
                            "bottom, right, left, iso")


def test_tables_of_no_value_are_none(views):
    # a saved drawing's "tables": null loads, and the layout ended in "'NoneType' object is
    # not iterable"
    sheet = lay(views, {"views": ["front"], "tables": None, "scale": [1, 1]}, front=(40, 20))
    assert list(sheet.views) == ["front"]


# a hand-edited drawing whose numbers convert but cannot be drawn: each was laid out with
# lines that are not finite (a DXF export then hung on them), or with a view so large
# that keeping track of its lines filled the memory or ran on for hours
@pytest.mark.parametrize("spec, message", [
    ({"views": [{"type": "front", "scale": math.nan}]},
     "the scale of the view 'front' must be a number greater than zero, not nan"),
    ({"views": [{"type": "front", "scale": -1}]},
     "the scale of the view 'front' must be a number greater than zero, not -1"),
    ({"views": [{"type": "front", "scale": 1e12}]},
     "the view 'front' would be 4e+10 mm across on the sheet, more than 118900 mm"),
    ({"views": ["front"], "details": [circle_detail(r=1e3, mag=20)], "scale": [50, 1]},
     "detail B would be 1e+08 mm across on the sheet"),
    ({"views": ["front"], "details": [circle_detail(r=1e308)]}, "detail B has no finite size"),
    ({"views": ["front"], "details": [circle_detail(centre=[math.inf, 0])]},
     "detail B has no finite size"),
    ({"views": ["front"], "details": [circle_detail(shape="rect", rect=[0, 0, math.inf, 1])]},
     "detail B has no finite size"),
    ({"views": ["front"], "dims": [{"p1": [0, 0], "p2": [math.inf, 0]}]},
     "dimension 1 of the drawing must have finite points, sizes and offsets"),
    ({"views": ["front"], "dims": [{"kind": "note", "p1": [0, 0], "dx": math.inf}]},
     "dimension 1 of the drawing must have finite points, sizes and offsets"),
    ({"views": ["front"], "dims": [{"kind": "diameter", "p1": [0, 0], "r": math.nan}]},
     "dimension 1 of the drawing must have finite points, sizes and offsets"),
])
def test_a_drawing_whose_numbers_cannot_be_drawn_stops_the_layout_in_a_sentence(views, spec,
                                                                                message):
    with pytest.raises(ValueError) as e:
        lay(views, spec, front=(40, 20))
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("moves", [{"moves": {"front": [1e12, 0]}},
                                   {"text_moves": {"label:iso": [0, -1e12]}}])
def test_a_drag_beyond_a_hundred_sheets_is_no_drag(views, moves):
    # a view moved that far made the layout run on for hours; an annotation was drawn there
    spec = {"views": ["front", "iso"], "scale": [1, 1]}
    sheet = lay(views, dict(spec, **moves), front=(40, 20), iso=(30, 30))
    still = lay(views, spec, front=(40, 20), iso=(30, 30))
    assert [P.tolist() for P, _s in sheet.lines] == [P.tolist() for P, _s in still.lines]
    assert sheet.texts == still.texts


# ---- cylinder fit ---------------------------------------------------------------------------------

def ring(n, r, z, a0=0.0, a1=2 * math.pi, closed=True):
    t = a0 + (a1 - a0) * np.arange(n) / (n if closed else n - 1)
    return np.stack([r * np.cos(t), r * np.sin(t), np.full(n, z)], axis=1)


def wall(n=36, r=0.005, h=0.02, r_top=None, closed=True, a1=2 * math.pi):
    """The side of a cylinder (or cone, r_top) about z from z = 0 to h: nodes and triangles."""
    X = np.concatenate([ring(n, r, 0.0, a1=a1, closed=closed),
                        ring(n, r if r_top is None else r_top, h, a1=a1, closed=closed)])
    T = []
    for i in range(n if closed else n - 1):
        j = (i + 1) % n
        T += [[i, j, n + j], [i, n + j, n + i]]
    return X, np.array(T, dtype=np.int64)


def sphere(n=12, r=0.01):
    X, T = [], []
    for i in range(1, n):
        X += list(ring(2 * n, r * math.sin(math.pi * i / n), r * math.cos(math.pi * i / n)))
    X = np.array(X)
    for i in range(n - 2):
        for k in range(2 * n):
            a, b = i * 2 * n + k, i * 2 * n + (k + 1) % (2 * n)
            T += [[a, b, b + 2 * n], [a, b + 2 * n, a + 2 * n]]
    return X, np.array(T)


def turned(X, R):
    return X @ np.asarray(R, dtype=float).T


def rot_y(a):
    return [[math.cos(a), 0, math.sin(a)], [0, 1, 0], [-math.sin(a), 0, math.cos(a)]]


@pytest.mark.parametrize("make, axis, point, radius, t", [
    (lambda: wall(), (0, 0, 1), (0, 0, 0), 0.005, (0, 0.02)),
    (lambda: (wall()[0], wall()[1][:, ::-1]), (0, 0, 1), (0, 0, 0), 0.005, (0, 0.02)),
    (lambda: (wall()[0] + (0.01, -0.02, 0.003), wall()[1]), (0, 0, 1), (0.01, -0.02, 0), 0.005,
     (0.003, 0.023)),
    (lambda: (turned(wall()[0], [[0, 0, 1], [1, 0, 0], [0, 1, 0]]), wall()[1]), (1, 0, 0), (0, 0, 0), 0.005,
     (0, 0.02)),
    (lambda: (turned(wall()[0], rot_y(1e-6)), wall()[1]), (0, 0, 1), (0, 0, 0), 0.005, (0, 0.02)),
    (lambda: wall(19, closed=False, a1=math.pi), (0, 0, 1), (0, 0, 0), 0.005, (0, 0.02)),
    (lambda: wall(6, r=0.01), (0, 0, 1), (0, 0, 0), 0.01, (0, 0.02)),
])
def test_fit_cylinder(make, axis, point, radius, t):
    X, T = make()
    fit = D._fit_cylinder(X, T)
    assert list(fit) == ["axis", "point", "radius", "t0", "t1", "tris"]
    assert fit["tris"] is T and isinstance(fit["radius"], float)
    assert_allclose(fit["axis"], axis, atol=1e-12)
    assert np.count_nonzero(fit["axis"]) == 1  # components under 1e-5 are exactly zero
    assert_allclose(fit["point"], point, atol=1e-7)
    assert fit["radius"] == pytest.approx(radius, rel=1e-6)
    assert (fit["t0"], fit["t1"]) == pytest.approx(t, abs=1e-7)


@pytest.mark.parametrize("make", [
    lambda: (np.zeros((3, 3)), np.zeros((0, 3), dtype=np.int64)),
    lambda: (np.zeros((3, 3)), np.array([[0, 1, 2]])),                     # no area
    lambda: wall(r_top=0.005 - 0.02 * math.tan(math.radians(5))),          # cone of 5 degrees
    sphere,
    lambda: (shaft().nodes, shaft().faces[3]),                              # a flat disc
    lambda: (wall()[0] * (1.25, 1, 1), wall()[1]),                          # oval
])
def test_fit_cylinder_refuses(make):
    assert D._fit_cylinder(*make()) is None


# ---- cosmetic threads ---------------------------------------------------------------------------

def shaft(r=0.005, h=0.02, n=36):
    """A closed cylinder about z: side (face 1), bottom and top discs (faces 2, 3)."""
    X, side = wall(n, r, h)
    X = np.vstack([X, [[0, 0, 0], [0, 0, h]]])
    c0, c1 = 2 * n, 2 * n + 1
    bottom = [[c0, (i + 1) % n, i] for i in range(n)]
    top = [[c1, n + i, n + (i + 1) % n] for i in range(n)]
    return ModelMesh(X, {}, {1: side, 2: np.array(bottom), 3: np.array(top)})


def tube(r_in=0.00425, r_out=0.008, h=0.01, n=36):
    """A ring about z with a hole: outer wall (face 1), hole wall (face 2, turned inwards
    on purpose: orientation comes from the mesh as a whole), bottom and top (faces 3, 4)."""
    Xo, To = wall(n, r_out, h)
    Xi, Ti = wall(n, r_in, h)
    X = np.vstack([Xo, Xi])
    Ti = Ti + 2 * n
    bottom, top = [], []
    for i in range(n):
        j = (i + 1) % n
        bottom += [[i, 2 * n + j, j], [i, 2 * n + i, 2 * n + j]]
        top += [[n + i, n + j, 3 * n + j], [n + i, 3 * n + j, 3 * n + i]]
    return ModelMesh(X, {}, {1: To, 2: Ti, 3: np.array(bottom), 4: np.array(top)})


E = 1e-7
SHAFT_BOX = [-0.005 - E, -0.005 - E, -E, 0.005 + E, 0.005 + E, 0.02 + E]
HOLE_BOX = [-0.00425 - E, -0.00425 - E, -E, 0.00425 + E, 0.00425 + E, 0.01 + E]


def thread(faces, **q):
    return {"name": "T", "kind": "thread", "op": "modify", "params": dict(q, faces=faces)}


def test_thread_on_a_shaft():
    g = {"features": [thread([{"box": SHAFT_BOX, "point": [0.005, 0, 0.01]}])]}
    rec, = D.cosmetic_threads(g, shaft())
    assert rec["internal"] is False and rec["text"] == "M10x1.5"
    assert (rec["D"], rec["P"]) == pytest.approx((0.01, 0.0015))
    assert rec["D1"] == pytest.approx(0.0083762, abs=1e-7)
    assert rec["radius"] == pytest.approx(0.005) and (rec["t0"], rec["t1"]) == pytest.approx((0, 0.02))
    assert len(rec["tris"]) == 72  # the side, not a disc inside the same box


def test_thread_in_a_hole_turned_the_wrong_way():
    rec, = D.cosmetic_threads({"source": "build", "features": [thread([HOLE_BOX], size="auto")]}, tube())
    assert rec["internal"] is True and rec["text"] == "M10x1.5" and rec["D"] == pytest.approx(0.01)


@pytest.mark.parametrize("q, text", [
    ({"size": "M6"}, "M6x1"), ({"size": "M6", "tolerance": "6g"}, "M6x1-6g"),
    ({"size": "M8", "tolerance": 0}, "M8x1.25"), ({"size": "M8", "tolerance": None}, "M8x1.25"),
    ({"size": "M20", "tolerance": ""}, "M20x2.5"), ({"size": "custom", "diameter": 0.0105, "pitch": 0.00075},
                                                    "M10.5x0.75"),
    ({"size": "M7"}, None), ({"size": "custom", "diameter": 0.01, "pitch": 0}, None),
    ({"modelled": True}, None)])
def test_thread_designations(q, text):
    got = D.cosmetic_threads({"features": [thread([SHAFT_BOX], **q)]}, shaft())
    assert [r["text"] for r in got] == ([text] if text else [])


@pytest.mark.parametrize("g, count", [
    ({"features": [thread([SHAFT_BOX])]}, 1),
    ({"source": "import", "features": [thread([SHAFT_BOX])]}, 0),
    ({"features": [dict(thread([SHAFT_BOX]), suppressed=True)]}, 0),
    ({"features": [thread([SHAFT_BOX]), thread([SHAFT_BOX])], "rollback": 1}, 1),
    ({"features": [{"kind": "fillet", "params": {"faces": [SHAFT_BOX]}}]}, 0),
    ({"features": [thread([SHAFT_BOX[:5], SHAFT_BOX + [0], {"point": [0, 0, 0]}, "box", [None] * 6,
                           {"box": SHAFT_BOX}, SHAFT_BOX])]}, 2),
    ({"features": [thread([[1, 1, 1, 2, 2, 2]])]}, 0),                      # no face inside
    ({"features": [thread([[-1, -1, -1, 1, 1, 1]])]}, 1),                   # the side has most triangles
    ({"features": [thread([[-1, -1, 0.02 - E, 1, 1, 1]])]}, 0),             # only the top disc: no cylinder
])
def test_which_faces_give_threads(g, count):
    assert len(D.cosmetic_threads(g, shaft())) == count


def test_no_orientation_without_a_fitted_face(monkeypatch):
    monkeypatch.setattr(D, "_oriented", lambda mm: pytest.fail("oriented"))
    assert D.cosmetic_threads({"features": [thread([[1, 1, 1, 2, 2, 2]])]}, shaft()) == []


# ---- thread lines --------------------------------------------------------------------------------

def stud(axis=(0, 0, 1), internal=False, **kw):
    return dict({"axis": np.array(axis, float), "point": np.zeros(3), "radius": 0.005, "t0": 0.0,
                 "t1": 0.02, "internal": internal, "D": 0.01, "P": 0.0015, "D1": 0.0083762,
                 "text": "M10x1.5"}, **kw)


def front_of_stud(outline=(-0.005, 0.005)):
    pr = Projection()
    pr.axes = D.view_axes("front")
    pr.visible = [np.array([[x, 0.0], [x, 0.02]]) for x in outline]
    return pr


def test_along_lines_and_anchor():
    pr = front_of_stud()
    tip = D.thread_lines(pr, stud())
    assert_allclose(tip, (-0.005, 0.01))  # n = (-1, 0): the anchor on the outline at R
    a, b = pr.tangent
    assert_allclose(a, [[-0.0041881, 0], [-0.0041881, 0.02]])
    assert_allclose(b, [[0.0041881, 0], [0.0041881, 0.02]])
    pr = front_of_stud()
    D.thread_lines(pr, stud(internal=True))
    assert_allclose(pr.tangent[0][:, 0], -0.005)  # a hole's root is the major diameter


@pytest.mark.parametrize("outline, cut, drawn, anchor", [
    ((0.005,), None, True, True), ((-0.005,), None, True, True), ((), None, False, False),
    ((0.0052,), None, False, False), ((0.00509,), None, True, True), ((), "cut", True, False)])
def test_along_seen_test(outline, cut, drawn, anchor):
    pr = front_of_stud(outline)
    pr.cut = cut
    tip = D.thread_lines(pr, stud())
    assert len(pr.tangent) == (2 if drawn else 0)
    assert (tip is not None) == anchor


def top_of_stud(circles):
    pr = Projection()
    pr.axes = D.view_axes("top")
    pr.circles = circles
    return pr


@pytest.mark.parametrize("circle, drawn", [
    (((0.0, 0.0), 0.005, True), True), (((0.00009, 0.0), 0.00491, True), True),
    (((0.0, 0.0), 0.005, False), False), (((0.0, 0.0), 0.0052, True), False),
    (((0.0002, 0.0), 0.005, True), False)])
def test_end_on_arc(circle, drawn):
    pr = top_of_stud([circle])
    assert D.thread_lines(pr, stud()) is None
    assert len(pr.tangent) == (1 if drawn else 0)
    if drawn:
        arc = pr.tangent[0]
        assert arc.shape == (55, 2)
        assert_allclose(np.degrees(np.arctan2(arc[[0, -1], 1], arc[[0, -1], 0])), [100, 10])
        assert_allclose(np.hypot(*arc.T), 0.0041881)


@pytest.mark.parametrize("ax, lines", [(0.049, 1), (0.05, 0), (0.5, 0), (0.9499, 0), (0.95, 2), (1.0, 2)])
def test_end_on_oblique_and_along_limits(ax, lines):
    pr = top_of_stud([((0.0, 0.0), 0.005, True)])
    pr.visible = [np.array([[-1, y], [1, y]]) for y in (-0.005, 0.005)]
    D.thread_lines(pr, stud(axis=(ax, 0, math.sqrt(1 - ax * ax))))
    assert len(pr.tangent) == lines


def test_no_axes_no_lines_and_twice_twice():
    pr = Projection()
    assert D.thread_lines(pr, stud()) is None and pr.tangent == []
    pr = front_of_stud()
    D.thread_lines(pr, stud())
    D.thread_lines(pr, stud())
    assert len(pr.tangent) == 4


# ---- near-lines test ------------------------------------------------------------------------------

@pytest.mark.parametrize("polys, pt, tol, near", [
    ([], (0, 0), 1.0, False),
    ([np.zeros((0, 2)), np.array([[0.0, 0.0]])], (0, 0), 1.0, False),
    ([np.array([[0.0, 0.0], [2.0, 0.0]])], (1, 0.5), 0.5, True),       # exactly tol
    ([np.array([[0.0, 0.0], [2.0, 0.0]])], (1, 0.5), 0.4999, False),
    ([np.array([[0.0, 0.0], [2.0, 0.0]])], (3, 0), 0.9, False),         # beyond the end, on the line
    ([np.array([[0.0, 0.0], [2.0, 0.0]])], (3, 0), 1.0, True),
    ([np.array([[1.0, 1.0], [1.0, 1.0]])], (1, 1.2), 0.25, True),       # a segment of no length
    ([np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0]])], (0, 0.5), 0.1, False),  # not closed
    ([np.array([[5.0, 5.0], [6.0, 5.0]]), np.array([[0.0, 0.0], [0.0, 1.0]])], (0.05, 0.5), 0.1, True)])
def test_near_lines(polys, pt, tol, near):
    assert D._near_lines(polys, np.array(pt, float), tol) is near


# ---- thread notes and the threads in views and sections -------------------------------------------

def threaded(monkeypatch, records):
    monkeypatch.setattr(D, "cosmetic_threads", lambda g, mm: [dict(r) for r in records])


# thread along x at the origin: in front and top views its outline is the 20 x 10 rectangle's top
ALONG_X = stud(axis=(1, 0, 0), t0=-0.01, t1=0.01)


def test_one_note_per_designation_on_the_first_dimensioned_view(views, monkeypatch):
    threaded(monkeypatch, [ALONG_X, ALONG_X])
    spec = {"views": ["iso", "top", "front"], "scale": [1, 1], "auto_dims": False,
            "text_moves": {"callout:top:M10x1.5": [3, 4]}}
    sheet = lay(views, spec, front=(20, 10), top=(20, 10), iso=(20, 10))
    assert [g["key"] for g in sheet.groups] == ["label:iso", "callout:top:M10x1.5"]
    g = group(sheet, "callout:top:M10x1.5")
    v = sheet.views["top"]
    t = v["origin"] + np.array([0.0, 0.005]) * 1000  # mid + R n, n = (0, 1)
    assert_allclose(g["tip"], t)
    # on the middle: to the right, 12 out and 10 down, plus the drag
    l0 = g["span"][0]
    assert_allclose(sheet.lines[l0][0][:2], [t, t + (15, -6)])
    # both threads drew their lines in both views, none in the pictorial view
    assert len(sheet.views["top"]["projection"].tangent) == 4
    assert len(sheet.views["front"]["projection"].tangent) == 4
    assert sheet.views["iso"]["projection"].tangent == []


def test_a_note_left_of_the_middle_points_left(views, monkeypatch):
    threaded(monkeypatch, [stud(axis=(1, 0, 0), point=np.array([0.0, 0.0, 0.0]), t0=-0.01, t1=-0.002)])
    sheet = lay(views, {"views": ["front"], "scale": [1, 1], "auto_dims": False}, front=(20, 10))
    g = group(sheet, "callout:front:M10x1.5")
    P = sheet.lines[g["span"][0]][0]
    assert_allclose(P[1] - P[0], (-12, -10))


@pytest.mark.parametrize("at, drawn", [(-0.035, True), (0.0, True), (0.035, False)])
def test_a_section_leaves_out_a_thread_the_cut_took_away(views, monkeypatch, at, drawn):
    # the stud plate cut at x = at, seen from -x: the cut takes away x < at
    threaded(monkeypatch, [stud(point=np.array([0.0, 0.0, 0.01]), t0=0.0, t1=0.025)])
    spec = {"views": [], "sections": [{"label": "A", "view": "front", "axis": "v", "at": at}],
            "scale": [1, 1]}
    sheet = lay(views, spec, sec_A=(50, 10))
    pr = sheet.views["sec_A"]["projection"]
    assert len(pr.tangent) == (2 if drawn else 0)
    lo, hi = pr.bbox()
    # the thread's lines run from z = 0.01 to 0.035 beside the 50 x 10 section
    assert_allclose((hi - lo) * 1000, (50, 40) if drawn else (50, 10), atol=1e-9)
    assert not [g for g in sheet.groups if g["key"].startswith("callout:")]


# ---- the records are only read --------------------------------------------------------------------

def test_render_changes_neither_record(views):
    import copy

    spec = {"views": ["front", {"type": "top", "scale": "2"}, "iso"], "scale": "auto",
            "sections": [{"label": "A", "view": "front", "axis": "v"}],
            "details": [circle_detail(mag="4")], "moves": {"top": [1, 2], "sec_A": ["3", 4]},
            "text_moves": {"label:iso": [1, 1]}, "notes": ["Deburr."],
            "dims": [{"p1": [0, 0], "p2": [0.01, 0]}], "title": {"title": "T"}}
    g = {"features": [thread([SHAFT_BOX])], "rollback": None}
    before = copy.deepcopy((spec, g))
    views["ext"].update(front=(10, 20), top=(20, 10), iso=(20, 10), sec_A=(10, 10))
    sheet = D.render(spec, g, mm=shaft(), geo=GEO)  # the shaft's thread is found and drawn
    assert len(sheet.views["front"]["projection"].tangent) == 2
    assert (spec, g) == before


@pytest.mark.parametrize("notes", [None, [], ["Break all sharp edges and remove burrs."]])
def test_notes_narrow_the_room_at_the_left(views, notes):
    spec = {"views": ["front"], "scale": [1, 1], "notes": notes}
    sheet = lay(views, spec, front=(100, 60))
    reserve = D._text_width(notes[0], 2.5) + 4.0 if notes else 0.0
    assert paper_box(sheet, "front")[0][0] == pytest.approx(165 + reserve / 2)
    assert (notes[0] in texts(sheet)) if notes else True


def test_extension_lines_start_at_the_points_they_measure():
    # an L profile 120 wide: the left part 60 high, the right part 20 high; the
    # box's top right corner (220, 140) is no point of the part
    run = D._Run({"auto_dims": True}, {}, 3, EMPTY, GEO)
    run.sheet = D.Sheet("A3")
    run.text_moves = {}
    pr = Projection()
    pr.axes = D.view_axes("front")
    pr.visible = [np.array([[-0.06, -0.03], [0.06, -0.03], [0.06, -0.01], [0.0, -0.01],
                            [0.0, 0.03], [-0.06, 0.03], [-0.06, -0.03]])]
    run.sheet.views["front"] = {"origin": np.array([160.0, 110.0]), "scale": 1000.0, "projection": pr}
    run.auto_dims()
    sheet = run.sheet
    assert line_at(sheet, "size:front:h", 1, 150, (100, 220))   # the dimension lines stay
    assert line_at(sheet, "size:front:v", 0, 230, (80, 140))
    l0, l1 = group(sheet, "size:front:h")["span"][:2]
    ext = [P for P, _s in sheet.lines[l0:l1 - 1]]
    assert_allclose(ext[0], [[100, 141], [100, 152]])   # 1 mm off the corner (100, 140)
    assert_allclose(ext[1], [[220, 101], [220, 152]])   # from the right end's top (220, 100)
    l0, l1 = group(sheet, "size:front:v")["span"][:2]
    ext = [P for P, _s in sheet.lines[l0:l1 - 1]]
    assert_allclose(ext[0], [[221, 80], [232, 80]])
    assert_allclose(ext[1], [[161, 140], [232, 140]])   # the top is the left part's, at x = 160


def test_extension_lines_start_at_the_corner_nearest_the_dimension_line():
    # a stud 10 wide on a 120 x 10 plate; a thread line inside the stud ends a rounding
    # error above the stud's top, left of its right corner (65, 145)
    run = D._Run({"auto_dims": True}, {}, 3, EMPTY, GEO)
    run.sheet = D.Sheet("A3")
    run.text_moves = {}
    pr = Projection()
    pr.axes = D.view_axes("front")
    pr.visible = [np.array([[-0.06, 0.0], [0.06, 0.0], [0.06, 0.01], [0.005, 0.01], [0.005, 0.035],
                            [-0.005, 0.035], [-0.005, 0.01], [-0.06, 0.01], [-0.06, 0.0]])]
    pr.tangent = [np.array([[0.0042, 0.01], [0.0042, 0.0350002]])]
    run.sheet.views["front"] = {"origin": np.array([160.0, 110.0]), "scale": 1000.0, "projection": pr}
    run.auto_dims()
    l0, l1 = group(run.sheet, "size:front:v")["span"][:2]
    bottom, top = [P for P, _s in run.sheet.lines[l0:l1 - 1]]
    assert_allclose(bottom[0], [221, 110])
    assert_allclose(top[0], [166, 145.0], atol=1e-3)   # 1 mm off the stud's corner


def line_box(x0, y0, x1, y1):
    return np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]], dtype=float)


def circle(c, r, n=36):
    t = np.linspace(0.0, 2 * math.pi, n + 1)
    return np.column_stack([c[0] + r * np.cos(t), c[1] + r * np.sin(t)])


def there_and_back(a, b, n=9):
    t = np.concatenate([np.linspace(0, 1, n), np.linspace(1, 0, n)[1:]])[:, None]
    return np.asarray(a, float) + t * (np.asarray(b, float) - np.asarray(a, float))


PLATE = line_box(0, 0, 100, 10)


@pytest.mark.parametrize("visible, thin, hidden, want", [
    # an edge seen end-on: a "line" at one point
    ([PLATE, np.array([[20.0, 10.0]] * 16)], [], [], ([PLATE], [], [])),
    # the two rims of a through hole seen along it: one circle
    ([PLATE, circle((50, 5), 3), circle((50, 5), 3) + 1e-4], [], [],
     ([PLATE, circle((50, 5), 3)], [], [])),
    # the near and far edges of a plate seen side on, and a rim seen edge-on lying on one
    ([PLATE, np.array([[0.0, 10], [100, 10]]), there_and_back((40, 10), (48, 10))], [], [],
     ([PLATE], [], [])),
    # a tangent edge under a visible one
    ([PLATE], [np.array([[10.0, 0.0], [30.0, 0.0]]), np.array([[10.0, 5.0], [30.0, 5.0]])], [],
     ([PLATE], [np.array([[10.0, 5.0], [30.0, 5.0]])], [])),
    # short hidden pieces inside the visible line's stroke are not hidden
    ([PLATE], [], [np.array([[100.04, 3.0], [100.05, 3.3], [100.03, 3.6]]),
                   np.array([[20.0, 0.1], [20.4, 0.05]])],
     ([PLATE], [], [])),
    # a hidden line ending on a visible one keeps its end; one crossing it is not cut
    ([PLATE], [], [np.array([[30.0, 0.0], [30.0, 6.0]]), np.array([[60.0, -2.0], [60.0, 4.0]])],
     ([PLATE], [], [np.array([[30.0, 0.0], [30.0, 6.0]]), np.array([[60.0, -2.0], [60.0, 4.0]])])),
    # a hidden edge running on along a visible one loses that stretch
    ([PLATE], [], [np.array([[90.0, 5.0], [90.0, 10.0], [110.0, 10.0]])],
     ([PLATE], [], [np.array([[90.0, 5.0], [90.0, 10.0]]), np.array([[100.0, 10.0], [110.0, 10.0]])])),
    # a hidden rim seen edge-on, there and back: one straight line
    ([PLATE], [], [there_and_back((40, 5), (50, 5))], ([PLATE], [], [np.array([[40.0, 5], [50, 5]])])),
])
def test_a_views_lines_are_drawn_once(visible, thin, hidden, want):
    got = D._clean_view(visible, thin, hidden)
    for g, w in zip(got, want):
        assert len(g) == len(w)
        for P, Q in zip(g, w):
            if len(P) != len(Q):  # a trimmed piece keeps the points it was cut at
                P = P[[0, -1]]
            assert_allclose(P, Q, atol=0.13)


@pytest.mark.parametrize("length", [40.0, 4000.0])
def test_a_slanted_line_is_kept_in_the_cells_along_it(length):
    # the cells of its whole box were held: the square of its length (a pictorial view of a
    # 400 mm part at 10:1, 4 m of paper, took 45 s for four lines)
    cover = D._Cover(0.05)
    a, b = np.array([1.0, 2.0]), np.array([1.0 + length, 2.0 + 0.6 * length])
    cover.add(np.array([a, b]))
    assert len(cover.cells) < 4 * length / cover.cell
    u = (b - a) / np.linalg.norm(b - a)
    normal = np.array([-u[1], u[0]])
    t = np.linspace(0.0, 1.0, 101)[:, None]
    on = a + t * (b - a)
    assert cover.near(on + 0.049 * normal).all() and cover.near(on - 0.049 * normal).all()
    assert not cover.near(on + 0.051 * normal).any()
    assert not cover.near(np.array([b + 0.04 * u + [0.0, 0.05], [a[0] + 3.0, a[1]]])).any()


def test_hidden_pieces_on_one_line_are_drawn_once(views, monkeypatch):
    pr = rect_projection(D.view_axes("front"), 20, 10)
    # two hole walls seen from the side: the same line, found both ways, overlapping
    pr.hidden = [np.array([[-0.005, 0.002], [0.003, 0.002]]),
                 np.array([[0.005, 0.002], [-0.001, 0.002]]),
                 np.array([[0.002, -0.004], [0.002, 0.004]]),
                 np.array([[0.0, 0.0], [0.001, 0.001], [0.002, 0.0]])]
    monkeypatch.setattr(D, "project", lambda mm, v, up=None, hidden=True, cut_plane=None: pr)
    sheet = D.render({"views": ["front"], "scale": [1, 1], "auto_dims": False}, {},
                     mm=EMPTY, geo=GEO)
    o = sheet.views["front"]["origin"]
    got = styled(sheet, "hidden")
    assert len(got) == 3
    assert_allclose(got[0], [o + (-5, 2), o + (5, 2)], atol=1e-9)     # one way, one piece
    assert_allclose(got[1], [o + (2, -4), o + (2, 4)], atol=1e-9)
    assert_allclose(got[2], o + np.array([[0, 0], [1, 1], [2, 0]]), atol=1e-9)


@pytest.mark.parametrize("pieces, want", [
    ([[(0, 0), (2, 0)], [(3, 0), (1, 0)]], [[(0, 0), (3, 0)]]),
    ([[(0, 0), (1, 0)], [(2, 0), (3, 0)]], [[(0, 0), (1, 0)], [(2, 0), (3, 0)]]),
    ([[(0, 0), (1, 0)], [(1, 0), (2, 0)]], [[(0, 0), (2, 0)]]),
    ([[(0, 3), (0, 1)], [(0, 0), (0, 2)]], [[(0, 0), (0, 3)]]),
    ([[(0, 0), (1, 0)], [(0, 0.5), (1, 0.5)]], [[(0, 0), (1, 0)], [(0, 0.5), (1, 0.5)]]),
    ([[(2, 2), (0, 0)], [(1, 1), (3, 3)]], [[(0, 0), (3, 3)]]),
    # a rim seen edge-on runs there and back
    ([[(1, 0), (2, 0), (3, 0), (2, 0), (1, 0)]], [[(1, 0), (3, 0)]]),
])
def test_merge_collinear(pieces, want):
    got = D.merge_collinear([np.array(p, dtype=float) for p in pieces], 0.01)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert_allclose(g, w, atol=1e-12)


@pytest.mark.parametrize("key, value", [
    ("views", np.array(["front", "top"])),   # "truth value of an array is ambiguous"
    ("scale", np.array([1, 2])),
])
def test_numpy_values_of_a_script_are_drawn_as_the_saved_lists(views, key, value):
    spec = {"views": ["front", "top"], "scale": [1, 2], "auto_dims": False}
    listed = lay(views, dict(spec), front=(40, 20), top=(40, 10))
    sheet = lay(views, dict(spec, **{key: value}))
    assert sheet.scale == listed.scale == (1, 2)
    assert sorted(sheet.views) == sorted(listed.views) == ["front", "top"]
