"""Finding and running Gmsh, and how Geometry.mesh judges a run, with fake
gmsh programs (small Python scripts) in place of the real one."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from qorvane import _gmshcompat, geometry
from qorvane.geometry import Geometry

TRI_MSH = """\
$MeshFormat
2.2 0 8
$EndMeshFormat
$PhysicalNames
2
1 2 "boundary"
2 1 "domain"
$EndPhysicalNames
$Nodes
4
1 0 0 0
2 1 0 0
3 1 1 0
4 0 1 0
$EndNodes
$Elements
6
1 1 2 2 1 1 2
2 1 2 2 1 2 3
3 1 2 2 1 3 4
4 1 2 2 1 4 1
5 2 2 1 1 1 2 3
6 2 2 1 1 1 3 4
$EndElements
"""

MIXED_MSH = TRI_MSH.replace("6\n1 1 2", "7\n1 1 2").replace(
    "$EndElements", "7 3 2 1 1 1 2 3 4\n$EndElements")

FAKE = textwrap.dedent("""\
    #!/usr/bin/env python3
    import json, os, signal, sys, time
    here = os.path.dirname(os.path.abspath(__file__))
    spec = json.load(open(os.path.join(here, "fake.json")))
    log = os.path.join(here, "calls.jsonl")
    n = sum(1 for _ in open(log)) if os.path.exists(log) else 0
    run = spec[min(n, len(spec) - 1)]
    geo = open("geometry.geo").read() if os.path.exists("geometry.geo") else None
    with open(log, "a") as f:
        f.write(json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd(), "geo": geo,
                            "stale": os.path.exists("geometry.msh"), "pid": os.getpid()}) + "\\n")
    sys.stdout.write(run.get("out", "")); sys.stdout.flush()
    sys.stderr.write(run.get("err", "")); sys.stderr.flush()
    time.sleep(run.get("sleep", 0))
    if run.get("msh"):
        open("geometry.msh", "w").write(run["msh"])
    if run.get("signal"):
        os.kill(os.getpid(), getattr(signal, run["signal"]))
    sys.exit(run.get("code", 0))
    """)


class Fake:
    """A fake gmsh in ``folder``: each call plays the next entry of ``runs``."""

    def __init__(self, folder, runs, name="gmsh"):
        folder.mkdir(parents=True, exist_ok=True)
        self.folder = folder
        self.path = folder / name
        self.path.write_text(FAKE)
        self.path.chmod(0o755)
        (folder / "fake.json").write_text(json.dumps(runs))

    @property
    def calls(self):
        log = self.folder / "calls.jsonl"
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


@pytest.fixture
def fake(tmp_path, monkeypatch):
    """Makes fakes, puts the latest one in QORVANE_GMSH, keeps the capability
    probe away from them and the temporary work folders in tmp_path."""
    monkeypatch.setattr(_gmshcompat, "capabilities", lambda prefix, run: {})
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))

    def make(runs, name="gmsh"):
        f = Fake(tmp_path / "bin", runs, name)
        monkeypatch.setenv("QORVANE_GMSH", str(f.path))
        f.temp = temp
        return f

    return make


def plate():
    g = Geometry()
    g.rectangle(0, 0, 1, 1)
    return g


# ---- finding gmsh -------------------------------------------------------------------------

@pytest.fixture
def no_gmsh(tmp_path, monkeypatch):
    """An empty PATH and an empty scripts folder."""
    import sysconfig

    empty = tmp_path / "empty"
    empty.mkdir()
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    monkeypatch.delenv("QORVANE_GMSH", raising=False)
    monkeypatch.setattr(sysconfig, "get_paths", lambda: {"scripts": str(scripts)})
    return empty, scripts


def test_find_gmsh_search_order(tmp_path, monkeypatch, no_gmsh):
    path_dir, scripts = no_gmsh
    assert geometry.find_gmsh() is None and geometry.gmsh_command() is None
    (scripts / "gmsh").mkdir()                       # a folder is passed over
    (path_dir / "gmsh").mkdir()
    assert geometry.find_gmsh() is None
    launcher = scripts / "gmsh.exe"
    launcher.write_text("")
    assert geometry.find_gmsh() == str(launcher)
    native = tmp_path / "other" / "gmsh"
    native.parent.mkdir()
    native.write_text("#!/bin/sh\n")
    native.chmod(0o755)
    monkeypatch.setenv("PATH", str(native.parent))
    assert geometry.find_gmsh() == str(native)
    for skipped in (str(tmp_path / "missing"), str(tmp_path), ""):
        monkeypatch.setenv("QORVANE_GMSH", skipped)
        assert geometry.find_gmsh() == str(native)
    plain = tmp_path / "plain"
    plain.write_text("")                             # no execute permission: still taken
    monkeypatch.setenv("QORVANE_GMSH", str(plain))
    assert geometry.find_gmsh() == str(plain)


def test_a_gmsh_that_cannot_be_started_is_named(tmp_path, monkeypatch):
    """QORVANE_GMSH on a file without execute permission: the mesh says which program
    could not be started and what to do (it said '[Errno 13] Permission denied')."""
    monkeypatch.setattr(_gmshcompat, "capabilities", lambda prefix, run: {})
    plain = tmp_path / "gmsh-download"
    plain.write_bytes(b"\x7fELF")
    monkeypatch.setenv("QORVANE_GMSH", str(plain))
    with pytest.raises(RuntimeError) as e:
        plate().mesh(0.5)
    assert isinstance(e.value, OSError)  # as a missing program's callers catch it
    assert str(e.value) == (f"the gmsh program could not be started ({plain}): Permission "
                            "denied. Make it executable, or set QORVANE_GMSH to the path of "
                            "a gmsh program.")


@pytest.mark.parametrize("head, result", [
    (b"#!/usr/bin/env python3\nimport gmsh\n", True),
    (b"#! /usr/bin/python\n", True),
    (b"#!/usr/bin/python3.11", True),
    (b"#!/bin/sh\npython gmsh\n", False),
    (b"\x7fELF\x02\x01\x01python", False),
    (b"#!/usr/bin/PYTHON\n", False),
    (b"#!/" + b"x" * 130 + b"python\n", False),
    (b"", False),
])
def test_is_python_script(tmp_path, head, result):
    p = tmp_path / "prog"
    p.write_bytes(head)
    assert geometry._is_python_script(str(p)) is result


def test_is_python_script_unreadable_is_false(tmp_path):
    assert geometry._is_python_script(str(tmp_path / "missing")) is False
    assert geometry._is_python_script(str(tmp_path)) is False


def test_gmsh_command(tmp_path, monkeypatch, no_gmsh):
    launcher = tmp_path / "gmsh"
    launcher.write_text("#!/usr/bin/env python3\n")
    monkeypatch.setenv("QORVANE_GMSH", str(launcher))
    assert geometry.gmsh_command() == [sys.executable, str(launcher)]
    upper = tmp_path / "GMSH.PY"
    upper.write_text("")
    monkeypatch.setenv("QORVANE_GMSH", str(upper))
    assert geometry.gmsh_command() == [sys.executable, str(upper)]
    native = tmp_path / "gmsh-bin"
    native.write_bytes(b"\x7fELF")
    monkeypatch.setenv("QORVANE_GMSH", str(native))
    assert geometry.gmsh_command() == [str(native)]


def test_gmsh_api_available(monkeypatch):
    import importlib.util

    assert geometry.gmsh_api_available() is True
    monkeypatch.setattr(importlib.util, "find_spec", lambda name: None)
    assert geometry.gmsh_api_available() is False


# ---- running ------------------------------------------------------------------------------

def child(code):
    return [sys.executable, "-c", code]


@pytest.mark.parametrize("code, rc, out, err", [
    ("pass", 0, "", ""),
    ("import sys; sys.exit(1)", 1, "", ""),
    ("import sys; sys.stdout.write('\\x1b[1;31mError\\x1b[0m: x\\r\\nok\\r'); "
     "sys.stderr.write('\\x1b[33mwarn\\x1b[0m\\n')", 0, "Error: x\nok\n", "warn\n"),
    ("import sys; sys.stdout.buffer.write(b'a\\xff\\xfeb\\n')", 0, "a\ufffd\ufffdb\n", ""),
])
def test_run_output(tmp_path, code, rc, out, err):
    run = geometry._run(child(code), str(tmp_path))
    assert (run.returncode, run.stdout, run.stderr) == (rc, out, err)


def test_run_uses_the_folder_and_passes_start_errors(tmp_path):
    run = geometry._run(child("import os; print(os.getcwd())"), str(tmp_path))
    assert run.stdout.strip() == str(tmp_path)
    with pytest.raises(FileNotFoundError):
        geometry._run([str(tmp_path / "nope")], str(tmp_path))
    with pytest.raises(OSError):
        geometry._run(child("pass"), str(tmp_path / "no-folder"))


def gone(pid):
    """The process has ended: it no longer exists or is a zombie that an
    orphan's new parent has not reaped yet."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


# a child that starts a grandchild, tells both pids, and waits
TREE = ("import subprocess, sys, time; "
        "p = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(3600)']); "
        "open('pids', 'w').write('%d %d' % (__import__('os').getpid(), p.pid)); time.sleep(3600)")


def wait_for(path):
    for _ in range(200):
        if path.exists() and path.read_text():
            return [int(x) for x in path.read_text().split()]
        time.sleep(0.02)
    raise AssertionError("the child never started")


def all_gone(pids, seconds=60):
    """True once every process of ``pids`` has ended (False after ``seconds``)."""
    end = time.monotonic() + seconds
    while not all(gone(pid) for pid in pids):
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def test_time_limit_stops_the_whole_run(tmp_path):
    with pytest.raises(RuntimeError, match=r"^Gmsh did not finish within 1 s and was stopped: .*gmsh_time_limit"):
        geometry._run(child(TREE), str(tmp_path), timeout=1)
    assert all_gone(wait_for(tmp_path / "pids"))


def test_interrupt_stops_the_whole_run(tmp_path, monkeypatch):
    real = subprocess.Popen

    class Interrupted(real):
        def communicate(self, *a, **k):
            wait_for(tmp_path / "pids")
            raise KeyboardInterrupt

    monkeypatch.setattr(geometry.subprocess, "Popen", Interrupted)
    with pytest.raises(KeyboardInterrupt):
        geometry._run(child(TREE), str(tmp_path))
    assert all_gone(wait_for(tmp_path / "pids"))


@pytest.mark.parametrize("content, limit", [
    (None, 3600.0), ({"gmsh_time_limit": 20}, 20.0), ({"gmsh_time_limit": 0}, None),
    ({"gmsh_time_limit": -5}, 3600.0), ({"gmsh_time_limit": "x"}, 3600.0), ("not json", 3600.0),
    ({"gmsh_time_limit": 2e6}, 2e6), ({"gmsh_time_limit": 1e9}, None),
    ('{"gmsh_time_limit": Infinity}', None), ('{"gmsh_time_limit": NaN}', 3600.0),
    ('{"gmsh_time_limit": 1%s}' % ("0" * 400), 3600.0),
])
def test_time_limit_setting(tmp_path, monkeypatch, content, limit):
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path))
    if content is not None:
        (tmp_path / "settings.json").write_text(content if isinstance(content, str) else json.dumps(content))
    assert geometry._time_limit() == limit


# ---- judging a mesh run -----------------------------------------------------------------------

def test_gmsh_command_line_and_notes(fake, tmp_path):
    f = fake([{"out": "Info : x\nabc QORVANE note:  first note  \nQORVANE note: a QORVANE note: b\n",
               "msh": TRI_MSH}])
    g = plate()
    mesh = g.mesh(0.5)
    assert mesh.element == "tri3"
    call, = f.calls
    assert call["argv"] == ["geometry.geo", "-2", "-o", "geometry.msh", "-format", "msh22"]
    assert call["geo"] == g.script(0.5)
    assert g.notes == ["first note", "a QORVANE note: b"]
    assert os.listdir(f.temp) == []
    assert os.path.basename(call["cwd"]).startswith("qorvane_geo_")


@pytest.mark.parametrize("run, message", [
    ({"out": "Info\nError : bad thing\nmore\nError : bad thing\n", "err": "Error : other\n",
      "msh": TRI_MSH}, "Gmsh failed:\nError : bad thing\nError : other"),
    ({"out": "".join(f"line {i}\n" for i in range(20)), "err": "tail 1\ntail 2\n", "code": 3},
     "Gmsh failed:\n" + "\n".join([f"line {i}" for i in range(7, 20)] + ["tail 1", "tail 2"])),
    ({"out": "a\nb\n", "code": 1}, "Gmsh failed:\na\nb"),
    ({}, "Gmsh failed:\n"),
    # a region too small for the size: Gmsh's summary lines said nothing of what to change
    ({"err": "Error   : No elements in volume 18 \nError   : Mesh generation error summary\n"
             "Error   : Check the full log for details\n", "code": 1},
     "Gmsh made no elements in a region of the part at the element size 0.5 (Gmsh: No elements "
     "in volume 18). Give a smaller element size: a few elements across the thinnest part of "
     "the region."),
])
def test_gmsh_failures(fake, run, message):
    f = fake([run])
    g = plate()
    with pytest.raises(RuntimeError) as e:
        g.mesh(0.5)
    assert str(e.value) == message
    assert os.listdir(f.temp) == []          # the temporary folder went with the failure


def test_keep_folder(fake, tmp_path):
    f = fake([{"msh": TRI_MSH, "out": "QORVANE note: kept\n"}])
    keep = tmp_path / "a" / "b" / "work"
    g = plate()
    g.mesh(0.5, keep=str(keep))
    assert sorted(os.listdir(keep)) == ["geometry.geo", "geometry.msh"]
    (keep / "other.txt").write_text("mine")
    fake([{"err": "Error : broken\n"}])
    with pytest.raises(RuntimeError, match="broken"):
        g.mesh(0.5, keep=str(keep))
    assert f.calls[-1]["stale"] is False          # the old mesh was removed before the run
    assert sorted(os.listdir(keep)) == ["geometry.geo", "other.txt"]
    assert g.notes == []


def test_empty_keep_is_a_temporary_folder(fake):
    f = fake([{"msh": TRI_MSH}])
    plate().mesh(0.5, keep="")
    assert os.path.basename(f.calls[0]["cwd"]).startswith("qorvane_geo_")
    assert os.listdir(f.temp) == []


def test_relative_keep_and_verbose(fake, tmp_path, monkeypatch, capsys):
    fake([{"out": "hello\n", "err": "world\n", "msh": TRI_MSH}])
    monkeypatch.chdir(tmp_path)
    plate().mesh(0.5, keep="rel", verbose=True)
    assert (tmp_path / "rel" / "geometry.msh").exists()
    assert capsys.readouterr().out == "hello\nworld\n\n"


def test_missing_program_and_package(fake, tmp_path, monkeypatch, no_gmsh):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "temp"))
    with pytest.raises(RuntimeError, match=r"^the gmsh program was not found: install Gmsh \(https://gmsh.info\) "
                                           r"or `pip install gmsh`, or set QORVANE_GMSH to its path$"):
        plate().mesh(0.5)
    fake([{"msh": TRI_MSH}])
    monkeypatch.setattr(geometry, "gmsh_api_available", lambda: False)
    with pytest.raises(RuntimeError, match="^mapped meshing needs the gmsh Python package: python -m pip install gmsh$"):
        plate().mesh(0.5, "quad4", method="mapped")
    assert os.listdir(tmp_path / "temp") == []


def test_argument_errors_come_first(fake):
    f = fake([{"msh": TRI_MSH}])
    with pytest.raises(ValueError, match="^size must be positive$"):
        plate().mesh(0)
    assert f.calls == [] and os.listdir(f.temp) == []


class FakeMend:
    def __init__(self, straightened=0, folded=()):
        self.straightened, self.folded, self.calls = straightened, list(folded), []

    def straighten_inverted(self, path, dim, rounds=4):
        self.calls.append(("straighten", os.path.basename(path), dim))
        return self.straightened

    def folded_2d(self, mesh):
        self.calls.append(("folded", mesh.n_cells))
        return self.folded.pop(0)


@pytest.fixture
def mend(monkeypatch):
    made = {}
    real = geometry._load

    def load(name):
        return made["mend"] if name == "meshmend" else real(name)

    monkeypatch.setattr(geometry, "_load", load)

    def make(**kwargs):
        made["mend"] = FakeMend(**kwargs)
        return made["mend"]

    return make


def test_straightened_quadratic_elements_are_noted(fake, mend):
    fake([{"msh": TRI_MSH.replace("2.2 0 8", "2.2 0 8")}])
    m = mend(straightened=3)
    g = plate()
    g.mesh(0.5, "tri6")
    assert m.calls == [("straighten", "geometry.msh", 2)]
    assert g.notes == ["3 quadratic elements were folded by curving them onto tight curves (fillets, "
                       "small holes); their edges were made straight so they stay valid. A finer "
                       "mesh there keeps more of the curvature."]
    mend(straightened=0)
    g.mesh(0.5, "tri6")
    assert g.notes == []


@pytest.mark.parametrize("folded, note, runs", [
    ([0], None, 1),
    ([4, 0], "4 cells were folded over by the quadrilateral mesher; the mesh was made again "
             "with the frontal-Delaunay mesher.", 2),
    ([4, 1], "4 cells were folded over by the quadrilateral mesher; the mesh was made again "
             "with the frontal-Delaunay mesher (1 still folded: try triangles).", 2),
])
def test_quad_dominant_remesh(fake, mend, tmp_path, folded, note, runs):
    f = fake([{"msh": MIXED_MSH}, {"msh": TRI_MSH}])
    mend(folded=folded)
    g = plate()
    mesh = g.mesh(0.5, "quad_dominant", keep=str(tmp_path / "k"))
    calls = f.calls
    assert len(calls) == runs and g.notes == ([note] if note else [])
    assert mesh.element == ("tri3" if runs == 2 else "mixed")
    geo = (tmp_path / "k" / "geometry.geo").read_text()
    if runs == 2:
        assert "Mesh.Algorithm = 6; Mesh.RecombinationAlgorithm = 1;" in calls[1]["geo"]
        assert "Mesh.Algorithm = 8;" not in geo and calls[1]["argv"] == calls[0]["argv"]
    else:
        assert "Mesh.Algorithm = 8; Mesh.RecombinationAlgorithm = 1;" in geo


_CRASHED = ("Gmsh crashed (signal SIGSEGV) while meshing, a fault of Gmsh itself, not a lack of "
            "memory. Change the element size a little, or the element type or the mesh "
            "algorithm, then mesh again.")
_OUT_OF_MEMORY = ("Gmsh ended unexpectedly (signal SIGKILL): the computer may have run out of "
                  "memory. Close other programs or make the mesh coarser, then mesh again.")


# Gmsh 4.8's quadrilateral mesher crashed on the cylinder in a channel with its boundary
# layer at a size of 0.168: the run was refused as memory run out.
@pytest.mark.parametrize("element, runs, message, calls", [
    ("quad_dominant", [{"signal": "SIGSEGV"}, {"msh": TRI_MSH}], None, 2),
    ("quad_dominant", [{"signal": "SIGSEGV"}, {"signal": "SIGSEGV"}], _CRASHED, 2),
    ("tri3", [{"signal": "SIGSEGV"}], _CRASHED, 1),
    ("quad_dominant", [{"signal": "SIGKILL"}], _OUT_OF_MEMORY, 1),
])
def test_a_crash_of_gmsh_is_not_put_down_to_memory(fake, mend, element, runs, message, calls):
    f = fake(runs)
    mend(folded=[0])
    g = plate()
    if message is None:
        assert g.mesh(0.5, element).element == "tri3"
        assert g.notes == ["Gmsh's quadrilateral mesher crashed (signal SIGSEGV); the mesh was "
                           "made with the frontal-Delaunay mesher and recombined instead."]
    else:
        with pytest.raises(RuntimeError) as e:
            g.mesh(0.5, element)
        assert str(e.value) == message
    assert len(f.calls) == calls
    if calls == 2:
        assert "Mesh.Algorithm = 8;" in f.calls[0]["geo"]
        assert "Mesh.Algorithm = 8;" not in f.calls[1]["geo"]
        assert "Mesh.Algorithm = 6; Mesh.RecombinationAlgorithm = 1;" in f.calls[1]["geo"]


def test_quad_dominant_second_run_failure(fake, mend):
    fake([{"msh": MIXED_MSH}, {"out": "x\nError : not looked for\n", "code": 2}])
    mend(folded=[2])
    with pytest.raises(RuntimeError) as e:
        plate().mesh(0.5, "quad_dominant")
    assert str(e.value) == "Gmsh failed:\nx\nError : not looked for"


@pytest.mark.parametrize("method, element, msh, message", [
    ("mapped", "quad4", MIXED_MSH, "the mapped method produced quad4, tri3 cells instead of only quad4. "
     "Mapped meshing needs four-sided faces (2D) or six-sided blocks (3D); use the free method."),
    ("swept", "hex8", TRI_MSH, "the swept method produced tri3 cells instead of only hex8. "
     "Try another element type or the free method."),
])
def test_mapped_and_swept_must_give_the_wanted_cells(fake, monkeypatch, tmp_path, method, element, msh, message):
    f = fake([{"msh": msh}])
    monkeypatch.setattr(geometry, "_mapworker_command", lambda: [sys.executable, str(f.path)])
    if method == "mapped":
        g = plate()
    else:
        g = Geometry(3)
        g.box(0, 0, 0, 1, 1, 1)
        g._swept = True
    with pytest.raises(RuntimeError) as e:
        g.mesh(0.5, element, method=method)
    assert str(e.value) == message
    if method == "mapped":
        argv = f.calls[0]["argv"]
        assert argv[:2] == ["geometry.geo", "geometry.msh"]
        assert json.loads(argv[2]) == {"mapped": True, "recombine": True, "subdivide_fallback": 1,
                                       "half": "geometry_half.geo", "dim": 2}
    assert os.listdir(f.temp) == []


def test_free_method_is_not_checked(fake):
    fake([{"msh": MIXED_MSH}])
    assert plate().mesh(0.5, "quad4").element == "mixed"
