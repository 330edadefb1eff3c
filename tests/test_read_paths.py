"""The readers of the files a user brings take a path as text, bytes or a path object alike:
each reads the same file, and a refusal names it as the user named it (a bytes path was
said as b'...', or met the texts of a name in a bare TypeError)."""

import os
import pathlib
import shutil

import pytest

from qorvane import geometry, geostore
from qorvane.draft import dxf
from qorvane.gui import project
from qorvane.model import Mesh
from qorvane.stl import read_stl

DATA = pathlib.Path(__file__).parent / "data"

# (reader, a file it reads, what it makes of that file)
READS = [
    (read_stl, DATA / "cad" / "cube.stl", lambda t: t.shape),
    (Mesh.read, DATA / "gmsh" / "quad4.msh", lambda m: (m.n_cells, m.sets)),
    (lambda p: geostore.import_feature(p, 3), DATA / "cad" / "cube.stl",
     lambda f: (f["name"], f["params"]["info"])),
    (geostore.open_geometry, DATA / "cad" / "cube.stl", lambda g: type(g).__name__),
]

# (reader, file name, its text, what the refusal says once the name is put in)
NO_FILE = "hello world\n"
REFUSALS = [
    (read_stl, "s.stl", NO_FILE, "{path} is neither a binary nor an ASCII STL file"),
    (dxf.read, "d.dxf", "AC1015 and more", "d.dxf is a DWG drawing, not a DXF file: save it "
                                            "as DXF in the program that made it, and open "
                                            "that file."),
    (project.load, "p.qorvane", NO_FILE, "p.qorvane is not a Qorvane project file"),
    (geostore.load_qvgeo, "g.qvgeo", NO_FILE, "g.qvgeo is not a Qorvane geometry file"),
    (geostore.open_geometry, "g.qvgeo", NO_FILE, "g.qvgeo is not a Qorvane geometry file"),
    (lambda p: geostore.import_feature(p, 3), "s.stl", NO_FILE,
     "{path} is neither a binary nor an ASCII STL file"),
]

FORMS = [str, os.fsencode, pathlib.Path]
FORM_IDS = ["text", "bytes", "path object"]


@pytest.mark.parametrize("form", FORMS, ids=FORM_IDS)
@pytest.mark.parametrize("reader, source, made", READS,
                         ids=["stl", "msh", "import", "open geometry"])
def test_a_file_reads_alike_whatever_form_its_path_has(tmp_path, form, reader, source, made):
    if geometry.find_gmsh() is None and reader is not read_stl:
        pytest.skip("needs the gmsh program")
    path = tmp_path / source.name
    shutil.copy(source, path)
    assert made(reader(form(path))) == made(reader(str(path)))


@pytest.mark.parametrize("form", FORMS, ids=FORM_IDS)
@pytest.mark.parametrize("reader, name, text, said", REFUSALS,
                         ids=["stl", "dxf", "project", "geometry file", "open geometry",
                              "import"])
def test_a_refusal_names_the_file_whatever_form_its_path_has(tmp_path, form, reader, name,
                                                             text, said):
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(ValueError) as e:
        reader(form(path))
    assert str(e.value) == said.format(path=path)
