"""Sheets drawn on plotting axes and written as PDF, SVG, PNG and DXF, each file read
back by a program that did not write it (poppler, an XML parser, Pillow, ezdxf,
LibreCAD)."""

import math
import os
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET
from collections import Counter

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pytest  # noqa: E402
from matplotlib.collections import LineCollection, PolyCollection  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from PIL import Image  # noqa: E402

from qorvane import drawing as D  # noqa: E402
from qorvane import letterface  # noqa: E402

PT = 72 / 25.4
needs_poppler = pytest.mark.skipif(shutil.which("pdfinfo") is None, reason="needs poppler-utils")


def full_sheet(size="A3"):
    """A plate with a hole, its section and every primitive of the sheet."""
    s = D.Sheet(size)
    p = D.Projection()
    t = np.linspace(0, 2 * np.pi, 65)
    p.visible = [np.array([[-0.03, -0.02], [0.03, -0.02], [0.03, 0.02], [-0.03, 0.02], [-0.03, -0.02]]),
                 np.column_stack([0.008 * np.cos(t), 0.008 * np.sin(t)])]
    p.hidden = [np.array([[-0.03, 0.01], [0.03, 0.01]])]
    v = {"origin": np.array([125.0, 170.0]), "scale": 2000.0, "projection": p}
    s.views["front"] = v
    for P in p.visible:
        s.line(v["origin"] + v["scale"] * P, "visible")
    for P in p.hidden:
        s.line(v["origin"] + v["scale"] * P, "hidden")
    s.line([(50, 170), (200, 170)], "centre")
    m = s.mark()
    D.linear_dimension(s, (65, 130), (185, 130), "h", -12, 60)
    s.close_group("dim:width", m)
    D.linear_dimension(s, (185, 130), (185, 210), "v", 12, 40, tol=("+0.1", "-0.2"))
    D.diameter_dimension(s, (125, 170), 16, 16, prefix="4× ", avoid=[])
    D.leader_note(s, (185, 210), "M6 thread\n20° chamfer ±0.1", 18, 12)
    D.cutting_line(s, v, {"axis": "h", "at": -0.01, "label": "B"})
    o = np.array([300.0, 170.0])
    tri = np.array([[[-0.03, -0.02], [0.03, -0.02], [0.03, 0.02]], [[-0.03, -0.02], [0.03, 0.02], [-0.03, 0.02]]])
    D._hatch(s, o + 2000 * tri, 3.0)
    s.line(o + 2000 * p.visible[0], "visible")
    s.text("B-B", 300, 116, 5.0)
    D._manual_dimension(s, {"kind": "radius", "p1": [0.0, 0.0], "r": 0.008, "angle": 200}, v)
    D._manual_dimension(s, {"kind": "centreline", "p1": [0, -0.025], "p2": [0, 0.025]}, v)
    spec = {"tables": [{"title": "Holes", "columns": ["Tag", "X", "Y", "⌀"],
                        "rows": [["A", 10, 5, 8], ["B", 50, 5, 8]]},
                       {"corner": "top right", "columns": ["Rev", "Note"], "rows": [["A", "First issue"]]},
                       {"corner": "title", "columns": ["Item", "Qty"], "rows": [["Plate", 1]]}],
            "notes": ["Break all sharp edges.", "Surface Ra 3.2"]}
    D._tables_and_notes(s, spec)
    b = D.BORDER
    s.line([(b[0], b[3]), (s.w - b[1], b[3]), (s.w - b[1], s.h - b[2]), (b[0], s.h - b[2]), (b[0], b[3])],
           "border")
    D.title_block(s, {"title": "Bracket plate", "number": "QV-0042", "material": "S235",
                      "drawn": "JD", "date": "2026-12-26"}, (2, 1), "first")
    s.scale = (2, 1)
    return s


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sheet")
    s = full_sheet()
    for ext in ("pdf", "svg", "png", "dxf"):
        D.save(s, str(folder / ("plate." + ext)))
    return s, folder


# ---- plotting axes --------------------------------------------------------------------

def axes():
    fig = Figure()
    return fig.add_axes([0, 0, 1, 1])


def test_draw_on_empty_sheet():
    ax = axes()
    D.draw_on(ax, D.Sheet("A4"))
    assert list(ax.collections) == [] and list(ax.texts) == []


def test_draw_on_collections_by_style():
    s = D.Sheet("A4")
    for i, style in enumerate(["hidden", "visible", "hidden", "visible", "nonsense"]):
        s.line([(0, i), (10, i)], style)
    D._arrow(s, (0, 0), (1, 0))
    D._arrow(s, (5, 0), (1, 0))
    ax = axes()
    D.draw_on(ax, s)
    lcs = [c for c in ax.collections if isinstance(c, LineCollection)]
    assert [len(c.get_segments()) for c in lcs] == [2, 2, 1]
    hidden, visible, other = lcs
    assert hidden.get_linewidths()[0] == pytest.approx(0.7086614173228347)
    assert other.get_linewidths()[0] == pytest.approx(0.25 * PT)  # drawn as "thin"
    offset, dashes = hidden.get_linestyle()[0]
    # Matplotlib scales the dashes by the width: 3 mm on, 1.5 mm off on paper
    assert offset == 0 and dashes == pytest.approx([3.0 * PT, 1.5 * PT])
    assert visible.get_linestyle()[0][1] is None
    assert hidden.get_capstyle() == "round" and hidden.get_joinstyle() == "round"
    polys = [c for c in ax.collections if isinstance(c, PolyCollection)]
    assert ax.collections[-1] is polys[0] and len(polys) == 1 and len(polys[0].get_paths()) == 2


@pytest.mark.parametrize("style, width", [("visible", 0.5), ("thin", 0.25), ("centre", 0.175),
                                          ("hatch", 0.175), ("border", 0.7), ("section", 0.5)])
def test_each_line_style_is_drawn_at_its_width_in_mm(style, width):
    s = D.Sheet("A4")
    s.line([(0, 0), (10, 0)], style)
    ax = axes()
    D.draw_on(ax, s)
    lc, = [c for c in ax.collections if isinstance(c, LineCollection)]
    assert lc.get_linewidths()[0] == pytest.approx(width * PT)


def test_draw_on_dash_tuples(monkeypatch):
    seen = []
    original = LineCollection.set_linestyle

    def record(self, ls):
        seen.append(ls)
        original(self, ls)

    monkeypatch.setattr(LineCollection, "set_linestyle", record)
    s = D.Sheet("A4")
    s.line([(0, 0), (1, 0)], "hidden")
    s.line([(0, 0), (1, 0)], "centre")
    s.line([(0, 0), (1, 0)], "visible")
    D.draw_on(axes(), s)
    dashed = [ls for ls in seen if isinstance(ls, tuple) and ls[0] == 0]
    assert dashed[0] == (0, (12.0, 6.0))
    assert dashed[1][1] == pytest.approx(tuple(d / 0.175 for d in (12.0, 1.5, 1.0, 1.5)))
    assert len(dashed) == 2


def test_draw_on_texts_and_k():
    s = D.Sheet("A4")
    s.text("M6", 10, 20)
    s.text("Note", 30, 40, 2.5, 90, "right")
    s.line([(0, 0), (1, 0)], "visible")
    ax = axes()
    D.draw_on(ax, s, colour="red")
    a, b = ax.texts
    assert a.get_fontsize() == pytest.approx(13.456119309589612)
    assert b.get_fontsize() == pytest.approx(9.61151379256401)
    assert b.get_rotation() == 90 and b.get_rotation_mode() == "anchor"
    assert b.get_ha() == "right" and b.get_va() == "center" and a.get_fontfamily()[0] == "osifont"
    assert a.get_position() == (10, 20)
    ax2 = axes()
    D.draw_on(ax2, s, k=2)
    assert ax2.texts[0].get_fontsize() == pytest.approx(2 * a.get_fontsize())
    assert ax2.collections[0].get_linewidths()[0] == pytest.approx(2 * ax.collections[0].get_linewidths()[0])
    assert ax2.texts[1].get_position() == b.get_position()
    assert tuple(ax.collections[0].get_colors()[0]) == (1, 0, 0, 1)


def test_failed_font_registration(monkeypatch):
    from matplotlib import font_manager

    def refuse(path):
        raise OSError("unreadable font")

    monkeypatch.setattr(font_manager.fontManager, "ttflist", [])
    monkeypatch.setattr(font_manager.fontManager, "addfont", refuse)
    s = D.Sheet("A4")
    s.text("A", 0, 0)
    ax = axes()
    D.draw_on(ax, s)
    assert ax.texts[0].get_fontfamily() == ["DejaVu Sans"]
    assert ax.texts[0].get_fontsize() == pytest.approx(13.779527559055119)


def test_unreadable_font_gives_fallback_widths(monkeypatch, tmp_path):
    bad = tmp_path / "broken.ttf"
    bad.write_bytes(b"not a font")
    letterface._advances.cache_clear()
    try:
        monkeypatch.setattr(letterface, "FONT_PATH", str(bad))
        assert D._text_width("A1 i", 3.5) == pytest.approx((0.7 + 0.64 + 0.32 + 0.32) * 3.5 / 0.72)
    finally:
        monkeypatch.undo()
        letterface._advances.cache_clear()


def test_figure():
    fig = D.figure(D.Sheet("A3"))
    assert isinstance(fig, Figure)
    assert tuple(fig.get_size_inches()) == pytest.approx((420 / 25.4, 297 / 25.4))
    ax = fig.axes[0]
    assert ax.get_xlim() == (0, 420) and ax.get_ylim() == (0, 297) and not ax.axison


# ---- files read back -----------------------------------------------------------------

def poppler(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True, timeout=60).stdout


def page_size(path):
    line = next(x for x in poppler("pdfinfo", str(path)).splitlines() if x.startswith("Page size:"))
    w, _x, h = line.split()[2:5]
    return float(w), float(h)


@needs_poppler
def test_pdf_read_back(saved):
    _s, folder = saved
    assert page_size(folder / "plate.pdf") == pytest.approx((1190.55, 841.89), abs=0.005)
    text = poppler("pdftotext", str(folder / "plate.pdf"), "-")
    for word in ("First angle", "Drawing number", "Bracket plate", "QV-0042", "60", "40", "+0.1",
                 "R8", "M6 thread", "20° chamfer ±0.1", "2:1", "First issue"):
        assert word in text


def _longest_materials(n=3):
    from qorvane import materials

    names = [m["name"] for m in materials.solids(False) + materials.fluids(False)]
    return sorted(names, key=lambda x: -D._text_width(x, 2.5))[:n]


@needs_poppler
@pytest.mark.parametrize("material", ["Structural steel (S275 / A36 type)"] + _longest_materials())
def test_a_long_material_name_stays_in_its_cell(tmp_path, material):
    import html

    s = D.Sheet("A3")
    D.title_block(s, {"material": material, "units": "mm"}, (1, 1), "first")
    D.save(s, str(tmp_path / "t.pdf"))
    found = re.findall(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">'
                       r'([^<]*)</word>', poppler("pdftotext", "-bbox", str(tmp_path / "t.pdf"), "-"))
    # (x0, y0, x1, y1) in mm from the sheet's lower left corner, and the word
    words = [(float(a) / PT, 297 - float(d) / PT, float(c) / PT, 297 - float(b) / PT,
              html.unescape(w)) for a, b, c, d, w in found]
    # the Material cell: x 290-340 mm, y 26-34 mm on the A3 sheet; its label comes first
    inside = [w for w in words if 289 < w[0] < 340 and 25 < w[1] and w[3] < 34.5]
    assert [w[4] for w in inside] == ["Material"] + material.split()
    assert all(w[2] < 340 - 0.3 for w in inside)
    # nothing of it runs into the Units cell
    assert [w[4] for w in words if 340 <= w[0] < 375 and 25 < w[1] < 34.5] == ["Units", "mm"]
    heights = {round(t[3], 2) for t in s.texts if t[0] and t[0] in material}
    assert min(heights) >= D.MIN_TEXT_H


@pytest.mark.parametrize("value, n, h", [
    ("S235", 1, 2.5), ("Structural steel (S275 / A36 type)", 1, None),
    ("Cobalt-chromium-molybdenum, wrought (ASTM F1537, annealed)", 2, D.MIN_TEXT_H),
    ("x" * 300, 2, D.MIN_TEXT_H), ("Supercalifragilisticexpialidocious" * 2, 2, D.MIN_TEXT_H),
])
def test_cell_lines_fit_their_room(value, n, h):
    got = D._cell_lines(value, 47.0)
    assert len(got) == n
    assert all(D._text_width(t, hh) <= 47.0 + 1e-9 for t, _dy, hh in got)
    assert all(hh == pytest.approx(h) for _t, _dy, hh in got) if h else \
        D.MIN_TEXT_H < got[0][2] < 2.5
    joined = " ".join(t for t, _dy, _h in got).replace(" ", "")
    assert joined.rstrip("…") == value.replace(" ", "")[:len(joined.rstrip("…"))]
    assert joined.endswith("…") == (len(value) > 200)


@pytest.mark.parametrize("value", ["x" * 6000, "word " * 1200, "ab" * 20 + " " + "y" * 6000],
                         ids=["one word", "many words", "a word after a word"])
def test_a_long_title_block_value_is_measured_along_its_length(monkeypatch, value):
    # a word of 6,000 letters was measured prefix by prefix, letter by letter: 19 s for
    # one cell (10 minutes for 20,000), on every layout of the sheet
    measured = []
    width = D._text_width
    monkeypatch.setattr(D, "_text_width", lambda s, h: measured.append(len(s)) or width(s, h))
    first, second = D._cell_lines(value, 47.0)
    assert sum(measured) < 50 * len(value)  # a line's letters for each letter at most
    assert first[2] == second[2] == D.MIN_TEXT_H and second[0].endswith("\u2026")
    assert all(width(text, h) <= 47.0 for text, _dy, h in (first, second))
    shown = (first[0] + second[0].rstrip("\u2026")).replace(" ", "")
    assert len(shown) > 40 and value.replace(" ", "").startswith(shown)


@needs_poppler
def test_dollar_signs_are_plain_text(tmp_path):
    s = D.Sheet("A4")
    D.title_block(s, {"title": "Price $10 to $20", "number": "$\\frac$", "drawn": "$x^2$"},
                  (1, 1), "first")
    for ext in ("svg", "png", "pdf"):
        D.save(s, str(tmp_path / ("d." + ext)))
    text = poppler("pdftotext", str(tmp_path / "d.pdf"), "-")
    for word in ("Price $10 to $20", "$\\frac$", "$x^2$"):
        assert word in text


@needs_poppler
def test_pdf_a4_and_blank(tmp_path):
    D.save(D.Sheet("A4"), str(tmp_path / "blank.pdf"))
    assert page_size(tmp_path / "blank.pdf") == pytest.approx((841.89, 595.28), abs=0.005)


@needs_poppler
def test_pdf_looks_drawn(saved, tmp_path):
    _s, folder = saved
    subprocess.run(["pdftoppm", "-png", "-r", "30", str(folder / "plate.pdf"), str(tmp_path / "p")],
                   check=True, timeout=60)
    im = np.asarray(Image.open(next(tmp_path.glob("p*.png"))).convert("L"))
    h, w = im.shape
    ink = im < 128
    assert 0.005 < ink.mean() < 0.2
    assert ink[int(h * 0.8):, int(w * 0.55):].mean() > ink.mean()  # the title block corner


def test_svg_read_back(saved):
    _s, folder = saved
    root = ET.parse(folder / "plate.svg").getroot()
    assert (root.get("width"), root.get("height")) == ("1190.551181pt", "841.889764pt")


def test_png_read_back(saved):
    _s, folder = saved
    with Image.open(folder / "plate.png") as im:
        assert im.size == (3307, 2338)
        assert im.info["dpi"] == pytest.approx((200, 200), abs=0.01)


def linetype(doc, e):
    """The linetype an entity is drawn with: its own, else its layer's."""
    lt = e.dxf.linetype
    return doc.layers.get(e.dxf.layer).dxf.linetype if lt.upper() == "BYLAYER" else lt


def test_dxf_read_back(saved):
    import ezdxf

    s, folder = saved
    path = str(folder / "plate.dxf")
    doc = ezdxf.readfile(path)
    auditor = doc.audit()
    assert auditor.errors == [] and not auditor.has_errors
    counts = Counter(e.dxftype() for e in doc.modelspace())
    assert counts == D.read_dxf_entities(path)
    # one entity per sheet polyline, each drawn with its layer's linetype
    assert sum(counts[k] for k in ("LINE", "ARC", "CIRCLE", "POLYLINE")) == len(s.lines)
    assert counts["CIRCLE"] == 3  # the hole and the projection symbol's two
    by_layer = {"HIDDEN": "DASHED", "CENTRE": "CENTER", "VISIBLE": "CONTINUOUS",
                "THIN": "CONTINUOUS", "HATCH": "CONTINUOUS", "BORDER": "CONTINUOUS",
                "SECTION": "CONTINUOUS"}
    for e in doc.modelspace().query("LINE ARC CIRCLE POLYLINE"):
        assert linetype(doc, e) == by_layer.get(e.dxf.layer, "CONTINUOUS")
    drawn = doc.modelspace().query("LINE ARC CIRCLE POLYLINE")
    assert {e.dxf.layer for e in drawn} >= set(by_layer)
    assert counts["SOLID"] == len(s.solids) and counts["TEXT"] == len([t for t in s.texts if t[0]])
    assert tuple(doc.header["$EXTMAX"])[:2] == (420.0, 297.0)
    assert tuple(doc.header["$EXTMIN"])[:2] == (0.0, 0.0)
    texts = [t.dxf.text for t in doc.modelspace().query("TEXT")]
    assert "4\u00d7 %%c16" in texts and "20%%d chamfer %%p0.1" in texts
    # the vertical value sits centred on its dimension line, as in the PDF
    v = next(t for t in doc.modelspace().query("TEXT") if t.dxf.text == "40")
    x, y, _h, _a, _al = next(t[1:] for t in s.texts if t[0] == "40")
    assert v.dxf.rotation == 90
    assert tuple(v.dxf.align_point)[:2] == pytest.approx((x + 1.75, y))


@pytest.mark.skipif(shutil.which("librecad") is None or shutil.which("pdftoppm") is None,
                    reason="needs librecad and poppler-utils")
def test_dxf_read_by_librecad(saved, tmp_path):
    _s, folder = saved
    copy = tmp_path / "plate.dxf"  # LibreCAD writes plate.pdf beside the DXF
    shutil.copy(folder / "plate.dxf", copy)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    subprocess.run(["librecad", "dxf2pdf", "-a", str(copy)], cwd=tmp_path, env=env, check=True,
                   capture_output=True, timeout=120)
    subprocess.run(["pdftoppm", "-png", "-r", "30", str(tmp_path / "plate.pdf"), str(tmp_path / "v")],
                   check=True, timeout=60)
    im = np.asarray(Image.open(next(tmp_path.glob("v*.png"))).convert("L"))
    assert (im < 128).mean() > 0.002


# ---- save ----------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["plate.jpg", "plate", ".pdf", "plate.pdf.bak"])
def test_save_refuses_other_kinds(tmp_path, name):
    with pytest.raises(ValueError) as e:
        D.save(D.Sheet("A4"), str(tmp_path / name))
    assert str(e.value) == "save drawings as .pdf, .svg, .png or .dxf"
    assert list(tmp_path.iterdir()) == []


def test_save_by_extension_any_case(tmp_path):
    D.save(D.Sheet("A4"), str(tmp_path / "a.PNG"))
    with Image.open(tmp_path / "a.PNG") as im:
        assert im.format == "PNG" and im.size == (2338, 1653)
    D.save(D.Sheet("A4"), tmp_path / "a.DXF")
    assert D.read_dxf_entities(tmp_path / "a.DXF") == {}
    assert (tmp_path / "a.DXF").read_text().splitlines()[-1] == "EOF"


def test_counting_entities_refuses_a_pipe_without_waiting(tmp_path):
    os.mkfifo(tmp_path / "a.dxf")
    with pytest.raises(OSError, match="a.dxf is not a regular file"):
        D.read_dxf_entities(tmp_path / "a.dxf")


def test_failed_save_keeps_the_last_good_file(tmp_path, monkeypatch):
    path = tmp_path / "plate.pdf"
    D.save(full_sheet(), str(path))
    good = path.read_bytes()

    def half_then_fail(self, fname, **kw):
        fname.write(b"%PDF-1.4 half a drawing")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(Figure, "savefig", half_then_fail)
    with pytest.raises(OSError):
        D.save(D.Sheet("A3"), str(path))
    monkeypatch.undo()

    def no_rename(src, dst):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", no_rename)
    for name in ("plate.pdf", "plate.dxf"):
        (tmp_path / name).write_bytes(good)
        with pytest.raises(OSError):
            D.save(D.Sheet("A3"), str(tmp_path / name))
        assert (tmp_path / name).read_bytes() == good
    assert sorted(p.name for p in tmp_path.iterdir()) == ["plate.dxf", "plate.pdf"]


# ---- DXF groups ----------------------------------------------------------------------

def groups(path):
    tok = open(path, encoding="cp1252").read().splitlines()
    return list(zip((c.strip() for c in tok[0::2]), tok[1::2]))


def entities(path):
    g = groups(path)
    start = g.index(("2", "ENTITIES")) + 1
    g = g[start:g.index(("0", "ENDSEC"), start)]
    out = []
    for code, val in g:
        if code == "0":
            out.append([val])
        else:
            out[-1].append((code, val))
    return out


#: The sheet's layer table, in the file's order: name, colour, linetype.
SHEET_LAYERS = [("VISIBLE", "7", "CONTINUOUS"), ("HIDDEN", "8", "DASHED"),
                ("CENTRE", "1", "CENTER"), ("THIN", "7", "CONTINUOUS"),
                ("HATCH", "8", "CONTINUOUS"), ("BORDER", "7", "CONTINUOUS"),
                ("SECTION", "7", "CONTINUOUS")]


def table(g, name):
    start = g.index(("2", name)) + 1
    return g[start:g.index(("0", "ENDTAB"), start)]


def test_dxf_draws_what_the_window_writes(tmp_path):
    """One writer: the window's export of a sheet (through the drafting plot module) is
    the script's file, byte for byte, its part on the sheet's layers."""
    import ezdxf

    from qorvane.draft import doc as Doc
    from qorvane.draft import plot

    s = full_sheet()
    D.save_dxf(s, str(tmp_path / "script.dxf"))
    plot.save(str(tmp_path / "window.dxf"), Doc.new_doc(), "sheet", sheet=s, mono=True)
    assert (tmp_path / "window.dxf").read_bytes() == (tmp_path / "script.dxf").read_bytes()
    doc = ezdxf.readfile(str(tmp_path / "window.dxf"))
    used = {e.dxf.layer for e in doc.modelspace()}
    assert used == {"VISIBLE", "HIDDEN", "CENTRE", "THIN", "HATCH", "BORDER", "SECTION"}
    assert len(doc.modelspace()) > 100


def test_dxf_empty_sheet(tmp_path):
    path = tmp_path / "e.dxf"
    D.save_dxf(D.Sheet("A4"), str(path))
    data = path.read_bytes()
    assert b"\r" not in data and data.endswith(b"\n0\nEOF\n")
    lines = data.decode("ascii").split("\n")
    assert all(c == c.strip() for c in lines[0:-1:2])   # codes carry no padding
    g = groups(path)
    assert g[:14] == [("0", "SECTION"), ("2", "HEADER"), ("9", "$ACADVER"), ("1", "AC1009"),
                      ("9", "$INSBASE"), ("10", "0.0"), ("20", "0.0"), ("30", "0.0"),
                      ("9", "$EXTMIN"), ("10", "0.0"), ("20", "0.0"),
                      ("9", "$EXTMAX"), ("10", "297.0"), ("20", "210.0")]
    assert table(g, "LTYPE") == [
        ("70", "3"),
        ("0", "LTYPE"), ("2", "CONTINUOUS"), ("70", "0"), ("3", "Solid line"), ("72", "65"),
        ("73", "0"), ("40", "0"),
        ("0", "LTYPE"), ("2", "DASHED"), ("70", "0"), ("3", "Dashed __ __ __"), ("72", "65"),
        ("73", "2"), ("40", "4.5"), ("49", "3.0"), ("49", "-1.5"),
        ("0", "LTYPE"), ("2", "CENTER"), ("70", "0"), ("3", "Center ____ _ ____"), ("72", "65"),
        ("73", "4"), ("40", "16.0"), ("49", "12.0"), ("49", "-1.5"), ("49", "1.0"), ("49", "-1.5")]
    assert table(g, "LAYER") == [("70", "7")] + [
        group for name, colour, lt in SHEET_LAYERS
        for group in (("0", "LAYER"), ("2", name), ("70", "0"), ("62", colour), ("6", lt))]
    assert entities(path) == [] and D.read_dxf_entities(path) == {}
    assert g[-1] == ("0", "EOF")


@pytest.mark.parametrize("style, layer", [
    ("visible", "VISIBLE"), ("hidden", "HIDDEN"), ("centre", "CENTRE"), ("thin", "THIN"),
    ("hatch", "HATCH"), ("border", "BORDER"), ("section", "SECTION"), ("wiggly", "THIN"),
])
def test_dxf_layer_of_each_style(tmp_path, style, layer):
    """Each kind of sheet geometry on its style's layer, read back by the project's
    own reader and by ezdxf; arrowheads and texts always on "THIN"."""
    from qorvane.draft import dxf

    s = D.Sheet("A4")
    s.line([(10, 10), (60, 10)], style)
    t = np.linspace(0, 2 * math.pi, 49)
    s.line(np.column_stack([100 + 8 * np.cos(t), 100 + 8 * np.sin(t)]), style)
    D.linear_dimension(s, (20, 40), (80, 40), "h", 10, 50)
    path = tmp_path / "l.dxf"
    D.save_dxf(s, str(path))
    ours, layers, k = dxf.read(str(path))
    assert k == 1.0
    lt_names = {"CONTINUOUS": "Continuous", "DASHED": "Dashed", "CENTER": "Centre"}
    assert [(la["name"], la["colour"], la["linetype"], la["on"], la["locked"]) for la in layers] \
        == [(n, int(c), lt_names[lt], True, False) for n, c, lt in SHEET_LAYERS]
    assert [(e["type"], e["layer"]) for e in ours[:2]] == [("line", layer), ("circle", layer)]
    kinds = [e["type"] for e in ours]
    # lines, then the arrowheads, then the texts, as read_dxf_entities counts them
    assert kinds == sorted(kinds, key=lambda kind: {"hatch": 1, "text": 2}.get(kind, 0))
    assert list(D.read_dxf_entities(str(path))) == ["LINE", "CIRCLE", "SOLID", "TEXT"]
    assert {e["layer"] for e in ours if e["type"] in ("hatch", "text")} == {"THIN"}
    assert {e["layer"] for e in ours[2:] if e["type"] == "line"} == {"THIN"}
    ezdxf = pytest.importorskip("ezdxf")
    doc = ezdxf.readfile(str(path))
    auditor = doc.audit()
    assert auditor.errors == [] and not auditor.has_errors
    colour, lt = {n: (c, lt) for n, c, lt in SHEET_LAYERS}[layer]
    line = doc.modelspace().query("LINE[layer=='%s']" % layer)[0]
    assert linetype(doc, line) == lt and doc.layers.get(layer).dxf.color == int(colour)
    assert tuple(doc.header["$INSBASE"]) == (0, 0, 0)


def test_dxf_entities(tmp_path):
    import ezdxf

    s = D.Sheet("A3")
    s.line([(0, 0), (1, 0), (1, 1), (0, 1)], "hidden")
    s.line([(0, 0), (2, 2)], "wiggly")
    D._arrow(s, (10, 10), (1, 0))
    s.text("⌀20", 100, 50)
    s.text("20°", 100, 50, 3.5, 0, "left")
    s.text("4× ⌀8 ±0.1 α", 100, 50, 2.5, 0, "right")
    s.text("40", 100, 50, 3.5, 90)
    path = tmp_path / "d.dxf"
    D.save_dxf(s, str(path))
    assert list(D.read_dxf_entities(str(path)).items()) == [("POLYLINE", 1), ("LINE", 1),
                                                             ("SOLID", 1), ("TEXT", 4)]
    # fixed decimals: 4 for points, 3 for text heights and angles
    texts = [e for e in entities(path) if e[0] == "TEXT"]
    assert texts[0] == ["TEXT", ("8", "THIN"), ("10", "100.0000"), ("20", "48.2500"), ("30", "0.0"),
                        ("40", "3.500"), ("1", "%%c20"), ("50", "0.000"), ("72", "1"),
                        ("11", "100.0000"), ("21", "48.2500"), ("31", "0.0")]
    assert not {"72", "11", "21", "31"} & {c for c, _v in texts[1][1:]}
    assert ("72", "2") in texts[2] and ("50", "90.000") in texts[3]
    doc = ezdxf.readfile(str(path))
    assert not doc.audit().has_errors
    pl, ln, solid, centred, left, right, vertical = doc.modelspace()
    assert pl.dxf.layer == "HIDDEN" and linetype(doc, pl) == "DASHED"
    assert [tuple(v.dxf.location)[:2] for v in pl.vertices] == [(0, 0), (1, 0), (1, 1), (0, 1)]
    assert not pl.is_closed
    assert ln.dxf.layer == "THIN" and linetype(doc, ln) == "CONTINUOUS"
    assert (tuple(ln.dxf.start)[:2], tuple(ln.dxf.end)[:2]) == ((0, 0), (2, 2))
    assert solid.dxf.vtx2 == solid.dxf.vtx3 and tuple(solid.dxf.vtx0)[:2] == (10, 10)
    # texts stand on their baseline, half their height below the sheet's anchor
    assert centred.dxf.text == "%%c20" and centred.dxf.halign == 1 and centred.dxf.height == 3.5
    assert tuple(centred.dxf.insert)[:2] == (100, 48.25) == tuple(centred.dxf.align_point)[:2]
    assert left.dxf.text == "20%%d" and left.dxf.halign == 0 and not left.dxf.hasattr("align_point")
    assert right.dxf.text == "4\u00d7 %%c8 %%p0.1 \\U+03B1" and right.dxf.halign == 2
    assert vertical.dxf.rotation == 90
    assert tuple(vertical.dxf.insert)[:2] == pytest.approx((101.75, 50.0))
    assert {e.dxf.layer for e in (centred, left, right, vertical, solid)} == {"THIN"}


@pytest.mark.parametrize("pts, kind", [
    ([(0, 0), (1, 0), (2, 0), (3, 0)], "line"),
    ([(10 + 5 * math.cos(t), 5 * math.sin(t)) for t in np.linspace(0, 2 * math.pi, 41)], "circle"),
    ([(5 * math.cos(t), 5 * math.sin(t)) for t in np.linspace(math.radians(170), math.radians(20), 31)],
     "arc"),
    ([(0, 0), (1, 0), (1, 1), (0, 1), (0, 0)], "pline"),
    ([(0, 0), (1, 1), (2, 0), (3, 1), (4, 0), (5, 1)], "pline"),
    # a regular hexagon's corners lie on one circle, its sides far inside it
    ([(10 + 5 * math.cos(t), 5 * math.sin(t)) for t in np.linspace(0, 2 * math.pi, 7)], "pline"),
    (D._sample(np.array([(10 + 5 * math.cos(t), 5 * math.sin(t))
                         for t in np.linspace(0, 2 * math.pi, 7)])), "pline"),
    # a meshed circle seen on the sheet: nodes on it, three points per chord
    (D._sample(np.array([(10 + 5 * math.cos(t), 5 * math.sin(t))
                         for t in np.linspace(0, 2 * math.pi, 37)])), "circle"),
])
def test_dxf_shapes(tmp_path, pts, kind):
    import ezdxf

    s = D.Sheet("A4")
    s.line(pts, "hidden")
    path = tmp_path / "s.dxf"
    D.save_dxf(s, str(path))
    doc = ezdxf.readfile(str(path))
    assert not doc.audit().has_errors
    (e,) = list(doc.modelspace())
    assert e.dxftype() == kind.upper().replace("PLINE", "POLYLINE")
    assert linetype(doc, e) == "DASHED" and e.dxf.layer == "HIDDEN"
    P = np.array(pts, dtype=float)
    if kind == "circle":
        assert tuple(e.dxf.center)[:2] == pytest.approx((10, 0), abs=1e-4) and e.dxf.radius == \
            pytest.approx(5, abs=1e-6)
    elif kind == "arc":
        # counter-clockwise from 20 to 170 degrees: the ends of the polyline
        assert (e.dxf.start_angle, e.dxf.end_angle) == pytest.approx((20, 170), abs=1e-3)
        ends = {tuple(np.round(list(e.start_point)[:2], 3)), tuple(np.round(list(e.end_point)[:2], 3))}
        assert ends == {tuple(np.round(P[0], 3)), tuple(np.round(P[-1], 3))}
    elif kind == "pline":
        closed = bool(np.allclose(P[0], P[-1]))
        assert e.is_closed == closed
        assert len(list(e.vertices)) == len(P) - closed


def test_dxf_texts_write_no_records(tmp_path):
    import ezdxf
    from ezdxf import recover

    from qorvane.draft import dxf

    injected = "title\n0\nLINE\n8\nINJECTED\n10\n0\n20\n0\n11\n99\n21\n99"
    s = D.Sheet("A3")
    D.title_block(s, {"title": injected, "number": "N\r0\rPOINT\r10\r1", "material": "a\x00b\x1bc",
                      "drawn": "\u65ad\u9762 \u2028 0",
                      "tolerance": "Halter Gr\u00f6\u00dfe 2 \u2013 \u00d88"}, (1, 1), "first")
    D.leader_note(s, (100, 100), "first\r\nsecond\rthird", 10, 10)
    path = tmp_path / "t.dxf"
    D.save_dxf(s, str(path))
    doc = ezdxf.readfile(str(path))
    assert not doc.audit().has_errors
    kinds = Counter(e.dxftype() for e in doc.modelspace())
    n_texts = len([t for t in s.texts if t[0]])
    assert kinds == Counter({"LINE": 8, "POLYLINE": 3, "CIRCLE": 2, "TEXT": n_texts, "SOLID": 1})
    decoded = recover.readfile(str(path))[0].modelspace()
    assert kinds == Counter(e.dxftype() for e in decoded)
    assert {"\u65ad\u9762   0", "Halter Gr\u00f6\u00dfe 2 \u2013 \u00d88"} <= {
        e.plain_text() for e in decoded.query("TEXT")}
    assert kinds == Counter(D.read_dxf_entities(str(path)))
    ours, _layers, _k = dxf.read(str(path))
    assert Counter(e["type"] for e in ours) == Counter({"line": 8, "pline": 3, "circle": 2,
                                                        "text": n_texts, "hatch": 1})
    got = {e["text"] for e in ours if e["type"] == "text"}
    assert {"title 0 LINE 8 INJECTED 10 0 20 0 11 99 21 99", "N 0 POINT 10 1", "abc",
            "\u65ad\u9762   0", "Halter Gr\u00f6\u00dfe 2 \u2013 \u00d88", "first", "second",
            "third"} <= got


def test_dxf_malformed_item_leaves_file(tmp_path):
    path = tmp_path / "d.dxf"
    path.write_text("old")
    s = D.Sheet("A3")
    s.texts.append(("A", 0.0, 0.0, "tall", 0.0, "center"))
    with pytest.raises(ValueError):
        D.save_dxf(s, str(path))
    assert path.read_text() == "old"


def test_read_dxf_entities_odd_and_binary(tmp_path):
    path = tmp_path / "odd.dxf"
    path.write_bytes(b"0\nSECTION\n2\nENTITIES\n0\nLINE\n8\n\xff\xfe\n0\nENDSEC\n0")
    assert D.read_dxf_entities(str(path)) == {"LINE": 1}
    with pytest.raises(FileNotFoundError):
        D.read_dxf_entities(str(tmp_path / "missing.dxf"))


def test_a_sheet_line_that_is_not_finite_is_refused_by_the_dxf_writer(tmp_path):
    # the circle fit crashed on it inside NumPy (SystemError from LinAlgError)
    s = D.Sheet("A4")
    s.line([(0, 0), (1, 1), (2, 0), (math.inf, 1), (3, 3), (4, 0)], "visible")
    path = tmp_path / "bad.dxf"
    with pytest.raises(ValueError, match="not finite"):
        D.save_dxf(s, str(path))
    assert not path.exists()
