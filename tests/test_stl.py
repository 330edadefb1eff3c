"""stl: binary and ASCII reading, binary writing (checked with meshio and a Gmsh-written
file), hostile files, and the surface check."""

import os
import pathlib
import struct
import tempfile

import numpy as np
import pytest

from qorvane.stl import check, read_stl, write_stl

GMSH_ASCII = pathlib.Path(__file__).parent / "data" / "stl" / "cylinder_gmsh_ascii.stl"

# unit cube, two outward triangles per face; faces in the order x=0, x=1, y=0, y=1, z=0, z=1
_C = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], dtype=float)
_QUADS = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
CUBE = np.array([_C[[a, b, c]] for a, b, c, d in _QUADS] + [_C[[a, c, d]] for a, b, c, d in _QUADS])
# rows of CUBE by face: the two triangles of face f are rows f and f + 6
X1, Z0 = 1, 4


def swapped(t, rows):
    t = t.copy()
    t[rows, 1], t[rows, 2] = t[rows, 2].copy(), t[rows, 1].copy()
    return t


def put(tmp_path, data, name="s.stl"):
    path = tmp_path / name
    path.write_bytes(data if isinstance(data, bytes) else data.encode("latin-1"))
    return str(path)


def ascii_stl(*solids):
    """ASCII STL text: each solid a list of triangles (3 corners)."""
    out = []
    for k, tris in enumerate(solids):
        out.append(f"solid part{k}")
        for tri in tris:
            out += ["  facet normal 0 0 0", "    outer loop"]
            out += [f"      vertex {x!r} {y!r} {z!r}" for x, y, z in tri]
            out += ["    endloop", "  endfacet"]
        out.append(f"endsolid part{k}")
    return "\n".join(out) + "\n"


# -- writing and reading ------------------------------------------------------------------------

def test_the_unit_cube_is_684_bytes_that_meshio_reads_as_8_points_and_12_triangles(tmp_path):
    meshio = pytest.importorskip("meshio")
    path = str(tmp_path / "cube.stl")
    write_stl(path, CUBE)
    data = pathlib.Path(path).read_bytes()
    assert len(data) == 684
    assert data[:18] == b"Qorvane binary STL" and data[18:80] == b" " * 62
    assert struct.unpack_from("<I", data, 80) == (12,)
    assert all(data[84 + 50 * i + 48:84 + 50 * i + 50] == b"\0\0" for i in range(12))
    mesh = meshio.read(path)
    assert len(mesh.points) == 8 and mesh.cells_dict["triangle"].shape == (12, 3)
    np.testing.assert_array_equal(mesh.points[mesh.cells_dict["triangle"]], CUBE)
    # every normal is the outward unit normal of its face
    normals = np.array([struct.unpack_from("<3f", data, 84 + 50 * i) for i in range(12)])
    centre = CUBE.mean(axis=1) - 0.5
    np.testing.assert_allclose(normals, np.round(2 * centre * (np.abs(centre) > 0.3)), atol=0)
    np.testing.assert_array_equal(read_stl(path), CUBE)


@pytest.mark.parametrize("tri, normal", [
    ([[0, 0, 0], [1, 0, 0], [0, 1, 0]], (0, 0, 1)),
    ([[0, 0, 0], [0, 1, 0], [1, 0, 0]], (0, 0, -1)),
    ([[0, 0, 0], [0, 0, 0], [3, 4, 5]], (0, 0, 0)),
    ([[0, 0, 0], [0, 0, 7], [0, 2, 0]], (-1, 0, 0)),
    ([[0, 0, 0], [1e-4, 0, 0], [0, 1e-4, 0]], (0, 0, 1)),
])
def test_normals_follow_the_corner_order_and_are_zero_without_area(tmp_path, tri, normal):
    path = str(tmp_path / "t.stl")
    write_stl(path, [tri])
    data = pathlib.Path(path).read_bytes()
    assert len(data) == 134
    assert struct.unpack_from("<3f", data, 84) == normal


def test_corners_come_back_rounded_to_float32(tmp_path):
    path = str(tmp_path / "t.stl")
    t = np.random.default_rng(3).normal(size=(5, 3, 3)) * 1e3
    write_stl(path, t.reshape(5, 9))  # any shape of total size 9 n
    back = read_stl(path)
    assert back.dtype == np.float64 and back.shape == (5, 3, 3)
    np.testing.assert_array_equal(back, t.astype(np.float32).astype(np.float64))


def test_zero_triangles_are_an_84_byte_file_that_reads_back_empty(tmp_path):
    path = str(tmp_path / "e.stl")
    write_stl(path, np.zeros((0, 3, 3)))
    assert pathlib.Path(path).read_bytes() == b"Qorvane binary STL" + b" " * 62 + b"\0\0\0\0"
    back = read_stl(path)
    assert back.shape == (0, 3, 3) and back.dtype == np.float64
    # another writer's header is not looked at, even one that starts like ASCII
    assert read_stl(put(tmp_path, b"solid facet vertex".ljust(80) + bytes(4))).shape == (0, 3, 3)


@pytest.mark.parametrize("text", ["solid empty\nendsolid empty\n", "SOLID\r\n\r\n  EndSolid",
                                  "solid a\nendsolid a\nsolid b\nendsolid b\n"])
def test_an_ascii_file_of_no_facets_reads_back_empty_as_the_binary_one(tmp_path, text):
    back = read_stl(put(tmp_path, text))
    assert back.shape == (0, 3, 3) and back.dtype == np.float64
    with pytest.raises(ValueError, match="the surface has no triangles"):
        check(back)


@pytest.mark.parametrize("triangles", [[[["a", 0, 0], [1, 0, 0], [0, 1, 0]]], np.zeros(10)])
def test_input_that_is_no_triangle_array_is_refused_before_the_file_is_touched(tmp_path, triangles):
    path = put(tmp_path, b"old")
    with pytest.raises(ValueError):
        write_stl(path, triangles)
    assert pathlib.Path(path).read_bytes() == b"old"


def test_an_ascii_file_written_by_gmsh_reads_as_meshio_reads_it():
    meshio = pytest.importorskip("meshio")
    mesh = meshio.read(str(GMSH_ASCII))
    t = read_stl(str(GMSH_ASCII))
    assert t.shape == (84, 3, 3)
    np.testing.assert_array_equal(t, mesh.points[mesh.cells_dict["triangle"]])
    result = check(t)
    assert result["watertight"] and result["volume"] > 0


def test_ascii_vertex_lines_make_the_triangles_across_solids_whatever_their_case(tmp_path):
    a = [[(0, 0, 0), (1, 0, 0), (0, 1, 0)]]
    b = [[(0, 0, 1.5), (1e-3, 0, 1), (0, -2, 1)], [(4, 5, 6), (7, 8, 9), (1, 2, 3)]]
    text = ascii_stl(a, b).replace("      vertex 4", "VERTEX 4")
    text = text.replace("vertex 0.001", "Vertex +1e-3")
    text = text.replace("vertex 0 0 0", "vertex 0 0 0 99")  # a fourth number is ignored
    assert np.array_equal(read_stl(put(tmp_path, text)), np.array(a + b, dtype=float))


def test_a_short_ascii_file_with_bytes_above_127_reads(tmp_path):
    data = b"solid \xe9t\xe9\nfacet\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendsolid\n"
    assert len(data) < 84
    assert read_stl(put(tmp_path, data)).tolist() == [[[0, 0, 0], [1, 0, 0], [0, 1, 0]]]


@pytest.mark.parametrize("make", [
    # keywords in capitals, CRLF line ends, a name with spaces, no newline at the end
    lambda: ascii_stl(CUBE).upper().replace("\n", "\r\n").rstrip().encode(),
    lambda: ascii_stl(CUBE).replace("part0", "my part 0").rstrip("\n").encode(),
    # a binary file whose header starts with "solid" and names facets
    lambda: b"solid part facet vertex".ljust(80) + binary_cube()[80:],
    # the solid's end written as two words
    lambda: ascii_stl(CUBE).replace("endsolid part0", "end solid part0").encode(),
])
def test_stl_variants_that_other_programs_write_read_as_the_cube(tmp_path, make):
    assert np.array_equal(read_stl(put(tmp_path, make())), CUBE.astype(np.float32))


def neither(path):
    return f"{path} is neither a binary nor an ASCII STL file"


def incomplete(path):
    return f"{path}: the ASCII STL file is incomplete"


def binary_cube():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "c.stl")
        write_stl(path, CUBE)
        return pathlib.Path(path).read_bytes()


@pytest.mark.parametrize("make, message", [
    (lambda: b"", neither),                                       # empty file
    (lambda: "solid x\n", neither),                               # no end: cut short
    (lambda: "endsolid x\n", neither),
    (lambda: ("\ufeff" + "solid a part in UTF-16\n" * 4).encode("utf-16-le"),
     lambda path: f"{path} is UTF-16 text, which is not read as an STL file: save it again as "
                  f"UTF-8 text in its editor and open it again."),
    # without the mark (as .NET programs write it) it was "a binary STL file whose size
    # does not match its triangle count"
    (lambda: ascii_stl(CUBE).encode("utf-16-le"),
     lambda path: f"{path} is UTF-16 text, which is not read as an STL file: save it again as "
                  f"UTF-8 text in its editor and open it again."),
    (lambda: ascii_stl(CUBE).encode("utf-16-be"),
     lambda path: f"{path} is UTF-16 text, which is not read as an STL file: save it again as "
                  f"UTF-8 text in its editor and open it again."),
    (lambda: "solid x\nfacet normal 0 0 1\nendfacet\nendsolid\n", incomplete),
    (lambda: "facet\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nvertex 1 1 1\n", incomplete),
    # a STEP part saved as .stl: its VERTEX_POINT records made it an STL file "incomplete"
    (lambda: "ISO-10303-21;\nDATA;\n#1=VERTEX_POINT('',#2);\n#3=ADVANCED_FACE('',(#4),#5,.T.);\n"
             "ENDSEC;\nEND-ISO-10303-21;\n", neither),
])
def test_files_that_are_no_stl_surface_are_refused_with_a_clear_message(tmp_path, make, message):
    path = put(tmp_path, make())
    with pytest.raises(ValueError) as e:
        read_stl(path)
    assert str(e.value) == message(path)


@pytest.mark.parametrize("make, count, size", [
    (lambda: binary_cube() + b"\0", 12, 685),                   # one byte appended
    (lambda: binary_cube() + b"\r\n", 12, 686),                 # a line end, as text copies add
    (lambda: binary_cube()[:-7], 12, 677),                       # cut short
    (lambda: binary_cube()[:80] + struct.pack("<I", 0) + binary_cube()[84:], 0, 684),
    (lambda: binary_cube()[:80] + struct.pack("<I", 4_000_000_000) + binary_cube()[84:],
     4_000_000_000, 684),
    # a header that reads as the start of a text file, a count that disagrees
    (lambda: b"solid part facet vertex".ljust(80) + struct.pack("<I", 13) + binary_cube()[84:],
     13, 684),
    # a header of zeros (no UTF-16 text), cut short
    (lambda: bytes(80) + binary_cube()[80:-50], 12, 634),
    # cut right after the count, which alone tells it: "neither a binary nor an ASCII
    # STL file"
    (lambda: binary_cube()[:84], 12, 84),
    (lambda: b"solid cube".ljust(80) + binary_cube()[80:84], 12, 84),
])
def test_a_binary_file_whose_count_disagrees_with_its_size_is_said_so(tmp_path, make, count,
                                                                      size):
    """Such a file was refused as "neither a binary nor an ASCII STL file" (or as an
    incomplete ASCII file when its header held "facet"): the message now says what is
    wrong with it."""
    path = put(tmp_path, make())
    with pytest.raises(ValueError) as e:
        read_stl(path)
    assert str(e.value) == (
        f"{path} is a binary STL file whose size does not match its triangle count: its header "
        f"announces {count} triangles ({84 + 50 * count} bytes), but the file has {size} bytes. "
        f"It was cut short or changed on its way; export the surface again.")


def _cut_after(text, mark, nth):
    """``text`` up to the end of the line holding the ``nth`` occurrence of ``mark``."""
    at = -1
    for _ in range(nth):
        at = text.index(mark, at + 1)
    return text[:text.index("\n", at) + 1]


TWO = ascii_stl(CUBE[:6], CUBE[6:])


@pytest.mark.parametrize("make, line, triangles", [
    # copies cut short where a facet ends: whole triangles, fewer of them
    (lambda: _cut_after(TWO, "endfacet", 4), 29, 4),
    (lambda: _cut_after(TWO, "endloop", 9), 65, 9),
    (lambda: _cut_after(TWO, "solid part1", 1), 45, 6),
    (lambda: b"\xef\xbb\xbf" + _cut_after(TWO, "endfacet", 2).replace("\n", "\r").encode(), 15, 2),
])
def test_an_ascii_file_cut_between_facets_is_refused_naming_its_last_line(tmp_path, make, line,
                                                                         triangles):
    """Such a file was read as a part of the surface without a word."""
    path = put(tmp_path, make())
    with pytest.raises(ValueError) as e:
        read_stl(path)
    assert str(e.value) == (
        f"{path}, line {line}: the ASCII STL file ends after {triangles} triangles without the "
        f"'endsolid' line of its solid: it was cut short; copy or export the surface again.")


# facets without a "solid" line around them, as a few exporters write them
BARE = "".join(f"facet normal 0 0 1\nouter loop\nvertex 0 0 {k}\nvertex 1 0 {k}\n"
               f"vertex 0 1 {k}.25\nendloop\nendfacet\n" for k in (1, 2))


def test_facets_without_a_solid_line_read_whole(tmp_path):
    assert read_stl(put(tmp_path, BARE)).tolist() == [
        [[0, 0, k], [1, 0, k], [0, 1, k + 0.25]] for k in (1, 2)]


@pytest.mark.parametrize("text, line, last", [
    # cut inside the last coordinate: 2.25 read as 2.2, or 2
    (BARE[:BARE.rindex(".25") + 2], 12, "vertex 0 1 2.2"),
    (BARE[:BARE.rindex(".25")].replace("\n", "\r\n"), 12, "vertex 0 1 2"),
    (BARE[:BARE.rindex(".25")].replace("facet normal 0 0 1\nouter loop\n", ""), 8,
     "vertex 0 1 2"),
])
def test_facets_without_a_solid_line_cut_inside_the_last_vertex_are_refused(tmp_path, text, line,
                                                                           last):
    """Such a file was read whole, its last coordinate cut to its first digits."""
    path = put(tmp_path, text)
    with pytest.raises(ValueError) as e:
        read_stl(path)
    assert str(e.value) == (
        f"{path}, line {line}: the ASCII STL file ends in the middle of its last vertex line, "
        f"{last!r}: it was cut short; copy or export the surface again.")


@pytest.mark.parametrize("make", [lambda: TWO.encode(), binary_cube])
def test_an_stl_file_compressed_with_gzip_is_said_so(tmp_path, make):
    """Such a file was refused as a binary STL file whose size disagrees with its count."""
    gzip = pytest.importorskip("gzip")
    path = put(tmp_path, gzip.compress(make()))
    with pytest.raises(ValueError) as e:
        read_stl(path)
    assert str(e.value) == (
        f"{path} is compressed with gzip, which is not read as an STL file: unpack it first "
        f"(gunzip, or 7-Zip on Windows) and open the file it holds.")


def test_a_whole_ascii_file_with_a_byte_order_mark_and_old_mac_line_ends_reads(tmp_path):
    data = b"\xef\xbb\xbf" + TWO.replace("\n", "\r").encode()
    assert np.array_equal(read_stl(put(tmp_path, data)), CUBE)


@pytest.mark.parametrize("line", ["vertex 0 0", "vertex 0 zero 0", "vertex"])
def test_a_vertex_without_three_numbers_names_its_line(tmp_path, line):
    path = put(tmp_path, f"solid\nfacet\nvertex 1 1 1\n{line}\nvertex 0 1 0\n")
    with pytest.raises(ValueError, match="line 4: a vertex needs three numbers"):
        read_stl(path)


def _facets(*corners):
    """ASCII STL text of one solid whose facets hold the given numbers of corners."""
    out, k = ["solid s"], 0
    for n in corners:
        out += ["facet normal 0 0 1", "outer loop"]
        out += [f"vertex {k + i} 0 {i % 2}" for i in range(n)]
        out += ["endloop", "endfacet"]
        k += n
    return "\n".join(out + ["endsolid s"]) + "\n"


@pytest.mark.parametrize("text, line, corners", [
    # four corners then two: every later corner went into the triangle after its own
    (_facets(3, 4, 2, 3), 9, "4 vertices"),
    (_facets(2, 4), 2, "2 vertices"),
    (_facets(3, 3, 1, 5), 16, "1 vertex"),
    # a quadrilateral given as two triangles in one facet
    (_facets(6), 2, "6 vertices"),
    # a facet without its end line, the next one begun
    (_facets(4, 2).replace("endloop\nendfacet\nfacet", "facet", 1), 2, "4 vertices"),
    (_facets(2, 4).replace("endfacet", "end facet"), 2, "2 vertices"),
], ids=["4-then-2", "2-then-4", "1-then-5", "6", "no-end-line", "end-facet-in-two-words"])
def test_a_facet_of_other_than_three_corners_is_refused_naming_its_line(tmp_path, text, line,
                                                                         corners):
    """Such a file was read as triangles of corners taken three at a time across facets."""
    path = put(tmp_path, text)
    with pytest.raises(ValueError) as e:
        read_stl(path)
    assert str(e.value) == (
        f"{path}, line {line}: the facet there holds {corners}, where a triangle has three, "
        f"so the corners of the surface cannot be told apart; export the surface again as "
        f"triangles.")


def test_facets_of_three_corners_and_vertex_lines_outside_facets_read(tmp_path):
    text = _facets(3, 3).replace("endsolid s", "vertex 7 7 7\nvertex 8 8 8\nvertex 9 9 9\n"
                                 "endsolid s")
    t = read_stl(put(tmp_path, text))
    assert t.tolist() == [[[0, 0, 0], [1, 0, 1], [2, 0, 0]], [[3, 0, 0], [4, 0, 1], [5, 0, 0]],
                          [[7, 7, 7], [8, 8, 8], [9, 9, 9]]]


def test_coordinates_that_are_not_finite_are_refused(tmp_path):
    t = CUBE.copy()
    t[5, 2, 1] = np.nan
    path = str(tmp_path / "nan.stl")
    write_stl(path, t)
    with pytest.raises(ValueError, match="triangle 6 has a coordinate that is not a finite number"):
        read_stl(path)
    path = put(tmp_path, "facet\nvertex 0 0 0\nvertex 1 0 0\nvertex inf 1 0\n", "inf.stl")
    with pytest.raises(ValueError, match="triangle 1 has a coordinate"):
        read_stl(path)


def test_a_folder_or_a_missing_file_raises_the_system_error(tmp_path):
    with pytest.raises(IsADirectoryError):
        read_stl(str(tmp_path))
    with pytest.raises(FileNotFoundError):
        read_stl(str(tmp_path / "none.stl"))
    with pytest.raises(IsADirectoryError):
        write_stl(str(tmp_path), CUBE)


# -- surface check ------------------------------------------------------------------------------

def test_the_unit_cube_is_closed_with_area_6_and_volume_1():
    result = check(CUBE)
    assert list(result) == ["triangles", "bounds", "area", "volume", "open_edges",
                            "nonmanifold_edges", "degenerate", "watertight"]
    lo, hi = result["bounds"]
    assert isinstance(lo, np.ndarray) and lo.tolist() == [0, 0, 0] and hi.tolist() == [1, 1, 1]
    assert result["triangles"] == 12 and result["area"] == 6.0 and result["volume"] == 1.0
    assert (result["open_edges"], result["nonmanifold_edges"], result["degenerate"]) == (0, 0, 0)
    assert result["watertight"] is True


@pytest.mark.parametrize("surface, volume, area, open_edges, nonmanifold, watertight", [
    (swapped(CUBE, slice(None)), -1.0, 6.0, 0, 0, True),
    (swapped(CUBE, [X1]), 2 / 3, 6.0, 0, 0, True),
    (swapped(CUBE, [Z0]), 1.0, 6.0, 0, 0, True),
    (CUBE[1:], None, 5.5, 3, 0, False),
    (CUBE[:1], None, 0.5, 3, 0, False),
    # three triangles on the edge (0,0,0)-(1,0,0): one non-manifold edge and 6 open ones
    (np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[1, 0, 0], [0, 0, 0], [0, -1, 0]],
               [[0, 0, 0], [1, 0, 0], [0, 0, 1]]], float), None, 1.5, 6, 1, False),
])
def test_orientation_holes_and_non_manifold_edges(surface, volume, area, open_edges, nonmanifold,
                                                  watertight):
    result = check(surface)
    if volume is not None:
        assert result["volume"] == pytest.approx(volume, abs=1e-15)
    assert result["area"] == pytest.approx(area, abs=1e-15)
    assert (result["open_edges"], result["nonmanifold_edges"]) == (open_edges, nonmanifold)
    assert result["watertight"] is watertight


@pytest.mark.parametrize("x, watertight", [(2e-10, True), (4.9e-10, True), (5.1e-10, False),
                                           (7e-10, False)])
def test_corners_weld_on_a_grid_of_1e_9_of_the_largest_extent(x, watertight):
    t = CUBE.copy()
    row, corner = next((r, c) for r in range(12) for c in range(3) if not t[r, c].any())
    t[row, corner, 0] = x
    assert check(t)["watertight"] is watertight
    # the grid scales with the surface, not with the distance from the origin
    big = CUBE * 1000.0 + 1e5
    big[row, corner, 0] += 1000.0 * x
    assert check(big)["watertight"] is watertight


@pytest.mark.parametrize("scale", [1.0, 1e3])
@pytest.mark.parametrize("height, degenerate", [(1e-13, 1), (1e-11, 0)])
def test_degenerate_triangles_have_a_negligible_area_for_their_size(height, degenerate, scale):
    sliver = np.array([[[0, 0, 0], [1, 0, 0], [0.5, height, 0]]]) * scale
    assert check(sliver)["degenerate"] == degenerate


def test_triangles_at_one_point_are_degenerate_and_weld_to_one_vertex():
    result = check(np.full((4, 3, 3), 2.5))
    assert result["degenerate"] == 4 and result["area"] == 0.0
    # the one self-edge of the single vertex is used 12 times
    assert (result["open_edges"], result["nonmanifold_edges"]) == (0, 1)


def test_the_volume_of_a_closed_surface_does_not_depend_on_where_it_is():
    assert check(CUBE + [1e3, -2e3, 5e2])["volume"] == pytest.approx(1.0, rel=1e-9)


@pytest.mark.parametrize("triangles, message", [
    (np.zeros((0, 3, 3)), "no triangles"),
    (np.zeros((4, 9)), r"\(n, 3, 3\) array"),
    ([[["x", 0, 0], [0, 0, 0], [0, 0, 0]]], "could not convert"),
    (np.where(np.arange(108).reshape(12, 3, 3) == 50, np.inf, CUBE), "triangle 6 has a coordinate"),
])
def test_what_is_no_surface_is_refused(triangles, message):
    with pytest.raises(ValueError, match=message):
        check(triangles)


@pytest.mark.parametrize("kind", ["fifo", "link to /dev/zero"])
def test_a_pipe_or_a_device_is_refused_without_waiting_or_reading(tmp_path, kind):
    from qorvane import _atomic
    path = str(tmp_path / "s.stl")
    if kind == "fifo":
        os.mkfifo(path)
    else:
        os.symlink("/dev/zero", path)
    with pytest.raises(_atomic.NotRegularFile, match="s.stl is not a regular file$"):
        read_stl(path)  # a pipe without a writer must not block, a device not fill memory
    with pytest.raises(_atomic.NotRegularFile, match="s.stl is not a regular file; nothing was"):
        write_stl(path, CUBE)  # a pipe without a reader must not block either
    assert os.listdir(tmp_path) == ["s.stl"]


def test_a_failed_write_keeps_the_previous_file(tmp_path):
    # a file-size limit stands for a full disk: the write fails part-way
    import subprocess
    import sys
    path = tmp_path / "s.stl"
    path.write_bytes(b"previous")
    code = ("import resource, signal, sys\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))\n"
            "import numpy as np\n"
            "from qorvane.stl import write_stl\n"
            "try:\n"
            "    write_stl(sys.argv[1], np.zeros((100, 3, 3)))\n"
            "except OSError as e:\n"
            "    sys.exit(0 if e.filename == sys.argv[1] else 2)\n"
            "sys.exit(1)\n")
    run = subprocess.run([sys.executable, "-c", code, str(path)],
                         cwd=pathlib.Path(__file__).parent.parent)
    assert run.returncode == 0
    assert path.read_bytes() == b"previous" and os.listdir(tmp_path) == ["s.stl"]
