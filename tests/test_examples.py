import ast
import os
import subprocess
import sys

import pytest

from qorvane import docs

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAMES = [n[:-3] for n in docs._example_files()]


def test_examples_exist():
    assert len(NAMES) >= 3


@pytest.mark.parametrize("name", NAMES)
def test_example_opens_with_one_line_docstring(name):
    with open(docs._path(name), encoding="utf-8") as f:
        tree = ast.parse(f.read())
    doc = ast.get_docstring(tree)
    assert doc and "\n" not in doc.strip()


@pytest.mark.parametrize("name", NAMES)
def test_example_runs_and_writes_into_output_folder(name, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("QORVANE_OUT", str(tmp_path / "out"))
    monkeypatch.setenv("QORVANE_EXAMPLE_SIZE", "6")
    monkeypatch.chdir(tmp_path)
    ns = docs.run_example(name)
    assert ns["__name__"] == "__main__"
    assert capsys.readouterr().out
    assert set(os.listdir(tmp_path)) <= {"out"}


def test_cantilever_matches_beam_theory(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("QORVANE_OUT", str(tmp_path))
    monkeypatch.setenv("QORVANE_EXAMPLE_SIZE", "20")
    ns = docs.run_example("cantilever.py")
    assert abs(ns["tip"] / ns["beam"] - 1) < 0.02
    assert (tmp_path / "cantilever.vtk").is_file()


def test_quickstart_script(tmp_path):
    p = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "quickstart.py")],
                       capture_output=True, text=True, timeout=120, cwd=str(tmp_path),
                       env=dict(os.environ, QORVANE_OUT=str(tmp_path / "out")))
    assert p.returncode == 0, p.stderr
    assert os.listdir(tmp_path / "out")
