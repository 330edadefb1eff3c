"""DXF R12 export and DXF import: group writer, layer names and colours, entity and text
writers, file layout; group reader, records, helpers, bulges, entity conversion, blocks,
B-splines, reading and importing. Written files are read back by ezdxf and LibreCAD; files
written by ezdxf are read and compared with ezdxf's own geometry."""

import math
import os
import re
import shutil
import subprocess
import unicodedata
from collections import Counter

import numpy as np
import pytest

from qorvane.draft import doc as Doc
from qorvane.draft import dxf, geom
from qorvane.draft.dxf import DXFError, _Raw

ezdxf = pytest.importorskip("ezdxf")
ezpath = pytest.importorskip("ezdxf.path")


def groups(text):
    """The (code, value) pairs of a DXF text written with LF line ends."""
    lines = text.split("\n")
    return [(int(lines[i]), lines[i + 1]) for i in range(0, len(lines) - 1, 2)]


def written(e, doc=None):
    w = dxf._W()
    dxf._entity(w, doc or Doc.new_doc(), e)
    return groups(w.text())


def raw(kind, *pairs):
    r = _Raw(kind)
    r.codes = [(c, str(v)) for c, v in pairs]
    return r


def put(path, text):
    with open(path, "w", newline="") as f:
        f.write(text)
    return path


def dxf_text(entities="", header="", tables="", blocks=""):
    """A small DXF text from group lines given as "code\\nvalue\\n" pieces."""
    out = ""
    if header:
        out += "0\nSECTION\n2\nHEADER\n" + header + "0\nENDSEC\n"
    if tables:
        out += "0\nSECTION\n2\nTABLES\n" + tables + "0\nENDSEC\n"
    if blocks:
        out += "0\nSECTION\n2\nBLOCKS\n" + blocks + "0\nENDSEC\n"
    return out + "0\nSECTION\n2\nENTITIES\n" + entities + "0\nENDSEC\n0\nEOF\n"


def g(*pairs):
    return "".join(f"{c}\n{v}\n" for c, v in pairs)


# --- group writer, layer names, colours ------------------------------------------------------

@pytest.mark.parametrize("code, value, want", [
    (0, "SECTION", "  0\nSECTION\n"), (2, "HEADER", "  2\nHEADER\n"), (40, 2.5, " 40\n2.5\n"),
    (70, 0, " 70\n0\n"), (10, 0.0, " 10\n0\n"), (10, 1234.56789012345, " 10\n1234.56789\n"),
    (1001, "x", "1001\nx\n"), (1, "", "  1\n\n"), (10, 0.00001, " 10\n1e-05\n"),
    (10, 1.2345678901e10, " 10\n1.23456789e+10\n"), (10, 1 / 3, " 10\n0.3333333333\n"),
    (10, -0.0, " 10\n-0\n"), (10, 100.0, " 10\n100\n"), (370, -3, "370\n-3\n"),
])
def test_group_writer(code, value, want):
    w = dxf._W()
    assert w.text() == ""
    w.g(code, value)
    assert w.text() == want


def test_tables():
    assert list(dxf._LT_NAMES) == list(Doc.LINETYPES)
    assert issubclass(DXFError, ValueError)


@pytest.mark.parametrize("name, want", [
    ("Centre lines", "CENTRE_LINES"), ("a-b$c", "A-B$C"), (12, "12"), ("é", "E"), ("", "0"),
    ("0", "0"), ("   ", "___"), ("Стены", "STENY"), ("Straße", "STRASSE"), ("日本", "__"),
])
def test_layer_name(name, want):
    assert dxf._layer_name(name) == want


@pytest.mark.parametrize("colour, want", [
    (1, 1), (255, 255), (0, 7), (256, 7), (-3, 7), (3.9, 3), ("12", 12), (" 12 ", 12),
    ("bylayer", 7), ("2.5", 7), (None, 7), ([1], 7), ("#FF0000", 1), ("#ffff00", 2), ("#00FF00", 3),
    ("#0000ff", 5), ("#FFFFFF", 7), ("#808080", 8), ("#C0C0C0", 9), ("#F00", 7),
    ("#CC0000", 12),
])
def test_colour_no(colour, want):
    assert dxf._colour_no(colour) == want


def test_colour_no_bad_rgb():
    with pytest.raises(ValueError):
        dxf._colour_no("#GG0000")


# --- entity writer ---------------------------------------------------------------------------

LINE = {"type": "line", "p1": [0, 0], "p2": [10, 5]}


@pytest.mark.parametrize("e, want", [
    (LINE, [(0, "LINE"), (8, "0"), (10, "0"), (20, "0"), (30, "0"), (11, "10"), (21, "5"), (31, "0")]),
    ({**LINE, "layer": "Centre lines", "linetype": "Centre", "colour": 1},
     [(0, "LINE"), (8, "CENTRE_LINES"), (6, "CENTER"), (62, "1"), (10, "0"), (20, "0"), (30, "0"),
      (11, "10"), (21, "5"), (31, "0")]),
    ({**LINE, "linetype": "bylayer", "colour": "bylayer"},
     [(0, "LINE"), (8, "0"), (10, "0"), (20, "0"), (30, "0"), (11, "10"), (21, "5"), (31, "0")]),
    ({"type": "point", "p": [1, 2], "linetype": "Wavy", "colour": "#FF0000"},
     [(0, "POINT"), (8, "0"), (6, "CONTINUOUS"), (62, "1"), (10, "1"), (20, "2"), (30, "0")]),
    ({"type": "circle", "c": [1, 2], "r": 3},
     [(0, "CIRCLE"), (8, "0"), (10, "1"), (20, "2"), (30, "0"), (40, "3")]),
    ({"type": "arc", "c": [0, 0], "r": 1, "a0": -90, "a1": 450},
     [(0, "ARC"), (8, "0"), (10, "0"), (20, "0"), (30, "0"), (40, "1"), (50, "270"), (51, "90")]),
    ({"type": "text", "p": [10, 20], "text": "A"},
     [(0, "TEXT"), (8, "0"), (10, "10"), (20, "20"), (30, "0"), (40, "3.5"), (1, "A")]),
    ({"type": "text", "p": [10, 20], "text": "A", "align": "center"},
     [(0, "TEXT"), (8, "0"), (10, "10"), (20, "20"), (30, "0"), (40, "3.5"), (1, "A"), (72, "1"),
      (11, "10"), (21, "20"), (31, "0")]),
    ({"type": "text", "p": [0, 0], "text": ""}, []),
    ({"type": "text", "text": ""}, []),
    ({"type": "mystery"}, []),
])
def test_entity_groups(e, want):
    assert written(e) == want


def test_pline_groups():
    got = written({"type": "pline", "pts": [[0, 0], [1, 0], [1, 1]], "closed": True, "colour": 2})
    assert got[:8] == [(0, "POLYLINE"), (8, "0"), (62, "2"), (66, "1"), (10, "0"), (20, "0"),
                       (30, "0"), (70, "1")]
    assert got[8:13] == [(0, "VERTEX"), (8, "0"), (10, "0"), (20, "0"), (30, "0")]
    assert [c for c in got if c[0] == 0].count((0, "VERTEX")) == 3 and got[-2:] == [(0, "SEQEND"), (8, "0")]
    assert written({"type": "pline", "pts": [[0, 0], [1, 0]]})[6] == (70, "0")
    empty = written({"type": "pline", "pts": []})
    assert [c for c in empty if c[0] == 0] == [(0, "POLYLINE"), (0, "SEQEND")]


def vertices(got):
    return sum(1 for c in got if c == (0, "VERTEX"))


@pytest.mark.parametrize("e, n, closed", [
    ({"type": "ellipse", "c": [0, 0], "major": [5, 0], "ratio": 0.5}, 145, "1"),
    ({"type": "ellipse", "c": [0, 0], "major": [5, 0], "ratio": 0.5, "a0": 0, "a1": 90}, 38, "0"),
    ({"type": "ellipse", "c": [0, 0], "major": [5, 0], "ratio": 0.5, "a0": 0, "a1": 10}, 9, "0"),
    ({"type": "spline", "pts": [[0, 0], [5, 5], [10, 0], [15, 5]]}, 49, "0"),
    ({"type": "spline", "pts": [[0, 0], [5, 5], [10, 0], [15, 5]], "closed": True}, 64, "1"),
    ({"type": "spline", "pts": [[0, 0], [0, 0]]}, 2, "0"),
])
def test_curves_as_polylines(e, n, closed):
    got = written(e)
    assert vertices(got) == n and (70, closed) in got[:9]


def solids(got):
    out, cur = [], None
    for c, v in got:
        if c == 0:
            cur = [] if v == "SOLID" else None
            if cur is not None:
                out.append(cur)
        elif cur is not None and c in (10, 20, 11, 21, 12, 22, 13, 23):
            cur.append(float(v))
    return [np.array(s).reshape(4, 2) for s in out]


def tri_area(q):
    a, b, c = q[0], q[1], q[2]
    return abs((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])) / 2


@pytest.mark.parametrize("loop", [
    [[0, 0], [10, 0], [12, 5], [10, 10], [0, 10]],                       # convex pentagon
    [[0, 0], [10, 0], [10, 10], [5, 3], [0, 10]],                        # concave
    [[0, 0], [4, 0], [4, 1], [1, 1], [1, 3], [4, 3], [4, 4], [0, 4]],    # a C shape
    [[0, 0], [10, 0], [10, 10], [0, 10]][::-1],                          # clockwise square
    [[math.cos(a), math.sin(a)] for a in np.radians(np.arange(0, 360, 5))],  # a round loop
])
def test_solid_fill_of_many_points_is_triangulated(loop):
    got = written({"type": "hatch", "loops": [loop], "pattern": "solid", "colour": 3})
    assert vertices(got) == 0
    tris = solids(got)
    area = abs(sum(loop[i][0] * loop[i - 1][1] - loop[i - 1][0] * loop[i][1]
                   for i in range(len(loop)))) / 2
    if len(loop) == 4:
        assert len(tris) == 1
        s = tris[0]
        assert close(s, [loop[0], loop[1], loop[3], loop[2]])
    else:
        assert len(tris) == len(loop) - 2 and all(close(t[2], t[3]) for t in tris)
        assert sum(tri_area(t) for t in tris) == pytest.approx(area, rel=1e-9)
        inside = [geom.inside_poly(loop, t[:3].mean(axis=0)) for t in tris]
        assert all(inside)


def close(a, b, tol=1e-9):
    return np.allclose(np.asarray(a, float), np.asarray(b, float), atol=tol, rtol=0)


def test_star_is_not_convex():
    star = [[math.cos(a), math.sin(a)] for a in np.radians(np.arange(5) * 144.0)]
    assert not dxf._convex(star) and dxf._convex([[0, 0], [1, 0], [1, 1], [0, 1]])


def test_annotations_as_their_pieces():
    dim = {"type": "dim", "kind": "linear", "p1": [0, 0], "p2": [40, 0], "pos": [20, 10], "dir": "h",
           "layer": "Dimensions", "colour": 4, "linetype": "Dashed"}
    got = written(dim)
    kinds = Counter(v for c, v in got if c == 0)
    assert kinds["SOLID"] == 2 and kinds["TEXT"] == 1 and kinds["LINE"] >= 3
    for s in solids(got):
        assert close(s[2], s[3])
    assert got.count((8, "DIMENSIONS")) == sum(kinds.values())
    assert got.count((62, "4")) == sum(kinds.values()) and got.count((6, "DASHED")) == sum(kinds.values())
    leader = written({"type": "leader", "pts": [[0, 0], [10, 10], [20, 10]], "text": ""})
    assert vertices(leader) == 3


@pytest.mark.parametrize("t, want", [
    ({"p": [0, 0], "text": "A\nB", "h": 5}, [(0.0, 0.0), (0.0, -8.0)]),
    ({"p": [0, 0], "text": "A\nB", "h": 5, "angle": 90}, [(0.0, 0.0), (8.0, 0.0)]),
    ({"p": [0, 0], "text": "A", "h": 4, "base": "middle"}, [(0.0, -2.0)]),
    ({"p": [0, 0], "text": "A", "h": 4, "base": "top"}, [(0.0, -4.0)]),
    ({"p": [0, 0], "text": "A", "h": 4, "base": "else"}, [(0.0, 0.0)]),
    ({"p": [0, 0], "text": "\n"}, [(0.0, 0.0), (0.0, -5.6)]),
])
def test_text_lines(t, want):
    got = written({"type": "text", **t})
    xs = [float(v) for c, v in got if c == 10]
    ys = [float(v) for c, v in got if c == 20]
    assert close(list(zip(xs, ys)), want, 1e-12)
    if t.get("angle"):
        assert got.count((50, "90")) == 2


@pytest.mark.parametrize("text, want", [
    ("\u230010", "%%c10"), ("\u00d810", "\u00d810"), ("45\u00b0", "45%%d"), ("\u00b10.1", "%%p0.1"),
    ("é", "é"), ("2\u00d7 \u23006.6", "2\u00d7 %%c6.6"),
    ("\u03b1\u2013\u65ad", "\\U+03B1\u2013\\U+65AD"),
    ("\U0001F600", "\\U+D83D\\U+DE00"), ("a\tb\x00c\x7f", "a bc"), (12, "12"), ("plain", "plain"),
])
def test_text_signs(text, want):
    got = written({"type": "text", "p": [0, 0], "text": text})
    assert [v for c, v in got if c == 1] == [want]


# --- file writer -----------------------------------------------------------------------------

def test_file_layout(tmp_path):
    d = Doc.new_doc()
    path = tmp_path / "empty.dxf"
    assert dxf.write(d, "nowhere", path) == 0
    data = path.read_bytes()
    assert data.endswith(b"  0\r\nEOF\r\n") and data.count(b"\n") == data.count(b"\r\n")
    gr = groups(data.decode("ascii").replace("\r\n", "\n"))
    assert gr[:19] == [(0, "SECTION"), (2, "HEADER"), (9, "$ACADVER"), (1, "AC1009"),
                       (9, "$INSUNITS"), (70, "4"), (9, "$MEASUREMENT"), (70, "1"), (9, "$EXTMIN"),
                       (10, "0"), (20, "0"), (9, "$EXTMAX"), (10, "1"), (20, "1"), (9, "$LTSCALE"),
                       (40, "1"), (9, "$DWGCODEPAGE"), (3, "ANSI_1252"), (0, "ENDSEC")]
    assert gr[19:25] == [(0, "SECTION"), (2, "TABLES"), (0, "TABLE"), (2, "LTYPE"), (70, "8"),
                         (0, "LTYPE")]
    i = gr.index((2, "CENTER"))
    assert gr[i:i + 10] == [(2, "CENTER"), (70, "0"), (3, "Centre"), (72, "65"), (73, "4"),
                            (40, "16"), (49, "12"), (49, "-1.5"), (49, "1"), (49, "-1.5")]
    j = gr.index((2, "STYLE"))
    assert gr[j - 1:j + 13] == [(0, "TABLE"), (2, "STYLE"), (70, "1"), (0, "STYLE"), (2, "STANDARD"),
                                (70, "0"), (40, "0"), (41, "1"), (50, "0"), (71, "0"), (42, "3.5"),
                                (3, "isocp.shx"), (4, ""), (0, "ENDTAB")]
    assert gr[-5:] == [(0, "ENDSEC"), (0, "SECTION"), (2, "ENTITIES"), (0, "ENDSEC"), (0, "EOF")]
    lay = gr.index((2, "CENTRE_LINES"))
    assert gr[lay:lay + 4] == [(2, "CENTRE_LINES"), (70, "0"), (62, "1"), (6, "CENTER")]


def test_file_visibility_extents_and_layers(tmp_path):
    d = Doc.new_doc()
    Doc.layer(d, "Hidden")["on"] = False
    Doc.layer(d, "Text")["locked"] = True
    d["layers"].append({"name": "Red", "colour": "#FF0000", "linetype": "Wavy"})
    d["layers"].append({"name": "Off red", "colour": 1, "on": False})
    Doc.add(d, "sheet", {"type": "line", "p1": [0, 0], "p2": [10, 5]})
    Doc.add(d, "sheet", {"type": "line", "p1": [-50, -50], "p2": [100, 100], "layer": "Hidden"})
    Doc.add(d, "sheet", {"type": "mystery", "p": [0, 0]})
    path = tmp_path / "a.dxf"
    # the line on the layer that is off is written, its layer written off
    assert dxf.write(d, "sheet", path) == 3
    gr = groups(path.read_text().replace("\r\n", "\n"))
    assert gr[9:14] == [(10, "-50"), (20, "-50"), (9, "$EXTMAX"), (10, "100"), (20, "100")]
    assert [v for c, v in gr if c == 0].count("LINE") == 2
    back = ezdxf.readfile(str(path))
    assert [e.dxf.layer for e in back.modelspace()] == ["0", "HIDDEN"]
    assert back.layers.get("HIDDEN").is_off()
    table = gr.index((2, "LAYER"))

    def layer(name):
        i = gr.index((2, name), table)
        return gr[i + 1:i + 4]
    assert layer("HIDDEN") == [(70, "0"), (62, "-8"), (6, "HIDDEN")]
    assert layer("TEXT") == [(70, "4"), (62, "7"), (6, "CONTINUOUS")]
    assert layer("RED") == [(70, "0"), (62, "1"), (6, "CONTINUOUS")]
    assert layer("OFF_RED") == [(70, "0"), (62, "-1"), (6, "CONTINUOUS")]
    explicit = tmp_path / "b.dxf"
    assert dxf.write(d, "ignored", explicit, entities=d["spaces"]["sheet"][:2]) == 2
    assert dxf.write(d, "sheet", tmp_path / "c.dxf", entities=[]) == 0


def test_writing_twice_gives_the_same_bytes(tmp_path):
    d = every_entity_doc()
    dxf.write(d, "sheet", tmp_path / "1.dxf")
    dxf.write(d, "sheet", tmp_path / "2.dxf")
    assert (tmp_path / "1.dxf").read_bytes() == (tmp_path / "2.dxf").read_bytes()


def test_failed_write_leaves_no_file(tmp_path):
    d = Doc.new_doc()
    d["layers"][0]["colour"] = "#GG0000"
    with pytest.raises(ValueError):
        dxf.write(d, "sheet", tmp_path / "x.dxf")
    assert not (tmp_path / "x.dxf").exists()


@pytest.mark.parametrize("e", [
    {"type": "line", "p1": [float("nan"), 0], "p2": [1, 0]},
    {"type": "circle", "c": [0, 0], "r": float("inf")},       # a typed 1e400
    {"type": "pline", "pts": [[0, 0], [1, -float("inf")]]},
])
def test_a_number_that_is_not_finite_is_refused_and_the_old_file_kept(tmp_path, e):
    # such a file was written and reported saved, and no reader (ours included) takes it
    path = tmp_path / "x.dxf"
    path.write_bytes(b"old")
    d = Doc.new_doc()
    Doc.add(d, "sheet", {"type": "line", "p1": [0, 0], "p2": [1, 1]})
    Doc.add(d, "sheet", e)
    with pytest.raises(ValueError) as err:
        dxf.write(d, "sheet", path)
    assert str(err.value) == (f"{path} could not be written: the {e['type']} (entity 2 of the "
                              "drawing) holds a number that is not finite; the old file is kept")
    assert path.read_bytes() == b"old"


@pytest.mark.parametrize("e", [
    {"type": "text", "p": [0, 0], "text": "Hello world, hello world, hello", "h": 1e307},
    {"type": "text", "p": [1.7e308, 0], "text": "Hello", "h": 1e307},
])
def test_a_text_whose_box_is_beyond_the_range_is_refused(tmp_path, e):
    # its extents were written as nan, which no reader takes
    path = tmp_path / "x.dxf"
    d = Doc.new_doc()
    Doc.add(d, "sheet", {"type": "line", "p1": [0, 0], "p2": [1, 1]})
    Doc.add(d, "sheet", e)
    with pytest.raises(ValueError) as err:
        dxf.write(d, "sheet", path)
    assert str(err.value) == (f"{path} could not be written: the text (entity 2 of the drawing) "
                              "reaches beyond the range of numbers; nothing was written")
    assert not path.exists()


def every_entity_doc():
    d = Doc.new_doc()
    Doc.layer(d, "Hidden")["on"] = False
    Doc.layer(d, "Construction")["locked"] = True
    d["layers"].append({"name": "Rgb", "colour": "#00FF00", "linetype": "Phantom", "lineweight": 0.5})
    ents = [
        {"type": "line", "p1": [0, 0], "p2": [10, 5], "layer": "Centre lines", "colour": 1},
        {"type": "circle", "c": [5, 5], "r": 3, "layer": "Rgb"},
        {"type": "arc", "c": [5, 5], "r": 4, "a0": 30, "a1": 300, "linetype": "Dashed"},
        {"type": "pline", "pts": [[0, 0], [1, 0], [1, 1]], "closed": True, "layer": "Outlines"},
        {"type": "ellipse", "c": [20, 0], "major": [5, 0], "ratio": 0.5},
        {"type": "ellipse", "c": [20, 20], "major": [5, 2], "ratio": 0.3, "a0": 10, "a1": 200},
        {"type": "spline", "pts": [[0, 0], [5, 5], [10, 0], [15, 5]]},
        {"type": "point", "p": [1, 2]},
        {"type": "text", "p": [10, 20], "text": "A\nB \u230010 45\u00b0", "align": "center", "angle": 15},
        {"type": "dim", "kind": "linear", "p1": [0, 0], "p2": [40, 0], "pos": [20, 10], "dir": "h",
         "layer": "Dimensions"},
        {"type": "dim", "kind": "radius", "c": [5, 5], "r": 3, "pos": [10, 10]},
        {"type": "dim", "kind": "angular", "c": [0, 0], "p1": [10, 0], "p2": [0, 10], "pos": [7, 7]},
        {"type": "leader", "pts": [[0, 0], [10, 10], [20, 10]], "text": "note"},
        {"type": "hatch", "loops": [[[0, 0], [10, 0], [12, 5], [10, 10], [0, 10]]], "pattern": "solid",
         "layer": "Hatching"},
        {"type": "hatch", "loops": [[[30, 0], [40, 0], [40, 10], [30, 10]]], "pattern": "cross"},
        {"type": "line", "p1": [0, 0], "p2": [1, 1], "layer": "Hidden"},
        {"type": "line", "p1": [0, 0], "p2": [1, 1], "layer": "Construction"},
    ]
    for e in ents:
        Doc.add(d, "sheet", e)
    return d


def test_ezdxf_reads_what_we_write(tmp_path):
    d = every_entity_doc()
    path = tmp_path / "all.dxf"
    n = dxf.write(d, "sheet", path)
    assert n == len(d["spaces"]["sheet"])
    got = ezdxf.readfile(str(path))
    auditor = got.audit()
    assert not auditor.has_errors, [str(e) for e in auditor.errors]
    assert got.dxfversion == "AC1009" and got.header["$INSUNITS"] == 4
    counts = Counter(e.dxftype() for e in got.modelspace())
    assert counts["CIRCLE"] == 1 and counts["ARC"] == 1 and counts["POINT"] == 1
    assert counts["POLYLINE"] >= 4 and counts["SOLID"] >= 3 and counts["TEXT"] >= 4
    for lay in d["layers"]:
        rec = got.layers.get(dxf._layer_name(lay["name"]))
        assert abs(rec.dxf.color) == dxf._colour_no(lay["colour"])
        assert rec.is_on() == lay.get("on", True) and rec.is_locked() == lay.get("locked", False)
        assert rec.dxf.linetype == dxf._LT_NAMES.get(lay.get("linetype"), "CONTINUOUS")
    assert got.layers.get("RGB").dxf.color == 3
    for name, items in Doc.LINETYPES.items():
        lt = got.linetypes.get(dxf._LT_NAMES[name])
        assert lt.dxf.description == name
    texts = [e.dxf.text for e in got.modelspace().query("TEXT")]
    assert "B %%c10 45%%d" in texts
    assert got.modelspace().query("ARC")[0].dxf.linetype == "DASHED"


@pytest.mark.skipif(shutil.which("librecad") is None, reason="LibreCAD is not installed")
def test_librecad_prints_what_we_write(tmp_path):
    path = tmp_path / "all.dxf"
    dxf.write(every_entity_doc(), "sheet", path)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=str(tmp_path))
    subprocess.run(["librecad", "dxf2pdf", str(path)], cwd=tmp_path, env=env, timeout=120,
                   check=True, capture_output=True)
    pdf = tmp_path / "all.pdf"
    assert pdf.read_bytes()[:5] == b"%PDF-" and pdf.stat().st_size > 1000


# --- group reader and records ----------------------------------------------------------------

def test_pairs_and_sections():
    assert dxf._sections("") == {}
    secs = dxf._sections(g((999, "before"), (0, "SECTION"), (2, " HEADER "), (9, "$INSUNITS"),
                           (70, " 4 "), (0, "ENDSEC"), (0, "LOST"), (0, "SECTION"), (2, "ENTITIES"),
                           (0, " LINE "), (8, " A "), (10, "1"), (10, "2"), (0, "ENDSEC"),
                           (0, "SECTION"), (2, "ENTITIES"), (0, "POINT"), (0, "EOF"))
                         + "not dxf at all\n")
    assert list(secs) == ["HEADER", "ENTITIES"]
    hdr = secs["HEADER"][0]
    assert hdr.kind == "HEADER" and hdr.codes == [(9, "$INSUNITS"), (70, " 4 ")]
    line, point = secs["ENTITIES"]
    assert line.kind == "LINE" and line.codes == [(8, " A "), (10, "1"), (10, "2")]
    assert point.kind == "POINT"
    assert line.get(10) == "1" and line.all(10) == ["1", "2"] and line.all(7) == []
    assert line.get(7) is None and line.get(7, "x") == "x" and line.f(99, 9.0) == 9.0
    assert line.f(10) == 1.0 and line.f(99) == 0.0
    assert raw("LINE", (10, "  ")).f(10, 9.0) == 9.0
    with pytest.raises(DXFError, match="A LINE record holds 'A' where a number belongs"):
        line.f(8)


def test_pairs_odd_line_count_and_line_ends():
    assert list(dxf._pairs("0\r\nLINE\rword")) == [(0, "LINE")]
    assert list(dxf._pairs(" 10 \n  x  \n")) == [(10, "  x  ")]


def test_pairs_keep_unicode_breaks_inside_values():
    text = g((0, "SECTION"), (2, "ENTITIES"), (0, "MTEXT"), (1, "a\u2028b\x0bc\x0cd\x1ce\u0085f"),
             (10, "1"), (0, "ENDSEC"), (0, "EOF"))
    r = dxf._sections(text)["ENTITIES"][0]
    assert r.get(1) == "a\u2028b\x0bc\x0cd\x1ce\u0085f" and r.f(10) == 1.0


@pytest.mark.parametrize("text, line, shown", [
    ("\nX\n", 1, ""), ("0\nA\n1.5\nB\n", 3, "1.5"), ("word\nx\n", 1, "word"),
    ("0\nA\r" + "y" * 40 + "\nB\n", 3, "y" * 30),
])
def test_pairs_bad_code(text, line, shown):
    with pytest.raises(DXFError) as err:
        dxf._sections(text)
    assert str(err.value) == f"line {line}: a group code was expected, not '{shown}'"


@pytest.mark.parametrize("codes, name, want", [
    ([(9, "$INSUNITS"), (70, " 4 ")], "$INSUNITS", "4"),
    ([(9, "$EXTMIN"), (10, "1"), (20, "2")], "$EXTMIN", "1"),
    ([(9, "$A"), (70, "1"), (9, "$INSUNITS")], "$INSUNITS", None),
    ([(9, "$INSUNITS"), (70, "4")], "$insunits", None),
    ([(9, " $X "), (1, "v"), (9, "$X"), (1, "w")], "$X", "v"),
])
def test_header_var(codes, name, want):
    r = _Raw("HEADER")
    r.codes = codes
    assert dxf._header_var(r, name) == want


def test_helpers():
    assert list(dxf._xy(raw("X", (10, "3")))) == [3.0, 0.0]
    assert list(dxf._xy(raw("X", (11, "3"), (21, "4")), 11)) == [3.0, 4.0]
    for v, want in ((None, False), ("1", False), ("-0.0", False), ("-1", True)):
        r = raw("X") if v is None else raw("X", (230, v), (210, "-1"))
        assert dxf._ocs_flip(r) is want
    with pytest.raises(DXFError, match="'word' where a number belongs"):
        dxf._ocs_flip(raw("X", (230, "word")))


@pytest.mark.parametrize("s, want", [
    ("{\\fArial|b1;Word}", "Word"), ("1\\S1/2;x", "1 1/2x"), ("%%c10 %%C5", "\u00d810 \u00d85"),
    ("45%%d %%p1", "45\u00b0 \u00b11"), ("plain", "plain"), ("a\\Pb", "a\nb"), ("a\\~b", "a b"),
    ("\\Lund\\l", "und"), ("{x}", "x"), ("\\H2.5x;big", "big"), ("\\A1", "\\A1"),
    # escaped backslashes and braces are those characters (the brace went, its backslash
    # stayed); paragraph formatting goes; a column break is a line break
    ("C:\\\\temp \\{x\\}", "C:\\temp {x}"), ("\\\\P", "\\P"), ("\\\\U+0041", "\\U+0041"),
    ("\\pxqc;Centred", "Centred"), ("{\\pxi-3,l3,t3;\\fSymbol|b0;\\U+2022} item", "\u2022 item"),
    ("one\\Ntwo", "one\ntwo"), ("\\S1\\\\2/3;", "1\\2/3"),
    # underline, overline and strike-through switches stood in titles ("%%uSECTION A-A")
    ("%%uSECTION A-A%%U", "SECTION A-A"), ("%%oover%%O %%kgone%%K", "over gone"),
    ("100%%%", "100%"), ("50% %%176", "50% %%176"),
])
def test_text_value(s, want):
    assert dxf._text_value(s) == want


@pytest.mark.parametrize("s, want", [
    ("1\\S1/2;", "1 1/2"),                      # a fraction after a whole number
    ("\\S3/8; in", "3/8 in"),
    ("3\\S1#4;", "3 1/4"),                       # a diagonal fraction
    ("50\\S+0.1^-0.2;", "50 +0.1/-0.2"),          # a tolerance stack
    ("x\\S2^;", "x2"), ("x\\S^2;", "x2"),        # a superscript, a subscript
    ("1{\\H0.7x;\\S1/2;}\"", "1 1/2\""),          # formatted, as drawing programs write it
    ("\\S 1 / 2 ;", "1/2"),
    ("a\\S1\\/2/3;", "a1/2/3"),                  # an escaped slash is part of a number
    ("1\\S1/2", "1\\S1/2"),                      # no semicolon: no stack
    ("\\S1/2;\\S3/4;", "1/2 3/4"),
])
def test_stacks_are_read_in_plain_form(s, want):
    assert dxf._text_value(s) == want


# --- bulges ----------------------------------------------------------------------------------

PROPS = {"layer": "L", "colour": 3}


def test_bulged():
    assert dxf._bulged(PROPS, [[0, 0]], [1], False) == []
    pts = [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0]]
    one = dxf._bulged(PROPS, pts, [0, 1e-13, 0], True)
    assert one == [{**PROPS, "type": "pline", "pts": pts, "closed": True}] and one[0]["pts"] is pts
    half = dxf._bulged(PROPS, [[0, 0], [10, 0]], [1], False)[0]
    assert list(half) == ["layer", "colour", "type", "c", "r", "a0", "a1"]
    assert close(half["c"], [5, 0]) and half["r"] == pytest.approx(5) and close([half["a0"], half["a1"]], [180, 0])
    back = dxf._bulged(PROPS, [[0, 0], [10, 0]], [-1], False)[0]
    assert close([geom.polar(back["c"], 5, back["a0"]), geom.polar(back["c"], 5, back["a1"])],
                 [[10, 0], [0, 0]])
    big = dxf._bulged(PROPS, [[0, 0], [10, 0]], [2.414], False)[0]
    assert geom.sweep(big["a0"], big["a1"]) == pytest.approx(4 * math.degrees(math.atan(2.414)))
    assert big["c"][1] < 0
    mixed = dxf._bulged(PROPS, [[0, 0], [10, 0], [10, 10]], [0, 0.5, 0], True)
    assert [e["type"] for e in mixed] == ["line", "arc", "line"]
    last = dxf._bulged(PROPS, [[0, 0], [10, 0], [10, 10]], [0, 0, 1], False)
    assert [e["type"] for e in last] == ["line", "line"]
    same = dxf._bulged(PROPS, [[1, 1], [1, 1]], [1], False)
    assert same[0]["type"] == "line" and same[0]["p1"] == same[0]["p2"]


# --- entity conversion -----------------------------------------------------------------------

def conv(r, k=1.0, layers=None, recs=None, i=0):
    return dxf._convert(r, k, layers or {}, recs or [r], i)


@pytest.mark.parametrize("r, want", [
    (raw("LINE", (10, 1), (20, 2), (11, 3), (21, 4)),
     [{"layer": "0", "type": "line", "p1": [1.0, 2.0], "p2": [3.0, 4.0]}]),
    (raw("LINE", (8, "  A  "), (62, 256), (6, " dashed "), (230, -1), (10, 1), (20, 2)),
     [{"layer": "A", "linetype": "Dashed", "type": "line", "p1": [1.0, 2.0], "p2": [0.0, 0.0]}]),
    (raw("POINT", (8, " "), (62, -3), (6, "CENTER2"), (10, 5), (20, 6), (230, -1)),
     [{"layer": "0", "colour": 3, "linetype": "Centre", "type": "point", "p": [5.0, 6.0]}]),
    (raw("POINT", (62, "red"), (6, "BYLAYER")), [{"layer": "0", "type": "point", "p": [0.0, 0.0]}]),
    (raw("POINT", (62, 300), (6, "FANCY")), [{"layer": "0", "colour": 300, "type": "point", "p": [0.0, 0.0]}]),
    (raw("POINT", (62, 0)), [{"layer": "0", "type": "point", "p": [0.0, 0.0]}]),
    (raw("CIRCLE", (10, 10), (20, 5), (40, 2), (230, -1)),
     [{"layer": "0", "type": "circle", "c": [-10.0, 5.0], "r": 2.0}]),
    (raw("ARC", (40, 1), (50, 0), (51, 90), (230, -1)),
     [{"layer": "0", "type": "arc", "c": [-0.0, 0.0], "r": 1.0, "a0": 90.0, "a1": 180.0}]),
    (raw("ARC", (40, 1), (50, 0), (51, 90)),
     [{"layer": "0", "type": "arc", "c": [0.0, 0.0], "r": 1.0, "a0": 0.0, "a1": 90.0}]),
    (raw("ARC", (50, 400), (51, 90), (230, -1)),
     [{"layer": "0", "type": "arc", "c": [-0.0, 0.0], "r": 0.0, "a0": 90.0, "a1": 140.0}]),
    (raw("ARC", (50, 400), (51, 90)),
     [{"layer": "0", "type": "arc", "c": [0.0, 0.0], "r": 0.0, "a0": 400.0, "a1": 90.0}]),
    (raw("LWPOLYLINE", (42, 5), (10, 0), (20, 0), (10, 1), (20, 0), (10, 1), (20, 1), (10, 0), (20, 1), (70, 1)),
     [{"layer": "0", "type": "pline", "pts": [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]], "closed": True}]),
    (raw("ELLIPSE", (10, 1), (20, 2), (11, 3), (21, 0)),
     [{"layer": "0", "type": "ellipse", "c": [1.0, 2.0], "major": [3.0, 0.0], "ratio": 1.0}]),
    (raw("ELLIPSE", (11, 3), (40, 0.5), (41, 0), (42, math.pi)),
     [{"layer": "0", "type": "ellipse", "c": [0.0, 0.0], "major": [3.0, 0.0], "ratio": 0.5, "a0": 0.0, "a1": 180.0}]),
    (raw("ELLIPSE", (11, 3), (41, 1), (42, 1)),
     [{"layer": "0", "type": "ellipse", "c": [0.0, 0.0], "major": [3.0, 0.0], "ratio": 1.0}]),
    # A downward extrusion keeps an ellipse's world centre and axis and reverses its parameter.
    (raw("ELLIPSE", (10, 5), (20, 1), (11, 3), (41, 0), (42, math.pi / 2), (230, -1)),
     [{"layer": "0", "type": "ellipse", "c": [5.0, 1.0], "major": [3.0, 0.0], "ratio": 1.0,
       "a0": -90.0, "a1": -0.0}]),
    (raw("SPLINE", (70, 11), (11, 0), (21, 0), (11, 1), (21, 1), (11, 2), (21, 0), (10, 9), (20, 9), (10, 8), (20, 8)),
     [{"layer": "0", "type": "spline", "pts": [[0.0, 0.0], [1.0, 1.0], [2.0, 0.0]], "closed": True}]),
    (raw("SPLINE", (70, 2), (11, 0), (21, 0), (11, 1), (21, 1), (11, 5), (230, -1)),
     [{"layer": "0", "type": "spline", "pts": [[0.0, 0.0], [1.0, 1.0]], "closed": False}]),
    (raw("SPLINE", (11, 0), (21, 0), (10, 1), (20, 1)), []),
    (raw("SOLID", (10, 0), (20, 0), (11, 1), (21, 0), (12, 0), (22, 1), (13, 0), (23, 1)),
     [{"layer": "0", "type": "hatch", "loops": [[[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]], "pattern": "solid"}]),
    # a face's corners go round it (as a square face is written): it came in crossed
    (raw("3DFACE", (10, 0), (20, 0), (11, 1), (21, 0), (12, 1), (22, 1), (13, 0), (23, 1)),
     [{"layer": "0", "type": "hatch", "loops": [[[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]],
       "pattern": "solid"}]),
    (raw("3DFACE", (10, 0), (20, 0), (11, 2), (21, 0), (12, 0), (22, 1), (13, 0), (23, 1)),
     [{"layer": "0", "type": "hatch", "loops": [[[0.0, 0.0], [2.0, 0.0], [0.0, 1.0]]],
       "pattern": "solid"}]),
    (raw("SOLID", (10, 1), (20, 1), (11, 1), (21, 1), (12, 1), (22, 1), (13, 1), (23, 1)), []),
    (raw("TRACE", (10, 1), (20, 1), (11, 2), (21, 1), (12, 2), (22, 2)),
     [{"layer": "0", "type": "hatch", "loops": [[[1.0, 1.0], [2.0, 1.0], [0.0, 0.0], [2.0, 2.0]]],
       "pattern": "solid"}]),
    (raw("HATCH", (70, 0), (10, 0), (20, 0)), []),
    # the elevation point before the paths and the seed point after them are no vertices
    (raw("HATCH", (10, 9), (20, 9), (70, 1), (91, 2),
         (92, 2), (72, 0), (73, 1), (93, 3), (10, 0), (20, 0), (10, 1), (20, 0), (10, 1), (20, 1), (97, 0),
         (92, 2), (72, 0), (73, 1), (93, 3), (10, 5), (20, 5), (10, 6), (20, 5), (10, 7), (20, 7), (97, 0),
         (75, 0), (76, 1), (98, 1), (10, 8), (20, 8)),
     [{"layer": "0", "type": "hatch", "loops": [[[0.0, 0.0], [1.0, 0.0], [1.0, 1.0]],
                                                 [[5.0, 5.0], [6.0, 5.0], [7.0, 7.0]]], "pattern": "solid"}]),
    (raw("TEXT", (1, "")), []), (raw("TEXT"), []),
    (raw("TEXT", (1, "A"), (10, 1), (20, 2)),
     [{"layer": "0", "type": "text", "p": [1.0, 2.0], "text": "A", "h": 2.5, "angle": 0.0, "align": "left"}]),
    (raw("TEXT", (1, "A"), (10, 1), (20, 2), (11, 5), (21, 6), (72, 1), (73, 0), (40, 2)),
     [{"layer": "0", "type": "text", "p": [5.0, 6.0], "text": "A", "h": 2.0, "angle": 0.0, "align": "center"}]),
    (raw("TEXT", (1, "A"), (10, 1), (20, 2), (72, 1)),
     [{"layer": "0", "type": "text", "p": [1.0, 2.0], "text": "A", "h": 2.5, "angle": 0.0, "align": "center"}]),
    (raw("TEXT", (1, "A"), (72, 4), (11, 5), (21, 6)),
     [{"layer": "0", "type": "text", "p": [5.0, 6.0], "text": "A", "h": 2.5, "angle": 0.0, "align": "center",
       "base": "middle"}]),
    (raw("TEXT", (1, "A"), (72, 0), (73, 3), (11, 5), (21, 6)),
     [{"layer": "0", "type": "text", "p": [5.0, 6.0], "text": "A", "h": 2.5, "angle": 0.0, "align": "left",
       "base": "top"}]),
    # fitted (5) and aligned (3): centred between the two points, along them
    (raw("TEXT", (1, "A"), (72, 5), (11, 5), (21, 6)),
     [{"layer": "0", "type": "text", "p": [2.5, 3.0], "text": "A", "h": 2.5,
       "angle": math.degrees(math.atan2(6, 5)), "align": "center"}]),
    (raw("TEXT", (1, "A"), (10, 1), (20, 2), (72, 3), (11, 1), (21, 2), (50, 30)),
     [{"layer": "0", "type": "text", "p": [1.0, 2.0], "text": "A", "h": 2.5, "angle": 30.0,
       "align": "center"}]),
    (raw("TEXT", (1, "A"), (10, 1), (20, 2), (72, 5), (50, 30)),
     [{"layer": "0", "type": "text", "p": [1.0, 2.0], "text": "A", "h": 2.5, "angle": 30.0, "align": "left"}]),
    (raw("ATTRIB", (1, "A"), (72, 0), (73, 12), (74, 2), (11, 5), (21, 6)),
     [{"layer": "0", "type": "text", "p": [5.0, 6.0], "text": "A", "h": 2.5, "angle": 0.0, "align": "left",
       "base": "middle"}]),
    # an invisible attribute (flag 1) was drawn as text; a preset one (flag 8) shows
    (raw("ATTRIB", (1, "code"), (70, 1)), []), (raw("ATTRIB", (1, "code"), (70, 3)), []),
    (raw("ATTRIB", (1, "A"), (70, 8)),
     [{"layer": "0", "type": "text", "p": [0.0, 0.0], "text": "A", "h": 2.5, "angle": 0.0, "align": "left"}]),
    (raw("MTEXT", (3, "ab"), (3, "cd"), (1, "ef")),
     [{"layer": "0", "type": "text", "p": [0.0, 0.0], "text": "abcdef", "h": 2.5, "angle": 0.0, "align": "left",
       "base": "top"}]),
    (raw("MTEXT", (1, "x"), (71, 5), (50, 30), (11, 0), (21, 1)),
     [{"layer": "0", "type": "text", "p": [0.0, 0.0], "text": "x", "h": 2.5, "angle": 90.0, "align": "center",
       "base": "middle"}]),
    (raw("MTEXT", (1, "x"), (71, 9), (50, 30)),
     [{"layer": "0", "type": "text", "p": [0.0, 0.0], "text": "x", "h": 2.5, "angle": 30.0, "align": "right",
       "base": "bottom"}]),
    # an MTEXT's point is a world point; its rotation is turned as its plane is
    (raw("MTEXT", (1, "x"), (71, 0), (10, 2), (50, 30), (230, -1)),
     [{"layer": "0", "type": "text", "p": [2.0, 0.0], "text": "x", "h": 2.5, "angle": 150.0, "align": "right",
       "base": "top"}]),
    (raw("MTEXT", (1, "x"), (71, 12)),
     [{"layer": "0", "type": "text", "p": [0.0, 0.0], "text": "x", "h": 2.5, "angle": 0.0, "align": "right",
       "base": "top"}]),
    (raw("DIMENSION", (10, 1)), []), (raw("VERTEX", (10, 1)), []), (raw("SEQEND"), []),
])
def test_convert(r, want):
    got, used = conv(r)
    assert used == 1
    assert [list(e.items()) for e in got] == [list(e.items()) for e in want]


@pytest.mark.parametrize("name, linetype", [
    ("CONTINUOUS", "Continuous"), ("dashed", "Dashed"), ("DASHED2", "Dashed"),
    ("HIDDEN", "Hidden"), ("HIDDEN2", "Hidden"), ("CENTER", "Centre"), ("CENTRE", "Centre"),
    ("CENTER2", "Centre"), ("PHANTOM", "Phantom"), ("DOT", "Dotted"), ("DOTTED", "Dotted"),
    ("DASHDOT", "Dash-dot"), ("BORDER", "Border"), ("BYLAYER", None), ("BYBLOCK", None),
    ("FANCY", None),
])
def test_read_linetype_names(name, linetype):
    got, _ = conv(raw("POINT", (6, name)))
    assert got[0].get("linetype") == linetype


def test_convert_units_and_layer_map():
    got, _ = conv(raw("CIRCLE", (8, " x "), (10, 1), (20, 2), (40, 0.5)), k=25.4, layers={"x": "X!"})
    assert got == [{"layer": "X!", "type": "circle", "c": [25.4, 50.8], "r": 12.7}]
    got, _ = conv(raw("POINT", (8, "  ")), layers={"": "blank"})
    assert got[0]["layer"] == "blank"


def test_convert_lwpolyline_bulges():
    r = raw("LWPOLYLINE", (10, 0), (20, 0), (10, 10), (20, 0), (42, 0.3), (42, 1), (10, 10), (20, 10))
    got, _ = conv(r)
    assert [e["type"] for e in got] == ["line", "arc"] and close(got[1]["c"], [10, 5])
    flipped, _ = conv(raw("LWPOLYLINE", *r.codes, (230, -1)))
    assert close(flipped[1]["c"], [-10, 5]) and flipped[0]["p2"] == [-10.0, 0.0]
    mid = geom.polar(flipped[1]["c"], flipped[1]["r"], flipped[1]["a0"] + geom.sweep(flipped[1]["a0"], flipped[1]["a1"]) / 2)
    assert close(mid, [-15, 5])


def test_convert_polyline_records():
    def poly(flags, n, tail):
        return [raw("POLYLINE", (70, flags))] + [raw("VERTEX", (10, i), (20, i * i)) for i in range(n)] + tail

    recs = poly(0, 3, [raw("SEQEND"), raw("LINE")])
    got, used = conv(recs[0], recs=recs)
    assert used == 5 and got[0]["pts"] == [[0.0, 0.0], [1.0, 1.0], [2.0, 4.0]] and got[0]["closed"] is False
    recs = poly(0, 2, [raw("LINE")])
    assert conv(recs[0], recs=recs)[1] == 3
    recs = poly(64, 6, [raw("SEQEND")])
    assert conv(recs[0], recs=recs) == ([], 8)
    recs = [raw("POLYLINE")]
    assert conv(recs[0], recs=recs) == ([], 1)
    recs = poly(9, 3, [raw("SEQEND")])
    assert conv(recs[0], recs=recs)[0][0]["closed"] is True


@pytest.mark.parametrize("r, where", [
    (raw("LWPOLYLINE", (10, "x"), (20, 0)), "LWPOLYLINE"), (raw("LWPOLYLINE", (70, "1.5")), "LWPOLYLINE"),
    (raw("POLYLINE", (70, "a")), "POLYLINE"), (raw("SPLINE", (11, 0), (21, "?"), (11, 1), (21, 1)), "SPLINE"),
    (raw("SPLINE", (10, 0), (20, 0), (10, 1), (20, 1), (40, "k")), "SPLINE"),
    (raw("SPLINE", (71, "three"), (10, 0), (20, 0), (10, 1), (20, 1)), "SPLINE"),
    (raw("HATCH", (70, 1), (91, 1), (92, 2), (72, 0), (73, 1), (93, 1), (10, "q")), "HATCH"), (raw("TEXT", (1, "A"), (72, "c")), "TEXT"),
    (raw("MTEXT", (1, "A"), (71, "x")), "MTEXT"),
    # a number that is no finite number: NaN, an infinity, or one beyond the float range
    (raw("CIRCLE", (10, 0), (20, 0), (40, "nan")), "CIRCLE"), (raw("LINE", (10, "inf")), "LINE"),
    (raw("ELLIPSE", (11, 1), (21, 0), (41, "-inf")), "ELLIPSE"),
    (raw("LWPOLYLINE", (10, 0), (20, 0), (42, "1e400"), (10, 1), (20, 0)), "LWPOLYLINE"),
    (raw("HATCH", (70, 1), (91, 1), (92, 2), (72, 0), (73, 1), (93, "nan")), "HATCH"),
    (raw("HATCH", (70, 1), (91, 1), (92, 0), (93, "1e400")), "HATCH"),
])
def test_convert_unreadable_numbers(r, where):
    with pytest.raises(DXFError) as err:
        conv(r)
    assert where in str(err.value)


_CORNER = ((8, "0"), (10, "0"), (20, "0"))


@pytest.mark.parametrize("kind, groups, shown", [
    # a number written with a decimal comma (a program run in another locale) or as another
    # compiler prints an infinity: the line came in from the origin, the circle with no radius
    ("LINE", _CORNER + ((11, "12,5"), (21, "0")), "12,5"),
    ("CIRCLE", _CORNER + ((40, "2,5"),), "2,5"),
    ("ARC", _CORNER + ((40, "2"), (50, "1.#QNAN"), (51, "90")), "1.#QNAN"),
    ("TEXT", _CORNER + ((40, "3,5"), (1, "A")), "3,5"),
    ("ELLIPSE", _CORNER + ((11, "5"), (21, "0"), (40, "0,5")), "0,5"),
])
def test_a_drawing_whose_number_is_no_number_is_refused_naming_its_record(tmp_path, kind, groups,
                                                                          shown):
    path = tmp_path / "locale.dxf"
    path.write_text(g((0, "SECTION"), (2, "ENTITIES"), (0, "LINE"), *_CORNER, (11, "1"),
                      (21, "1"), (0, kind), *groups, (0, "ENDSEC"), (0, "EOF")))
    with pytest.raises(DXFError) as err:
        dxf.read(path)
    assert str(err.value) == (f"A {kind} record holds '{shown}' where a number belongs: the "
                              f"file is damaged or not a DXF drawing.")
    # blank or missing, a group is its default, as before
    path.write_text(g((0, "SECTION"), (2, "ENTITIES"), (0, "LINE"), *_CORNER, (11, " "),
                      (21, "4"), (0, "ENDSEC"), (0, "EOF")))
    assert [e["p2"] for e in dxf.read(path)[0]] == [[0.0, 4.0]]


_SQUARE = ((10, 0), (20, 0), (10, 1), (20, 0), (10, 1), (20, 1))


@pytest.mark.parametrize("r, want", [
    # each count is far beyond the groups that follow it: what is there is read, at once
    (raw("HATCH", (70, 1), (91, 1), (92, 2), (72, 0), (73, 1), (93, 10 ** 18), *_SQUARE, (97, 0)),
     [[[0.0, 0.0], [1.0, 0.0], [1.0, 1.0]]]),
    (raw("HATCH", (70, 1), (91, 1), (92, 0), (93, 10 ** 9), (72, 1), (10, 0), (20, 0), (11, 1),
         (21, 0), (72, 1), (10, 1), (20, 0), (11, 1), (21, 1), (72, 1), (10, 1), (20, 1), (11, 0),
         (21, 0)), [[[0.0, 0.0], [1.0, 0.0], [1.0, 1.0]]]),
    (raw("HATCH", (70, 1), (91, 1), (92, 0), (93, 1), (72, 4), (94, 1), (73, 0), (74, 0),
         (95, 10 ** 9), (96, 10 ** 9), (97, 0)), []),
    (raw("HATCH", (70, 1), (91, 1), (92, 2), (72, 0), (73, 1), (93, 3), *_SQUARE, (97, 10 ** 12)),
     [[[0.0, 0.0], [1.0, 0.0], [1.0, 1.0]]]),
])
def test_hatch_counts_beyond_the_file(r, want):
    got, _ = conv(r)
    assert [e["loops"] for e in got] == ([want] if want else [])


def test_hatch_bulge_between_two_points_in_one_place():
    r = raw("HATCH", (70, 1), (91, 1), (92, 2), (72, 1), (73, 1), (93, 4), (10, 0), (20, 0),
            (42, 0.5), (10, 0), (20, 0), (42, 0), (10, 1), (20, 0), (10, 1), (20, 1))
    got, _ = conv(r)
    assert [e["loops"] for e in got] == [[[[0.0, 0.0], [0.0, 0.0], [1.0, 0.0], [1.0, 1.0]]]]


# --- B-splines -------------------------------------------------------------------------------

def test_bspline():
    two = dxf._bspline([(0, 0), (10, 5)], 3, [])
    assert len(two) == 12 and two[0] == (0.0, 0.0) and two[-1] == (10.0, 5.0)
    assert close(two, np.linspace([0, 0], [10, 5], 12))
    bez = dxf._bspline([(0, 0), (1, 2), (3, 2), (4, 0)], 3, [])
    t = np.linspace(0, 1, 12)[:, None]
    P = np.array([(0, 0), (1, 2), (3, 2), (4, 0)], float)
    want = (1 - t) ** 3 * P[0] + 3 * (1 - t) ** 2 * t * P[1] + 3 * (1 - t) * t ** 2 * P[2] + t ** 3 * P[3]
    assert close(bez, want, 1e-12)
    assert len(dxf._bspline([(0, 0), (1, 1), (2, 0), (3, 1), (4, 0)], 3, [])) == 24
    three = dxf._bspline([(0, 0), (1, 1), (2, 0)], 3, [0, 0, 0, 0, 1, 1, 1])
    assert len(three) == 12 and three[-1] == (2.0, 0.0)
    scaled = dxf._bspline([(0, 0), (1, 2), (3, 2), (4, 0)], 3, [0, 0, 0, 0, 10, 10, 10, 10])
    assert close(scaled, bez, 1e-12)
    rep = dxf._bspline([(0, 0), (1, 1), (2, 0), (3, 1), (4, 0)], 2, [0, 0, 0, 0.5, 0.5, 1, 1, 1])
    assert np.all(np.isfinite(rep))
    assert len(dxf._bspline([(0, 0), (1, 1)], 1, [], n=1)) == 2
    assert dxf._bspline([(0, 0, 5), (1, 1, 5)], 1, [])[-1] == (1.0, 1.0)


# --- reading files ---------------------------------------------------------------------------

def test_read_refusals(tmp_path):
    p = tmp_path / "b.dxf"
    p.write_bytes(b"AutoCAD Binary DXF\r\n\x1a\x00")
    with pytest.raises(DXFError, match="binary DXF files are not read: save the drawing as an ASCII DXF"):
        dxf.read(p)
    for text in ("", g((0, "SECTION"), (2, "HEADER"), (0, "ENDSEC"), (0, "EOF"))):
        put(p, text)
        with pytest.raises(DXFError, match="no ENTITIES section: this does not look like a DXF drawing"):
            dxf.read(p)
    put(p, dxf_text(tables=g((0, "LAYER"), (2, "A"), (70, "x"))))
    with pytest.raises(DXFError, match="LAYER"):
        dxf.read(p)


_TWO_LINES = g((0, "LINE"), (10, 0), (20, 0), (11, 1), (21, 0),
               (0, "LINE"), (10, 0), (20, 0), (11, 0), (21, 1))


@pytest.mark.parametrize("cut, kept", [
    # the text of a whole drawing broken off inside its ENTITIES section: what came before
    # the cut is kept, and the note says the file ended early
    (lambda t: t[:t.index("0\nLINE", t.index("ENTITIES")) + 30], ["line"]),
    (lambda t: t[:t.rindex("0\nENDSEC")], ["line", "line"]),
])
def test_a_file_cut_short_keeps_what_it_holds_with_a_note(tmp_path, cut, kept):
    import warnings

    p = tmp_path / "cut.dxf"
    whole = dxf_text(_TWO_LINES, tables=g((0, "LAYER"), (2, "A"), (70, 0)))
    put(p, cut(whole))
    cut = []
    ents, layers, k = dxf.read(p, cut=cut)
    assert [e["type"] for e in ents] == kept and [lay["name"] for lay in layers] == ["A"]
    assert cut == ["ENTITIES"]
    # a script gets the same records, and the note as a warning
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert dxf.read(p)[0] == ents
    assert [(w.category, str(w.message)) for w in caught] == [(
        dxf.CutShort, "cut.dxf ended early, inside its ENTITIES section (no ENDSEC or EOF "
                      "follows): the records up to the cut were read, what followed is missing.")]


@pytest.mark.parametrize("y, cut", [
    # the last number broken off: a y of 1.25 read as 1, and of -3 as no number
    ("1.25", lambda t: t[:t.rindex("1.25") + 1]),
    ("-3", lambda t: t[:t.rindex("-3") + 1]),
    # the group code 21 broken off, and the y with it read as 0
    ("1.25", lambda t: t[:t.rindex("21\n") + 1]),
    ("1.25", lambda t: t[:t.rindex("21\n") + 3]),
    # the x of the end point without its y, which came in as 0
    ("1.25", lambda t: t[:t.rindex("21\n")]),
    ("1.25", lambda t: t[:t.rindex("21\n")].replace("\n", "\r\n")),
], ids=["number", "sign", "code", "code and line end", "x without y", "x without y crlf"])
def test_a_record_the_cut_falls_inside_is_left_out(tmp_path, y, cut):
    """It came in with the rest of its last number, or its end point's y, at 0: a line
    moved without a word beside the note that the file ended early."""
    p = tmp_path / "cut.dxf"
    put(p, cut(dxf_text(g((0, "LINE"), (8, "A"), (10, 0), (20, 0), (11, 5), (21, 0),
                          (0, "LINE"), (8, "A"), (10, 1), (20, 2), (11, 7.5), (21, y)))))
    cut_at = []
    ents = dxf.read(p, cut=cut_at)[0]
    assert [(e["p1"], e["p2"]) for e in ents] == [([0.0, 0.0], [5.0, 0.0])]
    assert cut_at == ["ENTITIES"]


@pytest.mark.parametrize("kind, pairs, cut", [
    # each came in whole, what the cut took given by the reader's defaults: an end point
    # at 0, a radius or an angle at 0, a circle of the ellipse, fewer points, part of a text
    ("LINE", [(10, 1), (20, 2), (11, 3), (21, 4)], 2),
    ("CIRCLE", [(10, 1), (20, 2), (30, 0), (40, 3)], 3),
    ("ARC", [(10, 1), (20, 2), (40, 3), (50, 10), (51, 80)], 4),
    ("ELLIPSE", [(10, 0), (20, 0), (11, 4), (21, 0), (40, 0.5), (41, 0), (42, 6.25)], 4),
    ("LWPOLYLINE", [(90, 3), (70, 0), (10, 0), (20, 0), (10, 4), (20, 0), (10, 4), (20, 3)], 6),
    ("SPLINE", [(70, 8), (71, 3), (72, 0), (73, 0), (74, 3), (11, 0), (21, 0), (11, 2), (21, 1),
                (11, 4), (21, 0)], 9),
    ("SOLID", [(10, 0), (20, 0), (11, 4), (21, 0), (12, 0), (22, 3), (13, 4), (23, 3)], 6),
    ("MTEXT", [(10, 0), (20, 0), (40, 2.5), (71, 7), (3, "the first part "), (1, "the end")], 5),
    # a polyline's records: cut before its last vertex, with no SEQEND
    ("POLYLINE", [(66, 1), (70, 0), (0, "VERTEX"), (10, 0), (20, 0), (0, "VERTEX"), (10, 4),
                  (20, 0), (0, "VERTEX"), (10, 4), (20, 3), (0, "SEQEND")], 8),
])
def test_a_last_record_cut_between_its_groups_is_left_out(tmp_path, kind, pairs, cut):
    p = tmp_path / "cut.dxf"
    head = "0\nSECTION\n2\nENTITIES\n" + g((0, "LINE"), (10, 0), (20, 0), (11, 5), (21, 0))
    for upto, kept in ((cut, 1), (len(pairs), 2)):
        put(p, head + g((0, kind), *pairs[:upto]))
        got = []
        ents = dxf.read(p, cut=got)[0]
        assert len(ents) == kept and ents[0]["p2"] == [5.0, 0.0] and got == ["ENTITIES"]
    # a whole file's record without those groups reads with the defaults, as before
    put(p, head + g((0, kind), *pairs[:cut]) + "0\nENDSEC\n0\nEOF\n")
    got = []
    assert len(dxf.read(p, cut=got)[0]) == 2 and got == []


def test_a_file_cut_short_before_its_entities_is_refused(tmp_path):
    p = tmp_path / "cut.dxf"
    whole = dxf_text(_TWO_LINES, tables=g((0, "LAYER"), (2, "A"), (70, 0)))
    put(p, whole[:whole.index("0\nENDSEC")])
    with pytest.raises(DXFError) as e:
        dxf.read(p)
    assert str(e.value) == ("cut.dxf ends inside its TABLES section, before its ENTITIES "
                            "section: the file is cut short, and nothing was brought in; save "
                            "or copy the drawing again")


@pytest.mark.parametrize("text", [
    dxf_text(_TWO_LINES)[:-len("0\nEOF\n")],                      # no EOF after the last ENDSEC
    dxf_text(_TWO_LINES).replace("0\nENDSEC\n0\nEOF", "0\nEOF"),  # EOF closes the section
    dxf_text(_TWO_LINES) + "0\nSECTION\n2\nOBJECTS\n0\nDICTIONARY\n",  # cut in a section not read
])
def test_read_takes_a_whole_drawing_without_its_end_marks(tmp_path, text):
    p = tmp_path / "lax.dxf"
    put(p, text)
    assert [e["type"] for e in dxf.read(p)[0]] == ["line", "line"]


@pytest.mark.parametrize("kind", ["fifo", "link to /dev/zero"])
def test_read_refuses_a_pipe_or_a_device(tmp_path, kind):
    from qorvane import _atomic
    p = tmp_path / "d.dxf"
    if kind == "fifo":
        os.mkfifo(p)
    else:
        p.symlink_to("/dev/zero")
    with pytest.raises(_atomic.NotRegularFile, match="d.dxf is not a regular file"):
        dxf.read(p)  # neither waits for a writer nor reads the device to the end


def test_read_byte_order_mark_and_encodings(tmp_path):
    p = tmp_path / "a.dxf"
    p.write_bytes(b"\xef\xbb\xbf" + dxf_text(g((0, "TEXT"), (1, "caf\u00e9"), (10, 1))).encode("utf-8"))
    assert dxf.read(p)[0][0]["text"] == "caf\u00e9"
    p.write_bytes(dxf_text(g((0, "TEXT"), (1, "Q"))).encode().replace(b"Q", b"\xe9\x81"))
    assert dxf.read(p)[0][0]["text"] == "\u00e9\ufffd"


@pytest.mark.parametrize("header, k", [
    (g((9, "$INSUNITS"), (70, 1)), 25.4), (g((9, "$INSUNITS"), (70, 6)), 1000.0),
    (g((9, "$INSUNITS"), (70, 0), (9, "$MEASUREMENT"), (70, 0)), 1.0),
    (g((9, "$MEASUREMENT"), (70, " 0 ")), 25.4), (g((9, "$MEASUREMENT"), (70, 1)), 1.0),
    (g((9, "$INSUNITS"), (70, 21)), 1.0), (g((9, "$INSUNITS"), (70, "4.0")), 1.0), ("", 1.0),
    (g((9, "$INSUNITS"), (70, 14)), 100.0), (g((9, "$INSUNITS"), (70, 15)), 1.0),
    (g((9, "$INSUNITS"), (70, 9)), 0.0254),
])
def test_read_units(tmp_path, header, k):
    p = put(tmp_path / "u.dxf", dxf_text(g((0, "POINT"), (10, 2), (20, 3)), header=header))
    ents, layers, got = dxf.read(p)
    assert got == k and ents[0]["p"] == [2 * k, 3 * k]


def test_read_layers(tmp_path):
    tables = g((0, "TABLE"), (2, "LAYER"), (70, 6),
               (0, "LAYER"), (2, " Off "), (62, -5), (6, " hidden2 "), (70, 5), (370, 13), (290, " 0 "),
               (0, "LAYER"), (2, "Zero"), (62, 0), (6, "ByLayer"), (370, -3),
               (0, "LAYER"), (70, 1), (370, 200), (290, 1),
               (0, "LAYER"), (2, "   "), (62, "x"), (6, "WAVY"), (370, "0.35"),
               (0, "LAYER"), (2, "Zero"),
               (0, "ENDTAB"))
    p = put(tmp_path / "l.dxf", dxf_text(g((0, "LINE"), (8, " Off ")), tables=tables))
    frozen = []
    ents, layers, k = dxf.read(p, frozen=frozen)
    assert layers[0] == {"name": "Off", "colour": 5, "linetype": "Hidden", "lineweight": 0.13,
                         "on": False, "locked": True, "plot": False}
    assert layers[1] == {"name": "Zero", "colour": 7, "linetype": "Continuous", "lineweight": 0.25,
                         "on": True, "locked": False, "plot": True}
    assert layers[2]["name"] == "0" and layers[2]["lineweight"] == 2.0 and not layers[2]["locked"]
    # a frozen layer (flag 1) comes in off, and is named
    assert layers[2]["on"] is False and frozen == ["Off", "0"]
    assert layers[3]["name"] == "" and layers[3]["colour"] == 7 and layers[3]["linetype"] == "Continuous"
    assert layers[3]["lineweight"] == 0.25 and len(layers) == 5 and ents[0]["layer"] == "Off"


def test_read_blocks_and_inserts(tmp_path):
    blocks = g((0, "BLOCK"), (2, "B"), (10, 1), (20, 1),
               (0, "LINE"), (8, "0"), (10, 1), (20, 1), (11, 2), (21, 1),
               (0, "CIRCLE"), (8, "Keep"), (10, 1), (20, 1), (40, 1),
               (0, "ENDBLK"),
               (0, "LOOSE"),
               (0, "BLOCK"), (2, "B2"), (0, "INSERT"), (2, "B"), (8, "0"), (0, "ENDBLK"),
               (0, "BLOCK"), (2, "OPEN"), (0, "LINE"))
    ents = g((0, "INSERT"), (2, "B"), (8, "Ref"), (10, 10), (20, 0), (70, 3), (71, 2), (44, 10), (45, 5),
             (0, "INSERT"), (2, "b"),
             (0, "INSERT"), (2, "B2"), (8, "Outer"), (10, 0), (20, 0), (41, -1), (42, -1),
             (0, "INSERT"), (2, "B"), (41, 2), (42, 3), (10, 0), (20, 0),
             (0, "INSERT"), (2, "OPEN"),
             (0, "POINT"), (10, 7), (20, 7))
    p = put(tmp_path / "b.dxf", dxf_text(ents, blocks=blocks))
    got, layers, k = dxf.read(p)
    grid = got[:12]
    starts = [e["p1"] for e in grid if e["type"] == "line"]
    assert close(starts, [[10, 0], [10, 5], [20, 0], [20, 5], [30, 0], [30, 5]])
    assert all(e["layer"] == "Ref" for e in grid if e["type"] == "line")
    assert all(e["layer"] == "Keep" for e in grid if e["type"] == "circle")
    turned = got[12:14]
    assert turned[0]["layer"] == "Outer" and close([turned[0]["p1"], turned[0]["p2"]], [[0, 0], [-1, 0]])
    stretched = got[14:16]
    assert stretched[0] == {"layer": "0", "type": "line", "p1": [0.0, 0.0], "p2": [2.0, 0.0]}
    assert stretched[1]["type"] == "pline" and stretched[1]["closed"] is True
    assert got[16]["type"] == "point" and len(got) == 17


_LINE_BLOCK = g((0, "BLOCK"), (2, "B"), (10, 0), (20, 0), (0, "LINE"), (10, 0), (20, 0), (11, 10),
               (21, 10), (0, "ENDBLK"))


@pytest.mark.parametrize("entities, header, blocks, kind", [
    # an angle of radians that is finite but no number of degrees
    (g((0, "ELLIPSE"), (11, 1), (21, 0), (40, 0.5), (41, "-1e308"), (42, 1)), "", "", "An ELLIPSE"),
    (g((0, "ELLIPSE"), (11, 1), (21, 0), (40, 0.5), (42, "1e308")), "", "", "An ELLIPSE"),
    # placed beyond the range: by the drawing unit, by the scale
    (g((0, "INSERT"), (2, "B"), (10, "-1e308")), g((9, "$INSUNITS"), (70, 1)), _LINE_BLOCK,
     "An INSERT"),
    (g((0, "INSERT"), (2, "B"), (41, "1e308"), (42, "1e308")), "", _LINE_BLOCK, "An INSERT"),
    (g((0, "LINE"), (11, "1e308")), g((9, "$INSUNITS"), (70, 1)), "", "A LINE"),
    # numbers each finite whose figure reaches beyond the range: the saved project
    # would not open again
    (g((0, "CIRCLE"), (10, "1e308"), (40, "1e308")), "", "", "A CIRCLE"),
    (g((0, "ARC"), (10, "1e308"), (20, "1e308"), (40, "1e308"), (50, 0), (51, 90)), "", "",
     "An ARC"),
    (g((0, "INSERT"), (2, "C"), (41, "1e300"), (42, "1e300")), "",
     g((0, "BLOCK"), (2, "C"), (0, "CIRCLE"), (10, "1e10"), (40, "1e10"), (0, "ENDBLK")),
     "An INSERT"),
    # angles each finite whose sweep is none: as drawn, and as a hatch's arc edge
    (g((0, "ARC"), (40, 1), (50, "1e308"), (51, "-1e308")), "", "", "An ARC"),
    (g((0, "INSERT"), (2, "A"), (41, 2)), "", g((0, "BLOCK"), (2, "A"), (0, "ARC"), (40, 1),
                                                 (50, "-1e308"), (51, "1e308"), (0, "ENDBLK")),
     "An ARC"),
    (g((0, "HATCH"), (70, 1), (91, 1), (92, 0), (93, 1), (72, 2), (10, 0), (20, 0), (40, 1),
       (50, "1e308"), (51, "-1e308"), (73, 1)), "", "", "A HATCH"),
    # texts with finite numbers whose box is beyond the range: a long text of a huge
    # height, one placed near the end of the range, several lines, a block scaled
    (g((0, "TEXT"), (40, "1e307"), (1, "Hello world, hello world, hello")), "", "", "A TEXT"),
    (g((0, "TEXT"), (10, "1.7e308"), (40, "1e307"), (1, "Hello")), "", "", "A TEXT"),
    (g((0, "MTEXT"), (40, "1.7e308"), (1, "Hello\\Pworld")), "", "", "A MTEXT"),
    (g((0, "INSERT"), (2, "T"), (41, "1e301"), (42, "1e301")), "",
     g((0, "BLOCK"), (2, "T"), (0, "TEXT"), (40, 1e7), (1, "Hello world"), (0, "ENDBLK")),
     "An INSERT"),
    # a colour number beyond the floats: brought in, the saved project did not open again
    (g((0, "LINE"), (62, 10 ** 400), (11, 1)), "", "", "A LINE"),
    (g((0, "INSERT"), (2, "T")), "",
     g((0, "BLOCK"), (2, "T"), (0, "TEXT"), (62, -10 ** 309), (1, "A"), (0, "ENDBLK")),
     "A TEXT"),
])
def test_read_refuses_numbers_beyond_the_range(tmp_path, entities, header, blocks, kind):
    p = put(tmp_path / "far.dxf", dxf_text(entities, header=header, blocks=blocks))
    with pytest.raises(DXFError) as err:
        dxf.read(p)
    assert str(err.value) == (f"{kind} record in far.dxf gives a coordinate, size or angle "
                              "beyond the range of numbers: the file is damaged or not a DXF "
                              "drawing.")


def test_a_layer_lineweight_beyond_the_range_is_refused(tmp_path):
    # 10**400 hundredths of a millimetre: the division raised OverflowError out of the reader
    # (the window's internal error); 10**308 is 1e306 mm, a number
    def layers(lw):
        return g((0, "TABLE"), (2, "LAYER"), (0, "LAYER"), (2, "W"), (70, 0), (62, 1),
                 (370, lw), (0, "ENDTAB"))

    p = put(tmp_path / "w.dxf", dxf_text(g((0, "LINE"), (8, "W"), (11, 1)), tables=layers(10 ** 400)))
    with pytest.raises(DXFError, match="^A LAYER record in w.dxf gives a coordinate, size or "
                                       "angle beyond the range of numbers"):
        dxf.read(p)
    p = put(tmp_path / "n.dxf", dxf_text(g((0, "LINE"), (8, "W"), (11, 1)), tables=layers(10 ** 308)))
    assert dxf.read(p)[1][-1]["lineweight"] == 1e306


def test_read_inserts_nested_and_bounded(tmp_path):
    blocks = g((0, "BLOCK"), (2, "S"), (0, "POINT"), (10, 1), (20, 0), (0, "INSERT"), (2, "S"), (0, "ENDBLK"))
    p = put(tmp_path / "s.dxf", dxf_text(g((0, "INSERT"), (2, "S")), blocks=blocks))
    assert len(dxf.read(p)[0]) == 8
    assert len(dxf.read(p, max_depth=0)[0]) == 0
    big = put(tmp_path / "big.dxf", dxf_text(g((0, "INSERT"), (2, "S"), (70, 32767), (71, 32767)),
                                             blocks=blocks))
    with pytest.raises(DXFError, match="more than 1000000"):
        dxf.read(big)
    deep = ""
    for i in range(8):
        inner = f"L{i - 1}" if i else None
        body = g((0, "POINT")) if inner is None else g((0, "INSERT"), (2, inner), (70, 10), (71, 10))
        deep += g((0, "BLOCK"), (2, f"L{i}")) + body + g((0, "ENDBLK"))
    nested = put(tmp_path / "n.dxf", dxf_text(g((0, "INSERT"), (2, "L7")), blocks=deep))
    with pytest.raises(DXFError, match="more than 1000000"):
        dxf.read(nested)
    bad = put(tmp_path / "c.dxf", dxf_text(g((0, "INSERT"), (2, "S"), (70, "many")), blocks=blocks))
    with pytest.raises(DXFError, match="INSERT"):
        dxf.read(bad)



def _empty_block_arrayed():
    return dxf_text(g((0, "INSERT"), (2, "E"), (70, 100000), (71, 100000)),
                    blocks=g((0, "BLOCK"), (2, "E"), (0, "ENDBLK")))


def _nested_empty_blocks():
    # nine blocks, each inserting the next twelve times; the last draws nothing
    blocks = g((0, "BLOCK"), (2, "B8"), (0, "ENDBLK"))
    for i in range(8):
        blocks += g((0, "BLOCK"), (2, f"B{i}")) + g((0, "INSERT"), (2, f"B{i + 1}")) * 12 \
            + g((0, "ENDBLK"))
    return dxf_text(g((0, "INSERT"), (2, "B0")), blocks=blocks)


@pytest.mark.parametrize("make, size", [(_empty_block_arrayed, 200), (_nested_empty_blocks, 6000)])
def test_block_bombs_are_refused(tmp_path, make, size):
    # every array cell and every nested reference counts, also where nothing is placed;
    # read in a child so that a reader that loops over the cells fails instead of hanging
    import sys

    path = put(tmp_path / "bomb.dxf", make())
    assert path.stat().st_size < size
    code = ("import sys\nfrom qorvane.draft import dxf\n"
            "try:\n    dxf.read(sys.argv[1])\nexcept dxf.DXFError as e:\n    print(e)\n")
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True,
                         timeout=60, cwd=top)
    assert out.stdout.strip() == ("The drawing places more than 1000000 entities (block references "
                                  "arrayed or nested too deeply): it is not read."), out.stderr



def _spline_points(m):
    return "".join(g((10, j), (20, j % 7)) for j in range(m))


def _high_degree_spline():
    return dxf_text(g((0, "SPLINE"), (71, 9999)) + _spline_points(10000))


def _high_degree_hatch_edge():
    return dxf_text(g((0, "HATCH"), (70, 1), (91, 1), (92, 0), (93, 1), (72, 4), (94, 9999),
                      (73, 0), (74, 0), (95, 0), (96, 10000)) + _spline_points(10000))


def _read_in_child(path):
    """What reading ``path`` prints in a child process: its DXFError, or the texts of the
    entities read; a reader that hangs fails the test instead of holding it."""
    import sys

    code = ("import sys\nfrom qorvane.draft import dxf\n"
            "try:\n    got = dxf.read(sys.argv[1])[0]\nexcept dxf.DXFError as e:\n    print(e)\n"
            "else:\n    print(repr([e.get('text') for e in got]))\n")
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True,
                         timeout=60, cwd=top)
    assert not out.stderr
    return out.stdout.strip()


@pytest.mark.parametrize("make, kind", [(_high_degree_spline, "SPLINE"),
                                        (_high_degree_hatch_edge, "HATCH")])
def test_high_degree_splines_are_refused(tmp_path, make, kind):
    # de Boor's algorithm takes p (p + 1) / 2 steps a point: sampled, this file of
    # 170 kB would hold the reader for an hour or more
    path = put(tmp_path / "spline.dxf", make())
    assert _read_in_child(path) == (f"The drawing's B-splines take more than 200000000 steps "
                                    f"to sample (a {kind} record among them has a spline of "
                                    f"degree 9999 with 10000 control points): it is not read.")


def test_a_long_text_of_unended_codes_is_read_as_written(tmp_path):
    # a code's argument ends at a semicolon: looking for one from each of these codes to
    # the end of the text took minutes
    text = "\\A" * 800_000
    path = put(tmp_path / "codes.dxf", dxf_text(g((0, "MTEXT"), (1, text))))
    assert _read_in_child(path) == repr([text])


def test_spline_steps_are_counted_over_the_drawing(tmp_path, monkeypatch):
    # each of these splines takes 12 * 20 * 21 / 2 = 2520 steps
    monkeypatch.setattr(dxf, "MAX_SPLINE_STEPS", 4000)
    one = g((0, "SPLINE"), (71, 20)) + _spline_points(21)
    got, _layers, _k = dxf.read(put(tmp_path / "one.dxf", dxf_text(one)))
    assert [(e["type"], len(e["pts"])) for e in got] == [("pline", 12)]
    with pytest.raises(DXFError, match="more than 4000 steps"):
        dxf.read(put(tmp_path / "two.dxf", dxf_text(one * 2)))


def test_a_block_placed_many_times_is_expanded_once(tmp_path, monkeypatch):
    blocks = g((0, "BLOCK"), (2, "P"), (0, "POINT"), (10, 1), (20, 0), (0, "ENDBLK"),
               (0, "BLOCK"), (2, "Q")) + g((0, "INSERT"), (2, "P"), (10, 0), (20, 5)) * 3 + \
        g((0, "ENDBLK"))
    ents = g((0, "INSERT"), (2, "Q"), (70, 2), (44, 10)) + g((0, "INSERT"), (2, "Q"), (10, 100))
    path = put(tmp_path / "q.dxf", dxf_text(ents, blocks=blocks))
    calls = []
    convert = dxf._convert
    monkeypatch.setattr(dxf, "_convert", lambda r, *a: calls.append(r.kind) or convert(r, *a))
    got, _layers, _k = dxf.read(path)
    assert calls == ["POINT"]
    assert sorted(tuple(e["p"]) for e in got) == [(1.0, 5.0)] * 3 + [(11.0, 5.0)] * 3 + \
        [(101.0, 5.0)] * 3


# --- files written by ezdxf ------------------------------------------------------------------

INCH = 25.4


@pytest.fixture(scope="module")
def fixture_file(tmp_path_factory):
    d = ezdxf.new("R2000")
    d.header["$INSUNITS"] = 1
    msp = d.modelspace()
    msp.add_lwpolyline([(0, 0, 0, 0, 0.5), (10, 0, 0, 0, -1), (10, 10, 0, 0, 2.414), (0, 10, 0, 0, 0)],
                       format="xyseb", close=True)
    down = {"extrusion": (0, 0, -1)}
    msp.add_lwpolyline([(1, 1, 0, 0, 0.7), (5, 2, 0, 0, 0), (6, 6)], format="xyseb", dxfattribs=down)
    msp.add_circle((10, 5), 3, dxfattribs=down)
    msp.add_arc((10, 5), 3, 20, 130, dxfattribs=down)
    msp.add_arc((1, 2), 4, 300, 45)
    msp.add_ellipse((3, 4), major_axis=(5, 2), ratio=0.4, start_param=0.3, end_param=2.5, dxfattribs=down)
    msp.add_ellipse((3, 4), major_axis=(5, 2), ratio=0.4, start_param=0.3, end_param=2.5)
    msp.add_open_spline([(0, 0), (10, 10), (20, 0), (30, 10), (40, 0)], degree=3)
    msp.add_open_spline([(0, 0), (10, 10), (20, 0)], degree=2, dxfattribs=down)
    msp.add_mtext("{\\fArial|b1|i0|c0|p34;Hello}\\P\\C1;World \\Lunder\\l \\H2.5x;big",
                  dxfattribs={"insert": (2, 3), "char_height": 0.5})
    hatch = msp.add_hatch(color=2)
    hatch.paths.add_polyline_path([(0, 0), (10, 0), (10, 10), (0, 10)], is_closed=True)
    hatch.paths.add_polyline_path([(2, 2), (4, 2), (4, 4)], is_closed=True)
    hatch.set_solid_fill()
    inner = d.blocks.new("INNER", base_point=(1, 0))
    inner.add_line((1, 0), (3, 1))
    inner.add_circle((2, 2), 0.5)
    outer = d.blocks.new("OUTER")
    outer.add_blockref("INNER", (5, 5), dxfattribs={"xscale": 2, "yscale": 2, "rotation": 30})
    outer.add_line((0, 0), (0, 4))
    ref = msp.add_blockref("OUTER", (100, 50), dxfattribs={"rotation": 15, "xscale": 1.5, "yscale": 1.5})
    ref.grid(size=(2, 3), spacing=(7, 11))
    path = tmp_path_factory.mktemp("fx") / "fixture.dxf"
    d.saveas(path)
    return path


def test_fixture_read_equals_ezdxf_geometry(fixture_file):
    src = ezdxf.readfile(str(fixture_file))
    ours, layers, k = dxf.read(fixture_file)
    assert k == INCH
    msp = list(src.modelspace())
    by_kind = {}
    for e in ours:
        by_kind.setdefault(e["type"], []).append(e)

    # Bulged polylines: each segment against bulge_to_arc through the entity's OCS.
    from ezdxf.math import bulge_to_arc
    pieces = iter(ours)
    for lw in [e for e in msp if e.dxftype() == "LWPOLYLINE"]:
        ocs = lw.ocs()
        pts = list(lw.get_points("xyb"))
        n = len(pts) if lw.closed else len(pts) - 1
        for j in range(n):
            (x0, y0, b), (x1, y1, _) = pts[j], pts[(j + 1) % len(pts)]
            got = next(pieces)
            if abs(b) < 1e-12:
                assert got["type"] == "line"
                assert close(got["p1"], INCH * np.array(ocs.to_wcs((x0, y0, 0)))[:2])
                assert close(got["p2"], INCH * np.array(ocs.to_wcs((x1, y1, 0)))[:2])
                continue
            c, a_start, a_end, r = bulge_to_arc((x0, y0), (x1, y1), b)
            assert got["type"] == "arc"
            assert close(got["c"], INCH * np.array(ocs.to_wcs((c.x, c.y, 0)))[:2])
            assert got["r"] == pytest.approx(INCH * r, abs=1e-9)
            ends = {tuple(np.round(geom.polar(got["c"], got["r"], got[key]), 7)) for key in ("a0", "a1")}
            want = {tuple(np.round(INCH * np.array(ocs.to_wcs((math.cos(a) * r + c.x,
                                                                 math.sin(a) * r + c.y, 0)))[:2], 7))
                    for a in (a_start, a_end)}
            assert ends == want

    circle = by_kind["circle"][0]
    src_circle = [e for e in msp if e.dxftype() == "CIRCLE"][0]
    assert close(circle["c"], INCH * np.array(src_circle.ocs().to_wcs(src_circle.dxf.center))[:2])
    assert circle["r"] == pytest.approx(INCH * 3, abs=1e-9)

    for got, arc in zip(by_kind["arc"][-2:], [e for e in msp if e.dxftype() == "ARC"]):
        # Our arc runs counter-clockwise seen from above; ezdxf's start and end are in WCS.
        ends = [geom.polar(got["c"], got["r"], got[key]) for key in ("a0", "a1")]
        want = [INCH * np.array(arc.start_point)[:2], INCH * np.array(arc.end_point)[:2]]
        if arc.dxf.extrusion.z < 0:
            want = want[::-1]
        assert close(ends, want)

    for got, ell in zip(by_kind["ellipse"], [e for e in msp if e.dxftype() == "ELLIPSE"]):
        params = np.linspace(ell.dxf.start_param, ell.dxf.end_param, 7)
        want = [INCH * np.array(v)[:2] for v in ell.vertices(params)]
        flip = ell.dxf.extrusion.z < 0
        for p, w in zip(params, want):
            t = math.radians(-math.degrees(p) if flip else math.degrees(p))
            M = np.array(got["major"])
            minor = got["ratio"] * np.array([-M[1], M[0]])
            assert close(np.array(got["c"]) + math.cos(t) * M + math.sin(t) * minor, w)
        a0, a1 = got["a0"], got["a1"]
        lo, hi = (-math.degrees(ell.dxf.end_param), -math.degrees(ell.dxf.start_param)) if flip else \
            (math.degrees(ell.dxf.start_param), math.degrees(ell.dxf.end_param))
        assert (a0, a1) == pytest.approx((lo, hi), abs=1e-9)

    for got, spl in zip(by_kind["pline"], [e for e in msp if e.dxftype() == "SPLINE"]):
        bs = spl.construction_tool()
        m, p = len(bs.control_points), bs.degree
        U = list(bs.knots())
        ts = np.linspace(U[p], U[m], len(got["pts"]))
        want = [INCH * np.array(bs.point(t))[:2] for t in ts]
        assert close(got["pts"], want)

    mtext = by_kind["text"][0]
    src_mtext = [e for e in msp if e.dxftype() == "MTEXT"][0]
    assert mtext["text"] == src_mtext.plain_text()
    assert mtext["h"] == pytest.approx(0.5 * INCH) and close(mtext["p"], [2 * INCH, 3 * INCH])

    hatch = by_kind["hatch"][0]
    src_hatch = [e for e in msp if e.dxftype() == "HATCH"][0]
    want = [[INCH * np.array(v[:2]) for v in path.vertices] for path in src_hatch.paths]
    assert len(hatch["loops"]) == 2 and all(close(a, b) for a, b in zip(hatch["loops"], want))

    ref = [e for e in msp if e.dxftype() == "INSERT"][0]
    want_lines, want_circles = [], []

    def collect(insert):
        for cell in insert.multi_insert():
            for v in cell.virtual_entities():
                if v.dxftype() == "INSERT":
                    collect(v)
                elif v.dxftype() == "LINE":
                    want_lines.append((np.array(v.dxf.start)[:2], np.array(v.dxf.end)[:2]))
                elif v.dxftype() == "CIRCLE":
                    want_circles.append((np.array(v.dxf.center)[:2], v.dxf.radius))

    collect(ref)
    lines = [e for e in ours if e["type"] == "line" and e["layer"] == "0"]
    placed = lines[-len(want_lines):]
    assert len(want_lines) == 12 and len(placed) == 12
    key = lambda seg: (round(seg[0][0], 6), round(seg[0][1], 6))  # noqa: E731
    got_sorted = sorted([(np.array(e["p1"]), np.array(e["p2"])) for e in placed], key=key)
    want_sorted = sorted([(INCH * a, INCH * b) for a, b in want_lines], key=key)
    for (a, b), (c, d) in zip(got_sorted, want_sorted):
        assert close(a, c) and close(b, d)
    circles = [e for e in ours if e["type"] == "circle"][1:]
    assert len(circles) == len(want_circles) == 6
    for e, (c, r) in zip(sorted(circles, key=lambda e: tuple(np.round(e["c"], 6))),
                         sorted(want_circles, key=lambda w: tuple(np.round(INCH * w[0], 6)))):
        assert close(e["c"], INCH * c) and e["r"] == pytest.approx(INCH * r, abs=1e-9)


# --- round trip and import -------------------------------------------------------------------

def test_a_spline_through_points_near_the_end_of_the_floats_is_written_and_read(tmp_path):
    # its samples came out nan (it was refused as reaching beyond the floats); drawn, its
    # open ends 2e308 apart overflowed the writer's test of a closed curve
    e = {"type": "spline", "pts": [[-1e308, 0.0], [0.0, 1e308], [1e308, 0.0]]}
    d = Doc.ensure(None)
    Doc.add(d, "model", e)
    with np.errstate(all="raise"):
        dxf.write(d, "model", str(tmp_path / "s.dxf"))
    (got,), _layers, _ = dxf.read(str(tmp_path / "s.dxf"))
    assert got["type"] == "pline" and not got.get("closed")
    assert np.allclose(got["pts"], geom.points(e, 144), rtol=1e-9, atol=1e299)


def test_round_trip(tmp_path):
    # Values of at most ten significant digits, as the group writer keeps them.
    rng = np.random.default_rng(63)

    def u(lo, hi, n=None):
        return np.round(rng.uniform(lo, hi, n), 6)

    d = Doc.new_doc()
    for _ in range(40):
        a, b = u(-999, 999, 2), u(-999, 999, 2)
        Doc.add(d, "sheet", {"type": "line", "p1": list(a), "p2": list(b)})
        Doc.add(d, "sheet", {"type": "circle", "c": list(a), "r": float(u(0.1, 50))})
        Doc.add(d, "sheet", {"type": "arc", "c": list(b), "r": float(u(0.1, 50)),
                             "a0": float(u(0, 360)), "a1": float(u(0, 360))})
        Doc.add(d, "sheet", {"type": "point", "p": list(b)})
        Doc.add(d, "sheet", {"type": "text", "p": list(a), "text": "T", "h": float(u(1, 9)),
                             "angle": float(u(1, 90))})
    path = tmp_path / "rt.dxf"
    dxf.write(d, "sheet", path)
    back, _, _ = dxf.read(path)
    src = d["spaces"]["sheet"]
    assert [e["type"] for e in back] == [e["type"] for e in src]

    def rel(a, b):
        return np.allclose(np.asarray(a, float), np.asarray(b, float), rtol=1e-10, atol=1e-10)

    for e, f in zip(src, back):
        for key in ("p1", "p2", "c", "r", "a0", "a1", "p", "h", "angle"):
            if key in e:
                assert rel(f[key], e[key]), (key, e, f)


def test_import_into(tmp_path):
    tables = g((0, "LAYER"), (2, "0"), (62, 1),
               (0, "LAYER"), (2, "outlines"), (62, 3), (70, 4),
               (0, "LAYER"), (2, "Off"), (62, -2),
               (0, "LAYER"), (2, "Off"), (62, 5))
    ents = g((0, "LINE"), (8, "Stray"), (10, 1), (20, 2), (11, 3), (21, 4),
             (0, "POINT"), (8, "Off"), (10, 5), (20, 6),
             (0, "POINT"), (8, "Other"))
    p = put(tmp_path / "i.dxf", dxf_text(ents, tables=tables))
    d = Doc.new_doc()
    assert dxf.import_into(d, "model", p, at=(100, 50)) == 3
    names = [lay["name"] for lay in d["layers"]]
    assert names[:8] == [row[0] for row in Doc.DEFAULT_LAYERS]
    assert names[8:] == ["outlines", "Off", "Stray", "Other"]
    assert d["layers"][0]["colour"] == 7
    assert d["layers"][8]["locked"] is True and d["layers"][9]["on"] is False
    assert d["layers"][10] == {"name": "Stray", "colour": 7, "linetype": "Continuous", "lineweight": 0.25,
                               "on": True, "locked": False, "plot": True}
    model = d["spaces"]["model"]
    assert model[0]["p1"] == [101.0, 52.0] and [e["id"] for e in model] == [1, 2, 3]
    assert dxf.import_into(d, "model", p, at=None) == 3
    assert len(d["layers"]) == 12 and model[3]["p1"] == [1.0, 2.0]
    assert [e["id"] for e in d["spaces"]["model"]] == [1, 2, 3, 4, 5, 6]
    empty = put(tmp_path / "e.dxf", dxf_text("", tables=tables))
    fresh = Doc.new_doc()
    assert dxf.import_into(fresh, "sheet", empty) == 0 and len(fresh["layers"]) == 10


@pytest.mark.parametrize("at, fits", [
    ((1e308, 0), False), ((0, float("nan")), False), ((float("-inf"), 0), False),
    # the line stays within the floats, the text leaves them
    ((0, 1.5e308), False),
    ((1e300, -1e300), True),
])
def test_import_moved_beyond_the_floats_is_refused_before_anything_comes_in(tmp_path, at, fits):
    from qorvane.draft import commands
    ents = g((0, "LINE"), (8, "Far"), (10, "1e308"), (20, 0), (11, "1.5e308"), (21, 0),
             (0, "TEXT"), (8, "Far"), (10, 0), (20, "1.7e308"), (40, "1e300"), (1, "A"))
    p = put(tmp_path / "far.dxf", dxf_text(ents))
    d = Doc.new_doc()
    before = Doc.snapshot(d)
    if fits:
        assert dxf.import_into(d, "model", p, at=at) == 2
        assert all(commands.finite_geometry(e) for e in d["spaces"]["model"])
        return
    with pytest.raises(ValueError, match="beyond the range of numbers: give a point nearer"):
        dxf.import_into(d, "model", p, at=at)
    assert d["spaces"] == before["spaces"] and d["layers"] == before["layers"]
    assert d["next_id"] == before["next_id"]


def test_import_counts_exploded_references_and_frozen_layers(tmp_path):
    d = ezdxf.new("R2000", units=4)
    inner = d.blocks.new("INNER")
    inner.add_line((0, 0), (1, 0))
    outer = d.blocks.new("OUTER")
    outer.add_line((0, 0), (0, 1))
    outer.add_text("A")
    outer.add_blockref("INNER", (2, 2))
    d.blocks.new("EMPTY")
    d.layers.add("F").freeze()
    d.layers.add("Hidden").freeze()      # the document's own layer of that name stays
    d.layers.add("Seen")
    msp = d.modelspace()
    for x in (0, 10, 20):
        msp.add_blockref("OUTER", (x, 0), dxfattribs={"layer": "F"})
    msp.add_blockref("EMPTY", (0, 50))
    msp.add_linear_dim(base=(0, 20), p1=(0, 0), p2=(100, 0)).render()
    msp.add_linear_dim(base=(0, -20), p1=(0, 0), p2=(50, 0)).render()
    msp.add_line((0, 0), (5, 5))
    path = tmp_path / "refs.dxf"
    d.saveas(path)
    doc = Doc.new_doc()
    exploded, frozen = {}, []
    n = dxf.import_into(doc, "model", str(path), exploded=exploded, frozen=frozen)
    assert exploded == {"INSERT": 3, "DIMENSION": 2} and frozen == ["F"]
    assert Doc.layer(doc, "F")["on"] is False and Doc.layer(doc, "Hidden")["on"] is True
    assert n == len(doc["spaces"]["model"]) > 3 * 3 + 1


def test_import_failure_adds_nothing(tmp_path):
    p = put(tmp_path / "x.dxf", "0\nSECTION\n2\nENTITIES\nnot a code\nx\n")
    d = Doc.new_doc()
    with pytest.raises(DXFError):
        dxf.import_into(d, "sheet", p)
    assert d == Doc.new_doc()


# --- dimensions, edge hatches, left-out kinds and code-page text ------------------------------

def _flat(path_pts, tol=1e-3):
    """Distance from each of our points to ezdxf's flattened boundary."""
    A = np.array(path_pts, dtype=float)
    B = np.roll(A, -1, axis=0)
    D = B - A
    L2 = np.maximum(np.einsum("ij,ij->i", D, D), 1e-30)

    def dist(p):
        t = np.clip(np.einsum("ij,ij->i", p - A, D) / L2, 0, 1)
        return np.min(np.linalg.norm(A + D * t[:, None] - p, axis=1))
    return dist


def _area(P):
    P = np.asarray(P, dtype=float)
    return 0.5 * abs(np.dot(P[:, 0], np.roll(P[:, 1], -1)) - np.dot(P[:, 1], np.roll(P[:, 0], -1)))


@pytest.mark.parametrize("version", ["R12", "R2000"])
def test_dimensions_come_in_through_their_blocks(tmp_path, version):
    d = ezdxf.new(version, units=4)
    msp = d.modelspace()
    msp.add_linear_dim(base=(0, 20), p1=(0, 0), p2=(100, 0), dxfattribs={"layer": "DIMS"}).render()
    msp.add_radius_dim(center=(50, 50), radius=10, angle=45).render()
    path = tmp_path / f"dim{version}.dxf"
    d.saveas(path)
    want = []
    for dim in ezdxf.readfile(str(path)).modelspace().query("DIMENSION"):
        want += [v for v in dim.virtual_entities() if v.dxftype() in ("LINE", "MTEXT", "TEXT")]
    left = {}
    ours, _, _ = dxf.read(path, left_out=left)
    assert left == {}
    lines = sorted(tuple(np.round(e["p1"] + e["p2"], 6)) for e in ours if e["type"] == "line")
    assert lines == sorted(tuple(np.round(list(v.dxf.start)[:2] + list(v.dxf.end)[:2], 6))
                           for v in want if v.dxftype() == "LINE")
    texts = [e["text"] for e in ours if e["type"] == "text"]
    assert texts == ["100", "R10"]
    assert {e["layer"] for e in ours if e["type"] == "line"} >= {"DIMS"}
    assert any(e["type"] == "hatch" for e in ours)  # the arrowheads


def test_solid_hatches_with_curved_edges_and_left_out_kinds(tmp_path):
    d = ezdxf.new("R2000", units=4)
    msp = d.modelspace()
    h = msp.add_hatch(color=1)
    ep = h.paths.add_edge_path()
    ep.add_line((0, 0), (10, 0))
    ep.add_arc((10, 5), 5, -90, 90)                # bulges out on the right
    ep.add_line((10, 10), (0, 10))
    ep.add_arc((0, 5), 5, -90, 90, ccw=False)       # clockwise: a bite on the left
    h.set_solid_fill()
    h2 = msp.add_hatch(color=2)
    ep = h2.paths.add_edge_path()
    ep.add_ellipse((20, 0), major_axis=(6, 0), ratio=0.5, start_angle=0, end_angle=180)
    ep.add_line((14, 0), (26, 0))
    h2.set_solid_fill()
    h3 = msp.add_hatch(color=3)
    ep = h3.paths.add_edge_path()
    ep.add_spline(control_points=[(30, 0), (35, 8), (40, 0)], degree=2)
    ep.add_line((40, 0), (30, 0))
    h3.set_solid_fill()
    h4 = msp.add_hatch(color=4)
    h4.paths.add_polyline_path([(50, 0, 0.5), (60, 0, 0), (60, 10, 0), (50, 10, 0)], is_closed=True)
    h4.set_solid_fill()
    for x in (0, 20):
        pat = msp.add_hatch()
        pat.paths.add_polyline_path([(x, 20), (x + 5, 20), (x + 5, 25)], is_closed=True)
        pat.set_pattern_fill("ANSI31")
    msp.add_ray((0, 0), (1, 0))
    path = tmp_path / "hatch.dxf"
    d.saveas(path)
    left = {}
    ours, _, _ = dxf.read(path, left_out=left)
    assert left == {"pattern hatch": 2, "RAY": 1}
    got = [e for e in ours if e["type"] == "hatch"]
    src = ezdxf.readfile(str(path)).modelspace().query("HATCH")
    assert len(got) == 4
    for e, hs in zip(got, src):
        (loop,) = e["loops"]
        ref = [(v.x, v.y) for p in ezpath.from_hatch(hs) for v in p.flattening(1e-4)]
        dist = _flat(ref)
        assert max(dist(np.array(p)) for p in loop) < 5e-3  # ezdxf flattens coarser
        assert _area(loop) == pytest.approx(_area(ref), rel=3e-3)
    assert _area(got[0]["loops"][0]) == pytest.approx(100.0, rel=3e-3)


@pytest.mark.parametrize("text, want", [
    ("alpha \\U+03b1 beta", "alpha \u03b1 beta"),
    ("\\U+03A9\\U+2300", "\u03a9\u2300"),
    ("\\M+18140", "\u3000"),          # the ideographic space in Shift JIS
    ("\\U+zz and \\M+9ffff", "\\U+zz and \\M+9ffff"),
    # exactly four hex digits: the letters after them are text
    ("\\U+03b1beta", "\u03b1beta"), ("\\U+03A9cm", "\u03a9cm"), ("a\\U+2028b", "a\u2028b"),
    ("\\U+D83D\\U+DE00!", "\U0001F600!"), ("\\U+03a", "\\U+03a"),
    # half a surrogate pair alone, or the halves reversed, stay as written (as lone halves
    # neither Tk, the SVG writer nor UTF-8 could take the text)
    ("A\\U+D800B", "A\\U+D800B"), ("\\U+dc00", "\\U+dc00"),
    ("\\U+DE00\\U+D83D", "\\U+DE00\\U+D83D"), ("\\U+D83D\\U+D83D\\U+DE00", "\\U+D83D\U0001F600"),
])
def test_code_page_escapes_are_decoded(text, want):
    assert dxf._text_value(text) == want
    want.encode("utf-8")


def test_r2000_text_outside_the_code_page_reads_back(tmp_path):
    d = ezdxf.new("R2000")
    d.modelspace().add_text("alpha \u03b1 beta")
    d.modelspace().add_mtext("\u0394T = 5 K")
    path = tmp_path / "greek.dxf"
    d.saveas(path)
    assert "\\U+03b1" in path.read_text(errors="replace")
    ours, _, _ = dxf.read(path)
    assert [e["text"] for e in ours] == ["alpha \u03b1 beta", "\u0394T = 5 K"]


# --- texts outside ASCII and texts that would write records --------------------------------

TEXTS = ["Halter Gr\u00f6\u00dfe 2 \u2013 \u00d88", "\u65ad\u9762 A-A", "2\u00d7 \u23006.6",
         "\u03b1beta \u03a9cm", "smile \U0001F600", "20\u00b0 \u00b10.1", "C:\\path {x}"]
# how the program's reader gives each back (%%c is read as the letter \u00d8)
READ = [t.replace("\u2300", "\u00d8") for t in TEXTS]


def test_texts_outside_ascii_read_back(tmp_path):
    from ezdxf import recover

    d = Doc.new_doc()
    for i, t in enumerate(TEXTS):
        Doc.add(d, "sheet", {"type": "text", "p": [0, 10 * i], "text": t})
    path = tmp_path / "t.dxf"
    dxf.write(d, "sheet", path)
    data = path.read_bytes()
    assert b"Gr\xf6\xdfe 2 \x96 \xd88" in data and b"\\U+65AD\\U+9762 A-A" in data
    assert b"2\xd7 %%c6.6" in data
    doc = ezdxf.readfile(str(path))
    assert doc.dxfversion == "AC1009" and doc.header["$DWGCODEPAGE"] == "ANSI_1252"
    assert not doc.audit().has_errors
    rdoc, auditor = recover.readfile(str(path))  # decodes \U+XXXX
    assert not auditor.has_errors
    got = [e.plain_text() for e in rdoc.modelspace()]
    assert got[:4] == [t.replace("\u2300", "\u00d8") for t in TEXTS[:4]]
    assert got[5:] == READ[5:]
    ours, _, _ = dxf.read(path)
    # as ezdxf reads them: a single-line text knows no MTEXT codes, its braces stay
    assert [e["text"] for e in ours] == READ


@pytest.mark.parametrize("text", ["Bore {A}", "C:\\temp\\Plan", "a\\Pb", "x\\S1/2;", "\\H2;big",
                                  "%%uTitle%%u 5%%d"])
def test_a_single_line_text_knows_no_mtext_codes(tmp_path, text):
    """The program's own export read back changed: "Bore {A}" as "Bore A", a path with
    "\\P" in it broken into two lines."""
    d = Doc.new_doc()
    Doc.add(d, "sheet", {"type": "text", "p": [0, 0], "text": text})
    path = tmp_path / "t.dxf"
    dxf.write(d, "sheet", path)
    (e,), _, _ = dxf.read(path)
    assert e["text"] == ezdxf.readfile(str(path)).modelspace()[0].plain_text()
    assert e["text"] == text.replace("%%u", "").replace("%%d", "\u00b0")


@pytest.mark.parametrize("text, line, read", [
    ("5%\u23008", "5%%%%%c8", "5%\u00d88"),
    ("tol %%\u00b10.1", "tol %%%%%%%%p0.1", "tol %%\u00b10.1"),
    ("50% \u00b0", "50% %%d", "50% \u00b0"),
    ("\u2300%", "%%c%", "\u00d8%"),
])
def test_a_percent_sign_before_a_sign_code_stays_a_percent_sign(tmp_path, text, line, read):
    """"5%⌀8" went out as "5%%%c8", which readers take for "5%c8": the sign was lost."""
    d = Doc.new_doc()
    Doc.add(d, "sheet", {"type": "text", "p": [0, 0], "text": text})
    path = tmp_path / "t.dxf"
    dxf.write(d, "sheet", path)
    (e,), _, _ = dxf.read(path)
    assert [v for c, v in written({"type": "text", "p": [0, 0], "text": text}) if c == 1] == [line]
    assert e["text"] == read


@pytest.mark.parametrize("page, text", [
    # "Ö– ß²" alone would be bytes that are UTF-8 too; the "ö" makes them none
    ("ANSI_1252", "\u00d6\u2013 \u00df\u00b2 Gr\u00f6\u00dfe"),
    ("ANSI_1251", "\u0420\u0430\u0437\u0440\u0435\u0437 \u0410-\u0410"),
    ("ANSI_932", "\u65ad\u9762"),
])
def test_older_files_are_read_in_the_code_page_they_name(tmp_path, page, text):
    codec = {"ANSI_1252": "cp1252", "ANSI_1251": "cp1251", "ANSI_932": "cp932"}[page]
    body = dxf_text(g((0, "TEXT"), (10, 0), (20, 0), (40, 2.5), (1, text)),
                    header=g((9, "$ACADVER"), (1, "AC1015"), (9, "$DWGCODEPAGE"), (3, page)))
    path = tmp_path / "p.dxf"
    path.write_bytes(body.encode(codec))
    (e,), _, _ = dxf.read(path)
    assert e["text"] == text
    # from release 2007 on the file is UTF-8 whatever page it names
    path.write_bytes(body.replace("AC1015", "AC1021").encode("utf-8"))
    (e,), _, _ = dxf.read(path)
    assert e["text"] == text


@pytest.mark.parametrize("text", ["\u00c2\u00a9 2027", "\u00d6\u2013 \u00df\u00b2"])
def test_texts_whose_western_bytes_are_utf8_are_written_as_escapes(tmp_path, text):
    """In Windows-1252 these are bytes a reader takes for UTF-8 ("\u00a9", "\u0596"):
    the export writes their letters as escapes, and reads back as written."""
    from ezdxf import recover

    d = Doc.new_doc()
    Doc.add(d, "sheet", {"type": "text", "p": [0, 0], "text": text})
    d["layers"].append({"name": "Plan " + text, "colour": 1})
    Doc.add(d, "sheet", {"type": "circle", "c": [0, 0], "r": 5, "layer": "Plan " + text})
    path = tmp_path / "w.dxf"
    dxf.write(d, "sheet", path)
    assert path.read_bytes().isascii()
    ents, _, _ = dxf.read(path)
    assert ents[0]["text"] == text
    rdoc, auditor = recover.readfile(str(path))
    assert not auditor.has_errors
    assert rdoc.modelspace()[0].plain_text() == text
    # a text that is not UTF-8 in the code page keeps its bytes
    Doc.add(d, "sheet", {"type": "text", "p": [0, 5], "text": "Gr\u00f6\u00dfe"})
    dxf.write(d, "sheet", path)
    assert b"Gr\xf6\xdfe" in path.read_bytes()
    texts = [e["text"] for e in dxf.read(path)[0] if e["type"] == "text"]
    assert texts == [text, "Gr\u00f6\u00dfe"]


@pytest.mark.parametrize("text", [
    "\\U+00E9 is written e-acute",       # an escape typed as such
    "Gr\u00f6\u00dfe \\U+0041",            # beside letters of the code page
    "\u00c2\u00a9 \\U+00E9",              # in a file whose letters go out as escapes
    "\\M+18140 and \\U+D83D\\U+DE00",     # a multi-byte code and a surrogate pair
    "C:\\temp\\U+",                       # backslashes that start no escape stay
])
def test_a_text_that_reads_as_an_escape_comes_back_as_typed(tmp_path, text):
    from ezdxf import recover

    d = Doc.new_doc()
    Doc.add(d, "sheet", {"type": "text", "p": [0, 0], "text": text})
    path = tmp_path / "u.dxf"
    dxf.write(d, "sheet", path)
    (e,), _, _ = dxf.read(path)
    assert e["text"] == text
    rdoc, auditor = recover.readfile(str(path))
    assert rdoc.modelspace()[0].plain_text() == text


@pytest.mark.parametrize("value, text", [
    ("C:\\U+005CPlan", "C:\\Plan"),             # no paragraph break
    ("\\U+007Bx\\U+007D", "{x}"),                # braces kept
    ("a\\U+005C\\U+005CPb", "a\\\\Pb"),
    ("\\U+005CH2;x", "\\H2;x"),                  # no height code
])
def test_an_mtext_backslash_or_brace_written_as_its_escape_stands_for_itself(tmp_path, value,
                                                                             text):
    p = put(tmp_path / "m.dxf", dxf_text(g((0, "MTEXT"), (10, 0), (20, 0), (40, 2.5),
                                           (1, value))))
    (e,), _, _ = dxf.read(p)
    assert e["text"] == text


def test_an_entity_naming_its_layer_in_other_capitals_is_on_that_layer(tmp_path):
    """DXF layer names are one whatever their capitals (as CAD programs read them): a line
    on "WALLS" of a table's red dashed "Walls" came in on a new white layer "WALLS"."""
    table = g((0, "TABLE"), (2, "LAYER"), (70, 2), (0, "LAYER"), (2, "Walls"), (70, 0),
              (62, 1), (6, "DASHED"), (0, "LAYER"), (2, "Gr\u00f6\u00dfe"), (70, 0), (62, 3),
              (6, "CONTINUOUS"), (0, "ENDTAB"))
    lines = "".join(g((0, "LINE"), (8, name), (10, 0), (20, 0), (11, 1), (21, 1))
                    for name in ("WALLS", "walls", "Walls", "GR\u00d6SSE", "GR\u00d6\u00dfE"))
    path = tmp_path / "c.dxf"
    path.write_text(dxf_text(lines, tables=table), encoding="utf-8")
    ents, layers, _ = dxf.read(path)
    # "SS" is no capital of the one letter "\u00df": another layer
    assert [e["layer"] for e in ents] == ["Walls"] * 3 + ["GR\u00d6SSE", "Gr\u00f6\u00dfe"]
    d = Doc.new_doc()
    dxf.import_into(d, "sheet", path)       # the window's import
    names = [lay["name"] for lay in d["layers"]]
    assert names[-3:] == ["Walls", "Gr\u00f6\u00dfe", "GR\u00d6SSE"] and d["layers"][-3]["colour"] == 1


INJECTED = ["title\n0\nLINE\n8\nINJECTED\n10\n0\n20\n0\n11\n9\n21\n9",
            "title\r0\rLINE\r8\rX", "a\r\n0\r\nPOINT", "tab\there\x00\x1b[0m\x7f",
            "line\u2028sep\u2029para\x85next"]


@pytest.mark.parametrize("text", INJECTED)
def test_texts_write_no_records(tmp_path, text):
    from ezdxf import recover

    d = Doc.new_doc()
    Doc.add(d, "sheet", {"type": "text", "p": [0, 0], "text": text})
    Doc.add(d, "sheet", {"type": "dim", "p1": [0, 0], "p2": [30, 0], "pos": [15, -10],
                         "text": text})
    d["layers"].append({"name": text, "colour": 1})
    Doc.add(d, "sheet", {"type": "circle", "c": [0, 0], "r": 5, "layer": text})
    path = tmp_path / "i.dxf"
    dxf.write(d, "sheet", path)
    lines = path.read_bytes().decode("cp1252").split("\r\n")
    assert all(not any(unicodedata.category(c) == "Cc" for c in ln) for ln in lines)
    # each line of the text is one TEXT, in the note and in the dimension
    want = ["".join(c for c in ln.replace("\t", " ") if unicodedata.category(c) != "Cc")
            for ln in re.split("\r\n|[\n\r\x85\u2028\u2029]", text)]
    doc = ezdxf.readfile(str(path))
    assert not doc.audit().has_errors
    kinds = Counter(e.dxftype() for e in doc.modelspace())
    assert kinds["TEXT"] == 2 * len(want) and kinds["CIRCLE"] == 1 and "POINT" not in kinds
    assert sorted(e.dxf.text for e in doc.modelspace().query("TEXT")) == sorted(want * 2)
    assert kinds == Counter(e.dxftype() for e in recover.readfile(str(path))[0].modelspace())
    ours, layers, _ = dxf.read(path)
    assert Counter(e["type"] for e in ours) == Counter({"text": 2 * len(want), "circle": 1,
                                                        "line": kinds["LINE"],
                                                        "hatch": kinds["SOLID"]})
    assert sorted(e["text"] for e in ours if e["type"] == "text") == sorted(want * 2)
    assert dxf._layer_name(text) in {lay["name"] for lay in layers}


@pytest.mark.parametrize("entity, refused", [
    ({"type": "line", "p1": [0, 0], "p2": [1e308, 1e308]}, False),   # the sum overflows
    ({"type": "line", "p1": [0, 0], "p2": [math.inf, -math.inf]}, True),   # the sum is NaN
    ({"type": "circle", "c": [0, 0], "r": np.float64("nan")}, True),
    ({"type": "line", "p1": [0, 0], "p2": [np.float64("inf"), 0]}, True),
    ({"type": "pline", "pts": [[0, 0], [1, math.nan]]}, True),
    ({"type": "text", "p": [0, 0], "text": "nan inf", "h": 2.5}, False),
    ({"type": "hatch", "loops": [[[0, 0], [1, 0], [0, 1]]], "extra": {"k": -math.inf}}, True),
    ({"type": "line", "p1": [0, 0], "p2": [10 ** 400, 0]}, False),   # a whole number
])
def test_check_finite_looks_at_every_number(entity, refused):
    if refused:
        with pytest.raises(ValueError, match="holds a number that is not finite"):
            dxf.check_finite("x.dxf", [None, entity])
    else:
        dxf.check_finite("x.dxf", [None, entity])


# --- paper space, memory ---------------------------------------------------------------------

def _paper_file(path):
    doc = ezdxf.new("R2010", units=4)
    doc.modelspace().add_line((0, 0), (32000, 0))
    title = doc.layouts.get("Layout1")
    title.add_lwpolyline([(0, 0), (420, 0), (420, 297), (0, 297)], close=True)
    title.add_text("TITLE", dxfattribs={"insert": (300, 10)})
    other = doc.layouts.new("Sheet B")
    other.add_circle((10, 10), 5)
    doc.saveas(path)
    return path


def test_paper_space_never_lands_in_the_model(tmp_path):
    path = _paper_file(tmp_path / "plan.dxf")
    paper = {}
    ents, _layers, _k = dxf.read(path, paper=paper)
    assert [(e["type"], e["p2"]) for e in ents] == [("line", [32000.0, 0.0])]
    assert paper == {"Layout1": 2, "Sheet B": 1}


@pytest.mark.parametrize("kind", ["spline", "lines"])
def test_reading_keeps_within_its_memory_bound(tmp_path, kind):
    # a drawing is read within 20 times its size, or refused in a sentence before it is
    # read: in a process whose address space is held to what it has plus that
    path = tmp_path / f"{kind}.dxf"
    doc = ezdxf.new("R2000")
    msp = doc.modelspace()
    if kind == "spline":
        msp.add_open_spline([(i, (i * 7) % 5) for i in range(100_000)])
    else:
        for i in range(40_000):
            msp.add_line((i * 1.37, i * 0.91), (i * 1.37 + 2.5, 0.5))
    doc.saveas(path)
    size = os.path.getsize(path)
    code = ("import os, resource, sys\nfrom qorvane.draft import dxf\n"
            "used = int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) * 1024\n"
            "room = int(sys.argv[2]) * int(sys.argv[3])\n"
            "resource.setrlimit(resource.RLIMIT_AS, (used + room, used + room))\n"
            "try:\n    print(len(dxf.read(sys.argv[1])[0]))\n"
            "except dxf.DXFError as e:\n    print(e)\n")
    run = [os.sys.executable, "-c", code, str(path), str(size)]
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    out = subprocess.run(run + ["20"], capture_output=True, text=True, timeout=120, env=env)
    assert out.stderr == "" and out.stdout.strip() == ("1" if kind == "spline" else "40000")
    # with room for less than that it is refused before it is read, in a sentence
    out = subprocess.run(run + ["5"], capture_output=True, text=True, timeout=120, env=env)
    assert out.stderr == "" and out.stdout.strip() == (
        f"{kind}.dxf ({size / 1e6:.1f} MB) can take up to {20 * size / 1e6:.0f} MB of memory "
        f"to read, and about {5 * size / 1e6:.0f} MB are free: it is not read; close other "
        f"programs, or split the drawing into smaller files.")


def test_records_dropped_are_counted_by_kind(tmp_path):
    # a reference to a missing block, and a pattern hatch in a block placed three times
    doc = ezdxf.new("R2000", units=4)
    block = doc.blocks.new("B")
    block.add_line((0, 0), (1, 0))
    pat = block.add_hatch()
    pat.paths.add_polyline_path([(0, 0), (5, 0), (5, 5)], is_closed=True)
    pat.set_pattern_fill("ANSI31")
    msp = doc.modelspace()
    for x in (0, 10, 20):
        msp.add_blockref("B", (x, 0))
    msp.add_blockref("GONE", (0, 0))
    path = tmp_path / "refs.dxf"
    doc.saveas(path)
    left = {}
    ents = dxf.read(path, left_out=left)[0]
    assert len(ents) == 3 and left == {"pattern hatch": 3, "INSERT": 1}


# --- wide polylines ----------------------------------------------------------------------------

def _wide_file(path):
    doc = ezdxf.new("R2000", units=4)
    msp = doc.modelspace()
    msp.add_lwpolyline([(0, 0), (5000, 0), (5000, 3000)], dxfattribs={"const_width": 200})
    # per vertex: (x, y, start width, end width, bulge)
    msp.add_lwpolyline([(0, 0, 10, 30, 0), (100, 0, 30, 0, 0), (100, 100, 0, 0, 0)],
                       format="xyseb")
    msp.add_polyline2d([(0, 0), (0, 50)], dxfattribs={"default_start_width": 4,
                                                      "default_end_width": 4})
    msp.add_lwpolyline([(0, 0), (10, 0)])
    doc.saveas(path)
    return path


def test_wide_polylines_keep_their_widths_through_reading_and_writing(tmp_path):
    ents, _layers, _k = dxf.read(_wide_file(tmp_path / "walls.dxf"))
    assert [e.get("width") for e in ents] == [200.0, None, 4.0, None]
    assert ents[1]["widths"] == [[10.0, 30.0], [30.0, 0.0], [0.0, 0.0]]
    assert "widths" not in ents[3] and "width" not in ents[3]
    d = Doc.new_doc()
    d["spaces"]["model"] = ents
    out = tmp_path / "back.dxf"
    dxf.write(d, "model", out)
    back = [e for e in ezdxf.readfile(out).modelspace() if e.dxftype() == "POLYLINE"]
    assert [(p.dxf.default_start_width, p.dxf.default_end_width) for p in back[::2]] == [
        (200.0, 200.0), (4.0, 4.0)]
    assert [(v.dxf.start_width, v.dxf.end_width) for v in back[1].vertices] == [
        (10.0, 30.0), (30.0, 0.0), (0.0, 0.0)]
    assert [e.get("width") for e in dxf.read(out)[0]] == [200.0, None, 4.0, None]


def test_a_wide_polyline_with_an_arc_keeps_its_width():
    r = raw("LWPOLYLINE", (90, 2), (70, 0), (43, 50), (10, 0), (20, 0), (42, 1), (10, 100),
            (20, 0))
    (e,), _ = dxf._convert(r, 1.0, {}, [r], 0)
    assert e["type"] == "pline" and e["width"] == 50.0
    # the half circle below the chord, as points along it
    pts = np.array(e["pts"])
    assert pts[0].tolist() == [0.0, 0.0] and np.allclose(np.hypot(pts[:, 0] - 50, pts[:, 1]), 50)
    assert pts[:, 1].min() == pytest.approx(-50.0, abs=0.5)


def test_wide_outline_mitres_its_corners():
    quads = geom.wide_outline({"type": "pline", "pts": [[0, 0], [10, 0], [10, 10]], "width": 2})
    assert [q.tolist() for q in quads] == [[[0, 1], [9, 1], [11, -1], [0, -1]],
                                            [[9, 1], [9, 10], [11, 10], [11, -1]]]
    assert geom.wide_outline({"type": "pline", "pts": [[0, 0], [1, 0]]}) == []
    scaled = geom.scale({"type": "pline", "pts": [[0, 0], [1, 0]], "width": 2.0}, (0, 0), -3)
    assert scaled["width"] == 6.0


def test_declared_spline_counts_refuse_before_the_records_are_read(tmp_path, monkeypatch):
    doc = ezdxf.new("R2000")
    # even at one point a knot span this spline takes 90,001 * 9999 * 10,000 / 2 steps
    doc.modelspace().add_open_spline([(j, j % 7) for j in range(100_000)], degree=9999)
    doc.saveas(tmp_path / "high.dxf")
    parsed = []
    real = dxf._records
    monkeypatch.setattr(dxf, "_records", lambda *a: parsed.append(1) or real(*a))
    with pytest.raises(DXFError) as e:
        dxf.read(tmp_path / "high.dxf")
    assert str(e.value) == ("The drawing's B-splines take more than 200000000 steps to sample "
                            "(a SPLINE record among them has a spline of degree 9999 with 100000 "
                            "control points): it is not read.")
    assert parsed == []


def test_block_copies_beyond_the_memory_are_refused_before_they_are_placed(tmp_path):
    # 10,000 copies of a polyline of 1,000 vertices: far fewer entities than the limit of
    # entities, but about 1.2 GB of records from a file of 30 kB
    doc = ezdxf.new("R2000")
    doc.blocks.new("P").add_lwpolyline([(i, i % 3) for i in range(1000)])
    doc.modelspace().add_blockref("P", (0, 0)).grid(size=(100, 100), spacing=(5, 5))
    path = tmp_path / "grid.dxf"
    doc.saveas(path)
    with pytest.raises(DXFError) as e:
        dxf.read(path)
    assert str(e.value) == ("The copies of blocks that grid.dxf places would take more than "
                            "64 MB of memory (block references arrayed or nested too deeply): "
                            "it is not read.")


def test_sections_after_the_entities_are_taken_into_account(tmp_path):
    # the units and the block a reference places stand after the ENTITIES section
    ents = g((0, "INSERT"), (2, "B"), (10, 1), (20, 0), (0, "POLYLINE"), (66, 1), (70, 0),
             (0, "VERTEX"), (10, 0), (20, 0), (0, "VERTEX"), (10, 2), (20, 0), (0, "SEQEND"))
    late = ("0\nSECTION\n2\nENTITIES\n" + ents + "0\nENDSEC\n"
            "0\nSECTION\n2\nBLOCKS\n" + g((0, "BLOCK"), (2, "B"), (10, 0), (20, 0), (0, "LINE"),
                                             (10, 0), (20, 0), (11, 1), (21, 0), (0, "ENDBLK"))
            + "0\nENDSEC\n0\nSECTION\n2\nHEADER\n" + g((9, "$INSUNITS"), (70, 6))
            + "0\nENDSEC\n0\nEOF\n")
    got, _layers, k = dxf.read(put(tmp_path / "late.dxf", late))
    assert k == 1000.0
    assert [(e["type"], e.get("p2") or e.get("pts")) for e in got] == [
        ("line", [2000.0, 0.0]), ("pline", [[0.0, 0.0], [2000.0, 0.0]])]
