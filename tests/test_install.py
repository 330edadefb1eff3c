"""The package as a user installs it: the wheel built from this tree, installed into a
fresh environment that sees the system's packages, used from a folder of the user's own
with the README's snippets and the two commands."""

import glob
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = pytest.mark.skipif(
    any(importlib.util.find_spec(m) is None for m in ("pip", "setuptools", "wheel", "venv")),
    reason="needs pip, setuptools, wheel and venv (python3-pip, python3-setuptools, "
           "python3-wheel, python3-venv)")


def readme_snippets():
    """The Python blocks of the README's usage section, in order."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    usage = text[text.index("## Usage"):]
    usage = usage[:usage.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", usage, re.S)


def source_copy(dst):
    """This tree's files copied to ``dst`` without the build output (build folders, the
    compiled module, caches), so that building there never rewrites the module that
    other tests import from this tree."""
    def skip(folder, names):
        top = os.path.abspath(folder) == ROOT
        return {n for n in names
                if n in ("__pycache__", ".pytest_cache") or n.endswith(".pyc")
                or (top and (n in (".git", "build", "qorvane_output") or n.startswith("build-")))
                or (os.path.basename(folder) == "qorvane" and (
                    n == "_version.py" or (n.startswith("_core") and n.endswith(".so"))))}
    shutil.copytree(ROOT, dst, symlinks=True, ignore=skip)
    return dst


def install(base):
    """Build the wheel from a copy of this tree and install it into a new environment
    under ``base`` that sees the system's packages; returns (wheel, environment folder)."""
    src = source_copy(str(base / "src"))
    wheels = base / "wheels"
    # paths below the copy hashed relative to it: a later run reuses the compiled objects
    env = dict(os.environ, CCACHE_BASEDIR=src)
    build = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation",
                            "--no-deps", "-w", str(wheels), src], cwd=src, env=env,
                           capture_output=True, text=True, timeout=3600)
    assert build.returncode == 0, build.stdout[-3000:] + build.stderr[-3000:]
    wheel, = glob.glob(str(wheels / "*.whl"))
    env_dir = base / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages",
                    str(env_dir)], check=True, timeout=120)
    # the system's pip installs into the environment, from the wheel alone: the
    # dependencies it declares must be met by the system's packages
    done = subprocess.run([sys.executable, "-m", "pip", "--python", str(env_dir / "bin" / "python"),
                           "install", "--no-index", wheel], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return wheel, env_dir


def check_wheel(wheel):
    """Every file of the package's folder is in the wheel, with one compiled module for
    the stable interface, and the two commands."""
    assert os.path.basename(wheel).endswith("-cp310-abi3-linux_x86_64.whl")
    names = set(zipfile.ZipFile(wheel).namelist())
    tree = set()
    for folder, dirs, files in os.walk(os.path.join(ROOT, "qorvane")):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for f in files:
            if not f.endswith(".pyc") and not (f.startswith("_core") and f.endswith(".so")):
                tree.add(os.path.relpath(os.path.join(folder, f), ROOT).replace(os.sep, "/"))
    assert tree - names == set()        # every module, example, catalogue, icon and font
    assert [n for n in names if re.fullmatch(r"qorvane/_core.*\.so", n)] == ["qorvane/_core.abi3.so"]
    entry = zipfile.ZipFile(wheel).read(next(n for n in names if n.endswith("entry_points.txt")))
    assert "qorvane = qorvane.console:main" in entry.decode()
    assert "qorvane-gui = qorvane.gui.start:run" in entry.decode()


def window_comes_up(cmd, cwd, env):
    """Start the window command and wait until a window named Qorvane shows."""
    window = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    try:
        found = ""
        end = time.monotonic() + 120  # a loaded machine starts the window slowly
        while not found and time.monotonic() < end and window.poll() is None:
            time.sleep(0.2)
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                    str(window.pid), "--name", "Qorvane"],
                                   capture_output=True, text=True, env=env).stdout
        assert window.poll() is None, window.stderr.read()
        assert found.split()
    finally:
        window.terminate()
        window.wait(timeout=30)


@pytest.mark.timeout(3600)     # the copy's first build compiles the solver library
def test_the_installed_package_serves_scripts_and_commands_in_the_users_folder(tmp_path):
    module = os.path.join(ROOT, "qorvane", "_core.abi3.so")
    before = os.stat(module) if os.path.exists(module) else None
    wheel, env_dir = install(tmp_path)
    check_wheel(wheel)
    after = os.stat(module) if os.path.exists(module) else None
    same = (before is None and after is None) or (
        before is not None and after is not None
        and (before.st_ino, before.st_mtime_ns) == (after.st_ino, after.st_mtime_ns))
    assert same, "building the wheel rewrote the module of this tree"
    user = tmp_path / "mine"
    user.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env.update(HOME=str(home), QORVANE_HOME=str(tmp_path / "settings"), MPLBACKEND="Agg",
               XDG_CACHE_HOME=cache, MPLCONFIGDIR=os.path.join(cache, "matplotlib"))
    bin_dir = env_dir / "bin"

    def run(*cmd):
        p = subprocess.run(cmd, cwd=str(user), env=env, capture_output=True, text=True,
                           timeout=600)
        assert p.returncode == 0, p.stdout[-3000:] + p.stderr[-3000:]
        return p.stdout

    python = str(bin_dir / "python")
    where = run(python, "-c", "import qorvane; print(qorvane.__file__)").strip()
    assert where.startswith(str(env_dir)) and not where.startswith(ROOT)

    # the README's two snippets, saved in the user's folder
    cantilever, study = readme_snippets()
    (user / "cantilever.py").write_text(cantilever)
    out = run(python, "cantilever.py")
    assert "max von Mises = " in out and "converged = True" in out
    assert (user / "cantilever.vtk").stat().st_size > 0 and (user / "cantilever.png").exists()
    (user / "plate.py").write_text(study)
    assert float(run(python, "plate.py").split()[-1]) > 0     # the largest von Mises stress
    with open(user / "plate.step", encoding="ascii", errors="replace") as f:
        assert f.readline().startswith("ISO-10303-21")

    # the commands: the script runner with its preloaded names, and the window's
    (user / "one.py").write_text("print('cells', Mesh.rectangle(2.0, 1.0, 4, 2).n_cells)\n")
    assert run(str(bin_dir / "qorvane"), "one.py") == "cells 8\n"
    assert run(str(bin_dir / "qorvane"), "--help").startswith("usage: ")
    gui = str(bin_dir / "qorvane-gui")
    assert run(gui, "--help").startswith("usage: qorvane-gui")

    # the shortcut starts the installed command, and so does the window
    entry = home / ".local" / "share" / "applications" / "qorvane.desktop"
    assert run(gui, "--create-shortcut", "--no-desktop").strip() == f"Created {entry}."
    lines = entry.read_text(encoding="utf-8").splitlines()
    assert f'Exec="{gui}" %f' in lines
    assert "Icon=" + str(env_dir / "qorvane-icon" / "qorvane.png") in lines
    assert run(gui, "--remove-shortcut").strip() == f"Removed {entry}."
    if shutil.which("xdotool") and os.environ.get("DISPLAY"):
        window_comes_up([gui, "--no-splash"], str(user), env)
