"""The compatibility step between the written script and an installed Gmsh,
driven by fake capability records and a fake runner."""

import json
import os
import subprocess
import sys

import pytest

from qorvane import _gmshcompat as compat
from qorvane.geometry import Geometry

MODERN = {name: True for name in compat.CHECKS}
OLD = {"version": "4.8.4", "newcl": False, "sampling": False, "crossfield_option": True,
       "quad_frontal": False, "optimize_netgen": False, "frontal_3d": False, "oneline_for": False,
       "brp_import": False, "iges_unit": False, "circle_disk": False, "union_unify": False}


@pytest.fixture(autouse=True)
def cache(tmp_path, monkeypatch):
    """The user's cache folder of every test here: a fresh one."""
    folder = tmp_path / "cache"
    monkeypatch.setenv("XDG_CACHE_HOME", str(folder))
    return folder / "qorvane"


def sample_2d(element="quad4"):
    g = Geometry()
    g.polygon([(0, 0), (1, 0), (0, 1)])
    g.name_boundary("wall", x=0)
    return g.script(0.1, element, refine={"wall": (0.01, 0.1)})


def sample_3d(algorithm="frontal"):
    g = Geometry(3)
    g.box(0, 0, 0, 1, 1, 1)
    g.local_size("points", [1], 0.01)
    return g.script(0.1, "tet4", algorithm=algorithm)


@pytest.mark.parametrize("text", [sample_2d(), sample_2d("quad_dominant"), sample_3d(), sample_3d("hxt")])
def test_modern_program_gets_the_script_unchanged(text):
    assert compat.adapt(text, MODERN) == text
    assert compat.adapt(text, {}) == text


@pytest.mark.parametrize("flag, before, after", [
    ("newcl", "k = newcl; Curve Loop(k) = {s1c[]};", "k = newll; Curve Loop(k) = {s1c[]};"),
    ("sampling", "Field[12].Sampling = 200;", "Field[12].NumPointsPerCurve = 200;"),
    ("sampling", "Field[cz_f].Sampling = Ceil(2 * czl~{cz_k} / cz_s) + 2;",
     "Field[cz_f].NumPointsPerCurve = Ceil(2 * czl~{cz_k} / cz_s) + 2;"),
    ("quad_frontal", "Mesh.RecombineAll = 1; Mesh.Algorithm = 8; Mesh.RecombinationAlgorithm = 1;",
     "Mesh.RecombineAll = 1; Mesh.CrossFieldClosestPoint = 0; Mesh.Algorithm = 8; Mesh.RecombinationAlgorithm = 1;"),
    ("optimize_netgen", "Mesh.Optimize = 1; Mesh.OptimizeNetgen = 1;", "Mesh.Optimize = 1;"),
])
def test_each_flag_rewrites_only_its_statement(flag, before, after):
    text = "x = 1;\n" + before + "\nMesh.Algorithm3D = 4; y = newclx;\n"
    assert compat.adapt(text, dict(MODERN, **{flag: False})) == "x = 1;\n" + after + "\nMesh.Algorithm3D = 4; y = newclx;\n"


def test_frontal_3d_becomes_hxt_with_a_note():
    text = sample_3d()
    out = compat.adapt(text, dict(MODERN, frontal_3d=False))
    assert "Mesh.Algorithm3D = 10;" in out and "Mesh.Algorithm3D = 4;" not in out
    assert out.endswith('Printf("QORVANE note: this Gmsh has no 3D frontal mesher (it needs Netgen); '
                        'the HXT mesher was used instead.");\n')
    assert compat.adapt(sample_3d("delaunay"), dict(MODERN, frontal_3d=False)) == sample_3d("delaunay")


def test_cross_field_option_only_where_known():
    text = sample_2d()
    assert compat.adapt(text, dict(MODERN, quad_frontal=False, crossfield_option=False)) == text
    once = compat.adapt(text, dict(MODERN, quad_frontal=False))
    assert compat.adapt(once, dict(MODERN, quad_frontal=False)) == once
    assert once.count("Mesh.CrossFieldClosestPoint = 0;") == 1


def test_old_record_rewrites_everything_it_must():
    out = compat.adapt(sample_2d() + sample_3d(), OLD)
    for gone in ("newcl", ".Sampling", "OptimizeNetgen", "Algorithm3D = 4;"):
        assert gone not in out
    assert "Mesh.CrossFieldClosestPoint = 0; Mesh.Algorithm = 8;" in out


class FakeRun:
    """Stands in for geometry._run: a check passes unless its script holds a
    statement the fake program refuses."""

    def __init__(self, refuses=(), crash=False):
        self.refuses, self.crash, self.calls = refuses, crash, []

    def __call__(self, cmd, cwd, timeout=None):
        self.calls.append(cmd)
        if self.crash:
            raise OSError("no such program")
        name = cmd[-6] if cmd[-1] == "msh22" else cmd[-3]
        text = open(os.path.join(cwd, name)).read()
        bad = any(word in text for word in self.refuses)
        if not bad:
            open(os.path.join(cwd, name[:-4] + ".msh"), "w").close()
        out = "QOR version 9.9.9\n" if "General.Version" in text else ""
        return subprocess.CompletedProcess(cmd, 0, out, "Error : no\n" if bad else "")


def test_probe_reads_what_the_program_refuses(tmp_path):
    exe = tmp_path / "gmsh"
    exe.write_text("")
    run = FakeRun(refuses=("newcl", "Sampling"))
    caps = compat.probe([str(exe)], run)
    assert caps == {"version": "9.9.9", "newcl": False, "sampling": False, "crossfield_option": True,
                    "quad_frontal": True, "optimize_netgen": True, "frontal_3d": True, "oneline_for": True,
                    "brp_import": True, "iges_unit": True, "circle_disk": True,
                    "union_unify": True}
    assert [str(exe), "newcl.geo", "-2", "-o", "newcl.msh", "-format", "msh22"] in run.calls


def test_probe_through_the_driver_uses_its_command_line(tmp_path):
    driver = tmp_path / "_mapworker.py"
    driver.write_text("")
    run = FakeRun()
    compat.probe(["python", str(driver)], run)
    assert ["python", str(driver), "frontal_3d.geo", "frontal_3d.msh", '{"dim": 3}'] in run.calls


def test_program_that_does_not_run_is_not_rewritten(tmp_path):
    caps = compat.probe([str(tmp_path / "missing")], FakeRun(crash=True))
    assert caps["version"] is None and all(caps[name] for name in compat.CHECKS)


def test_probe_cached_per_program_and_refreshed_when_replaced(tmp_path, monkeypatch):
    monkeypatch.setattr(compat, "_cache", {})
    a, b = tmp_path / "a", tmp_path / "b"
    a.write_text("1")
    b.write_text("1")
    run = FakeRun()
    compat.capabilities([str(a)], run)
    n = len(run.calls)
    compat.capabilities([str(a)], run)
    assert len(run.calls) == n
    compat.capabilities([str(b)], run)
    assert len(run.calls) == 2 * n
    os.utime(a, ns=(1, 1))
    compat.capabilities([str(a)], run)
    assert len(run.calls) == 3 * n


def test_string_literals_are_never_rewritten():
    text = ('Physical Curve("newcl") = {n_newcl[]};\n'
            'If (#x[] == 0) Error("Mesh.Algorithm = 8; Field[1].Sampling = 2; newcl"); EndIf\n'
            'k = newcl; Field[1].Sampling = 3; Mesh.Algorithm3D = 4;\n')
    out = compat.adapt(text, OLD)
    assert out.splitlines()[:3] == [
        'Physical Curve("newcl") = {n_newcl[]};',
        'If (#x[] == 0) Error("Mesh.Algorithm = 8; Field[1].Sampling = 2; newcl"); EndIf',
        'k = newll; Field[1].NumPointsPerCurve = 3; Mesh.Algorithm3D = 10;']


def test_a_run_imports_with_the_information_messages_off():
    # Gmsh tells the names of imported parts in information lines, which a file can fill
    text = ('s1[] = ShapeFromFile("part_1.brp");\nBox(1) = {0, 0, 0, 1, 1, 1};\n'
            'x[] = ShapeFromFile("part_2.step"); Printf("done");\n')
    quiet = "qorvane_v = General.Verbosity; General.Verbosity = 2; %s General.Verbosity = qorvane_v;"
    out = compat.for_run(text, dict(MODERN, brp_import=False))
    assert out == (quiet % 's1[] = ShapeFromFile("part_1.brep");' + "\nBox(1) = {0, 0, 0, 1, 1, 1};\n"
                   + quiet % 'x[] = ShapeFromFile("part_2.step");' + ' Printf("done");\n')
    assert compat.for_run("Box(1) = {0, 0, 0, 1, 1, 1};\n", MODERN) == "Box(1) = {0, 0, 0, 1, 1, 1};\n"


def test_brp_imports_are_read_as_brep_where_the_program_wants_it(tmp_path):
    text = ('s1[] = ShapeFromFile("part_1.brp");\n'
            'Error("part_1.brp"); s2[] = ShapeFromFile("part_2.step"); s3[] = ShapeFromFile("part_3.brep");\n')
    out = compat.adapt(text, dict(MODERN, brp_import=False))
    assert out == text.replace('ShapeFromFile("part_1.brp")', 'ShapeFromFile("part_1.brep")')
    assert compat.adapt(text, MODERN) == text
    assets = {"part_1.brp": ("copy", "a"), "part_2.step": ("copy", "b"), "surface.stl": ("stl", None)}
    for name in assets:
        (tmp_path / name).write_text(name)
    compat.rename_assets(str(tmp_path), assets, MODERN)
    assert sorted(os.listdir(tmp_path)) == ["part_1.brp", "part_2.step", "surface.stl"]
    compat.rename_assets(str(tmp_path), assets, dict(MODERN, brp_import=False))
    assert sorted(os.listdir(tmp_path)) == ["part_1.brep", "part_2.step", "surface.stl"]
    assert (tmp_path / "part_1.brep").read_text() == "part_1.brp"


def test_brp_check_reads_a_brep_file_beside_its_script(tmp_path):
    seen = {}

    def run(cmd, cwd, timeout=None):
        if cmd[1] == "brp_import.geo":
            seen["files"] = sorted(os.listdir(cwd))
            seen["brep"] = open(os.path.join(cwd, "probe.brp")).read()
        return FakeRun(refuses=("probe.brp",))(cmd, cwd)

    exe = tmp_path / "gmsh"
    exe.write_text("")
    assert compat.probe([str(exe)], run)["brp_import"] is False
    assert "brp_import.geo" in seen["files"] and seen["brep"].startswith("DBRep_DrawableShape\n")


def test_iges_imports_are_scaled_from_millimetres_where_the_unit_cannot_be_set(tmp_path):
    g = Geometry(3)
    for name in ("a.igs", "b.step", "c.IGES", "d.brep"):
        (tmp_path / name).write_text(compat._IGES_PLATE)
        g.import_cad(str(tmp_path / name), heal=name != "c.IGES")
    text = g.script(0.5)
    assert compat.adapt(text, MODERN) == text
    out = compat.adapt(text, dict(MODERN, iges_unit=False))
    heal = "".join(f"Geometry.{o} = {{0}};\n" for o in ("OCCFixDegenerated", "OCCFixSmallEdges",
                                                      "OCCFixSmallFaces", "OCCSewFaces",
                                                      "OCCMakeSolids"))
    # the healed IGES import, and its reading again without sewing, are both scaled
    unsewn = "Geometry.OCCSewFaces = 0;\n"
    for v, key, options, after in (("s1", "part_1.igs", heal.format(1), "s1_w[]"),
                                   ("s1", "part_1.igs", unsewn, "Geometry.OCCSewFaces = 1;")):
        was = (f'Geometry.OCCTargetUnit = "M";\n{options}{v}[] = ShapeFromFile("{key}");'
               f'\n{after}')
        assert text.count(was) == 1
        text = text.replace(was, f'Geometry.OCCTargetUnit = "";\n{options}'
                                 f'Geometry.OCCScaling = 0.001;\n{v}[] = ShapeFromFile("{key}");\n'
                                 f'Geometry.OCCScaling = 1;\n{after}')
    # the STEP import keeps its target unit (twice: healed, then unsewn), the BREP its own;
    # so does the IGES import after it, which OpenCASCADE reads in the STEP import's metres
    # (scaled from millimetres it came in a thousand times too small)
    kept = ('Geometry.OCCTargetUnit = "M";\n' + heal.format(0)
            + 's3[] = ShapeFromFile("part_3.iges");\nGeometry.OCCTarget')
    assert out == text and out.count('Geometry.OCCTargetUnit = "M";') == 3
    assert out.count(kept) == 1
    # a build's piece that follows a STEP import run before it keeps it as well
    alone = Geometry(2)
    alone.import_cad(str(tmp_path / "a.igs"))
    piece = alone.script(0.5)
    assert compat.adapt(piece, dict(MODERN, iges_unit=False), step_before=True) == piece
    assert compat.adapt(piece, dict(MODERN, iges_unit=False)) != piece


def test_iges_check_reads_a_plate_in_millimetres_beside_its_script(tmp_path):
    seen = {}

    def run(cmd, cwd, timeout=None):
        if cmd[1] == "iges_unit.geo":
            seen["iges"] = open(os.path.join(cwd, "probe.igs")).read()
        return FakeRun(refuses=("probe.igs",))(cmd, cwd)

    exe = tmp_path / "gmsh"
    exe.write_text("")
    assert compat.probe([str(exe)], run)["iges_unit"] is False
    lines = seen["iges"].splitlines()
    assert {len(line) for line in lines} == {80} and "".join(x[72] for x in lines) == "SGGDDPPT"
    assert "2HMM," in "".join(x[:72] for x in lines if x[72] == "G")


def test_loop_heads_end_their_line_where_a_one_line_loop_runs_once():
    g = Geometry(3)
    p = g.profile_rectangle(0, 0, 1, 1)
    g.extrude(p, (0, 0, 1))
    g.sweep(p, "w")
    g.chamfer(g.box(0, 0, 0, 1, 1, 1), [1], 0.1)
    text = g.script(0.5)
    out = compat.adapt(text, dict(MODERN, oneline_for=False))
    assert "s2[] = {}; For i In {0:#s1[]-1}\nex[] = Extrude {0.0, 0.0, 1.0}" in out
    assert "s3[] = {}; For i In {0:#s1[]-1}\nex[] = Extrude { Surface{s1[i]}; }" in out
    # heads that end their line already, and every other line, stay as written
    assert out.replace("-1}\nex[]", "-1} ex[]") == text
    assert compat.adapt(out, dict(MODERN, oneline_for=False)) == out


def _circle(tag, x, y, z, r):
    return (f"k = Max({tag}, newcl); ex[] = {{newp}}; Point(ex[0]) = {{{x} + {r}, {y}, {z}}}; "
            f"ex[] = Extrude {{{{0, 0, 1}}, {{{x}, {y}, {z}}}, 2*Pi}} {{ Point{{ex[0]}}; }}; "
            f"Curve Loop(k) = {{ex[1]}}; Plane Surface({tag}) = {{k}};")


@pytest.mark.parametrize("disk, circle", [
    ("Disk(t) = {0.0, 0.0, 0.0, 1.0, 1.0};", _circle("t", "0.0", "0.0", "0.0", "1.0")),
    ("Disk(t) = {-2.5, 3.0, 0.01, 0.25, 0.25};", _circle("t", "-2.5", "3.0", "0.01", "0.25")),
    ("Disk(7) = {1e-09, 0.0, 0.0, 1e-09, 1e-09};", _circle("7", "1e-09", "0.0", "0.0", "1e-09")),
    ("Disk(t) = {0.0, 0.0, 0.0, 1e+300, 1e+300};", _circle("t", "0.0", "0.0", "0.0", "1e+300")),
    # the same number written two ways
    ("Disk(t) = {0.0, 0.0, 0.0, 0.5, 5e-1};", _circle("t", "0.0", "0.0", "0.0", "0.5")),
    # unequal radii, the ellipse turned about its centre, radii Gmsh refuses, a tag function
    ("Disk(t) = {0.0, 0.0, 0.0, 2.0, 1.0};", None),
    ("Disk(t) = {1.0, 2.0, 0.0, 2.0, 1.0}; s1[] = {t}; Rotate {{0.0, 0.0, 1.0}, {1.0, 2.0, 0.0}, "
     "1.5707963267948966} { Surface{s1[]}; }", None),
    ("Disk(t) = {0.0, 0.0, 0.0, 0.0, 0.0};", None),
    ("Disk(t) = {0.0, 0.0, 0.0, -1.0, -1.0};", None),
    ("Disk(news) = {0.0, 0.0, 0.0, 1.0, 1.0};", None),
    ("Disk(k) = {0.0, 0.0, 0.0, 1.0, 1.0};", None),
    ("Disk(t) = {0.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0};", None),
], ids=["origin", "offset", "tiny", "huge", "two spellings", "unequal", "turned ellipse", "zero",
        "negative", "tag function", "scratch tag", "more numbers"])
def test_full_disks_become_circles_only_where_the_program_makes_ellipses(disk, circle):
    text = f"t = news; {disk} s2[] = {{t}};\n"
    old = dict(MODERN, circle_disk=False)
    assert compat.adapt(text, MODERN) == text
    assert compat.adapt(text, old) == (text if circle is None else
                                       f"t = news; {circle} s2[] = {{t}};\n")
    # where newcl is unknown too, the loop's tag comes from newll
    both = compat.adapt(text, dict(old, newcl=False))
    assert "newcl" not in both and both.count("newll") == (circle is not None)


def test_disks_in_strings_and_in_the_written_scripts():
    text = 'Error("Disk(t) = {0.0, 0.0, 0.0, 1.0, 1.0};");\n'
    assert compat.adapt(text, OLD) == text
    g = Geometry()
    g.disk(0, 0, 1)
    g.disk(3, 0, 2, 1)
    out = compat.adapt(g.script(0.5), OLD)
    assert out.count("Plane Surface(t) = {k};") == 1 and out.count("Disk(t) =") == 1


@pytest.mark.parametrize("text, var", [
    ("s3[] = BooleanUnion{ Surface{s1[]}; Delete; }{ Surface{s2[]}; Delete; };", "s3"),
    ("s9[] = BooleanUnion{ Surface{s1[]}; Delete; }{ Surface{s2[]}; Surface{s5[]}; Delete; };", "s9"),
    ("s3[] = BooleanUnion{ Volume{s1[]}; Delete; }{ Volume{s2[]}; Delete; };", None),
    ("s3[] = BooleanDifference{ Surface{s1[]}; Delete; }{ Surface{s2[]}; Delete; };", None),
    ('Error("s3[] = BooleanUnion{ Surface{s1[]}; Delete; }{ Surface{s2[]}; Delete; };");', None),
], ids=["two", "several tools", "volumes", "difference", "in a string"])
def test_surface_unions_are_merged_after_an_unmerged_union_only_where_needed(text, var):
    text = "t = news;\n" + text + "\nx = 1;\n"
    assert compat.adapt(text, dict(OLD, union_unify=True)) == text
    out = compat.adapt(text, dict(MODERN, union_unify=False))
    if var is None:
        assert out == text
        return
    statement = text.splitlines()[1]
    head, tail = out.split(statement)
    assert head == "t = news;\nuu_o = Geometry.OCCUnionUnify; Geometry.OCCUnionUnify = 0;\n"
    assert tail.startswith("\nGeometry.OCCUnionUnify = uu_o;\n") and tail.endswith("EndIf\nx = 1;\n")
    # the result variable is the one the statement wrote, and loop heads end their line
    assert f"{var}[] = {{uu_k[], uu_n[]}};" in tail and "R[" not in tail
    assert all(line.rstrip().endswith("-1}") for line in tail.splitlines() if " For " in f" {line}")
    assert compat.adapt(out, dict(MODERN, union_unify=False)) == out


# ---- the records kept in the user's cache folder

@pytest.fixture
def program(tmp_path, monkeypatch):
    """A fake program, and a fresh process cache for every "process" of a test."""
    monkeypatch.setattr(compat, "_cache", {})
    exe = tmp_path / "gmsh"
    exe.write_text("1")
    return exe


def new_process():
    compat._cache.clear()


def saved(cache):
    files = sorted(cache.iterdir())
    assert len(files) == 1
    return files[0], json.loads(files[0].read_text())


def test_probe_is_saved_for_later_processes(program, cache):
    run = FakeRun(refuses=("newcl",))
    first = compat.capabilities([str(program)], run)
    n = len(run.calls)
    assert n == len(compat.CHECKS) + 1 and first["newcl"] is False
    path, data = saved(cache)
    assert data["record"] == first and data["kind"] == "qorvane gmsh capabilities"
    new_process()
    assert compat.capabilities([str(program)], run) == first and len(run.calls) == n
    # another program has a record of its own
    other = program.parent / "gmsh2"
    other.write_text("1")
    new_process()
    compat.capabilities([str(other)], FakeRun())
    assert len(list(cache.iterdir())) == 2


@pytest.mark.parametrize("change", ["time", "size", "checks"])
def test_changed_program_or_checks_is_probed_again(program, cache, monkeypatch, change):
    compat.capabilities([str(program)], FakeRun())
    path, before = saved(cache)
    if change == "time":
        os.utime(program, ns=(1, 1))
    elif change == "size":
        program.write_text("12")
        os.utime(program, ns=(before["key"]["command"][0][2],) * 2)
    else:
        monkeypatch.setitem(compat.CHECKS, "extra", (2, "x = 1;\n"))
    new_process()
    run = FakeRun(refuses=("newcl",))
    caps = compat.capabilities([str(program)], run)
    assert run.calls and caps["newcl"] is False
    assert saved(cache)[0] == path and saved(cache)[1]["record"] == caps


@pytest.mark.parametrize("content", [
    b"", b"{", b"\xff\xfe{}", b"[]", b"null", b"[" * 60000, b" " * 70000 + b"{}",
    b'{"kind": "something else", "key": null, "record": null}',
    # the right kind: a key of another program, records that hold more or other than flags
    "key", "extra entry", "text flag", "odd version", "folder",
], ids=["empty", "cut", "not text", "list", "null", "deep", "large", "foreign", "other key", "extra entry",
        "text flag", "odd version", "folder"])
def test_damaged_or_foreign_record_is_ignored_and_replaced(program, cache, content):
    truth = compat.capabilities([str(program)], FakeRun(refuses=("Sampling",)))
    path, data = saved(cache)
    if content == "folder":
        path.unlink()
        path.mkdir()
    else:
        if content == "key":
            data["key"]["command"][0][0] = "/elsewhere/gmsh"
        elif content == "extra entry":
            data["record"]["command"] = ["sh", "-c", "true"]
        elif content == "text flag":
            data["record"]["sampling"] = "true"
        elif content == "odd version":
            data["record"]["version"] = '4.8"; SystemCall "x'
        if isinstance(content, str):
            content = json.dumps(data).encode()
        path.write_bytes(content)
    new_process()
    run = FakeRun(refuses=("Sampling",))
    assert compat.capabilities([str(program)], run) == truth and run.calls
    if content == "folder":
        assert path.is_dir()
    else:
        assert saved(cache)[1]["record"] == truth


def test_unwritable_cache_folder_costs_only_the_probe(program, tmp_path, monkeypatch):
    blocker = tmp_path / "not a folder"
    blocker.write_text("")
    monkeypatch.setenv("XDG_CACHE_HOME", str(blocker))
    run = FakeRun()
    caps = compat.capabilities([str(program)], run)
    n = len(run.calls)
    assert caps["newcl"] is True and compat.capabilities([str(program)], run) == caps
    assert len(run.calls) == n and blocker.read_text() == ""


def test_cache_folder_is_in_the_home_without_an_absolute_setting(program, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", "relative")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    compat.capabilities([str(program)], FakeRun())
    assert len(list((tmp_path / "home" / ".cache" / "qorvane").iterdir())) == 1


def test_probe_that_did_not_finish_is_not_kept(program, cache):
    class Slow(FakeRun):
        def __call__(self, cmd, cwd, timeout=None):
            if "frontal_3d.geo" in cmd:
                raise RuntimeError("Gmsh did not finish within 120 s and was stopped")
            return super().__call__(cmd, cwd, timeout)

    assert compat.capabilities([str(program)], Slow())["frontal_3d"] is False
    assert not cache.exists()
    compat.capabilities([str(program)], FakeRun(crash=True))
    new_process()
    assert compat.capabilities([str(program)], FakeRun(crash=True))["version"] is None
    assert not cache.exists()


@pytest.mark.parametrize("unwritten", ["version.geo", "newcl.geo", "probe.brp"])
def test_probe_on_a_full_temporary_folder_is_neither_an_error_nor_kept(program, cache, monkeypatch,
                                                                       unwritten):
    """A script of the probe that cannot be written (the temporary folder is full) is a
    check that did not run: the record is still made, and not kept."""
    real = open

    def full(path, mode="r", *args, **kwargs):
        if "w" in mode and str(path).endswith(unwritten):
            raise OSError(28, "No space left on device", str(path))
        return real(path, mode, *args, **kwargs)

    monkeypatch.setattr(compat, "open", full, raising=False)
    caps = compat.capabilities([str(program)], FakeRun())
    assert set(caps) == set(compat.CHECKS) | {"version"}
    assert not cache.exists()


def test_check_that_failed_where_the_temporary_folder_had_no_room_is_not_kept(program, cache,
                                                                              monkeypatch):
    room = {"free": 0}
    usage = compat.shutil.disk_usage
    monkeypatch.setattr(compat.shutil, "disk_usage",
                        lambda path: usage(path)._replace(free=room["free"]))
    assert compat.capabilities([str(program)], FakeRun(refuses=("newcl",)))["newcl"] is False
    assert not cache.exists()
    # every check passed: a full folder took nothing from it
    new_process()
    assert compat.capabilities([str(program)], FakeRun())["newcl"] is True
    assert saved(cache)[1]["record"]["newcl"] is True


def test_launcher_record_follows_the_gmsh_module(program, monkeypatch):
    import importlib.util

    module = program.parent / "gmsh_module.py"
    module.write_text("")

    class Spec:
        origin = str(module)

    monkeypatch.setattr(importlib.util, "find_spec", lambda name: Spec if name == "gmsh" else None)
    name, key = compat._identity([sys.executable, str(program)])
    assert key["command"][-1][0] == os.path.realpath(module)
    os.utime(module, ns=(1, 1))
    assert compat._identity([sys.executable, str(program)]) == (name, dict(
        key, command=key["command"][:-1] + [[os.path.realpath(module), 0, 1]]))
