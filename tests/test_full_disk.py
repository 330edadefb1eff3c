"""Writers on a full disk: every exporter, including those where another program
(Gmsh, OpenCASCADE, Matplotlib) writes, keeps the old file and says so in one
sentence. A child process runs each export under a file size limit
(RLIMIT_FSIZE), which stops every write past it as a full disk does; one case
fills a real small file system where the machine lets a test mount one."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from qorvane import geometry
from qorvane.cad import session as sess

from qorvane import _complete
from tests._support import ROOT

_CHILD = r"""
import json, os, resource, sys
target, limit = sys.argv[1], int(sys.argv[2])
def limited():
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
{setup}
limited()
try:
{act}
    got = {{"ok": True}}
except Exception as e:
    got = {{"ok": False, "type": type(e).__name__, "text": str(e)}}
folder = os.path.dirname(target)
got["names"] = sorted(n for n in os.listdir(folder) if not n.endswith(".source"))
got["size"] = os.path.getsize(target) if os.path.exists(target) else None
print(json.dumps(got))
"""

_BOX = """
    from qorvane import geostore
    from qorvane.cad import kernel, session
    s = session.session()
    g = geostore.empty(3)
    g["features"] = [{"name": "Box", "kind": "box", "op": "add",
                      "params": {"x": 0, "y": 0, "z": 0, "dx": 0.1, "dy": 0.05, "dz": 0.02}}]
    part = kernel.build(g, 3, names=False, s=s)
    assert part.error is None, part.error
"""

_CASES = {
    # another program writes; the worker starts under the limit
    "step": ("", _BOX + "    kernel.export(target, s=s)", 6000),
    "stl": ("", _BOX + "    kernel.export(target, s=s, h=0.001)", 6000),
    "brep": ("", _BOX + "    kernel._write(s, target, 'brep')", 1500),
    "msh": ("""
big = target + ".source"
with open(big, "w") as f:
    f.write("$MeshFormat\\n2.2 0 8\\n$EndMeshFormat\\n" + "x" * 50000 + "\\n$EndNodes\\n")
""", "    from qorvane import _atomic\n    _atomic.copy_file(big, target)", 20000),
    "pdf": ("""
from qorvane import drawing
sheet = drawing.Sheet("A4")
for i in range(300):
    sheet.text("note %d" % i, 10 + i % 20 * 9, 10 + i // 20 * 9)
""", "    drawing.save(sheet, target)", 4000),
    "png": ("""
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot  # builds the font cache where none is kept yet, before the limit
import numpy as np
from qorvane import Mesh, plot
m = Mesh.rectangle(1, 1, 30, 30)
""", "    plot.field(m, np.random.default_rng(1).random(961), save=target)", 8000),
    # the solver library writes
    "vtk": ("""
from qorvane import Mesh
m = Mesh.rectangle(1, 1, 60, 60)
""", "    m.write_vtk(target)", 20000),
}


def _gmsh_ok():
    return sess.available() and geometry.find_gmsh() is not None


def _run(tmp_path, case, target, limit=None, wrap=(), first=""):
    """What the child reports after running ``case`` (after ``first``) on ``target``."""
    setup, act, default = _CASES[case]
    script = _CHILD.format(setup=setup, act=first + act)
    proc = subprocess.run([*wrap, sys.executable, "-c", script, target, str(limit or default)],
                          cwd=ROOT, env=dict(os.environ, PYTHONPATH=ROOT,
                                             QORVANE_CACHE=str(tmp_path / "cache")),
                          capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def _needs(case):
    if case in ("step", "stl", "brep") and not (sess.available() and geometry.find_gmsh()):
        pytest.skip("needs the gmsh module and program")


@pytest.mark.parametrize("case", sorted(_CASES))
def test_a_full_disk_keeps_the_old_file_and_says_so(tmp_path, case):
    _needs(case)
    out = tmp_path / "out"
    out.mkdir()
    target = out / ("part." + case)
    target.write_bytes(b"the old file")
    got = _run(tmp_path, case, str(target))
    assert got == {"ok": False, "type": "NotWritten", "names": ["part." + case], "size": 12,
                   "text": f"{target} could not be written: the file size limit of this "
                           "process is reached; the old file is kept"}
    assert target.read_bytes() == b"the old file"


@pytest.mark.parametrize("case", sorted(_CASES))
def test_without_the_limit_each_export_is_written_whole(tmp_path, case):
    _needs(case)
    target = tmp_path / ("part." + case)
    got = _run(tmp_path, case, str(target), limit=1 << 40)
    assert got["ok"] and got["names"] == ["part." + case] and got["size"] > _CASES[case][2]
    if case in _complete.FORMATS:
        assert _complete.problem(str(target), case) is None


@pytest.mark.parametrize("fmt", ["step", "brep"])
def test_an_export_stopped_at_its_scratch_copy_names_the_limit_and_the_target(tmp_path, fmt):
    # the part goes through a scratch BREP before the target is written: the limit meets
    # that copy first (a box's is about 2.5 kB), and a cut-off copy is never read back
    _needs(fmt)
    target = tmp_path / ("part." + fmt)
    target.write_bytes(b"the old file")
    script = _CHILD.format(setup="", act=_BOX + "    kernel.export(target, s=s)")
    proc = subprocess.run([sys.executable, "-c", script, str(target), "1500"], cwd=ROOT,
                          env=dict(os.environ, PYTHONPATH=ROOT), capture_output=True,
                          text=True, timeout=180)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    assert got == {"ok": False, "type": "NotWritten", "names": ["part." + fmt], "size": 12,
                   "text": f"{target} could not be written: the file size limit of this "
                           "process is reached; the old file is kept"}


def _small_disk(folder):
    """A command prefix that runs a command with a 64 kB file system mounted on
    ``folder`` (in namespaces of its own, so that it needs no rights), or None where
    this machine does not allow it."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    wrap = [unshare, "-rm", "sh", "-c",
            'mount -t tmpfs -o size=64k tmpfs "$0" && printf "the old file" > "$0/part.$1" '
            '&& shift && exec "$@"', str(folder)]
    probe = subprocess.run(wrap + ["x", "true"], capture_output=True)
    return wrap if probe.returncode == 0 else None


# a STEP file of a box is about 10 kB: the disk is filled first
@pytest.mark.parametrize("case, first", [
    ("msh", ""),
    ("vtk", ""),
    ("step", "    open(target + '.source', 'wb').write(b'x' * 60000)\n"),
])
def test_a_really_full_disk_says_the_disk_is_full(tmp_path, case, first):
    _needs(case)
    folder = tmp_path / "small"
    folder.mkdir()
    wrap = _small_disk(folder)
    if wrap is None:
        pytest.skip("this machine mounts no file system for a test")
    target = folder / ("part." + case)
    got = _run(tmp_path, case, str(target), limit=1 << 40, wrap=wrap + [case], first=first)
    assert got == {"ok": False, "type": "NotWritten", "names": ["part." + case], "size": 12,
                   "text": f"{target} could not be written: the disk is full; the old file "
                           "is kept"}


def _read_only_disk(folder):
    """A command prefix that runs a command with a read-only file system on ``folder``
    that holds "the old file" as part.<case>, or None where this machine does not allow
    it."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    wrap = [unshare, "-rm", "sh", "-c",
            'mount -t tmpfs -o size=1m tmpfs "$0" && printf "the old file" > "$0/part.$1" '
            '&& mount -o remount,ro "$0" && shift && exec "$@"', str(folder)]
    probe = subprocess.run(wrap + ["x", "true"], capture_output=True)
    return wrap if probe.returncode == 0 else None


# the copy's source is made beside its target, which a read-only folder refuses
@pytest.mark.parametrize("case", sorted(set(_CASES) - {"msh"}))
def test_a_read_only_folder_keeps_the_old_file_and_says_so(tmp_path, case):
    _needs(case)
    folder = tmp_path / "ro"
    folder.mkdir()
    wrap = _read_only_disk(folder)
    if wrap is None:
        pytest.skip("this machine mounts no file system for a test")
    target = folder / ("part." + case)
    got = _run(tmp_path, case, str(target), limit=1 << 40, wrap=wrap + [case])
    assert got == {"ok": False, "type": "NotWritten", "names": ["part." + case], "size": 12,
                   "text": f"{target} could not be written: its folder is on a read-only file "
                           "system; the old file is kept"}


_MESH_CHILD = r"""
import json, os, sys, tempfile
folder, room = tempfile.gettempdir(), int(sys.argv[1])
filler = os.path.join(folder, "filler")
with open(filler, "wb", buffering=0) as f:
    try:
        while True:
            f.write(b"x" * 4096)
    except OSError:
        pass
os.truncate(filler, max(0, os.path.getsize(filler) - room))
from qorvane.gui import runner, templates
try:
    runner.build_mesh(templates.plate_with_hole_2d(), os.path.join(folder, "mesh_1"))
    got = {"ok": True}
except Exception as e:
    got = {"ok": False, "type": type(e).__name__, "text": str(e)}
print(json.dumps(got))
"""


@pytest.mark.skipif(geometry.find_gmsh() is None, reason="no gmsh program")
@pytest.mark.parametrize("room", [0, 8192, 40000])
def test_meshing_in_a_full_temporary_folder_says_the_folder_is_full(tmp_path, room):
    folder = tmp_path / "small"
    folder.mkdir()
    wrap = _small_disk(folder)
    if wrap is None:
        pytest.skip("this machine mounts no file system for a test")
    proc = subprocess.run(
        [*wrap, "x", "env", "TMPDIR=%s" % folder, sys.executable, "-c", _MESH_CHILD, str(room)],
        cwd=ROOT, env=dict(os.environ, PYTHONPATH=ROOT, QORVANE_HOME=str(tmp_path / "home"),
                           QORVANE_CACHE=str(tmp_path / "cache")),
        capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    assert got == {"ok": False, "type": "RuntimeError",
                   "text": f"The folder {folder} is full, so the mesh could not be written: "
                           "free space on its disk (or set TMPDIR to a folder on another disk), "
                           "then mesh again."}


_FILL = """
    import tempfile
    filler = os.path.join(tempfile.gettempdir(), "filler")
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"x" * 4096)
        except OSError:
            pass
"""


# with some room left the scratch copy is cut short and its folder has room again once it
# is removed: told while the copy is there, not as a fault of the part or the target's disk
@pytest.mark.parametrize("case, room", [("brep", 0), ("step", 0), ("stl", 0), ("step", 8192),
                                        ("step", 20000)])
def test_an_export_with_a_full_temporary_folder_says_that_folder_is_full(tmp_path, case, room):
    _needs(case)
    folder = tmp_path / "small"
    folder.mkdir()
    wrap = _small_disk(folder)
    if wrap is None:
        pytest.skip("this machine mounts no file system for a test")
    out = tmp_path / "out"
    out.mkdir()
    target = out / ("part." + case)
    target.write_bytes(b"the old file")
    # every format the window exports goes through the millimetre copy
    act = _BOX + _FILL + "    os.truncate(filler, max(0, os.path.getsize(filler) - %d))\n" % room \
        + "    kernel.export(target, s=s%s)" % (", h=0.001" if case == "stl" else "")
    proc = subprocess.run([*wrap, "x", "env", "TMPDIR=%s" % folder, sys.executable, "-c",
                           _CHILD.format(setup="", act=act), str(target), str(1 << 40)],
                          cwd=ROOT, env=dict(os.environ, PYTHONPATH=ROOT,
                                             QORVANE_CACHE=str(tmp_path / "cache")),
                          capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    assert got == {"ok": False, "type": "NotWritten", "names": ["part." + case], "size": 12,
                   "text": f"{target} could not be written: the temporary folder {folder} is "
                           "full: free space on its disk (or set TMPDIR to a folder on another "
                           "disk), then export again; the old file is kept"}
