"""Gmsh runs that give the same files in every process: randomisation off in the
child, work folders of one path length, and an example meshed twice."""

import os
import subprocess
import sys
import tempfile

import pytest

from qorvane import _repeatable, geometry

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NO_RANDOMIZE = 0x0040000

needs_flag = pytest.mark.skipif(not _repeatable.prefix(),
                                reason="the personality flag cannot be set here")


def personality(cmd, cwd):
    return int(geometry._run(cmd, cwd).stdout.strip(), 16)


@needs_flag
def test_a_gmsh_run_has_randomisation_off_and_the_parent_keeps_it(tmp_path):
    cat = ["cat", "/proc/self/personality"]
    assert personality(cat, str(tmp_path)) & NO_RANDOMIZE
    # only the child: this process and its other children keep randomisation
    with open("/proc/self/personality") as f:
        assert not int(f.read(), 16) & NO_RANDOMIZE
    assert not int(subprocess.run(cat, capture_output=True, text=True).stdout, 16) & NO_RANDOMIZE


@needs_flag
def test_programs_that_cannot_start_are_left_unwrapped(tmp_path):
    script = tmp_path / "tool"
    script.write_text("#!/bin/sh\n")
    assert _repeatable.command([str(script)]) == [str(script)]        # not executable
    script.chmod(0o755)
    assert _repeatable.command([str(script)])[-1] == str(script)
    assert _repeatable.command([str(script)]) != [str(script)]
    # a relative name is looked up from the folder the child starts in
    assert _repeatable.command(["./tool"], str(tmp_path))[-1] == "./tool"
    assert _repeatable.command(["./tool"], str(tmp_path)) != ["./tool"]
    assert _repeatable.command(["./tool"], ROOT) == ["./tool"]
    assert _repeatable.command(["no-such-program-here"]) == ["no-such-program-here"]


@needs_flag
@pytest.mark.parametrize("pythonpath", [None, os.path.join(ROOT, "lib")])
def test_a_gmsh_run_gets_the_environment_with_path_and_pythonpath(tmp_path, monkeypatch,
                                                                 pythonpath):
    # Gmsh sets both as it starts; adding one to the list would move its later allocations.
    # Its home is a folder of its own (no option file of the user's Gmsh is read)
    monkeypatch.setenv("QORVANE_THREADS", "3")
    if pythonpath is None:
        monkeypatch.delenv("PYTHONPATH", raising=False)
    else:
        monkeypatch.setenv("PYTHONPATH", pythonpath)
    out = geometry._run(["cat", "/proc/self/environ"], str(tmp_path)).stdout
    env = dict(item.split("=", 1) for item in out.split("\0") if item)
    assert env == dict(os.environ, PYTHONPATH=pythonpath or "", GMSH_HOME=_repeatable.gmsh_home())
    assert os.listdir(env["GMSH_HOME"]) == []


@pytest.mark.parametrize("base", ["t", "a" * 20, os.path.join("a" * 12, "b" * 9)])
def test_work_folders_have_one_path_length(tmp_path, monkeypatch, base):
    (tmp_path / base).mkdir(parents=True)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / base))
    made = [_repeatable.folder(name) for name in ("qorvane_geo_", "qorvane_draw_", "x")]
    assert {len(p) for p in made} == {_repeatable.FOLDER_LENGTH}
    assert [os.path.basename(p)[:4] for p in made] == ["qorv", "qorv", "x___"]
    assert all(os.path.isdir(p) and not os.listdir(p) for p in made)


def test_a_long_temporary_folder_still_gives_new_folders(tmp_path, monkeypatch):
    base = tmp_path / ("d" * _repeatable.FOLDER_LENGTH)
    base.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(base))
    a, b = _repeatable.folder("qorvane_geo_"), _repeatable.folder("qorvane_geo_")
    assert a != b and os.path.dirname(a) == str(base)
    assert os.path.basename(a).startswith("qorvane_geo_")


MESH_EXAMPLE = """\
import hashlib, sys
sys.path.insert(0, {root!r})
from qorvane.gui import runner
from qorvane.gui.templates import TEMPLATES
mesh, spec = runner.build_mesh(TEMPLATES[7][2](), sys.argv[1])
print(hashlib.sha256(open(spec["base"], "rb").read()).hexdigest())
"""


@needs_flag
@pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs the gmsh program")
def test_two_processes_mesh_the_cylinder_example_to_the_same_file(tmp_path):
    # the window's and a script's work folders differ in length, and so do the
    # environments of the two processes
    script = MESH_EXAMPLE.format(root=ROOT)
    digests = []
    for folder, extra in (("w", ""), (os.path.join("window", "mesh_1735400000000000000"), "x" * 5000)):
        env = dict(os.environ, QORVANE_PADDING=extra)
        done = subprocess.run([sys.executable, "-c", script, str(tmp_path / folder)], env=env,
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        digests.append(done.stdout.split()[-1])
    assert digests[0] == digests[1]


@needs_flag
@pytest.mark.skipif(not _repeatable.pinning(), reason="a run cannot be bound to a processor here")
def test_a_gmsh_run_is_bound_to_one_processor_of_the_set_in_turn(tmp_path):
    # OpenCASCADE's pool inside Gmsh has a thread per processor, which moved the mesh
    def allowed():
        status = geometry._run(["cat", "/proc/self/status"], str(tmp_path)).stdout
        line = next(s for s in status.splitlines() if s.startswith("Cpus_allowed_list:"))
        return line.split(":", 1)[1].strip()

    mine = os.sched_getaffinity(0)
    seen = [allowed() for _ in range(min(len(mine), 4))]
    assert all(s.isdigit() and int(s) in mine for s in seen)
    assert len(set(seen)) == len(seen)


SWEPT_EXAMPLE = """\
import hashlib, os, sys
sys.path.insert(0, {root!r})
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:int(sys.argv[2])])
from qorvane.gui import runner, templates
mesh, spec = runner.build_mesh(templates.swept_plate_3d(), sys.argv[1])
print(hashlib.sha256(open(spec["base"], "rb").read()).hexdigest())
"""


@needs_flag
@pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs the gmsh program")
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 4, reason="needs four processors")
def test_the_swept_plate_example_meshes_to_the_same_file_on_any_processor_set(tmp_path):
    # one processor against four moved its mesh (and the reaction's last digit)
    script = SWEPT_EXAMPLE.format(root=ROOT)
    digests = set()
    for k, (cpus, threads) in enumerate([(1, None), (4, None), (2, "3"), (4, "1")]):
        env = dict(os.environ)
        env.pop("QORVANE_THREADS", None)
        if threads:
            env["QORVANE_THREADS"] = threads
        done = subprocess.run([sys.executable, "-c", script, str(tmp_path / str(k)), str(cpus)],
                              env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        digests.add(done.stdout.split()[-1])
    assert len(digests) == 1
