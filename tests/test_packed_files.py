"""Mesh and drawing files packed by gzip or ZIP, or saved as UTF-16 text, under their own
extension: each reader says what the file is and what to do."""

import gzip
import io
import pathlib
import zipfile

import pytest

from qorvane import model
from qorvane.draft import dxf

DATA = pathlib.Path(__file__).parent / "data"
MSH = (DATA / "gmsh" / "tri3.msh").read_bytes()
DXF = (b"  0\nSECTION\n  2\nENTITIES\n  0\nLINE\n  8\n0\n 10\n0\n 20\n0\n 11\n5\n 21\n5\n"
       b"  0\nENDSEC\n  0\nEOF\n")


def _zipped(data):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("inner", data)
    return out.getvalue()


GZIP = ("compressed with gzip", "unpack it first (gunzip, or 7-Zip on Windows) and open the "
                                "file it holds")
ZIP = ("a ZIP archive", "unpack it first and open the file it holds")
UTF16 = ("UTF-16 text", "save it again as UTF-8 text in its editor and open it again")
PACKINGS = [(gzip.compress, GZIP), (_zipped, ZIP),
            (lambda b: b.decode("latin-1").encode("utf-16"), UTF16),
            # as .NET programs write it: no byte-order mark
            (lambda b: b.decode("latin-1").encode("utf-16-le"), UTF16),
            (lambda b: b.decode("latin-1").encode("utf-16-be"), UTF16)]


@pytest.mark.parametrize("pack, kind", PACKINGS)
def test_a_packed_gmsh_file_is_said_so(tmp_path, pack, kind):
    """Such a file was refused as "file is not valid UTF-8 text" (UTF-16 without a mark:
    "the file holds no elements")."""
    path = tmp_path / "part.msh"
    path.write_bytes(pack(MSH))
    with pytest.raises(ValueError) as e:
        model.Mesh.read(str(path))
    assert str(e.value) == (f"Cannot read the mesh file {path}: it is {kind[0]}, which is not "
                            f"read as a Gmsh mesh file: {kind[1]}.")


@pytest.mark.parametrize("pack, kind", PACKINGS)
def test_a_packed_dxf_file_is_said_so(tmp_path, pack, kind):
    """Such a file was refused as "line 1: a group code was expected, not '...'"."""
    path = tmp_path / "plan.dxf"
    path.write_bytes(DXF)
    assert len(dxf.read(str(path))[0]) == 1
    path.write_bytes(pack(DXF))
    with pytest.raises(dxf.DXFError) as e:
        dxf.read(str(path))
    assert str(e.value) == (f"plan.dxf is {kind[0]}, which is not read as a DXF drawing: "
                            f"{kind[1]}.")


def test_a_dwg_drawing_named_dxf_is_said_so(tmp_path):
    """It was refused as "line 1: a group code was expected, not 'AC1032...'"."""
    path = tmp_path / "plan.dxf"
    path.write_bytes(b"AC1032\x00\x00\x00\x00\x00\x07\x1f\x0c" + bytes(200))
    with pytest.raises(dxf.DXFError) as e:
        dxf.read(str(path))
    assert str(e.value) == ("plan.dxf is a DWG drawing, not a DXF file: save it as DXF in the "
                            "program that made it, and open that file.")
