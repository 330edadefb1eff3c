"""CAD files as other programs write them, read with the real Gmsh: several bodies in one
file (an assembly's parts side by side), lengths in inches, names with spaces and accents,
extensions in capitals. Gmsh's own OpenCASCADE kernel writes the files."""

import contextlib
import math
import os
import re

import pytest

from qorvane import geometry
from qorvane.geometry import Geometry, cad_info
from tests.test_geometry_solids import meshed

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None or not geometry.gmsh_api_available(),
                                reason="needs the gmsh program and the gmsh Python package")

INCH = ("#{n} = ( CONVERSION_BASED_UNIT('INCH',#{a}) LENGTH_UNIT() NAMED_UNIT(#{b}) );\n"
        "#{a} = LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(25.4),#{c});\n"
        "#{c} = ( LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT(.MILLI.,.METRE.) );\n"
        "#{b} = DIMENSIONAL_EXPONENTS(1.,0.,0.,0.,0.,0.,0.);")


def _write(path, boxes, inches=False):
    """A STEP or BREP file of separate boxes (x, y, z, dx, dy, dz) in millimetres; with
    ``inches`` the STEP file's length unit says inches instead (the numbers stay)."""
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        for b in boxes:
            gmsh.model.occ.addBox(*b)
        gmsh.model.occ.synchronize()
        gmsh.option.setString("Geometry.OCCTargetUnit", "MM")
        gmsh.write(str(path.with_suffix(".step" if path.suffix.lower() in (".step", ".stp")
                                        else ".brep")))
    finally:
        gmsh.finalize()
    written = path.with_suffix(".step" if path.suffix.lower() in (".step", ".stp") else ".brep")
    if inches:
        text = written.read_text()
        unit = re.compile(r"#(\d+) = \( LENGTH_UNIT\(\) NAMED_UNIT\(\*\) "
                          r"SI_UNIT\(\.MILLI\.,\.METRE\.\) \);")
        n = [10 ** 6]

        def inch(m):
            n[0] += 3
            return INCH.format(n=m.group(1), a=n[0], b=n[0] + 1, c=n[0] + 2)
        text, count = unit.subn(inch, text)
        assert count
        written.write_text(text)
    written.rename(path)
    return str(path)


TWO = [(0, 0, 0, 1, 2, 3), (5, 0, 0, 1, 1, 1)]


@pytest.mark.parametrize("name, inches, size", [
    ("assembly.step", False, 0.001),
    ("two bodies é.STEP", True, 0.0254),
    ("Parts.Stp", False, 0.001),
])
def test_a_file_of_several_bodies_brings_each_solid_at_its_size(tmp_path, monkeypatch, name,
                                                                 inches, size):
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = _write(tmp_path / name, TWO, inches)
    info = cad_info(path)                       # repair on, as the import dialog offers
    assert info["volumes"] == 2 and info["surfaces"] == 12
    assert info["hi"] == pytest.approx([6 * size, 2 * size, 3 * size], abs=1e-6)
    g = Geometry(3)
    g.import_cad(path)
    _, tets, occ = meshed(g, tmp_path, 2 * size)
    assert occ == pytest.approx(7 * size ** 3, rel=1e-9)
    assert tets == pytest.approx(7 * size ** 3, rel=1e-6)


@pytest.mark.parametrize("crlf", [False, True])
def test_a_step_file_saved_with_a_byte_order_mark_imports_its_solids(tmp_path, monkeypatch, crlf):
    """As an editor on Windows saves a STEP file: OpenCASCADE read no shape from it, and the
    import said "contains no solids or faces"."""
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = _write(tmp_path / "edited part.STEP", TWO, False)
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(b"\xef\xbb\xbf" + (data.replace(b"\n", b"\r\n") if crlf else data))
    info = cad_info(path)
    assert info["volumes"] == 2 and info["surfaces"] == 12
    g = Geometry(3)
    g.import_cad(path)
    _, tets, occ = meshed(g, tmp_path, 0.002)
    assert occ == pytest.approx(7e-9, rel=1e-9) and tets == pytest.approx(7e-9, rel=1e-6)


@pytest.mark.parametrize("crlf", [False, True])
def test_an_iges_file_saved_with_a_byte_order_mark_is_probed_as_it_is(tmp_path, monkeypatch,
                                                                     crlf):
    """Its completeness check looked for the start section in column 73 of a first line that
    the mark had shifted, and the probe refused the file as "not a readable IGES file"."""
    from qorvane import _gmshcompat

    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    data = _gmshcompat._IGES_PLATE.encode()
    plain, marked = tmp_path / "plate.igs", tmp_path / "edited plate.IGS"
    plain.write_bytes(data)
    marked.write_bytes(b"\xef\xbb\xbf" + (data.replace(b"\n", b"\r\n") if crlf else data))
    info = cad_info(str(marked))
    assert info == cad_info(str(plain)) and info["surfaces"] == 1


def _plate_iges(path):
    from qorvane import _gmshcompat
    path.write_bytes(_gmshcompat._IGES_PLATE.encode())
    return str(path)


@pytest.mark.parametrize("first", ["step", "iges"])
def test_an_iges_plate_beside_a_step_part_keeps_its_millimetres(tmp_path, monkeypatch, first):
    """OpenCASCADE reads a file in the unit of the last one read. Where the IGES import
    is read in millimetres and scaled (a Gmsh that cannot set the metre unit for an IGES
    file read first), the 40 x 20 mm plate imported after the STEP plate was read in the
    STEP import's metres: 0.04 x 0.02 mm, in the mesh and in the CAD session alike."""
    import json

    from qorvane.cad import kernel, session
    from qorvane.gui import _meshbuild
    from qorvane.study import Study

    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    step = os.path.join(os.path.dirname(geometry.__file__), "examples", "cad",
                        "plate_hole_mm.step")
    files = {"step": step, "iges": _plate_iges(tmp_path / "plate.igs")}
    with Study("static", "Plates", 2) as st:
        for kind in (first, "iges" if first == "step" else "step"):
            st.import_cad(files[kind])
        # the plate covers the quarter hole of the 100 mm square
        geo, _names = _meshbuild.geometry_from_project(st.project, all_faces=False)
        assert geo.measure() == pytest.approx(0.01, rel=1e-9)
        s = session.session()
        with s.build_lock:
            part = kernel.build(json.loads(json.dumps(st.project["geometry"])), 2,
                                names=False, s=s)
            assert part.error is None
            faces = s.one("model.getEntities", 2)
            area = sum(s.call([("model.occ.getMass", [2, t]) for _, t in faces]))
        assert area == pytest.approx(0.01, rel=1e-9)


@pytest.mark.parametrize("name, keep, form, lacks", [
    ("bracket.step", 0.6, "STEP", "it does not begin with ISO-10303-21; or not end with "
                                  "END-ISO-10303-21;"),
    ("bracket.step", -20, "STEP", "it does not begin with ISO-10303-21; or not end with "
                                  "END-ISO-10303-21;"),
    ("plate.igs", 0.8, "IGES", "its start or terminate section is missing"),
])
def test_a_step_or_iges_file_cut_short_is_said_so_by_the_mesh_as_by_the_probe(
        tmp_path, monkeypatch, name, keep, form, lacks):
    """A script's mesh said "bracket.step contains no volumes" (a 2D one: no faces) where
    the window's import probe said the file is cut short."""
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = tmp_path / name
    data = open(_write(path, TWO) if form == "STEP" else _plate_iges(path), "rb").read()
    path.write_bytes(data[:int(len(data) * keep)] if keep > 0 else data.rstrip()[:keep])
    g = Geometry(3 if form == "STEP" else 2)
    g.import_cad(str(path))
    for call in (lambda: cad_info(str(path)), lambda: g.mesh(0.5)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == (f"could not read {name}: it is not a readable {form} file "
                                f"({lacks}); the file is damaged, cut short or of another "
                                f"format than its extension says")


@pytest.mark.parametrize("change", [
    lambda b: b + b"\x1a",                                      # an editor's end-of-file mark
    lambda b: b + b"\x00" * 7,                                  # padding
    lambda b: b"/* exported by a CAD program */\r\n" + b + b"/* signed */\r\n",
    lambda b: b + bytes(4096),                                  # padding to a block
    lambda b: b"/* %s */\n" % (b"x" * 900) + b + b"/* %s */\n" % (b"y" * 900),
], ids=["ctrl-z", "nul", "comments", "nul-block", "long-comments"])
def test_a_whole_step_file_with_more_around_its_ends_meshes(tmp_path, monkeypatch, change):
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = tmp_path / "bracket.step"
    path.write_bytes(change(open(_write(path, TWO), "rb").read()))
    g = Geometry(3)
    g.import_cad(str(path))
    _, tets, occ = meshed(g, tmp_path, 0.5)
    assert occ == pytest.approx(7e-9, rel=1e-9)
    assert cad_info(str(path))["volumes"] == 2


@pytest.mark.parametrize("lead", [b"\n", b"\r\n\r\n", b"\xef\xbb\xbf  \n"])
def test_an_iges_file_after_blank_lines_is_probed_as_gmsh_reads_it(tmp_path, monkeypatch, lead):
    """The probe (the window's import) refused it as "not a readable IGES file (its start or
    terminate section is missing)" while a script's mesh read it."""
    from qorvane import _gmshcompat

    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    data = _gmshcompat._IGES_PLATE.encode()
    plain, led = tmp_path / "plate.igs", tmp_path / "downloaded plate.igs"
    plain.write_bytes(data)
    led.write_bytes(lead + data)
    info = cad_info(str(led))
    assert info == cad_info(str(plain)) and info["surfaces"] == 1


@pytest.mark.parametrize("end", [b"", b"\r\n", b"\x1a"])
def test_an_iges_file_of_records_without_line_ends_is_read_as_gmsh_reads_it(tmp_path,
                                                                           monkeypatch, end):
    """Its 80-column records one after another, as a system that stores records writes
    them: the probe (the window's import) and a script's mesh refused it as "not a readable
    IGES file (its start or terminate section is missing)"."""
    from qorvane import _gmshcompat

    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    data = _gmshcompat._IGES_PLATE.encode()
    plain, records = tmp_path / "plate.igs", tmp_path / "records.igs"
    plain.write_bytes(data)
    records.write_bytes(data.replace(b"\n", b"") + end)
    info = cad_info(str(records))
    assert info == cad_info(str(plain)) and info["surfaces"] == 1
    meshes = []
    for path in (plain, records):
        g = Geometry(2)
        g.import_cad(str(path))
        mesh = g.mesh(0.004)
        meshes.append((mesh.n_cells, mesh.bounds[1].round(9).tolist()))
    assert meshes[0] == meshes[1] and meshes[0][1][:2] == [0.04, 0.02]


@pytest.mark.parametrize("name", ["bracket.step", "plate.igs", "shape.brep"])
@pytest.mark.parametrize("pack, what", [
    (lambda b: __import__("gzip").compress(b), "compressed with gzip"),
    (lambda b: b.decode("latin-1").encode("utf-16"), "UTF-16 text"),
    (lambda b: b.decode("latin-1").encode("utf-16-le"), "UTF-16 text"),   # without a mark
])
def test_a_packed_cad_file_is_said_so_before_gmsh_reads_it(tmp_path, name, pack, what):
    """Such a file was refused as "not a readable STEP file ... or of another format than
    its extension says" (IGES likewise), a BREP one by what Gmsh said of it."""
    from qorvane import _gmshcompat

    path = tmp_path / name
    path.write_bytes(pack(_gmshcompat._IGES_PLATE.encode()))
    with pytest.raises(ValueError) as e:
        cad_info(str(path))
    assert str(e.value).startswith(f"{name} is {what}, which is not read as a CAD file: ")
    with pytest.raises(ValueError):
        Geometry(3).import_cad(str(path))


@pytest.mark.parametrize("keep", [0.3, 0.9, -3])
def test_a_brep_file_cut_short_is_refused_before_gmsh_reads_it(tmp_path, monkeypatch, keep):
    """OpenCASCADE read such a file for as long as Gmsh was let run (an hour by default)."""
    monkeypatch.setattr(geometry, "_time_limit", lambda: 20.0)
    path = tmp_path / "two.brep"
    data = open(_write(path, TWO), "rb").read()
    whole = tmp_path / "whole.brep"
    whole.write_bytes(b"\xef\xbb\xbf" + data.replace(b"\n", b"\r\n") + b"\r\n\r\n")
    assert cad_info(str(whole), units="mm")["volumes"] == 2
    path.write_bytes(data[:int(len(data) * keep)] if keep > 0 else data.rstrip()[:keep])
    g = Geometry(3)
    g.import_cad(str(path), units="mm")
    for call in (lambda: cad_info(str(path), units="mm"),
                 lambda: meshed(g, tmp_path, 0.5)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == ("two.brep is not a readable BREP file (the file ends early); it "
                                "is damaged, cut short or of another format than its extension "
                                "says")


def test_an_assembly_read_beside_a_shape_keeps_that_shape(tmp_path, monkeypatch):
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = _write(tmp_path / "a.brep", TWO)
    g = Geometry(3)
    g.box(0, 10, 0, 1, 1, 1)
    g.import_cad(path, units="mm")
    _, tets, occ = meshed(g, tmp_path, 0.5, occ=True)
    # the box of 1 m3 and the two bodies of 6 and 1 mm3
    assert occ == pytest.approx(1 + 7e-9, rel=1e-12)


# --- a file that holds more than its highest dimension ----------------------------------------

def _mixed(path, solids=(), faces=(), lines=(), shell=False):
    """A STEP or BREP file of boxes (x, y, z, dx, dy, dz), flat rectangles (x, y, dx, dy)
    and straight edges ((x0, y0), (x1, y1)) side by side, in millimetres; with ``shell``
    the boxes are written as their six faces without the solid."""
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        occ = gmsh.model.occ
        for b in solids:
            v = occ.addBox(*b)
            if shell:
                occ.remove([(3, v)])
        for x, y, dx, dy in faces:
            occ.addRectangle(x, y, 0, dx, dy)
        for (x0, y0), (x1, y1) in lines:
            occ.addLine(occ.addPoint(x0, y0, 0), occ.addPoint(x1, y1, 0))
        occ.synchronize()
        gmsh.option.setString("Geometry.OCCTargetUnit", "MM")
        brep = path.suffix.lower() == ".brep"
        written = path.with_name("w" + (".brep" if brep else ".step"))
        gmsh.write(str(written))
    finally:
        gmsh.finalize()
    written.rename(path)
    return str(path)


BOX = (0, 0, 0, 1, 2, 3)
SOLIDS = "the part is made of the file's solids only"


@pytest.mark.parametrize("name, dim, shapes, left, note", [
    ("box and plate.step", 3, dict(solids=[BOX], faces=[(5, 0, 2, 2)]), {"faces": 1},
     f"1 face outside the solids left out ({SOLIDS})"),
    ("box and plates.brep", 3, dict(solids=[BOX], faces=[(5, 0, 2, 2), (5, 5, 1, 1)]),
     {"faces": 2}, f"2 faces outside the solids left out ({SOLIDS})"),
    ("box and rod.stp", 3, dict(solids=[BOX], lines=[((5, 0), (9, 0))]), {"edges": 1},
     f"1 edge outside the faces left out ({SOLIDS})"),
    ("all three.step", 3, dict(solids=[BOX], faces=[(5, 0, 2, 2)],
                               lines=[((5, 5), (9, 5)), ((5, 6), (9, 6))]),
     {"faces": 1, "edges": 2},
     f"1 face outside the solids left out; 2 edges outside the faces left out ({SOLIDS})"),
    ("plate and rod.step", 2, dict(faces=[(0, 0, 2, 2)], lines=[((5, 0), (9, 0))]),
     {"edges": 1},
     "1 edge outside the faces left out (the part is made of the file's faces only)"),
])
def test_an_import_says_what_the_file_holds_beside_the_part(tmp_path, monkeypatch, name, dim,
                                                            shapes, left, note):
    from qorvane import geostore
    from qorvane.study import Study

    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = _mixed(tmp_path / name, **shapes)
    s = Study("static" if dim == 3 else "thermal", dim=dim)
    with pytest.warns(UserWarning) as said:
        s.import_cad(path, units="mm" if name.endswith(".brep") else "auto")
    (q,) = [f["params"] for f in s.project["geometry"]["features"]]
    assert q["left_out"] == left and geostore.left_out_note(q) == note
    assert [str(w.message) for w in said] == [f"{name}: {note}"]
    # the part, its counts and its box are the solid's (or the plate's) alone
    assert q["info"] == ("1 solid, 6 faces, 12 edges" if dim == 3 else "1 faces, 4 edges")
    assert q["bbox"] == pytest.approx([0, 0, 0] + ([0.001, 0.002, 0.003] if dim == 3
                                                  else [0.002, 0.002, 0]), abs=1e-6)
    with pytest.warns(UserWarning, match="^" + re.escape(f"{name}: {note}") + "$"):
        geostore.open_geometry(path, dim=dim, units="mm" if name.endswith(".brep") else "auto")


@pytest.mark.parametrize("shapes", [dict(solids=[BOX, (5, 0, 0, 1, 1, 1)]),
                                    dict(solids=[BOX], shell=True)],
                         ids=["two solids", "a shell the repair closes"])
def test_a_file_of_solids_alone_says_nothing_left_out(tmp_path, monkeypatch, recwarn, shapes):
    from qorvane import geostore

    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = _mixed(tmp_path / "solids.step", **shapes)
    f = geostore.import_feature(path, 3)
    assert "left_out" not in f["params"] and geostore.left_out_note(f["params"]) == ""
    assert f["params"]["volumes"] >= 1
    assert not [w for w in recwarn if "left out" in str(w.message)]


def test_a_step_file_that_breaks_gmsh_down_is_said_so_by_the_mesh_as_by_the_probe(
        tmp_path, monkeypatch):
    """Entity names in lower case (not STEP, though some programs write them) crash Gmsh's
    reading: the probe said so, a script's mesh blamed the mesher and the element size."""
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = tmp_path / "lower case.step"
    head, data = open(_write(path, TWO), "rb").read().split(b"DATA;", 1)
    path.write_bytes(head + b"DATA;" + re.sub(rb"=\s*([A-Z_0-9]+)\(",
                                              lambda m: b"= " + m.group(1).lower() + b"(", data))
    said = ("could not read lower case.step: Gmsh broke down reading it; the file is damaged "
            "or of another format than its extension says")
    g = Geometry(3)
    g.import_cad(str(path))
    g.box(5, 5, 5, 1, 1, 1)
    for call in (lambda: cad_info(str(path)), lambda: g.mesh(0.5)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == said


@pytest.mark.parametrize("name", ["bracket.step", "bracket.stl"])
def test_a_part_file_moved_away_since_its_import_is_said_so_by_mesh_and_solve(
        tmp_path, monkeypatch, name):
    """A script's mesh and solve (and the window's) said only "[Errno 2] No such file or
    directory: '.../bracket.stl'", or for a STEP part its path alone."""
    from qorvane import stl
    from qorvane.study import Study
    from tests.test_study_run import cube_triangles
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = tmp_path / name
    if name.endswith(".stl"):
        stl.write_stl(str(path), cube_triangles(20.0))
    else:
        _write(path, [(0, 0, 0, 20, 20, 20)])
    with Study() as s:
        s.import_cad(str(path), **({"units": "mm"} if name.endswith(".stl") else {}))
        s.fix("bottom").force("top", fz=-100)
        s.mesh(0.01, "tet4")
        path.rename(tmp_path / ("old " + name))
        said = (f"the part file '{path}' of 'bracket' is not there (moved, renamed or deleted "
                "since it was imported): put it back, or import the part again")
        for call in (s.solve, lambda: s.mesh(0.01, "tet4")):
            with pytest.raises(FileNotFoundError) as e:
                call()
            assert str(e.value) == said


def _link_to_a_file_renamed(path):
    target = path.with_name("bracket v3.step")
    path.rename(target)
    path.symlink_to(target.name)
    target.rename(target.with_name("bracket v4.step"))


def _loop_of_links(path):
    path.unlink()
    path.symlink_to("other.step")
    path.with_name("other.step").symlink_to(path.name)


@pytest.mark.parametrize("change, error, said", [
    (_link_to_a_file_renamed, FileNotFoundError,
     "is not there (moved, renamed or deleted since it was imported): put it back, or import "
     "the part again"),
    (_loop_of_links, OSError,
     "cannot be opened (too many levels of symbolic links): make it a file you may read, or "
     "import the part again"),
    pytest.param(lambda path: path.chmod(0), PermissionError,
                 "cannot be opened (permission denied): make it a file you may read, or import "
                 "the part again",
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")),
])
def test_a_part_file_that_cannot_be_opened_since_its_import_is_said_so_by_mesh_and_solve(
        tmp_path, monkeypatch, change, error, said):
    """A link whose file went, a loop of links or a file made unreadable: mesh and solve
    (the window's too) said "[Errno 2] No such file or directory: '...'", "[Errno 40] Too
    many levels of symbolic links: '...'" or "[Errno 13] Permission denied: '...'"."""
    from qorvane.study import Study
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = tmp_path / "bracket.step"
    _write(path, [(0, 0, 0, 20, 20, 20)])
    with Study() as s:
        s.import_cad(str(path))
        s.fix("bottom").force("top", fz=-100)
        s.mesh(0.01, "tet4")
        change(path)
        try:
            for call in (s.solve, lambda: s.mesh(0.01, "tet4")):
                with pytest.raises(error) as e:
                    call()
                assert str(e.value) == f"the part file '{path}' of 'bracket' {said}"
        finally:
            if path.exists():
                path.chmod(0o644)

@pytest.mark.parametrize("first, then, dim, said", [
    ("bracket_mm.step", "plate_hole_mm.step", 3,
     "contains no solids (only faces): use a 2D project or a solid model"),
    ("plate_hole_mm.step", "bracket_mm.step", 2, "contains solids: use a 3D project"),
])
def test_a_part_saved_again_as_what_its_import_refuses_is_said_so_by_mesh(
        tmp_path, monkeypatch, first, then, dim, said):
    """The solid saved again as faces alone: "Gmsh failed: Error : the geometry has no
    regions"; the faces of a 2D part saved again as a solid: meshed as it came."""
    import shutil

    from qorvane.study import Study
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    examples = os.path.join(os.path.dirname(geometry.__file__), "examples", "cad")
    path = tmp_path / "bracket.step"
    shutil.copy(os.path.join(examples, first), path)
    size, element = (0.01, "tet4") if dim == 3 else (0.005, "tri3")
    with Study(dim=dim) as s:
        s.import_cad(str(path))
        s.mesh(size, element)
        shutil.copy(os.path.join(examples, then), path)
        with pytest.raises(ValueError) as e:
            s.mesh(size, element)
        assert str(e.value) == f"'bracket': bracket.step {said}"


def test_a_part_copied_over_with_its_size_and_time_is_probed_anew(tmp_path):
    """The probe's cache took a box 3 x 2 x 1 copied over a box 1 x 2 x 3 (the same number
    of bytes, its time of change kept) for the file it had probed."""
    import os
    path, other = tmp_path / "part.step", tmp_path / "other.step"
    _write(path, [(0, 0, 0, 1, 2, 3)])
    _write(other, [(0, 0, 0, 3, 2, 1)])
    # the writer numbers its products in the process ("... 7.6 9", "... 7.6 10"): blank
    # lines at the end make the two files the same length
    one, data = path.read_bytes(), other.read_bytes()
    path.write_bytes(one + b"\n" * (len(data) - len(one)))
    data += b"\n" * (len(one) - len(data))
    assert len(data) == os.path.getsize(path)
    assert list(cad_info(str(path))["hi"]) == pytest.approx([0.001, 0.002, 0.003], abs=1e-6)
    stamp = os.stat(path).st_mtime_ns
    path.write_bytes(data)
    os.utime(path, ns=(stamp, stamp))
    assert list(cad_info(str(path))["hi"]) == pytest.approx([0.003, 0.002, 0.001], abs=1e-6)


def test_a_part_saved_again_with_a_second_body_is_meshed_as_one(tmp_path, monkeypatch):
    """The number of solids measured at import decided the fusing of the bodies: a body
    put on top of the part since was meshed apart from it, and the solve said "1 of its 2
    separate bodies is held by no support"."""
    import os

    import numpy as np
    from qorvane.study import Study
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = tmp_path / "block.step"
    _write(path, [(0, 0, 0, 20, 20, 10)])
    with Study() as s:
        s.import_cad(str(path))
        s.fix("bottom").force("top", fz=-100)
        s.mesh(0.005, "tet4")
        stamp = os.stat(path).st_mtime_ns
        _write(path, [(0, 0, 0, 20, 20, 10), (0, 0, 10, 20, 20, 10)])
        os.utime(path, ns=(stamp + 10**9, stamp + 10**9))
        s.solve()
        nodes = np.round(np.asarray(s.meshed[0].nodes), 9)
        assert nodes[:, 2].max() == 0.02
        assert len(np.unique(nodes, axis=0)) == len(nodes)


@contextlib.contextmanager
def _occ_file(path, unit="M"):
    """Gmsh's OpenCASCADE kernel, to build a part in the ``with`` block; the part is then
    written to ``path`` (lengths in ``unit``, a STEP file's; None: as built)."""
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        yield gmsh.model.occ
        gmsh.model.occ.synchronize()
        if unit is not None:
            gmsh.option.setString("Geometry.OCCTargetUnit", unit)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()


def _drilled(path):
    """A STEP file (metres) of a 100 mm block with a drilled hole of 10 mm radius ending
    in a cone's point."""
    with _occ_file(path) as occ:
        hole, _ = occ.fuse([(3, occ.addCylinder(0, 0, 0.05, 0, 0, -0.06, 0.01))],
                           [(3, occ.addCone(0, 0, -0.01, 0, 0, -0.006, 0.01, 0))])
        occ.cut([(3, occ.addBox(-0.05, -0.05, -0.05, 0.1, 0.1, 0.1))], hole)
    return str(path)


def test_a_drill_point_the_repair_leaves_unmeshable_is_said_so_with_what_helps(tmp_path,
                                                                               monkeypatch):
    """The repair on import removes the degenerate edge at the point, and Gmsh cannot mesh
    the cone's face at any element size; the message said to give a smaller size."""
    from qorvane.study import Study

    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = _drilled(tmp_path / "drilled block.step")
    said = ("Gmsh could not mesh a closed face of drilled block.step, imported with the "
            "repair of small edges and faces (Gmsh: Impossible to mesh periodic surface 8): the "
            "repair can remove the edge at the point of a cone (a drill "
            "point's tip) or at the pole of a sphere that such a face needs, and a smaller "
            "element size does not help. Import the part with the repair switched off.")
    # the mapped mesher's driver, which Gmsh's Python package ended after the error: that
    # was said to be the computer running out of memory
    for size, how in ((0.01, {}), (0.004, {}), (0.01, dict(element="hex8", method="mapped"))):
        g = Geometry(3)
        g.import_cad(path)
        with pytest.raises(RuntimeError) as e:
            g.mesh(size, **how)
        assert str(e.value) == said
    with Study("static", "Drilled", 3) as st:
        st.import_cad(path)
        with pytest.raises(RuntimeError) as e:
            st.mesh(0.01, curvature=24)
        assert str(e.value) == said
        # what the message says to do meshes it
        st.project["geometry"]["features"][0]["params"]["heal"] = False
        st.mesh(0.01, curvature=24)
    g = Geometry(3)
    g.import_cad(path, heal=False)
    assert g.measure() == pytest.approx(0.001 - math.pi * 1e-4 * (0.06 + 0.002), rel=1e-6)
    assert g.mesh(0.01).n_nodes > 0


def _cavity(path, inner):
    """A STEP file (metres) of a 100 mm block cut by ``inner`` ("sphere": a sphere of
    radius 20 mm; "torus": a ring of radii 30 and 10 mm; "box": a 40 mm cube), or with
    the sphere as a body of its own beside it ("sphere beside") or in it ("sphere
    inside": an inclusion)."""
    with _occ_file(path) as occ:
        block = occ.addBox(-0.05, -0.05, -0.05, 0.1, 0.1, 0.1)
        if inner == "sphere beside":
            occ.addSphere(0.1, 0, 0, 0.02)
        elif inner == "sphere inside":
            occ.fragment([(3, block)], [(3, occ.addSphere(0, 0, 0, 0.02))])
        else:
            hole = (occ.addSphere(0, 0, 0, 0.02) if inner == "sphere"
                    else occ.addTorus(0, 0, 0, 0.03, 0.01) if inner == "torus"
                    else occ.addBox(-0.02, -0.02, -0.02, 0.04, 0.04, 0.04))
            occ.cut([(3, block)], [(3, hole)])
    return str(path)


SPHERE = 4 / 3 * math.pi * 0.02 ** 3
TORUS = 2 * math.pi ** 2 * 0.03 * 0.01 ** 2


@pytest.mark.parametrize("inner, volume", [("sphere", 0.001 - SPHERE),
                                           ("torus", 0.001 - TORUS),
                                           ("sphere beside", 0.001 + SPHERE),
                                           ("sphere inside", 0.001)])
def test_a_face_closed_alone_that_the_repair_drops_is_said_at_the_import(tmp_path, monkeypatch,
                                                                         inner, volume):
    """The repair's sewing gives the sphere's face outside any shell and making solids
    dropped it: the part was the plain block (0.001 m^3, one solid), without a word (in a
    plain script's import too)."""
    from qorvane import geostore
    from qorvane.study import Study

    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = _cavity(tmp_path / "cast block.step", inner)
    said = ("cast block.step holds a solid with a face that closes a shell alone (such as a "
            "spherical cavity), which the repair of small edges and faces drops: import it "
            "with the repair switched off")
    with Study("static", "Cast", 3) as st:
        with pytest.raises(ValueError) as e:
            st.import_cad(path)
        assert str(e.value) == said
        assert st.project["geometry"]["features"] == []
    g = Geometry(3)
    with pytest.raises(ValueError) as e:
        g.import_cad(path)
    assert str(e.value) == said and g._assets == {}
    # what the sentence says to do keeps the sphere
    f = geostore.import_feature(path, 3, heal=False)
    assert f["params"]["info"].startswith("1 solid, 7 faces" if inner in ("sphere", "torus")
                                          else "2 solids")
    g = Geometry(3)
    g.import_cad(path, heal=False)
    assert g.measure() == pytest.approx(volume, rel=1e-6)
    assert "lost_faces" not in cad_info(path, heal=False)


@pytest.mark.parametrize("inner", ["box", "sphere alone"])
def test_a_cavity_or_a_body_the_repair_keeps_imports_repaired(tmp_path, monkeypatch, inner):
    from qorvane.study import Study

    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    if inner == "box":
        path, volume = _cavity(tmp_path / "block.step", "box"), 0.001 - 0.04 ** 3
    else:
        with _occ_file(tmp_path / "ball.step") as occ:
            occ.addSphere(0, 0, 0, 0.02)
        path, volume = str(tmp_path / "ball.step"), SPHERE
    assert "lost_faces" not in cad_info(path)
    with Study("static", "Kept", 3) as st:
        st.import_cad(path)
        assert st.project["geometry"]["features"][0]["params"]["heal"] is True
    g = Geometry(3)
    g.import_cad(path)
    assert g.measure() == pytest.approx(volume, rel=1e-6)


def test_a_ball_the_repair_leaves_unmeshable_is_said_so_with_its_pole(tmp_path, monkeypatch):
    """The repair removes the edges at a sphere's poles as at a cone's point; the sentence
    spoke of a cone's point only, which the ball does not have."""
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = str(tmp_path / "ball.step")
    with _occ_file(path) as occ:
        occ.addSphere(0, 0, 0, 0.02)
    g = Geometry(3)
    g.import_cad(path)
    with pytest.raises(RuntimeError) as e:
        g.mesh(0.01)
    assert str(e.value) == (
        "Gmsh could not mesh a closed face of ball.step, imported with the repair of small "
        "edges and faces (Gmsh: Impossible to mesh periodic surface 1): the repair can remove "
        "the edge at the point of a cone (a drill point's tip) or at the pole of a sphere "
        "that such a face needs, and a smaller element size does not help. Import the part "
        "with the repair switched off.")
    g = Geometry(3)
    g.import_cad(path, heal=False)
    assert g.mesh(0.01).n_nodes > 0


def _unsewn(path, shape):
    """A BREP file (metres) of one solid, a 100 mm cube or a cylinder of 20 mm radius,
    whose faces share no edge: each face a copy of its own, as a file whose faces were not
    sewn together brings them (the repair's sewing joins them)."""
    import gmsh
    with _occ_file(path, unit=None) as occ:
        body = (occ.addBox(0, 0, 0, 0.1, 0.1, 0.1) if shape == "cube"
                else occ.addCylinder(0, 0, 0, 0, 0, 0.1, 0.02))
        occ.synchronize()
        faces = [occ.copy([f])[0][1] for f in gmsh.model.getBoundary([(3, body)], oriented=False)]
        occ.remove([(3, body)], recursive=True)
        occ.addVolume([occ.addSurfaceLoop(faces, sewing=False)])
    return str(path)


@pytest.mark.parametrize("shape, faces, edges, volume", [
    ("cube", 6, 12, 0.001), ("cylinder", 3, 3, math.pi * 0.02 ** 2 * 0.1)])
def test_a_solid_of_unsewn_faces_the_repair_sews_imports_repaired(tmp_path, monkeypatch, shape,
                                                                  faces, edges, volume):
    """Each unsewn face bounds its edges alone, as a sphere's face does: the part the
    repair mends was refused as one whose cavity the repair drops."""
    from qorvane.study import Study

    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = _unsewn(tmp_path / "sheet part.brep", shape)
    assert cad_info(path, heal=False)["curves"] > edges
    assert "lost_faces" not in cad_info(path)
    with Study("static", "Sewn", 3) as st:
        st.import_cad(path)
        f = st.project["geometry"]["features"][0]
        assert f["params"]["heal"] is True
        assert f["params"]["info"] == f"1 solid, {faces} faces, {edges} edges"
    g = Geometry(3)
    g.import_cad(path)
    assert g.measure() == pytest.approx(volume, rel=1e-3)
