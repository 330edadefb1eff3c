"""Damaged project files through the window: whatever the project loader accepts, the
window opens (its steps show) or refuses with a message box; no exception escapes and no
error reaches Tk's callback reporter."""

import copy
import json
import random

import pytest

from qorvane.gui import project as P
from qorvane.gui import runner
from qorvane.gui.app import STEPS

pytestmark = pytest.mark.usefixtures("home", "boxes")

SEED = 20261227
FILES = 200
CHUNKS = 8
SHOWN = [step for step, *_rest in STEPS if step != "analysis"]  # opening shows "analysis"

# values that files from another program, an old version or a careless hand hold
JUNK = [None, True, False, 0, -1, -7, 1e400, -1e400, 1e300, 2 ** 70, 0.5, -0.25, "", "junk", "-3",
        "1e999", "nan", "inf", [], [1, 2], [None], {}, {"x": 1}, [[0, 0], [1, 1]],
        "round EndIf //", "\u00e9\u4e2d\ufffd", "x" * 300]


# texts of Python's own errors: a message box showing one has no sentence for the user
BARE = ("could not convert", "too big to convert", "object has no attribute",
        "object is not", "unsupported operand", "invalid literal", "can't convert")


def _bases():
    out = []
    for analysis, dim in (("static", 2), ("static", 3), ("thermal", 2), ("cfd", 2),
                          ("modal", 3), ("plastic", 2), ("transient", 2), ("dynamics", 2)):
        out.append(P.new_project(analysis, dim))
    built = P.new_project("static", 3, blank=True)
    built["geometry"]["source"] = "build"
    built["geometry"]["features"] = [
        {"name": "Box", "kind": "box", "op": "add",
         "params": {"x": 0, "y": 0, "z": 0, "dx": 0.1, "dy": 0.04, "dz": 0.01}},
        {"name": "Hole", "kind": "cylinder", "op": "cut",
         "params": {"x": 0.05, "y": 0.02, "z": 0, "r": 0.005, "h": 0.01, "axis": "z"}}]
    built["geometry"]["names"] = [{"name": "end", "how": "x", "value": 0.1}]
    out.append(built)
    return out


def _places(value, path=()):
    """Every (path, value) inside a JSON value."""
    yield path, value
    if isinstance(value, dict):
        for k, v in value.items():
            yield from _places(v, path + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from _places(v, path + (i,))


def _mutate(rng, p):
    p = copy.deepcopy(p)
    for _ in range(rng.randint(1, 3)):
        places = [pl for pl, _v in _places(p) if pl]
        where = rng.choice(places)
        parent = p
        for k in where[:-1]:
            parent = parent[k]
        key = where[-1]
        action = rng.random()
        if action < 0.15 and isinstance(parent, dict) and key != "analysis":
            del parent[key]
        elif action < 0.3 and isinstance(parent[key], (int, float)) and \
                not isinstance(parent[key], bool):
            parent[key] = -abs(parent[key]) - rng.choice([0, 1, 3])
        else:
            parent[key] = copy.deepcopy(rng.choice(JUNK))
    return p


def _files():
    rng = random.Random(SEED)
    bases = _bases()
    return [_mutate(rng, rng.choice(bases)) for _ in range(FILES)]


@pytest.mark.parametrize("chunk", range(CHUNKS))
def test_damaged_projects_open_or_are_refused(make_app, boxes, tmp_path, monkeypatch, chunk):
    real = runner.build_mesh

    def mesh(p, folder):
        # structured meshes of the simple shapes are quick; Gmsh runs are left out
        if (p.get("geometry") or {}).get("source") == "simple":
            return real(p, folder)
        raise ValueError("no Gmsh run in this test")

    monkeypatch.setattr(runner, "build_mesh", mesh)
    app = make_app()
    caught = []
    app.root.report_callback_exception = lambda *exc: caught.append(exc)
    files = _files()[chunk::CHUNKS]
    rng = random.Random(SEED + chunk)
    for n, record in enumerate(files):
        path = tmp_path / f"fuzz{n}.qorvane"
        path.write_text(json.dumps(record, allow_nan=True))
        try:
            P.load(str(path))
        except (OSError, ValueError):
            continue  # the window shows the loader's sentence (tested elsewhere)
        app.document.dirty = False
        before = len(boxes.calls)
        try:
            app.open_project(str(path))
            deadline = 200
            while app.meshing and deadline:
                app.root.update()
                app.root.after(10)
                deadline -= 1
            if app.path == str(path):
                # two more steps of each opened file: every step is shown for many files
                for step in rng.sample(SHOWN, 2):
                    if step == "solve" and record["analysis"] == "transient":
                        continue  # its toolbar fit does not settle under Xvfb (not a file fault)
                    app.show_step(step)
                    app.root.update()
        except Exception as e:  # noqa: BLE001 - the point of the test
            pytest.fail(f"file {n} of chunk {chunk}: {type(e).__name__}: {e}\n"
                        f"{json.dumps(record)[:2000]}")
        assert not caught, (n, caught[0][1], json.dumps(record)[:2000])
        assert app.path == str(path) or len(boxes.calls) > before, n
        for _name, _title, text in boxes.calls[before:]:
            assert not any(w in str(text) for w in BARE), (n, text)
