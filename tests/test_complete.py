"""Read-back checks of files other programs write: a complete file passes, the same
file cut anywhere is named as ending early."""
import struct

import pytest

from qorvane import _complete, _gmshcompat

_STEP = (b"ISO-10303-21;\nHEADER;\nFILE_NAME('a');\nENDSEC;\nDATA;\n#1 = CARTESIAN_POINT('',"
         b"(0.,0.,0.));\n#2 = DIRECTION('',(0.,0.,1.));\nENDSEC;\nEND-ISO-10303-21;\n")
_BREP = (b"DBRep_DrawableShape\n\nCASCADE Topology V3, (c) Open Cascade\nLocations 0\n"
         b"Curve2ds 0\nCurves 0\nPolygon3D 0\nPolygonOnTriangulations 0\nSurfaces 0\n"
         b"Triangulations 0\n\nTShapes 2\nVe\n1e-07\n0 0 0\n0 0\n\n0101101\n*\nCo\n\n1100000\n"
         b"+2 0 *\n\n+1 0 ")
_STL_TEXT = (b"solid a\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 0 0\n"
             b"   vertex 0 1 0\n  endloop\n endfacet\nendsolid a\n")
# a binary file whose header starts like a text one, as some programs write
_STL_BINARY = b"solid made by a program".ljust(80, b" ") + struct.pack("<I", 2) + bytes(100)
_IGES = _gmshcompat._IGES_PLATE.encode()
_FILES = [("step", _STEP), ("brep", _BREP), ("stl", _STL_TEXT), ("stl", _STL_BINARY),
          # a main shape reversed, internal or external (OpenCASCADE reads each)
          ("brep", _BREP[:-5] + b"-1 0"), ("brep", _BREP[:-5] + b"i1 0"),
          ("brep", _BREP[:-5] + b"e1 0"),
          ("iges", _IGES), ("iges", _IGES.replace(b"\n", b"\r\n")), ("iges", b"\r\n \n" + _IGES),
          # records of 80 columns without line ends, which OpenCASCADE reads
          ("iges", _IGES.replace(b"\n", b"")), ("iges", _IGES.replace(b"\n", b"") + b"\r\n")]


@pytest.mark.parametrize("fmt, data", _FILES)
def test_a_complete_file_passes_and_a_cut_one_ends_early(tmp_path, fmt, data):
    path = tmp_path / ("a." + fmt)
    path.write_bytes(data)
    assert _complete.problem(str(path), fmt) is None
    for cut in range(len(data) // 3, len(data) - 1):
        if data[:cut].rstrip() == data.rstrip():
            continue  # only trailing blanks were cut
        path.write_bytes(data[:cut])
        assert _complete.problem(str(path), fmt) is not None, (cut, data[:cut][-20:])


_LONG = b"/* " + b"x" * 700 + b" */\n"


@pytest.mark.parametrize("fmt, data", [
    ("step", _LONG + _STEP), ("step", _STEP + _LONG), ("step", _STEP + bytes(4096)),
    ("iges", b"\n" * 700 + _IGES), ("iges", _IGES + bytes(4096)),
], ids=["step-comment-first", "step-comment-last", "step-padding", "iges-blank-lines",
        "iges-padding"])
def test_long_comments_or_padding_around_the_ends_pass(tmp_path, fmt, data):
    """More than the few hundred bytes first read stand around the file's first or last
    line (OpenCASCADE reads each): the check looks further; a last line taken out still
    ends early."""
    path = tmp_path / ("a." + fmt)
    path.write_bytes(data)
    assert _complete.problem(str(path), fmt) is None
    last = b"END-ISO-10303-21;" if fmt == "step" else _IGES.rstrip().rsplit(b"\n", 1)[1]
    path.write_bytes(data.replace(last, b""))
    assert _complete.problem(str(path), fmt) == "the file ends early"


@pytest.mark.parametrize("fmt, data, reason", [
    ("step", _BREP, "the file is not STEP"),
    ("brep", _STEP, "the file is not BREP"),
    ("iges", _STEP, "the file is not IGES"),
    ("iges", _IGES[1:], "the file is not IGES"),
    ("stl", _STL_BINARY[:-50], "the file ends early"),
])
def test_another_format_is_named(tmp_path, fmt, data, reason):
    path = tmp_path / "a.x"
    path.write_bytes(data)
    assert _complete.problem(str(path), fmt) == reason
