"""Mesh.read of the MSH forms Gmsh writes: MSH 2.2 text is read directly, MSH 4.1 and the
binary forms (Gmsh 4's default and -bin) through the gmsh program, and each comes in as
its MSH 2.2 text does: the same cells, element, sets and node positions."""

import os
import pathlib
import re
import tempfile

import numpy as np
import pytest

from qorvane import geometry
from qorvane.model import Conduction, Elasticity, Mesh, copy_msh22

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None or not geometry.gmsh_api_available(),
                                reason="needs the gmsh program and the gmsh Python package")


def _write(path, version, binary, order, dim, size=0.4, parametric=False):
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        occ, model = gmsh.model.occ, gmsh.model
        if dim == 3:
            body = occ.addBox(0, 0, 0, 1, 1, 1)
            occ.synchronize()
            model.setPhysicalName(3, model.addPhysicalGroup(3, [body]), "solid body")
            model.setPhysicalName(2, model.addPhysicalGroup(2, [1]), "left face")
        else:
            plate = occ.addRectangle(0, 0, 0, 2, 1)
            occ.synchronize()
            model.setPhysicalName(2, model.addPhysicalGroup(2, [plate]), "plate")
            model.setPhysicalName(1, model.addPhysicalGroup(1, [4]), "left")
        gmsh.option.setNumber("Mesh.MeshSizeMax", size)
        model.mesh.generate(dim)
        model.mesh.setOrder(order)
        gmsh.option.setNumber("Mesh.MshFileVersion", version)
        gmsh.option.setNumber("Mesh.Binary", binary)
        gmsh.option.setNumber("Mesh.SaveParametric", int(parametric))
        gmsh.write(str(path))
    finally:
        gmsh.finalize()
    return str(path)


def _seen(m):
    nodes = np.asarray(m.nodes)
    return (m.n_cells, m.element, m.sets,
            {s: sorted(map(tuple, np.round(nodes[m.node_set(s)], 9))) for s in m.sets})


@pytest.mark.parametrize("order, dim", [(1, 2), (2, 2), (2, 3)])
@pytest.mark.parametrize("version, binary", [(2.2, 1), (4.1, 0), (4.1, 1)])
def test_every_msh_form_reads_as_its_msh22_text(tmp_path, monkeypatch, version, binary, order,
                                                dim):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "temp"))
    os.mkdir(tmp_path / "temp")
    want = Mesh.read(_write(tmp_path / "text.msh", 2.2, 0, order, dim))
    path = _write(tmp_path / "a mesh é.msh", version, binary, order, dim)
    got = Mesh.read(path)
    assert _seen(got) == _seen(want)
    assert got.element == {1: "tri3", 2: "tri6"}[order] if dim == 2 else got.element == "tet10"
    assert os.listdir(tmp_path / "temp") == []      # the converted copy is gone


@pytest.mark.parametrize("version, binary", [(2.2, 0), (2.2, 1), (4.1, 0)])
def test_a_file_saved_with_parametric_coordinates_reads_as_its_plain_text(tmp_path, version,
                                                                         binary):
    """Gmsh's "save parametric coordinates" writes each node with the entity it lies on and
    its parameters (MSH 2.2 text: a $ParametricNodes section in place of $Nodes)."""
    want = Mesh.read(_write(tmp_path / "text.msh", 2.2, 0, 2, 2))
    got = Mesh.read(_write(tmp_path / "parametric.msh", version, binary, 2, 2, parametric=True))
    assert _seen(got) == _seen(want)
    assert sorted(map(tuple, np.round(got.nodes, 9))) == sorted(map(tuple, np.round(want.nodes, 9)))


@pytest.mark.parametrize("bom", [b"", b"\xef\xbb\xbf"], ids=["", "bom"])
@pytest.mark.parametrize("form, sets", [("msh1", ["tag2"]), ("msh3", ["left"])])
def test_an_older_msh_form_reads_as_gmsh_turns_it_into_msh22(tmp_path, form, sets, bom):
    """MSH 1 (no format line, $NOD and $ELM sections) was said to hold no elements, MSH 3
    refused by its version; the gmsh program reads both. MSH 1 holds no names."""
    import subprocess

    text = _write(tmp_path / "text.msh", 2.2, 0, 1, 2)
    path = str(tmp_path / f"{form}.msh")
    subprocess.run(geometry.gmsh_command() + [text, "-save", "-format", form, "-o", path],
                   check=True, capture_output=True)
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(bom + data)     # a byte-order mark, as an editor on Windows saves one
    want, got = Mesh.read(text), Mesh.read(path)
    assert (got.n_cells, got.element, sorted(got.sets)) == (want.n_cells, "tri3", sets)
    assert sorted(map(tuple, np.round(got.nodes, 9))) == sorted(map(tuple, np.round(want.nodes, 9)))


def _exported(source, dim, out):
    """The mesh file `source` meshed by a study and exported to `out` (the window's and
    Study's one path)."""
    from qorvane.gui.project import new_project
    from qorvane.study import Study

    p = new_project("static", dim)
    p["geometry"].update(source="file", file=source)
    s = Study.from_project(p)
    s.mesh()
    s.export(out)
    return out


@pytest.mark.parametrize("version, binary", [(2.2, 0), (4.1, 0), (2.2, 1), (4.1, 1)])
def test_a_studys_mesh_export_is_msh22_text_whatever_form_its_file_has(tmp_path, version,
                                                                        binary):
    """The export of a mesh read from a file copied that file: an MSH 4.1 or binary one went
    out as it came, where the export writes MSH 2.2 (what gmshToFoam and the like read)."""
    source = _write(tmp_path / "source.msh", version, binary, 2, 2)
    out = _exported(source, 2, str(tmp_path / "out.msh"))
    with open(out, "rb") as f:
        assert f.read().startswith(b"$MeshFormat\n2.2 0 8\n")
    assert _seen(Mesh.read(out)) == _seen(Mesh.read(source))
    if (version, binary) == (2.2, 0):
        assert open(out, "rb").read() == open(source, "rb").read()


@pytest.mark.parametrize("version", [2.2, 4.1])
@pytest.mark.parametrize("target", [os.fsencode, pathlib.Path], ids=["bytes", "pathlib"])
def test_the_mesh_copy_takes_its_target_as_the_readers_take_a_path(tmp_path, version, target):
    # a bytes target failed in the words of the writer's extension pattern
    source = _write(tmp_path / "source.msh", version, 0, 1, 2)
    copy_msh22(source, target(str(tmp_path / "OUT.MSH")))
    assert sorted(os.listdir(tmp_path)) == ["OUT.MSH", "source.msh"]
    assert _seen(Mesh.read(str(tmp_path / "OUT.MSH"))) == _seen(Mesh.read(source))


@pytest.mark.parametrize("parametric, change, copied", [
    (True, None, False),                                    # saved with parametric coordinates
    (True, lambda b: b.replace(b"$ParametricNodes\n", b"$ParametricNodes \n"), False),
    (False, lambda b: b"\xef\xbb\xbf" + b, False),            # an editor's byte-order mark
    (False, lambda b: b"\n\r\n" + b, False),                  # blank lines before
    (False, lambda b: b.replace(b"\n", b"\r"), False),         # a carriage return alone
    (False, lambda b: b[:1 << 17] + b[1 << 17:].replace(b"\n", b"\r"), False),
    (False, lambda b: b.replace(b"$Nodes\n", b"  $Nodes\n"), False),
    (False, lambda b: b.replace(b"\n", b"\r\n"), True),        # CR LF, which Gmsh reads
    (False, lambda b: b[:1 << 17].replace(b"\n", b"\r\n") + b[1 << 17:], True),
    # a blank line after a section line: the gmsh program read no element
    (False, lambda b: b.replace(b"$Nodes\n", b"$Nodes\n\n"), False),
    (False, lambda b: b.replace(b"$PhysicalNames\n", b"$PhysicalNames\r\n \t\r\n"), False),
    (False, lambda b: b + b"\n \n", True),                    # blank lines that end it
    # tabs parting a physical name's fields, on which gmshToFoam fails
    (False, lambda b: re.sub(rb'(?m)^(\d) (\d+) "', rb'\1\t\2\t"', b), False),
], ids=["parametric", "parametric-blank", "bom", "blank-lines", "cr", "cr-far", "indented",
        "crlf", "crlf-first-half", "blank-after-nodes", "blank-after-names", "blank-at-end",
        "tabbed-names"])
def test_a_mesh_export_of_msh22_text_is_one_the_gmsh_program_reads(tmp_path, parametric,
                                                                  change, copied):
    """Such a file was copied byte for byte: the gmsh program refused the copy ("syntax
    error", "Unknown MSH file version", "Wrong node index" for an indented $Nodes line),
    gmshToFoam read no node of $ParametricNodes, with or without a blank after it. Carriage
    returns alone past the file's first 64 KiB count as those at its start. With a blank
    line after a section line the gmsh program read no element of the copy (gmshToFoam
    fails on a blank line anywhere but at the end)."""
    import subprocess

    plain = _write(tmp_path / "plain.msh", 2.2, 0, 1, 3, size=0.1)
    assert os.path.getsize(plain) > 3 << 16
    source = str(tmp_path / "source.msh")
    if parametric:
        _write(source, 2.2, 0, 1, 3, size=0.1, parametric=True)
    if change is not None:
        with open(source if parametric else plain, "rb") as f:
            data = change(f.read())
        with open(source, "wb") as out:
            out.write(data)
    out = _exported(source, 3, str(tmp_path / "out.msh"))
    with open(out, "rb") as f:
        data = f.read()
    assert data == open(source if copied else plain, "rb").read()
    again = str(tmp_path / "again.msh")
    run = subprocess.run(geometry.gmsh_command() + [out, "-save", "-format", "msh22", "-o",
                                                    again], capture_output=True, text=True)
    assert run.returncode == 0 and os.path.isfile(again), run.stdout + run.stderr
    assert _seen(Mesh.read(out)) == _seen(Mesh.read(plain))
    assert _seen(Mesh.read(again)) == _seen(Mesh.read(plain))


_SMALL = (b"$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$PhysicalNames\n1\n2 1 \"a $ b\"\n"
          b"$EndPhysicalNames\n$Nodes\n3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n$EndNodes\n"
          b"$Elements\n1\n1 2 2 1 1 1 2 3\n$EndElements\n")


@pytest.mark.parametrize("change, plain", [
    (lambda b: b, True),
    (lambda b: b.replace(b"\n", b"\r\n"), True),
    (lambda b: b[:-1], True),                                   # no final line end
    (lambda b: b.replace(b"1 0 0 0", b"1 0 0 0" + b" " * 300), True),   # a long line
    (lambda b: b.replace(b"$Nodes\n", b"$Nodes \t\n"), True),
    (lambda b: b.replace(b"$EndNodes", b" $EndNodes"), False),
    (lambda b: b.replace(b"$Nodes\n", b"$ParametricNodes\t\n"), False),
    (lambda b: b.replace(b"$Elements", b"$ParametricNodes\n$Elements"), True),  # not the first
    (lambda b: b.replace(b"\n2 1 0 0", b"\r2 1 0 0"), False),
    (lambda b: b + b"\r", False),
    (lambda b: b"\n" + b, False),
    # blank lines: read by neither the gmsh program after a section line nor gmshToFoam
    # anywhere before the end
    (lambda b: b.replace(b"$Nodes\n", b"$Nodes\n\n"), False),
    (lambda b: b.replace(b"$EndNodes\n", b"$EndNodes\n \t\n"), False),
    (lambda b: b.replace(b"\n", b"\r\n").replace(b"$Elements\r\n", b"$Elements\r\n\r\n"), False),
    (lambda b: b.replace(b"1 0 0 0\n", b"1 0 0 0" + b" " * 300 + b"\n\n"), False),
    (lambda b: b + b"\n \n\n", True),
    (lambda b: b.replace(b"\n", b"\r\n") + b"\r\n\r\n", True),
    # lines set in from their start (numbers right-aligned): a blank line among them counts
    (lambda b: b.replace(b"\n2 1 0 0\n3", b"\n   2 1 0 0\n\t 3"), True),
    (lambda b: b.replace(b"\n2 1 0 0\n", b"\n   2 1 0 0\n  \n"), False),
    (lambda b: b.replace(b"\n2 1 0 0\n3", b"\n   2 1 0 0\n\n   3"), False),
    # a tab in a physical name's line, which gmshToFoam does not read; elsewhere it does
    (lambda b: b.replace(b'2 1 "a', b'2\t1 "a'), False),
    (lambda b: b.replace(b'b"\n', b'b"\t\n'), False),
    (lambda b: b + b"$PhysicalNames\n1\n1 2\f\"c\"\n$EndPhysicalNames\n", False),  # a second
    (lambda b: b.replace(b"1 0 0 0", b"1\t0\t0\t0").replace(b"$Nodes\n", b"$Nodes\t\n"), True),
])
@pytest.mark.parametrize("piece", [5, 8, 1 << 20])
def test_the_export_judges_a_file_alike_in_pieces_of_any_size(tmp_path, monkeypatch, change,
                                                              plain, piece):
    """The file is judged in pieces cut at line feeds: a CR LF, a section line or a line
    longer than a piece cut at a piece's end is judged as in one piece."""
    from qorvane import model
    path = tmp_path / "m.msh"
    path.write_bytes(change(_SMALL))
    monkeypatch.setattr(model, "_PIECE", piece)
    assert model._plain_msh22(str(path)) is plain


@pytest.mark.parametrize("text, want", [
    (b"$A\n  $B\n\t$C\n x $D\n", b"$A\n$B\n$C\n x $D\n"),
    (b"$A\r\n   $B\r\n1 \"a  $ b\"\r\n", b"$A\n$B\n1 \"a  $ b\"\n"),
    (b"$A\r  \r\n $B\n\n    \n  $C", b"$A\n  \n$B\n\n    \n$C"),
    (b"$A\n12345678 $B\n  12 $C\n", b"$A\n12345678 $B\n  12 $C\n"),
], ids=["lf", "crlf", "cr and blank lines", "dollars inside lines"])
@pytest.mark.parametrize("piece", [3, 5, 1 << 20])
def test_the_copy_for_the_gmsh_program_has_section_lines_at_line_starts_in_pieces_of_any_size(
        tmp_path, monkeypatch, text, want, piece):
    """Blanks before a section line are taken off, wherever a piece of the copy ends: in
    the blanks, between them and the '$', or between a CR and its LF; a '$' inside a line
    stays where it is."""
    from qorvane import model
    monkeypatch.setattr(model, "_PIECE", piece)
    path = tmp_path / "m.msh"
    path.write_bytes(text[4:])
    with open(path, "rb") as src, open(tmp_path / "out.msh", "wb") as dst:
        model._copy_line_feeds(text[:4], src, dst)
    assert (tmp_path / "out.msh").read_bytes() == want


def _saved_with_all_elements(path, dim, binary, group_cells):
    """A plate (2D) or two boxes side by side (3D) with a named group of faces and, with
    ``group_cells``, one of the cells of the first body only; the second body's cells
    (every cell without it) belong to no group. Saved as MSH 4.1 with "save all elements",
    as Gmsh's window offers it. Returns the number of cells."""
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        occ, model = gmsh.model.occ, gmsh.model
        if dim == 3:
            occ.fragment([(3, occ.addBox(0, 0, 0, 1, 1, 1))], [(3, occ.addBox(1, 0, 0, 1, 1, 1))])
        else:
            occ.fragment([(2, occ.addRectangle(0, 0, 0, 1, 1))],
                         [(2, occ.addRectangle(1, 0, 0, 1, 1))])
        occ.synchronize()
        bodies = [t for _, t in model.getEntities(dim)]
        face = min(t for _, t in model.getEntities(dim - 1))
        model.setPhysicalName(dim - 1, model.addPhysicalGroup(dim - 1, [face]), "left")
        if group_cells:
            model.setPhysicalName(dim, model.addPhysicalGroup(dim, bodies[:1]), "first")
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.3)
        model.mesh.generate(dim)
        gmsh.option.setNumber("Mesh.SaveAll", 1)
        gmsh.option.setNumber("Mesh.MshFileVersion", 4.1)
        gmsh.option.setNumber("Mesh.Binary", binary)
        gmsh.write(str(path))
        return sum(len(tags) for b in bodies for tags in model.mesh.getElements(dim, b)[1])
    finally:
        gmsh.finalize()


@pytest.mark.parametrize("dim, binary, group_cells", [
    (2, 0, False), (2, 1, False), (3, 0, False), (3, 0, True), (2, 0, True)])
def test_a_file_saved_with_all_elements_reads_every_cell(tmp_path, dim, binary, group_cells):
    """The conversion kept only the elements in a physical group: a file with a named group
    of faces alone was "a mesh with no 2D or 3D elements", one with a group of one body's
    cells lacked the other body, without a word."""
    path = tmp_path / "all.msh"
    cells = _saved_with_all_elements(path, dim, binary, group_cells)
    m = Mesh.read(str(path))
    assert (m.n_cells, m.sets) == (cells, ["left"])
    assert np.allclose((m.bounds[1] - m.bounds[0])[:dim], [2, 1, 1][:dim])
    out = str(tmp_path / "out.msh")
    copy_msh22(str(path), out)
    assert _seen(Mesh.read(out)) == _seen(m)


def test_an_msh41_file_that_gmsh_cannot_read_says_so(tmp_path):
    path = tmp_path / "cut.msh"
    path.write_text("$MeshFormat\n4.1 0 8\n$EndMeshFormat\n$Nodes\n3 9 1 9\n")
    with pytest.raises(ValueError) as e:
        Mesh.read(str(path))
    assert str(e.value).startswith("cut.msh is written as MSH 4.1, which the gmsh program "
                                   "could not read")
    assert str(e.value).endswith(": save the mesh again as MSH 2.2 text")


@pytest.mark.parametrize("version, binary, form, said", [
    (4.1, 0, "MSH 4.1", " (it said: Could not read nodes)"),
    (4.1, 1, "binary MSH 4.1", " (it said: Could not read nodes)"),
    (2.2, 1, "binary MSH 2.2", ""),
])
def test_a_file_cut_short_is_said_in_the_gmsh_programs_words_not_its_copys_name(
        tmp_path, version, binary, form, said):
    """The program named only the copy it reads ("Error loading 'input.msh'"), a file the
    user never saw, and left out what it could not read."""
    data = open(_write(tmp_path / "whole.msh", version, binary, 1, 2), "rb").read()
    path = tmp_path / "cut.msh"
    path.write_bytes(data[:data.index(b"$Nodes") + 40])
    with pytest.raises(ValueError) as e:
        Mesh.read(str(path))
    assert str(e.value) == (f"cut.msh is written as {form}, which the gmsh program could not "
                            f"read{said}: save the mesh again as MSH 2.2 text")


def _quad8(path, version, binary):
    """A plate of eight-node quadrilaterals (Gmsh's type 16, no element of the program)."""
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.occ.addRectangle(0, 0, 0, 2, 1)
        gmsh.model.occ.synchronize()
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.5)
        gmsh.option.setNumber("Mesh.RecombineAll", 1)
        gmsh.option.setNumber("Mesh.SecondOrderIncomplete", 1)
        gmsh.model.mesh.generate(2)
        gmsh.model.mesh.setOrder(2)
        gmsh.option.setNumber("Mesh.MshFileVersion", version)
        gmsh.option.setNumber("Mesh.Binary", binary)
        gmsh.write(path)
    finally:
        gmsh.finalize()
    return path


def _refused_as(path, form):
    return (f"Cannot read the mesh file {path} ({form}, read as the MSH 2.2 text the gmsh "
            f"program made of it): line ")


@pytest.mark.parametrize("version, binary, form", [(4.1, 0, "MSH 4.1"), (4.1, 1, "binary MSH 4.1"),
                                                   (2.2, 1, "binary MSH 2.2")])
def test_a_converted_file_refused_by_the_reader_names_the_users_file(tmp_path, version, binary,
                                                                     form):
    """The refusal names the file the user chose, not the converted copy, gone once it is
    read."""
    path = _quad8(str(tmp_path / "plate é.msh"), version, binary)
    with pytest.raises(ValueError) as e:
        Mesh.read(path)
    said = str(e.value)
    assert said.startswith(_refused_as(path, form))
    assert ("Gmsh element type 16, the 8-node quadrilateral, cannot be read" in said
            and "qorvane_msh_" not in said)


def _second_order_hexahedra(path, incomplete, face_group, version):
    """A block of second-order hexahedra as Gmsh meshes it: 27 nodes (type 12), or 20 with
    SecondOrderIncomplete (type 17, their faces type 16)."""
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        model = gmsh.model
        body = model.occ.addBox(0, 0, 0, 2, 1, 1)
        model.occ.synchronize()
        model.addPhysicalGroup(3, [body])
        if face_group:
            model.setPhysicalName(2, model.addPhysicalGroup(2, [1]), "left")
        for dim, tag in model.getEntities():
            if dim == 1:
                model.mesh.setTransfiniteCurve(tag, 3)
            elif dim == 2:
                model.mesh.setTransfiniteSurface(tag)
                model.mesh.setRecombine(2, tag)
        model.mesh.setTransfiniteVolume(body)
        gmsh.option.setNumber("Mesh.SecondOrderIncomplete", int(incomplete))
        model.mesh.generate(3)
        model.mesh.setOrder(2)
        gmsh.option.setNumber("Mesh.MshFileVersion", version)
        gmsh.write(path)
    finally:
        gmsh.finalize()
    return path


_HEX_INSTEAD = "hexahedra are read with 8 nodes only: mesh with hex8, or with tet10 for second order"


@pytest.mark.parametrize("incomplete, face_group, version, said", [
    (False, False, 2.2, "Gmsh element type 12, the 27-node hexahedron, cannot be read "
                        "(supported: 1-11, 15); " + _HEX_INSTEAD),
    (False, True, 4.1, "Gmsh element type 12, the 27-node hexahedron, cannot be read "
                       "(supported: 1-11, 15); " + _HEX_INSTEAD),
    (True, False, 2.2, "Gmsh element type 17, the 20-node hexahedron, cannot be read "
                       "(supported: 1-11, 15); " + _HEX_INSTEAD),
    # the faces of a named group come first in the file
    (True, True, 2.2, "Gmsh element type 16, the 8-node quadrilateral, cannot be read "
                      "(supported: 1-11, 15); quadrilaterals are read with 4 or 9 nodes: mesh "
                      "with quad4 or quad9 (in 3D, with hex8 or tet10)"),
])
def test_second_order_hexahedra_from_gmsh_are_refused_naming_the_cell_and_what_to_mesh(
        tmp_path, incomplete, face_group, version, said):
    """The reader takes hexahedra of 8 nodes only; the refusal named a bare type number."""
    path = _second_order_hexahedra(str(tmp_path / "block.msh"), incomplete, face_group, version)
    with pytest.raises(ValueError) as e:
        Mesh.read(path)
    assert re.search(r"line \d+: " + re.escape(said) + r"\.$", str(e.value)), str(e.value)


def _third_order(path, shape, incomplete=False, face_group=False):
    """Cells of ``shape`` ("quad" in a plate, "hex" or "prism" in a block) at element order 3
    as Gmsh meshes them: 16-node quadrilaterals (type 36), 64-node hexahedra (type 92, their
    faces type 36), 32-node ones with SecondOrderIncomplete (type 99), 40-node prisms (type 90)."""
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        occ, model = gmsh.model.occ, gmsh.model
        plate = occ.addRectangle(0, 0, 0, 2, 1)
        if shape == "prism":
            occ.extrude([(2, plate)], 0, 0, 1, numElements=[1], recombine=True)
        elif shape == "hex":
            occ.remove([(2, plate)], recursive=True)
            occ.addBox(0, 0, 0, 2, 1, 1)
        occ.synchronize()
        dim = 2 if shape == "quad" else 3
        model.addPhysicalGroup(dim, [tag for _, tag in model.getEntities(dim)])
        if face_group:
            model.setPhysicalName(dim - 1, model.addPhysicalGroup(dim - 1, [1]), "left")
        if shape != "prism":
            for d, tag in model.getEntities():
                if d == 1:
                    model.mesh.setTransfiniteCurve(tag, 3)
                elif d == 2:
                    model.mesh.setTransfiniteSurface(tag)
                    model.mesh.setRecombine(2, tag)
                elif d == 3:
                    model.mesh.setTransfiniteVolume(tag)
        gmsh.option.setNumber("Mesh.MeshSizeMax", 1.0)
        gmsh.option.setNumber("Mesh.SecondOrderIncomplete", int(incomplete))
        model.mesh.generate(dim)
        model.mesh.setOrder(3)
        gmsh.option.setNumber("Mesh.MshFileVersion", 2.2)
        gmsh.write(path)
    finally:
        gmsh.finalize()
    return path


_QUAD_INSTEAD = ("quadrilaterals are read with 4 or 9 nodes: mesh with quad4 or quad9 (in 3D, "
                 "with hex8 or tet10)")


@pytest.mark.parametrize("shape, incomplete, face_group, said", [
    ("quad", False, False, "Gmsh element type 36, the 16-node quadrilateral, cannot be read "
                           "(supported: 1-11, 15); " + _QUAD_INSTEAD),
    ("hex", False, False, "Gmsh element type 92, the 64-node hexahedron, cannot be read "
                          "(supported: 1-11, 15); " + _HEX_INSTEAD),
    # the faces of a named group come first in the file
    ("hex", False, True, "Gmsh element type 36, the 16-node quadrilateral, cannot be read "
                         "(supported: 1-11, 15); " + _QUAD_INSTEAD),
    ("hex", True, False, "Gmsh element type 99, the 32-node hexahedron, cannot be read "
                         "(supported: 1-11, 15); " + _HEX_INSTEAD),
    ("prism", False, False, "Gmsh element type 90, the 40-node prism, cannot be read "
                            "(supported: 1-11, 15); prisms are read with 6 nodes only: mesh "
                            "with prism6, or with tet10 for second order"),
])
def test_third_order_cells_from_gmsh_are_refused_naming_the_cell_and_what_to_mesh(
        tmp_path, shape, incomplete, face_group, said):
    """Quadrilaterals, prisms and incomplete hexahedra at order 3 named a bare type number
    where triangles, tetrahedra and complete hexahedra at that order named their cell."""
    path = _third_order(str(tmp_path / "part.msh"), shape, incomplete, face_group)
    with pytest.raises(ValueError) as e:
        Mesh.read(path)
    assert re.search(r"line \d+: " + re.escape(said) + r"\.$", str(e.value)), str(e.value)


def test_the_windows_mesh_file_is_refused_naming_the_users_file(tmp_path):
    """The Geometry step's "Gmsh mesh file" source reads through Mesh.read."""
    from qorvane.gui import _meshbuild as B
    from qorvane.gui.project import new_project

    p = new_project("static", 2)
    p["geometry"]["source"] = "file"
    p["geometry"]["file"] = path = _quad8(str(tmp_path / "plate.msh"), 4.1, 0)
    with pytest.raises(ValueError) as e:
        B.build_mesh(p, str(tmp_path / "work"))
    assert str(e.value).startswith(_refused_as(path, "MSH 4.1"))


def _sections(text):
    """The sections of MSH 2.2 text as (name, body) pairs, in order."""
    import re
    return re.findall(r"\$(\w+)\n(.*?)\$End\1\n", text, re.S)


def _text(sections):
    return "".join(f"${k}\n{v}$End{k}\n" for k, v in sections)


def _renumbered(sections, f):
    """``sections`` with every node tag t written as f(t), in the nodes and the elements."""
    out = []
    for k, v in sections:
        lines = v.splitlines()
        if k == "Nodes":
            v = "\n".join(lines[:1] + [" ".join([str(f(int(r.split()[0])))] + r.split()[1:])
                                       for r in lines[1:]]) + "\n"
        elif k == "Elements":
            rows = [r.split() for r in lines[1:]]
            v = "\n".join(lines[:1] + [" ".join(r[:3 + int(r[2])] + [str(f(int(n))) for n in
                                                                     r[3 + int(r[2]):]])
                                       for r in rows]) + "\n"
        out.append((k, v))
    return out


def _shuffled(sections, name):
    import random
    out = []
    for k, v in sections:
        if k == name:
            lines = v.splitlines()
            body = lines[1:]
            random.Random(7).shuffle(body)
            v = "\n".join(lines[:1] + body) + "\n"
        out.append((k, v))
    return out


@pytest.mark.parametrize("change", [
    lambda s: _text(s[:1] + [("Comments", "written by a mesher\nwith $Nodes below\n")] + s[1:]),
    lambda s: _text([s[0]] + s[2:] + [s[1]]),                      # the names last
    lambda s: _text(_shuffled(s, "Elements")),
    lambda s: _text(_shuffled(s, "Nodes")),
    lambda s: _text(_renumbered(s, lambda t: 10 * t + 5)),         # not contiguous
    lambda s: _text(_renumbered(s, lambda t: 3_000_000_000 + t)),  # beyond 32 bits
    lambda s: _text(s).replace("\n", "\r\n"),
    lambda s: "\ufeff" + _text(s),
    lambda s: _text(s[:3] + [("NodeData", '1\n"T"\n1\n0.0\n3\n0\n1\n0\n')] + s[3:]) + "\n\n",
    # old Mac line ends, and the three kinds mixed (sections joined from several editors)
    lambda s: _text(s).replace("\n", "\r"),
    lambda s: "".join(line + ("\r\n", "\r", "\n")[k % 3]
                      for k, line in enumerate(_text(s).split("\n"))),
], ids=["comments", "names last", "elements shuffled", "nodes shuffled", "tags spread",
        "tags beyond 32 bits", "crlf", "bom", "node data", "cr", "mixed line ends"])
def test_msh22_text_as_other_programs_write_it_reads_as_gmsh_wrote_it(tmp_path, change):
    path = _write(tmp_path / "plain.msh", 2.2, 0, 1, 2)
    with open(path, encoding="utf-8") as f:
        sections = _sections(f.read())
    assert [k for k, _ in sections] == ["MeshFormat", "PhysicalNames", "Nodes", "Elements"]
    other = tmp_path / "other.msh"
    other.write_bytes(change(sections).encode("utf-8"))
    assert _seen(Mesh.read(str(other))) == _seen(Mesh.read(path))


def test_msh22_without_physical_names_names_its_sets_by_tag(tmp_path):
    path = _write(tmp_path / "plain.msh", 2.2, 0, 1, 2)
    with open(path, encoding="utf-8") as f:
        sections = _sections(f.read())
    other = tmp_path / "other.msh"
    other.write_text(_text([s for s in sections if s[0] != "PhysicalNames"]), encoding="utf-8")
    m = Mesh.read(str(other))
    assert m.n_cells == Mesh.read(path).n_cells and sorted(m.facet_set_names) == ["tag2"]


def test_an_element_count_below_the_elements_given_is_refused(tmp_path):
    """The elements beyond the count were left out of the mesh without a word."""
    path = _write(tmp_path / "plain.msh", 2.2, 0, 1, 2)
    with open(path, encoding="utf-8") as f:
        sections = _sections(f.read())
    (body,) = [v for k, v in sections if k == "Elements"]
    n = int(body.split("\n", 1)[0])
    cut = _text([(k, v.replace(f"{n}\n", f"{n - 3}\n", 1) if k == "Elements" else v)
                 for k, v in sections])
    other = tmp_path / "cut count.msh"
    other.write_text(cut, encoding="utf-8")
    with pytest.raises(ValueError) as e:
        Mesh.read(str(other))
    assert f"follows the {n - 3} elements that the $Elements section announces; make the " \
           f"count match the elements the section holds" in str(e.value)
    assert "cut count.msh" in str(e.value)


@pytest.mark.parametrize("parametric", [False, True], ids=["nodes", "parametric nodes"])
def test_a_binary_element_count_below_the_elements_given_is_refused(tmp_path, parametric):
    """The gmsh program read as many elements as the count and left the rest out."""
    data = open(_write(tmp_path / "whole.msh", 2.2, 1, 2, 2, parametric=parametric), "rb").read()
    at = data.index(b"\n$Elements\n") + len(b"\n$Elements\n")
    n = int(data[at:data.index(b"\n", at)])
    path = tmp_path / "cut count.msh"
    path.write_bytes(data[:at] + str(n - 3).encode() + data[data.index(b"\n", at):])
    said = (f"Cannot read the mesh file {path}: its $Elements section holds more than the "
            f"{n - 3} elements it announces; make the count match the elements the section "
            f"holds, or save the mesh again.")
    for call in (lambda: Mesh.read(str(path)), lambda: copy_msh22(str(path), str(tmp_path / "o"))):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == said
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize("version, binary", [(2.2, 1), (4.1, 0), (4.1, 1)])
@pytest.mark.parametrize("keep", [1, 6, 12], ids=["$", "$EndEl", "$EndElements"])
def test_a_file_cut_inside_its_last_end_line_reads_its_elements_alike_in_every_form(
        tmp_path, version, binary, keep):
    """The binary MSH 2 form was refused as an $Elements section holding more elements than
    its count, and MSH 4.1 text cut to "$" as a word in its $Elements section that is no
    number, where MSH 2.2 text reads whole."""
    def cut(v, b):
        data = open(_write(tmp_path / f"whole{v}{b}.msh", v, b, 1, 2), "rb").read()
        assert data.endswith(b"\n$EndElements\n")
        path = tmp_path / f"cut{v}{b}.msh"
        path.write_bytes(data[:len(data) - 13 + keep])
        return str(path)

    want = _seen(Mesh.read(cut(2.2, 0)))
    path = cut(version, binary)
    assert _seen(Mesh.read(path)) == want
    copy_msh22(path, str(tmp_path / "copy.msh"))
    assert _seen(Mesh.read(str(tmp_path / "copy.msh"))) == want


@pytest.mark.parametrize("change", [
    lambda b: b"\xef\xbb\xbf" + b,
    lambda b: b"\n \r\n" + b,
    lambda b: b"$Comments\nfrom a mesher\n$EndComments\n" + b,
    lambda b: b.replace(b"\n", b"\r\n"),
    # old Mac line ends (read by no gmsh, refused as MSH 4.1 to be exported as 2.2), and
    # mixed with the others
    lambda b: b.replace(b"\n", b"\r"),
    lambda b: b"".join(line + (b"\r", b"\r\n", b"\n")[k % 3]
                       for k, line in enumerate(b.split(b"\n"))),
    # section lines after blanks, which the text reader takes and the gmsh program not
    lambda b: re.sub(rb"(?m)^\$", b"  $", b),
    lambda b: re.sub(rb"(?m)^\$", b"\t $", b).replace(b"\n", b"\r\n"),
], ids=["bom", "blank lines first", "comments first", "crlf", "cr", "mixed line ends",
        "indented sections", "indented sections crlf"])
def test_an_msh41_file_with_text_before_its_format_reads_as_gmsh_wrote_it(tmp_path, change):
    """With a byte-order mark it was read as MSH 2 text ("the number of nodes ... is not a
    whole number"), with a comment section first refused as MSH 4.1, and with blank lines
    first the gmsh program failed on it. With its section lines indented the gmsh program
    read no section, and the file was said to hold no elements. Its export is the same
    mesh as MSH 2.2 text."""
    want = Mesh.read(_write(tmp_path / "text.msh", 2.2, 0, 1, 2))
    path = tmp_path / "other.msh"
    path.write_bytes(change(open(_write(tmp_path / "v41.msh", 4.1, 0, 1, 2), "rb").read()))
    assert _seen(Mesh.read(str(path))) == _seen(want)
    copy_msh22(str(path), str(tmp_path / "out.msh"))
    assert (tmp_path / "out.msh").read_bytes().startswith(b"$MeshFormat\n2.2 0 8\n")
    assert _seen(Mesh.read(str(tmp_path / "out.msh"))) == _seen(want)


@pytest.mark.parametrize("end", [b"\r", b"\r\n"], ids=["cr", "crlf"])
def test_an_msh41_text_whose_lines_end_otherwise_after_its_start_reads_as_gmsh_wrote_it(
        tmp_path, end):
    """Line feeds up to some 70 kB, then carriage returns alone (pieces joined by another
    program): the gmsh program read none of the later lines."""
    want = Mesh.read(_write(tmp_path / "text.msh", 2.2, 0, 1, 2, size=0.03))
    data = open(_write(tmp_path / "v41.msh", 4.1, 0, 1, 2, size=0.03), "rb").read()
    cut = data.index(b"\n", 70000) + 1
    assert len(data) > 2 * cut
    path = tmp_path / "joined.msh"
    path.write_bytes(data[:cut] + data[cut:].replace(b"\n", end))
    assert _seen(Mesh.read(str(path))) == _seen(want)


def _carriage_returns(path, version, binary):
    """A box mesh whose corner x, physical tags and node coordinates put the bytes 0x0D and
    0x0A into a binary file's records."""
    import struct

    import gmsh
    x0 = struct.unpack("<d", b"\x0d\x0a\x0d\x0a\x0d\x0a\xf0\x3f")[0]
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        occ, model = gmsh.model.occ, gmsh.model
        occ.addBox(x0, 0, 0, 1, 1, 1)
        occ.synchronize()
        model.setPhysicalName(3, model.addPhysicalGroup(3, [1], 13), "body")
        model.setPhysicalName(2, model.addPhysicalGroup(2, [1], 10), "left")
        model.setPhysicalName(2, model.addPhysicalGroup(2, [2], 3338), "right")  # 0x0D0A
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.3)
        model.mesh.generate(3)
        gmsh.option.setNumber("Mesh.MshFileVersion", version)
        gmsh.option.setNumber("Mesh.Binary", binary)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()
    return str(path)


@pytest.mark.parametrize("version", [2.2, 4.1])
def test_a_binary_file_with_line_end_bytes_in_its_records_reads_exactly(tmp_path, version):
    """A carriage return alone ends a line of a text file; in a binary file such bytes are
    numbers and reach the gmsh program as they are."""
    want = Mesh.read(_carriage_returns(tmp_path / "text.msh", 2.2, 0))
    path = _carriage_returns(tmp_path / "bin.msh", version, 1)
    data = open(path, "rb").read()
    assert data.replace(b"\r\n", b"").count(b"\r") > 10 and b"\r\n" in data
    got = Mesh.read(path)
    assert np.array_equal(np.asarray(got.nodes), np.asarray(want.nodes))
    assert np.array_equal(np.asarray(got.cells), np.asarray(want.cells))
    assert got.sets == want.sets == ["left", "right"]
    assert all(np.array_equal(got.node_set(s), want.node_set(s)) for s in want.sets)


def _quoted_names(path, version, binary):
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        occ, model = gmsh.model.occ, gmsh.model
        occ.addRectangle(0, 0, 0, 2, 1)
        occ.synchronize()
        for tag, name in enumerate(['top "lid"', 'edge "A" of 2', 'inch"', "Gr\u00f6\u00dfe"], 1):
            model.setPhysicalName(1, model.addPhysicalGroup(1, [tag], tag), name)
        model.setPhysicalName(2, model.addPhysicalGroup(2, [1], 9), "plate")
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.5)
        model.mesh.generate(2)
        gmsh.option.setNumber("Mesh.MshFileVersion", version)
        gmsh.option.setNumber("Mesh.Binary", binary)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()
    return str(path)


@pytest.mark.parametrize("version, binary, crlf", [(2.2, 1, False), (4.1, 0, False),
                                                    (4.1, 0, True), (4.1, 1, False)])
def test_physical_names_with_quotes_read_alike_in_every_form(tmp_path, version, binary, crlf):
    """Gmsh writes a name's own quotes as they are ("top "lid""); the gmsh program reading
    the file back ends the name at its second quote, the text reader at its last."""
    want = Mesh.read(_quoted_names(tmp_path / "text.msh", 2.2, 0))
    assert 'top "lid' in want.sets
    path = _quoted_names(tmp_path / "other.msh", version, binary)
    if crlf:
        data = open(path, "rb").read()
        open(path, "wb").write(data.replace(b"\n", b"\r\n"))
    got = Mesh.read(path)
    assert _seen(got) == _seen(want)


@pytest.mark.parametrize("version, binary", [(2.2, 1), (4.1, 0), (4.1, 1)])
@pytest.mark.parametrize("plate", [b'"plate"', b"the plate"], ids=["one", "both"])
def test_physical_names_without_quotes_read_alike_in_every_form(tmp_path, version, binary,
                                                                plate):
    """The gmsh program left out a name without quotes: the edge's set came back as
    "tag2", and with no name quoted the file's names were all gone."""
    def unquoted(path):
        data = open(path, "rb").read()
        open(path, "wb").write(data.replace(b'"left"', b"left edge", 1)
                               .replace(b'"plate"', plate, 1))
        return Mesh.read(path)

    want = unquoted(_write(tmp_path / "text.msh", 2.2, 0, 1, 2))
    assert "left edge" in want.sets
    assert _seen(unquoted(_write(tmp_path / "other.msh", version, binary, 1, 2))) == _seen(want)


@pytest.mark.parametrize("version, binary", [(2.2, 1), (4.1, 0), (4.1, 1)])
@pytest.mark.parametrize("name", [b'""', b""], ids=["quotes", "none"])
def test_an_empty_physical_name_reads_alike_in_every_form(tmp_path, version, binary, name):
    """The gmsh program left an empty name out: the group came in as "tag2" where the
    text reader gives it its empty name."""
    def emptied(path):
        data = open(path, "rb").read()
        open(path, "wb").write(data.replace(b'"left"', name, 1))
        return Mesh.read(path)

    want = emptied(_write(tmp_path / "text.msh", 2.2, 0, 1, 2))
    assert "tag2" not in want.sets
    assert _seen(emptied(_write(tmp_path / "other.msh", version, binary, 1, 2))) == _seen(want)


@pytest.mark.parametrize("version, binary, form", [(2.2, 1, "binary MSH 2.2"), (4.1, 0, "MSH 4.1"),
                                                   (4.1, 1, "binary MSH 4.1")])
@pytest.mark.parametrize("name", [b'"left" side', b'"left side'])
def test_a_name_quoted_at_its_start_only_is_refused_alike_in_every_form(tmp_path, version,
                                                                        binary, form, name):
    """The text reader refuses a name with a double quote at one end only; the gmsh
    program read it up to its second quote ('left') or its line's end, and the other
    forms came in with that name."""
    def written(path, v, b):
        path = _write(path, v, b, 1, 2)
        data = open(path, "rb").read()
        open(path, "wb").write(data.replace(b'"left"', name, 1))
        return path

    said = ("line 6: the physical name of group (1, 2) has a double quote at one end only; "
            "write the whole name in double quotes on one line.")
    path = written(tmp_path / "text.msh", 2.2, 0)
    with pytest.raises(ValueError) as e:
        Mesh.read(path)
    assert str(e.value) == f"Cannot read the mesh file {path}: {said}"
    path = written(tmp_path / "other.msh", version, binary)
    with pytest.raises(ValueError) as e:
        Mesh.read(path)
    assert str(e.value) == (f"Cannot read the mesh file {path} ({form}, read as the MSH 2.2 "
                            f"text the gmsh program made of it): {said}")


@pytest.mark.parametrize("where", ["after a long comment section", "after the elements"])
def test_physical_names_with_quotes_read_alike_wherever_their_section_stands(tmp_path, where):
    """Where the names' section started past the first MiB, a name's own quotes came back
    cut ('top ') from a 4.1 file."""
    want = Mesh.read(_quoted_names(tmp_path / "text.msh", 2.2, 0))
    data = open(_quoted_names(tmp_path / "other.msh", 4.1, 0), "rb").read()
    names = re.search(rb"\$PhysicalNames\n.*?\$EndPhysicalNames\n", data, re.S).group(0)
    data = data.replace(names, b"")
    if where == "after the elements":
        data += b"$Padding\n" + b"0 " * (3 << 19) + b"\n$EndPadding\n" + names
    else:
        head = b"$EndMeshFormat\n"
        data = data.replace(head, head + b"$Comments\n" + b"made by hand\n" * (1 << 18)
                            + b"$EndComments\n" + names, 1)
    path = tmp_path / "moved.msh"
    path.write_bytes(data)
    assert _seen(Mesh.read(str(path))) == _seen(want)


@pytest.mark.parametrize("change, line, column", [
    (lambda b: b.replace(b'"left"', b'"Gr\xf6\xdfe"'), 6, 8),                  # Windows-1252
    (lambda b: b"\xef\xbb\xbf" + b.replace(b'"left"', b'"caf\xe9"'), 6, 9),
    (lambda b: b.replace(b"$EndMeshFormat\n", b"$EndMeshFormat\n$Comments\n" + b"x" * (3 << 20)
                         + b"\n\xe9\n$EndComments\n"), 6, 1),
])
def test_a_name_in_another_encoding_is_said_where_it_stands(tmp_path, change, line, column):
    """Such a file was refused as "file is not valid UTF-8 text", with no place or remedy."""
    path = tmp_path / "plate.msh"
    path.write_bytes(change(open(_write(path, 2.2, 0, 1, 2), "rb").read()))
    with pytest.raises(ValueError) as e:
        Mesh.read(str(path))
    assert str(e.value) == (
        f"Cannot read the mesh file {path}: line {line} column {column} holds a character that "
        "is not UTF-8 (a physical name saved in another encoding, such as Windows-1252, or a "
        "damaged file); save the mesh again with its names in UTF-8.")


@pytest.mark.parametrize("binary", [0, 1])
def test_a_name_in_another_encoding_through_the_gmsh_program_is_said_so(tmp_path, binary):
    # MSH 4.1 text, what Gmsh 4 writes by default, was said with no place as a binary form is
    path = tmp_path / "plate.msh"
    data = open(_write(path, 4.1, binary, 1, 2), "rb").read()
    data = data.replace(b'"left"', b'"Gr\xf6\xdfe"')
    path.write_bytes(data)
    with pytest.raises(ValueError) as e:
        Mesh.read(str(path))
    lines = data.split(b"\n")
    line = next(k for k, text in enumerate(lines, 1) if b"Gr\xf6" in text)
    column = lines[line - 1].index(b"\xf6") + 1
    place = "it holds a character" if binary else f"line {line} column {column} holds a character"
    assert str(e.value) == (
        f"Cannot read the mesh file {path}: {place} that is not UTF-8 (a physical name saved in "
        "another encoding, such as Windows-1252, or a damaged file); save the mesh again with its "
        "names in UTF-8.")


def _wall_and_its_neighbour(path, dim, version):
    """A plate (2D) or a box (3D) whose side at x = 0 and whose far corner (2D) or edge at
    x = 1 (3D) are both named "wall", and whose side at x = 1 is "load"."""
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        occ, model = gmsh.model.occ, gmsh.model
        body = occ.addBox(0, 0, 0, 1, 1, 1) if dim == 3 else occ.addRectangle(0, 0, 0, 1, 1)
        occ.synchronize()

        def at(d, lo, hi):
            return [t for _, t in model.getEntitiesInBoundingBox(*lo, *hi, dim=d)]
        e = 1e-6
        model.addPhysicalGroup(dim, [body])
        side = at(dim - 1, (-e, -e, -e), (e, 1 + e, 1 + e))
        far = at(dim - 1, (1 - e, -e, -e), (1 + e, 1 + e, 1 + e))
        other = at(dim - 2, (1 - e, 1 - e, -e), (1 + e, 1 + e, 1 + e) if dim == 3 else
                   (1 + e, 1 + e, e))
        assert len(side) == len(far) == len(other) == 1
        model.setPhysicalName(dim - 1, model.addPhysicalGroup(dim - 1, side), "wall")
        model.setPhysicalName(dim - 2, model.addPhysicalGroup(dim - 2, other), "wall")
        model.setPhysicalName(dim - 1, model.addPhysicalGroup(dim - 1, far), "load")
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.25)
        model.mesh.generate(dim)
        gmsh.option.setNumber("Mesh.MshFileVersion", version)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()
    return str(path)


@pytest.mark.parametrize("dim, version", [(3, 2.2), (3, 4.1), (2, 2.2)])
def test_a_side_and_an_edge_or_point_of_one_name_are_one_set(tmp_path, dim, version):
    """A face and an edge (in 2D an edge and a point) named alike in Gmsh: node_set('wall')
    gave the edge's (the point's) nodes alone, and a support on the wall held the body by
    that line or point (a solve without a support against turning)."""
    from qorvane.model import Elasticity

    m = Mesh.read(_wall_and_its_neighbour(tmp_path / "wall.msh", dim, version))
    x = np.asarray(m.nodes)
    wall = m.node_set("wall")
    side = np.flatnonzero(np.abs(x[:, 0]) < 1e-9)
    corner = np.flatnonzero((np.abs(x[:, 0] - 1) < 1e-9) & (np.abs(x[:, 1] - 1) < 1e-9))
    assert sorted(wall) == sorted(set(side) | set(corner)) and len(side) > 3
    assert set(np.unique(next(iter(m.facets("wall").values())))) == set(side)
    model = Elasticity(m, 200e9, 0.3)
    model.fix("wall", x=0.0, y=0.0, **({"z": 0.0} if dim == 3 else {}))
    model.traction("load", (0.0, 1e6) + ((0.0,) if dim == 3 else ()))
    u = np.asarray(model.solve().u)
    assert np.abs(u[side]).max() == 0.0
    assert 0 < np.abs(u).max() < 1e-4


def test_a_conversion_past_the_time_limit_names_the_file_and_what_to_do(tmp_path, monkeypatch):
    """It said "Gmsh did not finish within 0.001 s and was stopped: simplify the model or
    coarsen the mesh", naming no file, where the user had opened a mesh."""
    path = _write(tmp_path / "a mesh é.msh", 4.1, 0, 1, 2)
    monkeypatch.setattr(geometry, "_time_limit", lambda: 0.001)
    for call in (lambda: Mesh.read(path), lambda: copy_msh22(path, str(tmp_path / "out.msh"))):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == (
            "a mesh é.msh is written as MSH 4.1, which the gmsh program turns into MSH 2.2 "
            "text to be read, and it did not finish within 0.001 s and was stopped: raise the "
            "setting gmsh_time_limit (seconds, 0 for no limit), or save the mesh as MSH 2.2 "
            "text, which is read without it")
    assert not os.path.exists(tmp_path / "out.msh")


def _faces_in_space(path, kind, version):
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        occ, model = gmsh.model.occ, gmsh.model
        if kind == "box faces":
            # physical groups on two faces and none on the volume: Gmsh saves the faces only
            occ.addBox(0, 0, 0, 10, 10, 10)
            occ.synchronize()
            for face, name in ((1, "fixed"), (2, "load")):
                model.setPhysicalName(2, model.addPhysicalGroup(2, [face]), name)
        elif kind == "cylinder wall":
            # the quadrilaterals of a curved wall, for shells
            occ.addCylinder(0, 0, 0, 0, 0, 10, 4)
            occ.synchronize()
            model.addPhysicalGroup(2, [1])
            gmsh.option.setNumber("Mesh.RecombineAll", 1)
        else:
            tag = occ.addRectangle(0, 0, 0, 10, 5)
            if kind == "xz plane":
                occ.rotate([(2, tag)], 0, 0, 0, 1, 0, 0, np.pi / 2)
            elif kind == "at z = 5":
                occ.translate([(2, tag)], 0, 0, 5)
            occ.synchronize()
            model.addPhysicalGroup(2, [tag])
            model.setPhysicalName(1, model.addPhysicalGroup(1, [1]), "fixed")
        gmsh.option.setNumber("Mesh.MeshSizeMax", 2.5)
        model.mesh.generate(2)
        gmsh.option.setNumber("Mesh.MshFileVersion", version)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()
    return str(path)


@pytest.mark.parametrize("kind, version, z", [
    ("xz plane", 2.2, "0 to 5"), ("xz plane", 4.1, "0 to 5"), ("box faces", 4.1, "0 to 10"),
    ("at z = 5", 2.2, None),
])
def test_a_2d_gmsh_mesh_outside_the_xy_plane_is_refused_naming_its_z_range(tmp_path, kind,
                                                                            version, z):
    # a face drawn in the xz plane was read as a 2D mesh and solved as cells of no area
    # (a static run gave a largest displacement of 2.5e-26 m, without a word)
    from qorvane.gui._meshbuild import load_mesh
    path = _faces_in_space(tmp_path / "side.msh", kind, version)
    if z is None:
        m = load_mesh({"kind": "file", "path": path})
        assert m.dim == 2 and m.n_cells and np.all(m.nodes[:, 2] == 5.0)
        return
    # the file reads as the faces it holds; a 2D solver given them refuses them
    m = Mesh.read(path)
    assert m.dim == 2 and m.n_cells
    with pytest.raises(ValueError) as err:
        Elasticity(m, E=210e9, nu=0.3)
    assert str(err.value) == (
        f"The 2D mesh does not lie in the xy plane (its z runs from {z}), and 2D analyses "
        f"are solved in that plane: give a mesh whose nodes lie in a plane of constant z, or "
        f"for a 3D analysis a mesh of the volume.")
    with pytest.raises(ValueError, match="its z runs from"):
        Conduction(m, 45.0)
    # a project reading the file names it
    with pytest.raises(ValueError) as err:
        load_mesh({"kind": "file", "path": path})
    assert str(err.value) == (
        f"Cannot read the mesh file {path} as a 2D mesh: its nodes do not lie in the xy plane "
        f"(z runs from {z}), and 2D analyses are solved in that plane. Draw the face in the xy "
        f"plane in Gmsh, or for a 3D analysis mesh the volume (Gmsh saves only the cells of "
        f"physical groups: give the volume one).")
    if kind == "xz plane" and version == 2.2:
        # the study of a project reading the file says the same
        from qorvane.gui import project
        from qorvane.study import Study
        p = project.new_project("static", 2)
        p["geometry"].update(source="file", file=path)
        s = Study.from_project(p)
        s.material("Structural steel (S275 / A36 type)")
        s.fix("fixed")
        with pytest.raises(ValueError, match="as a 2D mesh: its nodes do not lie in the xy"):
            s.solve()


def test_a_curved_wall_of_quadrilaterals_reads_for_shells(tmp_path):
    # the mesh of a cylinder's wall was refused by the read as a 2D mesh outside the xy plane,
    # though shells take it as it lies in space
    from qorvane.structure import Structure
    m = Mesh.read(_faces_in_space(tmp_path / "wall.msh", "cylinder wall", 2.2))
    assert m.dim == 2 and m.element == "quad4" and np.ptp(m.nodes[:, 2]) == 10.0
    s = Structure()
    ids = s.shells_from_mesh(m, 0.01, 210e9)
    assert s.n_shells == m.n_cells and np.array_equal(s.nodes[ids], m.nodes)


# a plate of two triangles as MSH 4.1 text: its surface on line 10, its node 4 on line 22,
# its last element on line 28
_M41 = """$MeshFormat
4.1 0 8
$EndMeshFormat
$PhysicalNames
1
2 1 "plate, one"
$EndPhysicalNames
$Entities
0 0 1 0
1 0 0 0 1 1 0 1 1 0
$EndEntities
$Nodes
1 4 1 4
2 1 0 4
1
2
3
4
0 0 0
1 0 0
1 1 0
0 1 0
$EndNodes
$Elements
1 2 1 2
2 1 2 2
1 1 2 3
2 1 3 4
$EndElements
"""


@pytest.mark.parametrize("old, word, line, section", [
    # a decimal comma or MSVC's infinity ending a line: the gmsh program read 0.5 as 0,
    # 1.#INF as 1, and the element's node 4,5 as 4, without a word
    ("0 1 0\n$End", "0,5", 22, "Nodes"),
    ("0 1 0\n$End", "1.#INF", 22, "Nodes"),
    ("2 1 3 4\n", "4,5", 28, "Elements"),
    ("2 1 3 4\n", "4.#QNAN", 28, "Elements"),
    # within a line it failed as "Could not read nodes"
    ("1 0 0\n", "1,5", 20, "Nodes"),
    ("1 0 0 0 1 1 0 1 1 0", "0,0", 10, "Entities"),
])
@pytest.mark.parametrize("end", ["\n", "\r\n", "\r"], ids=["lf", "crlf", "cr"])
@pytest.mark.parametrize("piece", [None, 7], ids=["whole", "pieces"])
def test_an_msh41_text_with_a_word_that_is_no_number_is_refused_naming_its_line(
        tmp_path, monkeypatch, old, word, line, section, end, piece):
    """The word replaces the last number of the line ``old`` starts (the first of a node's
    line of 1,5), read and exported alike."""
    if piece:
        import qorvane.model
        monkeypatch.setattr(qorvane.model, "_PIECE", piece)
    head, tail = old.split("\n", 1) if "\n" in old else (old, None)
    numbers = head.split()
    numbers[0 if word == "1,5" else -1] = word
    changed = " ".join(numbers) + ("" if tail is None else "\n" + tail)
    path = tmp_path / "plate.msh"
    path.write_bytes(_M41.replace(old, changed, 1).replace("\n", end).encode())
    said = (f"Cannot read the mesh file {path}: line {line}: '{word}' in its ${section} "
            f"section is no number; save the mesh again with its numbers written with a "
            f"decimal point (a decimal comma, or an infinity written as 1.#INF, is not read).")
    for call in (lambda: Mesh.read(str(path)), lambda: copy_msh22(str(path), str(tmp_path / "o"))):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == said
    assert not (tmp_path / "o").exists()

