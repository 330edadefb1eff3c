"""DXF import of the variants other programs write: objects placed in a plane seen from
below (extrusion (0, 0, -1)), in every release ezdxf writes. ezdxf builds the files and,
through its own decomposition, says where each object lies in the world."""

import math

import numpy as np
import pytest

from qorvane.draft import dxf

ezdxf = pytest.importorskip("ezdxf")

DOWN = {"extrusion": (0, 0, -1)}


def _new(version):
    """A new ezdxf drawing in millimetres (ezdxf's own default is metres)."""
    d = ezdxf.new(version)
    if version != "R12":
        d.header["$INSUNITS"] = 4
    return d


def _world_ends(path):
    """The world end points of ezdxf's own decomposition of the model space's lines and
    arcs, rounded, as a sorted list."""
    from ezdxf.disassemble import recursive_decompose
    out = []
    for e in recursive_decompose(ezdxf.readfile(str(path)).modelspace()):
        if e.dxftype() == "LINE":
            out += [tuple(e.dxf.start)[:2], tuple(e.dxf.end)[:2]]
        elif e.dxftype() == "ARC":
            out += [tuple(v)[:2] for v in e.vertices([e.dxf.start_angle, e.dxf.end_angle])]
    return sorted((round(x, 6), round(y, 6)) for x, y in out)


def _our_ends(entities):
    out = []
    for e in entities:
        if e["type"] == "line":
            out += [tuple(e["p1"]), tuple(e["p2"])]
        elif e["type"] == "pline":      # an arc scaled apart along x and y
            out += [tuple(e["pts"][0]), tuple(e["pts"][-1])]
        elif e["type"] == "arc":
            for a in (e["a0"], e["a1"]):
                t = math.radians(a)
                out.append((e["c"][0] + e["r"] * math.cos(t), e["c"][1] + e["r"] * math.sin(t)))
    return sorted((round(x, 6), round(y, 6)) for x, y in out)


@pytest.mark.parametrize("version", ["R12", "R2000", "R2007", "R2018"])
def test_reference_seen_from_below_is_mirrored_as_the_file_means(tmp_path, version):
    d = _new(version)
    b = d.blocks.new("B")
    b.add_line((0, 0), (1, 0))
    b.add_arc((0, 0), 1, 0, 90)
    inner = d.blocks.new("N")
    inner.add_blockref("B", (2, 0), dxfattribs=DOWN)
    m = d.modelspace()
    m.add_blockref("B", (5, 5), dxfattribs={**DOWN, "rotation": 30})
    m.add_blockref("B", (5, -5), dxfattribs={**DOWN, "xscale": -1})
    m.add_blockref("N", (0, 10), dxfattribs={"rotation": 90})
    path = tmp_path / "below.dxf"
    d.saveas(path)
    entities, _, _ = dxf.read(path)
    assert len(entities) == 6
    assert _our_ends(entities) == _world_ends(path)
    # the first reference lies left of the y axis, as the file places it
    line = next(e for e in entities if e["type"] == "line")
    assert np.allclose(line["p1"], [-5, 5]) and np.allclose(line["p2"], [-5.866025, 5.5])


def test_text_in_reference_seen_from_below_runs_as_in_the_world(tmp_path):
    d = _new("R2010")
    b = d.blocks.new("T")
    b.add_text("A", dxfattribs={"insert": (1, 0), "height": 1})
    d.modelspace().add_blockref("T", (0, 0), dxfattribs=DOWN)
    path = tmp_path / "text.dxf"
    d.saveas(path)
    (t,), _, _ = dxf.read(path)
    assert np.allclose(t["p"], [-1, 0])
    # the text's own x axis is the world's -x
    assert abs(t["angle"] % 360.0 - 180.0) < 1e-9


def test_mtext_seen_from_below_stays_at_its_world_point(tmp_path):
    d = _new("R2013")
    m = d.modelspace()
    m.add_mtext("M", dxfattribs={**DOWN, "insert": (3, 1), "char_height": 1})
    m.add_mtext("D", dxfattribs={**DOWN, "insert": (4, 2), "char_height": 1,
                                 "text_direction": (0, 1, 0)})
    path = tmp_path / "mtext.dxf"
    d.saveas(path)
    got = {e["text"]: e for e in dxf.read(path)[0]}
    wcs = {e.text: e.dxf.insert for e in ezdxf.readfile(str(path)).modelspace()}
    for s in "MD":
        assert np.allclose(got[s]["p"], list(wcs[s])[:2])
    assert abs(got["M"]["angle"] - 180.0) < 1e-9
    assert abs(got["D"]["angle"] - 90.0) < 1e-9


@pytest.mark.parametrize("version, units, mm, said", [
    ("R12", None, 1.0, None),             # R12 has no unit variable: read as millimetres
    ("R2000", 0, 1.0, None),              # unitless
    ("R2004", 1, 25.4, 1), ("R2007", 2, 304.8, 2), ("R2010", 5, 10.0, 5),
    ("R2013", 6, 1000.0, 6), ("R2018", 4, 1.0, 4),
])
def test_the_drawing_unit_is_turned_into_millimetres_or_said_to_be_missing(
        tmp_path, version, units, mm, said):
    d = ezdxf.new(version)
    if units is not None:
        d.header["$INSUNITS"] = units
    d.modelspace().add_circle((1, 2), 3)
    path = tmp_path / "u.dxf"
    d.saveas(path)
    unit = []
    (c,), _, k = dxf.read(path, unit=unit)
    assert unit == [said] and k == mm
    assert c["c"] == pytest.approx([mm, 2 * mm]) and c["r"] == pytest.approx(3 * mm)


# --- line ends, byte order marks and code pages ----------------------------------------------

def _in_code_page(version, page, word, codes="{}"):
    """The lines of a drawing of release ``version`` that names code page ``page`` and holds
    a layer named ``word`` and a text ``word`` on it; ``codes`` formats each group code (AutoCAD
    pads them to three places in R12: "  0")."""
    pairs = [(0, "SECTION"), (2, "HEADER"), (9, "$ACADVER"), (1, version),
             (9, "$DWGCODEPAGE"), (3, page), (0, "ENDSEC"),
             (0, "SECTION"), (2, "TABLES"), (0, "TABLE"), (2, "LAYER"), (70, 1),
             (0, "LAYER"), (2, word), (70, 0), (62, 1), (6, "CONTINUOUS"), (0, "ENDTAB"),
             (0, "ENDSEC"), (0, "SECTION"), (2, "ENTITIES"),
             (0, "TEXT"), (8, word), (10, 1), (20, 2), (40, 2.5), (1, word),
             (0, "ENDSEC"), (0, "EOF")]
    return [line for c, v in pairs for line in (codes.format(c), str(v))]


@pytest.mark.parametrize("end", ["\n", "\r\n", "\r"], ids=["LF", "CRLF", "CR"])
@pytest.mark.parametrize("version, page, word, codes", [
    ("AC1009", "ANSI_1251", "\u0420\u0430\u0437\u043c\u0435\u0440", "{:>3}"),
    ("AC1015", "ANSI_1251", "\u0420\u0430\u0437\u043c\u0435\u0440", "{}"),
    ("AC1009", "ANSI_1250", "\u0141\u00f3d\u017a", "{:>3}"),
    ("AC1018", "ANSI_1252", "Gr\u00f6\u00dfe", "{}"),
])
def test_the_code_page_is_read_whatever_the_line_ends(tmp_path, end, version, page, word, codes):
    path = tmp_path / "page.dxf"
    text = end.join(_in_code_page(version, page, word, codes)) + end
    path.write_bytes(text.encode("cp" + page[5:]))
    (e,), layers, _ = dxf.read(path)
    assert e["text"] == word and e["layer"] == word
    assert [lay["name"] for lay in layers] == [word]


@pytest.mark.parametrize("version, page, codec, word, read", [
    # UTF-8 under the header's Western page, as many programs write it (read "MaÃŸe")
    ("AC1015", "ANSI_1252", "utf-8", "Ma\u00dfe Gr\u00f6\u00dfe", None),
    ("AC1009", "ANSI_1252", "utf-8", "\u0420\u0430\u0437\u043c\u0435\u0440 \u0436", None),
    ("AC1015", "ANSI_1251", "utf-8", "\u0420\u0430\u0437\u043c\u0435\u0440", None),
    # bytes that are not UTF-8 keep the page the header names
    ("AC1015", "ANSI_1252", "cp1252", "Ma\u00dfe Gr\u00f6\u00dfe \u20ac", None),
    ("AC1015", "ANSI_1251", "cp1251", "\u0420\u0430\u0437\u043c\u0435\u0440", None),
    ("AC1009", "ANSI_1250", "cp1250", "\u0141\u00f3d\u017a", None),
    ("AC1015", "", "cp1252", "Gr\u00f6\u00dfe", None),
    # Western bytes that happen to be UTF-8 are read as UTF-8
    ("AC1015", "ANSI_1252", "cp1252", "\u00d6\u2013 \u00df\u00b2", "\u0596 \u07f2"),
], ids=["utf-8 under 1252", "utf-8 under 1252 R12", "utf-8 under 1251", "cp1252", "cp1251",
        "cp1250 R12", "cp1252 no page", "cp1252 bytes that are utf-8"])
def test_bytes_that_are_utf8_are_read_as_utf8_whatever_the_page(tmp_path, version, page, codec,
                                                                 word, read):
    path = tmp_path / "page.dxf"
    path.write_bytes(("\r\n".join(_in_code_page(version, page, word)) + "\r\n").encode(codec))
    (e,), layers, _ = dxf.read(path)
    assert e["text"] == e["layer"] == (read or word)
    assert [lay["name"] for lay in layers] == [read or word]


@pytest.mark.parametrize("end", ["\n", "\r\n"], ids=["LF", "CRLF"])
@pytest.mark.parametrize("version, page", [("AC1015", "ANSI_1252"), ("AC1009", "ANSI_1251"),
                                           ("AC1027", "ANSI_1252"), ("AC1015", "")])
def test_a_byte_order_mark_makes_the_file_utf8(tmp_path, end, version, page):
    """Programs that write UTF-8 with a byte order mark keep the header's code page name:
    the mark says how the bytes are written."""
    word = "Gr\u00f6\u00dfe \u0436"
    path = tmp_path / "bom.dxf"
    path.write_bytes(b"\xef\xbb\xbf" + (end.join(_in_code_page(version, page, word)) + end)
                     .encode("utf-8"))
    (e,), layers, _ = dxf.read(path)
    assert e["text"] == word and [lay["name"] for lay in layers] == [word]


def test_a_byte_order_mark_before_bytes_of_the_code_page_is_dropped(tmp_path):
    word = "Gr\u00f6\u00dfe"
    path = tmp_path / "bom.dxf"
    path.write_bytes(b"\xef\xbb\xbf" + "\n".join(_in_code_page("AC1015", "ANSI_1252", word))
                     .encode("cp1252"))
    (e,), _, _ = dxf.read(path)
    assert e["text"] == word


@pytest.mark.parametrize("version", ["R12", "R2000", "R2004"])
def test_layer_names_outside_the_code_page_read_as_written(tmp_path, version):
    """Before release 2007 a name with letters outside the file's code page is written with
    \\U+XXXX escapes, in the layer table and in every record that names the layer."""
    word = "\u0420\u0430\u0437\u043c\u0435\u0440 \u0436"
    d = ezdxf.new(version)
    d.layers.add(word, color=3)
    b = d.blocks.new("B")
    b.add_line((0, 0), (1, 0))            # on layer 0: takes the reference's layer
    m = d.modelspace()
    m.add_circle((0, 0), 1, dxfattribs={"layer": word})
    m.add_blockref("B", (5, 0), dxfattribs={"layer": word})
    m.add_line((0, 0), (2, 2), dxfattribs={"layer": word + "2"})   # a layer not in the table
    path = tmp_path / "names.dxf"
    d.saveas(path)
    assert b"\\U+0420" in path.read_bytes()
    entities, layers, _ = dxf.read(path)
    assert [e["layer"] for e in entities] == [word, word, word + "2"]
    (lay,) = [lay for lay in layers if lay["name"] not in ("0", "Defpoints")]
    assert lay["name"] == word and lay["colour"] == 3


@pytest.mark.parametrize("version", ["R2000", "R2004"])
def test_a_layout_name_outside_the_code_page_is_told_as_written(tmp_path, version):
    word = "\u041b\u0438\u0441\u0442 1"
    d = _new(version)
    d.layouts.new(word).add_line((0, 0), (1, 1))
    d.modelspace().add_circle((0, 0), 1)
    path = tmp_path / "layout.dxf"
    d.saveas(path)
    assert b"\\U+041b" in path.read_bytes()
    paper = {}
    (circle,), _, _ = dxf.read(path, paper=paper)
    assert circle["type"] == "circle" and paper == {word: 1}


# --- splines ----------------------------------------------------------------------------------

@pytest.mark.parametrize("version", ["R2000", "R2018"])
def test_a_rational_spline_keeps_its_weights(tmp_path, version):
    """A circle or conic made a spline is rational: a quarter circle of radius 5 as a
    quadratic spline whose middle control point weighs cos 45 degrees."""
    d = _new(version)
    m = d.modelspace()
    m.add_rational_spline([(5, 0), (5, 5), (0, 5)], [1.0, math.sqrt(0.5), 1.0], degree=2)
    m.add_open_spline([(10, 0), (15, 5), (20, 0)], degree=2)     # no weights: as before
    path = tmp_path / "nurbs.dxf"
    d.saveas(path)
    arc, plain = dxf.read(path)[0]
    r = np.hypot(*np.array(arc["pts"]).T)
    assert np.allclose(r, 5.0, atol=1e-9) and len(arc["pts"]) > 3
    assert np.allclose(arc["pts"][0], [5, 0]) and np.allclose(arc["pts"][-1], [0, 5])
    # the plain quadratic is the parabola y = (x - 10) (20 - x) / 10
    x, y = np.array(plain["pts"]).T
    assert np.allclose(y, (x - 10) * (20 - x) / 10, atol=1e-9)


# --- polylines ---------------------------------------------------------------------------------

def _polyline(flags, vertices):
    """The lines of a POLYLINE with ``vertices`` ((x, y, flags) each) and its SEQEND."""
    pairs = [(0, "POLYLINE"), (8, "0"), (66, 1), (10, 0), (20, 0), (30, 0), (70, flags)]
    for x, y, f in vertices:
        pairs += [(0, "VERTEX"), (8, "0"), (10, x), (20, y), (30, 0), (70, f)]
    pairs += [(0, "SEQEND"), (8, "0")]
    return [line for c, v in pairs for line in ("%3d" % c, str(v))]


FRAME = [(0, 0, 16), (5, 10, 16), (10, 0, 16), (15, 10, 16)]
CURVE = [(1.5 * i, 5 + 5 * math.sin(i * math.pi / 5), 8) for i in range(11)]


@pytest.mark.parametrize("in_block", [False, True])
def test_a_spline_fit_polyline_draws_its_curve_not_its_frame(tmp_path, in_block):
    poly = _polyline(4, FRAME + CURVE)
    lines = ["  0", "SECTION", "  2", "BLOCKS", "  0", "BLOCK", "  8", "0", "  2", "S", " 70", "0",
             " 10", "0", " 20", "0", *(poly if in_block else []), "  0", "ENDBLK", "  0", "ENDSEC",
             "  0", "SECTION", "  2", "ENTITIES",
             *(["  0", "INSERT", "  8", "0", "  2", "S", " 10", "0", " 20", "0"] if in_block
               else poly),
             "  0", "LINE", "  8", "0", " 10", "0", " 20", "0", " 11", "1", " 21", "0",
             "  0", "ENDSEC", "  0", "EOF"]
    path = tmp_path / "fit.dxf"
    path.write_text("\r\n".join(lines) + "\r\n")
    (pl, line), _, _ = dxf.read(path)
    assert pl["type"] == "pline" and pl["pts"] == [[x, y] for x, y, _ in CURVE]
    assert line["type"] == "line"       # the record after the SEQEND read as before


def test_a_polyline_of_frame_vertices_only_keeps_them(tmp_path):
    path = tmp_path / "frame.dxf"
    path.write_text("\n".join(["0", "SECTION", "2", "ENTITIES", *_polyline(4, FRAME),
                               "0", "ENDSEC", "0", "EOF"]) + "\n")
    (pl,), _, _ = dxf.read(path)
    assert pl["pts"] == [[x, y] for x, y, _ in FRAME]


@pytest.mark.parametrize("header, mm, said", [
    ([(9, "$INSUNITS"), (70, 0), (9, "$MEASUREMENT"), (70, 0)], 1.0, 0),    # unitless, imperial
    ([(9, "$INSUNITS"), (70, 21), (9, "$MEASUREMENT"), (70, 0)], 1.0, 0),   # a code not known
    ([(9, "$INSUNITS"), (70, 0), (9, "$MEASUREMENT"), (70, 1)], 1.0, None),
    ([(9, "$INSUNITS"), (70, 1), (9, "$MEASUREMENT"), (70, 0)], 25.4, 1),
    ([(9, "$MEASUREMENT"), (70, 0)], 25.4, 1),                              # no unit variable
])
def test_a_unitless_drawing_that_measures_in_imperial_units_says_so(tmp_path, header, mm, said):
    pairs = [(0, "SECTION"), (2, "HEADER"), *header, (0, "ENDSEC"), (0, "SECTION"),
             (2, "ENTITIES"), (0, "LINE"), (8, "0"), (10, 0), (20, 0), (11, 10), (21, 0),
             (0, "ENDSEC"), (0, "EOF")]
    path = tmp_path / "imperial.dxf"
    path.write_text("".join(f"{c}\n{v}\n" for c, v in pairs))
    unit = []
    (line,), _, k = dxf.read(path, unit=unit)
    assert k == mm and unit == [said] and line["p2"] == [10 * mm, 0.0]


@pytest.mark.parametrize("version", ["R2000", "R2010"])
def test_a_hatch_edge_of_a_rational_spline_keeps_its_weights(tmp_path, version):
    """A quarter disc filled, its arc a rational spline edge: every boundary point off the
    centre lies on the circle."""
    d = _new(version)
    ep = d.modelspace().add_hatch(color=1).paths.add_edge_path()
    ep.add_spline(control_points=[(5, 0), (5, 5), (0, 5)], knot_values=[0, 0, 0, 1, 1, 1],
                  weights=[1.0, math.sqrt(0.5), 1.0], degree=2)
    ep.add_line((0, 5), (0, 0))
    ep.add_line((0, 0), (5, 0))
    path = tmp_path / "disc.dxf"
    d.saveas(path)
    (fill,), _, _ = dxf.read(path)
    r = np.hypot(*np.array(fill["loops"][0]).T)
    assert np.count_nonzero(r > 1e-9) > 3 and np.allclose(r[r > 1e-9], 5.0, atol=1e-9)


@pytest.mark.parametrize("version", ["R12", "R2000"])
@pytest.mark.parametrize("how", ["FIT", "ALIGNED"])
@pytest.mark.parametrize("start, end, down", [
    ((10, 20), (50, 20), False), ((10, 20), (40, 60), False), ((10, 20), (50, 20), True)])
def test_a_fitted_or_aligned_text_lies_between_its_two_points(tmp_path, version, how, start,
                                                              end, down):
    """A title block's cell text fitted between two points: it came in left-aligned at its
    second point, its whole width beyond the cell."""
    from ezdxf.enums import TextEntityAlignment
    d = _new(version)
    t = d.modelspace().add_text("DRAWN BY", dxfattribs={"height": 2.5, **(DOWN if down else {})})
    t.set_placement(start, end, align=getattr(TextEntityAlignment, how))
    path = tmp_path / "fit.dxf"
    d.saveas(path)
    (e,), _, _ = dxf.read(path)
    sign = -1 if down else 1            # seen from below, the plane's x is the world's -x
    a, b = np.array([sign * start[0], start[1]]), np.array([sign * end[0], end[1]])
    assert np.allclose(e["p"], (a + b) / 2) and e["align"] == "center"
    assert "base" not in e and e["h"] == 2.5
    run = math.degrees(math.atan2(*(b - a)[::-1]))
    assert abs((e["angle"] - run + 180.0) % 360.0 - 180.0) < 1e-9


@pytest.mark.parametrize("version", ["R12", "R2000", "R2018"])
def test_a_title_block_shows_its_visible_attributes_only(tmp_path, version):
    """A block of a title block with a visible title and an invisible drawing code, as CAD
    programs write it: the code was drawn on the sheet as if it were a text."""
    d = ezdxf.new(version)
    d.header["$INSUNITS"] = 4
    b = d.blocks.new("TB", base_point=(10, 0))
    b.add_line((10, 0), (110, 0))
    b.add_attdef("TITLE", (15, 5), dxfattribs={"height": 3.5})
    b.add_attdef("CODE", (15, 10), dxfattribs={"height": 2.5, "flags": 1})
    ref = d.modelspace().add_blockref("TB", (1000, 0))
    ref.add_auto_attribs({"TITLE": "Bracket Tr\u00e4ger", "CODE": "QV-0042"})
    assert [a.is_invisible for a in ref.attribs] == [False, True]
    path = tmp_path / "title block.dxf"
    d.saveas(path)
    left = {}
    ents, _, _ = dxf.read(str(path), left_out=left)
    assert [(e["type"], e.get("text"), e.get("p", e.get("p1"))) for e in ents] == [
        ("line", None, [1000.0, 0.0]), ("text", "Bracket Tr\u00e4ger", [1005.0, 5.0])]
    assert left == {}


@pytest.mark.parametrize("text, want", [
    ("Bore \\{see note\\} at C:\\\\parts", "Bore {see note} at C:\\parts"),
    ("\\pxqc;{\\fArial|b1;CENTRED} title", "CENTRED title"),
    ("{\\pxi-3,l3,t3;\\U+2022 first}\\P{\\pxi-3,l3,t3;\\U+2022 second}",
     "\u2022 first\n\u2022 second"),
])
def test_mtext_codes_of_drawing_programs_read_as_plain_text(tmp_path, text, want):
    """Escaped braces lost the brace and kept the backslash, and paragraph codes such as
    "\\pxqc;" (a centred paragraph) or those of a bulleted list stood in the text."""
    d = ezdxf.new("R2018")
    d.modelspace().add_mtext(text, dxfattribs={"insert": (0, 0), "char_height": 2.5})
    path = tmp_path / "notes.dxf"
    d.saveas(path)
    (e,), _, _ = dxf.read(str(path))
    assert e["text"] == want


@pytest.mark.parametrize("version", ["R12", "R2000"])
@pytest.mark.parametrize("sx, sy, rot", [
    (-1, -1, 0), (-2, -2, 30), (2, 1, 0), (2, 3, 30), (1, -1, 0), (-1, 1, 90)])
def test_a_text_in_a_scaled_or_mirrored_reference_runs_along_its_line(tmp_path, version, sx,
                                                                       sy, rot):
    """A block holding a line and the texts written along it (one at an angle, one fitted
    between two points on it, and an MTEXT), placed scaled -1, -1 or scaled unevenly: the
    texts kept the block's own angle and crossed the line they label."""
    from ezdxf.enums import TextEntityAlignment
    d = _new(version)
    b = d.blocks.new("LABEL")
    b.add_line((0, 0), (30, 30 * math.tan(math.radians(35))))
    b.add_text("AT", dxfattribs={"height": 2, "rotation": 35})
    fit = b.add_text("FIT", dxfattribs={"height": 2})
    fit.set_placement((0, 0), (20, 20 * math.tan(math.radians(35))),
                      align=TextEntityAlignment.FIT)
    if version != "R12":
        b.add_mtext("M", dxfattribs={"insert": (0, 0), "char_height": 2, "rotation": 35})
    d.modelspace().add_blockref("LABEL", (100, 50),
                                dxfattribs={"xscale": sx, "yscale": sy, "rotation": rot})
    path = tmp_path / "label.dxf"
    d.saveas(path)
    ents, _, _ = dxf.read(path)
    (line,) = [e for e in ents if e["type"] == "line"]
    texts = {e["text"]: e for e in ents if e["type"] == "text"}
    assert set(texts) == ({"AT", "FIT"} if version == "R12" else {"AT", "FIT", "M"})
    run = np.subtract(line["p2"], line["p1"])
    along = math.degrees(math.atan2(run[1], run[0]))
    for t in texts.values():
        assert abs((t["angle"] - along + 180.0) % 360.0 - 180.0) < 1e-9, t
        assert 0.0 <= t["angle"] < 360.0
    assert np.allclose(texts["AT"]["p"], line["p1"])
    assert np.allclose(texts["FIT"]["p"], np.add(line["p1"], run / 3))
