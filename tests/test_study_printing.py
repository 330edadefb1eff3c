"""User texts of a received project printed by the scripting interface and the console:
terminal escapes in names never reach the terminal raw."""

import json
import os
import subprocess
import sys

import pytest

from qorvane import geometry
from qorvane.gui import project as P
from qorvane.study import Result, Study

ESCAPES = "\x1b]0;pwned\x07 \x1b[2J \x1b[31m"
SHOWN = "]0;pwned [2J [31m"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _controls(text):
    return sorted({c for c in text if ord(c) < 32 and c != "\n" or 127 <= ord(c) < 160})


@pytest.fixture
def received(tmp_path):
    """A project whose name and face names hold terminal escapes."""
    s = Study("static", "Bar " + ESCAPES)
    s.box(0, 0, 0, 0.1, 0.01, 0.01).fix("left").force("face " + ESCAPES, fx=1000)
    s.project["mesh"]["size"] = 0.005
    path = str(tmp_path / "received.qorvane")
    s.save(path)
    s.close()
    return path


def test_print_of_a_study_drops_the_escapes(received, capsys):
    s = Study.from_project(P.load(received))
    print(s)
    out = capsys.readouterr().out
    assert _controls(out) == [] and f"'Bar {SHOWN}'" in out
    s.close()


@pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs the gmsh program")
def test_the_solve_error_drops_the_escapes(received):
    s = Study.from_project(P.load(received))
    with pytest.raises(ValueError) as e:
        s.solve()
    text = str(e.value)
    assert _controls(text) == [] and text.startswith("the study cannot be solved yet:\n- ")
    assert f"face {SHOWN}" in text
    s.close()


def test_the_summary_keeps_its_lines_and_drops_the_escapes():
    r = Result({"summary": "Reactions at supports (N):\n  face " + ESCAPES + ": 1, 2, 3\nend"},
               mesh=None)
    assert r.summary() == "Reactions at supports (N):\n  face " + SHOWN + ": 1, 2, 3\nend"


@pytest.mark.parametrize("code", [
    "s = Study.from_project(project.load(path)); print(s); s",
    "raise ValueError(project.load(path)['name'])",
], ids=["print", "error"])
def test_the_console_prints_no_escapes(received, code):
    # the script's error goes through the console's own report
    run = subprocess.run(
        [sys.executable, "-m", "qorvane", "-c",
         "from qorvane.study import Study\nfrom qorvane.gui import project\n"
         f"path = {json.dumps(received)}\n" + code],
        capture_output=True, text=True, cwd=ROOT, timeout=300)
    assert _controls(run.stdout + run.stderr) == []
    assert SHOWN in run.stdout + run.stderr


def test_the_plain_console_reports_errors_without_escapes(received):
    run = subprocess.run(
        [sys.executable, "-m", "qorvane", "--plain"],
        input=("from qorvane.gui import project\n"
               f"raise ValueError(project.load({json.dumps(received)})['name'])\n"),
        capture_output=True, text=True, cwd=ROOT, timeout=300)
    assert _controls(run.stdout + run.stderr) == []
    assert "ValueError: Bar " + SHOWN in run.stderr


@pytest.mark.parametrize("record, message", [
    ({"analysis": "static" + ESCAPES}, "unknown analysis type 'static" + SHOWN + "'"),
    ({"analysis": "static", "dim": ESCAPES}, "p.qorvane: the dimension '" + SHOWN
     + "' is not 2 or 3"),
], ids=["analysis", "dimension"])
def test_the_loader_names_a_value_without_escapes(tmp_path, record, message):
    path = tmp_path / "p.qorvane"
    path.write_text(json.dumps(record))
    with pytest.raises(ValueError) as e:
        P.load(str(path))
    assert str(e.value) == message


_BUILD = """
from qorvane.study import Study
s = Study("static", "x")
s.box(0, 0, 0, 0.1, 0.01, 0.01, name="Box " + {e!r})
{change}
s.mesh()
"""


@pytest.mark.parametrize("change, shown", [
    ('s.project["geometry"]["features"][0]["params"]["dx"] = "nope"', "'Box " + SHOWN + "' is"),
    ('s.project["geometry"]["parameters"] = [{"name": "a" + E, "expr": "1"}]',
     "ParameterError: 'a" + SHOWN + "' is not a valid parameter name"),
    ('s.project["geometry"]["parameters"] = [{"name": "a", "expr": "b" + E}]',
     "ParameterError: parameter 'a': 'b" + SHOWN + "' is not a valid expression"),
    ('s.box(0, 0, 0, 0.01, 0.01, 0.01, name="Cut" + E, cut=True); '
     's.project["geometry"]["features"][1]["params"]["body"] = "ghost" + E',
     "there is no body called 'ghost" + SHOWN + "'"),
], ids=["feature", "parameter name", "expression", "body"])
def test_a_plain_script_shows_build_and_parameter_errors_without_escapes(tmp_path, change,
                                                                         shown):
    # a plain interpreter prints the uncaught error as its message holds it
    script = tmp_path / "run.py"
    script.write_text(_BUILD.format(e=ESCAPES, change=change.replace("E", repr(ESCAPES))
                                    if "+ E" in change else change))
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                         cwd=str(tmp_path), env=dict(os.environ, PYTHONPATH=ROOT), timeout=300)
    assert run.returncode == 1 and _controls(run.stderr) == []
    assert shown in run.stderr
