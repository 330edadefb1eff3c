"""MSH 2.2 physical-group regrouping and the CAD file probe, without Gmsh (the
probe's runs are faked)."""

import os
import re
import subprocess

import numpy as np
import pytest

from qorvane import _atomic, _gmshcompat, geometry, stl
from qorvane.geometry import cad_info, regroup_msh

HEAD = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n"
NODES = "$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n$EndNodes\n"


def msh(names, elements, head=HEAD, nodes=NODES, tail=""):
    return (head + "$PhysicalNames\n" + "\n".join([str(len(names))] + names) + "\n$EndPhysicalNames\n"
            + nodes + "$Elements\n" + "\n".join([str(len(elements))] + elements) + "\n$EndElements\n"
            + tail)


# the worked example: a tetrahedron in volume 1, one triangle on each of surfaces 1, 2, 3
EXAMPLE = msh(['3 1 "domain"', '2 2 "face_1"', '2 3 "face_2"', '2 4 "face_3"'],
              ["1 4 2 1 1 1 2 3 4", "2 2 2 2 1 1 2 3", "3 2  2  3 2 1 2 4", "4 2 2 4 3 1 3 4"])


def write(tmp_path, text, name="in.msh"):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def blocks(text):
    names = text.split("$PhysicalNames\n")[1].split("$EndPhysicalNames")[0].splitlines()
    elements = text.split("$Elements\n")[1].split("$EndElements")[0].splitlines()
    return names, elements


def test_worked_example_and_its_second_call(tmp_path):
    src, dst = write(tmp_path, EXAMPLE), str(tmp_path / "out.msh")
    assert regroup_msh(src, dst, {"inlet": [1, 2]}, 3) == ["domain", "face_3", "inlet"]
    text = open(dst).read()
    assert text.startswith(HEAD) and NODES in text
    names, elements = blocks(text)
    assert names == ["3", '3 1 "domain"', '2 4 "face_3"', '2 5 "inlet"']
    assert elements == ["4", "1 4 2 1 1 1 2 3 4", "2 2 2 5 1 1 2 3", "3 2 2 5 2 1 2 4", "4 2 2 4 3 1 3 4"]
    import meshio

    def cells(m, name):
        tag = m.field_data[name][0]
        return {tuple(c) for b, phys in zip(m.cells, m.cell_data["gmsh:physical"]) for c in b.data[phys == tag]}

    old, new = meshio.read(src), meshio.read(dst)
    assert cells(new, "inlet") == cells(old, "face_1") | cells(old, "face_2")
    assert cells(new, "face_3") == cells(old, "face_3") and cells(new, "domain") == cells(old, "domain")
    again = str(tmp_path / "again.msh")
    assert regroup_msh(dst, again, {"inlet": [3]}, 3) == ["domain", "inlet"]
    names, elements = blocks(open(again).read())
    assert names == ["2", '3 1 "domain"', '2 5 "inlet"'] and elements[-1] == "4 2 2 5 3 1 3 4"
    assert open(src).read() == EXAMPLE


def test_empty_groups_recount_sort_quote_and_drop_unused_names(tmp_path):
    text = msh(['2 4 face_3', '3 1 "domain"', '2 9 "never used"', '2 2 "face_1"'],
               ["1 4 2 1 1 1 2 3 4", "2 2 2 2 1 1 2 3", "3 2 2 4 3  1 3 4"])
    dst = str(tmp_path / "out.msh")
    assert regroup_msh(write(tmp_path, text), dst, {}, 3) == ["domain", "face_1", "face_3"]
    names, elements = blocks(open(dst).read())
    assert names == ["3", '3 1 "domain"', '2 2 "face_1"', '2 4 "face_3"']
    assert elements == blocks(text)[1]          # unmoved lines keep their spacing


def test_existing_names_new_tags_and_empty_face_lists(tmp_path):
    text = msh(['3 1 "domain"', '2 2 "face_1"', '2 3 "face_2"', '3 4 "wall"', '2 6 "face_3"', '2 7 "inlet"'],
               ["1 4 2 1 1 1 2 3 4", "2 2 2 2 1 1 2 3", "3 2 2 3 2 1 2 4", "4 2 2 6 3 1 3 4",
                "5 2 2 7 8 2 3 4"])
    dst = str(tmp_path / "out.msh")
    # wall exists only as a volume group: a new surface group; inlet exists: it takes face 1;
    # empty takes a tag (9 after wall's 8) but is written nowhere; out takes 10
    result = regroup_msh(write(tmp_path, text), dst, {"wall": [2], "empty": [], "inlet": [-1], "out": ["3"]}, 3)
    assert result == ["domain", "inlet", "wall", "out"]
    names, elements = blocks(open(dst).read())
    assert names == ["4", '3 1 "domain"', '2 7 "inlet"', '2 8 "wall"', '2 10 "out"']
    assert elements[2:5] == ["2 2 2 7 1 1 2 3", "3 2 2 8 2 1 2 4", "4 2 2 10 3 1 3 4"]


def test_later_names_take_a_shared_face_and_lines_of_several_groups_all_move(tmp_path):
    text = msh(['1 1 "face_5"', '1 2 "edge"', '2 3 "domain"'],
               ["1 1 2 1 5 1 2", "2 1 2 2 5 1 2", "3 8 3 1 5 9 1 2 3", "4 2 2 3 5 1 2 3", "5 1 1 1 1 2"])
    dst = str(tmp_path / "out.msh")
    # the one-tag line keeps face_5 in use; "a" (tag 4) loses face 5 to "b" (tag 5)
    assert regroup_msh(write(tmp_path, text), dst, {"a": [5], "b": [5.7]}, 2) == ["face_5", "domain", "b"]
    _, elements = blocks(open(dst).read())
    # a triangle of surface 5 is not a boundary element of a 2D mesh; one tag is too few
    assert elements[1:] == ["1 1 2 5 5 1 2", "2 1 2 5 5 1 2", "3 8 3 5 5 9 1 2 3", "4 2 2 3 5 1 2 3",
                            "5 1 1 1 1 2"]


def test_names_blocks_without_entries_start_tags_at_one(tmp_path):
    for names in ("$PhysicalNames\n0\n$EndPhysicalNames\n", "$PhysicalNames\n$EndPhysicalNames\n"):
        text = HEAD + names + NODES + "$Elements\n1\n1 2 2 0 4 1 2 3\n$EndElements\n"
        dst = str(tmp_path / "out.msh")
        assert regroup_msh(write(tmp_path, text), dst, {"top": [4]}, 3) == ["top"]
        assert blocks(open(dst).read()) == (["1", '2 1 "top"'], ["1", "1 2 2 1 4 1 2 3"])


def test_crlf_source_is_read(tmp_path):
    src = tmp_path / "crlf.msh"
    src.write_bytes(EXAMPLE.replace("\n", "\r\n").encode())
    dst = str(tmp_path / "out.msh")
    assert regroup_msh(str(src), dst, {"inlet": [1, 2]}, 3) == ["domain", "face_3", "inlet"]
    assert os.linesep.encode() in open(dst, "rb").read()


@pytest.mark.parametrize("text", [
    EXAMPLE.rstrip("\n"),                                          # no line end after $EndElements
    EXAMPLE.replace("$EndPhysicalNames\n", "$EndPhysicalNames \n"),  # a blank before the line end
    HEAD + NODES + "$Elements\n0\n$EndElements\n",                 # no names block
])
def test_files_that_are_not_msh22_with_names(tmp_path, text):
    src = write(tmp_path, text)
    dst = tmp_path / "out.msh"
    with pytest.raises(ValueError) as e:
        regroup_msh(src, str(dst), {}, 3)
    assert str(e.value) == f"{src} is not an ASCII MSH 2.2 file with physical names"
    assert isinstance(e.value.__cause__, ValueError) and not dst.exists()


def test_names_block_after_the_elements_is_refused(tmp_path):
    text = HEAD + NODES + "$Elements\n0\n$EndElements\n$PhysicalNames\n0\n$EndPhysicalNames\n"
    with pytest.raises(ValueError, match="is not an ASCII MSH 2.2 file with physical names$"):
        regroup_msh(write(tmp_path, text), str(tmp_path / "out.msh"), {}, 3)


@pytest.mark.parametrize("groups, dim, error, message", [
    ({"inlet": [7, 1, 3, 9]}, 3, ValueError, "face numbers not found in the mesh: 7, 9"),
    ({"inlet": [1]}, 2, ValueError, "face numbers not found in the mesh: 1"),   # no lines in 2D
    ({"in let": [1]}, 3, ValueError, "boundary names may contain letters, digits and underscores only"),
    ({"inlet": ["x"]}, 3, ValueError, None),
])
def test_refusals_write_nothing(tmp_path, groups, dim, error, message):
    dst = tmp_path / "out.msh"
    with pytest.raises(error) as e:
        regroup_msh(write(tmp_path, EXAMPLE), str(dst), groups, dim)
    if message:
        assert str(e.value) == message
    assert not dst.exists()


@pytest.mark.parametrize("names, message", [
    # a name cut by a line break, an unclosed quote, a lone closing one
    (['3 1 "dom', 'ain"'], 'line 6: the physical name of group (3, 1) has a double quote at one end '
                           'only; write the whole name in double quotes on one line'),
    (['3 1 "domain'], 'line 6: the physical name of group (3, 1) has a double quote at one end '
                      'only; write the whole name in double quotes on one line'),
    (['2 2 "face_1"', '3 1 domain"'], 'line 7: the physical name of group (3, 1) has a double '
                                      'quote at one end only; write the whole name in double '
                                      'quotes on one line'),
    # control characters, and line breaks other than a line feed
    (['3 1 "do\x01main"'], "line 6: the physical name of group (3, 1) holds the control character "
                           "U+0001; rename the group without it"),
    (['3 1 "do\x0bmain"'], "line 6: the physical name of group (3, 1) holds the control character "
                           "U+000B; rename the group without it"),
    (['3 1 "do\u2028main"'], "line 6: the physical name of group (3, 1) holds the control "
                             "character U+2028; rename the group without it"),
])
def test_names_that_are_cut_or_hold_control_characters_are_refused(tmp_path, names, message):
    # such a name was read short ("dom") or written back with its control character
    src = write(tmp_path, msh(names, ["1 4 2 1 1 1 2 3 4"]))
    dst = tmp_path / "out.msh"
    with pytest.raises(ValueError) as e:
        regroup_msh(src, str(dst), {}, 3)
    assert str(e.value) == f"{src} {message}"
    assert not dst.exists()


@pytest.mark.parametrize("names, elements, error", [
    (['3 1'], ["1 4 2 1 1 1 2 3 4"], ValueError),
    (['x 1 "a"'], ["1 4 2 1 1 1 2 3 4"], ValueError),
    (['3 1 "domain"'], ["1 4"], IndexError),
    (['3 1 "domain"'], ["1 4 x 1 1 1 2 3 4"], ValueError),
])
def test_malformed_blocks(tmp_path, names, elements, error):
    with pytest.raises(error):
        regroup_msh(write(tmp_path, msh(names, elements)), str(tmp_path / "out.msh"), {}, 3)


def test_missing_source_passes_the_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        regroup_msh(str(tmp_path / "none.msh"), str(tmp_path / "out.msh"), {}, 3)


def test_a_failed_write_over_the_source_keeps_the_only_mesh(tmp_path, monkeypatch):
    src = write(tmp_path, EXAMPLE)
    real = os.replace

    def broken(a, b):
        raise OSError("disk full")

    monkeypatch.setattr(_atomic.os, "replace", broken)
    with pytest.raises(OSError, match="disk full"):
        regroup_msh(src, src, {"inlet": [1, 2]}, 3)
    monkeypatch.setattr(_atomic.os, "replace", real)
    assert open(src).read() == EXAMPLE and os.listdir(tmp_path) == ["in.msh"]
    assert regroup_msh(src, src, {"inlet": [1, 2]}, 3) == ["domain", "face_3", "inlet"]
    assert blocks(open(src).read())[0][-1] == '2 5 "inlet"'


def test_script_group_names_become_the_users_names_again(tmp_path):
    # a large file: only the names block changes, every other byte is copied as it was
    nodes = "$Nodes\n4\n" + "".join(f"{i} 0 0 0\n" for i in range(1, 5)) + "$EndNodes\n"
    tail = "$NodeData\n" + "x" * 300000 + "\n$EndNodeData\n"
    text = msh(['3 1 "domain"', '2 2 "name_1"', '2 3 "name_10"', '2 4 "face_3"'],
               ["1 4 2 1 1 1 2 3 4", "2 2 2 2 1 1 2 3"], nodes=nodes, tail=tail)
    path = write(tmp_path, text)
    os.chmod(path, 0o640)
    long = "EndIf" * 2000
    geometry._rename_groups(path, {"name_1": "EndIf", "name_10": long, "name_2": "x"})
    out = open(path).read()
    assert blocks(out)[0] == ["4", '3 1 "domain"', '2 2 "EndIf"', f'2 3 "{long}"', '2 4 "face_3"']
    assert out.replace('"EndIf"', '"name_1"').replace(long, "name_10") == text
    assert os.listdir(tmp_path) == ["in.msh"] and os.stat(path).st_mode & 0o777 == 0o640
    plain = write(tmp_path, HEAD + NODES, "plain.msh")
    geometry._rename_groups(plain, {"name_1": "wall"})
    assert open(plain).read() == HEAD + NODES


# ---- CAD file probe: STL branch ------------------------------------------------------------

CORNERS = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]],
                   float)
FACES = [(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7), (0, 1, 5), (0, 5, 4), (1, 2, 6), (1, 6, 5), (2, 3, 7),
         (2, 7, 6), (3, 0, 4), (3, 4, 7)]


@pytest.mark.parametrize("name, drop, units, scale, volumes, size", [
    ("cube.stl", 0, "auto", 1.0, 1, 1.0),
    ("cube.STL", 0, "mm", 2, 1, 0.002),
    ("cube.Stl", 1, "in", 1, 0, 0.0254),
])
def test_stl_probe(tmp_path, monkeypatch, name, drop, units, scale, volumes, size):
    monkeypatch.setattr(geometry, "gmsh_command", lambda: pytest.fail("STL needs no gmsh"))
    path = tmp_path / name
    stl.write_stl(str(path), CORNERS[np.array(FACES[drop:])])
    info = cad_info(str(path), units=units, heal=False, scale=scale)
    assert list(info) == ["volumes", "surfaces", "curves", "lo", "hi", "stl"]
    assert (info["volumes"], info["surfaces"], info["curves"]) == (volumes, 12 - drop, 0)
    assert info["lo"] == [0.0, 0.0, 0.0] and info["hi"] == pytest.approx([size] * 3)
    assert all(type(x) is float for x in info["lo"] + info["hi"])
    assert info["stl"]["watertight"] == (drop == 0) and info["stl"]["open_edges"] == 3 * drop
    assert os.listdir(tmp_path) == [name]


def test_stl_probe_with_an_unknown_unit_fails_on_the_lookup(tmp_path):
    path = tmp_path / "cube.stl"
    stl.write_stl(str(path), CORNERS[np.array(FACES)])
    with pytest.raises(KeyError):
        cad_info(str(path), units="km")


# ---- CAD file probe: CAD branch with a faked run ---------------------------------------------

class FakeProbe:
    def __init__(self, out="", err="", returncode=1):
        self.out, self.err, self.calls, self.returncode = out, err, [], returncode

    def __call__(self, cmd, cwd, timeout=None):
        geo = open(os.path.join(cwd, "info.geo")).read()
        self.calls.append({"cmd": cmd, "files": sorted(os.listdir(cwd)), "geo": geo,
                           "prefix": os.path.basename(cwd)})
        # "{mark}" in the output stands for the mark the run's script prints
        mark = re.search(r'Printf\("(\S+) counts ', geo).group(1)
        self.calls[-1]["mark"] = mark
        return subprocess.CompletedProcess(cmd, self.returncode, self.out.replace("{mark}", mark),
                                           self.err.replace("{mark}", mark))


@pytest.fixture
def probe(tmp_path, monkeypatch):
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(geometry.tempfile, "tempdir", str(temp))
    monkeypatch.setattr(geometry, "gmsh_command", lambda: ["gmsh"])
    monkeypatch.setattr(_gmshcompat, "capabilities", lambda cmd, run: {"brp_import": False})
    part = tmp_path / "bracket.step"
    part.write_bytes(b"ISO-10303-21;\nEND-ISO-10303-21;\n")

    def make(out="", err="", returncode=1):
        fake = FakeProbe(out, err, returncode)
        monkeypatch.setattr(geometry, "_run", fake)
        return fake

    make.part, make.temp = part, temp
    return make


def test_probe_script_and_parse(probe):
    fake = probe(out="Info : x\n{mark} counts 2 11 24\n{mark} box 0 0 0 1 1 1\n",
                 err="{mark} box -1 0.5 0 0.5 2 3e-3\n")
    info = cad_info(str(probe.part))
    assert info == {"volumes": 2, "surfaces": 11, "curves": 24, "lo": [-1.0, 0.0, 0.0], "hi": [1.0, 2.0, 1.0]}
    call = fake.calls[0]
    assert call["cmd"] == ["gmsh", "info.geo", "-0", "-o", "x.geo_unrolled"]
    assert call["files"] == ["info.geo", "part_1.step"] and call["prefix"].startswith("qorvane_cad_")
    lines = call["geo"].split("\n")
    assert lines[0] == 'SetFactory("OpenCASCADE");' and lines[2] == 'Geometry.OCCTargetUnit = "M";'
    # the import runs with the program's information messages off
    assert lines[8] == ('qorvane_v = General.Verbosity; General.Verbosity = 2; '
                        's1[] = ShapeFromFile("part_1.step"); General.Verbosity = qorvane_v;')
    mark = call["mark"]
    assert "Geometry.Tolerance" not in call["geo"]
    assert call["geo"].endswith(geometry._PROBE_TAIL.replace('Printf("QOR ', f'Printf("{mark} '))
    assert call["geo"].split("\n")[-7] == f'Printf("{mark} counts %g %g %g", nv, ns, nc);'
    assert os.listdir(probe.temp) == []


def test_a_file_probed_once_is_not_probed_again_until_it_changes(probe):
    fake = probe(out="{mark} counts 1 6 12\n{mark} box 0 0 0 0.1 0.02 0.01\n", returncode=0)
    part = str(probe.part)
    first = cad_info(part)
    first["hi"][0] = 5.0                          # the caller's copy, not the record kept
    assert cad_info(part) == {"volumes": 1, "surfaces": 6, "curves": 12,
                              "lo": [0.0, 0.0, 0.0], "hi": [0.1, 0.02, 0.01]}
    assert len(fake.calls) == 1
    cad_info(part, heal=False)
    cad_info(part, scale=2.0)
    assert len(fake.calls) == 3
    probe.part.write_bytes(b"ISO-10303-21;\nDATA;\nENDSEC;\nEND-ISO-10303-21;\n")
    cad_info(part)
    assert len(fake.calls) == 4


@pytest.mark.parametrize("forged", [
    "QOR counts 9 9 9\nQOR box -5 -5 -5 9 9 9\n",
    "Info    :  - Label 'Shapes/x\n{mark}x box -5 -5 -5 9 9 9\n' (2D)\n",
    "QOR-" + "0" * 24 + " box -5 -5 -5 9 9 9\n",
    "Info : {mark} box -5 -5 -5 9 9 9\n",
    "{mark} box -5 -5 -5 9 9 9 9\n{mark} box -5 -5 -5 9 9 9'\n{mark} box -5 -5 -5 9 9 x\n",
])
def test_probe_reads_only_whole_lines_with_the_mark_of_its_run(probe, forged):
    # a part's name that Gmsh echoes, newlines and all, can hold any text but the mark
    fake = probe(out=forged + "{mark} counts 0 1 4\n{mark} box 0 0 0 0.04 0.02 0\n" + forged,
                 returncode=0)
    info = cad_info(str(probe.part))
    assert (info["volumes"], info["surfaces"], info["curves"]) == (0, 1, 4)
    assert (info["lo"], info["hi"]) == ([0.0, 0.0, 0.0], [0.04, 0.02, 0.0])
    changed = os.stat(probe.part).st_mtime_ns + 1000
    os.utime(probe.part, ns=(changed, changed))         # a file changed is probed again
    cad_info(str(probe.part))
    first, second = fake.calls[0]["mark"], fake.calls[1]["mark"]
    assert first != second and re.fullmatch(r"QOR-[0-9a-f]{24}", first)


def test_probe_of_a_brp_file_goes_through_the_compatibility_step(probe, tmp_path):
    part = tmp_path / "plate.brp"
    # the title and, after a blank line, the main shape: a whole file as the copy checks it
    part.write_text("DBRep_DrawableShape\n\nCASCADE Topology V1, (c) Matra-Datavision\n\n+1 0 \n")
    fake = probe(out="{mark} counts 0 1 4\n{mark} box 0 0 0 0.04 0.02 0\n")
    info = cad_info(str(part), units="mm", scale=2)
    assert (info["volumes"], info["lo"], info["hi"]) == (0, [0.0, 0.0, 0.0], [0.04, 0.02, 0.0])
    assert fake.calls[0]["files"] == ["info.geo", "part_1.brep"]
    assert 'ShapeFromFile("part_1.brep")' in fake.calls[0]["geo"]
    assert "Dilate {{0, 0, 0}, {0.002, 0.002, 0.002}} { Volume{s1[]}; }" in fake.calls[0]["geo"]


@pytest.mark.parametrize("out, message", [
    ("a\nError : one\nb\nError : two\n", "could not read bracket.step:\nError : one\nError : two"),
    ("".join(f"line {i}\n" for i in range(12)),
     "could not read bracket.step:\n" + "\n".join(f"line {i}" for i in range(2, 12))),
    ("", "could not read bracket.step:\n"),
    ("{mark} counts 0 0 0\n", "bracket.step contains no solids or faces"),
])
def test_probe_output_that_cannot_be_read(probe, out, message):
    probe(out=out)
    with pytest.raises(RuntimeError) as e:
        cad_info(str(probe.part))
    assert str(e.value) == message
    assert os.listdir(probe.temp) == []


def test_a_probe_that_gmsh_breaks_down_on_says_so_in_a_sentence(probe):
    # a BREP file of another format makes Gmsh 4.8 crash while healing, after its Info lines
    probe(out="Info    : Reading 'info.geo'...\nInfo    : Healing shapes\n", returncode=-11)
    with pytest.raises(RuntimeError) as e:
        cad_info(str(probe.part))
    assert str(e.value) == ("could not read bracket.step: Gmsh broke down reading it; the file "
                            "is damaged or of another format than its extension says")


PLATE = _gmshcompat._IGES_PLATE


@pytest.mark.parametrize("content, read", [
    (bytes(range(256)) * 8, False),
    (b"ISO-10303-21;\nHEADER;\nENDSEC;\nEND-ISO-10303-21;\n", False),
    ("".join(PLATE.splitlines(True)[:5]).encode(), False),      # cut short
    (PLATE[1:].encode(), False),                                 # first line not whole
    (PLATE.encode(), True),
    (PLATE.replace("\n", "\r\n").encode() + b"\x1a", True),  # DOS line ends, an end mark
])
def test_an_iges_file_is_probed_only_when_framed_as_one(probe, tmp_path, content, read):
    part = tmp_path / "bracket.igs"
    part.write_bytes(content)
    fake = probe(out="{mark} counts 0 1 4\n{mark} box 0 0 0 0.04 0.02 0\n", returncode=0)
    if read:
        assert cad_info(str(part))["hi"] == [0.04, 0.02, 0.0] and len(fake.calls) == 1
        return
    with pytest.raises(RuntimeError) as e:
        cad_info(str(part))
    assert str(e.value) == ("could not read bracket.igs: it is not a readable IGES file (its start "
                            "or terminate section is missing); the file is damaged, cut short or "
                            "of another format than its extension says")
    assert fake.calls == [] and os.listdir(probe.temp) == []


@pytest.mark.parametrize("content, framed", [
    (b"ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n#1 = CARTESIAN_POINT('',(0.,0.,0.));\n", False),
    (b"solid part\nendsolid part\n", False),
    (b"\xef\xbb\xbf  ISO-10303-21;\nDATA;\nENDSEC;\nEND-ISO-10303-21;\r\n", True),
])
def test_a_step_file_that_gives_nothing_says_whether_it_is_one(probe, tmp_path, content, framed):
    part = tmp_path / "bracket.stp"
    part.write_bytes(content)
    probe(out="{mark} counts 0 0 0\n", returncode=0)
    with pytest.raises(RuntimeError) as e:
        cad_info(str(part))
    assert str(e.value) == ("bracket.stp contains no solids or faces" if framed else
                            "could not read bracket.stp: it is not a readable STEP file (it does "
                            "not begin with ISO-10303-21; or not end with END-ISO-10303-21;); the "
                            "file is damaged, cut short or of another format than its extension "
                            "says")


@pytest.mark.parametrize("kind, error, message", [
    ("empty", ValueError, "^part.step is empty: it holds no shapes$"),
    ("folder", _atomic.NotRegularFile, "part.step is not a regular file$"),
    ("fifo", _atomic.NotRegularFile, "part.step is not a regular file$"),
])
def test_import_cad_refuses_what_is_not_a_cad_file_before_gmsh_runs(tmp_path, kind, error,
                                                                     message):
    part = tmp_path / "part.step"
    {"empty": part.touch, "folder": part.mkdir, "fifo": lambda: os.mkfifo(part)}[kind]()
    with pytest.raises(error, match=message):
        geometry.Geometry(3).import_cad(str(part))


def test_probe_folder_goes_also_when_the_run_fails(probe, monkeypatch):
    def boom(cmd, cwd, timeout=None):
        raise OSError("cannot start")

    probe()
    monkeypatch.setattr(geometry, "_run", boom)
    with pytest.raises(OSError, match="cannot start"):
        cad_info(str(probe.part))
    assert os.listdir(probe.temp) == []


def test_probe_looks_for_gmsh_first_and_refuses_through_import_cad(probe, monkeypatch, tmp_path):
    probe()
    with pytest.raises(ValueError, match="^unsupported CAD file type '.obj'"):
        cad_info(str(tmp_path / "x.obj"))
    with pytest.raises(ValueError, match="^STEP and IGES files carry their own unit"):
        cad_info(str(probe.part), units="mm")
    monkeypatch.setattr(geometry, "gmsh_command", lambda: None)
    with pytest.raises(RuntimeError) as e:
        cad_info(str(tmp_path / "missing.obj"))
    assert str(e.value) == "the gmsh program was not found: python -m pip install gmsh"
    assert os.listdir(probe.temp) == []
