"""Plotting a drafting space: the sheet as entities, part layers, extents, pages and files."""

import copy
import re
import subprocess
import sys

import numpy as np
import pytest

from qorvane import drawing as D
from qorvane.draft import doc as Doc
from qorvane.draft import plot as PL
from tests._support import ROOT


def small_sheet():
    s = D.Sheet("A4")
    s.line([[0, 0], [10, 0]], "visible")
    m = s.mark()
    s.line([[0, 0], [5, 5], [10, 0]], "hidden")
    s.text("A-A", 20, 20)
    s.solids.append(np.array([[0, 0], [3, 1], [3, -1]], dtype=float))
    s.close_group("sec_A", m)
    return s


def test_sheet_entities():
    ents = PL.sheet_entities(small_sheet())
    assert [e["type"] for e in ents] == ["line", "pline", "text", "hatch"]
    assert [e.get("grp") for e in ents] == [None, "grp0", "grp0", "grp0"]
    assert ents[0]["layer"] == PL.PART_LAYERS["visible"][0]
    assert ents[1]["layer"] == PL.PART_LAYERS["hidden"][0]
    assert ents[2]["base"] == "middle" and ents[2]["align"] == "center"
    assert ents[3]["pattern"] == "solid"
    assert len({e["id"] for e in ents}) == 4


def test_with_part_layers_leaves_the_document():
    d = Doc.ensure(None)
    before = copy.deepcopy(d)
    out = PL.with_part_layers(d)
    assert d == before and out["spaces"] is d["spaces"]
    part = [lay for lay in out["layers"] if lay.get("part")]
    names = {lay["name"] for lay in part}
    assert names >= {e["layer"] for e in PL.sheet_entities(small_sheet())}
    assert all({"name", "on", "colour", "linetype", "lineweight"} <= set(lay) for lay in part)


def test_extents():
    lo, hi = PL.extents([])
    assert np.all(np.asarray(lo) <= np.asarray(hi))
    lo, hi = PL.extents([{"type": "line", "p1": [1, 2], "p2": [5, -3]},
                         {"type": "circle", "c": [0, 0], "r": 1}])
    assert np.allclose(lo, [-1, -3]) and np.allclose(hi, [5, 2])


@pytest.mark.parametrize("lo, hi, page", [
    ((0, 0), (100, 50), (297.0, 210.0)),
    ((0, 0), (300, 200), (420.0, 297.0)),
    ((-5, -5), (1200, 900), (1225.0, 925.0)),
])
def test_model_page(lo, hi, page):
    w, h, x0, y0 = PL.model_page(np.array(lo, float), np.array(hi, float))
    assert (w, h) == page
    assert x0 + w / 2 == pytest.approx((lo[0] + hi[0]) / 2)
    assert y0 + h / 2 == pytest.approx((lo[1] + hi[1]) / 2)


@pytest.mark.parametrize("name, space", [("x.txt", "sheet"), ("x", "model"), ("x.pdf", "paper")])
def test_save_refuses(tmp_path, name, space):
    with pytest.raises(ValueError):
        PL.save(str(tmp_path / name), Doc.ensure(None), space)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["x.pdf", "x.svg", "x.png", "x.dxf"])
@pytest.mark.parametrize("space", ["sheet", "model"])
def test_save_refuses_a_number_that_is_not_finite(tmp_path, name, space):
    # the pictures failed with Matplotlib's 'figure size must be positive finite' or lost
    # the entity, the DXF file was written with 'inf' in it and reported saved
    d = Doc.ensure(None)
    Doc.add(d, space, {"type": "line", "p1": [0, 0], "p2": [1e308 * 10, 0]})
    with pytest.raises(ValueError, match=r"could not be written: the line \(entity 1 of the "
                                         r"drawing\) holds a number that is not finite; "
                                         r"nothing was written$"):
        PL.save(str(tmp_path / name), d, space)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["x.pdf", "x.svg", "x.png", "x.dxf"])
def test_a_number_that_is_not_finite_on_a_laid_out_sheet_is_counted_among_the_drafted_ones(
        tmp_path, name):
    d = Doc.ensure(None)
    Doc.add(d, "sheet", {"type": "line", "p1": [0, 0], "p2": [1, 0]})
    Doc.add(d, "sheet", {"type": "circle", "c": [5, 5], "r": float("nan")})
    with pytest.raises(ValueError, match=r"could not be written: the circle \(entity 2 of the "
                                         r"drawing\) holds a number that is not finite"):
        PL.save(str(tmp_path / name), d, "sheet", sheet=small_sheet(), mono=True)
    assert list(tmp_path.iterdir()) == []


def model_doc():
    d = Doc.ensure(None)
    for e in ({"type": "line", "p1": [0, 0], "p2": [300, 0]},
              {"type": "circle", "c": [150, 100], "r": 50, "layer": "Hidden"},
              {"type": "text", "p": [10, 150], "text": "MODEL NOTE", "h": 5},
              {"type": "dim", "p1": [0, 0], "p2": [300, 0], "pos": [150, -20]}):
        Doc.add(d, "model", e)
    return d


def test_model_space_files(tmp_path):
    import ezdxf

    d = model_doc()
    before = copy.deepcopy(d)
    assert PL.save(str(tmp_path / "m.PDF"), d, "model") == 4
    info = subprocess.run(["pdfinfo", str(tmp_path / "m.PDF")], capture_output=True, text=True,
                          check=True, timeout=60).stdout
    assert re.search(r"Page size:\s+1190.55 x 841.89 pts", info)  # A3 holds 300 x ~190
    text = subprocess.run(["pdftotext", str(tmp_path / "m.PDF"), "-"], capture_output=True,
                          text=True, check=True, timeout=60).stdout
    assert "MODEL NOTE" in text
    PL.save(str(tmp_path / "m.dxf"), d, "model")
    msp = ezdxf.readfile(str(tmp_path / "m.dxf")).modelspace()
    assert {"LINE", "CIRCLE", "TEXT"} <= {e.dxftype() for e in msp}
    assert d == before


@pytest.mark.parametrize("name", ["x.pdf", "x.svg", "x.png", "x.dxf"])
@pytest.mark.parametrize("space", ["sheet", "model"])
def test_saving_leaves_the_document_as_it_was(tmp_path, name, space):
    # a document the saving completes (no dimension style, no layer "0", no model space)
    # holding every kind of entity; the file is written from a completed copy
    d = Doc.ensure(None)
    for e in ({"type": "line", "p1": [0, 0], "p2": [100, 60], "layer": "Hidden"},
              {"type": "circle", "c": [50, 30], "r": 25},
              {"type": "arc", "c": [50, 30], "r": 10, "a0": 10.0, "a1": 200.0},
              {"type": "pline", "pts": [[0, 0], [20, 5], [30, 30]], "closed": True},
              {"type": "point", "p": [50, 30]},
              {"type": "text", "p": [5, 50], "text": "NOTE\nTWO", "h": 5, "base": "top"},
              {"type": "dim", "p1": [0, 0], "p2": [100, 0], "pos": [50, -10],
               "style": {"text_h": 2.5}},
              {"type": "leader", "pts": [[60, 60], [80, 70]], "text": "R10"},
              {"type": "hatch", "pattern": "solid", "loops": [[[40, 20], [60, 20], [60, 40]]]}):
        Doc.add(d, space, e)
    del d["dimstyle"]
    d["layers"] = [lay for lay in d["layers"] if lay["name"] != "0"]
    d["spaces"] = {space: d["spaces"][space]}
    before = copy.deepcopy(d)
    records = list(d["spaces"][space])
    assert PL.save(str(tmp_path / name), d, space, sheet=small_sheet() if space == "sheet"
                   else None, mono=space == "sheet") == len(records)
    assert d == before
    assert all(a is b for a, b in zip(d["spaces"][space], records))


def test_sheet_without_layout_is_an_a3_page(tmp_path):
    d = Doc.ensure(None)
    Doc.add(d, "sheet", {"type": "line", "p1": [10, 10], "p2": [50, 10]})
    PL.save(str(tmp_path / "s.svg"), d, "sheet", sheet=None, mono=True)
    assert 'width="1190.551181pt"' in (tmp_path / "s.svg").read_text()[:2000]


def test_sheet_dxf_holds_the_part_and_the_drafting(tmp_path):
    import ezdxf

    d = Doc.ensure(None)
    Doc.add(d, "sheet", {"type": "line", "p1": [10, 10], "p2": [50, 10]})
    PL.save(str(tmp_path / "s.dxf"), d, "sheet", sheet=small_sheet(), mono=True)
    doc = ezdxf.readfile(str(tmp_path / "s.dxf"))
    layers = {e.dxf.layer for e in doc.modelspace()}
    assert "0" in layers and "VISIBLE" in layers
    assert len(doc.modelspace()) >= 5


@pytest.mark.parametrize("space", ["model", "sheet"])
def test_dollar_signs_are_plain_text(tmp_path, space):
    d = Doc.ensure(None)
    for i, t in enumerate(("Price $10 to $20", "$\\frac$")):
        Doc.add(d, space, {"type": "text", "p": [10, 10 + 10 * i], "text": t})
    Doc.add(d, space, {"type": "dim", "p1": [50, 50], "p2": [80, 50], "pos": [65, 40],
                       "text": "$\\sqrt$"})
    for ext in (".svg", ".png", ".pdf"):
        PL.save(str(tmp_path / ("d" + ext)), d, space)
    text = subprocess.run(["pdftotext", str(tmp_path / "d.pdf"), "-"], capture_output=True,
                          text=True, check=True, timeout=60).stdout
    for word in ("Price $10 to $20", "$\\frac$", "$\\sqrt$"):
        assert word in text


def test_model_dxf_is_what_dxf_write_writes(tmp_path):
    import ezdxf

    from qorvane.draft import dxf

    d = model_doc()
    Doc.layer(d, "Hidden")["on"] = False   # the circle's layer
    PL.save(str(tmp_path / "window.dxf"), d, "model")
    dxf.write(copy.deepcopy(d), "model", tmp_path / "script.dxf")
    assert (tmp_path / "window.dxf").read_bytes() == (tmp_path / "script.dxf").read_bytes()
    doc = ezdxf.readfile(str(tmp_path / "window.dxf"))
    assert [e.dxf.layer for e in doc.modelspace().query("CIRCLE")] == ["HIDDEN"]
    assert not doc.layers.get("HIDDEN").is_on()


def test_a_page_drawn_at_once_is_the_page_drawn_entity_by_entity():
    # strokes of one look share a collection; a point marker between two of them
    # and overlapping entities of other looks must still lie in the document's order
    from PIL import Image, ImageChops

    d = Doc.ensure(None)
    ents = [{"type": "line", "p1": [0, 0], "p2": [100, 60], "layer": "Dimensions"},
            {"type": "point", "p": [50, 30], "layer": "Centre lines", "lineweight": 2.0},
            {"type": "line", "p1": [0, 60], "p2": [100, 0], "layer": "Dimensions"},
            {"type": "hatch", "pattern": "solid", "loops": [[[40, 20], [60, 20], [60, 40]]]},
            {"type": "circle", "c": [50, 30], "r": 25, "layer": "Hidden"},
            {"type": "line", "p1": [0, 30], "p2": [100, 30], "layer": "Outlines"},
            {"type": "line", "p1": [50, 0], "p2": [50, 60], "layer": "Centre lines"},
            {"type": "dim", "p1": [0, 0], "p2": [100, 0], "pos": [50, -10]},
            {"type": "text", "p": [5, 50], "text": "NOTE", "h": 5},
            {"type": "line", "p1": [10, 5], "p2": [90, 55], "layer": "Hidden"}]
    for e in ents:
        Doc.add(d, "model", e)
    own = d["spaces"]["model"]

    def page(draw):
        fig, ax = PL._figure(*PL.model_page(*PL.extents(own)))
        draw(ax)
        fig.canvas.draw()
        return Image.frombuffer("RGBA", fig.canvas.get_width_height(),
                                fig.canvas.buffer_rgba()).convert("RGB")

    def one_by_one(ax):
        for e in own:
            PL._draw_entities(ax, d, [e], False)

    at_once = page(lambda ax: PL._draw_entities(ax, d, own, False))
    assert ImageChops.difference(at_once, page(one_by_one)).getbbox() is None


@pytest.mark.parametrize("entity, sentence", [
    # a model space 20 m across: Matplotlib's 'Image size of 157637x157637 pixels is too large'
    ({"type": "circle", "c": [0, 0], "r": 1e4},
     r"the picture of the drawing at 200 dpi would be 157637 x 157637 pixels, more than the "
     r"65535 a side a picture may have; save it as PDF or SVG instead"),
    # a 300 mm high text at 1:1: FreeType's raster overflow, a RuntimeError past the window
    ({"type": "text", "p": [0, 0], "text": "GROUND FLOOR PLAN", "h": 300},
     r"a text of the drawing is too large to be drawn in a picture at 200 dpi; save it as PDF "
     r"or SVG instead, or make the text smaller or shorter"),
], ids=["model 20 m across", "text 300 mm high"])
def test_a_picture_too_large_is_refused_and_the_old_file_kept(tmp_path, entity, sentence):
    d = Doc.ensure(None)
    Doc.add(d, "model", entity)
    target = tmp_path / "plan.png"
    target.write_bytes(b"old picture")
    with pytest.raises(ValueError, match=f"^{re.escape(str(target))} could not be written: "
                                         f"{sentence}; the old file is kept$"):
        PL.save(str(target), d, "model")
    assert target.read_bytes() == b"old picture"
    assert sorted(tmp_path.iterdir()) == [target]
    # the same drawing is a page of any size in the other formats
    for ext in (".pdf", ".svg"):
        assert PL.save(str(tmp_path / ("plan" + ext)), d, "model") == 1


def test_a_text_too_large_for_a_pdf_page_is_refused(tmp_path):
    # FreeType's RuntimeError 'Could not set the fontsize (invalid pixel size)' past the
    # window's export, which catches OSError and ValueError
    d = Doc.ensure(None)
    Doc.add(d, "sheet", {"type": "text", "p": [10, 10], "text": "Hi", "h": 1e6})
    with pytest.raises(ValueError, match=r"x.pdf could not be written: a text of the drawing is "
                                         r"too large for its letters to be set \(FreeType sets "
                                         r"at most 65535 pixels to the em\); make the text "
                                         r"smaller; nothing was written$"):
        PL.save(str(tmp_path / "x.pdf"), d, "sheet")
    with pytest.raises(ValueError, match=r"x.png could not be written: a text of the drawing is "
                                         r"too large to be drawn in a picture at 200 dpi"):
        PL.save(str(tmp_path / "x.png"), d, "sheet")
    assert list(tmp_path.iterdir()) == [] and PL.save(str(tmp_path / "x.svg"), d, "sheet") == 1


DAMAGED = [
    ({"type": "line", "p1": None, "p2": [1, 1]}, "line"),
    ({"type": "circle", "c": [0, 0], "r": "x"}, "circle"),
    ({"type": "arc", "c": [0, 0], "r": 1, "a0": 0, "a1": "x"}, "arc"),
    ({"type": "pline", "pts": [1, 2, 3]}, "pline"),
    ({"type": "text", "p": [0, 0], "text": "A", "h": None}, "text"),
    ({"type": "text", "p": "ab", "text": "A", "h": 3.5}, "text"),
    ({"type": "line", "p1": [0, 0], "p2": [1, 1], "colour": "#zz0000"}, "line"),
    ({"type": "line", "p1": [0, 0], "p2": [1, 1], "lineweight": [1]}, "line"),
    ({"type": "circle", "c": [0, 0], "r": 10 ** 400}, "circle"),
    (5, "entity"),
]


@pytest.mark.parametrize("name", ["x.pdf", "x.svg", "x.png", "x.dxf"])
@pytest.mark.parametrize("entity, kind", DAMAGED, ids=[
    "point none", "radius text", "angle text", "points flat", "height none", "place text",
    "colour no colour", "weight list", "radius beyond floats", "no record"])
def test_a_damaged_entity_is_refused_naming_it(tmp_path, name, entity, kind):
    # Matplotlib's, NumPy's or float()'s own errors ("could not convert string to float",
    # "invalid index to scalar variable", a TypeError or IndexError past the window's
    # export); the canvas leaves such an entity out
    d = Doc.ensure(None)
    Doc.add(d, "model", {"type": "line", "p1": [0, 0], "p2": [5, 0], "layer": "Construction"})
    d["layers"][[lay["name"] for lay in d["layers"]].index("Construction")]["on"] = False
    Doc.add(d, "model", {"type": "line", "p1": [0, 0], "p2": [5, 5]})
    if isinstance(entity, dict):
        Doc.add(d, "model", entity)
    else:   # a hand-edited file can hold anything where a record belongs
        d["spaces"]["model"].append(entity)
    target = tmp_path / name
    if name == "x.dxf" and isinstance(entity, dict) and "lineweight" in entity:
        # R12 holds no lineweights: the DXF file never reads one
        assert PL.save(str(target), d, "model") == 3
        return
    target.write_bytes(b"old")
    with pytest.raises(ValueError, match=f"^{re.escape(str(target))} could not be written: the "
                                         f"{kind} \\(entity 3 of the drawing\\) cannot be drawn: "
                                         f"it or its layer holds a value of the wrong form; the "
                                         f"old file is kept$"):
        PL.save(str(target), d, "model")
    assert target.read_bytes() == b"old" and sorted(tmp_path.iterdir()) == [target]



@pytest.mark.parametrize("name", ["x.svg", "x.dxf"])
@pytest.mark.parametrize("pattern, scale", [("lines", 5e-324), ("dots", 1e308)])
def test_a_hatch_of_a_scale_beyond_the_plain_range_is_written(tmp_path, name, pattern, scale):
    # a scale the Properties palette takes: the export refused the hatch as "of the wrong
    # form" (OverflowError, a dot grid of nan) and the canvas left it out
    import ezdxf

    from qorvane.draft import annotate

    d = Doc.ensure(None)
    Doc.add(d, "model", {"type": "hatch", "loops": [[[0, 0], [10, 0], [10, 10], [0, 10]]],
                         "pattern": pattern, "scale": scale})
    assert PL.save(str(tmp_path / name), d, "model") == 1
    if name == "x.dxf":
        lines = [e for e in ezdxf.readfile(str(tmp_path / name)).modelspace()
                 if e.dxftype() == "LINE"]
        assert len(lines) == (1 if pattern == "dots" else len(
            [k for k, _ in annotate.hatch_lines(d["spaces"]["model"][0])])) > 0

def test_a_damaged_entity_on_the_sheet_is_counted_among_the_drafted_ones(tmp_path):
    d = Doc.ensure(None)
    Doc.add(d, "sheet", {"type": "line", "p1": [0, 0], "p2": [5, 5]})
    Doc.add(d, "sheet", {"type": "circle", "c": [0, 0], "r": "x"})
    for name in ("x.dxf", "x.pdf"):
        with pytest.raises(ValueError, match=r"could not be written: the circle \(entity 2 "
                                             r"of the drawing\) cannot be drawn.*nothing was "
                                             r"written$"):
            PL.save(str(tmp_path / name), d, "sheet", sheet=small_sheet())
    d["layers"][0]["colour"] = "#zz0000"
    del d["spaces"]["sheet"][1]
    with pytest.raises(ValueError, match=r"could not be written: the layer '0' holds a value of "
                                         r"the wrong form; nothing was written$"):
        PL.save(str(tmp_path / "x.dxf"), d, "sheet", sheet=small_sheet())
    assert list(tmp_path.iterdir()) == []


def test_a_model_space_beyond_any_page_is_refused(tmp_path):
    # its width overflowed to inf: Matplotlib's 'Axis limits cannot be NaN or Inf'
    d = Doc.ensure(None)
    Doc.add(d, "model", {"type": "point", "p": [1e308, 0]})
    Doc.add(d, "model", {"type": "point", "p": [-1e308, 0]})
    with pytest.raises(ValueError, match=r"x.svg could not be written: the model space reaches "
                                         r"from \(-1e\+308, 0\) to \(1e\+308, 0\) mm, farther "
                                         r"than a page can be measured; nothing was written$"):
        PL.save(str(tmp_path / "x.svg"), d, "model")
    assert PL.save(str(tmp_path / "x.dxf"), d, "model") == 2


@pytest.mark.parametrize("name, far", [("x.svg", 1e308), ("x.pdf", 1e308), ("x.png", 1e308),
                                       ("x.png", 5e307)])
def test_a_model_space_whose_page_overflows_its_unit_is_refused(tmp_path, name, far):
    # a page measurable in mm but not in points or pixels: the SVG was written with
    # width="infpt", the PDF failed with Matplotlib's 'Can only output finite numbers in
    # PDF' and the PNG with an OverflowError from the refusal of its size
    d = Doc.ensure(None)
    Doc.add(d, "model", {"type": "point", "p": [0, 0]})
    Doc.add(d, "model", {"type": "point", "p": [far, 0]})
    target = tmp_path / name
    target.write_bytes(b"old")
    with pytest.raises(ValueError, match=f"^{re.escape(str(target))} could not be written: the "
                                         r"model space reaches from \(0, 0\) to \(%s, 0\) mm, "
                                         r"farther than a page can be measured; the old file is "
                                         r"kept$" % re.escape("%.6g" % far)):
        PL.save(str(target), d, "model")
    assert target.read_bytes() == b"old" and sorted(tmp_path.iterdir()) == [target]
    assert PL.save(str(tmp_path / "x.dxf"), d, "model") == 2


@pytest.mark.parametrize("name", ["x.svg", "x.pdf", "x.png"])
def test_a_lone_surrogate_in_a_text_is_drawn_as_the_replacement_character(tmp_path, name):
    # an undecodable byte's escape or a hand-edited \ud800: the SVG writer's UTF-8 failed
    # with 'surrogates not allowed'
    d = Doc.ensure(None)
    Doc.add(d, "model", {"type": "text", "p": [0, 0], "text": "M\udcfcller \ud800", "h": 5})
    assert PL.save(str(tmp_path / name), d, "model") == 1
    if name == "x.svg":
        assert "M\ufffdller \ufffd" in (tmp_path / name).read_text(encoding="utf-8")


@pytest.mark.parametrize("name", ["x.svg", "x.pdf", "x.png"])
@pytest.mark.parametrize("align", ["middle", 3])
def test_a_misspelt_alignment_is_exported_as_the_canvas_letters_it(tmp_path, name, align):
    # the canvas letters it from the left; the export failed ("the text (entity 1 of the
    # drawing) cannot be drawn") and nothing was written
    pages = []
    for a in (align, "left"):
        d = Doc.ensure(None)
        Doc.add(d, "model", {"type": "text", "p": [0, 0], "text": "AB", "h": 5, "align": a})
        assert PL.save(str(tmp_path / name), d, "model") == 1
        pages.append(re.sub(rb"<dc:date>[^<]*</dc:date>", b"", (tmp_path / name).read_bytes()))
    if name == "x.svg":
        assert pages[0] == pages[1]


@pytest.mark.parametrize("lw, covered", [(1e306, True), (1.7e308, True), (0.5, False)])
def test_a_line_wider_than_the_page_covers_it_in_a_png(tmp_path, lw, covered):
    # a layer's lineweight of 1e306 mm (a DXF's 370 of 10**308) made the PNG renderer crash
    # the program: in a process of its own
    script = (
        "import sys\n"
        "import numpy as np\n"
        "from PIL import Image\n"
        "from qorvane.draft import doc as Doc, plot\n"
        "d = Doc.ensure(None)\n"
        "Doc.add(d, 'model', {'type': 'line', 'p1': [0.0, 0.0], 'p2': [100.0, 50.0],\n"
        "                     'lineweight': %r, 'linetype': 'Hidden'})\n"
        "plot.save(sys.argv[1], d, 'model')\n"
        "a = np.asarray(Image.open(sys.argv[1]).convert('L'))\n"
        "print(float((a < 128).mean()))\n" % lw)
    got = subprocess.run([sys.executable, "-c", script, str(tmp_path / "w.png")], cwd=ROOT,
                         capture_output=True, text=True, timeout=120)
    assert got.returncode == 0, got.stderr[-2000:]
    dark = float(got.stdout.split()[-1])
    assert (dark == 1.0) if covered else (0 < dark < 0.01)


def test_a_title_block_with_a_lone_surrogate_saves_as_svg(tmp_path):
    s = D.Sheet("A4")
    D.title_block(s, {"title": "M\udcfcller", "drawn": "\ud800"}, (1, 1), "first")
    assert PL.save(str(tmp_path / "x.svg"), Doc.ensure(None), "sheet", sheet=s) == 0
    D.save(s, str(tmp_path / "y.svg"))
    for name in ("x.svg", "y.svg"):
        assert "M\ufffdller" in (tmp_path / name).read_text(encoding="utf-8")


@pytest.mark.parametrize("space", ["model", "sheet"])
def test_every_layer_keeps_a_name_and_a_colour_of_its_own_in_the_dxf(tmp_path, space):
    import ezdxf

    d = Doc.ensure(None)
    names = {"Стены": 1, "Двери": 2, "Wand": 3, "wand": 4, "Hidden": 5, "日本": 6, "Größe": 30}
    for k, (name, colour) in enumerate(names.items()):
        d["layers"].append({"name": name, "colour": colour, "linetype": "Continuous",
                            "lineweight": 0.25, "on": True, "locked": False, "plot": True})
        Doc.add(d, space, {"type": "line", "p1": [10, 10 + k], "p2": [50, 10 + k],
                           "layer": name})
    renamed = []
    PL.save(str(tmp_path / "l.dxf"), d, space, sheet=small_sheet() if space == "sheet" else None,
            mono=space == "sheet", renamed=renamed)
    doc = ezdxf.readfile(str(tmp_path / "l.dxf"))
    assert not doc.audit().has_errors
    lines = sorted((e for e in doc.modelspace() if e.dxftype() == "LINE"
                    and e.dxf.start[0] == 10 and e.dxf.end[0] == 50), key=lambda e: e.dxf.start[1])
    got = [e.dxf.layer for e in lines]
    assert len({n.upper() for n in got}) == len(names)
    assert [doc.layers.get(n).color for n in got] == list(names.values())
    assert got[:4] == ["STENY", "DVERI", "WAND", "WAND_2"] and got[6] == "GROSSE"
    assert dict(renamed) == {"Стены": "STENY", "Двери": "DVERI", "wand": "WAND_2",
                             "日本": got[5], "Größe": "GROSSE",
                             **({"Hidden": "HIDDEN_2"} if space == "sheet" else {})}
