"""Files as other programs write them, brought into the window that the launcher builds:
DXF drawings by DXFIN typed in the Drawing workspace's command line, STL surfaces by
File > Import (Ctrl+I), the file dialog answered. The window reads them through the
script's readers: layer names, texts and curves arrive as the file means them, and what
the window says of a file is what the reader found."""

import math
import time

import pytest

from tests.acceptance._window import close, started
from tests.gui.test_drawing_change_cost import _model_space
from tests.gui.test_drawing_import_collector import _dxfin, _sheet

ezdxf = pytest.importorskip("ezdxf")

WORD = "\u0420\u0430\u0437\u043c\u0435\u0440"


@pytest.fixture
def win(home, monkeypatch, boxes):
    from qorvane.gui import settings as S
    s = S.load()
    s["start_window"] = False
    S.save(s)
    a = started(monkeypatch)
    a.root.geometry("1600x1000+0+0")
    _model_space(a)
    yield a, boxes
    close(a)


def _code_page_file(path):
    """R2000 in the Cyrillic code page with CR line ends alone: a text on a layer of
    Cyrillic letters and a spline-fit polyline (its frame flagged 16)."""
    pairs = [(0, "SECTION"), (2, "HEADER"), (9, "$ACADVER"), (1, "AC1015"),
             (9, "$DWGCODEPAGE"), (3, "ANSI_1251"), (9, "$INSUNITS"), (70, 4), (0, "ENDSEC"),
             (0, "SECTION"), (2, "TABLES"), (0, "TABLE"), (2, "LAYER"), (70, 1),
             (0, "LAYER"), (2, WORD), (70, 0), (62, 3), (6, "CONTINUOUS"), (0, "ENDTAB"),
             (0, "ENDSEC"), (0, "SECTION"), (2, "ENTITIES"),
             (0, "TEXT"), (8, WORD), (10, 1), (20, 2), (40, 2.5), (1, WORD),
             (0, "POLYLINE"), (8, WORD), (66, 1), (10, 0), (20, 0), (70, 4)]
    for x, y in ((0, 0), (5, 10), (10, 0)):
        pairs += [(0, "VERTEX"), (8, WORD), (10, x), (20, y), (70, 16)]
    for i in range(9):
        pairs += [(0, "VERTEX"), (8, WORD), (10, 1.25 * i), (20, 4 * math.sin(i * math.pi / 8)),
                  (70, 8)]
    pairs += [(0, "SEQEND"), (8, WORD), (0, "ENDSEC"), (0, "EOF")]
    path.write_bytes(("\r".join(f"{c:>3}\r{v}" for c, v in pairs) + "\r").encode("cp1251"))


def _escaped_file(path):
    """ezdxf's R2000 in its Western code page, the layer name written as \\U+ escapes,
    with a UTF-8 byte order mark put before it."""
    d = ezdxf.new("R2000")
    d.header["$INSUNITS"] = 4
    d.layers.add(WORD)
    d.modelspace().add_text(WORD, dxfattribs={"layer": WORD, "insert": (1, 2)})
    d.modelspace().add_rational_spline([(5, 0), (5, 5), (0, 5)], [1, math.sqrt(0.5), 1],
                                       degree=2, dxfattribs={"layer": WORD})
    d.saveas(path)
    assert b"\\U+0420" in path.read_bytes()
    path.write_bytes(b"\xef\xbb\xbf" + path.read_bytes())


def _utf8_under_a_western_page_file(path):
    """The Cyrillic file in UTF-8 while its header still names ANSI_1252, as many
    programs write it."""
    _code_page_file(path)
    text = path.read_bytes().decode("cp1251").replace("ANSI_1251", "ANSI_1252")
    path.write_bytes(text.encode("utf-8"))


@pytest.mark.parametrize("make", [_code_page_file, _escaped_file, _utf8_under_a_western_page_file],
                         ids=["cp1251-CR", "escaped-BOM", "utf-8 under ANSI_1252"])
def test_dxfin_brings_layer_names_texts_and_curves_as_the_file_means_them(win, tmp_path, make):
    a, boxes = win
    path = tmp_path / "plan.dxf"
    make(path)
    _dxfin(a, boxes, path)
    ds = _sheet(a)
    text, curve = ds.surface.entities()
    assert text["text"] == WORD and text["layer"] == curve["layer"] == WORD
    assert WORD in [lay["name"] for lay in ds.doc["layers"]]
    pts = curve["pts"]
    if make is not _escaped_file:
        # the curve's own vertices, not its frame's
        assert len(pts) == 9 and max(y for _x, y in pts) == pytest.approx(4.0)
    else:
        # the quarter circle of the rational spline
        assert all(math.hypot(x, y) == pytest.approx(5.0) for x, y in pts)
    log = ds.cmdline.log.get("1.0", "end-1c")
    assert "2 objects brought in from plan.dxf" in log
    assert not [c for c in boxes.calls if c[0] == "showerror"]


@pytest.mark.parametrize("measurement, said", [
    (0, "the drawing names no unit but measures in imperial units: its lengths were read as "
        "millimetres, not inches"),
    (1, "the drawing names no unit: its lengths were read as millimetres"),
])
def test_dxfin_of_a_unitless_drawing_says_how_its_lengths_were_read(win, tmp_path, measurement,
                                                                    said):
    a, boxes = win
    pairs = [(0, "SECTION"), (2, "HEADER"), (9, "$ACADVER"), (1, "AC1015"), (9, "$INSUNITS"),
             (70, 0), (9, "$MEASUREMENT"), (70, measurement), (0, "ENDSEC"), (0, "SECTION"),
             (2, "ENTITIES"), (0, "LINE"), (8, "0"), (10, 0), (20, 0), (11, 10), (21, 0),
             (0, "ENDSEC"), (0, "EOF")]
    path = tmp_path / "u.dxf"
    path.write_text("".join(f"{c}\n{v}\n" for c, v in pairs))
    _dxfin(a, boxes, path)
    (line,) = _sheet(a).surface.entities()
    assert line["p2"] == [10.0, 0.0]
    log = [t for t in _sheet(a).cmdline.log.get("1.0", "end-1c").splitlines() if t]
    assert log[-1] == "1 objects brought in from u.dxf; " + said


def test_dxfin_names_a_paper_space_layout_as_written(win, tmp_path):
    a, boxes = win
    d = ezdxf.new("R2000")
    d.header["$INSUNITS"] = 4
    d.layouts.new(WORD).add_line((0, 0), (1, 1))
    d.modelspace().add_circle((0, 0), 1)
    path = tmp_path / "sheets.dxf"
    d.saveas(path)
    _dxfin(a, boxes, path)
    log = [t for t in _sheet(a).cmdline.log.get("1.0", "end-1c").splitlines() if t]
    assert log[-1] == ("1 objects brought in from sheets.dxf; 1 objects of the paper-space "
                       f"layout \"{WORD}\" left out")


# --- surfaces: File > Import of an STL file of no triangles --------------------------------------

@pytest.mark.parametrize("data", [b"solid empty\r\nendsolid empty\r\n",
                                  b"solid binary".ljust(80) + bytes(4)],
                         ids=["text", "binary"])
def test_import_of_an_empty_stl_says_it_has_no_triangles(win, tmp_path, data):
    """Both forms of an empty surface are read, and refused for what they are."""
    from qorvane.gui import project as P
    from tests.gui._appwin import probed
    from tests.gui.test_app_import_undo import _answer_when_shown, _ctrl

    a, boxes = win
    a.switch_workspace("model")
    a.load_project(P.new_project("static", 3), None)
    a.go_step("geometry")
    a.root.update()
    path = tmp_path / "empty.stl"
    path.write_bytes(data)
    boxes.answers["askopenfilename"] = str(path)
    seen = []
    _answer_when_shown(a, seen, "OK")
    _ctrl(a, "i")
    assert probed(a)
    end = time.monotonic() + 30
    while len(seen) < 2 and time.monotonic() < end:
        a.root.update()
    assert seen[0] == "Import empty.stl"
    assert "the surface has no triangles" in seen[1]
    assert a.project["geometry"].get("features", []) == []


def _packed(data):
    import gzip
    return gzip.compress(data)


def _cut_stl(data):
    text = data.decode()
    return text[:text.index("endfacet", len(text) // 2)].encode()


@pytest.mark.parametrize("name, make, said", [
    ("bracket.step", _packed, "bracket.step is compressed with gzip, which is not read as a "
                              "CAD file: unpack it first"),
    ("plate.IGS", lambda d: d.decode().encode("utf-16"),
     "plate.IGS is UTF-16 text, which is not read as a CAD file: save it again as UTF-8"),
    ("cylinder.stl", _cut_stl, "the ASCII STL file ends after "),
    # without a byte-order mark it was "a binary STL file whose size does not match"
    ("wide.stl", lambda d: d.decode().encode("utf-16-le"),
     "wide.stl is UTF-16 text, which is not read as an STL file: save it again as UTF-8"),
], ids=["gzip step", "utf-16 iges", "stl cut between facets", "utf-16 stl without a mark"])
def test_import_of_a_packed_or_cut_part_says_what_the_reader_found(win, tmp_path, name, make,
                                                                   said):
    """The window reads the part through the script's reader and shows its sentence."""
    import pathlib

    from qorvane import _gmshcompat
    from qorvane.gui import project as P
    from tests.gui._appwin import probed
    from tests.gui.test_app_import_undo import _answer_when_shown, _ctrl

    a, boxes = win
    a.switch_workspace("model")
    a.load_project(P.new_project("static", 3), None)
    a.go_step("geometry")
    a.root.update()
    source = (pathlib.Path(__file__).parents[1] / "data" / "stl" / "cylinder_gmsh_ascii.stl"
              ).read_bytes() if name.endswith(".stl") else _gmshcompat._IGES_PLATE.encode()
    path = tmp_path / name
    path.write_bytes(make(source))
    boxes.answers["askopenfilename"] = str(path)
    seen = []
    _answer_when_shown(a, seen, "OK")
    _ctrl(a, "i")
    assert probed(a)
    end = time.monotonic() + 30
    while not [c for c in boxes.calls if c[0] == "showerror"] and len(seen) < 2 \
            and time.monotonic() < end:
        a.root.update()
    shown = [c[2] for c in boxes.calls if c[0] == "showerror"] + seen[1:]
    assert shown and said in shown[0], (shown, seen)
    assert a.project["geometry"].get("features", []) == []


# --- parts: File > Import of a STEP file holding a plate beside its solid ---------------------

@pytest.fixture
def window_in(home, monkeypatch, boxes, request):
    """The launcher's window in the language ``request.param``."""
    from qorvane.gui import i18n, settings as S
    s = S.load()
    s["start_window"] = False
    s["language"] = request.param
    S.save(s)
    a = started(monkeypatch)
    a.root.geometry("1600x1000+0+0")
    yield a, boxes
    close(a)
    i18n.set_language("en")


@pytest.mark.parametrize("window_in, summary, left", [
    ("en", "1 solid, 6 faces, 12 edges",
     "box.step: 1 face outside the solids left out (the part is made of the file's solids "
     "only)"),
    ("fr", "1 solide, 6 faces, 12 arêtes",
     "box.step : 1 face hors des solides laissée de côté (la pièce n’est faite que des "
     "solides du fichier)"),
], indirect=["window_in"])
def test_import_of_a_step_file_with_a_loose_face_says_it_is_left_out(window_in, tmp_path,
                                                                     monkeypatch, summary, left):
    from qorvane import geometry
    from qorvane.gui import project as P
    from tests.test_cad_import_variants import _mixed

    if geometry.find_gmsh() is None or not geometry.gmsh_api_available():
        pytest.skip("needs the gmsh program and the gmsh Python package")
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    a, boxes = window_in
    a.load_project(P.new_project("static", 3), None)
    a.go_step("geometry")
    a.root.update()
    path = _mixed(tmp_path / "box.step", solids=[(0, 0, 0, 1, 2, 3)], faces=[(5, 0, 2, 2)])
    (f,) = _imported(a, boxes, path)
    # the record keeps the script's words; the window says them in its language
    assert f["params"]["info"] == "1 solid, 6 faces, 12 edges"
    assert f["params"]["left_out"] == {"faces": 1}
    log = [t[10:] for t in a.msg.get("1.0", "end-1c").splitlines() if t]
    (i,) = [k for k, t in enumerate(log) if summary in t]
    assert log[i + 1] == left
    assert not [c for c in boxes.calls if c[0] == "showerror"]


def _imported(a, boxes, path, timeout=60):
    """The features of the project once File > Import (Ctrl+I) of ``path`` is in, the
    import options taken with OK as soon as they show."""
    from tkinter import ttk

    from qorvane.gui.panels import ImportDialog
    from tests.gui._appwin import probed
    from tests.gui._tk import click
    from tests.gui.test_app_import_undo import _ctrl, _dialogs

    boxes.answers["askopenfilename"] = path
    seen = []

    def look():                     # OK in the import options, as soon as they show
        for d in _dialogs(a):
            if isinstance(d, ImportDialog):
                seen.append(d)
                click(a.root, next(b for b in _all(d) if isinstance(b, ttk.Button)
                                   and str(b.cget("style")) == "Primary.TButton"))
                return
        a.root.after(50, look)

    a.root.after(50, look)
    _ctrl(a, "i")
    assert probed(a)
    end = time.monotonic() + timeout
    while not seen and time.monotonic() < end:
        a.root.update()
    while a.project["geometry"].get("features") in (None, []) and time.monotonic() < end:
        a.root.update()
    while (a.mesher.running or a.runs.alive()) and time.monotonic() < end:
        a.root.update()          # the part is meshed: no run outlives the test
    return a.project["geometry"]["features"]


@pytest.mark.parametrize("window_in", ["en"], indirect=True)
@pytest.mark.parametrize("name", ["Tr\u00e4ger Teil 1.STEP", "\u652f\u67b6 part.Brep",
                                  'a;b EndIf "q" $(id).stp'])
def test_a_cad_file_named_in_other_scripts_imports_meshes_and_opens_again(window_in, tmp_path,
                                                                         monkeypatch, name):
    """A part whose file and folder names hold blanks, letters of other scripts, quotes or
    words of the meshing program's language comes in through the window, is meshed, and
    the project saved beside it under such a name opens again with the part."""
    import os

    from qorvane import geometry
    from qorvane.gui import project as P
    from tests.gui.test_app_import_undo import _ctrl
    from tests.test_cad_import_variants import _mixed

    if geometry.find_gmsh() is None or not geometry.gmsh_api_available():
        pytest.skip("needs the gmsh program and the gmsh Python package")
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    a, boxes = window_in
    a.load_project(P.new_project("static", 3), None)
    a.go_step("geometry")
    a.root.update()
    folder = tmp_path / "Projekte \u00e4 \u652f"
    folder.mkdir()
    written = _mixed(tmp_path / ("w.brep" if name.endswith("Brep") else "w.step"),
                     solids=[(0, 0, 0, 1, 2, 3)])
    path = str(folder / name)
    os.replace(written, path)
    (f,) = _imported(a, boxes, path)
    assert f["params"]["file"] == path and f["params"]["info"] == "1 solid, 6 faces, 12 edges"
    end = time.monotonic() + 60
    while (a.mesher.running or a.mesh is None) and time.monotonic() < end:
        a.root.update()
    assert not [c for c in boxes.calls if c[0] == "showerror"]
    assert a.mesh is not None and a.mesh.n_cells > 0
    saved = str(folder / "Tr\u00e4ger \u652f.qorvane")
    boxes.answers["asksaveasfilename"] = saved
    assert a.document.save(as_new=True)
    a.load_project(P.new_project("static", 3), None)
    boxes.answers["askopenfilename"] = saved
    boxes.answers["askyesnocancel"] = False
    _ctrl(a, "o")
    while a.document.path != saved and time.monotonic() < end:
        a.root.update()
    while (a.mesher.running or a.runs.alive()) and time.monotonic() < end:
        a.root.update()          # the opened project is meshed: no run outlives the test
    (f,) = a.project["geometry"]["features"]
    assert f["params"]["file"] == path
    assert not [c for c in boxes.calls if c[0] == "showerror"]


def _all(w):
    for c in w.winfo_children():
        yield c
        yield from _all(c)


@pytest.mark.parametrize("code, info, shown", [
    ("fr", "2 solids, 12 faces, 24 edges", "2 solides, 12 faces, 24 arêtes"),
    ("de", "1 solid, 6 faces, 12 edges", "1 Körper, 6 Flächen, 12 Kanten"),
    ("ja", "1 faces, 4 edges", "面 1 個, エッジ 4 本"),
    ("es", "120 triangles, closed surface", "120 triángulos, superficie cerrada"),
    ("fr", "written by hand", "written by hand"),     # a summary of another form, as it is
    ("en", "1 solid, 6 faces, 12 edges", "1 solid, 6 faces, 12 edges"),
])
def test_the_summary_of_a_part_is_shown_in_the_windows_language(code, info, shown):
    from qorvane.gui import i18n
    from qorvane.gui._geometryfiles import shown_info

    i18n.set_language(code)
    try:
        assert shown_info(info) == shown
    finally:
        i18n.set_language("en")


# --- projects: File > Open of an example saved by the program installed elsewhere -------------

@pytest.mark.parametrize("window_in", ["en"], indirect=True)
def test_file_open_of_an_example_saved_elsewhere_takes_this_programs_part(window_in, tmp_path):
    import os

    from qorvane import geostore
    from tests.gui.test_app_import_undo import _ctrl
    from tests.gui.test_project import _example_saved_elsewhere

    a, boxes = window_in
    path, written = _example_saved_elsewhere(
        tmp_path, "/opt/qorvane-0.9/lib/python3/site-packages/qorvane/examples/cad/beam_mm.step")
    boxes.answers["askopenfilename"] = path
    _ctrl(a, "o")
    end = time.monotonic() + 60
    while a.document.path != path and time.monotonic() < end:
        a.root.update()
    while (a.mesher.running or a.runs.alive()) and time.monotonic() < end:
        a.root.update()
    assert not [c for c in boxes.calls if c[0] == "showerror"]
    assert a.document.path == path
    (f,) = a.project["geometry"]["features"]
    assert f["params"]["file"] == os.path.join(os.path.dirname(geostore.__file__), "examples",
                                               "cad", "beam_mm.step")
    for key in ("material", "bcs", "drawing", "name"):
        assert a.project[key] == written[key]


def test_every_open_dialog_of_the_window_lists_files_in_capitals(win, root, tmp_path):
    """Files named by other programs in capitals (PART.STEP, MESH.MSH, DRAWING.DXF) are
    listed by each open dialog of the window; Tk's own dialog on Linux matched "*.step"
    to part.step only, so such a file could not be picked."""
    from qorvane.gui import project as P
    from tests.gui.test_filenames import _listed

    a, boxes = win
    ds = a.workspaces.design.sheet
    names = ["PART.STEP", "Beam.Brep", "FACE.QVGEO", "STUDY.QORVANE", "MESH.MSH",
             "DRAWING.DXF", "NOTES"]
    for name in names:
        (tmp_path / name).write_text("x")
    asked = []
    boxes.answers["askopenfilename"] = lambda **kw: asked.append(kw["filetypes"]) or ""
    ds.import_dxf()
    a.switch_workspace("model")
    a.load_project(P.new_project("static", 3), None)
    a.go_step("geometry")
    a.root.update()
    a.import_dialog()
    a.open_geometry()
    a.open_project()
    a.panel.import_file()
    a.panel.browse()
    assert len(asked) == 6
    expected = [["DRAWING.DXF"], ["Beam.Brep", "FACE.QVGEO", "PART.STEP"], ["FACE.QVGEO"],
                ["STUDY.QORVANE"], ["Beam.Brep", "FACE.QVGEO", "PART.STEP"], ["MESH.MSH"]]
    for types, first in zip(asked, expected):
        listed = _listed(root, types, str(tmp_path))
        assert list(listed.values())[0] == first
        assert list(listed.values())[-1] == sorted(names)      # "All files", NOTES too
